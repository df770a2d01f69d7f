// The interpreter's instruction handlers: one host function per opcode
// byte, each reading its operands at code image + ip low, doing the effect
// and advancing ip (control transfers set it).
//
// Every register write goes through Put, which leaves the constant
// registers r240 to r250 unchanged; every control transfer inside the code
// segment checks its target against the code length.  Stack tests compute
// the 8-byte slot range in 64 bits, so an unaligned sp never lets a push
// write past the stack block.
#include "common/qvxxs/nxs_arithmetic.h"
#include "common/qvxxs/nxs_processor.h"
#include "common/qvxxs/nxs_value_forms.h"

#include <cmath>
#include <cstring>
#include <emmintrin.h>

namespace NXSKovara2Processor {

namespace {

using namespace Arithmetic;

// Only the low half of ip indexes the code image; the high half names the segment.
inline const uint8_t *Code(Context *c)
{
    return c->m_pCodeImage + static_cast<uint32_t>(c->m_ip);
}

// Operands follow the opcode at arbitrary byte offsets, so the word is copied with memcpy instead
// of being read through a cast pointer that would need alignment.
inline uint32_t U32At(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Callers that form 64-bit values widen this result through S64, which extends the sign: the bytes
// F8 FF FF FF give -8, not 4294967288.
inline int32_t S32At(const uint8_t *p)
{
    return static_cast<int32_t>(U32At(p));
}

inline void Advance(Context *c, uint32_t n)
{
    c->SetIPLow(c->GetIPLow() + n);
}

// The result refers to the register itself, so a write through it bypasses the constant-register
// check in Put. The index is not checked either; it must be at most 255.
inline U64 &R(Context *c, uint32_t r)
{
    return c->m_registers[r];
}

// A write to a constant register is dropped without an interrupt, and the caller goes on to
// advance ip as usual.
inline void Put(Context *c, uint32_t r, U64 v)
{
    if (!Context::IsConstantRegister(r))
        c->m_registers[r] = v;
}

// A near transfer: ip low = target; outside the code it traps with ip
// there.
inline void JumpNear(Context *c, uint32_t nTarget)
{
    c->SetIPLow(nTarget);
    // A target equal to the code length is already outside, since the last valid offset is one
    // less.
    if (nTarget >= c->m_nCodeLength)
        c->RaiseInterrupt(interruptInvalidInstruction);
}

// A transfer to a full address: far when the segment changes (the owner
// loads the new code and checks it), else near.
inline void JumpTo(Context *c, U64 nTarget)
{
    // The old segment has to be saved first, because the next line overwrites the whole of ip.
    const uint32_t nOldHigh = c->GetIPHigh();
    c->m_ip = nTarget;
    if (static_cast<uint32_t>(nTarget >> 32) != nOldHigh)
        c->RaiseInterrupt(interruptFarJump);
    else if (static_cast<uint32_t>(nTarget) >= c->m_nCodeLength)
        c->RaiseInterrupt(interruptInvalidInstruction);
}

// The stack offset of sp, and whether n 8-byte slots below (push) or at
// (pop) sp lie in the stack record.
inline uint32_t StackOffset(Context *c)
{
    // The subtraction wraps in 32 bits, so an sp below the record's base becomes a very large
    // offset, which the range tests and HandleAdjustStack then find beyond the block's length.
    return static_cast<uint32_t>(R(c, registerSP)) - c->m_recordStack.nBase;
}

inline bool CanPush(Context *c, uint32_t nBytes)
{
    // Widening to signed 64 bits keeps a push near the bottom from wrapping: at offset 4 an 8-byte
    // push gives -4 and is refused. Adding nBytes back gives the offset of sp itself, which may
    // equal the block length, as on an empty stack.
    const S64 nOffset = static_cast<S64>(StackOffset(c)) - nBytes;
    return nOffset >= 0 && static_cast<U64>(nOffset) + nBytes <= c->m_recordStack.nLength;
}

inline bool CanPop(Context *c, uint32_t nBytes)
{
    // In a 4096-byte block a pop of 8 bytes at offset 4088 ends exactly at the limit and passes;
    // at 4092 it would end at 4100 and is refused.
    return static_cast<U64>(StackOffset(c)) + nBytes <= c->m_recordStack.nLength;
}

// The pointer may be used only after CanPush or CanPop has accepted the access; nothing is checked
// here.
inline uint8_t *StackTop(Context *c)
{
    return c->m_recordStack.pData + StackOffset(c);
}

inline void SetSPLow(Context *c, uint32_t nLow)
{
    // Only the low half changes, so stack arithmetic wraps within 32 bits and never carries into
    // the segment number in the high half.
    R(c, registerSP) = (R(c, registerSP) & 0xFFFFFFFF00000000ull) | nLow;
}

// The caller must have passed CanPush for 8 bytes. The value arrives by copy before sp moves, so
// pushing sp itself stores its old value.
inline void PushValue(Context *c, U64 v)
{
    SetSPLow(c, static_cast<uint32_t>(R(c, registerSP)) - 8);
    memcpy(StackTop(c), &v, 8);
}

// ---- Memory forms ---------------------------------------------------------------

inline U64 BaseAddress(Context *c, uint8_t nMode)
{
    // Bits 3 to 6 of the mode byte name the base, r0 to r15, and bits 0 to 2 the data type. For
    // example, 0x43 means base r8 (sp) and type 3 (dataInt8).
    return R(c, (nMode >> 3) & 15);
}

inline U64 IndexedAddress(Context *c, uint8_t nMode, uint8_t nIndex)
{
    // The scale's two bits are split: bit 7 of the mode byte is the high one and bit 7 of the
    // index byte the low one. A mode with bit 7 set and an index byte of 0x85 give shift 3, so r5
    // is multiplied by 8.
    const uint32_t nShift = ((nMode >> 7) << 1) | (nIndex >> 7);
    return R(c, (nMode >> 3) & 15) + (R(c, nIndex & 0x7F) << nShift);
}

inline void DoLoad(Context *c, uint8_t nMode, uint32_t d, U64 nAddress, uint32_t nLength)
{
    // The accessor is picked by data type and takes the address as offset and segment. It runs
    // before Advance, so during the call ip still points at this instruction.
    const U64 v = c->m_load[nMode & 7](c, static_cast<uint32_t>(nAddress), static_cast<uint32_t>(nAddress >> 32));
    Put(c, d, v);
    Advance(c, nLength);
}

// Here v is the number of the register to store, not its value. As in DoLoad, ip moves only after
// the accessor has returned.
inline void DoStore(Context *c, uint8_t nMode, uint32_t v, U64 nAddress, uint32_t nLength)
{
    c->m_store[nMode & 7](c, static_cast<uint32_t>(nAddress), static_cast<uint32_t>(nAddress >> 32), R(c, v));
    Advance(c, nLength);
}

void HandleLoad(Context *c)
{
    // The shortest form is three bytes: opcode, mode, destination register.
    const uint8_t *p = Code(c);
    DoLoad(c, p[1], p[2], BaseAddress(c, p[1]), 3);
}

void HandleLoadDisp(Context *c)
{
    const uint8_t *p = Code(c);
    // The displacement is sign-extended to 64 bits before the addition, so base 0x1000 with
    // displacement -16 addresses 0xFF0.
    DoLoad(c, p[1], p[2], BaseAddress(c, p[1]) + static_cast<U64>(static_cast<S64>(S32At(p + 3))), 7);
}

void HandleLoadIndex(Context *c)
{
    const uint8_t *p = Code(c);
    // In the indexed forms the index byte comes third and pushes the data register to the fourth
    // byte.
    DoLoad(c, p[1], p[3], IndexedAddress(c, p[1], p[2]), 4);
}

void HandleLoadIndexDisp(Context *c)
{
    const uint8_t *p = Code(c);
    DoLoad(c, p[1], p[3], IndexedAddress(c, p[1], p[2]) + static_cast<U64>(static_cast<S64>(S32At(p + 4))), 8);
}

void HandleStore(Context *c)
{
    // Stores share the layouts of the loads; the byte that names the destination there names the
    // register to be stored here.
    const uint8_t *p = Code(c);
    DoStore(c, p[1], p[2], BaseAddress(c, p[1]), 3);
}

void HandleStoreDisp(Context *c)
{
    const uint8_t *p = Code(c);
    DoStore(c, p[1], p[2], BaseAddress(c, p[1]) + static_cast<U64>(static_cast<S64>(S32At(p + 3))), 7);
}

void HandleStoreIndex(Context *c)
{
    const uint8_t *p = Code(c);
    DoStore(c, p[1], p[3], IndexedAddress(c, p[1], p[2]), 4);
}

void HandleStoreIndexDisp(Context *c)
{
    const uint8_t *p = Code(c);
    DoStore(c, p[1], p[3], IndexedAddress(c, p[1], p[2]) + static_cast<U64>(static_cast<S64>(S32At(p + 4))), 8);
}

// Frame forms: 32-bit offsets in the segment of sp; a failure changes
// neither the register nor ip.
inline void FrameLoad(Context *c, uint8_t nType, uint32_t d, uint32_t nOffset, uint32_t nLength)
{
    // Only the low three bits are the type, because the indexed frame forms keep the index shift
    // in the top bits of the same byte.
    const uint32_t T = nType & 7;
    if (!Context::InRecord(c->m_recordStack, nOffset, GetDataTypeSize(T)))
    {
        c->RaiseInterrupt(interruptMemoryRead);
        return;
    }
    // InRecord takes the segment offset as it is, while pData holds the byte at nBase, so the base
    // is subtracted only for the host pointer.
    Put(c, d, ReadTyped(T, c->m_recordStack.pData + (nOffset - c->m_recordStack.nBase)));
    Advance(c, nLength);
}

inline void FrameStore(Context *c, uint8_t nType, uint32_t s, uint32_t nOffset, uint32_t nLength)
{
    const uint32_t T = nType & 7;
    const uint32_t nSize = GetDataTypeSize(T);
    // The range test covers the whole width of the type, so an 8-byte store that starts inside the
    // record but ends beyond it must not reach host memory.
    if (!Context::InRecord(c->m_recordStack, nOffset, nSize))
    {
        c->RaiseInterrupt(interruptMemoryWrite);
        return;
    }
    WriteTyped(T, c->m_recordStack.pData + (nOffset - c->m_recordStack.nBase), R(c, s));
    Advance(c, nLength);
}

// The high half of bp is ignored: frame accesses go straight to the stack record, without the
// per-type accessor tables that DoLoad and DoStore use.
inline uint32_t FrameBase(Context *c)
{
    return static_cast<uint32_t>(R(c, registerBP));
}

void HandleLoadFrame(Context *c)
{
    const uint8_t *p = Code(c);
    FrameLoad(c, p[1], p[2], FrameBase(c) + U32At(p + 3), 7);
}

void HandleLoadFrameIndex(Context *c)
{
    const uint8_t *p = Code(c);
    // The top three bits of the type byte are the shift, 0 to 7, and the index may be any of the
    // 256 registers. With type byte 0x61 the shift is 3 and the type 1, so an int32 is read at bp
    // + 8 * index + displacement. All of it wraps in 32 bits.
    FrameLoad(c, p[1], p[3], FrameBase(c) + (static_cast<uint32_t>(R(c, p[2])) << (p[1] >> 5)) + U32At(p + 4), 8);
}

void HandleStoreFrame(Context *c)
{
    const uint8_t *p = Code(c);
    FrameStore(c, p[1], p[2], FrameBase(c) + U32At(p + 3), 7);
}

void HandleStoreFrameIndex(Context *c)
{
    const uint8_t *p = Code(c);
    FrameStore(c, p[1], p[3], FrameBase(c) + (static_cast<uint32_t>(R(c, p[2])) << (p[1] >> 5)) + U32At(p + 4), 8);
}

// ---- Moves, conversions, immediates -------------------------------------------

void HandleMove(Context *c)
{
    const uint8_t *p = Code(c);
    Put(c, p[1], R(c, p[2]));
    Advance(c, 3);
}

void HandleConvertF2I(Context *c)
{
    const uint8_t *p = Code(c);
    Put(c, p[1], ConvertF2I(R(c, p[2])));
    Advance(c, 3);
}

void HandleConvertI2F(Context *c)
{
    const uint8_t *p = Code(c);
    Put(c, p[1], ConvertI2F(R(c, p[2])));
    Advance(c, 3);
}

void HandleShiftRightLogicalImmediate(Context *c)
{
    const uint8_t *p = Code(c);
    Put(c, p[1], ShiftRightLogicalImm(R(c, p[2]), p[3]));
    Advance(c, 4);
}

void HandleShiftRightArithImmediate(Context *c)
{
    const uint8_t *p = Code(c);
    Put(c, p[1], ShiftRightArithImm(R(c, p[2]), p[3]));
    Advance(c, 4);
}

void HandleShiftLeftImmediate(Context *c)
{
    const uint8_t *p = Code(c);
    Put(c, p[1], ShiftLeftImm(R(c, p[2]), p[3]));
    Advance(c, 4);
}

void HandleMaskMove(Context *c)
{
    const uint8_t *p = Code(c);
    const U64 m = R(c, p[3]);
    // Bits set in the mask come from the source and the others stay. With d = 0x1234, s = 0xABCD
    // and mask 0xFF the result is 0x12CD.
    Put(c, p[1], (R(c, p[1]) & ~m) | (R(c, p[2]) & m));
    Advance(c, 4);
}

void HandleAddImmediate(Context *c)
{
    const uint8_t *p = Code(c);
    // The immediate is sign-extended, and with r240 (zero) as the source this is how the module
    // maker loads a 32-bit constant.
    Put(c, p[1], R(c, p[2]) + static_cast<U64>(static_cast<S64>(S32At(p + 3))));
    Advance(c, 7);
}

void HandleMultiplyImmediate(Context *c)
{
    const uint8_t *p = Code(c);
    // The product is taken modulo 2^64, where signed and unsigned multiplication give the same
    // bits, so unsigned arithmetic avoids signed overflow in C++.
    Put(c, p[1], R(c, p[2]) * static_cast<U64>(static_cast<S64>(S32At(p + 3))));
    Advance(c, 7);
}

void HandleAdjustStack(Context *c)
{
    const uint8_t *p = Code(c);
    // Unlike a push, the adjustment takes effect before it is checked: when an interrupt is
    // raised, sp already has its new value and ip is past the instruction.
    SetSPLow(c, static_cast<uint32_t>(R(c, registerSP)) + U32At(p + 1));
    Advance(c, 5);
    // An offset equal to the length is the empty stack and is accepted; an sp moved below the base
    // wraps to a large offset and counts as needing an extension.
    const uint32_t nOffset = StackOffset(c);
    uint32_t nBits = 0;
    if (nOffset > c->m_recordStack.nLength)
        nBits |= interruptStackExtension;
    // Alignment is measured from the start of the block. Both conditions can hold at once, so
    // their bits are collected and raised together.
    if ((nOffset & 7) != 0)
        nBits |= interruptStackAlignment;
    if (nBits != 0)
        c->RaiseInterrupt(nBits);
}

void HandleMoveImmediate(Context *c)
{
    const uint8_t *p = Code(c);
    U64 v;
    memcpy(&v, p + 2, 8);
    Put(c, p[1], v);
    Advance(c, 10);
}

void HandleNegate(Context *c)
{
    const uint8_t *p = Code(c);
    // Unsigned subtraction keeps the smallest integer well defined: negating INT64_MIN gives
    // INT64_MIN again.
    Put(c, p[1], 0 - R(c, p[1]));
    Advance(c, 2);
}

void HandleNot(Context *c)
{
    const uint8_t *p = Code(c);
    Put(c, p[1], ~R(c, p[1]));
    Advance(c, 2);
}

void HandleFloatNegate(Context *c)
{
    const uint8_t *p = Code(c);
    // Flipping the sign bit also handles zero and NaN: 0.0 becomes -0.0, while 0 - x would give
    // +0.0.
    Put(c, p[1], R(c, p[1]) ^ 0x8000000000000000ull);
    Advance(c, 2);
}

// ---- Two-register arithmetic ----------------------------------------------------

template <U64 (*F)(U64, U64)> void Binary(Context *c)
{
    const uint8_t *p = Code(c);
    // The d register is both the first operand and the destination; both operands are read before
    // Put, so d and s may be the same register.
    Put(c, p[1], F(R(c, p[1]), R(c, p[2])));
    Advance(c, 3);
}

// Division: a zero divisor raises 0x1000 and leaves d; INT64_MIN / -1
// gives INT64_MIN with remainder 0 instead of a host trap.
template <int Form> void Divide(Context *c)
{
    const uint8_t *p = Code(c);
    const U64 a = R(c, p[1]), s = R(c, p[2]);
    // ip moves before the divisor test, so a zero-division interrupt finds it at the next
    // instruction and not at the division.
    Advance(c, 3);
    // Forms 2 to 5 divide by the low 32 bits only. A divisor of 0x100000000 is therefore zero for
    // them, although forms 0 and 1 accept it.
    if ((Form >= 2 ? static_cast<uint32_t>(s) : s) == 0)
    {
        c->RaiseInterrupt(interruptZeroDivision);
        return;
    }
    // The namespace must be spelled out, because this handler template is also called Divide.
    Put(c, p[1], Arithmetic::Divide(Form, a, s));
}

// ---- Control transfer -------------------------------------------------------------

void HandleJump(Context *c)
{
    const uint8_t *p = Code(c);
    // The displacement counts from the next instruction and wraps in 32 bits: at ip 100 a
    // displacement of -15 leads to 100 + 5 - 15 = 90.
    JumpNear(c, c->GetIPLow() + 5 + U32At(p + 1));
}

void HandleJumpRegister(Context *c)
{
    // The register holds a complete address, so this jump can leave the segment, which the
    // displacement forms cannot.
    JumpTo(c, R(c, Code(c)[1]));
}

template <bool Set> void ConditionalJump(Context *c)
{
    const uint8_t *p = Code(c);
    // Only bit 0 decides. A register holding 2 counts as clear although it is not zero.
    if (((R(c, p[1]) & 1) != 0) == Set)
        JumpNear(c, c->GetIPLow() + 6 + U32At(p + 2));
    else
        Advance(c, 6);
}

void HandleCall(Context *c)
{
    if (!CanPush(c, 8))
    {
        c->RaiseInterrupt(interruptStackExtension);
        return;
    }
    const uint8_t *p = Code(c);
    // The operand of a call is an absolute offset in the segment, not a displacement as in the
    // jumps.
    const uint32_t nTarget = U32At(p + 1);
    // The pushed return address is a full 64-bit one, segment included, so the return can go
    // through JumpTo even when a far call led here.
    PushValue(c, (c->m_ip & 0xFFFFFFFF00000000ull) | static_cast<uint32_t>(c->GetIPLow() + 5));
    JumpNear(c, nTarget);
}

void HandleCallRegister(Context *c)
{
    if (!CanPush(c, 8))
    {
        c->RaiseInterrupt(interruptStackExtension);
        return;
    }
    // The target is read before the push, since the register may be sp, which the push changes.
    const U64 nTarget = R(c, Code(c)[1]);
    PushValue(c, (c->m_ip & 0xFFFFFFFF00000000ull) | static_cast<uint32_t>(c->GetIPLow() + 2));
    JumpTo(c, nTarget);
}

void HandleSysCall(Context *c)
{
    // The call number is left in the context for whoever handles the interrupt, and ip is advanced
    // first, so execution can continue after the call.
    c->m_nSysCall = U32At(Code(c) + 1);
    Advance(c, 5);
    c->RaiseInterrupt(interruptSysCall);
}

void HandleSysCallRegister(Context *c)
{
    c->m_nSysCall = static_cast<uint32_t>(R(c, Code(c)[1]));
    Advance(c, 2);
    c->RaiseInterrupt(interruptSysCall);
}

void HandleReturn(Context *c)
{
    if (!CanPop(c, 8))
    {
        c->RaiseInterrupt(interruptMemoryRead);
        return;
    }
    U64 v;
    memcpy(&v, StackTop(c), 8);
    // sp is released before the transfer, so an interrupt raised by JumpTo sees the return address
    // already popped.
    SetSPLow(c, static_cast<uint32_t>(R(c, registerSP)) + 8);
    JumpTo(c, v);
}

// ---- Stack -----------------------------------------------------------------------

void HandlePush(Context *c)
{
    // The test comes before any change: on failure sp and ip still stand as they were, with ip at
    // the push.
    if (!CanPush(c, 8))
    {
        c->RaiseInterrupt(interruptStackExtension);
        return;
    }
    const uint8_t *p = Code(c);
    PushValue(c, R(c, p[1]));
    Advance(c, 2);
}

void HandlePop(Context *c)
{
    if (!CanPop(c, 8))
    {
        c->RaiseInterrupt(interruptMemoryRead);
        return;
    }
    const uint8_t *p = Code(c);
    U64 v;
    memcpy(&v, StackTop(c), 8);
    Put(c, p[1], v);
    SetSPLow(c, static_cast<uint32_t>(R(c, registerSP)) + 8);
    Advance(c, 2);
}

// The ranges name r to r+n-1; one beyond r255 would reach the fields after
// the register file, so it is an invalid instruction.  Ranges are short (two
// argument slots, a few saved registers): the slots are copied one at a time,
// since a block copy's set-up costs more than the few slots it moves.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void HandlePushRange(Context *c)
{
    const uint8_t *p = Code(c);
    const uint32_t r = p[1], n = p[2];
    // For r = 250, n = 6 reaches r255 and is accepted, while n = 7 gives 257 and is refused.
    if (r + n > 256)
    {
        c->RaiseInterrupt(interruptInvalidInstruction);
        return;
    }
    if (!CanPush(c, 8 * n))
    {
        c->RaiseInterrupt(interruptStackExtension);
        return;
    }
    // Every value is read before sp moves: a range may hold sp itself.
    uint8_t *pTop = StackTop(c) - 8 * n;
    // Register r goes to the lowest address and r + n - 1 to the highest, the order HandlePopRange
    // reads, so the same r and n restore what was pushed.
    for (uint32_t k = 0; k < n; ++k)
        memcpy(pTop + 8 * k, &R(c, r + k), 8);
    SetSPLow(c, static_cast<uint32_t>(R(c, registerSP)) - 8 * n);
    Advance(c, 3);
}

void HandlePopRange(Context *c)
{
    const uint8_t *p = Code(c);
    const uint32_t r = p[1], n = p[2];
    if (r + n > 256)
    {
        c->RaiseInterrupt(interruptInvalidInstruction);
        return;
    }
    if (!CanPop(c, 8 * n))
    {
        c->RaiseInterrupt(interruptMemoryRead);
        return;
    }
    const uint8_t *pTop = StackTop(c);
    for (uint32_t k = 0; k < n; ++k)
    {
        U64 v;
        memcpy(&v, pTop + 8 * k, 8);
        // A constant register inside the range keeps its value but still uses up its slot, so the
        // registers after it get the right ones.
        Put(c, r + k, v);
    }
    SetSPLow(c, static_cast<uint32_t>(R(c, registerSP)) + 8 * n);
    Advance(c, 3);
}

// ---- Groups ------------------------------------------------------------------------

void HandleHintGroup(Context *c)
{
    // The operand bytes are not looked at; the instruction only takes up its three bytes.
    Advance(c, 3);
}

// Register pairs: a pair on r255 has no second register.
inline bool PairsFit(uint8_t nPairs, uint32_t d, uint32_t s)
{
    // The table flags tell which operands are pairs; a pair starting at r255 would need an r256,
    // which lies beyond the register file.
    return !(((nPairs & pairD) != 0 && d == 255) || ((nPairs & pairS) != 0 && s == 255));
}

inline void LoadPair(Context *c, uint32_t r, U64 *pPair)
{
    pPair[0] = R(c, r);
    // The second half is loaded even for operations that do not use it, so r255 needs a
    // substitute, and 0 keeps the read inside the register file.
    pPair[1] = r < 255 ? R(c, r + 1) : 0;
}

inline void PutPair(Context *c, uint32_t d, uint8_t nPairs, const U64 *pPair)
{
    Put(c, d, pPair[0]);
    // The second register is written only when the table says the operation produces it; otherwise
    // d + 1 must stay untouched.
    if ((nPairs & writesD1) != 0)
        Put(c, d + 1, pPair[1]);
}

template <uint8_t Group, uint32_t Length> void GroupHandler(Context *c)
{
    const uint8_t *p = Code(c);
    // The bytes after the opcode are sub-operation, d, s and, in the five-byte groups, an extra
    // operand x. On an undefined sub-operation ip stays at the instruction.
    if (ExecuteGroupOperation(c, Group, p[1], p[2], p[3], Length == 5 ? p[4] : 0) != 0)
    {
        c->RaiseInterrupt(interruptInvalidInstruction);
        return;
    }
    Advance(c, Length);
}

} // namespace

// Returns 0 when done, or 1, with no register changed, when the sub-operation is undefined or a
// pair does not fit. It leaves ip to the caller. The register and sub-operation numbers are masked
// to a byte, so they cannot index beyond the 256-entry tables or the register file.
int ExecuteGroupOperation(Context *c, uint32_t nGroup, uint32_t f, uint32_t d, uint32_t s, uint32_t x)
{
    f &= 0xFF;
    d &= 0xFF;
    s &= 0xFF;
    switch (nGroup)
    {
    case opDoubleGroup:
    case opPackedGroup: {
        const GroupFunction pfn = (nGroup == opDoubleGroup ? tableGroupDouble : tableGroupPacked).pfn[f];
        if (pfn == nullptr)
            return 1;
        // The operation works on copies, and its result reaches the register file through Put, so
        // a constant register as d keeps its value.
        U64 vd = R(c, d);
        const U64 vs = R(c, s);
        pfn(&vd, &vs);
        Put(c, d, vd);
        return 0;
    }
    case opPackedImmediateGroup: {
        const GroupImmediateFunction pfn = tableGroupPackedImmediate.pfn[f];
        if (pfn == nullptr)
            return 1;
        U64 vd = R(c, d);
        const U64 vs = R(c, s);
        pfn(&vd, &vs, x & 0xFF);
        Put(c, d, vd);
        return 0;
    }
    case opVectorGroup:
    case opSelectGroup: {
        const bool bSelect = nGroup == opSelectGroup;
        const uint8_t nPairs = (bSelect ? tableSelectPairs : tableVectorPairs).pfn[f];
        const bool bDefined = bSelect ? tableGroupSelect.pfn[f] != nullptr : tableGroupVector.pfn[f] != nullptr;
        // PairsFit has to pass before PutPair may write the second register.
        if (!bDefined || !PairsFit(nPairs, d, s))
            return 1;
        // Aligned SSE2 loads and stores need 16-byte alignment, which a plain pair of 64-bit
        // integers does not promise.
        alignas(16) U64 vd[2], vs[2];
        LoadPair(c, d, vd);
        LoadPair(c, s, vs);
        if (bSelect)
            tableGroupSelect.pfn[f](c, vd, vs, x & 0xFF);
        else
            tableGroupVector.pfn[f](vd, vs);
        PutPair(c, d, nPairs, vd);
        return 0;
    }
    default:
        return 1;
    }
}

namespace {

// ---- Special opcodes -----------------------------------------------------------------

void ObjectMode(Context *c)
{
    // Reached by the opcodes below 0x80; ip stays on the opcode byte.
    c->RaiseInterrupt(interruptObjectMode);
}

void Undefined(Context *c)
{
    c->RaiseInterrupt(interruptInvalidInstruction);
}

void HandleHostBreak(Context *c)
{
    c->RaiseInterrupt(interruptHostBreak);
}

void HandleNop(Context *c)
{
    Advance(c, 1);
}

// Compiled code only where the JIT wrote an entry for this offset.
void HandleEnterNative(Context *c)
{
    const uint32_t nLow = c->GetIPLow();
    // The entry read is four bytes wide, so all four must lie within the code length; the sum is
    // taken in 64 bits so that an offset near 2^32 cannot wrap past the test.
    if (c->m_pCompiledTable != nullptr && static_cast<U64>(nLow) + 4 <= c->m_nCodeLength)
    {
        // The table runs parallel to the code, byte for byte, and holds a 32-bit host address at
        // the instruction's own offset, so compiled entry points must lie below 4 GB. Zero means
        // no entry.
        const uint32_t nEntry = U32At(c->m_pCompiledTable + nLow);
        if (nEntry != 0)
        {
            // The compiled code takes over with the context as its argument; ip is not advanced
            // here.
            reinterpret_cast<CompiledEntry>(static_cast<uintptr_t>(nEntry))(c);
            return;
        }
    }
    c->RaiseInterrupt(interruptInvalidInstruction);
}

constexpr ConstantTable<InstructionHandler, 256> MakeHandlers()
{
    ConstantTable<InstructionHandler, 256> t{};
    // Every slot gets a default handler before the defined opcodes replace theirs, so dispatch on
    // any opcode byte finds a function and never a null pointer. A new opcode missing from the
    // list below would raise the invalid-instruction interrupt.
    for (int i = 0; i < 0x80; ++i)
        t.pfn[i] = &ObjectMode;
    for (int i = 0x80; i < 256; ++i)
        t.pfn[i] = &Undefined;
    t.pfn[opLoad] = &HandleLoad;
    t.pfn[opLoadDisp] = &HandleLoadDisp;
    t.pfn[opLoadIndex] = &HandleLoadIndex;
    t.pfn[opLoadIndexDisp] = &HandleLoadIndexDisp;
    t.pfn[opStore] = &HandleStore;
    t.pfn[opStoreDisp] = &HandleStoreDisp;
    t.pfn[opStoreIndex] = &HandleStoreIndex;
    t.pfn[opStoreIndexDisp] = &HandleStoreIndexDisp;
    t.pfn[opLoadFrame] = &HandleLoadFrame;
    t.pfn[opLoadFrameIndex] = &HandleLoadFrameIndex;
    t.pfn[opStoreFrame] = &HandleStoreFrame;
    t.pfn[opStoreFrameIndex] = &HandleStoreFrameIndex;
    t.pfn[opMove] = &HandleMove;
    t.pfn[opConvertF2I] = &HandleConvertF2I;
    t.pfn[opConvertI2F] = &HandleConvertI2F;
    t.pfn[opShiftRightLogicalImmediate] = &HandleShiftRightLogicalImmediate;
    t.pfn[opShiftRightArithImmediate] = &HandleShiftRightArithImmediate;
    t.pfn[opShiftLeftImmediate] = &HandleShiftLeftImmediate;
    t.pfn[opMaskMove] = &HandleMaskMove;
    t.pfn[opAddImmediate] = &HandleAddImmediate;
    t.pfn[opMultiplyImmediate] = &HandleMultiplyImmediate;
    t.pfn[opAdjustStack] = &HandleAdjustStack;
    t.pfn[opMoveImmediate] = &HandleMoveImmediate;
    t.pfn[opNegate] = &HandleNegate;
    t.pfn[opNot] = &HandleNot;
    t.pfn[opFloatNegate] = &HandleFloatNegate;
    t.pfn[opAdd] = &Binary<Add>;
    t.pfn[opSubtract] = &Binary<Sub>;
    t.pfn[opMultiply] = &Binary<Mul>;
    // The number selects both operation and divisor width: 0 and 1 divide by all 64 bits, while 2
    // to 5, used by the QD opcodes further down, take the low 32 bits.
    t.pfn[opDivide] = &Divide<0>;
    t.pfn[opModulo] = &Divide<1>;
    t.pfn[opAnd] = &Binary<And>;
    t.pfn[opOr] = &Binary<Or>;
    t.pfn[opXor] = &Binary<Xor>;
    t.pfn[opShiftRightLogical] = &Binary<Srl>;
    t.pfn[opShiftRightArith] = &Binary<Sra>;
    t.pfn[opShiftLeft] = &Binary<Sll>;
    t.pfn[opSignExtend32] = &Binary<SxD>;
    t.pfn[opSignExtend16] = &Binary<SxW>;
    t.pfn[opSignExtend8] = &Binary<SxB>;
    t.pfn[opFloatAdd] = &Binary<FAdd>;
    t.pfn[opFloatSubtract] = &Binary<FSub>;
    t.pfn[opFloatMultiply] = &Binary<FMul>;
    t.pfn[opFloatDivide] = &Binary<FDiv>;
    t.pfn[opMultiplyDQ] = &Binary<MulDQ>;
    t.pfn[opSignedMultiplyDQ] = &Binary<IMulDQ>;
    t.pfn[opDivideQD] = &Divide<2>;
    t.pfn[opSignedDivideQD] = &Divide<3>;
    t.pfn[opModuloQD] = &Divide<4>;
    t.pfn[opSignedModuloQD] = &Divide<5>;
    t.pfn[opCompareNotEqual] = &Binary<CmpNe>;
    t.pfn[opCompareEqual] = &Binary<CmpEq>;
    t.pfn[opCompareLess] = &Binary<CmpLt>;
    t.pfn[opCompareLessEqual] = &Binary<CmpLe>;
    t.pfn[opCompareGreater] = &Binary<CmpGt>;
    t.pfn[opCompareGreaterEqual] = &Binary<CmpGe>;
    t.pfn[opCompareCarry] = &Binary<CmpC>;
    t.pfn[opCompareCarryZero] = &Binary<CmpCz>;
    t.pfn[opFloatCompareNotEqual] = &Binary<FCmpNe>;
    t.pfn[opFloatCompareEqual] = &Binary<FCmpEq>;
    t.pfn[opFloatCompareLess] = &Binary<FCmpLt>;
    t.pfn[opFloatCompareLessEqual] = &Binary<FCmpLe>;
    t.pfn[opFloatCompareGreater] = &Binary<FCmpGt>;
    t.pfn[opFloatCompareGreaterEqual] = &Binary<FCmpGe>;
    t.pfn[opJump] = &HandleJump;
    t.pfn[opJumpRegister] = &HandleJumpRegister;
    t.pfn[opJumpIfClear] = &ConditionalJump<false>;
    t.pfn[opJumpIfSet] = &ConditionalJump<true>;
    t.pfn[opCall] = &HandleCall;
    t.pfn[opCallRegister] = &HandleCallRegister;
    t.pfn[opSysCall] = &HandleSysCall;
    t.pfn[opSysCallRegister] = &HandleSysCallRegister;
    t.pfn[opReturn] = &HandleReturn;
    t.pfn[opPush] = &HandlePush;
    t.pfn[opPop] = &HandlePop;
    t.pfn[opPushRange] = &HandlePushRange;
    t.pfn[opPopRange] = &HandlePopRange;
    t.pfn[opHintGroup] = &HandleHintGroup;
    // The length given here is what ip advances by, so it must agree with the encoding; 5 also
    // makes the handler read the extra operand byte.
    t.pfn[opDoubleGroup] = &GroupHandler<opDoubleGroup, 4>;
    t.pfn[opPackedGroup] = &GroupHandler<opPackedGroup, 4>;
    t.pfn[opPackedImmediateGroup] = &GroupHandler<opPackedImmediateGroup, 5>;
    t.pfn[opVectorGroup] = &GroupHandler<opVectorGroup, 4>;
    t.pfn[opSelectGroup] = &GroupHandler<opSelectGroup, 5>;
    t.pfn[opHostBreak] = &HandleHostBreak;
    t.pfn[opNop] = &HandleNop;
    t.pfn[opEnterNative] = &HandleEnterNative;
    return t;
}

} // namespace

// With 256 entries, a byte-sized opcode can index the table without a range check.
const ConstantTable<InstructionHandler, 256> tableHandlers = MakeHandlers();

} // namespace NXSKovara2Processor
