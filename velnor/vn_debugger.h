// Velnor::VNDebugger: the stepping and breakpoint logic an embedding program
// installs as a context's debug listener.  It turns the context's statement
// and call reports into a stop (a finished step or a breakpoint), a report
// without a stop, or nothing.  What a stop does (showing the source, waiting
// for a command) belongs to a derived class through the three hooks, which
// do nothing here.
#pragma once

#include "common/kovara/ksys_array.h"
#include "velnor/vn_context.h"

namespace Velnor {

class VNScript;

class NSL_EXPORT VNDebugger : public VNContext::DebugListener
{
    NSL_DECLARE_RUNTIME_CLASS(VNDebugger)

public:
    enum StepMode : int32_t
    {
        // Breakpoints only.
        stepRun = 0,
        // The next statement at the call depth where stepping started, or
        // outside it.
        stepLevel = 1,
        // After a number of statements.
        stepCount = 2,
    };

    struct Breakpoint
    {
        VNScript *m_pScript;
        int32_t m_nPosition;
    };

    // Stops at the first statement reported (counted step of one).
    VNDebugger();
    virtual ~VNDebugger();

    void OnStatement(VNContext *pContext, void *pScript, int32_t nPosition) override;
    void OnEnterFunction(VNContext *pContext, VNFunctionPrototype *pPrototype) override;
    // One call fewer (never below 0).
    void OnLeaveFunction(VNContext *pContext, void *pScript, int32_t nPosition) override;

    // The hooks of a derived class: a breakpoint reached; a step finished
    // (bStop true) or a statement reported on the way (false); whether the
    // program asked to stop at the next statement.
    virtual void OnBreakpoint(VNContext *pContext, const Breakpoint &breakpoint);
    virtual void OnBreak(VNContext *pContext, bool bStop, VNScript *pScript, int32_t nPosition);
    virtual bool IsBreakRequested();

    void StepOver();
    void StepCount(uint32_t nCount);
    void Run();
    int32_t GetStepMode() const { return m_nStepMode; }
    uint32_t GetStepCount() const { return m_nStepCount; }
    uint32_t GetCallDepth() const { return m_nCallDepth; }

    // Appends the pair (a pair already present is added again); its index,
    // or -1 when no room could be had.
    int AddBreakpoint(VNScript *pScript, int32_t nPosition);
    int FindBreakpoint(VNScript *pScript, int32_t nPosition) const;
    // The first breakpoint of the script with first <= position < end.
    int FindBreakpointInRange(VNScript *pScript, int32_t nFirst, int32_t nEnd) const;
    const Breakpoint *GetBreakpoint(int nIndex) const;
    uint32_t GetBreakpointCount() const { return m_arrayBreakpoints.GetLength(); }
    void RemoveBreakpointAt(int nIndex);
    // Removes the first equal pair.
    void RemoveBreakpoint(const Breakpoint &breakpoint);
    void RemoveAllBreakpoints();

    // The 1-based line of the position in the script's source text (CR, LF
    // and CR LF each end a line).
    static int GetLineOfPosition(VNScript *pScript, int32_t nPosition);

private:
    KSystem::KArray<Breakpoint> m_arrayBreakpoints;
    int32_t m_nStepMode;
    uint32_t m_nStepCount;
    uint32_t m_nCallDepth;
};

} // namespace Velnor
