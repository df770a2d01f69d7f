// NButtonSprite: the push, check, radio and picture button of the previous
// generation's user interface.  At creation each of its seven visual states
// gets a picture (the state's piece with the state's text over it); a state
// change only switches the picture shown.  It reacts to the mouse, the
// space and arrow keys and focus changes, asks the tree for its cursor and
// sounds, notifies its parent of clicks, repeats and state changes, and can
// mirror its state onto an animation sprite through the page's form
// resource manager.
#pragma once

#include "legacy/image/ngl_image.h"
#include "legacy/ui/nstatic_text_sprite.h"

#include <cstdint>

// The creation record (filled from a "button" style).  The images are not
// owned: the seven state images (normal, focus, pushed, pushed focus,
// disabled, pushed disabled, active pushed) and then the mask.
struct NGL_BUTTON_STYLE
{
    int32_t m_nType;
    uint32_t m_dwFlags;
    NGL_IMAGE_INFO *m_pImage[8];
    int32_t m_nWidth;
    int32_t m_nHeight;
    NGL_TEXT_STYLE m_textStyle[7];
};

class NSL_EXPORT NButtonSprite : public NStaticTextSprite
{
    NSL_DECLARE_RUNTIME_CLASS(NButtonSprite)

public:
    enum : int32_t
    {
        typePicture = 0,
        typeStatePicture = 1,
        typePush = 2,
        typeCheck = 3,
        typeRadio = 4,
        typeNone = 5,
    };
    enum : int32_t
    {
        stateNormal = 0,
        stateFocus = 1,
        statePushed = 2,
        statePushedFocus = 3,
        stateDisabled = 4,
        statePushDisabled = 5,
        stateActivePushed = 6,
        kStateCount = 7,
    };
    enum : uint32_t
    {
        flagMaskHitArea = 0x1,
    };

    NButtonSprite();
    virtual ~NButtonSprite();

    // NSpriteInterface.
    void EnableInput(bool flagEnable) override;
    void SetFontFace(const wchar_t *pszFace) override;
    bool IsHitPoint(int32_t x, int32_t y) override;
    void OnMouseMove(uint32_t nFlags, int32_t x, int32_t y) override;
    void OnMouseLeave(uint32_t nFlags, int32_t x, int32_t y) override;
    bool OnSetCursor(int32_t x, int32_t y) override;
    bool OnLButtonDown(uint32_t nFlags, int32_t x, int32_t y) override;
    bool OnLButtonUp(uint32_t nFlags, int32_t x, int32_t y) override;
    bool OnRButtonDown(uint32_t nFlags, int32_t x, int32_t y) override;
    bool OnRButtonUp(uint32_t nFlags, int32_t x, int32_t y) override;
    bool OnTimerEvent(uint32_t nTimerId) override;
    bool OnKeyMessage(HWND__ *hWnd, uint32_t nMessage, uintptr_t wParam, intptr_t lParam) override;
    NSLResult LoadStyle(NDescription *pDescription) override;
    void OnSetFocus() override;
    void OnKillFocus() override;
    // SetText's result word: 1 for the picture types.
    NSLResult ChangeText(const wchar_t *pszText) override;

    // 0, or the image-buffer message.
    NSLResult Create(const NGL_BUTTON_STYLE &record);
    void SetState(int32_t nState);
    void Reset();
    bool IsChecked() const;
    void SetCheck(bool bCheck);
    void SetCursorName(const wchar_t *pszName) { m_wstrCursor = pszName; }
    void SetFocusSound(const wchar_t *pszName) { m_wstrFocusSound = pszName; }
    void SetPushedSound(const wchar_t *pszName) { m_wstrPushedSound = pszName; }
    void SetStatusNotification(int32_t nParam);
    void SetRightClick(int32_t nParam);
    void SetPushRepeat(int32_t nBefore, int32_t nInterval);
    void LoadStatusReflection(const NDescription *pElement);

    int32_t GetType() const { return m_nType; }
    int32_t GetState() const { return m_nState; }
    int32_t GetShowState() const { return m_nShowState; }
    NGL_IMAGE_INFO *GetStateImage(int32_t nState) const;

    static NButtonSprite *AsButton(NSprite *pSprite);
    static const char *ImageCreationMessage();
    // The state names of styles and status reflections.
    static const wchar_t *StateName(int32_t nState);

protected:
    // The state machine; a state set by another button's group walk does
    // not walk the group again.
    void ApplyState(int32_t nState, bool bWalkGroup);
    void UncheckGroup();
    void ReflectStatus();
    void Notify(uint32_t nParam1, uint32_t nParam2);
    void Press();
    bool Release(uint32_t nParam2);
    // Redraws one state picture: piece, then the text in the style's
    // rectangle.
    void DrawStatePicture(NGL_IMAGE_DRAW_CONTEXT *pContext, int32_t nState, const wchar_t *pszText);
    NSLResult CreatePictureOnly(const NGL_BUTTON_STYLE &record);
    // A picture of the record for state s: a full header as it is, a view
    // header as an image of its own over the same pixels.
    NGL_IMAGE_INFO *KeepPicture(NGLImage &holder, NGL_IMAGE_INFO *pSource);

    NGL_IMAGE_INFO *m_pStateImage[kStateCount];
    NGL_IMAGE_INFO *m_pMask;
    int32_t m_nType;
    uint32_t m_dwFlags;
    int32_t m_nState;
    int32_t m_nShowState;
    uint8_t m_bFocus;
    uint8_t m_bChecked;
    NGLImage m_imgState[kStateCount];
    NGLImage m_imgPiece[kStateCount];
    NGLImage m_imgMask;
    NGL_TEXT_STYLE m_textStyle[kStateCount];
    NWideString m_wstrCursor;
    NWideString m_wstrFocusSound;
    NWideString m_wstrPushedSound;
    uint8_t m_bStatusNotify;
    int32_t m_nStatusParam;
    NWideString m_wstrReflectTarget;
    NWideString m_wstrReflectImage[kStateCount];
    uint8_t m_bRightClick;
    int32_t m_nRightClickParam;
    uint32_t m_dwRepeatTime;
    int32_t m_nBeforeRepeat;
    int32_t m_nRepeatInterval;
};
