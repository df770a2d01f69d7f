// Compiled operators, assignments and conversions against the interpreter:
// typed-pointer arithmetic, operators on objects through the bridge
// natives, assignment into object and pointer variables, casts, and the
// compile errors that leave a function interpreted.
#include "support/compiler_fixture.h"

namespace VelnorTest {
namespace {

class CompilerOperatorsTest : public CompiledRunFixture
{};

TEST_F(CompilerOperatorsTest, NumberOperatorsMatchTheInterpreter)
{
    const DifferentialCase rows[] = {
        // The result class of mixed integer widths.
        {L"function n1(byte b, short c) { return b + c; }", L"n1", {L"100", L"-300"}, L"-200"},
        {L"function n2(byte b, short c) { return c + b; }", L"n2", {L"100", L"-300"}, L"-200"},
        {L"function n3(char ch, int i) { return ch + i; }", L"n3", {L"65535", L"2"}, L"65537"},
        {L"function n4(char ch, int i) { return i + ch; }", L"n4", {L"65535", L"2"}, L"65537"},
        {L"function n5(byte b, short c) { var v = b + c; return v; }", L"n5", {L"1", L"2"}, L"3"},
        // ?: with a real first branch converts an integer second one.
        {L"function n8() { return true ? 2.0 : 1; }", L"n8", {}, L"2."},
        {L"function n9(boolean c) { return c ? 2.5 : 1; }", L"n9", {L"true"}, L"2.5"},
        // Comparisons and logic give Booleans.
        {L"function n10(int a, long b) { return a < b; }", L"n10", {L"5", L"6"}, L"true"},
        {L"function n11(int a, double b) { return a != b || a > b; }", L"n11", {L"5", L"5.0"}, L"false"},
        // Assignments chain right to left; the value of x = 1 is x.
        {L"function n12() { long x, y; x = y = 3; return x * 10 + y; }", L"n12", {}, L"33"},
        {L"function n13(long a, long b, long c) { return a - b - c; }", L"n13", {L"10", L"3", L"2"}, L"5"},
        // Compound assignments that compute in reals or integers.
        {L"function n14() { int i = 7; i += 2.5; return i; }", L"n14", {}, nullptr},
        {L"function n15() { double d = 7.5; d -= 2; d *= d; return d; }", L"n15", {}, L"30.25"},
        {L"function n16() { byte b = 120; b += 10; return b; }", L"n16", {}, L"-126"},
        // The comma operator's value is the right.
        {L"function n17() { long a = 1; long b = (a = 4, a + 1); return b; }", L"n17", {}, L"5"},
        // Conditions on objects, pointers and constants.
        {L"function n18(a) { return a && 1; }", L"n18", {L"\"\""}, nullptr},
        {L"function n19(a) { return !a; }", L"n19", {L"0"}, nullptr},
        {L"function n20(a) { return a ? 1 : 2; }", L"n20", {L"null"}, L"2"},
        {L"function n21(Uint8Pointer p) { return p ? 1 : 2; }", L"n21", {L"new Uint8Pointer(1)"}, L"1"},
        {L"function n22(Uint8Pointer p) { return !p; }", L"n22", {L"new Uint8Pointer(1)"}, L"false"},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerOperatorsTest, TypedPointerArithmeticMovesByTheElementSize)
{
    const DifferentialCase rows[] = {
        // p - 1 on a Uint16 pointer is two bytes back, p += 3 on an Int32
        // pointer twelve bytes on.
        {L"function p1(Uint16Pointer p) { return p + 2 - 1; }", L"p1", {L"new Uint16Pointer(4)"}, nullptr},
        {L"function p2(Int32Pointer p) { Int32Pointer q = p; q += 3; return q; }",
         L"p2",
         {L"new Int32Pointer(5)"},
         nullptr},
        {L"function p3(Int32Pointer p, long n) { return p + n; }", L"p3", {L"new Int32Pointer(5)", L"2"}, nullptr},
        {L"function p4(Int64Pointer p, long n) { Int64Pointer q = p + 3; q -= n; return q; }",
         L"p4",
         {L"new Int64Pointer(5)", L"2"},
         nullptr},
        {L"function p5(Uint16Pointer p) { Uint16Pointer q = p; ++q; q++; return q; }",
         L"p5",
         {L"new Uint16Pointer(4)"},
         nullptr},
        {L"function p6(Uint16Pointer p) { Uint16Pointer q = p; Uint16Pointer r = q++; return r; }",
         L"p6",
         {L"new Uint16Pointer(4)"},
         nullptr},
        // Typed-pointer equality through the natives.
        {L"function p7(Uint8Pointer p) { Uint8Pointer q = p; return q == p; }",
         L"p7",
         {L"new Uint8Pointer(4)"},
         L"true"},
        {L"function p8(Uint8Pointer p) { return p + 1 != p; }", L"p8", {L"new Uint8Pointer(4)"}, L"true"},
        {L"function p9(Uint8Pointer p) { return p == null; }", L"p9", {L"new Uint8Pointer(4)"}, L"false"},
        // Assignment between pointer variables and of null.
        {L"function p11(Uint8Pointer p) { Uint8Pointer q = p; q = null; return q; }",
         L"p11",
         {L"new Uint8Pointer(2)"},
         nullptr},
        {L"function p13(Uint8Pointer p) { Uint8Pointer q; return q == null; }",
         L"p13",
         {L"new Uint8Pointer(4)"},
         L"true"},
        {L"function p14(Uint8Pointer p) { return null == p; }", L"p14", {L"new Uint8Pointer(4)"}, nullptr},
        // ?: between two pointers of one class.
        {L"function p12(boolean c, Uint8Pointer p) { Uint8Pointer q = p + 1; Uint8Pointer r = c ? p : q; return r; }",
         L"p12",
         {L"false", L"new Uint8Pointer(3)"},
         nullptr},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerOperatorsTest, StructurePointersConvertBetweenBaseAndDerived)
{
    // D lays S at offset 0 and adds b.
    RunScript(L"struct S { int a; } struct D extends S { int b; } struct A { int a; } struct B { int b; } "
              L"struct C extends A, B { int c; }");
    const DifferentialCase rows[] = {
        {L"function s1(D d) { d.a = 4; d.b = 5; S s; s = d; return s.a + 0; }", L"s1", {L"new D()"}, L"4"},
        {L"function s2(D d) { d.a = 6; S s = (S) d; return s.a + 0; }", L"s2", {L"new D()"}, L"6"},
        {L"function s3(D d) { d.b = 7; d.b += 2; d.b++; return d.b + 0; }", L"s3", {L"new D()"}, L"10"},
        // C lays B after A: its B part starts 4 bytes in.
        {L"function s4(C c) { c.b = 3; B b = c; B e; e = c; return b.b * 10 + e.b; }", L"s4", {L"new C()"}, L"33"},
        {L"function s5(C c) { c.b = 5; return ((B) c).b + 0; }", L"s5", {L"new C()"}, L"5"},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerOperatorsTest, ElementsAndFieldsAreAssignedInMemory)
{
    const DifferentialCase rows[] = {
        // Typed-pointer elements: =, compound operators, ++ and -- in both
        // forms, stored with the element's width.  (Each row writes before
        // it reads: both runs share the argument's memory.)
        {L"function m1(Int32Pointer p) { p[1] = 5; p[1] += 3; return p[1] + 0; }",
         L"m1",
         {L"new Int32Pointer(4)"},
         L"8"},
        {L"function m2(Int8Pointer p) { p[0] = 127; p[0]++; return p[0] + 0; }",
         L"m2",
         {L"new Int8Pointer(2)"},
         L"-128"},
        {L"function m3(Int8Pointer p) { p[0] = 127; return ++p[0]; }", L"m3", {L"new Int8Pointer(2)"}, L"128"},
        {L"function m4(Uint16Pointer p) { p[1] = 0; long x = p[1]--; return x * 100000 + p[1]; }",
         L"m4",
         {L"new Uint16Pointer(2)"},
         L"65535"},
        {L"function m5(Float64Pointer p) { p[2] = 1.5; p[2] *= 3; return p[2] + 0; }",
         L"m5",
         {L"new Float64Pointer(4)"},
         L"4.5"},
        {L"function m6(Int64Pointer p, long n) { p[n] = n; p[n] <<= 4; return p[n] + 0; }",
         L"m6",
         {L"new Int64Pointer(4)", L"3"},
         L"48"},
        {L"function m7(Int32Pointer p) { long a, b; a = p[0] = b = 9; return a + p[0] + b; }",
         L"m7",
         {L"new Int32Pointer(1)"},
         L"27"},
        {L"function m8(Uint8Pointer p) { p[0] = 300; p[1] = 2.6; return p[0] * 1000 + p[1]; }",
         L"m8",
         {L"new Uint8Pointer(2)"},
         nullptr},
        {L"function m9(Float32Pointer p) { p[0] = 0.1; p[0] += 1; return p[0] + 0; }",
         L"m9",
         {L"new Float32Pointer(1)"},
         nullptr},
        // Elements of an array are objects: assignment goes through the
        // move natives.
        {L"function m10(a) { a[1] = 7; a[0] = 3; a[0] += 2; return a[0] + a[1]; }", L"m10", {L"[1, 2]"}, L"12"},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerOperatorsTest, ObjectOperatorsGoThroughTheNatives)
{
    const DifferentialCase rows[] = {
        {L"function o1(a, b) { return a + b; }", L"o1", {L"\"ab\"", L"\"cd\""}, L"abcd"},
        {L"function o2(a, b) { return a * b; }", L"o2", {L"6", L"7"}, L"42"},
        {L"function o3(a, long b) { return a - b; }", L"o3", {L"10", L"4"}, L"6"},
        {L"function o4(a) { return -a; }", L"o4", {L"2.5"}, L"-2.5"},
        {L"function o5(a, b) { return a < b; }", L"o5", {L"1", L"2"}, L"true"},
        // === compares identity.
        {L"function o6(a) { var b = a; return a === b; }", L"o6", {L"[1]"}, L"true"},
        {L"function o7(a, b) { return a !== b; }", L"o7", {L"[1]", L"[1]"}, L"true"},
        // += on a String variable, -= and <<= on var variables.
        {L"function o8(String s) { String t = s; t += \"x\"; t += 1; return t; }", L"o8", {L"\"ab\""}, L"abx1"},
        {L"function o9(a) { var v = a; v -= 3; v <<= 2; return v; }", L"o9", {L"10"}, L"28"},
        {L"function o10(a) { var v; v = a; return v; }", L"o10", {L"\"s\""}, L"s"},
        // Postfix ++ on an object: the old value's copy; prefix: the new.
        // (The argument is copied first: both runs share it, and ++ changes
        // an object in place.)
        {L"function o11(a) { var v = a + 0; var w = v++; return w; }", L"o11", {L"5"}, L"5"},
        {L"function o12(a) { var v = a + 0; v++; return v; }", L"o12", {L"5"}, L"6"},
        {L"function o13(a) { var v = a + 0; return ++v; }", L"o13", {L"5"}, L"6"},
        {L"function o14(a) { var v = a + 0; var w = v--; return w * 10 + v; }", L"o14", {L"5"}, L"54"},
        // instanceof with a class constant.
        {L"function o15(a) { return a instanceof String; }", L"o15", {L"\"s\""}, L"true"},
        {L"function o16(a) { return a instanceof Array; }", L"o16", {L"\"s\""}, L"false"},
        // ?: on objects of one class.
        {L"function o17(boolean c, String s, String t) { String u = c ? s : t; return u; }",
         L"o17",
         {L"false", L"\"s\"", L"\"t\""},
         L"t"},
        {L"function o18(boolean c, a, b) { return c ? a : b; }", L"o18", {L"true", L"[1]", L"2"}, nullptr},
        // Casts of objects at run time.
        {L"function o19(a) { return (String) a; }", L"o19", {L"\"q\""}, L"q"},
        {L"function o20(a) { return (int) a; }", L"o20", {L"\"x\""}, nullptr},
        // Strings: comparisons, concatenation with numbers, assignment of
        // other values into a String variable.
        {L"function o24(String s, String t) { return s == t; }", L"o24", {L"\"ab\"", L"\"ab\""}, L"true"},
        {L"function o25(String s, String t) { return s < t; }", L"o25", {L"\"ab\"", L"\"b\""}, L"true"},
        {L"function o26(String s, long n) { return s + n + 1.5; }", L"o26", {L"\"x\"", L"2"}, L"x21.5"},
        {L"function o27(String s) { String t; t = s; t = t + s; return t; }", L"o27", {L"\"y\""}, L"yy"},
        {L"function o28(String s, a) { String t = s; t = a; return t; }", L"o28", {L"\"y\"", L"\"w\""}, L"w"},
        {L"function o29(String s) { return s != null && s != \"\"; }", L"o29", {L"\"z\""}, L"true"},
        {L"function o30(a) { var v = a; v = v * 2; v += 1; return v; }", L"o30", {L"2.25"}, L"5.5"},
        // Untyped values become numbers at run time in declarations.
        {L"function o31(a, b) { long x = a; double d = b; return x + d; }", L"o31", {L"3", L"0.25"}, L"3.25"},
        {L"function o32(a) { byte x = a; return x; }", L"o32", {L"300"}, nullptr},
        {L"function o33(a) { long x = a; return x; }", L"o33", {L"\"q\""}, nullptr},
        {L"function o34(x) { var a; var b; a = b = x; return a === b; }", L"o34", {L"[1]"}, L"true"},
        // An operator on nothing raises the interpreter's message.
        {L"function o35() { var v; v += 1; return v; }", L"o35", {}, nullptr},
        {L"function o36(a, b) { return a * b; }", L"o36", {L"null", L"2"}, nullptr},
        {L"function o37(a) { return -a; }", L"o37", {L"null"}, nullptr},
        {L"function o38() { var v; return v++; }", L"o38", {}, nullptr},
        // .* leaves the left as the object of a following call; the value
        // is the right.
        {L"function o22(a, b) { return a .* b; }", L"o22", {L"1", L"\"r\""}, L"r"},
        {L"function o23(a, long b) { return (a, b + 1); }", L"o23", {L"1", L"2"}, L"3"},
        // An operator on an object that fails raises in the compiled code too.
        {L"function o21(a, b) { return a / b; }", L"o21", {L"1", L"0"}, nullptr},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerOperatorsTest, EveryOperatorOnUntypedValuesMatchesTheInterpreter)
{
    // Each binary operator and compound assignment over pairs of untyped
    // values of every kind, compiled through the object natives (== and !=
    // on untyped variables stay interpreted).
    static const wchar_t *const kOperators[] = {
        L"+",  L"-", L"*",  L"/",   L"%",   L"&",  L"|",  L"^",  L"<<", L">>", L">>>", L"<",
        L"<=", L">", L">=", L"===", L"!==", L"&&", L"||", L"+=", L"-=", L"*=", L"<<=", L">>=",
    };
    static const wchar_t *const kValues[] = {L"7", L"-2.5", L"\"s\"", L"null", L"[1]", L"true"};
    int n = 0;
    for (const wchar_t *pwszOperator : kOperators)
    {
        std::wstring op(pwszOperator);
        bool bCompound = op == L"+=" || op == L"-=" || op == L"*=" || op == L"<<=" || op == L">>=";
        for (const wchar_t *pwszLeft : kValues)
        {
            for (const wchar_t *pwszRight : kValues)
            {
                std::wstring name = L"u" + std::to_wstring(n++);
                std::wstring text = L"function " + name + L"(a, b) { ";
                if (bCompound)
                    text += L"var v = a; v " + op + L" b; return v; }";
                else
                    text += L"return a " + op + L" b; }";
                ExpectSameAsInterpreted({text.c_str(), name.c_str(), {pwszLeft, pwszRight}, nullptr});
            }
        }
    }
}

// An untyped variable's number is its own: another variable or an element
// that took it keeps its value when the variable is then assigned or
// stepped.
TEST_F(CompilerOperatorsTest, UntypedNumbersAreCopiedWhereTheyAreTaken)
{
    const DifferentialCase rows[] = {
        {L"function w1() { var x = 5; var y = x; x++; return y; }", L"w1", {}, L"5"},
        {L"function w2() { var x = 5; var y = x; x = 7; return y; }", L"w2", {}, L"5"},
        {L"function w3() { var x = 5; var y = x; x += 2; return y * 10 + x; }", L"w3", {}, L"57"},
        {L"function w4() { var x = 5; var y = x; ++y; --x; return x * 10 + y; }", L"w4", {}, L"46"},
        {L"function w5(v) { var y = v; v++; return y; }", L"w5", {L"5"}, L"5"},
        {L"function w6() { var x = 1.5; var y = x; x *= 2; return y; }", L"w6", {}, L"1.5"},
        {L"function w7() { var x = 5; var a = new Array(); a[0] = x; x++; return a[0]; }", L"w7", {}, L"5"},
        {L"function w8() { var x = 5; int[] a = new int[2]; a[0] = x; x--; return a[0]; }", L"w8", {}, L"5"},
        {L"function w9() { Array a = new Array(); a[0] = 5; var y = a[0]; y++; return a[0]; }", L"w9", {}, L"5"},
        {L"function w10() { var x = 5; var y = x++; x++; return y; }", L"w10", {}, L"5"},
        {L"function w11() { var x = 5; var y = 0; y = x; --x; return y * 10 + x; }", L"w11", {}, L"54"},
    };
    for (const auto &row : rows)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerOperatorsTest, EqualityOfTypedObjectVariables)
{
    // == and != of a typed variable holding a value of its class (or
    // nothing) against values of every kind; an Object variable stays
    // interpreted, as an untyped one does.
    const struct
    {
        const wchar_t *pwszType;
        std::vector<const wchar_t *> values;
    } types[] = {
        {L"String", {L"\"s\"", L"null"}},
        {L"Array", {L"[1]", L"null"}},
    };
    static const wchar_t *const kOthers[] = {L"7", L"\"s\"", L"null", L"[1]"};
    int n = 0;
    for (const auto &type : types)
        for (const wchar_t *pwszLeft : type.values)
            for (const wchar_t *pwszRight : kOthers)
                for (const wchar_t *pwszOperator : {L"==", L"!="})
                {
                    std::wstring name = L"q" + std::to_wstring(n++);
                    std::wstring text = L"function " + name + L"(a, b) { " + type.pwszType + L" v = a; return v " +
                                        pwszOperator + L" b; }";
                    ExpectSameAsInterpreted({text.c_str(), name.c_str(), {pwszLeft, pwszRight}, nullptr});
                }
    EXPECT_EQ("declined", Compile(L"function q99(a, b) { Object v = a; return v == b; }", L"q99"));
}

TEST_F(CompilerOperatorsTest, CastsToNumberClassesMatchTheInterpreter)
{
    const DifferentialCase rows[] = {
        {L"function c1(double d) { return (int) d; }", L"c1", {L"3.7"}, L"4"},
        {L"function c2(long a) { return (byte) a; }", L"c2", {L"300"}, L"44"},
        {L"function c3(long a) { return (char) a; }", L"c3", {L"-1"}, L"65535"},
        {L"function c4(int a) { return (Integer) a; }", L"c4", {L"-5"}, L"-5"},
        {L"function c6(double d) { return (Integer) d; }", L"c6", {L"2.5"}, L"2"},
        {L"function c7(double d) { return (boolean) d; }", L"c7", {L"0.0"}, L"false"},
        {L"function c8(long a) { return (boolean) a; }", L"c8", {L"3"}, L"true"},
        {L"function c9(byte b) { return (short) b; }", L"c9", {L"-3"}, L"-3"},
        {L"function c10(double d) { return (short) d; }", L"c10", {L"40000.0"}, nullptr},
        {L"function c11() { return (int) 3.7; }", L"c11", {}, L"4"},
        {L"function c12() { return (3.7); }", L"c12", {}, L"3.7"},
        {L"function c13(Uint8Pointer p) { return (boolean) p; }", L"c13", {L"new Uint8Pointer(1)"}, L"true"},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerOperatorsTest, TheCompiledRulesWhereTheInterpreterDecidesAtRunTime)
{
    // Static typing decides these compiled: % of an integer by a double is
    // the floating remainder (a Number, as interpreted), === on numbers
    // compares values, ?: converts the second branch to the first's real
    // type, (Number) of an integer is a double.
    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        std::vector<const wchar_t *> arguments;
        const wchar_t *pwszResult;
        const wchar_t *pwszClass;
    } rows[] = {
        {L"function d1(int i, double d) { return i % d; }", L"d1", {L"17", L"4.6"}, L"3.2", L"Number"},
        {L"function d2(int i, double d) { return i % d; }", L"d2", {L"17", L"4.4"}, L"3.8", L"Number"},
        {L"function d3(int i, double d) { return i % d; }", L"d3", {L"17", L"4.5"}, L"3.5", L"Number"},
        {L"function d4(int a, long b) { return a === b; }", L"d4", {L"5", L"5"}, L"true", L"Boolean"},
        {L"function d5(int a, double b) { return a !== b; }", L"d5", {L"5", L"5.5"}, L"true", L"Boolean"},
        {L"function d6(boolean c) { return c ? 2.5 : 1; }", L"d6", {L"false"}, L"1.", L"Number"},
        {L"function d7(int a) { return (Number) a; }", L"d7", {L"7"}, L"7.", L"Number"},
        {L"function d8(Int32Pointer p) { return (Uint8Pointer) p; }",
         L"d8",
         {L"new Int32Pointer(2)"},
         nullptr,
         L"Uint8Pointer"},
        // A Uint8Pointer variable keeps its class for any pointer stored in
        // it (the interpreter's variable takes the value's class).
        {L"function d9(Uint16Pointer p) { Uint8Pointer q; q = p; return q; }",
         L"d9",
         {L"new Uint16Pointer(2)"},
         nullptr,
         L"Uint8Pointer"},
    };
    for (const auto &row : rows)
    {
        std::vector<VNObject *> arguments;
        for (const wchar_t *pwszArgument : row.arguments)
            arguments.push_back(Eval(pwszArgument));
        VNObject *pResult = RunCompiled(row.pwszText, row.pwszName, arguments);
        EXPECT_EQ(L"", TakePending()) << Narrow(row.pwszText);
        ASSERT_NE(nullptr, pResult) << Narrow(row.pwszText);
        if (row.pwszResult != nullptr)
        {
            EXPECT_EQ(row.pwszResult, TextOf(pResult)) << Narrow(row.pwszText);
        }
        EXPECT_EQ(std::wstring(row.pwszClass), std::wstring(pResult->GetScriptClassName())) << Narrow(row.pwszText);
        Free(pResult);
        for (VNObject *p : arguments)
            Free(p);
    }
}

TEST_F(CompilerOperatorsTest, ReferencesOfOperatorResultsAreGivenBack)
{
    // Results of object natives, clones and casts are released: the
    // argument's count is where it was after each call.
    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        const wchar_t *pwszArgument;
    } rows[] = {
        {L"function r1(a) { var v = a; v += 1; return 0; }", L"r1", L"[1]"},
        {L"function r2(a) { var v = a; var w = v++; return 0; }", L"r2", L"5"},
        {L"function r3(a) { var v = (String) a; return 0; }", L"r3", L"\"s\""},
        {L"function r4(Uint8Pointer p) { Uint8Pointer q = p; q += 2; q = q + 1; return 0; }", L"r4",
         L"new Uint8Pointer(8)"},
        {L"function r5(a) { return a === a ? 1 : 0; }", L"r5", L"[2]"},
        {L"function r6(Uint8Pointer p) { Uint8Pointer q = true ? p : p + 1; var v = false ? q : p; return 0; }", L"r6",
         L"new Uint8Pointer(8)"},
        {L"function r7(a) { var v = a ? a : a; var w = (v, a); return !a; }", L"r7", L"[3]"},
        {L"function r8(Uint8Pointer p) { return p == p + 1 || !p; }", L"r8", L"new Uint8Pointer(8)"},
        // A native that raises: the exception path gives back what the
        // operands and variables hold.
        {L"function r9(a) { var v = a; var w = v; w = (v, a) - 1; return 0; }", L"r9", L"[4]"},
        {L"function r10(a) { var v = a; String s = (String) v; return 0; }", L"r10", L"[5]"},
        {L"function r11(a) { var v = a instanceof Array; var w = -a; return 0; }", L"r11", L"[6]"},
        {L"function r12(String a) { String s = a; s += a; s = s + 1; return 0; }", L"r12", L"\"t\""},
        {L"function r13(a) { var v = a; v++; ++v; v--; return 0; }", L"r13", L"7"},
        {L"function r14(a) { var v = a; v = v; v = a; return v ? 0 : 1; }", L"r14", L"[8]"},
        {L"function r15(a) { var v = a ? ~a : a; return 0; }", L"r15", L"[9]"},
        {L"function r16(Uint8Pointer p) { Uint8Pointer q = p; q = null; q = p; return (Uint8Pointer) q; }", L"r16",
         L"new Uint8Pointer(8)"},
        {L"function r17(a) { var v = (int) a; long n = a; return v + n; }", L"r17", L"12"},
        {L"function r18(Integer a) { Integer b = a; b += 2; return (Number) b; }", L"r18", L"3"},
    };
    for (const auto &row : rows)
    {
        VNObject *pArgument = Eval(row.pwszArgument);
        ASSERT_NE(nullptr, pArgument);
        const int32_t nBefore = pArgument->GetReferenceCount();
        VNObject *pResult = RunCompiled(row.pwszText, row.pwszName, {pArgument});
        TakePending();
        Free(pResult);
        EXPECT_EQ(nBefore, pArgument->GetReferenceCount()) << Narrow(row.pwszText);
        Free(pArgument);
    }
}

class CompilerOperatorFormsTest : public CompilerFixture
{
protected:
    // The listing of one compiled function with every native call written
    // by the native's name; "" when it did not compile.
    std::string NamedListing(const wchar_t *pwszText, const wchar_t *pwszName)
    {
        RunScript(pwszText);
        VNObject *pMember = m_pMachine->GetMember(m_pContext, pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        if (pFunction == nullptr)
            return "";
        NXSKovara2::ExecutableModuleMaker maker;
        VNCompiler compiler(m_pContext, &maker);
        KSystem::KParserErrorLogger errors;
        bool bCompiled = compiler.CompileFunction(nullptr, pFunction->GetPrototypeAt(0), &errors);
        Free(pMember);
        if (!bCompiled)
            return "";
        std::vector<uint8_t> code(maker.GetPosition());
        maker.GetCodeStream().ReadAt(0, code.data(), (uint32_t)code.size());
        std::string listing = qvxxs_test::ListCode(code.data(), (uint32_t)code.size());
        std::string named;
        size_t nAt = 0;
        for (size_t nFound; (nFound = listing.find("syscall ", nAt)) != std::string::npos;)
        {
            named += listing.substr(nAt, nFound - nAt);
            size_t nEnd = listing.find('\n', nFound);
            uint32_t nIndex = (uint32_t)atoi(listing.c_str() + nFound + 8);
            const KSystem::KString *pName = maker.GetNativeNames().GetAt(nIndex);
            named += pName != nullptr ? Narrow(Text(*pName)) : "?";
            nAt = nEnd;
        }
        return named + listing.substr(nAt);
    }
    // Whether the listing calls the natives in this order (other calls,
    // such as the releases of an exception path, may stand between).
    static bool CallsInOrder(const std::string &listing, std::initializer_list<const char *> names)
    {
        size_t nAt = 0;
        for (const char *pszName : names)
        {
            nAt = listing.find(std::string(pszName) + "\n", nAt);
            if (nAt == std::string::npos)
                return false;
            ++nAt;
        }
        return true;
    }
};

TEST_F(CompilerOperatorFormsTest, ErrorsLeaveTheFunctionInterpreted)
{
    struct Row
    {
        const wchar_t *pwszText;
        const wchar_t *pwszMessage;
    } rows[] = {
        {L"function e1(Uint8Pointer p) { return p * 2; }", L"不正なポインタへの演算です"},
        {L"function e2(Uint8Pointer p, double d) { return p + d; }", L"不正なポインタへの演算です"},
        {L"function e3(Uint8Pointer p) { return p + 1.5; }", L"整数ではないポインタ加算です"},
        {L"function e4(Uint8Pointer p) { Uint8Pointer q = p; q = 1; }", L"ポインタへの不正な代入です"},
        {L"function e5() { double d = 1.0; ++d; }", L"不正な浮動小数点のインクリメントです"},
        {L"function e6() { return true ? 1 : 2.0; }", L"? : 演算子で各項の評価型が一致しません"},
        {L"function e7(String s, a) { return true ? s : a; }", L"? : 演算子で各項の評価型が一致しません"},
        {L"function e8() { const int c = 1; c += 2; }", L"const オブジェクトへの代入です"},
        {L"function e9(String s) { const String t = s; t = s; }", L"const オブジェクトへの代入です"},
        {L"function e10(Uint8Pointer p) { return (Uint16Pointer) p; }", L"Uint16Pointer へキャストできません"},
        {L"function e11(Uint8Pointer p) { return -p; }", L"ポインタエラー：- は定義されない単項演算子です"},
        {L"function e12(Uint8Pointer p) { (p + 1)++; }", L"左辺式ではないオブジェクトのインクリメントです"},
        {L"function e13(Uint8Pointer p) { (p + 1) += 2; }", L"左辺式ではないポインタへの代入です"},
        {L"function e14(a) { return a instanceof 3; }", L"instanceof の右辺が型指定ではありません"},
        {L"function e15() { 1 = 2; }", L"左辺式ではない数値の代入です"},
        {L"function e16(a) { long x; x = a; }", L"数値演算の不正な右辺式です"},
        {L"function e17(Uint8Pointer p) { return (int) p; }", L"int へキャストできません"},
        {L"function e18(Uint8Pointer p) { long x; x = p; }", L"数値演算の不正な右辺式です"},
        {L"function e19() { return (Uint8Pointer) 5; }", L"Integer から Uint8Pointer へキャストできません"},
        {L"function e20(Uint8Pointer p) { Uint16Pointer q; q = p; }",
         L"Uint8Pointer を Uint16Pointer へ変換できません"},
        {L"function e21() { long a; a-- --; }", L"左辺式ではないオブジェクトのデクリメントです"},
        {L"function e22() { const long c = 2; --c; }", L"const オブジェクトへのデクリメントです"},
        // A second error keeps the first message.
        {L"function e23() { double d; ++d; 1 = 2; }", L"不正な浮動小数点のインクリメントです"},
        {L"struct S3 { int a; } struct S4 { int b; } function e24(S3 s) { S4 t; t = s; }",
         L"S3 を S4 へ変換できません"},
        {L"struct S5 { int a; } function e25(Uint16Pointer p) { return (S5) p; }", L"S5 へキャストできません"},
        {L"function e26(String s) { return s instanceof s; }", L"instanceof の右辺が型指定ではありません"},
        {L"struct S6 { int a; } struct D6 extends S6 { int b; } function e29(S6 s) { D6 d; d = s; }",
         L"S6 を D6 へ変換できません"},
        {L"function e30(S6 s) { return (Uint16Pointer) s; }", L"Uint16Pointer へキャストできません"},
        {L"function e31(long a) { return a : 2; }", L": は定義されない二項演算子です"},
        {L"function e32(Uint8Pointer p) { return ~p; }", L"ポインタエラー：~ は定義されない単項演算子です"},
        // A class known only at run time stays interpreted.
        {L"function e27(Class c, a) { return a instanceof c; }", L"declined"},
        {L"function e28(c, a) { return a instanceof c; }", L"declined"},
        // The interpreter compares an untyped variable as a reference to
        // its value, which compiled code does not hold.
        {L"function e37(a) { return a == null; }", L"declined"},
        {L"function e38(a, b) { var v = a; return v != b; }", L"declined"},
        {L"function e35(Uint8Pointer p) { long x = p; }", L"Uint8Pointer を long へ変換できません"},
        {L"function e36(long a) { return a ? 1; }", L"数式の書式エラー：? に対応する : が見つかりません"},
        // A value of an unrelated class into a typed variable: refused by
        // the interpreter at run time.
        {L"function e33(String s) { String t = s; t = 5; }", L"declined"},
        {L"function e34(Uint8Pointer p) { String t = p; }", L"declined"},
        {L"function e39(Uint8Pointer p) { return p - p; }", L"不正なポインタへの演算です"},
        {L"function e40(double d) { d++; }", L"不正な浮動小数点のインクリメントです"},
        {L"function e41(double d) { return d--; }", L"不正な浮動小数点のデクリメントです"},
    };
    for (const Row &row : rows)
    {
        std::string strText = Narrow(row.pwszText);
        std::string strName = strText.substr(strText.find("function ") + 9);
        std::wstring name(strName.begin(), strName.begin() + (long)strName.find('('));
        EXPECT_EQ(Narrow(row.pwszMessage), Compile(row.pwszText, name.c_str())) << Narrow(row.pwszText);
    }
}

TEST_F(CompilerOperatorFormsTest, ACastToUint8PointerOnlyChangesTheClass)
{
    // (Uint8Pointer) q of any typed pointer compiles to no instruction of
    // its own: the same code as returning q.
    bool bCompiled = false;
    std::string cast = Compile(L"function k1(Int32Pointer q) { return (Uint8Pointer) q; }", L"k1", &bCompiled);
    ASSERT_TRUE(bCompiled) << cast;
    std::string plain = Compile(L"function k2(Int32Pointer q) { return q; }", L"k2", &bCompiled);
    ASSERT_TRUE(bCompiled);
    // Only the class pushed for the boxing differs.
    EXPECT_EQ(std::count(cast.begin(), cast.end(), '\n'), std::count(plain.begin(), plain.end(), '\n'));
}

TEST_F(CompilerOperatorFormsTest, AnExplicitCastReachesADerivedStructure)
{
    // Only an explicit cast goes down from a base structure to a derived
    // one; Uint8Pointer views a structure too.
    bool bCompiled = false;
    std::string listing =
        Compile(L"struct S7 { int a; } struct D7 extends S7 { int b; } function k5(S7 s) { return (D7) s; }", L"k5",
                &bCompiled);
    EXPECT_TRUE(bCompiled) << listing;
    listing = Compile(L"function k6(D7 d) { Uint8Pointer p = d; S7 s = d; return p; }", L"k6", &bCompiled);
    EXPECT_TRUE(bCompiled) << listing;
    // A base laid 4 bytes in: the pointer moves by 4 unless it is null.
    listing = Compile(L"struct A8 { int a; } struct B8 { int b; } struct C8 extends A8, B8 { } "
                      L"function k12(C8 c) { B8 b = c; }",
                      L"k12", &bCompiled);
    ASSERT_TRUE(bCompiled) << listing;
    EXPECT_NE(std::string::npos, listing.find("move acc,r16\nadd r16,r16,4\ncmp.ne acc,#zero\nand r16,acc\n"))
        << listing;
}

TEST_F(CompilerOperatorFormsTest, NativesOfPointerEqualityInstanceofAndObjectOperators)
{
    // Typed-pointer == boxes both pointers before the native reads them.
    std::string listing = NamedListing(L"function k7(Uint8Pointer p, Uint8Pointer q) { return p == q; }", L"k7");
    EXPECT_TRUE(CallsInOrder(listing, {"__nvn_new_pointer", "__nvn_new_pointer", "__nvn_ptr_operator_equal"}))
        << listing;
    // instanceof with a class constant: the object and the class's address.
    listing = NamedListing(L"function k8(a) { return a instanceof String; }", L"k8");
    EXPECT_TRUE(CallsInOrder(listing, {"__nvn_operator_instance_of"})) << listing;
    // += on a String variable: the add native, its exception check, then
    // the variable takes the result.
    listing = NamedListing(L"function k9(String s) { String t = s; t += s; }", L"k9");
    EXPECT_TRUE(CallsInOrder(listing, {"__nvn_operator_add", "__nvn_is_exception", "__nvn_add_ref"})) << listing;
    // Postfix ++ on an object clones the old value, then steps the object.
    listing = NamedListing(L"function k10(a) { var v = a; var w = v++; }", L"k10");
    EXPECT_TRUE(CallsInOrder(listing, {"__nvn_clone_object", "__nvn_operator_increment", "__nvn_is_exception"}))
        << listing;
    // A cast of an object converts at run time.
    listing = NamedListing(L"function k11(a) { String s = (String) a; }", L"k11");
    EXPECT_TRUE(CallsInOrder(listing, {"__nvn_cast_object", "__nvn_is_exception"})) << listing;
}

TEST_F(CompilerOperatorFormsTest, PointerArithmeticWithAConstantOnlyMovesTheDisplacement)
{
    bool bCompiled = false;
    std::string listing = Compile(L"function k3(Uint16Pointer p) { return p - 1; }", L"k3", &bCompiled);
    ASSERT_TRUE(bCompiled) << listing;
    // The displacement -2 is applied when the pointer is boxed.
    EXPECT_NE(std::string::npos, listing.find(",-2\n")) << listing;
    listing = Compile(L"function k4(Int32Pointer p) { Int32Pointer q = p; q += 3; return q; }", L"k4", &bCompiled);
    ASSERT_TRUE(bCompiled) << listing;
    EXPECT_NE(std::string::npos, listing.find(",12\n")) << listing;
}

TEST_F(CompilerOperatorsTest, PointerComparisonsAndCompoundAssignmentsMatchTheInterpreter)
{
    // A number beside a pointer, null beside a pointer, pointers from the
    // same and from different objects; compound assignments that narrow.
    const DifferentialCase rows[] = {
        {L"function z1(Uint8Pointer p) { return 0 == p; }", L"z1", {L"new Uint8Pointer(1)"}, nullptr},
        {L"function z2(Uint8Pointer p) { return p == 0; }", L"z2", {L"new Uint8Pointer(1)"}, nullptr},
        {L"function z3(Uint8Pointer p) { return p == null; }", L"z3", {L"new Uint8Pointer(1)"}, nullptr},
        {L"function z4(Uint8Pointer p) { return p != null; }", L"z4", {L"new Uint8Pointer(1)"}, nullptr},
        {L"function z5(Uint8Pointer p, Uint8Pointer q) { return p == q; }",
         L"z5",
         {L"new Uint8Pointer(1)", L"new Uint8Pointer(1)"},
         nullptr},
        {L"function z6(Uint8Pointer p) { Uint8Pointer q = p; return p == q; }",
         L"z6",
         {L"new Uint8Pointer(1)"},
         nullptr},
        {L"function z7(Uint8Pointer p) { return p + 1 == p; }", L"z7", {L"new Uint8Pointer(2)"}, nullptr},
        {L"function z8(Uint8Pointer p) { return 1 + p; }", L"z8", {L"new Uint8Pointer(2)"}, nullptr},
        {L"function z10(int a) { a <<= 2; a >>>= 1; return a; }", L"z10", {L"-7"}, nullptr},
        {L"function z11(String s) { s += 1; s += 2.5; return s; }", L"z11", {L"\"x\""}, nullptr},
        {L"function z12(int a) { return a++ + ++a; }", L"z12", {L"3"}, nullptr},
        {L"function z13(byte a) { a += 200; return a; }", L"z13", {L"3"}, nullptr},
        {L"function z14(char a) { a -= 5; return a; }", L"z14", {L"3"}, nullptr},
        {L"function z16(a) { return a instanceof Integer; }", L"z16", {L"3"}, nullptr},
        {L"function z17(a) { return !a; }", L"z17", {L"null"}, nullptr},
        {L"function z18(String a) { return a < \"b\"; }", L"z18", {L"\"a\""}, nullptr},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

} // namespace
} // namespace VelnorTest
