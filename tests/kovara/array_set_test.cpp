// The arrays' counted insertion, appending of a run, exchange and removal of
// the last element, the deep copy of owned records, and the tag-sorted
// array with its owned values.
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_array_set.h"
#include "common/kovara/ksys_tag_sort_array.h"

#include "tests/support/counting_allocator.h"

#include <gtest/gtest.h>
#include <vector>

using KSystem::KArray;
using KSystem::KObjectArray;
using KSystem::KTagPair;
using KSystem::KTagSortArray;
using KSystem::KTagValueOwned;

namespace {

// Reads only up to the count, so a comparison sees the elements in order and nothing from the
// spare capacity behind them.
std::vector<uint32_t> Items(const KArray<uint32_t> &array)
{
    return std::vector<uint32_t>(array.GetBuffer(), array.GetBuffer() + array.GetLength());
}

struct Plain
{
    uint32_t a, b;
};

// An inner value array that counts how many of its kind live.
struct CountedArray : KArray<uint32_t>
{
    // Counts live objects of this type alone, apart from the raw blocks the fixture watches. Only
    // the default constructor adds to it, so the tests must create these with new and not by
    // copying.
    static inline int s_nLive = 0;
    CountedArray() { ++s_nLive; }
    ~CountedArray() { --s_nLive; }
};

} // namespace

class ArraySetAllocation : public CountingAllocatorTest
{};

// The two insertion calls answer differently: AddArray gives the index of the first element it
// appended, or -1 on failure, while InsertSlots gives 0 for success and 1 for failure.
TEST_F(ArraySetAllocation, CountedInsertionAppendSwapAndRemoveLast)
{
    KArray<uint32_t> array;
    const uint32_t first[] = {1, 2, 3};
    EXPECT_EQ(0, array.AddArray(first, 3));
    EXPECT_EQ(0, array.InsertSlots(1, 2));
    EXPECT_EQ((std::vector<uint32_t>{1, 0, 0, 2, 3}), Items(array));
    // An index past the end is clamped to the count, so this appends one zero: 5 + 1 = 6. The call
    // after it inserts no slots, which counts as success and changes nothing.
    EXPECT_EQ(0, array.InsertSlots(99, 1));
    EXPECT_EQ(0, array.InsertSlots(0, 0));
    EXPECT_EQ(6u, array.GetLength());
    // A run of the array itself, appended across the growth that moves it.
    EXPECT_EQ(6, array.AddArray(array.GetBuffer(), 6));
    EXPECT_EQ((std::vector<uint32_t>{1, 0, 0, 2, 3, 0, 1, 0, 0, 2, 3, 0}), Items(array));
    array.Swap(0, 4);
    EXPECT_EQ(3u, array[0]);
    EXPECT_EQ(0u, array.RemoveLast());
    EXPECT_EQ(11u, array.GetLength());
    s_bFail = true;
    // 11 + 100 elements cannot fit the present buffer, so both calls must ask the allocator, which
    // now refuses. The length checked below shows that neither left a partial insertion.
    EXPECT_EQ(1, array.InsertSlots(0, 100));
    const std::vector<uint32_t> many(100, 7);
    EXPECT_EQ(-1, array.AddArray(many.data(), 100));
    s_bFail = false;
    EXPECT_EQ(11u, array.GetLength());
}

TEST_F(ArraySetAllocation, CopyFromMakesNewRecordsAndKeepsNullSlots)
{
    KObjectArray<Plain> source, copy;
    source.Add(new Plain{1, 2});
    source.Add(nullptr);
    source.Add(new Plain{5, 6});
    // The target starts one record longer than the source, so the copy has to shorten it from 4 to
    // 3 as well as replace records.
    copy.Add(new Plain{9, 9});
    copy.Add(new Plain{8, 8});
    copy.Add(new Plain{7, 7});
    copy.Add(new Plain{6, 6});
    ASSERT_EQ(0, copy.CopyFrom(source));
    ASSERT_EQ(3u, copy.GetLength());
    EXPECT_NE(source[0], copy[0]);
    EXPECT_EQ(6u, copy[2]->b);
    // A null source slot leaves what stood there.
    ASSERT_NE(nullptr, copy[1]);
    EXPECT_EQ(8u, copy[1]->a);
}

TEST(ArraySet, IntegerSetsFromUnsortedFills)
{
    KSystem::KArraySet<uint32_t> set, other;
    for (uint32_t value : {7u, 0x80000000u, 3u, 7u, 1u})
        set.Add(value);
    set.Sort();
    set.RemoveDuplicates();
    // The repeated 7 is stored once, and 0x80000000 comes last because the order is unsigned; as a
    // signed number it would come first.
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 7, 0x80000000u}), Items(set));
    // 5 belongs between 3 and 7, at index 2. A value above all others gets the length, 4, as its
    // position.
    EXPECT_EQ(2, set.FindInsertPos(5));
    EXPECT_EQ(4, set.FindInsertPos(0xFFFFFFFFu));
    EXPECT_EQ(3, set.Find(0x80000000u));
    other.Insert(3);
    other.Insert(9);
    ASSERT_EQ(0, set.Merge(other));
    // The shared 3 is not doubled, and 9 lands between 7 and 0x80000000.
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 7, 9, 0x80000000u}), Items(set));
    set.Subtract(other);
    EXPECT_EQ((std::vector<uint32_t>{1, 7, 0x80000000u}), Items(set));
    // Here the set being shortened is also the one being read.
    set.Subtract(set);
    EXPECT_EQ(0u, set.GetLength());
}

TEST(TagSortArray, SetAtReplacesInsertRepeatsAndPairsOrder)
{
    KTagSortArray<uint32_t, uint32_t> values;
    EXPECT_EQ(nullptr, values.GetValueAt(0));
    EXPECT_EQ(-1, values.Find(4));
    EXPECT_EQ(0, values.FindInsertPos(4));
    EXPECT_EQ(0, values.SetAt(20, 1));
    EXPECT_EQ(0, values.SetAt(10, 2));
    // SetAt answers the entry's index. Tag 20 moved from 0 to 1 when 10 went in before it, and
    // storing it again replaces the value without adding an entry.
    EXPECT_EQ(1, values.SetAt(20, 3));
    ASSERT_EQ(2u, values.GetLength());
    EXPECT_EQ(3u, *values.GetAt(20));
    EXPECT_EQ(nullptr, values.GetAt(15));
    EXPECT_EQ(nullptr, values.GetValueAt(2));
    // Insert stores an equal tag again where the bisection met it.
    EXPECT_EQ(1, values.Insert(20, 4));
    ASSERT_EQ(3u, values.GetLength());
    EXPECT_EQ(4u, *values.GetValueAt(1));
    EXPECT_EQ(3u, *values.GetValueAt(2));
    EXPECT_EQ(3, values.Insert(30, 5));
    // Takes the first two entries away. The values stood as 2, 4, 3, 5 under the tags 10, 20, 20,
    // 30, so 3 is now at the front.
    values.DeleteItems(2);
    ASSERT_EQ(2u, values.GetLength());
    EXPECT_EQ(3u, *values.GetValueAt(0));

    KTagSortArray<KTagPair, int *> pairs;
    int a = 1, b = 2, c = 3;
    pairs.SetAt(KTagPair{2, 0}, &a);
    pairs.SetAt(KTagPair{1, 0xFFFFFFFFu}, &b);
    // Pairs order by the first number, then by the second, both unsigned: {1, 5}, {1, 0xFFFFFFFF},
    // {2, 0}. The insertion order differs on purpose, so position proves sorting.
    pairs.SetAt(KTagPair{1, 5}, &c);
    EXPECT_EQ(&c, pairs.GetValueAt(0));
    EXPECT_EQ(&b, pairs.GetValueAt(1));
    EXPECT_EQ(&a, pairs.GetAt(KTagPair{2, 0}));

    // Pointers compare as unsigned addresses.
    KTagSortArray<const void *, int> pointers;
    pointers.SetAt(reinterpret_cast<const void *>(0x90000000u), 1);
    pointers.SetAt(reinterpret_cast<const void *>(0x10000000u), 2);
    EXPECT_EQ(2, *pointers.GetValueAt(0));
}

TEST_F(ArraySetAllocation, OwnedArrayValuesAreFreedWhenReplacedAndWithTheArray)
{
    using Inner = KObjectArray<CountedArray>;
    {
        KTagSortArray<uint32_t, Inner *, KTagValueOwned> table;
        for (uint32_t tag : {5u, 1u, 3u})
        {
            Inner *pInner = new Inner;
            for (uint32_t i = 0; i < tag; ++i)
            {
                CountedArray *pArray = new CountedArray;
                // Gives each inner array a buffer of its own, so a skipped destructor would show
                // as a leaked block too.
                pArray->Resize(10 + i);
                pInner->Add(pArray);
            }
            table.SetAt(tag, pInner);
        }
        // One inner array per unit of the tag: 5 + 1 + 3 = 9.
        EXPECT_EQ(9, CountedArray::s_nLive);
        Inner *pReplacement = new Inner;
        pReplacement->Add(new CountedArray);
        table.SetAt(5, pReplacement);
        // Replacing the value of tag 5 deletes its five arrays and brings in one: 9 - 5 + 1 = 5.
        EXPECT_EQ(5, CountedArray::s_nLive);
        EXPECT_EQ(pReplacement, table.GetAt(5));
        // Storing the value an entry holds changes nothing.
        table.SetAt(5, pReplacement);
        EXPECT_EQ(1u, table.GetAt(5)->GetLength());
        table.DeleteItems(1);
        // The lowest tag, 1, went with its single array, leaving three under tag 3 and the
        // replacement's one.
        EXPECT_EQ(4, CountedArray::s_nLive);
    }
    // The fixture finds every raw block freed.
    EXPECT_EQ(0, CountedArray::s_nLive);
}
