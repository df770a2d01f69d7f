/*
 * Implements the script String: a changeable text in m_strText with its conversions, operators,
 * persistence and script-callable natives, plus the class object that registers and constructs it.
 * DefineMembers binds the natives to prototypes, and Construct makes an empty String that one of
 * the init natives then fills in place. A native first checks this, either as a real String
 * (ThisString) or as a value that can give a text (ThisText), then reads its arguments with
 * defaults. Comparison, concatenation and assignment read the other operand through its ToString,
 * so they also work across types.
 */
#include "velnor/system/vn_string.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_stream.h"
#include "common/kovara/ksys_xml_document.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_persistence.h"

#include <cstring>
#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNString, Velnor::VNObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNStringClass, Velnor::VNClass)

namespace Velnor {

namespace {

// The largest text a repetition builds (code units); beyond it the
// operator gives no result instead of an allocation that cannot succeed.
const int64_t c_nRepeatLimit = 0x3FFFFFFF;

} // namespace

VNString::VNString(VNClass *pClass, const wchar_t *pwszText) : VNObject(pClass, typeString)
{
    AssignText(pwszText);
}

VNString::~VNString() {}

// A null pointer empties the text, so the constructor and SetString accept null as the empty
// String.
void VNString::AssignText(const wchar_t *pwszText)
{
    if (pwszText != nullptr)
        m_strText = pwszText;
    else
        m_strText.FreeString();
}

const wchar_t *VNString::GetScriptClassName()
{
    return L"String";
}

// Returns this without adding a reference, unlike the operators and natives that hand out AddRef;
// a null name matches nothing.
VNObject *VNString::InstanceOfName(const wchar_t *pwszName)
{
    return pwszName != nullptr && KSystem::KString::CompareText(pwszName, L"String") == 0 ? this : nullptr;
}

// StringMappingFilter picks the map members it uses by this answer.
bool VNString::IsString()
{
    return true;
}

bool VNString::IsObject()
{
    return true;
}

// The parsers' failure flags are not consulted: a String always has a
// number (a text without digits reads as the parsers' start values).
bool VNString::AsInteger(int64_t &nValue)
{
    nValue = m_strText.AsInteger(10, true);
    return true;
}

bool VNString::AsNumber(double &rValue)
{
    rValue = m_strText.AsNumber();
    return true;
}

bool VNString::AsBoolean()
{
    // Only the length counts: the texts "0" and "false" are both true, and just the empty text is
    // false.
    return m_strText.GetLength() != 0;
}

// Overwrites whatever strText held and cannot fail, so an operand that is a String never takes the
// conversion failure branches of the operators.
bool VNString::ToString(KSystem::KString &strText)
{
    strText = m_strText;
    return true;
}

bool VNString::Equals(VNObject *pOther)
{
    // The other value needs only a text, not to be a String: a value of another type whose
    // ToString gives the same text is equal. Null is never equal.
    if (pOther == nullptr)
        return false;
    KSystem::KString strOther;
    return pOther->ToString(strOther) && m_strText.Compare(strOther) == 0;
}

// Writes the text between double quotes, with quotes inside the text left as they are. The last
// two parameters are not used, and a null output writes nothing.
void VNString::WriteDump(KSystem::KFileInterface *pOutput, int32_t, const wchar_t *)
{
    if (pOutput == nullptr)
        return;
    KSystem::KString strLine(L"\"");
    strLine.Append(m_strText);
    strLine.AppendChar(L'"');
    pOutput->GetOutputStream()->WriteText(strLine, 1);
}

// The setters replace the text by the value's written form and return 0 as success; the object
// stays a String and does not take the type of the value.
int VNString::SetInteger(int64_t nValue)
{
    m_strText.SetInteger(nValue, 0, 10);
    return 0;
}

int VNString::SetNumber(double rValue)
{
    m_strText.SetNumber(rValue, 0);
    return 0;
}

int VNString::SetString(const wchar_t *pwszText)
{
    AssignText(pwszText);
    return 0;
}

// Empties the text before the base class resets its own part, so that the next user of the object
// does not find the previous text.
void VNString::ResetForReuse(VNContext *pContext)
{
    m_strText.FreeString();
    VNObject::ResetForReuse(pContext);
}

VNObject *VNString::CloneDeep(VNContext *pContext)
{
    return pContext->NewString(m_strText.GetBuffer());
}

// The object holds nothing but its text, so a duplicate and a deep clone are the same thing.
VNObject *VNString::Duplicate(VNContext *pContext)
{
    return CloneDeep(pContext);
}

int VNString::CopyFrom(VNContext *pContext, VNObject *pSource)
{
    // OperatorMove hands back a counted reference to this, which is released here because the
    // caller gets only a status. A failed conversion is reported by the exception that
    // OperatorMove raises; the returned value is 0 in that case too.
    pContext->ReleaseObject(OperatorMove(pContext, pSource));
    return 0;
}

// Unary plus gives a new String rather than this, so a later change of the result leaves the
// operand alone.
VNObject *VNString::OperatorPlus(VNContext *pContext)
{
    return CloneDeep(pContext);
}

// Unary minus gives the text reversed, "abc" becoming "cba". The reversal runs on a copy because
// Reverse works in place and the operand must keep its text.
VNObject *VNString::OperatorNegate(VNContext *pContext)
{
    KSystem::KString strText(m_strText);
    strText.Reverse();
    return pContext->NewString(strText.GetBuffer());
}

VNObject *VNString::OperatorMul(VNContext *pContext, VNObject *pOther)
{
    int64_t n;
    if (pOther == nullptr || !pOther->AsInteger(n))
        return nullptr;
    // The size of the count is taken in unsigned arithmetic, because negating the smallest 64-bit
    // value as a signed number would overflow.
    uint64_t nTimes = n < 0 ? 0 - (uint64_t)n : (uint64_t)n;
    uint64_t nLength = (uint64_t)m_strText.GetLength();
    // Dividing the limit avoids a product that could overflow, and the length test in front avoids
    // a division by zero. With 3 units the limit allows 1073741823 / 3 = 357913941 repetitions;
    // one more gives null. Passing this test also means that the count fits the int handed to
    // Repeat below.
    if (nLength != 0 && nTimes > (uint64_t)c_nRepeatLimit / nLength)
        return nullptr;
    KSystem::KString strText(m_strText);
    // An empty text skips the limit test, so its count may be too large for an int; it stays empty
    // however often it is repeated and must not reach Repeat. Otherwise the count goes on with its
    // sign, a negative one included.
    if (nLength == 0)
        strText.FreeString();
    else
        strText.Repeat((int)n);
    return pContext->NewString(strText.GetBuffer());
}

VNObject *VNString::OperatorAdd(VNContext *pContext, VNObject *pOther)
{
    // Joins on a copy, leaving both operands unchanged. An operand that is null or has no text
    // gives a null result, and nothing is raised here.
    KSystem::KString strOther;
    if (pOther == nullptr || !pOther->ToString(strOther))
        return nullptr;
    KSystem::KString strText(m_strText);
    strText.Append(strOther);
    return pContext->NewString(strText.GetBuffer());
}

// The base of the six comparison operators. It returns false when the other value is null or has
// no text, and nOrder is then left as the caller set it. The order is that of texts, not of
// numbers: "10" comes before "9".
bool VNString::CompareWith(VNObject *pOther, int &nOrder)
{
    KSystem::KString strOther;
    if (pOther == nullptr || !pOther->ToString(strOther))
        return false;
    nOrder = m_strText.Compare(strOther);
    return true;
}

VNObject *VNString::OperatorEqual(VNContext *pContext, VNObject *pOther)
{
    int nOrder = 1;
    // The operand is dereferenced first, so a reference that leads to nothing compares as null and
    // gives false.
    VNObject *pObject = pOther != nullptr ? pOther->Dereference() : nullptr;
    return pContext->NewBoolean(CompareWith(pObject, nOrder) && nOrder == 0);
}

VNObject *VNString::OperatorNotEqual(VNContext *pContext, VNObject *pOther)
{
    int nOrder = 1;
    VNObject *pObject = pOther != nullptr ? pOther->Dereference() : nullptr;
    // The exact opposite of OperatorEqual: a value that cannot be compared counts as different, so
    // comparing with null gives true.
    return pContext->NewBoolean(!CompareWith(pObject, nOrder) || nOrder != 0);
}

VNObject *VNString::OperatorGreaterEqual(VNContext *pContext, VNObject *pOther)
{
    // The order has no start value here; it is read only after CompareWith returned true, so the
    // left-to-right order of the condition matters. This holds for the four ordering operators.
    // With an operand that has no text all four give false, so "not less" does not imply "greater
    // or equal".
    int nOrder;
    return pContext->NewBoolean(CompareWith(pOther, nOrder) && nOrder >= 0);
}

VNObject *VNString::OperatorGreaterThan(VNContext *pContext, VNObject *pOther)
{
    int nOrder;
    return pContext->NewBoolean(CompareWith(pOther, nOrder) && nOrder > 0);
}

VNObject *VNString::OperatorLessEqual(VNContext *pContext, VNObject *pOther)
{
    int nOrder;
    return pContext->NewBoolean(CompareWith(pOther, nOrder) && nOrder <= 0);
}

VNObject *VNString::OperatorLessThan(VNContext *pContext, VNObject *pOther)
{
    int nOrder;
    return pContext->NewBoolean(CompareWith(pOther, nOrder) && nOrder < 0);
}

VNObject *VNString::OperatorMove(VNContext *pContext, VNObject *pOther)
{
    // Assigning a String to itself, also through a reference, ends here before its text would be
    // passed as both source and target of ToString.
    if (pOther != nullptr && pOther->Dereference() == this)
        return AddRef();
    // The other's ToString writes straight into this text, so a failed
    // conversion leaves what it wrote (a plain object's placeholder).
    if (pOther == nullptr || !pOther->ToString(m_strText))
    {
        pContext->ThrowException(L"文字列へ変換できません");
        return nullptr;
    }
    // The result is this with one more reference, which the caller has to release, as CopyFrom
    // does.
    return AddRef();
}

// Persistence: a counted run of UTF-16 units; the XML form is the element's
// text.
int VNString::WriteToStream(VNContext *, KSystem::KFileInterface *pFile)
{
    // Turns the success flag of the record functions into the status used by the persistence
    // methods: 0 for success, 1 for failure. ReadFromStream does the same.
    return VNRecordIO::WriteText(pFile, m_strText) ? 0 : 1;
}

int VNString::ReadFromStream(VNContext *, KSystem::KFileInterface *pFile)
{
    return VNRecordIO::ReadText(pFile, m_strText) ? 0 : 1;
}

int VNString::WriteToXML(VNContext *, KSystem::KXMLDocument *pElement)
{
    // An empty text is written as an empty literal instead of through GetBuffer, and ReadFromXML
    // turns a missing or empty element text back into the empty String.
    pElement->SetText(m_strText.GetLength() != 0 ? m_strText.GetBuffer() : L"");
    return 0;
}

int VNString::ReadFromXML(VNContext *, KSystem::KXMLDocument *pElement)
{
    KSystem::KString *pText = pElement->GetText();
    if (pText != nullptr && pText->GetLength() != 0)
        m_strText = *pText;
    else
        m_strText.FreeString();
    return 0;
}

// String members ----------------------------------------------------------------------

namespace {

// Both range messages go out with the same exception class: this one from charAt and the code
// array constructors, the next one from substring.
const wchar_t c_wszIndexBeyond[] = L"指標が範囲を超えています";
const wchar_t c_wszIndexOutside[] = L"指標が範囲外です";
const wchar_t c_wszIndexException[] = L"IndexOutOfBoundsException";
const wchar_t c_wszNoMemory[] = L"メモリを確保できません";

// "String.<member> 関数の this が String ではありません", raised unless an
// exception is pending.
void RaiseNotAString(VNContext *pContext, const wchar_t *pwszMember)
{
    KSystem::KString strMessage(L"String.");
    strMessage.AppendText(pwszMember);
    strMessage.AppendText(L" 関数の this が String ではありません");
    pContext->ThrowException(strMessage.GetBuffer());
}

// this as a String, or null with the member's this-check raised.
VNString *ThisString(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMember)
{
    // The object is tested as it is, without dereferencing. A null member name stands for a
    // constructor, which has a message of its own.
    VNString *pString = pThis != nullptr ? KSystem::TypedCast<VNString>(pThis) : nullptr;
    if (pString == nullptr)
    {
        if (pwszMember != nullptr)
            RaiseNotAString(pContext, pwszMember);
        else
            pContext->ThrowException(L"String 構築関数の this が String ではありません");
    }
    return pString;
}

// The text of this for the members that work on any value with a text.
bool ThisText(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMember, KSystem::KString &strText)
{
    // Less strict than ThisString: the members built on it work on a copy of the text and never
    // touch the object, so this need not be a String. The error message is the same.
    if (pThis != nullptr && pThis->ToString(strText))
        return true;
    RaiseNotAString(pContext, pwszMember);
    return false;
}

// A new String of the whole text (zero units inside it kept).
VNObject *NewText(VNContext *pContext, const KSystem::KString &strText)
{
    // The String is made empty and then given the text, because NewString takes only a pointer and
    // so has no length to go by. The result is null when NewString gives null, and the caller owns
    // the reference.
    VNObject *pValue = pContext->NewString(nullptr);
    VNString *pString = pValue != nullptr ? KSystem::TypedCast<VNString>(pValue) : nullptr;
    if (pString != nullptr)
        pString->AssignText(strText);
    return pValue;
}

} // namespace

// Gives code outside this source access to the local this-check; NewOfText below does the same for
// NewText.
VNString *VNString::CastThis(VNContext *pContext, VNObject *pThis, const wchar_t *pwszMember)
{
    return ThisString(pContext, pThis, pwszMember);
}

VNObject *VNString::NewOfText(VNContext *pContext, const KSystem::KString &strText)
{
    return NewText(pContext, strText);
}

namespace {

// Integer results of the natives are made here, so they share one 64-bit kind whatever the width
// of the value.
VNObject *NewLong(VNContext *pContext, int64_t nValue)
{
    return pContext->NewInteger(nValue, VNInteger::kindInt64);
}

// The argument's integer value, or the default when it is missing, null or
// has none (all 64 bits, for the counts compared in 64-bit arithmetic).
int64_t WholeIntegerAt(VNObject **ppArguments, uint32_t nArguments, uint32_t nIndex, int64_t nDefault)
{
    VNObject *pValue =
        nIndex < nArguments && ppArguments[nIndex] != nullptr ? ppArguments[nIndex]->Dereference() : nullptr;
    int64_t n;
    return pValue != nullptr && pValue->AsInteger(n) ? n : nDefault;
}

// The constructors fill this in place and return null also on success; Construct takes a null
// result to mean that the String it made is the one to hand out. A missing argument gives the
// empty text.
VNObject *StringFromText(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNString *pString = ThisString(pContext, pThis, nullptr);
    if (pString == nullptr)
        return nullptr;
    KSystem::KString strText;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strText, 0, L"");
    pString->AssignText(strText);
    return nullptr;
}

// The units behind a Uint16Pointer: with a count that fits, that many;
// otherwise the window's units up to its last zero unit (zero units inside
// are kept), or all of them when none is zero.
VNObject *StringFromPointer(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNString *pString = ThisString(pContext, pThis, nullptr);
    if (pString == nullptr)
        return nullptr;
    VNObject *pValue = nArguments > 0 && ppArguments[0] != nullptr ? ppArguments[0]->Dereference() : nullptr;
    VNTypedArrayPointer *pPointer = pValue != nullptr ? KSystem::TypedCast<VNTypedArrayPointer>(pValue) : nullptr;
    const uint8_t *pSource = pPointer != nullptr ? pPointer->GetAddress() : nullptr;
    // The pointer's length is in bytes, so units are counted as half of it, and an odd last byte
    // is ignored. An argument that is null or no typed pointer leaves 0 bytes, which gives the
    // empty String without raising.
    uint64_t nAvailable = pSource != nullptr ? pPointer->GetLength() : 0;
    int64_t nCount = WholeIntegerAt(ppArguments, nArguments, 1, -1);
    uint64_t nUnits;
    // A missing count arrives as -1 and takes the search. So does a count larger than the window:
    // with 10 bytes a count of 5 is used as given, while 6 would need 12 bytes and is dropped.
    // Doubling in unsigned arithmetic cannot wrap for a non-negative 64-bit count.
    if (nCount < 0 || (uint64_t)nCount * 2 > nAvailable)
    {
        uint64_t n = nAvailable / 2;
        nUnits = n;
        // Runs backwards, so the last zero unit decides. For the five units A, 0, B, 0, C it stops
        // at i = 4 and gives nUnits = 3, which keeps A, 0, B and drops C.
        for (uint64_t i = n; i > 0; i--)
        {
            if (pSource[(i - 1) * 2] == 0 && pSource[(i - 1) * 2 + 1] == 0)
            {
                nUnits = i - 1;
                break;
            }
        }
    }
    else
        nUnits = (uint64_t)nCount;
    KSystem::KString strText;
    // The window may start at an odd address: the units are read bytewise.
    if (nUnits != 0)
    {
        wchar_t *pUnits = strText.LockBuffer((int)nUnits);
        if (pUnits == nullptr)
        {
            pContext->ThrowException(c_wszNoMemory);
            return nullptr;
        }
        std::memcpy(pUnits, pSource, (size_t)nUnits * 2);
        strText.UnlockBuffer((int)nUnits);
    }
    // The text is replaced only here, so the return after a failed allocation leaves the String as
    // it was.
    pString->AssignText(strText);
    return nullptr;
}

// The low 16 bits of each element's integer value from the offset on; an
// element without one gives the unit 0.
VNObject *StringFromCodes(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNString *pString = ThisString(pContext, pThis, nullptr);
    if (pString == nullptr)
        return nullptr;
    VNObject *pArray = nArguments > 0 && ppArguments[0] != nullptr ? ppArguments[0]->Dereference() : nullptr;
    // A null array is accepted: the String keeps the text it has and nothing is raised.
    if (pArray == nullptr)
        return nullptr;
    int64_t nOffset = WholeIntegerAt(ppArguments, nArguments, 1, 0);
    int64_t nCount = WholeIntegerAt(ppArguments, nArguments, 2, -1);
    int64_t nLength = pArray->GetElementCount();
    // A count of -1 means everything from the offset on. For 5 elements and offset 2 that is 3
    // units; a count of 4 would raise. Offset 5 is still valid and gives the empty text.
    int64_t n = nCount == -1 ? nLength - nOffset : nCount;
    // The offset is checked before the last comparison uses it, and the rest is found by
    // subtraction because offset plus count could overflow.
    if (nOffset < 0 || nOffset > nLength || n < 0 || n > nLength - nOffset)
    {
        pContext->ThrowException(c_wszIndexBeyond, c_wszIndexException);
        return nullptr;
    }
    KSystem::KString strText;
    wchar_t *pUnits = n != 0 ? strText.LockBuffer((int)n) : nullptr;
    if (n != 0 && pUnits == nullptr)
    {
        pContext->ThrowException(c_wszNoMemory);
        return nullptr;
    }
    for (int64_t i = 0; i < n; i++)
    {
        VNObject *pElement = pArray->GetElementAt(pContext, (uint32_t)(nOffset + i));
        // The element may be a reference, so the value is read from its target, while the
        // reference released at the end of the round is the one on the element itself.
        VNObject *pTarget = pElement != nullptr ? pElement->Dereference() : nullptr;
        int64_t nCode = 0;
        if (pTarget == nullptr || !pTarget->AsInteger(nCode))
            nCode = 0;
        // Only the low 16 bits are kept: 0x12345 becomes the unit 0x2345. A larger code is not
        // split into a surrogate pair.
        pUnits[i] = (wchar_t)(uint16_t)nCode;
        pContext->ReleaseObject(pElement);
    }
    if (pUnits != nullptr)
        strText.UnlockBuffer((int)n);
    pString->AssignText(strText);
    return nullptr;
}

// Does the same as the constructor from a text, but under a member name, so a wrong this is
// reported as a call of setString.
VNObject *StringSetString(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNString *pString = ThisString(pContext, pThis, L"setString");
    if (pString == nullptr)
        return nullptr;
    KSystem::KString strText;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strText, 0, L"");
    pString->AssignText(strText);
    return nullptr;
}

VNObject *StringLength(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNString *pString = ThisString(pContext, pThis, L"length");
    return pString != nullptr ? NewLong(pContext, pString->GetText().GetLength()) : nullptr;
}

// From a start taken unsigned, so that a negative start finds nothing.
VNObject *StringIndexOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNString *pString = ThisString(pContext, pThis, L"indexOf");
    if (pString == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    KSystem::KString strFind;
    args.GetStringAt(strFind, 0, L"");
    int32_t nFirst = args.GetIntegerAt(1, 0);
    const KSystem::KString &strText = pString->GetText();
    // With a length of 5, a start of -1 becomes 4294967295 and a start of 5 is also too large;
    // both give -1. For the same reason an empty String never reaches the search, even for an
    // empty search text.
    if ((uint32_t)nFirst >= strText.GetLength())
        return NewLong(pContext, -1);
    return NewLong(pContext, strText.Find(strFind.GetLength() != 0 ? strFind.GetBuffer() : L"", nFirst));
}

VNObject *StringCharAt(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNString *pString = ThisString(pContext, pThis, L"charAt");
    if (pString == nullptr)
        return nullptr;
    int32_t nIndex = VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0);
    const KSystem::KString &strText = pString->GetText();
    // Unlike charCodeAt, an index outside the text raises here. The sign is tested first, so the
    // unsigned comparison sees only non-negative values.
    if (nIndex < 0 || (uint32_t)nIndex >= strText.GetLength())
    {
        pContext->ThrowException(c_wszIndexBeyond, c_wszIndexException);
        return nullptr;
    }
    // Exactly one UTF-16 unit is taken, so a character stored as a surrogate pair yields one of
    // its halves.
    return NewText(pContext, KSystem::KString(strText.GetBuffer() + nIndex, 1));
}

VNObject *StringCharCodeAt(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNString *pString = ThisString(pContext, pThis, L"charCodeAt");
    if (pString == nullptr)
        return nullptr;
    int32_t nIndex = VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0);
    // The index goes on unchecked and nothing is raised here, since CharCodeAt deals with the
    // range. The cast keeps the code between 0 and 65535, so the unit 0xFFFF comes out as 65535
    // and not as a negative number.
    return NewLong(pContext, (uint16_t)pString->GetText().CharCodeAt(nIndex));
}

VNObject *StringCharLastCodeAt(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                               uint32_t nArguments)
{
    VNString *pString = ThisString(pContext, pThis, L"charLastCodeAt");
    if (pString == nullptr)
        return nullptr;
    int32_t nIndex = VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0);
    return NewLong(pContext, (uint16_t)pString->GetText().CharLastCodeAt(nIndex));
}

VNObject *StringCompareTo(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNString *pString = ThisString(pContext, pThis, L"compareTo");
    if (pString == nullptr)
        return nullptr;
    // A missing argument compares against the empty text. The same holds for compareToIgnoreCase.
    KSystem::KString strOther;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strOther, 0, L"");
    return NewLong(pContext, pString->GetText().Compare(strOther));
}

VNObject *StringCompareToIgnoreCase(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                    uint32_t nArguments)
{
    VNString *pString = ThisString(pContext, pThis, L"compareToIgnoreCase");
    if (pString == nullptr)
        return nullptr;
    KSystem::KString strOther;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strOther, 0, L"");
    return NewLong(pContext, pString->GetText().CompareNoCase(strOther));
}

// Every occurrence, left to right without overlap; the String itself when
// there is none.  The empty old text would be found at every place without
// moving on: it gives an unchanged copy.  The places are found first, so
// that the result is built in one buffer of its final length.
VNObject *StringReplace(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNString *pString = ThisString(pContext, pThis, L"replace");
    if (pString == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    KSystem::KString strOld, strNew;
    args.GetStringAt(strOld, 0, L"");
    args.GetStringAt(strNew, 1, L"");
    const KSystem::KString &strText = pString->GetText();
    if (strOld.GetLength() == 0)
        return NewText(pContext, strText);
    const wchar_t *pwszOld = strOld.GetBuffer();
    const uint32_t nOld = strOld.GetLength(), nNew = strNew.GetLength();
    std::vector<uint32_t> places;
    // Each search goes on behind the whole match, which is what keeps the places apart: in "aaa"
    // the text "aa" is found at 0 only, since the next search starts at 2.
    for (int nFound = strText.Find(pwszOld, 0); nFound >= 0; nFound = strText.Find(pwszOld, nFound + (int)nOld))
        places.push_back((uint32_t)nFound);
    if (places.empty())
        return pString->AddRef();
    // Replacing "X" by "--" in "aXbXX" finds the places 1, 3 and 4 and gives 5 - 3 * 1 + 3 * 2 = 8
    // units. The matches do not overlap, so the subtraction cannot go below zero, and 64 bits hold
    // a result that would not fit in 32.
    uint64_t nTotal = strText.GetLength() - (uint64_t)places.size() * nOld + (uint64_t)places.size() * nNew;
    // Reached when the matches cover the whole text and the new text is empty; no buffer of zero
    // units is asked for.
    if (nTotal == 0)
        return pContext->NewString(nullptr);
    KSystem::KString strResult;
    // LockBuffer takes an int, so a larger total counts as a failed allocation instead of being
    // cut by the cast.
    wchar_t *pOut = nTotal < 0x7FFFFFFF ? strResult.LockBuffer((int)nTotal) : nullptr;
    if (pOut == nullptr)
    {
        pContext->ThrowException(c_wszNoMemory);
        return nullptr;
    }
    const wchar_t *pText = strText.GetBuffer();
    uint32_t nFrom = 0;
    // Each round copies the units between the previous match and this one, then the new text, and
    // moves nFrom behind the match. Adjacent matches copy zero units in between. The copy after
    // the loop adds what follows the last match, so exactly nTotal units are written.
    for (uint32_t nPlace : places)
    {
        std::memcpy(pOut, pText + nFrom, (nPlace - nFrom) * sizeof(wchar_t));
        pOut += nPlace - nFrom;
        if (nNew != 0)
            std::memcpy(pOut, strNew.GetBuffer(), nNew * sizeof(wchar_t));
        pOut += nNew;
        nFrom = nPlace + nOld;
    }
    std::memcpy(pOut, pText + nFrom, (strText.GetLength() - nFrom) * sizeof(wchar_t));
    strResult.UnlockBuffer((int)nTotal);
    return NewText(pContext, strResult);
}

VNObject *StringSubstring(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNString *pString = ThisString(pContext, pThis, L"substring");
    if (pString == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    int32_t nBegin = args.GetIntegerAt(0, 0);
    // The form without an end shares this native: the missing argument reads as -1, which below
    // means the end of the text.
    int32_t nEnd = args.GetIntegerAt(1, -1);
    const KSystem::KString &strText = pString->GetText();
    int32_t nLength = (int32_t)strText.GetLength();
    if (nBegin < 0)
        nBegin = 0;
    // This comes before the test of the end, so a begin past the text gives the empty String
    // whatever the end is: on "abc", begin 5 with end 2 does not raise.
    if (nBegin >= nLength)
        return pContext->NewString(nullptr);
    // On "hello", begin 1 with end -1 or 9 uses end 5 and gives "ello". Begin 3 with end 1 stays
    // as it is and raises below.
    if (nEnd < 0 || nEnd > nLength)
        nEnd = nLength;
    if (nEnd < nBegin)
    {
        pContext->ThrowException(c_wszIndexOutside, c_wszIndexException);
        return nullptr;
    }
    return NewText(pContext, strText.Middle(nBegin, nEnd - nBegin));
}

// A char Array of the units; a store that raises is passed over.
VNObject *StringToCharArray(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNString *pString = ThisString(pContext, pThis, L"toCharArray");
    if (pString == nullptr)
        return nullptr;
    VNObject *pArray = pContext->NewArray(0x7FFFFFFF, pContext->GetClassAt(VNContext::classChar));
    if (pArray == nullptr)
        return nullptr;
    const KSystem::KString &strText = pString->GetText();
    for (uint32_t i = 0; i < strText.GetLength(); i++)
    {
        pContext->ReleaseObject(pArray->SetElementAt(pContext, i, NewLong(pContext, (uint16_t)strText.GetBuffer()[i])));
        // The exception is cleared so that it does not stay pending for the following stores or
        // for the caller; the loop goes on with the next unit.
        if (pContext->HasException())
            pContext->ClearException();
    }
    return pArray;
}

VNObject *StringToUpperCase(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KSystem::KString strText;
    if (!ThisText(pContext, pThis, L"toUpperCase", strText))
        return nullptr;
    strText.MakeUpper();
    return NewText(pContext, strText);
}

VNObject *StringToLowerCase(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KSystem::KString strText;
    if (!ThisText(pContext, pThis, L"toLowerCase", strText))
        return nullptr;
    strText.MakeLower();
    return NewText(pContext, strText);
}

// A count taken unsigned: one at or past the length (a negative one too)
// leaves nothing.
VNObject *StringChopRight(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KSystem::KString strText;
    if (!ThisText(pContext, pThis, L"chopRight", strText))
        return nullptr;
    // The default removes one unit. On "hello" a count of 2 keeps the left 3 units, "hel", while
    // -1 becomes 4294967295 and gives the empty String.
    uint32_t nCount = (uint32_t)VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 1);
    if (nCount >= strText.GetLength())
        return pContext->NewString(nullptr);
    return NewText(pContext, strText.Left((int)(strText.GetLength() - nCount)));
}

VNObject *StringTrim(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KSystem::KString strText;
    if (!ThisText(pContext, pThis, L"trim", strText))
        return nullptr;
    strText.TrimRight();
    strText.TrimLeft();
    return NewText(pContext, strText);
}

VNObject *StringTrimRight(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KSystem::KString strText;
    if (!ThisText(pContext, pThis, L"trimRight", strText))
        return nullptr;
    strText.TrimRight();
    return NewText(pContext, strText);
}

VNObject *StringTrimLeft(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KSystem::KString strText;
    if (!ThisText(pContext, pThis, L"trimLeft", strText))
        return nullptr;
    strText.TrimLeft();
    return NewText(pContext, strText);
}

VNObject *StringAsInteger(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    int64_t nValue;
    // A String always converts, so this raises only for a null this or for a value of another type
    // without an integer; asNumber behaves alike.
    if (pThis == nullptr || !pThis->AsInteger(nValue))
    {
        pContext->ThrowException(L"String を Integer に変換できません");
        return nullptr;
    }
    return NewLong(pContext, nValue);
}

VNObject *StringAsNumber(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    double rValue;
    if (pThis == nullptr || !pThis->AsNumber(rValue))
    {
        pContext->ThrowException(L"String を Number に変換できません");
        return nullptr;
    }
    return pContext->NewNumber(rValue);
}

// The text's parser starts from the value of the first digit, so an odd
// radix gives the plain value of the digits as an even one does.
VNObject *StringParseInt(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KSystem::KString strText;
    if (!ThisText(pContext, pThis, L"parseInt", strText))
        return nullptr;
    int32_t nRadix = VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 10);
    // A text without digits does not raise; the result is what the parser gives for it.
    return NewLong(pContext, strText.AsInteger(nRadix, true));
}

// The map's String members as a table of name and replacement, sorted and
// run over the text.  Members of other values, and those with an empty
// name (which would match everywhere without moving on), are left out; no
// map, or one that has no members of its own, gives an unchanged copy.
VNObject *StringMappingFilter(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                              uint32_t nArguments)
{
    VNString *pString = ThisString(pContext, pThis, L"mappingFilter");
    if (pString == nullptr)
        return nullptr;
    VNObject *pValue = nArguments > 0 && ppArguments[0] != nullptr ? ppArguments[0]->Dereference() : nullptr;
    // A value that is no dynamic object is treated like a null map: the member count is 0, the
    // table stays empty and the text is copied unchanged.
    VNDynamicObject *pMap = pValue != nullptr ? KSystem::TypedCast<VNDynamicObject>(pValue) : nullptr;
    // Names and texts are copied: the table must not depend on the map
    // staying as it is.
    std::vector<KSystem::KString> names, texts;
    uint32_t nMembers = pMap != nullptr ? pMap->GetElementCount() : 0;
    for (uint32_t i = 0; i < nMembers; i++)
    {
        const wchar_t *pwszName = pMap->GetElementNameAt(i);
        VNObject *pMember = pMap->GetElementAt(pContext, i);
        VNObject *pTarget = pMember != nullptr ? pMember->Dereference() : nullptr;
        KSystem::KString strText;
        if (pwszName != nullptr && pwszName[0] != 0 && pTarget != nullptr && pTarget->IsString() &&
            pTarget->ToString(strText))
        {
            names.emplace_back(pwszName);
            texts.push_back(strText);
        }
        // Released in each round, whether the member was taken or not; its text has been copied by
        // then.
        pContext->ReleaseObject(pMember);
    }
    // The table holds bare pointers into names and texts. It is filled only after both are
    // complete, because adding to a vector may move its strings, and both must stay unchanged
    // until MappingFilter is done.
    std::vector<KSystem::KString::MappingEntry> table(names.size());
    for (size_t i = 0; i < names.size(); i++)
    {
        table[i].m_pwszFrom = names[i].GetBuffer();
        table[i].m_pwszTo = texts[i].GetLength() != 0 ? texts[i].GetBuffer() : L"";
    }
    // The sort moves whole entries, so each name stays with its replacement. It has to come before
    // MappingFilter, which is handed the sorted table.
    KSystem::KString::SortMappingTable(table.data(), (int)table.size());
    return NewText(pContext, pString->GetText().MappingFilter(table.data(), (int)table.size()));
}

} // namespace

// String class ----------------------------------------------------------------------

VNStringClass::VNStringClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"String") {}

VNStringClass::~VNStringClass() {}

namespace {

// These help texts describe the range handling of the natives bound to them below, so a change to
// one needs the other changed too.
const wchar_t c_wszCharCodeAtHelp[] =
    L"index 番目の文字コードを返します。index が負または文字列長以上のときは 0 を返します。";
const wchar_t c_wszCharLastCodeAtHelp[] = L"末尾から数えて index 番目 (0 が最後の文字) の文字コードを返します。"
                                          L"index が負または文字列長以上のときは 0 を返します。";
const wchar_t c_wszSubstringHelp[] = L"begin から末尾までの部分文字列を返します。負の begin は 0 とみなし、"
                                     L"begin が文字列長以上のときは空文字列を返します。";
const wchar_t c_wszSubstringRangeHelp[] =
    L"begin から end の直前までの部分文字列を返します。負の begin は 0 とみなし、負または文字列長を超える end "
    L"は文字列長とみなします。begin が文字列長以上のときは空文字列を返し、end が begin より前のときは "
    L"IndexOutOfBoundsException を送出します。";

} // namespace

void VNStringClass::DefineMembers(VNContext *pContext)
{
    // A declaration that does not parse is traced and left out.
    KSystem::KParserErrorTracer tracer;
    // Scripts see these names and numbers as constants of String, so changing a value changes the
    // meaning of scripts that stored it.
    static const struct
    {
        const wchar_t *pwszName;
        int64_t nValue;
    } c_aEncodings[] = {{L"encodingUnknown", -1},  {L"encodingShiftJIS", 0}, {L"encodingUTF8", 1},
                        {L"encodingISO2022JP", 2}, {L"encodingEUCJP", 3},    {L"encodingUTF16", 4}};
    for (const auto &encoding : c_aEncodings)
        DefineIntegerConstant(pContext, encoding.pwszName, encoding.nValue, attrConstant);

    // The constructors and the setter change the String: no result class,
    // not const.
    static const VNNativeMethodEntry c_aProcedures[] = {
        {L"<init>", nullptr, L"String value", &StringFromText},
        {L"<init>", nullptr, L"Uint16Pointer value", &StringFromPointer},
        {L"<init>", nullptr, L"Uint16Pointer value, int count", &StringFromPointer},
        {L"<init>", nullptr, L"char[] value", &StringFromCodes},
        {L"<init>", nullptr, L"char[] value, int offset, int count", &StringFromCodes},
        {L"setString", nullptr, L"String str", &StringSetString},
        {nullptr, nullptr, nullptr, nullptr},
    };
    // No row count is passed; the row of nulls closes the table and has to stay last.
    AddNativeMethod(pContext, &tracer, c_aProcedures);

    // A separate table type, since these members also carry a help text. Both substring forms bind
    // to the same native, which tells them apart by its default for the end.
    static const struct
    {
        const wchar_t *pwszName;
        const wchar_t *pwszReturn;
        const wchar_t *pwszParameters;
        VNNativeMethod pfnNative;
        const wchar_t *pwszHelp;
    } c_aMembers[] = {
        {L"length", L"int", L"", &StringLength, nullptr},
        {L"indexOf", L"int", L"String str, int first = 0", &StringIndexOf, nullptr},
        {L"charAt", L"String", L"int index", &StringCharAt, nullptr},
        {L"charCodeAt", L"char", L"int index", &StringCharCodeAt, c_wszCharCodeAtHelp},
        {L"charLastCodeAt", L"char", L"int index", &StringCharLastCodeAt, c_wszCharLastCodeAtHelp},
        {L"compareTo", L"int", L"String str", &StringCompareTo, nullptr},
        {L"compareToIgnoreCase", L"int", L"String str", &StringCompareToIgnoreCase, nullptr},
        {L"replace", L"String", L"String oldStr, String newStr", &StringReplace, nullptr},
        {L"substring", L"String", L"int begin", &StringSubstring, c_wszSubstringHelp},
        {L"substring", L"String", L"int begin, int end", &StringSubstring, c_wszSubstringRangeHelp},
        {L"toCharArray", L"char[]", L"", &StringToCharArray, nullptr},
        {L"toUpperCase", L"String", L"", &StringToUpperCase, nullptr},
        {L"toLowerCase", L"String", L"", &StringToLowerCase, nullptr},
        {L"chopRight", L"String", L"int count = 1", &StringChopRight, nullptr},
        {L"trim", L"String", L"", &StringTrim, nullptr},
        {L"trimRight", L"String", L"", &StringTrimRight, nullptr},
        {L"trimLeft", L"String", L"", &StringTrimLeft, nullptr},
        {L"asInteger", L"long", L"", &StringAsInteger, nullptr},
        {L"asNumber", L"double", L"", &StringAsNumber, nullptr},
        {L"parseInt", L"long", L"int radix = 10", &StringParseInt, nullptr},
        {L"mappingFilter", L"String", L"HashMap map", &StringMappingFilter, nullptr},
    };
    // Each member is registered as const, which fits natives that return new values and leave this
    // unchanged; one that alters the String belongs in the table above.
    for (const auto &member : c_aMembers)
        AddNativeMethod(pContext, &tracer, member.pwszName, member.pwszReturn, member.pwszParameters, member.pfnNative,
                        VNFunctionPrototype::flagConst, member.pwszHelp);
    DefineFormatMembers(pContext, &tracer);
    DefinePathMembers(pContext, &tracer);
}

VNObject *VNStringClass::Construct(VNContext *pContext, VNObject *pArguments)
{
    // The String exists before any constructor runs. Without arguments it is returned empty at
    // once, so no constructor has to match an empty argument list.
    VNObject *pString = pContext->NewString(nullptr);
    if (pArguments == nullptr || pArguments->GetElementCount() == 0 || pString == nullptr)
        return pString;
    VNFunctionObject *pConstructor = KSystem::TypedCast<VNFunctionObject>(m_pConstructor);
    bool bFound = false;
    VNObject *pResult = nullptr;
    if (pConstructor != nullptr)
        pResult = pContext->CallFunctionWithArray(pConstructor, pString, pArguments, 0, &bFound);
    // bFound stays false when no constructor fits the arguments, and also when the class has no
    // constructor object at all. The new String is still returned after raising.
    if (!bFound)
        pContext->ThrowException(L"構築関数の呼び出しで引数がプロトタイプに一致しません");
    // The init natives of this class return null. A constructor that does return a value replaces
    // the new String, whose reference is then given up here.
    if (pResult != nullptr)
    {
        pContext->ReleaseObject(pString);
        return pResult;
    }
    return pString;
}

// Mode 1 accepts any value, as CastValue then converts through the text. In other modes a value
// must be null or an instance of this class or of a derived one.
bool VNStringClass::AcceptsValue(VNObject *pValue, int nMode)
{
    if (nMode == 1)
        return true;
    VNObject *pObject = pValue != nullptr ? pValue->Dereference() : nullptr;
    if (pObject == nullptr)
        return true;
    return pObject->GetClass() != nullptr && pObject->GetClass()->IsDerivedFrom(this);
}

VNObject *VNStringClass::CastValue(VNContext *pContext, VNObject *pValue, int nMode)
{
    VNObject *pObject = pValue != nullptr ? pValue->Dereference() : nullptr;
    if (nMode == 1)
    {
        // In converting mode a null becomes the four-letter text "null", whereas the other modes
        // below keep it null.
        if (pObject == nullptr)
            return pContext->NewString(L"null");
        KSystem::KString strText;
        // A value without a text gives null with nothing raised here, although AcceptsValue
        // answers true for it in this mode.
        if (!pObject->ToString(strText))
            return nullptr;
        return pContext->NewString(strText.GetLength() != 0 ? strText.GetBuffer() : nullptr);
    }
    // The null result is a pointer object tied to this class, so it differs from the plain null
    // pointer returned below, which means that the value cannot be cast.
    if (pObject == nullptr)
        return pContext->NewPointer(nullptr, this);
    // No copy is made: the caller gets another reference to the same String and sees later changes
    // to it.
    if (pObject->GetClass() != nullptr && pObject->GetClass()->IsDerivedFrom(this))
        return pObject->AddRef();
    return nullptr;
}

} // namespace Velnor
