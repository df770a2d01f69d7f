// KovaraGL::K3DCanvasTextController, the "canvas_text" controller: a text
// drawn on a canvas in the controller's placement.  Its parameters select
// the font, the colours, a two-colour gradation, two borders, a shadow, the
// line width, the alignment and the letter pitches.  The letterer lays the
// text out and renders it into an image, rebuilt only after a text
// parameter changed; unchanged frames draw the cached image.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaraglx/sprite/kglx_text_style.h"
#include "threed/composer/extra/k3d_canvas_controllers.h"

#include <cstdint>

namespace KovaraGL {

class KGLImage;

class NSL_EXPORT K3DCanvasTextController : public K3DCanvasBasicController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCanvasTextController)

public:
    enum : int
    {
        paramText = 6,
        paramTextUsage = 7,
        paramFont = 8,
        paramFontSize = 9,
        paramTextColor = 10,
        paramUseGradation = 11,
        paramGradationColor = 12,
        paramBorderWidth1 = 13,
        paramBorderColor1 = 14,
        paramBorderWidth2 = 15,
        paramBorderColor2 = 16,
        paramShadowAlpha = 17,
        paramShadowColor = 18,
        paramShadowOffsetX = 19,
        paramShadowOffsetY = 20,
        paramLineWidth = 21,
        paramTextAlign = 22,
        paramVertCenter = 23,
        paramCharPitch = 24,
        paramPitchOffset = 25,
        paramPitchScale = 26,
        paramInHalfOffset = 27,
        paramOutHalfOffset = 28,
        paramLinePitch = 29,
    };
    // The font sizes a document may give; an image above the byte limit is
    // not made.
    enum : int32_t
    {
        minFontSize = 1,
        maxFontSize = 4096,
    };
    static constexpr uint64_t kMaxImageBytes = (uint64_t)1 << 28;

    K3DCanvasTextController();
    ~K3DCanvasTextController() override;
    static NSLObject *CreateObject();

    void GetParameterVector(K3DVector &v, int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    void CollectImages(KGLDrawImageParamList &list) override;
    // The text laid out and rendered into a new image (none for an empty
    // layout).
    void RenderText();

    KGLImage *GetImage() const { return m_pImage; }
    bool IsDirty() const { return m_bDirty != 0; }
    uint32_t GetDecorationFlags() const { return m_decoration.nFlags; }
    int32_t GetPitchScaleWord() const { return m_context.scalePitch; }
    // How often the letterer ran (tests count the renderings).
    uint32_t GetRenderCount() const { return m_nRenderCount; }

protected:
    // Stores the value and marks the text dirty when it changed.
    template <typename T> void Store(T &field, T value);
    void DropImage();

    KSystem::KString m_strText;
    int32_t m_nUsage;
    KSystem::KString m_strFont;
    int32_t m_nFontSize;
    int32_t m_nLineWidth;
    uint8_t m_bVertCenter;
    uint8_t m_bGradation;
    uint32_t m_gradation[2];
    KGLLetteringContext m_context;
    KGLTextDecoration m_decoration;
    KGLImage *m_pImage;
    uint8_t m_bDirty;
    uint32_t m_nRenderCount;
};

} // namespace KovaraGL
