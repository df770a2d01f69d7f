// Velnor::VNException: the value of a raised script exception, a generic
// object with the message and the place where it was raised.
#pragma once

#include "velnor/vn_generic_object.h"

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

} // namespace Velnor
