// The window sprite without a system window: the frame step, the paint
// passes and their order, pointer ids, keys and commands through the
// adapters, the direct sprite, the locks and the worker queue.
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovaragl/kgl_object.h"
#include "common/kovaraglx/extra/kglx_sync_window_capture.h"
#include "common/kovaraglx/sprite/kglx_sprite_listener.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "tests/support/trace_capture.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace KovaraGL;
using kglx_test::SpriteTestRenderer;

namespace {

typedef std::vector<std::string> Log;

// Logs the frame steps and paint passes it sees.
class PassSprite : public KGLSprite
{
public:
    PassSprite(Log *pLog, const char *pszName) : m_pLog(pLog), m_name(pszName) {}
    void UpdateFrame(uint32_t nElapsed) override
    {
        m_pLog->push_back(m_name + ".UpdateFrame(" + std::to_string(nElapsed) + ")");
        KGLSprite::UpdateFrame(nElapsed);
    }
    void PostUpdateFrame() override
    {
        m_pLog->push_back(m_name + ".PostUpdateFrame");
        KGLSprite::PostUpdateFrame();
    }
    void Draw(int nView) override
    {
        m_pLog->push_back(m_name + ".Draw(" + std::to_string(nView) + ")");
        KGLSprite::Draw(nView);
    }
    void Paint(KGLPaintContextInterface *pContext, View3D *pView, int nView) override
    {
        m_pLog->push_back(m_name + ".Paint(" + std::to_string(nView) + ")");
        KGLSprite::Paint(pContext, pView, nView);
    }
    void OnPostPaint(int nView) override
    {
        m_pLog->push_back(m_name + ".OnPostPaint(" + std::to_string(nView) + ")");
        KGLSprite::OnPostPaint(nView);
    }
    bool OnButtonDown(double, double, uint64_t nFlags) override
    {
        m_pLog->push_back(m_name + ".down(" + std::to_string(nFlags & 0xFFFF) + ")");
        return m_bConsume;
    }
    bool OnCommand(const wchar_t *pwszCommand, int64_t, int64_t, int32_t nPriority, int32_t) override
    {
        std::string command;
        for (const wchar_t *p = pwszCommand; *p != 0; ++p)
            command += (char)*p;
        m_pLog->push_back(m_name + ".command(" + command + "," + std::to_string(nPriority) + ")");
        return true;
    }

    bool m_bConsume = false;

private:
    Log *m_pLog;
    std::string m_name;
};

// A renderer whose current parallax view follows the view selected on it.
class StereoRenderer : public SpriteTestRenderer
{
public:
    int SelectParallaxView(int nView) override
    {
        m_nView = nView;
        return SpriteTestRenderer::SelectParallaxView(nView);
    }
    int CurrentParallaxView() override { return m_nView; }
    int m_nView = -1;
};

// A procedure that runs until aborted and keeps the abort code.
class BlockingProcedure : public KSystem::KProcedure
{
public:
    BlockingProcedure() { m_started.Create(false); }
    int Execute() override
    {
        m_started.SetSignal();
        while (!m_bAborted.load())
            std::this_thread::yield();
        return 0;
    }
    void Abort(int nCode) override
    {
        m_nCode = nCode;
        m_bAborted = true;
    }
    KSystem::KSignalEvent m_started;
    std::atomic<bool> m_bAborted{false};
    std::atomic<int> m_nCode{-1};
};

// A procedure that counts its runs and the threads they ran on.
class CountingProcedure : public KSystem::KProcedure
{
public:
    int Execute() override
    {
        ++m_nRuns;
        m_threads.insert(std::this_thread::get_id());
        return 0;
    }
    std::atomic<int> m_nRuns{0};
    std::set<std::thread::id> m_threads;
};

} // namespace

TEST(WindowSprite, FrameStepClampsLongPausesAndSkipsShortFrames)
{
    Log log;
    KGLWindowSprite window;
    PassSprite *pChild = new PassSprite(&log, "child");
    PassSprite *pDirectChild = new PassSprite(&log, "direct");
    window.AddChild(pChild);
    window.GetDirectSprite().AddChild(pDirectChild);
    KGLSpriteWindowPaintInterface &adapter = window.GetPaintAdapter();
    EXPECT_EQ(adapter.GetSprite(), static_cast<KGLSprite *>(&window));

    // On the frame-step clock: a frame under 1 ms calls nothing.
    KSystem::SetFrameStepMode(true);
    adapter.AttachSprite(&window);
    adapter.OnTimer(&window, 1, 0);
    EXPECT_EQ(log, Log{});
    KSystem::AdvanceFrameStepClock(16);
    adapter.OnTimer(&window, 1, 0);
    EXPECT_EQ(log, (Log{"direct.UpdateFrame(16)", "child.UpdateFrame(16)"}));
    KSystem::SetFrameStepMode(false);

    // A pause of 5 s advances the tree by 1000 ms.
    log.clear();
    adapter.GetFrameClock().SetTime(5000);
    adapter.OnTimer(&window, 1, 0);
    EXPECT_EQ(log, (Log{"direct.UpdateFrame(1000)", "child.UpdateFrame(1000)"}));
}

TEST(WindowSprite, PaintPassesMonoAndPerEye)
{
    Log log;
    kglx_test::SpriteRendererHook hook;
    KGLWindowSprite window;
    window.AddChild(new PassSprite(&log, "main"));
    window.GetDirectSprite().AddChild(new PassSprite(&log, "direct"));
    KSystem::KSignalEvent waiter;
    ASSERT_EQ(waiter.Create(false), 0);
    window.AddPaintWaiter(&waiter);

    // Before painting both roots run PostUpdateFrame.
    window.GetPaintAdapter().OnPreparePaint(&window);
    static_cast<KGLPaintInterface &>(window).OnPreparePaint(&window);
    EXPECT_EQ(log, (Log{"main.PostUpdateFrame", "direct.PostUpdateFrame"}));

    // Mono: the root cleared to ARGB 0, then Draw, Paint, OnPostPaint.
    log.clear();
    StereoRenderer mono;
    KGLWindowViewFramework::PaintContext(&window, &window.GetPaintAdapter(), &mono, false);
    EXPECT_EQ(mono.CallsOf("FillClearTarget").size(), 1u);
    EXPECT_EQ(mono.CallsOf("SetParallax"), std::vector<std::string>{"SetParallax(0, 1, 0)"});
    EXPECT_EQ(log, (Log{"main.Draw(-1)", "main.Paint(-1)", "main.OnPostPaint(-1)"}));
    EXPECT_EQ(waiter.Wait(0), 4);
    // The direct sprite after the main tree, without clear; the waiters are
    // signalled after it.
    log.clear();
    StereoRenderer direct;
    KGLWindowViewFramework::PaintContext(&window, static_cast<KGLPaintInterface *>(&window), &direct, false);
    EXPECT_EQ(direct.CallsOf("FillClearTarget").size(), 0u);
    EXPECT_EQ(log, (Log{"direct.Draw(-1)", "direct.Paint(-1)", "direct.OnPostPaint(-1)"}));
    EXPECT_EQ(waiter.Wait(0), 0);

    // Stereo: once per eye (the right, view 0, first); the fill can be
    // turned off.
    log.clear();
    window.SetFillBackColor(0, false);
    StereoRenderer stereo;
    KGLWindowViewFramework::PaintContext(&window, &window.GetPaintAdapter(), &stereo, true);
    EXPECT_EQ(stereo.CallsOf("FillClearTarget").size(), 0u);
    EXPECT_EQ(log, (Log{"main.Draw(0)", "main.Paint(0)", "main.OnPostPaint(0)", "main.Draw(1)", "main.Paint(1)",
                        "main.OnPostPaint(1)"}));
    uint32_t nArgb = 1;
    EXPECT_FALSE(window.GetFillBackColor(&nArgb));
    EXPECT_EQ(nArgb, 0u);
}

TEST(WindowSprite, PointerIdsGetSmallIndexes)
{
    KGLSpriteWindowMouseInterface adapter;
    EXPECT_EQ(adapter.MapPointer(0), 0u);
    EXPECT_EQ(adapter.MapPointer(0x1234 | 0x1000000), 0x1000001u);
    EXPECT_EQ(adapter.MapPointerId(0x5678), 2u);
    EXPECT_EQ(adapter.MapPointerId(0x1234), 1u);
    // The high 32 bits and the button pass unchanged.
    EXPECT_EQ(adapter.MapPointer(0x1234500010000ull | 0x5678), 0x1234500010002ull);
    adapter.ReleasePointerId(0x1234);
    EXPECT_EQ(adapter.MapPointerId(0x9999), 1u);
    // Releasing the last entry cuts the table back.
    adapter.ReleasePointerId(0x5678);
    EXPECT_EQ(adapter.GetPointerTable().GetLength(), 2u);

    // 255 held ids and one more: the table is emptied, with the trace text.
    KGLSpriteWindowMouseInterface full;
    for (uint32_t id = 1; id <= 255; ++id)
        ASSERT_EQ(full.MapPointerId(0x100 + id), id);
    EXPECT_EQ(full.GetPointerTable().GetLength(), 256u);
    nolvix_test::TraceCapture trace;
    EXPECT_EQ(full.MapPointerId(0x7777), 1u);
    EXPECT_NE(trace.Text().find("too much mouse IDs.\n"), std::string::npos);
    EXPECT_EQ(full.GetPointerTable().GetLength(), 2u);
    EXPECT_EQ(full.MapPointerId(0x101), 2u);
}

TEST(WindowSprite, CommandsKeysAndTheDirectSprite)
{
    Log log;
    KGLWindowSprite window;
    PassSprite *pMain = new PassSprite(&log, "main");
    pMain->SetClickableRect(KGLSpriteRect{0, 0, 100, 100});
    pMain->ModifyFlags(KGLSprite::flagFocusable, 0);
    window.AddChild(pMain);
    pMain->SetKeyFocus();
    KGLSpriteWindowKeyInterface &keys = window.GetKeyAdapter();

    // Commands reach the tree's focus through the root with their priority.
    class FocusPasser : public KGLSpriteKeyListener
    {
    public:
        bool OnCommand(KGLSprite *pSprite, const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t nPriority,
                       int32_t) override
        {
            KGLSprite *pChild = pSprite->GetChildAt(0);
            return pChild != nullptr && pChild->OnCommand(pwszCommand, nParam, nCode, nPriority, 0);
        }
    } passer;
    window.AttachKeyListener(&passer);
    for (const wchar_t *pwsz : {L"ID_APP_EXIT", L"ID_APP_BACK", L"ID_APP_SUSPEND", L"ID_FILE_OPEN"})
        EXPECT_TRUE(keys.OnCommand(&window, pwsz, 0, 0, 0, 0));
    EXPECT_EQ(log, (Log{"main.command(ID_APP_EXIT,5)", "main.command(ID_APP_BACK,5)", "main.command(ID_APP_SUSPEND,5)",
                        "main.command(ID_FILE_OPEN,0)"}));
    window.DetachKeyListener(&passer);

    // Without an adapter target nothing happens.
    KGLSpriteWindowKeyInterface idle;
    EXPECT_FALSE(idle.OnKeyDown(&window, 9, 0, 0));
    EXPECT_FALSE(idle.OnCommand(&window, L"ID_APP_EXIT", 0, 0, 0, 0));

    // The window's order: the direct listener first, the main tree only
    // when the direct sprite did not consume the event.
    window.RegisterListeners();
    EXPECT_EQ(window.GetDirectPaintInterface(), static_cast<KGLPaintInterface *>(&window));
    EXPECT_EQ(window.GetPaintInterface(), static_cast<KGLPaintInterface *>(&window.GetPaintAdapter()));
    PassSprite *pDirect = new PassSprite(&log, "direct");
    pDirect->SetClickableRect(KGLSpriteRect{0, 0, 100, 100});
    window.GetDirectSprite().AddChild(pDirect);
    auto press = [&](int x, int y) {
        if (!window.DispatchMouseMessage(&window, 0x0201, 0, x, y))
            window.DispatchMouseMessage(&window.GetMouseAdapter(), 0x0201, 0, x, y);
    };
    log.clear();
    press(5, 5);
    EXPECT_EQ(log, (Log{"direct.down(0)", "main.down(0)"}));
    log.clear();
    pDirect->m_bConsume = true;
    press(5, 5);
    EXPECT_EQ(log, Log{"direct.down(0)"});
}

TEST(WindowSprite, LocksCaptureFocusAndTheWindowSpriteAbove)
{
    // The mutex outlives the window that locks it.
    KSystem::KSharableMutex mutex;
    ASSERT_EQ(mutex.Create(), 0);
    KGLWindowSprite window;
    // Without a system window capture and focus answer 1.
    KGLSprite *pChild = new KGLSprite;
    pChild->ModifyFlags(KGLSprite::flagFocusable, 0);
    window.AddChild(pChild);
    EXPECT_EQ(pChild->SetMouseCapture(), 1);
    EXPECT_EQ(window.GetMouseCapture(), pChild);
    EXPECT_EQ(pChild->ReleaseMouseCapture(), 1);
    EXPECT_EQ(pChild->SetKeyFocus(), 1);

    // The window sprite is found from below, the point mapped on the way.
    KGLSprite *pGrandchild = new KGLSprite;
    pChild->SetPosition(10, 20);
    pGrandchild->SetPosition(1, 2);
    pChild->AddChild(pGrandchild);
    K2DVector point(3, 4);
    EXPECT_EQ(KGLWindowSprite::FindWindowSprite(pGrandchild, &point), &window);
    EXPECT_DOUBLE_EQ(point.x, 14);
    EXPECT_DOUBLE_EQ(point.y, 26);
    KGLSprite alone;
    EXPECT_EQ(KGLWindowSprite::FindWindowSprite(&alone, nullptr), nullptr);

    // One mutex for the tree's root, the direct sprite and the window.
    window.SetAllLocks(&mutex);
    EXPECT_EQ(window.GetLock(), &mutex);
    EXPECT_EQ(window.GetDirectSprite().GetLock(), &mutex);
    ASSERT_EQ(window.Lock(-1), 0);
    ASSERT_EQ(static_cast<KGLAbstractWindow &>(window).LockAt(__FILE__, __LINE__, -1), 0);
    EXPECT_EQ(mutex.GetLockCount(), 2);
    EXPECT_EQ(window.GetLockCount(), 2);
    EXPECT_EQ(window.ReleaseAllLocks(), 2);
    EXPECT_EQ(window.GetLockCount(), 0);
    EXPECT_EQ(window.Relock(2), 0);
    window.Unlock();
    window.Unlock();
    EXPECT_EQ(window.TestLocked(), 0);
    window.SetAllLocks(KSystem::CreateGlobalMutex());
}

TEST(WindowSprite, CreatedByNameWithItsAdapters)
{
    for (const wchar_t *pwszName :
         {L"KovaraGL::KGLWindowSprite", L"KovaraGL::KGLSpriteWindowPaintInterface",
          L"KovaraGL::KGLSpriteWindowMouseInterface", L"KovaraGL::KGLSpriteWindowKeyInterface"})
    {
        NSLObject *pObject = KGLObject::NewObject(pwszName);
        ASSERT_NE(pObject, nullptr);
        delete pObject;
    }
    NSLObject *pObject = KGLObject::NewObject(L"KovaraGL::KGLWindowSprite");
    KGLWindowSprite *pWindow = static_cast<KGLWindowSprite *>(pObject->DynamicCast(&KGLWindowSprite::m_RuntimeClass));
    ASSERT_NE(pWindow, nullptr);
    EXPECT_TRUE(pWindow->IsKindOf(&KGLWindow::m_RuntimeClass));
    EXPECT_TRUE(pWindow->IsKindOf(&KGLSprite::m_RuntimeClass));
    EXPECT_STREQ(pWindow->GetClassName(), "KovaraGL::KGLWindowSprite");
    EXPECT_STREQ(pWindow->GetScriptClassName(), L"WindowSprite");
    delete pObject;

    // The capture's hooks reach real window sprites from start-up.
    const KGLWindowSpriteCaptureHook *pHooks = GetWindowSpriteCaptureHook();
    ASSERT_NE(pHooks, nullptr);
    Log log;
    KGLWindowSprite window;
    window.AddChild(new PassSprite(&log, "child"));
    pHooks->pfnUpdateFrame(&window, 40);
    EXPECT_EQ(log, Log{"child.UpdateFrame(40)"});
    EXPECT_EQ(pHooks->pfnGetWindow(&window), static_cast<KGLAbstractWindow *>(&window));
    pHooks->pfnEnableFrameTimer(&window, false);
    pHooks->pfnEnableFrameTimer(&window, true);
}

TEST(WindowSprite, WorkerQueueStartsOnceCancelsAndStops)
{
    KGLWindowSprite window;
    // Two threads racing to queue start one worker.
    CountingProcedure counted[40];
    std::thread first([&] {
        for (int i = 0; i < 20; ++i)
            window.QueueProcedure(&counted[i]);
    });
    std::thread second([&] {
        for (int i = 20; i < 40; ++i)
            window.QueueProcedure(&counted[i]);
    });
    first.join();
    second.join();
    window.WaitForWorker();
    std::set<std::thread::id> threads;
    for (CountingProcedure &c : counted)
    {
        EXPECT_EQ(c.m_nRuns.load(), 1);
        threads.insert(c.m_threads.begin(), c.m_threads.end());
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_TRUE(window.IsWorkerStarted());

    // A queued entry can be cancelled once; StopWorker aborts the running
    // procedure with code 0.
    BlockingProcedure blocking;
    CountingProcedure behind;
    window.QueueProcedure(&blocking);
    KSystem::KProcedureQueue::EntryHandle hBehind = window.QueueProcedure(&behind);
    ASSERT_EQ(blocking.m_started.Wait(10000), 0);
    EXPECT_TRUE(window.CancelProcedure(hBehind));
    EXPECT_FALSE(window.CancelProcedure(hBehind));
    window.StopWorker();
    EXPECT_EQ(blocking.m_nCode.load(), 0);
    EXPECT_EQ(behind.m_nRuns.load(), 0);
    EXPECT_FALSE(window.IsWorkerStarted());
}

TEST(WindowSprite, DestroyedWithAQueuedProcedure)
{
    BlockingProcedure blocking;
    CountingProcedure queued;
    KGLWindowSprite *pWindow = new KGLWindowSprite;
    pWindow->QueueProcedure(&blocking);
    pWindow->QueueProcedure(&queued);
    ASSERT_EQ(blocking.m_started.Wait(10000), 0);
    delete pWindow;
    EXPECT_EQ(blocking.m_nCode.load(), 0);
    EXPECT_EQ(queued.m_nRuns.load(), 0);
}

TEST(WindowSprite, StopWorkerGivesTheWindowLockUpWhileItWaits)
{
    // A running procedure that needs the window lock the stopping thread
    // holds (twice): the stop lets it through and takes its holds back.
    class LockingProcedure : public KSystem::KProcedure
    {
    public:
        explicit LockingProcedure(KGLWindowSprite *pWindow) : m_pWindow(pWindow) { m_started.Create(false); }
        int Execute() override
        {
            m_started.SetSignal();
            while (!m_bAborted.load())
                std::this_thread::yield();
            // Bounded, so that a stop that keeps the lock fails the test
            // instead of hanging it.
            m_nLockResult = m_pWindow->Lock(3000);
            if (m_nLockResult == 0)
                m_pWindow->Unlock();
            return 0;
        }
        void Abort(int) override { m_bAborted = true; }
        KGLWindowSprite *m_pWindow;
        KSystem::KSignalEvent m_started;
        std::atomic<bool> m_bAborted{false};
        std::atomic<int> m_nLockResult{-1};
    };
    KSystem::KSharableMutex mutex;
    ASSERT_EQ(mutex.Create(), 0);
    KGLWindowSprite window;
    window.SetAllLocks(&mutex);
    LockingProcedure locking(&window);
    window.QueueProcedure(&locking);
    ASSERT_EQ(locking.m_started.Wait(10000), 0);
    ASSERT_EQ(window.Lock(-1), 0);
    ASSERT_EQ(window.Lock(-1), 0);
    window.StopWorker();
    EXPECT_EQ(locking.m_nLockResult.load(), 0);
    EXPECT_EQ(window.GetLockCount(), 2);
    window.Unlock();
    window.Unlock();
    window.SetAllLocks(KSystem::CreateGlobalMutex());
}

TEST(WindowSprite, CursorHidesAfterIdleTimeAndReturnsOnAMove)
{
    KGLWindowSprite window;
    window.ShowCursor(true);
    window.UpdateFrame(16);
    EXPECT_TRUE(window.IsShowCursor()); // never hidden by default
    window.SetCursorHideTime(300);
    window.GetIdleClock().SetTime(200);
    window.UpdateFrame(16);
    EXPECT_TRUE(window.IsShowCursor());
    window.GetIdleClock().SetTime(301);
    window.UpdateFrame(16);
    EXPECT_FALSE(window.IsShowCursor());
    // A move seen by the direct listener shows it and restarts the clock;
    // staying at the same place changes nothing.
    KGLMouseInterface &direct = window;
    KSystem::KPerformanceTimer sinceMove;
    direct.OnMouseMove(&window, 10, 10, 0, 0);
    EXPECT_TRUE(window.IsShowCursor());
    // Restarted: it counts no more than the time since just before the move.
    EXPECT_LE(window.GetIdleClock().GetTime(), sinceMove.GetTime());
    window.ShowCursor(false);
    direct.OnMouseMove(&window, 10, 10, 0, 0);
    EXPECT_FALSE(window.IsShowCursor());
}
