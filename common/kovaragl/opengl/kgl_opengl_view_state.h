// The view state of an OpenGL renderer: how its content is laid into the
// window (an aspect-preserving fit, optionally turned by a quarter), the
// viewport last applied, the projection with its depth terms and the 2D
// transforms between content and window coordinates.
//
// The renderer that owns the record drives it; each projection set makes it
// the current context's view state, where the texture commit and read-back
// find it to turn view depths into depth-buffer values and back.
//
// The GL work (viewport, fixed-function matrices, front face) runs on the
// calling thread with its OpenGL context current.  Source file:
// win32/kovaragl/opengl/kgl_opengl_view_state.cpp (it publishes to the
// context chain).
#pragma once

#include "base/nsl_export.h"
#include "codec/kgl_affine.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "threed/math/k3d_float_matrix.h"

#include <cstdint>

namespace KovaraGL {

class KGLOpenGLShaderProgram;
struct KGLImageBuffer;

class NSL_EXPORT KGLOpenGLViewState
{
public:
    // The constructor does not run the layout; the first size change does.
    KGLOpenGLViewState();

    void SetWindowSize(int32_t width, int32_t height);
    void SetContentSize(int32_t width, int32_t height);
    void DisableRotation();
    void SetDepthRange(float zNear, float zFar);
    // The fit of the content into the window.
    void UpdateLayout();

    // With no rectangle, or the whole content, the fitted viewport; else the
    // rectangle's own.  A null offset is (0, 0).
    void ApplyViewport(const KGLImageRect *pRect, const float *pOffset);
    void ReapplyViewport();

    // Projections: with a shader through its matrix operations, without one
    // through the fixed-function projection matrix.  Each stores the matrix
    // and its depth terms and publishes the record to the current context.
    void SetOrthographicProjection(KGLOpenGLShaderProgram *pShader);
    void SetOrthographicProjectionAt(KGLOpenGLShaderProgram *pShader, double x0, double y0, double scale);
    void SetPerspectiveProjection(KGLOpenGLShaderProgram *pShader, double x0, double y0, double focal, double scale);
    void SetProjectionMatrix(KGLOpenGLShaderProgram *pShader, const K4DFloatMatrix &matrix, float viewScaleX,
                             float viewScaleY, float viewScaleZ);
    void SetModelView(KGLOpenGLShaderProgram *pShader, bool bFlip);

    // Depth-buffer values (0 to 1, as GL stores and reads them) to view
    // depths and back, through the projected z 2 d - 1 of the projection's
    // depth terms (a perspective one has the fourth row (0, 0, 1, 0)).  The
    // arrays may be the same.  The
    // image forms work in place on a 32-bit float depth image (format
    // 0x2005): 0, or 1 for any other buffer (left alone).
    int ConvertDepthToView(float *pDestination, const float *pSource, uint32_t count) const;
    int ConvertViewToDepth(float *pDestination, const float *pSource, uint32_t count) const;
    int ConvertDepthImageToView(KGLImageBuffer &image) const;
    int ConvertViewImageToDepth(KGLImageBuffer &image) const;
    // The element-by-element formulas the array forms agree with.
    float DepthToView(float depth) const;
    float ViewToDepth(float view) const;

    // Content to window with the viewport origin and the offset.
    void GetContentToWindow(KGLAffine &affine) const;
    // Points of two doubles, transformed in place; the viewport forms leave
    // the viewport origin out.
    void ContentToWindow(double *pPoint) const;
    void WindowToContent(double *pPoint) const;
    void ContentToViewport(double *pPoint) const;
    void ViewportToContent(double *pPoint) const;

    // Fields in the record's order -----------------------------------------
    int32_t windowWidth, windowHeight;
    int32_t contentWidth, contentHeight;
    int32_t viewport[4];
    int32_t subViewport[4];
    float offset[2];
    // left, right, bottom, top in content units.
    float screen[4];
    bool allowRotation;
    bool rotated;
    bool customViewport;
    bool explicitDepthRange;
    bool orthographic;
    float nearZ, farZ;
    bool projectionValid;
    // Row-major.
    K4DFloatMatrix projection;
    float depthScale, depthOffset;
    KGLAffine toWindow;
    KGLAffine fromWindow;
    KGLAffine screenRotation;
    KGLAffine subViewportMap;

private:
    // Hands the matrix to the shader or the fixed-function projection,
    // stores it and publishes the record.
    void UploadProjection(KGLOpenGLShaderProgram *pShader, const K4DFloatMatrix &matrix, bool bOrthographic);
    void BuildOrthographic(K4DFloatMatrix &matrix, double left, double right, double bottom, double top,
                           double zNear) const;
    void ToWindowOf(double *pPoint, double originX, double originY) const;
    void FromWindowOf(double *pPoint, double originX, double originY) const;
    int ConvertImage(KGLImageBuffer &image, bool bToView) const;
};

} // namespace KovaraGL
