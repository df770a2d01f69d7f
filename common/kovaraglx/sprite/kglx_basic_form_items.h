// The drawn items of a basic form: a plain or animated image, an image
// chosen from an image set, a push or check button with state images, a
// gauge bar, a track bar (slider) and a stretchable frame of border pieces.
// Each draws by appending entries to the form's draw list under the item
// matrix and reports input and commands through its interactive and the
// form's NotifyCommand.  Images and image sets are the parser's; the items
// never own them.
#pragma once

#include "codec/kgl_point.h"
#include "common/kovaraglx/sprite/kglx_basic_form.h"
#include "common/kovaraglx/sprite/kglx_basic_form_parser.h"

namespace KovaraGL {

class KGLImageObject;

class NSL_EXPORT KGLBasicForm::Image : public KGLBasicForm::Item
{
    NSL_DECLARE_RUNTIME_CLASS(KGLBasicForm::Image)

public:
    Image();
    // Deletes the frame cache, never the image.
    virtual ~Image();

    KGLImageObject *GetImage() const { return m_pImage; }
    // A different image restarts the clock, empties the frame cache and
    // invalidates the item.
    void SetImage(KGLImageObject *pImage);
    bool IsHitEnabled() const { return m_bHitRect != 0; }
    void SetHitEnabled(bool bEnabled) { m_bHitRect = bEnabled ? 1 : 0; }
    bool IsAlphaHit() const { return m_bHitAlpha != 0; }
    void SetAlphaHit(bool bEnabled) { m_bHitAlpha = bEnabled ? 1 : 0; }
    uint32_t GetClock() const { return m_nClock; }

    void Draw(KGLDrawImageParamList &list) override;
    // Runs the clock of an animated image.
    bool Advance(uint32_t nElapsed) override;
    bool IsHitAt(const Point &point) override;
    // Inside the image, and, with the alpha hit flag, over a pixel of alpha
    // 128 or more.
    virtual bool IsHitLocal(const Point &local);

protected:
    // The image to draw for the clock: a cached reference of the current
    // frame of an animated image, else the image itself.
    KGLImageObject *GetDrawnImage();

    KGLImageObject *m_pImage;
    KSystem::KObjectArray<KGLImageObject> m_arrayFrames;
    uint32_t m_nClock;
    uint8_t m_bHitRect;
    uint8_t m_bHitAlpha;
};

class NSL_EXPORT KGLBasicForm::ImageSelector : public KGLBasicForm::Image
{
    NSL_DECLARE_RUNTIME_CLASS(KGLBasicForm::ImageSelector)

public:
    typedef KGLBasicFormParser::ImageSet ImageSet;

    ImageSelector();
    virtual ~ImageSelector();

    ImageSet *GetImageSet() const { return m_pImageSet; }
    // Stores the set only; the image changes with the next selection.
    void SetImageSet(ImageSet *pSet) { m_pImageSet = pSet; }
    int32_t GetSelectedIndex() const { return m_nSelected; }
    // The set's image at the index (none past its end).
    void SelectImage(int32_t index);
    // The frame of the name: true.  Otherwise the first of the fallback
    // names found, else frame 0, and false.
    bool SelectImageByName(const wchar_t *pwszName, const wchar_t *const *ppwszFallbacks, uint32_t nFallbacks);

protected:
    ImageSet *m_pImageSet;
    int32_t m_nSelected;
};

class NSL_EXPORT KGLBasicForm::Button : public KGLBasicForm::ImageSelector
{
    NSL_DECLARE_RUNTIME_CLASS(KGLBasicForm::Button)

public:
    // Button states (the state images' frame names are tried in order).
    enum : int32_t
    {
        stateNormal = 0,
        stateFocus = 1,
        statePushed = 2,
        statePushedFocus = 3,
        statePushing = 4,
        stateDisabled = 5,
        statePushedDisabled = 6,
    };

    Button();
    virtual ~Button();

    bool IsCheckButton() const { return m_bCheckButton != 0; }
    void SetCheckButton(bool bCheck) { m_bCheckButton = bCheck ? 1 : 0; }
    bool IsPushing() const { return m_bPushing != 0; }
    bool IsChecked() const { return m_bChecked != 0; }
    // Check buttons only.
    void SetChecked(bool bChecked);
    bool HasFocus() const { return m_bFocus != 0; }
    int32_t GetState() const;
    void SetState(int32_t nState);
    // The frame SetState selects for the state: the first of its names
    // whose frame holds an image, else "normal", else 0.
    int32_t FindStateImage(int32_t nState);
    uint32_t GetPressCount() const { return m_nPressCount; }
    void ResetPressCount() { m_nPressCount = 0; }

    void SetDisabled(bool bDisabled) override;
    bool OnMouseHover(const Point &local) override;
    void OnMouseLeave() override;
    // A left press sends value 1, a left release over the button value 0.
    bool OnButtonDown(const Point &local, int32_t nButton) override;
    bool OnButtonUp(const Point &local, int32_t nButton) override;

protected:
    uint8_t m_bFocus;
    uint8_t m_bPushing;
    uint8_t m_bChecked;
    uint8_t m_bCheckButton;
    uint32_t m_nPressCount;
};

class NSL_EXPORT KGLBasicForm::GaugeBar : public KGLBasicForm::Image
{
    NSL_DECLARE_RUNTIME_CLASS(KGLBasicForm::GaugeBar)

public:
    GaugeBar();
    virtual ~GaugeBar();

    bool IsVertical() const { return m_bVertical != 0; }
    bool IsInverse() const { return m_bInverse != 0; }
    void SetDirection(bool bVertical, bool bInverse);

    int32_t GetValue() override;
    void SetValue(int32_t nValue) override;
    int32_t GetRange() override;
    void SetRange(int32_t nRange) override;
    // The part of the image for value / range, from the left (or top), or
    // from the right (or bottom) when inverse, at its place in the image.
    void Draw(KGLDrawImageParamList &list) override;

protected:
    uint8_t m_bVertical;
    uint8_t m_bInverse;
    int32_t m_nValue;
    int32_t m_nRange;
};

class NSL_EXPORT KGLBasicForm::TrackBar : public KGLBasicForm::ImageSelector
{
    NSL_DECLARE_RUNTIME_CLASS(KGLBasicForm::TrackBar)

public:
    // State images of the knob and the companion.
    enum : int32_t
    {
        stateNormal = 0,
        stateFocus = 1,
        stateDisable = 2,
    };

    TrackBar();
    virtual ~TrackBar();

    bool IsVertical() const { return m_bVertical != 0; }
    void SetVertical(bool bVertical) { m_bVertical = bVertical ? 1 : 0; }
    bool IsDragging() const { return m_bDragging != 0; }
    // A selector whose state image follows the knob's.
    void SetCompanion(ImageSelector *pCompanion);
    ImageSelector *GetCompanion() const;
    // Listeners may remove themselves (or others) while they are told.
    void AddScrollListener(ScrollListener *pListener);
    void RemoveScrollListener(ScrollListener *pListener);
    void SelectStateImage(int32_t nState);
    // A new value: stored, told to every scroll listener, then sent as a
    // command that may overwrite a waiting one.  The same value does
    // nothing.
    void ChangeValue(int32_t nValue);
    // The knob's top left corner for a value, and the value for a knob
    // position, both clamped to [0, range].
    Point ValueToPosition(int32_t nValue);
    int32_t PositionToValue(const Point &position);

    void SetDisabled(bool bDisabled) override;
    int32_t GetValue() override;
    void SetValue(int32_t nValue) override;
    int32_t GetRange() override;
    void SetRange(int32_t nRange) override;
    void Draw(KGLDrawImageParamList &list) override;
    // Anywhere over the track.
    bool IsHitAt(const Point &point) override;
    bool OnMouseHover(const Point &local) override;
    void OnMouseLeave() override;
    // A press on the knob drags it; elsewhere it centres the knob under
    // the pointer.
    bool OnButtonDown(const Point &local, int32_t nButton) override;
    bool OnButtonUp(const Point &local, int32_t nButton) override;

private:
    // A pass over the scroll listeners; removals move the passes' places.
    struct ListenerPass
    {
        uint32_t nNext;
        ListenerPass *pOuter;
    };

    KGLSize KnobSize();
    int32_t ClampValue(int32_t nValue) const;

    KSystem::KSmartReference<ImageSelector> m_refCompanion;
    KSystem::KObjectArray<KSystem::KSyncReference> m_arrayListeners;
    ListenerPass *m_pPasses;
    uint8_t m_bVertical;
    uint8_t m_bDragging;
    Point m_ptGrab;
    int32_t m_nValue;
    int32_t m_nRange;
};

class NSL_EXPORT KGLBasicForm::StretchFrame : public KGLBasicForm::Item
{
    NSL_DECLARE_RUNTIME_CLASS(KGLBasicForm::StretchFrame)

public:
    typedef KGLBasicFormParser::ImageSet ImageSet;

    // The pieces, by their frame names in the set; 0 to 15 lie on the border
    // of a 5 x 5 grid, the back frame fills the frame less the back margins.
    enum : uint32_t
    {
        pieceCount = 17,
        pieceBack = 16,
    };

    struct Margins
    {
        int32_t left;
        int32_t top;
        int32_t right;
        int32_t bottom;
    };

    StretchFrame();
    virtual ~StretchFrame();

    ImageSet *GetImageSet() const { return m_pImageSet; }
    // Takes the pieces from the set and sizes the grid's columns and rows
    // to the widest and highest piece in each.
    void SetImageSet(ImageSet *pSet);
    KGLImageObject *GetPiece(uint32_t index) const { return index < pieceCount ? m_apPieces[index] : nullptr; }
    int32_t GetColumnWidth(uint32_t index) const { return index < 5 ? m_anColumns[index] : 0; }
    int32_t GetRowHeight(uint32_t index) const { return index < 5 ? m_anRows[index] : 0; }
    // The setters store only; they do not invalidate.
    const Margins &GetInnerMargins() const { return m_marginsInner; }
    void SetInnerMargins(const Margins &margins) { m_marginsInner = margins; }
    const Margins &GetBackMargins() const { return m_marginsBack; }
    void SetBackMargins(const Margins &margins) { m_marginsBack = margins; }
    const KGLSize &GetFrameSize() const { return m_sizeFrame; }
    void SetFrameSize(const KGLSize &size) { m_sizeFrame = size; }
    KGLSize FrameSizeFromClient(const KGLSize &sizeClient) const;
    KGLImageRect GetInnerRect() const;
    KGLImageRect GetClientRect() const;
    // The stretch factors of columns 1 and 3 (or of column 2 when they are
    // empty) and of the rows likewise; which of them stretch.
    void GetScales(float *pScaleX, float *pScaleY, uint32_t *pStretchColumns, uint32_t *pStretchRows) const;

    // No visibility or transparency test of its own: the draw list's
    // transparency applies.
    void Draw(KGLDrawImageParamList &list) override;

private:
    // Minimum centre width and height: the centre column (row) when the
    // columns (rows) beside it have any size.
    void GetMinimumCenter(int32_t *pWidth, int32_t *pHeight) const;

    ImageSet *m_pImageSet;
    KGLImageObject *m_apPieces[pieceCount];
    int32_t m_anColumns[5];
    int32_t m_anRows[5];
    Margins m_marginsInner;
    Margins m_marginsBack;
    KGLSize m_sizeFrame;
};

} // namespace KovaraGL
