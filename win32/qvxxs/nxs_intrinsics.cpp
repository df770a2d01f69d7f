// The processor's intrinsic functions: memory and heap primitives,
// formatted printing, object creation, exceptions, mathematics, atomic
// operations, system locks, time and platform queries, trace output and a
// message box.  Each has the native form (context, argument block) → null or
// an error text, reads its arguments as 8-byte slots of the block and
// leaves its result in acc.
//
// Arguments are read only inside the calling context's stack block: a slot
// beyond it reads as 0, so an intrinsic called with fewer arguments than it
// takes never reads host memory past the stack.  Texts in VM memory are
// copied at most to the end of their object's block.
#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_date_time.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_millisecond_clock.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/qvxxs/nxs_processor.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_message_box.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_synchronism.h"

#include <cmath>
#include <cstring>

namespace NXSKovara2Processor {

namespace {

// Carries calls from VM code over to the host. Typically a handler wraps its argument block in
// Args, turns 64-bit VM addresses into host pointers through Map, does the work and stores a
// result with SetAcc or SetAccReal. Such an address holds the handle in its upper 32 bits and the
// offset in its lower 32. NewObject and Atomic stop the running contexts with LockGlobal before
// they touch shared state, while object lookups take only the VM lock. The table at the end binds
// handlers to names; Initialize has to run before use, because it sorts and counts that table and
// creates the critical sections behind Atomic and QuickLock.
typedef NXSKovara2::StandardVM VM;

// NewObject returns this text for a missing VM, a class that yields no object and a refused handle
// alike, so the caller cannot tell the three apart.
const wchar_t g_wszObjectFailed[] = L"object の生成に失敗しました";
const wchar_t g_wszUnhandledThrow[] = L"処理されない例外がスローされました";

// The argument slots of one call.
class Args
{
public:
    // Works out how many whole slots lie between the block and the end of the context's stack.
    // With 20 bytes left the division gives 2 slots, and the odd 4 bytes are never read.
    Args(Context *pContext, void *pBlock) : m_pSlots(static_cast<const uint8_t *>(pBlock)), m_nSlots(0xFFFFFFFFu)
    {
        const NXSKovara2::BlockRecord &stack = pContext->m_recordStack;
        // A block that starts exactly at the end of the stack passes this test too and gets 0
        // slots, so each argument then reads as 0.
        if (stack.pData != nullptr && m_pSlots >= stack.pData && m_pSlots <= stack.pData + stack.nLength)
            m_nSlots = static_cast<uint32_t>((stack.pData + stack.nLength - m_pSlots) / 8);
        if (m_pSlots == nullptr)
            m_nSlots = 0;
    }

    uint64_t operator[](uint32_t k) const
    {
        uint64_t v = 0;
        // The bound is checked on each read, so handlers may ask for optional slots without
        // testing the count first.
        if (k < m_nSlots)
            memcpy(&v, m_pSlots + 8 * k, 8);
        return v;
    }
    // Takes the low half of a slot. For sizes and capacities that is the value itself; for an
    // address it is the offset without the handle.
    uint32_t Low(uint32_t k) const { return static_cast<uint32_t>((*this)[k]); }
    // Reinterprets the slot's bits as a double without converting the number; a missing slot
    // therefore reads as 0.0.
    double Real(uint32_t k) const
    {
        const uint64_t v = (*this)[k];
        double r;
        memcpy(&r, &v, 8);
        return r;
    }
    // The slots from k on and how many of them may be read.
    const uint64_t *From(uint32_t k) const
    {
        // Yields null when slot k is out of range, in step with CountFrom, which yields 0 for the
        // same k. The two are passed on as a pair.
        return k < m_nSlots ? reinterpret_cast<const uint64_t *>(m_pSlots + 8 * k) : nullptr;
    }
    uint32_t CountFrom(uint32_t k) const { return k < m_nSlots ? m_nSlots - k : 0; }

private:
    const uint8_t *m_pSlots;
    uint32_t m_nSlots;
};

// Splits the address into offset and handle and asks the context for nBytes of host memory there.
// Callers must test for null before touching the result.
uint8_t *Map(Context *c, uint64_t nAddress, uint32_t nBytes)
{
    return static_cast<uint8_t *>(
        c->MapAddress(static_cast<uint32_t>(nAddress), static_cast<uint32_t>(nAddress >> 32), nBytes));
}

void SetAcc(Context *c, uint64_t v)
{
    c->m_registers[registerAcc] = v;
}

// Stores the double's bit pattern in acc, the inverse of Args::Real. Going through SetAcc would
// convert 2.5 to the integer 2.
void SetAccReal(Context *c, double r)
{
    uint64_t v;
    memcpy(&v, &r, 8);
    c->m_registers[registerAcc] = v;
}

// The handle is widened before the shift, as a 32-bit value cannot be shifted by 32. Handle 3 with
// offset 0x10 becomes 0x0000000300000010. A zero result serves as the null address.
uint64_t Pack(NXSKovara2::Address address)
{
    return static_cast<uint64_t>(address.nHandle) << 32 | address.nOffset;
}

NXSKovara2::Address Unpack(uint64_t v)
{
    return NXSKovara2::Address{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}

// Reads through c->m_pVM, so most callers check the VM first and treat false as an unreadable
// text.
bool CopyText(Context *c, KSystem::KString &str, uint64_t nAddress)
{
    return NXSKovara2::VirtualMachine::KFormatVarArg::CopyText(c->m_pVM, str, nAddress);
}

// ---- Memory ------------------------------------------------------------------------

const wchar_t *Memmove(Context *c, void *p)
{
    const Args a(c, p);
    // Acc starts at 0 and receives the destination address only after the move, so VM code can
    // tell a failed mapping from a finished copy.
    SetAcc(c, 0);
    uint8_t *pDest = Map(c, a[0], a.Low(2));
    const uint8_t *pSource = Map(c, a[1], a.Low(2));
    // Both ranges must map in full before a byte is written, so a bad source leaves the
    // destination untouched. The ranges may overlap, hence memmove and not memcpy.
    if (pDest != nullptr && pSource != nullptr)
    {
        memmove(pDest, pSource, a.Low(2));
        SetAcc(c, a[0]);
    }
    return nullptr;
}

const wchar_t *Memset(Context *c, void *p)
{
    const Args a(c, p);
    SetAcc(c, 0);
    uint8_t *pDest = Map(c, a[0], a.Low(2));
    if (pDest != nullptr)
    {
        // Only the low byte of the value counts: 0x1FF fills with 0xFF.
        memset(pDest, static_cast<int>(a[1] & 0xFF), a.Low(2));
        SetAcc(c, a[0]);
    }
    return nullptr;
}

const wchar_t *Malloc(Context *c, void *p)
{
    const Args a(c, p);
    // Without a VM the result is 0, the null address.
    SetAcc(c, c->m_pVM != nullptr ? Pack(c->m_pVM->AllocateMemory(a.Low(0), 0)) : 0);
    return nullptr;
}

const wchar_t *SharedMalloc(Context *c, void *p)
{
    const Args a(c, p);
    // Differs from Malloc only in the second argument, 2 in place of 0, the same pair of values
    // that ObjectSharedNew and ObjectNew hand to AddObject.
    SetAcc(c, c->m_pVM != nullptr ? Pack(c->m_pVM->AllocateMemory(a.Low(0), 2)) : 0);
    return nullptr;
}

const wchar_t *Realloc(Context *c, void *p)
{
    const Args a(c, p);
    // Slot 0 is the old address and slot 1 the new size. Acc gets the address ReallocateMemory
    // returns, and VM code must go on with that one.
    SetAcc(c, c->m_pVM != nullptr ? Pack(c->m_pVM->ReallocateMemory(Unpack(a[0]), a.Low(1))) : 0);
    return nullptr;
}

const wchar_t *Free(Context *c, void *p)
{
    const Args a(c, p);
    // Freeing the null address does nothing. Acc is not written here, so it keeps its earlier
    // value.
    if (a[0] != 0 && c->m_pVM != nullptr)
        c->m_pVM->FreeMemory(Unpack(a[0]), c);
    return nullptr;
}

// ---- Formatted print ----------------------------------------------------------------

// Formats and copies into the buffer as the print intrinsics do.
void PrintInto(Context *c, uint64_t nBuffer, uint32_t nCapacity, const KSystem::KString &str)
{
    const uint32_t nLength = str.GetLength();
    // Set before the buffer is mapped, so the early returns below still report the full length of
    // the text.
    SetAcc(c, nLength);
    // The sum is made in 64 bits so that adding the terminator cannot wrap. A five-unit text needs
    // a capacity of 6: with 6 it is stored whole and terminated, and acc is 5; with 4 it is cut to
    // four units without a terminator, and acc is 4.
    const bool bCut = static_cast<uint64_t>(nCapacity) < static_cast<uint64_t>(nLength) + 1;
    const uint32_t nUnits = bCut ? nCapacity : nLength + 1;
    // Map takes a 32-bit byte count, so a size that would not fit must be refused before it is
    // doubled.
    if (static_cast<uint64_t>(nUnits) * 2 > 0xFFFFFFFFull)
        return;
    uint8_t *pBuffer = Map(c, nBuffer, nUnits * 2);
    if (pBuffer == nullptr)
        return;
    // An empty text skips the copy, so GetBuffer is not consulted for it; the terminator is still
    // written below when there is room.
    if (nLength != 0)
        memcpy(pBuffer, str.GetBuffer(), static_cast<size_t>(bCut ? nUnits : nLength) * 2);
    if (!bCut)
        memset(pBuffer + 2 * nLength, 0, 2);
    SetAcc(c, bCut ? nCapacity : nLength);
}

const wchar_t *Sprintf(Context *c, void *p)
{
    // Slot 0 is the buffer, slot 1 its capacity in 16-bit units, slot 2 the format, and the values
    // to format start at slot 3.
    const Args a(c, p);
    KSystem::KString strFormat;
    if (c->m_pVM == nullptr || !CopyText(c, strFormat, a[2]))
    {
        // All ones marks a missing VM or an unreadable format, which keeps it apart from the
        // length 0 of an empty result.
        SetAcc(c, ~0ull);
        return nullptr;
    }
    KSystem::KString str;
    // The text is built in a host string first, so PrintInto knows its full length before it
    // decides whether to cut.
    c->m_pVM->FormatVMText(str, strFormat.GetTerminatedText(), a.From(3), a.CountFrom(3));
    PrintInto(c, a[0], a.Low(1), str);
    return nullptr;
}

const wchar_t *Vsprintf(Context *c, void *p)
{
    const Args a(c, p);
    KSystem::KString strFormat;
    if (c->m_pVM == nullptr || !CopyText(c, strFormat, a[2]))
    {
        SetAcc(c, ~0ull);
        return nullptr;
    }
    // The argument array: the slots from its address to the end of its
    // object's block.
    const uint64_t nArray = a[3];
    NXSKovara2::BlockRecord record = {};
    const uint64_t *pSlots = nullptr;
    uint32_t nSlots = 0;
    // The array must offer at least one whole slot of 8 bytes inside its record. Otherwise pSlots
    // stays null and the call fails with all ones, even if the format would use no values.
    if (c->m_pfnTranslateLocked(c, &record, static_cast<uint32_t>(nArray), static_cast<uint32_t>(nArray >> 32)) &&
        Context::InRecord(record, static_cast<uint32_t>(nArray), 8))
    {
        // Offsets count from the record's nBase, not from 0. With base 16, length 64 and array
        // offset 40 the delta is 24, which leaves (64 - 24) / 8 = 5 slots.
        const uint32_t nDelta = static_cast<uint32_t>(nArray) - record.nBase;
        pSlots = reinterpret_cast<const uint64_t *>(record.pData + nDelta);
        nSlots = (record.nLength - nDelta) / 8;
    }
    if (pSlots == nullptr)
    {
        SetAcc(c, ~0ull);
        return nullptr;
    }
    KSystem::KString str;
    c->m_pVM->FormatVMText(str, strFormat.GetTerminatedText(), pSlots, nSlots);
    PrintInto(c, a[0], a.Low(1), str);
    return nullptr;
}

const wchar_t *TraceText(Context *c, void *p)
{
    const Args a(c, p);
    KSystem::KString strFormat;
    // Tracing has no way to report failure: an unreadable format just prints nothing, and acc is
    // left as it was.
    if (c->m_pVM == nullptr || !CopyText(c, strFormat, a[0]))
        return nullptr;
    KSystem::KString str;
    c->m_pVM->FormatVMText(str, strFormat.GetTerminatedText(), a.From(1), a.CountFrom(1));
    KSystem::KArray<char> bytes;
    const char *psz = str.ToMultiByte(bytes);
    // The finished text goes in as an argument of "%s", so percent signs in it are not taken for
    // format directives a second time.
    KSystem::Trace("%s", psz != nullptr ? psz : "");
    return nullptr;
}

// ---- Objects and exceptions ---------------------------------------------------------

const wchar_t *NewObject(Context *c, void *p, uint32_t nKind)
{
    const Args a(c, p);
    if (c->m_pVM == nullptr)
        return g_wszObjectFailed;
    NXSKovara2::Object *pObject = c->m_pVM->NewObjectByClass(c, static_cast<int>(a.Low(0)));
    if (pObject == nullptr)
        return g_wszObjectFailed;
    // The object is built before the global lock is taken, so the running contexts are halted only
    // while the table changes. A native is not counted as a running context, so this wait does not
    // wait for its own caller.
    LockGlobal();
    const NXSKovara2::Address address = c->m_pVM->AddObject(pObject, nKind);
    UnlockGlobal();
    if (address.nHandle == 0)
    {
        // Handle 0 means that the table did not accept the object, so it is still owned here and
        // has to be deleted.
        delete pObject;
        return g_wszObjectFailed;
    }
    SetAcc(c, Pack(address));
    return nullptr;
}

const wchar_t *ObjectNew(Context *c, void *p)
{
    return NewObject(c, p, 0);
}

const wchar_t *ObjectSharedNew(Context *c, void *p)
{
    return NewObject(c, p, 2);
}

const wchar_t *ObjectDelete(Context *c, void *p)
{
    const Args a(c, p);
    if (c->m_pVM == nullptr)
        return nullptr;
    const uint32_t nHandle = static_cast<uint32_t>(a[0] >> 32);
    // The VM lock covers just the lookup and is given back before RemoveObject. An unknown handle,
    // including 0, is ignored without an error.
    c->m_pVM->LockVM();
    const bool bExists = c->m_pVM->LookupObject(nHandle) != nullptr;
    c->m_pVM->UnlockVM();
    if (bExists)
        c->m_pVM->RemoveObject(a.Low(0), nHandle, c);
    return nullptr;
}

const wchar_t *ThrowException(Context *c, void *p)
{
    const Args a(c, p);
    // The four thrown values go to registers 144 to 147, where they remain for the handler. This
    // precedes the search for a handler because the unhandled path below reads them from there
    // too.
    for (uint32_t k = 0; k < 4; ++k)
        c->m_registers[144 + k] = a[k];
    const uint64_t xp = c->m_registers[registerXP];
    // XP holds the address of the current handler record, whose first 8 bytes are the handler's
    // code address. If it does not map there is no handler, and the throw ends in an error text.
    const uint8_t *pRecord = Map(c, xp, 8);
    if (pRecord != nullptr)
    {
        uint64_t nHandler;
        memcpy(&nHandler, pRecord, 8);
        // The old upper half has to be read before m_ip is overwritten. Going from
        // 0x0000000500000040 to 0x0000000500000120 raises nothing, while a handler at
        // 0x0000000600000120 needs the far-jump interrupt.
        const uint32_t nOldHigh = c->GetIPHigh();
        c->m_ip = nHandler;
        if (c->GetIPHigh() != nOldHigh)
            c->RaiseInterrupt(interruptFarJump);
        return nullptr;
    }
    // A throw with this code carries the address of a message in its second value, which then
    // replaces the general text. Only the low 32 bits are compared, so the code matches whether or
    // not it arrived sign-extended.
    if (static_cast<uint32_t>(c->m_registers[144]) == 0x80000000u)
    {
        // Fills the upper half with ones, giving 0xFFFFFFFF80000000, the sign-extended form of the
        // code.
        c->m_registers[144] |= 0xFFFFFFFF00000000ull;
        KSystem::KString strText;
        if (CopyText(c, strText, c->m_registers[145]))
        {
            c->SetExceptionMessage(strText.GetTerminatedText());
            // The pointer handed back is the context's own; strText is destroyed when this
            // function returns.
            return c->GetExceptionMessage();
        }
    }
    return g_wszUnhandledThrow;
}

// ---- Mathematics ------------------------------------------------------------------------

const wchar_t *Fabs(Context *c, void *p)
{
    // Clears the sign bit directly: -2.5 is 0xC004000000000000 and becomes 0x4004000000000000. It
    // also turns -0.0 into 0.0.
    SetAcc(c, Args(c, p)[0] & 0x7FFFFFFFFFFFFFFFull);
    return nullptr;
}

// The function is a template argument, so each instance is a plain function with the native
// signature and its address can stand in the table.
template <double (*F)(double)> const wchar_t *Unary(Context *c, void *p)
{
    SetAccReal(c, F(Args(c, p).Real(0)));
    return nullptr;
}

template <double (*F)(double, double)> const wchar_t *Binary(Context *c, void *p)
{
    const Args a(c, p);
    SetAccReal(c, F(a.Real(0), a.Real(1)));
    return nullptr;
}

// This and the wrappers below give each overloaded std function one plain double version that can
// serve as a template argument. Domain errors are not intercepted: the library's NaN or infinity
// goes to acc as it is.
double Log(double x)
{
    return std::log(x);
}
double Log10(double x)
{
    return std::log10(x);
}
double Pow(double x, double y)
{
    return std::pow(x, y);
}
double Sqrt(double x)
{
    return std::sqrt(x);
}
double Sin(double x)
{
    return std::sin(x);
}
double Cos(double x)
{
    return std::cos(x);
}
double Tan(double x)
{
    return std::tan(x);
}
double Asin(double x)
{
    return std::asin(x);
}
double Acos(double x)
{
    return std::acos(x);
}
double Atan(double x)
{
    return std::atan(x);
}
// The order follows std::atan2, so slot 0 is y and slot 1 is x.
double Atan2(double y, double x)
{
    return std::atan2(y, x);
}

const wchar_t *Round(Context *c, void *p)
{
    // The result is a 64-bit integer, not a double. llrint follows the current rounding mode; in
    // the default one ties go to the even number, so 2.5 gives 2 and 3.5 gives 4.
    SetAcc(c, static_cast<uint64_t>(std::llrint(Args(c, p).Real(0))));
    return nullptr;
}

const wchar_t *Floor(Context *c, void *p)
{
    // Also gives an integer. The value is already whole when llrint converts it, so the rounding
    // mode has no influence: -1.5 becomes -2, stored as 0xFFFFFFFFFFFFFFFE.
    SetAcc(c, static_cast<uint64_t>(std::llrint(std::floor(Args(c, p).Real(0)))));
    return nullptr;
}

// ---- Atomic operations ------------------------------------------------------------------

enum AtomicKind
{
    atomicXchg,
    atomicAdd,
    atomicSub,
    atomicOr,
    atomicAnd,
    atomicXor,
};

template <AtomicKind K> const wchar_t *Atomic(Context *c, void *p)
{
    const Args a(c, p);
    // The locks are taken in the order global lock, atomic section, VM lock and released in
    // reverse. Keep this order in new code that needs more than one of them, or two threads could
    // block each other.
    LockGlobal();
    mutexGlobalAtomic->Lock();
    // The word is translated and changed under one hold of the VM lock, not
    // through the context's second-level cache: a native is not counted as
    // running, so a removal or a move on another thread neither waits for
    // it nor clears its caches, and a record kept there may name a block
    // that is gone.  Both take the VM lock, so the block stays meanwhile.
    NXSKovara2::StandardVM *pVM = c->m_pVM;
    if (pVM != nullptr)
        pVM->LockVM();
    uint8_t *pWord = static_cast<uint8_t *>(c->MapAddress(a.Low(0), static_cast<uint32_t>(a[0] >> 32), 8));
    // An address that does not map gives 0, which VM code cannot tell from an operation that
    // really yields 0.
    uint64_t nResult = 0;
    if (pWord != nullptr)
    {
        uint64_t nOld;
        memcpy(&nOld, pWord, 8);
        const uint64_t v = a[1];
        uint64_t nNew = v;
        // K is fixed for each instance, so one case applies. The arithmetic is unsigned and wraps:
        // subtracting 1 from 0 stores all ones.
        switch (K)
        {
        case atomicXchg:
            nNew = v;
            break;
        case atomicAdd:
            nNew = nOld + v;
            break;
        case atomicSub:
            nNew = nOld - v;
            break;
        case atomicOr:
            nNew = nOld | v;
            break;
        case atomicAnd:
            nNew = nOld & v;
            break;
        case atomicXor:
            nNew = nOld ^ v;
            break;
        }
        memcpy(pWord, &nNew, 8);
        // An exchange reports the old word, the other operations the new one. With 5 in memory and
        // the operand 3, Xchg returns 5 and Add returns 8.
        nResult = K == atomicXchg ? nOld : nNew;
    }
    if (pVM != nullptr)
        pVM->UnlockVM();
    SetAcc(c, nResult);
    mutexGlobalAtomic->Unlock();
    UnlockGlobal();
    return nullptr;
}

// ---- System locks -------------------------------------------------------------------------

const wchar_t *LockSystem(Context *c, void *p)
{
    const Args a(c, p);
    // A context that is not in the running state does not try for the mutex at all and gets 2.
    if (c->m_nRunState != runRunning)
    {
        SetAcc(c, 2);
        return nullptr;
    }
    KSystem::KSharableMutex *pMutex = KSystem::CreateGlobalMutex();
    // Read as signed: a negative limit waits for as long as the context runs, and 0 makes a single
    // attempt with Wait(0).
    int64_t nLimit = static_cast<int64_t>(a[0]);
    // Stands as the result if the run state changes before the first wait. It is the same value as
    // for an expired limit.
    int nResult = 4;
    // The wait is cut into short slices so that a change of the run state is noticed between them;
    // one long wait would keep the thread here until it ended.
    while (c->m_nRunState == runRunning)
    {
        if (nLimit < 0)
        {
            nResult = pMutex->Wait(30);
            if (nResult == 0)
                break;
        }
        else
        {
            // A limit of 25 waits 10, 10 and 5, then gives 4. The limit shrinks by the slice asked
            // for, not by measured time, so a wait that returns early still uses up its whole
            // slice.
            const int64_t nSlice = nLimit < 10 ? nLimit : 10;
            nResult = pMutex->Wait(nSlice);
            if (nResult == 0)
                break;
            nLimit -= nSlice;
            if (nLimit <= 0)
            {
                nResult = 4;
                break;
            }
        }
    }
    // The int is widened as signed before the cast, so a negative result would keep its sign in
    // the 64-bit register.
    SetAcc(c, static_cast<uint64_t>(static_cast<int64_t>(nResult)));
    return nullptr;
}

const wchar_t *UnlockSystem(Context *c, void *)
{
    // The outcome of Release is not passed on; acc is 0 in either case.
    KSystem::CreateGlobalMutex()->Release();
    SetAcc(c, 0);
    return nullptr;
}

const wchar_t *UnlockAllSystem(Context *c, void *)
{
    // Here the result of ReleaseAllIfSole does reach acc, in contrast to UnlockSystem.
    SetAcc(c, static_cast<uint64_t>(static_cast<int64_t>(KSystem::CreateGlobalMutex()->ReleaseAllIfSole())));
    return nullptr;
}

const wchar_t *QuickLock(Context *, void *)
{
    // Blocks without looking at the run state, unlike LockSystem, so the section should be held
    // only briefly. It exists only between Initialize and Close.
    mutexQuickLock->Lock();
    return nullptr;
}

const wchar_t *QuickUnlock(Context *, void *)
{
    // The section ignores a thread that does not hold it, so a stray unlock
    // cannot corrupt its owner and count.
    mutexQuickLock->Unlock();
    return nullptr;
}

// ---- Time and platform ----------------------------------------------------------------------

const wchar_t *SleepFrame(Context *c, void *p)
{
    c->SleepFrames(static_cast<int64_t>(Args(c, p)[0]));
    return nullptr;
}

const wchar_t *GetMemoryStatus(Context *c, void *p)
{
    uint8_t *pRecord = Map(c, Args(c, p)[0], 32);
    // The whole 32-byte record must map. A bad pointer is returned as an error text, since no
    // result in acc would show the failure.
    if (pRecord == nullptr)
        return L"invalid pointer (KSystem::GetMemoryStatus)";
    KSystem::MEMORY_STATUS status = {};
    KSystem::GetMemoryStatus(&status);
    const uint64_t values[4] = {status.m_nTotalPhysical, status.m_nAvailPhysical, status.m_nTotalVirtual,
                                status.m_nAvailVirtual};
    // Each 64-bit value is written as two little-endian halves: 0x180000000 puts 0x80000000 at the
    // lower offset and 1 four bytes above it.
    for (int i = 0; i < 4; ++i)
    {
        nsl::PutU32(pRecord + 8 * i, static_cast<uint32_t>(values[i]));
        nsl::PutU32(pRecord + 8 * i + 4, static_cast<uint32_t>(values[i] >> 32));
    }
    return nullptr;
}

// Stands in the table for both SetMemoryAllocationMode and Assert, so calls to these names resolve
// but change nothing, not even acc.
const wchar_t *NoEffect(Context *, void *)
{
    return nullptr;
}

const wchar_t *CurrentMilliSec(Context *c, void *)
{
    SetAcc(c, KSystem::GetMilliseconds());
    return nullptr;
}

const wchar_t *PerformanceCounter(Context *c, void *)
{
    SetAcc(c, static_cast<uint64_t>(KSystem::GetPerformanceCounter()));
    return nullptr;
}

const wchar_t *PerformanceFrequency(Context *c, void *)
{
    SetAcc(c, static_cast<uint64_t>(KSystem::GetPerformanceFrequency()));
    return nullptr;
}

const wchar_t *SleepMilliSec(Context *c, void *p)
{
    // Only the low 32 bits of the slot count. The thread sleeps in one piece, without checks of
    // the run state in between.
    KSystem::Sleep(Args(c, p).Low(0));
    return nullptr;
}

const wchar_t *CurrentLocalDate(Context *c, void *p)
{
    uint8_t *pRecord = Map(c, Args(c, p)[0], 16);
    if (pRecord == nullptr)
        return L"invalid pointer (KSystem::CurrentLocalDate)";
    KSystem::KDateTime now;
    now.SetCurrentTime();
    // Eight 16-bit fields fill the 16 bytes. The day of the week comes after the day, whereas the
    // Windows SYSTEMTIME has it before, so the record cannot be copied to or from that structure
    // as it stands.
    const uint16_t fields[8] = {static_cast<uint16_t>(now.m_nYear),
                                now.m_nMonth,
                                now.m_nDay,
                                now.m_nDayOfWeek,
                                now.m_nHour,
                                now.m_nMinute,
                                now.m_nSecond,
                                now.m_nMillisecond};
    for (int i = 0; i < 8; ++i)
        nsl::PutU16(pRecord + 2 * i, fields[i]);
    return nullptr;
}

const wchar_t *DifferenceInLocalTime(Context *c, void *p)
{
    const Args a(c, p);
    wchar_t wszName[128] = {};
    const int nBias = KSystem::QueryTimeZone(wszName, 128);
    // The bias is stored before the name buffer is looked at, so a caller that wants only the bias
    // may pass a capacity of 0.
    SetAcc(c, static_cast<uint64_t>(static_cast<int64_t>(nBias)));
    const uint32_t nCapacity = a.Low(1);
    // Capacities above 0x7FFFFFFF are refused because doubling them to bytes would wrap in 32
    // bits.
    if (nCapacity == 0 || nCapacity > 0x7FFFFFFFu)
        return nullptr;
    // The whole capacity must map before a unit is written.
    uint8_t *pBuffer = Map(c, a[0], nCapacity * 2);
    if (pBuffer == nullptr)
        return nullptr;
    const uint32_t nLength = static_cast<uint32_t>(wcslen(wszName));
    // Counts the terminator where it fits. A name of 10 units in a buffer of 4 is cut to its first
    // 4 units, with no terminator.
    const uint32_t nUnits = nLength + 1 < nCapacity ? nLength + 1 : nCapacity;
    memcpy(pBuffer, wszName, static_cast<size_t>(nUnits) * 2);
    return nullptr;
}

const wchar_t *GetPlatformInformation(Context *c, void *p)
{
    uint8_t *pRecord = Map(c, Args(c, p)[0], 32);
    if (pRecord == nullptr)
        return L"invalid pointer (KSystem::GetPlatformInformation)";
    KSystem::PLATFORM_INFORMATION info = {};
    KSystem::GetPlatformInformation(&info);
    nsl::PutU32(pRecord, 0);
    nsl::PutU32(pRecord + 4, info.m_dwPlatform);
    nsl::PutU32(pRecord + 8, info.m_dwVersion);
    nsl::PutU32(pRecord + 12, 32);
    KSystem::KEnvironmentInterface *pEnvironment = c->m_pVM != nullptr ? c->m_pVM->GetEnvironment() : nullptr;
    // Offset 16 is written only when the environment has the JIT compiler enabled. Otherwise it
    // keeps what the caller had there, as bytes 20 to 31 do in either case, so callers should
    // clear the record first.
    if (pEnvironment != nullptr && pEnvironment->IsEnabledKovara2JITCompiler())
        nsl::PutU32(pRecord + 16, (KSystem::DetectProcessorFeatures() & 0x10) != 0 ? 0x73 : 0x11);
    return nullptr;
}

const wchar_t *GetCPUFamily(Context *c, void *)
{
    SetAcc(c, 0);
    return nullptr;
}

const wchar_t *GetCPUFeatures(Context *c, void *)
{
    // The same feature word that GetPlatformInformation tests for bit 0x10.
    SetAcc(c, KSystem::DetectProcessorFeatures());
    return nullptr;
}

const wchar_t *GetLogicalProcessorCount(Context *c, void *)
{
    SetAcc(c, KSystem::GetLogicalProcessorCount());
    return nullptr;
}

const wchar_t *GetModuleExportFunction(Context *c, void *p)
{
    const Args a(c, p);
    KSystem::KString strName;
    // A missing VM and an unreadable name both give the null address.
    if (c->m_pVM == nullptr || !CopyText(c, strName, a[0]))
    {
        SetAcc(c, 0);
        return nullptr;
    }
    // The standard VM searches the function tables of every loaded module.
    SetAcc(c, Pack(c->m_pVM->FindFunction(strName.GetTerminatedText(), nullptr)));
    return nullptr;
}

const wchar_t *ShowBox(Context *c, void *p)
{
    const Args a(c, p);
    KSystem::KString strText, strCaption;
    // The results of both copies are ignored on purpose of the call's flow: a text that cannot be
    // read does not keep the box from being shown.
    CopyText(c, strText, a[0]);
    CopyText(c, strCaption, a[1]);
    KovaraGL::KGLAbstractWindow *pWindow = nullptr;
    if (c->m_pVM != nullptr && a[3] != 0)
    {
        // The lock keeps the object table steady during the lookup and the cast. An object of
        // another class casts to null and is treated as if no window had been given.
        c->m_pVM->LockVM();
        NXSKovara2::Object *pObject = c->m_pVM->LookupObject(static_cast<uint32_t>(a[3] >> 32));
        pWindow = pObject != nullptr ? static_cast<KovaraGL::KGLAbstractWindow *>(
                                           pObject->DynamicCast(&KovaraGL::KGLAbstractWindow::m_RuntimeClass))
                                     : nullptr;
        c->m_pVM->UnlockVM();
    }
    // Without a window object the engine's main window owns the box.
    HWND__ *hwndOwner = pWindow != nullptr ? KSystem::GetWindowHandleOf(pWindow) : nullptr;
    if (pWindow == nullptr)
    {
        // The engine's lock covers only the fetch of the main window's handle. It must be released
        // before the box opens, or other threads would wait for it until the user answers.
        KSystem::LockGlobalCriticalSection();
        hwndOwner = KSystem::GetWindowHandleOf(KSystem::GetMainWindow());
        KSystem::UnlockGlobalCriticalSection();
    }
    const int nResult = KSystem::ShowSystemMessageBox(strText.GetTerminatedText(), strCaption.GetTerminatedText(),
                                                      static_cast<int>(a.Low(2)), hwndOwner);
    SetAcc(c, static_cast<uint64_t>(static_cast<int64_t>(nResult)));
    return nullptr;
}

} // namespace

// In the order of the intrinsics' numbers; Initialize sorts it by name.
SYSCALL_ENTRY entrySysCall[] = {
    {"memmove", &Memmove},
    {"memset", &Memset},
    {"malloc", &Malloc},
    {"shared_malloc", &SharedMalloc},
    {"realloc", &Realloc},
    {"free", &Free},
    {"sprintf_s", &Sprintf},
    {"vsprintf_s", &Vsprintf},
    {"object_new", &ObjectNew},
    {"object_shared_new", &ObjectSharedNew},
    {"object_delete", &ObjectDelete},
    {"throw_exception", &ThrowException},
    {"fabs", &Fabs},
    {"log", &Unary<Log>},
    {"log10", &Unary<Log10>},
    {"pow", &Binary<Pow>},
    {"sqrt", &Unary<Sqrt>},
    {"sin", &Unary<Sin>},
    {"cos", &Unary<Cos>},
    {"tan", &Unary<Tan>},
    {"asin", &Unary<Asin>},
    {"acos", &Unary<Acos>},
    {"atan", &Unary<Atan>},
    {"atan2", &Binary<Atan2>},
    {"round", &Round},
    {"floor", &Floor},
    {"KSystem::AtomicXchg", &Atomic<atomicXchg>},
    {"KSystem::AtomicAdd", &Atomic<atomicAdd>},
    {"KSystem::AtomicSub", &Atomic<atomicSub>},
    {"KSystem::AtomicOr", &Atomic<atomicOr>},
    {"KSystem::AtomicAnd", &Atomic<atomicAnd>},
    {"KSystem::AtomicXor", &Atomic<atomicXor>},
    {"KSystem::LockSystem", &LockSystem},
    {"KSystem::UnlockSystem", &UnlockSystem},
    {"KSystem::UnlockAllSystem", &UnlockAllSystem},
    {"KSystem::QuickLock", &QuickLock},
    {"KSystem::QuickUnlock", &QuickUnlock},
    {"KSystem::SleepFrame", &SleepFrame},
    {"KSystem::GetMemoryStatus", &GetMemoryStatus},
    {"KSystem::SetMemoryAllocationMode", &NoEffect},
    {"KSystem::CurrentMilliSec", &CurrentMilliSec},
    {"KSystem::GetPerformanceCounter", &PerformanceCounter},
    {"KSystem::GetPerformanceFrequency", &PerformanceFrequency},
    {"KSystem::SleepMilliSec", &SleepMilliSec},
    {"KSystem::CurrentLocalDate", &CurrentLocalDate},
    {"KSystem::DifferenceInLocalTime", &DifferenceInLocalTime},
    {"KSystem::GetPlatformInformation", &GetPlatformInformation},
    {"KSystem::GetCPUFamily", &GetCPUFamily},
    {"KSystem::GetCPUFeatures", &GetCPUFeatures},
    {"KSystem::GetLogicalProcessorCount", &GetLogicalProcessorCount},
    {"KSystem::GetModuleExportFunction", &GetModuleExportFunction},
    {"KSystem::Assert", &NoEffect},
    {"KSystem::Trace", &TraceText},
    {"KSystem::MessageBox", &ShowBox},
    {nullptr, nullptr},
};
// Stays 0 until Initialize has counted the entries up to the null name, which is not included.
// Lookup by bisection relies on both this count and the sorted order.
uint32_t countSysCall = 0;

} // namespace NXSKovara2Processor
