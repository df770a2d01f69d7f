// The view state of an OpenGL renderer: layout, viewport, projections,
// depth conversions and screen transforms.
#include "base/nsl_win32.h"

#include <GL/gl.h>

#include "common/kovaragl/opengl/kgl_opengl_view_state.h"

#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_shader_program.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include <xmmintrin.h>

namespace KovaraGL {

namespace {

// Fits a content area into a window with its proportions kept, turned a quarter when allowed, and
// derives from that fit the GL viewport, the projection bounds and the point transforms.
// UpdateLayout only computes; ApplyViewport hands a rectangle to OpenGL and stores the offset. The
// projections built here read that state, and every projection setter ends in UploadProjection,
// which keeps the two terms the depth conversions use. The order is therefore layout, viewport,
// projection, depth conversion.
K3DScreenTransform ScreenOf(const KGLAffine &affine)
{
    return K3DScreenTransform{affine.a11, affine.a21, affine.a12, affine.a22, affine.a13, affine.a23};
}

// The four formulas, each over the array in steps of 16, then 4, then 1;
// every step makes the same single-precision operations in the same order
// as the element formula, so the results agree bit for bit.  A depth-buffer
// value d (0 at the near plane, 1 at the far one) is the projected z
// n = 2 d - 1 of the projection's terms p and q.
enum class Formula
{
    OrthoToView,       // (n - q) / p
    PerspectiveToView, // q / (n - p)
    OrthoToDepth,      // (p v + q + 1) / 2
    PerspectiveToDepth // ((p v + q) / v + 1) / 2
};

// Maps depth 0..1 to projected z -1..1, for example 0.25 to -0.5; WindowDepth is its inverse.
inline __m128 ProjectedZ(__m128 d)
{
    return _mm_sub_ps(_mm_mul_ps(d, _mm_set1_ps(2.0f)), _mm_set1_ps(1.0f));
}

inline __m128 WindowDepth(__m128 n)
{
    return _mm_mul_ps(_mm_add_ps(n, _mm_set1_ps(1.0f)), _mm_set1_ps(0.5f));
}

template <Formula F> inline __m128 Apply(__m128 x, __m128 p, __m128 q)
{
    if constexpr (F == Formula::OrthoToView)
        return _mm_div_ps(_mm_sub_ps(ProjectedZ(x), q), p);
    else if constexpr (F == Formula::PerspectiveToView)
        return _mm_div_ps(q, _mm_sub_ps(ProjectedZ(x), p));
    else if constexpr (F == Formula::OrthoToDepth)
        return WindowDepth(_mm_add_ps(_mm_mul_ps(p, x), q));
    else
        return WindowDepth(_mm_div_ps(_mm_add_ps(_mm_mul_ps(p, x), q), x));
}

// Each block is loaded in full before it is stored, so pDestination may equal pSource, as in
// ConvertImage; with a shifted overlap, values already converted could be read again. A count of
// 23 is done as 16, then 4, then 3 single values.
template <Formula F> void ConvertRun(float *pDestination, const float *pSource, uint32_t count, float p, float q)
{
    const __m128 vp = _mm_set1_ps(p);
    const __m128 vq = _mm_set1_ps(q);
    uint32_t i = 0;
    for (; i + 16 <= count; i += 16)
    {
        const __m128 a = Apply<F>(_mm_loadu_ps(pSource + i), vp, vq);
        const __m128 b = Apply<F>(_mm_loadu_ps(pSource + i + 4), vp, vq);
        const __m128 c = Apply<F>(_mm_loadu_ps(pSource + i + 8), vp, vq);
        const __m128 d = Apply<F>(_mm_loadu_ps(pSource + i + 12), vp, vq);
        _mm_storeu_ps(pDestination + i, a);
        _mm_storeu_ps(pDestination + i + 4, b);
        _mm_storeu_ps(pDestination + i + 8, c);
        _mm_storeu_ps(pDestination + i + 12, d);
    }
    for (; i + 4 <= count; i += 4)
        _mm_storeu_ps(pDestination + i, Apply<F>(_mm_loadu_ps(pSource + i), vp, vq));
    // _mm_load_ss zeroes the upper three lanes, and _mm_store_ss drops whatever the formula makes
    // of them, so the tail stays inside both arrays.
    for (; i < count; ++i)
        _mm_store_ss(pDestination + i, Apply<F>(_mm_load_ss(pSource + i), vp, vq));
}

void Convert(bool bToView, bool bOrthographic, float *pDestination, const float *pSource, uint32_t count, float p,
             float q)
{
    if (bToView)
    {
        if (bOrthographic)
            ConvertRun<Formula::OrthoToView>(pDestination, pSource, count, p, q);
        else
            ConvertRun<Formula::PerspectiveToView>(pDestination, pSource, count, p, q);
    }
    else if (bOrthographic)
        ConvertRun<Formula::OrthoToDepth>(pDestination, pSource, count, p, q);
    else
        ConvertRun<Formula::PerspectiveToDepth>(pDestination, pSource, count, p, q);
}

} // namespace

// The layout is not computed here but by the first call that reaches UpdateLayout. The depth terms
// stay 0 until UploadProjection runs, so the depth conversions have no meaning before that.
KGLOpenGLViewState::KGLOpenGLViewState()
    : windowWidth(800), windowHeight(480), contentWidth(640),
      contentHeight(480), viewport{0, 0, 640, 480}, subViewport{0, 0, 0, 0}, offset{0, 0}, screen{0, 640, 480, 0},
      allowRotation(false), rotated(false), customViewport(false), explicitDepthRange(false), orthographic(false),
      nearZ(10.0f), farZ(100000.0f), projectionValid(false), depthScale(0), depthOffset(0)
{
    toWindow.SetIdentity();
    fromWindow.SetIdentity();
    screenRotation.SetIdentity();
    subViewportMap.SetIdentity();
}

//
// Layout
//

void KGLOpenGLViewState::SetWindowSize(int32_t width, int32_t height)
{
    windowWidth = width;
    windowHeight = height;
    UpdateLayout();
}

void KGLOpenGLViewState::SetContentSize(int32_t width, int32_t height)
{
    contentWidth = width;
    contentHeight = height;
    UpdateLayout();
}

void KGLOpenGLViewState::DisableRotation()
{
    allowRotation = false;
    UpdateLayout();
}

// Sends nothing to OpenGL: the next projection built here picks the range up, the orthographic
// ones in place of their default limits.
void KGLOpenGLViewState::SetDepthRange(float zNear, float zFar)
{
    explicitDepthRange = true;
    nearZ = zNear;
    farZ = zFar;
}

// Window 800 x 480 with content 640 x 480: 800 * 480 = 384000 exceeds 480 * 640 = 307200, so the
// height limits, the width is 480 * 640 / 480 = 640 and x is (800 - 640) / 2 = 80. The bounds in
// screen go back to the whole content, so a custom rectangle must be applied again afterwards.
void KGLOpenGLViewState::UpdateLayout()
{
    // Both content sides are divisors below, so they are kept at 1 or more.
    if (contentWidth < 1)
        contentWidth = 1;
    if (contentHeight < 1)
        contentHeight = 1;
    int32_t w = windowWidth;
    int32_t h = windowHeight;
    // Turns only if one of the two is strictly wider than high and the other strictly higher than
    // wide; a square one stays upright.
    rotated = allowRotation && ((contentWidth > contentHeight && w < h) || (contentWidth < contentHeight && w > h));
    if (rotated)
    {
        const int32_t t = w;
        w = h;
        h = t;
    }
    // 64-bit products: window sides times content sides can pass 2^31.
    int32_t x, y, width, height;
    // Compares w / h with contentWidth / contentHeight by cross multiplication, free of rounding.
    // Equal proportions come here and fill the window exactly.
    if ((int64_t)w * contentHeight <= (int64_t)h * contentWidth)
    {
        width = w;
        height = (int32_t)((int64_t)w * contentHeight / contentWidth);
        x = 0;
        y = (h - height) / 2;
    }
    else
    {
        height = h;
        width = (int32_t)((int64_t)h * contentWidth / contentHeight);
        x = (w - width) / 2;
        y = 0;
    }
    // The integer division above can drop part of a pixel, so each scale is taken from its final
    // side and the two may differ slightly.
    const float sx = (float)width / (float)contentWidth;
    const float sy = (float)height / (float)contentHeight;
    if (!rotated)
    {
        viewport[0] = x;
        viewport[1] = y;
        viewport[2] = width;
        viewport[3] = height;
        toWindow = KGLAffine{sx, 0, 0, sy, 0, 0};
        screenRotation.SetIdentity();
        screen[1] = (float)contentWidth;
        screen[2] = (float)contentHeight;
    }
    else
    {
        // The fit was made with the window sides swapped, so they are swapped back here. Window
        // 480 x 800 with content 640 x 480 gives the viewport 0, 80, 480, 640.
        viewport[0] = y;
        viewport[1] = x;
        viewport[2] = height;
        viewport[3] = width;
        // KGLAffine takes its values column by column: a11, a21, a12, a22, a13, a23. Content (x,
        // y) goes to (height - sy * y, sx * x); with the sizes above, (0, 0) lands on (480, 0) and
        // (640, 480) on (0, 640).
        toWindow = KGLAffine{0, sx, -sy, 0, (float)height, 0};
        screenRotation = KGLAffine{0, 1, -1, 0, (float)contentHeight, 0};
        screen[1] = (float)contentHeight;
        screen[2] = (float)contentWidth;
    }
    screen[0] = 0;
    screen[3] = 0;
    fromWindow.SetInverseOf(toWindow);
}

// A null rectangle, or one equal to the whole content, selects the fitted viewport; any other goes
// to OpenGL as given, without the layout's scale. A null pOffset clears the offset.
void KGLOpenGLViewState::ApplyViewport(const KGLImageRect *pRect, const float *pOffset)
{
    if (pRect == nullptr || (pRect->x == 0 && pRect->y == 0 && pRect->w == contentWidth && pRect->h == contentHeight))
    {
        glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
        CheckGLError("glViewport");
        subViewport[0] = 0;
        subViewport[1] = 0;
        subViewport[2] = contentWidth;
        subViewport[3] = contentHeight;
        screen[0] = 0;
        screen[1] = (float)contentWidth;
        screen[2] = (float)contentHeight;
        screen[3] = 0;
        // subViewportMap keeps its old value, which is read only while customViewport is set.
        customViewport = false;
    }
    else
    {
        glViewport(pRect->x, pRect->y, pRect->w, pRect->h);
        CheckGLError("glViewport");
        customViewport = true;
        subViewport[0] = pRect->x;
        subViewport[1] = pRect->y;
        subViewport[2] = pRect->w;
        subViewport[3] = pRect->h;
        screen[0] = (float)pRect->x;
        screen[1] = (float)(pRect->x + pRect->w);
        screen[2] = (float)(pRect->y + pRect->h);
        screen[3] = (float)pRect->y;
        const float sx = (float)contentWidth / (float)pRect->w;
        const float sy = (float)contentHeight / (float)pRect->h;
        // Stretches the rectangle to the full content size. For 320 x 240 at (160, 100) in 640 x
        // 480 content, both scales are 2 and the shifts are -320 and -(480 - 340) * 2 = -280: x
        // 160..480 becomes 0..640, and y, counted from the opposite edge to pRect->y, 140..380
        // becomes 0..480.
        subViewportMap =
            KGLAffine{sx, 0, 0, sy, -(float)pRect->x * sx, -(float)(contentHeight - (pRect->y + pRect->h)) * sy};
    }
    offset[0] = pOffset != nullptr ? pOffset[0] : 0.0f;
    offset[1] = pOffset != nullptr ? pOffset[1] : 0.0f;
}

// ApplyViewport rewrites subViewport and offset, so both are copied before they are passed back to
// it.
void KGLOpenGLViewState::ReapplyViewport()
{
    const KGLImageRect rect(subViewport[0], subViewport[1], subViewport[2], subViewport[3]);
    const float saved[2] = {offset[0], offset[1]};
    // Before any viewport was applied the stored one is empty: the fit.
    ApplyViewport(rect.IsEmpty() ? nullptr : &rect, saved);
}

//
// Projections
//

void KGLOpenGLViewState::UploadProjection(KGLOpenGLShaderProgram *pShader, const K4DFloatMatrix &matrix,
                                          bool bOrthographic)
{
    if (pShader != nullptr)
        pShader->SetPerspectiveView(&matrix.m[0][0]);
    else
    {
        // OpenGL reads its matrices column by column.
        const K4DFloatMatrix columns = matrix.Transpose();
        glMatrixMode(GL_PROJECTION);
        CheckGLError("glMatrixMode(GL_PROJECTION)");
        glLoadIdentity();
        CheckGLError("glLoadIdentity");
        glMultMatrixf(&columns.m[0][0]);
        CheckGLError("glMultMatrixf");
    }
    projection = matrix;
    projectionValid = true;
    orthographic = bOrthographic;
    // Row 2 gives projected z as m[2][2] * v + m[2][3], with its x and y terms taken as zero.
    // Every depth conversion rests on these two values, so they must change together with the
    // projection.
    depthScale = matrix.m[2][2];
    depthOffset = matrix.m[2][3];
    if (KGLOpenGLContext *pContext = KGLOpenGLContext::GetCurrentContext())
        pContext->SetViewState(this);
}

// An explicit depth range replaces both zNear and the far default. The turn is passed only for a
// rotated layout, and the offset goes in negated.
void KGLOpenGLViewState::BuildOrthographic(K4DFloatMatrix &matrix, double left, double right, double bottom, double top,
                                           double zNear) const
{
    const K3DScreenTransform turn = ScreenOf(screenRotation);
    matrix.Orthographic(left, right, bottom, top, explicitDepthRange ? nearZ : zNear,
                        explicitDepthRange ? farZ : 100000.0, false, rotated ? &turn : nullptr, -offset[0], -offset[1]);
}

void KGLOpenGLViewState::SetOrthographicProjection(KGLOpenGLShaderProgram *pShader)
{
    K4DFloatMatrix matrix;
    BuildOrthographic(matrix, screen[0], screen[1], screen[2], screen[3], -100000.0);
    UploadProjection(pShader, matrix, true);
}

// Bounds are taken relative to (x0, y0) and then scaled: with the bounds 0, 640, 480, 0, centre
// (320, 240) and scale 0.5 they become -160, 160, 120, -120.
void KGLOpenGLViewState::SetOrthographicProjectionAt(KGLOpenGLShaderProgram *pShader, double x0, double y0,
                                                     double scale)
{
    K4DFloatMatrix matrix;
    BuildOrthographic(matrix, (screen[0] - x0) * scale, (screen[1] - x0) * scale, (screen[2] - y0) * scale,
                      (screen[3] - y0) * scale, -1000.0);
    UploadProjection(pShader, matrix, true);
}

// Only the horizontal values take the scale; y0, contentHeight and offset[1] go in as they are.
void KGLOpenGLViewState::SetPerspectiveProjection(KGLOpenGLShaderProgram *pShader, double x0, double y0, double focal,
                                                  double scale)
{
    const K3DScreenTransform turn = ScreenOf(screenRotation);
    const K3DScreenTransform *pTurn = rotated ? &turn : nullptr;
    const int nDepthMode = explicitDepthRange ? 1 : 0;
    K4DFloatMatrix matrix;
    if (!customViewport)
        matrix.Perspective(nDepthMode, pTurn, x0 * scale, y0, focal, contentWidth * scale, contentHeight, nearZ, farZ,
                           0, 0, offset[0] * scale, offset[1]);
    else
    {
        const KGLAffine &map = subViewportMap;
        // The centre goes through the whole map: with x' = 2 x - 320, an x0 of 400 becomes 480.
        // The matrix below then adds only the stretch, because the centre already carries the
        // shift.
        matrix.Perspective(nDepthMode, pTurn, (map.a11 * x0 + map.a13) * scale, map.a22 * y0 + map.a23, focal,
                           contentWidth * scale, contentHeight, nearZ, farZ, 0, 0, offset[0] * scale, offset[1]);
        K4DFloatMatrix linear;
        const float rows[16] = {map.a11, map.a12, 0, 0, map.a21, map.a22, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        linear.Set(rows);
        matrix.Multiply(linear);
    }
    if (pShader != nullptr)
        pShader->SetViewScale((float)x0, (float)y0, (float)focal);
    UploadProjection(pShader, matrix, false);
}

// The matrix is recorded as a perspective one, so the depth conversions divide by the view depth
// and fit only a matrix whose w equals it. The stored depth range, offset and turn are not
// applied.
void KGLOpenGLViewState::SetProjectionMatrix(KGLOpenGLShaderProgram *pShader, const K4DFloatMatrix &matrix,
                                             float viewScaleX, float viewScaleY, float viewScaleZ)
{
    if (pShader != nullptr)
        pShader->SetViewScale(viewScaleX, viewScaleY, viewScaleZ);
    UploadProjection(pShader, matrix, false);
}

void KGLOpenGLViewState::SetModelView(KGLOpenGLShaderProgram *pShader, bool bFlip)
{
    if (pShader != nullptr)
    {
        const float identity[16] = {1, 0, 0, 0, 0, bFlip ? -1.0f : 1.0f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        pShader->SetModelView(identity, false);
    }
    else
    {
        glMatrixMode(GL_MODELVIEW);
        CheckGLError("glMatrixMode(GL_MODELVIEW)");
        glLoadIdentity();
        CheckGLError("glLoadIdentity");
        if (bFlip)
        {
            glScalef(1, -1, 1);
            CheckGLError("glScalef");
        }
    }
    // Mirroring y reverses the winding of triangles on screen, so the front face switches with it,
    // or culling would remove the wrong side. Both paths need this, as it is OpenGL state outside
    // the matrix.
    glFrontFace(bFlip ? GL_CW : GL_CCW);
    CheckGLError(bFlip ? "glFrontFace(GL_CW)" : "glFrontFace(GL_CCW)");
}

//
// Depth conversions
//

float KGLOpenGLViewState::DepthToView(float depth) const
{
    // The inverse of ViewToDepth: the view depth keeps its sign, so a Z
    // image committed and read back comes out as it went in.
    const float n = depth * 2.0f - 1.0f;
    return orthographic ? (n - depthOffset) / depthScale : depthOffset / (n - depthScale);
}

// With the perspective terms 3 and -40, view 10 gives n = (30 - 40) / 10 = -1 and depth 0, while
// view 20 gives n = 1 and depth 1. DepthToView takes depth 1 back to -40 / (1 - 3) = 20.
float KGLOpenGLViewState::ViewToDepth(float view) const
{
    const float n = orthographic ? depthScale * view + depthOffset : (depthScale * view + depthOffset) / view;
    return (n + 1.0f) * 0.5f;
}

int KGLOpenGLViewState::ConvertDepthToView(float *pDestination, const float *pSource, uint32_t count) const
{
    Convert(true, orthographic, pDestination, pSource, count, depthScale, depthOffset);
    return 0;
}

int KGLOpenGLViewState::ConvertViewToDepth(float *pDestination, const float *pSource, uint32_t count) const
{
    Convert(false, orthographic, pDestination, pSource, count, depthScale, depthOffset);
    return 0;
}

// Converts in place and returns 1, with the image untouched, unless it holds packed 32-bit Z
// pixels. Rows advance by pitchLine but only width values are converted, so padding is left alone.
// An image with a buffer but no rows succeeds.
int KGLOpenGLViewState::ConvertImage(KGLImageBuffer &image, bool bToView) const
{
    if ((image.format & formatTypeMask) != formatZ || image.depth != 32 || image.pitchPixel != 4 ||
        image.ptrBuffer == nullptr || image.width < 0 || image.height < 0)
        return 1;
    uint8_t *pLine = image.ptrBuffer;
    for (int32_t y = 0; y < image.height; ++y, pLine += image.pitchLine)
    {
        float *pRow = reinterpret_cast<float *>(pLine);
        Convert(bToView, orthographic, pRow, pRow, (uint32_t)image.width, depthScale, depthOffset);
    }
    return 0;
}

int KGLOpenGLViewState::ConvertDepthImageToView(KGLImageBuffer &image) const
{
    return ConvertImage(image, true);
}

int KGLOpenGLViewState::ConvertViewImageToDepth(KGLImageBuffer &image) const
{
    return ConvertImage(image, false);
}

//
// Screen transforms
//

void KGLOpenGLViewState::GetContentToWindow(KGLAffine &affine) const
{
    // Folds ContentToWindow into one affine, so the offset must pass through the linear part while
    // the viewport origin is added after it. At scale 1 with offset 10 and viewport x 80, content
    // x 100 gives 190 either way.
    const KGLAffine &t = toWindow;
    affine = KGLAffine{t.a11,
                       t.a21,
                       t.a12,
                       t.a22,
                       t.a13 + viewport[0] + t.a11 * offset[0] + t.a12 * offset[1],
                       t.a23 + viewport[1] + t.a21 * offset[0] + t.a22 * offset[1]};
}

// The offset is added in content units before the transform, the origin in window pixels after it.
// Both coordinates are read before either is written, since a turn mixes them.
void KGLOpenGLViewState::ToWindowOf(double *pPoint, double originX, double originY) const
{
    const KGLAffine &t = toWindow;
    const double x = pPoint[0] + offset[0];
    const double y = pPoint[1] + offset[1];
    pPoint[0] = t.a11 * x + t.a12 * y + t.a13 + originX;
    pPoint[1] = t.a21 * x + t.a22 * y + t.a23 + originY;
}

// Undoes ToWindowOf in reverse order: 190 - 80 = 110 through the inverse, then minus the offset 10
// gives 100 again.
void KGLOpenGLViewState::FromWindowOf(double *pPoint, double originX, double originY) const
{
    const KGLAffine &f = fromWindow;
    const double x = pPoint[0] - originX;
    const double y = pPoint[1] - originY;
    pPoint[0] = f.a11 * x + f.a12 * y + f.a13 - offset[0];
    pPoint[1] = f.a21 * x + f.a22 * y + f.a23 - offset[1];
}

void KGLOpenGLViewState::ContentToWindow(double *pPoint) const
{
    ToWindowOf(pPoint, viewport[0], viewport[1]);
}

void KGLOpenGLViewState::WindowToContent(double *pPoint) const
{
    FromWindowOf(pPoint, viewport[0], viewport[1]);
}

// With an origin of 0 the result counts from the viewport's corner instead of the window's.
void KGLOpenGLViewState::ContentToViewport(double *pPoint) const
{
    ToWindowOf(pPoint, 0, 0);
}

void KGLOpenGLViewState::ViewportToContent(double *pPoint) const
{
    FromWindowOf(pPoint, 0, 0);
}

} // namespace KovaraGL
