/*
 * Finishes file replacements that were left pending and then opens the configured item. Execute
 * loads the rename list, has FilterRenameList build a second list from the entries that
 * IsAllowedReplacement accepts, and hands only that one to the version downloader. It then retries
 * until nothing is pending or the attempts run out. The list file is deleted after success and
 * kept after failure, and a failure also ends the run before anything is opened. Without a
 * readable list, control goes directly to the opening step.
 */
#include "apps/kgl_launcher_application.h"

#include "apps/kgl_confined_path.h"
#include "apps/kgl_updater_application.h"
#include "apps/kgl_version_downloader.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_trace.h"
#include "win32/kovara/ksys_message_box.h"
#include "win32/kovara/ksys_shell.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLLauncherApplication, KovaraGL::KGLStdApplication)

namespace KovaraGL {

namespace {

const wchar_t kDefaultFailedText[] = L"ファイルの更新に失敗しました。";

const wchar_t *Text(const KSystem::KString &str)
{
    return str.GetBuffer() != nullptr ? str.GetBuffer() : L"";
}

// Folds a to z only; other letters, accented ones for example, must match exactly.
wchar_t FoldAscii(wchar_t c)
{
    return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

// The first item of a command line: the text between the quotation marks
// when it begins with one, else the parser's next string.
KSystem::KString FirstItem(const KSystem::KString &strLine)
{
    // For `"C:\A B\x.exe" /s` the result is C:\A B\x.exe; the rest of the line is not looked at.
    KSystem::KStringParser parser(strLine);
    parser.PassSpace();
    const wchar_t cFirst = parser.CurrentCharacter();
    if (cFirst == L'"' || cFirst == L'\'')
    {
        // Steps over the opening mark, so that the enclosed text starts at the character after it.
        parser.GetCharacter();
        return parser.GetEnclosedString(cFirst);
    }
    return parser.GetString();
}

} // namespace

KGLLauncherApplication::KGLLauncherApplication() {}

KGLLauncherApplication::~KGLLauncherApplication() {}

KSystem::KString &KGLLauncherApplication::GetProfilePath(KSystem::KString &strPath)
{
    strPath = nullptr;
    return strPath;
}

KSystem::KString KGLLauncherApplication::GetInstallationFolder() const
{
    if (m_strInstallationFolder.GetLength() != 0)
        return m_strInstallationFolder;
    return KGLUpdaterApplication::GetProgramFolder();
}

// Compares the two names first and the folder last. With the destination C:\App\a.dll (12
// characters), C:\App\a.dll.tmp (16) leaves the suffix ".tmp" and passes; a.dll.012 passes too,
// while a.dll.12a does not.
bool KGLLauncherApplication::IsAllowedReplacement(const wchar_t *pwszTemporary, const wchar_t *pwszDestination,
                                                  const wchar_t *pwszFolder)
{
    if (pwszTemporary == nullptr || pwszDestination == nullptr || pwszFolder == nullptr || pwszFolder[0] == 0)
        return false;
    const size_t nNew = wcslen(pwszDestination);
    const size_t nOld = wcslen(pwszTemporary);
    // The temporary name must be strictly longer, which also keeps the comparison loop inside both
    // strings.
    if (nNew == 0 || nOld <= nNew)
        return false;
    for (size_t i = 0; i < nNew; ++i)
        if (FoldAscii(pwszTemporary[i]) != FoldAscii(pwszDestination[i]))
            return false;
    const wchar_t *pSuffix = pwszTemporary + nNew;
    bool bNamed = false;
    // Exactly four characters are required, so pSuffix[1] to pSuffix[3] lie within the string.
    if (nOld - nNew == 4 && pSuffix[0] == L'.')
    {
        bNamed = FoldAscii(pSuffix[1]) == L'T' && FoldAscii(pSuffix[2]) == L'M' && FoldAscii(pSuffix[3]) == L'P';
        const auto digit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
        if (!bNamed)
            bNamed = digit(pSuffix[1]) && digit(pSuffix[2]) && digit(pSuffix[3]);
    }
    return bNamed && IsPathInsideFolder(pwszDestination, pwszFolder, false) &&
           IsPathInsideFolder(pwszTemporary, pwszFolder, false);
}

void KGLLauncherApplication::FilterRenameList(KSystem::KXMLDocument &filtered, KSystem::KXMLDocument *pList,
                                              const wchar_t *pwszFolder)
{
    // Emptied and tagged before the null check, so that a null list still gives an empty "list"
    // element.
    filtered.RemoveAll();
    filtered.SetTag(L"list");
    if (pList == nullptr)
        return;
    for (uint32_t i = 0; i < pList->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pRename = pList->GetChildAt(i);
        // Other nodes are passed over without a trace; only a refused `rename` element is traced.
        if (pRename == nullptr || pRename->GetNodeType() != KSystem::KXMLDocument::nodeElement ||
            pRename->GetTag().Compare(L"rename") != 0)
            continue;
        const KSystem::KString strOld = pRename->GetAttrString(L"old", L"");
        const KSystem::KString strNew = pRename->GetAttrString(L"new", L"");
        // A missing attribute arrives here as an empty string and is refused by the length test.
        if (!IsAllowedReplacement(Text(strOld), Text(strNew), pwszFolder))
        {
            KSystem::KArray<char> arrayOld, arrayNew;
            const char *pszOld = strOld.ToMultiByte(arrayOld);
            const char *pszNew = strNew.ToMultiByte(arrayNew);
            KSystem::Trace("launcher: rename '%s' -> '%s' dropped\n", pszOld != nullptr ? pszOld : "",
                           pszNew != nullptr ? pszNew : "");
            continue;
        }
        // The copy belongs to this function until AddChildNode gets it, so a failed CopyFrom must
        // delete it here.
        KSystem::KXMLDocument *pCopy = new KSystem::KXMLDocument;
        if (pCopy->CopyFrom(*pRename) != 0)
        {
            delete pCopy;
            continue;
        }
        // Deleted there when it cannot be appended.
        filtered.AddChildNode(pCopy);
    }
}

int KGLLauncherApplication::Execute()
{
    KSystem::KString strList;
    if (m_vm.GetEnvironmentString(strList, L"launcher\\rename\\src") && strList.GetLength() != 0)
    {
        KGLVersionDownloader downloader;
        KSystem::KXMLDocument document;
        KSystem::KXMLDocument *pList = nullptr;
        // When loading fails or there is no "list" element, pList stays null and the replacements
        // are skipped.
        if (document.LoadFile(Text(strList), nullptr) == 0)
            pList = document.GetChild(L"list");
        if (pList != nullptr)
        {
            const KSystem::KString strFolder = GetInstallationFolder();
            KSystem::KXMLDocument filtered;
            FilterRenameList(filtered, pList, Text(strFolder));
            downloader.LoadRenameList(&filtered);
            // Waits after each attempt, the last included: 8 attempts add up to about 0.8 seconds
            // of sleeping.
            for (int nAttempt = 0; nAttempt < ReplacementAttempts && downloader.HasPendingReplacements(); ++nAttempt)
            {
                downloader.RetryReplacement();
                Sleep(100);
            }
            // Returning from here leaves the list file in place, so a later start can try again.
            if (downloader.HasPendingReplacements())
            {
                KSystem::KString strText;
                if (!m_vm.GetEnvironmentString(strText, L"launcher\\rename\\failed_msg"))
                    strText = kDefaultFailedText;
                KSystem::KString strCaption;
                m_vm.GetApplicationName(strCaption);
                KSystem::ShowMessageBox(Text(strText), Text(strCaption), KSystem::boxOK, nullptr);
                return 1;
            }
            // Reached only with nothing pending; entries the filter dropped do not hold the
            // deletion back.
            DeleteFileW(Text(strList));
        }
    }
    KSystem::KString strCommand;
    if (m_vm.GetEnvironmentString(strCommand, L"launcher\\default\\cmd_line"))
    {
        const KSystem::KString strItem = FirstItem(strCommand);
        // The result of the opening is not looked at, so Execute returns 0 from here on.
        if (strItem.GetLength() != 0)
            KSystem::OpenShellFile(Text(strItem), nullptr, nullptr, 0, nullptr);
    }
    return 0;
}

} // namespace KovaraGL
