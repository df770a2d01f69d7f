// A memory file for the file-object tests that can be told to refuse reads
// or writes, standing in for a backing or spill file that fails.
#pragma once

#include "base/system/nsl_file_object.h"

#include <cstring>
#include <vector>

class FaultyFile : public NSLFileObject
{
public:
    FaultyFile() { m_File.Create(0); }

    // Refused transfers move nothing.
    bool m_bFailReads = false;
    bool m_bFailWrites = false;
    uint32_t m_nWrites = 0;
    uint32_t m_nReads = 0;

    std::vector<uint8_t> Content()
    {
        std::vector<uint8_t> bytes(m_File.GetLength());
        const uint32_t at = m_File.GetPosition();
        m_File.Seek(0, FromBegin);
        m_File.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
        m_File.Seek(static_cast<int32_t>(at), FromBegin);
        return bytes;
    }
    void SetContent(const std::vector<uint8_t> &bytes)
    {
        m_File.Create(0);
        m_File.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        m_File.Seek(0, FromBegin);
    }

    NSLFileObject *Duplicate() override { return nullptr; }
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        ++m_nReads;
        return m_bFailReads ? 0 : m_File.Read(pBuffer, nBytes);
    }
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        ++m_nWrites;
        return m_bFailWrites ? 0 : m_File.Write(pBuffer, nBytes);
    }
    uint32_t GetLength() override { return m_File.GetLength(); }
    uint32_t Seek(int32_t nDistance, int32_t nOrigin) override { return m_File.Seek(nDistance, nOrigin); }
    uint32_t GetPosition() override { return m_File.GetPosition(); }
    NSLResult SetEndOfFile() override { return m_File.SetEndOfFile(); }
    uint64_t SeekLarge(int64_t nDistance, int32_t nOrigin) override
    {
        // Positions past 4 GiB cannot be reached by a memory file.
        if (nOrigin == FromBegin && (nDistance < 0 || nDistance > 0x7FFFFFFF))
            return m_File.GetPosition();
        return m_File.Seek(static_cast<int32_t>(nDistance), nOrigin);
    }

    NMemoryFile m_File;
};
