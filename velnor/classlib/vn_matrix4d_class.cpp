/*
 * Gives scripts the class Matrix4D, an object whose 64 bytes of storage are sixteen floats. The
 * natives defined here work on a local copy: ReadThis finds the storage and loads the copy, the
 * method computes on it, and a method that changes the object hands it to WriteThis, which stores
 * it and returns this. A call that fails on the way therefore leaves the old matrix in place. The
 * constructors instead obtain the storage through ConstructStructure. The member table joins the
 * script signatures to these natives and to the shared float natives, and MakeMatrix4DClass passes
 * both tables to the class object.
 */
#include "velnor/classlib/vn_matrix4d_class.h"

#include "threed/math/k3d_float_matrix.h"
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
// A named array and not a literal at each use, because it is also a template argument of
// InitNumbers in the member table, where C++ does not accept a string literal.
const wchar_t c_wszClass[] = L"Matrix4D";
// The 16 counts floats, while the storage helpers called below take bytes; 16 floats of 4 bytes
// are the 64 used there.
constexpr FloatShape c_shape{c_wszClass, 16};

// pData must have 64 readable bytes. The copy avoids using the byte storage as floats in place,
// and later changes to the result do not reach the source.
K4DFloatMatrix MatrixOf(const uint8_t *pData)
{
    K4DFloatMatrix m;
    std::memcpy(m.m, pData, 64);
    return m;
}

// Returns the storage pointer along with the copy, since a changing method needs it again for
// WriteThis. On null, m has not been loaded, so callers test the result before they use m.
uint8_t *ReadThis(VNContext *pContext, VNObject *pThis, K4DFloatMatrix &m)
{
    uint8_t *pData = ClassLib::GetThisStructure(pContext, pThis, c_wszClass, 64);
    if (pData != nullptr)
        m = MatrixOf(pData);
    return pData;
}

// pData must be the pointer ReadThis gave for this same pThis; all 64 bytes are replaced at once.
VNObject *WriteThis(VNObject *pThis, uint8_t *pData, const K4DFloatMatrix &m)
{
    std::memcpy(pData, m.m, 64);
    return ClassLib::ReturnThis(pThis);
}

// An exception that is already pending is kept, so a more exact message from an earlier step is
// not replaced by this general one.
void RaiseConstructorArgument(VNContext *pContext)
{
    if (!pContext->HasException())
        pContext->ThrowException(L"Matrix4D 構造体情報の引数が不正です");
}

// The 3x3 block and the translation column from a Matrix3D and a Vector3D;
// the fourth row stays zero.  Both are checked before this gets storage.
VNObject *ConstructBlock(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    if (!ClassLib::CheckConstructedStructure(pContext, pThis, c_wszClass))
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    const uint8_t *pBlock = ClassLib::FindStructureArgument(args, 0, 36);
    const uint8_t *pOffset = ClassLib::FindStructureArgument(args, 1, 12);
    if (pBlock == nullptr || pOffset == nullptr)
    {
        RaiseConstructorArgument(pContext);
        return nullptr;
    }
    // The floats are taken out before ConstructStructure runs, so the argument pointers need not
    // stay valid across that call.
    float b[9], v[3];
    std::memcpy(b, pBlock, 36);
    std::memcpy(v, pOffset, 12);
    uint8_t *pData = ClassLib::ConstructStructure(pContext, pThis, c_wszClass);
    if (pData == nullptr)
        return nullptr;
    // Nothing below assigns row 3, so its values are the ones a new K4DFloatMatrix starts with.
    K4DFloatMatrix m;
    for (int i = 0; i < 3; i++)
    {
        // The block is packed by threes, the matrix by fours: for i = 1, j = 2 the float b[5] goes
        // to m[1][2], and v[1] then fills m[1][3].
        for (int j = 0; j < 3; j++)
            m.m[i][j] = b[3 * i + j];
        m.m[i][3] = v[i];
    }
    std::memcpy(pData, m.m, 64);
    return nullptr;
}

// The four vectors become the rows; this has its storage first, and the
// rows before a bad vector stay written.
VNObject *ConstructRows(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    uint8_t *pData = ClassLib::ConstructStructure(pContext, pThis, c_wszClass);
    if (pData == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    // With a bad third vector the loop stops at i = 2: bytes 0 to 31 hold the first two rows, and
    // the exception is raised before anything is copied to byte 32 or beyond.
    for (uint32_t i = 0; i < 4; i++)
    {
        const uint8_t *pRow = ClassLib::FindStructureArgument(args, i, 16);
        if (pRow == nullptr)
        {
            RaiseConstructorArgument(pContext);
            return nullptr;
        }
        // memmove allows the source and the target to overlap, which memcpy does not. Row i starts
        // at byte 16 * i, so row 2 fills bytes 32 to 47.
        std::memmove(pData + 16 * i, pRow, 16);
    }
    return nullptr;
}

// Takes the steps in the order of ConstructBlock: this is checked, the vector is copied out, and
// only then is storage asked for. The four floats become the four factors of Scaling, the last one
// included.
VNObject *ConstructDiagonal(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    if (!ClassLib::CheckConstructedStructure(pContext, pThis, c_wszClass))
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    const uint8_t *pVector = ClassLib::FindStructureArgument(args, 0, 16);
    if (pVector == nullptr)
    {
        RaiseConstructorArgument(pContext);
        return nullptr;
    }
    float v[4];
    std::memcpy(v, pVector, 16);
    uint8_t *pData = ClassLib::ConstructStructure(pContext, pThis, c_wszClass);
    if (pData == nullptr)
        return nullptr;
    K4DFloatMatrix m;
    m.Scaling(v[0], v[1], v[2], v[3]);
    std::memcpy(pData, m.m, 64);
    return nullptr;
}

// The upper-left block into the Matrix3D argument (returned) or, when there
// is none of 36 bytes, into a new one.
VNObject *GetMatrix3D(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    K4DFloatMatrix m;
    if (ReadThis(pContext, pThis, m) == nullptr)
        return nullptr;
    // Packs the block tightly by threes, so that both ways out below can copy the same 36 bytes; i
    // = 5 takes m[1][2].
    float b[9];
    for (int i = 0; i < 9; i++)
        b[i] = m.m[i / 3][i % 3];
    VNContext::KArgList args(ppArguments, nArguments);
    // An argument of another size is handled like a missing one: no error is raised and the caller
    // gets a new object. When the argument fits, it is overwritten and is itself the result.
    if (uint8_t *pBlock = ClassLib::FindStructureArgument(args, 0, 36))
    {
        std::memcpy(pBlock, b, 36);
        return ClassLib::ReturnThis(args.GetAt(0));
    }
    return ClassLib::NewStructureValue(pContext, L"Matrix3D", b, 36);
}

// Since the local matrix starts as a full copy of this, the fourth row and the fourth column are
// written back as they were.
VNObject *SetMatrix3D(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    K4DFloatMatrix m;
    float b[9];
    uint8_t *pData = ReadThis(pContext, pThis, m);
    VNContext::KArgList args(ppArguments, nArguments);
    // The test of pData comes first, so the argument is not read when this has no storage. If
    // reading the floats fails, WriteThis is not reached and the matrix keeps its old values.
    if (pData == nullptr || !ClassLib::ReadArgumentFloats(pContext, args, 0, 9, c_wszClass, L"setMatrix3D", b))
        return nullptr;
    for (int i = 0; i < 9; i++)
        m.m[i / 3][i % 3] = b[i];
    return WriteThis(pThis, pData, m);
}

// The translation is not contiguous in storage: it is floats 3, 7 and 11 of the sixteen, so it is
// gathered into v before it can be copied out as 12 bytes.
VNObject *GetTranslation(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    K4DFloatMatrix m;
    if (ReadThis(pContext, pThis, m) == nullptr)
        return nullptr;
    const float v[3] = {m.m[0][3], m.m[1][3], m.m[2][3]};
    VNContext::KArgList args(ppArguments, nArguments);
    if (uint8_t *pVector = ClassLib::FindStructureArgument(args, 0, 12))
    {
        std::memcpy(pVector, v, 12);
        return ClassLib::ReturnThis(args.GetAt(0));
    }
    return ClassLib::NewStructureValue(pContext, L"Vector3D", v, 12);
}

// Changes floats 3, 7 and 11 only; m[3][3], float 15, keeps its value.
VNObject *SetTranslation(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    K4DFloatMatrix m;
    float v[3];
    uint8_t *pData = ReadThis(pContext, pThis, m);
    VNContext::KArgList args(ppArguments, nArguments);
    if (pData == nullptr || !ClassLib::ReadArgumentFloats(pContext, args, 0, 3, c_wszClass, L"setTranslation", v))
        return nullptr;
    for (int i = 0; i < 3; i++)
        m.m[i][3] = v[i];
    return WriteThis(pThis, pData, m);
}

VNObject *MulMatrix(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    K4DFloatMatrix m;
    uint8_t *pData = ReadThis(pContext, pThis, m);
    VNContext::KArgList args(ppArguments, nArguments);
    // The argument is looked up only when this has storage; otherwise pOther is null and one test
    // covers both failures.
    const uint8_t *pOther =
        pData != nullptr ? ClassLib::GetStructureArgument(pContext, args, 0, 64, c_wszClass, L"mul") : nullptr;
    if (pOther == nullptr)
        return nullptr;
    // Both operands are copies and the storage is written afterwards, so a matrix may be
    // multiplied by itself.
    m.Multiply(MatrixOf(pOther));
    return WriteThis(pThis, pData, m);
}

// Leaves this unchanged and returns a new vector, which is why its row in the table carries kConst
// while the other two forms of mul do not.
VNObject *MulVector(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    K4DFloatMatrix m;
    float v[4];
    VNContext::KArgList args(ppArguments, nArguments);
    if (ReadThis(pContext, pThis, m) == nullptr ||
        !ClassLib::ReadArgumentFloats(pContext, args, 0, 4, c_wszClass, L"mul", v))
        return nullptr;
    K3DFloatVector4 r;
    m.TransformVector(r, K3DFloatVector4(v[0], v[1], v[2], v[3]));
    // Copies 16 bytes starting at x, which relies on the four floats of K3DFloatVector4 lying one
    // after another with x first.
    return ClassLib::NewStructureValue(pContext, L"Vector3D4", &r.x, 16);
}

VNObject *Scale(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    K4DFloatMatrix m;
    uint8_t *pData = ReadThis(pContext, pThis, m);
    if (pData == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    // The default handed to GetNumberAt is 0.0, so a factor that is not given counts as 0 and not
    // as 1. The numbers are narrowed to float before the engine sees them.
    m.Scale((float)args.GetNumberAt(0, 0.0), (float)args.GetNumberAt(1, 0.0), (float)args.GetNumberAt(2, 0.0));
    return WriteThis(pThis, pData, m);
}

// Each row's fourth element gains the row times (x, y, z), the sum formed
// in double and rounded to float before the addition.
VNObject *Translate(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    K4DFloatMatrix m;
    uint8_t *pData = ReadThis(pContext, pThis, m);
    if (pData == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    // Each number is rounded to float and then widened again, so the products in double use the
    // float's value: 0.1 takes part as about 0.10000000149.
    const double x = (float)args.GetNumberAt(0, 0.0), y = (float)args.GetNumberAt(1, 0.0),
                 z = (float)args.GetNumberAt(2, 0.0);
    // All four rows take part. For (2, 3, 4) the row (1, 0, 0, 5) gains 1 * 2 and ends in 7, while
    // a last row of (0, 0, 0, 1) gains 0 and keeps its 1.
    for (auto &row : m.m)
        row[3] += (float)(row[0] * x + row[1] * y + row[2] * z);
    return WriteThis(pThis, pData, m);
}

VNObject *Transpose(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    K4DFloatMatrix m;
    uint8_t *pData = ReadThis(pContext, pThis, m);
    return pData != nullptr ? WriteThis(pThis, pData, m.Transpose()) : nullptr;
}

// The local copy is both source and target of InverseOf, and whatever it holds afterwards is what
// gets stored.
VNObject *Inverse(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    K4DFloatMatrix m;
    uint8_t *pData = ReadThis(pContext, pThis, m);
    if (pData == nullptr)
        return nullptr;
    m.InverseOf(m);
    return WriteThis(pThis, pData, m);
}

VNObject *Determinant(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    K4DFloatMatrix m;
    return ReadThis(pContext, pThis, m) != nullptr ? pContext->NewNumber(m.Determinant()) : nullptr;
}

using M4 = ClassLib::FloatNatives<c_shape>;

// One field named m of sixteen floats, 64 bytes in all; the row with the null name ends the table
// and must stay last.
const Field s_aFields[] = {{L"m", VNContext::classFloat, 16, false, 0}, {nullptr, 0, 0, false, 0}};

// The sixteen-number text keeps its closing comma, as scripts' tools show
// it.
const MemberRow s_aMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr,
           L"double m11, double m12, double m13, double m14,double m21, double m22, double m23, double m24,"
           L"double m31, double m32, double m33, double m34,double m41, double m42, double m43, double m44,",
           &VNFieldStructureClass::InitNumbers<c_wszClass>, 0),
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"Matrix3D m, Vector3D v", &ConstructBlock, 0),
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"Vector3D4 v0, Vector3D4 v1, Vector3D4 v2, Vector3D4 v3",
           &ConstructRows, 0),
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"Vector3D4 v", &ConstructDiagonal, 0),
    Member(ClassLib::memberMethod, L"equals", L"boolean", L"Matrix4D m", &M4::Equals, kConst),
    Member(ClassLib::memberMethod, L"clone", L"Matrix4D", L"", &M4::Clone, kConst),
    Member(ClassLib::memberMethod, L"copy", L"Matrix4D", L"Matrix4D m", &M4::Copy, 0),
    Member(ClassLib::memberMethod, L"getMatrix3D", L"Matrix3D", L"Matrix3D m = null", &GetMatrix3D, kConst),
    Member(ClassLib::memberMethod, L"setMatrix3D", L"Matrix4D", L"Matrix3D m", &SetMatrix3D, 0),
    Member(ClassLib::memberMethod, L"getTranslation", L"Vector3D", L"Vector3D v = null", &GetTranslation, kConst),
    Member(ClassLib::memberMethod, L"setTranslation", L"Matrix4D", L"Vector3D v", &SetTranslation, 0),
    Member(ClassLib::memberMethod, L"add", L"Matrix4D", L"Matrix4D m", &M4::Add, 0),
    Member(ClassLib::memberMethod, L"sub", L"Matrix4D", L"Matrix4D m", &M4::Sub, 0),
    Member(ClassLib::memberMethod, L"mul", L"Matrix4D", L"Matrix4D m", &MulMatrix, 0),
    Member(ClassLib::memberMethod, L"mul", L"Vector3D4", L"Vector3D4 v", &MulVector, kConst),
    Member(ClassLib::memberMethod, L"mul", L"Matrix4D", L"double s", &M4::Mul, 0),
    Member(ClassLib::memberMethod, L"scale", L"Matrix4D", L"double x, double y, double z", &Scale, 0),
    Member(ClassLib::memberMethod, L"translate", L"Matrix4D", L"double x, double y, double z", &Translate, 0),
    Member(ClassLib::memberMethod, L"transpose", L"Matrix4D", L"", &Transpose, 0),
    Member(ClassLib::memberMethod, L"inverse", L"Matrix4D", L"", &Inverse, 0),
    Member(ClassLib::memberMethod, L"determinant", L"double", L"", &Determinant, kConst),
    MembersEnd()};

} // namespace

// Hands over pointers to static tables, which exist for the whole run of the program. The caller
// receives the new class object.
VNClass *MakeMatrix4DClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNFieldStructureClass(pMetaclass, c_wszClass, s_aFields, s_aMembers);
}

} // namespace Velnor
