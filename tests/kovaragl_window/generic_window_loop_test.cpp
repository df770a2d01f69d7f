// The generic window's frames: the frame waiter's arithmetic with an
// injected clock, the paced loop on the frame-step clock (an attached window
// of the test's own thread, whose idle waits advance the clock), the
// once-a-second statistics, the paint's guards, rendering procedures,
// frames driven from other threads and layered output.
#include "generic_window_support.h"

#include "base/nsl_debug_output.h"
#include "common/kovara/ksys_performance_timer.h"
#include "win32/kovaragl/kgl_image_win32_dibitmap.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

typedef KGLAbstractWindow::UpdateParameter UpdateParameter;

// A clock that only moves when the waiter sleeps.
struct FakeClock
{
    // Milliseconds. Each case sets it to 1000 plus its elapsed time, and after that only Sleep
    // moves it.
    uint64_t nNow = 0;
    // The sleeps asked for, in order, so that a case checks their number as well as their length.
    // An empty list means the waiter did not sleep at all.
    std::vector<uint32_t> sleeps;

    // FrameClock holds plain function pointers and a context, so these functions are static and
    // find their object through pContext.
    static uint64_t Now(void *pContext) { return static_cast<FakeClock *>(pContext)->nNow; }
    static void Sleep(void *pContext, uint32_t nMilliseconds)
    {
        FakeClock *pClock = static_cast<FakeClock *>(pContext);
        pClock->sleeps.push_back(nMilliseconds);
        // Exactly the requested time passes, where a real sleep may overrun. That lets the
        // expected errors in the table be worked out to the millisecond.
        pClock->nNow += nMilliseconds;
    }
    // The returned clock carries this object's address, so the FakeClock has to live as long as
    // the clock is in use.
    KGLGenericWindow::FrameClock Get() { return {&Now, &Sleep, this}; }
};

// Everything written to the debugger output while it exists.
class TraceCapture
{
public:
    // The destructor clears the hook and does not put back an earlier one, so two captures must
    // not overlap.
    TraceCapture() { nslSetDebugOutputHook(&TraceCapture::Receive, this); }
    ~TraceCapture() { nslSetDebugOutputHook(nullptr, nullptr); }
    // Returns a copy taken under the mutex, since another thread may be adding text while the
    // caller searches it.
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

private:
    static void Receive(const char *pszText, void *pContext)
    {
        TraceCapture *pCapture = static_cast<TraceCapture *>(pContext);
        std::lock_guard<std::mutex> lock(pCapture->m_mutex);
        pCapture->m_text += pszText;
    }
    std::mutex m_mutex;
    std::string m_text;
};

// A procedure that runs a function and notes how it ended.
class NoteProcedure : public KSystem::KProcedure
{
public:
    explicit NoteProcedure(std::function<void()> work = [] {}) : m_work(std::move(work)) {}
    int Execute() override
    {
        // The work comes before the flag: whoever sees m_bRan set may read what the work has
        // noted.
        m_work();
        m_bRan = true;
        return 0;
    }
    // Keeps the code it was given. 0 stands for not aborted, so only other codes can be told
    // apart.
    void Abort(int nCode) override { m_nAbort = nCode; }
    void OnEnd() override { m_bEnded = true; }
    // Public, so that a test can exchange it after construction, as long as the procedure has not
    // been posted yet.
    std::function<void()> m_work;
    // Atomic, like the two after it, because the procedure may run on another thread while the
    // test polls them.
    std::atomic<bool> m_bRan{false};
    std::atomic<bool> m_bEnded{false};
    std::atomic<int> m_nAbort{0};
};

// A render device that only reports statistics.
class StatisticsDevice : public K3DRenderDevice
{
public:
    // The overrides outside the statistics do nothing and give fixed answers. That is enough for a
    // window that asks its device for a report and nothing more.
    bool IsContextThread() override { return true; }
    int PostProcedure(KSystem::KProcedure *, int32_t) override { return 1; }
    int WaitUntilAsyncAllProcedures(int64_t) override { return 0; }
    K3DRenderContextInterface *CreateBufferedRenderer() override { return nullptr; }
    int CommitImage(KGLImageObject *, int64_t) override { return 1; }
    int CommitVertexBuffer(K3DVertexBufferInterface *, int64_t) override { return 1; }
    int ReleaseImage(KGLImageObject *, int64_t) override { return 1; }
    int ReleaseVertexBuffer(K3DVertexBufferInterface *, int64_t) override { return 1; }
    int GetCapabilities(Capabilities &) override { return 1; }
    K3DCustomShader *CreateCustomShader() override { return nullptr; }
    K3DCustomShader *GetShader(const wchar_t *) override { return nullptr; }
    int CompileCustomShader(K3DCustomShader *, const DescriptionBlock &, K3DShaderProgressInterface *) override
    {
        return 1;
    }
    int LoadCustomShaderBinary(K3DCustomShader *, const K3DShaderBinary &, K3DShaderProgressInterface *) override
    {
        return 1;
    }
    int GetCustomShaderBinary(K3DShaderBinary &, K3DCustomShader *) override { return 1; }
    void BeginFrameStatistics() override { ++m_nBegun; }
    void EndFrameStatistics() override { ++m_nEnded; }
    // Called in two ways. A null pointer asks the device to write its statistics itself, which is
    // only counted here; otherwise 7 is filled in, a number that cannot be mistaken for the
    // window's own count of 60 frames.
    void ReportStatistics(Statistics *pStatistics) override
    {
        if (pStatistics == nullptr)
            ++m_nTraced;
        else
            pStatistics->frameCount = 7;
    }
    int m_nBegun = 0, m_nEnded = 0, m_nTraced = 0;
};

// A producer that notes its updates and presents, the thread they ran on
// and the window lock's level there.
class LoopProducer : public WindowTestProducer
{
public:
    // With 0 UpdateWindow leaves the drawing to the UI thread; with 1 it draws on the thread that
    // calls it. Tests switch it while the window is open.
    uint32_t GetUpdateFlags() override { return m_nUpdateFlags; }
    int BeginUpdate(KGLAbstractWindow *pWindow) override
    {
        // Stays set until EndUpdate. Procedures use it to note whether they ran inside an update,
        // and after a broken paint a false value shows that EndUpdate was still reached.
        m_bInUpdate = true;
        m_dwUpdateThread = ::GetCurrentThreadId();
        // The level is read on the drawing thread itself; 1 means the frame took the window lock
        // exactly once.
        m_nUpdateLevel = pWindow->TestLocked();
        ++m_nUpdates;
        return 0;
    }
    void EndUpdate(KGLAbstractWindow *) override { m_bInUpdate = false; }
    void Present(KGLAbstractWindow *, int nVSync, int) override
    {
        ++m_nPresents;
        m_nLastVSync = nVSync;
    }
    int EnableLayeredWindow(KGLAbstractWindow *, bool) override { return 0; }
    K3DRenderDevice *GetRenderDevice() override { return m_pDevice; }

    std::atomic<uint32_t> m_nUpdateFlags{0};
    std::atomic<bool> m_bInUpdate{false};
    std::atomic<uint32_t> m_dwUpdateThread{0};
    std::atomic<int> m_nUpdateLevel{0};
    std::atomic<int> m_nUpdates{0};
    std::atomic<int> m_nPresents{0};
    // -1 until the first Present, so that a vsync of 0 can be told from no present at all.
    int m_nLastVSync = -1;
    // Only borrowed: a test lends a local device and sets this back to nullptr before the device
    // goes out of scope.
    K3DRenderDevice *m_pDevice = nullptr;
};

// A window whose idle waits advance the frame-step clock by 1 ms and whose
// ticks and paints are noted at the clock's reading.
class PacedWindow : public TestGenericWindow
{
public:
    PacedWindow() : TestGenericWindow(new LoopProducer) {}
    // The cast holds as long as the window keeps the producer from the constructor; a stereo
    // display mode would put a wrapper in its place.
    LoopProducer *Loop() { return static_cast<LoopProducer *>(GetViewProducer()); }

    // Puts 1 ms on the frame-step clock where a real wait would sleep, so the loop's frames fall
    // at the same readings on any machine. The test's own hook runs after the step and sees the
    // new reading.
    bool WaitIdle(uint32_t) override
    {
        ++m_nWaits;
        KSystem::AdvanceFrameStepClock(1);
        if (m_pfnIdle)
            m_pfnIdle(m_nWaits);
        // Stops a loop that never reaches its paints: after 5000 waits it quits and the size
        // checks fail, where the test would otherwise hang. The count runs on over several Pump
        // calls.
        if (m_nWaits > 5000)
            QuitMessageLoop();
        return false;
    }
    void OnTimer() override
    {
        // Noted before the base class ticks, so it is the time at which the tick began, relative
        // to the origin.
        m_ticks.push_back(KSystem::g_frameStepClock - m_nOrigin);
        KGLGenericWindow::OnTimer();
    }
    void OnPaint() override
    {
        m_paints.push_back(KSystem::g_frameStepClock - m_nOrigin);
        // The cost goes on the clock within OnPaint, so to the loop that called it the paint has
        // taken that long.
        KSystem::AdvanceFrameStepClock(m_nPaintCost);
        // The quit is requested at the last wanted paint, but the base paint below still runs for
        // it, so that frame is finished.
        if (static_cast<int>(m_paints.size()) >= m_nPaintsToRun)
            QuitMessageLoop();
        KGLGenericWindow::OnPaint();
    }
    bool Pump()
    {
        // The run before ended by setting the flag, which would end the next one at once.
        m_bQuitLoop = false;
        return PumpAndPace();
    }
    void ResetQuit() { m_bQuitLoop = false; }

    int32_t m_nOrigin = 0;
    int m_nWaits = 0;
    int32_t m_nPaintCost = 0;
    int m_nPaintsToRun = 4;
    std::vector<int32_t> m_ticks;
    std::vector<int32_t> m_paints;
    std::function<void(int)> m_pfnIdle;
};

// A window procedure gets no context of the test's, so the count is global and the test that reads
// it sets it to 0 first.
std::atomic<int> s_nHostUserMessages;

LRESULT CALLBACK LoopHost(HWND hWnd, UINT nMessage, WPARAM wParam, LPARAM lParam)
{
    if (nMessage == WM_USER + 5)
        ++s_nHostUserMessages;
    return ::DefWindowProcA(hWnd, nMessage, wParam, lParam);
}

// An attached window on a host window of the test's thread, with the
// frame-step clock on; the host's own timer is stopped, so that only the
// loop issues frames.
class LoopTest : public ::testing::Test
{
protected:
    // The order matters. The timer is stopped before the queue is drained, because KillTimer
    // leaves a WM_TIMER that is already queued in place. The frame-step clock comes last, so the
    // origin is read when the setup's messages are gone.
    void SetUp() override
    {
        m_hWnd = CreateHostWindow(m_szClass, "KGLLoopTest", &LoopHost);
        ASSERT_NE(nullptr, m_hWnd);
        ASSERT_EQ(0, m_window.AttachWindow(m_hWnd, nullptr));
        ::KillTimer(m_hWnd, 1);
        Drain();
        KSystem::SetFrameStepMode(true);
        m_window.m_nOrigin = KSystem::g_frameStepClock;
    }

    // The frame-step mode outlives the fixture, so it is switched off here. The window lets go of
    // the host before the host is destroyed, and the class goes last, since UnregisterClassA fails
    // while a window of the class exists.
    void TearDown() override
    {
        KSystem::SetFrameStepMode(false);
        m_window.CloseDisplay();
        ::DestroyWindow(m_hWnd);
        ::UnregisterClassA(m_szClass, ::GetModuleHandleA(nullptr));
    }

    // Validating first empties the update region, from which Windows would otherwise make a
    // WM_PAINT. The messages are dispatched directly and not by the paced loop, so no idle wait
    // moves the clock.
    void Drain()
    {
        ::ValidateRect(m_hWnd, nullptr);
        MSG msg;
        while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
            ::DispatchMessageA(&msg);
    }

    char m_szClass[64];
    HWND m_hWnd = nullptr;
    PacedWindow m_window;
};

typedef std::vector<int32_t> Times;

} // namespace

TEST(WaitNextFrame, ArithmeticAsATable)
{
    const uint64_t kWait = KGLAbstractWindow::updateWaitFrames;
    const uint64_t kVSync = KGLAbstractWindow::updateVSync;
    struct Case
    {
        const char *pszName;
        // In order: flags, frames per second, frames past, last update, rendering time and frame
        // error, times in milliseconds. A negative error lengthens the wait: -60 turns the target
        // of 17 into 77, and being 1 ms early leaves a sleep of 76.
        UpdateParameter before;
        // Counted from 1000 and not from the record's last update. In the row with 5000 the clock
        // therefore starts 4000 ms before the last update.
        uint32_t nElapsed, nRendering;
        int nHz;
        // In the rows that have a rate and wait, the result lies between 1 and 4. A long frame
        // raises it at once, and a frame on time lets it sink again, from 4 to 2 or to 1.
        uint32_t framesPast;
        int32_t msecFrameError;
        // Four frames at 60 fps take 67 ms, rounded; 10 have passed and 1 is left off, so the
        // sleep is 56. At 120 fps it is 33 - 1 = 32.
        std::vector<uint32_t> sleeps;
    } cases[] = {
        // Without a rate only the times are stored.
        {"no rate", {kWait, 0, 3, 1000, 9, 5}, 40, 12, 60, 3, 5, {}},
        {"no waiting flag", {0, 60, 3, 1000, 9, 5}, 40, 12, 60, 3, 5, {}},
        // n = (60 x 100 + 900) / 1000 = 6, at most 4; 83 late, 73 after
        // smoothing, limited to 4000 / 60.
        {"100 ms hitch", {kWait, 60, 1, 1000, 0, 0}, 100, 5, 60, 4, 66, {}},
        // target 17; 500 / 60 = 8 early; error 9 - 17 = -8, -8 + 1.
        {"vsync at 60 Hz", {kWait | kVSync, 60, 1, 1000, 0, 0}, 0, 5, 60, 1, -7, {9}},
        // 17 >> 1 = 8; error -9 - (-9 >> 3) = -7.
        {"vsync at 0 Hz sleeps half", {kWait | kVSync, 60, 1, 1000, 0, 0}, 0, 5, 0, 1, -7, {8}},
        {"without vsync 1 ms early", {kWait, 60, 1, 1000, 0, 0}, 0, 5, 60, 1, 0, {16}},
        // On time with 4 frames: a = (13 x 60 + 999) / 1000 = 1,
        // b = (23 x 60 + 999) / 1000 = 2.
        {"on time below 120 fps", {kWait, 60, 4, 1000, 10, 0}, 10, 20, 60, 2, 0, {56}},
        // From 120 fps the margin is one frame: (8 x 120 + 999) / 1000 = 1;
        // with three it would be 2.
        {"on time at 120 fps", {kWait, 120, 4, 1000, 0, 0}, 0, 7, 60, 1, 0, {32}},
        // -1 >> 3 is -1 (arithmetic): -1 - (-1) = 0.
        {"negative error shifts arithmetically", {kWait, 60, 1, 1000, 0, -60}, 0, 5, 60, 1, 0, {76}},
        // A record written by a script: 4 frames and 66 ms at most, so the
        // wait stays short.
        {"script values clamped", {kWait, 60, 0x7FFFFFFF, 1000, 0, 0x7FFFFFFF}, 0, 5, 60, 1, 0, {}},
        {"negative script error clamped", {kWait, 60, 2, 1000, 0, -2000000000}, 0, 5, 60, 1, 0, {98}},
        // A last update after now (a script's value) counts as now, not as a
        // wrapped lateness that would sleep for weeks.
        {"clock behind the record", {kWait, 60, 1, 5000, 0, 0}, 0, 5, 60, 1, 0, {16}},
        // A fresh record after 25 days up: at most 2^31 - 1 ms late.
        {"fresh record, long uptime", {kWait, 60, 1, 1000, 0, 0}, 0x80000064u, 5, 60, 1, 66, {}},
    };
    for (Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        FakeClock clock;
        clock.nNow = 1000 + c.nElapsed;
        const KGLGenericWindow::FrameClock frameClock = clock.Get();
        // The waiter writes into the record, so it gets a copy and c.before stays as it was for
        // the comparisons below.
        UpdateParameter p = c.before;
        KGLGenericWindow::WaitNextFrame(&p, c.nRendering, c.nHz, &frameClock);
        EXPECT_EQ(c.framesPast, p.framesPast);
        EXPECT_EQ(c.msecFrameError, p.msecFrameError);
        EXPECT_EQ(c.sleeps, clock.sleeps);
        // The last update is the reading after the sleep, so the next frame's lateness counts from
        // the end of this wait. It holds for the rows without a sleep too.
        EXPECT_EQ(clock.nNow, p.msecLastUpdate);
        EXPECT_EQ(c.nRendering, p.msecRendering);
        // Flags and rate are the caller's settings; the waiter may only change the frame count,
        // the times and the error.
        EXPECT_EQ(c.before.flagsUpdate, p.flagsUpdate);
        EXPECT_EQ(c.before.framesPerSec, p.framesPerSec);
    }
}

TEST_F(LoopTest, FramesAtTheRateLessOneMillisecond)
{
    struct Case
    {
        int nRate;
        int32_t nStep;
    } cases[] = {{60, 16}, {30, 33}, {1000, 1}, {5000, 1}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.nRate);
        m_window.SetFrameRate(c.nRate);
        m_window.ResetQuit();
        m_window.m_paints.clear();
        // The clock runs on from rate to rate, so each run takes a new origin; the quit flag and
        // the old paints are cleared for the same reason.
        m_window.m_nOrigin = KSystem::g_frameStepClock;
        EXPECT_TRUE(m_window.Pump());
        ASSERT_EQ(4u, m_window.m_paints.size());
        // Paints cost nothing here, so the times are plain multiples, 16, 32, 48 and 64 at 60 fps,
        // and no error adds up from frame to frame.
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(c.nStep * static_cast<int32_t>(i + 1), m_window.m_paints[i]);
    }
}

TEST_F(LoopTest, SlowPaintsStopIdleFramesUntilAShortPaintMessage)
{
    // Paints of 20 ms at 60 fps: the average passes 16.67 after three.
    m_window.m_nPaintCost = 20;
    m_window.m_nPaintsToRun = 6;
    size_t nPaintsBeforeMessage = 0;
    m_window.m_pfnIdle = [&](int nWait) {
        // Counts waits, not milliseconds: with three paints of 20 ms the clock is near 360 by now.
        // A loop still issuing idle frames would have reached its sixth paint and quit long
        // before.
        if (nWait == 300)
        {
            nPaintsBeforeMessage = m_window.m_paints.size();
            m_window.m_nPaintCost = 1;
            // The host is hidden and has no update region: the message
            // comes as a post.
            ::PostMessageA(m_hWnd, WM_PAINT, 0, 0);
        }
    };
    EXPECT_TRUE(m_window.Pump());
    EXPECT_EQ(3u, nPaintsBeforeMessage);
    ASSERT_EQ(6u, m_window.m_paints.size());
    // The message's paint brings the average down and idle frames resume.
    EXPECT_GT(m_window.m_paints[3], 300);
    // The posted paint costs only 1 ms, and the next idle frame follows 16 ms after that paint
    // began, the usual step at 60 fps.
    EXPECT_EQ(m_window.m_paints[3] + 16, m_window.m_paints[4]);
}

TEST_F(LoopTest, TimerMessageShortlyBeforeAFrameSkipsItsTick)
{
    m_window.m_nPaintsToRun = 3;
    m_window.m_pfnIdle = [&](int) {
        // The hook runs after every step of 1 ms and paints cost nothing here, so the reading 20
        // comes up once, between the frames at 16 and 32.
        if (KSystem::g_frameStepClock - m_window.m_nOrigin == 20)
            ::PostMessageA(m_hWnd, WM_TIMER, 1, 0);
    };
    EXPECT_TRUE(m_window.Pump());
    EXPECT_EQ((Times{16, 32, 48}), m_window.m_paints);
    // The tick of the posted message at 20 stands in for that of the frame at 32, which paints
    // without ticking; the frame at 48 does both again. The extra parentheses keep the commas in
    // the braces from splitting the macro's arguments.
    EXPECT_EQ((Times{16, 20, 48}), m_window.m_ticks);
}

TEST_F(LoopTest, FrameHookDecidesFramesUntilRemoved)
{
    struct Hook : KGLGenericWindow::FrameHook
    {
        int OnFrameHook(int nPhase, int nReserved) override
        {
            // Notes each question as phase and second argument: phase 0 comes with a message,
            // phase 1 when the loop is idle.
            calls.push_back(std::to_string(nPhase) + "," + std::to_string(nReserved));
            if (nPhase == 1 && ++nIdle == 3)
            {
                // The third idle question lets a frame through and removes
                // the hook.
                pWindow->SetFrameHook(nullptr);
                return 0;
            }
            // Holds the frame back. As long as the hook answers 1 to its idle questions no paint
            // is issued, so the first paint of the test is the one its 0 lets through.
            return 1;
        }
        KGLGenericWindow *pWindow = nullptr;
        int nIdle = 0;
        std::vector<std::string> calls;
    } hook;
    hook.pWindow = &m_window;
    // SetFrameHook returns the hook that was set before, and there was none.
    EXPECT_EQ(nullptr, m_window.SetFrameHook(&hook));
    EXPECT_EQ(0, m_window.PostUpdate(nullptr));
    RECT rect;
    EXPECT_FALSE(::GetUpdateRect(m_hWnd, &rect, FALSE)) << "PostUpdate with a hook does nothing";
    ::PostMessageA(m_hWnd, WM_USER + 5, 0, 0);
    ::PostMessageA(m_hWnd, WM_USER + 5, 0, 0);
    m_window.m_nPaintsToRun = 3;
    // The hook takes itself out in the middle of its third idle question. RunMessageLoop has to go
    // on from there with the plain loop, which runs until the third paint quits it.
    EXPECT_TRUE(m_window.RunMessageLoop());
    // Two messages: PumpAndPace dispatches the first and hands over; the
    // hook sees the second, then three idle questions.
    EXPECT_EQ((std::vector<std::string>{"0,0", "1,0", "1,0", "1,0"}), hook.calls);
    // The hooked frame, then two frames of the plain loop.
    EXPECT_EQ(3u, m_window.m_paints.size());
    EXPECT_GT(m_window.m_nWaits, 0) << "the plain loop came back and waited";
}

// The cap keeps a flood of messages from holding up the caller. Of 300 posted messages the first
// call handles 256, and the 44 left in the queue are handled by the second.
TEST_F(LoopTest, ProcessUserInputHandlesAtMost256Messages)
{
    s_nHostUserMessages = 0;
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(::PostMessageA(m_hWnd, WM_USER + 5, 0, 0));
    EXPECT_EQ(0, m_window.ProcessUserInput(1000000));
    EXPECT_EQ(256, s_nHostUserMessages.load());
    EXPECT_EQ(0, m_window.ProcessUserInput(1000000));
    EXPECT_EQ(300, s_nHostUserMessages.load());
}

TEST_F(LoopTest, StatisticsOnceASecond)
{
    StatisticsDevice device;
    m_window.Loop()->m_pDevice = &device;
    struct Listener : KGLGenericWindow::StatisticsListener
    {
        void OnStatistics(KGLAbstractWindow *, const K3DRenderDevice::Statistics *p) override { records.push_back(*p); }
        // Holds copies, since the record is only handed over by pointer for the length of the
        // call.
        std::vector<K3DRenderDevice::Statistics> records;
    } listener;
    // Timer calls of 5, 9 and 4 ms on the frame-step clock.
    struct Ticker : KGLTimerInterface
    {
        // Each tick takes the next of three costs from an array without a bounds check, so n has
        // to go back to 0 before a fourth tick.
        void OnTimer(KGLAbstractWindow *, int, int) override { KSystem::AdvanceFrameStepClock(costs[n++]); }
        int32_t costs[3] = {5, 9, 4};
        int n = 0;
    } ticker;
    m_window.SetTimerInterface(&ticker);
    m_window.SetStatisticsListener(&listener);
    ASSERT_EQ(0, m_window.SetWindowCaption(L"name"));
    m_window.SetFrameRateDisplay(true, false);
    // Sixty presents before the first tick are what the rate of 60 is counted from.
    for (int i = 0; i < 60; ++i)
        m_window.PresentFrame(false);
    // F12 without modifiers turns the report on.
    EXPECT_TRUE(m_window.OnKeyDown(123, 0, 0));
    EXPECT_TRUE(m_window.IsReportingFrameRate());
    TraceCapture trace;
    m_window.OnTimer();
    m_window.OnTimer();
    // Brings the second to its end. The two ticks before have only used 5 + 9 = 14 ms, so no
    // report is due until the third.
    KSystem::AdvanceFrameStepClock(1000);
    m_window.OnTimer();
    EXPECT_EQ(60, m_window.GetLastFrameRate());
    ASSERT_EQ(1u, listener.records.size());
    EXPECT_EQ(7, listener.records[0].frameCount);
    // (5 + 9 + 4) / 3 = 6, and 9 is the longest, so the third tick is already part of the report
    // it sets off.
    EXPECT_DOUBLE_EQ(6.0, listener.records[0].averageTimerTime);
    EXPECT_DOUBLE_EQ(9.0, listener.records[0].longestTimerTime);
    EXPECT_NE(std::string::npos, trace.Text().find("--------------------\nFrame Per Second 60\n"));
    EXPECT_NE(std::string::npos, trace.Text().find("--------------------\n\n"));
    char szCaption[64] = {};
    ::GetWindowTextA(m_hWnd, szCaption, sizeof(szCaption));
    // The rate is added to the caption that was set, not put in its place.
    EXPECT_STREQ("name / FPS 60", szCaption);

    // Without a listener the device writes its statistics itself.
    m_window.SetStatisticsListener(nullptr);
    ticker.n = 0;
    m_window.PresentFrame(false);
    KSystem::AdvanceFrameStepClock(1000);
    m_window.OnTimer();
    EXPECT_EQ(1, device.m_nTraced);
    EXPECT_TRUE(m_window.OnKeyDown(123, 0, 0));
    EXPECT_FALSE(m_window.IsReportingFrameRate());
    // The ticker and the device are locals of the test body, while the window lives on into
    // TearDown, so both pointers are taken back here.
    m_window.SetTimerInterface(nullptr);
    m_window.Loop()->m_pDevice = nullptr;
}

TEST_F(LoopTest, NoPaintInsideATickAndAFaultingPaintIsReported)
{
    struct Painter : KGLPaintInterface, KGLTimerInterface
    {
        void OnPreparePaint(KGLAbstractWindow *) override
        {
            ++nPaints;
            if (bFault)
            {
                // Cleared before the write, so that only this paint faults and the next one goes
                // through.
                bFault = false;
                *static_cast<volatile int *>(pNowhere) = 1;
            }
        }
        // A listener that pumps messages while it ticks.
        void OnTimer(KGLAbstractWindow *pWindow, int, int) override
        {
            ::SendMessageA(pWindow->GetWindowHandle(), WM_PAINT, 0, 0);
        }
        int nPaints = 0;
        bool bFault = false;
        // The pointer is volatile so that the compiler cannot see that it is null and drop or
        // change the write meant to fault.
        void *volatile pNowhere = nullptr;
    } painter;
    KSystem::SetFrameStepMode(false);
    m_window.SetPaintInterface(&painter);
    m_window.SetTimerInterface(&painter);
    // Called on the base class to pass by PacedWindow's override, which would note the tick. The
    // painter sends WM_PAINT from inside this tick, and OnPreparePaint must not be reached.
    m_window.KGLGenericWindow::OnTimer();
    EXPECT_EQ(0, painter.nPaints);

    TraceCapture trace;
    painter.bFault = true;
    // One level is held beforehand, so the check after the paint can tell the paint's own levels,
    // which must be gone, from the caller's, which must still be there.
    ASSERT_EQ(0, m_window.Lock(-1));
    const int nPresents = m_window.Loop()->m_nPresents;
    m_window.KGLGenericWindow::OnPaint();
    EXPECT_EQ(1, painter.nPaints);
    EXPECT_EQ(1, m_window.TestLocked()) << "the levels the paint took are given back";
    // C0000005 is the Windows code for an access violation, raised by the write through the null
    // pointer. The names EIP and EAX are those of 32-bit x86 registers.
    EXPECT_NE(std::string::npos, trace.Text().find("例外エラーコード：C0000005\r\nレジスタダンプ；\r\nCS:EIP  = "))
        << trace.Text();
    EXPECT_NE(std::string::npos, trace.Text().find("\r\nEAX = "));
    EXPECT_FALSE(m_window.Loop()->m_bInUpdate.load()) << "the update was ended";
    // The broken frame is presented all the same, so the count goes up by one for it and by
    // another one for the next paint.
    EXPECT_EQ(nPresents + 1, m_window.Loop()->m_nPresents.load());
    m_window.Unlock();
    m_window.KGLGenericWindow::OnPaint();
    EXPECT_EQ(2, painter.nPaints) << "the next frame paints";
    EXPECT_EQ(nPresents + 2, m_window.Loop()->m_nPresents.load());
    m_window.SetPaintInterface(nullptr);
    m_window.SetTimerInterface(nullptr);
}

TEST_F(LoopTest, AThrowingPaintListenerEndsItsFrameAndTheNextOnePaints)
{
    // Throws once, after taking a level of the window lock it never gives
    // back.
    struct Painter : KGLPaintInterface
    {
        void OnPreparePaint(KGLAbstractWindow *pWindow) override
        {
            ++nPaints;
            if (bThrow)
            {
                bThrow = false;
                // Takes a level and throws before giving it back. The frame has to bring the lock
                // down to the level at which it began, not just undo its own locking.
                pWindow->Lock(-1);
                throw std::runtime_error("paint listener");
            }
        }
        std::atomic<int> nPaints{0};
        std::atomic<bool> bThrow{false};
    } painter;
    KSystem::SetFrameStepMode(false);
    LoopProducer *pProducer = m_window.Loop();
    m_window.SetPaintInterface(&painter);

    // On the UI thread.
    painter.bThrow = true;
    ASSERT_EQ(0, m_window.Lock(-1));
    const int nPresents = pProducer->m_nPresents;
    m_window.KGLGenericWindow::OnPaint();
    EXPECT_EQ(1, painter.nPaints.load());
    EXPECT_EQ(1, m_window.TestLocked()) << "the level the listener took is given back";
    EXPECT_FALSE(pProducer->m_bInUpdate.load()) << "the update was ended";
    // 0 says that no thread is entered as rendering, so the exception has not left this one
    // behind.
    EXPECT_EQ(0u, m_window.GetRenderingThread());
    EXPECT_EQ(nPresents + 1, pProducer->m_nPresents.load());
    m_window.Unlock();
    m_window.KGLGenericWindow::OnPaint();
    EXPECT_EQ(2, painter.nPaints.load()) << "the next frame paints";
    EXPECT_EQ(nPresents + 2, pProducer->m_nPresents.load());

    // Drawn on the calling thread by the update.
    pProducer->m_nUpdateFlags = 1;
    painter.bThrow = true;
    UpdateParameter parameter = {0, 0, 0, 0, 0, 0};
    const int nUpdates = pProducer->m_nUpdates;
    // The first frame throws, the second paints. Each runs on a thread of its own, which must end
    // with lock level 0, since nobody could give back a level after the thread is gone.
    for (int nFrame = 1; nFrame <= 2; ++nFrame)
        std::thread([&] {
            EXPECT_EQ(0, m_window.UpdateWindow(&parameter));
            EXPECT_EQ(0, m_window.TestLocked()) << nFrame;
        }).join();
    // Two paints on the UI thread and two by the updates, half of them broken; all four were
    // presented as well.
    EXPECT_EQ(4, painter.nPaints.load());
    EXPECT_EQ(nUpdates + 2, pProducer->m_nUpdates.load());
    EXPECT_FALSE(pProducer->m_bInUpdate.load());
    EXPECT_EQ(0u, m_window.GetRenderingThread());
    EXPECT_EQ(nPresents + 4, pProducer->m_nPresents.load());
    pProducer->m_nUpdateFlags = 0;
    m_window.SetPaintInterface(nullptr);
}

TEST_F(LoopTest, RenderingProcedures)
{
    LoopProducer *pProducer = m_window.Loop();
    std::vector<std::string> order;
    // Makes a function that notes its name and whether it ran inside an update and under the lock,
    // so a single comparison of strings covers order and surroundings.
    auto Noting = [&](const char *pszName) {
        return [&order, pszName, pProducer, this] {
            order.push_back(std::string(pszName) + (pProducer->m_bInUpdate ? " in update" : "") +
                            (m_window.TestLocked() > 0 ? " locked" : ""));
        };
    };
    // Queued procedures run first, in order, before one posted normally on
    // the window's own thread.
    NoteProcedure first(Noting("first")), second(Noting("second")), third(Noting("third"));
    EXPECT_EQ(0, m_window.PostRenderingThread(&first, KGLAbstractWindow::postDelay));
    EXPECT_EQ(0, m_window.PostRenderingThread(&second, KGLAbstractWindow::postDelay));
    // Posted on the window's own thread in the normal way, it runs before the call returns, and
    // the two delayed ones are taken out of the queue ahead of it.
    EXPECT_EQ(0, m_window.PostRenderingThread(&third, KGLAbstractWindow::postNormal));
    EXPECT_EQ((std::vector<std::string>{"first in update locked", "second in update locked", "third in update locked"}),
              order);
    EXPECT_TRUE(first.m_bEnded && second.m_bEnded && third.m_bEnded);
    Drain();
    EXPECT_EQ(3u, order.size()) << "the render messages find the queue empty";

    // From another thread: later, on the UI thread, under the lock.
    order.clear();
    NoteProcedure later(Noting("later"));
    std::atomic<uint32_t> dwRan{0};
    later.m_work = [&] {
        dwRan = ::GetCurrentThreadId();
        Noting("later")();
    };
    std::thread([&] { EXPECT_EQ(0, m_window.PostRenderingThread(&later, KGLAbstractWindow::postNormal)); }).join();
    // This is the window's thread, and it has handled no message since the post, so the procedure
    // cannot have run yet. It runs during the wait that follows.
    EXPECT_FALSE(later.m_bRan);
    EXPECT_TRUE(WaitFor([&] { return later.m_bRan.load(); }));
    EXPECT_EQ(::GetCurrentThreadId(), dwRan.load());
    EXPECT_EQ((std::vector<std::string>{"later in update locked"}), order);

    // Asynchronous: the worker runs it while this thread holds the lock.
    NoteProcedure async;
    std::atomic<uint32_t> dwAsync{0};
    // Starts at -1, so that level 0 is known to be a reading and not the initial value.
    std::atomic<int> nAsyncLevel{-1};
    async.m_work = [&] {
        dwAsync = ::GetCurrentThreadId();
        nAsyncLevel = m_window.TestLocked();
    };
    // If the procedure needed the window lock, it would wait for this thread, which itself waits
    // for the procedure. That it ends shows it runs without the lock, as its level of 0 confirms.
    ASSERT_EQ(0, m_window.Lock(-1));
    EXPECT_EQ(0, m_window.PostRenderingThread(&async, KGLAbstractWindow::postAsyncNoRender));
    EXPECT_TRUE(WaitFor([&] { return async.m_bEnded.load(); }));
    m_window.Unlock();
    EXPECT_NE(::GetCurrentThreadId(), dwAsync.load());
    EXPECT_EQ(0, nAsyncLevel.load());
    EXPECT_EQ(1, m_window.PostRenderingThread(nullptr, KGLAbstractWindow::postNormal));
}

// The render message of a window that went behind the object's back is
// refused: the procedure is taken back and never runs.
TEST(GenericWindowRendering, RefusedPostTakesTheProcedureBack)
{
    TestGenericWindow window;
    window.SetOptionalFlags(KGLAbstractWindow::flagInvisibleWindow);
    ASSERT_EQ(0, window.CreateDisplay(L"gone", 0, 64, 64, 0, 0));
    // Keeps the object from taking notice of WM_DESTROY, so it goes on holding the handle of a
    // window that no longer exists.
    window.m_bSwallowDestroy = true;
    // Windows lets only the thread that created a window destroy it, so the call is made on the UI
    // thread.
    window.CallMethodOnUIThread(
        [](KGLGenericWindow *pWindow, void *) {
            ::DestroyWindow(pWindow->GetWindowHandle());
            return 0;
        },
        nullptr);
    // Lives on the test's stack and goes before the window does. A pointer to it left in the queue
    // would then point to nothing.
    NoteProcedure procedure;
    EXPECT_EQ(1, window.PostRenderingThread(&procedure, KGLAbstractWindow::postDelay));
    window.ForgetWindow();
    EXPECT_FALSE(procedure.m_bRan);
    EXPECT_FALSE(procedure.m_bEnded) << "taken out, not abandoned";
}

TEST_F(LoopTest, ProceduresLeftAtCloseAreAbortedAndEnded)
{
    NoteProcedure stranded;
    // The posting thread is joined, but this thread handles no messages before the close, so the
    // procedure is still queued when the display goes.
    std::thread([&] { EXPECT_EQ(0, m_window.PostRenderingThread(&stranded, KGLAbstractWindow::postDelay)); }).join();
    EXPECT_EQ(0, m_window.CloseDisplay());
    EXPECT_FALSE(stranded.m_bRan);
    EXPECT_EQ(1, stranded.m_nAbort.load());
    EXPECT_TRUE(stranded.m_bEnded);
    // The render message of the post may still be in the queue. Handling it after the close must
    // not run the procedure that was already aborted.
    Drain();
    EXPECT_FALSE(stranded.m_bRan);
    EXPECT_EQ(1, m_window.PostRenderingThread(&stranded, KGLAbstractWindow::postDelay)) << "closed";
}

TEST_F(LoopTest, UpdateWindowDrawingOnTheCallingThread)
{
    KSystem::SetFrameStepMode(false);
    LoopProducer *pProducer = m_window.Loop();
    pProducer->m_nUpdateFlags = 1;
    UpdateParameter parameter = {KGLAbstractWindow::updateVSync, 0, 0, 0, 0, 0};
    uint32_t dwCaller = 0;
    std::thread([&] {
        dwCaller = ::GetCurrentThreadId();
        // The frame runs from start to end on this thread, under one level of the lock, and the
        // vsync flag of the parameter reaches Present as 1.
        EXPECT_EQ(0, m_window.UpdateWindow(&parameter));
    }).join();
    EXPECT_EQ(1, pProducer->m_nUpdates.load());
    EXPECT_EQ(dwCaller, pProducer->m_dwUpdateThread.load());
    EXPECT_EQ(1, pProducer->m_nUpdateLevel.load());
    EXPECT_EQ(1, pProducer->m_nLastVSync);
    EXPECT_EQ(0u, m_window.GetRenderingThread());

    // The lock held elsewhere for longer than 100 ms: the frame is skipped.
    ASSERT_EQ(0, m_window.Lock(-1));
    // A skipped frame also returns 0, so the unchanged number of updates is the only sign that
    // nothing was drawn.
    std::thread([&] { EXPECT_EQ(0, m_window.UpdateWindow(&parameter)); }).join();
    m_window.Unlock();
    EXPECT_EQ(1, pProducer->m_nUpdates.load());
    EXPECT_EQ(0, m_window.UpdateWindow(nullptr));
}

TEST(GenericWindowRendering, UpdateWindowLetsTheUIThreadPaint)
{
    LoopProducer *pProducer = new LoopProducer;
    TestGenericWindow window(pProducer);
    // Visible, so that an invalidated client has an update region to paint.
    ASSERT_EQ(0, window.CreateWindow(L"paint", 64, 48, 0, nullptr));
    // The caller holds the lock twice and gets both levels back; while it
    // holds them the UI thread cannot paint.
    ASSERT_EQ(0, window.Lock(-1));
    // The second level is the point: UpdateWindow has to let go of both before the UI thread can
    // paint, and take both again before it returns.
    ASSERT_EQ(0, window.Lock(-1));
    const int nUpdates = pProducer->m_nUpdates;
    UpdateParameter parameter = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, window.UpdateWindow(&parameter));
    EXPECT_EQ(2, window.TestLocked());
    window.Unlock();
    window.Unlock();
    // More updates, not exactly one: the window's own loop may paint as well while the lock is
    // free.
    EXPECT_GT(pProducer->m_nUpdates.load(), nUpdates);
    EXPECT_EQ(window.GetUIThreadId(), pProducer->m_dwUpdateThread.load());
    EXPECT_EQ(0, window.CloseWindow());
}

namespace {

// The replaced function has the signature of the Windows call and no room for a context, so it
// leaves its findings in globals. They are atomic because the UI thread writes them.
std::atomic<HDC> s_hLayeredSource;
std::atomic<int> s_nLayeredResult{-1};

BOOL WINAPI RecordingUpdateLayeredWindow(HWND hWnd, HDC hdcDst, POINT *pptDst, SIZE *psize, HDC hdcSrc, POINT *pptSrc,
                                         COLORREF crKey, BLENDFUNCTION *pblend, DWORD dwFlags)
{
    s_hLayeredSource = hdcSrc;
    // Passes the call on to Windows, so the window is really updated and the result noted is the
    // system's.
    const BOOL bResult = ::UpdateLayeredWindow(hWnd, hdcDst, pptDst, psize, hdcSrc, pptSrc, crKey, pblend, dwFlags);
    s_nLayeredResult = bResult;
    return bResult;
}

} // namespace

TEST(GenericWindowRendering, LayeredWindowBuffersAndOutput)
{
    TestGenericWindow window(new LoopProducer);
    window.SetOptionalFlags(KGLAbstractWindow::flagInvisibleWindow | KGLAbstractWindow::flagPopupWindow);
    // Exchanged before CreateWindow, so that every layered update of the window, from the first
    // one on, goes through the recorder.
    window.GetUser32Functions().pfnUpdateLayeredWindow = reinterpret_cast<void *>(&RecordingUpdateLayeredWindow);
    ASSERT_EQ(0, window.CreateWindow(L"layered", 96, 64, KGLAbstractWindow::flagLayeredWindow, nullptr));
    ASSERT_TRUE(window.IsLayered());
    EXPECT_EQ(96, window.GetLayeredColorImage().GetWidth());
    EXPECT_EQ(64, window.GetLayeredAlphaImage().GetHeight());
    EXPECT_NE(nullptr, window.GetLayeredRenderContext());

    // A new client size: both images follow at WM_SIZE.
    window.CallMethodOnUIThread(
        [](KGLGenericWindow *pWindow, void *) {
            // SetWindowPos delivers WM_SIZE before it returns, and the call to the UI thread comes
            // back only after that, so the images can be compared right away.
            return ::SetWindowPos(pWindow->GetWindowHandle(), nullptr, 0, 0, 120, 80, SWP_NOMOVE | SWP_NOZORDER) ? 0
                                                                                                                 : 1;
        },
        nullptr);
    RECT client;
    ASSERT_TRUE(::GetClientRect(window.GetWindowHandle(), &client));
    // Compared with the client area as it is and not with 120 x 80, which is the outer size.
    EXPECT_EQ(client.right, window.GetLayeredColorImage().GetWidth());
    EXPECT_EQ(client.bottom, window.GetLayeredAlphaImage().GetHeight());

    // On the UI thread, where the loop's own frames use the same image.
    HDC hBitmapDC = nullptr;
    EXPECT_EQ(1, window.CallMethodOnUIThread(
                     [](KGLGenericWindow *pWindow, void *pDC) {
                         // Both values are cleared on the UI thread just before the update, so
                         // what is read afterwards comes from this call and not from an earlier
                         // frame.
                         s_hLayeredSource = nullptr;
                         s_nLayeredResult = -1;
                         const bool bDone = pWindow->UpdateLayeredImage();
                         KGLImageWin32DIBitmap *pBitmap =
                             KGLImageWin32DIBitmap::GetFromImage(&pWindow->GetLayeredColorImage());
                         *static_cast<HDC *>(pDC) = pBitmap != nullptr ? pBitmap->GetDC() : nullptr;
                         return bDone ? 1 : 0;
                     },
                     &hBitmapDC));
    ASSERT_NE(nullptr, hBitmapDC);
    // The source handed to Windows is the device context of the colour image's own bitmap, so the
    // image goes out without a copy in between.
    EXPECT_EQ(hBitmapDC, s_hLayeredSource.load());
    EXPECT_EQ(TRUE, s_nLayeredResult.load());
    EXPECT_EQ(0, window.CloseWindow());
}
