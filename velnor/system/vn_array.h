// Velnor::VNArray: the ordered collection of the language, counted values
// (or null) in index order, bounded by an element limit and, with an element
// class, converting every stored value to it; Velnor::VNGenericArrayClass,
// the class object of the typed arrays T[].
#pragma once

#include "velnor/vn_class.h"

namespace Velnor {

class NSL_EXPORT VNArray : public VNObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNArray)

public:
    enum : uint32_t
    {
        noLimit = 0x7FFFFFFF,
        // No array stores more elements, whatever its limit: an index from
        // a script or a file cannot ask for gigabytes.
        storageCap = 1u << 24,
    };

    VNArray(VNClass *pClass, uint32_t nLimit, VNClass *pElementClass);
    // Releases every element directly (no context cache).
    virtual ~VNArray();

    const wchar_t *GetScriptClassName() override;
    VNObject *InstanceOf(VNClass *pClass) override;
    VNObject *InstanceOfName(const wchar_t *pwszName) override;
    bool IsObject() override;
    bool ToString(KSystem::KString &strText) override;
    void WriteDump(KSystem::KFileInterface *pOutput, int32_t nDepth, const wchar_t *pwszIndent) override;
    void ResetForReuse(VNContext *pContext) override;
    VNObject *Clone(VNContext *pContext) override;
    VNObject *CloneDeep(VNContext *pContext) override;
    VNObject *GetElementAt(VNContext *pContext, uint32_t nIndex) override;
    VNObject *SetElementAt(VNContext *pContext, uint32_t nIndex, VNObject *pValue) override;
    uint32_t GetElementCount() override;
    uint32_t GetElementLimit() override;
    VNObject *Duplicate(VNContext *pContext) override;
    int CopyFrom(VNContext *pContext, VNObject *pSource) override;
    int WriteToStream(VNContext *pContext, KSystem::KFileInterface *pFile) override;
    int WriteToXML(VNContext *pContext, KSystem::KXMLDocument *pElement) override;
    int ReadFromStream(VNContext *pContext, KSystem::KFileInterface *pFile) override;
    int ReadFromXML(VNContext *pContext, KSystem::KXMLDocument *pElement) override;

    // For native code: appends without checking the limit or the element
    // class.
    void AppendInteger(VNContext *pContext, int64_t nValue);
    void AppendNumber(VNContext *pContext, double rValue);
    void AppendString(VNContext *pContext, const wchar_t *pwszText);
    // The values as Numbers, one after another, the storage growing once
    // for each few hundred of them; the count appended, short of nCount
    // only when the room could not be had (the values not stored are
    // released).
    uint32_t AppendNumbers(VNContext *pContext, const double *pValues, uint32_t nCount);
    // The value's count passes to the array.
    void AppendValue(VNObject *pValue);
    // Inserts the value (its count passes to the array) at the index (0 to
    // the count), later elements moving up; false when the room cannot be
    // had (the value is then released).
    bool InsertValue(VNContext *pContext, uint32_t nIndex, VNObject *pValue);
    // Takes the element out (later elements move down); its count passes
    // to the caller.  Null past the count.
    VNObject *TakeAt(uint32_t nIndex);
    // True when no element can be added: the count has reached the limit or
    // the storage cap.
    bool IsFull() const { return m_arrayElements.GetLength() >= m_nLimit || m_arrayElements.GetLength() >= storageCap; }
    // Room for nCount elements in all (at most the storage cap), so that
    // appends up to there do not move the storage; the count is unchanged
    // and the room never shrinks.  False when the room cannot be had.
    bool ReserveElements(uint32_t nCount);
    // Releases the elements from the index on and cuts the count there.
    void RemoveFrom(VNContext *pContext, uint32_t nIndex);
    void RemoveAll(VNContext *pContext) { RemoveFrom(pContext, 0); }
    void SetLimit(uint32_t nLimit, VNClass *pElementClass);
    VNClass *GetElementClass() const { return m_pElementClass; }
    VNObject **GetElements() { return m_arrayElements.GetBuffer(); }

private:
    VNObject *CopyWith(VNContext *pContext, bool bDeep);
    // Grows the storage to the count with null slots; false when the room
    // cannot be had.
    bool GrowTo(uint32_t nCount);

    KSystem::KArray<VNObject *> m_arrayElements;
    uint32_t m_nLimit;
    VNClass *m_pElementClass;
};

class NSL_EXPORT VNGenericArrayClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNGenericArrayClass)

public:
    // The element class gets a count (may be null).
    VNGenericArrayClass(VNClass *pMetaclass, const wchar_t *pwszName, VNClass *pElementClass);
    virtual ~VNGenericArrayClass();

    // An empty unbounded array of the element class; the arguments are not
    // read.
    VNObject *Construct(VNContext *pContext, VNObject *pArguments) override;
    bool AcceptsValue(VNObject *pValue, int nMode) override;
    // An array of a fitting element class as it is; with mode 1 any other
    // array is converted element by element (null when one does not fit).
    VNObject *CastValue(VNContext *pContext, VNObject *pValue, int nMode) override;
    void ReleaseDefinition() override;

    VNClass *GetElementClass() const { return m_pElementClass; }

private:
    VNClass *m_pElementClass;
};

// The class object of "Array" itself: the typed array class without element
// class that every T[] derives from.
class NSL_EXPORT VNArrayClass : public VNGenericArrayClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNArrayClass)

public:
    explicit VNArrayClass(VNClass *pMetaclass);
    virtual ~VNArrayClass();

    // "length" and "clear", then DefineElementMembers.
    void DefineMembers(VNContext *pContext) override;
    // (Re)declares the members whose declarations name the element type
    // ("indexOf", both "add", "remove", "push", "pop", "shift", "unshift"),
    // with "Object" for it when there is no element class.
    virtual void DefineElementMembers(VNContext *pContext);
};

} // namespace Velnor
