// Compiled number functions against the interpreter: random functions from
// a fixed seed, a table of functions over every number kind, and the
// compile errors of the number path.
//
// The random run makes 2,000 functions; VELNOR_DIFFERENTIAL_COUNT raises
// the count for a longer run, VELNOR_DIFFERENTIAL_SEED changes the master
// seed and VELNOR_DIFFERENTIAL_FUNCTION runs the one function of a seed
// printed with a failure.
#include "support/compiler_fixture.h"
#include "support/expression_generator.h"

#include <cstdlib>
#include <utility>

namespace VelnorTest {
namespace {

class CompilerDifferentialTest : public CompiledRunFixture
{
protected:
    static int FailedParts()
    {
        const testing::TestResult *pResult = testing::UnitTest::GetInstance()->current_test_info()->result();
        int nFailed = 0;
        for (int i = 0; i < pResult->total_part_count(); ++i)
            if (pResult->GetTestPartResult(i).failed())
                ++nFailed;
        return nFailed;
    }
    // Runs the generated function compiled and interpreted; false when a
    // check failed.
    bool RunGenerated(const GeneratedFunction &function, uint64_t nMasterSeed, uint32_t nIndex)
    {
        char szSeed[96];
        snprintf(szSeed, sizeof(szSeed), "master seed 0x%llx, function %u, seed 0x%llx",
                 (unsigned long long)nMasterSeed, nIndex, (unsigned long long)function.nSeed);
        std::string strTrace = std::string(szSeed) + "\n" + Narrow(function.strText) + "\narguments:";
        for (const std::wstring &argument : function.arguments)
            strTrace += " [" + Narrow(argument) + "]";
        SCOPED_TRACE(strTrace);
        std::vector<const wchar_t *> arguments;
        for (const std::wstring &argument : function.arguments)
            arguments.push_back(argument.c_str());
        const int nBefore = FailedParts();
        DifferentialCase row = {function.strText.c_str(), function.strName.c_str(), arguments, nullptr};
        ExpectSameAsInterpreted(row);
        return FailedParts() == nBefore;
    }
};

TEST_F(CompilerDifferentialTest, RandomNumberFunctionsGiveTheInterpretersResults)
{
    const uint64_t nMasterSeed = EnvironmentNumber("VELNOR_DIFFERENTIAL_SEED", 0x143D1FFull);
    const uint64_t nOnly = EnvironmentNumber("VELNOR_DIFFERENTIAL_FUNCTION", 0);
    if (nOnly != 0)
    {
        RunGenerated(ExpressionGenerator::Generate(nOnly, 0), nMasterSeed, 0);
        return;
    }
    const uint32_t nCount = static_cast<uint32_t>(EnvironmentNumber("VELNOR_DIFFERENTIAL_COUNT", 2000));
    // Twenty failing functions are enough to show a fault.
    uint32_t nFailures = 0;
    for (uint32_t i = 0; i < nCount && nFailures < 20; ++i)
    {
        GeneratedFunction function = ExpressionGenerator::Generate(ExpressionGenerator::SeedOf(nMasterSeed, i), i);
        if (!RunGenerated(function, nMasterSeed, i))
            ++nFailures;
    }
}

// Number kinds: one function per row, run compiled and interpreted with the
// row's arguments; the expected text is checked too when given.
TEST_F(CompilerDifferentialTest, NumberKindsGiveTheInterpretersResults)
{
    // Eight long locals in use evict the variable declared before them from
    // the register cache.
#define EVICT L" long a1 = 1, a2 = 2, a3 = 3, a4 = 4, a5 = 5, a6 = 6, a7 = 7, a8 = 8;"
#define EVICTED L" + (a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 - 36)"
    const DifferentialCase rows[] = {
        // boolean: a truth value whatever is assigned or passed.
        {L"long b1() { boolean b = 2; return b ? 1 : 2; }", L"b1", {}, L"1"},
        {L"long b2() { boolean b = 0.5; return b ? 1 : 2; }", L"b2", {}, L"1"},
        {L"long b3(boolean b) { return b ? 1 : 2; }", L"b3", {L"2"}, L"1"},
        {L"long b3b(boolean b) { return b ? 1 : 2; }", L"b3b", {L"0.5"}, L"1"},
        {L"long b3c(boolean b) { return b ? 1 : 2; }", L"b3c", {L"false"}, L"2"},
        {L"long b4() { boolean b = false; b++; return b; }", L"b4", {}, L"-1"},
        {L"long b5() { boolean b = true; b--; return b ? 3 : 4; }", L"b5", {}, L"3"},
        {L"long b6() { boolean b = false; b |= 4; return b ? 3 : 4; }", L"b6", {}, L"3"},
        {L"long b7() { boolean b = true; b &= 2; return b ? 3 : 4; }", L"b7", {}, L"3"},
        {L"long b8(int a, int b) { boolean c = a < b; return c; }", L"b8", {L"1", L"2"}, L"-1"},
        {L"long b9(double d) { boolean c = d; return !d ? 1 : c ? 2 : 3; }", L"b9", {L"0.0 / 0.0"}, L"2"},
        {L"long b10(long a) { boolean b = a;" EVICT L" return (b ? 1 : 2)" EVICTED L"; }", L"b10", {L"4"}, L"1"},
        {L"long b11(int a) { return 1 + (a > 0) + !a; }", L"b11", {L"5"}, L"0"},
        // Arithmetic on truth values gives Integers.
        {L"function b12(boolean a, boolean b) { return a | b; }", L"b12", {L"true", L"false"}, L"-1"},
        {L"function b13(boolean a) { return ~a; }", L"b13", {L"true"}, L"0"},
        {L"function b14(boolean a, int i) { return a & i; }", L"b14", {L"true", L"6"}, L"6"},
        // byte, short, char, int: mixed widths, and narrowing on assignment
        // in a register and after an eviction.
        {L"short w1(byte b, short c) { return b + c; }", L"w1", {L"100", L"30000"}, L"30100"},
        {L"short w2(short c, byte b) { return c + b; }", L"w2", {L"30000", L"-100"}, L"29900"},
        {L"int w3(char ch, int i) { return ch + i; }", L"w3", {L"65535", L"1"}, L"65536"},
        {L"int w4(int i, char ch) { return i - ch; }", L"w4", {L"1", L"65535"}, L"-65534"},
        {L"long w5(int a) { return a * a; }", L"w5", {L"65536"}, L"4294967296"},
        {L"long w6(byte b, char c) { return b * c; }", L"w6", {L"-1", L"65535"}, L"-65535"},
        {L"long w7(byte b) { return b; }", L"w7", {L"300"}, L"44"},
        {L"long w8(char c) { return c; }", L"w8", {L"-1"}, L"65535"},
        {L"long w9(short s) { return s; }", L"w9", {L"98304"}, L"-32768"},
        {L"long w10(int i) { return i; }", L"w10", {L"4294967297"}, L"1"},
        {L"long w11() { byte b = 100; b = b * 3; return b; }", L"w11", {}, L"44"},
        {L"long w12() { byte b = 100;" EVICT L" b = b * 3; return b" EVICTED L"; }", L"w12", {}, L"44"},
        {L"long w13() { byte b = 100;" EVICT L" b *= 3; return b" EVICTED L"; }", L"w13", {}, L"44"},
        {L"long w14() { byte c = 127; c++; return c; }", L"w14", {}, L"-128"},
        {L"long w15() { byte c = 127;" EVICT L" ++c; return c" EVICTED L"; }", L"w15", {}, L"-128"},
        {L"long w16() { char ch = 0; ch--; return ch; }", L"w16", {}, L"65535"},
        {L"long w17() { char ch = 0;" EVICT L" ch -= 1; return ch" EVICTED L"; }", L"w17", {}, L"65535"},
        {L"long w18() { char c = 65535; c += 1; return c; }", L"w18", {}, L"0"},
        {L"long w19() { short s = 32767; s += 1; return s; }", L"w19", {}, L"-32768"},
        {L"long w20() { int i = 2147483647; i++; return i; }", L"w20", {}, L"-2147483648"},
        {L"long w21() { int i = 2147483647;" EVICT L" i++; return i" EVICTED L"; }", L"w21", {}, L"-2147483648"},
        {L"long w22(int i) { int j = i * 4; return j; }", L"w22", {L"1073741824"}, L"0"},
        {L"long w23(double d) { int i = d; byte b = d; char c = -d; return i + b + c; }", L"w23", {L"300.5"}, L"65580"},
        {L"long w24() { short s = 1; s <<= 15; return s; }", L"w24", {}, L"-32768"},
        {L"long w25(byte b) { return ~b; }", L"w25", {L"-128"}, L"127"},
        // - and ~ keep a variable's width.
        {L"long w26(char c) { return -c; }", L"w26", {L"1"}, L"65535"},
        {L"long w27(char c) { return ~c; }", L"w27", {L"0"}, L"65535"},
        {L"long w28(byte b) { return -b; }", L"w28", {L"-128"}, L"-128"},
        {L"long w29(int i) { return -i + 0; }", L"w29", {L"-2147483648"}, L"-2147483648"},
        {L"long w30(short s) { return -(s + 0); }", L"w30", {L"-32768"}, L"32768"},
        // long and Integer: 64-bit wrap, shifts by the low 8 bits of the
        // count, division.
        {L"long l1(Integer n) { return n + 1; }", L"l1", {L"9223372036854775807"}, L"-9223372036854775808"},
        {L"long l2(Integer n, byte b) { return n * b; }",
         L"l2",
         {L"4611686018427387904", L"2"},
         L"-9223372036854775808"},
        {L"long l3(Integer n) { n >>= 70; return n; }", L"l3", {L"-8"}, L"-1"},
        {L"long l4(Integer n) { n <<= 64; return n; }", L"l4", {L"1"}, L"0"},
        {L"long l5(long n, int k) { return n >>> k; }", L"l5", {L"-1", L"200"}, L"0"},
        {L"long l6(long n, int k) { return n << k; }", L"l6", {L"1", L"256"}, L"1"},
        {L"long l7(int z) { return z >>> 28; }", L"l7", {L"-1"}, L"68719476735"},
        {L"long l8(long x, long k) { return x >> k; }", L"l8", {L"-8", L"-1"}, L"-1"},
        {L"long l9(long x) { return x / 0; }", L"l9", {L"7"}, L"<none>"},
        {L"long l10(int x) { int z = 0; return x % z; }", L"l10", {L"7"}, L"<none>"},
        {L"long l11(long x) { return x / -1; }", L"l11", {L"-9223372036854775807 - 1"}, L"-9223372036854775808"},
        {L"long l12(long x) { return x % -1; }", L"l12", {L"-9223372036854775807 - 1"}, L"0"},
        {L"long l13(long x, long y) { return x % y; }", L"l13", {L"-7", L"2"}, L"-1"},
        {L"long l14(long x, long y) { return x / y; }", L"l14", {L"-7", L"2"}, L"-3"},
        {L"long l15() { long a = 1, b = 2, c = 3; a = b = c; return a - b - c; }", L"l15", {}, L"-3"},
        {L"long l16(Integer n) { n++; n *= 2; return n; }", L"l16", {L"-2"}, L"-2"},
        {L"long l17(Integer n) { n /= 0; return n; }", L"l17", {L"1"}, L"<none>"},
        // float and double: IEEE results, bit for bit.
        {L"double r1() { float f = 0.1; return f; }", L"r1", {}, nullptr},
        {L"double r2() { float f = 0.1;" EVICT L" f = f * 3; return f" EVICTED L"; }", L"r2", {}, nullptr},
        {L"double r3(float f) { return f * 3; }", L"r3", {L"0.1"}, nullptr},
        {L"double r4(double a, double b) { return a / b; }", L"r4", {L"1.0", L"0.0"}, nullptr},
        {L"double r4b(double a, double b) { return a / b; }", L"r4b", {L"0.0", L"0.0"}, nullptr},
        {L"double r4c(double a, double b) { return a / b; }", L"r4c", {L"-1.0", L"0.0"}, nullptr},
        {L"double r5(double d) { return -d; }", L"r5", {L"0.0"}, nullptr},
        {L"double r6(int i) { return i / 2.0; }", L"r6", {L"7"}, nullptr},
        {L"double r7(long l, double d) { return l + d; }", L"r7", {L"9007199254740993", L"0.0"}, nullptr},
        {L"double r8(double d) { d /= 3; d -= 1; return d; }", L"r8", {L"1.0"}, nullptr},
        {L"double r9() { return 3.14159265358979; }", L"r9", {}, nullptr},
        {L"double r10() { return 3.141592653589793; }", L"r10", {}, nullptr},
        {L"double r11(double d) { return d * 1e308; }", L"r11", {L"10.0"}, nullptr},
        {L"double r12(double d) { return d * 1e-308; }", L"r12", {L"1e-10"}, nullptr},
        {L"double r13(int i, double d) { return i % d; }", L"r13", {L"7", L"3.0"}, nullptr},
        // Number: a double.
        {L"double n1(Number x) { return x * 2; }", L"n1", {L"2.5"}, nullptr},
        {L"double n2(Number x, int i) { x += i; return x; }", L"n2", {L"0.5", L"3"}, nullptr},
        {L"long n3(Number x) { return x < 1; }", L"n3", {L"0.5"}, L"-1"},
        {L"double n4(Number x, Integer n) { return x / n; }", L"n4", {L"1.0", L"3"}, nullptr},
        {L"double n5() { Number x = 0.1;" EVICT L" x *= 3; return x" EVICTED L"; }", L"n5", {}, nullptr},
        {L"long n6() { Integer n = 3;" EVICT L" n <<= 62; return n" EVICTED L"; }", L"n6", {}, L"-4611686018427387904"},
        {L"long n7(byte b) { Integer n = b; n = n * 1000; return n; }", L"n7", {L"-128"}, L"-128000"},
        // Comparisons.
        {L"long c1(long a, double b) { return a < b; }", L"c1", {L"9007199254740993", L"9007199254740992.0"}, L"0"},
        {L"long c2(double a) { return a == a; }", L"c2", {L"0.0 / 0.0"}, L"0"},
        {L"long c3(double a) { return a != a; }", L"c3", {L"0.0 / 0.0"}, L"-1"},
        {L"long c4(double a, double b) { return a >= b; }", L"c4", {L"-0.0", L"0.0"}, L"-1"},
        {L"long c5(char a, byte b) { return a > b; }", L"c5", {L"65535", L"-1"}, L"-1"},
        {L"long c6(int a, int b) { return 0 + (a <= b) + 2 * (a == b) + 4 * (a != b); }", L"c6", {L"3", L"3"}, L"-3"},
        // Conditionals, && and ||.
        {L"double q1(boolean c) { return c ? 2.0 : 1; }", L"q1", {L"true"}, nullptr},
        {L"long q2(byte b, char c, boolean k) { return k ? b : c; }", L"q2", {L"-1", L"65535", L"true"}, L"-1"},
        {L"long q3(int a) { return a > 0 && a < 10 ? a * 2 : -a; }", L"q3", {L"4"}, L"8"},
        {L"long q4(int a) { int n = 0; boolean r = a > 0 || (n = 5) > 0; return n; }", L"q4", {L"1"}, L"0"},
        {L"long q4b(int a) { int n = 0; boolean r = a > 0 || (n = 5) > 0; return n; }", L"q4b", {L"-1"}, L"5"},
        {L"long q5(int a) { int n = 0; boolean r = a > 0 && (n = 5) > 0; return n; }", L"q5", {L"-1"}, L"0"},
        {L"long q6(int a) { int x = 0; x = a > 0 ? 5 : 6; return x; }", L"q6", {L"1"}, L"5"},
        {L"long q7(int a, int b) { return a ? b ? 1 : 2 : 3; }", L"q7", {L"1", L"0"}, L"2"},
        {L"long q8(int x) { x >>= 1; return x; }", L"q8", {L"-8"}, L"-4"},
        // Casts.
        {L"long k1() { return (int) 3.7; }", L"k1", {}, L"4"},
        {L"double k2() { return (3.7); }", L"k2", {}, nullptr},
        {L"long k3(double d) { return (long) d; }", L"k3", {L"2.5"}, L"2"},
        {L"long k3b(double d) { return (long) d; }", L"k3b", {L"-3.5"}, L"-4"},
        {L"long k4(double d) { return (int) d; }", L"k4", {L"1e10"}, L"1410065408"},
        {L"long k4b(double d) { return (int) d; }", L"k4b", {L"0.0 / 0.0"}, L"0"},
        {L"long k5(double d) { return (byte) d + (char) -d; }", L"k5", {L"300.0"}, L"65280"},
        {L"long k6(double d) { return (boolean) d; }", L"k6", {L"0.25"}, L"-1"},
        {L"long k7(long x) { return (short) x + (char) x + (byte) x; }", L"k7", {L"65535"}, L"65533"},
        {L"long k8(int i) { return (long) (i > 0) + (boolean) i; }", L"k8", {L"2"}, L"-2"},
        {L"double k9(float f) { return (double) f + (float) 0.1; }", L"k9", {L"0.2"}, nullptr},
        // A sum typed byte is still 64 bits wide until it is cast.
        {L"long k10(byte b) { return (byte) (b + b); }", L"k10", {L"100"}, L"-56"},
        {L"long k11(char c) { return (char) (c + c) + (short) (c * 2); }", L"k11", {L"65535"}, L"65532"},
    };
#undef EVICT
#undef EVICTED
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

// Division by constants: an integer constant other than 0 is divided by
// without the zero test, every other divisor keeps it, so a constant 0, a
// truth value and a variable that holds 0 still raise the interpreter's
// exception; the constant forms give the interpreter's quotients and
// remainders at the limits, and a real constant divides as a real.
TEST_F(CompilerDifferentialTest, DivisionsByConstantsGiveTheInterpretersResults)
{
    const DifferentialCase rows[] = {
        {L"long c1(long a) { return a / 3 + a % 3; }", L"c1", {L"-7"}, L"-3"},
        {L"long c2(int a) { return (a / 3 + a % 3) % 65536; }", L"c2", {L"393215"}, L"1"},
        {L"long c3(long a) { return a / -1 + a % -1; }", L"c3", {L"-9223372036854775808"}, nullptr},
        {L"long c4(long a) { return a / 2147483648 + a % 2147483648; }", L"c4", {L"-4294967297"}, nullptr},
        {L"long c5(long a) { a /= 4; a %= 3; return a; }", L"c5", {L"-9223372036854775807"}, nullptr},
        {L"long c6(long a) { return a / 0; }", L"c6", {L"7"}, nullptr},
        {L"long c7(long a) { a %= 0; return a; }", L"c7", {L"7"}, nullptr},
        {L"long c8(long a) { return a % true + a / false; }", L"c8", {L"7"}, nullptr},
        {L"long c9(long a) { return a % 0.4; }", L"c9", {L"7"}, L"0.2"},
        {L"long c10(long a) { return a % 2.5 + a / 0.5; }", L"c10", {L"7"}, L"16."},
        {L"long c11(long a) { long z = a - 7; return a / 3 + a / z; }", L"c11", {L"7"}, nullptr},
        {L"long c12(byte b) { b /= 3; return b; }", L"c12", {L"-128"}, L"-42"},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

// Division, remainder and the other integer operators with a real on
// either side.  An integer dividend and a real divisor give the real
// quotient and the floating remainder (a zero divisor gives NaN or an
// infinity, never the division-by-zero exception); a real read as an
// integer (a real dividend of %, either side of & | ^ and the shifts) is
// rounded and keeps its low 32 bits, so a real divisor that rounds to 0
// raises the exception.  A real returned from a function of an integer class
// stays the real, with the cast's exception raised.  Constants and
// variables, every number kind, negative values and the compound forms.
TEST_F(CompilerDifferentialTest, RealDivisionsAndRemaindersGiveTheInterpretersResults)
{
    const DifferentialCase rows[] = {
        // Integer % real constant.
        {L"double f1(long a) { return a % 0.4; }", L"f1", {L"7"}, L"0.2"},
        {L"double f2(long a) { return a % 0.4; }", L"f2", {L"-7"}, L"-0.2"},
        {L"function f3(long a) { return a % 2.5 + a / 0.5; }", L"f3", {L"7"}, L"16."},
        {L"function f4(long a) { return a % 0.0; }", L"f4", {L"7"}, L"NAN"},
        {L"function f5(long a) { return a % -2.5; }", L"f5", {L"-7"}, L"-2."},
        {L"function f6(int a) { return a % 2.5; }", L"f6", {L"-7"}, L"-2."},
        {L"function f7(short a) { return a % 0.75; }", L"f7", {L"1000"}, L"0.25"},
        {L"function f8(byte a) { return a % 0.3; }", L"f8", {L"-100"}, nullptr},
        {L"function f9(char a) { return a % 1.5 + a / 1.5; }", L"f9", {L"65535"}, nullptr},
        {L"function f10(Integer a) { return a % 0.4; }", L"f10", {L"7"}, nullptr},
        {L"function f11(long a) { return 7 % 0.4 + a; }", L"f11", {L"1"}, nullptr},
        // Integer % real variable.
        {L"function f12(long a, double d) { return a % d; }", L"f12", {L"7", L"0.4"}, nullptr},
        {L"function f13(long a, double d) { return a % d; }", L"f13", {L"7", L"0.0"}, L"NAN"},
        {L"function f14(int a, float f) { return a % f; }", L"f14", {L"-9", L"2.5"}, nullptr},
        {L"function f15(long a, Number x) { return a % x; }", L"f15", {L"9", L"-4.25"}, nullptr},
        {L"function f16(long a, double d) { return a % d + d; }", L"f16", {L"7", L"2.5"}, L"4.5"},
        {L"function f17(long a, double d) { long x = a + 1; double y = d * 2; return x % y + a % d - x + y; }",
         L"f17",
         {L"7", L"2.5"},
         nullptr},
        // Real % integer or real: the rounded integers' remainder.
        {L"function f18(double d) { return d % 3; }", L"f18", {L"7.5"}, L"2"},
        {L"function f19(double d) { return d % 0.4; }", L"f19", {L"7.5"}, nullptr},
        {L"function f20(double d) { return d % 2.5; }", L"f20", {L"-7.5"}, L"0"},
        {L"function f21(double d, long b) { return d % b; }", L"f21", {L"1e10", L"7"}, L"3"},
        {L"function f22(double d) { return d % 0; }", L"f22", {L"7.5"}, nullptr},
        {L"function f23(double d, double e) { return d % e; }", L"f23", {L"-7.5", L"2.5"}, nullptr},
        {L"function f24(float f) { return f % 4; }", L"f24", {L"-9.5"}, nullptr},
        {L"function f25(Number x) { return x % 2.5; }", L"f25", {L"9.5"}, nullptr},
        {L"function f26(long a) { return 7.5 % a; }", L"f26", {L"2"}, nullptr},
        {L"function f27(double d) { return d % 2147483648 + d % 1e10; }", L"f27", {L"-3e9"}, nullptr},
        {L"function f28(boolean b) { return b % 0.4; }", L"f28", {L"true"}, nullptr},
        {L"function f29(boolean b) { return b % 3.0 + b % 3; }", L"f29", {L"true"}, nullptr},
        // The bit operators and shifts read a real the same way.
        {L"function f30(double d) { return (d & 3) + (d | 1) + (d << 1); }", L"f30", {L"1e10"}, nullptr},
        {L"function f31(long a, double d) { return (a & d) - (a ^ d) + (a >> d); }", L"f31", {L"-1", L"-3e9"}, nullptr},
        // Division with a real.
        {L"function f32(long a) { return a / 2.5; }", L"f32", {L"-7"}, L"-2.8"},
        {L"function f33(long a) { return a / 0.0; }", L"f33", {L"-7"}, nullptr},
        {L"function f34(double d) { return d / 0; }", L"f34", {L"-7.5"}, nullptr},
        // Compound forms; a real variable's result is read through * 1.0.
        {L"function f35(long a) { a %= 0.4; return a; }", L"f35", {L"7"}, L"0"},
        {L"function f36(long a) { a %= 2.5; return a; }", L"f36", {L"-7"}, L"-2"},
        {L"function f37(long a) { a /= 0.5; return a; }", L"f37", {L"-7"}, L"-14"},
        {L"function f38(long a) { a /= 0.0; return a; }", L"f38", {L"7"}, nullptr},
        {L"function f39(int a) { a %= 1.75; return a; }", L"f39", {L"-9"}, nullptr},
        {L"function f40(byte a) { a %= 0.4; return a; }", L"f40", {L"100"}, nullptr},
        {L"function f41(long a, double d) { a %= d; return a; }", L"f41", {L"7", L"2.5"}, L"2"},
        {L"function f42(long a, double d) { a %= d; return a; }", L"f42", {L"7", L"0.0"}, nullptr},
        {L"function f43(long a) { a %= 3; return a % 2.0; }", L"f43", {L"-8"}, nullptr},
        {L"function f44(double d) { d %= 2.5; return d * 1.0; }", L"f44", {L"7.5"}, nullptr},
        {L"function f45(double d) { d %= 0.4; return d; }", L"f45", {L"7.5"}, nullptr},
        {L"function f46(double d) { d /= 0; return d; }", L"f46", {L"7.5"}, nullptr},
        {L"function f47(double d, long b) { d %= b; return d * 1.0; }", L"f47", {L"-7.5", L"2"}, nullptr},
        {L"function f48(double d) { d |= 1; return d * 1.0; }", L"f48", {L"-3e9"}, nullptr},
        // Elements of typed memory: their % is always of integers.
        {L"function f59(Int32Pointer p) { p[1] = -7; p[1] %= 2.5; return p[1] + p[0]; }",
         L"f59",
         {L"new Int32Pointer(2)"},
         L"-1"},
        {L"function f60(Float64Pointer p) { p[0] = 7.5; p[1] = 4; return p[0] % p[1] + p[1] % 1.5; }",
         L"f60",
         {L"new Float64Pointer(2)"},
         nullptr},
        {L"function f61(Int32Pointer p, double d) { p[0] = 9; return p[0] % d; }",
         L"f61",
         {L"new Int32Pointer(1)", L"-4.25"},
         nullptr},
        {L"function f62(Float64Pointer p, long a) { p[0] = 1e10; return p[0] % 7 + (p[0] & 3) + a % p[0]; }",
         L"f62",
         {L"new Float64Pointer(1)", L"-7"},
         nullptr},
        // Results of an integer class: a real stays a real, refused.
        {L"long f49(long a) { return a % 0.5; }", L"f49", {L"7"}, nullptr},
        {L"long f50(long a) { return a / 0.5; }", L"f50", {L"7"}, nullptr},
        {L"long f51(double d) { return d; }", L"f51", {L"1.5"}, nullptr},
        {L"long f52(float f) { return f; }", L"f52", {L"1.5"}, nullptr},
        {L"int f53(double d) { return d * 2; }", L"f53", {L"1.5"}, nullptr},
        {L"byte f54(long a) { return a % 2.5; }", L"f54", {L"-7"}, nullptr},
        {L"Integer f55(long a) { return a / 4.0; }", L"f55", {L"-7"}, nullptr},
        {L"long f56(long a) { long b = a * 2; return b / 4.0 + a; }", L"f56", {L"-7"}, nullptr},
        {L"long f57(long a) { return a / 4 + a % 4; }", L"f57", {L"-7"}, L"-4"},
        {L"double f58(long a) { return a % 2.5; }", L"f58", {L"-7"}, L"-2."},
        // Reals returned from boolean functions are refused as from integer ones.
        {L"boolean g1(double d) { return d; }", L"g1", {L"1.5"}, nullptr},
        {L"boolean g2(float f) { return f; }", L"g2", {L"0.0"}, nullptr},
        {L"boolean g3(double d) { return d * 2; }", L"g3", {L"-3e9"}, nullptr},
        {L"boolean g4(long a) { return a / 2.0; }", L"g4", {L"7"}, nullptr},
        {L"boolean g5(long a) { return a; }", L"g5", {L"7"}, nullptr},
        {L"boolean g6(boolean b) { return b; }", L"g6", {L"true"}, L"true"},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

// A Float32 element read as an integer (either side of % & | ^ and the
// shifts, ~, stored into an integer variable or element, the compound forms)
// gives its value as a 32-bit integer, as the element reads itself: beyond
// the 32-bit integers (and NaN) the processor's indefinite integer, -2^31;
// inside them the rounded value, as before.  Float64 elements keep all 64
// bits.
TEST_F(CompilerDifferentialTest, Float32ElementsReadAsIntegersKeepTo32Bits)
{
    const wchar_t *const values[] = {L"1e10", L"-1e10", L"3e9",  L"-2147483648", L"2147483648",
                                     L"1e20", L"7.5",   L"-2.5", L"0.0 / 0.0"};
    const wchar_t *const forms[] = {
        L"return p[0] % 7;",
        L"return (p[0] & 68719476735) + (p[0] | 0);",
        L"return (p[0] ^ 1) - (p[0] >> 1);",
        L"return (p[0] << 1) + (p[0] >>> 33);",
        L"return ~p[0];",
        L"long l = p[0]; return l;",
        L"int i = p[0]; return i;",
        L"q[0] = p[0]; q[1] = p[0] & 255; return q[0] + q[1];",
        L"long a = 3; a |= p[0]; return a;",
        L"long a = 1000000000000; return a % p[0];",
        L"p[0] |= 0; return p[0] * 1.0;",
        L"return r[0] | 0;",
    };
    int nRow = 0;
    for (const wchar_t *pwszValue : values)
    {
        for (const wchar_t *pwszForm : forms)
        {
            const std::wstring strName = L"s" + std::to_wstring(nRow++);
            const std::wstring strText = L"function " + strName +
                                         L"(Float32Pointer p, Int64Pointer q, Float64Pointer r) { p[0] = " + pwszValue +
                                         L"; r[0] = " + pwszValue + L"; " + pwszForm + L" }";
            const DifferentialCase row = {strText.c_str(),
                                          strName.c_str(),
                                          {L"new Float32Pointer(1)", L"new Int64Pointer(2)", L"new Float64Pointer(1)"},
                                          nullptr};
            ExpectSameAsInterpreted(row);
        }
    }
}

// A number stored into a typed element, as a constant or from a variable of
// each number class, and read back: an integer element takes a real rounded
// to the nearest 64-bit integer and cut to its width (1e10 stays 1e10 in an
// Int64 element, as in a long variable), a float element the real rounded
// to single precision; compiled and interpreted alike.
TEST_F(CompilerDifferentialTest, NumbersStoredIntoElementsGiveTheInterpretersValues)
{
    const wchar_t *const kinds[] = {L"Int64Pointer", L"Int32Pointer",   L"Uint32Pointer", L"Int16Pointer",
                                    L"Uint8Pointer", L"Float32Pointer", L"Float64Pointer"};
    const wchar_t *const values[] = {L"1e10", L"-1e10", L"3e9", L"2.5",        L"3.5",      L"-2.5",
                                     L"1e20", L"70000", L"-1",  L"4294967301", L"1e10 * 1", L"0.0 / 0.0"};
    const wchar_t *const forms[] = {
        L"p[0] = %;",
        L"double d = %; p[0] = d;",
        L"float f = %; p[0] = f;",
        L"long l = %; p[0] = l;",
        L"int i = %; p[0] = i;",
        L"p[1] = %; p[0] = p[1];",
        L"p[0] = 1; p[0] += %;",
    };
    int nRow = 0;
    for (const wchar_t *pwszKind : kinds)
    {
        for (const wchar_t *pwszValue : values)
        {
            for (const wchar_t *pwszForm : forms)
            {
                std::wstring strForm = pwszForm;
                strForm.replace(strForm.find(L'%'), 1, pwszValue);
                const std::wstring strName = L"t" + std::to_wstring(nRow++);
                const std::wstring strText =
                    L"function " + strName + L"(" + pwszKind + L" p) { " + strForm + L" return p[0] * 1.0; }";
                const std::wstring strArgument = std::wstring(L"new ") + pwszKind + L"(2)";
                const DifferentialCase row = {strText.c_str(), strName.c_str(), {strArgument.c_str()}, nullptr};
                ExpectSameAsInterpreted(row);
            }
        }
    }
    // The number fields of a structure are elements too.
    const DifferentialCase rows[] = {
        {L"struct S1 { long x; int y; } function u1() { S1 s = new S1(); s.x = 1e10; s.y = 1e10; return s.x + s.y; }",
         L"u1",
         {},
         L"11410065408"},
        {L"struct S2 { long x; } function u2(double d) { S2 s = new S2(); s.x = d; s.x += d; return s.x; }",
         L"u2",
         {L"-3e9"},
         L"-6000000000"},
        {L"function u3() { Int64Pointer p = new Int64Pointer(1); p[0] = 1e10; return p[0]; }",
         L"u3",
         {},
         L"10000000000"},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

// A value the declared class refuses is returned as it is, with the cast's
// exception pending, as the interpreter converts a body's result only after
// it returned: untyped values to integer, boolean, real and object classes,
// out of the kind's range, results of calls of a narrower declared class,
// and values accepted, from several returns and with other references
// owned at the return; integers of a wider range than the class's, which
// only the values outside its range make refused.
TEST_F(CompilerDifferentialTest, ReturnedValuesTheClassRefusesStayWithTheCastException)
{
    const DifferentialCase rows[] = {
        {L"long u1(v) { return v; }", L"u1", {L"\"abc\""}, L"abc"},
        {L"long u2(v) { return v; }", L"u2", {L"1.5"}, L"1.5"},
        {L"long u3(v) { return v; }", L"u3", {L"7"}, L"7"},
        {L"long u4(v) { return v; }", L"u4", {L"[1, 2]"}, nullptr},
        {L"byte u5(v) { return v; }", L"u5", {L"300"}, L"300"},
        {L"byte u6(v) { return v; }", L"u6", {L"-128"}, L"-128"},
        {L"char u7(v) { return v; }", L"u7", {L"-1"}, L"-1"},
        {L"int u8(v) { return v; }", L"u8", {L"4294967296"}, L"4294967296"},
        {L"Integer u9(v) { return v; }", L"u9", {L"\"s\""}, L"s"},
        {L"long u10(Object o) { return o; }", L"u10", {L"\"s\""}, L"s"},
        {L"boolean u11(v) { return v; }", L"u11", {L"\"x\""}, L"x"},
        {L"boolean u12(v) { return v; }", L"u12", {L"1.5"}, L"1.5"},
        {L"boolean u13(v) { return v; }", L"u13", {L"7"}, L"true"},
        {L"double u14(v) { return v; }", L"u14", {L"\"s\""}, L"0."},
        {L"Number u15(v) { return v; }", L"u15", {L"new Object()"}, nullptr},
        {L"class K16 { } K16 u16(v) { return v; }", L"u16", {L"\"s\""}, L"s"},
        {L"String u17(v) { return v; }", L"u17", {L"5"}, L"5"},
        {L"int g18() { return 300; } byte u18() { return g18(); }", L"u18", {}, L"300"},
        {L"int g19() { return 5; } byte u19() { return g19(); }", L"u19", {}, L"5"},
        {L"long u20(v, w) { return v + w; }", L"u20", {L"\"a\"", L"1"}, L"a1"},
        {L"long u21(v) { String s = \"q\"; var w = v; if (w) return w; return s; }", L"u21", {L"2.5"}, L"2.5"},
        {L"long u22(v) { String s = \"q\"; var w = v; if (w) return w; return s; }", L"u22", {L"0"}, L"q"},
        {L"long u23(v) { var w = v; for (int i = 0; i < 3; i++) w = w + i; return w; }", L"u23", {L"\"a\""}, L"a012"},
        {L"long u24(v) { String t = \"x\" + v; return t + v; }", L"u24", {L"\"y\""}, L"xyy"},
        {L"long u25(v) { long n = 2; return v * n; }", L"u25", {L"0.75"}, L"1.5"},
        // Integers of a wider range than the class's.
        {L"byte i1(int i) { return i; }", L"i1", {L"300"}, L"300"},
        {L"byte i2(int i) { return i; }", L"i2", {L"-128"}, L"-128"},
        {L"byte i3(long i) { return i + 1; }", L"i3", {L"127"}, L"128"},
        {L"byte i4(long i) { return i + 1; }", L"i4", {L"-129"}, L"-128"},
        {L"char i5(int i) { return i; }", L"i5", {L"-1"}, L"-1"},
        {L"char i6(byte b) { return b; }", L"i6", {L"5"}, L"5"},
        {L"char i7(byte b) { return b; }", L"i7", {L"-5"}, L"-5"},
        {L"short i8(char c) { return c; }", L"i8", {L"40000"}, L"40000"},
        {L"short i9(byte b, byte c) { return b * c; }", L"i9", {L"-128", L"-128"}, L"16384"},
        {L"int i10(long a) { return a; }", L"i10", {L"4294967296"}, L"4294967296"},
        {L"int i11(long a) { return a; }", L"i11", {L"-2147483648"}, L"-2147483648"},
        {L"int i12(int a, int b) { return a * b; }", L"i12", {L"65536", L"65536"}, L"4294967296"},
        {L"int i13(char c) { return c; }", L"i13", {L"65535"}, L"65535"},
        {L"char i14(boolean b) { return b; }", L"i14", {L"true"}, L"true"},
        {L"byte i15(boolean b) { return b; }", L"i15", {L"true"}, L"-1"},
        {L"byte i16(Int32Pointer p) { p[0] = 1000; return p[0]; }", L"i16", {L"new Int32Pointer(1)"}, L"1000"},
        {L"byte i16b(Int32Pointer p) { p[0] = -100; return p[0]; }", L"i16b", {L"new Int32Pointer(1)"}, L"-100"},
        {L"byte i17(int i) { String s = \"t\"; int j = i * 2; return j; }", L"i17", {L"100"}, L"200"},
        {L"long i18(int a, int b) { return a * b; }", L"i18", {L"65536", L"65536"}, L"4294967296"},
        // Real elements refused stay the references to the memory.
        {L"long r1(Float64Pointer p) { p[0] = 1.5; return p[0]; }", L"r1", {L"new Float64Pointer(1)"}, L"1.5"},
        {L"int r2(Float32Pointer p) { p[1] = 2.5; return p[1]; }", L"r2", {L"new Float32Pointer(2)"}, L"2.5"},
        {L"boolean r3(Float64Pointer p, int i) { p[i] = 0.5; return p[i]; }",
         L"r3",
         {L"new Float64Pointer(3)", L"2"},
         L"0.5"},
        {L"struct R4 { int n; double x; } byte r4() { R4 s = new R4(); s.x = -1.5; return s.x; }", L"r4", {}, L"-1.5"},
        {L"long r5(Float64Pointer p) { p[0] = 1.5; return p[0] * 2; }", L"r5", {L"new Float64Pointer(1)"}, L"3."},
        {L"long r6(Float64Pointer p) { p[0] = 1.5; double d = p[0]; return d; }",
         L"r6",
         {L"new Float64Pointer(1)"},
         L"1.5"},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

// An integer returned from a function of a Number class is converted as the
// class converts it: a 32-bit integer (but -2147483648) stays in a Number's
// integer form and prints without a decimal point, any other becomes a
// double; a truth value gives -1 or 0; reals stay reals.
TEST_F(CompilerDifferentialTest, IntegersReturnedAsNumbersKeepTheIntegerForm)
{
    const DifferentialCase rows[] = {
        {L"double n1(long a) { return a; }", L"n1", {L"3"}, L"3"},
        {L"double n2(long a) { return a; }", L"n2", {L"2147483647"}, L"2147483647"},
        {L"double n3(long a) { return a; }", L"n3", {L"-2147483648"}, L"-2147483648."},
        {L"double n4(long a) { return a; }", L"n4", {L"4294967296"}, L"4294967296."},
        {L"double n5() { return 3; }", L"n5", {}, L"3"},
        {L"double n6(int i) { return i * 2 + 1; }", L"n6", {L"-4"}, L"-7"},
        {L"float n7(long a) { return a; }", L"n7", {L"16777217"}, L"16777217"},
        {L"float n8(long a) { return a; }", L"n8", {L"9007199254740993"}, nullptr},
        {L"Number n9(byte b) { return b; }", L"n9", {L"-5"}, L"-5"},
        {L"double n10(char c) { return c; }", L"n10", {L"65535"}, L"65535"},
        {L"double n11(boolean b) { return b; }", L"n11", {L"true"}, L"-1"},
        {L"double n12(int a, int b) { return a < b; }", L"n12", {L"1", L"2"}, L"-1"},
        {L"double n13(Int32Pointer p) { p[0] = 9; return p[0]; }", L"n13", {L"new Int32Pointer(1)"}, L"9"},
        {L"double n14(long a) { return a + 0.5; }", L"n14", {L"3"}, L"3.5"},
        {L"double n15(long a) { return a / 2; }", L"n15", {L"7"}, L"3"},
        {L"double n17(long a) { String s = \"t\"; if (a > 0) return a; return s; }", L"n17", {L"5"}, L"5"},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

// An element of typed memory or a number field of a structure returned from
// an untyped function is the reference to the memory, as interpreted: every
// element kind, an element at a computed index, an integer made before the
// return, and a later write to the memory that the returned reference reads.
TEST_F(CompilerDifferentialTest, TypedElementsReturnedUntypedAreReferences)
{
    const DifferentialCase rows[] = {
        {L"function e1(Int64Pointer q) { q[0] = 5; return q[0]; }", L"e1", {L"new Int64Pointer(1)"}, L"5"},
        {L"function e2(Int32Pointer q) { q[1] = -5; return q[1]; }", L"e2", {L"new Int32Pointer(2)"}, L"-5"},
        {L"function e3(Uint8Pointer q) { q[0] = 300; return q[0]; }", L"e3", {L"new Uint8Pointer(1)"}, L"44"},
        {L"function e4(Int8Pointer q) { q[0] = 200; return q[0]; }", L"e4", {L"new Int8Pointer(1)"}, L"-56"},
        {L"function e5(Uint16Pointer q) { q[0] = -1; return q[0]; }", L"e5", {L"new Uint16Pointer(1)"}, L"65535"},
        {L"function e6(Int16Pointer q) { q[0] = 40000; return q[0]; }", L"e6", {L"new Int16Pointer(1)"}, nullptr},
        {L"function e7(Uint32Pointer q) { q[0] = -1; return q[0]; }", L"e7", {L"new Uint32Pointer(1)"}, L"4294967295"},
        {L"function e8(Float32Pointer q) { q[0] = 0.1; return q[0]; }", L"e8", {L"new Float32Pointer(1)"}, nullptr},
        {L"function e9(Float64Pointer q) { q[0] = 5; return q[0]; }", L"e9", {L"new Float64Pointer(1)"}, L"5."},
        {L"function e10(Int32Pointer q, int i) { q[i] = 7; return q[i * 2 - 1]; }",
         L"e10",
         {L"new Int32Pointer(4)", L"1"},
         L"7"},
        {L"var e11(Int32Pointer q) { q[0] = 3; return q[0]; }", L"e11", {L"new Int32Pointer(1)"}, L"3"},
        {L"struct P12 { int x; short y; } function e12() { P12 p = new P12(); p.y = 9; return p.y; }",
         L"e12",
         {},
         L"9"},
        {L"function e13(Int32Pointer q) { q[0] = 3; return q[0] + 1; }", L"e13", {L"new Int32Pointer(1)"}, L"4"},
        {L"long e15(Int32Pointer q) { q[0] = 3; return q[0]; }", L"e15", {L"new Int32Pointer(1)"}, L"3"},
        {L"function e17(Int32Pointer q) { var v = 1; q[0] = 4; return q[0]; }", L"e17", {L"new Int32Pointer(2)"}, L"4"},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
    // The returned reference reads the memory written after the return.
    RunScript(L"function w16(q) { q[0] = 9; }");
    VNObject *pWriter = m_pMachine->GetMember(m_pContext, L"w16");
    VNFunctionObject *pWrite = KSystem::TypedCast<VNFunctionObject>(pWriter);
    ASSERT_NE(nullptr, pWrite);
    VNObject *pPointer = Eval(L"new Int32Pointer(1)");
    VNObject *pResult = RunCompiled(L"function e16(Int32Pointer q) { q[0] = 3; return q[0]; }", L"e16", {pPointer});
    EXPECT_EQ(L"3", TextOf(pResult));
    Free(m_pContext->CallPrototype(pWrite->GetPrototypeAt(0), nullptr, &pPointer, 1, 0));
    EXPECT_EQ(L"9", TextOf(pResult));
    EXPECT_EQ(L"", TakePending());
    Free(pResult);
    Free(pPointer);
    Free(pWriter);
}

// An element read out of range by an untyped function's return raises the
// interpreter's text: an index at the element count "指標が範囲外です", one
// beyond it "指標が範囲を超えています"; every element kind, constant and
// computed indexes and pointers moved before the read; inside the memory
// the reference to the element, a structure's field among them.
TEST_F(CompilerDifferentialTest, ElementsReadPastTheEndGiveTheInterpretersTexts)
{
    const DifferentialCase rows[] = {
        {L"function o1(Int32Pointer p, int i) { return p[i]; }", L"o1", {L"new Int32Pointer(4)", L"4"}, L"<none>"},
        {L"function o2(Int32Pointer p, int i) { return p[i]; }", L"o2", {L"new Int32Pointer(4)", L"5"}, L"<none>"},
        {L"function o3(Int32Pointer p, int i) { return p[i]; }", L"o3", {L"new Int32Pointer(4)", L"1000"}, L"<none>"},
        {L"function o4(Int32Pointer p) { return p[4]; }", L"o4", {L"new Int32Pointer(4)"}, L"<none>"},
        {L"function o5(Int32Pointer p) { return p[7]; }", L"o5", {L"new Int32Pointer(4)"}, L"<none>"},
        {L"function o6(Uint8Pointer p, int i) { return p[i]; }", L"o6", {L"new Uint8Pointer(3)", L"4"}, L"<none>"},
        {L"function o7(Int16Pointer p, int i) { return p[i]; }", L"o7", {L"new Int16Pointer(3)", L"3"}, L"<none>"},
        {L"function o8(Float64Pointer p, int i) { return p[i]; }", L"o8", {L"new Float64Pointer(2)", L"3"}, L"<none>"},
        {L"function o9(Float32Pointer p, int i) { return p[i]; }", L"o9", {L"new Float32Pointer(2)", L"2"}, L"<none>"},
        {L"function o10(Int64Pointer p, int i) { return p[i]; }", L"o10", {L"new Int64Pointer(1)", L"2"}, L"<none>"},
        {L"function o11(Int32Pointer p, int i) { return (p + 1)[i]; }",
         L"o11",
         {L"new Int32Pointer(4)", L"3"},
         L"<none>"},
        {L"function o12(Int32Pointer p, int i) { return (p + 1)[i]; }",
         L"o12",
         {L"new Int32Pointer(4)", L"4"},
         L"<none>"},
        {L"function o13(Int32Pointer p, int i) { p++; p++; return p[i]; }",
         L"o13",
         {L"new Int32Pointer(4)", L"3"},
         L"<none>"},
        {L"function o14(Int32Pointer p, int i) { Int32Pointer q = p + 3; return q[i]; }",
         L"o14",
         {L"new Int32Pointer(4)", L"1"},
         L"<none>"},
        {L"function o15(Int32Pointer p, int i) { return p[i]; }", L"o15", {L"new Int32Pointer(0)", L"0"}, L"<none>"},
        {L"function o16(Int32Pointer p, int i) { return p[i]; }", L"o16", {L"new Int32Pointer(0)", L"1"}, L"<none>"},
        // Inside the memory the reference is had as before.
        {L"struct S17 { int a; short b; } function o17() { S17 s = new S17(); s.b = 4; return s.b; }",
         L"o17",
         {},
         L"4"},
        {L"function o18(Int32Pointer p, int i) { p[i] = 6; return p[i]; }",
         L"o18",
         {L"new Int32Pointer(4)", L"3"},
         L"6"},
        {L"function o19(Uint8Pointer p, int i) { p[i] = 7; return p[i]; }",
         L"o19",
         {L"new Uint8Pointer(2)", L"0"},
         L"7"},
        {L"function o20(Float64Pointer p, int i) { p[i] = 1.5; return p[i]; }",
         L"o20",
         {L"new Float64Pointer(2)", L"1"},
         L"1.5"},
        // A pointer stepped by ++ past the end keeps its offset with an
        // empty window when it becomes an object (returned, or joined to a
        // text), as the interpreter's ++ leaves it; one at the end by p + n,
        // p += n or an assignment is the empty window at 0, as there.
        {L"function o21(Int32Pointer p) { return p + 4; }", L"o21", {L"new Int32Pointer(4)"}, nullptr},
        {L"function o22(Int32Pointer p) { for (int k = 0; k < 5; k++) p++; return p; }",
         L"o22",
         {L"new Int32Pointer(4)"},
         nullptr},
        {L"function o23(Int32Pointer p) { p += 1; return p; }", L"o23", {L"new Int32Pointer(1)"}, nullptr},
        {L"function o28(Int32Pointer p) { p++; p++; Int32Pointer q = p; return q; }",
         L"o28",
         {L"new Int32Pointer(2)"},
         nullptr},
        {L"function o24(Uint8Pointer p) { p++; p++; p++; return p; }", L"o24", {L"new Uint8Pointer(2)"}, nullptr},
        {L"function o25(Int32Pointer p) { p++; p++; p++; return p; }", L"o25", {L"new Int32Pointer(4)"}, nullptr},
        {L"function o26(Int16Pointer p) { p++; p++; p++; p++; return \"\" + p; }",
         L"o26",
         {L"new Int16Pointer(3)"},
         nullptr},
        {L"function o27(Float64Pointer p, int n) { for (int k = 0; k < n; k++) p++; return p; }",
         L"o27",
         {L"new Float64Pointer(2)", L"7"},
         nullptr},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

// A pointer parameter the function only steps by ++ and -- has the window
// the interpreter's steps leave when it becomes an object (returned, joined
// to a text, compared): exactly at the end of its memory by ++ it keeps the
// offset, before the start by -- it stops at 0 with the window's end kept,
// in its own memory even where another pointer's memory was mapped just
// before it; a window shorter than the rest of the buffer keeps its end.  A
// pointer assigned in the function, and one made by p + n, stay the new
// pointer the interpreter's assignment and + make (past the end too), and a
// + or - the interpreter refuses raises its text where the result is boxed.
// A parameter is bound as a new pointer to the caller's: one at the end of
// its memory is the empty window at 0, and a window ends with its memory.
TEST_F(CompilerDifferentialTest, BoxedPointersGiveTheInterpretersWindows)
{
    const DifferentialCase rows[] = {
        {L"function s1(Int32Pointer p) { for (int k = 0; k < 4; k++) p++; return p; }",
         L"s1",
         {L"new Int32Pointer(4)"},
         nullptr},
        {L"function s2(Int16Pointer p) { for (int k = 0; k < 3; k++) ++p; return \"\" + p; }",
         L"s2",
         {L"new Int16Pointer(3)"},
         nullptr},
        {L"function s3(Int32Pointer p) { p--; return p; }", L"s3", {L"new Int32Pointer(4)"}, nullptr},
        {L"function s4(Int32Pointer p) { p--; p--; p--; return p; }", L"s4", {L"new Int32Pointer(4) + 1"}, nullptr},
        {L"function s5(Int32Pointer a, Int32Pointer p) { p--; return p; }",
         L"s5",
         {L"new Int32Pointer(6)", L"new Int32Pointer(2)"},
         nullptr},
        {L"function s6(Int32Pointer p) { p--; return p; }", L"s6", {L"new Int32Pointer(4) + 2"}, nullptr},
        {L"function s7(Int32Pointer p) { Int32Pointer q = p + 4; for (int k = 0; k < 4; k++) p++; return p == q; }",
         L"s7",
         {L"new Int32Pointer(4)"},
         L"false"},
        {L"function s8(Int32Pointer p) { p++; p++; p++; return p != p + 0; }",
         L"s8",
         {L"new Int32Pointer(3)"},
         nullptr},
        {L"function s9(Int32Pointer p) { p++; return p; }", L"s9", {L"new Int32Pointer(1)"}, nullptr},
        {L"function s10(Uint8Pointer p) { for (int k = 0; k < 5; k++) p++; for (int k = 0; k < 2; k++) p--; "
         L"return p; }",
         L"s10",
         {L"new Uint8Pointer(8)"},
         nullptr},
        // A caller's pointer at the end of its memory by ++ is bound as the
        // empty window at 0, as a new pointer to it would be.
        {L"function s27(Int32Pointer p) { return p; }", L"s27", {L"++(new Int32Pointer(4) + 3)"}, nullptr},
        {L"function s28(Int32Pointer p) { p--; return p; }", L"s28", {L"++(new Int32Pointer(4) + 3)"}, nullptr},
        // A caller's window reaching past the end of its memory (moved
        // there by ++ and back by --) is bound ending with the memory.
        {L"function s29(Int32Pointer p) { return p; }", L"s29", {L"--(--(++(++(new Int32Pointer(4) + 3))))"}, nullptr},
        {L"function s30(Int32Pointer p) { p++; return p; }",
         L"s30",
         {L"--(--(++(++(new Int32Pointer(4) + 3))))"},
         nullptr},
        // Kept by an untyped variable, handed to functions, joined twice.
        {L"function s15(Int32Pointer p) { for (int k = 0; k < 4; k++) p++; var v = p; return v; }",
         L"s15",
         {L"new Int32Pointer(4)"},
         nullptr},
        {L"function s16i(v) { return v; } function s16(Int32Pointer p) { for (int k = 0; k < 4; k++) p++; "
         L"return s16i(p); }",
         L"s16",
         {L"new Int32Pointer(4)"},
         nullptr},
        {L"function s17(Int32Pointer p) { for (int k = 0; k < 4; k++) p++; return \"\" + p + p; }",
         L"s17",
         {L"new Int32Pointer(4)"},
         nullptr},
        {L"function s18i(Int32Pointer q) { return q; } function s18(Int32Pointer p) { p++; p++; "
         L"return s18i(p); }",
         L"s18",
         {L"new Int32Pointer(2)"},
         nullptr},
        // Assigned or made by +: the new pointer's window (a variable that
        // only holds new pointers at 0 past the end too).
        {L"function s11(Int32Pointer p) { p++; p++; p += 2; return p; }", L"s11", {L"new Int32Pointer(4)"}, nullptr},
        {L"function s12(Int32Pointer p) { p++; p = p + 1; return p; }", L"s12", {L"new Int32Pointer(2)"}, nullptr},
        {L"function s13(Int32Pointer p) { p++; return p + 1; }", L"s13", {L"new Int32Pointer(2)"}, nullptr},
        {L"function s19(Int32Pointer p) { p++; p++; p++; Int32Pointer q = p; return q; }",
         L"s19",
         {L"new Int32Pointer(2)"},
         nullptr},
        {L"function s20(Int32Pointer p) { for (int k = 0; k < 6; k++) p++; Int32Pointer q = p; "
         L"Int32Pointer r = p + 0; return \"\" + q + (q == r); }",
         L"s20",
         {L"new Int32Pointer(4)"},
         nullptr},
        // p + n past the end of the window and p - n before the start of the
        // memory raise the interpreter's text where the result is boxed.
        {L"function s21(Int32Pointer p) { return p + 5; }", L"s21", {L"new Int32Pointer(4)"}, L"<none>"},
        {L"function s22(Int32Pointer p) { p++; return p - 2; }", L"s22", {L"new Int32Pointer(4)"}, L"<none>"},
        {L"function s23(Int32Pointer p, int n) { return \"\" + (p + n); }",
         L"s23",
         {L"new Int32Pointer(4) + 1", L"4"},
         L"<none>"},
        {L"function s24(Int32Pointer p, int n) { return p + n == p; }",
         L"s24",
         {L"new Int32Pointer(4)", L"4"},
         L"false"},
        {L"function s25(Int32Pointer p, int n) { return (p + n) - 3; }",
         L"s25",
         {L"new Int32Pointer(4)", L"2"},
         nullptr},
        // A move by 0 is refused nowhere, past the end of the memory too.
        {L"function s26(Int32Pointer p) { for (int k = 0; k < 5; k++) p++; return p + 0; }",
         L"s26",
         {L"new Int32Pointer(4)"},
         nullptr},
        {L"function s14(Int32Pointer p) { Int32Pointer q = p; q++; q++; return q; }",
         L"s14",
         {L"new Int32Pointer(3)"},
         nullptr},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

// A pointer stepped by -- before the start of its memory stops at 0 in the
// interpreter but not in compiled code, so the element it names there is
// not known: a returned element reference raises the index error rather
// than read another element of the memory.
TEST_F(CompilerDifferentialTest, ElementsBeforeTheMemoryAreNeverAnotherElement)
{
    const std::pair<const wchar_t *, const wchar_t *> rows[] = {
        {L"function b1(Int32Pointer p) { p[0] = 9; p[1] = 8; p--; return p[0]; }", L"b1"},
        {L"function b2(Int32Pointer p) { p[0] = 9; p[1] = 8; p--; p--; return p[1]; }", L"b2"},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(Narrow(row.first));
        VNObject *pPointer = Eval(L"new Int32Pointer(4)");
        VNObject *pResult = RunCompiled(row.first, row.second, {pPointer});
        EXPECT_EQ(L"<none>", TextOf(pResult));
        EXPECT_EQ(L"指標が範囲を超えています", TakePending());
        Free(pResult);
        Free(pPointer);
    }
}

// A null value returned from a compiled function comes back as nothing, as
// from an interpreted body: a null argument, untyped or of an object class,
// handed on through a variable, read from an array or through a call; a
// typed pointer holding null stays the pointer.
TEST_F(CompilerDifferentialTest, NullValuesReturnedComeBackAsNothing)
{
    const DifferentialCase rows[] = {
        {L"function z1(v) { return v; }", L"z1", {L"null"}, L"<none>"},
        {L"function z2(String v) { return v; }", L"z2", {L"null"}, L"<none>"},
        {L"function z3(Object v) { return v; }", L"z3", {L"null"}, L"<none>"},
        {L"function z4(v) { var w = v; return w; }", L"z4", {L"null"}, L"<none>"},
        {L"var z5(v) { return v; }", L"z5", {L"null"}, L"<none>"},
        {L"function z6(a) { return a[1]; }", L"z6", {L"[1, null]"}, L"<none>"},
        {L"function z7i(v) { return v; } function z7(v) { return z7i(v); }", L"z7", {L"null"}, L"<none>"},
        {L"function z8(v, boolean b) { if (b) return v; return 1; }", L"z8", {L"null", L"true"}, L"<none>"},
        {L"function z9(Int32Pointer v) { return v; }", L"z9", {L"null"}, nullptr},
        {L"function z10() { Int32Pointer q = null; return q; }", L"z10", {}, nullptr},
        {L"function z11(v) { return v; }", L"z11", {L"\"s\""}, L"s"},
        {L"function z12(v) { return v; }", L"z12", {L"[1]"}, nullptr},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

// An argument whose static class does not show that it fits the chosen
// prototype's typed parameter is tested as the interpreter's overload choice
// tests it: null, a text or a fraction for an integer parameter give the
// interpreter's mismatch text (not a conversion error or a converted
// number), another overload that accepts the value runs, and values that
// fit pass as before; direct calls, methods by name and other number kinds.
TEST_F(CompilerDifferentialTest, ArgumentsTheParameterRefusesGiveTheInterpretersText)
{
    const DifferentialCase rows[] = {
        {L"function y1i(long x) { return x; } function y1(v) { return y1i(v); }", L"y1", {L"null"}, L"<none>"},
        {L"function y2i(int x) { return x; } function y2(v) { return y2i(v); }", L"y2", {L"null"}, L"<none>"},
        {L"function y3i(double x) { return x; } function y3(v) { return y3i(v); }", L"y3", {L"null"}, L"<none>"},
        {L"function y4i(long x) { return x; } function y4() { return y4i(null); }", L"y4", {}, L"<none>"},
        {L"function y5i(boolean x) { return x; } function y5(v) { return y5i(v); }", L"y5", {L"null"}, nullptr},
        {L"function y6i(long x) { return x; } function y6(v) { return y6i(v); }", L"y6", {L"\"a\""}, L"<none>"},
        {L"function y7i(long x) { return x; } function y7(v) { return y7i(v); }", L"y7", {L"2.5"}, L"<none>"},
        {L"function y8i(Integer x) { return x; } function y8(v) { return y8i(v); }", L"y8", {L"null"}, L"<none>"},
        {L"function y9i(long x) { return x; } function y9(double d) { return y9i(d); }", L"y9", {L"2.5"}, L"<none>"},
        {L"function y10i(long x) { return x + 1; } function y10(int i) { return y10i(i); }", L"y10", {L"4"}, L"5"},
        {L"function y11i(long x) { return x + 1; } function y11(v) { return y11i(v); }", L"y11", {L"4"}, L"5"},
        {L"class C12 { static long f(long x) { return 1; } static long f(String s) { return 2; } }"
         L" function y12(v) { return C12.f(v); }",
         L"y12",
         {L"\"s\""},
         L"2"},
        {L"function y13i(long x, long y = 3) { return x + y; } function y13(v) { return y13i(v); }",
         L"y13",
         {L"null"},
         L"<none>"},
        {L"class C14 { long m(long x) { return x; } } function y14(v) { C14 c = new C14(); return c.m(v); }",
         L"y14",
         {L"null"},
         L"<none>"},
        {L"class C15 { long m(long x) { return x * 2; } } function y15(v) { C15 c = new C15(); return c.m(v); }",
         L"y15",
         {L"21"},
         L"42"},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

// A number handed on from a typed variable is a value in both runs: the
// untyped variable, parameter or result that got it does not follow the
// variable's later updates, and an untyped variable takes what another
// holds, not that variable.
TEST_F(CompilerDifferentialTest, NumbersHandedOnFromTypedVariablesAreValues)
{
    const DifferentialCase rows[] = {
        {L"function h1() { int x = 1; var y = x; x = 7; return y; }", L"h1", {}, L"1"},
        {L"function h2() { int x = 1; var y = x; y++; return x; }", L"h2", {}, L"1"},
        {L"function h3() { int x = 1; Object y = x; x += 6; return y; }", L"h3", {}, L"1"},
        {L"function h4v(v) { v++; } function h4() { int i = 5; h4v(i); return i; }", L"h4", {}, L"5"},
        {L"function h5v(v) { return v; } function h5() { int i = 4; var y = h5v(i); i++; return y; }", L"h5", {}, L"4"},
        {L"function h6() { var x = 5; var y = x; var z = y; y = 9; return z; }", L"h6", {}, L"5"},
        {L"function h7() { String s = \"a\"; var y = s; s = \"b\"; return y; }", L"h7", {}, L"a"},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

// The compile errors of the number path: each function fails with its
// message, exactly, and stays interpreted (no entry address, nothing
// pending); the interpreter still runs it.
TEST_F(CompilerDifferentialTest, NumberPathErrorsFailWithTheirMessageAndStayInterpreted)
{
    struct Row
    {
        const wchar_t *pwszText;
        const wchar_t *pwszMessage;
    } rows[] = {
        {L"function e1() { void v; }", L"void 変数は定義できません"},
        {L"function e2() { static int s; }", L"static は不正な修飾です"},
        {L"function e3() { int ; }", L"定義名が記述されていません"},
        {L"function e4() { long a, ; }", L"変数定義で、',' の後に変数名がありません"},
        {L"function e5() { int a b; }", L"変数の初期値と次の変数が ',' で区切られていません"},
        {L"function e6() { else; }", L"予約語が無効です"},
        {L"function e7() { int x = 1; finally; }", L"予約語が無効です"},
        {L"function e8() { int a; double a; }", L"a は二重定義です"},
        {L"function e9(int p) { byte p; }", L"p は二重定義です"},
        {L"function e10() { const int c = 1; c = 2; }", L"const オブジェクトへの代入です"},
        {L"function e11() { const char c = 1; c += 2; }", L"const オブジェクトへの代入です"},
        {L"function e12() { const long c = 1; c++; }", L"const オブジェクトへのインクリメントです"},
        {L"function e13() { const short c = 1; --c; }", L"const オブジェクトへのデクリメントです"},
        {L"function e14() { return true ? 1 : 2.0; }", L"? : 演算子で各項の評価型が一致しません"},
        {L"function e15(boolean b, byte c) { return b ? c : 0.5; }", L"? : 演算子で各項の評価型が一致しません"},
        {L"function e16() { double d = 1.0; ++d; }", L"不正な浮動小数点のインクリメントです"},
        {L"function e17(float f) { f--; }", L"不正な浮動小数点のデクリメントです"},
        {L"function e18() { ++1; }", L"左辺式ではないオブジェクトのインクリメントです"},
        {L"function e19(int a) { --(a + 1); }", L"左辺式ではないオブジェクトのデクリメントです"},
        {L"function e20(int a) { a + 1 = 2; }", L"左辺式ではない数値の代入です"},
        {L"function e21(int a) { (a * 2) += 1; }", L"左辺式ではない数値の代入です"},
        {L"function e22() { long a = 2 * }", L"数式の解釈中に文末に到達しました"},
        {L"function e30() { return 1 + ; }", L"; 演算子には左辺が必要です"},
        {L"function e23() { int a = 1 2; }", L"数式の書式エラー：項間に演算子がありません"},
        {L"function e24(int a) { return a ~ 1; }", L"数式の書式エラー：単項演算子の用法が不正です"},
        {L"function e25() { return * 2; }", L"* 演算子には左辺が必要です"},
        {L"function e26(int a) { return a ? 1; }", L"数式の書式エラー：? に対応する : が見つかりません"},
        {L"function e27() { public 1; }", L"アクセス修飾子が無効です"},
        {L"function e31() { int a = 1; a += \"x\"; }", L"数値演算の不正な右辺式です"},
        {L"function e32() { int a = 0; a++ ++; }", L"左辺式ではないオブジェクトのインクリメントです"},
        {L"function e33() { double d = 1.0; return d++; }", L"不正な浮動小数点のインクリメントです"},
        {L"function e34() { char c = 1; c <<= ; }", L"; 演算子には左辺が必要です"},
        // A second error keeps the first message.
        {L"function e28() { void v; static int s; }", L"void 変数は定義できません"},
        {L"function e29(long a) { const long c = 1; c = a; a++; ++2.5; }", L"const オブジェクトへの代入です"},
    };
    for (const Row &row : rows)
    {
        std::wstring strName(row.pwszText + 9, wcschr(row.pwszText, L'(') - (row.pwszText + 9));
        bool bCompiled = true;
        EXPECT_EQ(Narrow(row.pwszMessage), Compile(row.pwszText, strName.c_str(), &bCompiled)) << Narrow(row.pwszText);
        EXPECT_FALSE(bCompiled) << Narrow(row.pwszText);
        VNObject *pMember = m_pMachine->GetMember(m_pContext, strName.c_str());
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        ASSERT_NE(nullptr, pFunction);
        VNFunctionPrototype *pPrototype = pFunction->GetPrototypeAt(0);
        EXPECT_EQ(~0ull, pPrototype->m_nEntryAddress) << Narrow(row.pwszText);
        EXPECT_FALSE(m_pContext->HasException()) << Narrow(row.pwszText);
        // The interpreter runs it (its own message, when it has one, comes
        // at run time).
        VNObject *pArgument = m_pContext->NewInteger(1, VNInteger::kindInt64);
        std::vector<VNObject *> arguments(pPrototype->GetArgumentCount(), pArgument);
        Free(m_pContext->CallPrototype(pPrototype, nullptr, arguments.data(), (uint32_t)arguments.size(), 0));
        TakePending();
        Free(pArgument);
        Free(pMember);
    }
}

// Literals are typed by their value's class: a number recycled from a
// variable of a narrower class must not make a later literal of that class
// (the compiled (char) 4294967297 would skip its mask).
TEST_F(CompilerDifferentialTest, RecycledNumbersHaveTheContextsClasses)
{
    VNClass *pChar = m_pContext->GetClassAt(VNContext::classChar);
    VNClass *pFloat = m_pContext->GetClassAt(VNContext::classFloat);
    VNObject *pInteger = m_pContext->NewInteger(5, VNInteger::kindUint16);
    pInteger->SetClass(pChar);
    Free(pInteger);
    VNObject *pNumber = m_pContext->NewNumber(0.5);
    pNumber->SetClass(pFloat);
    Free(pNumber);
    VNObject *pNewInteger = m_pContext->NewInteger(4294967297, VNInteger::kindInt64);
    VNObject *pNewNumber = m_pContext->NewNumber(2.5);
    EXPECT_EQ(m_pContext->GetClassAt(VNContext::classInteger), pNewInteger->GetClass());
    EXPECT_EQ(m_pContext->GetClassAt(VNContext::classNumber), pNewNumber->GetClass());
    Free(pNewInteger);
    Free(pNewNumber);
    // An interpreted char variable is released, then a literal is read.
    RunScript(L"function g1() { char c = 5; return c; } g1();");
    ExpectSameAsInterpreted({L"long g2() { return (char) 4294967297; }", L"g2", {}, L"1"});
}

} // namespace
} // namespace VelnorTest
