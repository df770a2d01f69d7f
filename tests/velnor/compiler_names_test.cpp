// Compiling names and member access: what a symbol stands for (locals,
// members of this, classes, globals, the word constants), members of typed
// classes, elements of typed memory, arrays and maps, structure fields,
// string and class constants, folding, and the messages of names.
#include "support/compiler_fixture.h"

#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_class.h"

namespace VelnorTest {
namespace {

// The syscall operand of the native's import index in a listing.
std::string CallOf(NXSKovara2::ExecutableModuleMaker &maker, const wchar_t *pwszNative)
{
    // The newline after the index matters to the counting: without it the text for syscall 1 would
    // also be found inside syscall 12. A native the maker never imported gives a negative index
    // and the text "no import", which tests compare directly.
    int n = maker.GetNativeNames().Find(pwszNative, (uint32_t)wcslen(pwszNative));
    return n < 0 ? std::string("no import") : "syscall " + std::to_string(n) + "\n";
}

// Two kinds of helper meet here. The Expect ones run the same function compiled and interpreted
// and compare result text and pending error; the listing ones compile into a maker and return the
// machine code as text, so that tests can count instruction sequences.
class CompilerNamesTest : public CompiledRunFixture
{
protected:
    // Runs the method of the class compiled and interpreted on the same
    // this (a script expression) and compares the results' texts.
    void ExpectMethodSameAsInterpreted(const wchar_t *pwszText, const wchar_t *pwszClass, const wchar_t *pwszMethod,
                                       const wchar_t *pwszThis, const wchar_t *pwszResult)
    {
        // The text may be empty when an earlier call already defined the class, as the tests do to
        // try several methods of one class.
        RunScript(pwszText);
        VNClass *pClass = m_pContext->FindClass(pwszClass);
        ASSERT_NE(nullptr, pClass) << Narrow(pwszText);
        VNObject *pMethod = pClass->FindMethod(pwszMethod);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMethod);
        ASSERT_NE(nullptr, pFunction) << Narrow(pwszText);
        // The first overload is the one taken, so the methods used with this helper need just one
        // prototype each. The prototype is used after the method's reference is given back, which
        // relies on the class still holding the method.
        VNFunctionPrototype *pPrototype = pFunction->GetPrototypeAt(0);
        Free(pMethod);
        KSystem::KParserErrorLogger errors;
        ASSERT_TRUE(m_driver.Compile(m_pContext, pClass, pPrototype, pwszMethod, 1, &errors)) << Narrow(pwszText);
        // One object serves both runs, so a method that changed its this would hand the
        // interpreted run an altered object. The methods passed here only read their members.
        VNObject *pThis = Eval(pwszThis);
        VNObject *pCompiled = m_pContext->CallPrototype(pPrototype, pThis, nullptr, 0, 0);
        // The error text is taken before the second run, so that the two runs' errors are kept
        // apart and can be compared.
        std::wstring strCompiledError = TakePending();
        // An entry address of all ones sends CallPrototype to the interpreter. The address is not
        // put back here, so the compiled call has to come first.
        pPrototype->m_nEntryAddress = ~0ull;
        VNObject *pInterpreted = m_pContext->CallPrototype(pPrototype, pThis, nullptr, 0, 0);
        EXPECT_EQ(TakePending(), strCompiledError) << Narrow(pwszText);
        EXPECT_EQ(TextOf(pInterpreted), TextOf(pCompiled)) << Narrow(pwszText);
        // A null expected text asks only that the two runs agree.
        if (pwszResult != nullptr)
        {
            EXPECT_EQ(pwszResult, TextOf(pCompiled)) << Narrow(pwszText);
        }
        Free(pCompiled);
        Free(pInterpreted);
        Free(pThis);
    }
    // The listing of the function (or method of the class) compiled with
    // the options, or the message / "declined".
    std::string Listing(VNClass *pClass, VNObject *pMember, uint32_t nOptions,
                        NXSKovara2::ExecutableModuleMaker *pMaker)
    {
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        EXPECT_NE(nullptr, pFunction);
        if (pFunction == nullptr)
            return "no function";
        NXSKovara2::ExecutableModuleMaker maker;
        // A caller passes its own maker when it wants to look at import names, constants or
        // relocations afterwards; otherwise a local one lives just long enough to produce the
        // listing.
        if (pMaker == nullptr)
            pMaker = &maker;
        VNCompiler compiler(m_pContext, pMaker);
        compiler.SetOptions(nOptions);
        KSystem::KParserErrorLogger errors;
        bool bCompiled = compiler.CompileFunction(pClass, pFunction->GetPrototypeAt(0), &errors);
        // The member is no longer needed from here on: the listing is built from the maker's code
        // stream and the messages from the error logger.
        Free(pMember);
        // A failed compile has two outcomes. No logged error means the compiler left the form to
        // the interpreter, reported as "declined"; otherwise the first message is returned, which
        // is why a text with two unknown names reports the left one.
        if (!bCompiled)
            return errors.GetErrorCount() == 0 ? "declined" : Narrow(Text(errors.GetErrorAt(0)->strMessage));
        // The whole code stream is listed, from offset 0 to the current position. A maker that had
        // already taken another function would show that one's code too, so the tests use a new
        // maker for each listing.
        std::vector<uint8_t> code(pMaker->GetPosition());
        pMaker->GetCodeStream().ReadAt(0, code.data(), (uint32_t)code.size());
        return qvxxs_test::ListCode(code.data(), (uint32_t)code.size());
    }
    std::string CompileMethod(const wchar_t *pwszText, const wchar_t *pwszClass, const wchar_t *pwszMethod,
                              NXSKovara2::ExecutableModuleMaker *pMaker = nullptr)
    {
        RunScript(pwszText);
        VNClass *pClass = m_pContext->FindClass(pwszClass);
        EXPECT_NE(nullptr, pClass);
        // Methods are compiled with option 1, the setting under which structure pointers are bound
        // by a native. A missing class passes a null member on, and Listing reports it as "no
        // function".
        return Listing(pClass, pClass != nullptr ? pClass->FindMethod(pwszMethod) : nullptr, 1, pMaker);
    }
    // The options are left to the caller so that a test can compare 1 with 3, where an element's
    // offset goes into the displacement instead of through the binding native.
    std::string CompileWith(const wchar_t *pwszText, const wchar_t *pwszName, uint32_t nOptions,
                            NXSKovara2::ExecutableModuleMaker *pMaker = nullptr)
    {
        RunScript(pwszText);
        return Listing(nullptr, m_pMachine->GetMember(m_pContext, pwszName), nOptions, pMaker);
    }
    // The value of a global variable (counted).
    VNObject *Global(const wchar_t *pwszName)
    {
        VNObject *pMember = m_pMachine->GetMember(m_pContext, pwszName);
        VNObject *pValue = pMember != nullptr ? pMember->Dereference() : nullptr;
        // Dereference gives the value without a reference of its own, so one is added before the
        // variable's member is given back; the caller must Free the result. An unknown name gives
        // null.
        if (pValue != nullptr)
            pValue->AddRef();
        Free(pMember);
        return pValue;
    }
    // As ExpectSameAsInterpreted, the arguments named by global variables
    // (or null for "null").
    void ExpectSameWithGlobals(const wchar_t *pwszText, const wchar_t *pwszName, std::vector<const wchar_t *> names,
                               const wchar_t *pwszResult)
    {
        // The arguments are held by this function for both runs and given back at the end, so
        // compiled and interpreted code see the same objects. The word "null" passes a null
        // pointer instead of looking up a variable.
        std::vector<VNObject *> arguments;
        for (const wchar_t *pwszArgument : names)
            arguments.push_back(wcscmp(pwszArgument, L"null") == 0 ? nullptr : Global(pwszArgument));
        VNObject *pCompiled = RunCompiled(pwszText, pwszName, arguments);
        std::wstring strCompiledError = TakePending();
        // The function is looked up by name only after RunCompiled has been given the text that
        // defines it.
        VNObject *pMember = m_pMachine->GetMember(m_pContext, pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        ASSERT_NE(nullptr, pFunction);
        VNObject *pInterpreted = m_pContext->CallPrototype(pFunction->GetPrototypeAt(0), nullptr, arguments.data(),
                                                           static_cast<uint32_t>(arguments.size()), 0);
        EXPECT_EQ(TakePending(), strCompiledError) << Narrow(pwszText);
        EXPECT_EQ(TextOf(pInterpreted), TextOf(pCompiled)) << Narrow(pwszText);
        if (pwszResult != nullptr)
        {
            EXPECT_EQ(pwszResult, TextOf(pCompiled)) << Narrow(pwszText);
        }
        // Equal text is not enough: the number 7 and the string "7" print alike, so the script
        // class names must match too. The check is skipped if either result is null, since there
        // is no object to ask.
        if (pInterpreted != nullptr && pCompiled != nullptr)
        {
            EXPECT_EQ(std::wstring(pInterpreted->GetScriptClassName()), std::wstring(pCompiled->GetScriptClassName()))
                << Narrow(pwszText);
        }
        Free(pCompiled);
        Free(pInterpreted);
        Free(pMember);
        for (VNObject *p : arguments)
            Free(p);
    }
    static int Count(const std::string &text, const std::string &part)
    {
        int n = 0;
        // The search moves on by one character, not by the length of the part, so overlapping
        // finds count as well: "aa" is found twice in "aaa".
        for (size_t i = text.find(part); i != std::string::npos; i = text.find(part, i + 1))
            ++n;
        return n;
    }
};

// Each row reads a name through a different path and must give the interpreter's value, type and
// error. The rows share the globals defined first, so a row that changed one would affect those
// after it; these rows only read.
TEST_F(CompilerNamesTest, NamesMembersElementsAndConstantsAgreeWithTheInterpreter)
{
    // The expected numbers below come from these values. For example n26 with i = g2 = 2 adds
    // gp[2] and gp[3], 9 + -4 = 5; n31 adds gsa.a[2] and gsa.n, 33 + 2 = 35; n34 adds 1.25 and 5
    // to give 6.25.
    RunScript(L"class NM { int x = 5; String s = \"t\"; double d = 1.25; }"
              L"class NK { static const int c = 3; static const String t = \"k\"; static int s = 4; }"
              L"struct NS { int a; int b; } struct SA { int n; int a[4]; }"
              L"var gsa = new SA(2); gsa.n = 2; gsa.a[2] = 33; gsa[1].a[3] = 44;"
              L"var ng = 6; const int NC = 7;"
              L"var gp = new Int32Pointer(4); gp[2] = 9; gp[3] = -4;"
              L"var gs = new NS(4); gs[2].b = 11; gs[1].a = 12;"
              L"var gm = new HashMap(); gm.put(\"k\", 4);"
              L"var ga = [10, 20, 30]; var gn = [[1, 2], 3]; var go = new NM();"
              L"var g2 = 2; var g1 = 1; var gi = new int[3]; gi[0] = 1; gi[1] = 21;"
              L"var gmi = new HashMap<int>(); gmi.put(\"k\", 4);");
    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        // These are names of global variables, not expressions, except for the word null; n21
        // therefore passes g2 to get the index 2.
        std::vector<const wchar_t *> arguments;
        // Null where the text is not pinned down and agreement with the interpreter is the whole
        // check, as for a member of a null object (n19) or an index past the end of the array
        // (n22).
        const wchar_t *pwszResult;
    } rows[] = {
        // Constants: strings, classes with array suffixes, folding.
        {L"function n1() { return \"ab\"; }", L"n1", {}, L"ab"},
        {L"function n2() { return int[]; }", L"n2", {}, nullptr},
        {L"function n3() { return String[][]; }", L"n3", {}, nullptr},
        {L"function n4() { return 2 * 3 + 1; }", L"n4", {}, L"7"},
        {L"function n5() { return \"a\" + \"b\" + 1; }", L"n5", {}, L"ab1"},
        {L"function n6() { return -(4) * ~1; }", L"n6", {}, L"8"},
        {L"int n7() { return (int) 3.7; }", L"n7", {}, nullptr},
        {L"double n8() { return (3.7); }", L"n8", {}, L"3.7"},
        {L"function n9() { return null; }", L"n9", {}, nullptr},
        // Class-level members: const ones folded, others read.
        {L"function n10() { return NK.c + 1; }", L"n10", {}, L"4"},
        {L"function n11() { return NK::t; }", L"n11", {}, L"k"},
        {L"function n12() { return NK.s; }", L"n12", {}, L"4"},
        {L"function n13() { return NK; }", L"n13", {}, nullptr},
        // Globals: a const folded, a variable read.
        {L"function n14() { return NC * 2; }", L"n14", {}, L"14"},
        {L"function n15() { return ng; }", L"n15", {}, L"6"},
        // Members of typed classes.
        {L"function n16(NM o) { return o.x; }", L"n16", {L"go"}, L"5"},
        {L"function n17(NM o) { return o.s; }", L"n17", {L"go"}, L"t"},
        {L"function n18(NM o) { return o.d; }", L"n18", {L"go"}, L"1.25"},
        {L"function n19(NM o) { return o.x; }", L"n19", {L"null"}, nullptr},
        // Elements of arrays and maps.
        {L"function n20(a) { return a[1]; }", L"n20", {L"ga"}, L"20"},
        {L"function n21(a, int i) { return a[i]; }", L"n21", {L"ga", L"g2"}, L"30"},
        {L"function n22(a) { return a[5]; }", L"n22", {L"ga"}, nullptr},
        {L"function n23(m) { return m[\"k\"]; }", L"n23", {L"gm"}, L"4"},
        {L"function n24(a) { return a[0][1]; }", L"n24", {L"gn"}, L"2"},
        // Typed memory and structures.
        {L"int n25(Int32Pointer p) { return p[2]; }", L"n25", {L"gp"}, L"9"},
        {L"int n26(Int32Pointer p, int i) { return p[i] + p[i + 1]; }", L"n26", {L"gp", L"g2"}, L"5"},
        {L"int n28(NS p) { return p[2].b; }", L"n28", {L"gs"}, L"11"},
        {L"int n29(NS p, int i) { return p[i].a; }", L"n29", {L"gs", L"g1"}, L"12"},
        {L"int n30(NS p) { return p.a + p[1].a; }", L"n30", {L"gs"}, L"12"},
        {L"int n31(SA p) { return p.a[2] + p.n; }", L"n31", {L"gsa"}, L"35"},
        {L"int n32(SA p, int i) { return p[i].a[3]; }", L"n32", {L"gsa", L"g1"}, L"44"},
        // Typed member values in number arithmetic.
        {L"int n33(NM o) { return o.x * 2; }", L"n33", {L"go"}, L"10"},
        {L"double n34(NM o) { return o.d + o.x; }", L"n34", {L"go"}, L"6.25"},
        {L"int n37(int[] a) { return a[1] * 2; }", L"n37", {L"gi"}, L"42"},
        {L"int n40(HashMap<int> m) { return m[\"k\"] + 1; }", L"n40", {L"gmi"}, L"5"},
        // The word constants.
        {L"int n35() { return true ? 1 : 2; }", L"n35", {}, L"1"},
        {L"int n36() { return !false ? 3 : 4; }", L"n36", {}, L"3"},
        {L"function n38() { return true; }", L"n38", {}, L"true"},
        {L"boolean n39() { return !false; }", L"n39", {}, L"true"},
    };
    // A fatal assertion inside the helper returns only from the helper, so the remaining rows
    // still run after one fails.
    for (const auto &row : rows)
        ExpectSameWithGlobals(row.pwszText, row.pwszName, row.arguments, row.pwszResult);
}

// Inside a method a bare name may be a local, a member of this or a static of the class. The local
// must win where both exist, and a bare member must give the same value as the one written with
// this.
TEST_F(CompilerNamesTest, MembersOfThisAndLocalsThatShadowThem)
{
    // The member v is 1 and the local v in shadow is 2, so the result 2 tells the local from the
    // member. In both, no local exists and the members give 5 + 1 * 10 = 15.
    const wchar_t *pwszClass = L"class NT { int x = 5; int v = 1; String s = \"m\"; static int k = 8;"
                               L" function getx() { return x; }"
                               L" function shadow() { int v = 2; return v; }"
                               L" function both() { return x + v * 10; }"
                               L" function text() { return s + this.s; }"
                               L" function stat() { return k; }"
                               L" function self() { return this.x; } }";
    // This call defines the class; the ones after it pass an empty text and find the same class by
    // name, each with a new object.
    ExpectMethodSameAsInterpreted(pwszClass, L"NT", L"getx", L"new NT()", L"5");
    ExpectMethodSameAsInterpreted(L"", L"NT", L"shadow", L"new NT()", L"2");
    ExpectMethodSameAsInterpreted(L"", L"NT", L"both", L"new NT()", L"15");
    ExpectMethodSameAsInterpreted(L"", L"NT", L"text", L"new NT()", L"mm");
    ExpectMethodSameAsInterpreted(L"", L"NT", L"stat", L"new NT()", L"8");
    ExpectMethodSameAsInterpreted(L"", L"NT", L"self", L"new NT()", L"5");
    // The fields of a structure's this.
    ExpectMethodSameAsInterpreted(L"struct SM { int a = 3; int b = 4; int get() { return a + b * 10; } }", L"SM",
                                  L"get", L"new SM()", L"43");
    // A member of this is read with this and the name as the two arguments.
    NXSKovara2::ExecutableModuleMaker maker;
    // The class is defined here, so CompileMethod below gets an empty text and only has to find
    // it.
    RunScript(L"class NR { int x = 5; function getx() { return x; } }");
    std::string listing = CompileMethod(L"", L"NR", L"getx", &maker);
    // The matched sequence pushes two arguments, calls the native, drops 2 * 8 = 16 bytes of stack
    // and keeps the result in r16. A count of one also shows that x is read a single time.
    EXPECT_EQ(1, Count(listing, "push r17,2\n" + CallOf(maker, L"__nvn_get_member_as") + "add.sp 16\nmove r16,acc\n"))
        << listing;
    // super.name of a base class member.
    ExpectMethodSameAsInterpreted(L"class NB { static int b = 3; } class ND extends NB { function up() { return "
                                  L"super.b; } }",
                                  L"ND", L"up", L"new ND()", L"3");
}

// The literal's text is placed in the maker's constant image, and the code refers to it by an
// immediate that must be relocated. The test follows the chain from image bytes to relocation
// entry to the value in the code.
TEST_F(CompilerNamesTest, AStringLiteralLandsAtAnEvenOffsetOfTheConstantImageWithItsRelocation)
{
    NXSKovara2::ExecutableModuleMaker maker;
    // An odd image length before the text.
    const uint8_t one = 7;
    // With one byte already written, the next free offset is 1, which is odd, so the 16-bit
    // characters have to be moved up to offset 2.
    maker.GetConstantStream().Write(&one, 1);
    std::string listing = CompileWith(L"function st() { return \"ab\"; }", L"st", 1, &maker);
    // Compiling comes before the image is read, because it is the compile that appends the
    // literal.
    ASSERT_NE("declined", listing);
    std::vector<uint8_t> image(maker.GetConstantStream().GetPosition());
    maker.GetConstantStream().ReadAt(0, image.data(), (uint32_t)image.size());
    // Byte 0 is the one written above and byte 1 is the padding. From offset 2 come a and b as
    // 16-bit units, low byte first, followed by four zero bytes.
    const std::vector<uint8_t> expected = {7, 0, 'a', 0, 'b', 0, 0, 0, 0, 0};
    EXPECT_EQ(expected, image);
    // One relocated immediate: the tag and offset 2.
    const NXSKovara2::OffsetArray &relocations = maker.GetRelocations(2);
    // Each entry is an offset into the code stream, as the read below uses it. One literal must
    // leave exactly one entry.
    ASSERT_EQ(1u, relocations.GetLength());
    uint8_t immediate[8];
    maker.GetCodeStream().ReadAt(relocations[0], immediate, 8);
    uint64_t nValue = 0;
    // The immediate is stored low byte first, so it is put together from the last byte down: byte
    // 7 ends up as the top 05 and byte 0 as the lowest 02. Doing it by shifts keeps the result
    // independent of the host's byte order.
    for (int i = 7; i >= 0; --i)
        nValue = nValue << 8 | immediate[i];
    EXPECT_EQ(0x0500000000000002ull, nValue);
    // The literal is turned into a string object at run time by one call of the native.
    EXPECT_EQ(1, Count(listing, CallOf(maker, L"__nvn_new_String")));
}

// The same element access is compiled in both ways. The listings show which path was taken, and a
// run shows that the path without binding still reaches the right field.
TEST_F(CompilerNamesTest, ACheckedStructurePointerIsBoundOnceAndTheUncheckedOptionAddsToTheDisplacement)
{
    RunScript(L"struct PS { int a; int b; }");
    NXSKovara2::ExecutableModuleMaker checked;
    std::string listing = CompileWith(L"int ps(PS p) { PS e = p[2]; return e.b; }", L"ps", 1, &checked);
    EXPECT_EQ(1, Count(listing, CallOf(checked, L"__nvn_bound_pointer"))) << listing;
    // The element's address and size go to the native.
    EXPECT_EQ(1, Count(listing, ",16\nadd r17,#zero,8\npush r16,2\n")) << listing;
    NXSKovara2::ExecutableModuleMaker unchecked;
    listing = CompileWith(L"int pu(PS p) { return p[2].b; }", L"pu", 3, &unchecked);
    // The native must not even be imported: a call count of zero alone would not show that.
    EXPECT_EQ("no import", CallOf(unchecked, L"__nvn_bound_pointer"));
    // 2 × 8 for the element and 4 for the field.
    EXPECT_EQ(1, Count(listing, "+20]\n")) << listing;
    // Run with the option: the same value.
    VNObject *pArgument = Eval(L"(function() { var s = new PS(3); s[2].b = 21; return s; })()");
    VNFunctionPrototype *pPrototype = CompileInto(L"int pr(PS p) { return p[2].b; }", L"pr", 3);
    ASSERT_NE(nullptr, pPrototype);
    VNObject *pResult = m_pContext->CallPrototype(pPrototype, nullptr, &pArgument, 1, 0);
    EXPECT_EQ(L"21", TextOf(pResult));
    EXPECT_EQ(L"", TakePending());
    Free(pResult);
    Free(pArgument);
}

// Binding an element costs a native call. It is needed when the element itself becomes a value
// that something else holds, and can be left out when only a number in it is read or written.
TEST_F(CompilerNamesTest, AnElementIsBoundWhereItIsUsedAsAPointerAndNotWhereOnlyANumberFieldIsReached)
{
    RunScript(L"struct BI { int x; } struct BS { int a; int b; BI inner; int get() { return a; } }"
              L"function bsTake(BS s) { return 1; }");
    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        // The expected number of calls of the binding native in the listing. It is 2 for be5,
        // where the element and then the structure inside it are each bound.
        int nBinds;
    } rows[] = {
        // A number field read, stored, compounded, stepped; a constant index.
        {L"int bn1(BS p, int i) { return p[i].b; }", L"bn1", 0},
        {L"int bn2(BS p, int i) { p[i].a = 3; p[i].b += 2; p[i].a++; return --p[i].b; }", L"bn2", 0},
        {L"int bn3(BS p) { p[1].b = 4; return p[1].b; }", L"bn3", 0},
        // The element escapes: to a variable, an argument, a result, a
        // method's this; a structure field goes through the element too.
        {L"int be1(BS p, int i) { BS e = p[i]; return e.b; }", L"be1", 1},
        {L"function be2(BS p, int i) { return bsTake(p[i]); }", L"be2", 1},
        {L"BS be3(BS p, int i) { return p[i]; }", L"be3", 1},
        {L"int be4(BS p, int i) { return p[i].get(); }", L"be4", 1},
        {L"int be5(BS p, int i) { return p[i].inner.x; }", L"be5", 2},
        {L"function be6(BS p, int i) { return (Uint8Pointer) p[i]; }", L"be6", 1},
    };
    for (const auto &row : rows)
    {
        NXSKovara2::ExecutableModuleMaker maker;
        std::string listing = CompileWith(row.pwszText, row.pwszName, 1, &maker);
        // A declined function has no calls either and would pass a row expecting none, so that
        // case is ruled out first.
        ASSERT_EQ(std::string::npos, listing.find("declined")) << Narrow(row.pwszText);
        // For a row expecting none, the native must be missing from the imports; if it is there,
        // the value becomes -1, which cannot equal 0. Other rows count the calls in the listing.
        EXPECT_EQ(row.nBinds, row.nBinds == 0 ? (CallOf(maker, L"__nvn_bound_pointer") == "no import" ? 0 : -1)
                                              : Count(listing, CallOf(maker, L"__nvn_bound_pointer")))
            << Narrow(row.pwszText) << "\n"
            << listing;
    }
}

// The number field of an element reached in place faults, reads and stores
// as the field of the same element bound does (the element held by a
// variable), and as the interpreter does where every element is inside:
// memory in full, ending inside an element, detached (as the views of a
// buffer handed back), null, and a pointer moved off the structure's
// alignment so that a negative element's field offset would carry into
// the next handle.
TEST_F(CompilerNamesTest, NumberFieldsOfElementsFaultAndStoreAsTheBoundElementsFieldsDo)
{
    // The B part of a C lies 4 bytes in, off B's size of 8.
    RunScript(L"struct QS { int a; int b; double d; } struct QA { int a; } struct QB { int x; int y; }"
              L"struct QC extends QA, QB { int c; }");
    // Each form in place and bound: the same statements.
    const struct
    {
        // Used to build the function names, with qi in front for the form in place and qb for the
        // bound one; it also selects the forms left out of the comparison with the interpreter
        // further down.
        const wchar_t *pwszName;
        // The class of the parameter p and of the view the test makes over the buffer. In the
        // misaligned forms it differs from the element class, so that q starts inside a QC and not
        // at its beginning.
        const wchar_t *pwszClass;
        // q, of the element class, is set to the value.
        const wchar_t *pwszElementClass;
        const wchar_t *pwszValue;
        // Elements have to be written as q[...] with no bracket inside the index, because the
        // bound form is made from this text by searching for exactly that.
        const wchar_t *pwszBody;
    } forms[] = {
        {L"read", L"QS", L"QS", L"p", L"return q[i].b;"},
        {L"store", L"QS", L"QS", L"p", L"q[i].b = 77; return 1;"},
        {L"compound", L"QS", L"QS", L"p", L"q[i].d += 1.5; return 2;"},
        {L"steps", L"QS", L"QS", L"p", L"q[i].a++; return --q[i].b;"},
        {L"constant", L"QS", L"QS", L"p", L"q[1].d = 2.5; return q[1].b;"},
        {L"moved", L"QS", L"QS", L"p + 1", L"q[i].b = 5; return q[i].a;"},
        {L"misaligned", L"QC", L"QB", L"p", L"q[i].y = 6; return q[i].y;"},
        {L"misalignedconstant", L"QC", L"QB", L"p", L"q[-1].y = 6; return q[i].y;"},
    };
    // The state of the memory behind p. Partial differs from full only in its length; detached
    // means that the view was made over real memory which the buffer then gave up.
    enum Memory
    {
        memoryFull,
        memoryPartial,
        memoryDetached,
        memoryNull,
    };
    // 40 bytes: two elements and half of a third; 24: one and a half.
    const struct
    {
        Memory nMemory;
        uint32_t nBytes;
    } memories[] = {{memoryFull, 40}, {memoryPartial, 24}, {memoryDetached, 40}, {memoryNull, 0}};
    // With 16-byte elements in 40 bytes, 0 and 1 lie inside, 2 covers bytes 32 to 47 and so ends
    // outside, the negative ones lie before the memory and 1000 far behind it. In 24 bytes,
    // element 1 still has a and b inside but not d.
    const int32_t indices[] = {0, 1, 2, -1, -2, 1000};
    // The function of the form compiled, run on fresh memory: result,
    // exception and the memory's bytes after it.
    auto run = [&](VNFunctionPrototype *pPrototype, VNStructuredPointerClass *pClass, Memory nMemory, uint32_t nBytes,
                   int32_t nIndex, bool bCompiled) {
        // For null memory both stay null, so the function is called with a null p and no bytes are
        // added to the outcome.
        VNArrayBuffer *pBuffer = nullptr;
        VNObject *pView = nullptr;
        if (nMemory != memoryNull)
        {
            pBuffer = new VNArrayBuffer(m_pContext->GetClassAt(VNContext::classArrayBuffer));
            EXPECT_EQ(0, pBuffer->Allocate(nBytes));
            // Neighbouring bytes differ by 7, giving 1, 8, 15 and so on, and wrap at 256. A read
            // from the wrong offset, or a store that touches a byte too many, therefore changes
            // the outcome.
            for (uint32_t k = 0; k < nBytes; ++k)
                pBuffer->GetData()[k] = static_cast<uint8_t>(k * 7 + 1);
            // The view takes a reference to the buffer and gives it back when it goes; the one
            // from new stays with this function, so the buffer can still be read after the view is
            // freed.
            pBuffer->AddRef();
            pView = m_pContext->NewStructuredPointer(pClass, pBuffer, 0, nBytes);
            // The memory is taken away only after the view exists. The view then still refers to a
            // buffer object, but one with no bytes behind it.
            if (nMemory == memoryDetached)
                pBuffer->AttachMemory(nullptr, 0);
        }
        VNObject *apArguments[] = {pView, Eval(std::to_wstring(nIndex).c_str())};
        // The address is saved and put back after the call, because the same prototype is run
        // again, compiled, for the next memory and index.
        const uint64_t nEntry = pPrototype->m_nEntryAddress;
        if (!bCompiled)
            pPrototype->m_nEntryAddress = ~0ull;
        VNObject *pResult = m_pContext->CallPrototype(pPrototype, nullptr, apArguments, 2, 0);
        pPrototype->m_nEntryAddress = nEntry;
        // Result, error and bytes go into one string, so a single comparison also catches a run
        // that returns the right value but has stored somewhere else.
        std::wstring strOutcome = TextOf(pResult) + L" | " + TakePending() + L" |";
        if (pBuffer != nullptr && pBuffer->GetData() != nullptr)
            for (uint32_t k = 0; k < pBuffer->GetLength(); ++k)
                strOutcome += L" " + std::to_wstring(pBuffer->GetData()[k]);
        Free(pResult);
        Free(apArguments[0]);
        Free(apArguments[1]);
        Free(pBuffer);
        return strOutcome;
    };
    for (const auto &form : forms)
    {
        // For the first form the two functions are qiread and qbread.
        const std::wstring strInPlace = std::wstring(L"qi") + form.pwszName;
        const std::wstring strBound = std::wstring(L"qb") + form.pwszName;
        std::wstring strBody = form.pwszBody;
        // The bound form reaches the element through a variable.
        std::wstring strBoundBody = strBody;
        // Each element is replaced by an assignment to e, so that q[i].b = 77 becomes (e = q[i]).b
        // = 77. The statements and their order stay the same, and only the way the field is
        // reached differs.
        for (size_t n = strBoundBody.find(L"q["); n != std::wstring::npos; n = strBoundBody.find(L"q[", n))
        {
            const size_t nEnd = strBoundBody.find(L']', n);
            const std::wstring strElement = strBoundBody.substr(n, nEnd + 1 - n);
            strBoundBody.replace(n, nEnd + 1 - n, L"(e = " + strElement + L")");
            // The replacement is six characters longer than the element: five in front and the
            // closing bracket. Moving on by that much, 10 for q[i], skips the q[ that is still
            // inside it; otherwise the loop would wrap the same element forever.
            n += strElement.size() + 6;
        }
        // For the read form this gives "QS p, int i) { QS q = p; ". The function's name goes in
        // front of it and the body behind, with the declaration of e in between for the bound
        // form.
        const std::wstring strHead = std::wstring(form.pwszClass) + L" p, int i) { " + form.pwszElementClass +
                                     L" q = " + form.pwszValue + L"; ";
        const std::wstring strInPlaceText = L"function " + strInPlace + L"(" + strHead + strBody + L" }";
        const std::wstring strBoundText =
            L"function " + strBound + L"(" + strHead + form.pwszElementClass + L" e; " + strBoundBody + L" }";
        VNStructuredPointerClass *pClass =
            KSystem::TypedCast<VNStructuredPointerClass>(m_pContext->FindClass(form.pwszClass));
        ASSERT_NE(nullptr, pClass);
        // Both are compiled once, before the loops, and the same two prototypes then run on each
        // memory and index.
        VNFunctionPrototype *pInPlace = CompileInto(strInPlaceText.c_str(), strInPlace.c_str());
        VNFunctionPrototype *pBound = CompileInto(strBoundText.c_str(), strBound.c_str());
        ASSERT_NE(nullptr, pInPlace) << Narrow(strInPlaceText);
        ASSERT_NE(nullptr, pBound) << Narrow(strBoundText);
        for (const auto &memory : memories)
            for (int32_t nIndex : indices)
            {
                const std::wstring strInPlaceOutcome =
                    run(pInPlace, pClass, memory.nMemory, memory.nBytes, nIndex, true);
                // The two runs get separate buffers with the same starting bytes, so the store of
                // one cannot be seen by the other.
                EXPECT_EQ(run(pBound, pClass, memory.nMemory, memory.nBytes, nIndex, true), strInPlaceOutcome)
                    << Narrow(strInPlaceText) << " memory " << memory.nMemory << " index " << nIndex;
                // Every element the function reaches inside: the interpreter's too.
                const bool bInside = memory.nMemory == memoryFull && (nIndex == 0 || nIndex == 1) &&
                                     wcsncmp(form.pwszName, L"misaligned", 10) != 0 &&
                                     (wcscmp(form.pwszName, L"moved") != 0 || nIndex == 0);
                if (bInside)
                {
                    EXPECT_EQ(run(pInPlace, pClass, memory.nMemory, memory.nBytes, nIndex, false), strInPlaceOutcome)
                        << Narrow(strInPlaceText) << " index " << nIndex;
                }
            }
    }
}

// Memory its buffer gives up or moves while the compiled function runs
// (a native in between: the views of a primitive buffer handed back are
// detached so): a field or element reached in place afterwards faults on
// detached memory and reaches the moved memory, as the bound element
// does; the moved memory as the interpreter reaches it too.
VNObject *DetachBuffer(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    // The argument may be a variable holding the buffer, so it is dereferenced first. With no
    // argument or a null one there is no buffer and the native does nothing.
    VNArrayBuffer *pBuffer =
        KSystem::TypedCast<VNArrayBuffer>(nArguments > 0 && ppArguments[0] != nullptr ? ppArguments[0]->Dereference()
                                                                                       : nullptr);
    if (pBuffer != nullptr)
        pBuffer->AttachMemory(nullptr, 0);
    return nullptr;
}

VNObject *MoveBuffer(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNArrayBuffer *pBuffer =
        KSystem::TypedCast<VNArrayBuffer>(nArguments > 0 && ppArguments[0] != nullptr ? ppArguments[0]->Dereference()
                                                                                       : nullptr);
    // Far more room than it had: the storage is had anew elsewhere.
    if (pBuffer != nullptr)
    {
        // The tests' buffers have 16 bytes and this asks for 1048576, so an address the compiled
        // code had kept from before the call would no longer be the buffer's.
        EXPECT_EQ(0, pBuffer->Allocate(1 << 20));
    }
    return nullptr;
}

// Each function touches memory, calls a native that takes it away or moves it, and touches it
// again. Code that kept the memory's address across the call would pass the first access and go
// wrong at the second.
TEST_F(CompilerNamesTest, MemoryDetachedOrMovedDuringTheRunIsSeenByFieldsReachedInPlace)
{
    KSystem::KParserErrorTracer tracer;
    // The natives are defined before the rows are compiled, because a name the compiler cannot
    // find is an error. The "..." lets them take the arguments as they come.
    m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"detachBuffer", nullptr, L"...", &DetachBuffer);
    m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"moveBuffer", nullptr, L"...", &MoveBuffer);
    RunScript(L"struct DS { int a; int b; }");
    VNStructuredPointerClass *pClass = KSystem::TypedCast<VNStructuredPointerClass>(m_pContext->FindClass(L"DS"));
    ASSERT_NE(nullptr, pClass);
    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        // Chooses the view that is passed as p: a pointer to DS, or a typed pointer for the rows
        // that take an Int32Pointer.
        bool bStructure;
        // True for the rows that move the memory, whose outcome must equal the interpreter's. The
        // rows that detach it are checked for the memory error instead.
        bool bInterpreted;
    } rows[] = {
        {L"function dd1(DS p, b, int i) { p[i].b = 1; detachBuffer(b); p[i].b = 2; return 3; }", L"dd1", true, false},
        {L"function dd2(DS p, b, int i) { DS e; (e = p[i]).b = 1; detachBuffer(b); (e = p[i]).b = 2; return 3; }",
         L"dd2", true, false},
        {L"function dd3(Int32Pointer p, b, int i) { p[i] = 1; detachBuffer(b); p[i] = 2; return 3; }", L"dd3", false, false},
        {L"function dd4(DS p, b, int i) { p[i].a = 4; moveBuffer(b); p[i].b = 5; return p[i].a; }", L"dd4", true, true},
        {L"function dd5(DS p, b, int i) { DS e; (e = p[i]).a = 4; moveBuffer(b); (e = p[i]).b = 5; return e.a; }",
         L"dd5", true, true},
        {L"function dd6(Int32Pointer p, b, int i) { p[i] = 6; moveBuffer(b); p[i + 1] = 7; return p[i]; }", L"dd6",
         false, true},
    };
    // Run compiled or interpreted on fresh memory of 16 bytes at index 1:
    // result, exception and the first 16 bytes the buffer covers after it.
    auto run = [&](const wchar_t *pwszName, bool bStructure, bool bCompiled) {
        VNArrayBuffer *pBuffer = new VNArrayBuffer(m_pContext->GetClassAt(VNContext::classArrayBuffer));
        EXPECT_EQ(0, pBuffer->Allocate(16));
        pBuffer->AddRef();
        VNObject *pView = bStructure ? m_pContext->NewStructuredPointer(pClass, pBuffer, 0, 16)
                                     : m_pContext->NewTypedArrayPointer(pBuffer, 5, 0, 16);
        // A second reference is added because the buffer is passed as an argument itself and is
        // given back with the others in the loop below. The first one went to the view, and the
        // one from new is given up last.
        pBuffer->AddRef();
        // Index 1 keeps the accesses inside the 16 bytes: element 1 of DS covers bytes 8 to 15,
        // and the typed pointer uses bytes 4 to 7 and, in dd6, 8 to 11.
        VNObject *apArguments[] = {pView, pBuffer, Eval(L"1")};
        VNObject *pMember = m_pMachine->GetMember(m_pContext, pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        EXPECT_NE(nullptr, pFunction);
        VNFunctionPrototype *pPrototype = pFunction->GetPrototypeAt(0);
        const uint64_t nEntry = pPrototype->m_nEntryAddress;
        if (!bCompiled)
            pPrototype->m_nEntryAddress = ~0ull;
        VNObject *pResult = m_pContext->CallPrototype(pPrototype, nullptr, apArguments, 3, 0);
        pPrototype->m_nEntryAddress = nEntry;
        std::wstring strOutcome = TextOf(pResult) + L" | " + TakePending() + L" |";
        // Only the first 16 bytes are added, since a moved buffer is a megabyte long. The pointer
        // is checked first because a detached buffer has none to read.
        for (uint32_t k = 0; pBuffer->GetData() != nullptr && k < 16; ++k)
            strOutcome += L" " + std::to_wstring(pBuffer->GetData()[k]);
        Free(pResult);
        Free(pMember);
        for (VNObject *pArgument : apArguments)
            Free(pArgument);
        Free(pBuffer);
        return strOutcome;
    };
    // Holds the outcome of the row just before. When dd2 is reached, that is the outcome of dd1,
    // so these two rows have to stay next to each other in this order.
    std::wstring strBoundDetached;
    for (const auto &row : rows)
    {
        ASSERT_NE(nullptr, CompileInto(row.pwszText, row.pwszName)) << Narrow(row.pwszText);
        const std::wstring strCompiled = run(row.pwszName, row.bStructure, true);
        if (row.bInterpreted)
        {
            EXPECT_EQ(run(row.pwszName, row.bStructure, false), strCompiled) << Narrow(row.pwszText);
        }
        else
        {
            // A write fault after the first store; nothing is left to read.
            EXPECT_NE(std::wstring::npos, strCompiled.find(L"メモリ"))
                << Narrow(row.pwszText) << Narrow(strCompiled);
        }
        if (wcscmp(row.pwszName, L"dd2") == 0)
        {
            // dd1 reaches the field in place and dd2 through the variable e; after the detach both
            // must stop with the same result and the same message.
            EXPECT_EQ(strBoundDetached, strCompiled);
        }
        strBoundDetached = strCompiled;
    }
}

// An element of a pointer the expression owns (a call's result) reached
// in place, bound or as a typed element: the pointer's reference goes back
// once, so the buffer's count is as it was.  (Indices that fault are left
// out: a fault does not give back a pointer held only by a temporary.)
TEST_F(CompilerNamesTest, ElementsOfAnOwnedPointerGiveItsReferenceBackOnce)
{
    // The functions return their argument, so the pointer that is indexed in the rows is the
    // result of a call, with a reference which the expression itself has to give back.
    RunScript(L"struct OS { int a; int b; } OS osId(OS p) { return p; }"
              L"Int32Pointer osIds(Int32Pointer p) { return p; }");
    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        const wchar_t *pwszMake;
    } rows[] = {
        {L"int ow1(OS p, int i) { osId(p)[i].b = 3; return osId(p)[i].b; }", L"ow1", L"new OS(2)"},
        {L"int ow2(OS p, int i) { OS e = osId(p)[i]; e.b = 4; return osId(p)[1].b; }", L"ow2", L"new OS(2)"},
        {L"int ow3(Int32Pointer p, int i) { osIds(p)[i] = 5; return osIds(p)[i]; }", L"ow3", L"new Int32Pointer(2)"},
    };
    for (const auto &row : rows)
    {
        VNFunctionPrototype *pPrototype = CompileInto(row.pwszText, row.pwszName);
        ASSERT_NE(nullptr, pPrototype) << Narrow(row.pwszText);
        VNObject *pArgument = Eval(row.pwszMake);
        VNTypedArrayPointer *pPointer = KSystem::TypedCast<VNTypedArrayPointer>(pArgument->Dereference());
        ASSERT_NE(nullptr, pPointer);
        ASSERT_NE(nullptr, pPointer->GetBuffer());
        // The count is taken from the buffer, not the pointer, because each pointer made on the
        // way, such as a bound element, holds the buffer as well.
        const int32_t nBefore = pPointer->GetBuffer()->GetReferenceCount();
        // An index past the memory faults: the unwind gives back what the
        // call's result holds as well.
        for (int32_t nIndex : {1, 0, 1000, -1})
            for (int k = 0; k < 50; ++k)
            {
                VNObject *apArguments[] = {pArgument, Eval(std::to_wstring(nIndex).c_str())};
                Free(m_pContext->CallPrototype(pPrototype, nullptr, apArguments, 2, 0));
                // The error of a faulting call is taken away, so that the next call starts without
                // one.
                TakePending();
                Free(apArguments[1]);
            }
        EXPECT_EQ(nBefore, pPointer->GetBuffer()->GetReferenceCount()) << Narrow(row.pwszText);
        Free(pArgument);
    }
}

// An index whose bytes carry the pointer's offset past its 32 bits (or, as
// a constant, do not fit a displacement) reaches no other pointer's
// memory: the access faults as one past the memory does.  The second
// argument's memory is what a carry into the next handle would reach.
TEST_F(CompilerNamesTest, AnIndexPastEveryMemoryFaultsAndLeavesOtherMemoryAlone)
{
    RunScript(L"struct XS { int a; int b; }");
    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        // Both p and q are made from this expression, with the same size. The functions never use
        // q; it is there so that a store that strays into its memory can be found.
        const wchar_t *pwszMake;
    } rows[] = {
        {L"function x1(Int32Pointer p, Int32Pointer q) { p[1073741824] = 7; }", L"x1", L"new Int32Pointer(4)"},
        {L"function x2(Int32Pointer p, Int32Pointer q) { long i = 1073741824; p[i] = 8; }", L"x2",
         L"new Int32Pointer(4)"},
        {L"function x3(Int32Pointer p, Int32Pointer q) { long i = 1073741825; p[i] += 8; }", L"x3",
         L"new Int32Pointer(4)"},
        {L"function x4(XS p, XS q) { int i = 536870912; p[i].a = 9; }", L"x4", L"new XS(2)"},
        {L"function x5(XS p, XS q) { int i = 536870912; XS e = p[i]; e.a = 10; }", L"x5", L"new XS(2)"},
        {L"function x6(XS p, XS q) { p[536870912].a = 11; }", L"x6", L"new XS(2)"},
        {L"function x7(XS p, XS q) { long i = -536870912; p[i].b = 12; }", L"x7", L"new XS(2)"},
    };
    for (const auto &row : rows)
    {
        // p is made before q, so that q's memory is the one a carry out of p's offset would lead
        // to.
        VNObject *pP = Eval(row.pwszMake);
        VNObject *pQ = Eval(row.pwszMake);
        VNObject *pResult = RunCompiled(row.pwszText, row.pwszName, {pP, pQ});
        EXPECT_EQ(nullptr, pResult) << Narrow(row.pwszText);
        const std::wstring strError = TakePending();
        // The index times the element size is what matters: 1073741824 * 4 and 536870912 * 8 are
        // both 2^32, whose low 32 bits are zero. Without the check the store would land at the
        // start of p or of q instead of faulting.
        EXPECT_NE(std::wstring::npos, strError.find(L"メモリ")) << Narrow(row.pwszText) << " " << Narrow(strError);
        // New memory is zero and the stored values are not, so a single changed byte shows a stray
        // store. p is looked at too, since an offset cut to 32 bits would come back to p itself.
        for (VNObject *pArgument : {pP, pQ})
        {
            VNTypedArrayPointer *pPointer = KSystem::TypedCast<VNTypedArrayPointer>(pArgument->Dereference());
            ASSERT_NE(nullptr, pPointer);
            const uint8_t *pBytes = pPointer->GetAddress();
            ASSERT_NE(nullptr, pBytes);
            for (uint32_t k = 0; k < pPointer->GetLength(); ++k)
                EXPECT_EQ(0, pBytes[k]) << Narrow(row.pwszText) << " byte " << k;
        }
        Free(pResult);
        Free(pP);
        Free(pQ);
    }
}

// Here it is the pointer that is moved too far, before a small and harmless looking index is used.
// The move may happen in one step, in several, or be completed only by the index.
TEST_F(CompilerNamesTest, APointerMovedPastEveryMemoryFaultsAndLeavesOtherMemoryAlone)
{
    // p and q are made one after the other, so q's handle follows p's: a
    // move of 2^32 bytes or more carried p into q's memory.  A pointer
    // stepped before p's first byte and back reaches p's own memory, as
    // before (the last rows: p[0] becomes 7).
    RunScript(L"struct MS { int a; int b; }");
    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        // Makes both p and q. An Int32Pointer has elements of 4 bytes and an MS of 8, so moves of
        // 1073741824 and 536870912 elements are both exactly 2^32 bytes.
        const wchar_t *pwszMake;
        // True where the moves end inside p's memory and the store must succeed. In m20 the steps
        // of 2^31 bytes go down twice and up four times, which nets 2^32 bytes, so it must fault
        // although it passes through lower addresses.
        bool bOwn;
    } rows[] = {
        {L"function m1(Int32Pointer p, Int32Pointer q, b) { long n = 1073741824; Int32Pointer r = p + n; r[0] = 7; }",
         L"m1", L"new Int32Pointer(4)", false},
        {L"function m2(Int32Pointer p, Int32Pointer q, b) { long n = -1073741824; Int32Pointer r = p - n; r[0] = 7; }",
         L"m2", L"new Int32Pointer(4)", false},
        {L"function m3(Int32Pointer p, Int32Pointer q, b) { long n = 1073741824; p += n; p[0] = 7; }", L"m3",
         L"new Int32Pointer(4)", false},
        {L"function m4(Int32Pointer p, Int32Pointer q, b) { long n = -1073741824; p -= n; p[0] = 7; }", L"m4",
         L"new Int32Pointer(4)", false},
        {L"function m5(Int32Pointer p, Int32Pointer q, b) { Int32Pointer r = p + 1073741824; r[0] = 7; }", L"m5",
         L"new Int32Pointer(4)", false},
        {L"function m6(Int32Pointer p, Int32Pointer q, b) { p += 1073741824; p[0] = 7; }", L"m6",
         L"new Int32Pointer(4)", false},
        {L"function m7(Int32Pointer p, Int32Pointer q, b) { Int32Pointer r = p + 268435456; r = r + 268435456; "
         L"r = r + 268435456; r = r + 268435456; r[0] = 7; }",
         L"m7", L"new Int32Pointer(4)", false},
        {L"function m8(Int32Pointer p, Int32Pointer q, b) { long n = 1073741823; Int32Pointer r = p + n; r[1] = 7; }",
         L"m8", L"new Int32Pointer(4)", false},
        {L"function m9(Int32Pointer p, Int32Pointer q, b) { long n = 1073741823; (p + 1)[n] = 7; }", L"m9",
         L"new Int32Pointer(4)", false},
        {L"function m10(MS p, MS q, b) { long n = 536870912; MS r = p + n; r.a = 7; }", L"m10", L"new MS(2)", false},
        {L"function m11(MS p, MS q, b) { long n = 536870912; p += n; p[0].b = 7; }", L"m11", L"new MS(2)", false},
        {L"function m12(MS p, MS q, b) { long n = 536870911; MS r = p + n; r[1].a = 7; }", L"m12", L"new MS(2)", false},
        {L"function m13(Int32Pointer p, Int32Pointer q, b) { p--; p[1] = 7; }", L"m13", L"new Int32Pointer(4)", true},
        {L"function m14(Int32Pointer p, Int32Pointer q, b) { --p; ++p; p[0] = 7; }", L"m14", L"new Int32Pointer(4)",
         true},
        {L"function m15(Int32Pointer p, Int32Pointer q, b) { Int32Pointer r = p - 1; r[1] = 7; }", L"m15",
         L"new Int32Pointer(4)", true},
        {L"function m16(Int32Pointer p, Int32Pointer q, b) { long n = 1; Int32Pointer r = p - n; r[1] = 7; }", L"m16",
         L"new Int32Pointer(4)", true},
        {L"function m17(Int32Pointer p, Int32Pointer q, b) { Int32Pointer r = new Int32Pointer(p - 1); r[1] = 7; }",
         L"m17", L"new Int32Pointer(4)", true},
        {L"function m18(Int32Pointer p, Int32Pointer q, b) { Int32Pointer r = b ? p - 1 : q; r[1] = 7; }", L"m18",
         L"new Int32Pointer(4)", true},
        {L"function m19(Int32Pointer p, Int32Pointer q, b) { Int32Pointer r = p - 1; long n = 1073741824; r = r + n; "
         L"r[1] = 7; }",
         L"m19", L"new Int32Pointer(4)", false},
        {L"function m20(Int32Pointer p, Int32Pointer q, b) { long n = 536870912; Int32Pointer r = p - n; r = r - n; "
         L"r = r + n; r = r + n; r = r + n; r = r + n; r[0] = 7; }",
         L"m20", L"new Int32Pointer(4)", false},
    };
    for (const auto &row : rows)
    {
        VNObject *pP = Eval(row.pwszMake);
        VNObject *pQ = Eval(row.pwszMake);
        // Passed as b to each function; only m18 uses it, to choose the moved pointer over q.
        VNObject *pTrue = Eval(L"true");
        VNObject *pResult = RunCompiled(row.pwszText, row.pwszName, {pP, pQ, pTrue});
        // The functions have no return statement, so null is right both after a fault and after a
        // store that succeeds; the error text tells the two apart.
        EXPECT_EQ(nullptr, pResult) << Narrow(row.pwszText);
        const std::wstring strError = TakePending();
        if (row.bOwn)
        {
            EXPECT_EQ(L"", strError) << Narrow(row.pwszText);
        }
        else
        {
            EXPECT_NE(std::wstring::npos, strError.find(L"メモリ")) << Narrow(row.pwszText) << " " << Narrow(strError);
        }
        for (VNObject *pArgument : {pP, pQ})
        {
            VNTypedArrayPointer *pPointer = KSystem::TypedCast<VNTypedArrayPointer>(pArgument->Dereference());
            ASSERT_NE(nullptr, pPointer);
            const uint8_t *pBytes = pPointer->GetAddress();
            ASSERT_NE(nullptr, pBytes);
            for (uint32_t k = 0; k < pPointer->GetLength(); ++k)
                EXPECT_EQ(row.bOwn && pArgument == pP && k == 0 ? 7 : 0, pBytes[k])
                    << Narrow(row.pwszText) << " byte " << k;
        }
        Free(pResult);
        Free(pTrue);
        Free(pP);
        Free(pQ);
    }
    // Moves that stay inside the memory give the interpreter's results; a
    // number on the left computes as objects do, as interpreted.
    const DifferentialCase same[] = {
        {L"long s1(Int32Pointer p) { long n = 2; Int32Pointer r = p + n; r[0] = 5; r -= n; r += 1; ++r; --r; "
         L"r[0] = 6; return p[1] * 10 + p[2]; }",
         L"s1",
         {L"new Int32Pointer(4)"},
         L"65"},
        {L"long s2(MS p) { MS r = p + 1; r.b = 3; r = r - 1; r[1].a = 4; return p[1].a * 10 + p[1].b; }",
         L"s2",
         {L"new MS(2)"},
         L"43"},
        {L"function s3(Int32Pointer p) { long n = 1073741824; return n + p; }",
         L"s3",
         {L"new Int32Pointer(4)"},
         nullptr},
        {L"function s4(Int32Pointer p) { return 1 + p; }", L"s4", {L"new Int32Pointer(4)"}, nullptr},
        {L"long s5(Int32Pointer p) { Int32Pointer r = p - 1; r[1] = 7; r = r + 1; return r[0] + p[0]; }",
         L"s5",
         {L"new Int32Pointer(4) + 1"},
         L"14"},
    };
    // In s1, r goes to p + 2 and stores 5, comes back to p, ends at p + 1 and stores 6, which
    // gives 6 * 10 + 5 = 65. In s5 the argument already stands one element in, so p - 1 is still
    // inside; r[1] and p[0] are the same element, giving 7 + 7 = 14.
    for (const DifferentialCase &row : same)
        ExpectSameAsInterpreted(row);
}

// Loading a function by its name takes a reference that the compiled code must give back when the
// variable goes, or hand over when it is returned. A thousand calls make an error of one per call
// easy to see.
TEST_F(CompilerNamesTest, AFunctionConstantCalledAThousandTimesLeavesTheFunctionsCountAsItWas)
{
    RunScript(L"function target() { return 1; }");
    VNObject *pTarget = m_pMachine->GetMember(m_pContext, L"target");
    ASSERT_NE(nullptr, pTarget);
    VNFunctionPrototype *pPrototype = CompileInto(L"function loader() { var f = target; return 1; }", L"loader");
    ASSERT_NE(nullptr, pPrototype);
    // Taken after loader is compiled, so what compiling it may hold is not counted. The function
    // giver is compiled later but held to the same number, so its compile must not leave a lasting
    // reference to target.
    int32_t nBefore = pTarget->GetReferenceCount();
    for (int i = 0; i < 1000; ++i)
        Free(m_pContext->CallPrototype(pPrototype, nullptr, nullptr, 0, 0));
    EXPECT_EQ(nBefore, pTarget->GetReferenceCount());
    // Returned, the reference passes to the caller.
    pPrototype = CompileInto(L"function giver() { return target; }", L"giver");
    ASSERT_NE(nullptr, pPrototype);
    // Each returned function is freed by this loop. If the compiled code did not pass on a
    // reference of its own, the count would drop by one per call.
    for (int i = 0; i < 1000; ++i)
        Free(m_pContext->CallPrototype(pPrototype, nullptr, nullptr, 0, 0));
    EXPECT_EQ(nBefore, pTarget->GetReferenceCount());
    EXPECT_EQ(L"", TakePending());
    Free(pTarget);
}

// A name that cannot be resolved must stop the compile with a certain message, unlike the forms
// that are declined without one. The whole text is compared, including the name that the message
// quotes.
TEST_F(CompilerNamesTest, NamesThatFailWithTheirMessages)
{
    // The classes supply one member of each kind of access: protected and private in EP, a
    // constant and a protected static in EC, and a private field of a structure in EZ.
    RunScript(L"class EP { protected int x = 1; private int y = 2; int m(int a) { return a; } }"
              L"class EQ { int own() { return 1; } }"
              L"class EC { const int c = 1; protected static int s = 2; }"
              L"struct EZ { private int a; int b; }");
    struct Row
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        // The first message logged. In e12 both q and r are unknown and the message names q, the
        // left one; in e20 the protected x is reported before y is looked for.
        const wchar_t *pwszMessage;
    } rows[] = {
        {L"function e1() { var v; return v.x; }", L"e1", L"抽象オブジェクトのメンバ参照です"},
        {L"function e2(a) { return a[]; }", L"e2", L"数式の解釈中に文末に到達しました"},
        {L"function e3() { return q; }", L"e3", L"自明でないシンボル 'q'"},
        {L"function e4(EP o) { return o.x; }", L"e4", L"x は保護されたメンバです"},
        {L"function e5(EP o) { return o.y; }", L"e5", L"y は保護されたメンバです"},
        {L"function e6(EP o) { return o.nothing; }", L"e6", L"nothing メンバが見つかりません"},
        {L"function e7(EP o) { return o::m; }", L"e7", L":: 演算子の左辺がクラスではありません"},
        {L"function e8() { return EP.zz; }", L"e8", L"zz メンバが見つかりません"},
        {L"function e9() { return super.x; }", L"e9", L"super は存在しません"},
        {L"int e10(Int32Pointer p) { return p[1.5]; }", L"e10", L"ポインタの不正な添え字です"},
        {L"int e11(EZ p) { return p.a; }", L"e11", L"a はプライベートなメンバ参照です"},
        {L"function e12() { return q + r; }", L"e12", L"自明でないシンボル 'q'"},
        {L"function e13(EP o) { return o.(1); }", L"e13", L"数式の書式エラー：メンバが指定されていません"},
        {L"function e14() { return 1 + else; }", L"e14", L"数式中に不正な予約語が含まれています"},
        {L"function e15() { return 1 / 0; }", L"e15", L"零除算エラー"},
        {L"function e16(a) { return a {}; }", L"e16", L"数式の書式エラー：{} 括弧が不正です"},
        {L"function e17(EC o) { o.c = 2; }", L"e17", L"const オブジェクトへの代入です"},
        {L"function e18() { return EC.s; }", L"e18", L"s は保護されたメンバです"},
        {L"function e19(int a) { return a ~ 1; }", L"e19", L"数式の書式エラー：単項演算子の用法が不正です"},
        {L"function e20(EP o) { return o.x.y; }", L"e20", L"x は保護されたメンバです"},
        {L"function e21(EQ o) { return o.own.z; }", L"e21", L"z メンバが見つかりません"},
    };
    for (const Row &row : rows)
    {
        // The rows only compile. Even the division by zero in e15 is found here, when its
        // constants are folded.
        std::string result = Compile(row.pwszText, row.pwszName);
        if (row.pwszMessage != nullptr)
            EXPECT_EQ(Narrow(row.pwszMessage), result) << Narrow(row.pwszText);
        else
            EXPECT_NE(std::string::npos, result.find("\\u")) << Narrow(row.pwszText);
    }
    // Here super exists, because the class has a base, but no member follows it. In e9 the
    // function belongs to no class, so there the message is that super does not exist.
    EXPECT_EQ(Narrow(L"super メンバが指定されていません"),
              CompileMethod(L"class EB {} class ED extends EB { function m() { return super; } }", L"ED", L"m"));
    // Inside the class the protected member is its own.
    std::string own = CompileMethod(L"class ER { protected int x = 1; function m(ER o) { return o.x; } }", L"ER", L"m");
    EXPECT_EQ(std::string::npos, own.find("\\u")) << own;
}

// A declined function is no error: the compile fails without logging a message, and the function
// can still be run by the interpreter.
TEST_F(CompilerNamesTest, FormsLeftToTheInterpreter)
{
    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
    } rows[] = {
        {L"function d2() { return undefined; }", L"d2"},
        {L"function d3() { return function() { return 1; }; }", L"d3"},
        {L"function d4() { return [1, 2]; }", L"d4"},
        // A real index reads a member of that name in the interpreter.
        {L"int d5(Int32Pointer p, double d) { return p[d]; }", L"d5"},
    };
    // The real index in d5 is a variable and is declined, while the constant 1.5 in the test of
    // messages is refused with an error.
    for (const auto &row : rows)
        EXPECT_EQ("declined", Compile(row.pwszText, row.pwszName)) << Narrow(row.pwszText);
}

// Protected members and bare static names depend on the class the context is in, so a call frame
// has to set it on entry and put back the earlier one on exit.
TEST_F(CompilerNamesTest, ACallFrameEntersTheFunctionsClassAndLeavesItAsItWas)
{
    RunScript(L"class CF { static int k = 1; function m() { return k; } }");
    VNClass *pClass = m_pContext->FindClass(L"CF");
    ASSERT_NE(nullptr, pClass);
    VNObject *pMethod = pClass->FindMethod(L"m");
    VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMethod);
    ASSERT_NE(nullptr, pFunction);
    VNClass *pBefore = m_pContext->GetCurrentClass();
    const uint32_t nFrames = m_pContext->GetFrameCount();
    m_pContext->PushCallFrame(pClass, pFunction->GetPrototypeAt(0));
    EXPECT_EQ(pClass, m_pContext->GetCurrentClass());
    EXPECT_EQ(nFrames + 1, m_pContext->GetFrameCount());
    // Nested frames restore the class of the one below.
    m_pContext->PushCallFrame(nullptr, nullptr);
    EXPECT_EQ(nullptr, m_pContext->GetCurrentClass());
    m_pContext->PopCallFrame();
    EXPECT_EQ(pClass, m_pContext->GetCurrentClass());
    m_pContext->PopCallFrame();
    EXPECT_EQ(pBefore, m_pContext->GetCurrentClass());
    EXPECT_EQ(nFrames, m_pContext->GetFrameCount());
    // A pop without a push leaves the frames alone.
    m_pContext->PopCallFrame();
    // The count must not fall below what it was at the start, and in an unsigned number it could
    // not go below zero without wrapping to a very large one.
    EXPECT_EQ(nFrames, m_pContext->GetFrameCount());
    // Given back only after the last pop, because the pushed frame was handed the method's
    // prototype.
    Free(pMethod);
}

TEST_F(CompilerNamesTest, TheObjectOfAMethodFoundInOneBranchIsReleasedInThatBranch)
{
    // h.q is read into a register that owns its reference and stays the
    // object of a call that the method m would get; the branch not taken
    // must neither release it nor leave it held.
    RunScript(L"class PQ { int m() { return 1; } } class PH { PQ q; } var gh = new PH(); gh.q = new PQ();"
              L"var gq = gh.q;");
    // A second global refers to the same object as gh.q, so the test can hold the object and read
    // its count without going through the holder.
    VNObject *pQuery = Global(L"gq");
    ASSERT_NE(nullptr, pQuery);
    const int32_t nBefore = pQuery->GetReferenceCount();
    // The texts put the method lookup in each place where only one path runs: in both arms of a
    // choice, in its condition, and on the right and left of a logical operator.
    const wchar_t *apTexts[] = {
        L"function pc1(PH h, boolean c) { var f = c ? h.q.m : h.q.m; return 1; }",
        L"function pc2(PH h, boolean c) { var f = h.q.m ? 1 : 2; return 1; }",
        L"function pc3(PH h, boolean c) { var f = c && h.q.m; return 1; }",
        L"function pc4(PH h, boolean c) { var f = h.q.m || c; return 1; }",
    };
    VNObject *pHolder = Global(L"gh");
    for (const wchar_t *pwszText : apTexts)
    {
        // The nine characters skipped are the word function and the blank after it; what is left
        // up to the bracket is the name, such as pc1.
        std::wstring strName(pwszText + 9, wcschr(pwszText, L'(') - (pwszText + 9));
        VNFunctionPrototype *pPrototype = CompileInto(pwszText, strName.c_str());
        ASSERT_NE(nullptr, pPrototype) << Narrow(pwszText);
        for (int i = 0; i < 10; ++i)
        {
            // The flag alternates with i, so in ten calls each value of c is used five times and
            // both paths of a branch that depends on it are run.
            VNObject *apArguments[2] = {pHolder, m_pContext->NewBoolean((i & 1) != 0)};
            Free(m_pContext->CallPrototype(pPrototype, nullptr, apArguments, 2, 0));
            Free(apArguments[1]);
        }
        EXPECT_EQ(L"", TakePending()) << Narrow(pwszText);
        // Checked after each text and not once at the end, so a failure names the form that lost
        // or gave up a reference, and opposite errors in two forms cannot cancel out unseen.
        EXPECT_EQ(nBefore, pQuery->GetReferenceCount()) << Narrow(pwszText);
    }
    Free(pHolder);
    Free(pQuery);
}

} // namespace
} // namespace VelnorTest
