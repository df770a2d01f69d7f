// The mesh-buffer item's readers of document data: the stored meshes
// (index 22) and the stored instance list (index 35), each as raw bytes
// (copied flush against a guard page, so a read past the end faults at
// once) and as Base64 text, into a fresh collider item; then one 'dynamic'
// frame and one collision build.  A refused block leaves the slot empty
// and the instance list as it was.
#include "fuzz_harness.h"

#include "support/guard_page_allocator.h"
#include "tests/threed/geometry/mesh_data_fixtures.h"
#include "threed/model/k3d_material.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"

#include <cstring>
#include <string>

namespace {

using namespace mesh_data_test;
using KovaraGL::K3DMaterial;
using KovaraGL::K3DMeshBufferItemSerializer;
using qvxxs_test::GuardPageAllocator;

// Offers one input to two parameters of the item, each as raw bytes and as text, which makes four
// passes over the same guarded copy. Every pass builds its own material and item, so nothing taken
// in one pass can affect the checks of the next. MakeSeeds supplies both mesh sets and instance
// lists, and Read tells them apart so that an unchanged seed has to be accepted only by the
// parameter it was made for. RunFrame then exercises the item whether the data was taken or
// refused.
typedef K3DMeshBufferItemSerializer Item;

// Lays out a header of five words and n records of 72 bytes. The word at 8 counts everything from
// offset 16 on, the count word and the records, so n of 3 gives 220 in a block of 236 bytes.
std::vector<uint8_t> InstanceSeed(uint32_t n)
{
    std::vector<uint8_t> bytes(20 + 72 * n, 0);
    PutWord(bytes, 0, 256);
    PutWord(bytes, 8, 4 + 72 * n);
    PutWord(bytes, 16, n);
    for (uint32_t e = 0; e < n; ++e) {
        const float m[16] = {1, 0, 0, (float)e, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        std::memcpy(bytes.data() + 20 + 72 * e, m, 64);
        // The matrix fills the first 64 bytes of a record and this word the next four; the last
        // four stay zero. Both carry e, so no two records are alike.
        PutWord(bytes, 20 + 72 * e + 64, 0xFF000000u | e);
    }
    return bytes;
}

// One frame of the item as the scene runs it, with its collision built.
void RunFrame(Item &item)
{
    item.PrepareFrame(nullptr);
    item.OnPostUpdate(nullptr, 2);
    item.OnPostUpdate(nullptr, 3);
    KovaraGL::K3DCollision world;
    item.OnItemCollision(nullptr, &world);
}

class MeshBufferItemReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "mesh buffer item data"; }
    uint32_t SeedNumber() const override { return 0x3D0131; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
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
            seed.bytes = WriteSet(*s.pSet);
            // Offsets of the five header words and two words per mesh: an empty set lists 0 to 16,
            // a set of one mesh 0 to 24.
            for (uint32_t w = 0; w < 5 + 2 * s.pSet->GetMeshCount(); ++w)
                seed.fields.push_back(4 * w);
            seeds.push_back(seed);
        }
        for (uint32_t n : {0u, 1u, 3u}) {
            Fuzz::Seed seed;
            seed.name = "instances " + std::to_string(n);
            seed.bytes = InstanceSeed(n);
            for (uint32_t w = 0; w < 5; ++w)
                seed.fields.push_back(4 * w);
            for (uint32_t e = 0; e < n; ++e)
                seed.boundaries.push_back(20 + 72 * e);
            seeds.push_back(seed);
        }
    }

    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        const uint32_t nSize = (uint32_t)input.size();
        // An empty input still gets a one-byte block, so the item is handed a real pointer with
        // size 0.
        uint8_t *pCopy = static_cast<uint8_t *>(GuardPageAllocator::AllocateBlock(nSize != 0 ? nSize : 1));
        if (pCopy == nullptr)
            return;
        if (nSize != 0)
            std::memcpy(pCopy, input.data(), nSize);
        // InstanceSeed starts with the word 256, stored as bytes 0 and 1. The answer matters only
        // for unchanged inputs, since both checks that use it let changed ones pass.
        const bool bInstanceSeed = nSize >= 4 && input[0] == 0 && input[1] == 1;
        KSystem::KString text;
        KSystem::KString::EncodeBase64(pCopy, text, nSize);
        for (int nIndex : {Item::paramMeshData, Item::paramInstancing}) {
            for (int nForm = 0; nForm < 2; ++nForm) {
                K3DMaterial material;
                Item item;
                item.SetParameterBool(Item::paramEnableCollider, true);
                item.SetParameterBool(Item::paramEnableInstancing, nIndex == Item::paramInstancing);
                item.SetMaterial(0, &material, L"m");
                // Stays 0 in the text form, whose call reports nothing here, so the checks on
                // refusal and full size look at the raw form alone.
                uint32_t nTaken = 0;
                if (nForm == 0)
                    nTaken = item.SetParameterData(nIndex, pCopy, nSize);
                else
                    item.SetParameterString(nIndex, text.GetTerminatedText());
                if (nIndex == Item::paramMeshData) {
                    if (nForm == 0 && nTaken == 0)
                        check.Expect(item.GetMeshData(0)->GetMeshCount() == 0, "a refused block left meshes");
                    check.Expect(!check.Intact() || bInstanceSeed || nForm != 0 || nTaken == nSize,
                                 "an intact set was refused");
                } else {
                    if (nForm == 0 && nTaken == 0)
                        check.Expect(item.GetInstancingSerializer()->GetStoredCount() == 0,
                                     "a refused instance block changed the list");
                    check.Expect(nTaken <= nSize, "more than the block was taken");
                    check.Expect(!check.Intact() || !bInstanceSeed || nForm != 0 || nTaken == nSize,
                                 "an intact instance block was refused");
                }
                RunFrame(item);
                // Takes the material out of the slot while both objects still exist; both are
                // locals of this pass.
                item.SetMaterial(0, nullptr, L"");
            }
        }
        GuardPageAllocator::FreeBlock(pCopy);
    }
};

Fuzz::Registration<MeshBufferItemReader> s_meshBufferItems;

} // namespace
