// The OpenGL display: quad-buffered stereo, view 0 into the right back
// buffer and view 1 into the left one.  A context without stereo buffers
// shows view 1 alone in its mono back buffer: drawing to GL_BACK_RIGHT there
// fails with an error that would stay pending in the context.
#include "legacy/display/n3d_stereo_display.h"

#include "base/nsl_win32.h"
#include "kernels/ngl_image_draw_context.h"

#include <GL/gl.h>
#include <GL/glu.h>

#include <cstring>

namespace {

constexpr GLenum kBGRA = GL_BGRA_EXT;

// Clears every pending error; true when there was one.
bool TakeErrors()
{
    // Several errors may be pending, hence the loop; the bound of 32 ends it even if glGetError
    // keeps returning an error, as it may without a current context.
    bool any = false;
    for (int i = 0; i < 32 && glGetError() != GL_NO_ERROR; ++i)
        any = true;
    return any;
}

} // namespace

N3DStereoDisplayOpenGL::N3DStereoDisplayOpenGL()
    : m_pContext(nullptr), m_hDC(nullptr), m_hGLRC(nullptr), m_pBuffer{nullptr, nullptr}, m_texture{0, 0}, m_size{0, 0},
      m_fStraight(false), m_fScaling(false), m_fStereo(false)
{}

N3DStereoDisplayOpenGL::~N3DStereoDisplayOpenGL()
{
    DetachWindow();
    for (NGL_IMAGE_INFO *&pBuffer : m_pBuffer)
    {
        if (pBuffer != nullptr)
            nglReleaseImageBuffer(pBuffer);
        pBuffer = nullptr;
    }
    n3dsReleaseContext(m_pContext);
}

// Asks the context current on this thread, so the caller makes one current first; without one, or
// when the query itself raises an error, the answer is mono. Older errors are dropped first so
// that they are not taken for the query's own.
bool N3DStereoDisplayOpenGL::IsStereoContext()
{
    if (wglGetCurrentContext() == nullptr)
        return false;
    TakeErrors();
    GLboolean stereo = GL_FALSE;
    glGetBooleanv(GL_STEREO, &stereo);
    if (TakeErrors())
        return false;
    return stereo != GL_FALSE;
}

int32_t N3DStereoDisplayOpenGL::AttachWindow(HWND__ *hWnd)
{
    // Tested before DetachWindow, so a bad handle (5) leaves an earlier attachment in place; any
    // later failure (1) leaves none.
    if (hWnd == nullptr || !::IsWindow(hWnd))
        return 5;
    DetachWindow();
    m_hDC = ::GetDC(hWnd);
    if (m_hDC == nullptr)
        return 1;
    // Set as soon as there is a device context: DetachWindow releases that context only when both
    // handles are set, and the failure paths below rely on it.
    m_hWnd = hWnd;
    PIXELFORMATDESCRIPTOR pfd;
    std::memset(&pfd, 0, sizeof(pfd));
    pfd.nSize = sizeof(pfd);
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER | PFD_STEREO;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 32;
    pfd.cDepthBits = 32;
    pfd.cStencilBits = 32;
    // PFD_STEREO is only a wish: ChoosePixelFormat returns the nearest format, which may lack
    // stereo buffers. The finished context is therefore asked below.
    const int format = ::ChoosePixelFormat(m_hDC, &pfd);
    if (format == 0 || !::SetPixelFormat(m_hDC, format, &pfd) ||
        ::DescribePixelFormat(m_hDC, format, sizeof(pfd), &pfd) == 0)
    {
        DetachWindow();
        return 1;
    }
    m_hGLRC = wglCreateContext(m_hDC);
    if (m_hGLRC == nullptr)
    {
        DetachWindow();
        return 1;
    }
    m_fStereo = false;
    if (wglMakeCurrent(m_hDC, m_hGLRC))
    {
        m_fStereo = IsStereoContext();
        wglMakeCurrent(nullptr, nullptr);
    }
    return 0;
}

int32_t N3DStereoDisplayOpenGL::DetachWindow()
{
    // Texture names die with their context. They are zeroed so that UploadTexture generates new
    // ones in the next context instead of binding stale numbers.
    if (m_hGLRC != nullptr)
    {
        if (wglGetCurrentContext() == m_hGLRC)
            wglMakeCurrent(nullptr, nullptr);
        wglDeleteContext(m_hGLRC);
        m_hGLRC = nullptr;
        m_texture[0] = m_texture[1] = 0;
    }
    if (m_hDC != nullptr && m_hWnd != nullptr)
        ::ReleaseDC(m_hWnd, m_hDC);
    m_hDC = nullptr;
    m_hWnd = nullptr;
    return 0;
}

// The buffers are replaced, not resized, so their pictures are lost. The size is read from the
// first buffer and is 0 when that one could not be made; 1 reports that either is missing.
int32_t N3DStereoDisplayOpenGL::SetSize(int32_t, int32_t, int32_t nWidth, int32_t nHeight, int32_t)
{
    for (NGL_IMAGE_INFO *&pBuffer : m_pBuffer)
    {
        if (pBuffer != nullptr)
            nglReleaseImageBuffer(pBuffer);
        pBuffer = nglCreateImageBuffer(NGL_FORMAT_RGB, nWidth, nHeight, 32, 0);
    }
    m_size[0] = m_pBuffer[0] != nullptr ? m_pBuffer[0]->width : 0;
    m_size[1] = m_pBuffer[0] != nullptr ? m_pBuffer[0]->height : 0;
    return m_pBuffer[0] != nullptr && m_pBuffer[1] != nullptr ? 0 : 1;
}

// Returns 5 without an attached window and 1 when the context cannot be made current. On success
// the context stays current until DrawBoth lets it go. GL_BACK selects both back buffers of a
// stereo context, so one clear serves both eyes.
int32_t N3DStereoDisplayOpenGL::BeginFrame()
{
    if (m_hDC == nullptr || m_hGLRC == nullptr)
        return 5;
    if (!wglMakeCurrent(m_hDC, m_hGLRC))
        return 1;
    TakeErrors();
    glDrawBuffer(GL_BACK);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    return 0;
}

void N3DStereoDisplayOpenGL::SetUpProjection(int32_t w, int32_t h)
{
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // With a 90 degree field of view and the eye h/2 away, the plane z = 0 shows h units over h
    // pixels, so one unit is one pixel. For h = 600 the eye stands at z = 300 and sees y from -300
    // to 300.
    gluPerspective(90.0, h > 0 ? double(w) / double(h) : 1.0, 1.0, 10000.0);
    glViewport(0, 0, w, h);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    gluLookAt(0.0, 0.0, h / 2.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0);
    // The raster position at the picture's bottom-left corner.  The corner
    // of the client area lies on the edge of the view volume, where a
    // raster position may be clipped away, so the position is set at the
    // centre and moved from there in window pixels.
    double x = -w / 2.0;
    double y = -h / 2.0;
    if (m_fHasDestination)
    {
        x = -w / 2.0 + m_ptDestination.x;
        // Destination y runs down and GL y runs up. In a client area 600 high, a destination at y
        // 100 that is 200 high gives 600 - 200 - 100 - 300 = 0: its bottom edge lies on the centre
        // line.
        y = double(h) - m_sizeDestination[1] - m_ptDestination.y - h / 2.0;
    }
    glRasterPos3f(0.0f, 0.0f, 0.0f);
    glBitmap(0, 0, 0.0f, 0.0f, GLfloat(x), GLfloat(y), nullptr);
}

int32_t N3DStereoDisplayOpenGL::UploadTexture(int32_t i, const uint8_t *pBottomLine)
{
    // Older errors are dropped so that the result tells of this upload alone. The texture stays
    // bound for the quad DrawEye draws next.
    TakeErrors();
    if (m_texture[i] == 0)
        glGenTextures(1, &m_texture[i]);
    glBindTexture(GL_TEXTURE_2D, m_texture[i]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, m_size[0], m_size[1], 0, kBGRA, GL_UNSIGNED_BYTE, pBottomLine);
    return TakeErrors() ? 1 : 0;
}

int32_t N3DStereoDisplayOpenGL::DrawEye(int32_t i, const uint8_t *pBottomLine, int32_t w, int32_t h)
{
    // Skipping view 0 counts as success; otherwise DrawBoth would report a failure for each mono
    // frame.
    if (!m_fStereo && i == 0)
        return 0;
    TakeErrors();
    glDrawBuffer(i == 0 ? GL_BACK_RIGHT : GL_BACK_LEFT);
    // A buffer the context does not have: the eye is reported, never drawn
    // into whatever buffer was selected before.
    if (TakeErrors())
        return 1;
    // When the upload fails, the picture is still drawn, pixel for pixel from the raster position
    // SetUpProjection set, but unscaled.
    if (!m_fScaling || UploadTexture(i, pBottomLine) != 0)
    {
        glDrawPixels(m_size[0], m_size[1], kBGRA, GL_UNSIGNED_BYTE, pBottomLine);
        return 0;
    }
    float left = -w / 2.0f;
    float right = w / 2.0f;
    float bottom = -h / 2.0f;
    float top = h / 2.0f;
    if (m_fHasDestination)
    {
        left = -w / 2.0f + float(m_ptDestination.x);
        right = left + float(m_sizeDestination[0]);
        top = h / 2.0f - float(m_ptDestination.y);
        bottom = top - float(m_sizeDestination[1]);
    }
    // The default minifying filter needs mipmaps and only level 0 is loaded; without this line the
    // texture would be incomplete and not be applied.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glEnable(GL_TEXTURE_2D);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    glBegin(GL_QUADS);
    // The first line in memory is the picture's bottom one and lies at t = 0, so t = 1 belongs to
    // the top edge.
    glTexCoord2f(0.0f, 1.0f);
    glVertex3f(left, top, 0.0f);
    glTexCoord2f(1.0f, 1.0f);
    glVertex3f(right, top, 0.0f);
    glTexCoord2f(1.0f, 0.0f);
    glVertex3f(right, bottom, 0.0f);
    glTexCoord2f(0.0f, 0.0f);
    glVertex3f(left, bottom, 0.0f);
    glEnd();
    glDisable(GL_TEXTURE_2D);
    return 0;
}

// Both eyes of one frame on the current context, then the context is let
// go; 1 when the frame left a GL error.
int32_t N3DStereoDisplayOpenGL::DrawBoth(const uint8_t *const *ppBottomLines)
{
    RECT client = {0, 0, 0, 0};
    ::GetClientRect(m_hWnd, &client);
    const int32_t w = client.right - client.left;
    const int32_t h = client.bottom - client.top;
    SetUpProjection(w, h);
    bool failed = false;
    // DrawEye stands left of the ||, so the second eye is drawn even when the first one failed.
    for (int32_t i = 0; i < 2; ++i)
        failed = DrawEye(i, ppBottomLines[i], w, h) != 0 || failed;
    failed = TakeErrors() || failed;
    wglMakeCurrent(nullptr, nullptr);
    return failed ? 1 : 0;
}

int32_t N3DStereoDisplayOpenGL::DrawViews(uint32_t nFlags, int32_t x, int32_t y, const N3DS_VIEW_IMAGE *const *ppViews,
                                          int32_t nCount)
{
    if (ppViews == nullptr || nCount < 1 || nCount > 2)
        return 2;
    RECT client = {0, 0, 0, 0};
    if (m_hWnd != nullptr)
        ::GetClientRect(m_hWnd, &client);
    const int32_t destW = m_fHasDestination ? m_sizeDestination[0] : client.right - client.left;
    const int32_t destH = m_fHasDestination ? m_sizeDestination[1] : client.bottom - client.top;
    m_fScaling = destW != m_size[0] || destH != m_size[1];

    // A straight frame goes from the caller's memory to OpenGL without the copy into m_pBuffer.
    // That takes whole, unshifted 32-bit views of exactly the buffer's size, stored bottom line
    // first and without gaps.
    bool straight = x == 0 && y == 0 && (nFlags & 0x03) == 0x03;
    for (int32_t i = 0; i < nCount && straight; ++i)
    {
        const N3DS_VIEW_IMAGE *v = ppViews[i];
        straight = v != nullptr && (v->flags & N3DS_VIEW_IMAGE::kPixels) != 0 && v->pixels != nullptr &&
                   v->bitsPerPixel == 32 && v->width == m_size[0] && v->height == m_size[1] &&
                   v->pitch == -4 * v->width &&
                   ((v->flags & N3DS_VIEW_IMAGE::kSubRect) == 0 ||
                    (v->subX == 0 && v->subY == 0 && v->subWidth == v->width && v->subHeight == v->height));
    }
    if (straight)
    {
        const int32_t result = BeginFrame();
        if (result != 0)
            return result;
        const uint8_t *lines[2];
        for (int32_t i = 0; i < 2; ++i)
        {
            const N3DS_VIEW_IMAGE *v = ppViews[i < nCount ? i : nCount - 1];
            // The pitch is negative here, so the bottom line lies lowest in memory. For 640 x 480
            // the pitch is -2560 and the start lies 479 * 2560 = 1226240 bytes before pixels.
            lines[i] = v->pixels + int64_t(v->height - 1) * v->pitch;
        }
        m_fStraight = true;
        return DrawBoth(lines);
    }
    for (int32_t i = 0; i < 2; ++i)
    {
        if (m_pBuffer[i] == nullptr)
            return 5;
        NGL_IMAGE_VIEW view;
        if (!n3dsViewToImage(ppViews[i < nCount ? i : nCount - 1], &view))
            return 2;
        // Drawn upside down into the top-down buffer, the buffer's memory
        // starts with the picture's bottom line, as OpenGL reads pixels.
        nglFlipImageVertical(view.Info());
        n3dsDrawImage(n3dsContext(m_pContext), m_pBuffer[i], view.Info(), x, y, nullptr);
    }
    return 0;
}

int32_t N3DStereoDisplayOpenGL::Present(uint32_t)
{
    int32_t result = 0;
    if (!m_fStraight)
    {
        if (m_pBuffer[0] == nullptr || m_pBuffer[1] == nullptr)
            return 5;
        result = BeginFrame();
        if (result != 0)
            return result;
        const uint8_t *lines[2] = {m_pBuffer[0]->pixels, m_pBuffer[1]->pixels};
        result = DrawBoth(lines);
    }
    // The swap needs only the device context, so it works although DrawBoth has let the GL context
    // go. It also follows a failed draw, whose result is still returned.
    m_fStraight = false;
    if (m_hDC != nullptr)
        wglSwapLayerBuffers(m_hDC, WGL_SWAP_MAIN_PLANE);
    return result;
}
