// What the 3D scene and model classes share: the signature of their
// natives, the wrapping of an engine object that belongs to another script
// object's engine object (the new script object then keeps that owner
// alive), and the registration of the area's classes.
#pragma once

#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"
#include "threed/math/k3d_matrix.h"

#include <cstring>

#define THREED_NATIVE(name)                                                                                            \
    VNObject *name(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)

namespace Velnor {
namespace ClassLibThreeD {

// A new native object of the named class referring to pObject (not owned)
// and referencing pOwner, the script object whose engine object owns
// pObject, so the owner outlives it; null for a null object.
inline VNObject *WrapOwnedBy(VNContext *pContext, const wchar_t *pwszClassName, KSystem::KObject *pObject,
                             VNObject *pOwner)
{
    VNObject *pResult = ClassLib::WrapObject(pContext, pwszClassName, pObject);
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pResult);
    VNNativeObject *pOwnerNative =
        KSystem::TypedCast<VNNativeObject>(pOwner != nullptr ? pOwner->Dereference() : nullptr);
    if (pNative != nullptr && pOwnerNative != nullptr)
        pNative->AddReferencedObject(pOwnerNative);
    return pResult;
}

// The Define of a class whose script base is another library class found by
// name: that class as base (when the machine has it and no base is set
// yet), the members, the defined flag.
inline void DefineOnNamedBase(VNClass *pClass, VNContext *pContext, const wchar_t *pwszBase)
{
    VNClass *pBase = pContext != nullptr ? pContext->FindClass(pwszBase) : nullptr;
    if (pClass->GetBaseClass() == nullptr && pBase != nullptr)
        pClass->SetBaseClass(pContext, pBase);
    pClass->DefineMembers(pContext);
    pClass->SetDefined(true);
}

// A class constant row of a long value or of a text.
constexpr ClassLib::MemberRow IntegerConstant(const wchar_t *pwszName, int64_t nValue)
{
    return ClassLib::MemberRow{ClassLib::memberInteger, pwszName, nullptr, nullptr, nullptr, 0, nValue, 0, nullptr};
}
constexpr ClassLib::MemberRow StringConstant(const wchar_t *pwszName, const wchar_t *pwszText)
{
    return ClassLib::MemberRow{ClassLib::memberString, pwszName, nullptr, nullptr, nullptr, 0, 0, 0, pwszText};
}

// The engine object a native object argument holds, cast to T; null for
// anything else.
template <class T> T *EngineArgument(const VNContext::KArgList &args, uint32_t nIndex)
{
    return KSystem::TypedCast<T>(args.GetNativeObjectAt(nIndex));
}

// Structures of floats ---------------------------------------------------------

// nCount doubles narrowed to floats into the bytes.
inline void NarrowFloats(uint8_t *pBytes, const double *pValues, uint32_t nCount)
{
    for (uint32_t i = 0; i < nCount; i++)
    {
        const float f = (float)pValues[i];
        memcpy(pBytes + i * sizeof(float), &f, sizeof f);
    }
}

// The nCount floats of a structure argument widened into pValues; false,
// nothing read, when the argument holds fewer bytes.
inline bool WidenFloats(const VNContext::KArgList &args, uint32_t nIndex, uint32_t nCount, double *pValues)
{
    const uint8_t *pBytes = ClassLib::FindStructureArgument(args, nIndex, nCount * (uint32_t)sizeof(float));
    if (pBytes == nullptr)
        return false;
    for (uint32_t i = 0; i < nCount; i++)
    {
        float f = 0;
        memcpy(&f, pBytes + i * sizeof(float), sizeof f);
        pValues[i] = f;
    }
    return true;
}

// A new structure of the class holding nCount (at most 16) doubles
// narrowed to floats.
inline VNObject *NewFloatStructure(VNContext *pContext, const wchar_t *pwszClass, const double *pValues,
                                   uint32_t nCount)
{
    uint8_t aBytes[16 * sizeof(float)] = {};
    NarrowFloats(aBytes, pValues, nCount < 16 ? nCount : 16);
    return ClassLib::NewStructureValue(pContext, pwszClass, aBytes, nCount * (uint32_t)sizeof(float));
}

// A 3x3 matrix row by row, and back.
inline void MatrixValues(const K3DMatrix &m, double *p)
{
    const double a[9] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22};
    memcpy(p, a, sizeof a);
}
inline K3DMatrix MatrixOf(const double *p)
{
    return K3DMatrix(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]);
}

} // namespace ClassLibThreeD
} // namespace Velnor

// Installs the area's rows into the machine's class-library table (at static
// initialisation, and again after a test replaced the table).
NSL_EXPORT void vnInstallThreeDClassLibraryHook();
