// Typed memory values: Velnor::VNArrayBuffer, a run of bytes the buffer owns
// (growable, zero-filled) or merely covers, and Velnor::VNTypedArrayPointer,
// a window of one element type onto a buffer, with
// Velnor::VNStructuredPointer, the window whose element is a structure.
#pragma once

#include "velnor/vn_object.h"

namespace Velnor {

class VNStructuredPointerClass;

class NSL_EXPORT VNArrayBuffer : public VNObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNArrayBuffer)

public:
    explicit VNArrayBuffer(VNClass *pClass);
    virtual ~VNArrayBuffer();

    const wchar_t *GetScriptClassName() override;
    bool ToString(KSystem::KString &strText) override;
    void ResetForReuse(VNContext *pContext) override;
    VNObject *CloneDeep(VNContext *pContext) override;

    // Owns at least n bytes (new bytes zero) and covers n; 0, or 1 when the
    // room cannot be had (the buffer unchanged).
    int Allocate(uint32_t nBytes);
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
    // Buffer data + offset, or null.
    uint8_t *GetAddress() const;
    // The same, or null when the window is shorter than n bytes.
    uint8_t *GetBoundedAddress(uint32_t nBytes) const;
    VNArrayBuffer *GetBuffer() const { return m_pBuffer; }
    int32_t GetKind() const { return m_nKind; }
    uint32_t GetWidth() const { return m_nWidth; }
    uint32_t GetOffset() const { return m_nOffset; }
    uint32_t GetLength() const { return m_nLength; }

protected:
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

    VNObject *Clone(VNContext *pContext) override;
    VNObject *CloneDeep(VNContext *pContext) override;

    // The view over the buffer with the structure class's size as width.
    void SetStructureView(VNContext *pContext, VNStructuredPointerClass *pClass, VNArrayBuffer *pBuffer,
                          uint32_t nOffset, int64_t nLength);
};

} // namespace Velnor
