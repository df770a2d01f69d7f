// The "light" item: the parameters offered by light type, the spot
// cosines, the ambient colour dimmed by its brightness, the kind word with
// its shadow-map bit, the shadow-map block and the guarded setters.
#include <gtest/gtest.h>

#include "threed/composer/k3d_composer_light.h"
#include "threed/composer/k3d_composition_manager.h"

#include <cmath>
#include <memory>
#include <string>

using namespace KovaraGL;
typedef K3DSceneComposer SC;
typedef SC::LightSerializer Light;

namespace {

const double kPi = 3.14159265358979323846;

std::unique_ptr<Light> NewLight(const wchar_t *pwszType)
{
    std::unique_ptr<Light> light(new Light);
    light->SetParameterString(Light::paramLightType, pwszType);
    return light;
}

} // namespace

// Which rows each type offers: the spot angles only for "spot", the shadow
// map only for "vector", the direction for vector, spot and fog lights.
TEST(ComposerLight, OfferedParametersFollowTheType)
{
    struct Case
    {
        const wchar_t *type;
        bool brightness, direction, attenuation, spot, shadow;
    } cases[] = {
        {L"ambient", true, false, false, false, false}, {L"ambient_mul", false, false, false, false, false},
        {L"vector", true, true, false, false, true},    {L"point", true, false, true, false, false},
        {L"spot", true, true, true, true, false},       {L"fog", true, true, false, false, false},
    };
    for (const Case &c : cases)
    {
        std::unique_ptr<Light> light = NewLight(c.type);
        EXPECT_EQ(std::wstring(c.type), light->GetParameterString(Light::paramLightType));
        EXPECT_EQ(c.brightness, light->IsParameterEnabled(21)) << c.type;
        EXPECT_EQ(c.direction, light->IsParameterEnabled(22)) << c.type;
        EXPECT_EQ(c.attenuation, light->IsParameterEnabled(23)) << c.type;
        EXPECT_EQ(c.spot, light->IsParameterEnabled(24)) << c.type;
        EXPECT_EQ(c.spot, light->IsParameterEnabled(25)) << c.type;
        for (int i = 26; i <= 42; ++i)
            EXPECT_EQ(c.shadow, light->IsParameterEnabled(i)) << c.type << " " << i;
        for (int i : {0, 6, 12, 18, 19, 20})
            EXPECT_TRUE(light->IsParameterEnabled(i)) << c.type << " " << i;
        for (int i : {1, 5, 7, 11, 17})
            EXPECT_FALSE(light->IsParameterEnabled(i)) << c.type << " " << i;
    }
    std::unique_ptr<Light> light(new Light);
    EXPECT_EQ(std::wstring(L"light_shadowmap"), light->GetParameterName(26));
    EXPECT_EQ(std::wstring(L"shadowmap_cascade_distance"), light->GetParameterName(42));
    EXPECT_EQ(43, light->GetParameterCount());
}

TEST(ComposerLight, SpotCosinesAndAmbientColour)
{
    std::unique_ptr<Light> spot = NewLight(L"spot");
    spot->SetParameterReal(Light::paramAngle, 40);
    spot->SetParameterReal(Light::paramGradation, 50);
    const double c40 = std::cos(40 * kPi / 180);
    EXPECT_NEAR(c40, spot->GetLightEntry().fpAngle, 1e-6);
    EXPECT_NEAR(1 - c40, spot->GetLightEntry().fpGradation, 1e-6);
    EXPECT_DOUBLE_EQ(40, spot->GetParameterReal(Light::paramAngle));

    std::unique_ptr<Light> ambient = NewLight(L"ambient");
    ambient->SetParameterVector(Light::paramLightColor, K3DVector(255, 128, 0));
    ambient->SetParameterReal(Light::paramBrightness, 0.5);
    EXPECT_EQ(0x7F4000u, ambient->GetLightEntry().rgbColor);
    EXPECT_EQ(0xFF8000u, ambient->GetColorAsSet());
    // Other types show the colour as set.
    ambient->SetParameterString(Light::paramLightType, L"point");
    EXPECT_EQ(0xFF8000u, ambient->GetLightEntry().rgbColor);
}

// The kind word: the type's code with bit 31 while the shadow map is on; an
// unknown name or an index outside the table keeps the type.
TEST(ComposerLight, KindWordAndGuardedSetters)
{
    std::unique_ptr<Light> light = NewLight(L"vector");
    EXPECT_EQ(2u, light->GetLightEntry().typeLight);
    light->SetParameterBool(Light::paramShadowMap, true);
    EXPECT_EQ(0x80000002u, light->GetLightEntry().typeLight);
    light->SetParameterString(Light::paramLightType, L"torch");
    EXPECT_EQ(2, light->GetParameterInteger(Light::paramLightType));
    for (int n : {7, 6, -1, 1000000})
    {
        light->SetParameterInteger(Light::paramLightType, n);
        EXPECT_EQ(2, light->GetParameterInteger(Light::paramLightType)) << n;
        EXPECT_EQ(0x80000002u, light->GetLightEntry().typeLight) << n;
    }
    light->SetParameterInteger(Light::paramLightType, 4);
    EXPECT_EQ(0x80000006u, light->GetLightEntry().typeLight);

    // Shadow-map sides outside 1..8192 keep the previous value.
    light->SetParameterInteger(Light::paramShadowMapWidth, 1024);
    for (int n : {0, -5, 8193, 1 << 30})
    {
        light->SetParameterInteger(Light::paramShadowMapWidth, n);
        light->SetParameterInteger(Light::paramShadowMapHeight, n);
    }
    EXPECT_EQ(1024, light->GetShadowMapSettings().nWidth);
    EXPECT_EQ(0, light->GetShadowMapSettings().nHeight);
}

// Every row of the shadow-map block lands in its settings word.
TEST(ComposerLight, ShadowMapBlockFromTheParameters)
{
    std::unique_ptr<Light> light = NewLight(L"vector");
    light->GetShadowMapSettings().nFlags = 0;
    light->SetParameterInteger(27, 512);
    EXPECT_EQ(1u, light->GetShadowMapSettings().nFlags);
    light->SetParameterInteger(28, 256);
    light->SetParameterInteger(37, 1);
    for (int i : {29, 30, 32, 33, 34, 35, 36, 38, 39, 40, 41, 42})
        light->SetParameterReal(i, i + 0.5);
    light->SetParameterBool(31, true);
    const auto &s = light->GetShadowMapSettings();
    EXPECT_EQ(3u, s.nFlags);
    EXPECT_EQ(512, s.nWidth);
    EXPECT_EQ(256, s.nHeight);
    EXPECT_EQ(1, s.nCascadeCount);
    const float expected[] = {
        s.fpPixelDensity,   s.fpDistance,          s.fpCameraStdDistance, s.fpPersNear,      s.fpPersFar,
        s.fpErrorPrecision, s.fpErrorSubPrecision, s.fpCascadeRatio,      s.fpCascadeLength, s.fpCascadeLengthOffset,
        s.fpCascadeDepth,   s.fpCascadeDistance};
    const int rows[] = {29, 30, 32, 33, 34, 35, 36, 38, 39, 40, 41, 42};
    for (int i = 0; i < 12; ++i)
    {
        EXPECT_FLOAT_EQ((float)(rows[i] + 0.5), expected[i]) << rows[i];
        EXPECT_DOUBLE_EQ((double)(float)(rows[i] + 0.5), light->GetParameterReal(rows[i])) << rows[i];
    }
    light->SetParameterBool(31, false);
    EXPECT_EQ(1u, light->GetShadowMapSettings().nFlags);
    EXPECT_FALSE(light->GetParameterBool(31));
}

// The manager creates the item by its type word.
TEST(ComposerLight, CreatedByTypeWord)
{
    K3DCompositionManager manager;
    std::unique_ptr<SC::ItemSerializer> item(manager.CreateItem(L"light"));
    ASSERT_NE(nullptr, item);
    EXPECT_NE(nullptr, dynamic_cast<Light *>(item.get()));
    EXPECT_EQ(std::wstring(L"light"), item->GetTypeId());
}
