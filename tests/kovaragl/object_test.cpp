// Serialisable objects: the record bytes against fixtures written from the
// record layout (tools/gen_object_records.py), repositioning after bodies
// read short, long or not at all, the class-name factory, and the saving
// mapper.
#include "common/kovaragl/kgl_object.h"

#include "common/kovara/ksys_smart_buffer.h"
#include "tests/kovaragl/object_record_fixtures.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/support/kovaragl/object_test_classes.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using KovaraGL::KGLObject;
using KovaraGL::KGLObjectSavingMapper;
using ObjectTest::Node;

namespace {

typedef std::vector<uint8_t> Bytes;

// A memory stream that can be made unseekable (no position, no seek) and
// given a budget of bytes it accepts.
class TestStream : public codec_test::MemoryFileInterface
{
public:
    TestStream() {}
    explicit TestStream(Bytes bytes) : MemoryFileInterface(std::move(bytes)) {}

    bool IsSeekable() override { return m_bSeekable; }
    uint64_t Seek(int64_t nOffset, int nOrigin) override
    {
        // Unseekable mode answers all ones for both seek and position, as a stream without a
        // position would. The public m_nPosition goes on counting, so tests read that member
        // directly to learn how far such a stream got.
        return m_bSeekable ? MemoryFileInterface::Seek(nOffset, nOrigin) : ~0ull;
    }
    uint64_t GetPosition() override { return m_bSeekable ? m_nPosition : ~0ull; }

    bool m_bSeekable = true;
};

template <size_t N> Bytes Fixture(const uint8_t (&bytes)[N])
{
    return Bytes(bytes, bytes + N);
}

// Builds the chain from the inside out: a is the root's value and c the value of the innermost
// node, which has no child. The tests delete just the returned root.
Node *Chain(uint32_t a, uint32_t b, uint32_t c)
{
    return new Node(a, new Node(b, new Node(c, nullptr)));
}

} // namespace

//
// Record bytes
//

TEST(ObjectRecord, WrittenBytesMatchTheLayout)
{
    using namespace ObjectRecordFixtures;
    // Lives on the stack, unlike the chains in the table, so the loop must leave it out when it
    // deletes the cases' objects.
    KGLObject empty;
    struct Case
    {
        const char *pszName;
        KGLObject *pObject;
        bool bSeekable;
        Bytes expected;
    } cases[] = {
        {"null", nullptr, true, Fixture(kRecordNull)},
        {"empty body", &empty, true, Fixture(kRecordEmptyBody)},
        {"nested", Chain(1, 2, 3), true, Fixture(kRecordNested)},
        {"unseekable", Chain(1, 2, 3), false, Fixture(kRecordNestedUnpatched)},
    };
    for (Case &c : cases)
    {
        TestStream stream;
        stream.m_bSeekable = c.bSeekable;
        EXPECT_EQ(0, KGLObject::WriteObject(c.pObject, &stream)) << c.pszName;
        EXPECT_EQ(c.expected, stream.m_bytes) << c.pszName;
        // On a seekable stream the writer goes back to fill in body sizes, so it has to return to
        // the end afterwards, or the next record would overwrite this one. The expected size is
        // also the expected position.
        EXPECT_EQ(c.expected.size(), stream.m_nPosition) << c.pszName;
        // Deleting the null case is harmless. The two chains are separate objects, so neither is
        // deleted twice.
        if (c.pObject != &empty)
            delete c.pObject;
    }
}

TEST(ObjectRecord, FixturesReadBack)
{
    using namespace ObjectRecordFixtures;
    struct Case
    {
        const char *pszName;
        Bytes bytes;
        bool bSeekable;
        int nDepth; // 0: null expected; -1: a plain KGLObject
        // Bytes the reader has to use up. A null reference is just the 4-byte name length of 0, so
        // the first two cases stop at 4.
        uint64_t nConsumed;
    } cases[] = {
        {"null", Fixture(kRecordNull), true, 0, 4},
        {"empty name", Fixture(kRecordEmptyName), true, 0, 4},
        {"empty body", Fixture(kRecordEmptyBody), true, -1, sizeof(kRecordEmptyBody)},
        {"nested", Fixture(kRecordNested), true, 3, sizeof(kRecordNested)},
        {"unpatched, seekable", Fixture(kRecordNestedUnpatched), true, 3, sizeof(kRecordNestedUnpatched)},
        {"unpatched, unseekable", Fixture(kRecordNestedUnpatched), false, 3, sizeof(kRecordNestedUnpatched)},
    };
    for (Case &c : cases)
    {
        TestStream stream(c.bytes);
        // The same unpatched bytes are read with and without seeking: the reader has to cope with
        // sizes that were left as placeholders either way.
        stream.m_bSeekable = c.bSeekable;
        KGLObject *pObject = KGLObject::ReadObject(&stream);
        EXPECT_EQ(c.nConsumed, stream.m_nPosition) << c.pszName;
        if (c.nDepth == 0)
            EXPECT_EQ(nullptr, pObject) << c.pszName;
        else if (c.nDepth < 0)
            EXPECT_TRUE(pObject != nullptr && pObject->GetRuntimeClass() == &KGLObject::m_RuntimeClass) << c.pszName;
        else
        {
            // The typed cast gives null for an object of another class, so the assertion below
            // covers both a missing object and one of the wrong type.
            Node *pNode = KSystem::TypedCast<Node>(pObject);
            ASSERT_NE(nullptr, pNode) << c.pszName;
            EXPECT_EQ(c.nDepth, pNode->Depth()) << c.pszName;
            EXPECT_EQ(1u, pNode->m_nValue);
            EXPECT_EQ(2u, pNode->m_pChild->m_nValue);
            EXPECT_EQ(3u, pNode->m_pChild->m_pChild->m_nValue);
        }
        delete pObject;
    }
}

TEST(ObjectRecord, ReadingRepositionsAfterEachBody)
{
    using namespace ObjectRecordFixtures;
    struct Case
    {
        const char *pszName;
        Bytes bytes;
        bool bFirstIsNode;
        // Value of the Node that closes each stream. It can come out right only if the reader
        // found the exact start of that record after the odd one before it.
        uint32_t nLast;
    } cases[] = {
        {"long body skipped", Fixture(kRecordSkimmerThenNode), false, 7},
        {"over-read set back", Fixture(kRecordGreedyThenNode), false, 9},
        {"unknown class skipped", Fixture(kRecordUnknownInMiddle), true, 3},
        {"failing body skipped", Fixture(kRecordFailingInMiddle), true, 3},
    };
    for (Case &c : cases)
    {
        TestStream stream(c.bytes);
        KGLObject *pFirst = KGLObject::ReadObject(&stream);
        // Two of the streams hold a good node, a bad record and another node; the other two hold
        // an odd but readable record followed by a node.
        if (c.bFirstIsNode)
        {
            ASSERT_NE(nullptr, KSystem::TypedCast<Node>(pFirst)) << c.pszName;
            delete pFirst;
            // The record in the middle yields nothing, and leaves the stream
            // at its end.
            EXPECT_EQ(nullptr, KGLObject::ReadObject(&stream)) << c.pszName;
        }
        else
        {
            EXPECT_NE(nullptr, pFirst) << c.pszName;
            delete pFirst;
        }
        Node *pLast = KSystem::TypedCast<Node>(KGLObject::ReadObject(&stream));
        ASSERT_NE(nullptr, pLast) << c.pszName;
        EXPECT_EQ(c.nLast, pLast->m_nValue) << c.pszName;
        delete pLast;
        // The last record must end exactly at the end of the data, so a reader that is off by some
        // bytes fails here even if the value matched.
        EXPECT_EQ(c.bytes.size(), stream.m_nPosition) << c.pszName;
    }
}

TEST(ObjectRecord, BadInputIsRefused)
{
    // A class name longer than any class name, and one cut short.
    {
        // The length field reads 0x0401, or 1025 characters.
        Bytes bytes = {0x01, 0x04, 0x00, 0x00};
        // All 2050 bytes of the name are present, so the refusal comes from the length and not
        // from a lack of data.
        bytes.resize(4 + 2 * 0x401, 'A');
        TestStream stream(bytes);
        EXPECT_EQ(nullptr, KGLObject::ReadObject(&stream));
        // Still just behind the length field: the name is refused before any of it is read.
        EXPECT_EQ(4u, stream.m_nPosition);
    }
    {
        // Claims 0x7FFFFFFF characters, nearly 4 GiB of name, while two bytes follow. The reader
        // must fail without trusting that number.
        TestStream stream(Bytes{0xFF, 0xFF, 0xFF, 0x7F, 'K', 0});
        EXPECT_EQ(nullptr, KGLObject::ReadObject(&stream));
    }
    // A body size reaching past the data: nothing, and the stream at its end.
    {
        Bytes bytes = Fixture(ObjectRecordFixtures::kRecordNested);
        // 4 bytes of length and 32 of name ("ObjectTest::Node" has 16 characters) put the body
        // size at offset 36. Its third byte set to 0xFF makes the size at least 0xFF0000, over 16
        // million, far more than the fixture holds.
        bytes[4 + 2 * 16 + 2] = 0xFF;
        TestStream stream(bytes);
        EXPECT_EQ(nullptr, KGLObject::ReadObject(&stream));
        EXPECT_EQ(bytes.size(), stream.m_nPosition);
    }
    // Short reads of the body size and of the name.
    {
        Bytes bytes = Fixture(ObjectRecordFixtures::kRecordNested);
        // Each cut hits a different field of the record: 2 bytes end inside the name length, 10
        // leave 6 of the name's 32 bytes, and 38 end halfway through the body size.
        for (size_t n : {size_t(2), size_t(10), size_t(4 + 32 + 2)})
        {
            TestStream stream(Bytes(bytes.begin(), bytes.begin() + n));
            EXPECT_EQ(nullptr, KGLObject::ReadObject(&stream)) << n;
        }
    }
    // A registered class that is not a KGLObject is deleted; its body is
    // skipped.
    {
        KSystem::KString strName(L"ObjectTest::Stranger");
        // The name "ObjectTest::Stranger" has 20 characters. The loop below writes each as two
        // bytes, low byte first, which is enough because they are all ASCII.
        Bytes bytes = {20, 0, 0, 0};
        for (uint32_t i = 0; i < 20; ++i)
        {
            bytes.push_back((uint8_t)strName.GetBuffer()[i]);
            bytes.push_back(0);
        }
        bytes.insert(bytes.end(), {3, 0, 0, 0, 'a', 'b', 'c'});
        // The counter is static and may already have been raised elsewhere, so the test compares
        // the difference and not the total.
        const int nBefore = ObjectTest::Stranger::s_nDestroyed;
        TestStream stream(bytes);
        EXPECT_EQ(nullptr, KGLObject::ReadObject(&stream));
        EXPECT_EQ(nBefore + 1, ObjectTest::Stranger::s_nDestroyed);
        // The 3 body bytes must be passed over even though no object is returned, or a following
        // record would be read from the middle of them.
        EXPECT_EQ(bytes.size(), stream.m_nPosition);
    }
}

TEST(ObjectRecord, NestingBeyondAnySavedTreeIsRefused)
{
    // 300 nodes, each the child of the one before.
    TestStream stream;
    // Built from the innermost node outwards: value 0 has no child, and the root carries 299.
    Node *pRoot = nullptr;
    for (int i = 0; i < 300; ++i)
        pRoot = new Node(i, pRoot);
    ASSERT_EQ(0, KGLObject::WriteObject(pRoot, &stream));
    delete pRoot;
    stream.m_nPosition = 0;
    Node *pRead = KSystem::TypedCast<Node>(KGLObject::ReadObject(&stream));
    ASSERT_NE(nullptr, pRead);
    // Reading does not fail as a whole: the root comes back, with the chain cut at some depth
    // below 300.
    EXPECT_LT(pRead->Depth(), 300);
    // The part that was cut off is still skipped, because the enclosing records' body sizes lead
    // the stream to the end.
    EXPECT_EQ(stream.m_bytes.size(), stream.m_nPosition);
    delete pRead;
}

TEST(ObjectRecord, NestedRecordsStayInsideTheirParentsBody)
{
    // Records of two children each, every one declaring an empty body, so
    // that the children each one reads lie past its end.  Each reader is
    // set back to its end and its parent reads on from there: without the
    // bound every level would read the rest of the chain twice over.
    const KSystem::KString strName(L"ObjectTest::Pair");
    // The length fits in one byte: the name has 16 characters. A record is then 4 + 32 + 4 = 40
    // bytes, the last four being a body size of 0.
    Bytes record = {(uint8_t)strName.GetLength(), 0, 0, 0};
    for (uint32_t i = 0; i < strName.GetLength(); ++i)
    {
        record.push_back((uint8_t)strName.GetBuffer()[i]);
        record.push_back(0);
    }
    record.insert(record.end(), {0, 0, 0, 0});
    Bytes bytes;
    // 16 records in a row make 640 bytes, each of them lying outside the empty body of the one
    // before.
    for (int i = 0; i < 16; ++i)
        bytes.insert(bytes.end(), record.begin(), record.end());
    TestStream stream(bytes);
    const int nBefore = ObjectTest::Pair::s_nLoads;
    KGLObject *pRead = KGLObject::ReadObject(&stream);
    ASSERT_NE(nullptr, KSystem::TypedCast<ObjectTest::Pair>(pRead));
    // The first record alone is read, with no children.
    EXPECT_EQ(1, ObjectTest::Pair::s_nLoads - nBefore);
    EXPECT_EQ(nullptr, KSystem::TypedCast<ObjectTest::Pair>(pRead)->m_pFirst);
    // The stream stops after the first 40 bytes, so the other 15 records are left for whoever
    // reads next.
    EXPECT_EQ(record.size(), stream.m_nPosition);
    delete pRead;

    // A well-formed tree of such records still reads whole.
    ObjectTest::Pair tree;
    // The first child has no children itself and the second is a chain of two nodes, so the tree
    // covers empty, nested and sibling records in one body.
    tree.m_pFirst = new ObjectTest::Pair;
    tree.m_pSecond = new Node(5, new Node(6, nullptr));
    TestStream written;
    ASSERT_EQ(0, KGLObject::WriteObject(&tree, &written));
    written.m_nPosition = 0;
    pRead = KGLObject::ReadObject(&written);
    ObjectTest::Pair *pPair = KSystem::TypedCast<ObjectTest::Pair>(pRead);
    ASSERT_NE(nullptr, pPair);
    EXPECT_NE(nullptr, KSystem::TypedCast<ObjectTest::Pair>(pPair->m_pFirst));
    Node *pNode = KSystem::TypedCast<Node>(pPair->m_pSecond);
    ASSERT_NE(nullptr, pNode);
    EXPECT_EQ(2, pNode->Depth());
    // Reading has to end where writing did: the bound on children must not cut anything off a tree
    // whose sizes are right.
    EXPECT_EQ(written.m_bytes.size(), written.m_nPosition);
    delete pRead;
}

TEST(ObjectRecord, ShortWritesAreReported)
{
    Node *pNode = Chain(1, 2, 3);
    TestStream full;
    // The unlimited run comes first because its length sets the range of budgets tried below.
    ASSERT_EQ(0, KGLObject::WriteObject(pNode, &full));
    // Every budget short of the whole record fails: the name length, the
    // name, the placeholder, a body or a patched size that does not go out.
    for (uint64_t nBudget = 0; nBudget < full.m_bytes.size(); ++nBudget)
    {
        // A fresh stream for each budget, so that bytes accepted in one round do not count in the
        // next.
        TestStream stream;
        stream.m_nBudget = nBudget;
        EXPECT_NE(0, KGLObject::WriteObject(pNode, &stream)) << nBudget;
    }
    // An empty body on a stream that cannot seek: only the placeholder can
    // fall short.
    KGLObject empty;
    for (uint64_t nBudget = 40; nBudget < sizeof(ObjectRecordFixtures::kRecordEmptyBody); ++nBudget)
    {
        TestStream stream;
        stream.m_bSeekable = false;
        stream.m_nBudget = nBudget;
        EXPECT_EQ(1, KGLObject::WriteObject(&empty, &stream)) << nBudget;
    }
    TestStream nullStream;
    // A null object is written as a 4-byte length of 0, so a budget of 3 is one byte short.
    nullStream.m_nBudget = 3;
    EXPECT_EQ(1, KGLObject::WriteObject(nullptr, &nullStream));
    delete pNode;
}

namespace {

// Accepts everything but the patch of the outermost size (the 4 bytes
// written at the record's size field after its body).
class NoPatchStream : public TestStream
{
public:
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        // The placeholder is appended, with the position equal to the size of the data, and so
        // gets through. The patch comes back to the same position when the data already reaches
        // beyond it, and is refused. Without the second condition the placeholder itself would
        // fail.
        if (m_nPosition == m_nSizeField && m_nPosition < m_bytes.size())
            return 0;
        return TestStream::Write(pBuffer, nBytes);
    }
    uint64_t m_nSizeField = 0;
};

} // namespace

TEST(ObjectRecord, AFailedSizePatchIsReported)
{
    KGLObject empty;
    NoPatchStream stream;
    // The size field follows the 4-byte length and the name "KovaraGL::KGLObject", 19 characters
    // of two bytes each, so it starts at offset 42.
    stream.m_nSizeField = 4 + 2 * 19;
    EXPECT_EQ(1, KGLObject::WriteObject(&empty, &stream));
    // Even when the patch fails, the writer must go back to the end of the data and not stay at
    // the size field.
    EXPECT_EQ(stream.m_bytes.size(), stream.m_nPosition);
}

//
// Factory
//

namespace {

// This and NewSecond differ in the value of the node they make, so a test can tell from the object
// alone which function was called.
NSLObject *NewFirst()
{
    return new Node(1, nullptr);
}
NSLObject *NewSecond()
{
    return new Node(2, nullptr);
}

} // namespace

TEST(ObjectFactory, TheLastRegistrationWins)
{
    KGLObject::AddNewObjectFunc("ObjectTest::Twice", &NewFirst);
    // Registering returns the function just passed, not the one it replaces.
    EXPECT_EQ(&NewSecond, KGLObject::AddNewObjectFunc("ObjectTest::Twice", &NewSecond));
    Node *pNode = KSystem::TypedCast<Node>(KGLObject::NewObject(L"ObjectTest::Twice"));
    ASSERT_NE(nullptr, pNode);
    EXPECT_EQ(2u, pNode->m_nValue);
    delete pNode;
    // The lookup returns a pointer to the stored function pointer, or null if the name is unknown,
    // so it is checked before the next line dereferences it.
    ASSERT_NE(nullptr, KGLObject::FindNewObjectFunc(L"ObjectTest::Twice"));
    EXPECT_EQ(&NewSecond, *KGLObject::FindNewObjectFunc(L"ObjectTest::Twice"));
}

TEST(ObjectFactory, KeysStaySortedByCodeUnits)
{
    // Chosen to trip up a wrong comparison: a, ab and abc are prefixes of one another, the capital
    // A (0x41) sorts before a (0x61), and 0x7F sorts after all letters. By code units the order is
    // A, a, ab, abc, b, 0x7F; ignoring case would mix up the first two.
    const char *names[] = {"ObjectTest::Sort::b",    "ObjectTest::Sort::ab", "ObjectTest::Sort::a",
                           "ObjectTest::Sort::\x7F", "ObjectTest::Sort::A",  "ObjectTest::Sort::abc"};
    for (const char *pszName : names)
        KGLObject::AddNewObjectFunc(pszName, &NewFirst);
    std::vector<std::u16string> keys;
    const KovaraGL::KGLNewObjectFuncMap &map = *KGLObject::m_mapNewObjectFunc;
    // Walks the whole map and not just the six names, so entries registered elsewhere in the
    // program must be in order too.
    for (uint32_t i = 0; i < map.GetLength(); ++i)
    {
        const KSystem::KString &key = map[i]->m_key;
        // Copied as char16_t so that std::sort compares plain unsigned code units, independent of
        // the map's own comparison. The explicit length keeps the copy from relying on a
        // terminator.
        keys.emplace_back(reinterpret_cast<const char16_t *>(key.GetBuffer()), key.GetLength());
    }
    std::vector<std::u16string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, keys);
    // In a sorted list equal keys are neighbours, so finding no equal pair proves that there are
    // no duplicates at all.
    EXPECT_EQ(keys.end(), std::adjacent_find(keys.begin(), keys.end()));
    for (const char *pszName : names)
        EXPECT_NE(nullptr, KGLObject::FindNewObjectFunc(KSystem::KString(pszName).GetBuffer())) << pszName;
}

TEST(ObjectFactory, NullAndUnknownNamesGiveNothing)
{
    // An empty or null name still returns the function, so the return value does not tell whether
    // anything was registered. The NewObject calls below show that nothing was.
    EXPECT_EQ(&NewFirst, KGLObject::AddNewObjectFunc("", &NewFirst));
    EXPECT_EQ(&NewFirst, KGLObject::AddNewObjectFunc(nullptr, &NewFirst));
    EXPECT_EQ(nullptr, KGLObject::NewObject(nullptr));
    EXPECT_EQ(nullptr, KGLObject::NewObject(L""));
    EXPECT_EQ(nullptr, KGLObject::NewObject(L"ObjectTest::Unknown"));
    // The name of the base class with its last letter missing: a match on a prefix would wrongly
    // create an object.
    EXPECT_EQ(nullptr, KGLObject::NewObject(L"KovaraGL::KGLObjec"));
    EXPECT_EQ(nullptr, KGLObject::FindNewObjectFunc(nullptr));
}

TEST(ObjectFactory, BuiltinTableIsSortedAndRegistered)
{
    uint32_t nCount = 0;
    const KovaraGL::KGLBuiltinFactoryEntry *pTable = KGLObject::GetBuiltinFactoryTable(nCount);
    ASSERT_GE(nCount, 1u);
    EXPECT_STREQ(L"KovaraGL::KGLObject", pTable[0].m_pwszClassName);
    for (uint32_t i = 0; i < nCount; ++i)
    {
        const std::u16string name(reinterpret_cast<const char16_t *>(pTable[i].m_pwszClassName));
        if (i > 0)
        {
            // Strictly less, so the table may hold neither a wrong order nor the same name twice.
            EXPECT_LT(std::u16string(reinterpret_cast<const char16_t *>(pTable[i - 1].m_pwszClassName)), name);
        }
        KovaraGL::NewObjectFunc *ppfn = KGLObject::FindNewObjectFunc(pTable[i].m_pwszClassName);
        ASSERT_NE(nullptr, ppfn) << i;
        // The registered function must be the table's own. As the last registration wins, code
        // that registers a built-in name again before this test would make it fail.
        EXPECT_EQ(pTable[i].m_pfnNewObject, *ppfn) << i;
    }
}

//
// Saving mapper
//

namespace {

class SavingMapper : public testing::Test
{
protected:
    // Each test gets its own initialisation. The mappers are gone when the test body returns,
    // before TearDown finalises the system.
    void SetUp() override { KSystem::Initialize(); }
    void TearDown() override { KSystem::Finalize(); }
};

} // namespace

TEST_F(SavingMapper, RegisterRebindsNamesAndRenamesObjects)
{
    KGLObjectSavingMapper mapper;
    KGLObject a, b, c;
    EXPECT_EQ(0, mapper.RegisterObject(L"first", &a));
    EXPECT_EQ(0, mapper.RegisterObject(L"second", &b));
    // The name of another object: rebound.
    EXPECT_EQ(0, mapper.RegisterObject(L"first", &c));
    EXPECT_EQ(&c, mapper.FindObject(L"first"));
    // Giving the name away leaves the first object with no entry at all, so neither direction of
    // the lookup may still lead to it.
    EXPECT_EQ(nullptr, mapper.FindName(&a));
    // An object registered before: renamed.
    EXPECT_EQ(0, mapper.RegisterObject(L"third", &b));
    EXPECT_EQ(nullptr, mapper.FindObject(L"second"));
    EXPECT_STREQ(L"third", mapper.FindName(&b));
    // Four registrations leave two entries, "first" for c and "third" for b: rebinding and
    // renaming replace an entry instead of adding one.
    EXPECT_EQ(2u, mapper.GetLength());
    EXPECT_EQ(nullptr, mapper.FindObject(L"thir"));
    EXPECT_EQ(nullptr, mapper.FindObject(nullptr));
    // A null name counts as the empty name here, so the object is found under L"" afterwards.
    EXPECT_EQ(0, mapper.RegisterObject(nullptr, &a));
    EXPECT_EQ(&a, mapper.FindObject(L""));
}

TEST_F(SavingMapper, ReferencesWriteNamesAndReadBack)
{
    KGLObjectSavingMapper mapper;
    KGLObject shared, stranger;
    mapper.RegisterObject(L"tex", &shared);
    TestStream stream;
    EXPECT_EQ(0, mapper.WriteObjectReference(&stream, &shared));
    // An unregistered object is reported with 1 but still puts out a zero length, so the stream
    // stays readable behind it.
    EXPECT_EQ(1, mapper.WriteObjectReference(&stream, &stranger));
    EXPECT_EQ(0, mapper.WriteObjectReference(&stream, nullptr));
    // 4 bytes of length and 6 of name for "tex", then two zero lengths of 4 bytes, one for the
    // unregistered object and one for null: 18 bytes in all. A reader cannot tell the last two
    // apart.
    const Bytes expected = {3, 0, 0, 0, 't', 0, 'e', 0, 'x', 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(expected, stream.m_bytes);
    stream.m_nPosition = 0;
    EXPECT_EQ(&shared, mapper.ReadObjectReference(&stream));
    EXPECT_EQ(nullptr, mapper.ReadObjectReference(&stream));
    EXPECT_EQ(nullptr, mapper.ReadObjectReference(&stream));
    // The fourth read starts at the end of the data and must also give null.
    EXPECT_EQ(nullptr, mapper.ReadObjectReference(&stream));
    // A name that does not go out whole is reported.
    for (uint64_t nBudget : {0ull, 3ull, 4ull, 9ull})
    {
        // The reference takes 10 bytes. The budgets allow nothing, part of the length, the length
        // without the name, and all but the last byte.
        TestStream shortStream;
        shortStream.m_nBudget = nBudget;
        EXPECT_EQ(1, mapper.WriteObjectReference(&shortStream, &shared)) << nBudget;
    }
}

TEST_F(SavingMapper, TheCurrentMapperIsPerThread)
{
    // Allocated on the heap so that the test can choose when the destructor runs.
    KGLObjectSavingMapper *pMapper = new KGLObjectSavingMapper;
    EXPECT_EQ(nullptr, KGLObjectSavingMapper::GetCurrent());
    pMapper->Attach();
    EXPECT_EQ(pMapper, KGLObjectSavingMapper::GetCurrent());
    // Starts out as a non-null value, so the null found later must have been stored by the other
    // thread.
    KGLObjectSavingMapper *pSeen = pMapper;
    std::thread other([&pSeen] { pSeen = KGLObjectSavingMapper::GetCurrent(); });
    // The join has to come before pSeen is read: it ends the sharing of that variable between the
    // threads.
    other.join();
    EXPECT_EQ(nullptr, pSeen);
    // Detaching just clears the thread's current mapper. The object stays usable and is attached
    // again below.
    KGLObjectSavingMapper::Detach();
    EXPECT_EQ(nullptr, KGLObjectSavingMapper::GetCurrent());
    // The destructor detaches the current mapper.
    pMapper->Attach();
    delete pMapper;
    EXPECT_EQ(nullptr, KGLObjectSavingMapper::GetCurrent());
}
