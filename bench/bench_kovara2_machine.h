// The small Kovara2 machine the VM benchmarks run their kernels in: a
// standard VM with one assembled module, a 64 KiB stack and a context shell
// that calls the module's functions.
#pragma once

#include "common/qvxxs/nxs_buffer.h"
#include "common/qvxxs/nxs_context_shell.h"
#include "common/qvxxs/nxs_module_maker.h"
#include "common/qvxxs/nxs_processor.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "support/k2_assembler.h"

#include <cstdio>
#include <cstring>
#include <string>

struct BenchKovara2Machine
{
    NXSKovara2::StandardVM vm;
    NXSKovara2::ExecutableModuleMaker module;
    NXSKovara2::BufferObject *pStack = new NXSKovara2::BufferObject;
    NXSKovara2Processor::ContextShell *pShell = new NXSKovara2Processor::ContextShell;

    BenchKovara2Machine() = default;
    BenchKovara2Machine(const BenchKovara2Machine &) = delete;
    BenchKovara2Machine &operator=(const BenchKovara2Machine &) = delete;
    ~BenchKovara2Machine() { delete pShell; }

    // Assembles the listing into the module and attaches it; false (said)
    // when it does not assemble or attach.
    bool Start(const char *pszSource)
    {
        module.InitializeHeader();
        std::string error;
        if (!qvxxs_test::Assemble(module, pszSource, &error) || module.Finish() != 0 || vm.AttachModule(&module) < 0)
        {
            std::printf("assembly failed: %s\n", error.c_str());
            return false;
        }
        pStack->Allocate(65536, 0);
        vm.AddObject(pStack, 0);
        pShell->Initialize(65536, pStack->GetHandle());
        pShell->m_pVM = &vm;
        return true;
    }

    // A zeroed block of n bytes in VM memory: its VM address, and its host
    // bytes in pData.
    uint64_t Buffer(uint32_t n, uint8_t *&pData)
    {
        NXSKovara2::BufferObject *pBuffer = new NXSKovara2::BufferObject;
        pBuffer->Allocate(n, 0);
        pData = pBuffer->GetData();
        memset(pData, 0, n);
        return static_cast<uint64_t>(vm.AddObject(pBuffer, 0).nHandle) << 32;
    }
};
