// The install log: directory searches, adding files, reading and writing.
#include <gtest/gtest.h>

#include "base/nsl_text_encoding.h"
#include "base/nstream_buffer.h"
#include "base/system/nsl_file_object.h"
#include "patch/ninstall_log.h"
#include "tests/support/install_log_fixture.h"

#include <cstring>
#include <string>

namespace {

// Parses the text into the log; the reader's result.
NSLResult ParseLog(NInstallLog &log, const char *pszText)
{
    NStreamBuffer stream(pszText, static_cast<uint32_t>(std::strlen(pszText)));
    return log.ReadDescription(stream, NDescription::readAutomatic, NSL_ENCODING_UTF8);
}

// The log as written by WriteLog.
std::string WrittenLog(NInstallLog &log)
{
    NMemoryFile file;
    EXPECT_EQ(file.Create(0), NSL_RESULT_SUCCESS);
    EXPECT_EQ(log.WriteLog(&file), NSL_RESULT_SUCCESS);
    const uint32_t n = file.GetLength();
    std::string text(n, '\0');
    file.Seek(0, NSLFileObject::FromBegin);
    EXPECT_EQ(file.Read(text.data(), n), n);
    return text;
}

const char kLog[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<Setup>\r\n"
    "<created path=\"x\"/>\r\n"
    "<Directory path=\"D:\\Other\"/>\r\n"
    "<directory path=\"D:\\Game\">\r\n"
    "<file path=\"game.exe\"/>\r\n"
    "<directory path=\"data\"><directory path=\"bgm\"/></directory>\r\n"
    "</directory>\r\n"
    "<directory path=\"D:\\Game2\\\"/>\r\n"
    "</Setup>\r\n";

} // namespace

TEST(InstallLog, FindDirectoryByPath)
{
    NInstallLog log;
    ASSERT_EQ(ParseLog(log, kLog), NSL_RESULT_SUCCESS);

    struct Case
    {
        const wchar_t *pszPath;
        const wchar_t *pszFound; // the found element's path, or null
    };
    const Case cases[] = {
        {L"D:\\Game", L"D:\\Game"},
        {L"d:\\gAME", L"D:\\Game"},          // ASCII case folded
        {L"D:\\Game\\data", L"data"},       // nested element
        {L"D:\\GAME\\DATA\\bgm", L"bgm"},   // two levels down
        {L"D:\\Gamedata", nullptr},         // a prefix that does not end at "\"
        {L"D:\\Game\\dat", nullptr},
        {L"D:\\Game2", nullptr},            // the element's path ends with "\"
        {L"D:\\Game2\\\\", nullptr},
        {L"D:\\Other", nullptr},            // tag spelled in another case
        {L"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "path of " << std::wstring(c.pszPath).size() << " units");
        NDescription *pFound = log.FindDirectory(c.pszPath);
        if (c.pszFound == nullptr) {
            EXPECT_EQ(pFound, nullptr);
        } else {
            ASSERT_NE(pFound, nullptr);
            EXPECT_EQ(pFound->GetAttribute(L"path").Compare(c.pszFound), 0);
        }
    }
}

TEST(InstallLog, ElementPathEndingWithSeparatorLeadsBelowIt)
{
    NInstallLog log;
    ASSERT_EQ(ParseLog(log, "<?xml version=\"1.0\"?><setup><directory path=\"C:\\G\\\">"
                            "<directory path=\"sub\"/></directory></setup>"),
              NSL_RESULT_SUCCESS);
    NDescription *pFound = log.FindDirectory(L"C:\\G\\sub");
    ASSERT_NE(pFound, nullptr);
    EXPECT_EQ(pFound->GetAttribute(L"path").Compare(L"sub"), 0);
}

TEST(InstallLog, LogWithoutSetupHasNoDirectory)
{
    NInstallLog log;
    ASSERT_EQ(ParseLog(log, "<?xml version=\"1.0\"?><install><directory path=\"D:\\Game\"/></install>"), NSL_RESULT_SUCCESS);
    EXPECT_EQ(log.FindDirectory(L"D:\\Game"), nullptr);
}

TEST(InstallLog, AddFileAppendsOnlyNewNames)
{
    NInstallLog log;
    ASSERT_EQ(ParseLog(log, kLog), NSL_RESULT_SUCCESS);
    NDescription *pGame = log.FindDirectory(L"D:\\Game");
    ASSERT_NE(pGame, nullptr);
    const int32_t nBefore = pGame->GetContentCount();

    EXPECT_EQ(NInstallLog::AddFile(pGame, L"GAME.EXE"), NSL_RESULT_SUCCESS);
    EXPECT_EQ(pGame->GetContentCount(), nBefore);

    EXPECT_EQ(NInstallLog::AddFile(pGame, L"patch.dat"), NSL_RESULT_SUCCESS);
    ASSERT_EQ(pGame->GetContentCount(), nBefore + 1);
    NDescription *pLast = pGame->GetContentAt(nBefore);
    EXPECT_EQ(pLast->GetTag().Compare(L"file"), 0);
    EXPECT_EQ(pLast->GetAttribute(L"path").Compare(L"patch.dat"), 0);

    // A "File" element is not a file record: the name is added anew.
    NInstallLog other;
    ASSERT_EQ(ParseLog(other, "<?xml version=\"1.0\"?><setup><directory path=\"E:\\G\"><File path=\"a\"/></directory></setup>"),
              NSL_RESULT_SUCCESS);
    NDescription *pDirectory = other.FindDirectory(L"E:\\G");
    ASSERT_NE(pDirectory, nullptr);
    EXPECT_EQ(NInstallLog::AddFile(pDirectory, L"a"), NSL_RESULT_SUCCESS);
    EXPECT_EQ(pDirectory->GetContentCount(), 2);
}

TEST(InstallLog, WritesUtf8WithDeclarationAndReadsItBack)
{
    NInstallLog log;
    // "ゲーム" in UTF-8: a declaration without encoding means UTF-8.
    ASSERT_EQ(ParseLog(log, "<?xml version=\"1.0\"?><setup><directory path=\"D:\\\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0\"/></setup>"),
              NSL_RESULT_SUCCESS);
    NDescription *pDirectory = log.FindDirectory(L"D:\\ゲーム");
    ASSERT_NE(pDirectory, nullptr);
    ASSERT_EQ(NInstallLog::AddFile(pDirectory, L"データ.dat"), NSL_RESULT_SUCCESS);

    const std::string text = WrittenLog(log);
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF.dat"), std::string::npos) << text;

    NMemoryFile file;
    ASSERT_EQ(file.Attach(const_cast<char *>(text.data()), static_cast<uint32_t>(text.size())), NSL_RESULT_SUCCESS);
    NInstallLog again;
    ASSERT_EQ(again.ReadLog(&file), NSL_RESULT_SUCCESS);
    NDescription *pAgain = again.FindDirectory(L"D:\\ゲーム");
    ASSERT_NE(pAgain, nullptr);
    ASSERT_EQ(pAgain->GetContentCount(), 1);
    EXPECT_EQ(pAgain->GetContentAt(0)->GetAttribute(L"path").Compare(L"データ.dat"), 0);
}

TEST(InstallLog, ShiftJisDeclarationIsHonoured)
{
    // "ゲーム" in Shift-JIS.
    const char kText[] = "<?xml version=\"1.0\" encoding=\"shift_jis\"?>"
                         "<setup><directory path=\"D:\\\x83\x51\x81\x5B\x83\x80\"/></setup>";
    NInstallLog log;
    ASSERT_EQ(ParseLog(log, kText), NSL_RESULT_SUCCESS);
    EXPECT_NE(log.FindDirectory(L"D:\\ゲーム"), nullptr);
}

// A log the application shells' install-log manager wrote: every folder
// is found by this reader's own descent (a nested element's path relative
// to its parent's), each lists its files, and one folder's name that
// begins with another's is not taken for a folder below it.
TEST(InstallLog, ReadsTheLogTheShellsManagerWrites)
{
    NMemoryFile file;
    ASSERT_EQ(
        file.Attach(const_cast<char *>(InstallLogFixture::kWrittenLog), sizeof(InstallLogFixture::kWrittenLog) - 1),
        NSL_RESULT_SUCCESS);
    NInstallLog log;
    ASSERT_EQ(log.ReadLog(&file), NSL_RESULT_SUCCESS);
    for (const wchar_t *pszFolder : InstallLogFixture::kFolders) {
        const std::wstring folder(pszFolder);
        SCOPED_TRACE(testing::Message() << "folder of " << folder.size() << " units");
        NDescription *pFound = log.FindDirectory(pszFolder);
        ASSERT_NE(pFound, nullptr);
        const std::wstring last = folder.substr(folder.rfind(L'\\') + 1);
        // Its own path: the whole one directly below setup, else its last part.
        const NWideString attribute = pFound->GetAttribute(L"path");
        EXPECT_TRUE(attribute.Compare(pszFolder) == 0 || attribute.Compare(last.c_str()) == 0);
    }
    for (const wchar_t *pszFile : InstallLogFixture::kFiles) {
        const std::wstring path(pszFile);
        const size_t nSlash = path.rfind(L'\\');
        NDescription *pFolder = log.FindDirectory(path.substr(0, nSlash).c_str());
        ASSERT_NE(pFolder, nullptr);
        const int32_t nBefore = pFolder->GetContentCount();
        // Adding a listed name changes nothing: it is found.
        EXPECT_EQ(NInstallLog::AddFile(pFolder, path.substr(nSlash + 1).c_str()), NSL_RESULT_SUCCESS);
        EXPECT_EQ(pFolder->GetContentCount(), nBefore) << "file of " << path.size() << " units";
    }
    // C:\Games\AppX is a folder of its own, not one below C:\Games\App.
    NDescription *pApp = log.FindDirectory(L"C:\\Games\\App");
    NDescription *pAppX = log.FindDirectory(L"C:\\Games\\AppX");
    ASSERT_NE(pAppX, nullptr);
    EXPECT_EQ(pAppX->GetAttribute(L"path").Compare(L"C:\\Games\\AppX"), 0);
    EXPECT_EQ(NInstallLog::FindDirectoryIn(pApp, L"X"), nullptr);
}

TEST(InstallLog, ReadLogReportsBrokenText)
{
    // The end tag does not close the open element.
    const char kBroken[] = "<?xml version=\"1.0\"?><setup><directory path=\"D:\\Game\"></setup>";
    NMemoryFile file;
    ASSERT_EQ(file.Attach(const_cast<char *>(kBroken), sizeof(kBroken) - 1), NSL_RESULT_SUCCESS);
    NInstallLog log;
    EXPECT_NE(log.ReadLog(&file), NSL_RESULT_SUCCESS);
    EXPECT_NE(log.ReadLog(nullptr), NSL_RESULT_SUCCESS);
}

TEST(InstallLog, CompareStringNoCaseFoldsOnlyAsciiLetters)
{
    EXPECT_EQ(CompareStringNoCase(L"abc", L"ABC"), 0);
    EXPECT_EQ(CompareStringNoCase(nullptr, L""), 0);
    EXPECT_LT(CompareStringNoCase(L"ab", L"abc"), 0);
    EXPECT_GT(CompareStringNoCase(L"b", L"A"), 0);
    // Full-width letters are not folded.
    EXPECT_NE(CompareStringNoCase(L"\xFF41", L"\xFF21"), 0);
    // '_' (0x5F) against 'a' folded to 'A' (0x41).
    EXPECT_GT(CompareStringNoCase(L"_", L"a"), 0);
}

// The writer breaks the line before an attribute that would bring it to 80
// units less one per indentation level, and goes on with the indentation and
// a blank: these are the bytes the patch program writes back into a game's
// log.  Each pair of lines sits on both sides of the limit.
TEST(InstallLog, WrittenLogBreaksLongAttributesAtTheLimit)
{
    const std::string p43 = "C:\\Program_Files\\Fennory\\Game\\bin\\setup.exe";   // 43 bytes
    const std::string p44 = "C:\\Program_Files\\Fennory\\Game\\bin\\setup1.exe";  // 44 bytes
    const std::string f62 = "readme-" + std::string(51, 'x') + ".txt";            // 62 bytes
    const std::string f63 = "patch-" + std::string(53, 'c') + ".dat";             // 63 bytes
    NInstallLog log;
    const std::string in = "<?xml version=\"1.0\"?><setup><created date=\"2026-12-16\" path=\"" + p43 +
                           "\"/><removed date=\"2026-12-16\" path=\"" + p44 +
                           "\"/><directory path=\"D:\\Game\"><file path=\"" + f62 + "\"/></directory></setup>";
    ASSERT_EQ(ParseLog(log, in.c_str()), NSL_RESULT_SUCCESS);
    NDescription *pGame = log.FindDirectory(L"D:\\Game");
    ASSERT_NE(pGame, nullptr);
    ASSERT_EQ(NInstallLog::AddFile(pGame, NWideString(f63.c_str())), NSL_RESULT_SUCCESS);

    const std::string expected = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                                 "<setup>\r\n"
                                 "\t<created date=\"2026-12-16\" path=\"" + p43 + "\"/>\r\n"
                                 "\t<removed date=\"2026-12-16\"\r\n"
                                 "\t  path=\"" + p44 + "\"/>\r\n"
                                 "\t<directory path=\"D:\\Game\">\r\n"
                                 "\t\t<file path=\"" + f62 + "\"/>\r\n"
                                 "\t\t<file\r\n"
                                 "\t\t  path=\"" + f63 + "\"/>\r\n"
                                 "\t</directory>\r\n"
                                 "</setup>\r\n";
    EXPECT_EQ(WrittenLog(log), expected);
}
