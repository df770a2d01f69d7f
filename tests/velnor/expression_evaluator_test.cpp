// The compiled expression holder: parsed once under the machine's lock,
// evaluated again and again, with "this" given per evaluation and raised
// exceptions reported or kept.
#include "script_fixture.h"
#include "velnor/vn_expression_evaluator.h"

namespace VelnorTest {
namespace {

// A scope on the parsing context's stack that counts the parser's questions
// for one name: each parse of a text naming it asks once.
class CountingScope : public VNNamespace
{
public:
    explicit CountingScope(const wchar_t *pwszName) : m_strName(pwszName) {}
    VNObject *GetMember(VNContext *pContext, const wchar_t *pwszName) override
    {
        // A std::wstring compared with a pointer compares characters, so the count does not depend
        // on which buffer the name arrives in.
        if (m_strName == pwszName)
            m_nAsked++;
        // Counting changes nothing for the caller: the base class still answers, so the name
        // resolves as it would in a plain VNNamespace.
        return VNNamespace::GetMember(pContext, pwszName);
    }
    std::wstring m_strName;
    int m_nAsked = 0;
};

class ExpressionEvaluatorTest : public ScriptFixture
{
protected:
    void SetUp() override
    {
        ScriptFixture::SetUp();
        m_pCounter = new CountingScope(L"x");
        // The fixture's own reference lets a test read m_nAsked at any point. It is given back in
        // TearDown, after the frame has been popped.
        m_pCounter->AddRef();
        VNContext *pParse = m_pMachine->LockMachine();
        // The frame goes on the context LockMachine returns, not on m_pContext, because the parser
        // asks its questions there. TearDown pops it under the same lock.
        pParse->PushFrame(nullptr, m_pCounter, 0, false, nullptr);
        m_pMachine->UnlockMachine();
    }
    void TearDown() override
    {
        VNContext *pParse = m_pMachine->LockMachine();
        pParse->PopFrame();
        m_pMachine->UnlockMachine();
        VNObject::Release(m_pCounter);
        ScriptFixture::TearDown();
    }
    // Takes over the caller's reference to pValue. The context is fetched in the body, after the
    // argument's Evaluate has run, because an evaluator has none before its first evaluation. The
    // text is read before the release, and a null value gives "<null>".
    std::wstring TextAndFree(VNExpressionEvaluator &evaluator, VNObject *pValue)
    {
        std::wstring str = pValue != nullptr ? TextOf(pValue->Dereference()) : L"<null>";
        if (pValue != nullptr)
            evaluator.GetContext()->ReleaseObject(pValue);
        return str;
    }

    CountingScope *m_pCounter = nullptr;
};

// With x = 5 the text gives 5 * 2 + 1 = 11, and with x = 6 it gives 13. The count staying at 1
// shows that the second result came from the same compiled text.
TEST_F(ExpressionEvaluatorTest, ReevaluatingRunsTheCompiledTextWithoutParsingIt)
{
    Free(m_pMachine->DefineMember(m_pContext, L"x", m_pContext->NewNumberFromInt32(5)));
    VNExpressionEvaluator evaluator;
    EXPECT_EQ(nullptr, evaluator.GetContext());
    EXPECT_EQ(L"11", TextAndFree(evaluator, evaluator.Evaluate(m_pMachine, L"x * 2 + 1", nullptr, nullptr)));
    EXPECT_EQ(1, m_pCounter->m_nAsked);
    VNContext *pContext = evaluator.GetContext();
    ASSERT_NE(nullptr, pContext);
    EXPECT_EQ(L"11", TextAndFree(evaluator, evaluator.Reevaluate(nullptr, nullptr)));
    EXPECT_EQ(L"11", TextAndFree(evaluator, evaluator.Reevaluate(nullptr, nullptr)));
    EXPECT_EQ(1, m_pCounter->m_nAsked);
    // The names are read at each evaluation.
    Free(m_pMachine->SetMember(m_pContext, L"x", m_pContext->NewNumberFromInt32(6)));
    EXPECT_EQ(L"13", TextAndFree(evaluator, evaluator.Reevaluate(nullptr, nullptr)));
    EXPECT_EQ(1, m_pCounter->m_nAsked);
    // A new text is parsed again in the same context.
    EXPECT_EQ(L"6", TextAndFree(evaluator, evaluator.Evaluate(m_pMachine, L"x", nullptr, nullptr)));
    // The new text names x once, so one more parse brings the count from 1 to 2.
    EXPECT_EQ(2, m_pCounter->m_nAsked);
    EXPECT_EQ(pContext, evaluator.GetContext());
}

TEST_F(ExpressionEvaluatorTest, EachEvaluationTakesItsOwnThis)
{
    ASSERT_NE(nullptr, Run(L"class P { var a; P(int v) { a = v; } }"));
    ASSERT_FALSE(m_pContext->HasException()) << TakePending();
    VNObject *pFirst = Eval(L"new P(40)");
    VNObject *pSecond = Eval(L"new P(1)");
    ASSERT_NE(nullptr, pFirst);
    ASSERT_NE(nullptr, pSecond);
    VNExpressionEvaluator evaluator;
    // One compiled text serves both objects: 40 + 2 = 42 here, then 1 + 2 = 3 from Reevaluate with
    // the other "this".
    EXPECT_EQ(L"42", TextAndFree(evaluator, evaluator.Evaluate(m_pMachine, L"this.a + 2", pFirst, nullptr)));
    EXPECT_EQ(L"3", TextAndFree(evaluator, evaluator.Reevaluate(pSecond, nullptr)));
    Free(pFirst);
    Free(pSecond);
}

TEST_F(ExpressionEvaluatorTest, ARaisedExceptionIsReportedWithATracerAndKeptWithoutOne)
{
    VNExpressionEvaluator evaluator;
    KSystem::KParserErrorLogger errors;
    // With a tracer the exception becomes one logged error and nothing stays pending. The
    // Reevaluate below passes none, so the same failure has to be fetched from the evaluator.
    EXPECT_EQ(nullptr, evaluator.Evaluate(m_pMachine, L"1 + missing()", nullptr, &errors));
    EXPECT_EQ(1u, errors.GetErrorCount());
    EXPECT_FALSE(evaluator.HasException());
    EXPECT_EQ(nullptr, evaluator.GetException());

    EXPECT_EQ(nullptr, evaluator.Reevaluate(nullptr, nullptr));
    EXPECT_TRUE(evaluator.HasException());
    ASSERT_NE(nullptr, evaluator.GetException());
    std::wstring strMessage = TextOf(evaluator.GetException());
    EXPECT_NE(std::wstring::npos, strMessage.find(L"missing")) << strMessage;
    // It stays pending until cleared.
    EXPECT_EQ(nullptr, evaluator.Reevaluate(nullptr, nullptr));
    EXPECT_TRUE(evaluator.HasException());
    evaluator.ClearException();
    EXPECT_FALSE(evaluator.HasException());
    // Still the one error from the first call: the exceptions kept by the evaluator were not sent
    // to the earlier tracer.
    EXPECT_EQ(1u, errors.GetErrorCount());
}

TEST_F(ExpressionEvaluatorTest, ATextThatDoesNotParseKeepsNoScript)
{
    VNExpressionEvaluator evaluator;
    // A good text first, so that the null script after the failed Compile shows the old one was
    // dropped. Compile returns 0 for success and 1 for this failure.
    EXPECT_EQ(0, evaluator.Compile(m_pMachine, L"1 + 2"));
    EXPECT_NE(nullptr, evaluator.GetScript());
    // Parse errors go to the private tracer: nothing reaches the machine.
    EXPECT_EQ(1, evaluator.Compile(m_pMachine, L"(1 + 2"));
    EXPECT_EQ(nullptr, evaluator.GetScript());
    EXPECT_EQ(nullptr, evaluator.Evaluate(m_pMachine, L"3 ]", nullptr, nullptr));
    EXPECT_FALSE(evaluator.HasException());
    // With no script left there is nothing to run: the result is null, and the value of "1 + 2"
    // does not come back.
    EXPECT_EQ(nullptr, evaluator.Reevaluate(nullptr, nullptr));
    EXPECT_EQ(0u, m_pMachine->GetErrorCount());
    // An empty text has no value.
    EXPECT_EQ(nullptr, evaluator.Evaluate(m_pMachine, L"", nullptr, nullptr));
    EXPECT_FALSE(evaluator.HasException());
    // Without a context nothing is pending.
    VNExpressionEvaluator fresh;
    EXPECT_FALSE(fresh.HasException());
    EXPECT_EQ(nullptr, fresh.Reevaluate(nullptr, nullptr));
}

} // namespace
} // namespace VelnorTest
