// Reader of camera and level-of-detail items' attribute values: the input
// split at '|' into the values of a fixed list of parameters of a dynamic
// camera with its wiggle, offset and relation controllers, a
// camera-relative space with a child, a model item with a camera-relative
// controller and a partial renderer, and a multi-instance item with the two
// level-of-detail controllers.  The document is read, the composition
// built, and 30 frames stepped and prepared on the dynamic camera, the
// level-of-detail controllers splitting nine instances into a recording
// context in each.  Nothing may crash or hang; when every number of the
// input is finite and moderate, the view, the placed items and the
// instance matrices stay finite.
#include "fuzz_text_support.h"

#include "tests/support/threed_composer/composition_run.h"
#include "tests/support/threed_items/arm_model.h"
#include "tests/threed/support/recording_render_context.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/items/k3d_lod_model_controllers.h"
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
    // Index into Read's strParameters, so it must be one of the element values below. Slots that
    // share an element have their markup joined in table order.
    int nElement;
    const wchar_t *pwszKey;
    // True when the piece must pass ModerateNumbers for the finiteness checks to apply. Pieces of
    // the other slots, such as names and booleans, never switch those checks off.
    bool fNumbers;
};

// One value for each element of the generated document that takes parameters. elementCount sizes
// the array of markup in Read, so it has to stay last.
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
    elementLOD,
    elementLODShader,
    elementCount
};

// The row number is the piece number: piece i of the input becomes the parameter in row i, 37 in
// all. Adding, removing or moving a row shifts the meaning of every later piece, so the seeds in
// MakeSeeds must change with it. Rows 0 to 23 serve the camera, the space and the model, and rows
// 24 to 36 the two level-of-detail controllers.
const Slot kSlots[] = {
    {elementCamera, L"position", true},
    {elementCamera, L"camera_target", true},
    {elementCamera, L"camera_top", true},
    {elementWiggle, L"amplitude_x", true},
    {elementWiggle, L"frequency_x", true},
    {elementWiggle, L"amplitude_y", true},
    {elementWiggle, L"frequency_y", true},
    {elementRelation, L"rel_camera_space", false},
    {elementSpace, L"reference_camera", false},
    {elementSpace, L"modified_camera_space", false},
    {elementSpace, L"position", true},
    {elementChild, L"position", true},
    {elementModel, L"position", true},
    {elementFollow, L"position", true},
    {elementFollow, L"move_unit", true},
    {elementFollow, L"relative_x", false},
    {elementFollow, L"relative_y", false},
    {elementFollow, L"relative_z", false},
    {elementPartial, L"render_class", false},
    {elementPartial, L"render_priority", true},
    {elementPartial, L"partial_flag0", false},
    {elementPartial, L"partial_flag1", false},
    {elementPartial, L"partial_flag2", false},
    {elementPartial, L"partial_flag3", false},
    {elementLOD, L"lod_model", false},
    {elementLOD, L"lod_scale", true},
    {elementLOD, L"lod_distance", true},
    {elementLOD, L"lod_billboard", false},
    {elementLOD, L"billboard_rot_alpha", false},
    {elementLOD, L"billboard_top", true},
    {elementLOD, L"billboard_front", true},
    {elementLOD, L"billboard_dip", true},
    {elementLODShader, L"lod_model", false},
    {elementLODShader, L"shader_id", false},
    {elementLODShader, L"lod_distance", true},
    {elementLODShader, L"lod_billboard", false},
    {elementLODShader, L"billboard_front", true},
};

// All sixteen entries count, the last row included: one NaN or infinity anywhere makes the matrix
// fail.
bool Finite(const K4DFloatMatrix &m)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (!std::isfinite(m.m[i][j]))
                return false;
    return true;
}

// Nine instances on a line and one below the eye, drawn through each
// level-of-detail controller of the item; false when a far matrix is not
// finite.
bool SplitInstances(KovaraGL::K3DSceneComposer::ItemSerializer *pItem, threed_test::RecordingRenderContext &context)
{
    K4DFloatMatrix matrices[9];
    Color3D colors[9];
    // Instances 0 to 7 stand at z = 0, 15, 30 and so on up to 105, so a moderate lod_distance such
    // as 20 falls inside the line. Instance 8 goes back to z = 0 but has y = 40. The rest of each
    // matrix is the identity.
    for (int i = 0; i < 9; ++i) {
        const float z = i < 8 ? (float)(i * 15) : 0.0f;
        matrices[i] = K4DFloatMatrix(1, 0, 0, 0, 0, 1, 0, i < 8 ? 0.0f : 40.0f, 0, 0, 1, z, 0, 0, 0, 1);
        colors[i] = Color3D(0xFFFFFFFFu, 0);
    }
    // Stays true when the item is null or has no level-of-detail controller, so neither case
    // counts as a failure here.
    bool fFinite = true;
    for (int c = 0; pItem != nullptr && c < pItem->GetControllerCount(); ++c) {
        auto *pLOD = dynamic_cast<KovaraGL::K3DLODModelInstanceController *>(pItem->GetControllerAt(c));
        if (pLOD == nullptr)
            continue;
        // Built afresh for each controller, so nothing one controller leaves in the request or its
        // ranges reaches the next. The matrices and colours are shared by all of them.
        KovaraGL::K3DItemInstancingSerializer::DrawRequest request{};
        request.words[3] = (uint32_t)-1;
        request.nCount = 9;
        request.pMatrices = matrices;
        request.pColors = colors;
        request.nRanges = 1;
        request.nRangeCapacity = 16;
        // Points into the request itself, so a copy of the request would still refer to the ranges
        // of the original.
        request.pRanges = request.ranges;
        // A single range that covers all nine instances; the controller does the splitting from
        // there.
        request.ranges[0] = {0, 9};
        pLOD->RenderInstances(0, &context, nullptr, 0, &request);
        // The recorded calls are not examined. They are dropped at once because the same context
        // serves every controller in all 30 frames and would otherwise keep growing.
        context.m_calls.clear();
        // Once one matrix has failed, the && skips the remaining tests, but the outer loop still
        // draws through the other controllers.
        for (uint32_t i = 0; i < pLOD->GetFarCount(); ++i)
            fFinite = fFinite && Finite(pLOD->GetFarMatrices()[i]);
    }
    return fFinite;
}

// Whether the text holds only numbers that are finite and at most 1e6 in
// size (the values whose products stay finite).
bool ModerateNumbers(const std::wstring &strText)
{
    // Empty text, or text of separators alone, never reaches a failing test and counts as
    // moderate.
    const wchar_t *p = strText.c_str();
    while (*p != 0) {
        if (*p == L' ' || *p == L',') {
            ++p;
            continue;
        }
        wchar_t *pEnd = nullptr;
        const double v = std::wcstod(p, &pEnd);
        // Three ways to fail: no number starts here (pEnd has not moved), the value is NaN or
        // infinite, or it is too large. "1 2 3" passes; "nan" and "1e300" do not, the latter being
        // finite but above 1e6. "12x" fails on its second round, when the parse stops at the x.
        if (pEnd == p || !std::isfinite(v) || std::fabs(v) > 1e6)
            return false;
        p = pEnd;
    }
    return true;
}

// The same test for the eye, target and top vectors and for the item positions that Read collects.
bool Finite(const K3DVector &v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Keeps nothing between inputs: each Read generates its own document and owns its own
// CompositionRun, so a failure depends on that one input alone.
class CameraItemsReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "camera_items"; }
    uint32_t SeedNumber() const override { return 0x243C; }
    uint32_t ShortCount() const override { return 120; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // Ends after piece 24, the last partial renderer slot, so it carries no values for the
        // level-of-detail slots.
        seeds.push_back(Fuzz::MakeSeed("plain", FromText("1 2 3|4 2 7|0 -1 0|5|0|2|3|rs|cam|true|0 0 0|0 0 5|7 1 -2|"
                                                         "0 2 0|10 0 10|true|true|false|effect_item|40|no_zbuffer|"
                                                         "no_fog_effect|app_extension4|nothing")));
        // Degenerate but moderate, so the finiteness checks stay on: the eye sits on its target,
        // the top vector is zero, and the movement unit is 1e-8. The relation names "nobody", an
        // id the document does not have, and the space's reference camera is the space itself.
        seeds.push_back(Fuzz::MakeSeed(
            "zero and parallel", FromText("0 0 0|0 0 0|0 0 0|10|100|10|100|nobody|rs|false|0 0 0|0 0 0|0 0 0|0 0 0|"
                                          "1e-8 1e-8 1e-8|false|false|false|no_such_class|-5|no_zbuffer|x|y|z")));
        // The numbers here are beyond 1e6 or not finite, so the finiteness checks are off; the
        // document must still read and each frame must still be prepared.
        seeds.push_back(Fuzz::MakeSeed("huge and odd",
                                       FromText("1e308 -1e308 1e308|nan inf -inf|0 -1 0|1e300|1e300|-1e300|1e-300|cam|"
                                                "cam|true|1e308 1 1|1 1 1|-0.5 -0.5 -0.5|1e300 0 0|1e-300 0 1e300|"
                                                "true|true|true|camera|2147483647|nothing|nothing|nothing|nothing")));
        // The first 24 pieces, shared by the three level-of-detail seeds. The closing bar matters:
        // without it the "arm" appended next would run into the last partial_flag value and every
        // later piece would move one slot down.
        const std::string strCamera = "1 2 3|4 2 7|0 -1 0|5|0|2|3|rs|cam|true|0 0 0|0 0 5|7 1 -2|0 2 0|10 0 10|"
                                      "true|true|false|effect_item|40|no_zbuffer|nothing|nothing|nothing|";
        seeds.push_back(Fuzz::MakeSeed("level of detail", FromText(strCamera + "arm|2 2 2|20|true|true|0 -1 0|0 0 -1|"
                                                                               "45|arm|lod_shader|30|true|1 0 0")));
        // Every number is moderate, yet the scale is zero, the billboard top (0, -1, 0) and front
        // (0, 1, 0) lie on one line, and the shader controller has a zero front vector and names a
        // model that is never added.
        seeds.push_back(Fuzz::MakeSeed("level of detail, parallel",
                                       FromText(strCamera + "arm|0 0 0|0|true|true|0 -1 0|0 1 0|90|missing|"
                                                            "missing|-1|true|0 0 0")));
        seeds.push_back(Fuzz::MakeSeed("level of detail, huge", FromText(strCamera + "arm|1e308 1e308 1e308|1e300|"
                                                                                     "true|true|nan 0 0|inf 1 1|-1e300|"
                                                                                     "arm||1e-300|false|0 0 0")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // The index of a value is used directly on kSlots below, so there must be no more values
        // than rows; the row count is passed for that.
        const std::vector<std::wstring> values = Fuzz::SplitAtBars(input, sizeof(kSlots) / sizeof(kSlots[0]));
        bool fModerate = true;
        std::wstring strParameters[elementCount];
        for (size_t i = 0; i < values.size(); ++i) {
            // An empty piece leaves the parameter out of the document altogether, so the items
            // also meet missing parameters and not just odd values. It does not affect fModerate
            // either.
            if (values[i].empty())
                continue;
            if (kSlots[i].fNumbers)
                fModerate = fModerate && ModerateNumbers(values[i]);
            // Piece 1 of the plain seed, "4 2 7", becomes <camera_target value="4 2 7"/> at the
            // end of the camera's markup. The value passes through ComposerAttributeText because
            // the document has to read whatever characters the input holds.
            strParameters[kSlots[i].nElement] += std::wstring(L"<") + kSlots[i].pwszKey + L" value=\"" +
                                                 nolvix_test::ComposerAttributeText(values[i]) + L"\"/>";
        }
        // The ids are fixed because later steps depend on them: "cam", "kid", "box" and "mi" are
        // looked up below, and the seeds refer to "cam" and "rs" by name. Only the parameters
        // inside the elements come from the input.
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
            L"</partial_renderer></controllers></model><multi_instance id=\"mi\"><controllers>"
            L"<lod_instance_renderer id=\"l\">" +
            strParameters[elementLOD] + L"</lod_instance_renderer><lod_user_shader id=\"u\">" +
            strParameters[elementLODShader] +
            L"</lod_user_shader></controllers></multi_instance></children></space></composition></compositions></"
            L"scene>";

        nolvix_test::CompositionRun run;
        check.Expect(run.LoadText(strDocument) == 0, "the generated document does not read");
        if (!run.Create(L"main")) {
            check.Fail(Fuzz::kindResult, "the composition is missing");
            return;
        }
        // A missing item stays null through the conditional, so the one test below covers both an
        // absent item and an item that is not a K3DSceneCamera.
        KovaraGL::K3DSceneComposer::ItemSerializer *pCameraItem = run.Item(L"cam");
        KovaraGL::K3DSceneCamera *pCamera =
            pCameraItem != nullptr ? static_cast<KovaraGL::K3DSceneCamera *>(
                                         pCameraItem->DynamicCast(&KovaraGL::K3DSceneCamera::m_RuntimeClass))
                                   : nullptr;
        if (pCamera == nullptr) {
            check.Fail(Fuzz::kindResult, "the dynamic camera is missing");
            return;
        }
        // The model the level-of-detail controllers may name, loaded again
        // now that the composer holds it.
        run.Composer().GetAssets().AddRecord(L"arm", nolvix_test::AsAssetObject(nolvix_test::NewArmModel()), L"model",
                                             L"", L"", nullptr);
        KovaraGL::K3DSceneComposer::ItemSerializer *pInstances = run.Item(L"mi");
        // Must follow AddRecord: the controllers were created with the composition, before there
        // was an "arm" record to find.
        for (int c = 0; pInstances != nullptr && c < pInstances->GetControllerCount(); ++c)
            if (auto *pLOD = dynamic_cast<KovaraGL::K3DLODModelInstanceController *>(pInstances->GetControllerAt(c)))
                pLOD->ReloadLODModel();
        threed_test::RecordingRenderContext context;
        KovaraGL::K3DScene &scene = run.Scene();
        for (int i = 0; i < 30; ++i) {
            run.Step(1);
            // A frame that cannot be prepared is a failure for any input, moderate or not. The
            // step comes first so that the view is prepared from the state just stepped to.
            if (scene.PrepareFrame(pCamera, 1, 0) != 0) {
                check.Fail(Fuzz::kindResult, "the frame was not prepared");
                return;
            }
            // The current camera stays for the next update's followers.
            const bool fFinite =
                Finite(scene.GetEyePosition()) && Finite(scene.GetTargetPosition()) && Finite(scene.GetTopVector());
            // The view may become non-finite when the input's numbers are wild; the frames then go
            // on, looking for crashes and hangs alone.
            if (fModerate && !fFinite) {
                check.Fail(Fuzz::kindResult, "the view is not finite");
                return;
            }
            // These two are placed relative to the camera, "kid" through its parent space and
            // "box" through its controller, so a bad view could spread to them.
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
            // The call stands first so that the instances are drawn in every frame. With the
            // operands swapped, inputs with wild numbers would skip the level-of-detail
            // controllers entirely.
            if (!SplitInstances(pInstances, context) && fModerate) {
                check.Fail(Fuzz::kindResult, "an instance matrix is not finite");
                return;
            }
        }
        scene.EndFrame();
    }
};

Fuzz::Registration<CameraItemsReader> s_cameraItems;

} // namespace
