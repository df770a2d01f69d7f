// The screen-space effects of a scene, drawn after a pass with that pass's
// images: depth of field, emissive glow and the curtain (effector chains of
// the scene and of layered spaces), and the layered effects that lay a
// pass image over the picture, flat or as a grid mesh that mesh operators
// deform.
//
// The blurring effects draw through a renderer of the context's render
// device into work images kept from frame to frame; every drawing step
// quietly does nothing when something it needs is missing (device,
// renderer, shader, image, channel).
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_object.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/model/k3d_material.h"
#include "threed/scene/k3d_scene_space.h"

#include <cstdint>

namespace KovaraGL {

class K3DRenderDevice;
class K3DCustomShader;
struct KGLPaintParam;

class NSL_EXPORT K3DSceneEffector : public KSystem::KObject, public K3DSceneDrawLayerEffector
{
    NSL_DECLARE_RUNTIME_CLASS(K3DSceneEffector)

public:
    K3DSceneEffector() {}
    ~K3DSceneEffector() override;
    // Once per frame; nothing here.
    virtual void Update(K3DScene *pScene, uint32_t msElapsed);
    int32_t GetLayerOrder() override { return m_nLayerOrder; }
    void SetLayerOrder(int32_t n) { m_nLayerOrder = n; }

protected:
    int32_t m_nLayerOrder = 0;
};

// The blur renderer of a device and the two work images it draws into.
class NSL_EXPORT K3DSceneBlurStage
{
public:
    K3DSceneBlurStage() {}
    ~K3DSceneBlurStage();
    K3DSceneBlurStage(const K3DSceneBlurStage &) = delete;
    K3DSceneBlurStage &operator=(const K3DSceneBlurStage &) = delete;

    // The renderer of the device (made anew when the device changed); null
    // when the device cannot make one.
    K3DRenderContextInterface *PrepareRenderer(K3DRenderDevice *pDevice);
    // Work image i (0 or 1) at least w x h; false when it has no buffer.
    bool EnsureWork(uint32_t i, int32_t w, int32_t h);
    KGLImage &GetWork(uint32_t i) { return m_work[i & 1]; }
    // Attach, clear, draw the source, detach.
    void Pass(KGLImageObject *pTarget, const KGLImageRect &rect, const KGLPaintParam &param, KGLImageObject *pSource);
    K3DRenderContextInterface *GetRenderer() const { return m_pRenderer; }
    K3DRenderDevice *GetDevice() const { return m_pDevice; }

private:
    K3DRenderDevice *m_pDevice = nullptr;
    K3DRenderContextInterface *m_pRenderer = nullptr;
    KGLImage m_work[2];
};

class NSL_EXPORT K3DSceneDepthOfFieldEffector : public K3DSceneEffector
{
    NSL_DECLARE_RUNTIME_CLASS(K3DSceneDepthOfFieldEffector)

public:
    K3DSceneDepthOfFieldEffector() {}
    ~K3DSceneDepthOfFieldEffector() override;
    uint32_t GetLayerChannels() override { return 0; }
    void DrawLayer(K3DScene *pScene, K3DRenderContextInterface *pContext, KGLImageObject *const *ppImages,
                   uint32_t nImages, KGLImageObject *pDepth) override;
    void SetBlur(float v) { m_fpBlur = v; }
    void SetFocusDepth(float v) { m_fpFocusDepth = v; }
    void SetFocusRange(float fpNear, float fpFar)
    {
        m_fpNearRange = fpNear;
        m_fpFarRange = fpFar;
    }
    K3DSceneBlurStage &GetBlurStage() { return m_stage; }

protected:
    K3DSceneBlurStage m_stage;
    float m_fpBlur = 4.0f;
    float m_fpFocusDepth = 1000.0f;
    float m_fpNearRange = 1000.0f;
    float m_fpFarRange = 2000.0f;
};

class NSL_EXPORT K3DSceneEmissiveGlowEffector : public K3DSceneEffector
{
    NSL_DECLARE_RUNTIME_CLASS(K3DSceneEmissiveGlowEffector)

public:
    K3DSceneEmissiveGlowEffector() {}
    ~K3DSceneEmissiveGlowEffector() override;
    // (1 << source channel) without bit 0; 0 for a channel outside 0..31,
    // which no image array can hold.
    uint32_t GetLayerChannels() override;
    void DrawLayer(K3DScene *pScene, K3DRenderContextInterface *pContext, KGLImageObject *const *ppImages,
                   uint32_t nImages, KGLImageObject *pDepth) override;
    void SetSourceChannel(int32_t n) { m_nSourceChannel = n; }
    void SetBlur(float v) { m_fpBlur = v; }
    // Values of 0 or below are refused (the blur size divides by it).
    void SetSamplingScale(float v);
    void SetBrightness(float v) { m_fpBrightness = v; }
    void SetAlpha(float v) { m_fpAlpha = v; }
    void DisableAdditive() { m_bAdditive = false; }
    int32_t GetSourceChannel() const { return m_nSourceChannel; }
    float GetSamplingScale() const { return m_fpSamplingScale; }
    K3DSceneBlurStage &GetBlurStage() { return m_stage; }

protected:
    K3DSceneBlurStage m_stage;
    int32_t m_nSourceChannel = 1;
    float m_fpBlur = 12.0f;
    float m_fpSamplingScale = 2.0f;
    float m_fpBrightness = 1.0f;
    float m_fpAlpha = 0.25f;
    bool m_bAdditive = true;
};

class NSL_EXPORT K3DSceneCurtainEffector : public K3DSceneEmissiveGlowEffector
{
    NSL_DECLARE_RUNTIME_CLASS(K3DSceneCurtainEffector)

public:
    K3DSceneCurtainEffector();
    ~K3DSceneCurtainEffector() override;
    void DrawLayer(K3DScene *pScene, K3DRenderContextInterface *pContext, KGLImageObject *const *ppImages,
                   uint32_t nImages, KGLImageObject *pDepth) override;
    void SetCurtainColor(const uint32_t &rgb) { m_rgbCurtain = rgb; }
    uint32_t &GetCurtainColor() { return m_rgbCurtain; }
    void SetCurtainAlpha(int32_t n) { m_nCurtainAlpha = n; }
    int32_t GetCurtainAlpha() const { return m_nCurtainAlpha; }
    void SetBaseColor(uint32_t rgb) { m_rgbBase = rgb; }
    // The colour's four bytes scaled by alpha (0..256) in two packed
    // multiplies.
    static uint32_t ScaleColor(uint32_t rgb, int32_t nAlpha);

protected:
    uint32_t m_rgbCurtain = 0xFFFFFF;
    int32_t m_nCurtainAlpha = 0;
    uint32_t m_rgbBase = 0;
};

class NSL_EXPORT K3DSceneLayeredEffector : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DSceneLayeredEffector)

public:
    K3DSceneLayeredEffector() {}
    ~K3DSceneLayeredEffector() override;
    virtual double GetTransparency() { return m_fpTransparency; }
    virtual void SetTransparency(double v) { m_fpTransparency = v; }
    virtual void Update(K3DScene *pScene, uint32_t msElapsed);
    virtual void Draw(K3DScene *pScene, K3DRenderContextInterface *pContext, KGLImageObject *const *ppImages,
                      uint32_t nImages, KGLImageObject *pDepth);

protected:
    // The transparency as a paint transparency 0..256.
    uint32_t PaintTransparency() const;

    double m_fpTransparency = 0.5;
};

// Columns and rows of a layered mesh grid.
struct K3DSceneGridSize
{
    uint32_t nColumns;
    uint32_t nRows;
};

class NSL_EXPORT K3DSceneMeshOperator : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DSceneMeshOperator)

public:
    K3DSceneMeshOperator() {}
    ~K3DSceneMeshOperator() override;
    // Every vertex of the (columns + 1) x (rows + 1) grid in row order
    // through ApplyToVertex.
    virtual void ApplyToMesh(K3DFloatVector4 *pPositions, Color3D *pColors, K2DFloatVector *pTexCoords,
                             const K3DSceneGridSize &size);
    // Nothing here.
    virtual void ApplyToVertex(K3DFloatVector4 *pPosition, Color3D *pColor, K2DFloatVector *pTexCoord,
                               const K3DSceneGridSize &size, uint32_t nIndex);
};

class NSL_EXPORT K3DSceneLayeredMeshEffector : public K3DSceneLayeredEffector
{
    NSL_DECLARE_RUNTIME_CLASS(K3DSceneLayeredMeshEffector)

public:
    enum : uint32_t
    {
        // The largest grid drawn, in vertices.
        maxGridVertices = 1u << 20,
    };

    K3DSceneLayeredMeshEffector() {}
    ~K3DSceneLayeredMeshEffector() override;
    void Draw(K3DScene *pScene, K3DRenderContextInterface *pContext, KGLImageObject *const *ppImages, uint32_t nImages,
              KGLImageObject *pDepth) override;
    void SetGridSize(const K3DSceneGridSize &size) { m_size = size; }
    // The effector deletes the operator.
    void AddMeshOperator(K3DSceneMeshOperator *pOperator);
    const KSystem::KArray<K3DFloatVector4> &GetPositions() const { return m_positions; }
    const KSystem::KArray<K2DFloatVector> &GetTexCoords() const { return m_texCoords; }
    K3DMaterial &GetMaterial() { return m_material; }

protected:
    K3DMaterial m_material;
    K3DSceneGridSize m_size = {0, 0};
    KSystem::KArray<K2DFloatVector> m_texCoords;
    KSystem::KArray<K3DFloatVector4> m_positions;
    KSystem::KArray<Color3D> m_colors;
    KSystem::KArray<uint32_t> m_indices;
    KSystem::KPointerArray<K3DSceneMeshOperator> m_operators;
};

} // namespace KovaraGL
