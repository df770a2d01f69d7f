// The glow and depth-of-field items: KovaraGL::K3DGlowEffectSerializer
// ("glow_effector"), a blurred copy of the emission buffer or of the
// composed frame laid over the frame, and
// KovaraGL::K3DDepthOfFieldEffectSerializer ("dof_effector"), the frame
// blurred by depth around the item's own distance from the camera.  The
// drawing is the scene effectors'; the items keep their settings as
// composer parameters.
#pragma once

#include "base/nsl_export.h"
#include "threed/items/k3d_common_effector_item.h"
#include "threed/scene/k3d_scene_effector.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DGlowEffectSerializer : public K3DCommonEffectorItemSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DGlowEffectSerializer)

public:
    enum : int
    {
        paramGlowSource = 21,
        paramGlowGauss = 22,
        paramSamplingScale = 23,
        paramGlowBrightness = 24,
        paramEffectAlpha = 25,
    };

    // The emissive glow effector with the settings readable.
    class NSL_EXPORT GlowEffector : public K3DSceneEmissiveGlowEffector
    {
    public:
        float GetBlur() const { return m_fpBlur; }
        float GetBrightness() const { return m_fpBrightness; }
        float GetAlpha() const { return m_fpAlpha; }
    };

    static const DescriptorTable s_glowTable;

    K3DGlowEffectSerializer();
    ~K3DGlowEffectSerializer() override;
    static NSLObject *CreateObject();

    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    GlowEffector &GetGlowEffector() { return m_effector; }

private:
    GlowEffector m_effector;
};

class NSL_EXPORT K3DDepthOfFieldEffectSerializer : public K3DCommonEffectorItemSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DDepthOfFieldEffectSerializer)

public:
    enum : int
    {
        paramBlurGauss = 21,
        paramNearDepth = 22,
        paramFarDepth = 23,
    };

    class NSL_EXPORT DepthEffector : public K3DSceneDepthOfFieldEffector
    {
    public:
        float GetBlur() const { return m_fpBlur; }
        float GetFocusDepth() const { return m_fpFocusDepth; }
        float GetNearRange() const { return m_fpNearRange; }
        float GetFarRange() const { return m_fpFarRange; }
    };

    static const DescriptorTable s_dofTable;

    K3DDepthOfFieldEffectSerializer();
    ~K3DDepthOfFieldEffectSerializer() override;
    static NSLObject *CreateObject();

    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // The focal distance from the camera, then the registration.
    void OnPostUpdate(K3DScene *pScene, int32_t nRenderClass) override;

    DepthEffector &GetDepthEffector() { return m_effector; }

private:
    DepthEffector m_effector;
};

} // namespace KovaraGL
