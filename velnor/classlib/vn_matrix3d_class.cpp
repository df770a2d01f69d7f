/*
 * Supplies the native functions behind the script structure Matrix3D and the tables that bind them
 * to script prototypes. The typical method copies the 36 bytes of this into a local engine matrix,
 * resolves its arguments, lets the engine matrix do the arithmetic and stores the result back only
 * at the end. A bad argument in such a method therefore raises an exception and leaves the
 * script's matrix as it was. Methods that change the matrix usually return this so that calls
 * chain, while those that compute a vector or a number create a new value. No state is shared
 * between calls beyond constant tables.
 */
#include "velnor/classlib/vn_matrix3d_class.h"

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
const wchar_t c_wszClass[] = L"Matrix3D";
// Serves as a template argument of FloatNatives further down, so it has to stay a constexpr object
// with static storage. The count 9 must agree with the field table and with the 36 bytes (9 × 4)
// that the natives ask for.
constexpr FloatShape c_shape{c_wszClass, 9};

// The bytes are copied rather than cast, so pData needs no particular alignment. The copy runs
// from m00 across all nine elements, which holds only while they lie contiguously in the engine
// type.
K3DPackedFloatMatrix MatrixOf(const uint8_t *pData)
{
    K3DPackedFloatMatrix m;
    std::memcpy(&m.m00, pData, 36);
    return m;
}

K3DFloatVector VectorOf(const uint8_t *pData)
{
    K3DFloatVector v;
    std::memcpy(&v.x, pData, 12);
    return v;
}

void StoreMatrix(uint8_t *pData, const K3DPackedFloatMatrix &m)
{
    std::memcpy(pData, &m.m00, 36);
}

// This's matrix, or null after raising.
uint8_t *ReadThis(VNContext *pContext, VNObject *pThis, K3DPackedFloatMatrix &m)
{
    // Size 36 is demanded here, so callers may read and write nine floats through the returned
    // pointer without testing again.
    uint8_t *pData = ClassLib::GetThisStructure(pContext, pThis, c_wszClass, 36);
    // On failure m is left unassigned, so a caller has to test the returned pointer before using
    // m.
    if (pData != nullptr)
        m = MatrixOf(pData);
    return pData;
}

// Expects the pointer that ReadThis returned for the same pThis, already tested for null.
VNObject *WriteThis(VNObject *pThis, uint8_t *pData, const K3DPackedFloatMatrix &m)
{
    StoreMatrix(pData, m);
    return ClassLib::ReturnThis(pThis);
}

void RaiseConstructorArgument(VNContext *pContext)
{
    // An exception that is already pending is kept, so the first cause of the failure is the one
    // the script sees.
    if (!pContext->HasException())
        pContext->ThrowException(L"Matrix3D 構造体情報の引数が不正です");
}

// Vector arguments of this's method, each 12 bytes; false after raising.
bool ReadVectors(VNContext *pContext, const VNContext::KArgList &args, const wchar_t *pwszMethod, uint32_t nCount,
                 K3DFloatVector *pVectors)
{
    // Vector i is taken from argument i, so this fits only methods whose vectors lead the argument
    // list. Scalars follow them, at index nCount and up.
    for (uint32_t i = 0; i < nCount; i++)
    {
        const uint8_t *pData = ClassLib::GetStructureArgument(pContext, args, i, 12, c_wszClass, pwszMethod);
        if (pData == nullptr)
            return false;
        pVectors[i] = VectorOf(pData);
    }
    return true;
}

// The three vectors become the columns; this has its storage first, and
// the columns before a bad vector stay written.
VNObject *ConstructColumns(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    uint8_t *pData = ClassLib::ConstructStructure(pContext, pThis, c_wszClass);
    if (pData == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    K3DPackedFloatMatrix m;
    for (int i = 0; i < 3; i++)
    {
        const uint8_t *pVector = ClassLib::FindStructureArgument(args, i, 12);
        if (pVector == nullptr)
        {
            RaiseConstructorArgument(pContext);
            return nullptr;
        }
        m.SetColumn(i, VectorOf(pVector));
        // All nine floats are written on each pass. If v0 is good and v1 is null, column 0 holds
        // v0, the other two columns hold what m was constructed with, and the exception is raised.
        StoreMatrix(pData, m);
    }
    // Null is returned on success as well; a failed construction is told apart by the pending
    // exception.
    return nullptr;
}

// The engine builds the rotation in its larger matrix type, and only the upper left 3 × 3 elements
// are carried over, row by row. The four floats go to the quaternion constructor in the order they
// are stored.
void RotationOf(const float *q, K3DPackedFloatMatrix &m)
{
    K3DFloatMatrix r;
    K3DFloatQuaternion(q[0], q[1], q[2], q[3]).ToMatrix(r);
    m = K3DPackedFloatMatrix(r.m00, r.m01, r.m02, r.m10, r.m11, r.m12, r.m20, r.m21, r.m22);
}

// The quaternion is checked before this gets storage.
VNObject *ConstructQuaternion(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                              uint32_t nArguments)
{
    if (!ClassLib::CheckConstructedStructure(pContext, pThis, c_wszClass))
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    const uint8_t *pQuaternion = ClassLib::FindStructureArgument(args, 0, 16);
    if (pQuaternion == nullptr)
    {
        RaiseConstructorArgument(pContext);
        return nullptr;
    }
    // The quaternion is copied out before ConstructStructure runs, so nothing after that call
    // reads through pQuaternion.
    float q[4];
    std::memcpy(q, pQuaternion, 16);
    uint8_t *pData = ClassLib::ConstructStructure(pContext, pThis, c_wszClass);
    if (pData == nullptr)
        return nullptr;
    K3DPackedFloatMatrix m;
    RotationOf(q, m);
    StoreMatrix(pData, m);
    return nullptr;
}

VNObject *MulMatrix(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    K3DPackedFloatMatrix m;
    uint8_t *pData = ReadThis(pContext, pThis, m);
    VNContext::KArgList args(ppArguments, nArguments);
    // When this is bad the argument is not looked up at all, so one null test on pOther covers
    // both failures.
    const uint8_t *pOther =
        pData != nullptr ? ClassLib::GetStructureArgument(pContext, args, 0, 36, c_wszClass, L"mul") : nullptr;
    if (pOther == nullptr)
        return nullptr;
    // Both operands are local copies by now, so a.mul(a) multiplies by the old value of a and not
    // by a half-written one.
    m *= MatrixOf(pOther);
    return WriteThis(pThis, pData, m);
}

VNObject *MulVector(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    K3DPackedFloatMatrix m;
    K3DFloatVector v;
    VNContext::KArgList args(ppArguments, nArguments);
    if (ReadThis(pContext, pThis, m) == nullptr || !ReadVectors(pContext, args, L"mul", 1, &v))
        return nullptr;
    // The vector is transformed in the local v, so the script's argument keeps its value. With
    // column vectors, (1, 0, 0) yields the first column of the matrix.
    m.TransformVector(v);
    return ClassLib::NewStructureValue(pContext, L"Vector3D", &v.x, 12);
}

VNObject *Transpose(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    K3DPackedFloatMatrix m;
    uint8_t *pData = ReadThis(pContext, pThis, m);
    return pData != nullptr ? WriteThis(pThis, pData, m.Transpose()) : nullptr;
}

VNObject *Inverse(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    K3DPackedFloatMatrix m;
    uint8_t *pData = ReadThis(pContext, pThis, m);
    if (pData == nullptr)
        return nullptr;
    // Source and target are the same object, so this depends on InverseOf accepting its own matrix
    // as the argument.
    m.InverseOf(m);
    return WriteThis(pThis, pData, m);
}

VNObject *Determinant(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    K3DPackedFloatMatrix m;
    if (ReadThis(pContext, pThis, m) == nullptr)
        return nullptr;
    // Expansion along the first row. For a diagonal of 2, 3, 4 only the first term remains: 2 × (3
    // × 4 − 0) = 24. The result is held as a float before it is widened to a script number.
    const float d = m.m00 * (m.m11 * m.m22 - m.m12 * m.m21) - m.m01 * (m.m10 * m.m22 - m.m12 * m.m20) +
                    m.m02 * (m.m10 * m.m21 - m.m11 * m.m20);
    return pContext->NewNumber(d);
}

VNObject *MagnifyByVector(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    K3DPackedFloatMatrix m;
    K3DFloatVector v;
    VNContext::KArgList args(ppArguments, nArguments);
    uint8_t *pData = ReadThis(pContext, pThis, m);
    if (pData == nullptr || !ReadVectors(pContext, args, L"magnifyByVector", 1, &v))
        return nullptr;
    m.MagnifyByVector(v);
    return WriteThis(pThis, pData, m);
}

VNObject *MagnifyOnVectorOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    K3DPackedFloatMatrix m;
    K3DFloatVector v;
    VNContext::KArgList args(ppArguments, nArguments);
    uint8_t *pData = ReadThis(pContext, pThis, m);
    if (pData == nullptr || !ReadVectors(pContext, args, L"magnifyOnVectorOf", 1, &v))
        return nullptr;
    // The scale sits at index 1 because the vector takes index 0; it is narrowed to the engine's
    // float.
    m.MagnifyOnVectorOf(v, (float)args.GetNumberAt(1, 0.0));
    return WriteThis(pThis, pData, m);
}

// The turns about the axes, in double from the float elements.
template <int Axis>
VNObject *RotateOn(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    K3DPackedFloatMatrix m;
    uint8_t *pData = ReadThis(pContext, pThis, m);
    if (pData == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    // The script passes the sine and cosine themselves, not an angle: (1, 0) is a quarter turn.
    // Each is rounded to float first and then widened, so 0.1 enters the double arithmetic as
    // about 0.10000000149.
    const double s = (float)args.GetNumberAt(0, 0.0), c = (float)args.GetNumberAt(1, 0.0);
    K3DMatrix d = K3DFloatMatrix(m);
    // Axis is a template constant, so each instantiation takes one fixed branch: 0 turns about X,
    // 1 about Y, and any other value about Z.
    if (Axis == 0)
        K3DMatrixRotateX(d, s, c);
    else if (Axis == 1)
        K3DMatrixRotateY(d, s, c);
    else
        K3DMatrixRotateZ(d, s, c);
    // Narrowing to float happens once, after the turn, so the intermediate products keep double
    // precision.
    const K3DFloatMatrix r(d);
    return WriteThis(pThis, pData, K3DPackedFloatMatrix(r.m00, r.m01, r.m02, r.m10, r.m11, r.m12, r.m20, r.m21, r.m22));
}

VNObject *RotateOnVectorOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    K3DPackedFloatMatrix m;
    K3DFloatVector v;
    VNContext::KArgList args(ppArguments, nArguments);
    uint8_t *pData = ReadThis(pContext, pThis, m);
    if (pData == nullptr || !ReadVectors(pContext, args, L"rotateOnVectorOf", 1, &v))
        return nullptr;
    // Sine comes before cosine, at indexes 1 and 2, matching the prototype string in the member
    // table.
    m.RotateOnVectorOf(v, (float)args.GetNumberAt(1, 0.0), (float)args.GetNumberAt(2, 0.0));
    return WriteThis(pThis, pData, m);
}

VNObject *VectorRotationOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    K3DPackedFloatMatrix m;
    K3DFloatVector v[2];
    VNContext::KArgList args(ppArguments, nArguments);
    uint8_t *pData = ReadThis(pContext, pThis, m);
    if (pData == nullptr || !ReadVectors(pContext, args, L"vectorRotationOf", 2, v))
        return nullptr;
    m.VectorRotationOf(v[0], v[1]);
    return WriteThis(pThis, pData, m);
}

// One body serves two script methods: false is rotateByAngleOn and true is rotateForAngle. Within
// the template the parameter Inverse hides the function Inverse defined above.
template <bool Inverse>
VNObject *RotateByDirection(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    K3DPackedFloatMatrix m;
    K3DFloatVector v;
    VNContext::KArgList args(ppArguments, nArguments);
    uint8_t *pData = ReadThis(pContext, pThis, m);
    if (pData == nullptr || !ReadVectors(pContext, args, Inverse ? L"rotateForAngle" : L"rotateByAngleOn", 1, &v))
        return nullptr;
    if (Inverse)
        m.RotateForDirection(v);
    else
        m.RotateToDirection(v);
    return WriteThis(pThis, pData, m);
}

VNObject *CameraAngleOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    K3DPackedFloatMatrix m;
    K3DFloatVector v[3];
    VNContext::KArgList args(ppArguments, nArguments);
    uint8_t *pData = ReadThis(pContext, pThis, m);
    if (pData == nullptr || !ReadVectors(pContext, args, L"cameraAngleOf", 3, v))
        return nullptr;
    const K3DFloatVector r = m.CameraAngleOf(v[0], v[1], v[2]);
    // The matrix is stored directly instead of through WriteThis because the script receives the
    // vector r, not this. Storing comes first, so the matrix is already updated when the result
    // object is created.
    StoreMatrix(pData, m);
    return ClassLib::NewStructureValue(pContext, L"Vector3D", &r.x, 12);
}

// dst[i].xyz = this·src[i].xyz (+ offset), dst[i].w = src[i].w, over
// arrays of Vector3D4 (16 bytes apart).  The byte need is formed in 64 bits
// and a count below 0 transforms nothing, so no count passes the window
// test by wrapping.
VNObject *TransformVectors(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    K3DPackedFloatMatrix m;
    if (ReadThis(pContext, pThis, m) == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    const int32_t nCount = args.GetIntegerAt(2, 0);
    // The largest count that passes is 268435455, needing 4294967280 bytes. One more needs 2^32,
    // which would become 0 in 32 bits; here it exceeds the limit, both pointers stay null and the
    // call raises.
    const uint64_t nNeed = nCount > 0 ? 16 * (uint64_t)nCount : 0;
    uint8_t *pDst = nNeed <= 0xFFFFFFFFu ? ClassLib::FindStructureArgument(args, 0, (uint32_t)nNeed) : nullptr;
    const uint8_t *pSrc = nNeed <= 0xFFFFFFFFu ? ClassLib::FindStructureArgument(args, 1, (uint32_t)nNeed) : nullptr;
    // Both arrays must resolve even when count is 0 or negative, so a null result for either
    // raises although nothing would be transformed.
    if (pDst == nullptr || pSrc == nullptr)
    {
        ClassLib::RaiseStructureArgument(pContext, c_wszClass, L"transformVectors");
        return nullptr;
    }
    // The offset is optional. When it does not resolve to 12 bytes, vOffset keeps its
    // default-constructed value and is still added to each vector, so the loop relies on that
    // default being zero.
    K3DFloatVector vOffset;
    if (const uint8_t *pOffset = ClassLib::FindStructureArgument(args, 3, 12))
        vOffset = VectorOf(pOffset);
    // Each vector is read whole before its place is written, so a transform
    // in place keeps every w.
    for (uint32_t i = 0, n = nCount > 0 ? (uint32_t)nCount : 0; i < n; i++)
    {
        float f[4];
        std::memcpy(f, pSrc + 16 * (uint64_t)i, 16);
        K3DFloatVector v(f[0], f[1], f[2]);
        m.TransformVector(v);
        // With an identity matrix and offset (10, 0, 0), the source (1, 2, 3, 7) becomes (11, 2,
        // 3, 7); the fourth float bypasses both the matrix and the offset.
        const float out[4] = {v.x + vOffset.x, v.y + vOffset.y, v.z + vOffset.z, f[3]};
        std::memcpy(pDst + 16 * (uint64_t)i, out, 16);
    }
    return nullptr;
}

using M3 = ClassLib::FloatNatives<c_shape>;

// A single array field of nine floats forms the whole storage; the row with a null name ends the
// table.
const Field s_aFields[] = {{L"m", VNContext::classFloat, 9, false, 0}, {nullptr, 0, 0, false, 0}};

// Argument order in each prototype string has to match the indexes its native reads, and the
// defaults in the natives do not replace that agreement. The two mul rows differ only by parameter
// type and lead to different functions. Rows marked kConst belong to natives that leave this
// unchanged, so a native that starts writing to this must lose the mark. MembersEnd has to stay
// last.
const MemberRow s_aMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr,
           L"double m11, double m12, double m13, double m21, double m22, double m23, double m31, double m32, "
           L"double m33",
           &VNFieldStructureClass::InitNumbers<c_wszClass>, 0),
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"Vector3D v0, Vector3D v1, Vector3D v2", &ConstructColumns,
           0),
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"Quaternion q", &ConstructQuaternion, 0),
    Member(ClassLib::memberMethod, L"equals", L"boolean", L"Matrix3D m", &M3::Equals, kConst),
    Member(ClassLib::memberMethod, L"clone", L"Matrix3D", L"", &M3::Clone, kConst),
    Member(ClassLib::memberMethod, L"copy", L"Matrix3D", L"Matrix3D m", &M3::Copy, 0),
    Member(ClassLib::memberMethod, L"add", L"Matrix3D", L"Matrix3D m", &M3::Add, 0),
    Member(ClassLib::memberMethod, L"sub", L"Matrix3D", L"Matrix3D m", &M3::Sub, 0),
    Member(ClassLib::memberMethod, L"mul", L"Matrix3D", L"Matrix3D m", &MulMatrix, 0),
    Member(ClassLib::memberMethod, L"mul", L"Vector3D", L"Vector3D v", &MulVector, kConst),
    Member(ClassLib::memberMethod, L"div", L"Matrix3D", L"double s", &M3::Div, 0),
    Member(ClassLib::memberMethod, L"transpose", L"Matrix3D", L"", &Transpose, 0),
    Member(ClassLib::memberMethod, L"inverse", L"Matrix3D", L"", &Inverse, 0),
    Member(ClassLib::memberMethod, L"determinant", L"double", L"", &Determinant, kConst),
    Member(ClassLib::memberMethod, L"magnifyByVector", L"Matrix3D", L"Vector3D v", &MagnifyByVector, 0),
    Member(ClassLib::memberMethod, L"magnifyOnVectorOf", L"Matrix3D", L"Vector3D v, double s", &MagnifyOnVectorOf, 0),
    Member(ClassLib::memberMethod, L"rotateOnX", L"Matrix3D", L"double sin, double cos", &RotateOn<0>, 0),
    Member(ClassLib::memberMethod, L"rotateOnY", L"Matrix3D", L"double sin, double cos", &RotateOn<1>, 0),
    Member(ClassLib::memberMethod, L"rotateOnZ", L"Matrix3D", L"double sin, double cos", &RotateOn<2>, 0),
    Member(ClassLib::memberMethod, L"rotateOnVectorOf", L"Matrix3D", L"Vector3D v, double sin, double cos",
           &RotateOnVectorOf, 0),
    Member(ClassLib::memberMethod, L"vectorRotationOf", L"Matrix3D", L"Vector3D v0, Vector3D v1", &VectorRotationOf, 0),
    Member(ClassLib::memberMethod, L"rotateByAngleOn", L"Matrix3D", L"Vector3D v", &RotateByDirection<false>, 0),
    Member(ClassLib::memberMethod, L"rotateForAngle", L"Matrix3D", L"Vector3D v", &RotateByDirection<true>, 0),
    Member(ClassLib::memberMethod, L"cameraAngleOf", L"Vector3D", L"Vector3D vTarget, Vector3D vView, Vector3D vTop",
           &CameraAngleOf, 0),
    Member(ClassLib::memberProcedure, L"transformVectors", nullptr,
           L"Vector3D vDst, Vector3D vSrc, int count, Vector3D vOffset = null", &TransformVectors, 0),
    MembersEnd()};

} // namespace

VNClass *MakeMatrix3DClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    // The class is handed the two tables by name, and their static storage keeps them valid for as
    // long as the class may refer to them.
    return new VNFieldStructureClass(pMetaclass, c_wszClass, s_aFields, s_aMembers);
}

} // namespace Velnor
