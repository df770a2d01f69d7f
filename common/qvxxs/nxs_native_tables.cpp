/*
 * Resolves the name of a native or an object factory to its table row, and so to its function, by
 * bisecting rows sorted by name. Two small tables are compiled in; SetBuiltinTables can put
 * another pair in their place, and each lookup picks its table at the time of the call. Both
 * lookups share one search, so every table must follow the order of NameList::Compare. The
 * installed pointers and counts are plain globals without a lock, so they must not change while a
 * lookup runs.
 */
#include "common/qvxxs/nxs_native_tables.h"

#include "common/kovara/ksys_string.h"
#include "common/qvxxs/nxs_executable_module.h"
#include "common/qvxxs/nxs_heap_buffer.h"
#include "common/qvxxs/nxs_thread_object.h"

namespace NXSKovara2 {

// The natives of the native-call library join this table, sorted.
const NativeFunctionEntry tableNativeFunctions[] = {
    {L"KSystem_Thread_BeginFrameThread", &nxs_nakedcall_KSystem_Thread_BeginFrameThread},
    {L"KSystem_Thread_BeginThread", &nxs_nakedcall_KSystem_Thread_BeginThread},
    {L"KSystem_Thread_ContinueFrameThread", &nxs_nakedcall_KSystem_Thread_ContinueFrameThread},
    {L"KSystem_Thread_GetCurrentThread", &nxs_nakedcall_KSystem_Thread_GetCurrentThread},
    {L"KSystem_Thread_GetCurrentThreadProc", &nxs_nakedcall_KSystem_Thread_GetCurrentThreadProc},
    {L"KSystem_Thread_GetLocalStorageAs", &nxs_nakedcall_KSystem_Thread_GetLocalStorageAs},
    {L"KSystem_Thread_IsRunning", &nxs_nakedcall_KSystem_Thread_IsRunning},
    {L"KSystem_Thread_SetLocalStorageAs", &nxs_nakedcall_KSystem_Thread_SetLocalStorageAs},
    {L"KSystem_Thread_ThrowException", &nxs_nakedcall_KSystem_Thread_ThrowException},
    {L"KSystem_Thread_Wait", &nxs_nakedcall_KSystem_Thread_Wait},
    {nullptr, nullptr},
};
// Leaves out the closing null row (11 rows give 10), so that the bisection never measures a null
// name.
const uint32_t countNativeFunctions = sizeof(tableNativeFunctions) / sizeof(tableNativeFunctions[0]) - 1;

// A new row must go in at its sorted place: one out of order can hide itself or its neighbours
// from the bisection.
const ObjectFactoryEntry tableObjectFactories[] = {
    {L"KSystem_Buffer", &nxs_new_object_KSystem_Buffer},
    {L"KSystem_DualBuffer", &nxs_new_object_KSystem_DualBuffer},
    {L"KSystem_HeapBuffer", &nxs_new_object_KSystem_HeapBuffer},
    {L"KSystem_Reference", &nxs_new_object_KSystem_Reference},
    {L"KSystem_Thread", &nxs_new_object_KSystem_Thread},
    {nullptr, nullptr},
};
const uint32_t countObjectFactories = sizeof(tableObjectFactories) / sizeof(tableObjectFactories[0]) - 1;

namespace {

// The installed tables: written once by the start-up before any VM runs
// (and by tests between their VMs).
const NativeFunctionEntry *g_pNatives = nullptr;
uint32_t g_nNatives = 0;
const ObjectFactoryEntry *g_pFactories = nullptr;
uint32_t g_nFactories = 0;

template <class Entry>
const Entry *Bisect(const Entry *pTable, uint32_t nCount, const wchar_t *pwszName, uint32_t nLength)
{
    // The rows still possible are nLow up to but not including nHigh; a count of 0 returns null at
    // once. For KSystem_Thread among the 5 factories, row 2 (KSystem_HeapBuffer) sorts before it,
    // so nLow becomes 3, and the next middle, row 4, matches.
    uint32_t nLow = 0, nHigh = nCount;
    while (nLow < nHigh)
    {
        const uint32_t nMiddle = (nLow + nHigh) / 2;
        const wchar_t *pwszRow = pTable[nMiddle].pwszName;
        const int nOrder =
            NameList::Compare(pwszRow, static_cast<uint32_t>(KSystem::KString::TextLength(pwszRow)), pwszName, nLength);
        if (nOrder == 0)
            return &pTable[nMiddle];
        if (nOrder < 0)
            nLow = nMiddle + 1;
        else
            nHigh = nMiddle;
    }
    return nullptr;
}

} // namespace

void SetBuiltinTables(const NativeFunctionEntry *pNatives, uint32_t nNatives, const ObjectFactoryEntry *pFactories,
                      uint32_t nFactories)
{
    g_pNatives = pNatives;
    // Natives and factories are set independently: a null pointer sends just its own kind back to
    // the small table.
    g_nNatives = pNatives != nullptr ? nNatives : 0;
    g_pFactories = pFactories;
    g_nFactories = pFactories != nullptr ? nFactories : 0;
}

const NativeFunctionEntry *FindNativeFunctionEntry(const wchar_t *pwszName, uint32_t nLength)
{
    // The pointer decides, not the count: once a table is installed, a name it lacks gives null,
    // with no second search in the small table.
    if (g_pNatives != nullptr)
        return Bisect(g_pNatives, g_nNatives, pwszName, nLength);
    return Bisect(tableNativeFunctions, countNativeFunctions, pwszName, nLength);
}

const ObjectFactoryEntry *FindObjectFactoryEntry(const wchar_t *pwszName, uint32_t nLength)
{
    if (g_pFactories != nullptr)
        return Bisect(g_pFactories, g_nFactories, pwszName, nLength);
    return Bisect(tableObjectFactories, countObjectFactories, pwszName, nLength);
}

} // namespace NXSKovara2
