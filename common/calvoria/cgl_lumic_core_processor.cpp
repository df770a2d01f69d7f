/*
 * Runs the control tags of a scenario: branches, loops, calls, threads, waits and skip
 * permissions. A handler found through the record table reads its element's attributes, acts on
 * the thread, and returns whether to step past the element, continue from a position it has set,
 * or run the same element again next frame. Blocks and calls push a frame and mark the new
 * position with a flag, and the tags that leave them unwind to that flag. Waits run repeatedly:
 * the first run stores a start or deadline with the thread, later runs compare it with the
 * thread's tick.
 */
#include "common/calvoria/cgl_lumic_core_processor.h"

#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_thread.h"
#include "common/kovara/ksys_status.h"
#include "velnor/vn_code.h"

namespace CalvoriaGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(CalvoriaGL::CGLLumicCoreProcessor, CalvoriaGL::CGLLumicFuncProcessor)

CGLTagRecord *CGLLumicCoreProcessor::s_pTagList = nullptr;

// Each single name is 1 shifted by its wait kind: waitTime 0 gives 1, waitMessage 1 gives 2,
// waitEffect 2 gives 4, waitEvent 3 gives 8. A new kind needs its bit here too. "all" is 0x1f,
// five bits, so it also covers bit 4, which has no name of its own. The null entry ends the list.
const KSystem::KXMLDocument::EnumEntry CGLLumicCoreProcessor::s_skipFlagNames[] = {
    {L"all", 0x1f}, {L"time", 1}, {L"message", 2}, {L"effect", 4}, {L"event", 8}, {nullptr, 0},
};

namespace {

// Null means that the attribute is absent; an attribute that is present but empty gives an empty
// text, and several handlers treat the two differently.
const wchar_t *AttributeOf(CGLCode *pCode, const wchar_t *pwszName)
{
    const KSystem::KString *pValue = pCode->GetAttribute(pwszName);
    return pValue != nullptr ? CGLTextOf(*pValue) : nullptr;
}

bool IsNonEmpty(const wchar_t *pwszText)
{
    return pwszText != nullptr && *pwszText != 0;
}

// A "cond" attribute: present and true, or absent when bAbsent.
bool Holds(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode, bool bAbsent)
{
    // bAbsent decides only for a missing attribute. A "cond" that is present but yields no value
    // counts as false, even for tags that run when they have none.
    const wchar_t *pwszCond = AttributeOf(pCode, L"cond");
    if (pwszCond == nullptr)
        return bAbsent;
    return pProcessor->EvaluateCondition(pThread, pCode, pwszCond, false);
}

// Looks in the module the thread is in now, so it must run before anything moves the thread to
// another module. Null when there is no module or the element has no block.
CGLModule::CodeBlock *BlockOf(CGLThread *pThread, CGLCode *pCode)
{
    CGLModule *pModule = pThread->GetModule();
    return pModule != nullptr ? pModule->FindBlock(pCode) : nullptr;
}

// A wait of the kind that the thread permits to skip and a processor asks
// to skip: reported and over.
bool SkipWait(CGLLumicProcessor *pProcessor, CGLThread *pThread, int nKind)
{
    // Both sides must agree: the thread permits the kind and the kernel reports a request for it.
    // The report goes out only when the wait really ends here, so callers must then finish the
    // wait and not test again.
    CGLKernel *pKernel = pProcessor->GetKernel();
    if (pKernel == nullptr || !pThread->IsSkippable(nKind) || !pKernel->IsSkipRequested(nKind))
        return false;
    pKernel->OnWaitSkipped(nKind);
    return true;
}

// The label in the file, or in the thread's own module when no file is
// named: the thread's status of the move.
int JumpTo(CGLThread *pThread, const wchar_t *pwszFile, const wchar_t *pwszLabel, uint32_t nFlags)
{
    return pwszFile != nullptr ? pThread->Jump(pwszFile, pwszLabel, nFlags) : pThread->JumpToLabel(pwszLabel, nFlags);
}

int TagJump(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    if (!Holds(pProcessor, pThread, pCode, true))
        return tagAdvance;
    const wchar_t *pwszFile = AttributeOf(pCode, L"file");
    const wchar_t *pwszLabel = AttributeOf(pCode, L"label");
    // A jump pushes no frame, so nothing brings the thread back. A failed one is reported and the
    // scenario goes on with the next element.
    if (JumpTo(pThread, pwszFile, pwszLabel, 0) == KSystem::statusSuccess)
        return tagMoved;
    if (pProcessor->GetKernel() != nullptr)
    {
        KSystem::KString strMessage;
        // Absent parts are printed as empty text, since a null must not reach %s: label "end"
        // without a file gives "failed to .jump: #end".
        strMessage.Format(L"failed to .jump: %s#%s\n", pwszFile != nullptr ? pwszFile : L"",
                          pwszLabel != nullptr ? pwszLabel : L"");
        pProcessor->GetKernel()->ErrorOutput(CGLTextOf(strMessage));
    }
    return tagAdvance;
}

int TagCall(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    if (!Holds(pProcessor, pThread, pCode, true))
        return tagAdvance;
    const wchar_t *pwszFile = AttributeOf(pCode, L"file");
    const wchar_t *pwszLabel = AttributeOf(pCode, L"label");
    // Tested before the frame is pushed, so a call without a target leaves the stack as it was.
    if (pwszFile == nullptr && pwszLabel == nullptr)
        return tagAdvance;
    // The frame has to be pushed first, while the thread still stands on the call element; its 1
    // makes the return land after that element. If the jump fails, Return takes the frame off
    // again, which also steps past the call, so the result is tagMoved either way.
    pThread->PushFrame(1);
    if (JumpTo(pThread, pwszFile, pwszLabel, CGLThread::flagCalled) != KSystem::statusSuccess)
        pThread->Return();
    return tagMoved;
}

int TagReturn(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    if (!Holds(pProcessor, pThread, pCode, true))
        return tagAdvance;
    // Unwinds past the frames of any "if" or "while" blocks in between, up to the nearest call or
    // thread start, so a return works from inside nested blocks.
    pThread->ReturnTo(CGLThread::flagThread | CGLThread::flagCalled);
    return tagMoved;
}

int TagIf(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    // A missing "cond" counts as false here, unlike in most other tags.
    CGLCode *pChosen = Holds(pProcessor, pThread, pCode, false) ? pCode : nullptr;
    if (pChosen == nullptr)
    {
        // Walks the thread itself along the chain that follows. Its position then stands on the
        // branch being tested, so the frame pushed below returns to just after the chosen branch,
        // and when nothing is chosen the thread already stands on the first element behind the
        // chain.
        pThread->Advance();
        for (;;)
        {
            CGLCode *pNext = pThread->GetCurrentCode();
            // The end of the block or an element without a tag name ends the chain; the thread
            // stays there and goes on from it.
            if (pNext == nullptr || pNext->GetTag().GetLength() == 0)
                return tagMoved;
            if (pNext->GetTag() == L"elseif")
            {
                if (Holds(pProcessor, pThread, pNext, false))
                {
                    pChosen = pNext;
                    break;
                }
                pThread->Advance();
            }
            else if (pNext->GetTag() == L"else")
            {
                pChosen = pNext;
                break;
            }
            else
                return tagMoved;
        }
    }
    CGLModule::CodeBlock *pBlock = BlockOf(pThread, pChosen);
    if (pBlock == nullptr)
        return tagAdvance;
    // After the block, the thread meets any remaining "elseif" and "else" elements in the normal
    // flow. Their handler is TagDone, which steps over them, so no second branch runs.
    pThread->PushFrame(1);
    pThread->SetPosition(pBlock, 0, 0);
    return tagMoved;
}

// Does nothing but step on. For "elseif" and "else" that is what skips the branches left after a
// chosen one; TagIf handles them itself while it is still choosing.
int TagDone(CGLLumicProcessor *, CGLThread *, CGLCode *)
{
    return tagAdvance;
}

int TagWhile(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    // Without a "cond" the loop runs until a break or a return leaves it.
    if (!Holds(pProcessor, pThread, pCode, true))
        return tagAdvance;
    CGLModule::CodeBlock *pBlock = BlockOf(pThread, pCode);
    if (pBlock != nullptr)
    {
        // The 0 makes the end of the block return to the "while" element itself, so its condition
        // is tested again before each round. The loop flag marks the block for break and continue.
        pThread->PushFrame(0);
        pThread->SetPosition(pBlock, 0, CGLThread::flagLoop);
    }
    return tagMoved;
}

int TagBreak(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    if (!Holds(pProcessor, pThread, pCode, true))
        return tagAdvance;
    // Unwinding ends on the "while" element, as its frame was pushed with 0. The extra Advance
    // steps past it; without that the loop would test its condition and could start again.
    pThread->ReturnTo(CGLThread::flagLoop);
    pThread->Advance();
    return tagMoved;
}

int TagContinue(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    if (!Holds(pProcessor, pThread, pCode, true))
        return tagAdvance;
    // Stops on the "while" element, so the condition is tested before the next round. Frames of
    // "if" blocks inside the loop are dropped on the way.
    pThread->ReturnTo(CGLThread::flagLoop);
    return tagMoved;
}

int TagThread(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    CGLKernel *pKernel = pProcessor->GetKernel();
    if (pKernel == nullptr || !Holds(pProcessor, pThread, pCode, true))
        return tagAdvance;
    const wchar_t *pwszFile = AttributeOf(pCode, L"file");
    const wchar_t *pwszName = AttributeOf(pCode, L"name");
    if (pwszFile != nullptr)
    {
        KSystem::KSmartReference<CGLThread> refThread =
            pKernel->CreateThread(pwszFile, AttributeOf(pCode, L"label"), pThread->GetInstance(), pwszName);
        // A new thread starts with every skip kind prohibited, whatever its creator permits; it
        // has to use permit_skip itself. The same holds for a thread made from a block below.
        if (refThread.Get() != nullptr)
            refThread->ProhibitSkip(0xFFFFFFFFu);
        return tagAdvance;
    }
    CGLModule::CodeBlock *pBlock = BlockOf(pThread, pCode);
    if (pBlock == nullptr)
        return tagAdvance;
    // Without a file the element's own block becomes the thread's code, and "label" is not read.
    // The thread shares the creator's script instance, and gets its name, position and skip mask
    // before the kernel learns of it. The creator does not enter the block but steps past it.
    CGLThread *pNew = new CGLThread(pThread->GetModuleManager(), pThread->GetInstance());
    if (pwszName != nullptr)
        pNew->SetName(pwszName);
    pNew->SetPosition(pBlock, 0, CGLThread::flagThread);
    pNew->ProhibitSkip(0xFFFFFFFFu);
    pKernel->AddThread(pNew);
    return tagAdvance;
}

int TagTerminate(CGLLumicProcessor *pProcessor, CGLThread *, CGLCode *pCode)
{
    CGLKernel *pKernel = pProcessor->GetKernel();
    const wchar_t *pwszName = AttributeOf(pCode, L"name");
    if (pKernel == nullptr || pwszName == nullptr)
        return tagAdvance;
    CGLThread *pTarget = pKernel->FindThreadByName(pwszName);
    if (pTarget != nullptr)
        pKernel->RemoveThread(pTarget);
    return tagAdvance;
}

int TagEval(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    CGLKernel *pKernel = pProcessor->GetKernel();
    if (pKernel == nullptr)
        return tagAdvance;
    // The script takes the element's attached slot, the same one a condition is compiled into, so
    // giving this tag a "cond" would make the two texts compete for it.
    Velnor::VNScript *pScript = pKernel->CompileAttached(pCode, AttributeOf(pCode, L"src"));
    if (pScript != nullptr && pKernel->GetContext() != nullptr)
        pKernel->ExecuteScript(pScript, pThread->GetInstance());
    return tagAdvance;
}

int TagFwait(CGLLumicProcessor *, CGLThread *pThread, CGLCode *)
{
    // Waiting leaves the position alone, so the thread is moved on first; otherwise this element
    // would run again every frame and never end.
    pThread->Advance();
    return tagWait;
}

int TagWait(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const wchar_t *pwszTime = AttributeOf(pCode, L"time");
    if (pwszTime == nullptr)
        return tagAdvance;
    KSystem::KXMLDocument *pEntry = pThread->GetLocalStorage(L"wait");
    if (pEntry == nullptr)
        return tagAdvance;
    // Set on the first run only, so the deadline stays fixed while the element is run again each
    // frame. At tick 1000 a time of 500 stores 1500; the thread still waits at 1499 and goes on at
    // 1500.
    if (pEntry->GetAttribute(L"timeout_tick") == nullptr)
        pEntry->SetAttrInteger(L"timeout_tick", pProcessor->EvaluateInteger(pThread, pwszTime, 0) + pThread->GetTick());
    if (!SkipWait(pProcessor, pThread, CGLLumicProcessor::waitTime) &&
        pEntry->GetAttrInteger(L"timeout_tick", 0) > pThread->GetTick())
        return tagWait;
    // The entry is shared by name with wait_for. Removing it makes the next wait start afresh
    // instead of finding an old deadline.
    pThread->RemoveLocalStorage(L"wait");
    return tagAdvance;
}

int TagWaitFor(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    KSystem::KXMLDocument *pEntry = pThread->GetLocalStorage(L"wait");
    if (pEntry == nullptr)
        return tagAdvance;
    const wchar_t *pwszTimeout = AttributeOf(pCode, L"timeout");
    // The first run records the start and evaluates the timeout once, so a later change of the
    // values it uses does not move the limit.
    if (pEntry->GetAttribute(L"start_tick") == nullptr)
    {
        pEntry->SetAttrInteger(L"start_tick", pThread->GetTick());
        if (IsNonEmpty(pwszTimeout))
            pEntry->SetAttrInteger(L"timeout", pProcessor->EvaluateInteger(pThread, pwszTimeout, 0));
    }
    if (!SkipWait(pProcessor, pThread, CGLLumicProcessor::waitEvent))
    {
        // Started at tick 2000 with a timeout of 300, the wait is over from 2300 on, whether or
        // not the condition holds. Without a timeout only the condition or a skip ends it, and a
        // missing "cond" counts as not fulfilled.
        const bool bTimedOut =
            IsNonEmpty(pwszTimeout) &&
            pThread->GetTick() >= pEntry->GetAttrInteger(L"start_tick", 0) + pEntry->GetAttrInteger(L"timeout", 0);
        if (!bTimedOut && !Holds(pProcessor, pThread, pCode, false))
            return tagWait;
    }
    pThread->RemoveLocalStorage(L"wait");
    return tagAdvance;
}

int TagStartTimer(CGLLumicProcessor *, CGLThread *pThread, CGLCode *)
{
    // Starting again overwrites the start tick. The entry is separate from "wait", so ordinary
    // waits in between do not disturb the timer.
    KSystem::KXMLDocument *pEntry = pThread->GetLocalStorage(L"timer");
    if (pEntry != nullptr)
        pEntry->SetAttrInteger(L"start_tick", pThread->GetTick());
    return tagAdvance;
}

int TagWaitTimer(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const wchar_t *pwszTime = AttributeOf(pCode, L"time");
    KSystem::KXMLDocument *pEntry = pwszTime != nullptr ? pThread->GetLocalStorage(L"timer") : nullptr;
    if (pEntry == nullptr)
        return tagAdvance;
    if (pEntry->GetAttribute(L"timeout") == nullptr)
        pEntry->SetAttrInteger(L"timeout", pProcessor->EvaluateInteger(pThread, pwszTime, 0));
    // Time is counted from start_timer, not from this element: started at 1000 with a time of 800,
    // a thread arriving at 1600 waits only until 1800, and one arriving at 1900 not at all. The
    // skip is asked for last, so a time already past reports no skip.
    if (pThread->GetTick() < pEntry->GetAttrInteger(L"start_tick", 0) + pEntry->GetAttrInteger(L"timeout", 0) &&
        !SkipWait(pProcessor, pThread, CGLLumicProcessor::waitTime))
        return tagWait;
    // Only the length is dropped; the start tick stays, so several wait_timer elements can measure
    // from one start_timer.
    pEntry->RemoveAttribute(L"timeout");
    return tagAdvance;
}

uint32_t SkipMaskOf(CGLCode *pCode)
{
    // Without "flags" the mask is 0 and names no wait kind.
    return (uint32_t)pCode->GetAttrFlags(L"flags", CGLLumicCoreProcessor::s_skipFlagNames, 0);
}

int TagPermitSkip(CGLLumicProcessor *, CGLThread *pThread, CGLCode *pCode)
{
    pThread->PermitSkip(SkipMaskOf(pCode));
    return tagAdvance;
}

int TagProhibitSkip(CGLLumicProcessor *, CGLThread *pThread, CGLCode *pCode)
{
    pThread->ProhibitSkip(SkipMaskOf(pCode));
    return tagAdvance;
}

int TagDisInterrupt(CGLLumicProcessor *, CGLThread *pThread, CGLCode *pCode)
{
    // Without "flag" the tag disables interrupts; only a value of 0 enables them again.
    pThread->SetInterruptDisabled(pCode->GetAttrInteger(L"flag", 1) != 0);
    return tagAdvance;
}

int TagTrace(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    const wchar_t *pwszText = AttributeOf(pCode, L"text");
    if (pwszText != nullptr && pProcessor->GetKernel() != nullptr)
        pProcessor->GetKernel()->ErrorOutput(CGLTextOf(pProcessor->ExpandText(pThread, pwszText)));
    return tagAdvance;
}

const void *Handler(CGLTagHandler pfnHandler)
{
    // Records store handlers as untyped pointers and HandlerOf casts them back. The parameter type
    // makes the compiler check each function's signature before the type is lost.
    return reinterpret_cast<const void *>(pfnHandler);
}

} // namespace

// The null in each record is its list link, set when the record is pushed. tagCount must grow with
// the table: too small does not compile, too large leaves records without a name or handler at the
// end.
CGLTagRecord CGLLumicCoreProcessor::s_aTagRecords[tagCount] = {
    {L"jump", Handler(&TagJump), nullptr},
    {L"call", Handler(&TagCall), nullptr},
    {L"return", Handler(&TagReturn), nullptr},
    {L"if", Handler(&TagIf), nullptr},
    {L"elseif", Handler(&TagDone), nullptr},
    {L"else", Handler(&TagDone), nullptr},
    {L"while", Handler(&TagWhile), nullptr},
    {L"break", Handler(&TagBreak), nullptr},
    {L"continue", Handler(&TagContinue), nullptr},
    {L"thread", Handler(&TagThread), nullptr},
    {L"terminate", Handler(&TagTerminate), nullptr},
    {L"eval", Handler(&TagEval), nullptr},
    {L"fwait", Handler(&TagFwait), nullptr},
    {L"wait", Handler(&TagWait), nullptr},
    {L"wait_for", Handler(&TagWaitFor), nullptr},
    {L"start_timer", Handler(&TagStartTimer), nullptr},
    {L"wait_timer", Handler(&TagWaitTimer), nullptr},
    {L"permit_skip", Handler(&TagPermitSkip), nullptr},
    {L"prohibit_skip", Handler(&TagProhibitSkip), nullptr},
    {L"dis_interrupt", Handler(&TagDisInterrupt), nullptr},
    {L"trace", Handler(&TagTrace), nullptr},
    {L"nop", Handler(&TagDone), nullptr},
};

CGLLumicCoreProcessor::CGLLumicCoreProcessor() : CGLLumicFuncProcessor(s_pTagList, L"core") {}

CGLLumicCoreProcessor::~CGLLumicCoreProcessor() {}

NSLObject *CGLLumicCoreProcessor::CreateObject()
{
    return new CGLLumicCoreProcessor;
}

int CGLLumicCoreProcessor::SaveState(KSystem::KXMLDocument *, CGLKernel *)
{
    return KSystem::statusSuccess;
}

int CGLLumicCoreProcessor::RestoreState(KSystem::KXMLDocument *, CGLKernel *)
{
    return KSystem::statusSuccess;
}

int CGLLumicCoreProcessor::OnRestored(CGLKernel *)
{
    return KSystem::statusSuccess;
}

int CGLLumicCoreProcessor::EnterBlock(CGLThread *pThread, CGLCode *pCode, uint32_t nAdvance, uint32_t nFlags)
{
    if (pThread->GetBlock() == nullptr)
        return tagAdvance;
    CGLModule::CodeBlock *pBlock = BlockOf(pThread, pCode);
    // With nothing to enter, a caller that would resume after the element steps past it, while one
    // that would come back to it (advance 0, as a loop does) stays on it.
    if (pBlock == nullptr)
        return nAdvance != 0 ? tagAdvance : tagMoved;
    pThread->PushFrame(nAdvance);
    pThread->SetPosition(pBlock, 0, nFlags);
    return tagMoved;
}

} // namespace CalvoriaGL
