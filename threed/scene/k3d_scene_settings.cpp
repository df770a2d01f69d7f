// The scene's settings outside the frame cycle: render device, projection
// and stereo, targets, environment, effector lists, views and hit tests.
#include "threed/scene/k3d_scene.h"

#include "common/kovara/ksys_smart_object.h"
#include "common/kovara/ksys_status.h"
#include "common/kovaragl/media/kgl_audio_player_interface.h"
#include "threed/scene/k3d_scene_camera.h"
#include "threed/scene/k3d_scene_effector.h"
#include "threed/scene/k3d_scene_sound_item.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace KovaraGL {

// Projection ---------------------------------------------------------------------------

void K3DProjectionParam::Project(K2DVector &out, const K3DVector &v) const
{
    // Callers that need only the position share the arithmetic of ProjectScaled, so the two cannot
    // drift apart.
    K2DVector scale;
    ProjectScaled(out, scale, v);
}

// With zScreen 0 the scale is the constant zScale and depth has no effect; otherwise it shrinks as
// v.z grows, and v.z must not be 0. With zScale 1, zScreen 400, pixelAspect 1 and xCenter 320, a
// point at x 100 and z 800 gets s = 0.5 and lands on x 370. ScreenToWorldRay inverts this formula,
// so the two have to change together.
void K3DProjectionParam::ProjectScaled(K2DVector &out, K2DVector &scale, const K3DVector &v) const
{
    const double s = zScreen == 0 ? (double)zScale : (double)zScale * (double)zScreen / v.z;
    scale = K2DVector(s / (double)pixelAspect, s);
    out = K2DVector(scale.x * v.x + (double)xCenter, s * v.y + (double)yCenter);
}

// A failure does not end the loop: the three contexts are all offered the device, and the first
// non-zero result is the one returned. The root space then passes the device down its tree; its
// own result does not enter the return value.
int32_t K3DScene::AttachRenderDevice(K3DRenderDevice *pDevice)
{
    int32_t nResult = 0;
    K3DRenderContext *contexts[3] = {&m_rcMain, &m_rcEffect, &m_rcCopy};
    for (K3DRenderContext *pContext : contexts)
    {
        const int32_t n = pContext->AttachRenderDevice(pDevice, 0, 0);
        if (nResult == 0)
            nResult = n;
    }
    m_spaceRoot.AttachRenderDevice(pDevice);
    return nResult;
}

void K3DScene::GetProjection(K3DProjectionParam &out)
{
    out = m_projection;
}

void K3DScene::GetCurrentProjection(K3DProjectionParam &out)
{
    out = m_projectionCurrent;
}

// The projection handed out is the same with or without a view key; the key decides nothing but
// the return value.
int K3DScene::GetProjection(K3DProjectionParam &out, const void *pViewKey)
{
    out = m_projection;
    return pViewKey != nullptr ? 3 : 0;
}

// Both copies are replaced, so that ScreenToWorldRay and IsSphereInView, which read the current
// one, work with the new projection at once.
void K3DScene::SetProjection(const K3DProjectionParam &param)
{
    m_projection = param;
    m_projectionCurrent = param;
}

// Stereo is described either by these three numbers or by a pair of eye transforms, and
// m_flagEyeTransforms tells which was set last. Clearing it here puts the numbers in force without
// erasing the stored transforms.
void K3DScene::SetStereoParams(double xParallax, double zFocusRate, double xScreenDelta)
{
    m_xParallax = xParallax;
    m_zFocusRate = zFocusRate;
    m_xScreenDelta = xScreenDelta;
    m_flagEyeTransforms = 0;
}

// The outputs are filled in either case; the result tells whether the numbers, rather than the eye
// transforms, are in force.
bool K3DScene::GetStereoParams(double &xParallax, double &zFocusRate, double &xScreenDelta) const
{
    xParallax = m_xParallax;
    zFocusRate = m_zFocusRate;
    xScreenDelta = m_xScreenDelta;
    return m_flagEyeTransforms == 0;
}

void K3DScene::SetEyeTransforms(const EyeTransform &eye0, const EyeTransform &eye1)
{
    m_eyeTransforms[0] = eye0;
    m_eyeTransforms[1] = eye1;
    m_flagEyeTransforms = 1;
}

// The counterpart of GetStereoParams: the transforms are copied out even when they are not in
// force, so the result has to be tested before they are used.
bool K3DScene::GetEyeTransforms(EyeTransform &eye0, EyeTransform &eye1) const
{
    eye0 = m_eyeTransforms[0];
    eye1 = m_eyeTransforms[1];
    return m_flagEyeTransforms != 0;
}

// Without a separate work image the target doubles as one. The screen delta is reset to 0, while
// m_flagEyeTransforms stays as it was, so eye transforms set earlier remain in force.
void K3DScene::SetEye1Targets(KGLImageObject *pImage, KGLImageObject *pWork, double xParallax, double zFocusRate)
{
    m_imgEye1Target = pImage;
    m_imgEye1Work = pWork != nullptr ? pWork : pImage;
    m_xParallax = xParallax;
    m_zFocusRate = zFocusRate;
    m_xScreenDelta = 0;
}

void K3DScene::MakeStereoEyeTransform(EyeTransform &out, double x, double z, double xScreenDelta)
{
    // RotateToDirection builds the turn of (-x, 0, z) onto +Z; the eye
    // rotation is its transpose, whose third column points along (-x, 0,
    // z), so that the render's inverse of it turns the eye in toward the
    // focus point rather than away from it.
    K3DMatrix a(1, 1, 1);
    a.RotateToDirection(K3DVector(-x, 0, z));
    // For a pure rotation the transpose is also the inverse, so swapping the indices is enough and
    // no determinant is needed.
    out.matRotation = K3DMatrix(a.m00, a.m10, a.m20, a.m01, a.m11, a.m21, a.m02, a.m12, a.m22);
    out.vOffset = K3DVector(x, 0, 0);
    // The delta fills the first of the four components; the rest are zeroed because out may arrive
    // uninitialised.
    out.fpDelta[0] = (float)xScreenDelta;
    out.fpDelta[1] = out.fpDelta[2] = out.fpDelta[3] = 0;
}

// Targets ------------------------------------------------------------------------------

void K3DScene::SetTargetImages(KGLImageObject *pImage, KGLImageObject *pZBuffer, const void *, KGLImageObject *pWork,
                               KGLImageObject *pWorkZ)
{
    m_imgTarget = pImage;
    m_imgZBuffer = pZBuffer;
    // m_imgWork and m_imgWorkZ fall back to the final images separately, so a caller may supply a
    // work image and still share the z-buffer.
    m_imgWork = pWork != nullptr ? pWork : pImage;
    m_imgWorkZ = pWorkZ != nullptr ? pWorkZ : pZBuffer;
    // The viewport follows the new target's full size. With a null image there is no size to take,
    // and the former viewport stays.
    if (pImage != nullptr)
    {
        const KGLSize size = pImage->GetImageSize();
        m_viewport[0] = 0;
        m_viewport[1] = 0;
        m_viewport[2] = size.w;
        m_viewport[3] = size.h;
    }
}

// The final and work lists are kept at the same length, so one index is valid in both. A null
// ppImages empties them.
void K3DScene::SetMultiTargetImages(KGLImageObject *const *ppImages, uint32_t nCount, KGLImageObject *const *ppWork)
{
    if (ppImages == nullptr)
        nCount = 0;
    // If either list cannot grow, both are emptied: a target list without its matching work list
    // would break the shared index.
    if (m_imgsMultiTarget.Resize(nCount) != 0 || m_imgsMultiTargetWork.Resize(nCount) != 0)
    {
        m_imgsMultiTarget.Resize(0);
        m_imgsMultiTargetWork.Resize(0);
        return;
    }
    for (uint32_t i = 0; i < nCount; ++i)
    {
        m_imgsMultiTarget[i] = ppImages[i];
        // The fallback to the final image is made for the whole array, not for single entries: a
        // null inside ppWork is stored as null.
        m_imgsMultiTargetWork[i] = ppWork != nullptr ? ppWork[i] : ppImages[i];
    }
}

// The copy images default to the images they would be copied from, as the work images do in
// SetTargetImages.
void K3DScene::SetEffectImages(KGLImageObject *pTarget, KGLImageObject *pZBuffer, KGLImageObject *pCopy,
                               KGLImageObject *pZCopy)
{
    m_imgEffectCopy = pCopy != nullptr ? pCopy : pTarget;
    m_imgEffectTarget = pTarget;
    m_imgEffectZCopy = pZCopy != nullptr ? pZCopy : pZBuffer;
    m_imgEffectZBuffer = pZBuffer;
}

// The pointers are copied, so the caller's array need not outlive the call. A null array or a
// failed resize leaves the list empty, and GetFirstExtraImage then returns null.
void K3DScene::SetExtraImages(KGLImageObject *const *ppImages, uint32_t nCount)
{
    if (ppImages == nullptr || m_imgsExtra.Resize(nCount) != 0)
    {
        m_imgsExtra.Resize(0);
        return;
    }
    for (uint32_t i = 0; i < nCount; ++i)
        m_imgsExtra[i] = ppImages[i];
}

KGLImageObject *K3DScene::GetFirstExtraImage() const
{
    return m_imgsExtra.GetLength() != 0 ? m_imgsExtra[0] : nullptr;
}

// Environment ----------------------------------------------------------------------------

bool K3DScene::GetClearColor(int32_t &rgb) const
{
    rgb = m_rgbClear;
    return m_flagClear != 0;
}

// The colour is stored even when clearing is switched off, and GetClearColor still reports it
// alongside the false result.
void K3DScene::SetClearColor(int32_t rgb, bool bOn)
{
    m_rgbClear = rgb;
    m_flagClear = bOn ? 1 : 0;
}

bool K3DScene::GetFog(int32_t &rgbFog, double &zNear, double &zFar) const
{
    rgbFog = m_rgbFog;
    zNear = m_zFogNear;
    zFar = m_zFogFar;
    return m_flagFog != 0;
}

// The range and colour are kept whether or not fog is on, so a caller can read them with GetFog
// and switch the fog back on with the same values.
void K3DScene::SetFog(int32_t rgbFog, double zNear, double zFar, bool bOn)
{
    m_rgbFog = rgbFog;
    m_zFogNear = zNear;
    m_zFogFar = zFar;
    m_flagFog = bOn ? 1 : 0;
}

void K3DScene::SetEffectSource(int32_t nRenderClass, int32_t nFront, int32_t nBack)
{
    // The two tables have one entry per render class; others are ignored.
    if (!k3dIsRenderClass(nRenderClass))
        return;
    m_effectSourceFront[nRenderClass] = nFront;
    m_effectSourceBack[nRenderClass] = nBack;
}

// A class outside the tables reads as source 0 on both sides, so the outputs are set on either
// path.
void K3DScene::GetEffectSource(int32_t nRenderClass, int32_t &nFront, int32_t &nBack) const
{
    if (!k3dIsRenderClass(nRenderClass))
    {
        nFront = nBack = 0;
        return;
    }
    nFront = m_effectSourceFront[nRenderClass];
    nBack = m_effectSourceBack[nRenderClass];
}

void K3DScene::SetDynamicEnvMapImages(KGLImageObject *pImage, KGLImageObject *pZBuffer)
{
    // The map is marked for renewal when its image changes. Setting the same image again, or
    // exchanging the z-buffer alone, leaves the mark as it was.
    if (pImage != m_imgEnvMap)
        m_flagEnvMapDirty = 1;
    m_imgEnvMap = pImage;
    m_imgEnvMapZ = pZBuffer;
}

bool K3DScene::GetEnvMapGeneration(EnvMapGeneration &out) const
{
    out = m_envMapGeneration;
    return m_flagEnvMapFixed != 0;
}

// Storing a record also marks the generation as fixed, which is what GetEnvMapGeneration returns
// next to the record.
void K3DScene::SetEnvMapGeneration(const EnvMapGeneration &record)
{
    m_envMapGeneration = record;
    m_flagEnvMapFixed = 1;
}

void K3DScene::SetLightScales(double fpLight, double fpAmbient)
{
    m_fpLightScale = fpLight;
    m_fpAmbientScale = fpAmbient;
}

void K3DScene::AddPhysicsTime(float fpSeconds)
{
    // Time accumulates here until it is consumed. One NaN or infinity would stay in the sum
    // through every later addition, so such values are dropped.
    if (std::isfinite(fpSeconds))
        m_secPhysicsPending += fpSeconds;
}

// Effector lists ---------------------------------------------------------------------------

namespace {

// The object a reference names, seen through a holder of a plain object.
template <class T> T *ReferencedAs(const KSystem::KSyncReference *pReference)
{
    if (pReference == nullptr)
        return nullptr;
    KSystem::KObject *pObject = pReference->GetReference();
    if (pObject == nullptr)
        return nullptr;
    // The object itself is tried first. A plain object that HolderOf had to wrap is found by the
    // second test, which looks inside the holder.
    if (T *p = KSystem::TypedCast<T>(pObject))
        return p;
    if (KSystem::KSmartObject *pHolder = KSystem::TypedCast<KSystem::KSmartObject>(pObject))
        return KSystem::TypedCast<T>(pHolder->m_pObject);
    return nullptr;
}

// A KSyncReference can name only a KObject. An object that already is one is returned as it is;
// another gets a new KSmartObject around it, which ReferencedAs later sees through.
KSystem::KObject *HolderOf(NSLObject *pObject)
{
    if (pObject == nullptr)
        return nullptr;
    if (KSystem::KObject *p = KSystem::TypedCast<KSystem::KObject>(pObject))
        return p;
    return new KSystem::KSmartObject(pObject);
}

void AppendReference(KSystem::KArray<KSystem::KSyncReference *> &list, KSystem::KObject *pObject)
{
    // A failed allocation leaves a null entry, which every walk skips.
    list.Add(new KSystem::KSyncReference(pObject));
}

} // namespace

K3DSceneEffector *K3DScene::EffectorOf(const KSystem::KSyncReference *pReference)
{
    return ReferencedAs<K3DSceneEffector>(pReference);
}

K3DSceneLayeredEffector *K3DScene::LayeredEffectorOf(const KSystem::KSyncReference &reference)
{
    return ReferencedAs<K3DSceneLayeredEffector>(&reference);
}

// The scene lock is taken first and m_csScene inside it, and the inner block ends before Unlock.
// The other list changes below keep this order; reversing it in one place could deadlock two
// threads that each hold one lock.
void K3DScene::AddEffector(KSystem::KObject *pEffector)
{
    Lock(-1);
    {
        KSystem::KCriticalSectionLock lock(&m_csScene);
        AppendReference(m_effectors, pEffector);
    }
    Unlock();
}

void K3DScene::AddEffector(NSLObject *pEffector)
{
    // HolderOf returns a KObject pointer, so this call selects the other overload and does not
    // recurse.
    AddEffector(HolderOf(pEffector));
}

void K3DScene::AddPostEffector(KSystem::KObject *pEffector)
{
    Lock(-1);
    {
        KSystem::KCriticalSectionLock lock(&m_csScene);
        AppendReference(m_postEffectors, pEffector);
    }
    Unlock();
}

void K3DScene::AddPostEffector(NSLObject *pEffector)
{
    AddPostEffector(HolderOf(pEffector));
}

// The first entry that resolves to pEffector is removed, so an effector added twice needs two
// calls. With a null pEffector the first entry that resolves to no effector matches and is taken
// out.
void K3DScene::RemoveFromList(KSystem::KArray<KSystem::KSyncReference *> &list, K3DSceneEffector *pEffector)
{
    Lock(-1);
    {
        KSystem::KCriticalSectionLock lock(&m_csScene);
        for (uint32_t i = 0; i < list.GetLength(); ++i)
        {
            if (EffectorOf(list[i]) != pEffector)
                continue;
            // The list stores bare pointers to the reference records, so the record is freed by
            // hand before its slot goes. The loop ends here because RemoveAt shifts the entries
            // behind i.
            delete list[i];
            list.RemoveAt(i);
            break;
        }
    }
    Unlock();
}

void K3DScene::ClearList(KSystem::KArray<KSystem::KSyncReference *> &list)
{
    Lock(-1);
    {
        KSystem::KCriticalSectionLock lock(&m_csScene);
        // Null entries left by failed allocations need no test, since deleting a null pointer does
        // nothing.
        for (uint32_t i = 0; i < list.GetLength(); ++i)
            delete list[i];
        list.Resize(0);
    }
    Unlock();
}

void K3DScene::RemoveEffector(K3DSceneEffector *pEffector)
{
    RemoveFromList(m_effectors, pEffector);
}

void K3DScene::RemovePostEffector(K3DSceneEffector *pEffector)
{
    RemoveFromList(m_postEffectors, pEffector);
}

void K3DScene::RemoveAllEffectors()
{
    ClearList(m_effectors);
}

void K3DScene::RemoveAllPostEffectors()
{
    ClearList(m_postEffectors);
}

void K3DScene::SetLayeredEffector(int32_t nRenderClass, KSystem::KObject *pEffector)
{
    // There are two layered slots; another class is turned away before any lock is taken.
    if (nRenderClass != renderClassLayered1 && nRenderClass != renderClassLayered2)
        return;
    Lock(-1);
    {
        KSystem::KCriticalSectionLock lock(&m_csScene);
        (nRenderClass == renderClassLayered1 ? m_refLayered1 : m_refLayered2).SetReference(pEffector);
    }
    Unlock();
}

void K3DScene::SetLayeredEffector(int32_t nRenderClass, NSLObject *pEffector)
{
    // The class is tested here as well, before HolderOf may allocate: for a rejected class the new
    // holder would have no reference to keep it.
    if (nRenderClass == renderClassLayered1 || nRenderClass == renderClassLayered2)
        SetLayeredEffector(nRenderClass, HolderOf(pEffector));
}

K3DSceneLayeredEffector *K3DScene::GetLayeredEffector(int32_t nRenderClass) const
{
    if (nRenderClass == renderClassLayered1)
        return LayeredEffectorOf(m_refLayered1);
    if (nRenderClass == renderClassLayered2)
        return LayeredEffectorOf(m_refLayered2);
    return nullptr;
}

// Null comes back both for an index past the end and for an entry that no longer names an
// effector, so a walk has to use the list's length and not stop at the first null.
K3DSceneEffector *K3DScene::GetEffectorAt(uint32_t index) const
{
    return index < m_effectors.GetLength() ? EffectorOf(m_effectors[index]) : nullptr;
}

K3DSceneEffector *K3DScene::GetPostEffectorAt(uint32_t index) const
{
    return index < m_postEffectors.GetLength() ? EffectorOf(m_postEffectors[index]) : nullptr;
}

// Views --------------------------------------------------------------------------------------

void K3DScene::ScreenToWorldRay(K3DVector &vDirection, K3DVector &vOrigin, const K2DVector &vScreen,
                                K3DSceneCamera *pCamera)
{
    // Without a camera the rotation stays the identity and the origin zero, so view space and
    // world space coincide.
    K3DMatrix r(1, 1, 1);
    vOrigin = K3DVector();
    if (pCamera != nullptr)
    {
        // The camera's vectors through its attachment, as the current
        // camera's view takes them, so that the ray meets what the view
        // projects.
        K3DVector target, top;
        pCamera->ToWorld(target, vOrigin, top, pCamera->GetTarget(), pCamera->GetEye(), pCamera->GetTop());
        r.CameraAngleOf(target, vOrigin, top);
    }
    const K3DProjectionParam &p = m_projectionCurrent;
    // This inverts Project at the depth zScale * zScreen, where its scale is exactly 1 and the
    // offset from the centre is the view coordinate itself, apart from the aspect. With centre
    // (320, 240), aspect 1, zScale 1 and zScreen 400, the screen point (620, 240) gives (300, 0,
    // 400), which normalises to (0.6, 0, 0.8).
    K3DVector d((vScreen.x - (double)p.xCenter) * (double)p.pixelAspect, vScreen.y - (double)p.yCenter,
                (double)p.zScale * (double)p.zScreen);
    const double l = d.Length();
    if (l > 0)
        d = K3DVector(d.x / l, d.y / l, d.z / l);
    // r turns world directions into view directions, so its inverse brings the ray back into the
    // world.
    r.Inverse().TransformVector(vDirection, d);
}

namespace {

K3DVector Cross(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

double Dot(const K3DVector &a, const K3DVector &b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

} // namespace

// vPoint carries the screen point in and the plane coordinates out. The result counts in multiples
// of the two axes, so doubling vAxisU halves the first coordinate. (0, 0) is also the answer when
// the ray does not meet the plane.
void K3DScene::ScreenToPlane(K2DVector &vPoint, K3DSceneCamera *pCamera, Space *pSpace, const K3DVector &vOrigin,
                             const K3DVector &vAxisU, const K3DVector &vAxisV)
{
    K3DMatrix m(1, 1, 1);
    K3DVector t;
    if (pSpace != nullptr)
        pSpace->GetGlobalTransform(m, t);
    K3DVector o, u, v;
    m.TransformVector(o, vOrigin);
    // The translation is added to the origin alone: the axes are directions and take just the
    // matrix.
    o += t;
    m.TransformVector(u, vAxisU);
    m.TransformVector(v, vAxisV);
    K3DVector d, s;
    ScreenToWorldRay(d, s, vPoint, pCamera);
    K3DVector n = Cross(u, v);
    const double ln = n.Length();
    if (ln > 0)
        n = K3DVector(n.x / ln, n.y / ln, n.z / ln);
    const double cosine = Dot(d, n);
    // Written as a negated comparison so that a NaN cosine is caught too. Parallel or zero axes
    // leave n at zero and end here as well.
    if (!(std::fabs(cosine) >= 1e-8))
    {
        vPoint = K2DVector(0, 0);
        return;
    }
    // s + λd = o + a·u + b·v: with w = s - o, a = ((w x d)·v) ... solved by
    // Cramer's rule over the three vectors (u, v, -d).
    K3DVector w = s;
    w -= o;
    const K3DVector negD(-d.x, -d.y, -d.z);
    // For u = (1, 0, 0), v = (0, 1, 0), o = 0, a ray from (2, 3, -5) along +Z gives det = -1, a =
    // 2 and b = 3. The ray parameter is not computed, so a plane behind the ray's start is met as
    // well.
    const double det = Dot(u, Cross(v, negD));
    if (det == 0)
    {
        vPoint = K2DVector(0, 0);
        return;
    }
    const double a = Dot(w, Cross(v, negD)) / det;
    const double b = Dot(u, Cross(w, negD)) / det;
    vPoint = K2DVector(a, b);
}

// vCenter is in world space, but radius is measured in the space that matrix maps to the world:
// under a scale of 2, a radius of 1 covers 2 world units.
bool K3DScene::IsSphereInView(const K3DMatrix &matrix, const K3DVector &vCenter, const int32_t rect[4], double radius)
{
    K3DVector c;
    m_matView.TransformVector(c, vCenter);
    // m_vecView is subtracted after the rotation, so it holds the eye in view coordinates, not in
    // world ones.
    c -= m_vecView;
    const K3DProjectionParam &p = m_projectionCurrent;
    const double d = (double)(p.zScale * p.zScreen);
    const double cx = p.xCenter, cy = p.yCenter, a = p.pixelAspect;
    const double left = rect[0], top = rect[1], width = rect[2], height = rect[3];
    // These are outward normals of five planes through the eye: behind it, then top, bottom, left
    // and right of rect. There is no far plane. With d 400, cx 320, a 1 and left 0, the left
    // normal is (-400, 0, -320) before scaling; a centre at (-500, 0, 500) projects to x -80 and
    // lies about 78 units outside.
    K3DVector normals[5] = {K3DVector(0, 0, -1), K3DVector(0, -d, top - cy), K3DVector(0, d, -(top + height - cy)),
                            K3DVector(-d, 0, (left - cx) * a), K3DVector(d, 0, -(left + width - cx) * a)};
    bool bInverse = false;
    K3DMatrix inverse;
    for (K3DVector &n : normals)
    {
        const double l = n.Length();
        if (l > 0)
            n = K3DVector(n.x / l, n.y / l, n.z / l);
        const double w = Dot(n, c);
        // A centre on the inner side of a plane needs no further work, whatever the radius.
        if (!(w > 0))
            continue;
        // The inverse is worked out at the first plane that has the centre outside, then reused
        // for the rest.
        if (!bInverse)
        {
            const K3DMatrix vm = m_matView * matrix;
            const double det = vm.Determinant();
            inverse = std::isfinite(1 / det) ? vm.Inverse() : K3DMatrix();
            bInverse = true;
        }
        K3DVector offset;
        // The shortest way back to the plane is carried into the sphere's own space, where it can
        // be compared with the unscaled radius.
        inverse.TransformVector(offset, K3DVector(n.x * w, n.y * w, n.z * w));
        if (offset.Length() > radius)
            return false;
    }
    return true;
}

// The point goes up through the item's local placement, its base placement and the chain of parent
// spaces, then into the view. Without an item it is taken as a world point already.
void K3DScene::WorldToView(K3DVector &v, Item *pItem) const
{
    if (pItem != nullptr)
    {
        pItem->GetLocalMatrix().TransformVector(v);
        v += pItem->GetLocalPosition();
        pItem->GetBaseMatrix().TransformVector(v);
        v += pItem->GetBaseOffset();
        SpaceChainToWorld(v, pItem->GetParentSpace());
    }
    K3DVector r;
    m_matView.TransformVector(r, v);
    r -= m_vecView;
    v = r;
}

void K3DScene::SpaceToView(K3DVector &v, Space *pSpace) const
{
    SpaceChainToWorld(v, pSpace);
    K3DVector r;
    m_matView.TransformVector(r, v);
    r -= m_vecView;
    v = r;
}

// Each level applies its matrix before its position, from the innermost space outwards, so the
// order of the walk matters.
void K3DScene::SpaceChainToWorld(K3DVector &v, Space *pSpace)
{
    for (Space *p = pSpace; p != nullptr; p = p->GetParentSpace())
    {
        p->GetLocalMatrix().TransformVector(v);
        v += p->GetLocalPosition();
    }
}

int K3DScene::PlaySoundItem(K3DSceneSoundItem *pItem, uint32_t a, uint32_t b)
{
    KGLAudioPlayerInterface *pPlayer = pItem != nullptr ? pItem->GetPlayer() : nullptr;
    if (pPlayer == nullptr)
        return KSystem::statusFailed;
    // K3DSceneSoundItem::Update sets volumes only while the player plays, so they are set here
    // before the start; otherwise the sound would begin with stale levels.
    if (K3DSceneCamera *pCamera = KSystem::TypedCast<K3DSceneCamera>(m_camera))
        pItem->UpdateSound(pCamera);
    // b is the high half and a the low half of the 64-bit argument: a 0 with b 1 gives 4294967296.
    return pPlayer->Play((int64_t)(((uint64_t)b << 32) | a));
}

// Hit tests ------------------------------------------------------------------------------------

namespace {

void ResetHitResult(K3DCollisionHitInfo &hit)
{
    hit.objectRotation = K3DFloatMatrix(1, 1, 1);
    hit.vObjectPosition = K3DFloatVector(0, 0, 0);
    hit.vPoint = hit.vLocalPoint = hit.vNormal = hit.vLocalNormal = K3DFloatVector(0, 0, 0);
    // The distance starts at a huge value so that a real one compares as nearer.
    hit.fpDistance = 1.0e16f;
    hit.pMeshObject = nullptr;
    hit.pInnerMeshObject = nullptr;
    hit.nElement = 0;
}

} // namespace

// K3DSceneSpace::CollectColliders names the item as the owner of the shapes it collects. A mesh
// whose owner is not an item is attributed to the physics item.
K3DScene::Item *K3DScene::HitItemOf(const K3DCollisionHitInfo &hit)
{
    if (hit.pMeshObject == nullptr)
        return nullptr;
    if (Item *pItem = KSystem::TypedCast<Item>(hit.pMeshObject->pOwner))
        return pItem;
    return &m_physics;
}

K3DScene::Item *K3DScene::HitTestItem(const K3DVector &vPoint, float fpRadius, K3DCollisionHitInfo &hit)
{
    ResetHitResult(hit);
    if (!HitTestSphere(vPoint, fpRadius, hit))
        return nullptr;
    return HitItemOf(hit);
}

// hit is both input and output: it must still hold the previous result, whose mesh is searched
// further from the element after the last one. A hit on element 4 resumes at 5, and other meshes
// are not visited.
K3DScene::Item *K3DScene::HitTestItemNext(const K3DVector &vPoint, float fpRadius, K3DCollisionHitInfo &hit)
{
    // The mesh and the next element are read before the reset below wipes them.
    K3DCollision::MeshCollision *pObject = hit.pMeshObject;
    const uint32_t nFirst = hit.nElement + 1;
    ResetHitResult(hit);
    if (pObject == nullptr)
        return nullptr;
    // A rebuild of the worlds (each physics step, AddSpace) frees their
    // records: the one held is tested only while a world still has it.
    K3DCollision *worlds[3] = {&m_collisionStatic, &m_collisionDynamic, &m_physics.GetCollision()};
    bool bLive = false;
    for (K3DCollision *pWorld : worlds)
        bLive = bLive || pWorld->GetMeshObject(pObject->nObjectNumber) == pObject;
    if (!bLive)
        return nullptr;
    K3DFloatVector q;
    float rho = 0;
    // The mesh is tested in its own space, so the point and radius go in through ToLocal and the
    // hit comes back through ToParentSpace.
    K3DCollisionMeshRecord::ToLocal(*pObject, vPoint, fpRadius, q, rho);
    if (!K3DCollisionMeshRecord::TestSphere(*pObject, q, rho, hit, nFirst))
        return nullptr;
    hit.pMeshObject = pObject;
    K3DCollisionHitInfo::ToParentSpace(hit, *pObject);
    return HitItemOf(hit);
}

K3DScene::Item *K3DScene::HitTestItemSegment(const K3DVector &vFrom, const K3DVector &vTo, K3DCollisionHitInfo &hit)
{
    ResetHitResult(hit);
    K3DVector d = vTo;
    d -= vFrom;
    // The search starts from the segment's length in place of the reset's huge value: from (0, 0,
    // 0) to (0, 3, 4) it is 5. The radius of 0 then turns the swept sphere into a line.
    hit.fpDistance = (float)d.Length();
    if (!HitTestSweptSphere(vFrom, vTo, 0, hit))
        return nullptr;
    return HitItemOf(hit);
}

} // namespace KovaraGL
