// The generic window's frames: the paced message loop of the UI thread, the
// frame tick and the paint with their statistics, frames driven from other
// threads with their pacing, the rendering queue and layered output.
#include "win32/kovaragl/window/kgl_generic_window.h"

#include "base/nsl_guard.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_millisecond_clock.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/window/kgl_secondary_view_producer.h"
#include "common/kovaragl/window/kgl_window_view_producer.h"
#include "threed/model/k3d_render_context.h"
#include "win32/kovara/ksys_ansi_text.h"
#include "win32/kovaragl/kgl_image_win32_dibitmap.h"

#include <mmsystem.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>

namespace KovaraGL {

namespace {

// How long a thread waits for the UI thread's paint or tick.
const UINT kSendTimeout = 100;
// ProcessUserInput handles at most this many messages per call.
const int kMaxPumpedMessages = 256;
// The format of the layered colour and alpha images.
const uint32_t kAlphaImageFormat = 8197;

// What the paint's guarded part needs and reports back.
struct PaintArgument
{
    KGLGenericWindow *pWindow;
    KGLWindowViewProducer *pProducer;
    K3DRenderDevice *pDevice;
    bool bVSync;
    // True only between a successful BeginUpdate and the matching EndUpdate, so the recovery knows
    // whether an update is still open.
    bool bBegun;
    // A C++ exception left the frame.
    bool bThrown;
};

// The recovery after a fault in a paint: present what there is and end the
// producer's update, itself guarded.
struct RecoveryArgument
{
    KGLGenericWindow *pWindow;
    KGLWindowViewProducer *pProducer;
    bool bBegun;
};

// Runs inside nslGuardedCall. The catch-all ends C++ exceptions here because they cannot unwind
// through the guard, just as in PaintFrameRoutine.
void RecoverPaint(void *pArgument)
{
    RecoveryArgument *pRecovery = static_cast<RecoveryArgument *>(pArgument);
    try
    {
        pRecovery->pWindow->PresentFrame(false);
        if (pRecovery->bBegun)
            pRecovery->pProducer->EndUpdate(pRecovery->pWindow);
    }
    catch (...)
    {
        KSystem::KThread::TraceUncaughtException("KGLGenericWindow: exception after a failed paint: %s\n");
    }
}

// Matches the pfnNow signature of FrameClock; the context pointer is unused because the system
// clock needs none.
uint64_t DefaultNow(void *)
{
    return KSystem::GetMilliseconds();
}

void DefaultSleep(void *, uint32_t nMilliseconds)
{
    ::Sleep(nMilliseconds);
}

// Pump of ProcessUserInput, run on the UI thread.
int PumpMessages(KGLGenericWindow *, void *pArgument)
{
    // Points at the nTimeout parameter on the stack of ProcessUserInput.
    const int64_t nTimeout = *static_cast<const int64_t *>(pArgument);
    const uint64_t nStart = KSystem::GetMilliseconds();
    MSG msg;
    for (int nHandled = 0; nHandled < kMaxPumpedMessages && ::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE);)
    {
        if (msg.message == WM_QUIT)
        {
            // The loop of the UI thread must still see it.
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
        ++nHandled;
        // The time is checked after a dispatch, so a timeout of 0 still handles one waiting
        // message before the loop ends.
        if (static_cast<int64_t>(KSystem::GetMilliseconds() - nStart) >= nTimeout)
            break;
    }
    return 0;
}

} // namespace

//
// The paced message loop
//

bool KGLGenericWindow::RunMessageLoop()
{
    // Alternates between two loops: PumpAndPace paces frames by time, RunHookedLoop lets the frame
    // hook decide. Either one returns true to end the message loop and false to hand over to the
    // other, because a hook appeared or went away.
    m_bQuitLoop = false;
    for (;;)
    {
        if (PumpAndPace())
            return true;
        bool bHooked;
        {
            // The lock covers only this look at the pointer. If the hook goes away right after,
            // AskFrameHook reports it and RunHookedLoop returns false, which leads back to
            // PumpAndPace.
            KSystem::KCriticalSectionLock lock(&m_csHook);
            bHooked = m_pFrameHook != nullptr;
        }
        if (bHooked && RunHookedLoop())
            return true;
    }
}

bool KGLGenericWindow::WaitIdle(uint32_t nMilliseconds)
{
    HANDLE hClosed = m_eventClosed.GetHandle();
    const DWORD dwWait =
        ::MsgWaitForMultipleObjects(hClosed != nullptr ? 1 : 0, &hClosed, FALSE, nMilliseconds, QS_ALLEVENTS);
    // Without a handle the wait counts zero objects, and WAIT_OBJECT_0 would then mean that input
    // arrived, not that the window closed. The null test keeps the two apart.
    return hClosed != nullptr && dwWait == WAIT_OBJECT_0;
}

bool KGLGenericWindow::PumpAndPace()
{
    // The frame timer reads the time since the start of the last frame.
    KSystem::KPerformanceTimer timerFrame;
    // A rate of zero or less falls back to 60. At 60 the interval is 16.67 ms and the threshold
    // 15.67 ms; at 1000 both are 1 ms, since the threshold never goes below that.
    const double dInterval = 1000.0 / static_cast<double>(m_nFrameRate > 0 ? m_nFrameRate : 60);
    const double dThreshold = std::max(1.0, dInterval - 1.0);
    // Running mean of the paint time in which each new paint weighs half: paints of 8 and then 16
    // ms give 4 and then 10.
    double dSmoothed = 0.0;
    if (m_bQuitLoop)
        return true;
    for (;;)
    {
        MSG msg;
        if (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        {
            // A due tick runs before the paint message is dispatched. OnTimer restarts
            // m_timerTick, so the tick further down is not repeated for the same interval.
            if (msg.message == WM_PAINT && m_timerTick.GetTimeAsDouble() >= dThreshold)
                OnTimer();
            const KSystem::KPerformanceTimer timerDispatch;
            ::TranslateMessage(&msg);
            ::DispatchMessageA(&msg);
            if (msg.message == WM_QUIT)
                return true;
            if (msg.message == WM_PAINT && msg.hwnd == m_hWnd)
            {
                // The frame started when the paint started.
                const double d = timerDispatch.GetTimeAsDouble();
                timerFrame.SetTime(static_cast<int64_t>(d));
                dSmoothed = 0.5 * dSmoothed + 0.5 * d;
            }
            {
                // Any dispatched message may have installed a hook. Returning false lets
                // RunMessageLoop switch to the hooked loop.
                KSystem::KCriticalSectionLock lock(&m_csHook);
                if (m_pFrameHook != nullptr)
                    return false;
            }
            // Messages keep draining while no frame is due, or while painting costs a whole
            // interval or more. A quit request falls through to the test at the end of the loop.
            if ((dInterval <= dSmoothed || timerFrame.GetTimeAsDouble() < dThreshold) && !m_bQuitLoop)
                continue;
        }
        // Frames start here only while the smoothed paint time is below the interval. At 60 frames
        // a first paint of 40 ms gives 20, above 16.67, so from then on only dispatched WM_PAINT
        // messages paint and move the mean.
        if (dInterval > dSmoothed && timerFrame.GetTimeAsDouble() >= dThreshold)
        {
            if (m_timerTick.GetTimeAsDouble() >= dThreshold)
                OnTimer();
            // Restarted before the paint, so that the paint's own time counts towards the next
            // interval.
            timerFrame.SetTime(0);
            const KSystem::KPerformanceTimer timerPaint;
            OnPaint();
            dSmoothed = 0.5 * dSmoothed + 0.5 * timerPaint.GetTimeAsDouble();
        }
        else if (WaitIdle(1))
            return true;
        if (m_bQuitLoop || m_eventClosed.IsSignaled())
            return true;
    }
}

// The hook runs with m_csHook held, so SetFrameHook on another thread cannot return while this
// call is still inside the old hook. nAnswer is written only when the result is true.
bool KGLGenericWindow::AskFrameHook(int nPhase, int &nAnswer)
{
    KSystem::KCriticalSectionLock lock(&m_csHook);
    if (m_pFrameHook == nullptr)
        return false;
    nAnswer = m_pFrameHook->OnFrameHook(nPhase, 0);
    return true;
}

bool KGLGenericWindow::RunHookedLoop()
{
    // The hook is asked with phase 0 after an ordinary message and with phase 1 once the queue is
    // empty; an answer of 0 runs a frame. After any other answer to phase 1 the loop pumps again
    // at once, so a pause between frames has to come from the hook itself.
    for (;;)
    {
        bool bSkipTick = false;
        for (;;)
        {
            MSG msg;
            while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
            {
                if (m_bQuitLoop)
                    return true;
                ::TranslateMessage(&msg);
                ::DispatchMessageA(&msg);
                if (msg.message == WM_QUIT)
                    return true;
                if (msg.hwnd == m_hWnd && msg.message == WM_TIMER)
                {
                    // The timer message ticked already.
                    bSkipTick = m_dTickInterval >= 1.0;
                    // m_dTickInterval is the gap OnTimer measured last. A tick that came less than
                    // 1 ms after the one before does not replace the tick of the coming frame.
                    continue;
                }
                if (msg.hwnd == m_hWnd && msg.message == WM_PAINT)
                {
                    // This paint has used up the tick, so the next frame needs one of its own. The
                    // hook is not asked about paint and timer messages of this window.
                    bSkipTick = false;
                    continue;
                }
                int nAnswer;
                if (!AskFrameHook(0, nAnswer))
                    return false;
                if (nAnswer == 0)
                {
                    if (!bSkipTick)
                        OnTimer();
                    OnPaint();
                    bSkipTick = false;
                }
            }
            if (m_eventClosed.IsSignaled() || m_bQuitLoop)
                return true;
            int nAnswer;
            if (!AskFrameHook(1, nAnswer))
                return false;
            // Leaves the inner loop to run one frame below, after which the queue is pumped again.
            if (nAnswer == 0)
                break;
        }
        if (!bSkipTick)
            OnTimer();
        OnPaint();
    }
}

// Returns the previous hook so that a caller can put it back. PumpAndPace looks for a hook only
// after a dispatched message, so a new hook takes over with the next message and not at once.
KGLGenericWindow::FrameHook *KGLGenericWindow::SetFrameHook(FrameHook *pHook)
{
    KSystem::KCriticalSectionLock lock(&m_csHook);
    FrameHook *pPrevious = m_pFrameHook;
    m_pFrameHook = pHook;
    return pPrevious;
}

void KGLGenericWindow::SetFrameRateDisplay(bool bShow, bool bReport)
{
    // bReport counts only together with bShow; switching the display off keeps the earlier report
    // setting.
    m_bShowFrameRate = bShow;
    if (bShow)
        m_bReportFrameRate = bReport;
}

void KGLGenericWindow::SetStatisticsListener(StatisticsListener *pListener)
{
    // OnTimer calls the listener with the window lock held, so taking the same lock here keeps the
    // pointer from changing in the middle of a report.
    LockAt(__FILE__, __LINE__, -1);
    m_pStatisticsListener = pListener;
    Unlock();
}

//
// The frame tick and the paint
//

void KGLGenericWindow::OnTimer()
{
    LockAt(__FILE__, __LINE__, -1);
    // While the count is raised OnPaint returns at once, so a listener that pumps messages cannot
    // start a paint inside the tick. Each raise needs its matching decrement below.
    __atomic_add_fetch(&m_nTimerNesting, 1, __ATOMIC_SEQ_CST);
    if (m_pTimerInterface != nullptr)
    {
        const KSystem::KPerformanceTimer timerCall;
        try
        {
            m_pTimerInterface->OnTimer(this, 1, 0);
        }
        catch (...)
        {
            // A failed tick must not leave the nesting count raised, which
            // would stop every later paint.
            KSystem::KThread::TraceUncaughtException("KGLGenericWindow: exception in the timer listener: %s\n");
        }
        const double dTime = timerCall.GetTimeAsDouble();
        m_dTimerTotal += dTime;
        m_dTimerLongest = std::max(m_dTimerLongest, dTime);
        ++m_nTimerCalls;
    }
    // The frames since the last reset become the rate, without scaling by the time that really
    // passed: 90 frames in 1500 ms show as 90.
    if (m_timerSecond.GetTime() >= 1000)
    {
        m_nLastFrameRate = m_nFramesCounted;
        m_nFramesCounted = 0;
        m_timerSecond.SetTime(0);
        if (m_bShowFrameRate && m_hWnd != nullptr)
        {
            // The caption is guarded by the global critical section, not by the window lock. Only
            // its length is read here; BuildCaptionText takes its own copy.
            KSystem::LockGlobalCriticalSection();
            const bool bCaption = m_strCaption.GetLength() != 0;
            KSystem::UnlockGlobalCriticalSection();
            if (bCaption)
            {
                KSystem::KString strText = BuildCaptionText();
                const KSystem::KAnsiText text(strText.GetTerminatedText());
                ::SetWindowTextA(m_hWnd, text.Get() != nullptr ? text.Get() : "");
            }
        }
        if ((m_bReportFrameRate || m_pStatisticsListener != nullptr) && m_nLastFrameRate > 0)
        {
            if (m_bReportFrameRate)
                KSystem::Trace("--------------------\nFrame Per Second %d\n", m_nLastFrameRate);
            if (K3DRenderDevice *pDevice = GetRenderDevice())
            {
                if (m_pStatisticsListener != nullptr)
                {
                    // The device fills its figures first and the tick times are added after, so
                    // that ReportStatistics cannot overwrite them. 60 ticks taking 120 ms in all
                    // give an average of 2.0; no ticks give 0.
                    K3DRenderDevice::Statistics statistics = {};
                    pDevice->ReportStatistics(&statistics);
                    statistics.averageTimerTime = m_nTimerCalls > 0 ? m_dTimerTotal / m_nTimerCalls : 0.0;
                    statistics.longestTimerTime = m_dTimerLongest;
                    m_pStatisticsListener->OnStatistics(this, &statistics);
                }
                else
                    pDevice->ReportStatistics(nullptr);
            }
            if (m_bReportFrameRate)
                KSystem::Trace("--------------------\n\n");
        }
        // Cleared every time the second is up, even if nothing was reported, so the sums never
        // span two periods.
        m_nTimerCalls = 0;
        m_dTimerTotal = 0.0;
        m_dTimerLongest = 0.0;
    }
    __atomic_sub_fetch(&m_nTimerNesting, 1, __ATOMIC_SEQ_CST);
    Unlock();
    // Has to be read before the timer is restarted on the next line; RunHookedLoop uses the value
    // to judge whether a tick counted.
    m_dTickInterval = m_timerTick.GetTimeAsDouble();
    m_timerTick.SetTime(0);
    m_dwLastTickTime = ::timeGetTime();
}

// Runs under the guard of PaintLocked and reports through the argument how far it got. A refused
// BeginUpdate simply drops the frame: neither bBegun nor bThrown is set, so no recovery follows.
void KGLGenericWindow::PaintFrameRoutine(void *pArgument)
{
    PaintArgument *pPaint = static_cast<PaintArgument *>(pArgument);
    KGLGenericWindow *pWindow = pPaint->pWindow;
    try
    {
        if (pPaint->pProducer->BeginUpdate(pWindow) != 0)
            return;
        pPaint->bBegun = true;
        // Names the drawing thread until the present is done. If the frame breaks off in between,
        // PaintLocked clears it.
        pWindow->m_dwRenderingThread = ::GetCurrentThreadId();
        if (pPaint->pDevice != nullptr)
            pPaint->pDevice->BeginFrameStatistics();
        pWindow->DrawFrame();
        if (pPaint->pDevice != nullptr)
            pPaint->pDevice->EndFrameStatistics();
        pWindow->PresentFrame(pPaint->bVSync);
        pWindow->m_dwRenderingThread = 0;
        // Cleared before the call, so that a failure inside EndUpdate does not make the recovery
        // call EndUpdate a second time.
        pPaint->bBegun = false;
        pPaint->pProducer->EndUpdate(pWindow);
    }
    catch (...)
    {
        // The guard around this routine takes processor faults only; a C++
        // exception cannot unwind through it, so it ends here and the
        // caller recovers as from a fault.
        KSystem::KThread::TraceUncaughtException("KGLGenericWindow: exception in a paint: %s\n");
        pPaint->bThrown = true;
    }
}

// The caller must hold the window lock and pass a producer that is not null, as PaintFrame and
// UpdateWindow do. On return the thread holds no more lock levels than it came with, even after a
// fault.
void KGLGenericWindow::PaintLocked(KGLWindowViewProducer *pProducer, bool bVSync)
{
    PaintArgument paint = {this, pProducer, pProducer->GetRenderDevice(), bVSync, false, false};
    // The lock depth to return to: entered with 1 level and faulted with 3, the loop below unlocks
    // twice.
    const int nLevels = TestLocked();
    NSLGuardReport report = {};
    const bool bFault = nslGuardedCallEx(&PaintFrameRoutine, &paint, &report) != 0;
    if (!bFault && !paint.bThrown)
        return;
    // The interrupted code may have taken the window lock again: those
    // levels go, so that the next frame starts where this one did.
    while (TestLocked() > nLevels)
        Unlock();
    // Only a processor fault fills the register report; a C++ exception was already traced in
    // PaintFrameRoutine.
    if (bFault)
        KSystem::Trace("例外エラーコード：%08X\r\nレジスタダンプ；\r\nCS:EIP  = %04X:%08X\r\nEAX = %08X, EBX = %08X, "
                       "ECX = %08X, EDX = %08X\r\nESI = %08X, EDI = %08X, EBP = %08X, ESP = %08X\r\nDS = %04X, ES = "
                       "%04X, FS = %04X, GS = %04X, SS = %04X\r\n\r\n\r\n",
                       report.code, report.cs, report.eip, report.eax, report.ebx, report.ecx, report.edx, report.esi,
                       report.edi, report.ebp, report.esp, report.ds, report.es, report.fs, report.gs, report.ss);
    RecoveryArgument recovery = {this, pProducer, paint.bBegun};
    // The broken frame may have skipped its own reset, and the recovery presents outside of any
    // drawing.
    m_dwRenderingThread = 0;
    // A fault in the recovery itself is not followed by another attempt; only the extra lock
    // levels are given back.
    if (nslGuardedCall(&RecoverPaint, &recovery) != 0)
    {
        while (TestLocked() > nLevels)
            Unlock();
    }
}

void KGLGenericWindow::PaintFrame(KGLWindowViewProducer *pProducer)
{
    LockAt(__FILE__, __LINE__, -1);
    PaintLocked(pProducer, false);
    Unlock();
}

void KGLGenericWindow::OnPaint()
{
    // Drops a paint that arrives during a tick or inside another paint. The update region stays
    // invalid in that case, so Windows sends WM_PAINT again later.
    if (__atomic_load_n(&m_nTimerNesting, __ATOMIC_SEQ_CST) > 0 || m_bPainting)
        return;
    m_bPainting = true;
    RECT rect;
    // Validated before drawing: whatever becomes invalid during the paint then causes a new
    // WM_PAINT, while validating afterwards would discard it.
    if (m_hWnd != nullptr && ::GetUpdateRect(m_hWnd, &rect, FALSE))
        ::ValidateRect(m_hWnd, nullptr);
    if (KGLWindowViewProducer *pProducer = m_ViewFramework.GetViewProducer())
        PaintFrame(pProducer);
    // The layered frame was drawn into images only; this step brings it to the screen.
    if (m_bLayered)
        UpdateLayeredImage();
    m_timerPaint.SetTime(0);
    m_bPainting = false;
}

// Chooses the target of the frame: the colour and alpha images for a layered window, otherwise no
// image.
void KGLGenericWindow::DrawFrame()
{
    if (!m_bOpen)
        return;
    if (m_bLayered)
        m_ViewFramework.Render(this, &m_LayeredColor, &m_LayeredAlpha);
    else
        m_ViewFramework.Render(this, nullptr, nullptr);
}

// Presents the primary view first, then the main view unless the primary hides it, then the
// remaining secondary views without waiting. The designation is cleared only after all of them are
// through.
void KGLGenericWindow::PresentFrame(bool bVSync)
{
    KGLSecondaryViewProducer *pPrimary = m_ViewFramework.GetPrimaryViewProducer();
    bool bHidesMain = false;
    if (pPrimary != nullptr)
    {
        if (pPrimary->IsActive())
        {
            bHidesMain = pPrimary->HidesMainView();
            pPrimary->Present(this, true);
        }
        // Only one present may wait for the vertical blank.
        bVSync = false;
    }
    if (!bHidesMain)
    {
        if (KGLWindowViewProducer *pProducer = m_ViewFramework.GetViewProducer())
            pProducer->Present(this, bVSync ? 1 : 0, 1);
    }
    for (uint32_t i = 0; i < m_ViewFramework.GetSecondaryViewProducerCount(); ++i)
    {
        KGLSecondaryViewProducer *pProducer = m_ViewFramework.GetSecondaryViewProducer(i);
        // Skips empty places and the primary view, which had its turn above.
        if (pProducer != nullptr && pProducer != pPrimary)
            pProducer->Present(this, false);
    }
    m_ViewFramework.ClearDesignation();
    // OnTimer turns this count into the frame rate. Presents made by RecoverPaint count as well.
    ++m_nFramesCounted;
}

// Copies the caption under the global lock and formats the copy outside it, so the lock is held
// only briefly.
KSystem::KString KGLGenericWindow::BuildCaptionText()
{
    KSystem::LockGlobalCriticalSection();
    KSystem::KString strCaption(m_strCaption);
    KSystem::UnlockGlobalCriticalSection();
    if (!m_bShowFrameRate)
        return strCaption;
    const wchar_t *pwszCaption = strCaption.GetTerminatedText();
    // The 32 extra characters cover the 7 of the fixed text, up to 11 for the number and the
    // terminator.
    const size_t nLength = std::wcslen(pwszCaption) + 32;
    wchar_t *pwszText = new (std::nothrow) wchar_t[nLength];
    // Without memory the plain caption is returned, without the rate.
    if (pwszText == nullptr)
        return strCaption;
    std::swprintf(pwszText, nLength, L"%ls / FPS %d", pwszCaption, m_nLastFrameRate);
    KSystem::KString strText(pwszText);
    delete[] pwszText;
    return strText;
}

//
// Frames from other threads
//

int KGLGenericWindow::PostUpdate(const KGLImageRect *)
{
    // The rectangle is ignored; an update covers the whole window.
    if (!m_bOpen)
        return 1;
    {
        KSystem::KCriticalSectionLock lock(&m_csHook);
        // With a hook installed the hook decides when frames run, so nothing is posted and the
        // call still counts as successful.
        if (m_pFrameHook != nullptr)
            return 0;
    }
    if (m_bLayered)
        ::PostMessageA(m_hWnd, WM_PAINT, 0, 0);
    else
        ::InvalidateRect(m_hWnd, nullptr, FALSE);
    return 0;
}

// Without a parameter this only brings out what is pending, with no pacing. With one it produces a
// frame now and then holds the caller in WaitNextFrame until the next is due. Messages to the UI
// thread time out, so a busy UI thread cannot block the caller for good.
int KGLGenericWindow::UpdateWindow(UpdateParameter *pParameter)
{
    if (!m_bOpen)
        return 1;
    DWORD_PTR nResult = 0;
    RECT rect;
    if (pParameter == nullptr)
    {
        if (m_bLayered)
            UpdateLayeredImage();
        else if (::GetUpdateRect(m_hWnd, &rect, FALSE))
            ::SendMessageTimeoutA(m_hWnd, WM_PAINT, 0, 0, SMTO_NORMAL, kSendTimeout, &nResult);
        return 0;
    }
    bool bHooked;
    {
        KSystem::KCriticalSectionLock lock(&m_csHook);
        bHooked = m_pFrameHook != nullptr;
    }
    // Sent before the rendering timer starts, so the tick is not charged to the drawing time.
    if (bHooked)
        ::SendMessageTimeoutA(m_hWnd, WM_TIMER, 1, 0, SMTO_NORMAL, kSendTimeout, &nResult);
    // Covers the drawing together with any wait for the lock or for the UI thread. WaitNextFrame
    // uses the result to judge how many frame periods a frame needs.
    const KSystem::KPerformanceTimer timerRendering;
    KGLWindowViewProducer *pProducer = m_ViewFramework.GetViewProducer();
    if (pProducer != nullptr && (pProducer->GetUpdateFlags() & 1) != 0)
    {
        // The producer draws on the calling thread; a UI thread holding the
        // lock too long costs this frame only.
        if (LockAt(__FILE__, __LINE__, kSendTimeout) == 0)
        {
            PaintLocked(pProducer, (pParameter->flagsUpdate & updateVSync) != 0);
            Unlock();
        }
    }
    else
    {
        // The UI thread paints: it needs the lock this thread may hold.
        const int nLevels = UnlockAll();
        if (m_bLayered)
            ::SendMessageTimeoutA(m_hWnd, WM_PAINT, 0, 0, SMTO_NORMAL, kSendTimeout, &nResult);
        else
        {
            ::InvalidateRect(m_hWnd, nullptr, FALSE);
            // If the UI thread has already painted since the invalidation, the region is empty and
            // no second paint is sent.
            if (::GetUpdateRect(m_hWnd, &rect, FALSE))
                ::SendMessageTimeoutA(m_hWnd, WM_PAINT, 0, 0, SMTO_NORMAL, kSendTimeout, &nResult);
        }
        if (nLevels > 0)
            Relock(nLevels);
    }
    WaitNextFrame(pParameter, static_cast<uint32_t>(timerRendering.GetTime()), GetMonitorFrequency());
    return 0;
}

// Sleeps until the planned time of the next frame. framesPast is the number of frame periods one
// frame spans, 4 at most; msecFrameError carries lateness over to the next call, positive when
// late. A late call can raise framesPast, a punctual one can lower it. pClock may replace the
// clock and the sleep.
void KGLGenericWindow::WaitNextFrame(UpdateParameter *p, uint32_t nRendering, int nMonitorHz, const FrameClock *pClock)
{
    uint64_t (*pfnNow)(void *) = pClock != nullptr && pClock->pfnNow != nullptr ? pClock->pfnNow : &DefaultNow;
    void (*pfnSleep)(void *, uint32_t) =
        pClock != nullptr && pClock->pfnSleep != nullptr ? pClock->pfnSleep : &DefaultSleep;
    void *pContext = pClock != nullptr ? pClock->pContext : nullptr;

    // A last update in the future (a script's value) or more than 2^31 ms
    // ago (a fresh record) would wrap into a wait of days: the lateness is
    // bounded to what a 32-bit signed remainder can hold.
    uint64_t nNow = pfnNow(pContext);
    if (p->msecLastUpdate > nNow)
        p->msecLastUpdate = nNow;
    uint32_t nElapsed = static_cast<uint32_t>(std::min<uint64_t>(nNow - p->msecLastUpdate, 0x7FFFFFFFu));
    p->msecLastUpdate = nNow;
    if (p->framesPerSec != 0 && (p->flagsUpdate & updateWaitFrames) != 0)
    {
        const uint32_t fps = p->framesPerSec;
        // Four frame periods in milliseconds, 133 at 30 frames; the carried error stays within
        // this on either side.
        const int32_t nLimit = static_cast<int32_t>(4000u / fps);
        // The record may come from a script: what this function never
        // produces would make the caller sleep for hours.
        p->framesPast = std::min(p->framesPast, 4u);
        p->msecFrameError = std::clamp(p->msecFrameError, -nLimit, nLimit);

        // The planned length of this frame, rounded to the nearest millisecond: 2 periods at 60
        // frames give (2000 + 30) / 60 = 33.
        const uint32_t nTarget = (p->framesPast * 1000u + fps / 2) / fps;
        // With a target of 33, 3 ms of carried lateness and 20 ms elapsed, 10 ms remain. A
        // negative result means the frame is already late.
        int32_t nRemaining = static_cast<int32_t>(nTarget - static_cast<uint32_t>(p->msecFrameError) - nElapsed);
        int32_t nError;
        if (nRemaining < 0)
        {
            // Counts the periods that really went by; more than a tenth of a period over starts
            // another. At 60 frames 34 ms gives 2940 / 1000 = 2 and 50 ms gives 3900 / 1000 = 3.
            const uint32_t n = (fps * nElapsed + 900u) / 1000u;
            if (n > p->framesPast)
                p->framesPast = n;
            if (p->framesPast > 4)
                p->framesPast = 4;
            nError = -nRemaining;
        }
        else
        {
            // At 60 Hz the wait is shortened by 500 / 60 = 8 ms, half a refresh. With an unknown
            // monitor rate half of the remaining time is slept instead.
            if ((p->flagsUpdate & updateVSync) != 0)
            {
                // The present waits for the blank: wake a little early.
                if (nMonitorHz != 0)
                    nRemaining -= static_cast<int32_t>(500u / static_cast<uint32_t>(nMonitorHz));
                else
                    nRemaining >>= 1;
            }
            else
                nRemaining -= 1;
            if (nRemaining > 0)
            {
                pfnSleep(pContext, static_cast<uint32_t>(nRemaining));
                // Sleep may last longer than asked, so the time is read again and the real
                // duration enters both the error and the stored last update.
                nNow = pfnNow(pContext);
                nElapsed += static_cast<uint32_t>(nNow - p->msecLastUpdate);
                p->msecLastUpdate = nNow;
            }
            // Negative if the frame ended early, which lengthens the next wait.
            nError = static_cast<int32_t>(nElapsed + static_cast<uint32_t>(p->msecFrameError) - nTarget);
            if (p->framesPast <= 1)
                p->framesPast = 1;
            else
            {
                // What the drawing needs, with a margin of m frame times.
                const uint32_t m = fps < 120 ? 3u : 1u;
                // Rounds up to whole periods: drawing for 20 ms at 60 frames gives (23 * 60 + 999)
                // / 1000 = 2. The larger of the previous and the current drawing time decides, so
                // one quick frame after a slow one does not lower framesPast too far.
                const uint32_t a = ((p->msecRendering + m) * fps + 999u) / 1000u;
                const uint32_t b = ((nRendering + m) * fps + 999u) / 1000u;
                p->framesPast = std::min(p->framesPast, std::max(a, b));
            }
        }
        // An eighth of the error is forgotten on each call, so old lateness fades: 16 becomes 14.
        // A positive error below 8 stays as it is, since its shift gives 0.
        nError = nError - (nError >> 3);
        p->msecFrameError = std::clamp(nError, -nLimit, nLimit);
    }
    // Kept even when no pacing was asked for, as the previous drawing time for the next call.
    p->msecRendering = nRendering;
}

int KGLGenericWindow::ProcessUserInput(int64_t nTimeout)
{
    if (!m_bOpen)
        return 1;
    // PumpMessages has to run on the UI thread because PeekMessage sees only the queue of its own
    // thread.
    CallMethodOnUIThread(&PumpMessages, &nTimeout);
    return 0;
}

//
// Rendering procedures
//

void KGLGenericWindow::RenderQueue::AbandonAll()
{
    // Empties the queue without running the procedures: each one is aborted and ended, and deleted
    // if the entry owns it. An exception from one does not keep the rest from their turn.
    ENTRY_RECORD record;
    PickProcedure(record);
    while (!record.IsEmpty())
    {
        if (KSystem::KProcedure *pProcedure = record.m_pProcedure)
        {
            try
            {
                pProcedure->Abort(1);
                pProcedure->OnEnd();
                if (record.m_bOwned)
                    delete pProcedure;
            }
            catch (...)
            {
                KSystem::KThread::TraceUncaughtException("KGLGenericWindow: exception ending a procedure: %s\n");
            }
        }
        // Signalled even for an entry without a procedure or with one that threw, so a thread
        // waiting on the event is released.
        if (record.m_pDoneEvent != nullptr)
            record.m_pDoneEvent->SetSignal();
        FinishEntry(record);
        PickProcedure(record);
    }
}

// Takes one of three ways: the asynchronous queue, running at once, or the render queue with a
// message to the window. A result of 1 means the procedure was not accepted.
int KGLGenericWindow::PostRenderingThread(KSystem::KProcedure *pProcedure, int nPostType)
{
    if (!m_bOpen || pProcedure == nullptr)
        return 1;
    if (nPostType == postAsyncNoRender)
        return m_AsyncQueue.AddProcedure(pProcedure) != nullptr ? 0 : 1;
    // Only postNormal on the window's own thread runs before the call returns; other post types go
    // through the queue even from there.
    if (nPostType == postNormal && m_hWnd != nullptr &&
        ::GetWindowThreadProcessId(m_hWnd, nullptr) == ::GetCurrentThreadId())
    {
        LockAt(__FILE__, __LINE__, -1);
        KGLWindowViewProducer *pProducer = m_ViewFramework.GetViewProducer();
        // A refused update does not stop the procedure from running; it only means there is no
        // EndUpdate to match.
        const bool bUpdate = pProducer != nullptr && pProducer->BeginUpdate(this) == 0;
        // What was queued before runs first, in order.
        if (!m_RenderQueue.IsEmpty())
            m_RenderQueue.ExecuteAll();
        RunProcedure(pProcedure);
        if (bUpdate)
            pProducer->EndUpdate(this);
        Unlock();
        return 0;
    }
    // The queue's lock keeps the UI thread from taking the entry before a
    // refused post takes it back out.
    KSystem::KCriticalSectionLock lock(&m_RenderQueue);
    KSystem::KProcedureQueue::EntryHandle hEntry = m_RenderQueue.AddProcedure(pProcedure);
    if (hEntry == nullptr)
        return 1;
    // The message is what makes the window fetch the entry. If Windows refuses it, the entry is
    // removed again and the caller gets an error instead of a procedure left waiting.
    if (!::PostMessageA(m_hWnd, m_nRenderProcedureMessage, 0, reinterpret_cast<LPARAM>(pProcedure)))
    {
        m_RenderQueue.RemoveProcedure(hEntry);
        return 1;
    }
    return 0;
}

//
// Layered output
//

void KGLGenericWindow::CreateLayeredBuffers()
{
    RECT client;
    if (!m_bOpen || !m_bLayered || !::GetClientRect(m_hWnd, &client))
        return;
    const int32_t nWidth = client.right - client.left, nHeight = client.bottom - client.top;
    // A minimised window has no client area: the images keep their size.
    if (nWidth <= 0 || nHeight <= 0)
        return;
    // Both images are recreated together, since DrawFrame renders into the pair and they must have
    // the same size.
    if (m_LayeredColor.GetWidth() != nWidth || m_LayeredColor.GetHeight() != nHeight)
    {
        m_LayeredColor.CreateImage(nWidth, nHeight, g_defaultImageFormat, 32, 64, 1, 0);
        m_LayeredAlpha.CreateImage(nWidth, nHeight, kAlphaImageFormat, 32, 256, 1, 0);
    }
    // Created once and kept over later size changes.
    if (m_pLayeredContext == nullptr)
        m_pLayeredContext = new K3DRenderContext;
}

bool KGLGenericWindow::UpdateLayeredImage()
{
    if (!m_bOpen || !m_bLayered || m_User32.pfnUpdateLayeredWindow == nullptr)
        return false;
    // UpdateLayeredWindow reads from a device context, so the colour image must be backed by a
    // bitmap that has one.
    KGLImageWin32DIBitmap *pBitmap = KGLImageWin32DIBitmap::GetFromImage(&m_LayeredColor);
    if (pBitmap == nullptr || pBitmap->GetDC() == nullptr)
        return false;
    SIZE size = {m_LayeredColor.GetWidth(), m_LayeredColor.GetHeight()};
    POINT source = {0, 0};
    // The stored word holds the four bytes of the record in order.
    BLENDFUNCTION blend;
    // A word of 0x01FF0000 gives operation 0, flags 0, constant alpha 255 and alpha format 1,
    // which is AC_SRC_ALPHA.
    blend.BlendOp = static_cast<BYTE>(m_BlendFunction);
    blend.BlendFlags = static_cast<BYTE>(m_BlendFunction >> 8);
    blend.SourceConstantAlpha = static_cast<BYTE>(m_BlendFunction >> 16);
    blend.AlphaFormat = static_cast<BYTE>(m_BlendFunction >> 24);
    typedef BOOL(WINAPI * UpdateLayeredWindowFunction)(HWND, HDC, POINT *, SIZE *, HDC, POINT *, COLORREF,
                                                       BLENDFUNCTION *, DWORD);
    // The null destination point leaves the window where it is, while its size follows the image.
    // With ULW_ALPHA the blend record applies and the colour key of 0 is not used.
    return reinterpret_cast<UpdateLayeredWindowFunction>(m_User32.pfnUpdateLayeredWindow)(
               m_hWnd, nullptr, nullptr, &size, pBitmap->GetDC(), &source, 0, &blend, ULW_ALPHA) != FALSE;
}

} // namespace KovaraGL
