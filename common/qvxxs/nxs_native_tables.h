// The built-in tables of natives and object factories the VM finds by name
// after its own map and the program's exports: rows {name without the
// "nxs_nakedcall_" or "nxs_new_object_" prefix, function}, sorted by name
// (UTF-16 code units, unsigned, a prefix first), each ended by a row with a
// null name.  Every function here is also exported under its full name;
// listing it here also keeps the linker from dropping the export.
#pragma once

#include "common/qvxxs/nxs_buffer.h"
#include "common/qvxxs/nxs_processor.h"

namespace NXSKovara2 {

struct NativeFunctionEntry
{
    const wchar_t *pwszName;
    NXSKovara2Processor::NativeFunction pfnFunction;
};

struct ObjectFactoryEntry
{
    const wchar_t *pwszName;
    ObjectFactory pfnFactory;
};

NSL_EXPORT extern const NativeFunctionEntry tableNativeFunctions[];
NSL_EXPORT extern const uint32_t countNativeFunctions;
NSL_EXPORT extern const ObjectFactoryEntry tableObjectFactories[];
NSL_EXPORT extern const uint32_t countObjectFactories;

// The full tables of the native-call library, bisected in place of the
// small ones above once installed (its start-up installs them; null rows
// go back to the small tables).  Rows sorted as above, without a closing
// row; the tables must outlive every VM.
NSL_EXPORT void SetBuiltinTables(const NativeFunctionEntry *pNatives, uint32_t nNatives,
                                 const ObjectFactoryEntry *pFactories, uint32_t nFactories);

// Bisection for the name (export form, nLength units) in the installed
// tables, else the small ones; null when absent.
NSL_EXPORT const NativeFunctionEntry *FindNativeFunctionEntry(const wchar_t *pwszName, uint32_t nLength);
NSL_EXPORT const ObjectFactoryEntry *FindObjectFactoryEntry(const wchar_t *pwszName, uint32_t nLength);

} // namespace NXSKovara2
