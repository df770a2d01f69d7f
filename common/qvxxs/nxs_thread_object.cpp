#include "common/qvxxs/nxs_thread_object.h"

#include "common/qvxxs/nxs_standard_vm.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::ThreadObject, NXSKovara2::BufferObject, NXSKovara2Processor::ContextShell)

namespace NXSKovara2 {

using namespace NXSKovara2Processor;

ThreadObject::ThreadObject()
{
    Resize(0, StackTop);
}

ThreadObject::~ThreadObject() {}

const wchar_t *ThreadObject::GetVMClassName()
{
    return L"KSystem::Thread";
}

int ThreadObject::InitializeThread(StandardVM *pVM)
{
    if (pVM == nullptr)
        return 1;
    if (GetHandle() == 0 && pVM->AddObject(this, 3).nHandle == 0)
        return 1;
    Context::Initialize(StackTop, GetHandle());
    m_pVM = pVM;
    m_pOwner = this;
    return 0;
}

const wchar_t *ThreadObject::CallFunction(uint32_t nLow, uint32_t nHigh, const uint64_t *pArguments, int nCount)
{
    const wchar_t *pwszText = ContextShell::CallFunction(nLow, nHigh, pArguments, nCount);
    if (pwszText != nullptr || m_nRunState == runFinished)
        return pwszText;
    for (;;)
    {
        pwszText = RunHandled();
        if (pwszText != nullptr)
        {
            if (m_pVM != nullptr)
                m_pVM->ReportUnhandledException(this, pwszText);
            return pwszText;
        }
        if (m_nRunState == runFinished)
        {
            ReleaseStack(nCount);
            return nullptr;
        }
    }
}

uint32_t ThreadObject::OnStackExtension(uint32_t nBits)
{
    ClearInterrupt(interruptStackExtension);
    nBits &= ~static_cast<uint32_t>(interruptStackExtension);
    const uint32_t nSP = static_cast<uint32_t>(m_registers[registerSP]);
    if (nSP > StackTop || m_pVM == nullptr)
    {
        RaiseInterrupt(interruptStackOverflow);
        return nBits | interruptStackOverflow;
    }
    const uint32_t nInitial = m_pVM->GetInitialStackSize();
    LockGlobal();
    m_pVM->LockVM();
    const uint32_t nOld = GetLength();
    uint64_t nNew = 2ull * nOld;
    if (nNew < nInitial)
        nNew = nInitial;
    if (nNew < MinimumStack)
        nNew = MinimumStack;
    const uint32_t nNeeded = StackTop - (nSP & ~0xFFFu);
    while (nNew < nNeeded)
        nNew *= 2;
    if (nNew > StackTop)
        nNew = StackTop;
    // The capacity first: a failed growth leaves length and base as they
    // were, so no push runs beyond the block.
    bool bGrown = SetCapacity(static_cast<uint32_t>(nNew)) == 0 && GetCapacity() >= nNew;
    if (bGrown)
    {
        Resize(static_cast<uint32_t>(nNew), StackTop - static_cast<uint32_t>(nNew));
        if (nOld != 0)
            memmove(GetData() + (nNew - nOld), GetData(), nOld);
        memset(GetData(), 0, static_cast<size_t>(nNew - nOld));
    }
    m_pVM->UnlockVM();
    UnlockGlobal();
    if (!bGrown)
    {
        RaiseInterrupt(interruptStackOverflow);
        return nBits | interruptStackOverflow;
    }
    return nBits;
}

} // namespace NXSKovara2
