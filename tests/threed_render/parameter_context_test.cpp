// The render parameter context: its type queries, the transformation stack
// shared by both faces, lights and shadow maps, optional features, targets,
// meshes and the replay of its state into another context.
#include "common/kovaragl/kgl_image_object.h"

#include "../threed/support/random_rotation.h"
#include "../threed/support/recording_render_context.h"
#include "parameter_context_support.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace KovaraGL;
using namespace threed_render_test;
using threed_test::RecordingRenderContext;

namespace {

// The arguments run column by column: a and b are the first column, c and d the second, tx and ty
// the shift. Affine(2, 0, 0, 2, 5, 6) takes the point (1, 1) to (7, 8).
KGLAffine Affine(float a, float b, float c, float d, float tx, float ty)
{
    KGLAffine r;
    r.a11 = a, r.a21 = b, r.a12 = c, r.a22 = d, r.a13 = tx, r.a23 = ty;
    return r;
}

// Works in double so that the check itself adds hardly any rounding. p and out must not be the
// same array, since out[0] is written before p[0] is read for out[1].
void Map(const KGLAffine &m, const double *p, double *out)
{
    out[0] = m.a11 * p[0] + m.a12 * p[1] + m.a13;
    out[1] = m.a21 * p[0] + m.a22 * p[1] + m.a23;
}

K3DLightEntry LightOf(uint32_t type, uint32_t rgb)
{
    // The braces zero the fields not set here. The brightness of 0.5 is not the 1.0 that
    // CopyParametersTo gives the ambient entry, so the replay test can tell a rebuilt light from a
    // copied one.
    K3DLightEntry light{};
    light.typeLight = type;
    light.rgbColor = rgb;
    light.fpBrightness = 0.5f;
    return light;
}

} // namespace

TEST(RenderParameterContext, AnswersTypeQueriesForBothFaces)
{
    TestParameterContext context;
    EXPECT_STREQ(context.GetClassName(), "KovaraGL::K3DRenderParameterContext");
    const NSLRuntimeClass *kinds[] = {&K3DRenderParameterContext::m_RuntimeClass,
                                      &K3DRenderContextInterface::m_RuntimeClass,
                                      &KGLPaintContextInterface::m_RuntimeClass,
                                      &KSystem::KObject::m_RuntimeClass,
                                      &NSLObject::m_RuntimeClass,
                                      &K3DRenderBufferInterface::m_RuntimeClass};
    for (const NSLRuntimeClass *pClass : kinds)
    {
        EXPECT_TRUE(context.IsKindOf(pClass)) << pClass->m_pszClassName;
    }
    EXPECT_EQ(context.DynamicCast(&K3DRenderParameterContext::m_RuntimeClass), &context);
    // The buffer interface is a second face and need not lie at the start of the object, so the
    // cast has to return the adjusted address, the same one that static_cast yields.
    EXPECT_EQ(context.DynamicCast(&K3DRenderBufferInterface::m_RuntimeClass),
              static_cast<K3DRenderBufferInterface *>(&context));
    // Either face reaches the same stack.
    K3DRenderBufferInterface *pBuffer = &context;
    pBuffer->PushTransformation();
    KGLAffine affine;
    // An empty stack would answer 1 here; the 0 shows that the push made through the buffer
    // interface is seen through the other face.
    EXPECT_EQ(context.CurrentAffine(&affine), 0);
}

TEST(RenderParameterContext, StartsWithTheDefaults)
{
    TestParameterContext context;
    uint32_t rgb = 1;
    double zNear = -1, zFar = -1;
    // Fog distances are set, since CopyParametersTo always hands them on.
    context.GetFog(rgb, zNear, zFar);
    EXPECT_EQ(rgb, 0u);
    EXPECT_EQ(zNear, 0.0);
    EXPECT_EQ(zFar, 10000.0);
    EXPECT_EQ(context.GetPaintFlags(), 0x10u);
    EXPECT_EQ(context.GetShadingFlag(), 0x402u);
    EXPECT_EQ(context.CurrentParallaxView(), -1);
    K3DFloatVector screen;
    double zScale = 0, aspect = 0;
    context.GetProjectionScreen(screen, zScale, aspect);
    EXPECT_EQ(screen.x, 320.f);
    EXPECT_EQ(screen.y, 240.f);
    EXPECT_EQ(screen.z, 512.f);
    const K3DRayTracingParameter &ray = context.RayTracingParameter();
    EXPECT_EQ(ray.nParam0, 0u);
    EXPECT_EQ(ray.fpParam1, 1000.0f);
    EXPECT_EQ(ray.fpParam2, 10000.0f);
    EXPECT_EQ(ray.nParam3, 3u);
    EXPECT_EQ(ray.nParam4, 1u);
    EXPECT_EQ(context.RefractionMap().typeMap, 0x103u);
    EXPECT_EQ(context.AmbientMultiplier(), 0xFFFFFFu);
}

TEST(RenderParameterContext, StackSavesOptionsAndTransformations)
{
    TestParameterContext context;
    KGLAffine affine;
    // Empty stack: identity and 1, transparency 0, pop refused.
    EXPECT_EQ(context.CurrentAffine(&affine), 1);
    EXPECT_FALSE(affine.IsNotIdentity(0));
    EXPECT_EQ(context.CurrentTransparency(), 0);
    EXPECT_EQ(context.PopTransformation(), 1);

    // Push, set, push, set, pop: the value set between the pushes.
    EXPECT_EQ(context.PushTransformation(), 0);
    context.SetShadingFlag(0x11, 0);
    // This push saves 0x11 in the entry below the new one. The pop drops the entry on top and
    // takes the options back from the one now uncovered, which gives 0x11 and not 0x22.
    context.PushTransformation();
    context.SetShadingFlag(0x22, 1);
    EXPECT_EQ(context.PopTransformation(), 0);
    EXPECT_EQ(context.GetShadingFlag(), 0x11u);
    // Popping the last entry keeps the current options.
    context.SetShadingFlag(0x33, 0);
    EXPECT_EQ(context.PopTransformation(), 0);
    EXPECT_EQ(context.GetShadingFlag(), 0x33u);
    EXPECT_EQ(context.PopTransformation(), 1);

    // A pushed entry copies the top; recycled entries come back fresh.
    const KGLAffine a = Affine(2, 0, 0, 2, 5, 6);
    // SetTransformation works on an empty stack too: it makes the bottom entry by itself, without
    // a push.
    context.SetTransformation(a, 40);
    const Color3D color(0x808080, 0x10);
    // The 3D setter fills the matrix, shift and colour of the same entry and leaves its affine
    // alone, since a13 is still 5 after the push below. Transparency is one value for both, so 40
    // is given again.
    context.SetMatrixTransformation(K3DMatrix(K3DVector(2, 3, 4)), K3DVector(1, 2, 3), &color, 40);
    context.PushTransformation();
    context.CurrentAffine(&affine);
    EXPECT_EQ(affine.a13, 5.f);
    EXPECT_EQ(context.CurrentTransparency(), 40);
    context.ResetTransformation();
    EXPECT_EQ(context.CurrentAffine(&affine), 1);
    // The reset gave up the entries that held the scales 2, 3, 4, the colour and the transparency
    // 40. A push on the empty stack must not show any of that: it starts from the identity, a
    // multiplier of 0xFFFFFF, an addend of 0 and transparency 0.
    context.PushTransformation();
    K3DMatrix m;
    K3DVector v;
    Color3D c;
    int32_t t = -1;
    context.GetMatrixTransformation(m, v, &c, &t);
    EXPECT_EQ(m.m00, 1.0);
    EXPECT_EQ(m.m11, 1.0);
    EXPECT_EQ(v.x, 0.0);
    EXPECT_EQ(c.rgbMul, 0xFFFFFFu);
    EXPECT_EQ(c.rgbAdd, 0u);
    EXPECT_EQ(t, 0);
    EXPECT_EQ(context.CurrentAffine(&affine), 0);
    EXPECT_FALSE(affine.IsNotIdentity(0));
}

TEST(RenderParameterContext, ResetRestoresTheBottomEntrysOptions)
{
    TestParameterContext context;
    context.SetShadingFlag(0x44, 0);
    // This push saves 0x44 in the bottom entry, and the second push overwrites that with 0x55. The
    // reset goes back to the bottom entry, so 0x66, set after the last push, is lost.
    context.PushTransformation();
    context.SetShadingFlag(0x55, 0);
    context.PushTransformation();
    context.SetShadingFlag(0x66, 0);
    // The second push saved the options into the bottom entry too.
    context.ResetTransformation();
    EXPECT_EQ(context.GetShadingFlag(), 0x55u);
    context.SetShadingFlag(0x77, 0);
    // With a single push the bottom entry holds 0x77, the options at the time of the push. A reset
    // brings them back, whereas popping the last entry would have kept 0x88.
    context.PushTransformation();
    context.SetShadingFlag(0x88, 0);
    context.ResetTransformation();
    EXPECT_EQ(context.GetShadingFlag(), 0x77u);
}

TEST(RenderParameterContext, AppendAndTransparencyCombine)
{
    TestParameterContext context;
    // The seed fixes the engine's numbers, but a different standard library may turn them into
    // other floats, so the expected points are computed and not stored.
    std::mt19937 random(106);
    std::uniform_real_distribution<float> value(-3, 3);
    for (int round = 0; round < 20; ++round)
    {
        const KGLAffine a =
            Affine(value(random), value(random), value(random), value(random), value(random), value(random));
        const KGLAffine b =
            Affine(value(random), value(random), value(random), value(random), value(random), value(random));
        context.ResetTransformation();
        context.SetTransformation(a, 0);
        context.AppendTransformation(b, 0);
        KGLAffine r;
        context.CurrentAffine(&r);
        const double p[2] = {value(random), value(random)};
        double q[2], expected[2], got[2];
        // The appended transformation acts on a point first and the earlier one after it. With a
        // doubling and b a shift by 3, x = 1 goes to 4 and then to 8; the other order would give
        // 5.
        Map(b, p, q);
        Map(a, q, expected);
        Map(r, p, got);
        EXPECT_NEAR(got[0], expected[0], 1e-4);
        EXPECT_NEAR(got[1], expected[1], 1e-4);
    }
    struct Case
    {
        // Two transparencies combine as 256 - ((256 - top) * (256 - t) >> 8): for 128 and 128 that
        // is 256 - (16384 >> 8) = 192. A t above 256 counts as 256, so 257 and 0xFFFFFFFF both end
        // at 256.
        uint32_t top, t, expected;
    } cases[] = {{128, 128, 192}, {0, 0, 0}, {0, 256, 256}, {128, 257, 256}, {64, 0xFFFFFFFF, 256}};
    for (const Case &c : cases)
    {
        context.ResetTransformation();
        context.SetTransformation(Affine(1, 0, 0, 1, 0, 0), c.top);
        context.AppendTransformation(Affine(1, 0, 0, 1, 0, 0), c.t);
        EXPECT_EQ(context.CurrentTransparency(), static_cast<int>(c.expected)) << c.top << " " << c.t;
        // CombinedTransparency lays t over the top as it stands now, which already has t in it: in
        // the first case 256 - (64 * 128 >> 8) = 224. The expression tests t first because 256 -
        // 257 would wrap in unsigned arithmetic.
        EXPECT_EQ(context.CombinedTransparency(c.t), c.t >= 256 ? 256u : 256 - ((256 - c.expected) * (256 - c.t) >> 8));
    }
    // An empty stack: Append acts as Set.
    context.ResetTransformation();
    context.AppendTransformation(Affine(1, 0, 0, 1, 3, 4), 12);
    EXPECT_EQ(context.CurrentTransparency(), 12);
}

TEST(RenderParameterContext, TransparencyIsClampedTo256)
{
    TestParameterContext context;
    // Script paint code can pass any unsigned value; above 256 the later
    // combinations (256 − t) would wrap.
    context.SetTransformation(Affine(1, 0, 0, 1, 0, 0), 1000);
    EXPECT_EQ(context.CurrentTransparency(), 256);
    EXPECT_EQ(context.CombinedTransparency(0), 256u);
    // Adding 0 keeps full transparency: 256 - (0 * 256 >> 8) = 256. An unclamped 1000 would bring
    // in 256 - 1000, which wraps to 4294966552.
    context.AppendTransformation(Affine(1, 0, 0, 1, 0, 0), 0);
    EXPECT_EQ(context.CurrentTransparency(), 256);
    context.SetMatrixTransformation(IdentityMatrix(), K3DVector(), nullptr, 300);
    EXPECT_EQ(context.CurrentTransparency(), 256);
}

TEST(RenderParameterContext, AddMatrixTransformationComposesColours)
{
    TestParameterContext context;
    const Color3D outer(0x80FF80, 0x000010), inner(0xFF8080, 0x100000);
    context.AddMatrixTransformation(IdentityMatrix(), K3DVector(), &outer, 0);
    // The first call found an empty stack and set its colour; this one is combined onto it. The
    // expected value calls Combine on the outer colour with the inner as argument, and since both
    // carry a multiplier and an addend the order counts. Transparency is 256 - (256 * 128 >> 8) =
    // 128.
    context.AddMatrixTransformation(IdentityMatrix(), K3DVector(), &inner, 128);
    Color3D expected = outer;
    expected.Combine(inner);
    Color3D got;
    EXPECT_TRUE(context.CurrentColorTransform(got));
    EXPECT_EQ(got.rgbMul, expected.rgbMul);
    EXPECT_EQ(got.rgbAdd, expected.rgbAdd);
    EXPECT_EQ(context.CurrentTransparency(), 128);
    context.ResetTransformation();
    EXPECT_FALSE(context.CurrentColorTransform(got));
    EXPECT_EQ(got.rgbMul, 0xFFFFFFu);
}

TEST(RenderParameterContext, LightsSumAmbientAndKeepTheirIndices)
{
    TestParameterContext context;
    // The kinds are mixed on purpose: the index kept in nReserved2[0] must be the place in this
    // table, not the place in the list of its kind. The entries at 3, 5 and 7, whose types are
    // plain numbers, end up in none of the three lists.
    const K3DLightEntry lights[] = {
        LightOf(lightTypeAmbient, 0xFFC00040),
        LightOf(lightTypeVector, 1),
        LightOf(lightTypeAmbient, 0x00800080),
        LightOf(3, 2),
        LightOf(lightTypePoint, 3),
        LightOf(5, 4),
        LightOf(lightTypeSpot | lightShadowMapping, 5),
        LightOf(7, 6),
        LightOf(lightTypeFog, 7),
        LightOf(lightTypeAmbientMul, 0x80402010),
    };
    EXPECT_EQ(context.SetLightEntries(lights, 10), 0);
    // Red 192 + 128 saturates, blue 64 + 128 = 192, the top byte cleared.
    EXPECT_EQ(context.AmbientColor(), 0xFF00C0u);
    // Each byte of the start value 0xFFFFFF is multiplied by the light's byte + 1 and shifted down
    // by 8: the lowest gives 255 * 17 >> 8 = 16. The top byte starts at 0 and stays 0, so the
    // result is 0x402010.
    uint32_t mul = 0;
    for (int shift = 0; shift < 32; shift += 8)
        mul |= ((((0xFFFFFFu >> shift) & 0xFF) * (((0x80402010u >> shift) & 0xFF) + 1)) >> 8) << shift;
    EXPECT_EQ(context.AmbientMultiplier(), mul);
    ASSERT_EQ(context.DirectionalLights().GetLength(), 1u);
    EXPECT_EQ(context.DirectionalLights()[0].nReserved2[0], 1u);
    ASSERT_EQ(context.PointLights().GetLength(), 2u);
    EXPECT_EQ(context.PointLights()[0].nReserved2[0], 4u);
    EXPECT_EQ(context.PointLights()[1].nReserved2[0], 6u);
    // The shadow flag stays in the stored type but has no say in the sorting: the spot light still
    // goes to the point lights, after the one from place 4.
    EXPECT_EQ(context.PointLights()[1].typeLight, lightTypeSpot | lightShadowMapping);
    ASSERT_EQ(context.FogLights().GetLength(), 1u);
    EXPECT_EQ(context.FogLights()[0].nReserved2[0], 8u);
}

TEST(RenderParameterContext, ShadowMapsAreAddedRemovedAndDroppedWithTheLights)
{
    TestParameterContext context;
    KGLImage depth, second;
    ShadowMapInfo info = {};
    info.zPersFar = 9;
    context.SetShadowMap(5, &depth, &info, &second);
    context.SetShadowMap(6, &depth, &info, nullptr);
    // A second map for light 5 is added beside the first and does not replace it, which makes
    // three entries. The null image below then removes both maps of light 5 and leaves that of
    // light 6.
    context.SetShadowMap(5, &second, &info, nullptr);
    ASSERT_EQ(context.ShadowMaps().GetLength(), 3u);
    EXPECT_EQ(context.ShadowMaps()[0].pSecond, &second);
    EXPECT_EQ(context.ShadowMaps()[0].info.zPersFar, 9.f);
    context.SetShadowMap(5, nullptr, nullptr, nullptr);
    ASSERT_EQ(context.ShadowMaps().GetLength(), 1u);
    EXPECT_EQ(context.ShadowMaps()[0].idLight, 6);
    // Setting the lights drops the shadow maps, even with an empty table. A caller must therefore
    // set the lights first and the shadow maps afterwards, as FillParameters does.
    context.SetLightEntries(nullptr, 0);
    EXPECT_EQ(context.ShadowMaps().GetLength(), 0u);
}

TEST(RenderParameterContext, OptionalFeaturesCheckTheirBlockSizes)
{
    TestParameterContext context;
    // Feature, the size it wants (0: the word carries the value).
    struct Case
    {
        int32_t feature;
        uint32_t setSize, getSize;
    } cases[] = {{0, 0, 4}, {1, 56, 56}, {2, 12, 12}, {3, 0, 4}, {4, 0, 4},
                 {5, 0, 4}, {6, 56, 56}, {8, 4, 4},   {9, 4, 4}};
    // The 64 bytes hold the largest block of 56, aligned for the pointer inside EnvMappingParam. A
    // successful read writes into the block, so a later case sets what an earlier one left there;
    // the loop checks the return codes only.
    alignas(8) uint8_t block[64] = {};
    OptionalContextSet set = K3DRenderParameterContext::DefaultOptionSet();
    std::memcpy(block, &set, sizeof(set));
    for (const Case &c : cases)
    {
        for (uint32_t wrong : {0u, 3u, 0xFFFFFFFFu})
        {
            if (wrong != c.setSize && c.setSize != 0)
            {
                EXPECT_EQ(context.SetOptionalFeature(c.feature, 0, block, wrong), 3) << c.feature;
            }
            if (wrong != c.getSize)
            {
                EXPECT_EQ(context.GetOptionalFeature(c.feature, 0, block, wrong), 3) << c.feature;
            }
        }
        if (c.setSize != 0)
        {
            EXPECT_EQ(context.SetOptionalFeature(c.feature, 0, nullptr, c.setSize), 3) << c.feature;
        }
        EXPECT_EQ(context.SetOptionalFeature(c.feature, 0, block, c.setSize), 0) << c.feature;
        EXPECT_EQ(context.GetOptionalFeature(c.feature, 0, block, c.getSize), 0) << c.feature;
    }
    // An unknown feature gives -1 while a wrong size or a missing block gives 3, so a caller can
    // tell the two apart. Feature 7 lies between known ones and has no entry in the table above.
    EXPECT_EQ(context.SetOptionalFeature(7, 0, block, 4), -1);
    EXPECT_EQ(context.GetOptionalFeature(7, 0, block, 4), -1);
    EXPECT_EQ(context.GetOptionalFeature(10, 0, block, 4), -1);

    // Values through the word and the blocks.
    context.SetOptionalFeature(featureSRGB, 5, nullptr, 0);
    uint32_t word = 0;
    EXPECT_EQ(context.GetOptionalFeature(featureSRGB, 0, &word, 4), 0);
    EXPECT_EQ(word, 1u);
    uint8_t byte = 0;
    EXPECT_EQ(context.GetOptionalFeature(featureSRGB, 0, &byte, 1), 0);
    EXPECT_EQ(byte, 1);
    context.SetOptionalFeature(featureDepthMask, depthMaskNoTest, nullptr, 0);
    context.GetOptionalFeature(featureDepthMask, 0, &word, 4);
    EXPECT_EQ(word, 4u);
    const float width = 2.5f;
    context.SetOptionalFeature(featureLineWidth, 0, &width, 4);
    EXPECT_EQ(context.CurrentOptionSet().lineWidth, 2.5f);
    // A context set replaces only the fields its mask names.
    OptionalContextSet partial = {};
    partial.nOptionMask = optionFaceCulling | optionPointSize;
    partial.faceCulling = faceCullingFront;
    partial.pointSize = 7;
    // blendOp is filled in but its bit is not in the mask, so the default must remain. The mask of
    // the stored set stays 255 and is not replaced by that of the partial one.
    partial.blendOp = blendAdd;
    context.SetOptionalFeature(featureContextSet, 0, &partial, 56);
    EXPECT_EQ(context.CurrentOptionSet().faceCulling, faceCullingFront);
    EXPECT_EQ(context.CurrentOptionSet().pointSize, 7.f);
    EXPECT_EQ(context.CurrentOptionSet().blendOp, blendDefault);
    EXPECT_EQ(context.CurrentOptionSet().nOptionMask, 255u);
}

TEST(RenderParameterContext, EnvironmentMapsStoreInversesAndTakeTheirRoutes)
{
    TestParameterContext context;
    K3DFloatMatrix m(2, 4, 0.5);
    // The context stores the inverse and inverts again on reading, so the comparison allows for
    // rounding. The terms off the diagonal make this a real inversion and not three reciprocals;
    // the determinant, 3.96875, is far from 0.
    m.m01 = 0.25f, m.m12 = -1, m.m20 = 0.125f;
    context.SetEnvironmentMappingMatrix(m);
    EnvMappingParam param = {};
    ASSERT_EQ(context.GetOptionalFeature(featureEnvMap, 0, &param, 56), 0);
    const float *a = &param.matMap.m00, *b = &m.m00;
    // The matrix lies in memory as three rows of four floats; the fourth of each row, at 3, 7 and
    // 11, is no matrix element and is skipped.
    for (int i = 0; i < 12; ++i)
        if (i % 4 != 3)
        {
            EXPECT_NEAR(a[i], b[i], 1e-6) << i;
        }

    KGLImage main, extra, refraction;
    // The bits in the type choose the slot: none for the main map, 0x200 for the extra image,
    // envMappingRefraction for the refraction map. Setting one slot must leave the other two as
    // they are.
    context.SetEnvironmentMappingImage(&main, envMappingSphere);
    context.SetEnvironmentMappingImage(&extra, 0x200 | envMappingCube);
    context.SetEnvironmentMappingImage(&refraction, envMappingRefraction | envMappingCube);
    EXPECT_EQ(context.MainEnvironmentMap().pImage, &main);
    EXPECT_EQ(context.MainEnvironmentMap().typeMap, envMappingSphere);
    EXPECT_EQ(context.ExtraEnvironmentImage(), &extra);
    EXPECT_EQ(context.RefractionMap().pImage, &refraction);
    // The extra slot keeps an image only. It was set as a cube, yet the type that comes back is
    // the sphere of the main map.
    context.GetOptionalFeature(featureEnvMap, 0x200, &param, 56);
    EXPECT_EQ(param.pImage, &extra);
    EXPECT_EQ(param.typeMap, envMappingSphere);
    context.GetOptionalFeature(featureEnvMap, 0x100, &param, 56);
    EXPECT_EQ(param.pImage, &refraction);
    // The flag that chose the slot is stored with the type but taken off on reading, so the plain
    // mapping type comes back.
    EXPECT_EQ(param.typeMap, envMappingCube);
    // Setting through the feature: 0x100 adds the refraction flag.
    param.pImage = &main;
    param.typeMap = envMappingViewport;
    param.matMap = K3DFloatMatrix(2, 2, 2);
    context.SetOptionalFeature(featureEnvMap, 0x100, &param, 56);
    EXPECT_EQ(context.RefractionMap().typeMap, envMappingViewport | envMappingRefraction);
    EXPECT_EQ(context.RefractionMap().matInverse.m00, 0.5f);
    param.pImage = &refraction;
    context.SetOptionalFeature(featureEnvMap, 0x200, &param, 56);
    EXPECT_EQ(context.ExtraEnvironmentImage(), &refraction);
    EXPECT_EQ(context.MainEnvironmentMap().pImage, &main);
}

TEST(RenderParameterContext, SameOptionSetComparesTheBorderOnlyWhenItCounts)
{
    const OptionalContextSet base = K3DRenderParameterContext::DefaultOptionSet();
    OptionalContextSet other = base;
    // The mask tells which fields to apply and not what they hold, so two sets that differ in it
    // alone are equal.
    other.nOptionMask = 1;
    EXPECT_TRUE(K3DRenderParameterContext::SameOptionSet(base, other));
    other.opbBorder.rgbBorder = 0x123;
    EXPECT_TRUE(K3DRenderParameterContext::SameOptionSet(base, other));
    OptionalContextSet a = base, b = other;
    // The border colours still differ here. They count once 0x80000 is set, and stop counting when
    // bit 37 is set with it.
    a.nShadingFlags = b.nShadingFlags = 0x80000;
    EXPECT_FALSE(K3DRenderParameterContext::SameOptionSet(a, b));
    a.nShadingFlags = b.nShadingFlags = 0x80000 | (1ull << 37);
    EXPECT_TRUE(K3DRenderParameterContext::SameOptionSet(a, b));
    other = base;
    other.lineWidth = 2;
    EXPECT_FALSE(K3DRenderParameterContext::SameOptionSet(base, other));
    other = base;
    other.depthMask = 1;
    EXPECT_FALSE(K3DRenderParameterContext::SameOptionSet(base, other));
}

TEST(RenderParameterContext, AttachTargetImageIntersectsTheViewport)
{
    KGLImage image;
    ASSERT_EQ(image.CreateImage(64, 32, formatARGB, 32, 0, 1, 0), 0);
    // The viewport is the overlap of the rectangle and the image, 64 by 32. From x = -3 with width
    // 10 the part from 0 to 7 is left, so w is 7; from x = 60 the right edge 70 is cut to 64, so w
    // is 4. A rectangle wholly outside gives 0 and not a negative size, and without an image the
    // rectangle is taken as it is.
    struct Case
    {
        bool flagImage, flagRect;
        KGLImageRect rect, expected;
    } cases[] = {
        {true, false, {}, {0, 0, 64, 32}},
        {true, true, {4, 5, 10, 6}, {4, 5, 10, 6}},
        {true, true, {-3, 2, 10, 4}, {0, 2, 7, 4}},
        {true, true, {60, 2, 10, 4}, {60, 2, 4, 4}},
        {true, true, {2, -5, 4, 10}, {2, 0, 4, 5}},
        {true, true, {2, 30, 4, 10}, {2, 30, 4, 2}},
        {true, true, {100, 100, 5, 5}, {100, 100, 0, 0}},
        {false, true, {7, 8, 9, 10}, {7, 8, 9, 10}},
    };
    for (const Case &c : cases)
    {
        TestParameterContext context;
        EXPECT_EQ(context.AttachTargetImage(c.flagImage ? &image : nullptr, nullptr, c.flagRect ? &c.rect : nullptr),
                  0);
        KGLImageRect view;
        context.GetViewPort(&view);
        EXPECT_EQ(view.w, c.expected.w) << c.rect.x << "," << c.rect.y;
        EXPECT_EQ(view.h, c.expected.h) << c.rect.x << "," << c.rect.y;
        // For an empty overlap only the size is checked; its position is left open.
        if (c.expected.w != 0)
        {
            EXPECT_EQ(view.x, c.expected.x);
            EXPECT_EQ(view.y, c.expected.y);
        }
        // Neither: the viewport stays.
        context.AttachTargetImage(nullptr, nullptr, nullptr);
        KGLImageRect kept;
        context.GetViewPort(&kept);
        EXPECT_EQ(kept.w, view.w);
        EXPECT_EQ(kept.h, view.h);
    }
}

TEST(RenderParameterContext, SelectParallaxViewReattachesTheStereoPair)
{
    KGLImage left, right, zLeft, zRight;
    ASSERT_EQ(left.CreateImage(40, 30, formatARGB, 32, 0, 1, 0), 0);
    ASSERT_EQ(right.CreateImage(40, 30, formatARGB, 32, 0, 1, 0), 0);
    TestParameterContext context;
    // Without a pair only the view is recorded.
    EXPECT_EQ(context.SelectParallaxView(1), 0);
    EXPECT_EQ(context.CurrentParallaxView(), 1);
    EXPECT_EQ(context.GetTargetImage(), nullptr);
    // The attach below picks the image by the view chosen at that time, so the view goes back to 0
    // to begin with the left one.
    context.SelectParallaxView(0);
    const KGLImageRect rect(2, 3, 20, 10);
    EXPECT_EQ(context.AttachStereoTargetImages(&left, &right, &zLeft, &zRight, &rect), 0);
    EXPECT_EQ(context.GetTargetImage(), &left);
    EXPECT_EQ(context.SelectParallaxView(1), 0);
    EXPECT_EQ(context.GetTargetImage(), &right);
    EXPECT_EQ(context.GetTargetZBuffer(), &zRight);
    KGLImageRect view;
    context.GetViewPort(&view);
    EXPECT_EQ(view.x, 2);
    EXPECT_EQ(view.w, 20);
    EXPECT_EQ(view.h, 10);
    context.SelectParallaxView(-1);
    EXPECT_EQ(context.GetTargetImage(), &left);

    // The pair reaches another context; the lists compare.
    TestParameterContext other;
    // The other context chooses its view before it has targets, and the pair it receives is then
    // read with that view: it shows the right image while the source shows the left.
    // HasSameTargets still says yes, so it compares the pairs and not the image in use.
    other.SelectParallaxView(1);
    context.AttachTargetsTo(&other);
    EXPECT_TRUE(other.HasStereoTargets());
    EXPECT_EQ(other.GetTargetImage(), &right);
    EXPECT_TRUE(context.HasSameTargets(&other));
    KGLImageObject *extra[] = {&zLeft};
    other.AttachMultiTargetImages(extra, 1);
    EXPECT_FALSE(context.HasSameTargets(&other));
    uint32_t count = 0;
    EXPECT_EQ(other.GetMultiTargetImages(&count)[0], &zLeft);
    EXPECT_EQ(count, 1u);
    other.DetachTargetImage();
    EXPECT_FALSE(other.HasStereoTargets());
    EXPECT_EQ(other.GetTargetImage(), nullptr);
    other.GetMultiTargetImages(&count);
    EXPECT_EQ(count, 0u);
}

TEST(RenderParameterContext, CopyTargetFromCopiesImagesAndZBuffers)
{
    auto filled = [](KGLImage &image, uint32_t format, uint32_t seed) {
        // ASSERT_EQ returns from the lambda only, so a failed creation marks the test as failed
        // but does not stop it.
        ASSERT_EQ(image.CreateImage(8, 6, format, 32, 0, 1, 0), 0);
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x)
            {
                // The pixels of an image all differ and the seed keeps the images apart: at (3, 2)
                // the source has 0x01010101 + 19 and the destination 0x03030303 + 19. An untouched
                // pixel cannot pass for a copied one.
                const uint32_t pixel = seed * 0x01010101u + static_cast<uint32_t>(y * 8 + x);
                image.SetPixel(x, y, &pixel);
            }
    };
    auto pixel = [](KGLImage &image, int x, int y) {
        uint32_t p = 0;
        image.GetPixel(&p, x, y);
        return p;
    };
    // With 0 both the image and the z buffer are copied, with 1 the image alone, with 2 the z
    // buffer alone. The part left out must keep its old pixels, which is why the checks compare an
    // equality with a bool.
    for (uint32_t flags : {0u, 1u, 2u})
    {
        KGLImage srcImage, srcZ, dstImage, dstZ;
        filled(srcImage, formatARGB, 1);
        filled(srcZ, formatZ, 2);
        filled(dstImage, formatARGB, 3);
        filled(dstZ, formatZ, 4);
        TestParameterContext source, target;
        source.AttachTargetImage(&srcImage, &srcZ, nullptr);
        target.AttachTargetImage(&dstImage, &dstZ, nullptr);
        EXPECT_EQ(target.CopyTargetFrom(&source, flags, 0, 0, nullptr), 0) << flags;
        // The copy finishes the source exactly once, so that drawing still pending there can be
        // part of it.
        EXPECT_EQ(source.m_nFinishes, 1);
        const bool image = flags != 2, z = flags != 1;
        EXPECT_EQ(pixel(dstImage, 3, 2) == pixel(srcImage, 3, 2), image) << flags;
        EXPECT_EQ(pixel(dstZ, 5, 4) == pixel(srcZ, 5, 4), z) << flags;
    }
    TestParameterContext empty, other;
    EXPECT_EQ(empty.CopyTargetFrom(&other, 0, 0, 0, nullptr), 3);
    EXPECT_EQ(empty.CopyTargetFrom(nullptr, 0, 0, 0, nullptr), 3);
}

TEST(RenderParameterContext, DrawMeshSplitsCellsIntoTriangles)
{
    KGLImage image;
    ASSERT_EQ(image.CreateImage(16, 8, formatARGB, 32, 0, 1, 0), 0);
    TestParameterContext context;
    KGLPaintParam param;
    param.nFlags = 0x12;
    // Four points, row by row: (10, 10), (30, 12), (11, 40), (33, 41). They bound one cell.
    // Without a source grid its source corners are those of the image, 16 by 8; a null image is
    // refused with 3.
    const float grid[] = {10, 10, 30, 12, 11, 40, 33, 41};
    EXPECT_EQ(context.DrawMesh(grid, nullptr, 1, 1, param, nullptr, nullptr), 3);
    EXPECT_EQ(context.DrawMesh(grid, nullptr, 1, 1, param, &image, nullptr), 0);
    ASSERT_EQ(context.m_draws.size(), 2u);
    // The bits 0x300 are added for each triangle except the last, which is drawn with the caller's
    // own flags.
    EXPECT_EQ(context.m_draws[0].nFlags, 0x12u | 0x300u);
    EXPECT_EQ(context.m_draws[1].nFlags, 0x12u);
    // Each triangle's affine maps its source corners onto its destination.
    const float source[2][6] = {{0, 0, 16, 0, 0, 8}, {16, 0, 0, 8, 16, 8}};
    // The cell is cut along the diagonal from its top right to its bottom left corner, so both
    // triangles share those two points.
    const float destination[2][6] = {{10, 10, 30, 12, 11, 40}, {30, 12, 11, 40, 33, 41}};
    for (int t = 0; t < 2; ++t)
    {
        EXPECT_EQ(context.m_draws[t].countVertex, 3u);
        EXPECT_FALSE(context.m_draws[t].flagClip);
        for (int k = 0; k < 3; ++k)
        {
            const double p[2] = {source[t][2 * k], source[t][2 * k + 1]};
            double q[2];
            Map(context.m_draws[t].affine, p, q);
            EXPECT_NEAR(q[0], destination[t][2 * k], 1e-3);
            EXPECT_NEAR(q[1], destination[t][2 * k + 1], 1e-3);
            EXPECT_EQ(context.m_draws[t].vertices[2 * k], destination[t][2 * k]);
        }
    }
    // A 3 x 2 grid: twelve triangles, only the last with the caller's flags.
    std::vector<float> big(2 * 4 * 3);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<float>(i * 3 % 17);
    context.m_draws.clear();
    context.DrawMesh(big.data(), big.data(), 3, 2, param, &image, nullptr);
    ASSERT_EQ(context.m_draws.size(), 12u);
    for (size_t i = 0; i < 11; ++i)
        EXPECT_EQ(context.m_draws[i].nFlags, 0x312u);
    EXPECT_EQ(context.m_draws[11].nFlags, 0x12u);
    // A grid whose cell count wraps in 32 bits, or is beyond any picture.
    context.m_draws.clear();
    // 0x10000 * 0x10000 is 4294967296, which is 0 in 32 bits, and 1025 * 1024 is 1049600 cells.
    // The array grid has only eight floats, so both must be refused before points beyond it are
    // read.
    EXPECT_EQ(context.DrawMesh(grid, nullptr, 0x10000, 0x10000, param, &image, nullptr), 3);
    EXPECT_EQ(context.DrawMesh(grid, nullptr, 1025, 1024, param, &image, nullptr), 3);
    EXPECT_TRUE(context.m_draws.empty());
}

TEST(RenderParameterContext, DrawTriangleImageMapsTheSourceTriangle)
{
    TestParameterContext context;
    KGLImage image;
    KGLPaintParam param;
    std::mt19937 random(23106);
    std::uniform_real_distribution<float> value(-100, 100);
    for (int round = 0; round < 50; ++round)
    {
        float src[6], dst[6];
        for (int i = 0; i < 6; ++i)
            src[i] = value(random), dst[i] = value(random);
        context.m_draws.clear();
        EXPECT_EQ(context.DrawTriangleImage(dst, src, param, &image), 7);
        const KGLAffine &a = context.m_draws.at(0).affine;
        for (int k = 0; k < 3; ++k)
        {
            const double p[2] = {src[2 * k], src[2 * k + 1]};
            double q[2];
            Map(a, p, q);
            // The difference is divided by the size of the destination point, which makes 1e-4 a
            // relative bound for points up to 100 in each direction; the 1 avoids a division by
            // nearly 0.
            const double scale = 1 + std::fabs(dst[2 * k]) + std::fabs(dst[2 * k + 1]);
            EXPECT_NEAR(q[0] / scale, dst[2 * k] / scale, 1e-4);
            EXPECT_NEAR(q[1] / scale, dst[2 * k + 1] / scale, 1e-4);
        }
    }
    // A degenerate source is multiplied by D instead of divided by it.
    const float src[6] = {0, 0, 1e-5f, 0, 0, 1e-5f}, dst[6] = {1, 2, 3, 4, 5, 7};
    context.m_draws.clear();
    context.DrawTriangleImage(dst, src, param, &image);
    // D is 1e-10. The first factor is (3 - 1) * 1e-5 times D, about 2e-15, where a division would
    // give 200000. The shift a13 is 1, the x of the first destination point, because the source
    // triangle begins at the origin.
    const float d = 1e-5f * 1e-5f;
    const KGLAffine &a = context.m_draws.at(0).affine;
    EXPECT_FLOAT_EQ(a.a11, (2.0f * 1e-5f) * d);
    EXPECT_FLOAT_EQ(a.a13, 1.0f);
}

namespace {

// A recording renderer that keeps a copy of the light table it is given.
class LightCapture : public RecordingRenderContext
{
public:
    std::vector<K3DLightEntry> m_lights;
    // The table is copied because the caller may build it only for the call. The base class is
    // called as well, so the call keeps its place in the recorded order.
    int SetLightEntries(const K3DLightEntry *pLights, uint32_t count) override
    {
        m_lights.assign(pLights, pLights + count);
        return RecordingRenderContext::SetLightEntries(pLights, count);
    }
};

std::string Name(const std::string &call)
{
    return call.substr(0, call.find('('));
}

void FillParameters(TestParameterContext &source, KGLImage &image)
{
    source.SetPaintFlags(0x1234);
    K3DRayTracingParameter ray;
    ray.nParam0 = 9;
    source.SetRayTracingParameter(&ray);
    source.SetEnvironmentMappingImage(&image, envMappingCube);
    // Scales that are powers of two have exact inverses, 0.5, 0.5 and 0.25, so the later
    // comparison of the stored bytes holds although the matrix is inverted again on its way
    // through the replay.
    source.SetEnvironmentMappingMatrix(K3DFloatMatrix(2, 2, 4));
    source.SetShadingFlag(0x77, 2);
    source.SetOptionalFeature(featureBlendOperation, blendMulColor, nullptr, 0);
    source.SetOptionalFeature(featureSRGB, 1, nullptr, 0);
    source.SetProjectionScreen(K3DFloatVector(100, 50, 700), 2.0, 1.5);
    source.SetCamera(K3DMatrix(K3DVector(1, -1, 1)), K3DVector(3, 4, 5));
    source.SetParallax(0.25, 2.0, 3.0);
    source.SetZClipRange(1.0, 500.0);
    K4DFloatMatrix m0(1, 2, 3, 4), m1(5, 6, 7, 8);
    source.SetPerspectiveMatrix(0, m0, false);
    source.SetPerspectiveMatrix(1, m1, true);
    const K3DLightEntry lights[] = {LightOf(lightTypeAmbient, 0x203040), LightOf(lightTypeFog, 1),
                                    LightOf(lightTypeVector, 2), LightOf(lightTypeAmbientMul, 0x808080),
                                    LightOf(lightTypePoint, 3)};
    source.SetLightEntries(lights, 5);
    ShadowMapInfo info = {};
    info.fpFixErrorGap = 0.5f;
    source.SetShadowMap(3, &image, &info, nullptr);
    source.SetFog(0x112233, 5.0, 50.0);
    source.EnableFog(true);
    source.SelectParallaxView(1);
}

} // namespace

TEST(RenderParameterContext, CopyParametersToReplaysEveryParameterInOrder)
{
    KGLImage image;
    TestParameterContext source;
    FillParameters(source, image);
    LightCapture target;
    source.CopyParametersTo(&target);
    const char *order[] = {"SetPaintFlags",
                           "SetRayTracingParameter",
                           "SetEnvironmentMappingImage",
                           "SetEnvironmentMappingImage",
                           "SetEnvironmentMappingMatrix",
                           "SetOptionalFeature",
                           "SetOptionalFeature",
                           "SetOptionalFeature",
                           "SetProjectionScreen",
                           "SetCamera",
                           "SetParallax",
                           "SetZClipRange",
                           "SetPerspectiveMatrix",
                           "SetPerspectiveMatrix",
                           "SetLightEntries",
                           "SetShadowMap",
                           "SetFog",
                           "EnableFog",
                           "SelectParallaxView"};
    // A different count ends the test here, before the loop and the fixed positions below could
    // read past the end.
    ASSERT_EQ(target.m_calls.size(), std::size(order));
    for (size_t i = 0; i < std::size(order); ++i)
        EXPECT_EQ(Name(target.m_calls[i]), order[i]) << i;
    EXPECT_EQ(target.m_calls[5].substr(0, 24), "SetOptionalFeature(1, 25");
    EXPECT_EQ(target.m_calls[6].substr(0, 24), "SetOptionalFeature(6, 0,");
    EXPECT_EQ(target.m_calls.back(), "SelectParallaxView(1)");
    // The light table: the stored lights at their indices, the ambient sum
    // in the first free entry, the multiplier appended.
    ASSERT_EQ(target.m_lights.size(), 6u);
    EXPECT_EQ(target.m_lights[0].typeLight, lightTypeAmbient);
    EXPECT_EQ(target.m_lights[0].rgbColor, 0x203040u);
    // The ambient light went in with brightness 0.5. The replay sends the sum of the ambient
    // colours instead of the old entry, and that new entry has brightness 1.0.
    EXPECT_EQ(target.m_lights[0].fpBrightness, 1.0f);
    EXPECT_EQ(target.m_lights[1].typeLight, lightTypeFog);
    EXPECT_EQ(target.m_lights[2].typeLight, lightTypeVector);
    EXPECT_EQ(target.m_lights[3].typeLight, 0u);
    EXPECT_EQ(target.m_lights[4].typeLight, lightTypePoint);
    EXPECT_EQ(target.m_lights[5].typeLight, lightTypeAmbientMul);
    EXPECT_EQ(target.m_lights[5].rgbColor, source.AmbientMultiplier());

    // Without a perspective matrix in use: EnablePerspectiveMatrix (false).
    source.EnablePerspectiveMatrix(false);
    RecordingRenderContext plain;
    source.CopyParametersTo(&plain);
    EXPECT_EQ(plain.m_calls[12], "EnablePerspectiveMatrix(false)");
}

TEST(RenderParameterContext, CopyParametersToMakesAnEqualContext)
{
    KGLImage image;
    TestParameterContext source, target;
    FillParameters(source, image);
    source.CopyParametersTo(&target);
    EXPECT_EQ(target.GetPaintFlags(), source.GetPaintFlags());
    EXPECT_EQ(std::memcmp(&target.RayTracingParameter(), &source.RayTracingParameter(), 20), 0);
    EXPECT_EQ(target.MainEnvironmentMap().pImage, source.MainEnvironmentMap().pImage);
    EXPECT_EQ(target.MainEnvironmentMap().typeMap, source.MainEnvironmentMap().typeMap);
    EXPECT_EQ(target.RefractionMap().typeMap, source.RefractionMap().typeMap);
    EXPECT_EQ(std::memcmp(&target.MainEnvironmentMap().matInverse, &source.MainEnvironmentMap().matInverse, 48), 0);
    EXPECT_TRUE(K3DRenderParameterContext::SameOptionSet(target.CurrentOptionSet(), source.CurrentOptionSet()));
    EXPECT_EQ(target.IsSRGBOutput(), source.IsSRGBOutput());
    K3DFloatVector s1, s2;
    double z1, z2, a1, a2;
    source.GetProjectionScreen(s1, z1, a1);
    target.GetProjectionScreen(s2, z2, a2);
    EXPECT_EQ(s1.z, s2.z);
    EXPECT_EQ(z1, z2);
    EXPECT_EQ(a1, a2);
    K3DMatrix c1, c2;
    K3DVector v1, v2;
    source.GetCamera(c1, v1);
    target.GetCamera(c2, v2);
    EXPECT_EQ(std::memcmp(&c1, &c2, sizeof(c1)), 0);
    EXPECT_EQ(v1.z, v2.z);
    double p1[3], p2[3];
    source.GetParallax(p1[0], p1[1], p1[2]);
    target.GetParallax(p2[0], p2[1], p2[2]);
    EXPECT_EQ(std::memcmp(p1, p2, sizeof(p1)), 0);
    double zr1[2], zr2[2];
    source.GetZClipRange(zr1[0], zr1[1]);
    target.GetZClipRange(zr2[0], zr2[1]);
    EXPECT_EQ(zr1[1], zr2[1]);
    EXPECT_EQ(target.IsPerspectiveMatrixEnabled(), source.IsPerspectiveMatrixEnabled());
    for (int view = 0; view < 2; ++view)
    {
        EXPECT_EQ(std::memcmp(&target.StoredPerspectiveMatrix(view), &source.StoredPerspectiveMatrix(view), 64), 0);
    }
    EXPECT_EQ(target.AmbientColor(), source.AmbientColor());
    EXPECT_EQ(target.AmbientMultiplier(), source.AmbientMultiplier());
    const KSystem::KArray<K3DLightEntry> *groups[][2] = {{&source.DirectionalLights(), &target.DirectionalLights()},
                                                         {&source.PointLights(), &target.PointLights()},
                                                         {&source.FogLights(), &target.FogLights()}};
    for (auto &group : groups)
    {
        ASSERT_EQ(group[0]->GetLength(), group[1]->GetLength());
        // The compared bytes include the index in nReserved2, so the lights must come back to
        // their old places, 1 for the fog, 2 for the directional and 4 for the point light,
        // although the replay has rebuilt the table.
        for (uint32_t i = 0; i < group[0]->GetLength(); ++i)
            EXPECT_EQ(std::memcmp(&(*group[0])[i], &(*group[1])[i], sizeof(K3DLightEntry)), 0);
    }
    // One map left shows that the replay sent the lights first; in the other order SetLightEntries
    // would have dropped it.
    ASSERT_EQ(target.ShadowMaps().GetLength(), 1u);
    EXPECT_EQ(std::memcmp(&target.ShadowMaps()[0], &source.ShadowMaps()[0], sizeof(source.ShadowMaps()[0])), 0);
    uint32_t f1, f2;
    double n1, n2, x1, x2;
    source.GetFog(f1, n1, x1);
    target.GetFog(f2, n2, x2);
    EXPECT_EQ(f1, f2);
    EXPECT_EQ(n1, n2);
    EXPECT_EQ(x1, x2);
    EXPECT_EQ(target.IsFogEnabled(), source.IsFogEnabled());
    EXPECT_EQ(target.CurrentParallaxView(), source.CurrentParallaxView());
}

TEST(RenderParameterContext, FrameBracketAndSmallOperations)
{
    TestParameterContext context;
    EXPECT_EQ(context.Begin3DRenderer(1, 2), 0);
    EXPECT_EQ(context.End3DRenderer(0, 0), 0);
    // Ending the 3D part flushes but does not finish; the single finish counted below comes from
    // EndRendering with its flag.
    EXPECT_EQ(context.m_nFlushes, 1);
    EXPECT_EQ(context.EndRendering(endRenderingFinish, nullptr), 0);
    EXPECT_EQ(context.m_nFinishes, 1);
    EXPECT_EQ(context.ExtendedOperation(4, 5), 0);
    EXPECT_EQ(context.CallFunction([](uint32_t v) { return v * 3; }, 7), 21u);
    EXPECT_EQ(context.SetCustomShaderUniform(L"x", 0, nullptr, 0), 1);
    EXPECT_EQ(context.ResetCustomShaderUniform(), 1);
    context.SetOffsetBorderColor(0xABC);
    context.SetOffsetBorderCoefficient(0.5f, 2.f);
    OffsetBorderParam border = {};
    context.GetOptionalFeature(featureOffsetBorder, 0, &border, 12);
    EXPECT_EQ(border.rgbBorder, 0xABCu);
    EXPECT_EQ(border.fpCoefficient[1], 2.f);
    KGLPaintParam params[2];
    KGLImage image;
    KGLImageObject *images[2] = {&image, &image};
    // With a count of 0 null arrays are accepted. With two images the answer is 7, the result of
    // one DrawImage and not the sum of both.
    EXPECT_EQ(context.DrawImages(0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(context.DrawImages(2, params, images, nullptr), 7);
    EXPECT_EQ(context.m_draws.size(), 2u);
    // Temporary objects live until the targets go.
    int deaths = 0;
    // The context takes the object over: the test does not delete it, and the recorder counts its
    // own destruction in deaths. Detaching the targets releases it, and so does the destructor of
    // a context that had no targets.
    context.AddTemporaryObject(static_cast<KGLPaintContextInterface *>(new RecordingRenderContext(&deaths)));
    EXPECT_EQ(context.TemporaryObjectCount(), 1u);
    context.DetachTargetImage();
    EXPECT_EQ(deaths, 1);
    {
        TestParameterContext owner;
        owner.AddTemporaryObject(static_cast<KGLPaintContextInterface *>(new RecordingRenderContext(&deaths)));
    }
    EXPECT_EQ(deaths, 2);
}

// The sphere test of a context that keeps the view serial (derived once per
// change of state) against the recording context's, which reads the state
// on every call: the same answer for every sphere, including radii one ulp
// either side of where the answer turns and the values no plane can decide.
namespace {

K3DMatrix TurnedMatrix(std::mt19937 &random, double scale)
{
    return threed_test::RandomRotation(random) * scale;
}

// The recording context given the parameter context's state, read through
// its queries.
void MirrorState(K3DRenderParameterContext &context, RecordingRenderContext &reference)
{
    // The reference has its own copy of the state and does not follow the context, so this must
    // run again after each change. Colour and transparency are not asked for, hence the two null
    // pointers.
    context.GetViewPort(&reference.m_viewport);
    context.GetProjectionScreen(reference.m_vScreen, reference.m_zScale, reference.m_pixelAspect);
    context.GetCamera(reference.m_camera, reference.m_vCamera);
    context.GetMatrixTransformation(reference.m_transform, reference.m_vTranslation, nullptr, nullptr);
}

// The spheres every state is tried with: random ones around the view, each
// also with the radius where its answer turns (found by bisection on the
// reference) and its neighbours, and the odd values.
std::vector<std::pair<K3DVector, double>> SpheresFor(RecordingRenderContext &reference, std::mt19937 &random)
{
    std::uniform_real_distribution<double> unit(0, 1);
    auto between = [&](double lo, double hi) { return lo + (hi - lo) * unit(random); };
    std::vector<std::pair<K3DVector, double>> spheres;
    const double nan = std::nan(""), inf = INFINITY;
    for (int i = 0; i < 40; ++i)
    {
        const K3DVector vCenter(between(-1500, 1500), between(-1200, 1200), between(-800, 2000));
        spheres.emplace_back(vCenter, between(0, 300));
        // The search needs a radius that answers no and one that answers yes. A centre already in
        // view with radius 0, or still out with 4000, gives no such pair and is left with its
        // random radius.
        double lo = 0, hi = 4000;
        if (reference.IsSphereIntoView(vCenter, lo) || !reference.IsSphereIntoView(vCenter, hi))
            continue;
        // lo answers no and hi answers yes at each step. The loop ends when no double lies between
        // them; the limit of 200 steps only keeps it bounded.
        for (int step = 0; step < 200 && std::nextafter(lo, hi) < hi; ++step)
        {
            const double mid = lo + (hi - lo) / 2;
            (reference.IsSphereIntoView(vCenter, mid) ? hi : lo) = mid;
        }
        // These are the last radius out, the first one in, and the next double beyond each. A kept
        // view that rounds differently from the reference would show here first.
        for (double r : {lo, hi, std::nextafter(lo, 0.0), std::nextafter(hi, inf)})
            spheres.emplace_back(vCenter, r);
    }
    // Squaring 1e200 overflows a double, 1e-320 is below the normal range, and NaN makes ordered
    // comparisons false. With seven radii each these six centres add 42 spheres.
    const K3DVector odd[] = {K3DVector(0, 0, 0),       K3DVector(nan, 0, 100),
                             K3DVector(inf, 0, 100),   K3DVector(1e200, -1e200, 1e200),
                             K3DVector(0, 0, -1e-300), K3DVector(3, 4, 1e-320)};
    for (const K3DVector &v : odd)
        for (double r : {0.0, -1.0, 1.0, 1e40, nan, inf, -inf})
            spheres.emplace_back(v, r);
    return spheres;
}

void ExpectSameAnswers(K3DRenderParameterContext &context, RecordingRenderContext &reference,
                       const std::vector<std::pair<K3DVector, double>> &spheres, const char *pszStep)
{
    MirrorState(context, reference);
    // The differences are counted and checked once, so a broken step gives one message with its
    // name instead of one for each sphere.
    int nDifferent = 0;
    for (const auto &[vCenter, radius] : spheres)
        if (context.IsSphereIntoView(vCenter, radius) != reference.IsSphereIntoView(vCenter, radius))
            ++nDifferent;
    EXPECT_EQ(nDifferent, 0) << pszStep;
}

} // namespace

TEST(RenderParameterContextSphere, KeptViewAnswersAsTheStateReadOnEveryCall)
{
    std::mt19937 random(163);
    std::uniform_real_distribution<double> unit(0, 1);
    auto between = [&](double lo, double hi) { return lo + (hi - lo) * unit(random); };
    for (int nCase = 0; nCase < 40; ++nCase)
    {
        SCOPED_TRACE(nCase);
        const bool bParallel = nCase % 5 == 0;
        TestParameterContext context;
        RecordingRenderContext reference;
        const KGLImageRect viewport(int32_t(between(-50, 50)), int32_t(between(-50, 50)), 640, 480);
        context.AttachTargetImage(nullptr, nullptr, &viewport);
        context.SetProjectionScreen(K3DFloatVector(float(between(200, 440)), float(between(150, 330)),
                                                   bParallel ? 0.0f : float(between(200, 1500))),
                                    between(0.5, 2.0), between(0.8, 1.25));
        context.SetCamera(TurnedMatrix(random, 1), K3DVector(between(-100, 100), between(-100, 100), 0));
        // A singular transformation every so often (no plane rejects), and
        // one too large for any shortcut.
        const double scale = nCase % 7 == 3 ? 0.0 : nCase % 11 == 5 ? 1e35 : between(0.3, 3.0);
        // Cases 3, 10, 17, 24, 31 and 38 have scale 0, a matrix without an inverse; cases 5, 16
        // and 27 have 1e35. Case 38 fits both conditions and the first one wins.
        context.SetMatrixTransformation(TurnedMatrix(random, scale),
                                        K3DVector(between(-100, 100), between(-100, 100), between(-100, 100)), nullptr,
                                        0);
        // This must come before SpheresFor, whose search asks the reference. The spheres are then
        // kept for the whole case: their turning radii belong to this first state and are ordinary
        // radii for the later ones.
        MirrorState(context, reference);
        const auto spheres = SpheresFor(reference, random);
        ExpectSameAnswers(context, reference, spheres, "set");
        // Every setter of the state the test reads takes effect at once.
        context.SetCamera(TurnedMatrix(random, 1), K3DVector(between(-100, 100), 0, between(-100, 100)));
        // Each comparison makes the context keep the view for the state it finds. The next setter
        // must drop that view, or the old answers come back and differ from those of the mirrored
        // state.
        ExpectSameAnswers(context, reference, spheres, "SetCamera");
        context.SetProjectionScreen(K3DFloatVector(300, 200, bParallel ? 0.0f : float(between(200, 1500))),
                                    between(0.5, 2.0), 1.0);
        ExpectSameAnswers(context, reference, spheres, "SetProjectionScreen");
        const KGLImageRect narrow(100, 50, 200, 100);
        context.AttachTargetImage(nullptr, nullptr, &narrow);
        ExpectSameAnswers(context, reference, spheres, "AttachTargetImage");
        context.PushTransformation();
        context.AddMatrixTransformation(TurnedMatrix(random, 0.5), K3DVector(10, 20, 30), nullptr, 0);
        ExpectSameAnswers(context, reference, spheres, "AddMatrixTransformation");
        // The pop brings back the transformation from before the push; a view still kept from the
        // pushed one would be caught here.
        context.PopTransformation();
        ExpectSameAnswers(context, reference, spheres, "PopTransformation");
        context.SetMatrixTransformation(TurnedMatrix(random, 2), K3DVector(-5, 0, 5), nullptr, 0);
        ExpectSameAnswers(context, reference, spheres, "SetMatrixTransformation");
        context.ResetTransformation();
        ExpectSameAnswers(context, reference, spheres, "ResetTransformation");
    }
}

TEST(RenderParameterContextSphere, ThreadsShareTheKeptViewOfOneContext)
{
    TestParameterContext context;
    RecordingRenderContext reference;
    std::mt19937 random(1630);
    context.SetCamera(TurnedMatrix(random, 1), K3DVector(0, 0, -50));
    context.SetMatrixTransformation(TurnedMatrix(random, 1.5), K3DVector(1, 2, 3), nullptr, 0);
    // Only the reference is asked about spheres before the threads start. Asking the context here
    // would fill its view and take the race out of the test.
    MirrorState(context, reference);
    const auto spheres = SpheresFor(reference, random);
    std::vector<char> expected;
    for (const auto &[vCenter, radius] : spheres)
        expected.push_back(reference.IsSphereIntoView(vCenter, radius) ? 1 : 0);
    // The first calls of all threads race to fill the view.
    std::vector<int> differences(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread writes only its own element of differences and just reads expected and
            // spheres, so the test needs no lock. No setter runs meanwhile; what is covered is
            // concurrent queries of an unchanged state.
            for (int round = 0; round < 50; ++round)
                for (size_t i = 0; i < spheres.size(); ++i)
                    if ((context.IsSphereIntoView(spheres[i].first, spheres[i].second) ? 1 : 0) != expected[i])
                        ++differences[t];
        });
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(differences[t], 0) << "thread " << t;
}
