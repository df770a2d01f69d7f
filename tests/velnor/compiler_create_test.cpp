// Compiled object creation (arrays, typed pointers, structures, script
// objects) and compiled calls of Math (folded, in registers, or left to the
// native) against the interpreter.
#include "support/compiler_fixture.h"

#include "velnor/system/vn_typed_memory.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace VelnorTest {
namespace {

class CompilerCreateTest : public CompiledRunFixture
{
protected:
    // The natives of the list that the compiled function imports, each
    // followed by a space, or the message / "declined".
    std::string Imports(const wchar_t *pwszText, const wchar_t *pwszName)
    {
        RunScript(pwszText);
        VNObject *pMember = m_pMachine->GetMember(m_pContext, pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        EXPECT_NE(nullptr, pFunction);
        if (pFunction == nullptr)
            return "no function";
        NXSKovara2::ExecutableModuleMaker maker;
        VNCompiler compiler(m_pContext, &maker);
        KSystem::KParserErrorLogger errors;
        bool bCompiled = compiler.CompileFunction(nullptr, pFunction->GetPrototypeAt(0), &errors);
        Free(pMember);
        if (!bCompiled)
            return errors.GetErrorCount() == 0 ? "declined" : Narrow(Text(errors.GetErrorAt(0)->strMessage));
        static const wchar_t *const s_apNatives[] = {
            L"__nvn_new_Array",         L"__nvn_create_pointer",      L"__nvn_new_Pointer",
            L"__nvn_new_Object",        L"__nvn_call_function_proto", L"__nvn_call_function_virtual",
            L"__nvn_call_function_obj", L"__nvn_realize_real_number", L"__nvn_realize_integer",
        };
        std::string strImports;
        for (const wchar_t *pwszNative : s_apNatives)
        {
            if (maker.GetNativeNames().Find(pwszNative, (uint32_t)wcslen(pwszNative)) >= 0)
                strImports += Narrow(pwszNative) + " ";
        }
        return strImports;
    }
    // Runs the function compiled, then interpreted; both results through
    // the check, no message from either.
    template <class Check> void RunBoth(const wchar_t *pwszText, const wchar_t *pwszName, Check check)
    {
        VNObject *pCompiled = RunCompiled(pwszText, pwszName, {});
        EXPECT_EQ(L"", TakePending()) << Narrow(pwszText);
        VNObject *pMember = m_pMachine->GetMember(m_pContext, pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        ASSERT_NE(nullptr, pFunction);
        VNObject *pInterpreted = m_pContext->CallPrototype(pFunction->GetPrototypeAt(0), nullptr, nullptr, 0, 0);
        EXPECT_EQ(L"", TakePending()) << Narrow(pwszText);
        check(pCompiled);
        check(pInterpreted);
        Free(pCompiled);
        Free(pInterpreted);
        Free(pMember);
    }
};

TEST_F(CompilerCreateTest, ArraysStartEmptyWithTheLimitOfTheFirstGroup)
{
    // The constant limit and the element class are pushed.
    EXPECT_EQ("__nvn_new_Array ", Imports(L"function a1() { return new int[10]; }", L"a1"));
    std::string listing = Compile(L"function a3() { return new int[10]; }", L"a3");
    EXPECT_NE(std::string::npos, listing.find(",10\n")) << listing;
    listing = Compile(L"function a2() { return new int[]; }", L"a2");
    EXPECT_NE(std::string::npos, listing.find("2147483647")) << listing;

    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        const wchar_t *pwszClass;
        uint32_t nLimit;
    } rows[] = {
        {L"function b1() { return new int[10]; }", L"b1", L"int[]", 10},
        {L"function b2() { return new int[]; }", L"b2", L"int[]", 0x7FFFFFFF},
        // Only the first group gives the limit; the others add dimensions.
        {L"function b3() { return new String[3][]; }", L"b3", L"String[][]", 3},
        // Limits computed at run time, read as the interpreter reads them.
        {L"function b4() { int n = 4; return new double[n + 1]; }", L"b4", L"double[]", 5},
        {L"function b5() { int n = -1; return new int[n]; }", L"b5", L"int[]", 0x7FFFFFFF},
        {L"function b6() { long n = 0x80000000; return new int[n]; }", L"b6", L"int[]", 0x7FFFFFFF},
        {L"function b7() { double d = 2.5; return new int[d]; }", L"b7", L"int[]", 2},
        {L"function b8() { double d = 6.5; return new int[d + 0.25]; }", L"b8", L"int[]", 7},
        {L"function b9() { return new int[-3]; }", L"b9", L"int[]", 0x7FFFFFFF},
        {L"function b10() { return new int[2.5]; }", L"b10", L"int[]", 2},
    };
    for (const auto &row : rows)
    {
        RunBoth(row.pwszText, row.pwszName, [&](VNObject *pValue) {
            ASSERT_NE(nullptr, pValue) << Narrow(row.pwszText);
            EXPECT_EQ(std::wstring(row.pwszClass), Text(pValue->GetClass()->GetQualifiedName()))
                << Narrow(row.pwszText);
            EXPECT_EQ(0u, pValue->GetElementCount()) << Narrow(row.pwszText);
            EXPECT_EQ(row.nLimit, pValue->GetElementLimit()) << Narrow(row.pwszText);
        });
    }
}

TEST_F(CompilerCreateTest, TypedPointersAreMadeAsRawPointers)
{
    EXPECT_EQ("__nvn_create_pointer ", Imports(L"function p1() { return new Float32Pointer(8); }", L"p1"));
    std::string listing = Compile(L"function p2() { return new Float32Pointer(8); }", L"p2");
    EXPECT_NE(std::string::npos, listing.find("mul acc,r16,4\n")) << listing;

    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        const wchar_t *pwszClass;
        uint32_t nBytes;
    } rows[] = {
        {L"function q1() { return new Float32Pointer(8); }", L"q1", L"Float32Pointer", 32},
        {L"function q2() { return new Uint8Pointer(5); }", L"q2", L"Uint8Pointer", 5},
        {L"function q3() { int n = -2; return new Int64Pointer(n); }", L"q3", L"Int64Pointer", 0},
        {L"function q4() { long n = 0x100000002; return new Int32Pointer(n); }", L"q4", L"Int32Pointer", 8},
        // A view of another pointer keeps its memory.
        {L"function q5() { Uint8Pointer p = new Uint8Pointer(16); return new Int32Pointer(p + 4); }", L"q5",
         L"Int32Pointer", 12},
        // An ArrayBuffer: the constructor runs in the native.
        {L"function q6() { return new Int16Pointer(new ArrayBuffer(6)); }", L"q6", L"Int16Pointer", 6},
        {L"function q7() { return new Int16Pointer(new ArrayBuffer(8), 2); }", L"q7", L"Int16Pointer", 6},
    };
    for (const auto &row : rows)
    {
        RunBoth(row.pwszText, row.pwszName, [&](VNObject *pValue) {
            VNTypedArrayPointer *pPointer = KSystem::TypedCast<VNTypedArrayPointer>(pValue);
            ASSERT_NE(nullptr, pPointer) << Narrow(row.pwszText);
            EXPECT_EQ(std::wstring(row.pwszClass), Text(pValue->GetClass()->GetQualifiedName()))
                << Narrow(row.pwszText);
            EXPECT_EQ(row.nBytes, pPointer->GetLength()) << Narrow(row.pwszText);
        });
    }
    // Written through the new pointer, read back as the interpreter does.
    const DifferentialCase cases[] = {
        {L"double r1() { Float32Pointer p = new Float32Pointer(4); p[3] = 1.5; return p[3] + p[0]; }",
         L"r1",
         {},
         L"1.5"},
        {L"int r2() { Uint8Pointer b = new Uint8Pointer(8); b[2] = 7; Uint16Pointer w = new Uint16Pointer(b + 2); "
         L"return w[0]; }",
         L"r2",
         {},
         L"7"},
        {L"int r3(n) { Int32Pointer p = new Int32Pointer(n); p[1] = 9; return p[1]; }", L"r3", {L"3"}, L"9"},
        // A double is no int: the constructor's message.
        {L"int r5() { double d = 2.5; Int32Pointer p = new Int32Pointer(d); return 1; }", L"r5", {}, nullptr},
        // Too many bytes: the interpreter's message.
        {L"int r4() { Float64Pointer p = new Float64Pointer(0x7FFFFFFF); return 1; }", L"r4", {}, nullptr},
    };
    for (const auto &row : cases)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerCreateTest, AViewOfAMisalignedPointerRaisesTheAlignmentError)
{
    const wchar_t *pwszText = L"int m1() { Uint8Pointer b = new Uint8Pointer(8); Uint16Pointer w = "
                              L"new Uint16Pointer(b + 1); return 1; }";
    VNObject *pResult = RunCompiled(pwszText, L"m1", {});
    EXPECT_EQ(nullptr, pResult);
    EXPECT_EQ(L"アライメントエラー", TakePending());
    // An even offset and wider elements at their own alignment pass.
    const DifferentialCase rows[] = {
        {L"int m2() { Uint8Pointer b = new Uint8Pointer(8); Uint16Pointer w = new Uint16Pointer(b + 2); return 1; }",
         L"m2",
         {},
         L"1"},
        {L"int m3() { Uint8Pointer b = new Uint8Pointer(16); Float64Pointer d = new Float64Pointer(b + 8); "
         L"return 2; }",
         L"m3",
         {},
         L"2"},
    };
    for (const auto &row : rows)
        ExpectSameAsInterpreted(row);
    pResult = RunCompiled(L"int m4() { Uint8Pointer b = new Uint8Pointer(16); Float64Pointer d = "
                          L"new Float64Pointer(b + 4); return 2; }",
                          L"m4", {});
    EXPECT_EQ(nullptr, pResult);
    EXPECT_EQ(L"アライメントエラー", TakePending());
}

TEST_F(CompilerCreateTest, StructuresAreMadeWithACountAndTheirDefaults)
{
    RunScript(L"struct SC { int a; double b; } struct SD { int a = 5; short c = 2; }");
    // Zero bytes come from a fresh buffer, defaults from the constructor.
    EXPECT_EQ("__nvn_create_pointer ", Imports(L"function s0() { return new SC(3); }", L"s0"));
    EXPECT_EQ("__nvn_new_Pointer ", Imports(L"function s00() { return new SD(3); }", L"s00"));

    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        uint32_t nBytes;
    } rows[] = {
        {L"function s1() { return new SC(3); }", L"s1", 48},
        {L"function s2() { return new SC(); }", L"s2", 16},
        {L"function s3() { return new SC; }", L"s3", 16},
        {L"function s4() { int n = 2; return new SD(n); }", L"s4", 16},
    };
    for (const auto &row : rows)
    {
        RunBoth(row.pwszText, row.pwszName, [&](VNObject *pValue) {
            VNTypedArrayPointer *pPointer = KSystem::TypedCast<VNTypedArrayPointer>(pValue);
            ASSERT_NE(nullptr, pPointer) << Narrow(row.pwszText);
            EXPECT_EQ(row.nBytes, pPointer->GetLength()) << Narrow(row.pwszText);
        });
    }
    const DifferentialCase cases[] = {
        {L"int t1() { SD s = new SD(2); return s[1].a * 10 + s[1].c; }", L"t1", {}, L"52"},
        {L"double t2() { SC s = new SC(2); s[1].b = 2.5; return s[1].b + s[0].a; }", L"t2", {}, L"2.5"},
        {L"int t3() { SC s = new SC(2); s.a = 4; SC v = new SC(s); return v.a; }", L"t3", {}, L"4"},
    };
    for (const auto &row : cases)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerCreateTest, ScriptObjectsRunTheirConstructor)
{
    RunScript(L"class CP { var a; int b = 1; CP(int v) { a = v; b = v * 2; } }"
              L" class CQ { int n = 3; }");
    EXPECT_EQ("__nvn_new_Object ", Imports(L"function o0() { return new CP(4); }", L"o0"));
    const DifferentialCase rows[] = {
        {L"int o1() { CP p = new CP(4); return p.b; }", L"o1", {}, L"8"},
        {L"function o2(v) { CP p = new CP(v + 1); return p.a; }", L"o2", {L"6"}, L"7"},
        {L"int o3() { CQ q = new CQ(); return q.n; }", L"o3", {}, L"3"},
        {L"int o4() { CQ q = new CQ; return q.n; }", L"o4", {}, L"3"},
        {L"function o5() { return new String(\"ab\"); }", L"o5", {}, L"ab"},
        // The constructor's own failure stays the message.
        {L"function o6() { return new CP(\"x\", 2); }", L"o6", {}, nullptr},
    };
    for (const auto &row : rows)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerCreateTest, TypesThatAreNoClassesStayInterpretedOrFail)
{
    // A function as a constructor, a qualified name: interpreted, no message.
    EXPECT_EQ("declined", Compile(L"function NF() { } function n1() { return new NF(); }", L"n1"));
    EXPECT_EQ("declined", Compile(L"var nv = 3; function n2() { return new nv(); }", L"n2"));
    // Nothing that names a type.
    EXPECT_EQ(Narrow(L"new 演算子の型指定が不正です"), Compile(L"function n3() { return new 5; }", L"n3"));
    EXPECT_EQ(Narrow(L"new 演算子の型指定が不正です"), Compile(L"function n4() { return new (3); }", L"n4"));
}

} // namespace
} // namespace VelnorTest
