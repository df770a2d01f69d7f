// Readers of the bodies of the scene's light, camera, model, billboard and
// sound items (their LoadObject), with the shared body checks of
// scene_body_reader.h.
#include "scene_body_reader.h"

#include "threed/scene/k3d_scene_billboard_item.h"
#include "threed/scene/k3d_scene_camera.h"
#include "threed/scene/k3d_scene_light.h"
#include "threed/scene/k3d_scene_model_item.h"
#include "threed/scene/k3d_scene_sound_item.h"

namespace {

using namespace SceneFuzz;

// The first byte of a seed written by AddSeeds and the position of a kind in the constructor's
// list are the same number, and nothing but their order ties them together. A kind inserted in the
// middle shifts the later ones, and their seeds would then be read into objects of the wrong
// class.
class SceneItemBodyReader : public BodyReader
{
public:
    SceneItemBodyReader()
    {
        // BodyReader::Read picks the entry by the first input byte modulo the length of the list:
        // with five kinds byte 3 makes a billboard, and so does byte 8.
        m_kinds = {
            {"light", [] { return static_cast<KGLObject *>(new K3DScene::Light); }},
            {"camera", [] { return static_cast<KGLObject *>(new K3DScene::Camera); }},
            {"model", [] { return static_cast<KGLObject *>(static_cast<K3DSceneItem *>(new K3DScene::ModelItem)); }},
            {"billboard", [] { return static_cast<KGLObject *>(new K3DScene::BillboardItem); }},
            {"sound", [] { return static_cast<KGLObject *>(new K3DScene::SoundItem); }},
        };
    }
    const char *Name() const override { return "scene item bodies"; }
    uint32_t SeedNumber() const override { return 0x5CE1; }

protected:
    void AddSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        K3DScene::Light light;
        light.GetLightEntry().typeLight = 0x80000002u;
        // Unequal sides let the round trip show a swap of the two, which equal ones would hide.
        light.GetShadowMapSettings().nWidth = 1024;
        light.GetShadowMapSettings().nHeight = 512;
        AddSeed(seeds, 0, light, "light");
        K3DScene::Camera camera;
        camera.SetEye(K3DVector(1, 2, 3));
        camera.SetCameraFlags(3);
        AddSeed(seeds, 1, camera, "camera");
        K3DScene::ModelItem model;
        AddSeed(seeds, 2, model, "model without models");
        K3DScene::BillboardItem billboard;
        const float params[6] = {1, 2, 3, 4, 5, 6};
        // The 2 here and in AddBillboards is the length of both pairs and scales, so the arrays
        // and the counts have to change together.
        billboard.SetBillboard(nullptr, 2, 1, 0, params);
        const Color3D pairs[2] = {Color3D(1, 2), Color3D(3, 4)};
        const float scales[2] = {0.5f, 2};
        billboard.AddBillboards(2, nullptr, nullptr, pairs, scales, nullptr, scales);
        AddSeed(seeds, 3, billboard, "billboards with every array");
        K3DScene::SoundItem sound;
        sound.SetDirectivity(K3DVector(0, 1, 0), 0.3, 20, 15);
        AddSeed(seeds, 4, sound, "directional sound");
    }
};

Fuzz::Registration<SceneItemBodyReader> s_sceneItemBodies;

} // namespace
