// The effector items: the common base's registration and parameters, the
// environment-map target's hand-over to the scene, the deferred light's fade
// and light pass, the screen-space illumination passes and panorama, the
// glow and depth-of-field settings and the curtain's flash and transition
// queues, through compositions played in a plain scene and a recording
// device whose stub shaders log every interface call.
#include "tests/support/threed_items/effector_doubles.h"
#include "tests/threed_items/items_fixture.h"

#include "common/kovaragl/kgl_image_buffer.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/items/k3d_cube_environment_map_serializer.h"
#include "threed/items/k3d_curtain_effect_serializer.h"
#include "threed/items/k3d_delay_light_serializer.h"
#include "threed/items/k3d_glow_dof_serializers.h"
#include "threed/items/k3d_ss_global_illumination_serializer.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

using namespace KovaraGL;
using effector_test::EffectContext;
using effector_test::EffectDevice;
using effector_test::Log;
using effector_test::Text;
typedef K3DSceneComposer SC;

namespace {

// The value goes through items_test::Attribute before it stands between the quotes; the key is
// written as it is and has to be a valid element name.
std::wstring Param(const wchar_t *pwszKey, const std::wstring &strValue)
{
    return std::wstring(L"<") + pwszKey + L" value=\"" + items_test::Attribute(strValue) + L"\"/>";
}

// Seventeen digits bring a double back unchanged. The longest number takes 24 characters, so three
// with two spaces and the end mark need 75 of the 96.
std::wstring Vec(double x, double y, double z)
{
    wchar_t text[96];
    std::swprintf(text, 96, L"%.17g %.17g %.17g", x, y, z);
    return text;
}

// The parameters are already markup, as Param builds them, so they must not be escaped again here.
std::wstring Element(const wchar_t *pwszType, const wchar_t *pwszId, const std::wstring &strParameters)
{
    return std::wstring(L"<") + pwszType + L" id=\"" + pwszId + L"\">" + strParameters + L"</" + pwszType + L">";
}

// A camera at the origin looking along +z.
const wchar_t *const kCamera = L"<camera id=\"cam\"><camera_target value=\"0 0 100\"/>"
                               L"<camera_top value=\"0 -1 0\"/></camera>";

// Compares whole lines: "gi count 0" is not found in a log that has just "gi count 0 " or a longer
// line.
bool Contains(const Log &log, const std::string &line)
{
    return std::find(log.begin(), log.end(), line) != log.end();
}

class EffectorItemsTest : public items_test::ItemsFixture
{
protected:
    void PlayChildren(const std::wstring &strChildren)
    {
        Play(items_test::Document(L"", std::wstring(kCamera) + strChildren));
    }
    // Null when there is no item with this id. T has to have its own m_RuntimeClass, because the
    // static_cast relies on the class that DynamicCast was asked for.
    template <class T> T *ItemOf(const wchar_t *pwszId)
    {
        SC::ItemSerializer *p = m_run->Item(pwszId);
        return p != nullptr ? static_cast<T *>(p->DynamicCast(&T::m_RuntimeClass)) : nullptr;
    }
    K3DSceneCamera *Camera() { return ItemOf<K3DSceneCamera>(L"cam"); }
    // One frame prepared with the camera (no shadow maps); EndFrame follows
    // in Finish.
    void Prepare() { ASSERT_EQ(0, m_run->Scene().PrepareFrame(Camera(), 1, 0)); }
    // Tests read the scene's lists between Prepare and this call, and close the frame before they
    // prepare or play another.
    void Finish() { m_run->Scene().EndFrame(); }
    // Eye and target move together, so the camera keeps looking along +z from any place and a
    // distance along the view is a plain difference in z.
    void SetCameraEye(const K3DVector &v)
    {
        K3DSceneCamera *pCamera = Camera();
        pCamera->SetEye(v);
        K3DVector target = v;
        target += K3DVector(0, 0, 100);
        pCamera->SetTarget(target);
    }
};

// Effector base -----------------------------------------------------------------------------

struct PlacementCase
{
    const wchar_t *pwszName;
    const wchar_t *pwszPlacement[2];
    int nPriority[2];
    bool bVisible[2];
    // Expected order in the list: indexes into the two items (-1 ends).
    int nAbove[3];
    // An empty list is written {-1}. The array's other entries are then 0, a valid item index, so
    // reading has to stop at the -1.
    int nBelow[3];
    int nLocal[3];
};

TEST_F(EffectorItemsTest, RegistrationFollowsPlacementPriorityAndVisibility)
{
    // The three lists are the effectors above, below and in local space. A smaller priority runs
    // first: 10 and 5 give {1, 0}. The "sideways" item ends up below, as that is what a glow item
    // has by default.
    const PlacementCase kCases[] = {
        {L"priorities 10 and 5 run as 5, 10", {L"above", L"above"}, {10, 5}, {true, true}, {1, 0, -1}, {-1}, {-1}},
        {L"equal priorities in registration order", {L"above", L"above"}, {7, 7}, {true, true}, {0, 1, -1}, {-1}, {-1}},
        {L"a hidden item registers nothing", {L"above", L"above"}, {1, 2}, {false, true}, {1, -1}, {-1}, {-1}},
        {L"below and local space", {L"below", L"local_space"}, {3, 4}, {true, true}, {-1}, {0, -1}, {1, -1}},
        {L"an unknown placement keeps the item's own",
         {L"sideways", L"above"},
         {3, 4},
         {true, true},
         {1, -1},
         {0, -1},
         {-1}},
    };
    for (const PlacementCase &c : kCases)
    {
        SCOPED_TRACE(c.pwszName);
        std::wstring strChildren;
        for (int i = 0; i < 2; ++i)
            strChildren += Element(L"glow_effector", i == 0 ? L"a" : L"b",
                                   Param(L"effector_class", c.pwszPlacement[i]) +
                                       Param(L"effector_priority", std::to_wstring(c.nPriority[i])) +
                                       Param(L"visible", c.bVisible[i] ? L"true" : L"false"));
        PlayChildren(strChildren);
        // Filled anew after each play, since the entries are compared by address and the effectors
        // live inside the items just played.
        K3DSceneDrawLayerEffector *pEffectors[2];
        for (int i = 0; i < 2; ++i)
        {
            auto *pItem = ItemOf<K3DGlowEffectSerializer>(i == 0 ? L"a" : L"b");
            ASSERT_NE(nullptr, pItem);
            pEffectors[i] = &pItem->GetGlowEffector();
        }
        Prepare();
        // Turns the row's indexes into expected addresses. The ASSERT in it leaves the lambda
        // alone, so the checks of the other lists still run.
        auto expect = [&](const KSystem::KArray<K3DSceneDrawLayerEffector *> &list, const int *pOrder) {
            uint32_t n = 0;
            while (n < 3 && pOrder[n] >= 0)
                ++n;
            // Has to come before the loop, which reads list[k] for k up to n and would go past a
            // shorter list.
            ASSERT_EQ(n, list.GetLength());
            for (uint32_t k = 0; k < n; ++k)
                EXPECT_EQ(pEffectors[pOrder[k]], list[k]) << "entry " << k;
        };
        // The place of an item decides which list takes it: above goes to the scene's post
        // effectors, below to its effectors, and local_space to the composition's own.
        expect(m_run->Scene().GetSortedPostEffectors(), c.nAbove);
        expect(m_run->Scene().GetSortedEffectors(), c.nBelow);
        expect(Comp().GetEffectors(), c.nLocal);
        Finish();
    }
}

TEST_F(EffectorItemsTest, BaseParametersAvailabilityCaptionsAndTransparency)
{
    PlayChildren(Element(L"glow_effector", L"g", L""));
    auto *pItem = ItemOf<K3DGlowEffectSerializer>(L"g");
    ASSERT_NE(nullptr, pItem);
    // Of the 26 parameters 6, 14 and those from 18 on are enabled; for the others the expected
    // value is false, so one that is enabled by mistake shows up too.
    for (int i = 0; i < 26; ++i)
        EXPECT_EQ(i == 6 || i == 14 || i >= 18, pItem->IsParameterEnabled(i)) << "index " << i;
    EXPECT_STREQ(L"基本設定", pItem->GetParameterGroupName(0));
    EXPECT_STREQ(L"グロー設定", pItem->GetParameterGroupName(1));
    EXPECT_EQ(nullptr, pItem->GetParameterGroupName(2));
    EXPECT_STREQ(L"prerender", pItem->GetParameterString(SC::ItemCommonSerializer::paramItemClass));
    EXPECT_STREQ(L"below", pItem->GetParameterString(K3DCommonEffectorItemSerializer::paramEffectorClass));
    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_TRUE(pItem->GetParameterOptions(K3DCommonEffectorItemSerializer::paramEffectorClass, options));
    ASSERT_EQ(3u, options.GetLength());
    EXPECT_EQ(KSystem::KString(L"local_space"), *options[2]);
    pItem->SetParameterReal(SC::CommonSerializer::paramTransparency, 0.3);
    // 0.3 * 256 is 76.8, rounded to 77. The parameter then reads back as 77 / 256, about 0.3008,
    // and not as 0.3.
    EXPECT_EQ(77, pItem->GetInfo().m_nTransparency);
    EXPECT_DOUBLE_EQ(77.0 / 256.0, pItem->GetParameterReal(SC::CommonSerializer::paramTransparency));
    // Without an effector the priority reads 0 and takes nothing.
    K3DCommonEffectorItemSerializer bare(L"bare", &K3DCommonEffectorItemSerializer::s_effectorTable);
    bare.SetParameterInteger(K3DCommonEffectorItemSerializer::paramEffectorPriority, 9);
    EXPECT_EQ(0, bare.GetParameterInteger(K3DCommonEffectorItemSerializer::paramEffectorPriority));
    EXPECT_STREQ(L"効果設定", bare.GetParameterGroupName(1));
}

// Environment map target ------------------------------------------------------------------

// Records, in the item order after the target, whether the scene would
// render the map in this frame's preparation.
class EnvMapProbe : public K3DSceneItem
{
public:
    // The flag asks for the PrepareFrame call below; without it the probe would count nothing.
    EnvMapProbe() { ModifyFlags(flagPrepareFrame, 0); }
    void PrepareFrame(K3DScene *pScene) override
    {
        // Both conditions matter: the map must be set on the scene and still be due for rendering.
        // The probe has to come after the target in the item order to see what the target has just
        // handed over.
        if (pScene->IsDynamicEnvMap() && pScene->IsEnvMapDirty())
            ++m_nRenders;
    }
    int m_nRenders = 0;
};

TEST_F(EffectorItemsTest, EnvironmentMapTargetHandsTheSceneItsMapEveryFrame)
{
    struct Case
    {
        const wchar_t *pwszName;
        std::wstring strParameters;
        int32_t nExpectedWidth;
        // The default 0x3FC0 has bits 6 to 13 set. The layered row adds bit 16 and drops bit 8 for
        // envmap_field: 0x3FC0 - 0x100 + 0x10000 is 0x13EC0.
        uint32_t nExpectedMask;
        int nRendersIn4;
    };
    const Case kCases[] = {
        {L"defaults", L"", 256, 0x3FC0, 4},
        {L"not updated: rendered once", Param(L"update_envmap", L"false"), 256, 0x3FC0, 1},
        {L"layered item is bit 16", Param(L"envmap_layered_item", L"true") + Param(L"envmap_field", L"false"), 256,
         0x13EC0, 4},
        {L"width -1 clamps to 1", Param(L"cubemap_width", L"-1"), 1, 0x3FC0, 4},
        {L"width 10^6 clamps to 4096", Param(L"cubemap_width", L"1000000"), 4096, 0x3FC0, 4},
    };
    for (const Case &c : kCases)
    {
        SCOPED_TRACE(c.pwszName);
        PlayChildren(Element(L"envmap_target", L"env", Param(L"position", Vec(1, 2, 3)) + c.strParameters));
        auto *pEnv = ItemOf<K3DCubeEnvironmentMapSerializer>(L"env");
        ASSERT_NE(nullptr, pEnv);
        EXPECT_EQ(c.nExpectedWidth, pEnv->GetParameterInteger(K3DCubeEnvironmentMapSerializer::paramCubemapWidth));
        // The images are square, so the one width parameter, once clamped, gives the height as
        // well.
        EXPECT_EQ(c.nExpectedWidth, pEnv->GetMapHeight());
        EnvMapProbe probe;
        // Added after the play, so it follows the target in the composition. It lives on the
        // stack, and the composition keeps its address until RemoveItem.
        Comp().AddItem(&probe);
        for (int i = 0; i < 4; ++i)
        {
            Prepare();
            Finish();
        }
        // With updates on the map is due in all four frames; with them off just the first frame
        // renders it and the scene keeps the result.
        EXPECT_EQ(c.nRendersIn4, probe.m_nRenders);
        K3DScene::EnvMapGeneration record;
        EXPECT_TRUE(m_run->Scene().GetEnvMapGeneration(record));
        EXPECT_EQ(c.nExpectedMask, record.nClassMask);
        EXPECT_EQ(0x4000000u, record.nPassFlags);
        EXPECT_DOUBLE_EQ(3.0, record.vPosition.z);
        EXPECT_TRUE(m_run->Scene().IsDynamicEnvMap());
        // Must happen before the probe goes out of scope at the end of this pass, as the
        // composition would otherwise hold a dead address.
        Comp().RemoveItem(&probe);
    }
}

TEST_F(EffectorItemsTest, EnvironmentMapReplacedImageAndDetachedView)
{
    PlayChildren(Element(L"envmap_target", L"env", Param(L"update_envmap", L"false")));
    auto *pEnv = ItemOf<K3DCubeEnvironmentMapSerializer>(L"env");
    ASSERT_NE(nullptr, pEnv);
    EnvMapProbe probe;
    Comp().AddItem(&probe);
    Prepare();
    Finish();
    Prepare();
    Finish();
    // Two frames with updates off give one rendering. This is the base for the count of 2 after
    // the width has changed.
    EXPECT_EQ(1, probe.m_nRenders);
    // A new width replaces the images: the map is rendered again, once.
    pEnv->SetParameterInteger(K3DCubeEnvironmentMapSerializer::paramCubemapWidth, 64);
    Prepare();
    Finish();
    Prepare();
    Finish();
    EXPECT_EQ(2, probe.m_nRenders);
    EXPECT_EQ(64, pEnv->GetMapWidth());
    // A cube-map texture on the device only, of 32 bits; the depth image of
    // the depth format.
    KGLImageBuffer *pColor = pEnv->GetColorImage().GetImageBuffer();
    ASSERT_NE(nullptr, pColor);
    // The stored flags are translated by kglUnmapBufferFlags before the bit is tested; flagsBuffer
    // is not compared directly.
    EXPECT_EQ(0x80u, (uint32_t)(kglUnmapBufferFlags((uint32_t)pColor->flagsBuffer) & 0x80));
    EXPECT_EQ(nullptr, pColor->ptrBuffer);
    EXPECT_EQ(32u, pColor->depth);
    EXPECT_EQ(64, pEnv->GetColorImage().GetImageSize().w);
    EXPECT_EQ((uint32_t)formatDepth, pEnv->GetDepthImage().GetImageFormat());
    // Detaching the view clears the target; the next frame sets it again.
    pEnv->DetachSecondaryView(&m_run->Scene());
    EXPECT_FALSE(m_run->Scene().IsDynamicEnvMap());
    Prepare();
    EXPECT_TRUE(m_run->Scene().IsDynamicEnvMap());
    Finish();
    // Disabled: the scene has no target.
    pEnv->SetEnabled(false);
    Prepare();
    // The frame before left its target on the scene, so this also shows that a disabled item takes
    // its target away and does not just stop setting it.
    EXPECT_FALSE(m_run->Scene().IsDynamicEnvMap());
    Finish();
    Comp().RemoveItem(&probe);
    EXPECT_TRUE(pEnv->IsParameterEnabled(0));
    EXPECT_FALSE(pEnv->IsParameterEnabled(5));
    EXPECT_TRUE(pEnv->IsParameterEnabled(13));
    EXPECT_FALSE(pEnv->IsParameterEnabled(16));
    EXPECT_STREQ(L"環境マップ反映対象", pEnv->GetParameterGroupName(2));
}

} // namespace

namespace {

// Six frame-buffer images named for the log, and a context drawing with
// the device.
struct Buffers
{
    // The pointers refer to the images in the same object, so a copy of the struct would still
    // point at the first one. The context knows the images by address, so the struct has to stay
    // in place while the context logs.
    KGLImage images[6];
    KGLImageObject *pointers[6];
    explicit Buffers(EffectContext &context)
    {
        for (int i = 0; i < 6; ++i)
        {
            pointers[i] = &images[i];
            context.m_names[&images[i]] = "buffer" + std::to_string(i);
        }
    }
};

// Deferred light --------------------------------------------------------------------------

TEST_F(EffectorItemsTest, DelayLightFadesWithTheCameraDistance)
{
    struct Case
    {
        // The fade is (cutoff - distance) / fade-out length, held within 0 and 1: (10000 - 9950) /
        // 100 is 0.5, 9900 gives 1, and 50 would give 99.5 and stays at 1. The drawing's
        // transparency is 256 * (1 - fade), so 0.5 gives 128.
        double rDistance;
        bool bRegistered;
        double rFade;
        uint32_t nTransparency;
    };
    const Case kCases[] = {{9950, true, 0.5, 128}, {10000, false, 0.0, 0}, {9900, true, 1.0, 0}, {50, true, 1.0, 0}};
    PlayChildren(Element(L"delay_light", L"l", Param(L"light_brightness", L"1")));
    auto *pLight = ItemOf<K3DDelayLightSerializer>(L"l");
    ASSERT_NE(nullptr, pLight);
    // The table above is worked out for these two defaults and has to be changed with them.
    EXPECT_DOUBLE_EQ(10000.0, pLight->GetParameterReal(K3DDelayLightSerializer::paramCutoffDistance));
    EXPECT_DOUBLE_EQ(100.0, pLight->GetParameterReal(K3DDelayLightSerializer::paramFadeoutDistance));
    Log log;
    EffectDevice device(log);
    EffectContext context(log, "main");
    context.m_pDevice = &device;
    Buffers buffers(context);
    for (const Case &c : kCases)
    {
        SCOPED_TRACE(testing::Message() << "distance " << c.rDistance);
        // The light has no position parameter and stands at the origin, so an eye at -d on the z
        // axis is d away.
        SetCameraEye(K3DVector(0, 0, -c.rDistance));
        Prepare();
        const auto &above = m_run->Scene().GetSortedPostEffectors();
        EXPECT_EQ(c.bRegistered ? 1u : 0u, above.GetLength());
        EXPECT_DOUBLE_EQ(c.rFade, pLight->GetFade());
        // The log goes on over the cases, so without this a draw line from an earlier distance
        // could answer for the present one.
        log.clear();
        // Called even when the light is not registered: the draw has to hold back by itself at a
        // fade of 0.
        pLight->GetLightEffector().DrawLayer(&m_run->Scene(), &context, buffers.pointers, 6, nullptr);
        EXPECT_EQ(c.rFade > 0, Contains(log, Text("main draw buffer3 t %u", c.nTransparency)));
        Finish();
    }
}

TEST_F(EffectorItemsTest, DelayLightPassHandsTheShaderItsLightInViewSpace)
{
    PlayChildren(Element(L"delay_light", L"l",
                         Param(L"position", Vec(30, -40, 100)) + Param(L"light_type", L"spot") +
                             Param(L"light_direction", Vec(0, 1, 1)) + Param(L"light_brightness", L"0.5") +
                             Param(L"light_color", Vec(255, 128, 300)) + Param(L"write_emission", L"true")));
    auto *pLight = ItemOf<K3DDelayLightSerializer>(L"l");
    ASSERT_NE(nullptr, pLight);
    // Red is the high byte and blue the low one. 255 and 128 give FF and 80, and 300 is cut to
    // 255.
    EXPECT_EQ(0xFF80FFu, pLight->GetLightEntry().rgbColor);
    // A slanted view, because with an unturned camera a position that was never rotated into view
    // space could look right.
    Camera()->SetEye(K3DVector(5, 6, -7));
    Camera()->SetTarget(K3DVector(20, 0, 90));
    // The first scale multiplies the light's brightness: 0.5 * 2.0 is the 1.0 expected at the
    // shader.
    m_run->Scene().SetLightScales(2.0, 1.0);
    Prepare();
    Log log;
    EffectDevice device(log);
    EffectContext context(log, "main");
    context.m_pDevice = &device;
    Buffers buffers(context);
    // Two extra targets attached beforehand stand for a caller's own. The pass draws with one of
    // its own and has to put both of these back.
    KGLImage kept[2];
    KGLImageObject *keptPointers[2] = {&kept[0], &kept[1]};
    context.AttachMultiTargetImages(keptPointers, 2);
    // Drops the line that the attachment above wrote, so the log below holds the pass alone.
    log.clear();
    pLight->GetLightEffector().DrawLayer(&m_run->Scene(), &context, buffers.pointers, 6, nullptr);
    // The reference: the same view rotation and translation of the scene.
    const K3DMatrix &R = m_run->Scene().GetViewMatrix();
    const K3DVector &t = m_run->Scene().GetViewVector();
    const double p[3] = {30, -40, 100}, d[3] = {0, 1, 1};
    K3DVector pv, dv;
    // The scene's view turns a point by R and then takes t away. A direction is turned but not
    // moved, so t does not come into it.
    R.TransformVector(pv, K3DVector(p[0], p[1], p[2]));
    R.TransformVector(dv, K3DVector(d[0], d[1], d[2]));
    const K3DLightEntry &e = device.m_pLight->m_light;
    EXPECT_NEAR(pv.x - t.x, e.vecPosition.x, 1e-3);
    // The shader's y axis points the other way, so y changes its sign in position and direction; x
    // and z do not. The direction (0, 1, 1) goes through with its length and is not normalised.
    EXPECT_NEAR(-(pv.y - t.y), e.vecPosition.y, 1e-3);
    EXPECT_NEAR(pv.z - t.z, e.vecPosition.z, 1e-3);
    EXPECT_NEAR(dv.x, e.vecDirection.x, 1e-5);
    EXPECT_NEAR(-dv.y, e.vecDirection.y, 1e-5);
    EXPECT_NEAR(dv.z, e.vecDirection.z, 1e-5);
    EXPECT_FLOAT_EQ(1.0f, e.fpBrightness);
    EXPECT_EQ(6u, e.typeLight);
    // The whole log is compared, so the order counts: the settings come before the shader is
    // switched on, and the flush comes before the caller's two targets return, so that pending
    // drawing still goes to the pass's own.
    const Log expected = {"main extra targets 1", "light",
                          "diffusion 1 1",        "air 0.1 10",
                          "perspective",          "targets 6",
                          "main shader on",       "main draw buffer3 t 0",
                          "main flush",           "main extra targets 2",
                          "main shader off"};
    EXPECT_EQ(expected, log);
    ASSERT_EQ(2u, context.m_targets.size());
    EXPECT_EQ(&kept[1], context.m_targets[1]);
    Finish();
}

TEST_F(EffectorItemsTest, DelayLightDrawsOnlyWithItsShaderBrightnessAndSixBuffers)
{
    struct Case
    {
        const char *pszName;
        bool bShader;
        // Null leaves the parameter out of the document, so the item keeps its default brightness
        // of 0 and has nothing to draw.
        const wchar_t *pwszBrightness;
        uint32_t nBuffers;
        bool bDrawn;
    };
    const Case kCases[] = {
        {"defaults: brightness 0", true, nullptr, 6, false},
        {"no shader: nothing, no message", false, L"1", 6, false},
        // The pass reads the specular buffer 5.
        {"four buffer ids", true, L"1", 4, false},
        {"five buffer ids", true, L"1", 5, false},
        {"six buffer ids", true, L"1", 6, true},
    };
    for (const Case &c : kCases)
    {
        SCOPED_TRACE(c.pszName);
        PlayChildren(Element(L"delay_light", L"l",
                             c.pwszBrightness != nullptr ? Param(L"light_brightness", c.pwszBrightness) : L""));
        auto *pLight = ItemOf<K3DDelayLightSerializer>(L"l");
        ASSERT_NE(nullptr, pLight);
        Prepare();
        Log log;
        EffectDevice device(log, c.bShader);
        EffectContext context(log, "main");
        context.m_pDevice = &device;
        Buffers buffers(context);
        // The array has six valid pointers in each case; nBuffers alone says how many the pass may
        // use, and five is still one too few for index 5.
        pLight->GetLightEffector().DrawLayer(&m_run->Scene(), &context, buffers.pointers, c.nBuffers, nullptr);
        EXPECT_EQ(c.bDrawn, Contains(log, "main draw buffer3 t 0"));
        // An empty log is more than a missing draw line: the pass must decide before its first
        // call to shader or context, so that nothing is left half set.
        if (!c.bDrawn)
        {
            EXPECT_TRUE(log.empty());
        }
        Finish();
    }
}

TEST_F(EffectorItemsTest, DelayLightSpotConeAndAvailability)
{
    PlayChildren(Element(L"delay_light", L"l", L""));
    auto *pLight = ItemOf<K3DDelayLightSerializer>(L"l");
    ASSERT_NE(nullptr, pLight);
    EXPECT_EQ(0.0f, pLight->GetLightEntry().fpAngle);
    EXPECT_EQ(0x2Cu, pLight->GetLightEffector().GetLayerChannels());
    EXPECT_EQ(10, pLight->GetParameterInteger(K3DCommonEffectorItemSerializer::paramEffectorPriority));
    const double kDegree = 3.14159265358979323846 / 180.0;
    pLight->SetParameterReal(K3DDelayLightSerializer::paramGradation, 30);
    // The gradation was set first, so changing the angle has to work out the gradation's value
    // again from the stored 30 degrees.
    pLight->SetParameterReal(K3DDelayLightSerializer::paramAngle, 40);
    EXPECT_FLOAT_EQ((float)std::cos(40 * kDegree), pLight->GetLightEntry().fpAngle);
    // The light falls off between an inner cone of 40 - 30 = 10 degrees and the outer one of 40,
    // and the entry holds the difference of the cosines: about 0.985 - 0.766 = 0.219.
    EXPECT_FLOAT_EQ((float)(std::cos(10 * kDegree) - std::cos(40 * kDegree)), pLight->GetLightEntry().fpGradation);
    pLight->SetParameterReal(K3DDelayLightSerializer::paramGradation, 50);
    // A gradation of 50 is wider than the angle of 40. The inner cone stops at 0 degrees, whose
    // cosine is 1, instead of becoming negative.
    EXPECT_FLOAT_EQ((float)(1.0 - std::cos(40 * kDegree)), pLight->GetLightEntry().fpGradation);
    // Point: no direction, angle or gradation; spot: all of them.
    struct Row
    {
        int nIndex;
        bool bPoint, bSpot;
    };
    const Row kRows[] = {{0, true, true},   {1, false, false}, {6, true, true},   {17, false, false},
                         {30, true, true},  {31, false, true}, {32, true, true},  {33, false, true},
                         {34, false, true}, {21, true, true},  {12, false, false}};
    for (const wchar_t *pwszType : {L"point", L"spot"})
    {
        // The type changes on the same item, so availability has to follow the present type and
        // not the one at loading.
        pLight->SetParameterString(K3DDelayLightSerializer::paramLightType, pwszType);
        const bool bSpot = pwszType[0] == L's';
        for (const Row &r : kRows)
            EXPECT_EQ(bSpot ? r.bSpot : r.bPoint, pLight->IsParameterEnabled(r.nIndex)) << "index " << r.nIndex;
    }
    pLight->SetParameterString(K3DDelayLightSerializer::paramLightType, L"area");
    // "area" is unknown, so the spot set last in the loop stays. Its stored number 6 is also what
    // the shader gets as typeLight.
    EXPECT_STREQ(L"spot", pLight->GetParameterString(K3DDelayLightSerializer::paramLightType));
    EXPECT_EQ(6, pLight->GetParameterInteger(K3DDelayLightSerializer::paramLightType));
}

// Screen-space global illumination ---------------------------------------------------------

class SSGITest : public EffectorItemsTest
{
protected:
    void SetUp() override
    {
        EffectorItemsTest::SetUp();
        // The work image has the size of the frame; the expected rectangles of 1280 by 720 and its
        // half, 640 by 360, follow from it.
        m_work.CreateImage(1280, 720, formatARGB, 32, 0, 1, 0);
    }
    K3DSSGlobalIlluminationSerializer *PlayGI(const std::wstring &strParameters)
    {
        PlayChildren(Element(L"ssgi_effect", L"gi", strParameters));
        // Set after the play, as the images belong to the scene that was just played. The pointer
        // array is a member, so it lasts as long as the test.
        m_run->Scene().SetExtraImages(m_pWork, 1);
        return ItemOf<K3DSSGlobalIlluminationSerializer>(L"gi");
    }
    KGLImage m_work;
    KGLImageObject *m_pWork[1] = {&m_work};
};

TEST_F(SSGITest, RegistrationCountsAndSamplingScale)
{
    struct Case
    {
        const char *pszName;
        std::wstring strParameters;
        bool bRegistered;
        // Lines that must be in the log, in whatever place; further lines are allowed.
        std::vector<std::string> lines;
    };
    // A ratio of 0.004 counts as none, and with both there the effect is not registered. One ratio
    // above it is enough: GI then runs with 0 samples. Scale 2 halves both sides, so a quarter of
    // the pixels is worked on and the composer scales it up by 2.
    const Case kCases[] = {
        {"both ratios 0.004", Param(L"ao_blend_ratio", L"0.004") + Param(L"gi_blend_ratio", L"0.004"), false, {}},
        {"GI 0 with AO 0.5 runs with no GI samples",
         Param(L"gi_blend_ratio", L"0"),
         true,
         {"ao count 32", "gi count 0", "blend 0.5 0", "main draw work t 0 rect 1280 720"}},
        {"500 AO samples pass as 200", Param(L"ao_sampling_count", L"500"), true, {"ao count 200", "gi count 16"}},
        {"sampling scale 2 covers a quarter",
         Param(L"sampling_scale", L"2"),
         true,
         {"offscreen target 0 0 640 360", "offscreen draw buffer0 t 0 scale 0.5 0.5", "composer scale 2 2",
          "main draw work t 0 rect 640 360", "3way 0"}},
    };
    for (const Case &c : kCases)
    {
        SCOPED_TRACE(c.pszName);
        auto *pGI = PlayGI(c.strParameters);
        ASSERT_NE(nullptr, pGI);
        Prepare();
        EXPECT_EQ(c.bRegistered ? 1u : 0u, m_run->Scene().GetSortedPostEffectors().GetLength());
        Log log;
        EffectDevice device(log);
        EffectContext context(log, "main");
        context.m_pDevice = &device;
        // The log then says "work" for this image, which the expected draw lines rely on.
        context.m_names[&m_work] = "work";
        Buffers buffers(context);
        // An effect that was not registered is not drawn here either; its row has no lines, so the
        // list length is its whole check.
        if (c.bRegistered)
            pGI->GetGIEffector().DrawLayer(&m_run->Scene(), &context, buffers.pointers, 6, nullptr);
        for (const std::string &line : c.lines)
            EXPECT_TRUE(Contains(log, line)) << line;
        Finish();
    }
}

TEST_F(SSGITest, StoredValuesAreClampedToWhatTheDrawCanUse)
{
    auto *pGI = PlayGI(Param(L"sampling_scale", L"7") + Param(L"ao_sampling_count", L"-5") +
                       Param(L"gi_sampling_count", L"100000") + Param(L"panorama_size", L"100000"));
    ASSERT_NE(nullptr, pGI);
    EXPECT_EQ(2, pGI->GetParameterInteger(K3DSSGlobalIlluminationSerializer::paramSamplingScale));
    EXPECT_EQ(0, pGI->GetParameterInteger(K3DSSGlobalIlluminationSerializer::paramAOSamplingCount));
    EXPECT_EQ(200, pGI->GetParameterInteger(K3DSSGlobalIlluminationSerializer::paramGISamplingCount));
    // The panorama is three views wide: 3 * 5461 is 16383, one less than 16384, where 5462 would
    // go past it. At the other end 3 is raised to 16.
    EXPECT_EQ(5461, pGI->GetParameterInteger(K3DSSGlobalIlluminationSerializer::paramPanoramaSize));
    pGI->SetParameterInteger(K3DSSGlobalIlluminationSerializer::paramSamplingScale, 0);
    EXPECT_EQ(1, pGI->GetParameterInteger(K3DSSGlobalIlluminationSerializer::paramSamplingScale));
    pGI->SetParameterInteger(K3DSSGlobalIlluminationSerializer::paramPanoramaSize, 3);
    EXPECT_EQ(16, pGI->GetParameterInteger(K3DSSGlobalIlluminationSerializer::paramPanoramaSize));
    // Panorama class k is mask bit 6 + k.
    pGI->SetParameterBool(K3DSSGlobalIlluminationSerializer::paramFirstPanoramaClass + 10, false);
    // Index 42 is the one just switched off, first class + 10, and 43 is its neighbour, which must
    // keep its bit. By the rule above they stand for mask bits 16 and 17.
    EXPECT_FALSE(pGI->GetParameterBool(42));
    EXPECT_TRUE(pGI->GetParameterBool(43));
    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_TRUE(pGI->GetParameterOptions(K3DSSGlobalIlluminationSerializer::paramSamplingScale, options));
    EXPECT_EQ(2u, options.GetLength());
}

TEST_F(SSGITest, OffscreenContextFollowsTheDevice)
{
    auto *pGI = PlayGI(L"");
    ASSERT_NE(nullptr, pGI);
    Prepare();
    Log log;
    EffectDevice first(log), second(log);
    EffectContext context(log, "main");
    Buffers buffers(context);
    // The same device twice and then another one: the second draw has to use the offscreen context
    // of the first, and the change of device has to make a new one.
    for (EffectDevice *pDevice : {&first, &first, &second})
    {
        context.m_pDevice = pDevice;
        pGI->GetGIEffector().DrawLayer(&m_run->Scene(), &context, buffers.pointers, 6, nullptr);
    }
    EXPECT_EQ(1, first.m_nRenderers);
    EXPECT_EQ(1, second.m_nRenderers);
    // A missing composer shader skips the effect.
    EffectDevice partial(log, true, true, false);
    context.m_pDevice = &partial;
    // Cleared so that the empty log below speaks for the device with the missing shader alone,
    // after three draws that did log.
    log.clear();
    pGI->GetGIEffector().DrawLayer(&m_run->Scene(), &context, buffers.pointers, 6, nullptr);
    EXPECT_TRUE(log.empty());
    Finish();
}

// Records the panorama's views instead of rendering them.
class PanoramaProbe : public K3DSSGlobalIlluminationSerializer
{
public:
    struct Seen
    {
        PanoramaView view;
        K3DVector vDirection;
    };
    std::vector<Seen> m_seen;

protected:
    void RenderPanoramaView(K3DScene *, K3DRenderContextInterface *, const PanoramaView &view) override
    {
        // Taken while the view is being rendered, since one camera serves the three views and is
        // turned from one to the next.
        K3DVector d = GetPanoramaCamera().GetTarget();
        d -= GetPanoramaCamera().GetEye();
        m_seen.push_back({view, d});
    }
};

TEST_F(SSGITest, PanoramaRendersThreeTurnedViews)
{
    PlayChildren(L"");
    Log log;
    EffectDevice device(log);
    auto *pRenderer = new EffectContext(log, "scene");
    pRenderer->m_pDevice = &device;
    m_run->Scene().GetMainContext().AttachRenderer(pRenderer, true);
    Prepare();
    // Not part of the played composition, so preparing the frame does not call it; the test calls
    // RenderPanorama itself, after Prepare has given the scene its camera.
    PanoramaProbe probe;
    probe.SetParameterBool(K3DSSGlobalIlluminationSerializer::paramMakePanorama, true);
    probe.RenderPanorama(&m_run->Scene());
    // Three views of 256 stand side by side, so colour and depth images are 768 wide and 256 high.
    EXPECT_EQ(768, probe.GetPanoramaImage(0).GetImageSize().w);
    EXPECT_EQ(256, probe.GetPanoramaImage(1).GetImageSize().h);
    EXPECT_EQ(768, probe.GetPanoramaDepth().GetImageSize().w);
    ASSERT_EQ(3u, probe.m_seen.size());
    const double kAngles[3] = {120, 0, -120};
    // The middle view has 0x60000 on top of the flags that the two outer ones share.
    const uint32_t kFlags[3] = {0x4000000, 0x4060000, 0x4000000};
    const double kPi = 3.14159265358979323846;
    for (int i = 0; i < 3; ++i)
    {
        const auto &s = probe.m_seen[i];
        EXPECT_EQ(i * 256, (int)s.view.viewport.x);
        EXPECT_EQ(256, (int)s.view.viewport.w);
        EXPECT_EQ(kFlags[i], s.view.nRenderFlags);
        // Bits 6 to 17, the twelve panorama classes, are all on by default.
        EXPECT_EQ(0x3FFC0u, s.view.nClassMask);
        // The camera looks along +z with its top -y: a turn about y.
        const double a = kAngles[i] * kPi / 180.0;
        // The camera looks at a point 100 away, so the turned direction has length 100. View 0 at
        // 120 degrees has x = -86.6 and z = -50, and the middle view has 0 and 100.
        EXPECT_NEAR(100 * std::sin(a), -s.vDirection.x, 1e-9) << "view " << i;
        EXPECT_NEAR(100 * std::cos(a), s.vDirection.z, 1e-9) << "view " << i;
    }
    Finish();
    // Both ratios at the threshold: no panorama in pass 4.
    PanoramaProbe idle;
    idle.SetParameterBool(K3DSSGlobalIlluminationSerializer::paramMakePanorama, true);
    idle.SetParameterReal(K3DSSGlobalIlluminationSerializer::paramAOBlendRatio, 0.004);
    idle.SetParameterReal(K3DSSGlobalIlluminationSerializer::paramGIBlendRatio, 0.004);
    idle.OnPostUpdate(&m_run->Scene(), 4);
    EXPECT_TRUE(idle.m_seen.empty());
    // A width of 0 means that the images were not even made, so an effect without weight costs no
    // memory for them.
    EXPECT_EQ(0, idle.GetPanoramaImage(0).GetImageSize().w);
}

TEST_F(SSGITest, FramePreparationRendersThePanoramaInItsOwnPass)
{
    auto *pGI = PlayGI(Param(L"make_panorama", L"true") + Param(L"panorama_size", L"64"));
    ASSERT_NE(nullptr, pGI);
    Log log;
    EffectDevice device(log);
    auto *pRenderer = new EffectContext(log, "scene");
    pRenderer->m_pDevice = &device;
    // Has to come after the play, which makes the scene, and before Prepare, which draws the
    // panorama through this renderer.
    m_run->Scene().GetMainContext().AttachRenderer(pRenderer, true);
    Prepare();
    // Size 64 from the document gives 3 * 64 = 192, so the panorama was made during Prepare
    // without a call from the test.
    EXPECT_EQ(192, pGI->GetPanoramaImage(0).GetImageSize().w);
    EXPECT_EQ(64, pGI->GetPanoramaDepth().GetImageSize().h);
    EXPECT_EQ(1u, m_run->Scene().GetSortedPostEffectors().GetLength());
    Finish();
}

// Glow and depth of field ------------------------------------------------------------------

TEST_F(EffectorItemsTest, GlowDefaultsAndSource)
{
    PlayChildren(Element(L"glow_effector", L"g", L""));
    auto *pGlow = ItemOf<K3DGlowEffectSerializer>(L"g");
    ASSERT_NE(nullptr, pGlow);
    EXPECT_DOUBLE_EQ(12.0, pGlow->GetParameterReal(K3DGlowEffectSerializer::paramGlowGauss));
    EXPECT_DOUBLE_EQ(2.0, pGlow->GetParameterReal(K3DGlowEffectSerializer::paramSamplingScale));
    EXPECT_DOUBLE_EQ(1.0, pGlow->GetParameterReal(K3DGlowEffectSerializer::paramGlowBrightness));
    EXPECT_DOUBLE_EQ(1.0, pGlow->GetParameterReal(K3DGlowEffectSerializer::paramEffectAlpha));
    EXPECT_EQ(20, pGlow->GetParameterInteger(K3DCommonEffectorItemSerializer::paramEffectorPriority));
    EXPECT_STREQ(L"emission", pGlow->GetParameterString(K3DGlowEffectSerializer::paramGlowSource));
    EXPECT_EQ(0x2u, pGlow->GetGlowEffector().GetLayerChannels());
    pGlow->SetParameterString(K3DGlowEffectSerializer::paramGlowSource, L"composed");
    // Just emission needs a channel of its own, 0x2; the composed picture asks for none.
    EXPECT_EQ(0u, pGlow->GetGlowEffector().GetLayerChannels());
    pGlow->SetParameterString(K3DGlowEffectSerializer::paramGlowSource, L"Emission");
    // Names are compared with their case, so "Emission" is unknown and the setting stays.
    // "composed" was chosen first because the default would look the same as an accepted name.
    EXPECT_STREQ(L"composed", pGlow->GetParameterString(K3DGlowEffectSerializer::paramGlowSource));
}

TEST_F(EffectorItemsTest, DepthOfFieldFocusesOnTheItemAlongTheView)
{
    PlayChildren(Element(L"dof_effector", L"d", Param(L"position", Vec(300, 0, 500))));
    auto *pDepth = ItemOf<K3DDepthOfFieldEffectSerializer>(L"d");
    ASSERT_NE(nullptr, pDepth);
    EXPECT_FLOAT_EQ(1000.0f, pDepth->GetDepthEffector().GetFocusDepth());
    EXPECT_EQ(22, pDepth->GetParameterInteger(K3DCommonEffectorItemSerializer::paramEffectorPriority));
    EXPECT_TRUE(pDepth->IsParameterEnabled(0));
    // Without a camera the focal distance keeps its value.
    pDepth->OnPostUpdate(&m_run->Scene(), 2);
    EXPECT_FLOAT_EQ(1000.0f, pDepth->GetDepthEffector().GetFocusDepth());
    Prepare();
    // The distance is measured along the view: the item at (300, 0, 500) gives 500, while the
    // straight line from the camera would be about 583.
    EXPECT_FLOAT_EQ(500.0f, pDepth->GetDepthEffector().GetFocusDepth());
    EXPECT_EQ(1u, m_run->Scene().GetSortedEffectors().GetLength());
    Finish();
    pDepth->SetParameterReal(K3DDepthOfFieldEffectSerializer::paramFarDepth, 3000);
    EXPECT_DOUBLE_EQ(3000.0, pDepth->GetParameterReal(K3DDepthOfFieldEffectSerializer::paramFarDepth));
    pDepth->SetParameterReal(K3DDepthOfFieldEffectSerializer::paramNearDepth, 700);
    // Far is read again after near has changed, as setting the one must not move the other.
    EXPECT_DOUBLE_EQ(3000.0, pDepth->GetParameterReal(K3DDepthOfFieldEffectSerializer::paramFarDepth));
    EXPECT_DOUBLE_EQ(700.0, pDepth->GetParameterReal(K3DDepthOfFieldEffectSerializer::paramNearDepth));
    EXPECT_DOUBLE_EQ(4.0, pDepth->GetParameterReal(K3DDepthOfFieldEffectSerializer::paramBlurGauss));
}

} // namespace

namespace {

// Curtain ---------------------------------------------------------------------------------

typedef K3DCurtainEffectSerializer Curtain;

// Counts its advances.
class CountingController : public SC::Controller
{
public:
    // Keeps a reference, so the counter has to outlive the controller, which belongs to the item
    // once it is added.
    explicit CountingController(int &nCount) : Controller(L"counting"), m_nCount(nCount) {}
    void Advance(K3DScene *, SC::ItemSerializer *, int32_t) override { ++m_nCount; }
    int &m_nCount;
};

class CurtainTest : public EffectorItemsTest
{
protected:
    // A composition of 20 frames a second: one step of its clock per
    // 50 ms frame.
    Curtain *PlayCurtain(const std::wstring &strParameters = L"")
    {
        // Written out here because the frame rate matters: 20 frames a second make 50 ms per
        // frame, the step that Frame passes. The document has no camera, so these tests update the
        // scene and do not prepare it.
        Play(L"<scene><compositions><composition id=\"main\" total_frames=\"100000\" frames_per_sec=\"20\" "
             L"frame_scale=\"1\"><space id=\"\"><children>" +
             Element(L"shading_effector", L"c", strParameters) +
             L"</children></space></composition></compositions></scene>");
        return ItemOf<Curtain>(L"c");
    }
    // One frame of the scene's update.
    void Frame(int n = 1)
    {
        for (int i = 0; i < n; ++i)
            m_run->Scene().Update(50);
    }
    // The arguments come in another order than the fields: blur stands second in the struct and
    // fade last. The two values between blur and colour stay 0.
    static Curtain::EffectState State(uint32_t nFlags, int32_t nFade, uint32_t rgb = 0, float fpGauss = 0)
    {
        return Curtain::EffectState{nFlags, fpGauss, 0, 0, rgb, nFade};
    }
};

// The weighted colour as the item mixes it: every channel × weight / 256.
uint32_t Scaled(uint32_t rgb, int w)
{
    // Works on the four bytes by themselves and rounds down: 0xFF * 128 / 256 is 127, so white at
    // half weight is 0x7F7F7F7F. Alpha is scaled like the colours, and weight 256 changes nothing.
    uint32_t out = 0;
    for (int s = 0; s < 32; s += 8)
        out |= ((((rgb >> s) & 0xFF) * (uint32_t)w) >> 8) << s;
    return out;
}

TEST_F(CurtainTest, FlashFadesInAndOut)
{
    Curtain *pCurtain = PlayCurtain();
    ASSERT_NE(nullptr, pCurtain);
    pCurtain->AddFlash(0xFFFFFFFFu, 100, 200);
    Frame();
    // After 50 of 100 ms the fade-in is at half, so the weight is 128.
    EXPECT_EQ(Scaled(0xFFFFFFFFu, 128), pCurtain->GetFlashColor());
    Frame(3);
    // At 200 ms the fade-out has run 100 of its 200 ms, which gives 128 again. At 300 ms, two
    // frames on, the flash is over and leaves the queue.
    EXPECT_EQ(Scaled(0xFFFFFFFFu, 128), pCurtain->GetFlashColor());
    EXPECT_TRUE(pCurtain->HasFlashes());
    Frame(2);
    EXPECT_FALSE(pCurtain->HasFlashes());
    EXPECT_EQ(0u, pCurtain->GetFlashColor());
}

TEST_F(CurtainTest, ZeroTimesDivideByNothing)
{
    struct Case
    {
        const char *pszName;
        uint32_t nIn, nOut;
        uint32_t rgbAt50;
        bool bLeftAt50;
    };
    // After one frame of 50 ms a side of 100 ms stands at half, weight 128, whichever side it is.
    // A side of 0 ms is passed over without a division, and after 100 ms the three cases are over.
    const Case kCases[] = {
        {"both zero: gone at once", 0, 0, 0, false},
        {"no fade-in: full weight first", 0, 100, Scaled(0xFF00FF00u, 128), true},
        {"no fade-out: over after the fade-in", 100, 0, Scaled(0xFF00FF00u, 128), true},
    };
    for (const Case &c : kCases)
    {
        SCOPED_TRACE(c.pszName);
        Curtain *pCurtain = PlayCurtain();
        pCurtain->AddFlash(0xFF00FF00u, c.nIn, c.nOut);
        Frame();
        EXPECT_EQ(c.rgbAt50, pCurtain->GetFlashColor());
        EXPECT_EQ(c.bLeftAt50, pCurtain->HasFlashes());
        Frame();
        EXPECT_FALSE(pCurtain->HasFlashes());
    }
    // A transition of no duration takes its target when the delay is over.
    Curtain *pCurtain = PlayCurtain();
    // Duration comes first and delay second: nothing may change at 50 ms, and at 100 ms the fade
    // is at once 200 and the entry is gone.
    pCurtain->AddTransition(State(Curtain::stateFade, 200), 0, 100);
    Frame();
    EXPECT_EQ(0, pCurtain->GetFade());
    Frame();
    EXPECT_EQ(200, pCurtain->GetFade());
    EXPECT_FALSE(pCurtain->HasTransitions());
}

TEST_F(CurtainTest, TransitionsRunAfterTheirDelayAndChainFromTheirStart)
{
    Curtain *pCurtain = PlayCurtain();
    pCurtain->AddTransition(State(Curtain::stateFade, 256), 1000, 500);
    Frame(10);
    // At 500 ms the delay is just over, so the fade is still at its start.
    EXPECT_EQ(0, pCurtain->GetFade());
    Frame(10);
    // At 1000 ms, 500 of the 1000 ms have run: half of 256 is 128. The entry stays until 1500 ms,
    // which is why it is still there after 29 frames.
    EXPECT_EQ(128, pCurtain->GetFade());
    Frame(9);
    EXPECT_TRUE(pCurtain->HasTransitions());
    Frame();
    EXPECT_EQ(256, pCurtain->GetFade());
    EXPECT_FALSE(pCurtain->HasTransitions());
    // The second entry starts from the fade current when it was added (64),
    // not from the end of the first.
    pCurtain->SetParameterReal(Curtain::paramCurtainFade, 0.25);
    pCurtain->AddTransition(State(Curtain::stateFade, 256), 100, 0);
    pCurtain->AddTransition(State(Curtain::stateFade, 0), 100, 200);
    Frame(5);
    // Delays count from the adding: the second entry waits 200 ms and at 250 ms has run 50 of its
    // 100. Halfway from 64 to 0 is 32; a start from the first entry's 256 would give 128.
    EXPECT_EQ(32, pCurtain->GetFade());
    pCurtain->ClearTransitions();
    EXPECT_FALSE(pCurtain->HasTransitions());
}

TEST_F(CurtainTest, CurtainParametersAndInterpolation)
{
    Curtain *pCurtain = PlayCurtain();
    // White with alpha 0, so the curtain does not show until the alpha is set.
    EXPECT_EQ(0x00FFFFFFu, pCurtain->GetCurtainColor());
    EXPECT_EQ(0u, pCurtain->GetCurtainEffector().GetLayerChannels());
    pCurtain->SetParameterReal(Curtain::paramCurtainAlpha, 1.0);
    EXPECT_EQ(0xFFFFFFFFu, pCurtain->GetCurtainColor());
    pCurtain->SetParameterVector(Curtain::paramCurtainColor, K3DVector(10, 20, 300));
    // The colour parameter writes the lower three bytes and leaves the alpha byte alone; 300 is
    // cut to 255.
    EXPECT_EQ(0xFF0A14FFu, pCurtain->GetCurtainColor());
    EXPECT_DOUBLE_EQ(1.0, pCurtain->GetParameterReal(Curtain::paramCurtainAlpha));
    pCurtain->SetParameterReal(Curtain::paramCurtainFade, 0.5);
    EXPECT_EQ(128, pCurtain->GetFade());
    pCurtain->SetParameterReal(Curtain::paramCurtainFade, 7.0);
    EXPECT_EQ(256, pCurtain->GetFade());
    pCurtain->SetParameterReal(Curtain::paramCurtainAlpha, std::nan(""));
    // A NaN alpha is stored as 0, and the colour set before stays.
    EXPECT_EQ(0x000A14FFu, pCurtain->GetCurtainColor());
    // The channel mix at t = 0.5: weight 128 each side, saturated sums.
    const Curtain::EffectState a{31, 2.0f, 1.0f, 0.5f, 0x80FF4021u, 10};
    const Curtain::EffectState b{15, 4.0f, 3.0f, 1.0f, 0xFFFF20F0u, 250};
    Curtain::EffectState out;
    Curtain::Interpolate(a, b, 0.5f, out);
    uint32_t expected = 0;
    for (int s = 0; s < 32; s += 8)
    {
        // Each side is rounded down before the sum, so the expected value has to do the same: the
        // top byte is 64 + 127 = 191, and two times 0xFF would give 254.
        const uint32_t c = ((((a.rgbCurtain >> s) & 0xFF) * 128) >> 8) + ((((b.rgbCurtain >> s) & 0xFF) * 128) >> 8);
        // The limit keeps a sum above 255 from running into the next channel.
        expected |= std::min(c, 255u) << s;
    }
    EXPECT_EQ(expected, out.rgbCurtain);
    // 32000 + 1280 is 33280, and / 256 gives 130.
    EXPECT_EQ((128 * 250 + 128 * 10) / 256, out.nFade);
    EXPECT_FLOAT_EQ(3.0f, out.fpGauss);
    EXPECT_FLOAT_EQ(2.0f, out.fpBrightness);
    // The flags are not mixed as numbers: halfway between 31 and 15 would be 23.
    EXPECT_EQ(15u, out.nFlags);
    Curtain::EffectState state;
    pCurtain->GetState(state);
    EXPECT_EQ(31u, state.nFlags);
    EXPECT_FLOAT_EQ(12.0f, state.fpGauss);
    // The flags say which fields are taken over. Just the blur flag is set, so the fade of 99 is
    // ignored and 256 stays.
    pCurtain->SetState(State(Curtain::stateGauss, 99, 0, 3.0f));
    EXPECT_DOUBLE_EQ(3.0, pCurtain->GetParameterReal(Curtain::paramGauss));
    EXPECT_EQ(256, pCurtain->GetFade());
}

TEST_F(CurtainTest, OneAdvancePerFrameThoughTheSceneCallsEveryEntry)
{
    Curtain *pCurtain = PlayCurtain();
    int nAdvances = 0;
    pCurtain->AddController(new CountingController(nAdvances));
    // The effector in the scene's own list too: the scene's update calls
    // its advance as well.
    m_run->Scene().AddEffector(static_cast<KSystem::KObject *>(&pCurtain->GetCurtainEffector()));
    // The flash lasts 300 ms, six frames of 50. If the further calls below also counted as time,
    // it would be over early.
    pCurtain->AddFlash(0xFFFFFFFFu, 100, 200);
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_TRUE(pCurtain->HasFlashes()) << "frame " << i;
        m_run->Scene().Update(50);
        // The scene's update has already stepped the item in this frame, so this call and the
        // effector's own update after it must add nothing.
        pCurtain->UpdateControllers(&m_run->Scene(), 50);
        pCurtain->GetCurtainEffector().Update(&m_run->Scene(), 50);
    }
    EXPECT_FALSE(pCurtain->HasFlashes());
    EXPECT_EQ(6, nAdvances);
    // The effector is a part of the item, so the scene's list should not keep its address after
    // the test.
    m_run->Scene().RemoveAllEffectors();
    // An item that no scene updates advances through the other entries.
    Curtain loose;
    loose.AddFlash(0xFFFFFFFFu, 0, 100);
    // No scene steps this item, so here both entries do count: 50 ms leave half of the fade-out,
    // and the effector's update brings the 100 ms that end the flash.
    loose.UpdateControllers(nullptr, 50);
    EXPECT_EQ(Scaled(0xFFFFFFFFu, 128), loose.GetFlashColor());
    loose.GetCurtainEffector().Update(nullptr, 50);
    EXPECT_FALSE(loose.HasFlashes());
}

TEST_F(CurtainTest, FlashesAddedFromAnotherThreadWhileTheSceneSteps)
{
    Curtain *pCurtain = PlayCurtain();
    // Set after the last AddFlash, so a loop that sees it true knows that no further flash will
    // come.
    std::atomic<bool> bDone{false};
    std::thread adder([&] {
        // A flash lasts 20 + 20 = 40 ms, less than one frame of 50, so the step after its adding
        // removes it and the queue cannot grow without end.
        for (int i = 0; i < 10000; ++i)
            pCurtain->AddFlash(0x40404040u, 20, 20);
        bDone = true;
    });
    // Bounded: the adder finishes long before this many frames.
    for (int i = 0; i < 100000 && !bDone; ++i)
        Frame();
    // The thread has to be over before the last step and the checks, which expect a queue that no
    // one else is filling.
    adder.join();
    EXPECT_TRUE(bDone);
    // Flashes added after the loop's last step are still waiting, and this frame clears them.
    Frame();
    EXPECT_FALSE(pCurtain->HasFlashes());
    EXPECT_EQ(0u, pCurtain->GetFlashColor());
}

} // namespace
