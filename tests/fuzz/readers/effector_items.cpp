// Reader of the effector items' attribute values: the input split at '|'
// into the values of a fixed list of parameters of an environment-map
// target, a deferred light, a screen-space illumination effect, a glow, a
// depth-of-field and a curtain item (non-finite, negative and huge numbers,
// unknown option names).  The document is read, the composition built, and
// 30 frames stepped, prepared and every registered effector drawn into a
// recording device whose stub shaders take every call.  Nothing may crash
// or hang, and no image may ask for more than the harness's cap.
#include "fuzz_text_support.h"

#include "tests/support/threed_composer/composition_run.h"
#include "tests/support/threed_items/effector_doubles.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"

#include <string>
#include <vector>

using Fuzz::FromText;

namespace {

// Sends one value of the input to a parameter: the element index selects both the tag and the
// string its parameters are gathered in.
struct Slot
{
    int nElement;
    const wchar_t *pwszKey;
};

// The values index kTags and the parameter strings, so a new element goes before elementCount and
// needs its tag at the same place in kTags.
enum
{
    elementEnvMap,
    elementLight,
    elementGI,
    elementGlow,
    elementDepth,
    elementCurtain,
    elementCount
};

const wchar_t *const kTags[elementCount] = {L"envmap_target", L"delay_light",  L"ssgi_effect",
                                            L"glow_effector", L"dof_effector", L"shading_effector"};

// Value i of the input belongs to row i, 26 in all, so the order here and the order in the seeds
// must change together.
const Slot kSlots[] = {
    {elementEnvMap, L"cubemap_width"},      {elementEnvMap, L"update_envmap"},   {elementEnvMap, L"position"},
    {elementLight, L"light_type"},          {elementLight, L"cutoff_distance"},  {elementLight, L"fadeout_distance"},
    {elementLight, L"light_brightness"},    {elementLight, L"light_angle"},      {elementLight, L"light_gradation"},
    {elementLight, L"effector_class"},      {elementGI, L"ao_sampling_count"},   {elementGI, L"gi_sampling_count"},
    {elementGI, L"sampling_scale"},         {elementGI, L"panorama_size"},       {elementGI, L"make_panorama"},
    {elementGI, L"ao_blend_ratio"},         {elementGlow, L"glow_source"},       {elementGlow, L"gauss_sampling_scale"},
    {elementGlow, L"glow_gauss"},           {elementDepth, L"position"},         {elementDepth, L"dof_far_depth"},
    {elementCurtain, L"curtain_alpha"},     {elementCurtain, L"curtain_fade"},   {elementCurtain, L"curtain_color"},
    {elementCurtain, L"effector_priority"}, {elementCurtain, L"effector_class"},
};

// Every effector the frame registered, drawn into the recording context.
void DrawRegistered(KovaraGL::K3DScene &scene, KovaraGL::K3DSceneSpace *pSpace, effector_test::EffectContext &context,
                    KovaraGL::KGLImageObject *const *ppImages)
{
    // The first two lists belong to the scene and the third to the composition's own space; all
    // three are drawn with the same context and the same six images.
    const KSystem::KArray<KovaraGL::K3DSceneDrawLayerEffector *> *lists[3] = {
        &scene.GetSortedEffectors(), &scene.GetSortedPostEffectors(), &pSpace->GetEffectors()};
    for (const auto *pList : lists)
        for (uint32_t i = 0; i < pList->GetLength(); ++i)
            if ((*pList)[i] != nullptr)
                (*pList)[i]->DrawLayer(&scene, &context, ppImages, 6, nullptr);
}

class EffectorItemsReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "effector_items"; }
    uint32_t SeedNumber() const override { return 0x247E; }
    uint32_t ShortCount() const override { return 80; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("plain", FromText("64|true|0 0 50|spot|10000|100|1|40|30|above|32|16|2|64|"
                                                         "true|0.5|emission|2|12|0 0 500|2000|1|0.5|0 0 0|5|below")));
        // Reaches the sizes as well as the numbers: a cube map width of -1, a panorama size of
        // 100000 with make_panorama on, and a million GI samples. It also names an effector class,
        // "sideways", that the other seeds do not use.
        seeds.push_back(Fuzz::MakeSeed("huge and negative",
                                       FromText("-1|false|1e308 -1e308 0|area|-5|0|1e300|-720|1e9|sideways|-5|"
                                                "1000000|7|100000|true|1e300|glow|-1|1e300|nan 0 0|-1e308|7|-3|"
                                                "1e9 -1e9 300|2147483647|local_space")));
        seeds.push_back(Fuzz::MakeSeed("not numbers", FromText("1000000|x|nan inf -inf|point|nan|nan|inf|nan|inf|"
                                                               "above|x|y|z|0|false|nan|composed|0|nan|inf inf inf|"
                                                               "nan|nan|inf|nan nan nan|-2147483648|above")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // The loop below indexes kSlots by value with no check of its own, so it relies on getting
        // no more values back than the slot count passed here.
        const std::vector<std::wstring> values = Fuzz::SplitAtBars(input, sizeof(kSlots) / sizeof(kSlots[0]));
        std::wstring strParameters[elementCount];
        // An empty value leaves its element out altogether, so an input of nothing but bars builds
        // the six items with no parameters set.
        for (size_t i = 0; i < values.size(); ++i)
            if (!values[i].empty())
                strParameters[kSlots[i].nElement] += std::wstring(L"<") + kSlots[i].pwszKey + L" value=\"" +
                                                     nolvix_test::ComposerAttributeText(values[i]) + L"\"/>";
        // The camera does not depend on the input, so every generated document has one to prepare
        // frames with.
        std::wstring strChildren = L"<camera id=\"cam\"><camera_target value=\"0 0 100\"/></camera>";
        // All six elements are written even when they have no parameters, with ids e0 to e5 in
        // enum order.
        for (int i = 0; i < elementCount; ++i)
            strChildren += std::wstring(L"<") + kTags[i] + L" id=\"e" + std::to_wstring(i) + L"\">" + strParameters[i] +
                           L"</" + kTags[i] + L">";
        const std::wstring strDocument =
            L"<scene><compositions><composition id=\"main\" total_frames=\"200\" frames_per_sec=\"20\" "
            L"frame_scale=\"1\"><space id=\"\"><children>" +
            strChildren + L"</children></space></composition></compositions></scene>";

        nolvix_test::CompositionRun run;
        check.Expect(run.LoadText(strDocument) == 0, "the generated document does not read");
        // Both this and the missing camera below concern parts the input cannot leave out, so they
        // fail for damaged inputs too.
        if (!run.Create(L"main")) {
            check.Fail(Fuzz::kindResult, "the composition is missing");
            return;
        }
        // The item may be missing, so it is tested before the cast is asked of it; a null from
        // either step ends in the failure below.
        KovaraGL::K3DSceneComposer::ItemSerializer *pCameraItem = run.Item(L"cam");
        auto *pCamera = pCameraItem != nullptr ? static_cast<KovaraGL::K3DSceneCamera *>(pCameraItem->DynamicCast(
                                                     &KovaraGL::K3DSceneCamera::m_RuntimeClass))
                                               : nullptr;
        if (pCamera == nullptr) {
            check.Fail(Fuzz::kindResult, "the camera is missing");
            return;
        }
        // Declared before the device and the context, which are both built on it, so that it
        // outlives them.
        effector_test::Log log;
        effector_test::EffectDevice device(log);
        effector_test::EffectContext context(log, "main");
        context.m_pDevice = &device;
        // The scene's device for the panorama: a recording renderer.
        auto *pRenderer = new effector_test::EffectContext(log, "scene");
        // Shares the device of the drawing context, so what the scene's own renderer does is
        // recorded in the same log.
        pRenderer->m_pDevice = &device;
        KovaraGL::K3DScene &scene = run.Scene();
        scene.GetMainContext().AttachRenderer(pRenderer, true);
        // Only the work image is created, at 64 by 36 pixels; the six buffers are handed to the
        // effectors without a CreateImage call here.
        KovaraGL::KGLImage work, buffers[6];
        work.CreateImage(64, 36, KovaraGL::formatARGB, 32, 0, 1, 0);
        KovaraGL::KGLImageObject *pWork = &work;
        scene.SetExtraImages(&pWork, 1);
        KovaraGL::KGLImageObject *pBuffers[6];
        // DrawLayer takes an array of base-class pointers, which an array of KGLImage objects
        // cannot stand in for, so the addresses are gathered one by one.
        for (int i = 0; i < 6; ++i)
            pBuffers[i] = &buffers[i];
        // The order within a frame matters: the step moves the items, PrepareFrame readies the
        // scene for the camera, and only then are the effector lists read and drawn, before
        // EndFrame closes the frame. At 20 frames a second the 30 steps cover 1.5 seconds of the
        // composition.
        for (int i = 0; i < 30; ++i) {
            run.Step(1);
            // Extreme parameter values are no excuse here: a frame that cannot be prepared is a
            // failure for any input, not only for a seed.
            if (scene.PrepareFrame(pCamera, 1, 0) != 0) {
                check.Fail(Fuzz::kindResult, "the frame was not prepared");
                return;
            }
            DrawRegistered(scene, run.Composition(), context, pBuffers);
            scene.EndFrame();
            // Nothing here reads the log, so it is emptied after each frame to keep it from
            // growing over the run.
            log.clear();
        }
        // The scene keeps no pointer into the composition's items.
        scene.SetExtraImages(nullptr, 0);
    }
};

Fuzz::Registration<EffectorItemsReader> s_effectorItems;

} // namespace
