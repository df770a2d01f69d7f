#include "velnor/classlib/vn_structure_classes.h"

#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"

#include <cstring>
#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNFieldStructureClass, Velnor::VNStructuredPointerClass)

namespace Velnor {

namespace {

using ClassLib::MemberRow;

// The bytes of this as a structure of its class, or null.  A structure made
// by new has no storage yet: it gets one structure of its class.
uint8_t *StructureBytes(VNContext *pContext, VNObject *pThis, uint32_t *pnBytes)
{
    VNStructuredPointer *pStructure =
        pThis != nullptr ? KSystem::TypedCast<VNStructuredPointer>(pThis->Dereference()) : nullptr;
    VNStructuredPointerClass *pClass = pStructure != nullptr ? pStructure->GetStructureClass() : nullptr;
    if (pClass != nullptr && pStructure->GetBuffer() == nullptr)
    {
        VNArrayBuffer *pBuffer = pClass->NewArrayBuffer(pContext, 1);
        if (pBuffer != nullptr)
            pStructure->SetStructureView(pContext, pClass, pBuffer, 0, -1);
    }
    VNObject *apThis[] = {pThis};
    VNContext::KArgList self(apThis, 1);
    uint32_t nBytes = 0;
    uint8_t *pData = static_cast<uint8_t *>(self.GetTypedArrayAt(0, &nBytes));
    *pnBytes = pData != nullptr ? nBytes : 0;
    return pData;
}

// The number of 32-bit fields of this's class that its window holds.
uint32_t FieldCount(VNObject *pThis, uint32_t nBytes)
{
    VNStructuredPointer *pStructure =
        pThis != nullptr ? KSystem::TypedCast<VNStructuredPointer>(pThis->Dereference()) : nullptr;
    VNStructuredPointerClass *pClass = pStructure != nullptr ? pStructure->GetStructureClass() : nullptr;
    uint32_t nSize = pClass != nullptr ? pClass->GetSize() : 0;
    return (nSize < nBytes ? nSize : nBytes) / 4;
}

const VNFieldStructureClass::Field s_aPointFields[] = {
    {L"x", VNContext::classInt}, {L"y", VNContext::classInt}, {nullptr, 0}};
const VNFieldStructureClass::Field s_aSizeFields[] = {
    {L"w", VNContext::classInt}, {L"h", VNContext::classInt}, {nullptr, 0}};
const VNFieldStructureClass::Field s_aRectFields[] = {{L"x", VNContext::classInt},
                                                      {L"y", VNContext::classInt},
                                                      {L"w", VNContext::classInt},
                                                      {L"h", VNContext::classInt},
                                                      {nullptr, 0}};
const VNFieldStructureClass::Field s_aVector2DFields[] = {
    {L"x", VNContext::classFloat}, {L"y", VNContext::classFloat}, {nullptr, 0}};
const VNFieldStructureClass::Field s_aVector3DFields[] = {
    {L"x", VNContext::classFloat}, {L"y", VNContext::classFloat}, {L"z", VNContext::classFloat}, {nullptr, 0}};
const VNFieldStructureClass::Field s_aVector3D4Fields[] = {{L"x", VNContext::classFloat},
                                                           {L"y", VNContext::classFloat},
                                                           {L"z", VNContext::classFloat},
                                                           {L"w", VNContext::classFloat},
                                                           {nullptr, 0}};

const MemberRow s_aPointMembers[] = {{ClassLib::memberConstructor, nullptr, nullptr, L"int x, int y",
                                      &VNFieldStructureClass::InitIntegers, 0, 0, 0, nullptr},
                                     {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr}};
const MemberRow s_aSizeMembers[] = {{ClassLib::memberConstructor, nullptr, nullptr, L"int x, int y",
                                     &VNFieldStructureClass::InitIntegers, 0, 0, 0, nullptr},
                                    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr}};
const MemberRow s_aRectMembers[] = {{ClassLib::memberConstructor, nullptr, nullptr, L"int x, int y, int w, int h",
                                     &VNFieldStructureClass::InitIntegers, 0, 0, 0, nullptr},
                                    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr}};
const MemberRow s_aVector2DMembers[] = {{ClassLib::memberConstructor, nullptr, nullptr, L"double x, double y",
                                         &VNFieldStructureClass::InitNumbers, 0, 0, 0, nullptr},
                                        {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr}};
const MemberRow s_aNoMembers[] = {{ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr}};

} // namespace

VNFieldStructureClass::VNFieldStructureClass(VNClass *pMetaclass, const wchar_t *pwszName, const Field *pFields,
                                             const ClassLib::MemberRow *pMembers)
    : VNStructuredPointerClass(pMetaclass, pwszName), m_pFields(pFields), m_pMembers(pMembers)
{}

VNFieldStructureClass::~VNFieldStructureClass() {}

void VNFieldStructureClass::DefineMembers(VNContext *pContext)
{
    VNStructuredPointerClass::DefineMembers(pContext);
    for (const Field *pField = m_pFields; pField != nullptr && pField->m_pwszName != nullptr; pField++)
    {
        VNClass *pType = pField->m_pwszClassName != nullptr ? pContext->FindClass(pField->m_pwszClassName)
                                                            : pContext->GetClassAt(pField->m_nClassIndex);
        AddField(pContext, pField->m_pwszName, pType, 0, 0, nullptr, 0);
    }
    ClassLib::DefineMemberRows(pContext, this, m_pMembers);
}

VNObject *VNFieldStructureClass::InitIntegers(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                              uint32_t nArguments)
{
    uint32_t nBytes = 0;
    uint8_t *pData = StructureBytes(pContext, pThis, &nBytes);
    VNContext::KArgList args(ppArguments, nArguments);
    for (uint32_t i = 0, n = FieldCount(pThis, nBytes); pData != nullptr && i < n; i++)
    {
        const int32_t nValue = args.GetIntegerAt(i, 0);
        std::memcpy(pData + 4 * i, &nValue, 4);
    }
    return nullptr;
}

VNObject *VNFieldStructureClass::InitNumbers(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                             uint32_t nArguments)
{
    uint32_t nBytes = 0;
    uint8_t *pData = StructureBytes(pContext, pThis, &nBytes);
    VNContext::KArgList args(ppArguments, nArguments);
    for (uint32_t i = 0, n = FieldCount(pThis, nBytes); pData != nullptr && i < n; i++)
    {
        const float rValue = (float)args.GetNumberAt(i, 0.0);
        std::memcpy(pData + 4 * i, &rValue, 4);
    }
    return nullptr;
}

VNClass *MakePointClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNFieldStructureClass(pMetaclass, L"Point", s_aPointFields, s_aPointMembers);
}

VNClass *MakeSizeClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNFieldStructureClass(pMetaclass, L"Size", s_aSizeFields, s_aSizeMembers);
}

VNClass *MakeRectClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNFieldStructureClass(pMetaclass, L"Rect", s_aRectFields, s_aRectMembers);
}

VNClass *MakeVector2DClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNFieldStructureClass(pMetaclass, L"Vector2D", s_aVector2DFields, s_aVector2DMembers);
}

VNClass *MakeVector3DClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNFieldStructureClass(pMetaclass, L"Vector3D", s_aVector3DFields, s_aNoMembers);
}

VNClass *MakeVector3D4Class(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNFieldStructureClass(pMetaclass, L"Vector3D4", s_aVector3D4Fields, s_aNoMembers);
}

} // namespace Velnor
