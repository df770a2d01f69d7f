// lrint and its relatives never set errno; without errno the compiler turns
// them into the processor's own rounding conversion (fistp on the x87 unit,
// cvtss2si with SSE) instead of a library call.
#pragma GCC optimize("no-math-errno")

#include "codec/kernels/qdi_sample_convert.h"
#include "base/nsl_processor.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <xmmintrin.h>

// ---------------------------------------------------------------------------
// x87 form: plain scalar code for the x87 unit alone, explicit comparisons
// for the clamping.  The rounding kernels have this form only.
#pragma GCC push_options
#pragma GCC target("fpmath=387,no-sse")

namespace {
namespace x87 {

// The value limited to lo ... hi, a NaN taken as 0; the result is a float
// value exactly, so rounding it afterwards equals rounding first and
// clamping the integer.
inline float Clamp(float value, float lo, float hi)
{
    // Only a NaN differs from itself. It has to be caught first, because both range comparisons
    // below are false for a NaN and would let it through to the integer conversion.
    if (!(value == value))
        return 0.0f;
    if (value < lo)
        return lo;
    if (value > hi)
        return hi;
    return value;
}

void FloatToPcm16(int16_t *destination, ptrdiff_t step, const float *source, int32_t count)
{
    // lrintf follows the rounding mode of the x87 control word, so with ties to even 2.5 gives 2
    // and 3.5 gives 4. Clamping comes first: 40000.0 becomes 32767.0 and fits the cast, where the
    // bare integer 40000 would wrap to -25536.
    for (int32_t i = 0; i < count; ++i)
        destination[i * step] = static_cast<int16_t>(lrintf(Clamp(source[i], -32768.0f, 32767.0f)));
}

void ByteToFloat(float *destination, const uint8_t *source, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        destination[i] = source[i];
}

void SignedByteToFloat(float *destination, const int8_t *source, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        destination[i] = source[i];
}

void FloatToByte(uint8_t *destination, const float *source, int32_t count)
{
    // The clamp keeps the narrowing cast from wrapping: 256.0 is stored as 255, not as 0, and -3.0
    // as 0, not as 253.
    for (int32_t i = 0; i < count; ++i)
        destination[i] = static_cast<uint8_t>(lrintf(Clamp(source[i], 0.0f, 255.0f)));
}

void FloatToSignedByte(int8_t *destination, const float *source, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        destination[i] = static_cast<int8_t>(lrintf(Clamp(source[i], -128.0f, 127.0f)));
}

// A product of two floats is exact in extended precision, so the one
// rounding to single gives the SSE form's result.
void Scale(float *array, float factor, int32_t count)
{
    // Elements go in pairs and the last one of an odd count is handled after the loop: with count
    // 5 the loop covers 0 to 3 and the final statement covers 4.
    for (int32_t i = 0; i + 1 < count; i += 2) {
        array[i] = array[i] * factor;
        array[i + 1] = array[i + 1] * factor;
    }
    if (count & 1)
        array[count - 1] = array[count - 1] * factor;
}

void Multiply(float *destination, const float *source, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        destination[i] = destination[i] * source[i];
}

} // namespace x87
} // namespace

NSL_API int32_t nslRoundToInteger(float value)
{
    if (!(value == value))
        return 0;
    // INT32_MAX has no float form; the nearest float is 2147483648.0, already one too large, so
    // the upper test includes equality. The largest float that passes is 2147483520.0.
    if (value >= 2147483648.0f)
        return INT32_MAX;
    // -2147483648.0 is exactly INT32_MIN and converts correctly, hence the strict comparison here.
    // Rounding cannot push a passed value out of range, since floats this large have no fraction.
    if (value < -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(lrintf(value));
}

NSL_API int64_t nslRoundToInteger64(double value)
{
    if (!(value == value))
        return 0;
    // The same asymmetry as in the 32-bit function: 2^63 is a double but INT64_MAX is not, while
    // -2^63 is both a double and a valid result.
    if (value >= 9223372036854775808.0)
        return INT64_MAX;
    if (value < -9223372036854775808.0)
        return INT64_MIN;
    // llrint is used because its result has at least 64 bits on every platform, while the long
    // returned by lrint may have only 32.
    return static_cast<int64_t>(llrint(value));
}

#pragma GCC pop_options

// ---------------------------------------------------------------------------
// SSE form: eight elements per step with the SSE and MMX instruction sets
// (the float-to-integer conversions and the saturating packs), the rest one
// by one with the same scalar operations.  The byte outputs are streamed
// past the cache and fenced.
namespace {
namespace sse {

// Limits four values to lo ... hi, a NaN taken as 0.
inline __m128 Clamp(__m128 v, __m128 lo, __m128 hi)
{
    // The ordered comparison yields all ones for a number and zero for a NaN, so the AND turns a
    // NaN into +0. This must precede the maximum, which returns its second operand when one is a
    // NaN and would turn it into lo, for instance -32768.
    v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
    // Limiting before the conversion matters because an out-of-range float converts to INT32_MIN:
    // 3e9 would end up as -32768 after the signed pack instead of 32767.
    return _mm_min_ps(_mm_max_ps(v, lo), hi);
}

// One element through the same clamp and conversion as the groups of eight, so a value's result
// does not depend on whether it falls in a group or in the tail. The rounding mode comes from
// MXCSR here, not from the x87 control word.
inline int32_t ClampRound(const float *source, __m128 lo, __m128 hi)
{
    return _mm_cvtss_si32(Clamp(_mm_load_ss(source), lo, hi));
}

// Eight clamped values rounded to 32-bit integers in four MMX words.
struct Rounded8
{
    // Elements 0-1, 2-3, 4-5 and 6-7 in that order, the first of each pair in the low half.
    __m64 a, b, c, d;
};
// The results live in MMX registers, which share the x87 register file, so a caller has to run
// _mm_empty once it has finished with them and before x87 code follows.
inline Rounded8 Round8(const float *source, __m128 lo, __m128 hi)
{
    const __m128 v0 = Clamp(_mm_loadu_ps(source), lo, hi);
    const __m128 v1 = Clamp(_mm_loadu_ps(source + 4), lo, hi);
    // The conversion takes only the two low floats of its operand; movehl brings the two high ones
    // down for the second conversion.
    return {_mm_cvtps_pi32(v0), _mm_cvtps_pi32(_mm_movehl_ps(v0, v0)), _mm_cvtps_pi32(v1),
            _mm_cvtps_pi32(_mm_movehl_ps(v1, v1))};
}

void FloatToPcm16(int16_t *destination, ptrdiff_t step, const float *source, int32_t count)
{
    const __m128 lo = _mm_set1_ps(-32768.0f);
    const __m128 hi = _mm_set1_ps(32767.0f);
    int32_t i = 0;
    // The outer test keeps _mm_empty off the path of short arrays, which use no MMX register.
    if (count >= 8) {
        for (; i + 8 <= count; i += 8) {
            const Rounded8 r = Round8(source + i, lo, hi);
            // The values are already within 16 bits, so the saturating pack only narrows them. Its
            // first operand fills the low words, which keeps elements 0 to 3 in order.
            const __m64 low = _mm_packs_pi32(r.a, r.b);
            const __m64 high = _mm_packs_pi32(r.c, r.d);
            int16_t *d = destination + i * step;
            // The step is arbitrary, so the words are stored singly: with step 2 they land at
            // d[0], d[2] and so on to d[14], and the elements between stay untouched. The
            // extraction zero-extends, giving 65535 for -1, and the cast restores the sign.
            d[0] = static_cast<int16_t>(_mm_extract_pi16(low, 0));
            d[step] = static_cast<int16_t>(_mm_extract_pi16(low, 1));
            d[2 * step] = static_cast<int16_t>(_mm_extract_pi16(low, 2));
            d[3 * step] = static_cast<int16_t>(_mm_extract_pi16(low, 3));
            d[4 * step] = static_cast<int16_t>(_mm_extract_pi16(high, 0));
            d[5 * step] = static_cast<int16_t>(_mm_extract_pi16(high, 1));
            d[6 * step] = static_cast<int16_t>(_mm_extract_pi16(high, 2));
            d[7 * step] = static_cast<int16_t>(_mm_extract_pi16(high, 3));
        }
        // Without this the x87 registers stay marked as occupied, and later x87 loads would
        // overflow the register stack and produce NaNs.
        _mm_empty();
    }
    // Takes what the groups left: with count 19 elements 16 to 18, with a count below 8 all of
    // them.
    for (; i < count; ++i)
        destination[i * step] = static_cast<int16_t>(ClampRound(source + i, lo, hi));
}

void ByteToFloat(float *destination, const uint8_t *source, int32_t count)
{
    int32_t i = 0;
    if (count >= 8) {
        for (; i + 8 <= count; i += 8) {
            __m64 bytes;
            // The copy is an eight-byte load that asks no alignment of the source.
            std::memcpy(&bytes, source + i, 8);
            _mm_storeu_ps(destination + i, _mm_cvtpu8_ps(bytes));
            // The conversion reads only the four low bytes, so the shift by 32 bits moves bytes 4
            // to 7 into their place.
            _mm_storeu_ps(destination + i + 4, _mm_cvtpu8_ps(_mm_srli_si64(bytes, 32)));
        }
        _mm_empty();
    }
    for (; i < count; ++i)
        _mm_store_ss(destination + i, _mm_cvtsi32_ss(_mm_setzero_ps(), source[i]));
}

void SignedByteToFloat(float *destination, const int8_t *source, int32_t count)
{
    int32_t i = 0;
    if (count >= 8) {
        for (; i + 8 <= count; i += 8) {
            __m64 bytes;
            std::memcpy(&bytes, source + i, 8);
            // The signed conversion extends the sign: the byte 0x80 becomes -128.0, where the
            // unsigned one would give 128.0.
            _mm_storeu_ps(destination + i, _mm_cvtpi8_ps(bytes));
            _mm_storeu_ps(destination + i + 4, _mm_cvtpi8_ps(_mm_srli_si64(bytes, 32)));
        }
        _mm_empty();
    }
    for (; i < count; ++i)
        _mm_store_ss(destination + i, _mm_cvtsi32_ss(_mm_setzero_ps(), source[i]));
}

void FloatToByte(uint8_t *destination, const float *source, int32_t count)
{
    const __m128 lo = _mm_setzero_ps();
    const __m128 hi = _mm_set1_ps(255.0f);
    int32_t i = 0;
    if (count >= 8) {
        for (; i + 8 <= count; i += 8) {
            const Rounded8 r = Round8(source + i, lo, hi);
            // The first packs are signed but leave 0 to 255 unchanged; the second must saturate as
            // unsigned, since a signed pack to bytes would cut 200 down to 127.
            const __m64 bytes = _mm_packs_pu16(_mm_packs_pi32(r.a, r.b), _mm_packs_pi32(r.c, r.d));
            _mm_stream_pi(reinterpret_cast<__m64 *>(destination + i), bytes);
        }
        // Streamed stores are weakly ordered. The fence makes them visible before any later store,
        // such as a flag telling another thread that the buffer is ready.
        _mm_sfence();
        _mm_empty();
    }
    for (; i < count; ++i)
        destination[i] = static_cast<uint8_t>(ClampRound(source + i, lo, hi));
}

void FloatToSignedByte(int8_t *destination, const float *source, int32_t count)
{
    const __m128 lo = _mm_set1_ps(-128.0f);
    const __m128 hi = _mm_set1_ps(127.0f);
    int32_t i = 0;
    if (count >= 8) {
        for (; i + 8 <= count; i += 8) {
            const Rounded8 r = Round8(source + i, lo, hi);
            // Signed saturation in both packs keeps negative values; the unsigned byte pack would
            // turn -5 into 0.
            const __m64 bytes = _mm_packs_pi16(_mm_packs_pi32(r.a, r.b), _mm_packs_pi32(r.c, r.d));
            _mm_stream_pi(reinterpret_cast<__m64 *>(destination + i), bytes);
        }
        _mm_sfence();
        _mm_empty();
    }
    for (; i < count; ++i)
        destination[i] = static_cast<int8_t>(ClampRound(source + i, lo, hi));
}

void Scale(float *array, float factor, int32_t count)
{
    const __m128 f = _mm_set1_ps(factor);
    int32_t i = 0;
    // Only XMM registers are used here, so no _mm_empty is needed.
    for (; i + 8 <= count; i += 8) {
        _mm_storeu_ps(array + i, _mm_mul_ps(_mm_loadu_ps(array + i), f));
        _mm_storeu_ps(array + i + 4, _mm_mul_ps(_mm_loadu_ps(array + i + 4), f));
    }
    for (; i < count; ++i)
        _mm_store_ss(array + i, _mm_mul_ss(_mm_load_ss(array + i), f));
}

void Multiply(float *destination, const float *source, int32_t count)
{
    int32_t i = 0;
    // Aligned loads and stores fault on an address that is not a multiple of 16. One test is
    // enough, because each pass advances by 32 bytes. The source is not tested and is loaded
    // unaligned in both branches.
    if ((reinterpret_cast<uintptr_t>(destination) & 15) == 0) {
        for (; i + 8 <= count; i += 8) {
            _mm_store_ps(destination + i,
                         _mm_mul_ps(_mm_load_ps(destination + i), _mm_loadu_ps(source + i)));
            _mm_store_ps(destination + i + 4,
                         _mm_mul_ps(_mm_load_ps(destination + i + 4), _mm_loadu_ps(source + i + 4)));
        }
    } else {
        for (; i + 8 <= count; i += 8) {
            _mm_storeu_ps(destination + i,
                          _mm_mul_ps(_mm_loadu_ps(destination + i), _mm_loadu_ps(source + i)));
            _mm_storeu_ps(destination + i + 4,
                          _mm_mul_ps(_mm_loadu_ps(destination + i + 4), _mm_loadu_ps(source + i + 4)));
        }
    }
    // Finishes either branch, continuing from the index at which its loop stopped.
    for (; i < count; ++i)
        _mm_store_ss(destination + i, _mm_mul_ss(_mm_load_ss(destination + i), _mm_load_ss(source + i)));
}

} // namespace sse

bool UseSse()
{
    // The SSE flag alone suffices for the MMX-register operations above, since the word
    // extraction, the streaming store and the fence were introduced with SSE.
    return (nglGetProcessorType() & NSL_PROCESSOR_SSE) != 0;
}

} // namespace

NSL_API void ConvertFloatToPcm16(int16_t *destination, int32_t step, const float *source,
                                 int32_t count)
{
    // Returns before the processor query and before either pointer is used.
    if (count <= 0)
        return;
    if (UseSse())
        sse::FloatToPcm16(destination, step, source, count);
    else
        x87::FloatToPcm16(destination, step, source, count);
}

NSL_API void ConvertByteArrayToFloat(float *destination, const uint8_t *source, int32_t count)
{
    if (count <= 0)
        return;
    if (UseSse())
        sse::ByteToFloat(destination, source, count);
    else
        x87::ByteToFloat(destination, source, count);
}

NSL_API void ConvertSignedByteArrayToFloat(float *destination, const int8_t *source,
                                           int32_t count)
{
    if (count <= 0)
        return;
    if (UseSse())
        sse::SignedByteToFloat(destination, source, count);
    else
        x87::SignedByteToFloat(destination, source, count);
}

NSL_API void ConvertFloatToByteArray(uint8_t *destination, const float *source, int32_t count)
{
    if (count <= 0)
        return;
    if (UseSse())
        sse::FloatToByte(destination, source, count);
    else
        x87::FloatToByte(destination, source, count);
}

NSL_API void ConvertFloatToSignedByteArray(int8_t *destination, const float *source,
                                           int32_t count)
{
    if (count <= 0)
        return;
    if (UseSse())
        sse::FloatToSignedByte(destination, source, count);
    else
        x87::FloatToSignedByte(destination, source, count);
}

NSL_API void ScaleFloatArray(float *array, float factor, int32_t count)
{
    // The x87 form relies on this test: for a count of -1 its loop would not run, but the low bit
    // is set and it would write array[-2].
    if (count <= 0)
        return;
    if (UseSse())
        sse::Scale(array, factor, count);
    else
        x87::Scale(array, factor, count);
}

// The same array may be passed twice to square its elements, as both operands are loaded before
// the store. Arrays that overlap partly can give different results in the two forms, because the
// SSE form loads four elements before it stores any of them.
NSL_API void MultiplyFloatArrays(float *destination, const float *source, int32_t count)
{
    if (count <= 0)
        return;
    if (UseSse())
        sse::Multiply(destination, source, count);
    else
        x87::Multiply(destination, source, count);
}
