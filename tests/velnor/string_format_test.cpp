// String.format's directives the engine formatter does not know, the byte
// members' no-data results, the this-checks of the String members that
// encode and read paths, and the peers written by Python: texts in the five
// encodings, Base64 and hexadecimal of random bytes, and integer formats.
#include "members_fixture.h"

#include "velnor/system/vn_number.h"

#include <string>
#include <vector>

namespace VelnorTest {

namespace {

#include "text_fixture.inc"

// Checks members of String against tables of expected texts and bytes, some written as script
// snippets and some taken from a generated fixture. The snippet cases go through Run, and the
// fixture cases build native values and call the members directly, with BytesPointer and BytesOf
// turning raw bytes into script pointers and back. The fixture numbers its five text forms in an
// order unlike that of String's encoding codes, so c_anFormCodes translates: form 1 is code 3, and
// form 3 is code 1, UTF-8.
const int c_anFormCodes[5] = {0, 3, 2, 1, 4};

} // namespace

// Arguments are lent to the helpers and stay the test's to free, so one value can serve several
// calls. The pointers from BytesPointer and the integers from Long belong to the caller.
class StringFormatTest : public MembersFixture
{
protected:
    // A Uint8Pointer over a new buffer holding the bytes.
    VNObject *BytesPointer(const uint8_t *pBytes, uint32_t nCount)
    {
        // The bytes are copied into the buffer, so the source may go away. Callers free only the
        // pointer they get back, not the buffer.
        VNArrayBuffer *pBuffer = NewBuffer(nCount);
        for (uint32_t i = 0; i < nCount; i++)
            pBuffer->GetData()[i] = pBytes[i];
        VNObject *pPointer = m_pContext->NewTypedArrayPointer(pBuffer, 0, 0, -1);
        return pPointer;
    }
    // The bytes of a Uint8Pointer result (empty for anything else).
    static std::vector<uint8_t> BytesOf(VNObject *pValue)
    {
        // A null result and one of another type both end as an empty vector. A failed call is
        // therefore told apart only when the expected bytes are not empty.
        VNTypedArrayPointer *pPointer = pValue != nullptr ? KSystem::TypedCast<VNTypedArrayPointer>(pValue) : nullptr;
        const uint8_t *p = pPointer != nullptr ? pPointer->GetAddress() : nullptr;
        return p != nullptr ? std::vector<uint8_t>(p, p + pPointer->GetLength()) : std::vector<uint8_t>();
    }
    // A static member of String called with the arguments (lent), the
    // result as text.
    std::wstring CallStatic(const wchar_t *pwszName, std::initializer_list<VNObject *> arguments)
    {
        // The elements of an initializer list are const, so they are copied into an array that can
        // be passed as the argument block.
        std::vector<VNObject *> values(arguments);
        VNObject *pResult =
            m_pStringClass->CallStaticFunction(m_pContext, pwszName, values.data(), (uint32_t)values.size(), 0);
        std::wstring str = TextOf(pResult);
        Free(pResult);
        // Each static call must also leave no message behind, so a failure is reported here under
        // the member's name.
        EXPECT_EQ(L"", TakePending()) << pwszName;
        return str;
    }
    VNObject *Long(int64_t n) { return m_pContext->NewInteger(n, VNInteger::kindInt64); }
};

TEST_F(StringFormatTest, MembersFromSnippets)
{
    struct Case
    {
        const wchar_t *pwszText;
        const wchar_t *pwszValue;
    };
    // In the first row 1 goes to the first %d, %5q is copied, and 2 is still there for the last
    // %d. %5s gives "ab" without padding. "TQ==TQ==" decodes to one byte, so decoding ends at the
    // first padding. A path ending in a backslash has an empty file name. Backslashes are escaped
    // twice, once for C++ and once for the script.
    static const Case s_aCases[] = {
        // An unknown directive stays as it is and consumes no value.
        {L"String.format(\"%d %5q %d\", 1, 2)", L"1 %5q 2"},
        {L"String.format(\"50%\")", L"50%"},
        {L"String.format(\"%-.\")", L"%-."},
        {L"String.format(\"%%d\", 3)", L"%d"},
        {L"String.format(\"%ld|%5s\", 7, \"ab\")", L"7|ab"},
        // Arguments without bytes give the no-data results.
        {L"String.analyzeEncoding(null)", L"-1"},
        {L"String.analyzeEncoding(new Uint8Pointer(new ArrayBuffer(2)))", L"1"},
        {L"String.getEncodingName(-1)", L""},
        {L"String.getEncodingType(\"EUC-JP\")", L"3"},
        {L"\"\".encodeTo(1).length()", L"0"},
        {L"\"TQ==TQ==\".decodeBase64().length()", L"1"},
        {L"\"ab\\\\\".getFileNamePart()", L""},
        {L"\"ab|cd\".getFileDirectoryPart('|')", L"ab"},
        {L"\"C:\\\\a\".offsetFilePath(\"\")", L"C:\\a"},
        {L"\"C:\\\\a\".relativeFilePath(\"\")", L""},
    };
    for (const Case &c : s_aCases)
        EXPECT_EQ(std::wstring(c.pwszValue), Run(c.pwszText)) << std::wstring(c.pwszText);
}

TEST_F(StringFormatTest, ThisChecks)
{
    // The number stands in as this for each member below, which must refuse it by name instead of
    // working on its text "12".
    VNObject *pNumber = Int(12);
    VNObject *pText = m_pContext->NewString(L"t");
    struct Case
    {
        const wchar_t *pwszMember;
        const wchar_t *pwszMessage;
        int nArgument; // 0 none, 1 a number, 2 a text
    };
    static const Case s_aCases[] = {
        {L"encodeTo", L"Exception:String.encodeTo 関数の this が String ではありません", 1},
        {L"decodeBase64", L"Exception:String.decodeBase64 関数の this が String ではありません", 0},
        {L"encodeCSVString", L"Exception:String.encodeCSVString 関数の this が String ではありません", 0},
        {L"getFileNamePart", L"Exception:String.getFileNamePart 関数の this が String ではありません", 0},
        {L"relativeFilePath", L"Exception:String.relativeFilePath 関数の this が String ではありません", 2},
    };
    for (const Case &c : s_aCases)
    {
        // The member gets the kind of argument it expects, so that only this is wrong. pNumber may
        // be both this and the argument, since Call releases neither.
        std::wstring strResult = c.nArgument == 0   ? Call(pNumber, m_pStringClass, c.pwszMember)
                                 : c.nArgument == 1 ? Call(pNumber, m_pStringClass, c.pwszMember, {pNumber})
                                                    : Call(pNumber, m_pStringClass, c.pwszMember, {pText});
        EXPECT_EQ(std::wstring(c.pwszMessage), strResult) << c.pwszMember;
    }
    Free(pNumber);
    Free(pText);
}

// Each text encodes to Python's bytes and decodes back; detection gives the
// scan's code (1 with a UTF-8 mark in front, 4 for UTF-16 behind FF FE).
TEST_F(StringFormatTest, TextsAgainstPythonCodecs)
{
    static const uint8_t c_abMark[] = {0xEF, 0xBB, 0xBF};
    for (const TextPeer &peer : s_aTextPeers)
    {
        // The cast binds before the addition, so nUnitStart counts 16-bit units and not bytes. It
        // relies on wchar_t being 16 bits wide.
        const std::wstring strText((const wchar_t *)s_aTextUnits + peer.nUnitStart, peer.nUnits);
        // The string is made up to the first zero unit, so a fixture text with a zero inside would
        // not survive the round trip.
        VNString *pString = KSystem::TypedCast<VNString>(m_pContext->NewString(strText.c_str()));
        for (int nForm = 0; nForm < 5; nForm++)
        {
            // A negative length marks a form with no bytes for this text, and its start must not
            // be used.
            if (peer.anLength[nForm] < 0)
                continue;
            const uint8_t *pBytes = s_abTextBytes + peer.anStart[nForm];
            const uint32_t nBytes = (uint32_t)peer.anLength[nForm];
            VNObject *pCode = Long(c_anFormCodes[nForm]);
            VNObject *pEncoded = m_pContext->CallMethodByName(pString, m_pStringClass, L"encodeTo", &pCode, 1, 0);
            EXPECT_EQ(std::vector<uint8_t>(pBytes, pBytes + nBytes), BytesOf(pEncoded))
                << "form " << nForm << ": " << strText;
            Free(pEncoded);
            VNObject *pPointer = BytesPointer(pBytes, nBytes);
            VNObject *pLength = Long(nBytes);
            EXPECT_EQ(strText, CallStatic(L"decode", {pCode, pPointer, pLength})) << "form " << nForm;
            // The expected code is stored for each form instead of being taken from the form
            // itself, because the same bytes can be valid in several encodings. Plain ASCII text,
            // for example, is the same in Shift_JIS and UTF-8.
            EXPECT_EQ(std::to_wstring(peer.anDetected[nForm]), CallStatic(L"analyzeEncoding", {pPointer, pLength}))
                << "form " << nForm << ": " << strText;
            Free(pPointer);
            // Only UTF-8 is repeated with the mark in front. Detection must then give 1 whatever
            // the text, and decoding must drop the mark, since the result is compared with the
            // text alone.
            if (c_anFormCodes[nForm] == 1)
            {
                std::vector<uint8_t> marked(c_abMark, c_abMark + 3);
                marked.insert(marked.end(), pBytes, pBytes + nBytes);
                pPointer = BytesPointer(marked.data(), (uint32_t)marked.size());
                // The length has to grow by the three bytes of the mark. The old value is freed
                // first, and the Free after this block releases whichever one is current.
                Free(pLength);
                pLength = Long((int64_t)marked.size());
                EXPECT_EQ(L"1", CallStatic(L"analyzeEncoding", {pPointer, pLength}));
                EXPECT_EQ(strText, CallStatic(L"decode", {pCode, pPointer, pLength}));
                Free(pPointer);
            }
            Free(pLength);
            Free(pCode);
        }
        Free(pString);
    }
}

TEST_F(StringFormatTest, Base64AndHexAgainstPython)
{
    for (const BytePeer &peer : s_aBytePeers)
    {
        const uint8_t *pBytes = s_abPeerBytes + peer.nStart;
        const std::vector<uint8_t> expected(pBytes, pBytes + peer.nLength);
        VNObject *pPointer = BytesPointer(pBytes, peer.nLength);
        VNObject *pLength = Long(peer.nLength);
        // Encoding is checked against the expected text first, and the loop below then decodes
        // that expected text, not the result just made. An error in one direction cannot hide one
        // in the other.
        EXPECT_EQ(std::wstring(peer.pwszBase64), CallStatic(L"encodeBase64", {pPointer, pLength}));
        EXPECT_EQ(std::wstring(peer.pwszHex), CallStatic(L"encodeHex", {pPointer, pLength}));
        for (const wchar_t *pwszText : {peer.pwszBase64, peer.pwszHex})
        {
            VNObject *pText = m_pContext->NewString(pwszText);
            // The pointers are compared, not the texts. That works because the loop copies the
            // table's own pointers.
            VNObject *pDecoded = m_pContext->CallMethodByName(
                pText, m_pStringClass, pwszText == peer.pwszHex ? L"decodeHex" : L"decodeBase64", nullptr, 0, 0);
            EXPECT_EQ(expected, BytesOf(pDecoded)) << std::wstring(pwszText);
            Free(pDecoded);
            Free(pText);
        }
        Free(pPointer);
        Free(pLength);
    }
}

TEST_F(StringFormatTest, IntegersAgainstPythonFormats)
{
    // Negative values get no %X, and the field stays empty between its bars, so both formats give
    // four fields.
    VNObject *pPlain = m_pContext->NewString(L"%d|%5d||%o");
    VNObject *pWithHex = m_pContext->NewString(L"%d|%5d|%X|%o");
    for (const IntegerPeer &peer : s_aIntegerPeers)
    {
        VNObject *pValue = Long(peer.nValue);
        VNObject *pFormat = peer.nValue < 0 ? pPlain : pWithHex;
        // The number of values must match the directives, three for negative numbers and four for
        // the rest. The same value fills each place, as CallStatic only borrows it. For 10, %X
        // gives A and %o gives 12.
        const std::wstring strFormatted = peer.nValue < 0
                                              ? CallStatic(L"format", {pFormat, pValue, pValue, pValue})
                                              : CallStatic(L"format", {pFormat, pValue, pValue, pValue, pValue});
        EXPECT_EQ(std::wstring(peer.pwszText), strFormatted) << peer.nValue;
        Free(pValue);
    }
    Free(pPlain);
    Free(pWithHex);
}

} // namespace VelnorTest
