// Saved bodies for the sprite tests: an object's body as bytes, a stream
// over given bytes (or one that takes only so many bytes), and a watch on
// the engine's raw allocator that notes the largest request.
#pragma once

#include "base/nsl_heap.h"
#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_object.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace kglx_test {

inline std::vector<uint8_t> SavedBytes(KovaraGL::KGLObject &object)
{
    KSystem::KSmartBuffer buffer;
    EXPECT_EQ(object.SaveObject(&buffer), 0);
    std::vector<uint8_t> bytes((size_t)buffer.GetLength());
    if (!bytes.empty())
        buffer.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    return bytes;
}

// An object's whole record (class name and body) as bytes.
inline std::vector<uint8_t> RecordOf(KovaraGL::KGLObject *pObject)
{
    KSystem::KSmartBuffer buffer;
    EXPECT_EQ(KovaraGL::KGLObject::WriteObject(pObject, &buffer), 0);
    std::vector<uint8_t> bytes((size_t)buffer.GetLength());
    if (!bytes.empty())
        buffer.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    return bytes;
}

// A stream holding exactly the bytes, read from the start; writes stay
// inside its length, so a stream of n zero bytes takes only n bytes.
class FixedStream : public KSystem::KByteBuffer
{
public:
    explicit FixedStream(const std::vector<uint8_t> &bytes, size_t nLength)
    {
        Resize((uint32_t)nLength);
        if (nLength != 0)
            std::memcpy(GetBuffer(), bytes.data(), nLength);
        Seek(0, 0);
    }
    explicit FixedStream(const std::vector<uint8_t> &bytes) : FixedStream(bytes, bytes.size()) {}
};

// Notes the largest single request to the raw allocator while it lives.
class LargestRequest
{
public:
    LargestRequest()
    {
        s_nLargest = 0;
        m_pfnMalloc = nsl_stub_malloc;
        m_pfnRelloc = nsl_stub_relloc;
        s_pfnMalloc = m_pfnMalloc;
        s_pfnRelloc = m_pfnRelloc;
        nsl_stub_malloc = &Malloc;
        nsl_stub_relloc = &Relloc;
    }
    ~LargestRequest()
    {
        nsl_stub_malloc = m_pfnMalloc;
        nsl_stub_relloc = m_pfnRelloc;
    }
    static size_t Largest() { return s_nLargest; }

private:
    static void *Malloc(size_t n)
    {
        s_nLargest = n > s_nLargest ? n : s_nLargest;
        return s_pfnMalloc(n);
    }
    static void *Relloc(void *p, size_t n)
    {
        s_nLargest = n > s_nLargest ? n : s_nLargest;
        return s_pfnRelloc(p, n);
    }

    void *(*m_pfnMalloc)(size_t);
    void *(*m_pfnRelloc)(void *, size_t);
    static inline size_t s_nLargest = 0;
    static inline void *(*s_pfnMalloc)(size_t) = nullptr;
    static inline void *(*s_pfnRelloc)(void *, size_t) = nullptr;
};

} // namespace kglx_test
