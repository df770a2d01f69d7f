// The six default materials are destroyed at exit, each once: a child run
// of this program hangs a device copy on each, and the copies' destructors
// write what they saw when the last of them goes.
#include "threed/model/k3d_material.h"

#include "base/nsl_win32.h"
#include "tests/support/child_process.h"
#include "tests/support/test_isolation.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

const wchar_t kExitReport[] = L"NOLVIX_DEFAULT_MATERIALS_EXIT_REPORT";

// Plain storage: the destructors run while the program's other statics are
// being destroyed.
wchar_t s_wszReportPath[MAX_PATH];
char s_szDestroyed[16];
int s_nDestroyed = 0;

class ExitWitness : public KovaraGL::K3DMaterialBuffer
{
public:
    explicit ExitWitness(int index) : K3DMaterialBuffer(0), m_nIndex(index) {}
    ~ExitWitness() override
    {
        if (s_nDestroyed < 15)
            s_szDestroyed[s_nDestroyed++] = (char)('0' + m_nIndex);
        if (s_nDestroyed == 6)
            nolvix_test::WriteReportFile(s_wszReportPath, std::string(s_szDestroyed) + "\n");
    }
    void UpdateFromMaterial(KovaraGL::K3DMaterial *) override {}

private:
    int m_nIndex;
};

class DefaultMaterialsExitChild : public ::testing::Test
{
public:
    void TestBody() override
    {
        const std::wstring strPath = nolvix_test::EnvironmentValue(kExitReport);
        ASSERT_FALSE(strPath.empty());
        ASSERT_LT(strPath.size(), (size_t)MAX_PATH);
        std::memcpy(s_wszReportPath, strPath.c_str(), (strPath.size() + 1) * sizeof(wchar_t));
        for (int i = 0; i < 6; ++i)
            KovaraGL::g_defaultMaterials[i].AttachMaterialBuffer(new ExitWitness(i));
    }
};

const bool g_bExitChildRegistered = [] {
    if (nolvix_test::EnvironmentValue(kExitReport).empty())
        return false;
    ::testing::RegisterTest("DefaultMaterialsExitChild", "Witness", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> DefaultMaterialsExitChild * { return new DefaultMaterialsExitChild; });
    return true;
}();

} // namespace

TEST(DefaultMaterials, OneExitRoutineDestroysEachOnce)
{
    const std::wstring strReport = nolvix_test::PrivateTempFolder() + L"default_materials_exit.txt";
    ::DeleteFileW(strReport.c_str());
    ::SetEnvironmentVariableW(kExitReport, strReport.c_str());
    std::wstring strCommand = L"\"" + nolvix_test::OwnExecutable() + L"\" --gtest_filter=DefaultMaterialsExitChild.*";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    const BOOL fStarted =
        ::CreateProcessW(nullptr, &strCommand[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    ::SetEnvironmentVariableW(kExitReport, nullptr);
    ASSERT_TRUE(fStarted);
    ::WaitForSingleObject(pi.hProcess, 120000);
    DWORD dwExit = 1;
    ::GetExitCodeProcess(pi.hProcess, &dwExit);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    EXPECT_EQ(dwExit, 0u);
    std::string strText;
    ASSERT_TRUE(nolvix_test::ReadFileText(strReport, strText));
    ::DeleteFileW(strReport.c_str());
    // The array's elements go in reverse order, each once.
    EXPECT_EQ(strText, "543210\n");
}
