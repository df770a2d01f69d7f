// The thread natives and the thread factory.  "this" is a0, whose high word
// names the thread object; names and texts are copied from VM memory up to
// their terminator or the end of their object's block, never beyond it.
#include "common/kovara/ksys_string.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "common/qvxxs/nxs_thread_object.h"

#include <cstring>

using NXSKovara2::ThreadObject;
using NXSKovara2Processor::Context;
using NXSKovara2Processor::registerAcc;

namespace {

uint64_t Slot(const void *pArguments, int nIndex)
{
    uint64_t nValue;
    memcpy(&nValue, static_cast<const uint8_t *>(pArguments) + 8 * nIndex, 8);
    return nValue;
}

// The thread object a0 names, or null.
ThreadObject *ThisThread(Context *pContext, const void *pArguments)
{
    NXSKovara2::StandardVM *pVM = pContext->m_pVM;
    if (pVM == nullptr)
        return nullptr;
    const uint32_t nHandle = static_cast<uint32_t>(Slot(pArguments, 0) >> 32);
    NXSKovara2::VMLock lock(pVM);
    NXSKovara2::Object *pObject = pVM->LookupObject(nHandle);
    return pObject != nullptr ? static_cast<ThreadObject *>(pObject->DynamicCast(&ThreadObject::m_RuntimeClass))
                              : nullptr;
}

// The calling context's own thread object, or null.
ThreadObject *OwnerThread(Context *pContext)
{
    NXSKovara2::Object *pOwner = pContext->m_pOwner;
    return pOwner != nullptr ? static_cast<ThreadObject *>(pOwner->DynamicCast(&ThreadObject::m_RuntimeClass))
                             : nullptr;
}

// The text at the address, bounded by its block; false when not one unit
// translates.
bool CopyText(Context *pContext, KSystem::KString &strText, uint64_t nAddress)
{
    return pContext->m_pVM != nullptr &&
           NXSKovara2::VirtualMachine::KFormatVarArg::CopyText(pContext->m_pVM, strText, nAddress);
}

} // namespace

NXSKovara2::Object *nxs_new_object_KSystem_Thread(Context *, int)
{
    return new ThreadObject;
}

const wchar_t *nxs_nakedcall_KSystem_Thread_IsRunning(Context *pContext, void *pArguments)
{
    ThreadObject *pThread = ThisThread(pContext, pArguments);
    if (pThread == nullptr)
        return L"invalid this pointer at Thread::IsRunning";
    pContext->m_registers[registerAcc] = pThread->IsRunning() ? ~0ull : 0;
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_Thread_Wait(Context *pContext, void *pArguments)
{
    ThreadObject *pThread = ThisThread(pContext, pArguments);
    if (pThread == nullptr)
        return L"invalid this pointer at Thread::Wait";
    // The wait polls the caller's run state, so that aborting the caller
    // ends it.  The waitable is held, so that aborting the waited thread
    // meanwhile keeps its record until the wait has let go.
    KSystem::KSynchronismInterface *pWaitable = pThread->HoldWaitable();
    int nResult = 1;
    if (pWaitable != nullptr)
    {
        nResult = pContext->m_pVM->WaitContext(pContext, pWaitable, Slot(pArguments, 1));
        pThread->ReleaseWaitable();
    }
    pContext->m_registers[registerAcc] = static_cast<uint64_t>(static_cast<int64_t>(nResult));
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_Thread_BeginThread(Context *pContext, void *pArguments)
{
    ThreadObject *pThread = ThisThread(pContext, pArguments);
    if (pThread == nullptr)
        return L"invalid this pointer at Thread::BeginThread";
    return pThread->BeginThread(pContext, Slot(pArguments, 1));
}

const wchar_t *nxs_nakedcall_KSystem_Thread_BeginFrameThread(Context *pContext, void *pArguments)
{
    ThreadObject *pThread = ThisThread(pContext, pArguments);
    if (pThread == nullptr)
        return L"invalid this pointer at Thread::BeginFrameThread";
    return pThread->BeginFrameThread(pContext, Slot(pArguments, 1), static_cast<uint32_t>(Slot(pArguments, 2)));
}

const wchar_t *nxs_nakedcall_KSystem_Thread_ContinueFrameThread(Context *pContext, void *pArguments)
{
    ThreadObject *pThread = ThisThread(pContext, pArguments);
    if (pThread == nullptr)
        return L"invalid this pointer at Thread::ContinueFrameThread";
    return pThread->ContinueFrameThread(pContext);
}

const wchar_t *nxs_nakedcall_KSystem_Thread_ThrowException(Context *pContext, void *pArguments)
{
    ThreadObject *pThread = ThisThread(pContext, pArguments);
    if (pThread == nullptr)
        return L"invalid this pointer at Thread::ThrowException";
    KSystem::KString strText;
    CopyText(pContext, strText, Slot(pArguments, 1));
    const wchar_t *pwszUndelivered = pThread->ThrowException(strText.GetTerminatedText());
    if (pwszUndelivered == nullptr)
        return nullptr;
    // The caller's exception message keeps the text beyond this call.
    pContext->SetExceptionMessage(pwszUndelivered);
    return pContext->GetExceptionMessage() != nullptr ? pContext->GetExceptionMessage()
                                                      : L"exception at Thread::ThrowException";
}

const wchar_t *nxs_nakedcall_KSystem_Thread_GetCurrentThread(Context *pContext, void *)
{
    ThreadObject *pThread = OwnerThread(pContext);
    pContext->m_registers[registerAcc] = pThread != nullptr ? static_cast<uint64_t>(pThread->GetHandle()) << 32 : 0;
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_Thread_GetCurrentThreadProc(Context *pContext, void *)
{
    ThreadObject *pThread = OwnerThread(pContext);
    pContext->m_registers[registerAcc] = pThread != nullptr ? pThread->GetProcedureObject() : 0;
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_Thread_GetLocalStorageAs(Context *pContext, void *pArguments)
{
    ThreadObject *pThread = OwnerThread(pContext);
    KSystem::KString strName;
    pContext->m_registers[registerAcc] = pThread != nullptr && CopyText(pContext, strName, Slot(pArguments, 0))
                                             ? pThread->GetLocalValue(strName.GetTerminatedText())
                                             : 0;
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_Thread_SetLocalStorageAs(Context *pContext, void *pArguments)
{
    ThreadObject *pThread = OwnerThread(pContext);
    KSystem::KString strName;
    pContext->m_registers[registerAcc] = pThread != nullptr && CopyText(pContext, strName, Slot(pArguments, 0))
                                             ? pThread->SetLocalValue(strName.GetTerminatedText(), Slot(pArguments, 1))
                                             : 0;
    return nullptr;
}
