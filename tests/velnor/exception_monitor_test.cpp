// Exception classes by name, object monitors and synchronized calls, the
// structure cast of calls, the owner and debug listener, reports of the
// pending exception and the machine's class table.
#include "velnor_fixture.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_string_parser.h"
#include "velnor/system/vn_structured_pointer_class.h"

#include <atomic>
#include <thread>
#include <vector>

namespace VelnorTest {

namespace {

// An array-like argument list for Construct.
class ArgArray : public VNObject
{
public:
    // Keeps plain pointers and takes no references, so the objects in the list must outlive the
    // array. The null class passed to the base means the list itself has no script class.
    explicit ArgArray(std::vector<VNObject *> values) : VNObject(nullptr, typeOther), m_values(values) {}
    uint32_t GetElementCount() override { return (uint32_t)m_values.size(); }
    // A hit carries a new reference that the receiver has to release. Null comes back both for an
    // index past the end and for a stored null, so only the element count tells the two apart.
    VNObject *GetElementAt(VNContext *, uint32_t nIndex) override
    {
        return nIndex < m_values.size() && m_values[nIndex] != nullptr ? m_values[nIndex]->AddRef() : nullptr;
    }
    VNObject *CloneDeep(VNContext *) override { return nullptr; }

private:
    std::vector<VNObject *> m_values;
};

std::wstring ClassNameOf(VNObject *pValue)
{
    return pValue != nullptr && pValue->GetClass() != nullptr ? Text(pValue->GetClass()->GetName()) : L"<none>";
}

// What a native saw of its call.
struct CallRecord
{
    // Both pointers are kept for comparison only and hold no reference.
    VNObject *pThis = nullptr;
    VNContext *pOwner = nullptr;
    int32_t nCount = 0;
    int nCalls = 0;
};
// Global because a native is a plain function pointer and has no other way to reach the test's
// locals. Tests clear it with "g_call = {}" before a call whose count or nulls they check.
CallRecord g_call;

// Reads the monitor from inside the call, the one moment at which the lock of a synchronized call
// can be seen. Context and level count are copied out, because the owner record may be gone when
// the test looks.
VNObject *RecordingNative(VNContext *, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    g_call.nCalls++;
    g_call.pThis = pThis;
    VNObject::MonitorOwner *pOwner = pThis != nullptr ? pThis->GetMonitorOwner() : nullptr;
    g_call.pOwner = pOwner != nullptr ? pOwner->m_pContext : nullptr;
    g_call.nCount = pOwner != nullptr ? pOwner->m_nCount : 0;
    return nullptr;
}

// A structure class whose cast gives a chosen object (or none).
class TestStructure : public VNStructuredPointerClass
{
public:
    TestStructure(VNClass *pMetaclass) : VNStructuredPointerClass(pMetaclass, L"S") {}
    // Ignores the value to be cast and hands out m_pResult with one added reference. The caller
    // must release it, which the tests check by expecting a count of 1 afterwards.
    VNObject *CastValue(VNContext *, VNObject *, int) override
    {
        return m_pResult != nullptr ? m_pResult->AddRef() : nullptr;
    }
    // Borrowed from the test, which frees it itself. Null stands for a failed cast.
    VNObject *m_pResult = nullptr;
};

// Keeps what the last report carried.
class RecordingErrors : public KSystem::KParserErrorInterface
{
public:
    void OnError(KSystem::KStringParser *pParser, const wchar_t *pwszMessage) override
    {
        m_nReports++;
        m_strMessage = pwszMessage;
        m_strFile = pParser->GetFileName() != nullptr ? pParser->GetFileName() : L"<none>";
        m_nIndex = pParser->GetIndex();
        m_nLength = pParser->GetLength();
    }
    int m_nReports = 0;
    std::wstring m_strMessage, m_strFile;
    uint32_t m_nIndex = 0, m_nLength = 0;
};

// One script text for the code place tests: any node at or above this
// address belongs to it.
KSystem::KString g_strScript(L"a\r\nbcd\r\ne");
// Only the addresses matter, the contents are not read. Elements 0 and 1 stand for nodes of the
// script above, element 2 for a node without a source.
char g_abNodes[4];
// On false the output is left untouched. On true it points to a literal and a global, so both stay
// valid after the return.
bool TestSourceOfNode(void *pNode, VNContext::SourceText &source)
{
    if (pNode != &g_abNodes[0] && pNode != &g_abNodes[1])
        return false;
    source.m_pwszFile = L"s.vn";
    source.m_pText = &g_strScript;
    return true;
}

// Polls until the predicate holds, for at most half a minute by the clock:
// what it waits for comes at once unless the machine is loaded.
template <class Predicate> bool WaitUntil(Predicate predicate)
{
    // The predicate is asked once more after the loop, so a success that arrives just at the
    // deadline still counts. It must therefore bear being called repeatedly, even after it has
    // held.
    const ULONGLONG nDeadline = ::GetTickCount64() + 30000;
    while (!predicate() && ::GetTickCount64() < nDeadline)
        ::Sleep(1);
    return predicate();
}

} // namespace

using ExceptionClassTest = VelnorFixture;

TEST_F(ExceptionClassTest, NamedClassesAreMadeOnceAndDeriveFromException)
{
    // A null class name selects the built-in exception class and defines nothing new.
    VNObject *pPlain = m_pContext->NewException(L"m", nullptr);
    EXPECT_EQ(ClassAt(VNContext::classException), pPlain->GetClass());
    Free(pPlain);

    // Has to come before the first NewException with this name, since that call is what defines
    // the class.
    EXPECT_EQ(nullptr, m_pMachine->FindClass(L"IOException"));
    VNObject *pIO = m_pContext->NewException(L"読めません", L"IOException");
    VNClass *pClass = m_pMachine->FindClass(L"IOException");
    ASSERT_NE(nullptr, pClass);
    EXPECT_NE(nullptr, KSystem::TypedCast<VNExceptionClass>(pClass));
    EXPECT_EQ(pClass, pIO->GetClass());
    EXPECT_EQ(ClassAt(VNContext::classException), pClass->GetBaseClass());
    EXPECT_TRUE(pClass->IsDefined());
    EXPECT_EQ(pClass, m_pMachine->DefineExceptionClass(L"IOException")) << "a second request finds the first class";
    EXPECT_EQ(L"読めません", TextOf(pIO));
    // The script class name stays "Exception" for a derived class too. The name of the concrete
    // class comes from GetClass, and InstanceOfName accepts both names.
    EXPECT_STREQ(L"Exception", pIO->GetScriptClassName());
    EXPECT_EQ(pIO, pIO->InstanceOfName(L"IOException"));
    EXPECT_EQ(pIO, pIO->InstanceOfName(L"Exception"));
    EXPECT_EQ(nullptr, pIO->InstanceOfName(L"NullPointerException"));
    Free(pIO);

    // Raising by name: the first raise stays.
    m_pContext->ThrowException(L"first", L"NullPointerException");
    m_pContext->ThrowException(L"second", L"IOException");
    // The class is read while the exception is still pending, as TakePending on the next line
    // clears it.
    EXPECT_EQ(L"NullPointerException", ClassNameOf(m_pContext->GetException()));
    EXPECT_EQ(L"first", TakePending());
}

TEST_F(ExceptionClassTest, ConstructionAndInit)
{
    VNClass *pClass = m_pMachine->DefineExceptionClass(L"IOException");
    VNObject *pText = m_pContext->NewString(L"壊れています");
    VNObject *pFive = Int(5);
    Probe probe;
    struct Case
    {
        std::vector<VNObject *> arguments;
        // Null marks a row in which construction has to fail. The text in the next field is then
        // the expected exception, and an empty one means that nothing was raised.
        const wchar_t *pwszMessage;
        const wchar_t *pwszRaised;
    } aCases[] = {
        {{}, L"", L""},
        {{pText}, L"壊れています", L""},
        {{pFive}, L"5", L""},
        {{nullptr}, nullptr, L"IOException の初期値が不正です"},
        {{&probe}, nullptr, L"IOException の初期値が不正です"},
        {{pText, pFive}, nullptr, L"IOException の構築引数が多すぎます"},
    };
    for (const Case &c : aCases)
    {
        ArgArray arguments(c.arguments);
        // The argument decides the outcome: the integer 5 becomes the message "5", no argument
        // gives an empty message, a null element or the probe is refused, and a second argument is
        // one too many.
        VNObject *pResult = pClass->Construct(m_pContext, &arguments);
        if (c.pwszMessage != nullptr)
        {
            ASSERT_NE(nullptr, pResult);
            EXPECT_EQ(pClass, pResult->GetClass());
            EXPECT_EQ(c.pwszMessage, TextOf(pResult));
        }
        else
            EXPECT_EQ(nullptr, pResult);
        EXPECT_EQ(c.pwszRaised, TakePending());
        Free(pResult);
    }
    ArgArray none({});
    // A missing argument list counts as an empty one.
    VNObject *pNoArguments = pClass->Construct(m_pContext, nullptr);
    EXPECT_EQ(L"", TextOf(pNoArguments));

    // "<init>" sets the message; a null argument empties it.
    VNObject *pInit = pClass->FindMethod(L"<init>");
    ASSERT_NE(nullptr, pInit);
    Free(pInit);
    // Only an alias of pText, so overwriting it further down loses no reference.
    VNObject *pArgument = pText;
    Free(m_pContext->CallMethodByName(pNoArguments, pClass, L"<init>", &pArgument, 1, 1));
    EXPECT_EQ(L"壊れています", TextOf(pNoArguments));
    // An object that wraps a null pointer, unlike the bare null element in the table above, which
    // is refused. From here on pArgument owns its value and is freed in the final loop.
    pArgument = m_pContext->NewPointer(nullptr, nullptr);
    Free(m_pContext->CallMethodByName(pNoArguments, pClass, L"<init>", &pArgument, 1, 1));
    EXPECT_EQ(L"", TextOf(pNoArguments));
    EXPECT_FALSE(m_pContext->HasException());
    for (VNObject *p : {pArgument, pNoArguments, pText, pFive})
        Free(p);
}

using MonitorTest = VelnorFixture;

TEST_F(MonitorTest, OwnershipIsPerContextAndReentrant)
{
    VNObject *pObject = new VNGenericObject(nullptr);
    VNContext other(m_pMachine);
    // The caller supplies the records, and the monitor points to the one it was entered with. That
    // record must stay alive until the last level is given back.
    VNObject::MonitorOwner first = {}, second = {};
    EXPECT_EQ(0, pObject->EnterMonitor(&first, m_pContext));
    // The context already owns the monitor, so this raises the level in the first record to 2 and
    // leaves the second unused.
    EXPECT_EQ(0, pObject->EnterMonitor(&second, m_pContext));
    EXPECT_EQ(&first, pObject->GetMonitorOwner()) << "the first record counts the levels";
    EXPECT_EQ(2, first.m_nCount);
    EXPECT_FALSE(pObject->ExitMonitor(&other)) << "another context changes nothing";
    // The result is true only when the monitor becomes free. This exit takes the level from 2 to 1
    // and so gives false; the one further down takes it to 0 and gives true.
    EXPECT_FALSE(pObject->ExitMonitor(m_pContext));
    EXPECT_EQ(1, first.m_nCount);

    // A competing context waits until the last level is given back.
    std::atomic<int> nEntered{0};
    std::thread competitor([&] {
        VNObject::MonitorOwner record = {};
        int nResult = pObject->EnterMonitor(&record, &other);
        // -1 keeps a failed enter apart from 0, which means that the thread is still waiting.
        nEntered = nResult == 0 ? 1 : -1;
        pObject->ExitMonitor(&other);
    });
    ::Sleep(60);
    // The pause gives the competitor time to block. If its thread starts late the count is 0 as
    // well, so a slow machine cannot fail this check.
    EXPECT_EQ(0, nEntered.load());
    EXPECT_TRUE(pObject->ExitMonitor(m_pContext));
    competitor.join();
    EXPECT_EQ(1, nEntered.load());
    EXPECT_EQ(nullptr, pObject->GetMonitorOwner());
    Free(pObject);
}

TEST_F(MonitorTest, WaitRules)
{
    m_pMachine->DefineExceptionClass(L"IllegalMonitorStateException");
    VNObject *pObject = new VNGenericObject(nullptr);
    // Results of a wait as this file expects them: 0 after a notify, 1 with an exception raised, 2
    // when the context was stopped, 4 when the time ran out.
    EXPECT_EQ(1, pObject->WaitMonitor(m_pContext, 10));
    EXPECT_EQ(L"IllegalMonitorStateException", ClassNameOf(m_pContext->GetException()));
    EXPECT_EQ(L"オブジェクトモニタを所有していません", TakePending());

    VNObject::MonitorOwner record = {};
    pObject->EnterMonitor(&record, m_pContext);
    // The second enter brings the level to 2, so that the waits below have more than one level to
    // give up and restore.
    pObject->EnterMonitor(&record, m_pContext);
    EXPECT_EQ(1, pObject->WaitMonitor(m_pContext, -1));
    EXPECT_EQ(L"IllegalArgumentException", ClassNameOf(m_pContext->GetException()));
    EXPECT_EQ(L"タイムアウト時間が負数です", TakePending());
    EXPECT_EQ(&record, pObject->GetMonitorOwner()) << "still held";

    // Nobody notifies, so the time limit ends this wait. All levels are given up for its duration,
    // not just one.
    EXPECT_EQ(4, pObject->WaitMonitor(m_pContext, 30));
    EXPECT_EQ(&record, pObject->GetMonitorOwner());
    EXPECT_EQ(2, record.m_nCount) << "the levels come back with the monitor";

    // A stopped context ends its wait with 2 and owns the monitor again.
    std::thread stopper([&] {
        ::Sleep(40);
        m_pContext->Abort();
    });
    // A timeout of 0 sets no limit, so it is the Abort from the other thread that ends this wait.
    EXPECT_EQ(2, pObject->WaitMonitor(m_pContext, 0));
    stopper.join();
    EXPECT_EQ(&record, pObject->GetMonitorOwner());
    // Abort leaves the context stopped; this puts it back to normal before it is used further.
    m_pContext->SetControlState(VNContext::controlNormal);
    // Two exits match the two enters, and the second one frees the monitor.
    pObject->ExitMonitor(m_pContext);
    EXPECT_TRUE(pObject->ExitMonitor(m_pContext));
    Free(pObject);
}

TEST_F(MonitorTest, NotifyWakesTheLatestWaiter)
{
    VNObject *pObject = new VNGenericObject(nullptr);
    VNContext contexts[2] = {VNContext(m_pMachine), VNContext(m_pMachine)};
    // -1 means that the waiter has not come back yet, since 0 is already the result of a
    // successful wake.
    std::atomic<int> anResults[2] = {{-1}, {-1}};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; i++)
    {
        std::atomic<bool> bHolding{false};
        // The index is captured by value because the loop changes it while the thread runs.
        // bHolding may be captured by reference, as the thread touches it last when setting it and
        // the loop body waits for that.
        waiters.emplace_back([&, i] {
            VNObject::MonitorOwner record = {};
            pObject->EnterMonitor(&record, &contexts[i]);
            // Set while the monitor is held. The test's own EnterMonitor below can then succeed
            // only after WaitMonitor has let go, which puts waiter 0 in the queue before waiter 1.
            bHolding = true;
            int nResult = pObject->WaitMonitor(&contexts[i], 0);
            pObject->ExitMonitor(&contexts[i]);
            // Stored after the exit, so a test that sees the result knows that this waiter has
            // already given the monitor back.
            anResults[i] = nResult;
        });
        ASSERT_TRUE(WaitUntil([&] { return bHolding.load(); }));
        // Once the monitor can be had, the waiter is parked inside wait.
        VNObject::MonitorOwner mine = {};
        ASSERT_EQ(0, pObject->EnterMonitor(&mine, m_pContext));
        pObject->ExitMonitor(m_pContext);
    }
    pObject->NotifyMonitor();
    EXPECT_TRUE(WaitUntil([&] { return anResults[1].load() == 0; })) << "the later waiter wakes";
    ::Sleep(30);
    // The pause before this gives a wrongly woken first waiter time to show itself.
    EXPECT_EQ(-1, anResults[0].load()) << "the earlier one stays queued";
    pObject->NotifyMonitorAll(VNObject::Monitor::kindWait);
    EXPECT_TRUE(WaitUntil([&] { return anResults[0].load() == 0; }));
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(nullptr, pObject->GetMonitorOwner());
    Free(pObject);
}

using CallTest = VelnorFixture;

TEST_F(CallTest, SynchronizedCallsHoldTheMonitor)
{
    VNFunctionPrototype prototype;
    prototype.m_pfnNative = &RecordingNative;
    prototype.m_nFlags = VNFunctionPrototype::flagSynchronized;
    VNObject *pObject = new VNGenericObject(nullptr);
    // The reference object gets its own count on pObject, which is why both are freed at the end.
    VNObject *pRef = m_pContext->NewReference(pObject->AddRef());
    g_call = {};
    m_pContext->CallPrototype(&prototype, pRef, nullptr, 0, 1);
    EXPECT_EQ(pObject, g_call.pThis);
    EXPECT_EQ(m_pContext, g_call.pOwner) << "the dereferenced this is locked";
    EXPECT_EQ(1, g_call.nCount);
    EXPECT_EQ(nullptr, pObject->GetMonitorOwner()) << "and unlocked after the call";

    // Nested through the same context counts up; a null this takes none.
    VNObject::MonitorOwner outer = {};
    pObject->EnterMonitor(&outer, m_pContext);
    // The level goes from 1 to 2 for the call and back to 1 after it, still counted in the outer
    // record.
    m_pContext->CallPrototype(&prototype, pObject, nullptr, 0, 1);
    EXPECT_EQ(2, g_call.nCount);
    EXPECT_EQ(1, outer.m_nCount);
    pObject->ExitMonitor(m_pContext);
    // Cleared so that the count of 1 below proves that the native ran even without an object to
    // lock.
    g_call = {};
    m_pContext->CallPrototype(&prototype, nullptr, nullptr, 0, 1);
    EXPECT_EQ(1, g_call.nCalls);
    EXPECT_EQ(nullptr, g_call.pOwner);

    // A pure function still gives the monitor back.
    prototype.m_pfnNative = nullptr;
    m_pContext->CallPrototype(&prototype, pObject, nullptr, 0, 1);
    EXPECT_EQ(L"純粋仮想関数を呼び出しています", TakePending());
    EXPECT_EQ(nullptr, pObject->GetMonitorOwner());
    Free(pRef);
    Free(pObject);
}

TEST_F(CallTest, StructureFunctionsCastThis)
{
    VNStructureClass *pStructureClass = new VNStructureClass(m_pClass);
    Register(VNContext::classStructure, pStructureClass);
    // The context is replaced after the registration, so that the calls run in one created with
    // the structure class already in the machine.
    delete m_pContext;
    m_pContext = new VNContext(m_pMachine);
    TestStructure *pStructure = new TestStructure(m_pClass);
    VNObject *pOriginal = new VNGenericObject(nullptr);
    VNObject *pCast = new VNGenericObject(nullptr);
    VNFunctionPrototype prototype;
    prototype.m_pfnNative = &RecordingNative;
    prototype.m_pOwnerClass = pStructure;

    struct Case
    {
        // The cast needs both a structure pointer class as owner and a call flag of 1. The third
        // row lacks the flag and the fourth has the structure class itself as owner, so both pass
        // the original object through.
        VNClass *pOwner;
        VNObject *pCastResult;
        uint32_t nFlags;
        VNObject *pSeen;
        const wchar_t *pwszRaised;
    } aCases[] = {
        {pStructure, pCast, 1, pCast, L""},
        {pStructure, nullptr, 1, nullptr, L"S へ変換できません"},
        {pStructure, pCast, 0, pOriginal, L""},
        {pStructureClass, pCast, 1, pOriginal, L""},
    };
    for (const Case &c : aCases)
    {
        // Clearing the record makes a null pThis and a count of 0 mean that the native did not
        // run, as expected in the second row.
        g_call = {};
        prototype.m_pOwnerClass = c.pOwner;
        pStructure->m_pResult = c.pCastResult;
        EXPECT_EQ(nullptr, m_pContext->CallPrototype(&prototype, pOriginal, nullptr, 0, c.nFlags));
        EXPECT_EQ(c.pSeen, g_call.pThis);
        EXPECT_EQ(c.pSeen != nullptr ? 1 : 0, g_call.nCalls) << "a failed cast runs nothing";
        EXPECT_EQ(c.pwszRaised, TakePending());
    }
    EXPECT_EQ(1, pCast->GetReferenceCount()) << "the cast value is given back";
    Free(pCast);
    Free(pOriginal);
    Free(pStructure);
}

// A host function that fails with a C++ exception instead of a script one.
struct HostFailure
{
    int nCode;
};
VNObject *ThrowingNative(VNContext *, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // Recorded before the throw, so the test can tell that the native was reached and with which
    // object.
    g_call.nCalls++;
    g_call.pThis = pThis;
    throw HostFailure{7};
}

TEST_F(CallTest, HostExceptionsGiveBackTheMonitorAndTheCast)
{
    VNStructureClass *pStructureClass = new VNStructureClass(m_pClass);
    Register(VNContext::classStructure, pStructureClass);
    delete m_pContext;
    m_pContext = new VNContext(m_pMachine);
    TestStructure *pStructure = new TestStructure(m_pClass);
    VNObject *pCast = new VNGenericObject(nullptr);
    pStructure->m_pResult = pCast;

    struct Case
    {
        const char *pszName;
        VNClass *pOwner;
        // Null stands for the object made inside the loop, which does not exist yet when the table
        // is built.
        VNObject *pExpectedThis;
    } aCases[] = {
        {"synchronized", nullptr, nullptr},
        {"synchronized structure function", pStructure, pCast},
    };
    for (const Case &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        // A new object for each row, so a monitor left held by one row cannot disturb the next.
        VNObject *pObject = new VNGenericObject(nullptr);
        VNFunctionPrototype prototype;
        prototype.m_pfnNative = &ThrowingNative;
        prototype.m_nFlags = VNFunctionPrototype::flagSynchronized;
        prototype.m_pOwnerClass = c.pOwner;
        g_call = {};
        // The exception reaches the caller as it was thrown.
        int nCaught = 0;
        try
        {
            m_pContext->CallPrototype(&prototype, pObject, nullptr, 0, 1);
        }
        catch (const HostFailure &failure)
        {
            nCaught = failure.nCode;
        }
        EXPECT_EQ(7, nCaught);
        EXPECT_EQ(1, g_call.nCalls);
        EXPECT_EQ(c.pExpectedThis != nullptr ? c.pExpectedThis : pObject, g_call.pThis);
        EXPECT_EQ(1, pCast->GetReferenceCount()) << "the cast value is given back";
        // A monitor still held would make the other thread wait for ever:
        // that thread is started only once the monitor is seen free (a held
        // one points into a finished frame, so the object is left alone).
        EXPECT_EQ(nullptr, pObject->GetMonitorOwner()) << "the monitor is given back";
        if (pObject->GetMonitorOwner() != nullptr)
            continue;
        VNContext other(m_pMachine);
        std::atomic<bool> bTaken{false};
        // Captures locals of the loop body by reference, so it must be joined before the body
        // ends.
        std::thread taker([&] {
            VNObject::MonitorOwner record = {};
            if (pObject->EnterMonitor(&record, &other) == 0)
            {
                bTaken = true;
                pObject->ExitMonitor(&other);
            }
        });
        const ULONGLONG nDeadline = ::GetTickCount64() + 60000;
        while (!bTaken.load() && ::GetTickCount64() < nDeadline)
            ::Sleep(1);
        EXPECT_TRUE(bTaken.load()) << "another thread takes the monitor";
        taker.join();
        EXPECT_EQ(nullptr, pObject->GetMonitorOwner());
        Free(pObject);
    }
    Free(pCast);
    Free(pStructure);
}

using ContextPlaceTest = VelnorFixture;

TEST_F(ContextPlaceTest, OwnerAndDebugListener)
{
    VNObject *pOwner = new VNGenericObject(nullptr);
    VNContext *pContext = new VNContext(m_pMachine, pOwner);
    // One reference belongs to the test and one to the context. GetOwner adds a third for its
    // caller, and SetOwner releases the old owner and takes a reference on the new one.
    EXPECT_EQ(2, pOwner->GetReferenceCount());
    VNObject *pGot = pContext->GetOwner();
    EXPECT_EQ(pOwner, pGot);
    EXPECT_EQ(3, pOwner->GetReferenceCount());
    Free(pGot);
    VNObject *pNext = new VNGenericObject(nullptr);
    pContext->SetOwner(pNext);
    EXPECT_EQ(1, pOwner->GetReferenceCount());
    EXPECT_EQ(2, pNext->GetReferenceCount());
    pContext->SetOwner(nullptr);
    EXPECT_EQ(nullptr, pContext->GetOwner());
    EXPECT_EQ(1, pNext->GetReferenceCount());
    delete pContext;
    Free(pOwner);
    Free(pNext);

    struct Listener : VNContext::DebugListener
    {
        void OnStatement(VNContext *, void *, int32_t) override {}
        void OnEnterFunction(VNContext *, VNFunctionPrototype *) override {}
        void OnLeaveFunction(VNContext *, void *, int32_t) override {}
    } first, second;
    m_pContext->SetDebugListener(&first);
    // The result is the listener installed before the call, whether or not it was removed. A
    // caller has to compare it with its own to know.
    EXPECT_EQ(&first, m_pContext->RemoveDebugListener(&second));
    EXPECT_EQ(&first, m_pContext->GetDebugListener()) << "only the installed one is removed";
    // Both listeners are locals while the context belongs to the fixture, so the installed one
    // must be taken out before the test ends.
    EXPECT_EQ(&first, m_pContext->RemoveDebugListener(&first));
    EXPECT_EQ(nullptr, m_pContext->GetDebugListener());
}

TEST_F(ContextPlaceTest, ReportsAndSourcePositions)
{
    RecordingErrors errors;
    m_pContext->ReportPendingException(&errors);
    EXPECT_EQ(0, errors.m_nReports) << "nothing pending, nothing reported";

    // Without a script for the place: an empty text under the fallback.
    m_pContext->ThrowException(L"失敗");
    m_pContext->ReportPendingException(&errors, L"main.vn");
    EXPECT_EQ(1, errors.m_nReports);
    EXPECT_EQ(L"失敗", errors.m_strMessage);
    EXPECT_EQ(L"main.vn", errors.m_strFile);
    EXPECT_EQ(0u, errors.m_nLength);
    EXPECT_FALSE(m_pContext->HasException());

    // Set on the class rather than on one context, so it is reset to null after the loop to keep
    // it from reaching later tests.
    VNContext::SetSourceOfNode(&TestSourceOfNode);
    struct Case
    {
        void *pNode;
        int32_t nPosition;
        // 0 means that the place was found, 1 that no source belongs to the node.
        int nFound;
        const wchar_t *pwszFile;
        const wchar_t *pwszLine;
        int32_t nLine;
        uint32_t nIndex;
    } aCases[] = {
        {&g_abNodes[0], 5, 0, L"s.vn", L"bcd", 2, 5}, {&g_abNodes[1], 0, 0, L"s.vn", L"a", 1, 0},
        {&g_abNodes[0], 9, 0, L"s.vn", L"e", 3, 9},   {&g_abNodes[0], 100, 0, L"s.vn", L"e", 3, 9},
        {&g_abNodes[2], 4, 1, L"", L"", 0, 0},
    };
    for (const Case &c : aCases)
    {
        m_pContext->SetCurrentPlace(c.pNode, c.nPosition);
        KSystem::KString strFile, strLine;
        // Starting at -1 shows that the zeros expected for the unknown node are really written.
        int32_t nPosition = -1, nLine = -1;
        EXPECT_EQ(c.nFound, m_pContext->GetCurrentPosition(strFile, strLine, nPosition, nLine));
        EXPECT_EQ(c.pwszFile, Text(strFile));
        EXPECT_EQ(c.pwszLine, Text(strLine));
        EXPECT_EQ(c.nLine, nLine);
        EXPECT_EQ(c.nPosition, nPosition);

        m_pContext->ThrowException(L"x");
        // Clearing the current place after the throw proves that the exception keeps the place at
        // which it was raised.
        m_pContext->SetCurrentPlace(nullptr, 0);
        EXPECT_EQ(c.nFound, m_pContext->GetExceptionPosition(strFile, strLine, nPosition, nLine));
        EXPECT_EQ(c.pwszLine, Text(strLine));
        m_pContext->ReportPendingException(&errors, L"main.vn");
        // The fallback name is used only when the node has no source. The text is then empty, so
        // position 4 is reported as index 0.
        EXPECT_EQ(c.nFound == 0 ? L"s.vn" : L"main.vn", errors.m_strFile);
        EXPECT_EQ(c.nIndex, errors.m_nIndex) << "the index is limited to the text";
    }
    VNContext::SetSourceOfNode(nullptr);

    // A value without a text is reported by its script class name.
    VNClass *pOdd = NewClass(L"Odd");
    // The test keeps no pointer to the probe; the context holds the value until the report clears
    // it.
    m_pContext->SetException(new Probe(pOdd));
    m_pContext->ReportPendingException(&errors);
    EXPECT_EQ(L"Odd", errors.m_strMessage);
    Free(pOdd);
    EXPECT_FALSE(m_pContext->HasException());
    m_pContext->SetException(new Probe());
    m_pContext->ReportPendingException(&errors);
    EXPECT_EQ(L"", errors.m_strMessage) << "neither text nor class";
}

TEST_F(ContextPlaceTest, NativeObjectStaysInTheMachinesTable)
{
    VNClass *pNative = NewClass(L"NativeObject");
    m_pMachine->SetBuiltinClass(VNVirtualMachine::builtinNativeObject, pNative);
    m_pMachine->RegisterClass(pNative, true);
    VNClass *pPointer = NewClass(L"Uint8Pointer");
    Register(VNContext::classUint8Pointer, pPointer);
    // Created after the registrations, so that its class table can include them.
    VNContext context(m_pMachine);
    // Every slot is searched, so the native object class cannot turn up under another index
    // either.
    for (int i = 0; i < VNContext::classTableSize; i++)
        EXPECT_NE(pNative, context.GetClassAt(i)) << i;
    EXPECT_EQ(m_pMachine->FindClass(L"HashMap"), context.GetClassAt(VNContext::classHashMap));
    EXPECT_EQ(pPointer, context.GetClassAt(VNContext::classUint8Pointer));
    EXPECT_EQ(0, m_pMachine->GetPointerTypeCode(pPointer));
    // The machine knows a code for this class although no slot of the context holds it.
    EXPECT_EQ(9, m_pMachine->GetPointerTypeCode(pNative));
    EXPECT_EQ(33, m_pMachine->GetPrimitiveTypeCode(context.GetClassAt(VNContext::classByte)));
    EXPECT_EQ(32, m_pMachine->GetPrimitiveTypeCode(context.GetClassAt(VNContext::classBoolean)));
}

} // namespace VelnorTest
