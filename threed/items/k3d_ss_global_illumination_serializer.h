// KovaraGL::K3DSSGlobalIlluminationSerializer: the "ssgi_effect" item,
// screen-space ambient occlusion and diffuse global illumination.  Its
// effector runs two full-screen passes with the device's shaders: the
// sampler writes the occlusion and light terms into the scene's work image
// (at a reduced size for a sampling scale of 2) and the composer blends
// them into the frame.  Optionally the item renders a 360° panorama of the
// scene around the camera each frame (three views of 120°) that the
// sampler reads as well.
#pragma once

#include "base/nsl_export.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/items/k3d_common_effector_item.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/scene/k3d_scene_camera.h"
#include "threed/scene/k3d_scene_effector.h"

#include <cstdint>

namespace KovaraGL {

class K3DRenderDevice;
class K3DRenderContext;

class NSL_EXPORT K3DSSGlobalIlluminationSerializer : public K3DCommonEffectorItemSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSSGlobalIlluminationSerializer)

public:
    enum : int
    {
        paramWriteEmission = 21,
        paramAOReach = 22,
        paramAOSamplingCount = 23,
        paramGISamplingCount = 24,
        paramSamplingScale = 25,
        paramGILuminousness = 26,
        paramAOBlendRatio = 27,
        paramAOShadeColor = 28,
        paramGIBlendRatio = 29,
        paramMakePanorama = 30,
        paramPanoramaSize = 31,
        paramFirstPanoramaClass = 32,
        paramLastPanoramaClass = 43,
    };
    // The limits of the stored values: the draw's own cap on the sample
    // counts; the scales the option list offers; a panorama of 3N x N
    // within 16384 pixels across, the widest texture common devices take.
    static constexpr int32_t kMaxSamplingCount = 200;
    static constexpr int32_t kMinSamplingScale = 1;
    static constexpr int32_t kMaxSamplingScale = 2;
    static constexpr int32_t kMinPanoramaSize = 16;
    static constexpr int32_t kMaxPanoramaSize = 5461;
    // Blend ratios at or below this register no effect.
    static constexpr double kBlendThreshold = 0.004;
    static constexpr uint32_t kPanoramaFlags = 0x4000000;
    static constexpr uint32_t kPanoramaMiddleFlags = 0x4060000;

    class NSL_EXPORT GIEffector : public K3DSceneEffector
    {
    public:
        explicit GIEffector(K3DSSGlobalIlluminationSerializer *pOwner) : m_pOwner(pOwner) {}
        uint32_t GetLayerChannels() override;
        void DrawLayer(K3DScene *pScene, K3DRenderContextInterface *pContext, KGLImageObject *const *ppImages,
                       uint32_t nImages, KGLImageObject *pDepth) override;

    private:
        K3DSSGlobalIlluminationSerializer *m_pOwner;
    };

    // One panorama view as it is rendered.
    struct PanoramaView
    {
        int32_t nIndex;
        KGLImageRect viewport;
        uint32_t nRenderFlags;
        uint32_t nClassMask;
    };

    static const DescriptorTable s_giTable;

    K3DSSGlobalIlluminationSerializer();
    ~K3DSSGlobalIlluminationSerializer() override;
    static NSLObject *CreateObject();

    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // Pass 4: the panorama; the "prerender" pass: the registration; both
    // only while a blend ratio is above the threshold.
    void OnPostUpdate(K3DScene *pScene, int32_t nRenderClass) override;
    void DrawEffect(K3DScene *pScene, K3DRenderContextInterface *pContext, KGLImageObject *const *ppImages,
                    uint32_t nImages, KGLImageObject *pDepth);
    void RenderPanorama(K3DScene *pScene);

    bool IsActive() const { return m_rAOBlend > kBlendThreshold || m_rGIBlend > kBlendThreshold; }
    GIEffector &GetGIEffector() { return m_effector; }
    KGLImage &GetPanoramaImage(uint32_t i) { return m_imgPanorama[i < 2 ? i : 1]; }
    KGLImage &GetPanoramaDepth() { return m_imgPanoramaDepth; }
    K3DSceneCamera &GetPanoramaCamera() { return m_panoramaCamera; }
    const K4DFloatMatrix &GetPanoramaProjection() const { return m_matPanorama; }

    static int32_t ClampCount(int32_t n);
    static int32_t ClampSamplingScale(int32_t n);
    static int32_t ClampPanoramaSize(int32_t n);

protected:
    // Renders one view of the panorama into the context; tests look at the
    // views here.
    virtual void RenderPanoramaView(K3DScene *pScene, K3DRenderContextInterface *pContext, const PanoramaView &view);

private:
    GIEffector m_effector;
    double m_rAOReach;
    int32_t m_nAOSamples;
    int32_t m_nGISamples;
    int32_t m_nSamplingScale;
    double m_rGILuminousness;
    double m_rAOBlend;
    double m_rGIBlend;
    uint32_t m_rgbAOShade;
    bool m_bEmission;
    bool m_bMakePanorama;
    uint32_t m_nPanoramaMask;
    K4DFloatMatrix m_matPanorama;
    int32_t m_nPanoramaSize;
    KGLImage m_imgPanorama[2];
    KGLImage m_imgPanoramaDepth;
    K3DSceneCamera m_panoramaCamera;
    K3DRenderDevice *m_pDevice;
    K3DRenderContextInterface *m_pOffscreen;
    K3DRenderContext *m_pPanoramaContext;
};

} // namespace KovaraGL
