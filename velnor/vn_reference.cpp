/*
 * Implements values that stand for another value. A reference owns one count of its target and
 * hands nearly every question, operator and member access on to it; with no target it answers
 * false, null, zero or an error code. A pointer builds on that but can be aimed elsewhere:
 * assignment replaces its target, checked against a declared class if it has one. An element place
 * remembers an array and an index, reads as undefined and stores into the array when assigned.
 * Chains may lead back to themselves, so the recursive paths that could loop here take a nesting
 * guard.
 */
#include "velnor/vn_reference.h"

#include "common/kovara/ksys_file_interface.h"
#include "velnor/vn_class.h"
#include "common/kovara/ksys_xml_document.h"
#include "velnor/vn_context.h"
#include "velnor/vn_internal.h"
#include "velnor/vn_persistence.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNReference, Velnor::VNObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNPointer, Velnor::VNReference)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNReferenceElement, Velnor::VNObject)

namespace Velnor {

namespace {

// Lets the context release the value where there is one; callers may pass a null context, as the
// check allows.
void ReleaseThrough(VNContext *pContext, VNObject *pValue)
{
    if (pContext != nullptr)
        pContext->ReleaseObject(pValue);
    else
        VNObject::Release(pValue);
}

} // namespace

// Reference ----------------------------------------------------------------------

VNReference::VNReference(VNObject *pTarget, int32_t nTypeId) : VNObject(nullptr, nTypeId), m_pTarget(pTarget) {}

// Gives back the one count held on the target, so whoever hands a target over must not release it
// as well.
VNReference::~VNReference()
{
    VNObject::Release(m_pTarget);
}

// Takes over the caller's count without adding one. The new target is in place before the old one
// is released, so code run by that release does not meet the old pointer here.
void VNReference::SetTarget(VNObject *pValue)
{
    VNObject *pOld = m_pTarget;
    m_pTarget = pValue;
    VNObject::Release(pOld);
}

// The count moves to the caller; the reference is left empty and its destructor has nothing of it
// to release.
VNObject *VNReference::TakeTarget()
{
    VNObject *pTarget = m_pTarget;
    m_pTarget = nullptr;
    return pTarget;
}

const wchar_t *VNReference::GetScriptClassName()
{
    return m_pTarget != nullptr ? m_pTarget->GetScriptClassName() : nullptr;
}

// The answer is the target's, so a successful test yields a value behind the reference and not the
// reference itself.
VNObject *VNReference::InstanceOf(VNClass *pClass)
{
    return m_pTarget != nullptr ? m_pTarget->InstanceOf(pClass) : nullptr;
}

VNObject *VNReference::InstanceOfName(const wchar_t *pwszName)
{
    return m_pTarget != nullptr ? m_pTarget->InstanceOfName(pwszName) : nullptr;
}

bool VNReference::IsInteger()
{
    return m_pTarget != nullptr && m_pTarget->IsInteger();
}

bool VNReference::IsNumber()
{
    return m_pTarget != nullptr && m_pTarget->IsNumber();
}

bool VNReference::IsString()
{
    return m_pTarget != nullptr && m_pTarget->IsString();
}

bool VNReference::IsObject()
{
    return m_pTarget != nullptr && m_pTarget->IsObject();
}

// Without a target nValue is left as it was, so callers must look at the result first.
bool VNReference::AsInteger(int64_t &nValue)
{
    return m_pTarget != nullptr && m_pTarget->AsInteger(nValue);
}

bool VNReference::AsNumber(double &rValue)
{
    return m_pTarget != nullptr && m_pTarget->AsNumber(rValue);
}

bool VNReference::AsBoolean()
{
    return m_pTarget != nullptr && m_pTarget->AsBoolean();
}

bool VNReference::ToString(KSystem::KString &strText)
{
    if (m_pTarget != nullptr)
        return m_pTarget->ToString(strText);
    strText = L"undefined";
    return true;
}

bool VNReference::Equals(VNObject *pOther)
{
    if (pOther == this)
        return true;
    // The other side is followed to its final value, so references to equal values compare equal
    // whatever the length of their chains.
    VNObject *pObject = pOther != nullptr ? pOther->Dereference() : nullptr;
    if (pObject != nullptr)
    {
        if (m_pTarget == nullptr)
            return false;
        // A reference chain that leads back to itself ends here.
        VNNestingGuard guard;
        return guard.IsAllowed() && m_pTarget->Equals(pObject);
    }
    // The other side has no value, so the two are equal exactly when this chain ends in nothing as
    // well. A reference to an empty reference therefore equals null.
    return Dereference() == nullptr;
}

void VNReference::WriteDump(KSystem::KFileInterface *pOutput, int32_t nDepth, const wchar_t *pwszIndent)
{
    if (pOutput == nullptr)
        return;
    KSystem::KString strLine(L"--> ");
    if (m_pTarget == nullptr)
    {
        strLine.AppendText(L"null");
        pOutput->GetOutputStream()->WriteText(strLine, 1);
        return;
    }
    strLine.AppendText(m_pTarget->GetScriptClassName());
    strLine.AppendText(L" (#");
    KSystem::KString strAddress;
    strAddress.SetInteger((int64_t)(uintptr_t)m_pTarget, 8, 16);
    strLine.Append(strAddress);
    strLine.AppendText(L") : ");
    pOutput->GetOutputStream()->WriteText(strLine, 1);
    // The depth falls by one for each reference followed: a depth of 1 prints this line and the
    // target's dump at depth 0. A negative depth never meets this test, and the guard below is
    // what ends a loop.
    if (nDepth == 0)
        return;
    VNNestingGuard guard;
    if (!guard.IsAllowed())
    {
        pOutput->GetOutputStream()->WriteText(KSystem::KString(L"..."), 1);
        return;
    }
    m_pTarget->WriteDump(pOutput, nDepth - 1, pwszIndent);
}

// Changes the target in place, so other holders of the target see the new value too. An empty
// reference does not create one and answers 1.
int VNReference::SetInteger(int64_t nValue)
{
    return m_pTarget != nullptr ? m_pTarget->SetInteger(nValue) : 1;
}

int VNReference::SetNumber(double rValue)
{
    return m_pTarget != nullptr ? m_pTarget->SetNumber(rValue) : 1;
}

int VNReference::SetString(const wchar_t *pwszText)
{
    return m_pTarget != nullptr ? m_pTarget->SetString(pwszText) : 1;
}

void VNReference::ResetForReuse(VNContext *pContext)
{
    // Emptied before the release, so that the reference does not point at a value being given
    // back, and before the base class resets its own part.
    VNObject *pOld = m_pTarget;
    m_pTarget = nullptr;
    ReleaseThrough(pContext, pOld);
    VNObject::ResetForReuse(pContext);
}

// Copies the value and not the reference: the result is whatever the target's Clone gives. Null
// alone does not tell an empty reference from too deep a nesting; only the latter throws.
VNObject *VNReference::Clone(VNContext *pContext)
{
    if (m_pTarget == nullptr)
        return nullptr;
    VNNestingGuard guard;
    if (!guard.IsAllowed())
    {
        pContext->ThrowException(g_wszNestingTooDeep);
        return nullptr;
    }
    return m_pTarget->Clone(pContext);
}

VNObject *VNReference::CloneDeep(VNContext *pContext)
{
    if (m_pTarget == nullptr)
        return nullptr;
    VNNestingGuard guard;
    if (!guard.IsAllowed())
    {
        pContext->ThrowException(g_wszNestingTooDeep);
        return nullptr;
    }
    return m_pTarget->CloneDeep(pContext);
}

VNObject *VNReference::Dereference()
{
    if (m_pTarget == nullptr)
        return nullptr;
    // Only references, pointers and the element and member places (the
    // other id) stand for another value; any other target answers itself,
    // which the guard allows unless a nesting stands at its limit.
    const int32_t nTarget = m_pTarget->GetTypeId();
    // The short way for a target that is a plain value, which spares the guard. As soon as some
    // nesting stands at its limit the guarded way is taken, so the refusal is the same for all
    // targets.
    if (nTarget != typeReference && nTarget != typePointer && nTarget != typeOther &&
        __atomic_load_n(&g_nNestingsAtLimit, __ATOMIC_RELAXED) == 0)
        return m_pTarget;
    VNNestingGuard guard;
    // Too deep a chain looks like an empty one: it gives null and throws nothing.
    return guard.IsAllowed() ? m_pTarget->Dereference() : nullptr;
}

VNObject *VNReference::GetElementAt(VNContext *pContext, uint32_t nIndex)
{
    return m_pTarget != nullptr ? m_pTarget->GetElementAt(pContext, nIndex) : nullptr;
}

const wchar_t *VNReference::GetElementNameAt(uint32_t nIndex)
{
    return m_pTarget != nullptr ? m_pTarget->GetElementNameAt(nIndex) : nullptr;
}

VNObject *VNReference::SetElementAt(VNContext *pContext, uint32_t nIndex, VNObject *pValue)
{
    if (m_pTarget != nullptr)
        return m_pTarget->SetElementAt(pContext, nIndex, pValue);
    // The caller hands over its count of pValue with the call, so without an array to take it the
    // count is given back here.
    ReleaseThrough(pContext, pValue);
    return nullptr;
}

uint32_t VNReference::GetElementCount()
{
    return m_pTarget != nullptr ? m_pTarget->GetElementCount() : 0;
}

uint32_t VNReference::GetElementLimit()
{
    return m_pTarget != nullptr ? m_pTarget->GetElementLimit() : 0;
}

// Carries constness from the reference to what is reached through it. The member's own attributes
// stay as they are, since others may reach it by a way that is not constant; the new reference
// around it keeps the access bits and adds the constant one.
VNObject *VNReference::ConstantMember(VNContext *pContext, VNObject *pMember)
{
    if (pMember == nullptr || !IsConstant())
        return pMember;
    uint32_t nAccess = pMember->GetAttributes() & attrAccessMask;
    VNObject *pWrapped = pContext->NewReference(pMember);
    if (pWrapped != nullptr)
        pWrapped->SetAttributes(nAccess | attrConstant);
    return pWrapped;
}

VNObject *VNReference::GetMember(VNContext *pContext, const wchar_t *pwszName)
{
    if (m_pTarget == nullptr)
        return nullptr;
    return ConstantMember(pContext, m_pTarget->GetMember(pContext, pwszName));
}

VNObject *VNReference::SetMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue)
{
    if (m_pTarget == nullptr)
    {
        // As for elements, the count that came with pValue must not be lost when there is no
        // target.
        ReleaseThrough(pContext, pValue);
        return nullptr;
    }
    return ConstantMember(pContext, m_pTarget->SetMember(pContext, pwszName, pValue));
}

VNObject *VNReference::DefineMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue)
{
    if (m_pTarget == nullptr)
    {
        ReleaseThrough(pContext, pValue);
        return nullptr;
    }
    // Unlike GetMember and SetMember, the result is passed back without the constant wrapping.
    return m_pTarget->DefineMember(pContext, pwszName, pValue);
}

VNObject::MethodBinding *VNReference::GetMethod(VNContext *pContext, const wchar_t *pwszName, MethodBinding &binding)
{
    return m_pTarget != nullptr ? m_pTarget->GetMethod(pContext, pwszName, binding) : nullptr;
}

// Operators pass on to the target; without one they give null.
#define VN_FORWARD_UNARY(Name)                                                                                         \
    VNObject *VNReference::Name(VNContext *pContext)                                                                   \
    {                                                                                                                  \
        return m_pTarget != nullptr ? m_pTarget->Name(pContext) : nullptr;                                             \
    }
// With no target pOther is left alone, not released as in SetMember.
#define VN_FORWARD_BINARY(Name)                                                                                        \
    VNObject *VNReference::Name(VNContext *pContext, VNObject *pOther)                                                 \
    {                                                                                                                  \
        return m_pTarget != nullptr ? m_pTarget->Name(pContext, pOther) : nullptr;                                     \
    }

// VNPointer has its own increment, decrement, equal, not-equal and move. A move on a plain
// reference assigns to the target, while on a pointer it replaces the target.
VN_FORWARD_UNARY(OperatorPlus)
VN_FORWARD_UNARY(OperatorNegate)
VN_FORWARD_UNARY(OperatorBitNot)
VN_FORWARD_UNARY(OperatorIncrement)
VN_FORWARD_UNARY(OperatorDecrement)
VN_FORWARD_BINARY(OperatorMul)
VN_FORWARD_BINARY(OperatorDiv)
VN_FORWARD_BINARY(OperatorMod)
VN_FORWARD_BINARY(OperatorAdd)
VN_FORWARD_BINARY(OperatorSub)
VN_FORWARD_BINARY(OperatorShiftLeft)
VN_FORWARD_BINARY(OperatorShiftRightArithmetic)
VN_FORWARD_BINARY(OperatorShiftRight)
VN_FORWARD_BINARY(OperatorBitAnd)
VN_FORWARD_BINARY(OperatorBitOr)
VN_FORWARD_BINARY(OperatorBitXor)
VN_FORWARD_BINARY(OperatorEqual)
VN_FORWARD_BINARY(OperatorNotEqual)
VN_FORWARD_BINARY(OperatorGreaterEqual)
VN_FORWARD_BINARY(OperatorGreaterThan)
VN_FORWARD_BINARY(OperatorLessEqual)
VN_FORWARD_BINARY(OperatorLessThan)
VN_FORWARD_BINARY(OperatorMove)

#undef VN_FORWARD_UNARY
#undef VN_FORWARD_BINARY

VNObject *VNReference::Duplicate(VNContext *pContext)
{
    return CloneDeep(pContext);
}

int VNReference::CopyFrom(VNContext *pContext, VNObject *pSource)
{
    if (pSource == nullptr)
        return 1;
    // The copy is made before the old target is released, because pSource may be held by that
    // target.
    VNObject *pCopy = pSource->CloneDeep(pContext);
    VNObject *pOld = m_pTarget;
    m_pTarget = pCopy;
    ReleaseThrough(pContext, pOld);
    return 0;
}

int VNReference::WriteToStream(VNContext *pContext, KSystem::KFileInterface *pFile)
{
    // The body is a nested record. A record of an empty reference has length 6: code 5, then the
    // inner length 1 in four bytes, then code 255.
    return WriteObjectRecord(m_pTarget, pContext, pFile);
}

int VNReference::ReadFromStream(VNContext *pContext, KSystem::KFileInterface *pFile)
{
    VNObject *pTarget = ReadObjectRecord(pContext, pFile);
    // The new target is read in full before the old one goes. A record that cannot be read leaves
    // the reference empty and still gives 0; damage travels by the marks in the persistence code.
    pContext->ReleaseObject(TakeTarget());
    m_pTarget = pTarget;
    return 0;
}

int VNReference::WriteToXML(VNContext *pContext, KSystem::KXMLDocument *pElement)
{
    // Replaces the tag WriteObjectElement chose, which names the target's class and would read
    // back as a bare value without its reference.
    pElement->SetTag(L"Reference");
    return AppendObjectElement(pContext, m_pTarget, pElement);
}

int VNReference::ReadFromXML(VNContext *pContext, KSystem::KXMLDocument *pElement)
{
    // Only the first child element counts. An empty reference was written with a child tagged
    // null, which reads as no target.
    KSystem::KXMLDocument *pChild = FirstChildElement(pElement);
    VNObject *pTarget = pChild != nullptr ? ReadObjectElement(pContext, pChild) : nullptr;
    pContext->ReleaseObject(TakeTarget());
    m_pTarget = pTarget;
    return 0;
}

// Pointer ----------------------------------------------------------------------------

VNPointer::VNPointer(VNObject *pTarget, VNClass *pDeclaredClass)
    : VNReference(pTarget, typePointer), m_pDeclaredClass(pDeclaredClass)
{}

VNPointer::~VNPointer() {}

// Differs from the reference only when empty: the text is then null and not undefined.
bool VNPointer::ToString(KSystem::KString &strText)
{
    if (m_pTarget != nullptr)
        return m_pTarget->ToString(strText);
    strText = L"null";
    return true;
}

VNObject *VNPointer::Clone(VNContext *pContext)
{
    // Both pointers share the target after a plain clone, and each needs a count of its own to
    // release.
    if (m_pTarget != nullptr)
        m_pTarget->AddRef();
    return pContext->NewPointer(m_pTarget, m_pDeclaredClass);
}

VNObject *VNPointer::CloneDeep(VNContext *pContext)
{
    VNObject *pCopy = nullptr;
    if (m_pTarget != nullptr)
    {
        VNNestingGuard guard;
        if (!guard.IsAllowed())
        {
            pContext->ThrowException(g_wszNestingTooDeep);
            return nullptr;
        }
        pCopy = m_pTarget->CloneDeep(pContext);
        // A null copy alone is no failure, since an empty reference as target clones to null; only
        // a pending exception stops the copy.
        if (pCopy == nullptr && pContext->HasException())
            return nullptr;
    }
    return pContext->NewPointer(pCopy, m_pDeclaredClass);
}

// The class of the value actually pointed at wins; without one the pointer's own class is used,
// then the declared one.
VNClass *VNPointer::GetDereferencedClass()
{
    VNObject *pObject = Dereference();
    if (pObject != nullptr)
        return pObject->GetClass();
    return m_pClass != nullptr ? m_pClass : m_pDeclaredClass;
}

bool VNPointer::TestEqual(VNObject *pOther)
{
    if (m_pTarget != nullptr)
    {
        VNNestingGuard guard;
        // Too deep a nesting counts as unequal, so OperatorNotEqual then answers true.
        return guard.IsAllowed() && m_pTarget->Equals(pOther);
    }
    return IsNullValue(pOther);
}

VNObject *VNPointer::OperatorEqual(VNContext *pContext, VNObject *pOther)
{
    return pContext->NewBoolean(TestEqual(pOther));
}

VNObject *VNPointer::OperatorNotEqual(VNContext *pContext, VNObject *pOther)
{
    return pContext->NewBoolean(!TestEqual(pOther));
}

VNObject *VNPointer::OperatorMove(VNContext *pContext, VNObject *pOther)
{
    VNObject *pNew = nullptr;
    if (pOther != nullptr)
    {
        // The new target is counted here: a number another holder keeps is
        // copied, and an untyped pointer takes what an assigned variable
        // holds rather than the variable itself.
        if (m_pDeclaredClass == nullptr)
            pNew = pContext->KeepValue(pOther);
        else
        {
            pNew = pOther->InstanceOf(m_pDeclaredClass);
            VNObject *pObject = pOther->Dereference();
            // Only a real value of a wrong class is refused. Null, or a place that holds nothing,
            // passes and empties the pointer.
            if (pNew == nullptr && pObject != nullptr)
            {
                KSystem::KString strMessage;
                if (pObject->GetClass() != nullptr)
                {
                    strMessage = pObject->GetClass()->GetName();
                    strMessage.AppendText(L" から ");
                }
                strMessage.Append(m_pDeclaredClass->GetName());
                strMessage.AppendText(L" へ型変換できません");
                // Thrown before the target is touched, so a refused assignment leaves the pointer
                // as it was.
                pContext->ThrowException(strMessage.GetBuffer());
                return nullptr;
            }
            // When the match is pOther itself it may be a number someone else holds, so it goes
            // through CopyIfShared. A match found behind pOther is shared and gets one more count.
            pNew = pNew == pOther ? pContext->CopyIfShared(pNew) : pNew != nullptr ? pNew->AddRef() : nullptr;
        }
    }
    // The new target already has its count, so assigning the present target again does not destroy
    // it when the old count goes.
    VNObject *pOld = m_pTarget;
    m_pTarget = pNew;
    pContext->ReleaseObject(pOld);
    // The result is the pointer itself, with one count for the caller.
    return AddRef();
}

// Makes the target this pointer's own before it is stepped. If two pointers share a 5,
// incrementing one works on a copy, and the other still sees 5.
bool VNPointer::OwnTarget(VNContext *pContext)
{
    VNObject *pTarget = m_pTarget;
    if (pTarget == nullptr)
        return false;
    if (pTarget->GetReferenceCount() <= 1)
        return true;
    // A number copy keeps its form, kind and class.
    VNObject *pCopy =
        pTarget->GetTypeId() <= typeBoolean ? pContext->CopyIfShared(pTarget) : pTarget->CloneDeep(pContext);
    // Without a copy the shared target is kept unchanged, and the increment or decrement gives
    // null.
    if (pCopy == nullptr)
        return false;
    m_pTarget = pCopy;
    pContext->ReleaseObject(pTarget);
    return true;
}

VNObject *VNPointer::OperatorIncrement(VNContext *pContext)
{
    return OwnTarget(pContext) ? m_pTarget->OperatorIncrement(pContext) : nullptr;
}

VNObject *VNPointer::OperatorDecrement(VNContext *pContext)
{
    return OwnTarget(pContext) ? m_pTarget->OperatorDecrement(pContext) : nullptr;
}

// Element place ------------------------------------------------------------------------

VNReferenceElement::VNReferenceElement(VNObject *pArray, uint32_t nIndex, VNClass *pClass)
    : VNObject(pClass, typeOther), m_pArray(pArray), m_nIndex(nIndex)
{}

VNReferenceElement::~VNReferenceElement()
{
    // The place owns one count of its array, which keeps the array alive as long as the place
    // exists.
    VNObject::Release(m_pArray);
}

bool VNReferenceElement::AsBoolean()
{
    return false;
}

bool VNReferenceElement::ToString(KSystem::KString &strText)
{
    strText = L"undefined";
    return true;
}

VNObject *VNReferenceElement::Clone(VNContext *pContext)
{
    return CloneDeep(pContext);
}

// Copies the place and not the array: both places address the same index of the same array, so the
// copy needs its own count.
VNObject *VNReferenceElement::CloneDeep(VNContext *)
{
    if (m_pArray != nullptr)
        m_pArray->AddRef();
    return new VNReferenceElement(m_pArray, m_nIndex, m_pClass);
}

// A reference whose target is such a place thus leads to no value and compares equal to null.
VNObject *VNReferenceElement::Dereference()
{
    return nullptr;
}

VNObject *VNReferenceElement::OperatorEqual(VNContext *pContext, VNObject *pOther)
{
    return pContext->NewBoolean(IsNullValue(pOther));
}

VNObject *VNReferenceElement::OperatorNotEqual(VNContext *pContext, VNObject *pOther)
{
    return pContext->NewBoolean(!IsNullValue(pOther));
}

VNObject *VNReferenceElement::OperatorMove(VNContext *pContext, VNObject *pOther)
{
    if (m_pArray == nullptr)
        return RaiseMessage(pContext, L"null 要素への代入を実行しようとしています");
    // The array does the storing and takes over the count KeepValue gives, so a value reaches the
    // array only at this moment.
    return m_pArray->SetElementAt(pContext, m_nIndex, pContext->KeepValue(pOther));
}

int VNPointer::WriteToXML(VNContext *pContext, KSystem::KXMLDocument *pElement)
{
    int nResult = VNReference::WriteToXML(pContext, pElement);
    if (m_pDeclaredClass != nullptr)
        pElement->SetAttribute(L"type", m_pDeclaredClass->GetQualifiedName().GetBuffer());
    // Set after the base call, which tags the element Reference.
    pElement->SetTag(L"Pointer");
    return nResult;
}

int VNPointer::ReadFromXML(VNContext *pContext, KSystem::KXMLDocument *pElement)
{
    // The attribute is written only for a typed pointer, so a missing one gives an untyped
    // pointer. A name the context does not find has the same effect.
    KSystem::KString strClass = pElement->GetAttrString(L"type");
    m_pDeclaredClass = strClass.GetLength() != 0 ? pContext->FindClass(strClass.GetBuffer()) : nullptr;
    return VNReference::ReadFromXML(pContext, pElement);
}

} // namespace Velnor
