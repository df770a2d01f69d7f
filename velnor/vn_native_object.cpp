/*
 * Lets a script value hold one engine object, directly or through an owning smart holder, and keep
 * other script objects alive beside it. GetSmartHolder tells the two ways of holding apart, and
 * reading, detaching and handing over the object branch on its answer. Only DetachObject tells the
 * listener; the setters just swap the reference. Destruction and reuse both detach first and then
 * empty the list of referenced objects. The static functions take script values: reading
 * dereferences them, while storing works on the value itself or gives a pointer a new native
 * object.
 */
#include "velnor/vn_native_object.h"

#include "common/kovara/ksys_smart_object.h"
#include "velnor/vn_context.h"
#include "velnor/vn_reference.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNNativeObject, Velnor::VNGenericObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNNativeObject::ObjectListener, NSLObject)

namespace Velnor {

VNNativeObject::ObjectListener::~ObjectListener() {}

VNNativeObject::VNNativeObject(KSystem::KObject *pObject, VNClass *pClass)
    : VNGenericObject(pClass, typeNativeObject), m_refObject(pObject)
{}

VNNativeObject::VNNativeObject(const VNNativeObject &source)
    : VNGenericObject(source.GetClass(), typeNativeObject), m_refObject(source.m_refObject)
{}

VNNativeObject::~VNNativeObject()
{
    // The listener is called while this is still a whole VNNativeObject, but the parts of a
    // derived class are already gone.
    DetachObject();
    RemoveAllReferencedObjects();
}

// The engine object ------------------------------------------------------------

KSystem::KSmartObject *VNNativeObject::GetSmartHolder() const
{
    KSystem::KObject *pTarget = m_refObject.GetReference();
    if (pTarget == nullptr)
        return nullptr;
    void *pHolder = pTarget->DynamicCast(&KSystem::KSmartObject::m_RuntimeClass);
    // A cast that the target passes on to another object comes back with a different address, so
    // only a target that is itself the holder gets through.
    return pHolder == static_cast<void *>(pTarget) ? static_cast<KSystem::KSmartObject *>(pTarget) : nullptr;
}

KSystem::KObject *VNNativeObject::GetObject()
{
    KSystem::KSmartObject *pHolder = GetSmartHolder();
    if (pHolder != nullptr)
        return KSystem::TypedCast<KSystem::KObject>(pHolder->m_pObject);
    return m_refObject.GetReference();
}

void VNNativeObject::SetObject(KSystem::KObject *pObject)
{
    m_refObject.SetReference(pObject);
}

void VNNativeObject::SetObjectFrom(const KSystem::KSyncReference &reference)
{
    m_refObject = reference;
}

void VNNativeObject::AttachObject(NSLObject *pObject)
{
    KSystem::KSmartObject *pHolder = new KSystem::KSmartObject(pObject);
    if (pHolder == nullptr)
        delete pObject;
    // What was held before is replaced without a call to its listener; a caller that wants the
    // notice sent calls DetachObject first.
    m_refObject.SetReference(pHolder);
}

void VNNativeObject::DetachObject()
{
    KSystem::KObject *pTarget = m_refObject.GetReference();
    // Also the case after an earlier detach or when the engine has destroyed the object, so
    // detaching twice does nothing and no listener is called.
    if (pTarget == nullptr)
        return;
    // A smart holder answers the cast for the object it owns.
    ObjectListener *pListener = KSystem::TypedCast<ObjectListener>(pTarget);
    if (pListener != nullptr)
    {
        // The cast finds the listener for both ways of holding, so the holder is tested again to
        // choose the call. Clones sharing one holder each make this call when they let go, so
        // OnReleaseObject can come more than once for one object.
        if (GetSmartHolder() != nullptr)
            pListener->OnReleaseObject(this);
        else
            pListener->OnDetachObject(this);
    }
    // Released only after the listener has returned, so that GetObject still finds the engine
    // object during the call.
    m_refObject.ReleaseReference();
}

KSystem::KObject *VNNativeObject::TakeObject()
{
    KSystem::KSmartObject *pHolder = GetSmartHolder();
    if (pHolder == nullptr)
        return m_refObject.GetReference();
    NSLObject *pOwned = pHolder->m_pObject;
    // The holder must forget the object before it is returned or deleted, or the holder would
    // delete it a second time. Every native object sharing the holder now gets null from
    // GetObject, while IsSmartObject stays true.
    pHolder->m_pObject = nullptr;
    KSystem::KObject *pObject = KSystem::TypedCast<KSystem::KObject>(pOwned);
    if (pObject == nullptr)
        delete pOwned;
    return pObject;
}

bool VNNativeObject::IsSmartObject()
{
    return GetSmartHolder() != nullptr;
}

// Referenced script objects ------------------------------------------------------

int VNNativeObject::AddReferencedObject(VNObject *pObject)
{
    // Adding the same object twice makes two entries with one count each, and each
    // RemoveReferencedObject gives back one of them.
    if (pObject != nullptr)
        pObject->AddRef();
    int nIndex = m_arrayReferences.Add(pObject);
    // Without room the count goes back at once: nothing keeps the object.
    if (nIndex < 0)
        VNObject::Release(pObject);
    return nIndex;
}

int VNNativeObject::RemoveReferencedObject(VNObject *pObject)
{
    uint32_t nCount = m_arrayReferences.GetLength();
    for (uint32_t i = 0; i < nCount; i++)
    {
        if (m_arrayReferences[i] == pObject)
        {
            // The entry leaves the list before the release, which may run a destructor that
            // reaches the list. The length read before the loop is then out of date, so the
            // function returns without looking further.
            m_arrayReferences.RemoveAt(i);
            VNObject::Release(pObject);
            return 0;
        }
    }
    // Three entries without a match give 3; an empty list gives 0, the same value as a removal.
    return (int)nCount;
}

VNNativeObject *VNNativeObject::FindReferencedNativeObject(KSystem::KObject *pObject)
{
    for (uint32_t i = 0; i < m_arrayReferences.GetLength(); i++)
    {
        VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(m_arrayReferences[i]);
        // GetObject unwraps a holder, so owned and directly held objects both match. A null
        // argument finds the first native object that holds nothing.
        if (pNative != nullptr && pNative->GetObject() == pObject)
            return pNative;
    }
    return nullptr;
}

int VNNativeObject::RemoveReferencedNativeObject(KSystem::KObject *pObject)
{
    VNNativeObject *pNative = FindReferencedNativeObject(pObject);
    return pNative != nullptr ? RemoveReferencedObject(pNative) : (int)m_arrayReferences.GetLength();
}

void VNNativeObject::RemoveAllReferencedObjects()
{
    // Releasing may run destructors that reach this list again, so each
    // entry leaves the list before its count goes back.
    for (uint32_t nCount = m_arrayReferences.GetLength(); nCount > 0; nCount = m_arrayReferences.GetLength())
    {
        // Taking the last entry leaves the indexes of the others alone, and reading the length
        // anew each turn takes in changes made by a destructor.
        VNObject *pObject = m_arrayReferences[nCount - 1];
        m_arrayReferences.RemoveAt(nCount - 1);
        VNObject::Release(pObject);
    }
    m_arrayReferences.RemoveAll();
}

// Over any script value -----------------------------------------------------------

KSystem::KObject *VNNativeObject::GetNativeObject(VNObject *pValue)
{
    VNObject *pObject = pValue != nullptr ? pValue->Dereference() : nullptr;
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pObject);
    return pNative != nullptr ? pNative->GetObject() : nullptr;
}

// The checks of this ------------------------------------------------------------

void VNNativeObject::RaiseNullThis(VNContext *pContext)
{
    // An exception already pending is kept, so the first failure is the one reported.
    if (pContext != nullptr && !pContext->HasException())
        pContext->ThrowException(L"this ポインタが null です", L"NullPointerException");
}

VNNativeObject *VNNativeObject::GetConstructedThis(VNContext *pContext, VNObject *pThis, const wchar_t *pwszClassName)
{
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pThis != nullptr ? pThis->Dereference() : nullptr);
    if (pNative != nullptr || pContext == nullptr)
        return pNative;
    KSystem::KString strMessage(pwszClassName != nullptr ? pwszClassName : L"");
    strMessage.AppendText(L".<init> の this が ");
    strMessage.AppendText(pwszClassName != nullptr ? pwszClassName : L"");
    strMessage.AppendText(L" ではありません");
    pContext->ThrowException(strMessage.GetTerminatedText());
    return nullptr;
}

void VNNativeObject::RaiseThisMismatch(VNContext *pContext, const wchar_t *pwszClassName)
{
    if (pContext == nullptr)
        return;
    KSystem::KString strMessage(L"this が ");
    strMessage.AppendText(pwszClassName != nullptr ? pwszClassName : L"");
    strMessage.AppendText(L" ではありません");
    pContext->ThrowException(strMessage.GetTerminatedText());
}

namespace {

// The pointer a new native object goes into, or null.
VNPointer *PointerOf(VNObject *pValue)
{
    return pValue != nullptr && pValue->GetTypeId() == VNObject::typePointer ? KSystem::TypedCast<VNPointer>(pValue)
                                                                             : nullptr;
}

} // namespace

bool VNNativeObject::SetNativeObject(VNObject *pValue, KSystem::KObject *pObject)
{
    // The value is not dereferenced here: a pointer gets a new native object below, and the one it
    // referred to keeps its engine object.
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pValue);
    if (pNative != nullptr)
    {
        pNative->SetObject(pObject);
        return true;
    }
    VNPointer *pPointer = PointerOf(pValue);
    if (pPointer == nullptr)
        return false;
    pNative = new VNNativeObject(pObject, nullptr);
    if (pNative == nullptr)
        return false;
    pPointer->SetTarget(pNative);
    return true;
}

// On false the object is untouched and still belongs to the caller. On true ownership has passed
// on, even if AttachObject had to delete the object for want of a holder, so the caller must not
// delete it.
bool VNNativeObject::AttachNativeObject(VNObject *pValue, NSLObject *pObject)
{
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pValue);
    if (pNative != nullptr)
    {
        pNative->AttachObject(pObject);
        return true;
    }
    VNPointer *pPointer = PointerOf(pValue);
    if (pPointer == nullptr)
        return false;
    pNative = new VNNativeObject(nullptr, nullptr);
    if (pNative == nullptr)
        return false;
    pNative->AttachObject(pObject);
    pPointer->SetTarget(pNative);
    return true;
}

// Value protocol --------------------------------------------------------------------

bool VNNativeObject::Equals(VNObject *pOther)
{
    VNObject *pObject = pOther != nullptr ? pOther->Dereference() : nullptr;
    if (pObject == this)
        return true;
    if (pObject == nullptr)
        return GetObject() == nullptr;
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pObject);
    // Two native objects that both hold nothing are equal, as are one that owns an engine object
    // and one that holds the same object directly.
    return pNative != nullptr && pNative->GetObject() == GetObject();
}

void VNNativeObject::ResetForReuse(VNContext *pContext)
{
    DetachObject();
    RemoveAllReferencedObjects();
    VNGenericObject::ResetForReuse(pContext);
}

VNObject *VNNativeObject::Clone(VNContext *pContext)
{
    return CopyMembersInto(pContext, new VNNativeObject(*this), false);
}

VNObject *VNNativeObject::CloneDeep(VNContext *pContext)
{
    // Only the flag differs from Clone: the engine object is shared, not copied, even here. The
    // copy starts with an empty reference list, so it does not itself keep alive what the source's
    // list does.
    return CopyMembersInto(pContext, new VNNativeObject(*this), true);
}

} // namespace Velnor
