// What every class of the class library shares: the check of this in a
// native, the error texts of natives, the wrapping of engine results into
// native objects (found by script class name, owning or not), the member
// declarations of a class from one table, and the conversions between the
// engine's rectangles and vectors and the script structures.
#pragma once

#include "codec/kgl_rect.h"
#include "common/kovara/ksys_object.h"
#include "threed/math/k3d_vector.h"
#include "velnor/vn_class.h"
#include "velnor/vn_native_object.h"

#include <cstdint>

namespace KovaraGL {
class KGLSprite;
} // namespace KovaraGL

namespace Velnor {

class VNContext;

namespace ClassLib {

// The check of this: this (not dereferenced) as a native object, its engine
// object (an owning holder unwrapped) cast to T.  At any failed step raises
// "this が <class> ではありません" (unless an exception is pending) and gives
// null.
template <class T> T *GetThisObject(VNContext *pContext, VNObject *pThis, const wchar_t *pwszClassName)
{
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pThis);
    T *pObject = pNative != nullptr ? KSystem::TypedCast<T>(pNative->GetObject()) : nullptr;
    if (pObject == nullptr)
        VNNativeObject::RaiseThisMismatch(pContext, pwszClassName);
    return pObject;
}

// "<class>.<method> の引数が <type> ではありません".
void RaiseArgumentMismatch(VNContext *pContext, const wchar_t *pwszClassName, const wchar_t *pwszMethod,
                           const wchar_t *pwszType);
// "<class>.<method> の引数が null です".
void RaiseArgumentNull(VNContext *pContext, const wchar_t *pwszClassName, const wchar_t *pwszMethod);

// Engine results ------------------------------------------------------------

// A new native object of the named class holding the engine object without
// owning it; null for a null object or when the class is not found.
VNObject *WrapObject(VNContext *pContext, const wchar_t *pwszClassName, KSystem::KObject *pObject);
// The same owning the object through a new smart holder; when no wrapper can
// be made the object, handed over, is deleted.
VNObject *WrapOwnedObject(VNContext *pContext, const wchar_t *pwszClassName, KSystem::KObject *pObject);
// A sprite, of the script class its own class names (Sprite when the
// machine has no class of that name).
VNObject *WrapSprite(VNContext *pContext, KovaraGL::KGLSprite *pSprite, bool bOwned);

// Member declarations ---------------------------------------------------------

enum MemberKind : int
{
    memberEnd = 0,
    // "<init>" overloads, methods without result and methods with one.
    memberConstructor,
    memberProcedure,
    memberMethod,
    // Static functions of the class.
    memberStatic,
    // Constants (attribute flags 0x400).
    memberInteger,
    memberNumber,
    memberString,
    // Instance members of a record template (attribute word 0): an
    // integer, a text, a new value of the class m_pwszText names, a
    // Boolean (m_nValue non-zero: true), or a Number (m_rValue).
    memberField,
    memberTextField,
    memberObjectField,
    memberBooleanField,
    memberNumberField,
};

// One declaration; a table ends with a row of kind memberEnd.
struct MemberRow
{
    int m_nKind;
    const wchar_t *m_pwszName;
    const wchar_t *m_pwszReturnType;
    const wchar_t *m_pwszParameters;
    VNNativeMethod m_pfnNative;
    // VNFunctionPrototype::flag... (32: the method does not change this).
    uint32_t m_nFlags;
    // Constants: the integer, the number or the text.
    int64_t m_nValue;
    double m_rValue;
    const wchar_t *m_pwszText;
};

// The attribute word of the class library's constants.
constexpr uint32_t kConstantAttributes = 0x400;

// Declares the rows in order on the class.  A row whose parameter text does
// not parse is left out, unreported.
void DefineMemberRows(VNContext *pContext, VNClass *pClass, const MemberRow *pRows);
// Defines the nested class (taken over) and makes it the member of the
// name of the outer class.
void DefineNestedClass(VNContext *pContext, VNClass *pOuter, const wchar_t *pwszName, VNClass *pNested);
// A fresh native object of the class holding nothing becomes the class's
// template (the previous one released).
void MakeNativeTemplate(VNContext *pContext, VNClass *pClass);
// A fresh plain script object of the class, with the instance members of
// the rows in order, becomes the class's template.
void MakeRecordTemplate(VNContext *pContext, VNClass *pClass, const MemberRow *pRows);

// Members of script objects by name -------------------------------------------
//
// Each reader gives back what it read and leaves nothing pending.

// True, with the value, when the member is there and converts to an integer.
bool ReadIntegerMember(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName, int64_t *pnValue);
// True, with the value, when the member is there and converts to a number.
bool ReadNumberMember(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName, double *prValue);
// True, with the text, when the member is there and converts to a text.
bool ReadTextMember(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName, KSystem::KString &strText);
// The member dereferenced, its count kept by the holder; null when missing.
VNObject *GetMemberObject(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName, VNObjectHolder &held);
// Reads an integer member into a 32-bit field: the low 32 bits of the
// member, or the field unchanged when it is missing or does not convert.
template <class T> void ReadField(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName, T &field)
{
    int64_t nValue = 0;
    if (ReadIntegerMember(pContext, pObject, pwszName, &nValue))
        field = (T)nValue;
}

// Conversions -----------------------------------------------------------------

// A script Rect's x, y, w, h.
struct ScriptRect
{
    int32_t x;
    int32_t y;
    int32_t w;
    int32_t h;
};

// Left x, top y, right x + w - 1, bottom y + h - 1.
KovaraGL::KGLRect EngineRectOf(const ScriptRect &rect);
// x left, y top, w right - left + 1, h bottom - top + 1.
ScriptRect ScriptRectOf(const KovaraGL::KGLRect &rect);
// The smaller left and top and the larger right and bottom of the two.
KovaraGL::KGLRect UnionOf(const KovaraGL::KGLRect &a, const KovaraGL::KGLRect &b);

inline K2DVector VectorOf(double x, double y)
{
    return K2DVector(x, y);
}
inline K2DVector VectorOf(const double *pxy)
{
    return K2DVector(pxy[0], pxy[1]);
}
inline K2DVector VectorOf(float x, float y)
{
    return K2DVector((double)x, (double)y);
}
inline K2DVector ZeroVector()
{
    return K2DVector();
}

} // namespace ClassLib
} // namespace Velnor
