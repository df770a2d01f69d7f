// The reference array with live cursors, the name-indexed array, the owned
// object pointer and DeleteAndClear.
#include "common/kovara/ksys_name_indexed_array.h"
#include "common/kovara/ksys_object_ptr.h"
#include "common/kovara/ksys_reference_array.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace KSystem;

namespace ReferenceArrayTest {

// An object that counts its deaths.
class Item : public KObject
{
    NSL_DECLARE_RUNTIME_CLASS(Item)

public:
    explicit Item(char cName = '?') : m_cName(cName) {}
    ~Item() override { ++s_nDeaths; }
    char m_cName;
    // The count runs over the whole process and is not reset, so a test reads it at its start and
    // checks only the difference.
    static inline int s_nDeaths = 0;
};
NSL_IMPLEMENT_RUNTIME_CLASS(ReferenceArrayTest::Item, KSystem::KObject)

// An engine object of another class.
class Other : public KObject
{
    NSL_DECLARE_RUNTIME_CLASS(Other)
};
NSL_IMPLEMENT_RUNTIME_CLASS(ReferenceArrayTest::Other, KSystem::KObject)

// The names of the entries, '-' for an empty one.
std::string Names(const KReferenceArray<Item> &array)
{
    std::string s;
    // GetAt answers null both for an empty entry and for one whose object is not an Item, so '-'
    // can stand for either.
    for (uint32_t i = 0; i < array.GetLength(); ++i)
        s += array.GetAt(i) != nullptr ? array.GetAt(i)->m_cName : '-';
    return s;
}

// Owning entries named by the letters.
void Fill(KReferenceArray<Item> &array, const char *pszNames)
{
    // AddOwned answers the new index, so a negative result is a failure. A failed ASSERT leaves
    // only this function, and the calling test carries on with a shorter array.
    for (const char *p = pszNames; *p != 0; ++p)
        ASSERT_GE(array.AddOwned(new Item(*p)), 0);
}

} // namespace ReferenceArrayTest

using namespace ReferenceArrayTest;

TEST(ReferenceArray, WalksSurviveRemovingTheCurrentEntry)
{
    for (bool bBackward : {false, true})
    {
        KReferenceArray<Item> array;
        Fill(array, "abcde");
        std::string visited;
        // The cursor starts outside the entries, so Step comes before the first Get in either
        // direction.
        KReferenceArray<Item>::Cursor cursor(array, bBackward);
        while (cursor.Step())
        {
            visited += cursor.Get()->m_cName;
            // Forward, removing b at index 1 moves c down to index 1, and the next Step must land
            // there instead of going on to index 2. Backward, removing d at index 3 moves e into
            // its place, and the next Step must still give c at index 2.
            if (cursor.Get()->m_cName == 'b' || cursor.Get()->m_cName == 'd')
                array.RemoveAt((uint32_t)cursor.GetIndex());
        }
        EXPECT_EQ(bBackward ? "edcba" : "abcde", visited);
        EXPECT_EQ("ace", Names(array));
    }
}

TEST(ReferenceArray, InsertionsBeforeAndAfterTheCursor)
{
    struct Case
    {
        bool bBackward;
        // With c at index 2, the offsets -2 to 3 reach from the front of the array, index 0, to
        // its end, index 5.
        int nOffset; // insertion index relative to the current entry 'c'
        const char *pszVisited;
    } cases[] = {
        // Forward: an entry inserted behind the walk is not visited, one
        // ahead of it is.
        {false, 0, "abcde"}, {false, 1, "abcXde"}, {false, 3, "abcdeX"}, {true, 1, "edcba"},
        {true, 0, "edcXba"}, {true, -1, "edcbXa"}, {true, -2, "edcbaX"},
    };
    // Forward with offset 0, X takes index 2 and pushes c to 3, so the walk goes on with d and
    // misses X. Backward with offset 0, the same X lies just below c and comes next, which gives
    // "edcXba".
    for (const Case &c : cases)
    {
        KReferenceArray<Item> array;
        Fill(array, "abcde");
        std::string visited;
        KReferenceArray<Item>::Cursor cursor(array, c.bBackward);
        while (cursor.Step())
        {
            // The object is remembered by pointer because inserting at or before it changes its
            // index.
            Item *pItem = cursor.Get();
            visited += pItem->m_cName;
            if (pItem->m_cName == 'c')
            {
                // Only c triggers an insertion and each array holds one c, so X is added once per
                // case and the walk ends.
                ASSERT_GE(array.InsertOwned((uint32_t)(cursor.GetIndex() + c.nOffset), new Item('X')), 0);
                // The current entry stays the current one.
                EXPECT_EQ(pItem, array.GetAt((uint32_t)cursor.GetIndex()));
            }
        }
        EXPECT_EQ(c.pszVisited, visited) << c.bBackward << " " << c.nOffset;
    }
}

TEST(ReferenceArray, RemovingARangeAroundTheCursor)
{
    for (bool bBackward : {false, true})
    {
        KReferenceArray<Item> array;
        Fill(array, "abcdefg");
        std::string visited;
        KReferenceArray<Item>::Cursor cursor(array, bBackward);
        while (cursor.Step())
        {
            visited += cursor.Get() != nullptr ? cursor.Get()->m_cName : '-';
            if (cursor.Get()->m_cName == 'd')
            {
                // The arguments are a start index and a count. The cursor stands at index 3,
                // inside the range, so the walk resumes at the edge of the gap: f, now at index 2,
                // going forward, or b at index 1 going backward.
                array.RemoveAt(2, 3); // c, d, e
                // The current entry is gone until the next Step, so the loop body must not use Get
                // after the removal.
                EXPECT_EQ(nullptr, cursor.GetCurrentReference());
            }
        }
        EXPECT_EQ(bBackward ? "gfedba" : "abcdfg", visited);
        EXPECT_EQ("abfg", Names(array));
    }
}

TEST(ReferenceArray, OwnedObjectsDieOncePlainOnesNot)
{
    const int nBefore = Item::s_nDeaths;
    // This object lives on the stack and is declared before the array, so it outlives the array
    // and must not be deleted by it.
    Item plain('p');
    {
        KReferenceArray<Item> array;
        Fill(array, "ab");
        ASSERT_EQ(2, array.AddReference(&plain));
        // An index past the end is taken as the end: 9 becomes 3 in an array of three entries.
        ASSERT_EQ(3, array.InsertEmpty(9));
        EXPECT_EQ("abp-", Names(array));
        EXPECT_EQ(2, array.IndexOf(&plain));
        // Looking for null does not find the empty entry at index 3.
        EXPECT_EQ(-1, array.IndexOf(nullptr));
        EXPECT_TRUE(KReferenceArrayBase::IsOwningEntry(array.GetReferenceAt(0)));
        EXPECT_FALSE(KReferenceArrayBase::IsOwningEntry(array.GetReferenceAt(2)));

        // Replacing an owning entry deletes its object.
        ASSERT_EQ(0, array.SetOwnedAt(0, new Item('c')));
        EXPECT_EQ(nBefore + 1, Item::s_nDeaths);
        // Taking an object out gives it up without deleting it.
        Item *pTaken = array.TakeAt(0);
        ASSERT_NE(nullptr, pTaken);
        EXPECT_EQ('c', pTaken->m_cName);
        EXPECT_EQ(nBefore + 1, Item::s_nDeaths);
        delete pTaken;
        EXPECT_EQ(nBefore + 2, Item::s_nDeaths);
        // An entry of another class answers null as an Item.
        Other other;
        // TakeAt removed the whole entry, so the array is now b, p, empty, and index 2 is the
        // empty one.
        ASSERT_EQ(0, array.SetReferenceAt(2, &other));
        EXPECT_EQ(nullptr, array.GetAt(2));
        // Index 7 is past the three entries. The call answers 1 and leaves the array as it was.
        EXPECT_EQ(1, array.SetReferenceAt(7, &plain));
        EXPECT_EQ("bp-", Names(array));
        // The local object was declared after the array and is destroyed before it, so its entry
        // is cleared first.
        array.SetReferenceAt(2, nullptr);
    }
    // b dies with the array; the plain object lives on.
    EXPECT_EQ(nBefore + 3, Item::s_nDeaths);
    EXPECT_EQ('p', plain.m_cName);
}

TEST(ReferenceArray, AWalkLeftByAnExceptionUnlinksItsCursor)
{
    KReferenceArray<Item> array;
    Fill(array, "abc");
    try
    {
        // The cursor is local to the try block, so unwinding destroys it while the array lives on.
        KReferenceArray<Item>::Cursor cursor(array);
        while (cursor.Step())
            if (cursor.Get()->m_cName == 'b')
                throw std::runtime_error("stop");
    }
    catch (const std::runtime_error &)
    {}
    // A dangling cursor would be written to by these changes.
    array.InsertOwned(0, new Item('x'));
    // The array is x, a, b, c at this point, and the first two go.
    array.RemoveAt(0, 2);
    EXPECT_EQ("bc", Names(array));
    // A cursor outliving its array sees the end.
    KReferenceArray<Item> *pShort = new KReferenceArray<Item>;
    Fill(*pShort, "q");
    KReferenceArray<Item>::Cursor cursor(*pShort);
    // The cursor is still attached here, and its own destructor runs only after the array is gone.
    delete pShort;
    EXPECT_FALSE(cursor.Step());
}

//
// Name-indexed array
//

namespace {

struct Named
{
    explicit Named(const wchar_t *pwszName) : m_strName(pwszName) {}
    const wchar_t *GetName() const { return m_strName.c_str(); }
    std::wstring m_strName;
    static inline int s_nDeaths = 0;
    ~Named() { ++s_nDeaths; }
};

} // namespace

TEST(NameIndexedArray, FindsHitsAndPlacesMisses)
{
    KNameIndexedArray<Named> array;
    // The names are added out of order, so that positions in the array and in the sorted index
    // differ.
    for (const wchar_t *pwszName : {L"m", L"b", L"x", L"ba", L"a"})
        ASSERT_GE(array.Add(new Named(pwszName)), 0);
    EXPECT_EQ(L"x", std::wstring(array.GetAt(2)->GetName()));
    // Sorted index: a b ba m x.
    struct Case
    {
        const wchar_t *pwszName;
        // For a miss this is the place where the name would be inserted: "bb" belongs after "ba"
        // at 2 and before "m", so 3.
        int nIndex;
        bool bHit;
    } cases[] = {{L"a", 0, true}, {L"b", 1, true},  {L"ba", 2, true},    {L"bb", 3, false},
                 {L"", 0, false}, {L"z", 5, false}, {nullptr, 0, false}, {L"m", 3, true}};
    for (const Case &c : cases)
    {
        const int nIndex = array.FindIndex(c.pwszName);
        EXPECT_EQ(c.nIndex, nIndex) << (c.pwszName ? c.pwszName : L"(null)");
        // For "z" the index is 5, one past the last entry, hence the null check below.
        const Named *pItem = array.GetIndexedAt((uint32_t)nIndex);
        const bool bHit = pItem != nullptr && c.pwszName != nullptr && pItem->m_strName == c.pwszName;
        EXPECT_EQ(c.bHit, bHit);
        EXPECT_EQ(c.bHit, array.Find(c.pwszName) != nullptr);
    }
}

TEST(NameIndexedArray, AStaleIndexIsRebuiltOnAppend)
{
    const int nBefore = Named::s_nDeaths;
    {
        KNameIndexedArray<Named> array;
        array.Add(new Named(L"c"));
        array.Add(new Named(L"a"));
        // Renaming through replacement makes the index stale.
        ASSERT_EQ(0, array.SetAt(0, new Named(L"z")));
        EXPECT_EQ(nBefore + 1, Named::s_nDeaths);
        EXPECT_TRUE(array.IsIndexStale());
        // Appending rebuilds the index from the current names, so z is sorted under its new name.
        ASSERT_EQ(2, array.Add(new Named(L"m")));
        EXPECT_FALSE(array.IsIndexStale());
        std::wstring order;
        for (uint32_t i = 0; i < array.GetLength(); ++i)
            order += array.GetIndexedAt(i)->m_strName;
        EXPECT_EQ(L"amz", order);
        EXPECT_EQ(nullptr, array.Find(L"c"));
        // RemoveAt counts in array order, which is z, a, m, so this removes z and not the first
        // name of the index.
        array.RemoveAt(0, 1);
        EXPECT_EQ(nullptr, array.Find(L"z"));
        EXPECT_NE(nullptr, array.Find(L"m"));
    }
    // The four are c when replaced, z when removed, and a and m with the array.
    EXPECT_EQ(nBefore + 4, Named::s_nDeaths);
}

//
// Owned pointers
//

TEST(ObjectPtr, StoringDeletesTheOldObjectOnce)
{
    const int nBefore = Item::s_nDeaths;
    {
        KObjectPtr<Item> ptr;
        EXPECT_FALSE(ptr.IsOwned());
        Item *pFirst = new Item('1');
        ptr = pFirst;
        EXPECT_TRUE(ptr.IsOwned());
        ptr = pFirst; // the same object: kept
        EXPECT_EQ(nBefore, Item::s_nDeaths);
        ptr = new Item('2');
        EXPECT_EQ(nBefore + 1, Item::s_nDeaths);
        EXPECT_EQ('2', ptr->m_cName);
        Item *pDetached = ptr.Detach();
        EXPECT_FALSE(ptr.IsOwned());
        // After Detach the pointer owns nothing, so storing null deletes nothing and the detached
        // object stays alive.
        ptr = nullptr;
        EXPECT_EQ(nBefore + 1, Item::s_nDeaths);
        // Ownership returns to the pointer, and the end of the block deletes the second object.
        ptr = pDetached;
    }
    EXPECT_EQ(nBefore + 2, Item::s_nDeaths);

    Item *pSlot = new Item('s');
    DeleteAndClear(pSlot);
    EXPECT_EQ(nullptr, pSlot);
    EXPECT_EQ(nBefore + 3, Item::s_nDeaths);
    // The first call set the variable to null, which makes a repeated call harmless.
    DeleteAndClear(pSlot);
    EXPECT_EQ(nBefore + 3, Item::s_nDeaths);
}
