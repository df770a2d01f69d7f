// Reader of particle elements: the input split at '|' into the values of a
// fixed list of parameters of two particle emitters (one drawing into a
// recording sprite target, one into a recording instance target), a
// particle shooter feeding the first, and a canvas with a billboard
// controller.  The document is read, the composition built, and 30 frames
// stepped with the emitters' hand-over after each.  Nothing may crash or
// hang, and no emitter may ever hold more particles than the cap.
#include "fuzz_text_support.h"

#include "tests/support/threed_composer/composition_run.h"
#include "tests/support/threed_composer/recording_particle_target.h"
#include "threed/composer/extra/k3d_particle_serializer.h"
#include "threed/composer/k3d_composer_limits.h"

#include <string>
#include <vector>

using Fuzz::FromText;

namespace {

// The values index strParameters in Read, and elementCount is the length of that array, so it has
// to stay last.
enum
{
    elementSprites,
    elementInstances,
    elementShooter,
    elementCanvas,
    elementCount
};

// Ties one input value to the element that receives it and to the parameter name it is written
// under.
struct Slot
{
    int nElement;
    const wchar_t *pwszKey;
};

// The order is the input format: the n-th value between bars goes to the n-th row. There are 21
// rows for the sprite emitter, 7 for the instance emitter, 7 for the shooter and 2 for the canvas,
// 37 in all. A row put in the middle shifts each later value, so the seeds have to change with it.
const Slot kSlots[] = {
    {elementSprites, L"emission_count"},
    {elementSprites, L"emission_speed"},
    {elementSprites, L"emission_scale"},
    {elementSprites, L"emission_shape"},
    {elementSprites, L"emission_angle"},
    {elementSprites, L"rotation_type"},
    {elementSprites, L"rotation_speed"},
    {elementSprites, L"blur_frames"},
    {elementSprites, L"blur_supplement"},
    {elementSprites, L"use_duration"},
    {elementSprites, L"life_duration"},
    {elementSprites, L"fadein_duration"},
    {elementSprites, L"particle_scale_end"},
    {elementSprites, L"use_move_aspect"},
    {elementSprites, L"base_aspect_speed"},
    {elementSprites, L"attenuation"},
    {elementSprites, L"with_absorption"},
    {elementSprites, L"absorb_radius"},
    {elementSprites, L"local_space_particle"},
    {elementSprites, L"position"},
    {elementSprites, L"transparency"},
    {elementInstances, L"emission_count"},
    {elementInstances, L"use_face_dir"},
    {elementInstances, L"face_dir"},
    {elementInstances, L"acceleration_velocity"},
    {elementInstances, L"stream_velocity"},
    {elementInstances, L"with_collision"},
    {elementInstances, L"animation_speed"},
    {elementShooter, L"gen_count"},
    {elementShooter, L"count_per_frame"},
    {elementShooter, L"size_scale"},
    {elementShooter, L"speed_scale"},
    {elementShooter, L"use_direction"},
    {elementShooter, L"direction"},
    {elementShooter, L"particle_item"},
    {elementCanvas, L"width"},
    {elementCanvas, L"height"},
};

class ComposerParticlesReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "composer_particles"; }
    uint32_t SeedNumber() const override { return 0x2190; }
    uint32_t ShortCount() const override { return 120; }
    // At the cap of 65,536 particles an emitter's hand-over holds up to 33
    // sprite entries of 52 bytes per particle (about 112 MB) beside its
    // particles: the legitimate peak of a full emitter with blur trails.
    size_t AllocationCap() const override { return 192u << 20; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // Ordinary values for all 37 rows. The 22nd, 50, is the emission_count of the second
        // emitter, and the 35th, a, is the particle_item that points the shooter at the first
        // emitter.
        seeds.push_back(Fuzz::MakeSeed(
            "plain", FromText("100|10|1|sphere|30|rotation_3d|90|2|1|true|1|0.1|2|true|1|0.99|true|0.1|false|1 2 3|0|"
                              "50|true|0 0 -1|9.8|1|true|1|30|false|1|1|true|0 1 0|a|64|64")));
        // Very large counts, speeds and sizes: blur_frames gets 2147483647, the largest signed
        // 32-bit number, and 1e300 fits a double but not a float. face_dir is a zero vector while
        // use_face_dir is true, so there is no length to normalize by.
        seeds.push_back(Fuzz::MakeSeed(
            "huge", FromText("1e9|1e30|1e30|disc|1e9|rotation_2d|1e30|2147483647|0|true|1e30|1e30|1e30|true|0|-5|"
                             "true|-1|true|1e300 1e300 1e300|-3|1e12|true|0 0 0|1e300|-1e300|true|0|1e12|true|1e30|"
                             "1e30|true|1e30 0 0|a|8192|8192")));
        // Non-numbers, infinities and negatives, with the words cube, spin and yes where the plain
        // seed has sphere, rotation_3d and true. The shooter's particle_item names no item of the
        // document, and the canvas gets width 0 and height -1.
        seeds.push_back(Fuzz::MakeSeed(
            "odd", FromText("nan|inf|-inf|cube|nan|spin|inf|-3|-1|yes|nan|inf|nan|true|nan|nan|true|nan|true|"
                            "nan inf -inf|nan|-inf|true|nan nan nan|inf|nan|true|-1|nan|true|inf|nan|true|0 0 0|"
                            "\\\\nobody|0|-1")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // The slot count is passed as the limit because the loop below uses the value's index
        // directly in kSlots.
        const std::vector<std::wstring> values = Fuzz::SplitAtBars(input, sizeof(kSlots) / sizeof(kSlots[0]));
        std::wstring strParameters[elementCount];
        // An empty value writes no element, which leaves that parameter at its default: "100||1"
        // sets emission_count to 100 and emission_scale to 1 and does not mention emission_speed.
        // Values go through ComposerAttributeText because they may hold any character and the
        // document must stay well formed.
        for (size_t i = 0; i < values.size(); ++i)
            if (!values[i].empty())
                strParameters[kSlots[i].nElement] += std::wstring(L"<") + kSlots[i].pwszKey + L" value=\"" +
                                                     nolvix_test::ComposerAttributeText(values[i]) + L"\"/>";
        // Everything outside the parameter strings is fixed, so the input varies values and not
        // structure. Emitter a draws into t and b into ti. The composition is 100 frames long, so
        // the 30 steps end well before its last frame.
        const std::wstring strDocument =
            L"<scene><compositions><composition id=\"main\" total_frames=\"100\" frames_per_sec=\"60\" "
            L"frame_scale=\"1\"><space id=\"\"><children><test_particle_target id=\"t\"/>"
            L"<test_particle_target id=\"ti\"/><particle_emitter id=\"a\"><render_target value=\"t\"/>" +
            strParameters[elementSprites] +
            L"</particle_emitter><particle_emitter id=\"b\">"
            L"<render_target value=\"ti\"/>" +
            strParameters[elementInstances] + L"</particle_emitter><particle_shooter id=\"s\">" +
            strParameters[elementShooter] + L"</particle_shooter><canvas id=\"c\">" + strParameters[elementCanvas] +
            L"<controllers><canvas_billboard id=\"bb\"/></controllers></canvas>"
            L"</children></space></composition></compositions></scene>";

        KovaraGL::K3DCompositionManager manager;
        // Must come before LoadText, as the document contains test_particle_target elements.
        nolvix_test::RegisterRecordingParticleTarget(manager);
        // A fixed seed makes the random emission the same on each run, so an input that fails once
        // fails again.
        manager.SetFixedRandomSeed(true, 219);
        nolvix_test::CompositionRun run(&manager);
        // Required of each input, damaged or not, because the text around the values is generated
        // here.
        check.Expect(run.LoadText(strDocument) == 0, "the generated document does not read");
        if (!run.Create(L"main")) {
            check.Fail(Fuzz::kindResult, "the composition is missing");
            return;
        }
        // Nothing is read back from either target, so keeping their arrays is switched off in
        // both.
        if (auto *pSprites = dynamic_cast<nolvix_test::RecordingParticleTarget *>(run.Item(L"t")))
            pSprites->m_bKeepArrays = false;
        // Only this target is switched to instances and given an animation, 8 frames over 0.5
        // seconds; the matching animation_speed row belongs to emitter b, which draws into it.
        if (auto *pInstances = dynamic_cast<nolvix_test::RecordingParticleTarget *>(run.Item(L"ti"))) {
            pInstances->m_bKeepArrays = false;
            pInstances->m_bInstances = true;
            pInstances->m_bAnimated = true;
            pInstances->m_seconds = 0.5;
            pInstances->m_nFrames = 8;
        }
        KovaraGL::K3DParticleSerializer *emitters[2] = {
            dynamic_cast<KovaraGL::K3DParticleSerializer *>(run.Item(L"a")),
            dynamic_cast<KovaraGL::K3DParticleSerializer *>(run.Item(L"b"))};
        for (int i = 0; i < 30; ++i) {
            run.Step(1);
            for (KovaraGL::K3DParticleSerializer *pEmitter : emitters) {
                if (pEmitter == nullptr)
                    continue;
                // Called by hand after each step, for both emitters, so the hand-over is exercised
                // at every particle count the run passes through.
                pEmitter->PrepareRenderTarget(&run.Scene());
                // Tested in each frame and not just after the last, since the count can fall again
                // as particles die. Exactly the cap, 65,536, is allowed; 65,537 fails.
                if (pEmitter->GetParticleCount() > KovaraGL::kMaxParticlesPerEmitter) {
                    check.Fail(Fuzz::kindResult, "an emitter holds more particles than the cap");
                    return;
                }
            }
        }
    }
};

Fuzz::Registration<ComposerParticlesReader> s_composerParticles;

} // namespace
