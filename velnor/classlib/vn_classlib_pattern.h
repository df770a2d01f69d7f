// What every class of the class library shares: the check of this in a
// native, the error texts of natives, the wrapping of engine results into
// native objects (found by script class name, owning or not), the member
// declarations of a class from one table, and the conversions between the
// engine's rectangles and vectors and the script structures.
#pragma once

#include "codec/kgl_rect.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "common/kovara/ksys_object.h"
#include "threed/math/k3d_vector.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"

#include <cstdint>

namespace KovaraGL {
class KGLSprite;
} // namespace KovaraGL

namespace KSystem {
class KFileInterface;
} // namespace KSystem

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

// "<class>.<method> の引数が null です" as a NullPointerException (unless an
// exception is pending).
void RaiseNullPointerArgument(VNContext *pContext, const wchar_t *pwszClassName, const wchar_t *pwszMethod);

// "<class>.<method> 関数の引数が不正です", the bad structure argument of a
// structure method.
void RaiseStructureArgument(VNContext *pContext, const wchar_t *pwszClassName, const wchar_t *pwszMethod);
// "<class>.<method> <tail>" with the named exception class (null:
// Exception), for the texts that have no "の" ("引数が null です",
// "引数が不正です").
void RaiseMethodText(VNContext *pContext, const wchar_t *pwszClassName, const wchar_t *pwszMethod,
                     const wchar_t *pwszTail, const wchar_t *pwszExceptionClass);

// Structure classes -----------------------------------------------------------
//
// A structure value is a typed pointer of kind 9 over the engine structure's
// own bytes; the natives read and write those bytes in place, copying them
// into and out of the engine types with memcpy.

// The check of a constructor's this: a structured pointer (else "<class>
// 構築関数の this が Structure ではありません") of a structure class (else
// "構造体情報がありません").  This then gets a buffer of its own holding one
// structure from the class's default image; its bytes are returned, and the
// class's size through pnSize when given.  Null after raising.
uint8_t *ConstructStructure(VNContext *pContext, VNObject *pThis, const wchar_t *pwszClassName,
                            uint32_t *pnSize = nullptr);
// The same checks without touching this's storage: true when a constructor
// may go on (for the forms that check their arguments first).
bool CheckConstructedStructure(VNContext *pContext, VNObject *pThis, const wchar_t *pwszClassName);
// The check of a method's this: a structured pointer (else "this が <class>
// ではありません") with at least nSize bytes behind it (else "<class> の this
// ポインタが有効ではありません").  Null after raising.
uint8_t *GetThisStructure(VNContext *pContext, VNObject *pThis, const wchar_t *pwszClassName, uint32_t nSize);
// A structure argument in place: the bytes of a typed pointer of any kind
// with at least nSize bytes behind it, else null; raises nothing.
uint8_t *FindStructureArgument(const VNContext::KArgList &args, uint32_t nIndex, uint32_t nSize);
// The same, raising the method's structure-argument text when it fails.
uint8_t *GetStructureArgument(VNContext *pContext, const VNContext::KArgList &args, uint32_t nIndex, uint32_t nSize,
                              const wchar_t *pwszClassName, const wchar_t *pwszMethod);
// A new value of the named structure class (storage of its own, count 1)
// whose first nSize bytes are copied from pData; null after raising.
VNObject *NewStructureValue(VNContext *pContext, const wchar_t *pwszClassName, const void *pData, uint32_t nSize);
// This, dereferenced, with a new reference: the result of the methods that
// change this and return it.
VNObject *ReturnThis(VNObject *pThis);

// Structures of single-precision numbers -------------------------------------
//
// The vectors, the quaternion and the matrices share their copies, sums,
// scalings and comparisons; a shape names the class (for the texts) and its
// number of floats (at most 16).

struct FloatShape
{
    const wchar_t *m_pwszName;
    uint32_t m_nCount;
};

// This's floats into pValues; its bytes, or null after raising.
uint8_t *ReadThisFloats(VNContext *pContext, VNObject *pThis, const FloatShape &shape, float *pValues);
// Structure argument nIndex of at least nFloats floats into pValues; false
// after raising the method's text.
bool ReadArgumentFloats(VNContext *pContext, const VNContext::KArgList &args, uint32_t nIndex, uint32_t nFloats,
                        const wchar_t *pwszClassName, const wchar_t *pwszMethod, float *pValues);
// The floats written back into this; this with a new reference.
VNObject *WriteThisFloats(VNObject *pThis, uint8_t *pData, const FloatShape &shape, const float *pValues);

enum FloatOperation : int
{
    floatCopy,
    floatAdd,
    floatSub,
    floatMul,
    floatDiv,
};

// this = the argument, this + it or this - it, elementwise (texts "copy",
// "add", "sub").
VNObject *CombineFloats(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments,
                        const FloatShape &shape, FloatOperation op);
// Every element multiplied or divided by the first argument as a float.
VNObject *ScaleFloats(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments,
                      const FloatShape &shape, FloatOperation op);
// A new value of the class with this's floats.
VNObject *CloneFloats(VNContext *pContext, VNObject *pThis, const FloatShape &shape);
// True when every float equals the argument's (a NaN never does); false for
// a bad this or an argument that is no structure of that size (only the
// this texts raise).
VNObject *EqualFloats(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments,
                      const FloatShape &shape);

// The shared natives of one shape, for member tables.
template <const FloatShape &S> struct FloatNatives
{
    static VNObject *Equals(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
    {
        return EqualFloats(pContext, pThis, ppArguments, nArguments, S);
    }
    static VNObject *Clone(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
    {
        return CloneFloats(pContext, pThis, S);
    }
    static VNObject *Copy(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
    {
        return CombineFloats(pContext, pThis, ppArguments, nArguments, S, floatCopy);
    }
    static VNObject *Add(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
    {
        return CombineFloats(pContext, pThis, ppArguments, nArguments, S, floatAdd);
    }
    static VNObject *Sub(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
    {
        return CombineFloats(pContext, pThis, ppArguments, nArguments, S, floatSub);
    }
    static VNObject *Mul(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
    {
        return ScaleFloats(pContext, pThis, ppArguments, nArguments, S, floatMul);
    }
    static VNObject *Div(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
    {
        return ScaleFloats(pContext, pThis, ppArguments, nArguments, S, floatDiv);
    }
};

// Vector2D and Affine values of any kind --------------------------------------

// A Vector2D from a value: the first 8 bytes of a typed pointer with at least
// 8 bytes behind it; (0, 0) for a typed pointer with fewer; otherwise the
// members "x" and "y" by name (0 when missing).  False for a missing or null
// value (xy then (0, 0)).
bool ReadVector2D(VNContext *pContext, VNObject *pValue, float xy[2]);
// Writes the two floats into a typed pointer with at least 8 bytes behind it
// (one with fewer is left alone), or the members "x" and "y" of any other
// object as numbers.
void WriteVector2D(VNContext *pContext, VNObject *pValue, const float xy[2]);
// The members "a11", "a21", "a12", "a22", "a13", "a23" by name (0 when
// missing), in that storage order.
void ReadAffine(VNContext *pContext, VNObject *pValue, float a[6]);
void WriteAffine(VNContext *pContext, VNObject *pValue, const float a[6]);

// Engine results ------------------------------------------------------------

// A new native object of the named class holding the engine object without
// owning it; null for a null object or when the class is not found.
VNObject *WrapObject(VNContext *pContext, const wchar_t *pwszClassName, KSystem::KObject *pObject);
// The same owning the object through a new smart holder; when no wrapper can
// be made the object, handed over, is deleted.
VNObject *WrapOwnedObject(VNContext *pContext, const wchar_t *pwszClassName, KSystem::KObject *pObject);
// The script class name a sprite's wrapper takes: the name its sprite
// class gives, or Sprite when the machine has no class of that name (its
// group left out, or not built yet).
const wchar_t *SpriteClassName(VNContext *pContext, const wchar_t *pwszClassName);
// A sprite, of the script class SpriteClassName gives for it.
VNObject *WrapSprite(VNContext *pContext, KovaraGL::KGLSprite *pSprite, bool bOwned);

// The file interface a stream argument (InputStream, RandomAccessFile)
// holds, for binary reading and writing: an InputStream's text buffer, whose
// reads end at the end-of-file mark 0x1A, is passed by for the file under
// it once it has given back its read-ahead.  Null for any other argument.
KSystem::KFileInterface *GetBinaryFileArgument(const VNContext::KArgList &args, uint32_t nIndex);

// Argument nIndex when it is there and converts to an integer (all 64 bits),
// else the default.
int64_t IntegerArgument(const VNContext::KArgList &args, uint32_t nIndex, int64_t nDefault);
// A new 64-bit Integer.
VNObject *NewLongValue(VNContext *pContext, int64_t nValue);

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
    // Boolean (m_nValue non-zero: true), a Number (m_rValue), or a null
    // pointer of a class.
    memberField,
    memberTextField,
    memberObjectField,
    memberBooleanField,
    memberNumberField,
    // A null pointer declared of the class m_pwszText names.
    memberNullField,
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

// A constructor, procedure or method row, and the row that ends a table.
constexpr MemberRow Member(int nKind, const wchar_t *pwszName, const wchar_t *pwszReturnType,
                           const wchar_t *pwszParameters, VNNativeMethod pfnNative, uint32_t nFlags)
{
    return MemberRow{nKind, pwszName, pwszReturnType, pwszParameters, pfnNative, nFlags, 0, 0, nullptr};
}
constexpr MemberRow MembersEnd()
{
    return MemberRow{memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr};
}
// The attribute flag of a const method.
constexpr uint32_t kConstMethod = 0x20;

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

// A Rect argument with at least 16 bytes behind it copied into rect (the
// same four words); null, rect untouched, for any other argument.
const KovaraGL::KGLImageRect *CopyRectArgument(const VNContext::KArgList &args, uint32_t nIndex,
                                               KovaraGL::KGLImageRect &rect);
// The members "x", "y", "w" and "h" of any object by name (0 when missing).
KovaraGL::KGLImageRect ReadRectMembers(VNContext *pContext, VNObject *pObject);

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
