// A bare machine with the built-in class table filled by plain class
// objects (the class set-up of the machine comes later), a context over it,
// and small value helpers.
#pragma once

#include <gtest/gtest.h>

#include "velnor/system/vn_number.h"
#include "velnor/system/vn_string.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_exception.h"
#include "velnor/vn_function.h"
#include "velnor/vn_reference.h"
#include "velnor/vn_virtual_machine.h"
#include "common/kovara/ksys_memory_reference_file.h"

#include <cstdlib>
#include <string>

namespace VelnorTest {

using namespace Velnor;

// A text value of value-type id 3 for the tests (the String class comes
// with the class library).
class TestString : public VNObject
{
public:
    TestString(VNClass *pClass, const wchar_t *pwszText) : VNObject(pClass, typeString), m_strText(pwszText) {}
    bool IsString() override { return true; }
    bool ToString(KSystem::KString &strText) override
    {
        strText = m_strText;
        return true;
    }
    VNObject *CloneDeep(VNContext *) override { return new TestString(m_pClass, m_strText.GetBuffer()); }

private:
    KSystem::KString m_strText;
};

// Counts its destructions; overrides nothing of the protocol but CloneDeep.
class Probe : public VNObject
{
public:
    explicit Probe(VNClass *pClass = nullptr, int *pnDestroyed = nullptr)
        : VNObject(pClass, typeOther), m_pnDestroyed(pnDestroyed)
    {}
    ~Probe() override
    {
        if (m_pnDestroyed != nullptr)
            ++*m_pnDestroyed;
    }
    VNObject *CloneDeep(VNContext *) override { return new Probe(m_pClass, m_pnDestroyed); }

private:
    int *m_pnDestroyed;
};

inline std::wstring Text(const KSystem::KString &str)
{
    return str.GetBuffer() != nullptr ? std::wstring(str.GetBuffer(), str.GetLength()) : std::wstring();
}

inline std::wstring TextOf(VNObject *pValue)
{
    KSystem::KString str;
    if (pValue == nullptr || !pValue->ToString(str))
        return L"<none>";
    return Text(str);
}

// The number an environment variable holds (decimal, or hexadecimal after
// 0x), or the default when it is unset or empty: the random tests' counts
// and seeds for longer runs.
inline uint64_t EnvironmentNumber(const char *pszName, uint64_t nDefault)
{
    const char *pszValue = std::getenv(pszName);
    if (pszValue == nullptr || *pszValue == 0)
        return nDefault;
    return std::strtoull(pszValue, nullptr, 0);
}

// The UTF-8 bytes the value's WriteDump writes.
inline std::string DumpOf(VNObject *pValue, int32_t nDepth)
{
    static unsigned char s_abData[1 << 20];
    KSystem::KMemoryReferenceFile file;
    file.AttachMemory(s_abData, sizeof(s_abData));
    pValue->WriteDump(&file, nDepth, L"");
    return std::string((const char *)s_abData, (size_t)file.GetPosition());
}

class VelnorFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        m_pMachine = new VNVirtualMachine();
        m_pClass = new VNClassClass();
        Register(VNContext::classClass, m_pClass);
        Register(VNContext::classObject, NewClass(L"Object"));
        Register(VNContext::classFunction, NewClass(L"Function"));
        Register(VNContext::classException, NewClass(L"Exception"));
        Register(VNContext::classString, NewClass(L"String"));
        Register(VNContext::classHashMap, NewClass(L"HashMap"));
        Register(VNContext::classNumber, new VNNumberClass(m_pClass, L"Number"));
        Register(VNContext::classFloat, new VNNumberClass(m_pClass, L"float"));
        Register(VNContext::classDouble, new VNNumberClass(m_pClass, L"double"));
        Register(VNContext::classInteger, new VNIntegerClass(m_pClass, L"Integer", VNInteger::kindInt64));
        Register(VNContext::classByte, new VNIntegerClass(m_pClass, L"byte", VNInteger::kindInt8));
        Register(VNContext::classShort, new VNIntegerClass(m_pClass, L"short", VNInteger::kindInt16));
        Register(VNContext::classChar, new VNIntegerClass(m_pClass, L"char", VNInteger::kindUint16));
        Register(VNContext::classInt, new VNIntegerClass(m_pClass, L"int", VNInteger::kindInt32));
        Register(VNContext::classLong, new VNIntegerClass(m_pClass, L"long", VNInteger::kindInt64));
        VNClass *pBoolean = new VNBooleanClass(m_pClass, L"boolean");
        Register(VNContext::classBoolean, pBoolean);
        m_pMachine->SetBuiltinClass(VNVirtualMachine::BuiltinIndexOf(VNContext::classPrimitiveBoolean), pBoolean);
        m_pContext = new VNContext(m_pMachine);
    }

    void TearDown() override
    {
        delete m_pContext;
        VNObject::Release(m_pMachine);
    }

    VNClass *NewClass(const wchar_t *pwszName)
    {
        VNClass *pClass = new VNClass(m_pClass, pwszName);
        pClass->SetDefined(true);
        return pClass;
    }

    // The class becomes the entry of the context table index.
    void Register(int nIndex, VNClass *pClass)
    {
        pClass->SetDefined(true);
        m_pMachine->SetBuiltinClass(VNVirtualMachine::BuiltinIndexOf(nIndex), pClass);
        m_pMachine->RegisterClass(pClass);
    }

    VNClass *ClassAt(int nIndex) { return m_pContext->GetClassAt(nIndex); }

    // The pending exception's message ("" when none).
    std::wstring Pending()
    {
        VNObject *pException = m_pContext->GetException();
        return pException != nullptr ? TextOf(pException) : std::wstring();
    }
    // The message, and nothing pending afterwards.
    std::wstring TakePending()
    {
        std::wstring str = Pending();
        m_pContext->ClearException();
        return str;
    }

    VNObject *Int(int64_t v, int32_t nKind = VNInteger::kindInt64) { return m_pContext->NewInteger(v, nKind); }
    VNObject *Num(double r) { return m_pContext->NewNumber(r); }
    VNObject *Int32(int32_t v) { return m_pContext->NewNumberFromInt32(v); }
    VNObject *Str(const wchar_t *pwszText) { return new TestString(ClassAt(VNContext::classString), pwszText); }
    void Free(VNObject *pValue) { m_pContext->ReleaseObject(pValue); }

    VNVirtualMachine *m_pMachine = nullptr;
    VNContext *m_pContext = nullptr;
    VNClass *m_pClass = nullptr;
};

} // namespace VelnorTest
