/*
 * Adapts the render context calls to an NGL_DRAW_CONTEXT and to a polygon renderer with a context
 * of its own. Fills and images are prepared and drawn at once on the supplied context's image
 * surface, while triangle lists are turned into eye-space records on the renderer's stack heap and
 * wait there until Flush renders, draws and resets them. Attaching locks the target and z-buffer
 * behind view headers that stay in use until the detach unlocks them. Drawing flags, depth range,
 * ray parameters and lights go to both contexts, because 2D and mesh drawing take different
 * routes. Textures and surface attributes are converted once into buffers attached to their image
 * or material.
 */
#include "threed/render/kgl_render_polygon_interface.h"

#include "common/kovaragl/kgl_image_object.h"
#include "kernels/ngl_image_draw_prepare.h"
#include "kernels/ngl_primitive_prepare.h"
#include "threed/model/k3d_vertex_buffer_interface.h"
#include "threed/render/k3d_render_buffer.h"
#include "win32/kovara/ksys_synchronism.h"

#include <cmath>
#include <cstring>
#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLImageN3DTexture, KovaraGL::KGLImageBufferInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DMaterialN3DSurfaceAttribute, KovaraGL::K3DMaterialBuffer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLRenderPolygonInterface, KovaraGL::K3DRenderParameterContext)

namespace KovaraGL {

namespace {

// FillClearTarget stores this as a whole 32-bit word per pixel, so the z-buffer must have 32-bit
// cells.
constexpr uint32_t kZCleared = 0x7F000000;
// The constructor, AttachViews and AttachTargetImage pass the same two sizes to Initialize, so the
// renderer has equal capacity whichever path attached the target.
constexpr uint32_t kStackHeapSize = 0x100000;
constexpr uint32_t kListCapacity = 4096;

uint32_t Word(const void *p)
{
    return uint32_t(reinterpret_cast<uintptr_t>(p));
}

// A view header over locked pixels.
void FillView(NGL_IMAGE_VIEW &view, const KGLImageInfo &info, uint8_t *pPixels)
{
    // Zeroing first leaves the palette fields empty for the callers that have a palette to fill
    // in. The view borrows pPixels, so it may be used only while the image's lock is held.
    view = {};
    view.headerSize = NGL_IMAGE_VIEW_HEADER_SIZE;
    view.format = info.format;
    view.pixels = pPixels;
    view.width = info.width;
    view.height = info.height;
    view.bitsPerPixel = info.depth;
    view.bytesPerLine = info.pitchLine;
    // The product is formed in 64 bits before it is narrowed: 1080 rows with a pitch of 7680 give
    // 8294400.
    view.imageSize = int32_t(int64_t(info.height) * info.pitchLine);
}

// Scales the four 8-bit channels, alpha included, by k/256 and rounds down: 0xFF with k = 128
// gives 32640 >> 8 = 127. k must lie in 0 to 256; a larger one would carry a channel into its
// neighbour.
uint32_t ScaleColor(uint32_t argb, uint32_t k)
{
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
        out |= (((argb >> shift) & 0xFF) * k >> 8) << shift;
    return out;
}

// Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3, where a plain cast would cut both
// towards zero.
int32_t RoundToInt(double v)
{
    return int32_t(std::lround(v));
}

} // namespace

// ---- KGLImageN3DTexture ------------------------------------------------------

KGLImageN3DTexture::KGLImageN3DTexture()
    : KGLImageBufferInterface(kindLegacyTexture), m_pImage(nullptr), m_flagOutOfDate(true)
{
    ptrNext = nullptr;
}

// The library image belongs to this object; pointers handed out by GetLegacyTexture are borrowed
// and end with it.
KGLImageN3DTexture::~KGLImageN3DTexture()
{
    if (m_pImage != nullptr)
        nglReleaseImageBuffer(m_pImage);
}

int KGLImageN3DTexture::InvalidateRect(KGLImageBuffer *, const KGLImageRect *)
{
    m_flagOutOfDate = true;
    return 0;
}

int KGLImageN3DTexture::UpdateFromBuffer(KGLImageBuffer *pBuffer)
{
    // With an image already made, or no buffer to make it from, the call changes nothing and still
    // reports success.
    if (m_pImage != nullptr || pBuffer == nullptr)
        return 0;
    m_flagOutOfDate = false;
    // A buffer with pixels is duplicated through a temporary view header; one without pixels
    // yields a new image of the same format, size and depth.
    if (pBuffer->ptrBuffer != nullptr)
    {
        NGL_IMAGE_VIEW view;
        FillView(view, *pBuffer, pBuffer->ptrBuffer);
        // Depths up to 8 bits need a palette beside the pixels, with one entry per index: 16
        // entries at 4 bits, 256 at 8 bits.
        if (pBuffer->depth <= 8)
        {
            view.palette = pBuffer->ptrPalette;
            view.paletteCount = 1u << pBuffer->depth;
        }
        m_pImage = nglDuplicateImageBuffer(view.Info(), nullptr, 0);
    }
    else
        m_pImage = nglCreateImageBuffer(pBuffer->format, pBuffer->width, pBuffer->height, pBuffer->depth, 0);
    return 0;
}

int KGLImageN3DTexture::ReadToBuffer(KGLImageBuffer *, const KGLImageRect *)
{
    return 0;
}

int KGLImageN3DTexture::InvalidateDevice()
{
    return 0;
}

bool KGLImageN3DTexture::IsOwnedBy(KGLImageObject *)
{
    return false;
}

// Returns the image's library texture, attaching a KGLImageN3DTexture on the first request and
// then looking it up again. The result is borrowed from the image, and it is null for a null
// image, a refused attachment or a texture that has not been built.
NGL_IMAGE_INFO *KGLImageN3DTexture::GetLegacyTexture(KGLImageObject *pImage)
{
    if (pImage == nullptr)
        return nullptr;
    KGLImageBufferInterface *pFound = pImage->GetBufferInterface(kindLegacyTexture, nullptr, false);
    if (pFound == nullptr)
    {
        KGLImageN3DTexture *pNew = new KGLImageN3DTexture();
        if (pNew == nullptr)
            return nullptr;
        // An image without a buffer keeps no copies.
        if (!pImage->AttachBufferInterface(pNew, true))
        {
            // A refused object has no other owner, so it is deleted here; after a successful
            // attach this function must not delete it.
            delete pNew;
            return nullptr;
        }
        pFound = pImage->GetBufferInterface(kindLegacyTexture, nullptr, false);
    }
    // The lookup goes by buffer kind and returns the base interface; the checked cast turns an
    // object of another class into null instead of misreading it.
    KGLImageN3DTexture *pTexture = KSystem::TypedCast<KGLImageN3DTexture>(pFound);
    return pTexture != nullptr ? pTexture->GetImage() : nullptr;
}

// ---- K3DMaterialN3DSurfaceAttribute ------------------------------------------

K3DMaterialN3DSurfaceAttribute::K3DMaterialN3DSurfaceAttribute()
    : K3DMaterialBuffer(1), m_flagBack(false), m_front{}, m_back{}
{}

K3DMaterialN3DSurfaceAttribute::~K3DMaterialN3DSurfaceAttribute() {}

// Rearranges the material's attribute words into the order of the drawing library's structure.
// Both sides are copied through word arrays, so no structure is accessed through a pointer of the
// wrong type.
void K3DMaterialN3DSurfaceAttribute::ConvertSurfaceAttribute(const K3DSurfaceAttribute &source,
                                                             N3D_SURFACE_ATTRIBUTE &destination)
{
    uint32_t src[SurfaceAttributeWords];
    std::memcpy(src, &source, sizeof src);
    uint32_t dst[22];
    // Words 4 to 10 and word 21 are not assigned below. Loading the destination first carries them
    // through the final copy, and since the callers clear the structure beforehand they come out
    // as zero.
    std::memcpy(dst, &destination, sizeof dst);
    dst[0] = src[0];
    dst[1] = 0;
    dst[11] = 0;
    dst[2] = src[2];
    dst[3] = src[3];
    dst[18] = src[4];
    dst[19] = src[5];
    // Five consecutive words move from 6..10 to 12..16, and source word 11 follows them into 17.
    for (int i = 0; i < 5; ++i)
        dst[12 + i] = src[6 + i];
    dst[17] = src[11];
    dst[20] = src[13];
    std::memcpy(&destination, dst, sizeof dst);
}

void K3DMaterialN3DSurfaceAttribute::UpdateFromMaterial(K3DMaterial *pMaterial)
{
    // Conversion runs only while the modified mark is set. A null material returns before the mark
    // is cleared, so the request stays pending for a later call.
    if (!m_flagModified || pMaterial == nullptr)
        return;
    auto texture = [](KGLImageObject *pImage) { return KGLImageN3DTexture::GetLegacyTexture(pImage); };
    m_front = {};
    ConvertSurfaceAttribute(pMaterial->FaceAttribute(), m_front);
    // Flag 0x2000 is tested first and wins when 0x1000 is set too; texture 0 then fills both
    // texture slots.
    if ((m_front.flags & 0x2000) != 0)
    {
        m_front.texture = m_front.texture2 = texture(pMaterial->GetTexture(0));
        m_front.nearTextureDepth = 0.0f;
    }
    else if ((m_front.flags & 0x1000) != 0)
    {
        // The far texture starts out equal to the near one, so a material without a sub texture
        // uses texture 0 at both distances.
        m_front.texture = m_front.farTexture = texture(pMaterial->GetTexture(0));
        m_front.texture2 = nullptr;
        m_front.nearTextureDepth = 0.0f;
        m_front.farTextureShift = 0;
        m_front.farTexture2 = nullptr;
        for (int i = 1; i <= 3; ++i)
            if (pMaterial->GetTexture(i) != nullptr && pMaterial->GetTextureType(i) == textureSub)
            {
                // The first slot from 1 to 3 that holds a texture of type textureSub becomes the
                // far texture, and the loop stops there, so a lower slot wins over a higher one.
                m_front.farTexture = texture(pMaterial->GetTexture(i));
                m_front.farTextureShift = i;
                // The distance doubles with the slot number: a sub texture depth of 100 gives 100
                // for slot 1, 200 for slot 2 and 400 for slot 3.
                m_front.nearTextureDepth = std::ldexp(float(pMaterial->GetSubTextureZ()), i - 1);
                break;
            }
        const int iLuminous = pMaterial->FindTextureTypeOf(textureLuminous);
        // Both ends of the range are checked because the index goes straight into the texture and
        // parameter lookups.
        if (iLuminous >= 0 && iLuminous < int(textureMaxCount))
        {
            m_front.texture2 = m_front.farTexture2 = texture(pMaterial->GetTexture(iLuminous));
            // The parameter becomes a fixed-point value in which 256 stands for 1.0, so 0.5 is
            // stored as 128.
            m_front.tex2Complement = RoundToInt(double(pMaterial->GetTextureParameter(iLuminous)) * 256.0);
        }
    }
    m_flagBack = pMaterial->IsEnabledBackSurfaceAttribute();
    // m_back is refilled only while the material has its back attribute enabled; otherwise it
    // keeps its former content and m_flagBack tells that it does not apply.
    if (m_flagBack)
    {
        m_back = {};
        ConvertSurfaceAttribute(pMaterial->BackAttribute(), m_back);
        if ((m_back.flags & 0x2000) != 0)
            m_back.texture = m_back.texture2 = texture(pMaterial->GetBackTexture(0));
        else if ((m_back.flags & 0x1000) != 0)
        {
            m_back.texture = m_back.farTexture = texture(pMaterial->GetBackTexture(0));
            for (int i = 1; i <= 3; ++i)
                if (pMaterial->GetBackTexture(i) != nullptr)
                {
                    m_back.farTexture = texture(pMaterial->GetBackTexture(i));
                    m_back.farTextureShift = i;
                    // The back face has textures of its own but shares the material's one sub
                    // texture depth, scaled by slot as for the front.
                    m_back.nearTextureDepth = std::ldexp(float(pMaterial->GetSubTextureZ()), i - 1);
                    break;
                }
        }
    }
    m_flagModified = false;
}

// ---- KGLRenderPolygonInterface -----------------------------------------------

KGLRenderPolygonInterface::KGLRenderPolygonInterface(NGL_DRAW_CONTEXT *pContext)
    : m_pContext(pContext), m_pSurface(nullptr)
{
    // The viewport is the surface's clip, which changes without a call here.
    KeepViewSerial(false);
    // The view from (0, 0, 0) toward (0, 0, 1): the camera joint stays at
    // the identity and zero, as constructed.
    m_screen[0] = m_vScreen.x;
    m_screen[1] = m_vScreen.y;
    m_screen[2] = m_vScreen.z;
    uint32_t renderFlags = 0;
    if (pContext != nullptr)
    {
        // The surface pointer is fetched once and kept for the 2D operations. It stays null
        // without a context, which is why those operations test it before use.
        m_pSurface = pContext->GetImageDrawContext(pContext);
        const float *pViewport = pContext->GetViewport(pContext);
        // A context that was never attached has no screen yet: the
        // parameter context's default stays.
        if (pViewport != nullptr && pViewport[2] != 0.0f)
        {
            std::memcpy(m_screen, pViewport, sizeof m_screen);
            m_vScreen = K3DFloatVector(m_screen[0], m_screen[1], m_screen[2]);
            // The viewport's third value already holds the complete screen distance. A scale of 1
            // keeps it equal to m_vScreen.z * m_zScale, the product SetProjectionScreen stores in
            // m_screen[2].
            m_zScale = 1.0;
            ViewStateChanged();
        }
        renderFlags = pContext->GetRenderFlags(pContext);
    }
    // The paint and shading flags start from what the context and surface already use, so this
    // object agrees with them before its first flag call.
    const uint32_t surfaceFlags = m_pSurface != nullptr ? m_pSurface->GetDrawFlags(m_pSurface) : 0;
    m_nPaintFlags = 0;
    if ((renderFlags & 4) != 0 || (surfaceFlags & 0x10) != 0)
        m_nPaintFlags |= 0x10;
    if ((surfaceFlags & 0x20) != 0)
        m_nPaintFlags |= 0x20;
    // The low byte is replaced by the render flags under mask 0x74, the same mask ApplyDrawFlags
    // sends back; the shading bits above that byte are kept.
    m_ocsCurrent.nShadingFlags = (m_ocsCurrent.nShadingFlags & ~uint64_t(0xFF)) | (renderFlags & 0x74);

    if (m_pSurface != nullptr)
    {
        // GetTarget answers 0 on success. With no target yet, the renderer is left without
        // Initialize until an image or view is attached.
        NGL_IMAGE_DRAW_TARGET target = {};
        if (m_pSurface->GetTarget(m_pSurface, &target) == 0 && target.target != nullptr)
        {
            // Right and bottom are the last pixels inside the clip, not one past them; the other
            // clip rectangles here follow the same rule.
            m_rectClip = {target.clipLeft, target.clipTop, target.clipRight, target.clipBottom};
            m_renderer.Initialize(target.target, &m_rectClip, target.zBuffer, m_screen, kStackHeapSize, kListCapacity,
                                  0);
        }
    }
}

KGLRenderPolygonInterface::~KGLRenderPolygonInterface()
{
    DeleteShadowEntries();
}

// Turns the surface's inclusive clip into position and size: left 10 and right 19 give a width of
// 10. A null pRect merely asks whether a target exists; 1 means there is none.
int KGLRenderPolygonInterface::GetViewPort(KGLImageRect *pRect)
{
    NGL_IMAGE_DRAW_TARGET target = {};
    if (m_pSurface == nullptr || m_pSurface->GetTarget(m_pSurface, &target) != 0)
        return 1;
    if (pRect != nullptr)
        *pRect = KGLImageRect(target.clipLeft, target.clipTop, target.clipRight - target.clipLeft + 1,
                              target.clipBottom - target.clipTop + 1);
    return 0;
}

// Attaches the current target again so that a changed m_screen reaches both the supplied context
// and the renderer. Views locked by AttachTargetImage come first, together with the clip set
// there; without them the surface's own target is used.
void KGLRenderPolygonInterface::AttachViews()
{
    if (m_pContext == nullptr)
        return;
    NGL_IMAGE_INFO *pTarget = m_pTargetView != nullptr ? m_pTargetView->Info() : nullptr;
    NGL_IMAGE_INFO *pZBuffer = m_pZBufferView != nullptr ? m_pZBufferView->Info() : nullptr;
    if (pTarget == nullptr && m_pSurface != nullptr)
    {
        // Without a view of ours the surface's own image is re-attached.
        NGL_IMAGE_DRAW_TARGET target = {};
        // With nothing to attach, both receivers keep their present state.
        if (m_pSurface->GetTarget(m_pSurface, &target) != 0 || target.target == nullptr)
            return;
        pTarget = target.target;
        pZBuffer = target.zBuffer;
        m_rectClip = {target.clipLeft, target.clipTop, target.clipRight, target.clipBottom};
        m_pClip = &m_rectClip;
    }
    if (pTarget == nullptr)
        return;
    m_pContext->AttachTarget(m_pContext, pTarget, m_pClip, pZBuffer, m_screen);
    m_renderer.Initialize(pTarget, m_pClip, pZBuffer, m_screen, kStackHeapSize, kListCapacity, 0);
}

int KGLRenderPolygonInterface::AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer,
                                                 const KGLImageRect *pView)
{
    // Clearing the views before the locks means a failed lock leaves a null view.
    // DetachTargetImage relies on that to unlock only what was really locked.
    m_pTargetView = m_pZBufferView = nullptr;
    m_pClip = nullptr;
    KGLImageInfo info;
    if (pTarget != nullptr)
    {
        uint8_t *pPixels = pTarget->LockBuffer(&info, 3, nullptr);
        if (pPixels != nullptr)
        {
            // m_viewTarget is a member because the context is given its header and goes on using
            // it after this call returns.
            FillView(m_viewTarget, info, pPixels);
            m_pTargetView = &m_viewTarget;
        }
    }
    if (pZBuffer != nullptr)
    {
        uint8_t *pPixels = pZBuffer->LockBuffer(&info, 3, nullptr);
        if (pPixels != nullptr)
        {
            FillView(m_viewZBuffer, info, pPixels);
            m_pZBufferView = &m_viewZBuffer;
        }
    }
    if (pView != nullptr)
    {
        // The inclusive edge is computed in 64 bits so that x + w cannot overflow before the 1 is
        // taken off: x = 10 and w = 20 end at 29.
        m_rectClip = {pView->x, pView->y, int32_t(int64_t(pView->x) + pView->w - 1),
                      int32_t(int64_t(pView->y) + pView->h - 1)};
        m_pClip = &m_rectClip;
    }
    // If the target could not be locked, neither receiver is attached anew. A missing z-buffer is
    // passed on as null and does not stop the attach.
    if (m_pTargetView != nullptr && m_pContext != nullptr)
    {
        m_pContext->AttachTarget(m_pContext, m_pTargetView->Info(), m_pClip,
                                 m_pZBufferView != nullptr ? m_pZBufferView->Info() : nullptr, m_screen);
        m_renderer.Initialize(m_pTargetView->Info(), m_pClip,
                              m_pZBufferView != nullptr ? m_pZBufferView->Info() : nullptr, m_screen, kStackHeapSize,
                              kListCapacity, 0);
    }
    // The flags record writes since this attach; Flush and DetachTargetImage decide by them what
    // has to be written back.
    m_flagTargetModified = m_flagZBufferModified = false;
    m_flagClearZ = false;
    return K3DRenderParameterContext::AttachTargetImage(pTarget, pZBuffer, pView);
}

// Queued meshes are not drawn before the unlock, so Flush has to come first while the pixels are
// still locked.
int KGLRenderPolygonInterface::DetachTargetImage()
{
    // A non-null view stands for a lock that is held. The unlock mode is 3 after drawing and 1
    // when the pixels were left unchanged.
    if (m_pTargetImage != nullptr && m_pTargetView != nullptr)
        m_pTargetImage->UnlockBuffer(m_flagTargetModified ? 3 : 1);
    if (m_pTargetZBuffer != nullptr && m_pZBufferView != nullptr)
        m_pTargetZBuffer->UnlockBuffer(m_flagZBufferModified ? 3 : 1);
    m_flagTargetModified = m_flagZBufferModified = false;
    // Null views keep a later Flush from flushing images that are no longer locked.
    m_pTargetView = m_pZBufferView = nullptr;
    return K3DRenderParameterContext::DetachTargetImage();
}

uint64_t KGLRenderPolygonInterface::SetPaintFlags(uint64_t flags)
{
    // The base class must store the flags first, because ApplyDrawFlags reads them back from
    // m_nPaintFlags.
    const uint64_t result = K3DRenderParameterContext::SetPaintFlags(flags);
    ApplyDrawFlags();
    return result;
}

void KGLRenderPolygonInterface::SetShadingFlag(uint32_t nFlagsLow, uint32_t nFlagsHigh)
{
    // As in SetPaintFlags, the stored value has to be up to date before ApplyDrawFlags reads
    // m_ocsCurrent.
    K3DRenderParameterContext::SetShadingFlag(nFlagsLow, nFlagsHigh);
    ApplyDrawFlags();
}

// Derives the surface mode and the render flags from the stored paint and shading flags. Paint
// flag 0x20 wins over 0x10, so paint flags 0x30 give mode 0x20 without render flag 2.
void KGLRenderPolygonInterface::ApplyDrawFlags()
{
    uint32_t mode = 0, drawFlags = 0;
    if ((m_nPaintFlags & 0x20) != 0)
        mode = 0x20;
    else if ((m_nPaintFlags & 0x10) != 0)
    {
        mode = 0x10;
        drawFlags = 2;
    }
    drawFlags |= uint32_t(m_ocsCurrent.nShadingFlags) & 0x74;
    if (m_pSurface != nullptr)
        m_pSurface->SetDrawFlags(m_pSurface, mode);
    if (m_pContext != nullptr)
        m_pContext->SetRenderFlags(m_pContext, drawFlags);
    // Flush draws the meshes through the renderer's own context, so it needs the same render flags
    // as the supplied one.
    NGL_DRAW_CONTEXT *pOwn = m_renderer.EnsureContext();
    if (pOwn != nullptr)
        pOwn->SetRenderFlags(pOwn, drawFlags);
}

// Applies the transparency on top of the transformation stack to a fill colour: 64 gives k = 192,
// and a channel of 0xFF becomes 191. An empty stack means opaque.
uint32_t KGLRenderPolygonInterface::TransparentColor(uint32_t argb) const
{
    const uint32_t t = m_pTop != nullptr ? m_pTop->nTransparency : 0;
    // Values of 256 and above are caught first, since 256 - t would wrap around in unsigned
    // arithmetic.
    const uint32_t k = t >= 256 ? 0 : 256 - t;
    return k != 256 ? ScaleColor(argb, k) : argb;
}

uint32_t KGLRenderPolygonInterface::BlendFlag(int32_t flags) const
{
    // Going through uint32_t stops a negative flags value from being sign-extended into the upper
    // half of the 64-bit set.
    const uint64_t all = m_nPaintFlags | uint32_t(flags);
    // Blending is switched off by either bit of 0x88000000 from the call or the stored flags, and
    // also by a stored paint flag in bits 16 to 31.
    if ((all & 0x88000000u) != 0 || (m_nPaintFlags >> 16 & 0xFFFF) != 0)
        return 0;
    return NGL_PRIMITIVE_FLAG_BLEND;
}

// Carries out what a successful Prepare call has set up on the surface, so it must follow one
// directly; the callers have checked m_pSurface. The target is marked as modified only after the
// draw succeeds.
int KGLRenderPolygonInterface::FinishSurfaceDraw(int32_t flags, bool flagImage)
{
    const int32_t result = flagImage ? m_pSurface->DrawImage(m_pSurface) : m_pSurface->DrawPrimitive(m_pSurface);
    if (result != 0)
        return 1;
    m_flagTargetModified = true;
    if ((flags & 2) != 0)
        m_flagClearZ = true;
    return 0;
}

int KGLRenderPolygonInterface::FillClearTarget(uint32_t argb, uint64_t clearFlags)
{
    NGL_IMAGE_DRAW_TARGET target = {};
    if (m_pSurface == nullptr || m_pSurface->GetTarget(m_pSurface, &target) != 0)
        return 1;
    const NGL_RECT clip = {target.clipLeft, target.clipTop, target.clipRight, target.clipBottom};
    // A clearFlags of 0 selects both the colour and the z-buffer. The colour is written without
    // stack transparency and without blending.
    if (clearFlags == 0 || (clearFlags & clearTargetColor) != 0)
    {
        if (m_pSurface->PrepareFillRect(m_pSurface, &clip, argb, 0, 0) == 0 &&
            m_pSurface->DrawPrimitive(m_pSurface) == 0)
            m_flagTargetModified = true;
    }
    if (target.zBuffer != nullptr && (clearFlags == 0 || (clearFlags & clearTargetZBuffer) != 0))
    {
        NGL_IMAGE_INFO *z = target.zBuffer;
        // The clip may reach outside the z-buffer, so the loops are bounded by the buffer's own
        // height and width and start no lower than 0.
        for (int32_t y = std::max(clip.top, 0); y <= clip.bottom && y < z->height; ++y)
        {
            uint32_t *pRow = reinterpret_cast<uint32_t *>(z->pixels + size_t(y) * size_t(z->bytesPerLine));
            for (int32_t x = std::max(clip.left, 0); x <= clip.right && x < z->width; ++x)
                pRow[x] = kZCleared;
        }
        m_flagZBufferModified = true;
    }
    return 0;
}

int KGLRenderPolygonInterface::FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb,
                                             double z, int32_t flags)
{
    if (m_pSurface == nullptr)
        return 1;
    KGLAffine affine;
    // When this answers false, only the translation in a13 and a23 is taken from the matrix, and
    // the rectangle stays aligned with the pixel grid.
    const bool transformed = GetCurrentAffine(affine);
    const bool fixed = ((uint64_t(uint32_t(flags)) | m_nPaintFlags) & paintFixedPosition) != 0;
    if (transformed)
    {
        // Fixed positions count 65536 to a pixel. The small bias makes a corner at exactly half a
        // pixel round down: under an identity matrix 10.5 becomes pixel 10 instead of 11.
        const double scale = fixed ? 1.0 / 65536.0 : 1.0, bias = 1.0 / 1024.0;
        const double x0 = x * scale - bias, y0 = y * scale - bias;
        const double x1 = (int64_t(x) + width) * scale - bias, y1 = (int64_t(y) + height) * scale - bias;
        const float corners[8] = {float(x0), float(y0), float(x1), float(y0),
                                  float(x1), float(y1), float(x0), float(y1)};
        // FillPolygon applies the matrix and the stack's transparency itself, so the corners and
        // the colour are passed on before either has been applied.
        return FillPolygon(corners, 4, argb, z, flags);
    }
    argb = TransparentColor(argb);
    NGL_RECT rect;
    if (fixed)
    {
        const int64_t fx = int64_t(x) + std::llround(double(affine.a13) * 65536.0);
        const int64_t fy = int64_t(y) + std::llround(double(affine.a23) * 65536.0);
        // A pixel edge is matched with a tolerance of 128/65536. With fx = 65536 and width =
        // 131072, the left is (65536 + 65408) >> 16 = 1 and the right is (196608 - 128) >> 16 = 2,
        // which covers exactly two pixels.
        rect = {int32_t((fx + 0xFF80) >> 16), int32_t((fy + 0xFF80) >> 16), int32_t((fx + width - 128) >> 16),
                int32_t((fy + height - 128) >> 16)};
    }
    else
    {
        // The translation is rounded to whole pixels before it is added, so the size does not
        // change: x = 10, width 5 and a13 = 0.5 cover pixels 11 to 15.
        const int64_t ix = int64_t(x) + std::lround(double(affine.a13));
        const int64_t iy = int64_t(y) + std::lround(double(affine.a23));
        rect = {int32_t(ix), int32_t(iy), int32_t(ix + width - 1), int32_t(iy + height - 1)};
    }
    // A fill the surface refuses (clipped away) draws nothing and is no
    // error.
    if (m_pSurface->PrepareFillRect(m_pSurface, &rect, argb, 0, BlendFlag(flags)) != 0)
        return 0;
    return FinishSurfaceDraw(flags, false);
}

int KGLRenderPolygonInterface::FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double, int32_t flags)
{
    // pPoints holds count pairs of x and y. The limit of 0x100000 points keeps the 32-bit index 2
    // * i + 1 and the signed count passed on below in range.
    if (m_pSurface == nullptr || pPoints == nullptr || count > 0x100000)
        return 1;
    argb = TransparentColor(argb);
    KGLAffine affine;
    GetCurrentAffine(affine);
    try
    {
        // The point list is a member, so its storage can be reused by the next polygon.
        m_points.resize(count);
    }
    catch (...)
    {
        // Out of memory: the fill fails.
        return 1;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        const double px = pPoints[2 * i], py = pPoints[2 * i + 1];
        // The sum is formed in double and rounded to a whole pixel once at the end, so the matrix
        // terms do not add rounding steps of their own.
        m_points[i].x = RoundToInt(affine.a11 * px + affine.a12 * py + affine.a13);
        m_points[i].y = RoundToInt(affine.a21 * px + affine.a22 * py + affine.a23);
    }
    if (m_pSurface->PreparePolygon(m_pSurface, m_points.data(), int32_t(count), argb, 0, BlendFlag(flags)) != 0)
        return 0;
    return FinishSurfaceDraw(flags, false);
}

int KGLRenderPolygonInterface::DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip)
{
    if (pSource == nullptr)
        return 1;
    if (m_pSurface == nullptr)
        return 1;
    KGLImageInfo info;
    // From here on, a return must unlock pSource first.
    uint8_t *pPixels = pSource->LockBuffer(&info, 1, nullptr);
    if (pPixels == nullptr)
        return 1;
    NGL_IMAGE_VIEW view;
    FillView(view, info, pPixels);
    uint32_t palette[256];
    // The palette table lives in this function because the view refers to it until the draw is
    // done; 256 entries cover the deepest paletted format of 8 bits.
    if (info.depth <= 8)
    {
        view.paletteCount = 1u << info.depth;
        pSource->GetPaletteTable(palette, view.paletteCount);
        view.palette = palette;
    }
    const uint64_t nFlags = param.nFlags | m_nPaintFlags;
    NGL_DRAW_PARAM request = {};
    request.flags = uint32_t(nFlags & 0xFFFF);
    // For a source format with alpha, unless a bit of 0x88000000 forbids it, alpha drawing
    // replaces the caller's low 16 flag bits; it is not added to them.
    if ((nFlags & 0x88000000u) == 0 && (info.format & NGL_FORMAT_FLAG_ALPHA) != 0)
        request.flags = NGL_DRAW_ALPHA;
    int64_t px = param.ptPaint.x, py = param.ptPaint.y;
    // Whole-pixel positions are brought to 65536 steps per pixel, so 10 becomes 655360; positions
    // flagged as fixed already have that scale. The request can then be marked as fixed point in
    // both cases.
    if ((nFlags & paintFixedPosition) == 0)
    {
        px *= 65536;
        py *= 65536;
    }
    request.flags |= NGL_DRAW_FIXED_POINT;
    const uint32_t top = m_pTop != nullptr ? m_pTop->nTransparency : 0;
    // Multiplies the two opacities: a stack transparency of 128 and an image transparency of 128
    // leave 128 * 128 / 256 = 64, so the result is 192. An image transparency of 256 or more is
    // cut to 256.
    request.transparency = param.nTransparency >= 256 ? 256 : 256 - (256 - top) * (256 - param.nTransparency) / 256;
    // Copies the four bytes as they are; the value is not converted to an integer.
    std::memcpy(&request.param32, &param.zOrder, 4);
    request.color = param.rgbColorParam;
    request.pointCount = int32_t(param.countVertex);
    request.points = param.pVertices;
    if (param.pVertices != nullptr && param.countVertex != 0)
        request.flags |= NGL_DRAW_POLYGON;
    NGL_RECT sourceRect;
    if (pClip != nullptr)
    {
        // sourceRect and the matrix further down are declared at function level because the
        // request refers to them until the image has been drawn.
        sourceRect = {pClip->x, pClip->y, int32_t(int64_t(pClip->x) + pClip->w - 1),
                      int32_t(int64_t(pClip->y) + pClip->h - 1)};
        request.sourceRect = &sourceRect;
    }
    KGLAffine affine;
    GetCurrentAffine(affine);
    if (param.pAffine != nullptr)
    {
        // Combines the matrices so that the image's own transformation is applied first and the
        // stack's second. With a stack scale of 2 and offset 10, an image offset of 3 ends at 2 *
        // 3 + 10 = 16.
        const KGLAffine &p = *param.pAffine;
        KGLAffine c;
        c.a11 = affine.a11 * p.a11 + affine.a12 * p.a21;
        c.a21 = affine.a21 * p.a11 + affine.a22 * p.a21;
        c.a12 = affine.a11 * p.a12 + affine.a12 * p.a22;
        c.a22 = affine.a21 * p.a12 + affine.a22 * p.a22;
        c.a13 = affine.a11 * p.a13 + affine.a12 * p.a23 + affine.a13;
        c.a23 = affine.a21 * p.a13 + affine.a22 * p.a23 + affine.a23;
        affine = c;
    }
    // The four factors are stored column by column: a11, a21, then a12, a22.
    const float matrix[4] = {affine.a11, affine.a21, affine.a12, affine.a22};
    // A matrix within 1e-5 of the identity is left out, so request.matrix stays null and the
    // translation alone places the image.
    if (std::fabs(affine.a11 - 1.0f) > 1e-5f || std::fabs(affine.a21) > 1e-5f || std::fabs(affine.a12) > 1e-5f ||
        std::fabs(affine.a22 - 1.0f) > 1e-5f)
        request.matrix = matrix;
    // The translation is not part of the matrix array, so it is scaled to 65536 steps and added to
    // the position here.
    request.x = int32_t(px + std::llround(double(affine.a13) * 65536.0));
    request.y = int32_t(py + std::llround(double(affine.a23) * 65536.0));
    request.source = view.Info();
    if (m_pSurface->PrepareDrawImage(m_pSurface, &request) != 0)
    {
        // A refused image, like a refused fill, draws nothing and counts as success, but the lock
        // must still be released.
        pSource->UnlockBuffer(1);
        return 0;
    }
    const int32_t drawn = m_pSurface->DrawImage(m_pSurface);
    // The view points into the locked pixels, so the unlock has to wait until DrawImage has
    // returned.
    pSource->UnlockBuffer(1);
    if (drawn < 0)
        return 1;
    m_flagTargetModified = true;
    if ((param.nFlags & 2) != 0)
        m_flagClearZ = true;
    return 0;
}

// Draws the queued meshes first and then flushes the images. The mesh drawing sets the modified
// flags itself, so its pixels leave with the same call.
int KGLRenderPolygonInterface::Flush()
{
    if (m_flagMeshesQueued)
    {
        bool separate = false;
        int32_t pass = 0;
        NGL_DRAW_CONTEXT *pOwn = m_renderer.GetContext();
        // The special pass is considered only with ray parameters recorded by
        // SetRayTracingParameter and one of the render flags 0x70 on the renderer's context.
        // Shading flag bit 32 then selects separate drawing with pass 0; otherwise pass 8 is used.
        if (m_renderer.m_shadow[0] != 0 && pOwn != nullptr && (pOwn->GetRenderFlags(pOwn) & 0x70) != 0)
        {
            separate = (m_ocsCurrent.nShadingFlags >> 32 & 1) != 0;
            pass = separate ? 0 : 8;
        }
        // The order is fixed: the lists are rendered, then drawn, and reset last, since Draw still
        // depends on what they hold.
        m_renderer.RenderLists();
        m_renderer.Draw(pOwn, separate, pass);
        m_renderer.ResetLists();
        m_flagTargetModified = m_flagZBufferModified = true;
        m_flagClearZ = true;
        m_flagMeshesQueued = false;
    }
    // An image is flushed only while its view exists, that is, while it is locked here; otherwise
    // the flag stays set.
    if (m_flagTargetModified && m_pTargetImage != nullptr && m_pTargetView != nullptr)
    {
        m_pTargetImage->FlushBuffer(3);
        m_flagTargetModified = false;
    }
    if (m_flagZBufferModified && m_pTargetZBuffer != nullptr && m_pZBufferView != nullptr)
    {
        m_pTargetZBuffer->FlushBuffer(3);
        m_flagZBufferModified = false;
    }
    return 0;
}

int KGLRenderPolygonInterface::Finish()
{
    return Flush();
}

// The third argument is not used, and the base class is given 1.0 in its place.
int KGLRenderPolygonInterface::SetProjectionScreen(const K3DFloatVector &vScreen, double zScale, double)
{
    m_screen[0] = vScreen.x;
    m_screen[1] = vScreen.y;
    // The screen distance is stored with its scale included: 500 with a scale of 2 gives 1000. It
    // has to be set before AttachViews, which passes m_screen on.
    m_screen[2] = float(vScreen.z * zScale);
    AttachViews();
    return K3DRenderParameterContext::SetProjectionScreen(vScreen, zScale, 1.0);
}

void KGLRenderPolygonInterface::SetZClipRange(double zMin, double zMax)
{
    if (m_pContext != nullptr)
        m_pContext->SetDepthRange(m_pContext, float(zMin), float(zMax));
    // The meshes use the renderer's own context, so its depth range must match that of the
    // supplied context.
    NGL_DRAW_CONTEXT *pOwn = m_renderer.EnsureContext();
    if (pOwn != nullptr)
        pOwn->SetDepthRange(pOwn, float(zMin), float(zMax));
    K3DRenderParameterContext::SetZClipRange(zMin, zMax);
}

int KGLRenderPolygonInterface::SetLightEntries(const K3DLightEntry *pLights, uint32_t count)
{
    const int result = K3DRenderParameterContext::SetLightEntries(pLights, count);
    // The base class has stored the new lights by now, and the rebuild reads them from there; the
    // shadow map and fog setters keep the same order.
    RebuildLegacyLights();
    return result;
}

int KGLRenderPolygonInterface::SetShadowMap(int32_t idLight, KGLImageObject *pDepth, const ShadowMapInfo *pInfo,
                                            KGLImageObject *pSecond)
{
    const int result = K3DRenderParameterContext::SetShadowMap(idLight, pDepth, pInfo, pSecond);
    RebuildLegacyLights();
    return result;
}

void KGLRenderPolygonInterface::SetFog(uint32_t rgbFog, double zNear, double zFar)
{
    K3DRenderParameterContext::SetFog(rgbFog, zNear, zFar);
    RebuildLegacyLights();
}

void KGLRenderPolygonInterface::EnableFog(bool flagEnable)
{
    K3DRenderParameterContext::EnableFog(flagEnable);
    RebuildLegacyLights();
}

// The light entries in m_lights hold plain pointers to these records, so RebuildLegacyLights
// empties that list before it calls this.
void KGLRenderPolygonInterface::DeleteShadowEntries()
{
    for (NGL_SHADOW_MAP_INFO *p : m_shadowEntries)
        delete p;
    m_shadowEntries.clear();
}

// Builds the light list anew from the stored state: directional lights, point lights, ambient,
// then fog. Directions and positions are converted with the camera in force now, so a later camera
// change shows in them only after another rebuild.
void KGLRenderPolygonInterface::RebuildLegacyLights()
{
    m_lights.RemoveAll();
    DeleteShadowEntries();
    const K3DMatrix &C = m_camera;
    // Rotation only, which is all a direction needs. Positions subtract m_vCamera afterwards, so
    // m_vCamera is expressed in the rotated axes.
    auto rotate = [&C](double x, double y, double z, float *out) {
        out[0] = float(C.m00 * x + C.m01 * y + C.m02 * z);
        out[1] = float(C.m10 * x + C.m11 * y + C.m12 * z);
        out[2] = float(C.m20 * x + C.m21 * y + C.m22 * z);
    };
    auto entry = [](uint32_t type, uint32_t color, float value) {
        NGL_LIGHT_ENTRY light = {};
        light.type = type;
        std::memcpy(light.color, &color, 4);
        light.value = value;
        return light;
    };
    auto shadowEntry = [this, &rotate](const K3DLightEntry &source, NGL_LIGHT_ENTRY &light) {
        // The shadow flag and pointer are cleared first and set again only once the record is
        // complete, so an early return leaves a plain light without a shadow.
        light.type &= ~uint32_t(lightShadowMapping);
        light.shadowMap = nullptr;
        if ((source.typeLight & lightShadowMapping) == 0)
            return;
        for (uint32_t i = 0; i < m_shadowMaps.GetLength(); ++i)
        {
            const ShadowMapRecord &map = m_shadowMaps[i];
            // Lights and shadow maps are paired by the number in nReserved2[0]; the first record
            // with that number decides, even when it has no depth image.
            if (map.idLight != int32_t(source.nReserved2[0]))
                continue;
            if (map.pDepth == nullptr)
                return;
            NGL_SHADOW_MAP_INFO *pEntry = new (std::nothrow) NGL_SHADOW_MAP_INFO{};
            if (pEntry == nullptr)
                return;
            // The record is registered for deletion before it is filled, so it has an owner from
            // the start.
            m_shadowEntries.push_back(pEntry);
            const ShadowMapInfo &info = map.info;
            auto point = [this, &rotate](const K3DFloatVector4 &v, float *out) {
                rotate(v.x, v.y, v.z, out);
                out[0] -= float(m_vCamera.x);
                out[1] -= float(m_vCamera.y);
                out[2] -= float(m_vCamera.z);
            };
            point(info.vLight, pEntry->origin);
            point(info.vTarget, pEntry->planeOrigin);
            rotate(info.vRay.x, info.vRay.y, info.vRay.z, pEntry->axis);
            const float length = std::sqrt(pEntry->axis[0] * pEntry->axis[0] + pEntry->axis[1] * pEntry->axis[1] +
                                           pEntry->axis[2] * pEntry->axis[2]);
            // A ray of zero length stays zero instead of being divided by zero.
            if (length > 0)
                for (int k = 0; k < 3; ++k)
                    pEntry->axis[k] /= length;
            rotate(info.vAxisX.x, info.vAxisX.y, info.vAxisX.z, pEntry->uAxis);
            rotate(info.vAxisY.x, info.vAxisY.y, info.vAxisY.z, pEntry->vAxis);
            pEntry->image = KGLImageN3DTexture::GetLegacyTexture(map.pDepth);
            pEntry->bias0 = info.fpFixErrorGap;
            pEntry->bias1 = info.fpVarErrorGap;
            light.type |= lightShadowMapping;
            light.shadowMap = pEntry;
            return;
        }
    };
    for (uint32_t i = 0; i < m_lightsDirectional.GetLength(); ++i)
    {
        const K3DLightEntry &source = m_lightsDirectional[i];
        NGL_LIGHT_ENTRY light = entry(source.typeLight, source.rgbColor, source.fpBrightness);
        rotate(source.vecDirection.x, source.vecDirection.y, source.vecDirection.z, light.vector);
        shadowEntry(source, light);
        m_lights.Add(light);
    }
    for (uint32_t i = 0; i < m_lightsPoint.GetLength(); ++i)
    {
        const K3DLightEntry &source = m_lightsPoint[i];
        NGL_LIGHT_ENTRY light = entry(source.typeLight, source.rgbColor, source.fpBrightness);
        rotate(source.vecPosition.x, source.vecPosition.y, source.vecPosition.z, light.vector);
        for (int k = 0; k < 3; ++k)
            light.vector[k] -= float(k == 0 ? m_vCamera.x : k == 1 ? m_vCamera.y : m_vCamera.z);
        shadowEntry(source, light);
        m_lights.Add(light);
    }
    // Only the low 24 bits are tested, so a black ambient colour adds no entry whatever its top
    // byte holds.
    if ((m_rgbAmbient & 0xFFFFFF) != 0)
        m_lights.Add(entry(lightTypeAmbient, m_rgbAmbient, 1.0f));
    if (m_flagFog)
    {
        // Fog travels as a light entry of type 0 that carries its range and its start: near 100
        // and far 500 give value 400 and fogStart 100.
        NGL_LIGHT_ENTRY fog = entry(0, m_rgbFog, float(m_zFogFar - m_zFogNear));
        fog.fogStart = float(m_zFogNear);
        m_lights.Add(fog);
    }
    const uint32_t count = m_lights.GetLength();
    // An empty list has no element 0 to take the address of, so null is passed with the count of
    // 0.
    const NGL_LIGHT_ENTRY *pList = count != 0 ? &m_lights[0] : nullptr;
    if (m_pContext != nullptr)
        m_pContext->SetLights(m_pContext, uint32_t(reinterpret_cast<uintptr_t>(m_renderer.GetStackHeap())), count,
                              pList);
    m_renderer.SetLights(count, pList);
}

void KGLRenderPolygonInterface::SetRayTracingParameter(const void *pParameter)
{
    if (pParameter != nullptr)
    {
        uint32_t words[5];
        // Reads five 32-bit words, so pParameter must point to at least 20 bytes.
        std::memcpy(words, pParameter, sizeof words);
        NGL_RAY_CAST_PARAMETERS rays = {};
        std::memcpy(&rays, words, sizeof words);
        if (m_pContext != nullptr)
        {
            // The context gets a copy through a non-const pointer; whatever it does to that copy,
            // the renderer's context below still receives the original values.
            NGL_RAY_CAST_PARAMETERS copy = rays;
            m_pContext->SetRayCastParameters(m_pContext, &copy);
        }
        NGL_DRAW_CONTEXT *pOwn = m_renderer.EnsureContext();
        // m_shadow is updated only after the renderer's context has accepted the values, because
        // Flush takes a non-zero m_shadow[0] as the sign that they are in effect.
        if (pOwn != nullptr && pOwn->SetRayCastParameters(pOwn, &rays) == 0)
        {
            std::memcpy(m_renderer.m_shadow, &rays, 4 * sizeof(uint32_t));
            m_renderer.m_shadow[4] = words[4];
        }
    }
    K3DRenderParameterContext::SetRayTracingParameter(pParameter);
}

int KGLRenderPolygonInterface::GetRenderingCapacity(void *pCapacity)
{
    if (pCapacity == nullptr)
        return 3;
    static const uint32_t s_words[10] = {2, 0, 275, 0, 0, 0x4000, 1, 0x10000, 0x10000, 3};
    uint32_t record[32] = {};
    std::memcpy(record, s_words, sizeof s_words);
    // The full 128 bytes are written, ten words from the table and zeros after them, so the
    // caller's buffer must be at least that large.
    std::memcpy(pCapacity, record, sizeof record);
    return 0;
}

int KGLRenderPolygonInterface::EndRendering(uint32_t, KSystem::KSignalEvent *pEvent)
{
    // The drawing comes before the signal, so a thread waiting on the event wakes up after the
    // queued meshes have been flushed.
    Flush();
    if (pEvent != nullptr)
        pEvent->SetSignal();
    return 0;
}

int KGLRenderPolygonInterface::ExtendedOperation(uint32_t, uint32_t)
{
    return 0;
}

int32_t KGLRenderPolygonInterface::AddIndexedTriangleList(K3DMaterial *pMaterial, uint32_t, uint32_t nTriangles,
                                                          uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                          const K3DFloatVector4 *pvNormal,
                                                          const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                                          const uint32_t *pIndexedList)
{
    // A missing index list is accepted when there are no triangles, since it would not be read.
    if (nTriangles != 0 && pIndexedList == nullptr)
        return 3;
    // The list comes straight from the caller: an index outside the vertex
    // array would reach the drawing context.
    for (uint64_t i = 0; i < uint64_t(nTriangles) * 3; ++i)
        if (pIndexedList[i] >= nVertices)
            return 1;
    return SubmitMesh(pMaterial, nVertices, pvVertex, pvNormal, pvUVMap, pColor, nTriangles, pIndexedList, false);
}

int32_t KGLRenderPolygonInterface::AddTriangleStrip(K3DMaterial *pMaterial, uint32_t, uint32_t nTriangles,
                                                    const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                                    const K2DFloatVector *pvUVMap, const Color3D *pColor)
{
    // The vertex count nTriangles + 2 must fit into 32 bits: 0xFFFFFFFD is the largest count
    // accepted, and 0xFFFFFFFE would wrap to 0.
    if (uint64_t(nTriangles) + 2 > 0xFFFFFFFFu)
        return 1;
    return SubmitMesh(pMaterial, nTriangles + 2, pvVertex, pvNormal, pvUVMap, pColor, nTriangles, nullptr, true);
}

int32_t KGLRenderPolygonInterface::AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags,
                                                           int32_t typePrimitive, uint32_t nIndices, uint32_t nVertices,
                                                           const K3DFloatVector4 *pvVertex,
                                                           const K3DFloatVector4 *pvNormal,
                                                           const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                                           const uint32_t *pIndexedList)
{
    // Type 4 is a list of separate triangles. Indices left over after the last full three are
    // dropped, so 8 indices give 2 triangles.
    if (typePrimitive == 4)
        return AddIndexedTriangleList(pMaterial, nFlags, nIndices / 3, nVertices, pvVertex, pvNormal, pvUVMap, pColor,
                                      pIndexedList);
    if (typePrimitive == 5)
    {
        // A strip needs three vertices; fewer would wrap the triangle count.
        if (nVertices < 3)
            return 1;
        // Type 5 is a strip over the vertices in stored order, in which 5 vertices make 3
        // triangles.
        return AddTriangleStrip(pMaterial, nFlags, nVertices - 2, pvVertex, pvNormal, pvUVMap, pColor);
    }
    return 3;
}

// Replays the buffer's entries into this object. The qualified K3DRenderBuffer::RenderBufferTo
// call bypasses virtual dispatch, so an override in a derived buffer class is not entered; that is
// what breaks the loop described below.
int32_t KGLRenderPolygonInterface::AddVertexBuffer(K3DMaterial *, uint32_t nFlags, K3DVertexBufferInterface *pBuffer,
                                                   int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                                                   const K4DFloatMatrix *pInstanceMatrices,
                                                   const Color3D *pInstanceColors)
{
    if (pBuffer == nullptr)
        return 3;
    // The buffer's own entries are replayed here: a vertex buffer's render
    // operation would hand its meshes back to this operation as vertex
    // buffers, again and again.
    if (K3DRenderBuffer *pRender = K3DRenderBuffer::EntriesOf(pBuffer))
        return pRender->K3DRenderBuffer::RenderBufferTo(this, nFlags, 0, iFirstMesh, iEndMesh, nInstances,
                                                        pInstanceMatrices, pInstanceColors);
    return pBuffer->RenderBufferTo(this, nFlags, 0, iFirstMesh, iEndMesh, nInstances, pInstanceMatrices,
                                   pInstanceColors);
}

// Queues a mesh once with the front attribute and, when the material enables its back side, a
// second time with the back attribute and reversed normals. A null material is replaced by the
// first default material.
int KGLRenderPolygonInterface::SubmitMesh(K3DMaterial *pMaterial, uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                          const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                          const Color3D *pColor, uint32_t nTriangles, const uint32_t *pIndices,
                                          bool flagStrip)
{
    if (pMaterial == nullptr)
        pMaterial = &g_defaultMaterials[0];
    K3DMaterialN3DSurfaceAttribute *pSurface =
        KSystem::TypedCast<K3DMaterialN3DSurfaceAttribute>(pMaterial->FindMaterialBuffer(this));
    // The converted attribute is kept on the material, so later meshes with the same material find
    // it there instead of converting it again.
    if (pSurface == nullptr)
    {
        pSurface = new K3DMaterialN3DSurfaceAttribute();
        if (pSurface == nullptr)
            return 1;
        pMaterial->AttachMaterialBuffer(pSurface);
        pSurface->UpdateFromMaterial(pMaterial);
    }
    // The mesh record stores the address of m_front or m_back, not a copy, so the attribute object
    // has to stay alive until Flush has drawn the lists.
    int result = SubmitPolygonMesh(&pSurface->m_front, false, nVertices, pvVertex, pvNormal, pvUVMap, pColor,
                                   nTriangles, pIndices, flagStrip);
    if (pMaterial->IsEnabledBackSurfaceAttribute())
        result = SubmitPolygonMesh(&pSurface->m_back, true, nVertices, pvVertex, pvNormal, pvUVMap, pColor, nTriangles,
                                   pIndices, flagStrip);
    return result;
}

// Writes a record with a 6-word header, 2 words per vertex, 2 words of list header and 4 words per
// triangle, plus separate arrays for positions and normals. A mesh of 4 vertices and 2 triangles
// takes 6 + 8 + 2 + 8 = 24 words, or 96 bytes, and 128 bytes of arrays.
int KGLRenderPolygonInterface::SubmitPolygonMesh(const N3D_SURFACE_ATTRIBUTE *pSurface, bool flagBack,
                                                 uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                 const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                                 const Color3D *pColor, uint32_t nTriangles, const uint32_t *pIndices,
                                                 bool flagStrip)
{
    if (pvVertex == nullptr)
        return 3;
    // Sizes in 64 bits: a record above 1 GiB is refused.
    const uint64_t words = 6 + 2 * uint64_t(nVertices) + 2 + 4 * uint64_t(nTriangles);
    const uint64_t arrays = 2 * 16 * uint64_t(nVertices);
    // Passing this test also keeps the 32-bit sizes in the allocations below, such as nVertices *
    // 16, from overflowing.
    if ((words * 4 + arrays) > kMaxMeshRecordBytes)
        return 1;
    NSLSTACKHEAP heap = m_renderer.GetStackHeap();
    if (heap == nullptr)
        return 1;
    // The blocks are not freed one by one; they come from the renderer's stack heap and must last
    // until the lists have been drawn.
    uint32_t *pMesh = static_cast<uint32_t *>(nslStackHeapAllocate(heap, uint32_t(words * 4)));
    float *pPositions = static_cast<float *>(nslStackHeapAllocate(heap, nVertices * 16));
    float *pNormals = static_cast<float *>(nslStackHeapAllocate(heap, nVertices * 16));
    if (pMesh == nullptr || pPositions == nullptr || pNormals == nullptr)
        return 1;

    K3DMatrix R;
    K3DVector t;
    // The transformation is applied while the mesh is being queued, so a camera or matrix change
    // before Flush does not move meshes already recorded.
    CurrentViewTransform(R, t);
    const float r[9] = {float(R.m00), float(R.m01), float(R.m02), float(R.m10), float(R.m11),
                        float(R.m12), float(R.m20), float(R.m21), float(R.m22)};
    const float tv[3] = {float(t.x), float(t.y), float(t.z)};
    for (uint32_t i = 0; i < nVertices; ++i)
    {
        const K3DFloatVector4 &v = pvVertex[i];
        float *out = pPositions + 4 * size_t(i);
        // The input is taken as a point, its fourth component is ignored, and the fourth output
        // value is set to 0.
        for (int k = 0; k < 3; ++k)
            out[k] = r[3 * k] * v.x + r[3 * k + 1] * v.y + r[3 * k + 2] * v.z + tv[k];
        out[3] = 0.0f;
    }

    uint32_t *pList = pMesh + 6 + 2 * size_t(nVertices);
    // The list's length in bytes: 8 for its two header words and 16 per triangle, so 2 triangles
    // give 40.
    pList[0] = 16 * nTriangles + 8;
    pList[1] = nTriangles;
    uint32_t *pTriangle = pList + 2;
    for (uint32_t i = 0; i < nTriangles; ++i, pTriangle += 4)
    {
        // A triangle entry starts with its number of corners, followed by the three indices.
        pTriangle[0] = 3;
        if (!flagStrip)
            std::memcpy(pTriangle + 1, pIndices + 3 * size_t(i), 12);
        else if ((i & 1) == 0)
        {
            pTriangle[1] = i;
            pTriangle[2] = i + 1;
            pTriangle[3] = i + 2;
        }
        else
        {
            // Odd triangles of a strip run the other way round, so their last two corners are
            // swapped to keep one winding: triangle 0 is 0, 1, 2 and triangle 1 is 1, 3, 2.
            pTriangle[1] = i;
            pTriangle[2] = i + 2;
            pTriangle[3] = i + 1;
        }
    }

    if (pvNormal != nullptr)
        for (uint32_t i = 0; i < nVertices; ++i)
        {
            const K3DFloatVector4 &n = pvNormal[i];
            float *out = pNormals + 4 * size_t(i);
            // Normals are rotated but not moved, and they are not brought back to unit length, so
            // a scale in the matrix shows in their length.
            for (int k = 0; k < 3; ++k)
                out[k] = r[3 * k] * n.x + r[3 * k + 1] * n.y + r[3 * k + 2] * n.z;
            out[3] = 0.0f;
        }
    else
    {
        // The sum of the unit normals of the faces that use a vertex.
        std::memset(pNormals, 0, size_t(nVertices) * 16);
        const uint32_t *pTri = pList + 2;
        for (uint32_t i = 0; i < nTriangles; ++i, pTri += 4)
        {
            const float *p0 = pPositions + 4 * size_t(pTri[1]), *p1 = pPositions + 4 * size_t(pTri[2]),
                        *p2 = pPositions + 4 * size_t(pTri[3]);
            const float a[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
            const float b[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
            // The cross product points to a side that depends on the corner order: (0,0,0),
            // (1,0,0), (0,1,0) give (0,0,1). The swap in odd strip triangles therefore matters
            // here as well.
            float n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
            const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            if (length > 0)
                for (float &c : n)
                    c /= length;
            // Because unit normals are added, a large face counts no more than a small one; a face
            // without area adds zero.
            for (int j = 1; j <= 3; ++j)
                for (int k = 0; k < 3; ++k)
                    pNormals[4 * size_t(pTri[j]) + k] += n[k];
        }
        for (uint32_t i = 0; i < nVertices; ++i)
        {
            float *n = pNormals + 4 * size_t(i);
            const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            // A vertex that no face uses, or whose face normals cancel out, keeps a zero normal.
            if (length > 0)
                for (int k = 0; k < 3; ++k)
                    n[k] /= length;
        }
    }
    // The normals are in an array allocated for this pass, so turning them for the back side
    // leaves the front record's normals unchanged.
    if (flagBack)
        for (uint32_t i = 0; i < nVertices; ++i)
            for (int k = 0; k < 3; ++k)
                pNormals[4 * size_t(i) + k] = -pNormals[4 * size_t(i) + k];

    pMesh[0] = meshFlagsBase;
    pMesh[1] = Word(pSurface);
    pMesh[2] = nVertices;
    // The byte count of what follows the first four header words: 96 - 16 = 80 for a record of 24
    // words.
    pMesh[3] = uint32_t(words * 4 - 16);
    pMesh[4] = Word(pPositions);
    pMesh[5] = Word(pNormals);
    uint32_t *pPerVertex = pMesh + 6;
    // Without coordinates or colours the per-vertex words must still be defined, since heap memory
    // may hold old data.
    std::memset(pPerVertex, 0, size_t(nVertices) * 8);
    // Texture coordinates and colours share the same 8 bytes per vertex, so a record carries one
    // or the other. Coordinates win when the surface has flag 0x1000 and a map was given; the flag
    // in word 0 tells which one is present.
    if ((pSurface->flags & 0x1000) != 0 && pvUVMap != nullptr)
    {
        std::memcpy(pPerVertex, pvUVMap, size_t(nVertices) * 8);
        pMesh[0] |= meshTexCoords;
    }
    else if (pColor != nullptr)
    {
        std::memcpy(pPerVertex, pColor, size_t(nVertices) * 8);
        pMesh[0] |= meshColors;
    }

    Color3D color;
    // The colour transformation is passed along as 4 bytes of factors followed by 4 bytes of
    // offsets, or as null when there is none; the vertex colours in the record stay as the caller
    // gave them.
    const bool colored = CurrentColorTransform(color);
    uint8_t transform[8];
    std::memcpy(transform, &color.rgbMul, 4);
    std::memcpy(transform + 4, &color.rgbAdd, 4);
    const int32_t transparency = m_pTop != nullptr ? int32_t(m_pTop->nTransparency) : 0;
    // The observer sees the finished record before it is queued, once per pass, so a mesh with a
    // back side is reported twice.
    if (m_pfnMeshObserver != nullptr)
        m_pfnMeshObserver(m_pMeshObserverData, pMesh, flagBack);
    if (m_renderer.AddPrimitive(pMesh, colored ? transform : nullptr, transparency, 0, nullptr) != 0)
        return 1;
    // Flush skips the mesh lists while this is false, so it must be set once a record has been
    // accepted.
    m_flagMeshesQueued = true;
    return 0;
}

} // namespace KovaraGL
