// A fresh machine started with every built-in class, run one of three ways:
// interpreted, or with a Kovara2 machine attached and its scripts compiled by
// CompileClasses into Kovara2 code or on to x86 code.  Scripts are parsed and
// run in the machine's namespace, so that what they define is global; the
// machine compiles when asked (after the scripts defined what it is to
// compile), and its functions and the classes' methods are found by name
// ("f", "A.f").
#pragma once

#include "common/kovara/ksys_parser_error.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "velnor/vn_class.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_virtual_machine.h"

#include <string>
#include <vector>

namespace VelnorTest {

enum class RunLeg
{
    interpreted,
    // CompileClasses (0, 0): Kovara2 code run by the Kovara2 interpreter.
    compiled,
    // CompileClasses (0, 1): the module compiled on to x86 code.
    native,
};

inline const char *LegName(RunLeg leg)
{
    return leg == RunLeg::interpreted ? "interpreted" : leg == RunLeg::compiled ? "compiled" : "native";
}

// The function of the name: a global one, or "A.f", the method f of class
// A (from its method table); null when there is none.  Counted.
inline Velnor::VNFunctionObject *FindCompiledFunction(Velnor::VNVirtualMachine *pMachine, Velnor::VNContext *pContext,
                                                      const std::wstring &strName)
{
    const size_t nDot = strName.rfind(L'.');
    Velnor::VNObject *pFound = nullptr;
    if (nDot == std::wstring::npos)
        pFound = pMachine->GetMember(pContext, strName.c_str());
    else
    {
        Velnor::VNClass *pClass = pMachine->FindClass(strName.substr(0, nDot).c_str());
        if (pClass != nullptr)
            pFound = pClass->FindMethod(strName.substr(nDot + 1).c_str());
    }
    Velnor::VNFunctionObject *pFunction =
        pFound != nullptr ? KSystem::TypedCast<Velnor::VNFunctionObject>(pFound->Dereference()) : nullptr;
    if (pFunction != nullptr)
        pFunction->AddRef();
    pContext->ReleaseObject(pFound);
    return pFunction;
}

// Every prototype with a body has an entry address (and there is one).
inline bool HasEntryAddresses(const Velnor::VNFunctionObject *pFunction)
{
    bool bCompiled = pFunction->GetPrototypeCount() != 0;
    for (uint32_t i = 0; i < pFunction->GetPrototypeCount(); ++i)
    {
        const Velnor::VNFunctionPrototype *pPrototype = pFunction->GetPrototypeAt(i);
        if (pPrototype->m_pBody != nullptr && pPrototype->m_nEntryAddress == ~0ull)
            bCompiled = false;
    }
    return bCompiled;
}

class ScriptMachine
{
public:
    explicit ScriptMachine(RunLeg leg) : m_leg(leg)
    {
        m_pMachine = new Velnor::VNVirtualMachine();
        m_pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
        m_pContext = new Velnor::VNContext(m_pMachine);
        if (leg != RunLeg::interpreted)
        {
            m_pVM = new NXSKovara2::StandardVM();
            m_pMachine->AttachExecutionVM(m_pVM);
        }
    }
    ~ScriptMachine()
    {
        // The context's machine thread leaves the execution VM with it;
        // ClearClasses detaches the modules and forgets the execution VM.
        delete m_pContext;
        m_pMachine->ClearClasses();
        Velnor::VNObject::Release(m_pMachine);
        delete m_pVM;
        for (Velnor::VNScript *pScript : m_scripts)
            delete pScript;
    }
    ScriptMachine(const ScriptMachine &) = delete;
    ScriptMachine &operator=(const ScriptMachine &) = delete;

    Velnor::VNVirtualMachine *GetMachine() const { return m_pMachine; }
    Velnor::VNContext *GetContext() const { return m_pContext; }
    RunLeg GetLeg() const { return m_leg; }

    // Parses and runs the text; false when it does not parse or raises (the
    // exception cleared).
    bool Define(const std::wstring &strText)
    {
        KSystem::KParserErrorLogger errors;
        Velnor::VNScript *pScript = new Velnor::VNScript();
        if (pScript->ParseText(m_pContext, strText.c_str(), &errors) != 0)
        {
            delete pScript;
            return false;
        }
        // Functions keep the script's tree until the machine is cleared.
        m_scripts.push_back(pScript);
        m_pContext->PushFrame(nullptr, m_pMachine->AddRef(), 0, true, nullptr);
        Velnor::VNCodeStream stream(pScript);
        m_pContext->ExecuteStatements(stream, nullptr);
        m_pContext->PopFrame();
        m_pContext->SetControlState(Velnor::VNContext::controlNormal);
        m_pContext->ReleaseObject(m_pContext->TakeReturnValue());
        const bool bRaised = m_pContext->HasException();
        m_pContext->ClearException();
        m_pContext->ForgetPlacesIn(pScript);
        return !bRaised;
    }

    // CompileClasses on the compiling legs (0 on the interpreted one).
    int Compile(KSystem::KParserErrorLogger *pErrors)
    {
        if (m_leg == RunLeg::interpreted)
            return 0;
        return m_pMachine->CompileClasses(false, m_leg == RunLeg::native, pErrors);
    }

    // The function of the name ("f", "A.f"), counted, or null.
    Velnor::VNFunctionObject *FindFunction(const std::wstring &strName)
    {
        return FindCompiledFunction(m_pMachine, m_pContext, strName);
    }

    // The names of the list whose function is missing or has a prototype
    // with a body and without an entry address, one a line.
    std::string Uncompiled(const std::vector<std::wstring> &names)
    {
        std::string strMissing;
        for (const std::wstring &strName : names)
        {
            Velnor::VNFunctionObject *pFunction = FindFunction(strName);
            const bool bCompiled = pFunction != nullptr && HasEntryAddresses(pFunction);
            m_pContext->ReleaseObject(pFunction);
            if (!bCompiled)
                strMissing += std::string(strName.begin(), strName.end()) + "\n";
        }
        return strMissing;
    }

private:
    RunLeg m_leg;
    Velnor::VNVirtualMachine *m_pMachine = nullptr;
    Velnor::VNContext *m_pContext = nullptr;
    NXSKovara2::StandardVM *m_pVM = nullptr;
    std::vector<Velnor::VNScript *> m_scripts;
};

} // namespace VelnorTest
