// Registry keys round-trip every value kind through a key of the tests' own
// below HKEY_CURRENT_USER\Software, which each test removes again.
#include "base/system/nregistry_key.h"

#include "base/nsl_win32.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Both paths are relative to HKEY_CURRENT_USER. The fixture has this key absent before a test
// begins and checks that it is gone afterwards, so tests share no stored values.
const char kTestKey[] = "Software\\NolvixRegistryKeyTest";
// Below the open m_key the same key goes by the relative name "Inner", which the first test relies
// on.
const char kTestSubKey[] = "Software\\NolvixRegistryKeyTest\\Inner";

class RegistryKeyTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A run that was broken off may have left keys behind. Removing them first makes Create
        // start from an empty key.
        RemoveTestKeys();
        ASSERT_EQ(0, m_key.Create(HKEY_CURRENT_USER, kTestKey, KEY_ALL_ACCESS));
    }

    void TearDown() override
    {
        // Windows removes a deleted key only when its last handle is closed, so the handle has to
        // go before the key does.
        m_key.Close();
        RemoveTestKeys();
        HKEY hKey = nullptr;
        // Any error code will do here. Success means the key survived, for instance because a test
        // left another sub-key below it.
        EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, kTestKey, 0, KEY_READ, &hKey));
    }

    static void RemoveTestKeys()
    {
        // RegDeleteKeyA refuses a key that still has sub-keys, so the inner key goes first. The
        // results are ignored because either key may already be missing.
        RegDeleteKeyA(HKEY_CURRENT_USER, kTestSubKey);
        RegDeleteKeyA(HKEY_CURRENT_USER, kTestKey);
    }

    // Stores raw bytes of any type, bypassing the class.
    void SetRawValue(const char *pszName, DWORD nType, const void *pData, DWORD nSize)
    {
        // The type and size are stored as given, which allows a REG_SZ of 3 bytes or a binary
        // value of 9. A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(m_key.GetKey(), pszName, 0, nType,
                                                static_cast<const BYTE *>(pData), nSize));
    }

    NRegistryKey m_key;
};

// The class reports 0 for success and 1 for failure instead of Win32 error codes.
TEST_F(RegistryKeyTest, OpenCreateCloseAndDelete)
{
    NRegistryKey key;
    EXPECT_FALSE(key.IsOpen());
    // Open does not create a missing key, even when full access is requested, and the object stays
    // closed.
    EXPECT_EQ(1, key.Open(HKEY_CURRENT_USER, kTestSubKey, KEY_ALL_ACCESS));
    EXPECT_FALSE(key.IsOpen());

    // Create makes the missing sub-key; the same object then reopens it
    // and, below the open parent key, reaches it by its relative name.
    ASSERT_EQ(0, key.Create(HKEY_CURRENT_USER, kTestSubKey, KEY_ALL_ACCESS));
    EXPECT_TRUE(key.IsOpen());
    EXPECT_EQ(0, key.SetInteger("n", 7));
    ASSERT_EQ(0, key.Open(m_key.GetKey(), "Inner", KEY_READ));
    // The 7 was written through the full path and is read through the parent's handle, so both
    // names must lead to the same key.
    EXPECT_EQ(7u, key.GetInteger("n", 0));
    key.Close();
    EXPECT_FALSE(key.IsOpen());

    // A closed object fails every value operation and reaches no key.
    uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(1, key.SetString("s", "x"));
    EXPECT_EQ(1, key.SetInteger("n", 1));
    EXPECT_EQ(1, key.DeleteValue("n"));
    EXPECT_STREQ("default", key.GetString("n", "default"));
    // The getters have no separate error result: a failed read shows only as the default that was
    // passed in.
    EXPECT_EQ(99u, key.GetInteger("n", 99));
    EXPECT_EQ(99u, key.GetLargeInteger("n", 99));
    EXPECT_EQ(2.5, key.GetReal("n", 2.5));
    // GetBinary takes no default. It returns the number of bytes read, here 0, and leaves the
    // buffer as it was.
    EXPECT_EQ(0u, key.GetBinary("n", buffer));
    EXPECT_EQ(1, buffer[0]);

    EXPECT_EQ(0, NRegistryKey::DeleteKey(HKEY_CURRENT_USER, kTestSubKey));
    EXPECT_EQ(1, NRegistryKey::DeleteKey(HKEY_CURRENT_USER, kTestSubKey));
    EXPECT_EQ(1, key.Open(HKEY_CURRENT_USER, kTestSubKey, KEY_READ));
    // A missing or empty path does not delete the parent.
    EXPECT_EQ(1, NRegistryKey::DeleteKey(m_key.GetKey(), ""));
    EXPECT_EQ(1, NRegistryKey::DeleteKey(m_key.GetKey(), nullptr));
}

TEST_F(RegistryKeyTest, ValuesRoundTrip)
{
    // Texts: short, Japanese (Shift-JIS bytes), longer than the first size
    // guess of 256 bytes, and empty.
    std::string longText;
    // The numbered segments make each part of the text different, so a lost or repeated piece
    // shows in the comparison.
    for (int i = 0; longText.size() < 3000; ++i)
        longText += "segment " + std::to_string(i) + "; ";
    const char *texts[] = {"C:\\Games\\Install", "インストール先フォルダ", longText.c_str(), ""};
    for (const char *text : texts) {
        ASSERT_EQ(0, m_key.SetString("Text", text));
        NString read = m_key.GetString("Text", "default");
        // Lengths are in bytes, so a two-byte Shift-JIS character counts as 2. This also catches a
        // terminator counted into the length, which the text comparison would miss.
        EXPECT_EQ(std::strlen(text), read.GetLength());
        EXPECT_STREQ(text, read);
    }

    const uint32_t integers[] = {0, 1, 0x80000000u, 0xFFFFFFFFu};
    for (uint32_t n : integers) {
        ASSERT_EQ(0, m_key.SetInteger("Integer", n));
        // The default 12345 is not among the stored numbers, so a failed read cannot pass for a
        // good one.
        EXPECT_EQ(n, m_key.GetInteger("Integer", 12345));
    }
    // 0x100000000 has a zero low half; cut to 32 bits it would read back as 0.
    const uint64_t larges[] = {0, 0x100000000ull, 0xFEDCBA9876543210ull};
    for (uint64_t n : larges) {
        ASSERT_EQ(0, m_key.SetLargeInteger("Large", n));
        EXPECT_EQ(n, m_key.GetLargeInteger("Large", 12345));
    }
    const double reals[] = {0.0, -1.5, 3.141592653589793, 1e300};
    for (double x : reals) {
        ASSERT_EQ(0, m_key.SetReal("Real", x));
        EXPECT_EQ(x, m_key.GetReal("Real", 42.0));
    }

    const uint8_t bytes[8] = {0x00, 0xFF, 0x10, 0x20, 0x00, 0x7F, 0x80, 0x01};
    ASSERT_EQ(0, m_key.SetBinary("Binary", bytes));
    uint8_t read[8] = {};
    EXPECT_EQ(8u, m_key.GetBinary("Binary", read));
    EXPECT_EQ(0, std::memcmp(bytes, read, 8));
    // A refused null leaves the stored value in place: the table below still finds 8 bytes under
    // "Binary" and 1 under "Text".
    EXPECT_EQ(1, m_key.SetBinary("Binary", nullptr));
    EXPECT_EQ(1, m_key.SetString("Text", nullptr));

    // The stored forms, as other programs see them.
    struct Stored
    {
        const char *name;
        DWORD type;
        DWORD size;
    } stored[] = {
        {"Text", REG_SZ, 1}, // the empty text: its terminator only
        {"Integer", REG_DWORD, 4},
        {"Large", REG_QWORD, 8},
        {"Real", REG_BINARY, 8},
        {"Binary", REG_BINARY, 8},
    };
    for (const Stored &s : stored) {
        DWORD type = 0, size = 0;
        // With a null data pointer the call reports only the type and the size in bytes.
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(m_key.GetKey(), s.name, nullptr, &type,
                                                  nullptr, &size))
            << s.name;
        EXPECT_EQ(s.type, type) << s.name;
        EXPECT_EQ(s.size, size) << s.name;
    }
    // A real is stored as the little-endian bytes of the double.
    ASSERT_EQ(0, m_key.SetReal("Real", -1.5));
    uint8_t real[8] = {};
    // The size goes in as the buffer's capacity and comes back as the bytes stored, so it must be
    // set before the call.
    DWORD size = sizeof(real);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(m_key.GetKey(), "Real", nullptr, nullptr, real, &size));
    // -1.5 is 0xBFF8000000000000: sign bit set, exponent field 0x3FF, top fraction bit set. Lowest
    // byte first, that ends in F8 BF.
    const uint8_t minusOneAndAHalf[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0xBF};
    EXPECT_EQ(0, std::memcmp(minusOneAndAHalf, real, 8));

    EXPECT_EQ(0, m_key.DeleteValue("Text"));
    EXPECT_EQ(1, m_key.DeleteValue("Text"));
    EXPECT_STREQ("gone", m_key.GetString("Text", "gone"));
}

TEST_F(RegistryKeyTest, MissingValuesAndOtherSizesGiveTheDefault)
{
    const uint8_t four[4] = {0x78, 0x56, 0x34, 0x12};
    const uint8_t two[2] = {0x34, 0x12};
    const uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const uint64_t large = 0x1122334455667788ull;
    SetRawValue("Four", REG_BINARY, four, sizeof(four));
    SetRawValue("Two", REG_BINARY, two, sizeof(two));
    SetRawValue("Nine", REG_BINARY, nine, sizeof(nine));
    SetRawValue("Dword", REG_DWORD, four, sizeof(four));
    SetRawValue("Qword", REG_QWORD, &large, sizeof(large));
    // A text stored without its terminator still reads whole.
    SetRawValue("Unterminated", REG_SZ, "abc", 3);

    EXPECT_STREQ("fallback", m_key.GetString("Missing", "fallback"));
    EXPECT_STREQ("abc", m_key.GetString("Unterminated", "fallback"));

    EXPECT_EQ(77u, m_key.GetInteger("Missing", 77));
    EXPECT_EQ(77u, m_key.GetInteger("Qword", 77));   // 8 bytes do not fit 4
    EXPECT_EQ(77u, m_key.GetInteger("Nine", 77));
    EXPECT_EQ(0x12345678u, m_key.GetInteger("Four", 77));
    EXPECT_EQ(0x1234u, m_key.GetInteger("Two", 77)); // zero-extended

    EXPECT_EQ(77u, m_key.GetLargeInteger("Missing", 77));
    EXPECT_EQ(77u, m_key.GetLargeInteger("Nine", 77));
    // The four bytes fill the low half and the upper half becomes zero.
    EXPECT_EQ(0x12345678u, m_key.GetLargeInteger("Dword", 77));
    EXPECT_EQ(large, m_key.GetLargeInteger("Qword", 77));

    EXPECT_EQ(2.5, m_key.GetReal("Missing", 2.5));
    // Unlike the integer getters, GetReal does not widen a shorter value: 4 bytes give the default
    // just as 9 do.
    EXPECT_EQ(2.5, m_key.GetReal("Four", 2.5));
    EXPECT_EQ(2.5, m_key.GetReal("Nine", 2.5));
    double fromQword;
    std::memcpy(&fromQword, &large, sizeof(fromQword));
    EXPECT_EQ(fromQword, m_key.GetReal("Qword", 2.5)); // the type is not tested

    uint8_t buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(4u, m_key.GetBinary("Four", buffer));
    EXPECT_EQ(0, std::memcmp(four, buffer, 4));
    // Only the stored bytes are written, so a caller must go by the returned count; the rest of
    // the buffer keeps its old contents.
    EXPECT_EQ(0xEE, buffer[4]);
    std::memset(buffer, 0xEE, sizeof(buffer));
    // A value longer than the buffer is refused as a whole, not cut to 8 bytes.
    EXPECT_EQ(0u, m_key.GetBinary("Nine", buffer));
    EXPECT_EQ(0u, m_key.GetBinary("Missing", buffer));
    EXPECT_EQ(0xEE, buffer[0]);
}

} // namespace
