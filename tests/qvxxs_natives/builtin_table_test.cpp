// The built-in tables: their order, their exports (both ways), the VM's
// look-up of every row with and without the tables installed, and the
// VM's failure texts for what no row names.
#include <gtest/gtest.h>

#include "base/nsl_win32.h"
#include "common/qvxxs/natives/nxs_builtin_native_table.h"
#include "common/qvxxs/nxs_executable_module.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "win32/kovara/ksys_platform.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace NXSKovara2;
using NXSKovara2Processor::Context;

namespace {

int CompareUnits(const wchar_t *pA, const wchar_t *pB)
{
    // The lengths exclude the terminator, and callers use only the sign of the result: negative
    // means pA sorts before pB.
    return NameList::Compare(pA, static_cast<uint32_t>(wcslen(pA)), pB, static_cast<uint32_t>(wcslen(pB)));
}

template <class Entry> void ExpectStrictlyAscending(const Entry *pRows, uint32_t nCount)
{
    // Starting at row 1 lets an empty or one-row table pass without reading past it. Each row is
    // compared with the one before, and since equal names give 0 and not a negative value, a
    // duplicate fails just like a misplaced row.
    for (uint32_t i = 1; i < nCount; ++i)
        EXPECT_LT(CompareUnits(pRows[i - 1].pwszName, pRows[i].pwszName), 0) << "row " << i << " is out of order";
}

// The installed tables again when a case ends.
struct InstalledTables
{
    // The installed tables are state shared by the whole program, so a case that swaps them would
    // otherwise change what later cases find. Being a destructor, this also runs when a case
    // returns early.
    ~InstalledTables() { InstallBuiltinNativeTables(); }
};

// Only the address is used, to fill the rows of a hand-made table. Since those rows all share it,
// the look-up test compares row addresses rather than function pointers.
const wchar_t *Native(Context *, void *)
{
    return nullptr;
}

TEST(BuiltinTables, SortedByUnsignedUnitsAndInstalledAtStartUp)
{
    ExpectStrictlyAscending(entryNakedCall, countNakedCall);
    ExpectStrictlyAscending(entryNewObject, countNewObject);
    // The registration installed them: a bridge row is not in the VM's own
    // small table.
    EXPECT_NE(FindNativeFunctionEntry(L"__nvn_add_ref", 13), nullptr);
    // This name is also found once the tables are removed, as the end of this case shows, so only
    // the bridge name above proves the installation.
    EXPECT_NE(FindNativeFunctionEntry(L"KSystem_Thread_Wait", 19), nullptr);

    // Names differing only by case and above 0x7F, in unsigned unit order
    // (neither a locale's order nor a case-blind one): the bisection finds
    // each and nothing else.
    const NativeFunctionEntry rows[] = {
        {L"Ab", &Native}, {L"ab", &Native}, {L"a\u00C0", &Native}, {L"a\uFF41", &Native}};
    // The second units run 0x62, 0xC0, 0xFF41 after the shared "a", and "Ab" comes first because
    // 0x41 is below 0x61. A signed 16-bit comparison would see 0xFF41 as negative and put the last
    // row too early.
    ExpectStrictlyAscending(rows, 4);
    // Declared after rows, so it is destroyed first: the built-in tables are back before the local
    // array goes away. That order matters because a look-up returns pointers into the caller's
    // array, as the loop below checks.
    InstalledTables restore;
    SetBuiltinTables(rows, 4, entryNewObject, countNewObject);
    for (const NativeFunctionEntry &row : rows)
        EXPECT_EQ(FindNativeFunctionEntry(row.pwszName, static_cast<uint32_t>(wcslen(row.pwszName))), &row);
    // A case-blind search would take this for "Ab" or "ab"; likewise U+00E0 below is the lower
    // case of the U+00C0 in the third row.
    EXPECT_EQ(FindNativeFunctionEntry(L"aB", 2), nullptr);
    EXPECT_EQ(FindNativeFunctionEntry(L"a\u00E0", 2), nullptr);
    // Without the tables the VM's own small ones answer.
    SetBuiltinTables(nullptr, 0, nullptr, 0);
    EXPECT_EQ(FindNativeFunctionEntry(L"__nvn_add_ref", 13), nullptr);
    EXPECT_NE(FindNativeFunctionEntry(L"KSystem_Thread_Wait", 19), nullptr);
}

// The names of the program's own exports.
std::vector<std::string> ProgramExports()
{
    std::vector<std::string> names;
    // A null name yields the base of the running executable. The image is already mapped, so each
    // relative address in its headers becomes a pointer by adding this base, with no translation
    // through file offsets.
    const uint8_t *pBase = reinterpret_cast<const uint8_t *>(GetModuleHandleW(nullptr));
    const IMAGE_DOS_HEADER *pDos = reinterpret_cast<const IMAGE_DOS_HEADER *>(pBase);
    // The 32-bit header layout is assumed; in a 64-bit image the data directory lies at another
    // offset.
    const IMAGE_NT_HEADERS32 *pNt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(pBase + pDos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &directory = pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    // A zero address means the image has no export directory. The empty list then fails the final
    // count in the export test instead of passing unnoticed.
    if (directory.VirtualAddress == 0)
        return names;
    const IMAGE_EXPORT_DIRECTORY *pExports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(pBase + directory.VirtualAddress);
    const uint32_t *pNames = reinterpret_cast<const uint32_t *>(pBase + pExports->AddressOfNames);
    for (uint32_t i = 0; i < pExports->NumberOfNames; ++i)
        names.emplace_back(reinterpret_cast<const char *>(pBase + pNames[i]));
    return names;
}

std::wstring Widen(const std::string &str)
{
    // Each char becomes one wide unit with no code page conversion, which is right only for ASCII
    // names.
    return std::wstring(str.begin(), str.end());
}

template <class Entry> std::set<std::wstring> RowNames(const Entry *pRows, uint32_t nCount)
{
    std::set<std::wstring> names;
    for (uint32_t i = 0; i < nCount; ++i)
        names.insert(pRows[i].pwszName);
    return names;
}

TEST(BuiltinTables, EveryRowIsExportedAndEveryExportIsARow)
{
    for (uint32_t i = 0; i < countNakedCall; ++i)
    {
        // First direction: row to export. For the row KSystem_Thread_Wait the name asked for is
        // nxs_nakedcall_KSystem_Thread_Wait, and the address must equal the row's pointer, so an
        // export bound to a different function fails too.
        const std::wstring strFull = std::wstring(L"nxs_nakedcall_") + entryNakedCall[i].pwszName;
        EXPECT_EQ(KSystem::GetOwnProcAddress(strFull.c_str()), reinterpret_cast<void *>(entryNakedCall[i].pfnFunction))
            << std::string(strFull.begin(), strFull.end());
    }
    for (uint32_t i = 0; i < countNewObject; ++i)
    {
        const std::wstring strFull = std::wstring(L"nxs_new_object_") + entryNewObject[i].pwszName;
        EXPECT_EQ(KSystem::GetOwnProcAddress(strFull.c_str()), reinterpret_cast<void *>(entryNewObject[i].pfnFactory))
            << std::string(strFull.begin(), strFull.end());
    }
    const std::set<std::wstring> natives = RowNames(entryNakedCall, countNakedCall);
    const std::set<std::wstring> factories = RowNames(entryNewObject, countNewObject);
    size_t nSeen = 0;
    for (const std::string &strName : ProgramExports())
    {
        // The machine tests' own natives are linked into this program too.
        if (strName.rfind("nxs_nakedcall_Test_", 0) == 0)
            continue;
        // The skip above has to come first, because the test natives also begin with this prefix.
        // The 14 and 15 passed to substr are the lengths of the two prefixes, leaving the bare row
        // name.
        if (strName.rfind("nxs_nakedcall_", 0) == 0)
        {
            EXPECT_EQ(natives.count(Widen(strName.substr(14))), 1u) << strName << " has no row";
            ++nSeen;
        }
        else if (strName.rfind("nxs_new_object_", 0) == 0)
        {
            EXPECT_EQ(factories.count(Widen(strName.substr(15))), 1u) << strName << " has no row";
            ++nSeen;
        }
    }
    // Every counted export was looked up among the rows, so equal totals also rule out a row
    // without an export.
    EXPECT_EQ(nSeen, natives.size() + factories.size());
}

TEST(BuiltinTables, TheVMResolvesEveryRowWithAndWithoutTheTables)
{
    InstalledTables restore;
    for (int nPass = 0; nPass < 2; ++nPass)
    {
        SCOPED_TRACE(nPass == 0 ? "tables installed" : "tables uninstalled");
        // A fresh VM for each pass keeps the second from reusing anything the first one resolved.
        StandardVM vm;
        for (uint32_t i = 0; i < countNakedCall; ++i)
            EXPECT_EQ(vm.ResolveNativeCall(entryNakedCall[i].pwszName), entryNakedCall[i].pfnFunction);
        for (uint32_t i = 0; i < countNewObject; ++i)
            EXPECT_EQ(vm.ResolveFactory(entryNewObject[i].pwszName), entryNewObject[i].pfnFactory);
        // Takes effect for the second pass. The row arrays stay readable as the list of expected
        // results; only the look-up loses them.
        SetBuiltinTables(nullptr, 0, nullptr, 0);
    }
}

const wchar_t *CallIntrinsic(const char *pszName, Context &context, uint64_t *pSlots)
{
    for (uint32_t i = 0; i < NXSKovara2Processor::countSysCall; ++i)
        if (strcmp(NXSKovara2Processor::entrySysCall[i].pszName, pszName) == 0)
            return NXSKovara2Processor::entrySysCall[i].pfnFunction(&context, pSlots);
    // This marks the case as failed without leaving the function. It is needed because the null
    // returned next is also what a successful intrinsic returns.
    ADD_FAILURE() << "no intrinsic " << pszName;
    return nullptr;
}

TEST(BuiltinTables, NamesWithoutARowFail)
{
    StandardVM vm;
    Context context;
    context.m_pVM = &vm;
    // Slot 0 carries the registered class into object_new. Registering the unknown name is not
    // where the failure is expected; creating the object is.
    uint64_t slots[4] = {static_cast<uint64_t>(vm.RegisterClass(L"KSystem::NoSuchClass"))};
    EXPECT_STREQ(CallIntrinsic("object_new", context, slots), L"object の生成に失敗しました");
    slots[0] = static_cast<uint64_t>(vm.RegisterClass(L"KSystem::HeapBuffer"));
    EXPECT_EQ(CallIntrinsic("object_new", context, slots), nullptr);
    // 27 is the length of the name without its terminator. The returned index serves as the system
    // call number, and the failure text quotes the name in this "::" form.
    const int nIndex = vm.GetNativeRegistry().Add(L"KSystem::File::NoSuchMethod", 27);
    EXPECT_STREQ(vm.SystemCall(&context, static_cast<uint32_t>(nIndex), slots),
                 L"system call empty vector (KSystem::File::NoSuchMethod)");
}

} // namespace

namespace {

// The rows of a family: names beginning with the prefix and, for a class,
// no further "_" part than the method.
template <class Entry> uint32_t RowsBeginning(const Entry *pRows, uint32_t nCount, const std::wstring &prefix)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        // The search for a further "_" starts after the prefix, so underscores inside it, as in
        // KovaraGL_UI_Clipboard_, do no harm.
        const std::wstring name = pRows[i].pwszName;
        if (name.rfind(prefix, 0) == 0 && name.find(L'_', prefix.size()) == std::wstring::npos)
            ++n;
    }
    return n;
}

// Every family is in: the row and factory counts, and the count of each family.
TEST(BuiltinTables, TablesAreComplete)
{
    // Adding or removing a row means changing this total and its group below. The families add up
    // to 342 and the three groups after them to 6 + 15 + 70 = 91, together 433, so no row is left
    // outside a group.
    EXPECT_EQ(countNakedCall, 433u);
    EXPECT_EQ(countNewObject, 32u);
    const struct
    {
        // The closing "_" keeps KovaraGL_WindowMenu_ rows out of the KovaraGL_Window_ count.
        const wchar_t *pwszPrefix;
        uint32_t nRows;
    } families[] = {
        {L"KSystem_ProgressiveDialog_", 6},
        {L"KSystem_Synchronism_", 2},
        {L"KSystem_SignalEvent_", 3},
        {L"KSystem_Semaphore_", 2},
        {L"KSystem_Mutex_", 2},
        {L"KSystem_VolatileObject_", 1},
        {L"KSystem_Environment_", 9},
        {L"KSystem_Module_", 4},
        {L"KSystem_Kovara2VM_", 3},
        {L"KSystem_File_", 20},
        {L"KSystem_MemoryReferenceFile_", 1},
        {L"KSystem_HttpFile_", 11},
        {L"KSystem_Socket_", 10},
        {L"KSystem_Thread_", 10},
        {L"KovaraGL_Window_", 47},
        {L"KovaraGL_WindowMenu_", 7},
        {L"KovaraGL_PaintContext_", 22},
        {L"KovaraGL_Image_", 32},
        {L"KovaraGL_RenderContext_", 36},
        {L"KovaraGL_VertexBuffer_", 33},
        {L"KovaraGL_Material_", 11},
        {L"KovaraGL_SoundPlayer_", 16},
        {L"KovaraGL_SoundRecorder_", 10},
        {L"KovaraGL_AudioPlayer_", 17},
        {L"KovaraGL_MediaPlayer_", 4},
        {L"KovaraGL_AudioDecoder_", 9},
        {L"KovaraGL_Font_", 3},
        {L"KovaraGL_UI_Clipboard_", 3},
        {L"KovaraGL_UI_JoyStick_", 4},
        {L"KovaraGL_UI_Vibrator_", 4},
    };
    for (const auto &family : families)
        EXPECT_EQ(RowsBeginning(entryNakedCall, countNakedCall, family.pwszPrefix), family.nRows)
            << std::string(family.pwszPrefix, family.pwszPrefix + wcslen(family.pwszPrefix));
    uint32_t nFree = 0, nImage = 0, nBridge = 0;
    for (uint32_t i = 0; i < countNakedCall; ++i)
    {
        const std::wstring name = entryNakedCall[i].pwszName;
        // Position 8 is just past "KSystem_", so only names with no class part count here;
        // KSystem_File_ rows have another "_" at 12 and are left out. The condition adds 0 or 1.
        nFree += name.rfind(L"KSystem_", 0) == 0 && name.find(L'_', 8) == std::wstring::npos;
        nImage += name.rfind(L"KovaraGL_kgl", 0) == 0;
        nBridge += name.rfind(L"__nvn_", 0) == 0;
    }
    EXPECT_EQ(nFree, 6u);
    EXPECT_EQ(nImage, 15u);
    EXPECT_EQ(nBridge, 70u);
    // Only some of the 32 factories are named here. A set holds a name at most once, so this shows
    // presence; duplicates are caught by the ordering test.
    for (const wchar_t *pwszFactory :
         {L"KSystem_ProgressiveDialog", L"KovaraGL_Window", L"KovaraGL_WindowMenu", L"KovaraGL_Font",
          L"KovaraGL_UI_JoyStick", L"KovaraGL_UI_Vibrator", L"KovaraGL_SoundPlayer", L"KovaraGL_SoundRecorder",
          L"KovaraGL_AudioPlayer", L"KovaraGL_MediaPlayer", L"KovaraGL_AudioDecoder"})
        EXPECT_EQ(RowNames(entryNewObject, countNewObject).count(pwszFactory), 1u);
}

} // namespace
