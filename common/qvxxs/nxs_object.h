// The base of everything Kovara2 code reaches by handle.
//
// An NXSKovara2::Object sits in one of the VM's 256 object tables while the
// VM knows it; its handle word then names the table (top 8 bits) and the
// index in it (low 24 bits).  The VM fills block records through GetBuffer
// to translate addresses into an object's memory, and calls the remaining
// operations when it suspends, saves, restores or closes.
#pragma once

#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_string_format.h"

#include <cstdint>

namespace KSystem {
class KCriticalSection;
class KInputStream;
class KOutputStream;
} // namespace KSystem

namespace NXSKovara2Processor {
class Context;
} // namespace NXSKovara2Processor

namespace NXSKovara2 {

// Top 8 bits: the table; low 24 bits: the index in it.
typedef uint32_t ObjectHandle;

enum : uint32_t
{
    handleIndexMask = 0x00FFFFFF,
    handleTableShift = 24,
    tableCode = 1,
    tableGlobal = 4,
    tableConstant = 5,
    tableShared = 6,
};

// A VM address: a byte offset in the segment named by the handle.
struct Address
{
    uint32_t nOffset;
    ObjectHandle nHandle;
};

// An object's memory as address translation sees it: an access of n bytes
// at offset o is valid when 0 <= o - nBase and o - nBase + n <= nLength.
struct BlockRecord
{
    ObjectHandle nHandle; // set by the caller
    uint32_t nBase;       // the VM offset at which the block starts
    uint32_t nLength;
    uint8_t *pData;       // the byte at offset nBase
};

class VirtualMachine;

class NSL_EXPORT Object : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(Object)

public:
    Object() : m_nHandle(0), m_nUses(1) {}
    virtual ~Object();

    // The object's memory block, or null when it has none.
    virtual BlockRecord *GetBuffer(BlockRecord *pRecord);
    // A secondary block, or null.
    virtual void *GetSubBuffer(int nIndex);
    // The VM-side class name ("KSystem::Buffer" ...).
    virtual const wchar_t *GetVMClassName() = 0;
    // Releases what the object holds in the VM.
    virtual void CloseObject(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext);
    // Non-zero when the object suspended something.
    virtual int Suspend(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext);
    virtual int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM, NXSKovara2Processor::Context *pContext);
    // The second form of save, used by the VM's second save operation.
    virtual int SaveStateEx(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                            NXSKovara2Processor::Context *pContext);
    virtual int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                             NXSKovara2Processor::Context *pContext);
    virtual int RestoreStateEx(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                               NXSKovara2Processor::Context *pContext);
    // After every object of a state is restored: re-links what needs other
    // objects; 0 or a non-zero count.
    virtual int OnRestored(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext);
    virtual int AttachVM(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext);

    ObjectHandle GetHandle() const { return m_nHandle; }
    void SetHandle(ObjectHandle nHandle) { m_nHandle = nHandle; }

    // The handle of any engine object: its handle word when it is an
    // Object, else 0.
    static ObjectHandle HandleOf(NSLObject *pObject);

    // Uses of the object: one for the heap that holds it, one more for each
    // native between its lookup (under the VM lock) and its return.  The VM
    // drops the heap's use when it removes the object, which it closes at
    // once; whoever drops the last use deletes it, so that a native never
    // works on an object another VM thread deleted meanwhile.
    void AcquireUse() { __atomic_add_fetch(&m_nUses, 1, __ATOMIC_SEQ_CST); }
    void DropUse()
    {
        if (__atomic_sub_fetch(&m_nUses, 1, __ATOMIC_SEQ_CST) == 0)
            delete this;
    }
    uint32_t GetUseCount() const { return __atomic_load_n(&m_nUses, __ATOMIC_SEQ_CST); }

protected:
    ObjectHandle m_nHandle;
    uint32_t m_nUses;
};

// The part of the VM that its objects call back: the object tables and the
// class registry.  The standard VM builds on it.
class NSL_EXPORT VirtualMachine : public Object
{
    NSL_DECLARE_RUNTIME_CLASS(VirtualMachine)

public:
    // The VM lock is made with the VM (its platform half).
    VirtualMachine();
    virtual ~VirtualMachine();
    VirtualMachine(const VirtualMachine &) = delete;
    VirtualMachine &operator=(const VirtualMachine &) = delete;

    const wchar_t *GetVMClassName() override;

    // The object with the handle, or null.
    virtual Object *LookupObject(ObjectHandle nHandle);
    // Fills the record for the handle; non-zero when found.
    virtual int GetObjectBuffer(BlockRecord *pRecord, ObjectHandle nHandle);
    // The class index of the name, or -1.
    virtual int FindClass(const wchar_t *pwszName);
    // The existing index of the name, or the index of the newly appended
    // name; -1 when it cannot be registered.
    virtual int RegisterClass(const wchar_t *pwszName);
    // A new object of the registered class, or null.
    virtual Object *NewObjectByClass(NXSKovara2Processor::Context *pContext, int nClassIndex);

    // The VM lock: recursive, recording its owner and depth.
    void LockVM();
    void UnlockVM();

    // The format engine's arguments taken from VM argument slots, each
    // request the next 8-byte slot: an integer the slot, a real the slot as
    // a double, a character its low 16 bits, a string the slot as the VM
    // address of a UTF-16 text (copied up to its terminator or the end of
    // its object's block; "(null)" when not even one unit translates).
    // Slots at or beyond the limit are never read: they give 0, 0, 0 and
    // "(null)".
    class NSL_EXPORT KFormatVarArg : public KSystem::KStringFormatSupplier
    {
    public:
        KFormatVarArg(VirtualMachine *pVM, const uint64_t *pSlots, uint32_t nSlots)
            : m_pVM(pVM), m_pSlots(pSlots), m_nSlots(nSlots), m_nNext(0)
        {}
        ~KFormatVarArg() {}

        int64_t GetInteger() override;
        double GetReal() override;
        wchar_t GetChar() override;
        const wchar_t *GetString(KSystem::KString &strScratch) override;

        // Copies the text at the address into the string: up to its
        // terminator or the end of its object's block; false (string empty)
        // when not one unit translates.
        static bool CopyText(VirtualMachine *pVM, KSystem::KString &strOut, uint64_t nAddress);

    private:
        bool Next(uint64_t *pnSlot);

        VirtualMachine *m_pVM;
        const uint64_t *m_pSlots;
        uint32_t m_nSlots;
        uint32_t m_nNext;
    };

protected:
    KSystem::KCriticalSection *m_pVMLock;
};

// Holds the VM lock for a scope.
class VMLock
{
public:
    explicit VMLock(VirtualMachine *pVM) : m_pVM(pVM) { m_pVM->LockVM(); }
    ~VMLock() { m_pVM->UnlockVM(); }
    VMLock(const VMLock &) = delete;
    VMLock &operator=(const VMLock &) = delete;

private:
    VirtualMachine *m_pVM;
};

} // namespace NXSKovara2
