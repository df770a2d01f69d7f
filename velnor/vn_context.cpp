/*
 * Holds the running state of script evaluation: a stack of frames in which names are looked up,
 * one pending exception, the return value with its control state, and per-type stores of dead
 * values that the makers reuse. A call goes from CallFunction, which picks a prototype, to
 * CallPrototype, which settles const, monitor and cast of this and then runs a native, compiled
 * code or, through CallInterpreted, a script body. CallInterpreted pushes two frames, binds the
 * arguments in the upper one and takes the result from the stored return value. Script failures
 * are kept as the pending exception, not thrown in C++, so callers test for it after a call. A
 * push must be matched by a pop even when it was refused for lack of memory.
 */
#include "velnor/vn_context.h"

#include "velnor/vn_code_stream.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_interlocked.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_performance_timer.h"
#include "velnor/system/vn_array.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_string.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_class.h"
#include "velnor/vn_code.h"
#include "velnor/vn_source_parser.h"
#include "velnor/vn_exception.h"
#include "velnor/vn_function.h"
#include "velnor/vn_reference.h"
#include "velnor/vn_virtual_machine.h"
#include "win32/kovara/ksys_synchronism.h"
#include "base/nsl_win32.h"

#include <cstring>
#include <new>
#include <type_traits>
#include <typeinfo>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNContext, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNContext::DebugListener, NSLObject)

namespace Velnor {

namespace {

// Finds the script text of a code place; installed by the code tree.
VNContext::SourceOfNode g_pfnSourceOfNode = nullptr;

} // namespace

VNContext::DebugListener::~DebugListener() {}

// The function is kept once for the whole process, not per context. Until it is set,
// GetSourcePosition answers 1 and ReportPendingException works with an empty text and the fallback
// file name.
void VNContext::SetSourceOfNode(SourceOfNode pfnSource)
{
    g_pfnSourceOfNode = pfnSource;
}

// Machine and owner may both be null and are counted here; the destructor gives both counts back.
// The listener and the current thread start out empty and are set later.
VNContext::VNContext(VNVirtualMachine *pMachine, VNObject *pOwner)
    : m_pMachine(pMachine), m_pOwner(pOwner), m_pFrames(nullptr), m_nFrameCount(0), m_nFrameCapacity(0), m_nRefusedBase(0),
      m_pExceptionNode(nullptr), m_nExceptionPosition(0), m_pCurrentNode(nullptr), m_nCurrentPosition(0),
      m_nStackBase(0), m_nStackTop(0), m_pCurrentThis(nullptr), m_pCurrentClass(nullptr), m_pDebugListener(nullptr),
      m_pListenerNode(nullptr), m_pListenerScript(nullptr), m_pPendingReceiver(nullptr), m_pHandedNode(nullptr),
      m_pHandedValue(nullptr), m_bHandOver(false), m_bHandedShared(false), m_bDropValue(false), m_bValueDropped(false),
      m_pReturnValue(nullptr), m_pException(nullptr), m_pAnnotation(nullptr), m_nModeFlags(0),
      m_nControlState(controlNormal), m_pCurrentThread(nullptr), m_bThreadCounted(false), m_pMachineThread(nullptr)
{
    if (m_pMachine != nullptr)
        m_pMachine->AddRef();
    if (m_pOwner != nullptr)
        m_pOwner->AddRef();
    // Zeroed counts and null heads are what TakeCached and TakeStorage read as empty, so this must
    // come before a maker can run.
    std::memset(m_aCaches, 0, sizeof(m_aCaches));
    std::memset(m_aStorage, 0, sizeof(m_aStorage));
    // The built-in classes are read once, so that the makers index a plain array for each new
    // value. Without a machine all entries are null, and values are then made with a null class.
    for (int i = 0; i < classTableSize; i++)
        m_apClasses[i] =
            m_pMachine != nullptr ? m_pMachine->GetBuiltinClass(VNVirtualMachine::BuiltinIndexOf(i)) : nullptr;
}

// Releases past the context's own recycling. The destructor uses it for its fields, so that these
// values do not go back into the caches it is about to empty.
void VNContext::PlainRelease(VNObject *&pValue)
{
    VNObject::Release(pValue);
    pValue = nullptr;
}

// The order matters: frames and held values go first, because popping frames still recycles into
// the caches. The caches are emptied after that, then the kept raw blocks, and the frame array
// goes last.
VNContext::~VNContext()
{
    // PopFrame uses up a refusal counted on the top frame before it takes the frame itself, so
    // this loop can run more often than there are frames. It ends because a turn lowers either a
    // refusal count or the frame count.
    while (m_nFrameCount != 0)
        PopFrame();
    PlainRelease(m_pPendingReceiver);
    // A shared handed value carries no count of this context, so the pointer is only forgotten.
    // Releasing it would take away a count that belongs to another holder.
    if (m_bHandedShared)
        m_pHandedValue = nullptr;
    PlainRelease(m_pHandedValue);
    PlainRelease(m_pException);
    PlainRelease(m_pReturnValue);
    PlainRelease(m_pCurrentThis);
    SetCurrentThread(nullptr);
    DropMachineThread();
    // The field is cleared before the release, so code that runs while the machine goes away finds
    // no machine here; NewArray, NewException and FindClass test for that.
    VNObject *pMachine = m_pMachine;
    m_pMachine = nullptr;
    VNObject::Release(pMachine);
    PlainRelease(m_pOwner);
    for (int id = VNObject::recyclableTypeCount - 1; id >= 0; id--)
    {
        // Values rest in the cache with a count of 1, set by RecycleObject, so a single release
        // gives them up. The cache count is lowered first, which takes the slot out of use before
        // the release runs.
        Cache &cache = m_aCaches[id];
        while (cache.m_nCount != 0)
            VNObject::Release(cache.m_apValues[--cache.m_nCount]);
    }
    for (int id = 0; id <= VNObject::typeInteger; id++)
    {
        // These blocks hold no objects: DeleteOrKeep has already run their destructors. Only the
        // memory is given back, and a delete here would destroy them a second time.
        while (void *pBlock = TakeStorage(id))
            nslHeapFreeObject(pBlock);
    }
    nslHeapFree(nullptr, m_pFrames, 0);
}

// Release and recycling ------------------------------------------------------------

void VNContext::DisposeObject(VNObject *pValue)
{
    // Values of the recyclable types go back to the caches without a Finalize call; only the other
    // types are finalized.
    if (pValue->GetTypeId() < VNObject::recyclableTypeCount)
    {
        RecycleObject(pValue);
        return;
    }
    // The count of 1 lets the finalizer add and release references without reaching zero again and
    // disposing of the object twice. The subtraction below takes it back: a finalizer that stored
    // this once leaves 2, the result is 1, and the object lives on. If it stored nothing the
    // result is 0 and the object is deleted.
    pValue->m_nRefCount = 1;
    pValue->Finalize(this);
    // A finalizer that kept the object (a script thread still running on
    // it, or a script finalize that stored this) leaves a count behind.
    if (KSystem::InterlockedSubtract(&pValue->m_nRefCount, 1) > 0)
        return;
    delete pValue;
}

// Forgets a value handed over but not taken. All fields are cleared before the release, because
// disposing of the value can run a finalizer that uses this context again. A shared value is not
// released, as its count belongs to another holder.
void VNContext::DropHandedValue()
{
    m_bHandOver = false;
    m_pHandedNode = nullptr;
    VNObject *pValue = m_bHandedShared ? nullptr : m_pHandedValue;
    m_bHandedShared = false;
    m_pHandedValue = nullptr;
    ReleaseObject(pValue);
}

// m_bThreadCounted remembers whether this context owes a release for the thread it holds. The new
// thread is counted before the old one is released, so setting the same thread again cannot free
// it in between.
void VNContext::SetCurrentThread(VNObject *pThread, bool bCounted)
{
    VNObject *pOld = m_bThreadCounted ? m_pCurrentThread : nullptr;
    if (pThread != nullptr && bCounted)
        pThread->AddRef();
    m_pCurrentThread = pThread;
    m_bThreadCounted = pThread != nullptr && bCounted;
    // Plainly released: this may be the context's own destructor.
    VNObject::Release(pOld);
}

static_assert(std::is_final<VNInteger>::value, "the recycling reads the Integer id as VNInteger");

// Puts a dead value into the cache of its type. A full cache passes it to DeleteOrKeep, which may
// still save the memory block.
void VNContext::RecycleObject(VNObject *pValue)
{
    Cache &cache = m_aCaches[pValue->GetTypeId()];
    if (cache.m_nCount >= cacheSize)
    {
        DeleteOrKeep(pValue);
        return;
    }
    // This count becomes the reference of whoever TakeCached later hands the value to, so the
    // makers add none of their own.
    pValue->m_nRefCount = 1;
    // An Integer (a final class that keeps the default reset) is reset
    // without the call: the default releases nothing.
    if (pValue->GetTypeId() == VNObject::typeInteger)
    {
        pValue->ClearWords();
        cache.m_apValues[cache.m_nCount++] = pValue;
        return;
    }
    pValue->ResetForReuse(this);
    // The reset may have released values into this very cache.
    if (cache.m_nCount >= cacheSize)
    {
        DeleteOrKeep(pValue);
        return;
    }
    cache.m_apValues[cache.m_nCount++] = pValue;
}

// Second stage after a full cache: the object is destroyed, but the block of a Number or Integer
// is kept for a later placement new. Other types, and blocks beyond storageLimit, are deleted in
// the ordinary way.
void VNContext::DeleteOrKeep(VNObject *pValue)
{
    const int32_t nType = pValue->GetTypeId();
    if (nType > VNObject::typeInteger || m_aStorage[nType].m_nCount >= storageLimit)
    {
        delete pValue;
        return;
    }
    // Only the exact classes: a derived value may be larger than the block
    // a maker builds in.
    const std::type_info &exact = nType == VNObject::typeNumber ? typeid(VNNumber) : typeid(VNInteger);
    if (typeid(*pValue) != exact)
    {
        delete pValue;
        return;
    }
    // The destructor runs while the memory stays. The first pointer-sized bytes of the dead block
    // then hold the old list head; memcpy is used because no object lives there any more.
    pValue->~VNObject();
    KeptStorage &kept = m_aStorage[nType];
    void *pBlock = pValue;
    std::memcpy(pBlock, &kept.m_pHead, sizeof(void *));
    kept.m_pHead = pBlock;
    kept.m_nCount++;
}

// Gives the block kept last, or null. If A and then B were kept, the head is B and B's first bytes
// point to A, so B is returned and A becomes the head. The caller gets raw memory and must
// construct an object in it.
void *VNContext::TakeStorage(int nTypeId)
{
    KeptStorage &kept = m_aStorage[nTypeId];
    void *pBlock = kept.m_pHead;
    if (pBlock == nullptr)
        return nullptr;
    std::memcpy(&kept.m_pHead, pBlock, sizeof(void *));
    kept.m_nCount--;
    return pBlock;
}

// Gives the value cached last, or null when the cache is empty. Its count of 1 passes to the
// caller, which must set the contents anew and, where it matters, the class too.
VNObject *VNContext::TakeCached(int nTypeId)
{
    Cache &cache = m_aCaches[nTypeId];
    if (cache.m_nCount == 0)
        return nullptr;
    return cache.m_apValues[--cache.m_nCount];
}

// Makers ---------------------------------------------------------------------------

VNObject *VNContext::NewBoolean(bool bValue)
{
    VNBoolean *pValue = static_cast<VNBoolean *>(TakeCached(VNObject::typeBoolean));
    if (pValue != nullptr)
    {
        // A recycled value may carry the class a class object gave it; a
        // value made here has the context's class.
        pValue->SetClass(m_apClasses[classBoolean]);
        pValue->SetBoolean(bValue);
        return pValue;
    }
    return new VNBoolean(m_apClasses[classBoolean], bValue);
}

VNObject *VNContext::NewInteger(int64_t nValue, int32_t nKind)
{
    // In this mode integers are made as Numbers and nKind is dropped. Values within the 32-bit
    // range keep the integer form; larger ones become doubles, which are exact only up to 2 to the
    // power 53: 9007199254740993 comes out as 9007199254740992.
    if ((m_nModeFlags & modeNumbers) != 0)
    {
        if (VNArithmetic::InInt32FormRange(nValue))
            return NewNumberFromInt32((int32_t)nValue);
        return NewNumber((double)nValue);
    }
    VNInteger *pValue = static_cast<VNInteger *>(TakeCached(VNObject::typeInteger));
    if (pValue != nullptr)
    {
        pValue->SetClass(m_apClasses[classInteger]);
        pValue->Assign(nValue, nKind);
        return pValue;
    }
    // The makers try the cache, then a kept block, then the heap. The block fits because
    // DeleteOrKeep keeps only the storage of exact VNInteger objects under this id.
    if (void *pBlock = TakeStorage(VNObject::typeInteger))
        return ::new (pBlock) VNInteger(m_apClasses[classInteger], nValue, nKind);
    return new VNInteger(m_apClasses[classInteger], nValue, nKind);
}

VNObject *VNContext::NewNumberFromInt32(int32_t nValue)
{
    VNNumber *pValue = static_cast<VNNumber *>(TakeCached(VNObject::typeNumber));
    if (pValue != nullptr)
    {
        pValue->SetClass(m_apClasses[classNumber]);
        pValue->SetInt32(nValue);
        return pValue;
    }
    if (void *pBlock = TakeStorage(VNObject::typeNumber))
        return ::new (pBlock) VNNumber(m_apClasses[classNumber], nValue);
    return new VNNumber(m_apClasses[classNumber], nValue);
}

VNObject *VNContext::NewNumber(double rValue)
{
    VNNumber *pValue = static_cast<VNNumber *>(TakeCached(VNObject::typeNumber));
    if (pValue != nullptr)
    {
        pValue->SetClass(m_apClasses[classNumber]);
        pValue->SetDouble(rValue);
        return pValue;
    }
    if (void *pBlock = TakeStorage(VNObject::typeNumber))
        return ::new (pBlock) VNNumber(m_apClasses[classNumber], rValue);
    return new VNNumber(m_apClasses[classNumber], rValue);
}

// Gives a value the caller may store without sharing later changes. The result is counted in both
// cases: an unshared value comes back as the same object with one more count, a shared number or
// boolean as a copy. Null gives null.
VNObject *VNContext::CopyIfShared(VNObject *pValue)
{
    if (pValue == nullptr)
        return nullptr;
    const int32_t nType = pValue->GetTypeId();
    // An Integer held only by its caller has the count 1 and is returned itself with the count 2.
    // Had a variable held it as well, the count would be 2 and a copy would be made. Types above
    // typeBoolean are shared whatever their count is.
    if (nType > VNObject::typeBoolean || pValue->GetReferenceCount() <= 1)
        return pValue->AddRef();
    VNObject *pCopy = nullptr;
    if (nType == VNObject::typeInteger)
        pCopy = pValue->CloneDeep(this);
    else if (nType == VNObject::typeBoolean)
        pCopy = NewBoolean(static_cast<VNBoolean *>(pValue)->GetBoolean());
    else
    {
        // A Number copy keeps the integer form (a plain CloneDeep makes a
        // double of it).
        VNNumber *pNumber = static_cast<VNNumber *>(pValue);
        pCopy = pNumber->IsIntegerForm() ? NewNumberFromInt32(pNumber->GetInt32()) : NewNumber(pNumber->GetDouble());
    }
    // The makers give a copy the context's default class, so the original's class is put back. A
    // copy that came out under another type id keeps its own class, since the original's would not
    // fit it.
    if (pCopy != nullptr && pCopy->GetTypeId() == nType)
        pCopy->SetClass(pValue->GetClass());
    return pCopy;
}

// Follows non-constant pointers to what they finally hold and returns that with a count added. A
// pointer to nothing gives null. A constant pointer ends the walk, and it or a value that was no
// pointer goes through CopyIfShared. CallInterpreted uses this for untyped arguments.
VNObject *VNContext::KeepValue(VNObject *pValue)
{
    while (pValue != nullptr && pValue->GetTypeId() == VNObject::typePointer && !pValue->IsConstant())
    {
        VNPointer *pBox = KSystem::TypedCast<VNPointer>(pValue);
        if (pBox == nullptr)
            break;
        VNObject *pTarget = pBox->GetTarget();
        if (pTarget == nullptr)
            return nullptr;
        // A var variable's number is the variable's own object.
        if (pTarget->GetTypeId() != VNObject::typePointer)
            return pTarget->AddRef();
        pValue = pTarget;
    }
    return CopyIfShared(pValue);
}

VNObject *VNContext::NewString(const wchar_t *pwszText)
{
    VNString *pValue = static_cast<VNString *>(TakeCached(VNObject::typeString));
    if (pValue != nullptr)
    {
        pValue->AssignText(pwszText);
        return pValue;
    }
    return new VNString(m_apClasses[classString], pwszText);
}

// The caller's count on pElement passes to the new reference. That is why it is released here when
// no reference could be made, and why the caller must not release it afterwards. NewPointer
// follows the same rule for pTarget.
VNObject *VNContext::NewReference(VNObject *pElement)
{
    VNReference *pValue = static_cast<VNReference *>(TakeCached(VNObject::typeReference));
    if (pValue != nullptr)
    {
        pValue->SetTarget(pElement);
        return pValue;
    }
    pValue = new VNReference(pElement);
    if (pValue == nullptr)
        ReleaseObject(pElement);
    return pValue;
}

VNObject *VNContext::NewPointer(VNObject *pTarget, VNClass *pClass)
{
    VNPointer *pValue = static_cast<VNPointer *>(TakeCached(VNObject::typePointer));
    if (pValue != nullptr)
    {
        pValue->SetTarget(pTarget);
        pValue->SetDeclaredClass(pClass);
        return pValue;
    }
    pValue = new VNPointer(pTarget, pClass);
    if (pValue == nullptr)
        ReleaseObject(pTarget);
    return pValue;
}

// A null class means the built-in exception class. The exception object gets the place now being
// evaluated, so it must be made before the current node moves on.
VNObject *VNContext::NewExceptionOfClass(const wchar_t *pwszMessage, VNClass *pClass)
{
    if (pClass == nullptr)
        pClass = m_apClasses[classException];
    return new VNException(pClass, pwszMessage, m_pCurrentNode, m_nCurrentPosition);
}

VNObject *VNContext::NewTypedArrayPointer(VNArrayBuffer *pBuffer, int32_t nKind, uint32_t nOffset, int64_t nLength)
{
    // The kind is added to classUint8Pointer to index the class table, so it must lie within the
    // known range. kindStructure is valid but has no entry of its own and gets a null class. The
    // buffer's count was handed over and is released on refusal.
    if (nKind < 0 || nKind > VNTypedArrayPointer::kindStructure)
    {
        ReleaseObject(pBuffer);
        return nullptr;
    }
    VNClass *pClass = nKind < VNTypedArrayPointer::kindStructure ? m_apClasses[classUint8Pointer + nKind] : nullptr;
    VNTypedArrayPointer *pValue = static_cast<VNTypedArrayPointer *>(TakeCached(VNObject::typeTypedPointer));
    if (pValue != nullptr)
    {
        pValue->SetClass(pClass);
        pValue->SetView(this, pBuffer, nKind, nOffset, nLength);
    }
    else if ((pValue = new VNTypedArrayPointer(pClass, pBuffer, nKind, nOffset, nLength)) == nullptr)
    {
        ReleaseObject(pBuffer);
        return nullptr;
    }
    // The mask needs a width that is a power of two. With a width of 4, offset 6 leaves 6 & 3 = 2
    // and throws, while offset 8 leaves 0. The pointer is returned even then, so the caller must
    // release it and test for the exception.
    if ((nOffset & (pValue->GetWidth() - 1)) != 0)
        ThrowException(L"アライメントエラー");
    return pValue;
}

VNObject *VNContext::NewStructuredPointer(VNStructuredPointerClass *pClass, VNArrayBuffer *pBuffer, uint32_t nOffset,
                                          int64_t nLength)
{
    VNStructuredPointer *pValue = static_cast<VNStructuredPointer *>(TakeCached(VNObject::typeStructuredPointer));
    if (pValue != nullptr)
        pValue->SetStructureView(this, pClass, pBuffer, nOffset, nLength);
    else if ((pValue = new VNStructuredPointer(pClass, pBuffer, nOffset, nLength)) == nullptr)
    {
        ReleaseObject(pBuffer);
        return nullptr;
    }
    // Without a class the alignment counts as 1, whose mask of 0 accepts any offset. An alignment
    // of 0 is left out, since subtracting 1 would give a mask of all ones. With 8, offset 12
    // leaves 12 & 7 = 4 and throws.
    uint32_t nAlignment = pClass != nullptr ? pClass->GetAlignment() : 1;
    if (nAlignment != 0 && (nOffset & (nAlignment - 1)) != 0)
        ThrowException(L"アライメントエラー");
    return pValue;
}

// The caller's count on pOwner passes to the new value, and it is released here if none could be
// made.
VNObject *VNContext::NewReferenceNumber(void *pAddress, int32_t nKind, VNObject *pOwner)
{
    VNReferenceNumber *pValue = static_cast<VNReferenceNumber *>(TakeCached(VNObject::typeReferenceNumber));
    if (pValue != nullptr)
    {
        pValue->SetClass(m_apClasses[classNumber]);
        pValue->Set(this, pAddress, nKind, pOwner);
        return pValue;
    }
    pValue = new VNReferenceNumber(m_apClasses[classNumber], pAddress, nKind, pOwner);
    if (pValue == nullptr)
        ReleaseObject(pOwner);
    return pValue;
}

// With an element class the array class comes from the machine. Without a machine the plain array
// class is used, though the element class is still handed to the array.
VNObject *VNContext::NewArray(uint32_t nLimit, VNClass *pElementClass)
{
    VNClass *pClass = m_apClasses[classArray];
    if (pElementClass != nullptr && m_pMachine != nullptr)
        pClass = m_pMachine->GetArrayClass(pElementClass, 1);
    VNArray *pValue = static_cast<VNArray *>(TakeCached(VNObject::typeArray));
    if (pValue == nullptr)
        return new VNArray(pClass, nLimit, pElementClass);
    pValue->SetClass(pClass);
    pValue->SetLimit(nLimit, pElementClass);
    return pValue;
}

// Constructs with an empty argument list, which is released once Construct is back. A null class
// gives null without an exception.
VNObject *VNContext::NewInstance(VNClass *pClass)
{
    if (pClass == nullptr)
        return nullptr;
    VNObject *pArguments = NewArray(VNArray::noLimit, nullptr);
    VNObject *pInstance = pClass->Construct(this, pArguments);
    ReleaseObject(pArguments);
    return pInstance;
}

VNObject *VNContext::NewException(const wchar_t *pwszMessage, const wchar_t *pwszClassName)
{
    VNClass *pClass = nullptr;
    if (pwszClassName != nullptr && m_pMachine != nullptr)
        pClass = m_pMachine->DefineExceptionClass(pwszClassName);
    return NewExceptionOfClass(pwszMessage, pClass);
}

VNObject *VNContext::NewDefaultException(const wchar_t *pwszMessage)
{
    return NewExceptionOfClass(pwszMessage, nullptr);
}

// The two objects are counted differently: the caller's count on pParent passes to the new scope
// and is released on failure, while pObject gets a count added here and the caller keeps its own.
// CaptureScope builds its chain on this rule.
VNNamespace *VNContext::NewScope(VNObject *pObject, uint32_t nAccess, VNObject *pParent)
{
    VNNamespace *pScope = static_cast<VNNamespace *>(TakeCached(VNObject::typeNamespace));
    if (pScope == nullptr)
        pScope = new VNNamespace();
    if (pScope == nullptr)
    {
        ReleaseObject(pParent);
        return nullptr;
    }
    if (pObject != nullptr)
        pObject->AddRef();
    pScope->SetScopes(this, pParent, pObject, nAccess);
    return pScope;
}

// A recycled scope is handed out as it stands, with no SetScopes call, so it depends on the reset
// in RecycleObject having emptied it. The result can be null, which PushFrame accepts as a frame
// without a scope.
VNNamespace *VNContext::NewLocalScope()
{
    VNNamespace *pScope = static_cast<VNNamespace *>(TakeCached(VNObject::typeNamespace));
    if (pScope == nullptr)
        pScope = new VNNamespace();
    return pScope;
}

// Exceptions -----------------------------------------------------------------------

void VNContext::ThrowException(const wchar_t *pwszMessage, const wchar_t *pwszClassName)
{
    // The first exception wins. One raised while another is pending is dropped, so the cause is
    // reported and not what followed from it. ThrowExceptionOfClass keeps the same rule.
    if (m_pException != nullptr)
        return;
    m_pException = NewException(pwszMessage, pwszClassName);
    m_pExceptionNode = m_pCurrentNode;
    m_nExceptionPosition = m_nCurrentPosition;
}

void VNContext::ThrowExceptionOfClass(const wchar_t *pwszMessage, VNClass *pClass)
{
    if (m_pException != nullptr)
        return;
    m_pException = NewExceptionOfClass(pwszMessage, pClass);
    m_pExceptionNode = m_pCurrentNode;
    m_nExceptionPosition = m_nCurrentPosition;
}

// Unlike the throwing methods this replaces a pending exception, and it takes over the caller's
// count on the new one. The old one is released last, when the context already holds the new
// state.
void VNContext::SetException(VNObject *pException)
{
    VNObject *pOld = m_pException;
    m_pException = pException;
    m_pExceptionNode = m_pCurrentNode;
    m_nExceptionPosition = m_nCurrentPosition;
    ReleaseObject(pOld);
}

void VNContext::ClearException()
{
    VNObject *pOld = m_pException;
    m_pException = nullptr;
    m_pExceptionNode = nullptr;
    m_nExceptionPosition = 0;
    ReleaseObject(pOld);
}

// The caller gets the count and the context is free of the exception afterwards. The position is
// forgotten too, so a caller that needs it must ask GetExceptionPosition first.
VNObject *VNContext::TakeException()
{
    VNObject *pException = m_pException;
    m_pException = nullptr;
    m_pExceptionNode = nullptr;
    m_nExceptionPosition = 0;
    return pException;
}

void VNContext::ThrowNamedException(const KSystem::KString &strName, const wchar_t *pwszText)
{
    if (m_pException != nullptr)
        return;
    KSystem::KString strMessage(strName);
    strMessage.AppendText(pwszText);
    ThrowException(strMessage.GetBuffer());
}

void VNContext::ReportPendingException(KSystem::KParserErrorInterface *pErrors)
{
    ReportPendingException(pErrors, nullptr);
}

// Reports the pending exception and clears it. With no error receiver it is cleared all the same,
// so the exception is over after this call in either case.
void VNContext::ReportPendingException(KSystem::KParserErrorInterface *pErrors, const wchar_t *pwszFallbackFile)
{
    if (m_pException == nullptr)
        return;
    KSystem::KString strMessage;
    // When the exception cannot give a text, its class name serves as the message.
    if (!m_pException->ToString(strMessage))
        strMessage = m_pException->GetScriptClassName();
    if (pErrors != nullptr)
    {
        KSystem::KStringParser parser;
        SourceText source = {nullptr, nullptr};
        if (m_pExceptionNode != nullptr && g_pfnSourceOfNode != nullptr &&
            g_pfnSourceOfNode(m_pExceptionNode, source) && source.m_pText != nullptr)
        {
            parser.AttachString(*source.m_pText);
            parser.SetFileName(source.m_pwszFile);
            // SeekIndex limits the position to the text's length; a
            // negative one counts as past the end.
            parser.SeekIndex((uint32_t)m_nExceptionPosition);
        }
        else
        {
            parser.AttachString(L"", 0);
            parser.SetFileName(pwszFallbackFile);
        }
        const wchar_t *pwszMessage = strMessage.GetTerminatedText();
        pErrors->OnError(&parser, pwszMessage != nullptr ? pwszMessage : L"");
    }
    ClearException();
}

// Answers 0 when the script text was found and 1 when it was not. The outputs are reset first, so
// on 1 the strings are empty and the line is 0, but nPosition still holds the position passed in.
int VNContext::GetSourcePosition(KSystem::KString &strFile, KSystem::KString &strLine, int32_t &nPosition,
                                 int32_t &nLine, void *pNode, int32_t nNodePosition)
{
    strFile.FreeString();
    strLine.FreeString();
    nPosition = nNodePosition;
    nLine = 0;
    SourceText source = {nullptr, nullptr};
    if (pNode == nullptr || g_pfnSourceOfNode == nullptr || !g_pfnSourceOfNode(pNode, source) ||
        source.m_pText == nullptr)
        return 1;
    if (source.m_pwszFile != nullptr)
        strFile = source.m_pwszFile;
    KSystem::KStringParser parser;
    parser.AttachString(*source.m_pText);
    int nStart = 0;
    nLine = parser.GetLineNumberOf(nNodePosition < 0 ? 0 : nNodePosition, &nStart);
    const wchar_t *pwszText = parser.GetText();
    int nEnd = nStart;
    int nLength = (int)parser.GetLength();
    // The line stops before its first CR or LF. For the text a, CR, LF, bcd and a start of 3, nEnd
    // runs to 6 and strLine becomes bcd. An empty line leaves strLine empty.
    while (nEnd < nLength && pwszText[nEnd] != L'\r' && pwszText[nEnd] != L'\n')
        nEnd++;
    if (nEnd > nStart)
        strLine.SetString(pwszText + nStart, nEnd - nStart);
    return 0;
}

int VNContext::GetExceptionPosition(KSystem::KString &strFile, KSystem::KString &strLine, int32_t &nPosition,
                                    int32_t &nLine)
{
    return GetSourcePosition(strFile, strLine, nPosition, nLine, m_pExceptionNode, m_nExceptionPosition);
}

int VNContext::GetCurrentPosition(KSystem::KString &strFile, KSystem::KString &strLine, int32_t &nPosition,
                                  int32_t &nLine)
{
    return GetSourcePosition(strFile, strLine, nPosition, nLine, m_pCurrentNode, m_nCurrentPosition);
}

// Owner and debug listener ----------------------------------------------------------

VNContext::DebugListener *VNContext::RemoveDebugListener(DebugListener *pListener)
{
    // Returns the installed listener whether or not it was removed. It goes only if it is the one
    // passed in, so a caller cannot take out a listener that another has installed since.
    DebugListener *pInstalled = m_pDebugListener;
    if (pInstalled == pListener)
        m_pDebugListener = nullptr;
    return pInstalled;
}

void VNContext::SetOwner(VNObject *pOwner)
{
    // The new owner is counted before the old one is released, so that passing the present owner
    // again does not free it.
    if (pOwner != nullptr)
        pOwner->AddRef();
    VNObject *pOld = m_pOwner;
    m_pOwner = pOwner;
    VNObject::Release(pOld);
}

VNObject *VNContext::GetOwner()
{
    // The result carries a count of its own, which the caller must release.
    return m_pOwner != nullptr ? m_pOwner->AddRef() : nullptr;
}

// Control state ----------------------------------------------------------------------

void VNContext::Abort()
{
    // An interlocked exchange, so that another thread can stop this context. SleepFor and WaitFor
    // test the state between slices of at most 10 ms, so they end soon after the stop.
    KSystem::InterlockedExchange(&m_nControlState, controlAbort);
}

// Takes over the caller's count on pValue and stores what it refers to, so returning a variable
// gives its content. A null value is a valid return and still sets the return state.
void VNContext::SetReturnValue(VNObject *pValue)
{
    VNObject *pOld = m_pReturnValue;
    m_pReturnValue = nullptr;
    if (pValue != nullptr)
    {
        // The target gets its count before pValue is released, since pValue may hold the only
        // other reference to it.
        VNObject *pTarget = pValue->Dereference();
        if (pTarget != nullptr)
            pTarget->AddRef();
        m_pReturnValue = pTarget;
        ReleaseObject(pValue);
    }
    ReleaseObject(pOld);
    m_nControlState = controlReturn;
}

// Passes the stored value and its count to the caller. Only the return state is set back to
// normal; an abort, break or continue stays for the code further out.
VNObject *VNContext::TakeReturnValue()
{
    VNObject *pValue = m_pReturnValue;
    m_pReturnValue = nullptr;
    if (m_nControlState == controlReturn)
        m_nControlState = controlNormal;
    return pValue;
}

// Sets a pending return aside, so that a call made while one is stored, as from a finally block,
// starts in the normal state and does not take that value for its own result.
VNContext::ReturnStateGuard::ReturnStateGuard(VNContext *pContext)
    : m_pContext(pContext), m_nState(pContext->m_nControlState), m_pValue(nullptr)
{
    if (m_nState == controlReturn)
        m_pValue = pContext->TakeReturnValue();
    pContext->m_nControlState = controlNormal;
}

// A saved return is put back only if the guarded code ended normally and left no exception.
// Otherwise the saved value is released, because what happened inside takes its place.
VNContext::ReturnStateGuard::~ReturnStateGuard()
{
    if (m_nState == controlReturn && !m_pContext->HasException() && m_pContext->m_nControlState == controlNormal)
    {
        m_pContext->SetReturnValue(m_pValue);
        return;
    }
    m_pContext->ReleaseObject(m_pValue);
    // A stop that came during the guarded code stays.
    if (m_pContext->m_nControlState != controlAbort)
        m_pContext->m_nControlState = m_nState;
}

// Sleeps in slices of at most 10 ms and answers 0 when the time is up or 2 when the control state
// left normal. The rest is measured anew for each slice, so late wake-ups do not add up: 25 ms
// takes slices of about 10, 10 and 5. Zero or a negative time returns at once.
int VNContext::SleepFor(int64_t nMilliseconds)
{
    KSystem::KPerformanceTimer timer;
    while (m_nControlState == controlNormal)
    {
        int64_t nElapsed = timer.GetTime();
        if (nElapsed >= nMilliseconds)
            break;
        int64_t nSlice = nMilliseconds - nElapsed;
        ::Sleep((uint32_t)(nSlice < 10 ? nSlice : 10));
    }
    return m_nControlState != controlNormal ? 2 : 0;
}

int VNContext::WaitFor(KSystem::KSynchronismInterface *pWaitable, int64_t nMilliseconds)
{
    // A short finite wait is passed on whole.  Every negative time is an
    // endless wait and goes through the slices, so that a stop ends it.
    if (nMilliseconds >= 0 && nMilliseconds <= 100)
        return pWaitable->Wait(nMilliseconds);
    KSystem::KPerformanceTimer timer;
    while (m_nControlState == controlNormal)
    {
        // A result of 4 from a slice means only that this slice ran out, so the loop goes on.
        // Other results are passed to the caller, and 4 is returned once the whole time is used. A
        // negative time skips the measuring and waits until a result or a stop, which gives 2.
        int64_t nSlice = 10;
        if (nMilliseconds >= 0)
        {
            int64_t nElapsed = timer.GetTime();
            if (nElapsed >= nMilliseconds)
                return 4;
            nSlice = nMilliseconds - nElapsed;
            if (nSlice > 10)
                nSlice = 10;
        }
        int nResult = pWaitable->Wait(nSlice);
        if (nResult != 4)
            return nResult;
    }
    return 2;
}

// Frames and scopes ----------------------------------------------------------------

bool VNContext::PushFrame(VNObject *pThis, VNObject *pScope, uint32_t nAccess, bool bBoundary, void *pPrototype)
{
    // The counts on pThis and pScope pass to the frame, also when the push is refused, so the
    // caller must not release them. PopFrame gives them back.
    if (m_nFrameCount == m_nFrameCapacity)
    {
        // Capacity grows by half or to what is needed, rounded up to a multiple of 8. From 0 the
        // need rounds to 8; from 8 both figures give 16; from 24 the need is 32 but the growth, 36
        // rounded up, gives 40.
        uint32_t nNeed = (m_nFrameCount + 1 + 7) & ~7u;
        uint32_t nGrow = ((m_nFrameCapacity * 3 / 2) + 7) & ~7u;
        uint32_t nCapacity = nGrow > nNeed ? nGrow : nNeed;
        Frame *pFrames = (Frame *)nslHeapReallocate(nullptr, m_pFrames, nCapacity * sizeof(Frame), NSL_HEAP_ZERO_FILL);
        if (pFrames == nullptr)
        {
            // No room for the record: the counts handed over go back, and
            // the frames, this and the current class stay as they were.  The
            // caller's matching pop must then take nothing, not the frame
            // below: the refusal is counted on the frame it would have
            // covered (every push above it is popped before it).
            ReleaseObject(pScope);
            ReleaseObject(pThis);
            if (m_nFrameCount != 0)
                m_pFrames[m_nFrameCount - 1].m_nRefused++;
            else
                m_nRefusedBase++;
            return false;
        }
        // The array may have moved, so a Frame reference or pointer taken before a push must not
        // be used after it.
        m_pFrames = pFrames;
        m_nFrameCapacity = nCapacity;
    }
    // The current this has a count of its own besides the frame's. A push without this leaves the
    // current one in place.
    if (pThis != nullptr)
    {
        pThis->AddRef();
        VNObject *pOld = m_pCurrentThis;
        m_pCurrentThis = pThis;
        ReleaseObject(pOld);
    }
    Frame &frame = m_pFrames[m_nFrameCount++];
    frame.m_pPrototype = pPrototype;
    frame.m_bBoundary = bBoundary;
    // Found out once per push, so that LookupSymbol can pick its short path without a class test
    // at each look-up.
    frame.m_bPlainScope = VNNamespace::IsPlainScope(pScope);
    frame.m_pScope = pScope;
    frame.m_pThis = pThis;
    frame.m_nAccess = nAccess;
    frame.m_nRefused = 0;
    return true;
}

// Uses up one refused push on the top frame, or on the base count when there is no frame. PopFrame
// asks here first, which keeps pushes and pops paired after a failed allocation.
bool VNContext::TakeRefusedFrame()
{
    uint32_t &nRefused = m_nFrameCount != 0 ? m_pFrames[m_nFrameCount - 1].m_nRefused : m_nRefusedBase;
    if (nRefused == 0)
        return false;
    nRefused--;
    return true;
}

void VNContext::PushCallFrame(VNClass *pClass, VNFunctionPrototype *pPrototype)
{
    // The class is saved whether or not the push below succeeds, so PopCallFrame can undo both
    // steps alike: PopFrame then uses up the refusal in place of a frame.
    m_arrayCallClasses.Add(m_pCurrentClass);
    VNObject *pScope = pPrototype != nullptr ? pPrototype->m_pScope : nullptr;
    PushFrame(nullptr, pScope != nullptr ? pScope->AddRef() : nullptr, 2, true, pPrototype);
    m_pCurrentClass = pClass;
}

void VNContext::PopCallFrame()
{
    uint32_t n = m_arrayCallClasses.GetLength();
    // Without a saved class there was no matching PushCallFrame, and popping would take a frame
    // that belongs to another caller.
    if (n == 0)
        return;
    PopFrame();
    m_pCurrentClass = m_arrayCallClasses[n - 1];
    m_arrayCallClasses.RemoveAt(n - 1);
}

void VNContext::PopFrame()
{
    if (TakeRefusedFrame())
    {
        // The pop of a refused push: only what its evaluation left goes.
        ReleaseObject(TakePendingReceiver());
        return;
    }
    if (m_nFrameCount == 0)
        return;
    // The record is copied and the count lowered before a value is released. A release can run
    // script code that pushes frames, which would overwrite this slot or move the array.
    Frame frame = m_pFrames[--m_nFrameCount];
    // A receiver left by a member look-up that no call took belongs to this
    // frame's evaluation; it goes before the frame's scope, which may hold
    // the only reference to what it names.
    ReleaseObject(TakePendingReceiver());
    if (frame.m_pThis != nullptr && frame.m_pThis == m_pCurrentThis)
    {
        VNObject *pOld = m_pCurrentThis;
        m_pCurrentThis = nullptr;
        ReleaseObject(pOld);
    }
    ReleaseObject(frame.m_pScope);
    ReleaseObject(frame.m_pThis);
    // Looks for the this that now applies, down to and including the nearest boundary. After
    // CallInterpreted's upper frame goes, the search stops at its boundary frame, which has none.
    // When that frame goes too, the search reaches the caller's frames and brings the caller's
    // this back.
    for (uint32_t i = m_nFrameCount; i-- > 0;)
    {
        Frame &below = m_pFrames[i];
        if (below.m_pThis != nullptr)
        {
            if (below.m_pThis != m_pCurrentThis)
            {
                below.m_pThis->AddRef();
                VNObject *pOld = m_pCurrentThis;
                m_pCurrentThis = below.m_pThis;
                ReleaseObject(pOld);
            }
            break;
        }
        if (below.m_bBoundary)
            break;
    }
}

VNClass *VNContext::FindMethodClass(VNObject *pObject)
{
    VNClass *pClass = pObject->GetDereferencedClass();
    return pClass;
}

namespace {

// True when the captured scope of the prototype holds the scope: the
// scope itself, or the innermost link of a captured chain that only the
// prototype holds.
bool CapturesOnly(VNFunctionPrototype *pPrototype, VNObject *pScope)
{
    VNObject *pCaptured = pPrototype->m_pScope;
    if (pCaptured == pScope)
        return true;
    // A link with more than one count may be reached from elsewhere, so its capture is not one
    // that can be dropped with the scope.
    VNNamespace *pLink = KSystem::TypedCast<VNNamespace>(pCaptured);
    return pLink != nullptr && pLink->GetReferenceCount() == 1 && pLink->GetBaseScope() == pScope;
}

// A function member that only the scope holds.
VNFunctionObject *HeldOnlyByScope(VNMemberEntry *pEntry)
{
    VNObject *pValue = pEntry != nullptr ? pEntry->m_pValue : nullptr;
    if (pValue == nullptr || pValue->GetTypeId() != VNObject::typeFunction || pValue->GetReferenceCount() != 1)
        return nullptr;
    return KSystem::TypedCast<VNFunctionObject>(pValue);
}

} // namespace

// Pops a frame whose scope may hold functions that captured that same scope. Scope and function
// would then keep each other alive, so such a ring is broken before the ordinary pop.
void VNContext::PopLocalFrame()
{
    if (m_nFrameCount != 0 ? m_pFrames[m_nFrameCount - 1].m_nRefused != 0 : m_nRefusedBase != 0)
    {
        // The frame below is not this push's: its scope is left alone.
        PopFrame();
        return;
    }
    VNObject *pScope = m_nFrameCount != 0 ? m_pFrames[m_nFrameCount - 1].m_pScope : nullptr;
    // Only a scope held besides its frame can hold itself through captures
    // (the count is read before the class test, which most pops then skip).
    VNNamespace *pNamespace =
        pScope != nullptr && pScope->GetReferenceCount() > 1 ? KSystem::TypedCast<VNNamespace>(pScope) : nullptr;
    if (pNamespace != nullptr)
    {
        VNMemberTable &members = pNamespace->GetMemberTable();
        // Compares the captures found with the counts besides the frame's. A scope with two inner
        // functions that capture it has the count 3, and 2 captures equal 3 - 1, so nothing else
        // holds it. If one function was returned, HeldOnlyByScope passes it over; 1 is not 2, and
        // the scope stays intact.
        int32_t nCaptures = 0;
        for (uint32_t i = 0; i < members.GetCount(); i++)
        {
            VNFunctionObject *pFunction = HeldOnlyByScope(members.GetAt(i));
            for (uint32_t j = 0; pFunction != nullptr && j < pFunction->GetPrototypeCount(); j++)
            {
                if (CapturesOnly(pFunction->GetPrototypeAt(j), pScope))
                    nCaptures++;
            }
        }
        // Nothing outside reaches the scope, so nothing reaches those
        // functions either: their captures can go.
        if (nCaptures != 0 && nCaptures == pNamespace->GetReferenceCount() - 1)
        {
            // Only the captured scopes are dropped here. The functions stay in the table until
            // PopFrame releases the scope that holds them.
            for (uint32_t i = 0; i < members.GetCount(); i++)
            {
                VNFunctionObject *pFunction = HeldOnlyByScope(members.GetAt(i));
                if (pFunction != nullptr)
                    pFunction->ReleasePrototypeScopes();
            }
        }
    }
    PopFrame();
}

namespace {

// The counted member of the scope's own table (what VNGenericObject's
// GetMember gives), or null; an empty table (a block that defines nothing)
// answers at once.
VNObject *OwnMember(VNNamespace *pScope, const wchar_t *pwszName)
{
    const VNMemberTable &members = pScope->GetMemberTable();
    if (members.GetCount() == 0)
        return nullptr;
    const int nIndex = members.Find(pwszName);
    VNObject *pValue = nIndex >= 0 ? members.GetAt((uint32_t)nIndex)->m_pValue : nullptr;
    if (pValue == nullptr)
        return nullptr;
    // A value that only this scope holds, in a scope that only the frame
    // holds (nothing captured it), is out of every other thread's reach, so
    // its count needs no locked step.
    if (pValue->GetReferenceCount() == 1 && pScope->GetReferenceCount() == 1)
        return pValue->AddUnsharedRef();
    return pValue->AddRef();
}

} // namespace

// Searches from the top frame down; within a frame the scope's members come first, then its
// class's methods, then the members and methods of this. The result carries a count. Null without
// an exception means not found, null with one means that access was refused.
VNObject *VNContext::LookupSymbol(const wchar_t *pwszName)
{
    for (uint32_t i = m_nFrameCount; i-- > 0;)
    {
        Frame &frame = m_pFrames[i];
        if (frame.m_pScope != nullptr)
        {
            // A plain scope with no outer or base scope and no class holds
            // only its own members and gives no methods: its table answers
            // what its GetMember and class would, without the calls (most
            // frames are the local scopes of blocks and calls).
            VNNamespace *pPlain = frame.m_bPlainScope ? static_cast<VNNamespace *>(frame.m_pScope) : nullptr;
            const bool bOwnTable = pPlain != nullptr && pPlain->GetOuterScope() == nullptr &&
                                   pPlain->GetBaseScope() == nullptr && pPlain->GetClass() == nullptr;
            VNObject *pMember = bOwnTable ? OwnMember(pPlain, pwszName) : frame.m_pScope->GetMember(this, pwszName);
            if (pMember != nullptr)
            {
                // The member's access bits must not exceed the frame's level. With the level 2
                // that script calls push, a masked value of 2 passes and 3 is refused. The counted
                // member must be released before the exception is set.
                if ((pMember->GetAttributes() & VNObject::attrAccessMask) > (frame.m_nAccess & 3))
                {
                    ReleaseObject(pMember);
                    KSystem::KString strMessage(pwszName);
                    strMessage.AppendText(L" はプライベートなメンバ参照です");
                    ThrowException(strMessage.GetBuffer());
                    return nullptr;
                }
                return pMember;
            }
            VNClass *pClass = bOwnTable ? nullptr : FindMethodClass(frame.m_pScope);
            VNObject *pMethod = pClass != nullptr ? pClass->FindMethod(pwszName) : nullptr;
            if (pMethod != nullptr)
            {
                if ((pMethod->GetAttributes() & VNObject::attrAccessMask) > (frame.m_nAccess & 3))
                {
                    ReleaseObject(pMethod);
                    KSystem::KString strMessage(pwszName);
                    strMessage.AppendText(L" はプライベートなメソッド参照です");
                    ThrowException(strMessage.GetBuffer());
                    return nullptr;
                }
                // A method alone does not tell which object it was found on, so that object is
                // kept, counted, as the receiver for the call that follows. An older receiver is
                // replaced, and PopFrame releases one that no call took.
                frame.m_pScope->AddRef();
                VNObject *pOld = m_pPendingReceiver;
                m_pPendingReceiver = frame.m_pScope;
                ReleaseObject(pOld);
                return pMethod;
            }
        }
        if (frame.m_pThis != nullptr)
        {
            VNObject *pMember = frame.m_pThis->GetMember(this, pwszName);
            if (pMember != nullptr)
                return pMember;
            VNClass *pClass = FindMethodClass(frame.m_pThis);
            VNObject *pMethod = pClass != nullptr ? pClass->FindMethod(pwszName) : nullptr;
            if (pMethod != nullptr)
            {
                frame.m_pThis->AddRef();
                VNObject *pOld = m_pPendingReceiver;
                m_pPendingReceiver = frame.m_pThis;
                ReleaseObject(pOld);
                return pMethod;
            }
        }
        // The boundary frame itself is still searched, because a call puts the function's captured
        // scope there. Stopping after it keeps the caller's local variables out of reach.
        if (frame.m_bBoundary)
            return nullptr;
    }
    return nullptr;
}

void VNContext::DefineVariable(const wchar_t *pwszName, VNObject *pValue)
{
    // The caller's count on pValue is used up here on failure too, so the caller must not release
    // the value after either outcome.
    if (m_nFrameCount == 0 || m_pFrames[m_nFrameCount - 1].m_pScope == nullptr)
    {
        ThrowException(L"名前空間が存在しない為、変数を作成できません");
        ReleaseObject(pValue);
        return;
    }
    // Whatever DefineMember hands back is released at once, as nothing here uses it.
    ReleaseObject(m_pFrames[m_nFrameCount - 1].m_pScope->DefineMember(this, pwszName, pValue));
}

// Gives 0 both when the lowest frame is the boundary and when no boundary exists, so the whole
// stack then counts. With no frames the 0 is no valid index; CaptureScope and CollectScopes test
// for that first.
uint32_t VNContext::FindBoundaryFrame() const
{
    for (uint32_t i = m_nFrameCount; i-- > 0;)
    {
        if (m_pFrames[i].m_bBoundary)
            return i;
    }
    return 0;
}

VNObject *VNContext::CaptureScope()
{
    if (m_nFrameCount == 0)
        return nullptr;
    uint32_t nBoundary = FindBoundaryFrame();
    Frame &top = m_pFrames[m_nFrameCount - 1];
    // A lone frame without this needs no chain, so its scope is shared directly with one more
    // count.
    if (nBoundary == m_nFrameCount - 1 && top.m_pThis == nullptr)
        return top.m_pScope != nullptr ? top.m_pScope->AddRef() : nullptr;
    // Builds from the boundary upward, each new link taking the chain so far as its parent. A
    // captured scope S, this T and locals L give L over T over S. Within a frame this is linked
    // before the scope, so locals hide members of this just as they do in LookupSymbol.
    VNObject *pChain = nullptr;
    for (uint32_t i = nBoundary; i < m_nFrameCount; i++)
    {
        Frame &frame = m_pFrames[i];
        if (frame.m_pThis != nullptr)
            pChain = NewScope(frame.m_pThis, frame.m_nAccess, pChain);
        if (frame.m_pScope != nullptr)
            pChain = NewScope(frame.m_pScope, frame.m_nAccess, pChain);
    }
    return pChain;
}

// Lists the scopes from the boundary up, innermost last, and leaves out the machine. The pointers
// are added without counts, so they hold only while the frames stay. The result is the boundary
// frame's prototype, which can be null.
VNFunctionPrototype *VNContext::CollectScopes(KSystem::KArray<VNObject *> &scopes)
{
    scopes.RemoveAll();
    if (m_nFrameCount == 0)
        return nullptr;
    uint32_t nBoundary = FindBoundaryFrame();
    for (uint32_t i = nBoundary; i < m_nFrameCount; i++)
    {
        VNObject *pScope = m_pFrames[i].m_pScope;
        if (pScope != nullptr && pScope != m_pMachine)
            scopes.Add(pScope);
    }
    return static_cast<VNFunctionPrototype *>(m_pFrames[nBoundary].m_pPrototype);
}

// Unrestricted members and those of the current this pass. Otherwise the code must belong to a
// class: it may use members of that class object itself and of objects whose class derives from
// it. A refusal sets an exception, and the count on pMember stays with the caller.
bool VNContext::CheckMemberAccess(VNObject *pObject, VNObject *pMember, const wchar_t *pwszName)
{
    if (pMember == nullptr || (pMember->GetAttributes() & VNObject::attrAccessMask) == 0 || pObject == m_pCurrentThis)
        return true;
    if (m_pCurrentClass != nullptr && pObject != nullptr)
    {
        VNClass *pClass = pObject->GetDereferencedClass();
        if (pObject == m_pCurrentClass || (pClass != nullptr && pClass->IsDerivedFrom(m_pCurrentClass)))
            return true;
    }
    KSystem::KString strMessage(pwszName);
    strMessage.AppendText(L" は保護されたメンバです");
    ThrowException(strMessage.GetBuffer());
    return false;
}

// Calls --------------------------------------------------------------------------------

VNObject *VNContext::CallFunction(VNFunctionObject *pFunction, VNObject *pThis, VNObject **ppArguments,
                                  uint32_t nArguments, uint32_t nFlags, bool *pbFound)
{
    // When no prototype fits, a caller that passed pbFound is told through it and no exception is
    // set, so it can try another way. Without pbFound the mismatch becomes a script exception.
    VNFunctionPrototype *pPrototype =
        pFunction != nullptr ? pFunction->FindPrototype(ppArguments, nArguments) : nullptr;
    if (pPrototype != nullptr)
    {
        if (pbFound != nullptr)
            *pbFound = true;
        return CallPrototype(pPrototype, pThis, ppArguments, nArguments, nFlags);
    }
    if (pbFound != nullptr)
        *pbFound = false;
    else
        ThrowException(L"関数の呼び出しで引数がプロトタイプに一致しません");
    return nullptr;
}

VNObject *VNContext::CallFunctionWithArray(VNFunctionObject *pFunction, VNObject *pThis, VNObject *pArray,
                                           uint32_t nFlags, bool *pbFound)
{
    enum
    {
        fixedArguments = 31,
    };
    uint32_t nCount = pArray != nullptr ? pArray->GetElementCount() : 0;
    VNObject *apFixed[fixedArguments];
    VNObject **ppArguments = apFixed;
    if (nCount > fixedArguments)
    {
        // Up to 31 arguments stay in the array on the stack. Above that the heap block is rounded
        // up to a multiple of 8 entries: 32 arguments take 32, 33 take 40.
        uint32_t nCapacity = (nCount + 7) & ~7u;
        ppArguments = (VNObject **)nslHeapAllocate(nullptr, nCapacity * sizeof(VNObject *), 0);
        if (ppArguments == nullptr)
            return nullptr;
    }
    // The copies and their block go back however the call ends, a C++
    // exception out of a host function included.
    uint32_t nCopied = 0;
    VNObject *pResult = nullptr;
    try
    {
        // nCopied counts the entries filled so far, so that the handler below releases only those
        // and not unset pointers.
        for (; nCopied < nCount; nCopied++)
            ppArguments[nCopied] = pArray->GetElementAt(this, nCopied);
        pResult = CallFunction(pFunction, pThis, ppArguments, nCount, nFlags, pbFound);
    }
    catch (...)
    {
        ReleaseArguments(ppArguments, nCopied, apFixed);
        throw;
    }
    ReleaseArguments(ppArguments, nCount, apFixed);
    return pResult;
}

void VNContext::ReleaseArguments(VNObject **ppArguments, uint32_t nCount, VNObject **ppFixed)
{
    for (uint32_t i = 0; i < nCount; i++)
        ReleaseObject(ppArguments[i]);
    // ppFixed tells the caller's stack array from a heap block; only the latter may be freed.
    if (ppArguments != ppFixed)
        nslHeapFree(nullptr, ppArguments, 0);
}

VNObject *VNContext::CallPrototype(VNFunctionPrototype *pPrototype, VNObject *pThis, VNObject **ppArguments,
                                   uint32_t nArguments, uint32_t nFlags)
{
    // Compiled code names prototypes by address: one replaced since runs
    // its replacement, as a lookup by name would.
    pPrototype = pPrototype->GetCurrent();
    bool bConst = false;
    if (pThis != nullptr)
    {
        // The const mark lies on the reference through which the object was reached, so it has to
        // be read before Dereference leaves that reference behind.
        bConst = (pThis->GetAttributes() & VNObject::attrConstant) != 0;
        pThis = pThis->Dereference();
    }
    // Declared before the hold below and so destroyed after it: the cast is released and the
    // monitor left while the caller's pending return is still set aside.
    ReturnStateGuard guard(this);
    if (bConst && (pPrototype->m_nFlags & VNFunctionPrototype::flagConst) == 0)
    {
        ThrowException(L"const ポインタから非 const な関数を呼び出しています");
        return nullptr;
    }
    // A synchronized function holds the monitor of this for the whole call.
    // Without the monitor the body does not run: a wait that was stopped
    // or failed gives no result.
    VNObject::MonitorOwner owner = {nullptr, 0};
    // The monitor and the cast go back however the call ends, a C++
    // exception out of a host function included: the object would otherwise
    // stay locked through an owner record in a frame that no longer exists.
    struct CallHold
    {
        VNContext *m_pContext;
        VNObject *m_pLocked;
        VNObject *m_pCast;
        ~CallHold()
        {
            m_pContext->ReleaseObject(m_pCast);
            if (m_pLocked != nullptr)
                m_pLocked->ExitMonitor(m_pContext);
        }
    } hold = {this, nullptr, nullptr};
    if (pThis != nullptr && (pPrototype->m_nFlags & VNFunctionPrototype::flagSynchronized) != 0)
    {
        if (pThis->EnterMonitor(&owner, this) != 0)
            return nullptr;
        // Set only after the monitor was entered, so that CallHold does not leave one that this
        // call never held.
        hold.m_pLocked = pThis;
    }
    // A call written in source on a structure's function sees this as that
    // structure.
    bool bRun = true;
    VNStructuredPointerClass *pStructure = KSystem::TypedCast<VNStructuredPointerClass>(pPrototype->m_pOwnerClass);
    if ((nFlags & 1) != 0 && pStructure != nullptr && pStructure != m_apClasses[classStructure])
    {
        hold.m_pCast = pStructure->CastValue(this, pThis, 0);
        if (hold.m_pCast == nullptr)
        {
            ThrowNamedException(pStructure->GetName(), L" へ変換できません");
            bRun = false;
        }
        pThis = hold.m_pCast;
    }
    VNObject *pResult = nullptr;
    // Natives run here, compiled code on the machine thread when a Kovara2
    // machine is attached, bodies in the interpreter.
    if (bRun && pPrototype->m_pfnNative != nullptr)
        pResult = pPrototype->m_pfnNative(this, pPrototype->m_nNativeData, pThis, ppArguments, nArguments);
    else if (bRun && pPrototype->m_nEntryAddress != ~0ull && m_pMachine != nullptr &&
             m_pMachine->GetExecutionVM() != nullptr)
        pResult = CallCompiled(pPrototype, pThis, ppArguments, nArguments);
    else if (bRun)
    {
        pResult = CallInterpreted(pPrototype, pThis, ppArguments, nArguments);
        // The monitor goes before the result is converted.
        if (hold.m_pLocked != nullptr)
            hold.m_pLocked->ExitMonitor(this);
        // Cleared so that the destructor of CallHold does not leave the monitor a second time.
        hold.m_pLocked = nullptr;
        VNClass *pReturnClass = pPrototype->m_pReturnClass;
        if (pResult != nullptr && pReturnClass != nullptr)
        {
            // A failed conversion leaves the unconverted result in pResult beside a pending
            // exception. Callers must therefore test for the exception and not take a result that
            // is not null as success.
            VNObject *pConverted = pReturnClass->CastValue(this, pResult, 0);
            if (pConverted != nullptr)
            {
                ReleaseObject(pResult);
                pResult = pConverted;
            }
            else
            {
                KSystem::KString strMessage(pResult->GetScriptClassName());
                strMessage.AppendText(L" から ");
                strMessage.AppendText(pReturnClass->GetName().GetBuffer());
                strMessage.AppendText(L" へキャストできません");
                ThrowException(strMessage.GetTerminatedText());
            }
        }
        if (m_pDebugListener != nullptr && !HasException())
            NotifyLeaveFunction();
    }
    return pResult;
}

VNObject *VNContext::CallInterpreted(VNFunctionPrototype *pPrototype, VNObject *pThis, VNObject **ppArguments,
                                     uint32_t nArguments)
{
    // Every interpreted call passes here, so endless recursion of script
    // functions ends as a script exception instead of a host overflow.
    if (!HasStackRoom())
    {
        ThrowException(L"再帰呼び出しが深すぎます");
        return nullptr;
    }
    // The place and class of the caller are kept here and put back on both ways out, so that later
    // errors in the caller name its own position.
    void *pSavedNode = m_pCurrentNode;
    int32_t nSavedPosition = m_nCurrentPosition;
    VNClass *pSavedClass = m_pCurrentClass;
    // A value the caller keeps stored without a pending return (a return
    // inside a finally block) is not this call's result; it comes back
    // afterwards.
    VNObject *pCallerValue = m_pReturnValue;
    m_pReturnValue = nullptr;
    m_pCurrentNode = pPrototype->m_pBody;
    // Taken before the first push, so that the handler can tell the pushes of this call and its
    // body from those of the callers.
    const uint32_t nEntryFrames = m_nFrameCount;
    const uint32_t nEntryRefused = GetTopRefusals();
    VNObject *pScope = pPrototype->m_pScope;
    // Two frames make up the call: this boundary frame with the captured scope, then one with this
    // and the locals. A name is thus looked for in the locals, then this, then the captured scope,
    // and no further.
    PushFrame(nullptr, pScope != nullptr ? pScope->AddRef() : nullptr, 2, true, pPrototype);
    VNObject *pCallThis = pThis != nullptr ? pThis->AddRef() : nullptr;
    if (pCallThis != nullptr && (pPrototype->m_nFlags & VNFunctionPrototype::flagConst) != 0)
    {
        // "this" is const inside a const method.
        pCallThis = NewReference(pCallThis);
        if (pCallThis != nullptr)
            pCallThis->SetAttributes(pCallThis->GetAttributes() | VNObject::attrConstant);
    }
    PushFrame(pCallThis, NewLocalScope(), 2, false, nullptr);
    m_pCurrentClass = pPrototype->m_pOwnerClass;
    try
    {
        VNParenthesis *pBody = static_cast<VNParenthesis *>(pPrototype->m_pBody);
        // Typed parameters get variables of their own; untyped ones share the
        // argument through a pointer, except that a number some variable holds
        // arrives as a copy and a variable handed on gives what it holds.
        uint32_t nNames = pPrototype->GetArgumentCount();
        // The index runs on through both loops. With three parameters and two arguments the first
        // loop ends at 2 and the second supplies the default for parameter 2. Arguments beyond the
        // named parameters are not bound.
        uint32_t i = 0;
        for (; i < nArguments && i < nNames && !HasException(); i++)
        {
            const wchar_t *pwszName = pPrototype->GetArgumentName(i);
            if (pwszName == nullptr)
                break;
            VNClass *pClass = pPrototype->GetArgumentClass(i);
            VNObject *pArgument = ppArguments[i];
            VNObject *pVariable = nullptr;
            if (pClass != nullptr && pArgument != nullptr)
            {
                // A typed parameter starts as a default value of its class and is then assigned
                // the argument, so that the value takes the declared type. A null argument takes
                // the branch below and gives a null pointer of that class.
                pVariable = pClass->NewDefaultValue(this);
                if (pVariable != nullptr)
                    ReleaseObject(pVariable->OperatorMove(this, pArgument));
            }
            else if (pClass != nullptr)
                pVariable = NewPointer(nullptr, pClass);
            else
                pVariable = NewPointer(KeepValue(pArgument), nullptr);
            DefineVariable(pwszName, pVariable);
        }
        for (; i < nNames && !HasException(); i++)
        {
            const wchar_t *pwszName = pPrototype->GetArgumentName(i);
            if (pwszName == nullptr)
                break;
            VNClass *pClass = pPrototype->GetArgumentClass(i);
            VNObject *pDefault = pPrototype->GetArgumentDefault(i);
            VNObject *pVariable = nullptr;
            if (pClass != nullptr)
            {
                // A typed parameter needs an argument or a default and otherwise throws. An
                // untyped one with neither becomes a null pointer.
                if (pDefault == nullptr)
                {
                    ThrowException(L"関数の引数が不足しています");
                    break;
                }
                pVariable = pClass->NewDefaultValue(this);
                VNObject *pSource = pDefault->Dereference();
                // The default object belongs to the prototype and serves later calls too. The copy
                // keeps changes to the parameter from showing up in them.
                VNObject *pCopy = pSource != nullptr ? pSource->CloneDeep(this) : nullptr;
                if (pVariable != nullptr)
                    ReleaseObject(pVariable->OperatorMove(this, pCopy));
                ReleaseObject(pCopy);
            }
            else
                pVariable = NewPointer(pDefault != nullptr ? pDefault->AddRef() : nullptr, nullptr);
            DefineVariable(pwszName, pVariable);
        }
        if (m_pDebugListener != nullptr)
            NotifyEnterFunction(pPrototype);
        // The body runs only if all parameters were bound. A prototype without a body stands for a
        // pure virtual function and gives an exception.
        if (!HasException())
        {
            if (pBody != nullptr)
            {
                VNCodeStream body(pBody);
                ExecuteStatements(body, nullptr);
            }
            else
                ThrowException(L"純粋仮想関数を呼び出しています");
        }
        // A break or continue that is left over here met no loop in this function. It becomes an
        // exception and the state is reset, so that it cannot act on a loop in the caller.
        if (m_nControlState == controlBreak || m_nControlState == controlContinue)
        {
            ThrowException(m_nControlState == controlBreak ? L"break 文が反復文の内側にありません"
                                                           : L"continue 文が反復文の内側にありません");
            m_nControlState = controlNormal;
        }
    }
    catch (...)
    {
        // A C++ exception out of a host function: the frames the body
        // pushed above this call's two go with them, and the caller's state
        // comes back before the exception goes on.
        PopPushesSince(nEntryFrames, nEntryRefused);
        m_pCurrentClass = pSavedClass;
        m_pCurrentNode = pSavedNode;
        m_nCurrentPosition = nSavedPosition;
        ReleaseObject(TakeReturnValue());
        m_pReturnValue = pCallerValue;
        throw;
    }
    // The upper frame goes through PopLocalFrame because its scope can be captured by functions
    // defined in the body. The boundary frame holds only the function's own captured scope and
    // needs no such check.
    PopLocalFrame();
    PopFrame();
    m_pCurrentClass = pSavedClass;
    m_pCurrentNode = pSavedNode;
    m_nCurrentPosition = nSavedPosition;
    // Taken after the pops. A script call made while they release values goes through
    // CallPrototype, whose guard sets this stored return aside and puts it back. Only then does
    // the caller's value return to its field.
    VNObject *pResult = TakeReturnValue();
    m_pReturnValue = pCallerValue;
    return pResult;
}

// Gives the number of pops still owed since a recorded state. Recorded 3 frames and no refusals,
// now 5 frames with one refusal on the top: 2 + 1 = 3.
uint32_t VNContext::CountPushesSince(uint32_t nFrames, uint32_t nRefused) const
{
    // Every push since added a frame or one refusal on the frame then on
    // top; the refusals on frames above nFrames all came since.  Frames
    // below nFrames are not this count's to take.
    if (m_nFrameCount < nFrames)
        return 0;
    uint32_t nPushes = m_nFrameCount - nFrames;
    for (uint32_t i = nFrames; i < m_nFrameCount; i++)
        nPushes += m_pFrames[i].m_nRefused;
    const uint32_t nBelow = nFrames != 0 ? m_pFrames[nFrames - 1].m_nRefused : m_nRefusedBase;
    // Refusals on the frame below count only where they exceed the recorded number. If some have
    // been popped since, the difference is taken as 0 and does not wrap around.
    return nPushes + (nBelow > nRefused ? nBelow - nRefused : 0);
}

// All pushes but the first are popped as local frames. The first one is left to bFirstLocal, since
// in CallInterpreted it is the boundary frame with the captured scope, which takes the plain pop.
void VNContext::PopPushesSince(uint32_t nFrames, uint32_t nRefused, bool bFirstLocal)
{
    uint32_t nPushes = CountPushesSince(nFrames, nRefused);
    for (; nPushes > 1; nPushes--)
        PopLocalFrame();
    if (nPushes == 0)
        return;
    if (bFirstLocal)
        PopLocalFrame();
    else
        PopFrame();
}

// The count on the method is held until the call is over, so the function stays alive even if the
// script replaces it meanwhile. A missing method is reported like a mismatch in CallFunction:
// through pbFound if given, else as an exception.
VNObject *VNContext::CallMethodByName(VNObject *pThis, VNClass *pClass, const wchar_t *pwszName, VNObject **ppArguments,
                                      uint32_t nArguments, uint32_t nFlags, bool *pbFound)
{
    VNObject *pMethod = pClass != nullptr ? pClass->FindMethod(pwszName) : nullptr;
    VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMethod);
    if (pFunction == nullptr)
    {
        ReleaseObject(pMethod);
        if (pbFound != nullptr)
            *pbFound = false;
        else
        {
            KSystem::KString strMessage(pwszName);
            strMessage.AppendText(L" メソッドが見つかりません");
            ThrowException(strMessage.GetBuffer());
        }
        return nullptr;
    }
    VNObject *pResult = CallFunction(pFunction, pThis, ppArguments, nArguments, nFlags, pbFound);
    ReleaseObject(pMethod);
    return pResult;
}

VNObject *VNContext::CallMethodChecked(VNObject *pObject, const wchar_t *pwszName, VNObject **ppArguments,
                                       uint32_t nArguments, uint32_t nFlags, bool *pbFound)
{
    VNObject *pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget != nullptr)
        return CallMethodByName(pTarget, pTarget->GetClass(), pwszName, ppArguments, nArguments, nFlags, pbFound);
    // A null target throws even when pbFound was passed, and *pbFound keeps the value the caller
    // gave it.
    ThrowException(L"null への不正なメソッド呼び出しです");
    return nullptr;
}

// Classes ----------------------------------------------------------------------------

namespace {

bool IsTokenChar(wchar_t c)
{
    return c != 0 && c != L'.' && c != L':' && c != L' ' && c != L'\t';
}

const wchar_t *SkipSpaces(const wchar_t *p)
{
    while (*p == L' ' || *p == L'\t')
        p++;
    return p;
}

} // namespace

// Tries the whole name first, then takes it apart: for Outer.Inner or Outer::Inner the machine
// gives Outer, and Inner is read as its member. Spaces and tabs around the parts are skipped. An
// unknown part, a single colon or a trailing separator gives null without an exception.
VNClass *VNContext::FindClass(const wchar_t *pwszName)
{
    if (m_pMachine == nullptr || pwszName == nullptr)
        return nullptr;
    VNClass *pClass = m_pMachine->FindClass(pwszName);
    if (pClass != nullptr)
        return pClass;
    const wchar_t *p = SkipSpaces(pwszName);
    const wchar_t *pStart = p;
    while (IsTokenChar(*p))
        p++;
    if (p == pStart)
        return nullptr;
    pClass = m_pMachine->FindClass(KSystem::KString(pStart, (int)(p - pStart)).GetBuffer());
    while (pClass != nullptr)
    {
        p = SkipSpaces(p);
        if (*p == 0)
            return pClass;
        if (p[0] == L'.')
            p += 1;
        else if (p[0] == L':' && p[1] == L':')
            p += 2;
        else
            return nullptr;
        p = SkipSpaces(p);
        pStart = p;
        while (IsTokenChar(*p))
            p++;
        if (p == pStart)
            return nullptr;
        VNObject *pMember = pClass->GetMember(this, KSystem::KString(pStart, (int)(p - pStart)).GetBuffer());
        if (pMember == nullptr)
            return nullptr;
        // The member may be a variable that refers to a class, so it is dereferenced first.
        // Something other than a class ends the loop with null.
        VNObject *pTarget = pMember->Dereference();
        pClass = pTarget != nullptr && pTarget->GetTypeId() == VNObject::typeClass ? static_cast<VNClass *>(pTarget)
                                                                                   : nullptr;
        // The class found is used on without a count of its own; it is kept alive by the member of
        // its outer class.
        ReleaseObject(pMember);
    }
    return nullptr;
}

VNClass *VNContext::GetIntegerClassOfSize(int nBytes) const
{
    // Sizes other than 1, 2, 4 and 8 give null, which callers must allow for.
    switch (nBytes)
    {
    case 1:
        return m_apClasses[classByte];
    case 2:
        return m_apClasses[classShort];
    case 4:
        return m_apClasses[classInt];
    case 8:
        return m_apClasses[classLong];
    default:
        return nullptr;
    }
}

// The size is ignored, so all widths share one class.
VNClass *VNContext::GetFloatClass(int) const
{
    return m_apClasses[classFloat];
}

// Bits are set first and cleared after, so a bit in both arguments ends up cleared. From 5,
// setting 2 and clearing 4 gives 3. The old flags are returned so that a caller can put them back.
uint32_t VNContext::ChangeModeFlags(uint32_t nSet, uint32_t nClear)
{
    uint32_t nOld = m_nModeFlags;
    m_nModeFlags = (m_nModeFlags | nSet) & ~nClear;
    return nOld;
}

// Writes the frames from the outermost to the innermost. A boundary frame with a prototype starts
// with a line such as function Point.move(...), where the class part is left out if there is no
// owner class. The frame's this and scope follow when present.
void VNContext::DumpFrames(KSystem::KFileInterface *pOutput)
{
    if (pOutput == nullptr)
        return;
    KSystem::KOutputStream *pStream = pOutput->GetOutputStream();
    for (uint32_t i = 0; i < m_nFrameCount; i++)
    {
        Frame &frame = m_pFrames[i];
        VNFunctionPrototype *pPrototype = static_cast<VNFunctionPrototype *>(frame.m_pPrototype);
        if (frame.m_bBoundary && pPrototype != nullptr)
        {
            KSystem::KString strLine(L"function ");
            VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pPrototype->m_pFunction);
            if (pPrototype->m_pOwnerClass != nullptr)
            {
                strLine.Append(pPrototype->m_pOwnerClass->GetQualifiedName());
                strLine.AppendChar(L'.');
            }
            if (pFunction != nullptr)
                strLine.Append(pFunction->GetName());
            KSystem::KString strArguments;
            pPrototype->FormatArguments(strArguments);
            strLine.AppendChar(L'(');
            strLine.Append(strArguments);
            strLine.AppendText(L")\r\n");
            pStream->WriteText(strLine, 1);
        }
        if (frame.m_pThis != nullptr)
        {
            KSystem::KString strLine(L"this #");
            KSystem::KString strAddress;
            strAddress.SetHex((uint64_t)(uintptr_t)frame.m_pThis, 8);
            strLine.Append(strAddress);
            strLine.AppendText(L": ");
            pStream->WriteText(strLine, 1);
            frame.m_pThis->WriteDump(pOutput, 3, L"\t");
            pStream->WriteText(L"\r\n", -1, 1);
        }
        if (frame.m_pScope != nullptr)
        {
            pStream->WriteText(L"with ", -1, 1);
            frame.m_pScope->WriteDump(pOutput, 10, L"\t");
            pStream->WriteText(L"\r\n", -1, 1);
        }
    }
}

} // namespace Velnor
