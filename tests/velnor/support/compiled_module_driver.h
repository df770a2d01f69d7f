// The test driver of compiled functions: each function is compiled into a
// module of its own (a maker with the machine's header defaults, one
// function record around the compiler's code), attached to a Kovara2
// machine that the script machine uses as its execution VM, and its
// prototype gets the entry address the machine's FindFunction gives for
// the function's symbol.  Calls of the prototype through the context then
// run the compiled code on the context's machine thread.
//
// Close before the script machine is cleared, after the contexts that ran
// compiled code are gone: it detaches the execution VM and deletes it and
// the modules.
#pragma once

#include "common/kovara/ksys_parser_error.h"
#include "common/qvxxs/nxs_module_maker.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "velnor/compiler/vn_compiler.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_virtual_machine.h"

#include <string>
#include <vector>

namespace VelnorTest {

class CompiledModuleDriver
{
public:
    CompiledModuleDriver() = default;
    ~CompiledModuleDriver() { Close(); }
    CompiledModuleDriver(const CompiledModuleDriver &) = delete;
    CompiledModuleDriver &operator=(const CompiledModuleDriver &) = delete;

    // The Kovara2 machine, made and attached to the script machine on first
    // use.
    NXSKovara2::StandardVM *Open(Velnor::VNVirtualMachine *pMachine)
    {
        if (m_pVM == nullptr)
        {
            m_pMachine = pMachine;
            m_pVM = new NXSKovara2::StandardVM();
            pMachine->AttachExecutionVM(m_pVM);
        }
        return m_pVM;
    }
    NXSKovara2::StandardVM *GetVM() const { return m_pVM; }

    // Compiles the prototype with the compiler options into a new module
    // under the name (see Install).  False when the compiler declined or
    // failed (its messages in the logger) or the module did not attach.
    bool Compile(Velnor::VNContext *pContext, Velnor::VNClass *pClass, Velnor::VNFunctionPrototype *pPrototype,
                 const wchar_t *pwszName, uint32_t nOptions, KSystem::KParserErrorLogger *pErrors)
    {
        Open(pContext->GetVirtualMachine());
        const std::wstring strSymbol = FreeSymbol(pwszName);
        NXSKovara2::ExecutableModuleMaker *pMaker = new NXSKovara2::ExecutableModuleMaker();
        pMaker->InitializeHeader();
        pMaker->BeginFunction(strSymbol.c_str());
        bool bCompiled;
        {
            Velnor::VNCompiler compiler(pContext, pMaker);
            compiler.SetOptions(nOptions);
            bCompiled = compiler.CompileFunction(pClass, pPrototype, pErrors);
        }
        if (!bCompiled)
        {
            pMaker->CancelFunction();
            delete pMaker;
            return false;
        }
        pMaker->EndFunction();
        return Install(pMaker, strSymbol, pPrototype);
    }

    // The name, or the name with the decimal numbers 0, 1, ... appended
    // while an attached module has a function of it.
    std::wstring FreeSymbol(const wchar_t *pwszName) const
    {
        std::wstring strSymbol = pwszName;
        for (int n = 0; IsDefined(strSymbol); n++)
            strSymbol = std::wstring(pwszName) + std::to_wstring(n);
        return strSymbol;
    }

    // Finishes the module (taken over), attaches it and gives the prototype
    // (when given) the address of the module's function of the symbol.
    // False when the module cannot be finished or attached, or lacks the
    // function.
    bool Install(NXSKovara2::ExecutableModuleMaker *pMaker, const std::wstring &strSymbol,
                 Velnor::VNFunctionPrototype *pPrototype)
    {
        if (pMaker->Finish() != 0 || m_pVM->AttachModule(pMaker) < 0)
        {
            delete pMaker;
            return false;
        }
        m_makers.push_back(pMaker);
        const NXSKovara2::Address entry = m_pVM->FindFunction(strSymbol.c_str(), nullptr);
        if (entry.nHandle == 0)
            return false;
        if (pPrototype != nullptr)
            pPrototype->m_nEntryAddress = static_cast<uint64_t>(entry.nHandle) << 32 | entry.nOffset;
        return true;
    }

    // The module last compiled, or null.
    NXSKovara2::ExecutableModuleMaker *GetLastModule() const { return m_makers.empty() ? nullptr : m_makers.back(); }

    void Close()
    {
        if (m_pVM == nullptr)
            return;
        m_pMachine->AttachExecutionVM(nullptr);
        // The VM's tables hold the threads left; the modules are ours.
        delete m_pVM;
        m_pVM = nullptr;
        for (NXSKovara2::ExecutableModuleMaker *pMaker : m_makers)
            delete pMaker;
        m_makers.clear();
    }

private:
    bool IsDefined(const std::wstring &strName) const
    {
        if (m_pVM == nullptr)
            return false;
        const NXSKovara2::Address entry = m_pVM->FindFunction(strName.c_str(), nullptr);
        return entry.nHandle != 0;
    }

    Velnor::VNVirtualMachine *m_pMachine = nullptr;
    NXSKovara2::StandardVM *m_pVM = nullptr;
    std::vector<NXSKovara2::ExecutableModuleMaker *> m_makers;
};

} // namespace VelnorTest
