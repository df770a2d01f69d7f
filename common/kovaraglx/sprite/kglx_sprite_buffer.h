// The sprite buffer: the off-screen target of a buffered sprite.  It holds
// the image of the first (or only) eye, optionally one for the second eye
// and a depth image, the render context that draws into them and the colour
// the target is cleared with.  Buffers whose flags ask for a device render
// buffer (0x200) or multisampling (0x400) draw into a second set of images
// of those flags ("render-through" images) and copy the result into the
// plain set through a secondary context on the same device.
//
// Saved body (little-endian): u32 flags (0x10 always, 0x1 second image, 0x2
// depth image, 0x4 fill back), u32 render-context kind, u32 fill colour,
// the buffer flags as two u32 (low word first; the low word alone in a body
// without 0x10), then u32 format, bits per pixel, width and height of the
// image.  The pixels are not stored: a loaded buffer is repainted.
#pragma once

#include "common/kovara/ksys_reference_array.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "threed/model/k3d_render_context.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLSprite::Buffer : public KGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(Buffer)

public:
    enum : uint32_t
    {
        // Image format of the depth images.
        formatDepth = 73733,
        // Flags of the saved body.
        savedSecondImage = 0x1,
        savedDepthImage = 0x2,
        savedFillBack = 0x4,
        savedWideFlags = 0x10,
    };

    // A renderer of the render-context kind (0 and 1 standard, 2 software
    // buffered, 3 OpenGL buffered) for the primary context.
    explicit Buffer(int32_t nKind = 1);
    // The kind, fill and flags of the source, and images of the source's
    // size, format and choices when its image can be read.
    Buffer(const Buffer &buffer);
    Buffer &operator=(const Buffer &) = delete;
    virtual ~Buffer();

    KGLObject *Duplicate() override;
    int SaveObject(KSystem::KFileInterface *pStream) override;
    // 0, or 1 when a field cannot be read or the images cannot be made.
    int LoadObject(KSystem::KFileInterface *pStream) override;

    // Releases the old images and makes new ones; 1 when the first-eye
    // image cannot be made (a missing second or depth image shows in
    // HasSecondImage and HasDepthImage).
    int CreateBuffer(int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth, uint32_t nFlagsLow,
                     uint32_t nFlagsHigh, bool bDepthImage, bool bSecondImage);
    // Attaches the target of the eye to the primary context and resets its
    // transformation; the image drawn into.
    KGLImageObject *BeginDraw(int nEye, const KGLImageRect *pClear);
    // Finishes the drawing (copying render-through images into the plain
    // ones) and detaches; the image that holds the result.  Eye 1 of a
    // buffer without a second image answers the first image, which
    // BeginDraw (1) drew into.
    KGLImageObject *EndDraw(int nEye);
    // Replaces the primary context's renderer.
    void SetRenderer(K3DRenderContextInterface *pRenderer, bool bOwned);

    void SetFillBackColor(uint32_t nArgb);
    void DisableFillBack() { m_bFillBack = false; }
    bool IsFillBack() const { return m_bFillBack; }
    uint32_t GetFillColor() const { return m_nFillColor; }

    // Objects the buffer keeps for its sprite (render devices, resources of
    // a renderer); owned ones are deleted with the buffer.
    void AttachObject(KGLObject *pObject, bool bOwned);

    K3DRenderContext &GetContext() { return m_context; }
    K3DRenderContext &GetSecondaryContext() { return m_secondary; }
    KGLImage &GetImage() { return m_image; }
    KGLImage &GetSecondImage() { return m_image2; }
    KGLImage &GetDepthImage() { return m_depth; }
    KGLImage &GetRenderThroughImage() { return m_throughImage; }
    KGLImage &GetRenderThroughSecondImage() { return m_throughImage2; }
    KGLImage &GetRenderThroughDepthImage() { return m_throughDepth; }
    // The image a sprite draws into and the one it shows for a view.
    KGLImageObject *GetTargetOf(int nView);
    KGLImageObject *GetResultOf(int nView);
    KGLImageObject *GetDepthTarget();
    uint64_t GetBufferFlags() const { return m_nFlags; }
    bool HasSecondImage() const { return m_bSecond; }
    bool HasDepthImage() const { return m_bDepth; }
    bool IsRenderThrough() const { return m_bRenderThrough; }
    int32_t GetKind() const { return m_nKind; }

    static NSLObject *CreateObject();

protected:
    // CreateBuffer with a second-eye image of its own size: the depth
    // images take the larger width and the larger height of the two.
    int MakeImages(int32_t nWidth, int32_t nHeight, int32_t nSecondWidth, int32_t nSecondHeight, uint32_t nFormat,
                   uint32_t nDepth, uint64_t nGiven, bool bDepthImage, bool bSecondImage);
    // Gives the secondary context the primary's device when they differ.
    void MatchSecondaryDevice();

    K3DRenderContext m_context;
    int32_t m_nKind;
    bool m_bSecond;
    bool m_bDepth;
    bool m_bRenderThrough;
    bool m_bFillBack;
    uint32_t m_nFillColor;
    uint64_t m_nFlags;
    KGLImage m_image;
    KGLImage m_image2;
    KGLImage m_depth;
    K3DRenderContext m_secondary;
    KGLImage m_throughImage;
    KGLImage m_throughImage2;
    KGLImage m_throughDepth;
    KSystem::KReferenceArray<KGLObject> m_objects;
};

} // namespace KovaraGL
