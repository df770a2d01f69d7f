// The compiler's register model: temporaries (r16 and up, taken in stack
// order) and the write-back cache of local variables in r1 to r7.
#include "velnor/compiler/vn_compiler.h"

#include "common/qvxxs/nxs_module_maker.h"

#include <string.h>

namespace Velnor {

namespace {

const wchar_t kTooComplex[] = L"数式が複雑すぎます";

// One bit per register: r selects word r / 32 and bit r % 32, so r37 is bit 5 of word 1. There is
// no range check here, so callers must pass a register the map covers.
bool MapTest(const uint32_t *pMap, int r)
{
    return (pMap[r >> 5] & (1u << (r & 31))) != 0;
}
void MapSet(uint32_t *pMap, int r)
{
    pMap[r >> 5] |= 1u << (r & 31);
}
void MapClear(uint32_t *pMap, int r)
{
    pMap[r >> 5] &= ~(1u << (r & 31));
}

} // namespace

// Temporaries ---------------------------------------------------------------

int VNCompiler::NewTemporary()
{
    int k = m_nTemporaries++;
    if (k >= temporaryLimit)
    {
        // Undoes the increment, so the count stays within the range that the map and the push and
        // pop ranges can describe.
        m_nTemporaries = temporaryLimit;
        ReportError(kTooComplex);
        return -1;
    }
    MapSet(m_aTemporaryMap, regTemporaryFirst + k);
    return regTemporaryFirst + k;
}

// Registers may be released out of order. Releasing one below the top clears its bit but leaves a
// hole that is not handed out yet; releasing the top drops the count past the holes beneath it.
void VNCompiler::ReleaseTemporary(int r)
{
    // Also lets through the -1 of a failed NewTemporary, and cache registers, without touching the
    // map.
    if (r < regTemporaryFirst || r >= regTemporaryFirst + temporaryLimit)
        return;
    MapClear(m_aTemporaryMap, r);
    if (r != m_nTemporaries + regTemporaryFirst - 1)
        return;
    int nHighest = -1;
    for (int i = r - 1; i >= regTemporaryFirst; --i)
    {
        if (MapTest(m_aTemporaryMap, i))
        {
            nHighest = i;
            break;
        }
    }
    // Converts a register number to a count. With r16 to r18 taken, releasing r17 leaves the count
    // at 3; releasing r18 then finds r16 and gives 16 - 15 = 1.
    m_nTemporaries = nHighest < 0 ? 0 : nHighest - (regTemporaryFirst - 1);
}

bool VNCompiler::IsTemporaryInUse(int r) const
{
    return r >= regTemporaryFirst && r < regTemporaryFirst + temporaryLimit && MapTest(m_aTemporaryMap, r);
}

// Returns the first register above the temporaries without claiming it: neither the count nor the
// map changes, so a NewTemporary made afterwards would return the same register.
int VNCompiler::ReserveArguments(int n)
{
    if (m_nTemporaries + n > argumentLimit)
        ReportError(kTooComplex);
    return regTemporaryFirst + m_nTemporaries;
}

// Starts a fresh, empty set of temporaries, keeping the old one on a compile-time stack and its
// registers on the run-time stack. Calls may nest, each paired with a RestoreTemporaries in
// reverse order.
void VNCompiler::SaveTemporaries()
{
    SavedTemporaries saved;
    saved.nCount = m_nTemporaries;
    memcpy(saved.aMap, m_aTemporaryMap, sizeof(saved.aMap));
    m_arraySaved.Add(saved);
    // The range covers holes too, so the pop needs just the saved count to match it.
    if (m_nTemporaries > 0)
        m_pMaker->EmitPushRange(regTemporaryFirst, m_nTemporaries);
    m_nTemporaries = 0;
    memset(m_aTemporaryMap, 0, sizeof(m_aTemporaryMap));
}

void VNCompiler::RestoreTemporaries()
{
    uint32_t n = m_arraySaved.GetLength();
    if (n == 0)
        return;
    SavedTemporaries saved = m_arraySaved[n - 1];
    m_arraySaved.RemoveAt(n - 1);
    // The count must be back before the pop is emitted, since it sets the size of the range.
    m_nTemporaries = saved.nCount;
    memcpy(m_aTemporaryMap, saved.aMap, sizeof(m_aTemporaryMap));
    if (m_nTemporaries > 0)
        m_pMaker->EmitPopRange(regTemporaryFirst, m_nTemporaries);
}

// Drops the bookkeeping without emitting code; sets put away by SaveTemporaries are untouched.
void VNCompiler::ForgetTemporaries()
{
    m_nTemporaries = 0;
    memset(m_aTemporaryMap, 0, sizeof(m_aTemporaryMap));
}

// Register cache ------------------------------------------------------------

int VNCompiler::ChooseCacheEntry(bool bStoreVictim)
{
    for (int i = cacheSize - 1; i >= 0; --i)
    {
        if (m_aCache[i].pVariable == nullptr)
            return i;
    }
    int nBest = -1;
    for (int i = 0; i < cacheSize; ++i)
    {
        const CachedRegister &entry = m_aCache[i];
        if (entry.nLocks == 0 && !entry.bDirty && (nBest < 0 || entry.nAge < m_aCache[nBest].nAge))
            nBest = i;
    }
    if (nBest >= 0)
        return nBest;
    for (int i = 0; i < cacheSize; ++i)
    {
        const CachedRegister &entry = m_aCache[i];
        if (entry.nLocks == 0 && (nBest < 0 || entry.nAge < m_aCache[nBest].nAge))
            nBest = i;
    }
    if (nBest >= 0 && bStoreVictim)
    {
        // The store has to come before the caller reuses the register, because a dirty entry holds
        // the variable's newest value.
        CachedRegister &victim = m_aCache[nBest];
        m_pMaker->EmitStore(regCacheFirst + nBest, GetSlotMemoryCode(victim.pVariable), regBp,
                            victim.pVariable->nValueOffset);
        victim.bDirty = false;
    }
    return nBest;
}

// A hit emits no code and just renews the age; a miss emits a load from the frame slot. The result
// is -1 when no entry can be given up, and LoadVariableInto then loads straight into its target.
int VNCompiler::CacheRead(LocalVariable *pVariable)
{
    for (int i = 0; i < cacheSize; ++i)
    {
        if (m_aCache[i].pVariable == pVariable)
        {
            m_aCache[i].nAge = ++m_nAge;
            return regCacheFirst + i;
        }
    }
    int i = ChooseCacheEntry(true);
    if (i < 0)
        return -1;
    CachedRegister &entry = m_aCache[i];
    entry.pVariable = pVariable;
    entry.nAge = ++m_nAge;
    entry.nLocks = 0;
    entry.bDirty = false;
    m_pMaker->EmitLoad(regCacheFirst + i, GetSlotMemoryCode(pVariable), regBp, pVariable->nValueOffset);
    return regCacheFirst + i;
}

void VNCompiler::LoadVariableInto(LocalVariable *pVariable, int r)
{
    int nCached = CacheRead(pVariable);
    if (nCached < 0)
        m_pMaker->EmitLoad(r, GetSlotMemoryCode(pVariable), regBp, pVariable->nValueOffset);
    else
        m_pMaker->EmitMove(r, nCached);
}

// The new value stays in the cache register and reaches the frame slot when WriteBack or an
// eviction stores it. With every entry locked it is stored at once instead.
void VNCompiler::CacheWrite(LocalVariable *pVariable, int s)
{
    int i = -1;
    for (int k = 0; k < cacheSize; ++k)
    {
        if (m_aCache[k].pVariable == pVariable)
        {
            i = k;
            break;
        }
    }
    if (i < 0)
    {
        i = ChooseCacheEntry(true);
        if (i < 0)
        {
            m_pMaker->EmitStore(s, GetSlotMemoryCode(pVariable), regBp, pVariable->nValueOffset);
            return;
        }
        // Applies to a newly taken entry; a variable already cached keeps its lock count.
        m_aCache[i].nLocks = 0;
    }
    CachedRegister &entry = m_aCache[i];
    entry.pVariable = pVariable;
    entry.nAge = ++m_nAge;
    entry.bDirty = true;
    m_pMaker->EmitMove(regCacheFirst + i, s);
}

void VNCompiler::WriteBack(bool bKeepDirty)
{
    for (int i = 0; i < cacheSize; ++i)
    {
        CachedRegister &entry = m_aCache[i];
        if (entry.pVariable == nullptr || !entry.bDirty)
            continue;
        m_pMaker->EmitStore(regCacheFirst + i, GetSlotMemoryCode(entry.pVariable), regBp,
                            entry.pVariable->nValueOffset);
        // With bKeepDirty the entries stay marked, so a later WriteBack emits the same stores
        // again.
        if (!bKeepDirty)
            entry.bDirty = false;
    }
}

void VNCompiler::ResetCache()
{
    // Values of the expression being compiled that sit in cache registers
    // keep theirs: the entries become free for other variables.
    DetachCachedOperands();
    // No store is emitted, so dirty values still needed must be written back beforehand.
    memset(m_aCache, 0, sizeof(m_aCache));
    m_nAge = 0;
}

// Refills the registers from the frame slots while the entries keep their variables. A dirty value
// not yet written back would be overwritten by the older one in memory.
void VNCompiler::ReloadCache()
{
    for (int i = 0; i < cacheSize; ++i)
    {
        const CachedRegister &entry = m_aCache[i];
        if (entry.pVariable != nullptr)
            m_pMaker->EmitLoad(regCacheFirst + i, GetSlotMemoryCode(entry.pVariable), regBp,
                               entry.pVariable->nValueOffset);
    }
}

// Locks are counted, so each needs its own unlock before ChooseCacheEntry may evict the entry.
// Registers outside the cache are ignored, which lets callers pass any register.
void VNCompiler::LockRegister(int r)
{
    if (r >= regCacheFirst && r <= regCacheLast)
        ++m_aCache[r - regCacheFirst].nLocks;
}

void VNCompiler::UnlockRegister(int r)
{
    if (r >= regCacheFirst && r <= regCacheLast && m_aCache[r - regCacheFirst].nLocks > 0)
        --m_aCache[r - regCacheFirst].nLocks;
}

// Drops the entry without storing it, even when dirty.
void VNCompiler::ForgetVariable(LocalVariable *pVariable)
{
    for (int i = 0; i < cacheSize; ++i)
    {
        if (m_aCache[i].pVariable == pVariable)
            memset(&m_aCache[i], 0, sizeof(m_aCache[i]));
    }
}

// Works in place on r; type codes not listed emit nothing and leave the register as it is.
void VNCompiler::NarrowRegister(int r, int nType)
{
    // sign-extend from 32, 16, 8 bits; and with a mask constant.
    switch (nType)
    {
    case typeInt8:
        m_pMaker->EmitBytes(0xAD, (uint8_t)r, (uint8_t)r);
        break;
    case typeUint8:
        m_pMaker->EmitBytes(0xA5, (uint8_t)r, 245);
        break;
    case typeInt16:
        m_pMaker->EmitBytes(0xAC, (uint8_t)r, (uint8_t)r);
        break;
    case typeUint16:
        m_pMaker->EmitBytes(0xA5, (uint8_t)r, 244);
        break;
    case typeInt32:
        m_pMaker->EmitBytes(0xAB, (uint8_t)r, (uint8_t)r);
        break;
    case typeUint32:
        m_pMaker->EmitBytes(0xA5, (uint8_t)r, 243);
        break;
    default:
        break;
    }
}

} // namespace Velnor
