// The installer script of KGLInstallerApplication: compiled under the name
// "<inline>", given the class "Installer" and run by its main().
#include "apps/kgl_installer_application.h"

#include "apps/vn_installer_class.h"
#include "common/kovara/ksys_parser_error.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_virtual_machine.h"

namespace KovaraGL {

namespace {

// Turns a string without a buffer into L"", so that the calls below get a terminated text.
const wchar_t *Text(const KSystem::KString &str)
{
    return str.GetBuffer() != nullptr ? str.GetBuffer() : L"";
}

} // namespace

void KGLInstallerApplication::RunScript()
{
    // The machine is reference counted: this function holds one reference until the Release at its
    // end.
    Velnor::VNVirtualMachine *pMachine = new Velnor::VNVirtualMachine();
    pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
    KSystem::KParserErrorLogger errors;
    // The script runs only when it compiled without a logged error; otherwise control goes
    // straight to the reporting below.
    if (pMachine->LoadInlineScript(Text(m_strScript), 0, &errors) != nullptr && errors.GetErrorCount() == 0)
    {
        // Registered before main is called, because the script reaches this application through
        // it.
        pMachine->RegisterClass(new VNInstallerClass(pMachine->GetBuiltinClass(Velnor::VNContext::classClass), this));
        pMachine->DefinePendingClasses();
        Velnor::VNContext *pContext = new Velnor::VNContext(pMachine);
        Velnor::VNObject *pMain = pMachine->GetMember(pContext, L"main");
        Velnor::VNFunctionObject *pFunction =
            pMain != nullptr ? KSystem::TypedCast<Velnor::VNFunctionObject>(pMain->Dereference()) : nullptr;
        // When main is missing or is not a function, nothing is called and no error is added here.
        if (pFunction != nullptr)
            pContext->ReleaseObject(pContext->CallFunctionReporting(pFunction, nullptr, nullptr, 0, &errors));
        pContext->ReleaseObject(pMain);
        delete pContext;
    }
    // Parse errors are in the machine's list, a raised exception in the
    // logger.
    if (pMachine->GetErrorCount() != 0)
    {
        // Only the first error is shown, and the machine's list comes before the logger's.
        const Velnor::VNErrorRecord *pError = pMachine->GetErrorAt(0);
        ShowScriptError(Text(pError->m_strMessage), pError->m_nLine, Text(pError->m_strLineText));
    }
    else if (errors.GetErrorCount() != 0)
    {
        const KSystem::KParserErrorLogger::ErrorRecord *pError = errors.GetErrorAt(0);
        ShowScriptError(Text(pError->strMessage), pError->nLine, Text(pError->strLineText));
    }
    // Must follow the error boxes, which still read the records obtained from the machine.
    pMachine->ClearClasses();
    Velnor::VNObject::Release(pMachine);
}

} // namespace KovaraGL
