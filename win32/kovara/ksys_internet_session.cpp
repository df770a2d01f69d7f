/*
 * Holds the WinINet session handle that internet files connect through and brings status
 * notifications back to the object owning that handle. Sessions with notifications switched on
 * form a doubly linked list; the static callback looks the handle up there and calls
 * OnStatusCallback on the session found. The list and the default session pointer are shared
 * between threads and guarded by the global mutex. Two start-up hooks create and open the default
 * session and later delete it.
 */
#include "win32/kovara/ksys_internet_session.h"

#include "base/nsl_win32.h"
#include "win32/kovara/ksys_ansi_text.h"
#include "win32/kovara/ksys_startup.h"
#include "win32/kovara/ksys_synchronism.h"

#include <wininet.h>

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KInternetSession, KSystem::KObject)

namespace KSystem {

KInternetSession *KInternetSession::m_pisFirst = nullptr;
KInternetSession *KInternetSession::m_pisDefault = nullptr;

namespace {

// g_mutexGlobal held for a scope.
struct GlobalMutexScope
{
    GlobalMutexScope() { LockGlobalMutex(-1); }
    // Runs on every way out of the scope, so LinkSession can return early and GetDefaultSession
    // copies the pointer before the mutex is released.
    ~GlobalMutexScope() { UnlockGlobalMutex(); }
};

} // namespace

bool KInternetSession::UsesWideCalls() { return g_infoPlatform.m_dwPlatform == platformWorkstation; }

KInternetSession::KInternetSession() : m_hInternet(nullptr), m_pisPrev(nullptr), m_pisNext(nullptr) {}

KInternetSession::~KInternetSession() { Close(); }

void KInternetSession::OnStatusCallback(uintptr_t, uint32_t, void *, uint32_t) {}

int KInternetSession::Open()
{
    // Reopening first gives up the old handle and leaves the list. The new handle has no callback,
    // so SetStatusCallback must be called again after each Open.
    Close();
    // The proxy settings come from the system configuration. The flags are 0, not asynchronous, so
    // calls on handles made from this session block their thread until done.
    m_hInternet = UsesWideCalls()
                      ? ::InternetOpenW(L"Kovara2VM", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0)
                      : ::InternetOpenA(nullptr, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    return m_hInternet != nullptr ? 0 : 1;
}

void KInternetSession::Close()
{
    // Out of the list first, so that no notification of the closing finds
    // a session on its way out.
    UnlinkSession();
    if (m_hInternet != nullptr)
    {
        ::InternetCloseHandle(m_hInternet);
        m_hInternet = nullptr;
    }
}

int KInternetSession::SetStatusCallback(bool fEnable)
{
    // The callback is attached to the handle, so Open must have succeeded first.
    if (m_hInternet == nullptr)
        return 1;
    const bool fWide = UsesWideCalls();
    if (!fEnable)
    {
        if (fWide)
            ::InternetSetStatusCallbackW(m_hInternet, nullptr);
        else
            ::InternetSetStatusCallbackA(m_hInternet, nullptr);
        UnlinkSession();
        return 0;
    }
    // Listed before the callback is installed, so that the very first notification already finds
    // the session; a failed installation takes it out again.
    LinkSession();
    const INTERNET_STATUS_CALLBACK pfnPrevious =
        fWide ? ::InternetSetStatusCallbackW(m_hInternet, &KInternetSession::InternetStatusCallback)
              : ::InternetSetStatusCallbackA(m_hInternet, &KInternetSession::InternetStatusCallback);
    // Failure has a value of its own here. A null result only means that no callback was set
    // before.
    if (pfnPrevious == INTERNET_INVALID_STATUS_CALLBACK)
    {
        UnlinkSession();
        return 1;
    }
    return 0;
}

int KInternetSession::QueryOption(uint32_t nOption, void *pBuffer, uint32_t *pnLength)
{
    if (pnLength == nullptr)
        return 1;
    // The length is the buffer's room on entry. It is written back on failure too, because WinINet
    // then reports the size needed when the buffer was too small.
    DWORD nLength = *pnLength;
    // The A call is used on every platform, here and in SetOption, so options that are text hold
    // char strings, not wide ones.
    const BOOL fDone = ::InternetQueryOptionA(m_hInternet, nOption, pBuffer, &nLength);
    *pnLength = nLength;
    return fDone ? 0 : 1;
}

int KInternetSession::SetOption(uint32_t nOption, void *pBuffer, uint32_t nLength, uint32_t nFlags)
{
    return ::InternetSetOptionExA(m_hInternet, nOption, pBuffer, nLength, nFlags) ? 0 : 1;
}

// Cookies are not tied to the session handle: neither this method nor GetCookie uses m_hInternet,
// so both work before Open.
int KInternetSession::SetCookie(const wchar_t *pwszURL, const wchar_t *pwszName, const wchar_t *pwszData)
{
    if (UsesWideCalls())
        return ::InternetSetCookieW(pwszURL, pwszName, pwszData) ? 0 : 1;
    const KAnsiText url(pwszURL), name(pwszName), data(pwszData);
    return ::InternetSetCookieA(url.Get(), name.Get(), data.Get()) ? 0 : 1;
}

int KInternetSession::GetCookie(const wchar_t *pwszURL, const wchar_t *pwszName, KString &strCookie)
{
    DWORD nSize = 0;
    if (UsesWideCalls())
    {
        // Asks for the size alone. A failure here, for instance when the URL has no cookie, leaves
        // strCookie as it was, while later failures empty it.
        if (!::InternetGetCookieW(pwszURL, pwszName, nullptr, &nSize))
            return 1;
        // Room for the reported size and a terminator.
        wchar_t *pBuffer = strCookie.LockBuffer((int)nSize);
        // If 4 is reported for "a=1", 4 characters are locked and 5 offered. Should the second
        // call count the terminator and return 4 again, the loop below cuts the string back to 3.
        nSize += 1;
        if (pBuffer == nullptr || !::InternetGetCookieW(pwszURL, pwszName, pBuffer, &nSize))
        {
            strCookie.FreeString();
            return 1;
        }
        strCookie.UnlockBuffer((int)nSize);
        // The size WinINet reports may count the terminator.
        while (strCookie.GetLength() != 0 && strCookie.CharLastCodeAt(0) == 0)
            strCookie.ChopRight(1);
        return 0;
    }
    const KAnsiText url(pwszURL), name(pwszName);
    if (!::InternetGetCookieA(url.Get(), name.Get(), nullptr, &nSize))
        return 1;
    KArray<char> arrayText;
    if (arrayText.Resize(nSize + 1) != 0)
    {
        strCookie.FreeString();
        return 1;
    }
    nSize = arrayText.GetLength();
    if (!::InternetGetCookieA(url.Get(), name.Get(), arrayText.GetBuffer(), &nSize))
    {
        strCookie.FreeString();
        return 1;
    }
    // SetMultiByte gets no length and needs a terminator. The array has at least one element, so
    // this index is valid even for size 0.
    arrayText[arrayText.GetLength() - 1] = 0;
    strCookie.SetMultiByte(arrayText.GetBuffer());
    return 0;
}

KInternetSession *KInternetSession::GetDefaultSession()
{
    GlobalMutexScope lock;
    return m_pisDefault;
}

// The former default is not deleted, so whoever replaces it must keep track of it.
// DeleteDefaultSession deletes the one set last, which therefore has to come from new.
void KInternetSession::SetDefaultSession(KInternetSession *pSession)
{
    GlobalMutexScope lock;
    m_pisDefault = pSession;
}

void KInternetSession::LinkSession()
{
    GlobalMutexScope lock;
    // A session alone in the list has two null links, so the head is compared as well. Linking
    // twice would make the session its own neighbour and the search endless.
    if (m_pisPrev != nullptr || m_pisNext != nullptr || m_pisFirst == this)
        return;
    m_pisNext = m_pisFirst;
    if (m_pisFirst != nullptr)
        m_pisFirst->m_pisPrev = this;
    m_pisFirst = this;
}

void KInternetSession::UnlinkSession()
{
    GlobalMutexScope lock;
    if (m_pisNext != nullptr)
        m_pisNext->m_pisPrev = m_pisPrev;
    // A null previous link means either the head or a session not in the list. The test below
    // tells them apart, so unlinking an unlisted session, as Close may do, changes nothing.
    if (m_pisPrev != nullptr)
        m_pisPrev->m_pisNext = m_pisNext;
    else if (m_pisFirst == this)
        m_pisFirst = m_pisNext;
    m_pisPrev = nullptr;
    m_pisNext = nullptr;
}

// The caller must hold the global mutex during the walk, as no lock is taken here.
KInternetSession *KInternetSession::FindListedSession(void *hInternet)
{
    for (KInternetSession *pSession = m_pisFirst; pSession != nullptr; pSession = pSession->m_pisNext)
        if (pSession->m_hInternet == hInternet)
            return pSession;
    return nullptr;
}

void __stdcall KInternetSession::InternetStatusCallback(void *hInternet, unsigned long nContext,
                                                        unsigned long nStatus, void *pInformation,
                                                        unsigned long nLength)
{
    try
    {
        // Only notifications given with the session's own handle find it
        // (WinINet reports the creation of connections there); those of
        // connection and request handles find no session.
        KInternetSession *pSession = nullptr;
        {
            // The inner block releases the mutex before OnStatusCallback runs, so a slow handler
            // does not hold up other threads that need it.
            GlobalMutexScope lock;
            pSession = FindListedSession(hInternet);
        }
        if (pSession != nullptr)
            pSession->OnStatusCallback((uintptr_t)nContext, (uint32_t)nStatus, pInformation, (uint32_t)nLength);
    }
    catch (...)
    {
        // Nothing may unwind into WinINet's frames; the notification is
        // dropped.
    }
}

namespace {

void CreateDefaultSession()
{
    KInternetSession *pSession = new KInternetSession;
    if (pSession == nullptr)
        return;
    // A session that could not be opened stays the default: its files
    // then fail to connect, as without WinINet.
    pSession->Open();
    KInternetSession::SetDefaultSession(pSession);
}

void DeleteDefaultSession()
{
    KInternetSession *pSession = KInternetSession::GetDefaultSession();
    // Cleared before the deletion, so that GetDefaultSession cannot hand out a session whose
    // destructor is already running.
    KInternetSession::SetDefaultSession(nullptr);
    delete pSession;
}

// Installed during static initialisation, before any start-up can run.
struct InternetSessionHooks
{
    InternetSessionHooks()
    {
        SetStartupHook(hookCreateInternetSession, CreateDefaultSession);
        SetStartupHook(hookDeleteInternetSession, DeleteDefaultSession);
    }
} s_hooksInternetSession;

} // namespace

} // namespace KSystem
