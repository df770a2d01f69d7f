// Engine objects for the stream class tests: a file interface over bytes in
// memory that can be told not to seek and to take only so many bytes, and a
// plain input and a plain output stream (engine objects that are streams
// but no file interface).
#pragma once

#include "common/kovara/ksys_file_interface.h"

#include <cstring>
#include <string>

namespace VelnorTest {

// Gives the tests streams whose bytes, position and limits they can set and inspect directly,
// since the data members are public. In TestStreamFile, reads, writes and seeks share one position
// over one string, so a test must seek back before it reads what it wrote. The two plain classes
// work in one direction each and offer no seeking. Read reports the end of the data by a short
// count.
class TestStreamFile : public KSystem::KFileInterface
{
    NSL_DECLARE_RUNTIME_CLASS(TestStreamFile)

public:
    explicit TestStreamFile(std::string strData = std::string(), bool bSeekable = true)
        : m_strData(std::move(strData)), m_bSeekable(bSeekable)
    {}
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        // Seek may leave the position beyond the end. The test keeps the unsigned subtraction from
        // wrapping to a huge count.
        const uint64_t nLeft = m_nPosition < m_strData.size() ? m_strData.size() - m_nPosition : 0;
        const uint32_t n = nBytes < nLeft ? nBytes : (uint32_t)nLeft;
        std::memcpy(pBuffer, m_strData.data() + m_nPosition, n);
        m_nPosition += n;
        return n;
    }
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        // With room for 3, a write of 4 takes 3 and the next one takes 0.
        const uint32_t n = nBytes < m_nWriteRoom ? nBytes : m_nWriteRoom;
        m_nWriteRoom -= n;
        // The string only grows here. A write inside it overwrites, and one beyond the end fills
        // the gap with zero bytes.
        if (m_strData.size() < m_nPosition + n)
            m_strData.resize((size_t)(m_nPosition + n));
        std::memcpy(&m_strData[(size_t)m_nPosition], pBuffer, n);
        m_nPosition += n;
        return n;
    }
    KSystem::KFileInterface *Duplicate() override { return nullptr; }
    bool IsSeekable() override { return m_bSeekable; }
    uint64_t GetLength() override { return m_strData.size(); }
    uint64_t Seek(int64_t nOffset, int nOrigin) override
    {
        // A refused seek changes nothing and reports the old position.
        if (!m_bSeekable)
            return m_nPosition;
        const int64_t nBase = nOrigin == seekCurrent ? (int64_t)m_nPosition
                              : nOrigin == seekEnd   ? (int64_t)m_strData.size()
                                                     : 0;
        // A target before the start becomes 0, while one beyond the end is kept.
        m_nPosition = nBase + nOffset < 0 ? 0 : (uint64_t)(nBase + nOffset);
        return m_nPosition;
    }
    uint64_t GetPosition() override { return m_nPosition; }
    int SetEndOfFile() override
    {
        m_strData.resize((size_t)m_nPosition);
        return 0;
    }

    std::string m_strData;
    bool m_bSeekable;
    uint64_t m_nPosition = 0;
    // The bytes writes may still take.
    uint32_t m_nWriteRoom = 0xFFFFFFFFu;
};

class TestPlainInput : public KSystem::KObject, public KSystem::KInputStream
{
    NSL_DECLARE_RUNTIME_CLASS(TestPlainInput)

public:
    explicit TestPlainInput(std::string strData) : m_strData(std::move(strData)) {}
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        // Only Read moves the position, by no more than what is left, so this cannot wrap.
        const size_t nLeft = m_strData.size() - m_nPosition;
        const uint32_t n = nBytes < nLeft ? nBytes : (uint32_t)nLeft;
        std::memcpy(pBuffer, m_strData.data() + m_nPosition, n);
        m_nPosition += n;
        return n;
    }

    std::string m_strData;
    size_t m_nPosition = 0;
};

class TestPlainOutput : public KSystem::KObject, public KSystem::KOutputStream
{
    NSL_DECLARE_RUNTIME_CLASS(TestPlainOutput)

public:
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        // Takes the whole block each time, so a plain output has no short writes.
        m_strData.append(static_cast<const char *>(pBuffer), nBytes);
        return nBytes;
    }

    std::string m_strData;
};

} // namespace VelnorTest
