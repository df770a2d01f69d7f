// K3DScene::Light: a light source item with its shadow-map settings and the
// per-frame shadow-map state that the scene fills.  The light entry is held
// in the item's own frame; the scene turns it into world space every frame
// and renders up to two shadow-map cascades per shadow-casting light, each
// set up by ComputeShadowMapCascade.
#pragma once

#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/scene/k3d_scene_item.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DSceneLight : public K3DSceneItem
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSceneLight)

public:
    // The shadow-map settings, 17 words in this order in a saved body.
    struct ShadowMapSettings
    {
        enum : uint32_t
        {
            // Bit 0: the projection distance is shadowmap_distance.
            flagUseDistance = 0x1,
            // Bit 1: the projection follows the camera's target distance.
            flagAdjustByCamera = 0x2,
        };
        uint32_t nFlags = 0;
        int32_t nWidth = 0;
        int32_t nHeight = 0;
        float fpPixelDensity = 0.01f;
        float fpDivisor = 0.5f;
        float fpDistance = 10.0f;
        float fpCameraStdDistance = 10.0f;
        float fpPersNear = 1.0f;
        float fpPersFar = 300.0f;
        float fpErrorPrecision = -12.0f;
        float fpErrorSubPrecision = -12.0f;
        int32_t nCascadeCount = 0;
        float fpCascadeRatio = 3.0f;
        float fpCascadeLength = 2.0f;
        float fpCascadeLengthOffset = 20.0f;
        float fpCascadeDepth = 1.0f;
        float fpCascadeDistance = 0.0f;
    };

    enum : uint32_t
    {
        maxShadowMaps = 2,
        // The largest shadow-map side a body may ask for.
        maxShadowMapSize = 16384,
        entrySavedSize = 64,
        settingsSavedSize = 68,
    };

    K3DSceneLight();
    ~K3DSceneLight() override;
    static NSLObject *CreateObject();

    // Item header, light entry (64 bytes), settings (68 bytes); 1 when any
    // transfer is short, or a loaded shadow-map side lies outside
    // 0..16384.
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;

    // The projection of one cascade before the builder places it.
    struct CascadeView
    {
        K3DVector vCentre;
        double scale, distance, density, zNear, zFar;
    };
    static void GetCascadeView(CascadeView &view, const ShadowMapSettings &settings, const K3DLightEntry &entry,
                               int32_t nCascade, const int32_t size[2], const K3DVector &vTarget,
                               const K3DVector &vEye);
    // Fills the record of one cascade through the shadow-map builder; 0
    // when it was built (non-zero for lights other than vector and point
    // lights, and without a context).
    static int ComputeShadowMapCascade(K3DRenderContextInterface *pContext, ShadowMapInfo &info,
                                       const ShadowMapSettings &settings, const K3DLightEntry &entry, int32_t nCascade,
                                       const int32_t size[2], const K3DVector &vTarget, const K3DVector &vEye);
    // The number of maps the scene renders for the light: min(cascades + 1, 2).
    int32_t GetShadowMapCount() const;

    K3DLightEntry &GetLightEntry() { return m_entry; }
    const K3DLightEntry &GetLightEntry() const { return m_entry; }
    ShadowMapSettings &GetShadowMapSettings() { return m_settings; }
    const ShadowMapSettings &GetShadowMapSettings() const { return m_settings; }
    ShadowMapInfo &GetShadowMapInfo(uint32_t i) { return m_shadowInfo[i % maxShadowMaps]; }
    KGLImage &GetShadowImage(uint32_t i) { return m_imgShadow[i % maxShadowMaps]; }
    KGLImage &GetShadowDepth(uint32_t i) { return m_imgShadowDepth[i % maxShadowMaps]; }
    int32_t GetPreparedShadowMaps() const { return m_nPreparedMaps; }
    void SetPreparedShadowMaps(int32_t n) { m_nPreparedMaps = n; }

    // The entry and the settings as body bytes.
    static void StoreEntry(uint8_t *p, const K3DLightEntry &entry);
    static void RestoreEntry(K3DLightEntry &entry, const uint8_t *p);
    static void StoreSettings(uint8_t *p, const ShadowMapSettings &settings);
    static void RestoreSettings(ShadowMapSettings &settings, const uint8_t *p);

protected:
    K3DLightEntry m_entry{};
    ShadowMapSettings m_settings;
    ShadowMapInfo m_shadowInfo[maxShadowMaps]{};
    KGLImage m_imgShadow[maxShadowMaps];
    KGLImage m_imgShadowDepth[maxShadowMaps];
    int32_t m_nPreparedMaps = 0;
};

} // namespace KovaraGL
