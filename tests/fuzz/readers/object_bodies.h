// What the readers of saved engine objects share: an input stream over a
// mutant's bytes, and the bytes an object saves.
#pragma once

#include "fuzz_harness.h"

#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_object.h"

#include <cstring>

namespace Fuzz {

// A stream reading the given bytes from their start.
class InputStream : public KSystem::KByteBuffer
{
public:
    explicit InputStream(const Bytes &bytes)
    {
        Resize((uint32_t)bytes.size());
        if (!bytes.empty())
            std::memcpy(GetBuffer(), bytes.data(), bytes.size());
        Seek(0, 0);
    }
};

// The whole of a smart buffer's contents.
inline Bytes BytesOf(KSystem::KSmartBuffer &buffer)
{
    Bytes bytes((size_t)buffer.GetLength());
    if (!bytes.empty())
        buffer.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    return bytes;
}

// The body the object saves, with SaveObject's result in nResult.
inline Bytes SavedBody(KovaraGL::KGLObject &object, int &nResult)
{
    KSystem::KSmartBuffer buffer;
    nResult = object.SaveObject(&buffer);
    return BytesOf(buffer);
}

inline Bytes SavedBody(KovaraGL::KGLObject &object)
{
    int nResult = 0;
    return SavedBody(object, nResult);
}

} // namespace Fuzz
