// The context's caches and makers, frames and lookups, control state and
// waits, class lookup.
#include "velnor_fixture.h"
#include "support/worker_call.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovara/ksys_buffered_file.h"
#include "common/kovara/ksys_parser_error.h"
#include "win32/kovara/ksys_synchronism.h"

#include <algorithm>
#include <set>
#include <vector>

namespace VelnorTest {

namespace {

// A Number that counts its resets.
int g_nResets = 0;

// Counting the resets tells apart the two ways a freed Number can go: one that is parked for reuse
// is reset first, one that is deleted is not.
class CountingNumber : public VNNumber
{
public:
    explicit CountingNumber(VNClass *pClass) : VNNumber(pClass, 0) {}
    // The base reset still runs after the count, so an instance that did get parked would be as
    // ready for reuse as a plain Number.
    void ResetForReuse(VNContext *pContext) override
    {
        g_nResets++;
        VNNumber::ResetForReuse(pContext);
    }
};

// Ignores the receiver and the arguments. The text "1" that FramesThisAndLookups reads back
// therefore shows that this body ran and that its result reached the caller.
VNObject *MethodNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return pContext->NewInteger(1, 7);
}

} // namespace

using ContextTest = VelnorFixture;

TEST_F(ContextTest, CachesKeepSixteenValuesPerKind)
{
    // All sixteen must be alive at the same time. If each were freed before the next was made, the
    // maker would take the parked one again and the cache would never hold more than one.
    VNObject *apValues[16];
    for (VNObject *&p : apValues)
        p = Num(1.5);
    for (VNObject *p : apValues)
        Free(p);
    EXPECT_EQ(16, m_pContext->GetCachedCount(VNObject::typeNumber));
    g_nResets = 0;
    // The cache is full here, so the counter set to 0 just above must stay at 0 and the cached
    // count must not move.
    Free(new CountingNumber(ClassAt(VNContext::classNumber)));
    EXPECT_EQ(0, g_nResets) << "the seventeenth is deleted without a reset";
    EXPECT_EQ(16, m_pContext->GetCachedCount(VNObject::typeNumber));

    // A maker reuses a parked value.
    VNObject *pReused = Int32(3);
    // The value parked last comes out first, hence index 15. It was made as the double 1.5 and
    // returns as the integer 3, so both forms of a Number share one cache.
    EXPECT_EQ(apValues[15], pReused);
    EXPECT_EQ(15, m_pContext->GetCachedCount(VNObject::typeNumber));
    Free(pReused);
}

// Values made past a full live cache leave their blocks with the context;
// the makers build in them again.  Each value so made is a new one: count
// 1, no attribute or auxiliary word, the context's class, the maker's value
// and form or kind, whatever the ended value held.
TEST_F(ContextTest, KeptBlocksComeBackAsFreshValues)
{
    const int nKept = 4;
    std::vector<VNObject *> numbers, integers;
    // With a cache of 16 this makes twenty values of each kind. When they are freed in index
    // order, 0 to 15 fill the live cache and 16 to 19 leave their blocks. None may be freed before
    // all are made, or later ones would reuse earlier ones.
    for (int i = 0; i < VNContext::cacheSize + nKept; i++)
    {
        numbers.push_back(i % 2 == 0 ? Int32(1000 + i) : Num(0.5 + i));
        integers.push_back(Int(-1 - i, VNInteger::kindInt8));
    }
    // The sets hold bare addresses. They are compared with later values after the old ones have
    // ended, and are not followed.
    std::set<void *> numberBlocks, integerBlocks;
    for (int i = 0; i < VNContext::cacheSize + nKept; i++)
    {
        for (VNObject *pValue : {numbers[i], integers[i]})
        {
            // Old state a fresh value must not show.
            pValue->SetClass(ClassAt(VNContext::classDouble));
            pValue->SetAttributes(VNObject::attrConstant | VNObject::attrPrivate);
            pValue->SetAuxiliary(77);
            // The count goes to 2 and back to 1, so the value is still alive for the release
            // further down that really ends it.
            pValue->AddRef();
            Free(pValue);
        }
        // The addresses have to be noted before the release below, and just for the values that
        // find the live cache full.
        if (i >= VNContext::cacheSize)
        {
            numberBlocks.insert(numbers[i]);
            integerBlocks.insert(integers[i]);
        }
        Free(numbers[i]);
        Free(integers[i]);
    }
    // These are assertions that stop the test, since all that follows counts on exactly sixteen
    // parked values and four kept blocks of each kind.
    ASSERT_EQ(VNContext::cacheSize, m_pContext->GetCachedCount(VNObject::typeNumber));
    ASSERT_EQ((uint32_t)nKept, m_pContext->GetKeptStorageCount(VNObject::typeNumber));
    ASSERT_EQ((uint32_t)nKept, m_pContext->GetKeptStorageCount(VNObject::typeInteger));
    // A derived Number (it may be larger than the block) is deleted.
    Free(new CountingNumber(ClassAt(VNContext::classNumber)));
    // Still four: the derived value found the live cache full, and its block was not added to the
    // kept ones.
    EXPECT_EQ((uint32_t)nKept, m_pContext->GetKeptStorageCount(VNObject::typeNumber));

    // The live caches first, then the kept blocks, without the heap.
    std::vector<VNObject *> held;
    // Takes the sixteen parked values of each kind out again. Until the live caches are empty the
    // makers do not turn to the kept blocks, so the allocation count is read only after this loop.
    for (int i = 0; i < VNContext::cacheSize; i++)
    {
        held.push_back(Int32(0));
        held.push_back(Int(0));
    }
    const uint32_t nAllocations = VNObject::GetAllocationCount();
    for (int i = 0; i < nKept; i++)
    {
        // The form flips from what the block held before.
        VNNumber *pNumber = static_cast<VNNumber *>(i % 2 == 0 ? Num(-2.25 - i) : Int32(-7 - i));
        held.push_back(pNumber);
        // Checks membership and not position, so the test does not depend on the order in which
        // the kept blocks are handed out.
        EXPECT_EQ(1u, numberBlocks.count(pNumber)) << i;
        EXPECT_EQ(1, pNumber->GetReferenceCount());
        EXPECT_EQ(0u, pNumber->GetAttributes());
        EXPECT_EQ(0u, pNumber->GetAuxiliary());
        EXPECT_EQ(ClassAt(VNContext::classNumber), pNumber->GetClass());
        EXPECT_EQ(VNObject::typeNumber, pNumber->GetTypeId());
        EXPECT_EQ(i % 2 != 0, pNumber->IsIntegerForm());
        // For i = 2 the value is the double -4.25, for i = 1 it is -8 in integer form. Reading
        // both through GetDouble shows that the form and the stored value agree.
        EXPECT_EQ(i % 2 == 0 ? -2.25 - i : (double)(-7 - i), pNumber->GetDouble());
    }
    EXPECT_EQ(nAllocations, VNObject::GetAllocationCount()) << "no Number came from the heap";
    EXPECT_EQ(0u, m_pContext->GetKeptStorageCount(VNObject::typeNumber));

    // Number blocks never serve Integers, nor Integer blocks Numbers.
    held.push_back(Num(1.0));
    // The kept Number blocks are used up by now, so one more Number costs one allocation although
    // four Integer blocks are still waiting.
    EXPECT_EQ(nAllocations + 1, VNObject::GetAllocationCount());
    EXPECT_EQ((uint32_t)nKept, m_pContext->GetKeptStorageCount(VNObject::typeInteger));

    // The context handed to another thread builds its Integers in the blocks
    // ended on this one.
    std::vector<VNObject *> integersThere;
    {
        // The lambda fills integersThere on the worker's thread. This thread reads the vector only
        // after ReturnsWithin has reported the end of the call, so the two do not touch it at the
        // same time.
        WorkerCall call([&] {
            for (int i = 0; i < nKept; i++)
                integersThere.push_back(Int(0x1FFFF + i, VNInteger::kindUint16));
        });
        ASSERT_TRUE(call.ReturnsWithin());
    }
    EXPECT_EQ(nAllocations + 1, VNObject::GetAllocationCount()) << "no Integer came from the heap";
    for (int i = 0; i < nKept; i++)
    {
        VNInteger *pInteger = static_cast<VNInteger *>(integersThere[i]);
        EXPECT_EQ(1u, integerBlocks.count(pInteger)) << i;
        EXPECT_EQ(1, pInteger->GetReferenceCount());
        EXPECT_EQ(0u, pInteger->GetAttributes());
        EXPECT_EQ(0u, pInteger->GetAuxiliary());
        EXPECT_EQ(ClassAt(VNContext::classInteger), pInteger->GetClass());
        EXPECT_EQ(VNInteger::kindUint16, pInteger->GetKind());
        // The maker cuts the value to the 16 bits of its kind: 0x1FFFF becomes 65535, and for i =
        // 1 the sum 0x20000 becomes 0.
        EXPECT_EQ((0x1FFFF + i) & 0xFFFF, pInteger->GetValue());
        held.push_back(pInteger);
    }
    for (VNObject *pValue : held)
        Free(pValue);
}

// Each context keeps its own blocks: a second machine's context takes none
// of this one's and gives its values its own classes; the blocks kept per
// kind stop at the limit.
TEST_F(ContextTest, KeptBlocksStayWithTheirContextWithinTheLimit)
{
    // A second machine with just the three classes the test needs. The classes are handed to it by
    // RegisterClass, and the test does not release them itself; they go with the machine at the
    // end.
    VNVirtualMachine *pOther = new VNVirtualMachine();
    VNClass *pOtherClass = new VNClassClass();
    VNClass *pOtherNumber = new VNNumberClass(pOtherClass, L"Number");
    VNClass *pOtherInteger = new VNIntegerClass(pOtherClass, L"Integer", VNInteger::kindInt64);
    for (VNClass *pClass : {pOtherClass, pOtherNumber, pOtherInteger})
    {
        pClass->SetDefined(true);
        pOther->RegisterClass(pClass);
    }
    // The machine numbers its built-in classes by its own index, so BuiltinIndexOf has to
    // translate the context's class constant first.
    pOther->SetBuiltinClass(VNVirtualMachine::BuiltinIndexOf(VNContext::classClass), pOtherClass);
    pOther->SetBuiltinClass(VNVirtualMachine::BuiltinIndexOf(VNContext::classNumber), pOtherNumber);
    pOther->SetBuiltinClass(VNVirtualMachine::BuiltinIndexOf(VNContext::classInteger), pOtherInteger);
    VNContext *pOtherContext = new VNContext(pOther);

    // Sixteen values for the live cache, storageLimit values whose blocks are kept, and one more
    // that finds no room in either.
    const uint32_t nValues = (uint32_t)VNContext::cacheSize + VNContext::storageLimit + 1;
    std::vector<VNObject *> values(nValues);
    for (VNObject *&pValue : values)
        pValue = Num(3.5);
    // The blocks kept: the last value's went back to the heap, which may
    // hand it on to anyone.
    std::vector<VNObject *> blocks(values.begin() + VNContext::cacheSize, values.end() - 1);
    // Sorting is needed for the binary search below. It works on a copy, because the values must
    // be freed in their original order for the slice taken above to be the blocks that are kept.
    std::sort(blocks.begin(), blocks.end());
    for (VNObject *pValue : values)
        Free(pValue);
    EXPECT_EQ((uint32_t)VNContext::storageLimit, m_pContext->GetKeptStorageCount(VNObject::typeNumber))
        << "the value past the limit was deleted";

    // The old pointers in these slots have ended and are simply overwritten. Even slots get
    // Numbers and odd ones Integers, nine of each with a cache of 16.
    for (int i = 0; i < VNContext::cacheSize + 2; i++)
        values[i] = i % 2 == 0 ? pOtherContext->NewNumber(i) : pOtherContext->NewInteger(i, VNInteger::kindInt32);
    for (int i = 0; i < VNContext::cacheSize + 2; i++)
    {
        EXPECT_FALSE(std::binary_search(blocks.begin(), blocks.end(), values[i])) << i;
        EXPECT_EQ(i % 2 == 0 ? pOtherNumber : pOtherInteger, values[i]->GetClass());
        // Starts at -1, which no value here has, so an AsNumber that wrote nothing would show in
        // the comparison.
        double rValue = -1;
        EXPECT_TRUE(values[i]->AsNumber(rValue));
        EXPECT_EQ((double)i, rValue);
        EXPECT_EQ(1, values[i]->GetReferenceCount());
    }
    // The other context made its values without touching this one's store, which is still full.
    EXPECT_EQ((uint32_t)VNContext::storageLimit, m_pContext->GetKeptStorageCount(VNObject::typeNumber));
    for (int i = 0; i < VNContext::cacheSize + 2; i++)
        pOtherContext->ReleaseObject(values[i]);
    // Nine Numbers fit into the other context's live cache, so none of them gets as far as leaving
    // a block behind.
    EXPECT_EQ(0u, pOtherContext->GetKeptStorageCount(VNObject::typeNumber));
    // The context's end gives its kept blocks back to the heap.
    delete pOtherContext;
    // The context was built on this machine and is deleted first; the machine's release then takes
    // the three classes along.
    VNObject::Release(pOther);
}

TEST_F(ContextTest, NumberModeAndIntegerKinds)
{
    // The first argument holds the flags to set, the second those to clear. With modeNumbers set,
    // the Integer maker returns Numbers.
    m_pContext->ChangeModeFlags(VNContext::modeNumbers, 0);
    VNNumber *pSmall = static_cast<VNNumber *>(Int(0x7FFFFFFF));
    ASSERT_EQ(VNObject::typeNumber, pSmall->GetTypeId());
    EXPECT_TRUE(pSmall->IsIntegerForm());
    // 0x7FFFFFFF is the largest value a 32-bit integer holds. This one is a step beyond it, so the
    // Number falls back to its double form and keeps the value exactly.
    VNNumber *pLarge = static_cast<VNNumber *>(Int(0x80000000LL));
    ASSERT_EQ(VNObject::typeNumber, pLarge->GetTypeId());
    EXPECT_FALSE(pLarge->IsIntegerForm());
    EXPECT_EQ(2147483648.0, pLarge->GetDouble());
    Free(pSmall);
    Free(pLarge);
    // Clears the mode again, since the calls below need real Integers with a kind.
    m_pContext->ChangeModeFlags(0, VNContext::modeNumbers);

    // Both kinds keep the low eight bits of 0x1FF, which are 0xFF. Read as signed that is -1, read
    // as unsigned it is 255.
    VNObject *pSigned = Int(0x1FF, VNInteger::kindInt8);
    VNObject *pUnsigned = Int(0x1FF, VNInteger::kindUint8);
    EXPECT_EQ(L"-1", TextOf(pSigned));
    EXPECT_EQ(L"255", TextOf(pUnsigned));
    Free(pSigned);
    Free(pUnsigned);

    // The argument is a size in bytes. A size that has no integer class, such as 3, gives null.
    EXPECT_EQ(ClassAt(VNContext::classByte), m_pContext->GetIntegerClassOfSize(1));
    EXPECT_EQ(ClassAt(VNContext::classLong), m_pContext->GetIntegerClassOfSize(8));
    EXPECT_EQ(nullptr, m_pContext->GetIntegerClassOfSize(3));
    EXPECT_EQ(ClassAt(VNContext::classFloat), m_pContext->GetFloatClass(8));
}

TEST_F(ContextTest, ExceptionsRaiseOnceAndSetReplaces)
{
    m_pContext->ThrowException(L"first");
    // With an exception already pending this call changes nothing, so the first cause is the one
    // that is reported. SetException below does replace it.
    m_pContext->ThrowException(L"second");
    EXPECT_EQ(L"first", Pending());
    EXPECT_EQ(ClassAt(VNContext::classException), m_pContext->GetException()->GetClass());
    m_pContext->SetException(m_pContext->NewDefaultException(L"third"));
    EXPECT_EQ(L"third", Pending());
    // Taking hands the reference to the caller and leaves none pending, so the test has to free
    // it.
    VNObject *pTaken = m_pContext->TakeException();
    EXPECT_FALSE(m_pContext->HasException());
    EXPECT_EQ(L"third", TextOf(pTaken));
    Free(pTaken);
    VNClass *pOwn = NewClass(L"OwnError");
    pOwn->SetBaseClass(m_pContext, ClassAt(VNContext::classException));
    m_pContext->ThrowExceptionOfClass(L"own", pOwn);
    VNObject *pOwnException = m_pContext->GetException();
    EXPECT_EQ(pOwn, pOwnException->GetClass());
    // The script class name is that of the built-in kind of object, not of the class given to it.
    // To learn the script class use GetClass or InstanceOfName, which also finds the base classes.
    EXPECT_EQ(std::wstring(L"Exception"), pOwnException->GetScriptClassName());
    EXPECT_NE(nullptr, pOwnException->InstanceOfName(L"OwnError"));
    EXPECT_NE(nullptr, pOwnException->InstanceOfName(L"Exception"));
    EXPECT_EQ(nullptr, pOwnException->InstanceOfName(L"NullPointerException"));
    m_pContext->ClearException();
    // Gives the class to the machine, which lets go of it at its own end. Tests here do this last
    // for classes they made with NewClass.
    m_pMachine->RegisterClass(pOwn);
}

TEST_F(ContextTest, FramesThisAndLookups)
{
    // A call's two frames: popping the inner one leaves "this" null until
    // the outer one (a boundary without this) goes too.
    VNGenericObject *pOuterThis = new VNGenericObject(nullptr);
    VNGenericObject *pCallThis = new VNGenericObject(nullptr);
    // PushFrame takes over the references to this and to the scope, hence AddRef for an object the
    // test goes on using. The remaining arguments are the access level, whether the frame is a
    // boundary, and the function the frame belongs to.
    m_pContext->PushFrame(pOuterThis->AddRef(), m_pContext->NewLocalScope(), 0, true, nullptr);
    m_pContext->PushFrame(nullptr, m_pContext->NewLocalScope(), 2, true, nullptr);
    m_pContext->PushFrame(pCallThis->AddRef(), m_pContext->NewLocalScope(), 2, false, nullptr);
    EXPECT_EQ(pCallThis, m_pContext->GetCurrentThis());
    m_pContext->PopFrame();
    EXPECT_EQ(nullptr, m_pContext->GetCurrentThis());
    m_pContext->PopFrame();
    EXPECT_EQ(pOuterThis, m_pContext->GetCurrentThis());
    m_pContext->PopFrame();
    EXPECT_EQ(nullptr, m_pContext->GetCurrentThis());
    // The frame's reference went with its pop, so this drops the test's own.
    Free(pCallThis);

    // A private member through a level-0 scope raises; through "this" not.
    VNClass *pA = NewClass(L"A");
    VNFunctionPrototype *pPrototype = new VNFunctionPrototype();
    pPrototype->m_pfnNative = MethodNative;
    pA->AddMethod(m_pContext, L"method", pPrototype, true);
    VNGenericObject *pObject = new VNGenericObject(pA);
    VNObject *pSecret = Int(5);
    pSecret->SetAttributes(VNObject::attrPrivate);
    // DefineMember takes over the reference passed in and returns another one for the caller,
    // which is released at once.
    Free(pObject->DefineMember(m_pContext, L"secret", pSecret));
    // The object is entered as a plain scope and not as "this", so its private member is found but
    // refused: the lookup returns null and raises.
    m_pContext->PushFrame(nullptr, pObject->AddRef(), 0, true, nullptr);
    EXPECT_EQ(nullptr, m_pContext->LookupSymbol(L"secret"));
    EXPECT_EQ(L"secret はプライベートなメンバ参照です", TakePending());
    m_pContext->PopFrame();
    m_pContext->PushFrame(pObject->AddRef(), nullptr, 0, true, nullptr);
    VNObject *pFound = m_pContext->LookupSymbol(L"secret");
    EXPECT_EQ(L"5", TextOf(pFound));
    Free(pFound);
    // A method of "this" makes it the receiver of the next call.
    VNObject *pMethod = m_pContext->LookupSymbol(L"method");
    ASSERT_NE(nullptr, pMethod);
    EXPECT_EQ(VNObject::typeFunction, pMethod->GetTypeId());
    // The lookup leaves the object in the context as the pending receiver. CallFunction below is
    // still given its receiver explicitly.
    EXPECT_EQ(pObject, m_pContext->GetPendingReceiver());
    VNObject *pResult = m_pContext->CallFunction(static_cast<VNFunctionObject *>(pMethod), pObject, nullptr, 0, 0);
    EXPECT_EQ(L"1", TextOf(pResult));
    Free(pResult);
    Free(pMethod);
    // An unknown name gives null without an exception, unlike the private member above. A caller
    // that must tell the two apart has to look at HasException.
    EXPECT_EQ(nullptr, m_pContext->LookupSymbol(L"missing"));
    EXPECT_FALSE(m_pContext->HasException());
    m_pContext->PopFrame();

    // Variables go to the top frame's scope.
    m_pContext->DefineVariable(L"v", Int(1));
    EXPECT_EQ(L"名前空間が存在しない為、変数を作成できません", TakePending());
    m_pContext->PushFrame(nullptr, m_pContext->NewLocalScope(), 0, true, nullptr);
    m_pContext->DefineVariable(L"v", Int(8));
    VNObject *pV = m_pContext->LookupSymbol(L"v");
    EXPECT_EQ(L"8", TextOf(pV));
    Free(pV);
    m_pContext->PopFrame();
    // Zero again: the pushes and pops of the whole test balance.
    EXPECT_EQ(0u, m_pContext->GetFrameCount());

    // The context holds a receiver left over from a lookup until someone takes it. It is taken out
    // here so that its reference does not keep the object alive.
    Free(m_pContext->TakePendingReceiver());
    Free(pObject);
    Free(pOuterThis);
    m_pMachine->RegisterClass(pA);
}

TEST_F(ContextTest, ReturnValueAndGuard)
{
    VNObject *pFive = Int(5);
    // The reference object takes over the extra count on the value, and the context takes over the
    // reference object. Setting a return value also puts the context into its returning state.
    m_pContext->SetReturnValue(m_pContext->NewReference(pFive->AddRef()));
    EXPECT_TRUE(m_pContext->IsReturning());
    EXPECT_EQ(pFive, m_pContext->GetReturnValue()) << "the target is kept, not the reference";
    {
        // The guard sets the pending return aside, so that code run within the block starts in the
        // normal state with no return value. Its destructor puts both back.
        VNContext::ReturnStateGuard guard(m_pContext);
        EXPECT_EQ(VNContext::controlNormal, m_pContext->GetControlState());
        EXPECT_EQ(nullptr, m_pContext->GetReturnValue());
    }
    EXPECT_TRUE(m_pContext->IsReturning());
    // Taking the value also ends the returning state. The count passes to the caller, which is why
    // two releases follow: one for this and one for the test's own.
    VNObject *pTaken = m_pContext->TakeReturnValue();
    EXPECT_EQ(pFive, pTaken);
    EXPECT_EQ(VNContext::controlNormal, m_pContext->GetControlState());
    Free(pTaken);
    Free(pFive);

    // A stop that comes during a guarded call outlives the guard.
    m_pContext->SetReturnValue(Int(1));
    {
        VNContext::ReturnStateGuard guard(m_pContext);
        // Here the destructor must not restore what it saved. Going back to the returning state
        // would lose the stop, so the saved value is dropped and the abort state stays.
        m_pContext->Abort();
    }
    EXPECT_EQ(VNContext::controlAbort, m_pContext->GetControlState());
    EXPECT_EQ(nullptr, m_pContext->GetReturnValue());
    // The abort state lasts until it is cleared, so the context is put back to normal for the
    // teardown.
    m_pContext->SetControlState(VNContext::controlNormal);
}

TEST_F(ContextTest, WaitsEndWithAbort)
{
    // Nothing signals this event while the waits behave as expected, so they can end just by
    // time-out (4) or by a stop (2).
    KSystem::KSignalEvent event;
    ASSERT_EQ(0, event.Create(false));
    // A short wait is passed on whole.
    EXPECT_EQ(4, m_pContext->WaitFor(&event, 50));
    EXPECT_EQ(0, m_pContext->SleepFor(20));
    // ... also through a stop: only longer waits are cut into slices.
    m_pContext->Abort();
    // The stop is already set, yet the result is the time-out's 4 and not 2: a wait this short
    // does not look at the control state.
    EXPECT_EQ(4, m_pContext->WaitFor(&event, 50));

    struct Case
    {
        int64_t nMilliseconds;
        bool bSleep;
    };
    // The timed ones are long, so that a stop late on a loaded machine still
    // comes before their time is up.
    const Case aCases[] = {{60000, false}, {-2, false}, {-1, false}, {60000, true}};
    for (const Case &c : aCases)
    {
        // Clears the stop of the round before, which would otherwise end this wait before it
        // began.
        m_pContext->SetControlState(VNContext::controlNormal);
        // Written by the worker through the captured reference. The start value -1 is none of the
        // results a wait gives, so a call that never finished cannot pass.
        int nResult = -1;
        WorkerCall wait([&] {
            nResult = c.bSleep ? m_pContext->SleepFor(c.nMilliseconds) : m_pContext->WaitFor(&event, c.nMilliseconds);
        });
        // Most likely inside the wait by now; a stop that comes first ends
        // it just as well.
        ::Sleep(100);
        m_pContext->Abort();
        // The stop ends the wait, endless ones included, with the stop's
        // result (2), not the time-out's or the sleep's own end.
        const bool bReturned = wait.ReturnsWithin();
        EXPECT_TRUE(bReturned) << c.nMilliseconds;
        // If the stop failed to end a wait, the signal does it instead, so that the worker does
        // not stay in the wait while it refers to locals of this round.
        if (!bReturned)
            event.SetSignal();
        EXPECT_TRUE(wait.ReturnsWithin()) << c.nMilliseconds;
        EXPECT_EQ(2, nResult) << c.nMilliseconds;
    }
    m_pContext->SetControlState(VNContext::controlNormal);
}

TEST_F(ContextTest, FindClassByQualifiedName)
{
    VNClass *pA = NewClass(L"A");
    VNClass *pB = NewClass(L"B");
    // Defining B as a member of A hands over its reference and gives it the qualified name A.B
    // checked below. B itself is not registered with the machine and is reached through A.
    Free(pA->DefineMember(m_pContext, L"B", pB));
    m_pMachine->RegisterClass(pA);
    EXPECT_EQ(pA, m_pContext->FindClass(L"A"));
    EXPECT_EQ(pB, m_pContext->FindClass(L"A.B"));
    EXPECT_EQ(pB, m_pContext->FindClass(L"A::B"));
    // Blanks around the parts are ignored, and a dot and a double colon separate equally well.
    EXPECT_EQ(pB, m_pContext->FindClass(L" A :: B "));
    EXPECT_EQ(L"A.B", Text(pB->GetQualifiedName()));
    EXPECT_EQ(nullptr, m_pContext->FindClass(L"A.C"));
    // An empty last part is not read as A itself, and the single colon in the next line is no
    // separator. Both give null.
    EXPECT_EQ(nullptr, m_pContext->FindClass(L"A."));
    EXPECT_EQ(nullptr, m_pContext->FindClass(L"A:B"));
    EXPECT_EQ(nullptr, m_pContext->FindClass(L"Nothing"));
}

} // namespace VelnorTest

namespace VelnorTest {

namespace {

int g_nFinalized = 0;

// Counts a call only if it came with a receiver, as a finalizer's does. The function also serves
// as an arbitrary entry for the native function table.
VNObject *CountingFinalize(VNContext *, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (pThis != nullptr)
        g_nFinalized++;
    return nullptr;
}

// DefineMembers adds nothing to the class and just counts its calls. The counter belongs to the
// test, so it must still exist whenever the class can be defined.
class DefineCounter : public VNClass
{
public:
    DefineCounter(VNClass *pMetaclass, const wchar_t *pwszName, int *pnDefined)
        : VNClass(pMetaclass, pwszName), m_pnDefined(pnDefined)
    {}
    void DefineMembers(VNContext *) override { ++*m_pnDefined; }

private:
    int *m_pnDefined;
};

} // namespace

using MachineTest = VelnorFixture;

TEST_F(MachineTest, ClassMapPendingDefinitionsAndNatives)
{
    int nDefined = 0;
    m_pMachine->RegisterClass(new DefineCounter(m_pClass, L"P", &nDefined));
    // With true as the second argument the class goes into the map but not among those waiting for
    // their definition, so DefinePendingClasses passes it by.
    m_pMachine->RegisterClass(new DefineCounter(m_pClass, L"Q", &nDefined), true);
    m_pMachine->DefinePendingClasses();
    EXPECT_EQ(1, nDefined) << "only the pending class is defined";
    EXPECT_TRUE(m_pMachine->FindClass(L"P")->IsDefined());
    // P was made without a base class. Defining it gave it Object as its base.
    EXPECT_EQ(ClassAt(VNContext::classObject), m_pMachine->FindClass(L"P")->GetBaseClass());
    EXPECT_FALSE(m_pMachine->FindClass(L"Q")->IsDefined());

    // The machine's own members hide the map; values that are no class do
    // not count.
    VNClass *pOwn = NewClass(L"Integer");
    // FindClass asks the machine's members before the class map, so this class now stands in front
    // of the built-in one of the same name.
    Free(m_pMachine->DefineMember(m_pContext, L"Integer", pOwn));
    EXPECT_EQ(pOwn, m_pMachine->FindClass(L"Integer"));
    // This member is an Integer value and not a class, so the search goes on to the map and finds
    // the built-in class.
    Free(m_pMachine->DefineMember(m_pContext, L"Number", Int(1)));
    EXPECT_EQ(ClassAt(VNContext::classNumber), m_pMachine->FindClass(L"Number"));

    EXPECT_EQ(32, m_pMachine->GetPrimitiveTypeCode(ClassAt(VNContext::classBoolean)));
    EXPECT_EQ(36, m_pMachine->GetPrimitiveTypeCode(ClassAt(VNContext::classInt)));
    // The answer -1 means that the class has no primitive code. Integer is such a class although
    // Int is not, but it does have a pointer code.
    EXPECT_EQ(-1, m_pMachine->GetPrimitiveTypeCode(ClassAt(VNContext::classInteger)));
    EXPECT_EQ(9, m_pMachine->GetPointerTypeCode(ClassAt(VNContext::classInteger)));

    VNVirtualMachine::NativeFunction function = {CountingFinalize, 3};
    m_pMachine->AddNativeFunction(L"A.f", function);
    m_pMachine->AddNativeFunction(L"A.e", {nullptr, 1});
    // Starts out empty, so the checks below show that the lookup filled in both the function and
    // its data. It returns 0 when the name is found and 1 when it is not.
    VNVirtualMachine::NativeFunction found = {nullptr, 0};
    EXPECT_EQ(0, m_pMachine->FindNativeFunction(found, m_pContext, L"A.f"));
    EXPECT_EQ(CountingFinalize, found.m_pfnFunction);
    EXPECT_EQ(3u, found.m_nData);
    EXPECT_EQ(1, m_pMachine->FindNativeFunction(found, m_pContext, L"A.g"));

    // Errors: null texts are empty; a logger's errors come over in order
    // under the given file name, its warnings stay behind.
    m_pMachine->AddError(L"message", nullptr, nullptr, 3, 10);
    KSystem::KParserErrorLogger logger;
    // Record 2 goes in as a warning between two errors, so the test sees both that it is left out
    // and that the errors around it keep their order.
    for (int i = 1; i <= 3; i++)
    {
        KSystem::KParserErrorLogger::ErrorRecord *pRecord = new KSystem::KParserErrorLogger::ErrorRecord;
        pRecord->strSourceName = L"parser.vn";
        pRecord->strMessage = i == 2 ? L"warning" : (i == 1 ? L"first" : L"third");
        pRecord->strLineText = L"line\r\n";
        pRecord->nLine = i;
        pRecord->nColumn = 10 + i;
        if (i == 2)
            logger.AddWarning(pRecord);
        else
            logger.AddError(pRecord);
    }
    m_pMachine->AddErrorsFrom(&logger, L"b.vn");
    // A null logger is accepted and adds nothing; the count below stays at 3.
    m_pMachine->AddErrorsFrom(nullptr, L"c.vn");
    struct Expected
    {
        const wchar_t *pwszMessage, *pwszFile, *pwszLine;
        int32_t nLine, nColumn;
    };
    // The file name given to AddErrorsFrom replaces the record's own "parser.vn". Columns are 10 +
    // i, so the two errors carry 11 and 13, and 12 went with the warning.
    const Expected aExpected[] = {{L"message", L"", L"", 3, 10},
                                  {L"first", L"b.vn", L"line\r\n", 1, 11},
                                  {L"third", L"b.vn", L"line\r\n", 3, 13}};
    ASSERT_EQ(3u, m_pMachine->GetErrorCount());
    for (uint32_t i = 0; i < 3; i++)
    {
        const VNErrorRecord *pError = m_pMachine->GetErrorAt(i);
        const Expected &e = aExpected[i];
        EXPECT_EQ(std::wstring(e.pwszMessage), Text(pError->m_strMessage)) << i;
        EXPECT_EQ(std::wstring(e.pwszFile), Text(pError->m_strFile)) << i;
        EXPECT_EQ(std::wstring(e.pwszLine), Text(pError->m_strLineText)) << i;
        EXPECT_EQ(e.nLine, pError->m_nLine) << i;
        EXPECT_EQ(e.nColumn, pError->m_nColumn) << i;
    }
    // An index equal to the count gives null.
    EXPECT_EQ(nullptr, m_pMachine->GetErrorAt(3));
    m_pMachine->ClearErrors();
    EXPECT_EQ(0u, m_pMachine->GetErrorCount());

    // The console files until replaced; the debug flag starts clear.
    EXPECT_EQ(&KovaraGL::cin, m_pMachine->GetInputStream());
    EXPECT_EQ(&KovaraGL::cout, m_pMachine->GetOutputStream());
    KSystem::KMemoryReferenceFile stream;
    m_pMachine->SetOutputStream(&stream);
    m_pMachine->SetInputStream(nullptr);
    EXPECT_EQ(&stream, m_pMachine->GetOutputStream());
    EXPECT_EQ(nullptr, m_pMachine->GetInputStream());
    EXPECT_FALSE(m_pMachine->GetDebugMode());
    m_pMachine->SetDebugMode(true);
    EXPECT_TRUE(m_pMachine->GetDebugMode());
}

TEST_F(MachineTest, GlobalsAreReplacedOrAddedAndDefinedOnce)
{
    EXPECT_TRUE(m_pMachine->IsKindOf(&VNNamespace::m_RuntimeClass));
    // The cast must yield the pointer to the namespace part of the machine, so it is compared with
    // what the compiler's own conversion gives.
    EXPECT_EQ(static_cast<VNNamespace *>(m_pMachine), m_pMachine->DynamicCast(&VNNamespace::m_RuntimeClass));

    // A new name is added; an existing one gets the new value, the old value
    // is let go untouched.
    VNObject *pFirst = Int(1);
    Free(m_pMachine->SetMember(m_pContext, L"g", pFirst->AddRef()));
    // One count is the test's and one the machine's. The reference SetMember returned has already
    // been freed.
    EXPECT_EQ(2, pFirst->GetReferenceCount());
    VNObject *pStored = m_pMachine->SetMember(m_pContext, L"g", Int(2));
    EXPECT_EQ(L"2", TextOf(pStored));
    Free(pStored);
    // The entry was given another object and the old one was released. Had the new value been
    // written into the old object, pFirst would now read 2.
    EXPECT_EQ(1, pFirst->GetReferenceCount());
    EXPECT_EQ(L"1", TextOf(pFirst));
    VNObject *pRead = m_pMachine->GetMember(m_pContext, L"g");
    EXPECT_EQ(L"2", TextOf(pRead));
    Free(pRead);
    EXPECT_FALSE(m_pContext->HasException());

    // A second definition raises and leaves the first; a pending exception
    // is not replaced.
    EXPECT_EQ(nullptr, m_pMachine->DefineMember(m_pContext, L"g", Int(3)));
    EXPECT_EQ(L"g は二重定義です", TakePending());
    m_pContext->ThrowException(L"first");
    // Fails like the definition above, but its own message is dropped because an exception is
    // already pending.
    EXPECT_EQ(nullptr, m_pMachine->DefineMember(m_pContext, L"g", Int(4)));
    EXPECT_EQ(L"first", TakePending());
    pRead = m_pMachine->GetMember(m_pContext, L"g");
    EXPECT_EQ(L"2", TextOf(pRead));
    Free(pRead);
    // A name whose entry holds null may be defined.
    Free(m_pMachine->SetMember(m_pContext, L"n", nullptr));
    VNObject *pDefined = m_pMachine->DefineMember(m_pContext, L"n", Int(5));
    EXPECT_EQ(L"5", TextOf(pDefined));
    Free(pDefined);
    Free(pFirst);
}

TEST_F(MachineTest, FinalizeRunsTheClassMethodButNotTheBuiltinOne)
{
    VNClass *pA = NewClass(L"A");
    VNFunctionPrototype *pPrototype = new VNFunctionPrototype();
    pPrototype->m_pfnNative = CountingFinalize;
    pA->AddMethod(m_pContext, L"finalize", pPrototype, true);
    VNClass *pB = NewClass(L"B");
    VNFunctionPrototype *pEmpty = new VNFunctionPrototype();
    // This is the function the test takes as the built-in finalizer; it is set as B's own method
    // under the same name.
    pEmpty->m_pfnNative = VNObjectFinalizeNative;
    pB->AddMethod(m_pContext, L"finalize", pEmpty, true);
    m_pMachine->RegisterClass(pA, true);
    m_pMachine->RegisterClass(pB, true);

    g_nFinalized = 0;
    int nDestroyed = 0;
    // Freeing through the context calls the class's finalize method with the object as receiver
    // and then deletes it, so both counters go up by one.
    Free(new Probe(pA, &nDestroyed));
    EXPECT_EQ(1, g_nFinalized);
    EXPECT_EQ(1, nDestroyed);
    Free(new Probe(pB, &nDestroyed));
    EXPECT_EQ(1, g_nFinalized);
    EXPECT_EQ(2, nDestroyed);
    // A plain release deletes without finalising.
    VNObject::Release(new Probe(pA, &nDestroyed));
    EXPECT_EQ(1, g_nFinalized);
    EXPECT_EQ(3, nDestroyed);
}

TEST_F(MachineTest, GenericObjectsAreScriptOwners)
{
    VNGenericObject *pObject = new VNGenericObject(nullptr);
    VNObject *pValue = pObject;
    // The source pointer is a VNObject and the target is another base of the same object, so the
    // cast has to go by the runtime class. An Integer has no such base and gives null.
    VNScriptOwner *pOwner = KSystem::TypedCast<VNScriptOwner>(pValue);
    ASSERT_NE(nullptr, pOwner);
    EXPECT_EQ(static_cast<VNScriptOwner *>(pObject), pOwner);
    EXPECT_EQ(pObject, KSystem::TypedCast<VNGenericObject>(pValue));
    VNObject *pNumber = Int(1);
    EXPECT_EQ(nullptr, KSystem::TypedCast<VNScriptOwner>(pNumber));
    Free(pNumber);
    // The prototype is handed over with this call; the test does not release it itself.
    pOwner->SetScript(new VNFunctionPrototype());
    Free(pObject);
}

} // namespace VelnorTest

#include "base/nsl_debug_output.h"
#include "base/nsl_heap.h"

namespace VelnorTest {

namespace {

// The hook's context argument is the string that collects the text, so it must live until the hook
// is taken out again.
void AppendDump(const char *pszText, void *pContext)
{
    static_cast<std::string *>(pContext)->append(pszText);
}

} // namespace

// Works without the fixture, whose objects would be made before the heap is exchanged. The
// machine, the context and their values are made and ended between the two exchanges, so whatever
// the dump then lists was not given back.
TEST(VelnorHeapTest, ContextAndMachineGiveEveryBlockBack)
{
    NSLHEAP heap = nslHeapCreate(0, 0, 0, nullptr);
    ASSERT_NE(nullptr, heap);
    NSLHEAP previous = nslHeapReplaceGlobalHeap(heap);
    {
        // The braces matter: locals that may own blocks from the exchanged heap, such as the name
        // strings, end before the previous heap is put back.
        VNVirtualMachine *pMachine = new VNVirtualMachine();
        VNClass *pClass = new VNClass(nullptr, L"Class");
        VNClass *pInteger = new VNIntegerClass(pClass, L"Integer", VNInteger::kindInt64);
        pMachine->SetBuiltinClass(VNContext::classInteger, pInteger);
        pMachine->RegisterClass(pClass, true);
        pMachine->RegisterClass(pInteger, true);
        VNContext *pContext = new VNContext(pMachine);
        VNDynamicObject *pMap = new VNDynamicObject(nullptr);
        for (int i = 0; i < 40; i++)
        {
            std::wstring name = L"m" + std::to_wstring(i);
            // SetMember takes the new Integer and returns a reference, which must be released here
            // or it would count as a leak.
            pContext->ReleaseObject(pMap->SetMember(pContext, name.c_str(), pContext->NewInteger(i, 7)));
        }
        // The frame, the pending exception and the return value are left in place on purpose. The
        // frame and the return value still hold the map after the test's own release, so deleting
        // the context has to let go of all of them.
        pContext->PushFrame(pMap->AddRef(), pContext->NewLocalScope(), 0, true, nullptr);
        pContext->DefineVariable(L"v", pContext->NewNumber(2.5));
        pContext->ThrowException(L"pending at the end");
        pContext->SetReturnValue(pContext->NewReference(pMap->AddRef()));
        pContext->ReleaseObject(pMap);
        delete pContext;
        VNObject::Release(pMachine);
    }
    nslHeapReplaceGlobalHeap(previous);
    std::string strDump;
    // The hook catches the dump's text. With no block left the dump prints nothing, so the string
    // stays empty.
    NSLDebugOutputHook pfnPrevious = nslSetDebugOutputHook(AppendDump, &strDump);
    nslHeapDump(heap, 20);
    nslSetDebugOutputHook(pfnPrevious, nullptr);
    EXPECT_EQ("", strDump) << "blocks left on the heap";
    nslHeapDestroy(heap);
}

// A frame push the heap refuses changes nothing, and the pop that matches it
// takes nothing either: the frames below, their scopes and this stay until
// their own pops, also when refusals nest and when pushes succeed between.
TEST(VelnorHeapTest, RefusedFramePushIsPoppedWithoutTakingTheFrameBelow)
{
    // One chunk that never grows: once it is full, every request is refused.
    NSLHEAP heap = nslHeapCreate(0x100000, 0x40001000, NSL_HEAP_FAIL_SILENTLY, nullptr);
    ASSERT_NE(nullptr, heap);
    NSLHEAP previous = nslHeapReplaceGlobalHeap(heap);
    {
        VNVirtualMachine *pMachine = new VNVirtualMachine();
        VNContext *pContext = new VNContext(pMachine);
        VNGenericObject *pThisA = new VNGenericObject(nullptr);
        VNGenericObject *pThisB = new VNGenericObject(nullptr);
        std::vector<VNObject *> scopes;
        // The scopes and both "this" objects are made now, because nothing can be allocated once
        // the heap has been filled.
        for (int i = 0; i < 10; i++)
            scopes.push_back(pContext->NewLocalScope());
        // Eight frames fill the first record block exactly.
        for (int i = 0; i < 8; i++)
            ASSERT_TRUE(pContext->PushFrame(i == 7 ? pThisA->AddRef() : nullptr, scopes[i]->AddRef(), 0, false,
                                            nullptr));
        ASSERT_EQ(pThisA, pContext->GetCurrentThis());
        std::vector<void *> filler;
        // Fills the heap with blocks of 4096 bytes, then 2048 and so on down to 8, each size until
        // it is refused. The small sizes use up gaps that the larger ones leave.
        for (uint32_t size = 4096; size >= 8; size /= 2)
        {
            while (void *p = nslHeapAllocate(heap, size, NSL_HEAP_FAIL_SILENTLY))
                filler.push_back(p);
        }
        const int32_t nThisCount = pThisA->GetReferenceCount();
        // A refused push still takes over the references given to it and releases them. The counts
        // of 1 below show it, so a caller must not release them again after a false result.
        EXPECT_FALSE(pContext->PushFrame(pThisB->AddRef(), scopes[8]->AddRef(), 0, true, nullptr));
        EXPECT_FALSE(pContext->PushFrame(nullptr, scopes[9]->AddRef(), 0, false, nullptr));
        EXPECT_EQ(8u, pContext->GetFrameCount());
        EXPECT_EQ(pThisA, pContext->GetCurrentThis());
        EXPECT_EQ(1, pThisB->GetReferenceCount());
        EXPECT_EQ(1, scopes[8]->GetReferenceCount());
        EXPECT_EQ(1, scopes[9]->GetReferenceCount());
        // Matches the second refused push, the one that was no boundary, and so takes no frame.
        // The first refused push is still waiting for its pop.
        pContext->PopLocalFrame();
        // Room again: a push between the refused one and its pop succeeds
        // and is popped by its own pop.
        for (void *p : filler)
            nslHeapFree(heap, p, 0);
        filler.clear();
        EXPECT_TRUE(pContext->PushFrame(pThisB->AddRef(), scopes[9]->AddRef(), 0, false, nullptr));
        EXPECT_EQ(9u, pContext->GetFrameCount());
        EXPECT_EQ(pThisB, pContext->GetCurrentThis());
        // Must remove the frame just pushed although an older refused push is still open. If open
        // refusals were simply used up first, this frame would stay and the count would remain at
        // 9.
        pContext->PopFrame();
        EXPECT_EQ(8u, pContext->GetFrameCount());
        EXPECT_EQ(pThisA, pContext->GetCurrentThis());
        // Now the pop that belongs to the first refused push; the eight frames below are left
        // alone.
        pContext->PopFrame();
        // Both refused pushes popped: every frame and its counts still there.
        EXPECT_EQ(8u, pContext->GetFrameCount());
        EXPECT_EQ(pThisA, pContext->GetCurrentThis());
        EXPECT_EQ(nThisCount, pThisA->GetReferenceCount());
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(2, scopes[i]->GetReferenceCount()) << "scope " << i;
        // The first pop that takes one of the original eight. That frame alone held "this", so
        // none is current afterwards, and its scope is back to the test's own count.
        pContext->PopFrame();
        EXPECT_EQ(7u, pContext->GetFrameCount());
        EXPECT_EQ(nullptr, pContext->GetCurrentThis());
        EXPECT_EQ(1, scopes[7]->GetReferenceCount());
        // Drops the seven frames that are left. The objects are released without the context after
        // this, since it no longer exists.
        delete pContext;
        for (VNObject *pScope : scopes)
            VNObject::Release(pScope);
        VNObject::Release(pThisA);
        VNObject::Release(pThisB);
        VNObject::Release(pMachine);
    }
    nslHeapReplaceGlobalHeap(previous);
    nslHeapDestroy(heap);
}

} // namespace VelnorTest

#include "common/kovara/ksys_memory_reference_file.h"

namespace VelnorTest {

TEST_F(ContextTest, DumpFramesNamesFunctionsThisAndScopes)
{
    VNClass *pA = NewClass(L"A");
    VNFunctionPrototype *pPrototype = new VNFunctionPrototype();
    pPrototype->AddArgument(ClassAt(VNContext::classInteger), L"a");
    pA->AddMethod(m_pContext, L"f", pPrototype, true);
    VNGenericObject *pThis = new VNGenericObject(nullptr);
    Free(pThis->DefineMember(m_pContext, L"x", Int(4)));
    // The two frames of one call: this boundary frame names the function, the one above it carries
    // "this" and the scope.
    m_pContext->PushFrame(nullptr, nullptr, 2, true, pPrototype);
    m_pContext->PushFrame(pThis->AddRef(), m_pContext->NewLocalScope(), 2, false, nullptr);
    static unsigned char s_abData[4096];
    KSystem::KMemoryReferenceFile file;
    file.AttachMemory(s_abData, sizeof(s_abData));
    m_pContext->DumpFrames(&file);
    // The file writes straight into the buffer, so its position after the dump is the length of
    // the text.
    std::string strDump((const char *)s_abData, (size_t)file.GetPosition());
    char szThis[32];
    // The address is cut to its low 32 bits to match what the dump prints, also where pointers are
    // wider.
    snprintf(szThis, sizeof(szThis), "this #%08X: ", (unsigned)(uintptr_t)pThis);
    // The argument added above appears as "Integer a". The local scope has no members, so nothing
    // follows "with ".
    EXPECT_EQ("function A.f(Integer a)\r\n" + std::string(szThis) + "\r\n\tx = Integer : 4\r\nwith \r\n", strDump);
    m_pContext->PopFrame();
    m_pContext->PopFrame();
    Free(pThis);
    m_pMachine->RegisterClass(pA, true);
}

} // namespace VelnorTest

namespace VelnorTest {

TEST_F(ContextTest, MemberAccessCaptureAndScopes)
{
    VNClass *pA = NewClass(L"A");
    VNClass *pB = NewClass(L"B");
    pB->SetBaseClass(m_pContext, pA);
    VNGenericObject *pObject = new VNGenericObject(pB);
    VNObject *pProtected = Int(1);
    pProtected->SetAttributes(VNObject::attrProtected);
    // There is nothing to protect when the member is null, and access is granted.
    EXPECT_TRUE(m_pContext->CheckMemberAccess(pObject, nullptr, L"m"));
    // No class is current here, so the protected member is refused and the check itself raises the
    // exception.
    EXPECT_FALSE(m_pContext->CheckMemberAccess(pObject, pProtected, L"m"));
    EXPECT_EQ(L"m は保護されたメンバです", TakePending());
    m_pContext->SetCurrentClass(pA);
    EXPECT_TRUE(m_pContext->CheckMemberAccess(pObject, pProtected, L"m")) << "B derives from the current class";
    m_pContext->SetCurrentClass(nullptr);

    // A namespace's base scope counts only up to its access level.
    VNNamespace *pBase = m_pContext->NewLocalScope();
    Free(pBase->DefineMember(m_pContext, L"p", pProtected));
    VNNamespace *pScope = m_pContext->NewScope(nullptr, 0, nullptr);
    // At level 0 the protected member in the base scope is passed over and the lookup gives null.
    // The same scope set again with level 1 lets it through.
    pScope->SetScopes(m_pContext, nullptr, pBase->AddRef(), 0);
    EXPECT_EQ(nullptr, pScope->GetMember(m_pContext, L"p"));
    pScope->SetScopes(m_pContext, nullptr, pBase->AddRef(), 1);
    VNObject *pFound = pScope->GetMember(m_pContext, L"p");
    EXPECT_EQ(L"1", TextOf(pFound));
    Free(pFound);

    // A captured scope looks names up as the frames did.
    m_pContext->PushFrame(nullptr, pBase->AddRef(), 2, true, nullptr);
    m_pContext->PushFrame(pObject->AddRef(), m_pContext->NewLocalScope(), 2, false, nullptr);
    m_pContext->DefineVariable(L"local", Int(3));
    // The captured scope must hold what it needs by itself: it is read further down, when the
    // frames it was taken from are gone.
    VNObject *pCaptured = m_pContext->CaptureScope();
    m_pContext->PopFrame();
    m_pContext->PopFrame();

    // The scopes from the boundary frame up, the machine's left out.
    VNFunctionPrototype prototype;
    KSystem::KArray<VNObject *> scopes;
    // Puts something into the array first, to show that CollectScopes empties it even when there
    // is no frame and it returns null.
    scopes.Add(m_pMachine);
    EXPECT_EQ(nullptr, m_pContext->CollectScopes(scopes));
    EXPECT_EQ(0u, scopes.GetLength());
    VNNamespace *pInner = m_pContext->NewLocalScope();
    // Lies below the nearest boundary frame, so its scope must not turn up in the result.
    m_pContext->PushFrame(nullptr, m_pContext->NewLocalScope(), 0, true, nullptr);
    // The nearest boundary: collecting starts here, and its function is the one returned. The
    // prototype is a local of this test, so the frame must be popped before the test ends.
    m_pContext->PushFrame(nullptr, pBase->AddRef(), 2, true, &prototype);
    m_pContext->PushFrame(nullptr, m_pMachine->AddRef(), 2, false, nullptr);
    // This frame has "this" but no scope and adds nothing, which leaves two scopes from four
    // frames, the older one first.
    m_pContext->PushFrame(pObject->AddRef(), nullptr, 2, false, nullptr);
    m_pContext->PushFrame(nullptr, pInner->AddRef(), 2, false, nullptr);
    EXPECT_EQ(&prototype, m_pContext->CollectScopes(scopes));
    ASSERT_EQ(2u, scopes.GetLength());
    EXPECT_EQ(pBase, scopes.GetBuffer()[0]);
    EXPECT_EQ(pInner, scopes.GetBuffer()[1]);
    for (int i = 0; i < 5; i++)
        m_pContext->PopFrame();
    Free(pInner);
    ASSERT_NE(nullptr, pCaptured);
    VNObject *pLocal = pCaptured->GetMember(m_pContext, L"local");
    VNObject *pOuter = pCaptured->GetMember(m_pContext, L"p");
    EXPECT_EQ(L"3", TextOf(pLocal));
    EXPECT_EQ(L"1", TextOf(pOuter));
    Free(pLocal);
    Free(pOuter);
    Free(pCaptured);

    // Static functions are members of the class object.
    bool bFound = true;
    EXPECT_EQ(nullptr, pA->CallStaticFunction(m_pContext, L"s", nullptr, 0, 0, &bFound));
    EXPECT_FALSE(bFound);
    EXPECT_EQ(nullptr, pA->CallStaticFunction(m_pContext, L"s", nullptr, 0, 0));
    EXPECT_EQ(L"s 関数が見つかりません", TakePending());
    EXPECT_EQ(std::wstring(L"help"), pA->AddDocText(L"help"));

    Free(pScope);
    Free(pBase);
    Free(pObject);
    m_pMachine->RegisterClass(pA, true);
    m_pMachine->RegisterClass(pB, true);
}

} // namespace VelnorTest
