// Memory streams of the coder benchmarks: input read from a byte vector,
// output appended to one.
#pragma once

#include "common/kovara/ksys_stream.h"

#include <cstdint>
#include <cstring>
#include <vector>

// Adapts byte vectors to the stream interfaces, so coders can run without file access. The input
// side hands out its vector from a moving position, while the output side grows its own vector,
// which the caller reads directly afterwards.
typedef std::vector<uint8_t> Bytes;

class BytesInput : public KSystem::KInputStream
{
public:
    explicit BytesInput(const Bytes &data) : m_data(data) {}
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        // Ten bytes read four at a time return 4, 4, 2 and then 0 at the end.
        uint32_t n = static_cast<uint32_t>(m_data.size() - m_nPosition);
        if (n > nBytes)
            n = nBytes;
        std::memcpy(pBuffer, m_data.data() + m_nPosition, n);
        m_nPosition += n;
        return n;
    }

private:
    const Bytes &m_data;
    size_t m_nPosition = 0;
};

class BytesOutput : public KSystem::KOutputStream
{
public:
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        const uint8_t *p = static_cast<const uint8_t *>(pBuffer);
        m_data.insert(m_data.end(), p, p + nBytes);
        return nBytes;
    }
    Bytes m_data;
};
