// Fragment files over an in-memory store of fragment files: joining,
// reading across fragments, seeking, the shared cache and its limit, paths
// relative to the index document, duplicates on two threads, and the ways
// an index or a fragment can be wrong.
#include <gtest/gtest.h>

#include "common/kovara/ksys_fragment_file.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "tests/kovara/file_test_support.h"

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using FileTestSupport::KByteSource;
using KSystem::KFileInterface;
using KSystem::KFragmentFile;
using KSystem::KFragmentFileOpener;

typedef std::vector<uint8_t> Bytes;

// Fragment files by path, and every open that reached the store.
struct Store
{
    // Guards the other members, because fragment files on several threads open through one store.
    // The tests read the members without it only while no second thread is running.
    std::mutex lock;
    std::map<std::wstring, Bytes> files;
    std::vector<std::wstring> opened;
    int nLastFlags = -1;

    // Counts exact matches of the path as it reached the store, including opens that found no
    // file. It takes the lock itself, so it must not be called with the lock held.
    int Opens(const std::wstring &path)
    {
        std::lock_guard<std::mutex> guard(lock);
        int n = 0;
        for (const std::wstring &p : opened)
            n += p == path;
        return n;
    }
};

class KStoreOpener : public KSystem::KFileOpener
{
public:
    explicit KStoreOpener(Store &store) : m_store(store) {}
    KFileInterface *OpenFile(const wchar_t *pwszPath, int nFlags) override
    {
        std::lock_guard<std::mutex> guard(m_store.lock);
        // Recorded before the lookup, so a missing file leaves an entry as well.
        m_store.opened.push_back(pwszPath);
        m_store.nLastFlags = nFlags;
        auto it = m_store.files.find(pwszPath);
        if (it == m_store.files.end())
            return nullptr;
        KSystem::KMemoryReferenceFile *pFile = new KSystem::KMemoryReferenceFile;
        // The bytes stay in the store's map, so a test must not change or remove an entry while a
        // file opened on it is in use.
        pFile->AttachMemory(it->second.data(), (uint32_t)it->second.size());
        return pFile;
    }
    bool IsExistingFile(const wchar_t *) override { return false; }
    int QueryFileState(const wchar_t *, KSystem::FILE_STATE *) override { return 1; }
    void ListFiles(KSystem::KObjectArray<KSystem::KString> &, const wchar_t *) override {}
    void ListDirectories(KSystem::KObjectArray<KSystem::KString> &, const wchar_t *) override {}

private:
    Store &m_store;
};

// Byte i is first + i, cut to 8 bits: Pattern(3, 254) is 254, 255, 0. A wrong offset therefore
// shows up as a wrong value.
Bytes Pattern(size_t n, uint8_t first)
{
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = (uint8_t)(first + i);
    return bytes;
}

Bytes Utf8(const std::string &text) { return Bytes(text.begin(), text.end()); }

// The size is text because it goes into the attribute exactly as written.
struct Piece
{
    std::string file;
    std::string size;
};

// Names and sizes are inserted without escaping, so they have to be valid inside a quoted XML
// attribute.
Bytes Index(const std::vector<Piece> &pieces)
{
    std::string text = "<?xml version=\"1.0\"?>\n<fragments>\n";
    for (const Piece &p : pieces)
        text += "  <fragment file=\"" + p.file + "\" size=\"" + p.size + "\"/>\n";
    return Utf8(text + "</fragments>\n");
}

// A store with fragment files f0.dat ... f7.dat of 10 bytes each, f<k>
// holding 10k, 10k+1, ...; a file opened on the pieces given.
class Fragments : public testing::Test
{
protected:
    Fragments() : m_opener(m_store)
    {
        for (int k = 0; k < 8; ++k)
            m_store.files[L"f" + std::to_wstring(k) + L".dat"] = Pattern(10, (uint8_t)(10 * k));
    }
    int Open(KFragmentFile &file, const std::vector<Piece> &pieces)
    {
        // The index stream ends with this call, so the fragment file must be done with it on
        // return. The opener is a fixture member and outlives the files that the tests declare
        // locally.
        KByteSource index(Index(pieces));
        return file.OpenFragments(index, &m_opener);
    }
    Bytes Read(KFileInterface &file, uint32_t n)
    {
        // The extra byte keeps the buffer pointer valid for n = 0. The filler makes a byte that
        // was counted but not written show as 0xEE rather than a plausible 0.
        Bytes bytes(n + 1, 0xEE);
        // Cut to the count returned, so comparing the result checks the length of the read and its
        // contents together.
        bytes.resize(file.Read(bytes.data(), n));
        return bytes;
    }

    // Declared before m_opener, which refers to it: members are destroyed in reverse order, so the
    // store goes last.
    Store m_store;
    KStoreOpener m_opener;
};

TEST_F(Fragments, SizesJoinAndAnEmptyFragmentIsNeverOpened)
{
    m_store.files[L"c.dat"] = Pattern(7, 100);
    KFragmentFile file;
    ASSERT_EQ(0, Open(file, {{"f0.dat", "10"}, {"f1.dat", "0"}, {"c.dat", "5"}}));
    EXPECT_EQ(15u, file.GetLength());
    EXPECT_TRUE(file.IsSeekable());
    // No Read has happened yet, so opening the index has already opened the first fragment.
    // OpenFragments takes no flags; the value comes from the fragment file itself.
    EXPECT_EQ(0x12, m_store.nLastFlags);
    // One read crosses from the first fragment into the third; the longer
    // third file gives only its first 5 bytes.
    Bytes expected = Pattern(10, 0);
    const Bytes tail = Pattern(5, 100);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(expected, Read(file, 20));
    EXPECT_EQ(15u, file.GetPosition());
    EXPECT_EQ(0, m_store.Opens(L"f1.dat"));

    // Position 10 is where the first fragment ends and the empty one sits; the byte there has to
    // come from c.dat.
    EXPECT_EQ(10u, file.Seek(10, KFileInterface::seekBegin));
    EXPECT_EQ(Bytes{100}, Read(file, 1));
    // 15 - 1 = 14, which is offset 4 in c.dat and holds 100 + 4.
    EXPECT_EQ(14u, file.Seek(-1, KFileInterface::seekEnd));
    EXPECT_EQ(Bytes{104}, Read(file, 1));
    // Before the start: position 0; beyond the end: the joined length.
    EXPECT_EQ(0u, file.Seek(-100, KFileInterface::seekBegin));
    EXPECT_EQ(Bytes{0}, Read(file, 1));
    // The position is 1 here, so a plain 64-bit signed addition would overflow; the result has to
    // be the end, 15.
    EXPECT_EQ(15u, file.Seek(INT64_MAX, KFileInterface::seekCurrent));
    EXPECT_EQ(Bytes{}, Read(file, 4));
    EXPECT_EQ(0u, file.Seek(INT64_MIN, KFileInterface::seekEnd));
    // A fragment file is read-only: a write takes 0 bytes and setting the end reports failure.
    EXPECT_EQ(0u, file.Write("x", 1));
    EXPECT_EQ(1, file.SetEndOfFile());
}

TEST_F(Fragments, TheLeastRecentlyUsedFragmentLeavesTheCache)
{
    KFragmentFile file;
    std::vector<Piece> pieces;
    for (int k = 0; k < 6; ++k)
        pieces.push_back({"f" + std::to_string(k) + ".dat", "10"});
    ASSERT_EQ(0, Open(file, pieces));
    // Opening cached fragment 0 and these seeks bring in 1, 2 and 3 without any Read, so a seek
    // alone loads its fragment. Four is the limit as long as SetCacheLimit is not called.
    for (int k = 1; k < 4; ++k)
        file.Seek(10 * k, KFileInterface::seekBegin);
    EXPECT_EQ(4u, file.GetCachedCount());
    // Fragment 0 again: cached, and now the most recent one; 4 evicts 1.
    file.Seek(0, KFileInterface::seekBegin);
    // From most to least recent the cache held 0, 3, 2, 1, so loading 4 drops 1. Without the seek
    // back to 0 it would have dropped 0.
    file.Seek(40, KFileInterface::seekBegin);
    EXPECT_EQ(4u, file.GetCachedCount());
    EXPECT_EQ(1, m_store.Opens(L"f0.dat"));
    file.Seek(0, KFileInterface::seekBegin);
    EXPECT_EQ(1, m_store.Opens(L"f0.dat"));
    // Fragment 1 was dropped, so it is opened a second time, while f0.dat has stayed at one open.
    file.Seek(10, KFileInterface::seekBegin);
    EXPECT_EQ(2, m_store.Opens(L"f1.dat"));
    EXPECT_EQ(Bytes{10}, Read(file, 1));

    // A larger limit is shared with duplicates.
    KFileInterface *pCopy = file.Duplicate();
    ASSERT_NE(nullptr, pCopy);
    // One byte was read at 10, and the duplicate starts at its source's position, 11.
    EXPECT_EQ(11u, pCopy->GetPosition());
    file.SetCacheLimit(6);
    for (int k = 0; k < 6; ++k)
        pCopy->Seek(10 * k, KFileInterface::seekBegin);
    // Only the duplicate moved, yet the original counts all six fragments; deleting the duplicate
    // must not empty the cache they share.
    EXPECT_EQ(6u, file.GetCachedCount());
    delete pCopy;
    EXPECT_EQ(6u, file.GetCachedCount());
}

TEST_F(Fragments, DuplicatesOnTwoThreadsShareTheCache)
{
    KFragmentFile file;
    std::vector<Piece> pieces;
    Bytes expected;
    for (int k = 0; k < 8; ++k)
    {
        pieces.push_back({"f" + std::to_string(k) + ".dat", "10"});
        const Bytes part = Pattern(10, (uint8_t)(10 * k));
        expected.insert(expected.end(), part.begin(), part.end());
    }
    ASSERT_EQ(0, Open(file, pieces));
    // Room for all eight fragments, so none is evicted; the check after the threads, that nothing
    // more is opened, depends on it.
    file.SetCacheLimit(8);
    KFileInterface *pCopies[2] = {file.Duplicate(), file.Duplicate()};
    ASSERT_NE(nullptr, pCopies[0]);
    ASSERT_NE(nullptr, pCopies[1]);
    // Each thread writes only its own element, and the results are checked after the join.
    bool fSame[2] = {true, true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
    {
        // t is captured by value because the loop changes it while the thread runs. Everything
        // else is captured by reference, so the threads have to be joined before these locals go
        // away.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
            {
                // The threads swap places every round: in round 0 thread 0 starts at 0 and thread
                // 1 at 37, in round 1 the other way round. 37 lies inside fragment 3, so that read
                // returns 80 - 37 = 43 bytes.
                pCopies[t]->Seek(round % 2 == t ? 0 : 37, KFileInterface::seekBegin);
                const uint32_t nFrom = (uint32_t)pCopies[t]->GetPosition();
                Bytes got(80);
                got.resize(pCopies[t]->Read(got.data(), 80));
                fSame[t] = fSame[t] && got == Bytes(expected.begin() + nFrom, expected.end());
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_TRUE(fSame[0]);
    EXPECT_TRUE(fSame[1]);
    delete pCopies[0];
    delete pCopies[1];
    // Everything is cached: reading the whole file opens nothing more.
    const size_t nOpened = m_store.opened.size();
    file.Seek(0, KFileInterface::seekBegin);
    EXPECT_EQ(expected, Read(file, 100));
    EXPECT_EQ(nOpened, m_store.opened.size());
    EXPECT_EQ(8u, file.GetCachedCount());
}

TEST_F(Fragments, ShortAndMissingFragmentsEndTheRead)
{
    m_store.files[L"short.dat"] = Pattern(4, 200);
    {
        // A fragment file shorter than its size: the read ends with what
        // came, without loading it again.
        KFragmentFile file;
        ASSERT_EQ(0, Open(file, {{"short.dat", "10"}, {"f1.dat", "5"}}));
        // The read stops after 4 bytes instead of going on to f1.dat, which would put its data at
        // the wrong offset.
        EXPECT_EQ(Pattern(4, 200), Read(file, 15));
        EXPECT_EQ(Bytes{}, Read(file, 15));
        EXPECT_EQ(1, m_store.Opens(L"short.dat"));
        // Offsets follow the sizes in the index, so the second fragment starts at 10 although the
        // first delivered only 4 bytes.
        EXPECT_EQ(10u, file.Seek(10, KFileInterface::seekBegin));
        EXPECT_EQ(Pattern(5, 10), Read(file, 15));
    }
    {
        // A later fragment whose file is missing.
        KFragmentFile file;
        // Opening succeeds because only the first fragment has to load; the missing one shows up
        // when it is reached.
        ASSERT_EQ(0, Open(file, {{"f0.dat", "10"}, {"gone.dat", "5"}, {"f2.dat", "5"}}));
        EXPECT_EQ(Pattern(10, 0), Read(file, 20));
        // The missing fragment covers 10 to 14. A seek to 12 cannot load it and ends at its start,
        // 10.
        EXPECT_EQ(10u, file.Seek(12, KFileInterface::seekBegin));
        EXPECT_EQ(Bytes{}, Read(file, 5));
        // The missing fragment blocks only its own range: 15 is the start of f2.dat and reads
        // normally.
        EXPECT_EQ(15u, file.Seek(15, KFileInterface::seekBegin));
        EXPECT_EQ(Pattern(5, 20), Read(file, 5));
    }
}

TEST_F(Fragments, BadIndexDocumentsFailCleanly)
{
    struct Case
    {
        const char *pszWhat;
        std::string text;
        int nResult;
        // Expected length even after a failure: 0 when the index itself is rejected, the joined
        // size when the index was accepted but its first fragment could not be loaded.
        uint64_t nLength;
    };
    // A bad later size discards the earlier sum, so 10 and -5 leave length 0. Two sizes of 5e18
    // make 1e19, above the signed 64-bit maximum of about 9.22e18. 2147483648 is one more than a
    // signed 32-bit number holds. In the last case the capitalized tag does not count, and " 0Ah"
    // is read as hexadecimal 10 after a leading space.
    const Case cases[] = {
        {"not XML", "<fragments><fragment", 1, 0},
        {"no fragments element", "<other><fragment file=\"f0.dat\" size=\"10\"/></other>", 1, 0},
        {"fragments element only", "<fragments/>", 1, 0},
        {"negative size", "<fragments><fragment file=\"f0.dat\" size=\"10\"/><fragment file=\"f1.dat\" size=\"-5\"/></fragments>", 1, 0},
        {"huge size", "<fragments><fragment file=\"f0.dat\" size=\"99999999999999999999999\"/></fragments>", 1, 0},
        {"sum beyond 63 bits", "<fragments><fragment file=\"f0.dat\" size=\"5000000000000000000\"/><fragment file=\"f1.dat\" size=\"5000000000000000000\"/></fragments>", 1, 0},
        {"first fragment of 2 GiB", "<fragments><fragment file=\"f0.dat\" size=\"2147483648\"/></fragments>", 1, 2147483648u},
        {"non-numeric sizes count 0", "<fragments><fragment file=\"f0.dat\" size=\"ten\"/><fragment file=\"f1.dat\" size=\"x10\"/></fragments>", 1, 0},
        {"empty path", "<fragments><fragment file=\"\" size=\"10\"/></fragments>", 1, 10},
        {"no path", "<fragments><fragment size=\"10\"/></fragments>", 1, 10},
        {"other tags skipped, number forms", "<fragments><Fragment file=\"f1.dat\" size=\"10\"/><x/><fragment file=\"f0.dat\" size=\" 0Ah\"/></fragments>", 0, 10},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszWhat);
        KFragmentFile file;
        KByteSource index(Utf8(c.text));
        EXPECT_EQ(c.nResult, file.OpenFragments(index, &m_opener));
        EXPECT_EQ(c.nLength, file.GetLength());
        Bytes bytes(8);
        // A file whose opening failed has to read as empty, even where it still reports a length.
        EXPECT_EQ(c.nResult == 0 ? 8u : 0u, file.Read(bytes.data(), 8));
    }
    // The cases with an empty or absent path must fail before anything is asked of the opener.
    EXPECT_EQ(0, m_store.Opens(L""));
}

TEST(FragmentFileOpener, PathsAreRelativeToTheIndexDocument)
{
    // Declared before the opener, so it is still there when the opener and its inner opener are
    // destroyed.
    Store store;
    // c.dat exists both in a/b and at the root with different contents, so a path resolved against
    // the wrong folder gives "xyz" instead of "abc".
    store.files[L"a/b/index.xml"] = Index({{"c.dat", "3"}, {"d.dat", "2"}});
    store.files[L"index.xml"] = Index({{"c.dat", "3"}});
    store.files[L"a/b/c.dat"] = Bytes{'a', 'b', 'c'};
    store.files[L"a/b/d.dat"] = Bytes{'d', 'e'};
    store.files[L"c.dat"] = Bytes{'x', 'y', 'z'};
    store.files[L"bad.xml"] = Utf8("<fragments/>");
    KFragmentFileOpener opener(new KStoreOpener(store));
    opener.SetCacheSize(2);

    KFileInterface *pFile = opener.OpenFile(L"a/b/index.xml", 0x12);
    ASSERT_NE(nullptr, pFile);
    EXPECT_NE(nullptr, KSystem::TypedCast<KFragmentFile>(pFile));
    char text[4] = {};
    EXPECT_EQ(3u, pFile->Read(text, 3));
    EXPECT_STREQ("abc", text);
    // The duplicate outlives the file and still reaches the index's folder.
    KFileInterface *pCopy = pFile->Duplicate();
    delete pFile;
    ASSERT_NE(nullptr, pCopy);
    char rest[3] = {};
    // The duplicate starts at position 3, the beginning of d.dat, and gets the 2 bytes left of the
    // 3 asked for.
    EXPECT_EQ(2u, pCopy->Read(rest, 3));
    EXPECT_STREQ("de", rest);
    delete pCopy;

    // The leading slash is dropped before the store is asked, as the recorded "index.xml" shows.
    // With no folder in the path, c.dat is looked up at the root.
    pFile = opener.OpenFile(L"/index.xml", 0x12);
    ASSERT_NE(nullptr, pFile);
    EXPECT_EQ(3u, pFile->Read(text, 3));
    EXPECT_STREQ("xyz", text);
    delete pFile;

    EXPECT_EQ(nullptr, opener.OpenFile(L"bad.xml", 0x12));
    EXPECT_EQ(nullptr, opener.OpenFile(L"missing.xml", 0x12));
    // Each path appears once and in order: reading does not reopen a fragment already loaded, and
    // the two failed opens are listed too.
    EXPECT_EQ((std::vector<std::wstring>{L"a/b/index.xml", L"a/b/c.dat", L"a/b/d.dat", L"index.xml", L"c.dat", L"bad.xml",
                                         L"missing.xml"}),
              store.opened);
}

TEST(FragmentFileOpener, FilesOutliveTheOpener)
{
    // A cache of one fragment, so every further fragment is read anew
    // through the opener's inner opener after the opener is gone.
    Store store;
    store.files[L"a/index.xml"] = Index({{"p0.dat", "4"}, {"p1.dat", "4"}, {"p2.dat", "4"}});
    // This index names the fragments with their folder, because its own folder is the root; both
    // indexes lead to the same files.
    store.files[L"index.xml"] = Index({{"a/p1.dat", "4"}, {"a/p2.dat", "4"}});
    store.files[L"a/p0.dat"] = Pattern(4, 0);
    store.files[L"a/p1.dat"] = Pattern(4, 4);
    store.files[L"a/p2.dat"] = Pattern(4, 8);
    int nDestroyed = 0;
    // Counts destructions of the inner opener, to show that it goes exactly once and not before
    // its last user.
    struct Counted : KStoreOpener
    {
        Counted(Store &s, int &n) : KStoreOpener(s), m_n(n) {}
        ~Counted() override { ++m_n; }
        int &m_n;
    };
    KFragmentFileOpener *pOpener = new KFragmentFileOpener(new Counted(store, nDestroyed));
    pOpener->SetCacheSize(1);
    KFileInterface *pInFolder = pOpener->OpenFile(L"a/index.xml", 0x12);
    KFileInterface *pAtRoot = pOpener->OpenFile(L"index.xml", 0x12);
    ASSERT_NE(nullptr, pInFolder);
    ASSERT_NE(nullptr, pAtRoot);
    uint8_t first[2] = {};
    EXPECT_EQ(2u, pInFolder->Read(first, 2));
    delete pOpener;
    EXPECT_EQ(0, nDestroyed) << "the files still hold the inner opener";

    Bytes rest(10);
    EXPECT_EQ(10u, pInFolder->Read(rest.data(), 12));
    EXPECT_TRUE(rest == Bytes({2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    KFileInterface *pCopy = pInFolder->Duplicate();
    delete pInFolder;
    ASSERT_NE(nullptr, pCopy);
    // With room for one fragment, p0.dat is no longer cached after the read to the end, so it has
    // to be opened again through the inner opener.
    pCopy->Seek(0, KFileInterface::seekBegin);
    Bytes again(12);
    EXPECT_EQ(12u, pCopy->Read(again.data(), 12));
    EXPECT_TRUE(again == Pattern(12, 0));
    delete pCopy;
    Bytes root(8);
    EXPECT_EQ(8u, pAtRoot->Read(root.data(), 8));
    EXPECT_TRUE(root == Pattern(8, 4));
    // The folder's file and its duplicate are gone, but the file at the root still needs the inner
    // opener.
    EXPECT_EQ(0, nDestroyed);
    delete pAtRoot;
    EXPECT_EQ(1, nDestroyed) << "the last file lets the inner opener go";

    // Without any file the opener deletes its inner opener itself.
    nDestroyed = 0;
    delete new KFragmentFileOpener(new Counted(store, nDestroyed));
    EXPECT_EQ(1, nDestroyed);
}

} // namespace
