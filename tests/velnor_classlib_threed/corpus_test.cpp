// The model and scene classes' script programs (corpus/*.vn): each runs on
// a machine started with every library group and the test natives,
// interpreted, compiled to Kovara2 code and compiled on to x86 code, and
// prints exactly its ".out" file on every leg.
#include "classlib_threed_test_natives.h"
#include "corpus_runner.h"

namespace ClassLibThreeDTest {
namespace {

using namespace VelnorTest;

std::wstring CorpusFolder()
{
    std::wstring str = CLASSLIB_THREED_CORPUS_DIR;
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

class ThreeDCorpusTest : public testing::TestWithParam<std::string>
{
protected:
    void TearDown() override { CloseTestCompositions(); }
};

TEST_P(ThreeDCorpusTest, PrintsItsOutputOnEveryLeg)
{
    const std::wstring strName(GetParam().begin(), GetParam().end());
    const std::wstring strBase = CorpusFolder() + L"\\" + strName.substr(0, strName.rfind(L'.'));
    bool bExists = false;
    const std::string strExpected = ReadWholeFile(strBase + L".out", &bExists);
    ASSERT_TRUE(bExists) << "no .out file";
    for (RunLeg leg : {RunLeg::interpreted, RunLeg::compiled, RunLeg::native})
    {
        CorpusResult result =
            RunCorpusProgram(CorpusFolder(), strName, CorpusForm::print, leg, {}, 0xFFFFFFFFu, &SetUpThreeDNatives);
        CloseTestCompositions();
        // THREED_CORPUS_GOT writes the interpreted output (and problems)
        // beside the program as NAME.got, for writing its .out file.
        if (leg == RunLeg::interpreted && GetEnvironmentVariableW(L"THREED_CORPUS_GOT", nullptr, 0) != 0)
        {
            if (FILE *pFile = _wfopen((strBase + L".got").c_str(), L"wb"))
            {
                fwrite(result.m_strOutput.data(), 1, result.m_strOutput.size(), pFile);
                fwrite(result.m_strProblems.data(), 1, result.m_strProblems.size(), pFile);
                fclose(pFile);
            }
        }
        EXPECT_EQ("", result.m_strErrors) << LegName(leg);
        EXPECT_EQ("", result.m_strProblems) << LegName(leg);
        EXPECT_EQ(strExpected, result.m_strOutput) << LegName(leg);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ThreeDCorpusTest, testing::ValuesIn(CorpusPrograms()),
                         [](const testing::TestParamInfo<std::string> &info) {
                             std::string str = info.param.substr(0, info.param.rfind('.'));
                             for (char &c : str)
                             {
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             }
                             return str;
                         });

} // namespace
} // namespace ClassLibThreeDTest
