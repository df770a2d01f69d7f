// A small machine for the processor's tests: a standard VM with one module
// whose code comes from the test assembler, a stack and a data buffer in
// heap 7, and a context (optionally in a guard-page block) bound to them and
// ready to run at offset 0.
#pragma once

#include "common/qvxxs/nxs_processor.h"
#include "common/qvxxs/nxs_standard_vm.h"

#include <string>
#include <utility>
#include <vector>

namespace qvxxs_test {

class Machine
{
public:
    enum : uint32_t
    {
        StackLength = 256,
        DataLength = 64,
    };

    // bGuarded: the context lives flush against a guard page (the buffers
    // do when a GuardPageScope is active).
    explicit Machine(bool bGuarded = false);
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // Assembles and attaches the code, (re)initialises the context with sp
    // at the top of the stack and ip at 0; false with the error on failure.
    bool Load(const std::string &text, std::string *pError = nullptr);
    // The same with raw code bytes.
    bool LoadBytes(const std::vector<uint8_t> &code);
    // Flushes the caches and runs ExecuteCore once.
    uint32_t Run();

    uint64_t &Reg(int r) { return m_pContext->m_registers[r]; }
    // The VM address of byte n of the data buffer or of the stack.
    uint64_t DataAddress(uint32_t n = 0) const;
    uint64_t StackAddress(uint32_t n) const;
    uint8_t *Data() { return m_pData->GetData(); }
    uint8_t *Stack() { return m_pStack->GetData(); }
    uint32_t CodeLength() const { return m_nCodeLength; }
    uint32_t CodeHandle() const;

    NXSKovara2::StandardVM &VM() { return *m_pVM; }
    NXSKovara2Processor::Context &Context() { return *m_pContext; }
    NXSKovara2::ExecutableModule &Module() { return *m_pModule; }
    NXSKovara2::BufferObject &DataObject() { return *m_pData; }

private:
    NXSKovara2::StandardVM *m_pVM;
    NXSKovara2::ExecutableModule *m_pModule;
    NXSKovara2::BufferObject *m_pStack;
    NXSKovara2::BufferObject *m_pData;
    NXSKovara2Processor::Context *m_pContext;
    void *m_pContextBlock;
    uint32_t m_nCodeLength;
};

typedef std::vector<std::pair<int, uint64_t>> Registers;

// One row of an instruction table: the code (a syscall 0 is appended, so a
// row that runs to its end stops with 0x8), the registers before and after,
// the bits and, when not -1, the ip low at the stop.
struct Case
{
    std::string text;
    Registers in;
    Registers out;
    uint32_t bits = NXSKovara2Processor::interruptSysCall;
    int64_t ip = -1;
};

// Runs every row on a fresh machine.
void RunCases(const std::vector<Case> &cases, bool bGuarded = false);

} // namespace qvxxs_test
