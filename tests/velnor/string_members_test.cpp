// The script members of String called from expression snippets: lengths,
// characters, search, substrings, trimming, replacement, comparison, case,
// number readings, the mapping filter and the constructors, with the
// this-checks called from C++ and the ordinal comparison over random pairs.
#include "members_fixture.h"

namespace VelnorTest {

namespace {

#include "string_order_fixture.inc"

} // namespace

using StringMembersTest = MembersFixture;

// Checks the members of String at their edges, mostly by running script snippets and comparing the
// result as text. Where a snippet cannot set up the case, such as a wrong this or an array element
// without a number, the test calls the member or its native function from C++ and frees the values
// itself. Exceptions come back from Run and Call as text, so refusals are compared in the same way
// as results. The last test walks a generated table of string pairs through compareTo.
TEST_F(StringMembersTest, MembersFromSnippets)
{
    struct Case
    {
        // A snippet is one expression. Where it needs steps, they stand in parentheses separated
        // by commas, and the last one is the result.
        const wchar_t *pwszText;
        // For a snippet that raises, this is the exception's class, a colon and its message.
        const wchar_t *pwszValue;
    };
    static const Case s_aCases[] = {
        {L"\"abc\".length()", L"3"},
        {L"\"\".length()", L"0"},
        {L"\"abc\".charCodeAt(-1)", L"0"},
        {L"\"abc\".charCodeAt(3)", L"0"},
        {L"\"abc\".charCodeAt(1)", L"98"},
        {L"\"abc\".charLastCodeAt(0)", L"99"},
        {L"\"abc\".charLastCodeAt(3)", L"0"},
        {L"\"abc\".charAt(2)", L"c"},
        {L"\"abc\".charAt(3)", L"IndexOutOfBoundsException:指標が範囲を超えています"},
        {L"\"abc\".charAt(-1)", L"IndexOutOfBoundsException:指標が範囲を超えています"},
        {L"\"abcabc\".indexOf(\"c\", 3)", L"5"},
        {L"\"abcabc\".indexOf(\"bc\")", L"1"},
        {L"\"abc\".indexOf(\"\", 1)", L"1"},
        {L"\"abc\".indexOf(\"a\", 3)", L"-1"},
        {L"\"abc\".indexOf(\"a\", -1)", L"-1"},
        {L"\"abc\".indexOf(\"abcd\")", L"-1"},
        {L"\"abc\".substring(-5)", L"abc"},
        {L"\"abc\".substring(3)", L""},
        {L"\"\".substring(0)", L""},
        {L"\"abcd\".substring(1, 99)", L"bcd"},
        {L"\"abcd\".substring(1, -1)", L"bcd"},
        {L"\"abcd\".substring(1, 3)", L"bc"},
        {L"\"abcd\".substring(2, 2)", L""},
        {L"\"abcd\".substring(2, 1)", L"IndexOutOfBoundsException:指標が範囲外です"},
        {L"\"abc\".chopRight()", L"ab"},
        {L"\"abc\".chopRight(5)", L""},
        {L"\"abc\".chopRight(-1)", L""},
        {L"\"abc\".chopRight(0)", L"abc"},
        {L"\"  a b \\t\".trim()", L"a b"},
        {L"\"   \".trim()", L""},
        {L"\"\u00A0a \".trim()", L"\u00A0a"},
        {L"\" a \".trimLeft() + \"|\"", L"a |"},
        {L"\" a \".trimRight() + \"|\"", L" a|"},
        {L"\"aXbXc\".replace(\"X\", \"--\")", L"a--b--c"},
        {L"\"aaa\".replace(\"aa\", \"b\")", L"ba"},
        {L"\"abab\".replace(\"ab\", \"\")", L""},
        {L"\"ab\".compareTo(\"abc\")", L"-1"},
        {L"\"b\".compareTo(\"a\")", L"1"},
        {L"\"ABC\".compareToIgnoreCase(\"abc\")", L"0"},
        {L"\"\u00E9\".compareToIgnoreCase(\"\u00C9\")", L"32"},
        {L"\"Ab1\".toUpperCase()", L"AB1"},
        {L"\"\u00E9a\".toUpperCase()", L"\u00E9A"},
        {L"\"Ab\u00C9\".toLowerCase()", L"ab\u00C9"},
        {L"\" 12\".asInteger()", L"12"},
        {L"\"1 2\".asInteger()", L"12"},
        {L"\"-7x\".asInteger()", L"-7"},
        {L"\"abc\".asInteger()", L"-9223372036854775808"},
        {L"\"\".asInteger()", L"-9223372036854775808"},
        {L"\"ff\".parseInt(16)", L"255"},
        {L"\"12\".parseInt(2)", L"1"},
        {L"\"12\".parseInt(3)", L"5"},
        {L"\"-21\".parseInt(3)", L"-7"},
        {L"\"1.5e2\".asNumber() == 150", L"true"},
        {L"\"-.5\".asNumber() == -0.5", L"true"},
        {L"\"x\".asNumber() == 0", L"true"},
        {L"\"abc\".mappingFilter({a: \"1\", ab: \"2\"})", L"1bc"},
        {L"\"abc\".mappingFilter({a: \"1\", ab: \"2\", b: \"3\"})", L"2c"},
        {L"\"anb\".mappingFilter({a: \"1\", n: 5})", L"1nb"},
        {L"\"abc\".mappingFilter({})", L"abc"},
        {L"(s = \"a\", s.setString(\"bc\"), s)", L"bc"},
        {L"String.encodingUnknown * 10 + String.encodingUTF16", L"-6"},
        {L"String.encodingShiftJIS + String.encodingUTF8 + String.encodingISO2022JP + String.encodingEUCJP", L"6"},
        {L"new String()", L""},
        {L"new String(\"abc\")", L"abc"},
        {L"new String(\"Hi\".toCharArray())", L"Hi"},
        {L"new String(\"Hello\".toCharArray(), 1, 3)", L"ell"},
        {L"new String(\"Hello\".toCharArray(), 5, 0)", L""},
        {L"new String(\"abc\".toCharArray(), 1, 5)", L"IndexOutOfBoundsException:指標が範囲を超えています"},
        {L"new String(\"abc\".toCharArray(), -1, 1)", L"IndexOutOfBoundsException:指標が範囲を超えています"},
        {L"new String(\"abc\".toCharArray(), 1, 0x7FFFFFFFFFFFFFFF)",
         L"IndexOutOfBoundsException:指標が範囲を超えています"},
        {L"(p = new Uint16Pointer(6), p[0] = 97, p[1] = 98, p[3] = 99, new String(p).length())", L"5"},
        {L"(p = new Uint16Pointer(6), p[0] = 97, p[1] = 98, p[3] = 99, new String(p, 2))", L"ab"},
        {L"(p = new Uint16Pointer(3), p[0] = 97, p[1] = 98, p[2] = 99, new String(p))", L"abc"},
        {L"(p = new Uint16Pointer(2), p[0] = 97, new String(p, 3))", L"a"},
        {L"new String(new Uint16Pointer())", L""},
        {L"(p = new Uint16Pointer(6), p[0] = 97, p[1] = 98, p[3] = 99, new String(p).charCodeAt(3))", L"99"},
        {L"(p = new Uint16Pointer(6), p[0] = 97, p[1] = 98, p[3] = 99, new String(p).charCodeAt(4))", L"0"},
        {L"(x = \"abc\".toCharArray(), x[1] = 0, new String(x).length())", L"3"},
        {L"(x = \"abcd\".toCharArray(), x[1] = 0, new String(x).substring(1).charAt(0).length())", L"1"},
        {L"(x = \"abab\".toCharArray(), x[1] = 0, new String(x).replace(\"b\", \"c\").charCodeAt(3))", L"99"},
    };
    // The constructor rows treat zero units differently by source. A char array keeps them, so its
    // length stays 3 with a zero inside. A pointer over six units gives length 5 when no count is
    // passed, with the zero at 2 kept and 99 at 3. With a count of 2 it gives "ab", and a count of
    // 3 over two units still ends at "a".
    for (const Case &c : s_aCases)
    {
        // Puts the snippet into the failure report, since the comparison alone would show only the
        // two results.
        SCOPED_TRACE(c.pwszText);
        EXPECT_EQ(c.pwszValue, Run(c.pwszText));
    }
}

// replace gives the String itself when nothing matches; an empty old text
// and a map member with an empty name match everywhere without moving on,
// and end at once with a copy.
TEST_F(StringMembersTest, ReplaceAndMappingEndOnEmptyTexts)
{
    // The === operator compares identity here, so true means that no new String was made.
    EXPECT_EQ(L"true", Run(L"(s = \"abc\", s.replace(\"z\", \"q\") === s)"));
    // Equal text is not enough to tell a copy from the original, so identity and text are checked
    // apart. The snippet leaves the result in t.
    EXPECT_EQ(L"false", Run(L"(s = \"abc\", t = s.replace(\"\", \"x\"), t === s)"));
    // Reads the t set by the snippet before, so these two lines must stay in this order.
    EXPECT_EQ(L"abc", Run(L"t"));
    EXPECT_EQ(L"abc", Run(L"\"abc\".mappingFilter({\"\": \"x\"})"));
    // The empty name does not keep a from matching: the first character is still replaced, and the
    // rest stays as it was.
    EXPECT_EQ(L"1bc", Run(L"\"abc\".mappingFilter({\"\": \"x\", a: \"1\"})"));
    EXPECT_EQ(L"abc", Run(L"\"abc\".mappingFilter(null)"));
    // A null map changes nothing, but it gives a new String, unlike a replace that finds no match.
    EXPECT_EQ(L"false", Run(L"(s = \"abc\", s.mappingFilter(null) === s)"));
}

// Natives that cast this name their member; those that take the text of
// this work on any value with one.
TEST_F(StringMembersTest, ThisChecks)
{
    // One number is this for members of both kinds. length and replace refuse it, while trim and
    // asInteger work on its text "12".
    VNObject *pNumber = Int(12);
    VNObject *pText = m_pContext->NewString(L"t");
    // The probe has neither a text nor an integer value to offer, so it is refused even by the
    // members that accept a number.
    Probe probe;
    EXPECT_EQ(L"Exception:String.length 関数の this が String ではありません",
              Call(pNumber, m_pStringClass, L"length"));
    EXPECT_EQ(L"Exception:String.replace 関数の this が String ではありません",
              Call(pNumber, m_pStringClass, L"replace", {pText, pText}));
    // Both this and the map are null. A null map is allowed, so the message can only come from the
    // check of this.
    EXPECT_EQ(L"Exception:String.mappingFilter 関数の this が String ではありません",
              Call(nullptr, m_pStringClass, L"mappingFilter", {nullptr}));
    EXPECT_EQ(L"Exception:String 構築関数の this が String ではありません",
              Call(pNumber, m_pStringClass, L"<init>", {pText}));
    EXPECT_EQ(L"12", Call(pNumber, m_pStringClass, L"trim"));
    EXPECT_EQ(L"Exception:String.trim 関数の this が String ではありません", Call(nullptr, m_pStringClass, L"trim"));
    EXPECT_EQ(L"Exception:String.toUpperCase 関数の this が String ではありません",
              Call(&probe, m_pStringClass, L"toUpperCase"));
    EXPECT_EQ(L"12", Call(pNumber, m_pStringClass, L"asInteger"));
    // The reading members report a failed conversion instead of a wrong this, both for the probe
    // and for null.
    EXPECT_EQ(L"Exception:String を Integer に変換できません", Call(&probe, m_pStringClass, L"asInteger"));
    EXPECT_EQ(L"Exception:String を Number に変換できません", Call(nullptr, m_pStringClass, L"asNumber"));
    Free(pNumber);
    Free(pText);
}

// An element without an integer value gives the unit 0 (called on the
// native itself: a char array holds only numbers).
TEST_F(StringMembersTest, CharacterCodesWithoutNumbersGiveZero)
{
    // The constructor object holds one prototype per overload, and each has its own native
    // function.
    VNFunctionObject *pConstructor = KSystem::TypedCast<VNFunctionObject>(m_pStringClass->GetConstructor());
    ASSERT_NE(nullptr, pConstructor);
    VNNativeMethod pfnCodes = nullptr;
    for (uint32_t i = 0; i < pConstructor->GetPrototypeCount(); i++)
    {
        KSystem::KString strArguments;
        pConstructor->GetPrototypeAt(i)->FormatArguments(strArguments);
        // The overload is found by its formatted argument list, parameter name included. Renaming
        // the parameter leaves pfnCodes null, and the ASSERT below then stops the test before the
        // call.
        if (Text(strArguments) == L"char[] value")
            pfnCodes = pConstructor->GetPrototypeAt(i)->m_pfnNative;
    }
    ASSERT_NE(nullptr, pfnCodes);
    Probe probe;
    VNObject *pArray = m_pContext->NewArray(0x7FFFFFFF, nullptr);
    // The test frees what the setter returns but not the elements it passes in. The probe
    // therefore gets an extra reference, which puts it on the same footing as the new integers.
    Free(pArray->SetElementAt(m_pContext, 0, Int(72)));
    Free(pArray->SetElementAt(m_pContext, 1, probe.AddRef()));
    // Only the low 16 bits count: 0x10069 becomes 0x69, the letter i. Together with 72, which is
    // H, and the probe's 0 this gives H, zero, i.
    Free(pArray->SetElementAt(m_pContext, 2, Int(0x10069)));
    VNObject *pString = m_pContext->NewString(L"old");
    // The native is called directly, with the array as its single argument. It returns null on
    // success and replaces the text "old" in place.
    EXPECT_EQ(nullptr, pfnCodes(m_pContext, 0, pString, &pArray, 1));
    EXPECT_EQ(L"", TakePending());
    // This is a reference into pString, so the string must not be freed before the last check.
    const KSystem::KString &strText = static_cast<VNString *>(pString)->GetText();
    // The length is checked first with ASSERT, because the next line reads three units from the
    // buffer.
    ASSERT_EQ(3u, strText.GetLength());
    // Both sides are built with an explicit length, since a plain C string would end at the zero
    // in the middle.
    EXPECT_EQ(std::wstring(L"H\0i", 3), std::wstring(strText.GetBuffer(), 3)) << "low 16 bits; 0 for no number";
    Free(pString);
    Free(pArray);
}

// compareTo gives the sign of the reference's code-unit order for every
// pair, lone and paired surrogates and prefixes included.
TEST_F(StringMembersTest, CompareToFollowsCodeUnits)
{
    // The units hold the texts one after the other, each closed by a zero, two texts to a pair.
    const unsigned short *pUnits = c_aStringPairUnits;
    // sizeof gives the number of pairs only as long as an entry of the order table is one byte.
    const size_t nPairs = sizeof(c_aStringPairOrder);
    ASSERT_EQ(2000u, nPairs);
    for (size_t i = 0; i < nPairs; i++)
    {
        std::wstring a((const wchar_t *)pUnits);
        // Steps over the text and its closing zero. For "ab" and "c" the steps are 3 and 2 units.
        // Both must be taken for each pair, or every later pair would be read from the wrong
        // place.
        pUnits += a.size() + 1;
        std::wstring b((const wchar_t *)pUnits);
        pUnits += b.size() + 1;
        VNObject *pA = m_pContext->NewString(a.c_str());
        VNObject *pB = m_pContext->NewString(b.c_str());
        VNObject *pResult = m_pContext->CallMethodByName(pA, m_pStringClass, L"compareTo", &pB, 1, 0);
        int64_t n = 0;
        ASSERT_TRUE(pResult != nullptr && pResult->AsInteger(n)) << "pair " << i;
        // compareTo may give a difference and not just 1 or -1, so only its sign is compared with
        // the table.
        int nSign = n < 0 ? -1 : n > 0 ? 1 : 0;
        ASSERT_EQ((int)c_aStringPairOrder[i], nSign) << "pair " << i;
        Free(pResult);
        Free(pA);
        Free(pB);
    }
}

} // namespace VelnorTest
