// The environment's archive openings: archives written by the legacy
// archive writer, read through the environment as plain files, joined from
// fragments and deciphered with the machine identifier that the
// application shell's hook gives; damaged archives and their trace lines.
#include "win32/kovara/ksys_environment.h"

#include "base/nsl_win32.h"
#include "codec/kgl_archive_file.h"
#include "codec/kgl_encrypt32_file_writer.h"
#include "common/kovara/ksys_application_shell_hook.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_fragment_file.h"
#include "common/kovara/ksys_url_opener.h"
#include "tests/support/codec/qorda_archive_support.h"
#include "tests/kovara/file_test_support.h"
#include "tests/kovara/startup_trace_support.h"
#include "tests/support/test_isolation.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using CodecTest::ArchiveContent;
using CodecTest::ArchiveTree;
using CodecTest::Bytes;
using FileTestSupport::ScopedRouting;
using KSystem::KEnvironment;
using KSystem::KFileInterface;
using KSystem::KFileOpener;
using KSystem::KString;
using StartupTest::TraceCapture;

namespace {

// Builds small archives in memory, writes them to a private temporary folder and opens them
// through KEnvironment::OpenArchiveFile, whose arguments are path, key, fragment flag, cache size
// and encipher flag. An archive goes to disk as one file, as fragments with an index, or
// enciphered for a machine identifier. What is read back is compared with the content the tree was
// built from, and a TraceCapture made before the open holds the messages to check. An opener
// belongs to the test, which deletes it, until AddArchive hands it to the environment.
const char kKey[] = "entry-key";
// Must spell the same text as kKey: the entries are built with the narrow key, while
// OpenArchiveFile takes the wide one.
const wchar_t kKeyWide[] = L"entry-key";
// Used both to encipher local.orv and as the answer of TestMachineUID, so the two sides agree.
const wchar_t kMachineUID[] = L"TEST-MACHINE-0001";

// One entry per encoding, the last in a subfolder, so reading the whole tree passes through all
// four. The odd size 1001 leaves a remainder for any even block length.
ArchiveTree SmallTree()
{
    ArchiveTree tree;
    tree.files = {{"a.txt", QordaArchive::encodingRaw, 3000, kKey},
                  {"b.bin", QordaArchive::encodingQordaCode, 9000, kKey},
                  {"secret.dat", QordaArchive::encodingCrypt32, 1001, kKey}};
    ArchiveTree sub;
    sub.name = "sub";
    // The expected content depends on the name given to ArchiveContent, which is the bare "c.txt"
    // and not "sub/c.txt".
    sub.files = {{"c.txt", QordaArchive::encodingQordaCrypt32, 4000, kKey}};
    tree.dirs.push_back(sub);
    return tree;
}

// The whole content of a file opened from the opener; empty when it does
// not open.
Bytes ReadAll(KFileOpener *pOpener, const wchar_t *pwszPath)
{
    Bytes bytes;
    // The caller of OpenFile owns the returned file, hence the delete below; the opener stays with
    // the caller of ReadAll.
    KFileInterface *pFile = pOpener->OpenFile(pwszPath, KEnvironment::openForReading);
    if (pFile == nullptr)
        return bytes;
    bytes.resize((size_t)pFile->GetLength());
    // Shrinks to the count really read, so a file that stops early compares unequal instead of
    // matching with zero padding. An empty result may therefore mean either that nothing opened or
    // that nothing could be read.
    bytes.resize(pFile->Read(bytes.data(), (uint32_t)bytes.size()));
    delete pFile;
    return bytes;
}

// Every file of the small tree, read back and compared.
void ExpectSmallTree(KFileOpener *pArchive)
{
    EXPECT_TRUE(ReadAll(pArchive, L"a.txt") == ArchiveContent("a.txt", 3000));
    EXPECT_TRUE(ReadAll(pArchive, L"b.bin") == ArchiveContent("b.bin", 9000));
    EXPECT_TRUE(ReadAll(pArchive, L"secret.dat") == ArchiveContent("secret.dat", 1001));
    EXPECT_TRUE(ReadAll(pArchive, L"sub/c.txt") == ArchiveContent("c.txt", 4000));
}

std::wstring Folder(const wchar_t *pwszName)
{
    // The name is appended directly, so PrivateTempFolder must end in a separator. The result ends
    // in one too, and callers append file names without adding their own.
    const std::wstring folder = nolvix_test::PrivateTempFolder() + pwszName + L"\\";
    ::CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// Trace text and fragment indexes are narrow, so wide paths pass through here before they are
// searched for or written. The text is copied into the result before the local byte array is
// destroyed; a null conversion gives an empty string.
std::string Ansi(const std::wstring &wide)
{
    KString text(wide.c_str());
    KSystem::KArray<char> bytes;
    const char *psz = text.ToMultiByte(bytes);
    return psz != nullptr ? std::string(psz) : std::string();
}

// The bytes cut into nParts fragment files "<stem>.p<i>" in the folder, with
// their index document "<stem>.xml".
bool WriteFragments(const std::wstring &folder, const std::wstring &stem, const Bytes &bytes, size_t nParts)
{
    // Rounds up so that nParts pieces cover everything: 10 bytes in 3 parts give (10 + 2) / 3 = 4,
    // hence pieces of 4, 4 and 2. The bytes must far outnumber the parts, so that the last piece
    // still starts inside them.
    const size_t nPiece = (bytes.size() + nParts - 1) / nParts;
    std::string index = "<fragments>";
    for (size_t i = 0; i < nParts; ++i)
    {
        const size_t nStart = i * nPiece;
        const size_t nEnd = std::min(bytes.size(), nStart + nPiece);
        const std::wstring name = stem + L".p" + std::to_wstring(i);
        if (!CodecTest::WriteDiskFile(folder + name, Bytes(bytes.begin() + nStart, bytes.begin() + nEnd)))
            return false;
        // The size is the real length of the piece, which matters for the last, shorter one. The
        // file name is relative to the folder that holds the index.
        index += "<fragment file=\"" + Ansi(name) + "\" size=\"" + std::to_string(nEnd - nStart) + "\"/>";
    }
    index += "</fragments>";
    return CodecTest::WriteDiskFile(folder + stem + L".xml", Bytes(index.begin(), index.end()));
}

bool TestMachineUID(KString &strUID)
{
    // Returning true tells the shell that an identifier was given.
    strUID = kMachineUID;
    return true;
}

// Lives at namespace scope because SetApplicationShellHook keeps the pointer, which must stay
// valid for as long as the hook is installed.
const KSystem::KApplicationShellHook kTestShellHook = {&TestMachineUID};

// Installs the test identifier while it lives.
class ScopedShellHook
{
public:
    // The setter returns the hook it replaces, and the destructor puts that one back, so nested
    // scopes unwind in order. Null is a valid argument and means that no hook is installed.
    explicit ScopedShellHook(const KSystem::KApplicationShellHook *pHook)
        : m_pPrevious(KSystem::SetApplicationShellHook(pHook))
    {
    }
    ~ScopedShellHook() { KSystem::SetApplicationShellHook(m_pPrevious); }

private:
    const KSystem::KApplicationShellHook *m_pPrevious;
};

// The archive bytes enciphered for a machine, written to the path.
bool WriteEncrypted(const std::wstring &path, const Bytes &bytes, const wchar_t *pwszUID)
{
    KSystem::KFile *pFile = KSystem::KFile::NewOpen(path.c_str(), KEnvironment::openForWriting);
    if (pFile == nullptr)
        return false;
    Qorda::KGLEncrypt32FileWriter writer;
    if (writer.Open(pFile, true, pwszUID) != 0)
        return false;
    const bool fWritten = writer.Write(bytes.data(), (uint32_t)bytes.size()) == bytes.size();
    // Close stands first in the condition so that it runs even after a short write; with the
    // operands swapped, && would skip it. Open and Close report success as 0.
    return writer.Close() == 0 && fWritten;
}

} // namespace

TEST(EnvironmentArchiveFiles, PlainArchiveOpensThroughTheDefaultEnvironment)
{
    const std::wstring folder = Folder(L"env_arc_plain");
    const Bytes bytes = CodecTest::BuildArchive(SmallTree());
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(CodecTest::WriteDiskFile(folder + L"game.orv", bytes));

    // The default environment finds the archive in its save directory.
    KEnvironment environment;
    environment.SetSaveDirOpener(KSystem::CreateDirectoryOpener(folder.c_str()));
    // Declared after the environment, so it is destroyed first and the routing ends while the
    // environment still exists.
    ScopedRouting routing(&environment, nullptr);
    TraceCapture trace;
    KFileOpener *pArchive = environment.OpenArchiveFile(L"game.orv", kKeyWide, false, 0, false);
    ASSERT_NE(nullptr, pArchive);
    ExpectSmallTree(pArchive);
    // The elapsed time between name and unit varies from run to run, so only the fixed text on
    // both sides is searched for. The name appears as it was passed, not as a full path.
    EXPECT_NE(std::string::npos, trace.Text().find("open archive game.orv : ")) << trace.Text();
    EXPECT_NE(std::string::npos, trace.Text().find(" [ms]\n"));

    // Registered, its files route through the environment.
    environment.AddArchive(pArchive, L"game");
    KFileInterface *pFile = environment.OpenFile(L"sub\\c.txt", KEnvironment::openForReading);
    ASSERT_NE(nullptr, pFile);
    delete pFile;
    EXPECT_TRUE(environment.IsExistingFile(L"b.bin"));
    KSystem::KObjectArray<KString> names;
    environment.ListArchiveFiles(names, L"sub\\*.txt");
    ASSERT_EQ(1u, names.GetLength());
    EXPECT_EQ(L"sub\\c.txt", FileTestSupport::Text(*names.GetAt(0)));

    // A wrong key leaves the enciphered entries unreadable.
    KFileOpener *pWrongKey = environment.OpenArchiveFile((folder + L"game.orv").c_str(), L"wrong", false, 0, false);
    // Opening succeeds even with the wrong key, because the key matters only when an enciphered
    // entry is read; the raw a.txt still reads correctly.
    ASSERT_NE(nullptr, pWrongKey);
    EXPECT_TRUE(ReadAll(pWrongKey, L"secret.dat").empty());
    EXPECT_TRUE(ReadAll(pWrongKey, L"a.txt") == ArchiveContent("a.txt", 3000));
    delete pWrongKey;
}

// A cache size of 0 selects the default of 4 fragments, while 2 is taken as given. Six fragments
// exceed both limits, so after the whole tree has been read the cached count equals the limit.
TEST(EnvironmentArchiveFiles, FragmentArchiveKeepsItsCacheDefaultForSizeZero)
{
    const std::wstring folder = Folder(L"env_arc_fragments");
    const Bytes bytes = CodecTest::BuildArchive(SmallTree());
    ASSERT_GT(bytes.size(), 600u);
    const size_t nParts = 6;
    ASSERT_TRUE(WriteFragments(folder, L"game", bytes, nParts));

    ScopedRouting routing(nullptr, nullptr);
    KEnvironment environment;
    for (int nCacheSize : {0, 2})
    {
        TraceCapture trace;
        KFileOpener *pArchive = environment.OpenArchiveFile((folder + L"game.xml").c_str(), kKeyWide, true, nCacheSize, false);
        ASSERT_NE(nullptr, pArchive) << nCacheSize;
        ExpectSmallTree(pArchive);
        // The casts go from the opener to the archive, and from the archive's inner file to the
        // fragment file, the object that knows the cache.
        Qorda::KGLArchiveFile *pOpened =
            static_cast<Qorda::KGLArchiveFile *>(pArchive->DynamicCast(&Qorda::KGLArchiveFile::m_RuntimeClass));
        ASSERT_NE(nullptr, pOpened);
        KFileInterface *pInner = pOpened->GetFile();
        KSystem::KFragmentFile *pFragments =
            static_cast<KSystem::KFragmentFile *>(pInner->DynamicCast(&KSystem::KFragmentFile::m_RuntimeClass));
        ASSERT_NE(nullptr, pFragments);
        EXPECT_EQ(nParts, pFragments->GetFragmentCount());
        EXPECT_EQ(nCacheSize == 0 ? 4u : 2u, pFragments->GetCachedCount()) << nCacheSize;
        EXPECT_NE(std::string::npos, trace.Text().find("open archive "));
        delete pArchive;
    }
    // One fragment-directory opener serves the folder.
    EXPECT_EQ(environment.GetFragmentDirectoryOpener(folder.c_str()), environment.GetFragmentDirectoryOpener(folder.c_str()));

    // A damaged index gives nothing, without a trace.
    ASSERT_TRUE(CodecTest::WriteDiskFile(folder + L"bad.xml", Bytes{'<', 'x', '>'}));
    // A fresh capture, so that the successful opens above cannot supply the word searched for.
    TraceCapture trace;
    EXPECT_EQ(nullptr, environment.OpenArchiveFile((folder + L"bad.xml").c_str(), nullptr, true, 0, false));
    EXPECT_EQ(std::string::npos, trace.Text().find("archive"));
}

// Runs once with Reset and once with the environment destroyed, so an open file may depend on
// neither the environment nor its registered archives.
TEST(EnvironmentArchiveFiles, FileOfAFragmentArchiveOutlivesReset)
{
    const std::wstring folder = Folder(L"env_arc_reset");
    ArchiveTree tree;
    tree.files = {{"big.bin", QordaArchive::encodingRaw, 20000, kKey}};
    const Bytes bytes = CodecTest::BuildArchive(tree);
    ASSERT_GT(bytes.size(), 20000u);
    // Small fragments and a cache of one, so reading on loads fragments
    // anew through the folder's opener.
    ASSERT_TRUE(WriteFragments(folder, L"reset", bytes, 8));

    ScopedRouting routing(nullptr, nullptr);
    const Bytes expected = ArchiveContent("big.bin", 20000);
    for (bool fDestroy : {false, true})
    {
        KEnvironment *pEnvironment = new KEnvironment;
        KFileOpener *pArchive = pEnvironment->OpenArchiveFile((folder + L"reset.xml").c_str(), kKeyWide, true, 1, false);
        ASSERT_NE(nullptr, pArchive);
        pEnvironment->AddArchive(pArchive, L"frag");
        KFileInterface *pFile = pEnvironment->OpenFile(L"big.bin", KEnvironment::openForReading);
        ASSERT_NE(nullptr, pFile);
        Bytes read(100);
        ASSERT_EQ(100u, pFile->Read(read.data(), 100));
        // The archive and the folder's opener go; the file reads on.
        if (fDestroy)
            delete pEnvironment;
        else
            pEnvironment->Reset();
        // Asks for 10 bytes more than remain: 19910 are requested, 19900 are left after the first
        // 100, and the buffer is cut to 20000. Equality thus also proves that reading stops at the
        // end.
        read.resize(expected.size() + 10);
        const uint32_t nRest = pFile->Read(read.data() + 100, (uint32_t)(read.size() - 100));
        read.resize(100 + nRest);
        EXPECT_TRUE(read == expected) << fDestroy << " " << read.size();
        KFileInterface *pCopy = pFile->Duplicate();
        ASSERT_NE(nullptr, pCopy);
        delete pFile;
        // The original has been read to its end and deleted, so the copy is rewound explicitly and
        // has to work alone.
        pCopy->Seek(0, KFileInterface::seekBegin);
        Bytes again(expected.size());
        EXPECT_EQ(expected.size(), pCopy->Read(again.data(), (uint32_t)again.size()));
        EXPECT_TRUE(again == expected);
        delete pCopy;
        if (!fDestroy)
            delete pEnvironment;
    }

    // The same for a folder of fragment files registered as an archive: the
    // joined file reads on after Reset (8 fragments, 4 cached).
    KEnvironment environment;
    // Here the index opens as an ordinary joined file, so the content is the archive's own bytes
    // and is compared with bytes, not with the entry inside.
    environment.AddArchive(environment.NewDirectoryOpener(folder.c_str(), true, 0), L"dir");
    KFileInterface *pJoined = environment.OpenFile(L"reset.xml", KEnvironment::openForReading);
    ASSERT_NE(nullptr, pJoined);
    Bytes joined(10);
    ASSERT_EQ(10u, pJoined->Read(joined.data(), 10));
    environment.Reset();
    joined.resize(bytes.size() + 10);
    joined.resize(10 + pJoined->Read(joined.data() + 10, (uint32_t)(joined.size() - 10)));
    EXPECT_TRUE(joined == bytes) << joined.size();
    delete pJoined;
}

TEST(EnvironmentArchiveFiles, Encrypt32ArchiveNeedsTheMachineIdentifier)
{
    const std::wstring folder = Folder(L"env_arc_encrypt32");
    const Bytes bytes = CodecTest::BuildArchive(SmallTree());
    ASSERT_TRUE(WriteEncrypted(folder + L"local.orv", bytes, kMachineUID));
    ASSERT_TRUE(WriteEncrypted(folder + L"other.orv", bytes, L"ANOTHER-MACHINE"));
    const std::wstring path = folder + L"local.orv";

    ScopedRouting routing(nullptr, nullptr);
    KEnvironment environment;
    {
        // This hook is confined to the block, so the state before it is restored before the test
        // hook is installed for the rest of the test.
        ScopedShellHook hook(nullptr);
        TraceCapture trace;
        EXPECT_EQ(nullptr, environment.OpenArchiveFile(path.c_str(), kKeyWide, false, 0, true));
        EXPECT_NE(std::string::npos, trace.Text().find("no machine identifier for archive ")) << trace.Text();
    }
    ScopedShellHook hook(&kTestShellHook);
    {
        TraceCapture trace;
        KFileOpener *pArchive = environment.OpenArchiveFile(path.c_str(), kKeyWide, false, 0, true);
        ASSERT_NE(nullptr, pArchive);
        ExpectSmallTree(pArchive);
        delete pArchive;
        EXPECT_NE(std::string::npos, trace.Text().find("open archive " + Ansi(path) + " : ")) << trace.Text();
    }
    TraceCapture trace;
    // The bytes were enciphered for another machine, so deciphering with the test identifier does
    // not yield an archive.
    EXPECT_EQ(nullptr, environment.OpenArchiveFile((folder + L"other.orv").c_str(), kKeyWide, false, 0, true));
    // Not enciphered: the cipher layer reads noise.
    EXPECT_EQ(nullptr, environment.OpenArchiveFile((folder + L"other.orv").c_str(), kKeyWide, false, 0, false));
    EXPECT_NE(std::string::npos, trace.Text().find("failed to open archive " + Ansi(folder + L"other.orv") + "\n"));
}

TEST(EnvironmentArchiveFiles, DamagedOrMissingArchivesGiveNothing)
{
    const std::wstring folder = Folder(L"env_arc_damaged");
    const Bytes bytes = CodecTest::BuildArchive(SmallTree());
    ScopedRouting routing(nullptr, nullptr);
    KEnvironment environment;
    // Nothing at all, a start of 10 bytes, the first third, and 1000 bytes that were never an
    // archive. The third may be long enough to open, which is why the loop accepts both outcomes.
    const std::vector<Bytes> damaged = {
        Bytes(),
        Bytes(bytes.begin(), bytes.begin() + 10),
        Bytes(bytes.begin(), bytes.begin() + bytes.size() / 3),
        Bytes(1000, 0xFF),
    };
    for (size_t i = 0; i < damaged.size(); ++i)
    {
        const std::wstring path = folder + L"damaged" + std::to_wstring(i) + L".orv";
        ASSERT_TRUE(CodecTest::WriteDiskFile(path, damaged[i]));
        TraceCapture trace;
        KFileOpener *pArchive = environment.OpenArchiveFile(path.c_str(), nullptr, false, 0, false);
        if (pArchive != nullptr)
        {
            // A cut after the root directory still opens; its files then fail.
            EXPECT_TRUE(ReadAll(pArchive, L"sub/c.txt").empty()) << i;
            delete pArchive;
            continue;
        }
        EXPECT_NE(std::string::npos, trace.Text().find("failed to open archive " + Ansi(path) + "\n")) << i;
    }
    // Degenerate and absent paths go through both the plain and the fragment route, the latter
    // also with the encipher flag. No shell hook is set up here.
    for (const wchar_t *pwszPath : {L"", L":", L"\\", L"env_arc_no_such_file.orv"})
    {
        TraceCapture trace;
        EXPECT_EQ(nullptr, environment.OpenArchiveFile(pwszPath, nullptr, false, 0, false));
        EXPECT_EQ(nullptr, environment.OpenArchiveFile(pwszPath, nullptr, true, 3, true));
        EXPECT_NE(std::string::npos, trace.Text().find("failed to open archive "));
    }
    TraceCapture trace;
    // A null path is traced as an empty name, so the message ends directly after the space.
    EXPECT_EQ(nullptr, environment.OpenArchiveFile(nullptr, nullptr, false, 0, false));
    EXPECT_NE(std::string::npos, trace.Text().find("failed to open archive \n"));
}
