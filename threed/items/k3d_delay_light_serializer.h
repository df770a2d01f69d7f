// KovaraGL::K3DDelayLightSerializer: the "delay_light" item, a point or
// spot light applied after the scene has been drawn.  Its effector draws
// one full-screen pass with the device's "DELAY_LIGHT" shader over the
// frame, reading the scene's normal, diffusion and specular buffers,
// optionally writing the emission buffer too, and fades out over the last
// stretch before its cut-off distance from the camera.
#pragma once

#include "base/nsl_export.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "threed/items/k3d_common_effector_item.h"
#include "threed/scene/k3d_scene_effector.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DDelayLightSerializer : public K3DCommonEffectorItemSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DDelayLightSerializer)

public:
    enum : int
    {
        paramLightType = 21,
        paramWriteEmission = 22,
        paramCutoffDistance = 23,
        paramFadeoutDistance = 24,
        paramDiffusion = 25,
        paramSpecular = 26,
        paramAirScattering = 27,
        paramAirUnitLength = 28,
        paramLightColor = 29,
        paramBrightness = 30,
        paramDirection = 31,
        paramAttenuation = 32,
        paramAngle = 33,
        paramGradation = 34,
    };
    enum : uint32_t
    {
        lightVector = 2,
        lightPoint = 4,
        lightSpot = 6,
        // The frame buffers the pass reads: normal 2, diffusion 3, specular 5.
        requiredBuffers = 0x2C,
        // Buffer ids the draw needs: up to the specular buffer, 5.
        requiredBufferCount = 6,
    };

    // The effector: its draw runs the item's light pass.
    class NSL_EXPORT LightEffector : public K3DSceneEffector
    {
    public:
        explicit LightEffector(K3DDelayLightSerializer *pOwner) : m_pOwner(pOwner) {}
        uint32_t GetLayerChannels() override { return requiredBuffers; }
        void DrawLayer(K3DScene *pScene, K3DRenderContextInterface *pContext, KGLImageObject *const *ppImages,
                       uint32_t nImages, KGLImageObject *pDepth) override;

    private:
        K3DDelayLightSerializer *m_pOwner;
    };

    static const DescriptorTable s_lightTable;

    K3DDelayLightSerializer();
    ~K3DDelayLightSerializer() override;
    static NSLObject *CreateObject();

    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // The fade from the camera distance, then the registration (none at or
    // beyond the cut-off distance).
    void OnPostUpdate(K3DScene *pScene, int32_t nRenderClass) override;
    void DrawLight(K3DScene *pScene, K3DRenderContextInterface *pContext, KGLImageObject *const *ppImages,
                   uint32_t nImages, KGLImageObject *pDepth);

    const K3DLightEntry &GetLightEntry() const { return m_light; }
    double GetFade() const { return m_rFade; }
    LightEffector &GetLightEffector() { return m_effector; }

private:
    // The spot's cosine and cone band from the stored angles.
    void UpdateSpotCone();

    LightEffector m_effector;
    double m_rDiffusion;
    double m_rSpecular;
    double m_rAirScattering;
    double m_rAirUnitLength;
    K3DLightEntry m_light;
    double m_rSpotAngle;
    double m_rSpotGradation;
    bool m_bEmission;
    double m_rCutoff;
    double m_rFadeout;
    double m_rFade;
};

} // namespace KovaraGL
