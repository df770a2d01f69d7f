// K3DSceneComposer::LightSerializer, the "light" item: a scene light with
// its serializer bound to itself.  The light's type, colour, brightness,
// direction, attenuation, spot angles and shadow-map settings are its
// parameters after the item ones.
#pragma once

#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/scene/k3d_scene_light.h"

namespace KovaraGL {

class NSL_EXPORT K3DSceneComposer::LightSerializer : public K3DSceneLight, public K3DSceneComposer::ItemCommonSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(LightSerializer)

public:
    using KGLObject::operator new;
    using KGLObject::operator delete;

    enum : int
    {
        paramLightType = 19,
        paramLightColor = 20,
        paramBrightness = 21,
        paramDirection = 22,
        paramAttenuation = 23,
        paramAngle = 24,
        paramGradation = 25,
        paramShadowMap = 26,
        paramShadowMapWidth = 27,
        paramShadowMapHeight = 28,
        paramAdjustByCamera = 31,
        paramLast = 42,
        typeCount = 6,
        // Shadow-map sides a document may ask for.
        maxShadowMapSide = 8192,
    };
    static const wchar_t *const s_typeNames[typeCount];
    static const uint32_t s_typeKinds[typeCount];
    static const DescriptorTable s_lightTable;

    LightSerializer();
    ~LightSerializer() override;
    static NSLObject *CreateObject();

    int GetLightTypeIndex() const { return m_nType; }
    uint32_t GetColorAsSet() const { return m_rgbColor; }

    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    void SetParameterBool(int nIndex, bool f) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // The scene's update of the item runs the controllers.
    void Update(K3DScene *pScene, uint32_t msElapsed) override;
    void UpdateControllers(K3DScene *pScene, int32_t nUpdate) override;
    void GetColor(Color3D &color) override { ItemCommonSerializer::GetColor(color); }

private:
    void UpdateKindWord();
    void UpdateEffectiveColor();
    void UpdateSpotCosines();
    // The shadow-map block's single-precision fields by parameter index
    // (29, 30, 32-36, 38-42), or null.
    float *ShadowMapReal(int nIndex);

    int32_t m_nType;
    uint32_t m_rgbColor;
    bool m_bShadowMap;
    double m_rAngle;
    double m_rGradation;
};

} // namespace KovaraGL
