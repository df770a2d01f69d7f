// The level-of-detail controllers over an instancing item of nine
// instances on a line: the near and far split, the rewritten draw list, the
// scaling and billboard turning of the far matrices, the rotation written
// into the adding colour, a missing model and a degenerate front; the
// shader form's uniform parameters, their values across a reload, its
// clock and its draw inside a pushed transformation state.
#include <gtest/gtest.h>

#include "tests/support/threed/recording_shader.h"
#include "tests/support/threed_composer/composer_test_types.h"
#include "tests/support/threed_composer/instancing_doubles.h"
#include "tests/support/threed_composer/recording_device.h"
#include "tests/support/threed_items/arm_model.h"
#include "tests/threed/support/recording_render_context.h"
#include "tests/threed_composer/extra/user_shader_fixture.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_user_shader.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/items/k3d_lod_model_controllers.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

using namespace KovaraGL;
typedef K3DSceneComposer SC;
typedef K3DItemInstancingSerializer::DrawRequest Request;

namespace {

const double kPi = 3.14159265358979323846;

// An instancing item that answers its composer and scene without being
// part of a composition.
class LODItem : public nolvix_test::TestInstancingItem
{
public:
    K3DSceneComposer *m_pComposer = nullptr;
    K3DScene *m_pScene = nullptr;
    K3DSceneComposer *GetComposer() override { return m_pComposer; }
    K3DScene *GetScene() override { return m_pScene; }
};

// Counts the level-of-detail draws.
template <class Base> class CountingLOD : public Base
{
public:
    int m_nDraws = 0;
    void RenderLODModel(K3DRenderContextInterface *pContext, const Request &request) override
    {
        ++m_nDraws;
        Base::RenderLODModel(pContext, request);
    }
};

// A device whose programs build.
class BuildingDevice : public nolvix_test::ComposerRecordingDevice
{
public:
    int CompileCustomShader(K3DCustomShader *, const DescriptionBlock &, K3DShaderProgressInterface *) override
    {
        ++compiles;
        return 0;
    }
};

K4DFloatMatrix At(float x, float y, float z)
{
    return K4DFloatMatrix(1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1);
}

// Keeps the value of the "clock" uniform.
class ClockContext : public threed_test::RecordingRenderContext
{
public:
    std::vector<float> m_clock;
    int32_t SetCustomShaderUniform(const wchar_t *pwszName, int32_t nType, const void *pData, uint32_t nCount) override
    {
        if (std::wstring(pwszName) == L"clock")
            m_clock.assign(static_cast<const float *>(pData), static_cast<const float *>(pData) + nCount);
        return RecordingRenderContext::SetCustomShaderUniform(pwszName, nType, pData, nCount);
    }
};

template <class Controller> struct LODFixture
{
    K3DCompositionManager manager;
    K3DSceneComposer composer{&manager};
    K3DScene scene;
    LODItem *pItem = new LODItem;
    CountingLOD<Controller> *pLOD = new CountingLOD<Controller>;
    ClockContext context;
    std::vector<K4DFloatMatrix> matrices;
    std::vector<Color3D> colors;

    LODFixture()
    {
        pItem->m_pComposer = &composer;
        pItem->m_pScene = &scene;
        pItem->AddController(pLOD);
        EXPECT_EQ(0,
                  composer.GetAssets().AddRecord(L"far_model", nolvix_test::AsAssetObject(nolvix_test::NewArmModel()),
                                                 L"model", L"", L"", nullptr));
        EXPECT_EQ(0, composer.GetAssets().AddRecord(L"another", nolvix_test::AsAssetObject(nolvix_test::NewArmModel()),
                                                    L"model", L"", L"", nullptr));
        composer.AddAsset(L"picture", new KGLImage, L"image", L"", L"", nullptr);
        scene.SetCurrentView(K3DVector(0, 0, 0), K3DMatrix(1, 1, 1));
        pLOD->SetParameterString(K3DLODModelInstanceController::paramLODModel, L"far_model");
        pLOD->SetParameterReal(K3DLODModelInstanceController::paramLODDistance, 10.0);
        // Nine instances: on the line of sight at 2 ... 20 (10 exactly at
        // the distance), and one far below the camera along the top axis.
        for (float z : {2.0f, 4.0f, 6.0f, 10.0f, 12.0f, 16.0f, 20.0f, 30.0f})
            matrices.push_back(At(0, 0, z));
        matrices.push_back(At(0, 30, 0));
        for (size_t i = 0; i < matrices.size(); ++i)
            colors.push_back(Color3D(0xFF000000u | (uint32_t)i, 0x00102030u + (uint32_t)i));
    }
    ~LODFixture()
    {
        delete pItem;
        composer.GetAssets().Clear();
    }
    Request MakeRequest()
    {
        Request request{};
        request.words[0] = 1;
        request.words[1] = 2;
        request.words[2] = 0;
        request.words[3] = -1;
        request.nCount = (int32_t)matrices.size();
        request.pMatrices = matrices.data();
        request.pColors = colors.data();
        request.nRanges = 1;
        request.nRangeCapacity = 16;
        request.pRanges = request.ranges;
        request.ranges[0] = {0, request.nCount};
        return request;
    }
    // The z translations of the request's instances.
    static std::vector<float> Depths(const K4DFloatMatrix *p, uint32_t n)
    {
        std::vector<float> out;
        for (uint32_t i = 0; i < n; ++i)
            out.push_back(p[i].m[1][3] != 0 ? -p[i].m[1][3] : p[i].m[2][3]);
        return out;
    }
};

typedef LODFixture<K3DLODModelInstanceController> InstanceFixture;
typedef LODFixture<K3DLODModelShaderController> ShaderFixture;

bool Finite(const K4DFloatMatrix &m)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (!std::isfinite(m.m[i][j]))
                return false;
    return true;
}

} // namespace

// The request's fields keep the order and size the renderers were built
// against.
static_assert(std::is_standard_layout<Request>::value, "draw request layout");
static_assert(offsetof(Request, pRanges) + sizeof(void *) == offsetof(Request, ranges), "draw request layout");
static_assert(sizeof(Request) == offsetof(Request, ranges) + 16 * sizeof(K3DItemInstancingSerializer::Range),
              "draw request layout");

// A copied or moved request, its original then changed and destroyed,
// still reads its own ranges: pointed into its own array at the same place
// when the original pointed into its own, left at ranges held elsewhere.
TEST(LODInstanceRenderer, CopiedRequestsKeepTheirOwnRanges)
{
    typedef K3DItemInstancingSerializer::Range Range;
    Range elsewhere[2] = {{7, 1}, {8, 1}};
    enum Kind
    {
        copyMade,
        copyAssigned,
        moveMade,
        moveAssigned
    };
    struct Case
    {
        int nAt;     // index into the original's ranges; -1 elsewhere, -2 none
        Kind kind;
    };
    const Case cases[] = {{0, copyMade}, {0, copyAssigned}, {0, moveMade}, {0, moveAssigned},
                          {2, copyMade}, {2, moveAssigned}, {-1, copyMade}, {-1, moveMade},
                          {-2, copyAssigned}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.nAt << " " << (int)c.kind);
        std::unique_ptr<Request> pOriginal(new Request());
        pOriginal->nCount = 9;
        pOriginal->nRanges = 2;
        pOriginal->nRangeCapacity = 16;
        for (int i = 0; i < 16; ++i)
            pOriginal->ranges[i] = Range{i, 1};
        pOriginal->pRanges = c.nAt >= 0 ? pOriginal->ranges + c.nAt : c.nAt == -1 ? elsewhere : nullptr;
        std::unique_ptr<Request> pCopy;
        switch (c.kind)
        {
        case copyMade:
            pCopy.reset(new Request(*pOriginal));
            break;
        case copyAssigned:
            pCopy.reset(new Request());
            *pCopy = *pOriginal;
            break;
        case moveMade:
            pCopy.reset(new Request(std::move(*pOriginal)));
            break;
        case moveAssigned:
            pCopy.reset(new Request());
            *pCopy = std::move(*pOriginal);
            break;
        }
        const Request &copy = *pCopy;
        for (int i = 0; i < 16; ++i)
            pOriginal->ranges[i] = Range{-1, -1};
        pOriginal.reset();
        EXPECT_EQ(9, copy.nCount);
        EXPECT_EQ(2, copy.nRanges);
        if (c.nAt >= 0)
        {
            ASSERT_EQ(copy.ranges + c.nAt, copy.pRanges);
            EXPECT_EQ(c.nAt, copy.pRanges[0].nFirst);
            EXPECT_EQ(c.nAt + 1, copy.pRanges[1].nFirst);
        }
        else
            EXPECT_EQ(c.nAt == -1 ? elsewhere : nullptr, copy.pRanges);
    }
    // Self-assignment leaves the request as it was.
    Request self;
    self.pRanges = self.ranges + 1;
    self.ranges[1] = Range{4, 5};
    Request &alias = self;
    self = alias;
    EXPECT_EQ(self.ranges + 1, self.pRanges);
    EXPECT_EQ(5, self.pRanges[0].nCount);
}

// A request returned by value to a renderer's caller (not built in its
// place) still splits its own ranges.
TEST(LODInstanceRenderer, RequestHandedOverByValueSplitsItsOwnRanges)
{
    InstanceFixture f;
    std::vector<Request> requests;
    requests.push_back(f.MakeRequest());
    requests.reserve(8); // moves the request to new room
    Request &request = requests[0];
    EXPECT_EQ(request.ranges, request.pRanges);
    EXPECT_EQ(1, f.pLOD->RenderInstances(0, &f.context, nullptr, 0, &request));
    ASSERT_EQ(1, request.nRanges);
    EXPECT_EQ(request.ranges, request.pRanges);
    EXPECT_EQ(4, request.pRanges[0].nCount);
}

// The split as a table: an instance exactly at the distance is near, one
// beyond it below the camera along the top axis is near only with
// billboards on; the near ones come back in one range, the far ones are
// drawn once with the level-of-detail model.
TEST(LODInstanceRenderer, NearAndFarSplit)
{
    struct Case
    {
        bool bBillboard;
        std::vector<float> near, far;
    };
    const Case cases[] = {
        {false, {2, 4, 6, 10}, {12, 16, 20, 30, -30}},
        {true, {2, 4, 6, 10, -30}, {12, 16, 20, 30}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.bBillboard);
        InstanceFixture f;
        f.pLOD->SetParameterBool(K3DLODModelInstanceController::paramBillboard, c.bBillboard);
        Request request = f.MakeRequest();
        EXPECT_EQ(1, f.pLOD->RenderInstances(0, &f.context, nullptr, 0, &request));
        EXPECT_EQ(1, f.pLOD->m_nDraws);
        EXPECT_EQ(c.near, InstanceFixture::Depths(request.pMatrices, (uint32_t)request.nCount));
        EXPECT_EQ(c.far, InstanceFixture::Depths(f.pLOD->GetFarMatrices(), f.pLOD->GetFarCount()));
        ASSERT_EQ(1, request.nRanges);
        EXPECT_EQ(0, request.pRanges[0].nFirst);
        EXPECT_EQ((int32_t)c.near.size(), request.pRanges[0].nCount);
        // The near ones are the request's own first four without
        // billboards (left in place), a copy with them (not one block).
        EXPECT_EQ(!c.bBillboard, request.pMatrices == f.matrices.data());
        // The colour pairs travel with their instances.
        EXPECT_EQ(0xFF000003u, request.pColors[3].rgbMul);
        EXPECT_EQ(0xFF000004u, f.pLOD->GetFarColors()[0].rgbMul);
    }
    // Every instance far: nothing is left to the item.
    InstanceFixture f;
    f.pLOD->SetParameterReal(K3DLODModelInstanceController::paramLODDistance, 1.0);
    Request request = f.MakeRequest();
    EXPECT_EQ(0, f.pLOD->RenderInstances(0, &f.context, nullptr, 0, &request));
    EXPECT_EQ(0, request.nCount);
    // A range from the fourth instance: its near one (at 10) is left in
    // place, and the draw list starts there.
    InstanceFixture g;
    Request fromFourth = g.MakeRequest();
    fromFourth.ranges[0] = {3, 6};
    EXPECT_EQ(1, g.pLOD->RenderInstances(0, &g.context, nullptr, 0, &fromFourth));
    ASSERT_EQ(1, fromFourth.nCount);
    EXPECT_EQ(g.matrices.data() + 3, fromFourth.pMatrices);
    EXPECT_EQ(g.colors.data() + 3, fromFourth.pColors);
    EXPECT_EQ(std::vector<float>{10}, InstanceFixture::Depths(fromFourth.pMatrices, 1));
}

// No far instance: no level-of-detail draw, all instances in one range.
TEST(LODInstanceRenderer, NothingFarDrawsNothing)
{
    InstanceFixture f;
    f.pLOD->SetParameterReal(K3DLODModelInstanceController::paramLODDistance, 1000.0);
    Request request = f.MakeRequest();
    // Two ranges before: one after.
    request.nRanges = 2;
    request.ranges[0] = {0, 4};
    request.ranges[1] = {4, 5};
    EXPECT_EQ(1, f.pLOD->RenderInstances(0, &f.context, nullptr, 0, &request));
    EXPECT_EQ(0, f.pLOD->m_nDraws);
    EXPECT_EQ(9, request.nCount);
    ASSERT_EQ(1, request.nRanges);
    EXPECT_EQ(9, request.pRanges[0].nCount);
    // All of them one block: the item draws them from its own arrays.
    EXPECT_EQ(f.matrices.data(), request.pMatrices);
    EXPECT_EQ(f.colors.data(), request.pColors);
}

// Ranges that overlap name instances more than once: each naming is split,
// and the arrays hold them all (sized to the request's count alone, the
// copies ran far past their ends).
TEST(LODInstanceRenderer, OverlappingRangesSplitEveryNaming)
{
    InstanceFixture f;
    f.matrices.assign(4096, At(0, 0, 2));
    f.matrices.back() = At(0, 0, 30);
    f.colors.assign(f.matrices.size(), Color3D(0xFFFFFFFFu, 0));
    Request request = f.MakeRequest();
    request.nRanges = 8;
    for (int r = 0; r < 8; ++r)
        request.ranges[r] = {0, request.nCount};
    EXPECT_EQ(1, f.pLOD->RenderInstances(0, &f.context, nullptr, 0, &request));
    EXPECT_EQ(8u * 4095u, f.pLOD->GetNearCount());
    EXPECT_EQ(8u, f.pLOD->GetFarCount());
    ASSERT_EQ(8 * 4095, request.nCount);
    const std::vector<float> depths = InstanceFixture::Depths(request.pMatrices, (uint32_t)request.nCount);
    EXPECT_EQ(std::vector<float>(8 * 4095, 2.0f), depths);
    EXPECT_EQ(std::vector<float>(8, 30.0f), InstanceFixture::Depths(f.pLOD->GetFarMatrices(), 8));
}

// Without billboards the far columns and the first three of the fourth row
// take lod_scale; the translation stays.
TEST(LODInstanceRenderer, FarMatricesScaled)
{
    InstanceFixture f;
    f.pLOD->SetParameterVector(K3DLODModelInstanceController::paramLODScale, K3DVector(2, 3, 4));
    f.matrices[5] = K4DFloatMatrix(0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 16, 1, 1, 1, 1);
    Request request = f.MakeRequest();
    f.pLOD->RenderInstances(0, &f.context, nullptr, 0, &request);
    ASSERT_EQ(5u, f.pLOD->GetFarCount());
    const K4DFloatMatrix &m = f.pLOD->GetFarMatrices()[1];
    const K4DFloatMatrix expected(0, -3, 0, 0, 2, 0, 0, 0, 0, 0, 4, 16, 2, 3, 4, 1);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(expected.m[i][j], m.m[i][j]) << i << "," << j;
}

// Billboards: each far matrix turns about the top axis so that the front
// points at the camera in the plane normal to the axis, its column lengths
// kept and scaled; the camera stands off the line so that every instance
// needs its own turn.
TEST(LODInstanceRenderer, BillboardsFaceTheCamera)
{
    InstanceFixture f;
    f.pLOD->SetParameterBool(K3DLODModelInstanceController::paramBillboard, true);
    f.pLOD->SetParameterVector(K3DLODModelInstanceController::paramLODScale, K3DVector(1, 2, 1));
    const K3DVector eye(7, 3, -2);
    f.scene.SetCurrentView(eye, K3DMatrix(1, 1, 1));
    // A turned and stretched instance.
    f.matrices[6] = K4DFloatMatrix(0, 0, 3, 0, 0, 1, 0, 0, -3, 0, 0, 20, 0, 0, 0, 1);
    Request request = f.MakeRequest();
    f.pLOD->RenderInstances(0, &f.context, nullptr, 0, &request);
    ASSERT_GE(f.pLOD->GetFarCount(), 3u);
    for (uint32_t n = 0; n < f.pLOD->GetFarCount(); ++n)
    {
        SCOPED_TRACE(n);
        const K4DFloatMatrix &m = f.pLOD->GetFarMatrices()[n];
        const bool bStretched = m.m[2][3] == 20.0f;
        const double s[3] = {bStretched ? 3.0 : 1.0, 2.0, bStretched ? 3.0 : 1.0};
        double R[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                R[i][j] = m.m[i][j] / s[j];
        // A rotation: orthonormal, the top axis kept.
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
            {
                const double d = R[0][a] * R[0][b] + R[1][a] * R[1][b] + R[2][a] * R[2][b];
                EXPECT_NEAR(a == b ? 1.0 : 0.0, d, 1e-5);
            }
        EXPECT_NEAR(-1.0, -R[1][1], 1e-5);
        // The front (0, 0, -1) turned onto the horizontal view direction.
        const double fx = -R[0][2], fz = -R[2][2];
        double vx = eye.x - m.m[0][3], vz = eye.z - m.m[2][3];
        const double r = std::sqrt(vx * vx + vz * vz);
        vx /= r;
        vz /= r;
        EXPECT_NEAR(vx, fx, 1e-5);
        EXPECT_NEAR(vz, fz, 1e-5);
        EXPECT_EQ(0.0f, m.m[0][3]);
    }
}

// billboard_rot_alpha: off leaves the adding colour alone; on writes the
// angle about the vertical into its top byte.
TEST(LODInstanceRenderer, RotationIntoAddingAlpha)
{
    struct Case
    {
        bool bOn;
        double angle;
        uint32_t nAdd;
    };
    // a = atan2(x-row . front, z-row . front) with front (0, 0, -1); byte
    // round((-a / pi x 0.5 + 0.5) x 255).
    const Case cases[] = {
        {false, kPi / 2, 0x00102034u},
        {true, kPi / 2, 0xBF102034u},  // a = -pi/2: 191.25
        {true, -kPi / 2, 0x40102034u}, // a = pi/2: 63.75
        {true, kPi / 4, 0xDF102034u},  // a = -3pi/4: 223.125
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.angle);
        InstanceFixture f;
        f.pLOD->SetParameterBool(K3DLODModelInstanceController::paramBillboard, true);
        f.pLOD->SetParameterBool(K3DLODModelInstanceController::paramRotationAlpha, c.bOn);
        const float co = (float)std::cos(c.angle), si = (float)std::sin(c.angle);
        // A turn about y (its top axis already vertical), and one tipped
        // over by 90 degrees about x first, which the top alignment undoes.
        f.matrices[4] = K4DFloatMatrix(co, 0, si, 0, 0, 1, 0, 0, -si, 0, co, 12, 0, 0, 0, 1);
        Request request = f.MakeRequest();
        f.pLOD->RenderInstances(0, &f.context, nullptr, 0, &request);
        EXPECT_EQ(c.nAdd, f.pLOD->GetFarColors()[0].rgbAdd);
    }
    // Tipped: M = Ry(pi/2) x Rx(pi/2) has its top along z; once turned
    // upright it reads as Ry(pi/2).
    const K3DMatrix tipped = K3DMatrix(0, 0, 1, 0, 1, 0, -1, 0, 0) * K3DMatrix(1, 0, 0, 0, 0, -1, 0, 1, 0);
    EXPECT_EQ(191u, K3DLODModelInstanceController::RotationAlphaOf(tipped, K3DVector(0, 0, -1)));
}

// The options of lod_model: the model assets, sorted, each once.
TEST(LODInstanceRenderer, ModelOptionsAndParameters)
{
    InstanceFixture f;
    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_TRUE(f.pLOD->GetParameterOptions(0, options));
    ASSERT_EQ(2u, options.GetLength());
    EXPECT_TRUE(*options.GetAt(0) == L"another");
    EXPECT_TRUE(*options.GetAt(1) == L"far_model");
    KSystem::KObjectArray<KSystem::KString> none;
    EXPECT_FALSE(f.pLOD->GetParameterOptions(2, none));
    // Without an item the answer stays true.
    K3DLODModelInstanceController bare;
    EXPECT_TRUE(bare.GetParameterOptions(0, none));
    EXPECT_EQ(0u, none.GetLength());
    // The table and its defaults.
    ASSERT_EQ(8, bare.GetParameterCount());
    const wchar_t *const keys[8] = {L"lod_model",           L"lod_scale",     L"lod_distance",    L"lod_billboard",
                                    L"billboard_rot_alpha", L"billboard_top", L"billboard_front", L"billboard_dip"};
    const int types[8] = {SC::typeCommand, SC::typeScale,     SC::typeReal,      SC::typeBool,
                          SC::typeBool,    SC::typeDirection, SC::typeDirection, SC::typeReal};
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_STREQ(keys[i], bare.GetParameterName(i));
        EXPECT_EQ(types[i], bare.GetParameterType(i));
    }
    EXPECT_EQ(100.0, bare.GetParameterReal(2));
    EXPECT_EQ(45.0, bare.GetParameterReal(7));
    K3DVector v;
    bare.GetParameterVector(v, 5);
    EXPECT_EQ(-1.0, v.y);
    bare.GetParameterVector(v, 6);
    EXPECT_EQ(-1.0, v.z);
    double rMinimum = 0, rMaximum = 0;
    EXPECT_TRUE(bare.GetParameterRange(7, rMinimum, rMaximum));
    EXPECT_EQ(90.0, rMaximum);
    EXPECT_FALSE(bare.GetParameterRange(2, rMinimum, rMaximum));
    EXPECT_TRUE(dynamic_cast<K3DItemInstancingSerializer::MultiRenderer *>(static_cast<SC::Controller *>(f.pLOD)) !=
                nullptr);
}

// A model name the assets do not hold: the request stays as it was and the
// item draws all nine instances with its own model.
TEST(LODInstanceRenderer, UnknownModelLeavesTheInstancesToTheItem)
{
    InstanceFixture f;
    f.pLOD->SetParameterString(0, L"missing");
    EXPECT_FALSE(f.pLOD->HasLODModel());
    Request request = f.MakeRequest();
    EXPECT_EQ(1, f.pLOD->RenderInstances(0, &f.context, nullptr, 0, &request));
    EXPECT_EQ(9, request.nCount);
    EXPECT_EQ(f.matrices.data(), request.pMatrices);
    EXPECT_EQ(0, f.pLOD->m_nDraws);
    nolvix_test::RecordingModel model;
    const uint32_t words[4] = {0, 0, 0, 0};
    EXPECT_TRUE(f.pItem->m_list.DrawInstances(0, &f.context, f.pItem, &model, 0, words, 9, f.matrices.data(),
                                              f.colors.data(), 0, 0));
    ASSERT_EQ(1u, model.m_draws.size());
    EXPECT_EQ(9u, model.m_draws[0].size());
    // Named again: the far instances are the controller's.
    f.pLOD->SetParameterString(0, L"far_model");
    EXPECT_TRUE(f.pLOD->HasLODModel());
    model.m_draws.clear();
    f.pItem->m_list.DrawInstances(0, &f.context, f.pItem, &model, 0, words, 9, f.matrices.data(), f.colors.data(), 0,
                                  0);
    ASSERT_EQ(1u, model.m_draws.size());
    EXPECT_EQ(4u, model.m_draws[0].size());
}

// A billboard front along the top axis has no direction in the plane: the
// far matrices keep their rotation and stay finite.
TEST(LODInstanceRenderer, FrontAlongTheTopAxisStaysFinite)
{
    for (const K3DVector &front : {K3DVector(0, -1, 0), K3DVector(0, 2, 0), K3DVector(0, 0, 0)})
    {
        InstanceFixture f;
        f.pLOD->SetParameterBool(K3DLODModelInstanceController::paramBillboard, true);
        f.pLOD->SetParameterVector(K3DLODModelInstanceController::paramBillboardFront, front);
        f.pLOD->SetParameterVector(K3DLODModelInstanceController::paramLODScale, K3DVector(2, 2, 2));
        Request request = f.MakeRequest();
        f.pLOD->RenderInstances(0, &f.context, nullptr, 0, &request);
        ASSERT_EQ(4u, f.pLOD->GetFarCount());
        for (uint32_t n = 0; n < f.pLOD->GetFarCount(); ++n)
        {
            const K4DFloatMatrix &m = f.pLOD->GetFarMatrices()[n];
            EXPECT_TRUE(Finite(m));
            EXPECT_EQ(2.0f, m.m[0][0]);
            EXPECT_EQ(2.0f, m.m[1][1]);
        }
    }
}

// The shader form: uniforms from index 9, dropped with a new shader id and
// kept by name across a reload; colours and 4x4 data; the clock.
TEST(LODShaderController, UniformParameters)
{
    ShaderFixture f;
    auto addShader = [&](const wchar_t *pwszId, const wchar_t *pwszText) {
        KSystem::KXMLDocument document;
        ASSERT_EQ(0, document.ParseText(pwszText, nullptr));
        auto *pAsset = new SC::UserShader(pwszId);
        ASSERT_EQ(0, pAsset->ReadShader(document.GetChild(L"shader")));
        f.composer.AddAsset(pwszId, pAsset, L"shader_def", L"", L"", nullptr);
    };
    addShader(L"lod243_every", UserShaderFixtures::k_every_type);
    addShader(L"lod243_reordered", UserShaderFixtures::k_reordered);
    K3DLODModelShaderController &c = *f.pLOD;
    EXPECT_EQ(9, c.GetParameterCount());
    EXPECT_STREQ(L"shader_id", c.GetParameterName(8));
    EXPECT_EQ(0x1du, c.GetParameterFlags(8));
    c.SetParameterString(8, L"lod243_every");
    ASSERT_EQ(23, c.GetParameterCount());
    EXPECT_EQ(9, c.FindParameter(L"ufid_speed"));
    EXPECT_EQ(0x1040u, c.GetParameterFlags(9));
    EXPECT_STREQ(L"シェーダ―設定", c.GetParameterGroupName(1));
    EXPECT_EQ(nullptr, c.GetParameterGroupName(0));
    KSystem::KObjectArray<KSystem::KString> ids;
    EXPECT_TRUE(c.GetParameterOptions(8, ids));
    EXPECT_EQ(2u, ids.GetLength());

    // A colour reads back in 0 .. 255 and is kept in 0 .. 1.
    const int nTint = c.FindParameter(L"ufid_tint");
    c.SetParameterVector(nTint, K3DVector(255, 128, 0));
    K3DVector v;
    c.GetParameterVector(v, nTint);
    EXPECT_NEAR(255.0, v.x, 1e-9);
    EXPECT_NEAR(128.0, v.y, 1e-9);
    EXPECT_EQ(0.0, v.z);
    const double *pStored = c.GetShaderBlock().GetRow((uint32_t)(nTint - 9))->value;
    EXPECT_NEAR(1.0, pStored[0], 1e-12);
    EXPECT_NEAR(128.0 / 255.0, pStored[1], 1e-12);
    EXPECT_EQ(0.0, pStored[2]);
    // A 4x4 matrix through the data path.
    const int nFrame = c.FindParameter(L"ufid_frame");
    EXPECT_EQ(128u, c.GetParameterData(nullptr, 0, nFrame));
    double frame[16];
    for (int i = 0; i < 16; ++i)
        frame[i] = 0.5 * i;
    EXPECT_EQ(128u, c.SetParameterData(nFrame, frame, 128));
    double back[16] = {};
    EXPECT_EQ(128u, c.GetParameterData(back, 128, nFrame));
    EXPECT_EQ(0, std::memcmp(frame, back, 128));
    EXPECT_EQ(0u, c.GetParameterData(back, 64, nFrame));

    // A reload keeps the values of names that remain.
    const int nSpeed = c.FindParameter(L"ufid_speed");
    c.SetParameterReal(nSpeed, 3.25);
    c.AttachComposition(nullptr, static_cast<SC::ItemSerializer *>(f.pItem), 1);
    EXPECT_EQ(23, c.GetParameterCount());
    EXPECT_EQ(3.25, c.GetParameterReal(nSpeed));
    c.GetParameterVector(v, nTint);
    EXPECT_NEAR(128.0, v.y, 1e-9);
    EXPECT_TRUE(c.HasLODModel());
    // Another shader id drops the old uniforms; an unknown one leaves none.
    c.SetParameterString(8, L"lod243_reordered");
    EXPECT_EQ(13, c.GetParameterCount());
    EXPECT_EQ(-1, c.FindParameter(L"ufid_tint"));
    c.SetParameterString(8, L"missing");
    EXPECT_EQ(9, c.GetParameterCount());
    EXPECT_EQ(0.0, c.GetParameterReal(9));

    // The clock: ms / 1000 per step.
    c.Advance(nullptr, nullptr, 250);
    c.Advance(nullptr, nullptr, 40);
    EXPECT_DOUBLE_EQ(0.29, c.GetShaderBlock().GetTimer());
}

// The far draw with the shader: the state pushed, the program and its
// uniforms (the clock among them), the draw, the state popped.
TEST(LODShaderController, FarDrawInsidePushedState)
{
    ShaderFixture f;
    {
        KSystem::KXMLDocument document;
        ASSERT_EQ(0, document.ParseText(UserShaderFixtures::k_every_type, nullptr));
        auto *pAsset = new SC::UserShader(L"lod243_draw");
        ASSERT_EQ(0, pAsset->ReadShader(document.GetChild(L"shader")));
        f.composer.AddAsset(L"lod243_draw", pAsset, L"shader_def", L"", L"", nullptr);
    }
    f.pLOD->SetParameterString(8, L"lod243_draw");
    f.pLOD->Advance(nullptr, nullptr, 500);
    BuildingDevice device;
    f.context.Script("GetRenderDevice", static_cast<K3DRenderDevice *>(&device));
    Request request = f.MakeRequest();
    f.pLOD->RenderInstances(0, &f.context, nullptr, 0, &request);
    const std::vector<std::string> &calls = f.context.m_calls;
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ("PushTransformation()", calls.front());
    EXPECT_EQ("PopTransformation()", calls.back());
    auto find = [&](const std::string &prefix) {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].compare(0, prefix.size(), prefix) == 0)
                return (int)i;
        return -1;
    };
    const int nProgram = find("AttachCustomShader(0x"), nUniform = find("SetCustomShaderUniform(");
    EXPECT_GT(nProgram, 0);
    EXPECT_GT(nUniform, nProgram);
    EXPECT_NE("AttachCustomShader(0x0)", calls[(size_t)nProgram]);
    int nDraw = -1;
    for (size_t i = (size_t)nUniform; i < calls.size(); ++i)
        if (calls[i].find("SetCustomShaderUniform") == std::string::npos)
        {
            nDraw = (int)i;
            break;
        }
    EXPECT_GT(nDraw, nUniform);
    EXPECT_LT(nDraw, (int)calls.size() - 1);
    EXPECT_EQ(0u, calls[(size_t)nDraw].find("PushTransformation()"));
    bool bFarDraw = false;
    for (size_t i = (size_t)nDraw; i < calls.size(); ++i)
        bFarDraw =
            bFarDraw || (calls[i].find("AddVertexBuffer(") == 0 && calls[i].find(", 5, 0x") != std::string::npos);
    EXPECT_TRUE(bFarDraw);
    // The clock went up as the time the controller was advanced.
    EXPECT_EQ(std::vector<float>({1.0f}), f.context.m_clock);
}

// Written and read again: the model name, the shader and the uniform
// values, the shader found through the composer of the document being read.
TEST(LODShaderController, SurvivesTheDocument)
{
    ShaderFixture f;
    KSystem::KXMLDocument shader;
    ASSERT_EQ(0, shader.ParseText(UserShaderFixtures::k_every_type, nullptr));
    auto *pAsset = new SC::UserShader(L"lod243_doc");
    ASSERT_EQ(0, pAsset->ReadShader(shader.GetChild(L"shader")));
    f.composer.AddAsset(L"lod243_doc", pAsset, L"shader_def", L"", L"", nullptr);
    f.pLOD->SetParameterString(8, L"lod243_doc");
    const int nSpeed = f.pLOD->FindParameter(L"ufid_speed");
    f.pLOD->SetParameterReal(nSpeed, 6.5);
    f.pLOD->SetParameterBool(K3DLODModelInstanceController::paramBillboard, true);
    KSystem::KXMLDocument element;
    ASSERT_EQ(0, f.pLOD->WriteXML(&f.composer, &element, 0));
    K3DLODModelShaderController read;
    ASSERT_EQ(0, read.ReadXML(&f.composer, nullptr, &element));
    EXPECT_STREQ(L"far_model", read.GetParameterString(0));
    EXPECT_STREQ(L"lod243_doc", read.GetParameterString(8));
    EXPECT_EQ(23, read.GetParameterCount());
    EXPECT_EQ(6.5, read.GetParameterReal(nSpeed));
    EXPECT_TRUE(read.GetParameterBool(K3DLODModelInstanceController::paramBillboard));
    EXPECT_EQ(10.0, read.GetParameterReal(K3DLODModelInstanceController::paramLODDistance));
}
