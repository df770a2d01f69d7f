// KovaraGL::KGLUpdaterApplication: the updater program.  Started with
// "/version N" while the game ends, it waits until the game's
// single-instance mutex is free, downloads the packages the version list
// selects for that version into the folder the updater lives in, records
// them in the install log and starts the game again with the configured
// command ("updater.xml": dorvane\update\url, cmd, rename_list and
// dorvane\install\log_file).
//
// Started with "/write_server /parent:PID /token:HEX" the same program is
// the write server of the write client (kgl_privilege_write_client.h): a
// hidden window whose messages open, write and remove files below the
// server's own folder for the process that started it, reading the
// requests out of that process's memory (kgl_write_server.cpp).
#pragma once

#include "apps/kgl_std_application.h"
#include "apps/kgl_version_downloader.h"
#include "apps/kgl_write_protocol.h"
#include "common/kovara/ksys_file.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_progressive_dialog.h"
#include "win32/kovara/ksys_thread.h"

#include <cstdint>
#include <deque>

struct HWND__;

namespace KovaraGL {

class NSL_EXPORT KGLUpdaterApplication : public KGLStdApplication, public KGLVersionDownloader::DownloadListener
{
    NSL_DECLARE_RUNTIME_CLASS(KGLUpdaterApplication)

public:
    enum : int
    {
        // Replacement attempts, 100 ms apart, before the user is asked.
        ReplacementAttempts = 10,
        // How long the game may run before the user is asked again.
        QuestionInterval = 2000,
    };

    // The server thread: writes the queued requests into the file.
    class NSL_EXPORT ServerProc : public KSystem::KProcedure
    {
    public:
        explicit ServerProc(KGLUpdaterApplication *pApplication) : m_pApplication(pApplication) {}
        int Execute() override;

    private:
        KGLUpdaterApplication *m_pApplication;
    };

    KGLUpdaterApplication();
    virtual ~KGLUpdaterApplication();

    int ParseCommandLine(const wchar_t *pwszCommandLine) override;
    KSystem::KString &GetEnvironmentFileName(KSystem::KString &strName) override;
    KSystem::KString &GetProfilePath(KSystem::KString &strPath) override;
    int Execute() override;
    virtual int RunUpdate();
    virtual int RunWriteServer();
    virtual intptr_t OnServerMessage(HWND__ *hWindow, uint32_t nMessage, uintptr_t wParam, intptr_t lParam);

    void OnBeginFile(const wchar_t *pwszPackage, int nIndex, int nCount, uint64_t nPackageDone, uint64_t nPackageSize,
                     const wchar_t *pwszName, const wchar_t *pwszPath, const wchar_t *pwszURL) override;
    void OnEndFile() override;
    int OnProgress(uint64_t nDone, uint64_t nSize) override;
    void OnError(const wchar_t *pwszText) override;

    int64_t GetInstalledVersion() const { return m_nInstalledVersion; }
    bool IsWriteServerMode() const { return m_bWriteServerMode; }
    uint32_t GetParentProcessId() const { return m_nParentProcessId; }
    const KGLWriteToken &GetToken() const { return m_token; }
    // The folder the packages go to; empty: the updater program's folder.
    void SetDestinationFolder(const wchar_t *pwszFolder) { m_strDestinationFolder = pwszFolder; }
    KSystem::KString GetDestinationFolder() const;
    // The folder the server's files must stay below; empty: the program's
    // folder.
    void SetServerFolder(const wchar_t *pwszFolder) { m_strServerFolder = pwszFolder; }
    // The texts the progress dialog shows.
    const KSystem::KString &GetProgressText() const { return m_strProgressText; }
    const KSystem::KString &GetProgressMessage() const { return m_strProgressMessage; }

    // The window procedure of the server's class.
    static intptr_t __stdcall ServerWindowProc(HWND__ *hWindow, unsigned int nMessage, uintptr_t wParam,
                                               intptr_t lParam);
    bool ReadClientMemory(uint32_t nAddress, uint32_t nSize, void *pBuffer);
    bool WriteClientMemory(uint32_t nAddress, const void *pEightBytes);

    // The folder of the running program, with its final separator.
    static KSystem::KString GetProgramFolder();

protected:
    struct WriteRequest
    {
        uint32_t m_nData;
        uint32_t m_nSize;
        uint32_t m_nThread;
        uint32_t m_nMessage;
        uint32_t m_nValue;
    };

    // Steps of RunUpdate.
    bool WaitForApplicationEnd();
    int StartUpdateCommand();
    // After ten failed attempts in a row: 0 go on, 1 the user gave up.
    int ReplacePending(KGLVersionDownloader &downloader);
    int ShowBox(const wchar_t *pwszText, int nKind);
    // One request record and its path from the client, checked: 0, else 1.
    int ReadPathRequest(intptr_t lParam, uint32_t nRecordSize, uint32_t nTokenWord, KSystem::KString &strPath,
                        uint32_t *pWords);
    void ServerLoop();
    KSystem::KString GetServerFolder() const;

    KSystem::KString m_strUpdateURL;
    KSystem::KString m_strUpdateCommand;
    KSystem::KString m_strLogFile;
    KSystem::KString m_strCaption;
    KSystem::KString m_strDestinationFolder;
    int64_t m_nInstalledVersion;
    bool m_bWriteServerMode;
    KSystem::KProgressiveDialog m_dialog;
    bool m_bDialogOpen;
    KSystem::KString m_strPackageName;
    KSystem::KString m_strFileName;
    KSystem::KString m_strProgressText;
    KSystem::KString m_strProgressMessage;
    int32_t m_nFileIndex;
    int32_t m_nFileCount;

    // The write server.
    uint32_t m_nParentProcessId;
    KGLWriteToken m_token;
    KSystem::KString m_strServerFolder;
    KSystem::KFile m_file;
    void *m_hClientProcess;
    HWND__ *m_hServerWindow;
    std::deque<WriteRequest> m_queue;
    KSystem::KCriticalSection m_csQueue;
    void *m_hQueueEvent;
    void *m_hQuitEvent;
    KSystem::KThread *m_pServerThread;
    ServerProc *m_pServerProc;
    char m_szClassName[64];
};

} // namespace KovaraGL
