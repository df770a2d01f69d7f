// The multi-model item: one model drawn once per instance of its
// instancing block, with camera facing, culling, the multi-renderers and
// per-instance collision.
#include "threed/items/k3d_multi_model_serializer.h"

#include "base/nsl_scoped_lock.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "threed/model/k3d_material.h"
#include "threed/scene/k3d_collision.h"
#include "threed/scene/k3d_scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>

// Keeps a list of instance matrices and colours in m_instancing and uses it to draw and collide a
// single model many times. Parameters go to that block, to a few members here or on to
// K3DDynamicModelSerializer. PrepareFrame empties and refills the working list, to which particles
// and other sources can add. PrepareRender then sets the camera-linked rotation in the
// renderClassPrerender2 pass and builds a prepared list where one is needed, and Render draws that
// list or else the stored and working ones. List changes and drawing hold the block's lock; Render
// takes the model's lock before it.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DMultiModelSerializer, KovaraGL::K3DDynamicModelSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef NSLScopedLock<K3DModelBuffer> ModelLock;
typedef KSystem::KCriticalSectionLock BlockLock;

const double kPi = 3.141592653589793;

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

// A name's position is the value kept in m_nFaceMethod, so the order must match the face
// constants.
const wchar_t *const kFaceNames[3] = {L"no_operation", L"rotation_y", L"billboard"};

// Expects a table of exactly three names. Null text skips the loop and gives -1, the same answer
// as an unknown name.
int32_t IndexOf(const wchar_t *const *ppNames, const wchar_t *pwszText)
{
    for (int32_t i = 0; pwszText != nullptr && i < 3; ++i)
        if (wcscmp(ppNames[i], pwszText) == 0)
            return i;
    return -1;
}

// Builds the word from single bytes, lowest first, so the data needs no alignment and the host's
// byte order does not matter: 10 01 00 00 in hex gives 0x110.
uint32_t ReadWord(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void AddNames(KSystem::KObjectArray<KSystem::KString> &options, const wchar_t *const *ppNames)
{
    for (int i = 0; i < 3; ++i)
    {
        KSystem::KString *pText = new KSystem::KString;
        *pText = ppNames[i];
        options.Add(pText);
    }
}

// Whether the masks exclude the mesh's material from drawing.
bool IsMeshExcluded(K3DVertexBufferInterface *pModel, uint32_t iMesh, uint32_t lo, uint32_t hi)
{
    K3DVertexBufferInterface::MeshInfo info{};
    // A mesh without readable info or without a material has no flags to test, so it counts as
    // drawable.
    if (pModel->GetMeshInfoAt(info, iMesh, 0, 0, 0) != 0 || info.pMaterial == nullptr)
        return false;
    const uint64_t nFlags = info.pMaterial->FaceAttribute().flagsShading;
    // One common bit in either half is enough to exclude the mesh.
    return ((lo & (uint32_t)nFlags) | (hi & (uint32_t)(nFlags >> 32))) != 0;
}

// The rotation that turns the z axis onto the horizontal part of d about
// the vertical axis; the identity when that part is too short.
K3DMatrix TurnAboutY(const K3DVector &d)
{
    // For d = (3, 5, 4) the length is 5, x is 0.6 and z is 0.8. The third column of the result is
    // then (0.6, 0, 0.8), the direction of d with its height dropped.
    const double l = std::sqrt(d.x * d.x + d.z * d.z);
    // Written as a negated comparison so that a NaN length also gives the identity.
    if (!(l > 1e-10))
        return K3DMatrix(1, 1, 1);
    const double x = d.x / l, z = d.z / l;
    return K3DMatrix(z, 0, x, 0, 1, 0, -x, 0, z);
}

} // namespace

// Chains the rows above to the base class's table. The row count comes from the array's size, so
// it follows when a row is added.
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DMultiModelSerializer::s_multiTable = {
    &K3DDynamicModelSerializer::s_dynamicTable, (uint32_t)(sizeof(kMultiParameters) / sizeof(kMultiParameters[0])),
    kMultiParameters};

// The default collision alpha of 255 lets only fully opaque instances collide. The white instance
// inserted below has alpha 255 and so passes.
K3DMultiModelSerializer::K3DMultiModelSerializer()
    : K3DDynamicModelSerializer(L"multi_model", &s_multiTable), m_nCollisionAlpha(255), m_nFaceMethod(faceNone),
      m_rCullingOffset(0), m_rCullingAngleGap(0)
{
    ModifyFlags(flagPrepareFrame, 0);
    TakePreparationClasses();
    // One instance at the item's own place, committed to the block's text.
    m_instancing.InsertInstance(K4DFloatMatrix(1, 1, 1, 1), Color3D(0xFFFFFFFFu, 0), nullptr);
    m_instancing.StoreInstanceList();
}

K3DMultiModelSerializer::~K3DMultiModelSerializer() {}

// Adds its two bits to the classes already taken, so it can be called again at no cost, as
// AttachControllers does.
void K3DMultiModelSerializer::TakePreparationClasses()
{
    // The instances are prepared in "prerender2".  The "prerender" class is
    // taken too: the items drawing through this one are hidden, and a
    // hidden item does not make its space run a pass, so this item makes
    // its space run theirs.
    SetExtraClasses(GetExtraClasses() | (1u << renderClassPrerender2) | (1u << renderClassPrerender));
}

int K3DMultiModelSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    const int nResult = K3DDynamicModelSerializer::AttachControllers(pComposition, nMask);
    // Binding the (unused) variant target gives up the "prerender" class.
    TakePreparationClasses();
    return nResult;
}

NSLObject *K3DMultiModelSerializer::CreateObject()
{
    // The cast settles which base the returned pointer comes from: it is the NSLObject of the
    // K3DSceneItem part.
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
    if (nIndex != paramInstanceRotate)
    {
        K3DDynamicModelSerializer::GetParameterMatrix(m, nIndex);
        return;
    }
    // A zoom of 1 on each axis leaves the bare rotation in the matrix, so instance_zoom does not
    // leak into the rotation parameter.
    const K3DFloatMatrix r =
        K3DItemInstancingSerializer::RotationZoomOf(m_instancing.GetInstanceRotation(), K3DVector(1, 1, 1));
    m = K3DMatrix(r.m00, r.m01, r.m02, r.m10, r.m11, r.m12, r.m20, r.m21, r.m22);
}

void K3DMultiModelSerializer::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex != paramInstanceRotate)
    {
        K3DDynamicModelSerializer::SetParameterMatrix(nIndex, m);
        return;
    }
    // The block keeps the rotation as a quaternion, so the matrix is converted first and the lock
    // is held just for the store.
    K3DQuaternion q;
    q.FromMatrix(m);
    BlockLock lock(&m_instancing.GetLock());
    m_instancing.SetInstanceRotation(q);
}

void K3DMultiModelSerializer::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex == paramInstanceZoom)
        v = m_instancing.GetInstanceZoom();
    else
        K3DDynamicModelSerializer::GetParameterVector(v, nIndex);
}

void K3DMultiModelSerializer::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex != paramInstanceZoom)
    {
        K3DDynamicModelSerializer::SetParameterVector(nIndex, v);
        return;
    }
    BlockLock lock(&m_instancing.GetLock());
    m_instancing.SetInstanceZoom(v);
}

double K3DMultiModelSerializer::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramCullingNearZ:
        return m_instancing.GetNearZ();
    case paramCullingFarZ:
        return m_instancing.GetFarZ();
    case paramCullingOffset:
        return m_rCullingOffset;
    case paramCullingAngleGap:
        return m_rCullingAngleGap;
    default:
        return K3DDynamicModelSerializer::GetParameterReal(nIndex);
    }
}

// The two z limits are narrowed to float, so 0.1 is handed on as about 0.100000001, while the
// offset and the angle gap keep full precision. The gap stays in degrees here; PrepareRender
// converts it.
void K3DMultiModelSerializer::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramCullingNearZ:
        m_instancing.SetNearZ((float)r);
        break;
    case paramCullingFarZ:
        m_instancing.SetFarZ((float)r);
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
        BlockLock lock(&m_instancing.GetLock());
        return m_instancing.GetText();
    }
    case paramForceFaceMethod:
        return m_nFaceMethod >= 0 && m_nFaceMethod < 3 ? kFaceNames[m_nFaceMethod] : nullptr;
    case paramSortingMethod:
        return m_instancing.GetSortingName();
    case paramCullingMethod:
        return m_instancing.GetCullingName();
    default:
        return K3DDynamicModelSerializer::GetParameterString(nIndex);
    }
}

void K3DMultiModelSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    switch (nIndex)
    {
    case paramInstancing: {
        BlockLock lock(&m_instancing.GetLock());
        m_instancing.SetText(pwszText);
        return;
    }
    case paramForceFaceMethod: {
        const int32_t n = IndexOf(kFaceNames, pwszText);
        // An unknown or null name keeps the current method, so m_nFaceMethod stays a valid index
        // into kFaceNames.
        if (n >= 0)
            m_nFaceMethod = n;
        return;
    }
    case paramSortingMethod:
        m_instancing.SetSortingMethod(pwszText);
        return;
    case paramCullingMethod:
        m_instancing.SetCullingMethod(pwszText);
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
    BlockLock lock(&m_instancing.GetLock());
    return m_instancing.GetBlockData(pBuffer, nSize);
}

// Accepts a whole instance list or nothing: on a mismatch it returns 0 before the block is locked
// or changed.
uint32_t K3DMultiModelSerializer::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    if (nIndex != paramInstancing)
        return K3DDynamicModelSerializer::SetParameterData(nIndex, pData, nSize);
    const uint8_t *p = static_cast<const uint8_t *>(pData);
    const uint32_t nHeader = 16;
    // The list is a 16-byte header followed by a 4-byte count and the entries. Asking for 20 bytes
    // first keeps the reads at offsets 0, 8 and 16 inside the data.
    if (p == nullptr || nSize < nHeader + 4 || ReadWord(p) != K3DItemInstancingSerializer::tagInstanceList)
        return 0;
    // The header's size, the bytes that follow and the count must agree
    // exactly, so that nothing is read past the data.
    const uint64_t nPayload = ReadWord(p + 8);
    // An empty list is valid: a count of 0 goes with a payload of 4 and a total size of 20. The
    // sums are done in 64 bits so that a large count cannot wrap round and seem to fit.
    const uint64_t nCount = ReadWord(p + nHeader);
    if (nPayload != (uint64_t)nSize - nHeader || nCount > kMaxInstancesPerList ||
        nPayload != 4 + (uint64_t)K3DItemInstancingSerializer::entrySize * nCount)
        return 0;
    BlockLock lock(&m_instancing.GetLock());
    return m_instancing.SetBlockData(p, nSize);
}

bool K3DMultiModelSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    switch (nIndex)
    {
    case paramForceFaceMethod:
        AddNames(options, kFaceNames);
        return true;
    case paramSortingMethod:
        AddNames(options, K3DItemInstancingSerializer::s_sortingNames);
        return true;
    case paramCullingMethod:
        AddNames(options, K3DItemInstancingSerializer::s_cullingNames);
        return true;
    default:
        return K3DDynamicModelSerializer::GetParameterOptions(nIndex, options);
    }
}

// Particle draw target and instancing item -----------------------------------------------------

void K3DMultiModelSerializer::GetParticleTransform(K3DMatrix &rotation, K3DVector &vOffset)
{
    K3DMatrix m;
    K3DVector p;
    ItemCommonSerializer::GetGlobalTransform(m, p);
    WorldToItemTransform(m, p, rotation, vOffset);
}

void K3DMultiModelSerializer::DepositParticleInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors,
                                                       uint32_t nCount)
{
    BlockLock lock(&m_instancing.GetLock());
    // Names this item as the source of the entries, whereas AddInstances passes on the source its
    // caller gave.
    m_instancing.AddEntries(pMatrices, pColors, (int32_t)nCount, this);
}

void K3DMultiModelSerializer::AddInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount,
                                           K3DSceneComposer::ItemSerializer *pSource)
{
    // The count is signed here, so zero and negative values are dropped before the lock is taken.
    if (nCount <= 0)
        return;
    BlockLock lock(&m_instancing.GetLock());
    m_instancing.AddEntries(pMatrices, pColors, nCount, pSource);
}

// Frames --------------------------------------------------------------------------------------

void K3DMultiModelSerializer::PrepareFrame(K3DScene *pScene)
{
    // The pose and the dynamic collision step first.
    K3DDynamicModelSerializer::PrepareFrame(pScene);
    {
        // The inner scope releases the block's lock before the model buffer is touched. Render
        // takes the two locks in the order model, then block, and holding them the other way round
        // could deadlock.
        BlockLock lock(&m_instancing.GetLock());
        // Without the clear, the instances collected in the last frame would stay in the list
        // beside the new ones.
        m_instancing.ClearWorkingList();
        m_instancing.CollectInstances(this);
    }
    // Variant drawers add their posed models again in this frame's
    // "prerender" pass.
    if (K3DModelBuffer *pModel = GetModelBuffer())
    {
        (void)pModel->ClearAllInstance();
        (void)pModel->EnableMultiInstancingMode(false);
    }
}

void K3DMultiModelSerializer::LateUpdateControllers(double frame, int nMode)
{
    K3DDynamicModelSerializer::LateUpdateControllers(frame, nMode);
    // In mode 3 the working list is built afresh after the base has updated the controllers, so it
    // reflects their new state. Clearing first keeps the instances gathered by PrepareFrame from
    // appearing twice.
    if (nMode != 3)
        return;
    BlockLock lock(&m_instancing.GetLock());
    m_instancing.ClearWorkingList();
    m_instancing.CollectInstances(this);
}

// Must stay the same test as bPrepared in Render. If the two differed, Render could draw a
// prepared list that PrepareRender had not built for this frame.
bool K3DMultiModelSerializer::DrawsPreparedList()
{
    K3DModelBuffer *pModel = GetModelBuffer();
    return m_instancing.NeedsPreparation() || (pModel != nullptr && pModel->IsMultiInstancingMode());
}

// The largest zoom scales the model's sphere, so a stretched instance is not culled too early.
// With zoom (1, 3, 2), radius 5 and offset 10 the result is 3 * 5 * 2 + 10 = 40. Without a model
// just the offset remains.
double K3DMultiModelSerializer::GetCullingRadius()
{
    K3DModelBuffer *pModel = GetModelBuffer();
    K3DFloatVector vCenter;
    const double r = pModel != nullptr ? pModel->GetCircumscribedSphere(vCenter) : 0.0;
    const K3DVector &z = m_instancing.GetInstanceZoom();
    return std::max(z.x, std::max(z.y, z.z)) * r * 2.0 + m_rCullingOffset;
}

void K3DMultiModelSerializer::PrepareRender(K3DScene *pScene, int32_t nRenderClass)
{
    K3DDynamicModelSerializer::PrepareRender(pScene, nRenderClass);
    // The work is done in one pass per frame, after the "prerender" pass in which variant drawers
    // add their models; the base has already had its turn for the other classes.
    if (nRenderClass != renderClassPrerender2 || GetModelBuffer() == nullptr)
        return;
    K3DMatrix matWorld(1, 1, 1);
    K3DVector vWorld;
    ItemCommonSerializer::GetGlobalTransform(matWorld, vWorld);
    BlockLock lock(&m_instancing.GetLock());
    if (m_nFaceMethod == faceRotationY || m_nFaceMethod == faceBillboard)
    {
        // The camera's rotation (view to world), taken into the item's
        // frame, since the instances are drawn under the item's transform.
        K3DMatrix camera(1, 1, 1);
        // Without a scene the camera stays the identity, so the instances face along the world
        // axes.
        if (pScene != nullptr)
            camera.InverseOf(pScene->GetViewMatrix());
        // The third column of the view-to-world rotation is the camera's z axis in the world.
        // Keeping only its turn about y leaves the instances upright when the camera looks up or
        // down.
        if (m_nFaceMethod == faceRotationY)
            camera = TurnAboutY(K3DVector(camera.m02, camera.m12, camera.m22));
        K3DMatrix toItem;
        toItem.InverseOf(matWorld);
        m_instancing.SetCameraRotationMatrix(K3DFloatMatrix(toItem * camera));
        // Set in both branches, so a change of method back to "no_operation" switches the rotation
        // off in the next pass.
        m_instancing.SetCameraLinkedRotation(true);
    }
    else
        m_instancing.SetCameraLinkedRotation(false);
    // Runs even when no prepared list is built, since the plain lists are drawn as well.
    m_instancing.ResetDrawOrder();
    // The angle gap is turned from degrees into radians here: 5 becomes about 0.0873.
    if (DrawsPreparedList())
        m_instancing.PrepareRenderInstances(pScene, matWorld, vWorld, GetCullingRadius(),
                                            m_rCullingAngleGap * kPi / 180.0);
}

// Draws one mesh range for the instances. The words hold the low and high flag masks, then the
// first mesh and the end of the range. The caller must hold the block's lock, because the list
// pointers belong to the block.
void K3DMultiModelSerializer::DrawRun(K3DRenderContextInterface *pContext, K3DModelBuffer *pModel,
                                      const uint32_t words[4], bool bPrepared, bool bOwn)
{
    const K4DFloatMatrix *pStored = nullptr, *pList = nullptr;
    const Color3D *pStoredColors = nullptr, *pListColors = nullptr;
    int32_t nStored = 0, nList = 0;
    // The prepared list replaces the other two. In the plain case the stored and working lists are
    // drawn by separate calls, and an empty one is skipped.
    if (bPrepared)
        nList = m_instancing.GetRenderInstances(pList, pListColors);
    else
    {
        nStored = m_instancing.GetStoredInstances(pStored, pStoredColors);
        nList = m_instancing.GetWorkingInstances(pList, pListColors);
    }
    K3DVertexBufferInterface *pBuffer = static_cast<K3DVertexBufferInterface *>(pModel);
    ItemSerializer *pItem = static_cast<ItemSerializer *>(this);
    if (nStored != 0)
        (void)m_instancing.DrawInstances(drawStored, pContext, pItem, pBuffer, words[2], words, nStored, pStored,
                                         pStoredColors, 0, 0);
    if (nList != 0)
        (void)m_instancing.DrawInstances(drawList, pContext, pItem, pBuffer, words[2], words, nList, pList, pListColors,
                                         0, 0);
    // Falls back to the instances held by the model itself, and only when no list had anything to
    // draw. As Render sets bPrepared whenever bOwn is set, this means the prepared list was empty.
    if (nStored == 0 && nList == 0 && bOwn)
        (void)m_instancing.DrawInstances(drawModelInstances, pContext, pItem, pBuffer, words[2], words, 0, nullptr,
                                         nullptr, 0, 0);
}

void K3DMultiModelSerializer::Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2)
{
    K3DModelBuffer *pModel = GetModelBuffer();
    if (pModel != nullptr && pContext != nullptr)
    {
        // The model stays locked from the bone update to the last draw, so the pose cannot change
        // between two runs of meshes.
        ModelLock lockModel(*pModel);
        if (pModel->IsBonesModified())
            pModel->UpdateBoneMatrices();
        const uint64_t nFlags = GetRenderFlags();
        // A mesh is held back by the flags of the pass or by the item's own, so both are joined
        // before the meshes are tested.
        const uint32_t lo = w1 | (uint32_t)nFlags, hi = w2 | (uint32_t)(nFlags >> 32);
        const bool bOwn = pModel->IsMultiInstancingMode();
        BlockLock lock(&m_instancing.GetLock());
        const bool bPrepared = m_instancing.NeedsPreparation() || bOwn;
        if (nFlags == 0)
        {
            // With no item flags the meshes need no test here: one run starts at mesh 0 and has
            // the largest 32-bit number as its open end.
            const uint32_t words[4] = {lo, hi, 0, 0xFFFFFFFFu};
            DrawRun(pContext, pModel, words, bPrepared, bOwn);
        }
        else
        {
            // Runs of consecutive meshes the item's flags let through.
            const uint32_t n = pModel->GetMeshCount();
            // With five meshes and mesh 2 excluded, the first run is 0 to 2 and the second 3 to 5,
            // the end not included. Joining neighbours this way costs one DrawRun per run instead
            // of one per mesh.
            for (uint32_t i = 0; i < n;)
            {
                if (IsMeshExcluded(pModel, i, lo, hi))
                {
                    ++i;
                    continue;
                }
                uint32_t j = i + 1;
                while (j < n && !IsMeshExcluded(pModel, j, lo, hi))
                    ++j;
                const uint32_t words[4] = {lo, hi, i, j};
                DrawRun(pContext, pModel, words, bPrepared, bOwn);
                i = j;
            }
        }
    }
    // Reached without a model or context too, and after both locks are released. It names
    // K3DSceneItem directly, so the Render of the classes between is bypassed.
    K3DSceneItem::Render(pScene, pContext, w1, w2);
}

// Collision ------------------------------------------------------------------------------------

void K3DMultiModelSerializer::RegisterCollision(K3DScene *, K3DCollision *pCollision)
{
    const uint32_t nAttribute = GetCollisionAttribute();
    if (pCollision == nullptr || nAttribute == 0)
        return;
    pCollision->SetAttributeBits(nAttribute);
    pCollision->BeginUpdate();
    {
        BlockLock lock(&m_instancing.GetLock());
        const K4DFloatMatrix *pStored = nullptr, *pWorking = nullptr;
        const Color3D *pStoredColors = nullptr, *pWorkingColors = nullptr;
        const int32_t nStored = m_instancing.GetStoredInstances(pStored, pStoredColors);
        const int32_t nWorking = m_instancing.GetWorkingInstances(pWorking, pWorkingColors);
        // With a built collision, one collider is shared by the instances and placed by each one's
        // matrix. Otherwise the collision model is rendered into pCollision with the lists, and
        // their colours are handed over without a threshold test here.
        if (IsCollisionBuilt())
        {
            // Numbered in list order, the instances below the alpha
            // threshold keeping their numbers.
            const uint32_t nAlpha = (uint32_t)m_nCollisionAlpha;
            uint32_t nIndex = 0;
            K3DCollider *pCollider = static_cast<K3DCollider *>(&GetOwnCollision());
            // The number advances even when the test fails and runs on into the working list. With
            // three stored and two working instances they are 0 to 2 and 3 to 4; if stored
            // instance 1 has colour 0x80FFFFFF, its alpha 128 misses a threshold of 255 and number
            // 1 is left out.
            for (int32_t i = 0; i < nStored; ++i, ++nIndex)
                if ((pStoredColors[i].rgbMul >> 24) >= nAlpha)
                    (void)pCollision->AddMeshObject(pCollider, &pStored[i], nIndex);
            for (int32_t i = 0; i < nWorking; ++i, ++nIndex)
                if ((pWorkingColors[i].rgbMul >> 24) >= nAlpha)
                    (void)pCollision->AddMeshObject(pCollider, &pWorking[i], nIndex);
        }
        else if (K3DVertexBufferInterface *pModel = GetCollisionModel())
        {
            if (nStored != 0)
                (void)pModel->RenderBufferTo(pCollision, 0, 0, 0, -1, (uint32_t)nStored, pStored, pStoredColors);
            if (nWorking != 0)
                (void)pModel->RenderBufferTo(pCollision, 0, 0, 0, -1, (uint32_t)nWorking, pWorking, pWorkingColors);
        }
    }
    (void)pCollision->EndUpdate();
}

} // namespace KovaraGL
