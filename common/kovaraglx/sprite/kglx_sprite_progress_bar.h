// The progress bar sprite: a frame image with a bar image drawn over it, the
// bar cut to the fraction position / range of its length.
//
// Both images are composed from skin image parts, a start (left or top)
// part, a middle part repeated as often as the composed length allows and
// an end (right or bottom) part.  The frame image is the sprite's own image;
// the bar is drawn over it at the style's bar offset, growing from the left
// or, for a vertical bar, from the bottom.  Scripts and forms set the value
// through the sprite's scroll-value operations.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovaraglx/sprite/kglx_image_rect_ref.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"

namespace KSystem {
class KXMLDocument;
} // namespace KSystem

namespace KovaraGL {

class KGLImage;
class KGLSkinManager;

class NSL_EXPORT KGLSpriteProgressBar : public KGLSprite
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteProgressBar)

public:
    enum : uint32_t
    {
        orientationHorizontal = 0,
        orientationVertical = 1,
    };

    enum : int
    {
        partFrameStart = 0,
        partFrameMiddle,
        partFrameEnd,
        partBarStart,
        partBarMiddle,
        partBarEnd,
        partCount,
    };

    // Orientation, where the bar is drawn in the sprite, and the six parts.
    // A copy points every set rectangle pointer at its own rectangle.
    struct NSL_EXPORT ProgressBarStyle
    {
        uint32_t orientation;
        int32_t barX;
        int32_t barY;
        KGLImageRectRef parts[partCount];

        ProgressBarStyle();
    };

    KGLSpriteProgressBar();
    // The sprite's copy with the style, size, range and position; the
    // images rebuilt.
    KGLSpriteProgressBar(const KGLSpriteProgressBar &sprite);
    virtual ~KGLSpriteProgressBar();

    KGLObject *Duplicate() override;

    // Under the sprite lock: takes the style (holding each part's image
    // through a reference) and rebuilds the images.
    void SetBarStyle(const ProgressBarStyle &style);
    // Under the sprite lock: takes the size and rebuilds the images.
    void SetBarSize(int32_t nWidth, int32_t nHeight);
    // Refreshes the parts' images from their references and composes both
    // images again; the frame becomes the sprite's image.
    void RebuildBarImages();

    // The frame and bar strips for the style at the size (the caller owns
    // them), or null when the size is below the frame's two ends or the
    // image cannot be made.  The bar's count uses the frame's ends.
    static KGLImage *ComposeFrameStrip(const ProgressBarStyle &style, int32_t nWidth, int32_t nHeight);
    static KGLImage *ComposeBarStrip(const ProgressBarStyle &style, int32_t nWidth, int32_t nHeight);

    // Reads "arrange" (type "horz"/"vert", bar_x, bar_y), "frame" and "bar"
    // (left, right and way image references) of the style through the skin;
    // absent values leave the style as it was.
    static void ReadProgressBarStyle(KGLSkinManager *pSkin, ProgressBarStyle &style, KSystem::KXMLDocument *pNode);

    const ProgressBarStyle &GetBarStyle() const { return m_style; }
    KGLImage *GetFrameImage() const { return m_pFrame; }
    KGLImage *GetBarImage() const { return m_pBar; }

    // The frame with the parameters, then the bar cut to the value.
    void PaintImage(KGLPaintContextInterface *pContext, const KGLPaintParam &param, KGLImageObject *pImage) override;
    // The base rectangle united with the bar's.
    bool GetSpriteRect(KGLSpriteRect *pRect) override;
    // The position (limited to 0..range by SetScrollPos) and the range
    // (stored as given); the direction is not used.
    int32_t GetScrollPos(int nDir) override;
    void SetScrollPos(int32_t nPos, int nDir) override;
    int32_t GetScrollRange(int nDir) override;
    void SetScrollRange(int32_t nRange, int nDir) override;
    // "bar" with "pos" and "range" (C notation); other tags go to the
    // sprite.
    int ReadXMLTag(KSystem::KXMLDocument *pElement, int nOption) override;

    static NSLObject *CreateObject();

protected:
    void TakePartReferences();

    KGLImage *m_pFrame;
    uint8_t m_bOwnFrame;
    KGLImage *m_pBar;
    uint8_t m_bOwnBar;
    KSystem::KSmartReference<KGLImageObject> m_refParts[partCount];
    ProgressBarStyle m_style;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_nRange;
    int32_t m_nPosition;
};

} // namespace KovaraGL
