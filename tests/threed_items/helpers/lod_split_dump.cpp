// Helper of lod_split_test.sh: a level-of-detail renderer over 40
// instances of fixed pseudo-random rotations, stretches and places, split
// for an eye off the item's axes in three settings (plain with a scale,
// billboards, billboards with the rotation in the adding alpha).  It writes
// OUTPUT: per setting "case BILLBOARD ALPHA DISTANCE DIP", "eye X Y Z",
// "scale X Y Z", then "in" lines of the 16 matrix elements row by row and
// the adding colour, and "far" lines of the shaped far matrices and their
// adding colours, every number as its single-precision value.
//   lod_split_dump OUTPUT
#include "base/nsl_win32.h"

#include "tests/support/threed_composer/composer_test_types.h"
#include "tests/support/threed_items/arm_model.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/items/k3d_lod_model_controllers.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>
#include <cstdio>
#include <vector>

using namespace KovaraGL;

namespace {

class SceneItem : public nolvix_test::ComposerOwnedItem
{
public:
    K3DScene *m_pScene = nullptr;
    K3DScene *GetScene() override { return m_pScene; }
};

uint32_t g_state = 243;

double Next()
{
    g_state = g_state * 1103515245u + 12345u;
    return (double)(g_state >> 8) / 16777216.0;
}

// A rotation about a random axis times a random stretch, at a random place
// 5 to 60 units from the origin.
K4DFloatMatrix RandomInstance()
{
    double k[3] = {Next() - 0.5, Next() - 0.5, Next() - 0.5};
    const double r = std::sqrt(k[0] * k[0] + k[1] * k[1] + k[2] * k[2]) + 1e-9;
    for (double &c : k)
        c /= r;
    const double a = Next() * 6.283185307179586, c = std::cos(a), s = std::sin(a), t = 1 - c;
    const double R[3][3] = {{c + t * k[0] * k[0], t * k[0] * k[1] - s * k[2], t * k[0] * k[2] + s * k[1]},
                            {t * k[0] * k[1] + s * k[2], c + t * k[1] * k[1], t * k[1] * k[2] - s * k[0]},
                            {t * k[0] * k[2] - s * k[1], t * k[1] * k[2] + s * k[0], c + t * k[2] * k[2]}};
    const double stretch[3] = {0.5 + Next(), 0.5 + Next(), 0.5 + Next()};
    K4DFloatMatrix m(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m.m[i][j] = (float)(R[i][j] * stretch[j]);
    const double d = 5 + 55 * Next(), u = Next() * 6.283185307179586, v = (Next() - 0.5) * 1.2;
    m.m[0][3] = (float)(d * std::cos(u) * std::cos(v));
    m.m[1][3] = (float)(d * std::sin(v));
    m.m[2][3] = (float)(d * std::sin(u) * std::cos(v));
    return m;
}

void WriteMatrix(FILE *out, const char *pszTag, const K4DFloatMatrix &m, uint32_t nAdd)
{
    std::fprintf(out, "%s", pszTag);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            std::fprintf(out, " %.9g", (double)m.m[i][j]);
    std::fprintf(out, " %u\n", nAdd);
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2)
        return 1;
    FILE *out = _wfopen(argv[1], L"w");
    if (out == nullptr)
        return 1;
    K3DCompositionManager manager;
    K3DSceneComposer composer(&manager);
    composer.GetAssets().AddRecord(L"arm", nolvix_test::AsAssetObject(nolvix_test::NewArmModel()), L"model", L"", L"",
                                   nullptr);
    K3DScene scene;
    const K3DVector eye(3, -2, 4);
    scene.SetCurrentView(eye, K3DMatrix(1, 1, 1));
    std::vector<K4DFloatMatrix> matrices;
    std::vector<Color3D> colors;
    for (uint32_t i = 0; i < 40; ++i)
    {
        matrices.push_back(RandomInstance());
        colors.push_back(Color3D(0xFFFFFFFFu, 0x00123456u + i));
    }
    struct Setting
    {
        bool bBillboard, bAlpha;
        K3DVector scale;
    };
    const Setting settings[] = {
        {false, false, K3DVector(2, 3, 0.5)}, {true, false, K3DVector(1, 2, 1)}, {true, true, K3DVector(1.5, 1, 1)}};
    int nResult = 0;
    for (const Setting &setting : settings)
    {
        auto *pItem = new SceneItem;
        pItem->m_pComposer = &composer;
        pItem->m_pScene = &scene;
        auto *pLOD = new K3DLODModelInstanceController;
        pItem->AddController(pLOD);
        pLOD->SetParameterString(K3DLODModelInstanceController::paramLODModel, L"arm");
        pLOD->SetParameterReal(K3DLODModelInstanceController::paramLODDistance, 25.0);
        pLOD->SetParameterBool(K3DLODModelInstanceController::paramBillboard, setting.bBillboard);
        pLOD->SetParameterBool(K3DLODModelInstanceController::paramRotationAlpha, setting.bAlpha);
        pLOD->SetParameterVector(K3DLODModelInstanceController::paramLODScale, setting.scale);
        std::fprintf(out, "case %d %d 25 45\neye %.9g %.9g %.9g\nscale %.9g %.9g %.9g\n", setting.bBillboard ? 1 : 0,
                     setting.bAlpha ? 1 : 0, eye.x, eye.y, eye.z, setting.scale.x, setting.scale.y, setting.scale.z);
        for (size_t i = 0; i < matrices.size(); ++i)
            WriteMatrix(out, "in", matrices[i], colors[i].rgbAdd);
        K3DItemInstancingSerializer::DrawRequest request{};
        request.words[3] = (uint32_t)-1;
        request.nCount = (int32_t)matrices.size();
        request.pMatrices = matrices.data();
        request.pColors = colors.data();
        request.nRanges = 1;
        request.nRangeCapacity = 16;
        request.pRanges = request.ranges;
        request.ranges[0] = {0, request.nCount};
        pLOD->RenderInstances(0, nullptr, nullptr, 0, &request);
        if (!pLOD->HasLODModel())
            nResult = 2;
        for (uint32_t i = 0; i < pLOD->GetFarCount(); ++i)
            WriteMatrix(out, "far", pLOD->GetFarMatrices()[i], pLOD->GetFarColors()[i].rgbAdd);
        delete pItem;
    }
    std::fclose(out);
    composer.GetAssets().Clear();
    return nResult;
}
