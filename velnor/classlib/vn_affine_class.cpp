/*
 * Binds the script structure Affine to KGLAffine. Each native copies the six floats out of the
 * script object into a local KGLAffine, computes there, and, if it changes the object, writes all
 * six back, so no native keeps state between calls. Points map as x' = a11*x + a12*y + a13 and y'
 * = a21*x + a22*y + a23. The field and member tables near the end drive the class object that
 * MakeAffineClass builds, and refused arguments raise a script error and return null without
 * touching the object.
 */
#include "velnor/classlib/vn_affine_class.h"

#include "codec/kgl_affine.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/classlib/vn_structure_classes.h"
#include "velnor/vn_context.h"

#include <cmath>
#include <cstring>

namespace Velnor {

namespace {

using ClassLib::Member;
using ClassLib::MemberRow;
using ClassLib::MembersEnd;
using Field = VNFieldStructureClass::Field;

// Marks the members whose natives only read this; those that call WriteThis carry 0 in the table.
constexpr uint32_t kConst = ClassLib::kConstMethod;
const wchar_t c_wszClass[] = L"Affine";
const wchar_t c_wszNullPointer[] = L"NullPointerException";

// The floats run column by column: a11, a21, a12, a22, a13, a23. ReadThis, WriteThis and s_aFields
// must keep this one order, or a read followed by a write would swap elements. InverseOf also uses
// it on its argument, so pThis here is whichever Affine is to be read.
KovaraGL::KGLAffine ReadThis(VNContext *pContext, VNObject *pThis)
{
    float a[6];
    ClassLib::ReadAffine(pContext, pThis, a);
    return KovaraGL::KGLAffine{a[0], a[1], a[2], a[3], a[4], a[5]};
}

void WriteThis(VNContext *pContext, VNObject *pThis, const KovaraGL::KGLAffine &af)
{
    const float a[6] = {af.a11, af.a21, af.a12, af.a22, af.a13, af.a23};
    ClassLib::WriteAffine(pContext, pThis, a);
}

// Gives the script a fresh Vector2D holding copies of x and y, so changing the result of
// getPosition does not move the transform.
VNObject *NewVector(VNContext *pContext, float x, float y)
{
    VNObject *pValue = pContext->NewInstanceByName(L"Vector2D");
    const float xy[2] = {x, y};
    ClassLib::WriteVector2D(pContext, pValue, xy);
    return pValue;
}

// Sums in double and rounds to float once at the end. With a11 = a22 = 2, a12 = a21 = 0, a13 = 10
// and a23 = 5, the vector (3, 4) gives (2*3 + 10, 2*4 + 5) = (16, 13).
VNObject *TransformVector(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    float v[2];
    // The argument count is tested first, so ppArguments is not indexed when the call passes
    // nothing; that case ends in the same exception as an unreadable vector.
    if (!ClassLib::ReadVector2D(pContext, nArguments > 0 ? ppArguments[0] : nullptr, v))
    {
        ClassLib::RaiseMethodText(pContext, c_wszClass, L"transformVector", L"引数が null です", c_wszNullPointer);
        return nullptr;
    }
    const KovaraGL::KGLAffine a = ReadThis(pContext, pThis);
    const double x = v[0], y = v[1];
    return NewVector(pContext, (float)((double)a.a11 * x + (double)a.a12 * y + (double)a.a13),
                     (float)((double)a.a21 * x + (double)a.a22 * y + (double)a.a23));
}

VNObject *TransformVectors(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    const int32_t nCount = args.GetIntegerAt(2, 0);
    // A count below 0 transforms nothing; the byte need is formed in 64 bits
    // so that no count wraps it below what the pointers hold.
    const uint64_t nNeed = nCount > 0 ? 8 * (uint64_t)nCount : 0;
    // A point takes two floats, 8 bytes. The largest count that passes is 536870911, needing
    // 4294967288 bytes; 536870912 needs 4294967296, which a cast to 32 bits would turn into 0, so
    // it is refused before the cast.
    float *pDst = nNeed <= 0xFFFFFFFFu ? static_cast<float *>(args.GetTypedPointerAt(0, (uint32_t)nNeed)) : nullptr;
    const float *pSrc =
        nNeed <= 0xFFFFFFFFu ? static_cast<const float *>(args.GetTypedPointerAt(1, (uint32_t)nNeed)) : nullptr;
    // Both pointers must resolve even when the count is 0 or less, so such a call with a bad
    // pointer still raises the error.
    if (pDst == nullptr || pSrc == nullptr)
    {
        ClassLib::RaiseMethodText(pContext, c_wszClass, L"transformVectors", L"引数が不正です", nullptr);
        return nullptr;
    }
    if (nCount > 0)
        ReadThis(pContext, pThis).TransformPoints(pDst, pSrc, (uint32_t)nCount);
    return nullptr;
}

// Stores the inverse of the argument in this. The source is copied first and the result built in a
// local, so an object may be given its own inverse. For a11 = 2, a22 = 4, a13 = 6, a23 = 8 and the
// rest 0, det is 8 and g 0.125, giving a11 = 0.5, a22 = 0.25, a13 = -3 and a23 = -2.
VNObject *InverseOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    VNObject *pSource = args.GetObjectAt(0);
    if (pSource == nullptr)
    {
        ClassLib::RaiseMethodText(pContext, c_wszClass, L"inverseOf", L"引数が null です", c_wszNullPointer);
        return nullptr;
    }
    const KovaraGL::KGLAffine af = ReadThis(pContext, pSource);
    const float det = af.a11 * af.a22 - af.a12 * af.a21;
    // A (nearly) singular source multiplies by its determinant instead of
    // dividing, so the result stays finite.
    const float g = ((double)det > 1e-8 || (double)det < -1e-8) ? 1.0f / det : det;
    KovaraGL::KGLAffine r;
    r.a11 = af.a22 * g;
    r.a21 = -af.a21 * g;
    r.a12 = -af.a12 * g;
    r.a22 = af.a11 * g;
    // The translation uses the already inverted linear part in r, so these two lines must follow
    // the four above.
    r.a13 = -(r.a11 * af.a13 + r.a12 * af.a23);
    r.a23 = -(r.a21 * af.a13 + r.a22 * af.a23);
    WriteThis(pContext, pThis, r);
    return nullptr;
}

// Each argument must supply 24 bytes, six floats, which is room for three x, y pairs. The
// destination comes first, both in the script call and in the engine call.
VNObject *MappingOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    const uint8_t *pDst = ClassLib::FindStructureArgument(args, 0, 24);
    const uint8_t *pSrc = ClassLib::FindStructureArgument(args, 1, 24);
    if (pDst == nullptr || pSrc == nullptr)
    {
        ClassLib::RaiseMethodText(pContext, c_wszClass, L"mappingOf", L"引数が不正です", c_wszNullPointer);
        return nullptr;
    }
    float d[6], s[6];
    std::memcpy(d, pDst, 24);
    std::memcpy(s, pSrc, 24);
    KovaraGL::KGLAffine r;
    r.MappingOf(d, s);
    WriteThis(pContext, pThis, r);
    return nullptr;
}

VNObject *GetPosition(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    const KovaraGL::KGLAffine a = ReadThis(pContext, pThis);
    return NewVector(pContext, a.a13, a.a23);
}

// Reads the whole transform before changing two elements, so the linear part survives the write
// back. A missing coordinate counts as 0.
VNObject *SetPosition(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KovaraGL::KGLAffine a = ReadThis(pContext, pThis);
    a.a13 = (float)args.GetNumberAt(0, 0.0);
    a.a23 = (float)args.GetNumberAt(1, 0.0);
    WriteThis(pContext, pThis, a);
    return nullptr;
}

// True when any element of the linear part differs from the identity by more than 1e-5. A plain
// scale by 2 therefore also gives true, while a translation alone gives false.
VNObject *IsRotation(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    const KovaraGL::KGLAffine a = ReadThis(pContext, pThis);
    return pContext->NewBoolean(std::fabs((double)a.a22 - 1) > 1e-5 || std::fabs((double)a.a11 - 1) > 1e-5 ||
                                std::fabs((double)a.a21) > 1e-5 || std::fabs((double)a.a12) > 1e-5);
}

// Replaces the linear part with a rotation by rad radians, discarding earlier scale or skew and
// keeping a13 and a23. For a quarter turn c is about 0 and s is 1, so (1, 0) maps to (0, 1) before
// translation. Without an argument the angle is 0 and the linear part becomes the identity.
VNObject *SetRotation(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    const double rad = args.GetNumberAt(0, 0.0);
    const float c = (float)std::cos(rad), s = (float)std::sin(rad);
    KovaraGL::KGLAffine a = ReadThis(pContext, pThis);
    a.a11 = c;
    a.a21 = s;
    a.a12 = -s;
    a.a22 = c;
    WriteThis(pContext, pThis, a);
    return nullptr;
}

// The identity is the default image.
const Field s_aFields[] = {{L"a11", VNContext::classFloat, 0, true, 1.0},
                           {L"a21", VNContext::classFloat, 0, true, 0},
                           {L"a12", VNContext::classFloat, 0, true, 0},
                           {L"a22", VNContext::classFloat, 0, true, 1.0},
                           {L"a13", VNContext::classFloat, 0, true, 0},
                           {L"a23", VNContext::classFloat, 0, true, 0},
                           {nullptr, 0, 0, false, 0}};

// The parameter text must agree with the argument positions the natives read, and MembersEnd has
// to stay last because the table is passed without a length.
const MemberRow s_aMembers[] = {
    Member(ClassLib::memberMethod, L"transformVector", L"Vector2D", L"Vector2D v", &TransformVector, kConst),
    Member(ClassLib::memberProcedure, L"transformVectors", nullptr, L"Vector2D vDst, Vector2D vSrc, int count",
           &TransformVectors, kConst),
    Member(ClassLib::memberProcedure, L"inverseOf", nullptr, L"Affine af", &InverseOf, 0),
    Member(ClassLib::memberProcedure, L"mappingOf", nullptr, L"Vector2D vDst, Vector2D vSrc", &MappingOf, 0),
    Member(ClassLib::memberMethod, L"getPosition", L"Vector2D", L"", &GetPosition, kConst),
    Member(ClassLib::memberProcedure, L"setPosition", nullptr, L"double x, double y", &SetPosition, 0),
    Member(ClassLib::memberMethod, L"isRotation", L"boolean", L"", &IsRotation, kConst),
    Member(ClassLib::memberProcedure, L"setRotation", nullptr, L"double rad", &SetRotation, 0),
    MembersEnd()};

} // namespace

// The name and both tables have static storage, so they stay valid for as long as the class object
// may refer to them.
VNClass *MakeAffineClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNFieldStructureClass(pMetaclass, c_wszClass, s_aFields, s_aMembers);
}

} // namespace Velnor
