// KovaraGL::K3DOpenGLDirectlyRenderer: the render context that draws at once
// through OpenGL, on the thread on which the OpenGL context is current.
//
// Target images become frame-buffer textures (the picture then comes out
// upside down in GL terms, which the model-view flip undoes); 2D paint is
// drawn with blend, cull and depth state kept in the context's caches, so a
// state already in force issues no GL call.  Clears, Finish and target
// copies work on the frame buffer; Finish publishes the rendered textures
// back to their images.  3D lists and vertex buffers go through the
// context's default shaders (or a custom shader) with the stored camera,
// lights, fog, shadow and environment maps, or, without GLSL, through
// fixed-function OpenGL with lighting computed on the CPU by the rendering
// shader (k3d_opengl_directly_renderer_3d.cpp).
//
// Between Begin3DRenderer and End3DRenderer the renderer is in 3D mode:
// setters reach the GL state at once; otherwise they only store, and the
// next Begin3DRenderer applies everything.  The buffered OpenGL renderer
// owns one and replays into it; nothing else uses it directly.
//
// Every GL call is checked (CheckGLError) under a fixed label; GL errors
// change no result except in FillClearTarget.  Single-threaded: the OpenGL
// thread only.  The caches it uses live in the context and are shared with
// every renderer drawing through it.
//
// Sources: k3d_opengl_directly_renderer.cpp (object, targets, projection,
// clear, finish, copies, parallax, capacity),
// k3d_opengl_directly_renderer_paint.cpp (2D paint) and
// k3d_opengl_directly_renderer_3d.cpp (shader choice and 3D drawing).
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovaragl/opengl/kgl_opengl_frame_buffer.h"
#include "common/kovaragl/opengl/kgl_opengl_rendering_context.h"
#include "common/kovaragl/opengl/kgl_opengl_view_state.h"
#include "threed/model/k3d_material.h"
#include "threed/render/k3d_render_parameter_context.h"
#include "threed/render/k3d_rendering_shader.h"

#include <cstdint>

namespace KovaraGL {

class K3DRenderBuffer;
class KGLOpenGLContext;
class KGLOpenGLCustomShader;
class KGLOpenGLDefaultShader;
class KGLOpenGLTextureBuffer;

class NSL_EXPORT K3DOpenGLDirectlyRenderer : public K3DRenderParameterContext
{
    NSL_DECLARE_RUNTIME_CLASS(K3DOpenGLDirectlyRenderer)

public:
    enum : uint32_t
    {
        // The device-buffer kind of an OpenGL texture.
        textureBufferKind = 0x1000000,
        // Mesh sizes beyond this many grid points are refused.
        MaximumMeshVertices = 1u << 24,
        // Custom-shader uniform matrices in one call beyond this are refused.
        MaximumUniformMatrices = 4096,
    };

    // A 4 x 4 transform of doubles, row-major, last row (0, 0, 0, 1).
    struct ModelViewRecord
    {
        double m[16];
    };

    K3DOpenGLDirectlyRenderer();
    virtual ~K3DOpenGLDirectlyRenderer();

    // The paint face.
    int AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer, const KGLImageRect *pView) override;
    int DetachTargetImage() override;
    int FillClearTarget(uint32_t argb, uint64_t flags) override;
    int FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb, double z,
                      int32_t flags) override;
    int FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags) override;
    int DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip) override;
    // 3 for an empty grid or no points; grids beyond 2^24 points give 3.
    int DrawMesh(const float *pDestination, const float *pSource, uint32_t width, uint32_t height,
                 const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip) override;
    int Flush() override;
    int Finish() override;

    // The 3D operations.
    int CopyTargetFrom(K3DRenderContextInterface *pSource, uint32_t flags, int32_t x, int32_t y,
                       const KGLImageRect *pRect) override;
    int AttachMultiTargetImages(KGLImageObject *const *ppImages, uint32_t count) override;
    int SetProjectionScreen(const K3DFloatVector &vScreen, double zScale, double pixelAspect) override;
    bool GetPerspectiveMatrix(K4DFloatMatrix &matrix) override;
    void SetCamera(const K3DMatrix &matrix, const K3DVector &vPosition) override;
    void SetZClipRange(double zMin, double zMax) override;
    int SetLightEntries(const K3DLightEntry *pLights, uint32_t count) override;
    int SetShadowMap(int32_t idLight, KGLImageObject *pDepth, const ShadowMapInfo *pInfo,
                     KGLImageObject *pSecond) override;
    void SetFog(uint32_t rgbFog, double zNear, double zFar) override;
    void EnableFog(bool flagEnable) override;
    void SetEnvironmentMappingImage(KGLImageObject *pImage, uint32_t flags) override;
    void SetEnvironmentMappingMatrix(const K3DFloatMatrix &matrix) override;
    int GetRenderingCapacity(void *pCapacity) override;
    int SelectParallaxView(int view) override;
    int Begin3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    int End3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    K3DRenderDevice *GetRenderDevice(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;

    // The render-buffer face (k3d_opengl_directly_renderer_3d.cpp).
    void SetShadingFlag(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    // Kept only when it is a KGLOpenGLCustomShader (else none); 0.
    int32_t AttachCustomShader(K3DCustomShader *pShader) override;
    // 1 without a custom shader; else the shader's uniform setting and
    // commit.
    int32_t SetCustomShaderUniform(const wchar_t *pwszName, int32_t nType, const void *pData, uint32_t nCount) override;
    void SetOffsetBorderColor(uint32_t rgbColor) override;
    void SetOffsetBorderCoefficient(float fpCoefficient1, float fpCoefficient2) override;
    int32_t SetOptionalFeature(int32_t nFeature, int32_t nParam, const void *pBlock, uint32_t nBlockSize) override;
    int32_t AddIndexedTriangleList(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles, uint32_t nVertices,
                                   const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                   const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                   const uint32_t *pIndexedList) override;
    // Index count n + 2: the list has no indices, so the draw counts
    // vertices.
    int32_t AddTriangleStrip(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                             const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                             const K2DFloatVector *pvUVMap, const Color3D *pColor) override;
    // 3 without a material.
    int32_t AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive, uint32_t nIndices,
                                    uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                    const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                    const Color3D *pColor, const uint32_t *pIndexedList) override;
    int32_t AddVertexBuffer(K3DMaterial *pMaterial, uint32_t nFlags, K3DVertexBufferInterface *pBuffer,
                            int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                            const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors) override;

    // Non-virtual operations.
    // True sets keep-3D and 3D mode; false clears keep-3D.
    void SetKeep3DMode(bool flag);
    bool IsDrawn() const { return m_flagDrawn; }
    // The shader to use (null: the context's program 0, or GL's).
    void SetDefaultShader(KGLOpenGLDefaultShader *pShader);
    void SetFixedViewSize(bool flag) { m_flagFixedViewSize = flag; }
    // 0, 1 or 2 (2 inverts the flip decision).
    void SetFlipMode(uint32_t mode) { m_nFlipMode = mode; }
    void SetStereoFrameBuffers(uint32_t frameBuffer0, uint32_t frameBuffer1, const int32_t *pSourceRect,
                               const int32_t *pDestinationRect);
    void ClearStereoFrameBuffers();
    void End3DMode() { m_flag3DMode = false; }
    bool Is3DMode() const { return m_flag3DMode; }
    // Program, projection and, in 3D mode, camera, lighting, environment
    // and border parameters.
    void ReapplyState();
    // The 3D projection in 3D mode, else the 2D one.
    void ReapplyProjection();

    // The 3D half's own operations (k3d_opengl_directly_renderer_3d.cpp).
    bool SelectShader(uint64_t nShadingFlags);
    void ApplyCamera();
    int ApplyLighting();
    int ApplyEnvironmentMapping();
    void ApplyBorderParameters();
    void GetModelViewTransform(ModelViewRecord &record) const;
    // The current colour transform into the shader or fixed-function
    // context, or the neutral one when bDisable.
    void ApplyColorTransform(bool bDisable);
    void SelectShaderForMaterial(K3DMaterial *pMaterial);
    // Positions and normals (16-byte records) into view space, in place.
    void TransformVerticesToView(K3DFloatVector4 *pPositions, K3DFloatVector4 *pNormals, uint32_t count) const;

    // State for the buffered renderer and for tests.
    KGLOpenGLDefaultShader *GetCurrentDefaultShader() const { return m_pDefaultShader; }
    KGLOpenGLCustomShader *GetCurrentCustomShader() const { return m_pCustomShader; }
    KGLOpenGLViewState &ViewState() { return m_viewState; }
    KGLOpenGLFrameBuffer &FrameBuffer() { return m_frameBuffer; }
    KGLOpenGLRenderingContext &FixedFunctionContext() { return m_fixed; }
    K3DRenderingShader &RenderingShader() { return m_shader; }
    KGLOpenGLTextureBuffer *GetColorTexture() const { return m_pColorTexture; }
    KGLOpenGLTextureBuffer *GetDepthTexture() const { return m_pDepthTexture; }
    bool IsFlipped() const { return m_flagFlipped; }
    bool IsStereoFrameBuffersEnabled() const { return m_flagStereoFrameBuffers; }
    uint32_t GetCurrentStereoFrameBuffer() const { return m_nCurrentStereoFrameBuffer; }
    // The light list the last ApplyLighting built.
    const KSystem::KArray<K3DLightEntry> &AppliedLights() const { return m_lightList; }
    // The normals the fixed-function path computed for the last list
    // without normals.
    const KSystem::KArray<K3DFloatVector4> &GeneratedNormals() const { return m_normals; }

protected:
    // The OpenGL context current on this thread, or null.
    static KGLOpenGLContext *CurrentContext();
    // The texture buffer of an image (made and attached when missing),
    // after normalising it for textures; null without an image.
    static KGLOpenGLTextureBuffer *TextureOf(KGLImageObject *pImage);
    // The 2D projection: depth range -zMax..zMax, the orthographic
    // projection of the view state's extent and the model-view flip.
    void Apply2DProjection();
    void Apply3DProjection();
    // The program of the current default shader (null: the fixed function
    // or a custom shader) as KGLOpenGLShaderProgram for the view state.
    KGLOpenGLShaderProgram *ProjectionProgram() const;
    // Hands the frame to the renderer's frame-buffer object again (after a
    // copy) with its own targets.
    void RebindOwnTargets();

    // Paint (k3d_opengl_directly_renderer_paint.cpp).
    // Blend, culling and depth from the paint flags, through the caches.
    void ApplyPaintState(uint64_t flags);
    // The colour of the paint: glColor4f, or the shader's colour pair and
    // transparency.
    void SetPaintColor(uint32_t argb, uint32_t transparency);
    // Binds the image (0) or answers 3; fills m_paintTexture.
    int BindPaintTexture(KGLImageObject *pImage, uint64_t &flags);
    // Whether the default shader still has the last paint's image bound on
    // unit 0 with the same smoothing, by its record and by GL's state.
    bool PaintTextureStillBound(KGLOpenGLDefaultShader *pShader, KGLImageObject *pImage, bool bSmooth);
    // The same on the fixed-function path: the record's texture, or null
    // when the paint state is to be set up again.
    KGLOpenGLRenderingContext::TextureResource *FixedPaintTextureStillBound(KGLImageObject *pImage, bool bSmooth);
    // Clears the shader's texture units or the fixed-function texture.
    void ClearPaintTexture();
    // The vertex set-up of one paint; false when nothing is to be drawn
    // (the depth rule).  Points are (x, y) pairs.
    bool BuildPaintVertices(const float *pPoints, uint32_t count, uint64_t flags, const KGLAffine *pAffine, double z);
    // Texture coordinates for the built vertices from the points (image
    // pixels), through the bound texture's transform on the fixed-function
    // path.
    void BuildPaintTexCoords(const float *pPoints, uint32_t count, float dx, float dy);
    // Draws the built vertices: a fan without indices, else the triangle
    // list; through the shader's primitive drawing on the shader path.
    int DrawPaintTriangles(uint32_t count, const uint32_t *pIndices, uint32_t nIndices);
    // The end of one paint: per-draw state ended, drawn.
    void EndPaint();
    // The shared body of DrawImage and DrawMesh: the texture, colour and
    // vertices; 0, 3, or -1 when the depth rule draws nothing.
    int PreparePaintImage(const KGLPaintParam &param, KGLImageObject *pImage, const float *pPoints, uint32_t count,
                          const float *pTexPoints, float dx, float dy);

    // 3D (k3d_opengl_directly_renderer_3d.cpp).
    int32_t DrawShaderList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t nKind, uint32_t nIndices,
                           uint32_t nVertices, const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                           const K2DFloatVector *pvUVMap, const Color3D *pColor, const uint32_t *pIndices);
    int32_t DrawFixedList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t nKind, uint32_t nIndices, uint32_t nVertices,
                          const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                          const K2DFloatVector *pvUVMap, const Color3D *pColor, const uint32_t *pIndices);
    int32_t DrawShaderBuffer(K3DRenderBuffer *pRender, K3DVertexBufferInterface *pVariantSource, int32_t iFirstMesh,
                             int32_t iEndMesh, uint32_t nInstances, const K4DFloatMatrix *pInstanceMatrices,
                             const Color3D *pInstanceColors);
    int32_t DrawFixedBuffer(K3DRenderBuffer *pRender, int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                            const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors);
    // The shader's seven switches, or the fixed-function context's two.
    void ApplyShaderSwitches(uint64_t nShadingFlags);
    // The default shader's face culling and depth mask from the option set.
    void RefreshShaderOverrides();
    void MakeNormals(int32_t nKind, const K3DFloatVector4 *pPositions, uint32_t nVertices, const uint32_t *pIndices,
                     uint32_t nIndices);

    KGLOpenGLDefaultShader *m_pDefaultShader;
    KGLOpenGLCustomShader *m_pCustomShader;
    KGLOpenGLRenderingContext m_fixed;
    KGLOpenGLViewState m_viewState;
    KGLOpenGLFrameBuffer m_frameBuffer;
    K3DRenderingShader m_shader;
    KGLOpenGLTextureBuffer *m_pColorTexture;
    KGLOpenGLTextureBuffer *m_pDepthTexture;
    uint32_t m_nFlipMode;
    bool m_flagDrawn;
    bool m_flagKeep3DMode;
    bool m_flag3DMode;
    bool m_flagPaintTexture;
    bool m_flagPaintTexCoords;
    bool m_flagPaintSmooth;
    // The fixed-function paint state (no lighting or fog) stands: cleared
    // by every 3D set-up or draw.
    bool m_flagFixedPaintState;
    // The image the last shader-path paint bound (compared, not owned).
    KGLImageObject *m_pPaintBoundImage;
    bool m_flagFixedViewSize;
    bool m_flagFlipped;
    // Scratch arrays, reused between calls.
    KSystem::KArray<K3DFloatVector4> m_positions;
    KSystem::KArray<K2DFloatVector> m_texCoords;
    KSystem::KArray<K3DFloatVector4> m_normals;
    KSystem::KArray<Color3D> m_colors;
    KSystem::KArray<uint32_t> m_indices;
    KSystem::KArray<KGLImageObject *> m_textures;
    bool m_flagStereoFrameBuffers;
    uint32_t m_nCurrentStereoFrameBuffer;
    uint32_t m_nStereoFrameBuffers[2];
    int32_t m_stereoSource[4];
    int32_t m_stereoDestination[4];

    // What the paint texture binding gave: the transform from image pixels
    // to texture coordinates (fixed-function path) and the paint colour
    // pair handed to the shader.
    KGLAffine m_paintTexture;
    Color3D m_paintPair;
    // The material through which the shader path binds paint textures.
    K3DMaterial m_paintMaterial;
    // The light list built by ApplyLighting.
    KSystem::KArray<K3DLightEntry> m_lightList;
};

} // namespace KovaraGL
