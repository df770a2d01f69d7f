// The runner of the program corpus (tests/velnor/corpus/): each program is
// loaded into a new machine started with the system, tools and security
// groups, in a fresh working folder of its own as current directory; its main is
// called, and what a native "print" wrote (each argument's text, then a line
// break) is the program's output, as UTF-8.  In the console form the machine
// has no "print"; its console output stream is a buffered file over a memory
// file, and the bytes Console wrote there are the output.  A program that
// does not parse gives its error records instead.  Kept apart from the test so that other
// ways of running the same programs (compiled code, the console class) can
// reuse the listing, the loading and the comparison.  Every program runs at
// a fixed time-zone bias of nine hours east (Date's conversions), so the
// expected outputs do not depend on the machine's zone.
#pragma once

#include "script_fixture.h"
#include "support/script_machine.h"
#include "tests/support/test_isolation.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_buffered_file.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_string_parser.h"
#include "velnor/system/vn_date.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace VelnorTest {

struct CorpusResult
{
    // The printed text (UTF-8).
    std::string m_strOutput;
    // "line:column: message" of every error record, one a line (UTF-8).
    std::string m_strErrors;
    // What went wrong around the program: a report of an exception left
    // pending, a missing main, an error of CompileClasses.
    std::string m_strProblems;
    // The functions asked to compile that have no entry address, one a line.
    std::string m_strUncompiled;
};

inline std::string Utf8(const std::wstring &str)
{
    if (str.empty())
        return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, str.data(), (int)str.size(), nullptr, 0, nullptr, nullptr);
    std::string out((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, str.data(), (int)str.size(), &out[0], n, nullptr, nullptr);
    return out;
}

// The whole file, or an empty text with bExists false.
inline std::string ReadWholeFile(const std::wstring &strPath, bool *pbExists = nullptr)
{
    std::string str;
    FILE *pFile = _wfopen(strPath.c_str(), L"rb");
    if (pbExists != nullptr)
        *pbExists = pFile != nullptr;
    if (pFile == nullptr)
        return str;
    char ab[4096];
    for (size_t n; (n = std::fread(ab, 1, sizeof(ab), pFile)) != 0;)
        str.append(ab, n);
    std::fclose(pFile);
    return str;
}

// Deletes the folder (given without a trailing separator) and everything
// under it.
inline void RemoveFolderTree(const std::wstring &strFolder)
{
    WIN32_FIND_DATAW data;
    HANDLE h = ::FindFirstFileW((strFolder + L"\\*").c_str(), &data);
    if (h != INVALID_HANDLE_VALUE)
    {
        do
        {
            const std::wstring strName = data.cFileName;
            if (strName == L"." || strName == L"..")
                continue;
            const std::wstring strPath = strFolder + L"\\" + strName;
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                RemoveFolderTree(strPath);
            else
            {
                ::SetFileAttributesW(strPath.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(strPath.c_str());
            }
        } while (::FindNextFileW(h, &data));
        ::FindClose(h);
    }
    ::RemoveDirectoryW(strFolder.c_str());
}

// While it lives, the process's current directory is a fresh folder
// corpus_work\<program> under the test's temporary folder, and writing to
// every file is allowed, as the velnor command allows it.
class CorpusWorkFolder
{
public:
    explicit CorpusWorkFolder(const std::wstring &strProgram)
    {
        wchar_t wszOld[MAX_PATH * 4];
        const DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 4, wszOld);
        m_strOld.assign(wszOld, n < MAX_PATH * 4 ? n : 0);
        const std::wstring strBase = nolvix_test::PrivateTempFolder() + L"corpus_work";
        ::CreateDirectoryW(strBase.c_str(), nullptr);
        const size_t nDot = strProgram.rfind(L'.');
        m_strFolder = strBase + L"\\" + strProgram.substr(0, nDot);
        RemoveFolderTree(m_strFolder);
        ::CreateDirectoryW(m_strFolder.c_str(), nullptr);
        ::SetCurrentDirectoryW(m_strFolder.c_str());
        m_pEnvironment = KSystem::KEnvironmentInterface::m_pDefault;
        m_bAll = m_pEnvironment == nullptr || m_pEnvironment->CanOpenAllFileForWriting();
        if (m_pEnvironment != nullptr)
            m_pEnvironment->AcceptAllFileForWriting(true);
    }
    ~CorpusWorkFolder()
    {
        if (m_pEnvironment != nullptr)
            m_pEnvironment->AcceptAllFileForWriting(m_bAll);
        if (!m_strOld.empty())
            ::SetCurrentDirectoryW(m_strOld.c_str());
    }
    CorpusWorkFolder(const CorpusWorkFolder &) = delete;
    CorpusWorkFolder &operator=(const CorpusWorkFolder &) = delete;

private:
    std::wstring m_strOld;
    std::wstring m_strFolder;
    KSystem::KEnvironmentInterface *m_pEnvironment;
    bool m_bAll;
};

// The folder's file names of the extension ("vn"), sorted.
inline std::vector<std::wstring> ListCorpus(const std::wstring &strFolder, const wchar_t *pwszExtension)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE h = ::FindFirstFileW((strFolder + L"\\*." + pwszExtension).c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    do
    {
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            names.push_back(data.cFileName);
    } while (::FindNextFileW(h, &data));
    ::FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

// Collects the reports of pending exceptions.
class ProblemLog : public KSystem::KParserErrorInterface
{
public:
    void OnError(KSystem::KStringParser *pParser, const wchar_t *pwszMessage) override
    {
        int32_t nLine = pParser != nullptr ? pParser->GetLineNumberOf(pParser->GetIndex()) : 0;
        m_str += "exception at line " + std::to_string(nLine) + ": " + Utf8(pwszMessage) + "\n";
    }
    std::string m_str;
};

// How a program's output is taken.
enum class CorpusForm
{
    // Through the native "print".
    print,
    // Through the machine's console output stream (Console.printf).
    console,
};

// Programs named "console_*" print through Console.
inline CorpusForm CorpusFormOf(const std::wstring &strName)
{
    return strName.compare(0, 8, L"console_") == 0 ? CorpusForm::console : CorpusForm::print;
}

// The script functions of the namespace and of its classes' method tables
// ("f", "A.f"): those whose prototypes with a body all have entry addresses
// go to compiled, the others to interpreted, each name followed by a space.
inline void SortScriptFunctions(VNContext *pContext, VNObject *pNamespace, std::string &strCompiled,
                                std::string &strInterpreted)
{
    auto sort = [&](const std::wstring &strName, VNObject *pValue) {
        VNFunctionObject *pFunction =
            pValue != nullptr ? KSystem::TypedCast<VNFunctionObject>(pValue->Dereference()) : nullptr;
        bool bScript = false;
        for (uint32_t i = 0; pFunction != nullptr && i < pFunction->GetPrototypeCount(); i++)
            bScript = bScript || pFunction->GetPrototypeAt(i)->m_pBody != nullptr;
        if (bScript)
            (HasEntryAddresses(pFunction) ? strCompiled : strInterpreted) += Utf8(strName) + " ";
    };
    for (uint32_t i = 0; i < pNamespace->GetElementCount(); i++)
    {
        const wchar_t *pwszName = pNamespace->GetElementNameAt(i);
        VNObject *pValue = pNamespace->GetElementAt(pContext, i);
        VNClass *pClass = pValue != nullptr ? KSystem::TypedCast<VNClass>(pValue->Dereference()) : nullptr;
        if (pwszName != nullptr)
            sort(pwszName, pValue);
        for (uint32_t k = 0; pClass != nullptr && pwszName != nullptr && k < pClass->GetMethodTable().GetCount(); k++)
        {
            const VNMemberEntry *pEntry = pClass->GetMethodTable().GetAt(k);
            sort(std::wstring(pwszName) + L"." + Text(pEntry->m_strName), pEntry->m_pValue);
        }
        pContext->ReleaseObject(pValue);
    }
}

// The library groups a corpus machine starts with unless told otherwise.
constexpr uint32_t kCorpusLibraryFlags =
    VNVirtualMachine::groupSystem | VNVirtualMachine::groupTools | VNVirtualMachine::groupSecurity;

// Registers a test's own natives on the started machine, before the program
// loads.
using CorpusSetUp = std::function<void(VNVirtualMachine *pMachine, VNContext *pContext)>;

// The bias of the corpus programs, in seconds (UTC = local + bias).
inline int CorpusBias()
{
    return -32400;
}

// Loads and runs one program of the folder.  On the compiling legs a
// Kovara2 machine is attached and CompileClasses runs after the program's
// definitions, before main; the names of mustCompile ("f", "A.f") are then
// checked for entry addresses.  The machine starts with the library groups
// of nLibraryFlags.
inline CorpusResult RunCorpusProgram(const std::wstring &strFolder, const std::wstring &strName,
                                     CorpusForm form = CorpusForm::print, RunLeg leg = RunLeg::interpreted,
                                     const std::vector<std::wstring> &mustCompile = {},
                                     uint32_t nLibraryFlags = kCorpusLibraryFlags, const CorpusSetUp &setUp = nullptr)
{
    CorpusResult result;
    PrintLog::Instance().Take();
    CorpusWorkFolder workFolder(strName);
    const VNDate::BiasSource pfnOldBias = VNDate::SetBiasSource(&CorpusBias);
    VNVirtualMachine *pMachine = new VNVirtualMachine();
    pMachine->InitializeBuiltinClasses(nLibraryFlags);
    VNContext *pContext = new VNContext(pMachine);
    KSystem::KParserErrorTracer tracer;
    NXSKovara2::StandardVM *pVM = nullptr;
    if (leg != RunLeg::interpreted)
    {
        pVM = new NXSKovara2::StandardVM();
        pMachine->AttachExecutionVM(pVM);
    }
    // The console form's streams: an output gathered in memory and an empty
    // input, so that neither reaches the process's own console.
    KSystem::KSmartBuffer output;
    KSystem::KMemoryReferenceFile input;
    KSystem::KBufferedFile outputStream(nullptr, &output, false);
    KSystem::KBufferedFile inputStream(nullptr, &input, false);
    if (form == CorpusForm::console)
    {
        pMachine->SetOutputStream(&outputStream);
        pMachine->SetInputStream(&inputStream);
    }
    else
        pMachine->DefineNativeFunction(pContext, &tracer, L"print", nullptr, L"...", &PrintNative);
    if (setUp)
        setUp(pMachine, pContext);
    // A second file of a program is imported by its bare name.
    pMachine->AddSearchPath(strFolder.c_str());
    ProblemLog problems;
    const std::wstring strPath = strFolder + L"\\" + strName;
    VNScript *pScript = pMachine->LoadScriptFile(strPath.c_str(), &problems);
    if (pScript != nullptr && leg != RunLeg::interpreted)
    {
        KSystem::KParserErrorLogger compileErrors;
        if (pMachine->CompileClasses(false, leg == RunLeg::native, &compileErrors) != 0)
            problems.m_str += "CompileClasses failed\n";
        for (uint32_t i = 0; i < compileErrors.GetErrorCount(); i++)
            problems.m_str += "compile error at line " + std::to_string(compileErrors.GetErrorAt(i)->nLine) + ": " +
                              Utf8(Text(compileErrors.GetErrorAt(i)->strMessage)) + "\n";
        for (const std::wstring &strFunction : mustCompile)
        {
            VNFunctionObject *pFunction = FindCompiledFunction(pMachine, pContext, strFunction);
            if (pFunction == nullptr || !HasEntryAddresses(pFunction))
                result.m_strUncompiled += Utf8(strFunction) + "\n";
            pContext->ReleaseObject(pFunction);
        }
        // VELNOR_CORPUS_COMPILED lists what compiled, for writing
        // compiled.txt.
        if (GetEnvironmentVariableW(L"VELNOR_CORPUS_COMPILED", nullptr, 0) != 0)
        {
            std::string strCompiled, strInterpreted;
            SortScriptFunctions(pContext, pMachine, strCompiled, strInterpreted);
            std::printf("%s: %s(interpreted: %s)\n", Utf8(strName).c_str(), strCompiled.c_str(),
                        strInterpreted.c_str());
        }
    }
    if (pScript != nullptr)
    {
        VNObject *pMain = pMachine->GetMember(pContext, L"main");
        VNFunctionObject *pFunction =
            pMain != nullptr ? KSystem::TypedCast<VNFunctionObject>(pMain->Dereference()) : nullptr;
        if (pFunction == nullptr)
            problems.m_str += "no function main\n";
        else
            pContext->ReleaseObject(pContext->CallFunctionReporting(pFunction, nullptr, nullptr, 0, &problems));
        pContext->ReleaseObject(pMain);
    }
    for (uint32_t i = 0; i < pMachine->GetErrorCount(); i++)
    {
        const VNErrorRecord *pError = pMachine->GetErrorAt(i);
        result.m_strErrors += std::to_string(pError->m_nLine) + ":" + std::to_string(pError->m_nColumn) + ": " +
                              Utf8(Text(pError->m_strMessage)) + "\n";
    }
    result.m_strOutput = Utf8(PrintLog::Instance().Take());
    if (form == CorpusForm::console)
    {
        outputStream.Flush();
        std::string strBytes((size_t)output.GetLength(), '\0');
        if (!strBytes.empty())
            output.ReadAt(0, &strBytes[0], (uint32_t)strBytes.size());
        result.m_strOutput += strBytes;
    }
    result.m_strProblems = problems.m_str;
    delete pContext;
    pMachine->ClearClasses();
    pMachine->SetOutputStream(nullptr);
    pMachine->SetInputStream(nullptr);
    VNObject::Release(pMachine);
    delete pVM;
    VNDate::SetBiasSource(pfnOldBias);
    return result;
}

} // namespace VelnorTest
