// K3DSceneComposer::CompositionInfo: the settings of one "composition"
// element of a document: the screen and projection it was made for, the
// clear colour, the visible distances, fog and border, its length and frame
// rate, and a copy of its "space" element, from which each composition is
// built.  Compositions hold a counted reference to their record.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_scene_composer.h"
#include "threed/scene/k3d_scene.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DSceneComposer::CompositionInfo : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(CompositionInfo)

public:
    struct FogParam
    {
        uint32_t m_nColor;
        double m_zNear;
        double m_zFar;
    };
    struct BorderParam
    {
        uint32_t m_nColor;
        float m_fpThicknessA;
        float m_fpThicknessB;
    };

    CompositionInfo();
    CompositionInfo(const CompositionInfo &source);
    CompositionInfo &operator=(const CompositionInfo &) = delete;
    ~CompositionInfo() override;

    // The attributes of a "composition" element; a size of 0 or less keeps
    // the current one.  Always null (no error text).
    const wchar_t *ReadXML(KSystem::KXMLDocument *pElement);
    // Every attribute, then a copy of the stored element when it is a
    // "space" element.
    void WriteXML(KSystem::KXMLDocument *pElement);

    void SetScreenSize(int32_t nWidth, int32_t nHeight);
    int32_t GetScreenWidth() const { return m_nScreenWidth; }
    int32_t GetScreenHeight() const { return m_nScreenHeight; }
    void SetProjection(const K3DProjectionParam &param) { m_projection = param; }
    const K3DProjectionParam &GetProjection() const { return m_projection; }
    void SetDefaultCamera(const wchar_t *pwszPath) { m_strDefaultCamera = pwszPath; }
    const KSystem::KString &GetDefaultCamera() const { return m_strDefaultCamera; }
    bool IsDefaultCamera(const wchar_t *pwszPath) const;
    void SetClear(uint32_t nColor, bool fOn);
    uint32_t GetClearColor() const { return m_nClearColor; }
    bool GetClearFlag() const { return m_bClear != 0; }
    void SetVisibleDistances(double zNear, double zFar);
    double GetVisibleNear() const { return m_zVisibleNear; }
    double GetVisibleFar() const { return m_zVisibleFar; }
    void SetFog(const FogParam &fog, bool fOn);
    FogParam GetFog() const { return FogParam{m_nFogColor, m_zFogNear, m_zFogFar}; }
    bool GetFogFlag() const { return m_bFog != 0; }
    void SetBorder(const BorderParam &border);
    BorderParam GetBorder() const { return BorderParam{m_nBorderColor, m_fpBorderA, m_fpBorderB}; }
    uint64_t GetTotalFrames() const { return m_nTotalFrames; }
    void SetTotalFrames(uint64_t n) { m_nTotalFrames = n; }
    uint32_t GetFramesPerSec() const { return m_nFramesPerSec; }
    uint32_t GetFrameScale() const { return m_nFrameScale; }
    void SetFrameRate(uint32_t nFramesPerSec, uint32_t nFrameScale);
    KSystem::KXMLDocument &GetSpaceElement() { return m_space; }

    // frames x scale / fps (0 without a rate); seconds x fps / scale (0
    // without a scale).
    double FramesToSeconds(double frames) const;
    double SecondsToFrames(double seconds) const;

    // The projection scaled from the screen size to the output size; the
    // projection stays when either size is 0 or less.
    void ApplyProjection(K3DScene *pScene, int32_t nOutputWidth, int32_t nOutputHeight);
    // The projection, then clear, distances, fog and border.
    void ApplyToScene(K3DScene *pScene, int32_t nOutputWidth, int32_t nOutputHeight);

private:
    int32_t m_nScreenWidth;
    int32_t m_nScreenHeight;
    K3DProjectionParam m_projection;
    KSystem::KString m_strDefaultCamera;
    uint32_t m_nClearColor;
    uint8_t m_bClear;
    double m_zVisibleNear;
    double m_zVisibleFar;
    uint8_t m_bFog;
    uint32_t m_nFogColor;
    double m_zFogNear;
    double m_zFogFar;
    uint32_t m_nBorderColor;
    float m_fpBorderA;
    float m_fpBorderB;
    uint64_t m_nTotalFrames;
    uint32_t m_nFramesPerSec;
    uint32_t m_nFrameScale;
    KSystem::KXMLDocument m_space;
};

} // namespace KovaraGL
