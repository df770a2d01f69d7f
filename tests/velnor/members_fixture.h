// The machine of TypedMemoryFixture with the String class in place of the
// plain one, every class's script members declared, and a frame for
// expression snippets that call them.
#pragma once

#include "typed_memory_fixture.h"

#include <initializer_list>
#include <vector>

namespace VelnorTest {

class MembersFixture : public TypedMemoryFixture
{
protected:
    void SetUp() override
    {
        TypedMemoryFixture::SetUp();
        m_pStringClass = new VNStringClass(m_pClass);
        Register(VNContext::classString, m_pStringClass);
        delete m_pContext;
        m_pContext = new VNContext(m_pMachine);
        m_pStringClass->SetDefined(false);
        m_pStringClass->Define(m_pContext);
        EXPECT_EQ(L"", TakePending());
        m_pContext->PushFrame(nullptr, m_pContext->NewLocalScope(), 0, true, nullptr);
        for (const wchar_t *pwszName : {L"a", L"b", L"p", L"q", L"s", L"t", L"x", L"y"})
            m_pContext->DefineVariable(pwszName, m_pContext->NewPointer(nullptr, nullptr));
    }
    void TearDown() override
    {
        m_pContext->PopFrame();
        TypedMemoryFixture::TearDown();
    }

    // The snippet's value as text ("<none>" without one), or
    // "<class>:<message>" of the exception it raised (taken).
    std::wstring Run(const wchar_t *pwszText)
    {
        VNObject *pValue = m_pContext->EvaluateText(pwszText, nullptr);
        std::wstring str = TextOf(pValue);
        Free(pValue);
        if (m_pContext->GetException() != nullptr)
        {
            str = PendingClass() + L":" + Pending();
            m_pContext->ClearException();
        }
        return str;
    }

    // A member of the class called on the value from C++ (arguments lent);
    // the result as Run gives it.
    std::wstring Call(VNObject *pThis, VNClass *pClass, const wchar_t *pwszName,
                      std::initializer_list<VNObject *> arguments = {})
    {
        std::vector<VNObject *> values(arguments);
        VNObject *pResult =
            m_pContext->CallMethodByName(pThis, pClass, pwszName, values.data(), (uint32_t)values.size(), 0);
        std::wstring str = TextOf(pResult);
        Free(pResult);
        if (m_pContext->GetException() != nullptr)
        {
            str = PendingClass() + L":" + Pending();
            m_pContext->ClearException();
        }
        return str;
    }

    VNStringClass *m_pStringClass = nullptr;
};

} // namespace VelnorTest
