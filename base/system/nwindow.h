// NWindow: the previous generation's object on one Win32 window, and
// NWindowInterface, the object through which a window's owner handles its
// messages.
//
// Every NWindow window runs one shared window procedure.  It finds the object
// through the window's user data and hands the message to the object's
// WindowProc: an attached input filter sees it first, then the attached
// interface; what nobody handles goes to the procedure that ran before the
// object took the window over, or to DefWindowProcA.  The object either
// creates a window (of a class it registered, or any other) or takes over a
// window that exists already.  Neither the window, nor the filter, nor the
// interface is owned.  Texts are 8-bit texts in the system code page.
//
// The window's lock guards the filter and interface pointers while a message
// is dispatched and while they change.  It is released before the interface's
// WindowProc and DefaultProc run, so those may re-enter the object.
#pragma once

#include "base/nsl_object.h"
#include "base/nsl_result.h"

// The Win32 types of the wrappers, declared as <windows.h> does so that this
// header need not include it.  WPARAM, LPARAM and LRESULT are unsigned int,
// long and long on this target (checked where <windows.h> is seen).
struct HWND__;
struct HINSTANCE__;
struct HICON__;
struct HBRUSH__;
struct HMENU__;
struct HRGN__;
struct HDC__;
struct tagMSG;
struct tagRECT;
struct tagPOINT;
struct tagWNDCLASSA;
struct tagWINDOWPLACEMENT;
struct tagPAINTSTRUCT;

class NInputFilter;
class NWindow;

class NSL_EXPORT NWindowInterface : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NWindowInterface)

public:
    NWindowInterface();
    // When attached, detaches itself from its window under the window's
    // lock, so a window never keeps a dead interface.
    virtual ~NWindowInterface();
    NWindowInterface(const NWindowInterface &) = delete;
    NWindowInterface &operator=(const NWindowInterface &) = delete;

    virtual void AttachWindow(NWindow *pWindow);
    virtual void DetachWindow(NWindow *pWindow);
    virtual NWindow *GetWindow();
    // The window's DefaultProc with the message.
    virtual long WindowProc(NWindow *pWindow, unsigned int nMessage, unsigned int wParam, long lParam);
    // Non-zero when the message was handled; the base handles nothing.
    virtual int PreTranslateMessage(tagMSG *pMessage);

protected:
    NWindow *m_pWindow;  // the window attached to, or null
};

class NSL_EXPORT NWindow : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NWindow)

    friend class NInputFilter;
    friend class NWindowInterface;

public:
    // Fixed message texts of Create and Destroy.
    static const char kCreateFailedText[];
    static const char kDestroyFailedText[];

    // No window yet; the interface (when given) is attached to this object.
    explicit NWindow(NWindowInterface *pInterface = nullptr);
    // Takes the existing window over: its procedure becomes the previous
    // procedure, and the shared procedure and this object go into it.
    NWindow(HWND__ *hWnd, NWindowInterface *pInterface);
    // Detaches interface and filter, then gives the window back what the
    // object replaced: the previous procedure (for a window taken over) and
    // the user data it held before (0 for a window the object created), so
    // the window never reaches this object again.  When another object took
    // the window over after this one, that object keeps the window and
    // inherits what this one replaced.  The window stays.
    virtual ~NWindow();
    NWindow(const NWindow &) = delete;
    NWindow &operator=(const NWindow &) = delete;

    // The message's handling: filter, interface, then DefaultProc.
    virtual long WindowProc(unsigned int nMessage, unsigned int wParam, long lParam);
    // The previous procedure through CallWindowProcA, or DefWindowProcA;
    // for a window taken over from another object, that object's
    // WindowProc.
    virtual long DefaultProc(unsigned int nMessage, unsigned int wParam, long lParam);
    // CreateWindowExA with this object as the creation parameter.  Null on
    // success, else kCreateFailedText.
    virtual NSLResult Create(const char *pszClassName, const char *pszWindowName, uint32_t nStyle,
                             uint32_t nExStyle, int x, int y, int nWidth, int nHeight, HWND__ *hParent,
                             HMENU__ *hMenu, HINSTANCE__ *hInstance);
    // DestroyWindow; the handle becomes null.  Null on success, else
    // kDestroyFailedText.
    virtual NSLResult Destroy();

    HWND__ *GetHandle() const { return m_hWnd; }
    NInputFilter *GetInputFilter() const { return m_pInputFilter; }
    NWindowInterface *GetInterface() const { return m_pInterface; }

    // The window's lock (recursive on the owning thread).
    void Lock();
    void Unlock();

    // Detaches the interface and forgets it.
    void DetachInterface();
    // Detaches the old filter, stores the new one (or null) and attaches it.
    void SetInputFilter(NInputFilter *pFilter);

    // A copy of the class with the shared procedure and 4 window extra
    // bytes; the class atom, or 0.
    static uint16_t RegisterClass(const tagWNDCLASSA *pClass);
    static uint16_t RegisterClass(const char *pszClassName, uint32_t nClassStyle, HINSTANCE__ *hInstance,
                                  HICON__ *hIcon, HICON__ *hCursor, HBRUSH__ *hBackground);
    static int UnregisterClass(const char *pszClassName, HINSTANCE__ *hInstance);
    // The procedure every NWindow window runs.
    static long __stdcall SharedWindowProc(HWND__ *hWnd, unsigned int nMessage, unsigned int wParam,
                                           long lParam);

    // Thin wrappers over the Win32 calls of the same names on the handle.
    uint32_t GetStyle() const;
    uint32_t SetStyle(uint32_t nStyle);
    uint32_t GetExStyle() const;
    uint32_t SetExStyle(uint32_t nExStyle);
    HICON__ *GetIcon() const;
    // The class icon, then WM_SETICON for the big and the small icon; the
    // last send's result.
    long SetIcon(HICON__ *hIcon);
    HWND__ *SetCapture();
    int GetWindowRgn(HRGN__ *hRgn) const;
    int SetWindowRgn(HRGN__ *hRgn, int bRedraw);
    int SetWindowPos(HWND__ *hInsertAfter, int x, int y, int cx, int cy, uint32_t nFlags);
    int GetWindowPlacement(tagWINDOWPLACEMENT *pPlacement) const;
    int SetWindowPlacement(const tagWINDOWPLACEMENT *pPlacement);
    int GetWindowRect(tagRECT *pRect) const;
    int GetClientRect(tagRECT *pRect) const;
    HDC__ *BeginPaint(tagPAINTSTRUCT *pPaint);
    int EndPaint(const tagPAINTSTRUCT *pPaint);
    HDC__ *GetDC();
    int ReleaseDC(HDC__ *hDC);
    int InvalidateRect(const tagRECT *pRect, int bErase);
    int GetUpdateRect(tagRECT *pRect, int bErase);
    int UpdateWindow();
    int ShowWindow(int nCmdShow);
    int ClientToScreen(tagPOINT *pPoint) const;
    int ScreenToClient(tagPOINT *pPoint) const;
    int ScrollWindow(int dx, int dy, const tagRECT *pScroll, const tagRECT *pClip);
    int ScrollWindowEx(int dx, int dy, const tagRECT *pScroll, const tagRECT *pClip, HRGN__ *hUpdate,
                       tagRECT *pUpdate, uint32_t nFlags);
    int KillTimer(uintptr_t nTimerId);
    int MessageBox(const char *pszText, const char *pszCaption, uint32_t nType);
    int PostMessage(unsigned int nMessage, unsigned int wParam, long lParam);
    long SendMessage(unsigned int nMessage, unsigned int wParam, long lParam);
    long SendMessageTimeout(unsigned int nMessage, unsigned int wParam, long lParam, uint32_t nFlags,
                            uint32_t nTimeout, uintptr_t *pResult);
    // MoveWindow with repainting.
    int MoveWindow(int x, int y, int nWidth, int nHeight);
    // Timer 1 at 16 ms without a timer procedure: the tick on which the
    // input filter polls game pads and moves the cursor.
    uintptr_t SetTimer();

protected:
    HWND__ *m_hWnd;                      // null when there is no window
    NInputFilter *m_pInputFilter;        // not owned
    NWindowInterface *m_pInterface;      // not owned
    void *m_pfnPreviousProc;             // the procedure before the take-over
    alignas(4) unsigned char m_Lock[24]; // Win32 CRITICAL_SECTION
    // The user data the window held before this object went into it.
    long m_nPreviousUserData;

private:
    void Initialize(NWindowInterface *pInterface);
    // The object this one took the window over from, while that one is
    // still on it; null otherwise.
    NWindow *PreviousObject() const;
    // The object that took the window over directly from this one, found
    // from the window's current object back; null when there is none.
    NWindow *FindLaterObject() const;
    // Stores this object and the shared procedure into the window.
    void HookWindow();
};
