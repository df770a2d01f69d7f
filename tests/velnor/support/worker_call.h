// A call run on a thread of its own, so that a test waits for it to return
// within a bound instead of timing it.
#pragma once

#include "win32/kovara/ksys_synchronism.h"

#include <functional>
#include <thread>

namespace VelnorTest {

// How long a test waits for something that should happen at once: long
// enough for a loaded machine, short enough that a hang fails quickly.
constexpr int kEventPatience = 30000;

// An event that a test sets on one thread and waits for on another.
class TestEvent
{
public:
    TestEvent() { m_event.Create(false); }
    void Set() { m_event.SetSignal(); }
    // True when set within the bound.
    bool WaitWithin(int nMilliseconds = kEventPatience) { return m_event.Wait(nMilliseconds) == 0; }

private:
    KSystem::KSignalEvent m_event;
};

class WorkerCall
{
public:
    explicit WorkerCall(std::function<void()> call)
        : m_thread([this, call] {
              // Nothing may leave the thread routine; a throwing call simply
              // never reports its return.
              try
              {
                  call();
                  m_returned.Set();
              }
              catch (...)
              {}
          })
    {}
    ~WorkerCall() { m_thread.join(); }
    WorkerCall(const WorkerCall &) = delete;
    WorkerCall &operator=(const WorkerCall &) = delete;

    // True when the call has returned, waiting at most the bound.
    bool ReturnsWithin(int nMilliseconds = kEventPatience) { return m_returned.WaitWithin(nMilliseconds); }

private:
    TestEvent m_returned;
    std::thread m_thread;
};

} // namespace VelnorTest
