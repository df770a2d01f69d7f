// Native objects: the engine object held directly or owned through a smart
// holder, its listener, the referenced-object list and the static forms over
// any script value.
#include "velnor_fixture.h"

#include "common/kovara/ksys_smart_object.h"
#include "velnor/vn_generic_object.h"
#include "velnor/vn_native_object.h"

#include <string>

namespace VelnorTest {

// An engine object that counts its destruction.
class NativeTestEngine : public KSystem::KObject
{
    // Goes with the NSL_IMPLEMENT_RUNTIME_CLASS line below, which names the base classes that
    // typed casts follow.
    NSL_DECLARE_RUNTIME_CLASS(NativeTestEngine)

public:
    // Without a counter the destruction goes unrecorded, which suits the engine objects that tests
    // keep on the stack.
    explicit NativeTestEngine(int *pnDestroyed = nullptr) : m_pnDestroyed(pnDestroyed) {}
    ~NativeTestEngine() override
    {
        if (m_pnDestroyed != nullptr)
            ++*m_pnDestroyed;
    }

private:
    // Borrowed: the test's counter has to outlive the object.
    int *m_pnDestroyed;
};

// An engine object that records what its script object told it.
class NativeTestListener : public KSystem::KObject, public VNNativeObject::ObjectListener
{
    NSL_DECLARE_RUNTIME_CLASS(NativeTestListener)

public:
    explicit NativeTestListener(std::string *pLog) : m_pLog(pLog) {}
    // The mark in the log shows not only that the listener was destroyed but also when, relative
    // to the callbacks.
    ~NativeTestListener() override { *m_pLog += "~"; }
    void OnDetachObject(VNNativeObject *pNative) override
    {
        *m_pLog += "detach";
        // Kept for comparison alone; no count is taken on the script object.
        m_pSeen = pNative;
    }
    void OnReleaseObject(VNNativeObject *pNative) override
    {
        *m_pLog += "release";
        m_pSeen = pNative;
    }

    // Borrowed. The destructor writes to it, so the string must be declared before a listener on
    // the stack.
    std::string *m_pLog;
    VNNativeObject *m_pSeen = nullptr;
};

// A plain engine object that is no KSystem::KObject.
class NativeTestPlain : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NativeTestPlain)

public:
    explicit NativeTestPlain(int *pnDestroyed) : m_pnDestroyed(pnDestroyed) {}
    // The counter is required here, unlike in NativeTestEngine, and is not checked for null.
    ~NativeTestPlain() override { ++*m_pnDestroyed; }

private:
    int *m_pnDestroyed;
};

} // namespace VelnorTest

// These stand outside the namespace and use qualified names. The listener names both of its bases,
// the second being the interface through which VNNativeObject reports to it.
NSL_IMPLEMENT_RUNTIME_CLASS(VelnorTest::NativeTestEngine, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(VelnorTest::NativeTestListener, KSystem::KObject, Velnor::VNNativeObject::ObjectListener)
NSL_IMPLEMENT_RUNTIME_CLASS(VelnorTest::NativeTestPlain, NSLObject)

namespace VelnorTest {

using NativeObjectTest = VelnorFixture;

TEST_F(NativeObjectTest, EngineObjectDestroyedFirstLeavesAnEmptyValue)
{
    int nDestroyed = 0;
    NativeTestEngine *pEngine = new NativeTestEngine(&nDestroyed);
    // The constructor holds the engine object directly and does not own it, so the test may delete
    // it first.
    VNNativeObject *pNative = new VNNativeObject(pEngine, ClassAt(VNContext::classObject));
    EXPECT_EQ(VNObject::typeNativeObject, pNative->GetTypeId());
    EXPECT_EQ(pEngine, pNative->GetObject());
    EXPECT_FALSE(pNative->IsSmartObject());
    EXPECT_FALSE(pNative->Equals(nullptr));

    // The value must notice the deletion by itself: GetObject turns null instead of dangling, and
    // the value then equals null, which it did not while the object lived.
    delete pEngine;
    EXPECT_EQ(nullptr, pNative->GetObject());
    EXPECT_TRUE(pNative->Equals(nullptr));
    VNObject *pNullPointer = m_pContext->NewPointer(nullptr, nullptr);
    EXPECT_TRUE(pNative->Equals(pNullPointer)) << "a value that dereferences to null";
    Free(pNullPointer);
    Free(pNative);
    // Still one: releasing the emptied value does not delete the object a second time.
    EXPECT_EQ(1, nDestroyed);
}

TEST_F(NativeObjectTest, EqualityFollowsTheEngineObject)
{
    int nDestroyed = 0;
    NativeTestEngine *pEngine = new NativeTestEngine(&nDestroyed);
    // One engine object gets two script values, an owning one through AttachObject and a direct
    // one through the constructor. Equality has to ignore that difference.
    VNNativeObject *pOwner = new VNNativeObject(nullptr, nullptr);
    pOwner->AttachObject(pEngine);
    VNNativeObject *pUser = new VNNativeObject(pEngine, nullptr);
    EXPECT_TRUE(pOwner->IsSmartObject());
    EXPECT_EQ(pEngine, pOwner->GetObject());
    EXPECT_TRUE(pOwner->Equals(pUser)) << "one owning, one not";
    EXPECT_TRUE(pUser->Equals(pOwner));
    // The reference is given a count of its own by AddRef, so freeing it leaves pUser usable for
    // the checks at the end.
    VNObject *pRef = m_pContext->NewReference(pUser->AddRef());
    EXPECT_TRUE(pOwner->Equals(pRef)) << "the other value is dereferenced";
    Free(pRef);

    // Lives on the stack, so it must be held directly; an owning value would delete it.
    NativeTestEngine other;
    VNNativeObject *pElse = new VNNativeObject(&other, nullptr);
    EXPECT_FALSE(pOwner->Equals(pElse));
    VNObject *pNumber = Int(5);
    EXPECT_FALSE(pOwner->Equals(pNumber));
    Free(pNumber);

    // A clone shares the owning holder and keeps the object alive.
    pOwner->DefineMember(m_pContext, L"m", Int(7));
    // Set so that the clone's attributes of 0 mean something: members are carried over to a clone,
    // attributes are not.
    pOwner->SetAttributes(0x400);
    VNObject *pClone = pOwner->Clone(m_pContext);
    ASSERT_NE(nullptr, KSystem::TypedCast<VNNativeObject>(pClone));
    EXPECT_EQ(VNObject::typeNativeObject, pClone->GetTypeId());
    EXPECT_EQ(0u, pClone->GetAttributes());
    EXPECT_TRUE(pClone->Equals(pOwner));
    VNObject *pMember = pClone->GetMember(m_pContext, L"m");
    EXPECT_EQ(L"7", TextOf(pMember));
    Free(pMember);
    VNObject *pDeep = pOwner->CloneDeep(m_pContext);
    EXPECT_TRUE(pDeep->Equals(pOwner));
    EXPECT_EQ(1u, pDeep->GetElementCount());
    // The owner and the deep clone go first, leaving the plain clone as the last value on the
    // shared holder. The engine object must survive until that one is freed.
    Free(pOwner);
    Free(pDeep);
    EXPECT_EQ(0, nDestroyed) << "the clone still holds the holder";
    Free(pClone);
    EXPECT_EQ(1, nDestroyed);
    // The direct holder kept nothing alive, and sees null once the last owner is gone.
    EXPECT_EQ(nullptr, pUser->GetObject());
    Free(pUser);
    Free(pElse);
}

TEST_F(NativeObjectTest, HolderOfAnObjectThatIsNoEngineObject)
{
    int nDestroyed = 0;
    VNNativeObject *pNative = new VNNativeObject(nullptr, nullptr);
    // The holder accepts an object that is not a KObject, but GetObject hands out KObjects, so it
    // reports null although something is held. Equals and GetNativeObject follow suit.
    pNative->AttachObject(new NativeTestPlain(&nDestroyed));
    EXPECT_TRUE(pNative->IsSmartObject());
    EXPECT_EQ(nullptr, pNative->GetObject());
    EXPECT_TRUE(pNative->Equals(nullptr));
    EXPECT_EQ(nullptr, VNNativeObject::GetNativeObject(pNative));

    // Taking it out deletes what cannot be handed over as an engine object.
    EXPECT_EQ(nullptr, pNative->TakeObject());
    EXPECT_EQ(1, nDestroyed);
    EXPECT_TRUE(pNative->IsSmartObject()) << "the empty holder stays held";
    Free(pNative);
    // The object went with TakeObject, so freeing the value must not destroy it again.
    EXPECT_EQ(1, nDestroyed);
}

TEST_F(NativeObjectTest, TakeObjectHandsOwnershipOver)
{
    int nDestroyed = 0;
    NativeTestEngine *pEngine = new NativeTestEngine(&nDestroyed);
    VNNativeObject *pNative = new VNNativeObject(nullptr, nullptr);
    pNative->AttachObject(pEngine);
    // Ownership passes to the caller, and the holder is left empty without destroying anything.
    EXPECT_EQ(pEngine, pNative->TakeObject());
    EXPECT_EQ(nullptr, pNative->GetObject());
    // The usual next step: use the object without owning it.
    pNative->SetObject(pEngine);
    EXPECT_FALSE(pNative->IsSmartObject());
    EXPECT_EQ(pEngine, pNative->TakeObject()) << "a directly held object is returned as it is";
    Free(pNative);
    // Neither TakeObject nor the value's release deleted the object; it belongs to the test, which
    // deletes it next.
    EXPECT_EQ(0, nDestroyed);
    delete pEngine;
}

TEST_F(NativeObjectTest, DetachTellsTheListenerOnce)
{
    struct Case
    {
        // Chooses between AttachObject, which owns, and SetObject, which does not.
        bool bOwned;
        // An owned listener hears of the release and is then destroyed, hence "release~". One held
        // directly hears "detach" and lives on.
        const char *pszLog;
    } aCases[] = {
        {true, "release~"},
        {false, "detach"},
    };
    for (const Case &c : aCases)
    {
        std::string strLog;
        NativeTestListener *pListener = new NativeTestListener(&strLog);
        VNNativeObject *pNative = new VNNativeObject(nullptr, nullptr);
        if (c.bOwned)
            pNative->AttachObject(static_cast<KSystem::KObject *>(pListener));
        else
            pNative->SetObject(pListener);
        pNative->DetachObject();
        EXPECT_EQ(c.pszLog, strLog) << "owned " << c.bOwned;
        EXPECT_EQ(nullptr, pNative->GetTarget());
        pNative->DetachObject();
        EXPECT_EQ(c.pszLog, strLog) << "a second detach finds nothing";
        // An owned listener is already deleted at this point, so m_pSeen can be read, and the
        // object deleted, in the direct case alone.
        if (!c.bOwned)
        {
            EXPECT_EQ(pNative, pListener->m_pSeen);
            delete pListener;
        }
        Free(pNative);
    }

    // The last release of the script value lets go the same way.
    std::string strLog;
    // Declared after its log, so it is destroyed before it. The log is compared while the listener
    // still lives, which is why no "~" is expected.
    NativeTestListener listener(&strLog);
    Free(new VNNativeObject(&listener, nullptr));
    EXPECT_EQ("detach", strLog);
}

TEST_F(NativeObjectTest, ReferencedObjects)
{
    VNNativeObject *pNative = new VNNativeObject(nullptr, nullptr);
    VNObject *pKept = new VNGenericObject(nullptr);
    VNObject *pAbsent = new VNGenericObject(nullptr);

    // The list grows by the engine's array rule.
    const uint32_t anCapacities[][2] = {{0, 0}, {1, 8}, {8, 8}, {9, 16}, {17, 24}, {25, 40}};
    // Carries on from step to step: each pair gives a number of entries and the capacity expected
    // then. Room is made when an entry no longer fits, so the ninth takes 8 to 16 and the
    // twenty-fifth takes 24 to 40.
    uint32_t nAdded = 0;
    for (const auto &step : anCapacities)
    {
        while (nAdded < step[0])
        {
            // The same object is added each time; duplicates are kept, each with its own count. A
            // negative result would mean a failed add and would stop the test.
            ASSERT_GE(pNative->AddReferencedObject(pKept), 0);
            nAdded++;
        }
        EXPECT_EQ(step[1], pNative->GetReferencedCapacity()) << "after " << step[0];
    }
    // One count for each of the 25 entries and one for the test itself.
    EXPECT_EQ(26, pKept->GetReferenceCount());

    // A search that finds nothing returns the number of entries and changes neither list nor
    // counts.
    EXPECT_EQ(25, pNative->RemoveReferencedObject(pAbsent)) << "every entry searched";
    EXPECT_EQ(25u, pNative->GetReferencedCount());
    EXPECT_EQ(1, pAbsent->GetReferenceCount());
    // Removes one of the 25 equal entries, not all of them, and gives back one count.
    EXPECT_EQ(0, pNative->RemoveReferencedObject(pKept));
    EXPECT_EQ(24u, pNative->GetReferencedCount());
    EXPECT_EQ(25, pKept->GetReferenceCount());
    pNative->RemoveAllReferencedObjects();
    EXPECT_EQ(0u, pNative->GetReferencedCount());
    EXPECT_EQ(1, pKept->GetReferenceCount());

    // Native objects in the list are found by their engine object; the
    // order of the others is kept.
    NativeTestEngine engine;
    VNNativeObject *pInner = new VNNativeObject(&engine, nullptr);
    // The list becomes pKept, null, pInner, pAbsent. An empty entry is allowed and keeps its
    // place.
    pNative->AddReferencedObject(pKept);
    pNative->AddReferencedObject(nullptr);
    pNative->AddReferencedObject(pInner);
    pNative->AddReferencedObject(pAbsent);
    EXPECT_EQ(pInner, pNative->FindReferencedNativeObject(&engine));
    EXPECT_EQ(2, pInner->GetReferenceCount()) << "finding adds no count";
    // Looking for null finds nothing, even with an empty entry in the list.
    EXPECT_EQ(nullptr, pNative->FindReferencedNativeObject(nullptr));
    // The result 0 stands for success, not for a position: the entry was at index 2. pAbsent then
    // moves from index 3 to 2.
    EXPECT_EQ(0, pNative->RemoveReferencedNativeObject(&engine));
    EXPECT_EQ(1, pInner->GetReferenceCount());
    ASSERT_EQ(3u, pNative->GetReferencedCount());
    EXPECT_EQ(pKept, pNative->GetReferencedAt(0));
    EXPECT_EQ(nullptr, pNative->GetReferencedAt(1));
    EXPECT_EQ(pAbsent, pNative->GetReferencedAt(2));
    // The entry is already gone, so the result is the 3 entries searched.
    EXPECT_EQ(3, pNative->RemoveReferencedNativeObject(&engine));

    // Clones do not copy the list; the last release gives every entry back.
    VNObject *pClone = pNative->Clone(m_pContext);
    EXPECT_EQ(0u, static_cast<VNNativeObject *>(pClone)->GetReferencedCount());
    Free(pClone);
    Free(pNative);
    EXPECT_EQ(1, pKept->GetReferenceCount());
    EXPECT_EQ(1, pAbsent->GetReferenceCount());
    // The cast gives the list a single element type, VNObject pointers.
    for (VNObject *p : {pKept, pAbsent, static_cast<VNObject *>(pInner)})
        Free(p);
}

TEST_F(NativeObjectTest, ResetForReuseEmptiesEverything)
{
    int nDestroyed = 0;
    VNNativeObject *pNative = new VNNativeObject(nullptr, nullptr);
    pNative->AttachObject(new NativeTestEngine(&nDestroyed));
    VNObject *pKept = new VNGenericObject(nullptr);
    pNative->AddReferencedObject(pKept);
    pNative->DefineMember(m_pContext, L"m", Int(1));
    pNative->SetAttributes(0x400);
    pNative->SetAuxiliary(9);
    // Everything that could be left over was filled in first: an owned engine object, a listed
    // object, a member, the attributes and the auxiliary value. The value itself survives the call
    // and is freed separately.
    pNative->ResetForReuse(m_pContext);
    EXPECT_EQ(1, nDestroyed);
    EXPECT_EQ(nullptr, pNative->GetTarget());
    // Clearing the list gives back the count it held, so just the test's own remains.
    EXPECT_EQ(1, pKept->GetReferenceCount());
    EXPECT_EQ(0u, pNative->GetReferencedCount());
    EXPECT_EQ(0u, pNative->GetElementCount());
    EXPECT_EQ(0u, pNative->GetAttributes());
    EXPECT_EQ(0u, pNative->GetAuxiliary());
    Free(pNative);
    Free(pKept);
}

TEST_F(NativeObjectTest, StaticFormsOverAnyValue)
{
    NativeTestEngine engine;
    int nDestroyed = 0;

    // A native object (also behind a reference) is set in place.
    VNNativeObject *pNative = new VNNativeObject(nullptr, nullptr);
    EXPECT_TRUE(VNNativeObject::SetNativeObject(pNative, &engine));
    VNObject *pRef = m_pContext->NewReference(pNative->AddRef());
    EXPECT_EQ(&engine, VNNativeObject::GetNativeObject(pRef));
    // Replaces the directly held engine with an owned one. The stack object is let go undeleted,
    // and the new one dies with the value's last release.
    EXPECT_TRUE(VNNativeObject::AttachNativeObject(pNative, new NativeTestEngine(&nDestroyed)));
    EXPECT_TRUE(pNative->IsSmartObject());
    EXPECT_EQ(nullptr, VNNativeObject::GetNativeObject(nullptr));
    Free(pRef);
    Free(pNative);
    EXPECT_EQ(1, nDestroyed);

    // A pointer gets a new native object without class as its target.
    VNObject *pPointer = m_pContext->NewPointer(nullptr, ClassAt(VNContext::classObject));
    EXPECT_TRUE(VNNativeObject::SetNativeObject(pPointer, &engine));
    VNNativeObject *pTarget = KSystem::TypedCast<VNNativeObject>(pPointer->Dereference());
    ASSERT_NE(nullptr, pTarget);
    // The new target has no class although the pointer was made with one.
    EXPECT_EQ(nullptr, pTarget->GetClass());
    EXPECT_FALSE(pTarget->IsSmartObject());
    EXPECT_EQ(&engine, VNNativeObject::GetNativeObject(pPointer));
    EXPECT_TRUE(VNNativeObject::AttachNativeObject(pPointer, new NativeTestEngine(&nDestroyed)));
    // Fetched again, because attaching may put another native object in the pointer's place.
    pTarget = KSystem::TypedCast<VNNativeObject>(pPointer->Dereference());
    ASSERT_NE(nullptr, pTarget);
    EXPECT_TRUE(pTarget->IsSmartObject());
    Free(pPointer);
    // One destruction from the first part and one from the object owned through this pointer.
    EXPECT_EQ(2, nDestroyed);

    // Any other value is left alone.
    VNObject *pNumber = Int(3);
    VNObject *pGeneric = new VNGenericObject(nullptr);
    // A reference to nothing. Unlike an empty pointer it gets no new native object, which the
    // check after the loop confirms.
    VNObject *pPlainRef = m_pContext->NewReference(nullptr);
    for (VNObject *pValue : {pNumber, pGeneric, pPlainRef, static_cast<VNObject *>(nullptr)})
    {
        EXPECT_FALSE(VNNativeObject::SetNativeObject(pValue, &engine));
        EXPECT_EQ(nullptr, VNNativeObject::GetNativeObject(pValue));
    }
    EXPECT_EQ(nullptr, pPlainRef->Dereference());
    EXPECT_EQ(L"3", TextOf(pNumber));
    for (VNObject *p : {pNumber, pGeneric, pPlainRef})
        Free(p);
    // All the values that held the stack object directly have dropped it, so nothing still refers
    // to it when it goes out of scope.
    EXPECT_FALSE(engine.HasReferences());
}

} // namespace VelnorTest
