// A machine started as the applications start it (InitializeBuiltinClasses),
// a context over it, calls by name, evaluation of source texts and a reader
// of the debug trace.
#pragma once

#include <gtest/gtest.h>

#include "base/nsl_debug_output.h"
#include "common/kovara/ksys_parser_error.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_virtual_machine.h"
#include "velnor_fixture.h"

#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace VelnorTest {

using namespace Velnor;

// Collects the debug trace while it lives (threads may write to it).
class TraceReader
{
public:
    TraceReader() { m_pfnPrevious = nslSetDebugOutputHook(&TraceReader::Append, this); }
    ~TraceReader() { nslSetDebugOutputHook(m_pfnPrevious, nullptr); }
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strText;
    }

private:
    static void Append(const char *pszText, void *pContext)
    {
        TraceReader *pReader = static_cast<TraceReader *>(pContext);
        std::lock_guard<std::mutex> lock(pReader->m_mutex);
        pReader->m_strText.append(pszText);
    }
    NSLDebugOutputHook m_pfnPrevious;
    std::mutex m_mutex;
    std::string m_strText;
};

class MachineFixture : public testing::Test
{
protected:
    virtual uint32_t Flags() const { return 0xFFFFFFFFu; }

    void SetUp() override
    {
        m_pMachine = new VNVirtualMachine();
        m_pMachine->InitializeBuiltinClasses(Flags());
        m_pContext = new VNContext(m_pMachine);
    }

    void TearDown() override
    {
        delete m_pContext;
        m_pMachine->ClearClasses();
        VNObject::Release(m_pMachine);
    }

    VNClass *Find(const wchar_t *pwszName) { return m_pMachine->FindClass(pwszName); }

    // The method of the object's class called with the arguments (borrowed).
    VNObject *Call(VNObject *pThis, const wchar_t *pwszName, std::initializer_list<VNObject *> arguments = {})
    {
        std::vector<VNObject *> values(arguments);
        VNObject *pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
        VNClass *pClass = pTarget != nullptr ? pTarget->GetClass() : nullptr;
        return m_pContext->CallMethodByName(pThis, pClass, pwszName, values.data(), (uint32_t)values.size(), 0);
    }
    // The same on a given class (for a null this).
    VNObject *CallOn(VNClass *pClass, VNObject *pThis, const wchar_t *pwszName,
                     std::initializer_list<VNObject *> arguments = {})
    {
        std::vector<VNObject *> values(arguments);
        return m_pContext->CallMethodByName(pThis, pClass, pwszName, values.data(), (uint32_t)values.size(), 0);
    }
    // The native entry of the class's method (its first overload) called
    // directly with this and the arguments, passing by the call
    // machinery's own check of this; its result, or null without one.
    VNObject *CallNativeEntry(VNClass *pClass, const wchar_t *pwszName, VNObject *pThis,
                              std::initializer_list<VNObject *> arguments)
    {
        std::vector<VNObject *> values(arguments);
        VNObject *pMethod = pClass != nullptr ? pClass->FindMethod(pwszName) : nullptr;
        VNFunctionObject *pFunction = pMethod != nullptr ? KSystem::TypedCast<VNFunctionObject>(pMethod) : nullptr;
        VNNativeMethod pfn = pFunction != nullptr && pFunction->GetPrototypeCount() > 0
                                 ? pFunction->GetPrototypeAt(0)->m_pfnNative
                                 : nullptr;
        VNObject *pResult =
            pfn != nullptr ? pfn(m_pContext, 0, pThis, values.data(), (uint32_t)values.size()) : nullptr;
        m_pContext->ReleaseObject(pMethod);
        return pResult;
    }
    VNObject *Eval(const wchar_t *pwszText)
    {
        KSystem::KParserErrorLogger errors;
        VNObject *pValue = m_pContext->EvaluateText(pwszText, &errors);
        EXPECT_EQ(0u, errors.GetErrorCount()) << "errors in the text";
        return pValue;
    }
    VNObject *Str(const wchar_t *pwszText) { return m_pContext->NewString(pwszText); }
    void Free(VNObject *pValue) { m_pContext->ReleaseObject(pValue); }
    std::wstring Pending()
    {
        VNObject *pException = m_pContext->GetException();
        return pException != nullptr ? TextOf(pException) : std::wstring();
    }
    std::wstring TakePending()
    {
        std::wstring str = Pending();
        m_pContext->ClearException();
        return str;
    }

    VNVirtualMachine *m_pMachine = nullptr;
    VNContext *m_pContext = nullptr;
};

} // namespace VelnorTest
