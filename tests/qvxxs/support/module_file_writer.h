// Writes an executable module in its file form, for the loader's tests: the
// system itself has no writer for module files.  Chunks go in the order of
// the format's table; "linkex64" gets flag 8 when the module has relocation
// list 0 or external functions (or its flags say so).
#pragma once

#include "common/qvxxs/nxs_executable_module.h"

#include <string>
#include <vector>

namespace qvxxs_test {

typedef std::vector<uint8_t> Bytes;

// 0 on success, 1 when the file refused a write.
int WriteModuleFile(const NXSKovara2::ExecutableModule &module, KSystem::KFileInterface *pFile);
// The same into bytes.
Bytes ModuleFileBytes(const NXSKovara2::ExecutableModule &module);
// Reads module file bytes; the ReadModule result.
int ReadModuleBytes(NXSKovara2::ExecutableModule &module, const Bytes &bytes);

// A canonical text of everything the module holds, one item per line (the
// form the peer script writes for its fixtures).
std::string DumpModule(const NXSKovara2::ExecutableModule &module);

} // namespace qvxxs_test
