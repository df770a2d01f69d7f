// KovaraGL::KGLPrivilegeWriteClient: the normal-rights side of the write
// server (kgl_write_server.cpp).  It starts the server program with this
// process's id and a new session token, finds the server's window by the
// attach answer, and sends it the file operations as window messages whose
// records the server reads out of this process's memory.  Its File gives
// the server's open file the ordinary file interface, so that a document
// writer can write through it.
#pragma once

#include "apps/kgl_write_protocol.h"
#include "base/nsl_object.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>

struct HWND__;

namespace KovaraGL {

class NSL_EXPORT KGLPrivilegeWriteClient : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLPrivilegeWriteClient)

public:
    enum : uint32_t
    {
        // The longest wait for the server to answer an attach, and for one
        // write to complete.
        StartTimeLimit = 30000,
        WriteTimeLimit = 60000,
    };

    // The server's open file as a file of this process.  Destroying it
    // leaves the server's file open; the next OpenFile closes it.
    class NSL_EXPORT File : public KSystem::KFileInterface
    {
        NSL_DECLARE_RUNTIME_CLASS(File)

    public:
        explicit File(KGLPrivilegeWriteClient *pClient) : m_pClient(pClient) {}
        virtual ~File();
        KSYS_DECLARE_FILE_INTERFACE_OVERRIDES()

    private:
        KGLPrivilegeWriteClient *m_pClient;
    };

    KGLPrivilegeWriteClient();
    virtual ~KGLPrivilegeWriteClient();
    KGLPrivilegeWriteClient(const KGLPrivilegeWriteClient &) = delete;
    KGLPrivilegeWriteClient &operator=(const KGLPrivilegeWriteClient &) = delete;

    // Starts the program of the command line with the session switches
    // added and connects: 0, else 1.
    int StartServer(const wchar_t *pwszCommandLine);
    void StopServer();
    bool IsConnected() const { return m_hServerWindow != nullptr; }

    int OpenFile(const wchar_t *pwszPath);
    // A new file bound to this client (owned by the caller), or null.
    File *OpenFileObject(const wchar_t *pwszPath);
    void CloseFile();
    uint32_t Write(const void *pData, uint32_t nSize);
    uint64_t Seek(int64_t nPosition, int nOrigin);
    uint64_t GetPosition();
    uint64_t GetLength();
    int SetEndOfFile();
    int RemoveFile(const wchar_t *pwszPath);

    uint32_t GetServerProcessId() const { return m_nServerProcessId; }
    void *GetServerProcess() const { return m_hServerProcess; }
    HWND__ *GetServerWindow() const { return m_hServerWindow; }

private:
    int SendPathRequest(uint32_t nMessage, const wchar_t *pwszPath);

    void *m_hServerProcess;
    uint32_t m_nServerProcessId;
    HWND__ *m_hServerWindow;
    uint32_t m_nDoneMessage;
    KGLWriteToken m_token;
};

} // namespace KovaraGL
