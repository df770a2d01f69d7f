/*
 * Builds script structure classes from static tables and supplies the natives behind Point, Size,
 * Rect and Vector2D. Each Make function pairs a field table with a member table; Define settles
 * the base structure, and DefineMembers adds the fields and then the rows that bind the natives.
 * Constructors go through FillFields, which writes the arguments straight into the structure's
 * storage. Methods reach the values either by member name or as a block of raw fields, so field
 * names, field order and native code have to change together. The natives keep no state between
 * calls.
 */
#include "velnor/classlib/vn_structure_classes.h"

#include "velnor/system/vn_number.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"

#include <algorithm>
#include <cmath>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNFieldStructureClass, Velnor::VNStructuredPointerClass)

namespace Velnor {

namespace {

// Named arrays, because a string literal cannot be a template argument; InitIntegers and
// InitNumbers take these as their ClassName.
const wchar_t c_wszPoint[] = L"Point";
const wchar_t c_wszSize[] = L"Size";
const wchar_t c_wszRect[] = L"Rect";
const wchar_t c_wszVector2D[] = L"Vector2D";

using ClassLib::Member;
using ClassLib::MemberRow;
using ClassLib::MembersEnd;
using Field = VNFieldStructureClass::Field;

// Set on the rows whose native leaves this unchanged; those that write to this carry 0.
constexpr uint32_t kConst = ClassLib::kConstMethod;

// The number of 32-bit fields of this's class: the constructors fill them.
uint32_t FieldCount(VNObject *pThis)
{
    // Any step that fails ends in a count of 0, so the filling loop does nothing. The count is the
    // byte size divided by 4: a 16-byte Rect has 4 fields.
    VNStructuredPointer *pStructure =
        pThis != nullptr ? KSystem::TypedCast<VNStructuredPointer>(pThis->Dereference()) : nullptr;
    VNStructuredPointerClass *pClass = pStructure != nullptr ? pStructure->GetStructureClass() : nullptr;
    return pClass != nullptr ? pClass->GetSize() / 4 : 0;
}

// Size and Rect members by name ------------------------------------------------

VNObject *Self(VNObject *pThis)
{
    // Access by name has to reach the object behind a reference, so the named helpers go through
    // here first.
    return pThis != nullptr ? pThis->Dereference() : nullptr;
}

// A null this reads as 0, the same as the default handed to the member lookup, so callers cannot
// tell the two apart.
int32_t IntegerOf(VNContext *pContext, VNObject *pThis, const wchar_t *pwszName)
{
    VNObject *pSelf = Self(pThis);
    return pSelf != nullptr ? (int32_t)pSelf->GetIntegerMember(pContext, pwszName, 0) : 0;
}

void SetIntegers(VNContext *pContext, VNObject *pValue, const wchar_t *pwszFirst, int32_t nFirst,
                 const wchar_t *pwszSecond, int32_t nSecond)
{
    // A null value is skipped quietly; this lets NewPair and NewRect pass on an instance that
    // could not be made without testing it themselves.
    VNObject *pSelf = Self(pValue);
    if (pSelf == nullptr)
        return;
    pSelf->SetIntegerMember(pContext, pwszFirst, nFirst);
    pSelf->SetIntegerMember(pContext, pwszSecond, nSecond);
}

// Serves both Size and Rect, since it looks up only w and h. Both must be 0: 0 by 5 is not empty,
// and a Rect's position does not matter. A null this reads as 0 and 0 and so counts as empty.
VNObject *SizeIsEmpty(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    return pContext->NewBoolean(IntegerOf(pContext, pThis, L"w") == 0 && IntegerOf(pContext, pThis, L"h") == 0);
}

// A new value made by name through its "<init>", two fields set by name.
VNObject *NewPair(VNContext *pContext, const wchar_t *pwszClass, const wchar_t *pwszFirst, int32_t nFirst,
                  const wchar_t *pwszSecond, int32_t nSecond)
{
    VNObject *pValue = pContext->NewInstanceByName(pwszClass);
    SetIntegers(pContext, pValue, pwszFirst, nFirst, pwszSecond, nSecond);
    return pValue;
}

VNObject *RectGetPosition(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // The coordinates are copied into a fresh Point, so changing the result later does not move
    // the rectangle.
    return NewPair(pContext, L"Point", L"x", IntegerOf(pContext, pThis, L"x"), L"y", IntegerOf(pContext, pThis, L"y"));
}

VNObject *RectGetSize(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    return NewPair(pContext, L"Size", L"w", IntegerOf(pContext, pThis, L"w"), L"h", IntegerOf(pContext, pThis, L"h"));
}

VNObject *RectSetPosition(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    // A missing argument becomes 0 and is still written: setPosition(5) gives x = 5 and y = 0
    // instead of keeping the old y.
    VNContext::KArgList args(ppArguments, nArguments);
    SetIntegers(pContext, pThis, L"x", args.GetIntegerAt(0, 0), L"y", args.GetIntegerAt(1, 0));
    return nullptr;
}

VNObject *RectSetSize(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    SetIntegers(pContext, pThis, L"w", args.GetIntegerAt(0, 0), L"h", args.GetIntegerAt(1, 0));
    return nullptr;
}

VNObject *RectClear(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    SetIntegers(pContext, pThis, L"x", 0, L"y", 0);
    SetIntegers(pContext, pThis, L"w", 0, L"h", 0);
    return nullptr;
}

// Rect in place -----------------------------------------------------------------

// The four fields of a value with at least 16 bytes behind it.
bool ReadRect(VNObject *pValue, ClassLib::ScriptRect &rect)
{
    // The lookup works on an argument list, so the single value is wrapped in a list of one and
    // asked for at index 0.
    VNObject *apValue[] = {pValue};
    VNContext::KArgList value(apValue, 1);
    const void *pData = ClassLib::FindStructureArgument(value, 0, 16);
    if (pData == nullptr)
        return false;
    // Copies x, y, w and h in one block, which relies on s_aRectFields and ScriptRect having the
    // same order. On failure rect stays unset, so callers must test the result before using it.
    std::memcpy(&rect, pData, 16);
    return true;
}

bool ReadRects(VNObject *pThis, VNObject **ppArguments, uint32_t nArguments, ClassLib::ScriptRect &self,
               ClassLib::ScriptRect &other)
{
    // A missing argument is treated like a null one. When this cannot be read the argument is not
    // tried, so after false neither rectangle may be used.
    return ReadRect(pThis, self) && ReadRect(nArguments > 0 ? ppArguments[0] : nullptr, other);
}

VNObject *NewRect(VNContext *pContext, const ClassLib::ScriptRect &rect)
{
    // NewPair sets two fields, so w and h follow in a second step; a null instance passes through
    // both and is returned as null.
    VNObject *pValue = NewPair(pContext, L"Rect", L"x", rect.x, L"y", rect.y);
    SetIntegers(pContext, pValue, L"w", rect.w, L"h", rect.h);
    return pValue;
}

VNObject *RectIsBounds(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    ClassLib::ScriptRect r;
    if (!ReadRect(pThis, r))
        return pContext->NewBoolean(false);
    VNContext::KArgList args(ppArguments, nArguments);
    const int64_t x = args.GetIntegerAt(0, 0), y = args.GetIntegerAt(1, 0);
    // Left and top edges are inside, right and bottom edges outside: x = 10 with w = 5 covers 10
    // to 14. The sums are made in 64 bits because x + w can exceed the 32-bit range. A width or
    // height of 0 or less contains no point.
    return pContext->NewBoolean(r.x <= x && x < (int64_t)r.x + r.w && r.y <= y && y < (int64_t)r.y + r.h);
}

VNObject *RectTest(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    ClassLib::ScriptRect t, r;
    if (!ReadRects(pThis, ppArguments, nArguments, t, r))
        return pContext->NewBoolean(false);
    // Widened first so that the edge sums below cannot overflow 32 bits. Rectangles that merely
    // touch do not overlap: with t.x = 0 and t.w = 10, an r.x of 10 fails rx < tx + t.w.
    const int64_t tx = t.x, ty = t.y, rx = r.x, ry = r.y;
    return pContext->NewBoolean(ry < ty + t.h && ry + r.h - 1 >= ty && rx + r.w - 1 >= tx && rx < tx + t.w);
}

VNObject *RectAnd(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    ClassLib::ScriptRect t, r;
    if (!ReadRects(pThis, ppArguments, nArguments, t, r))
        return nullptr;
    // Right and bottom are the last covered coordinates, hence the - 1; 64 bits keep the sums
    // exact.
    const int64_t tRight = (int64_t)t.x + t.w - 1, tBottom = (int64_t)t.y + t.h - 1;
    const int64_t rRight = (int64_t)r.x + r.w - 1, rBottom = (int64_t)r.y + r.h - 1;
    // Rectangles that do not meet give a new Rect of zeros, whereas null is returned for an
    // operand that cannot be read.
    ClassLib::ScriptRect out{0, 0, 0, 0};
    if (!(rRight < t.x || rBottom < t.y || tBottom < r.y || tRight < r.x))
    {
        out.x = std::max(t.x, r.x);
        out.y = std::max(t.y, r.y);
        // The + 1 turns inclusive edges back into a length: x 0, w 10 (last 9) with x 5, w 10
        // (last 14) gives x = 5 and w = 9 - 5 + 1 = 5.
        out.w = (int32_t)(std::min(tRight, rRight) - out.x + 1);
        out.h = (int32_t)(std::min(tBottom, rBottom) - out.y + 1);
    }
    return NewRect(pContext, out);
}

VNObject *RectOr(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    ClassLib::ScriptRect t, r;
    if (!ReadRects(pThis, ppArguments, nArguments, t, r))
        return nullptr;
    // The smallest rectangle around both, with exclusive right and bottom edges, so no - 1 or + 1
    // is needed. An empty operand still counts by its position: (10, 10, 5, 5) with (0, 0, 0, 0)
    // gives (0, 0, 15, 15).
    ClassLib::ScriptRect out;
    out.x = std::min(t.x, r.x);
    out.y = std::min(t.y, r.y);
    out.w = (int32_t)(std::max((int64_t)t.x + t.w, (int64_t)r.x + r.w) - out.x);
    out.h = (int32_t)(std::max((int64_t)t.y + t.h, (int64_t)r.y + r.h) - out.y);
    return NewRect(pContext, out);
}

VNObject *RectClone(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    ClassLib::ScriptRect t;
    return ReadRect(pThis, t) ? NewRect(pContext, t) : nullptr;
}

VNObject *RectCopy(VNContext *, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNObject *apThis[] = {pThis};
    VNContext::KArgList self(apThis, 1), args(ppArguments, nArguments);
    // Unlike the named setters, this needs the address of this's own storage, since the copy is
    // made in place. If either side has no 16 bytes to offer, nothing is written and null is
    // returned.
    uint8_t *pData = ClassLib::FindStructureArgument(self, 0, 16);
    const uint8_t *pSource = ClassLib::FindStructureArgument(args, 0, 16);
    if (pData == nullptr || pSource == nullptr)
        return nullptr;
    // memmove, because source and target are the same storage when a rectangle is copied onto
    // itself.
    std::memmove(pData, pSource, 16);
    return ClassLib::ReturnThis(pThis);
}

// Vector2D ---------------------------------------------------------------------

// This as a Vector2D (read with the shared conversion), null when it is no
// value at all.
bool ReadThisVector(VNContext *pContext, VNObject *pThis, float xy[2])
{
    return ClassLib::ReadVector2D(pContext, pThis, xy);
}

// The first argument as a Vector2D; false when it is missing or null.
bool ReadArgumentVector(VNContext *pContext, VNObject **ppArguments, uint32_t nArguments, float xy[2])
{
    return ClassLib::ReadVector2D(pContext, nArguments > 0 ? ppArguments[0] : nullptr, xy);
}

VNObject *Vector2DEquals(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    float t[2], v[2];
    if (!ReadThisVector(pContext, pThis, t) || !ReadArgumentVector(pContext, ppArguments, nArguments, v))
        return pContext->NewBoolean(false);
    // The tolerance is absolute and applies to each component. From 1 upward neighbouring floats
    // lie more than 1e-7 apart, so there only equal values pass; it has an effect for smaller
    // ones. A NaN component fails the comparison and gives false.
    const double dx = (double)(v[0] - t[0]), dy = (double)(v[1] - t[1]);
    return pContext->NewBoolean(std::fabs(dx) <= 1e-7 && std::fabs(dy) <= 1e-7);
}

VNObject *Vector2DClone(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    float t[2];
    if (!ReadThisVector(pContext, pThis, t))
        return nullptr;
    // 8 bytes are the two floats of t, in the order of s_aVector2DFields.
    return ClassLib::NewStructureValue(pContext, L"Vector2D", t, 8);
}

// The arithmetic of this with the argument vector: 0 copy, 1 add, 2 sub.
VNObject *Vector2DCombine(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments, int nOp)
{
    // Both operands are read into locals before anything is written, so a vector may be its own
    // argument: (1, 2) added to itself gives (2, 4). If either cannot be read, this stays as it
    // was and null is returned. A copy, too, needs a readable this.
    float t[2], v[2];
    if (!ReadThisVector(pContext, pThis, t) || !ReadArgumentVector(pContext, ppArguments, nArguments, v))
        return nullptr;
    for (int i = 0; i < 2; i++)
        t[i] = nOp == 0 ? v[i] : nOp == 1 ? t[i] + v[i] : t[i] - v[i];
    ClassLib::WriteVector2D(pContext, pThis, t);
    return ClassLib::ReturnThis(pThis);
}

VNObject *Vector2DCopy(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    return Vector2DCombine(pContext, pThis, ppArguments, nArguments, 0);
}

VNObject *Vector2DAdd(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    return Vector2DCombine(pContext, pThis, ppArguments, nArguments, 1);
}

VNObject *Vector2DSub(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    return Vector2DCombine(pContext, pThis, ppArguments, nArguments, 2);
}

VNObject *Vector2DScale(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments, bool bDivide)
{
    float t[2];
    if (!ReadThisVector(pContext, pThis, t))
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    // A missing factor is 0, so mul then turns finite components into zeros. The arithmetic runs
    // in double and is rounded to single precision once per component.
    const double s = args.GetNumberAt(0, 0.0);
    for (float &c : t)
        c = (float)(bDivide ? (double)c / s : (double)c * s);
    ClassLib::WriteVector2D(pContext, pThis, t);
    return ClassLib::ReturnThis(pThis);
}

VNObject *Vector2DMul(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    return Vector2DScale(pContext, pThis, ppArguments, nArguments, false);
}

VNObject *Vector2DDiv(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    return Vector2DScale(pContext, pThis, ppArguments, nArguments, true);
}

VNObject *Vector2DInnerProduct(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                               uint32_t nArguments)
{
    float t[2], v[2];
    if (!ReadThisVector(pContext, pThis, t) || !ReadArgumentVector(pContext, ppArguments, nArguments, v))
        return nullptr;
    // Computed in single precision like the stored fields, then handed over as a number: (1, 2)
    // and (3, 4) give 3 + 8 = 11.
    const float r = t[0] * v[0] + t[1] * v[1];
    return pContext->NewNumber(r);
}

// The sum of squares is formed in single precision and only the root is taken in double: (3, 4)
// gives 25, then 5. Both absolute and normalize use it, so they agree on the length.
float LengthOf(const float t[2])
{
    const float sum = t[0] * t[0] + t[1] * t[1];
    return (float)std::sqrt((double)sum);
}

VNObject *Vector2DAbsolute(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    float t[2];
    if (!ReadThisVector(pContext, pThis, t))
        return nullptr;
    return pContext->NewNumber(LengthOf(t));
}

VNObject *Vector2DNormalize(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    float t[2];
    if (!ReadThisVector(pContext, pThis, t))
        return nullptr;
    const float len = LengthOf(t);
    // A zero vector has no direction: it is left unchanged, and this is still returned. This test
    // also keeps the reciprocal from dividing by zero. For (3, 4) the length is 5, r is 0.2 and
    // the result about (0.6, 0.8).
    if (len > 0)
    {
        const float r = (float)(1.0 / len);
        t[0] *= r;
        t[1] *= r;
        ClassLib::WriteVector2D(pContext, pThis, t);
    }
    return ClassLib::ReturnThis(pThis);
}

// The order of rows is the order in which the fields are added and in which constructor arguments
// are assigned. The row with the null name stops the loop in DefineMembers and must stay last.
const Field s_aPointFields[] = {
    {L"x", VNContext::classInt, 0, false, 0}, {L"y", VNContext::classInt, 0, false, 0}, {nullptr, 0, 0, false, 0}};
const Field s_aSizeFields[] = {
    {L"w", VNContext::classInt, 0, false, 0}, {L"h", VNContext::classInt, 0, false, 0}, {nullptr, 0, 0, false, 0}};
// RectCopy, ReadRect and the constructor depend on exactly these four 32-bit fields in this order;
// a field inserted before or between them would shift what they read and write.
const Field s_aRectFields[] = {{L"x", VNContext::classInt, 0, false, 0},
                               {L"y", VNContext::classInt, 0, false, 0},
                               {L"w", VNContext::classInt, 0, false, 0},
                               {L"h", VNContext::classInt, 0, false, 0},
                               {nullptr, 0, 0, false, 0}};
// Single-precision fields have to be paired with InitNumbers; InitIntegers would store integer bit
// patterns in them.
const Field s_aVector2DFields[] = {
    {L"x", VNContext::classFloat, 0, false, 0}, {L"y", VNContext::classFloat, 0, false, 0}, {nullptr, 0, 0, false, 0}};

const MemberRow s_aPointMembers[] = {Member(ClassLib::memberConstructor, nullptr, nullptr, L"int x, int y",
                                            &VNFieldStructureClass::InitIntegers<c_wszPoint>, 0),
                                     MembersEnd()};
// The constructor's parameters are called x and y, but arguments are matched by position: Size(3,
// 4) sets w = 3 and h = 4.
const MemberRow s_aSizeMembers[] = {Member(ClassLib::memberConstructor, nullptr, nullptr, L"int x, int y",
                                           &VNFieldStructureClass::InitIntegers<c_wszSize>, 0),
                                    Member(ClassLib::memberMethod, L"isEmpty", L"boolean", L"", &SizeIsEmpty, kConst),
                                    MembersEnd()};
// Natives that return no value are procedures with a null return type; the others state theirs.
// The parameter text has to agree with the indexes and types that the native reads from its
// argument list.
const MemberRow s_aRectMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"int x, int y, int w, int h",
           &VNFieldStructureClass::InitIntegers<c_wszRect>, 0),
    Member(ClassLib::memberMethod, L"getPosition", L"Point", L"", &RectGetPosition, kConst),
    Member(ClassLib::memberMethod, L"getSize", L"Size", L"", &RectGetSize, kConst),
    Member(ClassLib::memberProcedure, L"setPosition", nullptr, L"int x, int y", &RectSetPosition, 0),
    Member(ClassLib::memberProcedure, L"setSize", nullptr, L"int w, int h", &RectSetSize, 0),
    Member(ClassLib::memberMethod, L"isEmpty", L"boolean", L"", &SizeIsEmpty, kConst),
    Member(ClassLib::memberProcedure, L"clear", nullptr, L"", &RectClear, 0),
    Member(ClassLib::memberMethod, L"isBounds", L"boolean", L"int x, int y", &RectIsBounds, kConst),
    Member(ClassLib::memberMethod, L"test", L"boolean", L"Rect rect", &RectTest, kConst),
    Member(ClassLib::memberMethod, L"and", L"Rect", L"Rect rect", &RectAnd, kConst),
    Member(ClassLib::memberMethod, L"or", L"Rect", L"Rect rect", &RectOr, kConst),
    Member(ClassLib::memberMethod, L"clone", L"Rect", L"", &RectClone, kConst),
    Member(ClassLib::memberMethod, L"copy", L"Rect", L"Rect rect", &RectCopy, 0),
    MembersEnd()};
// The vector operations with flag 0 change this and return it, so calls can be chained; clone is
// the one to use when the original must be kept.
const MemberRow s_aVector2DMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"double x, double y",
           &VNFieldStructureClass::InitNumbers<c_wszVector2D>, 0),
    Member(ClassLib::memberMethod, L"equals", L"boolean", L"Vector2D v", &Vector2DEquals, kConst),
    Member(ClassLib::memberMethod, L"clone", L"Vector2D", L"", &Vector2DClone, kConst),
    Member(ClassLib::memberMethod, L"copy", L"Vector2D", L"Vector2D src", &Vector2DCopy, 0),
    Member(ClassLib::memberMethod, L"add", L"Vector2D", L"Vector2D v", &Vector2DAdd, 0),
    Member(ClassLib::memberMethod, L"sub", L"Vector2D", L"Vector2D v", &Vector2DSub, 0),
    Member(ClassLib::memberMethod, L"mul", L"Vector2D", L"double s", &Vector2DMul, 0),
    Member(ClassLib::memberMethod, L"div", L"Vector2D", L"double s", &Vector2DDiv, 0),
    Member(ClassLib::memberMethod, L"innerProduct", L"double", L"Vector2D v", &Vector2DInnerProduct, kConst),
    Member(ClassLib::memberMethod, L"absolute", L"double", L"", &Vector2DAbsolute, kConst),
    Member(ClassLib::memberMethod, L"normalize", L"Vector2D", L"", &Vector2DNormalize, 0),
    MembersEnd()};

} // namespace

// Stores only the pointers; the tables are not copied and must outlive the class. No fields or
// members exist yet: DefineMembers adds them, and the base name is looked up in Define.
VNFieldStructureClass::VNFieldStructureClass(VNClass *pMetaclass, const wchar_t *pwszName, const Field *pFields,
                                             const ClassLib::MemberRow *pMembers, const wchar_t *pwszBase)
    : VNStructuredPointerClass(pMetaclass, pwszName), m_pFields(pFields), m_pMembers(pMembers), m_pwszBase(pwszBase)
{}

VNFieldStructureClass::~VNFieldStructureClass() {}

void VNFieldStructureClass::Define(VNContext *pContext)
{
    // Done only while no base is set, so a further call does not attach it again. The four classes
    // made below pass no base name and go straight to the inherited Define.
    if (m_pwszBase != nullptr && m_pBaseClass == nullptr && pContext != nullptr)
    {
        VNClass *pBase = pContext->FindClass(m_pwszBase);
        // The base has to be defined before it is attached, because this class takes over its
        // layout.
        if (pBase != nullptr && !pBase->IsDefined())
            pBase->Define(pContext);
        // A class that is not a structure class is not attached, and definition goes on without a
        // base.
        if (KSystem::TypedCast<VNStructuredPointerClass>(pBase) != nullptr)
            SetBaseStructure(pContext, pBase);
    }
    VNStructuredPointerClass::Define(pContext);
}

void VNFieldStructureClass::DefineMembers(VNContext *pContext)
{
    // The inherited part comes first, then the fields, and last the member rows.
    VNStructuredPointerClass::DefineMembers(pContext);
    // A null table adds no fields, which allows a class that has only a base or methods.
    for (const Field *pField = m_pFields; pField != nullptr && pField->m_pwszName != nullptr; pField++)
    {
        // A class name takes precedence over the index, so a nested structure's row may leave the
        // index at any value.
        VNClass *pType = pField->m_pwszClassName != nullptr ? pContext->FindClass(pField->m_pwszClassName)
                                                            : pContext->GetClassAt(pField->m_nClassIndex);
        VNObject *pDefault = nullptr;
        // Without m_bDefault the field gets a null default, even if m_rDefault is set. The table
        // holds each default as a double; for types other than classFloat the cast drops the
        // fraction, so 2.5 would become 2.
        if (pField->m_bDefault)
            pDefault = pField->m_nClassIndex == VNContext::classFloat
                           ? pContext->NewNumber(pField->m_rDefault)
                           : pContext->NewInteger((int64_t)pField->m_rDefault, VNInteger::kindInt64);
        AddField(pContext, pField->m_pwszName, pType, 0, pField->m_nCount, pDefault, 0);
    }
    ClassLib::DefineMemberRows(pContext, this, m_pMembers);
}

void VNFieldStructureClass::FillFields(VNContext *pContext, VNObject *pThis, VNObject **ppArguments,
                                       uint32_t nArguments, const wchar_t *pwszClassName, bool bNumbers)
{
    // Null storage stops the loop below before its first pass, so the arguments are then not
    // converted at all.
    uint8_t *pData = ClassLib::ConstructStructure(pContext, pThis, pwszClassName);
    VNContext::KArgList args(ppArguments, nArguments);
    // Runs over the fields, not the arguments: surplus arguments are ignored and missing ones
    // store 0. Rect(1, 2) gives x = 1, y = 2, w = 0 and h = 0.
    for (uint32_t i = 0, n = FieldCount(pThis); pData != nullptr && i < n; i++)
    {
        if (bNumbers)
        {
            const float rValue = (float)args.GetNumberAt(i, 0.0);
            // Field i starts at byte 4 * i, so a Rect's w, with i = 2, lies at byte 8. This holds
            // only for structures made up of 32-bit fields; memcpy stores the bits without
            // assuming that pData is aligned.
            std::memcpy(pData + 4 * i, &rValue, 4);
        }
        else
        {
            const int32_t nValue = args.GetIntegerAt(i, 0);
            std::memcpy(pData + 4 * i, &nValue, 4);
        }
    }
}

// Only creates the class object; its fields and members come later from the tables. The machine is
// not used here. The name has to match the one that RectGetPosition passes to NewPair.
VNClass *MakePointClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNFieldStructureClass(pMetaclass, L"Point", s_aPointFields, s_aPointMembers);
}

VNClass *MakeSizeClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNFieldStructureClass(pMetaclass, L"Size", s_aSizeFields, s_aSizeMembers);
}

// The name must stay the one that NewRect uses to create results for and, or and clone.
VNClass *MakeRectClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNFieldStructureClass(pMetaclass, L"Rect", s_aRectFields, s_aRectMembers);
}

// Vector2DClone creates its result under this same name, so the two must be changed together.
VNClass *MakeVector2DClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNFieldStructureClass(pMetaclass, L"Vector2D", s_aVector2DFields, s_aVector2DMembers);
}

} // namespace Velnor
