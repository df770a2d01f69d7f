// Tag processors: the tag table built from a registration list, and the
// expression operations over the kernel's script context.
#include <gtest/gtest.h>

#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_lumic_processor.h"
#include "support/scenario_host.h"
#include "velnor/vn_class.h"
#include "velnor/vn_code.h"
#include "velnor/vn_context.h"

#include <memory>

using namespace CalvoriaGL;
using CalvoriaTest::ScenarioHost;
using CalvoriaTest::TestProcessor;

namespace {

// The handlers are compared by address and are not run here; their different return values keep
// the bodies distinct, so a linker that folds identical functions cannot merge two of them and
// blur the address checks.
int HandlerA(CGLLumicProcessor *, CGLThread *, CGLCode *)
{
    return 11;
}
int HandlerB(CGLLumicProcessor *, CGLThread *, CGLCode *)
{
    return 12;
}
int HandlerC(CGLLumicProcessor *, CGLThread *, CGLCode *)
{
    return 13;
}

// Members are destroyed in reverse order of declaration, so the thread goes first, while the
// processor and the host it was started on still exist. Keep the host as the first member.
class ScenarioExpressions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Adding the processor to the kernel is what gives its expression operations a script
        // context; a processor that was not added returns the callers' defaults, as the test
        // without a kernel shows.
        m_host.Kernel().AddProcessor(&m_processor);
        m_strModule = m_host.WriteModule(L"expr.xmlcgl", "<nop/>");
        m_pThread.reset(m_host.StartThread(m_strModule));
        ASSERT_NE(nullptr, m_pThread);
    }

    // Builds a free-standing element that the caller owns. EvaluateCondition takes the condition
    // text as an argument of its own, so tests pass the same text again next to the element.
    std::unique_ptr<CGLCode> Element(const wchar_t *pwszCond)
    {
        std::unique_ptr<CGLCode> pCode(new CGLCode);
        pCode->SetTag(L"if");
        pCode->SetAttribute(L"cond", pwszCond);
        return pCode;
    }

    ScenarioHost m_host;
    TestProcessor m_processor{nullptr, L"test"};
    std::wstring m_strModule;
    std::unique_ptr<CGLThread> m_pThread;
};

} // namespace

TEST(ScenarioProcessor, TagListsRunFromTheLastRecordAndAllAreFound)
{
    // A null list head is a valid, empty list: lookups give null and the name still works.
    TestProcessor empty(nullptr, L"empty");
    EXPECT_EQ(nullptr, empty.FindTagHandler(L"a"));
    EXPECT_EQ(nullptr, empty.FindTagHandler(L""));
    EXPECT_STREQ(L"empty", empty.GetProcessorName());

    // The records are linked in place through m_pNext, so they are declared before the processor
    // that reads the list and outlive it.
    CGLTagRecord a{L"alpha", reinterpret_cast<const void *>(&HandlerA), nullptr};
    CGLTagRecord b{L"al", reinterpret_cast<const void *>(&HandlerB), nullptr};
    CGLTagRecord c{L"beta", reinterpret_cast<const void *>(&HandlerC), nullptr};
    CGLTagRecord *pHead = nullptr;
    // RegisterTag puts the record in front and returns the head that was there before: null for a,
    // then a for b, then b for c. The list then reads c, b, a, null.
    EXPECT_EQ(nullptr, RegisterTag(pHead, a));
    EXPECT_EQ(&a, RegisterTag(pHead, b));
    EXPECT_EQ(&b, RegisterTag(pHead, c));
    ASSERT_EQ(&c, pHead);
    EXPECT_EQ(&b, c.m_pNext);
    EXPECT_EQ(&a, b.m_pNext);
    EXPECT_EQ(nullptr, a.m_pNext);

    TestProcessor processor(pHead, L"abc");
    EXPECT_EQ(&HandlerA, processor.FindTagHandler(L"alpha"));
    EXPECT_EQ(&HandlerB, processor.FindTagHandler(L"al"));
    EXPECT_EQ(&HandlerC, processor.FindTagHandler(L"beta"));
    // Only whole names match. "alp" begins "alpha" and itself begins with "al", both registered,
    // so a lookup that stops at a common prefix would return a handler here.
    EXPECT_EQ(nullptr, processor.FindTagHandler(L"alp"));
    // Matching is case-sensitive.
    EXPECT_EQ(nullptr, processor.FindTagHandler(L"Alpha"));
    EXPECT_EQ(nullptr, processor.FindTagHandler(L""));
}

TEST(ScenarioProcessor, WithoutAKernelEveryOperationGivesItsDefault)
{
    TestProcessor processor(nullptr, L"lone");
    CGLCode code;
    // The condition is false and the default is true, so a true answer can only be the default. No
    // script is attached to the element either.
    EXPECT_TRUE(processor.EvaluateCondition(nullptr, &code, L"1==2", true));
    EXPECT_EQ(nullptr, code.GetAttachedObject());
    EXPECT_EQ(5, processor.EvaluateInteger(nullptr, L"1+2", 5));
    EXPECT_STREQ(L"d", CGLTextOf(processor.EvaluateString(nullptr, L"1", L"d")));
    // Without a kernel the text comes back unexpanded, where the fixture with a kernel turns the
    // same text into "3". Null still becomes an empty string.
    EXPECT_STREQ(L"%(1+2)", CGLTextOf(processor.ExpandText(nullptr, L"%(1+2)")));
    EXPECT_STREQ(L"", CGLTextOf(processor.ExpandText(nullptr, nullptr)));
    Velnor::VNObjectHolder holder = processor.EvaluateValue(nullptr, L"1");
    EXPECT_EQ(nullptr, holder.m_pValue);
    EXPECT_EQ(nullptr, holder.m_pContext);
}

TEST_F(ScenarioExpressions, TextExpansion)
{
    // A parenthesis after the percent sign is evaluated as far as its matching bracket, so
    // "%(1+(2*2))!" gives "5!". Before another character the sign is dropped and the character
    // kept, which makes "%%" one sign; a sign at the very end vanishes.
    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszExpected;
    } cases[] = {
        {L"%(1+2)", L"3"},    {L"%%", L"%"},           {L"%b", L"b"}, {L"a%", L"a"}, {L"x%(2*3)y%(\"z\")", L"x6yz"},
        {L"plain", L"plain"}, {L"%(1+(2*2))!", L"5!"}, {L"", L""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.pwszExpected, CGLTextOf(m_processor.ExpandText(m_pThread.get(), c.pwszText)))
            << CGLTextOf(KSystem::KString(c.pwszText));
    // Null text expands to an empty string, just as empty text does.
    EXPECT_STREQ(L"", CGLTextOf(m_processor.ExpandText(m_pThread.get(), nullptr)));
}

TEST_F(ScenarioExpressions, ConditionsCompileOncePerElement)
{
    // The unclosed bracket cannot compile. The element has to remember that failure, or each
    // evaluation would compile and report again.
    auto pBroken = Element(L"(1");
    for (int i = 0; i < 3; ++i)
    {
        // Both defaults are tried on each pass, so the answer is seen to follow the caller and not
        // a stored result.
        EXPECT_FALSE(m_processor.EvaluateCondition(m_pThread.get(), pBroken.get(), L"(1", false));
        EXPECT_TRUE(m_processor.EvaluateCondition(m_pThread.get(), pBroken.get(), L"(1", true));
    }
    // Six evaluations of the broken condition leave one error.
    EXPECT_EQ(1u, m_host.Errors().m_nErrors);

    // Equal text on two elements is not shared: each gets an attached script of its own.
    auto pFirst = Element(L"2>1");
    auto pSecond = Element(L"2>1");
    EXPECT_TRUE(m_processor.EvaluateCondition(m_pThread.get(), pFirst.get(), L"2>1", false));
    EXPECT_TRUE(m_processor.EvaluateCondition(m_pThread.get(), pSecond.get(), L"2>1", false));
    ASSERT_NE(nullptr, pFirst->GetAttachedObject());
    EXPECT_NE(pFirst->GetAttachedObject(), pSecond->GetAttachedObject());
    // The compiled text stands, whatever text later calls pass.
    EXPECT_TRUE(m_processor.EvaluateCondition(m_pThread.get(), pFirst.get(), L"1>2", false));

    // A copy compiles its own script and outlives the original.
    CGLCode copy;
    // The copy takes tag and attributes but not the attached script, so it starts uncompiled.
    ASSERT_EQ(0, copy.CopyFrom(*pFirst));
    EXPECT_EQ(nullptr, copy.GetAttachedObject());
    // The original goes before the copy is evaluated, so a copy that leaned on the original's
    // script would fail here.
    pFirst.reset();
    EXPECT_TRUE(m_processor.EvaluateCondition(m_pThread.get(), &copy, L"2>1", false));
    EXPECT_NE(nullptr, KSystem::TypedCast<Velnor::VNScript>(copy.GetAttachedObject()));
}

TEST_F(ScenarioExpressions, TheDefaultObjectIsThisWithoutAnInstance)
{
    Velnor::VNContext *pContext = m_host.Kernel().GetContext();
    Velnor::VNClass *pMapClass = pContext->GetClassAt(Velnor::VNContext::classHashMap);
    ASSERT_NE(nullptr, pMapClass);
    // Construct hands back a reference that this test has to release.
    Velnor::VNObject *pMap = pMapClass->Construct(pContext, nullptr);
    ASSERT_NE(nullptr, pMap);
    EXPECT_EQ(0, pMap->SetIntegerMember(pContext, L"score", 42));
    m_host.Kernel().SetDefaultObject(pMap);
    // Once the kernel has the object as its default, the test gives up its own reference. The
    // reads below depend on the kernel holding one itself.
    Velnor::VNObject::Release(pMap);
    // The fallback is 0, so 42 can only come from the map, reached as "this" although no instance
    // was set.
    EXPECT_EQ(42, m_processor.EvaluateInteger(m_pThread.get(), L"this.score", 0));
    auto pCode = Element(L"this.score == 42");
    EXPECT_TRUE(m_processor.EvaluateCondition(m_pThread.get(), pCode.get(), L"this.score == 42", false));
}

TEST_F(ScenarioExpressions, FailuresGiveDefaultsAndLeaveNothingPending)
{
    Velnor::VNContext *pContext = m_host.Kernel().GetContext();
    EXPECT_EQ(7, m_processor.EvaluateInteger(m_pThread.get(), L"nosuch()", 7));
    // An exception left pending in the shared context would spoil later evaluations, so the
    // failing call has to clear it after reporting. The sum evaluated next shows that the context
    // still works.
    EXPECT_FALSE(pContext->HasException());
    EXPECT_FALSE(m_host.Errors().m_lines.empty());
    EXPECT_EQ(3, m_processor.EvaluateInteger(m_pThread.get(), L"1+2", 0));

    EXPECT_DOUBLE_EQ(2.5, m_processor.EvaluateNumber(m_pThread.get(), L"nosuch()", 2.5));
    // The real operand makes this a real division, 0.5; the fallback of 0 would show if the
    // evaluation had failed.
    EXPECT_DOUBLE_EQ(0.5, m_processor.EvaluateNumber(m_pThread.get(), L"1/2.0", 0));
    EXPECT_STREQ(L"dflt", CGLTextOf(m_processor.EvaluateString(m_pThread.get(), L"nosuch()", L"dflt")));
    EXPECT_STREQ(L"ab", CGLTextOf(m_processor.EvaluateString(m_pThread.get(), L"\"a\"+\"b\"", L"")));
    EXPECT_TRUE(m_processor.EvaluateBoolean(m_pThread.get(), L"nosuch()", true));
    // The default is true, so false shows that the expression was evaluated.
    EXPECT_FALSE(m_processor.EvaluateBoolean(m_pThread.get(), L"1>2", true));
    EXPECT_FALSE(pContext->HasException());
}
