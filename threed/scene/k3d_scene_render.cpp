// Drawing the prepared frame: one eye with its projection, camera, lights
// and environment, class by class, with the layered spaces, the layer and
// effect block and the post-effect chain; the reduced view of the
// environment-map faces.
#include "threed/scene/k3d_scene.h"

#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/window/kgl_secondary_view_producer.h"
#include "common/kovaragl/window/kgl_window_view_framework.h"
#include "threed/scene/k3d_scene_camera.h"
#include "threed/scene/k3d_scene_light.h"

#include <cmath>
#include <new>

namespace KovaraGL {

// Draws one class of a space, or nothing if the space's class bits lack it; class 18, for example,
// needs bit 0x40000.
void K3DScene::RenderClassPass(K3DRenderContextInterface *pContext, Space *pSpace, int32_t nRenderClass,
                               uint32_t nFlagsLow, uint32_t nFlagsHigh, uint32_t nOptions)
{
    if (pSpace == nullptr || !k3dIsRenderClass(nRenderClass) || ((pSpace->GetClassBits() >> nRenderClass) & 1) == 0)
        return;
    // Must be set before the space renders, because items such as K3DSceneModelItem ask the scene
    // for the current class to decide whether to draw.
    m_classCurrent = nRenderClass;
    pContext->PushTransformation();
    pContext->AddMatrixTransformation(K3DMatrix(1, 1, 1), m_vecOriginShift, nullptr, 0);
    pSpace->Render(this, pContext, nOptions, nRenderClass, nFlagsLow, nFlagsHigh);
    pContext->PopTransformation();
    pContext->Flush();
}

// Draws the classes from 6 to 20 that the space names in its layer classes; a null space gives an
// empty mask and draws nothing. Unlike RenderClassPass, it sets the matrix outright instead of
// adding to the current one, so the parent's global transform has to be supplied here along with
// the origin shift.
void K3DScene::RenderLayeredSpace(K3DRenderContextInterface *pContext, Space *pSpace, uint32_t nFlagsLow,
                                  uint32_t nFlagsHigh, uint32_t nOptions)
{
    uint32_t nMask = pSpace != nullptr ? pSpace->GetLayerClasses() : 0;
    for (int32_t c = 6; c <= 20 && nMask != 0; ++c)
    {
        if ((nMask & (1u << c)) == 0)
            continue;
        K3DMatrix m(1, 1, 1);
        K3DVector p;
        if (Space *pParent = pSpace->GetParentSpace())
            pParent->GetGlobalTransform(m, p);
        p += m_vecOriginShift;
        m_classCurrent = c;
        pContext->PushTransformation();
        pContext->SetMatrixTransformation(m, p, nullptr, 0);
        pSpace->Render(this, pContext, nOptions, c, nFlagsLow, nFlagsHigh);
        pContext->PopTransformation();
        pContext->Flush();
        // Clearing finished bits lets the loop stop early: with a mask of 0x240 it draws classes 6
        // and 9 and then ends.
        nMask &= ~(1u << c);
    }
}

void K3DScene::RenderLayeredSpaces(K3DRenderContextInterface *pContext, uint32_t nFlagsLow, uint32_t nFlagsHigh,
                                   uint32_t nOptions)
{
    for (uint32_t i = 0; i < m_layeredSpaces.GetLength(); ++i)
        RenderLayeredSpace(pContext, m_layeredSpaces[i], nFlagsLow, nFlagsHigh, nOptions);
}

// Picks the eye transform in order of priority: the current camera's pair for this view, then the
// scene's own pair if m_flagEyeTransforms is set, then one computed from the parallax. nEye
// indexes two-element pairs, so it must be 0 or 1; Render checks this before calling.
void K3DScene::SelectEyeTransform(EyeTransform &out, int32_t nEye, KGLSecondaryViewProducer *pView)
{
    K3DSceneCamera *pCamera = KSystem::TypedCast<K3DSceneCamera>(m_cameraCurrent);
    // The camera's pair for the view (or its own pair when it asks for it).
    if (pCamera != nullptr)
        if (K3DSceneCamera::EyeTransformPair *pPair =
                pCamera->FindEyeTransforms((uint32_t) reinterpret_cast<uintptr_t>(pView)))
        {
            out = pPair->eyes[nEye];
            return;
        }
    if (m_flagEyeTransforms)
    {
        out = m_eyeTransforms[nEye];
        return;
    }
    // The two eyes mirror each other: same distance, with parallax and screen delta negated for
    // eye 1.
    const double z = (double)m_projection.zScreen * m_zFocusRate;
    if (nEye == 0)
        MakeStereoEyeTransform(out, m_xParallax, z, m_xScreenDelta);
    else
        MakeStereoEyeTransform(out, -m_xParallax, z, -m_xScreenDelta);
}

// Collects the target bits asked for by the scene, both effector lists and the layered spaces, and
// turns them into a list with null for each unused target. The mask is kept in
// m_maskMultiTargetUsed after widening.
void K3DScene::BuildTargetList(KSystem::KArray<KGLImageObject *> &list)
{
    uint32_t nMask = m_maskMultiTarget | CombineEffectorTargetBits(m_sortedEffectors) |
                     CombineEffectorTargetBits(m_sortedPostEffectors);
    for (uint32_t i = 0; i < m_layeredSpaces.GetLength(); ++i)
        if (m_layeredSpaces[i] != nullptr)
            nMask |= m_layeredSpaces[i]->GetLayerChannels();
    // Copies each set bit into all lower positions, so that a target in use brings in those below
    // it and leaves no gap. From 0x8 the steps give 0xC and then 0xF, which fills entries 0, 1 and
    // 2.
    for (uint32_t s = 1; s <= 16; s <<= 1)
        nMask |= nMask >> s;
    const uint32_t nCount = m_imgsMultiTarget.GetLength();
    // If the list cannot be sized it is left empty, and the loop below does nothing.
    if (list.Resize(nCount) != 0)
        list.Resize(0);
    // Entry i follows bit i + 1; a 32-bit mask has none for i of 31 on.
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        list[i] = i < 31 && ((nMask >> (i + 1)) & 1) != 0 ? m_imgsMultiTarget[i] : nullptr;
    m_maskMultiTargetUsed = nMask;
}

// Draws one eye's frame. Given no context, it uses m_rcMain and holds m_csRender from the setup to
// the end of the cleanup, so an early return added between the two would leave the lock held. The
// space hooks at both ends run outside that lock.
void K3DScene::Render(K3DRenderContextInterface *pContext, int32_t nEye)
{
    KGLSecondaryViewProducer *pView = KGLWindowViewFramework::GetCurrentSecondaryViewProducer();
    RunSpaceHook(&m_spaceRoot, 5);
    EffectPass pass;
    pass.m_pContext = pContext;
    m_eyeCurrent = nEye;
    int32_t nViewEye = nEye;
    KGLImageRect viewport{};
    if (pContext == nullptr)
    {
        m_csRender.Lock();
        pContext = &m_rcMain;
        pass.m_pContext = pContext;
        pass.m_bOwnContext = 1;
        // Without a target of its own, eye 1 is drawn with eye 0's transform into the main target,
        // while m_eyeCurrent still reports 1.
        const bool bEye1 = nEye == 1 && m_imgEye1Target != nullptr;
        if (nEye == 1 && !bEye1)
            nViewEye = 0;
        viewport = KGLImageRect{m_viewport[0], m_viewport[1], m_viewport[2], m_viewport[3]};
        pContext->AttachTargetImage(bEye1 ? m_imgEye1Target : m_imgTarget, m_imgZBuffer, &viewport);
    }
    else
        pContext->GetViewPort(&viewport);
    m_viewportCurrent[0] = viewport.x;
    m_viewportCurrent[1] = viewport.y;
    m_viewportCurrent[2] = viewport.w;
    m_viewportCurrent[3] = viewport.h;

    EyeTransform eye;
    if (nViewEye == 0 || nViewEye == 1)
        SelectEyeTransform(eye, nViewEye, pView);
    pContext->SetMatrixTransformation(K3DMatrix(1, 1, 1), K3DVector(), nullptr, 0);

    // Works on a copy, so the camera distance and eye deltas of this frame do not build up in
    // m_projection. m_projectionCurrent holds the adjusted values while drawing and is put back at
    // the end.
    K3DProjectionParam projection = m_projection;
    double distance = 0;
    if (K3DSceneCamera *pCamera = KSystem::TypedCast<K3DSceneCamera>(m_cameraCurrent))
        if (pCamera->GetScreenDistance(viewport.w, distance))
        {
            projection.zScreen = (float)distance;
            projection.zScale = 1.0f;
        }
    // Added after the camera's distance, which replaces zScreen and would otherwise wipe out the
    // eye's share.
    projection.xCenter += eye.fpDelta[0];
    projection.yCenter += eye.fpDelta[1];
    projection.zScreen += eye.fpDelta[2];
    projection.pixelAspect += eye.fpDelta[3];
    m_projectionCurrent = projection;
    pContext->SetProjectionScreen(K3DFloatVector(projection.xCenter, projection.yCenter, projection.zScreen),
                                  projection.zScale, projection.pixelAspect);
    pContext->SetZClipRange(projection.zMin, projection.zMax);
    pContext->SetRenderingBufferSize(m_sizeRenderingBuffer);
    // The matrix is read after the projection and clip range are set. It is tested first so that
    // m_matPerspective is fetched even when no view has to be notified.
    if (pContext->GetPerspectiveMatrix(m_matPerspective) && m_flagNotifyPerspective && pView != nullptr)
        pView->SetViewMatrix(nEye, m_matPerspective);

    K3DVector target = m_vecTarget, eyePoint = m_vecEye;
    // Eye and target get the same origin shift that RenderClassPass applies to the geometry, so
    // their relative positions do not change.
    target += m_vecOriginShift;
    eyePoint += m_vecOriginShift;
    K3DMatrix R;
    K3DVector t;
    // An eye number other than 0 or 1 looks straight through the scene's camera, and the resulting
    // matrix is read back from the context.
    if (nViewEye != 0 && nViewEye != 1)
    {
        pContext->SetCameraLookAt(target, eyePoint, m_vecTop);
        pContext->GetCamera(R, t);
    }
    else
    {
        K3DMatrix look;
        const K3DVector view = look.CameraAngleOf(target, eyePoint, m_vecTop);
        // The inverse eye rotation is applied to both the look matrix and the view vector; the
        // eye's offset is added after that, so it is not rotated.
        const K3DMatrix inverse = eye.matRotation.Inverse();
        R = inverse * look;
        inverse.TransformVector(t, view);
        t += eye.vOffset;
        pContext->SetCamera(R, t);
    }
    m_matView = R;
    m_vecView = t;
    m_matViewInverse = R.Inverse();

    ApplyLights(pContext);
    KSystem::KArray<KGLImageObject *> targets;
    BuildTargetList(targets);
    uint32_t nSaved = 0;
    KGLImageObject *const *ppSaved = pContext->GetMultiTargetImages(&nSaved);
    // The caller's target list is copied before other targets are attached, so that it can be put
    // back after drawing.
    KSystem::KArray<KGLImageObject *> saved;
    if (ppSaved != nullptr && saved.Resize(nSaved) == 0)
        for (uint32_t i = 0; i < nSaved; ++i)
            saved[i] = ppSaved[i];
    pContext->AttachMultiTargetImages(targets.GetBuffer(), targets.GetLength());

    // Read before ApplyEnvironment so that the caller's own shading flags and shader are what gets
    // restored after the frame.
    const uint64_t nShading = pContext->GetShadingFlag();
    K3DCustomShader *pShader = pContext->GetCustomShader();
    ApplyEnvironment(pContext, false);
    // Items without a shader leave the context's shader in place, so one left by the caller would
    // otherwise be used to draw them.
    pContext->AttachCustomShader(nullptr);
    pContext->Begin3DRenderer(0, 0);
    if (m_flagClear)
        pContext->FillClearTarget((uint32_t)m_rgbClear, 0);
    else
        pContext->FillClearTarget(0, 2);
    // The order of the passes fixes what later ones draw over: classes 6 to 14, the effect block,
    // 18, 19, the post effects and finally 20.
    for (int32_t c = 6; c <= 14; ++c)
        RenderClassPass(pContext, &m_spaceRoot, c, 0, 0, 0);
    // 0x38000 covers classes 15, 16 and 17, which have no direct pass in this method. The block
    // needs m_imgEffectCopy, and is skipped without it even if there are effectors or layered
    // spaces.
    if (m_imgEffectCopy != nullptr && (m_sortedEffectors.GetLength() != 0 || m_layeredSpaces.GetLength() != 0 ||
                                       (m_spaceRoot.GetClassBits() & 0x38000) != 0))
        RenderEffectBlock(pass, pContext, targets, R, t);
    RenderClassPass(pContext, &m_spaceRoot, 18, 0, 0, 0);
    RenderClassPass(pContext, &m_spaceRoot, 19, 0, 0, 0);
    if (m_sortedPostEffectors.GetLength() != 0)
    {
        // The extra targets are taken off both contexts while the post effects run, then attached
        // again to the main one for class 20.
        K3DRenderContextInterface *pEffect = PrepareEffectContext(pass, pContext);
        pEffect->AttachTargetImage(m_imgEffectCopy, nullptr, &viewport);
        pEffect->AttachMultiTargetImages(nullptr, 0);
        pContext->AttachMultiTargetImages(nullptr, 0);
        RunEffectorChain(pContext, pEffect, m_sortedPostEffectors, pass,
                         CombineEffectorTargetBits(m_sortedPostEffectors));
        pEffect->DetachTargetImage();
        pContext->AttachMultiTargetImages(targets.GetBuffer(), targets.GetLength());
    }
    RenderClassPass(pContext, &m_spaceRoot, 20, 0, 0, 0);
    pContext->End3DRenderer(0, 0);
    pContext->Finish();
    pContext->SetShadingFlag((uint32_t)nShading, (uint32_t)(nShading >> 32));
    pContext->AttachCustomShader(pShader);
    pContext->AttachMultiTargetImages(saved.GetBuffer(), saved.GetLength());

    // Shadow maps, environment images and light entries set for this frame are taken off the
    // context, so it does not keep pointers to them. The light numbers are checked against the
    // current list before use.
    for (uint32_t k = 0; k < m_shadowLights.GetLength(); ++k)
    {
        const int32_t n = m_shadowLights[k];
        if (n >= 0 && (uint32_t)n < m_lights.GetLength() && m_lights[n] != nullptr)
            pContext->SetShadowMap(n, nullptr, &m_lights[n]->GetShadowMapInfo(0), nullptr);
    }
    pContext->SetEnvironmentMappingImage(nullptr, 0);
    pContext->SetEnvironmentMappingImage(nullptr, 0x100);
    pContext->SetLightEntries(nullptr, 0);
    // Comes after the last use of the context, since m_rcMain is shared and another thread may
    // take it once the lock is released.
    if (pass.m_bOwnContext)
    {
        pContext->DetachTargetImage();
        m_csRender.Unlock();
    }
    RunSpaceHook(&m_spaceRoot, renderClassEndFrame);
    m_projectionCurrent = m_projection;
}

// Draws chosen classes through a given camera, without effectors or post effects. The caller sets
// the projection and attaches the target before each call, because the target is detached at the
// end; the previous camera is made current again.
void K3DScene::RenderView(K3DRenderContextInterface *pContext, K3DSceneCamera *pCamera, uint32_t nClear,
                          uint32_t nFlagsLow, uint32_t nFlagsHigh, uint32_t nMaskLow, uint32_t nMaskHigh)
{
    K3DSceneCamera *pSaved = KSystem::TypedCast<K3DSceneCamera>(m_cameraCurrent);
    SetCurrentCamera(pCamera);
    // Read after the camera switch, so that target and eye belong to pCamera and not to the camera
    // before it.
    K3DVector target = m_vecTarget, eye = m_vecEye;
    target += m_vecOriginShift;
    eye += m_vecOriginShift;
    K3DMatrix R;
    const K3DVector t = R.CameraAngleOf(target, eye, m_vecTop);
    pContext->SetCamera(R, t);
    ApplyLights(pContext);
    pContext->Begin3DRenderer(0, 0);
    if ((nClear & 0xff) != 0)
        pContext->FillClearTarget((uint32_t)m_rgbClear, 0);
    const uint64_t nMask = ((uint64_t)nMaskHigh << 32) | nMaskLow;
    // Stops once no bit is left at or above i; a mask of 0x1040 ends the loop at 13, after bits 6
    // and 12.
    for (int32_t i = 0; i < renderClassCount && (nMask >> i) != 0; ++i)
    {
        if (((nMask >> i) & 1) == 0)
            continue;
        if (i == renderClassLayeredSpace)
            RenderLayeredSpaces(pContext, nFlagsLow, nFlagsHigh, 0);
        else if (i >= 6 && i <= 20)
            RenderClassPass(pContext, &m_spaceRoot, i, nFlagsLow, nFlagsHigh, 0);
        else if (((m_spaceRoot.GetClassBits() >> i) & 1) != 0)
        {
            // Classes outside 6 to 20 draw nothing here; they run the root space's prepare step,
            // bracketed as an update.
            BeginUpdate();
            m_classCurrent = i;
            m_spaceRoot.PrepareRender(this, i);
            EndUpdate();
        }
    }
    pContext->End3DRenderer(0, 0);
    pContext->Finish();
    pContext->DetachTargetImage();
    SetCurrentCamera(pSaved);
}

namespace {

struct CubeFace
{
    K3DVector direction, top;
};

// Indexed by the image's frame number, so the order of the entries must match the frame order.
// Each top is perpendicular to its direction; the two faces along y therefore use a top along z.
const CubeFace g_cubeFaces[6] = {
    {K3DVector(-1, 0, 0), K3DVector(0, -1, 0)}, {K3DVector(0, 1, 0), K3DVector(0, 0, 1)},
    {K3DVector(0, 0, -1), K3DVector(0, -1, 0)}, {K3DVector(1, 0, 0), K3DVector(0, -1, 0)},
    {K3DVector(0, -1, 0), K3DVector(0, 0, -1)}, {K3DVector(0, 0, 1), K3DVector(0, -1, 0)},
};

} // namespace

// Renders the scene six times from one point, once into each frame of the image, using m_rcMain
// and a temporary camera. The frame that was selected before is selected again at the end.
void K3DScene::GenerateEnvironmentMap(KGLImageObject *pImage, KGLImageObject *pZBuffer, const EnvMapGeneration &record)
{
    if (pImage == nullptr)
        return;
    const KGLSize size = pImage->GetImageSize();
    const double half = size.w / 2.0;
    m_rcMain.ResetTransformation();
    m_rcMain.SetMatrixTransformation(K3DMatrix(1, 1, 1), K3DVector(), nullptr, 0);
    // A screen distance of half the width gives each face a 90 degree view: for 256 pixels, centre
    // 128 over distance 128 is a tangent of 1, or 45 degrees to each side. The height covers the
    // same angle if the image is square.
    m_rcMain.SetProjectionScreen(K3DFloatVector((float)half, (float)(size.h / 2.0), (float)half), 1.0, 1.0);
    m_rcMain.SetZClipRange(m_projection.zMin, m_projection.zMax);
    m_rcMain.SetRenderingBufferSize(m_sizeRenderingBuffer);
    ApplyEnvironment(&m_rcMain, true);
    m_passKind = 2;
    Camera *pCamera = new Camera;
    if (pCamera == nullptr)
        return;
    m_spaceRoot.AddItem(pCamera);
    const int32_t nSaved = pImage->GetSelectedFrame(nullptr);
    for (int32_t f = 0; f < 6; ++f)
    {
        pImage->SelectFrame(f, 0);
        // Attached anew for every face, because RenderView detaches the target when it finishes.
        m_rcMain.AttachTargetImage(pImage, pZBuffer, nullptr);
        m_rcMain.AttachMultiTargetImages(nullptr, 0);
        pCamera->SetEye(record.vPosition);
        K3DVector target = g_cubeFaces[f].direction;
        target *= half;
        // The target lies half the image width from the eye along the face's direction. With half
        // = 128 and position (1, 2, 3), face 3 looks at (129, 2, 3).
        target += record.vPosition;
        pCamera->SetTarget(target);
        pCamera->SetTop(g_cubeFaces[f].top);
        RenderView(&m_rcMain, pCamera, m_flagClear, (uint32_t)record.nPassFlags, (uint32_t)(record.nPassFlags >> 32),
                   (uint32_t)record.nClassMask, (uint32_t)(record.nClassMask >> 32));
    }
    // Taken out of the space before it is deleted, so that the space is not left holding a freed
    // camera.
    m_spaceRoot.RemoveItem(pCamera);
    pImage->SelectFrame(nSaved, 0);
    delete pCamera;
}

} // namespace KovaraGL
