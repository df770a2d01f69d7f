// Readers of the mesh editor's blocks.  The degenerate-set block
// (K3DMeshEditor::DegenerateSetList::Read): any bytes are rejected with the
// sets unchanged, or give exactly the declared sets, every run inside the
// member list; what was read is written again as the leading bytes of the
// input, and a patch holding the sets releases and cleans up without
// leaving its map.  The seams block (K3DMeshEditor::SeamList::ReadSeams)
// likewise, its patch positions looked up in a model of two patches.
#include "fuzz_harness.h"

#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

#include <cstring>

using KovaraGL::K3DMeshEditor;

namespace {

// Tests two block readers by the same pattern: a list is given one known entry, arbitrary bytes
// are read into it, and a refusal must leave that entry alone. For an accepted block, Word takes
// the declared counts straight from the input, low byte first, to compare with what the list
// holds. Word does no bounds check, so its callers test the input size first. The degenerate sets
// go on to a write-back comparison and a patch built on the spot, while the seams are resolved
// against an editor that lives as long as its reader.
uint32_t Word(const Fuzz::Bytes &bytes, size_t offset)
{
    return (uint32_t)bytes[offset] | ((uint32_t)bytes[offset + 1] << 8) | ((uint32_t)bytes[offset + 2] << 16) |
           ((uint32_t)bytes[offset + 3] << 24);
}

class DegenerateSetBlockReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "degenerate set block"; }
    uint32_t SeedNumber() const override { return 0x3204; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        K3DMeshEditor::DegenerateSetList list;
        const uint32_t pole[] = {0, 1, 2, 3}, seam[] = {4, 7};
        // Three sets with 4, 2 and 0 members, so the block declares 3 sets and 6 members in its
        // first two words; the empty set covers a run of length zero.
        list.AddSet(0, pole, 4);
        list.AddSet(1, seam, 2);
        list.AddEmptySet(0);
        KSystem::KArray<uint8_t> block;
        list.Write(block);
        seeds.push_back(
            Fuzz::MakeSeed("three sets", Fuzz::Bytes(block.GetBuffer(), block.GetBuffer() + block.GetLength())));
        K3DMeshEditor::DegenerateSetList empty;
        empty.Write(block);
        seeds.push_back(
            Fuzz::MakeSeed("no sets", Fuzz::Bytes(block.GetBuffer(), block.GetBuffer() + block.GetLength())));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        K3DMeshEditor::DegenerateSetList list;
        const uint32_t keep[] = {9};
        list.AddSet(5, keep, 1);
        const bool bRead = list.Read(input.data(), (uint32_t)input.size());
        check.Expect(!check.Intact() || bRead, "a seed does not read");
        if (!bRead) {
            check.Expect(list.GetSetCount() == 1 && list.GetMemberCount() == 1 && list.members[0] == 9,
                         "a rejected block changed the sets");
            return;
        }
        check.Expect(input.size() >= 8 && list.GetSetCount() == Word(input, 0) &&
                         list.GetMemberCount() == Word(input, 4),
                     "not the declared counts");
        // The sum is made in 64 bits: in 32 bits a first of 0xFFFFFFFF with a count of 2 would
        // wrap to 1 and pass.
        for (uint32_t s = 0; s < list.GetSetCount(); ++s)
            check.Expect((uint64_t)list.entries[s].first + list.entries[s].count <= list.GetMemberCount(),
                         "a run leaves the member list");
        KSystem::KArray<uint8_t> written;
        list.Write(written);
        // Extra bytes may follow the block, so the written form only has to match the start of the
        // input; its length is tested first to keep memcmp inside the input.
        check.Expect(written.GetLength() <= input.size() &&
                         std::memcmp(written.GetBuffer(), input.data(), written.GetLength()) == 0,
                     "written again, not the bytes read");

        // As a patch's sets over a map that names them as the block says.
        K3DMeshEditor::Patch patch(nullptr);
        patch.m_nColumns = 8;
        patch.m_nLines = 1;
        patch.InsertPoints(0, 8);
        patch.m_degenerateSets.Assign(list);
        // For three sets the map becomes 0, 1, 2, 3, 4, 0, 0, 0. No value exceeds the set count
        // plus one, and with six or more sets the map simply runs from 0 to 7.
        for (uint32_t i = 0; i < 8; ++i)
            patch.m_degenerateMap[i] = i < list.GetSetCount() + 2 ? i : 0;
        // This argument follows the declared count and is not held to the patch's eight points:
        // three sets give 4, twenty give 21.
        patch.ReleaseDegeneratedPoint(patch.m_degenerateSets.GetSetCount() + 1);
        patch.ReleaseDegeneratedPoint(1);
        patch.RebuildDegenerateSets();
        patch.RemoveSmallDegenerateSets();
        check.Expect(patch.m_degenerateMap.GetLength() == 8, "the map changed its length");
    }
};

class SeamsBlockReader : public Fuzz::Reader
{
public:
    SeamsBlockReader()
    {
        // Both patches get six points, so the points named in the seed and in Read, 1 to 5, exist.
        // The model is built here because MakeSeeds writes patch positions that Read must find
        // again in the same editor.
        for (int i = 0; i < 2; ++i) {
            K3DMeshEditor::Patch *pPatch = m_editor.CreatePatch();
            pPatch->InsertPoints(0, 6);
            m_editor.AddPatch(pPatch);
        }
    }
    const char *Name() const override { return "seams block"; }
    uint32_t SeedNumber() const override { return 0x3205; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        K3DMeshEditor::SeamList seams;
        const K3DMeshEditor::PatchPoint a[] = {{m_editor.GetPatchAt(0), 1}, {m_editor.GetPatchAt(1), 5}};
        const K3DMeshEditor::PatchPoint b[] = {{m_editor.GetPatchAt(1), 2}};
        seams.AddSeam(1, a, 2);
        seams.AddSeam(0, b, 1);
        KSystem::KArray<uint8_t> block;
        seams.WriteSeams(block, m_editor);
        seeds.push_back(
            Fuzz::MakeSeed("two seams", Fuzz::Bytes(block.GetBuffer(), block.GetBuffer() + block.GetLength())));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        K3DMeshEditor::SeamList seams;
        const K3DMeshEditor::PatchPoint keep[] = {{m_editor.GetPatchAt(0), 4}};
        seams.AddSeam(7, keep, 1);
        const bool bRead = seams.ReadSeams(input.data(), (uint32_t)input.size(), m_editor);
        check.Expect(!check.Intact() || bRead, "a seed does not read");
        if (!bRead) {
            check.Expect(seams.GetLength() == 1 && seams[0]->flags == 7 && seams[0]->points.GetLength() == 1,
                         "a rejected block changed the seams");
            return;
        }
        // A null patch is accepted in the loop below; any other must be found in the editor.
        check.Expect(input.size() >= 8 && seams.GetLength() == Word(input, 0), "not the declared count");
        for (uint32_t s = 0; s < seams.GetLength(); ++s)
            for (uint32_t i = 0; i < seams[s]->points.GetLength(); ++i)
                check.Expect(seams[s]->points[i].patch == nullptr ||
                                 m_editor.GetPatchIndex(seams[s]->points[i].patch) >= 0,
                             "a point names a patch outside the model");
        // The degenerate-aware search reads the named patches' sets.
        seams.FindSeam(K3DMeshEditor::PatchPoint{m_editor.GetPatchAt(1), 3});
    }

private:
    // Shared by every Read call; Read itself adds no patches, so positions 0 and 1 keep naming the
    // same two.
    K3DMeshEditor m_editor;
};

Fuzz::Registration<DegenerateSetBlockReader> s_degenerateSetBlock;
Fuzz::Registration<SeamsBlockReader> s_seamsBlock;

} // namespace
