// The simple water shader controller: its rows in both modes, the seeded
// waves, its element read in any order, the wave time, the block it hands the device's water shader and the
// registry's fixed seeds.
#include "common/kovaragl/opengl/kgl_opengl_effect_shaders_lighting.h"
#include "tests/support/threed/recording_shader.h"
#include "tests/support/threed_composer/composition_run.h"
#include "tests/support/threed_composer/recording_device.h"
#include "tests/threed/support/recording_render_context.h"
#include "threed/composer/extra/k3d_simple_water_shader_controller.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composition_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace KovaraGL;
typedef K3DSceneComposer SC;
typedef K3DSimpleWaterShaderController Water;

// Compares the waves byte by byte, with no tolerance. Two controllers match when their generators
// ran from the same seed, and an edit that changes a single bit of one wave makes them differ.
bool SameWaves(const Water &a, const Water &b)
{
    for (uint32_t i = 0; i < Water::waveCount; ++i)
        if (std::memcmp(&a.GetWave(i), &b.GetWave(i), sizeof(Water::Wave)) != 0)
            return false;
    return true;
}

// The water shader's held values, read back after the controller's hand-over.
class WaterProbe : public KGLOpenGLSimpleWaterShader
{
public:
    // The base gets a null pointer, because the tests use the probe for the values it holds and
    // draw nothing with it.
    WaterProbe() : KGLOpenGLSimpleWaterShader(nullptr) {}
    // The record as SetWaveParameters took it.
    std::vector<float> Record() const
    {
        // The 48 floats are four waves of 5 (0 to 19), four bumps of 5 (20 to 39), two axes of 3
        // (40 to 45) and two amplitudes (46 and 47). This is the order BuildBlock writes, so the
        // two can be compared directly.
        std::vector<float> r(48);
        for (int k = 0; k < 4; ++k)
        {
            // Directions are held as x, y pairs, hence 2 * k and 2 * k + 1. The controller's waves
            // 0 to 3 land in the wave arrays and 4 to 7 in the bump arrays, so wave i starts at 5
            // * i in both halves: wave 6 is bump 2, at 20 + 10 = 30.
            const float wave[5] = {m_waveAmplitude[k], m_waveFrequency[k], m_waveTime[k], m_waveDirection[2 * k],
                                   m_waveDirection[2 * k + 1]};
            const float bump[5] = {m_bumpAmplitude[k], m_bumpFrequency[k], m_bumpTime[k], m_bumpDirection[2 * k],
                                   m_bumpDirection[2 * k + 1]};
            std::memcpy(&r[5 * k], wave, sizeof(wave));
            std::memcpy(&r[20 + 5 * k], bump, sizeof(bump));
        }
        std::memcpy(&r[40], m_axisX, sizeof(m_axisX));
        std::memcpy(&r[43], m_axisY, sizeof(m_axisY));
        r[46] = m_amplitude;
        r[47] = m_normalAmplitude;
        return r;
    }
};

class WaterDevice : public nolvix_test::ComposerRecordingDevice
{
public:
    K3DCustomShader *GetShader(const wchar_t *pwszName) override
    {
        // Counted before the search, so a lookup that finds nothing counts too. The block test
        // uses the count to show that the controller remembers the shader it found.
        ++lookups;
        return FindCustomShader(pwszName);
    }
    int lookups = 0;
};

class WaterContext : public threed_test::RecordingRenderContext
{
public:
    // Both arguments are ignored and the current m_pDevice is returned. A test can therefore swap
    // devices between two calls, or set null to play a context without one.
    K3DRenderDevice *GetRenderDevice(uint32_t, uint32_t) override { return m_pDevice; }
    int32_t AttachCustomShader(K3DCustomShader *p) override
    {
        // Keeps the bare pointer and takes no ownership. Repeated attachments of one shader are
        // all recorded, so the vector's size is the number of successful selections.
        m_attached.push_back(p);
        return 0;
    }
    K3DRenderDevice *m_pDevice = nullptr;
    std::vector<K3DCustomShader *> m_attached;
};

} // namespace

TEST(SimpleWaterShader, RowsOfBothModes)
{
    Water water;
    struct Row
    {
        const wchar_t *key;
        int type;
        uint32_t flags;
        const wchar_t *display;
        const wchar_t *help;
    };
    // The order of the table is the order of the rows, and flags are compared as whole values, so
    // an added bit fails the test. A null help means that the description is not checked.
    const Row rows[] = {
        {L"target_class", SC::typeString, 0x0D, L"対象クラス", nullptr},
        {L"simple_param", SC::typeBool, 0x11, L"シンプルパラメータ", nullptr},
        {L"simple_param_seed", SC::typeInteger, 0x01, L"シンプルパラメータ種", nullptr},
        {L"master_amplitube", SC::typeReal, 0x01, L"振幅", L"全体の振幅"},
        {L"master_scale", SC::typeReal, 0x01, L"スケール", L"全体の波長スケール"},
        {L"master_time_speed", SC::typeReal, 0x01, L"波速", L"全体の波速スケール"},
        {L"rotation", SC::typeRotation, 0x01, L"回転", nullptr},
        {L"time_method", SC::typeString, 0x1D, L"時間駆動方法", nullptr},
        {L"time", SC::typeReal, 0x00, L"時間", nullptr},
    };
    // An assertion that stops the test, since the loop below indexes both the table and the
    // controller up to row 8.
    ASSERT_EQ(9, water.GetParameterCount());
    for (int i = 0; i < 9; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_STREQ(rows[i].key, water.GetParameterName(i));
        EXPECT_EQ(rows[i].type, water.GetParameterType(i));
        EXPECT_EQ(rows[i].flags, water.GetParameterFlags(i));
        EXPECT_STREQ(rows[i].display, water.GetParameterDisplayName(i));
        if (rows[i].help != nullptr)
        {
            EXPECT_STREQ(rows[i].help, water.GetParameterDescription(i));
        }
    }
    EXPECT_STREQ(L"基本設定", water.GetParameterGroupName(0));
    EXPECT_STREQ(L"詳細設定", water.GetParameterGroupName(1));
    EXPECT_STREQ(L"wave8_shader", water.GetTypeId());

    // The defaults.
    EXPECT_EQ(SC::Controller::flagBeforeAfterRender | SC::Controller::flagItemUpdate,
              water.GetFlags() & (SC::Controller::flagBeforeAfterRender | SC::Controller::flagItemUpdate));
    EXPECT_FALSE(water.IsShadowPassSkipped());
    EXPECT_STREQ(L"allways", water.GetParameterString(Water::paramTargetClass));
    EXPECT_TRUE(water.GetParameterBool(Water::paramSimple));
    // A fresh controller's seed is not one fixed number here, so the test checks its range, 0 to
    // 99. Tests that depend on the waves set the seed themselves.
    EXPECT_GE(water.GetParameterInteger(Water::paramSeed), 0);
    EXPECT_LT(water.GetParameterInteger(Water::paramSeed), 100);
    EXPECT_STREQ(L"by_timer", water.GetParameterString(Water::paramTimeMethod));
    for (int i : {Water::paramMasterAmplitude, Water::paramMasterScale, Water::paramMasterTimeSpeed})
        EXPECT_EQ(1.0, water.GetParameterReal(i));
    EXPECT_EQ(0.0, water.GetParameterReal(Water::paramTime));
    KSystem::KObjectArray<KSystem::KString> options;
    ASSERT_TRUE(water.GetParameterOptions(Water::paramTimeMethod, options));
    ASSERT_EQ(3u, options.GetLength());
    EXPECT_STREQ(L"by_parameter", ComposerText(*options.GetAt(2)));

    // "time" only for "by_parameter"; an unknown method keeps the method.
    EXPECT_FALSE(water.IsParameterEnabled(Water::paramTime));
    // The valid method set first differs from the default "by_timer". After the unknown one is
    // refused, the result can thus tell a kept method from a fall back to the default.
    water.SetParameterString(Water::paramTimeMethod, L"by_parameter");
    water.SetParameterString(Water::paramTimeMethod, L"by_clock");
    EXPECT_STREQ(L"by_parameter", water.GetParameterString(Water::paramTimeMethod));
    EXPECT_TRUE(water.IsParameterEnabled(Water::paramTime));

    // The detailed mode's rows, four per wave, in group 1.
    water.SetParameterBool(Water::paramSimple, false);
    // 9 common rows and 4 for each of 8 waves make 41. Field f of wave n is row 9 + 4 * n + f, so
    // wave 7 begins at 9 + 28 = 37 and its direction is row 40, the last one.
    ASSERT_EQ(41, water.GetParameterCount());
    const wchar_t *const keys[4] = {L"amplitube7", L"frequency7", L"phase_speed7", L"direction7"};
    const wchar_t *const names[4] = {L"振幅[7]", L"周波数[7]", L"位相速度[7]", L"方向[7]"};
    const int types[4] = {SC::typeReal, SC::typeReal, SC::typeReal, SC::typeVector2};
    for (int f = 0; f < 4; ++f)
    {
        const int i = 37 + f;
        EXPECT_STREQ(keys[f], water.GetParameterName(i));
        EXPECT_STREQ(names[f], water.GetParameterDisplayName(i));
        EXPECT_EQ(types[f], water.GetParameterType(i));
        EXPECT_EQ(0x1001u, water.GetParameterFlags(i));
        EXPECT_TRUE(water.IsParameterEnabled(i));
        double lo = 0, hi = 0;
        EXPECT_FALSE(water.GetParameterRange(i, lo, hi));
    }
    EXPECT_EQ(9, water.FindParameter(L"amplitube0"));
    // The current waves became editable.
    EXPECT_EQ(water.GetWave(7).frequency, (float)water.GetParameterReal(38));
    // A vector row is two doubles, 16 bytes. A null buffer asks for the size needed, and a buffer
    // of 8 bytes is too small and yields 0 instead of half a vector.
    double v[2] = {};
    EXPECT_EQ(16u, water.GetParameterData(v, 16, 40));
    EXPECT_EQ(water.GetWave(7).directionY, (float)v[1]);
    EXPECT_EQ(16u, water.GetParameterData(nullptr, 0, 40));
    EXPECT_EQ(0u, water.GetParameterData(v, 8, 40));
    // Turning it off again adds nothing.
    water.SetParameterBool(Water::paramSimple, false);
    EXPECT_EQ(41, water.GetParameterCount());
}

TEST(SimpleWaterShader, SeedsAndModeSwitches)
{
    Water a, b;
    // Both seeds are set explicitly because the two controllers may have started with different
    // ones.
    a.SetParameterInteger(Water::paramSeed, 17);
    b.SetParameterInteger(Water::paramSeed, 17);
    EXPECT_TRUE(SameWaves(a, b));
    b.SetParameterInteger(Water::paramSeed, 18);
    EXPECT_FALSE(SameWaves(a, b));

    // Edits of the detailed rows, with a sequencer, are discarded by the
    // simple mode, which restores the seeded waves.
    Water seeded;
    // Stays in the simple mode with seed 17 throughout, as the reference for what the other
    // controller must return to after its edits.
    seeded.SetParameterInteger(Water::paramSeed, 17);
    a.SetParameterBool(Water::paramSimple, false);
    // Row 9 is the amplitude of wave 0, row 11 its phase speed and row 12 its direction. The
    // direction written, (0.6, 0.8), has length 1, like the generated ones.
    a.SetParameterReal(9, 0.9);
    const double direction[2] = {0.6, 0.8};
    EXPECT_EQ(16u, a.SetParameterData(12, direction, 16));
    ASSERT_NE(nullptr, a.GetOrCreateSequencer(11));
    EXPECT_FLOAT_EQ(0.9f, a.GetWave(0).amplitude);
    EXPECT_FLOAT_EQ(0.8f, a.GetWave(0).directionY);
    // The seed set in the detailed mode is only stored.
    a.SetParameterInteger(Water::paramSeed, 40);
    EXPECT_FLOAT_EQ(0.9f, a.GetWave(0).amplitude);
    // The stored seed takes effect on the switch back to the simple mode. It is set to 17 again
    // first, or the waves would be generated from 40 and differ from the reference.
    a.SetParameterInteger(Water::paramSeed, 17);
    a.SetParameterBool(Water::paramSimple, true);
    EXPECT_EQ(9, a.GetParameterCount());
    // The sequencer has to go together with its row. Otherwise it would stay attached to an index
    // that the simple mode no longer has.
    EXPECT_EQ(nullptr, a.GetSequencer(11));
    EXPECT_TRUE(SameWaves(a, seeded));
    // In the simple mode the rows are gone and read nothing.
    EXPECT_EQ(0.0, a.GetParameterReal(9));
    // Index 9 is one past the last row of the simple mode. The write must be ignored, not reach
    // the wave that the row stood for in the detailed mode.
    a.SetParameterReal(9, 0.5);
    EXPECT_TRUE(SameWaves(a, seeded));

    // Long, high waves first, then short, low ones a quarter turn apart.
    for (uint32_t s = 0; s < 100; ++s)
    {
        Water::Wave waves[Water::waveCount];
        Water::GenerateWaves(s, waves);
        for (uint32_t i = 0; i < Water::waveCount; ++i)
        {
            const Water::Wave &w = waves[i];
            EXPECT_NEAR(1.0, w.directionX * w.directionX + w.directionY * w.directionY, 1e-6);
            EXPECT_GE(w.amplitude, i < 4 ? 0.3f : 0.15f);
            EXPECT_LE(w.amplitude, i < 4 ? 0.99f : 0.64f);
        }
    }
}

// The wave rows exist only once "simple_param" is false: named before it in
// an element they are still read, not kept (kept, they were written after
// the rows and read back as the rows' values); in the simple mode they stay
// kept.  What is written reads back as the same text.
TEST(SimpleWaterShader, WaveRowsNamedBeforeTheModeAreRead)
{
    // A negative rAmplitude3 means that the amplitude is not checked: in the simple mode it comes
    // from the generator and not from the element.
    const struct
    {
        const wchar_t *pwszText;
        bool bSimple;
        uint32_t nKept;
        float rAmplitude3;
    } cases[] = {
        {L"<wave8_shader><simple_param_seed value=\"42\"/><amplitube3 value=\"0.5\"/><direction7 ue=\"x\"/>"
         L"<simple_param value=\"false\"/><simple_pa/></wave8_shader>",
         false, 1, 0.5f},
        {L"<wave8_shader><simple_param value=\"false\"/><amplitube3 value=\"0.25\"/></wave8_shader>", false, 0, 0.25f},
        {L"<wave8_shader><simple_param_seed value=\"42\"/><amplitube3 value=\"0.5\"/></wave8_shader>", true, 1, -1},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(&c - cases);
        KSystem::KXMLDocument document;
        ASSERT_EQ(0, document.ParseText(c.pwszText, nullptr));
        Water water;
        ASSERT_EQ(0, water.ReadXML(nullptr, nullptr, document.GetChild(L"wave8_shader")));
        EXPECT_EQ(c.bSimple, water.IsSimple());
        EXPECT_EQ(c.nKept, water.GetKeptElementCount());
        if (c.rAmplitude3 >= 0)
        {
            EXPECT_FLOAT_EQ(c.rAmplitude3, water.GetWave(3).amplitude);
        }
        // The first output, not the case's own text, is the reference. It is parsed into a second
        // controller and written again, and the two outputs must agree character for character,
        // kept elements included.
        KSystem::KXMLDocument element;
        ASSERT_EQ(0, water.WriteXML(nullptr, &element, 0));
        KSystem::KString written;
        ASSERT_EQ(0, element.ToString(written));
        KSystem::KXMLDocument again;
        ASSERT_EQ(0, again.ParseText(ComposerText(written), nullptr));
        Water back;
        ASSERT_EQ(0, back.ReadXML(nullptr, nullptr, again.GetChild(L"wave8_shader")));
        KSystem::KXMLDocument backElement;
        ASSERT_EQ(0, back.WriteXML(nullptr, &backElement, 0));
        KSystem::KString rewritten;
        ASSERT_EQ(0, backElement.ToString(rewritten));
        EXPECT_EQ(std::wstring(ComposerText(written)), std::wstring(ComposerText(rewritten)));
    }
}

TEST(SimpleWaterShader, WaveTime)
{
    // "by_timer": the elapsed time, back to 0 in the initial state.
    Water water;
    // Advance takes milliseconds and GetTime gives seconds: 250 + 500 = 750 ms, read as 0.75.
    water.Advance(nullptr, nullptr, 250);
    water.Advance(nullptr, nullptr, 500);
    EXPECT_DOUBLE_EQ(0.75, water.GetTime());
    // A last argument of 0 leaves the timer alone, while the 3 passed below puts it back to 0.
    water.LateAdvance(nullptr, 10, 0);
    EXPECT_DOUBLE_EQ(0.75, water.GetTime());
    water.LateAdvance(nullptr, 10, 3);
    EXPECT_EQ(0.0, water.GetTime());
    // "by_frame" without a composition: 0; the timer no longer moves it.
    water.SetParameterString(Water::paramTimeMethod, L"by_frame");
    // A value in the "time" row must not leak into the frame method, so it is set to 4 and the
    // result is still expected to be 0.
    water.SetParameterReal(Water::paramTime, 4.0);
    water.LateAdvance(nullptr, 10, 0);
    EXPECT_EQ(0.0, water.GetTime());
    water.Advance(nullptr, nullptr, 250);
    EXPECT_EQ(0.0, water.GetTime());

    // "by_frame" on the composition's clock: frame 90 at 60 frames a second.
    nolvix_test::CompositionRun run;
    ASSERT_EQ(
        0, run.LoadText(L"<scene><compositions><composition id=\"main\" frames_per_sec=\"60\" "
                        L"total_frames=\"600\" frame_scale=\"1\"><space id=\"\"><children><space id=\"s\"><controllers>"
                        L"<wave8_shader id=\"w\"><time_method value=\"by_frame\"/></wave8_shader>"
                        L"<wave8_shader id=\"p\"><time_method value=\"by_parameter\"/>"
                        L"<time value=\"2.5\"/></wave8_shader>"
                        L"</controllers></space></children></space></composition></compositions></scene>"));
    ASSERT_TRUE(run.Create(L"main"));
    auto *pFrame = KSystem::TypedCast<Water>(run.Item(L"s")->FindController(L"w"));
    auto *pFixed = KSystem::TypedCast<Water>(run.Item(L"s")->FindController(L"p"));
    ASSERT_NE(nullptr, pFrame);
    ASSERT_NE(nullptr, pFixed);
    run.SeekTo(90);
    // 90 / 60 = 1.5. The 30 frames stepped next give 120 / 60 = 2, checked with a small tolerance.
    // The controller driven by its parameter stays at 2.5 through both moves.
    EXPECT_DOUBLE_EQ(1.5, pFrame->GetTime());
    run.Step(30);
    EXPECT_NEAR(2.0, pFrame->GetTime(), 1e-9);
    EXPECT_EQ(2.5, pFixed->GetTime());
}

TEST(SimpleWaterShader, BlockHandedToTheWaterShader)
{
    WaterDevice device;
    auto *pProbe = new WaterProbe;
    // The controller finds its shader under this name, so the probe is registered before the first
    // OnBeforeRender.
    device.RegisterCustomShader(L"SIMPLE_WATER", pProbe);
    WaterContext context;
    context.m_pDevice = &device;

    Water water;
    water.SetParameterInteger(Water::paramSeed, 5);
    water.SetParameterReal(Water::paramMasterScale, 2.0);
    water.SetParameterReal(Water::paramMasterTimeSpeed, 0.5);
    water.SetParameterReal(Water::paramMasterAmplitude, 0.25);
    // 3000 ms make a wave time of 3 seconds, the factor 3.0 in the phases below.
    water.Advance(nullptr, nullptr, 3000);
    // A quarter turn about y: the axes become (0, 0, -1) and (1, 0, 0).
    water.SetParameterMatrix(Water::paramRotation, K3DMatrix(0, 0, 1, 0, 1, 0, -1, 0, 0));
    water.OnBeforeRender(nullptr, 11, nullptr, &context, 0, 0);
    ASSERT_EQ(1u, context.m_attached.size());
    EXPECT_EQ(pProbe, context.m_attached[0]);

    const std::vector<float> record = pProbe->Record();
    for (uint32_t i = 0; i < Water::waveCount; ++i)
    {
        const Water::Wave &w = water.GetWave(i);
        SCOPED_TRACE(i);
        // The amplitude is passed on unscaled. The master amplitude travels separately, as
        // record[46].
        EXPECT_EQ(w.amplitude, record[5 * i]);
        // The stored frequency stays; the block's is scaled.
        EXPECT_EQ((float)(w.frequency * 2.0), record[5 * i + 1]);
        // The phase is speed * master speed * seconds, here 1.5 times the stored speed. The
        // product is taken in double and rounded once, as exact equality needs.
        EXPECT_EQ((float)(w.phaseSpeed * 0.5 * 3.0), record[5 * i + 2]);
        EXPECT_EQ(w.directionX, record[5 * i + 3]);
        EXPECT_EQ(w.directionY, record[5 * i + 4]);
    }
    const float tail[8] = {0, 0, -1, 1, 0, 0, 0.25f, 1.0f};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(tail[k], record[40 + k]) << k;
    float block[48];
    water.BuildBlock(block);
    EXPECT_EQ(0, std::memcmp(block, record.data(), sizeof(block)));

    // The shader is looked up once per device.
    water.OnBeforeRender(nullptr, 3, nullptr, &context, 0, 0);
    EXPECT_EQ(1, device.lookups);
    EXPECT_EQ(2u, context.m_attached.size());

    // Another device without the shader, a shader of the name that is no
    // water, no device: nothing is selected.
    WaterDevice bare;
    context.m_pDevice = &bare;
    water.OnBeforeRender(nullptr, 3, nullptr, &context, 0, 0);
    WaterDevice other;
    other.RegisterCustomShader(L"SIMPLE_WATER", new ThreeDTest::RecordingShader);
    context.m_pDevice = &other;
    water.OnBeforeRender(nullptr, 3, nullptr, &context, 0, 0);
    context.m_pDevice = nullptr;
    water.OnBeforeRender(nullptr, 3, nullptr, &context, 0, 0);
    EXPECT_EQ(2u, context.m_attached.size());
    // Back on the first device it is found again.
    context.m_pDevice = &device;
    // A failed search must not stick: after two devices without a usable shader and a null one,
    // the first device works again.
    water.OnBeforeRender(nullptr, 3, nullptr, &context, 0, 0);
    EXPECT_EQ(3u, context.m_attached.size());
}

TEST(SimpleWaterShader, FixedSeedsOfTheRegistry)
{
    K3DCompositionManager manager;
    // Starts at 98 so that three controllers pass the upper end: 98, 99, then 0 and not 100.
    manager.SetFixedRandomSeed(true, 98);
    std::vector<uint32_t> seeds;
    for (int i = 0; i < 3; ++i)
    {
        SC::Controller *pController = manager.CreateController(L"wave8_shader");
        auto *pWater = KSystem::TypedCast<Water>(pController);
        ASSERT_NE(nullptr, pWater);
        seeds.push_back(pWater->GetSeed());
        // Equal waves show that the seed reached the generator and was not merely stored in the
        // controller.
        Water expected;
        expected.SetParameterInteger(Water::paramSeed, (int32_t)seeds.back());
        EXPECT_TRUE(SameWaves(*pWater, expected));
        delete pController;
    }
    EXPECT_EQ((std::vector<uint32_t>{98, 99, 0}), seeds);
    // Other controllers take no seed.
    delete manager.CreateController(L"instance_rotator");
    auto *pNext = manager.CreateController(L"wave8_shader");
    EXPECT_EQ(1u, KSystem::TypedCast<Water>(pNext)->GetSeed());
    delete pNext;
}
