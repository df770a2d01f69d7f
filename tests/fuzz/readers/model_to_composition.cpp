// Reader "model to composition": a standard binary model file read by the
// model loader, then converted into composition items of a fresh
// composition (k3dBuildCompositionFromModel).  The conversion must stay
// inside the model's arrays whatever the file held, and every mesh editor
// item it makes must hold a model that satisfies the patch and seam
// invariants.  Seeds: files the engine writes of generated models (every
// triangle list of a seed becomes an item).
#include "fuzz_harness.h"

#include "tests/support/codec/memory_file_interface.h"
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"
#include "tests/threed_anim/support/std_model_support.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/formats/k3d_std_model_loader.h"
#include "threed/formats/k3d_std_model_saver.h"
#include "threed/mesh_edit/k3d_mesh_editor_serializer.h"
#include "threed/mesh_edit/k3d_model_to_composition.h"

#include <string>

using KovaraGL::K3DModelBuffer;

namespace {

typedef KovaraGL::K3DSceneComposer SC;

Fuzz::Bytes Written(K3DModelBuffer &model)
{
    codec_test::MemoryFileInterface file;
    KovaraGL::K3DStdModelSaver saver;
    saver.SaveModel(&file, model);
    return file.m_bytes;
}

class ModelToCompositionReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "model to composition"; }
    uint32_t SeedNumber() const override { return 0x32156; }
    void SetUp() override { model_file_test::InitialiseCodecs(); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        model_file_test::InitialiseCodecs();
        for (uint32_t seed : {3u, 17u}) {
            K3DModelBuffer model;
            model_file_test::FillSeededModel(model, seed, false);
            seeds.push_back(Fuzz::MakeSeed("seeded model " + std::to_string(seed), Written(model)));
        }
        K3DModelBuffer skinned;
        model_file_test::FillSkinnedModel(skinned);
        seeds.push_back(Fuzz::MakeSeed("skinned model", Written(skinned)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        K3DModelBuffer model;
        codec_test::MemoryFileInterface file(input);
        KovaraGL::K3DStdModelLoader loader;
        const int nRead = loader.LoadModel(model, &file);
        check.Expect(!check.Intact() || nRead == 0, "a seed does not read");
        if (nRead != 0)
            return;
        KovaraGL::K3DCompositionManager manager;
        SC composer(&manager);
        SC::CompositionInfo info;
        SC::Composition comp(&composer, &info, nullptr, 0);
        check.Expect(KovaraGL::k3dBuildCompositionFromModel(&comp, &comp, &model) == 0, "result word");
        check.Expect(comp.FindNamedItem(L"meshs") != nullptr, "no mesh space");
        uint32_t nItems = 0;
        for (uint32_t i = 0; i < comp.GetNamedItemCount(); ++i) {
            auto *pItem = KSystem::TypedCast<KovaraGL::K3DMeshEditorSerializer>(comp.GetNamedItemAt(i));
            if (pItem == nullptr)
                continue;
            ++nItems;
            const std::string fault = mesh_edit_fixtures::EditorFault(*pItem->GetMeshEditor());
            check.Expect(fault.empty(), ("a mesh editor item's model: " + fault).c_str());
        }
        // Triangle lists become items; the other primitive kinds have no
        // triangles to make a patch of.
        uint32_t nTriangleLists = 0;
        for (uint32_t i = 0; i < model.GetMeshRecordCount(); ++i)
            if (model.GetMeshRecordAt(i)->m_typePrimitive == 4)
                ++nTriangleLists;
        check.Expect(nItems <= nTriangleLists, "more mesh items than triangle lists");
        check.Expect(!check.Intact() || nItems == nTriangleLists, "a seed's triangle list was skipped");
    }
};

Fuzz::Registration<ModelToCompositionReader> s_modelToComposition;

} // namespace
