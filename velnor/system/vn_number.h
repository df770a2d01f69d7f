// The number-like values of the language and their class objects:
// Velnor::VNNumber (a double, or a 32-bit integer held exactly),
// Velnor::VNInteger (a 64-bit integer normalised to an integer kind) and
// Velnor::VNBoolean (a Number in integer form holding 0 or 1).
#pragma once

#include "velnor/vn_class.h"

namespace Velnor {

// Integer arithmetic of the language, defined for every operand (no
// undefined behaviour): shifts by the low 8 bits of the count, division and
// remainder of INT64_MIN by -1 wrap, double-to-integer conversions round to
// nearest with ties to even.
namespace VNArithmetic {
// The shift count: the low 8 bits of the count operand; 64 to 255 shift
// everything out.
constexpr int64_t ShiftLeft(int64_t nValue, int64_t nCount)
{
    // Going through uint64_t makes a negative count well defined: a count of -1 becomes 255 and
    // shifts everything out, while 256 becomes 0 and leaves the value as it is.
    unsigned c = (unsigned)((uint64_t)nCount & 0xFF);
    // The shift runs on the unsigned value because moving bits into or past the sign is not
    // defined for signed operands in older C++ standards. A shift by 64 or more is undefined for
    // the type, hence the explicit 0. 1 shifted by 63 gives INT64_MIN.
    return c < 64 ? (int64_t)((uint64_t)nValue << c) : 0;
}
// Shifts right while copying the sign into the freed bits, so -8 by 1 gives -4.
constexpr int64_t ShiftRightArithmetic(int64_t nValue, int64_t nCount)
{
    unsigned c = (unsigned)((uint64_t)nCount & 0xFF);
    if (c < 64)
        return nValue >> c;
    // From 64 on only copies of the sign are left: -8 by 64 gives -1, and 8 by 64 gives 0.
    return nValue < 0 ? -1 : 0;
}
// Shifts right with zeros coming in from the top, whatever the sign: -1 by 60 gives 15, where
// ShiftRightArithmetic would give -1.
constexpr int64_t ShiftRight(int64_t nValue, int64_t nCount)
{
    unsigned c = (unsigned)((uint64_t)nCount & 0xFF);
    // The unsigned cast is what brings in zeros; a signed operand would bring in its sign.
    return c < 64 ? (int64_t)((uint64_t)nValue >> c) : 0;
}
// The divisor must not be 0.  INT64_MIN / -1 overflows: the quotient wraps
// to INT64_MIN and the remainder is 0.
constexpr int64_t Divide(int64_t nValue, int64_t nDivisor)
{
    // -1 is taken out before the real division, since INT64_MIN / -1 is undefined in C++ and traps
    // on common processors. The negation is done unsigned: 5 gives -5, and 2^63 negated modulo
    // 2^64 is 2^63 again, which reads back as INT64_MIN.
    if (nDivisor == -1)
        return (int64_t)(0 - (uint64_t)nValue);
    // C++ division cuts towards zero, so -7 / 2 gives -3 and not -4.
    return nValue / nDivisor;
}
constexpr int64_t Remainder(int64_t nValue, int64_t nDivisor)
{
    // Each remainder by -1 is 0 mathematically, so answering early changes no result and avoids
    // the overflow of INT64_MIN % -1.
    if (nDivisor == -1)
        return 0;
    // The result takes the sign of nValue, matching Divide: -7 by 2 gives -1, and -3 * 2 + -1 is
    // -7 again.
    return nValue % nDivisor;
}
// Ties go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4; a plain cast would cut both down.
NSL_EXPORT int64_t RoundToInteger(double rValue);
// The value normalised to the integer kind (0 to 7; another kind keeps all
// 64 bits).  The 64-bit kind (7), which every integer operator gives, keeps
// the value as it is without the call.
NSL_EXPORT int64_t NormalizeToKind(int64_t nValue, int32_t nKind);
inline int64_t Normalize(int64_t nValue, int32_t nKind)
{
    // The literal 7 has to stay equal to VNInteger::kindInt64, which is declared further down and
    // cannot be named here.
    return nKind == 7 ? nValue : NormalizeToKind(nValue, nKind);
}
NSL_EXPORT bool IsSignedKind(int32_t nKind);
NSL_EXPORT int GetKindBitCount(int32_t nKind);
// The integer-form range of Numbers: -2147483647 to 2147483647.
inline bool InInt32FormRange(int64_t nValue)
{
    // INT32_MIN is left out although an int32_t can hold it. The range is therefore symmetric, and
    // negating a value inside it stays inside: -2147483647 passes, -2147483648 does not.
    return nValue >= -0x7FFFFFFF && nValue <= 0x7FFFFFFF;
}
} // namespace VNArithmetic

// The value lives in one of two fields, chosen by m_bIntegerForm. SetInt32 and SetDouble switch
// the form, and readers have to ask for the form before they trust a field. The class can be
// derived from: VNBoolean reuses its storage and most of its operators.
class NSL_EXPORT VNNumber : public VNObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNNumber)

public:
    // The type id is a parameter so that a derived class can pass its own in place of typeNumber.
    VNNumber(VNClass *pClass, int32_t nValue, int32_t nTypeId = typeNumber);
    // An int64_t argument matches this constructor and the int32_t one equally well and does not
    // compile. The caller has to choose the form with a cast, and InInt32FormRange is the test for
    // it.
    VNNumber(VNClass *pClass, double rValue);
    virtual ~VNNumber();

    const wchar_t *GetScriptClassName() override;
    VNObject *InstanceOfName(const wchar_t *pwszName) override;
    bool IsInteger() override;
    bool IsNumber() override;
    bool IsObject() override;
    bool AsInteger(int64_t &nValue) override;
    bool AsNumber(double &rValue) override;
    // There is no out parameter, so the return value is the truth value itself, not a sign of
    // success as in AsInteger and AsNumber.
    bool AsBoolean() override;
    bool ToString(KSystem::KString &strText) override;
    bool Equals(VNObject *pOther) override;
    int SetInteger(int64_t nValue) override;
    int SetNumber(double rValue) override;
    int SetString(const wchar_t *pwszText) override;
    VNObject *CloneDeep(VNContext *pContext) override;
    VNObject *OperatorPlus(VNContext *pContext) override;
    VNObject *OperatorNegate(VNContext *pContext) override;
    VNObject *OperatorBitNot(VNContext *pContext) override;
    VNObject *OperatorIncrement(VNContext *pContext) override;
    VNObject *OperatorDecrement(VNContext *pContext) override;
    VNObject *OperatorMul(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorDiv(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorMod(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorAdd(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorSub(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorShiftLeft(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorShiftRightArithmetic(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorShiftRight(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorBitAnd(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorBitOr(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorBitXor(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorNotEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorGreaterEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorGreaterThan(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorLessEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorLessThan(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorMove(VNContext *pContext, VNObject *pOther) override;
    VNObject *Duplicate(VNContext *pContext) override;
    int CopyFrom(VNContext *pContext, VNObject *pSource) override;
    int WriteToStream(VNContext *pContext, KSystem::KFileInterface *pFile) override;
    int WriteToXML(VNContext *pContext, KSystem::KXMLDocument *pElement) override;
    int ReadFromStream(VNContext *pContext, KSystem::KFileInterface *pFile) override;
    int ReadFromXML(VNContext *pContext, KSystem::KXMLDocument *pElement) override;

    // Switches to integer form. m_rValue is not touched and keeps its old content, which means
    // nothing from then on.
    void SetInt32(int32_t nValue)
    {
        m_bIntegerForm = 1;
        m_nValue = nValue;
    }
    // Switches to double form, even for a whole number: SetDouble(3.0) is not folded back to the
    // integer 3. m_nValue keeps its old content.
    void SetDouble(double rValue)
    {
        m_bIntegerForm = 0;
        m_rValue = rValue;
    }
    bool IsIntegerForm() const { return m_bIntegerForm != 0; }
    // Does not look at the form, so the result is meaningful only while IsIntegerForm() is true.
    int32_t GetInt32() const { return m_nValue; }
    // Works in both forms. A double has 53 significant bits, so the conversion of the 32-bit
    // integer is exact.
    double GetDouble() const { return m_bIntegerForm ? (double)m_nValue : m_rValue; }
    // The object as a Number (Booleans included), or null.
    static VNNumber *FromObject(VNObject *pObject);

protected:
    // The integer case of the operators: this value in integer form and the
    // other operand an integer (its value in nOther).
    bool IntegerCase(VNObject *pOther, int64_t &nOther);
    VNObject *Compare(VNContext *pContext, VNObject *pOther, int nOperator);

    // Nonzero means that m_nValue holds the value; zero means that m_rValue does. Change it
    // together with the matching field, as the two setters do.
    uint8_t m_bIntegerForm;
    int32_t m_nValue;
    double m_rValue;
};

// Adds no field of its own. The arithmetic and comparison operators are not overridden, so they
// are those of VNNumber working on the stored 0 or 1; among the operators only OperatorMove is
// replaced.
class NSL_EXPORT VNBoolean : public VNNumber
{
    NSL_DECLARE_RUNTIME_CLASS(VNBoolean)

public:
    VNBoolean(VNClass *pClass, bool bValue);
    virtual ~VNBoolean();

    const wchar_t *GetScriptClassName() override;
    VNObject *InstanceOfName(const wchar_t *pwszName) override;
    bool AsInteger(int64_t &nValue) override;
    bool AsNumber(double &rValue) override;
    bool ToString(KSystem::KString &strText) override;
    bool Equals(VNObject *pOther) override;
    VNObject *CloneDeep(VNContext *pContext) override;
    VNObject *OperatorMove(VNContext *pContext, VNObject *pOther) override;
    VNObject *Duplicate(VNContext *pContext) override;
    int WriteToXML(VNContext *pContext, KSystem::KXMLDocument *pElement) override;
    int ReadFromXML(VNContext *pContext, KSystem::KXMLDocument *pElement) override;

    // Going through SetInt32 sets the form flag as well, which keeps the inherited GetDouble and
    // IsIntegerForm right.
    void SetBoolean(bool bValue) { SetInt32(bValue ? 1 : 0); }
    // Reads m_nValue without asking for the form, so it relies on the object staying in integer
    // form.
    bool GetBoolean() const { return m_nValue != 0; }
    static VNBoolean *FromObject(VNObject *pObject);
};

// Final: the operators read an operand of the Integer id as this class.
class NSL_EXPORT VNInteger final : public VNObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNInteger)

public:
    // The numbers are part of the contract: VNArithmetic::Normalize tests for 7 literally. From 1
    // to 6 signed and unsigned kinds alternate in rising width, and 7 has no unsigned partner.
    enum : int32_t
    {
        kindBit = 0,
        kindInt8 = 1,
        kindUint8 = 2,
        kindInt16 = 3,
        kindUint16 = 4,
        kindInt32 = 5,
        kindUint32 = 6,
        kindInt64 = 7,
    };

    VNInteger(VNClass *pClass, int64_t nValue, int32_t nKind);
    virtual ~VNInteger();

    const wchar_t *GetScriptClassName() override;
    VNObject *InstanceOfName(const wchar_t *pwszName) override;
    // IsNumber is not overridden here, unlike in VNNumber, so the inherited answer applies even
    // though AsNumber is available.
    bool IsInteger() override;
    bool IsObject() override;
    bool AsInteger(int64_t &nValue) override;
    bool AsNumber(double &rValue) override;
    bool AsBoolean() override;
    bool ToString(KSystem::KString &strText) override;
    bool Equals(VNObject *pOther) override;
    int SetInteger(int64_t nValue) override;
    int SetNumber(double rValue) override;
    int SetString(const wchar_t *pwszText) override;
    VNObject *CloneDeep(VNContext *pContext) override;
    VNObject *OperatorPlus(VNContext *pContext) override;
    VNObject *OperatorNegate(VNContext *pContext) override;
    VNObject *OperatorBitNot(VNContext *pContext) override;
    VNObject *OperatorIncrement(VNContext *pContext) override;
    VNObject *OperatorDecrement(VNContext *pContext) override;
    VNObject *OperatorMul(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorDiv(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorMod(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorAdd(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorSub(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorShiftLeft(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorShiftRightArithmetic(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorShiftRight(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorBitAnd(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorBitOr(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorBitXor(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorNotEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorGreaterEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorGreaterThan(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorLessEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorLessThan(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorMove(VNContext *pContext, VNObject *pOther) override;
    VNObject *Duplicate(VNContext *pContext) override;
    int CopyFrom(VNContext *pContext, VNObject *pSource) override;
    int WriteToStream(VNContext *pContext, KSystem::KFileInterface *pFile) override;
    int WriteToXML(VNContext *pContext, KSystem::KXMLDocument *pElement) override;
    int ReadFromStream(VNContext *pContext, KSystem::KFileInterface *pFile) override;
    int ReadFromXML(VNContext *pContext, KSystem::KXMLDocument *pElement) override;

    int64_t GetValue() const { return m_nValue; }
    int32_t GetKind() const { return m_nKind; }
    // Stores the value normalised to the kind (the makers' refill).
    void Assign(int64_t nValue, int32_t nKind)
    {
        // The kind is stored as given, without a check. With kind 7 the value goes in unchanged;
        // other kinds go through NormalizeToKind.
        m_nKind = nKind;
        m_nValue = VNArithmetic::Normalize(nValue, nKind);
    }
    // Normalises the present value again under the new kind. Bits lost to a narrow kind do not
    // come back: a later change to kind 7 keeps the value as it then is.
    void SetKind(int32_t nKind) { Assign(m_nValue, nKind); }
    // Signedness and width are looked up from the kind on each call, so there is no second copy to
    // keep in step.
    bool IsSigned() const { return VNArithmetic::IsSignedKind(m_nKind); }
    int GetBitCount() const { return VNArithmetic::GetKindBitCount(m_nKind); }

private:
    VNObject *Compare(VNContext *pContext, VNObject *pOther, int nOperator);

    // Kept normalised to m_nKind. Write the two fields through Assign, because setting one alone
    // could leave a value that does not fit its kind.
    int64_t m_nValue;
    int32_t m_nKind;
};

// Class objects of the three kinds.
class NSL_EXPORT VNNumberClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNNumberClass)

public:
    VNNumberClass(VNClass *pMetaclass, const wchar_t *pwszName);
    // The static bit-pattern functions "doubleToLongBits",
    // "floatToIntBits", "longBitsToDouble" and "intBitsToFloat".
    void DefineMembers(VNContext *pContext) override;
    VNObject *Construct(VNContext *pContext, VNObject *pArguments) override;
    VNObject *NewDefaultValue(VNContext *pContext) override;
    bool AcceptsValue(VNObject *pValue, int nMode) override;
    VNObject *CastValue(VNContext *pContext, VNObject *pValue, int nMode) override;
};

// The kind is a constructor argument, so one C++ class serves several integer classes of the
// language, told apart by name and kind.
class NSL_EXPORT VNIntegerClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNIntegerClass)

public:
    VNIntegerClass(VNClass *pMetaclass, const wchar_t *pwszName, int32_t nKind);
    // The static functions "longBitsToDouble" and "intBitsToFloat".
    void DefineMembers(VNContext *pContext) override;
    VNObject *Construct(VNContext *pContext, VNObject *pArguments) override;
    VNObject *NewDefaultValue(VNContext *pContext) override;
    bool AcceptsValue(VNObject *pValue, int nMode) override;
    VNObject *CastValue(VNContext *pContext, VNObject *pValue, int nMode) override;
    int32_t GetKind() const { return m_nKind; }

private:
    // Set by the constructor; the class offers a getter and no setter.
    int32_t m_nKind;
};

// DefineMembers is not overridden, so unlike the two classes above this one adds no static
// functions of its own.
class NSL_EXPORT VNBooleanClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNBooleanClass)

public:
    VNBooleanClass(VNClass *pMetaclass, const wchar_t *pwszName);
    VNObject *Construct(VNContext *pContext, VNObject *pArguments) override;
    VNObject *NewDefaultValue(VNContext *pContext) override;
    bool AcceptsValue(VNObject *pValue, int nMode) override;
    VNObject *CastValue(VNContext *pContext, VNObject *pValue, int nMode) override;
};

} // namespace Velnor
