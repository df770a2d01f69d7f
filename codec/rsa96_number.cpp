/*
 * Implements fixed 192-bit integer arithmetic and, on top of it, the modular power, extended gcd
 * and primality test of the cipher. Divide and MultiplyMod both hand their words to LongDivide,
 * which copes with a 6-word number as well as the 12-word product that MultiplyMod builds.
 * PowerMod repeats MultiplyMod, and IsPrime repeats PowerMod and MultiplyMod. Numbers are plain
 * word arrays with no sign flag; DivideSigned and ExtendedGcd treat the top bit as a two's
 * complement sign by convention only.
 */
#include "codec/rsa96_number.h"

namespace Qorda {

namespace {

// The bases of the primality test, in the order they are tried.
constexpr uint32_t kPrimeBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71};

// Bits in an array of words up to its highest set bit.
uint32_t BitLengthOf(const uint32_t *pWords, uint32_t nWords)
{
    // The scan runs from the top word down, and the zero test must stay because __builtin_clz is
    // undefined for 0. For the words {5, 1} word 1 has 31 leading zeros, so the result is 32 + 32
    // - 31 = 33.
    for (uint32_t i = nWords; i-- > 0;) {
        const uint32_t w = pWords[i];
        if (w != 0)
            return 32 * i + 32 - static_cast<uint32_t>(__builtin_clz(w));
    }
    return 0;
}

// Long division of a number of nWords words (at most 12) by d (not zero),
// one 32-bit quotient digit at a time with the estimate-and-correct step of
// schoolbook division on normalised operands: the remainder, and the
// quotient's low 192 bits when asked for.
void LongDivide(const uint32_t *pWords, uint32_t nWords, const RSA96Number &d, RSA96Number *pQuotient,
                RSA96Number &r)
{
    constexpr uint32_t kMaxWords = 2 * RSA96Number::WORDS;
    uint32_t q[kMaxWords] = {};
    r.SetValue(0);

    // Leading zero words are dropped from both operands, so that m and n count significant words.
    // The loop over d has no lower bound of its own: it ends only because d is not zero, which
    // callers must check first.
    uint32_t m = nWords;
    while (m > 0 && pWords[m - 1] == 0)
        --m;
    uint32_t n = RSA96Number::WORDS;
    while (d.m_nWords[n - 1] == 0)
        --n;

    if (m < n) {
        // The divisor is the larger: quotient 0, the number is the remainder.
        for (uint32_t i = 0; i < m; ++i)
            r.m_nWords[i] = pWords[i];
    } else if (n == 1) {
        // With a one-word divisor the remainder stays below v, so (rem << 32 | word) / v fits in
        // 32 bits and no estimate is needed. The general branch could not serve here, as it reads
        // vn[n - 2].
        const uint64_t v = d.m_nWords[0];
        uint64_t rem = 0;
        for (uint32_t i = m; i-- > 0;) {
            const uint64_t cur = (rem << 32) | pWords[i];
            q[i] = static_cast<uint32_t>(cur / v);
            rem = cur % v;
        }
        r.m_nWords[0] = static_cast<uint32_t>(rem);
    } else {
        // Normalise: shift both so that the divisor's top bit is set, which
        // keeps every digit estimate at most two above the true digit.
        const int s = __builtin_clz(d.m_nWords[n - 1]);
        uint32_t vn[RSA96Number::WORDS];
        uint32_t un[kMaxWords + 1];
        for (uint32_t i = n - 1; i > 0; --i)
            vn[i] = (d.m_nWords[i] << s) | (s != 0 ? d.m_nWords[i - 1] >> (32 - s) : 0);
        vn[0] = d.m_nWords[0] << s;
        // The shifted number needs one word more than the original, to catch the bits pushed out
        // of its top word. The first quotient digit reads it as un[j + n].
        un[m] = s != 0 ? pWords[m - 1] >> (32 - s) : 0;
        for (uint32_t i = m - 1; i > 0; --i)
            un[i] = (pWords[i] << s) | (s != 0 ? pWords[i - 1] >> (32 - s) : 0);
        un[0] = pWords[0] << s;

        for (uint32_t j = m - n + 1; j-- > 0;) {
            // The digit is estimated from the top two words of the running remainder over the
            // divisor's top word, then lowered while the divisor's second word shows it to be too
            // big. Once rhat passes 32 bits the test cannot succeed any more, and rhat << 32 would
            // lose bits, so the loop must stop there.
            const uint64_t top = (static_cast<uint64_t>(un[j + n]) << 32) | un[j + n - 1];
            uint64_t qhat = top / vn[n - 1];
            uint64_t rhat = top % vn[n - 1];
            while (qhat > 0xFFFFFFFFu || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
                --qhat;
                rhat += vn[n - 1];
                if (rhat > 0xFFFFFFFFu)
                    break;
            }
            // un[j .. j + n] -= qhat x vn.
            int64_t borrow = 0;
            uint64_t carry = 0;
            for (uint32_t i = 0; i < n; ++i) {
                const uint64_t p = qhat * vn[i] + carry;
                carry = p >> 32;
                // The borrow is 0 or negative and is added, not subtracted. The right shift of the
                // signed t carries the sign into the next word, while the multiplication's own
                // carry travels separately in carry.
                const int64_t t = static_cast<int64_t>(un[i + j]) - static_cast<int64_t>(p & 0xFFFFFFFFu) + borrow;
                un[i + j] = static_cast<uint32_t>(t);
                borrow = t >> 32;
            }
            const int64_t t = static_cast<int64_t>(un[j + n]) - static_cast<int64_t>(carry) + borrow;
            un[j + n] = static_cast<uint32_t>(t);
            if (t < 0) {
                // The estimate was one too large: add the divisor back.
                --qhat;
                uint64_t c = 0;
                for (uint32_t i = 0; i < n; ++i) {
                    c += static_cast<uint64_t>(un[i + j]) + vn[i];
                    un[i + j] = static_cast<uint32_t>(c);
                    c >>= 32;
                }
                // The carry out of the add-back cancels the borrow that made t negative, so the
                // top word returns to zero by wrapping.
                un[j + n] += static_cast<uint32_t>(c);
            }
            q[j] = static_cast<uint32_t>(qhat);
        }
        for (uint32_t i = 0; i < n; ++i)
            r.m_nWords[i] = (un[i] >> s) | (s != 0 ? un[i + 1] << (32 - s) : 0);
    }
    // The quotient is written last, from the local array, so pQuotient may be the same object as
    // the dividend or divisor. Digits above the sixth word are dropped.
    if (pQuotient != nullptr)
        pQuotient->SetWords(q, RSA96Number::WORDS);
}

// The magnitude of a two's complement value.
RSA96Number Magnitude(const RSA96Number &x)
{
    // The value -2^191 negates to itself, but its words read as unsigned are 2^191, which is the
    // right magnitude for Divide.
    RSA96Number m = x;
    if (m.IsNegative())
        m.Negate();
    return m;
}

} // namespace

void RSA96Number::SetValue(uint32_t nValue)
{
    m_nWords[0] = nValue;
    for (int i = 1; i < WORDS; ++i)
        m_nWords[i] = 0;
}

void RSA96Number::SetSigned(int32_t nValue)
{
    m_nWords[0] = static_cast<uint32_t>(nValue);
    const uint32_t nFill = nValue < 0 ? 0xFFFFFFFFu : 0;
    for (int i = 1; i < WORDS; ++i)
        m_nWords[i] = nFill;
}

void RSA96Number::SetWords(const uint32_t *pWords, uint32_t nWords)
{
    for (uint32_t i = 0; i < WORDS; ++i)
        m_nWords[i] = i < nWords ? pWords[i] : 0;
}

bool RSA96Number::IsZero() const
{
    uint32_t n = 0;
    for (int i = 0; i < WORDS; ++i)
        n |= m_nWords[i];
    return n == 0;
}

int RSA96Number::Compare(const RSA96Number &x) const
{
    for (int i = WORDS; i-- > 0;) {
        if (m_nWords[i] != x.m_nWords[i])
            return m_nWords[i] < x.m_nWords[i] ? -1 : 1;
    }
    return 0;
}

uint32_t RSA96Number::BitLength() const
{
    return BitLengthOf(m_nWords, WORDS);
}

uint32_t RSA96Number::Add(const RSA96Number &x)
{
    uint64_t nCarry = 0;
    for (int i = 0; i < WORDS; ++i) {
        nCarry += static_cast<uint64_t>(m_nWords[i]) + x.m_nWords[i];
        m_nWords[i] = static_cast<uint32_t>(nCarry);
        nCarry >>= 32;
    }
    return static_cast<uint32_t>(nCarry);
}

uint32_t RSA96Number::Subtract(const RSA96Number &x)
{
    uint32_t nBorrow = 0;
    for (int i = 0; i < WORDS; ++i) {
        // The difference is never below -2^32, so bit 63 of the wrapped 64-bit result is set
        // exactly when this word had to borrow.
        const uint64_t v = static_cast<uint64_t>(m_nWords[i]) - x.m_nWords[i] - nBorrow;
        m_nWords[i] = static_cast<uint32_t>(v);
        nBorrow = static_cast<uint32_t>(v >> 63);
    }
    return nBorrow;
}

void RSA96Number::Negate()
{
    // Two's complement negation: invert each word and add one, the carry running upwards. Zero
    // stays zero, because the carry passes through all six words and is dropped.
    uint32_t nCarry = 1;
    for (int i = 0; i < WORDS; ++i) {
        const uint64_t v = static_cast<uint64_t>(~m_nWords[i]) + nCarry;
        m_nWords[i] = static_cast<uint32_t>(v);
        nCarry = static_cast<uint32_t>(v >> 32);
    }
}

uint32_t RSA96Number::ShiftLeft()
{
    const uint32_t nOut = m_nWords[WORDS - 1] >> 31;
    // The words are shifted from the top down, so that each takes the high bit of its lower
    // neighbour before that neighbour changes. ShiftRight goes the other way for the same reason.
    for (int i = WORDS - 1; i > 0; --i)
        m_nWords[i] = (m_nWords[i] << 1) | (m_nWords[i - 1] >> 31);
    m_nWords[0] <<= 1;
    return nOut;
}

uint32_t RSA96Number::ShiftRight()
{
    const uint32_t nOut = m_nWords[0] & 1;
    for (int i = 0; i < WORDS - 1; ++i)
        m_nWords[i] = (m_nWords[i] >> 1) | (m_nWords[i + 1] << 31);
    m_nWords[WORDS - 1] >>= 1;
    return nOut;
}

void RSA96Number::Or(const RSA96Number &x)
{
    for (int i = 0; i < WORDS; ++i)
        m_nWords[i] |= x.m_nWords[i];
}

void RSA96Number::Xor(const RSA96Number &x)
{
    for (int i = 0; i < WORDS; ++i)
        m_nWords[i] ^= x.m_nWords[i];
}

RSA96Number RSA96Number::Multiply(const RSA96Number &a, const RSA96Number &b)
{
    RSA96Number p;
    p.SetValue(0);
    for (int i = 0; i < WORDS; ++i) {
        if (a.m_nWords[i] == 0)
            continue;
        uint64_t nCarry = 0;
        // Products landing at word 6 or above are left out, which is what reduces the result
        // modulo 2^192. The sum cannot overflow 64 bits: (2^32 - 1)^2 plus two values of up to
        // 2^32 - 1 is exactly 2^64 - 1.
        for (int j = 0; i + j < WORDS; ++j) {
            nCarry += static_cast<uint64_t>(a.m_nWords[i]) * b.m_nWords[j] + p.m_nWords[i + j];
            p.m_nWords[i + j] = static_cast<uint32_t>(nCarry);
            nCarry >>= 32;
        }
    }
    return p;
}

int RSA96Number::Divide(const RSA96Number &n, const RSA96Number &d, RSA96Number *pQuotient,
                        RSA96Number *pRemainder)
{
    if (d.IsZero()) {
        if (pQuotient != nullptr)
            pQuotient->SetValue(0);
        if (pRemainder != nullptr)
            *pRemainder = n;
        return 1;
    }
    // LongDivide clears its remainder before it reads the operands, so it must get a separate
    // object. The local r lets callers pass n or d as pRemainder.
    RSA96Number r;
    LongDivide(n.m_nWords, WORDS, d, pQuotient, r);
    if (pRemainder != nullptr)
        *pRemainder = r;
    return 0;
}

int RSA96Number::DivideSigned(const RSA96Number &n, const RSA96Number &d, RSA96Number *pQuotient,
                              RSA96Number *pRemainder)
{
    RSA96Number q, r;
    const int nResult = Divide(Magnitude(n), Magnitude(d), &q, &r);
    if (nResult != 0) {
        if (pQuotient != nullptr)
            pQuotient->SetValue(0);
        if (pRemainder != nullptr)
            *pRemainder = n;
        return nResult;
    }
    // Signs are put back after the unsigned division. For -7 / 2 the magnitudes give 3 and 1, and
    // the results become -3 and -1, which still satisfies -3 x 2 - 1 = -7.
    if (n.IsNegative() != d.IsNegative())
        q.Negate();
    if (n.IsNegative())
        r.Negate();
    if (pQuotient != nullptr)
        *pQuotient = q;
    if (pRemainder != nullptr)
        *pRemainder = r;
    return 0;
}

RSA96Number RSA96Number::MultiplyMod(const RSA96Number &a, const RSA96Number &b, const RSA96Number &m)
{
    RSA96Number r;
    if (m.IsZero()) {
        r.SetValue(0);
        return r;
    }
    uint32_t nProduct[2 * WORDS] = {};
    for (int i = 0; i < WORDS; ++i) {
        if (a.m_nWords[i] == 0)
            continue;
        uint64_t nCarry = 0;
        for (int j = 0; j < WORDS; ++j) {
            nCarry += static_cast<uint64_t>(a.m_nWords[i]) * b.m_nWords[j] + nProduct[i + j];
            nProduct[i + j] = static_cast<uint32_t>(nCarry);
            nCarry >>= 32;
        }
        // Plain assignment is enough here: earlier rows reached at most word i + 5, so word i + 6
        // still holds zero.
        nProduct[i + WORDS] = static_cast<uint32_t>(nCarry);
    }
    LongDivide(nProduct, 2 * WORDS, m, nullptr, r);
    return r;
}

RSA96Number RSA96Number::PowerMod(const RSA96Number &base, const RSA96Number &exponent, const RSA96Number &modulus)
{
    RSA96Number result;
    if (modulus.IsZero()) {
        result.SetValue(0);
        return result;
    }
    RSA96Number b, e;
    Divide(base, modulus, nullptr, &b);
    Divide(exponent, modulus, nullptr, &e);
    // Starting from 1 mod modulus rather than 1 makes modulus 1 give 0 even when the loop does not
    // run.
    Divide(FromValue(1), modulus, nullptr, &result);
    // For 3^5 mod 7 the exponent bits are 101: bit 0 makes the result 3, b goes 3, 2, 4 by
    // squaring, and bit 2 gives 3 x 4 mod 7 = 5. The squaring after the last bit is skipped
    // because nothing would use it.
    for (uint32_t nBit = 0, nBits = e.BitLength(); nBit < nBits; ++nBit) {
        if (e.TestBit(nBit))
            result = MultiplyMod(result, b, modulus);
        if (nBit + 1 < nBits)
            b = MultiplyMod(b, b, modulus);
    }
    return result;
}

RSA96Number RSA96Number::ExtendedGcd(const RSA96Number &a, const RSA96Number &b, RSA96Number *pX, RSA96Number *pY)
{
    // The loop keeps r0 = a s0 + b t0 and r1 = a s1 + b t1, modulo 2^192. For a = 17 and b = 5 the
    // quotients are 3, 2 and 2, ending with r0 = 1, s0 = -2 and t0 = 7, and indeed -34 + 35 = 1.
    // Negative coefficients appear as wrapped values, so a caller wanting a modular inverse must
    // handle the sign.
    RSA96Number r0 = a, r1 = b;
    RSA96Number s0 = FromValue(1), s1 = FromValue(0);
    RSA96Number t0 = FromValue(0), t1 = FromValue(1);
    while (!r1.IsZero()) {
        RSA96Number q, r;
        Divide(r0, r1, &q, &r);
        r0 = r1;
        r1 = r;
        RSA96Number s = s0;
        s.Subtract(Multiply(q, s1));
        s0 = s1;
        s1 = s;
        RSA96Number t = t0;
        t.Subtract(Multiply(q, t1));
        t0 = t1;
        t1 = t;
    }
    if (pX != nullptr)
        *pX = s0;
    if (pY != nullptr)
        *pY = t0;
    return r0;
}

bool RSA96Number::IsPrime(const RSA96Number &n)
{
    const RSA96Number one = FromValue(1);
    if (n == FromValue(2))
        return true;
    if (!n.IsOdd() || n.Compare(one) <= 0)
        return false;

    // Splits n - 1 into an odd d times a power of two. The loop ends because n is odd and above 1
    // here, so n - 1 is even and not zero.
    RSA96Number nMinusOne = n;
    nMinusOne.Subtract(one);
    RSA96Number d = nMinusOne;
    while (!d.IsOdd())
        d.ShiftRight();

    for (uint32_t nBase : kPrimeBases) {
        const RSA96Number a = FromValue(nBase);
        // The bases ascend, so reaching one that is not below n means n has passed with all the
        // smaller ones. For n = 3 only base 2 is tried.
        if (a.Compare(n) >= 0)
            return true;
        RSA96Number y = PowerMod(a, d, n);
        RSA96Number t = d;
        // t follows the exponent that y stands for and doubles with each squaring, up to n - 1.
        // For n = 13 and base 2, d is 3 and y is 8; one squaring gives 64 mod 13 = 12 = n - 1, a
        // pass.
        while (t != nMinusOne && y != one && y != nMinusOne) {
            y = MultiplyMod(y, y, n);
            t.ShiftLeft();
        }
        // An odd t means no squaring took place, so y was 1 at once, which is also a pass.
        // Reaching 1 only after squaring, or never meeting n - 1, proves n composite.
        if (y != nMinusOne && !t.IsOdd())
            return false;
    }
    return true;
}

} // namespace Qorda
