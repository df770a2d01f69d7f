// Pixel transfers of the texture buffers: band, rectangle, layer and cube
// uploads under a pixel budget, the GL_RGBA fall-back, the read-back of the
// bound frame buffer and the GLU mipmap upload.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glu.h>

#include "common/kovaragl/opengl/kgl_opengl_texture_buffer.h"

#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_pixel_conversion.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_view_state.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include <algorithm>

namespace KovaraGL {

namespace {

// The dirty rectangle clipped to the image.
KGLImageRect ClipToImage(const KGLImageRect &r, int32_t width, int32_t height)
{
    // The far edges stay put when a negative origin moves to 0: x -10 with width 50 becomes x 0
    // with width 40. A rectangle wholly outside the image comes back with size 0 by 0, never with
    // a negative size, so the uploads can multiply the sizes as they are.
    const int32_t x0 = std::max(r.x, 0);
    const int32_t y0 = std::max(r.y, 0);
    const int32_t x1 = std::min(r.x + r.w, width);
    const int32_t y1 = std::min(r.y + r.h, height);
    if (x1 <= x0 || y1 <= y0)
        return KGLImageRect(x0, y0, 0, 0);
    return KGLImageRect(x0, y0, x1 - x0, y1 - y0);
}

// Rows of one budgeted band: ceil (budget / width), for block-compressed data
// rounded down to whole block rows but never below one block row (or the
// rows left when fewer).
int32_t BudgetRows(uint32_t nBudget, int32_t width, int32_t rowsLeft, bool bBlocks)
{
    // A budget of 5000 pixels at width 512 gives (5000 + 511) / 512 = 10 rows, and 8 for block
    // data. The sum is taken in 64 bits because budget plus width could pass 32. Width must not be
    // 0 and rowsLeft must be at least 1, or the division and the clamp have no valid result.
    int32_t rows = (int32_t)(((int64_t)nBudget + width - 1) / width);
    if (bBlocks)
    {
        rows &= ~3;
        if (rows < 4)
            rows = std::min(4, rowsLeft);
    }
    return std::clamp(rows, 1, rowsLeft);
}

// Works on the texture bound to target, so the caller binds it first. The entry point belongs to
// the frame buffer object extension, hence the test of that flag. m_bMipmapsBuilt stays as it was
// when the call is skipped or fails.
void GenerateMipmap(KGLOpenGLTextureBuffer::GLResource &resource, uint32_t target, const char *pszLabel)
{
    if (!g_glFrameBufferObject)
        return;
    GL::glGenerateMipmap(target);
    if (CheckGLError(pszLabel))
        resource.m_bMipmapsBuilt = 1;
}

uint32_t WithFormatCode(uint32_t format, uint32_t code)
{
    // Swaps the type bits alone; the flag bits outside formatTypeMask survive.
    return (format & ~(uint32_t)formatTypeMask) | code;
}

} // namespace

void KGLOpenGLTextureBuffer::CountPixels(KGLOpenGLContext *pContext, int64_t nPixels)
{
    if (pContext != nullptr)
        pContext->GetCurrentStatistics().transferredPixels += (int32_t)nPixels;
}

// Called after an upload that went through as GL_RGBA. After BGRAFallbackLimit such successes the
// fall-back flag drops, so a later upload tries GL_BGRA again instead of avoiding it for good.
void KGLOpenGLTextureBuffer::CountRGBAFallback()
{
    if (++m_nBGRAFallbackSuccesses >= BGRAFallbackLimit)
    {
        m_bBGRAFallback = false;
        m_nBGRAFallbackSuccesses = 0;
    }
}

// Sends the dirty part of a 2D image and returns 0 when all of it is up, 6 when rows remain for a
// further call, and 1 on failure. A small or converted area goes through a scratch image in one
// piece; otherwise full rows go straight from the root's memory, cut into bands by the budget.
int KGLOpenGLTextureBuffer::UploadBands(GLResource &resource, KGLOpenGLContext *pContext, KGLImageBuffer &root,
                                        const GLFormat &format, uint32_t nBudgetPixels)
{
    const int32_t W = root.width;
    const int32_t H = root.height;
    const int32_t P = root.pitchLine;
    const KGLImageRect r = ClipToImage(resource.m_rectDirty, W, H);
    // The copy pays off when the area is narrower than half the image and covers less than a
    // quarter of it. In a 1024x1024 image a 300x600 area qualifies (720000 < 1048576), while a 600
    // wide one goes up as full rows.
    const bool bRectangle = 2 * (int64_t)r.w < W && (int64_t)W * H > 4 * (int64_t)r.w * r.h;
    const bool bConvert = resource.m_nConvertedFormat != 0 && resource.m_nConvertedFormat != root.format;
    bool bRemains = false;
    bool bFailed;
    int64_t nPixels;
    if (bRectangle || bConvert)
    {
        KGLImageBuffer scratch;
        pContext->GetScratchImage(scratch, root.format, root.depth, r.w, r.h);
        GLFormat sent = format;
        if (scratch.ptrBuffer == nullptr)
            return 1;
        if (bConvert)
        {
            // The scratch image takes the converted format before DeriveFormat runs, so that the
            // pixel format and type sent to GL describe the scratch pixels and not those of the
            // root.
            scratch.format = resource.m_nConvertedFormat;
            DeriveFormat(sent, scratch);
            kglConvertImageBuffer(&scratch, &root, 0, 0, &r);
        }
        else
            kglCopyImageBuffer(&scratch, &root, 0, 0, &r);
        glTexSubImage2D(format.target, 0, r.x, r.y, r.w, r.h, sent.pixelFormat, sent.pixelType, scratch.ptrBuffer);
        bFailed = !CheckGLError("glTexSubImage2D(GL_TEXTURE_2D) - rect");
        nPixels = (int64_t)r.w * r.h;
        resource.m_rectDirty = KGLImageRect(r.x, r.y + r.h, r.w, 0);
    }
    else
    {
        int32_t rows = r.h;
        // An area up to twice the budget goes up whole, which avoids a tiny last band. With
        // 512x512 dirty and a budget of 65536 the calls send 128, 128 and then the remaining 256
        // rows, since 131072 is not above twice the budget.
        if (nBudgetPixels != 0 && (int64_t)W * r.h > 2 * (int64_t)nBudgetPixels)
            rows = BudgetRows(nBudgetPixels, W, r.h, IsCompressedFormat(format.internalFormat));
        // The rest is recorded before the transfer: the next call clips this rectangle and carries
        // on at r.y + rows.
        resource.m_rectDirty = KGLImageRect(r.x, r.y + rows, r.w, r.h - rows);
        bRemains = r.h - rows > 0;
        if (bRemains)
            resource.m_bUploadPending = 1;
        // Rows are sent over the full width even when the dirty part is narrower, so the source
        // needs no copy and starts at a row boundary.
        glTexSubImage2D(format.target, 0, 0, r.y, W, rows, format.pixelFormat, format.pixelType,
                        root.ptrBuffer + (int64_t)r.y * P);
        bFailed = !CheckGLError("glTexSubImage2D(GL_TEXTURE_2D) - band");
        nPixels = (int64_t)W * rows;
    }
    CountPixels(pContext, nPixels);
    if (bFailed)
    {
        // With the fall-back already active a GL_BGRA texture is not specified again here; the
        // failure goes to the caller. In the other cases the whole image is specified anew, which
        // also covers a texture whose storage did not match.
        if (format.internalFormat == GL_BGRA && m_bBGRAFallback)
            return 1;
        KSystem::Trace("glTexImage2D %dx%d in KGLOpenGLTextureBuffer::CommitBuffer.\n", W, H);
        glTexImage2D(format.target, 0, format.internalFormat, W, H, 0, format.pixelFormat, format.pixelType,
                     root.ptrBuffer);
        resource.m_infoStorage.CopyInfo(root);
        if (!CheckGLError("glTexImage2D(GL_TEXTURE_2D)"))
            return 1;
        // The whole image went up from the root, so no band is left over and the dirty rectangle
        // can be emptied.
        bRemains = false;
        resource.m_bUploadPending = 0;
        resource.m_rectDirty = KGLImageRect();
    }
    // Mipmaps wait for the last band; built earlier they would mix new rows with old ones and be
    // built again anyway.
    if (m_bMipmapsWanted && !bRemains)
        GenerateMipmap(resource, format.target, "glGenerateMipmap(GL_TEXTURE_2D)");
    return bRemains ? 6 : 0;
}

// The block-compressed counterpart of UploadBands, with the same band rule and results but no
// scratch path: blocks go up over the full width as they lie in memory.
int KGLOpenGLTextureBuffer::UploadCompressedBands(GLResource &resource, KGLOpenGLContext *pContext,
                                                  KGLImageBuffer &root, const GLFormat &format, uint32_t nBudgetPixels)
{
    const int32_t W = root.width;
    const int32_t P = root.pitchLine;
    const KGLImageRect r = ClipToImage(resource.m_rectDirty, W, root.height);
    int32_t rows = r.h;
    if (nBudgetPixels != 0 && 2 * (int64_t)nBudgetPixels < (int64_t)W * r.h)
        rows = BudgetRows(nBudgetPixels, W, r.h, true);
    resource.m_rectDirty = KGLImageRect(r.x, r.y + rows, r.w, r.h - rows);
    const bool bRemains = r.h - rows > 0;
    if (bRemains)
        resource.m_bUploadPending = 1;
    if (!g_glMultitexture)
        return 1;
    // The byte count is rows times pitchLine, so the pitch of compressed data has to count bytes
    // per pixel row, a quarter of a block row. The format argument must be the compressed format
    // itself.
    GL::glCompressedTexSubImage2D(format.target, 0, 0, r.y, W, rows, format.pixelFormat, (GLsizei)((int64_t)rows * P),
                                  root.ptrBuffer + (int64_t)r.y * P);
    const bool bFailed = !CheckGLError("glCompressedTexSubImage2D(GL_TEXTURE_2D)");
    CountPixels(pContext, (int64_t)W * rows);
    if (bFailed)
        return 1;
    if (m_bMipmapsWanted && !bRemains)
        GenerateMipmap(resource, format.target, "glGenerateMipmap(GL_TEXTURE_2D)");
    return bRemains ? 6 : 0;
}

// Sends the layers of an array or volume image in groups, with m_nNextLayer as the position kept
// between calls. A budget of 0 sends all layers at once and leaves that position alone.
int KGLOpenGLTextureBuffer::UploadLayers(GLResource &resource, KGLOpenGLContext *pContext, KGLImageBuffer &root,
                                         const GLFormat &format, uint32_t nBudgetPixels)
{
    const int32_t L = (int32_t)root.countFrame;
    const int32_t lw = (int32_t)root.sizeFrame[0];
    const int32_t lh = (int32_t)root.sizeFrame[1];
    int32_t first = 0;
    int32_t count = L;
    bool bRemains = false;
    if (nBudgetPixels != 0)
    {
        if (resource.m_nNextLayer >= L)
            return 0;
        const int64_t nLayerPixels = std::max<int64_t>((int64_t)lw * lh, 1);
        // At least one layer goes up per call, however small the budget. Ten layers of 256x256
        // with a budget of 200000 give n = 4: the calls send layers 0 to 3, 4 to 7, then 8 and 9,
        // after which the position returns to 0.
        const int32_t n = (int32_t)(((int64_t)nBudgetPixels + nLayerPixels - 1) / nLayerPixels);
        first = resource.m_nNextLayer;
        if (first + n < L)
        {
            count = n;
            resource.m_nNextLayer += n;
            resource.m_bUploadPending = 1;
            bRemains = true;
        }
        else
        {
            count = L - first;
            resource.m_nNextLayer = 0;
            resource.m_bUploadPending = 0;
        }
    }
    if (GL::glTexSubImage3D == nullptr)
        return 1;
    // Layers lie one below the other in the root, lh rows each, so layer first starts lh * first
    // rows down.
    GL::glTexSubImage3D(format.target, 0, 0, 0, first, lw, lh, count, format.pixelFormat, format.pixelType,
                        root.ptrBuffer + (int64_t)root.pitchLine * lh * first);
    const bool bFailed = !CheckGLError("glTexSubImage3D(GL_TEXTURE_3D)");
    CountPixels(pContext, (int64_t)count * lw * lh);
    if (bFailed)
        return 1;
    if (m_bMipmapsWanted)
        GenerateMipmap(resource, format.target, "glGenerateMipmap(GL_TEXTURE_3D)");
    return bRemains ? 6 : 0;
}

int KGLOpenGLTextureBuffer::UploadCubeFaces(GLResource &resource, KGLOpenGLContext *pContext, KGLImageBuffer &root,
                                            const GLFormat &format, int32_t w, int32_t h)
{
    const KGLImageRect &r = resource.m_rectDirty;
    for (int32_t i = 0; i < 6; ++i)
    {
        // The six faces are stacked in one column of h rows each. With h = 256 a dirty area of y
        // 300, height 100 touches face 1 alone, which is then sent whole. The dirty rectangle is
        // read here but not cleared.
        if (r.y + r.h <= i * h || r.y >= (i + 1) * h || r.x + r.w < 0 || r.x >= w)
            continue;
        glTexSubImage2D(GetCubeFaceTarget((uint32_t)i), 0, 0, 0, w, h, format.pixelFormat, format.pixelType,
                        root.ptrBuffer + (int64_t)i * h * root.pitchLine);
        CheckGLError("glTexSubImage2D(GL_TEXTURE_CUBE_MAP_*)");
        CountPixels(pContext, (int64_t)w * h);
    }
    return 0;
}

// Second attempt for an image that GL did not take with a GL_BGRA internal format. It first
// changes just the internal format; if that fails as well, it swaps red and blue in the caller's
// pixels and sends them as GL_RGBA. The swap is permanent, so the image keeps its new format
// afterwards.
void KGLOpenGLTextureBuffer::RetryAsRGBA(GLResource &resource, KGLImageBuffer &root, const GLFormat &format,
                                         KGLImageBuffer *pCommitted)
{
    const int32_t W = root.width;
    const int32_t H = root.height;
    KSystem::Trace("glTexImage2D GL_RGBA, %d, %d.\n", W, H);
    m_bBGRAFallback = true;
    glTexImage2D(format.target, 0, GL_RGBA, W, H, 0, format.pixelFormat, format.pixelType, root.ptrBuffer);
    resource.m_infoStorage.CopyInfo(root);
    if (CheckGLError("glTexImage2D(GL_TEXTURE_2D,0,GL_RGBA)"))
    {
        CountRGBAFallback();
        return;
    }
    KSystem::Trace("try convert RGBA format and glTexImage2D.\n");
    if (pCommitted == nullptr || (pCommitted->format & formatTypeMask) != formatRGB)
        return;
    {
        KGLGlobalLock lock;
        KGLImageBuffer *pRoot = kglGetRootImageBuffer(pCommitted);
        // A root already in formatBGR is not swapped, as a second swap would undo the first. The
        // images between pCommitted and the root share its pixels, so their format has to change
        // with it, under the global lock.
        if ((pRoot->format & formatTypeMask) != formatBGR)
        {
            kglSwapRedBlue(pRoot);
            for (KGLImageBuffer *p = pCommitted; p != nullptr && p != pRoot; p = p->ptrParent)
                p->format = pRoot->format;
        }
    }
    // Reads root.ptrBuffer again, so root must describe the same memory that was swapped above.
    glTexImage2D(format.target, 0, GL_RGBA, W, H, 0, GL_RGBA, format.pixelType, root.ptrBuffer);
    resource.m_infoStorage.CopyInfo(root);
    CheckGLError("glTexImage2D(GL_TEXTURE_2D,0,GL_RGBA,,,GL_RGBA)");
}

// Reads the bound frame buffer into the root of pBuffer, at the layer or face that the flags of
// pBuffer select. The result is 1 for a null pBuffer and 0 otherwise; GL errors go to
// CheckGLError.
int KGLOpenGLTextureBuffer::ReadFrameBuffer(KGLImageBuffer *pBuffer)
{
    if (pBuffer == nullptr)
        return 1;
    m_pLastImage = pBuffer;
    KGLOpenGLContext *pContext = KGLOpenGLContext::GetCurrentContext();
    KSystem::KCriticalSectionLock lock(m_pLock);
    GLResource *pResource = GetResource(pContext);
    // True for a texture that also has a render buffer. It permits reading into an image marked
    // kglbfNoReadable, and it is the value m_bUploadPending takes on the way out.
    const bool bKeep = pResource != nullptr && pResource->m_nTexture != 0 && pResource->m_nRenderBuffer != 0;
    if (pBuffer->ptrBuffer == nullptr)
    {
        if (pResource != nullptr)
            pResource->m_bUploadPending = bKeep;
        return 0;
    }
    KGLImageBuffer *pRoot = kglGetRootImageBuffer(pBuffer);
    if (pResource != nullptr)
        pResource->m_bUploadPending = 0;
    const uint64_t flags = pBuffer->flagsBuffer;
    uint32_t nLayer = 0;
    bool bLayered = false;
    if (flags & (kglbfTextureArray | kglbfTexture3D))
    {
        // Arrays and volumes keep the layer number in bits 32 to 47 of the flags. A number beyond
        // the root's frames falls back to layer 0, so the write stays inside the buffer.
        nLayer = (uint32_t)((flags >> 32) & 0xFFFF);
        bLayered = true;
    }
    else if (flags & kglbfCubeMap)
    {
        nLayer = (uint32_t)((flags & kglbfCubeFaceMask) >> kglbfCubeFaceShift);
        bLayered = true;
    }
    if (nLayer >= pRoot->countFrame)
        nLayer = 0;
    // A layer is read at the layer's size, so that it stays inside its rows.
    const int32_t W = bLayered ? (int32_t)pRoot->sizeFrame[0] : pRoot->width;
    const int32_t H = bLayered ? (int32_t)pRoot->sizeFrame[1] : pRoot->height;
    uint8_t *pTarget = pRoot->ptrBuffer != nullptr
                           ? pRoot->ptrBuffer + (int64_t)nLayer * pRoot->sizeFrame[1] * pRoot->pitchLine
                           : nullptr;
    GLFormat f;
    DeriveFormat(f, *pRoot);
    if (pTarget != nullptr && (!(pRoot->flagsBuffer & kglbfNoReadable) || bKeep))
    {
        glFlush();
        glReadPixels(0, 0, W, H, f.pixelFormat, f.pixelType, pTarget);
        if (!CheckGLError("glReadPixels") && f.pixelFormat == GL_BGRA && pContext != nullptr)
        {
            KSystem::Trace("glReadPixels %dx%d with conversion BGRA format.\n", W, H);
            KGLImageBuffer scratch;
            // formatBGR is the code that goes with GL_RGBA transfers, as in RetryAsRGBA. With the
            // scratch labelled so, the conversion below puts red and blue where the root's format
            // expects them.
            pContext->GetScratchImage(scratch, WithFormatCode(pRoot->format, formatBGR), pRoot->depth, W, H);
            if (scratch.ptrBuffer != nullptr)
            {
                glReadPixels(0, 0, W, H, GL_RGBA, f.pixelType, scratch.ptrBuffer);
                if (CheckGLError("glReadPixels,,,,GL_RGBA"))
                {
                    // A descriptor for the one layer: cut off from parent and interface chain and
                    // pointed at pTarget, it makes the conversion write W by H pixels there
                    // instead of at the top of the root.
                    KGLImageBuffer layer = *pRoot;
                    layer.ptrParent = nullptr;
                    layer.ptrInterfaceChain = nullptr;
                    layer.ptrBuffer = pTarget;
                    layer.width = W;
                    layer.height = H;
                    kglConvertImageBuffer(&layer, &scratch, 0, 0, nullptr);
                }
            }
        }
        CountPixels(pContext, (int64_t)W * H);
    }
    KGLOpenGLViewState *pViewState = pContext != nullptr ? pContext->GetViewState() : nullptr;
    if (f.internalFormat == GL_DEPTH_COMPONENT && !(pRoot->flagsBuffer & kglbfNoReadable) &&
        !(pRoot->format & formatFlagDepth) && pViewState != nullptr)
        pViewState->ConvertDepthImageToView(*pBuffer);
    if (pResource != nullptr)
        pResource->m_bUploadPending = bKeep;
    return 0;
}

int KGLOpenGLTextureBuffer::BuildMipmapsByGLU(GLResource &resource, KGLOpenGLContext *pContext, KGLImageBuffer &root,
                                              const GLFormat &format)
{
    const int32_t W = root.width;
    const int32_t H = root.height;
    resource.m_bMipmapsBuilt = 1;
    KSystem::Trace("gluBuild2DMipmaps %dx%d in KGLOpenGLTextureBuffer::CommitBuffer.\n", W, H);
    bool bDone = false;
    // While the fall-back is active the GL_BGRA attempt is left out and the GL_RGBA one below runs
    // directly. Its success counts towards the limit in CountRGBAFallback that ends the fall-back.
    const bool bSkipBGRA = format.internalFormat == GL_BGRA && m_bBGRAFallback;
    if (!bSkipBGRA)
    {
        const int nError = gluBuild2DMipmaps(format.target, (GLint)format.internalFormat, W, H, format.pixelFormat,
                                             format.pixelType, root.ptrBuffer);
        resource.m_infoStorage.CopyInfo(root);
        // GLU reports its result by return value, 0 for success, so that value decides and not the
        // GL error state.
        bDone = nError == 0;
        if (!bDone)
            CheckGLError("gluBuild2DMipmaps(GL_TEXTURE_2D)");
    }
    if (!bDone && format.internalFormat == GL_BGRA)
    {
        m_bBGRAFallback = true;
        const int nError =
            gluBuild2DMipmaps(format.target, GL_RGBA, W, H, format.pixelFormat, format.pixelType, root.ptrBuffer);
        bDone = nError == 0;
        if (bDone)
            CountRGBAFallback();
        else
            CheckGLError("gluBuild2DMipmaps(GL_TEXTURE_2D,GL_RGBA)");
    }
    CountPixels(pContext, (int64_t)W * H);
    return bDone ? 0 : 1;
}

} // namespace KovaraGL
