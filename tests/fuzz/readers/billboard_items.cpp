// Reader of the billboard, text, sound and flare items' attribute values:
// the input split at '|' into the values of a fixed list of parameters of a
// billboard (written into a mesh-buffer item), a string billboard with its
// bitmap font, a sound item and a lens flare (non-finite, negative and huge
// numbers, character sets with backslashes and minus signs, tile sizes,
// counts and names).  The document is read beside a particle emitter
// feeding the billboard, the composition built over fixture images and a
// sound, and 30 frames stepped, prepared and drawn into a recording
// context, with one-shot sounds started on the way.  Nothing may crash or
// hang, and no allocation may pass the harness's cap.
#include "fuzz_text_support.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "tests/support/threed_composer/composition_run.h"
#include "tests/threed/support/recording_render_context.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/items/k3d_billboard_serializer.h"
#include "threed/items/k3d_lens_flare_serializer.h"
#include "threed/items/k3d_sound_item_serializer.h"
#include "threed/items/k3d_string_billboard.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"

#include <memory>
#include <string>
#include <vector>

using Fuzz::FromText;

namespace {

// The slot table turns a flat list of values into a scene document: value i becomes a child
// element of the item that slot i names. Read writes the four items under fixed ids beside a
// camera, a mesh buffer and an emitter, loads the text, adds the assets the seeds refer to, and
// only then creates the composition. It fetches the items back by id and type and drives them
// frame by frame against one context, which lives through the whole run.
struct Slot
{
    int nElement;
    const wchar_t *pwszKey;
};

// These values index kTags, kIds and the parameter strings in Read, so a new element needs its
// entry at the same position in both tables, before elementCount.
enum
{
    elementBillboard,
    elementText,
    elementSound,
    elementFlare,
    elementCount
};

// The tags are the element names written into the document, and the ids beside them are what Read
// looks the items up by. The id bb is also written out in the emitter's render_target, so the two
// must stay equal.
const wchar_t *const kTags[elementCount] = {L"billboard", L"string_billboard", L"sound_item", L"lens_flare"};
const wchar_t *const kIds[elementCount] = {L"bb", L"text", L"snd", L"flare"};

// Position is meaning here: the tenth value is billboard_normal, the eleventh horz_align.
// Inserting or removing a slot shifts every later value of the seeds, so the three seed texts must
// change with the table.
const Slot kSlots[] = {
    {elementBillboard, L"image"},
    {elementBillboard, L"mesh_target"},
    {elementBillboard, L"billboard_center_x"},
    {elementBillboard, L"billboard_zoom_x"},
    {elementBillboard, L"billboard_zoom_y"},
    {elementBillboard, L"billboard_angle"},
    {elementBillboard, L"billboard_z_operation"},
    {elementBillboard, L"billboard_visible"},
    {elementBillboard, L"billboard_auto_dir"},
    {elementBillboard, L"billboard_normal"},
    {elementText, L"horz_align"},
    {elementText, L"vert_align"},
    {elementText, L"kerning"},
    {elementText, L"line_pitch"},
    {elementText, L"billboard_string"},
    {elementText, L"pixel_density"},
    {elementText, L"zbuf_operation"},
    {elementText, L"charset_expr"},
    {elementText, L"tile_font_image"},
    {elementText, L"tile_width"},
    {elementText, L"tile_height"},
    {elementText, L"char_image_count"},
    {elementText, L"char_image0"},
    {elementText, L"char_image1"},
    {elementSound, L"sound"},
    {elementSound, L"volume"},
    {elementSound, L"volume_line"},
    {elementSound, L"loop"},
    {elementSound, L"play"},
    {elementSound, L"seek"},
    {elementSound, L"max_instance"},
    {elementSound, L"fade_volume"},
    {elementSound, L"auto_play"},
    {elementSound, L"fade_reach"},
    {elementSound, L"attenuation_power"},
    {elementSound, L"directional"},
    {elementSound, L"cone_angle"},
    {elementSound, L"angle_gradation"},
    {elementFlare, L"flare_count"},
    {elementFlare, L"flare_fade_radius"},
    {elementFlare, L"flare_image1"},
    {elementFlare, L"flare_position1"},
    {elementFlare, L"flare_zoom1"},
    {elementFlare, L"flare_offset1"},
    {elementFlare, L"flare_image2"},
    {elementFlare, L"position"},
};

// The caller gets a bare pointer; Read hands it straight to the assets and does not delete it.
KovaraGL::KGLImage *NewImage(int32_t w, int32_t h)
{
    KovaraGL::KGLImage *pImage = new KovaraGL::KGLImage;
    pImage->CreateImage(w, h, KovaraGL::formatARGB, 32, 0, 1, 0);
    return pImage;
}

// Gives null both for an id that is not there and for an item of another type; Read treats the two
// alike, as a missing item.
template <class T> T *ItemOf(nolvix_test::CompositionRun &run, const wchar_t *pwszId)
{
    KovaraGL::K3DSceneComposer::ItemSerializer *p = run.Item(pwszId);
    return p != nullptr ? KSystem::TypedCast<T>(p) : nullptr;
}

// Owns what it is handed to keep, as a render context does: a billboard
// drawn by itself hands over the image references of its frames.
class OwningContext : public threed_test::RecordingRenderContext
{
public:
    // The object is owned from here on and still passed to the recording base class.
    void AddTemporaryObject(NSLObject *p) override
    {
        m_kept.emplace_back(p);
        RecordingRenderContext::AddTemporaryObject(p);
    }
    // Not emptied between frames, so the objects live until the context goes. The context is
    // declared after the run and the manager and is therefore destroyed before them.
    std::vector<std::unique_ptr<NSLObject>> m_kept;
};

class BillboardItemsReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "billboard_items"; }
    uint32_t SeedNumber() const override { return 0x245B; }
    uint32_t ShortCount() const override { return 80; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // One value for each of the 46 slots: 10 for the billboard, 14 for the text, 14 for the
        // sound and 8 for the flare. The value snd, at index 24, is thus the sound item's first.
        seeds.push_back(Fuzz::MakeSeed(
            "plain", FromText("img|mb|0.5|1|1|30|no_z_write|true|true|0 0 -1|center|center|2|32|12\\n3|100|"
                              "no_write_z|0-9A-F\\-|tiles|16|16|2|img|wide|snd|1|music|false|true|0.25|4|true|"
                              "true|30|1|true|60|90|2|5|img|0.5|1.5|1 2|wide|0 0 100")));
        // Kerning and line pitch take the two ends of the 32-bit range, and the mesh target names
        // an item the document does not have.
        seeds.push_back(Fuzz::MakeSeed(
            "huge and negative", FromText("wide|nowhere|-1e308|1e308|-1e308|1e300|z_write|false|false|1e308 0 0|"
                                          "right|bottom|-2147483648|2147483647|\\-\\\\--|1e-300|no_zbuf|--\\|tiles|"
                                          "-16|-16|1000000000|tiles|tiles|snd|-5|user15|true|true|-1|-3|true|true|"
                                          "-1e308|1e308|true|-720|1e9|100000000|-1e308|wide|1e308|-1e308|"
                                          "-1e308 1e308|img|1e308 -1e308 0")));
        // Here the mesh target still exists, so the non-finite zooms and angle meet a billboard
        // that has somewhere to write.
        seeds.push_back(Fuzz::MakeSeed(
            "not numbers",
            FromText("nan|mb|nan|inf|-inf|nan|x|yes|no|nan inf -inf|middle|up|x|y|\\|nan|x|\\|\\\\|x|0|0|-1|"
                     "\\\\nobody|x|nobody|nan|x|x|x|nan|x|x|x|nan|inf|x|nan|inf|-1|nan|x|nan|inf|nan nan|"
                     "x|nan inf nan")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        using namespace KovaraGL;
        // The loop below indexes kSlots with i unchecked, so it relies on getting no more values
        // than the slot count passed here.
        const std::vector<std::wstring> values = Fuzz::SplitAtBars(input, sizeof(kSlots) / sizeof(kSlots[0]));
        std::wstring strParameters[elementCount];
        // An empty value writes no element at all, leaving that parameter unset, and so do slots
        // past the last value. For example 16 at index 19 adds a tile_width element with value 16
        // to the string billboard's text. The value is turned into attribute text first, because
        // the document is expected to read whatever the input holds.
        for (size_t i = 0; i < values.size(); ++i)
            if (!values[i].empty())
                strParameters[kSlots[i].nElement] += std::wstring(L"<") + kSlots[i].pwszKey + L" value=\"" +
                                                     nolvix_test::ComposerAttributeText(values[i]) + L"\"/>";
        std::wstring strChildren = L"<camera id=\"cam\"><camera_target value=\"0 0 100\"/></camera>"
                                   L"<mesh_buffer id=\"mb\"><material_count value=\"1\"/></mesh_buffer>"
                                   L"<particle_emitter id=\"pe\"><render_target value=\"bb\"/></particle_emitter>";
        // All four items are written even without parameters, so an item missing later cannot be
        // blamed on a short input.
        for (int i = 0; i < elementCount; ++i)
            strChildren += std::wstring(L"<") + kTags[i] + L" id=\"" + kIds[i] + L"\">" + strParameters[i] + L"</" +
                           kTags[i] + L">";
        const std::wstring strDocument =
            L"<scene><compositions><composition id=\"main\" total_frames=\"200\" frames_per_sec=\"20\" "
            L"frame_scale=\"1\"><space id=\"\"><children>" +
            strChildren + L"</children></space></composition></compositions></scene>";

        K3DCompositionManager manager;
        // A fixed seed makes the emitter's random choices repeat, so a failing input fails again.
        manager.SetFixedRandomSeed(true, 245);
        nolvix_test::CompositionRun run(&manager);
        check.Expect(run.LoadText(strDocument) == 0, "the generated document does not read");
        K3DSceneComposer::ResourceAssets &assets = run.Composer().GetAssets();
        // The names are those the seeds use, and the records are in place before Create builds the
        // composition. With the plain seed's 16 by 16 tiles, the 64 by 32 image holds 4 columns
        // and 2 rows.
        assets.AddRecord(L"img", NewImage(16, 16), L"image", L"", L"", nullptr);
        assets.AddRecord(L"wide", NewImage(40, 8), L"image", L"", L"", nullptr);
        assets.AddRecord(L"tiles", NewImage(64, 32), L"image", L"", L"", nullptr);
        // A player without a back end: every start is refused.
        assets.AddRecord(L"snd", new KGLAudioPlayer, L"sound", L"", L"", nullptr);
        if (!run.Create(L"main")) {
            check.Fail(Fuzz::kindResult, "the composition is missing");
            return;
        }
        K3DSceneCamera *pCamera = ItemOf<K3DSceneCamera>(run, L"cam");
        K3DBillboardSerializer *pBillboard = ItemOf<K3DBillboardSerializer>(run, L"bb");
        K3DStringBillboardSerializer *pText = ItemOf<K3DStringBillboardSerializer>(run, L"text");
        K3DSoundItemSerializer *pSound = ItemOf<K3DSoundItemSerializer>(run, L"snd");
        K3DLensFlareSerializer *pFlare = ItemOf<K3DLensFlareSerializer>(run, L"flare");
        // The loop dereferences these pointers without further tests, so one missing item ends the
        // run here.
        if (pCamera == nullptr || pBillboard == nullptr || pText == nullptr || pSound == nullptr || pFlare == nullptr) {
            check.Fail(Fuzz::kindResult, "an item is missing");
            return;
        }
        K3DScene &scene = run.Scene();
        scene.SetCamera(pCamera);
        OwningContext context;
        for (int i = 0; i < 30; ++i) {
            // True for frames 0, 7, 14, 21 and 28, so five particles and five sound starts are
            // spread over the run, with frames between them in which earlier particles age.
            if (i % 7 == 0) {
                pText->AddParticle(new K3DSimpleStringBillboardParticle(L"1-2\n3", K3DVector(0, 0, 0),
                                                                        K3DVector(0, 1, 0), Color3D(~0u, 0), 200, 100));
                pSound->PlayInstance(nullptr, 1.0);
            }
            // The composition moves on first, then the scene is prepared, then the items draw;
            // EndFrame closes what PrepareFrame opened.
            run.Step(1);
            if (scene.PrepareFrame(pCamera, 1, 0) != 0) {
                check.Fail(Fuzz::kindResult, "the frame was not prepared");
                return;
            }
            // The items are called directly instead of through the scene's own drawing, so each
            // one's drawing runs in every frame whatever the input says about visibility.
            pBillboard->OnPostUpdate(&scene, 3);
            pBillboard->Render(&scene, &context, 0, 0);
            pText->Render(&scene, &context, 0, 0);
            pFlare->Render(&scene, &context, 0, 0);
            scene.EndFrame();
            // The recorded calls are not examined; dropping them keeps the memory of 30 frames
            // from adding up.
            context.m_calls.clear();
        }
    }
};

Fuzz::Registration<BillboardItemsReader> s_billboardItems;

} // namespace
