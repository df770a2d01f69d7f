// The scene's frame: the update, the physics step, the preparation (the
// gather of lights and cameras, world-space light entries, shadow maps and
// the dynamic environment map), the mono frame and its end, and the state
// every pass hands its context (lights, environment).
#include "threed/scene/k3d_scene.h"

#include "common/kovara/ksys_status.h"

#include "threed/scene/k3d_scene_camera.h"
#include "threed/scene/k3d_scene_effector.h"
#include "threed/scene/k3d_scene_light.h"

#include <algorithm>
#include <cmath>

namespace KovaraGL {

namespace {

// Calculates with K3DVector and goes back to float only at the end. Directions are passed without
// an offset, since a translation must not change them; the w component is left as it was.
void TransformFloat(K3DFloatVector4 &v, const K3DMatrix &m, const K3DVector *pOffset)
{
    K3DVector r;
    m.TransformVector(r, K3DVector(v.x, v.y, v.z));
    if (pOffset != nullptr)
        r += *pOffset;
    v.x = (float)r.x;
    v.y = (float)r.y;
    v.z = (float)r.z;
}

} // namespace

// A call made from within an update returns at once. Physics is stepped here only if no
// StepPhysics has run since the last update, as PrepareFrame usually does it; the flag is then
// cleared for the next round.
void K3DScene::Update(uint32_t msElapsed)
{
    if (m_flagUpdating)
        return;
    m_flagUpdating = 1;
    if (!m_flagPhysicsStepped)
        StepPhysics();
    m_flagPhysicsStepped = 0;
    // The time is added after the step above, so it is used up by the next StepPhysics: 16 ms adds
    // 0.016 s. While paused nothing is added, but the colliders are still gathered.
    if (!m_flagPhysicsPaused)
        m_secPhysicsPending = m_secPhysicsPending + (float)(double)msElapsed * 0.001f;
    BeginUpdate();
    m_spaceRoot.Update(this, msElapsed);
    for (uint32_t i = 0; i < m_effectors.GetLength(); ++i)
        if (K3DSceneEffector *p = EffectorOf(m_effectors[i]))
            p->Update(this, msElapsed);
    for (uint32_t i = 0; i < m_postEffectors.GetLength(); ++i)
        if (K3DSceneEffector *p = EffectorOf(m_postEffectors[i]))
            p->Update(this, msElapsed);
    if (K3DSceneLayeredEffector *p = LayeredEffectorOf(m_refLayered1))
        p->Update(this, msElapsed);
    if (K3DSceneLayeredEffector *p = LayeredEffectorOf(m_refLayered2))
        p->Update(this, msElapsed);
    EndUpdate();
    m_flagUpdating = 0;
}

// Skips a space whose class bits share nothing with the mask, so those bits must be up to date.
// The collision world gets the low 22 bits of the mask as its class bits.
void K3DScene::CollectColliders(K3DCollision *pWorld, Space *pSpace, uint32_t nMask)
{
    if (pWorld == nullptr || pSpace == nullptr || (pSpace->GetClassBits() & nMask) == 0)
        return;
    m_maskCollecting = nMask;
    pWorld->SetClassBits(nMask & 0x3fffff);
    pWorld->SetAttributeBits(0);
    pSpace->CollectColliders(this, pWorld, nMask);
}

// Refills the collision worlds from the scene and then advances the physics by the pending time.
// Class bits are recomputed first because CollectColliders decides by them which spaces to enter.
void K3DScene::StepPhysics()
{
    K3DCollision &own = m_physics.GetCollision();
    own.ClearBuffer();
    m_physics.ClearObjects();
    own.SetAttributeBits(0x41);
    RecomputeClassBits(&m_spaceRoot, true);
    if (m_flagRebuildStatic)
    {
        m_collisionStatic.ClearBuffer();
        m_collisionStatic.ResetTransformation();
        m_collisionStatic.BeginUpdate();
        // The static world takes classes 8 to 10 and is rebuilt only on request; the dynamic one
        // below takes classes 11 to 20 at every call. The masks do not overlap, so both must be
        // kept apart when a class is moved.
        CollectColliders(&m_collisionStatic, &m_spaceRoot, 0x700);
        m_collisionStatic.EndUpdate();
        m_flagRebuildStatic = 0;
    }
    m_collisionDynamic.ClearBuffer();
    m_collisionDynamic.ResetTransformation();
    CollectColliders(&m_collisionDynamic, &m_spaceRoot, 0x1ff800);
    // Pending time of a millisecond or less is not lost but waits for more: 0.0005 s left now and
    // 0.016 s added later make one step of 0.0165 s.
    if (m_secPhysicsPending > 0.001f)
    {
        m_timerPhysics.SetTime(0);
        m_physics.Step(this, m_collisionParameters, m_secPhysicsPending);
        m_secPhysicsPending = 0;
        const double ms = m_timerPhysics.GetTimeAsDouble();
        ++m_countPhysicsSteps;
        m_msPhysicsTotal += ms;
        m_msPhysicsMax = std::max(m_msPhysicsMax, ms);
    }
    m_flagPhysicsStepped = 1;
}

void K3DScene::RunSpaceHook(Space *pSpace, int32_t nRenderClass)
{
    // The range check comes before the shift, which needs a valid class number. The class bits
    // spare the walk when nothing below belongs to the class.
    if (pSpace == nullptr || !k3dIsRenderClass(nRenderClass) || ((pSpace->GetClassBits() >> nRenderClass) & 1) == 0)
        return;
    BeginUpdate();
    m_classCurrent = nRenderClass;
    pSpace->PrepareRender(this, nRenderClass);
    EndUpdate();
}

// Gather -----------------------------------------------------------------------------------

void K3DScene::AccumulateLightAtCamera(const K3DMatrix &m, const K3DVector &p, const K3DLightEntry &entry)
{
    K3DVector c;
    // During the gather this is the camera handed to PrepareFrame. A camera found in the tree is
    // set only after the gather, so without a given one c keeps its default value.
    if (m_cameraCurrent != nullptr)
    {
        K3DMatrix mc;
        m_cameraCurrent->GetGlobalTransform(mc, c);
    }
    switch (entry.typeLight & 0xff)
    {
    case lightTypeVector:
        m_brightness += entry.fpBrightness;
        break;
    case lightTypePoint:
        // Brightness falls with distance to the given power: brightness 8 and power 2 at distance
        // 2 add 8 / 4 = 2. The lower bound of 1e-8 keeps a light at the camera from giving
        // infinity; a power of 0 or less means no falloff.
        if (entry.fpAttenuationPower > 0)
        {
            K3DVector q;
            m.TransformVector(q, K3DVector(entry.vecPosition.x, entry.vecPosition.y, entry.vecPosition.z));
            q += p;
            K3DVector v = c;
            v -= q;
            m_brightness +=
                std::pow(std::max(v.Length(), 1e-8), -(double)entry.fpAttenuationPower) * (double)entry.fpBrightness;
        }
        else
            m_brightness += entry.fpBrightness;
        break;
    case lightTypeSpot: {
        K3DVector q;
        m.TransformVector(q, K3DVector(entry.vecPosition.x, entry.vecPosition.y, entry.vecPosition.z));
        q += p;
        K3DVector v = c;
        v -= q;
        const double d = v.Length();
        K3DVector u;
        m.TransformVector(u, K3DVector(entry.vecDirection.x, entry.vecDirection.y, entry.vecDirection.z));
        const double lu = u.Length();
        if (lu > 0)
            u *= 1 / lu;
        if (!(d > 1e-8))
            break;
        // This is the cosine between the cone's axis and the line from light to camera, and
        // fpAngle is compared as a cosine too, so larger means closer to the axis. With fpAngle
        // 0.8 and gradation 0.1, 0.85 gives f = 0.5, 0.95 gives 1 and 0.7 gives 0.
        const double cosine = (v.x * u.x + v.y * u.y + v.z * u.z) / d;
        const double angle = entry.fpAngle, gradation = entry.fpGradation;
        // Full inside the cone's gradation band, a linear ramp across it,
        // nothing outside the cone.
        double f = 0;
        if (cosine > angle + gradation)
            f = 1;
        else if (cosine > angle && gradation > 0)
            f = (cosine - angle) / gradation;
        m_brightness += std::pow(std::max(d, 1e-8), -(double)entry.fpAttenuationPower) * entry.fpBrightness * f;
        break;
    }
    default:
        break;
    }
}

void K3DScene::QueuePrepareSpace(Space *pSpace, bool bVisible, JobCounter *pCounter)
{
    // When the job cannot be queued, the space is prepared right here on the calling thread, so it
    // is prepared in either case before the parent sums up.
    if (pSpace != nullptr && !QueueJob(&RunPrepareSpace, pSpace, bVisible ? 1 : 0, 0, 0, pCounter))
        PrepareSpace(pSpace, bVisible);
}

void K3DScene::RunPrepareSpace(Job *pJob)
{
    pJob->m_pScene->PrepareSpace(pJob->m_pTarget, pJob->m_bArgument != 0);
}

// Prepares a subtree from the bottom up. Children go out as jobs, the items of this space are
// handled meanwhile, and only after the wait are the children's class bits and flags read, since
// they are not final before. As several threads can be in here at once, the scene's shared lists
// are changed under m_csScene.
void K3DScene::PrepareSpace(Space *pSpace, bool bVisible)
{
    JobCounter *pCounter = AcquireJobCounter();
    pSpace->RemoveAllEffectors();
    DeleteRemovedItems(pSpace);
    for (uint32_t i = 0; i < pSpace->GetSpaceCount(); ++i)
    {
        Space *pChild = pSpace->GetSpaceAt(i);
        if (pChild == nullptr || (pChild->GetFlags() & Space::flagDisabled) != 0)
            continue;
        // A hidden child is still prepared, with bVisible false for its whole subtree: its items
        // then add no bits or lights, but its cameras can be found and its PrepareFrame calls
        // still run. A disabled child is left out entirely.
        QueuePrepareSpace(pChild, bVisible && (pChild->GetFlags() & Space::flagHidden) == 0, pCounter);
    }
    uint32_t nBits = 0, nFlags = 0;
    // Adds an item's flags and classes to the sums if it counts for drawing: visible, not
    // disabled, and with at least one of the two lowest flag bits. It is called again after
    // PrepareFrame, which may have changed the item; adding the same bits twice does no harm.
    auto take = [&](Item *pItem) {
        const uint32_t f = pItem->GetFlags();
        if (!bVisible || (f & 3) == 0 || (f & Item::flagDisabled) != 0)
            return false;
        nFlags |= f & 3;
        nBits |= pItem->GetClassBits();
        return true;
    };
    for (uint32_t i = 0; i < pSpace->GetItemCount(); ++i)
    {
        Item *pItem = pSpace->GetItemAt(i);
        if (pItem == nullptr)
            continue;
        const int32_t nClass = pItem->GetRenderClass();
        if (take(pItem))
        {
            if (nClass == renderClassLight)
            {
                {
                    // The lock covers the light list and the brightness sum, which other jobs
                    // change too. It ends with this inner block, so PrepareRender is called
                    // without holding it.
                    KSystem::KCriticalSectionLock lock(&m_csScene);
                    if (K3DSceneLight *pLight = KSystem::TypedCast<K3DSceneLight>(pItem))
                    {
                        m_lights.Add(pLight);
                        K3DMatrix m;
                        K3DVector p;
                        pLight->GetGlobalTransform(m, p);
                        AccumulateLightAtCamera(m, p, pLight->GetLightEntry());
                    }
                }
                pItem->PrepareRender(this, renderClassLight);
            }
            else if (nClass == renderClassCamera)
                pItem->PrepareRender(this, renderClassCamera);
        }
        // This does not depend on take, so a hidden or disabled camera item can serve as well. The
        // first one to arrive wins.
        if (nClass == renderClassCamera)
        {
            KSystem::KCriticalSectionLock lock(&m_csScene);
            if (m_cameraFound == nullptr)
                m_cameraFound = KSystem::TypedCast<K3DSceneCamera>(pItem);
        }
        if ((pItem->GetFlags() & Item::flagPrepareFrame) != 0)
        {
            pItem->PrepareFrame(this);
            take(pItem);
        }
    }
    WaitJobCounter(pCounter);
    for (uint32_t i = 0; i < pSpace->GetSpaceCount(); ++i)
    {
        Space *pChild = pSpace->GetSpaceAt(i);
        if (pChild == nullptr || (pChild->GetFlags() & Space::flagDisabled) != 0)
            continue;
        nBits |= pChild->GetClassBits();
        // A child's summary includes its own flags, so bits 9 to 12 are masked out here and do not
        // climb to the parent.
        nFlags |= pChild->GetSummaryFlags() & ~0x1e00u;
    }
    pSpace->SetSummaryFlags(nFlags | pSpace->GetFlags());
    // Layer classes are removed last and so win over added ones: 0x300 gathered, 0x400 added and
    // 0x100 as layer class leave 0x600.
    pSpace->SetClassBits((nBits | pSpace->GetAddedClasses()) & ~pSpace->GetLayerClasses());
    if ((pSpace->GetFlags() & Space::flagPrepareFrame) != 0)
        pSpace->PrepareFrame(this);
    if ((pSpace->GetAddedClasses() & (1u << renderClassLayeredSpace)) != 0)
    {
        KSystem::KCriticalSectionLock lock(&m_csScene);
        // Descending layer order; equal orders keep their arrival order.
        const int32_t nOrder = pSpace->GetLayerOrder();
        // With orders 5, 3, 3, 1 a new 3 lands at index 3. RenderEffectBlock walks the list from
        // the front, so higher orders are drawn first.
        uint32_t k = 0;
        while (k < m_layeredSpaces.GetLength() && m_layeredSpaces[k]->GetLayerOrder() >= nOrder)
            ++k;
        m_layeredSpaces.InsertAt(k, pSpace);
    }
}

// Lights and shadow maps ---------------------------------------------------------------------

void K3DScene::BuildLightEntry(K3DLightEntry &entry, K3DSceneLight *pLight) const
{
    // Works on a copy, so the light's own entry stays in its local space and can be transformed
    // afresh every frame. Fog keeps its brightness unscaled.
    entry = pLight->GetLightEntry();
    const uint32_t nType = entry.typeLight & 0xff;
    if (nType != lightTypeFog)
        entry.fpBrightness = (float)(entry.fpBrightness * m_fpLightScale);
    K3DMatrix m;
    K3DVector p;
    pLight->GetGlobalTransform(m, p);
    // The shift belongs to positions only; directions are transformed without p. DrawShadowMaps
    // shifts the target and the eye by the same amount to stay in one space with the entry.
    p += m_vecOriginShift;
    switch (nType)
    {
    case lightTypeAmbient:
        // Scales the three low colour bytes one by one and keeps the top byte. At a scale of 1.5,
        // 200 becomes 300 and is clamped to 255, so that it cannot spill into the next byte.
        if (std::fabs(m_fpAmbientScale - 1) > 0.001)
        {
            uint32_t rgb = entry.rgbColor & 0xff000000u;
            for (int shift = 0; shift < 24; shift += 8)
            {
                const long c = std::lround(((entry.rgbColor >> shift) & 0xff) * m_fpAmbientScale);
                rgb |= (uint32_t)std::clamp(c, 0L, 255L) << shift;
            }
            entry.rgbColor = rgb;
        }
        break;
    case lightTypeVector:
        TransformFloat(entry.vecDirection, m, nullptr);
        break;
    case lightTypePoint:
        TransformFloat(entry.vecPosition, m, &p);
        break;
    case lightTypeSpot:
    case lightTypeFog:
        TransformFloat(entry.vecPosition, m, &p);
        TransformFloat(entry.vecDirection, m, nullptr);
        break;
    default:
        break;
    }
}

void K3DScene::DrawShadowMaps(K3DSceneLight *pLight, int32_t nIndex, const K3DLightEntry &entry, uint32_t &i,
                              uint32_t nCapacity)
{
    // Cleared first, so that a light that gets no map this frame offers none left from an earlier
    // one to ApplyLights.
    pLight->SetPreparedShadowMaps(0);
    const K3DSceneLight::ShadowMapSettings &settings = pLight->GetShadowMapSettings();
    // A map without pixels cannot be drawn into: no image is made for it.
    if (settings.nWidth < 1 || settings.nHeight < 1)
        return;
    const int32_t size[2] = {settings.nWidth, settings.nHeight};
    // i counts the maps of all lights of the frame and is the caller's nDrawn, so a light with
    // several maps can use up the capacity for those after it.
    for (int32_t j = 0; j < pLight->GetShadowMapCount() && i < nCapacity; ++j)
    {
        KGLImage &colour = pLight->GetShadowImage(j);
        KGLImage &depth = pLight->GetShadowDepth(j);
        const KGLSize current = colour.GetImageSize();
        // Both images are made together and only when the size changes, so the colour image's size
        // speaks for the depth image too.
        if (current.w != size[0] || current.h != size[1])
        {
            colour.CreateImage(size[0], size[1], 0, 32, 0x140, 1, 0);
            depth.CreateImage(size[0], size[1], 0x12005, 32, 0x140, 1, 0);
        }
        m_rcMain.SetRenderingBufferSize(m_sizeRenderingBuffer);
        m_rcMain.AttachTargetImage(&colour, &depth, nullptr);
        m_rcMain.AttachMultiTargetImages(nullptr, 0);
        m_rcMain.SetShadingFlag(0x400, 0);
        K3DVector target = m_vecTarget, eye = m_vecEye;
        target += m_vecOriginShift;
        eye += m_vecOriginShift;
        if (K3DSceneLight::ComputeShadowMapCascade(&m_rcMain, pLight->GetShadowMapInfo(j), settings, entry, j, size,
                                                   target, eye) == 0)
        {
            m_passKind = 1;
            m_rcMain.SetLightEntries(nullptr, 0);
            m_rcMain.Begin3DRenderer(0, 0);
            m_rcMain.FillClearTarget(0, 2);
            RunSpaceHook(&m_spaceRoot, 5);
            for (int32_t c = renderClassField; c <= 14; ++c)
                RenderClassPass(&m_rcMain, &m_spaceRoot, c, 0x1060000, 0, 16);
            RenderLayeredSpaces(&m_rcMain, 0x1060000, 0, 16);
            RenderClassPass(&m_rcMain, &m_spaceRoot, renderClassLayered1, 0x1060000, 0, 16);
            RenderClassPass(&m_rcMain, &m_spaceRoot, renderClassLayered2, 0x1060000, 0, 16);
            RunSpaceHook(&m_spaceRoot, renderClassEndFrame);
            m_rcMain.End3DRenderer(0, 0);
            m_rcMain.Finish();
            pLight->SetPreparedShadowMaps(j + 1);
            ++i;
            // The light is listed once, with its first map; ApplyLights goes through the others by
            // their count.
            if (j == 0)
                m_shadowLights.Add(nIndex);
        }
        m_rcMain.DetachTargetImage();
    }
}

void K3DScene::ApplyLights(K3DRenderContextInterface *pContext)
{
    pContext->SetLightEntries(m_lightEntries.GetBuffer(), m_lightEntries.GetLength());
    for (uint32_t k = 0; k < m_shadowLights.GetLength(); ++k)
    {
        // The number indexes m_lights and m_lightEntries alike, so those two must keep the same
        // order for a shadow map to reach its light.
        const int32_t n = m_shadowLights[k];
        if (n < 0 || (uint32_t)n >= m_lights.GetLength() || m_lights[n] == nullptr)
            continue;
        K3DSceneLight *pLight = m_lights[n];
        for (int32_t j = 0; j < pLight->GetPreparedShadowMaps(); ++j)
            pContext->SetShadowMap(n, &pLight->GetShadowDepth(j), &pLight->GetShadowMapInfo(j), nullptr);
    }
}

int K3DScene::ApplyEnvironment(K3DRenderContextInterface *pContext, bool bNoEnvironment)
{
    pContext->EnableFog(m_flagFog != 0);
    if (m_flagFog)
        pContext->SetFog((uint32_t)m_rgbFog, m_zFogNear, m_zFogFar);
    const K3DFloatMatrix identity(1, 1, 1);
    // The first case that fits wins: no environment on request, then the dynamic map, then the
    // fixed one, and null images otherwise. Each case sets front and back, the latter with 0x100
    // added to the type, so nothing from an earlier pass stays bound.
    if (bNoEnvironment)
    {
        pContext->SetEnvironmentMappingMatrix(identity);
        pContext->SetEnvironmentMappingImage(nullptr, 0);
        pContext->SetEnvironmentMappingImage(nullptr, 0x100);
    }
    else if (m_flagDynamicEnvMap && m_imgEnvMap != nullptr)
    {
        pContext->SetEnvironmentMappingMatrix(identity);
        pContext->SetEnvironmentMappingImage(m_imgEnvMap, 2);
        pContext->SetEnvironmentMappingImage(m_imgEnvMap, 0x102);
    }
    else if (m_envMapping.pImage != nullptr)
    {
        pContext->SetEnvironmentMappingMatrix(m_envMapping.matMap);
        pContext->SetEnvironmentMappingImage(m_envMapping.pImage, m_envMapping.typeMap);
        pContext->SetEnvironmentMappingImage(m_envMapping.pImage, m_envMapping.typeMap | 0x100);
    }
    else
    {
        pContext->SetEnvironmentMappingImage(nullptr, 0);
        pContext->SetEnvironmentMappingImage(nullptr, 0x100);
    }
    pContext->SetOffsetBorderColor(m_offsetBorder.rgbBorder);
    pContext->SetOffsetBorderCoefficient(m_offsetBorder.fpCoefficient[0], m_offsetBorder.fpCoefficient[1]);
    pContext->SetShadingFlag(m_flagsShading | 0x400, 0);
    return 0;
}

// The frame ------------------------------------------------------------------------------------

int K3DScene::PrepareFrame(K3DSceneCamera *pCamera, uint32_t nFlags, uint32_t)
{
    // The last sum is kept before the gather starts again from 0, as AccumulateLightAtCamera only
    // adds.
    m_brightnessLast = m_brightness;
    m_brightness = 0;
    m_cameraFound = nullptr;
    m_lights.Resize(0);
    m_layeredSpaces.Resize(0);
    m_sortedEffectors.Resize(0);
    m_sortedPostEffectors.Resize(0);
    // Set before the gather because light brightness is measured at the current camera. The
    // effector lists are rebuilt from the lengths of 0 set above.
    SetCurrentCamera(pCamera);
    RebuildSortedEffectors(m_sortedEffectors, m_effectors);
    RebuildSortedEffectors(m_sortedPostEffectors, m_postEffectors);
    BeginUpdate();
    PrepareSpace(&m_spaceRoot, (m_spaceRoot.GetFlags() & Space::flagHidden) == 0);
    EndUpdate();
    // A given camera goes before one found in the tree. With neither, the frame fails here, before
    // any light entry or shadow map is made, and RenderFrame draws nothing.
    K3DSceneCamera *pUse = pCamera != nullptr ? pCamera : m_cameraFound;
    if (pUse == nullptr)
        return KSystem::statusFailed;
    SetCurrentCamera(pUse);
    m_passKind = 0;
    RunSpaceHook(&m_spaceRoot, 2);
    RunSpaceHook(&m_spaceRoot, 3);
    K3DRenderingCapacity capacity{};
    m_rcMain.GetRenderingCapacity(&capacity);
    const uint32_t nCount = m_lights.GetLength();
    // If the entries cannot be allocated, the frame goes on without lights; the loop below
    // therefore checks the length of both lists.
    if (m_lightEntries.Resize(nCount) != 0)
        m_lightEntries.Resize(0);
    m_shadowLights.Resize(0);
    uint32_t nDrawn = 0;
    for (uint32_t k = 0; k < nCount && k < m_lightEntries.GetLength(); ++k)
    {
        K3DSceneLight *pLight = m_lights[k];
        if (pLight == nullptr)
            continue;
        BuildLightEntry(m_lightEntries[k], pLight);
        if ((pLight->GetLightEntry().typeLight & lightShadowMapping) != 0 && nDrawn < capacity.nShadowMaps &&
            (nFlags & 1) == 0)
            DrawShadowMaps(pLight, (int32_t)k, m_lightEntries[k], nDrawn, capacity.nShadowMaps);
    }
    // A map marked as fixed is drawn again only when dirty, another one in every frame.
    if (m_flagDynamicEnvMap && m_imgEnvMap != nullptr && (m_flagEnvMapDirty || !m_flagEnvMapFixed))
    {
        GenerateEnvironmentMap(m_imgEnvMap, m_imgEnvMapZ, m_envMapGeneration);
        m_flagEnvMapDirty = 0;
    }
    // Also marks the physics as stepped, so the next Update does not step again. The pass kind is
    // set back to 0 afterwards, since DrawShadowMaps leaves it at 1.
    StepPhysics();
    m_passKind = 0;
    RunSpaceHook(&m_spaceRoot, 4);
    return 0;
}

int K3DScene::RenderFrame(K3DSceneCamera *pCamera, K3DRenderContextInterface *pContext)
{
    const int nResult = PrepareFrame(pCamera, 0, 0);
    if (nResult == 0)
    {
        Render(pContext, -1);
        EndFrame();
    }
    return nResult;
}

int K3DScene::EndFrame()
{
    // The camera is held only for the length of a frame, so no pointer to it stays behind in the
    // scene.
    m_cameraCurrent = nullptr;
    return 0;
}

} // namespace KovaraGL
