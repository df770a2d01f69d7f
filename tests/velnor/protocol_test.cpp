// The default value protocol, the plain and holder releases, and the
// release of a value whose constructor threw.
#include "velnor_fixture.h"

#include "dump_buffer.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace VelnorTest {

using ProtocolTest = VelnorFixture;

// Checks how a bare VNObject answers when its class overrides next to nothing, and then how values
// are counted and destroyed. Most refusals show up as a null result plus a pending message, which
// TakePending reads and empties so that the next check starts afresh. Destruction is observed from
// outside: a Probe built with a counter address adds to that counter when it dies. The later tests
// release one value from several threads, release through a holder with and without a context, and
// let a constructor throw.
TEST_F(ProtocolTest, ConversionsAndCopiesOfAPlainObject)
{
    Probe *pProbe = new Probe();
    KSystem::KString str;
    EXPECT_FALSE(pProbe->ToString(str));
    EXPECT_EQ(L"<abstract object>", Text(str));
    DumpBuffer dump;
    pProbe->WriteDump(dump.File(), 5, L"");
    EXPECT_EQ("", dump.Text());

    EXPECT_FALSE(pProbe->Equals(nullptr));
    // The added count is for the reference to hold, so pProbe's own count is still there after
    // pReference is freed.
    VNObject *pReference = m_pContext->NewReference(pProbe->AddRef());
    EXPECT_TRUE(pProbe->Equals(pReference));
    VNObject *pEqual = pProbe->OperatorEqual(m_pContext, pReference);
    EXPECT_EQ(L"true", TextOf(pEqual));
    Free(pEqual);
    pEqual = pProbe->OperatorEqual(m_pContext, nullptr);
    EXPECT_EQ(L"false", TextOf(pEqual));
    Free(pEqual);
    Free(pReference);

    // Both variables start at a value other than zero, so the zeros expected below prove that a
    // failed conversion writes its output and does not merely leave it alone.
    int64_t n = 7;
    double r = 7.0;
    EXPECT_TRUE(pProbe->AsBoolean());
    EXPECT_TRUE(pProbe->IsObject());
    EXPECT_FALSE(pProbe->AsInteger(n));
    EXPECT_EQ(0, n);
    EXPECT_FALSE(pProbe->AsNumber(r));
    EXPECT_EQ(0.0, r);
    // The defaults do not share one failure code: the setters answer 1, CopyFrom of the object
    // itself 0, and the stream and XML calls -1. A caller cannot test them all in the same way.
    EXPECT_EQ(1, pProbe->SetInteger(3));
    EXPECT_EQ(1, pProbe->SetNumber(3.0));
    EXPECT_EQ(1, pProbe->SetString(L"3"));
    EXPECT_EQ(0, pProbe->CopyFrom(m_pContext, pProbe));
    EXPECT_EQ(-1, pProbe->WriteToStream(m_pContext, nullptr));
    EXPECT_EQ(-1, pProbe->WriteToXML(m_pContext, nullptr));
    EXPECT_EQ(-1, pProbe->ReadFromStream(m_pContext, nullptr));
    EXPECT_EQ(-1, pProbe->ReadFromXML(m_pContext, nullptr));
    EXPECT_EQ(nullptr, pProbe->Duplicate(m_pContext));
    EXPECT_EQ(nullptr, pProbe->GetScriptClassName());
    EXPECT_EQ(pProbe, pProbe->Dereference());
    // Unlike Duplicate above, this null comes with a raised exception. TakePending has to empty it
    // before HasException can be false.
    EXPECT_EQ(nullptr, pProbe->RemoveMember(m_pContext, L"x"));
    EXPECT_EQ(L"メンバの削除は禁止されています", TakePending());
    EXPECT_FALSE(m_pContext->HasException());
    Free(pProbe);
}

TEST_F(ProtocolTest, RaisingOperatorDefaults)
{
    typedef VNObject *(VNObject::*Unary)(VNContext *);
    typedef VNObject *(VNObject::*Binary)(VNContext *, VNObject *);
    struct UnaryCase
    {
        Unary pfn;
        const wchar_t *pwszMessage;
    };
    struct BinaryCase
    {
        Binary pfn;
        const wchar_t *pwszMessage;
    };
    static const UnaryCase s_aUnary[] = {
        {&VNObject::OperatorPlus, L"未定義の前置 + 演算子です"},
        {&VNObject::OperatorNegate, L"未定義の前置 - 演算子です"},
        {&VNObject::OperatorBitNot, L"未定義の前置 ~ 演算子です"},
        {&VNObject::OperatorIncrement, L"未定義のインクリメント演算子です"},
        {&VNObject::OperatorDecrement, L"未定義のデクリメント演算子です"},
    };
    static const BinaryCase s_aBinary[] = {
        {&VNObject::OperatorMul, L"未定義の * 演算子です"},
        {&VNObject::OperatorDiv, L"未定義の / 演算子です"},
        {&VNObject::OperatorMod, L"未定義の % 演算子です"},
        {&VNObject::OperatorAdd, L"未定義の + 演算子です"},
        {&VNObject::OperatorSub, L"未定義の - 演算子です"},
        {&VNObject::OperatorShiftLeft, L"未定義の << 演算子です"},
        {&VNObject::OperatorShiftRightArithmetic, L"未定義の >> 演算子です"},
        {&VNObject::OperatorShiftRight, L"未定義の >>> 演算子です"},
        {&VNObject::OperatorBitAnd, L"未定義の & 演算子です"},
        {&VNObject::OperatorBitOr, L"未定義の | 演算子です"},
        {&VNObject::OperatorBitXor, L"未定義の ^ 演算子です"},
        {&VNObject::OperatorGreaterEqual, L"未定義の >= 演算子です"},
        {&VNObject::OperatorGreaterThan, L"未定義の > 演算子です"},
        {&VNObject::OperatorLessEqual, L"未定義の <= 演算子です"},
        {&VNObject::OperatorLessThan, L"未定義の < 演算子です"},
        {&VNObject::OperatorMove, L"未定義の代入演算子です"},
    };
    Probe *pProbe = new Probe();
    VNObject *pOther = Int(2);
    for (const UnaryCase &c : s_aUnary)
    {
        // The message must be taken in each round: a pending exception is not replaced by a later
        // one, so a message left behind would be compared with the next operator's text.
        EXPECT_EQ(nullptr, (pProbe->*c.pfn)(m_pContext));
        EXPECT_EQ(c.pwszMessage, TakePending());
    }
    for (const BinaryCase &c : s_aBinary)
    {
        EXPECT_EQ(nullptr, (pProbe->*c.pfn)(m_pContext, pOther));
        EXPECT_EQ(c.pwszMessage, TakePending());
    }
    // Sixteen refused binary calls have had pOther as their right operand, and its count is still
    // the one it was created with. The caller keeps ownership even when the operator fails.
    EXPECT_EQ(1, pOther->GetReferenceCount()) << "operators consume nothing";
    Free(pOther);
    Free(pProbe);
}

// These three calls take over the value they are given, so the refusal itself has to free it; the
// counter going 1, 2, 3 shows that. SetElementAt refuses silently, while SetMember and
// DefineMember also raise.
TEST_F(ProtocolTest, ConsumingDefaultsFreeTheirValue)
{
    Probe *pProbe = new Probe();
    int nDestroyed = 0;
    EXPECT_EQ(nullptr, pProbe->SetElementAt(m_pContext, 0, new Probe(nullptr, &nDestroyed)));
    EXPECT_EQ(1, nDestroyed);
    EXPECT_FALSE(m_pContext->HasException());
    EXPECT_EQ(nullptr, pProbe->SetMember(m_pContext, L"a", new Probe(nullptr, &nDestroyed)));
    EXPECT_EQ(2, nDestroyed);
    EXPECT_EQ(L"メンバの変更は禁止されています", TakePending());
    EXPECT_EQ(nullptr, pProbe->DefineMember(m_pContext, L"a", new Probe(nullptr, &nDestroyed)));
    EXPECT_EQ(3, nDestroyed);
    EXPECT_EQ(L"メンバの作成は禁止されています", TakePending());
    Free(pProbe);
}

TEST_F(ProtocolTest, CompoundAssignmentStopsAtTheOperatorAndKeepsTheFirstRaise)
{
    Probe *pProbe = new Probe();
    VNObject *pOther = Int(3);
    EXPECT_EQ(nullptr, pProbe->OperatorMoveMul(m_pContext, pOther));
    // The message is that of the multiplication and not of the assignment, so the assignment was
    // never tried. Pending reads without clearing, which leaves the exception in place for the
    // second raise.
    EXPECT_EQ(L"未定義の * 演算子です", Pending());
    // A second raise never replaces the first.
    EXPECT_EQ(nullptr, pProbe->OperatorMoveAdd(m_pContext, pOther));
    EXPECT_EQ(L"未定義の * 演算子です", TakePending());

    // An Integer's compound assignment goes through the operator and the
    // assignment: the value stays in place.
    VNObject *pByte = Int(100, VNInteger::kindInt8);
    // 100 * 3 is 300, which does not fit in eight bits and wraps to 300 - 256 = 44. The result is
    // the same object as pByte but carries a count of its own, hence the two frees below.
    VNObject *pResult = pByte->OperatorMoveMul(m_pContext, pOther);
    EXPECT_EQ(pByte, pResult);
    EXPECT_EQ(L"44", TextOf(pByte));
    Free(pResult);
    Free(pByte);
    Free(pOther);
    Free(pProbe);
}

TEST_F(ProtocolTest, ConcurrentReleasesDestroyOnce)
{
    int nDestroyed = 0;
    Probe *pProbe = new Probe(nullptr, &nDestroyed);
    // The object starts with one count and gets 20000 more. The two threads give back 10000 each,
    // so exactly the first count must be left and nothing may be destroyed before the last
    // Release.
    for (int i = 0; i < 20000; i++)
        pProbe->AddRef();
    ASSERT_EQ(20001, pProbe->GetReferenceCount());
    std::atomic<bool> bGo(false);
    auto release = [&]() {
        // Both threads wait here until bGo is set, so that their releases overlap instead of the
        // first thread finishing before the second has started.
        while (!bGo.load())
            std::this_thread::yield();
        for (int i = 0; i < 10000; i++)
            VNObject::Release(pProbe);
    };
    std::thread a(release);
    std::thread b(release);
    bGo = true;
    a.join();
    b.join();
    EXPECT_EQ(0, nDestroyed);
    EXPECT_EQ(1, pProbe->GetReferenceCount());
    VNObject::Release(pProbe);
    EXPECT_EQ(1, nDestroyed);
    VNObject::Release(nullptr);
}

TEST_F(ProtocolTest, CountsStayRightUnderEightThreads)
{
    VNObject *pValue = Int(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
    {
        threads.emplace_back([pValue]() {
            for (int i = 0; i < 100000; i++)
            {
                // Each thread gives back only what it added, and the test keeps its own count
                // throughout, so the value cannot die during the loops. A lost update would leave
                // the final count different from 1.
                pValue->AddRef();
                VNObject::Release(pValue);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(1, pValue->GetReferenceCount());
    Free(pValue);
}

TEST_F(ProtocolTest, HolderReleasesThroughItsContext)
{
    {
        // A null value still goes to the context.
        VNObjectHolder holder(nullptr, m_pContext);
    }
    int nBefore = m_pContext->GetCachedCount(VNObject::typeInteger);
    {
        VNObjectHolder holder(Int(5), m_pContext);
    }
    // With a context the holder's value ends in that context's cache, seen as one more cached
    // Integer.
    EXPECT_EQ(nBefore + 1, m_pContext->GetCachedCount(VNObject::typeInteger)) << "the context recycled it";
    int nDestroyed = 0;
    {
        VNObjectHolder holder(new Probe(nullptr, &nDestroyed));
        // Assign releases the value held so far, which makes the counter 1; the end of the scope
        // releases the second one. No context is needed for either.
        holder.Assign(new Probe(nullptr, &nDestroyed));
        EXPECT_EQ(1, nDestroyed);
    }
    EXPECT_EQ(2, nDestroyed);
}

namespace {

class ThrowingValue : public VNObject
{
public:
    // The base is complete when the body throws, so the language runs the base destructor and then
    // hands the block to the matching operator delete. That path is what the test below measures.
    ThrowingValue() : VNObject(nullptr, typeOther) { throw std::runtime_error("no"); }
    VNObject *CloneDeep(VNContext *) override { return nullptr; }
};

} // namespace

TEST_F(ProtocolTest, ConstructorThatThrowsReturnsItsBlock)
{
    // A trial request of the same size shows which block the heap would give next. Freed again, it
    // is there for the throwing new; had that kept it, the request afterwards would get another
    // address.
    void *pProbe = nslHeapAllocate(nullptr, sizeof(ThrowingValue), 0);
    nslHeapFree(nullptr, pProbe, 0);
    EXPECT_THROW(new ThrowingValue(), std::runtime_error);
    // The block went back: the same request gets the same first-fit block.
    void *pAgain = nslHeapAllocate(nullptr, sizeof(ThrowingValue), 0);
    EXPECT_EQ(pProbe, pAgain);
    nslHeapFree(nullptr, pAgain, 0);
}

} // namespace VelnorTest
