// The skinned scroll bar: a track image (the "column") stretched to the
// bar's length, an optional progress image filling the track up to the
// position, and a thumb (the "bar") moved by dragging, by clicks beside it,
// by the arrow keys and by the wheel.  Each image exists in four visual
// states; a state without an image shows its fallback.  Every change is
// reported to the scroll listener or, when it does not consume it, to the
// parent as a command carrying the bar's sprite ID.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovaraglx/sprite/kglx_image_rect_ref.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_scroll_listener.h"

namespace KSystem {
class KXMLDocument;
} // namespace KSystem

namespace KovaraGL {

class KGLImage;
class KGLSkinManager;

class NSL_EXPORT KGLSpriteScrollBar : public KGLSprite
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteScrollBar)

public:
    // The bar's own orientation values (the progress bar's are the other
    // way round).
    enum : uint32_t
    {
        scrollVertical = 0,
        scrollHorizontal = 1,
    };

    // Visual states; a state without an image falls back: focus and
    // disabled to normal, tracking to focus, then normal.
    enum : int32_t
    {
        stateNormal = 0,
        stateFocus = 1,
        stateTracking = 2,
        stateDisabled = 3,
        stateCount = 4,
    };

    // Codes passed to the listener's OnScroll.
    enum : int32_t
    {
        scrollDragged = 0,
        scrollStepBack = 1,
        scrollStepForward = 2,
        scrollTrackClicked = 3,
        scrollTrackingBegan = 4,
        scrollTrackingEnded = 5,
    };

    // A rectangle of the style: x, y, width, height.
    struct StretchRect
    {
        int32_t x, y, w, h;
    };

    struct NSL_EXPORT ScrollBarStyle
    {
        uint32_t orientation;
        uint8_t bThumbStretch;
        uint8_t bProgressStretch;
        int32_t marginLeft, marginTop, marginRight, marginBottom;
        StretchRect thumbStretch;
        StretchRect stretch;
        StretchRect progressStretch;
        KGLImageRectRef thumb[stateCount];
        KGLImageRectRef track[stateCount];
        KGLImageRectRef progress[stateCount];

        // Vertical, no stretch flags, margins (0, 0, -1, -1), zero
        // rectangles, no parts.
        ScrollBarStyle();
    };

    KGLSpriteScrollBar();
    // The style, length, track rectangle and scroll values; the images are
    // rebuilt.  State, focus, tracking and listener are not copied.
    KGLSpriteScrollBar(const KGLSpriteScrollBar &sprite);
    virtual ~KGLSpriteScrollBar();

    KGLObject *Duplicate() override;

    // Under the sprite lock: takes the style (holding its twelve images
    // through references) and rebuilds the images.
    void SetScrollBarStyle(const ScrollBarStyle &style);
    // Under the sprite lock: takes the length along the axis (0: the track
    // images' own) and rebuilds the images.
    void SetScrollBarLength(int32_t nLength);
    // A style of that orientation with zero track margins and the four
    // images as the thumb parts, at the length; 0.
    int SetSimpleScrollBarStyle(uint32_t nOrientation, int32_t nLength, KGLImageObject *pNormal, KGLImageObject *pFocus,
                                KGLImageObject *pTracking, KGLImageObject *pDisabled);
    // A referencable listener, held by reference.
    void SetScrollListener(KGLSpriteScrollListener *pListener);
    // Any other object, taken over by a holder the bar references: the bar
    // owns it from now on.
    void SetScrollListener(NSLObject *pObject);
    KGLSpriteScrollListener *GetScrollListener();

    // The track size with its length along the axis scaled by position /
    // (range - page size) when that difference is positive.
    KGLSize GetProgressFillSize();
    // Refreshes the parts from their references, lays out the track and
    // stretches the track images to the length; attaches the state's.
    void RebuildScrollBarImages();
    void UpdateScrollBarState(int32_t nRequested);
    KGLSize GetThumbSize();
    KGLPoint GetThumbPosition();
    // The scroll position for a thumb placed at (x, y), within 0..range.
    int32_t PositionFromPoint(double x, double y);
    // The listener first; when it does not consume the code and the sprite
    // has an ID, the parent's OnCommand.
    void NotifyScroll(int32_t nCode);

    // Reads "arrange", "track", "stretchable", "bar_stretchable",
    // "progress_stretchable" and the four state children of a style; absent
    // values keep the style's.
    static void ReadScrollBarStyle(KGLSkinManager *pSkin, ScrollBarStyle &style, KSystem::KXMLDocument *pNode);

    const ScrollBarStyle &GetScrollBarStyle() const { return m_style; }
    const KGLSpriteRect &GetTrackRect() const { return m_rectTrack; }
    KGLSize GetThumbMinimum() const { return m_sizeThumbMinimum; }
    int32_t GetScrollBarState() const { return m_nState; }
    bool IsTracking() const { return m_bTracking != 0; }
    // The state's track and progress images (null when it has none of its
    // own; see the fallbacks).
    KGLImageObject *GetTrackImage(int32_t nState) const;
    KGLImageObject *GetProgressImage(int32_t nState) const;

    void PaintImage(KGLPaintContextInterface *pContext, const KGLPaintParam &param, KGLImageObject *pImage) override;
    bool GetSpriteRect(KGLSpriteRect *pRect) override;
    // Inside the track rectangle, bounds included.
    bool IsHitPoint(double x, double y) override;
    bool QueryChildAt(double x, double y) override;
    void SetEnable(bool bEnable) override;
    int32_t GetScrollPos(int nDir) override;
    // Limited to 0..range.
    void SetScrollPos(int32_t nPos, int nDir) override;
    int32_t GetScrollRange(int nDir) override;
    void SetScrollRange(int32_t nRange, int nDir) override;
    int32_t GetScrollPageSize(int nDir) override;
    void SetScrollPageSize(int32_t nSize, int nDir) override;
    // "bar" with "pos" and "range" (C notation); other tags go to the
    // sprite.
    int ReadXMLTag(KSystem::KXMLDocument *pElement, int nOption) override;
    void OnMouseCaptureReleased() override;
    void OnSetKeyFocus() override;
    void OnKillKeyFocus() override;
    bool OnMouseMove(double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(uint64_t nFlags) override;
    bool OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags) override;
    bool OnLButtonDown(double x, double y, uint64_t nFlags) override;
    bool OnLButtonUp(double x, double y, uint64_t nFlags) override;
    bool OnKeyDown(uint64_t nKey, uint64_t nFlags) override;

    static NSLObject *CreateObject();

protected:
    void TakePartReferences();
    void DeleteStateImages();
    // The state's image with the fallbacks.
    KGLImageObject *ShownTrackImage(int32_t nState) const;
    void AttachStateImage();
    // The track length t along the axis (right - left or bottom - top).
    int64_t TrackLength() const;
    int32_t Step() const;
    // Position + delta, limited to 0..range, invalidating on change.
    void MoveTo(int64_t nPosition);

    KSystem::KSmartReference<KGLSpriteScrollListener> m_refListener;
    KSystem::KSmartReference<KGLImageObject> m_refThumb[stateCount];
    KSystem::KSmartReference<KGLImageObject> m_refTrack[stateCount];
    KSystem::KSmartReference<KGLImageObject> m_refProgress[stateCount];
    KGLImageObject *m_pTrack[stateCount];
    uint8_t m_bOwnTrack[stateCount];
    KGLImageObject *m_pProgress[stateCount];
    uint8_t m_bOwnProgress[stateCount];
    int32_t m_nState;
    int32_t m_nShownState;
    ScrollBarStyle m_style;
    int32_t m_nLength;
    KGLSpriteRect m_rectTrack;
    KGLSize m_sizeThumbMinimum;
    int32_t m_nPosition;
    int32_t m_nRange;
    int32_t m_nPageSize;
    uint8_t m_bFocused;
    uint8_t m_bTracking;
    double m_xDrag;
    double m_yDrag;
};

} // namespace KovaraGL
