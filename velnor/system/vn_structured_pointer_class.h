// The class objects of typed memory: Velnor::VNTypedArrayPointerClass, the
// class of pointers over number elements of one kind (Uint8Pointer to
// Float64Pointer), and Velnor::VNStructuredPointerClass, the class of a
// structure laid over a buffer (element kind 9), with Velnor::VNStructureClass,
// the built-in Structure that structure classes derive from by default.
//
// A structure class lays its fields out as the C compiler of this platform
// lays out a struct: each field at its natural alignment capped by the
// packing, the whole rounded up to the largest of those alignments.  The
// layout is built once (bases, fields, FinishLayout) before any structure of
// the class exists, and only read afterwards.
//
// Velnor::VNArrayBufferClass is the class of buffers, "ArrayBuffer".
#pragma once

#include "velnor/vn_class.h"

#include <vector>

namespace Velnor {

class VNArrayBuffer;

class NSL_EXPORT VNArrayBufferClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNArrayBufferClass)

public:
    explicit VNArrayBufferClass(VNClass *pMetaclass);
    virtual ~VNArrayBufferClass();

    // The prototype instance (an empty buffer of the class), the
    // constructor, "length" and the static "memset" and "memmove".
    void DefineMembers(VNContext *pContext) override;
};

class NSL_EXPORT VNTypedArrayPointerClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNTypedArrayPointerClass)

public:
    // Element kinds 0 to 8 (Uint8 to Float64) and 9 for structures.
    enum : int32_t
    {
        kindStructure = 9,
    };
    VNTypedArrayPointerClass(VNClass *pMetaclass, const wchar_t *pwszName, int32_t nKind);
    virtual ~VNTypedArrayPointerClass();

    // Uint8Pointer derives from Object, the others from Uint8Pointer.
    void Define(VNContext *pContext) override;
    // The prototype instance (a null pointer of the class), the three
    // constructors and the window getters.
    void DefineMembers(VNContext *pContext) override;
    // A null pointer of the element kind and this class.
    VNObject *NewDefaultValue(VNContext *pContext) override;
    virtual uint32_t GetElementSize();
    virtual uint32_t GetElementAlignment();
    // The element kind's name in declarations ("uint8", "byte", ...).
    virtual const wchar_t *GetElementTypeName();

    int32_t GetElementKind() const { return m_nKind; }

    // The built-in constructors of pointer and structure classes, told by
    // their native entries (constructorOther for any other entry).
    enum ConstructorForm : int
    {
        constructorOther,
        // "int length" of a typed pointer: length elements, zero bytes.
        constructorLength,
        // "int length = 1" of a structure: length structures from the image.
        constructorStructureLength,
        // "Uint8Pointer ptr" of either: a view of the other pointer's window.
        constructorPointer,
        constructorStructurePointer,
    };
    static ConstructorForm IdentifyConstructor(VNNativeMethod pfnNative);

protected:
    int32_t m_nKind;
};

class NSL_EXPORT VNStructuredPointerClass : public VNTypedArrayPointerClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNStructuredPointerClass)

public:
    struct FieldInfo
    {
        uint32_t m_nOffset;
        // Element size times the array count.
        uint32_t m_nLength;
        // Given to every value read through the field.
        uint32_t m_nAttributes;
        // 0 to 8 a single number; 9 arrays, structures and object fields.
        int32_t m_nKind;
        // The number class, the pointer class of a number array, the
        // structure class or the class of an object field (not counted).
        VNClass *m_pClass;
        // The initial value (one count), or null.
        VNObject *m_pDefault;
        uint32_t m_nAuxiliary;
    };
    struct BaseInfo
    {
        VNStructuredPointerClass *m_pClass;
        uint32_t m_nOffset;
    };

    // An empty structure: size 0, packing 8, alignment 1.
    VNStructuredPointerClass(VNClass *pMetaclass, const wchar_t *pwszName);
    virtual ~VNStructuredPointerClass();

    // Layout ----------------------------------------------------------------

    // The base class; a structure base lies at offset 0 and lends its fields,
    // size, packing and alignment (not its image).  Before any AddField.
    void SetBaseStructure(VNContext *pContext, VNClass *pBase);
    // A further base laid after what is there, at its own alignment; its
    // fields join under names this class does not have yet.
    void AddBaseStructure(VNContext *pContext, VNClass *pBase);
    // Appends a field (n: array count, 0 a single element); the default's
    // count passes to the record.  A name already there is refused with the
    // name + " は二重定義です" and 1 (the default released); else 0.
    int AddField(VNContext *pContext, const wchar_t *pwszName, VNClass *pType, uint32_t nAttributes, uint32_t nCount,
                 VNObject *pDefault, uint32_t nAuxiliary);
    // Writes a value (borrowed) into the default image at the offset.
    void WriteDefaultValue(VNContext *pContext, uint32_t nOffset, uint32_t nLength, int32_t nKind, VNClass *pClass,
                           VNObject *pValue);
    // Rounds the size up to the alignment and keeps the image only when it
    // holds a non-zero byte.
    void FinishLayout(VNContext *pContext) override;
    // A buffer (the context's ArrayBuffer class) of n structures from the
    // image, or null with "メモリを確保できません" raised when n × size is
    // beyond the buffer cap or cannot be had.
    VNArrayBuffer *NewArrayBuffer(VNContext *pContext, uint64_t nCount);
    // Where the class lies inside this structure: 0 for itself, the depth-
    // first sum of base offsets, or -1.
    int64_t GetBaseOffset(const VNClass *pClass) const;

    // Fields ----------------------------------------------------------------
    const FieldInfo *FindField(const wchar_t *pwszName) const;
    uint32_t GetFieldCount() const { return (uint32_t)m_fields.size(); }
    const wchar_t *GetFieldName(uint32_t nIndex) const;
    const FieldInfo *GetFieldAt(uint32_t nIndex) const;
    // The field indices by ascending offset (ties in table order).
    const std::vector<uint32_t> &GetFieldOrder();

    // Class protocol --------------------------------------------------------

    // Without a base: the context's Structure class; then the members.
    void Define(VNContext *pContext) override;
    // The prototype instance: a null structure of the class.
    void DefineMembers(VNContext *pContext) override;
    // A null structured pointer of this class.
    VNObject *NewDefaultValue(VNContext *pContext) override;
    // Structures of derived classes view their base part; mode 1 (explicit)
    // also views a base structure as a derived one when the window reaches.
    VNObject *CastValue(VNContext *pContext, VNObject *pValue, int nMode) override;
    // The prototype's members, then one declaration line per field.
    void WriteInstanceMembers(VNContext *pContext, KSystem::KString &strOutput) override;
    uint32_t GetElementSize() override;
    uint32_t GetElementAlignment() override;
    const wchar_t *GetElementTypeName() override;

    uint32_t GetSize() const { return m_nSize; }
    uint32_t GetPacking() const { return m_nPacking; }
    uint32_t GetAlignment() const { return m_nAlignment; }
    uint32_t GetBaseCount() const { return (uint32_t)m_bases.size(); }
    const BaseInfo &GetBaseAt(uint32_t nIndex) const { return m_bases[nIndex]; }
    // The default image (empty when every default is zero).
    const std::vector<uint8_t> &GetImage() const { return m_image; }
    // Fills the n structures at the address from the image.
    void FillFromImage(uint8_t *pData, uint64_t nCount) const;

protected:
    struct Field
    {
        KSystem::KString m_strName;
        FieldInfo m_info;
    };
    // The table index where the name is or would go.
    uint32_t LowerBound(const wchar_t *pwszName) const;
    void GrowImage(uint64_t nBytes);
    void ReleaseFields(VNContext *pContext);

    uint32_t m_nSize;
    uint32_t m_nPacking;
    uint32_t m_nAlignment;
    std::vector<Field> m_fields;
    std::vector<uint32_t> m_order;
    bool m_bOrderValid;
    std::vector<BaseInfo> m_bases;
    std::vector<uint8_t> m_image;
};

class NSL_EXPORT VNStructureClass : public VNStructuredPointerClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNStructureClass)

public:
    explicit VNStructureClass(VNClass *pMetaclass);
    virtual ~VNStructureClass();

    // Derives from Uint8Pointer.
    void Define(VNContext *pContext) override;
    // The prototype instance, then the three constructors, "equals" and the
    // two static "sizeof", which every structure class inherits.
    void DefineMembers(VNContext *pContext) override;
};

} // namespace Velnor
