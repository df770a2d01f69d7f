// The two built-in tables of the native-call library: every native and
// every factory by row name (the export name without "nxs_nakedcall_" or
// "nxs_new_object_"), sorted by unsigned UTF-16 code units, without a
// closing row.  Each row's function is also exported under its full name.
// The static registration installs them into the VM's look-up
// (InstallBuiltinNativeTables).
#pragma once

#include "common/qvxxs/nxs_native_tables.h"

namespace NXSKovara2 {

NSL_EXPORT extern const NativeFunctionEntry entryNakedCall[];
NSL_EXPORT extern const uint32_t countNakedCall;
NSL_EXPORT extern const ObjectFactoryEntry entryNewObject[];
NSL_EXPORT extern const uint32_t countNewObject;

// Hands both tables to the VM (SetBuiltinTables).
NSL_EXPORT void InstallBuiltinNativeTables();

} // namespace NXSKovara2
