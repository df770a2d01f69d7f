// Plain in-memory streams for tests: a sink that keeps every byte written
// (optionally accepting only so many) and a source over a fixed byte list.
#pragma once

#include "common/kovara/ksys_stream.h"

#include <cstring>
#include <vector>

namespace MemoryStreamSupport {

class KVectorOutput : public KSystem::KOutputStream
{
public:
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        uint32_t n = nBytes;
        if (m_nLimit >= 0 && n > (uint32_t)m_nLimit - m_bytes.size())
            n = (uint32_t)m_nLimit - (uint32_t)m_bytes.size();
        const unsigned char *p = static_cast<const unsigned char *>(pBuffer);
        m_bytes.insert(m_bytes.end(), p, p + n);
        ++m_nCalls;
        return n;
    }

    std::vector<unsigned char> m_bytes;
    // Bytes accepted in all, -1 for no limit.
    int m_nLimit = -1;
    int m_nCalls = 0;
};

class KVectorInput : public KSystem::KInputStream
{
public:
    explicit KVectorInput(std::vector<unsigned char> bytes, uint32_t nPiece = 0xFFFFFFFFu)
        : m_bytes(std::move(bytes)), m_nPiece(nPiece)
    {
    }

    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        uint32_t n = (uint32_t)(m_bytes.size() - m_nPosition);
        if (n > nBytes)
            n = nBytes;
        // A source may deliver less than asked before its end.
        if (n > m_nPiece)
            n = m_nPiece;
        if (n != 0)
            std::memcpy(pBuffer, m_bytes.data() + m_nPosition, n);
        m_nPosition += n;
        ++m_nCalls;
        return n;
    }

    std::vector<unsigned char> m_bytes;
    uint32_t m_nPiece;
    size_t m_nPosition = 0;
    int m_nCalls = 0;
};

// One seek of a table: from a start position, an offset and an origin to
// the position expected.
struct SeekCase
{
    uint32_t nStart;
    int64_t nOffset;
    int nOrigin;
    uint32_t nResult;
};

} // namespace MemoryStreamSupport
