// One DirectShow graph build or device listing at a time across every test
// process of the machine's Windows session.  Listing a device category
// makes the system device enumerator write that category's records in the
// registry afresh, and every graph build lists the categories through the
// filter mapper; a build in another process that binds a device record
// meanwhile finds it gone, cannot make the default sound renderer and fails
// with VFW_E_CANNOT_RENDER.  The tests that build graphs or list devices
// hold this lock around each such call, so processes run side by side never
// see each other's half-written records.  The lock is a named mutex: one
// left by a process that ended while holding it is taken over, and a wait
// is bounded (well within a case's bound, so that many processes queueing
// for it never stop a run), after which the call goes ahead unlocked.
#pragma once

#include "win32/kovaragl/kgl_media_win32.h"

namespace dshow_test {

class SystemGraphLock
{
public:
    static constexpr DWORD kWaitBoundMs = 60000;

    SystemGraphLock() : m_hMutex(::CreateMutexW(nullptr, FALSE, L"nolvix-test-dshow-system-graph")), m_bHeld(false)
    {
        if (m_hMutex == nullptr)
            return;
        const DWORD wait = ::WaitForSingleObject(m_hMutex, kWaitBoundMs);
        m_bHeld = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    }
    ~SystemGraphLock()
    {
        if (m_bHeld)
            ::ReleaseMutex(m_hMutex);
        if (m_hMutex != nullptr)
            ::CloseHandle(m_hMutex);
    }
    SystemGraphLock(const SystemGraphLock &) = delete;
    SystemGraphLock &operator=(const SystemGraphLock &) = delete;

    bool Held() const { return m_bHeld; }

private:
    HANDLE m_hMutex;
    bool m_bHeld;
};

// Runs a call that builds a graph or lists devices under the lock and
// gives its result.
template <class Call> auto OneGraphAtATime(Call call) -> decltype(call())
{
    const SystemGraphLock lock;
    return call();
}

} // namespace dshow_test
