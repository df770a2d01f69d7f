// The message processor's choice menus: begin_selector, add_menu_item and
// end_selector, and the opening of the window's selector.
#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_message_processor.h"
#include "common/calvoria/cgl_thread.h"
#include "common/kovara/ksys_status.h"
#include "velnor/vn_context.h"

namespace CalvoriaGL {

namespace {

// Runs a choice menu in three steps: begin_selector empties the item list and notes target and
// timeout, add_menu_item appends items, and end_selector opens the window's selector and waits for
// it. end_selector is entered again after each tagWait and finds its place in the thread's local
// storage, where the state goes from start to selected or timeout. Items, target and timeout stay
// on the processor, so the tags must run in this order.
CGLMessageProcessor *MessageOf(CGLLumicProcessor *pProcessor)
{
    return static_cast<CGLMessageProcessor *>(pProcessor);
}

const wchar_t *ModuleOf(CGLThread *pThread)
{
    const wchar_t *pwszTitle = pThread->GetModuleTitle();
    return pwszTitle != nullptr ? pwszTitle : L"";
}

// The value stored through the reference the expression yields; nothing
// for a value that is no reference.
void StoreChoice(CGLMessageProcessor *pMessage, CGLThread *pThread, int32_t nValue)
{
    CGLKernel *pKernel = pMessage->GetKernel();
    if (pKernel == nullptr || pKernel->GetContext() == nullptr || pMessage->m_strSelectTarget.GetLength() == 0)
        return;
    Velnor::VNObjectHolder target = pMessage->EvaluateValue(pThread, CGLTextOf(pMessage->m_strSelectTarget));
    Velnor::VNObject *pTarget = target.m_pValue;
    // A plain value dereferences to itself and has no place to store into, so the choice is
    // dropped.
    if (pTarget == nullptr || pTarget->Dereference() == pTarget)
        return;
    Velnor::VNContext *pContext = pKernel->GetContext();
    Velnor::VNObject *pInteger = pContext->NewInteger(nValue, 7);
    Velnor::VNObjectHolder result(pTarget->OperatorMove(pContext, pInteger), pContext);
    pContext->ReleaseObject(pInteger);
    // An exception raised by the assignment is discarded, and the caller gets no sign of it.
    pContext->ClearException();
}

} // namespace

int CGLMessageProcessor::TagBeginSelector(CGLLumicProcessor *pProcessor, CGLThread *, CGLCode *pCode)
{
    CGLMessageProcessor *pMessage = MessageOf(pProcessor);
    pMessage->m_arrayMenuItems.clear();
    pMessage->m_strSelectTarget = pCode->GetAttrString(L"result_target", L"");
    pMessage->m_nSelectTimeout = (int32_t)pCode->GetAttrInteger(L"timeout", 0);
    return tagAdvance;
}

int CGLMessageProcessor::TagAddMenuItem(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    CGLMessageProcessor *pMessage = MessageOf(pProcessor);
    const KSystem::KString *pCond = pCode->GetAttribute(L"cond");
    if (pCond != nullptr && !pProcessor->EvaluateCondition(pThread, pCode, CGLTextOf(*pCond), false))
        return tagAdvance;
    std::unique_ptr<MenuItem> pItem(new MenuItem);
    const KSystem::KString *pText = pCode->GetAttribute(L"text");
    const KSystem::KString *pJump = pCode->GetAttribute(L"jump");
    pItem->m_strText = pProcessor->ExpandText(pThread, pText != nullptr ? CGLTextOf(*pText) : L"");
    pItem->m_strJump = pProcessor->ExpandText(pThread, pJump != nullptr ? CGLTextOf(*pJump) : L"");
    // The default is the item's position among those kept: if the second of three fails its cond,
    // the third gets 1, not 2.
    pItem->m_nValue = (int32_t)pCode->GetAttrInteger(L"value", (int64_t)pMessage->m_arrayMenuItems.size());
    pItem->m_nMsgIndex = (int32_t)pCode->GetAttrInteger(L"msg_index", 0);
    // The same index is marked as read by end_selector, so a choice picked before is passed to the
    // selector as history.
    pItem->m_bHistory = pMessage->IsMessageRead(ModuleOf(pThread), pItem->m_nMsgIndex) ? 1 : 0;
    pItem->m_xmlElement.CopyFrom(*pCode);
    pMessage->m_arrayMenuItems.push_back(std::move(pItem));
    return tagAdvance;
}

void CGLMessageProcessor::OpenSelector()
{
    UIMessage *pWindow = GetWindow();
    UISelector *pSelector = pWindow != nullptr ? pWindow->GetSelector() : nullptr;
    // Assigned even when null, because end_selector reads this reference to learn that there is no
    // menu to wait for.
    m_refSelector = pSelector;
    if (pSelector == nullptr)
        return;
    pSelector->ClearItems();
    for (const auto &pItem : m_arrayMenuItems)
        pSelector->AddItem(CGLTextOf(pItem->m_strText), pItem->m_nValue, pItem->m_bHistory != 0, &pItem->m_xmlElement);
    pSelector->Open();
    m_bSelecting = 1;
}

int CGLMessageProcessor::TagEndSelector(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *)
{
    CGLMessageProcessor *pMessage = MessageOf(pProcessor);
    if (pMessage->m_arrayMenuItems.empty())
    {
        pMessage->m_bSelecting = 0;
        return tagAdvance;
    }
    KSystem::KXMLDocument *pState = pThread->GetLocalStorage(L"end_selector");
    if (pState == nullptr)
        return tagAdvance;
    const int64_t nNow = pThread->GetTick();
    // tick_start exists only after the first pass; without this test each pass would reopen the
    // selector and restart the timeout.
    if (pState->GetAttribute(L"tick_start") == nullptr)
    {
        pState->SetAttrInteger(L"tick_start", nNow);
        pState->SetAttribute(L"state", L"start");
        pMessage->OpenSelector();
    }
    UISelector *pSelector = pMessage->GetOpenSelector();
    if (pSelector == nullptr)
    {
        pThread->RemoveLocalStorage(pState);
        pMessage->m_bSelecting = 0;
        return tagAdvance;
    }
    // A copy taken before the changes below, so a new state is acted on in the next pass.
    const KSystem::KString strState = pState->GetAttrString(L"state", L"start");
    if (strState == KSystem::KString(L"start"))
    {
        const int64_t nTimeout = pMessage->m_nSelectTimeout;
        if (nTimeout > 0)
        {
            int64_t nElapsed = nNow - pState->GetAttrInteger(L"tick_start", nNow);
            if (nElapsed > nTimeout)
            {
                pState->SetAttribute(L"state", L"timeout");
                nElapsed = nTimeout;
            }
            // With a timeout of 5000 and 5200 elapsed, the timer gets 5000 of 5000, and the pass
            // ends before a selection is read.
            pSelector->SetTimer(nElapsed, nTimeout);
            if (nElapsed >= nTimeout)
            {
                pSelector->Close();
                return tagWait;
            }
        }
        int32_t nValue = 0;
        if (!pSelector->IsBusy() && pSelector->GetSelection(nValue))
        {
            pSelector->Close();
            // The value is only noted here; jump and store wait for a later pass in which the
            // selector is no longer busy.
            pState->SetAttribute(L"state", L"selected");
            pState->SetAttrInteger(L"selected", nValue);
        }
        return tagWait;
    }
    if (pSelector->IsBusy())
        return tagWait;
    int nResult = tagAdvance;
    // A timeout skips this block: nothing is marked, stored or jumped to, and the script goes on
    // with the next tag.
    if (strState == KSystem::KString(L"selected"))
    {
        const int32_t nValue = (int32_t)pState->GetAttrInteger(L"selected", 0);
        for (const auto &pItem : pMessage->m_arrayMenuItems)
        {
            if (pItem->m_nValue != nValue)
                continue;
            pMessage->MarkMessageRead(ModuleOf(pThread), pItem->m_nMsgIndex);
            // If the jump does not succeed, the result stays tagAdvance, and the value is still
            // stored below.
            if (pItem->m_strJump.GetLength() != 0 &&
                pThread->JumpToLabel(CGLTextOf(pItem->m_strJump), 0) == KSystem::statusSuccess)
                nResult = tagMoved;
            break;
        }
        StoreChoice(pMessage, pThread, nValue);
    }
    UIMessage *pWindow = pMessage->GetWindow();
    if (pWindow != nullptr)
        pWindow->ReleaseSelector(pSelector);
    pMessage->m_arrayMenuItems.clear();
    pMessage->m_refSelector = nullptr;
    pMessage->m_bSelecting = 0;
    // Left in place, the old tick_start would make the thread's next end_selector take its menu
    // for already open.
    pThread->RemoveLocalStorage(pState);
    return nResult;
}

} // namespace CalvoriaGL
