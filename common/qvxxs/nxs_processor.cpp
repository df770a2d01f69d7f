/*
 * Runs Kovara2 bytecode for one context and turns its addresses, a handle in the high word and an
 * offset in the low word, into host pointers. Initialize sets up registers and tables, SelectCode
 * and SelectStack then find the code image and stack block, and ExecuteCore dispatches opcodes
 * until an interrupt bit shows up in the context's own word or the global mask. Loads and stores
 * try a small first-level cache, then a second level, then the VM. Faults in bytecode are reported
 * as interrupt bits, which the caller gets back from ExecuteCore.
 */
#include "common/qvxxs/nxs_processor.h"

#include "base/nsl_heap.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_trace.h"
#include "common/qvxxs/nxs_buffer.h"
#include "common/qvxxs/nxs_platform.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "common/qvxxs/nxs_value_forms.h"

#include <cstdio>
#include <emmintrin.h>
#include <cstring>
#include <cwchar>

namespace NXSKovara2Processor {

// These constants give member positions as plain numbers. Adding, moving or resizing a member
// shifts those behind it, and the build stops here until the constants agree again.
static_assert(offsetof(Context, m_registers) == offsetRegisters, "register file");
static_assert(offsetof(Context, m_handlers) == offsetHandlers, "handler table");
static_assert(offsetof(Context, m_load) == offsetLoad, "load table");
static_assert(offsetof(Context, m_store) == offsetStore, "store table");
static_assert(offsetof(Context, m_recordStack) == offsetStackRecord, "stack record");
static_assert(offsetof(Context, m_cacheRead) == offsetReadCache, "read cache");
static_assert(offsetof(Context, m_cacheWrite) == offsetWriteCache, "write cache");
static_assert(offsetof(Context, m_nCacheValid) == offsetCacheValid, "second-level validity");
static_assert(offsetof(Context, m_cacheLevel2) == offsetLevel2Cache, "second-level cache");
static_assert(offsetof(Context, m_ip) == offsetIP, "ip");
static_assert(offsetof(Context, m_nInterrupt) == offsetInterrupt, "interrupt word");
static_assert(offsetof(Context, m_nSysCall) == offsetSysCall, "system-call number");
static_assert(offsetof(Context, m_nSaved) == offsetSaved, "saved word");
static_assert(offsetof(Context, m_nRunState) == offsetRunState, "run state");
static_assert(offsetof(Context, m_pwszExceptionMessage) == offsetExceptionMessage, "message");
static_assert(offsetof(Context, m_nWaitFrames) == offsetWaitFrames, "wait frames");
static_assert(offsetof(Context, m_pCodeImage) == offsetCodeImage, "code image");
static_assert(offsetof(Context, m_pCompiledTable) == offsetCompiledTable, "compiled-code table");
static_assert(offsetof(Context, m_pfnTranslateRead) == offsetTranslateRead, "read translate");
static_assert(offsetof(Context, m_pfnTranslateLocked) == offsetTranslateLocked, "locked translate");
static_assert(offsetof(Context, m_pVM) == offsetVM, "VM");
static_assert(offsetof(Context, m_pOwner) == offsetOwner, "owner");
static_assert(offsetof(Context, m_nCodeLength) == offsetCodeLength, "code length");
static_assert(alignof(Context) == 16, "the register file is 16-byte aligned");

KSystem::KCriticalSection *mutexGlobalAtomic = nullptr;
KSystem::KCriticalSection *mutexQuickLock = nullptr;
KSystem::KSignalEvent *signalLeave = nullptr;
KSystem::KSignalEvent *signalUnlocked = nullptr;
// Contexts between the increment in ExecuteCore and the decrement on RunCounted's way out. Each
// increment needs its one decrement, or the count never returns to zero.
volatile uint32_t countRuningContext = 0;
volatile uint32_t countPreparedStateChanges = 0;
volatile uint32_t countDataRemovals = 0;
volatile uint32_t countAssertLocked = 0;
// Joined with each context's own interrupt word on every pass of the dispatch loop, so one bit set
// here stops all running contexts.
volatile uint32_t maskGlobalInterrupt = 0;

// ---- Translation --------------------------------------------------------------

namespace {

bool IsCodeSegment(uint32_t nHandle)
{
    return nHandle >> NXSKovara2::handleTableShift == NXSKovara2::tableCode;
}

// Fills the record from the second-level cache, asking the VM on a miss without taking its lock. A
// failure still writes the handle, with length 0: the first-level entry then matches the next
// access to that handle, which fails on its range without another lookup.
int __attribute__((fastcall))
TranslateRead(Context *pContext, NXSKovara2::BlockRecord *pRecord, uint32_t, uint32_t nHigh)
{
    const uint32_t i = Context::Level2Index(nHigh);
    NXSKovara2::BlockRecord &entry = pContext->m_cacheLevel2[i];
    // Both tests are needed: FlushAddressCache and ForgetHandle clear only the valid bit and leave
    // the old handle in the entry.
    if (entry.nHandle != nHigh || (pContext->m_nCacheValid & (1u << i)) == 0)
    {
        // Code images are not data: no translation gives their block.
        if (IsCodeSegment(nHigh) || pContext->m_pVM == nullptr || !pContext->m_pVM->GetObjectBuffer(&entry, nHigh))
        {
            // GetObjectBuffer was given the cache entry itself to fill, so after a failure its
            // contents must not count as valid.
            pContext->m_nCacheValid &= ~(1u << i);
            pRecord->nHandle = nHigh;
            pRecord->nLength = 0;
            return 0;
        }
        entry.nHandle = nHigh;
        pContext->m_nCacheValid |= 1u << i;
    }
    *pRecord = entry;
    return 1;
}

// Asks the VM under its lock and neither reads nor fills this context's caches. MapAddress reaches
// it through m_pfnTranslateLocked, SelectStack calls it directly.
int __attribute__((fastcall))
TranslateLocked(Context *pContext, NXSKovara2::BlockRecord *pRecord, uint32_t, uint32_t nHigh)
{
    int bFound = 0;
    if (!IsCodeSegment(nHigh) && pContext->m_pVM != nullptr)
    {
        pContext->m_pVM->LockVM();
        bFound = pContext->m_pVM->GetObjectBuffer(pRecord, nHigh);
        pContext->m_pVM->UnlockVM();
    }
    if (!bFound)
    {
        pRecord->nHandle = nHigh;
        pRecord->nLength = 0;
    }
    return bFound;
}

// The low two bits of the handle pick one of four entries, so 0x07000005 and 0x07000009 share
// entry 1 and displace each other. A failed load gives 0 and raises the interrupt, which the
// dispatch loop sees before the next instruction.
template <int T> uint64_t __attribute__((fastcall)) LoadTyped(Context *pContext, uint32_t nLow, uint32_t nHigh)
{
    NXSKovara2::BlockRecord &entry = pContext->m_cacheRead[nHigh & 3];
    if ((entry.nHandle != nHigh && !pContext->m_pfnTranslateRead(pContext, &entry, nLow, nHigh)) ||
        !Context::InRecord(entry, nLow, GetDataTypeSize(T)))
    {
        pContext->RaiseInterrupt(interruptMemoryRead);
        return 0;
    }
    // The offset counts from the block's base: with nBase 0x1000, an nLow of 0x1010 reads from
    // byte 16 of the data.
    return ReadTyped(T, entry.pData + (nLow - entry.nBase));
}

template <int T>
void __attribute__((fastcall)) StoreTyped(Context *pContext, uint32_t nLow, uint32_t nHigh, uint64_t nValue)
{
    // Stores have their own first-level entries, so copying between two blocks whose handles share
    // the low two bits does not reload an entry at each step.
    NXSKovara2::BlockRecord &entry = pContext->m_cacheWrite[nHigh & 3];
    if ((entry.nHandle != nHigh && !pContext->m_pfnTranslateRead(pContext, &entry, nLow, nHigh)) ||
        !Context::InRecord(entry, nLow, GetDataTypeSize(T)))
    {
        pContext->RaiseInterrupt(interruptMemoryWrite);
        return;
    }
    WriteTyped(T, entry.pData + (nLow - entry.nBase), nValue);
}

} // namespace

// The position in the table is the data type number, so the entries must stay in the order of T.
const ConstantTable<LoadFunction, 8> tableLoad = {{&LoadTyped<0>, &LoadTyped<1>, &LoadTyped<2>, &LoadTyped<3>,
                                                   &LoadTyped<4>, &LoadTyped<5>, &LoadTyped<6>, &LoadTyped<7>}};
const ConstantTable<StoreFunction, 8> tableStore = {{&StoreTyped<0>, &StoreTyped<1>, &StoreTyped<2>, &StoreTyped<3>,
                                                     &StoreTyped<4>, &StoreTyped<5>, &StoreTyped<6>, &StoreTyped<7>}};

// ---- Context ------------------------------------------------------------------

void *Context::operator new(size_t nSize) noexcept
{
    // The 20 extra bytes hold a 4-byte pointer to the raw block and up to 15 bytes of alignment.
    uint8_t *pRaw = static_cast<uint8_t *>(nslHeapAllocate(nullptr, static_cast<uint32_t>(nSize) + 16 + 4, 0));
    if (pRaw == nullptr)
        return nullptr;
    // A raw block at 0x1008 gives 0x101B, rounded down to 0x1010; the raw pointer goes to 0x100C,
    // still inside the block.
    uint8_t *pObject = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(pRaw) + 4 + 15) & ~uintptr_t(15));
    reinterpret_cast<void **>(pObject)[-1] = pRaw;
    return pObject;
}

void Context::operator delete(void *pBlock) noexcept
{
    // The heap must get back the raw pointer kept just before the object, not the aligned address.
    if (pBlock != nullptr)
        nslHeapFree(nullptr, static_cast<void **>(pBlock)[-1], 0);
}

Context::Context()
    : m_ip(0), m_nInterrupt(0), m_nSysCall(0), m_nSaved(0), m_nRunState(0), m_pwszExceptionMessage(nullptr),
      m_nWaitFrames(0), m_pCodeImage(nullptr), m_pCompiledTable(nullptr), m_pfnTranslateRead(&TranslateRead),
      m_pfnTranslateLocked(&TranslateLocked), m_pVM(nullptr), m_pOwner(nullptr), m_nCodeLength(0), m_nOwnRemovals(0),
      m_pSpareObject(nullptr)
{
    // Initialize keeps the low word of m_ip, so that member has to be set before this call. It
    // leaves the VM, the owner, the exception message and the spare object as they are.
    Initialize(0, 0);
}

Context::~Context()
{
    delete m_pSpareObject;
    if (m_pwszExceptionMessage != nullptr)
        nslHeapFree(nullptr, m_pwszExceptionMessage, 0);
}

void Context::ResetRegisters()
{
    memset(m_registers, 0, sizeof(m_registers));
    // The clearing above also wipes the registers that hold constants, so they are filled again
    // each time.
    m_registers[registerOne] = 1;
    m_registers[registerFill] = ~0ull;
    m_registers[registerFFFFFFFF] = 0xFFFFFFFFull;
    m_registers[registerFFFF] = 0xFFFF;
    m_registers[registerFF] = 0xFF;
    // The bit patterns of the doubles 1.0 and pi.
    m_registers[registerReal1] = 0x3FF0000000000000ull;
    m_registers[registerPi] = 0x400921FB54442D18ull;
}

void Context::Initialize(uint32_t nStackLow, uint32_t nStackHigh)
{
    ResetRegisters();
    m_registers[registerSP] = static_cast<uint64_t>(nStackHigh) << 32 | nStackLow;
    // Selects slot 0 of the code table but keeps the offset, so a start offset set earlier
    // survives.
    m_ip = (m_ip & 0xFFFFFFFFull) | static_cast<uint64_t>(NXSKovara2::tableCode << NXSKovara2::handleTableShift) << 32;
    m_nInterrupt = 0;
    m_nSysCall = 0;
    m_nSaved = 0;
    m_nRunState = 0;
    m_nWaitFrames = 0;
    m_pCodeImage = nullptr;
    m_pCompiledTable = nullptr;
    m_nCodeLength = 0;
    m_pfnTranslateRead = &TranslateRead;
    m_pfnTranslateLocked = &TranslateLocked;
    memset(&m_recordStack, 0, sizeof(m_recordStack));
    memset(m_cacheRead, 0, sizeof(m_cacheRead));
    memset(m_cacheWrite, 0, sizeof(m_cacheWrite));
    memset(m_cacheLevel2, 0, sizeof(m_cacheLevel2));
    m_nCacheValid = 0;
    memset(m_systemCalls, 0, sizeof(m_systemCalls));
    memcpy(m_handlers, tableHandlers.pfn, sizeof(m_handlers));
    memcpy(m_load, tableLoad.pfn, sizeof(m_load));
    memcpy(m_store, tableStore.pfn, sizeof(m_store));
}

void Context::FlushAddressCache()
{
    for (int i = 0; i < 4; ++i)
    {
        // An emptied entry still matches handle 0, so the length has to be cleared as well to make
        // such an access fail. The stack record is not touched here; SelectStack renews it.
        m_cacheRead[i].nHandle = 0;
        m_cacheRead[i].nLength = 0;
        m_cacheWrite[i].nHandle = 0;
        m_cacheWrite[i].nLength = 0;
    }
    m_nCacheValid = 0;
}

void Context::ForgetHandle(uint32_t nHandle)
{
    NXSKovara2::BlockRecord *records[] = {&m_cacheRead[nHandle & 3], &m_cacheWrite[nHandle & 3]};
    for (NXSKovara2::BlockRecord *pRecord : records)
    {
        if (pRecord->nHandle == nHandle)
        {
            pRecord->nHandle = 0;
            pRecord->nLength = 0;
        }
    }
    const uint32_t i = Level2Index(nHandle);
    if (m_cacheLevel2[i].nHandle == nHandle)
        m_nCacheValid &= ~(1u << i);
}

// Puts the record into all three caches, so the first load or store through this handle needs no
// lookup. Nothing is checked: the caller must pass a record that is still current.
void Context::PrimeTranslation(const NXSKovara2::BlockRecord &record)
{
    const uint32_t nHandle = record.nHandle;
    const uint32_t i = Level2Index(nHandle);
    m_cacheLevel2[i] = record;
    m_nCacheValid |= 1u << i;
    m_cacheRead[nHandle & 3] = record;
    m_cacheWrite[nHandle & 3] = record;
}

uint32_t Context::ExecuteCore()
{
    __atomic_add_fetch(&countRuningContext, 1, __ATOMIC_SEQ_CST);
    return RunCounted();
}

uint32_t Context::ExecuteCore(uint32_t nPreparedChanges)
{
    // The argument is the change count read before the code and stack were selected. If it was 6
    // and a lock was taken and released since, the count is now 8, and the run ends before its
    // first instruction.
    __atomic_add_fetch(&countRuningContext, 1, __ATOMIC_SEQ_CST);
    // Counted as running, this context holds off every later taker of the
    // global lock; one that took it before may have changed the code tables
    // or moved a buffer after the records were prepared.  The mask is read
    // first: a lock still held stops the core below as ever, and a lock
    // released before that read counted its two changes before it too.
    if ((__atomic_load_n(&maskGlobalInterrupt, __ATOMIC_SEQ_CST) & interruptGlobalLock) == 0 &&
        __atomic_load_n(&countPreparedStateChanges, __ATOMIC_SEQ_CST) != nPreparedChanges)
        RaiseInterrupt(interruptRunState);
    return RunCounted();
}

uint32_t Context::RunCounted()
{
    try
    {
        // Without an image the loop would read through null; the interrupt makes its first check
        // return instead.
        if (m_pCodeImage == nullptr)
            RaiseInterrupt(interruptInvalidInstruction);
        for (;;)
        {
            // Checked before every dispatch, so a handler that raises an interrupt is the last one
            // to run. The bits are not cleared here: a bit left in m_nInterrupt ends the next run
            // at once.
            const uint32_t nBits = m_nInterrupt | maskGlobalInterrupt;
            if (nBits != 0)
            {
                // The count goes down before the signal, so a thread woken by it no longer finds
                // this context counted.
                __atomic_sub_fetch(&countRuningContext, 1, __ATOMIC_SEQ_CST);
                if ((nBits & interruptGlobalLock) != 0)
                    Platform::SignalLeave();
                return nBits;
            }
            // The low word of ip indexes the image directly. The loop never advances ip; that is
            // left to the handlers.
            m_handlers[m_pCodeImage[static_cast<uint32_t>(m_ip)]](this);
        }
    }
    catch (...)
    {
        // An exception out of a handler ends the run like an invalid instruction. The count must
        // go down here too, as the normal exit was not reached.
        KSystem::Trace("exception in Context::ExecuteCore\n");
        RaiseInterrupt(interruptInvalidInstruction);
        __atomic_sub_fetch(&countRuningContext, 1, __ATOMIC_SEQ_CST);
        return m_nInterrupt;
    }
}

// Gives null, without raising an interrupt, when the handle has no block or the nBytes do not fit.
// The VM lock is already released on return, so the pointer holds only as long as the block stays
// in place.
void *Context::MapAddress(uint32_t nLow, uint32_t nHigh, uint32_t nBytes)
{
    NXSKovara2::BlockRecord record = {};
    if (!m_pfnTranslateLocked(this, &record, nLow, nHigh) || !InRecord(record, nLow, nBytes))
        return nullptr;
    return record.pData + (nLow - record.nBase);
}

// Unlike MapAddress, this goes through the second-level cache and takes no VM lock.
void *Context::MapAddress8(uint32_t nLow, uint32_t nHigh)
{
    NXSKovara2::BlockRecord record = {};
    if (!m_pfnTranslateRead(this, &record, nLow, nHigh) || !InRecord(record, nLow, 8))
        return nullptr;
    return record.pData + (nLow - record.nBase);
}

uint32_t Context::SetRunState(uint32_t nState)
{
    Platform::LockEngine();
    const uint32_t nPrevious = m_nRunState;
    m_nRunState = nState;
    Platform::UnlockEngine();
    // Raised after the new state is stored, so whoever handles the stop finds it in place.
    RaiseInterrupt(interruptRunState);
    return nPrevious;
}

void Context::SleepFrames(int64_t nCount)
{
    // Set before the state, so the count is there once runWaitingFrames can be seen.
    m_nWaitFrames = nCount;
    SetRunState(runWaitingFrames);
}

void Context::SetExceptionMessage(const wchar_t *pwszText)
{
    // The copy is made before the old message goes: the text may be that
    // message itself (a native that set it and returns it).
    wchar_t *pCopy = nullptr;
    if (pwszText != nullptr)
    {
        // Counts the terminator: "abc" is 4 units and takes 8 bytes.
        const size_t nUnits = wcslen(pwszText) + 1;
        pCopy = static_cast<wchar_t *>(nslHeapAllocate(nullptr, static_cast<uint32_t>(nUnits * 2), 0));
        if (pCopy != nullptr)
            memcpy(pCopy, pwszText, nUnits * 2);
    }
    wchar_t *pOld = m_pwszExceptionMessage;
    m_pwszExceptionMessage = pCopy;
    if (pOld != nullptr)
        nslHeapFree(nullptr, pOld, 0);
    // Tests the argument, not the copy: if memory runs out, the exception is still raised, with a
    // null message.
    if (pwszText == nullptr)
        ClearInterrupt(interruptException);
    else
        RaiseInterrupt(interruptException);
}

namespace {

// The register dump as text lines: ip, then four registers to a line.
template <class Sink> void WriteRegisterDump(const Context &context, Sink sink)
{
    // The longest line, four registers like r255 with separators, line end and terminator, takes
    // 93 characters.
    char line[160];
    snprintf(line, sizeof(line), "ip=%08X:%08X\n", context.GetIPHigh(), context.GetIPLow());
    sink(line);
    for (int r = 0; r < 256; r += 4)
    {
        int n = 0;
        for (int k = 0; k < 4; ++k)
        {
            const uint64_t v = context.m_registers[r + k];
            n += snprintf(line + n, sizeof(line) - n, "%sr%d=%08X:%08X", k == 0 ? "" : " ", r + k,
                          static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v));
        }
        snprintf(line + n, sizeof(line) - n, "\n");
        sink(line);
    }
}

} // namespace

void Context::DumpRegisters()
{
    WriteRegisterDump(*this, [](const char *pszLine) { KSystem::Trace("%s", pszLine); });
}

void Context::FormatRegisters(KSystem::KString &strText)
{
    WriteRegisterDump(*this, [&strText](const char *pszLine) { strText.AppendMultiByte(pszLine); });
}

int Context::SelectCode()
{
    // Cleared first, so a failed lookup cannot leave the former image in use.
    m_pCodeImage = nullptr;
    m_pCompiledTable = nullptr;
    m_nCodeLength = 0;
    const uint32_t nHigh = GetIPHigh();
    if (IsCodeSegment(nHigh) && m_pVM != nullptr)
    {
        m_pVM->LockVM();
        NXSKovara2::Object *pObject = m_pVM->LookupObject(nHigh);
        NXSKovara2::DualBufferObject *pImage =
            pObject != nullptr ? static_cast<NXSKovara2::DualBufferObject *>(
                                     pObject->DynamicCast(&NXSKovara2::DualBufferObject::m_RuntimeClass))
                               : nullptr;
        // Only a padded image is run: its padding traps what runs off its end.
        if (pImage != nullptr && pImage->GetData() != nullptr && pImage->GetBase() == 0 &&
            pImage->GetCapacity() >= static_cast<uint64_t>(pImage->GetLength()) + CodePadding)
        {
            // The base had to be 0 because ip is used as an index without subtracting one. These
            // pointers outlive the lock, which is why ExecuteCore can be given the change count to
            // compare.
            m_pCodeImage = pImage->GetData();
            m_pCompiledTable = pImage->GetShadow(0);
            m_nCodeLength = pImage->GetLength();
        }
        m_pVM->UnlockVM();
    }
    // An offset equal to the length is refused as well, since it already lies in the padding.
    if (m_pCodeImage == nullptr || GetIPLow() >= m_nCodeLength)
    {
        m_pCodeImage = nullptr;
        m_pCompiledTable = nullptr;
        m_nCodeLength = 0;
        RaiseInterrupt(interruptInvalidInstruction);
        return 1;
    }
    return 0;
}

int Context::SelectStack()
{
    const uint32_t nHigh = static_cast<uint32_t>(m_registers[registerSP] >> 32);
    if (!TranslateLocked(this, &m_recordStack, static_cast<uint32_t>(m_registers[registerSP]), nHigh))
    {
        // The failed translation has set only handle and length, so the old base and pointer are
        // cleared here. No interrupt is raised, unlike in SelectCode: the caller has to look at
        // the result.
        m_recordStack.nBase = 0;
        m_recordStack.pData = nullptr;
        return 1;
    }
    return 0;
}

} // namespace NXSKovara2Processor
