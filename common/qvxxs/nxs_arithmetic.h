// The arithmetic of the processor's two-register forms, shared by the
// interpreter's handlers and the JIT's routines so that both engines compute
// the very same bits.
#pragma once

#include "base/nsl_export.h"
#include "common/qvxxs/nxs_value_forms.h"

#include <cstdint>

namespace NXSKovara2Processor {
namespace Arithmetic {

typedef uint64_t U64;
typedef int64_t S64;

inline U64 Add(U64 a, U64 b)
{
    return a + b;
}
inline U64 Sub(U64 a, U64 b)
{
    return a - b;
}
inline U64 Mul(U64 a, U64 b)
{
    return a * b;
}
inline U64 And(U64 a, U64 b)
{
    return a & b;
}
inline U64 Or(U64 a, U64 b)
{
    return a | b;
}
inline U64 Xor(U64 a, U64 b)
{
    return a ^ b;
}
inline U64 Srl(U64 a, U64 b)
{
    return a >> (b & 63);
}
inline U64 Sra(U64 a, U64 b)
{
    return static_cast<U64>(static_cast<S64>(a) >> (b & 63));
}
inline U64 Sll(U64 a, U64 b)
{
    return a << (b & 63);
}
inline U64 SxD(U64, U64 b)
{
    return static_cast<U64>(static_cast<S64>(static_cast<int32_t>(b)));
}
inline U64 SxW(U64, U64 b)
{
    return static_cast<U64>(static_cast<S64>(static_cast<int16_t>(b)));
}
inline U64 SxB(U64, U64 b)
{
    return static_cast<U64>(static_cast<S64>(static_cast<int8_t>(b)));
}
inline U64 MulDQ(U64 a, U64 b)
{
    return static_cast<U64>(static_cast<uint32_t>(a)) * static_cast<uint32_t>(b);
}
inline U64 IMulDQ(U64 a, U64 b)
{
    return static_cast<U64>(static_cast<S64>(static_cast<int32_t>(a)) * static_cast<int32_t>(b));
}
inline U64 True(bool b)
{
    return b ? ~0ull : 0;
}
inline U64 CmpNe(U64 a, U64 b)
{
    return True(a != b);
}
inline U64 CmpEq(U64 a, U64 b)
{
    return True(a == b);
}
inline U64 CmpLt(U64 a, U64 b)
{
    return True(static_cast<S64>(a) < static_cast<S64>(b));
}
inline U64 CmpLe(U64 a, U64 b)
{
    return True(static_cast<S64>(a) <= static_cast<S64>(b));
}
inline U64 CmpGt(U64 a, U64 b)
{
    return True(static_cast<S64>(a) > static_cast<S64>(b));
}
inline U64 CmpGe(U64 a, U64 b)
{
    return True(static_cast<S64>(a) >= static_cast<S64>(b));
}
inline U64 CmpC(U64 a, U64 b)
{
    return True(a < b);
}
inline U64 CmpCz(U64 a, U64 b)
{
    return True(a <= b);
}
inline U64 FCmpNe(U64 a, U64 b)
{
    return True(AsDouble(a) != AsDouble(b));
}
inline U64 FCmpEq(U64 a, U64 b)
{
    return True(AsDouble(a) == AsDouble(b));
}
inline U64 FCmpLt(U64 a, U64 b)
{
    return True(AsDouble(a) < AsDouble(b));
}
inline U64 FCmpLe(U64 a, U64 b)
{
    return True(AsDouble(a) <= AsDouble(b));
}
inline U64 FCmpGt(U64 a, U64 b)
{
    return True(AsDouble(a) > AsDouble(b));
}
inline U64 FCmpGe(U64 a, U64 b)
{
    return True(AsDouble(a) >= AsDouble(b));
}
// SSE2 with d as the first operand, so a NaN of d wins as the hardware
// decides and compiled code gives the same bits.
inline U64 FAdd(U64 a, U64 b)
{
    return Bits(_mm_cvtsd_f64(AddSD(_mm_set_sd(AsDouble(a)), _mm_set_sd(AsDouble(b)))));
}
inline U64 FSub(U64 a, U64 b)
{
    return Bits(_mm_cvtsd_f64(SubSD(_mm_set_sd(AsDouble(a)), _mm_set_sd(AsDouble(b)))));
}
inline U64 FMul(U64 a, U64 b)
{
    return Bits(_mm_cvtsd_f64(MulSD(_mm_set_sd(AsDouble(a)), _mm_set_sd(AsDouble(b)))));
}
inline U64 FDiv(U64 a, U64 b)
{
    return Bits(_mm_cvtsd_f64(DivSD(_mm_set_sd(AsDouble(a)), _mm_set_sd(AsDouble(b)))));
}

// INT64_MIN / -1 gives INT64_MIN with remainder 0 instead of a host trap.
// Whether both values fit in 32 bits (signed): their quotient and remainder
// are then the 32-bit division's (with a divisor other than -1 nothing
// overflows), which costs a fraction of the 64-bit routine's.
inline bool BothFit32(S64 a, S64 b)
{
    return a == static_cast<int32_t>(a) && b == static_cast<int32_t>(b);
}

inline S64 SignedQuotient(S64 a, S64 b)
{
    if (b == -1)
        return static_cast<S64>(0 - static_cast<U64>(a));
    if (BothFit32(a, b))
        return static_cast<int32_t>(a) / static_cast<int32_t>(b);
    return a / b;
}

inline S64 SignedRemainder(S64 a, S64 b)
{
    if (b == -1)
        return 0;
    if (BothFit32(a, b))
        return static_cast<int32_t>(a) % static_cast<int32_t>(b);
    return a % b;
}

// The six division forms (0 div, 1 mod, 2 div.qd, 3 idiv.qd, 4 mod.qd,
// 5 imod.qd) for a divisor the caller has found non-zero.
inline U64 Divide(int nForm, U64 a, U64 s)
{
    const U64 b = nForm >= 2 ? static_cast<uint32_t>(s) : s;
    switch (nForm)
    {
    case 0:
        return static_cast<U64>(SignedQuotient(static_cast<S64>(a), static_cast<S64>(b)));
    case 1:
        return static_cast<U64>(SignedRemainder(static_cast<S64>(a), static_cast<S64>(b)));
    case 2:
        return a / b;
    case 3:
        return static_cast<U64>(SignedQuotient(static_cast<S64>(a), static_cast<int32_t>(s)));
    case 4:
        return a % b;
    default:
        return static_cast<U64>(SignedRemainder(static_cast<S64>(a), static_cast<int32_t>(s)));
    }
}

// The immediate shifts: a count of 64 or more shifts everything out (the
// arithmetic shift fills with the sign).
inline U64 ShiftRightLogicalImm(U64 v, uint32_t n)
{
    return n >= 64 ? 0 : v >> n;
}

inline U64 ShiftRightArithImm(U64 v, uint32_t n)
{
    return static_cast<U64>(static_cast<S64>(v) >> (n >= 64 ? 63 : n));
}

inline U64 ShiftLeftImm(U64 v, uint32_t n)
{
    return n >= 64 ? 0 : v << n;
}

// The rounding conversion and the integer-to-double conversion.
inline U64 ConvertF2I(U64 v)
{
    return static_cast<U64>(RoundToInteger64(AsDouble(v)));
}

inline U64 ConvertI2F(U64 v)
{
    return Bits(static_cast<double>(static_cast<S64>(v)));
}

} // namespace Arithmetic

class Context;

// One operation of the extended groups 0xE1 to 0xE5 as the interpreter
// performs it (sub-operation f on d and s, x the immediate byte of 0xE3 or
// the register b of 0xE5): 0 when done, 1 when f is undefined or a register
// pair does not fit (nothing changed; the instruction is invalid).
NSL_EXPORT int ExecuteGroupOperation(Context *c, uint32_t nGroup, uint32_t f, uint32_t d, uint32_t s, uint32_t x);

} // namespace NXSKovara2Processor
