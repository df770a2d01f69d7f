// Output written by WriteDump into a memory window, read back as bytes.
#pragma once

#include "common/kovara/ksys_memory_reference_file.h"

#include <string>

namespace VelnorTest {

class DumpBuffer
{
public:
    DumpBuffer() { m_file.AttachMemory(m_abData, sizeof(m_abData)); }
    KSystem::KFileInterface *File() { return &m_file; }
    std::string Text() { return std::string((const char *)m_abData, (size_t)m_file.GetPosition()); }

private:
    unsigned char m_abData[4096] = {};
    KSystem::KMemoryReferenceFile m_file;
};

} // namespace VelnorTest
