// Writing the composition document: the "scene" element and plain-file
// saves that replace the old file only once the new one is complete.
#include "threed/composer/k3d_scene_composer.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_url_opener.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition_info.h"

#include <atomic>
#include <string>

namespace KovaraGL {

namespace {

const int openWriteNew =
    KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite | KSystem::KFileOpener::openMakeDirectories;

// The path as the document stores it: made relative to the base dir (at most
// five levels up, else absolute).
KSystem::KString RelativeToBase(const KSystem::KString &strBase, const KSystem::KString &strPath)
{
    KSystem::KString strNormal = strPath;
    strNormal.NormalizeFilePath();
    if (strBase.GetLength() == 0)
        return strNormal;
    return strBase.RelativeFilePath(strNormal.GetBuffer());
}

bool HasScheme(const wchar_t *pwszPath)
{
    return pwszPath != nullptr && std::wcsstr(pwszPath, L"://") != nullptr;
}

} // namespace

int K3DSceneComposer::WriteXML(KSystem::KXMLDocument *pElement, const wchar_t *pwszBaseDir)
{
    if (pElement == nullptr)
        return 1;
    pElement->SetTag(L"scene");
    KSystem::KString strBase = m_strAssetsBaseDir;
    strBase.NormalizeFilePath();
    const KSystem::KString strStored =
        pwszBaseDir != nullptr ? RelativeToBase(KSystem::KString(pwszBaseDir), strBase) : strBase;
    if (strStored.GetLength() != 0)
        pElement->SetAttribute(L"assets_base_dir", strStored.GetBuffer());

    KSystem::KXMLDocument *pImports = pElement->GetOrAddElement(L"imports");
    for (ImportEntry *pEntry : m_imports)
    {
        KSystem::KString strPath = strBase.OffsetFilePath(pEntry->GetPath());
        KSystem::KXMLDocument *pImport = pImports->CreateNode();
        pImport->SetTag(L"import");
        pImport->SetAttribute(L"src", RelativeToBase(strBase, strPath).GetBuffer());
        pImports->AddChildNode(pImport);
    }

    KSystem::KXMLDocument *pAssets = pElement->GetOrAddElement(L"assets");
    for (uint32_t i = 0; i < m_pAssets->GetRecordCount(); ++i)
    {
        ResourceContainer *pRecord = m_pAssets->GetRecordAt(i);
        if (pRecord == nullptr || pRecord->GetKind().GetLength() == 0)
            continue;
        if (pRecord->GetProcedure() != nullptr)
            pRecord->WriteProcedureXML();
        KSystem::KXMLDocument *pAsset = pAssets->CreateNode();
        WriteAssetXML(pAsset, m_pAssets->GetRecordIdAt(i), pRecord);
        pAssets->AddChildNode(pAsset);
    }

    KSystem::KXMLDocument *pStyles = pElement->GetOrAddElement(L"styles");
    for (auto &style : m_styles)
    {
        style.second->SetAttribute(L"style_id", style.first.c_str());
        pStyles->AddChildNode(new KSystem::KXMLDocument(*style.second));
    }

    KSystem::KXMLDocument *pCompositions = pElement->GetOrAddElement(L"compositions");
    for (CompositionEntry &entry : m_compositions)
    {
        KSystem::KXMLDocument *pComposition = pCompositions->CreateNode();
        pComposition->SetTag(L"composition");
        pComposition->SetAttribute(L"id", entry.m_strId.GetBuffer());
        entry.m_pInfo->WriteXML(pComposition);
        pCompositions->AddChildNode(pComposition);
    }
    return 0;
}

void K3DSceneComposer::WriteAssetXML(KSystem::KXMLDocument *pElement, const wchar_t *pwszId,
                                     ResourceContainer *pRecord)
{
    KSystem::KString strBase = m_strAssetsBaseDir;
    strBase.NormalizeFilePath();
    pElement->SetTag(pRecord->GetKind().GetBuffer());
    pElement->SetAttribute(L"id", pwszId);
    if (!(pRecord->GetKind() == L"folder") && pRecord->GetProcedure() == nullptr)
        pElement->SetAttribute(L"src", RelativeToBase(strBase, pRecord->GetSource()).GetBuffer());
    pElement->SetAttribute(L"path", pRecord->GetFolder().GetBuffer());
    KSystem::KXMLDocument &options = pRecord->GetOptions();
    if (!options.IsEmpty())
    {
        KSystem::KXMLDocument *pOptions = new KSystem::KXMLDocument(options);
        pOptions->SetTag(L"options");
        pElement->AddChildNode(pOptions);
    }
}

int K3DSceneComposer::WriteFile(KSystem::KFileInterface *pFile, const wchar_t *pwszBaseDir)
{
    if (pFile == nullptr)
        return 1;
    KSystem::KXMLDocument document;
    const int nResult = WriteXML(&document, pwszBaseDir);
    if (nResult != 0)
        return nResult;
    return document.WriteDocument(*pFile);
}

int K3DSceneComposer::SaveFile(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr || *pwszPath == 0)
        return 1;
    KSystem::KString strFolder = k3dFolderOfPath(pwszPath);
    strFolder.NormalizeFilePath();

    // Saves the environment or a URL scheme takes are theirs to make safe.
    KSystem::KFileInterface *pFile = nullptr;
    if (KSystem::KEnvironmentInterface *pEnvironment = KSystem::KEnvironmentInterface::GetDefault())
        pFile = pEnvironment->OpenFile(pwszPath, openWriteNew);
    if (pFile == nullptr && HasScheme(pwszPath))
        pFile = KSystem::g_defURLOpener.OpenFile(pwszPath, openWriteNew);
    if (pFile != nullptr)
    {
        const int nResult = WriteFile(pFile, strFolder.GetTerminatedText());
        delete pFile;
        return nResult;
    }

    // A plain file: the document goes to a new file beside the target and
    // replaces it once it is complete and closed.
    static std::atomic<uint32_t> s_nSerial{0};
    const std::wstring strTarget(pwszPath);
    const std::wstring strTemporary = strTarget + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
                                      std::to_wstring(++s_nSerial) + L".tmp";
    KSystem::KFile *pPlain = KSystem::KFile::NewOpen(strTemporary.c_str(), openWriteNew);
    if (pPlain == nullptr)
        return 1;
    int nResult = WriteFile(pPlain, strFolder.GetTerminatedText());
    pPlain->Close();
    delete pPlain;
    if (nResult == 0 &&
        !MoveFileExW(strTemporary.c_str(), strTarget.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        nResult = 1;
    if (nResult != 0)
        DeleteFileW(strTemporary.c_str());
    return nResult;
}

} // namespace KovaraGL
