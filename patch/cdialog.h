// The modal dialog of the dialog-application layer: a dialog template of
// the program's resources run with DialogBoxParamW, its messages routed to
// virtual handlers, and helpers for the texts of the window and its
// controls.
//
// Routing: WM_INITDIALOG to OnInitDialog; the IDOK and IDCANCEL commands
// to OnOK and OnCancel (which end the dialog with that id); the help
// command to the application's OnHelp; WM_SYSCOMMAND, WM_PAINT and
// WM_QUERYDRAGICON to their handlers, which leave a message to the
// system's default handling unless they take it.
#pragma once

#include "base/nsl_win32.h"

#include <string>

class CDialog
{
public:
    // The help command's id.
    static const UINT ID_HELP = 0xE146;

    CDialog(UINT nTemplateId, HWND hParent = nullptr);
    virtual ~CDialog();
    CDialog(const CDialog &) = delete;
    CDialog &operator=(const CDialog &) = delete;

    // Runs the dialog until it ends; the id it ended with, or -1 when it
    // could not be created.
    INT_PTR DoModal();
    void EndDialog(int nResult);

    HWND GetSafeHwnd() const { return m_hWnd; }
    UINT GetTemplateId() const { return m_nTemplateId; }

    void SetWindowText(const wchar_t *pszText);
    std::wstring GetWindowText() const;
    void SetDlgItemText(int nId, const wchar_t *pszText);
    std::wstring GetDlgItemText(int nId) const;
    HWND GetDlgItem(int nId) const;
    // The window's system menu (bRevert FALSE), or null when it has none.
    HMENU GetSystemMenu(BOOL bRevert) const;
    bool IsIconic() const;
    LRESULT SendMessage(UINT nMessage, WPARAM wParam = 0, LPARAM lParam = 0) const;

    // Replaces every occurrence of pszOld in the text by pszNew.
    static void Replace(std::wstring &text, const wchar_t *pszOld, const wchar_t *pszNew);

protected:
    // Returns TRUE to let the system give the focus to the first control.
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    // True when the handler took the message.
    virtual bool OnSysCommand(UINT nId, LPARAM lParam);
    virtual bool OnPaint();
    // The icon dragged for a minimised window; null leaves it to the system.
    virtual HICON OnQueryDragIcon();
    // Commands other than IDOK, IDCANCEL and the help command; true when
    // taken.
    virtual bool OnCommand(UINT nId, UINT nCode);

    HWND m_hWnd;

private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT nMessage, WPARAM wParam, LPARAM lParam);
    INT_PTR HandleMessage(UINT nMessage, WPARAM wParam, LPARAM lParam);

    UINT m_nTemplateId;
    HWND m_hParent;
};
