// Reader of camera and level-of-detail items' attribute values: the input
// split at '|' into the values of a fixed list of parameters of a dynamic
// camera with its wiggle, offset and relation controllers, a
// camera-relative space with a child, and a model item with a
// camera-relative controller and a partial renderer.  The document is read,
// the composition built, and 30 frames stepped and prepared on the dynamic
// camera.  Nothing may crash or hang; when every number of the input is
// finite and moderate, the view and the placed items stay finite.
#include "fuzz_text_support.h"

#include "tests/support/threed_composer/composition_run.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/scene/k3d_scene_camera.h"

#include <cmath>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

using Fuzz::FromText;

namespace {

// Where each piece of the input goes: the slot's element and key.
struct Slot
{
    int nElement;
    const wchar_t *pwszKey;
    bool fNumbers;
};

enum
{
    elementCamera,
    elementWiggle,
    elementRelation,
    elementSpace,
    elementChild,
    elementModel,
    elementFollow,
    elementPartial,
    elementCount
};

const Slot kSlots[] = {
    {elementCamera, L"position", true},         {elementCamera, L"camera_target", true},
    {elementCamera, L"camera_top", true},       {elementWiggle, L"amplitude_x", true},
    {elementWiggle, L"frequency_x", true},      {elementWiggle, L"amplitude_y", true},
    {elementWiggle, L"frequency_y", true},      {elementRelation, L"rel_camera_space", false},
    {elementSpace, L"reference_camera", false}, {elementSpace, L"modified_camera_space", false},
    {elementSpace, L"position", true},          {elementChild, L"position", true},
    {elementModel, L"position", true},          {elementFollow, L"position", true},
    {elementFollow, L"move_unit", true},        {elementFollow, L"relative_x", false},
    {elementFollow, L"relative_y", false},      {elementFollow, L"relative_z", false},
    {elementPartial, L"render_class", false},   {elementPartial, L"render_priority", true},
    {elementPartial, L"partial_flag0", false},  {elementPartial, L"partial_flag1", false},
    {elementPartial, L"partial_flag2", false},  {elementPartial, L"partial_flag3", false},
};

// Whether the text holds only numbers that are finite and at most 1e6 in
// size (the values whose products stay finite).
bool ModerateNumbers(const std::wstring &strText)
{
    const wchar_t *p = strText.c_str();
    while (*p != 0) {
        if (*p == L' ' || *p == L',') {
            ++p;
            continue;
        }
        wchar_t *pEnd = nullptr;
        const double v = std::wcstod(p, &pEnd);
        if (pEnd == p || !std::isfinite(v) || std::fabs(v) > 1e6)
            return false;
        p = pEnd;
    }
    return true;
}

bool Finite(const K3DVector &v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

class CameraItemsReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "camera_items"; }
    uint32_t SeedNumber() const override { return 0x243C; }
    uint32_t ShortCount() const override { return 120; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("plain", FromText("1 2 3|4 2 7|0 -1 0|5|0|2|3|rs|cam|true|0 0 0|0 0 5|7 1 -2|"
                                                         "0 2 0|10 0 10|true|true|false|effect_item|40|no_zbuffer|"
                                                         "no_fog_effect|app_extension4|nothing")));
        seeds.push_back(Fuzz::MakeSeed(
            "zero and parallel", FromText("0 0 0|0 0 0|0 0 0|10|100|10|100|nobody|rs|false|0 0 0|0 0 0|0 0 0|0 0 0|"
                                          "1e-8 1e-8 1e-8|false|false|false|no_such_class|-5|no_zbuffer|x|y|z")));
        seeds.push_back(Fuzz::MakeSeed("huge and odd",
                                       FromText("1e308 -1e308 1e308|nan inf -inf|0 -1 0|1e300|1e300|-1e300|1e-300|cam|"
                                                "cam|true|1e308 1 1|1 1 1|-0.5 -0.5 -0.5|1e300 0 0|1e-300 0 1e300|"
                                                "true|true|true|camera|2147483647|nothing|nothing|nothing|nothing")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        const std::vector<std::wstring> values = Fuzz::SplitAtBars(input, sizeof(kSlots) / sizeof(kSlots[0]));
        bool fModerate = true;
        std::wstring strParameters[elementCount];
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i].empty())
                continue;
            if (kSlots[i].fNumbers)
                fModerate = fModerate && ModerateNumbers(values[i]);
            strParameters[kSlots[i].nElement] += std::wstring(L"<") + kSlots[i].pwszKey + L" value=\"" +
                                                 nolvix_test::ComposerAttributeText(values[i]) + L"\"/>";
        }
        const std::wstring strDocument =
            L"<scene><compositions><composition id=\"main\" total_frames=\"200\" frames_per_sec=\"60\" "
            L"frame_scale=\"1\"><space id=\"\"><children><dynamic_camera id=\"cam\">" +
            strParameters[elementCamera] + L"<controllers><camera_wiggle id=\"w\">" + strParameters[elementWiggle] +
            L"</camera_wiggle><camera_offset id=\"o\"/><camera_passive_relation id=\"r\">" +
            strParameters[elementRelation] + L"</camera_passive_relation></controllers></dynamic_camera>" +
            L"<rel_camera_space id=\"rs\">" + strParameters[elementSpace] + L"<children><model id=\"kid\">" +
            strParameters[elementChild] + L"</model></children></rel_camera_space><model id=\"box\">" +
            strParameters[elementModel] + L"<controllers><rel_camera_controller id=\"f\">" +
            strParameters[elementFollow] + L"</rel_camera_controller><partial_renderer id=\"p\">" +
            strParameters[elementPartial] +
            L"</partial_renderer></controllers></model></children></space></composition></compositions></scene>";

        nolvix_test::CompositionRun run;
        check.Expect(run.LoadText(strDocument) == 0, "the generated document does not read");
        if (!run.Create(L"main")) {
            check.Fail(Fuzz::kindResult, "the composition is missing");
            return;
        }
        KovaraGL::K3DSceneComposer::ItemSerializer *pCameraItem = run.Item(L"cam");
        KovaraGL::K3DSceneCamera *pCamera =
            pCameraItem != nullptr ? static_cast<KovaraGL::K3DSceneCamera *>(
                                         pCameraItem->DynamicCast(&KovaraGL::K3DSceneCamera::m_RuntimeClass))
                                   : nullptr;
        if (pCamera == nullptr) {
            check.Fail(Fuzz::kindResult, "the dynamic camera is missing");
            return;
        }
        KovaraGL::K3DScene &scene = run.Scene();
        for (int i = 0; i < 30; ++i) {
            run.Step(1);
            if (scene.PrepareFrame(pCamera, 1, 0) != 0) {
                check.Fail(Fuzz::kindResult, "the frame was not prepared");
                return;
            }
            // The current camera stays for the next update's followers.
            const bool fFinite =
                Finite(scene.GetEyePosition()) && Finite(scene.GetTargetPosition()) && Finite(scene.GetTopVector());
            if (fModerate && !fFinite) {
                check.Fail(Fuzz::kindResult, "the view is not finite");
                return;
            }
            for (const wchar_t *pwszItem : {L"kid", L"box"}) {
                K3DMatrix m;
                K3DVector p;
                if (KovaraGL::K3DSceneComposer::ItemSerializer *pItem = run.Item(pwszItem))
                    pItem->GetGlobalTransform(m, p);
                if (fModerate && !Finite(p)) {
                    check.Fail(Fuzz::kindResult, "an item's placement is not finite");
                    return;
                }
            }
        }
        scene.EndFrame();
    }
};

Fuzz::Registration<CameraItemsReader> s_cameraItems;

} // namespace
