// The write server half of the updater: a hidden window that performs file
// operations for the process that started it.  The server runs with the
// rights to change the installation, so it answers only that process (the
// attach), only requests carrying the session's token word, and opens and
// removes only files below its own folder.
#include "apps/kgl_confined_path.h"
#include "apps/kgl_updater_application.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_trace.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace KovaraGL {

namespace {

// This is both the window title and the base of the class name, to which RunWriteServer may add a
// number.
const char kServerClass[] = "Nolvix4_PrivilegeWriteServer";

// Turns a null buffer into an empty literal, so callers can pass the result on as text without a
// null test.
const wchar_t *Text(const KSystem::KString &str)
{
    return str.GetBuffer() != nullptr ? str.GetBuffer() : L"";
}

// Reads four bytes with the lowest first: 78 56 34 12 gives 0x12345678. Each byte is widened to
// unsigned before the shift, because a top byte of 0x80 or more would overflow a signed int.
uint32_t Word(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Stores the lowest byte first, the order in which the seek handler reads its position, so 0x0102
// becomes 02 01 followed by six zeros.
void PutWord64(uint8_t *p, uint64_t n)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(n >> (8 * i));
}

} // namespace

// A folder that was set explicitly wins over the program folder. ReadPathRequest measures every
// requested path against this result.
KSystem::KString KGLUpdaterApplication::GetServerFolder() const
{
    return m_strServerFolder.GetLength() != 0 ? m_strServerFolder : GetProgramFolder();
}

// Succeeds only when all nSize bytes were copied; a partial read counts as failure. It also fails
// while no client is attached, and the open, write and remove requests rely on that, since they do
// not test the handle themselves.
bool KGLUpdaterApplication::ReadClientMemory(uint32_t nAddress, uint32_t nSize, void *pBuffer)
{
    if (m_hClientProcess == nullptr)
        return false;
    SIZE_T nRead = 0;
    return ReadProcessMemory(static_cast<HANDLE>(m_hClientProcess), reinterpret_cast<LPCVOID>(uintptr_t(nAddress)),
                             pBuffer, nSize, &nRead) &&
           nRead == nSize;
}

// Copies exactly eight bytes, the size of the 64-bit answers to seek and length. The message
// result is then left free to say whether the request worked.
bool KGLUpdaterApplication::WriteClientMemory(uint32_t nAddress, const void *pEightBytes)
{
    if (m_hClientProcess == nullptr)
        return false;
    SIZE_T nWritten = 0;
    return WriteProcessMemory(static_cast<HANDLE>(m_hClientProcess), reinterpret_cast<LPVOID>(uintptr_t(nAddress)),
                              pEightBytes, 8, &nWritten) &&
           nWritten == 8;
}

// Fetches a request record and then the path it points at. Word 0 is the path's address, word 1
// its length in units without the terminator, and nTokenWord the index of the token (3 for open, 2
// for remove). pWords needs room for nRecordSize / 4 words. strPath is already filled when the
// later checks refuse it, so callers must test the result before using it.
int KGLUpdaterApplication::ReadPathRequest(intptr_t lParam, uint32_t nRecordSize, uint32_t nTokenWord,
                                           KSystem::KString &strPath, uint32_t *pWords)
{
    uint8_t record[writeWriteRecordSize];
    if (nRecordSize > sizeof(record) || !ReadClientMemory(static_cast<uint32_t>(lParam), nRecordSize, record))
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < nRecordSize / 4; ++i)
        pWords[i] = Word(record + 4 * i);
    if (pWords[nTokenWord] != m_token.GetRequestWord())
        return KSystem::statusFailed;
    const uint32_t nLength = pWords[1];
    // Bounding the length first keeps both the allocation and the byte count below small, whatever
    // number the client sent.
    if (nLength == 0 || nLength > writeMaxPathUnits)
        return KSystem::statusFailed;
    std::vector<wchar_t> path(nLength + 1, 0);
    // One unit more than the length is read, to include the terminator: a length of 10 reads 22
    // bytes.
    if (!ReadClientMemory(pWords[0], (nLength + 1) * sizeof(wchar_t), path.data()))
        return KSystem::statusFailed;
    // The client's last unit need not be zero, so the terminator is forced before the text is
    // measured.
    path[nLength] = 0;
    strPath = KSystem::KString(path.data(), static_cast<int>(nLength));
    // An embedded zero would make the checked path differ from the opened
    // one.
    if (KSystem::KString::TextLength(path.data()) != static_cast<int>(nLength))
        return KSystem::statusFailed;
    if (!IsPathInsideFolder(path.data(), Text(GetServerFolder()), false))
    {
        const KSystem::KArray<char> arrayUTF8 = strPath.ToUTF8();
        KSystem::Trace("write server: %s lies outside %s, refused\n",
                       arrayUTF8.GetLength() != 0 ? arrayUTF8.GetBuffer() : "", "the installation");
        return KSystem::statusFailed;
    }
    return KSystem::statusSuccess;
}

// Handles one message on the thread that owns the window. Seek, length, open and the other file
// requests are carried out before the reply, whereas writes are only queued for ServerLoop. Zero
// means success except for attach, where zero is the refusal and the handshake value is the
// success.
intptr_t KGLUpdaterApplication::OnServerMessage(HWND__ *hWindow, uint32_t nMessage, uintptr_t wParam, intptr_t lParam)
{
    switch (nMessage)
    {
    case writeMessageQuit:
        // Destroying the window makes ServerWindowProc clear m_hServerWindow; the posted quit
        // message then ends the loop in RunWriteServer.
        DestroyWindow(hWindow);
        PostQuitMessage(0);
        return 0;
    case writeMessageAttach: {
        // Only one client can be attached at a time, and it must name the parent process id the
        // server already knows. Without a known parent or a token no attach succeeds.
        if (m_hClientProcess != nullptr || m_nParentProcessId == 0 || !m_token.IsSet() ||
            static_cast<uint32_t>(lParam) != m_nParentProcessId)
            return 0;
        // Only what reading the requests, writing the answers back and
        // watching for the client's end need (writing another process's
        // memory takes the operation right beside the write right).
        HANDLE hProcess = OpenProcess(PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_VM_OPERATION |
                                          PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
                                      FALSE, m_nParentProcessId);
        if (hProcess == nullptr)
            return 0;
        m_hClientProcess = hProcess;
        return static_cast<intptr_t>(m_token.GetHandshake());
    }
    case writeMessageDetach:
        if (m_hClientProcess == nullptr)
            return 1;
        CloseHandle(static_cast<HANDLE>(m_hClientProcess));
        m_hClientProcess = nullptr;
        return 0;
    case writeMessageOpen: {
        uint32_t words[writeOpenRecordSize / 4];
        KSystem::KString strPath;
        if (ReadPathRequest(lParam, writeOpenRecordSize, 3, strPath, words) != 0)
            return 1;
        // The server holds one file at a time. The old one is closed only after the new path has
        // passed its checks, so a refused request leaves it open.
        m_file.Close();
        return m_file.Open(Text(strPath), static_cast<int>(words[2]));
    }
    case writeMessageClose:
        m_file.Close();
        return 0;
    case writeMessageWrite: {
        uint8_t record[writeWriteRecordSize];
        // The token is the sixth word of this record, at byte 20. The size is limited here because
        // ServerLoop later sizes its buffer from it.
        if (!ReadClientMemory(static_cast<uint32_t>(lParam), writeWriteRecordSize, record) ||
            Word(record + 20) != m_token.GetRequestWord() || Word(record + 4) > writeMaxBytes)
            return 1;
        // Only the address of the data is queued, not the data. The client must therefore keep its
        // buffer unchanged until the completion message arrives.
        const WriteRequest request = {Word(record), Word(record + 4), Word(record + 8), Word(record + 12),
                                      Word(record + 16)};
        m_csQueue.Lock();
        m_queue.push_back(request);
        // Set under the lock, so that it cannot fall between ServerLoop's test for an empty queue
        // and its reset of the event, which would leave a request waiting unnoticed.
        SetEvent(static_cast<HANDLE>(m_hQueueEvent));
        m_csQueue.Unlock();
        // Zero here means queued; the number of bytes written follows in the posted message.
        return 0;
    }
    case writeMessageSeek: {
        if (m_hClientProcess == nullptr)
            return 1;
        uint8_t position[8];
        if (!ReadClientMemory(static_cast<uint32_t>(lParam), 8, position))
            return 1;
        int64_t nPosition = 0;
        // Rebuilds the position from the highest byte down. The shift is done unsigned because a
        // negative distance would otherwise shift a negative value.
        for (int i = 7; i >= 0; --i)
            nPosition = static_cast<int64_t>((static_cast<uint64_t>(nPosition) << 8) | position[i]);
        const uint64_t nNew = m_file.Seek(nPosition, static_cast<int>(wParam));
        // The new position goes back into the same client buffer that supplied the distance.
        PutWord64(position, nNew);
        return WriteClientMemory(static_cast<uint32_t>(lParam), position) ? 0 : 1;
    }
    case writeMessageLength: {
        if (m_hClientProcess == nullptr)
            return 1;
        uint8_t length[8];
        PutWord64(length, m_file.GetLength());
        return WriteClientMemory(static_cast<uint32_t>(lParam), length) ? 0 : 1;
    }
    case writeMessageSetEnd:
        if (m_hClientProcess == nullptr)
            return 1;
        return m_file.SetEndOfFile();
    case writeMessageRemove: {
        uint32_t words[writeRemoveRecordSize / 4];
        KSystem::KString strPath;
        if (ReadPathRequest(lParam, writeRemoveRecordSize, 2, strPath, words) != 0)
            return 1;
        return KSystem::KFile::System::RemoveFile(Text(strPath));
    }
    case writeMessageReserved:
        return 1;
    default:
        return DefWindowProcW(hWindow, nMessage, wParam, lParam);
    }
}

// Finds the application behind the window and passes messages to OnServerMessage. Messages that
// arrive before WM_NCCREATE has stored the pointer, or after WM_NCDESTROY has cleared the handle,
// get default handling. Exceptions are caught because they must not unwind through the system's
// window code.
intptr_t __stdcall KGLUpdaterApplication::ServerWindowProc(HWND__ *hWindow, unsigned int nMessage, uintptr_t wParam,
                                                           intptr_t lParam)
{
    try
    {
        if (nMessage == WM_NCCREATE)
        {
            const CREATESTRUCTA *pCreate = reinterpret_cast<const CREATESTRUCTA *>(lParam);
            KGLUpdaterApplication *pApplication = static_cast<KGLUpdaterApplication *>(pCreate->lpCreateParams);
            SetWindowLongPtrA(hWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pApplication));
            if (pApplication != nullptr)
            {
                pApplication->m_hServerWindow = hWindow;
                return pApplication->OnServerMessage(hWindow, nMessage, wParam, lParam);
            }
            return DefWindowProcA(hWindow, nMessage, wParam, lParam);
        }
        KGLUpdaterApplication *pApplication =
            reinterpret_cast<KGLUpdaterApplication *>(GetWindowLongPtrA(hWindow, GWLP_USERDATA));
        if (pApplication != nullptr && pApplication->m_hServerWindow == hWindow)
        {
            // Cleared before the message is passed on, so ServerLoop stops addressing a window
            // that is going away.
            if (nMessage == WM_NCDESTROY)
                pApplication->m_hServerWindow = nullptr;
            return pApplication->OnServerMessage(hWindow, nMessage, wParam, lParam);
        }
    }
    catch (...)
    {
        KSystem::Trace("write server: a message handler failed\n");
        return 1;
    }
    return DefWindowProcA(hWindow, nMessage, wParam, lParam);
}

int KGLUpdaterApplication::ServerProc::Execute()
{
    try
    {
        m_pApplication->ServerLoop();
    }
    catch (...)
    {
        KSystem::Trace("write server: the transfer thread failed\n");
    }
    return 0;
}

// Runs on the transfer thread, performing at most one queued write per pass and then checking
// whether the client still runs.
void KGLUpdaterApplication::ServerLoop()
{
    HANDLE handles[2] = {static_cast<HANDLE>(m_hQueueEvent), static_cast<HANDLE>(m_hQuitEvent)};
    std::vector<uint8_t> buffer;
    for (;;)
    {
        // The 100 ms timeout lets the client check run even when no writes arrive. If both events
        // are set, the wait reports the lower index, so queued writes are finished before the quit
        // event is seen.
        const DWORD dwWait = WaitForMultipleObjects(2, handles, FALSE, 100);
        if (dwWait == WAIT_OBJECT_0 + 1)
            return;
        if (dwWait == WAIT_OBJECT_0)
        {
            WriteRequest request = {0, 0, 0, 0, 0};
            bool bTaken = false;
            m_csQueue.Lock();
            if (!m_queue.empty())
            {
                request = m_queue.front();
                m_queue.pop_front();
                bTaken = true;
            }
            // The event is manual-reset and stays set until the last request is taken: with three
            // queued, the first two passes leave it set.
            if (m_queue.empty())
                ResetEvent(handles[0]);
            m_csQueue.Unlock();
            if (bTaken)
            {
                // Stays 0 for an empty request or unreadable client memory. The answer is posted
                // either way, so the client is not left waiting for one.
                uint32_t nWritten = 0;
                if (request.m_nSize != 0)
                {
                    buffer.resize(request.m_nSize);
                    if (ReadClientMemory(request.m_nData, request.m_nSize, buffer.data()))
                        nWritten = m_file.Write(buffer.data(), request.m_nSize);
                }
                PostThreadMessageW(request.m_nThread, request.m_nMessage, nWritten, request.m_nValue);
            }
        }
        // A client that has ended ends the server.
        HANDLE hClient = static_cast<HANDLE>(__atomic_load_n(&m_hClientProcess, __ATOMIC_ACQUIRE));
        HWND hWindow = __atomic_load_n(&m_hServerWindow, __ATOMIC_ACQUIRE);
        if (hClient != nullptr && hWindow != nullptr && WaitForSingleObject(hClient, 0) == WAIT_OBJECT_0)
            SendMessageW(hWindow, writeMessageQuit, 0, 0);
    }
}

// Sets up the events, window and transfer thread, then pumps messages until quit. Returns 1 if the
// setup fails and 0 after a normal end.
int KGLUpdaterApplication::RunWriteServer()
{
    for (uint32_t i = 0; i < writeMessageCount; ++i)
        AllowWriteMessage(writeMessageQuit + i);
    if (m_hQueueEvent == nullptr)
        m_hQueueEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_hQuitEvent == nullptr)
        m_hQuitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_hQueueEvent == nullptr || m_hQuitEvent == nullptr)
        return 1;
    // The events survive a run, so a quit event still set from an earlier one would stop the new
    // thread at once.
    ResetEvent(static_cast<HANDLE>(m_hQueueEvent));
    ResetEvent(static_cast<HANDLE>(m_hQuitEvent));
    delete m_pServerThread;
    delete m_pServerProc;
    m_pServerProc = new ServerProc(this);
    m_pServerThread = new KSystem::KThread;

    HINSTANCE hInstance = GetModuleHandleW(nullptr);
    strcpy(m_szClassName, kServerClass);
    WNDCLASSA existing;
    bool bRegister = true;
    // Tries the plain name, then the name with 0, 1 and so on. It stops at a name that is still
    // free, or at a class already using this window procedure, which is reused without
    // registering.
    for (int n = -1; n < 65536; ++n)
    {
        if (n >= 0)
            snprintf(m_szClassName, sizeof(m_szClassName), "%s%d", kServerClass, n);
        if (!GetClassInfoA(hInstance, m_szClassName, &existing))
            break;
        if (existing.lpfnWndProc == reinterpret_cast<WNDPROC>(&ServerWindowProc))
        {
            bRegister = false;
            break;
        }
    }
    if (bRegister)
    {
        WNDCLASSA windowClass = {};
        windowClass.lpfnWndProc = reinterpret_cast<WNDPROC>(&ServerWindowProc);
        windowClass.cbWndExtra = 4;
        windowClass.hInstance = hInstance;
        windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
        windowClass.lpszClassName = m_szClassName;
        if (RegisterClassA(&windowClass) == 0)
            return 1;
    }
    HWND hWindow = CreateWindowExA(0, m_szClassName, kServerClass, WS_CAPTION | WS_SYSMENU, 0, 0, 100, 100, nullptr,
                                   nullptr, hInstance, this);
    if (hWindow == nullptr || !IsWindow(hWindow))
        return 1;
    SetWindowLongPtrA(hWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ServerWindowProc));
    SetWindowLongPtrA(hWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // Published before the thread begins; the release store pairs with the acquire load in
    // ServerLoop.
    __atomic_store_n(&m_hServerWindow, hWindow, __ATOMIC_RELEASE);
    if (m_pServerThread->Begin(m_pServerProc) != 0)
    {
        DestroyWindow(hWindow);
        return 1;
    }

    MSG message;
    // GetMessageA returns 0 for the quit message and -1 for an error, and both end the loop.
    while (GetMessageA(&message, nullptr, 0, 0) > 0)
    {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    // The thread uses the file and the client handle, so it must have ended before either is
    // closed.
    SetEvent(static_cast<HANDLE>(m_hQuitEvent));
    m_pServerThread->Wait(-1);
    m_file.Close();
    if (m_hClientProcess != nullptr)
    {
        CloseHandle(static_cast<HANDLE>(m_hClientProcess));
        m_hClientProcess = nullptr;
    }
    return 0;
}

} // namespace KovaraGL
