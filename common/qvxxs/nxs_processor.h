// The Kovara2 processor: the context of one VM thread with its interpreter
// loop, and the processor-wide statics (the global lock that stops every
// running context, the locks of the atomic and quick-lock intrinsics and the
// intrinsic table).
//
// A context holds the register file, its own copies of the handler, load
// and store tables (so that dispatch is one indexed call with no shared
// state), the stack record, the two levels of address-translation cache,
// the instruction pointer and the interrupt word.  The JIT addresses the
// fields by the offsets asserted below, so their order is fixed.
//
// ExecuteCore runs handlers until an interrupt bit is raised in the
// context's word or in maskGlobalInterrupt.  The handlers detect every fault
// VM code can cause (memory and stack ranges, undefined opcodes, zero
// divisors, register ranges, code offsets), so no instruction leads to a
// host fault: every control transfer checks its target against the code
// length, and every attached code image is padded with the undefined opcode
// 0x8C so that sequential execution falls into a trap.
#pragma once

#include "common/qvxxs/nxs_instruction.h"
#include "common/qvxxs/nxs_object.h"

#include <cstddef>
#include <cstdint>

namespace KSystem {
class KCriticalSection;
class KSignalEvent;
class KString;
} // namespace KSystem

namespace NXSKovara2 {
class StandardVM;
} // namespace NXSKovara2

namespace NXSKovara2Processor {

class Context;

// Interrupt bits.
enum : uint32_t
{
    interruptStackExtension = 0x1,
    interruptFarJump = 0x2,
    interruptObjectMode = 0x4,
    interruptSysCall = 0x8,
    interruptMemoryRead = 0x100,
    interruptMemoryWrite = 0x200,
    interruptStackOverflow = 0x400,
    interruptInvalidInstruction = 0x800,
    interruptZeroDivision = 0x1000,
    interruptStackAlignment = 0x2000,
    interruptException = 0x10000,
    interruptGlobalLock = 0x10000000,
    interruptRunState = 0x20000000,
    interruptHostBreak = 0x40000000,
};

// Run states.
enum : uint32_t
{
    runFinished = 0,
    runRunning = 1,
    runSuspendRequested = 2,
    runWaitingFrames = 3,
};

// Bytes of undefined opcodes after every code image: the longest
// instruction (10 bytes) starting at the last byte still ends inside them.
enum : uint32_t
{
    CodePadding = 16,
    CodePaddingOpcode = 0x8C,
};

typedef void (*InstructionHandler)(Context *pContext);
typedef uint64_t(__attribute__((fastcall)) * LoadFunction)(Context *pContext, uint32_t nLow, uint32_t nHigh);
typedef void(__attribute__((fastcall)) * StoreFunction)(Context *pContext, uint32_t nLow, uint32_t nHigh,
                                                        uint64_t nValue);
// Fills the record for (offset, segment); non-zero on success.
typedef int(__attribute__((fastcall)) * TranslateFunction)(Context *pContext, NXSKovara2::BlockRecord *pRecord,
                                                           uint32_t nLow, uint32_t nHigh);
// Compiled code entered through opcode 0xFF.
typedef void (*CompiledEntry)(Context *pContext);

// Native and intrinsic form: (context, argument block) → null or an error
// text.
typedef const wchar_t *(*NativeFunction)(Context *pContext, void *pArguments);

struct SYSCALL_ENTRY
{
    const char *pszName;
    NativeFunction pfnFunction;
};

// Sub-operation functions of the extended groups, in the routine
// convention compiled code calls them with.
typedef void(__attribute__((fastcall)) * GroupFunction)(uint64_t *pD, const uint64_t *pS);
typedef void(__attribute__((fastcall)) * GroupImmediateFunction)(uint64_t *pD, const uint64_t *pS, uint32_t nImmediate);
typedef void(__attribute__((fastcall)) * GroupSelectFunction)(Context *pContext, uint64_t *pD, const uint64_t *pS,
                                                              uint32_t nB);

class NSL_EXPORT Context
{
public:
    // VM, owner, message, ip and the code pointers null; the rest is set by
    // Initialize.
    Context();
    // Frees the exception message.
    ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    // The context's allocation: on a 16-byte boundary, the raw block's
    // address in the word before the object.
    static void *operator new(size_t nSize) noexcept;
    static void operator delete(void *pBlock) noexcept;

    // Registers cleared and the constants loaded, sp set, ip high 0x01000000
    // (ip low left), interrupt word, system-call number, saved word and run
    // state cleared, code pointers null, translate functions installed,
    // caches cleared, the three tables copied in.  VM, owner and message are
    // left as they are.
    void Initialize(uint32_t nStackLow, uint32_t nStackHigh);
    // Registers cleared and the constants loaded.
    void ResetRegisters();
    // Clears the handle and length of the 8 first-level records and the
    // second-level validity.
    void FlushAddressCache();
    // Clears the first-level records and the second-level validity of one
    // handle only (an object this context removed itself).
    void ForgetHandle(uint32_t nHandle);
    // Enters the record of a handle (its nHandle set) in both levels, as
    // the refill of compiled code would at the next access: for the block
    // of an object this context has just added, its record made under the
    // VM lock.
    void PrimeTranslation(const NXSKovara2::BlockRecord &record);
    // Runs handlers until an interrupt bit; returns the bits that stopped it.
    uint32_t ExecuteCore();
    // The same for a run prepared when countPreparedStateChanges was
    // nPreparedChanges: once counted as running (no global lock can be
    // taken past it from then on), a count that moved since raises 0x20000000
    // before any handler runs, so that the run is prepared again.
    uint32_t ExecuteCore(uint32_t nPreparedChanges);

    // Host pointer for n bytes through the locked translation, or null.
    void *MapAddress(uint32_t nLow, uint32_t nHigh, uint32_t nBytes);
    // The same for 8 bytes through the second-level cache.
    void *MapAddress8(uint32_t nLow, uint32_t nHigh);

    // Under the engine-wide lock; returns the previous state and raises
    // 0x20000000.
    uint32_t SetRunState(uint32_t nState);
    void SleepFrames(int64_t nCount);
    // A heap copy of the text and bit 0x10000; null frees it and clears the
    // bit.
    void SetExceptionMessage(const wchar_t *pwszText);
    const wchar_t *GetExceptionMessage() const { return m_pwszExceptionMessage; }

    void DumpRegisters();
    void FormatRegisters(KSystem::KString &strText);

    // Loads the code of the segment of ip: image, compiled-code table and
    // length from the VM's code table.  0 when ip names an attached code
    // image and ip low lies inside it; otherwise the code pointers are null
    // and 0x800 is raised (1).
    int SelectCode();
    // Fills the stack record for the segment of sp (the VM's block); 1 and
    // an empty record when there is none.
    int SelectStack();

    void RaiseInterrupt(uint32_t nBits) { __atomic_fetch_or(&m_nInterrupt, nBits, __ATOMIC_SEQ_CST); }
    void ClearInterrupt(uint32_t nBits) { __atomic_fetch_and(&m_nInterrupt, ~nBits, __ATOMIC_SEQ_CST); }
    uint32_t GetIPLow() const { return static_cast<uint32_t>(m_ip); }
    uint32_t GetIPHigh() const { return static_cast<uint32_t>(m_ip >> 32); }
    void SetIPLow(uint32_t nLow) { m_ip = (m_ip & 0xFFFFFFFF00000000ull) | nLow; }
    void SetIP(uint32_t nLow, uint32_t nHigh) { m_ip = (static_cast<uint64_t>(nHigh) << 32) | nLow; }

    // The second-level index of a segment.
    static uint32_t Level2Index(uint32_t nHandle) { return (nHandle ^ (nHandle >> 21)) & 31; }
    // Whether n bytes at offset o lie in the record (64-bit range test).
    static bool InRecord(const NXSKovara2::BlockRecord &record, uint32_t nOffset, uint32_t nBytes)
    {
        const int32_t nDelta = static_cast<int32_t>(nOffset - record.nBase);
        return nDelta >= 0 && static_cast<uint64_t>(static_cast<uint32_t>(nDelta)) + nBytes <= record.nLength;
    }
    // Whether a register number names a constant register (r240 to r250),
    // which no instruction writes.
    static bool IsConstantRegister(uint32_t nRegister) { return nRegister - 240u <= 10u; }

    alignas(16) uint64_t m_registers[256];
    InstructionHandler m_handlers[256];
    LoadFunction m_load[8];
    StoreFunction m_store[8];
    NXSKovara2::BlockRecord m_recordStack;
    NXSKovara2::BlockRecord m_cacheRead[4];
    NXSKovara2::BlockRecord m_cacheWrite[4];
    uint32_t m_nCacheValid;
    NXSKovara2::BlockRecord m_cacheLevel2[32];
    uint64_t m_ip;
    volatile uint32_t m_nInterrupt;
    uint32_t m_nSysCall;
    uint32_t m_nSaved;
    volatile uint32_t m_nRunState;
    wchar_t *m_pwszExceptionMessage;
    int64_t m_nWaitFrames;
    uint8_t *m_pCodeImage;
    uint8_t *m_pCompiledTable;
    TranslateFunction m_pfnTranslateRead;
    TranslateFunction m_pfnTranslateLocked;
    NXSKovara2::StandardVM *m_pVM;
    NXSKovara2::Object *m_pOwner;
    // The code image's length: control transfers and 0xFF check against it.
    uint32_t m_nCodeLength;

    // System calls resolved before, by index modulo the count: the VM, the
    // index, countPreparedStateChanges when it was looked up (which grows
    // whenever a VM's list of natives can change), the function word of the
    // VM's own cache and whether that native is direct
    // (StandardVM::MarkDirectNative).  StandardVM::SystemCall takes a
    // current entry without its lock.
    struct SystemCallEntry
    {
        const void *pVM;
        uint32_t nIndex;
        uint32_t nChanges;
        uintptr_t nNative;
        // How the native may run without leaving compiled code: 0 not, else
        // StandardVM::directNative or directLockFree.
        uint32_t nDirect;
    };
    enum : uint32_t
    {
        SystemCallEntries = 16,
    };
    SystemCallEntry m_systemCalls[SystemCallEntries];
    // Data objects this context removed itself and cleared from its own
    // caches at once (StandardVM::ReleaseDataObject): an in-place call
    // tells them from removals by other threads (countDataRemovals).
    uint32_t m_nOwnRemovals;
    // A data object a native of this context released and keeps for its
    // next add (ReleaseDataObject), out of every table, or null; deleted
    // with the context.
    NXSKovara2::Object *m_pSpareObject;

private:
    // The core loop of ExecuteCore, entered counted as running; leaves the
    // count.
    uint32_t RunCounted();
};

// Field offsets compiled code uses.
enum : uint32_t
{
    offsetRegisters = 0,
    offsetHandlers = 2048,
    offsetLoad = 3072,
    offsetStore = 3104,
    offsetStackRecord = 3136,
    offsetReadCache = 3152,
    offsetWriteCache = 3216,
    offsetCacheValid = 3280,
    offsetLevel2Cache = 3284,
    offsetIP = 3800,
    offsetInterrupt = 3808,
    offsetSysCall = 3812,
    offsetSaved = 3816,
    offsetRunState = 3820,
    offsetExceptionMessage = 3824,
    offsetWaitFrames = 3832,
    offsetCodeImage = 3840,
    offsetCompiledTable = 3844,
    offsetTranslateRead = 3848,
    offsetTranslateLocked = 3852,
    offsetVM = 3856,
    offsetOwner = 3860,
    offsetCodeLength = 3864,
};

// The processor's constant tables: handlers, load and store functions, and
// the sub-operation tables of the groups 0xE1 to 0xE5 (null entries are
// undefined sub-operations).  Each is a record of 256 (or 8) entries so
// that it is constant-initialised.
template <class T, unsigned N> struct ConstantTable
{
    T pfn[N];
};
NSL_EXPORT extern const ConstantTable<InstructionHandler, 256> tableHandlers;
NSL_EXPORT extern const ConstantTable<LoadFunction, 8> tableLoad;
NSL_EXPORT extern const ConstantTable<StoreFunction, 8> tableStore;
NSL_EXPORT extern const ConstantTable<GroupFunction, 256> tableGroupDouble;
NSL_EXPORT extern const ConstantTable<GroupFunction, 256> tableGroupPacked;
NSL_EXPORT extern const ConstantTable<GroupImmediateFunction, 256> tableGroupPackedImmediate;
NSL_EXPORT extern const ConstantTable<GroupFunction, 256> tableGroupVector;
NSL_EXPORT extern const ConstantTable<GroupSelectFunction, 256> tableGroupSelect;
// Per sub-operation of 0xE4 and 0xE5: pairD when d names a register pair,
// pairS when s does (such a register must be at most 254), writesD1 when
// the function writes d+1.
enum : uint8_t
{
    pairD = 0x01,
    pairS = 0x02,
    writesD1 = 0x04,
};
NSL_EXPORT extern const ConstantTable<uint8_t, 256> tableVectorPairs;
NSL_EXPORT extern const ConstantTable<uint8_t, 256> tableSelectPairs;

NSL_EXPORT extern KSystem::KCriticalSection *mutexGlobalAtomic;
NSL_EXPORT extern KSystem::KCriticalSection *mutexQuickLock;
NSL_EXPORT extern KSystem::KSignalEvent *signalLeave;
NSL_EXPORT extern KSystem::KSignalEvent *signalUnlocked;
NSL_EXPORT extern volatile uint32_t countRuningContext;
NSL_EXPORT extern volatile uint32_t countAssertLocked;
NSL_EXPORT extern volatile uint32_t maskGlobalInterrupt;
// Counts the changes that can move what a prepared run points at (code
// images, compiled tables, stack and object buffers) or what a context
// remembers of a VM's natives: every take and release of the global lock,
// under which objects are removed and buffers move, every module linked,
// cleared or compiled and every list of natives read from a state.  A run
// resumed after a system call keeps its code and stack records, and a
// context its resolved system calls, while the count stays the same.
NSL_EXPORT extern volatile uint32_t countPreparedStateChanges;
// Counts the data objects removed without the global lock
// (StandardVM::DropDataObject), which stops no context: a context that was
// in a native meanwhile may still hold a record of one in its caches.
NSL_EXPORT extern volatile uint32_t countDataRemovals;
// Adds one to countPreparedStateChanges.
inline void NotePreparedStateChange()
{
    __atomic_add_fetch(&countPreparedStateChanges, 1, __ATOMIC_SEQ_CST);
}
// Ended by an entry with a null name; sorted by Initialize.
NSL_EXPORT extern SYSCALL_ENTRY entrySysCall[];
NSL_EXPORT extern uint32_t countSysCall;

// Start-up: the system library, the two locks and the two events, the
// sorted intrinsic table.  Close destroys the four objects.
NSL_EXPORT void Initialize();
NSL_EXPORT void Close();
// Installs Initialize and Close as the graphics start-up's processor step
// (the program's start-up calls it: a static library keeps no initialiser
// nobody references).
NSL_EXPORT void InstallStartupHook();

// Stops every context (none is inside ExecuteCore until the matching
// UnlockGlobal); nests.
NSL_EXPORT void LockGlobal();
NSL_EXPORT void UnlockGlobal();

} // namespace NXSKovara2Processor
