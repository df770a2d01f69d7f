// Linked-reference lists and the pieces of the model's name tables: detach
// and clear with their ownership rules, lookups, copies, live cursors, owned
// simulators, the typed parent reference, and tables that store a name
// twice and hand values out.
#include "threed/model/k3d_linked_reference_list.h"

#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_smart_object.h"
#include "common/kovara/ksys_str_sort_array.h"

#include <gtest/gtest.h>
#include <set>
#include <vector>

using KovaraGL::K3DLinkedReferenceList;
using KSystem::KSmartObject;

namespace LinkedListTest {

// A library that counts its deaths.
class Library : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(Library)

public:
    explicit Library(int *pDeaths = nullptr) : m_pDeaths(pDeaths) {}
    ~Library() override
    {
        if (m_pDeaths != nullptr)
            ++*m_pDeaths;
    }

private:
    int *m_pDeaths;
};
NSL_IMPLEMENT_RUNTIME_CLASS(LinkedListTest::Library, KSystem::KObject)

// An object of another class that counts its deaths.
class Other : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(Other)

public:
    explicit Other(int *pDeaths = nullptr) : m_pDeaths(pDeaths) {}
    ~Other() override
    {
        if (m_pDeaths != nullptr)
            ++*m_pDeaths;
    }

private:
    int *m_pDeaths;
};
NSL_IMPLEMENT_RUNTIME_CLASS(LinkedListTest::Other, KSystem::KObject)

typedef K3DLinkedReferenceList<Library> List;

} // namespace LinkedListTest

using namespace LinkedListTest;

TEST(LinkedReferenceList, DetachHandsLibrariesOut)
{
    int deaths = 0;
    List list;
    Library plain;
    Library *pHeld = new Library(&deaths);
    EXPECT_EQ(list.AppendLibrary(new KSmartObject(pHeld)), 0);
    EXPECT_EQ(list.AppendLibrary(new KSmartObject(new Other(&deaths))), 1);
    EXPECT_EQ(list.AppendLibrary(&plain), 2);
    // Appending does not look for the library first.
    EXPECT_EQ(list.AppendLibrary(&plain), 3);
    EXPECT_EQ(list.GetLibraryAt(0), pHeld);
    EXPECT_EQ(list.GetLibraryAt(1), nullptr);
    EXPECT_EQ(list.GetLibraryAt(4), nullptr);
    EXPECT_EQ(list.GetLibraryAt(-1), nullptr);

    // An index equal to the count: null, nothing changed.
    EXPECT_EQ(list.DetachLibrary(4), nullptr);
    EXPECT_EQ(list.GetLength(), 4u);
    // A held library comes out alive after its holder is gone.
    EXPECT_EQ(list.DetachLibrary(0), pHeld);
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(list.GetLength(), 3u);
    // A held object of another class is deleted; the element goes all the
    // same.
    EXPECT_EQ(list.DetachLibrary(0), nullptr);
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(list.GetLength(), 2u);
    EXPECT_EQ(list.DetachLibrary(list.FindLibrary(&plain)), &plain);
    EXPECT_EQ(list.GetLength(), 1u);
    delete pHeld;
    EXPECT_EQ(deaths, 2);

    // An element whose target is gone is removed and gives null.
    Library *pGone = new Library();
    list.AppendLibrary(pGone);
    delete pGone;
    EXPECT_EQ(list.GetLength(), 2u);
    EXPECT_EQ(list.DetachLibrary(1), nullptr);
    EXPECT_EQ(list.GetLength(), 1u);
    // A plain element of another class is not deleted.
    Other other(&deaths);
    list.AppendLibrary(&other);
    EXPECT_EQ(list.DetachLibrary(1), nullptr);
    EXPECT_EQ(deaths, 2);
}

TEST(LinkedReferenceList, FindClearAndCopy)
{
    int deaths = 0;
    List list;
    Library a, b;
    Other other;
    list.AppendLibrary(&a);
    list.AppendLibrary(&other);
    list.AppendLibrary(&b);
    Library *pHeld = new Library(&deaths);
    list.AppendLibrary(new KSmartObject(pHeld));
    EXPECT_EQ(list.FindLibrary(&b), 2);
    EXPECT_EQ(list.FindLibrary(pHeld), 3);
    // Null finds the first element whose target is missing or another class.
    EXPECT_EQ(list.FindLibrary(nullptr), 1);
    Library stranger;
    EXPECT_EQ(list.FindLibrary(&stranger), -1);
    List onlyLibraries;
    onlyLibraries.AppendLibrary(&a);
    EXPECT_EQ(onlyLibraries.FindLibrary(nullptr), -1);
    // LinkLibrary finds an element first, through its holder too.
    EXPECT_EQ(list.LinkLibrary(pHeld), 3);
    EXPECT_EQ(list.LinkLibrary(&b), 2);
    EXPECT_EQ(list.LinkLibrary(&stranger), 4);
    list.DetachLibrary(4);

    // A copy refers to the same targets; removing from one leaves the other.
    {
        List copy(list);
        ASSERT_EQ(copy.GetLength(), 4u);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(copy.GetReferenceAt(i)->GetReference(), list.GetReferenceAt(i)->GetReference()) << i;
        copy.DetachLibrary(0);
        EXPECT_EQ(list.GetLength(), 4u);
        EXPECT_EQ(list.GetLibraryAt(0), &a);
        // A longer list copied from a shorter one loses its surplus.
        List longer;
        for (int i = 0; i < 6; ++i)
            longer.AppendLibrary(&b);
        EXPECT_EQ(longer.CopyLinkedLibraries(onlyLibraries), 0);
        EXPECT_EQ(longer.GetLength(), 1u);
        EXPECT_EQ(longer.GetLibraryAt(0), &a);
    }
    // The holder outlived the copy's reference.
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(list.GetLibraryAt(3), pHeld);

    // Clearing empties the list and deletes no library.
    list.ClearLinkedLibraries();
    EXPECT_EQ(list.GetLength(), 0u);
    EXPECT_EQ(deaths, 0);
    delete pHeld;
}

TEST(LinkedReferenceList, CursorVisitsWhatRemainsOnce)
{
    List list;
    std::vector<Library> libraries(8);
    for (Library &library : libraries)
        list.AppendLibrary(&library);
    std::vector<Library *> seen;
    {
        List::Cursor cursor(list);
        while (cursor.Step())
        {
            Library *pCurrent = cursor.Get();
            seen.push_back(pCurrent);
            // Each visit removes the element after the current one and the
            // current one itself every third time.
            const int index = cursor.GetIndex();
            if (index + 1 < (int)list.GetLength())
                list.DetachLibrary(index + 1);
            if (seen.size() % 3 == 0)
                list.DetachLibrary(list.FindLibrary(pCurrent));
        }
    }
    // Every other library was removed before the walk reached it.
    const std::vector<Library *> expected = {&libraries[0], &libraries[2], &libraries[4], &libraries[6]};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(std::set<Library *>(seen.begin(), seen.end()).size(), seen.size());
}

TEST(LinkedReferenceList, OwnedSimulatorsDieWithTheirLastReference)
{
    int deaths = 0;
    {
        List simulators;
        Library plain;
        Library *pOwned = new Library(&deaths);
        EXPECT_EQ(simulators.AppendSimulator(&plain), 0);
        EXPECT_EQ(simulators.AppendOwnedSimulator(pOwned), 1);
        EXPECT_EQ(simulators.GetSimulatorAt(0), &plain);
        EXPECT_EQ(simulators.GetSimulatorAt(1), pOwned);
        EXPECT_TRUE(KSystem::KReferenceArrayBase::IsOwningEntry(simulators.GetReferenceAt(1)));
        // A second list shares the holder: the simulator lives while
        // either refers to it.
        List other(simulators);
        simulators.RemoveAt(1, 1);
        EXPECT_EQ(deaths, 0);
        EXPECT_EQ(other.GetSimulatorAt(1), pOwned);
    }
    EXPECT_EQ(deaths, 1);
}

TEST(LinkedReferenceList, TypedParentReferenceTakesOnlyItsClass)
{
    Library parent;
    Other other;
    KSystem::KSmartReference<Library> reference;
    EXPECT_EQ(reference.Get(), nullptr);
    EXPECT_EQ(reference = &parent, &parent);
    EXPECT_EQ(reference.Get(), &parent);

    KSystem::KSmartReference<Library> copy;
    copy = reference;
    EXPECT_EQ(copy.Get(), &parent);
    // A reference to another class, or to nothing, leaves it empty.
    KSystem::KSyncReference toOther(&other);
    copy = toOther;
    EXPECT_EQ(copy.GetReference(), nullptr);
    copy = reference;
    KSystem::KSmartReference<Library> empty;
    copy = empty;
    EXPECT_EQ(copy.GetReference(), nullptr);
    // A holder of the class stays the target (it keeps owning its object).
    int deaths = 0;
    KSmartObject *pHolder = new KSmartObject(new Library(&deaths));
    KSystem::KSyncReference toHolder(pHolder);
    copy = toHolder;
    EXPECT_EQ(copy.GetReference(), pHolder);
    toHolder.ReleaseReference();
    EXPECT_EQ(deaths, 0);
    copy.ReleaseReference();
    EXPECT_EQ(deaths, 1);
}

namespace {

// A value that counts its deaths.
struct Pose
{
    explicit Pose(int *pDeaths, int value = 0) : m_pDeaths(pDeaths), m_value(value) {}
    ~Pose() { ++*m_pDeaths; }
    int *m_pDeaths;
    int m_value;
};

} // namespace

TEST(NameTables, InsertKeepsEveryEntryAndDetachHandsValuesOut)
{
    int deaths = 0;
    {
        KSystem::KStrSortObjectArray<Pose> table;
        Pose *pFirst = new Pose(&deaths, 1);
        Pose *pSecond = new Pose(&deaths, 2);
        EXPECT_EQ(table.Insert(L"b", new Pose(&deaths, 0)), 0);
        EXPECT_EQ(table.Insert(L"walk", pFirst), 1);
        EXPECT_EQ(table.Insert(L"a", new Pose(&deaths, 0)), 0);
        // The same name again: a new entry ahead of the equal one, the
        // earlier value kept.
        EXPECT_EQ(table.Insert(L"walk", pSecond), 2);
        ASSERT_EQ(table.GetLength(), 4u);
        EXPECT_EQ(table.GetAt(2)->m_value, pSecond);
        EXPECT_EQ(table.GetAt(3)->m_value, pFirst);
        EXPECT_EQ(deaths, 0);

        // Out of range or absent: null, nothing changed.
        EXPECT_EQ(table.DetachAt(4), nullptr);
        EXPECT_EQ(table.Detach(L"run"), nullptr);
        EXPECT_EQ(table.GetLength(), 4u);
        // A detached value is alive and the caller's.
        Pose *pDetached = table.DetachAt(0);
        ASSERT_NE(pDetached, nullptr);
        EXPECT_EQ(table.GetLength(), 3u);
        EXPECT_EQ(table.FindIndex(L"a"), -1);
        EXPECT_EQ(deaths, 0);
        delete pDetached;
        Pose *pByName = table.Detach(L"b");
        ASSERT_NE(pByName, nullptr);
        delete pByName;
        EXPECT_EQ(deaths, 2);
        EXPECT_EQ(table.GetLength(), 2u);
    }
    // Both entries of the name were deleted with the table.
    EXPECT_EQ(deaths, 4);

    KSystem::KStrSortArray<int> plain;
    EXPECT_EQ(plain.Insert(L"k", 1), 0);
    EXPECT_EQ(plain.Insert(L"k", 2), 0);
    EXPECT_EQ(plain.Insert(L"j", 3), 0);
    ASSERT_EQ(plain.GetLength(), 3u);
    EXPECT_EQ(plain.GetAt(1)->m_value, 2);
    EXPECT_EQ(plain.GetAt(2)->m_value, 1);
}
