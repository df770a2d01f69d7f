// The PE resource section writer: layouts checked byte by byte on small
// images built here, copies read back by the engine's own reader, images
// the writer must refuse, and a real program whose rebuilt resources the
// system's loader finds while it runs.
#include "base/exe_image_file_object.h"

#include "base/nsl_little_endian.h"
#include "base/nsl_win32.h"
#include "tests/base/test_child.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// These texts are compared byte for byte with what the writer returns, so this file has to keep
// the encoding that gives the same bytes as the engine's own literals.
const char kNotPEImage[] = "有効な PE イメージファイルではありません。";
const char kNoResourceSection[] = "リソースセクションがありません。";
const char kNotAtEnd[] = "リソースセクションの位置がファイルの末端にありません。";
const char kWritingNotBegun[] = "BeginWritingPEImage 関数が呼び出されていません。";
const char kEntryNotFound[] = "リソースデータエントリが見つかりません。";

using Bytes = std::vector<uint8_t>;

// Packs a number into a pointer, the Windows convention for numbered types and names. Values below
// 0x10000 are numbers and must not be followed as text.
const char *Id(uintptr_t nId)
{
    return reinterpret_cast<const char *>(nId);
}

// This pattern repeats after 256 bytes, as 7 * 256 is a multiple of 256.
Bytes Pattern(uint32_t n)
{
    Bytes b(n);
    for (uint32_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// A small image: e_lfanew 64, a 224-byte optional header (FileAlignment
// 0x200, SectionAlignment 0x1000), ".text" (raw at 0x200, RVA 0x1000) and
// ".rsrc" (raw at 0x400, 0x200 bytes, RVA 0x2000), 0x600 bytes in all.
constexpr size_t kOptional = 64 + 24;
// The optional header starts after the 4-byte signature and the 20-byte file header, at 88, so the
// section headers begin at 88 + 224 = 312.
constexpr size_t kSections = kOptional + 224;

// Sets only the header fields the tests need and leaves the rest zero. Offsets are those of the PE
// format: the file header follows the signature at 64, and the fields after kOptional are relative
// to the optional header.
Bytes MakeImage()
{
    Bytes b(0x600);
    nsl::PutU32(&b[60], 64);
    b[64] = 'P';
    b[65] = 'E';
    nsl::PutU16(&b[64 + 4], 0x14C);
    nsl::PutU16(&b[64 + 6], 2);
    nsl::PutU16(&b[64 + 20], 224);
    nsl::PutU16(&b[kOptional], 0x10B);
    nsl::PutU32(&b[kOptional + 32], 0x1000);
    nsl::PutU32(&b[kOptional + 36], 0x200);
    // The image size is the end of the last section in memory: 0x2000 plus one 0x1000 unit. The 16
    // written below is the number of data directories, of which the resource entry is index 2.
    nsl::PutU32(&b[kOptional + 56], 0x3000);
    nsl::PutU32(&b[kOptional + 92], 16);
    const char *names[2] = {".text", ".rsrc"};
    for (int i = 0; i < 2; ++i) {
        // Section headers are 40 bytes each. The second one gets RVA 0x2000 and raw offset 0x400,
        // so the resource section comes last both in memory and in the file, as the writer
        // requires.
        const size_t at = kSections + 40 * i;
        std::memcpy(&b[at], names[i], 5);
        nsl::PutU32(&b[at + 8], 0x100);
        nsl::PutU32(&b[at + 12], 0x1000 * (i + 1));
        nsl::PutU32(&b[at + 16], 0x200);
        nsl::PutU32(&b[at + 20], 0x200 * (i + 1));
    }
    return b;
}

// The output of a rebuild as bytes.
struct Output
{
    NMemoryFile file;
    Output() { file.Create(0); }
    // Reads the output from the start whatever the position was, and leaves the position at the
    // end.
    Bytes Get()
    {
        Bytes b(file.GetLength());
        file.Seek(0, NSLFileObject::FromBegin);
        file.Read(b.data(), static_cast<uint32_t>(b.size()));
        return b;
    }
};

struct OpenImage
{
    // Declared first, so it is destroyed last: the file borrows this block and the image reads
    // through the file.
    Bytes bytes;
    NMemoryFile file;
    EXEImageFileObject image;
    explicit OpenImage(Bytes b, const char **ppszResult = nullptr) : bytes(std::move(b))
    {
        // Attaches the member, not the constructor parameter, which has been moved from and ends
        // with the constructor.
        file.Attach(bytes.data(), static_cast<uint32_t>(bytes.size()));
        const char *pszResult = image.OpenPEImage(&file, false);
        if (ppszResult != nullptr)
            *ppszResult = pszResult;
    }
};

// Every resource of an image, as the engine's reader enumerates it.
class Collector : public EXEImageFileObject
{
public:
    // Keeps the order of enumeration, so comparing the whole vector also checks how the tables are
    // sorted.
    std::vector<std::string> seen;
    // The null result lets the enumeration go on to the next resource.
    const char *OnEnumResource(const char *pszType, const char *pszName, uint16_t nLanguage, const void *pData,
                               uint32_t nSize) override
    {
        // A pointer value below 0x10000 is a number and is shown as "#10"; anything else is read
        // as text. A full entry then looks like "#10/#1/0=ten".
        auto key = [](const char *p) {
            return reinterpret_cast<uintptr_t>(p) < 0x10000 ? "#" + std::to_string(reinterpret_cast<uintptr_t>(p))
                                                             : std::string(p);
        };
        // The data has no terminator, so the string is built from the size.
        seen.push_back(key(pszType) + "/" + key(pszName) + "/" + std::to_string(nLanguage) + "=" +
                       std::string(static_cast<const char *>(pData), nSize));
        return nullptr;
    }
};

TEST(PEResourceWriter, OneResourceLayout)
{
    OpenImage in(MakeImage());
    // Declares 5 bytes, while the write below offers 10. Entries are declared before writing
    // begins, because the tables and the size of the section depend on them.
    ASSERT_EQ(0u, in.image.AddResourceEntry(Id(10), Id(1), 1041, 5));
    Output out;
    ASSERT_EQ(nullptr, in.image.BeginWritingPEImage(&out.file));
    ASSERT_EQ(nullptr, in.image.WriteResourceData(Id(10), Id(1), 1041, "abcdefghij", 10));
    EXPECT_EQ(0u, in.image.EndWritingPEImage());
    const Bytes b = out.Get();
    ASSERT_EQ(0x400u + 0x200u, b.size());
    // The headers match the input up to SizeOfImage at offset 56 of the optional header, the first
    // field a rebuild may change.
    EXPECT_EQ(0, std::memcmp(b.data(), in.bytes.data(), kOptional + 56));
    EXPECT_EQ(0, std::memcmp(&b[0x200], &in.bytes[0x200], 0x200));
    const size_t r = 0x400;
    // A table is a 16-byte header, with the named count at 12 and the numbered count at 14,
    // followed by 8-byte entries. With one entry per level the tables take 24 bytes each and start
    // at 0, 24 and 48.
    EXPECT_EQ(0u, nsl::GetU16(&b[r + 12]));
    EXPECT_EQ(1u, nsl::GetU16(&b[r + 14]));
    EXPECT_EQ(10u, nsl::GetU32(&b[r + 16]));
    // The high bit marks a link to another table, and 0x18 is offset 24. The next link,
    // 0x80000030, leads to 48 in the same way.
    EXPECT_EQ(0x80000018u, nsl::GetU32(&b[r + 20]));
    EXPECT_EQ(1u, nsl::GetU16(&b[r + 24 + 14]));
    EXPECT_EQ(1u, nsl::GetU32(&b[r + 24 + 16]));
    EXPECT_EQ(0x80000030u, nsl::GetU32(&b[r + 24 + 20]));
    EXPECT_EQ(1u, nsl::GetU16(&b[r + 48 + 14]));
    EXPECT_EQ(1041u, nsl::GetU32(&b[r + 48 + 16]));
    // No high bit here: this leads to the data entry at 72, right after the three tables. That
    // entry takes 16 bytes, so the content starts at 88.
    EXPECT_EQ(72u, nsl::GetU32(&b[r + 48 + 20]));
    // The data entry holds an address in memory, not an offset in the section, hence the section's
    // RVA of 0x2000 is added.
    EXPECT_EQ(0x2000u + 88u, nsl::GetU32(&b[r + 72]));
    EXPECT_EQ(5u, nsl::GetU32(&b[r + 76]));
    // Only the declared size is written; the padding stays zero.
    EXPECT_EQ("abcde", std::string(reinterpret_cast<const char *>(&b[r + 88]), 5));
    EXPECT_EQ(0u, b[r + 93]);
    // The section and the image grow by what the section now holds.
    EXPECT_EQ(96u, nsl::GetU32(&b[kSections + 40 + 8]));
    EXPECT_EQ(0x200u, nsl::GetU32(&b[kSections + 40 + 16]));
    EXPECT_EQ(0x3000u, nsl::GetU32(&b[kOptional + 56]));
    // The resource entry is number 2 of the directories that begin at offset 96: 96 + 2 * 8 = 112,
    // with its size at 116.
    EXPECT_EQ(0x2000u, nsl::GetU32(&b[kOptional + 112]));
    EXPECT_EQ(96u, nsl::GetU32(&b[kOptional + 116]));
}

TEST(PEResourceWriter, DeclarationsMergeAndTablesAreOrdered)
{
    OpenImage in(MakeImage());
    // 10 and "#10" are one numbered type; a repeated declaration keeps the
    // last size.
    ASSERT_EQ(0u, in.image.AddResourceEntry(Id(10), Id(1), 0, 4));
    ASSERT_EQ(0u, in.image.AddResourceEntry("#10", "#1", 0, 3));
    ASSERT_EQ(0u, in.image.AddResourceEntry("b", "Name", 7, 2));
    ASSERT_EQ(0u, in.image.AddResourceEntry("b", "Name", 5, 2));
    ASSERT_EQ(0u, in.image.AddResourceEntry("A", Id(3), 0, 1));
    ASSERT_EQ(0u, in.image.AddResourceEntry(Id(3), "z", 0, 1));
    // "#x" has no number after the sign, and 70000 does not fit in 16 bits, so both declarations
    // are refused with 1.
    EXPECT_EQ(1u, in.image.AddResourceEntry("#x", Id(1), 0, 1));
    EXPECT_EQ(1u, in.image.AddResourceEntry(Id(3), "#70000", 0, 1));
    EXPECT_EQ(3u, in.image.FindResourceEntry(Id(10), "#1", 0, false)->Size);
    // Lookup is case-sensitive, so "B" does not find "b".
    EXPECT_EQ(nullptr, in.image.FindResourceEntry("B", "Name", 7, false));

    Output out;
    ASSERT_EQ(nullptr, in.image.BeginWritingPEImage(&out.file));
    // Data may be written in an order other than that of the tables, as each call finds its place
    // through type, name and language.
    ASSERT_EQ(nullptr, in.image.WriteResourceData(Id(10), Id(1), 0, "ten", 3));
    ASSERT_EQ(nullptr, in.image.WriteResourceData("b", "Name", 5, "b5", 2));
    ASSERT_EQ(nullptr, in.image.WriteResourceData("b", "Name", 7, "b7", 2));
    ASSERT_EQ(nullptr, in.image.WriteResourceData("A", Id(3), 0, "a", 1));
    ASSERT_EQ(nullptr, in.image.WriteResourceData(Id(3), "z", 0, "3", 1));
    EXPECT_STREQ(kEntryNotFound, in.image.WriteResourceData("c", Id(1), 0, "x", 1));
    in.image.EndWritingPEImage();
    // Ending closes the writing state, so a later write gives the same message as one made before
    // the beginning.
    EXPECT_STREQ(kWritingNotBegun, in.image.WriteResourceData(Id(10), Id(1), 0, "ten", 3));

    Bytes written = out.Get();
    NMemoryFile file;
    file.Attach(written.data(), static_cast<uint32_t>(written.size()));
    Collector reader;
    ASSERT_EQ(nullptr, reader.OpenPEImage(&file, false));
    ASSERT_EQ(nullptr, reader.EnumResources(nullptr, nullptr, 0));
    // Named types come before numbered ones and numbers sort by value, so #3 precedes #10.
    // Language 5 precedes 7 although 7 was declared first.
    EXPECT_EQ((std::vector<std::string>{"A/#3/0=a", "b/Name/5=b5", "b/Name/7=b7", "#3/z/0=3", "#10/#1/0=ten"}),
              reader.seen);
}

TEST(PEResourceWriter, RefusedImagesLeaveTheOutputAlone)
{
    struct Case
    {
        const char *pszWhat;
        Bytes bytes;
        const char *pszMessage;
    };
    std::vector<Case> cases;
    Bytes b = MakeImage();
    // One byte beyond the last section is enough to put the resource section no longer at the end
    // of the file.
    b.push_back(0xAA);
    cases.push_back({"overlay", b, kNotAtEnd});
    b = MakeImage();
    // Exchanges the raw offsets of the two sections, so ".text" follows ".rsrc" in the file while
    // the order in memory is unchanged.
    nsl::PutU32(&b[kSections + 20], 0x400);
    nsl::PutU32(&b[kSections + 40 + 20], 0x200);
    cases.push_back({"section after in the file", b, kNotAtEnd});
    b = MakeImage();
    // Here only the memory order changes: ".text" at 0x3000 lies above ".rsrc" at 0x2000.
    nsl::PutU32(&b[kSections + 12], 0x3000);
    cases.push_back({"section after in memory", b, kNotAtEnd});
    b = MakeImage();
    std::memcpy(&b[kSections + 40], ".data", 5);
    cases.push_back({"no resource section", b, kNoResourceSection});
    b = MakeImage();
    nsl::PutU16(&b[kOptional], 0x20B);
    cases.push_back({"not a 32-bit header", b, kNotPEImage});
    b = MakeImage();
    // 0x300 is not a power of two, so it cannot serve as an alignment.
    nsl::PutU32(&b[kOptional + 36], 0x300);
    cases.push_back({"file alignment", b, kNotPEImage});
    b = MakeImage();
    nsl::PutU32(&b[kOptional + 32], 0);
    cases.push_back({"section alignment", b, kNotPEImage});
    b = MakeImage();
    // Two directories cover indexes 0 and 1 only, which leaves out the resource entry at index 2.
    nsl::PutU32(&b[kOptional + 92], 2);
    cases.push_back({"no resource directory entry", b, kNotPEImage});

    for (Case &c : cases) {
        OpenImage in(c.bytes);
        ASSERT_EQ(0u, in.image.AddResourceEntry(Id(10), Id(1), 0, 4)) << c.pszWhat;
        Output out;
        // Content placed beforehand shows that a refusal comes before the writer touches its
        // output.
        out.file.Write("kept", 4);
        EXPECT_STREQ(c.pszMessage, in.image.BeginWritingPEImage(&out.file)) << c.pszWhat;
        EXPECT_EQ(Bytes({'k', 'e', 'p', 't'}), out.Get()) << c.pszWhat;
        EXPECT_STREQ(kWritingNotBegun, in.image.WriteResourceData(Id(10), Id(1), 0, "data", 4)) << c.pszWhat;
    }
}

TEST(PEResourceWriter, MutatedHeadsGiveMessages)
{
    const Bytes image = MakeImage();
    // A fixed start value makes each run produce the same 300 images, so a failing round can be
    // repeated.
    uint32_t x = 99;
    for (int round = 0; round < 300; ++round) {
        Bytes b = image;
        for (int k = 0; k < 2; ++k) {
            x = x * 1103515245u + 12345u;
            // The offset covers the 224 bytes of the optional header and the two 40-byte section
            // headers. The low bits of such a generator have short periods, so the shifts here and
            // below drop them.
            const size_t at = kOptional + (x >> 8) % (224 + 80);
            x = x * 1103515245u + 12345u;
            b[at] = static_cast<uint8_t>(x >> 16);
        }
        const char *pszOpen = nullptr;
        OpenImage in(b, &pszOpen);
        // A refusal on opening is a valid outcome, and so is a message from BeginWritingPEImage.
        // What counts is that no round crashes, and that a write succeeds once writing has begun.
        if (pszOpen != nullptr)
            continue;
        in.image.AddResourceEntry(Id(10), Id(1), 0, 0x100);
        Output out;
        const char *pszResult = in.image.BeginWritingPEImage(&out.file);
        if (pszResult == nullptr) {
            EXPECT_EQ(nullptr, in.image.WriteResourceData(Id(10), Id(1), 0, Pattern(0x100).data(), 0x100));
        }
    }
}

// ---- A real program -------------------------------------------------------

std::wstring Wide(const std::string &text)
{
    wchar_t buffer[1024];
    // The length of -1 makes the count include the terminator, which is taken off again below. A
    // failed conversion, including text too long for the buffer, returns 0 and gives an empty
    // string.
    const int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, buffer, 1024);
    return std::wstring(buffer, n > 0 ? n - 1 : 0);
}

// One 32 x 32, 32-bit icon image: header (height doubled), colour bits, mask.
Bytes IconImage(uint8_t nShade)
{
    // 40 bytes of header, 32 * 32 * 4 = 4096 of colour and 32 rows of 4 mask bytes make 4264. The
    // mask stays zero.
    Bytes b(40 + 32 * 32 * 4 + 32 * 4);
    nsl::PutU32(&b[0], 40);
    nsl::PutU32(&b[4], 32);
    nsl::PutU32(&b[8], 64);
    nsl::PutU16(&b[12], 1);
    nsl::PutU16(&b[14], 32);
    // The colour bits start at 40, a multiple of 4, so i % 4 == 3 picks the alpha byte of each
    // pixel; 0xFF makes it opaque.
    for (size_t i = 40; i < 40 + 32 * 32 * 4; ++i)
        b[i] = static_cast<uint8_t>(i % 4 == 3 ? 0xFF : nShade);
    return b;
}

// The icon group of one image of id 1.
Bytes IconGroup(const Bytes &image)
{
    Bytes b(6 + 14);
    nsl::PutU16(&b[2], 1);
    nsl::PutU16(&b[4], 1);
    b[6] = 32;
    b[7] = 32;
    nsl::PutU16(&b[6 + 4], 1);
    nsl::PutU16(&b[6 + 6], 32);
    // The group repeats the size of the image data, and the id after it must equal the name under
    // which the icon is stored, Id(1) in the test below.
    nsl::PutU32(&b[6 + 8], static_cast<uint32_t>(image.size()));
    nsl::PutU16(&b[6 + 12], 1);
    return b;
}

// Returns the exit code of the program, or 0xFFFFFFFF if it could not be started, so a caller that
// expects 0 sees either failure.
uint32_t RunProgram(const std::string &path, const std::string &arguments)
{
    std::wstring command = L"\"" + Wide(path) + L"\" " + Wide(arguments);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    // CreateProcessW may modify the command line in place, so it gets the string's own writable
    // buffer. The quotes keep a path with spaces in one piece.
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return 0xFFFFFFFFu;
    DWORD nExit = 0xFFFFFFFEu;
    // After two minutes the program is ended, so a hanging child cannot block the test run.
    if (WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0)
        TerminateProcess(process.hProcess, 0xFFFFFFFEu);
    GetExitCodeProcess(process.hProcess, &nExit);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return nExit;
}

TEST(PEResourceWriter, RebuiltProgramRunsWithItsNewResources)
{
    // Larger than 64 KiB and odd, so the size does not fit in 16 bits and the data needs padding.
    const uint32_t kPayload = 70001;
    const Bytes payload = Pattern(kPayload);
    const Bytes icon = IconImage(0x40);
    const Bytes group = IconGroup(icon);
    const std::string source = TestChild::ProgramFolder() + "pe_rebuild_probe.exe";
    const std::string target = TestChild::TemporaryPath("pe_rebuilt") + ".exe";

    {
        // The inner scope ends the lives of both files before the target is opened again below.
        NRawFile in;
        ASSERT_EQ(0u, in.Open(source.c_str(), NSLFileObject::modeRead | NSLFileObject::shareRead));
        EXEImageFileObject image;
        ASSERT_EQ(nullptr, image.OpenPEImageFile(&in));
        // The type is the text "RT_RCDATA", not the numbered type 10, so the lookups below have to
        // use the same text.
        ASSERT_EQ(0u, image.AddResourceEntry("RT_RCDATA", "IDR_ARCHIVE", 1041, kPayload));
        ASSERT_EQ(0u, image.AddResourceEntry(Id(3), Id(1), 1041, static_cast<uint32_t>(icon.size())));
        ASSERT_EQ(0u, image.AddResourceEntry(Id(14), "MAINICON", 1041, static_cast<uint32_t>(group.size())));
        NRawFile out;
        ASSERT_EQ(0u, out.Open(target.c_str(), NSLFileObject::modeCreate | NSLFileObject::modeRead |
                                                   NSLFileObject::modeWrite));
        ASSERT_EQ(nullptr, image.BeginWritingPEImage(&out));
        NMemoryFile payloadFile;
        payloadFile.Attach(const_cast<uint8_t *>(payload.data()), kPayload);
        // This form takes the content from a file object instead of a block in memory; the icon
        // entries below use the other form.
        ASSERT_EQ(nullptr, image.WriteResourceData("RT_RCDATA", "IDR_ARCHIVE", 1041, &payloadFile));
        ASSERT_EQ(nullptr, image.WriteResourceData(Id(3), Id(1), 1041, icon.data(), static_cast<uint32_t>(icon.size())));
        ASSERT_EQ(nullptr,
                  image.WriteResourceData(Id(14), "MAINICON", 1041, group.data(), static_cast<uint32_t>(group.size())));
        image.EndWritingPEImage();
    }

    // The engine's reader finds the payload.
    {
        NRawFile in;
        ASSERT_EQ(0u, in.Open(target.c_str(), NSLFileObject::modeRead | NSLFileObject::shareRead));
        EXEImageFileObject image;
        ASSERT_EQ(nullptr, image.OpenPEImageFile(&in));
        // Language 0 finds the entry although it is stored under 1041.
        ASSERT_EQ(nullptr, image.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0));
        ASSERT_EQ(kPayload, image.GetLength());
        // The spare 10 bytes let a read that goes beyond the resource show up in the count.
        Bytes read(kPayload + 10);
        EXPECT_EQ(kPayload, image.Read(read.data(), static_cast<uint32_t>(read.size())));
        read.resize(kPayload);
        EXPECT_EQ(payload, read);
    }

    // The system's loader maps it and finds the exact bytes.
    const std::wstring wideTarget = Wide(target);
    // Loading as a data file maps the image without running any of its code, which is enough for
    // looking up resources.
    HMODULE hModule = LoadLibraryExW(wideTarget.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, hModule);
    HRSRC hInfo = FindResourceW(hModule, L"IDR_ARCHIVE", L"RT_RCDATA");
    ASSERT_NE(nullptr, hInfo);
    EXPECT_EQ(kPayload, SizeofResource(hModule, hInfo));
    const void *pData = LockResource(LoadResource(hModule, hInfo));
    ASSERT_NE(nullptr, pData);
    // The pointer leads into the mapped module, so the comparison has to come before FreeLibrary.
    EXPECT_EQ(0, std::memcmp(pData, payload.data(), kPayload));
    FreeLibrary(hModule);

    // And it still runs, finding its own resources.
    EXPECT_EQ(0u, RunProgram(target, std::to_string(kPayload)));
    // Deleted last, after the module is unloaded and the program has ended, because a mapped image
    // cannot be deleted.
    DeleteFileW(wideTarget.c_str());
}

// Named entries sort by their names with ASCII letters folded: "a" comes
// before "B", although 'B' is the lower unit, as a loader that searches a
// table by halves comparing names case-blind needs them.  Wine's loader is
// not asked: it upper-cases the name asked for and compares exact units, so
// it never finds a name stored in lower case, and in a table holding one it
// can miss the others.
TEST(PEResourceWriter, NamedEntriesOfARebuiltProgramSortFolded)
{
    const std::string source = TestChild::ProgramFolder() + "pe_rebuild_probe.exe";
    const std::string target = TestChild::TemporaryPath("pe_named") + ".exe";
    // Listed in the folded order, "a" before "B"; comparing plain character values would give the
    // reverse, as 'B' is 66 and 'a' is 97.
    const char *const names[] = {"a", "B"};
    // The content spells out its own type and name, such as "a:B", so data stored under the wrong
    // entry is recognised.
    auto content = [](const char *pszType, const char *pszName) { return std::string(pszType) + ":" + pszName; };
    {
        NRawFile in;
        ASSERT_EQ(0u, in.Open(source.c_str(), NSLFileObject::modeRead | NSLFileObject::shareRead));
        EXEImageFileObject image;
        ASSERT_EQ(nullptr, image.OpenPEImageFile(&in));
        // Declared in the unfolded order, so the writer must reorder them.
        for (const char *pszType : {"B", "a"}) {
            for (const char *pszName : {"B", "a"})
                ASSERT_EQ(0u, image.AddResourceEntry(pszType, pszName, 1041,
                                                     static_cast<uint32_t>(content(pszType, pszName).size())));
        }
        NRawFile out;
        ASSERT_EQ(0u, out.Open(target.c_str(), NSLFileObject::modeCreate | NSLFileObject::modeRead |
                                                   NSLFileObject::modeWrite));
        ASSERT_EQ(nullptr, image.BeginWritingPEImage(&out));
        for (const char *pszType : names) {
            for (const char *pszName : names) {
                const std::string bytes = content(pszType, pszName);
                ASSERT_EQ(nullptr, image.WriteResourceData(pszType, pszName, 1041, bytes.data(),
                                                           static_cast<uint32_t>(bytes.size())));
            }
        }
        image.EndWritingPEImage();
    }

    // The engine's reader gives them in that order and finds each by its
    // exact name.
    {
        NRawFile in;
        ASSERT_EQ(0u, in.Open(target.c_str(), NSLFileObject::modeRead | NSLFileObject::shareRead));
        Collector reader;
        ASSERT_EQ(nullptr, reader.OpenPEImage(&in, false));
        ASSERT_EQ(nullptr, reader.EnumResources(nullptr, nullptr, 0));
        std::vector<std::string> named;
        for (const std::string &seen : reader.seen) {
            // The source program may hold resources of its own, so only the two types added here
            // are kept for the comparison.
            if (seen.compare(0, 2, "a/") == 0 || seen.compare(0, 2, "B/") == 0)
                named.push_back(seen);
        }
        EXPECT_EQ((std::vector<std::string>{"a/a/1041=a:a", "a/B/1041=a:B", "B/a/1041=B:a", "B/B/1041=B:B"}),
                  named);
        EXEImageFileObject image;
        ASSERT_EQ(nullptr, image.OpenPEImageFile(&in));
        for (const char *pszType : names) {
            for (const char *pszName : names) {
                SCOPED_TRACE(content(pszType, pszName));
                ASSERT_EQ(nullptr, image.OpenResource(pszType, pszName, 1041));
                // Longer than the three bytes stored, so the resize to the count read also checks
                // the size of the entry.
                std::string read(16, '\0');
                read.resize(image.Read(&read[0], static_cast<uint32_t>(read.size())));
                EXPECT_EQ(content(pszType, pszName), read);
            }
        }
        // Only the sorting ignores case: asking for "A" or "b" gives a message, since lookup needs
        // the exact name.
        EXPECT_NE(nullptr, image.OpenResource("A", "a", 0));
        EXPECT_NE(nullptr, image.OpenResource("a", "b", 0));
    }
    DeleteFileW(Wide(target).c_str());
}


TEST(PEResourceWriter, ProgramWithSectionsAfterItsResourcesIsRefused)
{
    const std::string source = TestChild::ProgramFolder() + "pe_rebuild_probe_relocated.exe";
    NRawFile in;
    ASSERT_EQ(0u, in.Open(source.c_str(), NSLFileObject::modeRead | NSLFileObject::shareRead));
    EXEImageFileObject image;
    // Opening succeeds; only the rebuild is refused, because other sections follow the resources.
    ASSERT_EQ(nullptr, image.OpenPEImage(&in, true));
    ASSERT_EQ(0u, image.AddResourceEntry("RT_RCDATA", "IDR_ARCHIVE", 0, 4));
    Output out;
    EXPECT_STREQ(kNotAtEnd, image.BeginWritingPEImage(&out.file));
    // The output must still be empty, so the refusal came before any byte was written.
    EXPECT_EQ(0u, out.file.GetLength());
}

} // namespace
