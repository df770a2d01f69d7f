// The environment document's loader: the configuration root, the save
// directory, folders and their online files, archives (plain, to download,
// to copy, dynamic), the application name, the machine settings, the update
// settings and the launch requirements, and the dynamic environment
// document.
#include "win32/kovara/ksys_environment.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_fragment_file.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_url_opener.h"
#include "tests/support/codec/qorda_archive_support.h"
#include "tests/kovara/file_test_support.h"
#include "tests/support/test_isolation.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using CodecTest::ArchiveTree;
using CodecTest::Bytes;
using FileTestSupport::ScopedRouting;
using FileTestSupport::Text;
using KSystem::KEnvironment;
using KSystem::KFileOpener;
using KSystem::KString;
using KSystem::KXMLDocument;

namespace {

// Feeds small XML texts to the environment's loaders and compares the state they leave.
// KDocumentEnvironment is the tool for this: it exposes protected fields, points CURRENT at a
// folder of the test's own, and records the arguments of overridden calls before passing them to
// the base class. Load parses a whole document into the environment and runs the full loader,
// while LoadTag hands one element to one loader method. Folder creates a single level and returns
// no trailing backslash, so tests add one when joining names.
std::wstring Folder(const std::wstring &name)
{
    const std::wstring folder = nolvix_test::PrivateTempFolder() + name;
    ::CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

bool FolderExists(const std::wstring &path)
{
    const DWORD n = ::GetFileAttributesW(path.c_str());
    // The invalid value has all bits set, so the directory bit alone would be found in it as well;
    // it must be ruled out first.
    return n != INVALID_FILE_ATTRIBUTES && (n & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// An environment whose inner state the tests read, recording the archive
// records it is asked for and the sections it leaves to LoadOtherTag.
class KDocumentEnvironment : public KEnvironment
{
public:
    using KEnvironment::m_arrayDynamicArchives;
    using KEnvironment::m_docDownloaded;
    using KEnvironment::m_arrayOnlineFiles;
    using KEnvironment::m_bUpdateAutoCheck;
    using KEnvironment::m_bUpdateEnabled;
    using KEnvironment::m_bUpdateMandatory;
    using KEnvironment::m_bUpdateWithoutConfirmation;
    using KEnvironment::m_nApplicationVersion;
    using KEnvironment::m_nRequiredFeatures;
    using KEnvironment::m_nRequiredMemory;
    using KEnvironment::m_pDynamicRoot;
    using KEnvironment::m_strDynamicPath;
    using KEnvironment::m_strUpdateCommand;
    using KEnvironment::m_strUpdateURL;

    // The save directory falls back to the current directory: here a folder
    // of the test's own.
    explicit KDocumentEnvironment(const std::wstring &current) { SetEnvironmentString(L"CURRENT", current.c_str()); }

    // Loads the text as the environment document.
    int Load(const wchar_t *pwszText)
    {
        // A parse failure gives -1, which stays distinct from the 0 and 1 that the tests expect
        // from LoadEnvironment. The text goes into the environment's own document, so its nodes
        // stay alive after the call.
        if (GetDocument().ParseText(pwszText, nullptr) != 0)
            return -1;
        return LoadEnvironment(&GetDocument());
    }
    // Loads the first element of the text with the loader.
    int LoadTag(int (KEnvironment::*pfnLoad)(KXMLDocument *), const wchar_t *pwszElement)
    {
        // This document ends with the call, whereas the tests read the environment afterwards;
        // what a loader keeps must not point into it.
        KXMLDocument document;
        if (document.ParseText(pwszElement, nullptr) != 0)
            return -1;
        // Nodes that are not elements, such as text before the tag, are passed over. Without any
        // element the result is -1, so a test's ASSERT_EQ(0, ...) catches a mistyped fragment.
        for (uint32_t i = 0; i < document.GetChildCount(); ++i)
            if (document.GetChildAt(i)->GetNodeType() == KXMLDocument::nodeElement)
                return (this->*pfnLoad)(document.GetChildAt(i));
        return -1;
    }

    // The node is recorded first and then given to the base class, so recording does not change
    // the result. Anything that is not an element is noted as "#text".
    int LoadOtherTag(KXMLDocument *pNode) override
    {
        m_others.push_back(pNode->GetNodeType() == KXMLDocument::nodeElement ? Text(pNode->GetTag()) : L"#text");
        return KEnvironment::LoadOtherTag(pNode);
    }
    OnlineFile *AddDownloadArchive(const wchar_t *pwszId, const wchar_t *pwszDisplayName, const wchar_t *pwszPath,
                                   const wchar_t *pwszInformationURL, const wchar_t *pwszKey, bool fUpdatable,
                                   bool fEncrypt32) override
    {
        // Recorded as received, which shows whether the loader expanded a value before the call.
        // The two flags at the end read "u" or "-" for updatable, then "e" or "-" for enciphered.
        m_records.push_back(L"download(" + Text(pwszId) + L"," + Text(pwszDisplayName) + L"," + Text(pwszPath) + L"," +
                            Text(pwszInformationURL) + L"," + Text(pwszKey) + L"," + (fUpdatable ? L"u" : L"-") +
                            (fEncrypt32 ? L"e" : L"-") + L")");
        return KEnvironment::AddDownloadArchive(pwszId, pwszDisplayName, pwszPath, pwszInformationURL, pwszKey,
                                                fUpdatable, fEncrypt32);
    }
    OnlineFile *AddCopyArchive(const wchar_t *pwszId, const wchar_t *pwszDisplayName, const wchar_t *pwszPath,
                               const wchar_t *pwszSource, const wchar_t *pwszKey, uint32_t nCRC, uint64_t nSize,
                               bool fEncrypt32) override
    {
        // The checksum is written in decimal, so crc="ff" in a document shows up here as 255.
        m_records.push_back(L"copy(" + Text(pwszId) + L"," + Text(pwszDisplayName) + L"," + Text(pwszPath) + L"," +
                            Text(pwszSource) + L"," + Text(pwszKey) + L"," + std::to_wstring(nCRC) + L"," +
                            std::to_wstring(nSize) + (fEncrypt32 ? L",e" : L",-") + L")");
        return KEnvironment::AddCopyArchive(pwszId, pwszDisplayName, pwszPath, pwszSource, pwszKey, nCRC, nSize,
                                            fEncrypt32);
    }

    std::wstring SaveDirectory()
    {
        // The base path is known only to an offset opener; when the cast fails the text "(none)"
        // keeps the comparison from matching a real path.
        const KSystem::KOffsetFileOpener *pOpener = KSystem::TypedCast<KSystem::KOffsetFileOpener>(GetSaveDirOpener());
        if (pOpener == nullptr)
            return L"(none)";
        KString strBase;
        pOpener->GetBasePath(strBase);
        return Text(strBase);
    }
    // Lists the identifiers in the order of registration. An archive registered without one
    // appears as an empty string, so it still counts.
    std::vector<std::wstring> ArchiveIds()
    {
        std::vector<std::wstring> ids;
        for (unsigned int i = 0; i < GetArchiveCount(); ++i)
        {
            KString strId;
            GetArchiveIdAt(strId, i);
            ids.push_back(Text(strId));
        }
        return ids;
    }

    // Tags that the loader left to LoadOtherTag, in the order in which they arrived.
    std::vector<std::wstring> m_others;
    // One text per requested archive record, downloads and copies together, in call order.
    std::vector<std::wstring> m_records;
};

// Lists of several texts need an extra pair of parentheses inside the test macros, because the
// preprocessor splits arguments at commas within braces.
typedef std::vector<std::wstring> Texts;

// A small archive of the legacy format written to the path.
bool WriteArchive(const std::wstring &path)
{
    // The raw entry of 100 bytes reads back whether or not the archive element names the key "k".
    ArchiveTree tree;
    tree.files = {{"a.txt", QordaArchive::encodingRaw, 100, "k"}};
    return CodecTest::WriteDiskFile(path, CodecTest::BuildArchive(tree));
}

} // namespace

TEST(EnvironmentDocument, RootAndSectionsInDocumentOrder)
{
    const std::wstring current = Folder(L"doc_root");
    {
        // The script root wins over an earlier dorvane one; every other node
        // of the root goes to LoadOtherTag in document order.
        KDocumentEnvironment environment(current);
        EXPECT_EQ(0, environment.Load(L"<dorvane><display caption=\"old\"/></dorvane>"
                                      L"<script>x<module/><display caption=\"new\"/><Display caption=\"case\"/>"
                                      L"<fonts/></script>"));
        // GetApplicationName writes to a parameter, so the lambda turns it into a value usable
        // inside the macro.
        EXPECT_EQ(L"new", Text([&] {
                      KString strName;
                      environment.GetApplicationName(strName);
                      return strName;
                  }()));
        // Tag names are compared by case: the lower-case display is handled, while Display counts
        // as unknown. The leading x is the text node.
        EXPECT_EQ((Texts{L"#text", L"module", L"Display", L"fonts"}), environment.m_others);
    }
    {
        // Without either root nothing is loaded, not even the save directory.
        KDocumentEnvironment environment(current);
        // The result 1 means that no root was found; a null document below gives the same.
        EXPECT_EQ(1, environment.Load(L"<other><save_dir path=\"x\"/></other>"));
        EXPECT_EQ(nullptr, environment.GetSaveDirOpener());
        EXPECT_TRUE(environment.m_others.empty());
        EXPECT_EQ(1, environment.LoadEnvironment(nullptr));
    }
    {
        // A dorvane root alone is the root; its display without caption
        // empties the name.
        KDocumentEnvironment environment(current);
        // Sets a name beforehand, since otherwise an empty one would not show that the element had
        // cleared it.
        environment.SetApplicationName(L"before");
        EXPECT_EQ(0, environment.Load(L"<dorvane><display/></dorvane>"));
        KString strName;
        environment.GetApplicationName(strName);
        EXPECT_EQ(0u, strName.GetLength());
    }
}

TEST(EnvironmentDocument, SaveDirectory)
{
    const std::wstring current = Folder(L"doc_save");
    {
        // The second save_dir wins, with its accept_other_dir; the folder is
        // created.
        KDocumentEnvironment environment(current);
        const std::wstring first = current + L"\\first";
        const std::wstring second = current + L"\\second\\deep";
        // Makes $(SAVE) resolvable, so the test covers expansion in the path attribute too.
        environment.SetEnvironmentString(L"SAVE", second.c_str());
        const std::wstring document = L"<script><save_dir path=\"" + first +
                                      L"\" accept_other_dir=\"true\"/><save_dir path=\"$(SAVE)\"/></script>";
        EXPECT_EQ(0, environment.Load(document.c_str()));
        EXPECT_EQ(second, environment.SaveDirectory());
        // The first element had accept_other_dir set to true, but the second lacks it and so turns
        // it off again: the attributes of two elements are not merged.
        EXPECT_FALSE(environment.CanOpenAllFileForWriting());
        // Two levels, second and deep, did not exist before, so the loader creates parent folders
        // as well.
        EXPECT_TRUE(FolderExists(second));
    }
    {
        // Only "true" accepts other directories.
        for (const wchar_t *pwszValue : {L"true", L"TRUE", L"1", L""})
        {
            KDocumentEnvironment environment(current);
            const std::wstring document =
                L"<script><save_dir path=\"" + current + L"\" accept_other_dir=\"" + pwszValue + L"\"/></script>";
            environment.Load(document.c_str());
            // The comparison respects case, and "1" or an empty value counts as false.
            EXPECT_EQ(std::wstring(pwszValue) == L"true", environment.CanOpenAllFileForWriting()) << pwszValue;
        }
    }
    {
        // Without save_dir the current directory is the save directory, and
        // the list of downloaded files found there is not read.
        const std::string list = "<?xml version=\"1.0\"?>\n<downloaded><file path=\"a\" crc=\"1\"/></downloaded>\n";
        ::CreateDirectoryW((current + L"\\cur").c_str(), nullptr);
        ASSERT_TRUE(CodecTest::WriteDiskFile(current + L"\\cur\\downloaded.xml", Bytes(list.begin(), list.end())));
        KDocumentEnvironment environment(current + L"\\cur");
        EXPECT_EQ(0, environment.Load(L"<script/>"));
        EXPECT_EQ(current + L"\\cur", environment.SaveDirectory());
        EXPECT_TRUE(environment.m_docDownloaded.IsEmpty());
        // The fallback directory is created too when it is absent, again with its parent. This
        // document uses the other root tag.
        KDocumentEnvironment created(current + L"\\new\\cur");
        EXPECT_EQ(0, created.Load(L"<dorvane/>"));
        EXPECT_TRUE(FolderExists(current + L"\\new\\cur"));
    }
}

// Loads one vm element at a time into a new environment. An absent attribute leaves its default,
// while one that is present replaces it if the value is usable.
TEST(EnvironmentDocument, MachineSettings)
{
    const std::wstring current = Folder(L"doc_vm");
    // Every feature bit set: the default, which is also kept when the compiler is disabled.
    const uint64_t all = ~(uint64_t)0;
    const struct
    {
        const wchar_t *pwszElement;
        // True when jit_compiler is absent, but once written only "true" enables it; "yes" and an
        // empty value both disable it.
        bool fJIT;
        // False when absent, and "True" with a capital does not enable it either.
        bool fBoundary;
        // Words in x86 are matched without regard to case and split at spaces and tabs. "MMX sse"
        // gives 0x2 | 0x8 = 0xA. The list with sse2 and SSE3 gives 0x3A, which includes that 0xA
        // although neither word is named. An empty attribute gives 0, not the default.
        uint64_t nFeatures;
        // Taken as written, without scaling: 100 stays 100.
        int nMaxHeapBlock;
        // In bytes, while the attribute counts units of 1024: 128 becomes 131072. The default
        // 64512 is 63 such units.
        int nHeapSize;
        // Scaled like the heap size, so 8 becomes 8192. The value -3000000 would fit an int by
        // itself, but multiplied by 1024 it is -3072000000, below the smallest int, and the
        // default stays.
        int nStackSize;
    } cases[] = {
        {L"<vm/>", true, false, all, 8192, 64512, 4096},
        {L"<vm jit_compiler=\"true\" jit_boundary=\"true\" max_heap_block=\"100\" heap_size=\"128\" "
         L"init_stack_size=\"8\"/>",
         true, true, all, 100, 131072, 8192},
        {L"<vm x86=\"MMX sse\"/>", true, false, 0xA, 8192, 64512, 4096},
        {L"<vm x86=\" sse2\tSSE3  486 other\"/>", true, false, 0x3A, 8192, 64512, 4096},
        {L"<vm x86=\"ALL\"/>", true, false, all, 8192, 64512, 4096},
        {L"<vm x86=\"\"/>", true, false, 0, 8192, 64512, 4096},
        // A disabled compiler keeps the features, whatever x86 says.
        {L"<vm jit_compiler=\"yes\" x86=\"mmx\"/>", false, false, all, 8192, 64512, 4096},
        {L"<vm jit_compiler=\"\" jit_boundary=\"True\"/>", false, false, all, 8192, 64512, 4096},
        // Values that are not numbers, or that do not fit, keep the default.
        {L"<vm max_heap_block=\"many\" heap_size=\"99999999999\" init_stack_size=\"-3000000\"/>", true, false, all,
         8192, 64512, 4096},
    };
    for (const auto &c : cases)
    {
        // A new environment for each case, because settings accumulate across vm elements, as the
        // end of this test shows.
        KDocumentEnvironment environment(current);
        ASSERT_EQ(0, environment.LoadTag(&KEnvironment::LoadVMTag, c.pwszElement)) << Text(c.pwszElement);
        EXPECT_EQ(c.fJIT, environment.IsEnabledKovara2JITCompiler()) << Text(c.pwszElement);
        EXPECT_EQ(c.fBoundary, environment.IsEnabledKovara2JITBoundary()) << Text(c.pwszElement);
        EXPECT_EQ(c.nFeatures, environment.GetJITProcessorFeatures()) << Text(c.pwszElement);
        EXPECT_EQ(c.nMaxHeapBlock, environment.GetMaxHeapBlock()) << Text(c.pwszElement);
        EXPECT_EQ(c.nHeapSize, environment.GetHeapSize()) << Text(c.pwszElement);
        EXPECT_EQ(c.nStackSize, environment.GetInitStackSize()) << Text(c.pwszElement);
    }
    // The features set by one vm element stay when a later one disables the
    // compiler; defaults are the values then current.
    KDocumentEnvironment environment(current);
    environment.LoadTag(&KEnvironment::LoadVMTag, L"<vm x86=\"mmx\" max_heap_block=\"50\" heap_size=\"10\"/>");
    environment.LoadTag(&KEnvironment::LoadVMTag, L"<vm jit_compiler=\"false\" x86=\"sse3\"/>");
    // Only mmx of the first element counts; sse3 in the second is not applied because that element
    // disables the compiler.
    EXPECT_EQ(0x2u, environment.GetJITProcessorFeatures());
    EXPECT_EQ(50, environment.GetMaxHeapBlock());
    // The 10 units of 1024 bytes from the first element remain, since the second one does not
    // mention the heap.
    EXPECT_EQ(10240, environment.GetHeapSize());
}

TEST(EnvironmentDocument, UpdateAndRequirements)
{
    const std::wstring current = Folder(L"doc_update");
    {
        // The command gets the version and the unexpanded URL, then both are
        // expanded.
        KDocumentEnvironment environment(current);
        environment.SetEnvironmentString(L"TOOL", L"C:\\tools");
        // The order matters for the expected text: %(url) inserts the address still holding
        // $(CURRENT), and the later expansion resolves it together with $(TOOL). %(version) is
        // replaced at both places.
        ASSERT_EQ(0, environment.LoadTag(&KEnvironment::LoadUpdateTag,
                                         L"<update version=\"12\" url=\"$(CURRENT)\\versions.xml\" "
                                         L"cmd=\"$(TOOL)\\up.exe -v %(version) -u %(url) %(version)\" "
                                         L"auto_check=\"true\" must_update=\"true\"/>"));
        EXPECT_TRUE(environment.m_bUpdateEnabled != 0);
        EXPECT_TRUE(environment.m_bUpdateAutoCheck != 0);
        // no_confirm is absent, and an absent flag reads as off.
        EXPECT_FALSE(environment.m_bUpdateWithoutConfirmation != 0);
        EXPECT_TRUE(environment.m_bUpdateMandatory != 0);
        EXPECT_EQ(12, environment.m_nApplicationVersion);
        EXPECT_EQ(current + L"\\versions.xml", Text(environment.m_strUpdateURL));
        EXPECT_EQ(L"C:\\tools\\up.exe -v 12 -u " + current + L"\\versions.xml 12", Text(environment.m_strUpdateCommand));
    }
    {
        // An empty URL disables updates but keeps the command.
        KDocumentEnvironment environment(current);
        environment.LoadTag(&KEnvironment::LoadUpdateTag,
                            L"<update version=\"-5000000000\" url=\"\" cmd=\"up %(version)\" no_confirm=\"true\"/>");
        EXPECT_FALSE(environment.m_bUpdateEnabled != 0);
        EXPECT_TRUE(environment.m_bUpdateWithoutConfirmation != 0);
        // -5000000000 lies outside the 32-bit range, so the version has to be held and printed in
        // 64 bits.
        EXPECT_EQ(-5000000000LL, environment.m_nApplicationVersion);
        EXPECT_EQ(L"up -5000000000", Text(environment.m_strUpdateCommand));
    }
    const struct
    {
        const wchar_t *pwszElement;
        // The number 4294967297 is 2^32 + 1; its low 32 bits are kept, which leaves 1. This
        // differs from the vm element, where a value that does not fit keeps the default.
        uint32_t nMemory;
        // Words match regardless of case. The bits are numbered apart from those of the x86
        // attribute: mmx is 0x2 there, but 0x50 does not contain 0x2 although mmx is listed.
        int32_t nFeatures;
    } cases[] = {
        {L"<requirement/>", 0, 0},
        {L"<requirement memory=\"512\" cpu_features=\"Float SIMD128 mmx\"/>", 512, 0x50},
        {L"<requirement cpu_features=\"saturation simd64\"/>", 0, 0x22},
        {L"<requirement memory=\"4294967297\" cpu_features=\"\"/>", 1, 0},
    };
    for (const auto &c : cases)
    {
        // Required memory and features start at 0, so a new environment shows exactly what one
        // element sets.
        KDocumentEnvironment environment(current);
        ASSERT_EQ(0, environment.LoadTag(&KEnvironment::LoadRequirementTag, c.pwszElement));
        EXPECT_EQ(c.nMemory, environment.m_nRequiredMemory) << Text(c.pwszElement);
        EXPECT_EQ(c.nFeatures, environment.m_nRequiredFeatures) << Text(c.pwszElement);
    }
}

TEST(EnvironmentDocument, FoldersAndTheirOnlineFiles)
{
    const std::wstring current = Folder(L"doc_files");
    // The parent folder has to exist already, because CreateDirectoryW makes just the last level;
    // the order of these two calls is therefore fixed.
    const std::wstring data = Folder(L"doc_files\\data");
    KDocumentEnvironment environment(current);
    environment.SetEnvironmentString(L"DATA", data.c_str());
    environment.SetEnvironmentString(L"SRC", L"http://example.invalid/files");
    const std::wstring document = L"<script><save_dir path=\"" + current +
                                  L"\"/>"
                                  L"<file path=\"$(DATA)\" id=\"data\">"
                                  L"<file path=\"$(SRC)/a.bin\" display_name=\"A\" crc=\"DEADbeef\" size=\"1048575\"/>"
                                  L"<other/>"
                                  L"<file path=\"C:\\media\\b.ogg\"/>"
                                  L"</file>"
                                  L"<file path=\"$(DATA)\" fragment=\"true\" fragment_cache=\"3\"/>"
                                  L"</script>";
    ASSERT_EQ(0, environment.Load(document.c_str()));
    // Both folder elements register an opener although they name the same path; the one without an
    // id is listed with an empty text.
    EXPECT_EQ((Texts{L"data", L""}), environment.ArchiveIds());
    // fragment="true" selects the opener that joins fragment files instead of a plain directory
    // opener.
    EXPECT_NE(nullptr, KSystem::TypedCast<KSystem::KFragmentFileOpener>(environment.GetArchiveAt(1)));
    EXPECT_TRUE(environment.HasOnlineFiles());
    // Only the nested file elements become online files; the element named other between them is
    // skipped.
    ASSERT_EQ(2u, environment.m_arrayOnlineFiles.GetLength());
    const KEnvironment::OnlineFile *pFirst = environment.m_arrayOnlineFiles.GetAt(0);
    // The id comes from the enclosing folder element, as the nested one has none of its own.
    EXPECT_EQ(L"data", Text(pFirst->m_strId));
    EXPECT_EQ(L"http://example.invalid/files/a.bin", Text(pFirst->m_strSource));
    // The local path is the folder plus the last part of the source. The cut works after a slash,
    // as here, and after a backslash, as for b.ogg below.
    EXPECT_EQ(data + L"\\a.bin", Text(pFirst->m_strLocalPath));
    EXPECT_EQ(L"A", Text(pFirst->m_strDisplayName));
    // The crc attribute is read as hexadecimal in either case, whereas size is decimal.
    EXPECT_EQ(0xDEADBEEFu, pFirst->m_nCRC);
    EXPECT_EQ(1048575u, pFirst->m_nSize);
    // One sum checks six fields at once: a plain file of a folder has none of the archive,
    // dynamic, update or cipher marks and is not yet ready.
    EXPECT_EQ(0, pFirst->m_bKind + pFirst->m_bArchive + pFirst->m_bDynamic + pFirst->m_bUpdatable +
                     pFirst->m_bEncrypt32 + pFirst->m_bReady);
    const KEnvironment::OnlineFile *pSecond = environment.m_arrayOnlineFiles.GetAt(1);
    EXPECT_EQ(data + L"\\b.ogg", Text(pSecond->m_strLocalPath));
    // Without the attributes, checksum and size are 0 and the record is still added.
    EXPECT_EQ(0u, pSecond->m_nCRC);
    EXPECT_EQ(0u, pSecond->m_nSize);
}

TEST(EnvironmentDocument, ArchivesOpenedOrLeftToOnlineFiles)
{
    const std::wstring current = Folder(L"doc_archives");
    ASSERT_TRUE(WriteArchive(current + L"\\one.arc"));
    // No default environment or second route is given here; the archives are found by their
    // expanded full paths.
    ScopedRouting routing(nullptr, nullptr);
    KDocumentEnvironment environment(current);
    const std::wstring document =
        L"<script><save_dir path=\"" + current +
        L"\"/>"
        L"<archive path=\"$(CURRENT)\\one.arc\" id=\"one\" key=\"k\"/>"
        L"<archive path=\"$(CURRENT)\\missing.arc\" id=\"missing\"/>"
        // Present though empty, download makes a downloadable archive.
        L"<archive path=\"$(CURRENT)\\d.arc\" id=\"d\" key=\"dk\" download=\"\" display_name=\"D\" "
        L"updatable=\"true\" encrypt32=\"true\"/>"
        L"<archive path=\"c.arc\" id=\"c\"><file path=\"$(SRC)\\c.arc\" display_name=\"C\" crc=\"ff\" "
        L"size=\"77\"/><file path=\"ignored\"/></archive>"
        // A dynamic archive opens only once its local copy is complete.
        L"<archive path=\"$(CURRENT)\\dyn.arc\" id=\"dyn\" load_dynamic=\"true\" download=\"http://x/info.xml\"/>"
        // Without an id an archive is never dynamic.
        L"<archive path=\"$(CURRENT)\\one.arc\" load_dynamic=\"true\"/>"
        L"</script>";
    ASSERT_EQ(0, environment.Load(document.c_str()));
    // Of six archive elements two are registered: "one" and the last, which opens the same file
    // without an id. The absent file is dropped without failing the load, and the others wait for
    // an online copy.
    EXPECT_EQ((Texts{L"one", L""}), environment.ArchiveIds());
    // The path of d is expanded, whereas the source of c arrives with $(SRC) still in it. The
    // second nested file of c adds no record, and dyn does not reach either call despite its
    // download attribute.
    EXPECT_EQ((Texts{L"download(d,D," + current + L"\\d.arc,,dk,ue)", L"copy(c,C,c.arc,$(SRC)\\c.arc,,255,77,-)"}),
              environment.m_records);
    // At most one entry is accepted, since dyn is the only dynamic element that has an id.
    EXPECT_LE(environment.m_arrayDynamicArchives.GetLength(), 1u);
    // The registered archive reads.
    KSystem::KFileInterface *pFile = environment.OpenFile(L"a.txt", KEnvironment::openForReading);
    ASSERT_NE(nullptr, pFile);
    EXPECT_EQ(100u, pFile->GetLength());
    delete pFile;
}

TEST(EnvironmentDocument, DynamicEnvironmentDocument)
{
    const std::wstring current = Folder(L"doc_dynamic");
    ASSERT_TRUE(WriteArchive(current + L"\\d1.arc"));
    ASSERT_TRUE(WriteArchive(current + L"\\d2.arc"));
    // The paths inside this document contain $(CURRENT), so finding d1 and d2 shows that they are
    // expanded, in contrast to the dynamic_env attribute itself.
    const std::string dynamic = "<?xml version=\"1.0\"?>\n<dorvane><archive path=\"$(CURRENT)\\d1.arc\" id=\"d1\"/>"
                                "<fonts/><archive path=\"$(CURRENT)\\d2.arc\" id=\"d2\"/></dorvane>\n";
    ASSERT_TRUE(CodecTest::WriteDiskFile(current + L"\\dynamic.xml", Bytes(dynamic.begin(), dynamic.end())));
    // Well-formed, but rooted in script. The dynamic document accepts dorvane alone, so its
    // archive must not appear.
    const std::string other = "<?xml version=\"1.0\"?>\n<script><archive path=\"$(CURRENT)\\d1.arc\"/></script>\n";
    ASSERT_TRUE(CodecTest::WriteDiskFile(current + L"\\other.xml", Bytes(other.begin(), other.end())));
    // Ends in the middle of a tag and contains a byte that is not valid UTF-8, so parsing cannot
    // succeed.
    ASSERT_TRUE(CodecTest::WriteDiskFile(current + L"\\damaged.xml", Bytes{'<', 'd', 'o', 'r', 'v', 0xFF, '<'}));
    ScopedRouting routing(nullptr, nullptr);
    const struct
    {
        const wchar_t *pwszName;
        Texts ids;
    } cases[] = {
        {L"dynamic.xml", {L"d1", L"d2"}},
        {L"other.xml", {}},
        {L"missing.xml", {}},
        {L"damaged.xml", {}},
    };
    for (const auto &c : cases)
    {
        KDocumentEnvironment environment(current);
        const std::wstring document = L"<script dynamic_env=\"" + current + L"\\" + c.pwszName + L"\"><save_dir path=\"" +
                                      current + L"\"/></script>";
        // The load reports 0 in all four cases: a dynamic document that cannot be used does not
        // fail the main one.
        ASSERT_EQ(0, environment.Load(document.c_str())) << Text(c.pwszName);
        EXPECT_EQ(c.ids, environment.ArchiveIds()) << Text(c.pwszName);
        // A root exists even when the file is absent, damaged or has the other root, and its tag
        // is still dorvane, so code working on it finds a node in each case.
        ASSERT_NE(nullptr, environment.m_pDynamicRoot) << Text(c.pwszName);
        EXPECT_EQ(L"dorvane", Text(environment.m_pDynamicRoot->GetTag()));
        // Sections of the dynamic document that are not known also go to LoadOtherTag, here fonts.
        EXPECT_EQ(c.ids.empty() ? Texts{} : Texts{L"fonts"}, environment.m_others) << Text(c.pwszName);
        // The environment stays usable.
        EXPECT_EQ(current, environment.SaveDirectory());
    }
    // The path is taken as written, without expansion.
    KDocumentEnvironment environment(current);
    environment.Load(L"<script dynamic_env=\"$(CURRENT)\\dynamic.xml\"/>");
    // With the text unexpanded the path names no file, so no archive is registered, although
    // dynamic.xml exists in the folder.
    EXPECT_EQ(L"$(CURRENT)\\dynamic.xml", Text(environment.m_strDynamicPath));
    EXPECT_TRUE(environment.ArchiveIds().empty());
}

TEST(EnvironmentDocument, ReadEnvironmentFileLoadsWhateverWasRead)
{
    const std::wstring current = Folder(L"doc_read");
    KDocumentEnvironment environment(current);
    // A null file gives 1, the same result as a document without a root.
    EXPECT_EQ(1, environment.ReadEnvironmentFile(nullptr, nullptr));
    std::string good = "<?xml version=\"1.0\"?>\n<script><display caption=\"Game\"/></script>\n";
    KSystem::KMemoryReferenceFile file;
    // The file is given a pointer into good, which is declared first and therefore outlives it.
    file.AttachMemory(good.data(), (uint32_t)good.size());
    EXPECT_EQ(0, environment.ReadEnvironmentFile(&file, nullptr));
    KString strName;
    environment.GetApplicationName(strName);
    EXPECT_EQ(L"Game", Text(strName));
    KString strValue;
    // After the read, attributes of the document can also be asked for as environment strings,
    // with the element names joined by backslashes.
    EXPECT_TRUE(environment.GetEnvironmentString(strValue, L"script\\display\\caption"));
    // A document that is not XML is reported; the environment stays usable.
    std::string bad = "not < xml & at all";
    KSystem::KMemoryReferenceFile badFile;
    badFile.AttachMemory(bad.data(), (uint32_t)bad.size());
    // A second environment, because the first already has the save directory and name of the good
    // document.
    KDocumentEnvironment other(current);
    EXPECT_NE(0, other.ReadEnvironmentFile(&badFile, nullptr));
    // No root was found in the damaged text, so not even the fallback save directory was set up.
    EXPECT_EQ(nullptr, other.GetSaveDirOpener());
}
