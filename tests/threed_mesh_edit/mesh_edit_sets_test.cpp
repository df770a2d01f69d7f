// The mesh editor's sorted element sets: the order and equality of every
// element type, the set operations' edge cases, and the exact sort checked
// against the literal selection sort on random sets.
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/mesh_edit/k3d_mesh_editor_sets.h"

#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <vector>

using namespace KovaraGL;
using Editor = K3DMeshEditor;

namespace {

// Patches are compared by address only; these are never dereferenced.  The
// high one sorts last only when addresses compare unsigned.
Editor::Patch *FakePatch(uint32_t address)
{
    return reinterpret_cast<Editor::Patch *>((uintptr_t)address);
}
// The addresses ascend, so kPatches[0] sorts before kPatches[1] and that before kPatches[2]. As a
// signed 32-bit number 0x90000000 would be negative and come first.
Editor::Patch *const kPatches[3] = {FakePatch(0x00401000), FakePatch(0x00402000), FakePatch(0x90000000)};

// The selection sort and duplicate removal as the sets' users know them:
// the oracle of the engine's sort.
template <class T> void LiteralSort(T *a, uint32_t n)
{
    using O = KSystem::KArraySetOrder<T>;
    for (uint32_t i = 0; i < n; ++i)
    {
        uint32_t nCandidate = i;
        // The strict comparison keeps the earliest of several equal smallest elements as the
        // candidate.
        for (uint32_t j = i + 1; j < n; ++j)
            if (O::Compare(a[j], a[nCandidate]) < 0)
                nCandidate = j;
        // The swap may reorder equal elements, and the engine's sort has to reproduce that. With
        // keys 5a, 5b, 3 the first pass swaps 5a with 3 and gives 3, 5b, 5a, so 5b now comes first
        // and is the one that survives duplicate removal.
        T t = a[i];
        a[i] = a[nCandidate];
        a[nCandidate] = t;
    }
}
template <class T> uint32_t LiteralRemoveDuplicates(T *a, uint32_t n)
{
    using O = KSystem::KArraySetOrder<T>;
    // The first element is kept without a comparison, so an empty array has to leave before nKept
    // starts at 1.
    if (n == 0)
        return 0;
    uint32_t nKept = 1;
    // Each element is compared only with the last one kept, which finds all duplicates only in a
    // sorted array. The first of a run stays, and with it its weight.
    for (uint32_t i = 1; i < n; ++i)
        if (O::Compare(a[i], a[nKept - 1]) != 0)
            a[nKept++] = a[i];
    return nKept;
}

template <class T, class Make> void RunSortOracle(const char *pszType, uint32_t nSeed, Make make)
{
    std::mt19937 random(nSeed);
    for (int round = 0; round < 2000; ++round)
    {
        // Sizes run from 0 to 300, so the empty set and the single element come up too.
        const uint32_t n = random() % 301;
        std::vector<T> elements(n);
        for (uint32_t i = 0; i < n; ++i)
            elements[i] = make(random, i);
        KSystem::KArraySet<T> set;
        // AddArray appends the elements as they come, without ordering them. Sort must therefore
        // run before RemoveDuplicates, the same order as the two literal steps below.
        ASSERT_GE(set.AddArray(elements.data(), n), 0);
        set.Sort();
        set.RemoveDuplicates();
        LiteralSort(elements.data(), n);
        const uint32_t nKept = LiteralRemoveDuplicates(elements.data(), n);
        ASSERT_EQ(nKept, set.GetLength()) << pszType << " round " << round;
        // The comparison is on raw bytes, so fields that Compare ignores, such as the weight, must
        // agree as well. The empty case skips memcmp, since an empty set may have no buffer to
        // pass.
        ASSERT_EQ(0, nKept == 0 ? 0 : std::memcmp(elements.data(), set.GetBuffer(), nKept * sizeof(T)))
            << pszType << " round " << round << " size " << n;
    }
}

} // namespace

TEST(MeshEditSets, SortMatchesTheSelectionSortForEveryElementType)
{
    // Small key ranges give many equal keys.
    RunSortOracle<Editor::PatchPoint>("point", 1, [](std::mt19937 &r, uint32_t) {
        // Three patches with 40 indices allow 120 different keys, so a set of 300 elements is
        // certain to hold duplicates.
        return Editor::PatchPoint{kPatches[r() % 3], (uint32_t)(r() % 40)};
    });
    RunSortOracle<Editor::PatchFace>("face", 2, [](std::mt19937 &r, uint32_t) {
        // About half of the indices have bit 31 set, which puts keys at both ends of the 32-bit
        // range.
        return Editor::PatchFace{kPatches[r() % 3], (uint32_t)(r() % 40) | ((r() % 2) << 31)};
    });
    // Every element of a set has its own weight, so a misplaced equal point
    // shows in the bytes.
    RunSortOracle<Editor::SelectPoint>("select point", 3, [](std::mt19937 &r, uint32_t i) {
        // At most 300 elements divided by 512 give weights below 1 that a float holds exactly, so
        // no two elements of one set share a weight.
        return Editor::SelectPoint{kPatches[r() % 3], (uint32_t)(r() % 30), (float)i / 512.0f};
    });
    RunSortOracle<Editor::PatchEdge>("edge", 4, [](std::mt19937 &r, uint32_t) {
        // The two ends are drawn independently and not passed through MakeEdge, so edges with
        // lower above higher, or with equal ends, are sorted too.
        return Editor::PatchEdge{(uint32_t)(r() % 6), (uint32_t)(r() % 6), kPatches[r() % 3]};
    });
    RunSortOracle<Editor::PatchLine>("line", 5, [](std::mt19937 &r, uint32_t) {
        // The cast comes before the subtraction, so the directions are -1, 0 and 1 and the order
        // also meets a negative value.
        return Editor::PatchLine{(int32_t)(r() % 3) - 1, (uint32_t)(r() % 8), kPatches[r() % 3]};
    });
    RunSortOracle<uint32_t>("index", 6,
                            [](std::mt19937 &r, uint32_t) { return (uint32_t)(r() % 50) | ((r() % 2) << 31); });
    // With only three possible values, a set of up to 300 pointers shrinks to at most three.
    RunSortOracle<Editor::Patch *>("patch", 7, [](std::mt19937 &r, uint32_t) { return kPatches[r() % 3]; });
    RunSortOracle<KSystem::KIndexPair>("pair", 8, [](std::mt19937 &r, uint32_t) {
        return KSystem::KIndexPair{(uint32_t)(r() % 7), (uint32_t)(r() % 7) | ((r() % 2) << 31)};
    });
}

TEST(MeshEditSets, EmptySetsAnswerWithoutAMiddle)
{
    K3DSelectPointSet select;
    const Editor::SelectPoint point = {kPatches[0], 4, 1.0f};
    // On an empty set Find reports -1 while FindInsertPos gives 0, the place where the first
    // element goes. The same pair of answers is checked for the edges below.
    EXPECT_EQ(-1, select.Find(point));
    EXPECT_EQ(0, select.FindInsertPos(point));
    select.Sort();
    select.RemoveDuplicates();
    EXPECT_EQ(0u, select.GetLength());
    EXPECT_EQ(0, select.Insert(point));
    EXPECT_EQ(1u, select.GetLength());

    K3DPatchEdgeSet edges;
    const Editor::PatchEdge edge = {1, 2, kPatches[1]};
    EXPECT_EQ(-1, edges.Find(edge));
    EXPECT_EQ(0, edges.FindInsertPos(edge));
    EXPECT_EQ(0, edges.Insert(edge));
    K3DPointIndexSet indices;
    EXPECT_EQ(-1, indices.Find(7));
    EXPECT_EQ(0, indices.Insert(7));
    K3DIndexPairSet pairs;
    EXPECT_EQ(-1, pairs.Find(KSystem::KIndexPair{1, 2}));
    EXPECT_EQ(0, pairs.Insert(KSystem::KIndexPair{1, 2}));
}

TEST(MeshEditSets, ASelectedPointKeepsTheWeightStoredFirst)
{
    const Editor::SelectPoint half = {kPatches[0], 9, 0.5f}, full = {kPatches[0], 9, 1.0f};
    K3DSelectPointSet set;
    set.Insert(Editor::SelectPoint{kPatches[0], 2, 1.0f});
    // The point with index 2 sorts first, so this one lands at position 1. Inserting its twin of
    // weight 1.0 returns the same position and stores nothing.
    const int index = set.Insert(half);
    EXPECT_EQ(index, set.Insert(full));
    ASSERT_EQ(2u, set.GetLength());
    EXPECT_EQ(0.5f, set[(uint32_t)index].weight);

    K3DSelectPointSet a, b;
    a.Insert(half);
    b.Insert(full);
    // Merge follows the same rule as Insert: the record already in a wins over the equal one from
    // b, so 0.5 stays.
    ASSERT_EQ(0, a.Merge(b));
    ASSERT_EQ(1u, a.GetLength());
    EXPECT_EQ(0.5f, a[0].weight);
    // The array's linear search uses the same equality.
    EXPECT_EQ(0, a.KSystem::KArray<Editor::SelectPoint>::Find(full));
    // Subtract removes the point whatever the weights.
    a.Subtract(b);
    EXPECT_EQ(0u, a.GetLength());
}

TEST(MeshEditSets, EdgesCompareAsStoredAndByPatchFirst)
{
    // MakeEdge orders the ends, so 7, 3 is stored as 3, 7 and equals the edge made from 3, 7.
    const Editor::PatchEdge made = Editor::MakeEdge(kPatches[1], 7, 3);
    EXPECT_EQ(3u, made.lower);
    EXPECT_EQ(7u, made.higher);
    using O = KSystem::KArraySetOrder<Editor::PatchEdge>;
    EXPECT_EQ(0, O::Compare(made, Editor::MakeEdge(kPatches[1], 3, 7)));
    EXPECT_NE(0, O::Compare(made, Editor::MakeEdge(kPatches[0], 3, 7)));
    // Compare does not reorder the ends. An edge filled in by hand as 7, 3 differs from 3, 7, so
    // edges meant for a set should be built with MakeEdge.
    EXPECT_NE(0, O::Compare(Editor::PatchEdge{7, 3, kPatches[1]}, made));
    // The patch decides before the indices, although it is stored last.
    EXPECT_LT(O::Compare(Editor::PatchEdge{9, 9, kPatches[0]}, Editor::PatchEdge{0, 1, kPatches[2]}), 0);
}

TEST(MeshEditSets, LinesAndColumnsOfTwoPatchesStayApart)
{
    K3DPatchLineSet lines;
    const Editor::PatchLine cases[] = {
        {1, 2, kPatches[2]}, {0, 2, kPatches[2]}, {0, 2, kPatches[0]}, {1, 2, kPatches[2]},
        {0, 5, kPatches[0]}, {0, 2, kPatches[0]}, {1, 0, kPatches[0]},
    };
    lines.AddArray(cases, 7);
    lines.Sort();
    lines.RemoveDuplicates();
    const Editor::PatchLine expected[] = {
        {0, 2, kPatches[0]}, {0, 5, kPatches[0]}, {1, 0, kPatches[0]}, {0, 2, kPatches[2]}, {1, 2, kPatches[2]},
    };
    ASSERT_EQ(5u, lines.GetLength());
    EXPECT_EQ(0, std::memcmp(expected, lines.GetBuffer(), sizeof(expected)));
}

TEST(MeshEditSets, SubtractAndMergeOfFaces)
{
    K3DPatchFaceSet faces, none, same;
    // The indices go in as 5, 1, 3 and are put in order by Insert. The face on kPatches[0],
    // inserted last, ends up first because the patch decides before the index.
    for (uint32_t i : {5u, 1u, 3u})
        faces.Insert(Editor::PatchFace{kPatches[2], i});
    faces.Insert(Editor::PatchFace{kPatches[0], 8});
    // Merging into an empty set copies the whole of the other, which gives Subtract an equal set
    // to work with below.
    ASSERT_EQ(0, same.Merge(faces));
    faces.Subtract(none);
    EXPECT_EQ(4u, faces.GetLength());
    EXPECT_EQ(kPatches[0], faces[0].patch);
    EXPECT_EQ(1u, faces[1].index);
    faces.Subtract(same);
    EXPECT_EQ(0u, faces.GetLength());
    // AddUnique appends without order and finds an equal element linearly.
    K3DPatchPointSet points;
    EXPECT_EQ(0, points.AddUnique(Editor::PatchPoint{kPatches[1], 4}));
    // kPatches[0] sorts below kPatches[1] but still gets position 1. After AddUnique the set may
    // be out of order and needs a Sort before calls that rely on order.
    EXPECT_EQ(1, points.AddUnique(Editor::PatchPoint{kPatches[0], 9}));
    EXPECT_EQ(0, points.AddUnique(Editor::PatchPoint{kPatches[1], 4}));
}
