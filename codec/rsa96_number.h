// Qorda::RSA96Number: the fixed 192-bit integer of the RSA96 cipher, six
// 32-bit words with the least significant first, read as unsigned or as
// two's complement as each operation says.  Every number lives on the stack;
// nothing allocates.
//
// Modular products are formed in full (384 bits) before they are reduced,
// so PowerMod and IsPrime are exact for every modulus up to 2^192 - 1; the
// cipher itself only uses moduli below 2^96.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

namespace Qorda {

struct NSL_EXPORT RSA96Number
{
    enum
    {
        WORDS = 6,
        BITS = 32 * WORDS
    };

    uint32_t m_nWords[WORDS];

    // Values -----------------------------------------------------------------

    // The value zero-extended to 192 bits.
    void SetValue(uint32_t nValue);
    // The value sign-extended to 192 bits.
    void SetSigned(int32_t nValue);
    // The first n words (n at most 6) from the array, the rest zero.
    void SetWords(const uint32_t *pWords, uint32_t nWords);
    static RSA96Number FromValue(uint32_t nValue)
    {
        RSA96Number x;
        x.SetValue(nValue);
        return x;
    }

    // Tests ------------------------------------------------------------------

    bool IsZero() const;
    bool IsOdd() const { return (m_nWords[0] & 1) != 0; }
    // The sign bit of the two's complement reading.
    bool IsNegative() const { return (m_nWords[WORDS - 1] & 0x80000000u) != 0; }
    // Unsigned comparison: negative, zero or positive as this is less than,
    // equal to or greater than x.
    int Compare(const RSA96Number &x) const;
    bool operator==(const RSA96Number &x) const { return Compare(x) == 0; }
    bool operator!=(const RSA96Number &x) const { return Compare(x) != 0; }
    bool operator<(const RSA96Number &x) const { return Compare(x) < 0; }
    bool operator>(const RSA96Number &x) const { return Compare(x) > 0; }
    // The number of significant bits (0 for zero).
    uint32_t BitLength() const;
    bool TestBit(uint32_t nBit) const { return nBit < BITS && ((m_nWords[nBit >> 5] >> (nBit & 31)) & 1) != 0; }

    // Arithmetic in place, modulo 2^192 ------------------------------------

    // this += x; returns the carry out of the top word.
    uint32_t Add(const RSA96Number &x);
    // this -= x; returns the borrow (1 when x was greater, unsigned).
    uint32_t Subtract(const RSA96Number &x);
    void Negate();
    // Logical shifts by one bit; each returns the bit shifted out.
    uint32_t ShiftLeft();
    uint32_t ShiftRight();
    void Or(const RSA96Number &x);
    void Xor(const RSA96Number &x);

    // The low 192 bits of a x b (the same for the unsigned and the two's
    // complement reading).
    static RSA96Number Multiply(const RSA96Number &a, const RSA96Number &b);
    // Unsigned division: n = q x d + r with r < d.  0 on success; 1 for a
    // zero divisor, which leaves q zero and r = n.
    static int Divide(const RSA96Number &n, const RSA96Number &d, RSA96Number *pQuotient, RSA96Number *pRemainder);
    // Signed division of the two's complement values: the magnitudes are
    // divided, the quotient is negative when the signs differ and the
    // remainder takes the sign of n (truncation towards zero).  0 on
    // success; 1 for a zero divisor, as Divide.
    static int DivideSigned(const RSA96Number &n, const RSA96Number &d, RSA96Number *pQuotient,
                            RSA96Number *pRemainder);
    // (a x b) mod m over the full product; 0 for a zero modulus.
    static RSA96Number MultiplyMod(const RSA96Number &a, const RSA96Number &b, const RSA96Number &m);
    // base^exponent mod modulus, base and exponent first reduced modulo the
    // modulus, squaring and multiplying from the lowest exponent bit.  A
    // zero modulus gives 0; modulus 1 gives 0.
    static RSA96Number PowerMod(const RSA96Number &base, const RSA96Number &exponent, const RSA96Number &modulus);
    // The greatest common divisor g of a and b (unsigned) with x and y such
    // that a x + b y = g, the coefficients in two's complement; exact as
    // integers while a and b are below 2^191, and modulo 2^192 always.
    // gcd(a, 0) is a with x = 1 and y = 0.
    static RSA96Number ExtendedGcd(const RSA96Number &a, const RSA96Number &b, RSA96Number *pX, RSA96Number *pY);
    // Miller-Rabin with the twenty prime bases 2 to 71: 2 is prime, 1, 0 and
    // even numbers are not.  Exact for every value below 3.3 x 10^24 (about
    // 2^81), far beyond the 48-bit primes the cipher draws.
    static bool IsPrime(const RSA96Number &n);
};

} // namespace Qorda
