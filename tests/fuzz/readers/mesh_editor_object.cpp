// Reader of the editor object's exchange form: a mesh data set's byte form
// handed to K3DMeshEditorObject::SetMeshData, and its Base64 text to
// SetMeshDataText, over an object holding a model with a full selection.
// A refused form leaves the model's bytes as they were; an accepted one
// leaves no selection entry naming a patch of the old model, and picking,
// the bounds and a selection update run on what was loaded.
#include "fuzz_harness.h"

#include "common/kovara/ksys_string.h"
#include "tests/support/threed_mesh_edit/mesh_edit_models.h"
#include "threed/mesh_edit/k3d_mesh_editor_object.h"

#include <string>

using KovaraGL::K3DMeshEditorObject;

namespace {

Fuzz::Bytes ObjectBytes(K3DMeshEditorObject &object)
{
    uint32_t nHeader = 0;
    const int nSize = object.GetMeshDataSize(nHeader);
    Fuzz::Bytes bytes(nSize > 0 ? (size_t)nSize : 0, 0);
    if (nSize <= 0 || !object.GetMeshData(bytes.data(), (uint32_t)nSize, nHeader))
        bytes.clear();
    return bytes;
}

void SelectEverything(K3DMeshEditorObject &object)
{
    KSystem::KArray<KovaraGL::K3DMeshEditor::Patch *> patches;
    for (uint32_t i = 0; i < object.GetPatchCount(); ++i)
        patches.Add(object.GetPatchAt(i));
    object.SetSelectPatches(patches);
    object.UpdateSelectionFromPatches();
}

class MeshEditorObjectReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "mesh editor object"; }
    uint32_t SeedNumber() const override { return 0x3224; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        for (uint32_t seed : {5u, 22u, 63u}) {
            K3DMeshEditorObject object;
            mesh_edit_models::MakeModel(object, seed);
            seeds.push_back(Fuzz::MakeSeed(("model " + std::to_string(seed)).c_str(), ObjectBytes(object)));
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        for (int form = 0; form < 2; ++form) {
            K3DMeshEditorObject object;
            mesh_edit_models::MakeModel(object, 9);
            SelectEverything(object);
            const Fuzz::Bytes before = ObjectBytes(object);
            bool bTaken;
            if (form == 0)
                bTaken = object.SetMeshData(input.data(), (uint32_t)input.size());
            else {
                KSystem::KString text;
                KSystem::KString::EncodeBase64(input.data(), text, (uint32_t)input.size());
                bTaken = object.SetMeshDataText(text.GetBuffer());
            }
            check.Expect(!check.Intact() || bTaken, "a seed is refused");
            if (!bTaken) {
                check.Expect(ObjectBytes(object) == before, "a refused form changed the model");
                continue;
            }
            check.Expect(object.GetSelectPoints().GetLength() == 0 && object.GetSelectPatches().GetLength() == 0,
                         "the selection of the old model survived the load");
            K3DVector vCentre;
            object.GetBoundingSphere(vCentre);
            K3DMeshEditorObject::PickResult hit{};
            object.PickFace(K3DVector(vCentre.x, vCentre.y, vCentre.z + 50), vCentre, 0.0f, 3, hit);
            SelectEverything(object);
        }
    }
};

Fuzz::Registration<MeshEditorObjectReader> s_meshEditorObject;

} // namespace
