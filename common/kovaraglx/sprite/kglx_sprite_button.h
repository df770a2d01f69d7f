// KovaraGL::KGLSpriteButton: the push button, check box and radio button of
// the sprite tree, and the listeners that skins attach to it.
//
// A button shows one of eight statuses (normal, focus, pushed, pushed and
// focus, active, active and pushed, disabled, pushed and disabled), each
// with its own image and source rectangle, back colour and caption style.
// A status the style does not define is shown as the nearest one it does
// (ChooseDisplayStatus).  The mouse hovers and presses it, Space and Return
// press it from the keyboard; a release pushes it.  A push plays the pushed
// sound, toggles a check box or checks a radio button (clearing the others
// of its run of siblings), asks the listener and, unless the listener took
// it, sends the button's ID as a command to the parent.  Status changes and
// right clicks can be reported as commands too.  Held pushes can repeat, a
// press can turn into a drag.
//
// A button saves as a plain sprite: its style, caption and settings are
// given again by whoever builds it.
#pragma once

#include "codec/kgl_point.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/media/kgl_audio_player_interface.h"
#include "common/kovaraglx/sprite/kglx_image_rect_ref.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_text_style.h"

#include <cstdint>

namespace KovaraGL {

class KGLImage;
class KGLSpriteButton;

// What a button tells the object that listens to it.
class NSL_EXPORT KGLSpriteButtonListener : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSpriteButtonListener)

public:
    KGLSpriteButtonListener() {}
    virtual ~KGLSpriteButtonListener();

    // True when the listener handled the push (no command is sent then).
    virtual bool OnButtonPushed(KGLSpriteButton *pButton, bool fRepeat);
    // The button's status changed; the answer is not used.
    virtual bool OnChangedButtonStatus(KGLSpriteButton *pButton);
    // A drag began at the press point (button coordinates).
    virtual void OnBeginDrag(KGLSpriteButton *pButton, double xOffset, double yOffset);
};

class NSL_EXPORT KGLSpriteButton : public KGLSprite
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteButton)

public:
    enum : int32_t
    {
        statusInvalid = -1,
        statusNormal = 0,
        statusFocus = 1,
        statusPushed = 2,
        statusPushedFocus = 3,
        statusActive = 4,
        statusPushedActive = 5,
        statusDisabled = 6,
        statusPushDisabled = 7,
        statusCount = 8,
    };
    enum : uint32_t
    {
        flagNormal = 1,
        flagFocus = 2,
        flagPushed = 4,
        flagPushedFocus = 8,
        flagActive = 16,
        flagPushedActive = 32,
        flagDisabled = 64,
        flagPushDisabled = 128,
        flagNormal4Buttons = 71,
        flagAllStatus = 255,
    };
    enum : int32_t
    {
        typeNormal = 0,
        typeCheck = 1,
        typeRadio = 2,
    };

    using TextStyle = KGLTextStyle;

    // The looks of a button.  A copy copies the eight images, styles and
    // colours; the faces the styles point at stay their owner's.
    struct NSL_EXPORT ButtonStyle
    {
        int32_t typeButton;
        // Hit test by rectangle instead of by pixel.
        uint32_t flagHitRect;
        // The statuses the style defines (status flags).
        uint32_t maskStatus;
        KGLImageRectRef imgMask;
        KGLImageRectRef imgButton[statusCount];
        TextStyle textStyle[statusCount];
        // 0xAARRGGBB; 0 draws no back colour.
        uint32_t rgbaBackColor[statusCount];

        ButtonStyle();
    };

    // The skin element names of the statuses, in status order.
    static const wchar_t *const s_statusNames[statusCount];

    // Idle (status 0, nothing shown yet) and focusable.
    KGLSpriteButton();
    // The style (its images and mask taken from the source's references),
    // sounds, status, size, caption, check mark and settings; no listener
    // and no press in progress.  The images are rebuilt.
    KGLSpriteButton(const KGLSpriteButton &button);
    KGLSpriteButton &operator=(const KGLSpriteButton &) = delete;
    // Leaves the parent (waiting at most 100 ms for the lock), then lets the
    // caption images go.
    virtual ~KGLSpriteButton();

    KGLObject *Duplicate() override;

    // Style, size, caption and sounds ------------------------------------------
    // Under the sprite lock: takes the style, the hit mask as a new image of
    // the mask's rectangle, and holds the images and copies the faces of
    // the statuses it defines; the shown status is chosen again and the
    // caption images rebuilt.
    void SetButtonStyle(const ButtonStyle &style);
    const ButtonStyle &GetButtonStyle() const { return m_style; }
    void SetButtonSize(int32_t nWidth, int32_t nHeight);
    const KGLSize &GetButtonSize() const { return m_size; }
    void AttachSoundEffect(KGLAudioPlayerInterface *pFocus, KGLAudioPlayerInterface *pPushed);
    KGLAudioPlayerInterface *GetFocusSound() const { return m_refFocusSound.Get(); }
    KGLAudioPlayerInterface *GetPushedSound() const { return m_refPushedSound.Get(); }

    // Listener: referenced (the caller keeps it alive) or owned (deleted
    // when the button lets go of it).
    void AttachButtonListener(KGLSpriteButtonListener *pListener);
    void SetOwnedButtonListener(KGLSpriteButtonListener *pListener);
    KGLSpriteButtonListener *GetButtonListener() const { return m_refListener.Get(); }

    void SetButtonRepeat(bool flagRepeat, int msecBefore, int msecInterval);
    void SetRightClickNotify(bool flagRightClick, int64_t nRightClickParam);
    void SetStatusNotification(bool flagNotify, int64_t nNotifyParam);
    void EnableDrag(bool flagDraggable, int nThreshold);
    bool IsRepeatEnabled() const { return m_flagRepeat; }
    uint32_t GetRepeatBefore() const { return m_msecBefore; }
    uint32_t GetRepeatInterval() const { return m_msecInterval; }
    bool IsRightClickNotify() const { return m_flagRightClick; }
    int64_t GetRightClickParam() const { return m_nRightClickParam; }
    bool IsStatusNotification() const { return m_flagNotify; }
    int64_t GetNotifyParam() const { return m_nNotifyParam; }
    bool IsDragEnabled() const { return m_flagDraggable; }
    int32_t GetDragThreshold() const { return m_nThreshold; }

    int32_t GetButtonStatus() const { return m_status; }
    int32_t GetDisplayStatus() const { return m_displayStatus; }
    // Moves to the status the request leads to in the button's state
    // (enabled, focus, check mark, press), notifying on a change.
    void SetButtonStatus(int32_t nRequested);
    // The status shown for status s by a style defining the statuses of
    // the mask.
    static int32_t ChooseDisplayStatus(int32_t s, uint32_t nMask);
    // A new image (the caller owns it) of the image and rectangle shown for
    // the status; null when that status shows no image.
    KGLImageObject *NewButtonImageReference(int32_t nStatus);
    // The images the button holds: a status's own image (for the statuses
    // of the style's mask) and the hit mask (already cut to its rectangle);
    // null when it holds none, also once the image has died.  The style
    // record's image pointers are only what was handed in and may outlive
    // their images; these do not.
    KGLImageObject *GetHeldStatusImage(int32_t nStatus) const;
    KGLImageObject *GetHeldMaskImage() const;
    // The caption image of a status and where it lies in the button.
    KGLImage *GetTextImage(int32_t nStatus) const;
    KGLPoint GetTextOffset(int32_t nStatus) const;

    // Building from parts: each makes a style from the defaults, sets the
    // size and then the style, and returns 0.  A given image array holds
    // one image per status; the text and back colour arrays likewise.
    int CreateSimpleButton(KGLImageObject *const *ppImages, bool flagHitRect, KGLImageObject *pMask,
                           const KGLSize &size, const TextStyle &textStyle, const uint32_t *pTextColors,
                           const uint32_t *pBackColors, uint32_t maskStatus, int32_t typeButton);
    int CreateSimpleImageButton(KGLImageObject *const *ppImages, bool flagHitRect, KGLImageObject *pMask,
                                uint32_t maskStatus, int32_t typeButton);
    int CreateSimpleTextButton(const TextStyle &textStyle, const KGLSize &size, const uint32_t *pTextColors,
                               const uint32_t *pBackColors, uint32_t maskStatus, int32_t typeButton);
    int CreateSimpleRectButton(const KGLSize &size, const uint32_t *pColors, uint32_t maskStatus, int32_t typeButton);

    // Sprite slots ---------------------------------------------------------------
    // The sprite's step, then a repeat when one is due.
    void UpdateFrame(uint32_t nElapsed) override;
    // Back colour of the size, the image, then the caption.
    void PaintImage(KGLPaintContextInterface *pContext, const KGLPaintParam &param, KGLImageObject *pImage) override;
    // The sprite's rectangle with the caption's and the size's boxes.
    bool GetSpriteRect(KGLSpriteRect *pRect) override;
    // By rectangle or by the mask's (else the image's) pixels, and inside
    // the caption.
    bool IsHitPoint(double x, double y) override;
    KSystem::KString GetText() override;
    void SetText(const wchar_t *pwszText) override;
    // The face of every status's style, and the size unless it is 0.
    void SetTextFont(const wchar_t *pwszFace, int32_t nSize) override;
    void SetEnable(bool bEnable) override;
    bool IsButtonChecked() override;
    // Sets the check mark; checking a radio button clears the other
    // buttons of its run of siblings (those continuing a group with the
    // sprite flag 0x100).
    void CheckButton(bool bCheck) override;
    // The tags of a skin item's `command` element: right_click,
    // push_repeat, status_reflection, status_notification, scroll, drag.
    int ReadXMLTag(KSystem::KXMLDocument *pElement, int nOption) override;
    void OnSetKeyFocus() override;
    void OnKillKeyFocus() override;
    bool OnMouseMove(double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(uint64_t nFlags) override;
    bool OnLButtonDown(double x, double y, uint64_t nFlags) override;
    bool OnLButtonUp(double x, double y, uint64_t nFlags) override;
    bool OnRButtonDown(double x, double y, uint64_t nFlags) override;
    bool OnRButtonUp(double x, double y, uint64_t nFlags) override;
    // Space and Return press and release an enabled button; a disabled
    // button passes them on as any other key.
    bool OnKeyDown(uint64_t nKey, uint64_t nFlags) override;
    bool OnKeyUp(uint64_t nKey, uint64_t nFlags) override;
    // "ButtonSprite".
    const wchar_t *GetScriptClassName() override;

    // Added slots ------------------------------------------------------------------
    virtual bool IsButtonPushing();
    // The push: pushed sound, check mark, listener, then the command.
    virtual void PushButton(bool bRepeat);

    static NSLObject *CreateObject();

protected:
    // The status the request leads to, before any change is made.
    int32_t ComputeStatus(int32_t nRequested);
    // Shows the image of the status chosen for the current one, when that
    // choice changed.
    void UpdateDisplayStatus();
    // Renders the caption in each defined status's style.
    void UpdateButtonImages();
    void DeleteTextImages();
    // Holds the images and points the styles at the owned faces.
    void TakeStyleReferences(const KSystem::KString *pFaces);
    void SendCommand(int64_t nParam, int64_t nCode, int32_t bOverwritable);
    // The press-point distance test of a move.
    void TestDrag(double x, double y);
    static bool IsPushKey(uint64_t nKey);

    KSystem::KSmartReference<KGLImageObject> m_refMask;
    KSystem::KSmartReference<KGLImageObject> m_refImages[statusCount];
    KSystem::KSmartReference<KGLSpriteButtonListener> m_refListener;
    KSystem::KSmartReference<KGLAudioPlayerInterface> m_refFocusSound;
    KSystem::KSmartReference<KGLAudioPlayerInterface> m_refPushedSound;
    int32_t m_status;
    int32_t m_displayStatus;
    ButtonStyle m_style;
    KSystem::KString m_strFaces[statusCount];
    KGLSize m_size;
    KSystem::KString m_strText;
    bool m_bCheck;
    bool m_bPushing;
    bool m_bFocusShown;
    uint32_t m_nPointerID;
    KGLImage *m_pTextImages[statusCount];
    KGLPoint m_ptText[statusCount];
    bool m_flagRepeat;
    uint32_t m_msecBefore;
    uint32_t m_msecInterval;
    uint32_t m_nRepeatCount;
    uint32_t m_msecRepeat;
    bool m_flagRightClick;
    bool m_flagNotify;
    int64_t m_nRightClickParam;
    int64_t m_nNotifyParam;
    bool m_flagDraggable;
    bool m_bDragging;
    int32_t m_nThreshold;
    K2DVector m_ptPress;
};

// Mirrors a button's status onto another sprite: the target shows the
// image of the status chosen from its own set of status images.
class NSL_EXPORT KGLSpriteButtonStatusReflectionListener : public KGLSpriteButtonListener
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSpriteButtonStatusReflectionListener)

public:
    KGLSpriteButtonStatusReflectionListener();
    virtual ~KGLSpriteButtonStatusReflectionListener();

    // From a `status_reflection` element: the button's parent must be a
    // formed sprite with a skin and `target` the ID of a sprite found from
    // it; each status child's `image` names that status's image.  0, or 1
    // when the parent, skin or target is missing.
    int SetupFromElement(KGLSpriteButton *pButton, KSystem::KXMLDocument *pElement);
    // The same from code, with whole images (an entry may be null).
    void SetReflection(KGLSprite *pTarget, uint32_t nMask, KGLImageObject *const *ppImages);

    KGLSprite *GetTarget() const { return m_refTarget.Get(); }
    uint32_t GetStatusMask() const { return m_nMask; }
    const KGLImageRectRef &GetImage(int32_t nStatus) const { return m_images[nStatus]; }

    bool OnChangedButtonStatus(KGLSpriteButton *pButton) override;

protected:
    KSystem::KSmartReference<KGLSprite> m_refTarget;
    KSystem::KSmartReference<KGLImageObject> m_refImages[KGLSpriteButton::statusCount];
    uint32_t m_nMask;
    KGLImageRectRef m_images[KGLSpriteButton::statusCount];
};

// Scrolls another sprite by a step on every push (repeats included).  It
// never takes the push, so the button's command goes out as well.
class NSL_EXPORT KGLSpriteScrollButtonListener : public KGLSpriteButtonListener
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSpriteScrollButtonListener)

public:
    KGLSpriteScrollButtonListener();
    virtual ~KGLSpriteScrollButtonListener();

    // From a `scroll` element: the button's parent must be a formed sprite
    // and `target` the ID of a sprite found from it; `offset` gives the
    // step, `type` the bar ("vert", "horz").  0, or 1 without parent or
    // target.
    int SetupFromElement(KGLSpriteButton *pButton, KSystem::KXMLDocument *pElement);
    void SetScrollTarget(KGLSprite *pTarget, int32_t nStep, int32_t nBar);

    KGLSprite *GetTarget() const { return m_refTarget.Get(); }
    int32_t GetStep() const { return m_nStep; }
    int32_t GetBar() const { return m_nBar; }

    bool OnButtonPushed(KGLSpriteButton *pButton, bool fRepeat) override;

protected:
    KSystem::KSmartReference<KGLSprite> m_refTarget;
    int32_t m_nStep;
    int32_t m_nBar;
};

} // namespace KovaraGL
