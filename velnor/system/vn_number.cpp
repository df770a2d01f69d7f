/*
 * Implements the numeric values of the script language and the class objects that build and cast
 * them. A Number holds either a 32-bit integer or a double, with a flag telling which one counts;
 * a Boolean is a Number with its own readings; an Integer holds 64 bits normalized to a kind.
 * Binary operators first try an exact 64-bit integer path, then doubles, and return a new object,
 * or null when the operand can't be read. Increment, decrement and OperatorMove change the object
 * in place and return it with an added reference, which the caller has to release. The last part
 * saves and restores the values in streams and XML.
 */
#include "velnor/system/vn_number.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_xml_document.h"
#include "velnor/vn_context.h"
#include "velnor/vn_persistence.h"

#include <cmath>
#include <cstring>
#include <type_traits>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNNumber, Velnor::VNObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNBoolean, Velnor::VNNumber)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNInteger, Velnor::VNObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNNumberClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNIntegerClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNBooleanClass, Velnor::VNClass)

namespace Velnor {

// Arithmetic -------------------------------------------------------------------------

namespace VNArithmetic {

namespace {

// How one kind cuts a value: nMask holds the bits kept as they are, nSign the sign bit (0 for a
// kind without sign extension) and nBits the width. In a signed kind nMask leaves the sign bit
// out.
struct IntegerKind
{
    uint64_t nMask;
    uint64_t nSign;
    int nBits;
};

// Indexed by the kind number, which is also what gets saved with an Integer, so reordering the
// rows would change the meaning of stored values. The 64-bit row needs no sign bit because its
// mask already keeps the whole value.
const IntegerKind c_aKinds[] = {
    {0, 0x1, 1},          {0x7F, 0x80, 8}, {0xFF, 0, 8},
    {0x7FFF, 0x8000, 16}, {0xFFFF, 0, 16}, {0x7FFFFFFF, 0x80000000u, 32},
    {0xFFFFFFFFu, 0, 32}, {~0ull, 0, 64},
};

const int c_nKindCount = (int)(sizeof(c_aKinds) / sizeof(c_aKinds[0]));

} // namespace

int64_t RoundToInteger(double rValue)
{
    // The thread's rounding mode (nearest, ties to even); values beyond the
    // range give the integer indefinite value, never undefined behaviour.
    return std::llrint(rValue);
}

// Cuts a value to the width of its kind and extends the sign. With the row {0x7F, 0x80}, 200
// (0xC8) keeps 0x48, has the sign bit set and becomes -56; with {0xFF, 0}, 300 becomes 44. In the
// one-bit row a set bit gives -1.
int64_t NormalizeToKind(int64_t nValue, int32_t nKind)
{
    // A kind outside the table leaves the value whole, in line with GetKindBitCount, which answers
    // 64 for it.
    if (nKind < 0 || nKind >= c_nKindCount)
        return nValue;
    const IntegerKind &kind = c_aKinds[nKind];
    uint64_t u = (uint64_t)nValue;
    uint64_t r = u & kind.nMask;
    // ~nMask covers the sign bit itself as well as the bits above it, so this one step restores
    // both.
    if (kind.nSign != 0 && (u & kind.nSign) != 0)
        r |= ~kind.nMask;
    return (int64_t)r;
}

bool IsSignedKind(int32_t nKind)
{
    return nKind >= 0 && nKind < c_nKindCount && c_aKinds[nKind].nSign != 0;
}

int GetKindBitCount(int32_t nKind)
{
    return nKind >= 0 && nKind < c_nKindCount ? c_aKinds[nKind].nBits : 64;
}

} // namespace VNArithmetic

namespace {

// "+" with a text operand: a String of the two texts, the left one first;
// no result when either has no text.
VNObject *ConcatenateTexts(VNContext *pContext, VNObject *pLeft, VNObject *pRight)
{
    KSystem::KString strLeft, strRight;
    if (!pLeft->ToString(strLeft) || !pRight->ToString(strRight))
        return nullptr;
    // Appending changes only the local copy of the left text; neither operand is altered.
    strLeft.Append(strRight);
    return pContext->NewString(strLeft.GetBuffer());
}

// Selects the test in CompareValues, so that each comparison operator is a single call to Compare
// with one of these values.
enum Comparison
{
    compareEqual,
    compareNotEqual,
    compareGreaterEqual,
    compareGreaterThan,
    compareLessEqual,
    compareLessThan,
};

// The default branch is compareLessThan. With doubles, a NaN on either side makes every test false
// except compareNotEqual.
template <class T> bool CompareValues(T a, T b, int nOperator)
{
    switch (nOperator)
    {
    case compareEqual:
        return a == b;
    case compareNotEqual:
        return a != b;
    case compareGreaterEqual:
        return a >= b;
    case compareGreaterThan:
        return a > b;
    case compareLessEqual:
        return a <= b;
    default:
        return a < b;
    }
}

// Adds as unsigned because signed overflow is undefined in C++; the sum wraps modulo 2^64, so the
// largest int64_t plus 1 gives the smallest.
int64_t WrapAdd(int64_t a, int64_t b)
{
    return (int64_t)((uint64_t)a + (uint64_t)b);
}

int64_t WrapSub(int64_t a, int64_t b)
{
    return (int64_t)((uint64_t)a - (uint64_t)b);
}

// The low 64 bits of a product are the same for signed and unsigned factors, so the unsigned
// product is right for negative values too.
int64_t WrapMul(int64_t a, int64_t b)
{
    return (int64_t)((uint64_t)a * (uint64_t)b);
}

const wchar_t c_wszDivisionByZero[] = L"零除算エラー";

// An operand of the Integer id is a VNInteger (the class is final), whose
// IsInteger and AsInteger answer true and its value: read in place.
static_assert(std::is_final<VNInteger>::value, "an operand of the Integer id is read as VNInteger");

// nValue is written only when the answer is true. The type id is tested before the static_cast,
// which does no check of its own.
bool PlainInteger(VNObject *pOther, int64_t &nValue)
{
    if (pOther == nullptr || pOther->GetTypeId() != VNObject::typeInteger)
        return false;
    nValue = static_cast<VNInteger *>(pOther)->GetValue();
    return true;
}

// The lenient integer reading, used by the shifts and bit operators: a Number in double form is
// accepted and rounded, so 2.6 counts as 3. IntegerOperand is the strict counterpart.
bool OtherInteger(VNObject *pOther, int64_t &nValue)
{
    return PlainInteger(pOther, nValue) || (pOther != nullptr && pOther->AsInteger(nValue));
}

bool OtherNumber(VNObject *pOther, double &rValue)
{
    return pOther != nullptr && pOther->AsNumber(rValue);
}

// The integer stored into an Integer: a Number in double form is rounded to
// the nearest 64-bit integer (its AsInteger reading keeps only the low 32
// bits, which would change a value such as 1e10 silently).
bool StoredInteger(VNObject *pOther, int64_t &nValue)
{
    if (PlainInteger(pOther, nValue))
        return true;
    // Only a Number in double form is handled here; one in integer form goes on to OtherInteger,
    // where nothing is lost.
    VNNumber *pNumber = pOther != nullptr ? VNNumber::FromObject(pOther->Dereference()) : nullptr;
    if (pNumber != nullptr && !pNumber->IsIntegerForm())
    {
        nValue = VNArithmetic::RoundToInteger(pNumber->GetDouble());
        return true;
    }
    return OtherInteger(pOther, nValue);
}

// The class name followed by a fixed text, raised.
void RaiseWithName(VNContext *pContext, const VNClass *pClass, const wchar_t *pwszText)
{
    KSystem::KString strMessage(pClass->GetName());
    strMessage.AppendText(pwszText);
    pContext->ThrowException(strMessage.GetBuffer());
}

// The construction argument, or null after raising.  Sets bNone when there
// is no argument at all.
VNObject *ConstructionArgument(VNContext *pContext, VNClass *pClass, VNObject *pArguments, bool &bNone)
{
    uint32_t nCount = pArguments != nullptr ? pArguments->GetElementCount() : 0;
    // Null is returned both for no argument and after a raise, so callers have to test bNone
    // first: it leads to the default value, while null without it means an exception was raised.
    bNone = nCount == 0;
    if (bNone)
        return nullptr;
    if (nCount > 1)
    {
        RaiseWithName(pContext, pClass, L" の構築引数が多すぎます");
        return nullptr;
    }
    // The Construct methods release this element once they have read it.
    VNObject *pElement = pArguments->GetElementAt(pContext, 0);
    if (pElement == nullptr)
        RaiseWithName(pContext, pClass, L" の初期値が不正です");
    return pElement;
}

} // namespace

// Number -----------------------------------------------------------------------------

VNNumber::VNNumber(VNClass *pClass, int32_t nValue, int32_t nTypeId)
    : VNObject(pClass, nTypeId), m_bIntegerForm(1), m_nValue(nValue), m_rValue(0.0)
{}

// Stays in double form even for a whole number such as 3.0, so IsInteger answers false for it. The
// unused integer field is set to 0.
VNNumber::VNNumber(VNClass *pClass, double rValue)
    : VNObject(pClass, typeNumber), m_bIntegerForm(0), m_nValue(0), m_rValue(rValue)
{}

VNNumber::~VNNumber() {}

// Also matches a Boolean, since VNBoolean derives from VNNumber.
VNNumber *VNNumber::FromObject(VNObject *pObject)
{
    return KSystem::TypedCast<VNNumber>(pObject);
}

const wchar_t *VNNumber::GetScriptClassName()
{
    return L"Number";
}

VNObject *VNNumber::InstanceOfName(const wchar_t *pwszName)
{
    return pwszName != nullptr && KSystem::KString::CompareText(pwszName, L"Number") == 0 ? this : nullptr;
}

// Tells the storage form, not whether the value is whole; the operators use it to choose between
// the integer and the double path.
bool VNNumber::IsInteger()
{
    return m_bIntegerForm != 0;
}

bool VNNumber::IsNumber()
{
    return true;
}

bool VNNumber::IsObject()
{
    return false;
}

// A double is rounded, then cut to its low 32 bits and sign-extended: 4294967298.0 (2^32 + 2)
// reads as 2. Code that has to keep larger values goes through StoredInteger instead.
bool VNNumber::AsInteger(int64_t &nValue)
{
    if (m_bIntegerForm)
        nValue = m_nValue;
    else
        nValue = (int32_t)(uint32_t)(uint64_t)VNArithmetic::RoundToInteger(m_rValue);
    return true;
}

bool VNNumber::AsNumber(double &rValue)
{
    rValue = GetDouble();
    return true;
}

// A NaN counts as true, because it compares unequal to 0.0.
bool VNNumber::AsBoolean()
{
    return m_bIntegerForm ? m_nValue != 0 : m_rValue != 0.0;
}

bool VNNumber::ToString(KSystem::KString &strText)
{
    if (m_bIntegerForm)
        strText.SetInteger(m_nValue, 0, 10);
    else
        strText.SetNumber(m_rValue, 0);
    return true;
}

// Stricter than OperatorEqual: two Numbers must have the same form as well as the same value, so
// integer 3 and double 3.0 are not equal here, though the operator finds them equal.
bool VNNumber::Equals(VNObject *pOther)
{
    VNObject *pObject = pOther != nullptr ? pOther->Dereference() : nullptr;
    if (pObject == nullptr)
        return false;
    VNNumber *pNumber = FromObject(pObject);
    if (pNumber != nullptr)
    {
        if (pNumber->m_bIntegerForm != m_bIntegerForm)
            return false;
        return m_bIntegerForm ? pNumber->m_nValue == m_nValue : pNumber->m_rValue == m_rValue;
    }
    // Something other than a Number, such as an Integer, is compared by its double reading.
    double rOther;
    return pObject->AsNumber(rOther) && rOther == GetDouble();
}

// An integer outside the range for integer form is stored as a double, which is exact only up to
// 2^53 in magnitude.
int VNNumber::SetInteger(int64_t nValue)
{
    if (VNArithmetic::InInt32FormRange(nValue))
        SetInt32((int32_t)nValue);
    else
        SetDouble((double)nValue);
    return 0;
}

int VNNumber::SetNumber(double rValue)
{
    SetDouble(rValue);
    return 0;
}

// The value is stored whether or not the text could be parsed, and the return value 1 reports the
// failure. The result is in double form even for text such as 12.
int VNNumber::SetString(const wchar_t *pwszText)
{
    bool bFailed = false;
    double rValue = KSystem::KString(pwszText).AsNumber(&bFailed);
    SetDouble(rValue);
    return bFailed ? 1 : 0;
}

// Passing through a double loses nothing, as every 32-bit integer is exact in one.
VNObject *VNNumber::CloneDeep(VNContext *pContext)
{
    return pContext->NewNumber(GetDouble());
}

// CloneDeep is virtual, so a Boolean is duplicated by its own version and stays a Boolean.
VNObject *VNNumber::Duplicate(VNContext *pContext)
{
    return CloneDeep(pContext);
}

int VNNumber::CopyFrom(VNContext *pContext, VNObject *pSource)
{
    if (pSource == nullptr)
        return 1;
    // OperatorMove returns this object with an added reference; it is released at once because the
    // caller of CopyFrom gets only a status.
    pContext->ReleaseObject(OperatorMove(pContext, pSource));
    return 0;
}

// Decides whether an operation runs on integers: this Number must be in integer form and the
// operand must answer IsInteger. 7 with an Integer 5 qualifies; 7 with 5.0 does not and is worked
// out in doubles. nOther may use the full 64 bits.
bool VNNumber::IntegerCase(VNObject *pOther, int64_t &nOther)
{
    return m_bIntegerForm && pOther != nullptr && pOther->IsInteger() && pOther->AsInteger(nOther);
}

VNObject *VNNumber::OperatorPlus(VNContext *pContext)
{
    // The qualified call bypasses the override in VNBoolean, so unary plus on a Boolean gives a
    // Number rather than a Boolean.
    return VNNumber::CloneDeep(pContext);
}

VNObject *VNNumber::OperatorNegate(VNContext *pContext)
{
    // Subtracting as unsigned keeps the negation defined for -2147483648, which wraps back to
    // itself.
    if (m_bIntegerForm)
        return pContext->NewInteger((int32_t)(0u - (uint32_t)m_nValue), VNInteger::kindInt64);
    return pContext->NewNumber(-m_rValue);
}

// Works on the integer reading, so 2.0 is treated as 2 and gives -3.
VNObject *VNNumber::OperatorBitNot(VNContext *pContext)
{
    int64_t v;
    AsInteger(v);
    return pContext->NewInteger(~v, VNInteger::kindInt64);
}

// Works in place and always leaves integer form: a double is rounded first, so 2.6 becomes 3 and
// then 4. The unsigned addition makes 2147483647 wrap to -2147483648 instead of overflowing.
VNObject *VNNumber::OperatorIncrement(VNContext *)
{
    int64_t v;
    AsInteger(v);
    SetInt32((int32_t)((uint32_t)v + 1u));
    return AddRef();
}

// The mirror of OperatorIncrement, with the same rounding; -2147483648 wraps to 2147483647.
VNObject *VNNumber::OperatorDecrement(VNContext *)
{
    int64_t v;
    AsInteger(v);
    SetInt32((int32_t)((uint32_t)v - 1u));
    return AddRef();
}

// Two integers give an Integer holding the low 64 bits of the product; any other readable pair
// gives a Number.
VNObject *VNNumber::OperatorMul(VNContext *pContext, VNObject *pOther)
{
    int64_t j;
    if (IntegerCase(pOther, j))
        return pContext->NewInteger(WrapMul(m_nValue, j), VNInteger::kindInt64);
    double a, b;
    // An operand that has no numeric reading ends in null, and nothing is raised here.
    if (!AsNumber(a) || !OtherNumber(pOther, b))
        return nullptr;
    return pContext->NewNumber(a * b);
}

VNObject *VNNumber::OperatorAdd(VNContext *pContext, VNObject *pOther)
{
    int64_t j;
    if (IntegerCase(pOther, j))
        return pContext->NewInteger(WrapAdd(m_nValue, j), VNInteger::kindInt64);
    // Tested before the numeric reading, so that text which could be read as a number is still
    // joined: 1 + "2" gives "12", not 3.
    if (pOther != nullptr && pOther->IsString())
        return ConcatenateTexts(pContext, this, pOther);
    double a, b;
    if (!AsNumber(a) || !OtherNumber(pOther, b))
        return nullptr;
    return pContext->NewNumber(a + b);
}

VNObject *VNNumber::OperatorSub(VNContext *pContext, VNObject *pOther)
{
    int64_t j;
    if (IntegerCase(pOther, j))
        return pContext->NewInteger(WrapSub(m_nValue, j), VNInteger::kindInt64);
    double a, b;
    if (!AsNumber(a) || !OtherNumber(pOther, b))
        return nullptr;
    return pContext->NewNumber(a - b);
}

// Has no integer path: 7 / 2 gives 3.5 even when both are integers. A zero divisor follows the
// floating-point rules and gives an infinity or NaN without raising.
VNObject *VNNumber::OperatorDiv(VNContext *pContext, VNObject *pOther)
{
    double a, b;
    if (!AsNumber(a) || !OtherNumber(pOther, b))
        return nullptr;
    return pContext->NewNumber(a / b);
}

// Both operands are rounded to integers first, so 7.6 % 3 is worked out as 8 % 3 and gives 2.
VNObject *VNNumber::OperatorMod(VNContext *pContext, VNObject *pOther)
{
    int64_t a, b;
    if (!AsInteger(a) || !OtherInteger(pOther, b))
        return nullptr;
    // Tested after the conversion, so a divisor such as 0.4, which rounds to 0, raises as well.
    if (b == 0)
    {
        // This raise replaces an exception already pending.
        pContext->SetException(pContext->NewDefaultException(c_wszDivisionByZero));
        return nullptr;
    }
    return pContext->NewInteger(VNArithmetic::Remainder(a, b), VNInteger::kindInt64);
}

// Takes both operands by their integer reading, as the other shifts do, so 1.0 shifted by 3.0 is
// the same as 1 shifted by 3 and gives 8.
VNObject *VNNumber::OperatorShiftLeft(VNContext *pContext, VNObject *pOther)
{
    int64_t a, b;
    if (!AsInteger(a) || !OtherInteger(pOther, b))
        return nullptr;
    return pContext->NewInteger(VNArithmetic::ShiftLeft(a, b), VNInteger::kindInt64);
}

VNObject *VNNumber::OperatorShiftRightArithmetic(VNContext *pContext, VNObject *pOther)
{
    int64_t a, b;
    if (!AsInteger(a) || !OtherInteger(pOther, b))
        return nullptr;
    return pContext->NewInteger(VNArithmetic::ShiftRightArithmetic(a, b), VNInteger::kindInt64);
}

VNObject *VNNumber::OperatorShiftRight(VNContext *pContext, VNObject *pOther)
{
    int64_t a, b;
    if (!AsInteger(a) || !OtherInteger(pOther, b))
        return nullptr;
    return pContext->NewInteger(VNArithmetic::ShiftRight(a, b), VNInteger::kindInt64);
}

// A Boolean takes part as -1 or 0, that is with all bits set or none: 5 & true gives 5 and 5 &
// false gives 0.
VNObject *VNNumber::OperatorBitAnd(VNContext *pContext, VNObject *pOther)
{
    int64_t a, b;
    if (!AsInteger(a) || !OtherInteger(pOther, b))
        return nullptr;
    return pContext->NewInteger(a & b, VNInteger::kindInt64);
}

VNObject *VNNumber::OperatorBitOr(VNContext *pContext, VNObject *pOther)
{
    int64_t a, b;
    if (!AsInteger(a) || !OtherInteger(pOther, b))
        return nullptr;
    return pContext->NewInteger(a | b, VNInteger::kindInt64);
}

VNObject *VNNumber::OperatorBitXor(VNContext *pContext, VNObject *pOther)
{
    int64_t a, b;
    if (!AsInteger(a) || !OtherInteger(pOther, b))
        return nullptr;
    return pContext->NewInteger(a ^ b, VNInteger::kindInt64);
}

// Two integers are compared exactly in 64 bits; a mixed pair, such as 1 and 1.5, is compared as
// doubles. An operand that can't be read gives null rather than false, for the equality operators
// too.
VNObject *VNNumber::Compare(VNContext *pContext, VNObject *pOther, int nOperator)
{
    int64_t j;
    if (IntegerCase(pOther, j))
        return pContext->NewBoolean(CompareValues<int64_t>(m_nValue, j, nOperator));
    double a, b;
    if (!AsNumber(a) || !OtherNumber(pOther, b))
        return nullptr;
    return pContext->NewBoolean(CompareValues<double>(a, b, nOperator));
}

VNObject *VNNumber::OperatorEqual(VNContext *pContext, VNObject *pOther)
{
    return Compare(pContext, pOther, compareEqual);
}

VNObject *VNNumber::OperatorNotEqual(VNContext *pContext, VNObject *pOther)
{
    return Compare(pContext, pOther, compareNotEqual);
}

VNObject *VNNumber::OperatorGreaterEqual(VNContext *pContext, VNObject *pOther)
{
    return Compare(pContext, pOther, compareGreaterEqual);
}

VNObject *VNNumber::OperatorGreaterThan(VNContext *pContext, VNObject *pOther)
{
    return Compare(pContext, pOther, compareGreaterThan);
}

VNObject *VNNumber::OperatorLessEqual(VNContext *pContext, VNObject *pOther)
{
    return Compare(pContext, pOther, compareLessEqual);
}

VNObject *VNNumber::OperatorLessThan(VNContext *pContext, VNObject *pOther)
{
    return Compare(pContext, pOther, compareLessThan);
}

// Assigns into this object, so its class and identity stay. The integer reading is tried first to
// keep integer form where it fits; when neither reading works the old value is untouched and an
// exception is raised.
VNObject *VNNumber::OperatorMove(VNContext *pContext, VNObject *pOther)
{
    int64_t v;
    double r;
    if (pOther != nullptr && pOther->IsInteger() && pOther->AsInteger(v))
    {
        // An integer beyond 32 bits is kept as a double rather than cut to
        // its low 32 bits.
        if (v == (int64_t)(int32_t)v)
            SetInt32((int32_t)v);
        else
            SetDouble((double)v);
    }
    else if (OtherNumber(pOther, r))
        SetDouble(r);
    else
    {
        pContext->ThrowException(L"数値へ変換できません");
        return nullptr;
    }
    return AddRef();
}

// Boolean ----------------------------------------------------------------------------

VNBoolean::VNBoolean(VNClass *pClass, bool bValue) : VNNumber(pClass, bValue ? 1 : 0, typeBoolean) {}

VNBoolean::~VNBoolean() {}

VNBoolean *VNBoolean::FromObject(VNObject *pObject)
{
    return KSystem::TypedCast<VNBoolean>(pObject);
}

const wchar_t *VNBoolean::GetScriptClassName()
{
    return L"Boolean";
}

// A Boolean answers to its own name and, through the base, to Number.
VNObject *VNBoolean::InstanceOfName(const wchar_t *pwszName)
{
    if (pwszName != nullptr && KSystem::KString::CompareText(pwszName, L"Boolean") == 0)
        return this;
    return VNNumber::InstanceOfName(pwszName);
}

// True is stored as 1 but read as -1, here and in AsNumber. With all bits set, the bitwise
// operators act as logical ones: ~true gives 0 and ~false gives -1.
bool VNBoolean::AsInteger(int64_t &nValue)
{
    nValue = m_nValue != 0 ? -1 : 0;
    return true;
}

bool VNBoolean::AsNumber(double &rValue)
{
    rValue = m_nValue != 0 ? -1.0 : 0.0;
    return true;
}

bool VNBoolean::ToString(KSystem::KString &strText)
{
    strText = m_nValue != 0 ? L"true" : L"false";
    return true;
}

// Only another Boolean can be equal; a Number or Integer never is, whatever its value.
bool VNBoolean::Equals(VNObject *pOther)
{
    VNBoolean *pBoolean = FromObject(pOther != nullptr ? pOther->Dereference() : nullptr);
    return pBoolean != nullptr && pBoolean->GetBoolean() == GetBoolean();
}

VNObject *VNBoolean::CloneDeep(VNContext *pContext)
{
    return pContext->NewBoolean(GetBoolean());
}

VNObject *VNBoolean::Duplicate(VNContext *pContext)
{
    return CloneDeep(pContext);
}

// Unlike the other OperatorMove versions this one never raises: null is stored as false, and
// anything else by its AsBoolean reading.
VNObject *VNBoolean::OperatorMove(VNContext *, VNObject *pOther)
{
    SetBoolean(pOther != nullptr && pOther->AsBoolean());
    return AddRef();
}

// Integer ----------------------------------------------------------------------------

VNInteger::VNInteger(VNClass *pClass, int64_t nValue, int32_t nKind)
    : VNObject(pClass, typeInteger), m_nValue(VNArithmetic::Normalize(nValue, nKind)), m_nKind(nKind)
{}

VNInteger::~VNInteger() {}

const wchar_t *VNInteger::GetScriptClassName()
{
    return L"Integer";
}

VNObject *VNInteger::InstanceOfName(const wchar_t *pwszName)
{
    return pwszName != nullptr && KSystem::KString::CompareText(pwszName, L"Integer") == 0 ? this : nullptr;
}

bool VNInteger::IsInteger()
{
    return true;
}

bool VNInteger::IsObject()
{
    return false;
}

bool VNInteger::AsInteger(int64_t &nValue)
{
    nValue = m_nValue;
    return true;
}

// Beyond 2^53 the double may differ from the integer: 9007199254740993 reads as 9007199254740992.
// This is why the operators and Equals try integers first.
bool VNInteger::AsNumber(double &rValue)
{
    rValue = (double)m_nValue;
    return true;
}

bool VNInteger::AsBoolean()
{
    return m_nValue != 0;
}

bool VNInteger::ToString(KSystem::KString &strText)
{
    strText.SetInteger(m_nValue, 0, 10);
    return true;
}

bool VNInteger::Equals(VNObject *pOther)
{
    if (pOther == nullptr)
        return false;
    int64_t v;
    // Two integers are compared without going through doubles, which would make large neighbouring
    // values look equal. The double comparison below lets an Integer 3 equal a Number 3.0.
    if (pOther->IsInteger())
        return pOther->AsInteger(v) && v == m_nValue;
    double r;
    return pOther->AsNumber(r) && r == (double)m_nValue;
}

// The setters, the increments and OperatorMove store through Normalize, which keeps the value
// within its kind; the persistence readers store the value as it comes.
int VNInteger::SetInteger(int64_t nValue)
{
    m_nValue = VNArithmetic::Normalize(nValue, m_nKind);
    return 0;
}

// The rounded value is stored in either case, and 1 reports that rounding changed it: 2.5 stores 2
// and returns 1, 4.0 returns 0. The test is made on the value before it is cut to the kind.
int VNInteger::SetNumber(double rValue)
{
    int64_t nRounded = VNArithmetic::RoundToInteger(rValue);
    m_nValue = VNArithmetic::Normalize(nRounded, m_nKind);
    return (double)nRounded != rValue ? 1 : 0;
}

// Reads decimal text. As in VNNumber, the value is stored even when parsing fails, and the return
// value carries the failure.
int VNInteger::SetString(const wchar_t *pwszText)
{
    bool bFailed = false;
    int64_t nValue = KSystem::KString(pwszText).AsInteger(10, true, &bFailed);
    m_nValue = VNArithmetic::Normalize(nValue, m_nKind);
    return bFailed ? 1 : 0;
}

VNObject *VNInteger::CloneDeep(VNContext *pContext)
{
    return pContext->NewInteger(m_nValue, m_nKind);
}

VNObject *VNInteger::Duplicate(VNContext *pContext)
{
    return CloneDeep(pContext);
}

int VNInteger::CopyFrom(VNContext *pContext, VNObject *pSource)
{
    if (pSource == nullptr)
        return 1;
    pContext->ReleaseObject(OperatorMove(pContext, pSource));
    return 0;
}

VNObject *VNInteger::OperatorPlus(VNContext *pContext)
{
    return CloneDeep(pContext);
}

// The unary operators keep the kind of this Integer, while the binary ones give kindInt64 results.
VNObject *VNInteger::OperatorNegate(VNContext *pContext)
{
    return pContext->NewInteger(WrapSub(0, m_nValue), m_nKind);
}

VNObject *VNInteger::OperatorBitNot(VNContext *pContext)
{
    return pContext->NewInteger(~m_nValue, m_nKind);
}

// Normalizing after the addition makes the value wrap at the width of its kind, so 127 in a signed
// 8-bit kind becomes -128.
VNObject *VNInteger::OperatorIncrement(VNContext *)
{
    m_nValue = VNArithmetic::Normalize(WrapAdd(m_nValue, 1), m_nKind);
    return AddRef();
}

VNObject *VNInteger::OperatorDecrement(VNContext *)
{
    m_nValue = VNArithmetic::Normalize(WrapSub(m_nValue, 1), m_nKind);
    return AddRef();
}

namespace {

// The strict integer reading: a Number in double form is refused, so the caller goes on to its
// double path. With OtherInteger here, 5 * 1.5 would round the factor to 2 and give 10 instead of
// 7.5.
bool IntegerOperand(VNObject *pOther, int64_t &nValue)
{
    return PlainInteger(pOther, nValue) || (pOther != nullptr && pOther->IsInteger() && pOther->AsInteger(nValue));
}

} // namespace

// The product of two integers is given as kindInt64 whatever the kinds of the operands, so 200 *
// 200 from two 8-bit values stays 40000.
VNObject *VNInteger::OperatorMul(VNContext *pContext, VNObject *pOther)
{
    int64_t j;
    if (IntegerOperand(pOther, j))
        return pContext->NewInteger(WrapMul(m_nValue, j), kindInt64);
    double r;
    if (!OtherNumber(pOther, r))
        return nullptr;
    return pContext->NewNumber((double)m_nValue * r);
}

VNObject *VNInteger::OperatorAdd(VNContext *pContext, VNObject *pOther)
{
    int64_t j;
    if (IntegerOperand(pOther, j))
        return pContext->NewInteger(WrapAdd(m_nValue, j), kindInt64);
    // Comes before the numeric reading for the same reason as in VNNumber::OperatorAdd: a String
    // operand is joined, not added.
    if (pOther != nullptr && pOther->IsString())
        return ConcatenateTexts(pContext, this, pOther);
    double r;
    if (!OtherNumber(pOther, r))
        return nullptr;
    return pContext->NewNumber((double)m_nValue + r);
}

VNObject *VNInteger::OperatorSub(VNContext *pContext, VNObject *pOther)
{
    int64_t j;
    if (IntegerOperand(pOther, j))
        return pContext->NewInteger(WrapSub(m_nValue, j), kindInt64);
    double r;
    if (!OtherNumber(pOther, r))
        return nullptr;
    return pContext->NewNumber((double)m_nValue - r);
}

// Unlike a Number, an Integer divided by an integer gives an Integer; 7 / 2.0 still gives 3.5.
VNObject *VNInteger::OperatorDiv(VNContext *pContext, VNObject *pOther)
{
    int64_t j;
    if (IntegerOperand(pOther, j))
    {
        // Only an integer zero raises. A divisor of 0.0 takes the double path below and gives an
        // infinity or NaN.
        if (j == 0)
        {
            pContext->ThrowException(c_wszDivisionByZero);
            return nullptr;
        }
        return pContext->NewInteger(VNArithmetic::Divide(m_nValue, j), kindInt64);
    }
    double r;
    if (!OtherNumber(pOther, r))
        return nullptr;
    return pContext->NewNumber((double)m_nValue / r);
}

VNObject *VNInteger::OperatorMod(VNContext *pContext, VNObject *pOther)
{
    int64_t j;
    if (IntegerOperand(pOther, j))
    {
        if (j == 0)
        {
            pContext->ThrowException(c_wszDivisionByZero);
            return nullptr;
        }
        return pContext->NewInteger(VNArithmetic::Remainder(m_nValue, j), kindInt64);
    }
    // A real divisor gives the floating remainder, with the dividend's sign.
    double r;
    if (!OtherNumber(pOther, r))
        return nullptr;
    // For example, -7 % 2.5 gives -2.0. A divisor of 0.0 gives NaN here, with no exception.
    return pContext->NewNumber(std::fmod((double)m_nValue, r));
}

// The count may be a Number in double form, which is rounded: 2.0 shifts by 2. This holds for all
// three shifts.
VNObject *VNInteger::OperatorShiftLeft(VNContext *pContext, VNObject *pOther)
{
    int64_t j;
    if (!OtherInteger(pOther, j))
        return nullptr;
    return pContext->NewInteger(VNArithmetic::ShiftLeft(m_nValue, j), kindInt64);
}

VNObject *VNInteger::OperatorShiftRightArithmetic(VNContext *pContext, VNObject *pOther)
{
    int64_t j;
    if (!OtherInteger(pOther, j))
        return nullptr;
    return pContext->NewInteger(VNArithmetic::ShiftRightArithmetic(m_nValue, j), kindInt64);
}

VNObject *VNInteger::OperatorShiftRight(VNContext *pContext, VNObject *pOther)
{
    int64_t j;
    if (!OtherInteger(pOther, j))
        return nullptr;
    return pContext->NewInteger(VNArithmetic::ShiftRight(m_nValue, j), kindInt64);
}

// A Number in double form enters the bit operators as its low 32 bits, sign-extended, so
// 4294967298.0 acts as 2.
VNObject *VNInteger::OperatorBitAnd(VNContext *pContext, VNObject *pOther)
{
    int64_t j;
    if (!OtherInteger(pOther, j))
        return nullptr;
    return pContext->NewInteger(m_nValue & j, kindInt64);
}

VNObject *VNInteger::OperatorBitOr(VNContext *pContext, VNObject *pOther)
{
    int64_t j;
    if (!OtherInteger(pOther, j))
        return nullptr;
    return pContext->NewInteger(m_nValue | j, kindInt64);
}

VNObject *VNInteger::OperatorBitXor(VNContext *pContext, VNObject *pOther)
{
    int64_t j;
    if (!OtherInteger(pOther, j))
        return nullptr;
    return pContext->NewInteger(m_nValue ^ j, kindInt64);
}

// Follows the same two steps as VNNumber::Compare, so integers above 2^53 keep their exact order
// among themselves; against a double, this value is rounded to one first.
VNObject *VNInteger::Compare(VNContext *pContext, VNObject *pOther, int nOperator)
{
    int64_t j;
    if (IntegerOperand(pOther, j))
        return pContext->NewBoolean(CompareValues<int64_t>(m_nValue, j, nOperator));
    double r;
    if (!OtherNumber(pOther, r))
        return nullptr;
    return pContext->NewBoolean(CompareValues<double>((double)m_nValue, r, nOperator));
}

VNObject *VNInteger::OperatorEqual(VNContext *pContext, VNObject *pOther)
{
    return Compare(pContext, pOther, compareEqual);
}

VNObject *VNInteger::OperatorNotEqual(VNContext *pContext, VNObject *pOther)
{
    return Compare(pContext, pOther, compareNotEqual);
}

VNObject *VNInteger::OperatorGreaterEqual(VNContext *pContext, VNObject *pOther)
{
    return Compare(pContext, pOther, compareGreaterEqual);
}

VNObject *VNInteger::OperatorGreaterThan(VNContext *pContext, VNObject *pOther)
{
    return Compare(pContext, pOther, compareGreaterThan);
}

VNObject *VNInteger::OperatorLessEqual(VNContext *pContext, VNObject *pOther)
{
    return Compare(pContext, pOther, compareLessEqual);
}

VNObject *VNInteger::OperatorLessThan(VNContext *pContext, VNObject *pOther)
{
    return Compare(pContext, pOther, compareLessThan);
}

// Reads through StoredInteger, so 1e10 arrives whole and only the kind can cut it. The value is
// written after the reading has succeeded, so a failed assignment leaves the old one in place.
VNObject *VNInteger::OperatorMove(VNContext *pContext, VNObject *pOther)
{
    int64_t w;
    if (!StoredInteger(pOther, w))
    {
        pContext->ThrowException(L"整数へ変換できません");
        return nullptr;
    }
    m_nValue = VNArithmetic::Normalize(w, m_nKind);
    return AddRef();
}

// Class objects ------------------------------------------------------------------------

namespace {

// The bit-pattern functions: an argument that is missing or cannot be read
// counts as 0.
double NumberArgument(VNObject **ppArguments, uint32_t nArguments)
{
    double r = 0.0;
    // The reset also covers a failed AsNumber that had already written something into r.
    if (nArguments == 0 || ppArguments[0] == nullptr || !ppArguments[0]->AsNumber(r))
        r = 0.0;
    return r;
}

int64_t IntegerArgument(VNObject **ppArguments, uint32_t nArguments)
{
    int64_t n = 0;
    if (nArguments == 0 || ppArguments[0] == nullptr || !ppArguments[0]->AsInteger(n))
        n = 0;
    return n;
}

VNObject *DoubleToLongBits(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    double r = NumberArgument(ppArguments, nArguments);
    int64_t n;
    // Copies the bit pattern instead of converting the value; reading the double through an
    // integer pointer would be undefined. 1.0 gives 0x3FF0000000000000.
    std::memcpy(&n, &r, sizeof(n));
    return pContext->NewInteger(n, VNInteger::kindInt64);
}

VNObject *FloatToIntBits(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    // Narrowed to float first, so the pattern is that of the nearest float: 1.0 gives 1065353216
    // (0x3F800000). Since n is signed, a negative float gives a negative integer.
    float f = (float)NumberArgument(ppArguments, nArguments);
    int32_t n;
    std::memcpy(&n, &f, sizeof(n));
    return pContext->NewInteger(n, VNInteger::kindInt64);
}

VNObject *LongBitsToDouble(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    int64_t n = IntegerArgument(ppArguments, nArguments);
    double r;
    std::memcpy(&r, &n, sizeof(r));
    return pContext->NewNumber(r);
}

VNObject *IntBitsToFloat(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    // Only the low 32 bits count, so the signed result of FloatToIntBits and its unsigned
    // equivalent give the same float.
    uint32_t n = (uint32_t)(uint64_t)IntegerArgument(ppArguments, nArguments);
    float f;
    std::memcpy(&f, &n, sizeof(f));
    return pContext->NewNumber((double)f);
}

// Shared by the Number and Integer classes, which both offer these two functions; the opposite
// direction is defined on the Number class alone.
void DefineBitsToNumber(VNContext *pContext, VNClass *pClass, KSystem::KParserErrorInterface *pTracer)
{
    pClass->DefineNativeFunction(pContext, pTracer, L"longBitsToDouble", L"double", L"long bits", &LongBitsToDouble);
    pClass->DefineNativeFunction(pContext, pTracer, L"intBitsToFloat", L"float", L"int bits", &IntBitsToFloat);
}

} // namespace

VNNumberClass::VNNumberClass(VNClass *pMetaclass, const wchar_t *pwszName) : VNClass(pMetaclass, pwszName) {}

void VNNumberClass::DefineMembers(VNContext *pContext)
{
    KSystem::KParserErrorTracer tracer;
    DefineNativeFunction(pContext, &tracer, L"doubleToLongBits", L"long", L"double a", &DoubleToLongBits);
    DefineNativeFunction(pContext, &tracer, L"floatToIntBits", L"int", L"float a", &FloatToIntBits);
    DefineBitsToNumber(pContext, this, &tracer);
}

// Makes a zero Number and assigns the argument to it, so construction follows the same conversion
// rules as assignment.
VNObject *VNNumberClass::Construct(VNContext *pContext, VNObject *pArguments)
{
    bool bNone = false;
    VNObject *pElement = ConstructionArgument(pContext, this, pArguments, bNone);
    if (bNone)
        return NewDefaultValue(pContext);
    if (pElement == nullptr)
        return nullptr;
    VNObject *pValue = pContext->NewNumber(0.0);
    if (pValue == nullptr)
    {
        pContext->ReleaseObject(pElement);
        return nullptr;
    }
    VNObject *pResult = pValue->OperatorMove(pContext, pElement);
    if (pResult == nullptr)
        RaiseWithName(pContext, this, L" の初期値が不正です");
    // Gives back the reference added by OperatorMove; the one from NewNumber goes to the caller.
    pContext->ReleaseObject(pResult);
    pContext->ReleaseObject(pElement);
    // The name is a constructor parameter, so there can be several such class objects; the new
    // value has to be tied to this one.
    pValue->SetClass(this);
    return pValue;
}

VNObject *VNNumberClass::NewDefaultValue(VNContext *pContext)
{
    VNObject *pValue = pContext->NewNumber(0.0);
    if (pValue != nullptr)
        pValue->SetClass(this);
    return pValue;
}

// The mode plays no part: whatever has an integer or numeric reading is accepted.
bool VNNumberClass::AcceptsValue(VNObject *pValue, int)
{
    double r;
    return pValue != nullptr && (pValue->IsInteger() || pValue->AsNumber(r));
}

VNObject *VNNumberClass::CastValue(VNContext *pContext, VNObject *pValue, int nMode)
{
    if (pValue == nullptr)
        return nullptr;
    // An explicit cast keeps every 32-bit integer in integer form; an integer
    // beyond 32 bits becomes a double holding its value, as it does when
    // converted implicitly.
    int64_t v;
    // Mode 1 is the explicit cast. 3000000000 does not fit in 32 bits, fails the test and goes on
    // to become the double 3000000000.0.
    if (pValue->IsInteger() && pValue->AsInteger(v) &&
        (nMode == 1 ? v == (int64_t)(int32_t)v : VNArithmetic::InInt32FormRange(v)))
        return pContext->NewNumberFromInt32((int32_t)v);
    double r;
    if (!pValue->AsNumber(r))
        return nullptr;
    return pContext->NewNumber(r);
}

// One C++ class serves script integer classes that differ in name and kind; the kind given here is
// passed on to each value that NewIntegerOfClass makes.
VNIntegerClass::VNIntegerClass(VNClass *pMetaclass, const wchar_t *pwszName, int32_t nKind)
    : VNClass(pMetaclass, pwszName), m_nKind(nKind)
{}

void VNIntegerClass::DefineMembers(VNContext *pContext)
{
    KSystem::KParserErrorTracer tracer;
    DefineBitsToNumber(pContext, this, &tracer);
}

namespace {

// An Integer of the kind with the class set to the class object (a Number
// made in number mode keeps its own class).
VNObject *NewIntegerOfClass(VNContext *pContext, VNIntegerClass *pClass, int64_t nValue)
{
    VNObject *pValue = pContext->NewInteger(nValue, pClass->GetKind());
    if (pValue != nullptr && pValue->GetTypeId() == VNObject::typeInteger)
        pValue->SetClass(pClass);
    return pValue;
}

} // namespace

VNObject *VNIntegerClass::Construct(VNContext *pContext, VNObject *pArguments)
{
    bool bNone = false;
    VNObject *pElement = ConstructionArgument(pContext, this, pArguments, bNone);
    if (bNone)
        return NewDefaultValue(pContext);
    if (pElement == nullptr)
        return nullptr;
    int64_t v;
    bool bRead = StoredInteger(pElement, v);
    // v already holds the value, so the element can be released before the test, and both outcomes
    // release it exactly once.
    pContext->ReleaseObject(pElement);
    if (!bRead)
    {
        RaiseWithName(pContext, this, L" の初期値が不正です");
        return nullptr;
    }
    return NewIntegerOfClass(pContext, this, v);
}

VNObject *VNIntegerClass::NewDefaultValue(VNContext *pContext)
{
    return NewIntegerOfClass(pContext, this, 0);
}

// Integers pass in any mode and without a range test, which CastValue makes; other numeric values
// pass only in mode 1.
bool VNIntegerClass::AcceptsValue(VNObject *pValue, int nMode)
{
    double r;
    return pValue != nullptr && (pValue->IsInteger() || (nMode == 1 && pValue->AsNumber(r)));
}

VNObject *VNIntegerClass::CastValue(VNContext *pContext, VNObject *pValue, int nMode)
{
    if (pValue == nullptr)
        return nullptr;
    int64_t v;
    if (pValue->IsInteger() && pValue->AsInteger(v))
    {
        // Mode 0 refuses a value that the kind would change: 300 for an unsigned 8-bit kind gives
        // null, while mode 1 lets it be cut to 44.
        if (nMode == 0 && VNArithmetic::Normalize(v, m_nKind) != v)
            return nullptr;
        return NewIntegerOfClass(pContext, this, v);
    }
    double r;
    // A real value is converted only in mode 1, by rounding, so 2.6 gives 3.
    if (nMode == 1 && pValue->AsNumber(r))
        return NewIntegerOfClass(pContext, this, VNArithmetic::RoundToInteger(r));
    return nullptr;
}

VNBooleanClass::VNBooleanClass(VNClass *pMetaclass, const wchar_t *pwszName) : VNClass(pMetaclass, pwszName) {}

VNObject *VNBooleanClass::Construct(VNContext *pContext, VNObject *pArguments)
{
    bool bNone = false;
    VNObject *pElement = ConstructionArgument(pContext, this, pArguments, bNone);
    if (bNone)
        return NewDefaultValue(pContext);
    if (pElement == nullptr)
        return nullptr;
    // AsBoolean has no failure result, so a single argument that could be fetched always yields a
    // Boolean.
    bool bValue = pElement->AsBoolean();
    pContext->ReleaseObject(pElement);
    return pContext->NewBoolean(bValue);
}

VNObject *VNBooleanClass::NewDefaultValue(VNContext *pContext)
{
    return pContext->NewBoolean(false);
}

// Even null is accepted; CastValue turns it into false.
bool VNBooleanClass::AcceptsValue(VNObject *, int)
{
    return true;
}

VNObject *VNBooleanClass::CastValue(VNContext *pContext, VNObject *pValue, int nMode)
{
    VNObject *pObject = pValue != nullptr ? pValue->Dereference() : nullptr;
    if (pObject == nullptr)
        return pContext->NewBoolean(false);
    // Mode 1, or a value that is already of this class, uses the general truth reading. Otherwise
    // only integers convert, nonzero being true, and a Number in double form gives null.
    if (nMode == 1 || pObject->GetClass() == this)
        return pContext->NewBoolean(pValue->AsBoolean());
    int64_t v;
    if (pObject->IsInteger())
        return pObject->AsInteger(v) ? pContext->NewBoolean(v != 0) : nullptr;
    return nullptr;
}

// Persistence -----------------------------------------------------------------------

// Number and Boolean: the form flag, then the 32-bit integer or the double.
int VNNumber::WriteToStream(VNContext *, KSystem::KFileInterface *pFile)
{
    // The flag goes first because the reader needs it to know whether 32 bits or a double follow.
    if (!VNRecordIO::WriteByte(pFile, m_bIntegerForm ? 1 : 0))
        return 1;
    bool bWritten = m_bIntegerForm ? VNRecordIO::WriteInt32(pFile, m_nValue) : VNRecordIO::WriteDouble(pFile, m_rValue);
    return bWritten ? 0 : 1;
}

// The object changes only after its whole record has been read, so a stream that ends early leaves
// the old value. Any nonzero flag means integer form.
int VNNumber::ReadFromStream(VNContext *, KSystem::KFileInterface *pFile)
{
    uint8_t nFlag;
    if (!VNRecordIO::ReadByte(pFile, nFlag))
        return 1;
    if (nFlag != 0)
    {
        int32_t nValue;
        if (!VNRecordIO::ReadInt32(pFile, nValue))
            return 1;
        SetInt32(nValue);
        return 0;
    }
    double rValue;
    if (!VNRecordIO::ReadDouble(pFile, rValue))
        return 1;
    SetDouble(rValue);
    return 0;
}

// The type attribute names the attribute that carries the value, which lets ReadFromXML restore
// the same form.
int VNNumber::WriteToXML(VNContext *, KSystem::KXMLDocument *pElement)
{
    if (m_bIntegerForm)
    {
        pElement->SetAttribute(L"type", L"int32");
        pElement->SetAttrInteger(L"int32", m_nValue);
    }
    else
    {
        pElement->SetAttribute(L"type", L"double");
        pElement->SetAttrReal(L"double", m_rValue);
    }
    return 0;
}

int VNNumber::ReadFromXML(VNContext *, KSystem::KXMLDocument *pElement)
{
    // Any type other than int32, a missing one included, is read as a double, with 0.0 when that
    // attribute is absent.
    if (pElement->GetAttrString(L"type").Compare(L"int32") == 0)
        SetInt32((int32_t)pElement->GetAttrInteger(L"int32", 0));
    else
        SetDouble(pElement->GetAttrReal(L"double", 0.0));
    return 0;
}

// Only the XML form is special to Boolean, which writes a word instead of a number.
int VNBoolean::WriteToXML(VNContext *, KSystem::KXMLDocument *pElement)
{
    pElement->SetAttribute(L"boolean", GetBoolean() ? L"true" : L"false");
    return 0;
}

int VNBoolean::ReadFromXML(VNContext *, KSystem::KXMLDocument *pElement)
{
    // Anything but the text true is read as false.
    SetBoolean(pElement->GetAttrString(L"boolean").Compare(L"true") == 0);
    return 0;
}

// Integer: the 64-bit value, then the kind.  A kind outside the table is
// refused (every later normalisation indexes the table by it); the value read
// is kept as it was stored.
int VNInteger::WriteToStream(VNContext *, KSystem::KFileInterface *pFile)
{
    return VNRecordIO::WriteInt64(pFile, m_nValue) && VNRecordIO::WriteInt32(pFile, m_nKind) ? 0 : 1;
}

int VNInteger::ReadFromStream(VNContext *, KSystem::KFileInterface *pFile)
{
    int64_t nValue;
    int32_t nKind;
    // Both fields are read into locals first, so a short record or a refused kind leaves the
    // object as it was. The order has to match WriteToStream.
    if (!VNRecordIO::ReadInt64(pFile, nValue) || !VNRecordIO::ReadInt32(pFile, nKind))
        return 1;
    if (nKind < kindBit || nKind > kindInt64)
        return 1;
    m_nValue = nValue;
    m_nKind = nKind;
    return 0;
}

int VNInteger::WriteToXML(VNContext *, KSystem::KXMLDocument *pElement)
{
    pElement->SetAttrInteger(L"int64", m_nValue);
    // Here type holds the kind as a number, whereas VNNumber writes a word under the same
    // attribute name.
    pElement->SetAttrInteger(L"type", m_nKind);
    return 0;
}

int VNInteger::ReadFromXML(VNContext *, KSystem::KXMLDocument *pElement)
{
    // Kept in 64 bits until the range test is done; narrowed earlier, 4294967297 would turn into 1
    // and pass as a kind.
    int64_t nKind = pElement->GetAttrInteger(L"type", 0);
    if (nKind < kindBit || nKind > kindInt64)
        return 1;
    m_nValue = pElement->GetAttrInteger(L"int64", 0);
    m_nKind = (int32_t)nKind;
    return 0;
}

} // namespace Velnor
