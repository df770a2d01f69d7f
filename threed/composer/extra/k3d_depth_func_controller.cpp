// The depth_func controller: the depth mode of each render pass, and the
// translucent instances drawn apart with a mode of their own.
#include "threed/composer/extra/k3d_depth_func_controller.h"

#include "common/kovaragl/k3d_render_context_interface.h"
#include "threed/model/k3d_vertex_buffer_interface.h"
#include "threed/scene/k3d_scene.h"

#include <cwchar>
#include <utility>

// Chooses the depth mode an item is drawn with and splits instanced draws by opacity. The mode
// words set through the parameters are kept as numbers in one array, indexed by parameter. Before
// the item is drawn, OnBeforeRender picks one of them by the scene's pass kind and hands it to the
// render context. During an instanced draw RenderInstances works on copies of the instances: it
// moves the opaque ones to the front of a range, draws the translucent rest itself and shortens
// the range, so that the caller draws what remains.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DShadowDepthFuncController, KovaraGL::K3DSceneComposer::Controller)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;
typedef SC::ParameterDesc Desc;
typedef K3DItemInstancingSerializer::DrawRequest DrawRequest;
typedef K3DItemInstancingSerializer::Range Range;

constexpr uint32_t kWordFlags = 0x0D;

// The order must follow the mode enum, because a parameter's index is used directly as the index
// into m_modes.
const Desc kDepthParameters[K3DShadowDepthFuncController::modeCount] = {
    {L"main_depth", SC::typeString, kWordFlags, L"メイン深度処理", nullptr, 0, 0.0, 1.0},
    {L"shadow_depth", SC::typeString, kWordFlags, L"シャドウ深度処理", nullptr, 0, 0.0, 1.0},
    {L"environment_depth", SC::typeString, kWordFlags, L"環境深度処理", nullptr, 0, 0.0, 1.0},
    {L"multi_pass_depth", SC::typeString, kWordFlags, L"マルチパス深度処理", nullptr, 0, 0.0, 1.0},
    {L"transparent_depth", SC::typeString, kWordFlags, L"半透明インスタンス深度処理",
     L"複数インスタンス描画の際に半透明インスタンスの深度処理。\nインスタンスは半透明と分離ソートする必要があります。",
     0, 0.0, 1.0},
};

// The scene's pass kinds that have a mode of their own.
enum : int32_t
{
    passShadow = 1,
    passEnvironment = 2,
    passMultiPass = 3,
};

// Compares the multiplier's top byte: 0xFE and 0xFF count as opaque, 0xFD is the highest
// translucent value.
bool IsOpaque(const Color3D &color)
{
    return (color.rgbMul >> 24) >= K3DShadowDepthFuncController::opaqueAlpha;
}

} // namespace

// A word's position is the number handed to SetOptionalFeature, so the order is part of the
// contract. Position 0, "default", makes the controller leave the depth mode alone.
const wchar_t *const K3DShadowDepthFuncController::s_depthWords[depthWordCount] = {L"default", L"write", L"compare",
                                                                                   L"compare_gt", L"no_test"};

K3DShadowDepthFuncController::K3DShadowDepthFuncController() : Controller(L"depth_func"), m_modes{}
{
    for (const Desc &desc : kDepthParameters)
        AddParameter(desc);
    m_nFlags |= flagBeforeAfterRender;
}

K3DShadowDepthFuncController::~K3DShadowDepthFuncController() {}

NSLObject *K3DShadowDepthFuncController::CreateObject()
{
    // The class has two bases; the cast names Controller as the way to NSLObject.
    return static_cast<SC::Controller *>(new K3DShadowDepthFuncController);
}

const wchar_t *K3DShadowDepthFuncController::GetParameterString(int nIndex)
{
    if (nIndex < 0 || nIndex >= modeCount)
        return nullptr;
    const int32_t nMode = m_modes[nIndex];
    return nMode >= 0 && nMode < depthWordCount ? s_depthWords[nMode] : nullptr;
}

// Words are compared exactly. An unknown word, a null text or an index out of range keeps the mode
// as it was.
void K3DShadowDepthFuncController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex < 0 || nIndex >= modeCount || pwszText == nullptr)
        return;
    for (int32_t i = 0; i < depthWordCount; ++i)
        if (std::wcscmp(s_depthWords[i], pwszText) == 0)
        {
            m_modes[nIndex] = i;
            return;
        }
}

bool K3DShadowDepthFuncController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex < 0 || nIndex >= modeCount)
        return false;
    for (const wchar_t *pwszWord : s_depthWords)
        options.Add(new KSystem::KString(pwszWord));
    return true;
}

void K3DShadowDepthFuncController::OnBeforeRender(K3DScene *pScene, int32_t, SC::ItemSerializer *,
                                                  K3DRenderContextInterface *pContext, uint32_t, uint32_t)
{
    if (pContext == nullptr)
        return;
    int32_t nMode = m_modes[modeMain];
    // Without a scene the pass kind counts as 0, which takes the main mode like other kinds not
    // listed here.
    switch (pScene != nullptr ? pScene->GetPassKind() : 0)
    {
    case passShadow:
        nMode = m_modes[modeShadow];
        break;
    case passEnvironment:
        nMode = m_modes[modeEnvironment];
        break;
    case passMultiPass:
        nMode = m_modes[modeMultiPass];
        break;
    default:
        break;
    }
    // Mode 0 sends nothing, so the context keeps the mode that was set before.
    if (nMode != 0)
        static_cast<K3DRenderBufferInterface *>(pContext)->SetOptionalFeature(featureDepthMask, nMode, nullptr, 0);
}

bool K3DShadowDepthFuncController::TakeInstances(DrawRequest &request)
{
    // The caller has checked that the count is above 0, so a null from EnsureLength means failure
    // and not an empty list. The request is changed only after both copies are complete.
    const uint32_t nCount = (uint32_t)request.nCount;
    if (m_matrices.EnsureLength(nCount) == nullptr || m_colors.EnsureLength(nCount) == nullptr)
        return false;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        m_matrices[i] = request.pMatrices[i];
        m_colors[i] = request.pColors[i];
    }
    request.pMatrices = m_matrices.GetBuffer();
    request.pColors = m_colors.GetBuffer();
    return true;
}

// Closes in from both ends and swaps a translucent instance on the left with an opaque one on the
// right, matrix and colour together. With O T T O the swap of places 1 and 3 gives O O T T and the
// result is 2. Order within the two parts is not kept.
int32_t K3DShadowDepthFuncController::PartitionRange(int32_t nFirst, int32_t nCount)
{
    K4DFloatMatrix *pMatrices = m_matrices.GetBuffer();
    Color3D *pColors = m_colors.GetBuffer();
    int32_t i = nFirst, j = nFirst + nCount - 1;
    for (;;)
    {
        // This scan may step past j while the other stops at i: a last unchecked instance that is
        // opaque is thereby still counted.
        while (i <= j && IsOpaque(pColors[i]))
            ++i;
        while (j > i && !IsOpaque(pColors[j]))
            --j;
        if (i >= j)
            break;
        std::swap(pMatrices[i], pMatrices[j]);
        std::swap(pColors[i], pColors[j]);
        ++i;
        --j;
    }
    return i - nFirst;
}

int32_t K3DShadowDepthFuncController::RenderInstances(uint32_t, K3DRenderContextInterface *pContext,
                                                      K3DItemInstancingSerializer *, uint32_t, DrawRequest *pRequest)
{
    const int32_t nMode = m_modes[modeTranslucent];
    // Mode 0 returns 1 with the request untouched, and the serializer draws everything itself.
    if (nMode == 0 || pContext == nullptr || pRequest == nullptr)
        return 1;
    K3DRenderBufferInterface *pBuffer = pContext;
    pBuffer->PushTransformation();
    pBuffer->SetOptionalFeature(featureDepthMask, nMode, nullptr, 0);
    // Without colours nothing is known to be translucent; the ranges stay.
    const bool bInstances = pRequest->nCount > 0 && pRequest->pMatrices != nullptr && pRequest->pColors != nullptr &&
                            pRequest->pRanges != nullptr;
    if (bInstances && TakeInstances(*pRequest))
    {
        const int32_t nRanges =
            pRequest->nRanges < pRequest->nRangeCapacity ? pRequest->nRanges : pRequest->nRangeCapacity;
        for (int32_t r = 0; r < nRanges; ++r)
        {
            Range &range = pRequest->pRanges[r];
            // Ranges outside the instances (another controller's edit) are
            // left to the serializer, which skips them too.
            if (range.nFirst < 0 || range.nCount <= 0 || range.nFirst > pRequest->nCount ||
                range.nCount > pRequest->nCount - range.nFirst)
                continue;
            const int32_t nOpaque = PartitionRange(range.nFirst, range.nCount);
            const int32_t nTranslucent = range.nCount - nOpaque;
            // May become 0. DrawInstances then skips the range, unless the model asks for empty
            // draws too.
            range.nCount = nOpaque;
            if (nTranslucent == 0 || pRequest->pModel == nullptr)
                continue;
            // The translucent instances start right behind the opaque ones: first 10 with 4 opaque
            // gives place 14.
            const int32_t nAt = range.nFirst + nOpaque;
            pRequest->pModel->RenderBufferTo(pBuffer, pRequest->words[0], pRequest->words[1],
                                             (int32_t)pRequest->words[2], (int32_t)pRequest->words[3],
                                             (uint32_t)nTranslucent, m_matrices.GetBuffer() + nAt,
                                             m_colors.GetBuffer() + nAt);
        }
    }
    pBuffer->PopTransformation();
    return 1;
}

} // namespace KovaraGL
