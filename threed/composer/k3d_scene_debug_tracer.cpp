// Script parse errors to the editor host: the structured report and the text.
#include "threed/composer/k3d_scene_debug_tracer.h"

#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_string_parser.h"

#include <string>

namespace KovaraGL {

void K3DSceneDebugTracer::OnError(KSystem::KStringParser *pParser, const wchar_t *pwszMessage)
{
    Report(pParser, pwszMessage, true);
}

void K3DSceneDebugTracer::OnWarning(KSystem::KStringParser *pParser, const wchar_t *pwszMessage)
{
    Report(pParser, pwszMessage, false);
}

void K3DSceneDebugTracer::Report(KSystem::KStringParser *pParser, const wchar_t *pwszMessage, bool fError)
{
    if (m_pTarget == nullptr)
        return;
    const std::wstring strMessage(pwszMessage != nullptr ? pwszMessage : L"");
    KSystem::KString strLine;
    int nColumn = pParser != nullptr ? (int)pParser->GetIndex() : 0;
    const int nLine = pParser != nullptr ? pParser->GetLineInfo(strLine, nColumn) : 0;
    // The line text without its line break.
    std::wstring strLineText(strLine.GetBuffer() != nullptr ? strLine.GetBuffer() : L"", strLine.GetLength());
    while (!strLineText.empty() && (strLineText.back() == L'\n' || strLineText.back() == L'\r'))
        strLineText.pop_back();
    const wchar_t *pwszSource = pParser != nullptr && pParser->GetFileName() != nullptr ? pParser->GetFileName() : L"";
    if (fError)
        m_pTarget->ReportErrorAt(strMessage.c_str(), pwszSource, nLine, strLineText.c_str());
    std::wstring strText = (fError ? L"error:" : L"") + strMessage + L"\n";
    if (!strLineText.empty())
        strText += std::wstring(pwszSource) + L"(" + std::to_wstring(nLine) + L"行 " + std::to_wstring(nColumn) +
                   L"桁):" + strLineText + L"\n";
    m_pTarget->OutputText(strText.c_str());
}

} // namespace KovaraGL
