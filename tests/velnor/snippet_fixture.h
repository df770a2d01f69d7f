// Script snippets run on a started machine: the text is parsed into a
// script, its statements run in a frame of their own over the machine's
// namespace, and a native "log" (declared on the machine) records the
// ToString of its arguments, one line per call, the arguments joined by
// "|".
#pragma once

#include "machine_fixture.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"

#include <string>

namespace VelnorTest {

class SnippetFixture : public MachineFixture
{
protected:
    void SetUp() override
    {
        MachineFixture::SetUp();
        KSystem::KParserErrorTracer tracer;
        m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"log", nullptr, L"...", &SnippetFixture::Log);
    }

    // Records on the context's owner-less log of the running fixture.
    static VNObject *Log(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
    {
        std::wstring strLine;
        for (uint32_t i = 0; i < nArguments; i++)
        {
            if (i != 0)
                strLine += L"|";
            strLine += TextOf(ppArguments[i] != nullptr ? ppArguments[i]->Dereference() : nullptr);
        }
        std::lock_guard<std::mutex> lock(s_mutexLog);
        s_strLog += strLine + L"\n";
        return nullptr;
    }

    // Runs the text: the log it wrote, and in strException the message of
    // the exception left pending ("" when none), which is cleared.
    std::wstring RunScript(const wchar_t *pwszText, std::wstring *pstrException = nullptr)
    {
        {
            std::lock_guard<std::mutex> lock(s_mutexLog);
            s_strLog.clear();
        }
        std::wstring strException = RunIn(m_pContext, pwszText);
        if (pstrException != nullptr)
            *pstrException = strException;
        else
            EXPECT_EQ(L"", strException) << "script: " << std::wstring(pwszText);
        std::lock_guard<std::mutex> lock(s_mutexLog);
        return s_strLog;
    }

    // Parses and runs the text on the context; the message of the pending
    // exception, which is cleared.
    std::wstring RunIn(VNContext *pContext, const wchar_t *pwszText)
    {
        KSystem::KParserErrorLogger errors;
        VNScript *pScript = new VNScript();
        if (pScript->ParseText(pContext, pwszText, &errors) != 0)
        {
            delete pScript;
            return L"<parse error>";
        }
        VNObject *pScope = m_bGlobal ? m_pMachine->AddRef() : pContext->NewScope(nullptr, 0, m_pMachine->AddRef());
        pContext->PushFrame(nullptr, pScope, 0, true, nullptr);
        VNCodeStream stream(pScript);
        pContext->ExecuteStatements(stream, nullptr);
        pContext->PopFrame();
        pContext->SetControlState(VNContext::controlNormal);
        pContext->ReleaseObject(pContext->TakeReturnValue());
        VNObject *pException = pContext->TakeException();
        std::wstring strException = pException != nullptr ? TextOf(pException->Dereference()) : std::wstring();
        if (pException != nullptr && strException == L"<none>")
            strException = pException->GetScriptClassName();
        pContext->ReleaseObject(pException);
        pContext->ForgetPlacesIn(pScript);
        std::lock_guard<std::mutex> lock(m_mutexScripts);
        m_arrayScripts.push_back(pScript);
        return strException;
    }

    void TearDown() override
    {
        MachineFixture::TearDown();
        // Functions defined by a script keep its tree until the machine is
        // cleared.
        for (VNScript *pScript : m_arrayScripts)
            delete pScript;
        m_arrayScripts.clear();
    }

    // Scripts run with the machine's namespace as their scope, so that
    // what they define is global.
    bool m_bGlobal = false;
    std::mutex m_mutexScripts;
    std::vector<VNScript *> m_arrayScripts;
    static std::mutex s_mutexLog;
    static std::wstring s_strLog;
};

} // namespace VelnorTest
