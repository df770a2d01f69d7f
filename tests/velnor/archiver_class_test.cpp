// OrvFileArchiver: archives written from script read by the engine's own
// archive reader and archives of the codec read from script, byte for byte
// (raw, compressed and enciphered entries); the archive keeps its
// RandomAccessFile's file until it is closed, whatever order the script
// lets go in; the checks of this.
#include "snippet_fixture.h"

#include "base/nsl_win32.h"
#include "codec/kgl_archive_file.h"
#include "common/kovara/ksys_file_interface.h"
#include "tests/support/codec/qorda_archive_support.h"
#include "tests/support/test_isolation.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_native_object.h"

#include <algorithm>
#include <vector>

namespace VelnorTest {

namespace {

// Drives the archiver in two ways: through whole scripts, and through single member calls in which
// the test decides when each reference is dropped. What the archiver writes is read back by
// DescribeArchive, while archives made by the codec are read in script and compared through
// ByteHash. The lifetime tests drop the objects in chosen orders and then ask NobodyHasOpen
// whether a handle is left. Each test uses its own file names in the private temp folder and
// deletes its files at the end.
typedef std::vector<uint8_t> Bytes;

// The path doubled for a script's string literal.
std::wstring ScriptPath(const std::wstring &strPath)
{
    std::wstring str;
    for (wchar_t c : strPath)
    {
        str += c;
        // A single backslash would start an escape in the script's literal: C:\t must arrive there
        // as C:\\t.
        if (c == L'\\')
            str += c;
    }
    return str;
}

// The hash the scripts below compute over a byte sequence.
uint32_t ByteHash(const Bytes &bytes)
{
    uint32_t h = 0;
    // The mask keeps h below 2^24, so h * 31 + b stays under 2^31 and the script's int arithmetic
    // gives the same numbers. The bytes 1, 2 give 1 and then 33.
    for (uint8_t b : bytes)
        h = (h * 31 + b) & 0xFFFFFF;
    return h;
}

// True when nothing else has the file open: an exclusive open succeeds.
bool NobodyHasOpen(const std::wstring &strPath)
{
    // Share mode 0 makes the open fail while another handle to the file exists. OPEN_EXISTING
    // makes it fail for a missing file too, so true also means that the file is there.
    HANDLE h = ::CreateFileW(strPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    ::CloseHandle(h);
    return true;
}

// The archive's root entries as "name size attribute" lines and the bytes
// of each plain file, read with the engine's archive reader.
std::string DescribeArchive(const std::wstring &strPath, std::vector<Bytes> *pContents)
{
    KSystem::KFileInterface *pFile =
        KSystem::OpenFile(strPath.c_str(), KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead);
    // Failures come back as text in place of the listing, so they show up in the caller's
    // comparison.
    if (pFile == nullptr)
        return "<not opened>";
    Qorda::KGLArchiveFile archive;
    if (archive.Open(pFile, true, 0, nullptr) != 0)
        return "<not an archive>";
    std::string str;
    Qorda::KGLArchiveFile::Directory *pRoot = archive.GetCurrentDirectory();
    // Only the root is walked; entries inside subdirectories do not appear. Without a root the
    // text stays empty.
    for (uint32_t i = 0; pRoot != nullptr && i < pRoot->GetEntryCount(); i++)
    {
        const Qorda::KGLArchiveFile::ENTRY_INFO info = pRoot->GetEntryInfo(i);
        const Qorda::KGLArchiveFile::Directory::ENTRY *pEntry = pRoot->GetEntry(i);
        str += std::string(pEntry->pszName) + " " + std::to_string(info.nSize) + " " +
               std::to_string(info.dwAttribute) + "\n";
        // Directories add nothing to pContents, so its indices count the files and not the
        // entries: a file, a directory and a file give two items.
        if (info.IsDirectory() || pContents == nullptr)
            continue;
        Bytes bytes((size_t)info.nSize);
        KSystem::KString strName = pRoot->GetEntryName(i);
        KSystem::KFileInterface *pEntryFile = archive.OpenFile(
            strName.GetTerminatedText(), KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead);
        // A short read shrinks the vector to what was read. An entry that cannot be opened leaves
        // nSize zero bytes, which differ from the contents the tests expect.
        if (pEntryFile != nullptr && !bytes.empty())
            bytes.resize(pEntryFile->Read(bytes.data(), (uint32_t)bytes.size()));
        // The entry's file goes before the archive it was opened from is closed.
        delete pEntryFile;
        pContents->push_back(bytes);
    }
    archive.Close();
    return str;
}

class ArchiverClassTest : public SnippetFixture
{
protected:
    VNObject *Int(int64_t n) { return m_pContext->NewInteger(n, VNInteger::kindInt64); }
    // A new instance of the class constructed with the arguments (released).
    VNObject *Construct(const wchar_t *pwszClass, std::initializer_list<VNObject *> arguments)
    {
        // The instance is cloned from the class's prototype and then initialized by calling <init>
        // like any other member.
        VNObject *pObject = Find(pwszClass)->GetPrototypeInstance()->CloneDeep(m_pContext);
        Free(Call(pObject, L"<init>", arguments));
        // The arguments' references are used up here, so a caller that still needs one must add a
        // reference before passing it.
        for (VNObject *pValue : arguments)
            Free(pValue);
        return pObject;
    }
    // The member's text result ("(none)" without one); the arguments are
    // released.
    std::wstring CallText(VNObject *pThis, const wchar_t *pwszMember, std::initializer_list<VNObject *> arguments = {})
    {
        VNObject *pResult = Call(pThis, pwszMember, arguments);
        for (VNObject *pValue : arguments)
            Free(pValue);
        // The text is taken before the result is freed. A member that returns nothing gives
        // "(none)", which the tests expect from close and writeInt.
        const std::wstring str = pResult != nullptr ? TextOf(pResult) : L"(none)";
        Free(pResult);
        // Checked after each call, so an error is reported under the member that raised it and
        // does not surface at a later call.
        EXPECT_EQ(L"", TakePending()) << pwszMember;
        return str;
    }
    // A new archive file of the test with one plain entry "a.bin" of root,
    // left open for writing by the archiver.
    VNObject *CreateArchive(VNObject *pArchiver, VNObject *pFile)
    {
        VNObject *pInfo = m_pContext->NewInstanceByName(L"OrvFileArchiver.FileInfo");
        pInfo->SetStringMember(m_pContext, L"strFilename", L"a.bin");
        // The array's element class is taken from the FileInfo instance itself, so the two are
        // sure to match.
        VNObject *pRoot = m_pContext->NewArray(0x7FFFFFFF, pInfo->Dereference()->GetClass());
        pRoot->SetElementAt(m_pContext, 0, pInfo);
        // CallText releases its arguments, but the caller goes on using pFile; the comma
        // expression adds the reference that will be released. pRoot is not needed afterwards and
        // is handed over as it is.
        EXPECT_EQ(L"true", CallText(pArchiver, L"createArchive", {(pFile->AddRef(), pFile), pRoot}));
        // The same object comes back, so the call can be wrapped around Construct in one
        // expression.
        return pArchiver;
    }
};

} // namespace

TEST_F(ArchiverClassTest, AnArchiveBuiltInScriptReadsWithTheEngine)
{
    const std::wstring strPath = nolvix_test::PrivateTempFolder() + L"script_built.orv";
    ::DeleteFileW(strPath.c_str());
    // The root's entries are all named when the archive is created; each file's data is then
    // written between descendFile and ascendFile. The subdirectory gets its own entry list from
    // createDirectory, and its b.bin is listed without any data. The writer is closed before the
    // file it writes to.
    const std::wstring strScript = L"RandomAccessFile file = new RandomAccessFile(\"" + ScriptPath(strPath) +
                                   L"\", \"rw\");\n"
                                   L"var root = [new OrvFileArchiver.FileInfo(), new OrvFileArchiver.FileInfo(),\n"
                                   L"            new OrvFileArchiver.FileInfo()];\n"
                                   L"root[0].strFilename = \"a.txt\";\n"
                                   L"root[1].strFilename = \"sub\";\n"
                                   L"root[1].nAttribute = OrvFileArchiver.attrDirectory;\n"
                                   L"root[2].strFilename = \"z.bin\";\n"
                                   L"root[2].nEncodeType = OrvFileArchiver.encodeQorda;\n"
                                   L"OrvFileArchiver writer = new OrvFileArchiver();\n"
                                   L"writer.createArchive(file, root);\n"
                                   L"writer.descendFile(\"a.txt\");\n"
                                   L"writer.writeUTF(\"hello\");\n"
                                   L"writer.ascendFile();\n"
                                   L"writer.descendFile(\"z.bin\");\n"
                                   L"for (int i = 0; i < 300; i++) writer.writeByte(i % 7);\n"
                                   L"writer.ascendFile();\n"
                                   L"var inner = [new OrvFileArchiver.FileInfo()];\n"
                                   L"inner[0].strFilename = \"b.bin\";\n"
                                   L"writer.createDirectory(\"sub\", inner);\n"
                                   L"writer.ascendDirectory();\n"
                                   L"writer.close();\n"
                                   L"file.close();\n";
    RunScript(strScript.c_str());
    std::vector<Bytes> contents;
    // The 9 bytes of a.txt are a 4-byte length and five letters. The size of z.bin is its unpacked
    // 300 although it is stored with encodeQorda. The attributes are 0x1000000 for files and
    // 0x1000010 for the directory, a difference of one bit.
    EXPECT_EQ("a.txt 9 16777216\nsub 0 16777232\nz.bin 300 16777216\n", DescribeArchive(strPath, &contents));
    Bytes zBytes;
    for (int i = 0; i < 300; i++)
        zBytes.push_back((uint8_t)(i % 7));
    // writeUTF puts the length 5 in front, low byte first. There are two items for three entries,
    // because sub has no contents.
    const std::vector<Bytes> expected = {{5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'}, zBytes};
    EXPECT_EQ(expected, contents);
    // Windows refuses to delete a file while a handle that does not share deletion is open, so
    // this also notices a handle left behind.
    EXPECT_TRUE(::DeleteFileW(strPath.c_str()));
}

TEST_F(ArchiverClassTest, ArchivesOfTheCodecReadInScript)
{
    CodecTest::ArchiveTree tree;
    // One file for each way of storing an entry; the last field is the password, given only for
    // the enciphered one.
    tree.files = {{"raw.bin", QordaArchive::encodingRaw, 700, nullptr},
                  {"packed.bin", QordaArchive::encodingQordaCode, 5000, nullptr},
                  {"secret.bin", QordaArchive::encodingCrypt32, 900, "pw"}};
    tree.dirs = {{"d", {{"inner.bin", QordaArchive::encodingQordaCode, 1200, nullptr}}, {}}};
    const Bytes archive = CodecTest::BuildArchive(tree);
    // Stops the test here, since everything below needs the archive on disk.
    ASSERT_FALSE(archive.empty());
    const std::wstring strPath = nolvix_test::PrivateTempFolder() + L"codec_built.orv";
    ASSERT_TRUE(CodecTest::WriteDiskFile(strPath, archive));
    // The archiver is itself passed to hash as a RandomAccessFile: after descendFile it reads the
    // current entry. The wrong password comes first, so the right one must still work after a
    // refusal, with no ascendFile between them. The file in the subdirectory is reached by its
    // path through openFile, without descending.
    const std::wstring strScript =
        L"function hash(RandomAccessFile f, int n) {\n"
        L"    int h = 0;\n"
        L"    for (int i = 0; i < n; i++) h = (h * 31 + f.readUnsignedByte()) & 0xFFFFFF;\n"
        L"    return h;\n"
        L"}\n"
        L"RandomAccessFile file = new RandomAccessFile(\"" +
        ScriptPath(strPath) +
        L"\", \"r\");\n"
        L"OrvFileArchiver a = new OrvFileArchiver();\n"
        L"log(a.openArchive(file));\n"
        L"var names = [\"raw.bin\", \"packed.bin\"];\n"
        L"for (int i = 0; i < 2; i++) {\n"
        L"    String name = names[i];\n"
        L"    a.descendFile(name);\n"
        L"    log(name, a.getCurrentFileInfo().nBytes, hash(a, a.getCurrentFileInfo().nBytes));\n"
        L"    a.ascendFile();\n"
        L"}\n"
        L"log(a.descendFile(\"secret.bin\", \"wrong\"));\n"
        L"log(a.descendFile(\"secret.bin\", \"pw\"), hash(a, 900));\n"
        L"a.ascendFile();\n"
        L"RandomAccessFile inner = a.openFile(\"d/inner.bin\");\n"
        L"log(inner.length(), hash(inner, 1200));\n"
        L"a.close();\n"
        L"file.close();\n";
    auto Hash = [](const char *pszName, uint32_t nSize) {
        // The expected hash is worked out from the name and size alone, without reading the
        // archive. For the file in the subdirectory the bare name inner.bin is used, as in the
        // tree.
        return std::to_wstring(ByteHash(CodecTest::ArchiveContent(pszName, nSize)));
    };
    // Each log call gives one line with its values joined by a bar. The lengths are the unpacked
    // ones, also for packed.bin and inner.bin.
    EXPECT_EQ(L"true\nraw.bin|700|" + Hash("raw.bin", 700) + L"\npacked.bin|5000|" + Hash("packed.bin", 5000) +
                  L"\nfalse\ntrue|" + Hash("secret.bin", 900) + L"\n1200|" + Hash("inner.bin", 1200) + L"\n",
              RunScript(strScript.c_str()));
    EXPECT_TRUE(::DeleteFileW(strPath.c_str()));
}

// The RandomAccessFile is closed under an archive being written: the writes
// and the archive's close still reach the file, which then holds a whole
// archive; so does an archiver dropped without close.
TEST_F(ArchiverClassTest, AnArchiveOutlivesTheCloseOfItsFile)
{
    // The first round closes the archive explicitly; in the second, releasing the archiver has to
    // finish it.
    for (bool bCloseArchive : {true, false})
    {
        const std::wstring strPath =
            nolvix_test::PrivateTempFolder() + L"outlives_" + std::to_wstring(bCloseArchive) + L".orv";
        ::DeleteFileW(strPath.c_str());
        VNObject *pFile = Construct(L"RandomAccessFile", {Str(strPath.c_str()), Str(L"rw")});
        VNObject *pArchiver = CreateArchive(Construct(L"OrvFileArchiver", {}), pFile);
        EXPECT_EQ(L"(none)", CallText(pFile, L"close"));
        // From here on the test holds only the archiver, and no data has been written to the entry
        // yet.
        Free(pFile);
        EXPECT_EQ(L"true", CallText(pArchiver, L"descendFile", {Str(L"a.bin")}));
        // Stored low byte first, 0x64636261 becomes 61 62 63 64, the letters "abcd" expected
        // below.
        EXPECT_EQ(L"(none)", CallText(pArchiver, L"writeInt", {Int(0x64636261)}));
        EXPECT_EQ(L"true", CallText(pArchiver, L"ascendFile"));
        if (bCloseArchive)
        {
            EXPECT_EQ(L"(none)", CallText(pArchiver, L"close"));
        }
        // Must come before the archive is described: in the round without close, this is the last
        // point at which the archive can be completed.
        Free(pArchiver);
        std::vector<Bytes> contents;
        EXPECT_EQ("a.bin 4 16777216\n", DescribeArchive(strPath, &contents)) << bCloseArchive;
        EXPECT_EQ(std::vector<Bytes>{Bytes({'a', 'b', 'c', 'd'})}, contents);
        // The listing shows that the archive is whole; this shows that the file handle was let go
        // as well.
        EXPECT_TRUE(NobodyHasOpen(strPath));
        EXPECT_TRUE(::DeleteFileW(strPath.c_str()));
    }
}

// Every order of dropping the archiver, its RandomAccessFile and a file
// opened by path; each still works until it goes, and at the end nothing
// holds the archive file open.
TEST_F(ArchiverClassTest, EveryOrderOfDroppingLeavesNoFileOpen)
{
    const std::wstring strPath = nolvix_test::PrivateTempFolder() + L"drop_orders.orv";
    ::DeleteFileW(strPath.c_str());
    {
        // Builds the archive once; the rounds below open it with "r" and leave it unchanged.
        VNObject *pFile = Construct(L"RandomAccessFile", {Str(strPath.c_str()), Str(L"rw")});
        VNObject *pArchiver = CreateArchive(Construct(L"OrvFileArchiver", {}), pFile);
        CallText(pArchiver, L"descendFile", {Str(L"a.bin")});
        CallText(pArchiver, L"writeInt", {Int(0x64636261)});
        CallText(pArchiver, L"close");
        CallText(pFile, L"close");
        Free(pArchiver);
        Free(pFile);
    }
    // next_permutation visits all six orders only from the sorted one; after 2, 1, 0 it returns
    // false and ends the loop.
    int aOrder[] = {0, 1, 2};
    do
    {
        VNObject *pFile = Construct(L"RandomAccessFile", {Str(strPath.c_str()), Str(L"r")});
        VNObject *pArchiver = Construct(L"OrvFileArchiver", {});
        // The extra reference makes up for the one CallText releases, so pFile can be dropped
        // separately below.
        EXPECT_EQ(L"true", CallText(pArchiver, L"openArchive", {(pFile->AddRef(), pFile)}));
        VNObject *pEntry = Call(pArchiver, L"openFile", {Str(L"a.bin")});
        ASSERT_NE(nullptr, pEntry);
        // The positions are what aOrder refers to: 0 the archiver, 1 its file, 2 the entry opened
        // by path.
        VNObject *apObjects[] = {pArchiver, pFile, pEntry};
        for (int i = 0; i < 3; i++)
        {
            VNObject *pObject = apObjects[aOrder[i]];
            // The file is closed as well as released, which is the harder case for the two objects
            // that read through it.
            if (pObject == pFile)
                CallText(pFile, L"close");
            Free(pObject);
            // Marks the object as gone, so the checks below use only what is left. In the order 1,
            // 0, 2 the entry is read twice more: after the file is closed and after the archiver
            // is dropped.
            apObjects[aOrder[i]] = nullptr;
            if (apObjects[2] != nullptr)
            {
                // The entry holds just four bytes, and an earlier readInt may have used them up,
                // so each check starts again from 0.
                CallText(apObjects[2], L"seek", {Int(0)});
                EXPECT_EQ(std::to_wstring(0x64636261), CallText(apObjects[2], L"readInt"));
            }
            if (apObjects[0] != nullptr)
            {
                EXPECT_EQ(L"true", CallText(apObjects[0], L"isExisting", {Str(L"a.bin")}));
            }
        }
        // A failure prints the order as three digits, such as 102.
        EXPECT_TRUE(NobodyHasOpen(strPath)) << aOrder[0] << aOrder[1] << aOrder[2];
    } while (std::next_permutation(aOrder, aOrder + 3));
    EXPECT_TRUE(::DeleteFileW(strPath.c_str()));
}

TEST_F(ArchiverClassTest, MembersRefuseAThisThatIsNoArchiver)
{
    const std::wstring strPath = nolvix_test::PrivateTempFolder() + L"not_archiver.bin";
    // A script above passes an archiver where a RandomAccessFile is asked for, so a plain
    // RandomAccessFile is the nearest wrong kind of this.
    VNObject *pFile = Construct(L"RandomAccessFile", {Str(strPath.c_str()), Str(L"rw")});
    VNObject *pString = Str(L"x");
    VNClass *pClass = Find(L"OrvFileArchiver");
    ASSERT_NE(nullptr, pClass);
    // Calls the class's native entry directly with a chosen this; an ordinary call on pFile would
    // look the member up on the file instead. The same text argument is passed to each member.
    auto CallNativeOn = [&](const wchar_t *pwszMember, VNObject *pThis) {
        return CallNativeEntry(pClass, pwszMember, pThis, {pString});
    };
    static const wchar_t *const s_apszMembers[] = {L"descendFile", L"openArchive", L"close", L"listFiles",
                                                   L"getCurrentFileInfo"};
    for (const wchar_t *pwszMember : s_apszMembers)
    {
        EXPECT_EQ(nullptr, CallNativeOn(pwszMember, pFile)) << pwszMember;
        // These members share one message that does not name the member, so the streamed name
        // tells which one failed.
        EXPECT_EQ(L"this が OrvFileArchiver ではありません", TakePending()) << pwszMember;
    }
    // The constructor is tried on a string, and its message, unlike the others, names the member.
    EXPECT_EQ(nullptr, CallNativeOn(L"<init>", pString));
    EXPECT_EQ(L"OrvFileArchiver.<init> の this が OrvFileArchiver ではありません", TakePending());
    // The file must be closed before it can be deleted below.
    CallText(pFile, L"close");
    Free(pFile);
    // One string served as argument for all the calls and as this for the last, so it is released
    // once, after them.
    Free(pString);
    ::DeleteFileW(strPath.c_str());
}

} // namespace VelnorTest
