// The class objects of typed memory: Velnor::VNTypedArrayPointerClass, the
// class of pointers over number elements of one kind (Uint8Pointer to
// Float64Pointer), and Velnor::VNStructuredPointerClass, the class of a
// structure laid over a buffer (element kind 9), with Velnor::VNStructureClass,
// the built-in Structure that structure classes derive from by default.
//
// They carry the layout words a structure class starts with; fields,
// buffers and the pointer values over them belong to the typed memory.
#pragma once

#include "velnor/vn_class.h"

namespace Velnor {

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

    // A null pointer of the element kind and this class.
    VNObject *NewDefaultValue(VNContext *pContext) override;
    virtual uint32_t GetElementSize();
    virtual uint32_t GetElementAlignment();
    // The element kind's name in declarations ("uint8", "byte", ...).
    virtual const wchar_t *GetElementTypeName();

    int32_t GetElementKind() const { return m_nKind; }

protected:
    int32_t m_nKind;
};

class NSL_EXPORT VNStructuredPointerClass : public VNTypedArrayPointerClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNStructuredPointerClass)

public:
    // An empty structure: size 0, packing 8, alignment 1.
    VNStructuredPointerClass(VNClass *pMetaclass, const wchar_t *pwszName);
    virtual ~VNStructuredPointerClass();

    // A null structured pointer of this class.
    VNObject *NewDefaultValue(VNContext *pContext) override;
    uint32_t GetElementSize() override;
    uint32_t GetElementAlignment() override;

    uint32_t GetSize() const { return m_nSize; }
    uint32_t GetPacking() const { return m_nPacking; }
    uint32_t GetAlignment() const { return m_nAlignment; }

protected:
    uint32_t m_nSize;
    uint32_t m_nPacking;
    uint32_t m_nAlignment;
};

class NSL_EXPORT VNStructureClass : public VNStructuredPointerClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNStructureClass)

public:
    explicit VNStructureClass(VNClass *pMetaclass);
    virtual ~VNStructureClass();
};

} // namespace Velnor
