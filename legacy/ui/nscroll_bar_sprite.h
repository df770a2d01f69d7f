// NScrollBarSprite: the scroll bar of the previous generation's user
// interface.  Two arrow buttons ("ID_PREV", "ID_NEXT"), the column (the
// bar's picture), the progress picture (the filled part from the start to
// the thumb) and the thumb are children of its own; every picture is made at
// creation and a state change only attaches another.  It holds a position
// in [0, range] and a page, moves with the mouse, the wheel and the arrows,
// reports each change to its parent and can drive another sprite interface
// (its target) through that interface's scroll operations.
#pragma once

#include "base/ngen_string.h"
#include "legacy/image/ngl_image.h"
#include "legacy/sprite/nimage_sprite.h"
#include "legacy/sprite/nsprite_interface.h"
#include "legacy/ui/nbutton_sprite.h"

#include <cstdint>

// The creation record (filled from a "scroll_bar" style).  The images are
// not owned; the four entries of each array are the thumb states normal,
// focus, tracking and disabled.
struct NGL_SCROLL_BAR_STYLE
{
    int32_t m_bHorizontal;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_xUpButton;
    int32_t m_yUpButton;
    NGL_BUTTON_STYLE m_upButton;
    int32_t m_xDownButton;
    int32_t m_yDownButton;
    NGL_BUTTON_STYLE m_downButton;
    int32_t m_xBar;
    int32_t m_yBar;
    NGL_RECT m_rcTrack; // margins of the thumb's travel inside the bar
    int32_t m_nTrackLength;
    NGL_IMAGE_INFO *m_pColumn[4];
    NGL_IMAGE_INFO *m_pThumb[4];
    NGL_IMAGE_INFO *m_pProgress[4];
};

class NSL_EXPORT NScrollBarSprite : public NSpriteInterface
{
    NSL_DECLARE_RUNTIME_CLASS(NScrollBarSprite)

public:
    enum : int32_t
    {
        thumbNormal = 0,
        thumbFocus = 1,
        thumbTracking = 2,
        thumbDisabled = 3,
        kThumbStates = 4,
    };
    enum : int32_t
    {
        dragNone = 0,
        dragOver = 1,
        dragTracking = 2,
    };
    // The codes of the notifications to the parent.
    enum : uint32_t
    {
        notifyWheel = 0,
        notifyArrow = 1,
        notifyColumn = 3,
        notifyDrag = 4,
        notifyDragEnd = 5,
        notifyEnter = 6,
        notifyLeave = 7,
    };

    NScrollBarSprite();
    virtual ~NScrollBarSprite();

    // NSpriteInterface.
    void EnableInput(bool flagEnable) override;
    bool IsHitPoint(int32_t x, int32_t y) override;
    void OnMouseMove(uint32_t nFlags, int32_t x, int32_t y) override;
    void OnMouseLeave(uint32_t nFlags, int32_t x, int32_t y) override;
    bool OnSetCursor(int32_t x, int32_t y) override;
    bool OnMouseWheel(uint32_t nKeys, int32_t nDelta, int32_t x, int32_t y) override;
    bool OnLButtonDown(uint32_t nFlags, int32_t x, int32_t y) override;
    bool OnLButtonUp(uint32_t nFlags, int32_t x, int32_t y) override;
    void NotifyParent(NSpriteInterface *pSender, uint32_t nParam1, uint32_t nParam2, int32_t nPriority,
                      bool flagReplace) override;
    NSLResult LoadStyle(NDescription *pDescription) override;
    NSpriteInterface *ReleaseCaptureChain() override;
    int32_t GetVScrollPos() override { return m_nPos; }
    void SetVScrollPos(int32_t nPos) override { SetPos(nPos); }
    int32_t GetVScrollRange() override { return m_nRange; }
    void SetVScrollRange(int32_t nRange) override { SetRange(nRange); }
    int32_t GetHScrollPos() override { return m_nPos; }
    void SetHScrollPos(int32_t nPos) override { SetPos(nPos); }
    int32_t GetHScrollRange() override { return m_nRange; }
    void SetHScrollRange(int32_t nRange) override { SetRange(nRange); }

    // 0, the image-buffer message, the no-thumb message or the failing
    // button's result.
    NSLResult Create(const NGL_SCROLL_BAR_STYLE &record);
    void SetPos(int32_t nPos);
    void SetRange(int32_t nRange);
    void SetPage(int32_t nPage) { m_nPage = nPage < 1 ? 1 : nPage; }
    // The position of a point in the scroll bar's coordinates (not clamped).
    int32_t PosFromPoint(int32_t x, int32_t y) const;
    NGL_POINT GetThumbPosition(int32_t nPos) const;
    void SetTarget(NSpriteInterface *pTarget);
    void SyncFromTarget();
    void SetCursorName(const wchar_t *pszName) { m_wstrCursor = pszName; }
    void SetFocusSound(const wchar_t *pszName);
    void SetPushedSound(const wchar_t *pszName);

    bool IsHorizontal() const { return m_bHorizontal != 0; }
    bool IsHot() const { return m_bHot != 0; }
    int32_t GetDrag() const { return m_nDrag; }
    int32_t GetPos() const { return m_nPos; }
    int32_t GetRange() const { return m_nRange; }
    int32_t GetPage() const { return m_nPage; }
    int32_t GetTravel() const { return m_nTravel; }
    NSpriteInterface *GetTarget() const { return m_pTarget; }
    NButtonSprite &GetPrevButton() { return m_prevButton; }
    NButtonSprite &GetNextButton() { return m_nextButton; }
    NImageSprite &GetColumn() { return m_column; }
    NImageSprite &GetProgress() { return m_progress; }
    NSpriteInterface &GetThumb() { return m_thumb; }
    const NGLImage &GetColumnImage(int32_t nState) const { return m_imgColumn[nState & 3]; }
    const NGLImage &GetThumbImage(int32_t nState) const { return m_imgThumb[nState & 3]; }
    const NGLImage &GetProgressImage(int32_t nState) const { return m_imgProgress[nState & 3]; }

    static const char *ImageBufferMessage();
    static const char *NoThumbMessage();

protected:
    // Sends one notification of this scroll bar to its parent.
    void Notify(uint32_t nCode, int32_t nPriority, bool flagReplace);
    void ShowColumn(int32_t nState);
    void ShowThumb(int32_t nState);
    // Whether a point of the scroll bar lies in a child's rectangle (edges
    // included).
    static bool InRect(NSprite &sprite, const NGL_POINT &point);
    // The coordinate along the axis.
    int32_t Along(const NGL_POINT &point) const { return m_bHorizontal != 0 ? point.x : point.y; }

    int32_t m_bHorizontal;
    int32_t m_bHot;
    int32_t m_nDrag;
    NButtonSprite m_prevButton;
    NButtonSprite m_nextButton;
    NImageSprite m_column;
    NImageSprite m_progress;
    NSpriteInterface m_thumb;
    NGLImage m_imgColumn[kThumbStates];
    NGLImage m_imgThumb[kThumbStates];
    NGLImage m_imgProgress[kThumbStates];
    int32_t m_xBar;
    int32_t m_yBar;
    int32_t m_xThumbOrigin;
    int32_t m_yThumbOrigin;
    int32_t m_nTravel;
    int32_t m_nPos;
    int32_t m_nRange;
    int32_t m_nPage;
    int32_t m_nDragOffset;
    NWideString m_wstrCursor;
    NSpriteInterface *m_pTarget;
};
