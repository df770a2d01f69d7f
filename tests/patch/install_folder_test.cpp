// The install folder lookup, the version value and path joining.
#include <gtest/gtest.h>

#include "base/nsl_win32.h"
#include "base/system/nregistry_key.h"
#include "patch/install_folder.h"

#include <string>

namespace {

// One key per test process: the suite's shards run side by side in one
// Wine session and share its registry.
const std::string g_testKey = "Software\\Nolvix\\PatchTests\\Uninstall-" + std::to_string(::GetCurrentProcessId());
const char *const kTestKey = g_testKey.c_str();

// A fresh key of the tests' own, deleted afterwards.
class InstallFolderTest : public testing::Test
{
protected:
    void SetUp() override
    {
        NRegistryKey::DeleteKey(HKEY_CURRENT_USER, kTestKey);
        ASSERT_EQ(m_key.Create(HKEY_CURRENT_USER, kTestKey, KEY_ALL_ACCESS), NSL_RESULT_SUCCESS);
    }
    void TearDown() override
    {
        m_key.Close();
        NRegistryKey::DeleteKey(HKEY_CURRENT_USER, kTestKey);
    }

    NRegistryKey m_key;
};

std::string Text(const NString &s)
{
    return s.IsEmpty() ? std::string() : std::string(static_cast<const char *>(s));
}

} // namespace

TEST_F(InstallFolderTest, ReadsInstallLocationEndingWithSeparator)
{
    struct Case
    {
        const char *pszValue; // null: no value
        const char *pszFolder;
    };
    const Case cases[] = {
        {"C:\\Game", "C:\\Game\\"},
        {"C:\\Game\\", "C:\\Game\\"},
        {"C:\\ソ", "C:\\ソ\\"}, // the trail byte of "ソ" is 0x5C
        {"", ""},
        {nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pszFolder);
        m_key.DeleteValue("InstallLocation");
        if (c.pszValue != nullptr) {
            ASSERT_EQ(m_key.SetString("InstallLocation", c.pszValue), NSL_RESULT_SUCCESS);
        }
        EXPECT_EQ(Text(ReadInstallFolderAt(HKEY_CURRENT_USER, kTestKey)), c.pszFolder);
    }
}

TEST_F(InstallFolderTest, MissingKeyReadsAsNotInstalled)
{
    m_key.Close();
    NRegistryKey::DeleteKey(HKEY_CURRENT_USER, kTestKey);
    EXPECT_EQ(Text(ReadInstallFolderAt(HKEY_CURRENT_USER, kTestKey)), "");
}

TEST_F(InstallFolderTest, DisplayVersionIsWrittenOnlyIntoAnExistingKey)
{
    ASSERT_EQ(WriteDisplayVersionAt(HKEY_CURRENT_USER, kTestKey, "1.01"), NSL_RESULT_SUCCESS);
    EXPECT_EQ(Text(m_key.GetString("DisplayVersion", "")), "1.01");

    m_key.Close();
    NRegistryKey::DeleteKey(HKEY_CURRENT_USER, kTestKey);
    EXPECT_EQ(WriteDisplayVersionAt(HKEY_CURRENT_USER, kTestKey, "1.01"), NSL_RESULT_FAILED);
    NRegistryKey check;
    EXPECT_NE(check.Open(HKEY_CURRENT_USER, kTestKey, KEY_READ), NSL_RESULT_SUCCESS);
}

TEST(JoinPath, Table)
{
    struct Case
    {
        const char *pszBase;
        const char *pszName;
        const char *pszJoined;
    };
    const Case cases[] = {
        {"C:\\Game", nullptr, "C:\\Game"},
        {"C:\\Game", "", "C:\\Game"},
        {"C:\\Game", "a.txt", "C:\\Game\\a.txt"},
        {"C:\\Game\\", "a.txt", "C:\\Game\\a.txt"},
        {"C:/Game/", "a.txt", "C:/Game/a.txt"},
        {"", "a.txt", "a.txt"},
        {"C:\\Game", "sub\\a.txt", "C:\\Game\\sub\\a.txt"},
        {"C:\\Game", "D:\\x.txt", "D:\\x.txt"},        // a drive: the name itself
        {"C:\\Game", "\\x.txt", "C:\\x.txt"},          // a root: the base's drive
        {"C:\\Game", "/x.txt", "C:/x.txt"},
        {"\\\\server\\share", "\\x.txt", "\\x.txt"},   // no drive in the base
        {"Game\\C:", "\\x.txt", "\\x.txt"},            // the ':' comes after a separator
        {"C:\\ソ", "a.txt", "C:\\ソ\\a.txt"},           // the trail byte 0x5C is no separator
        {"C:\\Game", "ソ\\a", "C:\\Game\\ソ\\a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pszBase << " + " << (c.pszName ? c.pszName : "(null)"));
        EXPECT_EQ(Text(JoinPath(c.pszBase, c.pszName)), c.pszJoined);
    }
}
