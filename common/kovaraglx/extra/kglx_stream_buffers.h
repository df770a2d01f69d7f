// Byte streams over memory for the streaming wire and codec: an output that
// appends to a byte vector and an input that reads a caller's bytes.
#pragma once

#include "common/kovara/ksys_stream.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace KovaraGL {

class KGLStreamByteOutput : public KSystem::KOutputStream
{
public:
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        if (nBytes != 0)
        {
            const uint8_t *p = static_cast<const uint8_t *>(pBuffer);
            m_bytes.insert(m_bytes.end(), p, p + nBytes);
        }
        return nBytes;
    }
    std::vector<uint8_t> m_bytes;
};

class KGLStreamByteInput : public KSystem::KInputStream
{
public:
    KGLStreamByteInput(const uint8_t *p, uint32_t n) : m_p(p), m_n(n) {}
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        const uint32_t n = nBytes < m_n ? nBytes : m_n;
        if (n != 0)
            std::memcpy(pBuffer, m_p, n);
        m_p += n;
        m_n -= n;
        return n;
    }

private:
    const uint8_t *m_p;
    uint32_t m_n;
};

} // namespace KovaraGL
