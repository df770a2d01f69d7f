// The file natives against the host's file system, in this process's own
// temporary folder: opening, transfers, seeking, times, listings, the
// directory operations and the confinement of removals to the save
// directory, save and restore of file objects, and memory-reference files
// over VM memory.
#include <gtest/gtest.h>

#include "base/nsl_win32.h"
#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_url_opener.h"
#include "common/qvxxs/natives/nxs_file_natives.h"
#include "common/qvxxs/natives/nxs_volatile_object.h"
#include "native_test_support.h"
#include "support/vm_state_fixture.h"
#include "tests/support/test_isolation.h"
#include "win32/kovara/ksys_environment.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <string>

using namespace NXSKovara2;
using qvxxs_natives_test::NativeMachine;
using qvxxs_natives_test::Ref;

namespace {

// A fresh folder of its own for each case.
std::wstring NewFolder(const wchar_t *pwszName)
{
    // The counter keeps folders apart even when two cases pass the same name: the first may end in
    // natives_time_0, the next in natives_time_1. The path ends in a separator, so callers add a
    // file name directly.
    static std::atomic<int> s_nNext(0);
    const std::wstring folder =
        nolvix_test::PrivateTempFolder() + L"natives_" + pwszName + L"_" + std::to_wstring(s_nNext++) + L"\\";
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// Writes through the system and not through the natives, so a case starts from content the tested
// code had no part in. CREATE_ALWAYS replaces an older file. A failed open is recorded, but ASSERT
// leaves only this helper and the case goes on.
void WriteHostFile(const std::wstring &path, const std::string &bytes)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD nWritten = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &nWritten, nullptr);
    CloseHandle(h);
}

// Returns the bytes as the system sees them. A file that cannot be opened gives the text
// (missing), which keeps it apart from an empty file, whose answer is an empty string.
std::string ReadHostFile(const std::wstring &path)
{
    std::string bytes;
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return "(missing)";
    char buffer[256];
    DWORD nRead = 0;
    // At the end of the file ReadFile succeeds with a count of 0, so the loop needs both tests:
    // one for an error, one for the end. Only nRead bytes are appended, since the last block is
    // usually shorter than the buffer.
    while (ReadFile(h, buffer, sizeof(buffer), &nRead, nullptr) && nRead != 0)
        bytes.append(buffer, nRead);
    CloseHandle(h);
    return bytes;
}

// True for a folder as well as for a file, which lets the directory checks use it too.
bool HostExists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The names in the folder as the system lists them: files, or folders.
std::set<std::wstring> HostNames(const std::wstring &folder, bool bDirectories)
{
    // In folder mode the system's entries for the folder itself and its parent, . and .., are kept
    // in the set. A listing compared with it has to contain them as well.
    std::set<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW((folder + L"*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    do
    {
        // The attribute is first turned into a bool, so one comparison serves both modes.
        if (((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == bDirectories)
            names.insert(data.cFileName);
    } while (FindNextFileW(h, &data));
    FindClose(h);
    return names;
}

// A new file object opened through the native: its handle, 0 when none.
uint32_t Open(NativeMachine &m, const std::wstring &path, uint32_t nFlags)
{
    // The result word is a reference with the handle in its upper half. A word of 0 gives handle
    // 0, so callers test the returned value before they use it.
    EXPECT_EQ(m.Call(&nxs_nakedcall_KSystem_File_NewOpen, {m.Text(path), nFlags}), nullptr);
    return static_cast<uint32_t>(m.Result() >> 32);
}

enum : uint32_t
{
    // Sets of bits that can be joined: 0x85 with 0x02 gives 0x87, which the cases use for a new
    // file that is also read back. 0x06 contains 0x02 and opens a file that is already there.
    flagsRead = 0x02,
    flagsReadWrite = 0x06,
    flagsCreate = 0x85,
};

// A single file is written, read, moved through and cut short, and each step starts from the
// position the one before it left.
TEST(FileNatives, OpenTransferSeekAndLength)
{
    NativeMachine m;
    const std::wstring folder = NewFolder(L"transfer");
    const std::wstring path = folder + L"data.bin";
    // Nothing opened: 0 and no text.
    EXPECT_EQ(Open(m, folder + L"missing.bin", flagsRead), 0u);
    EXPECT_EQ(m.Result(), 0u);
    const uint32_t hFile = Open(m, path, flagsCreate | flagsRead);
    ASSERT_NE(hFile, 0u);
    const uint64_t nBuffer = m.Allocate(32);
    memcpy(m.At(nBuffer, 10), "0123456789", 10);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_Write, {Ref(hFile), nBuffer, 10}), nullptr);
    // The result of a transfer is the number of bytes moved, and the position is now 10, at the
    // end of the data.
    EXPECT_EQ(m.Result(), 10u);
    // Size 0 never looks at the address; a non-zero size needs one.
    EXPECT_EQ(m.Call(&nxs_nakedcall_KSystem_File_Read, {Ref(hFile), 0xDEAD0000BEEFull, 0}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_File_Read, {Ref(hFile), 0, 4}), L"invalid buffer pointer at File::Read");
    // A non-zero address that names no VM block is refused just as 0 is, and with the same kind of
    // text.
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_File_Write, {Ref(hFile), 0x07FFFFF000000000ull, 4}),
                 L"invalid buffer pointer at File::Write");

    // The rows build on each other. Origin 0 counts from the start, 1 from the current position, 2
    // from the end: 2 from the start is 2, 3 further is 5, 4 before the end of 10 bytes is 6, and
    // a move of 0 reports 6 again. Reordering them changes the expected positions.
    const struct
    {
        int64_t nOffset;
        uint32_t nOrigin;
        uint64_t nPosition;
    } seeks[] = {{2, 0, 2}, {3, 1, 5}, {-4, 2, 6}, {0, 1, 6}};
    for (const auto &seek : seeks)
    {
        // The offset travels in an unsigned slot, so -4 is passed as its 64-bit two's complement
        // and has to be read as signed by the native.
        ASSERT_EQ(
            m.Call(&nxs_nakedcall_KSystem_File_Seek, {Ref(hFile), static_cast<uint64_t>(seek.nOffset), seek.nOrigin}),
            nullptr);
        EXPECT_EQ(m.Result(), seek.nPosition);
    }
    // Reading starts at 6, where the table ended, so only 4 of the 16 bytes asked for exist. The
    // target is the second half of the 32-byte block, away from the bytes that were written.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_Read, {Ref(hFile), nBuffer + 16, 16}), nullptr);
    EXPECT_EQ(m.Result(), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.At(nBuffer + 16, 4)), 4), "6789");
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_GetLength, {Ref(hFile)}), nullptr);
    EXPECT_EQ(m.Result(), 10u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_Seek, {Ref(hFile), 7, 0}), nullptr);
    // The file ends at the current position, so the seek to 7 decides how much is kept. The
    // position itself stays at 7, and the host later finds the first seven digits.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_SetEndOfFile, {Ref(hFile)}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_GetPosition, {Ref(hFile)}), nullptr);
    EXPECT_EQ(m.Result(), 7u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_IsSeekable, {Ref(hFile)}), nullptr);
    EXPECT_EQ(m.Result(), ~0ull);
    // The object is removed before the host reads the file, so the content is judged after the VM
    // has finished with it. The handle is used again further down, as one that names nothing.
    m.VM().RemoveObject(0, hFile, m.Context());
    EXPECT_EQ(ReadHostFile(path), "0123456");

    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_IsExistingFile, {m.Text(path)}), nullptr);
    EXPECT_EQ(m.Result(), ~0ull);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_IsExistingFile, {m.Text(folder + L"missing.bin")}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    // A file native on what is no file, or on nothing.
    const uint32_t hOther = m.VM().AddObject(nxs_new_object_KSystem_VolatileObject(m.Context(), 0), 0).nHandle;
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_File_GetLength, {Ref(hOther)}),
                 L"invalid this pointer at File::GetLength");
    // This handle did name a file earlier; after the removal it is refused like an object of the
    // wrong class.
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_File_Read, {Ref(hFile), nBuffer, 4}),
                 L"invalid this pointer at File::Read");
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_File_NewOpen, {0, flagsRead}),
                 L"invalid pointer for pszFilePath at File::NewOpen");
    // Duplicate of nothing: 0 and no text.
    EXPECT_EQ(m.Call(&nxs_nakedcall_KSystem_File_Duplicate, {Ref(hFile)}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
}

// Sets a time through one native, reads it back through the other and then asks the system, so a
// mistake that cancels itself out between the two natives would still show.
TEST(FileNatives, FileTimesRoundTrip)
{
    NativeMachine m;
    const std::wstring path = NewFolder(L"time") + L"timed.txt";
    WriteHostFile(path, "x");
    const uint32_t hFile = Open(m, path, flagsReadWrite);
    ASSERT_NE(hFile, 0u);
    const uint64_t nTime = m.Allocate(16);
    // Eight 16-bit fields: year, month, day, weekday, then hour, minute and second. The day comes
    // before the weekday, the other way round from the system's SYSTEMTIME. The weekday is given
    // as 0 on purpose, although the date has another one.
    const uint16_t fields[8] = {2021, 7, 14, 0, 10, 20, 30, 0};
    memcpy(m.At(nTime, 16), fields, 16);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_SetFileTime, {Ref(hFile), nTime}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    // Clearing the record makes sure that the values compared below were written by GetFileTime
    // and are not left over from the input.
    memset(m.At(nTime, 16), 0, 16);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_GetFileTime, {Ref(hFile), nTime}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    uint16_t read[8];
    memcpy(read, m.At(nTime, 16), 16);
    // Index 3 is left out because the weekday does not come back as it was given: 0 went in and 3
    // comes out, worked out from the date. Index 7 is not compared.
    for (int i : {0, 1, 2, 4, 5, 6})
        EXPECT_EQ(read[i], fields[i]) << "field " << i;
    EXPECT_EQ(read[3], 3u) << "14 July 2021 was a Wednesday";
    m.VM().RemoveObject(0, hFile, m.Context());
    // The system's own answer, to the second.
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
    FILETIME local;
    SYSTEMTIME system;
    // The file's time is kept in UTC, while the fields handed to the native are local time.
    // Without this step the hour would differ by the machine's offset.
    FileTimeToLocalFileTime(&data.ftLastWriteTime, &local);
    FileTimeToSystemTime(&local, &system);
    EXPECT_EQ(system.wYear, 2021);
    EXPECT_EQ(system.wDay, 14);
    EXPECT_EQ(system.wHour, 10);
    EXPECT_EQ(system.wMinute, 20);
    EXPECT_EQ(system.wSecond, 30);
    // Both arguments are bad here, a handle already removed and an address of 0. The text names
    // the this pointer, so that one is checked first.
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_File_GetFileTime, {Ref(hFile), 0}),
                 L"invalid this pointer at File::GetFileTime");
}

// Compares the listings with what the system itself reports, then takes a folder and a file
// through creation, renaming and removal.
TEST(FileNatives, ListingsAndDirectories)
{
    qvxxs_test::NoEnvironment none;
    NativeMachine m;
    const std::wstring folder = NewFolder(L"list");
    // The names cover a character outside ASCII, an extension in capitals and a name without
    // extension, so a listing that filtered or narrowed names would come out short.
    for (const wchar_t *pwszName : {L"a.txt", L"b.dat", L"\u3042.txt", L"Upper.TXT", L"z"})
        WriteHostFile(folder + pwszName, "1");
    CreateDirectoryW((folder + L"one").c_str(), nullptr);
    CreateDirectoryW((folder + L"two").c_str(), nullptr);
    const uint64_t nRecord = m.Allocate(16);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_ListFiles, {nRecord, m.Text(folder)}), nullptr);
    EXPECT_EQ(m.Result(), uint64_t(NativeMachine::Sentinel)) << "no result";
    std::vector<std::wstring> files = m.ReadVMStringArray(nRecord);
    // Sets are compared because the order of a listing is not part of the check. A set would also
    // hide a name listed twice, so the plain count of 5 is checked as well.
    EXPECT_EQ(std::set<std::wstring>(files.begin(), files.end()), HostNames(folder, false));
    EXPECT_EQ(files.size(), 5u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_ListDirectories, {nRecord, m.Text(folder)}), nullptr);
    std::vector<std::wstring> dirs = m.ReadVMStringArray(nRecord);
    EXPECT_EQ(std::set<std::wstring>(dirs.begin(), dirs.end()), HostNames(folder, true));
    // Only the two folders made here are counted, each exactly once; the listing also holds the .
    // and .. entries that HostNames returns.
    EXPECT_EQ(std::count(dirs.begin(), dirs.end(), L"one") + std::count(dirs.begin(), dirs.end(), L"two"), 2);
    // An empty folder: count and capacity 0.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_ListFiles, {nRecord, m.Text(folder + L"one")}), nullptr);
    // The record held the folder listing a moment ago, so zeros show that the native overwrote it
    // even with nothing to list. The folder was also passed without a trailing separator.
    EXPECT_EQ(VMArray::Read(m.At(nRecord, 16)).nLength, 0u);
    EXPECT_EQ(VMArray::Read(m.At(nRecord, 16)).nCapacity, 0u);
    // Output records given as 0 are refused.
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_File_ListFiles, {0, m.Text(folder)}),
                 L"invalid pointer for listFiles at File::ListFiles");
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_File_ListDirectories, {nRecord, 0}),
                 L"invalid pointer for pszDirPath at File::ListDirectories");
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_File_GetDefaultDirectory, {0, m.Text(L"Current"), 0}),
                 L"invalid pointer for strDirPath at File::GetDefaultDirectory");

    // The placement's path.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_GetDefaultDirectory, {nRecord, m.Text(L"Current"), 0}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    wchar_t current[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, current);
    const std::wstring strStored = m.ReadVMString(nRecord);
    // Only the leading part is compared, so the native may add something after the current
    // directory, such as a separator.
    EXPECT_EQ(strStored.substr(0, wcslen(current)), std::wstring(current));

    // Without a save-directory opener the flags are not looked at.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_CreateDirectory, {m.Text(folder + L"made"), 0xFFFFFFFF}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    EXPECT_TRUE(HostExists(folder + L"made"));
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_RemoveDirectory, {m.Text(folder + L"made")}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    EXPECT_FALSE(HostExists(folder + L"made"));
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_RenameFile, {m.Text(folder + L"nothing"), m.Text(folder + L"else")}),
              nullptr);
    // Renaming a file that is not there is an ordinary result of 1, not a failure text.
    EXPECT_EQ(m.Result(), 1u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_RenameFile, {m.Text(folder + L"z"), m.Text(folder + L"y")}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    EXPECT_TRUE(HostExists(folder + L"y"));
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_RemoveFile, {m.Text(folder + L"y")}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    EXPECT_FALSE(HostExists(folder + L"y"));
}

// The save directory lies inside the outside folder, one level below the file x. A path that
// climbed a single level out of it would therefore reach a real file, and the content of x shows
// whether one did.
TEST(FileNatives, RemovalsStayInsideTheSaveDirectory)
{
    NativeMachine m;
    const std::wstring outside = NewFolder(L"outside");
    const std::wstring save = outside + L"save\\";
    CreateDirectoryW(save.c_str(), nullptr);
    WriteHostFile(outside + L"x", "keep");
    WriteHostFile(save + L"mine", "mine");
    KSystem::KEnvironment environment;
    // The opener makes save the root for writing. The environment is given to the VM only after
    // this is in place.
    environment.SetSaveDirOpener(KSystem::CreateDirectoryOpener(save.c_str()));
    m.VM().SetEnvironment(&environment);
    const std::wstring drive = outside + L"x";
    // Five ways of naming a place elsewhere: one step up, a step into a folder followed by two up,
    // a full drive path, and a network path with either kind of slash. All must give 1, including
    // the second, whose first part looks harmless.
    for (const std::wstring &path : {std::wstring(L"..\\x"), std::wstring(L"sub\\..\\..\\x"), drive,
                                     std::wstring(L"\\\\h\\s\\x"), std::wstring(L"//h/s/x")})
    {
        ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_RemoveFile, {m.Text(path)}), nullptr);
        EXPECT_EQ(m.Result(), 1u) << std::string(path.begin(), path.end());
    }
    EXPECT_EQ(ReadHostFile(outside + L"x"), "keep");
    // Inside it, a removal works (leading separators skipped).
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_RemoveFile, {m.Text(L"\\mine")}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    // The name was given with a leading separator and still meant the file inside the save
    // directory, not one at the root of the drive.
    EXPECT_FALSE(HostExists(save + L"mine"));
    // Renaming and directories follow the writable places: a path outside
    // names the place inside the save directory, and nothing climbs out.
    ASSERT_FALSE(environment.CanOpenAllFileForWriting());
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_RenameFile, {m.Text(drive), m.Text(outside + L"moved")}), nullptr);
    // Both paths are taken as places inside the save directory. No such source exists there, so
    // the rename gives 1, and neither x nor a file named moved changes outside.
    EXPECT_EQ(m.Result(), 1u);
    EXPECT_EQ(ReadHostFile(outside + L"x"), "keep");
    EXPECT_FALSE(HostExists(outside + L"moved"));
    // This path climbs out and comes back to the save directory itself. It is refused all the
    // same, so the folder remains.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_RemoveDirectory, {m.Text(L"..\\save")}), nullptr);
    EXPECT_EQ(m.Result(), 1u);
    EXPECT_TRUE(HostExists(save));
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_CreateDirectory, {m.Text(L"inner"), 0}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    EXPECT_TRUE(HostExists(save + L"inner"));
    // The environment is a local declared after the machine and is destroyed before it. Taking it
    // away from the VM here keeps the machine from holding a pointer to it during its own
    // destruction.
    m.VM().SetEnvironment(nullptr);
}

// The heap-7 handle of the first object of the class after a restore.
uint32_t FindRestored(StandardVM &vm, const NSLRuntimeClass *pClass)
{
    // A restore may give objects other handles, so the cases search by class and do not reuse the
    // old handle. Empty heap entries are skipped. The second test asks for exactly this class, so
    // an object of a derived class does not match. With no match the result is 0, which callers
    // must check.
    ObjectHeap &heap = vm.GetHeap(StandardVM::tableHeap7);
    for (uint32_t i = 0; i < heap.GetCount(); ++i)
        if (Object *pObject = heap.GetAt(i))
            if (pObject->IsKindOf(pClass) && pObject->GetRuntimeClass() == pClass)
                return pObject->GetHandle();
    return 0;
}

// Uses one saved state twice, first with the file still on the disk and then after it was deleted.
// The position and length reported by the natives show how the file was reopened.
TEST(FileNatives, SavedFilesReopenWithoutLosingData)
{
    qvxxs_test::NoEnvironment none;
    NativeMachine m;
    const std::wstring path = NewFolder(L"save") + L"state.bin";
    ASSERT_NE(m.VM().GetMainThread(), nullptr);
    const uint32_t hFile = Open(m, path, flagsCreate | flagsRead);
    ASSERT_NE(hFile, 0u);
    const uint64_t nBuffer = m.Allocate(16);
    memcpy(m.At(nBuffer, 6), "script", 6);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_Write, {Ref(hFile), nBuffer, 6}), nullptr);
    // Position 2 is neither the start nor the end of the 6 bytes, so a restore that forgot the
    // position or moved to the end would be noticed.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_Seek, {Ref(hFile), 2, 0}), nullptr);

    // The record: u32 path length, the units, u32 flags, u64 position.
    FileObject *pFile = static_cast<FileObject *>(m.VM().LookupObject(hFile));
    KSystem::KSmartBuffer stream;
    ASSERT_EQ(pFile->SaveState(&stream, &m.VM(), m.Context()), 0);
    std::vector<uint8_t> bytes(static_cast<size_t>(stream.GetLength()));
    // Reads from offset 0 without a rewind, although saving has left the stream at its end.
    stream.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    // A path of 30 units gives 4 + 60 + 12 = 76 bytes: the length word, two bytes a unit with no
    // terminator, then 4 bytes of flags and 8 of position.
    ASSERT_EQ(bytes.size(), 4 + 2 * path.size() + 12);
    EXPECT_EQ(nsl::GetU32(bytes.data()), path.size());
    EXPECT_EQ(nsl::GetU16(bytes.data() + 4), static_cast<uint16_t>(path[0]));
    // The flags are saved as they were given, 0x87, with the creating bits still in them. It is
    // therefore up to the restore not to create the file afresh.
    EXPECT_EQ(nsl::GetU32(bytes.data() + 4 + 2 * path.size()), flagsCreate | flagsRead);
    // The position starts after the length word, the path and the flags, at 8 + 2n. Only its low
    // half is compared.
    EXPECT_EQ(nsl::GetU32(bytes.data() + 8 + 2 * path.size()), 2u);

    const qvxxs_test::Bytes state = qvxxs_test::SaveVMState(m.VM());
    ASSERT_FALSE(state.empty());
    // The state goes back into the same machine, after which the earlier handle is no longer
    // relied on.
    ASSERT_EQ(qvxxs_test::RestoreVMState(m.VM(), state), 0);
    // Reopened without truncating, at the saved position.
    const uint32_t hRestored = FindRestored(m.VM(), &FileObject::m_RuntimeClass);
    ASSERT_NE(hRestored, 0u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_GetPosition, {Ref(hRestored)}), nullptr);
    EXPECT_EQ(m.Result(), 2u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_GetLength, {Ref(hRestored)}), nullptr);
    // A length of 6 is the real proof that nothing was lost: a file created anew under the saved
    // flags would have length 0.
    EXPECT_EQ(m.Result(), 6u);

    // A file that has gone restores closed: its natives fail as for a
    // handle that names nothing.
    m.VM().RemoveObject(0, hRestored, m.Context());
    EXPECT_EQ(ReadHostFile(path), "script");
    // The restored object was removed first, because Windows does not delete a file that is held
    // open without delete sharing.
    ASSERT_TRUE(DeleteFileW(path.c_str()));
    // Restoring still succeeds as a whole: one file that cannot be opened does not spoil the rest
    // of the state.
    ASSERT_EQ(qvxxs_test::RestoreVMState(m.VM(), state), 0);
    const uint32_t hClosed = FindRestored(m.VM(), &FileObject::m_RuntimeClass);
    // The object itself does come back and has a handle, so references to it keep their meaning.
    // Only the file behind it is closed.
    ASSERT_NE(hClosed, 0u);
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_File_GetLength, {Ref(hClosed)}),
                 L"invalid this pointer at File::GetLength");
    // The saved flags contain the creating bits, yet the restore has not brought an empty file
    // into being.
    EXPECT_FALSE(HostExists(path));

    // A path longer than a saved state may carry is refused, whole as the
    // record is.
    KSystem::KSmartBuffer overlong;
    // One unit more than the limit, with the 12 bytes for flags and position also present. The
    // record is complete, so the refusal can only come from the length and not from a stream that
    // ends too early.
    std::vector<uint8_t> record(4 + 2 * (FileObject::MaxSavedPathUnits + 1) + 12, 0);
    nsl::PutU32(record.data(), FileObject::MaxSavedPathUnits + 1);
    // The loop includes the limit itself and so writes one unit more than allowed. Only the low
    // byte of each unit is set; the high byte is 0 from the vector's fill.
    for (uint32_t i = 0; i <= FileObject::MaxSavedPathUnits; ++i)
        record[4 + 2 * i] = 'a';
    overlong.Write(record.data(), static_cast<uint32_t>(record.size()));
    overlong.Seek(0, 0);
    FileObject fresh;
    EXPECT_EQ(fresh.RestoreState(&overlong, &m.VM(), m.Context()), 1);
}

// The file keeps a VM address and a size, not a copy of the bytes, while its position belongs to
// the file object. The case changes the range under it and follows what each side keeps.
TEST(FileNatives, MemoryReferenceFilesFollowTheirRange)
{
    NativeMachine m;
    Object *pObject = nxs_new_object_KSystem_MemoryReferenceFile(m.Context(), 0);
    const uint32_t hFile = m.VM().AddObject(pObject, 0).nHandle;
    const uint64_t nRange = m.Allocate(16);
    const uint64_t nBuffer = m.Allocate(16);
    memcpy(m.At(nRange, 8), "abcdefgh", 8);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_MemoryReferenceFile_AttachMemory, {Ref(hFile), nRange, 8}), nullptr);
    EXPECT_EQ(m.Result(), uint64_t(NativeMachine::Sentinel)) << "no result";
    // Moves the position from 0 to 3, which decides where the write below lands.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_Read, {Ref(hFile), nBuffer, 3}), nullptr);
    EXPECT_EQ(m.Result(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.At(nBuffer, 3)), 3), "abc");
    memcpy(m.At(nBuffer, 2), "XY", 2);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_Write, {Ref(hFile), nBuffer, 2}), nullptr);
    // The write went on from position 3, replaced d and e in the VM block itself, and left the
    // position at 5.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.At(nRange, 8)), 8), "abcXYfgh");
    // Its duplicate starts at 0.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_Duplicate, {Ref(hFile)}), nullptr);
    const uint32_t hCopy = static_cast<uint32_t>(m.Result() >> 32);
    ASSERT_NE(hCopy, 0u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_GetPosition, {Ref(hCopy)}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    // Freed, the range reads nothing; re-attached, it works at the old
    // position.
    const uint64_t nMoved = m.Allocate(2048);
    memcpy(m.At(nMoved, 8), "ABCDEFGH", 8);
    // The address word is split into its two halves, low half first, as Address takes them.
    m.VM().FreeMemory(Address{static_cast<uint32_t>(nRange), static_cast<uint32_t>(nRange >> 32)}, m.Context());
    const Address large{static_cast<uint32_t>(nMoved), static_cast<uint32_t>(nMoved >> 32)};
    // Offset 4000 lies outside the 2048-byte block, so the range names no memory. Attaching it is
    // accepted; it is the read that finds nothing and returns 0.
    ASSERT_EQ(
        m.Call(&nxs_nakedcall_KSystem_MemoryReferenceFile_AttachMemory, {Ref(hFile), AddressWord(large) + 4000, 8}),
        nullptr);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_Read, {Ref(hFile), nBuffer, 2}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    // Neither attaching nor the empty read has moved the position from 5. In ABCDEFGH the bytes at
    // 5 and 6 are F and G.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_MemoryReferenceFile_AttachMemory, {Ref(hFile), nMoved, 8}), nullptr);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_File_Read, {Ref(hFile), nBuffer, 2}), nullptr);
    EXPECT_EQ(m.Result(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.At(nBuffer, 2)), 2), "FG");
    // Only a memory-reference file attaches memory.
    const uint32_t hPlain = m.VM().AddObject(nxs_new_object_KSystem_File(m.Context(), 0), 0).nHandle;
    // A plain file object is a file but has no range to set, so the native refuses it as its this
    // argument.
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_MemoryReferenceFile_AttachMemory, {Ref(hPlain), nRange, 8}),
                 L"invalid this pointer at MemoryReferenceFile::AttachMemory");
}

} // namespace
