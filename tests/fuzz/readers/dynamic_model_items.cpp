// Reader of dynamic model items: the input split at '|' into the values of
// a fixed list of parameters of a `dynamic_model` element and of its
// `pose_track`, `bone_ik` and `inertial_poser` controllers, in turn.  The
// document is read, the item given the arm model and posed for 30 frames:
// nothing may crash or hang, the inertial poser keeps at most its cap of
// target bones and a descriptor per target, and the IK track never asks for
// a negative joint count.  The input is also given to a multi-model item
// as its instance block, as raw data and as text: a refused block leaves
// the instances, an accepted one stays within the cap.
#include "fuzz_text_support.h"

#include "tests/support/threed_composer/composition_run.h"
#include "tests/support/threed_items/arm_model.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/items/k3d_dynamic_model_serializer.h"
#include "threed/items/k3d_inertial_pose_controller.h"
#include "threed/items/k3d_multi_model_serializer.h"
#include "threed/items/k3d_pose_track_controllers.h"

#include <memory>
#include <string>

using Fuzz::FromText;
using KovaraGL::K3DDynamicModelSerializer;
using KovaraGL::K3DInertialPoseController;
using KovaraGL::K3DSceneComposer;

namespace {

// Where each value goes: 0 the item, 1 the pose track, 2 the IK track, 3
// the inertial poser.
struct Slot
{
    // Indexes the four strings in Read, so it must stay within 0 to 3.
    int nOwner;
    const wchar_t *pwszKey;
};

// The order of the rows is the input format: the first piece goes to the first row, and so on
// through all 28. A row inserted in the middle shifts the meaning of the seeds' later values.
const Slot kSlots[] = {
    {0, L"model"},         {0, L"marker_collision"},
    {0, L"pose"},          {0, L"vdraw_target"},
    {0, L"border_color"},  {0, L"transparency"},
    {0, L"collider_flag"}, {0, L"dynamic_collision"},
    {0, L"visible"},       {0, L"border_thickness_a"},
    {1, L"pose"},          {1, L"blend_weight"},
    {2, L"bone_id"},       {2, L"effect_joints"},
    {2, L"ik_weight"},     {2, L"bone_stability"},
    {2, L"ref_pose"},      {2, L"position"},
    {2, L"handle_tip"},    {3, L"target_count"},
    {3, L"target_bone0"},  {3, L"target_bone1"},
    {3, L"free_angle"},    {3, L"attenuation"},
    {3, L"hardness"},      {3, L"effect"},
    {3, L"target_bone7"},  {0, L"rotation"},
};

class DynamicModelItemsReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "dynamic_model_items"; }
    uint32_t SeedNumber() const override { return 0x238D; }
    uint32_t ShortCount() const override { return 150; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // Has 27 pieces, the last one empty, so target_bone7 gets an empty value and rotation is
        // not written. The target count of 2 matches the two bones named after it.
        seeds.push_back(Fuzz::MakeSeed(
            "arm posed", FromText("arm|collider|bend,0.000,wave,0.000,0.500||300 -4 127.6|0.5||true|true|0.25|wave|"
                                  "0.5|hand|1|1|0.5|bend|1.5 1.5 0|true|2|hand|fore|5|0.2|0.05|0.3|")));
        // Aims at the checks in Read: effect_joints gets -2147483648 and target_count gets
        // 1000000000, while several names refer to nothing in the seed's own model.
        seeds.push_back(Fuzz::MakeSeed(
            "absurd counts", FromText("arm|nothing|missing|nowhere|nan inf -inf|1e308|arm|false|false|-1|,,,|-1e9|"
                                      "finger|-2147483648|1e-8|0.0005|,1.0|nan nan nan|false|1000000000|hand|upper|"
                                      "-90|1|1|1|x|")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // One string of elements per owner, so pieces can arrive in table order and still end up
        // inside the right parent.
        std::wstring values[4];
        std::wstring strPiece;
        size_t nSlot = 0;
        // Writes the current piece as an element of its owner and moves to the next slot. The
        // index wraps, so a 29th piece goes to model again and the document then holds that
        // element twice. An empty piece is still written, with an empty value.
        auto flush = [&]() {
            const Slot &slot = kSlots[nSlot % (sizeof(kSlots) / sizeof(kSlots[0]))];
            // The document is expected to read whatever the input holds, so the piece must be
            // turned into attribute text and not pasted in raw.
            values[slot.nOwner] += std::wstring(L"<") + slot.pwszKey + L" value=\"" +
                                   nolvix_test::ComposerAttributeText(strPiece) + L"\"/>";
            strPiece.clear();
            ++nSlot;
        };
        // Bytes are widened one to one with no decoding, so 0xE9 becomes U+00E9 and a multi-byte
        // sequence becomes several characters.
        for (uint8_t b : input) {
            if (b == '|')
                flush();
            else
                strPiece += (wchar_t)b;
        }
        // The last piece has no bar after it. This also makes an empty input yield one element, a
        // model with an empty value.
        flush();
        // The ids are fixed here because the code below finds the item as "arm" and two of its
        // controllers as "i" and "k".
        const std::wstring strDocument =
            L"<scene><compositions><composition id=\"main\" total_frames=\"200\" frames_per_sec=\"60\" "
            L"frame_scale=\"1\"><space id=\"\"><children><dynamic_model id=\"arm\">" +
            values[0] + L"<controllers><pose_track id=\"p\">" + values[1] + L"</pose_track><bone_ik id=\"k\">" +
            values[2] + L"</bone_ik><inertial_poser id=\"i\">" + values[3] +
            L"</inertial_poser></controllers></dynamic_model></children></space></composition></compositions>"
            L"</scene>";

        // Declared before the run, which is given its address, so that it is destroyed after it.
        KovaraGL::K3DCompositionManager manager;
        nolvix_test::CompositionRun run(&manager);
        check.Expect(run.LoadText(strDocument) == 0, "the generated document does not read");
        (void)run.Composer().GetAssets().AddRecord(L"arm", nolvix_test::AsAssetObject(nolvix_test::NewArmModel()),
                                                   L"model", L"", L"", nullptr);
        // The arm model has been added to the assets by now, under the name both seeds give as
        // their model. The composition comes from the fixed part of the document, so its absence
        // is a failure for damaged input too.
        if (!run.Create(L"main")) {
            check.Fail(Fuzz::kindResult, "the composition is missing");
            return;
        }
        // Looked up and cast in two steps, since the cast may only be tried on an item that was
        // found; either miss ends in the same failure below.
        K3DSceneComposer::ItemSerializer *pFound = run.Composition()->FindItemInScope(L"arm");
        K3DDynamicModelSerializer *pItem = pFound != nullptr
                                               ? static_cast<K3DDynamicModelSerializer *>(
                                                     pFound->DynamicCast(&K3DDynamicModelSerializer::m_RuntimeClass))
                                               : nullptr;
        if (pItem == nullptr) {
            check.Fail(Fuzz::kindResult, "the dynamic model item is missing");
            return;
        }
        (void)pItem->AttachControllers(static_cast<K3DSceneComposer::ItemSerializer *>(run.Composition()), 3);
        // Thirty steps stay well inside the 200 frames of the composition. The animators are
        // applied after each step, to the item's own model buffer.
        for (int i = 0; i < 30; ++i) {
            run.Step(1);
            pItem->ApplyAnimators(pItem->GetModelBuffer());
        }
        // A controller that is not found, or is of another class, skips these checks without
        // failing.
        if (K3DSceneComposer::Controller *pController = pItem->FindController(L"i"))
            if (K3DInertialPoseController *pPoser = static_cast<K3DInertialPoseController *>(
                    pController->DynamicCast(&K3DInertialPoseController::m_RuntimeClass))) {
                check.Expect(pPoser->GetTargetCount() <= (uint32_t)K3DInertialPoseController::kMaxTargets,
                             "the inertial poser holds more targets than its cap");
                // Five parameters of its own plus one for each target held, so a poser with two
                // targets must report 7.
                check.Expect(pPoser->GetParameterCount() == 5 + (int)pPoser->GetTargetCount(),
                             "the inertial poser's descriptors do not follow its targets");
            }
        // Gets the whole input, bars included, and works on an item of its own, so it neither uses
        // nor disturbs the composition built above.
        ReadInstanceBlock(input, check);
        if (K3DSceneComposer::Controller *pController = pItem->FindController(L"k"))
            check.Expect(pController->GetParameterInteger(K3DDynamicModelSerializer::IKBoneTrack::paramEffectJoints) >=
                             0,
                         "the IK track keeps a negative joint count");
    }

private:
    // Tries the bytes first as raw data, where the result can be judged, and then as text, where
    // it is enough that the call returns.
    static void ReadInstanceBlock(const Fuzz::Bytes &input, Fuzz::Check &check)
    {
        KovaraGL::K3DMultiModelSerializer multi;
        const uint32_t nUsed = multi.SetParameterData(KovaraGL::K3DMultiModelSerializer::paramInstancing, input.data(),
                                                      (uint32_t)input.size());
        const uint32_t nCount = multi.GetInstancing().GetStoredCount();
        // A return of 0 means the block was refused. The item is new, and the check takes one
        // instance as its starting state, so a refusal must leave exactly one.
        check.Expect(nUsed != 0 || nCount == 1, "a refused instance block changed the instances");
        check.Expect(nCount <= KovaraGL::K3DMultiModelSerializer::kMaxInstancesPerList,
                     "an instance block above the cap was taken");
        // Widened byte by byte as in Read. Only a pointer is passed on, so the text ends at the
        // first zero byte, while the raw call above was given the full length.
        std::wstring strText(input.begin(), input.end());
        multi.SetParameterString(KovaraGL::K3DMultiModelSerializer::paramInstancing, strText.c_str());
    }
};

Fuzz::Registration<DynamicModelItemsReader> s_dynamicModelItems;

} // namespace
