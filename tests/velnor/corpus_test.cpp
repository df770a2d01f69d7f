// Every program of the corpus interpreted: a program with a ".out" file
// prints exactly that text (byte for byte), through "print" or, for the
// programs named "console_*", through Console on the machine's console
// output stream; one with a ".err" file does not parse and leaves exactly
// those error records.
#include "corpus_runner.h"

namespace VelnorTest {
namespace {

std::wstring CorpusFolder()
{
    std::wstring str = VELNOR_CORPUS_DIR;
    for (wchar_t &c : str)
    {
        if (c == L'/')
            c = L'\\';
    }
    return str;
}

std::vector<std::string> CorpusPrograms()
{
    std::vector<std::string> names;
    for (const std::wstring &strName : ListCorpus(CorpusFolder(), L"vn"))
        names.push_back(Utf8(strName));
    return names;
}

class CorpusTest : public testing::TestWithParam<std::string>
{};

TEST(CorpusListTest, TheCorpusIsThere)
{
    // A folder that cannot be read would make the programs' test vanish.
    EXPECT_GE(CorpusPrograms().size(), 20u) << Utf8(CorpusFolder());
}

TEST_P(CorpusTest, ProgramGivesItsExpectedOutput)
{
    const std::wstring strFolder = CorpusFolder();
    const std::string strName = GetParam();
    const std::wstring strWideName(strName.begin(), strName.end());
    const std::wstring strBase = strFolder + L"\\" + strWideName.substr(0, strWideName.size() - 3);
    bool bOut = false, bErr = false;
    std::string strOut = ReadWholeFile(strBase + L".out", &bOut);
    std::string strErr = ReadWholeFile(strBase + L".err", &bErr);
    // Files that programs import are named *.vni and not listed here.
    ASSERT_TRUE(bOut || bErr) << "no expected .out or .err file";
    CorpusResult result = RunCorpusProgram(strFolder, strWideName, CorpusFormOf(strWideName));
    // VELNOR_CORPUS_DUMP names a folder that receives what each program
    // gave, for writing and reviewing expected files.
    wchar_t wszDump[MAX_PATH];
    if (GetEnvironmentVariableW(L"VELNOR_CORPUS_DUMP", wszDump, MAX_PATH) != 0)
    {
        const std::wstring strDump = std::wstring(wszDump) + L"\\" + strWideName.substr(0, strWideName.size() - 3);
        FILE *pFile = _wfopen((strDump + (bErr ? L".err" : L".out")).c_str(), L"wb");
        if (pFile != nullptr)
        {
            const std::string &strText = bErr ? result.m_strErrors : result.m_strOutput;
            std::fwrite(strText.data(), 1, strText.size(), pFile);
            std::fputs(result.m_strProblems.c_str(), pFile);
            std::fclose(pFile);
        }
    }
    if (bErr)
    {
        EXPECT_EQ(strErr, result.m_strErrors);
        EXPECT_EQ("", result.m_strOutput);
        return;
    }
    EXPECT_EQ("", result.m_strErrors);
    EXPECT_EQ("", result.m_strProblems);
    EXPECT_EQ(strOut, result.m_strOutput);
}

std::string ProgramName(const testing::TestParamInfo<std::string> &info)
{
    std::string str;
    for (char c : info.param.substr(0, info.param.size() - 3))
        str += std::isalnum((unsigned char)c) ? c : '_';
    return str;
}

INSTANTIATE_TEST_SUITE_P(Programs, CorpusTest, testing::ValuesIn(CorpusPrograms()), ProgramName);

} // namespace
} // namespace VelnorTest
