// The view of a shadow-casting light: the record SetupShadowMapView fills
// for vector and point lights, the three calls it makes on the context, its
// failures, and the view rotation GetShadowMapViewMatrix recovers.
#include "threed/model/k3d_shadow_map_view.h"

#include "../support/recording_render_context.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>

using namespace KovaraGL;
using threed_test::RecordingRenderContext;

namespace {

K3DLightEntry Light(uint32_t typeLight, const K3DVector &vPosition, const K3DVector &vDirection)
{
    K3DLightEntry light{};
    light.typeLight = typeLight;
    light.vecPosition = K3DFloatVector4(vPosition, 1.0);
    light.vecDirection = K3DFloatVector4(vDirection, 0.0);
    return light;
}

double Gap(const K3DFloatVector4 &a, const K3DVector &b)
{
    return std::fmax(std::fabs(a.x - b.x), std::fmax(std::fabs(a.y - b.y), std::fabs(a.z - b.z)));
}

// A record full of 0xAB bytes, to see what the set-up writes.
void Scribble(ShadowMapInfo &info)
{
    std::memset(static_cast<void *>(&info), 0xAB, sizeof(info));
}

K3DVector Column(const K3DMatrix &m, int i)
{
    const double *p = &m.m00 + i;
    return K3DVector(p[0], p[3], p[6]);
}

} // namespace

TEST(ShadowMapView, VectorAndPointLights)
{
    struct Row
    {
        const char *pszCase;
        uint32_t typeLight;
        K3DVector vPosition, vDirection, vFocus;
        double screen, eye, zoom, nearLimit;
        // Expected: the eye, the ray, zPersScreen, zPersScale, zPersNear.
        K3DVector vEye, vRay;
        float zScreen, zScale, zNear;
    };
    // One light a row.
    // clang-format off
    const Row rows[] = {
        {"vector light, zero direction", lightTypeVector, {}, {0, 0, 0}, {1, 2, 3}, 500, 10, 2, 1,
         {1, 2, 3}, {0, 0, 0}, 0, 0.5f, 0},
        // 0.25·|focus − eye| = 2.5 bounds a near limit above it.
        {"vector light", lightTypeVector | lightShadowMapping, {}, {0, 0, 2}, {1, 2, 3}, 500, 10, 4, 5,
         {1, 2, -7}, {0, 0, 1}, 0, 0.25f, 2.5f},
        {"vector light, slanted", lightTypeVector, {}, {3, -4, 0}, {0, 0, 0}, 500, 20, 0.5, -1,
         {-12, 16, 0}, {0.6, -0.8, 0}, 0, 2, -1},
        {"point light", lightTypePoint, {0, -10, 0}, {}, {0, 0, 0}, 500, 0, 1, 50,
         {0, -10, 0}, {0, 1, 0}, 500, 1, 2.5f},
        {"point light, small near limit", lightTypePoint, {0, -10, 0}, {}, {0, 0, 0}, 500, 0, 1, 1,
         {0, -10, 0}, {0, 1, 0}, 500, 1, 1},
        // 0.25·zPersScreen = 125 bounds the near limit first.
        {"point light, far focus", lightTypePoint, {0, 0, 0}, {}, {600, 0, 800}, 500, 0, 1, 200,
         {0, 0, 0}, {0.6, 0, 0.8}, 500, 1, 125},
    };
    // clang-format on
    for (const Row &row : rows)
    {
        RecordingRenderContext renderer;
        ShadowMapInfo info;
        Scribble(info);
        const K3DLightEntry light = Light(row.typeLight, row.vPosition, row.vDirection);
        ASSERT_EQ(0, SetupShadowMapView(info, &renderer, light, row.vFocus, 512, 256, row.screen, row.eye, row.zoom,
                                        row.nearLimit, 300, -3, 4))
            << row.pszCase;
        EXPECT_LT(Gap(info.vLight, row.vEye), 1e-5) << row.pszCase;
        // The stored ray is the third axis: +Z when there is no direction.
        const bool flagNoRay = row.vRay.Absolute() == 0;
        EXPECT_LT(Gap(info.vRay, flagNoRay ? K3DVector(0, 0, 1) : row.vRay), 1e-6) << row.pszCase;
        EXPECT_EQ(row.zScreen, info.zPersScreen) << row.pszCase;
        EXPECT_FLOAT_EQ(row.zScale, info.zPersScale) << row.pszCase;
        EXPECT_FLOAT_EQ(row.zNear, info.zPersNear) << row.pszCase;
        EXPECT_EQ(300.0f, info.zPersFar);
        EXPECT_EQ(0.125f, info.fpFixErrorGap) << "2 to the fixed-gap exponent";
        EXPECT_EQ(16.0f, info.fpVarErrorGap) << "2 to the variable-gap exponent";
        const uint32_t zero[4] = {};
        EXPECT_EQ(0, std::memcmp(zero, info.nReserved, sizeof(zero))) << row.pszCase;
        EXPECT_EQ(0.0f, info.vLight.w + info.vRay.w + info.vTarget.w + info.vAxisX.w + info.vAxisY.w);

        // L turns the ray onto +Z; the axes and the ray are the columns of
        // its inverse.
        K3DMatrix mL(K3DVector(1, 1, 1));
        mL.RotateToDirection(row.vRay);
        const K3DMatrix mR = mL.Inverse();
        EXPECT_LT(Gap(info.vAxisX, Column(mR, 0)), 1e-6) << row.pszCase;
        EXPECT_LT(Gap(info.vAxisY, Column(mR, 1)), 1e-6) << row.pszCase;
        EXPECT_LT(Gap(info.vRay, Column(mR, 2)), 1e-6) << row.pszCase;
        if (flagNoRay)
        {
            EXPECT_EQ(0, std::fabs(mL.m00 - 1) + std::fabs(mL.m11 - 1) + std::fabs(mL.m22 - 1)) << "L stays I";
        }
        // The shadow image's corner: eye + ray·zPersScreen − axisX·256 −
        // axisY·128.
        const K3DVector x = Column(mR, 0), y = Column(mR, 1);
        const K3DVector vCorner(row.vEye.x + row.vRay.x * row.zScreen - x.x * 256 - y.x * 128,
                                row.vEye.y + row.vRay.y * row.zScreen - x.y * 256 - y.y * 128,
                                row.vEye.z + row.vRay.z * row.zScreen - x.z * 256 - y.z * 128);
        EXPECT_LT(Gap(info.vTarget, vCorner), 1e-3) << row.pszCase;

        // The context: projection screen, z clip range, camera (L, L·eye).
        ASSERT_EQ(3u, renderer.m_calls.size()) << row.pszCase;
        EXPECT_EQ(K3DFloatVector(256, 128, row.zScreen), renderer.m_vScreen) << row.pszCase;
        EXPECT_EQ(static_cast<double>(info.zPersScale), renderer.m_zScale);
        EXPECT_EQ(1.0, renderer.m_pixelAspect);
        std::ostringstream clip;
        clip << "SetZClipRange(" << +static_cast<double>(info.zPersNear) << ", 300)";
        EXPECT_EQ(clip.str(), renderer.m_calls[1]) << row.pszCase;
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR((&mL.m00)[i], (&renderer.m_camera.m00)[i], 1e-12) << row.pszCase;
        K3DVector vCamera;
        mL.TransformVector(vCamera, row.vEye);
        EXPECT_LT(Gap(K3DFloatVector4(renderer.m_vCamera, 0), vCamera), 1e-5) << row.pszCase;

        // The view matrix recovered from the record is L, up to the floats.
        K3DMatrix recovered;
        GetShadowMapViewMatrix(info, recovered);
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR((&mL.m00)[i], (&recovered.m00)[i], 1e-6) << row.pszCase;
    }
}

TEST(ShadowMapView, OtherLightsAndNoContextFail)
{
    RecordingRenderContext renderer;
    ShadowMapInfo info;
    const ShadowMapInfo zero{};
    for (uint32_t type : {uint32_t(lightTypeSpot), uint32_t(lightTypeAmbient), uint32_t(lightTypeFog), 0u})
    {
        Scribble(info);
        EXPECT_EQ(1, SetupShadowMapView(info, &renderer, Light(type, {0, 0, -5}, {0, 0, 1}), {}, 64, 64, 100, 10, 1, 1,
                                        100, 0, 0))
            << type;
        EXPECT_EQ(0, std::memcmp(&zero, &info, sizeof(info))) << "the record is left cleared";
    }
    EXPECT_TRUE(renderer.m_calls.empty()) << "the context is untouched";

    Scribble(info);
    ShadowMapInfo before;
    std::memcpy(&before, &info, sizeof(info));
    EXPECT_EQ(3, SetupShadowMapView(info, nullptr, Light(lightTypeVector, {}, {0, 0, 1}), {}, 64, 64, 100, 10, 1, 1,
                                    100, 0, 0));
    EXPECT_EQ(0, std::memcmp(&before, &info, sizeof(info))) << "no context: the record untouched";
}
