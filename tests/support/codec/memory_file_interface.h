// A file interface over a byte vector for the codec tests, with an optional
// budget of bytes it accepts in all (to make writes fall short).
#pragma once

#include "common/kovara/ksys_file_interface.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace codec_test {

// Keeps a whole file in one growable byte vector and a single position that reads, writes, seeks
// and truncation share. Reads and writes start at that position and advance it by the count they
// return, which may be less than asked. The fields are public, so a test can inspect the bytes or
// set up failures between calls.
class MemoryFileInterface : public KSystem::KFileInterface
{
public:
    MemoryFileInterface() {}
    explicit MemoryFileInterface(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}

    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        if (m_nPosition >= m_bytes.size())
            return 0;
        const uint64_t nRest = m_bytes.size() - m_nPosition;
        const uint32_t n = nBytes < nRest ? nBytes : static_cast<uint32_t>(nRest);
        std::memcpy(pBuffer, m_bytes.data() + m_nPosition, n);
        m_nPosition += n;
        return n;
    }
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        // The budget is spent by overwrites as well as growth: with 10 left, two writes of 8
        // return 8, then 2, and later ones 0.
        const uint32_t n = nBytes < m_nBudget ? nBytes : static_cast<uint32_t>(m_nBudget);
        m_nBudget -= n;
        // After a seek past the end, this resize fills the gap with zeros.
        if (m_bytes.size() < m_nPosition + n)
            m_bytes.resize(m_nPosition + n);
        if (n != 0)
            std::memcpy(m_bytes.data() + m_nPosition, pBuffer, n);
        m_nPosition += n;
        return n;
    }
    KSystem::KFileInterface *Duplicate() override
    {
        // The copy is a snapshot with its own bytes, starting at position 0 with default limits;
        // later writes to either don't reach the other.
        auto *pCopy = new MemoryFileInterface(m_bytes);
        return pCopy;
    }
    bool IsSeekable() override { return true; }
    uint64_t GetLength() override { return m_bytes.size(); }
    uint64_t Seek(int64_t nOffset, int nOrigin) override
    {
        int64_t nBase = nOrigin == seekCurrent ? static_cast<int64_t>(m_nPosition)
                        : nOrigin == seekEnd   ? static_cast<int64_t>(m_bytes.size())
                                               : 0;
        const int64_t nTarget = nBase + nOffset;
        // A target before the start is clamped: with 10 bytes, -12 from the end gives 0. One past
        // the end is kept.
        m_nPosition = nTarget < 0 ? 0 : static_cast<uint64_t>(nTarget);
        return m_nPosition;
    }
    uint64_t GetPosition() override { return m_nPosition; }
    int SetEndOfFile() override
    {
        if (m_bRefuseEnd)
            return 1;
        // Cuts the file at the position, or extends it with zeros when the position lies beyond
        // the end.
        m_bytes.resize(m_nPosition);
        return 0;
    }

    std::vector<uint8_t> m_bytes;
    uint64_t m_nPosition = 0;
    uint64_t m_nBudget = ~0ull;
    bool m_bRefuseEnd = false;
};

} // namespace codec_test
