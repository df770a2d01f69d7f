// The pose library: lookups through parents and linked libraries, its
// table, its file and XML forms, and the cycles it refuses.
#include "threed/anim/k3d_model_pose_library.h"

#include "codec/ksys_chunk_file.h"
#include "common/kovara/ksys_smart_object.h"
#include "common/kovara/ksys_xml_document.h"
#include "tests/support/codec/chunk_bytes.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/threed_anim/support/pose_builder.h"
#include "tests/threed_anim/support/pose_file_bytes.h"
#include "tests/threed_anim/support/pose_dump.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace chunk_bytes;

namespace {

// A pose whose deletions are counted.
class CountedPose : public K3DModelPose
{
public:
    // The counter must outlive the pose, because the destructor writes to it.
    explicit CountedPose(int *pDeleted) : m_pDeleted(pDeleted) {}
    // Counts deletions made through a K3DModelPose pointer too, as the base destructor is virtual.
    ~CountedPose() override { ++*m_pDeleted; }

private:
    int *m_pDeleted;
};

// A library whose links can be set past the refusal of cycles.
class OpenLibrary : public K3DModelPoseLibrary
{
public:
    // Appends to the link list directly, without the cycle check of AddLinkedLibrary. A test that
    // closes a cycle this way has to open it again itself.
    void ForceLink(KSystem::KObject *pObject) { m_linkedLibraries.AppendLibrary(pObject); }
    void ForceParent(KSystem::KObject *pObject) { m_parent.SetReference(pObject); }
};

// The duration serves as a mark by which a test recognises the pose after a write and a read. The
// caller owns the pose until a library's SetPose takes it.
K3DModelPose *NewPose(uint32_t nDuration)
{
    K3DModelPose *pPose = new K3DModelPose;
    pPose->m_duration = nDuration;
    return pPose;
}

// A pose chunk with metainfo alone: of its three words the second is the duration, and the other
// sections may be absent.
Bytes PoseBody(uint32_t nDuration)
{
    Bytes meta;
    Put32(meta, 0), Put32(meta, nDuration), Put32(meta, 0);
    return Chunk("pose    ", Chunk("metainfo", meta));
}

// Puts the library's own version and title in front, so the body holds only the string list and
// the pose chunks.
int ReadLibrary(K3DModelPoseLibrary &library, const Bytes &body)
{
    codec_test::MemoryFileInterface file(FileHeader(0x03001400, "Nolvix4 pose library file") + body);
    return library.ReadBinary(&file);
}

TEST(PoseLibrary, LookupsThroughParentAndLinks)
{
    K3DModelPoseLibrary library, parent, anim, other;
    anim.SetName(L"anim");
    other.SetName(L"other");
    K3DModelPose *pWalk = NewPose(1), *pOtherWalk = NewPose(2), *pRun = NewPose(3);
    anim.SetPose(L"walk", pWalk);
    other.SetPose(L"walk", pOtherWalk);
    other.SetPose(L"run", pRun);
    library.SetParent(&parent);
    // Linked before anim on purpose: both hold a "walk", and the order of linking decides which
    // one an unqualified name finds.
    EXPECT_GE(library.AddLinkedLibrary(&other), 0);
    EXPECT_GE(library.AddLinkedLibrary(&anim), 0);

    EXPECT_EQ(library.GetPose(L"run"), pRun);
    EXPECT_EQ(library.GetPose(L"walk"), pOtherWalk);
    EXPECT_EQ(library.GetPose(L"anim#walk"), pWalk);
    // An unknown library name in front of the # gives nothing; the search does not fall back to a
    // plain "walk".
    EXPECT_EQ(library.GetPose(L"none#walk"), nullptr);
    // With true the links are left out, so a pose held only by a linked library is not found, by
    // name here or by pointer below.
    EXPECT_EQ(library.GetPose(L"run", true), nullptr);
    EXPECT_STREQ(library.GetPoseName(pWalk), L"walk");
    EXPECT_EQ(library.GetPoseName(pWalk, true), nullptr);
    // The parent is searched before the links; a whole "a#b" name is
    // looked up in the own table and the parents first.
    K3DModelPose *pParentRun = NewPose(4), *pQualified = NewPose(5);
    parent.SetPose(L"run", pParentRun);
    parent.SetPose(L"anim#walk", pQualified);
    // The same name gave the linked library's pose before; the parent's entry now hides it.
    EXPECT_EQ(library.GetPose(L"run"), pParentRun);
    EXPECT_EQ(library.GetPose(L"anim#walk"), pQualified);
    // Linking a library again returns the index it already has, here 0, and adds no second entry.
    EXPECT_EQ(library.AddLinkedLibrary(&other), 0);
    EXPECT_EQ(library.GetLinkedLibraryCount(), 2u);
}

TEST(PoseLibrary, CyclesAreRefusedAndSearchesStop)
{
    K3DModelPoseLibrary a, b, c;
    a.SetParent(&b);
    b.SetParent(&a);
    // A refused parent leaves the reference empty, so b can still take another parent below.
    EXPECT_EQ(b.GetParent(), nullptr);
    b.SetParent(&c);
    c.SetParent(&a);
    // The check follows the whole chain: a leads to b and b to c, so taking a as parent would
    // close a ring of three.
    EXPECT_EQ(c.GetParent(), nullptr);
    // Parents and links count together: a reaches c through its parents, so c may not link to a
    // even though no link exists yet.
    EXPECT_EQ(c.AddLinkedLibrary(&a), -1);
    EXPECT_EQ(a.AddLinkedLibrary(&a), -1);
    EXPECT_EQ(c.AddLinkedLibrary(&b), -1);
    EXPECT_EQ(c.GetLinkedLibraryCount(), 0u);
    // Index 0 shows that the refused attempts left nothing in the list, and that a library wrapped
    // in a smart object is accepted.
    EXPECT_EQ(c.AddLinkedLibrary(new KSystem::KSmartObject(new K3DModelPoseLibrary)), 0);

    // A cycle made past the refusal, and a chain deeper than the searches
    // go: every search stops.
    OpenLibrary x, y;
    x.ForceLink(&y);
    y.ForceLink(&x);
    x.ForceParent(&y);
    y.ForceParent(&x);
    // Kept out of every table, so the search by pointer has to run through the whole cycle before
    // giving up. No library owns it, hence the delete below.
    K3DModelPose *pPose = NewPose(1);
    EXPECT_EQ(x.GetPose(L"missing"), nullptr);
    EXPECT_EQ(x.GetPoseName(pPose), nullptr);
    x.ReleaseBindings(true);
    delete pPose;
    // Sized once and never grown, because the parent references point at the elements and a
    // reallocation would move them.
    std::vector<K3DModelPoseLibrary> chain(80);
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        chain[i].SetParent(&chain[i + 1]);
    chain.back().SetPose(L"deep", NewPose(9));
    chain[60].SetPose(L"near", NewPose(8));
    // "deep" lies 79 parents away and "near" 60, so the depth limit must fall between the two.
    // Lowering it below 60 breaks the second check.
    EXPECT_EQ(chain[0].GetPose(L"deep"), nullptr);
    EXPECT_NE(chain[0].GetPose(L"near"), nullptr);
    // Opens the forced cycle before the locals are destroyed, so that neither library still refers
    // to the other.
    x.ClearLinkedLibraries();
    y.ClearLinkedLibraries();
    x.SetParent(nullptr);
    y.SetParent(nullptr);
}

TEST(PoseLibrary, TableOperations)
{
    K3DModelPoseLibrary library, foreign;
    K3DModelPose *pA = NewPose(1), *pB = NewPose(2), *pC = NewPose(3), *pForeign = NewPose(4);
    library.SetPose(L"a", pA);
    library.SetPose(L"b", pB);
    library.SetPose(L"c", pC);
    foreign.SetPose(L"f", pForeign);
    // A library renames only poses of its own table; a pose of another one gives 1 and stays where
    // it was.
    EXPECT_EQ(library.RenamePose(pForeign, L"x"), 1);
    EXPECT_EQ(foreign.GetPose(L"f"), pForeign);
    EXPECT_EQ(library.RenamePose(pA, L"d"), 0);
    // The entry moves from index 0 to 2, as the table now reads b, c, d. An index taken before a
    // rename may no longer fit.
    EXPECT_EQ(library.FindPose(pA), 2);
    EXPECT_TRUE(pA->IsHeldByTable());
    pB->AddUse();
    // Only the pose with a use count stays. The pointers pA and pC must not be used from here on.
    library.RemovePosesNotInUse();
    ASSERT_EQ(library.GetPoseCount(), 1u);
    EXPECT_EQ(library.GetPoseAt(0), pB);
    pB->DropUse();

    // Material selector without a mesh selector moves with the mesh.
    K3DModelPose *pPose = NewPose(5);
    pPose->SetMaterialSelector(L"old", new K3DPoseMaterialSelector);
    pPose->SetMorph(L"old", new K3DPoseMorph);
    library.SetPose(L"p", pPose);
    library.RenameMesh(L"old", L"new");
    EXPECT_NE(pPose->GetMaterialSelector(L"new"), nullptr);
    EXPECT_NE(pPose->GetMorph(L"new"), nullptr);
    EXPECT_EQ(pPose->GetMaterialSelector(L"old"), nullptr);
    EXPECT_EQ(pPose->GetMeshSelectorCount(), 0u);
}

TEST(PoseLibrary, PosesSharedByUseAreDeletedOnceByTheLibrary)
{
    int nDeleted = 0;
    K3DModelPoseLibrary library;
    CountedPose *pPose = new CountedPose(&nDeleted);
    library.SetPose(L"shared", pPose);
    pPose->AddUse();
    // The last use is given back, but the table still holds the pose, so it is not deleted here.
    // Deletion is left to Clear, and the counter would show 2 if both did it.
    EXPECT_EQ(pPose->ReleaseUse(), 0);
    EXPECT_EQ(nDeleted, 0);
    EXPECT_EQ(library.GetPose(L"shared"), pPose);
    library.Clear();
    EXPECT_EQ(nDeleted, 1);
}

TEST(PoseLibrary, ClearAndDetach)
{
    K3DModelPoseLibrary library, parent, linked;
    library.SetParent(&parent);
    library.AddLinkedLibrary(&linked);
    K3DModelPoseLibrary *pHeld = new K3DModelPoseLibrary;
    pHeld->SetName(L"held");
    // Index 1, as the plain link above took 0. Lookups by index return the library inside the
    // smart object, not the wrapper.
    ASSERT_EQ(library.AddLinkedLibrary(new KSystem::KSmartObject(pHeld)), 1);
    EXPECT_EQ(library.GetLinkedLibraryAt(1), pHeld);
    // Detaching hands the library to the caller: it must outlive the wrapper, which the name check
    // shows, and the test deletes it itself.
    EXPECT_EQ(library.DetachLibrary(1), pHeld);
    EXPECT_EQ(pHeld->GetName(), L"held");
    delete pHeld;
    library.Clear();
    EXPECT_EQ(library.GetParent(), nullptr);
    EXPECT_EQ(library.GetLinkedLibraryCount(), 0u);
}

TEST(PoseLibrary, FileCases)
{
    // The second pose chunk unreadable: the first and third keep strings 0
    // and 2; three names and two pose chunks give two poses.
    const Bytes bad = Chunk("pose    ", Chunk("pose    ", Bytes()));
    K3DModelPoseLibrary library;
    ASSERT_EQ(ReadLibrary(library, pose_test::StringsChunk({"a", "b", "c"}) + PoseBody(1) + bad +
                                       Chunk("padding ", Bytes(4, 0)) + PoseBody(3)),
              0);
    // The library read still succeeds. The unreadable chunk uses up the name "b", while the
    // padding chunk uses up none, so the last pose is "c".
    ASSERT_EQ(library.GetPoseCount(), 2u);
    EXPECT_EQ(library.GetPose(L"a")->m_duration, 1u);
    EXPECT_EQ(library.GetPose(L"c")->m_duration, 3u);
    EXPECT_TRUE(library.GetPose(L"c")->IsHeldByTable());
    ASSERT_EQ(ReadLibrary(library, pose_test::StringsChunk({"a", "b", "c"}) + PoseBody(1) + PoseBody(2)), 0);
    // A read replaces the table, giving two poses and not four; "c" has a name but no chunk and
    // gets no entry.
    ASSERT_EQ(library.GetPoseCount(), 2u);
    EXPECT_EQ(library.GetPose(L"b")->m_duration, 2u);
    // Without a string list the read fails before the old table is given up, so both poses are
    // still there.
    EXPECT_EQ(ReadLibrary(library, PoseBody(1)), 1);
    EXPECT_EQ(library.GetPoseCount(), 2u);
}

TEST(PoseLibrary, EntriesWithoutPoseShiftNoNames)
{
    K3DModelPoseLibrary library, back;
    // Names and pose chunks are matched by position. Writing the name "a" without a chunk would
    // give "b" the name "a" on reading, so the writer has to leave out both.
    library.SetPose(L"a", nullptr);
    library.SetPose(L"b", NewPose(2));
    library.SetPose(L"c", NewPose(3));
    codec_test::MemoryFileInterface file;
    ASSERT_EQ(library.WriteBinary(&file), 0);
    // Writing leaves the position at the end; the reader needs it back at the header.
    file.m_nPosition = 0;
    ASSERT_EQ(back.ReadBinary(&file), 0);
    ASSERT_EQ(back.GetPoseCount(), 2u);
    EXPECT_EQ(back.GetPose(L"b")->m_duration, 2u);
    EXPECT_EQ(back.GetPose(L"c")->m_duration, 3u);
}

// Poses of one name keep their order through a write and a read, so every
// rewrite of the library is the same.
TEST(PoseLibrary, PosesOfOneNameKeepTheirOrder)
{
    K3DModelPoseLibrary library;
    for (uint32_t n = 1; n <= 5; ++n)
        library.SetPose(n == 3 ? L"b" : L"a", NewPose(n));
    // Lists the poses in table order by their marks, since the four named "a" cannot be told apart
    // by name.
    const auto durations = [](K3DModelPoseLibrary &from) {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < from.GetPoseCount(); ++i)
            out.push_back(from.GetPoseAt((int)i)->m_duration);
        return out;
    };
    K3DModelPoseLibrary *pFrom = &library;
    K3DModelPoseLibrary rounds[2];
    for (K3DModelPoseLibrary &back : rounds)
    {
        codec_test::MemoryFileInterface file;
        ASSERT_EQ(pFrom->WriteBinary(&file), 0);
        file.m_nPosition = 0;
        ASSERT_EQ(back.ReadBinary(&file), 0);
        EXPECT_EQ(durations(back), durations(library));
        // The second round writes what the first one read, so an order that flips on each read is
        // caught as well.
        pFrom = &back;
    }
}

TEST(PoseLibrary, RoundTripsAndShortWrites)
{
    K3DModelPoseLibrary library;
    for (uint32_t seed = 1; seed <= 6; ++seed)
    {
        K3DModelPose *pPose = new K3DModelPose;
        pose_test::FillSeededPose(*pPose, seed);
        library.SetPose((L"pose" + std::to_wstring(seed)).c_str(), pPose);
    }
    codec_test::MemoryFileInterface file;
    ASSERT_EQ(library.WriteBinary(&file), 0);
    K3DModelPoseLibrary back;
    file.m_nPosition = 0;
    ASSERT_EQ(back.ReadBinary(&file), 0);
    ASSERT_EQ(back.GetPoseCount(), library.GetPoseCount());
    for (uint32_t i = 0; i < library.GetPoseCount(); ++i)
    {
        EXPECT_STREQ(back.GetPoseNameAt((int)i), library.GetPoseNameAt((int)i));
        EXPECT_EQ(pose_test::DumpPose(*back.GetPoseAt((int)i)), pose_test::DumpPose(*library.GetPoseAt((int)i)));
    }
    const size_t nWhole = static_cast<size_t>(~0ull - file.m_nBudget);
    // 70 bytes end just after the 64-byte header, the second stops inside the poses, and the third
    // misses only the final byte.
    for (size_t nBudget : {size_t(70), nWhole / 3, nWhole - 1})
    {
        codec_test::MemoryFileInterface shortFile;
        shortFile.m_nBudget = nBudget;
        EXPECT_EQ(library.WriteBinary(&shortFile), 1) << nBudget;
    }

    // XML: poses under their ids; "pose" children without "id" are skipped.
    KSystem::KXMLDocument document;
    KSystem::KXMLDocument *pRoot = document.GetOrAddElement(L"library");
    ASSERT_EQ(library.WriteXML(pRoot), 0);
    K3DModelPoseLibrary fromXML;
    ASSERT_EQ(fromXML.ReadXML(pRoot), 0);
    ASSERT_EQ(fromXML.GetPoseCount(), library.GetPoseCount());
    EXPECT_NE(fromXML.GetPose(L"pose3"), nullptr);
    KSystem::KXMLDocument noIds;
    ASSERT_EQ(noIds.ParseText(L"<library><pose><meta duration='4'/></pose><pose name='x'/></library>", nullptr), 0);
    // Still counts as a successful read, and it replaces the six poses from before: a name
    // attribute does not stand in for the id, so none are left.
    EXPECT_EQ(fromXML.ReadXML(noIds.GetChild(L"library")), 0);
    EXPECT_EQ(fromXML.GetPoseCount(), 0u);
}

} // namespace
