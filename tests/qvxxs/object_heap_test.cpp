// The object heap: slot hand-out and growth, reuse, placement, detaching,
// clearing and the heap stream.
#include <gtest/gtest.h>

#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/qvxxs/nxs_buffer.h"
#include "common/qvxxs/nxs_object_heap.h"
#include "common/qvxxs/nxs_standard_vm.h"

#include <cstring>
#include <vector>

using namespace NXSKovara2;

namespace {

// An object with one saved word; counts closes.
class ValueObject : public Object
{
public:
    explicit ValueObject(uint32_t nValue = 0, int *pCloses = nullptr) : m_nValue(nValue), m_pCloses(pCloses) {}
    const wchar_t *GetVMClassName() override { return L"Test::Value"; }
    void CloseObject(VirtualMachine *, NXSKovara2Processor::Context *) override
    {
        if (m_pCloses != nullptr)
            ++*m_pCloses;
    }
    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *) override
    {
        uint8_t word[4];
        nsl::PutU32(word, m_nValue);
        return Buffer::WriteExactly(pStream, word, 4) ? 0 : 1;
    }
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *) override
    {
        uint8_t word[4];
        if (!Buffer::ReadExactly(pStream, word, 4))
            return 1;
        m_nValue = nsl::GetU32(word);
        return 0;
    }
    uint32_t m_nValue;
    int *m_pCloses;
};

// A VM that makes value objects for their registered class.
class ValueVM : public StandardVM
{
public:
    Object *NewObjectByClass(NXSKovara2Processor::Context *, int nClassIndex) override
    {
        return nClassIndex == FindClass(L"Test::Value") ? new ValueObject : nullptr;
    }
};

TEST(ObjectHeap, GrowthAndTheSearchStart)
{
    ObjectHeap heap(7);
    ValueObject *pFirst = new ValueObject;
    EXPECT_EQ(0, heap.AddObject(pFirst));
    EXPECT_EQ(16u, heap.GetCount());
    EXPECT_EQ(0x07000000u, pFirst->GetHandle());
    for (int i = 1; i < 12; ++i)
        EXPECT_EQ(i, heap.AddObject(new ValueObject));
    // Free slot 5 and fill it again: the hint moves to 6.
    delete heap.DetachObject(5);
    EXPECT_EQ(5u, heap.GetHint());
    EXPECT_EQ(5, heap.AddObject(new ValueObject));
    EXPECT_EQ(6u, heap.GetHint());
    EXPECT_EQ(16u, heap.GetCount());
    // The 13th object: the live count 12 is three quarters of 16, so the
    // array doubles and the search starts at the live count.
    ValueObject *pThirteenth = new ValueObject;
    EXPECT_EQ(12, heap.AddObject(pThirteenth));
    EXPECT_EQ(32u, heap.GetCount());
    EXPECT_EQ(0x0700000Cu, pThirteenth->GetHandle());
    EXPECT_EQ(13u, heap.GetLiveCount());
}

TEST(ObjectHeap, InPlaceAddNeverGrowsTheArray)
{
    // Callers add in place without the global lock: the array must not
    // move, so an add that would grow it refuses and changes nothing.
    ObjectHeap heap(7);
    ValueObject *pFirst = new ValueObject;
    EXPECT_EQ(-1, heap.AddObjectInPlace(pFirst)) << "an empty heap has no array yet";
    EXPECT_EQ(0u, heap.GetCount());
    EXPECT_EQ(0, heap.AddObject(pFirst));
    for (int i = 1; i < 12; ++i)
        EXPECT_EQ(i, heap.AddObjectInPlace(new ValueObject));
    const KSystem::KPointerArray<Object> *pTable = heap.GetTable();
    Object *const *ppEntries = pTable->GetBuffer();
    ValueObject *pThirteenth = new ValueObject;
    EXPECT_EQ(-1, heap.AddObjectInPlace(pThirteenth)) << "12 of 16 live: the next add grows";
    EXPECT_EQ(16u, heap.GetCount());
    EXPECT_EQ(12u, heap.GetLiveCount());
    EXPECT_EQ(12u, heap.GetHint());
    EXPECT_EQ(0u, pThirteenth->GetHandle());
    EXPECT_EQ(ppEntries, pTable->GetBuffer());
    // A freed slot below the growth mark is taken again at once.
    delete heap.DetachObject(4);
    EXPECT_EQ(4, heap.AddObjectInPlace(pThirteenth));
    EXPECT_EQ(0x07000004u, pThirteenth->GetHandle());
    EXPECT_EQ(ppEntries, pTable->GetBuffer());
    EXPECT_EQ(-1, heap.AddObjectInPlace(nullptr));
}

TEST(ObjectHeap, FreedSlotIsReusedAndDetachBeyondChangesNothing)
{
    ObjectHeap heap(8);
    for (int i = 0; i < 5; ++i)
        heap.AddObject(new ValueObject);
    Object *pThree = heap.DetachObject(3);
    ASSERT_NE(nullptr, pThree);
    delete pThree;
    EXPECT_EQ(4u, heap.GetLiveCount());
    EXPECT_EQ(3u, heap.GetHint());
    ValueObject *pNew = new ValueObject;
    EXPECT_EQ(3, heap.AddObject(pNew));
    EXPECT_EQ(0x08000003u, pNew->GetHandle());
    EXPECT_EQ(nullptr, heap.DetachObject(3 + 100));
    EXPECT_EQ(nullptr, heap.DetachObject(0xFFFFFF));
    EXPECT_EQ(16u, heap.GetCount());
    EXPECT_EQ(nullptr, heap.DetachObject(7)); // free slot
    EXPECT_EQ(5u, heap.GetLiveCount());
}

TEST(ObjectHeap, PlaceObject)
{
    ObjectHeap heap(9);
    ValueObject *pA = new ValueObject, *pB = new ValueObject, *pC = new ValueObject;
    // An empty slot beyond the array: the array grows to it.
    EXPECT_EQ(40, heap.PlaceObject(40, pA));
    EXPECT_EQ(41u, heap.GetCount());
    EXPECT_EQ(0x09000028u, pA->GetHandle());
    // The same object keeps its slot; another object goes elsewhere.
    EXPECT_EQ(40, heap.PlaceObject(40, pA));
    EXPECT_EQ(1u, heap.GetLiveCount());
    const int nSlot = heap.PlaceObject(40, pB);
    EXPECT_NE(40, nSlot);
    EXPECT_EQ(pB, heap.GetAt(static_cast<uint32_t>(nSlot)));
    EXPECT_EQ(pA, heap.GetAt(40));
    // A free slot inside the array.
    EXPECT_EQ(7, heap.PlaceObject(7, pC));
    EXPECT_EQ(3u, heap.GetLiveCount());
    // No slot beyond the 24 index bits of a handle.
    ValueObject stray;
    EXPECT_EQ(-1, heap.PlaceObject(ObjectHeap::MaxSlots, &stray));
}

// AddObject grows the table up to the 2^24 slots a handle can index and
// refuses the next object; a slot freed at the cap is taken again.
TEST(ObjectHeap, AddObjectStopsAtTheHandleCap)
{
    ObjectHeap heap(9);
    // One object in every slot: the heap holds pointers only.
    ValueObject filler, last, stray;
    int nWrong = 0;
    for (uint32_t i = 0; i < ObjectHeap::MaxSlots - 1; ++i)
        if (heap.AddObject(&filler) != static_cast<int>(i))
            ++nWrong;
    EXPECT_EQ(0, nWrong);
    EXPECT_EQ(static_cast<int>(ObjectHeap::MaxSlots - 1), heap.AddObject(&last));
    EXPECT_EQ(0x09FFFFFFu, last.GetHandle());
    EXPECT_EQ(static_cast<uint32_t>(ObjectHeap::MaxSlots), heap.GetCount());
    EXPECT_EQ(-1, heap.AddObject(&stray));
    EXPECT_EQ(0u, stray.GetHandle());
    EXPECT_EQ(static_cast<uint32_t>(ObjectHeap::MaxSlots), heap.GetCount());
    EXPECT_EQ(static_cast<uint32_t>(ObjectHeap::MaxSlots), heap.GetLiveCount());
    EXPECT_EQ(&filler, heap.DetachObject(0x123456));
    EXPECT_EQ(0x123456, heap.AddObject(&stray));
    EXPECT_EQ(0x09123456u, stray.GetHandle());
    EXPECT_EQ(static_cast<uint32_t>(ObjectHeap::MaxSlots), heap.GetCount());
    // The heap closes what it holds when it goes: every slot is emptied.
    for (uint32_t i = 0; i < ObjectHeap::MaxSlots; ++i)
        heap.DetachObject(i);
}

TEST(ObjectHeap, ClearClosesEveryObject)
{
    int nCloses = 0;
    ObjectHeap heap(7);
    for (int i = 0; i < 20; ++i)
        heap.AddObject(new ValueObject(0, &nCloses));
    delete heap.DetachObject(4);
    heap.ClearObjects(nullptr, nullptr);
    EXPECT_EQ(19, nCloses);
    EXPECT_EQ(0u, heap.GetCount());
    EXPECT_EQ(0u, heap.GetLiveCount());
    EXPECT_EQ(0u, heap.GetHint());
}

TEST(ObjectHeap, SavedHeapKeepsItsSlots)
{
    ValueVM vm;
    ObjectHeap &heap = vm.GetHeap(7);
    for (uint32_t i = 0; i < 6; ++i)
        vm.AddObject(new ValueObject(100 + i), 0);
    delete heap.DetachObject(1);
    delete heap.DetachObject(4);
    // The class names are registered by the suspend pass before a save.
    EXPECT_EQ(0, heap.Suspend(&vm, nullptr));
    KSystem::KSmartBuffer stream;
    EXPECT_EQ(0, heap.SaveObjects(&stream, &vm, nullptr));
    const uint32_t nHint = heap.GetHint(), nCount = heap.GetCount();
    stream.Seek(0, 0);
    heap.AddObject(new ValueObject(999));
    EXPECT_EQ(0, heap.LoadObjects(&stream, &vm, nullptr));
    EXPECT_EQ(4u, heap.GetLiveCount());
    EXPECT_EQ(nHint, heap.GetHint());
    EXPECT_EQ(nCount, heap.GetCount());
    for (uint32_t i : {0u, 2u, 3u, 5u})
    {
        ValueObject *pObject = static_cast<ValueObject *>(vm.LookupObject(0x07000000u | i));
        ASSERT_NE(nullptr, pObject) << i;
        EXPECT_EQ(100 + i, pObject->m_nValue);
        EXPECT_EQ(0x07000000u | i, pObject->GetHandle());
    }
    EXPECT_EQ(nullptr, vm.LookupObject(0x07000001));
    EXPECT_EQ(nullptr, vm.LookupObject(0x07000004));
}

std::vector<uint8_t> Words(const std::vector<uint32_t> &words)
{
    std::vector<uint8_t> bytes(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i)
        nsl::PutU32(bytes.data() + 4 * i, words[i]);
    return bytes;
}

int LoadBytes(ValueVM &vm, const std::vector<uint8_t> &bytes)
{
    KSystem::KSmartBuffer stream;
    stream.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    stream.Seek(0, 0);
    return vm.GetHeap(7).LoadObjects(&stream, &vm, nullptr);
}

TEST(ObjectHeap, StreamHeaderAndDamage)
{
    ValueVM vm;
    const uint32_t nClass = static_cast<uint32_t>(vm.RegisterClass(L"Test::Value"));
    // A header of 16 bytes: the 4 extra bytes are skipped.
    EXPECT_EQ(0, LoadBytes(vm, Words({16, 1, 2, 2, 0xDEADBEEF, 0xFFFFFFFF, nClass, 55})));
    ValueObject *pObject = static_cast<ValueObject *>(vm.LookupObject(0x07000001));
    ASSERT_NE(nullptr, pObject);
    EXPECT_EQ(55u, pObject->m_nValue);
    EXPECT_EQ(1u, vm.GetHeap(7).GetLiveCount());
    // A short header, an unknown class, a live count that does not match.
    EXPECT_EQ(1, LoadBytes(vm, Words({12, 1, 0})));
    EXPECT_EQ(1, LoadBytes(vm, Words({12, 1, 0, 1, 77})));
    EXPECT_EQ(nullptr, vm.LookupObject(0x07000000));
    EXPECT_EQ(0, LoadBytes(vm, Words({12, 5, 0, 1, nClass, 9})));
    EXPECT_EQ(1u, vm.GetHeap(7).GetLiveCount());
    // A slot count the stream cannot hold is refused before any growth.
    EXPECT_EQ(1, LoadBytes(vm, Words({12, 0, 0, 0x00FFFFFF})));
    EXPECT_EQ(0u, vm.GetHeap(7).GetCount());
    // Header lengths below 12 are not a heap stream.
    EXPECT_EQ(1, LoadBytes(vm, Words({8, 0, 0, 0})));
}

} // namespace
