/*
 * Runs the script tags that show messages and tracks what the message window currently holds. A
 * tag handler returns tagWait to be run again later or tagAdvance to let the script go on, and
 * keeps its progress between runs in the thread's local storage. DisplayMessage fills the window,
 * starts the voices and adds a log entry, then WaitMessage decides on each pass whether the
 * message is over. Face, name and text are kept in members beside the window, so SaveState can
 * write them and OnRestored can put them back after RestoreState. OnFrame does the work put off
 * until the next frame, such as clearing the face. Configure supplies the characters and options
 * the rest relies on.
 */
#include "common/calvoria/cgl_message_processor.h"

#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_language.h"
#include "common/calvoria/cgl_lock.h"
#include "common/calvoria/cgl_thread.h"
#include "common/calvoria/cgl_variables_processor.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_stream.h"
#include "common/kovara/ksys_text_encoding.h"

#include <string>

namespace CalvoriaGL {

NSL_IMPLEMENT_RUNTIME_CLASS(CalvoriaGL::CGLMessageProcessor, CalvoriaGL::CGLLumicFuncProcessor)
NSL_IMPLEMENT_RUNTIME_CLASS(CalvoriaGL::CGLMessageProcessor::UIMessage, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(CalvoriaGL::CGLMessageProcessor::UISelector, KSystem::KObject)

CGLTagRecord *CGLMessageProcessor::s_pTagList = nullptr;

CGLMessageProcessor::UIMessage::~UIMessage() {}
CGLMessageProcessor::UISelector::~UISelector() {}

namespace {

// Null means the attribute is absent, while an attribute that is present but empty gives an empty
// text. Callers rely on the difference: an empty name attribute in DisplayMessage clears the name
// instead of falling back to the character's own. The text belongs to pCode and is not copied.
const wchar_t *AttributeOf(CGLCode *pCode, const wchar_t *pwszName)
{
    const KSystem::KString *pValue = pCode->GetAttribute(pwszName);
    return pValue != nullptr ? CGLTextOf(*pValue) : nullptr;
}

// The cast is unchecked, so the handlers that use it may only be run with a CGLMessageProcessor.
CGLMessageProcessor *MessageOf(CGLLumicProcessor *pProcessor)
{
    return static_cast<CGLMessageProcessor *>(pProcessor);
}

// Gives an empty text instead of null, so the read marks have a module key even when the thread
// reports no title.
const wchar_t *ModuleOf(CGLThread *pThread)
{
    const wchar_t *pwszTitle = pThread->GetModuleTitle();
    return pwszTitle != nullptr ? pwszTitle : L"";
}

bool IsEnglish()
{
    return GetTargetLanguage() == languageEnglish;
}

// The kernel's effect time of the kind, or the time without a kernel.
int64_t Adjusted(CGLLumicProcessor *pProcessor, int64_t nTime, int nKind)
{
    CGLKernel *pKernel = pProcessor->GetKernel();
    return pKernel != nullptr ? pKernel->AdjustWaitTime(nTime, nKind) : nTime;
}

// The thread may skip the kind and a processor asks to: reported, true.
bool SkipRequested(CGLLumicProcessor *pProcessor, CGLThread *pThread, int nKind)
{
    CGLKernel *pKernel = pProcessor->GetKernel();
    // All three must hold: a kernel, a thread that allows this kind to be skipped, and a pending
    // request. A request met by a thread that does not allow the kind is left unreported, since
    // OnWaitSkipped runs only after these tests.
    if (pKernel == nullptr || !pThread->IsSkippable(nKind) || !pKernel->IsSkipRequested(nKind))
        return false;
    pKernel->OnWaitSkipped(nKind);
    return true;
}

// First pass of msg and msg_pause: the start, the message or its read
// mark, the click discarded; then the wait.
int MessageTag(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode, bool bDisplay)
{
    CGLMessageProcessor *pMessage = MessageOf(pProcessor);
    const wchar_t *pwszTag = CGLTextOf(pCode->GetTag());
    // The state is kept under the tag's own name, so msg and msg_pause do not share one. It
    // outlives this call and is removed when the wait ends.
    KSystem::KXMLDocument *pState = pThread->GetLocalStorage(pwszTag);
    if (pState == nullptr)
        return tagAdvance;
    // A missing tick_start marks the first pass. Without this test the message would be displayed,
    // and its voices started, again on every pass of the wait.
    if (pState->GetAttribute(L"tick_start") == nullptr)
    {
        pState->SetAttrInteger(L"tick_start", pThread->GetTick());
        if (bDisplay)
        {
            pMessage->DisplayMessage(pThread, pCode);
            // An async message is shown but not waited for. Its state is removed at once, because
            // a tick_start left behind would make the next msg look like a later pass and it would
            // never be displayed.
            if (pCode->GetAttrInteger(L"async", 0) != 0)
            {
                pThread->RemoveLocalStorage(pState);
                return tagAdvance;
            }
        }
        else
        {
            // msg_pause shows nothing, yet it marks its index as read, and an unread index can
            // turn off the skip toggles just as in DisplayMessage. The default of -1 means no
            // index and leaves the marks alone.
            const int64_t nIndex = pCode->GetAttrInteger(L"index", -1);
            if (nIndex >= 0)
                pMessage->CheckMessageRead(ModuleOf(pThread), nIndex);
        }
        // Drops a click made before this message appeared, which could otherwise end it at once.
        // m_nKeepClickSkip holds one bit per wait kind, and a set bit keeps the earlier click.
        if ((pMessage->m_nKeepClickSkip & (1u << CGLLumicProcessor::waitMessage)) == 0)
            pMessage->ResetClick(0);
    }
    // Runs on the first pass too, so a message whose wait can already end, for instance by a skip
    // request, does not need a second pass.
    return pMessage->WaitMessage(pThread, pCode, pState);
}

int TagMsg(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    return MessageTag(pProcessor, pThread, pCode, true);
}

int TagMsgPause(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    return MessageTag(pProcessor, pThread, pCode, false);
}

// Waits until the text is fully shown and no voice plays, without needing a click and without
// clearing anything.
int TagMsgSync(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    CGLMessageProcessor *pMessage = MessageOf(pProcessor);
    KSystem::KXMLDocument *pState = pThread->GetLocalStorage(L"msg_sync");
    if (pState == nullptr)
        return tagAdvance;
    const int64_t nNow = pThread->GetTick();
    if (pState->GetAttribute(L"tick_start") == nullptr)
        pState->SetAttrInteger(L"tick_start", nNow);
    const int64_t nTimeout = pCode->GetAttrInteger(L"timeout", -1);
    CGLMessageProcessor::UIMessage *pWindow = pMessage->GetWindow();
    // A timeout of zero or less sets no limit. With timeout 500 and a start at tick 1000, the tag
    // waits while the tick is below 1500 and text or voice is still running; at 1500 it goes on
    // regardless. Without a window it goes on at once, even if a voice plays.
    if ((nTimeout <= 0 || nNow < pState->GetAttrInteger(L"tick_start", nNow) + nTimeout) && pWindow != nullptr &&
        (pMessage->IsAnyVoicePlaying() || pWindow->IsTextDisplaying()))
        return tagWait;
    pThread->RemoveLocalStorage(pState);
    return tagAdvance;
}

// Switches to the window of the given id, or back to the default window when the id is absent or
// empty. Asking for the window already in use returns early, so its message stays on screen.
int TagMsgWindowId(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    CGLMessageProcessor *pMessage = MessageOf(pProcessor);
    const wchar_t *pwszId = AttributeOf(pCode, L"id");
    if (pwszId != nullptr && *pwszId != 0)
    {
        if (pMessage->m_strWindowId == KSystem::KString(pwszId))
            return tagAdvance;
        // Must come before m_refWindow changes, because ClearMessage works on the current window;
        // done later, the old text would stay in the window being left.
        pMessage->ClearMessage();
        pMessage->m_strWindowId = pMessage->ExpandText(pThread, pwszId);
    }
    else
    {
        if (pMessage->m_strWindowId.GetLength() == 0)
            return tagAdvance;
        pMessage->ClearMessage();
        pMessage->m_strWindowId = KSystem::KString();
    }
    pMessage->m_refWindow = pMessage->GetMessageWindow(
        pMessage->m_strWindowId.GetLength() != 0 ? CGLTextOf(pMessage->m_strWindowId) : nullptr);
    // The newly chosen window may still hold content from earlier use, so it is emptied as well.
    // Its buttons then take over the current disable bits and the scene skip flag, which belong to
    // the processor and not to the window.
    pMessage->ClearMessage();
    pMessage->UpdateToggleEnables();
    return tagAdvance;
}

// Starts the transition and goes on in the same frame.
int TagMsgShowWindow(CGLLumicProcessor *pProcessor, CGLThread *, CGLCode *pCode)
{
    CGLMessageProcessor *pMessage = MessageOf(pProcessor);
    CGLMessageProcessor::UIMessage *pWindow = pMessage->GetWindow();
    if (pWindow == nullptr)
        return tagAdvance;
    const bool bShow = pCode->GetAttrInteger(L"show", 1) != 0;
    const int64_t nTime = pCode->GetAttrInteger(L"time", 300);
    // A window already in the wanted state is left alone: no transition is started and its message
    // is not cleared.
    if (bShow == pWindow->IsWindowVisible())
        return tagAdvance;
    // The message is cleared before hiding, so the window fades out empty and the old text does
    // not come back when it is shown again.
    if (!bShow)
        pMessage->ClearMessage();
    pWindow->ShowWindow(bShow, Adjusted(pProcessor, nTime, CGLLumicProcessor::waitEffect));
    pMessage->m_bWindowShown = bShow ? 1 : 0;
    return tagAdvance;
}

int TagMsgSetFace(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    CGLMessageProcessor *pMessage = MessageOf(pProcessor);
    const wchar_t *pwszFace = AttributeOf(pCode, L"face");
    CGLMessageProcessor::UIMessage *pWindow = pMessage->GetWindow();
    if (pWindow == nullptr || pwszFace == nullptr)
        return tagAdvance;
    pMessage->m_strFace = pMessage->ExpandText(pThread, pwszFace);
    pWindow->SetFace(CGLTextOf(pMessage->m_strFace));
    // Cancels a clear left pending by msg_clear_face or by the end of the last message; otherwise
    // the next OnFrame would remove the face just set.
    pMessage->m_bFaceClearPending = 0;
    return tagAdvance;
}

// The window keeps the face until the next OnFrame. If another face is set before then, the
// pending clear is dropped and the face changes directly, with no frame in which it is missing.
int TagMsgClearFace(CGLLumicProcessor *pProcessor, CGLThread *, CGLCode *)
{
    CGLMessageProcessor *pMessage = MessageOf(pProcessor);
    pMessage->m_bFaceClearPending = 1;
    pMessage->m_strFace = KSystem::KString();
    return tagAdvance;
}

// Clears name and text but leaves the face, which has its own tag. Only the strings are reset when
// there is no window.
int TagMsgClear(CGLLumicProcessor *pProcessor, CGLThread *, CGLCode *)
{
    CGLMessageProcessor *pMessage = MessageOf(pProcessor);
    pMessage->m_strName = KSystem::KString();
    if (pMessage->GetWindow() != nullptr)
        pMessage->GetWindow()->ClearName();
    pMessage->SetMessage(L"");
    return tagAdvance;
}

// Counts the bytes written; keeps none.
class ByteCounter : public KSystem::KOutputStream
{
public:
    uint32_t Write(const void *, uint32_t nBytes) override
    {
        // Reports every byte as written, so the formatter carries on to the end of the element and
        // the total is complete.
        m_nBytes += nBytes;
        return nBytes;
    }
    uint64_t m_nBytes = 0;
};

// The UTF-8 length of the element as a saved object writes it.
uint64_t SavedSize(KSystem::KXMLDocument &element)
{
    // The element is formatted in full just to be measured, so the cost grows with its size, but
    // no buffer for the output is needed.
    ByteCounter counter;
    element.FormatElement(counter, 0, KSystem::charsetUTF8);
    return counter.m_nBytes;
}

// The tag records hold handlers as untyped pointers, so whoever calls one has to cast it back to
// CGLTagHandler first.
const void *Handler(CGLTagHandler pfnHandler)
{
    return reinterpret_cast<const void *>(pfnHandler);
}

struct OptionName
{
    const wchar_t *m_pwszName;
    uint32_t m_nBit;
};

// Order matters here: ReadMessageOptions applies the entries from top to bottom, so a later entry
// overrides an earlier one with the same bit.
const OptionName s_options[] = {
    {L"stop_skip_no_read", CGLMessageProcessor::optionStopSkipNoRead},
    {L"stop_fast_skip_no_read", CGLMessageProcessor::optionStopFastSkipNoRead},
    {L"stop_skip_selector", CGLMessageProcessor::optionNoSaveInSkip},
    {L"save_in_log", CGLMessageProcessor::optionSaveInLog},
    {L"nosave_in_skip", CGLMessageProcessor::optionNoSaveInSkip},
    {L"nosave_in_fast_skip", CGLMessageProcessor::optionNoSaveInFastSkip},
    {L"click_cancel_auto", CGLMessageProcessor::optionClickCancelAuto},
    {L"click_cancel_skip", CGLMessageProcessor::optionClickCancelSkip},
    {L"click_cancel_fast_skip", CGLMessageProcessor::optionClickCancelFastSkip},
};

// Collects the filter elements below the named child. A missing child adds nothing, and other
// nodes are passed over. A filter whose usage cannot be parsed is dropped after the parser has had
// pErrors to report to, so one bad filter does not stop the rest.
void AddMatchers(std::vector<std::unique_ptr<KSystem::KUsageMatcher>> &arrayMatchers, KSystem::KXMLDocument *pElement,
                 const wchar_t *pwszChild, KSystem::KParserErrorInterface *pErrors)
{
    KSystem::KXMLDocument *pList = pElement->GetChild(pwszChild);
    for (uint32_t i = 0; pList != nullptr && i < pList->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pFilter = pList->GetChildAt(i);
        if (pFilter == nullptr || pFilter->GetNodeType() != KSystem::KXMLDocument::nodeElement ||
            pFilter->GetTag() != KSystem::KString(L"filter"))
            continue;
        std::unique_ptr<KSystem::KUsageMatcher> pMatcher(new KSystem::KUsageMatcher);
        const KSystem::KString strUsage = pFilter->GetAttrString(L"usage", L"");
        if (pMatcher->SetUsage(CGLTextOf(strUsage), pErrors) == KSystem::statusSuccess)
            arrayMatchers.push_back(std::move(pMatcher));
    }
}

} // namespace

// Ties each tag name to its handler. The class members listed here have to be static functions,
// since they share the CGLTagHandler type with the free functions above. The array is sized by
// tagCount, so a new tag needs both an entry here and a larger count.
CGLTagRecord CGLMessageProcessor::s_aTagRecords[tagCount] = {
    {L"voice", Handler(&CGLMessageProcessor::TagVoice), nullptr},
    {L"voices", Handler(&CGLMessageProcessor::TagVoices), nullptr},
    {L"voice_stop", Handler(&CGLMessageProcessor::TagVoiceStop), nullptr},
    {L"voice_sync", Handler(&CGLMessageProcessor::TagVoiceSync), nullptr},
    {L"msg_window_id", Handler(&TagMsgWindowId), nullptr},
    {L"msg_show_window", Handler(&TagMsgShowWindow), nullptr},
    {L"msg_set_face", Handler(&TagMsgSetFace), nullptr},
    {L"msg_clear_face", Handler(&TagMsgClearFace), nullptr},
    {L"msg_pause", Handler(&TagMsgPause), nullptr},
    {L"msg_sync", Handler(&TagMsgSync), nullptr},
    {L"msg", Handler(&TagMsg), nullptr},
    {L"msg_clear", Handler(&TagMsgClear), nullptr},
    {L"enable_skip", Handler(&CGLMessageProcessor::TagEnableSkip), nullptr},
    {L"disable_skip", Handler(&CGLMessageProcessor::TagDisableSkip), nullptr},
    {L"keep_skip", Handler(&CGLMessageProcessor::TagKeepSkip), nullptr},
    {L"scene_skip", Handler(&CGLMessageProcessor::TagSceneSkip), nullptr},
    {L"begin_selector", Handler(&CGLMessageProcessor::TagBeginSelector), nullptr},
    {L"add_menu_item", Handler(&CGLMessageProcessor::TagAddMenuItem), nullptr},
    {L"end_selector", Handler(&CGLMessageProcessor::TagEndSelector), nullptr},
};

// Takes the first entry for the language. Null tells DisplayMessage to fall back to m_strName,
// which, unlike these names, is expanded before use.
const KSystem::KString *CGLMessageProcessor::CharacterDefinition::FindName(int32_t nLanguage) const
{
    for (const auto &entry : m_mapNames)
    {
        if (entry.first == nLanguage)
            return &entry.second;
    }
    return nullptr;
}

CGLMessageProcessor::CGLMessageProcessor()
    : CGLLumicFuncProcessor(s_pTagList, L"message"), m_nOptionFlags(optionDefault), m_nSkipEffectSpeed(0),
      m_nWindowFadeTime(300), m_nLogLimit(256), m_nBaseVoiceLine(7), m_csVoices(NewLockSection()),
      m_bFaceClearPending(0), m_bTextShown(0), m_nDisableSkip(0), m_nDisableClickSkip(0), m_nKeepClickSkip(0),
      m_nDisableButton(0), m_bSceneSkip(0), m_nSceneSkipThread(0), m_bWindowShown(0), m_bSelecting(0),
      m_nSelectTimeout(-1)
{}

CGLMessageProcessor::~CGLMessageProcessor()
{
    // The log goes first because ClearLog takes m_csVoices; the lock can be deleted only once
    // nothing here needs it any more.
    ClearLog();
    DeleteAllVoices();
    DeleteLockSection(m_csVoices);
}

// Configuration -------------------------------------------------------------

void CGLMessageProcessor::Configure(KSystem::KXMLDocument *pConfiguration)
{
    if (pConfiguration == nullptr)
        return;
    // Either section may be missing, and what it would have set then stays as it was.
    // CheckVoiceLines comes last, when both the characters' volume lines and the base voice line
    // have been read.
    KSystem::KXMLDocument *pCharacters = pConfiguration->GetChild(L"character_definition");
    if (pCharacters != nullptr)
        ReadCharacterDefinitions(pCharacters);
    KSystem::KXMLDocument *pMessage = pConfiguration->GetChild(L"message");
    if (pMessage != nullptr)
        ReadMessageOptions(pMessage);
    CheckVoiceLines();
}

void CGLMessageProcessor::ReadCharacterDefinitions(KSystem::KXMLDocument *pElement)
{
    // A new definition section replaces the whole list instead of merging with it, so pointers
    // from FindCharacterByIndex or FindCharacterById do not stay valid across this call.
    m_arrayCharacters.clear();
    KSystem::KParserErrorTracer tracer;
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        if (pChild == nullptr || pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement ||
            pChild->GetTag() != KSystem::KString(L"character"))
            continue;
        std::unique_ptr<CharacterDefinition> pCharacter(new CharacterDefinition);
        pCharacter->m_nIndex = (int32_t)pChild->GetAttrInteger(L"index", 0);
        pCharacter->m_strId = pChild->GetAttrString(L"id", L"");
        pCharacter->m_strName = pChild->GetAttrString(L"name", L"");
        const struct
        {
            const wchar_t *m_pwszAttribute;
            int32_t m_nLanguage;
        } languages[] = {{L"name_jp", languageJapanese}, {L"name_en", languageEnglish}};
        for (const auto &language : languages)
        {
            // Only names that are present are entered, so FindName returns null for the others and
            // the fallback to m_strName works. An attribute given as empty counts as a name of its
            // own.
            if (pChild->GetAttribute(language.m_pwszAttribute) != nullptr)
                pCharacter->m_mapNames.emplace_back(language.m_nLanguage,
                                                    pChild->GetAttrString(language.m_pwszAttribute, L""));
        }
        pCharacter->m_strFaceLead = pChild->GetAttrString(L"face_file_lead", L"");
        pCharacter->m_strBsLead = pChild->GetAttrString(L"bs_file_lead", L"");
        pCharacter->m_strVoiceLead = pChild->GetAttrString(L"voice_file_lead", L"");
        AddMatchers(pCharacter->m_arrayBsFilters, pChild, L"bs_file_filter", &tracer);
        AddMatchers(pCharacter->m_arrayVoiceFilters, pChild, L"voice_file_filter", &tracer);
        AddMatchers(pCharacter->m_arrayVoiceExceptions, pChild, L"voice_file_exception", &tracer);
        pCharacter->m_nVolumeLine = (int32_t)pChild->GetAttrInteger(L"volume_line", 0);
        pCharacter->m_nTextColor = (uint32_t)pChild->GetAttrHexInteger(L"text_color", 0xFFFFFFFFu);
        pCharacter->m_nBorderColor = (uint32_t)pChild->GetAttrHexInteger(L"border_color", 0xFF000000u);
        pCharacter->m_nShadowColor = (uint32_t)pChild->GetAttrHexInteger(L"shadow_color", 0x80000000u);
        m_arrayCharacters.push_back(std::move(pCharacter));
    }
}

void CGLMessageProcessor::ReadMessageOptions(KSystem::KXMLDocument *pElement)
{
    for (const OptionName &option : s_options)
    {
        // The default is the bit's present value, so an absent option changes nothing. The flags
        // are read afresh on each turn: if the first of two names sharing a bit sets it and the
        // second is absent, the second reads 1 as its default and leaves the bit set.
        const int64_t nValue = pElement->GetAttrInteger(option.m_pwszName, (m_nOptionFlags & option.m_nBit) != 0);
        if (nValue != 0)
            m_nOptionFlags |= option.m_nBit;
        else
            m_nOptionFlags &= ~option.m_nBit;
    }
    // Names that share a bit and are given with different truths: the later
    // one decides, which a configuration's author may not expect.
    for (const OptionName &first : s_options)
    {
        for (const OptionName &second : s_options)
        {
            // Comparing addresses within the table takes each pair once, in table order. Both
            // attributes must be present, because an absent one cannot contradict the other.
            if (&second <= &first || first.m_nBit != second.m_nBit ||
                pElement->GetAttribute(first.m_pwszName) == nullptr ||
                pElement->GetAttribute(second.m_pwszName) == nullptr)
                continue;
            // Compares truth and not the numbers, so 1 and 2 agree while 1 and 0 are reported. The
            // flags are already settled by now; this loop only reports.
            if ((pElement->GetAttrInteger(first.m_pwszName, 0) != 0) !=
                    (pElement->GetAttrInteger(second.m_pwszName, 0) != 0) &&
                m_pKernel != nullptr)
            {
                const std::wstring strMessage = std::wstring(L"message options \"") + first.m_pwszName + L"\" and \"" +
                                                second.m_pwszName + L"\" share one bit but differ; \"" +
                                                second.m_pwszName + L"\" decides\n";
                m_pKernel->ErrorOutput(strMessage.c_str());
            }
        }
    }
    // Kept within 0 to 100 before it is narrowed to 32 bits: -5 becomes 0 and 250 becomes 100.
    int64_t nSpeed = pElement->GetAttrInteger(L"skip_effect_speed", m_nSkipEffectSpeed);
    m_nSkipEffectSpeed = (int32_t)(nSpeed < 0 ? 0 : nSpeed > 100 ? 100 : nSpeed);
    m_nWindowFadeTime = (int32_t)pElement->GetAttrInteger(L"msg_window_fade_time", m_nWindowFadeTime);
    m_nLogLimit = (uint32_t)pElement->GetAttrInteger(L"msg_log_limit", m_nLogLimit);
    // The configuration counts this line from zero, while the member is stored 7 higher. A value
    // of 3 is stored as 10, and an absent one gives back the member unchanged, as 7 - 7 + 7 is 7.
    m_nBaseVoiceLine = (int32_t)pElement->GetAttrInteger(L"base_char_vol_line", m_nBaseVoiceLine - 7) + 7;
}

// The first definition with the index wins if several share one. Definitions without an index
// attribute were read as 0, whereas a message without char_idx asks for -1 and so matches none of
// those.
CGLMessageProcessor::CharacterDefinition *CGLMessageProcessor::FindCharacterByIndex(int64_t n)
{
    for (const auto &pCharacter : m_arrayCharacters)
    {
        if (pCharacter->m_nIndex == n)
            return pCharacter.get();
    }
    return nullptr;
}

CGLMessageProcessor::CharacterDefinition *CGLMessageProcessor::FindCharacterById(const wchar_t *pwszId)
{
    if (pwszId == nullptr)
        return nullptr;
    for (const auto &pCharacter : m_arrayCharacters)
    {
        if (pCharacter->m_strId == KSystem::KString(pwszId))
            return pCharacter.get();
    }
    return nullptr;
}

// Window helpers -------------------------------------------------------------

void CGLMessageProcessor::ClearMessage()
{
    UIMessage *pWindow = GetWindow();
    if (pWindow == nullptr)
        return;
    pWindow->SetIndicator(0);
    pWindow->ClearName();
    pWindow->ClearText(0);
    pWindow->ClearFace();
    m_strName = KSystem::KString();
    m_strFace = KSystem::KString();
    m_strMessage = KSystem::KString();
    m_bFaceClearPending = 0;
}

// Used when a message has ended. Unlike ClearMessage, it resets the strings even without a window
// and leaves the face on screen until OnFrame, so a following message with its own face can
// replace it without a gap.
void CGLMessageProcessor::ClearShownMessage()
{
    UIMessage *pWindow = GetWindow();
    if (pWindow != nullptr)
    {
        pWindow->ClearName();
        pWindow->ClearText(0);
    }
    m_strFace = KSystem::KString();
    m_strName = KSystem::KString();
    m_strMessage = KSystem::KString();
    m_bFaceClearPending = 1;
}

void CGLMessageProcessor::UpdateToggleEnables()
{
    UIMessage *pWindow = GetWindow();
    if (pWindow == nullptr)
        return;
    // A set bit in m_nDisableButton disables the toggle of that number: 0x2 disables toggle 1 and
    // leaves the others up to toggleKeySkip enabled. Scene skip does not use the mask but its own
    // flag.
    for (int i = 0; i <= toggleKeySkip; ++i)
        pWindow->EnableToggle(i, (m_nDisableButton & (1u << i)) == 0);
    pWindow->EnableToggle(toggleSceneSkip, m_bSceneSkip != 0);
}

// A disabled button counts as off even while its toggle is still set in the window.
// IsWindowToggleOn ignores the mask and reports the toggle itself, so the two can differ for the
// same index.
bool CGLMessageProcessor::IsButtonOn(int index)
{
    UIMessage *pWindow = GetWindow();
    return pWindow != nullptr && (m_nDisableButton & (1u << index)) == 0 && pWindow->IsToggleOn(index);
}

bool CGLMessageProcessor::IsSkipToggleOn()
{
    return IsButtonOn(toggleSkip) || IsButtonOn(toggleFastSkip) || IsButtonOn(toggleKeySkip);
}

bool CGLMessageProcessor::IsAutoToggleOn()
{
    return IsWindowToggleOn(toggleAuto);
}

bool CGLMessageProcessor::IsWindowToggleOn(int index)
{
    UIMessage *pWindow = GetWindow();
    return pWindow != nullptr && pWindow->IsToggleOn(index);
}

// Changes the window without a transition. The flag is recorded even when there is no window.
void CGLMessageProcessor::SetWindowShown(bool bShown)
{
    if (GetWindow() != nullptr)
        GetWindow()->ShowWindow(bShown, 0);
    m_bWindowShown = bShown ? 1 : 0;
}

void CGLMessageProcessor::SetFace(const wchar_t *pwszText)
{
    // The string is built before it is assigned, and null is taken as empty. An empty face clears
    // the one in the window at once instead of waiting for OnFrame.
    m_strFace = KSystem::KString(pwszText != nullptr ? pwszText : L"");
    UIMessage *pWindow = GetWindow();
    if (pWindow != nullptr)
    {
        if (m_strFace.GetLength() != 0)
            pWindow->SetFace(CGLTextOf(m_strFace));
        else
            pWindow->ClearFace();
    }
    m_bFaceClearPending = 0;
}

void CGLMessageProcessor::SetName(const wchar_t *pwszText)
{
    m_strName = KSystem::KString(pwszText != nullptr ? pwszText : L"");
    UIMessage *pWindow = GetWindow();
    if (pWindow != nullptr)
    {
        if (m_strName.GetLength() != 0)
            pWindow->SetName(CGLTextOf(m_strName));
        else
            pWindow->ClearName();
    }
}

// Replaces the text and shows it complete at once, whereas DisplayMessage adds text that may still
// be appearing while WaitMessage runs. It starts no voices and adds nothing to the log.
void CGLMessageProcessor::SetMessage(const wchar_t *pwszText)
{
    m_strMessage = KSystem::KString(pwszText != nullptr ? pwszText : L"");
    UIMessage *pWindow = GetWindow();
    if (pWindow == nullptr)
        return;
    pWindow->ClearText(0);
    if (m_strMessage.GetLength() != 0)
    {
        pWindow->AddText(CGLTextOf(m_strMessage));
        pWindow->CompleteText();
    }
}

// Read marks --------------------------------------------------------------------

CGLVariablesProcessor *CGLMessageProcessor::Variables()
{
    if (m_pKernel == nullptr)
        return nullptr;
    // The lookup is by runtime class, which is what the downcast relies on. Read marks live in
    // that processor; without it each message counts as unread and marking does nothing.
    return static_cast<CGLVariablesProcessor *>(m_pKernel->FindProcessor(&CGLVariablesProcessor::m_RuntimeClass));
}

bool CGLMessageProcessor::IsMessageRead(const wchar_t *pwszModule, int64_t nIndex)
{
    CGLVariablesProcessor *pVariables = Variables();
    return pVariables != nullptr && pVariables->IsRead(pwszModule, nIndex);
}

void CGLMessageProcessor::MarkMessageRead(const wchar_t *pwszModule, int64_t nIndex)
{
    CGLVariablesProcessor *pVariables = Variables();
    if (pVariables != nullptr)
        pVariables->MarkRead(pwszModule, nIndex);
}

// Tells whether the message had been read before this call, and marks it. On the first call for an
// index the skip toggles chosen by the options are turned off and the result is false; on the next
// call the result is true and the toggles are left alone.
bool CGLMessageProcessor::CheckMessageRead(const wchar_t *pwszModule, int64_t nIndex)
{
    if (IsMessageRead(pwszModule, nIndex))
        return true;
    UIMessage *pWindow = GetWindow();
    if (pWindow != nullptr)
    {
        if ((GetOptionFlags() & optionStopSkipNoRead) != 0)
            pWindow->SetToggle(toggleSkip, false);
        if ((GetOptionFlags() & optionStopFastSkipNoRead) != 0)
            pWindow->SetToggle(toggleFastSkip, false);
    }
    MarkMessageRead(pwszModule, nIndex);
    return false;
}

// Messages -------------------------------------------------------------------

int CGLMessageProcessor::DisplayMessage(CGLThread *pThread, CGLCode *pCode)
{
    const int64_t nIndex = pCode->GetAttrInteger(L"index", -1);
    // Comes before the window test, so the message is marked as read even when there is no window.
    // It also has to precede the skip test for the voices: an unread message may switch skipping
    // off here, and its voices are then played.
    const bool bAlreadyRead = nIndex >= 0 ? CheckMessageRead(ModuleOf(pThread), nIndex) : false;
    CharacterDefinition *pCharacter = FindCharacterByIndex(pCode->GetAttrInteger(L"char_idx", -1));
    if (pCharacter == nullptr)
        pCharacter = FindCharacterById(AttributeOf(pCode, L"char_id"));
    UIMessage *pWindow = GetWindow();
    if (pWindow == nullptr)
        return KSystem::statusSuccess;
    // With add_msg the new text follows the old, in the window and in m_strMessage alike. After
    // "A" and an added "B" the member holds "AB", and that is what a save restores.
    if (pCode->GetAttrInteger(L"add_msg", 0) == 0)
    {
        pWindow->ClearText(0);
        m_strMessage = KSystem::KString();
    }
    if (!pWindow->IsWindowVisible())
    {
        pWindow->ShowWindow(true, Adjusted(this, m_nWindowFadeTime, waitEffect));
        m_bWindowShown = 1;
    }
    // pCharacter may be null here, which is how a message that names no known character is passed
    // on.
    pWindow->SetCharacter(pCharacter, bAlreadyRead);
    const wchar_t *pwszFace = AttributeOf(pCode, L"face");
    if (pwszFace != nullptr)
    {
        m_strFace = ExpandText(pThread, pwszFace);
        pWindow->SetFace(CGLTextOf(m_strFace));
        // A face was given for this message, so the clear left by the previous one must not remove
        // it on the next frame. Without a face attribute the pending clear stands and the old face
        // goes.
        m_bFaceClearPending = 0;
    }

    KSystem::KString strName;
    // The name is looked for in order: the message's attribute for the language, the character's
    // name for the language, then the character's general name. An attribute that is present ends
    // the search even if it expands to nothing, which hides the name for that message.
    const wchar_t *pwszName = AttributeOf(pCode, IsEnglish() ? L"name_en" : L"name");
    if (pwszName != nullptr)
        strName = ExpandText(pThread, pwszName);
    else if (pCharacter != nullptr)
    {
        const KSystem::KString *pLocal = pCharacter->FindName(GetTargetLanguage());
        if (pLocal != nullptr)
            strName = *pLocal;
        else if (pCharacter->m_strName.GetLength() != 0)
            strName = ExpandText(pThread, CGLTextOf(pCharacter->m_strName));
    }
    if (strName.GetLength() != 0)
    {
        pWindow->SetName(CGLTextOf(strName));
        m_strName = strName;
    }
    else
    {
        pWindow->ClearName();
        m_strName = KSystem::KString();
    }

    std::vector<KSystem::KString> arrayVoices;
    const wchar_t *pwszVoices = AttributeOf(pCode, L"voices");
    if (pwszVoices != nullptr && *pwszVoices != 0)
    {
        const std::wstring strVoices = pwszVoices;
        size_t nStart = 0;
        for (;;)
        {
            const size_t nBar = strVoices.find(L'|', nStart);
            // Without a further bar the length is npos, which takes the rest of the text. For
            // "a|b|" the pieces are "a", "b" and an empty one, because the last search starts at
            // the end of the text, where substr is still allowed.
            const std::wstring strPiece = strVoices.substr(nStart, nBar == std::wstring::npos ? nBar : nBar - nStart);
            arrayVoices.push_back(ExpandText(pThread, strPiece.c_str()));
            if (nBar == std::wstring::npos)
                break;
            nStart = nBar + 1;
        }
    }
    // Voices stay silent while skipping, but arrayVoices is filled either way, so the log entry
    // below still has their paths.
    if (!IsSkipToggleOn())
    {
        // Every voice is made first and started together, in one frame.
        std::vector<Voice> arrayCreated;
        for (const KSystem::KString &strVoice : arrayVoices)
        {
            Voice voice;
            PlayVoice(voice, CGLTextOf(strVoice), voiceDeferredStart);
            if (voice.Get() != nullptr)
                arrayCreated.push_back(voice);
        }
        for (Voice &voice : arrayCreated)
            StartVoice(voice);
    }

    const wchar_t *pwszText = AttributeOf(pCode, IsEnglish() ? L"text_en" : L"text");
    const KSystem::KString strText = ExpandText(pThread, pwszText != nullptr ? pwszText : L"");
    pWindow->AddText(CGLTextOf(strText));
    if (strText.GetLength() != 0)
        m_strMessage += strText;

    std::unique_ptr<LogEntry> pEntry(new LogEntry);
    // The character list owns the definition; the entry only points to it.
    pEntry->m_pCharacter = pCharacter;
    pEntry->m_strFace = m_strFace;
    pEntry->m_strName = strName;
    // Only the text of this message is logged, not the joined m_strMessage, so an added message
    // gets an entry holding just its own part.
    pEntry->m_strText = strText;
    pEntry->m_arrayVoicePaths = arrayVoices;
    const uint32_t nOptions = GetOptionFlags();
    // A state is kept only if saving in the log is on and no active skip mode forbids it. The
    // toggles are read from the window itself, so a skip toggle that is on but disabled still
    // counts here.
    if ((nOptions & optionSaveInLog) != 0 && !((nOptions & optionNoSaveInSkip) != 0 && IsWindowToggleOn(toggleSkip)) &&
        !((nOptions & optionNoSaveInFastSkip) != 0 && IsWindowToggleOn(toggleFastSkip)) && m_pKernel != nullptr)
    {
        pEntry->m_pSave.reset(new KSystem::KXMLDocument);
        pEntry->m_pSave->SetTag(L"save");
        // Taken after the face, name and text members were updated, because SaveState writes those
        // members and would otherwise record the previous message.
        m_pKernel->SaveState(pEntry->m_pSave.get(), m_pKernel);
        // A state no saved object could load again is not kept.
        if (SavedSize(*pEntry->m_pSave) > CGLObject::maxSavedBytes)
        {
            pEntry->m_pSave.reset();
            m_pKernel->ErrorOutput(L"message: the state of this message is too large to keep in the log");
        }
    }
    // TrimLog takes the same lock again while this hold is alive, so the lock must allow nested
    // use by one thread. Holding it across both calls keeps other holders from seeing the log
    // before it is trimmed.
    CGLLockHold hold(m_csVoices);
    m_arrayLog.push_back(std::move(pEntry));
    TrimLog();
    return KSystem::statusSuccess;
}

void CGLMessageProcessor::TrimLog()
{
    CGLLockHold hold(m_csVoices);
    // The limit may have been lowered since the log grew.
    const size_t nKeep = m_nLogLimit != 0 ? (size_t)m_nLogLimit - 1 : 0;
    // New entries are added at the end, so removing from the front drops the oldest.
    if (m_arrayLog.size() > nKeep)
        m_arrayLog.erase(m_arrayLog.begin(), m_arrayLog.begin() + (std::ptrdiff_t)(m_arrayLog.size() - nKeep));
}

// Called on every pass until it returns tagAdvance. The clicked mark in pState splits the wait in
// two: first the message is shown until something ends it, then, if a fade-out was started, later
// passes wait for that to finish.
int CGLMessageProcessor::WaitMessage(CGLThread *pThread, CGLCode *pCode, KSystem::KXMLDocument *pState)
{
    UIMessage *pWindow = GetWindow();
    const int64_t nNow = pThread->GetTick();
    // Reached only after a pass that started a fade-out and returned tagWait, since the other
    // endings remove pState together with the mark.
    if (pState->GetAttrInteger(L"clicked", 0) != 0)
    {
        m_bTextShown = 0;
        bool bFading = true;
        // The text has finished clearing, so the strings are brought in line with the window. The
        // face is left to OnFrame, so the next message can still replace it directly.
        if (pWindow != nullptr && !pWindow->IsTextClearing())
        {
            pWindow->ClearName();
            m_strFace = KSystem::KString();
            m_strName = KSystem::KString();
            m_strMessage = KSystem::KString();
            m_bFaceClearPending = 1;
            bFading = false;
        }
        // A skip cuts the fade short by clearing the text at once; without one the tag goes on
        // waiting while the text is still fading.
        if (SkipRequested(this, pThread, waitMessage))
            ClearShownMessage();
        else if (bFading)
            return tagWait;
        m_bTextShown = 0;
        pThread->RemoveLocalStorage(pState);
        return tagAdvance;
    }

    bool bAdvance = false;
    const int64_t nStart = pState->GetAttrInteger(L"tick_start", nNow);
    const int64_t nTimeout = pCode->GetAttrInteger(L"timeout", -1);
    // Counted from the first pass and not from the end of the text. Zero or less means no timeout.
    if (nTimeout > 0 && nNow >= nStart + nTimeout)
        bAdvance = true;
    if (pWindow != nullptr && pWindow->IsToggleOn(toggleAuto) && !pWindow->IsTextDisplaying())
    {
        // Records the first pass on which auto mode finds the text complete; later passes must not
        // move it, or the pause counted from it would never end.
        if (pState->GetAttribute(L"tick_done_msg") == nullptr)
            pState->SetAttrInteger(L"tick_done_msg", nNow);
        // Two waits must both be over. With a start at 5000, an auto wait of 2000 and text
        // complete at 6500, the first ends at 7000 and the second at 7500, so the message ends at
        // 7500, or later if a voice is still playing.
        if (nNow >= nStart + pWindow->GetAutoWaitTime() &&
            nNow >= pState->GetAttrInteger(L"tick_done_msg", nNow) + 1000 && !IsAnyVoicePlaying())
            bAdvance = true;
    }
    if (SkipRequested(this, pThread, waitMessage))
        bAdvance = true;
    if (pWindow != nullptr && !pWindow->IsTextDisplaying())
        m_bTextShown = 1;
    if (!bAdvance)
        return tagWait;
    // Ending a message whose text is still appearing only completes the text. The message stays
    // for at least one more pass, so the full text is shown before it can be cleared.
    if (pWindow != nullptr && pWindow->IsTextDisplaying())
    {
        pWindow->CompleteText();
        return tagWait;
    }
    // Set before the fade starts, so the next pass takes the branch above instead of starting the
    // fade again.
    pState->SetAttrInteger(L"clicked", 1);
    const bool bSkipping = IsSkipToggleOn();
    if (pWindow != nullptr && pCode->GetAttrInteger(L"keep_msg", 0) == 0)
    {
        const int64_t nFadeOut = pCode->GetAttrInteger(L"fadeout", 0);
        // A fade-out is used only when no skip toggle is on; otherwise the message is cleared at
        // once and the tag advances in this pass. With keep_msg set neither happens, and the text
        // stays in the window.
        if (!bSkipping && nFadeOut > 0)
        {
            pWindow->ClearText(Adjusted(this, nFadeOut, waitEffect));
            return tagWait;
        }
        ClearShownMessage();
    }
    // Voices end with the message unless keep_voice is set. They fade over 300, as adjusted by the
    // kernel, or stop at once while skipping.
    if (pCode->GetAttrInteger(L"keep_voice", 0) == 0)
        StopAllVoices(IsSkipToggleOn() ? 0 : Adjusted(this, 300, waitEffect));
    m_bTextShown = 0;
    pThread->RemoveLocalStorage(pState);
    return tagAdvance;
}

// Frames and scenes -------------------------------------------------------------

void CGLMessageProcessor::OnFrame()
{
    UpdateFadingVoices();
    UIMessage *pWindow = GetWindow();
    // By now a message handled since the last frame has had its chance to set a face and cancel
    // the clear, so a flag still set means that no new face came.
    if (m_bFaceClearPending != 0)
    {
        if (pWindow != nullptr)
            pWindow->ClearFace();
        m_bFaceClearPending = 0;
    }
    if (pWindow != nullptr)
    {
        // Skipping takes precedence over auto mode, and auto mode over a finished message. That
        // gives 3, 2 or 1, and 0 while none of them applies; the window is told only when the
        // value changes.
        const int nState = IsSkipToggleOn() ? 3 : pWindow->IsToggleOn(toggleAuto) ? 2 : (int)m_bTextShown;
        if (nState != pWindow->GetIndicator())
            pWindow->SetIndicator(nState);
    }
    PerformSceneSkip();
    // Fetched again because the scene skip runs in between, and the pointer taken earlier might no
    // longer be the current window.
    pWindow = GetWindow();
    if (pWindow != nullptr)
        pWindow->Update();
    UISelector *pSelector = GetOpenSelector();
    if (pSelector != nullptr)
        pSelector->Update();
}

void CGLMessageProcessor::ClearLog()
{
    CGLLockHold hold(m_csVoices);
    m_arrayLog.clear();
}

uint32_t CGLMessageProcessor::GetLogCount()
{
    CGLLockHold hold(m_csVoices);
    return (uint32_t)m_arrayLog.size();
}

// Returns to the default window, hidden and empty, with its toggles off and all skip and button
// restrictions lifted. The window is switched first, so the calls below act on the default one.
void CGLMessageProcessor::ResetScenario()
{
    m_refWindow = GetMessageWindow(nullptr);
    m_strWindowId = KSystem::KString();
    UIMessage *pWindow = GetWindow();
    if (pWindow != nullptr)
    {
        pWindow->ShowWindow(false, 0);
        for (int i = toggleAuto; i <= toggleSceneSkip; ++i)
            pWindow->SetToggle(i, false);
        pWindow->EnableToggle(toggleSceneSkip, false);
    }
    m_bFaceClearPending = 0;
    m_bTextShown = 0;
    m_nDisableSkip = m_nDisableClickSkip = m_nKeepClickSkip = m_nDisableButton = 0;
    m_bSceneSkip = 0;
    m_bWindowShown = 0;
    ClearLog();
    ClearMessage();
    // Has to follow the resets above, since it passes the cleared disable mask and scene skip flag
    // on to the window.
    UpdateToggleEnables();
}

// Hides the window over nTime, but only if it is visible, so a hidden one starts no transition.
// The toggles stay as they are, so skip or auto mode carries on, unlike after ClearScene.
void CGLMessageProcessor::CloseScene(int64_t nTime)
{
    UIMessage *pWindow = GetWindow();
    if (pWindow != nullptr && pWindow->IsWindowVisible())
        pWindow->ShowWindow(false, nTime);
    m_bWindowShown = 0;
}

// Hides the window at once and turns its toggles off, but leaves the log, the message strings and
// the disable masks, which ResetScenario resets.
void CGLMessageProcessor::ClearScene()
{
    UIMessage *pWindow = GetWindow();
    if (pWindow != nullptr)
    {
        pWindow->ShowWindow(false, 0);
        for (int i = toggleAuto; i <= toggleSceneSkip; ++i)
            pWindow->SetToggle(i, false);
        pWindow->EnableToggle(toggleSceneSkip, false);
    }
    m_bWindowShown = 0;
}

// Saving -------------------------------------------------------------------------

int CGLMessageProcessor::SaveState(KSystem::KXMLDocument *pElement, CGLKernel *)
{
    if (pElement == nullptr)
        return KSystem::statusFailed;
    pElement->SetAttrHexInteger(L"disable_skip", m_nDisableSkip);
    pElement->SetAttrHexInteger(L"disable_click_skip", m_nDisableClickSkip);
    pElement->SetAttrHexInteger(L"keep_click_skip", m_nKeepClickSkip);
    pElement->SetAttrHexInteger(L"disable_button", m_nDisableButton);
    pElement->SetAttrInteger(L"enable_scene_skip", m_bSceneSkip != 0 ? 1 : 0);
    pElement->SetAttrInteger(L"scene_skip_thread", m_nSceneSkipThread);
    pElement->SetAttribute(L"jump_scene_skip", CGLTextOf(m_strSceneSkipLabel));
    pElement->SetAttribute(L"msg_window_id", CGLTextOf(m_strWindowId));
    // Taken from the window itself and not from m_bWindowShown, so the save records what is on
    // screen.
    pElement->SetAttrInteger(L"show_msg_window", GetWindow() != nullptr && GetWindow()->IsWindowVisible() ? 1 : 0);
    pElement->SetAttribute(L"face", CGLTextOf(m_strFace));
    pElement->SetAttribute(L"name", CGLTextOf(m_strName));
    pElement->SetAttribute(L"message", CGLTextOf(m_strMessage));
    pElement->SetAttrInteger(L"selector", m_bSelecting);
    pElement->SetAttrInteger(L"sel_timeout", m_nSelectTimeout);
    pElement->SetAttribute(L"sel_target", CGLTextOf(m_strSelectTarget));
    // The element shares its name with the attribute written above; the attribute tells whether a
    // selection is open, and the element holds its items.
    KSystem::KXMLDocument *pSelector = pElement->GetOrAddElement(L"selector");
    for (const auto &pItem : m_arrayMenuItems)
    {
        if (pSelector == nullptr)
            break;
        // Starts from the item's own element, so attributes with no member of their own are saved
        // too, and then writes the members over it. m_nMsgIndex is not written separately, so
        // msg_index is saved only if that element carries it.
        KSystem::KXMLDocument *pCopy = new KSystem::KXMLDocument(pItem->m_xmlElement);
        pCopy->SetTag(L"menu_item");
        pCopy->SetAttribute(L"text", CGLTextOf(pItem->m_strText));
        pCopy->SetAttribute(L"jump", CGLTextOf(pItem->m_strJump));
        pCopy->SetAttrInteger(L"value", pItem->m_nValue);
        pCopy->SetAttrInteger(L"history", pItem->m_bHistory != 0 ? 1 : 0);
        pSelector->AddChildNode(pCopy);
    }
    return KSystem::statusSuccess;
}

// Fills in the members only; the window is not touched until OnRestored. Most absent values keep
// what the member held, but scene skip, window visibility and an open selection fall back to off.
int CGLMessageProcessor::RestoreState(KSystem::KXMLDocument *pElement, CGLKernel *)
{
    if (pElement == nullptr)
        return KSystem::statusFailed;
    m_nDisableSkip = (uint32_t)pElement->GetAttrHexInteger(L"disable_skip", m_nDisableSkip);
    m_nDisableClickSkip = (uint32_t)pElement->GetAttrHexInteger(L"disable_click_skip", m_nDisableClickSkip);
    m_nKeepClickSkip = (uint32_t)pElement->GetAttrHexInteger(L"keep_click_skip", m_nKeepClickSkip);
    m_nDisableButton = (uint32_t)pElement->GetAttrHexInteger(L"disable_button", m_nDisableButton);
    m_bSceneSkip = pElement->GetAttrInteger(L"enable_scene_skip", 0) != 0 ? 1 : 0;
    m_nSceneSkipThread = (int32_t)pElement->GetAttrInteger(L"scene_skip_thread", m_nSceneSkipThread);
    m_strSceneSkipLabel = pElement->GetAttrString(L"jump_scene_skip", CGLTextOf(m_strSceneSkipLabel));
    m_strWindowId = pElement->GetAttrString(L"msg_window_id", CGLTextOf(m_strWindowId));
    m_bWindowShown = pElement->GetAttrInteger(L"show_msg_window", 0) != 0 ? 1 : 0;
    m_strFace = pElement->GetAttrString(L"face", CGLTextOf(m_strFace));
    m_strName = pElement->GetAttrString(L"name", CGLTextOf(m_strName));
    m_strMessage = pElement->GetAttrString(L"message", CGLTextOf(m_strMessage));
    m_bSelecting = pElement->GetAttrInteger(L"selector", 0) != 0 ? 1 : 0;
    m_nSelectTimeout = (int32_t)pElement->GetAttrInteger(L"sel_timeout", m_nSelectTimeout);
    m_strSelectTarget = pElement->GetAttrString(L"sel_target", CGLTextOf(m_strSelectTarget));
    // The saved items replace the current ones, so a save without a selector element leaves none.
    m_arrayMenuItems.clear();
    KSystem::KXMLDocument *pSelector = pElement->GetChild(L"selector");
    for (uint32_t i = 0; pSelector != nullptr && i < pSelector->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pSelector->GetChildAt(i);
        if (pChild == nullptr || pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement ||
            pChild->GetTag() != KSystem::KString(L"menu_item"))
            continue;
        std::unique_ptr<MenuItem> pItem(new MenuItem);
        pItem->m_strText = pChild->GetAttrString(L"text", L"");
        pItem->m_strJump = pChild->GetAttrString(L"jump", L"");
        pItem->m_nValue = (int32_t)pChild->GetAttrInteger(L"value", 0);
        pItem->m_nMsgIndex = (int32_t)pChild->GetAttrInteger(L"msg_index", 0);
        pItem->m_bHistory = pChild->GetAttrInteger(L"history", 0) != 0 ? 1 : 0;
        // Keeps the whole saved element, so the next SaveState can write out again the attributes
        // that have no member.
        pItem->m_xmlElement.CopyFrom(*pChild);
        m_arrayMenuItems.push_back(std::move(pItem));
    }
    // The old log belongs to the run being left. Its entries are dropped rather than mixed with
    // messages shown after the restore.
    ClearLog();
    return KSystem::statusSuccess;
}

// Second half of a restore, to be run after RestoreState has set the members. It finds the window
// again by its saved id and builds its content from the strings.
int CGLMessageProcessor::OnRestored(CGLKernel *)
{
    m_refWindow = GetMessageWindow(m_strWindowId.GetLength() != 0 ? CGLTextOf(m_strWindowId) : nullptr);
    UIMessage *pWindow = GetWindow();
    if (pWindow != nullptr)
    {
        // The window is emptied directly and not through ClearMessage, because that would also
        // erase the restored face, name and text before they could be shown.
        pWindow->SetIndicator(0);
        pWindow->ClearName();
        pWindow->ClearText(0);
        pWindow->ClearFace();
    }
    UpdateToggleEnables();
    if (pWindow != nullptr)
        pWindow->ShowWindow(m_bWindowShown != 0, 0);
    // Copies, because the setters below assign the very members that their arguments would
    // otherwise point into.
    const KSystem::KString strFace = m_strFace, strName = m_strName, strMessage = m_strMessage;
    SetFace(CGLTextOf(strFace));
    SetName(CGLTextOf(strName));
    SetMessage(CGLTextOf(strMessage));
    // Comes last, when the window and its message are in place and the menu items have been read
    // back.
    if (m_bSelecting != 0)
        OpenSelector();
    return KSystem::statusSuccess;
}

} // namespace CalvoriaGL
