// What the generic window's tests share: a producer whose full-screen
// answer and transform the test sets, a window that counts the procedure
// messages it sees and opens its protected state to the tests, an
// environment of fixed configuration values, and small waiting helpers.
#pragma once

#include "base/nsl_win32.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_string.h"
#include "fake_view_producer.h"
#include "win32/kovaragl/window/kgl_generic_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace KovaraGL {

class WindowTestProducer : public FakeViewProducer
{
public:
    bool EnterExclusiveMode(KGLAbstractWindow *, int, int, bool, const wchar_t *) override
    {
        m_calls += "exclusive ";
        return m_bExclusive;
    }
    KGLSize GetBufferSize(KGLSize &size) override { return m_bZeroBuffer ? KGLSize(0, 0) : size; }
    bool m_bExclusive = false;
    // A producer not sized yet.
    bool m_bZeroBuffer = false;
};

class TestGenericWindow : public KGLGenericWindow
{
public:
    explicit TestGenericWindow(KGLWindowViewProducer *pProducer = new WindowTestProducer)
        : KGLGenericWindow(pProducer), m_nProcedureMessage(::RegisterWindowMessageA("QVX4_WINDOW_CALL_UI_PROCEDURE"))
    {}

    bool FilterMessage(const tagMSG *pMessage) override
    {
        if (pMessage->message == m_nProcedureMessage)
            ++m_nProcedureMessages;
        if (m_pfnFilter)
            m_pfnFilter(*pMessage);
        return false;
    }

    long WindowProc(HWND__ *hWnd, uint32_t nMessage, uintptr_t wParam, long lParam) override
    {
        // Lets a test destroy the Win32 window behind the object's back.
        if (nMessage == WM_NCDESTROY && m_bSwallowDestroy)
            return ::DefWindowProcA(hWnd, nMessage, wParam, lParam);
        return KGLGenericWindow::WindowProc(hWnd, nMessage, wParam, lParam);
    }

    bool RunMessageLoop() override
    {
        const bool bResult = KGLGenericWindow::RunMessageLoop();
        // A last step under the window lock, as a frame of the loop takes.
        if (m_bLockAfterLoop)
        {
            Lock(-1);
            Unlock();
        }
        return bResult;
    }

    WindowTestProducer *Producer() { return static_cast<WindowTestProducer *>(GetViewProducer()); }
    int32_t Level() const { return m_nCooperationLevel; }
    void SetLevel(int32_t nLevel) { m_nCooperationLevel = nLevel; }
    // Ends a window whose Win32 window went without the object seeing it.
    void ForgetWindow()
    {
        m_bOpen = false;
        UnregisterOwnClass();
        m_eventClosed.SetSignal();
    }

    const uint32_t m_nProcedureMessage;
    std::atomic<int> m_nProcedureMessages{0};
    std::function<void(const tagMSG &)> m_pfnFilter;
    bool m_bSwallowDestroy = false;
    bool m_bLockAfterLoop = false;
};

// An environment answering from a table of configuration values.
class TableEnvironment : public KSystem::KEnvironmentInterface
{
public:
    bool GetEnvironmentString(KSystem::KString &strValue, const wchar_t *pwszPath) override
    {
        auto it = m_values.find(pwszPath);
        if (it == m_values.end())
            return false;
        strValue.SetString(it->second.c_str());
        return true;
    }
    void GetApplicationName(KSystem::KString &) override {}
    void SetApplicationName(const wchar_t *) override {}
    bool IsEnabledKovara2JITCompiler() override { return false; }
    void EnableKovara2JITCompiler(bool) override {}
    bool IsEnabledKovara2JITBoundary() override { return false; }
    void EnableKovara2JITBoundary(bool) override {}
    uint64_t GetJITProcessorFeatures() override { return 0; }
    int GetMaxHeapBlock() override { return 0; }
    void SetMaxHeapBlock(int) override {}
    int GetHeapSize() override { return 0; }
    void SetHeapSize(int) override {}
    int GetInitStackSize() override { return 0; }
    void SetInitStackSize(int) override {}
    KSystem::KFileInterface *OpenFile(const wchar_t *, int) override { return nullptr; }
    bool IsExistingFile(const wchar_t *) override { return false; }
    int QueryFileState(const wchar_t *, KSystem::FILE_STATE *) override { return 1; }
    unsigned int GetArchiveCount() override { return 0; }
    int FindArchive(const wchar_t *) override { return -1; }
    KSystem::KFileOpener *GetArchiveAt(unsigned int) override { return nullptr; }
    bool GetArchiveIdAt(KSystem::KString &, unsigned int) override { return false; }
    void AddArchive(KSystem::KFileOpener *, const wchar_t *) override {}
    int RemoveArchive(const wchar_t *) override { return -1; }
    void EnableArchive(const wchar_t *, bool) override {}
    bool CanOpenAllFileForWriting() override { return false; }
    void AcceptAllFileForWriting(bool) override {}
    KSystem::KFileOpener *GetSaveDirOpener() override { return nullptr; }
    void SetSaveDirOpener(KSystem::KFileOpener *) override {}
    KSystem::KString &GetBaseDirectory() override { return m_strBase; }
    void SetBaseDirectory(const wchar_t *) override {}
    KSystem::KString &MakeBasePath(KSystem::KString &result, const wchar_t *) override { return result; }

    std::map<std::wstring, std::wstring> m_values;
    KSystem::KString m_strBase;
};

// Waits up to the time for the condition, pumping the calling thread's
// messages meanwhile.
inline bool WaitFor(const std::function<bool()> &condition, DWORD dwMilliseconds = 5000)
{
    const DWORD dwStart = ::GetTickCount();
    while (!condition())
    {
        if (::GetTickCount() - dwStart > dwMilliseconds)
            return false;
        MSG msg;
        while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        {
            ::TranslateMessage(&msg);
            ::DispatchMessageA(&msg);
        }
        ::Sleep(5);
    }
    return true;
}

// Runs the work on a thread of its own and says whether it ended in time;
// a thread still running is left detached (the test has failed by then).
inline bool RunWithin(const std::function<void()> &work, DWORD dwMilliseconds)
{
    auto pDone = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work, pDone] {
        work();
        *pDone = true;
    });
    const bool bDone = WaitFor([&] { return pDone->load(); }, dwMilliseconds);
    if (bDone)
        thread.join();
    else
        thread.detach();
    return bDone;
}

// Registers a class of the procedure under a name unique to the process
// and creates a hidden overlapped 200 x 150 window of it; null on failure.
inline HWND CreateHostWindow(char (&szClass)[64], const char *pszPrefix, WNDPROC pfnProcedure)
{
    std::snprintf(szClass, sizeof(szClass), "%s_%lu", pszPrefix, ::GetCurrentProcessId());
    WNDCLASSA wc = {};
    wc.lpfnWndProc = pfnProcedure;
    wc.hInstance = ::GetModuleHandleA(nullptr);
    wc.lpszClassName = szClass;
    if (::RegisterClassA(&wc) == 0)
        return nullptr;
    return ::CreateWindowExA(0, szClass, "", WS_OVERLAPPED, 10, 10, 200, 150, nullptr, nullptr, wc.hInstance, nullptr);
}

// The outer rectangle of a window.
inline RECT OuterRect(HWND hWnd)
{
    RECT rect = {};
    ::GetWindowRect(hWnd, &rect);
    return rect;
}

inline RECT ClientScreenRect(HWND hWnd)
{
    RECT rect = {};
    ::GetClientRect(hWnd, &rect);
    ::MapWindowPoints(hWnd, nullptr, reinterpret_cast<POINT *>(&rect), 2);
    return rect;
}

} // namespace KovaraGL
