// Browse dialogs: the platform's standard dialogs for choosing a folder, a
// file to open and a file to save, returning the chosen path.
//
// An engine window runs its own message thread, so a dialog owned by one is
// run on that thread: the request is a procedure that the window executes
// (at once when called on its thread) while the caller waits for it.  When
// the window refuses, the dialog runs on the calling thread; without a
// window (none given and none in the global window list) it runs there
// without an owner.
//
// Texts reach the dialogs, and paths come back, through the system ANSI
// code page.  Default titles: "ディレクトリ選択", "ファイルを開く" and
// "ファイルを保存".
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_procedure.h"

struct HWND__;
struct tagOFNA;

namespace KovaraGL {
class KGLAbstractWindow;
}

namespace KSystem {

// One entry of a filter list: a description and its extensions without
// dots, separated by ';' (for instance "bmp;png").  A list ends with an
// entry whose description is null.
struct FileFilter
{
    const wchar_t *m_pwszDescription;
    const wchar_t *m_pwszExtensions;
};

// The folder browser, run by whichever thread executes it.
class NSL_EXPORT BrowseFolderProcedure : public KSyncProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(BrowseFolderProcedure)

public:
    BrowseFolderProcedure();
    // Shows the browser with the title, the folder selected at the start;
    // on a pick the folder takes the chosen path and the flag is set.
    int Execute() override;

    KString m_strTitle;
    KString m_strFolder;
    uint8_t m_bPicked;
    HWND__ *m_hOwner;
};

// The open and save dialogs over a request filled by the caller; the
// result is non-zero when the user confirmed.
class NSL_EXPORT BrowseOpenFileProcedure : public KSyncProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(BrowseOpenFileProcedure)

public:
    explicit BrowseOpenFileProcedure(tagOFNA *pRequest);
    int Execute() override;

    tagOFNA *m_pRequest;
    int m_nResult;
};

class NSL_EXPORT BrowseSaveFileProcedure : public KSyncProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(BrowseSaveFileProcedure)

public:
    explicit BrowseSaveFileProcedure(tagOFNA *pRequest);
    int Execute() override;

    tagOFNA *m_pRequest;
    int m_nResult;
};

// 0 when a folder was chosen (result = its path), 1 when cancelled or
// failed (result untouched).
NSL_EXPORT int BrowseFolder(KString &strResult, const wchar_t *pwszTitle, const wchar_t *pwszFolder,
                            KovaraGL::KGLAbstractWindow *pWindow);
// The same owned by a system window (may be null), always on the calling
// thread.
NSL_EXPORT int BrowseFolder(KString &strResult, const wchar_t *pwszTitle, const wchar_t *pwszFolder,
                            HWND__ *hOwner);
// 0 when the user confirmed (result = the chosen path), 1 otherwise (result
// untouched).  filters may be null ("all files", "*.*").
NSL_EXPORT int BrowseOpenFile(KString &strResult, const wchar_t *pwszTitle, const wchar_t *pwszDirectory,
                              const FileFilter *pFilters, KovaraGL::KGLAbstractWindow *pWindow);
NSL_EXPORT int BrowseSaveFile(KString &strResult, const wchar_t *pwszTitle, const wchar_t *pwszDirectory,
                              const FileFilter *pFilters, KovaraGL::KGLAbstractWindow *pWindow);

// The dialogs' filter text in the system ANSI code page: for each entry the
// description, a zero, its patterns ("*." and the extension, joined by ';';
// "*." alone for no extensions) and a zero; a second zero after the last
// entry and a terminating zero byte.  No list gives "all files", 0, "*.*",
// 0, 0; a list whose first description is null gives no filter (null).
// Returns the output's bytes (its length counts them all).
NSL_EXPORT char *BuildFileFilter(KArray<char> &arrayOutput, const FileFilter *pFilters);

} // namespace KSystem
