/*
 * Gives scripts a Quaternion structure of four floats and maps its methods onto
 * K3DFloatQuaternion. A native that changes this copies the floats out of script memory, computes
 * on local values and writes the result back in place. Arguments are copied out before that write,
 * which lets a script pass this as its own operand. When this or an argument cannot be read, the
 * native ends with null and this keeps its value. The two tables near the end bind the natives to
 * script names, and the factory hands both to VNFieldStructureClass.
 */
#include "velnor/classlib/vn_quaternion_class.h"

#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_quaternion.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/classlib/vn_structure_classes.h"
#include "velnor/vn_context.h"

#include <cstring>

namespace Velnor {

namespace {

using ClassLib::FloatShape;
using ClassLib::Member;
using ClassLib::MemberRow;
using ClassLib::MembersEnd;
using Field = VNFieldStructureClass::Field;

constexpr uint32_t kConst = ClassLib::kConstMethod;
// A named array rather than a literal, because InitNumbers takes it as a template argument and C++
// does not accept a string literal there.
const wchar_t c_wszClass[] = L"Quaternion";
// Ties the class name to a count of four floats for the read and write helpers. It must agree with
// the four rows of s_aFields and with the 16-byte copies in ConstructFrom.
constexpr FloatShape c_shape{c_wszClass, 4};

// Reads four floats in field order: p[0] is the scalar w, then come x, y and z. WriteThis is the
// inverse and must keep the same order, or a read followed by a write would shuffle the
// components.
K3DFloatQuaternion QuaternionOf(const float *p)
{
    return K3DFloatQuaternion(p[0], p[1], p[2], p[3]);
}

// pData must be the pointer ReadThisFloats gave for the same pThis. The components pass through an
// array in field order, so the memory layout of K3DFloatQuaternion does not matter here.
VNObject *WriteThis(VNObject *pThis, uint8_t *pData, const K3DFloatQuaternion &q)
{
    const float f[4] = {q.w, q.x, q.y, q.z};
    return ClassLib::WriteThisFloats(pThis, pData, c_shape, f);
}

// FromMatrix is given a K3DFloatMatrix, so the nine floats go through the packed form first. Both
// callers fill a local array of nine floats before coming here.
K3DFloatQuaternion FromPacked(const float *m)
{
    const K3DPackedFloatMatrix packed(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
    K3DFloatQuaternion q;
    q.FromMatrix(K3DFloatMatrix(packed));
    return q;
}

// The constructors from a Quaternion or a Matrix3D check the argument before
// this gets storage.
VNObject *ConstructFrom(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments, bool bMatrix)
{
    if (!ClassLib::CheckConstructedStructure(pContext, pThis, c_wszClass))
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    // A Matrix3D source needs 36 bytes (nine floats), a Quaternion source 16 (four floats).
    const uint8_t *pSource = ClassLib::FindStructureArgument(args, 0, bMatrix ? 36 : 16);
    if (pSource == nullptr)
    {
        // An exception that is already pending is kept; the message for a null argument is raised
        // when there is none.
        if (!pContext->HasException())
            pContext->ThrowException(L"Quaternion 構築関数の引数が null です");
        return nullptr;
    }
    float f[9];
    // The values are taken before this gets its storage, so the later steps no longer depend on
    // the argument's memory. For a quaternion the first four floats of f are set and read, and the
    // rest stay unused.
    std::memcpy(f, pSource, bMatrix ? 36 : 16);
    uint8_t *pData = ClassLib::ConstructStructure(pContext, pThis, c_wszClass);
    if (pData == nullptr)
        return nullptr;
    const K3DFloatQuaternion q = bMatrix ? FromPacked(f) : QuaternionOf(f);
    // The new value goes straight into the storage. Null is returned on success as well as on
    // failure, so the return value tells the caller nothing.
    const float out[4] = {q.w, q.x, q.y, q.z};
    std::memcpy(pData, out, 16);
    return nullptr;
}

VNObject *ConstructQuaternion(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                              uint32_t nArguments)
{
    return ConstructFrom(pContext, pThis, ppArguments, nArguments, false);
}

VNObject *ConstructMatrix(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    return ConstructFrom(pContext, pThis, ppArguments, nArguments, true);
}

VNObject *MulQuaternion(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    float t[4], r[4];
    uint8_t *pData = ClassLib::ReadThisFloats(pContext, pThis, c_shape, t);
    VNContext::KArgList args(ppArguments, nArguments);
    if (pData == nullptr || !ClassLib::ReadArgumentFloats(pContext, args, 0, 4, c_wszClass, L"mul", r))
        return nullptr;
    K3DFloatQuaternion q = QuaternionOf(t);
    // This is the first operand and the argument the second. Quaternion multiplication does not
    // commute, so swapping them would change the result.
    q.Product(q, QuaternionOf(r));
    return WriteThis(pThis, pData, q);
}

VNObject *Div(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    float t[4];
    uint8_t *pData = ClassLib::ReadThisFloats(pContext, pThis, c_shape, t);
    if (pData == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    // The script number is a double; it is narrowed first so that the arithmetic stays in single
    // precision like the components.
    const float s = (float)args.GetNumberAt(0, 0.0);
    // One reciprocal serves all four components: with (2, 4, 6, 8) and s = 2, r is 0.5 and this
    // becomes (1, 2, 3, 4). A reciprocal that is inexact in binary, such as that of 3, can differ
    // from a direct division in the last bit.
    const float r = 1.0f / s;
    for (float &c : t)
        c *= r;
    return ClassLib::WriteThisFloats(pThis, pData, c_shape, t);
}

VNObject *Norm(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    float t[4];
    if (ClassLib::ReadThisFloats(pContext, pThis, c_shape, t) == nullptr)
        return nullptr;
    // The cast rounds the result to single precision before it becomes a script number.
    return pContext->NewNumber((float)QuaternionOf(t).Norm());
}

VNObject *Normalize(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    float t[4];
    uint8_t *pData = ClassLib::ReadThisFloats(pContext, pThis, c_shape, t);
    if (pData == nullptr)
        return nullptr;
    K3DFloatQuaternion q = QuaternionOf(t);
    q.Normalize();
    return WriteThis(pThis, pData, q);
}

VNObject *InnerProduct(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    float t[4], r[4];
    VNContext::KArgList args(ppArguments, nArguments);
    // The argument is not looked at when this cannot be read, because || stops at the first true
    // operand.
    if (ClassLib::ReadThisFloats(pContext, pThis, c_shape, t) == nullptr ||
        !ClassLib::ReadArgumentFloats(pContext, args, 0, 4, c_wszClass, L"innerProduct", r))
        return nullptr;
    return pContext->NewNumber(QuaternionOf(t).InnerProduct(QuaternionOf(r)));
}

// The conjugate divided by the norm; a zero quaternion stays zero, as the
// engine answers it.
VNObject *Inverse(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    float t[4];
    uint8_t *pData = ClassLib::ReadThisFloats(pContext, pThis, c_shape, t);
    if (pData == nullptr)
        return nullptr;
    K3DFloatQuaternion q;
    QuaternionOf(t).Inverse(q);
    return WriteThis(pThis, pData, q);
}

// The result goes into the caller's Matrix3D, and that matrix is returned instead of this, so a
// script can use the call as an expression.
VNObject *ToMatrix(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    float t[4];
    VNContext::KArgList args(ppArguments, nArguments);
    if (ClassLib::ReadThisFloats(pContext, pThis, c_shape, t) == nullptr)
        return nullptr;
    uint8_t *pMatrix = ClassLib::GetStructureArgument(pContext, args, 0, 36, c_wszClass, L"toMatrix");
    if (pMatrix == nullptr)
        return nullptr;
    K3DFloatMatrix m;
    QuaternionOf(t).ToMatrix(m);
    // The members are listed row by row to fill the 36 bytes of a Matrix3D, without relying on the
    // layout of K3DFloatMatrix.
    const float f[9] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22};
    std::memcpy(pMatrix, f, 36);
    return ClassLib::ReturnThis(args.GetAt(0));
}

VNObject *FromMatrix(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    float t[4], m[9];
    // The old value in t is not used, but the read yields the storage pointer that WriteThis
    // needs.
    uint8_t *pData = ClassLib::ReadThisFloats(pContext, pThis, c_shape, t);
    VNContext::KArgList args(ppArguments, nArguments);
    if (pData == nullptr || !ClassLib::ReadArgumentFloats(pContext, args, 0, 9, c_wszClass, L"fromMatrix", m))
        return nullptr;
    return WriteThis(pThis, pData, FromPacked(m));
}

// Yields two results: the axis is written into the Vector3D argument and the angle is returned.
// The 12 bytes for the axis are obtained before the engine is asked, so a call without a usable
// vector ends with no output.
VNObject *GetRodriguesRotation(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                               uint32_t nArguments)
{
    float t[4];
    VNContext::KArgList args(ppArguments, nArguments);
    if (ClassLib::ReadThisFloats(pContext, pThis, c_shape, t) == nullptr)
        return nullptr;
    uint8_t *pAxis = ClassLib::GetStructureArgument(pContext, args, 0, 12, c_wszClass, L"getRodriguesRotaion");
    if (pAxis == nullptr)
        return nullptr;
    K3DFloatVector v;
    const float angle = QuaternionOf(t).GetRodriguesRotation(v);
    const float f[3] = {v.x, v.y, v.z};
    std::memcpy(pAxis, f, 12);
    return pContext->NewNumber(angle);
}

VNObject *SetRodriguesRotation(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                               uint32_t nArguments)
{
    float t[4], v[3];
    uint8_t *pData = ClassLib::ReadThisFloats(pContext, pThis, c_shape, t);
    VNContext::KArgList args(ppArguments, nArguments);
    if (pData == nullptr || !ClassLib::ReadArgumentFloats(pContext, args, 0, 3, c_wszClass, L"setRodriguesRotaion", v))
        return nullptr;
    K3DFloatQuaternion q;
    // The second argument is the angle in radians, 0.0 when missing. It stays a double up to the
    // engine call, while the axis is single precision.
    q.SetRodriguesRotation(K3DFloatVector(v[0], v[1], v[2]), args.GetNumberAt(1, 0.0));
    return WriteThis(pThis, pData, q);
}

// Shared body of lerp and slerp. The result depends on the two arguments and s alone; this is read
// for its storage pointer and then overwritten. pwszMethod gives the argument helper the script
// name of the method in use.
VNObject *Interpolate(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments, bool bSlerp)
{
    const wchar_t *pwszMethod = bSlerp ? L"slerp" : L"lerp";
    float t[4], a[4], b[4];
    uint8_t *pData = ClassLib::ReadThisFloats(pContext, pThis, c_shape, t);
    VNContext::KArgList args(ppArguments, nArguments);
    if (pData == nullptr || !ClassLib::ReadArgumentFloats(pContext, args, 0, 4, c_wszClass, pwszMethod, a) ||
        !ClassLib::ReadArgumentFloats(pContext, args, 1, 4, c_wszClass, pwszMethod, b))
        return nullptr;
    // The parameter is not clamped here, so values outside 0 to 1 reach the engine as they are.
    const float s = (float)args.GetNumberAt(2, 0.0);
    K3DFloatQuaternion q;
    if (bSlerp)
        q.Slerp(QuaternionOf(a), QuaternionOf(b), s);
    else
        q.Lerp(QuaternionOf(a), QuaternionOf(b), s);
    return WriteThis(pThis, pData, q);
}

VNObject *Lerp(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    return Interpolate(pContext, pThis, ppArguments, nArguments, false);
}

VNObject *Slerp(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    return Interpolate(pContext, pThis, ppArguments, nArguments, true);
}

using Q = ClassLib::FloatNatives<c_shape>;

// The order fixes the storage that QuaternionOf and WriteThis count on: q0 is w at byte 0, then x,
// y and z at 4, 8 and 12. The row with the null name ends the table.
const Field s_aFields[] = {{L"q0", VNContext::classFloat, 0, false, 0},
                           {L"q1", VNContext::classFloat, 0, false, 0},
                           {L"q2", VNContext::classFloat, 0, false, 0},
                           {L"q3", VNContext::classFloat, 0, false, 0},
                           {nullptr, 0, 0, false, 0}};

// The first constructor's third parameter is registered as "a2", the name
// scripts have always seen (they pass it by position).
const MemberRow s_aMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"double q0, double q1, double a2, double q3",
           &VNFieldStructureClass::InitNumbers<c_wszClass>, 0),
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"Quaternion q", &ConstructQuaternion, 0),
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"Matrix3D mat3", &ConstructMatrix, 0),
    Member(ClassLib::memberMethod, L"equals", L"boolean", L"Quaternion q", &Q::Equals, kConst),
    Member(ClassLib::memberMethod, L"clone", L"Quaternion", L"", &Q::Clone, kConst),
    Member(ClassLib::memberMethod, L"copy", L"Quaternion", L"Quaternion q", &Q::Copy, 0),
    Member(ClassLib::memberMethod, L"add", L"Quaternion", L"Quaternion q", &Q::Add, 0),
    Member(ClassLib::memberMethod, L"sub", L"Quaternion", L"Quaternion q", &Q::Sub, 0),
    Member(ClassLib::memberMethod, L"mul", L"Quaternion", L"Quaternion q", &MulQuaternion, 0),
    Member(ClassLib::memberMethod, L"mul", L"Quaternion", L"double s", &Q::Mul, 0),
    Member(ClassLib::memberMethod, L"div", L"Quaternion", L"double s", &Div, 0),
    Member(ClassLib::memberMethod, L"norm", L"double", L"", &Norm, kConst),
    Member(ClassLib::memberMethod, L"normalize", L"Quaternion", L"", &Normalize, 0),
    Member(ClassLib::memberMethod, L"innerProduct", L"double", L"Quaternion q", &InnerProduct, kConst),
    // Registered const although it replaces this, as scripts know it.
    Member(ClassLib::memberMethod, L"inverse", L"Quaternion", L"", &Inverse, kConst),
    Member(ClassLib::memberMethod, L"toMatrix", L"Matrix3D", L"Matrix3D mat3", &ToMatrix, kConst),
    Member(ClassLib::memberMethod, L"fromMatrix", L"Quaternion", L"Matrix3D mat3", &FromMatrix, 0),
    Member(ClassLib::memberMethod, L"getRodriguesRotaion", L"double", L"Vector3D v", &GetRodriguesRotation, kConst),
    Member(ClassLib::memberMethod, L"setRodriguesRotaion", L"Quaternion", L"Vector3D v, double rad",
           &SetRodriguesRotation, 0),
    Member(ClassLib::memberMethod, L"lerp", L"Quaternion", L"Quaternion q0, Quaternion q1, double t", &Lerp, 0),
    Member(ClassLib::memberMethod, L"slerp", L"Quaternion", L"Quaternion q0, Quaternion q1, double t", &Slerp, 0),
    MembersEnd()};

} // namespace

// Instances are plain 16-byte structures with no engine object behind them, so the table-driven
// VNFieldStructureClass is enough and no subclass is needed. The caller receives the new class as
// a raw pointer.
VNClass *MakeQuaternionClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNFieldStructureClass(pMetaclass, c_wszClass, s_aFields, s_aMembers);
}

} // namespace Velnor
