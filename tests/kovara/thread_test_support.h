// Helpers shared by the thread, pool, parallel-procedure, queue and state
// lock tests: a trace capture that several threads may write to at once, a
// fixture that keeps the system library started for a suite, and bounded
// waits, so that a fault fails a test instead of hanging the run.
#pragma once

#include "base/nsl_debug_output.h"
#include "base/nsl_word_wait.h"
#include "common/kovara/ksys_millisecond_clock.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_startup.h"
#include "win32/kovara/ksys_thread.h"

#include <gtest/gtest.h>
#include <mutex>
#include <string>

namespace ThreadTest {

// Milliseconds a test waits for another thread: what it waits for comes at
// once, so a passing run never waits this long, but a loaded machine may
// take many seconds to run the other thread.
const long long Patience = 60000;

// Captures the trace of every thread while it lives.
class TraceCapture
{
public:
    TraceCapture() { m_pfnPrevious = nslSetDebugOutputHook(&Collect, this); }
    ~TraceCapture() { nslSetDebugOutputHook(m_pfnPrevious, nullptr); }

    std::string Text()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strText;
    }

    // How often the text occurs in the trace.
    int Count(const std::string &strPart)
    {
        const std::string strText = Text();
        int n = 0;
        for (size_t i = strText.find(strPart); i != std::string::npos; i = strText.find(strPart, i + 1))
            ++n;
        return n;
    }

private:
    static void Collect(const char *pszText, void *pContext)
    {
        TraceCapture *pCapture = static_cast<TraceCapture *>(pContext);
        std::lock_guard<std::mutex> lock(pCapture->m_mutex);
        pCapture->m_strText.append(pszText);
    }

    std::mutex m_mutex;
    std::string m_strText;
    NSLDebugOutputHook m_pfnPrevious;
};

// Polls the condition every millisecond until it holds or the patience has
// run out; its last answer.
template <class Condition> bool WaitUntil(Condition condition, long long nMilliseconds = Patience)
{
    const uint64_t nEnd = KSystem::GetMilliseconds() + static_cast<uint64_t>(nMilliseconds);
    while (!condition())
    {
        if (KSystem::GetMilliseconds() >= nEnd)
            return condition();
        KSystem::Sleep(1);
    }
    return true;
}

// Address waits off while it lives: objects set up meanwhile use their
// kernel objects.
struct WithoutWordWaits
{
    WithoutWordWaits() : m_bPrevious(nslEnableWordWaits(false)) {}
    ~WithoutWordWaits() { nslEnableWordWaits(m_bPrevious); }
    bool m_bPrevious;
};

// The library started for the whole suite (its slots, locks and page heap),
// and shut down after it, so that the start-up tests find it stopped.
template <class Base = ::testing::Test> class LibraryStarted : public Base
{
public:
    static void SetUpTestSuite() { KSystem::Initialize(); }
    static void TearDownTestSuite() { KSystem::Finalize(); }
};

inline int32_t IdleStockThreads()
{
    KSystem::LockGlobalCriticalSection();
    const int32_t n = KSystem::KThread::m_countStockedThread;
    KSystem::UnlockGlobalCriticalSection();
    return n;
}

inline int32_t RunningStockThreads()
{
    return __atomic_load_n(&KSystem::KThread::m_countRunningStockThread, __ATOMIC_ACQUIRE);
}

// Waits until no stock thread runs a job (jobs of earlier tests finish and
// their threads go idle), then ends every idle one: the pool is empty.
inline bool EmptyStockPool()
{
    return WaitUntil([] {
        if (RunningStockThreads() != 0)
            return false;
        KSystem::KThread::StopAllStockThreads();
        // A thread between its job and the idle list shows up here.
        KSystem::Sleep(5);
        return RunningStockThreads() == 0 && IdleStockThreads() == 0;
    });
}

} // namespace ThreadTest
