// The environment VM: the environment document read (either root, the VM's
// sections, the online steps), the main module loaded, compiled or not, and
// run with its argument text, the module-state table and its failures, the
// VM's state saved and restored, and the plug-ins (project-built libraries
// beside this program: their entries, natives, hooks and the names they may
// have).
#include <gtest/gtest.h>

#include "base/nsl_win32.h"

#include <dsound.h>

#include "support/k2_assembler.h"
#include "support/module_file_writer.h"
#include "support/test_natives.h"
#include "support/vm_state_fixture.h"
#include "tests/support/codec/code_stream_helpers.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/support/test_isolation.h"

#include "common/kovara/ksys_smart_buffer.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "win32/kovara/ksys_message_box.h"
#include "win32/kovaragl/kgl_direct_sound_player.h"
#include "win32/kovaragl/opengl/k3d_shader_binary.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"
#include "win32/qvxxs/nxs_environment_vm.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovaragl/kgl_bitmap_font.h"
#include "common/kovaragl/kgl_global_lock.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/kovaragl/data/bitmap_font_fixture.inc"

using namespace NXSKovara2;
using namespace NXSKovara2Processor;
using qvxxs_test::BoxCapture;
using qvxxs_test::TraceRecorder;

namespace {

typedef std::vector<uint8_t> Bytes;

// ---- What the test plug-ins report ------------------------------------------------

enum PluginHook
{
    // These values index s_names in qvxxs_plugin_event, counting from 0, and the plug-ins send
    // them as plain ints. A hook added in the middle therefore shifts the name of every later one;
    // for instance hookModuleAttached is 2 and is logged as "attach".
    hookInitialize,
    hookFinalize,
    hookModuleAttached,
    hookModuleDetaching,
    hookThreadAttached,
    hookThreadDetached,
    hookHostBreak,
    hookUnhandledException,
    hookEntry,
    hookNative,
};

// How a plug-in's host-break hook answers.
enum BreakMode
{
    breakPass, // the bits unchanged
    breakStep, // clears the bit and moves ip past the 0xFD
    breakStay, // clears the bit and leaves ip on the 0xFD
};

// Guards the log and the two tables of answers below. ScriptPlugins fills the tables,
// qvxxs_plugin_event reads them while it appends to the log, and TakePluginLog empties the log, so
// each of them takes this lock.
std::mutex g_pluginLock;
std::vector<std::string> g_pluginLog;
// Keyed by the plug-in's tag, such as "A". A tag with no entry behaves as breakPass, so a case has
// to script only the plug-ins that should act.
std::map<std::string, BreakMode> g_breakModes;
// Tags of the plug-ins whose exception hook answers 1, meaning handled. A tag that is not listed
// answers 0 and leaves the report to go on.
std::set<std::string> g_handlesExceptions;

// Used for trace scopes, log entries and comparisons. Null gives an empty string, and a unit of
// 0x80 or more becomes '?', so two texts that differ only outside ASCII look the same after this
// call. Japanese error texts are for that reason compared as wide strings.
std::string Narrow(const wchar_t *pwszText)
{
    std::string text;
    for (; pwszText != nullptr && *pwszText != 0; ++pwszText)
        text.push_back(*pwszText < 0x80 ? static_cast<char>(*pwszText) : '?');
    return text;
}

// The plug-ins' log, taken; entries of thread hooks only when asked.
std::vector<std::string> TakePluginLog(bool bThreads = false)
{
    // The whole log is emptied even when thread entries are held back from the result. A caller
    // that wants "A:thread+" has to pass true on the first call after the event, because a plain
    // call discards it.
    std::lock_guard<std::mutex> lock(g_pluginLock);
    std::vector<std::string> log;
    for (const std::string &entry : g_pluginLog)
        if (bThreads || entry.find(":thread") == std::string::npos)
            log.push_back(entry);
    g_pluginLog.clear();
    return log;
}

// Replaces both tables and drops what was logged so far. Cases call it after LoadMainModule, so
// the entry, init and attach entries of loading are gone before the run they want to look at.
void ScriptPlugins(std::map<std::string, BreakMode> modes, std::set<std::string> handlers)
{
    std::lock_guard<std::mutex> lock(g_pluginLock);
    g_breakModes = std::move(modes);
    g_handlesExceptions = std::move(handlers);
    g_pluginLog.clear();
}

} // namespace

// Called by the test plug-ins for every hook and native, with their tag.
NSL_API uint32_t qvxxs_plugin_event(const char *pszPlugin, int nHook, void *pObject, uintptr_t nValue,
                                    const wchar_t *pwszText)
{
    // Must stay in the order of PluginHook. The names also serve as search keys: TakePluginLog
    // filters on ":thread", and the break and exception cases pick out ":break" and ":exception".
    static const char *const s_names[] = {"init",    "fini",  "attach",    "detach", "thread+",
                                          "thread-", "break", "exception", "entry",  "native"};
    const std::string tag(pszPlugin);
    // An entry is the tag, the hook's name and, for some hooks, a value or text. Tag "A" with
    // hookInitialize and the text "alpha" gives "A:init:alpha"; hookModuleAttached with value 0
    // gives "A:attach:0". Finalize, thread and break entries carry no third part.
    std::string entry = tag + ":" + s_names[nHook];
    if (nHook == hookInitialize || nHook == hookUnhandledException || nHook == hookNative)
        entry += ":" + Narrow(pwszText);
    else if (nHook == hookModuleAttached || nHook == hookModuleDetaching)
        entry += ":" + std::to_string(nValue);
    else if (nHook == hookEntry)
        entry += ":" + std::to_string(nValue);
    // Taken once the entry text is built and held through the switch, since the break and
    // exception answers read the tables that ScriptPlugins replaces.
    std::lock_guard<std::mutex> lock(g_pluginLock);
    g_pluginLog.push_back(entry);
    switch (nHook)
    {
    case hookHostBreak: {
        // The count comes first because operator[] on a map would insert an entry for an
        // unscripted tag.
        const BreakMode mode = g_breakModes.count(tag) != 0 ? g_breakModes[tag] : breakPass;
        if (mode == breakPass)
            return static_cast<uint32_t>(nValue);
        // The 0xFD is one byte long, so adding 1 puts ip on the instruction that follows. Without
        // the move, execution would meet the same byte again, which is what breakStay sets up on
        // purpose.
        if (mode == breakStep)
            static_cast<Context *>(pObject)->m_ip += 1;
        // Reached by breakStep and breakStay alike. Only the host-break bit is removed; other
        // interrupt bits in nValue go back to the VM as they came.
        return static_cast<uint32_t>(nValue) & ~static_cast<uint32_t>(interruptHostBreak);
    }
    case hookUnhandledException:
        // 1 ends the handling at this plug-in; 0 lets the next plug-in be asked, and then the VM's
        // own report.
        return g_handlesExceptions.count(tag) != 0 ? 1 : 0;
    case hookNative:
        // The plug-in's letter tells which library served the native.
        static_cast<Context *>(pObject)->m_registers[registerAcc] = static_cast<uint8_t>(tag[0]);
        return 0;
    default:
        // Hooks without a scripted answer get their value back unchanged.
        return static_cast<uint32_t>(nValue);
    }
}

namespace {

// ---- The main module and its natives -----------------------------------------------

std::mutex g_writtenLock;
// Collects the texts of the Env::Write calls, each closed by '|', so that two runs read as
// "run|again|" and an empty text would still show. Guarded by g_writtenLock.
std::wstring g_written;

// Env::Write (text address): appends the VM text and '|' to g_written.
const wchar_t *EnvWrite(Context *pContext, void *pArguments)
{
    // The argument slot holds a VM address: the object handle in the upper 32 bits and the byte
    // offset in the lower 32. memcpy reads it without assuming anything about the type or
    // alignment of the argument area.
    uint64_t nAddress;
    memcpy(&nAddress, pArguments, 8);
    std::wstring text;
    // At most 256 units are read, so a text without a terminator ends the loop and a longer one is
    // cut there without an error.
    for (uint32_t i = 0; i < 256; ++i)
    {
        // Each 2-byte unit is translated by itself, so a text may end on the very last bytes of
        // its object. Asking for a larger block at once would fail for such a text.
        const void *p = pContext->m_pVM->TranslateAddress(static_cast<uint32_t>(nAddress) + 2 * i,
                                                          static_cast<uint32_t>(nAddress >> 32), 2);
        // A native reports failure by returning a text and success by returning nullptr. The text
        // gathered so far is dropped, so g_written never receives half an argument.
        if (p == nullptr)
            return L"text outside the VM";
        uint16_t nUnit;
        memcpy(&nUnit, p, 2);
        if (nUnit == 0)
            break;
        text.push_back(static_cast<wchar_t>(nUnit));
    }
    // Locked only for the append; the translation above works on the local string.
    std::lock_guard<std::mutex> lock(g_writtenLock);
    g_written += text + L"|";
    return nullptr;
}

// Swapping with an empty string returns the text and clears the collector under one lock, so the
// next case or pass starts from nothing.
std::wstring TakeWritten()
{
    std::lock_guard<std::mutex> lock(g_writtenLock);
    std::wstring text;
    text.swap(g_written);
    return text;
}

// Takes the native log, which empties it, and keeps the first argument slot of each entry in call
// order. A second call straight after the first returns an empty list, so compare once per run.
std::vector<uint64_t> LoggedValues()
{
    std::vector<uint64_t> values;
    for (const qvxxs_test::NativeLogEntry &entry : qvxxs_test::TakeNativeLog())
        values.push_back(entry.slots[0]);
    return values;
}

// The static initializer logs 11, main writes its argument back and logs 22.
const char g_szModule[] = ".function init\n"
                          "  move r1,11\n"
                          "  push r1\n"
                          "  .native Test::Log\n"
                          "  add.sp 8\n"
                          "  move acc,0\n"
                          "  ret\n"
                          ".end\n"
                          ".function main\n"
                          "  load.64 r1,[sp+8]\n"
                          "  push r1\n"
                          "  .native Env::Write\n"
                          "  move r1,22\n"
                          "  store.64 [sp],r1\n"
                          "  .native Test::Log\n"
                          "  add.sp 8\n"
                          "  ret\n"
                          ".end\n";

// The module file of the listing: "init" as static initializer and "main"
// as main entry when present, "setup" as its initializer, "teardown" as its
// finalizer; the function named
// by pszBreak gets 0xFD for its first byte.
Bytes ModuleBytes(const std::string &text, const char *pszBreak = nullptr)
{
    // The steps have an order: assemble, set entries in the header and tables, Finish, patch the
    // break byte, write the bytes. Functions are looked up by name only after assembly because
    // their start offsets do not exist before it.
    ExecutableModuleMaker maker;
    maker.InitializeHeader();
    std::string error;
    EXPECT_TRUE(qvxxs_test::Assemble(maker, text, &error)) << error;
    // Each of the four special names is optional. Where a listing lacks one, its header field or
    // table stays as InitializeHeader left it, which is how the break and frame modules do without
    // an "init".
    if (const FunctionInfo *pInit = maker.GetFunctions().Find(L"init"))
        maker.GetHeader().nStaticInitializer = static_cast<int32_t>(pInit->nStart);
    if (const FunctionInfo *pMain = maker.GetFunctions().Find(L"main"))
        maker.GetHeader().nMainEntry = static_cast<int32_t>(pMain->nStart);
    if (const FunctionInfo *pSetup = maker.GetFunctions().Find(L"setup"))
        maker.GetInitializers().Add(pSetup->nStart);
    if (const FunctionInfo *pTeardown = maker.GetFunctions().Find(L"teardown"))
        maker.GetFinalizers().Add(pTeardown->nStart);
    // Comes after the entries are filled in and before the patch, so the 0xFD goes into the
    // finished code image and then into the file's bytes.
    EXPECT_EQ(0, maker.Finish());
    if (pszBreak != nullptr)
    {
        const std::wstring name(pszBreak, pszBreak + strlen(pszBreak));
        const FunctionInfo *pInfo = maker.GetFunctions().Find(name.c_str());
        EXPECT_NE(nullptr, pInfo);
        // EXPECT_NE does not leave the function, so the pointer is tested again before it is used.
        if (pInfo != nullptr)
            maker.GetCodeImage().GetData()[pInfo->nStart] = 0xFD;
    }
    return qvxxs_test::ModuleFileBytes(maker);
}

// The "envvm_" prefix keeps these names apart from others in the private folder. Equal names give
// the same path, so a case that writes a second module under one name replaces the first.
std::wstring TempPath(const std::wstring &name)
{
    return nolvix_test::PrivateTempFolder() + L"envvm_" + name;
}

// Opened with "wb", which truncates an existing file; the teardown and endings cases rely on this
// to rewrite one name for every row. A file that cannot be opened is reported as a failure, and
// the path is still returned.
std::wstring WriteTemp(const std::wstring &name, const Bytes &bytes)
{
    const std::wstring path = TempPath(name);
    FILE *pFile = _wfopen(path.c_str(), L"wb");
    EXPECT_NE(nullptr, pFile);
    if (pFile != nullptr)
    {
        fwrite(bytes.data(), 1, bytes.size(), pFile);
        fclose(pFile);
    }
    return path;
}

// Encodes each 16-bit unit by itself in one, two or three bytes, so the text must not contain
// surrogate pairs. For example 0xE9 gives C3 A9: 0xC0 | 3, then 0x80 | 0x29. The unit 0x30AA gives
// E3 82 AA.
std::string Utf8(const std::wstring &text)
{
    std::string out;
    for (wchar_t ch : text)
    {
        const uint32_t c = static_cast<uint16_t>(ch);
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
        else if (c < 0x800)
            out += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
        else
            out += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
                    static_cast<char>(0x80 | (c & 0x3F))};
    }
    return out;
}

// A document's text with its save directory in the private folder; "$SRC"
// stands for the module path.
std::wstring Document(const std::wstring &root, const std::wstring &attributes, const std::wstring &children)
{
    // Attributes and children are inserted as they are, without escaping, so callers pass
    // well-formed XML pieces. With root "script" and both left empty the result is a script
    // element holding only its save_dir.
    return L"<" + root + L" " + attributes + L"><save_dir path=\"" + TempPath(L"save") + L"\"/>" + children + L"</" +
           root + L">";
}

// Returns what ReadEnvironment returns, so callers can tell 0 from the 1 and 2 of the online
// steps. The in-memory file is a local and exists only for the duration of the read.
int ReadText(EnvironmentVM &vm, const std::wstring &document, KSystem::KProgressiveUserInterface *pUI = nullptr)
{
    const std::string bytes = Utf8(document);
    codec_test::MemoryFileInterface file(Bytes(bytes.begin(), bytes.end()));
    return vm.ReadEnvironment(&file, pUI);
}

// Registration uses the exported form of a name: Env::Write in a listing is
// "nxs_nakedcall_Env_Write" here, with the prefix added and "::" written as '_'. Cases call this
// after the environment is read and before the module is loaded. The natives outlast an unload,
// since a module can be loaded and run again without a second call.
void RegisterNatives(EnvironmentVM &vm)
{
    qvxxs_test::RegisterTestNatives(vm);
    vm.RegisterNative(L"nxs_nakedcall_Env_Write", reinterpret_cast<void *>(&EnvWrite));
}

// Copies the text out before the local KString ends, so the result stays valid after the VM
// changes its error text or is destroyed.
std::wstring ErrorText(const EnvironmentVM &vm)
{
    KSystem::KString text(vm.GetErrorText());
    return std::wstring(text.GetTerminatedText());
}

// Every case starts without a default environment and ends without one.
class EnvironmentVMTest : public ::testing::Test
{
protected:
    // The plug-in tables, both logs and the written text are globals of the process, so whatever
    // an earlier case left there is thrown away first.
    void SetUp() override
    {
        TakeWritten();
        qvxxs_test::TakeNativeLog();
        ScriptPlugins({}, {});
    }
    // The VMs are locals of the test bodies and are gone by now. A default that is still set would
    // be a pointer to a destroyed VM.
    void TearDown() override { EXPECT_EQ(nullptr, KSystem::KEnvironmentInterface::GetDefault()); }

    // As a fixture member it is constructed before SetUp and destroyed after TearDown, so the
    // check in TearDown runs while it still exists.
    qvxxs_test::NoEnvironment m_none;
};

// ---- The main road ------------------------------------------------------------------

TEST_F(EnvironmentVMTest, RunsTheMainModuleOfEitherRootInterpretedAndCompiled)
{
    const std::wstring module = WriteTemp(L"main.kvx", ModuleBytes(g_szModule));
    struct Case
    {
        const wchar_t *pwszRoot;
        const wchar_t *pwszJIT;
        bool bCompiled;
    };
    for (const Case &c : {Case{L"script", L"true", true}, Case{L"script", L"false", false},
                          Case{L"dorvane", L"true", true}, Case{L"dorvane", L"false", false}})
    {
        SCOPED_TRACE(Narrow(c.pwszRoot) + " " + Narrow(c.pwszJIT));
        {
            // Declared before the VM and therefore destroyed after it, so a message box raised by
            // the VM's destructor is caught as well.
            BoxCapture boxes;
            EnvironmentVM vm;
            ASSERT_EQ(0, ReadText(vm, Document(c.pwszRoot, L"src=\"" + module + L"\"",
                                               L"<vm jit_compiler=\"" + std::wstring(c.pwszJIT) + L"\"/>")));
            EXPECT_EQ(static_cast<uint32_t>(EnvironmentVM::stateEnvironmentRead), vm.GetModuleState());
            // The cast to the interface makes both sides the same pointer type; a base-class
            // pointer need not hold the same address as the VM object itself.
            EXPECT_EQ(static_cast<KSystem::KEnvironmentInterface *>(&vm), KSystem::KEnvironmentInterface::GetDefault());
            EXPECT_EQ(static_cast<KSystem::KEnvironmentInterface *>(&vm), vm.GetEnvironment());
            RegisterNatives(vm);
            ASSERT_EQ(0, vm.LoadMainModule(nullptr)) << Narrow(ErrorText(vm).c_str());
            EXPECT_EQ(static_cast<uint32_t>(EnvironmentVM::stateModuleLoaded), vm.GetModuleState());
            EXPECT_EQ(0, vm.GetMainModule().GetModuleIndex());
            // A compiled function enters through 0xFF.
            const FunctionInfo *pMain = vm.GetMainModule().GetFunctions().Find(L"main");
            ASSERT_NE(nullptr, pMain);
            // Looked at before anything has run, so the 0xFF must have been put there by
            // LoadMainModule and not by a first call. Comparing two bools also covers the
            // interpreted rows, where the byte must differ from 0xFF.
            EXPECT_EQ(c.bCompiled, vm.GetMainModule().GetCodeImage().GetData()[pMain->nStart] == 0xFF);

            EXPECT_EQ(0, vm.RunMainModule(L"argument text"));
            EXPECT_EQ(static_cast<uint32_t>(EnvironmentVM::stateMainDone), vm.GetModuleState());
            EXPECT_EQ(L"argument text|", TakeWritten());
            // One RunMainModule does both stages: 11 comes from the static initializer and 22 from
            // main, in that order.
            EXPECT_EQ((std::vector<uint64_t>{11, 22}), LoggedValues());
            EXPECT_EQ(L"", ErrorText(vm));
            // Taking down goes backwards through the states: unloading returns from stateMainDone
            // to stateEnvironmentRead, and Terminate then returns to stateConstructed.
            EXPECT_EQ(0, vm.UnloadMainModule());
            EXPECT_EQ(static_cast<uint32_t>(EnvironmentVM::stateEnvironmentRead), vm.GetModuleState());
            EXPECT_EQ(-1, vm.FindModuleIndex(&vm.GetMainModule()));
            vm.Terminate();
            EXPECT_EQ(static_cast<uint32_t>(EnvironmentVM::stateConstructed), vm.GetModuleState());
            // The environment is reset with the VM.
            KSystem::KString strSource;
            // Both roots are asked for in every row, so a value left behind under either name is
            // noticed, whichever root the document had.
            EXPECT_FALSE(vm.GetEnvironmentString(strSource, L"script\\src"));
            EXPECT_FALSE(vm.GetEnvironmentString(strSource, L"dorvane\\src"));
            EXPECT_FALSE(vm.IsEnabledKovara2JITCompiler());
            EXPECT_TRUE(boxes.texts.empty());
        }
        // The VM has been destroyed by the end of the inner block, and the default environment
        // must have gone with it before the next row starts.
        EXPECT_EQ(nullptr, KSystem::KEnvironmentInterface::GetDefault());
    }
}

TEST_F(EnvironmentVMTest, DefaultEnvironmentIsTakenOnlyWhenNoneIsSet)
{
    {
        EnvironmentVM first;
        ASSERT_EQ(0, ReadText(first, Document(L"script", L"", L"")));
        KSystem::KEnvironmentInterface *pFirst = &first;
        EXPECT_EQ(pFirst, KSystem::KEnvironmentInterface::GetDefault());
        {
            // A second VM is its own environment but leaves the default,
            // and its end does not clear another VM's default.
            EnvironmentVM second;
            ASSERT_EQ(0, ReadText(second, Document(L"dorvane", L"", L"")));
            // GetEnvironment is the VM's own view and GetDefault is the process-wide pointer. For
            // the second VM the two differ, and code that means one particular VM has to use the
            // first.
            EXPECT_EQ(static_cast<KSystem::KEnvironmentInterface *>(&second), second.GetEnvironment());
            EXPECT_EQ(pFirst, KSystem::KEnvironmentInterface::GetDefault());
        }
        EXPECT_EQ(pFirst, KSystem::KEnvironmentInterface::GetDefault());
    }
    EXPECT_EQ(nullptr, KSystem::KEnvironmentInterface::GetDefault());
}

TEST_F(EnvironmentVMTest, X86WordsSelectTheFeatureMaskOfTheCompile)
{
    const std::wstring module = WriteTemp(L"x86.kvx", ModuleBytes(g_szModule));
    struct Case
    {
        const wchar_t *pwszWords;
        uint64_t nMask;
    };
    // The words go through the x86 attribute and come back as a mask: "486" gives no bits, "sse2"
    // gives 0x1A, which is bits 1, 3 and 4, and "all" gives every bit.
    for (const Case &c : {Case{L"486", 0}, Case{L"sse2", 0x1A}, Case{L"all", ~0ull}})
    {
        SCOPED_TRACE(Narrow(c.pwszWords));
        EnvironmentVM vm;
        ASSERT_EQ(0, ReadText(vm, Document(L"script", L"src=\"" + module + L"\"",
                                           L"<vm jit_compiler=\"true\" x86=\"" + std::wstring(c.pwszWords) + L"\"/>")));
        EXPECT_EQ(c.nMask, vm.GetJITProcessorFeatures());
        RegisterNatives(vm);
        ASSERT_EQ(0, vm.LoadMainModule(nullptr));
        // The module has to behave the same under each mask. The row checks its output only, not
        // which instructions were chosen.
        EXPECT_EQ(0, vm.RunMainModule(L"x86"));
        EXPECT_EQ(L"x86|", TakeWritten());
        EXPECT_EQ((std::vector<uint64_t>{11, 22}), LoggedValues());
    }
}

TEST_F(EnvironmentVMTest, EachStepRefusesTheWrongStateWithoutEffect)
{
    const std::wstring module = WriteTemp(L"state.kvx", ModuleBytes(g_szModule));
    // One VM is used for the whole case, so each refusal is tested in the state that the earlier
    // calls left behind.
    EnvironmentVM vm;
    // Before the environment: 1, the error text as it was.
    EXPECT_NE(0, ReadText(vm, L"<script"));
    // Kept for the comparison after the refused calls below: they return 1 and must leave this
    // text alone. A later read that succeeds clears it.
    const std::wstring failed = ErrorText(vm);
    EXPECT_EQ(L"仮想マシン環境の読み込みに失敗しました", failed);
    EXPECT_EQ(1, vm.LoadMainModule(nullptr));
    EXPECT_EQ(1, vm.StaticInitialize());
    EXPECT_EQ(1, vm.CallMain(L"a"));
    EXPECT_EQ(1, vm.RunMainModule(L"a"));
    // Unloading with nothing loaded is no error and returns 0, unlike the other steps, which
    // return 1.
    EXPECT_EQ(0, vm.UnloadMainModule());
    EXPECT_EQ(failed, ErrorText(vm));
    EXPECT_EQ(static_cast<uint32_t>(EnvironmentVM::stateConstructed), vm.GetModuleState());

    ASSERT_EQ(0, ReadText(vm, Document(L"script", L"src=\"" + module + L"\"", L"")));
    EXPECT_EQ(L"", ErrorText(vm));
    RegisterNatives(vm);
    // The environment is read but no module is loaded yet, so both the static initializer and main
    // are still out of reach.
    EXPECT_EQ(1, vm.StaticInitialize());
    EXPECT_EQ(1, vm.CallMain(L"a"));
    ASSERT_EQ(0, vm.LoadMainModule(nullptr));
    // A second load is refused while a module is in place, and CallMain is refused until
    // StaticInitialize has succeeded.
    EXPECT_EQ(1, vm.LoadMainModule(nullptr));
    EXPECT_EQ(1, vm.CallMain(L"a"));
    EXPECT_EQ(0, vm.StaticInitialize());
    // The static initializer runs once per load. The single 11 in the log checked below confirms
    // that this refused call did not run it again.
    EXPECT_EQ(1, vm.StaticInitialize());
    EXPECT_EQ(0, vm.CallMain(L"once"));
    EXPECT_EQ(1, vm.CallMain(L"twice"));
    // RunMainModule starts from the loaded state only, so it is refused once main has been called,
    // and so is another load.
    EXPECT_EQ(1, vm.RunMainModule(L"again"));
    EXPECT_EQ(1, vm.LoadMainModule(nullptr));
    // Only "once" arrived: the refused calls with "a", "twice" and "again" never reached main, and
    // none of them added to the log.
    EXPECT_EQ(L"once|", TakeWritten());
    EXPECT_EQ((std::vector<uint64_t>{11, 22}), LoggedValues());
    // Unloaded, the module may be loaded and run again.
    EXPECT_EQ(0, vm.UnloadMainModule());
    // Unloading goes back to the state after the read, so a run is refused until the module has
    // been loaded again.
    EXPECT_EQ(1, vm.RunMainModule(L"a"));
    ASSERT_EQ(0, vm.LoadMainModule(nullptr));
    EXPECT_EQ(0, vm.RunMainModule(L"second"));
    EXPECT_EQ(L"second|", TakeWritten());
}

TEST_F(EnvironmentVMTest, DorvaneSourceOnlyWithoutScriptSource)
{
    const std::wstring good = WriteTemp(L"good.kvx", ModuleBytes(g_szModule));
    const std::wstring missing = TempPath(L"absent.kvx");
    struct Case
    {
        std::wstring document;
        int nResult;
    };
    // Here the two roots stand side by side. The dorvane source counts only where script has no
    // src at all: in the third row script names an absent file, and the good dorvane module is not
    // used in its place, so the load returns 1.
    const Case cases[] = {
        {L"<script src=\"" + good + L"\"/><dorvane src=\"" + missing + L"\"/>", 0},
        {L"<script/><dorvane src=\"" + good + L"\"/>", 0},
        {L"<script src=\"" + missing + L"\"/><dorvane src=\"" + good + L"\"/>", 1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(Narrow(c.document.c_str()));
        EnvironmentVM vm;
        ASSERT_EQ(0, ReadText(vm, c.document));
        RegisterNatives(vm);
        EXPECT_EQ(c.nResult, vm.LoadMainModule(nullptr));
    }
}

TEST_F(EnvironmentVMTest, ModuleFailuresGiveTheirTextsAndTraces)
{
    // Forty equal bytes: a file that exists and opens but is no module, in contrast to the row
    // whose path is absent.
    const std::wstring unreadable = WriteTemp(L"garbage.kvx", Bytes(40, 0x5A));
    // ModuleBytes enters a function called "setup" as an initializer, so this module reads
    // correctly and fails only when its initializer runs during the load.
    const std::wstring failingSetup =
        WriteTemp(L"setup.kvx", ModuleBytes(std::string(g_szModule) + ".function setup\n"
                                                                      "  .native Test::Fail\n"
                                                                      "  ret\n"
                                                                      ".end\n"));
    struct Case
    {
        std::wstring attributes;
        const wchar_t *pwszError;
        const char *pszTrace;
    };
    // A missing src, an absent file and unreadable bytes share the text about loading; a failing
    // initializer has its own text and also leaves the exception's text in the trace.
    const Case cases[] = {
        {L"", L"モジュールの読み込みに失敗しました", nullptr},
        {L"src=\"" + TempPath(L"absent.kvx") + L"\"", L"モジュールの読み込みに失敗しました", nullptr},
        {L"src=\"" + unreadable + L"\"", L"モジュールの読み込みに失敗しました", nullptr},
        {L"src=\"" + failingSetup + L"\"", L"モジュールの初期化に失敗しました", "test failure\n"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(Narrow(c.attributes.c_str()));
        BoxCapture boxes;
        EnvironmentVM vm;
        ASSERT_EQ(0, ReadText(vm, Document(L"script", c.attributes, L"")));
        RegisterNatives(vm);
        TraceRecorder trace;
        EXPECT_EQ(1, vm.LoadMainModule(nullptr));
        EXPECT_EQ(c.pwszError, ErrorText(vm));
        // A failed load leaves the environment usable: the state is the one reached by the read,
        // not the constructed one.
        EXPECT_EQ(static_cast<uint32_t>(EnvironmentVM::stateEnvironmentRead), vm.GetModuleState());
        EXPECT_EQ(-1, vm.FindModuleIndex(&vm.GetMainModule())) << "the module is detached";
        if (c.pszTrace != nullptr)
        {
            EXPECT_NE(std::string::npos, trace.Text().find(c.pszTrace)) << trace.Text();
        }
    }
}

TEST_F(EnvironmentVMTest, UnreadableOrRootlessDocumentFailsTheRead)
{
    // An unfinished tag, an empty document, a well-formed document with a foreign root, and a
    // closing tag that does not match. All four fail the read and leave the VM as it was
    // constructed.
    for (const wchar_t *pwszDocument : {L"<script", L"", L"<config src=\"a.kvx\"/>", L"<script></dorvane>"})
    {
        SCOPED_TRACE(Narrow(pwszDocument));
        EnvironmentVM vm;
        EXPECT_NE(0, ReadText(vm, pwszDocument));
        EXPECT_EQ(L"仮想マシン環境の読み込みに失敗しました", ErrorText(vm));
        EXPECT_EQ(static_cast<uint32_t>(EnvironmentVM::stateConstructed), vm.GetModuleState());
        EXPECT_EQ(1, vm.LoadMainModule(nullptr));
    }
    // A read without a file fails the same way.
    EnvironmentVM vm;
    EXPECT_NE(0, vm.ReadEnvironment(nullptr, nullptr));
    EXPECT_EQ(L"仮想マシン環境の読み込みに失敗しました", ErrorText(vm));
}

TEST_F(EnvironmentVMTest, UnloadDetachesTheModuleWhateverItsFinalizerDoes)
{
    for (bool bFail : {false, true})
    {
        SCOPED_TRACE(bFail);
        // The second run at the end of the previous pass leaves its values in the native log, and
        // they would otherwise be counted with this pass.
        qvxxs_test::TakeNativeLog();
        BoxCapture boxes;
        // Both passes write the same file name; only the finalizer's body differs, either a
        // failing native or a log of 33.
        const std::wstring module = WriteTemp(
            L"teardown.kvx", ModuleBytes(std::string(g_szModule) + ".function teardown\n" +
                                         (bFail ? "  .native Test::Fail\n"
                                                : "  move r1,33\n  push r1\n  .native Test::Log\n  add.sp 8\n") +
                                         "  ret\n.end\n"));
        EnvironmentVM vm;
        ASSERT_EQ(0, ReadText(vm, Document(L"script", L"src=\"" + module + L"\"", L"")));
        RegisterNatives(vm);
        ASSERT_EQ(0, vm.LoadMainModule(nullptr));
        EXPECT_EQ(0, vm.RunMainModule(L"run"));
        EXPECT_EQ((std::vector<uint64_t>{11, 22}), LoggedValues());
        TraceRecorder trace;
        // Returns 0 in both passes. The finalizer's failure shows only in the trace and in the one
        // message box, so a caller cannot learn of it from the result.
        EXPECT_EQ(0, vm.UnloadMainModule());
        EXPECT_EQ(bFail ? std::vector<uint64_t>{} : std::vector<uint64_t>{33}, LoggedValues());
        EXPECT_EQ(bFail, trace.Text().find("test failure\n") != std::string::npos) << trace.Text();
        EXPECT_EQ(bFail ? 1u : 0u, boxes.texts.size());
        // The module leaves the VM's tables even when its finalizer failed,
        // so it loads again in the same place.
        EXPECT_EQ(-1, vm.FindModuleIndex(&vm.GetMainModule()));
        EXPECT_EQ(static_cast<uint32_t>(EnvironmentVM::stateEnvironmentRead), vm.GetModuleState());
        ASSERT_EQ(0, vm.LoadMainModule(nullptr));
        EXPECT_EQ(0, vm.GetMainModule().GetModuleIndex());
        EXPECT_EQ(0, vm.RunMainModule(L"again"));
        // Both runs are in the text although the module was unloaded between them, with the
        // natives registered only once.
        EXPECT_EQ(L"run|again|", TakeWritten());
    }
}

TEST_F(EnvironmentVMTest, StaticInitializerAndMainEndings)
{
    struct Case
    {
        const char *pszInit;
        const char *pszMain;
        int nStatic; // StaticInitialize's result
        int nMain;   // CallMain's result afterwards
        const char *pszTrace;
        std::vector<uint64_t> logged;
    };
    // The initializer's result is the low 32 bits of acc. 0x700000007 gives 7, which keeps main
    // from running; 0x100000000 gives 0, so main is called and then fails by itself. An exception
    // in the initializer counts as 1.
    const Case cases[] = {
        {"  .native Test::Fail\n",
         "  move r1,22\n  push r1\n  .native Test::Log\n  add.sp 8\n",
         1,
         1,
         "exception at StaticInitialize\n",
         {}},
        {"  move acc,0x700000007\n", "  move r1,22\n  push r1\n  .native Test::Log\n  add.sp 8\n", 7, 1, nullptr, {}},
        {"  move acc,0x100000000\n", "  .native Test::Fail\n", 0, 1, "exception at main\n", {}},
        {"  move acc,0\n", "  move r1,22\n  push r1\n  .native Test::Log\n  add.sp 8\n", 0, 0, nullptr, {22}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.pszInit) + c.pszMain);
        const std::wstring module =
            WriteTemp(L"endings.kvx", ModuleBytes(std::string(".function init\n") + c.pszInit + "  ret\n.end\n" +
                                                  ".function main\n" + c.pszMain + "  ret\n.end\n"));
        // Step by step, then as the one call an application makes.
        for (bool bRun : {false, true})
        {
            SCOPED_TRACE(bRun ? "RunMainModule" : "StaticInitialize, CallMain");
            BoxCapture boxes;
            EnvironmentVM vm;
            ASSERT_EQ(0, ReadText(vm, Document(L"script", L"src=\"" + module + L"\"", L"")));
            RegisterNatives(vm);
            ASSERT_EQ(0, vm.LoadMainModule(nullptr));
            TraceRecorder trace;
            if (bRun)
            {
                // RunMainModule does not pass the initializer's result on: in the row where
                // StaticInitialize gives 7 it returns 1. Once the initializer succeeds the state
                // becomes stateMainDone, even in the row where main throws.
                EXPECT_EQ(c.nMain, vm.RunMainModule(L"arg"));
                EXPECT_EQ(c.nStatic == 0 ? static_cast<uint32_t>(EnvironmentVM::stateMainDone)
                                         : static_cast<uint32_t>(EnvironmentVM::stateModuleLoaded),
                          vm.GetModuleState());
            }
            else
            {
                EXPECT_EQ(c.nStatic, vm.StaticInitialize());
                EXPECT_EQ(c.nStatic == 0 ? static_cast<uint32_t>(EnvironmentVM::stateStaticInitialized)
                                         : static_cast<uint32_t>(EnvironmentVM::stateModuleLoaded),
                          vm.GetModuleState());
                // In the first two rows the state is still stateModuleLoaded, so CallMain refuses
                // with 1 without entering main. That is why their expected log is empty.
                EXPECT_EQ(c.nMain, vm.CallMain(L"arg"));
            }
            EXPECT_EQ(c.logged, LoggedValues());
            if (c.pszTrace != nullptr)
            {
                EXPECT_NE(std::string::npos, trace.Text().find(c.pszTrace)) << trace.Text();
            }
        }
    }
}

// ---- State --------------------------------------------------------------------------

// A frame procedure: start logs 1, body logs 2, sleeps three frames and logs
// 20, end logs 3; main does nothing.
const char g_szFrameModule[] = ".function start\n"
                               "  move r1,1\n"
                               "  push r1\n"
                               "  .native Test::Log\n"
                               "  add.sp 8\n"
                               "  ret\n"
                               ".end\n"
                               ".function body\n"
                               "  move r1,2\n"
                               "  push r1\n"
                               "  .native Test::Log\n"
                               "  move r1,3\n"
                               "  store.64 [sp],r1\n"
                               "  .native KSystem::SleepFrame\n"
                               "  move r1,20\n"
                               "  store.64 [sp],r1\n"
                               "  .native Test::Log\n"
                               "  add.sp 8\n"
                               "  ret\n"
                               ".end\n"
                               ".function end\n"
                               "  move r1,3\n"
                               "  push r1\n"
                               "  .native Test::Log\n"
                               "  add.sp 8\n"
                               "  ret\n"
                               ".end\n"
                               ".function main\n"
                               "  ret\n"
                               ".end\n";

// A thread native called from the VM's main thread: acc, or 0xDEAD.
uint64_t CallThreadNative(EnvironmentVM &vm, const wchar_t *pwszName, std::vector<uint64_t> slots)
{
    // Looks the native up by its script name, with "::", and calls it the way the VM does, passing
    // a context and an argument area. Both an unknown name and a returned error text are reported
    // as failures here.
    NativeFunction pfn = vm.ResolveNativeCall(pwszName);
    EXPECT_NE(nullptr, pfn) << Narrow(pwszName);
    if (pfn == nullptr)
        return 0xDEAD;
    // Fills the arguments up to four slots with zeros, so the native finds zeros, not memory past
    // the vector's end, when the caller names fewer.
    slots.resize(4);
    ThreadObject *pMain = vm.GetMainThread();
    const wchar_t *pwszText = pfn(pMain, slots.data());
    EXPECT_EQ(nullptr, pwszText) << Narrow(pwszName) << ": " << Narrow(pwszText);
    return pwszText != nullptr ? 0xDEAD : pMain->m_registers[registerAcc];
}

uint64_t FunctionAddress(EnvironmentVM &vm, const wchar_t *pwszName)
{
    // Packs an address into the 64-bit form that scripts use, the reverse of the split in
    // EnvWrite. For example handle 2 and offset 0x40 give 0x200000040.
    const Address address = vm.FindFunction(pwszName, nullptr);
    return static_cast<uint64_t>(address.nHandle) << 32 | address.nOffset;
}

TEST_F(EnvironmentVMTest, SavedVMResumesItsFrameThreadInAnother)
{
    const std::wstring document =
        Document(L"script", L"src=\"" + WriteTemp(L"frames.kvx", ModuleBytes(g_szFrameModule)) + L"\"", L"");
    BoxCapture boxes;
    EnvironmentVM vm;
    ASSERT_EQ(0, ReadText(vm, document));
    RegisterNatives(vm);
    ASSERT_EQ(0, vm.LoadMainModule(nullptr));
    ASSERT_EQ(0, vm.RunMainModule(L""));
    // The procedure object and its method table in a buffer of heap 7.
    BufferObject *pData = new BufferObject;
    // The 64 bytes hold the procedure object at offset 0, which is one 8-byte pointer to its
    // table, and the table itself at offset 16 with three 8-byte function addresses, 40 bytes in
    // all.
    ASSERT_EQ(0, pData->Allocate(64, 0));
    const uint64_t nProcedure = static_cast<uint64_t>(vm.AddObject(pData, 0).nHandle) << 32;
    // Adding 16 changes only the offset half, since the procedure's own offset is 0.
    const uint64_t nTable = nProcedure + 16;
    // The slots are body, start, end, which is not the order in which they are called. The log
    // shows start first, then body, then end, so swapping entries here changes the sequence.
    const uint64_t methods[3] = {FunctionAddress(vm, L"body"), FunctionAddress(vm, L"start"),
                                 FunctionAddress(vm, L"end")};
    memcpy(pData->GetData(), &nTable, 8);
    memcpy(pData->GetData() + 16, methods, sizeof(methods));
    Object *pObject = vm.NewObjectByClass(vm.GetMainThread(), vm.RegisterClass(L"KSystem::Thread"));
    ASSERT_NE(nullptr, pObject);
    vm.AddObject(pObject, 1);
    // Kept as a number because the thread is found again in the other VM under this same handle,
    // where the pointer would be useless.
    const ObjectHandle nHandle = pObject->GetHandle();
    const uint64_t nThis = static_cast<uint64_t>(nHandle) << 32;
    qvxxs_test::TakeNativeLog();
    // 5 is the answer of a frame thread that has not finished; the loop below goes on as long as
    // it sees it. By now start has run and body has stopped in its sleep.
    ASSERT_EQ(5u, CallThreadNative(vm, L"KSystem::Thread::BeginFrameThread", {nThis, nProcedure, 0}));
    ASSERT_EQ((std::vector<uint64_t>{1, 2}), LoggedValues());

    KSystem::KSmartBuffer stream;
    // Saved while body sleeps, so the stream has to carry a thread stopped in the middle of a
    // function together with the buffer it takes its methods from.
    ASSERT_EQ(0, vm.SaveVM(&stream));
    ASSERT_NE(0u, stream.GetLength());

    // The receiving VM is first brought to the same point as the saved one, with the same
    // document, natives and module and main already run; only then is the saved state put over it.
    EnvironmentVM other;
    ASSERT_EQ(0, ReadText(other, document));
    RegisterNatives(other);
    ASSERT_EQ(0, other.LoadMainModule(nullptr));
    ASSERT_EQ(0, other.RunMainModule(L""));
    // Saving has moved the position to the end of what was written, and the restore reads from the
    // current position.
    stream.Seek(0, 0);
    ASSERT_EQ(0, other.RestoreVM(&stream));
    EXPECT_EQ(static_cast<StandardVM *>(&other), other.GetMainThread()->m_pVM)
        << "the restored main thread belongs to the VM again";
    Object *pRestored = other.LookupObject(nHandle);
    ASSERT_NE(nullptr, pRestored);
    ASSERT_NE(nullptr, pRestored->DynamicCast(&ThreadObject::m_RuntimeClass));

    // Both finish frame by frame with the same log.
    for (EnvironmentVM *pVM : {&vm, &other})
    {
        SCOPED_TRACE(pVM == &vm ? "saved" : "restored");
        std::vector<uint64_t> results;
        // Goes on while the thread answers 5, with a limit of six calls so that a thread that
        // never ends fails the case and does not hang it. The last answer must be 0.
        do
            results.push_back(CallThreadNative(*pVM, L"KSystem::Thread::ContinueFrameThread", {nThis}));
        while (results.back() == 5 && results.size() < 6);
        EXPECT_EQ(0u, results.back());
        // Only the values from after the sleep appear. A restored thread that began again would
        // log 1 and 2 a second time.
        EXPECT_EQ((std::vector<uint64_t>{20, 3}), LoggedValues());
    }
    EXPECT_TRUE(boxes.texts.empty());
}

// ---- The environment's steps and sections ---------------------------------------------

// A progress face that declines every question.
class DecliningUI : public KSystem::KProgressiveUserInterface
{
public:
    int Create() override { return 0; }
    void Close() override {}
    int SetCaption(const wchar_t *) override { return 0; }
    int SetMessage(const wchar_t *) override { return 0; }
    int SetStatus(uint32_t, uint32_t) override { return 0; }
    // Never cancelled, so the only refusal the read can meet is the answer to a message box.
    bool IsCanceled() override { return false; }
    // Counts the question before declining it, so a case can tell a refusal that was asked for
    // from a step that stopped without asking.
    int MessageBox(const wchar_t *, const wchar_t *, int) override
    {
        ++nAsked;
        return KSystem::resultCancel;
    }
    int nAsked = 0;
};

TEST_F(EnvironmentVMTest, OnlineStepsEndTheReadWithAnEmptyErrorText)
{
    // A copied archive not yet in place: declining the copy gives 2.
    const std::wstring source = WriteTemp(L"source.dat", Bytes(10, 1));
    {
        DecliningUI ui;
        EnvironmentVM vm;
        // The result tells a declined step from a broken document: 2 comes with an empty error
        // text, while an unreadable document sets one.
        EXPECT_EQ(2, ReadText(vm,
                              Document(L"script", L"",
                                       L"<archive path=\"copied.dat\"><file path=\"" + source +
                                           L"\" size=\"10\"/></archive>"),
                              &ui));
        EXPECT_EQ(1, ui.nAsked);
        EXPECT_EQ(L"", ErrorText(vm));
        EXPECT_EQ(static_cast<uint32_t>(EnvironmentVM::stateConstructed), vm.GetModuleState());
        EXPECT_EQ(1, vm.LoadMainModule(nullptr));
    }
    // A requirement the user declines: the final step's 1.
    {
        BoxCapture boxes;
        // The requirement asks through the captured message box and not through a progress face,
        // because no face is passed. The memory figure is the largest 32-bit number, chosen so
        // that the question does come up.
        boxes.answer = IDCANCEL;
        EnvironmentVM vm;
        EXPECT_EQ(1, ReadText(vm, Document(L"script", L"", L"<requirement memory=\"4294967295\"/>")));
        EXPECT_EQ(1u, boxes.texts.size());
        EXPECT_EQ(L"", ErrorText(vm));
        EXPECT_EQ(static_cast<uint32_t>(EnvironmentVM::stateConstructed), vm.GetModuleState());
    }
}

TEST_F(EnvironmentVMTest, OpenGLSectionReachesItsReaderOncePerRead)
{
    // The limit is a static member and outlives every VM, so it is noted here and put back at the
    // end for the cases that follow.
    const int32_t nBones = KovaraGL::KGLOpenGLContext::m_limit_bone;
    {
        EnvironmentVM vm;
        // The second element has the same attribute name under another tag. The limit must still
        // end as 20, so the 3 has to be ignored.
        const std::wstring document = Document(L"script", L"",
                                               L"<opengl limit_bone=\"20\" program_cache=\"" +
                                                   TempPath(L"no_cache.bin") + L"\"/><other limit_bone=\"3\"/>");
        // Reading the same document twice shows that the section is handled once each time and
        // does not pile up. The search that starts at nAt + 1 would find a second message within
        // one read.
        for (int i = 0; i < 2; ++i)
        {
            TraceRecorder trace;
            ASSERT_EQ(0, ReadText(vm, document));
            const std::string text = trace.Text();
            const size_t nAt = text.find("failed to open OpenGL program chache");
            EXPECT_NE(std::string::npos, nAt) << text;
            // The spelling in the search text is that of the traced message and has to match it
            // letter for letter.
            EXPECT_EQ(std::string::npos, text.find("failed to open OpenGL program chache", nAt + 1)) << text;
        }
        EXPECT_EQ(20, KovaraGL::KGLOpenGLContext::m_limit_bone);
        ASSERT_NE(nullptr, vm.GetProgramCache());
        EXPECT_EQ(vm.GetProgramCache(), KovaraGL::K3DShaderBinaryLibrary::GetDefault());
    }
    // The default library belongs to the VM's environment, so it must be cleared once the VM has
    // been destroyed.
    EXPECT_EQ(nullptr, KovaraGL::K3DShaderBinaryLibrary::GetDefault());
    KovaraGL::KGLOpenGLContext::m_limit_bone = nBones;
}

// The primary buffer the sound section set up.
class PrimaryBuffer : public KovaraGL::KGLDirectSoundPlayer
{
public:
    // Deriving from the player lets the test read its static member; no object of this class is
    // created.
    static IDirectSoundBuffer *Get() { return m_idsbPrimary; }
};

TEST_F(EnvironmentVMTest, SoundSectionSetsThePrimaryFormat)
{
    struct Case
    {
        const wchar_t *pwszElement;
        uint32_t nFrequency, nChannels, nBits;
    };
    // An element without attributes must give 44100 Hz, two channels and 16 bits, and the second
    // row changes all three. What is compared is the format DirectSound reports, not the values
    // that were read.
    for (const Case &c : {Case{L"<sound/>", 44100, 2, 16},
                          Case{L"<sound frequency=\"22050\" channels=\"1\" bits_per_sample=\"8\"/>", 22050, 1, 8}})
    {
        SCOPED_TRACE(Narrow(c.pwszElement));
        EnvironmentVM vm;
        ASSERT_EQ(0, ReadText(vm, Document(L"script", L"", c.pwszElement)));
        IDirectSoundBuffer *pPrimary = PrimaryBuffer::Get();
        // On a machine without a sound device the row fails with a clear text and the loop goes
        // on, so ReleaseDevice below is still reached.
        if (pPrimary == nullptr)
        {
            ADD_FAILURE() << "no DirectSound device";
            continue;
        }
        WAVEFORMATEX wfx = {};
        ASSERT_EQ(DS_OK, pPrimary->GetFormat(&wfx, sizeof wfx, nullptr));
        EXPECT_EQ(c.nFrequency, wfx.nSamplesPerSec);
        EXPECT_EQ(c.nChannels, wfx.nChannels);
        EXPECT_EQ(c.nBits, wfx.wBitsPerSample);
    }
    // The device is held by the class, not by the VMs that set it up, so it is released by hand
    // after the last row.
    KovaraGL::KGLDirectSoundPlayer::ReleaseDevice();
}

// ---- Fonts ---------------------------------------------------------------------------

namespace {

// Gives a test empty font tables and puts the process's back afterwards.
class FontTablesAside
{
public:
    FontTablesAside()
    {
        // Both pointers are exchanged under one lock, so no other user of the fonts sees one table
        // replaced and the other still in place.
        KovaraGL::KGLGlobalLock lock;
        m_pRemap = KovaraGL::KGLFont::m_pFontRemap;
        m_pStock = KovaraGL::KGLFont::m_pFontStock;
        KovaraGL::KGLFont::m_pFontRemap = nullptr;
        KovaraGL::KGLFont::m_pFontStock = nullptr;
    }
    ~FontTablesAside()
    {
        // Runs before the old pointers return, because it releases whatever tables are current. In
        // the opposite order it would release those of the process, and the tables built by the
        // test would be lost.
        KovaraGL::KGLFont::ReleaseFontTables();
        KovaraGL::KGLGlobalLock lock;
        KovaraGL::KGLFont::m_pFontRemap = m_pRemap;
        KovaraGL::KGLFont::m_pFontStock = m_pStock;
    }

private:
    // The process's own tables, held only for the time of the test and never released here.
    KSystem::KStrSortObjectArray<KSystem::KString> *m_pRemap;
    KSystem::KStrSortObjectArray<KovaraGL::KGLFontObject> *m_pStock;
};

KovaraGL::KGLBitmapFontLoader *StockLoader(const wchar_t *pwszName)
{
    // The lock covers the lookup alone. The pointer returned is still owned by the font table and
    // is valid until that name is registered again or the tables are released. A name that is
    // absent gives null.
    KovaraGL::KGLGlobalLock lock;
    return KSystem::TypedCast<KovaraGL::KGLBitmapFontLoader>(KovaraGL::KGLFont::FindStockFont(pwszName));
}

} // namespace

TEST_F(EnvironmentVMTest, FontsSectionRegistersRemapsAndBitmapFonts)
{
    // Declared first, so the VM and the fonts made below are destroyed before the test's tables
    // are released.
    FontTablesAside aside;
    const std::wstring font =
        WriteTemp(L"pixel.font", Bytes(kBitmapFontFixture, kBitmapFontFixture + sizeof kBitmapFontFixture));
    const std::wstring notAFont = WriteTemp(L"not_a_font.bin", Bytes(200, 'x'));
    const std::wstring missing = TempPath(L"missing.font");
    // One section with good and bad entries mixed: a filter without "out", one font under three
    // names with different cache sizes, a file without a path, an absent one and one that is no
    // font. The bad entries are traced or skipped, and the read still returns 0.
    const std::wstring section = L"<fonts><filter in=\"Title\" out=\"Pixel\"/><filter in=\"Half\"/>"
                                 L"<file name=\"Pixel\" path=\"" +
                                 font +
                                 L"\" cache_kb=\"64\"/>"
                                 L"<file name=\"Small\" path=\"" +
                                 font +
                                 L"\" cache_kb=\"100\"/>"
                                 L"<file name=\"Large\" path=\"" +
                                 font +
                                 L"\"/><file name=\"Nameless\"/>"
                                 L"<file name=\"Gone\" path=\"" +
                                 missing +
                                 L"\"/>"
                                 L"<file name=\"Bad\" path=\"" +
                                 notAFont + L"\"/><other/></fonts>";
    EnvironmentVM vm;
    {
        TraceRecorder trace;
        ASSERT_EQ(0, ReadText(vm, Document(L"script", L"", section)));
        EXPECT_NE(std::string::npos,
                  trace.Text().find("failed to open bitmap font '" + Narrow(missing.c_str()) + "'\n"))
            << trace.Text();
        EXPECT_NE(std::string::npos,
                  trace.Text().find("failed to load bitmap font '" + Narrow(notAFont.c_str()) + "'\n"))
            << trace.Text();
    }
    EXPECT_EQ(Narrow(KovaraGL::KGLFont::RemapFontFace(L"Title").GetTerminatedText()), "Pixel");
    // A filter that gives no "out" leaves the face under its own name.
    EXPECT_EQ(Narrow(KovaraGL::KGLFont::RemapFontFace(L"Half").GetTerminatedText()), "Half");
    KovaraGL::KGLBitmapFontLoader *pLoader = StockLoader(L"Pixel");
    ASSERT_NE(nullptr, pLoader);
    // The cache sizes 64 and 100 both end as 2 * 65536 = 131072, and a file without cache_kb gets
    // 64 * 65536 = 4194304.
    EXPECT_EQ(2u * 65536, pLoader->GetCacheSize());
    ASSERT_NE(nullptr, StockLoader(L"Small"));
    EXPECT_EQ(2u * 65536, StockLoader(L"Small")->GetCacheSize());
    ASSERT_NE(nullptr, StockLoader(L"Large"));
    EXPECT_EQ(64u * 65536, StockLoader(L"Large")->GetCacheSize());
    {
        KovaraGL::KGLGlobalLock lock;
        EXPECT_EQ(nullptr, KovaraGL::KGLFont::FindStockFont(L"Gone"));
        EXPECT_EQ(nullptr, KovaraGL::KGLFont::FindStockFont(L"Bad"));
        EXPECT_EQ(nullptr, KovaraGL::KGLFont::FindStockFont(L"Nameless"));
    }

    // Text in that face draws through a reference font of the loader.
    KovaraGL::KGLFont text;
    // Creating the face by its registered name makes the font hand its drawing to a delegate,
    // which is examined next.
    ASSERT_EQ(0, text.CreateFont(KovaraGL::KGLFontStyle{0, 30, L"Pixel"}));
    auto *pReference = KSystem::TypedCast<KovaraGL::KGLBitmapFontLoader::KGLReferenceFont>(text.GetDelegate());
    ASSERT_NE(nullptr, pReference);
    KovaraGL::KGLGlyphMetrics m = {};
    EXPECT_EQ(0, text.DrawGlyph(nullptr, 0, &m, L'A'));

    // Registering the name again destroys the old loader: its reference
    // fonts draw nothing and make outline fonts.
    ASSERT_EQ(0,
              ReadText(vm, Document(L"script", L"", L"<fonts><file name=\"Pixel\" path=\"" + font + L"\"/></fonts>")));
    // pLoader is compared as an address only. The object behind it has been destroyed, so nothing
    // may be read through it any more.
    EXPECT_NE(pLoader, StockLoader(L"Pixel"));
    EXPECT_EQ(nullptr, pReference->GetLoader());
    // The same call gave 0 while the loader existed. The reference font survives its loader and
    // now reports that it drew nothing.
    EXPECT_EQ(1, text.DrawGlyph(nullptr, 0, &m, L'A'));
    // The new font belongs to the caller, hence the unique_ptr; its being a KGLFont shows that the
    // fallback is no bitmap font.
    std::unique_ptr<KovaraGL::KGLFontObject> pNext(
        pReference->CreateFontObject(KovaraGL::KGLFontStyle{0, 30, L"Pixel"}));
    EXPECT_NE(nullptr, KSystem::TypedCast<KovaraGL::KGLFont>(pNext.get()));
}

// ---- Plug-ins ------------------------------------------------------------------------

std::wstring Plugin(const wchar_t *pwszFile, const wchar_t *pwszArgument = nullptr)
{
    // Null leaves the arg attribute out, whereas an empty string would write it with no content.
    // Several of these elements put together are loaded in the order they are written.
    std::wstring element = L"<module file=\"" + std::wstring(pwszFile) + L"\"";
    if (pwszArgument != nullptr)
        element += L" arg=\"" + std::wstring(pwszArgument) + L"\"";
    return element + L"/>";
}

// main logs what each native leaves in acc.
const char g_szNativesModule[] = ".function main\n"
                                 "  .native Plug_Shared\n"
                                 "  push acc\n"
                                 "  .native Test::Log\n"
                                 "  move r1,21\n"
                                 "  store.64 [sp],r1\n"
                                 "  .native Test::Exported\n"
                                 "  store.64 [sp],acc\n"
                                 "  .native Test::Log\n"
                                 "  .native Plug_Own\n"
                                 "  store.64 [sp],acc\n"
                                 "  .native Test::Log\n"
                                 "  add.sp 8\n"
                                 "  ret\n"
                                 ".end\n";

const wchar_t *ForeignExported(Context *pContext, void *)
{
    // 0x77 cannot be mistaken for a plug-in's letter or for the export's answer, so the log shows
    // that the native map was used.
    pContext->m_registers[registerAcc] = 0x77;
    return nullptr;
}

TEST_F(EnvironmentVMTest, PluginNativesComeFirstInLoadOrder)
{
    const std::wstring module = WriteTemp(L"natives.kvx", ModuleBytes(g_szNativesModule));
    struct Case
    {
        std::wstring plugins;
        bool bRegisterExported;
        std::vector<uint64_t> logged;
    };
    // Each row expects one letter three times, because the first plug-in serves all three names.
    // In the first row Test::Exported is also registered by the program, and the plug-in's version
    // still wins.
    const Case cases[] = {
        {Plugin(L"qvxxs_plugin_a.dll") + Plugin(L"qvxxs_plugin_b.dll"), true, {'A', 'A', 'A'}},
        {Plugin(L"qvxxs_plugin_b.dll") + Plugin(L"qvxxs_plugin_a.dll"), false, {'B', 'B', 'B'}},
        // Without the entry the library stays and serves its exports.
        {Plugin(L"qvxxs_plugin_c.dll"), false, {'C', 'C', 'C'}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(Narrow(c.plugins.c_str()));
        EnvironmentVM vm;
        ASSERT_EQ(0, ReadText(vm, Document(L"script", L"src=\"" + module + L"\"", c.plugins)));
        RegisterNatives(vm);
        if (c.bRegisterExported)
            vm.RegisterNative(L"nxs_nakedcall_Test_Exported", reinterpret_cast<void *>(&ForeignExported));
        ASSERT_EQ(0, vm.LoadMainModule(nullptr));
        EXPECT_EQ(0, vm.RunMainModule(L""));
        EXPECT_EQ(c.logged, LoggedValues());
    }
    // Without plug-ins the native map comes before the program's export.
    for (bool bRegister : {false, true})
    {
        EnvironmentVM vm;
        // With no library to serve them, the two Plug_ names must be registered or the module
        // would have nothing to call.
        ASSERT_EQ(0, ReadText(vm, Document(L"script", L"src=\"" + module + L"\"", L"")));
        RegisterNatives(vm);
        vm.RegisterNative(L"nxs_nakedcall_Plug_Shared", reinterpret_cast<void *>(&ForeignExported));
        vm.RegisterNative(L"nxs_nakedcall_Plug_Own", reinterpret_cast<void *>(&ForeignExported));
        if (bRegister)
            vm.RegisterNative(L"nxs_nakedcall_Test_Exported", reinterpret_cast<void *>(&ForeignExported));
        ASSERT_EQ(0, vm.LoadMainModule(nullptr));
        EXPECT_EQ(0, vm.RunMainModule(L""));
        // Test::Exported answers 42 to the argument 21 when it comes from the program's own
        // export, and 0x77 once the native map holds the name.
        EXPECT_EQ((std::vector<uint64_t>{0x77, bRegister ? 0x77u : 42u, 0x77}), LoggedValues());
    }
}

TEST_F(EnvironmentVMTest, PluginEntriesAndHooksInLoadOrder)
{
    const std::wstring module = WriteTemp(L"hooks.kvx", ModuleBytes(g_szModule));
    {
        EnvironmentVM vm;
        ASSERT_EQ(0, ReadText(vm, Document(L"script", L"src=\"" + module + L"\"",
                                           Plugin(L"qvxxs_plugin_a.dll", L"alpha") + Plugin(L"qvxxs_plugin_b.dll") +
                                               Plugin(L"qvxxs_plugin_c.dll", L"gamma"))));
        // The third plug-in counts as loaded although it has no function table, so the count is
        // not the number of plug-ins that receive hooks.
        ASSERT_EQ(3u, vm.GetPluginCount());
        EXPECT_NE(nullptr, vm.GetPluginAt(0)->GetFunctions());
        EXPECT_NE(nullptr, vm.GetPluginAt(1)->GetFunctions());
        EXPECT_EQ(nullptr, vm.GetPluginAt(2)->GetFunctions());
        EXPECT_STREQ("NXSKovara2::EnvironmentVM::PluginObject", vm.GetPluginAt(2)->GetClassName());
        // Both entry names were found; each was offered version 0x10000.
        EXPECT_EQ((std::vector<std::string>{"A:entry:65536", "A:init:alpha", "B:entry:65536", "B:init:"}),
                  TakePluginLog());
        RegisterNatives(vm);
        ASSERT_EQ(0, vm.LoadMainModule(nullptr));
        // The number is the module's index. The third plug-in is absent from this list because
        // there is no table through which to call it.
        EXPECT_EQ((std::vector<std::string>{"A:attach:0", "B:attach:0"}), TakePluginLog());
        EXPECT_EQ(0, vm.RunMainModule(L"hooked"));
        EXPECT_EQ(L"hooked|", TakeWritten());
        EXPECT_EQ(0, vm.UnloadMainModule());
        EXPECT_EQ((std::vector<std::string>{"A:detach:0", "B:detach:0"}), TakePluginLog());
        // A thread made now reaches both hooks of both plug-ins in order.
        TakePluginLog(true);
        // The log was emptied just before, thread entries included, so only what this one call
        // causes is compared.
        ThreadObject *pThread = vm.GetPooledThread();
        ASSERT_NE(nullptr, pThread);
        EXPECT_EQ((std::vector<std::string>{"A:thread+", "B:thread+"}), TakePluginLog(true));
        // Aborting is what sends the detach hooks; the thread goes back to the pool only after
        // they have been checked.
        pThread->AbortThread();
        EXPECT_EQ((std::vector<std::string>{"A:thread-", "B:thread-"}), TakePluginLog(true));
        vm.ReturnPooledThread(pThread);
    }
    // Destruction finalises each plug-in once, in load order.
    const std::vector<std::string> log = TakePluginLog();
    EXPECT_EQ((std::vector<std::string>{"A:fini", "B:fini"}), log);
}

// main's first byte is the host break; after it main logs 5.
const char g_szBreakModule[] = ".function main\n"
                               "  nop\n"
                               "  move r1,5\n"
                               "  push r1\n"
                               "  .native Test::Log\n"
                               "  add.sp 8\n"
                               "  ret\n"
                               ".end\n";

TEST_F(EnvironmentVMTest, HostBreakHooksUntilOneClearsTheBit)
{
    // The patch turns the first byte of main, its nop, into 0xFD. A hook that moves ip by 1 then
    // lands on "move r1,5".
    const std::wstring module = WriteTemp(L"break.kvx", ModuleBytes(g_szBreakModule, "main"));
    struct Case
    {
        BreakMode modeA, modeB;
        std::vector<std::string> breaks;
        int nResult;
    };
    // The plug-ins are asked in load order until one clears the bit, so B appears in the list only
    // where A passes the bit on. In the last row A clears it without moving, which stops B from
    // being asked and still ends in the exception.
    const Case cases[] = {
        {breakStep, breakStep, {"A:break"}, 0},
        {breakPass, breakStep, {"A:break", "B:break"}, 0},
        // Nobody clears it, or the bit is cleared on the same 0xFD: the
        // invalid-instruction exception, not a loop.
        {breakPass, breakPass, {"A:break", "B:break"}, 1},
        {breakStay, breakStep, {"A:break"}, 1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::to_string(c.modeA) + "," + std::to_string(c.modeB));
        BoxCapture boxes;
        EnvironmentVM vm;
        ASSERT_EQ(0, ReadText(vm, Document(L"script", L"src=\"" + module + L"\"",
                                           Plugin(L"qvxxs_plugin_a.dll") + Plugin(L"qvxxs_plugin_b.dll"))));
        RegisterNatives(vm);
        ASSERT_EQ(0, vm.LoadMainModule(nullptr));
        // Set after loading, so the entries from loading are dropped and only the run is scripted
        // and logged.
        ScriptPlugins({{"A", c.modeA}, {"B", c.modeB}}, {});
        TraceRecorder trace;
        EXPECT_EQ(c.nResult, vm.RunMainModule(L""));
        std::vector<std::string> breaks;
        for (const std::string &entry : TakePluginLog())
            if (entry.find(":break") != std::string::npos)
                breaks.push_back(entry);
        EXPECT_EQ(c.breaks, breaks);
        if (c.nResult == 0)
        {
            EXPECT_EQ((std::vector<uint64_t>{5}), LoggedValues());
            EXPECT_TRUE(boxes.texts.empty());
        }
        else
        {
            // The value 5 is logged after the break, so an empty log shows that main never got
            // past its first byte.
            EXPECT_TRUE(LoggedValues().empty());
            EXPECT_NE(std::string::npos, trace.Text().find("exception at main\n"));
            ASSERT_EQ(1u, boxes.texts.size());
            EXPECT_NE(std::wstring::npos, boxes.texts[0].find(L"不正な命令が実行されました"));
        }
    }
}

TEST_F(EnvironmentVMTest, UnhandledExceptionHookEndsTheReport)
{
    const std::wstring module =
        WriteTemp(L"fail.kvx", ModuleBytes(".function main\n  .native Test::Fail\n  ret\n.end\n"));
    for (bool bHandled : {true, false})
    {
        SCOPED_TRACE(bHandled);
        BoxCapture boxes;
        EnvironmentVM vm;
        ASSERT_EQ(0, ReadText(vm, Document(L"script", L"src=\"" + module + L"\"",
                                           Plugin(L"qvxxs_plugin_a.dll") + Plugin(L"qvxxs_plugin_b.dll"))));
        RegisterNatives(vm);
        ASSERT_EQ(0, vm.LoadMainModule(nullptr));
        // With A listed as a handler, B must not be asked. With nobody listed, both are asked in
        // load order.
        ScriptPlugins({}, bHandled ? std::set<std::string>{"A"} : std::set<std::string>{});
        TraceRecorder trace;
        // The result is 1 in both passes: a hook that handles the exception suppresses the report,
        // not the failure of the run.
        EXPECT_EQ(1, vm.RunMainModule(L""));
        std::vector<std::string> reports;
        for (const std::string &entry : TakePluginLog())
            if (entry.find(":exception") != std::string::npos)
                reports.push_back(entry);
        if (bHandled)
        {
            EXPECT_EQ((std::vector<std::string>{"A:exception:test failure"}), reports);
            EXPECT_TRUE(boxes.texts.empty());
            // A handled exception leaves neither a message box nor its text in the trace; the
            // plug-in has taken over the reporting.
            EXPECT_EQ(std::string::npos, trace.Text().find("test failure")) << trace.Text();
        }
        else
        {
            EXPECT_EQ((std::vector<std::string>{"A:exception:test failure", "B:exception:test failure"}), reports);
            EXPECT_EQ(1u, boxes.texts.size());
        }
    }
}

// A function table of the test's own: initialise and finalise count, the
// host break sets bit 4, the exception answers a word whose low byte is
// given.
int g_nTableInitialized = 0;
int g_nTableFinalized = 0;
uint32_t g_nTableAnswer = 0;

// The function table is called with the stdcall convention, so this and the following functions
// must declare it or the stack would be left unbalanced on 32-bit x86.
void __attribute__((stdcall)) TableInitialize(EnvironmentVM *, const wchar_t *pwszArgument)
{
    EXPECT_STREQ(L"table", pwszArgument);
    ++g_nTableInitialized;
}

void __attribute__((stdcall)) TableFinalize()
{
    ++g_nTableFinalized;
}

uint32_t __attribute__((stdcall)) TableHostBreak(EnvironmentVM *, Context *, uint32_t nBits)
{
    // Changes one bit and keeps the others, so the caller can see both that the entry was called
    // and that the incoming bits were passed to it.
    return nBits | 0x10;
}

uint32_t __attribute__((stdcall)) TableUnhandledException(EnvironmentVM *, Context *, const wchar_t *)
{
    return g_nTableAnswer;
}

TEST_F(EnvironmentVMTest, PluginInterfaceOverATableAndTheStandAloneLoader)
{
    EnvironmentVM vm;
    // Over a table: initialised at construction, finalised once at the end;
    // null entries answer the bits given and false.
    g_nTableInitialized = g_nTableFinalized = 0;
    // The table is filled by position: initialise and finalise first, the host break and the
    // exception last. This one has only the first two, so every other hook has to cope with a null
    // entry.
    const EnvironmentVM::PluginFunctions bare = {&TableInitialize, &TableFinalize, nullptr, nullptr,
                                                 nullptr,          nullptr,        nullptr, nullptr};
    const EnvironmentVM::PluginFunctions full = {nullptr, nullptr, nullptr,         nullptr,
                                                 nullptr, nullptr, &TableHostBreak, &TableUnhandledException};
    {
        EnvironmentVM::PluginInterface plugin(&bare, &vm, L"table");
        EXPECT_EQ(1, g_nTableInitialized);
        EXPECT_STREQ("NXSKovara2::EnvironmentVM::PluginInterface", plugin.GetClassName());
        // This interface stands over a table and not a library, so there is no export to find.
        EXPECT_EQ(nullptr, plugin.GetProcAddress("nxs_nakedcall_Plug_Own"));
        // Entries that are null are passed over without a call. The two checks after these show
        // what a missing entry answers where an answer is needed.
        plugin.OnModuleAttached(&vm, 0, nullptr);
        plugin.OnThreadDetached(&vm, nullptr);
        EXPECT_EQ(0x40000001u, plugin.OnHostBreak(&vm, nullptr, 0x40000001u));
        EXPECT_FALSE(plugin.OnUnhandledException(&vm, nullptr, L"x"));
        EXPECT_EQ(0, g_nTableFinalized);
    }
    EXPECT_EQ(1, g_nTableFinalized);
    {
        EnvironmentVM::PluginInterface plugin(&full, &vm, L"table");
        // 0x40000001 | 0x10 = 0x40000011, so the answer of the table's entry comes back whole.
        EXPECT_EQ(0x40000011u, plugin.OnHostBreak(&vm, nullptr, 0x40000001u));
        // Only the low byte of the answer tells "handled".
        for (uint32_t nAnswer : {0x100u, 0u, 1u, 0x201u})
        {
            g_nTableAnswer = nAnswer;
            EXPECT_EQ((nAnswer & 0xFF) != 0, plugin.OnUnhandledException(&vm, nullptr, L"x")) << nAnswer;
        }
    }
    // The second table has neither entry, so building and destroying its interface leaves both
    // counts at 1.
    EXPECT_EQ(1, g_nTableInitialized);
    EXPECT_EQ(1, g_nTableFinalized);

    // The stand-alone loader initialises the plug-in and enters it in no list.
    TakePluginLog();
    EnvironmentVM::PluginObject *pPlugin = EnvironmentVM::LoadPlugin(L"qvxxs_plugin_a.dll", &vm, L"solo");
    ASSERT_NE(nullptr, pPlugin);
    EXPECT_EQ((std::vector<std::string>{"A:entry:65536", "A:init:solo"}), TakePluginLog());
    // Loaded this way, the plug-in is not in the VM's list, and the caller has to delete it.
    EXPECT_EQ(0u, vm.GetPluginCount());
    EXPECT_NE(nullptr, pPlugin->GetProcAddress("nxs_nakedcall_Plug_Own"));
    EXPECT_EQ(nullptr, pPlugin->GetProcAddress("nxs_nakedcall_Absent"));
    // Deleting finalises the plug-in and then lets go of its library, which is why the module
    // handle asked for below is null.
    delete pPlugin;
    EXPECT_EQ((std::vector<std::string>{"A:fini"}), TakePluginLog());
    EXPECT_EQ(nullptr, ::GetModuleHandleW(L"qvxxs_plugin_a.dll"));
    TraceRecorder trace;
    // Three ways to get null: a name refused before any load, a library that is not there, and no
    // name at all. None of them reaches a plug-in, so the log stays empty.
    EXPECT_EQ(nullptr, EnvironmentVM::LoadPlugin(L"..\\qvxxs_plugin_a.dll", &vm, L""));
    EXPECT_EQ(nullptr, EnvironmentVM::LoadPlugin(L"absent_plugin.dll", &vm, L""));
    EXPECT_EQ(nullptr, EnvironmentVM::LoadPlugin(nullptr, &vm, L""));
    EXPECT_NE(std::string::npos, trace.Text().find("refused VM plug-in '..\\qvxxs_plugin_a.dll'\n")) << trace.Text();
    EXPECT_NE(std::string::npos, trace.Text().find("failed to load VM plug-in 'absent_plugin.dll'\n")) << trace.Text();
    EXPECT_TRUE(TakePluginLog().empty());
}

TEST_F(EnvironmentVMTest, PluginNamesAreBareFilesOfTheProgramFolder)
{
    struct Case
    {
        const wchar_t *pwszName;
        bool bAccepted;
    };
    // Anything with a separator, a drive colon or two dots in a row is turned down. That includes
    // "a..dll", which would be a valid file name, so a plug-in must not be named that way.
    const Case names[] = {
        {L"qvxxs_plugin_a.dll", true},
        {L"..\\qvxxs_plugin_a.dll", false},
        {L"sub\\a.dll", false},
        {L"sub/a.dll", false},
        {L"C:qvxxs_plugin_a.dll", false},
        {L"C:\\windows\\a.dll", false},
        {L"..", false},
        {L"a..dll", false},
        {L"", false},
    };
    for (const Case &c : names)
        EXPECT_EQ(c.bAccepted, EnvironmentVM::IsAcceptablePluginName(c.pwszName)) << Narrow(c.pwszName);
    EXPECT_FALSE(EnvironmentVM::IsAcceptablePluginName(nullptr));

    // A copy of a test plug-in in the private folder is never loaded through
    // a path, and a name missing from the program folder fails.
    const std::wstring folder = nolvix_test::PrivateTempFolder();
    // Copied under a name that no other library has, so GetModuleHandleW can tell for certain
    // whether this copy was loaded.
    ASSERT_TRUE(::CopyFileW((nolvix_test::ProgramFolder() + L"qvxxs_plugin_a.dll").c_str(),
                            (folder + L"planted_plugin.dll").c_str(), FALSE));
    struct Load
    {
        std::wstring name;
        std::string trace;
    };
    // The full path and the relative one are refused by their form. The bare name has an
    // acceptable form but is looked for in the program folder only, so it fails to load. The first
    // row compares only the start of the message, as the folder varies.
    const Load loads[] = {
        {folder + L"planted_plugin.dll", "refused VM plug-in '"},
        {L"..\\qvxxs\\qvxxs_plugin_a.dll", "refused VM plug-in '..\\qvxxs\\qvxxs_plugin_a.dll'\n"},
        {L"planted_plugin.dll", "failed to load VM plug-in 'planted_plugin.dll'\n"},
    };
    for (const Load &c : loads)
    {
        SCOPED_TRACE(Narrow(c.name.c_str()));
        TraceRecorder trace;
        EnvironmentVM vm;
        // A plug-in that is refused or missing does not fail the read; the VM simply has no
        // plug-in.
        ASSERT_EQ(0, ReadText(vm, Document(L"script", L"", Plugin(c.name.c_str()))));
        EXPECT_EQ(0u, vm.GetPluginCount());
        EXPECT_NE(std::string::npos, trace.Text().find(c.trace)) << trace.Text();
        EXPECT_EQ(nullptr, ::GetModuleHandleW(L"planted_plugin.dll"));
        EXPECT_TRUE(TakePluginLog().empty());
    }
}

TEST_F(EnvironmentVMTest, UnclearedHostBreakWithoutPluginsIsAnInvalidInstruction)
{
    BoxCapture boxes;
    qvxxs_test::ShellMachine m(new EnvironmentVM);
    ASSERT_TRUE(m.Load(".function brk\n  nop\n  ret\n.end\n"));
    // The code image is indexed by offset, which is the low 32 bits of the address; ip below takes
    // the whole value.
    const uint32_t nStart = static_cast<uint32_t>(m.Function("brk"));
    // Patched in the loaded image, whereas ModuleBytes patches the bytes of the file before
    // loading.
    m.Module().GetCodeImage().GetData()[nStart] = 0xFD;
    // The run ends with the bit and no text of its own; the handled run
    // raises the invalid instruction.
    m.Shell().m_ip = m.Function("brk");
    // Runs the context directly, with none of the handling that Call adds, so the interrupt bits
    // come back to the test as they were raised.
    const uint32_t nBits = m.Shell().Run();
    EXPECT_NE(0u, nBits & interruptHostBreak);
    EXPECT_EQ(nullptr, m.Shell().GetInterruptMessage(nBits));
    EXPECT_STREQ(L"不正な命令が実行されました", m.Call("brk"));
    // The one box is from the handled call; the direct run shows none.
    EXPECT_EQ(1u, boxes.texts.size());
}

} // namespace
