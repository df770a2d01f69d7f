// Registry keys: typed values, enumerations and the pending-rename list
// round-trip through a scratch key below HKEY_CURRENT_USER\Software, which
// each test removes again.
#include "win32/kovara/ksys_registry_key.h"

#include "base/nsl_win32.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using KSystem::KArray;
using KSystem::KObjectArray;
using KSystem::KRegistryKey;
using KSystem::KString;
using KSystem::KStringGroup;
using KSystem::KStringGroupList;

namespace {

// Named after the process, so that shards of this executable run side by side.
const std::wstring g_strScratchKey = L"Software\\NolvixTest-KRegistryKey-" + std::to_wstring(::GetCurrentProcessId());
// This points into the string above, which must stay declared first and must not change, or the
// pointer would dangle.
const wchar_t *const kScratchKey = g_strScratchKey.c_str();
// The clean-up removes only the sub-keys listed here. A test that creates another one must add it,
// because RegDeleteKeyW refuses a key that still has sub-keys.
const std::wstring g_strScratchSubKeys[] = {g_strScratchKey + L"\\Alpha", g_strScratchKey + L"\\Beta"};
const wchar_t *const kScratchSubKeys[] = {g_strScratchSubKeys[0].c_str(), g_strScratchSubKeys[1].c_str()};

// The text is built from buffer and length, so it does not depend on a terminator. A null buffer
// gives an empty string, since std::wstring must not be built from a null pointer.
std::wstring Text(const KString &s)
{
    return s.GetBuffer() != nullptr ? std::wstring(s.GetBuffer(), s.GetLength()) : std::wstring();
}

// Each entry is dereferenced unchecked, so the array must not hold null entries.
std::vector<std::wstring> Names(const KObjectArray<KString> &array)
{
    std::vector<std::wstring> names;
    for (uint32_t i = 0; i < array.GetLength(); ++i)
        names.push_back(Text(*array.GetAt(i)));
    return names;
}

// A plain-value picture of a group list, so that a whole list can be compared in one expectation.
typedef std::vector<std::vector<std::wstring>> Groups;

// Replaces the content of the list. The new groups and strings are handed to their containers and
// not deleted here, and an empty inner vector becomes a group without strings.
void FillGroups(KStringGroupList &list, const Groups &groups)
{
    list.RemoveAll();
    for (const auto &group : groups) {
        KStringGroup *pGroup = new KStringGroup();
        for (const auto &text : group)
            pGroup->Add(new KString(text.c_str()));
        list.Add(pGroup);
    }
}

Groups ReadGroups(const KStringGroupList &list)
{
    Groups groups;
    for (uint32_t g = 0; g < list.GetLength(); ++g)
        groups.push_back(Names(*list.GetAt(g)));
    return groups;
}

// Each test gets a fresh, empty scratch key, opened with full access through m_key. Set-up and
// clean-up go through the plain Windows calls, so leftovers are noticed independently of the class
// under test.
class RegistryKeyTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Clears what an interrupted run with the same process id may have left.
        RemoveScratchKeys();
        HKEY hKey = nullptr;
        // Open does not create a missing key, so the key has to exist before m_key opens it.
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kScratchKey, 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &hKey, nullptr));
        RegCloseKey(hKey);
        ASSERT_EQ(0, m_key.Open(HKEY_CURRENT_USER, kScratchKey, KEY_ALL_ACCESS));
        ASSERT_TRUE(m_key.IsOpen());
    }

    void TearDown() override
    {
        // Closed before the deletion, because Windows keeps a deleted key until its last handle is
        // closed.
        m_key.Close();
        RemoveScratchKeys();
        HKEY hKey = nullptr;
        EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kScratchKey, 0, KEY_READ, &hKey));
    }

    static void RemoveScratchKeys()
    {
        // Sub-keys go first, as the parent cannot be deleted before them. Results are ignored
        // because the keys often do not exist.
        for (const wchar_t *pwszSubKey : kScratchSubKeys)
            RegDeleteKeyW(HKEY_CURRENT_USER, pwszSubKey);
        RegDeleteKeyW(HKEY_CURRENT_USER, kScratchKey);
    }

    // Raw bytes of the value as stored, read past the class.
    std::vector<uint8_t> RawValue(const wchar_t *pwszName, DWORD *pnType = nullptr)
    {
        // The buffer is a fixed limit: a value over 4096 bytes makes the query, and with it the
        // expectation, fail.
        std::vector<uint8_t> bytes(4096);
        DWORD nSize = static_cast<DWORD>(bytes.size());
        DWORD nType = 0;
        EXPECT_EQ(ERROR_SUCCESS,
                  RegQueryValueExW(m_key.GetKey(), pwszName, nullptr, &nType, bytes.data(), &nSize));
        // The query replaced the capacity in nSize with the number of bytes stored.
        bytes.resize(nSize);
        if (pnType != nullptr)
            *pnType = nType;
        return bytes;
    }

    KRegistryKey m_key;
};

} // namespace

TEST_F(RegistryKeyTest, TypedValuesRoundTrip)
{
    DWORD nType = 0;
    EXPECT_EQ(0, m_key.SetInteger(L"int", -5));
    EXPECT_EQ(-5, m_key.GetInteger(L"int", 0));
    // -5 is 0xFFFFFFFB, stored with the lowest byte first.
    EXPECT_EQ((std::vector<uint8_t>{0xFB, 0xFF, 0xFF, 0xFF}), RawValue(L"int", &nType));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), nType);

    EXPECT_EQ(0, m_key.SetInteger64(L"int64", 0x123456789ABCDEF0ll));
    EXPECT_EQ(0x123456789ABCDEF0ll, m_key.GetInteger64(L"int64", 0));
    RawValue(L"int64", &nType);
    EXPECT_EQ(static_cast<DWORD>(REG_QWORD), nType);

    EXPECT_EQ(0, m_key.SetReal(L"real", -2.75e300));
    EXPECT_EQ(-2.75e300, m_key.GetReal(L"real", 0.0));
    RawValue(L"real", &nType);
    // The registry has no floating-point type, so a double is kept as binary data.
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), nType);

    EXPECT_EQ(0, m_key.SetString(L"text", L"abc\u65E5"));
    // The terminator is stored too: four characters and a null make ten bytes, with 0x65E5 written
    // as E5 65.
    EXPECT_EQ((std::vector<uint8_t>{'a', 0, 'b', 0, 'c', 0, 0xE5, 0x65, 0, 0}), RawValue(L"text", &nType));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), nType);
    KString s;
    EXPECT_EQ(L"abc\u65E5", Text(m_key.GetString(s, L"text")));
    EXPECT_EQ(4u, s.GetLength());

    const uint8_t blob[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(0, m_key.SetBinary(L"blob", blob, sizeof(blob)));
    KArray<uint8_t> array;
    // Starts longer than the value, to show that reading shrinks the array to the five bytes
    // found.
    array.Resize(40);
    EXPECT_EQ(5u, m_key.GetBinary(L"blob", array));
    ASSERT_EQ(5u, array.GetLength());
    EXPECT_EQ(0, std::memcmp(blob, array.GetBuffer(), 5));

    // A 4-byte binary value reads as a little-endian integer; it is no
    // double, and a longer value is no integer.
    EXPECT_EQ(0, m_key.SetBinary(L"four", blob, 4));
    EXPECT_EQ(0x04030201, m_key.GetInteger(L"four", 0));
    // Four bytes are too few for a double, so the default comes back.
    EXPECT_EQ(1.5, m_key.GetReal(L"four", 1.5));
    EXPECT_EQ(9, m_key.GetInteger(L"blob", 9));

    // Missing values give the defaults and nothing.
    EXPECT_EQ(7, m_key.GetInteger(L"missing", 7));
    EXPECT_EQ(-7, m_key.GetInteger64(L"missing", -7));
    EXPECT_EQ(0.5, m_key.GetReal(L"missing", 0.5));
    // Old text shows that reading a missing string empties the target instead of leaving it.
    s = L"old";
    EXPECT_EQ(L"", Text(m_key.GetString(s, L"missing")));
    EXPECT_EQ(0u, m_key.GetBinary(L"missing", array));
    // Unlike a string, the array keeps its old content when the value is missing, so callers must
    // go by the returned count.
    EXPECT_EQ(5u, array.GetLength());

    EXPECT_EQ(0, m_key.DeleteValue(L"int"));
    EXPECT_EQ(3, m_key.GetInteger(L"int", 3));
    // A second deletion finds nothing and answers 1.
    EXPECT_EQ(1, m_key.DeleteValue(L"int"));
}

TEST_F(RegistryKeyTest, StringValueWithoutTerminatorStaysInside)
{
    const wchar_t units[] = {L'x', L'y', L'z'};
    // Written with the plain Windows call because SetString adds a terminator. The size is exactly
    // six bytes, so a reader that relied on a null would run past the value.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(m_key.GetKey(), L"bare", 0, REG_SZ,
                                            reinterpret_cast<const BYTE *>(units), sizeof(units)));
    KString s;
    EXPECT_EQ(L"xyz", Text(m_key.GetString(s, L"bare")));
}

TEST_F(RegistryKeyTest, EnumerationsAppend)
{
    KObjectArray<KString> names;
    // This entry must stay in front of whatever the enumerations add.
    names.Add(new KString(L"kept"));
    EXPECT_EQ(0, m_key.EnumKeys(names));
    EXPECT_EQ((std::vector<std::wstring>{L"kept"}), Names(names));

    for (const wchar_t *pwszSubKey : kScratchSubKeys) {
        HKEY hKey = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, pwszSubKey, 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &hKey, nullptr));
        RegCloseKey(hKey);
    }
    EXPECT_EQ(0, m_key.EnumKeys(names));
    EXPECT_EQ((std::vector<std::wstring>{L"kept", L"Alpha", L"Beta"}), Names(names));

    m_key.SetInteger(L"one", 1);
    m_key.SetString(L"two", L"2");
    KObjectArray<KString> values;
    EXPECT_EQ(0, m_key.EnumValues(values));
    std::vector<std::wstring> found = Names(values);
    // Sorted first, so that the check does not depend on the order in which the values are
    // enumerated.
    std::sort(found.begin(), found.end());
    EXPECT_EQ((std::vector<std::wstring>{L"one", L"two"}), found);

    // Keys with sub-keys of their own are not deleted; leaves are.
    EXPECT_EQ(1, KRegistryKey::DeleteKey(HKEY_CURRENT_USER, kScratchKey));
    EXPECT_EQ(0, KRegistryKey::DeleteKey(HKEY_CURRENT_USER, kScratchSubKeys[0]));
    // The key went with the call before, so deleting it again answers 1.
    EXPECT_EQ(1, KRegistryKey::DeleteKey(HKEY_CURRENT_USER, kScratchSubKeys[0]));
    EXPECT_EQ(1, KRegistryKey::DeleteKey(HKEY_CURRENT_USER, L""));
}

TEST_F(RegistryKeyTest, PendingRenameListRoundTrips)
{
    KStringGroupList list;
    FillGroups(list, {{L"A", L"B"}, {L"C"}});
    EXPECT_EQ(0, m_key.SetPendingFileRenameOperations(list));
    DWORD nType = 0;
    const std::vector<uint8_t> raw = RawValue(L"PendingFileRenameOperations", &nType);
    EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), nType);
    // Each string has its terminator and each group one more null, with nothing further at the
    // end. The groups {A, B} and {C} thus take eight characters, or sixteen bytes.
    EXPECT_EQ((std::vector<uint8_t>{'A', 0, 0, 0, 'B', 0, 0, 0, 0, 0, 'C', 0, 0, 0, 0, 0}), raw);

    KStringGroupList back;
    // Filled beforehand to show that reading replaces the list instead of appending to it.
    FillGroups(back, {{L"stale"}});
    EXPECT_EQ(0, m_key.GetPendingFileRenameOperations(back));
    EXPECT_EQ((Groups{{L"A", L"B"}, {L"C"}}), ReadGroups(back));

    // Empty groups survive; an empty list is an empty value.
    FillGroups(list, {{L"\\??\\C:\\x.tmp"}, {}, {L"src", L"dst"}});
    EXPECT_EQ(0, m_key.SetPendingFileRenameOperations(list));
    EXPECT_EQ(0, m_key.GetPendingFileRenameOperations(back));
    EXPECT_EQ((Groups{{L"\\??\\C:\\x.tmp"}, {}, {L"src", L"dst"}}), ReadGroups(back));

    FillGroups(list, {});
    EXPECT_EQ(0, m_key.SetPendingFileRenameOperations(list));
    // An empty list is written as a value of zero bytes, without even a closing null.
    EXPECT_TRUE(RawValue(L"PendingFileRenameOperations").empty());
    FillGroups(back, {{L"stale"}});
    EXPECT_EQ(0, m_key.GetPendingFileRenameOperations(back));
    EXPECT_EQ(0u, back.GetLength());

    // The system's own layout: a delete is a path and an empty string, a
    // rename a source and a destination.
    const wchar_t systemForm[] = L"del\0\0src\0dst\0";
    // The size counts the null that the compiler adds to the literal. It ends the second group:
    // "dst" has its own terminator, and the added null closes the group.
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(m_key.GetKey(), L"PendingFileRenameOperations", 0, REG_MULTI_SZ,
                             reinterpret_cast<const BYTE *>(systemForm), sizeof(systemForm)));
    EXPECT_EQ(0, m_key.GetPendingFileRenameOperations(back));
    EXPECT_EQ((Groups{{L"del"}, {L"src", L"dst"}}), ReadGroups(back));

    // Without the value the list stays as it was.
    m_key.DeleteValue(L"PendingFileRenameOperations");
    EXPECT_EQ(1, m_key.GetPendingFileRenameOperations(back));
    // A missing value differs from an empty one: the call answers 1 and the two groups read before
    // remain, whereas an empty value answers 0 and clears the list.
    EXPECT_EQ(2u, back.GetLength());
}

TEST_F(RegistryKeyTest, ClosedKeyReadsNothing)
{
    KRegistryKey key;
    EXPECT_FALSE(key.IsOpen());
    // The parent exists but this sub-key does not, so Open fails and leaves the object closed.
    EXPECT_EQ(1, key.Open(HKEY_CURRENT_USER, (g_strScratchKey + L"\\Missing").c_str(), KEY_READ));
    EXPECT_FALSE(key.IsOpen());
    EXPECT_EQ(1, key.SetInteger(L"n", 1));
    EXPECT_EQ(4, key.GetInteger(L"n", 4));
    KString s(L"old");
    EXPECT_EQ(L"", Text(key.GetString(s, L"n")));
    KObjectArray<KString> names;
    // On a closed key this still answers 0 and adds nothing, so the result does not tell a closed
    // key from one without values.
    EXPECT_EQ(0, key.EnumValues(names));
    EXPECT_EQ(0u, names.GetLength());
    KStringGroupList list;
    EXPECT_EQ(1, key.GetPendingFileRenameOperations(list));

    // A reading open sees what the writing key stored.
    m_key.SetInteger(L"shared", 11);
    // The object that failed to open before is used again, now with a second, read-only handle
    // beside m_key.
    ASSERT_EQ(0, key.Open(HKEY_CURRENT_USER, kScratchKey, KEY_READ));
    EXPECT_EQ(11, key.GetInteger(L"shared", 0));
    key.Close();
    EXPECT_FALSE(key.IsOpen());
}

// Create always works below HKEY_LOCAL_MACHINE.
TEST(RegistryKeyCreate, CreatesBelowLocalMachine)
{
    const wchar_t kMachineKey[] = L"Software\\NolvixTest-KRegistryKeyCreate";
    // Removes a leftover of an earlier run; the result does not matter, since the key is usually
    // absent.
    KRegistryKey::DeleteKey(HKEY_LOCAL_MACHINE, kMachineKey);
    KRegistryKey key;
    // Writing below this root normally needs elevated rights, so a failure skips the test instead
    // of failing it.
    if (key.Create(kMachineKey) != 0)
        GTEST_SKIP() << "HKEY_LOCAL_MACHINE is not writable here";
    EXPECT_TRUE(key.IsOpen());
    EXPECT_EQ(0, key.SetInteger(L"n", 3));
    key.Close();

    KRegistryKey reader;
    // Opening the same path explicitly below HKEY_LOCAL_MACHINE proves where Create, which is
    // given no root, put the key.
    ASSERT_EQ(0, reader.Open(HKEY_LOCAL_MACHINE, kMachineKey, KEY_READ));
    EXPECT_EQ(3, reader.GetInteger(L"n", 0));
    reader.Close();
    EXPECT_EQ(0, KRegistryKey::DeleteKey(HKEY_LOCAL_MACHINE, kMachineKey));
}
