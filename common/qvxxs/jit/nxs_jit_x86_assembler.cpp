/*
 * Emits 32-bit x86 code for VM instructions, one method per form, with EBX on the context, whose
 * register file starts at offset 0 with 8 bytes per register. Values pass through EAX and EDX,
 * while ESI, EDI and ECX keep translated host addresses that AcquirePointer reuses until
 * RegisterWritten finds their base or index changed. A form that can fail tests its bounds before
 * touching memory and returns the failing jump as a Fixup, which the caller binds to a path
 * outside the straight code. Forms that read the register file directly call the flush or spill
 * hooks first, since a derived class may hold newer values elsewhere. EmitEntry, EmitExit and
 * JumpToEntryStub must agree on one stack frame, because Ret and EnterCompiled jump from stub to
 * stub without a new call.
 */
#include "common/qvxxs/jit/nxs_jit_x86_assembler.h"

#include "common/qvxxs/jit/nxs_jit_code_buffer.h"
#include "common/qvxxs/nxs_instruction.h"
#include "common/qvxxs/nxs_processor.h"

#include <cstring>
#include <initializer_list>

namespace NXSKovara2JIT {

using namespace NXSKovara2Processor;
using namespace X86;

namespace {

// Argument kinds of a routine call.
enum : int
{
    argumentRegister = 0, // the host address of VM register value
    argumentImmediate = 1,
    argumentContext = 2,
};

// Indexed by record number. ESI and EDI survive routine calls under the x86 calling conventions
// and ECX does not, which is why record 2 needs special care in AfterCall, FrameAddress and the
// miss path of TranslateAddress.
const int RecordRegister[X86GenericAssembler::PointerRecordCount] = {ESI, EDI, ECX};

// Fields of a block record {handle, base, length, data}.
uint32_t StackField(int nWord)
{
    return offsetStackRecord + 4 * nWord;
}

// Four entries of 16 bytes, picked by the low two bits of k: word 3 (data) of entry 2 lies at
// offsetWriteCache + 32 + 12.
uint32_t CacheField(int k, int nWord)
{
    return offsetWriteCache + 16 * (k & 3) + 4 * nWord;
}

// Packs base, index and scale into one comparable number: base 5, index 3, scale 2 give 0x020305,
// and base 5 without an index gives 0xFF05. The top byte stays clear, so the -1 of an unused
// record can't match. RegisterWritten takes the two register bytes apart again.
int32_t Key(int nBase, int nIndex, int nScale)
{
    return (nBase & 0xFF) | (nIndex < 0 ? 0xFF : nIndex & 0xFF) << 8 | (nScale & 0xFF) << 16;
}

// Copies bytewise because an immediate inside an instruction may lie unaligned. A null address is
// skipped; that is what the patch fields hold when their instruction could not be emitted.
void Put32(uint8_t *p, uint32_t n)
{
    if (p != nullptr)
        memcpy(p, &n, 4);
}

} // namespace

// The defaults follow the fastcall convention: the first two arguments in ECX and EDX, the rest on
// the stack, removed by the callee.
X86GenericAssembler::X86GenericAssembler()
    : m_bCalleeRemoves(true), m_nArgumentRegister{ECX, EDX, EAX, EAX}, m_nRegisterArguments(2)
{
    for (int i = 0; i < PointerRecordCount; ++i)
    {
        PointerRecord &record = m_records[i];
        memset(&record, 0, sizeof(record));
        record.nKey = -1;
        record.nRegister = RecordRegister[i];
        record.nPendingRegister = -1;
    }
}

X86GenericAssembler::~X86GenericAssembler() {}

void X86GenericAssembler::SetCallConvention(bool bCalleeRemoves, int nArgument0, int nArgument1, int nArgument2,
                                            int nArgument3, int nRegisterArguments)
{
    m_bCalleeRemoves = bCalleeRemoves;
    m_nArgumentRegister[0] = nArgument0;
    m_nArgumentRegister[1] = nArgument1;
    m_nArgumentRegister[2] = nArgument2;
    m_nArgumentRegister[3] = nArgument3;
    // Clamped to 0 to 2, so EmitCallSequence passes the third and fourth arguments on the stack
    // whatever registers are given for them.
    m_nRegisterArguments = nRegisterArguments < 0 ? 0 : nRegisterArguments > 2 ? 2 : nRegisterArguments;
}

// ---- Emission -----------------------------------------------------------------

uint8_t *X86GenericAssembler::Emit(const X86Code &code)
{
    if (uint8_t *pFast = m_pCurrent->TryWrite(code.bytes, code.nLength))
        return pFast;
    // The start address is taken before the write moves the position on. Null comes back once the
    // buffer has failed, so callers that derive a field address from the result test it first.
    uint8_t *pAt = m_pCurrent->GetCurrentAddress();
    m_pCurrent->Write(code.bytes, code.nLength);
    return m_pCurrent->HasFailed() ? nullptr : pAt;
}

Fixup X86GenericAssembler::EmitJump(const X86Code &code, uint8_t *pTarget)
{
    uint8_t *pAt = Emit(code);
    if (pAt == nullptr)
        return nullptr;
    // The fixup is the address of the displacement field, not of the instruction. With a null
    // target the field stays open until PatchJump fills it.
    const Fixup fixup = pAt + code.nField;
    if (pTarget != nullptr)
        PatchJump(fixup, pTarget);
    return fixup;
}

void X86GenericAssembler::PatchJump(Fixup fixup, uint8_t *pTarget)
{
    if (fixup == nullptr || pTarget == nullptr)
        return;
    // A relative jump counts from the end of its 4-byte field: a field at 0x1001 and a target at
    // 0x1010 give 0x1010 - 0x1001 - 4 = 0xB. Null on either side is ignored, so a failed emission
    // or a target not yet known passes through.
    Put32(fixup, static_cast<uint32_t>(pTarget - fixup - 4));
}

// Switches emission to the second buffer when there is one. Without one the code goes in line, and
// a jump around it is emitted first, while the straight path is still current; the caller must
// then bind over behind the block. The caller also has to switch m_pCurrent back.
CodeBuffer *X86GenericAssembler::EnterOutOfLine(Fixup &over)
{
    CodeBuffer *pBack = m_pCurrent;
    CodeBuffer *pOut = m_pSecond != nullptr ? m_pSecond : m_pCurrent;
    over = pOut == m_pCurrent ? EmitJump(JumpRelative(), nullptr) : nullptr;
    m_pCurrent = pOut;
    return pBack;
}

// Merges two failing jumps into one, since a form can hand back a single Fixup: both are sent to a
// trampoline jump whose own field is the result. When one is null the other is returned and no
// code is emitted.
Fixup X86GenericAssembler::JoinFixups(Fixup first, Fixup second)
{
    if (first == nullptr || second == nullptr)
        return first != nullptr ? first : second;
    Fixup joined;
    if (m_pSecond != nullptr)
    {
        m_pCurrent = m_pSecond;
        uint8_t *pTrampoline = m_pCurrent->GetCurrentAddress();
        joined = EmitJump(JumpRelative(), nullptr);
        m_pCurrent = m_pHome;
        PatchJump(first, pTrampoline);
        PatchJump(second, pTrampoline);
    }
    else
    {
        // Without a second buffer the trampoline stands in the straight path, so that path has to
        // jump over it. These are plain jumps, so registers such as the offset in EAX come through
        // unchanged.
        const Fixup over = EmitJump(JumpRelative(), nullptr);
        uint8_t *pTrampoline = m_pCurrent->GetCurrentAddress();
        joined = EmitJump(JumpRelative(), nullptr);
        PatchJump(over, m_pCurrent->GetCurrentAddress());
        PatchJump(first, pTrampoline);
        PatchJump(second, pTrampoline);
    }
    return joined;
}

// ---- Calls --------------------------------------------------------------------

void X86GenericAssembler::CallWithArguments(const void *pfnRoutine, const int *pKinds, const uint32_t *pValues,
                                            int nCount)
{
    // The routine gets addresses inside the register file, not values, so the file must be current
    // before the call. What a cache held is dropped afterwards, because the routine may have
    // written through those addresses.
    FlushRegisters();
    EmitCallSequence(pfnRoutine, pKinds, pValues, nCount);
    AfterCall();
}

// Emits the bare call: no flush before it and nothing invalidated after it, both being the
// caller's duty.
void X86GenericAssembler::EmitCallSequence(const void *pfnRoutine, const int *pKinds, const uint32_t *pValues,
                                           int nCount)
{
    int nPushed = 0;
    // Walks from the last argument to the first, so stack arguments are pushed right to left
    // through EAX before the register arguments are loaded, and EAX as scratch can't overwrite one
    // of those. With four arguments and the defaults, 3 and 2 are pushed, then EDX gets 1 and ECX
    // gets 0.
    for (int i = nCount - 1; i >= 0; --i)
    {
        const bool bInRegister = i < m_nRegisterArguments;
        const int nTarget = bInRegister ? m_nArgumentRegister[i] : EAX;
        if (pKinds[i] == argumentRegister)
            Emit(Lea(nTarget, RegisterWord(static_cast<int>(pValues[i] & 0xFF), 0)));
        else if (pKinds[i] == argumentImmediate)
            Emit(MovImmediate(nTarget, pValues[i]));
        else
            Emit(MovRegister(nTarget, EBX));
        if (!bInRegister)
        {
            Emit(X86::Push(EAX));
            ++nPushed;
        }
    }
    uint8_t *pAt = m_pCurrent->GetCurrentAddress();
    X86Code call = CallRelative();
    if (pAt != nullptr)
    {
        // The displacement counts from the end of the 5-byte call, and 32-bit wrap-around lets it
        // reach the whole address space. It depends on where the call stands, so the code can't be
        // moved once emitted.
        const uint32_t nRelative =
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pfnRoutine) - reinterpret_cast<uintptr_t>(pAt + 5));
        memcpy(call.bytes + 1, &nRelative, 4);
    }
    Emit(call);
    // Under a caller-removes convention the pushed words are dropped here, 4 bytes each. The add
    // leaves EAX alone, so a routine's result can still be tested afterwards, as SysCall does.
    if (!m_bCalleeRemoves && nPushed != 0)
        Emit(AluImmediate(opAdd, ESP, 4 * nPushed));
}

void X86GenericAssembler::CallRoutineSingle(const void *pfnRoutine, int r)
{
    CallRoutine(pfnRoutine, r, r);
}

void X86GenericAssembler::CallRoutine(const void *pfnRoutine, int a, int b)
{
    const int kinds[] = {argumentRegister, argumentRegister};
    const uint32_t values[] = {static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
    CallWithArguments(pfnRoutine, kinds, values, 2);
}

// CallRoutine without the write-back and without AfterCall: the caller must bring the register
// file up to date itself and treat ECX, and so pointer record 2, as lost.
void X86GenericAssembler::EmitRegisterCall(const void *pfnRoutine, int a, int b)
{
    const int kinds[] = {argumentRegister, argumentRegister};
    const uint32_t values[] = {static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
    EmitCallSequence(pfnRoutine, kinds, values, 2);
}

void X86GenericAssembler::CallRoutineF(const void *pfnRoutine, int a, int b)
{
    CallRoutine(pfnRoutine, a, b);
}

void X86GenericAssembler::CallRoutine3(const void *pfnRoutine, int a, int b, int c)
{
    const int kinds[] = {argumentRegister, argumentRegister, argumentRegister};
    const uint32_t values[] = {static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<uint32_t>(c)};
    CallWithArguments(pfnRoutine, kinds, values, 3);
}

void X86GenericAssembler::CallRoutineImm(const void *pfnRoutine, int a, int b, uint32_t nImmediate)
{
    const int kinds[] = {argumentRegister, argumentRegister, argumentImmediate};
    const uint32_t values[] = {static_cast<uint32_t>(a), static_cast<uint32_t>(b), nImmediate};
    CallWithArguments(pfnRoutine, kinds, values, 3);
}

void X86GenericAssembler::CallRoutineContext(const void *pfnRoutine, int a, int b, uint32_t nImmediate)
{
    const int kinds[] = {argumentContext, argumentRegister, argumentRegister, argumentImmediate};
    // The value beside argumentContext is not read; that argument is copied from EBX.
    const uint32_t values[] = {0, static_cast<uint32_t>(a), static_cast<uint32_t>(b), nImmediate};
    CallWithArguments(pfnRoutine, kinds, values, 4);
}

void X86GenericAssembler::AfterCall()
{
    ForgetRegisters();
    // The call destroyed ECX, the register of pointer record 2.
    m_records[2].bValid = false;
    m_records[2].bLocked = 0;
}

// ---- Entry, exit, register cache ----------------------------------------------

void X86GenericAssembler::EmitEntry()
{
    // Reached by the interpreter's cdecl call with the context above the
    // return address, or by a ret's jump from another stub with the same
    // stack: the context is read from the stack either way.
    Emit(X86::Push(EBP));
    Emit(X86::Push(EDI));
    Emit(X86::Push(ESI));
    Emit(X86::Push(EBX));
    // The four pushes take 16 bytes and the return address 4, so the context argument is at ESP +
    // 20. Adding or removing a push changes this offset and must be matched in EmitExit and
    // JumpToEntryStub.
    Emit(MovLoad(EBX, At(ESP, 20)));
    ResetRegisters();
}

void X86GenericAssembler::RebindTranslations()
{
    // Bindings are only recorded: every access keeps its own check.
}

void X86GenericAssembler::EmitExit(int32_t nIP)
{
    // -1 means that ip is already right in the context, as after a system call routine that has
    // set it. The pops below undo the pushes of EmitEntry in reverse order.
    if (nIP != -1)
        Emit(MovStoreImmediate(ContextField(offsetIP), static_cast<uint32_t>(nIP)));
    Emit(X86::Pop(EBX));
    Emit(X86::Pop(ESI));
    Emit(X86::Pop(EDI));
    Emit(X86::Pop(EBP));
    Emit(X86::Ret());
}

// Here a register's value lives in the register file between forms, so this hook and the three
// below have nothing to do. The forms must call them all the same, because a derived class that
// caches registers relies on it.
void X86GenericAssembler::FlushRegisters() {}

void X86GenericAssembler::SyncRegisters() {}

void X86GenericAssembler::SpillRegister(int) {}

void X86GenericAssembler::RestoreRegisters() {}

void X86GenericAssembler::ResetRegisters()
{
    for (PointerRecord &record : m_records)
    {
        // Locked records outlive a reset; the others are translated again at their next use.
        if (!record.bLocked)
            record.bValid = false;
    }
}

void X86GenericAssembler::InvalidateRegister(int r)
{
    RegisterWritten(r);
}

void X86GenericAssembler::ForgetRegisters() {}

int X86GenericAssembler::GetPointerRecordCount()
{
    return PointerRecordCount;
}

// Must follow every change of a VM register, because a pointer record holds the translation of
// base + (index << scale) and goes stale when either changes. The record with key 0x020305 is
// dropped by a write to register 5 or 3. Bound records are exempt.
void X86GenericAssembler::RegisterWritten(int r)
{
    r &= 0xFF;
    for (PointerRecord &record : m_records)
    {
        if (!record.bValid || record.bBound)
            continue;
        if ((record.nKey & 0xFF) == r || ((record.nKey >> 8) & 0xFF) == r)
            record.bValid = false;
    }
}

// ---- Registers in memory ------------------------------------------------------

void X86GenericAssembler::LoadRegisterWords(int nLow, int nHigh, int r, bool bLowOnly)
{
    Emit(MovLoad(nLow, RegisterWord(r, 0)));
    if (!bLowOnly)
        Emit(MovLoad(nHigh, RegisterWord(r, 1)));
}

void X86GenericAssembler::StoreRegisterWords(int r, int nLow, int nHigh, bool bLowOnly)
{
    // The constant registers keep their values.
    if (IsConstant(r & 0xFF))
        return;
    Emit(MovStore(RegisterWord(r, 0), nLow));
    if (!bLowOnly)
        Emit(MovStore(RegisterWord(r, 1), nHigh));
    RegisterWritten(r);
}

// Computes the 64-bit address base + (index << scale) into nHigh:nLow; a negative index means the
// base alone.
void X86GenericAssembler::LoadScaledIndex(int nLow, int nHigh, int nBase, int nIndex, int nScale)
{
    if (nIndex < 0)
    {
        LoadRegisterWords(nLow, nHigh, nBase, false);
        return;
    }
    // The base is added from memory below, so a newer cached copy must reach the register file
    // first. The index needs no spill, as it is read through the LoadRegisterWords hook.
    SpillRegister(nBase);
    LoadRegisterWords(nLow, nHigh, nIndex, false);
    if (nScale > 0)
    {
        // The high word is shifted first, while the low word still has the bits to hand up: low
        // 0x80000001, high 0 and scale 1 give high 1 and low 2.
        Emit(ShiftDouble(true, nHigh, nLow, static_cast<uint8_t>(nScale)));
        Emit(ShiftImmediate(shiftLeft, nLow, static_cast<uint8_t>(nScale)));
    }
    Emit(AluLoad(opAdd, nLow, RegisterWord(nBase, 0)));
    // Uses the carry of the add just before it, so nothing that changes the flags may come between
    // the two.
    Emit(AluLoad(opAdc, nHigh, RegisterWord(nBase, 1)));
}

void X86GenericAssembler::CopyWords(int nDestBase, int32_t nDestDisp, int nSourceBase, int32_t nSourceDisp, int nCount,
                                    int nVia)
{
    for (int i = 0; i < nCount; ++i)
    {
        Emit(MovLoad(nVia, At(nSourceBase, nSourceDisp + 4 * i)));
        Emit(MovStore(At(nDestBase, nDestDisp + 4 * i), nVia));
    }
}

// ---- Pointer records ----------------------------------------------------------

void X86GenericAssembler::PatchCheck(PointerRecord &record)
{
    // Carry test: every start address low + d, d in [min, end), must stay
    // inside the 32-bit offset word, i.e. low in [max(0, -min),
    // 2^32 - max(1, end)].
    const int64_t nLowest = record.nMinimum < 0 ? -static_cast<int64_t>(record.nMinimum) : 0;
    // With min -8 and end 16, low must lie in [8, 0xFFFFFFF0]: the code adds -8 and compares with
    // the span 0xFFFFFFE8. A low word of 4 becomes 0xFFFFFFFC and fails. Taking the end as at
    // least 1 keeps the span below 2^32, which would be cut to 0 in the 32-bit field.
    const int64_t nHighest = 0x100000000ll - (record.nEnd > 1 ? record.nEnd : 1);
    Put32(record.pPatchLow, static_cast<uint32_t>(-nLowest));
    Put32(record.pPatchSpan, static_cast<uint32_t>(nHighest - nLowest));
    Put32(record.pPatchMinimum, static_cast<uint32_t>(record.nMinimum));
    Put32(record.pPatchLength, static_cast<uint32_t>(record.nEnd - record.nMinimum));
}

// Extends a check that is already emitted by rewriting its immediates, so one guard at the first
// access also covers later accesses through the same record. The range grows and is not narrowed,
// since earlier accesses still depend on it. A record number out of range is ignored.
void X86GenericAssembler::WidenRange(int nRecord, int32_t nMinimum, int32_t nMaximum)
{
    if (nRecord < 0 || nRecord >= PointerRecordCount)
        return;
    PointerRecord &record = m_records[nRecord];
    if (nMinimum < record.nMinimum)
        record.nMinimum = nMinimum;
    if (nMaximum > record.nEnd)
        record.nEnd = nMaximum;
    PatchCheck(record);
}

Fixup X86GenericAssembler::EmitBoundaryCheck(PointerRecord &record, int nTemporary, int k)
{
    // [offset + min, offset + min + length) inside [0, size): a negative
    // start sets every bit of the compared word.
    uint8_t *pAt = Emit(AluImmediate(opAdd, EAX, record.nMinimum, true));
    // The immediate starts two bytes into the instruction and is a full 32 bits wide, so that
    // PatchCheck can put a wider range there later.
    record.pPatchMinimum = pAt != nullptr ? pAt + 2 : nullptr;
    Emit(MovRegister(nTemporary, EAX));
    // EAX becomes 0 or all ones, so the OR below yields the end of the access or a value above the
    // size, and one unsigned compare covers both bounds. With size 64 and length 8, offset 56
    // gives 64 and passes, offset 60 gives 68 and fails, offset -4 gives 0xFFFFFFFF and fails.
    Emit(ShiftImmediate(shiftRightArith, EAX, 31));
    pAt = Emit(AluImmediate(opAdd, nTemporary, record.nEnd - record.nMinimum, true));
    record.pPatchLength = pAt != nullptr ? pAt + 2 : nullptr;
    Emit(AluRegister(opOr, EAX, nTemporary));
    Emit(AluLoad(opCmp, EAX, ContextField(CacheField(k, 2))));
    return EmitJump(JumpConditional(condAbove), nullptr);
}

// Turns the VM address nHigh:nLow into a host address in nPointer, by way of descriptor k. The
// returned fixup joins the carry test and the bounds check. nLow must be EAX because
// EmitBoundaryCheck works on the offset there; EAX and nHigh are used up.
Fixup X86GenericAssembler::TranslateAddress(int nRecord, int nPointer, int nLow, int nHigh, int k)
{
    PointerRecord &record = m_records[nRecord];
    // The carry test on the address low word (nLow = EAX).
    uint8_t *pAt = Emit(Lea(nPointer, AtWide(nLow, 0)));
    // The tested value goes into nPointer so that the address word survives for the translation.
    // Both immediates of this test are emitted as 0 and get their values from PatchCheck at the
    // end of AcquirePointer.
    record.pPatchLow = pAt != nullptr ? pAt + 2 : nullptr;
    pAt = Emit(AluImmediate(opCmp, nPointer, 0, true));
    record.pPatchSpan = pAt != nullptr ? pAt + 2 : nullptr;
    const Fixup carry = EmitJump(JumpConditional(condAbove), nullptr);
    // The fast path: the descriptor of entry k when it holds the segment.
    uint8_t *pTranslate = m_pCurrent->GetCurrentAddress();
    // The retry after a miss comes back to this load, so the data pointer is read again from the
    // refilled descriptor.
    Emit(MovLoad(nPointer, ContextField(CacheField(k, 3))));
    Emit(AluLoad(opCmp, nHigh, ContextField(CacheField(k, 0))));
    const Fixup miss = EmitJump(JumpConditional(condNotEqual), nullptr);
    // The host address is data + (low - base): base 0x1000, data 0x500000 and low 0x1010 leave
    // offset 0x10 in EAX and 0x500010 in nPointer. The offset stays in EAX for the bounds check.
    Emit(AluLoad(opSub, nLow, ContextField(CacheField(k, 1))));
    Emit(AluRegister(opAdd, nPointer, nLow));
    const Fixup check = EmitBoundaryCheck(record, nHigh, k);

    // The miss path, out of line: refill entry k and translate again.
    Fixup over = nullptr;
    EnterOutOfLine(over);
    PatchJump(miss, m_pCurrent->GetCurrentAddress());
    // The routine may change every XMM register: cached values go to the
    // register file first and come back after the call.
    SyncRegisters();
    // The call passes the context in ECX, so ECX is saved when record 2 holds a live translation
    // there, but not when it is the very register being computed.
    const bool bSaveECX = m_records[2].bValid && nPointer != ECX && nRecord != 2;
    if (bSaveECX)
        Emit(X86::Push(ECX));
    // The first two pushes save the address across the call; the next two are the arguments nLow
    // and k, with the context in ECX and nHigh in EDX. The pops after the call take the saved
    // words at once, so the routine must remove its two stack arguments itself, whatever
    // SetCallConvention has chosen.
    Emit(X86::Push(nLow));
    Emit(X86::Push(nHigh));
    Emit(X86::Push(nLow));
    Emit(PushImmediate(static_cast<uint32_t>(k & 3)));
    Emit(MovRegister(ECX, EBX));
    Emit(MovRegister(EDX, nHigh));
    uint8_t *pCall = m_pCurrent->GetCurrentAddress();
    X86Code call = CallRelative();
    if (pCall != nullptr)
    {
        const uint32_t nRelative = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&RoutineRefillTranslation) -
                                                         reinterpret_cast<uintptr_t>(pCall + 5));
        memcpy(call.bytes + 1, &nRelative, 4);
    }
    Emit(call);
    Emit(X86::Pop(nHigh));
    Emit(X86::Pop(nLow));
    if (bSaveECX)
        Emit(X86::Pop(ECX));
    RestoreRegisters();
    EmitJump(JumpRelative(), pTranslate);
    m_pCurrent = m_pHome;
    // Set when the miss path had to go into the straight code; its jump is bound here, behind that
    // path.
    if (over != nullptr)
        PatchJump(over, m_pCurrent->GetCurrentAddress());
    return JoinFixups(carry, check);
}

// Returns the record whose register holds the host address of base + (index << scale), checked for
// offsets in [nMinimum, nMaximum). When a valid record has the same key its check is widened and
// *pFixup stays null, as no new guard was emitted; otherwise a record is chosen and the
// translation emitted.
int X86GenericAssembler::AcquirePointer(int nBase, int nIndex, int nScale, int32_t nMinimum, int32_t nMaximum,
                                        Fixup *pFixup)
{
    *pFixup = nullptr;
    const int32_t nKey = Key(nBase, nIndex, nScale);
    for (PointerRecord &record : m_records)
        ++record.nAge;
    for (int i = 0; i < PointerRecordCount; ++i)
    {
        PointerRecord &record = m_records[i];
        if (!record.bValid || record.nKey != nKey)
            continue;
        const int64_t nLow = nMinimum < record.nMinimum ? nMinimum : record.nMinimum;
        const int64_t nHigh = nMaximum > record.nEnd ? nMaximum : record.nEnd;
        if (nHigh - nLow > MaxGuardedRange)
        {
            // Too wide for one check: translate afresh.
            record.bValid = false;
            break;
        }
        record.nAge = 0;
        WidenRange(i, nMinimum, nMaximum);
        return i;
    }
    // The first invalid record, else the oldest unlocked one (marked ones
    // only when nothing else is free).
    int nChosen = -1;
    // The first pass passes over marked records, the second accepts them. In each, an invalid
    // record is preferred, since taking it costs no translation that could be reused, and then the
    // one with the highest age.
    for (int pass = 0; pass < 2 && nChosen < 0; ++pass)
    {
        for (int i = 0; i < PointerRecordCount; ++i)
        {
            if (!m_records[i].bValid && (pass == 1 || !m_records[i].bMark))
            {
                nChosen = i;
                break;
            }
        }
        if (nChosen >= 0)
            break;
        for (int i = 0; i < PointerRecordCount; ++i)
        {
            const PointerRecord &record = m_records[i];
            if (record.bLocked || (pass == 0 && record.bMark))
                continue;
            if (nChosen < 0 || record.nAge > m_records[nChosen].nAge)
                nChosen = i;
        }
    }
    if (nChosen < 0)
        nChosen = 0;
    PointerRecord &record = m_records[nChosen];
    record.bValid = false;
    // The range must be set before the translation, because EmitBoundaryCheck takes its immediates
    // from it.
    record.nMinimum = nMinimum;
    record.nEnd = nMaximum;
    // The translation uses the cache entry given by the low two bits of the base register's
    // number, so base 6 uses entry 2 and base registers with different low bits don't evict each
    // other's segment.
    LoadScaledIndex(EAX, EDX, nBase, nIndex, nScale);
    *pFixup = TranslateAddress(nChosen, record.nRegister, EAX, EDX, nBase & 3);
    record.bValid = true;
    record.nKey = nKey;
    record.nAge = 0;
    record.bLocked = 0;
    record.bBound = false;
    record.nPendingRegister = -1;
    PatchCheck(record);
    return nChosen;
}

Fixup X86GenericAssembler::LoadPointer(int nRecord, int r, uint8_t *)
{
    if (nRecord == PointerRecordCount)
    {
        // The frame pointer: EBP = stack data + (bp low - stack base).  No
        // memory access, so it may stand anywhere.
        Emit(MovLoad(EBP, ContextField(StackField(3))));
        Emit(MovLoad(EAX, RegisterWord(r, 0)));
        Emit(AluLoad(opSub, EAX, ContextField(StackField(1))));
        Emit(AluRegister(opAdd, EBP, EAX));
        return nullptr;
    }
    Fixup fixup = nullptr;
    // One byte is just the starting range; WidenRange extends the check as accesses through the
    // record become known.
    AcquirePointer(r, -1, 0, 0, 1, &fixup);
    return fixup;
}

// ---- Loads and stores ---------------------------------------------------------

void X86GenericAssembler::TypedLoad(int d, int nPointer, int32_t nOffset, int nType, bool bPair)
{
    // Integer types are brought to 64 bits in EDX:EAX and then stored: cdq copies the sign, so a
    // signed 0x80000000 gets the high word 0xFFFFFFFF, while the unsigned types clear EDX.
    const int T = nType & 7;
    const Memory at = At(nPointer, nOffset);
    switch (T)
    {
    case dataInt64:
        Emit(MovLoad(EDX, At(nPointer, nOffset + 4)));
        Emit(MovLoad(EAX, at));
        break;
    case dataInt32:
        Emit(MovLoad(EAX, at));
        Emit(Cdq());
        break;
    case dataInt16:
    case dataInt8:
        Emit(MovExtend(EAX, at, true, T == dataInt16 ? 2 : 1));
        Emit(Cdq());
        break;
    case dataFloat:
        // Single to double through the x87 stack, straight into d (a
        // constant register keeps its value; the access was checked).
        if (!IsConstant(d & 0xFF))
        {
            Emit(FloatLoad(at, false));
            Emit(FloatStore(RegisterWord(d, 0), true));
            RegisterWritten(d);
        }
        break;
    case dataUInt32:
        Emit(MovLoad(EAX, at));
        Emit(AluRegister(opXor, EDX, EDX));
        break;
    default:
        Emit(MovExtend(EAX, at, false, T == dataUInt16 ? 2 : 1));
        Emit(AluRegister(opXor, EDX, EDX));
        break;
    }
    if (T != dataFloat)
        StoreRegisterWords(d, EAX, EDX, false);
    if (!bPair)
        return;
    const int d1 = (d + 1) & 0xFF;
    // A pair of this type reads a single word from memory and sets the second register to 0.
    // LoadFrame relies on this when it checks 4 bytes and not 8.
    if (T == dataUInt32)
    {
        Emit(AluRegister(opXor, EAX, EAX));
        StoreRegisterWords(d1, EAX, EAX, false);
        return;
    }
    // Storing d may have dropped the pointer record, when d was its base or index, but the machine
    // register still holds the address. It stays intact because the loads work in EAX and EDX.
    TypedLoad(d1, nPointer, nOffset + static_cast<int32_t>(GetDataTypeSize(T)), nType, false);
}

void X86GenericAssembler::TypedStore(int v, int nPointer, int32_t nOffset, int nType, bool bPair)
{
    const int T = nType & 7;
    const Memory at = At(nPointer, nOffset);
    switch (T)
    {
    case dataInt64:
        LoadRegisterWords(EAX, EDX, v, false);
        Emit(MovStore(at, EAX));
        Emit(MovStore(At(nPointer, nOffset + 4), EDX));
        break;
    case dataInt32:
    case dataUInt32:
        LoadRegisterWords(EAX, EDX, v, true);
        Emit(MovStore(at, EAX));
        break;
    case dataInt16:
    case dataUInt16:
        LoadRegisterWords(EAX, EDX, v, true);
        Emit(MovStore16(at, EAX));
        break;
    case dataFloat:
        // The x87 load reads the double straight from the register file, so a cached value must be
        // written there first.
        SpillRegister(v);
        Emit(FloatLoad(RegisterWord(v, 0), true));
        Emit(FloatStore(at, false));
        break;
    default:
        LoadRegisterWords(EAX, EDX, v, true);
        Emit(MovStore8(at, EAX));
        break;
    }
    if (bPair)
        TypedStore((v + 1) & 0xFF, nPointer, nOffset + static_cast<int32_t>(GetDataTypeSize(T)), nType, false);
}

// Emits no check of its own: the record must have been acquired or widened to cover nOffset and
// the size of the access, both halves for a pair.
void X86GenericAssembler::LoadFromPointer(int d, int nRecord, int32_t nOffset, int nType, bool bPair)
{
    TypedLoad(d, m_records[nRecord % PointerRecordCount].nRegister, nOffset, nType, bPair);
}

void X86GenericAssembler::StoreToPointer(int v, int nRecord, int32_t nOffset, int nType, bool bPair)
{
    TypedStore(v, m_records[nRecord % PointerRecordCount].nRegister, nOffset, nType, bPair);
}

Fixup X86GenericAssembler::FrameAddress(bool bIndexed, int nIndex, int nScale, int32_t nDisp, uint32_t nLength, bool)
{
    // offset = bp low + (index low << scale) + disp, 32-bit as the
    // interpreter computes it; checked against the stack record; ECX =
    // stack data + offset - stack base + length.
    Emit(MovLoad(EAX, RegisterWord(registerBP, 0)));
    if (bIndexed)
    {
        Emit(MovLoad(EDX, RegisterWord(nIndex, 0)));
        if (nScale > 0)
            Emit(ShiftImmediate(shiftLeft, EDX, static_cast<uint8_t>(nScale & 31)));
        Emit(AluRegister(opAdd, EAX, EDX));
    }
    if (nDisp != 0)
        Emit(AluImmediate(opAdd, EAX, nDisp));
    Emit(AluLoad(opSub, EAX, ContextField(StackField(1))));
    // The sign is taken from the offset before the length is added, so a negative offset yields
    // all ones and fails the single compare with the stack length, as does an end past the stack.
    Emit(MovRegister(EDX, EAX));
    Emit(ShiftImmediate(shiftRightArith, EDX, 31));
    Emit(AluImmediate(opAdd, EAX, static_cast<int32_t>(nLength)));
    Emit(AluRegister(opOr, EDX, EAX));
    Emit(AluLoad(opCmp, EDX, ContextField(StackField(2))));
    const Fixup fixup = EmitJump(JumpConditional(condAbove), nullptr);
    // ECX is taken over for the frame address, so the translation of record 2 is given up.
    m_records[2].bValid = false;
    m_records[2].bLocked = 0;
    Emit(MovLoad(ECX, ContextField(StackField(3))));
    // EAX already includes the length, so ECX points behind the access: data 0x500000, offset 0x20
    // and length 8 give 0x500028. Callers therefore access memory at -nLength.
    Emit(AluRegister(opAdd, ECX, EAX));
    return fixup;
}

Fixup X86GenericAssembler::LoadFrame(uint8_t *pColdTarget, bool bIndexed, int nType, int d, int nIndex, int nScale,
                                     int32_t nDisp, bool bPair)
{
    // FrameAddress reads bp and the index directly from the register file, so cached values must
    // be there first.
    FlushRegisters();
    const uint32_t nSize = GetDataTypeSize(nType & 7);
    const uint32_t nLength = bPair && (nType & 7) != dataUInt32 ? 2 * nSize : nSize;
    const Fixup fixup = FrameAddress(bIndexed, nIndex, nScale, nDisp, nLength, false);
    TypedLoad(d, ECX, -static_cast<int32_t>(nLength), nType, bPair);
    PatchJump(fixup, pColdTarget);
    return fixup;
}

Fixup X86GenericAssembler::StoreFrame(uint8_t *pColdTarget, bool bIndexed, int nType, int v, int nIndex, int nScale,
                                      int32_t nDisp, bool bPair)
{
    FlushRegisters();
    const uint32_t nSize = GetDataTypeSize(nType & 7);
    // Unlike in LoadFrame the length doubles for every pair, because TypedStore writes both halves
    // whatever the type.
    const uint32_t nLength = bPair ? 2 * nSize : nSize;
    const Fixup fixup = FrameAddress(bIndexed, nIndex, nScale, nDisp, nLength, true);
    TypedStore(v, ECX, -static_cast<int32_t>(nLength), nType, bPair);
    PatchJump(fixup, pColdTarget);
    return fixup;
}

// ---- Interrupts, checks, jumps ------------------------------------------------

void X86GenericAssembler::RaiseInterrupt(uint32_t nBits)
{
    // Uses a locked OR, so that bits set in the word by another thread at the same moment are not
    // lost.
    if (nBits != 0)
        Emit(LockOr(ContextField(offsetInterrupt), nBits));
}

Fixup X86GenericAssembler::PollInterrupts(uint8_t *pColdTarget)
{
    Emit(MovLoad(EAX, ContextField(offsetInterrupt)));
    // The OR merges the context's word with the global one and sets the zero flag, so a single
    // jump serves both. The address of the global word is built into the code.
    Emit(AluLoad(opOr, EAX,
                 Memory{NoRegister, NoRegister, 0,
                        static_cast<int32_t>(reinterpret_cast<uintptr_t>(&maskGlobalInterrupt)), true}));
    return EmitJump(JumpConditional(condNotEqual), pColdTarget);
}

Fixup X86GenericAssembler::JumpTo(uint8_t *pTarget)
{
    return EmitJump(JumpRelative(), pTarget);
}

Fixup X86GenericAssembler::BranchOnBit0(int r, bool bWhenSet, uint8_t *pColdTarget)
{
    Emit(MovLoad(EAX, RegisterWord(r, 0)));
    Emit(TestImmediate(EAX, 1));
    return EmitJump(JumpConditional(bWhenSet ? condNotEqual : condEqual), pColdTarget);
}

Fixup X86GenericAssembler::CheckDivisor(int r, uint8_t *pColdTarget)
{
    Emit(MovLoad(EAX, RegisterWord(r, 0)));
    // The OR of both halves is zero exactly when the whole 64-bit divisor is: 0x100000000 has a
    // low word of 0 and still passes.
    Emit(AluLoad(opOr, EAX, RegisterWord(r, 1)));
    SyncRegisters();
    return EmitJump(JumpConditional(condEqual), pColdTarget);
}

// Judges the low word alone, so 0x100000000 counts as zero here although CheckDivisor lets it
// through.
Fixup X86GenericAssembler::CheckDivisor32(int r, uint8_t *pColdTarget)
{
    Emit(MovLoad(EAX, RegisterWord(r, 0)));
    Emit(TestRegister(EAX, EAX));
    SyncRegisters();
    return EmitJump(JumpConditional(condEqual), pColdTarget);
}

// Tests room for a push (nBelow) or for a pop (nAbove); with nAbove set, nBelow is not looked at.
// On the passing path EAX holds sp minus the stack base, and PushReturn, StackSlots and Ret build
// the host address from it. An sp below the base wraps to a large unsigned offset and fails the
// upper bound.
Fixup X86GenericAssembler::StackRangeCheck(uint32_t nBelow, uint32_t nAbove, uint8_t *pColdTarget)
{
    Emit(MovLoad(EAX, RegisterWord(registerSP, 0)));
    Emit(AluLoad(opSub, EAX, ContextField(StackField(1))));
    Fixup first, second;
    if (nAbove == 0)
    {
        // A push: offset >= bytes and offset <= length.
        Emit(AluImmediate(opCmp, EAX, static_cast<int32_t>(nBelow), true));
        first = EmitJump(JumpConditional(condBelow), nullptr);
        Emit(AluLoad(opCmp, EAX, ContextField(StackField(2))));
        second = EmitJump(JumpConditional(condAbove), nullptr);
    }
    else
    {
        // A pop: offset + bytes <= length, without wrapping.
        Emit(MovLoad(EDX, ContextField(StackField(2))));
        // Subtracting from the length avoids a wrapping sum: length 0x1000 and 8 bytes allow
        // offsets up to 0xFF8. A stack shorter than the request borrows, and the first jump
        // catches that.
        Emit(AluImmediate(opSub, EDX, static_cast<int32_t>(nAbove), true));
        first = EmitJump(JumpConditional(condBelow), nullptr);
        Emit(AluRegister(opCmp, EAX, EDX));
        second = EmitJump(JumpConditional(condAbove), nullptr);
    }
    const Fixup fixup = JoinFixups(first, second);
    PatchJump(fixup, pColdTarget);
    return fixup;
}

Fixup X86GenericAssembler::CheckStack(int, int32_t nDelta, uint8_t *pColdTarget)
{
    // A negative delta asks for that many bytes below sp; otherwise the check is just that sp lies
    // within the stack.
    return StackRangeCheck(nDelta < 0 ? static_cast<uint32_t>(-nDelta) : 0, 0, pColdTarget);
}

Fixup X86GenericAssembler::CheckStackOffset(uint8_t *pColdTarget)
{
    Emit(MovLoad(EAX, RegisterWord(registerSP, 0)));
    Emit(AluLoad(opSub, EAX, ContextField(StackField(1))));
    // The distance from the stack base must be a multiple of 8, the size of a slot, and at most
    // the stack length.
    Emit(TestImmediate(EAX, 7));
    const Fixup first = EmitJump(JumpConditional(condNotEqual), nullptr);
    Emit(AluLoad(opCmp, EAX, ContextField(StackField(2))));
    const Fixup second = EmitJump(JumpConditional(condAbove), nullptr);
    const Fixup fixup = JoinFixups(first, second);
    PatchJump(fixup, pColdTarget);
    return fixup;
}

// ---- Stack and control --------------------------------------------------------

Fixup X86GenericAssembler::AdjustStack(uint32_t, int32_t nImmediate)
{
    FlushRegisters();
    // sp changes before the check, so the failing path finds the new value, unlike in Push and
    // Pop, where the check comes first.
    if (nImmediate != 0)
        Emit(AluMemoryImmediate(opAdd, RegisterWord(registerSP, 0), nImmediate));
    RegisterWritten(registerSP);
    return CheckStackOffset(nullptr);
}

Fixup X86GenericAssembler::PushReturn(uint32_t nReturnOffset)
{
    FlushRegisters();
    const Fixup fixup = StackRangeCheck(8, 0, nullptr);
    Emit(AluLoad(opAdd, EAX, ContextField(StackField(3))));
    // The slot takes the return offset in its low word and the current high word of ip above it,
    // the layout Ret reads back. sp is lowered last, so a failed check leaves it as it was.
    Emit(MovStoreImmediate(At(EAX, -8), nReturnOffset));
    Emit(MovLoad(EDX, ContextField(offsetIP + 4)));
    Emit(MovStore(At(EAX, -4), EDX));
    Emit(AluMemoryImmediate(opSub, RegisterWord(registerSP, 0), 8));
    RegisterWritten(registerSP);
    return fixup;
}

Fixup X86GenericAssembler::Push(int r, int n)
{
    FlushRegisters();
    if (r + n > 256)
    {
        EmitInvalidInstruction();
        return nullptr;
    }
    // Register r goes to the lowest address: with n = 2, r lands at sp - 16 and r + 1 at sp - 8,
    // the order in which Pop reads them back.
    const Fixup fixup = StackSlots(8u * static_cast<uint32_t>(n), 0);
    // The values are copied before sp moves, so a range that holds sp
    // pushes its old value.
    CopyWords(EAX, -8 * n, EBX, 8 * r, 2 * n, EDX);
    MoveStackPointer(-8 * n);
    return fixup;
}

// Adds the stack's data address to the offset that StackRangeCheck left in EAX, so EAX is then the
// host address of sp.
Fixup X86GenericAssembler::StackSlots(uint32_t nBelow, uint32_t nAbove)
{
    const Fixup fixup = StackRangeCheck(nBelow, nAbove, nullptr);
    Emit(AluLoad(opAdd, EAX, ContextField(StackField(3))));
    return fixup;
}

void X86GenericAssembler::MoveStackPointer(int32_t nDelta)
{
    if (nDelta != 0)
        Emit(
            AluMemoryImmediate(nDelta < 0 ? opSub : opAdd, RegisterWord(registerSP, 0), nDelta < 0 ? -nDelta : nDelta));
    RegisterWritten(registerSP);
}

Fixup X86GenericAssembler::Pop(int r, int n)
{
    FlushRegisters();
    if (r + n > 256)
    {
        EmitInvalidInstruction();
        return nullptr;
    }
    const Fixup fixup = StackSlots(0, 8u * static_cast<uint32_t>(n));
    for (int k = 0; k < n; ++k)
    {
        // Drops any cached copy and the pointer records built on this register, both stale once
        // the popped value is in the register file. A constant register still uses up its 8 bytes,
        // since the slot is found from k.
        InvalidateRegister(r + k);
        // The constant registers keep their values.
        if (IsConstant(r + k))
            continue;
        CopyWords(EBX, 8 * (r + k), EAX, 8 * k, 2, EDX);
    }
    MoveStackPointer(8 * n);
    return fixup;
}

void X86GenericAssembler::JumpIndirect(int r)
{
    // ip = r: a far transfer raises 0x2, a near one outside the code 0x800.
    FlushRegisters();
    LoadRegisterWords(EAX, EDX, r, false);
    // The high word names the segment, and equality with the one in ip makes the jump a near one.
    // This form just sets ip and raises bits; it does not leave the stub.
    Emit(AluLoad(opCmp, EDX, ContextField(offsetIP + 4)));
    const Fixup same = EmitJump(JumpConditional(condEqual), nullptr);
    Emit(MovStore(ContextField(offsetIP + 4), EDX));
    Emit(MovStore(ContextField(offsetIP), EAX));
    RaiseInterrupt(interruptFarJump);
    const Fixup done = EmitJump(JumpRelative(), nullptr);
    PatchJump(same, m_pCurrent->GetCurrentAddress());
    // ip is stored before the bound is tested, so it shows the target also when the interrupt is
    // raised. The compare is unsigned, so an offset with its top bit set is not mistaken for a
    // small one.
    Emit(MovStore(ContextField(offsetIP), EAX));
    Emit(AluLoad(opCmp, EAX, ContextField(offsetCodeLength)));
    const Fixup inside = EmitJump(JumpConditional(condBelow), nullptr);
    RaiseInterrupt(interruptInvalidInstruction);
    uint8_t *pDone = m_pCurrent->GetCurrentAddress();
    PatchJump(done, pDone);
    PatchJump(inside, pDone);
}

void X86GenericAssembler::SysCall(uint32_t nNumber, uint32_t nNext)
{
    // The routine answers 0 when the native ran and the code goes on, else
    // it has raised the call (or what the native left) and set ip.
    const int kinds[] = {argumentContext, argumentImmediate, argumentImmediate};
    const uint32_t values[] = {0, nNumber, nNext};
    CallWithArguments(reinterpret_cast<const void *>(&RoutineSystemCall), kinds, values, 3);
    Emit(TestRegister(EAX, EAX));
    const Fixup next = EmitJump(JumpConditional(condEqual), nullptr);
    // Just this path pops the stub's frame; the code at next goes on with the frame still in
    // place. -1 keeps the ip that the routine has set.
    EmitExit(-1);
    PatchJump(next, m_pCurrent->GetCurrentAddress());
}

void X86GenericAssembler::SysCallIndirect(int r)
{
    FlushRegisters();
    Emit(MovLoad(EAX, RegisterWord(r, 0)));
    // Leaves the number in the context and raises the interrupt; the native itself is not called
    // from here.
    Emit(MovStore(ContextField(offsetSysCall), EAX));
    RaiseInterrupt(interruptSysCall);
}

Fixup X86GenericAssembler::Ret()
{
    FlushRegisters();
    ResetRegisters();
    // The 8 bytes at sp must lie in the stack before anything is read or
    // sp moves (the interpreter raises 0x100 and changes nothing).
    const Fixup fault = StackRangeCheck(0, 8, nullptr);
    Emit(AluLoad(opAdd, EAX, ContextField(StackField(3))));
    Emit(MovLoad(EDX, At(EAX, 4)));
    Emit(MovLoad(EAX, At(EAX, 0)));
    // sp moves once the slot has been read, and before the paths part, so near, far and invalid
    // returns all leave it popped. A failed range check jumps away earlier with sp and ip
    // untouched.
    Emit(AluMemoryImmediate(opAdd, RegisterWord(registerSP, 0), 8));
    RegisterWritten(registerSP);
    Emit(AluLoad(opCmp, EDX, ContextField(offsetIP + 4)));
    const Fixup far = EmitJump(JumpConditional(condNotEqual), nullptr);
    Emit(MovStore(ContextField(offsetIP), EAX));
    // The offset is VM data: it must lie in the code (else 0x800), and the
    // table word at it inside the code as well, before either is read.
    Emit(AluLoad(opCmp, EAX, ContextField(offsetCodeLength)));
    const Fixup outside = EmitJump(JumpConditional(condAboveEqual), nullptr);
    // Offset + 4 may equal the length: with 0x100 bytes of code, offset 0xFC goes on and 0xFD
    // takes the exit.
    Emit(Lea(EDX, At(EAX, 4)));
    Emit(AluLoad(opCmp, EDX, ContextField(offsetCodeLength)));
    const Fixup exit1 = EmitJump(JumpConditional(condAbove), nullptr);
    Emit(MovLoad(EDX, ContextField(offsetCodeImage)));
    Emit(CmpByte(AtIndex(EDX, EAX, 0), 0xFF));
    const Fixup exit2 = EmitJump(JumpConditional(condNotEqual), nullptr);
    Emit(MovLoad(EDX, ContextField(offsetCompiledTable)));
    Emit(TestRegister(EDX, EDX));
    const Fixup exit3 = EmitJump(JumpConditional(condEqual), nullptr);
    // The table is addressed by the code offset itself, unscaled, and the word there is the stub's
    // host address, or 0 when there is none.
    Emit(MovLoad(EAX, AtIndex(EDX, EAX, 0)));
    Emit(TestRegister(EAX, EAX));
    const Fixup exit4 = EmitJump(JumpConditional(condEqual), nullptr);
    // Straight into the caller's entry stub, with the interpreter's frame
    // as it was on entry.
    JumpToEntryStub();
    // Another segment: ip takes the whole address and 0x2 is raised.
    PatchJump(far, m_pCurrent->GetCurrentAddress());
    Emit(MovStore(ContextField(offsetIP + 4), EDX));
    Emit(MovStore(ContextField(offsetIP), EAX));
    RaiseInterrupt(interruptFarJump);
    const Fixup exit5 = EmitJump(JumpRelative(), nullptr);
    PatchJump(outside, m_pCurrent->GetCurrentAddress());
    RaiseInterrupt(interruptInvalidInstruction);
    uint8_t *pExit = m_pCurrent->GetCurrentAddress();
    // These paths end behind the form with ip and sp already final, so execution can resume from
    // the context. They are kept apart from fault, which is returned for the caller to bind.
    for (Fixup fixup : {exit1, exit2, exit3, exit4, exit5})
        PatchJump(fixup, pExit);
    return fault;
}

void X86GenericAssembler::JumpToEntryStub()
{
    // Expects the stub's address in EAX, which the pops leave alone. Unwinding the frame first
    // puts the return address and the context argument back where EmitEntry looks for them, so a
    // chain of stubs doesn't deepen the host stack. EBX must be copied before it is popped.
    Emit(MovRegister(ECX, EBX));
    Emit(X86::Pop(EBX));
    Emit(X86::Pop(ESI));
    Emit(X86::Pop(EDI));
    Emit(X86::Pop(EBP));
    Emit(JumpRegister(EAX));
}

void X86GenericAssembler::EnterCompiled(uint32_t nOffset)
{
    // Keeps nOffset + 4 below from wrapping: the largest offset accepted, 0xFFFFFFFB, gives
    // 0xFFFFFFFF.
    if (nOffset > 0xFFFFFFFBu)
        return;
    // The interpreter's loop would serve a pending interrupt first; the
    // callee is entered only where its loop would enter it: inside the code
    // with its table word, its opcode byte 0xFF and a stub in the table.
    const Fixup pending = PollInterrupts(nullptr);
    Emit(AluMemoryImmediate(opCmp, ContextField(offsetCodeLength), static_cast<int32_t>(nOffset + 4), true));
    const Fixup outside = EmitJump(JumpConditional(condBelow), nullptr);
    Emit(MovLoad(EDX, ContextField(offsetCodeImage)));
    Emit(CmpByte(At(EDX, static_cast<int32_t>(nOffset)), 0xFF));
    const Fixup interpreted = EmitJump(JumpConditional(condNotEqual), nullptr);
    Emit(MovLoad(EDX, ContextField(offsetCompiledTable)));
    Emit(TestRegister(EDX, EDX));
    const Fixup noTable = EmitJump(JumpConditional(condEqual), nullptr);
    Emit(MovLoad(EAX, At(EDX, static_cast<int32_t>(nOffset))));
    Emit(TestRegister(EAX, EAX));
    const Fixup noStub = EmitJump(JumpConditional(condEqual), nullptr);
    // ip is written after the last test, so a path that declines to enter falls through with ip
    // unchanged, and the code emitted next must handle the transfer.
    Emit(MovStoreImmediate(ContextField(offsetIP), nOffset));
    JumpToEntryStub();
    uint8_t *pExit = m_pCurrent->GetCurrentAddress();
    for (Fixup fixup : {pending, outside, interpreted, noTable, noStub})
        PatchJump(fixup, pExit);
}

} // namespace NXSKovara2JIT
