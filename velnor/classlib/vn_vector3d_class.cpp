/*
 * Defines the script structures Vector3D and Vector3D4 by means of field tables and method tables
 * handed to VNFieldStructureClass. The arithmetic natives copy the floats of this into a local
 * array, compute there, and either write the array back or return a new value. Methods common to
 * both widths come from the FloatNatives template, set up by a FloatShape; length, normalizing and
 * the two products are written out here for three components.
 */
#include "velnor/classlib/vn_vector3d_class.h"

#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/classlib/vn_structure_classes.h"
#include "velnor/vn_context.h"

#include <cmath>

namespace Velnor {

namespace {

using ClassLib::FloatShape;
using ClassLib::Member;
using ClassLib::MemberRow;
using ClassLib::MembersEnd;
using Field = VNFieldStructureClass::Field;

constexpr uint32_t kConst = ClassLib::kConstMethod;

// Named arrays are needed because InitNumbers takes them as template arguments, which a string
// literal cannot be.
const wchar_t c_wszVector3D[] = L"Vector3D";
const wchar_t c_wszVector3D4[] = L"Vector3D4";
// The number is the count of floats in the structure: 3 make 12 bytes, 4 make 16.
constexpr FloatShape c_vector3D{c_wszVector3D, 3};
constexpr FloatShape c_vector3D4{c_wszVector3D4, 4};

// The length as absolute and normalize take it: the float sum of squares,
// its root in double.
double LengthOf(const float *t)
{
    // The sum is stored as a float before the root is taken, so its rounding is that of single
    // precision. For (3, 4, 0) it is 25 and the length 5.
    const float sum = t[0] * t[0] + t[1] * t[1] + t[2] * t[2];
    return std::sqrt((double)sum);
}

VNObject *Absolute(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    float t[3];
    if (ClassLib::ReadThisFloats(pContext, pThis, c_vector3D, t) == nullptr)
        return nullptr;
    return pContext->NewNumber(LengthOf(t));
}

VNObject *Normalize(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    float t[3];
    uint8_t *pData = ClassLib::ReadThisFloats(pContext, pThis, c_vector3D, t);
    if (pData == nullptr)
        return nullptr;
    const double len = LengthOf(t);
    // A zero vector has no direction and would divide by zero, so it is written back unchanged, as
    // is one whose length is NaN. Otherwise (3, 4, 0) is scaled by 0.2 to about (0.6, 0.8, 0).
    if (len > 0.0)
    {
        const float r = (float)(1.0 / len);
        for (float &c : t)
            c *= r;
    }
    // The result goes into the structure's own bytes, so normalize changes this, which is why its
    // row lacks kConst.
    return ClassLib::WriteThisFloats(pThis, pData, c_vector3D, t);
}

// this and the vector argument; false after raising.
bool ReadPair(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments,
              const wchar_t *pwszMethod, float *t, float *v)
{
    VNContext::KArgList args(ppArguments, nArguments);
    // The argument is read only if this could be read, and v holds usable values only when the
    // result is true. The method name is passed along for the argument check.
    return ClassLib::ReadThisFloats(pContext, pThis, c_vector3D, t) != nullptr &&
           ClassLib::ReadArgumentFloats(pContext, args, 0, 3, c_vector3D.m_pwszName, pwszMethod, v);
}

VNObject *InnerProduct(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    float t[3], v[3];
    if (!ReadPair(pContext, pThis, ppArguments, nArguments, L"innerProduct", t, v))
        return nullptr;
    // For (1, 2, 3) and (4, 5, 6) this is 4 + 10 + 18 = 32.
    const float r = t[0] * v[0] + t[1] * v[1] + t[2] * v[2];
    return pContext->NewNumber(r);
}

VNObject *ExteriorProduct(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    float t[3], v[3];
    if (!ReadPair(pContext, pThis, ppArguments, nArguments, L"exteriorProduct", t, v))
        return nullptr;
    // The order of the operands matters, as swapping them flips every sign: (1, 2, 3) with (4, 5,
    // 6) gives (-3, 6, -3). The 12 below is the size of these three floats in bytes.
    const float r[3] = {t[1] * v[2] - t[2] * v[1], t[2] * v[0] - t[0] * v[2], t[0] * v[1] - t[1] * v[0]};
    return ClassLib::NewStructureValue(pContext, L"Vector3D", r, 12);
}

using V3 = ClassLib::FloatNatives<c_vector3D>;
using V4 = ClassLib::FloatNatives<c_vector3D4>;

// The row with a null name ends the field list.
const Field s_aVector3DFields[] = {{L"x", VNContext::classFloat, 0, false, 0},
                                   {L"y", VNContext::classFloat, 0, false, 0},
                                   {L"z", VNContext::classFloat, 0, false, 0},
                                   {nullptr, 0, 0, false, 0}};
// Vector3D4 takes x, y and z over from its base.
const Field s_aVector3D4Fields[] = {{L"w", VNContext::classFloat, 0, false, 0}, {nullptr, 0, 0, false, 0}};

// kConst marks the methods that leave this unchanged; add, sub, mul, div, copy and normalize go
// without it.
const MemberRow s_aVector3DMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"double x, double y, double z",
           &VNFieldStructureClass::InitNumbers<c_wszVector3D>, 0),
    Member(ClassLib::memberMethod, L"equals", L"boolean", L"Vector3D v", &V3::Equals, kConst),
    Member(ClassLib::memberMethod, L"clone", L"Vector3D", L"", &V3::Clone, kConst),
    Member(ClassLib::memberMethod, L"copy", L"Vector3D", L"Vector3D src", &V3::Copy, 0),
    Member(ClassLib::memberMethod, L"add", L"Vector3D", L"Vector3D v", &V3::Add, 0),
    Member(ClassLib::memberMethod, L"sub", L"Vector3D", L"Vector3D v", &V3::Sub, 0),
    Member(ClassLib::memberMethod, L"mul", L"Vector3D", L"double s", &V3::Mul, 0),
    Member(ClassLib::memberMethod, L"div", L"Vector3D", L"double s", &V3::Div, 0),
    Member(ClassLib::memberMethod, L"absolute", L"double", L"", &Absolute, kConst),
    Member(ClassLib::memberMethod, L"normalize", L"Vector3D", L"", &Normalize, 0),
    Member(ClassLib::memberMethod, L"innerProduct", L"double", L"Vector3D v", &InnerProduct, kConst),
    Member(ClassLib::memberMethod, L"exteriorProduct", L"Vector3D", L"Vector3D v", &ExteriorProduct, kConst),
    MembersEnd()};

// There are no rows here for equals, absolute, normalize or the products. Those stand in the table
// of the base class, where absolute, normalize and the products work on three floats and so leave
// w out of account.
const MemberRow s_aVector3D4Members[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"double x, double y, double z, double w",
           &VNFieldStructureClass::InitNumbers<c_wszVector3D4>, 0),
    Member(ClassLib::memberMethod, L"clone", L"Vector3D4", L"", &V4::Clone, kConst),
    Member(ClassLib::memberMethod, L"copy", L"Vector3D4", L"Vector3D4 src", &V4::Copy, 0),
    Member(ClassLib::memberMethod, L"add", L"Vector3D4", L"Vector3D4 v", &V4::Add, 0),
    Member(ClassLib::memberMethod, L"sub", L"Vector3D4", L"Vector3D4 v", &V4::Sub, 0),
    Member(ClassLib::memberMethod, L"mul", L"Vector3D4", L"double s", &V4::Mul, 0),
    Member(ClassLib::memberMethod, L"div", L"Vector3D4", L"double s", &V4::Div, 0),
    MembersEnd()};

} // namespace

VNClass *MakeVector3DClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNFieldStructureClass(pMetaclass, L"Vector3D", s_aVector3DFields, s_aVector3DMembers);
}

VNClass *MakeVector3D4Class(VNVirtualMachine *, VNClass *pMetaclass)
{
    // The last argument names the base class, from which x, y and z come; the field table here
    // adds just w.
    return new VNFieldStructureClass(pMetaclass, L"Vector3D4", s_aVector3D4Fields, s_aVector3D4Members, L"Vector3D");
}

} // namespace Velnor
