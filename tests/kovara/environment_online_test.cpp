// The environment's online files and their transfer: the check of local
// copies against the downloaded list and the download information, the
// confirmation texts, downloads from a loopback HTTP server and copies from
// local folders with their captions, the data that does not verify, the
// cancellation, "downloaded.xml", the dynamic archives, the install log and
// the privileged write server through recording fakes of the application
// shell, and bad download information and a damaged downloaded list.  A
// failed or cancelled transfer always leaves the old local copy as it was.
#include "win32/kovara/ksys_environment.h"

#include "base/nsl_win32.h"
#include "codec/kcl_crc32_context.h"
#include "common/kovara/ksys_application_shell_hook.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_url_opener.h"
#include "tests/support/codec/qorda_archive_support.h"
#include "tests/kovara/file_test_support.h"
#include "tests/support/kovara/http_test_server.h"
#include "tests/kovara/startup_trace_support.h"
#include "tests/kovara/thread_test_support.h"
#include "tests/support/test_isolation.h"
#include "win32/kovara/ksys_message_box.h"
#include "win32/kovara/ksys_shell.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using CodecTest::Bytes;
using CodecTest::ReadDiskFile;
using CodecTest::WriteDiskFile;
using FileTestSupport::ScopedRouting;
using KSystem::KEnvironment;
using KSystem::KString;
using KSystem::KXMLDocument;
using StartupTest::TraceCapture;

namespace {

typedef KEnvironment::OnlineFile OnlineFile;

// A KString may have no buffer at all, and building a std::wstring from a null pointer is
// undefined, so that case becomes the empty string. The tests compare through this form.
std::wstring W(const KString &str) { return str.GetBuffer() != nullptr ? std::wstring(str.GetBuffer()) : L""; }

Bytes Pattern(size_t nSize, uint8_t nSeed)
{
    // The shift term changes the run every 512 bytes, since i * 7 alone repeats after 256. With
    // seed 1, byte 0 is 1, byte 1 is 8, and byte 512 is 2 because 3584 wraps to 0. Two patterns of
    // the same size with different seeds differ at every position.
    Bytes bytes(nSize);
    for (size_t i = 0; i < nSize; ++i)
        bytes[i] = (uint8_t)(i * 7 + nSeed + (i >> 9));
    return bytes;
}

uint32_t Crc(const Bytes &bytes) { return KovaraCL::CRC32Context::Checksum(bytes.data(), (uint32_t)bytes.size()); }

// Writes the CRC as the lists carry it: upper case, without prefix or leading zeros, so 0xABC
// gives "ABC". The tests compare it as text with stored attributes, so another case or padding
// would fail them. Eight digits and the terminator fit the buffer easily.
std::wstring Hex(uint32_t n)
{
    wchar_t buffer[16];
    swprintf(buffer, 16, L"%X", n);
    return buffer;
}

// True for a folder as well as for a file; the relative path test relies on that when it looks for
// a stray folder.
bool Exists(const std::wstring &path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A progress interface that records what it is told and answers message
// boxes and cancellation as the test sets.
class FakeUI : public KSystem::KProgressiveUserInterface
{
public:
    struct Box
    {
        std::wstring text, caption;
        int kind;
    };
    int Create() override
    {
        ++m_nCreated;
        return 0;
    }
    void Close() override { ++m_nClosed; }
    int SetCaption(const wchar_t *p) override
    {
        // A null text is recorded as an empty one, so there is one entry for each call and the
        // indices used by the tests stay in step with the calls.
        m_captions.push_back(p != nullptr ? p : L"");
        return 0;
    }
    int SetMessage(const wchar_t *p) override
    {
        m_messages.push_back(p != nullptr ? p : L"");
        return 0;
    }
    int SetStatus(uint32_t nPosition, uint32_t nTotal) override
    {
        m_status.push_back({nPosition, nTotal});
        // The status is recorded before the count is compared, so a setting of 1 lets the first
        // status pass and cancels on the second (2 > 1). The default of -1 turns this off. Once
        // set, the flag stays set for the rest of this object's life.
        if (m_nCancelAfterStatus >= 0 && (int)m_status.size() > m_nCancelAfterStatus)
            m_fCanceled = true;
        return 0;
    }
    bool IsCanceled() override { return m_fCanceled; }
    int MessageBox(const wchar_t *pwszText, const wchar_t *pwszCaption, int nKind) override
    {
        m_boxes.push_back({pwszText != nullptr ? pwszText : L"", pwszCaption != nullptr ? pwszCaption : L"", nKind});
        // The same answer goes to every box, whatever its kind. A test that declines has to set
        // the answer before the call that asks.
        return m_nAnswer;
    }
    bool HasCaption(const std::wstring &text) const
    {
        // Looks for the whole text anywhere in the record, so a test need not know how many other
        // captions came before it.
        for (const std::wstring &c : m_captions)
            if (c == text)
                return true;
        return false;
    }

    std::vector<std::wstring> m_captions, m_messages;
    std::vector<std::pair<uint32_t, uint32_t>> m_status;
    std::vector<Box> m_boxes;
    // Boxes are confirmed unless a test says otherwise.
    int m_nAnswer = KSystem::resultOK;
    int m_nCancelAfterStatus = -1;
    bool m_fCanceled = false;
    int m_nCreated = 0, m_nClosed = 0;
};

// The environment with its lists in reach.
class TestEnvironment : public KEnvironment
{
public:
    OnlineFile *Add(OnlineFile *pRecord)
    {
        // The list keeps the pointer itself, so a test can still set flags on the returned record,
        // and read them, after it has been added.
        m_arrayOnlineFiles.Add(pRecord);
        return pRecord;
    }
    // A plain file record (no archive) copied or downloaded from the source.
    OnlineFile *AddFile(const std::wstring &local, const std::wstring &source, const Bytes &data)
    {
        // The CRC and size come from the data argument, not from the file at the source. A test
        // can therefore pair a record with a source that is missing, too short or too long and
        // watch the transfer reject it. Whether the record counts as a copy or a download follows
        // from the form of the source.
        OnlineFile *pRecord = new OnlineFile;
        pRecord->m_strLocalPath = local.c_str();
        pRecord->m_strSource = source.c_str();
        pRecord->m_nCRC = Crc(data);
        pRecord->m_nSize = data.size();
        return Add(pRecord);
    }
    KSystem::KObjectArray<OnlineFile> &OnlineFiles() { return m_arrayOnlineFiles; }
    KSystem::KObjectArray<OnlineFile> &DynamicArchives() { return m_arrayDynamicArchives; }
    KXMLDocument &Downloaded() { return m_docDownloaded; }
    KXMLDocument *DynamicRoot() { return m_pDynamicRoot; }
    void MakeDynamicRoot(const wchar_t *pwszPath)
    {
        // Path and root are set together: the root is where elements for dynamic archives are
        // appended, and the path names the file in the save directory to which the document goes.
        // Without a root, LoadDynamicArchive does nothing.
        m_strDynamicPath = pwszPath;
        m_pDynamicRoot = m_docDynamic.GetOrAddElement(L"dorvane");
    }
    // The assertion macros that return need a void function. A parse failure ends only this method
    // and marks the test as failed; the calling test body runs on.
    void SetDocument(const wchar_t *pwszText) { ASSERT_EQ(0, m_document.ParseText(pwszText, nullptr)); }
};

// The recording fakes of the application shell's install log and write
// server; one set is active at a time.
struct ShellFakes
{
    // All the fakes append here in the order they are called, so one comparison checks which calls
    // were made, with what paths, and in what sequence.
    std::vector<std::wstring> calls;
    // Handed back by StartServer: 0 means that the server runs, anything else that it did not
    // start and files must be written directly.
    int nStartResult = 0;
    // Attempts at opening the log through the server that give a file
    // refusing every byte, before one that writes.
    int nFailingLogOpens = 0;
    // ServerOpen compares paths with this text exactly, so a test that wants refused log opens
    // must set it to the same string it puts into the document.
    std::wstring logPath;
    // Holds the log open without sharing once it is loaded, as another
    // process would: every save then fails.
    bool fLockLogAfterLoad = false;
    // Belongs to the test, which closes it before it reads the log again. While it is open with no
    // sharing, another open of the log fails.
    HANDLE hLock = INVALID_HANDLE_VALUE;
};
// The hook consists of plain function pointers without a context argument, so the fakes find their
// state through this global. They use it without a null check: a ScopedShell with a ShellFakes
// object must be alive whenever they are called.
ShellFakes *g_pFakes = nullptr;

// Stands for the install log in memory. The hook passes managers around as NSLObject, and the
// fakes cast back to this type, so a manager handed to them has to come from NewManager.
class FakeManager : public NSLObject
{
public:
    KXMLDocument m_document;
};
class FakeClient : public NSLObject
{
};

// A file whose writes all fail.
class RefusingFile : public KSystem::KFileInterface
{
public:
    uint32_t Read(void *, uint32_t) override { return 0; }
    // Opening has already succeeded when this is called; taking 0 bytes is what reports the
    // failure. That separates a log which opens but cannot be written from one that cannot be
    // opened.
    uint32_t Write(const void *, uint32_t) override { return 0; }
    KSystem::KFileInterface *Duplicate() override { return nullptr; }
    bool IsSeekable() override { return false; }
    uint64_t GetLength() override { return 0; }
    uint64_t Seek(int64_t, int) override { return 0; }
    uint64_t GetPosition() override { return 0; }
    int SetEndOfFile() override { return 1; }
};

NSLObject *NewManager()
{
    g_pFakes->calls.push_back(L"NewManager");
    return new FakeManager;
}
int LoadLog(NSLObject *pManager, const wchar_t *pwszPath)
{
    g_pFakes->calls.push_back(std::wstring(L"Load:") + pwszPath);
    FakeManager *p = static_cast<FakeManager *>(pManager);
    const int nResult = p->m_document.LoadFile(pwszPath, nullptr);
    // The order matters: the log is read first and only then held with share mode 0. Locking it
    // earlier would make the load itself fail, and the test would then see a log that is left
    // alone instead of a save that fails.
    if (g_pFakes->fLockLogAfterLoad)
        g_pFakes->hLock = ::CreateFileW(pwszPath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return nResult;
}
void AddLogFile(NSLObject *pManager, const wchar_t *pwszPath)
{
    g_pFakes->calls.push_back(std::wstring(L"AddFile:") + pwszPath);
    // Only the document in memory changes here. The environment fetches it through LogDocument and
    // writes it to disk itself, which is the step that the failing opens and the lock disturb.
    KXMLDocument *pSetup = static_cast<FakeManager *>(pManager)->m_document.GetOrAddElement(L"setup");
    KXMLDocument *pFile = pSetup->CreateNode();
    pFile->SetTag(L"file");
    pFile->SetAttribute(L"path", pwszPath);
    pSetup->AddChildNode(pFile);
}
// Gives out the manager's own document, not a copy, so what AddLogFile added is in what the
// environment saves.
KXMLDocument *LogDocument(NSLObject *pManager) { return &static_cast<FakeManager *>(pManager)->m_document; }
NSLObject *NewClient()
{
    g_pFakes->calls.push_back(L"NewClient");
    return new FakeClient;
}
int StartServer(NSLObject *, const wchar_t *pwszCommand)
{
    // No process is started. The command line is only recorded, and the other fakes do the file
    // work inside the test process.
    g_pFakes->calls.push_back(std::wstring(L"Start:") + pwszCommand);
    return g_pFakes->nStartResult;
}
KSystem::KFileInterface *ServerOpen(NSLObject *, const wchar_t *pwszPath)
{
    g_pFakes->calls.push_back(std::wstring(L"Open:") + pwszPath);
    // Each refused open uses up one of the counted failures. With 2 set, the first and second open
    // of the log refuse and the third writes; with 100 set, the eight attempts of one transfer all
    // refuse. Other paths are not affected.
    if (pwszPath == g_pFakes->logPath && g_pFakes->nFailingLogOpens > 0)
    {
        --g_pFakes->nFailingLogOpens;
        return new RefusingFile;
    }
    // The file is really created, so a test can compare the bytes on disk as well as the recorded
    // calls.
    return KSystem::KFile::NewOpen(pwszPath, KEnvironment::openForWriting);
}
int ServerRemove(NSLObject *, const wchar_t *pwszPath)
{
    g_pFakes->calls.push_back(std::wstring(L"Remove:") + pwszPath);
    // Follows the convention of the other calls here: 0 for success, 1 for failure.
    return ::DeleteFileW(pwszPath) ? 0 : 1;
}
void StopServer(NSLObject *) { g_pFakes->calls.push_back(L"Stop"); }
bool MachineUID(KString &strUID)
{
    // A fixed identifier, so what is enciphered for the machine during a test can be deciphered
    // again later in the same test. The encipherment test swaps in a changing one to break exactly
    // this.
    strUID = L"TEST-MACHINE-0001";
    return true;
}

// A lambda called at once lets the hook be filled member by member and still be const. The object
// lives as long as the program, so its address can stay installed for a whole test.
const KSystem::KApplicationShellHook kFakeShell = [] {
    KSystem::KApplicationShellHook hook;
    hook.m_pfnNewSetupFileManager = &NewManager;
    hook.m_pfnLoadSetupFile = &LoadLog;
    hook.m_pfnAddSetupFile = &AddLogFile;
    hook.m_pfnGetSetupDocument = &LogDocument;
    hook.m_pfnNewPrivilegeWriteClient = &NewClient;
    hook.m_pfnStartWriteServer = &StartServer;
    hook.m_pfnOpenWriteServerFile = &ServerOpen;
    hook.m_pfnRemoveWriteServerFile = &ServerRemove;
    hook.m_pfnStopWriteServer = &StopServer;
    hook.m_pfnGetMachineUID = &MachineUID;
    return hook;
}();

class ScopedShell
{
public:
    // Installing a hook returns the one it replaces, and that is kept for the destructor. Passing
    // null for both arguments runs a test as if there were no application shell.
    ScopedShell(const KSystem::KApplicationShellHook *pHook, ShellFakes *pFakes)
        : m_pPrevious(KSystem::SetApplicationShellHook(pHook))
    {
        g_pFakes = pFakes;
    }
    ~ScopedShell()
    {
        // Puts the earlier hook back even when a failed assertion leaves the test early, so one
        // test's fakes do not reach the next.
        KSystem::SetApplicationShellHook(m_pPrevious);
        g_pFakes = nullptr;
    }

private:
    const KSystem::KApplicationShellHook *m_pPrevious;
};

// The failure texts are given as narrow literals and pass through KString's own conversion, so the
// expected text is built by the library's conversion and not by a second one in the test.
std::wstring FailureText(const char *psz) { return W(KString(psz)); }

// Each test gets its own folder with a save and a source directory, an environment installed as
// the default one, a loopback server and a recording interface. Tests that need a clean
// environment for each case make a further one and route to it for that turn.
class OnlineFiles : public ThreadTest::LibraryStarted<>
{
protected:
    void SetUp() override
    {
        // The folder is named after the running test, so files left by one test cannot satisfy
        // another. Test names are plain ASCII, which makes widening them character by character
        // correct. The trailing backslash is needed because paths are built by simple
        // concatenation.
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::wstring name(test.begin(), test.end());
        m_folder = nolvix_test::PrivateTempFolder() + L"online_" + name + L"\\";
        KSystem::KFile::CreateDirectoryTree(m_folder.c_str());
        m_save = m_folder + L"save\\";
        m_source = m_folder + L"source\\";
        KSystem::KFile::CreateDirectoryTree(m_save.c_str());
        KSystem::KFile::CreateDirectoryTree(m_source.c_str());
        // Relative local paths such as "a.dat" are resolved through this opener, so they end up in
        // the save folder and not in the current directory.
        m_env.SetSaveDirOpener(KSystem::CreateDirectoryOpener(m_save.c_str()));
        m_env.SetApplicationName(L"Online Test");
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // server.
        ASSERT_TRUE(m_server.Start());
    }

    // The data served at the path, as an HTTP answer.
    void Serve(const std::string &path, const Bytes &data)
    {
        // The answer is complete, with the true length and the blank line that ends the headers.
        // The data is appended as a range, so zero bytes in it survive.
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) +
                             "\r\nConnection: close\r\n\r\n";
        answer.append(data.begin(), data.end());
        m_server.SetRaw(path, answer);
    }
    void ServeText(const std::string &path, const std::string &text) { Serve(path, Bytes(text.begin(), text.end())); }
    std::string InfoXml(const std::string &path, const Bytes &data)
    {
        char crc[16];
        std::snprintf(crc, sizeof(crc), "%X", (unsigned)Crc(data));
        // The path is relative to the folder of the information document: "data.bin" in
        // /files/info.xml stands for /files/data.bin. The CRC is hexadecimal and the size decimal.
        return "<?xml version=\"1.0\"?><file path=\"" + path + "\" crc=\"" + crc + "\" size=\"" +
               std::to_string(data.size()) + "\"/>";
    }
    // The names of the files left in the folder.
    std::vector<std::wstring> FilesIn(const std::wstring &folder)
    {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data;
        HANDLE h = ::FindFirstFileW((folder + L"*").c_str(), &data);
        if (h == INVALID_HANDLE_VALUE)
            return names;
        // FindFirstFileW has already delivered the first entry, hence the loop that tests at its
        // end. Directories are left out, which also drops "." and ".."; a subfolder made by a
        // transfer therefore does not show in the result.
        do
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                names.push_back(data.cFileName);
        while (::FindNextFileW(h, &data));
        ::FindClose(h);
        // The system promises no order for the names it finds, and the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::wstring m_folder, m_save, m_source;
    TestEnvironment m_env;
    // Makes m_env the default environment while keeping the URL opener in place. Members are
    // destroyed in reverse order, so standing after m_env means the routing is undone before the
    // environment goes away.
    ScopedRouting m_routing{&m_env, KSystem::g_pURLOpener};
    HttpTest::TestServer m_server;
    FakeUI m_ui;
};

// The check ---------------------------------------------------------------------

TEST_F(OnlineFiles, AMatchingListEntryMakesARecordReadyWithoutReadingIt)
{
    // Seeds 1 and 2 give copies of equal length that differ in every byte, so a check which read
    // the file would find the wrong CRC and the record would not be ready.
    const Bytes data = Pattern(5000, 1);
    // The local copy has the right length but other bytes: only a read
    // would tell.
    ASSERT_TRUE(WriteDiskFile(m_save + L"a.dat", Pattern(5000, 2)));
    OnlineFile *pRecord = m_env.AddFile(L"a.dat", m_source + L"a.dat", data);
    KXMLDocument *pEntry = m_env.GetDownloadedEntry(L"a.dat");
    // The entry agrees with the record in source, CRC and size. That agreement together with the
    // length of the local file is what lets the check finish without reading.
    pEntry->SetAttribute(L"url", (m_source + L"a.dat").c_str());
    pEntry->SetAttribute(L"crc", Hex(Crc(data)).c_str());
    pEntry->SetAttribute(L"size", L"5000");

    EXPECT_EQ(0, m_env.CheckOnlineFiles(nullptr, &m_ui));
    EXPECT_EQ(1, pRecord->m_bReady);
    EXPECT_EQ(0, pRecord->m_bNeedsVerification);
    EXPECT_TRUE(m_ui.m_status.size() == 1u) << "only the check's own start status";
    EXPECT_EQ(L"ファイルをチェックしています…", m_ui.m_captions.at(0));
}

TEST_F(OnlineFiles, AMissingEntryIsAddedAndTheCopyVerifiedByItsCrc)
{
    const Bytes data = Pattern(70000, 3);
    ASSERT_TRUE(WriteDiskFile(m_save + L"good.dat", data));
    ASSERT_TRUE(WriteDiskFile(m_save + L"bad.dat", Pattern(70000, 4)));
    // The check looks at the local copies alone, so these sources on another drive need not exist.
    // They only have to be recognised as copies and be written into the list.
    OnlineFile *pGood = m_env.AddFile(L"good.dat", L"D:\\media\\good.dat", data);
    OnlineFile *pBad = m_env.AddFile(L"bad.dat", L"D:\\media\\bad.dat", data);
    pGood->m_strDisplayName = L"Good file";

    KEnvironment::OnlineFileStats stats;
    // One record that is not ready is enough for the result 1, even though the other one passed.
    EXPECT_EQ(1, m_env.CheckOnlineFiles(&stats, &m_ui));
    EXPECT_EQ(1, pGood->m_bReady);
    EXPECT_EQ(0, pGood->m_bNeedsVerification);
    EXPECT_EQ(0, pBad->m_bReady);
    EXPECT_EQ(1, pBad->m_bNeedsVerification);
    EXPECT_EQ(0u, stats.m_nDownloadCount);
    // Only the record that still needs a transfer is counted: one copy with its 70000 bytes. The
    // good file adds nothing, and a drive path does not count as a download.
    EXPECT_EQ(1u, stats.m_nCopyCount);
    EXPECT_EQ(70000u, stats.m_nCopyBytes);
    // Both entries now name their source and figures.
    for (const wchar_t *pwszPath : {L"good.dat", L"bad.dat"})
    {
        KXMLDocument *pEntry = m_env.FindDownloadedEntry(pwszPath);
        ASSERT_NE(nullptr, pEntry);
        EXPECT_EQ(Hex(Crc(data)), W(pEntry->GetAttrString(L"crc")));
        EXPECT_EQ(L"70000", W(pEntry->GetAttrString(L"size")));
    }
    EXPECT_EQ(L"D:\\media\\bad.dat", W(m_env.FindDownloadedEntry(L"bad.dat")->GetAttrString(L"url")));
    // The names shown: the display name, else the file name.
    EXPECT_EQ(L"Good file ...", m_ui.m_messages.at(2));
    // A record without a display name is shown by its file name, without the dots that follow a
    // display name.
    EXPECT_EQ(L"bad.dat", m_ui.m_messages.at(3));
}

TEST_F(OnlineFiles, TheConfirmationTextFollowsTheKindsOfSources)
{
    struct Case
    {
        int nDownloads, nCopies;
        const wchar_t *pwszId;
    };
    // Every case adds up to three records, so the number in the text is the same and only the
    // choice of the text varies: downloads alone, copies alone, or both mixed.
    const Case cases[] = {{3, 0, L"ID_CONFIRM_DOWNLOAD"}, {0, 3, L"ID_CONFIRM_INIT_COPY"}, {2, 1, L"ID_CONFIRM_DOWNLOAD_AND_COPY"}};
    for (const Case &c : cases)
    {
        // A fresh environment for each turn keeps the records and the downloaded list of one case
        // out of the next. The routing object ends with the turn and puts the fixture's
        // environment back.
        TestEnvironment env;
        ScopedRouting routing(&env, KSystem::g_pURLOpener);
        env.SetSaveDirOpener(KSystem::CreateDirectoryOpener(m_save.c_str()));
        env.SetApplicationName(L"Online Test");
        // One byte less than 1048576, so that three files make 3145725 bytes. Divided by 1048576
        // and truncated this gives 2, where rounding would give 3.
        const Bytes data = Pattern(1048575, 5);
        for (int i = 0; i < c.nDownloads + c.nCopies; ++i)
        {
            // The form of the source alone decides between download and copy. Nothing needs to
            // answer at these places, because the user declines before a transfer begins.
            const std::wstring source = i < c.nDownloads ? L"http://127.0.0.1:9/f" + std::to_wstring(i)
                                                          : m_source + L"f" + std::to_wstring(i);
            env.AddFile(L"f" + std::to_wstring(i) + L".dat", source, data);
        }
        FakeUI ui;
        ui.m_nAnswer = KSystem::resultCancel;
        // The argument false asks for confirmation first; with true the transfers start without a
        // question. The result 2 stands for a declined question and differs from 1, which failures
        // and cancellations give.
        EXPECT_EQ(2, env.PrepareOnlineFiles(false, &ui)) << c.pwszId;
        ASSERT_EQ(1u, ui.m_boxes.size());
        // The expected text is made from the same built-in entry and the same language choice as
        // the real one, so the test holds in each language. Both placeholders are four characters
        // long and must be present: replacing at a position that was not found would throw.
        std::wstring expected = KSystem::SelectLanguageText(KEnvironment::GetBuiltInText(c.pwszId));
        expected.replace(expected.find(L"%(0)"), 4, L"3");
        // 3 * 1048575 bytes are just under 3 MB.
        expected.replace(expected.find(L"%(1)"), 4, L"2");
        EXPECT_EQ(expected, ui.m_boxes[0].text);
        EXPECT_EQ(L"Online Test", ui.m_boxes[0].caption);
        // Kind 1 is used for the question; the failure boxes in the tests below carry kind 0.
        EXPECT_EQ(1, ui.m_boxes[0].kind);
        // Declined: nothing fetched, the records gone, the list saved.
        EXPECT_FALSE(env.HasOnlineFiles());
        EXPECT_FALSE(Exists(m_save + L"f0.dat"));
        EXPECT_TRUE(Exists(m_save + L"downloaded.xml"));
    }
}

TEST_F(OnlineFiles, ADocumentTextReplacesTheBuiltInOneWithItsLineBreaks)
{
    // After C++ escaping the attribute holds a backslash followed by the letter n, and the box
    // must show a real line break in its place. The ten bytes of the one file count as 0 MB.
    m_env.SetDocument(L"<dorvane><text ID_CONFIRM_INIT_COPY=\"copy %(0)\\nfiles: %(1) MB\"/></dorvane>");
    m_env.AddFile(L"c.dat", m_source + L"c.dat", Pattern(10, 1));
    m_ui.m_nAnswer = KSystem::resultCancel;
    EXPECT_EQ(2, m_env.PrepareOnlineFiles(false, &m_ui));
    ASSERT_EQ(1u, m_ui.m_boxes.size());
    EXPECT_EQ(L"copy 1\nfiles: 0 MB", m_ui.m_boxes[0].text);
}

// Transfers -------------------------------------------------------------------------

TEST_F(OnlineFiles, DownloadsAndCopiesArriveWithTheirCaptionsAndTheListIsStored)
{
    const Bytes ready = Pattern(100, 9);
    const Bytes info = Pattern(150000, 6);
    const Bytes copied = Pattern(3000, 7);
    ASSERT_TRUE(WriteDiskFile(m_save + L"ready.dat", ready));
    ASSERT_TRUE(WriteDiskFile(m_source + L"copied.dat", copied));
    Serve("/files/data.bin", info);
    ServeText("/files/info.xml", InfoXml("data.bin", info));

    OnlineFile *pReady = m_env.AddFile(L"ready.dat", m_source + L"ready.dat", ready);
    // Set by hand, so no check has to find it ready. No file exists at its source, so a needless
    // transfer of this record would show up as a failure box.
    pReady->m_bReady = 1;
    OnlineFile *pDownload = new OnlineFile;
    // Kind 1 takes its source, CRC and size from the information document. The record has none of
    // them yet; they must be read before the transfer can begin.
    pDownload->m_bKind = 1;
    pDownload->m_strLocalPath = L"sub\\data.bin";
    pDownload->m_strInformationURL = m_server.URL("/files/info.xml").c_str();
    pDownload->m_strDisplayName = L"Data";
    m_env.Add(pDownload);
    m_env.AddFile(L"copied.dat", m_source + L"copied.dat", copied);

    EXPECT_EQ(0, m_env.PrepareOnlineFiles(true, &m_ui));
    EXPECT_TRUE(m_ui.m_boxes.empty());
    EXPECT_TRUE(ReadDiskFile(m_save + L"sub\\data.bin") == info);
    EXPECT_TRUE(ReadDiskFile(m_save + L"copied.dat") == copied);
    // Ready records keep their place in the numbering.
    EXPECT_TRUE(m_ui.HasCaption(L"ファイルをダウンロードしています… [2/3]"));
    // The second half of the numbering check: the ready record is number 1 although nothing is
    // done for it, so the copy is the third of three.
    EXPECT_TRUE(m_ui.HasCaption(L"ファイルをコピーしています… [3/3]"));
    EXPECT_TRUE(m_ui.HasCaption(L"ファイルをダウンロードしています…"));
    // Progress is shown in whole kilobytes: 150000 / 1024 is 146.48, truncated to 146. Reaching
    // 146/146 shows that the last block was reported too.
    bool fProgress = false;
    for (const std::wstring &m : m_ui.m_messages)
        fProgress = fProgress || m == L"Data... 146/146[kb]";
    EXPECT_TRUE(fProgress);
    EXPECT_FALSE(m_env.HasOnlineFiles());
    // No file with the transfer suffix is left beside the results. The downloaded data.bin is
    // missing here because it lies in a subfolder, which FilesIn does not enter.
    EXPECT_EQ(std::vector<std::wstring>({L"copied.dat", L"downloaded.xml", L"ready.dat"}), FilesIn(m_save));

    // The stored list reads back into another environment.
    TestEnvironment again;
    // An environment that took no part in the transfer can know these entries only from the stored
    // file.
    again.SetSaveDirOpener(KSystem::CreateDirectoryOpener(m_save.c_str()));
    EXPECT_EQ(0, again.LoadDownloadedList());
    KXMLDocument *pEntry = again.FindDownloadedEntry(L"sub\\data.bin");
    ASSERT_NE(nullptr, pEntry);
    // The stored source is the full URL of the data, resolved against the folder of the
    // information document, and not the relative path which that document contained.
    EXPECT_EQ(m_server.URL("/files/data.bin"), W(pEntry->GetAttrString(L"url")));
    EXPECT_EQ(Hex(Crc(info)), W(pEntry->GetAttrString(L"crc")));
    EXPECT_EQ(L"150000", W(pEntry->GetAttrString(L"size")));
    ASSERT_NE(nullptr, again.FindDownloadedEntry(L"copied.dat"));
    EXPECT_EQ(Hex(Crc(copied)), W(again.FindDownloadedEntry(L"copied.dat")->GetAttrString(L"crc")));
}

TEST_F(OnlineFiles, FailedTransfersKeepTheOldCopyByteForByte)
{
    const Bytes old = Pattern(2000, 20);
    const Bytes data = Pattern(80000, 21);
    Serve("/data.bin", data);
    ASSERT_TRUE(WriteDiskFile(m_source + L"data.bin", data));
    ASSERT_TRUE(WriteDiskFile(m_source + L"short.bin", Bytes(data.begin(), data.begin() + 50000)));
    // The first 80000 bytes match the record's CRC exactly. Only noticing that more data follows
    // can reject this source.
    Bytes longer = data;
    longer.push_back(0x5A);
    ASSERT_TRUE(WriteDiskFile(m_source + L"longer.bin", longer));
    Serve("/longer.bin", longer);
    struct Case
    {
        const char *pszName;
        std::wstring source;
        bool fBadCrc;
        const char *pszText;
    };
    const Case cases[] = {
        {"unreachable copy", m_source + L"missing.bin", false, "ファイルのコピーが失敗しました"},
        {"unreachable download", m_server.URL("/missing"), false, "ファイルのダウンロードが失敗しました"},
        {"bad crc copy", m_source + L"data.bin", true, "ファイルのコピーが失敗しました"},
        {"bad crc download", m_server.URL("/data.bin"), true, "ファイルのダウンロードが失敗しました"},
        {"short source", m_source + L"short.bin", false, "ファイルのコピーが失敗しました"},
        // The right data, then more than the record's size.
        {"longer copy", m_source + L"longer.bin", false, "ファイルのコピーが失敗しました"},
        {"longer download", m_server.URL("/longer.bin"), false, "ファイルのダウンロードが失敗しました"},
        {"endless download", m_server.URL("/endless"), false, "ファイルのダウンロードが失敗しました"},
    };
    for (const Case &c : cases)
    {
        // The old copy is written anew for each case, so a case that damaged it could not hide
        // behind or spoil the next one.
        ASSERT_TRUE(WriteDiskFile(m_save + L"local.bin", old));
        OnlineFile *pRecord = m_env.AddFile(L"local.bin", c.source, data);
        // Flipping the lowest bit gives a CRC that is certainly not that of the data, while source
        // and size remain right.
        if (c.fBadCrc)
            pRecord->m_nCRC ^= 1;
        FakeUI ui;
        // Calls the transfer directly, without the check and the confirmation of
        // PrepareOnlineFiles, so the box recorded here comes from the transfer itself.
        EXPECT_EQ(1, m_env.DownloadOnlineFiles(&ui)) << c.pszName;
        ASSERT_EQ(1u, ui.m_boxes.size()) << c.pszName;
        EXPECT_EQ(FailureText(c.pszText), ui.m_boxes[0].text) << c.pszName;
        EXPECT_EQ(L"Online Test", ui.m_boxes[0].caption);
        EXPECT_EQ(0, ui.m_boxes[0].kind);
        EXPECT_TRUE(ReadDiskFile(m_save + L"local.bin") == old) << c.pszName;
        // The data goes into a second file beside the target first, and a failure has to remove
        // it; only the old copy may remain.
        EXPECT_EQ(std::vector<std::wstring>({L"local.bin"}), FilesIn(m_save)) << c.pszName;
        EXPECT_FALSE(m_env.CanOpenAllFileForWriting());
        // Failed records stay in the list. Without this the next call would work on them again and
        // the number of boxes would no longer be one.
        m_env.OnlineFiles().RemoveAll();
    }
    // The endless source was left as soon as it passed the size: the
    // server's writes failed long before its cap.
    ASSERT_TRUE(ThreadTest::WaitUntil([&] { return m_server.EndlessEnded(); }));
    // Compared only after the server has finished with that request, since the count could still
    // grow before.
    EXPECT_LT(m_server.EndlessSent(), HttpTest::TestServer::EndlessCap);

    // A local path that cannot be created (its folder is a file): the
    // trace and the creation text, nothing else touched.
    m_env.AddFile(m_save + L"local.bin\\inner.bin", m_source + L"data.bin", data);
    FakeUI ui;
    TraceCapture trace;
    EXPECT_EQ(1, m_env.DownloadOnlineFiles(&ui));
    ASSERT_EQ(1u, ui.m_boxes.size());
    EXPECT_EQ(FailureText("書き出し先ファイルを作成出来ませんでした"), ui.m_boxes[0].text);
    // The trace names the file with the transfer suffix, because that one is created first; the
    // target itself is not reached.
    EXPECT_NE(std::string::npos, trace.Text().find("local.bin\\inner.bin.download'"));
    EXPECT_NE(std::string::npos, trace.Text().find("failed to create file '"));
    EXPECT_TRUE(ReadDiskFile(m_save + L"local.bin") == old);
    EXPECT_EQ(std::vector<std::wstring>({L"local.bin"}), FilesIn(m_save));
}

TEST_F(OnlineFiles, ARelativeLocalPathIsWrittenInTheSaveDirectoryOnly)
{
    const Bytes data = Pattern(5000, 25);
    ASSERT_TRUE(WriteDiskFile(m_source + L"rel.bin", data));
    // A folder name no other test uses, looked for in the current directory
    // as well.
    const std::wstring folder = L"online_relative_" + std::to_wstring(::GetCurrentProcessId());
    // The process number in the folder name keeps test programs running at the same time apart in
    // the current directory they may share.
    const std::wstring local = folder + L"\\rel.bin";
    // Cleans the current directory when the test ends, also when an assertion leaves it early. The
    // file and its transfer version go first, because RemoveDirectoryW only removes an empty
    // folder. It holds references, so both strings must be declared before it and so outlive it.
    struct Stray
    {
        const std::wstring &m_local, &m_folder;
        ~Stray()
        {
            ::DeleteFileW(m_local.c_str());
            ::DeleteFileW((m_local + KEnvironment::TransferSuffix).c_str());
            ::RemoveDirectoryW(m_folder.c_str());
        }
    } stray{local, folder};

    m_env.AddFile(local, m_source + L"rel.bin", data);
    EXPECT_EQ(0, m_env.DownloadOnlineFiles(&m_ui));
    EXPECT_TRUE(m_ui.m_boxes.empty());
    // The same relative path, now found below the save directory, with the folder in it created by
    // the transfer.
    EXPECT_TRUE(ReadDiskFile(m_save + local) == data);
    EXPECT_FALSE(Exists(folder)) << "nothing is made in the current directory";
    m_env.OnlineFiles().RemoveAll();

    // A save directory that cannot create the file (its place is a file):
    // the creation text, and neither the file nor its folder elsewhere.
    ASSERT_TRUE(WriteDiskFile(m_folder + L"blocked", Bytes(1, 0)));
    // A file stands where a parent folder would be needed, so nothing can be created below it. The
    // transfer must then give up and not fall back to the current directory.
    m_env.SetSaveDirOpener(KSystem::CreateDirectoryOpener((m_folder + L"blocked\\save\\").c_str()));
    m_env.AddFile(local, m_source + L"rel.bin", data);
    FakeUI ui;
    EXPECT_EQ(1, m_env.DownloadOnlineFiles(&ui));
    ASSERT_EQ(1u, ui.m_boxes.size());
    EXPECT_EQ(FailureText("書き出し先ファイルを作成出来ませんでした"), ui.m_boxes[0].text);
    EXPECT_FALSE(Exists(folder));
    EXPECT_FALSE(Exists(local + KEnvironment::TransferSuffix));
    EXPECT_FALSE(m_env.CanOpenAllFileForWriting());

    // Without a default environment nothing routes the path into a save
    // directory: it is refused as well.
    m_env.OnlineFiles().RemoveAll();
    m_env.SetSaveDirOpener(KSystem::CreateDirectoryOpener(m_save.c_str()));
    m_env.AddFile(local, m_source + L"rel.bin", data);
    {
        // m_env still has a working save directory here. What is missing is the default
        // environment through which a relative path is routed. The fixture's routing returns when
        // the block ends.
        ScopedRouting unrouted(nullptr, KSystem::g_pURLOpener);
        FakeUI alone;
        EXPECT_EQ(1, m_env.DownloadOnlineFiles(&alone));
        ASSERT_EQ(1u, alone.m_boxes.size());
        EXPECT_EQ(FailureText("書き出し先ファイルを作成出来ませんでした"), alone.m_boxes[0].text);
    }
    EXPECT_FALSE(Exists(folder));
}

TEST_F(OnlineFiles, ACancelledCopyGivesOneWithoutABoxAndKeepsTheOldCopy)
{
    const Bytes old = Pattern(2000, 30);
    // Large enough to need more than one block, so the cancellation falls in the middle of the
    // copy.
    const Bytes data = Pattern(300000, 31);
    ASSERT_TRUE(WriteDiskFile(m_source + L"big.bin", data));
    ASSERT_TRUE(WriteDiskFile(m_save + L"big.bin", old));
    m_env.AddFile(L"big.bin", m_source + L"big.bin", data);
    // The transfer's own first status, then one block.
    m_ui.m_nCancelAfterStatus = 1;
    // A cancellation gives 1 like a failure; the absence of a box is what tells the two apart.
    EXPECT_EQ(1, m_env.DownloadOnlineFiles(&m_ui));
    EXPECT_TRUE(m_ui.m_boxes.empty());
    EXPECT_TRUE(ReadDiskFile(m_save + L"big.bin") == old);
    EXPECT_EQ(std::vector<std::wstring>({L"big.bin"}), FilesIn(m_save));

    // Through PrepareOnlineFiles: 1, and nothing saved.
    FakeUI ui;
    ui.m_nCancelAfterStatus = 1;
    // The record is still in the list after the first cancelled transfer, so this pass works on
    // the same file. Its second status report, counted over the whole pass, sets the cancellation.
    EXPECT_EQ(1, m_env.PrepareOnlineFiles(true, &ui));
    EXPECT_TRUE(m_env.HasOnlineFiles());
    EXPECT_FALSE(Exists(m_save + L"downloaded.xml"));
}

TEST_F(OnlineFiles, AnEnciphered32CopyIsWrittenForTheMachineAndVerifiedDeciphered)
{
    const Bytes data = Pattern(100000, 80);
    ASSERT_TRUE(WriteDiskFile(m_source + L"e.bin", data));
    ShellFakes fakes;
    ScopedShell shell(&kFakeShell, &fakes);
    // The record's CRC and size are those of the plain data, although the file on disk will be
    // longer. Checking the copy therefore has to decipher it first.
    m_env.AddFile(L"e.bin", m_source + L"e.bin", data)->m_bEncrypt32 = 1;
    EXPECT_EQ(0, m_env.PrepareOnlineFiles(true, &m_ui));
    EXPECT_TRUE(m_ui.m_boxes.empty());
    const Bytes stored = ReadDiskFile(m_save + L"e.bin");
    EXPECT_GT(stored.size(), data.size());
    // The first 64 bytes of the plain data must not appear anywhere in the stored file, so a mere
    // header put before unchanged data would fail here.
    EXPECT_TRUE(std::search(stored.begin(), stored.end(), data.begin(), data.begin() + 64) == stored.end());

    // A copy that does not check out right after it verified (here the
    // identifier changes between the write and the check) is reported
    // instead of being fetched for ever.
    static int s_nCalls = 0;
    static const KSystem::KApplicationShellHook kOtherMachine = [] {
        KSystem::KApplicationShellHook hook;
        // A function pointer can only be made from a lambda that captures nothing, which is why
        // the counter is a static. It is raised before the test, so the first call gives the odd
        // name, the second the even one, and two calls in a row never agree.
        hook.m_pfnGetMachineUID = [](KString &strUID) {
            strUID = ++s_nCalls % 2 == 0 ? L"EVEN-MACHINE" : L"ODD-MACHINE";
            return true;
        };
        return hook;
    }();
    ScopedShell other(&kOtherMachine, &fakes);
    ::DeleteFileW((m_save + L"e.bin").c_str());
    // The stored file was deleted just before, so the record needs a new transfer. Its write and
    // its later check then ask for the identifier at different times and receive different ones.
    m_env.AddFile(L"e.bin", m_source + L"e.bin", data)->m_bEncrypt32 = 1;
    FakeUI ui;
    EXPECT_EQ(1, m_env.PrepareOnlineFiles(true, &ui));
    ASSERT_EQ(1u, ui.m_boxes.size());
    EXPECT_EQ(FailureText("ファイルの書き込みに失敗しました"), ui.m_boxes[0].text);
}

// Download information ---------------------------------------------------------------

TEST_F(OnlineFiles, OnlyUpdatableRecordsReadTheirInformationAgain)
{
    const Bytes data = Pattern(4000, 40);
    ServeText("/info.xml", InfoXml("data.bin", data));
    // The list is in the save directory, where scripts write: a source it
    // names outside the information's folder is not taken from it.
    const struct
    {
        bool fUpdatable;
        std::wstring url;
        // Only the first row keeps the source from the list: the record is not updatable and the
        // URL lies in the information document's own folder. An updatable record reads again even
        // then. A different port or host, a path that climbs out and a path with a drive are read
        // again without the flag.
        bool fReadAgain;
    } cases[] = {
        {false, m_server.URL("/old.bin"), false},
        {true, m_server.URL("/old.bin"), true},
        {false, L"http://127.0.0.1:9/old.bin", true},
        {false, L"http://evil.example/" + std::to_wstring(m_server.GetPort()) + L"/old.bin", true},
        {false, m_server.URL("/../old.bin"), true},
        {false, m_server.URL("/C:\\old.bin"), true},
    };
    for (const auto &c : cases)
    {
        TestEnvironment env;
        ScopedRouting routing(&env, KSystem::g_pURLOpener);
        OnlineFile *pRecord = new OnlineFile;
        pRecord->m_bKind = 1;
        pRecord->m_bUpdatable = c.fUpdatable ? 1 : 0;
        pRecord->m_strLocalPath = L"x.bin";
        pRecord->m_strInformationURL = m_server.URL("/info.xml").c_str();
        env.Add(pRecord);
        KXMLDocument *pEntry = env.GetDownloadedEntry(L"x.bin");
        pEntry->SetAttribute(L"url", c.url.c_str());
        pEntry->SetAttribute(L"crc", L"1234ABCD");
        pEntry->SetAttribute(L"size", L"77");
        // The request count shows whether the network was used at all, which the record's fields
        // alone could not prove.
        const int nBefore = m_server.Count();
        EXPECT_EQ(0, env.FetchOnlineFileInfo(pRecord, &m_ui));
        if (c.fReadAgain)
        {
            EXPECT_EQ(nBefore + 1, m_server.Count()) << c.url;
            EXPECT_EQ(m_server.URL("/data.bin"), W(pRecord->m_strSource)) << c.url;
            EXPECT_EQ(Crc(data), pRecord->m_nCRC);
            EXPECT_EQ(4000u, pRecord->m_nSize);
            EXPECT_EQ(1, pRecord->m_bNeedsVerification);
            // The list entry is brought up to date together with the record, so the old URL does
            // not survive in it.
            EXPECT_EQ(m_server.URL("/data.bin"), W(pEntry->GetAttrString(L"url")));
        }
        else
        {
            EXPECT_EQ(nBefore, m_server.Count()) << c.url;
            EXPECT_EQ(c.url, W(pRecord->m_strSource));
            // Both figures come from the entry: "1234ABCD" is read as hexadecimal and "77" as
            // decimal. Nothing new was learned, so no verification is asked for.
            EXPECT_EQ(0x1234ABCDu, pRecord->m_nCRC);
            EXPECT_EQ(77u, pRecord->m_nSize);
            EXPECT_EQ(0, pRecord->m_bNeedsVerification);
        }
    }
}

TEST_F(OnlineFiles, DocumentsReadFromTheNetworkStopAtTheLimit)
{
    EXPECT_EQ(16u * 1024u * 1024u, KEnvironment().GetOnlineDocumentLimit());
    ServeText("/small.xml", "<small/>");
    // The two readers below are not given an environment. They take the limit from the default
    // one, which the fixture's routing has made this environment.
    m_env.SetOnlineDocumentLimit(100000);
    const std::wstring endless = m_server.URL("/endless");
    const std::string traced = "online document '" + HttpTest::Narrow(KString(endless.c_str())) +
                               "' is longer than 100000 bytes\n";
    // Two separate readers load text by URL, the XML document and the string parser, and each has
    // to stop at the limit by itself.
    for (int nReader = 0; nReader < 2; ++nReader)
    {
        TraceCapture trace;
        if (nReader == 0)
        {
            KXMLDocument document;
            EXPECT_EQ(1, document.LoadFile(endless.c_str(), &document));
            // A document cut off at the limit leaves nothing behind, not even the part that had
            // arrived.
            EXPECT_EQ(0u, document.GetChildCount());
        }
        else
        {
            KSystem::KStringParser parser;
            EXPECT_EQ(1, parser.LoadTextFile(endless.c_str()));
            EXPECT_EQ(0u, parser.GetLength());
        }
        EXPECT_NE(std::string::npos, trace.Text().find(traced)) << trace.Text();
        ASSERT_TRUE(ThreadTest::WaitUntil([&] { return m_server.EndlessEnded(); }));
        EXPECT_LT(m_server.EndlessSent(), HttpTest::TestServer::EndlessCap);
    }
    // A document within the limit reads, and local files are not bounded.
    KXMLDocument small;
    EXPECT_EQ(0, small.LoadFile(m_server.URL("/small.xml").c_str(), &small));
    EXPECT_NE(nullptr, small.GetChild(L"small"));
    // At more than 150000 bytes this is well over the limit of 100000, so its success shows that
    // the limit applies to the network alone.
    const std::string big = "<big>" + std::string(150000, 'x') + "</big>";
    ASSERT_TRUE(WriteDiskFile(m_source + L"big.xml", Bytes(big.begin(), big.end())));
    KXMLDocument local;
    EXPECT_EQ(0, local.LoadFile((m_source + L"big.xml").c_str(), &local));

    // Download information without end: the information box and 1.
    m_env.Add(m_env.NewDownloadRecord(L"a", L"", L"a.bin", endless.c_str(), L"", false, false));
    // The same limit ends the reading of download information, and the user sees the ordinary
    // information box instead of a wait without end.
    EXPECT_EQ(1, m_env.PrepareOnlineFiles(true, &m_ui));
    ASSERT_EQ(1u, m_ui.m_boxes.size());
    EXPECT_EQ(L"ファイル情報をインターネットから取得出来ませんでした", m_ui.m_boxes[0].text);
}

TEST_F(OnlineFiles, ArchivesOfTheDynamicDocumentStayInTheSaveDirectory)
{
    CodecTest::ArchiveTree tree;
    tree.files = {{"inside.txt", QordaArchive::encodingRaw, 300, ""}};
    const Bytes archive = CodecTest::BuildArchive(tree);
    ASSERT_TRUE(WriteDiskFile(m_source + L"pack.arc", archive));
    const std::wstring outside = m_folder + L"outside\\";
    KSystem::KFile::CreateDirectoryTree(outside.c_str());
    // Source, CRC and size are correct for every archive made here. If one is not copied, its path
    // is the only possible reason.
    auto copied = [&](const std::wstring &id, const std::wstring &path) {
        return L"<archive id=\"" + id + L"\" path=\"" + path + L"\"><file path=\"" + m_source + L"pack.arc\" crc=\"" +
               Hex(Crc(archive)) + L"\" size=\"" + std::to_wstring(archive.size()) + L"\"/></archive>";
    };
    // The paths that must be skipped are an absolute one elsewhere, one climbing with "..", one
    // hiding the climb behind a name of dots and a space, one in "save_evil", which only begins
    // like the save folder's name, and a climbing one with download information. The last two
    // archives lie inside, one relative and one absolute.
    const std::wstring dynamic =
        L"<dorvane>" + copied(L"drive", outside + L"evil.arc") + copied(L"climb", L"..\\..\\evil.arc") +
        copied(L"dots", L"sub\\... \\..\\evil.arc") + copied(L"prefix", m_folder + L"save_evil\\evil.arc") +
        L"<archive id=\"info\" path=\"..\\evil.arc\" download=\"" + m_server.URL("/info.xml") + L"\"/>" +
        copied(L"inside", L"inside.arc") + copied(L"rooted", m_save + L"sub\\rooted.arc") + L"</dorvane>";
    const std::string bytes = HttpTest::Narrow(KString(dynamic.c_str()));
    ASSERT_TRUE(WriteDiskFile(m_save + L"dynamic.xml", Bytes(bytes.begin(), bytes.end())));

    // Every file outside the save directory, with its size.
    std::function<void(const std::wstring &, std::vector<std::wstring> &)> list =
        [&](const std::wstring &folder, std::vector<std::wstring> &files) {
            // The lambda calls itself for subfolders, which it can do only through a named
            // std::function captured by reference; a variable declared with auto could not be used
            // in its own initialiser.
            WIN32_FIND_DATAW data;
            HANDLE h = ::FindFirstFileW((folder + L"*").c_str(), &data);
            if (h == INVALID_HANDLE_VALUE)
                return;
            do
            {
                // Following "." or ".." would list the same folders again without end.
                const std::wstring name = data.cFileName;
                if (name == L"." || name == L"..")
                    continue;
                const std::wstring path = folder + name;
                if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                {
                    // The save directory is not entered, because its contents are meant to change.
                    // Its own name is still listed, like that of each other folder.
                    if (path + L"\\" != m_save)
                        list(path + L"\\", files);
                    files.push_back(path + L"\\");
                }
                else
                    files.push_back(path + L" " + std::to_wstring(data.nFileSizeLow));
            } while (::FindNextFileW(h, &data));
            ::FindClose(h);
        };
    // The listing starts at the common temp folder, above the test's own one. From the save
    // directory, "..\..\evil.arc" leads exactly there, so a look at the test folder alone would
    // miss it.
    const std::wstring top = nolvix_test::PrivateTempFolder();
    std::vector<std::wstring> before, after;
    list(top, before);
    std::sort(before.begin(), before.end());

    TraceCapture trace;
    m_env.SetDocument((L"<script dynamic_env=\"dynamic.xml\"><save_dir path=\"" + m_save + L"\"/></script>").c_str());
    ASSERT_EQ(0, m_env.LoadEnvironment(&m_env.GetDocument()));
    EXPECT_EQ(0, m_env.PrepareOnlineFiles(true, &m_ui));
    EXPECT_TRUE(m_ui.m_boxes.empty());
    list(top, after);
    std::sort(after.begin(), after.end());
    // Names and sizes are compared, so a new file, a new empty folder and a file that changed its
    // length would all be noticed.
    EXPECT_EQ(before, after);
    // Each archive outside is named in the trace and skipped.
    const std::string text = trace.Text();
    // Each search begins one character after the last hit, so every message is counted once. Five
    // are expected: drive, climb, dots, prefix and info.
    int nSkipped = 0;
    for (size_t i = text.find(" lies outside the save directory: skipped\n"); i != std::string::npos;
         i = text.find(" lies outside the save directory: skipped\n", i + 1))
        ++nSkipped;
    EXPECT_EQ(5, nSkipped) << text;
    EXPECT_NE(std::string::npos, text.find("dynamic archive '..\\evil.arc' lies outside")) << text;
    // The archives inside were copied and registered.
    EXPECT_TRUE(ReadDiskFile(m_save + L"inside.arc") == archive);
    EXPECT_TRUE(ReadDiskFile(m_save + L"sub\\rooted.arc") == archive);
    EXPECT_GE(m_env.FindArchive(L"inside"), 0);
    EXPECT_GE(m_env.FindArchive(L"rooted"), 0);
    // A skipped archive must not be registered either; a negative index means that the id is
    // unknown.
    EXPECT_LT(m_env.FindArchive(L"drive"), 0);
}

TEST_F(OnlineFiles, InformationThatDoesNotReadGivesTheBoxAndOne)
{
    const struct
    {
        const char *pszName;
        // An empty body means that nothing is served at the path. The numeric cases are beyond
        // their types: the long size has more digits than 64 bits can hold, and the CRC of nine
        // hexadecimal digits needs more than 32 bits. Neither may be cut down to a value that
        // fits.
        std::string body;
    } cases[] = {
        {"not xml", "this is \x01 not a document <<<"},
        {"no file element", "<?xml version=\"1.0\"?><other path=\"a.bin\" crc=\"1\" size=\"1\"/>"},
        {"no path", "<file crc=\"1\" size=\"1\"/>"},
        {"negative size", "<file path=\"a.bin\" crc=\"1\" size=\"-5\"/>"},
        {"overflowing size", "<file path=\"a.bin\" crc=\"1\" size=\"99999999999999999999999\"/>"},
        {"size with letters", "<file path=\"a.bin\" crc=\"1\" size=\"12abc\"/>"},
        {"crc beyond 32 bits", "<file path=\"a.bin\" crc=\"123456789\" size=\"1\"/>"},
        {"path with a drive", "<file path=\"C:\\Windows\\win.ini\" crc=\"1\" size=\"1\"/>"},
        {"rooted path", "<file path=\"/etc/a\" crc=\"1\" size=\"1\"/>"},
        {"missing document", ""},
    };
    int i = 0;
    for (const auto &c : cases)
    {
        // Each case has a path of its own, so an answer set for an earlier one cannot be delivered
        // again.
        const std::string path = "/bad" + std::to_string(i++) + ".xml";
        if (!c.body.empty())
            ServeText(path, c.body);
        TestEnvironment env;
        ScopedRouting routing(&env, KSystem::g_pURLOpener);
        env.SetSaveDirOpener(KSystem::CreateDirectoryOpener(m_save.c_str()));
        env.SetApplicationName(L"Online Test");
        OnlineFile *pRecord = env.NewDownloadRecord(L"a", L"", L"a.bin", m_server.URL(path).c_str(), L"", false, false);
        env.Add(pRecord);
        FakeUI ui;
        EXPECT_EQ(1, env.PrepareOnlineFiles(true, &ui)) << c.pszName;
        ASSERT_EQ(1u, ui.m_boxes.size()) << c.pszName;
        EXPECT_EQ(L"ファイル情報をインターネットから取得出来ませんでした", ui.m_boxes[0].text);
        EXPECT_EQ(0, ui.m_boxes[0].kind);
        // The records stay and the environment goes on working.
        EXPECT_TRUE(env.HasOnlineFiles()) << c.pszName;
        EXPECT_FALSE(Exists(m_save + L"a.bin"));
    }
}

TEST_F(OnlineFiles, ADamagedDownloadedListKeepsTheListAndForcesVerification)
{
    const Bytes data = Pattern(3000, 50);
    ASSERT_TRUE(WriteDiskFile(m_save + L"a.dat", data));
    // This entry exists only in memory. Finding it after each failed load shows that the list is
    // replaced by a readable file alone.
    KXMLDocument *pEntry = m_env.GetDownloadedEntry(L"kept.dat");
    pEntry->SetAttribute(L"crc", L"1");
    for (const std::string &damaged :
         {std::string("<downloaded><file path=\"a.dat\" crc=\""), std::string("\xff\xfe garbage"),
          std::string("<other/>"), std::string()})
    {
        ASSERT_TRUE(WriteDiskFile(m_save + L"downloaded.xml", Bytes(damaged.begin(), damaged.end())));
        // The four contents are a document cut off in an attribute, bytes that are no XML, a wrong
        // root element and an empty file. Each gives 1 and leaves the list in memory as it was.
        EXPECT_EQ(1, m_env.LoadDownloadedList());
        EXPECT_NE(nullptr, m_env.FindDownloadedEntry(L"kept.dat"));
    }
    // The copy is verified by its content and found good.
    OnlineFile *pRecord = m_env.AddFile(L"a.dat", m_source + L"a.dat", data);
    // No entry vouches for a.dat, so its content is read and compared by CRC. There is no file at
    // its source, so an attempt to copy it again would end with a box.
    EXPECT_EQ(0, m_env.PrepareOnlineFiles(true, &m_ui));
    EXPECT_TRUE(m_ui.m_boxes.empty());
    (void)pRecord;
    TestEnvironment again;
    again.SetSaveDirOpener(KSystem::CreateDirectoryOpener(m_save.c_str()));
    EXPECT_EQ(0, again.LoadDownloadedList());
    EXPECT_NE(nullptr, again.FindDownloadedEntry(L"a.dat"));
    // Without a save directory there is nothing to read or write.
    TestEnvironment none;
    // No opener was set for this environment, and both calls report that with 1.
    EXPECT_EQ(1, none.LoadDownloadedList());
    EXPECT_EQ(1, none.SaveDownloadedList());
}

// Archive records ------------------------------------------------------------------------

TEST_F(OnlineFiles, ArchiveRecordsRefuseTakenIdsAndDynamicOnesLoadOnRequest)
{
    EXPECT_NE(nullptr, m_env.AddDownloadArchive(L"one", L"One", L"one.arc", L"http://h/one.xml", L"k", true, false));
    // The id is held by an online record, whether that one is a download or a copy, so no second
    // record is made and null comes back.
    EXPECT_EQ(nullptr, m_env.AddCopyArchive(L"one", L"", L"x.arc", L"y.arc", L"", 1, 2, false));
    m_env.AddArchive(KSystem::CreateDirectoryOpener(m_source.c_str()), L"registered");
    // An id also counts as taken when an archive is already registered under it, even though no
    // online record has it.
    EXPECT_EQ(nullptr, m_env.AddDownloadArchive(L"registered", L"", L"r.arc", L"http://h/r.xml", L"", false, false));
    EXPECT_NE(nullptr, m_env.AddCopyArchive(L"", L"", L"e1.arc", L"s", L"", 0, 0, false));
    EXPECT_NE(nullptr, m_env.AddCopyArchive(L"", L"", L"e2.arc", L"s", L"", 0, 0, false));
    // The three are "one" and the two copies just added; the two refused calls left nothing in the
    // list.
    EXPECT_EQ(3u, m_env.OnlineFiles().GetLength());

    m_env.SetEnvironmentString(L"MEDIA", L"E:\\disc");
    OnlineFile *pCopy = m_env.NewCopyRecord(L"dyn", L"Dynamic", L"dyn.arc", L"$(MEDIA)\\dyn.arc", L"key", 0xABC, 99, true);
    // The variable is replaced when the record is made, so a later change of MEDIA would not move
    // the source.
    EXPECT_EQ(L"E:\\disc\\dyn.arc", W(pCopy->m_strSource));
    EXPECT_EQ(1, pCopy->m_bArchive);
    EXPECT_EQ(0, pCopy->m_bKind);
    // Dynamic archives wait in a list of their own and are not transferred until
    // LoadDynamicArchive puts a record into the online list.
    m_env.DynamicArchives().Add(pCopy);
    // Without a dynamic root nothing is loaded.
    m_env.LoadDynamicArchive(L"dyn");
    EXPECT_EQ(nullptr, m_env.FindOnlineFile(L"dyn"));
    m_env.MakeDynamicRoot(L"dynamic.xml");
    m_env.LoadDynamicArchive(L"dyn");
    OnlineFile *pLoaded = m_env.FindOnlineFile(L"dyn");
    ASSERT_NE(nullptr, pLoaded);
    EXPECT_EQ(L"E:\\disc\\dyn.arc", W(pLoaded->m_strSource));
    EXPECT_EQ(0xABCu, pLoaded->m_nCRC);
    EXPECT_EQ(99u, pLoaded->m_nSize);
    EXPECT_EQ(1, pLoaded->m_bEncrypt32);
    EXPECT_EQ(0, pLoaded->m_bDynamic);
    // Once, and not for a registered id or an unknown one.
    m_env.LoadDynamicArchive(L"dyn");
    m_env.DynamicArchives().Add(m_env.NewDownloadRecord(L"registered", L"", L"r.arc", L"http://h/r.xml", L"", false, false));
    m_env.LoadDynamicArchive(L"registered");
    m_env.LoadDynamicArchive(L"unknown");
    // The three from before and "dyn". The repeated load, the registered id and the unknown id
    // each added nothing.
    EXPECT_EQ(4u, m_env.OnlineFiles().GetLength());
}

TEST_F(OnlineFiles, CopiedArchivesAreRegisteredAndDynamicOnesWrittenToTheDynamicDocument)
{
    CodecTest::ArchiveTree tree;
    tree.files = {{"inside.txt", QordaArchive::encodingRaw, 500, ""}};
    const Bytes archive = CodecTest::BuildArchive(tree);
    ASSERT_FALSE(archive.empty());
    ASSERT_TRUE(WriteDiskFile(m_source + L"pack.arc", archive));
    // The root has to exist before the transfer, because the registered archive's element is
    // appended to it.
    m_env.MakeDynamicRoot(L"dynamic.xml");
    OnlineFile *pRecord = m_env.AddCopyArchive(L"pack", L"Pack", L"pack.arc", (m_source + L"pack.arc").c_str(), L"",
                                               Crc(archive), archive.size(), false);
    ASSERT_NE(nullptr, pRecord);
    pRecord->m_bDynamic = 1;

    EXPECT_EQ(0, m_env.PrepareOnlineFiles(true, &m_ui));
    const int index = m_env.FindArchive(L"pack");
    // A fatal check, since the index is used on the next line and a negative one would reach
    // outside the list.
    ASSERT_GE(index, 0);
    EXPECT_TRUE(m_env.GetArchiveAt(index)->IsExistingFile(L"inside.txt"));
    KXMLDocument *pArchive = m_env.DynamicRoot()->GetChild(L"archive");
    ASSERT_NE(nullptr, pArchive);
    EXPECT_EQ(L"pack", W(pArchive->GetAttrString(L"id")));
    EXPECT_EQ(L"Pack", W(pArchive->GetAttrString(L"display_name")));
    // The record was made without the updatable flag, and the attribute is then left out
    // altogether.
    EXPECT_EQ(nullptr, pArchive->GetAttribute(L"updatable"));
    KXMLDocument *pFile = pArchive->GetChild(L"file");
    ASSERT_NE(nullptr, pFile);
    EXPECT_EQ(Hex(Crc(archive)), W(pFile->GetAttrString(L"crc")));
    // The dynamic document is written to the save directory.
    KXMLDocument docSaved;
    // Read from the disk and not from the environment, which proves that the document was saved
    // with the new element in it.
    ASSERT_EQ(0, docSaved.LoadFile((m_save + L"dynamic.xml").c_str(), nullptr));
    ASSERT_NE(nullptr, docSaved.GetChild(L"dorvane"));
    EXPECT_NE(nullptr, docSaved.GetChild(L"dorvane")->GetChild(L"archive"));

    // A second pass adds no second element for the same id.
    OnlineFile *pAgain = m_env.AddCopyArchive(L"pack2", L"", L"pack.arc", (m_source + L"pack.arc").c_str(), L"",
                                              Crc(archive), archive.size(), false);
    // The id "pack" is taken, so AddCopyArchive would refuse it and return null. The record is
    // made under a free id and renamed afterwards to reach the case of a repeated element.
    pAgain->m_strId = L"pack";
    pAgain->m_bDynamic = 1;
    m_env.OpenOnlineArchives();
    // Only children with a tag are counted, so text between elements does not disturb the result.
    int nElements = 0;
    for (uint32_t i = 0; i < m_env.DynamicRoot()->GetChildCount(); ++i)
        nElements += m_env.DynamicRoot()->GetChildAt(i)->GetTag().GetLength() != 0 ? 1 : 0;
    EXPECT_EQ(1, nElements);
}

// The application shell's install log and write server -----------------------------------

TEST_F(OnlineFiles, WithoutTheShellTheLogIsLeftAloneAndFilesAreWrittenDirectly)
{
    const std::wstring log = m_folder + L"install.log";
    const std::string logText = "<?xml version=\"1.0\"?><setup/>";
    ASSERT_TRUE(WriteDiskFile(log, Bytes(logText.begin(), logText.end())));
    // The document asks for both an install log and a write server. Without a shell hook neither
    // can be used, and the transfer has to succeed regardless.
    m_env.SetDocument((L"<dorvane><install log_file=\"" + log + L"\"/><update serv_cmd_line=\"server.exe /w\"/></dorvane>").c_str());
    const Bytes data = Pattern(1000, 60);
    ASSERT_TRUE(WriteDiskFile(m_source + L"a.bin", data));
    m_env.AddFile(L"a.bin", m_source + L"a.bin", data);
    ScopedShell shell(nullptr, nullptr);
    EXPECT_EQ(0, m_env.DownloadOnlineFiles(&m_ui));
    EXPECT_TRUE(ReadDiskFile(m_save + L"a.bin") == data);
    EXPECT_TRUE(ReadDiskFile(log) == Bytes(logText.begin(), logText.end()));
}

TEST_F(OnlineFiles, TheInstallLogRecordsEachFileAndAnUnwritableLogIsRetried)
{
    const std::wstring log = m_folder + L"install.log";
    const std::string logText = "<?xml version=\"1.0\"?><setup/>";
    ASSERT_TRUE(WriteDiskFile(log, Bytes(logText.begin(), logText.end())));
    m_env.SetDocument((L"<dorvane><install log_file=\"" + log + L"\"/></dorvane>").c_str());
    const Bytes data = Pattern(1000, 61);
    ASSERT_TRUE(WriteDiskFile(m_source + L"a.bin", data));
    ShellFakes fakes;
    ScopedShell shell(&kFakeShell, &fakes);

    m_env.AddFile(L"a.bin", m_source + L"a.bin", data);
    EXPECT_EQ(0, m_env.DownloadOnlineFiles(&m_ui));
    // The file in the save directory is logged where the system finds it.
    EXPECT_EQ(std::vector<std::wstring>({L"NewManager", L"Load:" + log, L"AddFile:" + m_save + L"a.bin"}), fakes.calls);
    // AddLogFile changed only the document in memory, so finding the entry in the file shows that
    // the environment saved the log.
    KXMLDocument docLog;
    ASSERT_EQ(0, docLog.LoadFile(log.c_str(), nullptr));
    ASSERT_NE(nullptr, docLog.GetChild(L"setup"));
    EXPECT_EQ(m_save + L"a.bin", W(docLog.GetChild(L"setup")->GetChild(L"file")->GetAttrString(L"path")));

    // A log that cannot be written: every attempt fails, the transfer still
    // succeeds and the log is as it was.
    const Bytes before = ReadDiskFile(log);
    // From now on LoadLog keeps the log open without sharing as soon as it has been read, so
    // loading works and each later save fails.
    fakes.fLockLogAfterLoad = true;
    m_env.OnlineFiles().RemoveAll();
    ::DeleteFileW((m_save + L"a.bin").c_str());
    m_env.AddFile(L"a.bin", m_source + L"a.bin", data);
    TraceCapture trace;
    EXPECT_EQ(0, m_env.DownloadOnlineFiles(&m_ui));
    // Makes sure that the lock was really taken; without it the unchanged log would prove nothing.
    // The handle must be closed before the log can be read for the comparison.
    ASSERT_NE(INVALID_HANDLE_VALUE, fakes.hLock);
    ::CloseHandle(fakes.hLock);
    fakes.fLockLogAfterLoad = false;
    EXPECT_TRUE(ReadDiskFile(log) == before);
    EXPECT_NE(std::string::npos, trace.Text().find("failed to save install log"));
    EXPECT_TRUE(ReadDiskFile(m_save + L"a.bin") == data);

    // A log that does not load is left alone.
    ::DeleteFileW(log.c_str());
    m_env.OnlineFiles().RemoveAll();
    m_env.AddFile(L"a.bin", m_source + L"a.bin", data);
    fakes.calls.clear();
    EXPECT_EQ(0, m_env.DownloadOnlineFiles(&m_ui));
    // The failed load ends the logging: no file is recorded, and the missing log is not created
    // from an empty document.
    EXPECT_EQ(std::vector<std::wstring>({L"NewManager", L"Load:" + log}), fakes.calls);
    EXPECT_FALSE(Exists(log));
}

TEST_F(OnlineFiles, TheWriteServerWritesTheFilesAndRetriesTheLogOnRealWriteFailures)
{
    const std::wstring log = m_folder + L"install.log";
    const std::string logText = "<?xml version=\"1.0\"?><setup/>";
    ASSERT_TRUE(WriteDiskFile(log, Bytes(logText.begin(), logText.end())));
    // An absolute path outside the save directory, in a folder that does not exist yet.
    const std::wstring local = m_folder + L"program\\a.bin";
    // The XML entities become quotation marks, and the command line reaches the server with them,
    // which the path with a space in it needs.
    m_env.SetDocument((L"<dorvane><install log_file=\"" + log +
                       L"\"/><update serv_cmd_line=\"&quot;C:\\Program Files\\up.exe&quot; /write_server\"/></dorvane>")
                          .c_str());
    const Bytes old = Pattern(10, 70);
    const Bytes data = Pattern(90000, 71);
    ASSERT_TRUE(WriteDiskFile(m_source + L"a.bin", data));
    ShellFakes fakes;
    fakes.logPath = log;
    fakes.nFailingLogOpens = 2;
    ScopedShell shell(&kFakeShell, &fakes);

    m_env.AddFile(local, m_source + L"a.bin", data);
    EXPECT_EQ(0, m_env.DownloadOnlineFiles(&m_ui));
    EXPECT_TRUE(ReadDiskFile(local) == data);
    EXPECT_FALSE(Exists(local + L".download"));
    const std::wstring written = local + L".download";
    // The order is the rule being tested. The data goes to the ".download" file, then into the
    // target, and only then is the first file removed. The log follows once the file is in place,
    // and the server stops last because the log is written through it too.
    const std::vector<std::wstring> expected = {
        L"NewClient", L"Start:\"C:\\Program Files\\up.exe\" /write_server", L"Open:" + written, L"Open:" + local,
        L"Remove:" + written, L"NewManager", L"Load:" + log, L"AddFile:" + local,
        // Two opens give files that refuse the document, the third writes.
        L"Open:" + log, L"Open:" + log, L"Open:" + log, L"Stop"};
    EXPECT_EQ(expected, fakes.calls);
    KXMLDocument docLog;
    ASSERT_EQ(0, docLog.LoadFile(log.c_str(), nullptr));
    EXPECT_NE(nullptr, docLog.GetChild(L"setup")->GetChild(L"file"));

    // Every attempt refused: eight of them, then the trace.
    fakes.calls.clear();
    // More than the number of attempts, so none of them can succeed.
    fakes.nFailingLogOpens = 100;
    m_env.OnlineFiles().RemoveAll();
    m_env.AddFile(local, m_source + L"a.bin", data);
    TraceCapture trace;
    // The log is secondary: the transfer succeeds although it could not be saved.
    EXPECT_EQ(0, m_env.DownloadOnlineFiles(&m_ui));
    int nLogOpens = 0;
    for (const std::wstring &call : fakes.calls)
        nLogOpens += call == L"Open:" + log ? 1 : 0;
    EXPECT_EQ(8, nLogOpens);
    EXPECT_NE(std::string::npos, trace.Text().find("failed to save install log"));

    // A failure through the server: it deletes what it wrote, the old copy
    // stays.
    ASSERT_TRUE(WriteDiskFile(local, old));
    fakes.calls.clear();
    m_env.OnlineFiles().RemoveAll();
    // The CRC is wrong by one bit, so the data arrives in full and is refused when it is verified.
    m_env.AddFile(local, m_source + L"a.bin", data)->m_nCRC ^= 1;
    FakeUI ui;
    EXPECT_EQ(1, m_env.DownloadOnlineFiles(&ui));
    EXPECT_TRUE(ReadDiskFile(local) == old);
    EXPECT_FALSE(Exists(written));
    // The target itself is never opened, which is why the old copy survives. The log is not
    // touched either, and the server is still stopped after the failure.
    EXPECT_EQ(std::vector<std::wstring>({L"NewClient", L"Start:\"C:\\Program Files\\up.exe\" /write_server",
                                         L"Open:" + written, L"Remove:" + written, L"Stop"}),
              fakes.calls);

    // A server that does not start: the files are written directly.
    fakes.calls.clear();
    fakes.nStartResult = 1;
    m_env.OnlineFiles().RemoveAll();
    m_env.AddFile(local, m_source + L"a.bin", data);
    EXPECT_EQ(0, m_env.DownloadOnlineFiles(&m_ui));
    EXPECT_TRUE(ReadDiskFile(local) == data);
    EXPECT_EQ(L"NewClient", fakes.calls.at(0));
    // The entries before are the new client and the failed start. The log manager following
    // directly shows that no file was opened or removed through the server in between.
    EXPECT_EQ(L"NewManager", fakes.calls.at(2));
}

} // namespace
