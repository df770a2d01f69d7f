// The machine's loaded scripts: finding, reading, parsing, registering and
// running script files and texts.  Parses are serialised by the machine's
// lock (which guards the parsing context); the script table is guarded by
// the engine-wide lock, and the two are never held together.
#include "velnor/vn_virtual_machine.h"

#include "base/nsl_heap.h"
#include "base/nsl_result.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_parser_error.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_context.h"
#include "velnor/vn_source_parser.h"
#include "win32/kovara/ksys_critical_section.h"

namespace Velnor {

void *VNVirtualMachine::ScriptEntry::operator new(size_t nSize) noexcept
{
    return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
}

void VNVirtualMachine::ScriptEntry::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

KSystem::KString VNVirtualMachine::NormalizeScriptName(const wchar_t *pwszName)
{
    KSystem::KString strName;
    if (pwszName == nullptr)
        return strName;
    const wchar_t *pwszBase = pwszName;
    for (const wchar_t *p = pwszName; *p != 0; p++)
    {
        if (*p == L'\\' || *p == L'/')
            pwszBase = p + 1;
    }
    strName = pwszBase;
    wchar_t *pwsz = strName.GetBuffer();
    for (uint32_t i = 0; pwsz != nullptr && i < strName.GetLength(); i++)
    {
        if (pwsz[i] >= L'A' && pwsz[i] <= L'Z')
            pwsz[i] = (wchar_t)(pwsz[i] - L'A' + L'a');
    }
    return strName;
}

int VNVirtualMachine::FindScriptIndex(const KSystem::KString &strName) const
{
    int lo = 0;
    int hi = (int)m_arrayScripts.GetLength() - 1;
    while (lo <= hi)
    {
        int mid = (lo + hi) >> 1;
        const KSystem::KString &strEntry = m_arrayScripts[(uint32_t)mid]->m_strName;
        int c = VNMemberTable::CompareNames(strEntry.GetBuffer(), (int)strEntry.GetLength(), strName.GetBuffer(),
                                            (int)strName.GetLength());
        if (c == 0)
            return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -lo - 1;
}

VNScript *VNVirtualMachine::FindScript(const wchar_t *pwszName)
{
    KSystem::KString strName = NormalizeScriptName(pwszName);
    KSystem::KCriticalSectionLock lock(KSystem::CreateGlobalCriticalSection());
    int nIndex = FindScriptIndex(strName);
    return nIndex >= 0 ? m_arrayScripts[(uint32_t)nIndex]->m_pScript : nullptr;
}

uint32_t VNVirtualMachine::GetScriptCount()
{
    KSystem::KCriticalSectionLock lock(KSystem::CreateGlobalCriticalSection());
    return m_arrayScripts.GetLength();
}

VNScript *VNVirtualMachine::ParseScript(VNContext *pContext, const wchar_t *pwszText, const wchar_t *pwszName)
{
    if (pwszText == nullptr)
        pwszText = L"";
    return ParseScriptBuffer(pContext, pwszText, (uint32_t)KSystem::KString::TextLength(pwszText), pwszName);
}

VNScript *VNVirtualMachine::ParseScriptBuffer(VNContext *pContext, const wchar_t *pwszText, uint32_t nLength,
                                              const wchar_t *pwszName)
{
    if (pContext == nullptr)
        return nullptr;
    VNScript *pScript = new VNScript();
    if (pScript == nullptr)
        return nullptr;
    pScript->SetDebugMode(m_fDebug != 0);
    pScript->SetFileName(pwszName);
    KSystem::KParserErrorLogger logger;
    VNContext *pParseContext = LockMachine();
    pScript->ParseBuffer(pParseContext != nullptr ? pParseContext : pContext, pwszText, nLength, &logger);
    UnlockMachine();
    AddErrorsFrom(&logger, pwszName);
    if (logger.GetErrorCount() != 0)
    {
        delete pScript;
        return nullptr;
    }

    // Registered before its top level runs, so that an import of this
    // script from its own top level finds it and loads nothing.
    bool bRegistered = false;
    KSystem::KString strName = NormalizeScriptName(pwszName);
    {
        KSystem::KCriticalSectionLock lock(KSystem::CreateGlobalCriticalSection());
        int nIndex = FindScriptIndex(strName);
        if (nIndex >= 0)
        {
            VNScript *pSuperseded = m_arrayScripts[(uint32_t)nIndex]->m_pScript;
            m_arrayScripts[(uint32_t)nIndex]->m_pScript = pScript;
            bRegistered = true;
            if (pSuperseded != nullptr)
                m_arraySuperseded.Add(pSuperseded);
        }
        else
        {
            ScriptEntry *pEntry = new ScriptEntry;
            if (pEntry != nullptr)
            {
                pEntry->m_strName = strName;
                pEntry->m_pScript = pScript;
                if (m_arrayScripts.InsertAt((uint32_t)(-nIndex - 1), pEntry) >= 0)
                    bRegistered = true;
                else
                    delete pEntry;
            }
        }
    }
    // Without room for an entry the new script is dropped; an old script
    // that could not be parked is left alive rather than deleted under code
    // that may still run.
    if (!bRegistered)
    {
        delete pScript;
        return nullptr;
    }

    VNCodeStream stream(pScript);
    AddRef();
    const uint32_t nEntryFrames = pContext->GetFrameCount();
    const uint32_t nEntryRefused = pContext->GetTopRefusals();
    void *pSavedNode = pContext->GetCurrentNode();
    pContext->PushFrame(nullptr, this, 0, true, nullptr);
    try
    {
        pContext->ExecuteStatements(stream, nullptr);
    }
    catch (...)
    {
        // A C++ exception out of a host function in the script's top-level
        // statements: the frames go and the current place leaves the script
        // (which stays registered), before the exception goes on to the host.
        pContext->PopPushesSince(nEntryFrames, nEntryRefused);
        pContext->m_pCurrentNode = pSavedNode;
        throw;
    }
    pContext->PopFrame();
    return pScript;
}

VNScript *VNVirtualMachine::LoadScript(VNContext *pContext, const wchar_t *pwszPath)
{
    if (pContext == nullptr || pwszPath == nullptr)
        return nullptr;
    KSystem::KFileInterface *pFile = OpenScriptFile(pwszPath);
    if (pFile == nullptr)
    {
        KSystem::KString strMessage;
        strMessage = L"'";
        strMessage.Append(pwszPath);
        strMessage.Append(L"' を開けませんでした");
        KSystem::KString strFile, strLine;
        int32_t nPosition = 0, nLine = 0;
        if (pContext->GetCurrentPosition(strFile, strLine, nPosition, nLine) == 0)
            AddError(strMessage.GetTerminatedText(), strFile.GetTerminatedText(), strLine.GetTerminatedText(), nLine,
                     0);
        else
            AddError(strMessage.GetTerminatedText(), nullptr, nullptr, 0, 0);
        return nullptr;
    }
    KSystem::KArray<char> arrayPath = KSystem::KString(pwszPath).ToMultiByte();
    nslTrace("load Velnor script: '%s'\n", arrayPath.GetLength() != 0 ? arrayPath.GetBuffer() : "");
    VNSourceParser parser;
    int nRead = parser.ReadTextFile(*pFile, KSystem::KStringParser::encodingUnknown);
    delete pFile;
    if (nRead != 0)
    {
        // A file that opened but cannot be read is reported as unreadable
        // rather than run as an empty script.
        AddError(L"ソースファイルを読み込めませんでした", pwszPath, nullptr, 0, 0);
        return nullptr;
    }
    return ParseScriptBuffer(pContext, parser.GetText(), parser.GetLength(), pwszPath);
}

VNScript *VNVirtualMachine::LoadScriptFile(const wchar_t *pwszPath, KSystem::KParserErrorInterface *pErrors)
{
    VNContext *pContext = new VNContext(this);
    if (pContext == nullptr)
        return nullptr;
    VNScript *pScript = LoadScript(pContext, pwszPath);
    if (pScript != nullptr && pErrors != nullptr)
        pContext->ReportPendingException(pErrors);
    delete pContext;
    return pScript;
}

VNScript *VNVirtualMachine::LoadInlineScript(const wchar_t *pwszText, uint32_t, KSystem::KParserErrorInterface *pErrors)
{
    VNContext *pContext = new VNContext(this);
    if (pContext == nullptr)
        return nullptr;
    VNScript *pScript = ParseScript(pContext, pwszText, L"<inline>");
    if (pScript != nullptr && pErrors != nullptr)
        pContext->ReportPendingException(pErrors);
    delete pContext;
    return pScript;
}

void VNVirtualMachine::DeleteSupersededScripts()
{
    // Called when no script runs any more (ClearClasses, destruction).
    for (uint32_t i = 0; i < m_arraySuperseded.GetLength(); i++)
        delete m_arraySuperseded[i];
    m_arraySuperseded.RemoveAll();
}

void VNVirtualMachine::DeleteScripts()
{
    DeleteSupersededScripts();
    for (uint32_t i = 0; i < m_arrayScripts.GetLength(); i++)
    {
        delete m_arrayScripts[i]->m_pScript;
        delete m_arrayScripts[i];
    }
    m_arrayScripts.RemoveAll();
}

} // namespace Velnor
