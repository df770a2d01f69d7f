// The PE image reader on three kinds of input: this test executable itself,
// whose resource script gives it a named "RT_RCDATA" archive in two
// languages and a numbered twin; Wine's own 32-bit programs and libraries,
// checked against the system's resource loader; and small images built here,
// whole or damaged on purpose.
#include "base/exe_image_file_object.h"

#include "base/nsl_win32.h"

#include "tests/support/base/pe_image_builder.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

// Expected results are compared as text, so these literals must stay identical, byte for byte, to
// what the reader returns. A wording change in the reader has to be repeated here.
const char kMappingObjectFailed[] = "ファイルマッピングオブジェクトの生成に失敗しました。";
const char kMappingFailed[] = "ファイルマッピングに失敗しました。";
const char kNotPEImage[] = "有効な PE イメージファイルではありません。";
const char kBadSectionHeader[] = "セクションヘッダが不正です。";
const char kNoResourceSection[] = "リソースセクションがありません。";
const char kTypeNotFound[] = "リソースタイプが見つかりません。";
const char kNameNotFound[] = "リソース識別子が見つかりません。";
const char kLanguageNotFound[] = "言語識別子が見つかりません。";
const char kBadDataEntry[] = "データエントリが不正です。";
const char kResourceDataFault[] = "リソースデータが見つかりませんでした。";
const char kNotOpenedFromFile[] = "OpenPEImageFile 関数でイメージファイルが開かれていません。";

// The results the random damage trials accept besides null. A message added to the reader must be
// added here too, or a trial that provokes it fails.
const char *const kAllMessages[] = {
    kMappingObjectFailed, kMappingFailed, kNotPEImage,     kBadSectionHeader,
    kNoResourceSection,   kTypeNotFound,  kNameNotFound,   kLanguageNotFound,
    kBadDataEntry,        kResourceDataFault, kNotOpenedFromFile,
};

// Compares by content because equal literals in different translation units need not share an
// address. The argument must not be null, so callers handle success first.
bool IsKnownMessage(const char *pszResult)
{
    for (const char *pszMessage : kAllMessages) {
        if (std::strcmp(pszMessage, pszResult) == 0)
            return true;
    }
    return false;
}

// Puts a number where a key pointer is expected, in the way of MAKEINTRESOURCE. The result must
// not be dereferenced or printed as text, and nId has to stay below 0x10000 for IsId to recognise
// it.
const char *Id(uintptr_t nId)
{
    return reinterpret_cast<const char *>(nId);
}

// Win32 convention: a key whose value fits in 16 bits is a number, not an address. A null pointer
// therefore counts as id 0.
bool IsId(const char *pszKey)
{
    return reinterpret_cast<uintptr_t>(pszKey) < 0x10000;
}

// The bytes of the payload file embedded by the resource script: 1237 bytes
// of a linear congruential sequence (tests/base/data/pe_resource_payload.bin).
std::vector<uint8_t> ExpectedPayload()
{
    std::vector<uint8_t> bytes;
    // The arithmetic wraps modulo 2^32 by design, which is why x is unsigned. The first step gives
    // 3543737578, and bits 16 to 23 of that make the first byte, 0x39. Changing the seed, the
    // constants or the shift means regenerating the embedded payload as well.
    uint32_t x = 1237;
    for (int i = 0; i < 1237; ++i) {
        x = x * 1103515245u + 12345u;
        bytes.push_back(static_cast<uint8_t>(x >> 16));
    }
    return bytes;
}

// The explicit length decides whether the terminating zero belongs to the data. "second language"
// has 15 characters, so a length of 16 includes the zero, while "korean" with 6 leaves it out. The
// length may not exceed the literal's size with its terminator.
std::vector<uint8_t> Bytes(const char *pszText, size_t nBytes)
{
    return std::vector<uint8_t>(pszText, pszText + nBytes);
}

// Reads the selected resource from the current position to its end, in
// pieces of nPiece bytes, asking for more than is left each time.
std::vector<uint8_t> ReadRest(EXEImageFileObject &image, uint32_t nPiece = 4096)
{
    std::vector<uint8_t> bytes;
    // Each request is for the whole buffer, nPiece + 64 bytes. With nPiece 100 and 237 bytes left,
    // the calls return 164, then 73, then 0, so both a full and a cut-short read take place.
    std::vector<uint8_t> buffer(nPiece + 64);
    for (;;) {
        const uint32_t nRead = image.Read(buffer.data(), static_cast<uint32_t>(buffer.size()));
        if (nRead == 0)
            break;
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + nRead);
        // Ends the loop if the reader hands out more than the resource's length. The surplus stays
        // in the result, so the caller's check fails instead of the test running forever.
        if (bytes.size() > image.GetLength())
            break;
    }
    return bytes;
}

// Records every resource EnumResources hands to the hook.
class RecordingImage : public EXEImageFileObject
{
public:
    // A key is kept either as text or as a number: the text is empty for a numbered key and the id
    // is 0 for a named one. Tests tell the two kinds apart by the empty string.
    struct Found
    {
        std::string type; // text of a named type; empty for a numbered one
        uintptr_t typeId; // id of a numbered type
        std::string name;
        uintptr_t nameId;
        uint16_t language;
        std::vector<uint8_t> bytes;
    };

    // Stands in for a real consumer of the walk: returning null asks for the next resource, and a
    // non-null result ends the enumeration and comes back from EnumResources.
    const char *OnEnumResource(const char *pszType, const char *pszName, uint16_t nLanguage,
                               const void *pData, uint32_t nSize) override
    {
        Found found;
        // The key has to be classified before it is used as a string. Building a std::string from
        // a numbered key would read from an address such as 10.
        found.typeId = IsId(pszType) ? reinterpret_cast<uintptr_t>(pszType) : 0;
        found.type = IsId(pszType) ? "" : pszType;
        found.nameId = IsId(pszName) ? reinterpret_cast<uintptr_t>(pszName) : 0;
        found.name = IsId(pszName) ? "" : pszName;
        found.language = nLanguage;
        // The data is copied, so the recorded bytes do not depend on the image staying open or on
        // its buffer staying unchanged.
        const uint8_t *p = static_cast<const uint8_t *>(pData);
        found.bytes.assign(p, p + nSize);
        m_found.push_back(found);
        // The record is stored before the count is compared, so the size is at least 1 here and
        // the default m_nStopAfter of 0 never matches. With m_nStopAfter at 1, the first resource
        // is recorded and then ends the walk.
        return m_found.size() == m_nStopAfter ? m_pszStop : nullptr;
    }

    // Exposes the position of the selected resource's data in the file. The damage trials use it
    // to check that data plus length stays inside the image, and to find where the directory ends.
    uint32_t ResourceOffset() const { return m_nResourceOffset; }
    // Turns a record back into a key that OpenResource or EnumResources accepts. For a named key
    // the pointer belongs to f's string, so f must outlive its use and stay unmodified.
    const char *TypeArgument(const Found &f) const { return f.type.empty() ? Id(f.typeId) : f.type.c_str(); }
    const char *NameArgument(const Found &f) const { return f.name.empty() ? Id(f.nameId) : f.name.c_str(); }

    std::vector<Found> m_found;
    size_t m_nStopAfter = 0;
    const char *m_pszStop = nullptr;
};

std::string ThisExecutable()
{
    // A null module handle means the running program, so the test finds its own file whatever the
    // current directory is. The buffer starts zeroed, so a failed call yields an empty path, which
    // the later Open then reports.
    char path[MAX_PATH * 2] = {};
    GetModuleFileNameA(nullptr, path, sizeof(path));
    return path;
}

// ---------------------------------------------------------------------------
// This executable's own resources.

class OwnImageTest : public testing::Test
{
protected:
    // The assertions are fatal, so a test body does not run on an image that failed to open. This
    // is the head-only open: resources can be selected and read, but not enumerated.
    void SetUp() override
    {
        ASSERT_EQ(0, m_file.Open(ThisExecutable().c_str(), 0x12));
        ASSERT_EQ(nullptr, m_image.OpenPEImageFile(&m_file));
    }

    // Declared before m_image and therefore destroyed after it, so the file outlives the image
    // opened from it.
    NRawFile m_file;
    EXEImageFileObject m_image;
};

// Follows one selection from open to close and checks that length, position, reads and seeks agree
// at each stage. Steps build on the position left by the one before, so their order matters.
TEST_F(OwnImageTest, NamedArchiveReadsAsAFile)
{
    const std::vector<uint8_t> payload = ExpectedPayload();
    EXPECT_STREQ("EXEImageFileObject", m_image.GetClassName());
    EXPECT_TRUE(m_image.IsKindOf(&NSLFileObject::m_RuntimeClass));
    EXPECT_EQ(NSLFileObject::modeRead, m_image.GetOpenFlags());
    EXPECT_EQ(nullptr, m_image.Duplicate());

    // Nothing is selected yet.
    uint8_t buffer[16];
    // With no resource selected the object acts as an empty file: reads return 0, the length is 0,
    // and a seek to 5 is held at 0.
    EXPECT_EQ(0u, m_image.Read(buffer, sizeof(buffer)));
    EXPECT_EQ(0u, m_image.Seek(5, NSLFileObject::FromBegin));
    EXPECT_EQ(0u, m_image.GetLength());

    ASSERT_EQ(nullptr, m_image.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0));
    ASSERT_EQ(payload.size(), m_image.GetLength());
    EXPECT_EQ(0u, m_image.GetPosition());
    // One read asking for more than there is stops at the end.
    std::vector<uint8_t> whole(payload.size() + 100, 0xCC);
    EXPECT_EQ(payload.size(), m_image.Read(whole.data(), static_cast<uint32_t>(whole.size())));
    // Drops the 100 filler bytes, leaving the 1237 that Read reported for the comparison with the
    // payload.
    whole.resize(payload.size());
    EXPECT_EQ(payload, whole);
    EXPECT_EQ(0u, m_image.Read(buffer, sizeof(buffer)));
    EXPECT_EQ(payload.size(), m_image.GetPosition());
    // The object is read-only, so a write reports 0 bytes written instead of changing the image.
    EXPECT_EQ(0u, m_image.Write(buffer, sizeof(buffer)));

    const uint32_t size = static_cast<uint32_t>(payload.size());
    struct SeekCase
    {
        // The cases run in sequence, and those counting from the current position depend on the
        // case before. With size 1237, -10 from the end gives 1227, +5 gives 1232, +100 is held at
        // 1237, and -100000 is held at 0. Reordering the table changes the expected values.
        int32_t distance;
        int32_t origin;
        uint32_t expected;
    } seeks[] = {
        {-5, NSLFileObject::FromBegin, 0},
        {static_cast<int32_t>(size) + 100, NSLFileObject::FromBegin, size},
        {0, NSLFileObject::FromEnd, size},
        {-10, NSLFileObject::FromEnd, size - 10},
        {5, NSLFileObject::FromCurrent, size - 5},
        {100, NSLFileObject::FromCurrent, size},
        {-100000, NSLFileObject::FromCurrent, 0},
        {300, 7, 300}, // an unknown origin counts from the start
        {0x7FFFFFFF, NSLFileObject::FromEnd, size},
    };
    // Seek must return the position it actually reached, and GetPosition must agree. The last case
    // adds 0x7FFFFFFF to 1237, which does not fit in a signed 32-bit integer, so the sum has to be
    // limited to size without overflowing.
    for (const SeekCase &s : seeks) {
        EXPECT_EQ(s.expected, m_image.Seek(s.distance, s.origin)) << s.distance << " " << s.origin;
        EXPECT_EQ(s.expected, m_image.GetPosition());
    }
    EXPECT_EQ(size, m_image.GetLargeLength());
    // The large variants must follow the same limits and origins as the 32-bit ones; here the
    // result is 1234.
    EXPECT_EQ(size - 3, m_image.SeekLarge(-3, NSLFileObject::FromEnd));

    // Reads after a seek continue from there and still stop at the end.
    ASSERT_EQ(1000u, m_image.Seek(1000, NSLFileObject::FromBegin));
    std::vector<uint8_t> rest = ReadRest(m_image, 100);
    EXPECT_EQ(std::vector<uint8_t>(payload.begin() + 1000, payload.end()), rest);

    // Closing the resource returns the object to the unselected state checked at the start, where
    // a seek to the end also gives 0. The image itself stays open.
    EXPECT_EQ(0, m_image.CloseResource());
    EXPECT_EQ(0u, m_image.GetLength());
    EXPECT_EQ(0u, m_image.Read(buffer, sizeof(buffer)));
    EXPECT_EQ(0u, m_image.Seek(0, NSLFileObject::FromEnd));
}

TEST_F(OwnImageTest, LookupRules)
{
    const std::vector<uint8_t> payload = ExpectedPayload();
    struct Lookup
    {
        // Names must match over their full length: "IDR_ARCHIV" is one character short and
        // "IDR_ARCHIVE2" one too long, so a comparison that stops at the shorter string fails one
        // of them. "#10" is plain text here, not another spelling of id 10.
        const char *type;
        const char *name;
        uint16_t language;
        const char *result;
        std::vector<uint8_t> bytes;
    } lookups[] = {
        // Language 0 takes the first language entry, 1041 here.
        {"RT_RCDATA", "IDR_ARCHIVE", 0, nullptr, payload},
        {"RT_RCDATA", "IDR_ARCHIVE", 1041, nullptr, payload},
        {"RT_RCDATA", "IDR_ARCHIVE", 1042, nullptr, Bytes("second language", 16)},
        {"RT_RCDATA", "IDR_ARCHIVE", 1033, kLanguageNotFound, {}},
        // The numbered RCDATA type is reached by its id only.
        {Id(10), "IDR_ARCHIVE", 0, nullptr, Bytes("numbered twin", 14)},
        {"RCDATA", "IDR_ARCHIVE", 0, kTypeNotFound, {}},
        {"#10", "IDR_ARCHIVE", 0, kTypeNotFound, {}},
        // No case folding, no prefixes.
        {"rt_rcdata", "IDR_ARCHIVE", 0, kTypeNotFound, {}},
        {"RT_RCDATA", "idr_archive", 0, kNameNotFound, {}},
        {"RT_RCDATA", "IDR_ARCHIV", 0, kNameNotFound, {}},
        {"RT_RCDATA", "IDR_ARCHIVE2", 0, kNameNotFound, {}},
        {"RT_RCDATA", "", 0, kNameNotFound, {}},
        {Id(10), Id(1), 0, kNameNotFound, {}},
        {Id(9999), "IDR_ARCHIVE", 0, kTypeNotFound, {}},
    };
    // All lookups share one image and no CloseResource comes between them, so a successful open
    // must replace the previous selection completely, including its length and position.
    for (const Lookup &l : lookups) {
        // A numbered key is converted to decimal text first, because streaming it as a string
        // would dereference the id.
        SCOPED_TRACE(IsId(l.type) ? std::to_string(reinterpret_cast<uintptr_t>(l.type)) : l.type);
        SCOPED_TRACE(IsId(l.name) ? std::to_string(reinterpret_cast<uintptr_t>(l.name)) : l.name);
        SCOPED_TRACE(l.language);
        const char *result = m_image.OpenResource(l.type, l.name, l.language);
        if (l.result == nullptr) {
            ASSERT_EQ(nullptr, result) << result;
            EXPECT_EQ(l.bytes.size(), m_image.GetLength());
            EXPECT_EQ(l.bytes, ReadRest(m_image));
        } else {
            ASSERT_NE(nullptr, result);
            EXPECT_STREQ(l.result, result);
        }
    }

    // A failed lookup leaves the selection and its position as they were.
    ASSERT_EQ(nullptr, m_image.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0));
    // Position 100 is neither the start nor the end, so a failed lookup that reset or moved the
    // position would show up. The final read then has to return the remaining 1137 bytes.
    ASSERT_EQ(100u, m_image.Seek(100, NSLFileObject::FromBegin));
    EXPECT_STREQ(kNameNotFound, m_image.OpenResource("RT_RCDATA", "IDR_OTHER", 0));
    EXPECT_EQ(payload.size(), m_image.GetLength());
    EXPECT_EQ(100u, m_image.GetPosition());
    EXPECT_EQ(std::vector<uint8_t>(payload.begin() + 100, payload.end()), ReadRest(m_image));

    // Enumeration needs the whole image in memory.
    EXPECT_STREQ(kResourceDataFault, m_image.EnumResources(nullptr, nullptr, 0));
}

// Runs the same checks on a mapped image and on one read into memory, since both ways of loading
// must give identical enumeration results.
TEST(OwnImageWhole, EnumeratesMappedAndReadImages)
{
    const std::vector<uint8_t> payload = ExpectedPayload();
    for (bool bMap : {true, false}) {
        SCOPED_TRACE(bMap ? "mapped" : "read");
        NRawFile file;
        ASSERT_EQ(0, file.Open(ThisExecutable().c_str(), 0x12));
        RecordingImage image;
        ASSERT_EQ(nullptr, image.OpenPEImage(&file, bMap));
        // The two opens serve different operations: an image opened whole is enumerated, while
        // OpenResource demands the head-only open and says so in its message.
        EXPECT_STREQ(kNotOpenedFromFile, image.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0));

        ASSERT_EQ(nullptr, image.EnumResources(nullptr, nullptr, 0));
        // Counts just the three resources the test knows. The executable may hold others, so the
        // total is not checked; an exact count of 3 catches both a missing and a repeated entry.
        int seen = 0;
        for (const RecordingImage::Found &f : image.m_found) {
            if (f.type == "RT_RCDATA" && f.name == "IDR_ARCHIVE" && f.language == 1041) {
                EXPECT_EQ(payload, f.bytes);
                ++seen;
            } else if (f.type == "RT_RCDATA" && f.name == "IDR_ARCHIVE" && f.language == 1042) {
                EXPECT_EQ(Bytes("second language", 16), f.bytes);
                ++seen;
            } else if (f.typeId == 10 && f.name == "IDR_ARCHIVE" && f.language == 1041) {
                EXPECT_EQ(Bytes("numbered twin", 14), f.bytes);
                ++seen;
            }
        }
        EXPECT_EQ(3, seen);

        // Filters: text types and names match named entries exactly, ids
        // numbered ones, and a language filter takes only that language.
        struct Filter
        {
            const char *type;
            const char *name;
            // Zero means no language filter here, so the first case finds both 1041 and 1042. That
            // differs from OpenResource, where 0 picks the first language entry alone.
            uint16_t language;
            size_t count;
        } filters[] = {
            {"RT_RCDATA", nullptr, 0, 2},
            {"RT_RCDATA", "IDR_ARCHIVE", 1042, 1},
            {nullptr, "IDR_ARCHIVE", 1041, 2},
            {Id(10), nullptr, 0, 1},
            {Id(10), "IDR_ARCHIVE", 1042, 0},
            {"rt_rcdata", nullptr, 0, 0},
            {"RT_RCDATA", Id(1), 0, 0},
        };
        for (const Filter &f : filters) {
            // The hook appends, so the records of the previous walk have to be dropped before
            // counting.
            image.m_found.clear();
            // A filter that matches nothing is not an error: the walk returns null and the hook is
            // simply not called.
            EXPECT_EQ(nullptr, image.EnumResources(f.type, f.name, f.language));
            EXPECT_EQ(f.count, image.m_found.size());
        }

        // A hook's result ends the walk and is returned.
        static const char stop[] = "stop";
        image.m_found.clear();
        image.m_nStopAfter = 1;
        image.m_pszStop = stop;
        // This compares addresses, not text, so the hook's own pointer must come back unchanged.
        // Two resources match the filter, and one record proves that the walk stopped early.
        EXPECT_EQ(stop, image.EnumResources("RT_RCDATA", nullptr, 0));
        EXPECT_EQ(1u, image.m_found.size());

        // After closing, enumeration reports a missing resource section instead of touching the
        // released image.
        image.ClosePEImage();
        EXPECT_STREQ(kNoResourceSection, image.EnumResources(nullptr, nullptr, 0));
    }
}

// ---------------------------------------------------------------------------
// Wine's own programs and libraries against the system's resource loader.

std::wstring Widen(const std::string &text)
{
    // With a length of -1 the count includes the terminator: "WAVE" gives n = 5 and a string of 4.
    // An empty text gives 1 and a failure gives 0, both of which end as an empty string. In the
    // second call the terminator lands on the string's own closing zero.
    int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1)
        MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], n);
    return wide;
}

// Tries the system directory first and then two usual install locations on the host's drive. The
// result is empty if the file is in none of them, so callers must check before opening.
std::string FindWineFile(const char *pszName)
{
    char system[MAX_PATH] = {};
    GetSystemDirectoryA(system, MAX_PATH);
    const std::string candidates[] = {
        std::string(system) + "\\" + pszName,
        std::string("Z:\\usr\\lib\\i386-linux-gnu\\wine\\i386-windows\\") + pszName,
        std::string("Z:\\usr\\lib\\wine\\i386-windows\\") + pszName,
    };
    for (const std::string &path : candidates) {
        // Tests for existence without opening the file, so a missing candidate just moves the
        // search on.
        if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            return path;
    }
    return std::string();
}

// One full enumeration serves as the inventory for two comparisons: first against the bytes the
// system loader returns, then against reads through the head-only open. A difference therefore
// points to the walk or to the lookup.
TEST(WineImages, ResourcesMatchTheSystemLoader)
{
    // Each file and a type it must hold: a numbered type, or a named one.
    struct Subject
    {
        const char *file;
        uintptr_t typeId;
        // When this is null the subject is checked by typeId, otherwise by name and typeId is
        // ignored.
        const char *typeName;
    } subjects[] = {
        {"notepad.exe", 3, nullptr},          // icons, menus, dialogs in many languages
        {"comctl32.dll", 16, nullptr},        // the version
        {"winecfg.exe", 0, "WAVE"},           // a named type among numbered ones
        {"oleaut32.dll", 0, "WINE_REGISTRY"}, // named resources of a named type
    };
    for (const Subject &subject : subjects) {
        SCOPED_TRACE(subject.file);
        const std::string path = FindWineFile(subject.file);
        ASSERT_FALSE(path.empty()) << "Wine's " << subject.file << " was not found";
        NRawFile file;
        ASSERT_EQ(0, file.Open(path.c_str(), 0x12)) << path;
        RecordingImage whole;
        ASSERT_EQ(nullptr, whole.OpenPEImage(&file, true));
        ASSERT_EQ(nullptr, whole.EnumResources(nullptr, nullptr, 0));
        bool bType = false;
        for (const RecordingImage::Found &f : whole.m_found) {
            bType |= subject.typeName != nullptr ? f.type == subject.typeName : f.typeId == subject.typeId;
        }
        // Guards against an empty or truncated walk. The loops below run over the recorded
        // resources, so without this check they would pass with nothing compared.
        EXPECT_TRUE(bType);

        // The same bytes as the system's loader gives for each resource.
        const std::wstring widePath = Widen(path);
        // Loading as a data file gives access to resources without running the module's code or
        // loading its imports.
        HMODULE hModule = LoadLibraryExW(widePath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(nullptr, hModule);
        for (const RecordingImage::Found &f : whole.m_found) {
            SCOPED_TRACE(f.type.empty() ? std::to_string(f.typeId) : f.type);
            SCOPED_TRACE(f.name.empty() ? std::to_string(f.nameId) : f.name);
            // The wide strings are named variables because the call below receives pointers into
            // them; they have to live until it returns.
            const std::wstring type = Widen(f.type), name = Widen(f.name);
            HRSRC hResource = FindResourceExW(
                hModule, f.type.empty() ? MAKEINTRESOURCEW(f.typeId) : type.c_str(),
                f.name.empty() ? MAKEINTRESOURCEW(f.nameId) : name.c_str(), f.language);
            ASSERT_NE(nullptr, hResource);
            // Fatal on purpose: the comparison further down reads f.bytes.size() bytes from the
            // system's pointer, which is valid only if the sizes agree.
            ASSERT_EQ(f.bytes.size(), SizeofResource(hModule, hResource));
            HGLOBAL hData = LoadResource(hModule, hResource);
            ASSERT_NE(nullptr, hData);
            const uint8_t *pData = static_cast<const uint8_t *>(LockResource(hData));
            ASSERT_NE(nullptr, pData);
            EXPECT_EQ(f.bytes, std::vector<uint8_t>(pData, pData + f.bytes.size()));
        }
        // Released after the last comparison, because the pointers from LockResource refer to
        // memory owned by the loaded module.
        FreeLibrary(hModule);

        // Read through the head-only open as files, they are the same too.
        RecordingImage head;
        // Uses the same file object while the whole image is still open, so the two opens must be
        // able to share one file.
        ASSERT_EQ(nullptr, head.OpenPEImageFile(&file));
        for (const RecordingImage::Found &f : whole.m_found) {
            SCOPED_TRACE(f.type.empty() ? std::to_string(f.typeId) : f.type);
            SCOPED_TRACE(f.name.empty() ? std::to_string(f.nameId) : f.name);
            ASSERT_EQ(nullptr, head.OpenResource(whole.TypeArgument(f), whole.NameArgument(f), f.language));
            EXPECT_EQ(f.bytes.size(), head.GetLength());
            EXPECT_EQ(f.bytes, ReadRest(head));
        }
    }
}

// ---------------------------------------------------------------------------
// Images built here.

using namespace pe_image_builder;

// The order of this list is part of the tests. Indexes into dataEntries, rootEntries and m_found
// refer to it: data entry 1 is the 1041 archive and record 4 is the Japanese-named type. Language
// 1042 stands before 1041, so "first entry" and "lowest id" give different answers. The last
// resource is empty, to cover a length of zero.
std::vector<Resource> SampleResources()
{
    return {
        {S(u"RT_RCDATA"), S(u"IDR_ARCHIVE"), 1042, Bytes("korean", 6)},
        {S(u"RT_RCDATA"), S(u"IDR_ARCHIVE"), 1041, Bytes("japanese archive", 16)},
        {N(10), S(u"IDR_ARCHIVE"), 1041, Bytes("numbered", 8)},
        {N(16), N(1), 1033, Bytes("version", 7)},
        {S(u"日本語"), N(7), 1041, Bytes("named in Japanese", 17)},
        {N(24), N(1), 0, {}},
    };
}

// Opens a built image both ways and reports the two results.
struct Opened
{
    // Declared before the file and both images, so the buffer is destroyed after all the objects
    // that work on it.
    std::vector<uint8_t> bytes;
    NMemoryFile file;
    RecordingImage head;  // OpenPEImageFile
    RecordingImage whole; // OpenPEImage
    // Results are stored, not asserted, because many tests expect one open to fail while the other
    // succeeds.
    const char *headResult = nullptr;
    const char *wholeResult = nullptr;

    explicit Opened(std::vector<uint8_t> image) : bytes(std::move(image))
    {
        // Both opens use this one file in turn. The second must succeed wherever the first left
        // the file position, even when the first failed.
        file.Attach(bytes.data(), static_cast<uint32_t>(bytes.size()));
        headResult = head.OpenPEImageFile(&file);
        wholeResult = whole.OpenPEImage(&file, true); // not an NRawFile: read whole
    }
};

// Makes a result comparable and printable even when it is null, which must not be passed to a
// std::string. Comparing two such texts checks success and failure with one expression.
std::string Text(const char *pszResult)
{
    return pszResult != nullptr ? pszResult : "(null)";
}

TEST(BuiltImage, LookupAndEnumeration)
{
    const std::vector<Resource> resources = SampleResources();
    SectionLayout layout = BuildSection(resources);
    Opened o(MakeImage(layout.bytes));
    ASSERT_EQ(nullptr, o.headResult) << Text(o.headResult);
    ASSERT_EQ(nullptr, o.wholeResult) << Text(o.wholeResult);

    struct Case
    {
        const char *type;
        // The name "1" is looked up under type 16, which holds only the numbered name 1. It must
        // fail, because digits in a text key are not converted to an id.
        const char *name;
        uint16_t language;
        const char *result;
        std::vector<uint8_t> bytes;
    } cases[] = {
        // Language 0 takes the first entry of the table, whatever its id.
        {"RT_RCDATA", "IDR_ARCHIVE", 0, nullptr, Bytes("korean", 6)},
        {"RT_RCDATA", "IDR_ARCHIVE", 1041, nullptr, Bytes("japanese archive", 16)},
        {"RT_RCDATA", "IDR_ARCHIVE", 1040, kLanguageNotFound, {}},
        {Id(10), "IDR_ARCHIVE", 0, nullptr, Bytes("numbered", 8)},
        {Id(16), Id(1), 1033, nullptr, Bytes("version", 7)},
        {Id(16), "1", 0, kNameNotFound, {}},
        {"日本語", Id(7), 0, nullptr, Bytes("named in Japanese", 17)},
        {Id(24), Id(1), 0, nullptr, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(IsId(c.type) ? std::to_string(reinterpret_cast<uintptr_t>(c.type)) : c.type);
        const char *result = o.head.OpenResource(c.type, c.name, c.language);
        EXPECT_EQ(Text(c.result), Text(result));
        // The empty resource of type 24 passes through here as a success: it opens, has length 0
        // and reads as no bytes, and is not mistaken for a missing one.
        if (c.result == nullptr) {
            EXPECT_EQ(c.bytes.size(), o.head.GetLength());
            EXPECT_EQ(c.bytes, ReadRest(o.head));
        }
    }

    ASSERT_EQ(nullptr, o.whole.EnumResources(nullptr, nullptr, 0));
    // The count includes the empty resource, so the hook must be called for zero-length data too.
    ASSERT_EQ(resources.size(), o.whole.m_found.size());
    const RecordingImage::Found &japanese = o.whole.m_found[4];
    EXPECT_EQ("日本語", japanese.type);
    EXPECT_EQ(7u, japanese.nameId);
    EXPECT_EQ(Bytes("named in Japanese", 17), japanese.bytes);
    // In directory order.
    EXPECT_EQ(1042, o.whole.m_found[0].language);
    EXPECT_EQ(1041, o.whole.m_found[1].language);
    EXPECT_EQ(10u, o.whole.m_found[2].typeId);
}

// The text "RT_RCDATA" names a type of its own and must not fall back to the system's numeric type
// of the same name, id 10. With only the numbered type present, the text lookup fails and the id
// lookup succeeds.
TEST(BuiltImage, ArchiveUnderTheNumberedTypeOnly)
{
    Opened o(MakeImage(BuildSection({{N(10), S(u"IDR_ARCHIVE"), 1041, Bytes("archive", 7)}}).bytes));
    ASSERT_EQ(nullptr, o.headResult) << Text(o.headResult);
    EXPECT_STREQ(kTypeNotFound, o.head.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0));
    EXPECT_EQ(nullptr, o.head.OpenResource(Id(10), "IDR_ARCHIVE", 0));
    EXPECT_EQ(7u, o.head.GetLength());
}

// Each case carries two expected results because the two opens check different amounts: the
// head-only open stops once it has the resource section, while the whole-image open validates
// every section. Some damage is therefore an error for one and unnoticed by the other.
TEST(BuiltImage, HeadersThatAreNotAnImage)
{
    const std::vector<uint8_t> good = MakeImage(BuildSection(SampleResources()).bytes);
    struct Case
    {
        const char *what;
        std::vector<uint8_t> image;
        const char *headResult;
        const char *wholeResult;
    };
    std::vector<Case> cases;
    // A DOS header takes 64 bytes, so 63 is the longest file that cannot hold one.
    cases.push_back({"63 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 63), kNotPEImage, kNotPEImage});
    cases.push_back({"empty", {}, kNotPEImage, kNotPEImage});
    {
        // e_lfanew + 228 one byte past the end.
        std::vector<uint8_t> image(good.begin(), good.begin() + 0x200);
        // The file is cut to 512 bytes here, and 285 + 228 = 513 misses the limit by a single
        // byte.
        PutU32(image, 60, 0x200 - 227);
        cases.push_back({"e_lfanew too far", image, kNotPEImage, kNotPEImage});
        // Added in 32 bits, 0xFFFFFFF0 + 228 wraps to 212, which would look well inside the 512
        // bytes. The bounds check has to survive that.
        PutU32(image, 60, 0xFFFFFFF0u);
        cases.push_back({"e_lfanew wraps", image, kNotPEImage, kNotPEImage});
    }
    {
        std::vector<uint8_t> image = good;
        // Changes the third signature byte, one of the two zeros after "PE", so a check of the two
        // letters alone would miss it.
        image[kNewHeader + 2] = 'X';
        cases.push_back({"no signature", image, kNotPEImage, kNotPEImage});
    }
    {
        std::vector<uint8_t> image = good;
        // The head-only open stops at the first ".rsrc" and reads no further.
        PutU16(image, kNewHeader + 6, 0xFFFF);
        // The table would need 65535 * 40 = 2621400 bytes. The whole-image open has to see that it
        // does not fit before walking it.
        cases.push_back({"section table past the end", image, nullptr, kNotPEImage});
    }
    {
        std::vector<uint8_t> image = good;
        // Only the first section is damaged, and the head-only open does not need its data, so
        // that open still succeeds.
        PutU32(image, kSectionTable + 16, 0xFFFFFF00u); // .text SizeOfRawData
        cases.push_back({"section data past the end", image, nullptr, kBadSectionHeader});
    }
    {
        std::vector<uint8_t> image = good;
        // Section headers are 40 bytes each, so +40 reaches the second one and +20 its file
        // offset. Both opens need this section and both fail, but with different messages.
        PutU32(image, kSectionTable + 40 + 20, 0xFFFFFE00u); // .rsrc PointerToRawData
        cases.push_back({"resource section past the end", image, kNotPEImage, kBadSectionHeader});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Opened o(c.image);
        EXPECT_EQ(Text(c.headResult), Text(o.headResult));
        EXPECT_EQ(Text(c.wholeResult), Text(o.wholeResult));
        if (c.headResult != nullptr) {
            // A failed open leaves the object closed.
            EXPECT_STREQ(kNotOpenedFromFile, o.head.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0));
            EXPECT_EQ(0u, o.head.GetOpenFlags());
        }
        if (c.wholeResult != nullptr) {
            // Enumeration must find nothing left of an image whose open failed part way.
            EXPECT_STREQ(kNoResourceSection, o.whole.EnumResources(nullptr, nullptr, 0));
        }
    }

    // Without a resource section only the whole-image open succeeds.
    Opened none(MakeImage(BuildSection(SampleResources()).bytes, ".data"));
    // A missing section is an error for the head-only open, which exists to reach resources. The
    // whole-image open accepts the file and reports the lack when asked to enumerate.
    EXPECT_STREQ(kNotPEImage, none.headResult);
    EXPECT_EQ(nullptr, none.wholeResult);
    EXPECT_STREQ(kNoResourceSection, none.whole.EnumResources(nullptr, nullptr, 0));
    EXPECT_STREQ(kNotOpenedFromFile, none.whole.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0));

    // No file at all.
    EXEImageFileObject image;
    EXPECT_STREQ(kNotPEImage, image.OpenPEImageFile(nullptr));
    EXPECT_STREQ(kNotPEImage, image.OpenPEImage(nullptr, true));
}

TEST(BuiltImage, DamagedDirectories)
{
    const std::vector<Resource> resources = SampleResources();
    const SectionLayout layout = BuildSection(resources);
    // Applies one change to a fresh copy of the section and wraps it in intact headers, so any
    // failure comes from the directory. Offsets taken from layout are relative to the section and
    // stay valid because no change resizes it.
    auto damaged = [&](auto change) {
        std::vector<uint8_t> section = layout.bytes;
        change(section);
        return MakeImage(section);
    };

    // A data entry claiming more than the section holds; the other
    // resources still open.
    {
        // The second field of a data entry, at +4, is its size. Adding 0xFFFFFFF0 to the data's
        // offset wraps in 32 bits, so the limit must be checked without trusting that sum. The
        // damage concerns only language 1041.
        Opened o(damaged([&](std::vector<uint8_t> &s) { PutU32(s, layout.dataEntries[1] + 4, 0xFFFFFFF0u); }));
        ASSERT_EQ(nullptr, o.headResult) << Text(o.headResult);
        EXPECT_STREQ(kBadDataEntry, o.head.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 1041));
        EXPECT_EQ(nullptr, o.head.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 1042));
        ASSERT_EQ(nullptr, o.wholeResult);
        EXPECT_STREQ(kBadDataEntry, o.whole.EnumResources(nullptr, nullptr, 0));
        EXPECT_EQ(1u, o.whole.m_found.size()); // the walk ended at the bad entry
    }
    // A data entry whose RVA lies before the section.
    {
        // The first field is an RVA, from which the section's own address is subtracted. A value
        // of 0x10 lies below that address, and the difference would wrap to a huge offset.
        Opened o(damaged([&](std::vector<uint8_t> &s) { PutU32(s, layout.dataEntries[2], 0x10); }));
        ASSERT_EQ(nullptr, o.headResult) << Text(o.headResult);
        EXPECT_STREQ(kBadDataEntry, o.head.OpenResource(Id(10), "IDR_ARCHIVE", 0));
    }
    // Directory offsets outside the loaded head or the section.
    const uint32_t offsets[] = {0x7FFFFFF0u, layout.firstDatum, static_cast<uint32_t>(layout.bytes.size()) + 0x1000};
    for (uint32_t offset : offsets) {
        SCOPED_TRACE(offset);
        // The high bit of an entry's second field marks a subdirectory and the rest is its offset
        // in the section. The three offsets lie far outside, at the first datum where the
        // directory part has ended, and just beyond the section.
        Opened o(damaged([&](std::vector<uint8_t> &s) { PutU32(s, layout.rootEntries[0] + 4, 0x80000000u | offset); }));
        ASSERT_EQ(nullptr, o.headResult) << Text(o.headResult);
        EXPECT_STREQ(kResourceDataFault, o.head.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0));
        EXPECT_EQ(nullptr, o.head.OpenResource(Id(16), Id(1), 0)); // the other types are intact
    }
    // A type entry that leads straight to a data entry, and a language
    // entry that leads to a directory.
    {
        // The data entry's offset is written without the high bit, so the root entry claims to be
        // a leaf at a level where a directory is required.
        Opened o(damaged([&](std::vector<uint8_t> &s) { PutU32(s, layout.rootEntries[0] + 4, layout.dataEntries[0]); }));
        ASSERT_EQ(nullptr, o.headResult) << Text(o.headResult);
        EXPECT_STREQ(kResourceDataFault, o.head.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0));
        EXPECT_STREQ(kResourceDataFault, o.whole.EnumResources(nullptr, nullptr, 0));
    }
    {
        // A table has a 16-byte header, so +20 is the second field of its first entry. The value
        // 0x80000000 means a directory at offset 0, the root itself, and following it would lead
        // in a circle.
        Opened o(damaged([&](std::vector<uint8_t> &s) { PutU32(s, layout.languageTables[0] + 20, 0x80000000u); }));
        ASSERT_EQ(nullptr, o.headResult) << Text(o.headResult);
        EXPECT_STREQ(kResourceDataFault, o.head.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0));
        // The second language entry is untouched and still opens, so the damage counts only when
        // the lookup reaches it.
        EXPECT_EQ(nullptr, o.head.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 1041));
    }
    // A name string whose length runs past the head.
    {
        // A directory string begins with a 16-bit character count. 65535 UTF-16 characters would
        // take 131070 bytes, far past the head.
        Opened o(damaged([&](std::vector<uint8_t> &s) { PutU16(s, layout.strings[0], 0xFFFF); }));
        ASSERT_EQ(nullptr, o.headResult) << Text(o.headResult);
        EXPECT_STREQ(kResourceDataFault, o.head.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0));
        EXPECT_EQ(nullptr, o.head.OpenResource(Id(16), Id(1), 0)); // ids read no strings
        EXPECT_STREQ(kResourceDataFault, o.whole.EnumResources(nullptr, nullptr, 0));
    }
    // An empty language table.
    {
        Opened o(damaged([&](std::vector<uint8_t> &s) {
            // The counts at +12 and +14 are the named and the numbered entries. Both must be zero
            // for the table to be empty, and language 0 must then report a missing language
            // instead of taking a first entry that does not exist.
            PutU16(s, layout.languageTables[0] + 12, 0);
            PutU16(s, layout.languageTables[0] + 14, 0);
        }));
        ASSERT_EQ(nullptr, o.headResult) << Text(o.headResult);
        EXPECT_STREQ(kLanguageNotFound, o.head.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0));
    }
    // An entry count that runs the table out of the head.
    {
        // The change hits the root's count of named entries: 65535 entries of 8 bytes need 524280
        // bytes. The head-only open refuses such an image at once, while the whole-image open
        // succeeds and the fault appears during the walk.
        Opened o(damaged([&](std::vector<uint8_t> &s) { PutU16(s, 12, 0xFFFF); }));
        EXPECT_EQ(Text(kNotPEImage), Text(o.headResult));
        ASSERT_EQ(nullptr, o.wholeResult);
        EXPECT_STREQ(kResourceDataFault, o.whole.EnumResources(nullptr, nullptr, 0));
    }
    // No datum at all.
    {
        Opened o(damaged([&](std::vector<uint8_t> &s) {
            for (uint32_t entry : layout.dataEntries)
                PutU32(s, entry, 0);
        }));
        // With all data entries zeroed none points into the section, and the failure is expected
        // from the open itself, not from a later lookup.
        EXPECT_STREQ(kNotPEImage, o.headResult);
    }
}

// Checks that the walk ends with an error on a section of about 72 KB that describes
// 27,000,000,000 resources by sharing tables. Each table is valid on its own, so checking offsets
// alone would not stop it.
TEST(BuiltImage, SharedDirectoriesEndTheWalk)
{
    // Every entry of the root leads to one type table, every entry of that
    // to one name table, every entry of that to one datum: without a bound
    // the walk would visit K * K * K resources.
    const uint32_t K = 3000;
    // The pieces are laid end to end, each table taking 16 + 8 * 3000 = 24016 bytes: types starts
    // at 24016, names at 48032, the data entry at 72048 and its datum at 72064.
    const uint32_t root = 0, types = 16 + 8 * K, names = types + 16 + 8 * K;
    const uint32_t entry = names + 16 + 8 * K, datum = entry + 16;
    std::vector<uint8_t> section(datum + 8, 0);
    const uint32_t tables[3] = {root, types, names};
    // The first two tables lead to directories and need the high bit; the third leads to the data
    // entry and must not have it.
    const uint32_t targets[3] = {0x80000000u | types, 0x80000000u | names, entry};
    for (int t = 0; t < 3; ++t) {
        // The count at +14 is a 16-bit field, so K has to stay below 65536. The ids written run
        // from 1 to K, which leaves K + 1 free as a type that matches nothing.
        PutU16(section, tables[t] + 14, K);
        for (uint32_t i = 0; i < K; ++i) {
            PutU32(section, tables[t] + 16 + 8 * i, i + 1);
            PutU32(section, tables[t] + 16 + 8 * i + 4, targets[t]);
        }
    }
    // A data entry stores an RVA, not a section offset, so the section's virtual address is added.
    PutU32(section, entry, kResourceVirtual + datum);
    PutU32(section, entry + 4, 8);

    Opened o(MakeImage(section));
    EXPECT_STREQ(kNotPEImage, o.headResult);
    ASSERT_EQ(nullptr, o.wholeResult);
    EXPECT_STREQ(kResourceDataFault, o.whole.EnumResources(nullptr, nullptr, 0));
    EXPECT_GT(o.whole.m_found.size(), 0u);
    // The limit of 12000 is deliberately loose: the test asks for a bound in proportion to the
    // table size, not for an exact number of records.
    EXPECT_LT(o.whole.m_found.size(), static_cast<size_t>(K) * 4);
    // A filter that matches no type costs one pass over the root.
    EXPECT_EQ(nullptr, o.whole.EnumResources(Id(K + 1), nullptr, 0));
}

// A small deterministic generator for the damage trials.
class TrialRandom
{
public:
    // The seed must not be zero: shifting and XORing a zero state gives zero forever. A fixed seed
    // repeats the same sequence, so the trial number in a failure message identifies the same
    // damage on the next run.
    explicit TrialRandom(uint32_t seed) : m_state(seed) {}
    uint32_t Next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }
    // A bound of zero returns 0 without dividing and without advancing the state.
    uint32_t Below(uint32_t n) { return n != 0 ? Next() % n : 0; }

private:
    uint32_t m_state;
};

// Damages bytes of an image between two offsets: single bytes, 16-bit
// counts and 32-bit offsets set to values near the edges.
void Damage(std::vector<uint8_t> &image, uint32_t nFrom, uint32_t nTo, TrialRandom &random)
{
    static const uint32_t words[] = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFF0u, 0x80000010u, 0x10000u};
    const uint32_t nChanges = 1 + random.Below(3);
    for (uint32_t c = 0; c < nChanges; ++c) {
        // The range must be at least 4 bytes long, or the subtraction wraps. The largest start is
        // nTo - 5, so even a 4-byte write ends before nTo. The rounding below moves writes
        // downwards, so nFrom should be a multiple of 4 to keep them from falling before the
        // range.
        const uint32_t at = nFrom + random.Below(nTo - nFrom - 4);
        switch (random.Below(4)) {
        case 0:
            image[at] = static_cast<uint8_t>(random.Next());
            break;
        case 1:
            // Half of these writes use the largest count, the rest a small one from 0 to 63 that
            // may pass a bounds check and yet disagree with the real table.
            PutU16(image, at & ~1u, random.Below(2) ? 0xFFFF : random.Below(64));
            break;
        case 2:
            PutU32(image, at & ~3u, words[random.Below(sizeof(words) / sizeof(words[0]))]);
            break;
        default:
            // Produces offsets below 0x2000, with or without the directory bit. Such values often
            // look plausible, so they get past simple range checks and test links between the
            // wrong kinds of record.
            PutU32(image, at & ~3u, (random.Below(2) ? 0x80000000u : 0) | random.Below(0x2000));
            break;
        }
    }
}

// Runs every operation over a damaged image; each result must be null or
// one of the messages, and reads must stay inside the resource.
void Exercise(std::vector<uint8_t> &image, const std::vector<Resource> &resources)
{
    NMemoryFile file;
    file.Attach(image.data(), static_cast<uint32_t>(image.size()));
    RecordingImage head;
    // A failure of the head-only open does not end the trial, since the whole-image open below
    // checks different things and must run as well.
    const char *result = head.OpenPEImageFile(&file);
    if (result != nullptr) {
        EXPECT_TRUE(IsKnownMessage(result)) << result;
    } else {
        for (const Resource &r : resources) {
            // Characters are narrowed one by one, which keeps ASCII names intact and garbles
            // others. That is enough here, because a lookup that fails with a known message is an
            // accepted outcome.
            std::string type(r.type.name.begin(), r.type.name.end());
            std::string name(r.name.name.begin(), r.name.name.end());
            const char *pszType = r.type.name.empty() ? Id(r.type.id) : type.c_str();
            const char *pszName = r.name.name.empty() ? Id(r.name.id) : name.c_str();
            // Language 0 takes the first entry and the resource's own language searches for a
            // match, so both ways through the language table are tried.
            for (uint16_t language : {static_cast<uint16_t>(0), r.language}) {
                result = head.OpenResource(pszType, pszName, language);
                if (result != nullptr) {
                    EXPECT_TRUE(IsKnownMessage(result)) << result;
                    continue;
                }
                const uint32_t nLength = head.GetLength();
                // Added in 64 bits, so an oversized offset and length cannot wrap round and appear
                // to fit.
                EXPECT_LE(static_cast<uint64_t>(head.ResourceOffset()) + nLength, image.size());
                // The contents are not compared, because damage may have redirected the entry to
                // other bytes. Only the limits must hold, also for a length of 0.
                EXPECT_LE(ReadRest(head).size(), nLength);
                EXPECT_LE(head.Seek(-1, NSLFileObject::FromEnd), nLength);
            }
        }
    }
    RecordingImage whole;
    result = whole.OpenPEImage(&file, false);
    if (result != nullptr) {
        EXPECT_TRUE(IsKnownMessage(result)) << result;
        return;
    }
    // Walks once without a filter and once with a named type, so that the damaged strings are also
    // compared with a filter text.
    for (const char *pszType : {static_cast<const char *>(nullptr), "RT_RCDATA"}) {
        result = whole.EnumResources(pszType, nullptr, 0);
        if (result != nullptr) {
            EXPECT_TRUE(IsKnownMessage(result)) << result;
        }
    }
}

TEST(BuiltImage, RandomDamageGivesMessages)
{
    const std::vector<Resource> resources = SampleResources();
    const SectionLayout layout = BuildSection(resources);
    const std::vector<uint8_t> good = MakeImage(layout.bytes);
    TrialRandom random(0x1041u);
    for (int trial = 0; trial < 400; ++trial) {
        SCOPED_TRACE(trial);
        // A fresh copy for each trial keeps damage from piling up, so a failing trial depends only
        // on its own changes.
        std::vector<uint8_t> image = good;
        // The headers (trial by trial alternating with the directory) or the
        // resource directory up to the first datum.
        if (trial % 2 == 0)
            Damage(image, kNewHeader, kSectionTable + 80, random);
        else
            Damage(image, kResourceRaw, kResourceRaw + layout.firstDatum, random);
        Exercise(image, resources);
    }
}

TEST(OwnImageWhole, RandomDamageOfTheRealHead)
{
    // This executable's bytes, damaged in its headers and its resource
    // directory and restored after each trial.
    NRawFile file;
    ASSERT_EQ(0, file.Open(ThisExecutable().c_str(), 0x12));
    std::vector<uint8_t> image(file.GetLength());
    ASSERT_EQ(image.size(), file.Read(image.data(), static_cast<uint32_t>(image.size())));
    RecordingImage probe;
    NMemoryFile memory;
    memory.Attach(image.data(), static_cast<uint32_t>(image.size()));
    ASSERT_EQ(nullptr, probe.OpenPEImageFile(&memory));
    ASSERT_EQ(nullptr, probe.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0));
    // The undamaged image is opened once to learn where the archive's data begins; this serves as
    // the upper end of the directory range. It must happen before the first trial alters the
    // bytes.
    const uint32_t nDatum = probe.ResourceOffset();
    const uint32_t nNewHeader = GetU32(image, 60);
    probe.ClosePEImage();

    // The resource section's PointerToRawData: the archive's datum lies
    // past it, the directory between the two.
    uint32_t nDirectory = 0;
    const uint32_t nSections = image[nNewHeader + 6] | (image[nNewHeader + 7] << 8);
    // The section table follows the 4-byte signature, the 20-byte file header and the optional
    // header, whose size is the 16-bit value at +20. An optional header of 224 bytes, for example,
    // puts the table 248 bytes after the signature's start.
    const uint32_t nTable = nNewHeader + 24 + (image[nNewHeader + 20] | (image[nNewHeader + 21] << 8));
    for (uint32_t i = 0; i < nSections; ++i) {
        // Section names fill 8 bytes padded with zeros, and comparing all 8 keeps a longer name
        // that begins the same way from matching.
        if (std::memcmp(&image[nTable + 40 * i], ".rsrc\0\0\0", 8) == 0)
            nDirectory = GetU32(image, nTable + 40 * i + 20);
    }
    ASSERT_NE(0u, nDirectory);
    // Damage subtracts the start from the end, so a directory range in the wrong order would wrap
    // and write outside the image.
    ASSERT_LT(nDirectory, nDatum);

    // Only the keys and languages are used by Exercise, so the expected bytes are left empty.
    const std::vector<Resource> resources = {
        {S(u"RT_RCDATA"), S(u"IDR_ARCHIVE"), 1041, {}},
        {N(10), S(u"IDR_ARCHIVE"), 1041, {}},
    };
    const std::vector<uint8_t> good = image;
    TrialRandom random(0x5EED);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        if (trial % 2 == 0)
            Damage(image, nNewHeader, nTable + 40 * nSections, random);
        else
            Damage(image, nDirectory, nDatum, random);
        Exercise(image, resources);
        // Both ranges are restored whichever was damaged, so each trial starts from the original
        // bytes. Copying back just these ranges avoids copying the whole executable 200 times. Any
        // range added to the damage above has to be restored here as well.
        std::memcpy(&image[nNewHeader], &good[nNewHeader], nTable + 40 * nSections - nNewHeader);
        std::memcpy(&image[nDirectory], &good[nDirectory], nDatum - nDirectory);
    }
}

} // namespace
