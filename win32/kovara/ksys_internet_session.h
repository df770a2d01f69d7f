// KSystem::KInternetSession: one WinINet session handle.
//
// Sessions that want WinINet's status notifications are chained in one
// engine-wide list, so that the single status callback can find the session
// a notification belongs to.  One session is the default session: the
// library's start-up creates and opens it, shut-down deletes it, and every
// WinINet file without a session of its own connects through it.
//
// WinINet calls take the wide-character forms on the workstation platform
// kind and the 8-bit forms (texts in the system code page) on every other.
//
// Status words: common/kovara/ksys_status.h; no WinINet error is kept.
#pragma once

#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>

namespace KSystem {

class NSL_EXPORT KInternetSession : public KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KInternetSession)

public:
    // No handle, not in the list.
    KInternetSession();
    // Closes the handle and leaves the list.
    virtual ~KInternetSession();

    // Receives the status notifications WinINet gives with the session's
    // own handle, on WinINet's threads.  Empty here.
    virtual void OnStatusCallback(uintptr_t nContext, uint32_t nStatus, void *pInformation, uint32_t nLength);

    // Closes an open handle first, then opens a session with the system's
    // proxy settings: 0 when a handle was obtained.
    int Open();
    // Closes the handle when there is one and leaves the list.
    void Close();
    // Enables or disables the status notifications: 1 without a handle or
    // when WinINet refuses the callback.
    int SetStatusCallback(bool fEnable);
    // InternetQueryOption / InternetSetOptionEx on the session handle.
    int QueryOption(uint32_t nOption, void *pBuffer, uint32_t *pnLength);
    int SetOption(uint32_t nOption, void *pBuffer, uint32_t nLength, uint32_t nFlags);

    // The session handle (an HINTERNET), null while closed.
    void *GetHandle() const { return m_hInternet; }

    // Cookies of WinINet's store for a URL.
    static int SetCookie(const wchar_t *pwszURL, const wchar_t *pwszName, const wchar_t *pwszData);
    static int GetCookie(const wchar_t *pwszURL, const wchar_t *pwszName, KString &strCookie);

    // The default session (not owned by the accessor; setting does not
    // delete the previous one).
    static KInternetSession *GetDefaultSession();
    static void SetDefaultSession(KInternetSession *pSession);

    // WinINet's status callback (an INTERNET_STATUS_CALLBACK).
    static void __stdcall InternetStatusCallback(void *hInternet, unsigned long nContext, unsigned long nStatus,
                                                 void *pInformation, unsigned long nLength);

    // True when WinINet calls take their wide-character forms.
    static bool UsesWideCalls();

    static KInternetSession *m_pisFirst;
    static KInternetSession *m_pisDefault;

protected:
    // The session list, under g_mutexGlobal.
    void LinkSession();
    void UnlinkSession();
    // The listed session whose handle is the given one; the caller holds
    // g_mutexGlobal.
    static KInternetSession *FindListedSession(void *hInternet);

    void *m_hInternet;
    KInternetSession *m_pisPrev;
    KInternetSession *m_pisNext;
};

} // namespace KSystem
