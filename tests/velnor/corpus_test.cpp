// Every program of the corpus interpreted: a program with a ".out" file
// prints exactly that text (byte for byte), through "print" or, for the
// programs named "console_*", through Console on the machine's console
// output stream; one with a ".err" file does not parse and leaves exactly
// those error records.
//
// The programs that parse run twice more, on fresh machines whose scripts
// CompileClasses compiled (once to Kovara2 code, once on to x86 code), and
// print the same bytes; the functions compiled.txt names for a program must
// then have entry addresses.  A program compiled.txt names with "-" stays out
// of the compiled runs (its line says why).
#include "corpus_runner.h"

#include <map>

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

// compiled.txt: "<program>: <function> <function> ...", "#" comments.
struct CompiledList
{
    bool bRead = false;
    std::map<std::string, std::vector<std::wstring>> functions;
    // The programs kept out of the compiled runs.
    std::map<std::string, bool> keptOut;
};

const CompiledList &ReadCompiledList()
{
    static const CompiledList s_list = [] {
        CompiledList list;
        std::string strText = ReadWholeFile(CorpusFolder() + L"\\compiled.txt", &list.bRead);
        size_t nAt = 0;
        while (nAt < strText.size())
        {
            size_t nEnd = strText.find('\n', nAt);
            if (nEnd == std::string::npos)
                nEnd = strText.size();
            std::string strLine = strText.substr(nAt, nEnd - nAt);
            nAt = nEnd + 1;
            const size_t nColon = strLine.find(':');
            if (strLine.empty() || strLine[0] == '#' || nColon == std::string::npos)
                continue;
            const std::string strProgram = strLine.substr(0, nColon);
            std::vector<std::wstring> &names = list.functions[strProgram];
            std::string strWord;
            for (size_t i = nColon + 1; i <= strLine.size(); ++i)
            {
                const char c = i < strLine.size() ? strLine[i] : ' ';
                if (c != ' ' && c != '\t' && c != '\r')
                {
                    strWord += c;
                    continue;
                }
                if (strWord == "-")
                    list.keptOut[strProgram] = true;
                else if (!strWord.empty())
                    names.push_back(std::wstring(strWord.begin(), strWord.end()));
                strWord.clear();
            }
        }
        return list;
    }();
    return s_list;
}

// The programs of the compiled runs: those with an expected output that
// compiled.txt does not keep out.
std::vector<std::string> CompiledPrograms()
{
    std::vector<std::string> names;
    const CompiledList &list = ReadCompiledList();
    for (const std::string &strName : CorpusPrograms())
    {
        bool bOut = false;
        ReadWholeFile(CorpusFolder() + L"\\" + std::wstring(strName.begin(), strName.end() - 3) + L".out", &bOut);
        if (bOut && list.keptOut.count(strName) == 0)
            names.push_back(strName);
    }
    return names;
}

class CorpusTest : public testing::TestWithParam<std::string>
{};

TEST(CorpusListTest, TheCompiledListNamesProgramsOfTheCorpus)
{
    const CompiledList &list = ReadCompiledList();
    ASSERT_TRUE(list.bRead);
    const std::vector<std::string> programs = CorpusPrograms();
    for (const auto &entry : list.functions)
        EXPECT_NE(programs.end(), std::find(programs.begin(), programs.end(), entry.first)) << entry.first;
    EXPECT_GE(list.functions.size(), 20u);
    EXPECT_GE(CompiledPrograms().size(), 30u);
}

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

class CompiledCorpusTest : public testing::TestWithParam<std::string>
{};

TEST_P(CompiledCorpusTest, ProgramGivesItsExpectedOutput)
{
    const std::wstring strFolder = CorpusFolder();
    const std::string strName = GetParam();
    const std::wstring strWideName(strName.begin(), strName.end());
    const std::string strOut =
        ReadWholeFile(strFolder + L"\\" + strWideName.substr(0, strWideName.size() - 3) + L".out");
    const CompiledList &list = ReadCompiledList();
    const auto found = list.functions.find(strName);
    const std::vector<std::wstring> mustCompile =
        found != list.functions.end() ? found->second : std::vector<std::wstring>();
    for (RunLeg leg : {RunLeg::compiled, RunLeg::native})
    {
        SCOPED_TRACE(LegName(leg));
        CorpusResult result = RunCorpusProgram(strFolder, strWideName, CorpusFormOf(strWideName), leg, mustCompile);
        EXPECT_EQ("", result.m_strErrors);
        EXPECT_EQ("", result.m_strProblems);
        EXPECT_EQ("", result.m_strUncompiled) << "stayed interpreted";
        EXPECT_EQ(strOut, result.m_strOutput);
    }
}

std::string ProgramName(const testing::TestParamInfo<std::string> &info)
{
    std::string str;
    for (char c : info.param.substr(0, info.param.size() - 3))
        str += std::isalnum((unsigned char)c) ? c : '_';
    return str;
}

INSTANTIATE_TEST_SUITE_P(Programs, CorpusTest, testing::ValuesIn(CorpusPrograms()), ProgramName);
INSTANTIATE_TEST_SUITE_P(Programs, CompiledCorpusTest, testing::ValuesIn(CompiledPrograms()), ProgramName);

} // namespace
} // namespace VelnorTest
