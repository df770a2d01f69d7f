// Reader of the mesh modifiers' own mesh records: the bytes and their Base64
// text handed to parameter 0 of the morph, boolean and baked modifiers, then
// one application of each on a small host model.  A refused record leaves
// an empty mesh (and answers 0 for the bytes); an accepted one is applied
// without reading outside what was loaded.
#include "fuzz_harness.h"

#include "common/kovara/ksys_string.h"
#include "tests/support/threed_mesh_edit/mesh_edit_models.h"
#include "threed/mesh_edit/modifiers/k3d_boolean_mesh_controller.h"
#include "threed/mesh_edit/modifiers/k3d_morph_mesh_controller.h"

#include <memory>
#include <string>

using namespace KovaraGL;

namespace {

Fuzz::Bytes RecordBytes(K3DSceneComposer::Controller &controller)
{
    const uint32_t nSize = controller.GetParameterData(nullptr, 0, 0);
    Fuzz::Bytes bytes(nSize, 0);
    if (nSize == 0 || controller.GetParameterData(bytes.data(), nSize, 0) != nSize)
        bytes.clear();
    return bytes;
}

K3DMeshEditor &OwnMesh(K3DSceneComposer::Controller &controller)
{
    if (auto *pMorph = KSystem::TypedCast<K3DMorphMeshController>(&controller))
        return pMorph->GetMeshObject();
    return KSystem::TypedCast<K3DOwnMeshController>(&controller)->GetMeshObject();
}

std::unique_ptr<K3DSceneComposer::Controller> Make(int kind)
{
    if (kind == 0)
        return std::unique_ptr<K3DSceneComposer::Controller>(new K3DMorphMeshController);
    if (kind == 1)
        return std::unique_ptr<K3DSceneComposer::Controller>(new K3DBooleanMeshController);
    return std::unique_ptr<K3DSceneComposer::Controller>(new K3DBakedMeshController);
}

class MeshEditorRecordReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "mesh editor record"; }
    uint32_t SeedNumber() const override { return 0x3231; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        for (uint32_t seed : {3u, 17u}) {
            K3DBakedMeshController baked;
            mesh_edit_models::MakeModel(baked.GetMeshObject(), seed);
            seeds.push_back(Fuzz::MakeSeed(("model " + std::to_string(seed)).c_str(), RecordBytes(baked)));
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        for (int kind = 0; kind < 3; ++kind)
            for (int form = 0; form < 2; ++form) {
                std::unique_ptr<K3DSceneComposer::Controller> controller = Make(kind);
                mesh_edit_models::MakeModel(OwnMesh(*controller), 9);
                bool bTaken;
                if (form == 0)
                    bTaken = controller->SetParameterData(0, input.data(), (uint32_t)input.size()) == input.size();
                else {
                    KSystem::KString text;
                    KSystem::KString::EncodeBase64(input.data(), text, (uint32_t)input.size());
                    controller->SetParameterString(0, text.GetBuffer());
                    bTaken = OwnMesh(*controller).GetPatchCount() != 0 || !RecordBytes(*controller).empty();
                }
                check.Expect(!check.Intact() || bTaken, "a seed is refused");
                if (form == 0 && !bTaken)
                    check.Expect(OwnMesh(*controller).GetPatchCount() == 0, "a refused record left a mesh");
                // One application on a small host model (without an item the
                // boolean passes the target through).
                K3DMeshEditor host, base;
                mesh_edit_models::MakeModel(host, 4);
                base.CopyFrom(host);
                auto *pModifier = KSystem::TypedCast<K3DMeshEditorSerializer::MeshController>(controller.get());
                if (kind == 0)
                    controller->SetParameterReal(1, 0.5);
                pModifier->ModifyMeshEditor(&host, &base);
                RecordBytes(*controller);
            }
    }
};

Fuzz::Registration<MeshEditorRecordReader> s_meshEditorRecord;

} // namespace
