// String.format's directives the engine formatter does not know, the byte
// members' no-data results, and the this-checks of the String members
// that encode and read paths.
#include "members_fixture.h"

namespace VelnorTest {

using StringFormatTest = MembersFixture;

TEST_F(StringFormatTest, MembersFromSnippets)
{
    struct Case
    {
        const wchar_t *pwszText;
        const wchar_t *pwszValue;
    };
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
        std::wstring strResult = c.nArgument == 0   ? Call(pNumber, m_pStringClass, c.pwszMember)
                                 : c.nArgument == 1 ? Call(pNumber, m_pStringClass, c.pwszMember, {pNumber})
                                                    : Call(pNumber, m_pStringClass, c.pwszMember, {pText});
        EXPECT_EQ(std::wstring(c.pwszMessage), strResult) << c.pwszMember;
    }
    Free(pNumber);
    Free(pText);
}

} // namespace VelnorTest
