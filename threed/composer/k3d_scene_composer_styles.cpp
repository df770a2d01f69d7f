// The composition document's style table, its error reports and the
// creation of items and controllers through its manager.
#include "threed/composer/k3d_scene_composer.h"

#include "base/nsl_debug_output.h"
#include "base/nsl_result.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composition_manager.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_object.h"

namespace KovaraGL {

namespace {

// The text in the system code page to the developer trace and the debugger
// output (which the trace hook of tests also sees).
void WriteTraceLine(const KSystem::KString &strLine)
{
    KSystem::KArray<char> bytes = strLine.ToMultiByte();
    if (bytes.GetLength() == 0)
        return;
    // The text goes in as an argument of "%s", so a percent sign in a message or path is not taken
    // for a format.
    nslTrace("%s", bytes.GetBuffer());
    nslWriteDebugOutput(bytes.GetBuffer());
}

} // namespace

// Null without a manager, so callers have to check the result.
K3DSceneComposer::ItemSerializer *K3DSceneComposer::CreateItem(const wchar_t *pwszTypeWord)
{
    return m_pManager != nullptr ? m_pManager->CreateItem(pwszTypeWord) : nullptr;
}

K3DSceneComposer::Controller *K3DSceneComposer::CreateController(const wchar_t *pwszTypeWord)
{
    return m_pManager != nullptr ? m_pManager->CreateController(pwszTypeWord) : nullptr;
}

bool K3DSceneComposer::SetStyle(KSystem::KXMLDocument *pElement)
{
    if (pElement == nullptr)
        return false;
    KSystem::KString *pId = pElement->GetAttribute(L"style_id");
    if (pId == nullptr)
        return false;
    // The table keeps its own copy, and the caller's element stays the caller's. A second style
    // with the same id replaces the first, which ends the life of any pointer FindStyle returned
    // for it.
    m_styles[ComposerText(*pId)] = std::make_unique<KSystem::KXMLDocument>(*pElement);
    return true;
}

// The element found stays owned by the table; null means an unknown or null id.
KSystem::KXMLDocument *K3DSceneComposer::FindStyle(const wchar_t *pwszStyleId) const
{
    if (pwszStyleId == nullptr)
        return nullptr;
    auto it = m_styles.find(pwszStyleId);
    return it != m_styles.end() ? it->second.get() : nullptr;
}

void K3DSceneComposer::ReportError(const wchar_t *pwszMessage, const wchar_t *pwszFile, int nLine,
                                   const wchar_t *pwszExtra)
{
    KSystem::KString strLine;
    const wchar_t *pwszText = pwszMessage != nullptr ? pwszMessage : L"";
    if (pwszFile != nullptr)
        strLine.Format(L"%s(%d):error:%s\n", pwszFile, nLine, pwszText);
    else
        strLine.Format(L"error:%s\n", pwszText);
    WriteTraceLine(strLine);
    if (pwszExtra != nullptr)
    {
        KSystem::KString strExtra;
        strExtra.Format(L">>%s\n", pwszExtra);
        WriteTraceLine(strExtra);
    }
}

// Goes to the debugger output alone, not to the trace, and adds neither a prefix nor a line break.
void K3DSceneComposer::TraceText(const wchar_t *pwszText)
{
    if (pwszText == nullptr)
        return;
    KSystem::KArray<char> bytes = KSystem::KString(pwszText).ToMultiByte();
    if (bytes.GetLength() != 0)
        nslWriteDebugOutput(bytes.GetBuffer());
}

// Turns the context's pending exception into an error report and clears it; without one it does
// nothing.
void K3DSceneComposer::ReportScriptError(Velnor::VNContext *pContext)
{
    if (pContext == nullptr || !pContext->HasException())
        return;
    Velnor::VNObject *pException = pContext->GetException();
    KSystem::KString strMessage;
    // An exception that has no text, or cannot be converted to one, is reported by its class name
    // if it has a class.
    if (!pException->ToString(strMessage) || strMessage.GetLength() == 0)
        if (Velnor::VNClass *pClass = pException->GetClass())
            strMessage = pClass->GetName();
    KSystem::KString strFile, strLine;
    int32_t nPosition = 0, nLine = 0;
    pContext->GetExceptionPosition(strFile, strLine, nPosition, nLine);
    if (strFile.GetLength() == 0)
        ReportError(ComposerText(strMessage), nullptr, 0, nullptr);
    else
        ReportError(ComposerText(strMessage), ComposerText(strFile), nLine, ComposerText(strLine));
    // Comes last, since the message and the position are read from the exception while it is still
    // pending.
    pContext->ClearException();
}

} // namespace KovaraGL
