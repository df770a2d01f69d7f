// The message processor's skip control: the answers to the kernel's skip
// questions, the tags that change them and the scene skip.
#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_message_processor.h"
#include "common/calvoria/cgl_thread.h"
#include "common/kovara/ksys_status.h"

namespace CalvoriaGL {

// Decides whether a wait may be cut short and how long effects last, from the disable masks, the
// window's toggles, the option bits and the click. Wait kinds are bit positions: kind n is bit 1
// << n in the sys, click and keep masks, which the tags change. The scene skip runs apart from
// this: a tag arms it with a label and a thread, and PerformSceneSkip interrupts that thread once
// the toggle is on.
const KSystem::KXMLDocument::EnumEntry CGLMessageProcessor::s_kindNames[] = {
    {L"time", 0x1}, {L"message", 0x2}, {L"effect", 0x4}, {L"event", 0x8},
    {L"all", 0xF},  {L"0", 0},         {L"no", 0},       {nullptr, 0},
};

// Each single bit is 1 shifted by the toggle index, so key_skip, index 4, is 0x10. The name all
// leaves out bit 3, the scene skip toggle, which TagSceneSkip enables by itself.
const KSystem::KXMLDocument::EnumEntry CGLMessageProcessor::s_buttonNames[] = {
    {L"auto", 0x1}, {L"skip", 0x2}, {L"fast_skip", 0x4}, {L"key_skip", 0x10}, {L"all", 0x17}, {nullptr, 0},
};

namespace {

CGLMessageProcessor *MessageOf(CGLLumicProcessor *pProcessor)
{
    return static_cast<CGLMessageProcessor *>(pProcessor);
}

// enable_skip (bSet false) and disable_skip.
int ChangeSkip(CGLLumicProcessor *pProcessor, CGLCode *pCode, bool bSet)
{
    CGLMessageProcessor *pMessage = MessageOf(pProcessor);
    const struct
    {
        const wchar_t *m_pwszAttribute;
        const KSystem::KXMLDocument::EnumEntry *m_pNames;
        uint32_t *m_pMask;
    } masks[] = {
        {L"sys", CGLMessageProcessor::s_kindNames, &pMessage->m_nDisableSkip},
        {L"click", CGLMessageProcessor::s_kindNames, &pMessage->m_nDisableClickSkip},
        {L"button", CGLMessageProcessor::s_buttonNames, &pMessage->m_nDisableButton},
    };
    for (const auto &mask : masks)
    {
        // A missing attribute yields 0 and leaves its mask unchanged. From 0x3, disabling effect
        // gives 0x7, and enabling message then gives 0x5.
        const uint32_t nBits = (uint32_t)pCode->GetAttrFlags(mask.m_pwszAttribute, mask.m_pNames, 0);
        *mask.m_pMask = bSet ? (*mask.m_pMask | nBits) : (*mask.m_pMask & ~nBits);
    }
    pMessage->UpdateToggleEnables();
    return tagAdvance;
}

} // namespace

int CGLMessageProcessor::TagEnableSkip(CGLLumicProcessor *pProcessor, CGLThread *, CGLCode *pCode)
{
    return ChangeSkip(pProcessor, pCode, false);
}

int CGLMessageProcessor::TagDisableSkip(CGLLumicProcessor *pProcessor, CGLThread *, CGLCode *pCode)
{
    return ChangeSkip(pProcessor, pCode, true);
}

int CGLMessageProcessor::TagKeepSkip(CGLLumicProcessor *pProcessor, CGLThread *, CGLCode *pCode)
{
    CGLMessageProcessor *pMessage = MessageOf(pProcessor);
    pMessage->m_nKeepClickSkip = (uint32_t)pCode->GetAttrFlags(L"flags", s_kindNames, 0);
    // With nothing to keep, a click held over from an earlier wait is dropped, so it cannot skip
    // the next one.
    if (pMessage->m_nKeepClickSkip == 0)
        pMessage->ResetClick(0);
    return tagAdvance;
}

int CGLMessageProcessor::TagSceneSkip(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    CGLMessageProcessor *pMessage = MessageOf(pProcessor);
    const KSystem::KString *pJump = pCode->GetAttribute(L"jump");
    if (pJump != nullptr && pJump->GetLength() != 0)
    {
        pMessage->m_bSceneSkip = 1;
        pMessage->m_strSceneSkipLabel = *pJump;
        // The number is looked up again when the skip happens, so a thread that has ended by then
        // is noticed.
        pMessage->m_nSceneSkipThread = (int32_t)pThread->GetThreadID();
    }
    else
    {
        pMessage->m_bSceneSkip = 0;
        pMessage->m_strSceneSkipLabel = KSystem::KString();
    }
    UIMessage *pWindow = pMessage->GetWindow();
    if (pWindow != nullptr)
    {
        // Switched off before it is enabled, so an earlier press cannot trigger the new label at
        // once.
        pWindow->SetToggle(toggleSceneSkip, false);
        pWindow->EnableToggle(toggleSceneSkip, pMessage->m_bSceneSkip != 0);
    }
    return tagAdvance;
}

void CGLMessageProcessor::PerformSceneSkip()
{
    UIMessage *pWindow = GetWindow();
    if (m_bSceneSkip == 0 || pWindow == nullptr || !pWindow->IsToggleOn(toggleSceneSkip) || m_pKernel == nullptr)
        return;
    CGLThread *pThread = m_pKernel->FindThread((uint32_t)m_nSceneSkipThread);
    // A thread that is gone or refuses leaves the skip armed for the next
    // frame.
    if (pThread == nullptr ||
        pThread->RequestInterrupt(nullptr, CGLTextOf(m_strSceneSkipLabel), 0) != KSystem::statusSuccess)
        return;
    m_bSceneSkip = 0;
    pWindow->SetToggle(toggleSceneSkip, false);
    pWindow->EnableToggle(toggleSceneSkip, false);
}

bool CGLMessageProcessor::IsSkipRequested(int nKind)
{
    // Shifting a 32-bit one by a negative count or by more than 31 is undefined.
    if (nKind < 0 || nKind > 31)
        return false;
    const uint32_t nMask = 1u << nKind;
    if ((m_nDisableSkip & nMask) != 0)
        return false;
    if (GetWindow() != nullptr)
    {
        if (IsButtonOn(toggleKeySkip))
            return true;
        const uint32_t nFlags = GetOptionFlags();
        // Higher kinds would run into other options: 0x2 shifted by 7 is 0x100,
        // optionStopFastSkipNoRead. The default flags contain 0x1E00 and 0x1E, so both toggles
        // skip kinds 0 to 3.
        if (nKind <= waitEvent)
        {
            if (IsButtonOn(toggleFastSkip) && (nFlags & (0x200u << nKind)) != 0)
                return true;
            if (IsButtonOn(toggleSkip) && (nFlags & (0x2u << nKind)) != 0)
                return true;
        }
    }
    // This mask blocks only the click; the toggles have already been answered above.
    if ((m_nDisableClickSkip & nMask) != 0)
        return false;
    return IsClickOn(0);
}

void CGLMessageProcessor::OnWaitSkipped(int nKind)
{
    UIMessage *pWindow = GetWindow();
    if (IsClickOn(0) && pWindow != nullptr)
    {
        const uint32_t nFlags = GetOptionFlags();
        if ((nFlags & optionClickCancelAuto) != 0)
            pWindow->SetToggle(toggleAuto, false);
        if ((nFlags & optionClickCancelSkip) != 0)
            pWindow->SetToggle(toggleSkip, false);
        if ((nFlags & optionClickCancelFastSkip) != 0)
            pWindow->SetToggle(toggleFastSkip, false);
    }
    // A kept click goes on to skip later waits: with a keep mask of 0x4, kind 2 keeps it and kind
    // 1 resets it.
    if (nKind < 0 || nKind > 31 || (m_nKeepClickSkip & (1u << nKind)) == 0)
        ResetClick(0);
}

int64_t CGLMessageProcessor::AdjustWaitTime(int64_t nTime, int)
{
    if (!IsSkipToggleOn())
        return nTime;
    if (IsButtonOn(toggleFastSkip) || IsButtonOn(toggleKeySkip))
        return 0;
    // A percentage, multiplied first because 30 / 100 alone would be 0: 1000 at 30 gives 300.
    // Fractions are cut off.
    return nTime * m_nSkipEffectSpeed / 100;
}

} // namespace CalvoriaGL
