// Writing the composition document: the "scene" element and plain-file
// saves that replace the old file only once the new one is complete.
#include "threed/composer/k3d_scene_composer.h"

#include "base/nsl_win32.h"
#include "codec/kgl_archive_file.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_url_opener.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition_info.h"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <string>
#include <vector>

namespace KovaraGL {

namespace {

// Saves a scene as an XML document, either in a plain file or as the first entry of an archive
// that also holds the assets' data. Both routes build the tree in memory with WriteXML and write
// through a SaveTarget, whose Finish decides whether the old file is replaced. For an archive,
// WriteXML also collects pairs of entry path and asset record; the folder directories are built
// from these pairs, and WriteArchiveFolder then consumes them, clearing a pair's record pointer
// when it takes it. An archive save that had to leave assets out ends with 2 and still replaces
// the target.
const int openWriteNew =
    KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite | KSystem::KFileOpener::openMakeDirectories;

// The path as the document stores it: made relative to the base dir (at most
// five levels up, else absolute).
KSystem::KString RelativeToBase(const KSystem::KString &strBase, const KSystem::KString &strPath)
{
    KSystem::KString strNormal = strPath;
    strNormal.NormalizeFilePath();
    // Without a base there is nothing to be relative to, so the normalised path is stored as it
    // is.
    if (strBase.GetLength() == 0)
        return strNormal;
    return strBase.RelativeFilePath(strNormal.GetBuffer());
}

// Null gives an empty text. Entry paths need this form because SplitBelow cuts only at
// backslashes: "tex/a.png" becomes "tex\a.png" and so lands in the folder "tex".
KSystem::KString BackslashText(const wchar_t *pwszPath)
{
    std::wstring text(pwszPath != nullptr ? pwszPath : L"");
    std::replace(text.begin(), text.end(), L'/', L'\\');
    return KSystem::KString(text.c_str());
}

// ASCII letters folded, as the archive folds its names.
bool SameArchiveName(const wchar_t *a, const wchar_t *b)
{
    for (;; ++a, ++b)
    {
        const wchar_t ca = (*a >= L'A' && *a <= L'Z') ? (wchar_t)(*a + 32) : *a;
        const wchar_t cb = (*b >= L'A' && *b <= L'Z') ? (wchar_t)(*b + 32) : *b;
        // Names of unequal length part here, because the terminator of the shorter differs from
        // the other's character; neither pointer runs past its end.
        if (ca != cb)
            return false;
        if (ca == 0)
            return true;
    }
}

// A file name of the archive's root that no pair and not the document's own
// entry holds: the name, else its stem followed by 1, 2, ... before the
// extension.
KSystem::KString UniqueRootName(const wchar_t *pwszName, const K3DSceneComposer::ArchiveList &pairs)
{
    const std::wstring strName(pwszName != nullptr ? pwszName : L"");
    // The last dot splits the name: "a.b.png" gives the stem "a.b" and the extension ".png", so
    // the next tries are "a.b1.png" and "a.b2.png". Without a dot the number goes at the end.
    const size_t dot = strName.rfind(L'.');
    const std::wstring strStem = dot == std::wstring::npos ? strName : strName.substr(0, dot);
    const std::wstring strExtension = dot == std::wstring::npos ? L"" : strName.substr(dot);
    for (uint32_t n = 0;; ++n)
    {
        const std::wstring strCandidate = n == 0 ? strName : strStem + std::to_wstring(n) + strExtension;
        // The document's entry is not among the pairs, so its name is tested apart; an asset named
        // "__default.xmlprs" comes out as "__default1.xmlprs".
        bool fTaken = SameArchiveName(strCandidate.c_str(), L"__default.xmlprs");
        for (const auto &pair : pairs)
            fTaken = fTaken || SameArchiveName(pair.first.GetBuffer(), strCandidate.c_str());
        if (!fTaken)
            return KSystem::KString(strCandidate.c_str());
    }
}

// Searches for "://" at any position, so a drive path such as "C:\a.xml" has no scheme, and
// neither has null.
bool HasScheme(const wchar_t *pwszPath)
{
    return pwszPath != nullptr && std::wcsstr(pwszPath, L"://") != nullptr;
}

} // namespace

// Fills pElement with the imports, assets, styles and compositions. A non-null pList means an
// archive save: assets_base_dir is left out, since each src is then an entry path, and
// WriteAssetXML appends the assets whose data must be stored. A non-null pwszBaseDir makes
// assets_base_dir relative to that folder; the src values are relative to the assets base in
// either case.
int K3DSceneComposer::WriteXML(KSystem::KXMLDocument *pElement, const wchar_t *pwszBaseDir, ArchiveList *pList)
{
    if (pElement == nullptr)
        return 1;
    pElement->SetTag(L"scene");
    KSystem::KString strBase = m_strAssetsBaseDir;
    strBase.NormalizeFilePath();
    const KSystem::KString strStored =
        pwszBaseDir != nullptr ? RelativeToBase(KSystem::KString(pwszBaseDir), strBase) : strBase;
    if (pList == nullptr && strStored.GetLength() != 0)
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
        // The kind becomes the tag of the asset's element, so a record without one cannot be
        // written.
        if (pRecord == nullptr || pRecord->GetKind().GetLength() == 0)
            continue;
        // Must run before WriteAssetXML, which copies the record's options: a change made to them
        // later would not reach the document.
        if (pRecord->GetProcedure() != nullptr)
            pRecord->WriteProcedureXML();
        KSystem::KXMLDocument *pAsset = pAssets->CreateNode();
        WriteAssetXML(pAsset, m_pAssets->GetRecordIdAt(i), pRecord, pList);
        pAssets->AddChildNode(pAsset);
    }

    KSystem::KXMLDocument *pStyles = pElement->GetOrAddElement(L"styles");
    for (auto &style : m_styles)
    {
        // The map key is the authority for the id; it is written into the stored element before
        // that is copied.
        style.second->SetAttribute(L"style_id", style.first.c_str());
        // The tree gets a copy because m_styles goes on owning its own element through a
        // unique_ptr.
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

// Writes one asset. Folders and assets made by a procedure have no source file, so they get no src
// and no pair in pList. The pair holds a bare pointer to the record, which must therefore outlive
// the archive save.
void K3DSceneComposer::WriteAssetXML(KSystem::KXMLDocument *pElement, const wchar_t *pwszId, ResourceContainer *pRecord,
                                     ArchiveList *pList)
{
    KSystem::KString strBase = m_strAssetsBaseDir;
    strBase.NormalizeFilePath();
    pElement->SetTag(pRecord->GetKind().GetBuffer());
    pElement->SetAttribute(L"id", pwszId);
    if (!(pRecord->GetKind() == L"folder") && pRecord->GetProcedure() == nullptr)
    {
        KSystem::KString strSource = RelativeToBase(strBase, pRecord->GetSource());
        if (pList != nullptr)
        {
            // An entry path has to stay inside the archive, so a colon (drive or scheme), a double
            // backslash or a step to a parent folder rules the source out.
            if (strSource.Find(L":") >= 0 || strSource.Find(L"\\\\") >= 0 || strSource.Find(L"..\\") >= 0 ||
                strSource.Find(L"../") >= 0)
            {
                std::wstring text(L"リソース '");
                text += pwszId != nullptr ? pwszId : L"";
                text += L"' のパスが不正です（'";
                text += strSource.GetBuffer();
                text += L"'）";
                ReportError(text.c_str(), nullptr, 0, nullptr);
                // The save goes on after the report, with the entry moved to the root:
                // "D:\art\wood.png" becomes "wood.png", or "wood1.png" if an earlier pair has that
                // name. The data is still read from the record's own source, which is not changed.
                strSource = UniqueRootName(BackslashText(strSource.GetBuffer()).GetFileNamePart(), *pList);
            }
            strSource = BackslashText(strSource.GetBuffer());
            pList->emplace_back(strSource, pRecord);
        }
        pElement->SetAttribute(L"src", strSource.GetBuffer());
    }
    pElement->SetAttribute(L"path", pRecord->GetFolder().GetBuffer());
    KSystem::KXMLDocument &options = pRecord->GetOptions();
    if (!options.IsEmpty())
    {
        // The copy is retagged, so the record's own options element keeps its tag.
        KSystem::KXMLDocument *pOptions = new KSystem::KXMLDocument(options);
        pOptions->SetTag(L"options");
        pElement->AddChildNode(pOptions);
    }
}

// Writes the document without collecting pairs. The result of WriteDocument is passed on
// unchanged, and SaveFile hands it to Finish.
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

namespace {

// Where a save goes: a file the environment or a URL scheme opened (theirs
// to make safe), or a new plain file beside the target that replaces it in
// Finish.
class SaveTarget
{
public:
    // Tries the environment first, then the URL opener for paths with a scheme, then a new file on
    // disk. The path must not be null, as a std::wstring is built from it; both save methods check
    // that first. If nothing opens, GetFile returns null.
    SaveTarget(const wchar_t *pwszPath, int nExtraFlags) : m_strTarget(pwszPath), m_pFile(nullptr)
    {
        const int nFlags = openWriteNew | nExtraFlags;
        if (KSystem::KEnvironmentInterface *pEnvironment = KSystem::KEnvironmentInterface::GetDefault())
            m_pFile = pEnvironment->OpenFile(pwszPath, nFlags);
        if (m_pFile == nullptr && HasScheme(pwszPath))
            m_pFile = KSystem::g_defURLOpener.OpenFile(pwszPath, nFlags);
        // Returning here leaves m_strTemporary empty, which tells Finish that there is nothing to
        // move or delete.
        if (m_pFile != nullptr)
            return;
        // Process id and counter keep simultaneous saves apart: the first save of "C:\p\s.xml" in
        // process 4120 writes "C:\p\s.xml.4120.1.tmp". Lying beside the target, the file is on the
        // same volume, which MoveFileExW needs here because copying is not allowed by the flags.
        static std::atomic<uint32_t> s_nSerial{0};
        m_strTemporary =
            m_strTarget + L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(++s_nSerial) + L".tmp";
        m_pFile = KSystem::KFile::NewOpen(m_strTemporary.c_str(), nFlags);
    }
    SaveTarget(const SaveTarget &) = delete;
    SaveTarget &operator=(const SaveTarget &) = delete;
    // An early return thus discards the new file and leaves the target alone. After an explicit
    // Finish this does nothing, since m_pFile is already null.
    ~SaveTarget() { Finish(1); }

    KSystem::KFileInterface *GetFile() const { return m_pFile; }
    // Closes the file; a plain save replaces the target only when the
    // result is 0 or 2 (the document complete), else the new file goes.
    int Finish(int nResult)
    {
        if (m_pFile == nullptr)
            return nResult;
        // Closing comes before the move and the delete, which Windows can refuse while a handle is
        // open.
        delete m_pFile;
        m_pFile = nullptr;
        if (m_strTemporary.empty())
            return nResult;
        if ((nResult == 0 || nResult == 2) && !MoveFileExW(m_strTemporary.c_str(), m_strTarget.c_str(),
                                                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            nResult = 1;
        // Tested after the move, so that a failed move, which has just turned the result into 1,
        // also removes the new file.
        if (nResult != 0 && nResult != 2)
            DeleteFileW(m_strTemporary.c_str());
        m_strTemporary.clear();
        return nResult;
    }

private:
    std::wstring m_strTarget;
    std::wstring m_strTemporary;
    KSystem::KFileInterface *m_pFile;
};

// Converts a UTC file time to local calendar fields. Null or a failed conversion gives the current
// local time instead, so an entry gets a valid date in any case.
Qorda::KGLArchiveFile::FILE_TIME ArchiveTime(const FILETIME *pTime)
{
    SYSTEMTIME local{};
    FILETIME localTime;
    if (pTime == nullptr || !FileTimeToLocalFileTime(pTime, &localTime) || !FileTimeToSystemTime(&localTime, &local))
        GetLocalTime(&local);
    Qorda::KGLArchiveFile::FILE_TIME time{};
    time.bytSecond = (uint8_t)local.wSecond;
    time.bytMinute = (uint8_t)local.wMinute;
    time.bytHour = (uint8_t)local.wHour;
    time.bytDayOfWeek = (uint8_t)local.wDayOfWeek;
    time.bytDay = (uint8_t)local.wDay;
    time.bytMonth = (uint8_t)local.wMonth;
    time.wYear = local.wYear;
    return time;
}

// The first segment of a path below the prefix, and whether more follows.
bool SplitBelow(const KSystem::KString &strPath, size_t nPrefix, std::wstring &strSegment)
{
    // The prefix must not be longer than the path, which callers ensure by testing
    // StartsWithFolded first. With the prefix "tex\" (4), "tex\wood\a.png" gives "wood" and true,
    // while "tex\a.png" gives "a.png" and false.
    const std::wstring strRest(strPath.GetBuffer() + nPrefix);
    const size_t cut = strRest.find(L'\\');
    strSegment = cut == std::wstring::npos ? strRest : strRest.substr(0, cut);
    return cut != std::wstring::npos;
}

bool StartsWithFolded(const KSystem::KString &strPath, const KSystem::KString &strPrefix)
{
    if (strPath.GetLength() < strPrefix.GetLength())
        return false;
    // Cutting the head to the prefix's length lets the whole-name comparison serve as a prefix
    // test; an empty prefix matches every path, which is how the root is handled.
    const std::wstring strHead(strPath.GetBuffer(), strPrefix.GetLength());
    return SameArchiveName(strHead.c_str(), strPrefix.GetBuffer());
}

// The entries of the folder of the prefix: its files and one entry per
// sub-folder (added once).
void BuildArchiveDirectory(Qorda::KGLArchiveFile::Directory &directory, const KSystem::KString &strPrefix,
                           const K3DSceneComposer::ArchiveList &pairs, bool fWithDocument)
{
    // Requested for the root alone. The size stays 0, as the document has not been written at this
    // point.
    if (fWithDocument)
    {
        Qorda::KGLArchiveFile::ENTRY_INFO info{};
        info.time = ArchiveTime(nullptr);
        directory.AddEntry(L"__default.xmlprs", info, nullptr);
    }
    std::vector<std::wstring> folders;
    const size_t nPrefix = strPrefix.GetLength();
    for (const auto &pair : pairs)
    {
        std::wstring strName;
        // A null record marks a pair that WriteArchiveFolder has already taken, so a folder's
        // directory must be built before its files are written.
        if (pair.second == nullptr || !StartsWithFolded(pair.first, strPrefix))
            continue;
        const bool fDeeper = SplitBelow(pair.first, nPrefix, strName);
        if (strName.empty())
            continue;
        Qorda::KGLArchiveFile::ENTRY_INFO info{};
        if (fDeeper)
        {
            // With an empty prefix, "tex\a.png" and "Tex\b.png" yield a single directory entry,
            // "tex", because the comparison folds case.
            bool fKnown = false;
            for (const std::wstring &strFolder : folders)
                fKnown = fKnown || SameArchiveName(strFolder.c_str(), strName.c_str());
            if (fKnown)
                continue;
            folders.push_back(strName);
            info.dwAttribute = Qorda::KGLArchiveFile::attributeDirectory;
            info.time = ArchiveTime(nullptr);
        }
        else
        {
            WIN32_FILE_ATTRIBUTE_DATA data;
            const bool fKnown =
                GetFileAttributesExW(pair.second->GetSource().GetBuffer(), GetFileExInfoStandard, &data) != 0;
            // The high half is widened before the shift, as shifting a 32-bit value by 32 is
            // undefined: high 1 and low 5 give 4294967301. A source that is not a file on disk,
            // such as an entry of the source archive, is listed with size 0 and the current time.
            info.nSize = fKnown ? ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow : 0;
            info.time = ArchiveTime(fKnown ? &data.ftLastWriteTime : nullptr);
        }
        directory.AddEntry(strName.c_str(), info, nullptr);
    }
}

} // namespace

// State shared by the whole recursion of one archive save: the archive being written and the one
// that sources may be read from.
struct K3DSceneComposer::ArchiveWriter
{
    Qorda::KGLArchiveFile archive;
    KSystem::KXMLDocument *pDocument;
    // The archive the document was read from, opened at the first source
    // that is not a file of its own.
    Qorda::KGLArchiveFile source;
    bool fSourceTried = false;
};

// An asset's source as a file, else as an entry of the archive the
// document was read from (its sources are entry paths there); null when
// neither opens.
KSystem::KFileInterface *K3DSceneComposer::OpenArchiveSource(ArchiveWriter &writer, const KSystem::KString &strSource)
{
    // Files on disk take precedence over entries of the source archive. The caller owns the
    // returned file and deletes it.
    if (KSystem::KFile *pFile = KSystem::KFile::NewOpen(strSource.GetBuffer(), KSystem::KFileOpener::openRead |
                                                                                   KSystem::KFileOpener::openShareRead))
        return pFile;
    if (m_strSourceArchive.GetLength() == 0)
        return nullptr;
    if (!writer.fSourceTried)
    {
        // Set before the attempt, so an archive that cannot be opened is tried once per save and
        // not again for each asset.
        writer.fSourceTried = true;
        KSystem::KFileInterface *pArchiveFile = KSystem::OpenFile(
            m_strSourceArchive.GetBuffer(), KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead);
        // The file is deleted here only when Open fails; after a success it is left to
        // writer.source.
        if (pArchiveFile != nullptr &&
            writer.source.Open(pArchiveFile, true, KSystem::KFileOpener::openRead, nullptr) != 0)
            delete pArchiveFile;
    }
    return writer.source.OpenFile(strSource.GetBuffer(),
                                  KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead);
}

// Writes what lies below strPrefix and returns the number of assets that could not be stored. The
// archive must already be positioned in that folder, and the prefix is empty or ends in a
// backslash. Files go first, then sub-folders by recursion. For "a.png", "tex\b.png" and
// "tex\c.png", the first loop writes "a.png"; the second descends into "tex" at "tex\b.png", where
// both files are written and cleared, so "tex\c.png" does not open the folder again.
int K3DSceneComposer::WriteArchiveFolder(ArchiveWriter &writer, const KSystem::KString &strPrefix, ArchiveList &pairs)
{
    int nMissing = 0;
    const size_t nPrefix = strPrefix.GetLength();
    for (auto &pair : pairs)
    {
        std::wstring strName;
        if (pair.second == nullptr || !StartsWithFolded(pair.first, strPrefix) ||
            SplitBelow(pair.first, nPrefix, strName) || strName.empty())
            continue;
        const KSystem::KString &strSource = pair.second->GetSource();
        // Cleared before the attempt, so a failing asset is counted once and not tried again. The
        // source was fetched above because it comes from the record.
        pair.second = nullptr;
        KSystem::KFileInterface *pSource = OpenArchiveSource(writer, strSource);
        if (pSource == nullptr)
        {
            ReportPath(L"ファイルを開けません '%s'", strSource.GetBuffer());
            ++nMissing;
            continue;
        }
        if (writer.archive.OpenEntry(strName.c_str(), nullptr, 0) != 0)
        {
            ReportPath(L"ファイルを書き込めません （ソース '%s'）", strSource.GetBuffer());
            delete pSource;
            ++nMissing;
            continue;
        }
        std::vector<uint8_t> block(65536);
        bool fShort = false;
        for (;;)
        {
            const uint32_t nRead = pSource->Read(block.data(), (uint32_t)block.size());
            if (nRead == 0)
                break;
            // After a short write the || skips further Write calls; the loop merely reads the
            // source to its end.
            fShort = fShort || writer.archive.Write(block.data(), nRead) != nRead;
        }
        delete pSource;
        // CloseEntry stands first so that it runs even after a short write; the entry has to be
        // closed before the next one is opened.
        if (writer.archive.CloseEntry() != 0 || fShort)
        {
            ReportPath(L"ファイルを書き込めません （ソース '%s'）", strSource.GetBuffer());
            ++nMissing;
        }
    }
    // Folders, depth first, each once.
    for (auto &pair : pairs)
    {
        std::wstring strSegment;
        if (pair.second == nullptr || !StartsWithFolded(pair.first, strPrefix) ||
            !SplitBelow(pair.first, nPrefix, strSegment) || strSegment.empty())
            continue;
        KSystem::KString strSub(strPrefix);
        strSub.AppendText(strSegment.c_str());
        // The closing backslash keeps "tex\" from matching a neighbour such as "tex2\a.png".
        strSub.AppendText(L"\\");
        Qorda::KGLArchiveFile::Directory directory;
        BuildArchiveDirectory(directory, strSub, pairs, false);
        if (writer.archive.DescendDirectory(strSegment.c_str(), &directory) != 0)
        {
            ReportPath(L"ディレクトリへの書き出しに失敗しました '%s'", strSub.GetBuffer());
            // Everything below the folder is lost with it: three files there add 3 to the count,
            // and clearing them keeps the outer loop from trying the folder again.
            for (auto &skipped : pairs)
                if (skipped.second != nullptr && StartsWithFolded(skipped.first, strSub))
                {
                    skipped.second = nullptr;
                    ++nMissing;
                }
            continue;
        }
        // The recursion changes only the record pointers and does not resize the list, so the loop
        // over pairs stays valid. The ascend matches the descend above and returns the archive to
        // this folder for the next one.
        nMissing += WriteArchiveFolder(writer, strSub, pairs);
        writer.archive.AscendDirectory();
    }
    return nMissing;
}

// Returns 0 when everything was stored, 2 when the archive is complete but lacks some assets, and
// another value when the old file was kept.
int K3DSceneComposer::SaveArchive(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr || *pwszPath == 0)
        return 1;
    KSystem::KXMLDocument document;
    ArchiveList pairs;
    // The tree is built before the target is opened, so a failure here leaves no temporary file,
    // and the pairs are complete when the root directory is made from them.
    const int nWritten = WriteXML(&document, nullptr, &pairs);
    if (nWritten != 0)
        return nWritten;
    // The archive writer reads back the directories it rewrites.
    SaveTarget target(pwszPath, KSystem::KFileOpener::openRead);
    if (target.GetFile() == nullptr)
        return 1;
    ArchiveWriter writer;
    writer.pDocument = &document;
    Qorda::KGLArchiveFile::Directory root;
    BuildArchiveDirectory(root, KSystem::KString(L""), pairs, true);
    if (writer.archive.Open(target.GetFile(), false, KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite,
                            &root) != 0)
        return target.Finish(1);
    if (writer.archive.OpenEntry(L"__default.xmlprs", nullptr, 0) != 0 || document.WriteDocument(writer.archive) != 0 ||
        writer.archive.CloseEntry() != 0)
    {
        // The archive writes through the target's file, which Finish deletes, so it is closed
        // first.
        writer.archive.Close();
        return target.Finish(1);
    }
    const int nMissing = WriteArchiveFolder(writer, KSystem::KString(L""), pairs);
    // Closed before the target replaces what may be the same file.
    writer.source.Close();
    if (writer.archive.Close() != 0)
        return target.Finish(1);
    return target.Finish(nMissing != 0 ? 2 : 0);
}

// Passes the document's own folder as the base, so that assets_base_dir is stored relative to
// where the document lies.
int K3DSceneComposer::SaveFile(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr || *pwszPath == 0)
        return 1;
    KSystem::KString strFolder = k3dFolderOfPath(pwszPath);
    strFolder.NormalizeFilePath();
    SaveTarget target(pwszPath, 0);
    if (target.GetFile() == nullptr)
        return 1;
    // A failed write leaves the previous file as it was, because Finish then drops the new one.
    return target.Finish(WriteFile(target.GetFile(), strFolder.GetTerminatedText()));
}

} // namespace KovaraGL
