// The glTF importer's reader ("gltf_glb": LoadFromMemory, then BuildModel
// into a fresh model buffer, the messages collected).  Every input ends
// with 0 or 1, a seed with 0 and without error messages; whatever builds
// leaves every mesh's indices inside its vertices and every bone's weight
// range inside the vertex pool.  Seeds: the sample avatar (textured,
// skinned, morphed, animated with every interpolation, with a VRM
// extension) and a bare node tree.
#include "fuzz_harness.h"

#include "tests/threed_anim/support/gltf_sample_files.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/formats/k3d_model_gltf_importer.h"

#include <string>
#include <vector>

namespace {

class CollectingImporter : public KovaraGL::K3DModelGLTFImporter
{
public:
    void ReportError(const wchar_t *pwszMessage) override { errors.push_back(pwszMessage); }
    void ReportWarning(const wchar_t *pwszMessage) override { warnings.push_back(pwszMessage); }
    std::vector<std::wstring> errors, warnings;
};

class GltfReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "gltf_glb"; }
    uint32_t SeedNumber() const override { return 0x61F3; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("avatar", gltf_test::SampleAvatarFile()));
        seeds.push_back(Fuzz::MakeSeed("node tree", gltf_test::SampleNodeTreeFile()));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KovaraGL::K3DModelBuffer model;
        CollectingImporter importer;
        int nResult = importer.LoadFromMemory(input.data(), static_cast<uint32_t>(input.size()));
        check.Expect(nResult == 0 || nResult == 1, "parse result word");
        if (nResult == 0)
            nResult = importer.BuildModel(model);
        check.Expect(nResult == 0 || nResult == 1, "result word");
        check.Expect(!check.Intact() || (nResult == 0 && importer.errors.empty()), "a seed does not import");
        if (nResult != 0)
            return;
        for (uint32_t i = 0; i < model.GetMeshRecordCount(); ++i) {
            const KovaraGL::K3DModelBuffer::MeshRecord *pMesh = model.GetMeshRecordAt(i);
            for (uint32_t k = 0; k < pMesh->m_indices.GetLength(); ++k)
                if (pMesh->m_indices[k] >= pMesh->m_nVertices) {
                    check.Expect(false, "an index past its mesh");
                    break;
                }
        }
        for (uint32_t b = 0; b < model.GetBoneCount(); ++b) {
            KovaraGL::K3DModelBoneSpace *pBone = model.GetBoneAt(b);
            check.Expect(pBone->GetWeightCount() == 0 ||
                             (uint64_t)pBone->GetWeightFirst() + pBone->GetWeightCount() <= model.GetVertexCount(),
                         "a weight range past the vertices");
        }
    }
};

Fuzz::Registration<GltfReader> s_gltf;

} // namespace
