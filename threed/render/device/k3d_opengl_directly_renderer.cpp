// The direct OpenGL renderer: the object, its targets and frame buffers,
// projections, clears, finishing, target copies, parallax views, 3D mode and
// the rendering capacity.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "threed/render/device/k3d_opengl_directly_renderer.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/kgl_opengl_custom_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_texture_buffer.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include <cstring>

// Draws into a frame buffer object over the target image's texture, or into the window when no
// target is attached, and keeps OpenGL in step with the parameters the base class stores. The
// camera, projection and lighting setters store a value first and push it to GL just while 3D mode
// is on; entering 3D mode applies the whole set at once. Clears and copies mark the renderer as
// drawn, and finishing uses that mark to decide whether the textures are read back into the target
// images. The GL calls act on the context current on the calling thread, so the drawing methods
// must run there.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DOpenGLDirectlyRenderer, KovaraGL::K3DRenderParameterContext)

namespace KovaraGL {

namespace {

// The image flags whose buffers keep their own origin inside the texture.
const uint64_t s_ownOriginFlags = 0x3080;

} // namespace

K3DOpenGLDirectlyRenderer::K3DOpenGLDirectlyRenderer()
    : m_pDefaultShader(nullptr), m_pCustomShader(nullptr), m_pColorTexture(nullptr), m_pDepthTexture(nullptr),
      m_nFlipMode(0), m_flagDrawn(false), m_flagKeep3DMode(false), m_flag3DMode(false), m_flagPaintTexture(false),
      m_flagPaintTexCoords(false), m_flagPaintSmooth(false), m_flagFixedPaintState(false), m_pPaintBoundImage(nullptr),
      m_flagFixedViewSize(false), m_flagFlipped(false), m_flagStereoFrameBuffers(false),
      m_nCurrentStereoFrameBuffer(0), m_nStereoFrameBuffers{0, 0}, m_stereoSource{0, 0, 0, 0}, m_stereoDestination{0, 0,
                                                                                                                   0,
                                                                                                                   0},
      m_paintPair(0xFFFFFFFFu, 0)
{
    // The stored shading flag and the selected shader both start from 0x400, so the later
    // SelectShader(GetShadingFlag()) calls begin from a matching pair.
    m_frameBuffer.SetBindingTarget(GL_FRAMEBUFFER);
    m_paintTexture.SetIdentity();
    K3DRenderParameterContext::SetShadingFlag(0x400, 0);
    SelectShader(0x400);
}

K3DOpenGLDirectlyRenderer::~K3DOpenGLDirectlyRenderer()
{
    // No Finish is made here, so a picture that should reach the target image has to be finished
    // or detached before the renderer is destroyed.
    m_fixed.FreeArrays();
    m_frameBuffer.Release();
}

KGLOpenGLContext *K3DOpenGLDirectlyRenderer::CurrentContext()
{
    return KGLOpenGLContext::GetCurrentContext();
}

// Gives the texture behind an image, or null for a null image, so callers may pass an absent
// z-buffer straight in. The image is normalized before the texture is requested, because the
// argument depends on whether the current context takes sizes that are not powers of two.
KGLOpenGLTextureBuffer *K3DOpenGLDirectlyRenderer::TextureOf(KGLImageObject *pImage)
{
    if (pImage == nullptr)
        return nullptr;
    KGLOpenGLContext *pContext = CurrentContext();
    const bool bAnySize = pContext != nullptr && pContext->HasNonPowerOfTwo();
    pImage->NormalizeToTexture(bAnySize ? 8 : 0);
    return KGLOpenGLTextureBuffer::GetTextureBuffer(pContext, pImage, nullptr);
}

// A null result means that no default shader is selected; Finish then resets the fixed-function
// state instead of ending a shader. The custom shader is not considered here.
KGLOpenGLShaderProgram *K3DOpenGLDirectlyRenderer::ProjectionProgram() const
{
    return m_pDefaultShader;
}

//
// Targets
//

int K3DOpenGLDirectlyRenderer::AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer,
                                                 const KGLImageRect *pView)
{
    // The base stores the images first. If creating the frame buffer fails below, the method
    // returns with the new images and textures already recorded, but with the viewport, flip flag
    // and projection still those of the previous target.
    K3DRenderParameterContext::AttachTargetImage(pTarget, pZBuffer, pView);
    m_pColorTexture = TextureOf(pTarget);
    m_pDepthTexture = TextureOf(pZBuffer);
    KGLImageRect viewport;
    bool bViewport = false;
    if (m_pColorTexture != nullptr)
    {
        const int nCreated = m_frameBuffer.Create();
        if (nCreated != 0)
            return nCreated;
        m_frameBuffer.SetRenderTarget(m_pColorTexture, m_pDepthTexture);
        KGLImageInfo info;
        pTarget->GetImageInfo(&info);
        // With a fixed view size the layout set earlier stays as it is, and just the viewport and
        // projection follow the new target.
        if (!m_flagFixedViewSize)
        {
            m_viewState.windowWidth = info.width;
            m_viewState.windowHeight = info.height;
            m_viewState.contentWidth = info.width;
            m_viewState.contentHeight = info.height;
            m_viewState.allowRotation = false;
            m_viewState.UpdateLayout();
        }
        // The image's place in its texture, unless the buffer keeps its own
        // origin.
        KGLImageRect placement(0, 0, info.width, info.height);
        if ((pTarget->GetBufferFlags() & s_ownOriginFlags) == 0)
        {
            KGLImageRect area;
            if (pTarget->GetBufferInterface(textureBufferKind, &area, false) != nullptr)
            {
                placement.x = area.x;
                placement.y = area.y;
            }
        }
        // The view rectangle is relative to the image, not to the texture that holds it. With the
        // image placed at (16, 32), a view of (10, 20, 100, 50) becomes the viewport (26, 52, 100,
        // 50). Its size replaces the image's size and is not clipped to it.
        viewport = placement;
        if (pView != nullptr)
        {
            viewport.x += pView->x;
            viewport.y += pView->y;
            viewport.w = pView->w;
            viewport.h = pView->h;
        }
        bViewport = true;
        m_flagFlipped = true;
    }
    else
    {
        // Without a colour texture drawing goes to the window: the frame buffer object is released
        // and the context's binding is cleared. The view rectangle is then used unchanged, and
        // with no view ApplyViewport receives null.
        m_frameBuffer.Release();
        if (KGLOpenGLContext *pContext = CurrentContext())
            pContext->BindFrameBuffer(nullptr);
        if (pView != nullptr)
        {
            viewport = *pView;
            bViewport = true;
        }
        m_flagFlipped = false;
    }
    // Flip mode 2 inverts the choice made above, so a texture target is drawn unflipped and the
    // window flipped. This must be settled before ReapplyProjection, since both projections read
    // m_flagFlipped.
    if (m_nFlipMode == 2)
        m_flagFlipped = !m_flagFlipped;
    // The order matters: the projection is written to the program that ProjectionProgram returns
    // at that moment and is computed from the view state, so the shader and the viewport come
    // first.
    SelectShader(GetShadingFlag());
    m_viewState.ApplyViewport(bViewport ? &viewport : nullptr, nullptr);
    if (m_flagFixedViewSize)
        m_viewState.customViewport = false;
    ReapplyProjection();
    return 0;
}

int K3DOpenGLDirectlyRenderer::DetachTargetImage()
{
    // Finish reads the picture back through the colour texture and the target images, so it has to
    // run before either is dropped. Clearing the textures first would make it skip the read-back.
    Finish();
    m_frameBuffer.ResetRenderTarget();
    m_pColorTexture = nullptr;
    m_pDepthTexture = nullptr;
    return K3DRenderParameterContext::DetachTargetImage();
}

int K3DOpenGLDirectlyRenderer::AttachMultiTargetImages(KGLImageObject *const *ppImages, uint32_t count)
{
    const int nResult = K3DRenderParameterContext::AttachMultiTargetImages(ppImages, count);
    if (nResult != 0)
        return nResult;
    // An empty list takes the extra targets off and leaves the main colour and depth textures
    // attached.
    if (count == 0)
    {
        m_frameBuffer.DetachExtraTargets();
        return 0;
    }
    KSystem::KArray<KGLOpenGLTextureBuffer *> textures;
    // On this failure the base already holds the new list while the frame buffer still has its
    // former attachments.
    if (textures.Resize(count) != 0)
        return 1;
    for (uint32_t i = 0; i < count; ++i)
        textures[i] = TextureOf(ppImages[i]);
    m_frameBuffer.SetRenderTargets(textures.GetBuffer(), count);
    return 0;
}

// Restores the attachments that CopyTargetFrom replaces while it copies the extra targets pair by
// pair. The main textures come from the members, but the extra ones are looked up again from their
// images. If the temporary array cannot be allocated, just the main pair is attached; without a
// colour texture nothing happens.
void K3DOpenGLDirectlyRenderer::RebindOwnTargets()
{
    if (m_pColorTexture == nullptr)
        return;
    m_frameBuffer.SetRenderTarget(m_pColorTexture, m_pDepthTexture);
    const uint32_t n = m_multiTargets.GetLength();
    if (n != 0)
    {
        KSystem::KArray<KGLOpenGLTextureBuffer *> textures;
        if (textures.Resize(n) == 0)
        {
            for (uint32_t i = 0; i < n; ++i)
                textures[i] = TextureOf(m_multiTargets[i]);
            m_frameBuffer.SetRenderTargets(textures.GetBuffer(), n);
        }
    }
}

//
// Projections
//

void K3DOpenGLDirectlyRenderer::Apply2DProjection()
{
    // The depth range is symmetric about 0, so 2D content at z 0 lies in its middle.
    KGLOpenGLShaderProgram *pProgram = ProjectionProgram();
    m_viewState.SetDepthRange((float)-m_zMax, (float)m_zMax);
    // Rendering into a texture turns the picture upside down in GL terms:
    // the model-view negates y, and the screen's bottom and top are negated
    // with it, so that the content's top row lands on the texture's row 0.
    const float bottom = m_viewState.screen[2], top = m_viewState.screen[3];
    // Say bottom is 480 and top is 0: the edges become 0 and -480. Content row 0 stays at y 0, now
    // the bottom edge, and row 480 moves to -480, the top edge. The swapped edges serve this one
    // projection and are put back right after it, because the view state is reused by later calls.
    if (m_flagFlipped)
    {
        m_viewState.screen[2] = -top;
        m_viewState.screen[3] = -bottom;
    }
    m_viewState.SetOrthographicProjection(pProgram);
    m_viewState.screen[2] = bottom;
    m_viewState.screen[3] = top;
    m_viewState.SetModelView(pProgram, m_flagFlipped);
}

// Picks one of three projections: a caller-supplied perspective matrix if there is one, an
// orthographic projection when the screen distance is 0, otherwise a perspective built from the
// screen centre and distance. The depth range is set first for all three.
void K3DOpenGLDirectlyRenderer::Apply3DProjection()
{
    KGLOpenGLShaderProgram *pProgram = ProjectionProgram();
    m_viewState.SetDepthRange((float)m_zMin, (float)m_zMax);
    const double cx = m_vScreen.x, cy = m_vScreen.y, d = m_vScreen.z;
    if (m_flagPerspectiveMatrix)
    {
        // Matrix 1 belongs to parallax view 1; every other view value uses matrix 0.
        // GetPerspectiveMatrix makes the same choice, and the two must stay alike.
        m_viewState.SetProjectionMatrix(pProgram, m_matPerspective[m_nParallaxView == 1 ? 1 : 0], (float)cx, (float)cy,
                                        (float)(d * m_zScale));
        return;
    }
    if (d == 0.0)
    {
        // With no distance to project from, the z scale acts as a plain size factor: a z scale of
        // 2 gives k = 0.5, and a z scale of 0 falls back to 1 rather than dividing by zero.
        const double k = m_zScale != 0.0 ? 1.0 / m_zScale : 1.0;
        const float bottom = m_viewState.screen[2], top = m_viewState.screen[3];
        double y0 = cy;
        if (m_flagFlipped)
        {
            m_viewState.screen[2] = -top;
            m_viewState.screen[3] = -bottom;
            y0 = -cy;
        }
        m_viewState.SetOrthographicProjectionAt(pProgram, cx, y0, k);
        m_viewState.screen[2] = bottom;
        m_viewState.screen[3] = top;
        return;
    }
    // The flipped centre is measured from the other edge: with a height of 480, a centre at y 100
    // becomes 380. The sub-viewport's height counts when it is set, since the centre is mirrored
    // inside that area; a height of 0 means there is none.
    const double height = m_viewState.subViewport[3] != 0 ? m_viewState.subViewport[3] : m_viewState.contentHeight;
    m_viewState.SetPerspectiveProjection(pProgram, cx, m_flagFlipped ? height - cy : cy, d * m_zScale, m_pixelAspect);
}

void K3DOpenGLDirectlyRenderer::ReapplyProjection()
{
    if (m_flag3DMode)
        Apply3DProjection();
    else
        Apply2DProjection();
}

// Makes the program current before anything is written to it, then applies the projection for the
// present mode. Camera, lighting, environment mapping and border follow just in 3D mode; outside
// it they wait for Begin3DRenderer.
void K3DOpenGLDirectlyRenderer::ReapplyState()
{
    KGLOpenGLShaderProgram *pProgram = ProjectionProgram();
    if (KGLOpenGLContext *pContext = CurrentContext())
        pContext->UseProgram(pProgram);
    ReapplyProjection();
    if (m_flag3DMode)
    {
        ApplyCamera();
        ApplyLighting();
        ApplyEnvironmentMapping();
        ApplyBorderParameters();
    }
}

int K3DOpenGLDirectlyRenderer::SetProjectionScreen(const K3DFloatVector &vScreen, double zScale, double pixelAspect)
{
    // The base keeps the value in either mode. Outside 3D mode GL is left alone, because applying
    // the 3D projection there would replace the 2D one in use; Begin3DRenderer picks the stored
    // value up later. The camera, clip range, light and environment setters work the same way.
    const int nResult = K3DRenderParameterContext::SetProjectionScreen(vScreen, zScale, pixelAspect);
    if (m_flag3DMode)
        Apply3DProjection();
    return nResult;
}

bool K3DOpenGLDirectlyRenderer::GetPerspectiveMatrix(K4DFloatMatrix &matrix)
{
    // The projection last stored in the view state wins, then the caller's matrix, and only
    // without both is one computed from the screen parameters. The result is true on every path.
    if (m_viewState.projectionValid)
    {
        matrix = m_viewState.projection;
        return true;
    }
    if (m_flagPerspectiveMatrix)
    {
        matrix = m_matPerspective[m_nParallaxView == 1 ? 1 : 0];
        return true;
    }
    // Each extent and its origin are chosen by the same test, so the size of the sub-viewport is
    // never paired with the origin of the full viewport.
    const double W = m_viewState.subViewport[2] != 0 ? m_viewState.subViewport[2] : m_viewState.viewport[2];
    const double H = m_viewState.subViewport[3] != 0 ? m_viewState.subViewport[3] : m_viewState.viewport[3];
    const double vx = m_viewState.subViewport[2] != 0 ? m_viewState.subViewport[0] : m_viewState.viewport[0];
    const double vy = m_viewState.subViewport[3] != 0 ? m_viewState.subViewport[1] : m_viewState.viewport[1];
    const double cx = m_vScreen.x, cy = m_vScreen.y, d = m_vScreen.z;
    const double hw = W / 2, hh = H / 2;
    matrix = K4DFloatMatrix();
    matrix.m[0][0] = (float)(d / hw);
    // The centre's offset from the middle of the viewport becomes a shift in clip units: with W =
    // 640, an origin of 0 and a centre at 320 it is 0, and with a centre at 480 it is 160 / 320 =
    // 0.5. The y terms are negated because image rows grow downwards while clip y grows upwards.
    matrix.m[0][2] = (float)((vx + cx - hw) / hw);
    matrix.m[1][1] = (float)(-d / hh);
    matrix.m[1][2] = (float)(-(vy + cy - hh) / hh);
    // These two terms map zMin to -1 and zMax to 1 after the division by w, which is z itself
    // through m[3][2]. For zMin = 1 and zMax = 3 they are 2 and -3: z = 1 gives (2 - 3) / 1 = -1,
    // and z = 3 gives (6 - 3) / 3 = 1.
    matrix.m[2][2] = (float)((m_zMax + m_zMin) / (m_zMax - m_zMin));
    matrix.m[2][3] = (float)(-2 * m_zMax * m_zMin / (m_zMax - m_zMin));
    matrix.m[3][2] = 1.0f;
    return true;
}

void K3DOpenGLDirectlyRenderer::SetCamera(const K3DMatrix &matrix, const K3DVector &vPosition)
{
    K3DRenderParameterContext::SetCamera(matrix, vPosition);
    if (m_flag3DMode)
        ApplyCamera();
}

void K3DOpenGLDirectlyRenderer::SetZClipRange(double zMin, double zMax)
{
    K3DRenderParameterContext::SetZClipRange(zMin, zMax);
    if (m_flag3DMode)
        Apply3DProjection();
}

int K3DOpenGLDirectlyRenderer::SetLightEntries(const K3DLightEntry *pLights, uint32_t count)
{
    const int nResult = K3DRenderParameterContext::SetLightEntries(pLights, count);
    // In 3D mode the result is that of ApplyLighting; otherwise it is the base's.
    if (m_flag3DMode)
        return ApplyLighting();
    return nResult;
}

int K3DOpenGLDirectlyRenderer::SetShadowMap(int32_t idLight, KGLImageObject *pDepth, const ShadowMapInfo *pInfo,
                                            KGLImageObject *pSecond)
{
    const int nResult = K3DRenderParameterContext::SetShadowMap(idLight, pDepth, pInfo, pSecond);
    if (m_flag3DMode)
        return ApplyLighting();
    return nResult;
}

void K3DOpenGLDirectlyRenderer::SetFog(uint32_t rgbFog, double zNear, double zFar)
{
    K3DRenderParameterContext::SetFog(rgbFog, zNear, zFar);
    // Fog reaches GL through ApplyLighting. Values set while fog is off are just stored, and
    // EnableFog applies them when it is switched on.
    if (m_flag3DMode && m_flagFog)
        ApplyLighting();
}

void K3DOpenGLDirectlyRenderer::EnableFog(bool flagEnable)
{
    K3DRenderParameterContext::EnableFog(flagEnable);
    // Applied for switching off as well as on, so that the lighting state loses the fog again.
    if (m_flag3DMode)
        ApplyLighting();
}

void K3DOpenGLDirectlyRenderer::SetEnvironmentMappingImage(KGLImageObject *pImage, uint32_t flags)
{
    K3DRenderParameterContext::SetEnvironmentMappingImage(pImage, flags);
    if (m_flag3DMode)
        ApplyEnvironmentMapping();
}

void K3DOpenGLDirectlyRenderer::SetEnvironmentMappingMatrix(const K3DFloatMatrix &matrix)
{
    K3DRenderParameterContext::SetEnvironmentMappingMatrix(matrix);
    if (m_flag3DMode)
        ApplyEnvironmentMapping();
}

//
// 3D mode
//

int K3DOpenGLDirectlyRenderer::Begin3DRenderer(uint32_t, uint32_t)
{
    // The shader comes first because the steps below fill in its state. They are called directly
    // rather than through the setters or ReapplyProjection, since those check m_flag3DMode, which
    // is set just at the end.
    SelectShader(GetShadingFlag());
    Apply3DProjection();
    ApplyCamera();
    ApplyLighting();
    ApplyEnvironmentMapping();
    ApplyBorderParameters();
    m_flag3DMode = true;
    return 0;
}

int K3DOpenGLDirectlyRenderer::End3DRenderer(uint32_t, uint32_t)
{
    // A flush, not a finish: the drawn mark stays set, and the picture is read back by a later
    // Finish or detach.
    const int nResult = Flush();
    // While 3D mode is kept, the mode and its projection survive the end call, so the next drawing
    // needs no new setup.
    if (!m_flagKeep3DMode)
    {
        m_flag3DMode = false;
        Apply2DProjection();
    }
    return nResult;
}

void K3DOpenGLDirectlyRenderer::SetKeep3DMode(bool flag)
{
    // Switching on marks 3D mode but applies no state itself. Switching off leaves the mode as it
    // is; the next End3DRenderer then ends it.
    if (flag)
    {
        m_flagKeep3DMode = true;
        m_flag3DMode = true;
    }
    else
        m_flagKeep3DMode = false;
}

void K3DOpenGLDirectlyRenderer::SetDefaultShader(KGLOpenGLDefaultShader *pShader)
{
    m_pDefaultShader = pShader;
    KGLOpenGLContext *pContext = CurrentContext();
    // Dropping the shader goes through the context when there is one, so that the context learns
    // that no program is in use. The raw call is the fallback for a thread without a current
    // context.
    if (pShader != nullptr)
        pShader->BeginDrawing();
    else if (pContext != nullptr)
        pContext->UseProgram(nullptr);
    else if (g_glShader)
    {
        GL::glUseProgram(0);
        CheckGLError("glUseProgram");
    }
}

K3DRenderDevice *K3DOpenGLDirectlyRenderer::GetRenderDevice(uint32_t, uint32_t)
{
    return CurrentContext();
}

//
// Clear, flush and finish
//

int K3DOpenGLDirectlyRenderer::FillClearTarget(uint32_t argb, uint64_t flags)
{
    // Zero flags mean colour and depth together; flags that name neither leave the mask empty and
    // return 0 without touching GL.
    if (flags == 0)
        flags = clearTargetColor | clearTargetZBuffer;
    GLbitfield mask = 0;
    if (flags & clearTargetColor)
    {
        const float k = 1.0f / 255.0f;
        // The bytes are unpacked as alpha, red, green, blue from the top: 0xFF804020 gives red
        // 128/255, green 64/255, blue 32/255 and alpha 1.
        glClearColor((float)((argb >> 16) & 0xFF) * k, (float)((argb >> 8) & 0xFF) * k, (float)(argb & 0xFF) * k,
                     (float)(argb >> 24) * k);
        CheckGLError("glClearColor");
        mask |= GL_COLOR_BUFFER_BIT;
    }
    if (flags & clearTargetZBuffer)
    {
        // glClear obeys the depth mask, so depth writes must be on or the depth buffer would keep
        // its old contents.
        glDepthMask(GL_TRUE);
        CheckGLError("glDepthMask(GL_TRUE)");
        glEnable(GL_DEPTH_TEST);
        CheckGLError("glEnable(GL_DEPTH_TEST)");
        glDepthFunc(GL_LEQUAL);
        CheckGLError("glDepthFunc(GL_LEQUAL)");
        // The depth calls above go straight to GL, so the context's record is updated to match;
        // otherwise later state changes would be compared with an outdated mode.
        if (KGLOpenGLContext *pContext = CurrentContext())
            pContext->GetRenderState().depthMode = KGLOpenGLRenderState::depthLessEqualWrite;
        mask |= GL_DEPTH_BUFFER_BIT;
    }
    if (mask == 0)
        return 0;
    glClear(mask);
    if (!CheckGLError("glClear"))
        return 1;
    // A clear alone counts as drawing: without this mark Finish would return early and the target
    // image would not receive the cleared picture.
    m_flagDrawn = true;
    if (m_pDefaultShader == nullptr)
        m_fixed.ResetState();
    return 0;
}

int K3DOpenGLDirectlyRenderer::Flush()
{
    // Submits the commands without waiting for them and without reading anything back. The drawn
    // mark is left alone, so a later Finish still has its work to do.
    glFlush();
    CheckGLError("glFlush");
    return 0;
}

int K3DOpenGLDirectlyRenderer::Finish()
{
    // Ends the open shader or resets the fixed-function state even when nothing was drawn; the
    // drawn mark guards just the blit and the read-back below.
    if (KGLOpenGLShaderProgram *pProgram = ProjectionProgram())
        pProgram->EndShader();
    else
    {
        m_fixed.ResetState();
        m_flagPaintTexture = false;
    }
    glFlush();
    CheckGLError("glFlush");
    if (!m_flagDrawn)
        return 0;
    if (m_flagStereoFrameBuffers && m_nCurrentStereoFrameBuffer != 0 && m_frameBuffer.GetFrameBufferName() != 0)
    {
        const int32_t *s = m_stereoSource, *t = m_stereoDestination;
        // The stereo rectangles hold x, y, width and height, while the blit takes corners: {640,
        // 0, 640, 480} becomes (640, 0) to (1280, 480).
        m_frameBuffer.BlitTo(m_nCurrentStereoFrameBuffer, s[0], s[1], s[0] + s[2], s[1] + s[3], t[0], t[1], t[0] + t[2],
                             t[1] + t[3]);
    }
    if (m_pColorTexture != nullptr)
    {
        // The frame buffer must be bound for the read-back of the pictures.
        if (KGLOpenGLContext *pContext = CurrentContext())
            if (pContext->GetCurrentFrameBuffer() != &m_frameBuffer && m_frameBuffer.GetFrameBufferName() != 0)
                pContext->BindFrameBuffer(&m_frameBuffer);
        if (m_pTargetImage != nullptr)
            m_pTargetImage->ReadBackBuffer(textureBufferKind);
        if (m_pTargetZBuffer != nullptr)
            m_pTargetZBuffer->ReadBackBuffer(textureBufferKind);
    }
    // Cleared after the read-back, so a second Finish with no drawing in between costs no further
    // transfer.
    m_flagDrawn = false;
    return 0;
}

//
// Copies
//

int K3DOpenGLDirectlyRenderer::CopyTargetFrom(K3DRenderContextInterface *pSource, uint32_t flags, int32_t x, int32_t y,
                                              const KGLImageRect *pRect)
{
    // Returns 3 for a source of another class, an empty target selection or a rectangle with
    // nothing left after clipping, and 1 when either side lacks a frame buffer or a target image.
    K3DOpenGLDirectlyRenderer *pFrom = KSystem::TypedCast<K3DOpenGLDirectlyRenderer>(pSource);
    if (pFrom == nullptr)
        return 3;
    if (pFrom->m_frameBuffer.GetFrameBufferName() == 0 || m_frameBuffer.GetFrameBufferName() == 0 ||
        pFrom->m_pTargetImage == nullptr || m_pTargetImage == nullptr)
        return 1;
    if (flags == 0)
        flags = copyTargetImage | copyTargetZBuffer;
    GLbitfield mask = 0;
    if (flags & copyTargetImage)
        mask |= GL_COLOR_BUFFER_BIT;
    if (flags & copyTargetZBuffer)
        mask |= GL_DEPTH_BUFFER_BIT;
    if (mask == 0)
        return 3;

    KGLImageInfo infoSource, infoTarget;
    pFrom->m_pTargetImage->GetImageInfo(&infoSource);
    m_pTargetImage->GetImageInfo(&infoTarget);
    // In 64 bits: script rectangles may be near the limits.
    int64_t sx = 0, sy = 0, w = infoSource.width, h = infoSource.height;
    int64_t dx = x, dy = y;
    if (pRect != nullptr)
    {
        sx = pRect->x;
        sy = pRect->y;
        w = pRect->w;
        h = pRect->h;
        // A negative source origin moves the destination by the same amount, so the remaining
        // pixels land where they would have without clipping. A source x of -10 with width 100 and
        // destination x 5 becomes source 0, width 90, destination 15.
        if (sx < 0)
        {
            dx -= sx;
            w += sx;
            sx = 0;
        }
        if (sy < 0)
        {
            dy -= sy;
            h += sy;
            sy = 0;
        }
        if (sx + w > infoSource.width)
            w = infoSource.width - sx;
        if (sy + h > infoSource.height)
            h = infoSource.height - sy;
    }
    // The same clipping from the destination's side. The source's right edge sx + w does not
    // change here, because one grows by what the other loses, so the check against the source size
    // above still holds.
    if (dx < 0)
    {
        sx -= dx;
        w += dx;
        dx = 0;
    }
    if (dy < 0)
    {
        sy -= dy;
        h += dy;
        dy = 0;
    }
    if (dx + w > infoTarget.width)
        w = infoTarget.width - dx;
    if (dy + h > infoTarget.height)
        h = infoTarget.height - dy;
    if (w <= 0 || h <= 0)
        return 3;

    const bool bExtra =
        (mask & GL_COLOR_BUFFER_BIT) != 0 && m_multiTargets.GetLength() != 0 && pFrom->m_multiTargets.GetLength() != 0;
    // A colour blit writes to all enabled draw buffers, so with the extra targets attached they
    // would receive the main picture. They come off both sides first and are copied one by one
    // further down.
    if (bExtra)
    {
        pFrom->m_frameBuffer.DetachExtraTargets();
        m_frameBuffer.DetachExtraTargets();
    }
    // A texture shared by both renderers is not blitted onto itself. Two renderers without a depth
    // texture compare equal as well, which drops the depth copy. If nothing is left in the mask,
    // the main blit is skipped and the call still succeeds.
    if (pFrom->m_pColorTexture == m_pColorTexture)
        mask &= ~GL_COLOR_BUFFER_BIT;
    if (pFrom->m_pDepthTexture == m_pDepthTexture)
        mask &= ~GL_DEPTH_BUFFER_BIT;
    const GLint x0 = (GLint)sx, y0 = (GLint)sy, x1 = (GLint)(sx + w), y1 = (GLint)(sy + h);
    const GLint u0 = (GLint)dx, v0 = (GLint)dy, u1 = (GLint)(dx + w), v1 = (GLint)(dy + h);
    if (mask != 0)
    {
        GL::glBindFramebuffer(GL_READ_FRAMEBUFFER, pFrom->m_frameBuffer.GetFrameBufferName());
        CheckGLError("GL_READ_FRAMEBUFFER(GL_READ_FRAMEBUFFER)");
        GL::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_frameBuffer.GetFrameBufferName());
        CheckGLError("GL_READ_FRAMEBUFFER(GL_DRAW_FRAMEBUFFER)");
        // GL requires GL_NEAREST once depth is part of a blit; as both rectangles have the same
        // size, no scaling takes place anyway.
        GL::glBlitFramebuffer(x0, y0, x1, y1, u0, v0, u1, v1, mask, GL_NEAREST);
        CheckGLError("glBlitFramebuffer()");
        m_flagDrawn = true;
    }
    if (bExtra)
    {
        KGLOpenGLContext *pContext = CurrentContext();
        // Extra targets are paired by index up to the shorter list; with 3 here and 2 in the
        // source, the third keeps its contents.
        const uint32_t n = m_multiTargets.GetLength() < pFrom->m_multiTargets.GetLength()
                               ? m_multiTargets.GetLength()
                               : pFrom->m_multiTargets.GetLength();
        for (uint32_t i = 0; i < n; ++i)
        {
            KGLOpenGLTextureBuffer *pS = TextureOf(pFrom->m_multiTargets[i]);
            KGLOpenGLTextureBuffer *pD = TextureOf(m_multiTargets[i]);
            if (pS == nullptr || pD == nullptr || pS == pD || pContext == nullptr)
                continue;
            // Each pair borrows the main colour attachment of the two frame buffers, which is why
            // both renderers must get their own targets back after the loop.
            pFrom->m_frameBuffer.SetRenderTarget(pS, nullptr);
            m_frameBuffer.SetRenderTarget(pD, nullptr);
            GL::glBindFramebuffer(GL_READ_FRAMEBUFFER, pFrom->m_frameBuffer.GetFrameBufferName());
            CheckGLError("GL_READ_FRAMEBUFFER(GL_READ_FRAMEBUFFER)");
            GL::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_frameBuffer.GetFrameBufferName());
            CheckGLError("GL_READ_FRAMEBUFFER(GL_DRAW_FRAMEBUFFER)");
            GL::glBlitFramebuffer(x0, y0, x1, y1, u0, v0, u1, v1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            CheckGLError("glBlitFramebuffer()");
            m_flagDrawn = true;
        }
        pFrom->RebindOwnTargets();
        RebindOwnTargets();
    }
    GL::glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    CheckGLError("GL_READ_FRAMEBUFFER(GL_READ_FRAMEBUFFER,0)");
    GL::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    CheckGLError("GL_READ_FRAMEBUFFER(GL_DRAW_FRAMEBUFFER,0)");
    // The blits bind frame buffers directly, not through the context, so this renderer's own is
    // bound through it again for the drawing that follows.
    if (KGLOpenGLContext *pContext = CurrentContext())
        pContext->BindFrameBuffer(&m_frameBuffer);
    return 0;
}

//
// Parallax and stereo frame buffers
//

void K3DOpenGLDirectlyRenderer::SetStereoFrameBuffers(uint32_t frameBuffer0, uint32_t frameBuffer1,
                                                      const int32_t *pSourceRect, const int32_t *pDestinationRect)
{
    m_flagStereoFrameBuffers = true;
    m_nStereoFrameBuffers[0] = frameBuffer0;
    m_nStereoFrameBuffers[1] = frameBuffer1;
    for (int i = 0; i < 4; ++i)
    {
        // The values are copied, so the caller's arrays may go away after the call. A null
        // rectangle is stored as zeros, which gives an empty area in the blit made by Finish.
        m_stereoSource[i] = pSourceRect != nullptr ? pSourceRect[i] : 0;
        m_stereoDestination[i] = pDestinationRect != nullptr ? pDestinationRect[i] : 0;
    }
    // With stereo targets already in use the buffer for the present view is chosen at once;
    // otherwise SelectParallaxView does it later.
    if (m_flagStereoTargets)
        m_nCurrentStereoFrameBuffer = m_nStereoFrameBuffers[m_nParallaxView == 1 ? 1 : 0];
}

void K3DOpenGLDirectlyRenderer::ClearStereoFrameBuffers()
{
    m_flagStereoFrameBuffers = false;
    // Zero makes Finish skip the stereo blit. The rectangles keep their old values, which are not
    // read again until SetStereoFrameBuffers replaces them.
    m_nCurrentStereoFrameBuffer = 0;
    m_nStereoFrameBuffers[0] = m_nStereoFrameBuffers[1] = 0;
}

int K3DOpenGLDirectlyRenderer::SelectParallaxView(int view)
{
    // The old view is finished before the base switches, while the current stereo frame buffer and
    // target still belong to it. Done later, its picture would be delivered as the new view.
    // Selecting the same view again skips this.
    if (m_flagStereoTargets && view != m_nParallaxView)
        Finish();
    const int nResult = K3DRenderParameterContext::SelectParallaxView(view);
    if (m_flagStereoFrameBuffers && m_flagStereoTargets && view != stereoViewAuto)
        m_nCurrentStereoFrameBuffer = m_nStereoFrameBuffers[view == 1 ? 1 : 0];
    if (view == stereoViewLeft)
    {
        if (!(m_flagStereoTargets && m_pStereoImages[1] != nullptr))
        {
            glDrawBuffer(GL_BACK_LEFT);
            CheckGLError("glDrawBuffer(GL_BACK_LEFT)");
        }
    }
    else if (view == stereoViewRight)
    {
        if (!(m_flagStereoTargets && m_pStereoImages[0] != nullptr))
        {
            glDrawBuffer(GL_BACK_RIGHT);
            CheckGLError("glDrawBuffer(GL_BACK_RIGHT)");
        }
    }
    else if (view == stereoViewAuto && m_pColorTexture == nullptr)
    {
        // GL_BACK names a buffer of the window and is an error for a frame buffer object, so it is
        // restored just when no texture target is attached.
        glDrawBuffer(GL_BACK);
        CheckGLError("glDrawBuffer(GL_BACK)");
    }
    return nResult;
}

//
// Optional features
//

int32_t K3DOpenGLDirectlyRenderer::SetOptionalFeature(int32_t nFeature, int32_t nParam, const void *pBlock,
                                                      uint32_t nBlockSize)
{
    // The base checks and stores the value first; any result of its own other than 0 is returned
    // as it is, and GL stays untouched.
    const int32_t nResult = K3DRenderParameterContext::SetOptionalFeature(nFeature, nParam, pBlock, nBlockSize);
    if (nResult != 0)
        return nResult;
    switch (nFeature)
    {
    case featureSRGB:
        if (nParam != 0)
        {
            glEnable(GL_FRAMEBUFFER_SRGB);
            CheckGLError("glEnable(GL_FRAMEBUFFER_SRGB)");
        }
        else
        {
            glDisable(GL_FRAMEBUFFER_SRGB);
            CheckGLError("glDisable(GL_FRAMEBUFFER_SRGB)");
        }
        break;
    case featureEnvMap:
        if (m_flag3DMode)
            ApplyEnvironmentMapping();
        break;
    case featureOffsetBorder:
        if (m_flag3DMode)
            ApplyBorderParameters();
        break;
    case featureFaceCulling:
    case featureDepthMask:
    case featureBlendOperation:
        RefreshShaderOverrides();
        break;
    case featureContextSet: {
        // A shader of another class becomes null through the cast, and the stored pointer is
        // replaced too, so the stored set and m_pCustomShader agree. Outside 3D mode the new
        // shader is just remembered, as Begin3DRenderer selects it.
        KGLOpenGLCustomShader *pCustom = KSystem::TypedCast<KGLOpenGLCustomShader>(m_ocsCurrent.pShader);
        m_ocsCurrent.pShader = pCustom;
        if (pCustom != m_pCustomShader)
        {
            m_pCustomShader = pCustom;
            if (m_flag3DMode)
                SelectShader(GetShadingFlag());
        }
        if (m_flag3DMode)
            ApplyBorderParameters();
        RefreshShaderOverrides();
        // GL rejects sizes of 0 or less, so these mean the default of 1: 0 and -2 both give 1,
        // while 2.5 is passed on.
        glPointSize(m_ocsCurrent.pointSize > 0 ? m_ocsCurrent.pointSize : 1.0f);
        glLineWidth(m_ocsCurrent.lineWidth > 0 ? m_ocsCurrent.lineWidth : 1.0f);
        break;
    }
    case featurePointSize:
        glPointSize(m_ocsCurrent.pointSize > 0 ? m_ocsCurrent.pointSize : 1.0f);
        CheckGLError("glPointSize");
        break;
    case featureLineWidth:
        glLineWidth(m_ocsCurrent.lineWidth > 0 ? m_ocsCurrent.lineWidth : 1.0f);
        CheckGLError("glLineWidth");
        break;
    default:
        return -1;
    }
    return 0;
}

//
// Capacity
//

int K3DOpenGLDirectlyRenderer::GetRenderingCapacity(void *pCapacity)
{
    if (pCapacity == nullptr)
        return 3;
    // The answer is built in a local block and copied out whole at the end, so the caller's buffer
    // must hold 32 words, that is 128 bytes. Words not set below are returned as 0.
    uint32_t words[32] = {};
    words[2] = 1;
    words[3] = 0;
    words[4] = 256;
    KGLOpenGLContext *pContext = CurrentContext();
    // On a thread without a current context the first one of the chain answers; without any
    // context just the defaults above are reported.
    if (pContext == nullptr)
        pContext = KGLOpenGLContext::GetChainFirst();
    if (pContext != nullptr)
    {
        words[5] = (uint32_t)pContext->GetMaxTextureSize();
        words[6] = (uint32_t)pContext->GetTextureImageUnits();
        words[7] = 8;
        words[8] = 0;
        const int32_t nUnits = pContext->GetTextureImageUnits();
        if (g_glFrameBufferObject && pContext->HasDepthTexture())
            words[9] |= 1;
        if (pContext->HasNonPowerOfTwo())
            words[9] |= 2;
        if (g_glMultitexture && nUnits >= 2)
            words[9] |= 4;
        if (g_glBufferObject)
            words[9] |= 8;
        if (g_glShader)
        {
            // Bit 0 was set for the case without shaders. With shaders it has to be earned again,
            // by the default shader for 2 being available.
            words[2] &= ~1u;
            KGLOpenGLDefaultShader *pGouraud =
                KSystem::TypedCast<KGLOpenGLDefaultShader>(pContext->GetDefaultShaderExact(2));
            KGLOpenGLDefaultShader *pPhong =
                KSystem::TypedCast<KGLOpenGLDefaultShader>(pContext->GetDefaultShaderExact(4));
            if (pGouraud != nullptr)
            {
                words[2] |= 1;
                words[7] = (uint32_t)pGouraud->GetFeatureState().maxLight;
            }
            if (pPhong != nullptr)
            {
                words[2] |= 2;
                words[9] |= 0x100;
                if (pContext->HasDepthTexture() && nUnits > 1)
                {
                    words[2] |= 0x100;
                    // Five or more texture units allow two shadow maps, two to four allow one, and
                    // the shader's own limit caps that: 8 units with a limit of 1 report 1.
                    uint32_t nMaps = nUnits >= 5 ? 2 : 1;
                    if (nMaps > pPhong->GetFeatureState().shadowMapping)
                        nMaps = pPhong->GetFeatureState().shadowMapping;
                    words[8] = nMaps;
                }
                if (pContext->HasGeometryShader())
                    words[9] |= 0x300;
                // This comes after the assignment for the other shader, so when both exist the
                // light count of this one is reported.
                words[7] = (uint32_t)pPhong->GetFeatureState().maxLight;
            }
        }
    }
    std::memcpy(pCapacity, words, sizeof words);
    return 0;
}

} // namespace KovaraGL
