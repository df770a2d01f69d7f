/*
 * Starts a separate server program and has it carry out file operations for this process.
 * StartServer gives the server this process's id and a new token, then looks for a window of the
 * new process that answers with the token's handshake; the other calls need that window. Requests
 * are small byte records in this process's memory, and window messages carry their addresses. Most
 * answers come back as the result of the message, but a write also waits for a completion message
 * posted to the calling thread. The nested file object holds no state beyond its client pointer,
 * so files of one client share one server file and position.
 */
#include "apps/kgl_privilege_write_client.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_millisecond_clock.h"
#include "common/kovara/ksys_status.h"
#include "win32/kovara/ksys_environment.h"

#include <shellapi.h>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLPrivilegeWriteClient, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLPrivilegeWriteClient::File, KSystem::KFileInterface)

namespace KovaraGL {

namespace {

// Gives an empty string in place of a null buffer, so a command without parameters still hands the
// shell a valid pointer.
const wchar_t *Text(const KSystem::KString &str)
{
    return str.GetBuffer() != nullptr ? str.GetBuffer() : L"";
}

uint32_t Address(const void *p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Stores the lowest byte first, whatever the alignment of p: 0x12345678 becomes 78 56 34 12.
void PutWord(uint8_t *p, uint32_t n)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(n >> (8 * i));
}

struct FindServer
{
    DWORD m_nProcessId;
    uint32_t m_nHandshake;
    HWND m_hFound;
};

// Returning TRUE goes on to the next window, FALSE ends the enumeration. Exceptions stop here
// because they must not pass through the system's enumeration code.
BOOL CALLBACK FindServerWindow(HWND hWindow, LPARAM lParam)
{
    try
    {
        FindServer *pFind = reinterpret_cast<FindServer *>(lParam);
        DWORD nProcessId = 0;
        GetWindowThreadProcessId(hWindow, &nProcessId);
        if (nProcessId != pFind->m_nProcessId)
            return TRUE;
        DWORD_PTR nAnswer = 0;
        // A process may own several top-level windows, so the process id alone is not enough: the
        // answer must equal the handshake of this session. The limit of 1000 ms keeps a window
        // that does not respond from blocking the search.
        if (SendMessageTimeoutW(hWindow, writeMessageAttach, 0, static_cast<LPARAM>(GetCurrentProcessId()),
                                SMTO_ABORTIFHUNG, 1000, &nAnswer) != 0 &&
            static_cast<uint32_t>(nAnswer) == pFind->m_nHandshake)
        {
            pFind->m_hFound = hWindow;
            return FALSE;
        }
    }
    catch (...)
    {}
    return TRUE;
}

} // namespace

KGLPrivilegeWriteClient::KGLPrivilegeWriteClient()
    : m_hServerProcess(nullptr), m_nServerProcessId(0), m_hServerWindow(nullptr), m_nDoneMessage(0)
{
    // Registering the same text gives the same message number in every process of the session, and
    // Write passes this number on in its record.
    m_nDoneMessage = RegisterWindowMessageW(g_wszWriteDoneMessage);
    AllowWriteMessage(m_nDoneMessage);
}

KGLPrivilegeWriteClient::~KGLPrivilegeWriteClient()
{
    if (m_hServerWindow != nullptr || m_hServerProcess != nullptr)
        StopServer();
}

int KGLPrivilegeWriteClient::StartServer(const wchar_t *pwszCommandLine)
{
    if (m_hServerWindow != nullptr || pwszCommandLine == nullptr)
        return KSystem::statusFailed;
    // The program, between quotation marks when it begins with one, and
    // its parameters.
    KSystem::KString strProgram, strParameters;
    KSystem::KEnvironment::SplitCommand(KSystem::KString(pwszCommandLine), strProgram, strParameters);
    // Each start makes a new token, before the command line that carries it is built.
    if (strProgram.GetLength() == 0 || !m_token.Generate())
        return KSystem::statusFailed;
    if (strParameters.GetLength() != 0)
        strParameters.AppendChar(L' ');
    KSystem::KString strNumber;
    strNumber.SetInteger(GetCurrentProcessId());
    strParameters.AppendText(L"/parent:");
    strParameters += strNumber;
    strParameters.AppendText(L" /token:");
    strParameters += m_token.ToText();

    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    // Keeps the process handle in info.hProcess; the idle wait, the process id and the later waits
    // for the server's end all need it.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = Text(strProgram);
    info.lpParameters = Text(strParameters);
    info.nShow = SW_SHOWNORMAL;
    // The shell can succeed without starting a new process. There is then no handle to search by,
    // so this counts as a failure.
    if (!ShellExecuteExW(&info) || info.hProcess == nullptr)
        return KSystem::statusFailed;
    const uint64_t nStart = KSystem::GetMilliseconds();
    for (;;)
    {
        // Anything but a timeout leads to a search. A failed wait returns at once, so the Sleep
        // below takes over the 10 ms pause and keeps the loop from spinning.
        const DWORD dwIdle = WaitForInputIdle(info.hProcess, 10);
        if (dwIdle != WAIT_TIMEOUT)
        {
            FindServer find = {GetProcessId(info.hProcess), m_token.GetHandshake(), nullptr};
            EnumWindows(&FindServerWindow, reinterpret_cast<LPARAM>(&find));
            if (find.m_hFound != nullptr)
            {
                // The process handle now belongs to the client, and StopServer closes it.
                m_hServerProcess = info.hProcess;
                m_nServerProcessId = find.m_nProcessId;
                m_hServerWindow = find.m_hFound;
                return KSystem::statusSuccess;
            }
            if (dwIdle == WAIT_FAILED)
                Sleep(10);
        }
        // A server that ended, or one that never answers, is no server.
        if (WaitForSingleObject(info.hProcess, 0) == WAIT_OBJECT_0 ||
            KSystem::GetMilliseconds() - nStart > StartTimeLimit)
        {
            // The time limit can pass while the program still runs, so it is ended here. The
            // members were not set, so the handle must be closed here too.
            if (WaitForSingleObject(info.hProcess, 0) != WAIT_OBJECT_0)
                TerminateProcess(info.hProcess, 1);
            CloseHandle(info.hProcess);
            return KSystem::statusFailed;
        }
    }
}

void KGLPrivilegeWriteClient::StopServer()
{
    if (m_hServerWindow != nullptr && IsWindow(m_hServerWindow))
    {
        // Posted rather than sent, so the caller waits at most 3 seconds for the process and not
        // for the handler. A server that takes longer is left running, but its handle is still
        // closed.
        PostMessageW(m_hServerWindow, writeMessageQuit, 0, 0);
        if (m_hServerProcess != nullptr)
            WaitForSingleObject(static_cast<HANDLE>(m_hServerProcess), 3000);
    }
    if (m_hServerProcess != nullptr)
        CloseHandle(static_cast<HANDLE>(m_hServerProcess));
    // Clearing these makes IsConnected false, lets StartServer run again and makes a second stop
    // harmless.
    m_hServerProcess = nullptr;
    m_hServerWindow = nullptr;
    m_nServerProcessId = 0;
}

// Both records begin with the path's address and length. An open adds the flags at byte 8 and the
// token word at byte 12; a removal has no flags, so its token word is at byte 8.
int KGLPrivilegeWriteClient::SendPathRequest(uint32_t nMessage, const wchar_t *pwszPath)
{
    if (!IsConnected() || pwszPath == nullptr)
        return KSystem::statusFailed;
    const int nLength = KSystem::KString::TextLength(pwszPath);
    if (nLength <= 0 || nLength > static_cast<int>(writeMaxPathUnits))
        return KSystem::statusFailed;
    uint8_t record[writeOpenRecordSize];
    PutWord(record, Address(pwszPath));
    PutWord(record + 4, static_cast<uint32_t>(nLength));
    if (nMessage == writeMessageOpen)
    {
        PutWord(record + 8, KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite |
                                KSystem::KFileOpener::openMakeDirectories);
        PutWord(record + 12, m_token.GetRequestWord());
    }
    else
        PutWord(record + 8, m_token.GetRequestWord());
    // The call returns only when the server has handled the message, so the record on this stack
    // and the caller's path stay valid while they are read.
    return static_cast<int>(SendMessageW(m_hServerWindow, nMessage, 0, static_cast<LPARAM>(Address(record))));
}

int KGLPrivilegeWriteClient::OpenFile(const wchar_t *pwszPath)
{
    return SendPathRequest(writeMessageOpen, pwszPath);
}

KGLPrivilegeWriteClient::File *KGLPrivilegeWriteClient::OpenFileObject(const wchar_t *pwszPath)
{
    return OpenFile(pwszPath) == 0 ? new File(this) : nullptr;
}

void KGLPrivilegeWriteClient::CloseFile()
{
    if (IsConnected())
        SendMessageW(m_hServerWindow, writeMessageClose, 0, 0);
}

int KGLPrivilegeWriteClient::RemoveFile(const wchar_t *pwszPath)
{
    return SendPathRequest(writeMessageRemove, pwszPath);
}

// Works in two steps: the sent message hands over the request, and a posted message later brings
// the byte count. The data must stay in place until this returns. Zero stands for any failure.
uint32_t KGLPrivilegeWriteClient::Write(const void *pData, uint32_t nSize)
{
    if (!IsConnected())
        return 0;
    MSG message;
    // Throws away completions left by an earlier write that gave up waiting; otherwise an old
    // count would be taken for this write's. The window value -1 limits the search to thread
    // messages.
    while (PeekMessageW(&message, reinterpret_cast<HWND>(-1), m_nDoneMessage, m_nDoneMessage, PM_REMOVE))
    {}
    uint8_t record[writeWriteRecordSize];
    PutWord(record, Address(pData));
    PutWord(record + 4, nSize);
    PutWord(record + 8, GetCurrentThreadId());
    PutWord(record + 12, m_nDoneMessage);
    PutWord(record + 16, 0);
    PutWord(record + 20, m_token.GetRequestWord());
    if (SendMessageW(m_hServerWindow, writeMessageWrite, 0, static_cast<LPARAM>(Address(record))) != 0)
        return 0;
    // The completion comes as a thread message; a server that ends first
    // ends the wait.
    HANDLE hServer = static_cast<HANDLE>(m_hServerProcess);
    const uint64_t nStart = KSystem::GetMilliseconds();
    for (;;)
    {
        if (PeekMessageW(&message, reinterpret_cast<HWND>(-1), m_nDoneMessage, m_nDoneMessage, PM_REMOVE))
            return static_cast<uint32_t>(message.wParam);
        // The limit covers the whole write, not one pass: after 20000 ms the next wait may last
        // 40000 ms at most.
        const uint64_t nWaited = KSystem::GetMilliseconds() - nStart;
        if (nWaited >= WriteTimeLimit)
            return 0;
        const DWORD dwWait =
            hServer != nullptr ? MsgWaitForMultipleObjects(1, &hServer, FALSE,
                                                           static_cast<DWORD>(WriteTimeLimit - nWaited), QS_POSTMESSAGE)
                               : MsgWaitForMultipleObjects(
                                     0, nullptr, FALSE, static_cast<DWORD>(WriteTimeLimit - nWaited), QS_POSTMESSAGE);
        // With a process handle, the first wait result means the server ended. Without one, the
        // same value means a message arrived, and the loop looks at the queue again.
        if (dwWait == WAIT_OBJECT_0 && hServer != nullptr)
        {
            // The server may have posted just before it ended.
            if (PeekMessageW(&message, reinterpret_cast<HWND>(-1), m_nDoneMessage, m_nDoneMessage, PM_REMOVE))
                return static_cast<uint32_t>(message.wParam);
            return 0;
        }
        if (dwWait == WAIT_FAILED)
            return 0;
    }
}

// The eight bytes carry the requested offset out and are read back as the new position. A result
// of 0 can mean either the start of the file or a failure.
uint64_t KGLPrivilegeWriteClient::Seek(int64_t nPosition, int nOrigin)
{
    if (!IsConnected())
        return 0;
    uint8_t position[8];
    for (int i = 0; i < 8; ++i)
        position[i] = static_cast<uint8_t>(static_cast<uint64_t>(nPosition) >> (8 * i));
    if (SendMessageW(m_hServerWindow, writeMessageSeek, static_cast<WPARAM>(nOrigin),
                     static_cast<LPARAM>(Address(position))) != 0)
        return 0;
    uint64_t nNew = 0;
    // Starts from the highest byte, undoing the order used above: bytes 00 01 followed by zeros
    // give 256.
    for (int i = 7; i >= 0; --i)
        nNew = (nNew << 8) | position[i];
    return nNew;
}

uint64_t KGLPrivilegeWriteClient::GetPosition()
{
    // Moving by zero from the current place changes nothing but reports where the file stands.
    return Seek(0, KSystem::KFileInterface::seekCurrent);
}

uint64_t KGLPrivilegeWriteClient::GetLength()
{
    if (!IsConnected())
        return 0;
    uint8_t length[8] = {};
    if (SendMessageW(m_hServerWindow, writeMessageLength, 0, static_cast<LPARAM>(Address(length))) != 0)
        return 0;
    uint64_t nLength = 0;
    for (int i = 7; i >= 0; --i)
        nLength = (nLength << 8) | length[i];
    return nLength;
}

int KGLPrivilegeWriteClient::SetEndOfFile()
{
    if (!IsConnected())
        return KSystem::statusFailed;
    return static_cast<int>(SendMessageW(m_hServerWindow, writeMessageSetEnd, 0, 0));
}

// ---- File ------------------------------------------------------------------------

KGLPrivilegeWriteClient::File::~File() {}

// The client has no read request, so every read gives 0 bytes.
uint32_t KGLPrivilegeWriteClient::File::Read(void *, uint32_t)
{
    return 0;
}

uint32_t KGLPrivilegeWriteClient::File::Write(const void *pBuffer, uint32_t nBytes)
{
    return m_pClient->Write(pBuffer, nBytes);
}

// The copy uses the same client, so a seek or write through one object moves the position of the
// other.
KSystem::KFileInterface *KGLPrivilegeWriteClient::File::Duplicate()
{
    return new File(m_pClient);
}

bool KGLPrivilegeWriteClient::File::IsSeekable()
{
    return true;
}

uint64_t KGLPrivilegeWriteClient::File::GetLength()
{
    return m_pClient->GetLength();
}

uint64_t KGLPrivilegeWriteClient::File::Seek(int64_t nOffset, int nOrigin)
{
    return m_pClient->Seek(nOffset, nOrigin);
}

uint64_t KGLPrivilegeWriteClient::File::GetPosition()
{
    return m_pClient->GetPosition();
}

int KGLPrivilegeWriteClient::File::SetEndOfFile()
{
    return m_pClient->SetEndOfFile();
}

} // namespace KovaraGL
