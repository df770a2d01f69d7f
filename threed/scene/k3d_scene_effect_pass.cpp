// The post-effect passes of a render: the effect context that starts from
// a copy of what has been drawn, the layer and effect block with its
// layered spaces and layered classes, the effector chains and the sorted
// effector lists they run.
#include "threed/scene/k3d_scene.h"

#include "common/kovaragl/kgl_paint_param.h"
#include "threed/scene/k3d_scene_effector.h"

namespace KovaraGL {

// Fills the pass record and returns m_rcEffect. Slot 0 of m_pImages is the colour picture, slots 1
// to 7 are the multi target work images; where the scene has no work picture or work depth, the
// context's own target or depth buffer stands in. Where a work image and its target are the same
// image, no copy is asked for.
K3DRenderContextInterface *K3DScene::PrepareEffectContext(EffectPass &pass, K3DRenderContextInterface *pContext)
{
    pass.m_pWork = m_eyeCurrent == 1 && m_imgEye1Work != nullptr ? m_imgEye1Work : m_imgWork;
    pass.m_pWorkZ = m_imgWorkZ;
    pass.m_bPrepared = 1;
    if (pass.m_pWork == nullptr)
        pass.m_pWork = pContext->GetTargetImage();
    if (pass.m_pWorkZ == nullptr)
        pass.m_pWorkZ = pContext->GetTargetZBuffer();
    pass.m_pMainZ = pContext->GetTargetZBuffer();
    pass.m_pImages[0] = pass.m_pWork;
    for (uint32_t i = 0; i < m_imgsMultiTargetWork.GetLength() && i < 7; ++i)
    {
        pass.m_pExtraWork[i] = m_imgsMultiTargetWork[i];
        pass.m_pImages[1 + i] = m_imgsMultiTargetWork[i];
        pass.m_nImages = i + 2;
    }
    pContext->Finish();
    uint32_t nCopy = 0;
    // Bit i + 1 of the mask belongs to multi target image i, the same offset as in m_pImages:
    // image 0 sits in slot 1 and is tested with bit 1.
    for (uint32_t i = 0; i < m_imgsMultiTarget.GetLength() && i < 7; ++i)
        if (m_imgsMultiTarget[i] != nullptr && pass.m_pImages[1 + i] != nullptr &&
            m_imgsMultiTarget[i] != pass.m_pImages[1 + i] && ((m_maskMultiTargetUsed >> (i + 1)) & 1) != 0)
            nCopy |= copyTargetImage;
    if (pContext->GetTargetImage() != pass.m_pWork)
        nCopy |= copyTargetImage;
    if (pContext->GetTargetZBuffer() != pass.m_pWorkZ)
        nCopy |= copyTargetZBuffer;
    if (nCopy != 0)
    {
        const KGLImageRect viewport{m_viewportCurrent[0], m_viewportCurrent[1], m_viewportCurrent[2],
                                    m_viewportCurrent[3]};
        m_rcEffect.AttachTargetImage(pass.m_pWork, pass.m_pWorkZ, &viewport);
        if (nCopy & copyTargetImage)
            m_rcEffect.AttachMultiTargetImages(m_imgsMultiTargetWork.GetBuffer(), m_imgsMultiTargetWork.GetLength());
        m_rcEffect.CopyTargetFrom(pContext, nCopy, 0, 0, nullptr);
    }
    return &m_rcEffect;
}

// Copies the picture to m_imgEffectCopy and makes that image 0 of the pass, so that an effect can
// read it while the context draws into the original. Nothing happens when slot 0 already holds the
// copy or when the copy doubles as the effect target.
void K3DScene::CopyToEffectImage(EffectPass &pass, K3DRenderContextInterface *pContext)
{
    if (m_imgEffectCopy == pass.m_pImages[0] || m_imgEffectCopy == m_imgEffectTarget)
        return;
    m_rcCopy.AttachTargetImage(m_imgEffectCopy, nullptr, nullptr);
    m_rcCopy.AttachMultiTargetImages(nullptr, 0);
    m_rcCopy.CopyTargetFrom(pContext, copyTargetImage, 0, 0, nullptr);
    pass.m_pImages[0] = m_imgEffectCopy;
}

// Unlike CopyToEffectImage, this leaves slot 0 alone; the callers put m_imgEffectCopy there
// themselves and restore the old entry after drawing.
void K3DScene::CopyEffectIfNeeded(EffectPass &pass, K3DRenderContextInterface *pSource)
{
    if (pass.m_pImages[0] == m_imgEffectCopy || pass.m_pImages[0] == m_imgEffectTarget)
        return;
    m_rcCopy.AttachTargetImage(m_imgEffectCopy, nullptr, nullptr);
    m_rcCopy.AttachMultiTargetImages(nullptr, 0);
    m_rcCopy.CopyTargetFrom(pSource, copyTargetImage, 0, 0, nullptr);
}

// Runs the effectors in list order, each drawing into pContext. Bit 0 of nBits stands for image 0:
// when it is set, slot 0 is swapped for a copy, so that an effector does not sample the picture it
// is drawing into. The swap ends with the call.
void K3DScene::RunEffectorChain(K3DRenderContextInterface *pContext, K3DRenderContextInterface *pEffect,
                                const KSystem::KArray<K3DSceneDrawLayerEffector *> &list, EffectPass &pass,
                                uint32_t nBits)
{
    KGLImageObject *pEntry = pass.m_pImages[0];
    if ((nBits & 1) != 0 && pass.m_pImages[0] != m_imgEffectCopy)
    {
        // Here the copy image is also the effect target, so the picture is drawn into it through
        // pEffect instead of attaching the same image to m_rcCopy as well. Finish comes before the
        // effectors read it.
        if (m_imgEffectCopy == m_imgEffectTarget)
        {
            pEffect->FillClearTarget(0, 1);
            pEffect->DrawImage(KGLPaintParam(), pass.m_pWork, nullptr);
            pEffect->Finish();
        }
        else
        {
            m_rcCopy.AttachTargetImage(m_imgEffectCopy, nullptr, nullptr);
            m_rcCopy.AttachMultiTargetImages(nullptr, 0);
            m_rcCopy.CopyTargetFrom(pContext, copyTargetImage, 0, 0, nullptr);
        }
        pass.m_pImages[0] = m_imgEffectCopy;
    }
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        if (list[i] != nullptr)
            list[i]->DrawLayer(this, pContext, pass.m_pImages, pass.m_nImages, pass.m_pWorkZ);
    pass.m_pImages[0] = pEntry;
}

// Chooses a source for the front and the back side separately: 1 takes pSource, another value
// takes the environment map. The 0x100 bit in the type addresses the back side; the depth image is
// bound under 0x200 in either case.
void K3DScene::BindEffectSources(K3DRenderContextInterface *pContext, KGLImageObject *pSource, KGLImageObject *pDepth,
                                 int32_t nFront, int32_t nBack)
{
    if (nFront == 1)
        pContext->SetEnvironmentMappingImage(pSource, 3);
    if (nBack == 1)
        pContext->SetEnvironmentMappingImage(pSource, 0x103);
    pContext->SetEnvironmentMappingImage(pDepth, 0x200);
    // The matrix is one setting for both sides, so it is set even when one of them takes pSource.
    // Without an environment map, pMap stays null and a side that does not take pSource is given
    // null.
    const K3DFloatMatrix identity(1, 1, 1);
    KGLImageObject *pMap = nullptr;
    uint32_t nType = 0;
    if (m_flagDynamicEnvMap && m_imgEnvMap != nullptr)
    {
        pContext->SetEnvironmentMappingMatrix(identity);
        pMap = m_imgEnvMap;
        nType = 2;
    }
    else if (m_envMapping.pImage != nullptr)
    {
        pContext->SetEnvironmentMappingMatrix(m_envMapping.matMap);
        pMap = m_envMapping.pImage;
        nType = m_envMapping.typeMap;
    }
    else
        pContext->SetEnvironmentMappingMatrix(identity);
    if (nFront != 1)
        pContext->SetEnvironmentMappingImage(pMap, nType);
    if (nBack != 1)
        pContext->SetEnvironmentMappingImage(pMap, nType | 0x100);
}

// Draws one render class apart from the picture and then lays it over: the class goes into the
// effect target, from there to m_imgEffectCopy, and the layered effector, or a plain DrawImage
// without one, puts that into pContext. Call it only while RenderEffectBlock has pEffect set up
// and its 3D renderer begun.
void K3DScene::RenderLayeredClass(EffectPass &pass, K3DRenderContextInterface *pContext,
                                  K3DRenderContextInterface *pEffect, const KSystem::KArray<KGLImageObject *> &targets,
                                  int32_t nRenderClass, KSystem::KSyncReference &refLayered)
{
    // The multi target images are detached during the clear because they are shared with the main
    // picture; only the layer itself has to start empty.
    pEffect->AttachMultiTargetImages(nullptr, 0);
    pEffect->FillClearTarget(0, 1);
    pEffect->Finish();
    pEffect->AttachMultiTargetImages(targets.GetBuffer(), targets.GetLength());
    BindEffectSources(pEffect, pass.m_pWork, m_imgEffectZCopy, m_effectSourceFront[nRenderClass],
                      m_effectSourceBack[nRenderClass]);
    RenderClassPass(pEffect, &m_spaceRoot, nRenderClass, 0, 0, 0);
    pEffect->Finish();
    CopyEffectIfNeeded(pass, pEffect);
    KGLImageObject *pEntry = pass.m_pImages[0];
    pass.m_pImages[0] = m_imgEffectCopy;
    if (K3DSceneLayeredEffector *pLayered = LayeredEffectorOf(refLayered))
        pLayered->Draw(this, pContext, pass.m_pImages, pass.m_nImages, pass.m_pWorkZ);
    else
        pContext->DrawImage(KGLPaintParam(), m_imgEffectCopy, nullptr);
    pass.m_pImages[0] = pEntry;
    pContext->Finish();
}

// Runs the post effects in a fixed order: layered spaces, the scene's sorted effectors, then the
// two layered classes. Layers get a colour target of their own but use the main depth buffer, so
// that geometry already in it can hide them.
void K3DScene::RenderEffectBlock(EffectPass &pass, K3DRenderContextInterface *pContext,
                                 const KSystem::KArray<KGLImageObject *> &targets, const K3DMatrix &R,
                                 const K3DVector &t)
{
    K3DRenderContextInterface *pEffect = PrepareEffectContext(pass, pContext);
    const KGLImageRect viewport{m_viewportCurrent[0], m_viewportCurrent[1], m_viewportCurrent[2], m_viewportCurrent[3]};
    // pEffect keeps the main depth buffer attached while drawing, so what BindEffectSources offers
    // for reading is a separate copy, taken here before any layer is drawn.
    if (m_imgEffectZCopy != nullptr && m_imgEffectZCopy != pass.m_pMainZ)
    {
        pEffect->AttachTargetImage(m_imgEffectCopy, m_imgEffectZCopy, &viewport);
        pEffect->CopyTargetFrom(pContext, copyTargetZBuffer, 0, 0, nullptr);
    }
    m_csRender.Lock();
    // The multi target images pass from pContext to pEffect for this block and are given back on
    // the last line, so the two contexts do not hold them at once.
    pContext->AttachMultiTargetImages(nullptr, 0);
    pEffect->SetRenderingBufferSize(m_sizeRenderingBuffer);
    pEffect->AttachTargetImage(m_imgEffectTarget, pass.m_pMainZ, &viewport);
    pEffect->AttachMultiTargetImages(targets.GetBuffer(), targets.GetLength());
    pEffect->ResetTransformation();
    const K3DProjectionParam &p = m_projectionCurrent;
    pEffect->SetProjectionScreen(K3DFloatVector(p.xCenter, p.yCenter, p.zScreen), p.zScale, p.pixelAspect);
    pEffect->SetZClipRange(p.zMin, p.zMax);
    pEffect->SetCamera(R, t);
    ApplyLights(pEffect);
    ApplyEnvironment(pEffect, false);
    pEffect->Begin3DRenderer(0, 0);

    if (m_layeredSpaces.GetLength() != 0)
    {
        // nFront and nBack remember what is bound, so that sources are bound again only on a
        // change. A space reporting 0 takes the class value: with class values 1 and 2, a space
        // reporting 0 and 1 ends up with 1 and 1, which differs and binds anew.
        int32_t nFront = m_effectSourceFront[renderClassLayeredSpace];
        int32_t nBack = m_effectSourceBack[renderClassLayeredSpace];
        BindEffectSources(pEffect, pass.m_pWork, m_imgEffectZCopy, nFront, nBack);
        for (uint32_t i = 0; i < m_layeredSpaces.GetLength(); ++i)
        {
            Space *pSpace = m_layeredSpaces[i];
            if (pSpace == nullptr || (pSpace->GetFlags() & Space::flagHidden) != 0)
                continue;
            pEffect->AttachMultiTargetImages(nullptr, 0);
            pEffect->FillClearTarget(0, 1);
            pEffect->Finish();
            int32_t f = 0, b = 0;
            pSpace->GetEffectSource(f, b);
            if (f == 0)
                f = m_effectSourceFront[renderClassLayeredSpace];
            if (b == 0)
                b = m_effectSourceBack[renderClassLayeredSpace];
            if (f != nFront || b != nBack)
            {
                BindEffectSources(pEffect, pass.m_pWork, m_imgEffectZCopy, f, b);
                nFront = f;
                nBack = b;
            }
            pEffect->AttachMultiTargetImages(targets.GetBuffer(), targets.GetLength());
            RenderLayeredSpace(pEffect, pSpace, 0, 0, 0);
            pEffect->Finish();
            if (pSpace->GetEffectors().GetLength() != 0)
            {
                pEffect->AttachMultiTargetImages(nullptr, 0);
                RunEffectorChain(pContext, pEffect, pSpace->GetEffectors(), pass,
                                 CombineEffectorTargetBits(m_sortedEffectors));
            }
            else
                CopyEffectIfNeeded(pass, pEffect);
            KGLImageObject *pEntry = pass.m_pImages[0];
            pass.m_pImages[0] = m_imgEffectCopy;
            pSpace->DrawLayer(this, pContext, pass.m_pImages, pass.m_nImages, pass.m_pWorkZ);
            pass.m_pImages[0] = pEntry;
        }
    }
    if (m_sortedEffectors.GetLength() != 0)
    {
        pEffect->AttachMultiTargetImages(nullptr, 0);
        RunEffectorChain(pContext, pEffect, m_sortedEffectors, pass, CombineEffectorTargetBits(m_sortedEffectors));
    }
    // The root's class bits sum up the tree below it, so a clear bit saves the whole separate pass
    // for a class that nothing uses.
    if ((m_spaceRoot.GetClassBits() >> renderClassLayered1) & 1)
        RenderLayeredClass(pass, pContext, pEffect, targets, renderClassLayered1, m_refLayered1);
    if ((m_spaceRoot.GetClassBits() >> renderClassLayered2) & 1)
        RenderLayeredClass(pass, pContext, pEffect, targets, renderClassLayered2, m_refLayered2);
    pEffect->End3DRenderer(0, 0);
    pEffect->SetEnvironmentMappingImage(nullptr, 0);
    pEffect->SetEnvironmentMappingImage(nullptr, 0x200);
    pEffect->SetEnvironmentMappingImage(nullptr, 0x103);
    pEffect->DetachTargetImage();
    pEffect->AttachMultiTargetImages(nullptr, 0);
    pEffect->SetLightEntries(nullptr, 0);
    m_csRender.Unlock();
    pContext->AttachMultiTargetImages(targets.GetBuffer(), targets.GetLength());
}

// Sorted lists ---------------------------------------------------------------------------------

uint32_t K3DScene::FindEffectorInsertIndex(const KSystem::KArray<K3DSceneDrawLayerEffector *> &sorted, int32_t nKey)
{
    // A new entry goes behind those of equal order: with orders 1, 3, 3, 5 and key 3, the first
    // larger order is 5, so the index is 3.
    for (uint32_t i = 0; i < sorted.GetLength(); ++i)
        if (sorted[i] != nullptr && sorted[i]->GetLayerOrder() > nKey)
            return i;
    return sorted.GetLength();
}

void K3DScene::InsertSortedEffector(KSystem::KArray<K3DSceneDrawLayerEffector *> &sorted, K3DSceneDrawLayerEffector *p)
{
    if (p == nullptr)
        return;
    // RebuildSortedEffectors calls this with m_csScene already held, so the section must let the
    // same thread enter again.
    KSystem::KCriticalSectionLock lock(&m_csScene);
    sorted.InsertAt(FindEffectorInsertIndex(sorted, p->GetLayerOrder()), p);
}

// Adds to the list without emptying it. PrepareFrame sets the length to 0 first; otherwise the
// effectors would pile up from frame to frame.
void K3DScene::RebuildSortedEffectors(KSystem::KArray<K3DSceneDrawLayerEffector *> &sorted,
                                      const KSystem::KArray<KSystem::KSyncReference *> &references)
{
    KSystem::KCriticalSectionLock lock(&m_csScene);
    for (uint32_t i = 0; i < references.GetLength(); ++i)
        if (K3DSceneEffector *p = EffectorOf(references[i]))
            InsertSortedEffector(sorted, p);
}

// Joins the channel sets: bits 2 and 8 give 10, where bit 0 is clear, so RunEffectorChain makes no
// copy.
uint32_t K3DScene::CombineEffectorTargetBits(const KSystem::KArray<K3DSceneDrawLayerEffector *> &sorted)
{
    uint32_t nBits = 0;
    for (uint32_t i = 0; i < sorted.GetLength(); ++i)
        if (sorted[i] != nullptr)
            nBits |= sorted[i]->GetLayerChannels();
    return nBits;
}

} // namespace KovaraGL
