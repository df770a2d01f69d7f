// Compiled code that holds script objects: object and pointer variables
// with their unwind records, boxing and unboxing, returned objects and the
// references every way out of a function gives back.
#include "support/compiler_fixture.h"

namespace VelnorTest {
namespace {

class CompilerObjectsTest : public CompiledRunFixture
{};

TEST_F(CompilerObjectsTest, ObjectVariablesAndReturnedObjectsMatchTheInterpreter)
{
    const DifferentialCase rows[] = {
        // var variables: null without a value, a boxed number, an argument.
        {L"function o1() { var v; return v; }", L"o1", {}, nullptr},
        {L"function o2() { var v = 7; return v; }", L"o2", {}, L"7"},
        {L"function o3() { var v = 2.5; return v; }", L"o3", {}, L"2.5"},
        {L"function o4(a) { var v = a; return v; }", L"o4", {L"\"ab\""}, L"ab"},
        {L"function o5(a, b) { var x = a, y = b; return y; }", L"o5", {L"1", L"\"cd\""}, L"cd"},
        {L"function o6(a) { var x = a; var y = x; var z = y; return z; }", L"o6", {L"[1, 2]"}, nullptr},
        // An untyped parameter returned as it is, a number kept as a var.
        {L"function o7(a) { return a; }", L"o7", {L"\"ef\""}, L"ef"},
        {L"long o8(long a) { var v = a; return a + 1; }", L"o8", {L"41"}, L"42"},
        {L"function o9(long a) { var v = a; return v; }", L"o9", {L"-9"}, L"-9"},
        // String variables: a String argument, returned from a String
        // function.
        {L"String o10(String s) { String t = s; return t; }", L"o10", {L"\"gh\""}, L"gh"},
        {L"function o11(String s) { String t = s, u = t; return u; }", L"o11", {L"\"ij\""}, L"ij"},
        {L"function o12(String s) { String t; return t; }", L"o12", {L"\"kl\""}, nullptr},
        // A modifier before a class name.
        {L"function o13(String s) { const String t = s; return t; }", L"o13", {L"\"mn\""}, L"mn"},
        // Typed pointers: a parameter, a copy into a variable, returned.
        {L"function o14(Uint8Pointer p) { Uint8Pointer q = p; return q; }", L"o14", {L"new Uint8Pointer(4)"}, nullptr},
        {L"Int32Pointer o15(Int32Pointer p) { return p; }", L"o15", {L"new Int32Pointer(2)"}, nullptr},
        {L"function o16(Uint16Pointer p) { Uint16Pointer q; return q; }", L"o16", {L"new Uint16Pointer(2)"}, nullptr},
        // A pointer boxed into a var variable keeps its class.
        {L"function o17(Uint16Pointer p) { var v = p; return v; }", L"o17", {L"new Uint16Pointer(3)"}, nullptr},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerObjectsTest, ReferenceCountsAreBackAfterEveryCall)
{
    // Variables that copy the argument, a returned copy and a boxed pointer:
    // after the result is dropped the argument's count is where it was.
    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        const wchar_t *pwszArgument;
    } rows[] = {
        {L"function r1(a) { var x = a; var y = a; var z = x; return 1; }", L"r1", L"[3]"},
        {L"function r2(a) { var x = a; return x; }", L"r2", L"[4]"},
        {L"function r3(String s) { String t = s; String u = t; return u; }", L"r3", L"\"str\""},
        {L"function r4(Uint8Pointer p) { Uint8Pointer q = p; var v = q; return v; }", L"r4", L"new Uint8Pointer(8)"},
        {L"function r5(Uint8Pointer p) { Uint8Pointer q = p; Uint8Pointer w = q; return 0; }", L"r5",
         L"new Uint8Pointer(8)"},
    };
    for (const auto &row : rows)
    {
        VNObject *pArgument = Eval(row.pwszArgument);
        ASSERT_NE(nullptr, pArgument);
        const int32_t nBefore = pArgument->GetReferenceCount();
        VNObject *pResult = RunCompiled(row.pwszText, row.pwszName, {pArgument});
        EXPECT_EQ(L"", TakePending()) << Narrow(row.pwszText);
        EXPECT_NE(nullptr, pResult) << Narrow(row.pwszText);
        Free(pResult);
        EXPECT_EQ(nBefore, pArgument->GetReferenceCount()) << Narrow(row.pwszText);
        Free(pArgument);
    }
}

} // namespace
} // namespace VelnorTest
