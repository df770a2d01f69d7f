// The UI thread of a test window: a procedure posted to it runs at once, is
// held until the test runs it, or is refused, as the test sets.  Test
// windows derive from it and answer PostUIThread with Post.
#pragma once

#include "win32/kovara/ksys_procedure.h"

#include <deque>

namespace kovaragl_test {

class UIThreadProcedures
{
public:
    enum Mode
    {
        runAtOnce,
        hold,
        refuse
    };

    ~UIThreadProcedures() { RunHeld(); }

    // PostUIThread's answer: 0 taken, 1 refused.
    int Post(KSystem::KProcedure *pProcedure)
    {
        ++m_nPosts;
        if (m_mode == refuse)
            return 1;
        if (m_mode == hold)
            m_held.push_back(pProcedure);
        else
            Run(pProcedure);
        return 0;
    }
    static void Run(KSystem::KProcedure *pProcedure)
    {
        pProcedure->OnBegin();
        pProcedure->Execute();
        pProcedure->OnEnd();
    }
    void RunHeld()
    {
        while (!m_held.empty()) {
            KSystem::KProcedure *pProcedure = m_held.front();
            m_held.pop_front();
            Run(pProcedure);
        }
    }

    Mode m_mode = runAtOnce;
    std::deque<KSystem::KProcedure *> m_held;
    int m_nPosts = 0;
};

} // namespace kovaragl_test
