// Frame-buffer objects: attachments, pending clears, repairs and blits.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/opengl/kgl_opengl_frame_buffer.h"

#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_resource.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

namespace KovaraGL {

// Renders into textures or renderbuffers through one GL framebuffer object, generated on first use
// and deleted by a separate heap object handed to a dispatcher with the owning context.
// SetRenderTarget binds the object, fills color attachment 0 and depth, retries with renderbuffers
// if the result is incomplete, and performs clears the images still have pending. SetRenderTargets
// then adds color images from attachment 1 upward; it does not bind anything, so it has to follow
// SetRenderTarget, which also drops earlier extras. Attaching and detaching act on whatever is
// bound to m_bindingTarget. SetRenderTarget mirrors its multisample and depth changes in the
// context's shadow state.
class KGLOpenGLFrameBuffer::FrameBufferDestroyer : public NSLObject, public KSystem::KProcedure
{
public:
    explicit FrameBufferDestroyer(uint32_t nName) : m_nName(nName) {}

    // GL looks the name up in the current context, so this has to run while the context that
    // generated the name, or one sharing it, is current.
    int Execute() override
    {
        const GLuint name = m_nName;
        GL::glDeleteFramebuffers(1, &name);
        CheckGLError("glDeleteFramebuffers(1)");
        return 0;
    }

    // The object frees itself here, so it must come from new, as in Release, and must not be
    // touched once dispatched.
    void OnEnd() override { delete this; }

private:
    uint32_t m_nName;
};

KGLOpenGLFrameBuffer::KGLOpenGLFrameBuffer() : m_nName(0), m_bindingTarget(GL_FRAMEBUFFER), m_bMultisample(0) {}

KGLOpenGLFrameBuffer::~KGLOpenGLFrameBuffer()
{
    if (m_nName != 0)
        Release();
    m_drawBuffers.ReleaseBuffer();
    KGLGlobalLock lock;
    // Release can return early or not be called at all, for instance without a name, so the
    // context reference is dropped here as well.
    m_refContext.ReleaseReference();
}

KGLOpenGLContext *KGLOpenGLFrameBuffer::GetContext() const
{
    return m_refContext.Get();
}

void KGLOpenGLFrameBuffer::OnReleaseDevice(K3DRenderDevice *pDevice)
{
    // Notices about other devices are ignored; only the context that this object refers to makes
    // its name invalid.
    if (pDevice != nullptr && pDevice == GetContext())
    {
        Release();
        K3DRenderDevice::RemoveNotify(this);
    }
}

// Returns 0 on success and 1 on failure. An existing name counts as success, so repeated calls
// generate nothing. Without a current context the reference stays null and no release notice is
// registered.
int KGLOpenGLFrameBuffer::Create()
{
    if (m_nName != 0)
        return 0;
    if (!g_glFrameBufferObject)
        return 1;
    GLuint name = 0;
    GL::glGenFramebuffers(1, &name);
    if (!CheckGLError("glGenFramebuffers(1)") || name == 0)
        return 1;
    m_nName = name;
    KGLOpenGLContext *pContext = KGLOpenGLContext::GetCurrentContext();
    {
        KGLGlobalLock lock;
        m_refContext.SetReference(pContext);
    }
    if (pContext != nullptr)
        pContext->AddNotify(this);
    return 0;
}

// Moves the name into a destroyer and zeroes the member, so a second call finds nothing to delete.
// The context pointer is read first because the dispatcher needs it, and the reference is dropped
// only after the dispatch.
void KGLOpenGLFrameBuffer::Release()
{
    if (m_nName == 0 || !g_glFrameBufferObject)
        return;
    KGLOpenGLContext *pContext = GetContext();
    FrameBufferDestroyer *pDestroyer = new FrameBufferDestroyer(m_nName);
    m_nName = 0;
    if (pContext != nullptr)
        K3DRenderDevice::RemoveNotify(this);
    kglDispatchDestroyer(pContext, pDestroyer);
    m_bMultisample = 0;
    KGLGlobalLock lock;
    if (m_refContext.GetReference() != nullptr)
        m_refContext.ReleaseReference();
}

// Finds which GL target and layer the texture's last image calls for. Without a texture or an
// image the answer is a plain 2D target at layer 0, which lets callers pass null for an unused
// slot.
void KGLOpenGLFrameBuffer::TargetOf(KGLOpenGLTextureBuffer *pTexture, uint32_t &target, uint32_t &layer)
{
    target = GL_TEXTURE_2D;
    layer = 0;
    if (pTexture == nullptr || pTexture->GetLastImage() == nullptr)
        return;
    KGLOpenGLTextureBuffer::GLFormat f;
    KGLOpenGLTextureBuffer::DeriveFormat(f, *pTexture->GetLastImage());
    target = f.target;
    layer = f.layer;
}

// Attaching name 0 empties the point. Both calls are made because the caller does not say whether
// a texture or a renderbuffer was there.
void KGLOpenGLFrameBuffer::Detach(uint32_t attachment)
{
    GL::glFramebufferTexture2D(m_bindingTarget, attachment, GL_TEXTURE_2D, 0, 0);
    CheckGLError("glFramebufferTexture2D(,,,0)");
    GL::glFramebufferRenderbuffer(m_bindingTarget, attachment, GL_RENDERBUFFER, 0);
    CheckGLError("glFramebufferRenderbuffer(,,GL_RENDERBUFFER,0)");
}

// A texture name wins over a renderbuffer name when the record has both. A null record, or one
// with neither name, empties the attachment, so nothing from an earlier target stays behind.
// Textures are attached at mip level 0.
void KGLOpenGLFrameBuffer::AttachImage(KGLOpenGLTextureBuffer::GLResource *pResource, uint32_t attachment,
                                       uint32_t target, uint32_t layer)
{
    if (pResource != nullptr && pResource->m_nTexture != 0)
    {
        // The plain 2D call has no layer argument, so array layers and 3D slices each need their
        // own entry point.
        if (target == GL_TEXTURE_2D_ARRAY)
        {
            GL::glFramebufferTextureLayer(m_bindingTarget, attachment, pResource->m_nTexture, 0, (GLint)layer);
            CheckGLError("glFramebufferTextureLayer()");
        }
        else if (target == GL_TEXTURE_3D)
        {
            GL::glFramebufferTexture3D(m_bindingTarget, attachment, GL_TEXTURE_3D, pResource->m_nTexture, 0,
                                       (GLint)layer);
            CheckGLError("glFramebufferTexture3D()");
        }
        else
        {
            GL::glFramebufferTexture2D(m_bindingTarget, attachment, target, pResource->m_nTexture, 0);
            CheckGLError("glFramebufferTexture2D()");
        }
        return;
    }
    if (pResource != nullptr && pResource->m_nRenderBuffer != 0)
    {
        GL::glFramebufferRenderbuffer(m_bindingTarget, attachment, GL_RENDERBUFFER, pResource->m_nRenderBuffer);
        CheckGLError("glFramebufferRenderbuffer(,,GL_RENDERBUFFER)");
        return;
    }
    Detach(attachment);
}

bool KGLOpenGLFrameBuffer::CheckStatus()
{
    const GLenum status = GL::glCheckFramebufferStatus(m_bindingTarget);
    if (status == GL_FRAMEBUFFER_COMPLETE)
        return true;
    KSystem::Trace("glCheckFramebufferStatus() => %08X\n", (unsigned)status);
    return false;
}

// Either image may be null, which empties its attachment. The framebuffer stays bound on return,
// ready for drawing or for SetRenderTargets.
void KGLOpenGLFrameBuffer::SetRenderTarget(KGLOpenGLTextureBuffer *pColor, KGLOpenGLTextureBuffer *pDepth)
{
    if (!g_glFrameBufferObject)
        return;
    if (m_nName == 0 && Create() != 0)
        return;
    // The object may have been generated without a context to refer to, so the current one serves
    // as a fallback.
    KGLOpenGLContext *pContext = GetContext();
    if (pContext == nullptr)
        pContext = KGLOpenGLContext::GetCurrentContext();
    if (pContext == nullptr)
    {
        KSystem::Trace("KGLOpenGLFrameBuffer::SetRenderTarget without an OpenGL context.\n");
        return;
    }
    pContext->BindFrameBuffer(this);
    m_bMultisample = 0;

    KGLOpenGLTextureBuffer::GLResource *pColorRecord = pColor != nullptr ? pColor->GetResource(pContext) : nullptr;
    KGLOpenGLTextureBuffer::GLResource *pDepthRecord = pDepth != nullptr ? pDepth->GetResource(pContext) : nullptr;
    uint32_t colorTarget, colorLayer, depthTarget, depthLayer;
    TargetOf(pColor, colorTarget, colorLayer);
    TargetOf(pDepth, depthTarget, depthLayer);
    AttachImage(pColorRecord, GL_COLOR_ATTACHMENT0, colorTarget, colorLayer);
    AttachImage(pDepthRecord, GL_DEPTH_ATTACHMENT, depthTarget, depthLayer);
    if (colorTarget == GL_TEXTURE_2D_MULTISAMPLE || depthTarget == GL_TEXTURE_2D_MULTISAMPLE)
        m_bMultisample = 1;

    // The draw buffer goes back to attachment 0 before the extras are emptied, so that the draw
    // list does not name points without an image.
    SelectDrawBuffer0();
    DetachExtraTargets();

    // With no record at all there is nothing attached, which GL reports as incomplete, so the
    // check is skipped for an intentionally empty framebuffer.
    if ((pColorRecord != nullptr || pDepthRecord != nullptr) && !CheckStatus())
    {
        bool bComplete = false;
        // Depth is retried first, and color only if the framebuffer is still incomplete. A record
        // that already has a renderbuffer, or whose texture has no last image to size one from, is
        // not retried.
        if (pDepthRecord != nullptr && pDepthRecord->m_nRenderBuffer == 0 && pDepth->GetLastImage() != nullptr)
        {
            KSystem::Trace("re-create OpenGL renderbuffer for depth.\n");
            pDepthRecord->CreateRenderBuffer(pDepth->GetLastImage());
            AttachImage(pDepthRecord, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, depthLayer);
            bComplete = CheckStatus();
        }
        if (!bComplete && pColorRecord != nullptr && pColorRecord->m_nRenderBuffer == 0 &&
            pColor->GetLastImage() != nullptr)
        {
            KSystem::Trace("re-create OpenGL renderbuffer for color.\n");
            pColorRecord->CreateRenderBuffer(pColor->GetLastImage());
            AttachImage(pColorRecord, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colorLayer);
            CheckStatus();
        }
    }

    KGLOpenGLRenderState &state = pContext->GetRenderState();
    // GL is called only when the wanted state differs from the shadow, and the shadow is updated
    // with it so that the next comparison holds.
    if (m_bMultisample != state.multisample)
    {
        if (m_bMultisample)
        {
            glEnable(GL_MULTISAMPLE);
            CheckGLError("glEnable(GL_MULTISAMPLE)");
        }
        else
        {
            glDisable(GL_MULTISAMPLE);
            CheckGLError("glDisable(GL_MULTISAMPLE)");
        }
        state.multisample = m_bMultisample;
    }

    GLbitfield bits = 0;
    if (pColorRecord != nullptr && pColorRecord->m_bClearPending)
    {
        // The color is packed with alpha in the top byte, then red, green and blue. For example
        // 0x80FF4000 gives red 1.0, green 64/255 or about 0.25, blue 0 and alpha 128/255 or about
        // 0.5.
        const uint32_t c = pColorRecord->m_nClearColor;
        const float rScale = 1.0f / 255.0f;
        glClearColor((float)((c >> 16) & 0xFF) * rScale, (float)((c >> 8) & 0xFF) * rScale, (float)(c & 0xFF) * rScale,
                     (float)(c >> 24) * rScale);
        CheckGLError("glClearColor");
        // Dropping the flag makes the clear happen once; binding the same image again keeps what
        // has been drawn since.
        pColorRecord->m_bClearPending = 0;
        bits |= GL_COLOR_BUFFER_BIT;
    }
    if (pDepthRecord != nullptr && pDepthRecord->m_bClearPending)
    {
        // glClear leaves depth untouched while the depth mask is off, as the depthOff mode sets
        // it. The shadow mode is set to match these calls, or a later SetDepthMode could wrongly
        // skip its work.
        glDepthMask(GL_TRUE);
        CheckGLError("glDepthMask(GL_TRUE)");
        glEnable(GL_DEPTH_TEST);
        CheckGLError("glEnable(GL_DEPTH_TEST)");
        glDepthFunc(GL_LEQUAL);
        CheckGLError("glDepthFunc(GL_LEQUAL)");
        state.depthMode = KGLOpenGLRenderState::depthLessEqualWrite;
        pDepthRecord->m_bClearPending = 0;
        bits |= GL_DEPTH_BUFFER_BIT;
    }
    if (bits != 0)
    {
        glClear(bits);
        CheckGLError("glClear");
    }
}

// Image i goes to color attachment i + 1, since attachment 0 belongs to SetRenderTarget. A null
// array or a null entry empties the matching point.
void KGLOpenGLFrameBuffer::SetRenderTargets(KGLOpenGLTextureBuffer *const *ppImages, uint32_t nCount)
{
    KGLOpenGLContext *pContext = GetContext();
    if (pContext == nullptr || !g_glFrameBufferObject || GL::glDrawBuffers == nullptr)
        return;
    const uint32_t nOldLength = m_drawBuffers.GetLength();
    m_drawBuffers.RemoveAll();
    m_drawBuffers.Add(GL_COLOR_ATTACHMENT0);
    for (uint32_t i = 0; i < nCount; ++i)
    {
        const uint32_t attachment = GL_COLOR_ATTACHMENT1 + i;
        KGLOpenGLTextureBuffer *pImage = ppImages != nullptr ? ppImages[i] : nullptr;
        KGLOpenGLTextureBuffer::GLResource *pRecord = pImage != nullptr ? pImage->GetResource(pContext) : nullptr;
        if (pRecord != nullptr)
        {
            uint32_t target, layer;
            TargetOf(pImage, target, layer);
            AttachImage(pRecord, attachment, target, layer);
            // Only attached images enter the list, so it has no gaps: for {A, null, B} it holds
            // attachments 0, 1 and 3, and fragment output 2 writes to B.
            m_drawBuffers.Add(attachment);
        }
        else
            Detach(attachment);
    }
    for (uint32_t j = nCount; j < nOldLength; ++j)
        Detach(GL_COLOR_ATTACHMENT1 + j);
    GL::glDrawBuffers((GLsizei)m_drawBuffers.GetLength(), m_drawBuffers.GetBuffer());
    CheckGLError("glDrawBuffers");
    CheckStatus();
}

void KGLOpenGLFrameBuffer::SelectDrawBuffer0()
{
    // The draw-buffer call belongs to the GLSL group, which a driver may lack.
    if (GL::glDrawBuffers == nullptr)
        return;
    const GLenum drawBuffer = GL_COLOR_ATTACHMENT0;
    GL::glDrawBuffers(1, &drawBuffer);
    CheckGLError("glDrawBuffers(1)");
}

void KGLOpenGLFrameBuffer::DetachExtraTargets()
{
    for (uint32_t j = 0; j < m_drawBuffers.GetLength(); ++j)
        Detach(GL_COLOR_ATTACHMENT1 + j);
    m_drawBuffers.RemoveAll();
}

// Empties the attachments and returns the current context to the default framebuffer.
void KGLOpenGLFrameBuffer::ResetRenderTarget()
{
    if (!g_glFrameBufferObject || !g_glShader)
        return;
    KGLOpenGLContext *pCurrent = KGLOpenGLContext::GetCurrentContext();
    if (GetContext() == nullptr && pCurrent == nullptr)
    {
        KSystem::Trace("KGLOpenGLFrameBuffer::ResetRenderTarget without an OpenGL context.\n");
        return;
    }
    if (m_drawBuffers.GetLength() != 0)
    {
        SelectDrawBuffer0();
        DetachExtraTargets();
    }
    // Without a name this step is skipped, because SetRenderTarget would generate a framebuffer
    // merely to empty it.
    if (m_nName != 0)
        SetRenderTarget(nullptr, nullptr);
    if (pCurrent != nullptr)
        pCurrent->BindFrameBuffer(nullptr);
}

// Copies color only, from this framebuffer to the one named by destination, where 0 is the
// window's default framebuffer. Rectangles of different size scale the picture.
void KGLOpenGLFrameBuffer::BlitTo(uint32_t destination, int32_t sx0, int32_t sy0, int32_t sx1, int32_t sy1, int32_t dx0,
                                  int32_t dy0, int32_t dx1, int32_t dy1)
{
    if (!g_glFrameBufferObject)
        return;
    KGLOpenGLContext *pContext = GetContext();
    const bool bMultisample = pContext != nullptr && pContext->GetRenderState().multisample != 0;
    // The shadow is not changed here, so the value saved above decides whether multisampling is
    // switched on again after the copy.
    glDisable(GL_MULTISAMPLE);
    CheckGLError("glDisable(GL_MULTISAMPLE)");
    GL::glBindFramebuffer(GL_READ_FRAMEBUFFER, m_nName);
    CheckGLError("GL_READ_FRAMEBUFFER(GL_READ_FRAMEBUFFER)");
    GL::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, destination);
    CheckGLError("GL_READ_FRAMEBUFFER(GL_DRAW_FRAMEBUFFER)");
    GL::glBlitFramebuffer(sx0, sy0, sx1, sy1, dx0, dy0, dx1, dy1, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    CheckGLError("glBlitFramebuffer(,,,,,,,,GL_COLOR_BUFFER_BIT,GL_NEAREST)");
    GL::glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    CheckGLError("GL_READ_FRAMEBUFFER(GL_READ_FRAMEBUFFER,0)");
    GL::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    CheckGLError("GL_READ_FRAMEBUFFER(GL_DRAW_FRAMEBUFFER,0)");
    if (bMultisample)
    {
        glEnable(GL_MULTISAMPLE);
        CheckGLError("glEnable(GL_MULTISAMPLE)");
    }
    // GL_FRAMEBUFFER, the target set in the constructor, covers both reading and drawing, so one
    // call replaces the two separate bindings. This object ends up bound whatever was bound
    // before.
    GL::glBindFramebuffer(m_bindingTarget, m_nName);
    CheckGLError("glBindFramebuffer()");
}

} // namespace KovaraGL
