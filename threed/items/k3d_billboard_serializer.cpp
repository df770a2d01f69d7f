// The billboard item: its parameters, the image metrics, the particles of
// its own and of emitters, and its drawing.
#include "threed/items/k3d_billboard_serializer.h"

#include "base/nsl_scoped_lock.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_scene_composer.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"

#include <cmath>
#include <cwchar>

// Shows an image as quads, one for each entry of a set of parallel arrays, with its settings
// exposed as indexed parameters. Each frame PrepareFrame empties the arrays and adds the item's
// own billboard if it is visible, and emitters append theirs through SetParticleSprites. The quads
// then take one of two ways: Render draws them through the scene's billboard item, or, once a mesh
// target path is set, OnPostUpdate writes them into that target's buffer. Both ways first call
// UpdateImageMetrics, which turns the centre and zoom parameters into values that depend on the
// image's size. The arrays are emptied, filled and read under m_lock.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DBillboardSerializer, KovaraGL::K3DSceneBillboardItem,
                              KovaraGL::K3DSceneComposer::ItemCommonSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// The rows stand in the order of the enum from paramImage (19) to paramNormal (31), so a row's
// place plus 19 is the index the accessors test: billboard_angle, at place 6, is paramAngle, 25. A
// row added or moved here needs the same change in the enum.
const Desc kBillboardParameters[] = {
    {L"image", K3DSceneComposer::typeString, 0x1004, L"画像", nullptr, 0, 0, 0},
    {L"mesh_target", K3DSceneComposer::typeString, 0x1005, L"メッシュ出力先", nullptr, 0, 0, 0},
    {L"billboard_center_x", K3DSceneComposer::typeReal, 0x1040, L"画像中心ｘ座標", L"0.0～1.0 範囲のｘ座標", 0, 0.0,
     1.0},
    {L"billboard_center_y", K3DSceneComposer::typeReal, 0x1040, L"画像中心ｙ座標", L"0.0～1.0 範囲のｙ座標", 0, 0.0,
     1.0},
    {L"billboard_zoom_x", K3DSceneComposer::typeReal, 0x1000, L"画像ｘ拡大率", nullptr, 0, 0, 0},
    {L"billboard_zoom_y", K3DSceneComposer::typeReal, 0x1000, L"画像ｙ拡大率", nullptr, 0, 0, 0},
    {L"billboard_angle", K3DSceneComposer::typeReal, 0x1000, L"画像回転角", nullptr, 0, 0, 0},
    {L"billboard_z_bias", K3DSceneComposer::typeReal, 0x1000, L"ｚバイアス", nullptr, 0, 0, 0},
    {L"billboard_z_operation", K3DSceneComposer::typeString, 0x100c, L"ｚバッファ操作", nullptr, 0, 0, 0},
    {L"alpha_dithering", K3DSceneComposer::typeBool, 0x1001, L"αディザリング", nullptr, 0, 0, 0},
    {L"billboard_visible", K3DSceneComposer::typeBool, 0x1001, L"ビルボード表示", nullptr, 0, 0, 0},
    {L"billboard_auto_dir", K3DSceneComposer::typeBool, 0x1001, L"ビルボード常時正面", nullptr, 0, 0, 0},
    {L"billboard_normal", K3DSceneComposer::typeDirection, 0x1000, L"ビルボード向き", nullptr, 0, 0, 0},
};

const wchar_t *const kGroupNames[] = {L"基本設定", L"ビルボード設定"};
// Used by position: the first two names each stand for one depth bit, and the third is the name
// reported when neither bit is set.
const wchar_t *const kZOperations[] = {L"no_z_operation", L"no_z_write", L"z_write"};
// The class "prerender2", in which a mesh target is written.
const int32_t kMeshTargetClass = 3;
const uint32_t kMeshTargetClassBit = 1u << kMeshTargetClass;
// The primitive type of triangle lists.
const int32_t kTriangleList = 4;

// Appends a heap copy of the text; nothing here deletes it after the Add.
void AddOption(KSystem::KObjectArray<KSystem::KString> &options, const wchar_t *pwszText)
{
    KSystem::KString *pText = new KSystem::KString;
    *pText = pwszText;
    options.Add(pText);
}

} // namespace

// Chained to the common item table, whose parameters come before these. The row count is taken
// from the array, so a new row needs no change here.
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DBillboardSerializer::s_billboardTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kBillboardParameters) / sizeof(kBillboardParameters[0])),
    kBillboardParameters};

// The defaults put the image's middle on the billboard's position at zoom 1, facing the camera.
// The normal along -z matters only once auto direction is off or no camera is found.
K3DBillboardSerializer::K3DBillboardSerializer()
    : ItemCommonSerializer(L"billboard", &s_billboardTable), m_rCenterX(0.5), m_rCenterY(0.5), m_rZoomX(1.0),
      m_rZoomY(1.0), m_bVisible(1), m_bAutoDir(1), m_vNormal(0, 0, -1)
{
    BindItem(static_cast<K3DSceneItem *>(this));
    ModifyFlags(flagPrepareFrame, 0);
    // A plain assignment, so the item starts as "no_z_write" with alpha dithering off, whatever
    // the base class had put in this word.
    m_nFlags64[0] = depthNoWrite;
    m_nFlags64[1] = 0;
}

// The controllers, sequencers, kept elements and target are let go while the object is still
// whole, and the scene item is unbound last, before the base destructors run.
K3DBillboardSerializer::~K3DBillboardSerializer()
{
    m_controllers.RemoveAll();
    m_sequencers.RemoveAll();
    m_keptElements.RemoveAll();
    m_refMeshTarget.SetReference(nullptr);
    BindItem(nullptr);
}

NSLObject *K3DBillboardSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DBillboardSerializer);
}

// Parameters -----------------------------------------------------------------------------------

double K3DBillboardSerializer::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    // The transparency is the one inherited real parameter passed on; any other index not listed
    // here reads as 0 and is ignored when set.
    case paramTransparency:
        return ItemCommonSerializer::GetParameterReal(nIndex);
    case paramCenterX:
        return m_rCenterX;
    case paramCenterY:
        return m_rCenterY;
    case paramZoomX:
        return m_rZoomX;
    case paramZoomY:
        return m_rZoomY;
    case paramAngle:
        return m_image.rAngle;
    case paramZBias:
        return m_image.rZBias;
    default:
        return 0.0;
    }
}

// Centre and zoom are kept as doubles, because UpdateImageMetrics has to combine them with the
// image's size later. Angle and z bias do not depend on the image and go straight into the image
// record as floats, so they may read back slightly rounded.
void K3DBillboardSerializer::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramTransparency:
        ItemCommonSerializer::SetParameterReal(nIndex, r);
        break;
    case paramCenterX:
        m_rCenterX = r;
        break;
    case paramCenterY:
        m_rCenterY = r;
        break;
    case paramZoomX:
        m_rZoomX = r;
        break;
    case paramZoomY:
        m_rZoomY = r;
        break;
    case paramAngle:
        m_image.rAngle = (float)r;
        break;
    case paramZBias:
        m_image.rZBias = (float)r;
        break;
    default:
        break;
    }
}

int32_t K3DBillboardSerializer::GetParameterInteger(int nIndex)
{
    return ItemCommonSerializer::GetParameterInteger(nIndex);
}

void K3DBillboardSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    ItemCommonSerializer::SetParameterInteger(nIndex, n);
}

bool K3DBillboardSerializer::GetParameterBool(int nIndex)
{
    if (nIndex == paramAlphaDithering)
        return (m_nFlags64[0] & flagAlphaDithering) != 0;
    if (nIndex == paramVisible)
        return m_bVisible != 0;
    if (nIndex == paramAutoDir)
        return m_bAutoDir != 0;
    return ItemCommonSerializer::GetParameterBool(nIndex);
}

void K3DBillboardSerializer::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramAlphaDithering)
        m_nFlags64[0] = f ? m_nFlags64[0] | flagAlphaDithering : m_nFlags64[0] & ~flagAlphaDithering;
    else if (nIndex == paramVisible)
        m_bVisible = f ? 1 : 0;
    else if (nIndex == paramAutoDir)
        m_bAutoDir = f ? 1 : 0;
    else
        ItemCommonSerializer::SetParameterBool(nIndex, f);
}

void K3DBillboardSerializer::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex == paramNormal)
        v = m_vNormal;
    else
        ItemCommonSerializer::GetParameterVector(v, nIndex);
}

void K3DBillboardSerializer::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramNormal)
        m_vNormal = v;
    else
        ItemCommonSerializer::SetParameterVector(nIndex, v);
}

const wchar_t *K3DBillboardSerializer::GetParameterString(int nIndex)
{
    if (nIndex == paramImage)
        return ComposerText(m_strImage);
    if (nIndex == paramMeshTarget)
        return ComposerText(m_strMeshTarget);
    // The "no operation" bit is tested first and would win if both bits were set; with neither,
    // the answer is "z_write".
    if (nIndex == paramZOperation)
        return (m_nFlags64[0] & depthNoOperation) != 0 ? kZOperations[0]
               : (m_nFlags64[0] & depthNoWrite) != 0   ? kZOperations[1]
                                                       : kZOperations[2];
    return ItemCommonSerializer::GetParameterString(nIndex);
}

void K3DBillboardSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    // Null counts as empty text for this item's own parameters, while the common ones below
    // receive the caller's pointer unchanged.
    const wchar_t *pwsz = pwszText != nullptr ? pwszText : L"";
    if (nIndex == paramImage)
    {
        // Setting the same name again does not repeat the lookup; AttachControllers with bit 1
        // does that.
        if (wcscmp(pwsz, ComposerText(m_strImage)) == 0)
            return;
        K3DSceneComposer *pComposer = GetComposer();
        // The name is stored even when no image was found or there is no composer yet, so that
        // AttachControllers can look it up later.
        SetImage(pComposer != nullptr && *pwsz != 0 ? pComposer->GetAssets().GetImage(pwsz) : nullptr, pwsz);
    }
    else if (nIndex == paramMeshTarget)
    {
        if (wcscmp(pwsz, ComposerText(m_strMeshTarget)) == 0)
            return;
        // The path is kept whether or not an item answers to it. The result is dropped here
        // because AttachControllers with bit 2 tries again and reports a failure.
        m_strMeshTarget = pwsz;
        (void)RebindMeshTarget();
    }
    else if (nIndex == paramZOperation)
    {
        // Both depth bits are cleared first so that the modes exclude each other: going from
        // "no_z_write" to "no_z_operation" turns 0x40000 into 0x20000. Text that matches neither
        // name leaves both clear, which is "z_write". Other bits of the word, such as the
        // dithering one, are kept.
        m_nFlags64[0] &= ~(depthNoOperation | depthNoWrite);
        if (wcscmp(pwsz, kZOperations[0]) == 0)
            m_nFlags64[0] |= depthNoOperation;
        else if (wcscmp(pwsz, kZOperations[1]) == 0)
            m_nFlags64[0] |= depthNoWrite;
    }
    else
        ItemCommonSerializer::SetParameterString(nIndex, pwszText);
}

bool K3DBillboardSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramImage)
    {
        if (K3DSceneComposer *pComposer = GetComposer())
        {
            pComposer->GetAssets().EnumerateAssetsOfClass(options, &KGLImageObject::m_RuntimeClass);
            K3DSceneComposer::ResourceAssets::SortUniqueNames(options);
        }
        // True even without a composer: the parameter does take a list, it is just empty. The mesh
        // target below behaves the same way without a composition.
        return true;
    }
    if (nIndex == paramMeshTarget)
    {
        K3DSceneComposer::Composition *pComposition = GetComposition();
        if (pComposition != nullptr)
            pComposition->EnumerateItemNames(options, &K3DMeshBufferItemSerializer::m_RuntimeClass, L"");
        return true;
    }
    if (nIndex == paramZOperation)
    {
        for (const wchar_t *pwsz : kZOperations)
            AddOption(options, pwsz);
        return true;
    }
    return ItemCommonSerializer::GetParameterOptions(nIndex, options);
}

// Names only what is switched off, all else being enabled, so the item's own parameters need no
// entry here.
bool K3DBillboardSerializer::IsParameterEnabled(int nIndex)
{
    if (nIndex == paramZoom || nIndex == paramColorMul || nIndex == paramColorAdd ||
        (nIndex >= paramForceToon && nIndex <= 11) || nIndex == 15 || nIndex == paramHideFar)
        return false;
    return true;
}

const wchar_t *K3DBillboardSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 2 ? kGroupNames[nGroup] : nullptr;
}

int K3DBillboardSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    int nResult = ItemCommonSerializer::AttachControllers(pComposition, nMask);
    // An image given to SetImage without a name is left in place, as there is nothing to look it
    // up by. With a name but no composer, the image becomes null.
    if ((nMask & 1) != 0 && m_strImage.GetLength() != 0)
    {
        K3DSceneComposer *pComposer = GetComposer();
        m_image.pImage = pComposer != nullptr ? pComposer->GetAssets().GetImage(ComposerText(m_strImage)) : nullptr;
    }
    // The bit is added to the base class's result, so a failure reported there is not lost.
    if ((nMask & 2) != 0 && !RebindMeshTarget())
        nResult |= 2;
    return nResult;
}

// Replaces image and name together, so that the name AttachControllers looks up later belongs to
// the image in use. A null name is stored as empty.
void K3DBillboardSerializer::SetImage(KGLImageObject *pImage, const wchar_t *pwszName)
{
    m_image.pImage = pImage;
    m_strImage = pwszName != nullptr ? pwszName : L"";
}

bool K3DBillboardSerializer::RebindMeshTarget()
{
    // An empty path is a success, so an item without a mesh target never makes AttachControllers
    // report a failure.
    if (m_strMeshTarget.GetLength() == 0)
    {
        m_refMeshTarget.SetReference(nullptr);
        SetExtraClasses(GetExtraClasses() & ~kMeshTargetClassBit);
        return true;
    }
    K3DSceneComposer::Composition *pComposition = GetComposition();
    ItemSerializer *pTarget = pComposition != nullptr ? pComposition->FindItemInScope(ComposerText(m_strMeshTarget))
                                                      : nullptr;
    if (pTarget == nullptr)
        return false;
    // Reached only once the lookup has succeeded; reference and class bit change together, so the
    // item joins the pass only with a target to write to.
    m_refMeshTarget.SetReference(pTarget);
    SetExtraClasses(GetExtraClasses() | kMeshTargetClassBit);
    return true;
}

// The reference holds a general object; the cast gives null for one that is not an item
// serializer.
K3DSceneComposer::ItemSerializer *K3DBillboardSerializer::GetMeshTarget()
{
    KSystem::KObject *pObject = m_refMeshTarget.GetReference();
    return pObject != nullptr
               ? static_cast<ItemSerializer *>(pObject->DynamicCast(&ItemSerializer::m_RuntimeClass))
               : nullptr;
}

// Metrics and particles --------------------------------------------------------------------------

bool K3DBillboardSerializer::UpdateImageMetrics()
{
    if (m_image.pImage == nullptr)
        return false;
    const KGLSize size = m_image.pImage->GetImageSize();
    // A side of 0 (an image that failed to decode) would divide by zero and
    // give every quad infinite corners: such an image counts as none.
    if (size.w <= 0 || size.h <= 0)
        return false;
    // Both zooms are divided by the longer side, which keeps the image's proportions. At zoom 1
    // and centre 0.5, an image of 200 by 100 pixels gets the centre (100, 50) and the scale 0.005
    // on both axes, so its sides measure 1 and 0.5.
    const double m = size.w > size.h ? size.w : size.h;
    m_image.rCentreX = (float)(size.w * m_rCenterX);
    m_image.rCentreY = (float)(size.h * m_rCenterY);
    m_image.rZoomX = (float)(m_rZoomX / m);
    m_image.rZoomY = (float)(m_rZoomY / m);
    return true;
}

K3DFloatVector4 K3DBillboardSerializer::DefaultDirection()
{
    K3DMatrix g;
    K3DVector p;
    K3DSceneItem::GetGlobalTransform(g, p);
    // The set normal stays in force when auto direction is off, when there is no scene or camera,
    // or when the camera's eye and target coincide.
    K3DVector d = m_vNormal;
    K3DScene *pScene = K3DSceneItem::GetScene();
    if (m_bAutoDir && pScene != nullptr)
    {
        // The scene's current camera is preferred, and GetCamera is the fallback when there is
        // none.
        K3DSceneItem *pItem = pScene->GetCurrentCamera() != nullptr ? pScene->GetCurrentCamera() : pScene->GetCamera();
        K3DSceneCamera *pCamera =
            pItem != nullptr ? static_cast<K3DSceneCamera *>(pItem->DynamicCast(&K3DSceneCamera::m_RuntimeClass))
                             : nullptr;
        if (pCamera != nullptr)
        {
            K3DMatrix b;
            K3DVector o;
            pCamera->GetBaseTransform(b, o);
            K3DVector eye = pCamera->GetEye(), target = pCamera->GetTarget();
            // Eye and target are both turned by the camera's base rotation. The base offset o is
            // left out because it would cancel in the subtraction that follows.
            b.TransformVector(eye);
            b.TransformVector(target);
            target -= eye;
            const double l = std::sqrt(target.x * target.x + target.y * target.y + target.z * target.z);
            // Guards the division. An eye at (0, 0, 0) and a target at (0, 0, 10) give (0, 0, 1),
            // the direction the camera looks in.
            if (l > 0)
                d = K3DVector(target.x / l, target.y / l, target.z / l);
        }
    }
    K3DVector r;
    // Brings the direction from the scene into the item's frame, where the billboards are placed.
    // The set normal takes this step too, so it is a direction in the scene and does not turn with
    // the item. The result is not normalised again.
    g.Inverse().TransformVector(r, d);
    return K3DFloatVector4(r.x, r.y, r.z, 0.0);
}

void K3DBillboardSerializer::SetParticleSprites(uint32_t nCount, const K3DFloatVector4 *pPositions,
                                                const uint32_t *pFrames, const Color3D *pColors, const float *pSizes,
                                                const K3DFloatVector4 *pOrientations, const float *pStretches)
{
    if (nCount == 0 || pPositions == nullptr)
        return;
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    // The count before this call separates old entries from new ones. With 1 billboard present and
    // 3 added, the loops below run to index 4 exclusive, and entries 1 to 3 take the caller's
    // values 0 to 2. Each loop starts at its own array's length, so entries missing from before
    // are filled with defaults.
    const uint32_t nOld = m_positions.GetLength();
    // Frames, colours, sizes and directions always hold an entry per
    // billboard; stretches only once some were given.
    for (uint32_t i = 0; i < nCount; ++i)
        if (m_positions.Add(pPositions[i]) < 0)
            return;
    // Worked out once per call, and only when the caller gives no directions; all billboards added
    // by the call then share it.
    const K3DFloatVector4 dir = pOrientations == nullptr ? DefaultDirection() : K3DFloatVector4();
    for (uint32_t i = m_frames.GetLength(); i < nOld + nCount; ++i)
        m_frames.Add(pFrames != nullptr && i >= nOld ? pFrames[i - nOld] : 0u);
    for (uint32_t i = m_pairs.GetLength(); i < nOld + nCount; ++i)
        m_pairs.Add(pColors != nullptr && i >= nOld ? pColors[i - nOld] : Color3D(0xFFFFFFFFu, 0));
    for (uint32_t i = m_firstScales.GetLength(); i < nOld + nCount; ++i)
        m_firstScales.Add(pSizes != nullptr && i >= nOld ? pSizes[i - nOld] : 1.0f);
    for (uint32_t i = m_vectors.GetLength(); i < nOld + nCount; ++i)
        m_vectors.Add(pOrientations != nullptr && i >= nOld ? pOrientations[i - nOld] : dir);
    // The first stretches to arrive also fill in the earlier billboards: with 1 present and 3
    // added, entry 0 gets 1.0 and entries 1 to 3 the given values. Once the array is in use, calls
    // without stretches add 1.0 so that it keeps up.
    if (pStretches != nullptr || m_secondScales.GetLength() != 0)
        for (uint32_t i = m_secondScales.GetLength(); i < nOld + nCount; ++i)
            m_secondScales.Add(pStretches != nullptr && i >= nOld ? pStretches[i - nOld] : 1.0f);
}

bool K3DBillboardSerializer::GetAnimationLength(double &rSeconds)
{
    if (m_image.pImage == nullptr)
        return false;
    // The image counts in milliseconds: 1500 gives 1.5 seconds.
    rSeconds = (double)m_image.pImage->GetTotalTime() / 1000.0;
    return true;
}

int32_t K3DBillboardSerializer::GetAnimationFrameCount()
{
    return m_image.pImage != nullptr ? (int32_t)m_image.pImage->GetFrameCount() : 0;
}

// Gives the inverse of the item's global transform, with which an emitter takes scene positions
// into the item's frame. A point x maps to R⁻¹x - R⁻¹p: for an unturned item at (5, 0, 0) the
// offset is (-5, 0, 0), and the scene point (7, 0, 0) becomes (2, 0, 0).
void K3DBillboardSerializer::GetParticleTransform(K3DMatrix &rotation, K3DVector &vOffset)
{
    K3DMatrix g;
    K3DVector p;
    K3DSceneItem::GetGlobalTransform(g, p);
    rotation = g.Inverse();
    rotation.TransformVector(vOffset, p);
    vOffset = K3DVector(-vOffset.x, -vOffset.y, -vOffset.z);
}

// Per frame ------------------------------------------------------------------------------------------

void K3DBillboardSerializer::Update(K3DScene *pScene, uint32_t msElapsed)
{
    K3DSceneBillboardItem::Update(pScene, msElapsed);
    UpdateBoundItem(pScene, (int32_t)msElapsed);
}

// Forwards to Update with the value as elapsed milliseconds, so the scene item and the bound item
// advance together from either entry.
void K3DBillboardSerializer::UpdateControllers(K3DScene *pScene, int32_t nUpdate)
{
    Update(pScene, (uint32_t)nUpdate);
}

void K3DBillboardSerializer::PrepareFrame(K3DScene *pScene)
{
    K3DSceneBillboardItem::PrepareFrame(pScene);
    // Emitters add from their own update: emptying the arrays without the
    // lock could leave them of different lengths while one appends.
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    // Emptying the arrays and adding the item's own billboard happen under one hold of the lock,
    // so no emitter gets in between and that billboard is entry 0.
    ClearBillboards();
    if (m_bVisible)
    {
        const K3DFloatVector4 origin;
        // The null arrays select the defaults: frame 0, white, size 1 and DefaultDirection. The
        // call takes m_lock again on the same thread, so the lock must be re-entrant.
        SetParticleSprites(1, &origin, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

void K3DBillboardSerializer::OnPostUpdate(K3DScene *pScene, int32_t nRenderClass)
{
    if (nRenderClass == kMeshTargetClass && m_image.pImage != nullptr && m_strMeshTarget.GetLength() != 0)
    {
        // The path may name any kind of item; one that is not a mesh buffer item in dynamic mode
        // is passed over without an error. The target's lock is taken first and m_lock second,
        // inside WriteMeshToTarget. Code that needs both must keep this order or risk a deadlock.
        K3DMeshBufferItemSerializer *pTarget = KSystem::TypedCast<K3DMeshBufferItemSerializer>(GetMeshTarget());
        if (pTarget != nullptr && pTarget->GetMeshMode() == K3DMeshBufferItemSerializer::modeDynamic)
        {
            // The target's writers' rule: its first buffer under its lock.
            NSLScopedLock<KSystem::KCriticalSection> targetLock(pTarget->GetItemLock());
            if (K3DVertexBuffer *pBuffer = pTarget->GetDynamicBuffer())
                WriteMeshToTarget(pScene, pBuffer);
        }
    }
    ItemCommonSerializer::OnPostUpdate(pScene, nRenderClass);
}

int K3DBillboardSerializer::WriteMeshToTarget(K3DScene *pScene, K3DVertexBufferInterface *pBuffer)
{
    // Having nothing to write counts as success, here and for an empty particle list below.
    if (pScene == nullptr || pBuffer == nullptr || !UpdateImageMetrics())
        return KSystem::statusSuccess;
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    const uint32_t n = m_positions.GetLength();
    if (n == 0)
        return KSystem::statusSuccess;
    // Keeps the index count 6n within a signed 32-bit integer; the largest n let through is
    // 357913941.
    if (n > 0x7FFFFFFFu / 6)
        return KSystem::statusFailed;
    // The frames' rectangles of the image, else the whole image for each.
    const uint32_t nFrames = m_image.pImage->GetFrameCount();
    // An image that reports no frames still gets one rectangle, which the loop below sets to the
    // whole image.
    const uint32_t nRects = nFrames != 0 ? nFrames : 1;
    // The rectangles belong to the shaper and are not freed here.
    K3DMeshShaper::FrameRect *pRects = m_shaper.PrepareFrameRects(nRects);
    if (pRects == nullptr)
        return KSystem::statusFailed;
    // Called only to have the frame rectangles filled in. The image object it returns is not
    // needed and is deleted at once; null means that the rectangles must be set by hand.
    KGLImageObject *pAtlas = nFrames != 0 ? m_image.pImage->NewAnimationReference(pRects, nFrames) : nullptr;
    if (pAtlas != nullptr)
        delete pAtlas;
    else
    {
        const KGLSize size = m_image.pImage->GetImageSize();
        for (uint32_t i = 0; i < nRects; ++i)
            pRects[i] = K3DMeshShaper::FrameRect(0, 0, size.w, size.h);
    }
    K3DMeshShaper::PrimitiveBuffer buffer{nullptr, nullptr, nullptr, nullptr, nullptr};
    // Each quad has 4 corners shared by 2 triangles, so 10 billboards take 60 indices and 40
    // vertices.
    const int32_t nAllocated = pBuffer->AllocatePrimitiveBuffer(buffer, kTriangleList, 6 * n, 4 * n);
    if (nAllocated != 0)
        return nAllocated;
    if (buffer.pvVertex == nullptr || buffer.pIndexedList == nullptr)
    {
        pBuffer->FreePrimitiveBuffer(buffer);
        return KSystem::statusFailed;
    }
    // The camera's axes and eye in the item's frame, where the billboards
    // are placed.
    K3DMatrix g;
    K3DVector p;
    K3DSceneItem::GetGlobalTransform(g, p);
    // The inverse view gives the camera's axes in the scene, and the item's inverse rotation takes
    // them on into the item's frame.
    const K3DFloatMatrix view(g.Inverse() * pScene->GetViewInverse());
    const K3DVector &e = pScene->GetEyePosition();
    const K3DFloatVector vCamera((float)e.x, (float)e.y, (float)e.z);
    // Passes an array on only if it covers all n billboards, otherwise null, so the shaper never
    // reads past a short one. The stretches are the usual case, being empty until some caller
    // gives them.
    auto whole = [n](const auto &array) { return array.GetLength() >= n ? array.GetBuffer() : nullptr; };
    K3DMeshShaper::MakeAtlasBillboardVertices(buffer, view, vCamera, m_image, pRects, nRects, n,
                                              m_positions.GetBuffer(), whole(m_frames), whole(m_pairs),
                                              whole(m_firstScales), whole(m_vectors), whole(m_secondScales));
    // The counts must be the ones the buffer was allocated with above.
    return pBuffer->AddPrimitiveBuffer(nullptr, 0, kTriangleList, buffer, 6 * n, 4 * n);
}

void K3DBillboardSerializer::Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2)
{
    // The path alone decides, not the bound reference: with a target named but not found, the item
    // draws nothing itself.
    if (m_strMeshTarget.GetLength() != 0 || !UpdateImageMetrics())
        return;
    // Held until the base class has finished drawing, since emitters may append to the same arrays
    // from their own update.
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    K3DSceneBillboardItem::Render(pScene, pContext, w1, w2);
}

} // namespace KovaraGL
