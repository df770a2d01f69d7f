// Pointer arrays and owning arrays: growth and capacity rules, insertion and
// removal, moves between arrays, ownership of the templates, deletion order
// with re-entrant element destructors, and failed allocations.
#include "base/nptr_array.h"

#include "base/nsl_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

namespace {

// Exposes the buffer and the capacity, counts reallocations and can be told
// to refuse them, as a heap that has run out would.
template <class Base> class Probe : public Base
{
public:
    // The members come from a base that depends on the template parameter, so they are found only
    // through this->.
    uint32_t Capacity() const { return this->m_nCapacity; }
    void **Buffer() const { return this->m_pElements; }
    uint32_t Step() const { return this->m_nGrowStep; }

    // Refused requests are not counted. Neither is a buffer allocated inside a base constructor,
    // as in a copy, because virtual calls made there do not reach this override.
    bool AllocBuffer(uint32_t n) override
    {
        if (m_bRefuse)
            return false;
        ++m_nAllocations;
        return NPtrArray::AllocBuffer(n);
    }

    bool m_bRefuse = false;
    int m_nAllocations = 0;
};

using ProbeArray = Probe<NPtrArray>;

// Makes a recognisable element out of a number. The result is only stored and compared, never
// dereferenced.
void *Word(uintptr_t value)
{
    return reinterpret_cast<void *>(value);
}

// The elements as numbers, for comparing whole arrays at once.
std::vector<uintptr_t> Contents(const NPtrArray &array)
{
    std::vector<uintptr_t> words;
    for (uint32_t i = 0; i < array.GetSize(); ++i)
        words.push_back(reinterpret_cast<uintptr_t>(array.GetAt(i)));
    return words;
}

// Appends first, first + 1 and so on, checking that Add returns the index of the new element. A
// failed ASSERT leaves only this helper; the calling test goes on.
void Fill(NPtrArray &array, uint32_t count, uintptr_t first = 1)
{
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t expected = static_cast<int32_t>(array.GetSize());
        ASSERT_EQ(expected, array.Add(Word(first + i)));
    }
}

// Makes every refused heap request end with null instead of asking.
class RefusingHeap
{
public:
    // The hook applies to the whole program, so it is tied to an object's lifetime: a test that
    // returns early still takes it off again.
    RefusingHeap() { nslHeapHookNoMemory([](int) { return 1; }); }
    ~RefusingHeap() { nslHeapHookNoMemory(nullptr); }
};

// An owned element that records its deletion.  Its destructor can remove
// another element from the array that owns it, or look itself up there.
class Tracked : public NSLObject
{
public:
    // The log is held by reference and must outlive the element, so the tests declare it before
    // the array.
    Tracked(int id, std::vector<int> &log) : m_nId(id), m_Log(log) {}
    ~Tracked() override
    {
        // The id is logged before anything else, so an element always stands in the log ahead of
        // the victim it removes.
        m_Log.push_back(m_nId);
        if (m_pOwner != nullptr) {
            if (m_pSelfSeen != nullptr)
                m_pSelfSeen->push_back(m_pOwner->Find(this));
            if (m_pVictim != nullptr) {
                // Looked up by address at this moment, since earlier removals may have shifted the
                // victim or taken it out; -1 then means there is nothing to do.
                const int32_t index = m_pOwner->Find(m_pVictim);
                if (index >= 0)
                    m_pOwner->RemoveAt(static_cast<uint32_t>(index));
            }
        }
    }

    int m_nId;
    std::vector<int> &m_Log;
    // A plain back pointer. While it is null the destructor only logs.
    NObjArray<Tracked> *m_pOwner = nullptr;
    Tracked *m_pVictim = nullptr;
    // Where the destructor reports the index it finds itself at.
    std::vector<int32_t> *m_pSelfSeen = nullptr;
};

} // namespace

// The templates add no class record of their own, so runtime class checks cannot tell an owning
// array from a plain one, nor one element type from another.
TEST(PtrArray, SharesOneRecordWithEveryTemplate)
{
    EXPECT_STREQ("NPtrArray", NPtrArray::m_RuntimeClass.m_pszClassName);
    EXPECT_EQ(&NSLObject::m_RuntimeClass, NPtrArray::m_RuntimeClass.m_pBaseClass);

    NPtrArray plain;
    NPtrObjArray<Tracked> pointers;
    NObjArray<Tracked> owned;
    NNumArray<int> numbers;
    const NSLObject *objects[] = {&plain, &pointers, &owned, &numbers};
    for (const NSLObject *object : objects) {
        EXPECT_EQ(&NPtrArray::m_RuntimeClass, object->GetRuntimeClass());
        EXPECT_STREQ("NPtrArray", object->GetClassName());
        EXPECT_TRUE(object->IsKindOf(&NPtrArray::m_RuntimeClass));
        EXPECT_TRUE(object->IsKindOf(&NSLObject::m_RuntimeClass));
        EXPECT_TRUE(object->IsSameClassAs(&plain));
    }
}

// When the buffer is full, the step is half the count before the append, at least 1, and the
// capacity becomes the next multiple of it above the new count. For the 10th append: 9 / 2 = 4,
// and the next multiple of 4 above 10 is 12.
TEST(PtrArray, DefaultStepGrowsByHalfTheCount)
{
    // Capacity after each append, starting empty.
    const uint32_t expected[] = {2, 2, 4, 4, 6, 6, 9, 9, 9, 12, 12, 12, 18};
    ProbeArray array;
    EXPECT_EQ(nullptr, array.Buffer());
    EXPECT_EQ(0u, array.Capacity());
    for (uint32_t i = 0; i < std::size(expected); ++i) {
        ASSERT_EQ(static_cast<int32_t>(i), array.Add(Word(100 + i)));
        EXPECT_EQ(expected[i], array.Capacity()) << "after " << i + 1 << " appends";
    }
    // One allocation for each distinct capacity in the table: 2, 4, 6, 9, 12 and 18.
    EXPECT_EQ(6, array.m_nAllocations);
    for (uint32_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(Word(100 + i), array.GetAt(i));
}

TEST(PtrArray, ExplicitStepGivesNextMultipleAboveTheCount)
{
    {
        // An explicit step on an empty array allocates one step, and that
        // many appends need no reallocation.
        ProbeArray array;
        ASSERT_TRUE(array.SetSize(0, 16));
        EXPECT_EQ(16u, array.Capacity());
        EXPECT_EQ(16u, array.Step());
        Fill(array, 16);
        EXPECT_EQ(1, array.m_nAllocations);
        EXPECT_EQ(16u, array.Capacity());
        // The stored step keeps applying: the 17th element takes the next
        // multiple of 16 above 17.
        array.Add(Word(17));
        EXPECT_EQ(32u, array.Capacity());
    }
    {
        ProbeArray array;
        ASSERT_TRUE(array.SetSize(8, 4));
        // The multiple lies strictly above the count: 8 is itself a multiple of 4, yet the
        // capacity is 12, not 8.
        EXPECT_EQ(12u, array.Capacity());
        EXPECT_EQ(8u, array.GetSize());
        EXPECT_EQ(std::vector<uintptr_t>(8, 0), Contents(array));
    }
    // The capacity is (size / step + 1) * step in whole numbers. Step 7 with size 20 gives (2 + 1)
    // * 7 = 21; step 1 with size 0 gives 1.
    struct Case
    {
        uint32_t step, size, capacity;
    } cases[] = {{1, 0, 1}, {1, 5, 6}, {3, 3, 6}, {3, 5, 6}, {7, 20, 21}, {10, 10, 20}};
    for (const Case &c : cases) {
        ProbeArray array;
        ASSERT_TRUE(array.SetSize(c.size, c.step));
        EXPECT_EQ(c.capacity, array.Capacity()) << "step " << c.step << " size " << c.size;
    }
}

TEST(PtrArray, SetSizeNeverShrinksAndZeroesRegrownSlots)
{
    ProbeArray array;
    Fill(array, 6);
    const uint32_t capacity = array.Capacity();
    // Lowering the count leaves the buffer alone, so the array can grow back to six elements
    // without an allocation.
    ASSERT_TRUE(array.SetSize(2));
    EXPECT_EQ(2u, array.GetSize());
    EXPECT_EQ(capacity, array.Capacity());
    // The old words are still in the buffer; growing the count again must
    // not bring them back.
    ASSERT_TRUE(array.SetSize(6));
    EXPECT_EQ((std::vector<uintptr_t>{1, 2, 0, 0, 0, 0}), Contents(array));
    EXPECT_EQ(capacity, array.Capacity());

    // The default step is taken from the count before the change: 6 / 2.
    ASSERT_TRUE(array.SetSize(10));
    // With a step of 3, 10 / 3 + 1 = 4 steps make 12. A step taken from the new count, 10 / 2 = 5,
    // would give 15.
    EXPECT_EQ(12u, array.Capacity());
}

TEST(PtrArray, ReserveBufferAllocatesExactlyButNeverBelowTheCount)
{
    ProbeArray array;
    Fill(array, 5);
    // No rounding to a step here: the capacity is the number asked for.
    ASSERT_TRUE(array.ReserveBuffer(40));
    EXPECT_EQ(40u, array.Capacity());
    // Unlike SetSize, this call can also shrink the buffer, down to the count.
    ASSERT_TRUE(array.ReserveBuffer(5));
    EXPECT_EQ(5u, array.Capacity());
    // A request below the count is not an error: it reports success and keeps all five elements.
    EXPECT_TRUE(array.ReserveBuffer(3));
    EXPECT_EQ(5u, array.Capacity());
    EXPECT_EQ((std::vector<uintptr_t>{1, 2, 3, 4, 5}), Contents(array));
}

// The copy sizes its buffer by the growth rule applied to the full count, not by the source's
// capacity. Nine elements with the default step give 9 / 2 = 4 and so 12, although the source
// itself holds 9. An empty source still gives a capacity of 1.
TEST(PtrArray, CopyConstructorTakesCountStepAndGrownCapacity)
{
    struct Case
    {
        uint32_t count, step, capacity;
    } cases[] = {{0, 0, 1}, {1, 0, 2}, {5, 0, 6}, {9, 0, 12}, {10, 3, 12}, {8, 4, 12}};
    for (const Case &c : cases) {
        ProbeArray source;
        if (c.step != 0)
            source.SetSize(0, c.step);
        Fill(source, c.count);
        const ProbeArray copy(source);
        EXPECT_EQ(c.capacity, copy.Capacity()) << "count " << c.count << " step " << c.step;
        // The step is copied as stored: 0 stays 0, so the copy keeps growing by the default rule.
        EXPECT_EQ(c.step, copy.Step());
        EXPECT_EQ(Contents(source), Contents(copy));
        EXPECT_NE(source.Buffer(), copy.Buffer());
    }
}

TEST(PtrArray, GetSetFindAndAdd)
{
    NPtrArray array;
    EXPECT_EQ(-1, array.Find(nullptr));
    // Reading past the end gives null instead of failing. A null result therefore does not tell an
    // absent slot from an empty one; Find(nullptr) does, giving -1 on an empty array.
    EXPECT_EQ(nullptr, array.GetAt(0));
    Fill(array, 3, 10);
    EXPECT_EQ(nullptr, array.GetAt(3));
    EXPECT_EQ(nullptr, array.GetAt(0xFFFFFFFF));
    EXPECT_EQ(1, array.Find(Word(11)));
    EXPECT_EQ(-1, array.Find(Word(13)));

    // Storing past the end grows the array and leaves nulls in the gap.
    ASSERT_TRUE(array.SetAt(5, Word(10)));
    EXPECT_EQ((std::vector<uintptr_t>{10, 11, 12, 0, 0, 10}), Contents(array));
    // The value now stands at 0 and 5, and Find returns the lowest index. The nulls in the gap are
    // ordinary elements that can be found as well.
    EXPECT_EQ(0, array.Find(Word(10)));
    EXPECT_EQ(3, array.Find(nullptr));
    ASSERT_TRUE(array.SetAt(1, Word(99)));
    EXPECT_EQ(Word(99), array.GetAt(1));
}

TEST(PtrArray, InsertAtShiftsOrPadsWithNulls)
{
    // An index equal to the count appends. One beyond it first pads with nulls: index 5 in an
    // array of two makes six elements.
    struct Case
    {
        uint32_t index;
        std::vector<uintptr_t> expected;
    } cases[] = {
        {0, {9, 1, 2}},
        {1, {1, 9, 2}},
        {2, {1, 2, 9}},
        {5, {1, 2, 0, 0, 0, 9}},
    };
    for (const Case &c : cases) {
        NPtrArray array;
        Fill(array, 2);
        ASSERT_TRUE(array.InsertAt(c.index, Word(9)));
        EXPECT_EQ(c.expected, Contents(array)) << "index " << c.index;
    }
}

TEST(PtrArray, InsertArrayCopiesTheRangeThatExists)
{
    NPtrArray source;
    Fill(source, 4, 20);  // 20 21 22 23
    // index is the place in the target, first and n the range in the source; an n of 0xFFFFFFFF
    // takes everything from first on.
    struct Case
    {
        uint32_t index, first, n;
        std::vector<uintptr_t> expected;
    } cases[] = {
        {0, 0, 0xFFFFFFFF, {20, 21, 22, 23, 1, 2, 3}},
        {1, 1, 2, {1, 21, 22, 2, 3}},
        {3, 2, 0xFFFFFFFF, {1, 2, 3, 22, 23}},
        {2, 3, 10, {1, 2, 23, 3}},     // n cut at the source's end
        {1, 4, 1, {1, 2, 3}},          // first past the source: nothing
        {1, 0, 0, {1, 2, 3}},          // nothing to insert
    };
    for (const Case &c : cases) {
        NPtrArray array;
        Fill(array, 3);
        // An empty range also counts as success, so the return value does not say whether anything
        // was inserted.
        EXPECT_TRUE(array.InsertArray(c.index, source, c.first, c.n));
        EXPECT_EQ(c.expected, Contents(array)) << "index " << c.index << " first " << c.first;
    }
    EXPECT_EQ((std::vector<uintptr_t>{20, 21, 22, 23}), Contents(source));
}

TEST(PtrArray, InsertArrayRefusesBadIndexAndItself)
{
    NPtrArray source;
    Fill(source, 2, 20);
    ProbeArray array;
    Fill(array, 3);
    // Three elements sit in a buffer of four, so either source would need a larger one. An
    // unchanged allocation count shows that the refusal comes before any growth.
    const int allocations = array.m_nAllocations;
    // Unlike InsertAt, an index beyond the count is refused here, not padded.
    EXPECT_FALSE(array.InsertArray(4, source));
    EXPECT_FALSE(array.InsertArray(0xFFFFFFFF, source));
    EXPECT_FALSE(array.InsertArray(0, array));
    EXPECT_EQ((std::vector<uintptr_t>{1, 2, 3}), Contents(array));
    EXPECT_EQ(allocations, array.m_nAllocations);
    // Appending at the count itself is allowed.
    EXPECT_TRUE(array.InsertArray(3, source));
    EXPECT_EQ((std::vector<uintptr_t>{1, 2, 3, 20, 21}), Contents(array));
}

TEST(PtrArray, RemoveAtCutsTheRangeAndKeepsTheCapacity)
{
    // The range is cut to what exists: from index 3, n = 100 removes two elements. An index at or
    // past the count, or an n of 0, removes nothing.
    struct Case
    {
        uint32_t index, n;
        std::vector<uintptr_t> expected;
    } cases[] = {
        {1, 0xFFFFFFFF, {1}},
        {7, 1, {1, 2, 3, 4, 5}},
        {5, 1, {1, 2, 3, 4, 5}},
        {0, 1, {2, 3, 4, 5}},
        {1, 2, {1, 4, 5}},
        {3, 100, {1, 2, 3}},
        {2, 0, {1, 2, 3, 4, 5}},
        {0, 5, {}},
    };
    for (const Case &c : cases) {
        ProbeArray array;
        Fill(array, 5);
        const uint32_t capacity = array.Capacity();
        const int allocations = array.m_nAllocations;
        array.RemoveAt(c.index, c.n);
        EXPECT_EQ(c.expected, Contents(array)) << "index " << c.index << " n " << c.n;
        EXPECT_EQ(capacity, array.Capacity());
        EXPECT_EQ(allocations, array.m_nAllocations);
    }
}

TEST(PtrArray, RemoveAllFreesTheBufferButTypedRemoveAllKeepsIt)
{
    ProbeArray array;
    Fill(array, 3);
    // The plain array gives its buffer back, so the next append starts from nothing.
    array.RemoveAll();
    EXPECT_EQ(0u, array.GetSize());
    EXPECT_EQ(0u, array.Capacity());
    EXPECT_EQ(nullptr, array.Buffer());
    // FreeBuffer alone leaves the count to the caller; a later growth
    // allocates again.
    Fill(array, 2);
    EXPECT_NE(nullptr, array.Buffer());

    std::vector<int> log;
    // These elements live on the stack, so the pointer array must not delete them; the empty log
    // at the end shows that it did not.
    Tracked a(1, log), b(2, log);
    Probe<NPtrObjArray<Tracked>> pointers;
    pointers.Add(&a);
    pointers.Add(&b);
    const uint32_t capacity = pointers.Capacity();
    pointers.RemoveAt(0);
    EXPECT_EQ(&b, pointers.GetAt(0));
    // The typed version only drops the count, which spares a new allocation when the array is
    // filled again.
    pointers.RemoveAll();
    EXPECT_EQ(0u, pointers.GetSize());
    EXPECT_EQ(capacity, pointers.Capacity());
    EXPECT_NE(nullptr, pointers.Buffer());
    EXPECT_TRUE(log.empty());
}

TEST(PtrArray, SwapChecksBothIndexes)
{
    NPtrArray array;
    Fill(array, 3);
    EXPECT_TRUE(array.Swap(0, 2));
    EXPECT_TRUE(array.Swap(1, 1));
    EXPECT_EQ((std::vector<uintptr_t>{3, 2, 1}), Contents(array));
    // The bad index is tried in either position, since a check of only one would let the other
    // reach outside the buffer.
    EXPECT_FALSE(array.Swap(0, 3));
    EXPECT_FALSE(array.Swap(3, 0));
    EXPECT_FALSE(array.Swap(0xFFFFFFFF, 1));
    EXPECT_EQ((std::vector<uintptr_t>{3, 2, 1}), Contents(array));
}

TEST(PtrArray, MoveArrayHandsElementsOverWithoutDeleting)
{
    std::vector<int> log;
    {
        // The arrays live in an inner block so that both destructors have run before the log is
        // examined.
        Probe<NObjArray<Tracked>> source, target;
        for (int id = 0; id < 3; ++id)
            source.Add(new Tracked(id, log));
        target.Add(new Tracked(10, log));
        void **buffer = source.Buffer();
        ASSERT_TRUE(target.MoveArray(1, source));
        // The source gives up its count but keeps its buffer. Were the elements still counted
        // there, both arrays would delete them.
        EXPECT_EQ(0u, source.GetSize());
        EXPECT_EQ(buffer, source.Buffer());
        EXPECT_TRUE(log.empty());
        ASSERT_EQ(4u, target.GetSize());
        const int ids[] = {10, 0, 1, 2};
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(ids[i], target.GetAt(i)->m_nId);
    }
    // Each element was deleted once, by the target.
    std::sort(log.begin(), log.end());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 10}), log);
}

TEST(PtrArray, FailedAllocationKeepsTheArrayAsItWas)
{
    ProbeArray array;
    // Four appends fill a capacity of exactly four, so each of the calls below needs a new buffer.
    Fill(array, 4);
    void **buffer = array.Buffer();
    const uint32_t capacity = array.Capacity();
    array.m_bRefuse = true;

    EXPECT_EQ(-1, array.Add(Word(5)));
    EXPECT_FALSE(array.SetSize(7, 3));
    EXPECT_FALSE(array.SetAt(9, Word(5)));
    EXPECT_FALSE(array.InsertAt(0, Word(5)));
    EXPECT_FALSE(array.ReserveBuffer(100));
    EXPECT_EQ(buffer, array.Buffer());
    EXPECT_EQ(capacity, array.Capacity());
    // The step of 3 passed to the failed SetSize was not stored; otherwise later growth would
    // follow a rule that never took effect.
    EXPECT_EQ(0u, array.Step());
    EXPECT_EQ((std::vector<uintptr_t>{1, 2, 3, 4}), Contents(array));

    // A move that cannot take the elements leaves them with their source.
    NPtrArray source;
    Fill(source, 3, 20);
    // The target is the array that refuses to grow. The source must keep its count, or its
    // elements would belong to neither array.
    EXPECT_FALSE(array.MoveArray(0, source));
    EXPECT_EQ((std::vector<uintptr_t>{20, 21, 22}), Contents(source));
    EXPECT_EQ((std::vector<uintptr_t>{1, 2, 3, 4}), Contents(array));

    // Work that needs no new buffer still succeeds.
    EXPECT_TRUE(array.SetSize(2));
    // Index 3 needs a count of four, which the old buffer still holds. Slot 2 held 3 before the
    // cut and must come back as null.
    EXPECT_TRUE(array.SetAt(3, Word(7)));
    EXPECT_EQ((std::vector<uintptr_t>{1, 2, 0, 7}), Contents(array));
    EXPECT_EQ(capacity, array.Capacity());
}

TEST(PtrArray, ImpossibleSizesFailWithoutHarm)
{
    // Set before any oversized request is made, so that the heap's refusal returns null to the
    // array.
    RefusingHeap refusing;
    ProbeArray array;
    Fill(array, 2);
    const uint32_t capacity = array.Capacity();
    // Beyond what a 32-bit byte length can describe, and beyond what the
    // heap can give.
    EXPECT_FALSE(array.SetSize(0xFFFFFFFF));
    // The step is 2 / 2 = 1, so the capacity would be 0x40000000. At four bytes a slot that is
    // 2^32 bytes, which wraps to 0 in 32 bits.
    EXPECT_FALSE(array.SetSize(0x3FFFFFFF));
    // Storing at the highest index needs a count of index + 1, which wraps to 0; taken at face
    // value it would look like a size that already fits.
    EXPECT_FALSE(array.SetAt(0xFFFFFFFF, Word(1)));
    EXPECT_FALSE(array.InsertAt(0xFFFFFFFE, Word(1)));
    // About 1 GB at four bytes a slot: the length fits in 32 bits, so this failure has to come
    // from the heap itself.
    EXPECT_FALSE(array.SetSize(0x10000000));
    EXPECT_FALSE(array.ReserveBuffer(0x10000000));
    // A small count with a huge step: the capacity would be a whole step, whose byte length does
    // not fit.
    EXPECT_FALSE(array.SetSize(3, 0xFFFFFFF0));
    EXPECT_EQ(capacity, array.Capacity());
    EXPECT_EQ(0u, array.Step());
    EXPECT_EQ((std::vector<uintptr_t>{1, 2}), Contents(array));
    // An ordinary append still works, both on this array and with the hook in place.
    EXPECT_EQ(2, array.Add(Word(3)));
}

TEST(ObjArray, DeletesItsElementsLastFirst)
{
    std::vector<int> log;
    {
        NObjArray<Tracked> owned;
        for (int id = 0; id < 4; ++id)
            owned.Add(new Tracked(id, log));
        owned.SetAt(5, new Tracked(5, log));  // slot 4 stays null
        // The slots 0, 1, 2, 3, null, 5 become 0, 2, 3, null, 5. The destructor then deletes from
        // the end and passes over the null, which gives 5, 3, 2, 0.
        owned.RemoveAt(1);
        EXPECT_EQ((std::vector<int>{1}), log);
        EXPECT_EQ(5u, owned.GetSize());
        owned.RemoveAt(9);  // absent: nothing
        EXPECT_EQ(5u, owned.GetSize());
    }
    EXPECT_EQ((std::vector<int>{1, 5, 3, 2, 0}), log);
}

// RemoveAll must take the last element out, delete it, and read the count afresh each round,
// because a destructor may have shortened the array meanwhile.
TEST(ObjArray, RemoveAllSurvivesDestructorsThatEditTheArray)
{
    std::vector<int> log;
    std::vector<int32_t> seen;
    Probe<NObjArray<Tracked>> owned;
    Tracked *elements[6];
    for (int id = 0; id < 6; ++id) {
        elements[id] = new Tracked(id, log);
        elements[id]->m_pOwner = &owned;
        elements[id]->m_pSelfSeen = &seen;
        owned.Add(elements[id]);
    }
    // The last element removes (and so deletes) the second; the fourth
    // removes the first.  Every element also looks itself up.
    elements[5]->m_pVictim = elements[1];
    elements[3]->m_pVictim = elements[0];
    owned.RemoveAll();

    // Sorting a copy checks that each element was deleted exactly once; the unsorted log below
    // checks the order.
    std::vector<int> sorted = log;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), sorted);
    // Deleting 5 removes 1, which leaves 0, 2, 3, 4. Next goes 4, then 3, which removes 0, and
    // only 2 is left.
    EXPECT_EQ((std::vector<int>{5, 1, 4, 3, 0, 2}), log);
    // No element is still listed while it is being deleted.
    EXPECT_EQ(std::vector<int32_t>(6, -1), seen);
    EXPECT_EQ(0u, owned.GetSize());
    EXPECT_EQ(nullptr, owned.Buffer());
    EXPECT_EQ(0u, owned.Capacity());
}

TEST(ObjArray, RemoveAtTakesTheSlotBeforeDeleting)
{
    std::vector<int> log;
    std::vector<int32_t> seen;
    NObjArray<Tracked> owned;
    Tracked *elements[3];
    for (int id = 0; id < 3; ++id) {
        elements[id] = new Tracked(id, log);
        elements[id]->m_pOwner = &owned;
        elements[id]->m_pSelfSeen = &seen;
        owned.Add(elements[id]);
    }
    // Deleting element 1 removes element 0 as well; element 2 must remain.
    elements[1]->m_pVictim = elements[0];
    // Element 1 leaves its slot first, so its destructor sees 0 and 2 and removes 0. If the slot
    // were closed only after the delete, index 1 would no longer mean the same place.
    owned.RemoveAt(1);
    EXPECT_EQ((std::vector<int>{1, 0}), log);
    EXPECT_EQ((std::vector<int32_t>{-1, -1}), seen);
    ASSERT_EQ(1u, owned.GetSize());
    EXPECT_EQ(elements[2], owned.GetAt(0));
    owned.RemoveAll();
    EXPECT_EQ((std::vector<int>{1, 0, 2}), log);
}

// Numbers are stored in the same pointer-sized words as pointers, so each type has to survive the
// conversion both ways.
TEST(NumArray, KeepsPlainValuesBitForBit)
{
    NNumArray<int> numbers;
    numbers.Add(-1);
    numbers.Add(0x7FFFFFFF);
    // Written as a subtraction because 2147483648 does not fit an int, so the lowest int has no
    // plain literal.
    numbers.Add(-2147483647 - 1);
    EXPECT_EQ(-1, numbers.GetAt(0));
    EXPECT_EQ(0x7FFFFFFF, numbers.GetAt(1));
    EXPECT_EQ(-2147483647 - 1, numbers.GetAt(2));
    // Past the end a number array gives 0, the counterpart of the null from a pointer array.
    EXPECT_EQ(0, numbers.GetAt(3));
    EXPECT_EQ(2, numbers.Find(-2147483647 - 1));
    EXPECT_EQ(-1, numbers.Find(5));
    ASSERT_TRUE(numbers.InsertAt(0, 42));
    EXPECT_EQ(42, numbers.GetAt(0));

    NNumArray<float> reals;
    // Negative zero differs from zero only in its sign bit, so a conversion by value to an integer
    // would lose it.
    reals.Add(-0.0f);
    reals.Add(1.5f);
    EXPECT_TRUE(std::signbit(reals.GetAt(0)));
    EXPECT_EQ(1.5f, reals.GetAt(1));
    EXPECT_EQ(-1, reals.Find(0.0f));  // compared as words: -0 and 0 differ

    NNumArray<unsigned short> units;
    units.Add(0xFFFF);
    // All 16 bits are set, so a sign-extending conversion would return -1 instead of 65535.
    EXPECT_EQ(0xFFFF, units.GetAt(0));

    NNumArray<int> copy(numbers);
    EXPECT_EQ(Contents(numbers), Contents(copy));
}
