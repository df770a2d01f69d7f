// Sorted tag arrays: key order by unsigned UTF-16 units, replacement and
// removal of values, look-ups and their index output, ownership of values,
// scalar and class keys, and failure to grow.
#include "base/ntag_sort_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A value that records its deletion in a shared log.
class Counted : public NSLObject
{
public:
    Counted(int id, std::vector<int> &log) : m_nId(id), m_Log(log) {}
    ~Counted() override { m_Log.push_back(m_nId); }

    int m_nId;
    std::vector<int> &m_Log;
};

// Keys as plain UTF-16 texts, for comparing whole arrays at once.
std::u16string Units(const wchar_t *p, uint32_t n)
{
    std::u16string text;
    for (uint32_t i = 0; i < n; ++i)
        text.push_back(static_cast<char16_t>(p[i]));
    return text;
}

template <class V> std::vector<std::u16string> Keys(const NWStrTagArray<V> &array)
{
    std::vector<std::u16string> keys;
    for (uint32_t i = 0; i < array.GetSize(); ++i) {
        const NWideString &key = array.GetAt(i)->GetKey();
        keys.push_back(Units(key, key.GetLength()));
    }
    return keys;
}

std::vector<int> Ids(const NWStrTagArray<Counted> &array)
{
    std::vector<int> ids;
    for (uint32_t i = 0; i < array.GetSize(); ++i)
        ids.push_back(array.GetAt(i)->GetValue()->m_nId);
    return ids;
}

// A key of two numbers compared in order.
struct PairKey
{
    int m_nMajor, m_nMinor;
    int Compare(const PairKey &key) const
    {
        if (m_nMajor != key.m_nMajor)
            return m_nMajor < key.m_nMajor ? -1 : 1;
        return m_nMinor < key.m_nMinor ? -1 : (m_nMinor > key.m_nMinor ? 1 : 0);
    }
};

// Refuses to grow its buffer while told to, as a heap that has run out.
class RefusingTagArray : public NWStrTagArray<Counted>
{
public:
    bool AllocBuffer(uint32_t n) override { return !m_bRefuse && NPtrArray::AllocBuffer(n); }
    bool m_bRefuse = false;
};

} // namespace

TEST(TagArray, KeepsKeysSortedAndReplacesValues)
{
    std::vector<int> log;
    {
        NWStrTagArray<Counted> array;
        EXPECT_STREQ("NPtrArray", array.GetClassName());
        EXPECT_EQ(0, array.SetAt(new Counted(1, log), L"b"));
        EXPECT_EQ(0, array.SetAt(new Counted(2, log), L"a"));
        EXPECT_EQ(2, array.SetAt(new Counted(3, log), L"c"));
        EXPECT_EQ((std::vector<std::u16string>{u"a", u"b", u"c"}), Keys(array));
        EXPECT_EQ((std::vector<int>{2, 1, 3}), Ids(array));
        EXPECT_TRUE(log.empty());

        // The same key again: the old value goes, the element stays.
        const NWideString *element = &array.GetAt(0u)->GetKey();
        EXPECT_EQ(0, array.SetAt(new Counted(4, log), NWideString(L"a")));
        EXPECT_EQ((std::vector<int>{2}), log);
        EXPECT_EQ(3u, array.GetSize());
        EXPECT_EQ(element, &array.GetAt(0u)->GetKey());
        EXPECT_EQ((std::vector<int>{4, 1, 3}), Ids(array));

        // Storing the value a key already holds keeps it alive.
        Counted *same = array.GetAt(L"a");
        EXPECT_EQ(0, array.SetAt(same, L"a"));
        EXPECT_EQ((std::vector<int>{2}), log);
        EXPECT_EQ(4, array.GetAt(L"a")->m_nId);
    }
    // Destroying the array deletes every remaining value once, last first.
    EXPECT_EQ((std::vector<int>{2, 3, 1, 4}), log);
}

TEST(TagArray, OrdersByUnsignedUnitsWithoutFolding)
{
    // In ascending order: the empty key first, upper case before lower case,
    // a prefix before its extensions, and units from 0x8000 up after ASCII
    // (a signed comparison would put them first).
    const std::vector<std::u16string> sorted = {
        u"", u"Zeta", u"a", u"ab", u"alpha", u"b", u"z", u"\u00E9", u"\u8000", u"\xD800\xDC00",
        u"\uFF21", u"\uFFFF"};
    std::vector<std::u16string> order = sorted;
    std::reverse(order.begin(), order.end());
    std::rotate(order.begin(), order.begin() + 5, order.end());

    std::vector<int> log;
    NWStrTagArray<Counted> array;
    for (size_t i = 0; i < order.size(); ++i) {
        std::vector<wchar_t> text(order[i].begin(), order[i].end());
        text.push_back(0);
        ASSERT_GE(array.SetAt(new Counted(static_cast<int>(i), log), text.data()), 0);
    }
    EXPECT_EQ(sorted, Keys(array));

    // Every key is found at its place, through both look-up forms.
    for (size_t i = 0; i < sorted.size(); ++i) {
        std::vector<wchar_t> text(sorted[i].begin(), sorted[i].end());
        text.push_back(0);
        int32_t index = -5;
        Counted *value = array.GetAt(text.data(), &index);
        ASSERT_NE(nullptr, value) << "key " << i;
        EXPECT_EQ(static_cast<int32_t>(i), index);
        EXPECT_EQ(value, array.GetAt(NWideString(text.data())));
    }
    // A null text is the empty key.
    int32_t index = -5;
    EXPECT_NE(nullptr, array.GetAt(static_cast<const wchar_t *>(nullptr), &index));
    EXPECT_EQ(0, index);
}

TEST(TagArray, AbsentKeysAreNotFoundAndLeaveTheIndexAlone)
{
    std::vector<int> log;
    NWStrTagArray<Counted> array;
    int32_t index = 77;
    EXPECT_EQ(nullptr, array.GetAt(L"a", &index));
    EXPECT_EQ(nullptr, array.GetAt(L"", &index));
    array.SetAt(new Counted(1, log), L"b");
    array.SetAt(new Counted(2, log), L"d");
    const wchar_t *absent[] = {L"", L"a", L"B", L"bb", L"c", L"dd", L"e", L"b ", nullptr};
    for (const wchar_t *key : absent) {
        EXPECT_EQ(nullptr, array.GetAt(key, &index));
        EXPECT_EQ(nullptr, array.GetAt(key));
    }
    EXPECT_EQ(nullptr, array.GetAt(NWideString(L"bd"), &index));
    EXPECT_EQ(77, index);

    array.RemoveAt(L"c");
    array.RemoveAt(L"");
    EXPECT_EQ(2u, array.GetSize());
    EXPECT_TRUE(log.empty());
}

TEST(TagArray, RemovalDeletesTheValue)
{
    std::vector<int> log;
    NWStrTagArray<Counted> array;
    const wchar_t *keys[] = {L"k1", L"k2", L"k3", L"k4"};
    for (int i = 0; i < 4; ++i)
        array.SetAt(new Counted(i + 1, log), keys[i]);

    array.RemoveAt(L"k2");
    EXPECT_EQ((std::vector<int>{2}), log);
    array.RemoveAt(NWideString(L"k4"));
    EXPECT_EQ((std::vector<int>{2, 4}), log);
    array.RemoveAt(0u);  // by index
    EXPECT_EQ((std::vector<int>{2, 4, 1}), log);
    EXPECT_EQ((std::vector<std::u16string>{u"k3"}), Keys(array));
    int32_t index = -1;
    EXPECT_NE(nullptr, array.GetAt(L"k3", &index));
    EXPECT_EQ(0, index);

    array.RemoveAll();
    EXPECT_EQ((std::vector<int>{2, 4, 1, 3}), log);
    EXPECT_EQ(0u, array.GetSize());
    // The array is usable again after being emptied.
    EXPECT_EQ(0, array.SetAt(new Counted(5, log), L"k5"));
}

TEST(TagArray, StringValuesAndKeysWithZeroUnits)
{
    NWStrTagArray<NWideString> attributes;
    attributes.SetAt(new NWideString(L"1.0"), L"version");
    attributes.SetAt(new NWideString(L"UTF-8"), L"encoding");
    // A key holding a zero unit is a key of its own, after its prefix.
    const NWideString withZero(L"a\0b", 3);
    attributes.SetAt(new NWideString(L"zero"), withZero);
    attributes.SetAt(new NWideString(L"plain"), L"a");
    EXPECT_EQ((std::vector<std::u16string>{u"a", std::u16string(u"a\0b", 3), u"encoding", u"version"}),
              Keys(attributes));
    EXPECT_EQ(0, attributes.GetAt(withZero)->Compare(L"zero"));
    EXPECT_EQ(0, attributes.GetAt(L"a")->Compare(L"plain"));
    EXPECT_EQ(0, attributes.GetAt(L"encoding")->Compare(L"UTF-8"));

    // The generic form with wide-string keys keeps the same order.
    NTagSortArray<NWideString, NWideString> table;
    table.SetAt(new NWideString(L"2"), NWideString(L"beta"));
    table.SetAt(new NWideString(L"1"), NWideString(L"Beta"));
    EXPECT_EQ(0, table.GetAt(0u)->GetKey().Compare(L"Beta"));
    EXPECT_EQ(0, table.GetAt(NWideString(L"beta"))->Compare(L"2"));
}

TEST(TagArray, ElementOwnsItsValue)
{
    std::vector<int> log;
    typedef NTaggedElement<NWideString, Counted> Element;
    const NWideString key(L"name");
    Element *element = new Element(new Counted(1, log), key);
    ASSERT_NE(nullptr, element);
    EXPECT_EQ(0, element->GetKey().Compare(L"name"));
    EXPECT_NE(static_cast<const wchar_t *>(key), static_cast<const wchar_t *>(element->GetKey()));
    element->SetValue(new Counted(2, log));
    EXPECT_EQ((std::vector<int>{1}), log);
    element->SetValue(nullptr);
    EXPECT_EQ((std::vector<int>{1, 2}), log);
    element->SetValue(new Counted(3, log));
    delete element;
    EXPECT_EQ((std::vector<int>{1, 2, 3}), log);
}

TEST(TagArray, ScalarAndClassKeysUseTheirOwnOrder)
{
    std::vector<int> log;
    {
        NTagSortArray<int, Counted> signedKeys;
        const int keys[] = {5, -3, 0, -2147483647 - 1, 2147483647, -1};
        for (int key : keys)
            signedKeys.SetAt(new Counted(key, log), key);
        const int expected[] = {-2147483647 - 1, -3, -1, 0, 5, 2147483647};
        ASSERT_EQ(6u, signedKeys.GetSize());
        for (uint32_t i = 0; i < 6; ++i)
            EXPECT_EQ(expected[i], signedKeys.GetAt(i)->GetKey());
        int32_t index = 9;
        EXPECT_EQ(-1, signedKeys.GetAt(-1, &index)->m_nId);
        EXPECT_EQ(2, index);
        EXPECT_EQ(nullptr, signedKeys.GetAt(4));
        signedKeys.RemoveAt(0);  // the key 0, not the index
        EXPECT_EQ(5u, signedKeys.GetSize());
        EXPECT_EQ(-2147483647 - 1, signedKeys.GetAt(0u)->GetKey());

        NTagSortArray<uint32_t, Counted> unsignedKeys;
        unsignedKeys.SetAt(new Counted(100, log), 0xFFFFFFFFu);
        unsignedKeys.SetAt(new Counted(101, log), 1u);
        EXPECT_EQ(101, unsignedKeys.GetAt(1u)->m_nId);
        typedef NTagSortArray<uint32_t, Counted>::Element UnsignedElement;
        EXPECT_EQ(1u, unsignedKeys.NPtrObjArray<UnsignedElement>::GetAt(0u)->GetKey());
    }
    EXPECT_EQ(8u, log.size());

    // A class key brings its own Compare and becomes the element's base.
    NTagSortArray<PairKey, Counted> pairs;
    pairs.SetAt(new Counted(1, log), PairKey{2, -1});
    pairs.SetAt(new Counted(2, log), PairKey{1, 7});
    pairs.SetAt(new Counted(3, log), PairKey{2, -5});
    pairs.SetAt(new Counted(4, log), PairKey{1, 7});
    ASSERT_EQ(3u, pairs.GetSize());
    const PairKey &first = pairs.GetAt(0u)->GetKey();
    EXPECT_EQ(static_cast<const void *>(pairs.GetAt(0u)), static_cast<const void *>(&first));
    EXPECT_EQ(4, pairs.GetAt(0u)->GetValue()->m_nId);
    EXPECT_EQ(3, pairs.GetAt(1u)->GetValue()->m_nId);
    EXPECT_EQ(1, pairs.GetAt(PairKey{2, -1})->m_nId);
}

TEST(TagArray, FailureToGrowDeletesTheValueAndKeepsTheArray)
{
    std::vector<int> log;
    RefusingTagArray array;
    array.SetAt(new Counted(1, log), L"a");
    array.SetAt(new Counted(2, log), L"c");
    array.m_bRefuse = true;
    // Replacing needs no room.
    EXPECT_EQ(1, array.SetAt(new Counted(3, log), L"c"));
    EXPECT_EQ((std::vector<int>{2}), log);
    // A new key does; the array had taken the value, so it deletes it.
    EXPECT_EQ(-1, array.SetAt(new Counted(4, log), L"b"));
    EXPECT_EQ((std::vector<int>{2, 4}), log);
    EXPECT_EQ((std::vector<std::u16string>{u"a", u"c"}), Keys(array));
    EXPECT_EQ(nullptr, array.GetAt(L"b"));
    array.m_bRefuse = false;
    EXPECT_EQ(1, array.SetAt(new Counted(5, log), L"b"));
    EXPECT_EQ((std::vector<int>{1, 5, 3}), Ids(array));
}

// The integer-keyed form: equal keys stand side by side, a new one before
// the element the search stopped at; detaching gives the value back alive.
TEST(TagArray, IntegerKeysInsertBesideEqualOnesAndDetachValues)
{
    std::vector<int> log;
    {
        NIntTagArray<Counted> array;
        EXPECT_EQ(0, array.InsertKeyed(new Counted(1, log), 5));
        EXPECT_EQ(0, array.InsertKeyed(new Counted(2, log), -3));
        // The search meets the key-5 element and inserts before it.
        EXPECT_EQ(1, array.InsertKeyed(new Counted(3, log), 5));
        EXPECT_EQ(3, array.InsertKeyed(new Counted(4, log), 9));
        std::vector<int> ids;
        for (uint32_t i = 0; i < array.GetSize(); ++i)
            ids.push_back(array.NPtrObjArray<NIntTagArray<Counted>::Element>::GetAt(i)->GetValue()->m_nId);
        EXPECT_EQ((std::vector<int>{2, 3, 1, 4}), ids);
        Counted *detached = array.DetachAt(1);
        ASSERT_NE(nullptr, detached);
        EXPECT_EQ(3, detached->m_nId);
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(nullptr, array.DetachAt(7));
        EXPECT_EQ(3u, array.GetSize());
        delete detached;
        EXPECT_EQ((std::vector<int>{3}), log);
    }
    // The rest go with the array.
    EXPECT_EQ(4u, log.size());
}

// AddAt keeps repeated keys side by side, the newest last; GetLastAt finds
// that newest one while GetAt still finds some element of the key, and
// SetAt keeps its replacing rule.
TEST(NTagSortArrayTest, AddAtKeepsRepeatedKeysAndGetLastAtFindsTheNewest)
{
    std::vector<int> log;
    {
        NWStrTagArray<Counted> array;
        EXPECT_EQ(0, array.AddAt(new Counted(1, log), L"b"));
        EXPECT_EQ(0, array.AddAt(new Counted(2, log), L"a"));
        EXPECT_EQ(2, array.AddAt(new Counted(3, log), L"b"));
        EXPECT_EQ(3, array.AddAt(new Counted(4, log), NWideString(L"b")));
        EXPECT_EQ(4, array.AddAt(new Counted(5, log), L"c"));
        EXPECT_EQ((std::vector<int>{2, 1, 3, 4, 5}), Ids(array));
        int32_t index = -1;
        ASSERT_NE(nullptr, array.GetLastAt(L"b", &index));
        EXPECT_EQ(4, array.GetLastAt(L"b")->m_nId);
        EXPECT_EQ(3, index);
        EXPECT_EQ(2, array.GetLastAt(NWideString(L"a"))->m_nId);
        EXPECT_EQ(5, array.GetLastAt(L"c")->m_nId);
        EXPECT_EQ(nullptr, array.GetLastAt(L"bb"));
        EXPECT_EQ(nullptr, array.GetLastAt(L""));
        ASSERT_NE(nullptr, array.GetAt(L"b"));
        EXPECT_TRUE(log.empty());
        // SetAt replaces the value of the element its search meets.
        array.SetAt(new Counted(6, log), L"a");
        EXPECT_EQ((std::vector<int>{2}), log);
        EXPECT_EQ(5u, array.GetSize());

        NTagSortArray<int32_t, Counted> numbers;
        numbers.AddAt(new Counted(7, log), 3);
        numbers.AddAt(new Counted(8, log), 3);
        numbers.AddAt(new Counted(9, log), 1);
        EXPECT_EQ(8, numbers.GetLastAt(3)->m_nId);
        EXPECT_EQ(9, numbers.GetLastAt(1)->m_nId);
        EXPECT_EQ(nullptr, numbers.GetLastAt(2));
    }
    EXPECT_EQ(9u, log.size());
}
