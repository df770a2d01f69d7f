// The 192-bit arithmetic of the RSA96 cipher: the word operations at their
// carries and signs, a table of products, quotients, powers and greatest
// common divisors worked out with Python's integers
// (gen_rsa96_number_table.py), the identities of division, powers and the
// extended Euclidean algorithm over random values, and the primality test.
#include "codec/rsa96_number.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>

using Qorda::RSA96Number;

namespace {

// Operands and expected result as six 32-bit words, lowest first. The table's initialisers fill
// the structs by position, so the order of the members must match the included data. The product p
// is kept to 192 bits.
struct ProductCase
{
    uint32_t a[6], b[6], p[6];
};
// Serves the unsigned and the signed table alike; in the signed one the same words are read as
// two's complement.
struct QuotientCase
{
    uint32_t n[6], d[6], q[6], r[6];
};
struct PowerCase
{
    uint32_t b[6], e[6], m[6], r[6];
};
// Holds no Bezout factors: they are not unique, so the test checks them through a x + b y = g.
struct GcdCase
{
    uint32_t a[6], b[6], g[6];
};

#include "data/rsa96_number_table.inc"

RSA96Number Number(const uint32_t (&words)[6])
{
    RSA96Number x;
    x.SetWords(words, 6);
    return x;
}

// Splits v into its low and high word. The four words above must end up zero, or the primality
// test would see another number.
RSA96Number Number64(uint64_t v)
{
    const uint32_t words[2] = {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
    RSA96Number x;
    x.SetWords(words, 2);
    return x;
}

// 2^k - 1.
RSA96Number Mersenne(uint32_t k)
{
    RSA96Number x = RSA96Number::FromValue(0);
    for (uint32_t i = 0; i < k; ++i) {
        // Doubles x and adds 1, so the values run 1, 3, 7 and so on. The shift comes first;
        // setting the bit before it would leave an even number.
        x.ShiftLeft();
        x.m_nWords[0] |= 1;
    }
    return x;
}

// A random value of 1 to 192 significant bits, with whole words of ones
// and zeros now and then, where the carries of the word loops are tested.
RSA96Number RandomNumber(std::mt19937 &generator)
{
    RSA96Number x;
    // The length is drawn first so that short operands come up as often as long ones. Plain random
    // words would nearly always give close to 192 bits.
    const uint32_t nBits = std::uniform_int_distribution<uint32_t>(1, 192)(generator);
    for (uint32_t &w : x.m_nWords) {
        switch (generator() % 4) {
        case 0:
            w = 0xFFFFFFFFu;
            break;
        case 1:
            w = 0;
            break;
        default:
            w = generator();
        }
    }
    // Clears the bits from nBits upward, then sets bit nBits - 1, so the length is exact. For
    // nBits = 70, bits 70 to 191 are cleared and bit 5 of word 2 is set. The result is therefore
    // never zero and can serve as a divisor or modulus.
    for (uint32_t i = nBits; i < 192; ++i)
        x.m_nWords[i / 32] &= ~(1u << (i % 32));
    x.m_nWords[(nBits - 1) / 32] |= 1u << ((nBits - 1) % 32);
    return x;
}

// Takes a by value, so the caller's operand is unchanged. The carry is dropped, which makes the
// sum one modulo 2^192.
RSA96Number Sum(RSA96Number a, const RSA96Number &b)
{
    a.Add(b);
    return a;
}

} // namespace

TEST(RSA96NumberTest, WordOperations)
{
    RSA96Number x;
    x.SetSigned(-1);
    for (uint32_t w : x.m_nWords)
        EXPECT_EQ(w, 0xFFFFFFFFu);
    EXPECT_TRUE(x.IsNegative());
    // All ones is 2^192 - 1, so adding 1 wraps to zero with carry 1. Subtracting 1 then goes back
    // to all ones with borrow 1.
    EXPECT_EQ(x.Add(RSA96Number::FromValue(1)), 1u); // carry out of the top
    EXPECT_TRUE(x.IsZero());
    EXPECT_EQ(x.Subtract(RSA96Number::FromValue(1)), 1u); // borrow
    RSA96Number minusOne;
    minusOne.SetSigned(-1);
    EXPECT_EQ(x, minusOne);
    x.Negate();
    EXPECT_EQ(x, RSA96Number::FromValue(1));

    // A carry through four words of ones.
    const uint32_t words[5] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 7};
    x.SetWords(words, 5);
    EXPECT_EQ(x.Add(RSA96Number::FromValue(1)), 0u);
    const uint32_t carried[5] = {0, 0, 0, 0, 8};
    EXPECT_EQ(x, [&] { RSA96Number y; y.SetWords(carried, 5); return y; }());
    // The carry turned 7 in word 4 into 8, which needs four bits: 128 + 4 = 132.
    EXPECT_EQ(x.BitLength(), 132u);

    RSA96Number top = RSA96Number::FromValue(1);
    // Moves the single bit from position 0 to 191, the sign bit, without losing it; the next shift
    // pushes it out as the returned 1.
    for (int i = 0; i < 191; ++i)
        EXPECT_EQ(top.ShiftLeft(), 0u);
    EXPECT_TRUE(top.IsNegative());
    EXPECT_EQ(top.BitLength(), 192u);
    EXPECT_EQ(top.ShiftLeft(), 1u);
    EXPECT_TRUE(top.IsZero());
    RSA96Number odd = RSA96Number::FromValue(3);
    // The return value is the bit shifted out: 3 becomes 1 and hands back 1.
    EXPECT_EQ(odd.ShiftRight(), 1u);
    EXPECT_EQ(odd, RSA96Number::FromValue(1));

    // As an unsigned number, minus one is the largest value, so 5 compares below it.
    EXPECT_LT(RSA96Number::FromValue(5).Compare(minusOne), 0); // unsigned
    RSA96Number bits = RSA96Number::FromValue(0x0F0F);
    bits.Or(RSA96Number::FromValue(0xF000));
    bits.Xor(RSA96Number::FromValue(0x00FF));
    // 0x0F0F OR 0xF000 is 0xFF0F, and XOR 0x00FF turns that into 0xFFF0.
    EXPECT_EQ(bits, RSA96Number::FromValue(0xFFF0));
}

TEST(RSA96NumberTest, MatchesPythonIntegers)
{
    for (const ProductCase &c : kProductCases)
        EXPECT_EQ(RSA96Number::Multiply(Number(c.a), Number(c.b)), Number(c.p));
    int i = 0;
    for (const QuotientCase &c : kQuotientCases) {
        RSA96Number q, r;
        EXPECT_EQ(RSA96Number::Divide(Number(c.n), Number(c.d), &q, &r), 0);
        EXPECT_EQ(q, Number(c.q)) << "quotient " << i;
        EXPECT_EQ(r, Number(c.r)) << "remainder " << i++;
    }
    i = 0;
    for (const QuotientCase &c : kSignedQuotientCases) {
        RSA96Number q, r;
        EXPECT_EQ(RSA96Number::DivideSigned(Number(c.n), Number(c.d), &q, &r), 0);
        EXPECT_EQ(q, Number(c.q)) << "signed quotient " << i;
        EXPECT_EQ(r, Number(c.r)) << "signed remainder " << i++;
    }
    i = 0;
    for (const PowerCase &c : kPowerCases)
        EXPECT_EQ(RSA96Number::PowerMod(Number(c.b), Number(c.e), Number(c.m)), Number(c.r)) << "power " << i++;
    i = 0;
    for (const GcdCase &c : kGcdCases) {
        RSA96Number x, y;
        const RSA96Number g = RSA96Number::ExtendedGcd(Number(c.a), Number(c.b), &x, &y);
        EXPECT_EQ(g, Number(c.g)) << "gcd " << i;
        // One of x and y is usually negative. In two's complement the products and their sum still
        // come out right modulo 2^192, so no signed multiplication is needed.
        EXPECT_EQ(Sum(RSA96Number::Multiply(Number(c.a), x), RSA96Number::Multiply(Number(c.b), y)), g) << i++;
    }
}

TEST(RSA96NumberTest, IdentitiesOverRandomValues)
{
    // A fixed seed makes every run test the same operands.
    std::mt19937 generator(96);
    for (int round = 0; round < 300; ++round) {
        const RSA96Number n = RandomNumber(generator), d = RandomNumber(generator);
        RSA96Number q, r;
        ASSERT_EQ(RSA96Number::Divide(n, d, &q, &r), 0);
        // This bound is needed beside the identity below: q = 0 with r = n would satisfy q d + r =
        // n for any d.
        EXPECT_LT(r.Compare(d), 0);
        EXPECT_EQ(Sum(RSA96Number::Multiply(q, d), r), n);

        // Signed: |r| < |d|, r takes n's sign (or is zero), q d + r = n.
        RSA96Number sq, sr;
        ASSERT_EQ(RSA96Number::DivideSigned(n, d, &sq, &sr), 0);
        EXPECT_EQ(Sum(RSA96Number::Multiply(sq, d), sr), n);
        // The sign is bit 191, so a random n of 192 bits counts as negative here, while the
        // unsigned division above read it as a large positive value.
        EXPECT_TRUE(sr.IsZero() || sr.IsNegative() == n.IsNegative());

        // Bezout, modulo 2^192 for operands of any size.
        RSA96Number x, y;
        const RSA96Number g = RSA96Number::ExtendedGcd(n, d, &x, &y);
        EXPECT_EQ(Sum(RSA96Number::Multiply(n, x), RSA96Number::Multiply(d, y)), g);
        RSA96Number rn, rd;
        // Only the remainders matter, so the quotient pointer is null. Both being zero shows that
        // g divides n and d. A g of zero would fail too, since division by zero returns the
        // dividend as the remainder.
        RSA96Number::Divide(n, g, nullptr, &rn);
        RSA96Number::Divide(d, g, nullptr, &rd);
        EXPECT_TRUE(rn.IsZero() && rd.IsZero());

        // a^(s + t) = a^s a^t modulo m, exponents below the modulus.
        if (round % 3 == 0) {
            const RSA96Number m = RandomNumber(generator);
            RSA96Number s, t;
            // Reducing modulo m brings both exponents below the modulus. If m is 1, both are 0 and
            // each side of the comparison is 0.
            RSA96Number::Divide(RandomNumber(generator), m, nullptr, &s);
            RSA96Number::Divide(RandomNumber(generator), m, nullptr, &t);
            RSA96Number st = Sum(s, t);
            // A sum that passed 2^192 has wrapped and is smaller than s. It no longer stands for s
            // + t, so the law of powers need not hold and the pair is skipped.
            if (st.Compare(m) < 0 && st.Compare(s) >= 0) {
                EXPECT_EQ(RSA96Number::PowerMod(n, st, m),
                          RSA96Number::MultiplyMod(RSA96Number::PowerMod(n, s, m), RSA96Number::PowerMod(n, t, m), m));
            }
        }
    }
}

TEST(RSA96NumberTest, ZeroDivisorAndModulusAreRefused)
{
    const RSA96Number n = RSA96Number::FromValue(1234), zero = RSA96Number::FromValue(0);
    // The quotient starts at 9 so that the zero found afterwards must have been written by Divide.
    RSA96Number q = RSA96Number::FromValue(9), r;
    EXPECT_EQ(RSA96Number::Divide(n, zero, &q, &r), 1);
    EXPECT_TRUE(q.IsZero());
    EXPECT_EQ(r, n);
    EXPECT_EQ(RSA96Number::DivideSigned(n, zero, &q, &r), 1);
    EXPECT_TRUE(RSA96Number::PowerMod(n, n, zero).IsZero());
    // Every number is 0 modulo 1, even a power whose running product starts at 1.
    EXPECT_TRUE(RSA96Number::PowerMod(n, n, RSA96Number::FromValue(1)).IsZero());
    EXPECT_TRUE(RSA96Number::MultiplyMod(n, n, zero).IsZero());
}

TEST(RSA96NumberTest, PrimalityTest)
{
    const uint64_t primes[] = {2, 3, 5, 71, 73, 65537, 4294967291ull, 281474976710597ull /* 2^48 - 59 */,
                               18446744073709551557ull /* 2^64 - 59 */, 2305843009213693951ull /* 2^61 - 1 */};
    for (uint64_t p : primes)
        EXPECT_TRUE(RSA96Number::IsPrime(Number64(p))) << p;
    // 3825123056546413051 passes the strong test for every base up to 23.
    const uint64_t composites[] = {0, 1, 4, 9, 91, 561, 1105, 41041, 825265, 4294967297ull /* 641 x 6700417 */,
                                   3825123056546413051ull, 281474976710655ull /* 2^48 - 1 */};
    for (uint64_t c : composites)
        EXPECT_FALSE(RSA96Number::IsPrime(Number64(c))) << c;
    // Mersenne numbers beyond 64 bits: 2^89 - 1 and 2^127 - 1 are prime,
    // 2^67 - 1 = 193707721 x 761838257287 is not.
    EXPECT_TRUE(RSA96Number::IsPrime(Mersenne(89)));
    EXPECT_TRUE(RSA96Number::IsPrime(Mersenne(127)));
    EXPECT_FALSE(RSA96Number::IsPrime(Mersenne(67)));
    // The product has 150 bits and fits without wrapping. Both factors are large primes, so trial
    // division by small primes cannot expose it.
    EXPECT_FALSE(RSA96Number::IsPrime(RSA96Number::Multiply(Mersenne(61), Mersenne(89))));
}
