#include "velnor/classlib/vn_classlib_pattern.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_smart_object.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "velnor/vn_generic_object.h"

#include <algorithm>

namespace Velnor {
namespace ClassLib {

namespace {

void RaiseArgumentText(VNContext *pContext, const wchar_t *pwszClassName, const wchar_t *pwszMethod,
                       const wchar_t *pwszMiddle, const wchar_t *pwszType, const wchar_t *pwszEnd)
{
    if (pContext == nullptr)
        return;
    KSystem::KString strMessage(pwszClassName != nullptr ? pwszClassName : L"");
    strMessage.AppendText(L".");
    strMessage.AppendText(pwszMethod != nullptr ? pwszMethod : L"");
    strMessage.AppendText(pwszMiddle);
    if (pwszType != nullptr)
        strMessage.AppendText(pwszType);
    strMessage.AppendText(pwszEnd);
    pContext->ThrowException(strMessage.GetTerminatedText());
}

} // namespace

void RaiseArgumentMismatch(VNContext *pContext, const wchar_t *pwszClassName, const wchar_t *pwszMethod,
                           const wchar_t *pwszType)
{
    RaiseArgumentText(pContext, pwszClassName, pwszMethod, L" の引数が ", pwszType, L" ではありません");
}

void RaiseArgumentNull(VNContext *pContext, const wchar_t *pwszClassName, const wchar_t *pwszMethod)
{
    RaiseArgumentText(pContext, pwszClassName, pwszMethod, L" の引数が null です", nullptr, L"");
}

VNObject *WrapObject(VNContext *pContext, const wchar_t *pwszClassName, KSystem::KObject *pObject)
{
    VNClass *pClass = pObject != nullptr && pContext != nullptr ? pContext->FindClass(pwszClassName) : nullptr;
    if (pClass == nullptr)
        return nullptr;
    return new VNNativeObject(pObject, pClass);
}

VNObject *WrapOwnedObject(VNContext *pContext, const wchar_t *pwszClassName, KSystem::KObject *pObject)
{
    if (pObject == nullptr)
        return nullptr;
    VNClass *pClass = pContext != nullptr ? pContext->FindClass(pwszClassName) : nullptr;
    VNNativeObject *pNative = pClass != nullptr ? new VNNativeObject(nullptr, pClass) : nullptr;
    if (pNative == nullptr)
    {
        delete pObject;
        return nullptr;
    }
    pNative->AttachObject(pObject);
    return pNative;
}

VNObject *WrapSprite(VNContext *pContext, KovaraGL::KGLSprite *pSprite, bool bOwned)
{
    if (pSprite == nullptr)
        return nullptr;
    // A class the machine does not have (its group left out, or not built
    // yet) gives a plain Sprite.
    const wchar_t *pwszClassName = pSprite->GetScriptClassName();
    if (pwszClassName == nullptr || pContext == nullptr || pContext->FindClass(pwszClassName) == nullptr)
        pwszClassName = L"Sprite";
    return bOwned ? WrapOwnedObject(pContext, pwszClassName, pSprite) : WrapObject(pContext, pwszClassName, pSprite);
}

void DefineMemberRows(VNContext *pContext, VNClass *pClass, const MemberRow *pRows)
{
    // Parse errors of the declarations go nowhere: a text that does not
    // parse only leaves its member out.
    KSystem::KParserErrorTracer tracer;
    for (const MemberRow *pRow = pRows; pRow != nullptr && pRow->m_nKind != memberEnd; pRow++)
    {
        switch (pRow->m_nKind)
        {
        case memberConstructor:
            pClass->AddNativeMethod(pContext, &tracer, L"<init>", nullptr, pRow->m_pwszParameters, pRow->m_pfnNative);
            break;
        case memberProcedure:
            pClass->AddNativeMethod(pContext, &tracer, pRow->m_pwszName, nullptr, pRow->m_pwszParameters,
                                    pRow->m_pfnNative, pRow->m_nFlags);
            break;
        case memberMethod:
            pClass->AddNativeMethod(pContext, &tracer, pRow->m_pwszName, pRow->m_pwszReturnType, pRow->m_pwszParameters,
                                    pRow->m_pfnNative, pRow->m_nFlags, pRow->m_pwszText);
            break;
        case memberStatic:
            pClass->DefineNativeFunction(pContext, &tracer, pRow->m_pwszName, pRow->m_pwszReturnType,
                                         pRow->m_pwszParameters, pRow->m_pfnNative);
            break;
        case memberInteger:
            pClass->DefineIntegerConstant(pContext, pRow->m_pwszName, pRow->m_nValue, kConstantAttributes);
            break;
        case memberNumber:
            pClass->DefineNumberConstant(pContext, pRow->m_pwszName, kConstantAttributes, pRow->m_rValue);
            break;
        case memberString:
            pClass->DefineStringConstant(pContext, pRow->m_pwszName, pRow->m_pwszText, kConstantAttributes);
            break;
        default:
            break;
        }
    }
}

void DefineNestedClass(VNContext *pContext, VNClass *pOuter, const wchar_t *pwszName, VNClass *pNested)
{
    pNested->Define(pContext);
    VNContext::QuietScope quiet(pContext);
    pContext->ReleaseObject(pOuter->DefineMember(pContext, pwszName, pNested));
}

void MakeNativeTemplate(VNContext *, VNClass *pClass)
{
    pClass->SetPrototypeInstance(new VNNativeObject(nullptr, pClass));
}

void MakeRecordTemplate(VNContext *pContext, VNClass *pClass, const MemberRow *pRows)
{
    VNGenericObject *pTemplate = new VNGenericObject(pClass);
    for (const MemberRow *pRow = pRows; pRow != nullptr && pRow->m_nKind != memberEnd; pRow++)
    {
        VNObject *pValue = nullptr;
        if (pRow->m_nKind == memberField)
            pValue = pContext->NewInteger(pRow->m_nValue, VNInteger::kindInt64);
        else if (pRow->m_nKind == memberTextField)
            pValue = pContext->NewString(pRow->m_pwszText != nullptr ? pRow->m_pwszText : L"");
        else if (pRow->m_nKind == memberObjectField)
            pValue = pContext->NewTypedValue(pRow->m_pwszText);
        else if (pRow->m_nKind == memberBooleanField)
            pValue = pContext->NewBoolean(pRow->m_nValue != 0);
        else if (pRow->m_nKind == memberNumberField)
            pValue = pContext->NewNumber(pRow->m_rValue);
        if (pValue == nullptr)
            continue;
        VNContext::QuietScope quiet(pContext);
        pContext->ReleaseObject(pTemplate->DefineMember(pContext, pRow->m_pwszName, pValue));
    }
    pClass->SetPrototypeInstance(pTemplate);
}

bool ReadIntegerMember(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName, int64_t *pnValue)
{
    VNObjectHolder held;
    VNObject *pValue = GetMemberObject(pContext, pObject, pwszName, held);
    int64_t nValue = 0;
    if (pValue == nullptr || !pValue->AsInteger(nValue))
        return false;
    *pnValue = nValue;
    return true;
}

bool ReadNumberMember(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName, double *prValue)
{
    VNObjectHolder held;
    VNObject *pValue = GetMemberObject(pContext, pObject, pwszName, held);
    double rValue = 0;
    if (pValue == nullptr || !pValue->AsNumber(rValue))
        return false;
    *prValue = rValue;
    return true;
}

bool ReadTextMember(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName, KSystem::KString &strText)
{
    VNObjectHolder held;
    VNObject *pValue = GetMemberObject(pContext, pObject, pwszName, held);
    KSystem::KString strRead;
    if (pValue == nullptr || !pValue->ToString(strRead))
        return false;
    strText = strRead;
    return true;
}

VNObject *GetMemberObject(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName, VNObjectHolder &held)
{
    held.Release();
    held.m_pValue = nullptr;
    held.m_pContext = pContext;
    if (pContext == nullptr || pObject == nullptr)
        return nullptr;
    VNContext::QuietScope quiet(pContext);
    held.Assign(pObject->GetMember(pContext, pwszName));
    return held.m_pValue != nullptr ? held.m_pValue->Dereference() : nullptr;
}

KovaraGL::KGLRect EngineRectOf(const ScriptRect &rect)
{
    return KovaraGL::KGLRect(rect.x, rect.y, rect.x + rect.w - 1, rect.y + rect.h - 1);
}

ScriptRect ScriptRectOf(const KovaraGL::KGLRect &rect)
{
    return ScriptRect{rect.left, rect.top, rect.right - rect.left + 1, rect.bottom - rect.top + 1};
}

KovaraGL::KGLRect UnionOf(const KovaraGL::KGLRect &a, const KovaraGL::KGLRect &b)
{
    return KovaraGL::KGLRect(std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                             std::max(a.bottom, b.bottom));
}

} // namespace ClassLib
} // namespace Velnor
