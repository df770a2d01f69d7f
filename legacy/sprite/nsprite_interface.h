// NSpriteInterface: a sprite server that takes part in user input.  It
// hit-tests points against its picture and its children, routes mouse
// messages to the child under the pointer (or to the child holding the
// capture), keeps a keyboard focus chain with tab navigation and modal
// groups, registers named children so that a control is found by name
// anywhere below, and passes notifications up the tree.  Every routed point
// is in the receiver's parent coordinates and is mapped with ParentToLocal
// before the children see it.
#pragma once

#include "base/ngen_string.h"
#include "base/ntag_sort_array.h"
#include "legacy/sprite/nsprite_server.h"

#include <cstdint>

class NDescription;
struct HWND__;

class NWindowSpriteInterface;

class NSL_EXPORT NSpriteInterface : public NSpriteServer
{
    NSL_DECLARE_RUNTIME_CLASS(NSpriteInterface)

public:
    enum : uint32_t
    {
        basicTabStop = 0x01,
        basicGroupStart = 0x02,
        basicTimer = 0x04,
        basicHitTransparency = 0x08,
        basicModalFirst = 0x10,
        basicModalEnd = 0x20,
        basicModal = 0x30,
    };

    NSpriteInterface();
    virtual ~NSpriteInterface();

    // NSpriteServer: children keep the name map, focus, hover and capture
    // current.
    void AddChild(int32_t nPriority, NSprite *pSprite) override;
    int32_t DetachChild(NSprite *pSprite) override;
    void DetachAllChildren() override;
    int32_t RemoveChild(NSprite *pSprite) override;
    void RemoveAllChildren() override;
    void DeleteImage() override;

    virtual void EnableInput(bool flagEnable);
    virtual bool IsInputEnabled();
    virtual NWideString GetText();
    virtual void SetText(const wchar_t *pszText);
    virtual void SetFontFace(const wchar_t *pszFace);
    // The point in the parent's coordinates.
    virtual bool IsHitPoint(int32_t x, int32_t y);
    virtual void OnMouseMove(uint32_t nFlags, int32_t x, int32_t y);
    virtual void OnMouseLeave(uint32_t nFlags, int32_t x, int32_t y);
    virtual bool OnSetCursor(int32_t x, int32_t y);
    virtual bool OnMouseWheel(uint32_t nKeys, int32_t nDelta, int32_t x, int32_t y);
    virtual bool OnLButtonDown(uint32_t nFlags, int32_t x, int32_t y);
    virtual bool OnLButtonUp(uint32_t nFlags, int32_t x, int32_t y);
    virtual bool OnLButtonDblClk(uint32_t nFlags, int32_t x, int32_t y);
    virtual bool OnRButtonDown(uint32_t nFlags, int32_t x, int32_t y);
    virtual bool OnRButtonUp(uint32_t nFlags, int32_t x, int32_t y);
    virtual bool OnRButtonDblClk(uint32_t nFlags, int32_t x, int32_t y);
    virtual bool OnTimerEvent(uint32_t nTimerId);
    virtual bool OnKeyMessage(HWND__ *hWnd, uint32_t nMessage, uintptr_t wParam, intptr_t lParam);
    virtual void NotifyParent(NSpriteInterface *pSender, uint32_t nParam1, uint32_t nParam2, int32_t nPriority,
                              bool flagReplace);
    virtual NSLResult LoadStyle(NDescription *pDescription);
    virtual void SetCapture(NSpriteInterface *pTarget);
    virtual void ReleaseCapture(NSpriteInterface *pTarget);
    virtual NSpriteInterface *ReleaseCaptureChain();
    virtual void OnSetFocus();
    virtual void OnKillFocus();
    virtual int32_t RequestCursor(const wchar_t *pszName);
    virtual int32_t RequestSound(const wchar_t *pszName, uint32_t nFlags);
    virtual int32_t GetVScrollPos();
    virtual void SetVScrollPos(int32_t nPos);
    virtual int32_t GetVScrollRange();
    virtual void SetVScrollRange(int32_t nRange);
    virtual int32_t GetHScrollPos();
    virtual void SetHScrollPos(int32_t nPos);
    virtual int32_t GetHScrollRange();
    virtual void SetHScrollRange(int32_t nRange);
    virtual NSpriteInterface *FindChildAt(int32_t x, int32_t y, NSpriteInterface *pAfter, bool flagEnabledOnly);
    // 1: no window ancestor maps the point (the window sprite interface
    // gives the mapping).
    virtual int32_t LocalToClient(NGL_POINT &point);
    // The window sprite interface at or above this one, or null.
    NWindowSpriteInterface *FindWindowInterface();
    virtual void SetBasicFlags(uint32_t dwFlags);

    const NWideString &GetName() const { return m_wstrName; }
    void SetName(const wchar_t *pszName) { m_wstrName = pszName; }
    uint32_t GetBasicFlags() const { return m_dwBasicFlags; }
    bool GetKeyInput() const { return m_bKeyInput != 0; }
    void SetKeyInput(bool flag) { m_bKeyInput = flag ? 1 : 0; }
    bool GetWheelInput() const { return m_bWheelInput != 0; }
    void SetWheelInput(bool flag) { m_bWheelInput = flag ? 1 : 0; }
    void SetNextChildPriority(int32_t nPriority) { m_nNextPriority = nPriority; }
    void AddNamedChild(const wchar_t *pszName, NSpriteInterface *pChild);
    NSpriteInterface *FindChildByName(const wchar_t *pszName);
    int32_t GetChildText(const wchar_t *pszName, NWideString &out);
    int32_t SetChildText(const wchar_t *pszName, const wchar_t *pszText);
    int32_t SetChildFontFace(const wchar_t *pszName, const wchar_t *pszFace);
    // The check of a named button child (bCheck receives whether it is
    // checked), and setting it; 1 when no child has the name or the child
    // is no button.
    int32_t GetChildCheck(const wchar_t *pszName, bool &bCheck);
    int32_t SetChildCheck(const wchar_t *pszName, bool bCheck);
    void KillFocus() { SetFocusChain(nullptr); }
    // Sets the parent's focus chain to this interface.
    void TakeFocus() { SetFocusChain(this); }
    bool MoveFocus(bool flagForward);
    NSpriteInterface *FindNeighbour(NSpriteInterface *pChild, bool flagForward);
    int32_t IndexOfInterface(NSpriteInterface *pChild) const { return IndexOfChild(pChild); }

    NSpriteInterface *GetFocus() const { return m_pFocus; }
    NSpriteInterface *GetHover() const { return m_pHover; }
    NSpriteInterface *GetCaptureChild() const { return m_pCapture; }
    NSLObject *GetFormManager() const { return m_pFormManager; }
    void SetFormManager(NSLObject *pManager) { m_pFormManager = pManager; }

    // The sprite as an interface, or null.
    static NSpriteInterface *AsInterface(NSprite *pSprite);

protected:
    // The name map refers to children; its values are small records of
    // their own so that the map never deletes a child.
    struct NamedChild
    {
        NSpriteInterface *pChild;
    };

    NSpriteInterface *ParentInterface() const { return AsInterface(m_pParent); }
    void SetFocusChain(NSpriteInterface *pTarget);
    // Ends the child's focus, hover and capture and drops its name.
    void ForgetChild(NSprite *pSprite);
    void ForgetAll();

    NWideString m_wstrName;
    uint32_t m_dwBasicFlags;
    uint8_t m_bInputEnabled;
    uint8_t m_bKeyInput;
    uint8_t m_bWheelInput;
    NSpriteInterface *m_pFocus;
    NSpriteInterface *m_pHover;
    NSpriteInterface *m_pCapture;
    NWStrTagArray<NamedChild> m_mapNamed;
    int32_t m_nNextPriority;
    NSLObject *m_pFormManager;
};
