// Compiling single functions: the prologue, the parameter bindings, the
// null result and the epilogue, the statement dispatcher's messages and the
// constructs that leave a function interpreted.
#include "support/compiler_fixture.h"

namespace VelnorTest {
namespace {

// Compile answers with one string for three outcomes: the listing when code was made, the reported
// message when the source is at fault, or "declined" when the function is left to the interpreter.
// The optional flag tells the first outcome from the other two.
class CompilerFunctionTest : public CompilerFixture
{};

TEST_F(CompilerFunctionTest, TheEmptyFunctionIsPrologueCheckNullResultAndEpilogue)
{
    bool bCompiled = false;
    Compile(L"function f() { }", L"f", &bCompiled);
    ASSERT_TRUE(bCompiled);
    // The expected text goes through the assembler, so the label is resolved and the bytes are
    // compared rather than the spelling. The 32 bytes taken from the stack are the slot of "this".
    // The native leaves its answer in acc and cnjump jumps when that is zero, so the epilogue
    // numbered 0 is the early return taken after an exception, and the one numbered 1 is reached
    // by falling off the end of the body.
    std::string expected = std::string(ThisBinding()) + "add.sp -32\n" + ThisRecord() +
                           ".native __nvn_is_exception\n"
                           "cnjump acc,checked\n"
                           "move acc,#zero\n" +
                           ThisEpilogue(0) +
                           "checked:\n"
                           "move acc,#zero\n" +
                           ThisEpilogue(1);
    EXPECT_EQ(Assemble(expected), m_code);
    // The prologue, the check and the closing null result add no position entries; an entry needs
    // a statement.
    EXPECT_EQ(0u, m_nMarks);
}

TEST_F(CompilerFunctionTest, AParameterIsLoadedRealizedAndStoredInItsSlot)
{
    bool bCompiled = false;
    Compile(L"long g(long a) { return; }", L"g", &bCompiled);
    ASSERT_TRUE(bCompiled);
    // "this" at bp-32 (32 bytes), a at bp-40; then the prologue's check, the
    // return and the null result falling off the end.
    std::string expected = std::string(ThisBinding()) + "add.sp -40\n" + ThisRecord() +
                           "load.64 r16,[bp+24]\n"
                           "push r16\n"
                           ".native __nvn_realize_integer\n"
                           "add.sp 8\n"
                           "store.64 [bp-40],acc\n"
                           ".native __nvn_is_exception\n"
                           "cnjump acc,checked\n"
                           "move acc,#zero\n" +
                           ThisEpilogue(0) +
                           "checked:\n"
                           "move acc,#zero\n" +
                           ThisEpilogue(1) + "move acc,#zero\n" + ThisEpilogue(2);
    EXPECT_EQ(Assemble(expected), m_code);
    // One position entry for the one statement.
    EXPECT_EQ(1u, m_nMarks);
}

TEST_F(CompilerFunctionTest, StatementsThatFailOrStayInterpreted)
{
    // Two kinds of outcome share this table. A row with a message reports an error in the script,
    // while a "declined" row must produce no message, because the interpreter can still run that
    // function. f6 and f7 check that a refusal deep inside an if or while body reaches the whole
    // function instead of leaving half of it compiled.
    struct Row
    {
        const wchar_t *pwszText;
        // The doubled backslashes make each escape six plain characters, which is the form Compile
        // returns for text outside ASCII. That is why a literal may be split in the middle of an
        // escape: the pieces are joined as ordinary characters.
        const char *pszResult;
    } rows[] = {
        // The keyword table's rows of messages.
        {L"function f1() { else; }", "\\u4e88\\u7d04\\u8a9e\\u304c\\u7121\\u52b9\\u3067\\u3059"},
        {L"function f2() { return; catch; }", "\\u4e88\\u7d04\\u8a9e\\u304c\\u7121\\u52b9\\u3067\\u3059"},
        // Never compiled, no message.
        {L"function f3() { try { } catch (e) { } }", "declined"},
        {L"function f4() { throw 1; }", "declined"},
        {L"function f5() { synchronized (this) { } }", "declined"},
        // Declined inside a body of control flow, and the literals the
        // compiler leaves to the interpreter.
        {L"function f6() { if (1) { throw 1; } }", "declined"},
        {L"function f7() { while (0) { try { } catch (e) { } } }", "declined"},
        {L"function f8() { var v = {}; }", "declined"},
        {L"function f9() { var v = [1]; }", "declined"},
        {L"function f10() { return function() { }; }", "declined"},
        {L"function f11() { long a; return a.b; }",
         "b \\u30e1\\u30f3\\u30d0\\u304c\\u898b\\u3064\\u304b\\u308a\\u307e\\u305b\\u3093"},
        {L"function f12() { var v = function() { }; }", "declined"},
        // Declarations and expressions.
        {L"function f14() { int ; }",
         "\\u5b9a\\u7fa9\\u540d\\u304c\\u8a18\\u8ff0\\u3055\\u308c\\u3066\\u3044\\u307e\\u305b\\u3093"},
        {L"function f15() { int a, ; }",
         "\\u5909\\u6570\\u5b9a\\u7fa9\\u3067\\u3001',' "
         "\\u306e\\u5f8c\\u306b\\u5909\\u6570\\u540d\\u304c\\u3042\\u308a\\u307e\\u305b\\u3093"},
        {L"function f16() { int a; long a; }", "a \\u306f\\u4e8c\\u91cd\\u5b9a\\u7fa9\\u3067\\u3059"},
        {L"function f17() { return 1 + }", "\\u6570\\u5f0f\\u306e\\u89e3\\u91c8\\u4e2d\\u306b\\u6587\\u672b\\u306b\\u52"
                                           "30\\u9054\\u3057\\u307e\\u3057\\u305f"},
        {L"function f18() { int a = 1 2; }",
         "\\u6570\\u5f0f\\u306e\\u66f8\\u5f0f\\u30a8\\u30e9\\u30fc\\uff1a\\u9805\\u9593\\u306b\\u6f14\\u7b97\\u5b50\\u3"
         "04c\\u3042\\u308a\\u307e\\u305b\\u3093"},
        {L"function f20() { return * 2; }",
         "* \\u6f14\\u7b97\\u5b50\\u306b\\u306f\\u5de6\\u8fba\\u304c\\u5fc5\\u8981\\u3067\\u3059"},
        {L"function f21() { const int c = 1; c = 2; }",
         "const \\u30aa\\u30d6\\u30b8\\u30a7\\u30af\\u30c8\\u3078\\u306e\\u4ee3\\u5165\\u3067\\u3059"},
        {L"function f22() { static int s; }", "static \\u306f\\u4e0d\\u6b63\\u306a\\u4fee\\u98fe\\u3067\\u3059"},
        {L"function f23() { void v; }", "void \\u5909\\u6570\\u306f\\u5b9a\\u7fa9\\u3067\\u304d\\u307e\\u305b\\u3093"},
        {L"function f24() { double d = 1.0; ++d; }", "\\u4e0d\\u6b63\\u306a\\u6d6e\\u52d5\\u5c0f\\u6570\\u70b9\\u306e\\"
                                                     "u30a4\\u30f3\\u30af\\u30ea\\u30e1\\u30f3\\u30c8\\u3067\\u3059"},
        {L"function f25() { double d = 1.0; d--; }", "\\u4e0d\\u6b63\\u306a\\u6d6e\\u52d5\\u5c0f\\u6570\\u70b9\\u306e\\"
                                                     "u30c7\\u30af\\u30ea\\u30e1\\u30f3\\u30c8\\u3067\\u3059"},
        {L"function f26() { const long c = 1; c++; }", "const "
                                                       "\\u30aa\\u30d6\\u30b8\\u30a7\\u30af\\u30c8\\u3078\\u306e\\u30a4"
                                                       "\\u30f3\\u30af\\u30ea\\u30e1\\u30f3\\u30c8\\u3067\\u3059"},
        {L"function f27() { ++1; }",
         "\\u5de6\\u8fba\\u5f0f\\u3067\\u306f\\u306a\\u3044\\u30aa\\u30d6\\u30b8\\u30a7\\u30af\\u30c8\\u306e\\u30a4\\u3"
         "0f3\\u30af\\u30ea\\u30e1\\u30f3\\u30c8\\u3067\\u3059"},
        {L"function f28() { public 1; }",
         "\\u30a2\\u30af\\u30bb\\u30b9\\u4fee\\u98fe\\u5b50\\u304c\\u7121\\u52b9\\u3067\\u3059"},
        {L"function f29() { return true ? 1 : 2.0; }", "? : "
                                                       "\\u6f14\\u7b97\\u5b50\\u3067\\u5404\\u9805\\u306e\\u8a55\\u4fa1"
                                                       "\\u578b\\u304c\\u4e00\\u81f4\\u3057\\u307e\\u305b\\u3093"},
        {L"function f30() { return true ? 1; }",
         "\\u6570\\u5f0f\\u306e\\u66f8\\u5f0f\\u30a8\\u30e9\\u30fc\\uff1a? \\u306b\\u5bfe\\u5fdc\\u3059\\u308b : "
         "\\u304c\\u898b\\u3064\\u304b\\u308a\\u307e\\u305b\\u3093"},
        {L"function f19() { 1 = 2; }",
         "\\u5de6\\u8fba\\u5f0f\\u3067\\u306f\\u306a\\u3044\\u6570\\u5024\\u306e\\u4ee3\\u5165\\u3067\\u3059"},
    };
    for (const Row &row : rows)
    {
        // The name lies between "function ", which is 9 characters long, and the first
        // parenthesis: for "function f1() { else; }" it is the two characters from offset 9 to 11.
        // A new row has to start with exactly that word and one space.
        std::wstring name(row.pwszText + 9, wcschr(row.pwszText, L'(') - (row.pwszText + 9));
        // A mismatch is recorded without ending the loop, so one run shows the state of the whole
        // table.
        EXPECT_EQ(row.pszResult, Compile(row.pwszText, name.c_str())) << Narrow(row.pwszText);
    }
}

TEST_F(CompilerFunctionTest, EmptyStatementsCaseAndDefaultLabelsGiveNoCode)
{
    bool bCompiled = false;
    std::string listing = Compile(L"function f() { ; ; default: ; }", L"f", &bCompiled);
    EXPECT_TRUE(bCompiled);
    std::string empty = Compile(L"function g() { }", L"g");
    // Equal listings mean that the stray semicolons and the default label, which stands here
    // outside a switch, add no instruction to what an empty body gives.
    EXPECT_EQ(empty, listing);
    // One position entry per statement.
    EXPECT_EQ(0u, m_nMarks);
    // The mark count belongs to the latest Compile call, so the zero above is g's. The body of f
    // is compiled again under the name h to read its own count: two semicolons, the default label
    // and the semicolon after it make 4.
    Compile(L"function h() { ; ; default: ; }", L"h");
    EXPECT_EQ(4u, m_nMarks);
}

TEST_F(CompilerFunctionTest, FunctionsWithANativeEntryOrAnAddressAreSkipped)
{
    RunScript(L"function f() { }");
    VNObject *pMember = m_pMachine->GetMember(m_pContext, L"f");
    VNFunctionPrototype *pPrototype = static_cast<VNFunctionObject *>(pMember)->GetPrototypeAt(0);
    // The compiler is driven directly here, with a maker of its own, so that the prototype's
    // fields can be altered between calls and the maker's position shows whether a call emitted
    // anything.
    NXSKovara2::ExecutableModuleMaker maker;
    VNCompiler compiler(m_pContext, &maker);
    // A prototype that already has an entry address is refused; the number itself does not matter
    // as long as it differs from the all-ones value used next.
    pPrototype->m_nEntryAddress = 0x1000;
    EXPECT_FALSE(compiler.CompileFunction(nullptr, pPrototype, nullptr));
    // All ones stands for "no entry address": the last call below compiles with this value still
    // in place. Setting it before the body is cleared leaves the null body as the one cause of the
    // second refusal.
    pPrototype->m_nEntryAddress = ~0ull;
    void *pBody = pPrototype->m_pBody;
    pPrototype->m_pBody = nullptr;
    EXPECT_FALSE(compiler.CompileFunction(nullptr, pPrototype, nullptr));
    // The body is put back before the successful call and before the function object is freed, so
    // the prototype again holds the pointer it came with.
    pPrototype->m_pBody = pBody;
    // Both refusals came before any code was written. The same compiler and maker then compile the
    // function, so a refusal does not spoil them for later functions.
    EXPECT_EQ(0u, maker.GetPosition());
    EXPECT_TRUE(compiler.CompileFunction(nullptr, pPrototype, nullptr));
    EXPECT_NE(0u, maker.GetPosition());
    Free(pMember);
}

TEST_F(CompilerFunctionTest, NumberExpressionsCompileInRegisters)
{
    // The return type and the operand types choose the instructions under test. The byte and char
    // rows narrow again after the arithmetic, && leaves early through cnjump and || through cjump.
    // In f21 the integer branch of ?: is converted because the first branch is a double; the
    // opposite order, 1 before 2.0, is an error in the table of failing functions.
    struct Row
    {
        const wchar_t *pwszText;
        // Just a telling fragment is pinned, so the rest of the listing may change without
        // breaking the row. Register numbers are part of it: ++i in f12 works on r16, while the
        // postfix c++ and ch-- work on r17.
        const char *pszContained;
    } rows[] = {
        {L"long f1(long a) { return a + 1; }", "add r16,r17\n"},
        {L"double f2(double a) { return a * 2.5; }", "fmul r16,r17\n"},
        {L"int f3(double d, int a) { return d % a; }", "cvt.f2i r16,r16\nmov.sx.dq r16,r16\n"},
        {L"long f4(long x, long y) { return x / y; }", "div r16,r17\n"},
        {L"long f5(long x, int n) { return x << n; }", "and r17,#ff\n"},
        {L"byte f6() { byte b = 100; b = b * 3; return b; }", "mov.sx.bq r16,r16\n"},
        {L"char f7() { char c = 65535; c += 1; return c; }", "and r16,#ffff\n"},
        {L"long f8(long a, long b, long c) { a = b = c; return a - b - c; }", "sub r16,r17\n"},
        {L"boolean f9(int a, int b) { return a <= b; }", "cmp.le r16,r17\n"},
        {L"byte f10() { byte c = 127; c++; return c; }", "add r17,#one\nmov.sx.bq r17,r17\n"},
        {L"char f11() { char ch = 0; ch--; return ch; }", "sub r17,#one\nand r17,#ffff\n"},
        {L"int f12() { int i = 2147483647; return ++i; }", "add r16,#one\nmov.sx.dq r16,r16\n"},
        {L"int f13() { return (int) 3.7; }", "cvt.f2i r16,r16\nmov.sx.dq r16,r16\n"},
        {L"double f14() { return (3.7); }", "move r16,0x400D99999999999A\n"},
        {L"boolean f15(double d) { return (boolean) d; }", "fcmp.ne r16,#zero\n"},
        {L"double f16() { return 3.14159265358979; }", "move r16,0x400921FB54442D11\n"},
        {L"long f17(long x, int n) { return x << n; }", "sll r16,r17\n"},
        {L"long f18(long y, int m) { return y >> m; }", "sra r16,acc\n"},
        {L"int f19(int z, int k) { return z >>> k; }", "srl r16,r17\n"},
        {L"long f20(long x) { return x << 64; }", "sll r16,r17\n"},
        {L"double f21() { return true ? 2.0 : 1; }", "cvt.i2f r17,r19\n"},
        {L"boolean f22(int a) { return a > 0 && a < 10; }", "cnjump r16,"},
        {L"boolean f23(int a) { return a < 0 || a > 10; }", "cjump r16,"},
    };
    for (const Row &row : rows)
    {
        // These texts start with a return type of varying length, so the name is found from the
        // other end: "long f1" is cut at the parenthesis, and what follows its last space is "f1".
        std::wstring name(row.pwszText + 0, wcschr(row.pwszText, L'(') - row.pwszText);
        name = name.substr(name.rfind(L' ') + 1);
        bool bCompiled = false;
        std::string listing = Compile(row.pwszText, name.c_str(), &bCompiled);
        EXPECT_TRUE(bCompiled) << Narrow(row.pwszText) << ": " << listing;
        EXPECT_NE(std::string::npos, listing.find(row.pszContained)) << Narrow(row.pwszText) << "\n" << listing;
        // Even a pure number function calls natives, at least for the exception check of the
        // prologue, and these calls appear as syscall in the listing.
        EXPECT_NE(std::string::npos, listing.find("syscall")) << Narrow(row.pwszText);
    }
}

TEST_F(CompilerFunctionTest, SevenLongLocalsStayInRegistersAfterTheirFirstUse)
{
    bool bCompiled = false;
    // Seven is the number of registers in the variable cache, r1 to r7. The sum names each local
    // twice, so the second round would show a load if one of them had been evicted; an eighth
    // local would force that.
    std::string listing = Compile(L"long f() { long a = 1, b = 2, c = 3, d = 4, e = 5, g = 6, h = 7;"
                                  L" return a + b + c + d + e + g + h + a + b + c + d + e + g + h; }",
                                  L"f", &bCompiled);
    ASSERT_TRUE(bCompiled) << listing;
    // The parameters and locals are never read back from the frame: the
    // only frame loads are the releases' reads of this's owned slot.
    size_t nStart = listing.find("move r16,#one\n");
    // The span runs from the constant 1 for a to the first push of r16, where the epilogue saves
    // the result. If the first search fails, nStart is npos and this search fails too, so the one
    // assertion below covers both.
    size_t nEnd = listing.find("push r16\n", nStart);
    ASSERT_NE(std::string::npos, nEnd);
    std::string body = listing.substr(nStart, nEnd - nStart);
    size_t nLoads = 0;
    // Searching for the bare word "load" catches loads of any width.
    for (size_t at = body.find("load"); at != std::string::npos; at = body.find("load", at + 1))
        ++nLoads;
    EXPECT_EQ(0u, nLoads) << listing;
}

TEST_F(CompilerFunctionTest, DeeplyNestedSumsAreTooComplex)
{
    // Each open sum holds its left operand in a temporary: 112 fit.
    for (int nDepth : {111, 113})
    {
        // For a depth of 2 the text would be "long f2(long a) { return a + (a + (a)); }". The
        // parentheses matter: without them the sums would be folded from the left and need few
        // temporaries however long the chain.
        std::wstring text = L"long f" + std::to_wstring(nDepth) + L"(long a) { return ";
        for (int i = 0; i < nDepth; ++i)
            text += L"a + (";
        text += L"a";
        for (int i = 0; i < nDepth; ++i)
            text += L")";
        text += L"; }";
        bool bCompiled = false;
        std::string result = Compile(text.c_str(), (L"f" + std::to_wstring(nDepth)).c_str(), &bCompiled);
        // Running out of temporaries is reported as a message and not as "declined", so the
        // script's author sees it.
        if (nDepth == 111)
            EXPECT_TRUE(bCompiled) << result.substr(0, 200);
        else
            EXPECT_EQ("\\u6570\\u5f0f\\u304c\\u8907\\u96d1\\u3059\\u304e\\u307e\\u3059", result);
    }
}

class CompiledRunTest : public CompiledRunFixture
{};

TEST_F(CompiledRunTest, NumberFunctionsReturnTheInterpretersValues)
{
    // The values sit where narrowing or shifting could go wrong. In r2, 100 * 3 is 300, whose low
    // byte is 44; in r3, 127 + 1 wraps to -128. A shift by 64 in r6 must give 0, where a count
    // taken modulo 64 would give 1, and -8 >> 70 in r7 must keep the sign and give -1. In r12, f
    // and eight longs outnumber the seven cache registers, so values have to travel through the
    // frame; the longs add up to 36, which is subtracted again.
    struct Row
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        std::vector<int64_t> arguments;
        const wchar_t *pwszResult;
    } rows[] = {
        {L"long r1(long a) { return a + 1; }", L"r1", {41}, L"42"},
        {L"byte r2() { byte b = 100; b = b * 3; return b; }", L"r2", {}, L"44"},
        {L"byte r3() { byte c = 127; c++; return c; }", L"r3", {}, L"-128"},
        {L"char r4() { char ch = 0; ch--; return ch; }", L"r4", {}, L"65535"},
        {L"int r5() { int i = 2147483647; i++; return i; }", L"r5", {}, L"-2147483648"},
        {L"long r6(long x, int n) { return x << n; }", L"r6", {1, 64}, L"0"},
        {L"long r7(long y, int m) { return y >> m; }", L"r7", {-8, 70}, L"-1"},
        {L"int r8(int z, int k) { return z >>> k; }", L"r8", {-1, 200}, L"0"},
        {L"long r9(long a, long b, long c) { a = b = c; return a - b - c; }", L"r9", {1, 2, 3}, L"-3"},
        {L"int r10(int a) { return a > 0 && a < 10 ? a * 2 : -a; }", L"r10", {4}, L"8"},
        {L"double r11() { return 3.14159265358979; }", L"r11", {}, nullptr},
        {L"float r12() { float f = 0.1; long a = 1, b = 2, c = 3, d = 4, e = 5, g = 6, h = 7, i = 8;"
         L" f = f + 0; return f + a + b + c + d + e + g + h + i - 36; }",
         L"r12",
         {},
         nullptr},
        {L"double r13(long a) { return (double) a / 3; }", L"r13", {7}, nullptr},
        {L"long r14(long a) { return a % 0; }", L"r14", {7}, L"<none>"},
        {L"int r15(int a) { int z = 0; return a / z; }", L"r15", {7}, L"<none>"},
    };
    for (const Row &row : rows)
    {
        std::vector<VNObject *> arguments;
        for (int64_t n : row.arguments)
            arguments.push_back(m_pContext->NewInteger(n, VNInteger::kindInt64));
        // The compiled result is held against the interpreter's, so the interpreter is the
        // reference and the text in the row fixes the value itself.
        ExpectSameAsInterpreted(row.pwszText, row.pwszName, arguments, row.pwszResult);
    }
}

} // namespace
} // namespace VelnorTest
