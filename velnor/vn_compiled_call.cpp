// Compiled functions on the Kovara2 machine: the execution VM the machine
// attaches (whose exception handler it becomes), the map from code
// addresses back to source places, and the context's call of compiled code
// on its machine thread with the unwinding of a machine fault into a script
// exception.
#include "velnor/vn_context.h"

#include "common/qvxxs/nxs_module_maker.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "velnor/bridge/vn_bridge_natives.h"
#include "velnor/bridge/vn_bridge_support.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_function.h"
#include "velnor/vn_virtual_machine.h"
#include "base/nsl_heap.h"

#include <cstring>

namespace Velnor {

namespace {

using NXSKovara2Processor::registerAcc;
using NXSKovara2Processor::registerSP;
using NXSKovara2Processor::registerTP;
using NXSKovara2Processor::registerXP;
using NXSKovara2Processor::registerYP;

// Arguments of up to this many parameters need no heap block.
const uint32_t c_nFixedSlots = 32;
// r1 to r14: what a compiled call changes in the thread's registers.
const uint32_t c_nFirstSaved = 1;
const uint32_t c_nSavedCount = 14;
// A release record: the next record's address, the kind word (non-zero:
// an object reference, zero: a raw pointer) and the owned reference.
const uint32_t c_nReleaseRecordSize = 24;

// The thread object a VM context belongs to, or null.
NXSKovara2::ThreadObject *ThreadOf(NXSKovara2Processor::Context *pContext)
{
    NXSKovara2::Object *pOwner = pContext != nullptr ? pContext->m_pOwner : nullptr;
    if (pOwner == nullptr)
        return nullptr;
    return static_cast<NXSKovara2::ThreadObject *>(pOwner->DynamicCast(&NXSKovara2::ThreadObject::m_RuntimeClass));
}

uint64_t ReadWord(const uint8_t *p)
{
    uint64_t n;
    std::memcpy(&n, p, 8);
    return n;
}

// The module maker of the execution VM whose code image has the handle, or
// null.  Each slot is read under the VM's own lock.
NXSKovara2::ExecutableModuleMaker *FindCodeMaker(NXSKovara2::StandardVM *pVM, uint32_t nHandle)
{
    if (pVM == nullptr || nHandle == 0)
        return nullptr;
    const uint32_t nCount = pVM->GetModuleCount();
    for (uint32_t i = 0; i < nCount; i++)
    {
        NXSKovara2::ExecutableModuleMaker *pMaker =
            KSystem::TypedCast<NXSKovara2::ExecutableModuleMaker>(pVM->GetModuleAt(i));
        if (pMaker != nullptr && pMaker->GetCodeImage().GetHandle() == nHandle)
            return pMaker;
    }
    return nullptr;
}

// Releases one owned value of a frame: an object reference (bObject) or a
// pointer reference.
void ReleaseOwned(VNContext *pContext, NXSKovara2::ThreadObject *pThread, bool bObject, uint64_t nOwned)
{
    if (nOwned == 0)
        return;
    if (bObject)
        pContext->ReleaseObject(reinterpret_cast<VNObject *>(static_cast<uintptr_t>(static_cast<uint32_t>(nOwned))));
    else
        nxs_nakedcall___nvn_release_ptr_ref(pThread, &nOwned);
}

} // namespace

// The machine's side --------------------------------------------------------------

void VNVirtualMachine::AttachExecutionVM(NXSKovara2::StandardVM *pVM)
{
    NXSKovara2::StandardVM *pOld = m_pExecutionVM;
    if (pOld != nullptr && pOld != pVM)
    {
        // The entry addresses given by the old machine mean nothing to a
        // new one: its modules go first.
        DetachModules();
        // The old machine may go once this returns: the threads the contexts
        // made on it leave it now, and the contexts make new ones when they
        // next run compiled code.
        for (;;)
        {
            NXSKovara2::ThreadObject *pThread = nullptr;
            {
                KSystem::KCriticalSectionLock lock(&m_csMachineThreads);
                if (m_arrayMachineThreads.GetLength() != 0)
                    pThread = m_arrayMachineThreads[m_arrayMachineThreads.GetLength() - 1];
            }
            if (pThread == nullptr)
                break;
            VNContext *pOwner = reinterpret_cast<VNContext *>(pThread->GetUserWord());
            if (pOwner != nullptr && pOwner->GetMachineThread() == pThread)
                pOwner->TakeMachineThread();
            RemoveMachineThread(pThread);
            pOld->RemoveObject(0, pThread->GetHandle(), pThread);
        }
        if (pOld->GetExceptionHandler() == this)
            pOld->SetExceptionHandler(nullptr);
    }
    m_pExecutionVM = pVM;
    if (pVM != nullptr)
    {
        pVM->SetExceptionHandler(this);
        // The exception test and the bind and release of a bounded element
        // pointer run in place in compiled code: compiled code calls them
        // around every structure element it reaches.  The test reads the
        // context's exception alone and takes no lock.  The three keep the
        // caller's address caches: the bind enters its new handle there and
        // the release clears the handle it removes.
        NXSKovara2::StandardVM::MarkDirectNative(&nxs_nakedcall___nvn_is_exception,
                                                 NXSKovara2::StandardVM::directLockFree |
                                                     NXSKovara2::StandardVM::directKeepsCaches);
        NXSKovara2::StandardVM::MarkDirectNative(&nxs_nakedcall___nvn_bound_pointer,
                                                 NXSKovara2::StandardVM::directNative |
                                                     NXSKovara2::StandardVM::directKeepsCaches);
        NXSKovara2::StandardVM::MarkDirectNative(&nxs_nakedcall___nvn_release_ptr_ref,
                                                 NXSKovara2::StandardVM::directNative |
                                                     NXSKovara2::StandardVM::directKeepsCaches);
        // So do a count taken and a number boxed: compiled code boxes every
        // constant and result on untyped values, and counts what it hands
        // on.  Boxing takes the heap's lock; counting takes none.  (A count
        // released can run a finalizer, which is VM code: that native keeps
        // the run loop's way.)
        NXSKovara2::StandardVM::MarkDirectNative(&nxs_nakedcall___nvn_add_ref, NXSKovara2::StandardVM::directLockFree);
        NXSKovara2::StandardVM::MarkDirectNative(&nxs_nakedcall___nvn_new_integer);
        NXSKovara2::StandardVM::MarkDirectNative(&nxs_nakedcall___nvn_new_real_number);
    }
}

bool VNVirtualMachine::LookupCodePosition(CodePosition &position, uint32_t nOffset, uint32_t nHandle)
{
    NXSKovara2::ExecutableModuleMaker *pMaker = FindCodeMaker(m_pExecutionVM, nHandle);
    if (pMaker == nullptr)
        return false;
    const NXSKovara2::ExecutableModuleMaker::SourceMark *pMark = pMaker->FindSourceMark(nOffset);
    if (pMark == nullptr)
        return false;
    position.pNode = pMark->pObject;
    position.nPosition = pMark->nValue;
    return true;
}

bool VNVirtualMachine::OnUnhandledException(NXSKovara2::StandardVM *, NXSKovara2Processor::Context *pContext,
                                            const wchar_t *)
{
    NXSKovara2::ThreadObject *pThread = ThreadOf(pContext);
    return pThread != nullptr && pThread->GetUserWord() != 0 && IsMachineThread(pThread);
}

void VNVirtualMachine::AddMachineThread(NXSKovara2::ThreadObject *pThread)
{
    KSystem::KCriticalSectionLock lock(&m_csMachineThreads);
    if (m_arrayMachineThreads.Find(pThread) < 0)
        m_arrayMachineThreads.Add(pThread);
}

void VNVirtualMachine::RemoveMachineThread(NXSKovara2::ThreadObject *pThread)
{
    KSystem::KCriticalSectionLock lock(&m_csMachineThreads);
    const int i = m_arrayMachineThreads.Find(pThread);
    if (i >= 0)
        m_arrayMachineThreads.RemoveAt(static_cast<uint32_t>(i));
}

bool VNVirtualMachine::IsMachineThread(NXSKovara2::ThreadObject *pThread)
{
    KSystem::KCriticalSectionLock lock(&m_csMachineThreads);
    return m_arrayMachineThreads.Find(pThread) >= 0;
}

// The context's side --------------------------------------------------------------

NXSKovara2::ThreadObject *VNContext::TakeMachineThread()
{
    NXSKovara2::ThreadObject *pThread = m_pMachineThread;
    m_pMachineThread = nullptr;
    return pThread;
}

NXSKovara2::ThreadObject *VNContext::ProvideMachineThread()
{
    if (m_pMachineThread != nullptr)
        return m_pMachineThread;
    NXSKovara2::StandardVM *pVM = m_pMachine->GetExecutionVM();
    NXSKovara2::ThreadObject *pThread = new NXSKovara2::ThreadObject();
    if (pThread == nullptr)
        return nullptr;
    NXSKovara2Processor::LockGlobal();
    const int nResult = pThread->InitializeThread(pVM);
    if (nResult == 0)
        pThread->SetUserWord(reinterpret_cast<uintptr_t>(this));
    NXSKovara2Processor::UnlockGlobal();
    if (nResult != 0)
    {
        delete pThread;
        return nullptr;
    }
    m_pMachineThread = pThread;
    m_pMachine->AddMachineThread(pThread);
    return pThread;
}

void VNContext::DropMachineThread()
{
    NXSKovara2::ThreadObject *pThread = TakeMachineThread();
    if (pThread == nullptr)
        return;
    NXSKovara2::StandardVM *pVM = m_pMachine != nullptr ? m_pMachine->GetExecutionVM() : nullptr;
    if (m_pMachine != nullptr)
        m_pMachine->RemoveMachineThread(pThread);
    // The VM's heap holds the thread: its removal closes and destroys it.
    if (pVM != nullptr)
        pVM->RemoveObject(0, pThread->GetHandle(), pThread);
    else
        delete pThread;
}

VNObject *VNContext::CallCompiled(VNFunctionPrototype *pPrototype, VNObject *pThis, VNObject **ppArguments,
                                  uint32_t nArguments)
{
    // Each compiled call nests a run of the machine on the host stack, so
    // endless compiled recursion must end here as interpreted recursion
    // does.
    if (!HasStackRoom())
    {
        ThrowException(L"再帰呼び出しが深すぎます");
        return nullptr;
    }
    NXSKovara2::ThreadObject *pThread = ProvideMachineThread();
    if (pThread == nullptr)
    {
        ThrowException(Bridge::g_wszNoMemory);
        return nullptr;
    }
    const uint32_t nParameters = pPrototype->GetArgumentCount();
    if (nArguments > nParameters)
    {
        ThrowException(L"引数が多すぎます");
        return nullptr;
    }
    // One slot per parameter: the value's host address in the low half.
    uint64_t anFixed[c_nFixedSlots];
    uint64_t *pSlots = anFixed;
    if (nParameters > c_nFixedSlots)
    {
        pSlots = static_cast<uint64_t *>(nslHeapAllocate(nullptr, nParameters * 8u, 0));
        if (pSlots == nullptr)
        {
            ThrowException(Bridge::g_wszNoMemory);
            return nullptr;
        }
    }
    for (uint32_t i = 0; i < nArguments; i++)
        pSlots[i] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ppArguments[i]));
    // A missing trailing argument gets a copy of its default, or null.
    for (uint32_t i = nArguments; i < nParameters; i++)
    {
        VNObject *pDefault = pPrototype->GetArgumentDefault(i);
        VNObject *pSource = pDefault != nullptr ? pDefault->Dereference() : nullptr;
        VNObject *pValue = pSource != nullptr ? pSource->CloneDeep(this) : NewPointer(nullptr, nullptr);
        pSlots[i] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pValue));
    }

    uint64_t anSaved[c_nSavedCount];
    std::memcpy(anSaved, &pThread->m_registers[c_nFirstSaved], sizeof(anSaved));
    const uint64_t nSavedIP = pThread->m_ip;
    void *pSavedNode = m_pCurrentNode;
    const int32_t nSavedPosition = m_nCurrentPosition;
    pThread->m_registers[registerTP] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pThis));
    pThread->m_registers[registerXP] = 0;
    pThread->m_registers[registerYP] = 0;
    m_pCurrentNode = pPrototype->m_pBody;
    m_nCurrentPosition = 0;

    const uint64_t nEntry = pPrototype->m_nEntryAddress;
    const wchar_t *pwszText = pThread->CallFunction(static_cast<uint32_t>(nEntry), static_cast<uint32_t>(nEntry >> 32),
                                                    pSlots, static_cast<int>(nParameters));
    VNObject *pResult = nullptr;
    if (pwszText == nullptr)
    {
        pResult = reinterpret_cast<VNObject *>(
            static_cast<uintptr_t>(static_cast<uint32_t>(pThread->m_registers[registerAcc])));
        // The caller gets what the returned value stands for, as from an
        // interpreted body: a null value (an argument or element holding
        // null) comes back as nothing.
        VNObject *pTarget = pResult != nullptr ? pResult->Dereference() : nullptr;
        if (pTarget != pResult)
        {
            if (pTarget != nullptr)
                pTarget->AddRef();
            ReleaseObject(pResult);
            pResult = pTarget;
        }
    }
    else
        UnwindCompiledFailure(pThread, pwszText);

    for (uint32_t i = nArguments; i < nParameters; i++)
        ReleaseObject(reinterpret_cast<VNObject *>(static_cast<uintptr_t>(static_cast<uint32_t>(pSlots[i]))));
    if (pSlots != anFixed)
        nslHeapFree(nullptr, pSlots, 0);
    std::memcpy(&pThread->m_registers[c_nFirstSaved], anSaved, sizeof(anSaved));
    pThread->m_ip = nSavedIP;
    // An enclosing run of the same thread (compiled code that called a
    // native that called back into compiled code) goes on.
    pThread->SetRunState(NXSKovara2Processor::runRunning);
    m_pCurrentNode = pSavedNode;
    m_nCurrentPosition = nSavedPosition;
    return pResult;
}

void VNContext::UnwindCompiledFailure(NXSKovara2::ThreadObject *pThread, const wchar_t *pwszText)
{
    NXSKovara2::StandardVM *pVM = m_pMachine->GetExecutionVM();
    // A fault of an access through a pointer, or of a native that threw
    // (run in place or by the run loop; ip is past either), first gives
    // back what the temporaries own there, which no record holds.
    const uint32_t nIPLow = pThread->GetIPLow();
    NXSKovara2::ExecutableModuleMaker *pMaker = FindCodeMaker(pVM, pThread->GetIPHigh());
    const NXSKovara2::ExecutableModuleMaker::OwnerMark *pOwners =
        pMaker != nullptr && nIPLow != 0 ? pMaker->FindOwnerMark(nIPLow - 1) : nullptr;
    if (pOwners != nullptr)
    {
        const uint8_t *pRegisters = pMaker->GetOwnerRegisters(*pOwners);
        const uint64_t nSP = pThread->m_registers[registerSP];
        for (uint32_t i = 0; i < pOwners->nCount; ++i)
        {
            const uint8_t nRegister = pRegisters[i];
            const bool bObject = (nRegister & 0x80) != 0;
            if (pOwners->nSlotBase == NXSKovara2::ExecutableModuleMaker::ownersInRegisters)
            {
                ReleaseOwned(this, pThread, bObject, pThread->m_registers[nRegister & 0x7F]);
                continue;
            }
            // A register saved on the stack across a call: its slot above
            // the call's arguments.
            const uint32_t nSlot = static_cast<uint32_t>(nSP) + pOwners->nSlotBase + 8u * (nRegister & 0x7Fu);
            const uint8_t *pSlot =
                static_cast<const uint8_t *>(pVM->TranslateAddress(nSlot, static_cast<uint32_t>(nSP >> 32), 8));
            if (pSlot != nullptr)
                ReleaseOwned(this, pThread, bObject, ReadWord(pSlot));
        }
    }
    // The release records of the frames the fault left, innermost first.
    // The stack grows downwards, so every next record lies above the one
    // before it; a link that does not is damage and ends the walk.
    uint64_t nRecord = pThread->m_registers[registerYP];
    while (nRecord != 0)
    {
        const uint8_t *pRecord = static_cast<const uint8_t *>(pVM->TranslateAddress(
            static_cast<uint32_t>(nRecord), static_cast<uint32_t>(nRecord >> 32), c_nReleaseRecordSize));
        if (pRecord == nullptr)
            break;
        const uint64_t nNext = ReadWord(pRecord);
        const uint64_t nKind = ReadWord(pRecord + 8);
        ReleaseOwned(this, pThread, nKind != 0, ReadWord(pRecord + 16));
        if (nNext != 0 && (nNext >> 32 != nRecord >> 32 || nNext <= nRecord))
            break;
        nRecord = nNext;
    }
    // The place of the failure: the statement of the instruction before ip.
    VNVirtualMachine::CodePosition position = {nullptr, 0};
    if (m_pMachine->LookupCodePosition(position, nIPLow != 0 ? nIPLow - 1 : 0, pThread->GetIPHigh()))
    {
        m_pCurrentNode = position.pNode;
        m_nCurrentPosition = static_cast<int32_t>(position.nPosition);
    }
    if (!HasException())
        ThrowException(pwszText);
}

} // namespace Velnor
