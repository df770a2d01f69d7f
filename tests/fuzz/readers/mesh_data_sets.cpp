// The mesh data set's two readers: its byte form through Load (the input
// copied flush against a guard page, so a read past its end faults at once)
// and its Base64 text through SetText.  A refusal leaves no mesh; a set
// that loads writes a byte form that loads back to the same meshes bit for
// bit, and its text gives them again.
#include "fuzz_harness.h"

#include "support/guard_page_allocator.h"
#include "tests/threed/geometry/mesh_data_fixtures.h"

#include <cstring>
#include <string>

namespace {

using namespace mesh_data_test;
using qvxxs_test::GuardPageAllocator;

typedef K3DMeshDataSet::Mesh Mesh;

bool SameMeshes(const K3DMeshDataSet &a, const K3DMeshDataSet &b)
{
    if (a.GetMeshCount() != b.GetMeshCount())
        return false;
    for (uint32_t i = 0; i < a.GetMeshCount(); ++i)
        if (!SameMesh(*a.GetMesh(i), *b.GetMesh(i)))
            return false;
    return true;
}

// The loaded set against its own byte form and text.
void CheckRoundTrips(K3DMeshDataSet &set, Fuzz::Check &check)
{
    const std::vector<uint8_t> bytes = WriteSet(set);
    K3DMeshDataSet again;
    check.Expect(!bytes.empty() && again.Load(bytes.data(), (uint32_t)bytes.size()), "a loaded set did not write back");
    check.Expect(SameMeshes(set, again), "the written set loads to other meshes");
    K3DMeshDataSet fromText;
    fromText.SetText(set.GetText());
    check.Expect(SameMeshes(set, fromText), "the set's text loads to other meshes");
}

void MakeSets(std::vector<Fuzz::Seed> &seeds, bool bText)
{
    K3DMeshDataSet empty;
    K3DMeshDataSet one;
    K3DMeshDataSet editor;
    FillSeedSets(one, editor);
    const struct
    {
        const char *pszName;
        K3DMeshDataSet *pSet;
    } sets[] = {{"empty set", &empty}, {"one mesh", &one}, {"editor record", &editor}};
    for (const auto &s : sets) {
        Fuzz::Seed seed;
        seed.name = s.pszName;
        if (bText) {
            for (const wchar_t *p = s.pSet->GetText(); *p != 0; ++p)
                seed.bytes.push_back((uint8_t)*p);
        } else {
            seed.bytes = WriteSet(*s.pSet);
            // The header and table words, and each block's counts and
            // offsets.
            for (uint32_t w = 0; w < 5 + 2 * s.pSet->GetMeshCount(); ++w)
                seed.fields.push_back(4 * w);
            for (uint32_t c = 0; c < s.pSet->GetMeshCount(); ++c) {
                const uint32_t nBlock = 16 + Word(seed.bytes, 5 + 2 * c);
                seed.boundaries.push_back(nBlock);
                for (uint32_t w = 1; w < 7; ++w)
                    seed.fields.push_back(nBlock + 4 * w);
                for (uint32_t a = 0; a < Word(seed.bytes, nBlock / 4 + 6); ++a)
                    for (uint32_t w = 1; w < 4; ++w)
                        seed.fields.push_back(nBlock + 28 + 16 * a + 4 * w);
            }
        }
        seeds.push_back(seed);
    }
}

class MeshDataBlockReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "mesh data block"; }
    uint32_t SeedNumber() const override { return 0x3D0102; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override { MakeSets(seeds, false); }

    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        const uint32_t nSize = (uint32_t)input.size();
        uint8_t *pCopy = static_cast<uint8_t *>(GuardPageAllocator::AllocateBlock(nSize != 0 ? nSize : 1));
        if (pCopy == nullptr)
            return;
        if (nSize != 0)
            std::memcpy(pCopy, input.data(), nSize);
        {
            K3DMeshDataSet set;
            const bool bLoaded = set.Load(pCopy, nSize);
            if (!bLoaded) {
                check.Expect(set.GetMeshCount() == 0, "a refused block left meshes");
                check.Expect(!check.Intact(), "seed refused");
            } else
                CheckRoundTrips(set, check);
        }
        GuardPageAllocator::FreeBlock(pCopy);
    }
};

class MeshDataSetReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "mesh data set"; }
    uint32_t SeedNumber() const override { return 0x3D0103; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override { MakeSets(seeds, true); }

    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        std::wstring text;
        for (uint8_t b : input)
            text.push_back((wchar_t)b);
        K3DMeshDataSet set;
        set.SetText(text.c_str());
        CheckRoundTrips(set, check);
        check.Expect(!check.Intact() || text == set.GetText(), "a seed's text did not encode back to itself");
    }
};

Fuzz::Registration<MeshDataBlockReader> s_meshDataBlocks;
Fuzz::Registration<MeshDataSetReader> s_meshDataSets;

} // namespace
