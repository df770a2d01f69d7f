// The OpenGL copy of an image: a device interface (kind kglifOpenGLTexture)
// in the chain of an image buffer that keeps one texture or render buffer
// per OpenGL context that used the image.
//
// The interface slots of the chain carry the image's changes to every
// record: a fill with one colour becomes a pending clear (carried out by a
// frame buffer that attaches the image), a modified rectangle grows the
// record's dirty rectangle, a commit uploads what is dirty, a read-back
// copies the bound frame buffer into the image, and a reform makes every
// record upload the whole image again.  Records are made lazily on the
// first use with a context; uploads touch only the dirty part and may be
// spread over several commits under a budget counted in pixels.  Names are
// deleted only on their context's thread by a TextureDestroyer
// (kgl_opengl_resource.h).
//
// The texture is always made from the root of the committed buffer, so
// every view of an image finds the texture of its root and its placement
// in it.  The notifications arrive on whatever thread changes the image and
// only touch records under the lock; everything else runs on the OpenGL
// thread of the context concerned.
//
// Source files: win32/kovaragl/opengl/kgl_opengl_texture_buffer.cpp
// (records, formats, storage, slots) and kgl_opengl_texture_upload.cpp
// (pixel transfers and read-back).
#pragma once

#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovaragl/kgl_image_buffer_interface.h"
#include "common/kovaragl/opengl/k3d_render_device.h"

#include <atomic>
#include <cstdint>

namespace KSystem {
class KCriticalSection;
}

namespace KovaraGL {

class KGLOpenGLContext;
class KGLImageObject;

class NSL_EXPORT KGLOpenGLTextureBuffer : public KGLImageBufferInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLTextureBuffer)

public:
    // The OpenGL words of an image: target, the internal format, pixel
    // format and type that define its storage, and the layer an
    // array-texture view stands for.
    struct GLFormat
    {
        uint32_t target;
        uint32_t internalFormat;
        uint32_t pixelFormat;
        uint32_t pixelType;
        uint32_t layer;
    };

    // The record of one context.
    class NSL_EXPORT GLResource : public KSystem::KObject, public K3DRenderDevice::Notify
    {
    public:
        explicit GLResource(KGLOpenGLTextureBuffer *pOwner);
        // Leaves the context's chain, hands owned names to a destroyer and
        // deletes the rest of the owner's chain behind this record.
        virtual ~GLResource();

        // Leaves the context's chain, hands owned names to a destroyer and
        // is marked released; the owner deletes it later.
        void OnReleaseDevice(K3DRenderDevice *pDevice) override;

        // The context the names belong to, null once it is gone.
        KGLOpenGLContext *GetContext() const;
        bool IsReleased() const { return __atomic_load_n(&m_bReleased, __ATOMIC_ACQUIRE) != 0; }
        // Hands owned names to a destroyer (posted to the context) and
        // forgets names it does not own.
        void ReleaseNames();

        // Storage for the image (a texture, or a render buffer), on the
        // context's thread.
        void CreateTexture(KGLImageBuffer *pImage);
        void CreateRenderBuffer(KGLImageBuffer *pImage);
        // Deletes an owned texture at once (its bytes leave the context's
        // count); one not owned is only forgotten.
        void DeleteTexture();
        // Adopts a texture made elsewhere; 0, or 1 when the record already
        // has a texture.
        int AdoptTexture(KGLImageBuffer *pImage, uint32_t nName, bool bOwns);

        KGLOpenGLTextureBuffer *m_pOwner;
        GLResource *m_pNext;
        KSystem::KSmartReference<KGLOpenGLContext> m_refContext;
        uint8_t m_bOwns;
        uint8_t m_bClearPending;
        uint8_t m_bUploadPending;
        uint8_t m_bMipmapsBuilt;
        uint8_t m_bMultisample;
        uint8_t m_bSmooth;
        uint8_t m_bTiling;
        // Its context was released: no look-up finds it any more.
        uint8_t m_bReleased;
        // Still to upload, in the rows of the root image.
        KGLImageRect m_rectDirty;
        int32_t m_nNextLayer;
        // 0xAARRGGBB of the pending clear.
        uint32_t m_nClearColor;
        uint32_t m_nTexture;
        uint32_t m_nRenderBuffer;
        uint32_t m_target;
        uint32_t m_filter;
        uint32_t m_wrap;
        // The format word uploads convert to when not 0.
        uint32_t m_nConvertedFormat;
        // The image's information when the storage was made, with the
        // storage's own size.
        KGLImageInfo m_infoStorage;
        uint32_t m_nLayers;
        uint32_t m_nByteSize;
    };

    class TextureDestroyer;

    KGLOpenGLTextureBuffer();
    // Deletes every record, then the lock.
    virtual ~KGLOpenGLTextureBuffer();

    // Interface slots --------------------------------------------------------
    // A fill with one colour (the value, 0xAARRGGBB): every record clears
    // instead of uploading.
    int InvalidateBuffer(KGLImageBuffer *pBuffer, int value) override;
    // The rectangle (null: the whole buffer) joins every record's dirty part.
    int InvalidateRect(KGLImageBuffer *pBuffer, const KGLImageRect *pRect) override;
    // Commits the buffer to the current context, without a budget.
    int UpdateFromBuffer(KGLImageBuffer *pBuffer) override;
    // Reads the current context's bound frame buffer back (the rectangle is
    // not used).
    int ReadToBuffer(KGLImageBuffer *pBuffer, const KGLImageRect *pRect) override;
    // Every record uploads the whole last image again; mipmaps are wanted.
    int InvalidateDevice() override;
    bool IsOwnedBy(KGLImageObject *pImage) override;

    // 0 done or nothing to do, 6 part of the image is still to upload, 1
    // failure or a null argument.
    int CommitBuffer(KGLOpenGLContext *pContext, KGLImageBuffer *pBuffer, uint32_t nBudgetPixels);
    // 0, 1 for a null buffer.
    int ReadFrameBuffer(KGLImageBuffer *pBuffer);
    // The context's record, made when missing; null for a null context.
    GLResource *GetResource(KGLOpenGLContext *pContext);
    // Takes the record out of the chain and deletes it.
    void ReleaseResource(GLResource *pResource);
    // 0 when the context's record had no texture and now uses the name.
    int AttachTexture(KGLOpenGLContext *pContext, KGLImageBuffer *pBuffer, uint32_t nName, bool bOwns);

    KGLImageBuffer *GetLastImage() const { return m_pLastImage; }
    bool IsMipmapsWanted() const { return m_bMipmapsWanted != 0; }
    GLResource *GetFirstResource() const { return m_pResources; }
    KSystem::KCriticalSection *GetLock() const { return m_pLock; }

    // Images ------------------------------------------------------------------
    // The image's texture buffer (made and attached to its root when
    // missing); every look-up commits the image to the current context.
    // The rectangle receives the image's placement in the texture.
    static KGLOpenGLTextureBuffer *GetTextureBuffer(KGLOpenGLContext *pContext, KGLImageObject *pImage,
                                                    KGLImageRect *pRect);
    static GLResource *GetTextureResource(KGLOpenGLContext *pContext, KGLImageObject *pImage, KGLImageRect *pRect);
    static int CommitImageTexture(KGLOpenGLContext *pContext, KGLImageObject *pImage, uint32_t nBudgetPixels);
    // 1 when the image already has a texture interface; else 0, the name
    // adopted by a new one.
    static int AttachTextureToImage(KGLImageObject *pImage, KGLOpenGLContext *pContext, uint32_t nName, bool bOwns);

    // Formats -------------------------------------------------------------------
    // 0, or 1 for an unknown format code (the words then describe BGRA bytes).
    static int DeriveFormat(GLFormat &format, const KGLImageBuffer &image);
    // The cube face of a face index (6 and 7 give negative X).
    static uint32_t GetCubeFaceTarget(uint32_t nFace);
    static bool IsConvertibleFormat(uint32_t internalFormat);
    static bool IsCompressedFormat(uint32_t internalFormat);
    static bool IsFloatFormat(uint32_t internalFormat);
    static bool IsDXT1Format(uint32_t pixelFormat);

    // Pixel transfers (kgl_opengl_texture_upload.cpp) ----------------------------
    // Each works on one record whose texture is bound under its target; the
    // root is the committed buffer's root.  Budgets count pixels (0: none).
    int UploadBands(GLResource &resource, KGLOpenGLContext *pContext, KGLImageBuffer &root, const GLFormat &format,
                    uint32_t nBudgetPixels);
    int UploadCompressedBands(GLResource &resource, KGLOpenGLContext *pContext, KGLImageBuffer &root,
                              const GLFormat &format, uint32_t nBudgetPixels);
    int UploadLayers(GLResource &resource, KGLOpenGLContext *pContext, KGLImageBuffer &root, const GLFormat &format,
                     uint32_t nBudgetPixels);
    int UploadCubeFaces(GLResource &resource, KGLOpenGLContext *pContext, KGLImageBuffer &root, const GLFormat &format,
                        int32_t faceWidth, int32_t faceHeight);
    void RetryAsRGBA(GLResource &resource, KGLImageBuffer &root, const GLFormat &format, KGLImageBuffer *pCommitted);
    int BuildMipmapsByGLU(GLResource &resource, KGLOpenGLContext *pContext, KGLImageBuffer &root,
                          const GLFormat &format);

    // The process-wide BGRA fall-back: while on, a failed upload of internal
    // format GL_BGRA goes straight to GL_RGBA; it switches off again after
    // this many successful GL_RGBA fall-backs.  Context threads share both.
    enum : uint32_t
    {
        BGRAFallbackLimit = 128,
    };
    static std::atomic<bool> m_bBGRAFallback;
    static std::atomic<uint32_t> m_nBGRAFallbackSuccesses;

protected:
    // Counts a successful GL_RGBA fall-back.
    static void CountRGBAFallback();
    // Adds counted pixels to the context's frame statistics.
    static void CountPixels(KGLOpenGLContext *pContext, int64_t nPixels);

    KSystem::KCriticalSection *m_pLock;
    GLResource *m_pResources;
    KGLImageBuffer *m_pLastImage;
    GLResource *m_pLastResource;
    uint8_t m_bMipmapsWanted;

    friend class GLResource;
};

} // namespace KovaraGL
