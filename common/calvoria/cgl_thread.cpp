/*
 * Steps a thread through scenario elements. A driver takes an element from GetCurrentCode, runs it
 * and calls Advance, which drops the microcode just run or moves the index on and pops blocks that
 * have ended. The position is the trio m_pBlock, m_iCode and m_nCtrlFlags; Jump and SetPosition
 * replace it, PushFrame and Return copy it to and from the stack, and each change keeps the module
 * counts balanced. Interrupt requests queue under a lock and take effect when CheckInterrupt runs,
 * which Advance does first. SaveState and RestoreState rely on the same child order, so change
 * them together.
 */
#include "common/calvoria/cgl_thread.h"

#include "base/nsl_result.h"
#include "common/calvoria/cgl_lock.h"
#include "common/calvoria/cgl_module_manager.h"
#include "common/kovara/ksys_status.h"
#include "velnor/vn_object.h"
#include "velnor/vn_persistence.h"

namespace CalvoriaGL {

NSL_IMPLEMENT_RUNTIME_CLASS(CalvoriaGL::CGLThread, CalvoriaGL::CGLObject)

const KSystem::KXMLDocument::EnumEntry CGLThread::s_flagNames[] = {
    {L"thread", flagThread},
    {L"called", flagCalled},
    {L"loop", flagLoop},
    {L"no_interrupt", flagNoInterrupt},
    {nullptr, 0},
};

// These names go into saved states and are looked up again on restore, so renaming one breaks
// reading of states already written. A new status needs its own entry, placed before the null one
// that ends the table.
const KSystem::KXMLDocument::EnumEntry CGLThread::s_statusNames[] = {
    {L"execute", threadExecute},
    {L"suspend", threadSuspend},
    {L"halt", threadHalt},
    {nullptr, 0},
};

// A new thread has execute status but no block, so GetCurrentCode gives null until a position is
// set or a microcode queued. With all 32 bits of m_nSkippable set, every wait kind starts out
// skippable.
CGLThread::CGLThread(CGLModuleManager *pManager, Velnor::VNObject *pInstance)
    : m_pModuleManager(pManager), m_pInstance(pInstance), m_pKernel(nullptr), m_nThreadID(0), m_pBlock(nullptr),
      m_iCode(0), m_nCtrlFlags(0), m_nStatus(threadExecute), m_nSkippable(0xFFFFFFFFu), m_nFrameTimeout(100),
      m_nMicrocodeRunning(0), m_csLock(NewLockSection()), m_pScriptContext(nullptr)
{
    if (m_pInstance != nullptr)
        m_pInstance->AddRef();
}

CGLThread::~CGLThread()
{
    // The current position is not on the stack, so its count is given back separately from those
    // of the saved frames. The module manager must still be alive here.
    ReleaseFrame(Frame{m_pBlock, m_iCode, m_nCtrlFlags});
    m_pBlock = nullptr;
    for (const Frame &frame : m_arrayStack)
        ReleaseFrame(frame);
    m_arrayStack.clear();
    Velnor::VNObject::Release(m_pInstance);
    m_pInstance = nullptr;
    ClearMicrocodes();
    DeleteLockSection(m_csLock);
}

// Does nothing for a frame without a block, so callers need not test first. It does not clear the
// frame: whoever releases the current position must overwrite it afterwards, or the count is given
// back twice.
void CGLThread::ReleaseFrame(const Frame &frame)
{
    if (frame.m_pBlock != nullptr && m_pModuleManager != nullptr)
        m_pModuleManager->ReleaseModule(frame.m_pBlock->m_pModule);
}

CGLKernel *CGLThread::GetKernel()
{
    return m_pKernel;
}

int CGLThread::OnRestored(CGLKernel *)
{
    return 0;
}

int32_t CGLThread::GetStatus()
{
    return m_nStatus;
}

void CGLThread::Suspend()
{
    m_nStatus = threadSuspend;
}

// Only a suspended thread goes on; a halted one stays halted.
void CGLThread::Resume()
{
    if (m_nStatus == threadSuspend)
        m_nStatus = threadExecute;
}

int64_t CGLThread::GetTick()
{
    return m_timer.GetTime();
}

// Calling it again before Advance gives the same element. A microcode stays owned by the thread,
// and Advance or ClearMicrocodes deletes it, so the pointer must not be kept past either call.
CGLCode *CGLThread::GetCurrentCode()
{
    if (m_nStatus != threadExecute)
        return nullptr;
    if (!m_arrayMicrocode.empty())
    {
        // Tells Advance that the front microcode was handed out, as opposed to one merely waiting
        // in the queue.
        m_nMicrocodeRunning = 1;
        return m_arrayMicrocode.front();
    }
    if (m_pBlock == nullptr)
        return nullptr;
    return m_pBlock->m_pContainer->GetCodeAt(m_iCode);
}

void CGLThread::Advance()
{
    if (m_nStatus != threadExecute)
        return;
    CheckInterrupt();
    // The queue alone is not enough to decide. If the scenario element at index 4 queues a
    // microcode while it runs, the mark is still 0, so the index moves to 5 and the microcode
    // stays; it then runs before element 5.
    if (m_nMicrocodeRunning != 0 && !m_arrayMicrocode.empty())
    {
        --m_nMicrocodeRunning;
        delete m_arrayMicrocode.front();
        m_arrayMicrocode.erase(m_arrayMicrocode.begin());
        return;
    }
    ++m_iCode;
    // A popped index is used as it stands, without another step. In a block of 3 children, index 2
    // becomes 3, Return brings back the outer frame, and the test repeats in case that index is
    // past its end too. A thread with no block goes straight to Return.
    while (m_pBlock == nullptr || m_iCode >= m_pBlock->m_pContainer->GetChildCount())
    {
        Return();
        // Halting leaves m_pBlock null, which satisfies the loop condition, so without this test
        // the loop would never end.
        if (m_nStatus == threadHalt)
            break;
    }
}

// Takes one request per call; later ones keep their order. True means a request was taken off the
// queue, even if its jump found no target.
bool CGLThread::CheckInterrupt()
{
    if ((m_nCtrlFlags & flagNoInterrupt) != 0)
        return false;
    InterruptRequest request;
    {
        // The request is moved out under the lock and carried out after it is released, so other
        // threads can queue requests while Jump loads a module.
        CGLLockHold hold(m_csLock);
        if (m_arrayInterrupt.empty())
            return false;
        request = m_arrayInterrupt.front();
        m_arrayInterrupt.erase(m_arrayInterrupt.begin());
    }
    // Microcodes still queued belong to the interrupted work and must not run at the new position.
    ClearMicrocodes();
    if (request.m_nCall != 0)
    {
        PushFrame(0);
        // A failed jump leaves the position as it was, so Return only undoes the push: the copy
        // comes back and the extra module count is given up.
        if (Jump(CGLTextOf(request.m_strFile), CGLTextOf(request.m_strLabel), flagCalled) != 0)
            Return();
    }
    else
        Jump(CGLTextOf(request.m_strFile), CGLTextOf(request.m_strLabel), 0);
    ClearLocalStorage();
    return true;
}

int CGLThread::JumpToLabel(const wchar_t *pwszLabel, uint32_t nFlags)
{
    if (m_pBlock == nullptr)
        return KSystem::statusFailed;
    const int index = m_pBlock->FindLabel(pwszLabel != nullptr ? pwszLabel : L"");
    if (index < 0)
        return KSystem::statusFailed;
    m_iCode = (uint32_t)index;
    // Flags are added here, whereas SetPosition replaces them. A call to a label from a frame with
    // flags 1 gives 1 | 2 = 3, while the pushed copy keeps 1 for Return to bring back.
    m_nCtrlFlags |= nFlags;
    return KSystem::statusSuccess;
}

// The index moves before the copy is made, so nAdvance chooses where the caller resumes: at index
// 4, PushFrame(1) stores 5. The live position keeps its own count, which a following SetPosition
// gives back.
int CGLThread::PushFrame(uint32_t nAdvance)
{
    if (m_pBlock == nullptr)
        return KSystem::statusFailed;
    m_pBlock->m_pModule->AddRef();
    m_iCode += nAdvance;
    m_arrayStack.push_back(Frame{m_pBlock, m_iCode, m_nCtrlFlags});
    return KSystem::statusSuccess;
}

// The popped frame brings along the count PushFrame took for it, so none is added here. With
// nothing left to pop, the thread halts.
int CGLThread::Return()
{
    ReleaseFrame(Frame{m_pBlock, m_iCode, m_nCtrlFlags});
    if (!m_arrayStack.empty())
    {
        const Frame frame = m_arrayStack.back();
        m_arrayStack.pop_back();
        m_pBlock = frame.m_pBlock;
        m_iCode = frame.m_iCode;
        m_nCtrlFlags = frame.m_nCtrlFlags;
    }
    else
    {
        m_pBlock = nullptr;
        m_iCode = 0;
        m_nStatus = threadHalt;
    }
    return KSystem::statusSuccess;
}

// Leaves frames up to and including the first whose flags match the mask. With flags 1, 2, 4 from
// the bottom and 4 current, ReturnTo(flagCalled) leaves 4, 4 and 2 and stops in the frame with 1.
// If none matches, the thread halts.
int CGLThread::ReturnTo(uint32_t nMask)
{
    for (;;)
    {
        // Read before Return, which overwrites the flags with those of the outer frame.
        const uint32_t nLeft = m_nCtrlFlags;
        Return();
        if ((nLeft & nMask) != 0 || m_nStatus == threadHalt)
            break;
    }
    return KSystem::statusSuccess;
}

// Replaces only the current frame and leaves the stack alone; a call needs PushFrame first. The
// index is not checked against the block.
int CGLThread::SetPosition(CGLModule::CodeBlock *pBlock, uint32_t index, uint32_t nFlags)
{
    // The new count first: a position moved within one module never lets it
    // drop to idle on the way.
    if (pBlock != nullptr)
        pBlock->m_pModule->AddRef();
    const Frame previous{m_pBlock, m_iCode, m_nCtrlFlags};
    m_pBlock = pBlock;
    m_iCode = index;
    m_nCtrlFlags = nFlags;
    ReleaseFrame(previous);
    return KSystem::statusSuccess;
}

int CGLThread::Jump(const wchar_t *pwszFile, const wchar_t *pwszLabel, uint32_t nFlags)
{
    if (pwszFile == nullptr || *pwszFile == 0)
        return JumpToLabel(pwszLabel, nFlags);
    if (m_pModuleManager == nullptr)
        return KSystem::statusFailed;
    // LoadModule hands back a counted module, so every exit from here on must give that count
    // back.
    CGLModule *pModule = m_pModuleManager->LoadModule(pwszFile);
    if (pModule == nullptr)
        return KSystem::statusFailed;
    CGLModule::CodeBlock *pTop = pModule->GetTopBlock();
    if (pTop == nullptr)
    {
        m_pModuleManager->ReleaseModule(pModule);
        return KSystem::statusFailed;
    }
    int index = 0;
    if (pwszLabel != nullptr && *pwszLabel != 0)
    {
        index = pTop->FindLabel(pwszLabel);
        if (index < 0)
        {
            nslTrace("not found label '%s' of script '%s'\n", KSystem::KString(pwszLabel).ToMultiByte().GetBuffer(),
                     KSystem::KString(pwszFile).ToMultiByte().GetBuffer());
            // Unlike JumpToLabel, a missing label does not fail the jump, so callers see success
            // and only the trace tells of it.
            index = 0;
        }
    }
    SetPosition(pTop, (uint32_t)index, nFlags);
    // The new position holds the count SetPosition took.
    m_pModuleManager->ReleaseModule(pModule);
    return KSystem::statusSuccess;
}

bool CGLThread::IsSkippable(int nKind)
{
    // Shifting a 32-bit value by a negative amount or by 32 or more is undefined, hence the range
    // test. Kind 5 tests bit 0x20; kinds outside 0 to 31 count as not skippable.
    if (nKind < 0 || nKind > 31)
        return false;
    return (m_nSkippable & (1u << nKind)) != 0;
}

void CGLThread::PermitSkipKind(int nKind)
{
    if (nKind >= 0 && nKind <= 31)
        m_nSkippable |= 1u << nKind;
}

void CGLThread::PermitSkip(uint32_t nMask)
{
    m_nSkippable |= nMask;
}

void CGLThread::ProhibitSkipKind(int nKind)
{
    // Prohibiting kind 3 on a new thread turns 0xFFFFFFFF into 0xFFFFFFF7.
    if (nKind >= 0 && nKind <= 31)
        m_nSkippable &= ~(1u << nKind);
}

void CGLThread::ProhibitSkip(uint32_t nMask)
{
    m_nSkippable &= ~nMask;
}

int CGLThread::RequestInterrupt(const wchar_t *pwszFile, const wchar_t *pwszLabel, int32_t nCall)
{
    if ((m_nCtrlFlags & flagNoInterrupt) != 0)
        return KSystem::statusFailed;
    CGLLockHold hold(m_csLock);
    // Null texts become empty ones. An empty file means the block that is current when the request
    // is taken, not when it was queued. A nonzero nCall makes the interrupt return to where it
    // struck.
    m_arrayInterrupt.push_back(InterruptRequest{KSystem::KString(pwszFile != nullptr ? pwszFile : L""),
                                                KSystem::KString(pwszLabel != nullptr ? pwszLabel : L""), nCall});
    return KSystem::statusSuccess;
}

// The flag belongs to the current frame: PushFrame copies it and Return brings back the outer
// frame's. Requests already queued are kept while it is set; new ones are refused.
void CGLThread::SetInterruptDisabled(bool fDisabled)
{
    if (fDisabled)
        m_nCtrlFlags |= flagNoInterrupt;
    else
        m_nCtrlFlags &= ~(uint32_t)flagNoInterrupt;
}

void CGLThread::PushMicrocode(CGLCode *pCode)
{
    if (pCode != nullptr)
        m_arrayMicrocode.push_back(pCode);
}

// Also deletes a microcode that GetCurrentCode has handed out, so code running one must not touch
// it after this call.
void CGLThread::ClearMicrocodes()
{
    for (CGLCode *pCode : m_arrayMicrocode)
        delete pCode;
    m_arrayMicrocode.clear();
}

void CGLThread::PushMicrocode(const wchar_t *pwszTag)
{
    CGLCode *pCode = new CGLCode;
    if (pCode == nullptr)
        return;
    pCode->SetTag(pwszTag);
    PushMicrocode(pCode);
}

void CGLThread::PushMicrocode(const wchar_t *pwszTag, const wchar_t *pwszName, const wchar_t *pwszText)
{
    PushMicrocode(pwszTag, pwszName, pwszText, nullptr, nullptr);
}

// The other attribute builders end up here; a null name leaves its attribute out, which is how the
// one-attribute forms work.
void CGLThread::PushMicrocode(const wchar_t *pwszTag, const wchar_t *pwszName, const wchar_t *pwszText,
                              const wchar_t *pwszName2, const wchar_t *pwszText2)
{
    CGLCode *pCode = new CGLCode;
    if (pCode == nullptr)
        return;
    pCode->SetTag(pwszTag);
    if (pwszName != nullptr)
        pCode->SetAttribute(pwszName, pwszText);
    if (pwszName2 != nullptr)
        pCode->SetAttribute(pwszName2, pwszText2);
    PushMicrocode(pCode);
}

// A literal 0 as the value is ambiguous with the text overload, since it also converts to a null
// pointer; pass an int64_t.
void CGLThread::PushMicrocode(const wchar_t *pwszTag, const wchar_t *pwszName, int64_t nValue)
{
    const KSystem::KString strValue((long long)nValue, 0, 10);
    PushMicrocode(pwszTag, pwszName, CGLTextOf(strValue), nullptr, nullptr);
}

void CGLThread::PushMicrocode(const wchar_t *pwszTag, const wchar_t *pwszName, int64_t nValue, const wchar_t *pwszName2,
                              int64_t nValue2)
{
    const KSystem::KString strValue((long long)nValue, 0, 10);
    const KSystem::KString strValue2((long long)nValue2, 0, 10);
    PushMicrocode(pwszTag, pwszName, CGLTextOf(strValue), pwszName2, CGLTextOf(strValue2));
}

// Local storage ----------------------------------------------------------------

KSystem::KXMLDocument *CGLThread::GetLocalStorage(const wchar_t *pwszName)
{
    return m_xmlLocal.GetOrAddElement(pwszName);
}

void CGLThread::RemoveLocalStorage(const wchar_t *pwszName)
{
    // pwszName may point into the element about to go, as in the overload below, so it must not be
    // used once m_xmlLocal is rewritten.
    const int index = m_xmlLocal.FindChild(KSystem::KXMLDocument::nodeElement, pwszName);
    if (index < 0)
        return;
    // The children after it move up; rebuilt without it.
    KSystem::KXMLDocument rest;
    for (uint32_t i = 0; i < m_xmlLocal.GetChildCount(); ++i)
    {
        if ((int)i == index)
            continue;
        KSystem::KXMLDocument *pCopy = m_xmlLocal.CreateNode();
        // A child that cannot be copied is dropped and the others are kept. Since the survivors
        // are copies, pointers from GetLocalStorage must be fetched again after a removal.
        if (pCopy == nullptr || pCopy->CopyFrom(*m_xmlLocal.GetChildAt(i)) != 0)
        {
            delete pCopy;
            continue;
        }
        rest.AddChildNode(pCopy);
    }
    // The rebuilt element never had a tag, so the old one is read before the copy and put back
    // after it.
    const KSystem::KString strTag = m_xmlLocal.GetTag();
    m_xmlLocal.CopyFrom(rest);
    if (strTag.GetLength() > 0)
        m_xmlLocal.SetTag(CGLTextOf(strTag));
}

// Looks the child up by tag, not by address.
void CGLThread::RemoveLocalStorage(KSystem::KXMLDocument *pElement)
{
    if (pElement != nullptr)
        RemoveLocalStorage(CGLTextOf(pElement->GetTag()));
}

void CGLThread::ClearLocalStorage()
{
    const KSystem::KString strTag = m_xmlLocal.GetTag();
    m_xmlLocal.RemoveAll();
    if (strTag.GetLength() > 0)
        m_xmlLocal.SetTag(CGLTextOf(strTag));
}

// Null means the thread has no block, as after it halts.
const wchar_t *CGLThread::GetModuleName() const
{
    CGLModule *pModule = GetModule();
    return pModule != nullptr ? CGLTextOf(pModule->m_strName) : nullptr;
}

const wchar_t *CGLThread::GetModuleTitle() const
{
    CGLModule *pModule = GetModule();
    return pModule != nullptr ? CGLTextOf(pModule->m_strTitle) : nullptr;
}

// Saving and restoring -----------------------------------------------------------

void CGLThread::SaveFrame(KSystem::KXMLDocument *pParent, const Frame &frame)
{
    // Block pointers mean nothing in a later run, so the block is written as a module name and a
    // path in it. A frame without a block is still written, which keeps the order of the stack
    // intact.
    KSystem::KXMLDocument *pStack = pParent->CreateNode();
    if (pStack == nullptr)
        return;
    pStack->SetTag(L"stack");
    pStack->SetAttrInteger(L"ip", frame.m_iCode);
    pStack->SetAttrFlags(L"ctrl", s_flagNames, frame.m_nCtrlFlags);
    if (frame.m_pBlock != nullptr)
    {
        pStack->SetAttribute(L"module", CGLTextOf(frame.m_pBlock->m_pModule->m_strName));
        const KSystem::KString strNest = frame.m_pBlock->FormatNest();
        pStack->SetAttribute(L"code_nest", CGLTextOf(strNest));
    }
    pParent->AddChildNode(pStack);
}

// Pending interrupt requests are not written.
int CGLThread::SaveState(KSystem::KXMLDocument *pElement, CGLKernel *)
{
    if (pElement == nullptr)
        return KSystem::statusFailed;
    pElement->SetTag(L"thread");
    pElement->SetAttrInteger(L"tick", GetTick());
    pElement->SetAttrEnum(L"status", s_statusNames, m_nStatus);
    pElement->SetAttrInteger(L"thread_id", m_nThreadID);
    pElement->SetAttribute(L"name", CGLTextOf(m_strName));
    pElement->SetAttrHexInteger(L"skippable", m_nSkippable);
    pElement->SetAttrInteger(L"frame_timeout", m_nFrameTimeout);
    SaveFrame(pElement, Frame{m_pBlock, m_iCode, m_nCtrlFlags});
    if (!m_arrayMicrocode.empty())
    {
        KSystem::KXMLDocument *pMicrocodes = pElement->CreateNode();
        if (pMicrocodes != nullptr)
        {
            pMicrocodes->SetTag(L"microcodes");
            // Holds the handed-out mark, not the queue's length: three microcodes with the first
            // handed out give 1 and three children.
            pMicrocodes->SetAttrInteger(L"queue_count", m_nMicrocodeRunning);
            for (CGLCode *pCode : m_arrayMicrocode)
            {
                KSystem::KXMLDocument *pCopy = pMicrocodes->CreateNode();
                if (pCopy != nullptr && pCopy->CopyFrom(*pCode) == 0)
                    pMicrocodes->AddChildNode(pCopy);
                else
                    delete pCopy;
            }
            pElement->AddChildNode(pMicrocodes);
        }
    }
    // The current frame must come first and the rest from the top down. With A and B on the stack
    // and C current, the order is C, B, A; RestoreState makes C current and inserts B, then A, at
    // the front, giving A, B again.
    for (size_t i = m_arrayStack.size(); i > 0; --i)
        SaveFrame(pElement, m_arrayStack[i - 1]);
    if (m_pInstance != nullptr && m_pScriptContext != nullptr)
    {
        KSystem::KXMLDocument *pHolder = pElement->CreateNode();
        if (pHolder != nullptr)
        {
            pHolder->SetTag(L"instance");
            Velnor::AppendObjectElement(m_pScriptContext, m_pInstance, pHolder);
            pElement->AddChildNode(pHolder);
        }
    }
    // RestoreState recognises the storage by this tag.
    m_xmlLocal.SetTag(L"local_storage");
    KSystem::KXMLDocument *pLocal = pElement->CreateNode();
    if (pLocal != nullptr && pLocal->CopyFrom(m_xmlLocal) == 0)
        pElement->AddChildNode(pLocal);
    else
        delete pLocal;
    return KSystem::statusSuccess;
}

CGLThread::Frame CGLThread::RestoreFrame(KSystem::KXMLDocument *pElement)
{
    // The index and flags survive even if the module cannot be loaded; Advance later passes over
    // such a frame because its block is null.
    Frame frame{nullptr, (uint32_t)pElement->GetAttrInteger(L"ip", 0),
                (uint32_t)pElement->GetAttrFlags(L"ctrl", s_flagNames, 0)};
    if (m_pModuleManager == nullptr || pElement->FindAttributeIndex(L"module") < 0)
        return frame;
    const KSystem::KString strModule = pElement->GetAttrString(L"module");
    CGLModule *pModule = m_pModuleManager->LoadModule(CGLTextOf(strModule));
    if (pModule == nullptr)
        return frame;
    CGLCode *pCode = pModule->GetCode();
    if (pElement->FindAttributeIndex(L"code_nest") >= 0)
    {
        KSystem::KString strNest = pElement->GetAttrString(L"code_nest");
        pCode = pModule->FindCode(strNest.GetTerminatedText());
    }
    frame.m_pBlock = pCode != nullptr ? pModule->FindBlock(pCode) : nullptr;
    // Only a frame with a block holds a count.
    if (frame.m_pBlock == nullptr)
        m_pModuleManager->ReleaseModule(pModule);
    return frame;
}

// Meant for a newly made thread: the current position is replaced, but frames and microcodes
// already held stay and mix with the restored ones. The script context must be set beforehand.
// Missing attributes leave the present values.
int CGLThread::RestoreState(KSystem::KXMLDocument *pElement, CGLKernel *)
{
    if (pElement == nullptr)
        return KSystem::statusFailed;
    m_nStatus = (int32_t)pElement->GetAttrEnum(L"status", s_statusNames, m_nStatus);
    m_nThreadID = (uint32_t)pElement->GetAttrInteger(L"thread_id", m_nThreadID);
    m_strName = pElement->GetAttrString(L"name", CGLTextOf(m_strName));
    m_nSkippable = (uint32_t)pElement->GetAttrHexInteger(L"skippable", m_nSkippable);
    m_nFrameTimeout = pElement->GetAttrInteger(L"frame_timeout", m_nFrameTimeout);
    m_timer.SetTime(pElement->GetAttrInteger(L"tick", GetTick()));
    bool fCurrent = false;
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        if (pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement)
            continue;
        const KSystem::KString &strTag = pChild->GetTag();
        if (strTag == L"stack")
        {
            const Frame frame = RestoreFrame(pChild);
            if (!fCurrent)
            {
                // RestoreFrame has already taken the new count, so a module used by both positions
                // does not drop to idle in between. The new frame's count passes to the thread as
                // it is.
                ReleaseFrame(Frame{m_pBlock, m_iCode, m_nCtrlFlags});
                m_pBlock = frame.m_pBlock;
                m_iCode = frame.m_iCode;
                m_nCtrlFlags = frame.m_nCtrlFlags;
                fCurrent = true;
            }
            else
                m_arrayStack.insert(m_arrayStack.begin(), frame);
        }
        else if (strTag == L"instance")
        {
            if (m_pScriptContext == nullptr)
                continue;
            Velnor::VNObject::Release(m_pInstance);
            // The thread owns the reference it reads here and gives it back in the destructor.
            m_pInstance = Velnor::ReadObjectElement(m_pScriptContext, Velnor::FirstChildElement(pChild));
        }
        else if (strTag == L"local_storage")
        {
            m_xmlLocal.CopyFrom(*pChild);
        }
        else if (strTag == L"microcodes")
        {
            // A microcode that was handed out when the state was saved is still at the front, so
            // GetCurrentCode hands it out again.
            m_nMicrocodeRunning = (int32_t)pChild->GetAttrInteger(L"queue_count", 0);
            for (uint32_t j = 0; j < pChild->GetChildCount(); ++j)
            {
                KSystem::KXMLDocument *pSource = pChild->GetChildAt(j);
                if (pSource->GetNodeType() != KSystem::KXMLDocument::nodeElement)
                    continue;
                CGLCode *pCode = new CGLCode;
                if (pCode == nullptr)
                    continue;
                // The queue deletes its elements, so it needs copies of its own rather than the
                // nodes of pElement.
                if (pCode->CopyFrom(*pSource) != 0)
                {
                    delete pCode;
                    continue;
                }
                PushMicrocode(pCode);
            }
        }
    }
    return KSystem::statusSuccess;
}

} // namespace CalvoriaGL
