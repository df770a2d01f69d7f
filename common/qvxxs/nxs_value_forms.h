// The value forms the processor's handlers and group functions share: the
// typed reads and writes of memory access, the 64-bit rounding conversion
// and the bit views of doubles.  Inline, so that the interpreter and the
// JIT's helper routines compute the very same bits.
#pragma once

#include "common/qvxxs/nxs_instruction.h"

#include <cstdint>
#include <cstring>
#include <emmintrin.h>

namespace NXSKovara2Processor {

inline double AsDouble(uint64_t v)
{
    double d;
    memcpy(&d, &v, 8);
    return d;
}

inline uint64_t Bits(double d)
{
    uint64_t v;
    memcpy(&v, &d, 8);
    return v;
}

// The x87 integer store with the current rounding mode (nearest-even):
// NaN and values out of range give 0x8000000000000000.
inline int64_t RoundToInteger64(double x)
{
    int64_t r;
    __asm__("fistpll %0" : "=m"(r) : "t"(x) : "st");
    return r;
}

// The SSE2 arithmetic with d as the destination operand, written out so
// that the compiler cannot commute an addition or a multiplication: with
// two NaN operands the hardware returns the destination's, and compiled
// code must see the same bits.
#define NXS_SSE_OPERATION(name, instruction, type)                                                                     \
    inline type name(type d, type s)                                                                                   \
    {                                                                                                                  \
        __asm__(instruction " %1, %0" : "+x"(d) : "x"(s));                                                             \
        return d;                                                                                                      \
    }
NXS_SSE_OPERATION(AddSD, "addsd", __m128d)
NXS_SSE_OPERATION(SubSD, "subsd", __m128d)
NXS_SSE_OPERATION(MulSD, "mulsd", __m128d)
NXS_SSE_OPERATION(DivSD, "divsd", __m128d)
NXS_SSE_OPERATION(AddSS, "addss", __m128)
NXS_SSE_OPERATION(SubSS, "subss", __m128)
NXS_SSE_OPERATION(MulSS, "mulss", __m128)
NXS_SSE_OPERATION(DivSS, "divss", __m128)
NXS_SSE_OPERATION(MaxSS, "maxss", __m128)
NXS_SSE_OPERATION(MinSS, "minss", __m128)
NXS_SSE_OPERATION(AddPS, "addps", __m128)
NXS_SSE_OPERATION(SubPS, "subps", __m128)
NXS_SSE_OPERATION(MulPS, "mulps", __m128)
NXS_SSE_OPERATION(DivPS, "divps", __m128)
NXS_SSE_OPERATION(MaxPS, "maxps", __m128)
NXS_SSE_OPERATION(MinPS, "minps", __m128)
#undef NXS_SSE_OPERATION

// A load of data type T: sign or zero extension, single to double.
inline uint64_t ReadTyped(int nType, const uint8_t *p)
{
    switch (nType & 7)
    {
    case dataInt64: {
        uint64_t v;
        memcpy(&v, p, 8);
        return v;
    }
    case dataInt32: {
        int32_t v;
        memcpy(&v, p, 4);
        return static_cast<uint64_t>(static_cast<int64_t>(v));
    }
    case dataInt16: {
        int16_t v;
        memcpy(&v, p, 2);
        return static_cast<uint64_t>(static_cast<int64_t>(v));
    }
    case dataInt8:
        return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(*p)));
    case dataFloat: {
        float f;
        memcpy(&f, p, 4);
        return Bits(_mm_cvtsd_f64(_mm_cvtss_sd(_mm_setzero_pd(), _mm_set_ss(f))));
    }
    case dataUInt32: {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    case dataUInt16: {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    default:
        return *p;
    }
}

// A store of data type T: the low bytes, double to single (nearest).
inline void WriteTyped(int nType, uint8_t *p, uint64_t v)
{
    switch (nType & 7)
    {
    case dataInt64:
        memcpy(p, &v, 8);
        break;
    case dataInt32:
    case dataUInt32:
        memcpy(p, &v, 4);
        break;
    case dataInt16:
    case dataUInt16:
        memcpy(p, &v, 2);
        break;
    case dataFloat: {
        const float f = _mm_cvtss_f32(_mm_cvtsd_ss(_mm_setzero_ps(), _mm_set_sd(AsDouble(v))));
        memcpy(p, &f, 4);
        break;
    }
    default:
        *p = static_cast<uint8_t>(v);
        break;
    }
}

} // namespace NXSKovara2Processor
