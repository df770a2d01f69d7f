// Archive list: the XML form read and written through the description tree
// (round trip, keywords, skipped elements, replacement, failures that keep
// the list) and walking the directories (enter, leave, paths).
#include "codec/qorda_archive_list.h"

#include "base/ndescription.h"
#include "base/system/nsl_file_object.h"
#include "codec/qorda_archive.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Text(const NString &s)
{
    const char *p = s;
    return p != nullptr ? std::string(p, s.GetLength()) : std::string();
}

// A one-line picture of a directory tree: D(name){...} for directories,
// F(name,encoding,password) for files.
std::string Dump(const QordaArchiveList::NDirectory &directory)
{
    std::string out;
    for (uint32_t i = 0; i < directory.GetSize(); ++i) {
        const QordaArchiveList::NFileEntry *pEntry = directory.GetAt(i);
        if (pEntry->IsDirectory()) {
            EXPECT_EQ(pEntry->m_pSubDirectory->GetParent(), &directory);
            out += "D(" + Text(pEntry->m_Name) + "){" + Dump(*pEntry->m_pSubDirectory) + "}";
        } else {
            char code[16];
            snprintf(code, sizeof code, "%08X", pEntry->m_nEncoding);
            out += "F(" + Text(pEntry->m_Name) + "," + code + "," + Text(pEntry->m_Password) + ")";
        }
    }
    return out;
}

std::string Save(QordaArchiveList &list)
{
    NMemoryFile file;
    EXPECT_EQ(file.Create(0), 0);
    EXPECT_EQ(list.SaveDescription(&file), 0);
    std::string bytes(file.GetLength(), '\0');
    file.Seek(0, NSLFileObject::FromBegin);
    if (!bytes.empty())
        file.Read(&bytes[0], static_cast<uint32_t>(bytes.size()));
    return bytes;
}

NSLResult Load(QordaArchiveList &list, const std::string &bytes)
{
    NMemoryFile file;
    file.Attach(const_cast<char *>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    return list.LoadDescription(&file);
}

// a (dir) { b (dir) { deep.bin }, x.txt }, 日本語.txt, top.dat
void BuildSample(QordaArchiveList &list)
{
    ASSERT_EQ(list.AppendDirectory("a"), 0);
    ASSERT_EQ(list.AppendFile("日本語.txt", QordaArchive::encodingQordaCrypt32, "パス"), 0);
    ASSERT_EQ(list.AppendFile("top.dat", QordaArchive::encodingRaw, ""), 0);
    ASSERT_EQ(list.EnterDirectory("A"), 0);
    ASSERT_EQ(list.AppendDirectory("b"), 0);
    ASSERT_EQ(list.AppendFile("x.txt", QordaArchive::encodingBshfCrypt, nullptr), 0);
    ASSERT_EQ(list.EnterDirectory("b"), 0);
    ASSERT_EQ(list.AppendFile("deep.bin", QordaArchive::encodingQordaCode, nullptr), 0);
    list.GoToPath("");
}

TEST(ArchiveListTest, RoundTripThroughXml)
{
    QordaArchiveList list;
    BuildSample(list);
    // Every encoding, markup characters in a name and a password, and a code
    // outside the keyword table.
    ASSERT_EQ(list.AppendFile("_<&\">'.txt", QordaArchive::encodingCrypt32, "p&<\"w"), 0);
    ASSERT_EQ(list.AppendFile("q.c", QordaArchive::encodingQordaCrypt, "k"), 0);
    ASSERT_EQ(list.AppendFile("odd", 0x12345678, nullptr), 0);
    ASSERT_EQ(list.AppendDirectory("empty"), 0);
    const std::string before = Dump(list);

    const std::string xml = Save(list);
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"shift_jis\"?>\r\n", 0), 0u) << xml;
    // The Japanese name is stored as Shift-JIS bytes.
    EXPECT_NE(xml.find("日本語.txt"), std::string::npos);
    EXPECT_NE(xml.find("encoding=\"raw\""), std::string::npos);
    // No password attribute for an empty password, no encoding attribute for
    // an unknown code.
    size_t top = xml.find("top.dat");
    ASSERT_NE(top, std::string::npos);
    EXPECT_EQ(xml.substr(xml.rfind('<', top), xml.find('>', top) - xml.rfind('<', top)).find("password"),
              std::string::npos);
    size_t odd = xml.find("\"odd\"");
    ASSERT_NE(odd, std::string::npos);
    EXPECT_EQ(xml.substr(xml.rfind('<', odd), xml.find('>', odd) - xml.rfind('<', odd)).find("encoding"),
              std::string::npos);

    QordaArchiveList copy;
    ASSERT_EQ(Load(copy, xml), 0);
    std::string expected = before;
    // The unknown code reads back as raw.
    expected.replace(expected.find("12345678"), 8, "00000000");
    EXPECT_EQ(Dump(copy), expected);
    EXPECT_EQ(copy.GetCurrentDirectory(), &copy);
    // Saving the copy gives the same document, the unknown code now raw.
    std::string resaved = xml;
    const std::string oddElement = "<file name=\"odd\"/>";
    resaved.replace(resaved.find(oddElement), oddElement.size(), "<file encoding=\"raw\" name=\"odd\"/>");
    EXPECT_EQ(Save(copy), resaved);
}

TEST(ArchiveListTest, ReadsKeywordsAndSkipsOtherElements)
{
    const std::string xml = "<?xml version=\"1.0\" encoding=\"shift_jis\"?>\r\n"
                            "<!-- list -->\r\n"
                            "<FILE name=\"a.bin\" encoding=\"QORDA_CRYPT32\" password=\"pw\"/>\r\n"
                            "<folder name=\"skipped\"><file name=\"inside\"/></folder>\r\n"
                            "<Directory name=\"d\">text<file name=\"n.txt\" encoding=\"Crypt32\"/>"
                            "<directory name=\"e\"/></Directory>\r\n"
                            "<file encoding=\"nonsense\"/>\r\n"
                            "<file name=\"plain\" encoding=\"\"/>\r\n";
    QordaArchiveList list;
    ASSERT_EQ(list.AppendFile("old", 0, nullptr), 0);
    ASSERT_EQ(list.AppendDirectory("olddir"), 0);
    ASSERT_EQ(list.EnterDirectory("olddir"), 0);
    ASSERT_EQ(Load(list, xml), 0);
    // The old entries are gone and the root is current again.
    EXPECT_EQ(list.GetCurrentDirectory(), &list);
    EXPECT_EQ(Dump(list), "F(a.bin,A0000010,pw)D(d){F(n.txt,20000000,)D(e){}}F(,00000000,)F(plain,00000000,)");
}

TEST(ArchiveListTest, FailedLoadKeepsTheList)
{
    QordaArchiveList list;
    BuildSample(list);
    const std::string before = Dump(list);
    const std::string xml = Save(list);

    // A syntax error, and a file that ends before its length says.
    EXPECT_NE(Load(list, "<file name=\"x\" encoding=\"raw\"/>\r\n<directory name=\"d\"><file name=\"y\" </"), 0);
    EXPECT_EQ(Dump(list), before);

    class ShortFile : public NMemoryFile
    {
    public:
        uint32_t Read(void *pBuffer, uint32_t nBytes) override
        {
            return NMemoryFile::Read(pBuffer, nBytes > 10 ? nBytes / 2 : nBytes);
        }
    } shortFile;
    shortFile.Attach(const_cast<char *>(xml.data()), static_cast<uint32_t>(xml.size()));
    EXPECT_EQ(list.LoadDescription(&shortFile), 1);
    EXPECT_EQ(Dump(list), before);
    EXPECT_NE(list.LoadDescription(nullptr), 0);
    EXPECT_NE(list.SaveDescription(nullptr), 0);

    // Reading starts at the file's current position.
    const std::string padded = "garbage<<<" + xml;
    NMemoryFile file;
    file.Attach(const_cast<char *>(padded.data()), static_cast<uint32_t>(padded.size()));
    file.Seek(10, NSLFileObject::FromBegin);
    QordaArchiveList other;
    ASSERT_EQ(other.LoadDescription(&file), 0);
    EXPECT_EQ(Dump(other), before);
}

TEST(ArchiveListTest, EnterLeaveAndPaths)
{
    QordaArchiveList list;
    BuildSample(list);
    NString path;
    list.CurrentPath(path);
    EXPECT_EQ(Text(path), "");

    // A file entry, a missing name and an empty name are not entered.
    EXPECT_EQ(list.EnterDirectory("TOP.DAT"), 1);
    EXPECT_EQ(list.EnterDirectory("zz"), 1);
    EXPECT_EQ(list.EnterDirectory(""), 1);
    EXPECT_EQ(list.GetCurrentDirectory(), &list);

    ASSERT_EQ(list.GoToPath("A\\B"), 0);
    list.CurrentPath(path);
    EXPECT_EQ(Text(path), "a\\b\\");
    EXPECT_EQ(Dump(*list.GetCurrentDirectory()), "F(deep.bin,80000010,)");
    EXPECT_EQ(list.LeaveDirectory(), 0);
    list.CurrentPath(path);
    EXPECT_EQ(Text(path), "a\\");
    EXPECT_EQ(list.LeaveDirectory(), 0);
    EXPECT_EQ(list.LeaveDirectory(), 0);
    EXPECT_EQ(list.GetCurrentDirectory(), &list);

    struct Case
    {
        const char *m_pszPath;
        NSLResult m_nResult;
        const char *m_pszReached;
    };
    const Case cases[] = {
        {"a\\missing\\", 1, "a\\"}, {"a\\b\\", 0, "a\\b\\"}, {"", 0, ""},
        {"a\\\\b", 1, "a\\"},       {"\\a", 1, ""},          {"a\\x.txt", 1, "a\\"},
    };
    for (const Case &c : cases) {
        list.GoToPath("a\\b");
        EXPECT_EQ(list.GoToPath(c.m_pszPath), c.m_nResult) << c.m_pszPath;
        list.CurrentPath(path);
        EXPECT_EQ(Text(path), c.m_pszReached) << c.m_pszPath;
    }

    // A name holding a double-byte character whose trail byte is a
    // backslash ("表" is 0x95 0x5C in Shift-JIS) is one component.
    list.GoToPath("");
    ASSERT_EQ(list.AppendDirectory("表"), 0);
    ASSERT_EQ(list.GoToPath("表\\"), 0);
    list.CurrentPath(path);
    EXPECT_EQ(Text(path), "表\\");
}

TEST(ArchiveListTest, KeywordTable)
{
    uint32_t code = 1;
    EXPECT_TRUE(QordaArchiveList::LookUpEncodingKeyword(L"Qorda_Code", &code));
    EXPECT_EQ(code, 0x80000010u);
    EXPECT_FALSE(QordaArchiveList::LookUpEncodingKeyword(L"qorda", &code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(QordaArchiveList::EncodingFromKeyword(nullptr), 0u);
    EXPECT_EQ(QordaArchiveList::EncodingFromKeyword(L"bshf_crypt"), 0x40000000u);
    EXPECT_STREQ(QordaArchiveList::KeywordOfEncoding(0xC0000010), L"qorda_crypt");
    EXPECT_EQ(QordaArchiveList::KeywordOfEncoding(0x10), nullptr);
}

TEST(ArchiveListTest, TooDeepAListIsRefusedOnSave)
{
    QordaArchiveList list;
    for (int i = 0; i < NDescription::kMaxNestingDepth + 2; ++i) {
        ASSERT_EQ(list.AppendDirectory("d"), 0);
        ASSERT_EQ(list.EnterDirectory("d"), 0);
    }
    NMemoryFile file;
    ASSERT_EQ(file.Create(0), 0);
    EXPECT_EQ(list.SaveDescription(&file), 1);
}

} // namespace
