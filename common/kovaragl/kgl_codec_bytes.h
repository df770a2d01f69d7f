// Whole reads and writes and 16-bit pixel layouts for the image codecs
// (fields go through nsl::GetU16 and its kin).
#pragma once

#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_smart_buffer.h"

#include <cstdint>

namespace KovaraGL {

// True when the stream delivered all n bytes (it may deliver them in parts).
inline bool kglCodecReadFully(KSystem::KFileInterface *pFile, void *pBuffer, uint32_t n)
{
    uint8_t *p = static_cast<uint8_t *>(pBuffer);
    while (n != 0)
    {
        const uint32_t got = pFile->Read(p, n);
        if (got == 0 || got > n)
            return false;
        p += got;
        n -= got;
    }
    return true;
}

inline bool kglCodecWriteFully(KSystem::KFileInterface *pFile, const void *pBuffer, uint32_t n)
{
    return n == 0 || pFile->Write(pBuffer, n) == n;
}

// The bytes between the position and the end of a stream that knows its
// length (0 when the end lies before the position).
inline uint64_t kglCodecRemaining(KSystem::KFileInterface *pFile)
{
    const uint64_t length = pFile->GetLength();
    const uint64_t position = pFile->GetPosition();
    return length > position ? length - position : 0;
}

// The most bytes a codec copies from a stream that cannot seek: the image
// byte cap (kglMaxImageBytes).  Tests lower it to reach the cap quickly.
NSL_EXPORT extern uint32_t g_maxStreamCopyBytes;

// Copies the readable rest of a stream into memory and rewinds the copy;
// false when the stream holds more than g_maxStreamCopyBytes or memory runs
// out (the copy is then emptied).
NSL_EXPORT bool kglCodecCopyStream(KSystem::KFileInterface *pFile, KSystem::KSmartBuffer &copy);

// 16-bit pixels: the files' 5-5-5 layout and the images' 5-6-5 layout.
inline uint16_t kglCodec555To565(uint16_t v)
{
    const uint32_t g = (v >> 5) & 0x1F;
    return static_cast<uint16_t>(((v & 0x7C00u) << 1) | (((g << 1) | (g >> 4)) << 5) | (v & 0x1Fu));
}

inline uint16_t kglCodec565To555(uint16_t v)
{
    return static_cast<uint16_t>(((v >> 1) & 0x7C00u) | ((v >> 1) & 0x03E0u) | (v & 0x1Fu));
}

} // namespace KovaraGL
