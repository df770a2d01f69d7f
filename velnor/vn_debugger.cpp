/*
 * Decides, at each statement a script reports, whether to stop, to report without stopping, or to
 * stay silent. OnStatement tries the level step, the counted step, the breakpoint list and the
 * IsBreakRequested hook in that order, and the first that applies ends the search. StepOver,
 * StepCount and Run choose the step mode, while the enter and leave reports keep the call depth
 * that a level step compares with 0. Breakpoints are script and position pairs held in an array.
 */
#include "velnor/vn_debugger.h"

#include "common/kovara/ksys_string_parser.h"
#include "velnor/vn_code.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNDebugger, Velnor::VNContext::DebugListener)

namespace Velnor {

VNDebugger::VNDebugger() : m_nStepMode(stepCount), m_nStepCount(1), m_nCallDepth(0) {}

VNDebugger::~VNDebugger() {}

void VNDebugger::OnStatement(VNContext *pContext, void *pScriptNode, int32_t nPosition)
{
    VNScript *pScript = static_cast<VNScript *>(pScriptNode);
    // The mode stays stepLevel after the stop, so later statements at depth 0 stop too until a
    // hook or the host picks another mode.
    if (m_nStepMode == stepLevel && m_nCallDepth == 0)
    {
        OnBreak(pContext, true, pScript, nPosition);
        return;
    }
    // StepCount(3) reports two statements with bStop false while the count goes 3, 2, 1, and the
    // third statement stops.
    if (m_nStepMode == stepCount && m_nStepCount > 1)
    {
        m_nStepCount--;
        OnBreak(pContext, false, pScript, nPosition);
        return;
    }
    if (m_nStepMode == stepCount && m_nStepCount == 1)
    {
        // Cleared before the hook runs, so that a step chosen inside OnBreak is not overwritten.
        // With the count at 0, later statements fall through to the breakpoints.
        m_nStepCount = 0;
        OnBreak(pContext, true, pScript, nPosition);
        return;
    }
    int nIndex = FindBreakpoint(pScript, nPosition);
    if (nIndex >= 0)
    {
        // A copy: the hook may change the list.
        Breakpoint breakpoint = m_arrayBreakpoints[(uint32_t)nIndex];
        OnBreakpoint(pContext, breakpoint);
        return;
    }
    if (IsBreakRequested())
        OnBreak(pContext, true, pScript, nPosition);
}

void VNDebugger::OnEnterFunction(VNContext *, VNFunctionPrototype *)
{
    m_nCallDepth++;
}

void VNDebugger::OnLeaveFunction(VNContext *, void *, int32_t)
{
    // Leaving the function where StepOver set the depth to 0 keeps it at 0, so the next statement
    // of the caller stops.
    if (m_nCallDepth > 0)
        m_nCallDepth--;
}

void VNDebugger::OnBreakpoint(VNContext *, const Breakpoint &) {}

void VNDebugger::OnBreak(VNContext *, bool, VNScript *, int32_t) {}

bool VNDebugger::IsBreakRequested()
{
    return false;
}

void VNDebugger::StepOver()
{
    m_nStepMode = stepLevel;
    m_nCallDepth = 0;
}

void VNDebugger::StepCount(uint32_t nCount)
{
    m_nStepMode = stepCount;
    m_nStepCount = nCount;
}

void VNDebugger::Run()
{
    m_nStepMode = stepRun;
}

int VNDebugger::AddBreakpoint(VNScript *pScript, int32_t nPosition)
{
    Breakpoint breakpoint = {pScript, nPosition};
    return m_arrayBreakpoints.Add(breakpoint);
}

int VNDebugger::FindBreakpoint(VNScript *pScript, int32_t nPosition) const
{
    for (uint32_t i = 0; i < m_arrayBreakpoints.GetLength(); i++)
    {
        if (m_arrayBreakpoints[i].m_pScript == pScript && m_arrayBreakpoints[i].m_nPosition == nPosition)
            return (int)i;
    }
    return -1;
}

int VNDebugger::FindBreakpointInRange(VNScript *pScript, int32_t nFirst, int32_t nEnd) const
{
    for (uint32_t i = 0; i < m_arrayBreakpoints.GetLength(); i++)
    {
        const Breakpoint &breakpoint = m_arrayBreakpoints[i];
        if (breakpoint.m_pScript == pScript && nFirst <= breakpoint.m_nPosition && breakpoint.m_nPosition < nEnd)
            return (int)i;
    }
    return -1;
}

const VNDebugger::Breakpoint *VNDebugger::GetBreakpoint(int nIndex) const
{
    if (nIndex < 0 || (uint32_t)nIndex >= m_arrayBreakpoints.GetLength())
        return nullptr;
    return &m_arrayBreakpoints[(uint32_t)nIndex];
}

void VNDebugger::RemoveBreakpointAt(int nIndex)
{
    if (nIndex >= 0 && (uint32_t)nIndex < m_arrayBreakpoints.GetLength())
        m_arrayBreakpoints.RemoveAt((uint32_t)nIndex);
}

void VNDebugger::RemoveBreakpoint(const Breakpoint &breakpoint)
{
    // A pair that is not in the list gives -1, which RemoveBreakpointAt ignores.
    RemoveBreakpointAt(FindBreakpoint(breakpoint.m_pScript, breakpoint.m_nPosition));
}

void VNDebugger::RemoveAllBreakpoints()
{
    m_arrayBreakpoints.RemoveAll();
}

int VNDebugger::GetLineOfPosition(VNScript *pScript, int32_t nPosition)
{
    if (pScript == nullptr)
        return 0;
    KSystem::KStringParser parser;
    parser.AttachString(pScript->GetSourceText());
    return parser.GetLineNumberOf(nPosition < 0 ? 0 : nPosition);
}

} // namespace Velnor
