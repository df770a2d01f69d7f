// Velnor::VNException: the value of a raised script exception, a generic
// object with the message and the place where it was raised, and
// Velnor::VNExceptionClass, the class object of Exception and of every
// exception class derived from it.
#pragma once

#include "velnor/vn_class.h"

namespace Velnor {

class NSL_EXPORT VNException : public VNGenericObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNException)

public:
    VNException(VNClass *pClass, const wchar_t *pwszMessage, void *pNode, int32_t nPosition);
    virtual ~VNException();

    const wchar_t *GetScriptClassName() override;
    VNObject *InstanceOfName(const wchar_t *pwszName) override;
    bool IsObject() override;
    bool AsBoolean() override;
    bool ToString(KSystem::KString &strText) override;
    VNObject *CloneDeep(VNContext *pContext) override;

    const KSystem::KString &GetMessageText() const { return m_strMessage; }
    void SetMessage(const wchar_t *pwszMessage) { m_strMessage = pwszMessage; }
    void *GetSourceNode() const { return m_pNode; }
    int32_t GetSourcePosition() const { return m_nPosition; }

private:
    KSystem::KString m_strMessage;
    void *m_pNode;
    int32_t m_nPosition;
};

// Exception itself takes Object as base by the default rule of Define; the
// machine derives every other exception class from Exception.
class NSL_EXPORT VNExceptionClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNExceptionClass)

public:
    VNExceptionClass(VNClass *pMetaclass, const wchar_t *pwszName);
    virtual ~VNExceptionClass();

    // "<init>" (String err): sets the message of an exception value.
    void DefineMembers(VNContext *pContext) override;
    // No argument: an empty message; one with a text: that message; else
    // raises and gives null.  "<init>" is not called.
    VNObject *Construct(VNContext *pContext, VNObject *pArguments) override;
};

} // namespace Velnor
