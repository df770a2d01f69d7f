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

// Checks that compiled code which creates objects or calls Math behaves as the interpreter does.
// Imports compiles a function without running it and names the creation and call natives its
// module uses. RunBoth passes a function's compiled, x86 and interpreted results through one
// check, and ExpectSameAsInterpreted from the base covers the table rows. The tests share the
// fixture's context, so a script's functions and classes stay defined and each function takes a
// name of its own. A prototype's m_nEntryAddress selects what CallPrototype runs: a compiled
// entry, or the interpreter when it is ~0.
class CompilerCreateTest : public CompiledRunFixture
{
protected:
    // The natives of the list that the compiled function imports, each
    // followed by a space, or the message / "declined".
    std::string Imports(const wchar_t *pwszText, const wchar_t *pwszName)
    {
        // The script has to run first, since that is what defines the function whose prototype is
        // looked up and compiled here.
        RunScript(pwszText);
        VNObject *pMember = m_pMachine->GetMember(m_pContext, pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        EXPECT_NE(nullptr, pFunction);
        // ASSERT_NE cannot be used in a function that returns a string, because it returns without
        // a value. The expectation therefore records the failure and this test leaves by hand
        // before the null pointer is used.
        if (pFunction == nullptr)
            return "no function";
        NXSKovara2::ExecutableModuleMaker maker;
        VNCompiler compiler(m_pContext, &maker);
        KSystem::KParserErrorLogger errors;
        bool bCompiled = compiler.CompileFunction(nullptr, pFunction->GetPrototypeAt(0), &errors);
        Free(pMember);
        // A failed compile has two meanings. Without an error the compiler leaves the function to
        // the interpreter, reported as "declined"; with errors the first message is returned, so a
        // test can tell the two apart.
        if (!bCompiled)
            return errors.GetErrorCount() == 0 ? "declined" : Narrow(Text(errors.GetErrorAt(0)->strMessage));
        // The order of this list fixes the order of the names in the result, whatever order the
        // code calls them in. An empty result means that none of these seven is imported; other
        // natives are not reported.
        static const wchar_t *const s_apNatives[] = {
            L"__nvn_new_Array",         L"__nvn_create_pointer",      L"__nvn_new_Pointer",
            L"__nvn_new_Object",        L"__nvn_call_function_proto", L"__nvn_call_function_virtual",
            L"__nvn_call_function_obj",
        };
        std::string strImports;
        for (const wchar_t *pwszNative : s_apNatives)
        {
            // Find gives a negative value for a name that is not there, and index 0 is a hit. One
            // imported native gives a text such as "__nvn_new_Array ", and the expected strings
            // must keep that trailing space.
            if (maker.GetNativeNames().Find(pwszNative, (uint32_t)wcslen(pwszNative)) >= 0)
                strImports += Narrow(pwszNative) + " ";
        }
        return strImports;
    }
    // The function of the name, defined already, compiled again and to x86
    // code and run without arguments; the result (counted) or null.
    VNObject *RunNativeAgain(const wchar_t *pwszName)
    {
        // The function must already be defined by an earlier run under this name. The prototype is
        // used after the member is given back, so that definition has to stay in place until the
        // call is over.
        VNObject *pMember = m_pMachine->GetMember(m_pContext, pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        VNFunctionPrototype *pPrototype = pFunction != nullptr ? pFunction->GetPrototypeAt(0) : nullptr;
        Free(pMember);
        KSystem::KParserErrorLogger errors;
        if (pPrototype == nullptr || !m_driver.Compile(m_pContext, nullptr, pPrototype, pwszName, 1, &errors))
        {
            ADD_FAILURE() << "not compiled";
            return nullptr;
        }
        // This must follow a successful Compile, because the last module is the one that call has
        // just made. Without this step the call below would run the module's code through the
        // machine's interpreter instead of as x86 code.
        m_driver.GetLastModule()->CompileNative(0, 0xFFFFFFFF, 0xFFFFFFFF);
        VNObject *pResult = m_pContext->CallPrototype(pPrototype, nullptr, nullptr, 0, 0);
        // Clearing the entry sends later calls of this prototype back to the interpreter, so that
        // a compiled entry does not leak into a comparison that follows.
        pPrototype->m_nEntryAddress = ~0ull;
        return pResult;
    }
    // Runs the function compiled, compiled to x86 code and interpreted;
    // each result through the check, no message from any.
    template <class Check> void RunBoth(const wchar_t *pwszText, const wchar_t *pwszName, Check check)
    {
        // This run also defines the function, and the lookup by name below depends on that. The
        // native and interpreted runs then reuse the same prototype and differ only in its entry
        // address.
        VNObject *pCompiled = RunCompiled(pwszText, pwszName, {});
        // Pending messages are taken after each run, not once at the end, so that a message is
        // tied to the run that raised it.
        EXPECT_EQ(L"", TakePending()) << Narrow(pwszText);
        VNObject *pMember = m_pMachine->GetMember(m_pContext, pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        ASSERT_NE(nullptr, pFunction);
        VNFunctionPrototype *pPrototype = pFunction->GetPrototypeAt(0);
        KSystem::KParserErrorLogger errors;
        VNObject *pNative = nullptr;
        if (m_driver.Compile(m_pContext, nullptr, pPrototype, pwszName, 1, &errors))
        {
            m_driver.GetLastModule()->CompileNative(0, 0xFFFFFFFF, 0xFFFFFFFF);
            pNative = m_pContext->CallPrototype(pPrototype, nullptr, nullptr, 0, 0);
            EXPECT_EQ(L"", TakePending()) << Narrow(pwszText);
        }
        else
        {
            ADD_FAILURE() << Narrow(pwszText);
        }
        // With the entry at ~0 the next call interprets the function. Without this line the third
        // result would come from the x86 code again and the comparison would prove nothing.
        pPrototype->m_nEntryAddress = ~0ull;
        VNObject *pInterpreted = m_pContext->CallPrototype(pPrototype, nullptr, nullptr, 0, 0);
        EXPECT_EQ(L"", TakePending()) << Narrow(pwszText);
        // The check may be handed null, for example for pNative when the compile failed, so it has
        // to test the pointer itself. An ASSERT inside a lambda leaves only the lambda, so the
        // remaining results are still checked and freed.
        check(pCompiled);
        check(pNative);
        check(pInterpreted);
        Free(pCompiled);
        Free(pNative);
        Free(pInterpreted);
        // The member is kept until here because pPrototype belongs to it and is called twice
        // above.
        Free(pMember);
    }
};

TEST_F(CompilerCreateTest, ArraysStartEmptyWithTheLimitOfTheFirstGroup)
{
    // The constant limit and the element class are pushed.
    EXPECT_EQ("__nvn_new_Array ", Imports(L"function a1() { return new int[10]; }", L"a1"));
    std::string listing = Compile(L"function a3() { return new int[10]; }", L"a3");
    // The line end in the pattern makes 10 the last operand, so a longer number that begins with
    // 10 does not match.
    EXPECT_NE(std::string::npos, listing.find(",10\n")) << listing;
    listing = Compile(L"function a2() { return new int[]; }", L"a2");
    // Empty brackets compile to 0x7FFFFFFF, 2147483647 in decimal, which stands for an array
    // without a limit.
    EXPECT_NE(std::string::npos, listing.find("2147483647")) << listing;

    // A limit that is negative or too large for an int becomes 0x7FFFFFFF: -1, -3 and the long
    // 0x80000000 all do. A double is rounded to the nearest integer with halves going to the even
    // one: 2.5 gives 2, while 6.5 + 0.25 = 6.75 gives 7, where cutting off the fraction would give
    // 6.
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
            // The number in the brackets is a limit and not a length: new int[10] holds no
            // elements until one is written.
            EXPECT_EQ(0u, pValue->GetElementCount()) << Narrow(row.pwszText);
            EXPECT_EQ(row.nLimit, pValue->GetElementLimit()) << Narrow(row.pwszText);
        });
    }
    // Elements up to the limit are read and written alike both ways: the
    // defaults of a fresh typed array, writes past the stored end, and the
    // limit itself refused.
    const DifferentialCase elements[] = {
        {L"int e1() { int[] a = new int[3]; return a[2]; }", L"e1", {}, L"0"},
        {L"int e2() { int[] a = new int[3]; a[2] = 5; return a[1] + a[2] + a.length(); }", L"e2", {}, L"8"},
        {L"int e3() { int[] a = new int[]; a[0] = 1; a[3] = 4; return a.length() * 10 + a[3]; }", L"e3", {}, L"44"},
        {L"double e4() { double[] a = new double[4]; a[3] = 1.5; return a[0] + a[3] + a.length(); }",
         L"e4",
         {},
         L"5.5"},
        {L"boolean e5() { String[] a = new String[2]; return a[1] === null; }", L"e5", {}, L"true"},
        {L"int e6() { int[] a = new int[3]; return a[4]; }", L"e6", {}, nullptr},
        {L"int e7() { int[] a = new int[3]; a[3] = 1; return a.length(); }", L"e7", {}, nullptr},
    };
    // In e2 the unwritten a[1] reads as 0 and the write to a[2] makes the length 3, so 0 + 5 + 3 =
    // 8. In e3 the write to a[3] stretches the array to 4 elements, so 4 * 10 + 4 = 44. Rows with
    // nullptr state no expected text and rest on agreement with the interpreter.
    for (const auto &row : elements)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerCreateTest, TypedPointersAreMadeAsRawPointers)
{
    EXPECT_EQ("__nvn_create_pointer ", Imports(L"function p1() { return new Float32Pointer(8); }", L"p1"));
    std::string listing = Compile(L"function p2() { return new Float32Pointer(8); }", L"p2");
    // The count is turned into bytes in the compiled code: a Float32 element takes 4 bytes, so a
    // count of 8 becomes 32 before the pointer is created.
    EXPECT_NE(std::string::npos, listing.find("mul acc,r16,4\n")) << listing;

    // The sizes are in bytes. A negative count gives an empty pointer, and a long count keeps its
    // low 32 bits: 0x100000002 becomes 2, and 2 * 4 = 8. A view covers what is left behind its
    // offset, so 16 - 4 = 12 in q5. The second argument in q7 counts bytes as well: 8 - 2 = 6,
    // where two Int16 elements would leave 4.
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
    // In r1 the unwritten p[0] has to read as 0. In r2 the 16-bit view starts at byte 2 and reads
    // the bytes 7 and 0, which is 7 with the low byte first. In r4, 0x7FFFFFFF elements of 8 bytes
    // come to 17179869176 bytes, more than 32 bits hold, so the multiplication must not wrap to a
    // small size.
    for (const auto &row : cases)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerCreateTest, AViewOfAMisalignedPointerRaisesTheAlignmentError)
{
    // b + 1 is one byte into the buffer, which is no multiple of the 2 bytes of a Uint16 element.
    const wchar_t *pwszText = L"int m1() { Uint8Pointer b = new Uint8Pointer(8); Uint16Pointer w = "
                              L"new Uint16Pointer(b + 1); return 1; }";
    VNObject *pResult = RunCompiled(pwszText, L"m1", {});
    EXPECT_EQ(nullptr, pResult);
    EXPECT_EQ(L"アライメントエラー", TakePending());
    // The x86 code must raise the message by itself. The message of the first run was taken above,
    // so the one read next belongs to this run.
    EXPECT_EQ(nullptr, RunNativeAgain(L"m1"));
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
    // Offset 4 would suit a 4-byte element but not the 8 bytes of a double, so the check has to
    // use the element size of the new pointer's type.
    pResult = RunCompiled(L"int m4() { Uint8Pointer b = new Uint8Pointer(16); Float64Pointer d = "
                          L"new Float64Pointer(b + 4); return 2; }",
                          L"m4", {});
    EXPECT_EQ(nullptr, pResult);
    EXPECT_EQ(L"アライメントエラー", TakePending());
}

TEST_F(CompilerCreateTest, StructuresAreMadeWithACountAndTheirDefaults)
{
    // Both structures are padded to the alignment of their widest member. SC has an int, 4 bytes
    // of padding and a double, 16 bytes in all; SD has an int, a short and 2 bytes of padding, 8
    // in all.
    RunScript(L"struct SC { int a; double b; } struct SD { int a = 5; short c = 2; }");
    // Zero bytes come from a fresh buffer, defaults from the constructor.
    EXPECT_EQ("__nvn_create_pointer ", Imports(L"function s0() { return new SC(3); }", L"s0"));
    EXPECT_EQ("__nvn_new_Pointer ", Imports(L"function s00() { return new SD(3); }", L"s00"));

    // Three SC take 3 * 16 = 48 bytes and two SD take 2 * 8 = 16. Empty parentheses and no
    // parentheses both mean one structure, hence 16 for s2 and s3.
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
    // t1 reads the second element, so the defaults must reach every structure and not just the
    // first: 5 * 10 + 2 = 52. t2 relies on the zeroed a of s[0]. t3 passes a structure pointer
    // where a count could stand, and the new one must read the same 4.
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
        // Type arguments complete the class.
        {L"function o7() { return new HashMap<int>(); }", L"o7", {}, nullptr},
        // The constructor's own failure stays the message.
        {L"function o6() { return new CP(\"x\", 2); }", L"o6", {}, nullptr},
    };
    // o1 expects 4 * 2 = 8, which shows that the constructor runs after the initial value b = 1.
    // CQ has no constructor, so its 3 comes from the field's initial value alone, with or without
    // parentheses. o6 passes two arguments to a constructor that takes one.
    for (const auto &row : rows)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerCreateTest, WhatNewMadeIsGivenBack)
{
    // RC stores its argument in a field, so an instance that is not released shows as a reference
    // too many on the argument.
    RunScript(L"class RC { var held; RC(v) { held = v; } }");
    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        const wchar_t *pwszArgument;
    } rows[] = {
        // Objects holding the argument, kept in variables and dropped.
        {L"int g1(a) { RC p = new RC(a); RC q = new RC(a); new RC(a); return 1; }", L"g1", L"[1]"},
        {L"int g2(a) { for (int i = 0; i < 3; i++) { RC p = new RC(a); if (i == 1) break; } return 1; }", L"g2",
         L"[1]"},
        // Views of the argument's memory, and fresh memory beside it.
        {L"int g3(Uint8Pointer a) { Int32Pointer w = new Int32Pointer(a); Uint8Pointer b = new Uint8Pointer(4); "
         L"new Int16Pointer(a); return 1; }",
         L"g3", L"new Uint8Pointer(8)"},
        {L"int g4(a) { var x = new Int32Pointer(a); var y = new int[2]; return 1; }", L"g4", L"new Uint8Pointer(8)"},
    };
    for (const auto &row : rows)
    {
        VNObject *pArgument = Eval(row.pwszArgument);
        ASSERT_NE(nullptr, pArgument);
        VNTypedArrayPointer *pPointer = KSystem::TypedCast<VNTypedArrayPointer>(pArgument);
        // Views share the buffer behind a typed pointer, so for such an argument the references
        // are counted on the buffer. A leaked view could otherwise go unnoticed on the pointer
        // object. The cast gives both branches the same type.
        VNObject *pHeld = pPointer != nullptr ? static_cast<VNObject *>(pPointer->GetBuffer()) : pArgument;
        // The count is taken after the argument exists and before the run. g2 leaves its loop by
        // break in the second pass, so the variable p has to be released on that path too for the
        // count to return to this value.
        const int32_t nBefore = pHeld->GetReferenceCount();
        VNObject *pResult = RunCompiled(row.pwszText, row.pwszName, {pArgument});
        EXPECT_EQ(L"", TakePending()) << Narrow(row.pwszText);
        EXPECT_EQ(L"1", TextOf(pResult)) << Narrow(row.pwszText);
        Free(pResult);
        // This has to come before the argument is freed, since pHeld is either the argument itself
        // or the buffer it keeps alive.
        EXPECT_EQ(nBefore, pHeld->GetReferenceCount()) << Narrow(row.pwszText);
        Free(pArgument);
    }
}

TEST_F(CompilerCreateTest, TypesThatAreNoClassesStayInterpretedOrFail)
{
    // A function as a constructor, a qualified name: interpreted, no message.
    EXPECT_EQ("declined", Compile(L"function NF() { } function n1() { return new NF(); }", L"n1"));
    // nv is a variable that holds a number. The compiler declines it without a message, unlike the
    // literals below, which it rejects with an error of its own.
    EXPECT_EQ("declined", Compile(L"var nv = 3; function n2() { return new nv(); }", L"n2"));
    // Nothing that names a type.
    EXPECT_EQ(Narrow(L"new 演算子の型指定が不正です"), Compile(L"function n3() { return new 5; }", L"n3"));
    EXPECT_EQ(Narrow(L"new 演算子の型指定が不正です"), Compile(L"function n4() { return new (3); }", L"n4"));
}

// Math ------------------------------------------------------------------------

// Bits equal, any NaN equal to any NaN, and within the units in the last
// place allowed.
bool SameDouble(double x, double y, int nUlps)
{
    // NaN is settled before the bits are compared, because two NaNs can differ in sign or payload
    // and would then count as unequal.
    if (std::isnan(x) || std::isnan(y))
        return std::isnan(x) && std::isnan(y);
    int64_t a, b;
    std::memcpy(&a, &x, 8);
    std::memcpy(&b, &y, 8);
    if (a == b)
        return true;
    // Values of different sign are refused even when they are numerically equal, so 0.0 does not
    // match -0.0. This also keeps the subtraction below from overflowing.
    if ((a < 0) != (b < 0))
        return false;
    // For doubles of the same sign, neighbouring values have neighbouring bit patterns, so the
    // integer difference counts the steps between them. With nUlps 0 only equal bits pass; with 1
    // the next double on either side passes too.
    return (a > b ? a - b : b - a) <= nUlps;
}

TEST_F(CompilerCreateTest, MathOfConstantsFoldsToTheNativesResult)
{
    // No call and no conversion: the function returns a constant.
    EXPECT_EQ("", Imports(L"function k1() { return Math.sqrt(4); }", L"k1"));
    EXPECT_EQ("", Imports(L"function k2() { return Math.round(2.5); }", L"k2"));
    const DifferentialCase rows[] = {
        {L"function k3() { return Math.sqrt(4); }", L"k3", {}, L"2."},
        {L"function k4() { return Math.round(2.5); }", L"k4", {}, L"2"},
        {L"function k5() { return Math.round(-2.5) * 10 + Math.round(3.5); }", L"k5", {}, nullptr},
        {L"function k6() { return Math.floor(1e300); }", L"k6", {}, nullptr},
        {L"function k7() { return Math.max(0.0, -0.0); }", L"k7", {}, nullptr},
        {L"function k9() { return Math.sqrt(-1); }", L"k9", {}, nullptr},
        {L"function k10() { return Math.rint(1e300) + Math.log10(1000) + Math.sin(1e22) + Math.cos(1e6); }",
         L"k10",
         {},
         nullptr},
        {L"function k11() { return Math.pow(2, 10) + Math.atan2(1, -1) + Math.abs(-0.0) + Math.min(3, 2); }",
         L"k11",
         {},
         nullptr},
    };
    // Folding has to keep the type as well as the value: sqrt(4) prints as "2.", a double, and
    // round(2.5) as "2". Halves go to the even neighbour, which is why 2.5 gives 2 and not 3.
    for (const auto &row : rows)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerCreateTest, MathFoldsEveryFunctionOverTheTable)
{
    // The arguments are source text because only constants in the script can be folded. Infinities
    // and NaN are written as divisions. 9223372036854775808.0 is 2 to the 63rd, the first double
    // beyond the range of a long, while its negative is still the smallest long.
    const wchar_t *const apArguments[] = {L"0.0",
                                          L"-0.0",
                                          L"1.0 / 0.0",
                                          L"-1.0 / 0.0",
                                          L"0.0 / 0.0",
                                          L"9223372036854775808.0",
                                          L"-9223372036854775808.0",
                                          L"0.5",
                                          L"1.5",
                                          L"-2.5",
                                          L"1e300",
                                          L"1e22",
                                          L"3"};
    const struct
    {
        const wchar_t *pwszName;
        bool bBinary;
    } functions[] = {{L"abs", false},  {L"acos", false}, {L"asin", false}, {L"atan", false}, {L"atan2", true},
                     {L"cos", false},  {L"sin", false},  {L"tan", false},  {L"log", false},  {L"log10", false},
                     {L"max", true},   {L"min", true},   {L"pow", true},   {L"sqrt", false}, {L"floor", false},
                     {L"rint", false}, {L"round", false}};
    // The counter gives each call a name of its own. The 13 unary functions with 13 arguments and
    // the 4 binary ones with 13 on two sides make 169 + 104 = 273 calls, fold0 to fold272.
    int nFunction = 0;
    for (const auto &function : functions)
    {
        for (const wchar_t *pwszArgument : apArguments)
        {
            // Binary functions with the value on either side of 2.5.
            for (int nSide = 0; nSide < (function.bBinary ? 2 : 1); ++nSide)
            {
                std::wstring strName = L"fold" + std::to_wstring(nFunction++);
                // A unary call becomes for example Math.sqrt(0.5). A binary one is built twice, as
                // Math.pow(0.5, 2.5) and Math.pow(2.5, 0.5), since the order of the operands
                // matters for pow and atan2, and for max and min with NaN.
                std::wstring strCall = std::wstring(L"Math.") + function.pwszName + L"(" +
                                       (function.bBinary ? (nSide == 0 ? std::wstring(pwszArgument) + L", 2.5"
                                                                       : std::wstring(L"2.5, ") + pwszArgument)
                                                         : std::wstring(pwszArgument)) +
                                       L")";
                std::wstring strText = L"function " + strName + L"() { return " + strCall + L"; }";
                EXPECT_EQ("", Imports(strText.c_str(), strName.c_str())) << Narrow(strText);
                // The same call is defined again under a second name, such as fold0b, so that the
                // comparison starts from a function Imports has not touched.
                std::wstring strAgain = L"function " + strName + L"b() { return " + strCall + L"; }";
                ExpectSameAsInterpreted({strAgain.c_str(), (strName + L"b").c_str(), {}, nullptr});
            }
        }
    }
}

TEST_F(CompilerCreateTest, MathInRegistersGivesTheNativesBits)
{
    // max of two doubles: a compare and a select, no native.
    EXPECT_EQ("", Imports(L"double x1(double a, double b) { return Math.max(a, b); }", L"x1"));
    std::string listing = Compile(L"double x2(double a, double b) { return Math.max(a, b); }", L"x2");
    EXPECT_NE(std::string::npos, listing.find("fcmp.gt")) << listing;
    EXPECT_NE(std::string::npos, listing.find("maskmove")) << listing;

    const double rInf = std::numeric_limits<double>::infinity();
    const double rNaN = std::numeric_limits<double>::quiet_NaN();
    const double rTwo63 = 9223372036854775808.0;
    // Binary functions run over all pairs of these 20 values, 400 in all, which puts NaN, both
    // zeros and both infinities on either side.
    const double aValues[] = {0.0,  -0.0, rInf, -rInf, rNaN, rTwo63, -rTwo63, 0.5,  1.5, 2.5,
                              -2.5, -0.5, 1.0,  -1.0,  3.0,  0.7,    1e300,   1e22, 1e6, 1000.0};
    // nUlps is the allowed distance from the interpreter's result. It is 1 for atan and log10, and
    // the other functions have to match bit for bit.
    const struct
    {
        const wchar_t *pwszName;
        bool bBinary;
        int nUlps;
    } functions[] = {
        {L"abs", false, 0},  {L"acos", false, 0},  {L"asin", false, 0}, {L"atan", false, 1}, {L"atan2", true, 0},
        {L"cos", false, 0},  {L"sin", false, 0},   {L"tan", false, 0},  {L"log", false, 0},  {L"log10", false, 1},
        {L"max", true, 0},   {L"min", true, 0},    {L"pow", true, 0},   {L"sqrt", false, 0}, {L"floor", false, 0},
        {L"rint", false, 0}, {L"round", false, 0},
    };
    for (const auto &function : functions)
    {
        std::wstring strName = std::wstring(L"mf_") + function.pwszName;
        // The parameters are typed double, so nothing can be folded and the values arrive as
        // numbers. For pow the text is: function mf_pow(double a, double b) { return Math.pow(a,
        // b); }
        std::wstring strText = std::wstring(function.bBinary ? L"function " + strName + L"(double a, double b)"
                                                             : L"function " + strName + L"(double a)") +
                               L" { return Math." + function.pwszName + (function.bBinary ? L"(a, b); }" : L"(a); }");
        RunScript(strText.c_str());
        VNObject *pMember = m_pMachine->GetMember(m_pContext, strName.c_str());
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        ASSERT_NE(nullptr, pFunction);
        VNFunctionPrototype *pPrototype = pFunction->GetPrototypeAt(0);
        Free(pMember);
        KSystem::KParserErrorLogger errors;
        // Once run by the machine's interpreter, once as x86 code.
        uint64_t anEntries[2];
        for (uint64_t &nEntry : anEntries)
        {
            // The entry is cleared before each compile, so that the address read afterwards comes
            // from that compile and the two passes yield two separate entries.
            pPrototype->m_nEntryAddress = ~0ull;
            ASSERT_TRUE(m_driver.Compile(m_pContext, nullptr, pPrototype, strName.c_str(), 1, &errors))
                << Narrow(strText);
            nEntry = pPrototype->m_nEntryAddress;
        }
        // The last module is the one from the second pass, so only anEntries[1] becomes x86 code
        // and anEntries[0] stays with the machine's interpreter.
        m_driver.GetLastModule()->CompileNative(0, 0xFFFFFFFF, 0xFFFFFFFF);
        for (double a : aValues)
        {
            // A unary function gets a single dummy 0.0 for b, which keeps one loop for both kinds.
            // nArguments is then 1, so the dummy is not passed on.
            for (double b : function.bBinary ? std::vector<double>(std::begin(aValues), std::end(aValues))
                                             : std::vector<double>{0.0})
                for (uint64_t nEntry : anEntries)
                {
                    VNObject *apArguments[2] = {m_pContext->NewNumber(a), m_pContext->NewNumber(b)};
                    const uint32_t nArguments = function.bBinary ? 2 : 1;
                    // The entry is set for the compiled call and cleared again before the
                    // reference call. Leaving it set would compare the compiled code with itself.
                    pPrototype->m_nEntryAddress = nEntry;
                    VNObject *pCompiled = m_pContext->CallPrototype(pPrototype, nullptr, apArguments, nArguments, 0);
                    pPrototype->m_nEntryAddress = ~0ull;
                    VNObject *pInterpreted = m_pContext->CallPrototype(pPrototype, nullptr, apArguments, nArguments, 0);
                    EXPECT_EQ(L"", TakePending());
                    double rCompiled = 0, rInterpreted = 0;
                    ASSERT_TRUE(pCompiled != nullptr && pCompiled->AsNumber(rCompiled)) << Narrow(strText);
                    ASSERT_TRUE(pInterpreted != nullptr && pInterpreted->AsNumber(rInterpreted)) << Narrow(strText);
                    // The classes are compared as well because AsNumber turns both results into
                    // doubles: an integer 2 and a double 2.0 would pass the numeric check.
                    EXPECT_EQ(std::wstring(pInterpreted->GetScriptClassName()),
                              std::wstring(pCompiled->GetScriptClassName()))
                        << Narrow(strText);
                    EXPECT_TRUE(SameDouble(rCompiled, rInterpreted, function.nUlps))
                        << Narrow(strText) << (nEntry == anEntries[1] ? " native" : "") << " a=" << a << " b=" << b
                        << ": " << rCompiled << " against " << rInterpreted;
                    Free(pCompiled);
                    Free(pInterpreted);
                    Free(apArguments[0]);
                    Free(apArguments[1]);
                }
        }
    }
}

TEST_F(CompilerCreateTest, MathMaxMinAndFloorGiveTheNativesResults)
{
    const DifferentialCase rows[] = {
        {L"double y1(double a, double b) { return Math.max(a, b); }", L"y1", {L"0.0 / 0.0", L"1.0"}, L"1."},
        {L"double y2(double a, double b) { return Math.min(a, b); }", L"y2", {L"3.0", L"0.0 / 0.0"}, nullptr},
        {L"double y3(double a, double b) { return Math.max(a, b); }", L"y3", {L"0.0", L"-0.0"}, nullptr},
        {L"double y4(double a) { return Math.floor(a); }", L"y4", {L"1e300"}, nullptr},
        // Integer variables are numbers too.
        {L"double y5(int a, int b) { return Math.max(a, b) + Math.min(a, b) * 100; }", L"y5", {L"3", L"-4"}, nullptr},
        {L"function y6(double a) { return Math.round(a) + Math.rint(a); }", L"y6", {L"2.5"}, nullptr},
        // A constant beside a variable is loaded into its register.
        {L"double y10(double a) { return Math.max(a, 0) + Math.min(1.5, a) * Math.pow(a, 2); }",
         L"y10",
         {L"-3.0"},
         nullptr},
    };
    // In y1 the comparison with NaN is false, so the second operand, 1.0, is the result; swapping
    // the operands would give NaN. y5 works out as 3 + -4 * 100 = -397, and y10 as 0 + -3 * 9 =
    // -27.
    for (const auto &row : rows)
        ExpectSameAsInterpreted(row);
    // pow of one argument is no call of its overload: interpreted, where
    // the call is refused at run time.
    std::string listing = Compile(L"double y7(double x) { return Math.pow(x); }", L"y7");
    EXPECT_EQ(Narrow(L"pow 関数の呼び出しで引数がプロトタイプに一致しません"), listing);
    // Functions that the machine does not compute as the native are left to
    // it.
    for (const wchar_t *pwszName : {L"floor", L"sin", L"cos", L"log10"})
    {
        std::wstring strName = std::wstring(L"z_") + pwszName;
        std::wstring strText = L"double " + strName + L"(double a) { return Math." + pwszName + L"(a); }";
        // The exact match also shows that no other listed native is imported. If one of these
        // functions were moved into registers, its name would have to leave this list, and its
        // results would have to stay within the tolerance of the test above.
        EXPECT_EQ("__nvn_call_function_proto ", Imports(strText.c_str(), strName.c_str())) << Narrow(strText);
    }
}

} // namespace
} // namespace VelnorTest
