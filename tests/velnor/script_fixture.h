// Scripts run on a started machine: a native "print" that collects what it
// is given (each argument's text, then a line break), a file interface that
// serves script texts from memory and counts how often it is asked, and
// helpers that parse or load a script and read the error list.
#pragma once

#include "common/kovara/ksys_memory_reference_file.h"
#include "machine_fixture.h"
#include "velnor/vn_code.h"

#include <map>
#include <mutex>
#include <string>

namespace VelnorTest {

// What "print" wrote; scripts on several threads may print at once.
class PrintLog
{
public:
    static PrintLog &Instance()
    {
        static PrintLog s_log;
        return s_log;
    }
    void Append(const std::wstring &strText)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strText += strText;
    }
    std::wstring Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::wstring str;
        str.swap(m_strText);
        return str;
    }

private:
    std::mutex m_mutex;
    std::wstring m_strText;
};

inline VNObject *PrintNative(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    std::wstring strLine;
    for (uint32_t i = 0; i < nArguments; i++)
        strLine += TextOf(ppArguments[i] != nullptr ? ppArguments[i]->Dereference() : nullptr);
    PrintLog::Instance().Append(strLine + L"\n");
    return nullptr;
}

// Script texts by path, served as files; every question is counted.
class MemoryScripts : public KSystem::KMemoryReferenceFile
{
public:
    void Put(const std::wstring &strPath, const std::string &strText) { m_files[strPath] = strText; }
    KSystem::KFileInterface *OpenFile(const wchar_t *pwszPath, int) override
    {
        m_nAsked++;
        m_nAskedFor[pwszPath]++;
        auto it = m_files.find(pwszPath);
        if (it == m_files.end())
            return nullptr;
        KSystem::KMemoryReferenceFile *pFile = new KSystem::KMemoryReferenceFile();
        pFile->AttachMemory(const_cast<char *>(it->second.data()), (uint32_t)it->second.size());
        return pFile;
    }
    int Asked() const { return m_nAsked; }
    int AskedFor(const std::wstring &strPath) { return m_nAskedFor[strPath]; }

private:
    std::map<std::wstring, std::string> m_files;
    std::map<std::wstring, int> m_nAskedFor;
    int m_nAsked = 0;
};

class ScriptFixture : public MachineFixture
{
protected:
    void SetUp() override
    {
        MachineFixture::SetUp();
        PrintLog::Instance().Take();
        KSystem::KParserErrorTracer tracer;
        ASSERT_NE(nullptr,
                  m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"print", nullptr, L"...", &PrintNative));
    }

    // The script text parsed and run in the fixture's context under the
    // name; the script or null.
    VNScript *Run(const wchar_t *pwszText, const wchar_t *pwszName = L"test.vn")
    {
        return m_pMachine->ParseScript(m_pContext, pwszText, pwszName);
    }
    std::wstring Printed() { return PrintLog::Instance().Take(); }
    // "message|file|line|column" of every error record, one a line.
    std::wstring Errors()
    {
        std::wstring str;
        for (uint32_t i = 0; i < m_pMachine->GetErrorCount(); i++)
        {
            const VNErrorRecord *pError = m_pMachine->GetErrorAt(i);
            str += Text(pError->m_strMessage) + L"|" + Text(pError->m_strFile) + L"|" +
                   std::to_wstring(pError->m_nLine) + L"|" + std::to_wstring(pError->m_nColumn) + L"\n";
        }
        return str;
    }
};

} // namespace VelnorTest
