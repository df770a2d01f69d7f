// The composition document: loading plain XML files and archives, imports,
// the composition table, and the document's file look-up.
#include "threed/composer/k3d_scene_composer.h"

#include "codec/kgl_archive_file.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_url_opener.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"

#include <algorithm>
#include <cwctype>
#include <string>

namespace KovaraGL {

namespace {

const int openReadShared = KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead;
const wchar_t kDefaultEntry[] = L"__default.xmlprs";

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// A path with "/" read as "\".
KSystem::KString BackslashPath(const wchar_t *pwszPath)
{
    std::wstring text(pwszPath != nullptr ? pwszPath : L"");
    std::replace(text.begin(), text.end(), L'/', L'\\');
    return KSystem::KString(text.c_str());
}

// Whether the path names a URL scheme ("http://host/a.xml", or
// "http:\\\\host\\a.xml" as the backslash and normalising steps leave it):
// two letters or more, a colon and two separators (a drive letter is one).
bool IsUrl(const KSystem::KString &strPath)
{
    const wchar_t *p = strPath.GetBuffer() != nullptr ? strPath.GetBuffer() : L"";
    // The tests run left to right and stop at the terminator, so a short text such as "ab:" is not
    // read past its end. "C:\" gives n = 1 and is no URL.
    size_t n = 0;
    while (iswalpha(p[n]))
        ++n;
    return n >= 2 && p[n] == L':' && IsSeparator(p[n + 1]) && IsSeparator(p[n + 2]);
}

// A URL path in its form for the scheme dispatcher (forward slashes); any
// other path as it is.
KSystem::KString UrlForm(const KSystem::KString &strPath)
{
    if (!IsUrl(strPath))
        return strPath;
    // Paths are turned to backslashes before they are joined and normalised, so a URL must be
    // turned back before it is opened, compared with a prefix or used as an import's key.
    std::wstring text(strPath.GetBuffer());
    std::replace(text.begin(), text.end(), L'\\', L'/');
    return KSystem::KString(text.c_str());
}

bool IsRootedOrDrive(const KSystem::KString &strPath)
{
    return (strPath.GetLength() != 0 && IsSeparator(strPath.CharCodeAt(0))) ||
           strPath.GetFileDrivePart().GetLength() != 0;
}

// The environment, the URL-scheme dispatcher and, when allowed, the plain
// file.
KSystem::KFileInterface *OpenThroughChain(const wchar_t *pwszPath, bool fPlainFile)
{
    // With fPlainFile set, KSystem::OpenFile takes the whole request. Otherwise only the default
    // environment and then the URL opener are asked, and null means that neither had the file.
    if (fPlainFile)
        return KSystem::OpenFile(pwszPath, openReadShared);
    if (KSystem::KEnvironmentInterface *pEnvironment = KSystem::KEnvironmentInterface::GetDefault())
        if (KSystem::KFileInterface *pFile = pEnvironment->OpenFile(pwszPath, openReadShared))
            return pFile;
    return KSystem::g_pURLOpener != nullptr ? KSystem::g_pURLOpener->OpenFile(pwszPath, openReadShared) : nullptr;
}

} // namespace

KSystem::KString k3dFolderOfPath(const wchar_t *pwszPath)
{
    KSystem::KString strFolder = BackslashPath(pwszPath).GetFileDirectoryPart();
    // Trailing separators go one at a time, so "a\b\" becomes "a\b" and a lone "\" becomes empty.
    while (strFolder.GetLength() != 0 && IsSeparator(strFolder.CharLastCodeAt(0)))
        strFolder.SetString(strFolder.GetBuffer(), (int)strFolder.GetLength() - 1);
    return strFolder;
}

K3DSceneComposer::K3DSceneComposer(K3DCompositionManager *pManager)
    : m_pManager(pManager), m_nImportReferences(1), m_pAssets(new ResourceAssets), m_pCurrentFile(nullptr),
      m_bTrusted(true), m_bReadArchive(false)
{
    m_pAssets->SetComposer(this);
}

K3DSceneComposer::~K3DSceneComposer()
{
    Clear();
    delete m_pAssets;
}

void K3DSceneComposer::Clear()
{
    // The assets are cleared first, while the imported composers whose assets Import attached
    // still exist.
    m_pAssets->Clear();
    m_styles.clear();
    // The table owns its infos through plain pointers, so erasing entries alone would leak them.
    for (CompositionEntry &entry : m_compositions)
        delete entry.m_pInfo;
    m_compositions.clear();
    // The entries hand their composers back to the cache.
    std::vector<ImportEntry *> imports;
    // The list is emptied before the entries are deleted, so while their destructors call the
    // manager this document no longer lists any of them.
    imports.swap(m_imports);
    for (ImportEntry *pEntry : imports)
        delete pEntry;
}

// Loading -------------------------------------------------------------------------------

int K3DSceneComposer::LoadFile(const wchar_t *pwszPath)
{
    KSystem::KFileInterface *pFile = KSystem::OpenFile(pwszPath, openReadShared);
    if (pFile == nullptr)
        return 1;
    // The flag is only ever lowered here: once a path fails the origin check, a later LoadFile on
    // the same composer does not raise it again. It must be settled before LoadFromFile, because
    // imports are opened during the read and depend on it.
    if (m_pManager != nullptr && !m_pManager->IsTrustedOrigin(pwszPath))
        m_bTrusted = false;
    m_bReadArchive = false;
    const int nResult = LoadFromFile(pFile, k3dFolderOfPath(pwszPath).GetTerminatedText());
    delete pFile;
    // The archive's path is kept only after a successful load from an archive; a plain document or
    // a failure clears it.
    m_strSourceArchive.SetString(nResult == 0 && m_bReadArchive ? pwszPath : L"");
    return nResult;
}

int K3DSceneComposer::LoadFromFile(KSystem::KFileInterface *pFile, const wchar_t *pwszBaseDir)
{
    if (pFile == nullptr)
        return 1;
    // A stream that cannot seek back (an HTTP download) is read whole
    // first: telling an archive from a plain document reads its start.
    KSystem::KSmartBuffer whole;
    if (!pFile->IsSeekable())
    {
        whole.ReadFromStream(*pFile->GetInputStream(), -1);
        pFile = &whole;
    }
    KSystem::KFileInterface *pOuterFile = m_pCurrentFile;
    // The document may begin at a position other than 0, so the seek after the archive probe
    // returns here and not to the file's start.
    const uint64_t nStart = pFile->GetPosition();
    KSystem::KXMLDocument document;
    int nResult = 0;
    Qorda::KGLArchiveFile archive;
    if (archive.Open(pFile, false, KSystem::KFileOpener::openRead, nullptr) == 0)
    {
        if (archive.OpenEntry(kDefaultEntry, nullptr, 0) != 0)
        {
            // A file that opens as an archive but lacks the default entry fails outright; it is
            // not tried again as plain XML. m_pCurrentFile has not been changed yet, so nothing
            // needs restoring.
            archive.Close();
            return 1;
        }
        nResult = document.ReadDocument(archive, &document);
        archive.CloseEntry();
        m_bReadArchive = true;
        if (nResult == 0)
        {
            // While ReadXML runs, OpenAssetFile looks in this archive first. The archive is a
            // local object, so the script source must be removed and m_pCurrentFile restored
            // before it goes out of scope.
            m_pCurrentFile = &archive;
            if (m_pManager != nullptr)
                m_pManager->AddScriptSource(&archive);
            // No base folder is passed for an archive, so the document's asset base stays as
            // written and is not joined to the folder the archive lies in.
            nResult = ReadXML(&document, nullptr);
            if (m_pManager != nullptr)
                m_pManager->RemoveScriptSource(&archive);
        }
        archive.Close();
    }
    else
    {
        pFile->Seek((int64_t)nStart, 0);
        nResult = document.ReadDocument(*pFile, &document);
        if (nResult == 0)
        {
            // Unlike an archive, a plain file does not displace a current file that is already
            // set.
            if (m_pCurrentFile == nullptr)
                m_pCurrentFile = pFile;
            if (m_pManager != nullptr)
                m_pManager->AddScriptSource(pFile);
            nResult = ReadXML(&document, pwszBaseDir);
            if (m_pManager != nullptr)
                m_pManager->RemoveScriptSource(pFile);
        }
    }
    // Restoring the previous value keeps m_pCurrentFile from pointing at the archive, the memory
    // copy or the caller's file after this call.
    m_pCurrentFile = pOuterFile;
    return nResult;
}

int K3DSceneComposer::ReadXML(KSystem::KXMLDocument *pElement, const wchar_t *pwszBaseDir)
{
    // Clearing comes before any check, so a null or unsuitable element leaves the document empty
    // rather than with its old content.
    Clear();
    if (pElement == nullptr)
        return 1;
    KSystem::KXMLDocument *pScene = pElement;
    // An element passed in must itself be the scene; for any other node, such as a whole document,
    // the scene is looked up among its children.
    if (pElement->GetNodeType() != KSystem::KXMLDocument::nodeElement)
        pScene = pElement->GetChild(L"scene");
    if (pScene == nullptr || !(pScene->GetTag() == L"scene"))
        return 1;

    KSystem::KString strBase = BackslashPath(
        pScene->GetAttrString(L"assets_base_dir", m_strAssetsBaseDir.GetTerminatedText()).GetTerminatedText());
    // The base has to be settled before the imports are read, since Import resolves each source
    // against m_strAssetsBaseDir.
    if (pwszBaseDir != nullptr)
        strBase = KSystem::KString(pwszBaseDir).OffsetFilePath(strBase);
    strBase.NormalizeFilePath();
    m_strAssetsBaseDir = strBase;

    if (KSystem::KXMLDocument *pImports = pScene->GetChild(L"imports"))
        for (uint32_t i = 0; i < pImports->GetChildCount(); ++i)
        {
            KSystem::KXMLDocument *pImport = pImports->GetChildAt(i);
            if (pImport->GetNodeType() != KSystem::KXMLDocument::nodeElement || !(pImport->GetTag() == L"import"))
                continue;
            KSystem::KString strSource = pImport->GetAttrString(L"src", L"");
            // A failed import does not fail the document: the result is ignored here and the
            // remaining sections are still read.
            if (strSource.GetLength() != 0)
                Import(strSource.GetTerminatedText());
        }
    if (KSystem::KXMLDocument *pStyles = pScene->GetChild(L"styles"))
        for (uint32_t i = 0; i < pStyles->GetChildCount(); ++i)
            if (pStyles->GetChildAt(i)->GetNodeType() == KSystem::KXMLDocument::nodeElement)
                SetStyle(pStyles->GetChildAt(i));
    if (KSystem::KXMLDocument *pCompositions = pScene->GetChild(L"compositions"))
        for (uint32_t i = 0; i < pCompositions->GetChildCount(); ++i)
        {
            KSystem::KXMLDocument *pChild = pCompositions->GetChildAt(i);
            if (pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement || !(pChild->GetTag() == L"composition"))
                continue;
            CompositionInfo *pInfo = new CompositionInfo;
            pInfo->ReadXML(pChild);
            // The table takes ownership of pInfo. A missing id is stored as the empty string.
            AddCompositionInfo(pChild->GetAttrString(L"id", L"").GetTerminatedText(), pInfo);
        }
    if (KSystem::KXMLDocument *pAssets = pScene->GetChild(L"assets"))
        ReadAssetsXML(m_pAssets, pAssets, L"");
    return 0;
}

// Imports -------------------------------------------------------------------------------

void K3DSceneComposer::ReportPath(const wchar_t *pwszPattern, const wchar_t *pwszPath)
{
    // The path is spliced in as text and not used as a format, so percent signs inside it are left
    // alone. Only the first "%s" is replaced.
    std::wstring text(pwszPattern);
    const size_t at = text.find(L"%s");
    if (at != std::wstring::npos)
        text.replace(at, 2, pwszPath != nullptr ? pwszPath : L"");
    ReportError(text.c_str(), nullptr, 0, nullptr);
}

int K3DSceneComposer::Import(const wchar_t *pwszSource)
{
    KSystem::KString strSource = BackslashPath(pwszSource);
    KSystem::KString strPath = m_strAssetsBaseDir.OffsetFilePath(strSource);
    strPath.NormalizeFilePath();
    strPath = UrlForm(strPath);
    ImportEntry *pEntry = new ImportEntry(m_pManager, nullptr);
    pEntry->SetPath(strPath.GetTerminatedText());
    // The entry is listed before any check, so an import that fails stays in m_imports with its
    // path but no composer. This is why users of the list test GetComposer for null, and why
    // ReloadImports can try the entry again.
    m_imports.push_back(pEntry);

    // An untrusted document reaches no file outside its own base.
    if (!m_bTrusted)
    {
        const KSystem::KString strPrefix = UrlForm(m_strAssetsBaseDir.OffsetFilePath(L""));
        // All three conditions must hold. The search for ".." is a plain substring test, so a name
        // like "a..b.xml" is refused too. Both sides of the prefix comparison go through UrlForm,
        // otherwise their slashes would differ for a URL.
        const bool fInside = !IsRootedOrDrive(strSource) && strSource.Find(L"..") < 0 &&
                             strPath.Left((int)strPrefix.GetLength()) == strPrefix;
        if (!fInside)
        {
            ReportPath(L"インポートのパスが文書の外を指しています '%s'", strSource.GetTerminatedText());
            return 1;
        }
    }
    if (m_pManager == nullptr)
        return 1;
    // An import already in this manager's cache, or in its parent's, skips the cycle and depth
    // checks, as these matter only when a document has to be read anew.
    if (m_pManager->FindCachedImport(strPath.GetTerminatedText()) == nullptr &&
        (m_pManager->GetParent() == nullptr ||
         m_pManager->GetParent()->FindCachedImport(strPath.GetTerminatedText()) == nullptr))
    {
        if (m_pManager->IsImportLoading(strPath.GetTerminatedText()))
        {
            ReportPath(L"インポートが循環しています '%s'", strPath.GetTerminatedText());
            return 1;
        }
        // The depth is checked before loading, so a manager already at maxImportDepth starts no
        // further import.
        if (m_pManager->GetImportDepth() >= (uint32_t)maxImportDepth)
        {
            ReportPath(L"インポートが深すぎます '%s'", strPath.GetTerminatedText());
            return 1;
        }
    }
    // The file is opened by the source as written, not by the resolved path, so that the file
    // being read can find it among its own entries or neighbours. The resolved path serves as the
    // key for the cache and the cycle check.
    KSystem::KFileInterface *pFile = OpenAssetFile(strSource.GetTerminatedText());
    if (pFile == nullptr)
        return 1;
    // The composer's own flag is passed on with the import. The stream still belongs to this
    // method, which deletes it once LoadImport returns, whatever the result.
    K3DSceneComposer *pComposer = m_pManager->LoadImport(strPath.GetTerminatedText(), pFile, m_bTrusted);
    delete pFile;
    if (pComposer == nullptr)
        return 1;
    // From here on the entry answers for the composer and hands it back to the manager when
    // released or deleted.
    pEntry->Adopt(pComposer);
    m_pAssets->AttachAssets(&pComposer->GetAssets());
    return 0;
}

int K3DSceneComposer::ReloadImports()
{
    // All entries let go before any is loaded again, so no hold from before the reload remains in
    // this document. The assets are detached first, because after Release the composer must no
    // longer be used.
    for (ImportEntry *pEntry : m_imports)
        if (K3DSceneComposer *pComposer = pEntry->GetComposer())
        {
            m_pAssets->DetachAssets(&pComposer->GetAssets());
            pEntry->Release();
        }
    // An entry whose Load fails stays in the list without a composer and attaches nothing; the
    // result is 0 either way.
    for (ImportEntry *pEntry : m_imports)
        if (pEntry->Load(this) == 0)
            m_pAssets->AttachAssets(&pEntry->GetComposer()->GetAssets());
    return 0;
}

void K3DSceneComposer::RemoveImport(uint32_t nIndex)
{
    if (nIndex >= m_imports.size())
        return;
    ImportEntry *pEntry = m_imports[nIndex];
    // Detaching must precede the delete, since the entry's destructor gives the composer back to
    // the manager.
    if (K3DSceneComposer *pComposer = pEntry->GetComposer())
        m_pAssets->DetachAssets(&pComposer->GetAssets());
    m_imports.erase(m_imports.begin() + (ptrdiff_t)nIndex);
    delete pEntry;
}

KSystem::KFileInterface *K3DSceneComposer::OpenAssetFile(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr || *pwszPath == 0)
        return nullptr;
    KSystem::KString strPath = BackslashPath(pwszPath);
    // A URL (an import's full path) opens through the scheme chain; an
    // untrusted document's only inside its own base.
    if (IsUrl(strPath))
    {
        KSystem::KString strUrl = UrlForm(strPath);
        const KSystem::KString strPrefix = UrlForm(m_strAssetsBaseDir.OffsetFilePath(L""));
        if (!m_bTrusted && (strUrl.Find(L"..") >= 0 || !(strUrl.Left((int)strPrefix.GetLength()) == strPrefix)))
            return nullptr;
        // A URL gets this one attempt; the current file and the bare-name fallbacks below are for
        // other paths.
        return KSystem::OpenFile(strUrl.GetTerminatedText(), openReadShared);
    }
    // An untrusted document names its own files only.
    if (!m_bTrusted && (IsRootedOrDrive(strPath) || strPath.Find(L"..") >= 0))
        return nullptr;
    KSystem::KString strName(strPath.GetFileNamePart());
    // When the path has a folder part, the bare name is a second chance: "tex\a.png" is tried
    // first as written and then as "a.png". For a path that is only a name this would repeat the
    // same attempt.
    const bool fNameDiffers = !(strName == strPath.GetBuffer()) && strName.GetLength() != 0;

    // The file being read opens its own neighbours: the archive's entries,
    // a plain file's folder.  Any other file's opener is the general chain,
    // whose plain-file attempt an untrusted document does not get.
    if (m_pCurrentFile != nullptr &&
        (m_bTrusted || KSystem::TypedCast<Qorda::KGLArchiveFile>(m_pCurrentFile) != nullptr ||
         KSystem::TypedCast<KSystem::KFile>(m_pCurrentFile) != nullptr))
    {
        if (KSystem::KFileInterface *pFile = m_pCurrentFile->OpenFile(strPath.GetTerminatedText(), openReadShared))
            return pFile;
        if (fNameDiffers)
            if (KSystem::KFileInterface *pFile = m_pCurrentFile->OpenFile(strName.GetTerminatedText(), openReadShared))
                return pFile;
    }
    // The order decides which of several files with the same name wins: the current file, then the
    // asset base, then the general chain with the path and at last with the bare name.
    KSystem::KString strFull = m_strAssetsBaseDir.OffsetFilePath(strPath);
    strFull.NormalizeFilePath();
    strFull = UrlForm(strFull);
    if (KSystem::KFileInterface *pFile = KSystem::OpenFile(strFull.GetTerminatedText(), openReadShared))
        return pFile;
    if (KSystem::KFileInterface *pFile = OpenThroughChain(strPath.GetTerminatedText(), m_bTrusted))
        return pFile;
    if (fNameDiffers)
        return OpenThroughChain(strName.GetTerminatedText(), m_bTrusted);
    return nullptr;
}

// Compositions --------------------------------------------------------------------------

size_t K3DSceneComposer::LowerBoundComposition(const wchar_t *pwszId) const
{
    // The binary search relies on m_compositions being sorted by CompareTypeWords, so insertion
    // and look-up must both go through this method. The result may equal the table's size and must
    // be checked before use.
    auto it =
        std::lower_bound(m_compositions.begin(), m_compositions.end(), pwszId,
                         [](const CompositionEntry &entry, const wchar_t *pwszKey) {
                             return K3DCompositionManager::CompareTypeWords(entry.m_strId.GetBuffer(), pwszKey) < 0;
                         });
    return (size_t)(it - m_compositions.begin());
}

void K3DSceneComposer::AddCompositionInfo(const wchar_t *pwszId, CompositionInfo *pInfo)
{
    if (pInfo == nullptr)
        return;
    const wchar_t *pwszKey = pwszId != nullptr ? pwszId : L"";
    // A duplicate id is accepted and goes in front of the existing one. After adding "a" twice the
    // newer info is at the lower index, is the one found, and hides the older until it is removed.
    // Inserting also shifts later indices.
    m_compositions.insert(m_compositions.begin() + (ptrdiff_t)LowerBoundComposition(pwszKey),
                          CompositionEntry{KSystem::KString(pwszKey), pInfo});
}

K3DSceneComposer::Composition *K3DSceneComposer::CreateComposition(CompositionInfo *pInfo, Composition *pParent,
                                                                   int nNested)
{
    if (pInfo == nullptr)
        return nullptr;
    // A composition that contains itself, directly or through others, would be created without
    // end. Walking up the parents and comparing infos stops this with a null result.
    for (Composition *pEnclosing = pParent; pEnclosing != nullptr; pEnclosing = pEnclosing->GetParent())
        if (pEnclosing->GetInfo() == pInfo)
            return nullptr;
    Composition *pComposition = new Composition(this, pInfo, pParent, nNested);
    if (pComposition == nullptr)
        return nullptr;
    // The new composition is the root of its own item tree, hence passed twice. Its content is
    // read before controllers are attached and the initial state applied, as both act on what was
    // read. The caller receives the only pointer to it held here.
    pComposition->ReadXML(this, pComposition, pComposition, &pInfo->GetSpaceElement());
    pComposition->AttachControllers(static_cast<ItemSerializer *>(pComposition), 2);
    pComposition->ApplyInitialState();
    return pComposition;
}

K3DSceneComposer::CompositionInfo *K3DSceneComposer::FindCompositionInfo(const wchar_t *pwszId, bool fSearchImports)
{
    const wchar_t *pwszKey = pwszId != nullptr ? pwszId : L"";
    const size_t index = LowerBoundComposition(pwszKey);
    // The lower bound is merely the first id not less than the key, so equality still has to be
    // tested.
    if (index < m_compositions.size() && m_compositions[index].m_strId == pwszKey)
        return m_compositions[index].m_pInfo;
    // The document's own table wins over imports, and earlier imports win over later ones. Passing
    // false keeps the search one level deep: compositions of an import's own imports are not
    // found.
    if (fSearchImports)
        for (ImportEntry *pEntry : m_imports)
            if (K3DSceneComposer *pComposer = pEntry->GetComposer())
                if (CompositionInfo *pInfo = pComposer->FindCompositionInfo(pwszKey, false))
                    return pInfo;
    return nullptr;
}

void K3DSceneComposer::EnumerateCompositionIds(std::vector<KSystem::KString> &ids, bool fIncludeImports)
{
    for (const CompositionEntry &entry : m_compositions)
        ids.push_back(entry.m_strId);
    if (fIncludeImports)
        for (ImportEntry *pEntry : m_imports)
            if (K3DSceneComposer *pComposer = pEntry->GetComposer())
                pComposer->EnumerateCompositionIds(ids, false);
}

K3DSceneComposer::CompositionInfo *K3DSceneComposer::GetCompositionInfoAt(uint32_t nIndex) const
{
    return nIndex < m_compositions.size() ? m_compositions[nIndex].m_pInfo : nullptr;
}

const wchar_t *K3DSceneComposer::GetCompositionIdAt(uint32_t nIndex) const
{
    // The text belongs to the table entry, so the pointer must not be kept across adding or
    // removing compositions.
    return nIndex < m_compositions.size() ? m_compositions[nIndex].m_strId.GetBuffer() : nullptr;
}

int K3DSceneComposer::IndexOfCompositionInfo(const CompositionInfo *pInfo) const
{
    // The table is ordered by id and not by pointer, so this search is linear.
    for (size_t i = 0; i < m_compositions.size(); ++i)
        if (m_compositions[i].m_pInfo == pInfo)
            return (int)i;
    return -1;
}

void K3DSceneComposer::RemoveCompositionInfo(const wchar_t *pwszId)
{
    const wchar_t *pwszKey = pwszId != nullptr ? pwszId : L"";
    const size_t index = LowerBoundComposition(pwszKey);
    if (index >= m_compositions.size() || !(m_compositions[index].m_strId == pwszKey))
        return;
    // The info is destroyed with its entry, so pointers obtained earlier from FindCompositionInfo
    // or GetCompositionInfoAt become invalid. With duplicate ids only the first is removed and the
    // next one becomes visible.
    delete m_compositions[index].m_pInfo;
    m_compositions.erase(m_compositions.begin() + (ptrdiff_t)index);
}

// Import entries ------------------------------------------------------------------------

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::ImportEntry, NSLObject)

K3DSceneComposer::ImportEntry::ImportEntry(K3DCompositionManager *pManager, K3DSceneComposer *pComposer)
    : m_pManager(pManager), m_pComposer(pComposer)
{}

K3DSceneComposer::ImportEntry::~ImportEntry()
{
    Release();
}

void K3DSceneComposer::ImportEntry::Release()
{
    // The member is nulled before the manager is called, so the composer is handed back once even
    // if Release runs again, as it does in the destructor after an explicit call.
    K3DSceneComposer *pComposer = m_pComposer;
    m_pComposer = nullptr;
    if (pComposer != nullptr && m_pManager != nullptr)
        m_pManager->ReleaseImport(pComposer);
}

int K3DSceneComposer::ImportEntry::Load(K3DSceneComposer *pDocument)
{
    // The old composer goes first, so after any failure below the entry holds none rather than an
    // outdated one.
    Release();
    if (pDocument == nullptr || m_pManager == nullptr)
        return 1;
    // The document opens the file, so its own rules on paths and its asset base apply to a reload
    // too.
    KSystem::KFileInterface *pFile = pDocument->OpenAssetFile(m_strPath.GetBuffer());
    if (pFile == nullptr)
        return 1;
    m_pComposer = m_pManager->LoadImport(m_strPath.GetBuffer(), pFile, pDocument->IsTrusted());
    delete pFile;
    return m_pComposer != nullptr ? 0 : 1;
}

} // namespace KovaraGL
