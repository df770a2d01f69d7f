/*
 * Gives tag processors their access to scripts and looks up tag handlers by name. The evaluation
 * methods pass an attribute's text to the kernel with the thread's script instance, convert the
 * resulting value to the wanted type, and fall back on the caller's default when there is no
 * kernel, no value or no conversion. The func processor fills its name table once from a linked
 * list of records and answers lookups from that table.
 */
#include "common/calvoria/cgl_lumic_processor.h"

#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_thread.h"
#include "velnor/vn_code.h"

namespace CalvoriaGL {

NSL_IMPLEMENT_RUNTIME_CLASS(CalvoriaGL::CGLLumicProcessor, CalvoriaGL::CGLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(CalvoriaGL::CGLLumicFuncProcessor, CalvoriaGL::CGLLumicProcessor)

namespace {

// A null thread is allowed and passes on no instance.
Velnor::VNObject *InstanceOf(CGLThread *pThread)
{
    return pThread != nullptr ? pThread->GetInstance() : nullptr;
}

// The holder must stay alive while the result is used, which is why callers keep it in a local
// variable instead of passing a temporary.
Velnor::VNObject *ValueOf(const Velnor::VNObjectHolder &holder)
{
    return holder.m_pValue != nullptr ? holder.m_pValue->Dereference() : nullptr;
}

} // namespace

CGLLumicProcessor::~CGLLumicProcessor() {}

bool CGLLumicProcessor::EvaluateCondition(CGLThread *pThread, CGLCode *pCode, const wchar_t *pwszExpression,
                                          bool bDefault)
{
    if (m_pKernel == nullptr || pCode == nullptr)
        return bDefault;
    // Later calls for the same element reuse the script compiled first, so an element must always
    // be given the same expression; a different text would not be compiled.
    Velnor::VNScript *pScript = m_pKernel->CompileAttached(pCode, pwszExpression != nullptr ? pwszExpression : L"");
    if (pScript == nullptr || m_pKernel->GetContext() == nullptr)
        return bDefault;
    Velnor::VNObjectHolder holder = m_pKernel->EvaluateScript(pScript, InstanceOf(pThread));
    Velnor::VNObject *pValue = ValueOf(holder);
    return pValue != nullptr ? pValue->AsBoolean() : bDefault;
}

KSystem::KString CGLLumicProcessor::EvaluateString(CGLThread *pThread, const wchar_t *pwszExpression,
                                                   const wchar_t *pwszDefault)
{
    Velnor::VNObjectHolder holder = EvaluateValue(pThread, pwszExpression);
    Velnor::VNObject *pValue = ValueOf(holder);
    KSystem::KString strText;
    // A value that cannot be turned into text gives the default, like a missing value; a null
    // default gives an empty text.
    if (pValue != nullptr && pValue->ToString(strText))
        return strText;
    return KSystem::KString(pwszDefault != nullptr ? pwszDefault : L"");
}

int64_t CGLLumicProcessor::EvaluateInteger(CGLThread *pThread, const wchar_t *pwszExpression, int64_t nDefault)
{
    Velnor::VNObjectHolder holder = EvaluateValue(pThread, pwszExpression);
    Velnor::VNObject *pValue = ValueOf(holder);
    int64_t nValue = 0;
    // The converted number counts only when AsInteger succeeds, so a real result of 0 is returned
    // as 0 and not replaced by the default.
    return pValue != nullptr && pValue->AsInteger(nValue) ? nValue : nDefault;
}

double CGLLumicProcessor::EvaluateNumber(CGLThread *pThread, const wchar_t *pwszExpression, double rDefault)
{
    Velnor::VNObjectHolder holder = EvaluateValue(pThread, pwszExpression);
    Velnor::VNObject *pValue = ValueOf(holder);
    double rValue = 0;
    return pValue != nullptr && pValue->AsNumber(rValue) ? rValue : rDefault;
}

// Unlike EvaluateCondition it needs no element, so it has no slot in which to keep a compiled
// script.
bool CGLLumicProcessor::EvaluateBoolean(CGLThread *pThread, const wchar_t *pwszExpression, bool bDefault)
{
    Velnor::VNObjectHolder holder = EvaluateValue(pThread, pwszExpression);
    Velnor::VNObject *pValue = ValueOf(holder);
    return pValue != nullptr ? pValue->AsBoolean() : bDefault;
}

Velnor::VNObjectHolder CGLLumicProcessor::EvaluateValue(CGLThread *pThread, const wchar_t *pwszExpression)
{
    if (m_pKernel == nullptr || pwszExpression == nullptr)
        return Velnor::VNObjectHolder();
    return m_pKernel->EvaluateText(pwszExpression, InstanceOf(pThread));
}

KSystem::KString CGLLumicProcessor::ExpandText(CGLThread *pThread, const wchar_t *pwszText)
{
    if (m_pKernel == nullptr)
        return KSystem::KString(pwszText != nullptr ? pwszText : L"");
    return m_pKernel->ExpandText(pwszText, InstanceOf(pThread));
}

CGLLumicFuncProcessor::CGLLumicFuncProcessor(const CGLTagRecord *pListHead, const wchar_t *pwszName)
    : m_strName(pwszName != nullptr ? pwszName : L"")
{
    // Add places a name before equal ones and Find takes the first of them, so the record added
    // last wins. The list runs from the newest push to the oldest: with A pushed before B under
    // one name, B is added first, then A, and A is found. The table keeps pointers, so the records
    // must outlive the processor.
    for (const CGLTagRecord *pRecord = pListHead; pRecord != nullptr; pRecord = pRecord->m_pNext)
        m_tableTags.Add(pRecord->m_pwszTagName, pRecord);
}

CGLLumicFuncProcessor::~CGLLumicFuncProcessor() {}

CGLTagHandler CGLLumicFuncProcessor::FindTagHandler(const wchar_t *pwszTag)
{
    const CGLTagRecord *const *ppRecord = m_tableTags.Find(pwszTag);
    // Find returns the address of the stored pointer, so both levels are tested. Null tells the
    // caller that this processor does not know the tag.
    return ppRecord != nullptr && *ppRecord != nullptr ? HandlerOf(**ppRecord) : nullptr;
}

} // namespace CalvoriaGL
