/*
 * Blurs a sprite image in place and can lay a weighted colour over the result. ApplyFilter chooses
 * the path: BlurOnDevice when the context offers the blur shader, otherwise BlurInSoftware, which
 * blurs a quarter-size copy and draws it back enlarged. Value 1 times m_nBlurScale sets the
 * strength on both paths, and value 2 weights the over colour. With m_bTransition set, value 2
 * also acts as extra transparency in Draw. The scratch and reduction images are members, so they
 * are reused from call to call.
 */
#include "common/kovaraglx/sprite/kglx_sprite_filter_shading_off.h"

#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_gaussian_blur.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/opengl/k3d_shader_parameter_interface.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "threed/model/k3d_custom_shader.h"

#include <cmath>

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteFilterShadingOff, KovaraGL::KGLSpriteFilter)

namespace {

const wchar_t kBlurShaderName[] = L"GAUSSIAN_BLUR_1X9";

// Gives the image a buffer of the size unless it has one of that size
// already; false when it has none afterwards.
bool EnsureImageSize(KGLImage &image, int32_t nWidth, int32_t nHeight, uint32_t format, uint32_t depth, uint64_t flags)
{
    KGLImageInfo info;
    if (image.GetImageInfo(&info) == 0 && info.width == nWidth && info.height == nHeight)
        return true;
    return image.CreateImage(nWidth, nHeight, format, depth, flags, 1, 0) == 0;
}

// Attaches the target, clears it and draws the image into it unchanged.
void DrawInto(KGLPaintContextInterface *pContext, KGLImageObject *pTarget, KGLImageObject *pImage)
{
    // The clear keeps old pixels of a reused scratch image from showing through. When BlurOnDevice
    // has attached its shader to the context, this plain draw is what runs one blur pass.
    pContext->AttachTargetImage(pTarget, nullptr, nullptr);
    pContext->FillClearTarget(0, 0);
    pContext->DrawImage(KGLPaintParam(), pImage, nullptr);
    pContext->DetachTargetImage();
}

} // namespace

NSLObject *KGLSpriteFilterShadingOff::CreateObject()
{
    return new KGLSpriteFilterShadingOff;
}

KGLSpriteFilterShadingOff::KGLSpriteFilterShadingOff()
    : m_nBlurScale(defaultBlurScale), m_bTransition(false), m_rgbOverColor(0)
{}

KGLSpriteFilterShadingOff::KGLSpriteFilterShadingOff(const KGLSpriteFilterShadingOff &filter)
    : KGLSpriteFilter(filter), m_nBlurScale(filter.m_nBlurScale), m_bTransition(filter.m_bTransition),
      m_rgbOverColor(filter.m_rgbOverColor)
{}

KGLSpriteFilterShadingOff::~KGLSpriteFilterShadingOff() {}

KGLObject *KGLSpriteFilterShadingOff::Duplicate()
{
    return new KGLSpriteFilterShadingOff(*this);
}

void KGLSpriteFilterShadingOff::SetTransition(bool bTransition, uint32_t rgbOverColor)
{
    m_bTransition = bTransition;
    m_rgbOverColor = rgbOverColor;
}

bool KGLSpriteFilterShadingOff::IsDrawingFilter()
{
    return m_bTransition;
}

void KGLSpriteFilterShadingOff::Draw(KGLPaintContextInterface *pContext, const KGLPaintParam &param,
                                     KGLImageObject *pImage)
{
    if (pContext == nullptr || pImage == nullptr)
        return;
    KGLPaintParam copy = param;
    // Value 2 counts as transparency only during a transition; otherwise the image is drawn with
    // the caller's parameters unchanged.
    if (m_bTransition && !LayExtraTransparency(copy, m_nValue2))
        return;
    pContext->DrawImage(copy, pImage, nullptr);
}

// Scales all four bytes of the colour, the top one included, by n / 256 and rounds down. With n =
// 128, 0x80FF4000 becomes 0x407F2000.
uint32_t KGLSpriteFilterShadingOff::WeightOverColor(uint32_t rgbColor, int32_t nValue2)
{
    const uint32_t n = (uint32_t)nValue2 > kglTransparencyMax ? kglTransparencyMax : (uint32_t)nValue2;
    uint32_t weighted = 0;
    for (int shift = 0; shift < 32; shift += 8)
        weighted |= ((((rgbColor >> shift) & 0xFF) * n) >> 8) << shift;
    return weighted;
}

// Each step passes null on to the next, so a context that is no render context, a missing device
// or an unknown shader all end in a null result. The returned shader and *ppBlur are two views of
// the same object, and either both are set or both are null.
K3DCustomShader *KGLSpriteFilterShadingOff::FindBlurShader(KGLPaintContextInterface *pContext,
                                                           K3DGaussianBlurShaderInterface **ppBlur)
{
    *ppBlur = nullptr;
    K3DRenderContextInterface *pRender = KSystem::TypedCast<K3DRenderContextInterface>(pContext);
    K3DRenderDevice *pDevice = pRender != nullptr ? pRender->GetRenderDevice(0, 0) : nullptr;
    K3DCustomShader *pShader = pDevice != nullptr ? pDevice->GetShader(kBlurShaderName) : nullptr;
    if (pShader == nullptr)
        return nullptr;
    *ppBlur = KSystem::TypedCast<K3DGaussianBlurShaderInterface>(pShader);
    return *ppBlur != nullptr ? pShader : nullptr;
}

void KGLSpriteFilterShadingOff::ApplyFilter(KGLPaintContextInterface *pContext, KGLImageObject *pImage)
{
    // Without a positive value 1 the image stays untouched, and the over colour is not laid on
    // either.
    if (pContext == nullptr || pImage == nullptr || m_nValue1 <= 0)
        return;
    K3DGaussianBlurShaderInterface *pBlur = nullptr;
    K3DCustomShader *pShader = FindBlurShader(pContext, &pBlur);
    if (pShader != nullptr)
        BlurOnDevice(KSystem::TypedCast<K3DRenderContextInterface>(pContext), pShader, pBlur, pImage);
    else
        BlurInSoftware(pContext, pImage);
}

void KGLSpriteFilterShadingOff::FillOverColor(KGLPaintContextInterface *pContext, int32_t nWidth, int32_t nHeight)
{
    // An over colour of 0 would add nothing, so the fill is left out.
    if (m_rgbOverColor != 0)
        pContext->FillRectangle(0, 0, nWidth, nHeight, WeightOverColor(m_rgbOverColor, m_nValue2), 0.0, 0);
}

void KGLSpriteFilterShadingOff::BlurOnDevice(K3DRenderContextInterface *pContext, K3DCustomShader *pShader,
                                             K3DGaussianBlurShaderInterface *pBlur, KGLImageObject *pImage)
{
    KGLImageInfo info;
    if (pImage->GetImageInfo(&info) != 0)
        return;
    // A scale of 64 and a value 1 of 8 give 64 × 8 / 256 × 4 = 8.
    const double deviation = (double)m_nBlurScale * (double)m_nValue1 / 256.0 * 4.0;
    const bool bTwoStages = deviation > (double)deviceStageDeviation;
    // Both scratch images are secured before any context state changes, so this return needs no
    // undoing. The second one is needed only for a two-stage blur.
    if (!EnsureImageSize(m_imageBlur1, info.width, info.height, info.format, info.depth, bufferOnDeviceOnly) ||
        (bTwoStages &&
         !EnsureImageSize(m_imageBlur2, info.width, info.height, info.format, info.depth, bufferOnDeviceOnly)))
        return;
    const double spacing = (double)deviceSecondStageSpacing;

    pContext->PushTransformation();
    pBlur->SetDeviation(bTwoStages ? (double)deviceStageDeviation : deviation);
    // The blur is separable: one pass along x, then one along y. The direction is changed on pBlur
    // between the draws while the same shader stays attached.
    pBlur->SetSamplingDirection(1.0, 0.0);
    pContext->AttachCustomShader(pShader);
    DrawInto(pContext, &m_imageBlur1, pImage);
    pBlur->SetSamplingDirection(0.0, 1.0);
    // No pass reads the image it draws into. A single stage ends in the sprite image; with two
    // stages the half-finished result waits in m_imageBlur2, so that m_imageBlur1 is free for the
    // next x pass.
    DrawInto(pContext, bTwoStages ? static_cast<KGLImageObject *>(&m_imageBlur2) : pImage, &m_imageBlur1);
    if (bTwoStages)
    {
        // The second stage samples every third pixel, so a wide blur costs
        // no more taps than a narrow one.
        pBlur->SetDeviation(deviation / (double)deviceStageDeviation);
        pBlur->SetSamplingDirection(spacing, 0.0);
        DrawInto(pContext, &m_imageBlur1, &m_imageBlur2);
        pBlur->SetSamplingDirection(0.0, spacing);
        DrawInto(pContext, pImage, &m_imageBlur1);
    }
    if (m_rgbOverColor != 0)
    {
        pContext->AttachTargetImage(pImage, nullptr, nullptr);
        FillOverColor(pContext, info.width, info.height);
        pContext->DetachTargetImage();
    }
    // The shader is detached and the transformation restored, so that later drawing on this
    // context is not affected.
    pContext->AttachCustomShader(nullptr);
    pContext->PopTransformation();
}

void KGLSpriteFilterShadingOff::BlurInSoftware(KGLPaintContextInterface *pContext, KGLImageObject *pImage)
{
    const uint32_t n = m_nBlurScale * (uint32_t)m_nValue1;
    // Below 256 the radius would be under one pixel, and the method leaves without the blur or the
    // over colour.
    if (n < 256)
        return;
    const double radius = (double)n / 256.0;
    KGLImageInfo info;
    if (pImage->GetImageInfo(&info) != 0)
        return;

    // Two halvings into the kept reduction images.  A halving the library
    // refuses leaves the copy as it is, and the filter goes on with it.
    KGLImageObject *pSource = pImage;
    for (uint32_t k = 0; k < 2; ++k)
    {
        KGLImageInfo source;
        if (pSource->GetImageInfo(&source) != 0)
            return;
        // Rounding up keeps every side at 1 or more. A width of 101 gives 51 and then 26.
        const int32_t w = (source.width + 1) / 2;
        const int32_t h = (source.height + 1) / 2;
        KGLImage *pCopy = m_reductions.GetAt(k);
        KGLImageInfo current;
        // A kept copy is reused as long as its size still fits; otherwise a new image takes its
        // place in m_reductions. Until SetAt succeeds the new image belongs to this method, which
        // therefore deletes it on failure.
        if (pCopy == nullptr || pCopy->GetImageInfo(&current) != 0 || current.width != w || current.height != h)
        {
            pCopy = new KGLImage;
            if (pCopy == nullptr || pCopy->CreateImage(w, h, source.format, source.depth, bufferOnMemory, 1, 0) != 0 ||
                m_reductions.SetAt(k, pCopy) != 0)
            {
                delete pCopy;
                return;
            }
        }
        {
            ScopedImageLock from(pSource, lockRead);
            ScopedImageLock to(pCopy, lockWrite);
            if (from.IsLocked() && to.IsLocked())
                kglEnlargeHalfImageBuffer(to.Buffer(), from.Buffer());
        }
        pSource = pCopy;
    }

    KGLImage *pQuarter = m_reductions.GetAt(1);
    const int32_t w = pQuarter->GetWidth();
    const int32_t h = pQuarter->GetHeight();
    if (!EnsureImageSize(m_imageBlur1, w, h, formatARGB, 32, bufferOnMemory))
        return;
    // The copy has a quarter of the size, so it needs only a quarter of the radius, but not less
    // than 2.
    const float r = std::fmax(2.0f, (float)(radius * 0.25));
    {
        ScopedImageLock quarter(pQuarter, lockReadWrite);
        ScopedImageLock scratch(&m_imageBlur1, lockReadWrite);
        if (quarter.IsLocked() && scratch.IsLocked())
            kglGaussianBlur(quarter.Buffer(), quarter.Buffer(), r, scratch.Buffer(), softwareBlurTaps);
    }

    pContext->AttachTargetImage(pImage, nullptr, nullptr);
    // A side of 1 would make the divisors below zero.
    if (w > 1 && h > 1)
    {
        KGLAffine scale;
        scale.SetIdentity();
        // The scale maps the last pixel of the copy onto the last pixel of the image. A width of
        // 100 is reduced to 25, so the factor is 99 / 24 = 4.125. The target is not cleared,
        // because the sharp image has to stay beneath the fade.
        scale.a11 = (float)(info.width - 1) / (float)(w - 1);
        scale.a22 = (float)(info.height - 1) / (float)(h - 1);
        KGLPaintParam param;
        param.nFlags = paintFunctionMove;
        param.pAffine = &scale;
        // A blur narrower than the copy's smallest radius fades in over the
        // sharp image instead of jumping to that radius.
        param.nTransparency = r == 2.0f ? (uint32_t)(256 - (int32_t)std::lround(32.0 * radius)) : 0;
        pContext->DrawImage(param, pQuarter, nullptr);
    }
    FillOverColor(pContext, info.width, info.height);
    pContext->DetachTargetImage();
}

int KGLSpriteFilterShadingOff::SaveObject(KSystem::KFileInterface *pStream)
{
    // LoadObject expects the same order: base values, blur scale, over colour, transition.
    if (KGLSpriteFilter::SaveObject(pStream) != 0 || SavedBody::WriteWord(pStream, m_nBlurScale) != 0 ||
        SavedBody::WriteWord(pStream, m_rgbOverColor) != 0 || SavedBody::WriteWord(pStream, m_bTransition ? 1 : 0) != 0)
        return 1;
    return 0;
}

int KGLSpriteFilterShadingOff::LoadObject(KSystem::KFileInterface *pStream)
{
    KGLSpriteFilter base;
    uint32_t nScale = 0;
    uint32_t nOverColor = 0;
    uint32_t nTransition = 0;
    // All words are read before any member is set, so a short body changes nothing. Only bit 0 of
    // the last word counts.
    if (base.LoadObject(pStream) != 0 || SavedBody::ReadWord(pStream, nScale) != 0 ||
        SavedBody::ReadWord(pStream, nOverColor) != 0 || SavedBody::ReadWord(pStream, nTransition) != 0)
        return 1;
    CopyFilterValues(base);
    m_nBlurScale = nScale;
    m_rgbOverColor = nOverColor;
    m_bTransition = (nTransition & 1) != 0;
    return 0;
}

} // namespace KovaraGL
