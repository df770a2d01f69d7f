// A Velnor machine with every class group for the benchmarks: a program
// defines its functions once, then calls of them are run and timed.
#pragma once

#include "common/kovara/ksys_parser_error.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

#include <string>
#include <vector>

namespace VelnorBench {

struct ScriptRunner
{
    // bCompile: the program's functions are compiled on to x86 code after
    // it is defined (m_bDefined false when that fails), as a program that
    // ships compiled runs.
    explicit ScriptRunner(const wchar_t *pwszProgram, bool bCompile = false)
    {
        m_pMachine = new Velnor::VNVirtualMachine();
        m_pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
        m_pContext = new Velnor::VNContext(m_pMachine);
        if (bCompile)
        {
            m_pVM = new NXSKovara2::StandardVM();
            m_pMachine->AttachExecutionVM(m_pVM);
        }
        m_bDefined = Run(pwszProgram);
        if (m_bDefined && bCompile)
        {
            KSystem::KParserErrorLogger errors;
            m_bDefined = m_pMachine->CompileClasses(false, true, &errors) == 0 && errors.GetErrorCount() == 0;
        }
    }
    ~ScriptRunner()
    {
        for (Velnor::VNScript *pScript : m_scripts)
            m_pContext->ForgetPlacesIn(pScript);
        delete m_pContext;
        m_pMachine->ClearClasses();
        for (Velnor::VNScript *pScript : m_scripts)
            delete pScript;
        Velnor::VNObject::Release(m_pMachine);
        delete m_pVM;
    }
    // Parses and runs the text over the machine's namespace; false when it
    // does not parse or raises.
    bool Run(const wchar_t *pwszText)
    {
        Velnor::VNScript *pScript = new Velnor::VNScript();
        KSystem::KParserErrorLogger errors;
        if (pScript->ParseText(m_pContext, pwszText, &errors) != 0)
        {
            delete pScript;
            return false;
        }
        m_pContext->PushFrame(nullptr, m_pMachine->AddRef(), 0, true, nullptr);
        Velnor::VNCodeStream stream(pScript);
        m_pContext->ExecuteStatements(stream, nullptr);
        m_pContext->PopFrame();
        m_pContext->ReleaseObject(m_pContext->TakeReturnValue());
        const bool bRaised = m_pContext->HasException();
        m_pContext->ClearException();
        m_scripts.push_back(pScript);
        return !bRaised;
    }

    Velnor::VNVirtualMachine *m_pMachine;
    Velnor::VNContext *m_pContext;
    NXSKovara2::StandardVM *m_pVM = nullptr;
    std::vector<Velnor::VNScript *> m_scripts;
    bool m_bDefined;
};

// The path as a script string literal.
inline std::wstring Quoted(const std::wstring &strPath)
{
    std::wstring str = L"\"";
    for (wchar_t c : strPath)
    {
        if (c == L'\\')
            str += L"\\\\";
        else
            str += c;
    }
    return str + L"\"";
}

} // namespace VelnorBench
