/*
 * Lets a script object take part in an engine sprite's timing, painting, bounds and hit testing.
 * The overridden virtuals run the KGLSprite version first and, unless that settles the answer,
 * open a HookCall, which locks the sprite and holds the script object while a script method is
 * called by name in the sprite's VNContext. The script object has the sprite attached to it, and
 * the sprite finds its way back through m_refScriptObject, which the listener callbacks clear.
 * After a hook, ReportHookError deals with a thrown exception. Default natives stand in for hooks
 * a script does not override.
 */
#include "velnor/classlib/vn_renderable_sprite_class.h"

#include "common/kovara/ksys_buffered_file.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"

#include <cstring>
#include <cwchar>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNRenderableSpriteClass, Velnor::VNSpriteSubclass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNRenderableSpriteClass::Sprite, KovaraGL::KGLSprite,
                            Velnor::VNNativeObject::ObjectListener)

namespace Velnor {

using KovaraGL::KGLSprite;
using KovaraGL::KGLSpriteRect;
using KovaraGL::SpriteLockHold;
using RenderableSprite = VNRenderableSpriteClass::Sprite;

namespace {

const wchar_t c_wszRenderableSprite[] = L"RenderableSprite";

// x, y, w, h of the Rect the hooks share.
constexpr uint32_t kRectBytes = 16;

} // namespace

// One hook's call: the sprite lock from the look-up of the script object to
// the release of the arguments and the answer, one count on the script
// object meanwhile.
class RenderableSprite::HookCall
{
public:
    explicit HookCall(RenderableSprite *pSprite)
        : m_hold(pSprite, __FILE__, __LINE__), m_pSprite(pSprite),
          m_pObject(pSprite->m_refScriptObject.Get()), m_apArguments{}, m_nArguments(0), m_pResult(nullptr)
    {
        // The count is taken under the lock, so the object outlives the call even if the script
        // drops every other count on it meanwhile.
        if (m_pObject != nullptr)
            m_pObject->AddRef();
    }
    ~HookCall()
    {
        VNContext *pContext = m_pSprite->m_pContext;
        for (uint32_t i = 0; i < m_nArguments; i++)
            pContext->ReleaseObject(m_apArguments[i]);
        pContext->ReleaseObject(m_pResult);
        if (m_pObject != nullptr)
            pContext->ReleaseObject(m_pObject);
    }
    HookCall(const HookCall &) = delete;
    HookCall &operator=(const HookCall &) = delete;

    // False when there is no script object (gone or never linked).
    bool HasObject() const { return m_pObject != nullptr; }
    VNContext *GetContext() const { return m_pSprite->m_pContext; }
    // The argument with its count.
    void Add(VNObject *pArgument)
    {
        // The caller's count is taken over in both cases: a third argument is released at once
        // instead of running past the array of two.
        if (m_nArguments < kMaxArguments)
            m_apArguments[m_nArguments++] = pArgument;
        else
            GetContext()->ReleaseObject(pArgument);
    }
    void AddInteger(int64_t nValue) { Add(GetContext()->NewInteger(nValue, VNInteger::kindInt64)); }
    // The method of the name in the object's class (a script override
    // wins); the answer, null without one.  A thrown exception is reported
    // or dropped as the error mode says.
    VNObject *Call(const wchar_t *pwszMethod)
    {
        VNContext *pContext = GetContext();
        // The destructor releases this answer, so callers may read it only while the HookCall
        // lives. One HookCall serves one call: a second would overwrite the first answer without
        // releasing it.
        m_pResult = pContext->CallMethodChecked(m_pObject, pwszMethod, m_apArguments, m_nArguments, 1);
        m_pSprite->ReportHookError();
        return m_pResult;
    }

private:
    static constexpr uint32_t kMaxArguments = 2;

    // Must stay the first member: the lock is then taken before the script object is looked up,
    // and given up last, after the destructor body has released everything.
    SpriteLockHold m_hold;
    RenderableSprite *m_pSprite;
    VNObject *m_pObject;
    VNObject *m_apArguments[kMaxArguments];
    uint32_t m_nArguments;
    VNObject *m_pResult;
};

// The engine sprite ----------------------------------------------------------------

RenderableSprite::Sprite(VNVirtualMachine *pMachine, VNObject *pScriptObject)
    : m_pContext(new VNContext(pMachine)), m_bOwnContext(1), m_refScriptObject(pScriptObject), m_pRectData(nullptr),
      m_nErrorMode(errorIgnore)
{
    m_holderRect.m_pContext = m_pContext;
    {
        // A machine without Rect gives a sprite that never asks the script
        // for its rectangle.
        VNContext::QuietScope quiet(m_pContext);
        m_holderRect.Assign(m_pContext->NewStructure(L"Rect", 1));
    }
    // Wraps the Rect in a one-entry argument list to reach its bytes: 16 bytes make four int32_t
    // values. The address is good for as long as m_holderRect holds the Rect.
    VNObject *apRect[] = {m_holderRect.m_pValue};
    m_pRectData = static_cast<int32_t *>(VNContext::KArgList(apRect, 1).GetTypedPointerAt(0, kRectBytes));
}

RenderableSprite::~Sprite()
{
    // Detaching comes first, while the context and the Rect that a hook uses still exist. The
    // holder is then emptied by hand, since as a member it is destroyed after this body, when the
    // context may already be deleted.
    DetachSyncTimeout(100);
    m_holderRect.Release();
    m_holderRect.m_pValue = nullptr;
    m_holderRect.m_pContext = nullptr;
    m_pRectData = nullptr;
    m_refScriptObject.ReleaseReference();
    if (m_bOwnContext != 0)
        delete m_pContext;
    m_pContext = nullptr;
}

void RenderableSprite::UpdateFrame(uint32_t nElapsed)
{
    KGLSprite::UpdateFrame(nElapsed);
    HookCall call(this);
    if (!call.HasObject())
        return;
    call.AddInteger((int64_t)nElapsed);
    call.Call(L"onTimer");
}

void RenderableSprite::PaintChildren(KovaraGL::KGLPaintContextInterface *pContext, View3D *pView, int nView)
{
    // The base painting runs first, so what onRender draws comes after the children.
    KGLSprite::PaintChildren(pContext, pView, nView);
    HookCall call(this);
    if (!call.HasObject())
        return;
    call.Add(ClassLib::WrapObject(call.GetContext(), L"RenderContext", pContext));
    call.AddInteger((int64_t)nView);
    call.Call(L"onRender");
}

bool RenderableSprite::GetSpriteRect(KGLSpriteRect *pRect)
{
    bool bAnswer = KGLSprite::GetSpriteRect(pRect);
    if (m_pRectData == nullptr || pRect == nullptr)
        return bAnswer;
    HookCall call(this);
    if (!call.HasObject())
        return bAnswer;
    // HookCall releases its arguments, so the shared Rect gets an extra count here; without it
    // each call would use up the one the sprite holds.
    call.Add(m_holderRect.m_pValue != nullptr ? m_holderRect.m_pValue->AddRef() : nullptr);
    VNObject *pResult = call.Call(L"getRenderRect");
    if (pResult == nullptr || !pResult->AsBoolean())
        return bAnswer;
    // Not cleared before the call: an answer of true without writing adds
    // the previous call's values.
    ClassLib::ScriptRect script;
    std::memcpy(&script, m_pRectData, sizeof(script));
    const KovaraGL::KGLRect rect = ClassLib::EngineRectOf(script);
    KovaraGL::KGLRect result = rect;
    // With a base rectangle the result covers both; without one the script's rectangle stands
    // alone, because the base gave no valid one to join.
    if (bAnswer)
        result = ClassLib::UnionOf(KovaraGL::KGLRect(pRect->left, pRect->top, pRect->right, pRect->bottom), rect);
    *pRect = KGLSpriteRect{result.left, result.top, result.right, result.bottom};
    return true;
}

bool RenderableSprite::IsHitPoint(double x, double y)
{
    // A hit on the base sprite is final, so a script can add to the hit area but cannot take
    // anything away from it.
    if (KGLSprite::IsHitPoint(x, y))
        return true;
    HookCall call(this);
    if (!call.HasObject())
        return false;
    call.Add(call.GetContext()->NewNumber(x));
    call.Add(call.GetContext()->NewNumber(y));
    VNObject *pResult = call.Call(L"isHitTest");
    return pResult != nullptr && pResult->AsBoolean();
}

void RenderableSprite::OnDetachObject(VNNativeObject *)
{
    m_refScriptObject.ReleaseReference();
}

void RenderableSprite::OnReleaseObject(VNNativeObject *)
{
    // An empty reference means the link was already undone, for instance by OnDetachObject, and
    // the sprite is left where it is.
    if (m_refScriptObject.Get() == nullptr)
        return;
    // Cleared before detaching, so a hook that starts meanwhile finds no object and returns.
    m_refScriptObject.ReleaseReference();
    DetachSyncTimeout(200);
}

void RenderableSprite::ReportHookError()
{
    if (m_pContext == nullptr || !m_pContext->HasException())
        return;
    // Any mode other than errorStdOut drops the exception, unknown numbers from setErrorMode
    // included. Clearing it keeps it from still being pending at the next hook.
    if (m_nErrorMode != errorStdOut)
    {
        m_pContext->ClearException();
        return;
    }
    KSystem::KParserErrorLogger logger;
    m_pContext->ReportPendingException(&logger);
    for (uint32_t i = 0; i < logger.GetErrorCount(); i++)
    {
        const KSystem::KParserErrorLogger::ErrorRecord *pRecord = logger.GetErrorAt(i);
        KSystem::KString strReport(L"exception:");
        strReport += pRecord->strMessage;
        strReport.AppendText(L"\r\n");
        strReport += pRecord->strSourceName;
        wchar_t wszLine[24];
        std::swprintf(wszLine, 24, L"(%d):", pRecord->nLine);
        strReport.AppendText(wszLine);
        strReport += pRecord->strLineText;
        strReport.AppendText(L"\r\n");
        KovaraGL::cout.WriteText(strReport.GetTerminatedText());
    }
    logger.ClearAll();
}

// The natives ------------------------------------------------------------------------

namespace {

using ClassLib::MemberRow;

VNObject *ConstructRenderable(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszRenderableSprite);
    // With a null pNative no sprite is made. Otherwise the sprite gets pNative as its script
    // object, and the cast picks the KGLSprite side of a class with two bases.
    if (pNative != nullptr)
        pNative->AttachObject(static_cast<KGLSprite *>(new RenderableSprite(pContext->GetVirtualMachine(), pNative)));
    return nullptr;
}

// Nothing is raised on a wrong this.
VNObject *SetErrorMode(VNContext *, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    if (auto *pSprite = KSystem::TypedCast<RenderableSprite>(VNNativeObject::GetNativeObject(pThis)))
        pSprite->SetErrorMode(VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0));
    return nullptr;
}

// The default for onTimer and onRender, so the hooks find a method to call in a class that does
// not override them.
VNObject *DoNothing(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return nullptr;
}

// The default for getRenderRect and isHitTest: false makes GetSpriteRect keep the base rectangle
// and IsHitPoint report a miss.
VNObject *AnswerFalse(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return pContext->NewBoolean(false);
}

#define RENDERABLE_CONSTANT(name)                                                                                      \
    {                                                                                                                  \
        ClassLib::memberInteger, L## #name, nullptr, nullptr, nullptr, 0, VNRenderableSpriteClass::name, 0, nullptr    \
    }

const MemberRow s_aRenderableConstants[] = {
    RENDERABLE_CONSTANT(k3dMonoview), RENDERABLE_CONSTANT(k3dRightView),
    RENDERABLE_CONSTANT(k3dLeftView), RENDERABLE_CONSTANT(errorIgnore),
    RENDERABLE_CONSTANT(errorStdOut), {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

#undef RENDERABLE_CONSTANT

constexpr uint32_t kProtected = VNFunctionPrototype::flagProtected;

// The hooks call these methods by name, so names and parameter lists must agree with the HookCall
// users: renaming onTimer here alone would cut UpdateFrame off from the default.
const MemberRow s_aRenderableMembers[] = {
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructRenderable, 0, 0, 0, nullptr},
    {ClassLib::memberProcedure, L"setErrorMode", nullptr, L"int error", &SetErrorMode, kProtected, 0, 0, nullptr},
    {ClassLib::memberProcedure, L"onTimer", nullptr, L"int msecPast", &DoNothing, kProtected, 0, 0, nullptr},
    {ClassLib::memberMethod, L"getRenderRect", L"boolean", L"Rect rect", &AnswerFalse, kProtected, 0, 0, nullptr},
    {ClassLib::memberMethod, L"isHitTest", L"boolean", L"double xLocal, double yLocal", &AnswerFalse, kProtected, 0, 0,
     nullptr},
    {ClassLib::memberProcedure, L"onRender", nullptr, L"RenderContext render, int k3dView", &DoNothing, kProtected, 0,
     0, nullptr},
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

} // namespace

VNRenderableSpriteClass::VNRenderableSpriteClass(VNClass *pMetaclass)
    : VNSpriteSubclass(pMetaclass, c_wszRenderableSprite)
{}

VNRenderableSpriteClass::~VNRenderableSpriteClass() {}

void VNRenderableSpriteClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aRenderableConstants);
    ClassLib::DefineMemberRows(pContext, this, s_aRenderableMembers);
}

bool VNRenderableSpriteClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<RenderableSprite>(pObject) != nullptr;
}

VNClass *MakeRenderableSpriteClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNRenderableSpriteClass(pMetaclass);
}

} // namespace Velnor
