// The bare machine of VelnorFixture with the classes of typed memory
// defined: ArrayBuffer, the nine pointer classes (Uint8Pointer deriving from
// Object, the others from Uint8Pointer) and Structure.
#pragma once

#include "velnor_fixture.h"

#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/system/vn_typed_memory.h"

namespace VelnorTest {

class TypedMemoryFixture : public VelnorFixture
{
protected:
    void SetUp() override
    {
        VelnorFixture::SetUp();
        static const wchar_t *const c_apwszNames[] = {L"Uint8Pointer", L"Int8Pointer",    L"Uint16Pointer",
                                                      L"Int16Pointer", L"Uint32Pointer",  L"Int32Pointer",
                                                      L"Int64Pointer", L"Float32Pointer", L"Float64Pointer"};
        VNClass *apClasses[11];
        for (int i = 0; i < 9; i++)
            apClasses[i] = new VNTypedArrayPointerClass(m_pClass, c_apwszNames[i], i);
        apClasses[9] = new VNArrayBufferClass(m_pClass);
        apClasses[10] = new VNStructureClass(m_pClass);
        for (int i = 0; i < 9; i++)
            Register(VNContext::classUint8Pointer + i, apClasses[i]);
        Register(VNContext::classArrayBuffer, apClasses[9]);
        Register(VNContext::classStructure, apClasses[10]);
        delete m_pContext;
        m_pContext = new VNContext(m_pMachine);
        for (VNClass *pClass : apClasses)
        {
            pClass->SetDefined(false);
            pClass->Define(m_pContext);
        }
        EXPECT_EQ(L"", TakePending());
    }

    VNArrayBuffer *NewBuffer(uint32_t nBytes)
    {
        VNArrayBuffer *pBuffer = new VNArrayBuffer(ClassAt(VNContext::classArrayBuffer));
        EXPECT_EQ(0, pBuffer->Allocate(nBytes));
        return pBuffer;
    }
    // A pointer over the buffer, which keeps its own count.
    VNTypedArrayPointer *Pointer(VNArrayBuffer *pBuffer, int32_t nKind, uint32_t nOffset, int64_t nLength)
    {
        if (pBuffer != nullptr)
            pBuffer->AddRef();
        return static_cast<VNTypedArrayPointer *>(m_pContext->NewTypedArrayPointer(pBuffer, nKind, nOffset, nLength));
    }
    // The pending exception's class name ("" when none).
    std::wstring PendingClass()
    {
        VNObject *pException = m_pContext->GetException();
        return pException != nullptr && pException->GetClass() != nullptr ? Text(pException->GetClass()->GetName())
                                                                          : std::wstring();
    }
    // A structure class of the name (the machine keeps it) after Define.
    VNStructuredPointerClass *NewStructure(const wchar_t *pwszName, VNClass *pBase = nullptr,
                                           VNClass *pSecondBase = nullptr)
    {
        VNStructuredPointerClass *pClass = new VNStructuredPointerClass(m_pClass, pwszName);
        m_pMachine->RegisterClass(pClass);
        if (pBase != nullptr)
            pClass->SetBaseStructure(m_pContext, pBase);
        pClass->Define(m_pContext);
        if (pSecondBase != nullptr)
            pClass->AddBaseStructure(m_pContext, pSecondBase);
        return pClass;
    }
};

} // namespace VelnorTest
