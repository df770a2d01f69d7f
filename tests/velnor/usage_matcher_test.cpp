// The script UsageMatcher: the exception texts of its natives, assignment
// through OperatorMove, and its value protocol.
#include "snippet_fixture.h"

#include "dump_buffer.h"
#include "velnor/system/vn_string_parser.h"
#include "velnor/system/vn_usage_matcher.h"

namespace VelnorTest {

class UsageMatcherTest : public SnippetFixture
{
protected:
    VNUsageMatcher *NewMatcher(const wchar_t *pwszUsage)
    {
        VNUsageMatcher *pMatcher = new VNUsageMatcher(Find(L"UsageMatcher"));
        KSystem::KParserErrorLogger logger;
        EXPECT_TRUE(pMatcher->Compile(KSystem::KString(pwszUsage), &logger)) << std::wstring(pwszUsage);
        return pMatcher;
    }
    static std::wstring UsageOf(VNObject *pValue)
    {
        KSystem::KString strText;
        pValue->ToString(strText);
        const wchar_t *pwszText = strText.GetTerminatedText();
        return pwszText != nullptr ? pwszText : L"";
    }
};

TEST_F(UsageMatcherTest, ExceptionTexts)
{
    struct Case
    {
        const wchar_t *pwszScript;
        const wchar_t *pwszException;
    };
    static const Case s_aCases[] = {
        {L"new UsageMatcher(\"(%t)\").parseNext(null);", L"UsageMatcher.parseNext 関数の引数が null です"},
        {L"new UsageMatcher(\"(%t)\").find(null);", L"UsageMatcher.find 関数の引数が null です"},
        {L"new UsageMatcher(\"(%t)\").setUsage(\"((%t))\");", L"() 括弧が二重に定義されています"},
    };
    for (const Case &c : s_aCases)
    {
        std::wstring strException;
        RunScript(c.pwszScript, &strException);
        EXPECT_EQ(std::wstring(c.pwszException), strException) << c.pwszScript;
    }

    VNClass *pClass = Find(L"UsageMatcher");
    VNObject *pNumber = m_pContext->NewInteger(1, VNInteger::kindInt64);
    VNObject *pText = Str(L"t");
    VNObject *pParser = m_pContext->NewInstance(Find(L"StringParser"));
    struct ThisCase
    {
        const wchar_t *pwszMember;
        VNObject *pArgument;
        const wchar_t *pwszMessage;
    };
    const ThisCase aThisCases[] = {
        {L"parse", pText, L"UsageMatcher.parse 関数の this が UsageMatcher ではありません"},
        {L"parseNext", pParser, L"UsageMatcher.parse 関数の this が UsageMatcher ではありません"},
        {L"find", pParser, L"UsageMatcher.find 関数の this が UsageMatcher ではありません"},
        {L"setUsage", pText, L"UsageMatcher.setUsage 関数の this が UsageMatcher ではありません"},
        {L"<init>", pText, L"UsageMatcher 構築関数の this が UsageMatcher ではありません"},
    };
    for (const ThisCase &c : aThisCases)
    {
        Free(CallOn(pClass, pNumber, c.pwszMember, {c.pArgument}));
        EXPECT_EQ(std::wstring(c.pwszMessage), TakePending()) << c.pwszMember;
    }
    Free(pNumber);
    Free(pText);
    Free(pParser);
}

// Assignment compiles the value's text; a value without text, or a usage
// that does not compile, raises and keeps the usage.
TEST_F(UsageMatcherTest, AssignmentCompilesTheText)
{
    VNUsageMatcher *pMatcher = NewMatcher(L"(%t) is (%t)");
    VNObject *pUsage = Str(L"get [(%n)]");
    Free(pMatcher->OperatorMove(m_pContext, pUsage));
    EXPECT_EQ(L"", TakePending());
    EXPECT_EQ(L"get [(%n)]", UsageOf(pMatcher));
    KSystem::KStringParser parser(L"get 12");
    KSystem::KObjectArray<KSystem::KString> params;
    EXPECT_EQ(0, pMatcher->Matcher().Match(parser, &params, nullptr));
    VNObject *pBad = Str(L"((%t))");
    Free(pMatcher->OperatorMove(m_pContext, pBad));
    EXPECT_EQ(L"() 括弧が二重に定義されています", TakePending());
    EXPECT_EQ(L"get [(%n)]", UsageOf(pMatcher));
    EXPECT_EQ(nullptr, pMatcher->OperatorMove(m_pContext, nullptr));
    EXPECT_EQ(L"文字列へ変換できません", TakePending());
    EXPECT_EQ(L"get [(%n)]", UsageOf(pMatcher));

    // A String assigned to a parser is read in place.
    VNStringParser *pParser = KSystem::TypedCast<VNStringParser>(m_pContext->NewInstance(Find(L"StringParser")));
    ASSERT_NE(nullptr, pParser);
    Free(pParser->OperatorMove(m_pContext, pUsage));
    EXPECT_EQ(pUsage, pParser->GetAttached());
    EXPECT_EQ(L"get", std::wstring(pParser->Parser().GetToken().GetTerminatedText()));
    Free(pParser);
    Free(pUsage);
    Free(pBad);
    Free(pMatcher);
}

TEST_F(UsageMatcherTest, ValueProtocol)
{
    VNUsageMatcher *pMatcher = NewMatcher(L"(%t) is (%t)");
    DumpBuffer dump;
    pMatcher->WriteDump(dump.File(), 1, L"");
    EXPECT_EQ("usage \"(%t) is (%t)\"", dump.Text());
    VNUsageMatcher *pCopy = KSystem::TypedCast<VNUsageMatcher>(pMatcher->CloneDeep(m_pContext));
    ASSERT_NE(nullptr, pCopy);
    EXPECT_TRUE(pCopy->Matcher().HasUsage());
    EXPECT_EQ(L"(%t) is (%t)", UsageOf(pCopy));
    Free(pCopy);
    pMatcher->ResetForReuse(m_pContext);
    EXPECT_FALSE(pMatcher->Matcher().HasUsage());
    pCopy = KSystem::TypedCast<VNUsageMatcher>(pMatcher->CloneDeep(m_pContext));
    ASSERT_NE(nullptr, pCopy);
    EXPECT_FALSE(pCopy->Matcher().HasUsage());
    EXPECT_EQ(L"", UsageOf(pCopy));
    Free(pCopy);
    Free(pMatcher);
}

} // namespace VelnorTest
