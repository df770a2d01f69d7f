// Modules loaded by VM code: loading by path and from file objects, the
// function addresses of two modules called from VM code, a failing
// initialiser, the JIT switches, save and restore under the same number,
// network locations refused before anything is asked of a server; and the
// environment natives with and without an environment and with the
// environment's settings locked.
#include <gtest/gtest.h>

#include "base/nsl_win32.h"
#include "base/nsl_little_endian.h"

#include <winsock2.h>

#include "common/kovara/ksys_url_opener.h"
#include "common/qvxxs/natives/nxs_file_natives.h"
#include "common/qvxxs/natives/nxs_module_object.h"
#include "common/qvxxs/natives/nxs_volatile_object.h"
#include "common/qvxxs/nxs_module_maker.h"
#include "loopback_http_server.h"
#include "native_test_support.h"
#include "support/k2_assembler.h"
#include "support/module_file_writer.h"
#include "support/vm_state_fixture.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/support/test_isolation.h"
#include "win32/kovara/ksys_environment.h"

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

using namespace NXSKovara2;
using codec_test::MemoryFileInterface;
using qvxxs_natives_test::NativeMachine;
using qvxxs_natives_test::Ref;

namespace {

// A module file of the listing in this process's temporary folder; "setup"
// becomes its initialiser.
std::wstring WriteModule(const std::string &text)
{
    // Gives each file of this process its own name, module_0.k2, module_1.k2 and so on, so that a
    // test can have several modules on disk at once.
    static std::atomic<int> s_nNext(0);
    ExecutableModuleMaker maker;
    maker.InitializeHeader();
    std::string error;
    EXPECT_TRUE(qvxxs_test::Assemble(maker, text, &error)) << error;
    // The initialiser is entered by its code position, and this has to happen before Finish
    // completes the module.
    if (const FunctionInfo *pSetup = maker.GetFunctions().Find(L"setup"))
        maker.GetInitializers().Add(pSetup->nStart);
    EXPECT_EQ(0, maker.Finish());
    const qvxxs_test::Bytes bytes = qvxxs_test::ModuleFileBytes(maker);
    const std::wstring path = nolvix_test::PrivateTempFolder() + L"module_" + std::to_wstring(s_nNext++) + L".k2";
    // Opened without sharing, so the handle must be closed before a test loads the file.
    // CREATE_ALWAYS replaces a leftover of the same name.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    DWORD nWritten = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &nWritten, nullptr);
    CloseHandle(h);
    return path;
}

// A listing whose function returns a fixed number in the accumulator. Giving modules different
// numbers shows which one a call reached.
std::string Answer(int nValue)
{
    return ".function answer\n  move acc," + std::to_string(nValue) + "\n  ret\n.end\n";
}

// VM code that calls the address in its argument and returns what it gave.
const char g_szCaller[] = ".function caller\n"
                          "  load.64 r1,[sp+8]\n"
                          "  call r1\n"
                          "  ret\n"
                          ".end\n";

// The wrapper is registered but holds no module yet. Returns the bare handle, which Ref turns into
// an address.
uint32_t NewModuleObject(NativeMachine &m)
{
    return m.VM().AddObject(nxs_new_object_KSystem_Module(m.Context(), 0), 0).nHandle;
}

// Looks the wrapper up afresh at each use, since a restore may put another object behind the same
// handle. Gives null when the handle is unknown or names an object of another class.
ModuleObject *ModuleOf(NativeMachine &m, uint32_t hModule)
{
    Object *pObject = m.VM().LookupObject(hModule);
    return pObject != nullptr ? static_cast<ModuleObject *>(pObject->DynamicCast(&ModuleObject::m_RuntimeClass))
                              : nullptr;
}

// Returns the native's own result, 0 for success. A load that fails reports that as a nonzero
// result and not as a failure text, so the expectation here holds for bad paths too.
uint64_t Load(NativeMachine &m, uint32_t hModule, const std::wstring &path)
{
    EXPECT_EQ(m.Call(&nxs_nakedcall_KSystem_Module_LoadModule, {Ref(hModule), m.Text(path)}), nullptr);
    return m.Result();
}

// Returns the address found, or 0 when the module has no such name or the wrapper is empty.
uint64_t Find(NativeMachine &m, uint32_t hModule, const wchar_t *pwszName, bool bVariable = false)
{
    EXPECT_EQ(
        m.Call(bVariable ? &nxs_nakedcall_KSystem_Module_FindVariable : &nxs_nakedcall_KSystem_Module_FindFunction,
               {Ref(hModule), m.Text(pwszName)}),
        nullptr);
    return m.Result();
}

// Needs g_szCaller loaded first. The cast picks the Call that takes a function name, where
// NativeMachine's own takes a native. The value that the called address leaves in the accumulator
// passes through caller unchanged.
uint64_t CallFromVM(NativeMachine &m, uint64_t nAddress)
{
    EXPECT_EQ(static_cast<qvxxs_test::ShellMachine &>(m).Call("caller", {nAddress}), nullptr);
    return m.Reg(NXSKovara2Processor::registerAcc);
}

// The first code byte of the module's function: 0xFF once compiled.
uint8_t FirstCodeByte(ModuleObject *pModule, const wchar_t *pwszName)
{
    // An unknown name gives 0, so a check for 0xFF fails cleanly and does not read through a null
    // pointer.
    const FunctionInfo *pInfo = pModule->GetFunctions().Find(pwszName);
    return pInfo != nullptr ? pModule->GetCodeImage().GetData()[pInfo->nStart] : 0;
}

// Both modules name their function answer, so the results 21 and 34 can differ only if the address
// itself selects the module.
TEST(ModuleNatives, LoadsModulesWhoseFunctionsVMCodeCalls)
{
    qvxxs_test::NoEnvironment none;
    NativeMachine m;
    ASSERT_TRUE(m.Load(g_szCaller));
    const uint32_t hFirst = NewModuleObject(m), hSecond = NewModuleObject(m);
    // Nothing loaded yet: nothing found.
    EXPECT_EQ(Find(m, hFirst, L"answer"), 0u);
    ASSERT_EQ(Load(m, hFirst, WriteModule(Answer(21))), 0u);
    ASSERT_EQ(Load(m, hSecond, WriteModule(Answer(34))), 0u);
    const uint64_t nFirst = Find(m, hFirst, L"answer"), nSecond = Find(m, hSecond, L"answer");
    // The upper half of a function address is 0x01000000 plus the module's number, so a function
    // of module 1 has 0x01000001 there.
    EXPECT_EQ(nFirst >> 32, 0x01000000u + static_cast<uint32_t>(ModuleOf(m, hFirst)->GetModuleIndex()));
    EXPECT_EQ(nSecond >> 32, 0x01000000u + static_cast<uint32_t>(ModuleOf(m, hSecond)->GetModuleIndex()));
    EXPECT_NE(nFirst >> 32, nSecond >> 32);
    EXPECT_EQ(CallFromVM(m, nFirst), 21u);
    EXPECT_EQ(CallFromVM(m, nSecond), 34u);
    EXPECT_EQ(Find(m, hFirst, L"missing"), 0u);
    // The name exists as a function, but the variable lookup must not find it.
    EXPECT_EQ(Find(m, hFirst, L"answer", true), 0u);

    // A failed load leaves the wrapper empty, also when it held a module.
    const int nNumber = ModuleOf(m, hFirst)->GetModuleIndex();
    // The number was read before this load, because afterwards the wrapper is detached. The old
    // module is given up even though the new one cannot be read.
    EXPECT_NE(Load(m, hFirst, nolvix_test::PrivateTempFolder() + L"no_such_module.k2"), 0u);
    EXPECT_EQ(Find(m, hFirst, L"answer"), 0u);
    EXPECT_FALSE(ModuleOf(m, hFirst)->IsAttached());
    // The place in the VM's table is emptied as well, so the old number no longer leads to a
    // module.
    EXPECT_EQ(m.VM().GetModuleAt(static_cast<uint32_t>(nNumber)), nullptr);
    // An empty path fails in the same way and also costs the wrapper the module it held.
    EXPECT_NE(Load(m, hSecond, L""), 0u);
    EXPECT_EQ(Find(m, hSecond, L"answer"), 0u);

    // The natives' failure texts.
    const uint32_t hOther = m.VM().AddObject(nxs_new_object_KSystem_VolatileObject(m.Context(), 0), 0).nHandle;
    // hOther is a live object of the wrong class, so this shows that the check goes by class and
    // not just by whether the handle exists.
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_Module_LoadModule, {Ref(hOther), m.Text(L"x")}),
                 L"invalid this pointer at Module::LoadModule");
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_Module_LoadModule, {Ref(hFirst), 0x07FFFFF000000000ull}),
                 L"invalid pointer for pszFileName at Module::LoadModule");
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_Module_ReadModule, {Ref(hFirst), Ref(hOther)}),
                 L"invalid object pointer at pFile at Module::ReadModule");
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_Module_FindFunction, {Ref(hOther), m.Text(L"x")}),
                 L"invalid this pointer at Module::FindFunction");
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_Module_FindVariable, {Ref(hFirst), 0x07FFFFF000000000ull}),
                 L"invalid pointer for pszFuncName at Module::FindVariable");
}

// The module's setup function fails while the load is still running. The load must then undo
// itself: result 1, wrapper detached, and no entry left in the VM's table.
TEST(ModuleNatives, AFailingInitialiserTakesTheModuleOutWithItsTextInTheTrace)
{
    qvxxs_test::NoEnvironment none;
    NativeMachine m;
    const uint32_t hModule = NewModuleObject(m);
    // The recorder has to exist before the load, because the initialiser runs inside it.
    qvxxs_test::TraceRecorder trace;
    qvxxs_test::BoxCapture boxes;
    EXPECT_EQ(Load(m, hModule, WriteModule(Answer(1) + ".function setup\n  .native Test::Fail\n  ret\n.end\n")), 1u);
    EXPECT_NE(trace.Text().find("test failure\n"), std::string::npos) << trace.Text();
    EXPECT_FALSE(ModuleOf(m, hModule)->IsAttached());
    // The whole table is searched, since the number the module had for a moment is not known here.
    // Entries are ExecutableModule pointers, hence the cast.
    for (uint32_t i = 0; i < m.VM().GetModuleCount(); ++i)
        EXPECT_NE(m.VM().GetModuleAt(i), static_cast<ExecutableModule *>(ModuleOf(m, hModule)));
    EXPECT_EQ(Find(m, hModule, L"answer"), 0u);
}

// Loads one file into three separate machines: without an environment, with the switch off and
// with it on. The first code byte tells whether the function was compiled.
TEST(ModuleNatives, TheEnvironmentsJITSwitchDecidesCompilation)
{
    const std::wstring path = WriteModule(Answer(5));
    {
        qvxxs_test::NoEnvironment none;
        NativeMachine m;
        const uint32_t hModule = NewModuleObject(m);
        ASSERT_EQ(Load(m, hModule, path), 0u);
        // With no environment to ask, compilation is on.
        EXPECT_EQ(FirstCodeByte(ModuleOf(m, hModule), L"answer"), 0xFF);
    }
    for (bool bCompile : {false, true})
    {
        NativeMachine m;
        KSystem::KEnvironment environment;
        // Set before the load, because the code byte is looked at straight after it.
        environment.EnableKovara2JITCompiler(bCompile);
        m.VM().SetEnvironment(&environment);
        const uint32_t hModule = NewModuleObject(m);
        ASSERT_EQ(Load(m, hModule, path), 0u);
        // Compares two truth values, so one line covers both rounds: 0xFF is required when the
        // switch is on and forbidden when it is off.
        EXPECT_EQ(FirstCodeByte(ModuleOf(m, hModule), L"answer") == 0xFF, bCompile);
        ASSERT_TRUE(m.Load(g_szCaller));
        // The answer must be 5 whether or not the module was compiled.
        EXPECT_EQ(CallFromVM(m, Find(m, hModule, L"answer")), 5u);
        // The environment is declared after the machine and destroyed first, so the VM is shut
        // down and detached from it while it still exists.
        m.VM().Terminate();
        m.VM().SetEnvironment(nullptr);
    }
}

// One module is loaded by path and one from a file object. The state keeps a path for the first
// alone, so after the restore the first is attached again and the second is an empty wrapper.
TEST(ModuleNatives, ARestoredModuleComesBackUnderItsNumber)
{
    qvxxs_test::NoEnvironment none;
    NativeMachine m;
    ASSERT_TRUE(m.Load(g_szCaller));
    ASSERT_NE(m.VM().GetMainThread(), nullptr);
    const uint32_t hByPath = NewModuleObject(m);
    ASSERT_EQ(Load(m, hByPath, WriteModule(Answer(77))), 0u);
    const uint64_t nAddress = Find(m, hByPath, L"answer");
    const int nNumber = ModuleOf(m, hByPath)->GetModuleIndex();
    // One read from a file object saves no path.
    const std::wstring readPath = WriteModule(Answer(88));
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_NewOpen, {m.Text(readPath), 0x02}), nullptr);
    // The native returns an object address, and the handle is its upper half.
    const uint32_t hFile = static_cast<uint32_t>(m.Result() >> 32);
    ASSERT_NE(hFile, 0u);
    const uint32_t hByFile = NewModuleObject(m);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_Module_ReadModule, {Ref(hByFile), Ref(hFile)}), nullptr);
    ASSERT_EQ(m.Result(), 0u);
    EXPECT_EQ(CallFromVM(m, Find(m, hByFile, L"answer")), 88u);

    const qvxxs_test::Bytes state = qvxxs_test::SaveVMState(m.VM());
    ASSERT_FALSE(state.empty());
    ASSERT_EQ(qvxxs_test::RestoreVMState(m.VM(), state), 0);
    // Looked up again by handle; a pointer from before the restore could be stale.
    ModuleObject *pByPath = ModuleOf(m, hByPath);
    ASSERT_NE(pByPath, nullptr);
    EXPECT_TRUE(pByPath->IsAttached());
    EXPECT_EQ(pByPath->GetModuleIndex(), nNumber);
    // Calls the address found before the save. It contains the module's number, so it still works
    // only because the module came back under the same one.
    EXPECT_EQ(CallFromVM(m, nAddress), 77u);
    ModuleObject *pByFile = ModuleOf(m, hByFile);
    ASSERT_NE(pByFile, nullptr);
    EXPECT_FALSE(pByFile->IsAttached());
    EXPECT_EQ(Find(m, hByFile, L"answer"), 0u);
}

// A saved module state: no interface, the path, the number.
qvxxs_test::Bytes SavedModule(const std::wstring &path, int32_t nNumber)
{
    // Eight zero bytes, the path length in characters, the path as 16-bit units without a
    // terminator, then the number. A path of 3 characters takes 12 + 6 + 4 = 22 bytes.
    qvxxs_test::Bytes bytes(12 + 2 * path.size() + 4, 0);
    nsl::PutU32(bytes.data() + 8, static_cast<uint32_t>(path.size()));
    for (size_t i = 0; i < path.size(); ++i)
        nsl::PutU16(bytes.data() + 12 + 2 * i, static_cast<uint16_t>(path[i]));
    nsl::PutU32(bytes.data() + 12 + 2 * path.size(), static_cast<uint32_t>(nNumber));
    return bytes;
}

// Restores handmade states that ask for various numbers. A number that is taken or unusable must
// fail the restore and leave the caller's module where it is.
TEST(ModuleNatives, ARestoreNeverTakesTheNumberOfAnotherModule)
{
    qvxxs_test::NoEnvironment none;
    NativeMachine m;
    ASSERT_TRUE(m.Load(g_szCaller));
    ExecutableModule *pCaller = m.VM().GetModuleAt(0);
    const std::wstring path = WriteModule(Answer(9));
    struct Case
    {
        // Number 0 belongs to the caller module, and -2 and 0x00FFFFFF are refused as well. 5 is
        // free and must be granted as it stands, while -1 succeeds without asking for a particular
        // number.
        int32_t nNumber;
        int nResult;
    } cases[] = {{0, 1}, {-2, 1}, {0x00FFFFFF, 1}, {5, 0}, {-1, 0}};
    for (const Case &c : cases)
    {
        ModuleObject module;
        MemoryFileInterface stream(SavedModule(path, c.nNumber));
        EXPECT_EQ(module.RestoreState(&stream, &m.VM(), m.Context()), c.nResult) << c.nNumber;
        EXPECT_EQ(module.IsAttached(), c.nResult == 0) << c.nNumber;
        EXPECT_EQ(m.VM().GetModuleAt(0), pCaller);
        // For -1 the VM picks the number, so there is nothing fixed to compare with.
        if (c.nNumber >= 0 && c.nResult == 0)
        {
            EXPECT_EQ(module.GetModuleIndex(), c.nNumber);
        }
        // The wrapper is a local the VM did not create. Closing it before it goes out of scope
        // keeps the module table from pointing at a dead object, and frees number 5 again.
        module.CloseObject(&m.VM(), nullptr);
    }
    // A refused network path comes back empty.
    ModuleObject module;
    // Number 3 is free, so the refusal must come from the path.
    MemoryFileInterface stream(SavedModule(L"http://127.0.0.1:1/m.k2", 3));
    EXPECT_NE(module.RestoreState(&stream, &m.VM(), m.Context()), 0);
    EXPECT_FALSE(module.IsAttached());
    EXPECT_EQ(m.VM().GetModuleAt(3), nullptr);
}

// A listening socket on 127.0.0.1 whose thread takes every connection and
// closes it at once (so that a client never waits), counting them.
class Listener
{
public:
    // The thread starts last, because it uses the socket, the stop flag and the counter at once.
    // Winsock has to be started before the socket is made.
    Listener() : m_bStop(false), m_nConnections(0)
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        m_socket = qvxxs_natives_test::ListenOnLoopback(4, &m_nPort);
        m_thread = std::thread([this] {
            try
            {
                while (!m_bStop)
                {
                    // select overwrites the set it is given, so it is filled again on each pass.
                    fd_set set;
                    FD_ZERO(&set);
                    FD_SET(m_socket, &set);
                    // 10000 microseconds: with no client, the loop looks at the stop flag about
                    // every 10 ms, which bounds how long the destructor waits.
                    timeval slice = {0, 10000};
                    if (select(0, &set, nullptr, nullptr, &slice) > 0)
                    {
                        closesocket(accept(m_socket, nullptr, nullptr));
                        ++m_nConnections;
                    }
                }
            }
            catch (...)
            {}
        });
    }
    ~Listener()
    {
        // The order matters: raise the flag, wait for the thread, and only then close the socket
        // it was using and shut Winsock down.
        m_bStop = true;
        m_thread.join();
        closesocket(m_socket);
        WSACleanup();
    }
    // A copy would close the same socket and shut Winsock down a second time.
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    int Port() const { return m_nPort; }
    int Connections() const { return m_nConnections; }

private:
    SOCKET m_socket;
    int m_nPort;
    // Written by one thread and read by another, as is the counter, so both are atomic.
    std::atomic<bool> m_bStop;
    std::atomic<int> m_nConnections;
    std::thread m_thread;
};

TEST(ModuleNatives, NetworkLocationsAreRefusedBeforeAnyRequest)
{
    qvxxs_test::NoEnvironment none;
    NativeMachine m;
    // A real listener stands behind the port, so a request that did go out would connect and be
    // counted, where a dead port would hide it.
    Listener listener;
    const std::wstring port = std::to_wstring(listener.Port());
    const uint32_t hModule = NewModuleObject(m);
    // The upper-case HTTPS makes sure the scheme is recognised whatever its case.
    for (const std::wstring &url : {L"http://127.0.0.1:" + port + L"/m.k2", L"HTTPS://127.0.0.1:" + port + L"/m.k2",
                                    L"ftp://127.0.0.1:" + port + L"/m.k2"})
    {
        EXPECT_EQ(Load(m, hModule, url), 1u) << url;
        EXPECT_EQ(listener.Connections(), 0) << url;
    }
    // A local file through the file scheme still loads.
    const std::wstring path = WriteModule(Answer(3));
    // These lines ask just the path check and load nothing. The colon of a drive letter must not
    // be taken for a scheme, and a scheme nobody knows counts as not local.
    EXPECT_TRUE(IsLocalModulePath((L"file://" + path).c_str()));
    EXPECT_TRUE(IsLocalModulePath(L"C:\\game\\m.k2"));
    EXPECT_FALSE(IsLocalModulePath(L"unknown://m.k2"));
}

// ---- Environment natives ----------------------------------------------------------

uint64_t Bool(NativeMachine &m, NXSKovara2Processor::NativeFunction pfn)
{
    // The switch readers take no arguments and answer ~0 for true and 0 for false.
    EXPECT_EQ(m.Call(pfn, {}), nullptr);
    return m.Result();
}

TEST(EnvironmentNatives, ValuesNameAndSwitches)
{
    NativeMachine m;
    KSystem::KEnvironment environment;
    // key is a child element and empty is an attribute; the same path form reaches both.
    ASSERT_EQ(0, environment.GetDocument().ParseText(L"<dorvane empty=\"\"><key>value</key></dorvane>", nullptr));
    m.VM().SetEnvironment(&environment);
    const uint64_t nRecord = m.Allocate(16);
    struct Case
    {
        const wchar_t *pwszPath;
        // Kept apart from the value, because a key with an empty value is found, while a missing
        // key is not.
        bool bFound;
        const wchar_t *pwszValue;
    } cases[] = {{L"dorvane\\key", true, L"value"}, {L"dorvane\\empty", true, L""}, {L"dorvane\\none", false, nullptr}};
    for (const Case &c : cases)
    {
        ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_Environment_GetEnvironmentString, {nRecord, m.Text(c.pwszPath)}),
                  nullptr);
        EXPECT_EQ(m.Result(), c.bFound ? ~0ull : 0u) << c.pwszPath;
        // For a missing key the record's content is left unchecked.
        if (c.bFound)
        {
            EXPECT_EQ(m.ReadVMString(nRecord), c.pwszValue);
        }
    }
    // An absent record still answers whether the key exists.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_Environment_GetEnvironmentString, {0, m.Text(L"dorvane\\key")}), nullptr);
    EXPECT_EQ(m.Result(), ~0ull);
    // The path is 0 here, yet the text names strValue: the record is checked first.
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_Environment_GetEnvironmentString, {0x07FFFFF000000000ull, 0}),
                 L"invalid pointer for strValue at Environment::GetEnvironmentString");
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_Environment_GetEnvironmentString, {nRecord, 0x07FFFFF000000000ull}),
                 L"invalid pointer for pszValuePath at Environment::GetEnvironmentString");

    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_Environment_SetApplicationName, {m.Text(L"ゲーム")}), nullptr);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_Environment_GetApplicationName, {nRecord}), nullptr);
    EXPECT_EQ(m.ReadVMString(nRecord), L"ゲーム");
    EXPECT_EQ(m.Result(), NativeMachine::Sentinel);
    // A null name is accepted and clears the stored one; it is not an error.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_Environment_SetApplicationName, {0}), nullptr);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_Environment_GetApplicationName, {nRecord}), nullptr);
    EXPECT_EQ(m.ReadVMString(nRecord), L"");
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_Environment_SetApplicationName, {0x07FFFFF000000000ull}),
                 L"invalid pointer for pszAppName at Environment::SetApplicationName");

    struct Switch
    {
        NXSKovara2Processor::NativeFunction pfnSet, pfnGet;
    } switches[] = {
        {&nxs_nakedcall_KSystem_Environment_EnableKovara2JITCompiler,
         &nxs_nakedcall_KSystem_Environment_IsEnabledKovara2JITCompiler},
        {&nxs_nakedcall_KSystem_Environment_EnableKovara2JITBoundary,
         &nxs_nakedcall_KSystem_Environment_IsEnabledKovara2JITBoundary},
        {&nxs_nakedcall_KSystem_Environment_AcceptAllFileForWriting,
         &nxs_nakedcall_KSystem_Environment_CanOpenAllFileForWriting},
    };
    for (const Switch &s : switches)
    {
        // Only the high word set still turns the switch on.
        for (uint64_t nArgument : {0x100000000ull, 0ull, 1ull})
        {
            // The values run 0x100000000, 0, 1, so each switch is seen going on, off and on again.
            // It ends on, which the locked part below depends on.
            ASSERT_EQ(m.Call(s.pfnSet, {nArgument}), nullptr);
            EXPECT_EQ(m.Result(), NativeMachine::Sentinel);
            EXPECT_EQ(Bool(m, s.pfnGet), nArgument != 0 ? ~0ull : 0u) << std::hex << nArgument;
        }
    }
    // Locked: the setters change nothing, the readers still answer.
    ASSERT_EQ(0, environment.GetDocument().ParseText(
                     L"<dorvane><vm><lock_script_settings>true</lock_script_settings></vm></dorvane>", nullptr));
    for (const Switch &s : switches)
    {
        // Passes 0 to switches that are on. If the lock were ignored, the reader would answer 0.
        ASSERT_EQ(m.Call(s.pfnSet, {0}), nullptr);
        EXPECT_EQ(Bool(m, s.pfnGet), ~0ull);
    }
    // The environment is destroyed before the machine, so the VM must let go of it here.
    m.VM().SetEnvironment(nullptr);
}

// Tries to open a file for writing outside the save folder, first without and then with the
// permission, and judges by whether the file appears on disk.
TEST(EnvironmentNatives, WritePermissionDecidesWhatFilesOpenForWriting)
{
    NativeMachine m;
    static std::atomic<int> s_nNext(0);
    const std::wstring outside =
        nolvix_test::PrivateTempFolder() + L"module_write_" + std::to_wstring(s_nNext++) + L"\\";
    // The save folder lies inside the other one, while w.bin is put beside it and so outside the
    // place set aside for saves.
    const std::wstring save = outside + L"save\\";
    CreateDirectoryW(outside.c_str(), nullptr);
    CreateDirectoryW(save.c_str(), nullptr);
    KSystem::KEnvironment environment;
    environment.SetSaveDirOpener(KSystem::CreateDirectoryOpener(save.c_str()));
    m.VM().SetEnvironment(&environment);
    const std::wstring path = outside + L"w.bin";
    // The refused round must come first: once the accepted round has made the file, its presence
    // would prove nothing.
    for (bool bAccept : {false, true})
    {
        ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_Environment_AcceptAllFileForWriting, {bAccept ? 1u : 0u}), nullptr);
        ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_NewOpen, {m.Text(path), 0x85}), nullptr);
        EXPECT_EQ(GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES, bAccept);
    }
    // Shut down while the environment is still alive, as the VM may still hold the file object
    // opened in the last round.
    m.VM().Terminate();
    m.VM().SetEnvironment(nullptr);
}

// Readers must answer false and setters must do nothing when there is no environment, all without
// a failure text.
TEST(EnvironmentNatives, WithoutAnEnvironmentReadersAnswerFalse)
{
    qvxxs_test::NoEnvironment none;
    NativeMachine m;
    const uint64_t nRecord = m.Allocate(16);
    // Both pointers are valid, so the false answer comes from the missing environment.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_Environment_GetEnvironmentString, {nRecord, m.Text(L"a")}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    for (NXSKovara2Processor::NativeFunction pfn : {&nxs_nakedcall_KSystem_Environment_IsEnabledKovara2JITCompiler,
                                                    &nxs_nakedcall_KSystem_Environment_IsEnabledKovara2JITBoundary,
                                                    &nxs_nakedcall_KSystem_Environment_CanOpenAllFileForWriting})
        EXPECT_EQ(Bool(m, pfn), 0u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_Environment_EnableKovara2JITCompiler, {1}), nullptr);
    // The setter had nowhere to store the value, so the reader still says false.
    EXPECT_EQ(Bool(m, &nxs_nakedcall_KSystem_Environment_IsEnabledKovara2JITCompiler), 0u);
}

} // namespace
