// The JIT driver: ExecutableModule::CompileNative prepares a module for
// compilation (the code image's shadows, the compiled-code table and the
// code copy, two assemblers with their code buffers, the traces) and hands
// every compilable function to the native compiler, which compiles those its
// analysis accepts; the others stay interpreted.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>
#include <vector>

namespace NXSKovara2 {
class ExecutableModule;
struct FunctionInfo;
} // namespace NXSKovara2

namespace NXSKovara2JIT {

// Whether the function is one the JIT compiles: bit 0x20 set, a size of 0
// or more, and its whole range [start, start + size) inside the code.
NSL_EXPORT bool IsCompilableFunction(const NXSKovara2::FunctionInfo &info, uint32_t nCodeLength);

// The positions in the module's function table of the functions the driver
// hands to the compiler, in table order.
NSL_EXPORT std::vector<uint32_t> SelectCompilableFunctions(const NXSKovara2::ExecutableModule &module);

} // namespace NXSKovara2JIT
