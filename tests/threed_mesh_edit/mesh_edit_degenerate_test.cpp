// Degenerate sets of a patch and the seam list: releasing, forming and
// cleaning up sets, the stored block, degenerate-aware seam matching.
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"

#include <gtest/gtest.h>
#include <vector>

using namespace KovaraGL;
using mesh_edit_fixtures::MakeGrid;
using mesh_edit_fixtures::PatchFault;
using Editor = K3DMeshEditor;
using Patch = K3DMeshEditor::Patch;

namespace {

// Builds sets directly in both places that record them: the member list and the per-point map.
// Going around MakeDegenerateSet means no point is released first, so a test can set up one-member
// and empty sets. The two records agree only if the caller keeps the sets disjoint, because a
// repeated point keeps just the last value written.
void MakeSets(Patch &patch, const std::vector<std::vector<uint32_t>> &sets)
{
    for (const std::vector<uint32_t> &set : sets)
    {
        // The map stores the set index plus one, which leaves 0 to mean that a point is in no set.
        // The first set added gets index 0 and map value 1.
        const uint32_t v = (uint32_t)patch.m_degenerateSets.AddSet(0, set.data(), (uint32_t)set.size()) + 1;
        for (uint32_t p : set)
            patch.SetDegenerateValue(p, v);
    }
}

// Copies a set's members out so they can be compared by value and order. An index without a set
// gives an empty vector, the same result as a set with no members.
std::vector<uint32_t> Members(const Patch &patch, uint32_t set)
{
    Editor::DegenerateSet entry;
    const uint32_t *p = patch.m_degenerateSets.GetSet(entry, set);
    return p != nullptr ? std::vector<uint32_t>(p, p + entry.count) : std::vector<uint32_t>();
}

} // namespace

TEST(MeshEditDegenerate, ReleasingOneMemberDissolvesItsSet)
{
    Patch patch(nullptr);
    MakeGrid(patch, 8, 1);
    MakeSets(patch, {{1, 2, 3}, {5, 6}});
    // Cleared here so that the later check can only pass if the release itself marks the normals
    // stale.
    patch.m_bFaceNormalsStale = 0;
    patch.ReleaseDegeneratedPoint(2);
    for (uint32_t p : {1u, 2u, 3u})
        EXPECT_EQ(0u, patch.GetDegenerateValue(p));
    // The set {5, 6} had index 1 and map value 2. Removing set 0 moves it down to index 0, so the
    // map values of its points must drop to 1 as well.
    EXPECT_EQ(1u, patch.GetDegenerateValue(5));
    EXPECT_EQ(1u, patch.m_degenerateSets.GetSetCount());
    EXPECT_EQ((std::vector<uint32_t>{5, 6}), Members(patch, 0));
    EXPECT_TRUE(patch.IsFaceNormalsStale());
    EXPECT_EQ("", PatchFault(patch));
}

// A map value beyond the set count (outside data) names no set: the entry is
// cleared and nothing else is read or changed.
TEST(MeshEditDegenerate, AMapValuePastTheSetsIsNoSet)
{
    Patch patch(nullptr);
    MakeGrid(patch, 4, 1);
    MakeSets(patch, {{0, 1}});
    // With one set, the only meaningful map values are 0 and 1; 7 would name index 6.
    patch.m_degenerateMap[3] = 7;
    patch.m_bFaceNormalsStale = 0;
    patch.ReleaseDegeneratedPoint(3);
    EXPECT_EQ(0u, patch.GetDegenerateValue(3));
    EXPECT_EQ(1u, patch.m_degenerateSets.GetSetCount());
    EXPECT_EQ(1u, patch.GetDegenerateValue(0));
    EXPECT_FALSE(patch.IsFaceNormalsStale());
    // The same value through MakeDegenerateSet, which releases first.
    patch.m_degenerateMap[2] = 2;
    const uint32_t points[] = {2, 3};
    // Value 2 is the nearest one out of range while one set exists, and it would become valid as
    // soon as a second set is added. Releasing first clears it and leaves set 0 alone, so the new
    // set lands at index 1.
    patch.MakeDegenerateSet(0, points, 2);
    EXPECT_EQ(2u, patch.m_degenerateSets.GetSetCount());
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), Members(patch, 0));
    EXPECT_EQ("", PatchFault(patch));
}

TEST(MeshEditDegenerate, FormingSetsAndCleaningUp)
{
    Patch patch(nullptr);
    MakeGrid(patch, 9, 1);
    MakeSets(patch, {{4, 5}});
    const uint32_t points[] = {4, 7};
    // Point 4 already belongs to {4, 5}. Releasing it dissolves that whole set, so point 5 ends
    // with no set and the new set takes index 0.
    patch.MakeDegenerateSet(1, points, 2);
    EXPECT_EQ(0u, patch.GetDegenerateValue(5));
    ASSERT_EQ(1u, patch.m_degenerateSets.GetSetCount());
    EXPECT_EQ((std::vector<uint32_t>{4, 7}), Members(patch, 0));
    EXPECT_EQ(1u, patch.m_degenerateSets.GetSetFlags(0));
    EXPECT_TRUE(patch.SetDegenerateFlags(7, 3));
    EXPECT_FALSE(patch.SetDegenerateFlags(5, 3));
    Editor::DegenerateSet entry;
    EXPECT_EQ(nullptr, patch.GetDegenerateSet(entry, 5));
    EXPECT_EQ(0u, entry.count);

    Patch small(nullptr);
    MakeGrid(small, 9, 1);
    MakeSets(small, {{1, 2}, {3}, {}, {6, 7}});
    // Sets with fewer than two members go. Here indices 1 and 2 are dropped, so {6, 7} moves from
    // index 3 to 1 and its map value from 4 to 2.
    small.RemoveSmallDegenerateSets();
    ASSERT_EQ(2u, small.m_degenerateSets.GetSetCount());
    EXPECT_EQ(0u, small.GetDegenerateValue(3));
    EXPECT_EQ(2u, small.GetDegenerateValue(6));
    EXPECT_EQ(2u, small.GetDegenerateValue(7));
    EXPECT_EQ((std::vector<uint32_t>{6, 7}), Members(small, 1));
    EXPECT_EQ("", PatchFault(small));

    // Members lost: the map regroups them in ascending point order.
    Patch rebuilt(nullptr);
    MakeGrid(rebuilt, 9, 1);
    MakeSets(rebuilt, {{8, 2}, {5, 0, 3}});
    rebuilt.m_degenerateSets.members.RemoveAll();
    // The map tells only which set a point is in, not its place there, so the original order {8,
    // 2} cannot come back.
    rebuilt.RebuildDegenerateSets();
    EXPECT_EQ((std::vector<uint32_t>{2, 8}), Members(rebuilt, 0));
    EXPECT_EQ((std::vector<uint32_t>{0, 3, 5}), Members(rebuilt, 1));
    EXPECT_TRUE(rebuilt.ValidateDegenerateSets());
    // Point 3 is still listed in set 1, but value 1 now names set 0, so the map and the list
    // disagree.
    rebuilt.m_degenerateMap[3] = 1;
    EXPECT_FALSE(rebuilt.ValidateDegenerateSets());
}

TEST(MeshEditDegenerate, WeldingColumnsAndCollectingMembers)
{
    Patch patch(nullptr);
    // Three columns by two rows: points 0 to 2 form the first row and 3 to 5 the second, so
    // columns 0 and 2 meet in the pairs (0, 2) and (3, 5).
    MakeGrid(patch, 3, 2, Patch::flagColumnsClosed);
    const uint32_t first[] = {0, 2}, second[] = {3, 5};
    patch.MakeDegenerateSet(0, first, 2);
    // Only the first row's pair shares a set so far; columns count as welded once the pair in each
    // row does.
    EXPECT_FALSE(patch.AreColumnsWelded(0, 2));
    patch.MakeDegenerateSet(0, second, 2);
    EXPECT_TRUE(patch.AreColumnsWelded(0, 2));
    EXPECT_FALSE(patch.AreColumnsWelded(0, 1));
    EXPECT_FALSE(patch.AreLinesWelded(0, 1));
    patch.WeldDegeneratedPoints();
    EXPECT_EQ(1.0f, patch.GetPosition(0).x);
    EXPECT_EQ(1.0f, patch.GetPosition(2).x);
    KSystem::KArray<Editor::PatchPoint> out;
    // Asking for one member yields its whole set in stored order, so point 3 comes first although
    // 5 was asked for.
    EXPECT_TRUE(patch.CollectDegeneratedPoints(out, 5));
    ASSERT_EQ(2u, out.GetLength());
    EXPECT_EQ(3u, out[0].index);
    EXPECT_FALSE(patch.CollectDegeneratedPoints(out, 1));
    Patch empty(nullptr);
    // Without points there is no pair that could differ, so the answer is true.
    EXPECT_TRUE(empty.AreColumnsWelded(0, 1));
    patch.ClearDegenerateSets();
    // Clearing zeroes the values but keeps one map entry per point, 3 * 2 = 6.
    EXPECT_EQ(6u, patch.m_degenerateMap.GetLength());
    EXPECT_EQ(0u, patch.GetDegenerateValue(5));
}

TEST(MeshEditDegenerate, TheStoredBlockReadsBackAndRejectsWhatDoesNotFit)
{
    Editor::DegenerateSetList list;
    const uint32_t a[] = {4, 9}, b[] = {1, 2, 3};
    list.AddSet(1, a, 2);
    list.AddSet(0, b, 3);
    KSystem::KArray<uint8_t> block;
    list.Write(block);
    // An 8-byte header with the two counts, 12 bytes for each of two sets and 4 bytes for each of
    // five members: 52 in all.
    ASSERT_EQ(8u + 24 + 20, block.GetLength());
    Editor::DegenerateSetList read;
    ASSERT_TRUE(read.Read(block.GetBuffer(), block.GetLength()));
    ASSERT_EQ(2u, read.GetSetCount());
    EXPECT_EQ(2u, read.entries[1].first);
    EXPECT_EQ(9u, read.members[1]);

    // Each block is a run of little-endian 32-bit words: set count, member count, then flags,
    // count and first for each set, then the members. In the last case first 0xFFFFFFFF plus count
    // 2 wraps to 1, which would pass a plain 32-bit comparison with the one member present.
    struct Case
    {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"shorter than the header", {1, 0, 0, 0}},
        {"8 bytes declaring one set and two members", {1, 0, 0, 0, 2, 0, 0, 0}},
        // 8 + 12n + 4m wraps to 12 in 32 bits for n = 0x40000000, m = 1.
        {"counts that wrap in 32 bits", {0, 0, 0, 0x40, 1, 0, 0, 0, 5, 0, 0, 0}},
        {"a run past the members", {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}},
        {"a first that wraps with its count",
         {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0}},
    };
    for (const Case &c : cases)
    {
        EXPECT_FALSE(read.Read(c.bytes.data(), (uint32_t)c.bytes.size())) << c.name;
        // A rejected block must leave the list as it was. The same list serves all cases, so it
        // still holds the two sets and five members read above.
        EXPECT_EQ(2u, read.GetSetCount()) << c.name;
        EXPECT_EQ(5u, read.GetMemberCount()) << c.name;
    }
}

TEST(MeshEditDegenerate, MemberListOperations)
{
    Editor::DegenerateSetList list;
    const uint32_t a[] = {1, 5}, b[] = {7, 8, 9};
    list.AddSet(0, a, 2);
    list.AddEmptySet(4);
    list.AddSet(0, b, 3);
    // The members lie in one array, set after set. Adding 6 to the end of set 0 gives 1, 5, 6, 7,
    // 8, 9 and pushes the first of set 2 from 2 to 3.
    list.AddMember(0, 6);
    EXPECT_EQ(3u, list.entries[0].count);
    EXPECT_EQ(3u, list.entries[2].first);
    Editor::DegenerateSet entry;
    const uint32_t *p = list.FindSetOfMember(entry, 8);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(3u, entry.count);
    EXPECT_EQ(nullptr, list.FindSetOfMember(entry, 2));
    // Drops members 5, 6 and 7 and lowers the higher ones by 3, as when those points are deleted.
    // Set 0 keeps {1}, and {8, 9} becomes {5, 6}.
    list.RemoveMembersInRange(5, 3);
    EXPECT_EQ(1u, list.entries[0].count);
    EXPECT_EQ(2u, list.entries[2].count);
    EXPECT_EQ(1u, list.entries[2].first);
    EXPECT_EQ(5u, list.members[1]);
    // Exchanges the point ranges 1 to 2 and 4 to 5: member 1 becomes 4, 5 becomes 2, and 6 lies
    // outside both.
    list.SwapMemberRanges(1, 4, 2);
    EXPECT_EQ(4u, list.members[0]);
    EXPECT_EQ(2u, list.members[1]);
    EXPECT_EQ(6u, list.members[2]);
    list.RemoveSet(0);
    EXPECT_EQ(2u, list.GetSetCount());
    EXPECT_EQ(0u, list.entries[1].first);
    EXPECT_FALSE(list.SetSetFlags(2, 1));
    EXPECT_EQ(nullptr, list.GetSet(entry, 2));
    list.EmptySets();
    EXPECT_EQ(2u, list.GetSetCount());
    EXPECT_EQ(0u, list.GetMemberCount());
}

TEST(MeshEditSeams, MatchingAddingAndRemovingPoints)
{
    Patch p(nullptr), q(nullptr);
    MakeGrid(p, 8, 1);
    MakeGrid(q, 8, 1);
    const uint32_t pole[] = {2, 5};
    p.MakeDegenerateSet(0, pole, 2);
    Editor::SeamList seams;
    const Editor::PatchPoint first[] = {{&p, 2}, {&q, 0}};
    const Editor::PatchPoint second[] = {{&p, 7}, {&q, 6}};
    ASSERT_EQ(0, seams.AddSeam(0, first, 2));
    ASSERT_EQ(1, seams.AddSeam(1, second, 2));
    // Point 5 shares 2's set, so it finds the first seam.
    EXPECT_EQ(0, seams.FindSeam(Editor::PatchPoint{&p, 5}));
    EXPECT_EQ(-1, seams.FindSeam(Editor::PatchPoint{&q, 5}));
    // A seam whose only point moves to a new seam goes; those after move
    // down.
    const Editor::PatchPoint lone[] = {{&q, 3}};
    ASSERT_EQ(2, seams.AddSeam(0, lone, 1));
    const Editor::PatchPoint take[] = {{&q, 3}, {&p, 7}};
    // Taking p's point 7 leaves q's point 6 alone in seam 1. Taking q's point 3 empties seam 2,
    // which is removed, so the new seam gets index 2 again.
    EXPECT_EQ(2, seams.AddSeam(0, take, 2));
    ASSERT_EQ(3u, seams.GetLength());
    EXPECT_EQ(1u, seams[1]->points.GetLength());
    EXPECT_EQ(2u, seams[2]->points.GetLength());
    // Returns the index of the seam that held the point. That was its last point, so the seam goes
    // too.
    EXPECT_EQ(1, seams.RemoveSeamPoint(Editor::PatchPoint{&q, 6}));
    ASSERT_EQ(2u, seams.GetLength());
    EXPECT_EQ(-1, seams.RemoveSeamPoint(Editor::PatchPoint{&q, 6}));
    // Dropping every point of a patch keeps the seams, even empty.
    seams.RemovePatchPoints(&q, 0, q.GetPointCount());
    ASSERT_EQ(2u, seams.GetLength());
    EXPECT_EQ(1u, seams[0]->points.GetLength());
    EXPECT_EQ(1u, seams[1]->points.GetLength());
    seams.RemovePatchPoints(&p, 0, p.GetPointCount());
    EXPECT_EQ(2u, seams.GetLength());
    EXPECT_EQ(0u, seams[0]->points.GetLength());
}

TEST(MeshEditSeams, ShiftSwapReplaceAndCopy)
{
    Patch p(nullptr), q(nullptr);
    Editor::SeamList seams;
    const Editor::PatchPoint points[] = {{&p, 1}, {&q, 4}};
    seams.AddSeam(3, points, 2);
    // Index 1 falls in the range starting at 0 and moves up by 5 to 6. The patches here have no
    // grid, so only the stored indices matter.
    seams.ShiftPatchPoints(&p, 0, 2, 5);
    EXPECT_EQ(6u, seams[0]->points[0].index);
    // Ranges of two starting at 3 and 10 trade places; index 4 is second in its range and becomes
    // 11.
    seams.SwapPatchPointRanges(&q, 3, 10, 2);
    EXPECT_EQ(11u, seams[0]->points[1].index);
    Editor::SeamList copy;
    // The copy needs seams of its own: with shared ones, the replacement below would show up in it
    // too.
    ASSERT_EQ(0, copy.Assign(seams));
    seams.ReplacePatch(&q, &p);
    EXPECT_EQ(&p, seams[0]->points[1].patch);
    EXPECT_EQ(&q, copy[0]->points[1].patch);
    EXPECT_EQ(3u, copy[0]->flags);
    copy[0]->Reset();
    EXPECT_EQ(0u, copy[0]->flags + copy[0]->points.GetLength());
}

TEST(MeshEditSeams, TheStoredBlockReadsBackAndRejectsWhatDoesNotFit)
{
    Editor editor;
    Patch *p = editor.CreatePatch();
    Patch *q = editor.CreatePatch();
    MakeGrid(*p, 4, 1);
    MakeGrid(*q, 4, 1);
    editor.AddPatch(p);
    editor.AddPatch(q);
    const Editor::PatchPoint first[] = {{p, 1}, {q, 2}}, second[] = {{q, 3}};
    editor.m_seams.AddSeam(1, first, 2);
    editor.m_seams.AddSeam(0, second, 1);
    // This patch is never added to the editor, so the block has no list position to store for it.
    Patch stray(nullptr);
    editor.m_seams[1]->points.Add(Editor::PatchPoint{&stray, 0});
    KSystem::KArray<uint8_t> block;
    editor.m_seams.WriteSeams(block, editor);
    // The header takes 8 bytes, the two seams 12 each and the four points 8 each, the stray one
    // included.
    ASSERT_EQ(8u + 24 + 32, block.GetLength());
    Editor::SeamList read;
    ASSERT_TRUE(read.ReadSeams(block.GetBuffer(), block.GetLength(), editor));
    ASSERT_EQ(2u, read.GetLength());
    EXPECT_EQ(1u, read[0]->flags);
    EXPECT_EQ(q, read[0]->points[1].patch);
    EXPECT_EQ(2u, read[0]->points[1].index);
    // A patch outside the list reads as none.
    ASSERT_EQ(2u, read[1]->points.GetLength());
    EXPECT_EQ(nullptr, read[1]->points[1].patch);

    // In the wrapping case 0x20000000 points of 8 bytes come to 0 in 32 bits, so the block would
    // seem to need only its header. In the last case first 1 plus count 1 reaches 2 with a single
    // point stored.
    struct Case
    {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"shorter than the header", {0, 0, 0, 0}},
        {"counts that wrap in 32 bits", {0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0}},
        {"a seam whose points leave the point area",
         {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases)
    {
        EXPECT_FALSE(read.ReadSeams(c.bytes.data(), (uint32_t)c.bytes.size(), editor)) << c.name;
        EXPECT_EQ(2u, read.GetLength()) << c.name;
    }
}
