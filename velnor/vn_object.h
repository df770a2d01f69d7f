// Velnor::VNObject: the root of every script value.
//
// Numbers, references, hash maps, class instances and the classes themselves
// are reference-counted objects that answer one table of operations.  The
// interpreter, compiled code and every native method touch values only
// through these virtual operations; the defaults below refuse (false, null,
// a failure code or a raised script exception) unless a value class says
// otherwise.
//
// Ownership: an operation that returns a value hands the caller one count,
// given back through VNContext::ReleaseObject; InstanceOf, InstanceOfName and
// Dereference return borrowed objects, GetScriptClassName the class's own
// text.  Operations that consume a value argument (SetElementAt, SetMember,
// DefineMember, CopyFrom's callers keep theirs) take over the caller's count;
// operators never consume their operand.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_synchronism.h"

#include <cstdint>

namespace KSystem {
class KFileInterface;
class KXMLDocument;
} // namespace KSystem

// Returns the storage of a default-heap object whose constructor threw: the
// object was never made, so no destructor runs.
NSL_API void nslHeapFreeObject(void *pBlock);

namespace Velnor {

class VNClass;
class VNContext;
class VNFunctionObject;
class VNStructuredPointerClass;
class VNObject;

// A native method, static function or constructor of a library class:
// (context, native data word, this already dereferenced, arguments as the
// caller passed them, count) -> a value with one count for the caller, or
// null (no value, or a failure with an exception left pending).  The native
// never releases its arguments or this, and applies the declared defaults
// of missing trailing arguments itself.
typedef VNObject *(*VNNativeMethod)(VNContext *pContext, uint32_t nData, VNObject *pThis, VNObject **ppArguments,
                                    uint32_t nArguments);

class NSL_EXPORT VNObject : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNObject)

public:
    // Value-type ids (the low byte of m_nTypeId).  0 to 10 are recycled
    // through the context's caches; the others are finalised and deleted.
    enum : int32_t
    {
        typeNumber = 0,
        typeInteger = 1,
        typeBoolean = 2,
        typeString = 3,
        typeArray = 4,
        typeReference = 5,
        typePointer = 6,
        typeReferenceNumber = 7,
        typeTypedPointer = 8,
        typeStructuredPointer = 9,
        typeNamespace = 10,
        typeFunction = 11,
        typeClass = 12,
        typeDynamicObject = 13,
        typeGenericObject = 14,
        typeOther = 15,
        // Native objects share the id of the values outside the table.
        typeNativeObject = 15,
        recyclableTypeCount = 11,
    };

    // Attribute word: access level in the low two bits, then the
    // declaration flags.
    enum : uint32_t
    {
        attrAccessMask = 0x3,
        attrPublic = 0,
        attrProtected = 1,
        attrPrivate = 2,
        attrInheritedPrivate = 3,
        attrStatic = 0x100,
        attrAbstract = 0x200,
        attrConstant = 0x400,
        attrNative = 0x800,
        attrSynchronized = 0x1000,
    };

    // A method found by GetMethod: an invoker that calls the context's
    // CallFunction, and the function object (one count owned here).
    struct MethodBinding
    {
        typedef VNObject *(*Invoker)(VNContext *pContext, VNFunctionObject *pFunction, VNObject *pThis,
                                     VNObject **ppArguments, uint32_t nArguments);
        Invoker m_pfnInvoker;
        VNFunctionObject *m_pFunction;
    };

    // Count 1, attribute and auxiliary words 0.
    VNObject(VNClass *pClass, int32_t nTypeId);
    virtual ~VNObject();

    // Type questions and conversions --------------------------------------
    virtual const wchar_t *GetScriptClassName();
    virtual VNObject *InstanceOf(VNClass *pClass);
    virtual VNObject *InstanceOfName(const wchar_t *pwszName);
    virtual bool IsInteger();
    virtual bool IsNumber();
    virtual bool IsString();
    virtual bool IsObject();
    virtual bool AsInteger(int64_t &nValue);
    virtual bool AsNumber(double &rValue);
    virtual bool AsBoolean();
    virtual bool ToString(KSystem::KString &strText);
    virtual bool Equals(VNObject *pOther);
    virtual void WriteDump(KSystem::KFileInterface *pOutput, int32_t nDepth, const wchar_t *pwszIndent);
    virtual int SetInteger(int64_t nValue);
    virtual int SetNumber(double rValue);
    virtual int SetString(const wchar_t *pwszText);

    // Life cycle and copying -----------------------------------------------
    virtual void Finalize(VNContext *pContext);
    virtual void ResetForReuse(VNContext *pContext);
    virtual VNObject *Clone(VNContext *pContext);
    virtual VNObject *CloneDeep(VNContext *pContext) = 0;
    virtual VNObject *Dereference();
    virtual VNClass *GetDereferencedClass();

    // Elements and members -------------------------------------------------
    virtual VNObject *GetElementAt(VNContext *pContext, uint32_t nIndex);
    virtual const wchar_t *GetElementNameAt(uint32_t nIndex);
    virtual VNObject *SetElementAt(VNContext *pContext, uint32_t nIndex, VNObject *pValue);
    virtual uint32_t GetElementCount();
    virtual uint32_t GetElementLimit();
    virtual VNObject *GetMember(VNContext *pContext, const wchar_t *pwszName);
    virtual VNObject *SetMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue);
    virtual VNObject *DefineMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue);
    virtual VNObject *RemoveMember(VNContext *pContext, const wchar_t *pwszName);
    virtual MethodBinding *GetMethod(VNContext *pContext, const wchar_t *pwszName, MethodBinding &binding);

    // Operators ----------------------------------------------------------
    virtual VNObject *OperatorPlus(VNContext *pContext);
    virtual VNObject *OperatorNegate(VNContext *pContext);
    virtual VNObject *OperatorBitNot(VNContext *pContext);
    virtual VNObject *OperatorIncrement(VNContext *pContext);
    virtual VNObject *OperatorDecrement(VNContext *pContext);
    virtual VNObject *OperatorMul(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorDiv(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorMod(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorAdd(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorSub(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorShiftLeft(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorShiftRightArithmetic(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorShiftRight(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorBitAnd(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorBitOr(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorBitXor(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorEqual(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorNotEqual(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorGreaterEqual(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorGreaterThan(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorLessEqual(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorLessThan(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorMove(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorMoveMul(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorMoveDiv(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorMoveMod(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorMoveAdd(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorMoveSub(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorMoveShiftLeft(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorMoveShiftRightArithmetic(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorMoveShiftRight(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorMoveBitAnd(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorMoveBitOr(VNContext *pContext, VNObject *pOther);
    virtual VNObject *OperatorMoveBitXor(VNContext *pContext, VNObject *pOther);

    // Persistence (0 done, other failed) ----------------------------------
    virtual VNObject *Duplicate(VNContext *pContext);
    virtual int WriteToStream(VNContext *pContext, KSystem::KFileInterface *pFile);
    virtual int WriteToXML(VNContext *pContext, KSystem::KXMLDocument *pElement);
    virtual int CopyFrom(VNContext *pContext, VNObject *pSource);
    virtual int ReadFromStream(VNContext *pContext, KSystem::KFileInterface *pFile);
    virtual int ReadFromXML(VNContext *pContext, KSystem::KXMLDocument *pElement);

    // Object monitor --------------------------------------------------------
    //
    // Ownership belongs to a context and is re-entrant.  While nobody
    // competes the monitor is the owner record the object points at; threads
    // that must wait park on events chained off the object, newest first.
    // All monitor state is guarded by the engine-wide critical section.

    // Lives with the code that acquired the monitor.
    struct MonitorOwner
    {
        VNContext *m_pContext;
        int32_t m_nCount;
    };
    // One waiter, in the stack frame of the waiting call.
    class NSL_EXPORT Monitor : public KSystem::KSignalEvent
    {
        NSL_DECLARE_RUNTIME_CLASS(Monitor)

    public:
        enum : int32_t
        {
            kindEnter = 0,
            kindWait = 1,
        };
        explicit Monitor(int32_t nKind) : m_nKind(nKind), m_pNext(nullptr) {}
        virtual ~Monitor();

        int32_t m_nKind;
        Monitor *m_pNext;
    };
    // 0 when the context holds the monitor (the record is used only when it
    // was free); 1 waiting failed, 4 waiting timed out.
    int EnterMonitor(MonitorOwner *pRecord, VNContext *pContext);
    // True when this call gave the monitor up.
    bool ExitMonitor(VNContext *pContext);
    // Gives the monitor up until notified or timed out (0: no limit), then
    // takes it back with the same count.  0 notified, 4 timed out, 2
    // stopped, 1 failed or raised.
    int WaitMonitor(VNContext *pContext, int64_t nTimeout);
    // Wakes the waiter in wait that came last.
    void NotifyMonitor();
    // Wakes every waiter of the kind.
    void NotifyMonitorAll(int32_t nKind);
    void AddMonitorWaiter(Monitor *pNode);
    // Unlinks and signals the node when it is still listed.
    void RemoveMonitorWaiter(Monitor *pNode);
    MonitorOwner *GetMonitorOwner() const { return m_pMonitorOwner; }

    // Calls the script method "clear" through the context; its result.
    VNObject *CallClearMethod(VNContext *pContext);

    // Constants and fields for library classes -----------------------------
    //
    // Each makes a new value with the context, defines it as a member with
    // the attribute word and answers 0, or 1 when the definition raised (a
    // second definition of the name); the exception is then cleared and the
    // first value stays.  On a class object with attrConstant they declare
    // class constants, with 0 on a prototype instance the fields every
    // instance receives.

    // An Integer of the 64-bit kind.
    int DefineIntegerConstant(VNContext *pContext, const wchar_t *pwszName, int64_t nValue, uint32_t nAttributes);
    // A Number in double form.
    int DefineNumberConstant(VNContext *pContext, const wchar_t *pwszName, uint32_t nAttributes, double rValue);
    // A String held through a pointer typed with the String class, so that
    // every reader shares the one string.
    int DefineStringConstant(VNContext *pContext, const wchar_t *pwszName, const wchar_t *pwszText,
                             uint32_t nAttributes);

    // Member and element accessors for natives ------------------------------
    //
    // The readers convert a member (GetMember) or element (GetElementAt, in
    // the object's own order) only when it dereferences to a value: a
    // missing or null one leaves the default, a failed conversion gives what
    // the conversion wrote (0, 0.0, the placeholder text).  The failure flag,
    // where there is one, is true for missing, null and unconvertible.
    // Nothing stays pending after a reader.
    int64_t GetIntegerMember(VNContext *pContext, const wchar_t *pwszName, int64_t nDefault);
    double GetNumberMember(VNContext *pContext, const wchar_t *pwszName, bool *pbFailed, double rDefault);
    KSystem::KString &GetStringMember(KSystem::KString &strOutput, VNContext *pContext, const wchar_t *pwszName,
                                      const wchar_t *pwszDefault);
    int64_t GetIntegerElement(VNContext *pContext, uint32_t nIndex, int64_t nDefault, bool *pbFailed = nullptr);
    double GetNumberElement(VNContext *pContext, uint32_t nIndex, double rDefault, bool *pbFailed = nullptr);
    KSystem::KString &GetStringElement(KSystem::KString &strOutput, VNContext *pContext, uint32_t nIndex,
                                       const wchar_t *pwszDefault, bool *pbFailed = nullptr);
    // The address a typed-array pointer member points at when its window
    // holds at least the byte count and its buffer has data, else null.
    void *GetTypedPointerMember(VNContext *pContext, const wchar_t *pwszName, uint32_t nMinimumBytes);

    // The writers store a new value (Integer of the 64-bit kind, Number,
    // String) with SetMember or SetElementAt: 0, or 1 when that raised (the
    // exception is cleared).
    int SetIntegerMember(VNContext *pContext, const wchar_t *pwszName, int64_t nValue);
    int SetNumberMember(VNContext *pContext, const wchar_t *pwszName, double rValue);
    int SetStringMember(VNContext *pContext, const wchar_t *pwszName, const wchar_t *pwszText);
    int SetIntegerElement(VNContext *pContext, uint32_t nIndex, int64_t nValue);
    int SetNumberElement(VNContext *pContext, uint32_t nIndex, double rValue);
    int SetStringElement(VNContext *pContext, uint32_t nIndex, const wchar_t *pwszText);
    // A structured pointer of the class over a new ArrayBuffer that covers
    // the outside memory without owning it.  The memory must outlive the
    // member: callers pass memory of the object whose member they set.
    int SetStructuredPointerMember(VNContext *pContext, const wchar_t *pwszName, void *pAddress, uint32_t nBytes,
                                   VNStructuredPointerClass *pClass);
    // The engine object of the native object in the member "pMaterial", or
    // null.
    KSystem::KObject *GetMaterialObject(VNContext *pContext);
    // A new native object of the class holding the engine object directly
    // becomes the member "pMaterial".
    int SetMaterialObject(VNContext *pContext, KSystem::KObject *pObject, VNClass *pClass);
    // A Uint32Pointer over a new ArrayBuffer covering the outside memory
    // (not owned, the same rule as above) becomes the member "pIndexedList".
    int SetIndexedListMember(VNContext *pContext, void *pAddress, uint32_t nBytes);
    // Removes every member, last index first; stops at the first raised
    // exception, which it clears.
    void RemoveAllMembers(VNContext *pContext);

    // Counting -------------------------------------------------------------

    // One more reference; the object itself.  Inline: every value passes
    // here many times per statement.  The locked increment is written out,
    // since the builtin's object-size check misreads the result of a
    // maker that may give null.
    VNObject *AddRef()
    {
        __asm__ __volatile__("lock incl %0" : "+m"(m_nRefCount) : : "memory");
        return this;
    }
    // One more reference taken with a plain increment, for a caller that
    // knows no other thread can reach the value meanwhile (its only holder
    // is a place that only the calling thread reaches).
    VNObject *AddUnsharedRef()
    {
        m_nRefCount = m_nRefCount + 1;
        return this;
    }
    // One interlocked decrement; destroyed through the deleting destructor
    // when the count it produced is zero or below.  Null does nothing.
    static void Release(VNObject *pObject)
    {
        // The count this decrement produced decides; it is not read again.
        if (pObject != nullptr && DropReference(pObject) <= 0)
            delete pObject;
    }
    // One interlocked decrement; the count it produced.
    static int32_t DropReference(VNObject *pObject)
    {
        return __atomic_sub_fetch(&pObject->m_nRefCount, 1, __ATOMIC_SEQ_CST);
    }

    int32_t GetReferenceCount() const { return m_nRefCount; }
    int32_t GetTypeId() const { return m_nTypeId & 0xFF; }
    VNClass *GetClass() const { return m_pClass; }
    void SetClass(VNClass *pClass) { m_pClass = pClass; }
    uint32_t GetAttributes() const { return m_nAttributes; }
    void SetAttributes(uint32_t nAttributes) { m_nAttributes = nAttributes; }
    bool IsConstant() const { return (m_nAttributes & attrConstant) != 0; }
    uint32_t GetAuxiliary() const { return m_nAuxiliary; }
    void SetAuxiliary(uint32_t nAuxiliary) { m_nAuxiliary = nAuxiliary; }

    // Storage comes from the default heap; a constructor that throws gives
    // its block back through nslHeapFreeObject.
    static void *operator new(size_t nSize) noexcept;
    static void operator delete(void *pBlock) noexcept;
    // Values allocated since the process started (the caches' measure).
    static uint32_t GetAllocationCount();

protected:
    // Raises a message of the protocol's defaults (the pending exception, if
    // any, stays) and gives null.
    static VNObject *RaiseMessage(VNContext *pContext, const wchar_t *pwszMessage);
    // What the default ResetForReuse does: the attribute and auxiliary
    // words cleared.
    void ClearWords()
    {
        m_nAttributes = 0;
        m_nAuxiliary = 0;
    }
    // The compound-assignment default: the operator, then OperatorMove.
    VNObject *MoveWith(VNContext *pContext, VNObject *pResult);

    // Monitor owner record and wait list (the monitors use them).
    MonitorOwner *m_pMonitorOwner;
    Monitor *m_pMonitorWaiters;
    // Class of the value (not counted).
    VNClass *m_pClass;
    // Value-type id in the low byte.
    int32_t m_nTypeId;
    // Attribute word of the member slot the value occupies.
    uint32_t m_nAttributes;
    // Reference count, changed only by interlocked operations.
    volatile int32_t m_nRefCount;
    // Auxiliary word, cleared at construction and by ResetForReuse.
    uint32_t m_nAuxiliary;

    friend class VNContext;
};

// A value paired with the context through which it is given back.  The
// holder owns one count of the value; it never keeps the context alive.
struct NSL_EXPORT VNObjectHolder
{
    VNObject *m_pValue;
    VNContext *m_pContext;

    VNObjectHolder() : m_pValue(nullptr), m_pContext(nullptr) {}
    // The value brings its count with it.
    explicit VNObjectHolder(VNObject *pValue, VNContext *pContext = nullptr) : m_pValue(pValue), m_pContext(pContext) {}
    ~VNObjectHolder() { Release(); }
    VNObjectHolder(const VNObjectHolder &) = delete;
    VNObjectHolder &operator=(const VNObjectHolder &) = delete;

    // Gives the value back: through the context's ReleaseObject when one is
    // named (also for a null value), else by the plain release.  The fields
    // stay as they were.
    void Release() noexcept;
    // Releases the old value by the same rule and holds the new one.
    void Assign(VNObject *pValue);
    VNObject *GetValue() const { return m_pValue; }
    // Hands the value and its count to the caller; the holder becomes empty
    // of a value.
    VNObject *Detach()
    {
        VNObject *pValue = m_pValue;
        m_pValue = nullptr;
        return pValue;
    }
};

// Counts the nesting of value printing, copying and comparing through held
// values on the calling thread.  A value that holds itself (a map holding
// itself through its member box) would otherwise recurse until the stack
// overflows.
class NSL_EXPORT VNNestingGuard
{
public:
    enum : int32_t
    {
        maxDepth = 256,
    };
    VNNestingGuard();
    ~VNNestingGuard();
    VNNestingGuard(const VNNestingGuard &) = delete;
    VNNestingGuard &operator=(const VNNestingGuard &) = delete;
    // False once the nesting is deeper than maxDepth.
    bool IsAllowed() const { return m_bAllowed; }

private:
    bool m_bAllowed;
};

// The message raised when copying nests too deeply (also the call-depth
// guard's text).
extern NSL_EXPORT const wchar_t g_wszNestingTooDeep[];

} // namespace Velnor
