// An in-memory file of the previous generation over its own copy of an
// input, for the readers that take an NSLFileObject.
#pragma once

#include "fuzz_mutator.h"

#include "base/system/nsl_file_object.h"

namespace Fuzz {

class ByteFile : public NMemoryFile
{
public:
    explicit ByteFile(const Bytes &bytes) : m_bytes(bytes) { Attach(m_bytes.data(), static_cast<uint32_t>(m_bytes.size())); }

private:
    Bytes m_bytes;
};

} // namespace Fuzz
