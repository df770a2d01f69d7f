// The multi-model item: one model drawn once per stored or per-frame
// instance.
#include "threed/items/k3d_multi_model_serializer.h"

#include "base/nsl_scoped_lock.h"
#include "common/kovaragl/k3d_render_context_interface.h"

#include <cstring>
#include <cwchar>

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DMultiModelSerializer, KovaraGL::K3DDynamicModelSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef NSLScopedLock<K3DModelBuffer> ModelLock;

const Desc kMultiParameters[] = {
    {L"instancing", K3DSceneComposer::typeData, 0x3001, L"インスタンス", nullptr, 0, 0, 0},
    {L"instance_rotate", K3DSceneComposer::typeRotation, 0x3001, L"回転", nullptr, 0, 0, 0},
    {L"instance_zoom", K3DSceneComposer::typeVector, 0x3001, L"拡大", nullptr, 0, 0, 0},
    {L"collision_alpha", K3DSceneComposer::typeInteger, 0x3001, L"当たり判定α閾値",
     L"インスタンスのα値がこの値以上の時に当たり判定を有効にする", 0, 0, 0},
    {L"force_face_method", K3DSceneComposer::typeString, 0x300d, L"カメラ連動回転", nullptr, 0, 0, 0},
    {L"sorting_method", K3DSceneComposer::typeString, 0x300d, L"ソート", nullptr, 0, 0, 0},
    {L"culling_method", K3DSceneComposer::typeString, 0x301d, L"カリング", nullptr, 0, 0, 0},
    {L"culling_near_z", K3DSceneComposer::typeReal, 0x3001, L"カリング最近ｚ", nullptr, 0, 0, 0},
    {L"culling_far_z", K3DSceneComposer::typeReal, 0x3001, L"カリング最遠ｚ", nullptr, 0, 0, 0},
    {L"culling_offset", K3DSceneComposer::typeReal, 0x3001, L"カリングオフセット", L"カリングを行わない追加の遊び距離",
     0, 0, 0},
    {L"culling_angle_gap", K3DSceneComposer::typeReal, 0x3001, L"カリング遊び角",
     L"カリングを行わない追加の遊び視野角[deg]", 0, 0, 0},
};

const wchar_t *const kFaceNames[3] = {L"no_operation", L"rotation_y", L"billboard"};
const wchar_t *const kSortNames[3] = {L"no_sorting", L"only_transparenct", L"all_items"};
const wchar_t *const kCullNames[3] = {L"no_culling", L"by_z", L"by_frustum"};

int32_t IndexOf(const wchar_t *const (&names)[3], const wchar_t *pwszText)
{
    for (int32_t i = 0; pwszText != nullptr && i < 3; ++i)
        if (wcscmp(names[i], pwszText) == 0)
            return i;
    return -1;
}

uint32_t ReadWord(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void AddNames(KSystem::KObjectArray<KSystem::KString> &options, const wchar_t *const (&names)[3])
{
    for (const wchar_t *pwszName : names)
    {
        KSystem::KString *pText = new KSystem::KString;
        *pText = pwszName;
        options.Add(pText);
    }
}

} // namespace

const K3DSceneComposer::ItemSerializer::DescriptorTable K3DMultiModelSerializer::s_multiTable = {
    &K3DDynamicModelSerializer::s_dynamicTable, (uint32_t)(sizeof(kMultiParameters) / sizeof(kMultiParameters[0])),
    kMultiParameters};

K3DMultiModelSerializer::K3DMultiModelSerializer()
    : K3DDynamicModelSerializer(L"multi_model", &s_multiTable), m_qRotate(1, 0, 0, 0), m_vZoom(1, 1, 1),
      m_nCollisionAlpha(255), m_nFaceMethod(faceNone), m_nCullingMethod(0), m_fpNearZ(0), m_fpFarZ(0),
      m_rCullingOffset(0), m_rCullingAngleGap(0)
{
    ModifyFlags(flagPrepareFrame, 0);
    SetExtraClasses(GetExtraClasses() | flagPrepareFrame);
    // One instance at the item's own place.
    m_instances.InsertFront(K4DFloatMatrix(1, 1, 1, 1), Color3D(0xFFFFFFFFu, 0));
}

K3DMultiModelSerializer::~K3DMultiModelSerializer() {}

NSLObject *K3DMultiModelSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DMultiModelSerializer);
}

// Parameters ---------------------------------------------------------------------------------

bool K3DMultiModelSerializer::IsParameterEnabled(int nIndex)
{
    return nIndex != paramVariantTarget && K3DDynamicModelSerializer::IsParameterEnabled(nIndex);
}

const wchar_t *K3DMultiModelSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup == 3 ? L"複数描画" : K3DDynamicModelSerializer::GetParameterGroupName(nGroup);
}

void K3DMultiModelSerializer::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    if (nIndex == paramInstanceRotate)
        m = K3DMatrix(m_qRotate);
    else
        K3DDynamicModelSerializer::GetParameterMatrix(m, nIndex);
}

void K3DMultiModelSerializer::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex == paramInstanceRotate)
        m_qRotate = K3DQuaternion(m);
    else
        K3DDynamicModelSerializer::SetParameterMatrix(nIndex, m);
}

void K3DMultiModelSerializer::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex == paramInstanceZoom)
        v = m_vZoom;
    else
        K3DDynamicModelSerializer::GetParameterVector(v, nIndex);
}

void K3DMultiModelSerializer::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramInstanceZoom)
        m_vZoom = v;
    else
        K3DDynamicModelSerializer::SetParameterVector(nIndex, v);
}

double K3DMultiModelSerializer::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramCullingNearZ:
        return m_fpNearZ;
    case paramCullingFarZ:
        return m_fpFarZ;
    case paramCullingOffset:
        return m_rCullingOffset;
    case paramCullingAngleGap:
        return m_rCullingAngleGap;
    default:
        return K3DDynamicModelSerializer::GetParameterReal(nIndex);
    }
}

void K3DMultiModelSerializer::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramCullingNearZ:
        m_fpNearZ = (float)r;
        break;
    case paramCullingFarZ:
        m_fpFarZ = (float)r;
        break;
    case paramCullingOffset:
        m_rCullingOffset = r;
        break;
    case paramCullingAngleGap:
        m_rCullingAngleGap = r;
        break;
    default:
        K3DDynamicModelSerializer::SetParameterReal(nIndex, r);
        break;
    }
}

int32_t K3DMultiModelSerializer::GetParameterInteger(int nIndex)
{
    return nIndex == paramCollisionAlpha ? m_nCollisionAlpha : K3DDynamicModelSerializer::GetParameterInteger(nIndex);
}

void K3DMultiModelSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == paramCollisionAlpha)
        m_nCollisionAlpha = n;
    else
        K3DDynamicModelSerializer::SetParameterInteger(nIndex, n);
}

const wchar_t *K3DMultiModelSerializer::GetParameterString(int nIndex)
{
    switch (nIndex)
    {
    case paramInstancing: {
        KSystem::KCriticalSectionLock lock(&m_instanceLock);
        return m_instances.GetText();
    }
    case paramForceFaceMethod:
        return m_nFaceMethod >= 0 && m_nFaceMethod < 3 ? kFaceNames[m_nFaceMethod] : nullptr;
    case paramSortingMethod: {
        const int32_t n = m_instances.GetSortMode();
        return n >= 0 && n < 3 ? kSortNames[n] : nullptr;
    }
    case paramCullingMethod:
        return m_nCullingMethod >= 0 && m_nCullingMethod < 3 ? kCullNames[m_nCullingMethod] : nullptr;
    default:
        return K3DDynamicModelSerializer::GetParameterString(nIndex);
    }
}

void K3DMultiModelSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    int32_t n = -1;
    switch (nIndex)
    {
    case paramInstancing: {
        KSystem::KCriticalSectionLock lock(&m_instanceLock);
        (void)m_instances.SetText(pwszText);
        return;
    }
    case paramForceFaceMethod:
        if ((n = IndexOf(kFaceNames, pwszText)) >= 0)
            m_nFaceMethod = n;
        return;
    case paramSortingMethod:
        if ((n = IndexOf(kSortNames, pwszText)) >= 0)
            m_instances.SetSortMode(n);
        return;
    case paramCullingMethod:
        if ((n = IndexOf(kCullNames, pwszText)) >= 0)
            m_nCullingMethod = n;
        return;
    default:
        K3DDynamicModelSerializer::SetParameterString(nIndex, pwszText);
        return;
    }
}

uint32_t K3DMultiModelSerializer::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    if (nIndex != paramInstancing)
        return K3DDynamicModelSerializer::GetParameterData(pBuffer, nSize, nIndex);
    KSystem::KCriticalSectionLock lock(&m_instanceLock);
    const uint32_t nBlock = m_instances.GetBlockSize();
    if (pBuffer == nullptr || nSize < nBlock)
        return 0;
    m_instances.WriteBlock(static_cast<uint8_t *>(pBuffer));
    return nBlock;
}

uint32_t K3DMultiModelSerializer::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    if (nIndex != paramInstancing)
        return K3DDynamicModelSerializer::SetParameterData(nIndex, pData, nSize);
    const uint8_t *p = static_cast<const uint8_t *>(pData);
    const uint32_t nHeader = InstanceList::headerSize;
    if (p == nullptr || nSize < nHeader + 4 || ReadWord(p) != InstanceList::blockTag)
        return 0;
    // The header's size, the bytes that follow and the count must agree
    // exactly, so that nothing is read past the data.
    const uint64_t nPayload = ReadWord(p + 8);
    const uint64_t nCount = ReadWord(p + nHeader);
    if (nPayload != (uint64_t)nSize - nHeader || nCount > kMaxInstancesPerList ||
        nPayload != 4 + (uint64_t)InstanceList::entrySize * nCount)
        return 0;
    KSystem::KCriticalSectionLock lock(&m_instanceLock);
    uint32_t nUsed = 0;
    return m_instances.ReadBlock(p, nSize, nUsed) ? nUsed : 0;
}

bool K3DMultiModelSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    switch (nIndex)
    {
    case paramForceFaceMethod:
        AddNames(options, kFaceNames);
        return true;
    case paramSortingMethod:
        AddNames(options, kSortNames);
        return true;
    case paramCullingMethod:
        AddNames(options, kCullNames);
        return true;
    default:
        return K3DDynamicModelSerializer::GetParameterOptions(nIndex, options);
    }
}

// Instances and drawing -----------------------------------------------------------------------

void K3DMultiModelSerializer::AddInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, uint32_t n)
{
    if (pMatrices == nullptr || n == 0)
        return;
    KSystem::KCriticalSectionLock lock(&m_instanceLock);
    m_instances.AddEntries(pMatrices, pColors, n);
}

void K3DMultiModelSerializer::PrepareFrame(K3DScene *pScene)
{
    K3DDynamicModelSerializer::PrepareFrame(pScene);
    KSystem::KCriticalSectionLock lock(&m_instanceLock);
    m_instances.ClearExtra();
}

void K3DMultiModelSerializer::LateUpdateControllers(double frame, int nMode)
{
    K3DDynamicModelSerializer::LateUpdateControllers(frame, nMode);
    if (nMode == 3)
    {
        KSystem::KCriticalSectionLock lock(&m_instanceLock);
        m_instances.ClearExtra();
    }
}

void K3DMultiModelSerializer::Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2)
{
    K3DModelBuffer *pModel = GetModelBuffer();
    if (pModel != nullptr && pContext != nullptr)
    {
        ModelLock lockModel(*pModel);
        if (pModel->IsBonesModified())
            pModel->UpdateBoneMatrices();
        K3DRenderBufferInterface *pTarget = static_cast<K3DRenderBufferInterface *>(pContext);
        const uint32_t lo = w1 | (uint32_t)GetRenderFlags();
        const uint32_t hi = w2 | (uint32_t)(GetRenderFlags() >> 32);
        KSystem::KCriticalSectionLock lock(&m_instanceLock);
        if (m_instances.GetCount() != 0)
            (void)pModel->RenderBufferTo(pTarget, lo, hi, 0, -1, m_instances.GetCount(), m_instances.GetMatrices(),
                                         m_instances.GetColors());
        if (m_instances.GetExtraCount() != 0)
            (void)pModel->RenderBufferTo(pTarget, lo, hi, 0, -1, m_instances.GetExtraCount(),
                                         m_instances.GetExtraMatrices(), m_instances.GetExtraColors());
    }
    K3DSceneItem::Render(pScene, pContext, w1, w2);
}

} // namespace KovaraGL
