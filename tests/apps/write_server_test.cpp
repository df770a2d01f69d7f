// The write server and its client as two processes: the updater program
// copied into a folder of its own runs as the server, this process is the
// client.  The elevation itself cannot be shown here; the protocol and the
// server's checks can.
#include "app_test_support.h"
#include "tests/support/test_isolation.h"

#include "apps/kgl_privilege_write_client.h"
#include "apps/kgl_write_protocol.h"
#include "base/nsl_win32.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using AppsTest::Bytes;
using KovaraGL::KGLPrivilegeWriteClient;

namespace {

// Carries the wanted process id into the EnumWindows callback and the window found back out;
// m_hFound stays null when nothing matches.
struct Find
{
    DWORD m_nId;
    HWND m_hFound;
};

// EnumWindows calls this for each top-level window until it returns FALSE. Both the owning process
// and the class name must match, so a server left by another test or program is passed over.
BOOL CALLBACK FindServerWindow(HWND hWindow, LPARAM lParam)
{
    Find *pFind = reinterpret_cast<Find *>(lParam);
    DWORD nId = 0;
    GetWindowThreadProcessId(hWindow, &nId);
    char szClass[64];
    // rfind with position 0 can match only at the start, so this is a prefix test: a class name
    // with more text after the prefix still counts.
    if (nId == pFind->m_nId && GetClassNameA(hWindow, szClass, sizeof(szClass)) > 0 &&
        std::string(szClass).rfind("Nolvix4_PrivilegeWriteServer", 0) == 0)
    {
        pFind->m_hFound = hWindow;
        return FALSE;
    }
    return TRUE;
}

// Each test gets its own folder holding a copy of the updater, because the server's path checks
// are made against the folder it runs from.
class WriteServerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The counter moves on here, so the names below use the next value: the first test gets
        // folder wserver_0, but a boot name ending in _1 and wserver_outside_1.txt.
        m_folder = AppsTest::TempPath(L"wserver_" + std::to_wstring(m_nNext++));
        CreateDirectoryW(m_folder.c_str(), nullptr);
        m_server = m_folder + L"\\updater.exe";
        ASSERT_TRUE(
            CopyFileW((nolvix_test::ProgramFolder() + L"..\\..\\apps\\updater.exe").c_str(), m_server.c_str(), FALSE));
        // The process id keeps two runs of the test program apart, the counter two tests within
        // one run.
        const std::string boot = "wsrv_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(m_nNext);
        const std::string text = "<dorvane><display boot_name=\"" + boot + "\"/><vm multi_boot=\"true\"/></dorvane>";
        AppsTest::WriteBytes(m_folder + L"\\updater.xml", Bytes(text.begin(), text.end()));
        m_outside = AppsTest::TempPath(L"wserver_outside_" + std::to_wstring(m_nNext) + L".txt");
    }
    void TearDown() override
    {
        // The processes have to be gone before the files are deleted, since Windows does not
        // delete the image of a running program.
        for (HANDLE h : m_processes)
        {
            // A wait of zero only asks whether the process has ended. TerminateProcess returns
            // before the end is complete, hence the second wait.
            if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0)
                TerminateProcess(h, 1);
            WaitForSingleObject(h, 5000);
            CloseHandle(h);
        }
        DeleteFileW(m_outside.c_str());
        DeleteFileW((m_folder + L"\\updater.exe").c_str());
        DeleteFileW((m_folder + L"\\updater.xml").c_str());
        DeleteFileW((m_folder + L"\\out.bin").c_str());
        DeleteFileW((m_folder + L"\\sub\\out.bin").c_str());
        DeleteFileW((m_folder + L"\\b.bin").c_str());
        // RemoveDirectoryW takes only empty folders, so the files go first, then sub, then its
        // parent. Deletes of files a test never made simply fail.
        RemoveDirectoryW((m_folder + L"\\sub").c_str());
        RemoveDirectoryW(m_folder.c_str());
    }

    // The client's start, from the server's folder (where its environment
    // document is).
    int Start(KGLPrivilegeWriteClient &client)
    {
        // The current directory belongs to the whole process, so it is saved and put back whatever
        // StartServer returns.
        wchar_t szSaved[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, szSaved);
        SetCurrentDirectoryW(m_folder.c_str());
        const int nResult = client.StartServer((L"\"" + m_server + L"\" /write_server").c_str());
        SetCurrentDirectoryW(szSaved);
        return nResult;
    }

    // A server started by hand for the parent id and token given; its window
    // is found by its process.
    struct Server
    {
        // A copy of the handle kept in m_processes. TearDown closes it, so a test must not.
        HANDLE m_hProcess = nullptr;
        HWND m_hWindow = nullptr;
    };
    // Returns null handles if the process cannot be created, and a null window if none shows up in
    // time, so callers assert on m_hWindow before sending anything.
    Server Launch(DWORD nParent, const KovaraGL::KGLWriteToken &token)
    {
        Server server;
        // CreateProcessW may write into its command line, so the text is kept in a modifiable
        // string and passed by data().
        std::wstring line = L"\"" + m_server + L"\" /write_server /parent:" + std::to_wstring(nParent) + L" /token:" +
                            token.ToText().GetBuffer();
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info = {};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, m_folder.c_str(), &startup,
                            &info))
            return server;
        CloseHandle(info.hThread);
        server.m_hProcess = info.hProcess;
        // Recorded before the window search, so that TearDown ends the server even when the search
        // fails.
        m_processes.push_back(info.hProcess);
        Find find = {info.dwProcessId, nullptr};
        // A new process needs time to make its window. 600 rounds of 50 ms give it about 30
        // seconds.
        for (int i = 0; i < 600 && find.m_hFound == nullptr; ++i)
        {
            EnumWindows(&FindServerWindow, reinterpret_cast<LPARAM>(&find));
            if (find.m_hFound == nullptr)
                Sleep(50);
        }
        server.m_hWindow = find.m_hFound;
        return server;
    }

    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    static KovaraGL::KGLWriteToken NewToken()
    {
        KovaraGL::KGLWriteToken token;
        EXPECT_TRUE(token.Generate());
        return token;
    }

    std::wstring m_folder, m_server, m_outside;
    std::vector<HANDLE> m_processes;
    // Static because the framework builds a new fixture object for every test; an ordinary member
    // would restart at the same number.
    static int m_nNext;
};
int WriteServerTest::m_nNext = 0;

TEST_F(WriteServerTest, WritesSeeksCutsAndRemoves)
{
    KGLPrivilegeWriteClient client;
    ASSERT_EQ(Start(client), 0);
    ASSERT_TRUE(client.IsConnected());
    const std::wstring path = m_folder + L"\\sub\\out.bin";
    // SetUp does not create the folder sub, so opening this file must create the folder too.
    ASSERT_EQ(client.OpenFile(path.c_str()), 0);

    Bytes data(1024 * 1024);
    // The first term repeats every 256 bytes; the second adds 1 every 4096, which is 16 per 64 KB
    // block. The 16 blocks therefore all differ, and a swapped or repeated block shows in the
    // comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    for (size_t nAt = 0; nAt < data.size(); nAt += 65536)
        ASSERT_EQ(client.Write(data.data() + nAt, 65536), 65536u);
    EXPECT_EQ(client.Write(data.data(), 0), 0u);
    // With 1 as second argument the offset counts from the current position, so a move of 0
    // reports where the file stands. The 0 further down counts from the start.
    EXPECT_EQ(client.Seek(0, 1), data.size());
    EXPECT_EQ(client.GetPosition(), data.size());
    EXPECT_EQ(client.GetLength(), data.size());
    EXPECT_EQ(client.Seek(300000, 0), 300000u);
    // The cut is made at the current position, which is why the seek to 300000 comes first.
    EXPECT_EQ(client.SetEndOfFile(), 0);
    EXPECT_EQ(client.GetLength(), 300000u);
    client.CloseFile();
    EXPECT_EQ(AppsTest::ReadBytes(path), Bytes(data.begin(), data.begin() + 300000));

    EXPECT_EQ(client.RemoveFile(path.c_str()), 0);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);

    // The second attach, from the client itself, is refused.
    EXPECT_EQ(SendMessageW(client.GetServerWindow(), KovaraGL::writeMessageAttach, 0, GetCurrentProcessId()), 0);
    client.StopServer();
    EXPECT_FALSE(client.IsConnected());
}

TEST_F(WriteServerTest, PathsOutsideTheServersFolderAreRefused)
{
    // Known content in the outside file shows whether any refused request overwrote, emptied or
    // deleted it.
    AppsTest::WriteBytes(m_outside, Bytes{1, 2, 3});
    KGLPrivilegeWriteClient client;
    ASSERT_EQ(Start(client), 0);
    // In order: a plain path elsewhere, a climb out through "..", a sibling folder whose name
    // merely begins with the server folder's name, and a system file. The third would pass a
    // prefix comparison that ignores the separator.
    const std::wstring escapes[] = {m_outside, m_folder + L"\\..\\" + m_outside.substr(m_outside.rfind(L'\\') + 1),
                                    m_folder + L"X\\a.bin", L"C:\\windows\\win.ini"};
    for (const std::wstring &path : escapes)
    {
        EXPECT_EQ(client.OpenFile(path.c_str()), 1);
        EXPECT_EQ(client.RemoveFile(path.c_str()), 1);
    }
    EXPECT_EQ(AppsTest::ReadBytes(m_outside), (Bytes{1, 2, 3}));
    // Longer than the 32767 characters a Windows path can have.
    EXPECT_EQ(client.OpenFile(std::wstring(40000, L'a').c_str()), 1);
}

TEST_F(WriteServerTest, FileObjectLeavesTheServersFileOpen)
{
    KGLPrivilegeWriteClient client;
    ASSERT_EQ(Start(client), 0);
    const std::wstring first = m_folder + L"\\out.bin";
    // The object is only a view of the client's open file: destroying it below must not close the
    // file in the server.
    std::unique_ptr<KGLPrivilegeWriteClient::File> pFile(client.OpenFileObject(first.c_str()));
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(pFile->Write("abc", 3), 3u);
    EXPECT_EQ(pFile->Read(nullptr, 10), 0u);
    pFile.reset();
    // Still the server's: no one else may write it.
    HANDLE hOther = CreateFileW(first.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Share mode 0 conflicts with a handle open for writing, so this open fails for as long as the
    // server holds the file.
    EXPECT_EQ(hOther, INVALID_HANDLE_VALUE);
    if (hOther != INVALID_HANDLE_VALUE)
        CloseHandle(hOther);
    // Goes on at offset 3, behind the bytes written through the object, which gives "abcd" at the
    // end.
    EXPECT_EQ(client.Write("d", 1), 1u);
    // Opening a second file makes the server let go of the first, so the same exclusive open now
    // succeeds.
    ASSERT_EQ(client.OpenFile((m_folder + L"\\b.bin").c_str()), 0);
    hOther = CreateFileW(first.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(hOther, INVALID_HANDLE_VALUE);
    // Closed before the read below, which this exclusive handle would otherwise block.
    if (hOther != INVALID_HANDLE_VALUE)
        CloseHandle(hOther);
    EXPECT_EQ(AppsTest::ReadBytes(first), (Bytes{'a', 'b', 'c', 'd'}));
}

TEST_F(WriteServerTest, AttachOnlyFromTheParentAndRequestsOnlyWithTheToken)
{
    const KovaraGL::KGLWriteToken token = NewToken();
    Server server = Launch(GetCurrentProcessId(), token);
    ASSERT_NE(server.m_hWindow, nullptr);
    // The refused attempt comes first and must not use up the single attach: the parent's own id
    // still gets the handshake afterwards.
    EXPECT_EQ(SendMessageW(server.m_hWindow, KovaraGL::writeMessageAttach, 0, GetCurrentProcessId() + 4), 0);
    EXPECT_EQ(
        static_cast<uint32_t>(SendMessageW(server.m_hWindow, KovaraGL::writeMessageAttach, 0, GetCurrentProcessId())),
        token.GetHandshake());

    // Records as the client writes them, with the token word right and
    // wrong.
    const std::wstring path = m_folder + L"\\out.bin";
    // One bit off, the handshake in place of the request word, zero, and last the right word. The
    // handshake is refused too, so knowing the attach answer is not enough to make requests.
    for (uint32_t nWord : {token.GetRequestWord() ^ 1u, token.GetHandshake(), 0u, token.GetRequestWord()})
    {
        // The path travels as an address in this process and a length in characters. The token
        // word is the last entry of each record: the fourth here, the sixth for a write, the third
        // for a removal.
        uint32_t record[4] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(path.c_str())),
                              static_cast<uint32_t>(path.size()), 0x85, nWord};
        const LRESULT nAnswer =
            SendMessageW(server.m_hWindow, KovaraGL::writeMessageOpen, 0, reinterpret_cast<LPARAM>(record));
        EXPECT_EQ(nAnswer, nWord == token.GetRequestWord() ? 0 : 1) << nWord;
        const char data[] = "xyz";
        uint32_t write[6] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)), 3, GetCurrentThreadId(),
                             RegisterWindowMessageW(KovaraGL::g_wszWriteDoneMessage),  0, nWord};
        EXPECT_EQ(SendMessageW(server.m_hWindow, KovaraGL::writeMessageWrite, 0, reinterpret_cast<LPARAM>(write)),
                  nWord == token.GetRequestWord() ? 0 : 1);
        uint32_t remove[3] = {record[0], record[1], nWord};
        if (nWord != token.GetRequestWord())
        {
            EXPECT_EQ(SendMessageW(server.m_hWindow, KovaraGL::writeMessageRemove, 0, reinterpret_cast<LPARAM>(remove)),
                      1);
        }
    }
    // A write above the limit is refused.
    uint32_t big[6] = {0, KovaraGL::writeMaxBytes + 1, GetCurrentThreadId(), 0, 0, token.GetRequestWord()};
    // The token word is right here, so the refusal does not come from the token check.
    EXPECT_EQ(SendMessageW(server.m_hWindow, KovaraGL::writeMessageWrite, 0, reinterpret_cast<LPARAM>(big)), 1);
    // Posted, not sent, so the test does not wait on a window that is about to go away.
    PostMessageW(server.m_hWindow, KovaraGL::writeMessageQuit, 0, 0);
    EXPECT_EQ(WaitForSingleObject(server.m_hProcess, 10000), WAIT_OBJECT_0);
}

TEST_F(WriteServerTest, ServerEndsWithItsClient)
{
    // A stand-in client: a helper held suspended, which the server attaches
    // to by its id.
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION helper = {};
    std::wstring line = L"\"" + nolvix_test::ProgramFolder() + L"marker_writer.exe\"";
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                               &startup, &helper));
    CloseHandle(helper.hThread);
    // Listed at once, so that TearDown also ends the suspended helper if an assertion below fails.
    m_processes.push_back(helper.hProcess);
    const KovaraGL::KGLWriteToken token = NewToken();
    Server server = Launch(helper.dwProcessId, token);
    ASSERT_NE(server.m_hWindow, nullptr);
    // This process sends the attach in the helper's name: the id in lParam is what has to match
    // the /parent value.
    ASSERT_EQ(
        static_cast<uint32_t>(SendMessageW(server.m_hWindow, KovaraGL::writeMessageAttach, 0, helper.dwProcessId)),
        token.GetHandshake());
    TerminateProcess(helper.hProcess, 1);
    // The server looks every 100 ms; the bound leaves room for a busy
    // machine.
    EXPECT_EQ(WaitForSingleObject(server.m_hProcess, 60000), WAIT_OBJECT_0);
    EXPECT_FALSE(IsWindow(server.m_hWindow));
}

// Suspends every thread of the process but the one of the window.
void SuspendAllButWindowThread(DWORD nProcessId, DWORD nWindowThread)
{
    // A thread snapshot covers the whole system whatever process id is passed, so the loop has to
    // filter by owner.
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry = {};
    // Thread32First fails unless dwSize is set.
    entry.dwSize = sizeof(entry);
    for (BOOL bMore = Thread32First(hSnapshot, &entry); bMore; bMore = Thread32Next(hSnapshot, &entry))
    {
        if (entry.th32OwnerProcessID != nProcessId || entry.th32ThreadID == nWindowThread)
            continue;
        // Null when the thread has ended since the snapshot; there is then nothing to suspend.
        HANDLE hThread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (hThread != nullptr)
        {
            // The suspension outlasts the handle, which can be closed right away.
            SuspendThread(hThread);
            CloseHandle(hThread);
        }
    }
    CloseHandle(hSnapshot);
}

// The window thread is left running so that it can still answer the write request; the client then
// gets as far as waiting for a completion.
TEST_F(WriteServerTest, ServerDyingEndsAWaitingWrite)
{
    KGLPrivilegeWriteClient client;
    ASSERT_EQ(Start(client), 0);
    ASSERT_EQ(client.OpenFile((m_folder + L"\\out.bin").c_str()), 0);
    // The transfer thread stops, so that no completion comes; then the
    // server dies while the client waits.
    SuspendAllButWindowThread(client.GetServerProcessId(), GetWindowThreadProcessId(client.GetServerWindow(), nullptr));
    HANDLE hServer = nullptr;
    // The killer thread uses a handle of its own, so it does not matter when the client closes its
    // one.
    DuplicateHandle(GetCurrentProcess(), client.GetServerProcess(), GetCurrentProcess(), &hServer, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    // The 300 ms let the main thread get into the wait inside Write before the server dies.
    std::thread killer([hServer] {
        Sleep(300);
        TerminateProcess(hServer, 1);
    });
    const DWORD nStart = GetTickCount();
    EXPECT_EQ(client.Write("abc", 3), 0u);
    // The unsigned difference stays right when the tick count wraps. Ending within half the time
    // limit shows that the server's death, not the timeout, ended the wait.
    EXPECT_LT(GetTickCount() - nStart, static_cast<DWORD>(KGLPrivilegeWriteClient::WriteTimeLimit / 2));
    // The join comes before CloseHandle because the thread uses the handle. Destroying an unjoined
    // std::thread would also end the program, so the checks above are EXPECTs, which do not leave
    // the function.
    killer.join();
    CloseHandle(hServer);
}

} // namespace
