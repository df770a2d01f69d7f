// The machine's loaded scripts: the normal names of the script table, how a
// script file is found (file interfaces, the plain path, the search paths),
// the error records of missing and broken scripts, scripts registered again
// and the reports of a script's top level.
#include "script_fixture.h"

#include "../support/test_isolation.h"
#include "base/nsl_win32.h"

#include <cstdio>

namespace VelnorTest {
namespace {

class ScriptTest : public ScriptFixture
{};

TEST(ScriptNameTest, NormalNamesKeepTheFileNameFoldedToLowerCase)
{
    struct Case
    {
        const wchar_t *m_pwszName;
        const wchar_t *m_pwszNormal;
    };
    const Case aCases[] = {
        {L"Scripts/Main.VN", L"main.vn"},
        {L"other\\main.vn", L"main.vn"},
        {L"main.vn", L"main.vn"},
        {L"a/b\\C.Vn", L"c.vn"},
        {L"dir/", L""},
        {L"", L""},
        // Only A-Z fold.
        {L"X/\u00C4B.VN", L"\u00C4b.vn"},
        {L"<inline>", L"<inline>"},
    };
    for (const Case &c : aCases)
        EXPECT_EQ(c.m_pwszNormal, Text(VNVirtualMachine::NormalizeScriptName(c.m_pwszName))) << c.m_pwszName;
}

TEST_F(ScriptTest, ALoadedScriptIsFoundUnderEveryFormOfItsName)
{
    MemoryScripts files;
    files.Put(L"a/B.vn", "print(\"loaded\");");
    m_pMachine->AddFileInterface(&files);
    KSystem::KParserErrorLogger errors;
    VNScript *pScript = m_pMachine->LoadScriptFile(L"a/B.vn", &errors);
    ASSERT_NE(nullptr, pScript);
    EXPECT_EQ(L"loaded\n", Printed());
    EXPECT_EQ(L"a/B.vn", Text(pScript->GetFileName()));
    EXPECT_EQ(pScript, m_pMachine->FindScript(L"b.VN"));
    EXPECT_EQ(pScript, m_pMachine->FindScript(L"other\\B.vn"));
    EXPECT_EQ(nullptr, m_pMachine->FindScript(L"a.vn"));
    EXPECT_EQ(1, files.Asked());
    EXPECT_EQ(0u, errors.GetErrorCount());
    EXPECT_EQ(0u, m_pMachine->GetErrorCount());
    // An import of another form of the name reads no file and runs nothing.
    ASSERT_NE(nullptr, Run(L"import \"b.VN\"; print(\"main\");", L"main.vn"));
    EXPECT_FALSE(m_pContext->HasException()) << TakePending();
    EXPECT_EQ(L"main\n", Printed());
    EXPECT_EQ(1, files.Asked());
    m_pMachine->RemoveFileInterface(&files);
}

TEST_F(ScriptTest, AnImportLoadsTheScriptOnceAndItsDefinitionsBecomeGlobals)
{
    MemoryScripts files;
    files.Put(L"lib/util.vn", "print(\"util loaded\");\nfunction twice(x) { return x * 2; }\nvar limit = 7;");
    m_pMachine->AddFileInterface(&files);
    ASSERT_NE(nullptr, Run(L"import \"lib/util.vn\";\nimport \"util.vn\";\nprint(twice(limit));", L"main.vn"));
    EXPECT_FALSE(m_pContext->HasException()) << TakePending();
    EXPECT_EQ(L"util loaded\n14\n", Printed());
    EXPECT_EQ(1, files.Asked());
    // A script that cannot be found raises at the import.
    EXPECT_NE(nullptr, Run(L"import \"absent.vn\";\nprint(1);", L"second.vn"));
    EXPECT_EQ(L"absent.vn を読み込めませんでした", TakePending());
    EXPECT_EQ(L"", Printed());
    EXPECT_EQ(L"'absent.vn' を開けませんでした|second.vn|1|0\n", Errors());
    m_pMachine->RemoveFileInterface(&files);
}

TEST_F(ScriptTest, AFileInterfaceAddedTwiceIsAskedOnceAndNotAfterRemoval)
{
    MemoryScripts files;
    m_pMachine->AddFileInterface(&files);
    m_pMachine->AddFileInterface(&files);
    EXPECT_EQ(nullptr, m_pMachine->LoadScriptFile(L"no_such_script_1.vn", nullptr));
    EXPECT_EQ(1, files.AskedFor(L"no_such_script_1.vn"));
    m_pMachine->RemoveFileInterface(&files);
    EXPECT_EQ(nullptr, m_pMachine->LoadScriptFile(L"no_such_script_1.vn", nullptr));
    EXPECT_EQ(1, files.Asked());
}

TEST_F(ScriptTest, AFileOnlyBelowTheSecondSearchPathIsFoundThere)
{
    const std::wstring strRoot = nolvix_test::PrivateTempFolder() + L"script_search\\";
    const std::wstring strFirst = strRoot + L"first", strSecond = strRoot + L"second";
    CreateDirectoryW(strRoot.c_str(), nullptr);
    CreateDirectoryW(strFirst.c_str(), nullptr);
    CreateDirectoryW(strSecond.c_str(), nullptr);
    const std::wstring strFile = strSecond + L"\\only_second.vn";
    FILE *pFile = _wfopen(strFile.c_str(), L"wb");
    ASSERT_NE(nullptr, pFile);
    std::fputs("print(\"second\");\r\n", pFile);
    std::fclose(pFile);

    MemoryScripts files;
    m_pMachine->AddFileInterface(&files);
    m_pMachine->AddSearchPath(strFirst.c_str());
    m_pMachine->AddSearchPath(strSecond.c_str());
    KSystem::KParserErrorLogger errors;
    VNScript *pScript = m_pMachine->LoadScriptFile(L"only_second.vn", &errors);
    ASSERT_NE(nullptr, pScript);
    EXPECT_EQ(L"second\n", Printed());
    // The file interfaces are asked for the path itself only.
    EXPECT_EQ(1, files.Asked());
    m_pMachine->RemoveFileInterface(&files);
    DeleteFileW(strFile.c_str());
}

TEST_F(ScriptTest, AMissingFileGivesOneRecordAndRaisesNothing)
{
    EXPECT_EQ(nullptr, m_pMachine->LoadScript(m_pContext, L"nowhere/missing.vn"));
    EXPECT_EQ(L"'nowhere/missing.vn' を開けませんでした||0|0\n", Errors());
    EXPECT_FALSE(m_pContext->HasException());
    EXPECT_EQ(nullptr, m_pMachine->FindScript(L"missing.vn"));
}

TEST_F(ScriptTest, AMissingFileMetWhileAScriptRunsCarriesItsLine)
{
    // The running script's place is the context's current one: the bracket
    // whose statements run and the position in it.
    VNScript *pScript = Run(L"print(1);\nprint(2);", L"running.vn");
    ASSERT_NE(nullptr, pScript);
    Printed();
    m_pContext->SetCurrentPlace(pScript, pScript->GetChildAt(pScript->GetChildCount() - 1)->GetPosition());
    EXPECT_EQ(nullptr, m_pMachine->LoadScript(m_pContext, L"gone.vn"));
    EXPECT_EQ(L"'gone.vn' を開けませんでした|running.vn|2|0\n", Errors());
    EXPECT_EQ(L"print(2);", Text(m_pMachine->GetErrorAt(0)->m_strLineText));
}

TEST_F(ScriptTest, AScriptWithTwoParseErrorsLeavesTwoRecordsAndNoEntry)
{
    EXPECT_EQ(nullptr, Run(L"a = 1);\nb = 2];", L"dir/Broken.vn"));
    ASSERT_EQ(2u, m_pMachine->GetErrorCount());
    for (uint32_t i = 0; i < 2; i++)
        EXPECT_EQ(L"dir/Broken.vn", Text(m_pMachine->GetErrorAt(i)->m_strFile));
    EXPECT_EQ(1, m_pMachine->GetErrorAt(0)->m_nLine);
    EXPECT_EQ(2, m_pMachine->GetErrorAt(1)->m_nLine);
    EXPECT_EQ(nullptr, m_pMachine->FindScript(L"broken.vn"));
    EXPECT_EQ(0u, m_pMachine->GetScriptCount());
    EXPECT_EQ(L"", Printed());
}

TEST_F(ScriptTest, AnExceptionOfTheTopLevelIsReportedAndTheScriptKept)
{
    MemoryScripts files;
    files.Put(L"raises.vn", "print(\"before\");\nundefinedFunction();\nprint(\"after\");");
    m_pMachine->AddFileInterface(&files);
    KSystem::KParserErrorLogger errors;
    VNScript *pScript = m_pMachine->LoadScriptFile(L"raises.vn", &errors);
    EXPECT_NE(nullptr, pScript);
    EXPECT_EQ(pScript, m_pMachine->FindScript(L"raises.vn"));
    EXPECT_EQ(L"before\n", Printed());
    ASSERT_EQ(1u, errors.GetErrorCount());
    EXPECT_EQ(2, errors.GetErrorAt(0)->nLine);
    // The same text inline, run in the caller's context: the exception
    // stays pending there.
    pScript = m_pMachine->ParseScript(m_pContext, L"undefinedFunction();", L"<inline>");
    EXPECT_NE(nullptr, pScript);
    EXPECT_TRUE(m_pContext->HasException());
    m_pContext->ClearException();
    m_pMachine->RemoveFileInterface(&files);
}

TEST_F(ScriptTest, AnInlineScriptIsRegisteredUnderItsName)
{
    KSystem::KParserErrorLogger errors;
    VNScript *pScript = m_pMachine->LoadInlineScript(L"print(\"inline\");", 0, &errors);
    ASSERT_NE(nullptr, pScript);
    EXPECT_EQ(L"inline\n", Printed());
    EXPECT_EQ(pScript, m_pMachine->FindScript(L"<inline>"));
    EXPECT_EQ(L"<inline>", Text(pScript->GetFileName()));
}

TEST_F(ScriptTest, AScriptRegisteredAgainReplacesTheEntryAndTheOldTreeStays)
{
    VNScript *pFirst = Run(L"print(\"one\");", L"lib/Twice.vn");
    VNScript *pSecond = Run(L"print(\"two\");", L"Twice.VN");
    ASSERT_NE(nullptr, pFirst);
    ASSERT_NE(nullptr, pSecond);
    EXPECT_NE(pFirst, pSecond);
    EXPECT_EQ(pSecond, m_pMachine->FindScript(L"twice.vn"));
    EXPECT_EQ(1u, m_pMachine->GetScriptCount());
    // The superseded tree is still whole.
    EXPECT_EQ(L"print(\"one\");", Text(pFirst->GetSourceText()));
    EXPECT_EQ(L"one\ntwo\n", Printed());
}

TEST_F(ScriptTest, AFunctionOfASupersededScriptStillRuns)
{
    ASSERT_NE(nullptr, Run(L"function older() { var s = \"from \"; return s + \"the first\"; }", L"same.vn"));
    VNObject *pOlder = m_pMachine->GetMember(m_pContext, L"older");
    ASSERT_NE(nullptr, pOlder);
    ASSERT_NE(nullptr, Run(L"function newer() { return 2; }", L"same.vn"));
    // The first script's tree holds the body of older.
    ASSERT_NE(nullptr, Run(L"print(older()); print(newer());", L"caller.vn"));
    EXPECT_FALSE(m_pContext->HasException()) << TakePending();
    EXPECT_EQ(L"from the first\n2\n", Printed());
    Free(pOlder);
}

TEST_F(ScriptTest, SearchPathsFromTheEnvironmentAreTheNonEmptyEntriesUntrimmed)
{
    const wchar_t *pwszVariable = L"VELNOR_SCRIPT_TEST_PATHS";
    SetEnvironmentVariableW(pwszVariable, L"C:/a;;D:/b;");
    m_pMachine->AddSearchPathsFromEnvironment(pwszVariable);
    ASSERT_EQ(2u, m_pMachine->GetSearchPathCount());
    EXPECT_EQ(L"C:/a", Text(*m_pMachine->GetSearchPathAt(0)));
    EXPECT_EQ(L"D:/b", Text(*m_pMachine->GetSearchPathAt(1)));
    SetEnvironmentVariableW(pwszVariable, L" E:/c");
    m_pMachine->AddSearchPathsFromEnvironment(pwszVariable);
    ASSERT_EQ(3u, m_pMachine->GetSearchPathCount());
    EXPECT_EQ(L" E:/c", Text(*m_pMachine->GetSearchPathAt(2)));
    SetEnvironmentVariableW(pwszVariable, nullptr);
    m_pMachine->AddSearchPathsFromEnvironment(pwszVariable);
    EXPECT_EQ(3u, m_pMachine->GetSearchPathCount());
}

} // namespace
} // namespace VelnorTest
