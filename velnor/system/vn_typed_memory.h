// Typed memory values: Velnor::VNArrayBuffer, a run of bytes the buffer owns
// (growable, zero-filled) or merely covers, and Velnor::VNTypedArrayPointer,
// a window of one element type onto a buffer, with
// Velnor::VNStructuredPointer, the window whose element is a structure, and
// Velnor::VNReferenceNumber, one number inside a buffer that reads and
// writes the memory.
#pragma once

#include "velnor/vn_object.h"

namespace Velnor {

class VNStructuredPointerClass;

class NSL_EXPORT VNArrayBuffer : public VNObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNArrayBuffer)

public:
    // The largest buffer (the engine heap's largest block); every size is
    // computed in 64 bits against it.
    static const uint64_t maxBytes = 0x40000000u;

    explicit VNArrayBuffer(VNClass *pClass);
    virtual ~VNArrayBuffer();

    const wchar_t *GetScriptClassName() override;
    bool ToString(KSystem::KString &strText) override;
    void ResetForReuse(VNContext *pContext) override;
    VNObject *CloneDeep(VNContext *pContext) override;

    // Owns at least n bytes (new bytes zero) and covers n; 0, or 1 when the
    // room cannot be had (above maxBytes or refused by the heap): the buffer
    // is then left as it was.
    int Allocate(uint64_t nBytes);
    // Covers outside memory, which must outlive every value over the buffer.
    void AttachMemory(void *pAddress, uint32_t nBytes);
    uint8_t *GetData() const { return m_pData; }
    uint32_t GetLength() const { return m_nLength; }
    bool OwnsData() const { return m_pData != nullptr && m_pData == m_pStorage; }

private:
    void FreeStorage();

    uint8_t *m_pStorage;
    uint32_t m_nUsed;
    uint32_t m_nCapacity;
    uint8_t *m_pData;
    uint32_t m_nLength;
};

class NSL_EXPORT VNTypedArrayPointer : public VNObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNTypedArrayPointer)

public:
    enum : int32_t
    {
        kindStructure = 9,
    };
    // Bytes per element of the kinds 0 to 9.
    static uint32_t GetKindWidth(int32_t nKind);

    // The buffer's count passes to the pointer; the window by SetView.
    VNTypedArrayPointer(VNClass *pClass, VNArrayBuffer *pBuffer, int32_t nKind, uint32_t nOffset, int64_t nLength,
                        int32_t nTypeId = typeTypedPointer);
    virtual ~VNTypedArrayPointer();

    const wchar_t *GetScriptClassName() override;
    bool IsObject() override;
    bool AsBoolean() override;
    bool ToString(KSystem::KString &strText) override;
    bool Equals(VNObject *pOther) override;
    void ResetForReuse(VNContext *pContext) override;
    VNObject *Clone(VNContext *pContext) override;
    VNObject *CloneDeep(VNContext *pContext) override;
    uint32_t GetElementCount() override;
    uint32_t GetElementLimit() override;
    VNObject *OperatorEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorNotEqual(VNContext *pContext, VNObject *pOther) override;

    // Releases the old buffer and takes over the new one's count.  An offset
    // at or past the buffer's end gives an empty window at 0; otherwise the
    // window is the rest after the offset, cut to the length when that is
    // not negative.
    void SetView(VNContext *pContext, VNArrayBuffer *pBuffer, int32_t nKind, uint32_t nOffset, int64_t nLength);
    // The window at the offset for the length as ++ and -- leave one: the
    // offset may lie at or past the buffer's end and the length reach past
    // it; the buffer stays.
    void SetWindowAt(uint32_t nOffset, uint32_t nLength)
    {
        m_nOffset = nOffset;
        m_nLength = nLength;
    }
    // Buffer data + offset, or null.
    uint8_t *GetAddress() const;
    // Typed pointers: a reference number of the element (index checked
    // against the window); structured pointers: one structure.
    VNObject *GetElementAt(VNContext *pContext, uint32_t nIndex) override;
    VNObject *SetElementAt(VNContext *pContext, uint32_t nIndex, VNObject *pValue) override;
    // Window moves by one element in place, or new pointers n elements on.
    VNObject *OperatorIncrement(VNContext *pContext) override;
    VNObject *OperatorDecrement(VNContext *pContext) override;
    VNObject *OperatorAdd(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorSub(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorMove(VNContext *pContext, VNObject *pOther) override;
    // The same, or null when the window is shorter than n bytes.
    uint8_t *GetBoundedAddress(uint32_t nBytes) const;
    VNArrayBuffer *GetBuffer() const { return m_pBuffer; }
    int32_t GetKind() const { return m_nKind; }
    uint32_t GetWidth() const { return m_nWidth; }
    uint32_t GetOffset() const { return m_nOffset; }
    // The window's bytes its buffer still covers.  The window was cut to the
    // buffer when it was set, but the buffer may since cover less (shrunk,
    // re-attached to shorter memory, or detached): every access and every
    // native measures the window by this, never reaching past the memory.
    uint32_t GetLength() const
    {
        const uint32_t nSize = m_pBuffer != nullptr && m_pBuffer->GetData() != nullptr ? m_pBuffer->GetLength() : 0;
        if (m_nOffset >= nSize)
            return 0;
        return m_nLength < nSize - m_nOffset ? m_nLength : nSize - m_nOffset;
    }
    // The window's length as it was set (what it covers again should its
    // buffer cover more once more); the element limit.
    uint32_t GetWindowLength() const { return m_nLength; }

protected:
    // The window moved by n elements: the new offset and length, false when
    // it would leave the window (forward) or the buffer's start (back).
    bool MovedWindow(VNObject *pOther, bool bForward, uint32_t &nOffset, uint32_t &nLength) const;

    int32_t m_nKind;
    uint32_t m_nWidth;
    VNArrayBuffer *m_pBuffer;
    uint32_t m_nOffset;
    uint32_t m_nLength;
};

class NSL_EXPORT VNStructuredPointer : public VNTypedArrayPointer
{
    NSL_DECLARE_RUNTIME_CLASS(VNStructuredPointer)

public:
    // Element kind 9; the element width is the structure's size.
    VNStructuredPointer(VNStructuredPointerClass *pClass, VNArrayBuffer *pBuffer, uint32_t nOffset, int64_t nLength);
    virtual ~VNStructuredPointer();

    const wchar_t *GetScriptClassName() override;
    bool Equals(VNObject *pOther) override;
    VNObject *Clone(VNContext *pContext) override;
    VNObject *CloneDeep(VNContext *pContext) override;
    VNObject *GetElementAt(VNContext *pContext, uint32_t nIndex) override;
    VNObject *SetElementAt(VNContext *pContext, uint32_t nIndex, VNObject *pValue) override;
    uint32_t GetElementCount() override;
    uint32_t GetElementLimit() override;
    // Fields: numbers as reference numbers, nested structures and arrays as
    // pointers over their bytes; null for no such field.
    VNObject *GetMember(VNContext *pContext, const wchar_t *pwszName) override;
    VNObject *SetMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue) override;
    VNObject *OperatorAdd(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorSub(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorMove(VNContext *pContext, VNObject *pOther) override;

    VNStructuredPointerClass *GetStructureClass() const;
    // A null structure of its own class (width the size).
    void MakeNull(VNContext *pContext);

    // The view over the buffer with the structure class's size as width.
    void SetStructureView(VNContext *pContext, VNStructuredPointerClass *pClass, VNArrayBuffer *pBuffer,
                          uint32_t nOffset, int64_t nLength);
};

class NSL_EXPORT VNReferenceNumber : public VNObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNReferenceNumber)

public:
    // Over a buffer the number keeps the buffer and the byte offset and
    // finds the address at each access, so that storage the buffer grows
    // (and moves) is still read; over any other owner, or none, it keeps
    // the address as given.  The owner's count passes to the number.
    VNReferenceNumber(VNClass *pClass, void *pAddress, int32_t nKind, VNObject *pOwner);
    virtual ~VNReferenceNumber();

    void Set(VNContext *pContext, void *pAddress, int32_t nKind, VNObject *pOwner);
    // The element's bytes, or null when detached (no address, or the byte
    // offset no longer inside its buffer).
    uint8_t *GetAddress() const;
    int32_t GetKind() const { return m_nKind; }
    VNObject *GetOwner() const { return m_pOwner; }
    bool IsIntegerKind() const { return m_nKind < 7; }

    // Readings and writings of the element (false when detached).
    bool ReadInteger(int64_t &nValue) const;
    bool ReadNumber(double &rValue) const;
    bool WriteInteger(int64_t nValue);
    bool WriteNumber(double rValue);

    const wchar_t *GetScriptClassName() override;
    VNObject *InstanceOfName(const wchar_t *pwszName) override;
    bool IsInteger() override;
    bool IsNumber() override;
    bool IsString() override;
    bool IsObject() override;
    bool AsInteger(int64_t &nValue) override;
    bool AsNumber(double &rValue) override;
    bool AsBoolean() override;
    bool ToString(KSystem::KString &strText) override;
    bool Equals(VNObject *pOther) override;
    void ResetForReuse(VNContext *pContext) override;
    VNObject *Clone(VNContext *pContext) override;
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

private:
    enum Operation : int32_t;
    VNObject *Arithmetic(VNContext *pContext, VNObject *pOther, int32_t nOperation);
    VNObject *Step(VNContext *pContext, int nDelta);

    int32_t m_nKind;
    VNObject *m_pOwner;
    VNArrayBuffer *m_pBuffer;
    uint8_t *m_pAddress;
    uint32_t m_nOffset;
};

} // namespace Velnor
