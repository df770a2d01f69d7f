// Shared pieces of the image-library tests: image descriptions and a device
// copy that records what the chain walks ask of it.
#pragma once

#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_codec_bytes.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_buffer_interface.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kgl_test {

using Bytes = std::vector<uint8_t>;

// The whole contents of a memory file.
inline Bytes Contents(KSystem::KSmartBuffer &file)
{
    Bytes bytes(static_cast<size_t>(file.GetLength()));
    if (!bytes.empty())
        file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// Writes bytes into a memory file and rewinds it for reading.
inline void Fill(KSystem::KSmartBuffer &file, const Bytes &bytes)
{
    if (!bytes.empty())
        file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    file.Seek(0, KSystem::KFileInterface::seekBegin);
}

// Tests whose codec registries are made afresh and released after each test.
class BuiltInCodecRegistries : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KovaraGL::KGLImageDecoderManager::Release();
        KovaraGL::KGLImageEncoderManager::Release();
        KovaraGL::KGLImageDecoderManager::Initialize();
        KovaraGL::KGLImageEncoderManager::Initialize();
    }
    void TearDown() override
    {
        KovaraGL::KGLImageDecoderManager::Release();
        KovaraGL::KGLImageEncoderManager::Release();
    }
};

inline KovaraGL::KGLImageInfo Info(uint32_t format, uint32_t depth, int32_t width, int32_t height,
                                   int32_t pitchPixel = 0, int32_t pitchLine = 0)
{
    KovaraGL::KGLImageInfo info;
    info.format = format;
    info.depth = depth;
    info.width = width;
    info.height = height;
    info.pitchPixel = pitchPixel;
    info.pitchLine = pitchLine;
    return info;
}

inline uint32_t PixelAt(const KovaraGL::KGLImageBuffer *pBuffer, int x, int y)
{
    uint32_t v;
    std::memcpy(&v, pBuffer->ptrBuffer + y * pBuffer->pitchLine + x * pBuffer->pitchPixel, 4);
    return v;
}

// The raw pixel of an image object, or 0xDEADBEEF when it cannot be read.
inline uint32_t PixelOf(KovaraGL::KGLImageObject &image, uint32_t x, uint32_t y)
{
    uint32_t v = 0xDEADBEEFu;
    return image.GetPixel(&v, x, y) == 0 ? v : 0xDEADBEEFu;
}

// The pixel of the image's selected frame, read through a lock (its first
// pitchPixel bytes, at most 4).
inline uint32_t LockedPixel(KovaraGL::KGLImageObject &image, int x, int y)
{
    KovaraGL::KGLImageInfo info;
    uint8_t *p = image.LockBuffer(&info, KovaraGL::lockRead, nullptr);
    uint32_t v = 0;
    if (p != nullptr)
        std::memcpy(&v, p + y * info.pitchLine + x * info.pitchPixel, info.pitchPixel < 4 ? info.pitchPixel : 4);
    image.UnlockBuffer(KovaraGL::lockRead);
    return v;
}

inline void SetPixel(KovaraGL::KGLImageBuffer *pBuffer, int x, int y, uint32_t v)
{
    std::memcpy(pBuffer->ptrBuffer + y * pBuffer->pitchLine + x * pBuffer->pitchPixel, &v, 4);
}

// A device copy of any kind that logs its calls ("rect:x,y,w,h", "update",
// ...) and answers the results it is given.  The live count shows leaks.
class RecordingCopy : public KovaraGL::KGLImageBufferInterface
{
public:
    static inline std::atomic<int> s_live{0};

    explicit RecordingCopy(uint32_t kind, int result = 0, bool releasedOnReformat = true)
        : KGLImageBufferInterface(kind), m_result(result), m_releasedOnReformat(releasedOnReformat)
    {
        ++s_live;
    }
    ~RecordingCopy() override { --s_live; }

    int InvalidateRect(KovaraGL::KGLImageBuffer *, const KovaraGL::KGLImageRect *pRect) override
    {
        if (m_record)
        {
            if (pRect == nullptr)
                m_log.push_back("rect:null");
            else
                m_log.push_back("rect:" + std::to_string(pRect->x) + "," + std::to_string(pRect->y) + "," +
                                std::to_string(pRect->w) + "," + std::to_string(pRect->h));
        }
        return m_result;
    }
    int UpdateFromBuffer(KovaraGL::KGLImageBuffer *) override
    {
        if (m_record)
            m_log.push_back("update");
        return m_result;
    }
    int ReadToBuffer(KovaraGL::KGLImageBuffer *, const KovaraGL::KGLImageRect *) override
    {
        if (m_record)
            m_log.push_back("read");
        return m_result;
    }
    int InvalidateDevice() override
    {
        if (m_record)
            m_log.push_back("device");
        return m_result;
    }
    bool IsReleasedOnReformat(KovaraGL::KGLImageBuffer *) override { return m_releasedOnReformat; }
    bool IsOwnedBy(KovaraGL::KGLImageObject *pImage) override { return pImage != nullptr && pImage == m_pOwner; }

    int m_result;
    bool m_releasedOnReformat;
    bool m_record = true;
    KovaraGL::KGLImageObject *m_pOwner = nullptr;
    std::vector<std::string> m_log;
};

// A file that cannot seek or tell its length, over a memory buffer.
class ForwardFile : public KSystem::KFileInterface
{
public:
    explicit ForwardFile(const std::vector<uint8_t> &bytes)
    {
        m_buffer.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        m_buffer.Seek(0, KSystem::KFileInterface::seekBegin);
    }
    uint32_t Read(void *p, uint32_t n) override { return m_buffer.Read(p, n); }
    uint32_t Write(const void *p, uint32_t n) override { return m_buffer.Write(p, n); }
    KSystem::KFileInterface *Duplicate() override { return nullptr; }
    bool IsSeekable() override { return false; }
    uint64_t GetLength() override { return ~0ull; }
    uint64_t Seek(int64_t, int) override { return m_buffer.GetPosition(); }
    uint64_t GetPosition() override { return m_buffer.GetPosition(); }
    int SetEndOfFile() override { return 1; }

    KSystem::KSmartBuffer m_buffer;
};

// A stream that cannot seek or tell its length and delivers zeros without
// end.  It stops after m_stop bytes only so that a reader without a cap
// fails its test instead of running for hours.
class EndlessFile : public KSystem::KFileInterface
{
public:
    explicit EndlessFile(uint64_t stop) : m_stop(stop) {}
    uint32_t Read(void *p, uint32_t n) override
    {
        if (m_delivered >= m_stop)
            return 0;
        std::memset(p, 0, n);
        m_delivered += n;
        return n;
    }
    uint32_t Write(const void *, uint32_t) override { return 0; }
    KSystem::KFileInterface *Duplicate() override { return nullptr; }
    bool IsSeekable() override { return false; }
    uint64_t GetLength() override { return ~0ull; }
    uint64_t Seek(int64_t, int) override { return m_delivered; }
    uint64_t GetPosition() override { return m_delivered; }
    int SetEndOfFile() override { return 1; }

    uint64_t m_stop;
    uint64_t m_delivered = 0;
};

// A memory file that takes bytes up to m_capacity from its start and
// refuses what lies past it; m_refused counts the writes cut short.
class RefusingFile : public KSystem::KSmartBuffer
{
public:
    explicit RefusingFile(uint64_t capacity) : m_capacity(capacity) {}
    uint32_t Write(const void *p, uint32_t n) override
    {
        const uint64_t position = GetPosition();
        const uint64_t room = position < m_capacity ? m_capacity - position : 0;
        if (room < n)
            ++m_refused;
        return KSmartBuffer::Write(p, n < room ? n : static_cast<uint32_t>(room));
    }
    uint64_t m_capacity;
    uint32_t m_refused = 0;
};

// The codecs' cap on stream copies lowered for one test, so that an
// endless stream reaches it quickly.
class ScopedStreamCopyCap
{
public:
    explicit ScopedStreamCopyCap(uint32_t cap) : m_saved(KovaraGL::g_maxStreamCopyBytes)
    {
        KovaraGL::g_maxStreamCopyBytes = cap;
    }
    ~ScopedStreamCopyCap() { KovaraGL::g_maxStreamCopyBytes = m_saved; }
    ScopedStreamCopyCap(const ScopedStreamCopyCap &) = delete;
    ScopedStreamCopyCap &operator=(const ScopedStreamCopyCap &) = delete;

private:
    uint32_t m_saved;
};

// Counts the live pixel blocks and records around a test.
struct BlockCounter
{
    int32_t blocks = KovaraGL::g_countUsedImageBuffer;
    int32_t bytes = KovaraGL::g_bytesUsedImageBuffer;
    bool Balanced() const
    {
        return KovaraGL::g_countUsedImageBuffer == blocks && KovaraGL::g_bytesUsedImageBuffer == bytes;
    }
};

} // namespace kgl_test
