/*
 * Builds a VM with one module, a stack, a data buffer and a context, and runs assembled code on
 * them. Load assembles text and passes it to LoadBytes, which fills the module's code image,
 * attaches the module and points the context at stack and code. Run then executes, so a load has
 * to succeed first. RunCases repeats this on a new machine for each row and compares the results.
 */
#include "support/machine_fixture.h"

#include "support/guard_page_allocator.h"
#include "support/k2_assembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

using namespace NXSKovara2;
using namespace NXSKovara2Processor;

namespace qvxxs_test {

Machine::Machine(bool bGuarded)
    : m_pVM(new StandardVM), m_pModule(new ExecutableModule), m_pStack(new BufferObject), m_pData(new BufferObject),
      m_pContext(nullptr), m_pContextBlock(nullptr), m_nCodeLength(0)
{
    if (bGuarded)
    {
        m_pContextBlock = GuardPageAllocator::AllocateBlock(sizeof(NXSKovara2Processor::Context));
        m_pContext = ::new (m_pContextBlock) NXSKovara2Processor::Context;
    }
    else
    {
        m_pContext = new NXSKovara2Processor::Context;
    }
    m_pStack->Allocate(StackLength, 0);
    m_pData->Allocate(DataLength, 0);
    memset(m_pStack->GetData(), 0, StackLength);
    memset(m_pData->GetData(), 0, DataLength);
    // The VM owns both buffers once they are in heap 7.
    m_pVM->AddObject(m_pStack, 0);
    m_pVM->AddObject(m_pData, 0);
}

Machine::~Machine()
{
    // A non-null block means the context was built in place by placement new, so its destructor is
    // called by hand and the block goes back to its own allocator.
    if (m_pContextBlock != nullptr)
    {
        m_pContext->~Context();
        GuardPageAllocator::FreeBlock(m_pContextBlock);
    }
    else
    {
        delete m_pContext;
    }
    delete m_pVM;
    delete m_pModule;
}

bool Machine::Load(const std::string &text, std::string *pError)
{
    const std::vector<uint8_t> code = AssembleCode(text, pError);
    return !code.empty() && LoadBytes(code);
}

bool Machine::LoadBytes(const std::vector<uint8_t> &code)
{
    // A repeated load reuses the same module, so it is detached before its code image is
    // reallocated.
    if (m_pModule->GetModuleIndex() >= 0)
        m_pVM->DetachModule(m_pModule);
    DualBufferObject &image = m_pModule->GetCodeImage();
    if (image.Allocate(static_cast<uint32_t>(code.size()), 0) != 0)
        return false;
    if (!code.empty())
        memcpy(image.GetData(), code.data(), code.size());
    m_nCodeLength = static_cast<uint32_t>(code.size());
    if (m_pVM->AttachModule(m_pModule) < 0)
        return false;
    m_pContext->m_pVM = m_pVM;
    m_pContext->Initialize(StackLength, m_pStack->GetHandle());
    m_pContext->SetIP(0, CodeHandle());
    return m_pContext->SelectStack() == 0 && m_pContext->SelectCode() == 0;
}

uint32_t Machine::Run()
{
    m_pContext->FlushAddressCache();
    return m_pContext->ExecuteCore();
}

uint64_t Machine::DataAddress(uint32_t n) const
{
    // The handle fills the upper 32 bits and the offset the lower, so handle 5 with n 8 gives
    // 0x0000000500000008.
    return static_cast<uint64_t>(m_pData->GetHandle()) << 32 | n;
}

uint64_t Machine::StackAddress(uint32_t n) const
{
    return static_cast<uint64_t>(m_pStack->GetHandle()) << 32 | n;
}

uint32_t Machine::CodeHandle() const
{
    return m_pModule->GetCodeImage().GetHandle();
}

void RunCases(const std::vector<Case> &cases, bool bGuarded)
{
    for (const Case &row : cases)
    {
        SCOPED_TRACE(row.text);
        Machine machine(bGuarded);
        std::string error;
        // A failed assertion returns from RunCases, so the rows after it are not run.
        ASSERT_TRUE(machine.Load(row.text + "\nsyscall 0", &error)) << error;
        for (const auto &r : row.in)
            machine.Reg(r.first) = r.second;
        EXPECT_EQ(row.bits, machine.Run());
        for (const auto &r : row.out)
            EXPECT_EQ(r.second, machine.Reg(r.first)) << "r" << r.first;
        if (row.ip >= 0)
        {
            EXPECT_EQ(static_cast<uint32_t>(row.ip), machine.Context().GetIPLow());
        }
    }
}

} // namespace qvxxs_test
