/*
 * Keeps a record of installed folders and files as an XML tree and later deletes what that record
 * lists. While recording, AddFile splits a path, GetDirectory finds or adds the folder's element,
 * FindFile keeps a name from being entered twice, and Save or Write puts the tree out. For the
 * removal, Load fills m_document and sets m_strLogPath, from which GetRemovalRoots derives one of
 * the permitted folders; RemoveEntries then walks the tree and acts through the functions in
 * m_pActions. Load has to come before RemoveInstalledFiles for the log's own folder to count.
 */
#include "apps/kgl_setup_file_manager.h"

#include "apps/kgl_confined_path.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovara/ksys_url_opener.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_startup.h"

#include <string>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSetupFileManager, NSLObject)

namespace KovaraGL {

namespace {

const wchar_t kSetup[] = L"setup";
const wchar_t kDirectory[] = L"directory";
const wchar_t kFile[] = L"file";
const wchar_t kPath[] = L"path";
const wchar_t kCreated[] = L"created";

// A KString's buffer can be null, while callers here add offsets to the pointer or compare its
// characters. The result points into the string itself, so it holds only while that string lives
// unchanged.
const wchar_t *Text(const KSystem::KString &str)
{
    return str.GetBuffer() != nullptr ? str.GetBuffer() : L"";
}

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// Maps one unit to one unit, so callers can compare lengths first and then the text. 'a' becomes
// 'A', while 'é' and 'É' stay different in every locale.
wchar_t Fold(wchar_t c)
{
    return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

// The first n units of both texts equal with ASCII letters folded.
bool EqualHead(const wchar_t *p, const wchar_t *q, int n)
{
    for (int i = 0; i < n; ++i)
        if (Fold(p[i]) != Fold(q[i]))
            return false;
    return true;
}

bool IsElement(const KSystem::KXMLDocument *pNode, const wchar_t *pwszTag)
{
    return pNode->GetNodeType() == KSystem::KXMLDocument::nodeElement && pNode->GetTag() == pwszTag;
}

KSystem::KXMLDocument *FindSetup(KSystem::KXMLDocument &document)
{
    return document.GetChild(KSystem::KXMLDocument::nodeElement, kSetup);
}

// The parent owns the element once AddChildNode accepts it; after a negative result it still
// belongs to this function, which deletes it. Callers get an element that is already in the tree,
// or null, and have nothing to delete.
KSystem::KXMLDocument *AppendElement(KSystem::KXMLDocument *pParent, const wchar_t *pwszTag)
{
    KSystem::KXMLDocument *pChild = pParent->CreateNode();
    if (pChild == nullptr)
        return nullptr;
    pChild->SetTag(pwszTag);
    if (pParent->AddChildNode(pChild) < 0)
    {
        delete pChild;
        return nullptr;
    }
    return pChild;
}

int RemoveFileNow(const wchar_t *pwszPath)
{
    return KSystem::KFile::System::RemoveFile(pwszPath);
}

// The result is dropped, so a folder that cannot be removed does not change what
// RemoveInstalledFiles reports.
void RemoveEmptyDirectory(const wchar_t *pwszPath)
{
    KSystem::KFile::System::RemoveDirectory(pwszPath);
}

const KGLSetupFileManager::RemovalActions kDefaultActions = {&RemoveFileNow, &RemoveEmptyDirectory,
                                                             &KGLSetupFileManager::ScheduleDeleteAtRestart};

// The "Rename" section of WININIT.INI read whole, one "NUL=" line added and
// written back whole, so that every deferred file keeps its own line.
void AddWininitDeletion(const wchar_t *pwszPath)
{
    const KSystem::KString strPath(pwszPath);
    KSystem::KArray<char> arrayPath;
    const char *pszPath = strPath.ToMultiByte(arrayPath);
    char szShort[MAX_PATH];
    // WININIT.INI is processed before long file names are available, hence the short form. The
    // call returns 0 on failure and the needed size when the buffer is too small, so only 1 to
    // MAX_PATH - 1 means a filled buffer; otherwise the path is used as given.
    const DWORD nShort = GetShortPathNameA(pszPath, szShort, MAX_PATH);
    std::string shortPath = nShort > 0 && nShort < MAX_PATH ? std::string(szShort, nShort) : std::string(pszPath);
    if (shortPath.size() >= MAX_PATH)
        return;
    char szWindows[MAX_PATH];
    const UINT nWindows = GetWindowsDirectoryA(szWindows, MAX_PATH);
    if (nWindows == 0 || nWindows >= MAX_PATH)
        return;
    std::string ini(szWindows, nWindows);
    // A Windows folder that is a drive root comes back as "C:\" with its backslash, while
    // "C:\WINDOWS" needs one added.
    if (ini.back() != '\\')
        ini += '\\';
    ini += "WININIT.INI";

    // The section as zero-separated lines ending with a double zero.
    std::string section(4096, '\0');
    for (;;)
    {
        const DWORD n =
            GetPrivateProfileSectionA("Rename", section.data(), static_cast<DWORD>(section.size()), ini.c_str());
        // A truncated read returns the buffer size less 2: with 4096 bytes that is 4094, and 4094
        // + 2 is not below 4096, so the buffer doubles to 8192 and the section is read again. The
        // 1 MiB limit ends the growth.
        if (n + 2 < section.size() || section.size() >= 1024 * 1024)
        {
            section.resize(n);
            break;
        }
        section.assign(section.size() * 2, '\0');
    }
    // The count includes the zero behind each line but not the one that closes the list, so the
    // new line can follow directly. Without a zero here it would run into the last existing line.
    if (!section.empty() && section.back() != '\0')
        section += '\0';
    // The target NUL means deletion. A section holding "NUL=C:\A.TMP" and a zero becomes that
    // line, then "NUL=C:\B.TMP" and two zeros, the second of which ends the list for the write
    // below.
    section += "NUL=";
    section += shortPath;
    section += '\0';
    section += '\0';
    WritePrivateProfileSectionA("Rename", section.data(), ini.c_str());
}

} // namespace

KGLSetupFileManager::KGLSetupFileManager() : m_pActions(&kDefaultActions) {}

KGLSetupFileManager::~KGLSetupFileManager() {}

// With the constructor's default and this fallback m_pActions is never null, and RemoveEntries
// calls through it unchecked. A caller's own record must therefore fill all three functions.
void KGLSetupFileManager::SetRemovalActions(const RemovalActions *pActions)
{
    m_pActions = pActions != nullptr ? pActions : &kDefaultActions;
}

int KGLSetupFileManager::Load(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr || pwszPath[0] == 0)
        return KSystem::statusFailed;
    // The log is parsed into a local document first, so a missing or malformed file returns an
    // error with the current document and log path unchanged.
    KSystem::KXMLDocument document;
    int nResult;
    KSystem::KFileInterface *pFile = KSystem::g_defURLOpener.OpenFile(
        pwszPath, KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead);
    if (pFile != nullptr)
    {
        nResult = document.ReadDocument(*pFile, &document);
        delete pFile;
    }
    else
        nResult = document.LoadFile(pwszPath, &document);
    if (nResult != 0)
        return nResult;
    m_document.RemoveAll();
    if (m_document.CopyFrom(document) != 0)
        return KSystem::statusFailed;
    m_strLogPath = pwszPath;
    return KSystem::statusSuccess;
}

// Leaves m_strLogPath as it is. A tree built in memory and then saved adds no log folder to the
// removal roots until it is read back with Load.
int KGLSetupFileManager::Save(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr || pwszPath[0] == 0)
        return KSystem::statusFailed;
    KSystem::KFileInterface *pFile =
        KSystem::g_defURLOpener.OpenFile(pwszPath, KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite |
                                                       KSystem::KFileOpener::openMakeDirectories);
    if (pFile == nullptr)
        return m_document.SaveFile(pwszPath);
    const int nResult = m_document.WriteDocument(*pFile);
    delete pFile;
    return nResult;
}

int KGLSetupFileManager::Write(KSystem::KOutputStream &stream)
{
    return m_document.WriteDocument(stream);
}

void KGLSetupFileManager::Clear()
{
    // Without a log path GetRemovalRoots no longer offers the log's folder, so the cleared state
    // falls back to the shell folders alone.
    m_strLogPath = nullptr;
    m_document.RemoveAll();
}

// Walks down one `directory` at a time, cutting the matched part off the front of pRest. With
// "C:\App" listed, a request for "C:\App\data\img" enters that element, finds no child for
// "data\img" and adds a single element with that whole rest as its `path`. A trailing separator
// leaves an empty rest, which ends the loop at the element reached.
KSystem::KXMLDocument *KGLSetupFileManager::GetDirectory(const wchar_t *pwszPath)
{
    KSystem::KXMLDocument *pCurrent = FindSetup(m_document);
    if (pCurrent == nullptr)
        pCurrent = AppendElement(&m_document, kSetup);
    if (pCurrent == nullptr)
        return nullptr;
    const wchar_t *pRest = pwszPath != nullptr ? pwszPath : L"";
    while (pRest[0] != 0)
    {
        const int nRest = KSystem::KString::TextLength(pRest);
        KSystem::KXMLDocument *pDescend = nullptr;
        const wchar_t *pDescendRest = nullptr;
        for (uint32_t i = 0; i < pCurrent->GetChildCount() && pDescend == nullptr; ++i)
        {
            KSystem::KXMLDocument *pChild = pCurrent->GetChildAt(i);
            if (!IsElement(pChild, kDirectory))
                continue;
            const KSystem::KString *pPath = pChild->GetAttribute(kPath);
            if (pPath == nullptr)
                continue;
            const int nPath = pPath->GetLength();
            // Equal length and equal text mean the element itself is found. A shorter path only
            // leads deeper.
            if (nPath == nRest && EqualHead(pRest, Text(*pPath), nPath))
                return pChild;
            // The separator test keeps "C:\App" from matching "C:\Apple\x", where the unit after
            // the common head is 'l'. The length test before it keeps pRest[nPath] inside the
            // text.
            if (nPath > 0 && nRest > nPath && EqualHead(pRest, Text(*pPath), nPath) && IsSeparator(pRest[nPath]))
            {
                pDescend = pChild;
                pDescendRest = pRest + nPath + 1;
            }
        }
        if (pDescend == nullptr)
        {
            KSystem::KXMLDocument *pNew = AppendElement(pCurrent, kDirectory);
            if (pNew != nullptr)
            {
                pNew->SetAttribute(kPath, pRest);
                // RemoveEntries removes only folders with this mark; elements that come from a log
                // without it stay on disk.
                pNew->SetAttribute(kCreated, L"1");
            }
            return pNew;
        }
        pCurrent = pDescend;
        pRest = pDescendRest;
    }
    return pCurrent;
}

KSystem::KXMLDocument *KGLSetupFileManager::AddFile(const wchar_t *pwszPath)
{
    const KSystem::KString strPath(pwszPath != nullptr ? pwszPath : L"");
    const int nName = strPath.GetFileNameIndex();
    // The index points at the name, so one less drops the separator: "C:\App\a.txt" has its name
    // at 7, giving the folder "C:\App" and the name "a.txt". A bare name has index 0, and its
    // entry goes directly below `setup`.
    const KSystem::KString strFolder = nName > 0 ? strPath.Left(nName - 1) : KSystem::KString();
    const wchar_t *pwszName = Text(strPath) + nName;
    KSystem::KXMLDocument *pDirectory = GetDirectory(Text(strFolder));
    if (pDirectory == nullptr)
        return nullptr;
    // Adding "c:\app\A.TXT" after "C:\App\a.txt" returns the existing element, so a file written
    // twice is listed once.
    KSystem::KXMLDocument *pFile = FindFile(pDirectory, pwszName);
    if (pFile != nullptr)
        return pFile;
    pFile = AppendElement(pDirectory, kFile);
    if (pFile != nullptr)
        pFile->SetAttribute(kPath, pwszName);
    return pFile;
}

KSystem::KXMLDocument *KGLSetupFileManager::FindFile(KSystem::KXMLDocument *pDirectory, const wchar_t *pwszName)
{
    if (pDirectory == nullptr)
        return nullptr;
    const wchar_t *pName = pwszName != nullptr ? pwszName : L"";
    const int nName = KSystem::KString::TextLength(pName);
    for (uint32_t i = 0; i < pDirectory->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pDirectory->GetChildAt(i);
        if (!IsElement(pChild, kFile))
            continue;
        const KSystem::KString *pPath = pChild->GetAttribute(kPath);
        if (pPath == nullptr)
            continue;
        // Only the name part of the stored path counts, so an entry that carries a folder in its
        // `path` is still found by its bare name.
        const wchar_t *pPart = pPath->GetFileNamePart();
        if (KSystem::KString::TextLength(pPart) == nName && EqualHead(pPart, pName, nName))
            return pChild;
    }
    return nullptr;
}

std::vector<KSystem::KString> KGLSetupFileManager::GetRemovalRoots() const
{
    std::vector<KSystem::KString> roots;
    if (m_strLogPath.GetLength() != 0)
    {
        // An empty folder, here or from the shell lookup below, is left out so that each root
        // names a real place to compare with.
        const KSystem::KString strFolder = CanonicalPath(Text(KSystem::KFile::FolderOf(Text(m_strLogPath))));
        if (strFolder.GetLength() != 0)
            roots.push_back(strFolder);
    }
    static const wchar_t *const kShellFolders[] = {L"WindowsStartMenu", L"WindowsCommonStartMenu", L"WindowsDesktop"};
    for (const wchar_t *pwszPlacement : kShellFolders)
    {
        KSystem::KString strFolder;
        if (KSystem::KFile::GetDefaultDirectory(strFolder, pwszPlacement) == 0 && strFolder.GetLength() != 0)
            roots.push_back(strFolder);
    }
    return roots;
}

bool KGLSetupFileManager::RemoveInstalledFiles()
{
    KSystem::KXMLDocument *pSetup = FindSetup(m_document);
    if (pSetup == nullptr)
        return false;
    return RemoveEntries(pSetup, KSystem::KString(), GetRemovalRoots());
}

// Goes depth first, so a folder's files and subfolders are handled before the folder itself, which
// can only go once it is empty. The tree is not changed, and the result is true as soon as one
// file at any depth was handed to the restart deletion.
bool KGLSetupFileManager::RemoveEntries(KSystem::KXMLDocument *pElement, const KSystem::KString &strBase,
                                        const std::vector<KSystem::KString> &roots)
{
    bool bDeferred = false;
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        const bool bDirectory = IsElement(pChild, kDirectory);
        if (!bDirectory && !IsElement(pChild, kFile))
            continue;
        const KSystem::KString strPath = pChild->GetAttrString(kPath, L"");
        // Directly below `setup` the base is empty and the path is taken as it stands; deeper down
        // it is joined to the parent's full path, so "data" below "C:\App" becomes "C:\App\data".
        const KSystem::KString strFull = strBase.GetLength() != 0 ? strBase.OffsetFilePath(strPath) : strPath;
        // Tested on the joined path, so each entry is judged by where it ends up and not by its
        // parent. One matching root is enough; with no roots nothing is removed.
        bool bInside = false;
        for (const KSystem::KString &strRoot : roots)
            if (IsPathInsideFolder(Text(strFull), Text(strRoot), bDirectory))
                bInside = true;
        if (bDirectory)
        {
            // Entered even when the folder itself lies outside the roots, since each entry in it
            // gets its own test.
            if (RemoveEntries(pChild, strFull, roots))
                bDeferred = true;
            if (pChild->GetAttrInteger(kCreated, 0) != 0 && bInside)
                m_pActions->m_pfnRemoveDirectory(Text(strFull));
            continue;
        }
        if (!bInside)
        {
            const KSystem::KArray<char> arrayUTF8 = strFull.ToUTF8();
            KSystem::Trace("install log: %s lies outside the installation, not removed\n",
                           arrayUTF8.GetLength() != 0 ? arrayUTF8.GetBuffer() : "");
            continue;
        }
        if (m_pActions->m_pfnRemoveFile(Text(strFull)) != 0)
        {
            // The scheduling returns nothing, so bDeferred says that a restart deletion was asked
            // for, not that it was accepted.
            m_pActions->m_pfnDeleteAtRestart(Text(strFull));
            bDeferred = true;
        }
    }
    return bDeferred;
}

void KGLSetupFileManager::ScheduleDeleteAtRestart(const wchar_t *pwszPath)
{
    // MoveFileExW with a null target and the delay flag deletes at the next start, but the Windows
    // 9x line does not support that and works through WININIT.INI.
    if (KSystem::g_infoPlatform.m_dwPlatform == KSystem::platformBeforeXP)
        AddWininitDeletion(pwszPath);
    else
        MoveFileExW(pwszPath, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

} // namespace KovaraGL
