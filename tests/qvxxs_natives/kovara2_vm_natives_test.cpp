// Child virtual machines: opened from a folder's environment document (the
// child reading its module relative to "$(CURRENT)") or from an archive,
// refused kinds, places and network locations, exit codes and the time-outs
// of GetExitCode, a calling thread that stops, resets by ReleaseVM and by a
// second OpenVM, strings that end at their block, and the saved state with
// its restore.
#include <gtest/gtest.h>

#include "base/nsl_little_endian.h"
#include "base/nsl_win32.h"
#include "common/qvxxs/nxs_module_maker.h"
#include "loopback_http_server.h"
#include "native_test_support.h"
#include "support/k2_assembler.h"
#include "support/guard_page_allocator.h"
#include "support/module_file_writer.h"
#include "support/test_natives.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/support/kovaraglx/skin_archive_builder.h"
#include "tests/support/test_isolation.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/qvxxs/natives/nxs_kovara2_vm_object.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

using namespace NXSKovara2;
using codec_test::MemoryFileInterface;
using qvxxs_natives_test::LoopbackHttpServer;
using qvxxs_natives_test::NativeMachine;
using qvxxs_natives_test::Ref;

namespace {

typedef std::vector<uint8_t> Bytes;

// A module whose main returns the value; without a value, no main at all.
Bytes ModuleBytes(const std::string &main)
{
    ExecutableModuleMaker maker;
    maker.InitializeHeader();
    std::string error;
    const std::string text = ".function init\n  move acc,0\n  ret\n.end\n" + main;
    EXPECT_TRUE(qvxxs_test::Assemble(maker, text, &error)) << error;
    maker.GetHeader().nStaticInitializer = static_cast<int32_t>(maker.GetFunctions().Find(L"init")->nStart);
    if (const FunctionInfo *pMain = maker.GetFunctions().Find(L"main"))
        maker.GetHeader().nMainEntry = static_cast<int32_t>(pMain->nStart);
    EXPECT_EQ(0, maker.Finish());
    return qvxxs_test::ModuleFileBytes(maker);
}

std::string Returning(int nValue)
{
    return ".function main\n  move acc," + std::to_string(nValue) + "\n  ret\n.end\n";
}

const char g_szSpinning[] = ".function main\nspin:\n  jump spin\n.end\n";

Bytes Utf8(const std::wstring &text)
{
    Bytes bytes;
    for (wchar_t ch : text)
        bytes.push_back(static_cast<uint8_t>(ch)); // the documents here are ASCII
    return bytes;
}

// A folder of this process's own, with its trailing backslash.
std::wstring NewFolder()
{
    static std::atomic<int> s_nNext(0);
    const std::wstring folder = nolvix_test::PrivateTempFolder() + L"childvm_" + std::to_wstring(s_nNext++) + L"\\";
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

std::wstring WriteBytes(const std::wstring &path, const Bytes &bytes)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    DWORD nWritten = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &nWritten, nullptr);
    CloseHandle(h);
    return path;
}

// An environment document naming the module, its save folder in the folder.
std::wstring Document(const std::wstring &folder, const std::wstring &source)
{
    return L"<dorvane src=\"" + source + L"\"><save_dir path=\"" + folder + L"save\"/></dorvane>";
}

// A folder holding the document "child.xml" and its module: the document's path.
std::wstring DocumentFolder(const std::string &main, const std::wstring &source = L"$(CURRENT)main.kvx")
{
    const std::wstring folder = NewFolder();
    WriteBytes(folder + L"main.kvx", ModuleBytes(main));
    return WriteBytes(folder + L"child.xml", Utf8(Document(folder, source)));
}

// An archive holding the module and, when asked, "dorvane.xml".
std::wstring ArchiveFile(const std::string &main, bool bDocument)
{
    const std::wstring folder = NewFolder();
    std::vector<kglx_test::SkinEntry> entries = {{L"main.kvx", ModuleBytes(main)}};
    if (bDocument)
        entries.push_back({L"dorvane.xml", Utf8(Document(folder, L"main.kvx"))});
    const Bytes bytes = kglx_test::BuildSkinArchive(entries);
    EXPECT_FALSE(bytes.empty());
    return WriteBytes(folder + L"child.qar", bytes);
}

class ChildFixture
{
public:
    ChildFixture() { m.Context()->m_nRunState = NXSKovara2Processor::runRunning; }
    ~ChildFixture() { m.VM().Terminate(); }

    uint32_t NewChild() { return m.VM().AddObject(nxs_new_object_KSystem_Kovara2VM(m.Context(), 0), 0).nHandle; }
    Kovara2VMObject *ChildOf(uint32_t hChild)
    {
        return static_cast<Kovara2VMObject *>(
            m.VM().LookupObject(hChild)->DynamicCast(&Kovara2VMObject::m_RuntimeClass));
    }

    uint64_t Open(uint32_t hChild, const std::wstring &path, int nKind, const std::wstring &argument = L"")
    {
        EXPECT_EQ(m.Call(&nxs_nakedcall_KSystem_Kovara2VM_OpenVM,
                         {Ref(hChild), m.Text(path), m.Text(argument), static_cast<uint32_t>(nKind)}),
                  nullptr);
        return m.Result();
    }

    // GetExitCode with the time-out: its result, the code slot in *pnCode
    // (preset to a pattern).
    uint64_t ExitCode(uint32_t hChild, int64_t nTimeout, uint64_t *pnCode)
    {
        const uint64_t nSlot = m.Allocate(8);
        const uint64_t nPattern = 0x1234567887654321ull;
        memcpy(m.At(nSlot, 8), &nPattern, 8);
        EXPECT_EQ(
            m.Call(&nxs_nakedcall_KSystem_Kovara2VM_GetExitCode, {Ref(hChild), nSlot, static_cast<uint64_t>(nTimeout)}),
            nullptr);
        *pnCode = m.Read64(nSlot);
        return m.Result();
    }

    NativeMachine m;
};

const uint64_t g_nPattern = 0x1234567887654321ull;

TEST(Kovara2VMNatives, OpensFromAFolderOrAnArchiveAndReportsMain)
{
    LoopbackHttpServer server([](const qvxxs_natives_test::HttpRequest &) { return std::string(); });
    // The failing main's report goes to a box: captured.
    qvxxs_test::BoxCapture boxes;
    struct Case
    {
        const char *pszName;
        std::wstring path;
        int nKind;
        uint64_t nOpen;
        uint64_t nExitCode; // when opened
    } cases[] = {
        {"folder", DocumentFolder(Returning(7)), 0, 0, 7},
        {"folder, relative source", DocumentFolder(Returning(8), L"main.kvx"), 0, 0, 8},
        {"archive", ArchiveFile(Returning(9), true), 1, 0, 9},
        {"archive without document", ArchiveFile(Returning(9), false), 1, 1, 0},
        {"document as an archive", DocumentFolder(Returning(7)), 1, 1, 0},
        {"kind 2", DocumentFolder(Returning(7)), 2, 1, 0},
        {"missing", NewFolder() + L"none.xml", 0, 1, 0},
        {"network", server.URL(L"/child.xml"), 0, 1, 0},
        {"main that fails", DocumentFolder(".function main\n  .native Nowhere::Missing\n  ret\n.end\n"), 0, 0, ~0ull},
        {"negative", DocumentFolder(Returning(-3)), 0, 0, static_cast<uint64_t>(-3)},
    };
    for (const Case &c : cases)
    {
        ChildFixture f;
        const uint32_t hChild = f.NewChild();
        ASSERT_EQ(f.Open(hChild, c.path, c.nKind), c.nOpen) << c.pszName;
        Kovara2VMObject *pChild = f.ChildOf(hChild);
        uint64_t nCode = 0;
        if (c.nOpen != 0)
        {
            // Refused: reset, nothing runs, nothing finishes.
            EXPECT_EQ(pChild->GetOpenedKind(), -1) << c.pszName;
            EXPECT_EQ(pChild->GetConfigurationPath().GetLength(), 0u) << c.pszName;
            EXPECT_EQ(f.ExitCode(hChild, 20, &nCode), 4u) << c.pszName;
            EXPECT_EQ(nCode, g_nPattern) << c.pszName;
            continue;
        }
        EXPECT_EQ(pChild->GetOpenedKind(), c.nKind) << c.pszName;
        EXPECT_EQ(f.ExitCode(hChild, -1, &nCode), 0u) << c.pszName;
        EXPECT_EQ(nCode, c.nExitCode) << c.pszName;
        EXPECT_EQ(pChild->GetModuleState(), EnvironmentVM::stateMainDone) << c.pszName;
    }
    EXPECT_TRUE(server.Requests().empty());
}

TEST(Kovara2VMNatives, TimeOutsStopsAndResets)
{
    ChildFixture f;
    const uint32_t hChild = f.NewChild();
    const std::wstring finishing = DocumentFolder(Returning(7));
    ASSERT_EQ(f.Open(hChild, finishing, 0), 0u);
    uint64_t nCode = 0;
    ASSERT_EQ(f.ExitCode(hChild, -1, &nCode), 0u);
    // Finished: 0 answers 4 without looking, 1 answers the code.
    EXPECT_EQ(f.ExitCode(hChild, 0, &nCode), 4u);
    EXPECT_EQ(nCode, g_nPattern);
    EXPECT_EQ(f.ExitCode(hChild, 1, &nCode), 0u);
    EXPECT_EQ(nCode, 7u);
    // Address 0 wants no code; one that does not translate is refused.
    EXPECT_EQ(f.m.Call(&nxs_nakedcall_KSystem_Kovara2VM_GetExitCode, {Ref(hChild), 0, 1}), nullptr);
    EXPECT_EQ(f.m.Result(), 0u);
    EXPECT_STREQ(f.m.Call(&nxs_nakedcall_KSystem_Kovara2VM_GetExitCode, {Ref(hChild), 0x07FFFFF000000000ull, 1}),
                 L"invalid pointer for codeExit at Kovara2VM::GetExitCode");

    // ReleaseVM resets the event and leaves the result words.
    ASSERT_EQ(f.m.Call(&nxs_nakedcall_KSystem_Kovara2VM_ReleaseVM, {Ref(hChild)}), nullptr);
    EXPECT_EQ(f.m.Result(), NativeMachine::Sentinel);
    EXPECT_FALSE(f.ChildOf(hChild)->IsFinished());
    EXPECT_EQ(f.ExitCode(hChild, 20, &nCode), 4u);

    // A child that runs on: the caller's stop answers 2, code untouched.
    ASSERT_EQ(f.Open(hChild, DocumentFolder(g_szSpinning), 0), 0u);
    EXPECT_TRUE(f.ChildOf(hChild)->IsMainActive());
    for (int64_t nTimeout : {-1, 1000})
    {
        f.m.Context()->m_nRunState = NXSKovara2Processor::runFinished;
        EXPECT_EQ(f.ExitCode(hChild, nTimeout, &nCode), 2u) << nTimeout;
        EXPECT_EQ(nCode, g_nPattern);
        f.m.Context()->m_nRunState = NXSKovara2Processor::runRunning;
    }
    // A second OpenVM stops the spinning main first.
    ASSERT_EQ(f.Open(hChild, finishing, 0), 0u);
    EXPECT_EQ(f.ExitCode(hChild, -1, &nCode), 0u);
    EXPECT_EQ(nCode, 7u);
    // The parent's release of a running child stops it.
    ASSERT_EQ(f.Open(hChild, DocumentFolder(g_szSpinning), 0), 0u);
    f.m.VM().RemoveObject(0, hChild, f.m.Context());
}

TEST(Kovara2VMNatives, StringsEndAtTheirBlock)
{
    // The block ends flush against a guard page: a scan past it faults.
    qvxxs_test::GuardPageScope guard;
    ChildFixture f;
    const uint32_t hChild = f.NewChild();
    // A block of its own, units 'a' to its end and no terminator: the path
    // is empty, so nothing opens.
    const uint32_t nBytes = 4096;
    const uint64_t nText = f.m.Allocate(nBytes);
    uint8_t *pText = f.m.At(nText, nBytes);
    for (uint32_t i = 0; i < nBytes / 2; ++i)
        nsl::PutU16(pText + 2 * i, 'a');
    for (uint64_t nAddress : {nText, nText + nBytes - 2, 0x07FFFFF000000000ull})
    {
        ASSERT_EQ(f.m.Call(&nxs_nakedcall_KSystem_Kovara2VM_OpenVM, {Ref(hChild), nAddress, nText, 0}), nullptr);
        EXPECT_EQ(f.m.Result(), 1u) << std::hex << nAddress;
    }
    // The same for the argument: the child opens with an empty one.
    ASSERT_EQ(f.m.Call(&nxs_nakedcall_KSystem_Kovara2VM_OpenVM,
                       {Ref(hChild), f.m.Text(DocumentFolder(Returning(7))), nText, 0}),
              nullptr);
    EXPECT_EQ(f.m.Result(), 0u);
    uint64_t nCode = 0;
    EXPECT_EQ(f.ExitCode(hChild, -1, &nCode), 0u);
    EXPECT_EQ(f.ChildOf(hChild)->GetArgument().GetLength(), 0u);
    EXPECT_STREQ(f.m.Call(&nxs_nakedcall_KSystem_Kovara2VM_OpenVM, {Ref(0x7FFFFF), 0, 0, 0}),
                 L"invalid this pointer at Kovara2VM::OpenVM");
}

// The saved record's fields: kind, path length and units, run state; the
// rest is the child's own state.
struct SavedChild
{
    int32_t nKind;
    std::wstring path;
    uint32_t nState;
    Bytes rest;
};

SavedChild ParseSaved(const Bytes &bytes)
{
    SavedChild saved{};
    if (bytes.size() < 12)
        return saved;
    saved.nKind = static_cast<int32_t>(nsl::GetU32(bytes.data()));
    const uint32_t nLength = nsl::GetU32(bytes.data() + 4);
    if (bytes.size() < 12 + 2 * size_t(nLength))
        return saved;
    for (uint32_t i = 0; i < nLength; ++i)
        saved.path.push_back(static_cast<wchar_t>(nsl::GetU16(bytes.data() + 8 + 2 * i)));
    saved.nState = nsl::GetU32(bytes.data() + 8 + 2 * nLength);
    saved.rest.assign(bytes.begin() + 12 + 2 * nLength, bytes.end());
    return saved;
}

Bytes Serialise(const SavedChild &saved)
{
    Bytes bytes(12 + 2 * saved.path.size());
    nsl::PutU32(bytes.data(), static_cast<uint32_t>(saved.nKind));
    nsl::PutU32(bytes.data() + 4, static_cast<uint32_t>(saved.path.size()));
    for (size_t i = 0; i < saved.path.size(); ++i)
        nsl::PutU16(bytes.data() + 8 + 2 * i, static_cast<uint16_t>(saved.path[i]));
    nsl::PutU32(bytes.data() + 8 + 2 * saved.path.size(), saved.nState);
    bytes.insert(bytes.end(), saved.rest.begin(), saved.rest.end());
    return bytes;
}

TEST(Kovara2VMNatives, SavedStateAndRestore)
{
    ChildFixture f;
    const uint32_t hChild = f.NewChild();
    const std::wstring path = DocumentFolder(Returning(7));
    ASSERT_EQ(f.Open(hChild, path, 0), 0u);
    uint64_t nCode = 0;
    ASSERT_EQ(f.ExitCode(hChild, -1, &nCode), 0u);
    MemoryFileInterface stream;
    ASSERT_EQ(f.ChildOf(hChild)->SaveState(&stream, &f.m.VM(), f.m.Context()), 0);
    const SavedChild saved = ParseSaved(stream.m_bytes);
    EXPECT_EQ(saved.nKind, 0);
    EXPECT_EQ(saved.path, path);
    EXPECT_EQ(saved.nState, static_cast<uint32_t>(EnvironmentVM::stateMainDone));
    EXPECT_FALSE(saved.rest.empty());

    // Restored by the run state: finished, ready (main runs again) or not
    // opened; kinds and states beyond the known ones and refused places
    // restore as failures, the child left reset.
    LoopbackHttpServer server([](const qvxxs_natives_test::HttpRequest &) { return std::string(); });
    struct Case
    {
        const char *pszName;
        int32_t nKind;
        std::wstring path;
        uint32_t nState;
        int nRestore;
        bool bFinished; // after AttachVM, once any run ended
    } cases[] = {
        {"finished", 0, path, EnvironmentVM::stateMainDone, 0, true},
        {"ready", 0, path, EnvironmentVM::stateStaticInitialized, 0, true},
        {"not opened", -1, L"", 0, 0, false},
        {"kind 2", 2, path, EnvironmentVM::stateMainDone, 1, false},
        {"state 7", 0, path, 7, 1, false},
        {"network", 0, server.URL(L"/child.xml"), EnvironmentVM::stateMainDone, 1, false},
        {"missing", 0, NewFolder() + L"none.xml", EnvironmentVM::stateMainDone, 1, false},
    };
    for (const Case &c : cases)
    {
        SavedChild changed = saved;
        changed.nKind = c.nKind;
        changed.path = c.path;
        changed.nState = c.nState;
        MemoryFileInterface input(Serialise(changed));
        Kovara2VMObject *pRestored = static_cast<Kovara2VMObject *>(nxs_new_object_KSystem_Kovara2VM(f.m.Context(), 0));
        const uint32_t hRestored = f.m.VM().AddObject(pRestored, 0).nHandle;
        EXPECT_EQ(pRestored->RestoreState(&input, &f.m.VM(), f.m.Context()) != 0, c.nRestore != 0) << c.pszName;
        if (c.nRestore == 0)
        {
            EXPECT_EQ(pRestored->OnRestored(&f.m.VM(), f.m.Context()), 0) << c.pszName;
            EXPECT_EQ(pRestored->AttachVM(&f.m.VM(), f.m.Context()), 0) << c.pszName;
        }
        else
        {
            EXPECT_EQ(pRestored->GetOpenedKind(), -1) << c.pszName;
        }
        EXPECT_EQ(f.ExitCode(hRestored, c.bFinished ? -1 : 20, &nCode), c.bFinished ? 0u : 4u) << c.pszName;
        if (c.nState == EnvironmentVM::stateStaticInitialized)
        {
            EXPECT_EQ(nCode, 7u) << c.pszName;
        }
        f.m.VM().RemoveObject(0, hRestored, f.m.Context());
    }
    EXPECT_TRUE(server.Requests().empty());
}

// Records the exceptions reported to it.
class RecordingHandler : public ExceptionHandler
{
public:
    bool OnUnhandledException(StandardVM *pVM, NXSKovara2Processor::Context *, const wchar_t *) override
    {
        m_pVM = pVM;
        ++m_nReports;
        return true;
    }
    StandardVM *m_pVM = nullptr;
    std::atomic<int> m_nReports{0};
};

TEST(Kovara2VMNatives, AChildWithoutAHandlerReportsThroughItsParents)
{
    qvxxs_test::BoxCapture boxes;
    const std::wstring failing = DocumentFolder(".function main\n  .native Nowhere::Missing\n  ret\n.end\n");
    for (bool bParentHandler : {false, true})
    {
        ChildFixture f;
        RecordingHandler handler;
        if (bParentHandler)
            f.m.VM().SetExceptionHandler(&handler);
        const uint32_t hChild = f.NewChild();
        const size_t nBoxes = boxes.texts.size();
        ASSERT_EQ(f.Open(hChild, failing, 0), 0u);
        uint64_t nCode = 0;
        EXPECT_EQ(f.ExitCode(hChild, -1, &nCode), 0u);
        EXPECT_EQ(nCode, ~0ull);
        EXPECT_EQ(handler.m_nReports, bParentHandler ? 1 : 0);
        EXPECT_EQ(boxes.texts.size() - nBoxes, bParentHandler ? 0u : 1u);
        if (bParentHandler)
        {
            EXPECT_EQ(handler.m_pVM, static_cast<StandardVM *>(f.ChildOf(hChild)));
        }
        f.m.VM().Terminate();
        f.m.VM().SetExceptionHandler(nullptr);
    }
}

// A native that holds the child's main until the test lets it go
// (bounded: 20 s), so that the child is saved in the middle of main.
HANDLE g_hBlocked = nullptr, g_hReleased = nullptr;
std::atomic<int> g_nBlockCalls(0);

const wchar_t *BlockNative(NXSKovara2Processor::Context *, void *)
{
    ++g_nBlockCalls;
    SetEvent(g_hBlocked);
    WaitForSingleObject(g_hReleased, 20000);
    return nullptr;
}

TEST(Kovara2VMNatives, ARestoredChildResumesItsMain)
{
    g_hBlocked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hReleased = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ChildFixture f;
    const uint32_t hChild = f.NewChild();
    f.ChildOf(hChild)->RegisterNative(L"nxs_nakedcall_Test_Block", reinterpret_cast<void *>(&BlockNative));
    const std::wstring path = DocumentFolder(".function main\n  .native Test::Block\n  move acc,7\n  ret\n.end\n");
    ASSERT_EQ(f.Open(hChild, path, 0), 0u);
    ASSERT_EQ(WaitForSingleObject(g_hBlocked, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(f.ChildOf(hChild)->GetModuleState(), EnvironmentVM::stateMainRunning);
    MemoryFileInterface stream;
    ASSERT_EQ(f.ChildOf(hChild)->SaveState(&stream, &f.m.VM(), f.m.Context()), 0);
    SetEvent(g_hReleased);
    uint64_t nCode = 0;
    EXPECT_EQ(f.ExitCode(hChild, -1, &nCode), 0u);
    EXPECT_EQ(ParseSaved(stream.m_bytes).nState, static_cast<uint32_t>(EnvironmentVM::stateMainRunning));

    // The restored child goes on after the native (not calling it again):
    // main ends with 7.
    g_nBlockCalls = 0;
    stream.Seek(0, 0);
    Kovara2VMObject *pRestored = static_cast<Kovara2VMObject *>(nxs_new_object_KSystem_Kovara2VM(f.m.Context(), 0));
    const uint32_t hRestored = f.m.VM().AddObject(pRestored, 0).nHandle;
    pRestored->RegisterNative(L"nxs_nakedcall_Test_Block", reinterpret_cast<void *>(&BlockNative));
    ASSERT_EQ(pRestored->RestoreState(&stream, &f.m.VM(), f.m.Context()), 0);
    ASSERT_EQ(pRestored->OnRestored(&f.m.VM(), f.m.Context()), 0);
    ASSERT_EQ(pRestored->AttachVM(&f.m.VM(), f.m.Context()), 0);
    EXPECT_EQ(f.ExitCode(hRestored, -1, &nCode), 0u);
    EXPECT_EQ(nCode, 7u);
    EXPECT_EQ(pRestored->GetModuleState(), EnvironmentVM::stateMainDone);
    EXPECT_EQ(g_nBlockCalls, 0);
    f.m.VM().Terminate();
    CloseHandle(g_hBlocked);
    CloseHandle(g_hReleased);
}

// A native that takes the engine-wide mutex once the test says so; whether
// it got it within 10 s.
HANDLE g_hEntered = nullptr, g_hGo = nullptr;
std::atomic<bool> g_bGotMutex(false);

const wchar_t *MutexNative(NXSKovara2Processor::Context *, void *)
{
    SetEvent(g_hEntered);
    WaitForSingleObject(g_hGo, 20000);
    if (KSystem::LockGlobalMutex(10000) == 0)
    {
        g_bGotMutex = true;
        KSystem::UnlockGlobalMutex();
    }
    return nullptr;
}

TEST(Kovara2VMNatives, AParentHoldingTheEngineMutexReleasesARunningChild)
{
    g_hEntered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_bGotMutex = false;
    ChildFixture f;
    const uint32_t hChild = f.NewChild();
    f.ChildOf(hChild)->RegisterNative(L"nxs_nakedcall_Test_Mutex", reinterpret_cast<void *>(&MutexNative));
    ASSERT_EQ(f.Open(hChild, DocumentFolder(".function main\n  .native Test::Mutex\n  ret\n.end\n"), 0), 0u);
    ASSERT_EQ(WaitForSingleObject(g_hEntered, 20000), WAIT_OBJECT_0);
    // As a parent clearing its heaps: the child's release waits for the
    // run, which needs the mutex first.
    ASSERT_EQ(KSystem::LockGlobalMutex(-1), 0);
    SetEvent(g_hGo);
    f.m.VM().RemoveObject(0, hChild, f.m.Context());
    EXPECT_EQ(KSystem::GetGlobalMutexLockCount(), 1);
    KSystem::UnlockGlobalMutex();
    EXPECT_TRUE(g_bGotMutex);
    CloseHandle(g_hEntered);
    CloseHandle(g_hGo);
}

} // namespace
