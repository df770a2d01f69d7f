/*
 * Shows the Windows folder, open and save dialogs, each wrapped in a procedure object that can be
 * executed on another thread. A public function fills the procedure or request on its own stack,
 * RunOnWindowThread sets the owner and gets it executed, and the caller then reads the outcome
 * from the object's fields. Those stack objects are shared with the executing thread without a
 * lock, so the caller has to wait until execution has finished before it reads them or returns.
 * The file dialogs also use BuildFileFilter, which turns the filter list into the zero-separated
 * text that Windows expects.
 */
#include "win32/kovara/ksys_browse_dialog.h"

#include "base/nsl_win32.h"
#include "win32/kovara/ksys_ansi_text.h"
#include "win32/kovara/ksys_message_box.h"

#include <commdlg.h>
#include <shlobj.h>

#include <cstring>

namespace KSystem {

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::BrowseFolderProcedure, KSystem::KSyncProcedure)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::BrowseOpenFileProcedure, KSystem::KSyncProcedure)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::BrowseSaveFileProcedure, KSystem::KSyncProcedure)

namespace {

const wchar_t DefaultFolderTitle[] = L"ディレクトリ選択";
const wchar_t DefaultOpenTitle[] = L"ファイルを開く";
const wchar_t DefaultSaveTitle[] = L"ファイルを保存";

// The display-name and path buffers of the folder browser.
constexpr uint32_t FolderBufferSize = 260;
// The file-name buffer of the file dialogs.
constexpr uint32_t FileBufferSize = 1024;

// lStructSize is taken from this size, so the build stops if the headers supply the shorter, older
// record or a 64-bit layout with wider pointers.
static_assert(sizeof(OPENFILENAMEA) == 88, "the full request record");

// Selects the initial folder once the browser is up.
int CALLBACK BrowseFolderCallback(HWND hWnd, UINT nMessage, LPARAM, LPARAM lpData)
{
    // A system callback: nothing may leave it as an exception (nothing here
    // throws).
    if (nMessage == BFFM_INITIALIZED && lpData != 0)
        ::SendMessageA(hWnd, BFFM_SETSELECTIONA, TRUE, lpData);
    return 0;
}

// Runs the procedure on the window's thread, or on the calling one: see the
// header.  The owner is the window's handle whichever thread runs it.
void RunOnWindowThread(KSyncProcedure &procedure, HWND__ *&hOwner, KovaraGL::KGLAbstractWindow *pWindow)
{
    if (pWindow == nullptr)
        pWindow = GetFirstWindow();
    if (pWindow == nullptr)
    {
        hOwner = nullptr;
        procedure.Execute();
        return;
    }
    // hOwner refers to a field that Execute reads, so it must be set before the procedure is
    // handed to the window's thread.
    hOwner = GetWindowHandleOf(pWindow);
    // Zero means the window took the procedure. The wait has no time limit because the procedure,
    // and the buffers it points to, live on the caller's stack and must outlast the execution.
    if (CallUIProcedure(pWindow, &procedure) == 0)
        procedure.Wait(-1);
    else
        procedure.Execute();
}

// Both file dialogs take this path. The request only points to the local texts and arrays, so
// these must stay alive until RunOnWindowThread returns.
int BrowseFile(bool bSave, KString &strResult, const wchar_t *pwszTitle, const wchar_t *pwszDirectory,
               const FileFilter *pFilters, KovaraGL::KGLAbstractWindow *pWindow)
{
    KArray<char> arrayFilter, arrayFile;
    if (arrayFile.Resize(FileBufferSize) != 0)
        return 1;
    const KAnsiText directory(pwszDirectory);
    // Only a null title selects a default; an empty one is passed on as it is.
    const KAnsiText title(pwszTitle != nullptr ? pwszTitle : bSave ? DefaultSaveTitle : DefaultOpenTitle);

    OPENFILENAMEA request;
    std::memset(&request, 0, sizeof request);
    request.lStructSize = sizeof request;
    // A null filter, from an empty list or a failed conversion, does not stop the call: the dialog
    // then opens without file types.
    request.lpstrFilter = BuildFileFilter(arrayFilter, pFilters);
    request.lpstrFile = arrayFile.GetBuffer();
    request.nMaxFile = FileBufferSize;
    request.lpstrInitialDir = directory.Get();
    request.lpstrTitle = title.Get();
    request.Flags = bSave ? OFN_OVERWRITEPROMPT : OFN_HIDEREADONLY;

    int nResult;
    if (bSave)
    {
        BrowseSaveFileProcedure procedure(&request);
        // hwndOwner goes by reference, so the handle lands in the same record that the procedure
        // points to.
        RunOnWindowThread(procedure, request.hwndOwner, pWindow);
        nResult = procedure.m_nResult;
    }
    else
    {
        BrowseOpenFileProcedure procedure(&request);
        RunOnWindowThread(procedure, request.hwndOwner, pWindow);
        nResult = procedure.m_nResult;
    }
    // Zero stands for a cancel as well as a failure, and strResult has not been touched yet.
    if (nResult == 0)
        return 1;
    // Index 1023 is forced to zero so that SetMultiByte meets an end inside the buffer.
    arrayFile.GetBuffer()[FileBufferSize - 1] = 0;
    strResult.SetMultiByte(arrayFile.GetBuffer());
    return 0;
}

} // namespace

BrowseFolderProcedure::BrowseFolderProcedure() : KSyncProcedure(nullptr, false), m_bPicked(0), m_hOwner(nullptr)
{
}

// m_strFolder is both input and output: its ANSI copy selects the starting folder, and a pick then
// overwrites it. The copy is a separate local, so the overwrite does not disturb it.
int BrowseFolderProcedure::Execute()
{
    const KAnsiText title(m_strTitle.GetTerminatedText());
    const KAnsiText folder(m_strFolder.GetTerminatedText());
    char szDisplayName[FolderBufferSize] = {0};
    BROWSEINFOA info;
    std::memset(&info, 0, sizeof info);
    info.hwndOwner = m_hOwner;
    info.pidlRoot = nullptr;
    info.pszDisplayName = szDisplayName;
    info.lpszTitle = title.Get();
    info.ulFlags = 0;
    info.lpfn = &BrowseFolderCallback;
    // The browser hands this pointer to the callback as lpData; if it is null, the callback
    // selects nothing.
    info.lParam = reinterpret_cast<LPARAM>(folder.Get());

    // Cleared first, so that executing the same object again cannot report an earlier pick.
    m_bPicked = 0;
    if (LPITEMIDLIST pItems = ::SHBrowseForFolderA(&info))
    {
        char szPath[FolderBufferSize] = {0};
        // An item without a file-system path (a virtual folder) is no
        // folder to hand back.
        const bool bPath = ::SHGetPathFromIDListA(pItems, szPath) != FALSE;
        ::CoTaskMemFree(pItems);
        // The item list was allocated by the shell for the caller and is already freed here; only
        // the copied path is used from now on.
        if (bPath)
        {
            szPath[FolderBufferSize - 1] = 0;
            m_strFolder.SetMultiByte(szPath);
            m_bPicked = 1;
        }
    }
    if (m_hOwner != nullptr)
        ::EnableWindow(m_hOwner, TRUE);
    // The return value does not tell a pick from a cancel; callers test m_bPicked.
    return 0;
}

BrowseOpenFileProcedure::BrowseOpenFileProcedure(tagOFNA *pRequest)
    : KSyncProcedure(nullptr, false), m_pRequest(pRequest), m_nResult(0)
{
}

int BrowseOpenFileProcedure::Execute()
{
    // The request must still be alive here; BrowseFile ensures that by waiting. The path itself
    // arrives in the buffer behind lpstrFile.
    m_nResult = ::GetOpenFileNameA(m_pRequest) ? 1 : 0;
    return 0;
}

BrowseSaveFileProcedure::BrowseSaveFileProcedure(tagOFNA *pRequest)
    : KSyncProcedure(nullptr, false), m_pRequest(pRequest), m_nResult(0)
{
}

int BrowseSaveFileProcedure::Execute()
{
    m_nResult = ::GetSaveFileNameA(m_pRequest) ? 1 : 0;
    return 0;
}

int BrowseFolder(KString &strResult, const wchar_t *pwszTitle, const wchar_t *pwszFolder,
                 KovaraGL::KGLAbstractWindow *pWindow)
{
    BrowseFolderProcedure procedure;
    procedure.m_strTitle = pwszTitle != nullptr ? pwszTitle : DefaultFolderTitle;
    procedure.m_strFolder = pwszFolder;
    RunOnWindowThread(procedure, procedure.m_hOwner, pWindow);
    if (procedure.m_bPicked == 0)
        return 1;
    // Copied only after a pick, since after a cancel m_strFolder still holds the starting folder.
    strResult = procedure.m_strFolder;
    return 0;
}

int BrowseFolder(KString &strResult, const wchar_t *pwszTitle, const wchar_t *pwszFolder, HWND__ *hOwner)
{
    BrowseFolderProcedure procedure;
    procedure.m_strTitle = pwszTitle != nullptr ? pwszTitle : DefaultFolderTitle;
    procedure.m_strFolder = pwszFolder;
    // The handle is used directly, with no search for an engine window and no change of thread, so
    // a null handle simply means no owner.
    procedure.m_hOwner = hOwner;
    procedure.Execute();
    if (procedure.m_bPicked == 0)
        return 1;
    strResult = procedure.m_strFolder;
    return 0;
}

int BrowseOpenFile(KString &strResult, const wchar_t *pwszTitle, const wchar_t *pwszDirectory,
                   const FileFilter *pFilters, KovaraGL::KGLAbstractWindow *pWindow)
{
    return BrowseFile(false, strResult, pwszTitle, pwszDirectory, pFilters, pWindow);
}

int BrowseSaveFile(KString &strResult, const wchar_t *pwszTitle, const wchar_t *pwszDirectory,
                   const FileFilter *pFilters, KovaraGL::KGLAbstractWindow *pWindow)
{
    return BrowseFile(true, strResult, pwszTitle, pwszDirectory, pFilters, pWindow);
}

char *BuildFileFilter(KArray<char> &arrayOutput, const FileFilter *pFilters)
{
    arrayOutput.ReleaseBuffer();
    if (pFilters == nullptr)
    {
        // 15 bytes in all: 9 letters and a zero, 3 for the pattern and a zero, and the literal's
        // own zero, which closes the list.
        static const char AllFiles[] = "all files\0*.*\0"; // and the literal's own zero
        if (arrayOutput.Resize(sizeof AllFiles) != 0)
            return nullptr;
        std::memcpy(arrayOutput.GetBuffer(), AllFiles, sizeof AllFiles);
        return arrayOutput.GetBuffer();
    }
    if (pFilters[0].m_pwszDescription == nullptr)
        return nullptr;

    KString strFilter;
    // An entry {"Images", "bmp;png"} becomes "Images", 0, "*.bmp;*.png", 0. With the list's
    // closing zero that makes 6 + 1 + 11 + 1 + 1 = 20 units.
    for (const FileFilter *pEntry = pFilters; pEntry->m_pwszDescription != nullptr; ++pEntry)
    {
        strFilter.AppendText(pEntry->m_pwszDescription);
        strFilter.AppendChar(0);
        const wchar_t *p = pEntry->m_pwszExtensions != nullptr ? pEntry->m_pwszExtensions : L"";
        // Each round writes one pattern, and the end is tested after writing. That is why empty
        // extensions still give "*.", and why "bmp;" gives "*.bmp;*.".
        for (;;)
        {
            strFilter.AppendText(L"*.");
            const wchar_t *q = p;
            while (*q != 0 && *q != L';')
                ++q;
            strFilter.AppendText(p, static_cast<int>(q - p));
            if (*q == 0)
                break;
            strFilter.AppendChar(L';');
            p = q + 1;
        }
        strFilter.AppendChar(0);
    }
    strFilter.AppendChar(0);

    // The length is passed explicitly because the text contains zeros; a conversion up to the
    // first zero would keep only the first description.
    const int nUnits = static_cast<int>(strFilter.GetLength());
    const wchar_t *pUnits = strFilter.GetBuffer();
    const int n = ::WideCharToMultiByte(CP_ACP, 0, pUnits, nUnits, nullptr, 0, nullptr, nullptr);
    // The first call only measures. The count covers the embedded zeros but no extra terminator,
    // hence the added byte: 20 converted bytes need an array of 21.
    if (n <= 0 || arrayOutput.Resize(static_cast<uint32_t>(n) + 1) != 0)
    {
        arrayOutput.ReleaseBuffer();
        return nullptr;
    }
    // A count that differs from the measured one is treated as failure, and the array is released
    // so that no partial filter remains.
    if (::WideCharToMultiByte(CP_ACP, 0, pUnits, nUnits, arrayOutput.GetBuffer(), n, nullptr, nullptr) != n)
    {
        arrayOutput.ReleaseBuffer();
        return nullptr;
    }
    arrayOutput.GetBuffer()[n] = 0;
    return arrayOutput.GetBuffer();
}

} // namespace KSystem
