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

// Feeds scripts to a machine as text, through an in-memory file interface or from real files, and
// judges the outcome by what was printed, which script FindScript returns and which error records
// were left. A script is looked up by its normal name, so several paths can lead to one entry, and
// a script that fails to load or parse gets no entry at all. The heap tests build a machine of
// their own on a private heap and expect that heap to be empty after the teardown. The last tests
// run statements and single functions directly through the context.
class ScriptTest : public ScriptFixture
{};

// Everything up to the last slash or backslash is dropped before folding, whichever of the two
// comes last: a/b\C.Vn becomes c.vn, and dir/ leaves an empty name. The function is static, so no
// machine is started.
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
    // The script keeps the path it was loaded with, case included; only the lookup uses the normal
    // name b.vn.
    EXPECT_EQ(L"a/B.vn", Text(pScript->GetFileName()));
    EXPECT_EQ(pScript, m_pMachine->FindScript(L"b.VN"));
    EXPECT_EQ(pScript, m_pMachine->FindScript(L"other\\B.vn"));
    // The directory part of a/B.vn is no part of the entry, so its name finds nothing.
    EXPECT_EQ(nullptr, m_pMachine->FindScript(L"a.vn"));
    EXPECT_EQ(1, files.Asked());
    EXPECT_EQ(0u, errors.GetErrorCount());
    EXPECT_EQ(0u, m_pMachine->GetErrorCount());
    // An import of another form of the name reads no file and runs nothing.
    ASSERT_NE(nullptr, Run(L"import \"b.VN\"; print(\"main\");", L"main.vn"));
    EXPECT_FALSE(m_pContext->HasException()) << TakePending();
    EXPECT_EQ(L"main\n", Printed());
    EXPECT_EQ(1, files.Asked());
    // The machine outlives this local object, so the interface has to be taken out before the test
    // returns; otherwise the machine would be left with a dangling pointer.
    m_pMachine->RemoveFileInterface(&files);
}

TEST_F(ScriptTest, AnImportLoadsTheScriptOnceAndItsDefinitionsBecomeGlobals)
{
    MemoryScripts files;
    files.Put(L"lib/util.vn", "print(\"util loaded\");\nfunction twice(x) { return x * 2; }\nvar limit = 7;");
    m_pMachine->AddFileInterface(&files);
    // Both imports have the normal name util.vn, so the second finds the script loaded by the
    // first and does not run it again. Then limit is 7 and twice gives 14.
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
    // The lookup misses, so an interface registered twice would have been asked twice for this
    // path.
    EXPECT_EQ(1, files.AskedFor(L"no_such_script_1.vn"));
    m_pMachine->RemoveFileInterface(&files);
    EXPECT_EQ(nullptr, m_pMachine->LoadScriptFile(L"no_such_script_1.vn", nullptr));
    // The total is still 1 after a second failed load, so the removed interface was not asked
    // again.
    EXPECT_EQ(1, files.Asked());
}

TEST_F(ScriptTest, AFileOnlyBelowTheSecondSearchPathIsFoundThere)
{
    const std::wstring strRoot = nolvix_test::PrivateTempFolder() + L"script_search\\";
    const std::wstring strFirst = strRoot + L"first", strSecond = strRoot + L"second";
    // CreateDirectoryW makes only the last folder of a path, so the root has to come first. The
    // results are ignored because the folders may exist from an earlier run.
    CreateDirectoryW(strRoot.c_str(), nullptr);
    CreateDirectoryW(strFirst.c_str(), nullptr);
    CreateDirectoryW(strSecond.c_str(), nullptr);
    const std::wstring strFile = strSecond + L"\\only_second.vn";
    // Binary mode writes the line break exactly as given, without turning it into another one.
    FILE *pFile = _wfopen(strFile.c_str(), L"wb");
    ASSERT_NE(nullptr, pFile);
    std::fputs("print(\"second\");\r\n", pFile);
    std::fclose(pFile);

    MemoryScripts files;
    // This interface holds no texts and answers null, so the load has to go on to the disk.
    m_pMachine->AddFileInterface(&files);
    // The first folder exists but is empty, which makes the search go past a valid path that lacks
    // the file.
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
    // No script was running, so the record has an empty file name and zeros for line and column.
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
    // The line text comes from the script that was running, not from the file that was not found.
    EXPECT_EQ(L"print(2);", Text(m_pMachine->GetErrorAt(0)->m_strLineText));
}

// A file that ends and then still has data: its text cannot be read whole.
class UnreadableFile : public KSystem::KMemoryReferenceFile
{
public:
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        uint32_t nRead = KSystem::KMemoryReferenceFile::Read(pBuffer, nBytes);
        // The first read at the end returns 0 like any other file; each later one returns a single
        // byte instead. The order of the tests matters: m_nEnds is counted only for a request that
        // wanted data and got none, so a request for zero bytes neither counts nor writes to the
        // buffer.
        if (nRead == 0 && nBytes != 0 && m_nEnds++ > 0)
        {
            static_cast<char *>(pBuffer)[0] = 'x';
            return 1;
        }
        return nRead;
    }
    int m_nEnds = 0;
};

class UnreadableScripts : public MemoryScripts
{
public:
    KSystem::KFileInterface *OpenFile(const wchar_t *pwszPath, int) override
    {
        // Comparing through std::wstring compares the characters; two bare pointers would be
        // compared by address.
        if (std::wstring(pwszPath) != L"unreadable.vn")
            return nullptr;
        UnreadableFile *pFile = new UnreadableFile();
        pFile->AttachMemory(const_cast<char *>(m_strText.data()), (uint32_t)m_strText.size());
        return pFile;
    }
    // The text is a member because the opened files are given its address, so it has to last
    // longer than they do.
    std::string m_strText = "print(\"half\");";
};

TEST_F(ScriptTest, AFileThatCannotBeReadWholeIsNotRun)
{
    UnreadableScripts files;
    m_pMachine->AddFileInterface(&files);
    // The text itself is a valid script, so only the failed reading can explain the null result
    // and the missing output. Unlike a missing file, the record names the file that was being
    // read.
    EXPECT_EQ(nullptr, m_pMachine->LoadScript(m_pContext, L"unreadable.vn"));
    EXPECT_EQ(L"ソースファイルを読み込めませんでした|unreadable.vn|0|0\n", Errors());
    EXPECT_EQ(L"", Printed());
    EXPECT_EQ(nullptr, m_pMachine->FindScript(L"unreadable.vn"));
    m_pMachine->RemoveFileInterface(&files);
}

TEST_F(ScriptTest, AScriptWithTwoParseErrorsLeavesTwoRecordsAndNoEntry)
{
    // Each line has one stray closing bracket. Two records show that the parser goes on after the
    // first error, and the empty output shows that nothing of a broken script is run.
    EXPECT_EQ(nullptr, Run(L"a = 1);\nb = 2];", L"dir/Broken.vn"));
    ASSERT_EQ(2u, m_pMachine->GetErrorCount());
    // The records carry the path as it was given, not the normal name broken.vn.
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
    // The name holds neither a slash nor capital letters, so its normal form is the same text and
    // the lookup finds it directly.
    EXPECT_EQ(pScript, m_pMachine->FindScript(L"<inline>"));
    EXPECT_EQ(L"<inline>", Text(pScript->GetFileName()));
}

TEST_F(ScriptTest, AScriptRegisteredAgainReplacesTheEntryAndTheOldTreeStays)
{
    VNScript *pFirst = Run(L"print(\"one\");", L"lib/Twice.vn");
    // lib/Twice.vn and Twice.VN both reduce to twice.vn, so the second takes over the entry and
    // the count of scripts stays at 1.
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
    // Only the entry of same.vn is replaced. The functions defined by the first script remain
    // global, so older can still be called by name from a third script.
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
    // The text splits into C:/a, an empty entry, D:/b and another empty one after the last
    // semicolon; the two empty ones are skipped.
    SetEnvironmentVariableW(pwszVariable, L"C:/a;;D:/b;");
    m_pMachine->AddSearchPathsFromEnvironment(pwszVariable);
    ASSERT_EQ(2u, m_pMachine->GetSearchPathCount());
    EXPECT_EQ(L"C:/a", Text(*m_pMachine->GetSearchPathAt(0)));
    EXPECT_EQ(L"D:/b", Text(*m_pMachine->GetSearchPathAt(1)));
    SetEnvironmentVariableW(pwszVariable, L" E:/c");
    // New paths are added after those already there, which makes three, and the leading blank is
    // kept as part of the path.
    m_pMachine->AddSearchPathsFromEnvironment(pwszVariable);
    ASSERT_EQ(3u, m_pMachine->GetSearchPathCount());
    EXPECT_EQ(L" E:/c", Text(*m_pMachine->GetSearchPathAt(2)));
    // A null value removes the variable from the environment. Reading an absent variable then adds
    // nothing and leaves the list as it was.
    SetEnvironmentVariableW(pwszVariable, nullptr);
    m_pMachine->AddSearchPathsFromEnvironment(pwszVariable);
    EXPECT_EQ(3u, m_pMachine->GetSearchPathCount());
}

} // namespace
} // namespace VelnorTest

#include "base/nsl_heap.h"
#include "velnor/vn_debugger.h"
#include "velnor/vn_expression_evaluator.h"

namespace VelnorTest {
namespace {

// Output hook for the heap dump: pContext must point to a std::string, to which each piece of text
// is appended. The string has to live until the hook is replaced.
void AppendHeapDump(const char *pszText, void *pContext)
{
    static_cast<std::string *>(pContext)->append(pszText);
}

// Loaded, imported and superseded scripts, their definitions, a debugger
// and an expression holder all give their blocks back with the machine.
TEST(ScriptHeapTest, AMachineWithScriptsGivesEveryBlockBack)
{
    NSLHEAP heap = nslHeapCreate(0, 0, 0, nullptr);
    ASSERT_NE(nullptr, heap);
    // From here on the global heap is the private one, so what the machine takes from the global
    // heap is separate from the rest of the test program. The inner scope makes the locals die
    // before the old heap is put back.
    NSLHEAP previous = nslHeapReplaceGlobalHeap(heap);
    {
        VNVirtualMachine *pMachine = new VNVirtualMachine();
        pMachine->InitializeBuiltinClasses(VNVirtualMachine::groupSystem);
        pMachine->SetDebugMode(true);
        VNContext *pContext = new VNContext(pMachine);
        VNDebugger debugger;
        debugger.Run();
        pContext->SetDebugListener(&debugger);
        MemoryScripts files;
        files.Put(L"part.vn", "class Part { int n; Part(int v) { n = v; } int twice() { return n * 2; } }");
        pMachine->AddFileInterface(&files);
        EXPECT_NE(nullptr, pMachine->ParseScript(pContext, L"import \"part.vn\"; var p = new Part(4);", L"a.vn"));
        EXPECT_NE(nullptr, pMachine->ParseScript(pContext, L"function f() { return p.twice(); }", L"same.vn"));
        // The same name again supersedes the script that holds f, while g still calls f. The
        // teardown therefore has an old tree to free that was in use.
        EXPECT_NE(nullptr, pMachine->ParseScript(pContext, L"function g() { return f() + 1; }", L"same.vn"));
        // A parse error and a missing file are added on purpose: their partly built trees and
        // error records have to be given back too.
        EXPECT_EQ(nullptr, pMachine->ParseScript(pContext, L"broken(;", L"broken.vn"));
        EXPECT_EQ(nullptr, pMachine->LoadScript(pContext, L"missing.vn"));
        {
            VNExpressionEvaluator evaluator;
            VNObject *pValue = evaluator.Evaluate(pMachine, L"g()", nullptr, nullptr);
            // new Part(4) sets n to 4, twice gives 8, f passes it on and g adds 1, which makes 9.
            EXPECT_EQ(L"9", TextOf(pValue));
            // The value goes back to the evaluator's own context and must do so before the
            // evaluator leaves its scope.
            evaluator.GetContext()->ReleaseObject(pValue);
        }
        EXPECT_FALSE(pContext->HasException());
        // The order of the teardown matters. The debugger and the file interface are detached
        // while they still exist, the context goes before the machine it was built on, and
        // ClearClasses needs a machine that is still alive, so the Release comes last.
        pContext->RemoveDebugListener(&debugger);
        pMachine->RemoveFileInterface(&files);
        delete pContext;
        pMachine->ClearClasses();
        VNObject::Release(pMachine);
    }
    // The old heap comes back before the dump, so that later requests to the global heap do not
    // add blocks to the one being examined.
    nslHeapReplaceGlobalHeap(previous);
    std::string strDump;
    NSLDebugOutputHook pfnPrevious = nslSetDebugOutputHook(AppendHeapDump, &strDump);
    nslHeapDump(heap, 20);
    // The hook is replaced before strDump is destroyed, since it writes through that string's
    // address.
    nslSetDebugOutputHook(pfnPrevious, nullptr);
    // Any text at all means blocks that were not freed, so an empty dump is the whole proof.
    EXPECT_EQ("", strDump) << "blocks left on the heap";
    nslHeapDestroy(heap);
}

// Classes declared inside classes, whose methods' scopes hold them, are
// taken apart with the machine as well, also nested twice and when a
// member of the inner class names the outer one.
TEST(ScriptHeapTest, NestedClassesGiveEveryBlockBack)
{
    for (const wchar_t *pwszText :
         {L"class Shape { class Rect { int grow() { return 1; } } }",
          L"class A { class B { B() { } class C { int f(int n) { return n; } } } }",
          L"class A { int g() { return 2; } class B { static var outer = A; int f() { return 1; } } }"})
    {
        // Each text gets a heap and a machine of its own, so leftovers can be blamed on one class
        // layout, which the failure message names.
        NSLHEAP heap = nslHeapCreate(0, 0, 0, nullptr);
        ASSERT_NE(nullptr, heap);
        NSLHEAP previous = nslHeapReplaceGlobalHeap(heap);
        {
            VNVirtualMachine *pMachine = new VNVirtualMachine();
            pMachine->InitializeBuiltinClasses(VNVirtualMachine::groupSystem);
            VNContext *pContext = new VNContext(pMachine);
            EXPECT_NE(nullptr, pMachine->ParseScript(pContext, pwszText, L"nested.vn")) << std::wstring(pwszText);
            EXPECT_FALSE(pContext->HasException());
            delete pContext;
            // Deleting the context first and clearing the classes before the last Release is the
            // same order as in the test above.
            pMachine->ClearClasses();
            VNObject::Release(pMachine);
        }
        nslHeapReplaceGlobalHeap(previous);
        std::string strDump;
        NSLDebugOutputHook pfnPrevious = nslSetDebugOutputHook(AppendHeapDump, &strDump);
        nslHeapDump(heap, 20);
        nslSetDebugOutputHook(pfnPrevious, nullptr);
        EXPECT_EQ("", strDump) << "blocks left on the heap: " << std::wstring(pwszText);
        nslHeapDestroy(heap);
    }
}

} // namespace
} // namespace VelnorTest

namespace VelnorTest {
namespace {

class EntryPointTest : public ScriptFixture
{};

TEST_F(EntryPointTest, ExecuteScriptRunsStatementsInAScopeOfTheirOwnWithTheGivenThis)
{
    ASSERT_NE(nullptr, Run(L"class Holder { var a = 40; }"));
    VNObject *pHolder = Eval(L"new Holder()");
    ASSERT_NE(nullptr, pHolder);
    // This script belongs to the test and not to the machine's table, so the test also has to look
    // after its lifetime.
    VNScript script;
    script.SetFileName(L"statements.vn");
    // Parsing uses the context that LockMachine returns. The lock is given back before the
    // statements run in the fixture's own context.
    VNContext *pParse = m_pMachine->LockMachine();
    script.ParseText(pParse, L"var local = 2; print(local + this.a); print(local + a);", nullptr);
    m_pMachine->UnlockMachine();
    VNCodeStream stream(&script);
    const uint32_t nFrames = m_pContext->GetFrameCount();
    m_pContext->ExecuteScript(stream, pHolder);
    EXPECT_FALSE(m_pContext->HasException()) << TakePending();
    // Both lines are 2 + 40. The first reads a through this, the second by its bare name, so
    // members of the given object are also found without this.
    EXPECT_EQ(L"42\n42\n", Printed());
    EXPECT_EQ(nFrames, m_pContext->GetFrameCount());
    // The variable lived in the statements' own scope, not among the globals.
    EXPECT_EQ(nullptr, m_pMachine->GetMember(m_pContext, L"local"));
    // The context may still remember a place inside this script, and the script is a local that is
    // about to be destroyed, so those places have to be dropped first.
    m_pContext->ForgetPlacesIn(&script);
    Free(pHolder);
}

TEST_F(EntryPointTest, CallFunctionReportingHandsARaisedExceptionToTheInterface)
{
    ASSERT_NE(nullptr, Run(L"function ok(x) { return x * 3; }\nfunction bad() {\n  return missing();\n}", L"calls.vn"));
    VNObject *pOk = m_pMachine->GetMember(m_pContext, L"ok");
    VNObject *pBad = m_pMachine->GetMember(m_pContext, L"bad");
    // GetMember may hand back a reference, so it is dereferenced before the cast. The result is
    // null for anything but a function, and it is used only while pOk and pBad are held.
    auto Function = [](VNObject *p) { return KSystem::TypedCast<VNFunctionObject>(p->Dereference()); };
    ASSERT_NE(nullptr, Function(pOk));
    ASSERT_NE(nullptr, Function(pBad));
    VNObject *pArgument = m_pContext->NewNumberFromInt32(14);
    KSystem::KParserErrorLogger errors;
    // 14 * 3 gives 42. The argument is still freed by the test at the end, so the call does not
    // take it over.
    VNObject *pResult = m_pContext->CallFunctionReporting(Function(pOk), nullptr, &pArgument, 1, &errors);
    EXPECT_EQ(L"42", TextOf(pResult));
    Free(pResult);
    EXPECT_EQ(0u, errors.GetErrorCount());
    EXPECT_EQ(nullptr, m_pContext->CallFunctionReporting(Function(pBad), nullptr, nullptr, 0, &errors));
    ASSERT_EQ(1u, errors.GetErrorCount());
    // The call to missing stands on the third line of calls.vn, so the report points into the
    // function and not to the place it was called from.
    EXPECT_EQ(3, errors.GetErrorAt(0)->nLine);
    EXPECT_FALSE(m_pContext->HasException());
    // Without an interface the exception stays for the caller.
    EXPECT_EQ(nullptr, m_pContext->CallFunctionReporting(Function(pBad), nullptr, nullptr, 0, nullptr));
    EXPECT_TRUE(m_pContext->HasException());
    m_pContext->ClearException();
    // Two calls have ended in an exception by now; a count of zero shows that their frames were
    // removed as well.
    EXPECT_EQ(0u, m_pContext->GetFrameCount());
    for (VNObject *p : {pArgument, pOk, pBad})
        Free(p);
}

} // namespace
} // namespace VelnorTest
