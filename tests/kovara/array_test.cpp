// Growable arrays, owning arrays and the key-sorted arrays: the growth rule,
// element order, ownership and the key order.
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"

#include "base/nsl_heap.h"
#include "base/nsl_object.h"
#include "tests/support/counting_allocator.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using KSystem::KArray;
using KSystem::KObjectArray;
using KSystem::KPointerArray;
using KSystem::KStrSortArray;
using KSystem::KStrSortObjectArray;
using KSystem::KString;

namespace ArrayTest {

// An owned object that records its deletion.
class KTracked : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KTracked)
public:
    // The log is borrowed and written from the destructor, so it must outlive the object. The
    // tests therefore declare the log before the array that owns the objects.
    KTracked(int nId, std::vector<int> *pLog) : m_nId(nId), m_pLog(pLog) {}
    ~KTracked() override { m_pLog->push_back(m_nId); }
    int m_nId;
    std::vector<int> *m_pLog;
};

NSL_IMPLEMENT_RUNTIME_CLASS(ArrayTest::KTracked, NSLObject)

struct Record12
{
    // Twelve bytes, so a capacity in elements cannot be mistaken for a size in bytes.
    uint32_t a, b, c;
};

} // namespace ArrayTest

using ArrayTest::KTracked;
using ArrayTest::Record12;

using ArrayGrowth = CountingAllocatorTest;

// A full buffer grows to capacity + capacity / 2 + 7, rounded down to a multiple of 8: 40 + 20 + 7
// = 67 gives 64, and 144 + 72 + 7 = 223 gives 216. The rows at 8, 16 and 24 check that a buffer
// just filled has not grown early.
TEST_F(ArrayGrowth, AppendingFollowsTheGrowthTable)
{
    // count after the append -> capacity
    static const struct
    {
        uint32_t nCount, nCapacity;
    } table[] = {{1, 8},   {8, 8},   {9, 16},  {16, 16},  {17, 24},  {24, 24},
                 {25, 40}, {41, 64}, {65, 96}, {97, 144}, {145, 216}};
    KArray<Record12> array;
    uint32_t nRow = 0;
    for (uint32_t i = 1; i <= 145; ++i)
    {
        Record12 record = {i, i * 2, i * 3};
        ASSERT_EQ((int)(i - 1), array.Add(record));
        // Rows are consumed in turn, so their counts must rise; a row out of order would never
        // match and would hold back the rows after it.
        if (nRow < sizeof(table) / sizeof(table[0]) && table[nRow].nCount == i)
        {
            EXPECT_EQ(table[nRow].nCapacity, array.GetCapacity()) << "count " << i;
            EXPECT_EQ(table[nRow].nCapacity * sizeof(Record12), s_nLastSize) << "count " << i;
            ++nRow;
        }
    }
    // However often the buffer grew, one block remains, so each outgrown one went back to the
    // allocator.
    EXPECT_EQ(1, s_nLive);
    for (uint32_t i = 0; i < 145; ++i)
        ASSERT_EQ(i + 1, array[i].a);
}

// Resize uses the same growth rule as appending, but when the result is still below the request,
// the request itself is rounded up to a multiple of 8.
TEST_F(ArrayGrowth, ResizeAndReserveCapacities)
{
    // capacity reached by a first Resize, then by a second Resize
    static const struct
    {
        uint32_t nFirst, nCapacityFirst, nSecond, nCapacitySecond;
    } table[] = {
        {1, 8, 9, 16},     // 8 + 4 + 7 = 19 -> 16
        {1, 8, 100, 104},  // 16 is too small: 100 rounded up
        {16, 16, 17, 24},  // 16 + 8 + 7 = 31 -> 24
        {24, 24, 40, 40},  // 24 + 12 + 7 = 43 -> 40
        {8, 8, 3, 8},      // shrinking keeps the buffer
    };
    for (const auto &row : table)
    {
        KArray<uint16_t> array;
        ASSERT_EQ(0, array.Resize(row.nFirst));
        EXPECT_EQ(row.nCapacityFirst, array.GetCapacity());
        ASSERT_EQ(0, array.Resize(row.nSecond));
        EXPECT_EQ(row.nCapacitySecond, array.GetCapacity()) << row.nFirst << " then " << row.nSecond;
        EXPECT_EQ(row.nSecond, array.GetLength());
    }

    // Reserve is exact and never shrinks; the growth rule then starts from it.
    KArray<uint32_t> array;
    ASSERT_EQ(0, array.Reserve(13));
    EXPECT_EQ(13u, array.GetCapacity());
    EXPECT_EQ(0u, array.GetLength());
    EXPECT_EQ(0, array.Reserve(5));
    EXPECT_EQ(13u, array.GetCapacity());
    // The first 13 elements fill the reserved buffer exactly; the fourteenth makes it grow.
    for (uint32_t i = 0; i < 14; ++i)
        array.Add(i);
    EXPECT_EQ(24u, array.GetCapacity()); // 13 + 6 + 7 = 26 -> 24
}

TEST_F(ArrayGrowth, ResizeZeroFillsOnlyTheNewRange)
{
    KArray<uint32_t> array;
    for (uint32_t i = 1; i <= 6; ++i)
        array.Add(0xA0 + i);
    ASSERT_EQ(0, array.Resize(2));
    EXPECT_EQ(8u, array.GetCapacity());
    // Elements beyond the count are unspecified; the test writes them so that
    // growing must clear them.
    array.GetBuffer()[4] = 0xDEAD;
    // Going from 2 to 5 stays inside the capacity of 8, so no fresh buffer can supply the zeros;
    // Resize has to write them over the old contents.
    ASSERT_EQ(0, array.Resize(5));
    const uint32_t expected[] = {0xA1, 0xA2, 0, 0, 0};
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(expected[i], array[i]) << i;
}

// The counterpart of the zero-filling test: same steps, but the three slots regained must show
// their old contents, so a caller of ResizeUnfilled has to write them before relying on them.
TEST_F(ArrayGrowth, ResizeUnfilledKeepsWhatTheBufferHolds)
{
    KArray<uint32_t> array;
    for (uint32_t i = 1; i <= 6; ++i)
        array.Add(0xA0 + i);
    ASSERT_EQ(0, array.ResizeUnfilled(2));
    EXPECT_EQ(8u, array.GetCapacity());
    // The slots past the count still hold what was written there: growing
    // without the fill must leave them as they are.
    array.GetBuffer()[4] = 0xDEAD;
    ASSERT_EQ(0, array.ResizeUnfilled(5));
    const uint32_t expected[] = {0xA1, 0xA2, 0xA3, 0xA4, 0xDEAD};
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(expected[i], array[i]) << i;

    // Past the capacity it grows by the growth rule, as Resize does, and
    // keeps the elements.
    ASSERT_EQ(0, array.ResizeUnfilled(9));
    EXPECT_EQ(16u, array.GetCapacity());
    EXPECT_EQ(9u, array.GetLength());
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(expected[i], array[i]) << i;
    // From 16 the rule gives 16 + 8 + 7 = 31, hence 24, which is too small; 100 rounds up to 104.
    ASSERT_EQ(0, array.ResizeUnfilled(100));
    EXPECT_EQ(104u, array.GetCapacity());
    EXPECT_EQ(100u, array.GetLength());
}

TEST_F(ArrayGrowth, CopiesTakeTheSourceCapacityAndEmptyCopiesNothing)
{
    KArray<uint8_t> empty;
    // The call count is taken after the source exists, so the comparison covers the copy
    // constructor alone.
    int nCalls = s_nCalls;
    KArray<uint8_t> emptyCopy(empty);
    EXPECT_EQ(nCalls, s_nCalls);
    EXPECT_EQ(nullptr, emptyCopy.GetBuffer());

    KArray<uint8_t> array;
    array.Reserve(21);
    array.Add(1);
    array.Add(2);
    KArray<uint8_t> copy(array);
    // The copy takes over 21, neither the count of 2 nor a multiple of 8, so the growth rule had
    // no part in it.
    EXPECT_EQ(21u, copy.GetCapacity());
    ASSERT_EQ(2u, copy.GetLength());
    EXPECT_NE(array.GetBuffer(), copy.GetBuffer());
    EXPECT_EQ(2, copy[1]);

    // Assignment copies the elements; an empty source frees the buffer.
    KArray<uint8_t> assigned;
    assigned = array;
    ASSERT_EQ(2u, assigned.GetLength());
    EXPECT_EQ(1, assigned[0]);
    assigned = empty;
    EXPECT_EQ(nullptr, assigned.GetBuffer());
    EXPECT_EQ(0u, assigned.GetCapacity());
}

// InsertAt answers the index where the element landed, InsertSlot only 0 for success. The contents
// go from 10, 11, 12, 13 to 9, 10, 11, 12, 13, then 100 enters at index 2 and a zeroed slot at
// index 1.
TEST_F(ArrayGrowth, InsertAtClampsToTheCountAndMovesElementsUp)
{
    KArray<int> array;
    array.Add(10);
    array.Add(11);
    array.Add(12);
    EXPECT_EQ(3, array.InsertAt(99, 13)); // past the end appends
    EXPECT_EQ(0, array.InsertAt(0, 9));
    EXPECT_EQ(2, array.InsertAt(2, 100));
    EXPECT_EQ(0, array.InsertSlot(1));
    const int expected[] = {9, 0, 10, 100, 11, 12, 13};
    ASSERT_EQ(7u, array.GetLength());
    for (uint32_t i = 0; i < 7; ++i)
        EXPECT_EQ(expected[i], array[i]) << i;

    // Takes out indices 1 and 2, the values 0 and 10. The call with 99 finds no element and does
    // nothing, and the last one stops at the end of the array, dropping 12 and 13.
    array.RemoveBetween(1, 2);
    array.RemoveOneAt(99);
    array.RemoveBetween(3, 50);
    const int rest[] = {9, 100, 11};
    ASSERT_EQ(3u, array.GetLength());
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(rest[i], array[i]);
}

TEST_F(ArrayGrowth, AnElementOfTheArrayItselfSurvivesGrowth)
{
    KArray<Record12> array;
    for (uint32_t i = 0; i < 8; ++i)
        array.Add(Record12{i, i, i});
    ASSERT_EQ(8u, array.GetCapacity());
    // The source lies in the buffer that the append moves.
    array.Add(array[5]);
    // There is spare capacity this time, but shifting the elements up overwrites index 8 with the
    // 7 from index 7. The value has to be saved before the shift, or 7 would be inserted in place
    // of 5.
    array.InsertAt(0, array[8]);
    EXPECT_EQ(5u, array[9].b);
    EXPECT_EQ(5u, array[0].c);
}

TEST_F(ArrayGrowth, TestedAccessAndRemoveAll)
{
    KArray<Record12> records;
    records.Add(Record12{1, 2, 3});
    ASSERT_NE(nullptr, records.GetAt(0));
    EXPECT_EQ(3u, records.GetAt(0)->c);
    EXPECT_EQ(nullptr, records.GetAt(1));
    // The -1 turns into 0xFFFFFFFF, so one unsigned comparison with the count rejects negative
    // indices as well.
    EXPECT_EQ(nullptr, records.GetAt((uint32_t)-1));

    int a = 1, b = 2;
    KPointerArray<int> pointers;
    pointers.Add(&a);
    pointers.Add(&b);
    // A pointer array answers the stored pointer itself, where the record array above answers the
    // address of the element; both give null outside the count.
    EXPECT_EQ(&b, pointers.GetAt(1));
    EXPECT_EQ(nullptr, pointers.GetAt(2));
    EXPECT_EQ(nullptr, pointers.GetAt((uint32_t)-1));

    // On a plain array this gives the buffer back, so the next append starts again at capacity 8.
    // The owning array's RemoveAll keeps its buffer.
    records.RemoveAll();
    EXPECT_EQ(nullptr, records.GetBuffer());
    EXPECT_EQ(0u, records.GetCapacity());
    EXPECT_EQ(0u, records.GetLength());
    EXPECT_EQ(0, records.Add(Record12{4, 5, 6}));
    EXPECT_EQ(8u, records.GetCapacity());

    // A released buffer leaves an array that can be filled again.
    records.ReleaseBuffer();
    EXPECT_EQ(0u, records.GetLength());
    EXPECT_EQ(0, records.Add(Record12{7, 8, 9}));
    EXPECT_EQ(8u, records.GetCapacity());

    EXPECT_EQ(1, records.AddZero());
    EXPECT_EQ(0u, records[1].a);
}

TEST_F(ArrayGrowth, SetAtFindRemoveAtAndEnsureLength)
{
    // Growing from a capacity of 10 (the growth rule rounds 1.5 x up to a
    // multiple of 8, or the request when that is larger).
    static const struct
    {
        uint32_t nTo, nCapacity;
    } growth[] = {{11, 16}, {30, 32}, {10, 10}};
    // From 10 the rule gives 10 + 5 + 7 = 22, hence 16, which holds 11 but not 30, so 30 is
    // rounded up to 32. A request for 10 already fits and keeps the reserved capacity.
    for (const auto &row : growth)
    {
        KArray<uint32_t> array;
        ASSERT_EQ(0, array.Reserve(10));
        ASSERT_EQ(0, array.Resize(row.nTo));
        EXPECT_EQ(row.nCapacity, array.GetCapacity()) << row.nTo;
    }

    KArray<uint32_t> array;
    // SetAt beyond the end grows with zeroed slots.
    ASSERT_EQ(0, array.SetAt(3, 7));
    EXPECT_EQ(4u, array.GetLength());
    EXPECT_EQ(8u, array.GetCapacity());
    const uint32_t grown[] = {0, 0, 0, 7};
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(grown[i], array[i]) << i;
    ASSERT_EQ(0, array.SetAt(1, 5));
    EXPECT_EQ(4u, array.GetLength());
    // The length needed would be index + 1, which wraps to 0 in 32 bits, so the highest index has
    // to be refused. The answer 1 means failure, and the array keeps its 4 elements.
    EXPECT_EQ(1, array.SetAt(0xFFFFFFFFu, 1));
    EXPECT_EQ(4u, array.GetLength());

    // The contents are 0, 5, 0, 7: of two equal elements the lower index is answered, and -1
    // stands for no match.
    EXPECT_EQ(0, array.Find(0));
    EXPECT_EQ(1, array.Find(5));
    EXPECT_EQ(3, array.Find(7));
    EXPECT_EQ(-1, array.Find(9));

    // RemoveAt at or past the count changes nothing; inside it closes the gap.
    array.RemoveAt(4);
    array.RemoveAt(0xFFFFFFFFu);
    EXPECT_EQ(4u, array.GetLength());
    array.RemoveAt(1);
    const uint32_t removed[] = {0, 0, 7};
    ASSERT_EQ(3u, array.GetLength());
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(removed[i], array[i]) << i;

    // InsertAt beyond the count appends.
    EXPECT_EQ(3, array.InsertAt(99, 8));
    EXPECT_EQ(8u, array[3]);

    // EnsureLength only grows and answers the buffer.
    KArray<Record12> records;
    records.Add(Record12{1, 2, 3});
    Record12 *pBuffer = records.EnsureLength(1);
    EXPECT_EQ(records.GetBuffer(), pBuffer);
    EXPECT_EQ(1u, records.GetLength());
    // The pointer has to be taken again after each call that may grow, since growth can move the
    // elements. The added records are zeroed, as the last one shows.
    pBuffer = records.EnsureLength(20);
    ASSERT_NE(nullptr, pBuffer);
    EXPECT_EQ(20u, records.GetLength());
    EXPECT_EQ(1u, pBuffer[0].a);
    EXPECT_EQ(0u, pBuffer[19].c);
    EXPECT_EQ(pBuffer, records.EnsureLength(5));
    EXPECT_EQ(20u, records.GetLength());
}

TEST_F(ArrayGrowth, CompactDropsNullsInOrder)
{
    int a = 1, b = 2, c = 3;
    KPointerArray<int> pointers;
    int *entries[] = {nullptr, &a, nullptr, nullptr, &b, &c, nullptr};
    for (int *p : entries)
        pointers.Add(p);
    // Compact answers the length it started with, not the one it leaves: 7 entries with 4 nulls
    // become 3, and a second call answers 3.
    EXPECT_EQ(7u, pointers.Compact());
    ASSERT_EQ(3u, pointers.GetLength());
    EXPECT_EQ(&a, pointers[0]);
    EXPECT_EQ(&b, pointers[1]);
    EXPECT_EQ(&c, pointers[2]);
    EXPECT_EQ(3u, pointers.Compact());
    EXPECT_EQ(3u, pointers.GetLength());

    KPointerArray<int> empty;
    EXPECT_EQ(0u, empty.Compact());
}

TEST_F(ArrayGrowth, AppendUnitsAddsRawUnitsAndAnswersTheOldLength)
{
    KString s(L"ab");
    const wchar_t units[] = {L'c', 0, L'd'};
    // The count decides how much is appended, so the zero unit in the middle is stored like the
    // others and does not end the text.
    EXPECT_EQ(2u, s.AppendUnits(units, 3));
    ASSERT_EQ(5u, s.GetLength());
    EXPECT_EQ(0, s.CharCodeAt(3));
    EXPECT_EQ(L'd', s.CharCodeAt(4));
    EXPECT_EQ(5u, s.AppendUnits(units, 0));
    // Units from the string's own buffer survive its growth.
    EXPECT_EQ(5u, s.AppendUnits(s.GetBuffer(), 5));
    EXPECT_EQ(10u, s.GetLength());
    EXPECT_EQ(L'd', s.CharCodeAt(9));

    KString empty;
    EXPECT_EQ(0u, empty.AppendUnits(L"xy", 2));
    EXPECT_EQ(0, empty.Compare(L"xy"));
}

TEST_F(ArrayGrowth, FailedAllocationLeavesTheArrayAsItWas)
{
    KArray<uint32_t> array;
    for (uint32_t i = 0; i < 8; ++i)
        array.Add(i);
    uint32_t *pBuffer = array.GetBuffer();

    // The array is full at 8 of 8, so each call below needs a new buffer and fails. Calls that
    // normally answer an index give -1, those that answer a status give 1.
    s_bFail = true;
    EXPECT_EQ(-1, array.Add(8));
    EXPECT_EQ(-1, array.InsertAt(0, 8));
    EXPECT_EQ(1, array.InsertSlot(0));
    EXPECT_EQ(1, array.Resize(9));
    EXPECT_EQ(1, array.ResizeUnfilled(9));
    EXPECT_EQ(1, array.Reserve(100));
    EXPECT_EQ(8u, array.GetLength());
    EXPECT_EQ(8u, array.GetCapacity());
    EXPECT_EQ(pBuffer, array.GetBuffer());
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(i, array[i]);
    s_bFail = false;

    // A byte size beyond 32 bits is refused without asking the allocator
    // (0x40000000 four-byte elements would wrap to 0 bytes).
    int nCalls = s_nCalls;
    EXPECT_EQ(1, array.Resize(0x40000000u));
    EXPECT_EQ(1, array.ResizeUnfilled(0x40000000u));
    EXPECT_EQ(1, array.Reserve(0x40000000u));
    EXPECT_EQ(nCalls, s_nCalls);
    EXPECT_EQ(8u, array.GetLength());
}

using ObjectArray = CountingAllocatorTest;

TEST_F(ObjectArray, RemoveAtDeletesTheRangeAndSkipsNulls)
{
    std::vector<int> log;
    {
        KObjectArray<KTracked> array;
        // Index 3 holds a null, which the removals must step over without logging anything.
        for (int i = 0; i < 6; ++i)
            array.Add(i == 3 ? nullptr : new KTracked(i, &log));

        array.RemoveAt(6, 1); // index == count: nothing
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(6u, array.GetLength());

        array.RemoveAt(2, 2); // elements 2 and the null 3
        EXPECT_EQ(std::vector<int>({2}), log);
        ASSERT_EQ(4u, array.GetLength());
        EXPECT_EQ(4, array.GetAt(2)->m_nId);

        // The array is now 0, 1, 4, 5; the count of 100 is cut to the two elements from index 2
        // on.
        array.RemoveAt(2, 100); // past the end: to the end
        EXPECT_EQ(std::vector<int>({2, 4, 5}), log);
        ASSERT_EQ(2u, array.GetLength());

        array.RemoveFirst(1);
        EXPECT_EQ(std::vector<int>({2, 4, 5, 0}), log);
        EXPECT_EQ(1, array.GetAt(0)->m_nId);

        array.Add(new KTracked(7, &log));
        array.Add(new KTracked(8, &log));
        // Clears the earlier ids so that the check after the block sees only what the destructor
        // deletes.
        log.clear();
    }
    // The destructor deletes the rest in order.
    EXPECT_EQ(std::vector<int>({1, 7, 8}), log);
}

TEST_F(ObjectArray, SetAtAndSetSizeDeleteWhatTheyReplace)
{
    std::vector<int> log;
    KObjectArray<KTracked> array;
    // Storing past the end of an empty array fills the slots below with nulls, so index 2 gives a
    // length of 3.
    ASSERT_EQ(0, array.SetAt(2, new KTracked(2, &log)));
    EXPECT_EQ(3u, array.GetLength());
    EXPECT_EQ(nullptr, array.GetAt(0));
    ASSERT_EQ(0, array.SetAt(2, new KTracked(3, &log)));
    EXPECT_EQ(std::vector<int>({2}), log);
    // Storing the element a slot already holds keeps it alive.
    KTracked *pSame = array.GetAt(2);
    ASSERT_EQ(0, array.SetAt(2, pSame));
    EXPECT_EQ(std::vector<int>({2}), log);
    EXPECT_EQ(3, array.GetAt(2)->m_nId);

    ASSERT_EQ(0, array.SetAt(0, new KTracked(0, &log)));
    ASSERT_EQ(0, array.SetSize(5));
    EXPECT_EQ(nullptr, array.GetAt(4));
    // Shrinking deletes object 3 at index 2 and passes over the nulls at 1, 3 and 4. Object 0
    // stays because its slot survives.
    ASSERT_EQ(0, array.SetSize(1));
    EXPECT_EQ(std::vector<int>({2, 3}), log);
    ASSERT_EQ(1u, array.GetLength());
    EXPECT_EQ(0, array.GetAt(0)->m_nId);
}

TEST_F(ObjectArray, RemoveAllKeepsTheBufferAndRemoveFirstEmpties)
{
    std::vector<int> log;
    KObjectArray<KTracked> array;
    for (int i = 0; i < 10; ++i)
        array.Add(new KTracked(i, &log));
    EXPECT_EQ(16u, array.GetCapacity());
    // All ten objects are deleted, but the capacity of 16 stays for reuse, so the two objects
    // added next need no growth.
    array.RemoveAll();
    EXPECT_EQ(10u, log.size());
    EXPECT_EQ(0u, array.GetLength());
    EXPECT_EQ(16u, array.GetCapacity());
    EXPECT_NE(nullptr, array.GetBuffer());

    array.Add(new KTracked(20, &log));
    array.Add(new KTracked(21, &log));
    array.RemoveFirst(2);
    EXPECT_EQ(0u, array.GetLength());
    EXPECT_EQ(12u, log.size());
}

TEST_F(ObjectArray, StringsAreFreedOnTheDefaultHeap)
{
    KString *pString = new KString(L"owned text");
    ASSERT_NE(nullptr, pString);
    EXPECT_GE(nslHeapGetLength(nullptr, pString), (int32_t)sizeof(KString));
    {
        KObjectArray<KString> array;
        array.Add(pString);
        array.Add(new KString(L"second"));
        array.RemoveAt(0, 1);
        // The kept address is only looked up on the heap, never dereferenced: the object is gone,
        // and -1 says that no block is there any more.
        EXPECT_EQ(-1, nslHeapGetLength(nullptr, pString));
        ASSERT_EQ(1u, array.GetLength());
        EXPECT_TRUE(*array.GetAt(0) == L"second");
    }
    // Both strings and both unit buffers went back.
    EXPECT_EQ(0, s_nLive);
}

using SortedArray = CountingAllocatorTest;

// The result is negative when the entry sorts before the search key. A null search key equals the
// empty one. Comparison goes unit by unit: the surrogate 0xD83D is below 0xFF01, although the
// character it begins has the higher code point.
TEST_F(SortedArray, KeysCompareByCodeUnitsPrefixFirst)
{
    // Search key against entry key: the sign of the comparison.
    static const struct
    {
        const wchar_t *pwszEntry, *pwszKey;
        int nSign;
    } table[] = {
        {L"ab", L"ab", 0},      {L"ab", L"abc", -1}, {L"abc", L"ab", 1},
        {L"abc", L"abd", -1},   {L"A", L"a", -1},    {L"a", L"A", 1},
        {L"", nullptr, 0},      {L"a", nullptr, 1},  {L"", L"a", -1},
        {L"\xFF01", L"z", 1},   {L"\xD83D\xDE00", L"\xFF01", -1},
    };
    for (const auto &row : table)
    {
        KString key(row.pwszEntry);
        int n = KStrSortArray<int>::CompareKey(key, row.pwszKey);
        // Only the sign of the comparison is a promise, so its size is reduced to -1, 0 or 1
        // first.
        int nSign = n < 0 ? -1 : (n > 0 ? 1 : 0);
        EXPECT_EQ(row.nSign, nSign) << (int)row.pwszEntry[0];
    }
}

TEST_F(SortedArray, InsertionKeepsOrderAndFindsExactKeys)
{
    std::vector<int> log;
    {
        KStrSortObjectArray<KTracked> array;
        const wchar_t *keys[] = {L"abc", L"b", L"ab", L"A", L"a", L"", L"\xFF01",
                                 L"abd", L"\xD83D\xDE00", L"aa"};
        int nId = 0;
        // SetAs answers the entry's index, or -1 on failure. The ids follow the insertion order,
        // so the look-ups below can tell which object each key received.
        for (const wchar_t *pwszKey : keys)
            ASSERT_GE(array.SetAs(pwszKey, new KTracked(nId++, &log)), 0);

        const wchar_t *sorted[] = {L"", L"A", L"a", L"aa", L"ab", L"abc", L"abd", L"b",
                                   L"\xD83D\xDE00", L"\xFF01"};
        ASSERT_EQ(10u, array.GetLength());
        for (uint32_t i = 0; i < 10; ++i)
            EXPECT_TRUE(array.GetAt(i)->m_key == sorted[i]) << i;

        EXPECT_EQ(4, array.FindIndex(L"ab"));
        EXPECT_EQ(5, array.FindIndex(L"abc"));
        // Both missing keys would fall between present ones, abcd between abc and abd, B between A
        // and a, so the search has to reject a near neighbour.
        EXPECT_EQ(-1, array.FindIndex(L"abcd"));
        EXPECT_EQ(-1, array.FindIndex(L"B"));
        EXPECT_EQ(0, array.FindIndex(nullptr)); // the empty key
        ASSERT_NE(nullptr, array.GetAs(L"A"));
        EXPECT_EQ(3, array.GetAs(L"A")->m_nId);
        EXPECT_EQ(4, array.GetAs(L"a")->m_nId);
        EXPECT_EQ(nullptr, array.GetAs(L"c"));

        // The entry keys were copied exactly: length plus the terminator.
        const KString &key = array.GetAt(5)->m_key;
        EXPECT_EQ(4u, key.GetCapacity());
        EXPECT_TRUE(log.empty());
    }
    EXPECT_EQ(10u, log.size());
}

TEST_F(SortedArray, SetAsReplacesAndDeletesTheOldObject)
{
    std::vector<int> log;
    KStrSortObjectArray<KTracked> array;
    array.SetAs(L"ab", new KTracked(1, &log));
    array.SetAs(L"abc", new KTracked(2, &log));
    EXPECT_EQ(2, array.SetAs(L"abd", new KTracked(3, &log)));
    // The key is already at index 1, so its object 2 is deleted, object 4 takes its place, and the
    // length stays 3.
    EXPECT_EQ(1, array.SetAs(L"abc", new KTracked(4, &log)));
    EXPECT_EQ(std::vector<int>({2}), log);
    EXPECT_EQ(3u, array.GetLength());
    EXPECT_EQ(4, array.GetAs(L"abc")->m_nId);

    // Storing the object already held deletes nothing.
    KTracked *pHeld = array.GetAs(L"ab");
    EXPECT_EQ(0, array.SetAs(L"ab", pHeld));
    EXPECT_EQ(1u, log.size());
    EXPECT_EQ(1, array.GetAs(L"ab")->m_nId);

    // Removes ab and abc with their objects 1 and 4, deleted in key order; the later RemoveAll
    // deletes the remaining object 3.
    array.RemoveAt(0, 2);
    EXPECT_EQ(std::vector<int>({2, 1, 4}), log);
    ASSERT_EQ(1u, array.GetLength());
    EXPECT_TRUE(array.GetAt(0)->m_key == L"abd");
    array.RemoveAll();
    EXPECT_EQ(4u, log.size());
}

TEST_F(SortedArray, CopyFromMakesADeepCopy)
{
    KStrSortObjectArray<KString> source;
    source.SetAs(L"name", new KString(L"value"));
    source.SetAs(L"alpha", new KString(L"first"));
    source.SetAs(L"empty", nullptr);

    KStrSortObjectArray<KString> copy;
    copy.SetAs(L"old", new KString(L"dropped"));
    // CopyFrom replaces the former contents, so the key old is gone afterwards.
    ASSERT_EQ(0, copy.CopyFrom(source));
    ASSERT_EQ(3u, copy.GetLength());
    EXPECT_EQ(-1, copy.FindIndex(L"old"));
    KString *pValue = copy.GetAs(L"name");
    ASSERT_NE(nullptr, pValue);
    EXPECT_NE(source.GetAs(L"name"), pValue);
    EXPECT_TRUE(*pValue == L"value");
    // GetAs gives null both for a missing key and for a stored null; FindIndex tells them apart.
    // The order alpha, empty, name puts the entry at 1.
    EXPECT_EQ(nullptr, copy.GetAs(L"empty"));
    EXPECT_EQ(1, copy.FindIndex(L"empty"));

    // Changing the copy leaves the source alone.
    pValue->AppendText(L"!");
    EXPECT_TRUE(*source.GetAs(L"name") == L"value");
}

TEST_F(SortedArray, PlainValuesAreFoundByAddress)
{
    static int a = 1, b = 2, c = 3;
    KStrSortArray<int *> array;
    array.SetAs(L"b", &b);
    array.SetAs(L"a", &a);
    // Find answers the address of the stored value, so null can only mean that the key is missing,
    // even when the values are pointers themselves.
    int **ppValue = array.Find(L"b");
    ASSERT_NE(nullptr, ppValue);
    EXPECT_EQ(&b, *ppValue);
    EXPECT_EQ(nullptr, array.Find(L"c"));
    EXPECT_EQ(nullptr, array.Find(nullptr));

    // Replacing a plain value changes the stored pointer only.
    EXPECT_EQ(1, array.SetAs(L"b", &c));
    EXPECT_EQ(&c, *array.Find(L"b"));
    EXPECT_EQ(2u, array.GetLength());

    // A null key is stored as the empty key, which sorts before all others and so lands at index
    // 0.
    array.SetAs(nullptr, &a);
    EXPECT_EQ(0, array.FindIndex(L""));
    array.RemoveAt(0, 1);
    EXPECT_EQ(nullptr, array.Find(nullptr));
}

TEST_F(SortedArray, FailedEntryAllocationLeavesTheArrayAsItWas)
{
    std::vector<int> log;
    KStrSortObjectArray<KTracked> array;
    array.SetAs(L"kept", new KTracked(1, &log));
    // The key copy cannot be had: no entry, and the object stays the caller's.
    s_bFail = true;
    // This object lives on the stack, so the array must neither keep nor delete it. The empty log
    // proves that it was still alive after the failed call.
    KTracked tracked(2, &log);
    EXPECT_EQ(-1, array.SetAs(L"new", &tracked));
    s_bFail = false;
    EXPECT_EQ(1u, array.GetLength());
    EXPECT_TRUE(log.empty());
}
