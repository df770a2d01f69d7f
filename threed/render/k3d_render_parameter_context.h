// KovaraGL::K3DRenderParameterContext: the common base of the 3D renderers.
//
// It implements the render-context interface except drawing and the
// renderer's capacity: every setter stores its parameter, every getter reads
// it back, and the renderers read the stored state when they draw.  One
// stack of entries carries both the 2D affine of the paint operations and
// the 3D matrix transformation of the render-buffer face, together with the
// render options saved by PushTransformation.  From the stored projection
// the class derives the perspective matrix and the model-to-view transform
// with the stereo eye, places 2D paint on the 3D screen plane and replays
// its whole state into another render context.
//
// The two faces are one object: the paint/render-context face and the
// render-buffer face reach the same stack and the same option set.
//
// Nothing is locked: a context is used by one thread at a time.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovaragl/k3d_render_context_interface.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DRenderParameterContext : public K3DRenderContextInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DRenderParameterContext)

public:
    // One node of the transformation stack, recycled through the pool.
    struct TransformationEntry
    {
        TransformationEntry *pNext;
        KGLAffine affine;
        K3DMatrix matrix;
        K3DVector vPosition;
        Color3D colorTransform;
        uint32_t nTransparency;
        OptionalContextSet ocsSaved;
    };

    // A shadow map given by SetShadowMap.
    struct ShadowMapRecord
    {
        int32_t idLight;
        KGLImageObject *pDepth;
        KGLImageObject *pSecond;
        ShadowMapInfo info;
    };

    // One environment map: image, flags and the inverse of the given matrix.
    struct EnvironmentMap
    {
        KGLImageObject *pImage;
        uint32_t typeMap;
        K3DFloatMatrix matInverse;
    };

    // The option set a fresh context and a fresh stack entry start with.
    static OptionalContextSet DefaultOptionSet();
    // True when the options two render states differ in are none a renderer
    // has to switch (the border only matters with shading flag 0x80000 and
    // without bit 37).  The option masks are not compared.
    static bool SameOptionSet(const OptionalContextSet &a, const OptionalContextSet &b);

    K3DRenderParameterContext();
    virtual ~K3DRenderParameterContext();

    // The paint face.
    KGLImageObject *GetTargetImage() override;
    KGLImageObject *GetTargetZBuffer() override;
    int GetViewPort(KGLImageRect *pRect) override;
    int AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer, const KGLImageRect *pView) override;
    int DetachTargetImage() override;
    int AppendTransformation(const KGLAffine &affine, uint32_t transparency) override;
    // Transparency above 256 is taken as 256.
    int SetTransformation(const KGLAffine &affine, uint32_t transparency) override;
    int CurrentAffine(KGLAffine *pAffine) override;
    int CurrentTransparency() override;
    int PushTransformation() override;
    int PopTransformation() override;
    int ResetTransformation() override;
    uint64_t SetPaintFlags(uint64_t flags) override;
    uint64_t GetPaintFlags() override;
    // Split into two triangles a cell, each drawn by DrawImage; 3 for a null
    // image or grid and for more than 2^20 cells.
    int DrawMesh(const float *pDestination, const float *pSource, uint32_t width, uint32_t height,
                 const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip) override;
    int DrawImages(uint32_t count, const KGLPaintParam *pParams, KGLImageObject *const *pImages,
                   const KGLImageRect *pClips) override;

    // The 3D operations.
    int CopyTargetFrom(K3DRenderContextInterface *pSource, uint32_t flags, int32_t x, int32_t y,
                       const KGLImageRect *pRect) override;
    int AttachMultiTargetImages(KGLImageObject *const *ppImages, uint32_t count) override;
    KGLImageObject *const *GetMultiTargetImages(uint32_t *pCount) override;
    int SetProjectionScreen(const K3DFloatVector &vScreen, double zScale, double pixelAspect) override;
    int GetProjectionScreen(K3DFloatVector &vScreen, double &zScale, double &pixelAspect) override;
    bool GetPerspectiveMatrix(K4DFloatMatrix &matrix) override;
    void SetPerspectiveMatrix(int32_t view, const K4DFloatMatrix &matrix, bool flagUse) override;
    void EnablePerspectiveMatrix(bool flagEnable) override;
    void SetCamera(const K3DMatrix &matrix, const K3DVector &vPosition) override;
    void GetCamera(K3DMatrix &matrix, K3DVector &vPosition) override;
    void SetParallax(double xParallax, double zFocusRate, double xScreenDelta) override;
    double GetParallax() override;
    void SetZClipRange(double zMin, double zMax) override;
    int SetLightEntries(const K3DLightEntry *pLights, uint32_t count) override;
    int SetShadowMap(int32_t idLight, KGLImageObject *pDepth, const ShadowMapInfo *pInfo,
                     KGLImageObject *pSecond) override;
    void SetFog(uint32_t rgbFog, double zNear, double zFar) override;
    void EnableFog(bool flagEnable) override;
    // pParameter: a K3DRayTracingParameter.
    void SetRayTracingParameter(const void *pParameter) override;
    void SetEnvironmentMappingImage(KGLImageObject *pImage, uint32_t flags) override;
    void SetEnvironmentMappingMatrix(const K3DFloatMatrix &matrix) override;
    int CurrentParallaxView() override;
    int SelectParallaxView(int view) override;
    int SetRenderingBufferSize(uint32_t size) override;
    int Begin3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    int End3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    int EndRendering(uint32_t flags, KSystem::KSignalEvent *pEvent) override;
    int ExtendedOperation(uint32_t nParam1, uint32_t nParam2) override;
    // 1 for a null function.
    uint32_t CallFunction(uint32_t (*pfn)(uint32_t), uint32_t value) override;
    // Draws the image so that the source triangle lands on the destination
    // triangle (three points x, y each).
    virtual int DrawTriangleImage(const float *pDestination, const float *pSource, const KGLPaintParam &param,
                                  KGLImageObject *pImage);

    // The render-buffer face.
    void SetShadingFlag(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    uint64_t GetShadingFlag() override;
    int32_t AttachCustomShader(K3DCustomShader *pShader) override;
    K3DCustomShader *GetCustomShader() override;
    int32_t AddMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation, const Color3D *pColor,
                                    int32_t nTransparency) override;
    int32_t SetMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation, const Color3D *pColor,
                                    int32_t nTransparency) override;
    int32_t GetMatrixTransformation(K3DMatrix &matrix, K3DVector &vTranslation, Color3D *pColor,
                                    int32_t *pTransparency) override;
    int32_t SetCustomShaderUniform(const wchar_t *pwszName, int32_t nType, const void *pData, uint32_t nCount) override;
    int32_t ResetCustomShaderUniform() override;
    void SetOffsetBorderColor(uint32_t rgbColor) override;
    void SetOffsetBorderCoefficient(float fpCoefficient1, float fpCoefficient2) override;
    // 0, 3 for a block of the wrong size (or a missing block), -1 for a
    // feature not handled.
    int32_t SetOptionalFeature(int32_t nFeature, int32_t nParam, const void *pBlock, uint32_t nBlockSize) override;
    int32_t GetOptionalFeature(int32_t nFeature, int32_t nParam, void *pBlock, uint32_t nBlockSize) override;
    void AddTemporaryObject(NSLObject *pObject) override;

    // For the renderers.
    // Hands this context's targets (the stereo pair when set) and its
    // multi-target list to pOther.
    void AttachTargetsTo(K3DRenderParameterContext *pOther);
    bool HasSameTargets(const K3DRenderParameterContext *pOther) const;
    // Replays every render parameter into pTarget (not the targets, the
    // viewport, the stack or the temporary objects).
    void CopyParametersTo(K3DRenderContextInterface *pTarget);
    int AttachStereoTargetImages(KGLImageObject *pImage0, KGLImageObject *pImage1, KGLImageObject *pZBuffer0,
                                 KGLImageObject *pZBuffer1, const KGLImageRect *pRect);
    void ClearStereoTargets() { m_flagStereoTargets = false; }
    void ReleaseTemporaryObjects();
    void GetZClipRange(double &zMin, double &zMax) const;
    // The top's affine (identity when none); true when its linear part is
    // not the identity's.
    bool GetCurrentAffine(KGLAffine &affine) const;
    // Model to view: R·p + t, with the stereo eye of the current view.
    void CurrentViewTransform(K3DMatrix &matrix, K3DVector &vTranslation) const;
    uint32_t CombinedTransparency(uint32_t transparency) const;
    // The top's colour transform ((0xFFFFFF, 0) when none); true when it
    // changes a colour.
    bool CurrentColorTransform(Color3D &color) const;
    // SetMatrixTransformation with the camera's inverse, keeping the top's
    // colour transform and transparency.
    void SetInverseCameraTransformation();
    using K3DRenderContextInterface::SetInverseCameraTransformation;
    void CopyMatrixTransformationTo(K3DRenderBufferInterface *pBuffer) const;
    // Gives pBuffer the transformation under which 2D geometry in target
    // pixels (x, y, 0) lands where the 2D stack would paint it.
    void ApplyScreenPlaneTransformation(double depth, K3DRenderBufferInterface *pBuffer, uint64_t flags) const;
    // Hands the camera and screen of one parallax view to pTarget.
    void ApplyParallaxViewTo(K3DRenderContextInterface *pTarget, int view) const;

    // Stored state, read by the renderers.
    const OptionalContextSet &CurrentOptionSet() const { return m_ocsCurrent; }
    const TransformationEntry *TopEntry() const { return m_pTop; }
    void GetParallax(double &xParallax, double &zFocusRate, double &xScreenDelta) const;
    const K4DFloatMatrix &StoredPerspectiveMatrix(int view) const { return m_matPerspective[view == 1 ? 1 : 0]; }
    bool IsPerspectiveMatrixEnabled() const { return m_flagPerspectiveMatrix; }
    const KSystem::KArray<K3DLightEntry> &DirectionalLights() const { return m_lightsDirectional; }
    const KSystem::KArray<K3DLightEntry> &PointLights() const { return m_lightsPoint; }
    const KSystem::KArray<K3DLightEntry> &FogLights() const { return m_lightsFog; }
    uint32_t AmbientColor() const { return m_rgbAmbient; }
    uint32_t AmbientMultiplier() const { return m_rgbAmbientMul; }
    const KSystem::KArray<ShadowMapRecord> &ShadowMaps() const { return m_shadowMaps; }
    bool IsFogEnabled() const { return m_flagFog; }
    void GetFog(uint32_t &rgbFog, double &zNear, double &zFar) const;
    const K3DRayTracingParameter &RayTracingParameter() const { return m_rayTracing; }
    const EnvironmentMap &MainEnvironmentMap() const { return m_envMain; }
    KGLImageObject *ExtraEnvironmentImage() const { return m_pEnvExtra; }
    const EnvironmentMap &RefractionMap() const { return m_envRefraction; }
    bool IsSRGBOutput() const { return m_flagSRGB; }
    bool HasStereoTargets() const { return m_flagStereoTargets; }
    uint32_t TemporaryObjectCount() const { return m_temporaryObjects.GetLength(); }

protected:
    // A node from the pool (or a new one) with the fresh values; null when
    // none can be had.
    TransformationEntry *TakeEntry();
    // The top, created (with the fresh values) when the stack is empty.
    TransformationEntry *EnsureTop();
    static void ResetEntry(TransformationEntry &entry);
    // The transparency t combined onto the top's.
    static uint32_t CombineTransparency(uint32_t top, uint32_t t);

    // The context keeps the view serial (IsSphereIntoView derives its planes
    // once per change): whatever writes the viewport, the projection screen,
    // the camera or the stack's matrix transformation outside the setters
    // calls ViewStateChanged, and a class that overrides one of the four
    // state queries calls KeepViewSerial(false).
    KGLImageObject *m_pTargetImage = nullptr;
    KGLImageObject *m_pTargetZBuffer = nullptr;
    KGLImageRect m_viewport;
    bool m_flagStereoTargets = false;
    KGLImageObject *m_pStereoImages[2] = {};
    KGLImageObject *m_pStereoZBuffers[2] = {};
    KSystem::KPointerArray<KGLImageObject> m_multiTargets;
    TransformationEntry *m_pTop = nullptr;
    TransformationEntry *m_pPool = nullptr;
    uint64_t m_nPaintFlags = 0x10;
    K3DFloatVector m_vScreen;
    double m_zScale = 1.0;
    double m_pixelAspect = 1.0;
    float m_xBaseScreen = 320;
    bool m_flagPerspectiveMatrix = false;
    K4DFloatMatrix m_matPerspective[2];
    K3DMatrix m_camera;
    K3DVector m_vCamera;
    double m_xParallax = 0.0;
    double m_zFocusRate = 1.0;
    double m_xScreenDelta = 0.0;
    double m_zMin = 0.1;
    double m_zMax = 3000.0;
    KSystem::KArray<K3DLightEntry> m_lightsDirectional;
    KSystem::KArray<K3DLightEntry> m_lightsPoint;
    KSystem::KArray<K3DLightEntry> m_lightsFog;
    uint32_t m_rgbAmbient = 0;
    uint32_t m_rgbAmbientMul = 0xFFFFFF;
    KSystem::KArray<ShadowMapRecord> m_shadowMaps;
    bool m_flagFog = false;
    uint32_t m_rgbFog = 0;
    // Set by the constructor too: CopyParametersTo always hands them on.
    double m_zFogNear = 0.0;
    double m_zFogFar = 10000.0;
    OptionalContextSet m_ocsCurrent;
    K3DRayTracingParameter m_rayTracing;
    EnvironmentMap m_envMain;
    KGLImageObject *m_pEnvExtra = nullptr;
    EnvironmentMap m_envRefraction;
    bool m_flagSRGB = false;
    int32_t m_nParallaxView = stereoViewAuto;
    KSystem::KObjectArray<NSLObject> m_temporaryObjects;
};

} // namespace KovaraGL
