// Values that stand for other values: the transparent reference, the typed
// pointer (the form of every class-typed place and of member boxes), and
// the place of an array element that does not exist yet.
#pragma once

#include "velnor/vn_object.h"

namespace Velnor {

class NSL_EXPORT VNReference : public VNObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNReference)

public:
    // The target's count passes to the reference.
    explicit VNReference(VNObject *pTarget, int32_t nTypeId = typeReference);
    virtual ~VNReference();

    const wchar_t *GetScriptClassName() override;
    VNObject *InstanceOf(VNClass *pClass) override;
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
    void WriteDump(KSystem::KFileInterface *pOutput, int32_t nDepth, const wchar_t *pwszIndent) override;
    int SetInteger(int64_t nValue) override;
    int SetNumber(double rValue) override;
    int SetString(const wchar_t *pwszText) override;
    void ResetForReuse(VNContext *pContext) override;
    VNObject *Clone(VNContext *pContext) override;
    VNObject *CloneDeep(VNContext *pContext) override;
    VNObject *Dereference() override;
    VNObject *GetElementAt(VNContext *pContext, uint32_t nIndex) override;
    const wchar_t *GetElementNameAt(uint32_t nIndex) override;
    VNObject *SetElementAt(VNContext *pContext, uint32_t nIndex, VNObject *pValue) override;
    uint32_t GetElementCount() override;
    uint32_t GetElementLimit() override;
    VNObject *GetMember(VNContext *pContext, const wchar_t *pwszName) override;
    VNObject *SetMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue) override;
    VNObject *DefineMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue) override;
    MethodBinding *GetMethod(VNContext *pContext, const wchar_t *pwszName, MethodBinding &binding) override;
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
    VNObject *Duplicate(VNContext *pContext) override;
    int CopyFrom(VNContext *pContext, VNObject *pSource) override;
    // The target as one object record or element.
    int WriteToStream(VNContext *pContext, KSystem::KFileInterface *pFile) override;
    int WriteToXML(VNContext *pContext, KSystem::KXMLDocument *pElement) override;
    int ReadFromStream(VNContext *pContext, KSystem::KFileInterface *pFile) override;
    int ReadFromXML(VNContext *pContext, KSystem::KXMLDocument *pElement) override;

    VNObject *GetTarget() const { return m_pTarget; }
    // The value (consumed) becomes the target; the old one is released.
    void SetTarget(VNObject *pValue);
    // The target and its count go to the caller.
    VNObject *TakeTarget();

protected:
    // Wraps a member handed out by a constant reference.
    VNObject *ConstantMember(VNContext *pContext, VNObject *pMember);

    VNObject *m_pTarget;
};

class NSL_EXPORT VNPointer : public VNReference
{
    NSL_DECLARE_RUNTIME_CLASS(VNPointer)

public:
    VNPointer(VNObject *pTarget, VNClass *pDeclaredClass);
    virtual ~VNPointer();

    bool ToString(KSystem::KString &strText) override;
    VNObject *Clone(VNContext *pContext) override;
    VNObject *CloneDeep(VNContext *pContext) override;
    VNClass *GetDereferencedClass() override;
    VNObject *OperatorEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorNotEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorMove(VNContext *pContext, VNObject *pOther) override;
    // The place steps a value of its own: a value it shares with another
    // holder is replaced by its copy first, so that the others keep what
    // they took (as after an assignment).
    VNObject *OperatorIncrement(VNContext *pContext) override;
    VNObject *OperatorDecrement(VNContext *pContext) override;
    // The stream form does not hold the declared class; the XML form does.
    int WriteToXML(VNContext *pContext, KSystem::KXMLDocument *pElement) override;
    int ReadFromXML(VNContext *pContext, KSystem::KXMLDocument *pElement) override;

    VNClass *GetDeclaredClass() const { return m_pDeclaredClass; }
    void SetDeclaredClass(VNClass *pClass) { m_pDeclaredClass = pClass; }

private:
    bool TestEqual(VNObject *pOther);
    // Makes the target the place's own (see OperatorIncrement); false when
    // there is none or its copy failed.
    bool OwnTarget(VNContext *pContext);

    VNClass *m_pDeclaredClass;
};

class NSL_EXPORT VNReferenceElement : public VNObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNReferenceElement)

public:
    // The array's count passes to the place.
    VNReferenceElement(VNObject *pArray, uint32_t nIndex, VNClass *pClass);
    virtual ~VNReferenceElement();

    bool AsBoolean() override;
    bool ToString(KSystem::KString &strText) override;
    VNObject *Clone(VNContext *pContext) override;
    VNObject *CloneDeep(VNContext *pContext) override;
    VNObject *Dereference() override;
    VNObject *OperatorEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorNotEqual(VNContext *pContext, VNObject *pOther) override;
    VNObject *OperatorMove(VNContext *pContext, VNObject *pOther) override;

private:
    VNObject *m_pArray;
    uint32_t m_nIndex;
};

// True when the value is null or dereferences to null.
inline bool IsNullValue(VNObject *pValue)
{
    return pValue == nullptr || pValue->Dereference() == nullptr;
}

} // namespace Velnor
