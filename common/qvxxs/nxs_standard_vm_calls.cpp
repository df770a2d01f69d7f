// The standard VM's natives and object factories (resolved by name once per
// index), system calls, and the calls of host code into VM code.
#include "base/nsl_heap.h"
#include "common/kovara/ksys_millisecond_clock.h"
#include "common/kovara/ksys_trace.h"
#include "common/qvxxs/nxs_native_tables.h"
#include "common/qvxxs/nxs_platform.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "common/qvxxs/nxs_thread_object.h"

#include <cwchar>

namespace NXSKovara2 {

namespace {

// Turns the names a module imports into callable natives and object factories, and lets host code
// run VM functions. SystemCall and NewObjectByClass go from an index to a name, resolve it under
// the VM lock, keep the address in a per-index cache and make the call after the lock is released.
// Resolution tries registered entries first, then the program's exports, then the built-in tables.
// In the other direction, the CallFunction and CallVirtual variants borrow a thread object, run
// the address on it through CallOn and read the result from its accumulator before giving the
// thread back.
const wchar_t g_wszNativePrefix[] = L"nxs_nakedcall_";
const wchar_t g_wszFactoryPrefix[] = L"nxs_new_object_";

// The cached function of an index, resolving it on first use; the cache
// grows as needed.  Runs under the VM lock.
template <class Resolve>
uintptr_t CachedAt(KSystem::KArray<uintptr_t> &arrayCache, const NameList &list, uint32_t nIndex, Resolve resolve)
{
    // An entry of 0 counts as not resolved yet, which is why a failed search has to be stored as
    // something other than 0.
    uintptr_t *pEntry = arrayCache.GetAt(nIndex);
    if (pEntry != nullptr && *pEntry != 0)
        return *pEntry;
    // An index without a name gives 0 and leaves the cache alone, so such an index is looked up
    // afresh each time.
    const KSystem::KString *pName = list.GetAt(nIndex);
    if (pName == nullptr)
        return 0;
    KSystem::KString name(*pName);
    void *pfn = resolve(name.GetTerminatedText());
    // A name that resolves to nothing is cached as 1, so repeated calls do not repeat the search.
    // RegisterNative does not touch this cache: an index that already has an entry keeps it even
    // if its name is registered later.
    const uintptr_t nValue = pfn != nullptr ? reinterpret_cast<uintptr_t>(pfn) : 1;
    // If the cache cannot grow, the answer is still good; it is just resolved again on the next
    // use. Index 5 needs a length of 6.
    if (arrayCache.GetLength() <= nIndex && arrayCache.EnsureLength(nIndex + 1) == nullptr)
        return nValue;
    arrayCache[nIndex] = nValue;
    return nValue;
}

} // namespace

// Being noexcept, it may return null, and the new expression then yields null without running a
// constructor. RegisterNative relies on that for its null test.
void *StandardVM::RegisteredNative::operator new(size_t nSize) noexcept
{
    return nslHeapAllocate(nullptr, static_cast<uint32_t>(nSize), 0);
}

// Must stay paired with operator new above: both go to the same heap with the same null heap
// argument.
void StandardVM::RegisteredNative::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

// Builds the form in which names are exported: a double colon or a lone colon becomes one
// underscore, so "A::B:C" gives "A_B_C" and ":::" gives two underscores. Earlier content of strOut
// is dropped, and a null name leaves it empty.
KSystem::KString &StandardVM::MakeExportName(KSystem::KString &strOut, const wchar_t *pwszName)
{
    strOut.SetString(L"", 0);
    if (pwszName == nullptr)
        return strOut;
    for (const wchar_t *p = pwszName; *p != 0; ++p)
    {
        if (*p == L':')
        {
            strOut.AppendChar(L'_');
            // Looking one unit ahead stays inside the string, since at worst it reads the
            // terminator.
            if (p[1] == L':')
                ++p;
        }
        else
        {
            strOut.AppendChar(*p);
        }
    }
    return strOut;
}

// The name is stored as given, so it must already carry the prefix and the underscores that
// ResolveNativeCall or ResolveFactory will search for. Without memory for the entry nothing is
// registered, and the caller is not told.
void StandardVM::RegisterNative(const wchar_t *pwszFullName, void *pfnFunction)
{
    if (pwszFullName == nullptr)
        return;
    RegisteredNative *pEntry = new RegisteredNative;
    if (pEntry == nullptr)
        return;
    pEntry->pfnFunction = pfnFunction;
    VMLock lock(this);
    m_mapNatives.Set(pwszFullName, static_cast<uint32_t>(wcslen(pwszFullName)), pEntry);
}

// A negative count means the rows end at the first null name. With a count given, a row with a
// null name is skipped and the rest still go in.
void StandardVM::RegisterNatives(const NativeRegistration *pRows, int nCount)
{
    if (pRows == nullptr)
        return;
    for (int i = 0; nCount < 0 || i < nCount; ++i)
    {
        if (nCount < 0 && pRows[i].pwszName == nullptr)
            break;
        RegisterNative(pRows[i].pwszName, pRows[i].pfnFunction);
    }
}

void *StandardVM::FindRegisteredNative(const wchar_t *pwszFullName)
{
    if (pwszFullName == nullptr)
        return nullptr;
    {
        // During a resolution the caller already holds the VM lock through CachedAt, so this lock
        // has to allow nested entry by the same thread.
        VMLock lock(this);
        const RegisteredNative *pEntry = m_mapNatives.Find(pwszFullName);
        // An entry registered with a null function ends the search here, before the program's
        // exports are asked; the resolvers then go on to their built-in tables.
        if (pEntry != nullptr)
            return pEntry->pfnFunction;
    }
    return NXSKovara2Processor::Platform::GetProgramExport(pwszFullName);
}

// A class "A::B" is first sought as "nxs_new_object_A_B" among registered natives and exports,
// then as plain "A_B" in the factory table, so a registered factory overrides a built-in one.
ObjectFactory StandardVM::ResolveFactory(const wchar_t *pwszName)
{
    KSystem::KString strExport;
    MakeExportName(strExport, pwszName);
    KSystem::KString strFull(g_wszFactoryPrefix, -1);
    strFull.Append(strExport);
    void *pfn = FindRegisteredNative(strFull.GetTerminatedText());
    if (pfn != nullptr)
        return reinterpret_cast<ObjectFactory>(pfn);
    const ObjectFactoryEntry *pRow = FindObjectFactoryEntry(strExport.GetBuffer(), strExport.GetLength());
    return pRow != nullptr ? pRow->pfnFactory : nullptr;
}

NXSKovara2Processor::NativeFunction StandardVM::ResolveNativeCall(const wchar_t *pwszName)
{
    // A name marked as unlinked skips every search, so SystemCall answers it with the empty vector
    // text.
    if (pwszName == nullptr || pwszName[0] == ExecutableModule::UnlinkedNativeMark)
        return nullptr;
    KSystem::KString strExport;
    MakeExportName(strExport, pwszName);
    KSystem::KString strFull(g_wszNativePrefix, -1);
    strFull.Append(strExport);
    void *pfn = FindRegisteredNative(strFull.GetTerminatedText());
    if (pfn != nullptr)
        return reinterpret_cast<NXSKovara2Processor::NativeFunction>(pfn);
    const NativeFunctionEntry *pRow = FindNativeFunctionEntry(strExport.GetBuffer(), strExport.GetLength());
    if (pRow != nullptr)
        return pRow->pfnFunction;
    // The intrinsics by their own names, each wide unit against a byte.
    using NXSKovara2Processor::countSysCall;
    using NXSKovara2Processor::entrySysCall;
    // Binary search over the half-open range nLow to nHigh, using the name as imported and not its
    // underscore form. It needs entrySysCall sorted by ascending byte values; a row added out of
    // order may not be found.
    uint32_t nLow = 0, nHigh = countSysCall;
    while (nLow < nHigh)
    {
        const uint32_t nMiddle = (nLow + nHigh) / 2;
        const unsigned char *pRowName = reinterpret_cast<const unsigned char *>(entrySysCall[nMiddle].pszName);
        const wchar_t *pName = pwszName;
        while (*pRowName != 0 && static_cast<unsigned>(*pName) == *pRowName)
            ++pRowName, ++pName;
        // Both strings ending together gives 0, a match. When the row is a prefix of the name, as
        // "ab" against "abc", the row's terminator minus 'c' is negative and the search moves up,
        // so shorter names must sort first.
        const int nOrder = static_cast<int>(*pRowName) - static_cast<int>(static_cast<unsigned>(*pName));
        if (nOrder == 0)
            return entrySysCall[nMiddle].pfnFunction;
        if (nOrder < 0)
            nLow = nMiddle + 1;
        else
            nHigh = nMiddle;
    }
    return nullptr;
}

Object *StandardVM::NewObjectByClass(NXSKovara2Processor::Context *pContext, int nClassIndex)
{
    if (nClassIndex < 0)
        return nullptr;
    uintptr_t nFactory;
    {
        // The lock covers the cache lookup and not the factory call below, so creating an object
        // does not hold up other users of the VM lock.
        VMLock lock(this);
        nFactory =
            CachedAt(m_arrayFactoryCache, m_listClasses, static_cast<uint32_t>(nClassIndex),
                     [this](const wchar_t *pwszName) { return reinterpret_cast<void *>(ResolveFactory(pwszName)); });
    }
    // Catches both failures of CachedAt: 0 for an index without a name and the marker for a name
    // that resolved to nothing.
    if (nFactory <= ResolvedNone)
        return nullptr;
    return reinterpret_cast<ObjectFactory>(nFactory)(pContext, nClassIndex);
}

const wchar_t *StandardVM::EmptyVectorText(uint32_t nIndex)
{
    // One immutable text per name, kept until the VM goes: a thread still
    // copying the text of one failure never sees it rewritten by another.
    VMLock lock(this);
    const KSystem::KString *pName = m_listNatives.GetAt(nIndex);
    KSystem::KString strKey;
    if (pName != nullptr)
    {
        // A name linked to nothing reads as the module imported it.
        if (pName->GetLength() != 0 && pName->GetBuffer()[0] == ExecutableModule::UnlinkedNativeMark)
            strKey.SetString(pName->GetBuffer() + 1, static_cast<int>(pName->GetLength() - 1));
        else
            strKey = *pName;
    }
    else
    {
        // An index without a name is reported by number: index 7 gives "system call empty vector
        // (#7)".
        strKey.SetString(L"#", 1);
        KSystem::KString strNumber;
        strNumber.SetInteger(nIndex);
        strKey.Append(strNumber);
    }
    // Texts are keyed by name, so two indices with the same name share one text.
    KSystem::KString *pText = m_mapEmptyVectorTexts.Find(strKey);
    if (pText == nullptr)
    {
        pText = new KSystem::KString(L"system call empty vector (", -1);
        if (pText == nullptr)
            return L"system call empty vector";
        pText->Append(strKey);
        pText->AppendChar(L')');
        // If the text cannot be stored, the caller gets a plain literal, which also outlives any
        // reader but lacks the name.
        pText = m_mapEmptyVectorTexts.Set(strKey.GetBuffer(), strKey.GetLength(), pText);
        if (pText == nullptr)
            return L"system call empty vector";
    }
    return pText->GetTerminatedText();
}

const wchar_t *StandardVM::SystemCall(NXSKovara2Processor::Context *pContext, uint32_t nIndex, void *pArguments)
{
    // The context remembers what the VM's cache answered while nothing
    // counted has changed since: the same word, without the VM lock.
    NXSKovara2Processor::Context::SystemCallEntry *pEntry =
        pContext != nullptr ? &pContext->m_systemCalls[nIndex % NXSKovara2Processor::Context::SystemCallEntries]
                            : nullptr;
    // Read before resolving, on purpose: if something changes during the resolution, the entry is
    // stored with the older count, fails the comparison on the next call and is looked up again.
    const uint32_t nChanges = __atomic_load_n(&NXSKovara2Processor::countPreparedStateChanges, __ATOMIC_SEQ_CST);
    uintptr_t nNative;
    // Indices with the same remainder share a slot and displace each other, so the slot counts
    // only if VM, index and change count all match.
    if (pEntry != nullptr && pEntry->pVM == this && pEntry->nIndex == nIndex && pEntry->nChanges == nChanges &&
        pEntry->nNative != 0)
    {
        nNative = pEntry->nNative;
    }
    else
    {
        {
            VMLock lock(this);
            nNative = CachedAt(m_arrayNativeCache, m_listNatives, nIndex, [this](const wchar_t *pwszName) {
                return reinterpret_cast<void *>(ResolveNativeCall(pwszName));
            });
        }
        // The direct kind is copied in with the address, so a native marked later shows its new
        // kind once the slot is refilled.
        if (pEntry != nullptr)
            *pEntry = {this, nIndex, nChanges, nNative, GetDirectKind(nNative)};
    }
    if (nNative > ResolvedNone)
        return reinterpret_cast<NXSKovara2Processor::NativeFunction>(nNative)(pContext, pArguments);
    return EmptyVectorText(nIndex);
}

namespace {

// The direct natives: filled at start-up, read by every resolution.
constexpr uint32_t c_nDirectNatives = 16;
// Rows are appended and not changed afterwards, which lets GetDirectKind read them without a lock.
uintptr_t s_directNatives[c_nDirectNatives];
uint32_t s_directKinds[c_nDirectNatives];
volatile uint32_t s_nDirectNatives = 0;

} // namespace

// The first marking of a native stands; a repeat, an unresolved address or a native beyond the
// sixteenth is ignored without notice, and GetDirectKind then gives what it gave before.
void StandardVM::MarkDirectNative(NXSKovara2Processor::NativeFunction pfnNative, uint32_t nKind)
{
    const uintptr_t nNative = reinterpret_cast<uintptr_t>(pfnNative);
    NXSKovara2Processor::Platform::LockEngine();
    if (nNative > ResolvedNone && GetDirectKind(nNative) == 0 && s_nDirectNatives < c_nDirectNatives)
    {
        s_directNatives[s_nDirectNatives] = nNative;
        // Reduces the request to one of two base kinds, lock-free winning over plain, and keeps
        // the cache flag beside it. A request with just directKeepsCaches becomes directNative
        // with that flag.
        s_directKinds[s_nDirectNatives] =
            ((nKind & directLockFree) != 0 ? directLockFree : directNative) | (nKind & directKeepsCaches);
        // Published last: the release store pairs with the acquire load in GetDirectKind, so a
        // reader that sees the new count also sees the filled row.
        __atomic_store_n(&s_nDirectNatives, s_nDirectNatives + 1, __ATOMIC_RELEASE);
    }
    NXSKovara2Processor::Platform::UnlockEngine();
}

uint32_t StandardVM::GetDirectKind(uintptr_t nNative)
{
    const uint32_t nCount = __atomic_load_n(&s_nDirectNatives, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < nCount; ++i)
        if (s_directNatives[i] == nNative)
            return s_directKinds[i];
    return 0;
}

// ---- Calls into VM code ------------------------------------------------------

ThreadObject *StandardVM::NewThread()
{
    ThreadObject *pThread = new ThreadObject;
    if (pThread == nullptr)
        return nullptr;
    NXSKovara2Processor::LockGlobal();
    // Initialization runs under the global lock; a thread that fails it is deleted after the lock
    // is released, and the caller gets null.
    const int nResult = pThread->InitializeThread(this);
    NXSKovara2Processor::UnlockGlobal();
    if (nResult != 0)
    {
        delete pThread;
        return nullptr;
    }
    return pThread;
}

ThreadObject *StandardVM::GetMainThread()
{
    VMLock lock(this);
    if (m_pMainThread == nullptr)
        m_pMainThread = NewThread();
    return m_pMainThread;
}

// Hands out the thread returned last, or a new one if the pool is empty. The caller has it to
// itself until ReturnPooledThread. NewThread is called after the engine lock is released, because
// it takes the global lock.
ThreadObject *StandardVM::GetPooledThread()
{
    ThreadObject *pThread = nullptr;
    NXSKovara2Processor::Platform::LockEngine();
    const uint32_t nCount = m_arrayThreadPool.GetLength();
    if (nCount != 0)
    {
        pThread = m_arrayThreadPool[nCount - 1];
        m_arrayThreadPool.RemoveOneAt(nCount - 1);
    }
    NXSKovara2Processor::Platform::UnlockEngine();
    return pThread != nullptr ? pThread : NewThread();
}

void StandardVM::ReturnPooledThread(ThreadObject *pThread)
{
    if (pThread == nullptr)
        return;
    NXSKovara2Processor::Platform::LockEngine();
    m_arrayThreadPool.Add(pThread);
    NXSKovara2Processor::Platform::UnlockEngine();
}

// A missing thread and a call that ended in an exception both give 0, so callers cannot tell them
// from a function that returned 0.
uint64_t StandardVM::CallOn(ThreadObject *pThread, Address address, const uint64_t *pArguments, int nCount)
{
    if (pThread == nullptr)
        return 0;
    // The thread reports an exception itself (its shell's CallFunction).
    if (pThread->CallFunction(address.nOffset, address.nHandle, pArguments, nCount) != nullptr)
        return 0;
    return pThread->m_registers[NXSKovara2Processor::registerAcc];
}

uint64_t StandardVM::CallFunction(Address address, const uint64_t *pArguments, int nCount)
{
    ThreadObject *pThread = BeginCall();
    const uint64_t nResult = CallOn(pThread, address, pArguments, nCount);
    EndCall(pThread);
    return nResult;
}

// Each call has a thread of its own, so overlapping calls do not overwrite each other's registers.
uint64_t StandardVM::CallFunctionPooled(Address address, const uint64_t *pArguments, int nCount)
{
    ThreadObject *pThread = GetPooledThread();
    const uint64_t nResult = CallOn(pThread, address, pArguments, nCount);
    // The result was copied out beforehand; once back in the pool, the thread may be taken and its
    // registers reused by another caller.
    ReturnPooledThread(pThread);
    return nResult;
}

// The object serves just to find the method. It is not added to the arguments, so a method that
// expects it must find it in pArguments. A failed lookup gives 0 without a call.
uint64_t StandardVM::CallVirtualChecked(Address object, uint32_t nMethod, const uint64_t *pArguments, int nCount)
{
    uint64_t nAddress = 0;
    if (NXSKovara2Processor::ContextShell::LookupVirtual(this, object.nOffset, object.nHandle, nMethod, &nAddress) != 0)
        return 0;
    // The lookup packs the address in 64 bits, offset low and handle high: 0x0000000500000010 is
    // offset 0x10 in object 5.
    return CallFunction(Address{static_cast<uint32_t>(nAddress), static_cast<uint32_t>(nAddress >> 32)}, pArguments,
                        nCount);
}

uint64_t StandardVM::CallVirtualPooled(Address object, uint32_t nMethod, const uint64_t *pArguments, int nCount)
{
    uint64_t nAddress = 0;
    if (NXSKovara2Processor::ContextShell::LookupVirtual(this, object.nOffset, object.nHandle, nMethod, &nAddress) != 0)
        return 0;
    return CallFunctionPooled(Address{static_cast<uint32_t>(nAddress), static_cast<uint32_t>(nAddress >> 32)},
                              pArguments, nCount);
}

// Returns 0 when the wait on pWaitable succeeds, 2 when the context is no longer running and 4 on
// time-out; a limit of all ones means none. Waiting in steps of at most 10 ms lets a change of the
// run state be noticed soon. With a limit of 0 a running context gets 4 at once, without pWaitable
// being looked at.
int StandardVM::WaitContext(NXSKovara2Processor::Context *pContext, KSystem::KSynchronismInterface *pWaitable,
                            uint64_t nTimeout)
{
    const bool bLimit = nTimeout != ~0ull;
    const uint64_t nStart = KSystem::GetMilliseconds();
    while (pContext->m_nRunState == NXSKovara2Processor::runRunning)
    {
        uint32_t nStep = 10;
        if (bLimit)
        {
            const uint64_t nElapsed = KSystem::GetMilliseconds() - nStart;
            if (nElapsed >= nTimeout)
                return 4;
            // Short steps first, so that a short time-out is kept closely.
            nStep = nElapsed < 9 ? static_cast<uint32_t>(nElapsed) + 1 : 10;
            // The last step is cut to the time left. With a limit of 12, the step is 1 at 0 ms
            // elapsed and 6 at 5 ms, but at 9 ms it drops from 10 to 3.
            if (nStep > nTimeout - nElapsed)
                nStep = static_cast<uint32_t>(nTimeout - nElapsed);
        }
        if (pWaitable != nullptr)
        {
            if (NXSKovara2Processor::Platform::WaitOn(pWaitable, nStep) == 0)
                return 0;
        }
        else
        {
            NXSKovara2Processor::Platform::Sleep(nStep);
        }
    }
    return 2;
}

// Clears the host break in the context and in the caller's copy of the bits, so the two agree;
// other interrupts in nBits stay set for the caller to handle.
uint32_t StandardVM::ClearContextBreak(NXSKovara2Processor::Context *pContext, uint32_t nBits)
{
    pContext->ClearInterrupt(NXSKovara2Processor::interruptHostBreak);
    return nBits & ~static_cast<uint32_t>(NXSKovara2Processor::interruptHostBreak);
}

} // namespace NXSKovara2
