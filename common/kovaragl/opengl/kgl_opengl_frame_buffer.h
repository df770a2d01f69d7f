// A frame-buffer object of one OpenGL context, for rendering into textures.
//
// A renderer attaches the texture buffers of a colour and a depth image
// (SetRenderTarget), or further colour images (SetRenderTargets), draws, and
// resolves or copies the picture with BlitTo.  Attaching carries out the
// clears the images have pending, checks completeness and repairs an
// incomplete frame buffer once per image by falling back to render buffers.
//
// The name is made on the first use and then belongs to the context current
// at that time: the frame buffer joins that context's notification chain,
// and its name is deleted on the context's thread by a destroyer when it is
// released (kgl_opengl_resource.h).  Every operation runs on the OpenGL
// thread of the frame buffer's context.  Source file:
// win32/kovaragl/opengl/kgl_opengl_frame_buffer.cpp.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/opengl/kgl_opengl_render_state.h"
#include "common/kovaragl/opengl/kgl_opengl_texture_buffer.h"

#include <cstdint>

namespace KovaraGL {

class KGLOpenGLContext;

class NSL_EXPORT KGLOpenGLFrameBuffer : public K3DRenderDevice::Notify, public KGLOpenGLFrameBufferBinding
{
public:
    class FrameBufferDestroyer;

    KGLOpenGLFrameBuffer();
    // Releases the name when there is one.
    virtual ~KGLOpenGLFrameBuffer();

    // Released when the device is this frame buffer's context.
    void OnReleaseDevice(K3DRenderDevice *pDevice) override;

    // 0 when a name exists or was made; 1 without frame-buffer objects or
    // when none could be made.
    int Create();
    // Hands the name to a destroyer and forgets the context.
    void Release();
    // Binds this frame buffer and attaches the images' records of the
    // context (null detaches), with pending clears and repairs.
    void SetRenderTarget(KGLOpenGLTextureBuffer *pColor, KGLOpenGLTextureBuffer *pDepth);
    // Further colour images at attachments 1 and up.
    void SetRenderTargets(KGLOpenGLTextureBuffer *const *ppImages, uint32_t nCount);
    void DetachExtraTargets();
    // Detaches everything and binds the default frame buffer.
    void ResetRenderTarget();
    // Attaches a record (a texture first, else a render buffer; neither or
    // null detaches both kinds) to the bound frame buffer.
    void AttachImage(KGLOpenGLTextureBuffer::GLResource *pResource, uint32_t attachment, uint32_t target,
                     uint32_t layer);
    // Copies a rectangle into the destination frame buffer (resolving
    // multisampled pictures); GL_MULTISAMPLE and this binding are kept.
    void BlitTo(uint32_t destination, int32_t sx0, int32_t sy0, int32_t sx1, int32_t sy1, int32_t dx0, int32_t dy0,
                int32_t dx1, int32_t dy1);
    void SetBindingTarget(uint32_t target) { m_bindingTarget = target; }

    uint32_t GetFrameBufferTarget() const override { return m_bindingTarget; }
    uint32_t GetFrameBufferName() const override { return m_nName; }
    KGLOpenGLContext *GetContext() const;
    bool IsMultisample() const { return m_bMultisample != 0; }
    const KSystem::KArray<uint32_t> &GetDrawBuffers() const { return m_drawBuffers; }

protected:
    // The target and layer an image attaches with.
    static void TargetOf(KGLOpenGLTextureBuffer *pTexture, uint32_t &target, uint32_t &layer);
    // Detaches both kinds at an attachment.
    void Detach(uint32_t attachment);
    // glDrawBuffers with attachment 0 alone.
    void SelectDrawBuffer0();
    // The status, logged when incomplete; true when complete.
    bool CheckStatus();

    KSystem::KSmartReference<KGLOpenGLContext> m_refContext;
    uint32_t m_nName;
    uint32_t m_bindingTarget;
    uint8_t m_bMultisample;
    KSystem::KArray<uint32_t> m_drawBuffers;
};

} // namespace KovaraGL
