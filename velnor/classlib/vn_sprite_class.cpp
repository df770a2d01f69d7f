/*
 * Gives scripts the class Sprite: a table ties each script method to a native function, which
 * checks this, reads its arguments and calls the engine sprite. Some of the natives stand here
 * (the child tree, access by ID, listeners, focus and commands), and the table takes the others
 * from SpriteNatives. GetThisSprite is the common entry check and raises the script error when
 * this is no sprite. Parent and child sprites are handed back through WrapSpriteRead, which guards
 * against a sprite dying on another thread. VNSpriteSubclass is the base for script classes that
 * extend Sprite and links itself to it when it is defined.
 */
#include "velnor/classlib/vn_sprite_class.h"

#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaraglx/sprite/kglx_sprite_listener.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "common/kovaraglx/sprite/kglx_sprite_timer.h"
#include "velnor/classlib/vn_sprite_listeners.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSpriteClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSpriteSubclass, Velnor::RGenericNativeObjectClass)

namespace Velnor {

using KovaraGL::KGLSprite;

namespace {

using ClassLib::MemberRow;

const wchar_t c_wszSprite[] = L"Sprite";

// Boxes numbers as 64-bit integers, also for methods whose row declares an int result. The width
// keeps unsigned 32-bit values positive: a count of 4000000000 stays that number, and a signed
// priority of -5 stays -5.
VNObject *NewLong(VNContext *pContext, int64_t nValue)
{
    return pContext->NewInteger(nValue, VNInteger::kindInt64);
}

// Wraps, without owning it, the sprite that read() gives.  The read, the
// sprite's class name and a reference to it are taken in one hold of the
// engine-wide critical section, under which a dying sprite's memory stays
// valid until its references are cleared: a destructor whose wait for the
// sprite lock timed out cannot free the sprite between the read and the
// wrapping.  A sprite that dies before the wrapper holds it gives null; one
// that dies later leaves the wrapper empty.
template <class Read> VNObject *WrapSpriteRead(VNContext *pContext, Read read)
{
    // Declared outside the locked block because it carries the sprite from the locked read to the
    // wrapping that follows the release of the lock.
    KSystem::KSyncReference refSprite;
    const wchar_t *pwszClassName = nullptr;
    {
        // read() runs inside this hold, so it should do no more than fetch the pointer. The
        // critical section is a leaf lock, which means that no other lock may be taken while it is
        // held.
        KovaraGL::KGLGlobalLock lock;
        if (KGLSprite *pSprite = read())
        {
            pwszClassName = pSprite->GetScriptClassName();
            refSprite.SetReference(pSprite);
        }
    }
    // One test covers two cases: read() found no sprite, or the sprite has died since the lock was
    // released and its reference was cleared.
    if (refSprite.GetReference() == nullptr || pContext == nullptr)
        return nullptr;
    // The class is looked up outside the critical section, a leaf lock.
    VNClass *pClass = pContext->FindClass(ClassLib::SpriteClassName(pContext, pwszClassName));
    // Without a class for the sprite no wrapper is made, and the script gets null.
    if (pClass == nullptr)
        return nullptr;
    // The wrapper starts with no object and takes the sprite from the reference, not from a raw
    // pointer kept from the locked block, because the sprite may have died in between.
    VNNativeObject *pNative = new VNNativeObject(nullptr, pClass);
    pNative->SetObjectFrom(refSprite);
    return pNative;
}

// The engine sprite is created only after GetConstructedThis has given an object to hold it, so a
// failed check creates nothing that would have to be freed.
VNObject *ConstructSprite(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszSprite);
    if (pNative != nullptr)
        pNative->AttachObject(new KGLSprite());
    return nullptr;
}

// The tree ------------------------------------------------------------------------------

VNObject *AddChild(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    // GetThisSprite has already raised the script error when it gives null. Returning at once
    // keeps the argument check below from raising a second one.
    KGLSprite *pSprite = VNSpriteClass::GetThisSprite(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    // GetSpriteAt gives null for an object that is not an engine sprite, so such an argument is
    // reported with the same null-argument error as null itself.
    KGLSprite *pChild = VNSpriteClass::GetSpriteAt(ppArguments, nArguments, 0);
    if (pChild == nullptr)
        ClassLib::RaiseArgumentNull(pContext, c_wszSprite, L"addChild");
    else
        pSprite->AttachChild(pChild);
    return nullptr;
}

// Makes the same checks as AddChild. Whether the argument is in fact a child of this sprite is
// left to the engine's DetachChild, and the script gets no result that would tell.
VNObject *DetachChild(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSprite *pSprite = VNSpriteClass::GetThisSprite(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    KGLSprite *pChild = VNSpriteClass::GetSpriteAt(ppArguments, nArguments, 0);
    if (pChild == nullptr)
        ClassLib::RaiseArgumentNull(pContext, c_wszSprite, L"detachChild");
    else
        pSprite->DetachChild(pChild);
    return nullptr;
}

VNObject *DetachAllChildren(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (KGLSprite *pSprite = VNSpriteClass::GetThisSprite(pContext, pThis))
        pSprite->DetachAllChildren();
    return nullptr;
}

VNObject *GetParent(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLSprite *pSprite = VNSpriteClass::GetThisSprite(pContext, pThis);
    // The parent is read inside the function passed on, so that the read happens under the lock
    // that WrapSpriteRead takes. Reading it here first and passing the pointer would open a gap in
    // which the parent could be freed.
    return pSprite != nullptr ? WrapSpriteRead(pContext, [pSprite] { return pSprite->GetParent(); }) : nullptr;
}

VNObject *GetItemAs(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSprite *pSprite = VNSpriteClass::GetThisSprite(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    // Has to live until the search returns, since FindSpriteByID is given its text and not a copy
    // made here.
    KSystem::KString strID;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strID, 0, L"");
    return ClassLib::WrapSprite(pContext, pSprite->FindSpriteByID(strID.GetTerminatedText()), false);
}

VNObject *GetHitSpriteAt(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSprite *pSprite = VNSpriteClass::GetThisSprite(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    // A coordinate that is missing counts as 0.0, and the two numbers are joined into the point
    // that the engine's hit search takes.
    K2DVector point = ClassLib::VectorOf(args.GetNumberAt(0, 0.0), args.GetNumberAt(1, 0.0));
    return ClassLib::WrapSprite(pContext, pSprite->GetHitSpriteAt(point), false);
}

// Answers for this sprite alone, where GetHitSpriteAt gives back a sprite. The result is a boolean
// object; null comes back only when the this check has failed.
VNObject *IsHitSprite(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSprite *pSprite = VNSpriteClass::GetThisSprite(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    return pContext->NewBoolean(pSprite->IsHitPoint(args.GetNumberAt(0, 0.0), args.GetNumberAt(1, 0.0)));
}

// The child list is read under the lock: another thread may attach or
// detach children meanwhile, which reallocates the list and lets entries
// die.
VNObject *GetChildCount(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLSprite *pSprite = VNSpriteClass::GetThisSprite(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    // Kept outside the locked block so that the result object is made after the sprite lock has
    // been released.
    uint32_t nCount = 0;
    {
        KovaraGL::SpriteLockHold hold(pSprite);
        nCount = pSprite->GetChildCount();
    }
    return NewLong(pContext, nCount);
}

// The child is read and wrapped under the lock (so that the list does not
// change meanwhile) and within one hold of the engine-wide critical section
// (so that a child whose destructor gave up waiting for the lock is not
// wrapped after it is freed).
VNObject *GetChildAt(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSprite *pSprite = VNSpriteClass::GetThisSprite(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    // Read as a signed number so that a negative index can be told apart below.
    const int32_t nIndex = VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0);
    // Held until the function returns, so the range test and the read see the same list. The order
    // is the sprite lock first and then the engine-wide critical section inside WrapSpriteRead;
    // taking them the other way round elsewhere could deadlock.
    KovaraGL::SpriteLockHold hold(pSprite);
    // The sign is tested before the cast, since -1 would turn into 4294967295. With 3 children the
    // indexes 0 to 2 pass, and others give null without a script error.
    if (nIndex < 0 || (uint32_t)nIndex >= pSprite->GetChildCount())
        return nullptr;
    return WrapSpriteRead(pContext, [pSprite, nIndex] { return pSprite->GetChildAt((uint32_t)nIndex); });
}

// The by-ID family --------------------------------------------------------------------

// The ID (argument 0) and the integer arguments after it.
struct ByID
{
    // The ID is read once, here, so the bodies of the natives can ask for it as often as they
    // need.
    ByID(VNObject **ppArguments, uint32_t nArguments) : m_args(ppArguments, nArguments)
    {
        m_args.GetStringAt(m_strID, 0, L"");
    }
    // The pointer leads into m_strID and is good only as long as this object lives and the string
    // is unchanged. RunByID keeps the object on its stack for the whole run of the body.
    const wchar_t *ID() { return m_strID.GetTerminatedText(); }
    // Indexes count all the script arguments, with the ID at 0, so the first value after it is
    // Integer(1). A missing argument reads as 0, which is also the value of scrollDefault and so
    // stands in for an omitted scroll direction.
    int32_t Integer(uint32_t nIndex) const { return m_args.GetIntegerAt(nIndex, 0); }
    // Present and not null, as a boolean; else false.
    bool Boolean(uint32_t nIndex) const
    {
        VNObject *pValue = m_args.GetObjectAt(nIndex);
        return pValue != nullptr && pValue->AsBoolean();
    }
    // The caller supplies the string that receives the text and has to keep it alive while it uses
    // the result; the bodies below declare it as a local beside the engine call.
    KSystem::KString &Text(KSystem::KString &strText, uint32_t nIndex) const
    {
        return m_args.GetStringAt(strText, nIndex, L"");
    }

    // Only a view of the arguments given to the native, used within that call.
    VNContext::KArgList m_args;
    KSystem::KString m_strID;
};

// One by-ID native: the this check, then the body with the sprite and the
// arguments.
template <class Body>
VNObject *RunByID(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments, Body body)
{
    // The arguments are not read until this has been accepted, and the body may rely on a sprite
    // that is not null.
    KGLSprite *pSprite = VNSpriteClass::GetThisSprite(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    ByID args(ppArguments, nArguments);
    // What the body returns becomes the result of the native, so the setters return null
    // themselves.
    return body(pSprite, args);
}

// Writes a complete native around a body that sees pContext, pSprite and args. The return type of
// the lambda is spelled out because GetSpriteRectangle returns nullptr in one place and an object
// in another, from which no common type could be deduced. The cast to void keeps compilers quiet
// about bodies that have no use for pContext. Variadic arguments let a body contain commas.
#define BY_ID_NATIVE(name, ...)                                                                                        \
    VNObject *name(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)        \
    {                                                                                                                  \
        return RunByID(pContext, pThis, ppArguments, nArguments,                                                       \
                       [pContext](KGLSprite *pSprite, ByID &args) -> VNObject * {                                      \
                           (void)pContext;                                                                             \
                           __VA_ARGS__                                                                                 \
                       });                                                                                             \
    }

// The natives of this family do not test whether the ID matches; they hand it to the engine and
// box what comes back. Transparency is cast to unsigned before boxing. GetSpriteRectangle turns
// inclusive edges into a size: left 10 and right 19 give the width 19 - 10 + 1 = 10. Its starting
// rectangle has right -1 below left 0, so one that the engine leaves untouched is recognised and
// gives null.
BY_ID_NATIVE(IsSpriteVisible, return pContext->NewBoolean(pSprite->IsSpriteVisible(args.ID()));)
BY_ID_NATIVE(SetSpriteVisible, pSprite->SetSpriteVisible(args.ID(), args.Boolean(1)); return nullptr;)
BY_ID_NATIVE(GetSpritePriority, return NewLong(pContext, pSprite->GetSpritePriority(args.ID()));)
BY_ID_NATIVE(ChangeSpritePriority, pSprite->ChangeSpritePriority(args.ID(), args.Integer(1)); return nullptr;)
BY_ID_NATIVE(GetSpriteTransparency, return NewLong(pContext, (uint32_t)pSprite->GetSpriteTransparency(args.ID()));)
BY_ID_NATIVE(SetSpriteTransparency, pSprite->SetSpriteTransparency(args.ID(), args.Integer(1)); return nullptr;)
BY_ID_NATIVE(GetSpriteRectangle, {
    // An ID that matches nothing leaves the empty rectangle as it was.
    KovaraGL::KGLSpriteRect rect{0, 0, -1, -1};
    pSprite->GetSpriteRectangle(args.ID(), &rect);
    if (rect.right < rect.left || rect.bottom < rect.top)
        return nullptr;
    return VNSpriteClass::NewRectObject(pContext, rect.left, rect.top, rect.right - rect.left + 1,
                                        rect.bottom - rect.top + 1);
})
BY_ID_NATIVE(GetSpriteText, return pContext->NewString(pSprite->GetSpriteText(args.ID()).GetTerminatedText());)
BY_ID_NATIVE(SetSpriteText, {
    KSystem::KString strText;
    pSprite->SetSpriteText(args.ID(), args.Text(strText, 1).GetTerminatedText());
    return nullptr;
})
BY_ID_NATIVE(SetSpriteTextFont, {
    KSystem::KString strFont;
    pSprite->SetSpriteTextFont(args.ID(), args.Text(strFont, 1).GetTerminatedText(), args.Integer(2));
    return nullptr;
})
BY_ID_NATIVE(SetSpriteImage, {
    KSystem::KString strImage;
    pSprite->SetSpriteImage(args.ID(), args.Text(strImage, 1).GetTerminatedText());
    return nullptr;
})
BY_ID_NATIVE(IsSpriteEnabled, return pContext->NewBoolean(pSprite->IsSpriteEnabled(args.ID()));)
BY_ID_NATIVE(SetSpriteEnable, pSprite->SetSpriteEnable(args.ID(), args.Boolean(1)); return nullptr;)
BY_ID_NATIVE(GetSpriteScrollPos, return NewLong(pContext, pSprite->GetSpriteScrollPos(args.ID(), args.Integer(1)));)
BY_ID_NATIVE(SetSpriteScrollPos, pSprite->SetSpriteScrollPos(args.ID(), args.Integer(1), args.Integer(2));
             return nullptr;)
BY_ID_NATIVE(GetSpriteScrollRange, return NewLong(pContext, pSprite->GetSpriteScrollRange(args.ID(), args.Integer(1)));)
BY_ID_NATIVE(SetSpriteScrollRange, pSprite->SetSpriteScrollRange(args.ID(), args.Integer(1), args.Integer(2));
             return nullptr;)
BY_ID_NATIVE(GetSpriteScrollPageSize,
             return NewLong(pContext, pSprite->GetSpriteScrollPageSize(args.ID(), args.Integer(1)));)
BY_ID_NATIVE(SetSpriteScrollPageSize, pSprite->SetSpriteScrollPageSize(args.ID(), args.Integer(1), args.Integer(2));
             return nullptr;)
BY_ID_NATIVE(IsSpriteButtonChecked, return pContext->NewBoolean(pSprite->IsSpriteButtonChecked(args.ID()));)
BY_ID_NATIVE(CheckSpriteButton, pSprite->CheckSpriteButton(args.ID(), args.Boolean(1)); return nullptr;)

#undef BY_ID_NATIVE

// Timers, listeners, capture, focus and commands ------------------------------------

// The script listener object of the class an argument is (dereferenced).
template <class T> T *ListenerAt(VNObject **ppArguments, uint32_t nArguments, uint32_t nIndex)
{
    // The cast is the check of the argument's type: an object that is not a T gives null, which
    // ListenerNative takes as a reason to do nothing.
    VNObject *pValue = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(nIndex);
    return KSystem::TypedCast<T>(pValue);
}

// A native that hands the listener argument's engine part to the sprite
// operation; other arguments are ignored.
template <class Script, class Engine, void (KGLSprite::*Operation)(Engine *)>
VNObject *ListenerNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    // The engine operation is a template argument, so each attach or detach row of the table gets
    // a function of its own. Unlike addChild, a wrong argument raises no script error here.
    KGLSprite *pSprite = VNSpriteClass::GetThisSprite(pContext, pThis);
    // The argument is looked at only when this is a sprite; otherwise GetThisSprite has already
    // raised its error.
    Script *pListener = pSprite != nullptr ? ListenerAt<Script>(ppArguments, nArguments, 0) : nullptr;
    if (pListener != nullptr)
        (pSprite->*Operation)(static_cast<Engine *>(pListener));
    return nullptr;
}

// Serves the capture and focus methods, which take no arguments. The int that the engine operation
// returns is dropped, in keeping with their rows, which declare procedures without a result.
template <int (KGLSprite::*Operation)()>
VNObject *SpriteOperation(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (KGLSprite *pSprite = VNSpriteClass::GetThisSprite(pContext, pThis))
        (pSprite->*Operation)();
    return nullptr;
}

// One flag word read: no lock.
VNObject *HasKeyFocus(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // Unlike the capture and focus operations, this asks for a value, so a failed this check has
    // to return early instead of skipping a call.
    KGLSprite *pSprite = VNSpriteClass::GetThisSprite(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    return pContext->NewBoolean((pSprite->GetFlags() & KGLSprite::flagKeyFocus) != 0);
}

// The text goes to the engine as it stands; nothing is parsed here, and the script gets no result
// from the call.
VNObject *InvokeCommands(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSprite *pSprite = VNSpriteClass::GetThisSprite(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    KSystem::KString strText;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strText, 0, L"");
    pSprite->InvokeCommands(strText.GetTerminatedText());
    return nullptr;
}

// The member table ---------------------------------------------------------------------

#define SPRITE_CONSTANT(name, value)                                                                                   \
    {                                                                                                                  \
        ClassLib::memberInteger, L##name, nullptr, nullptr, nullptr, 0, (value), 0, nullptr                            \
    }
// A method with a result (flags 32: it does not change its object).
#define SPRITE_GETTER(name, type, params, native)                                                                      \
    {                                                                                                                  \
        ClassLib::memberMethod, L##name, L##type, L##params, (native), 32, 0, 0, nullptr                               \
    }
// For methods that return a value but may also change the sprite, such as loadImage or
// modifyUIFlag. Their flags are 0, so they do not carry the promise that SPRITE_GETTER makes.
#define SPRITE_METHOD(name, type, params, native)                                                                      \
    {                                                                                                                  \
        ClassLib::memberMethod, L##name, L##type, L##params, (native), 0, 0, 0, nullptr                                \
    }
// For methods without a result, hence the null type. A native whose template arguments contain
// commas has to stand in parentheses in its row, as the listener rows do, or the preprocessor
// would split it into several macro arguments.
#define SPRITE_PROCEDURE(name, params, native)                                                                         \
    {                                                                                                                  \
        ClassLib::memberProcedure, L##name, nullptr, L##params, (native), 0, 0, 0, nullptr                             \
    }

using namespace SpriteNatives;

// The registration constants combine by addition, the horizontal choice in the low bits and the
// vertical one from 16 up: regRight with regBottom is 2 + 32 = 34. Both centre values are 0, so
// the default nFlags = 0 of regulateCenter means centred both ways. Defaults in the parameter
// texts have to agree with the fallbacks in the natives, such as scrollDefault and the 0 that
// ByID::Integer gives. The memberEnd row closes the table and has to stay last, since no count is
// passed along.
const MemberRow s_aSpriteMembers[] = {
    SPRITE_CONSTANT("regCenter", 0),
    SPRITE_CONSTANT("regLeft", 1),
    SPRITE_CONSTANT("regRight", 2),
    SPRITE_CONSTANT("regVCenter", 0),
    SPRITE_CONSTANT("regTop", 16),
    SPRITE_CONSTANT("regBottom", 32),
    SPRITE_CONSTANT("flagZScale", 1),
    SPRITE_CONSTANT("scrollDefault", 0),
    SPRITE_CONSTANT("scrollHorz", 1),
    SPRITE_CONSTANT("scrollVert", 2),
    SPRITE_CONSTANT("commandLow", -5),
    SPRITE_CONSTANT("commandBelow", -1),
    SPRITE_CONSTANT("commandNormal", 0),
    SPRITE_CONSTANT("commandAbove", 1),
    SPRITE_CONSTANT("commandHigh", 5),
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructSprite, 0, 0, 0, nullptr},
    // Flags, parameter block and geometry.
    SPRITE_GETTER("getUIFlag", "long", "", &GetUIFlag),
    SPRITE_METHOD("modifyUIFlag", "long", "long nAddFlags, long nRemoveFlags = 0", &ModifyUIFlag),
    SPRITE_GETTER("getClickableRect", "Rect", "", &GetClickableRect),
    SPRITE_PROCEDURE("setClickableRect", "Rect rect", &SetClickableRect),
    SPRITE_GETTER("getParameter", "Sprite.Parameter", "", &GetParameter),
    SPRITE_GETTER("getPosition", "Vector2D", "", &GetPosition),
    SPRITE_GETTER("getCenterPosition", "Vector2D", "", &GetCenterPosition),
    SPRITE_GETTER("getZoom", "Vector2D", "", &GetZoom),
    SPRITE_GETTER("getRotation", "double", "", &GetRotation),
    SPRITE_GETTER("getTransparency", "int", "", &GetTransparency),
    SPRITE_GETTER("getFilterParameter", "int", "", &GetFilterParameter),
    SPRITE_GETTER("getFilter2Parameter", "int", "", &GetFilter2Parameter),
    SPRITE_GETTER("isVisible", "boolean", "", &IsVisible),
    SPRITE_GETTER("getPriority", "int", "", &GetPriority),
    SPRITE_GETTER("getID", "String", "", &GetID),
    SPRITE_GETTER("getRectangle", "Rect", "", &GetRectangle),
    SPRITE_PROCEDURE("setParameter", "Sprite.Parameter param", &SetParameter),
    SPRITE_PROCEDURE("setPosition", "double x, double y", &SetPosition),
    SPRITE_PROCEDURE("setCenterPosition", "double x, double y", &SetCenterPosition),
    SPRITE_PROCEDURE("setZoom", "double x, double y", &SetZoom),
    SPRITE_PROCEDURE("setRotation", "double zAngle", &SetRotation),
    SPRITE_PROCEDURE("setTransparency", "int nTransparency", &SetTransparency),
    SPRITE_PROCEDURE("setFilterParameter", "int paramFilter", &SetFilterParameter),
    SPRITE_PROCEDURE("setFilter2Parameter", "int paramFilter", &SetFilter2Parameter),
    SPRITE_METHOD("regulateCenter", "boolean", "int nFlags = 0, double xOffset = 0.0, double yOffset = 0.0",
                  &RegulateCenter),
    SPRITE_PROCEDURE("setVisible", "boolean visible", &SetVisible),
    SPRITE_PROCEDURE("changePriority", "int nPriority", &ChangePriority),
    SPRITE_PROCEDURE("setID", "String id", &SetID),
    SPRITE_PROCEDURE("postUpdate", "", &PostUpdate),
    SPRITE_PROCEDURE("freezeFrameUpdate", "", &FreezeFrameUpdate),
    SPRITE_PROCEDURE("defrostFrameUpdate", "", &DefrostFrameUpdate),
    // The tree.
    SPRITE_PROCEDURE("addChild", "Sprite sprite", &AddChild),
    SPRITE_PROCEDURE("detachChild", "Sprite sprite", &DetachChild),
    SPRITE_PROCEDURE("detachAllChildren", "", &DetachAllChildren),
    SPRITE_GETTER("getParent", "Sprite", "", &GetParent),
    SPRITE_GETTER("getItemAs", "Sprite", "String id", &GetItemAs),
    SPRITE_GETTER("getHitSpriteAt", "Sprite", "double x, double y", &GetHitSpriteAt),
    SPRITE_GETTER("isHitSprite", "boolean", "double x, double y", &IsHitSprite),
    SPRITE_GETTER("getChildCount", "int", "", &GetChildCount),
    SPRITE_GETTER("getChildAt", "Sprite", "int i", &GetChildAt),
    // Image, buffer, text, enable, scroll, button and commands.
    SPRITE_METHOD("loadImage", "boolean", "String file", &LoadImage),
    SPRITE_PROCEDURE("attachAnimation", "Image image", &AttachAnimation),
    SPRITE_PROCEDURE("beginAnimation",
                     "int loop = -1, int iLoopStart = 0, int iLoopEnd = 0,int iAnimeStart = 0, int msecDuration = 0",
                     &BeginAnimation),
    SPRITE_PROCEDURE("setLoopAnimation", "int loop = -1, int iLoopStart = 0, int iLoopEnd = 0", &SetLoopAnimation),
    SPRITE_GETTER("getImageSize", "Size", "", &GetImageSize),
    SPRITE_METHOD("createBuffer", "boolean",
                  "int width, int height, int format = Image.formatDefaultRGBA,int depth = 32, long nFlags = "
                  "Image.bufferOnMemory,boolean flagZBuffer = false, boolean flagStereo3D = false",
                  &CreateBuffer),
    SPRITE_PROCEDURE("releaseBuffer", "", &ReleaseBuffer),
    SPRITE_GETTER("isBuffered", "boolean", "", &IsBuffered),
    SPRITE_PROCEDURE("setFillBackColor", "int argbFill, boolean flagFillBack = true", &SetFillBackColor),
    SPRITE_GETTER("getText", "String", "", &GetText),
    SPRITE_PROCEDURE("setText", "String text", &SetText),
    SPRITE_PROCEDURE("setTextFont", "String font, int nSize = 0", &SetTextFont),
    SPRITE_GETTER("isEnabled", "boolean", "", &IsEnabled),
    SPRITE_PROCEDURE("setEnable", "boolean fEnable", &SetEnable),
    SPRITE_GETTER("getScrollPos", "int", "int scrlDir = Sprite.scrollDefault", &GetScrollPos),
    SPRITE_PROCEDURE("setScrollPos", "int nPos, int scrlDir = Sprite.scrollDefault", &SetScrollPos),
    SPRITE_GETTER("getScrollRange", "int", "int scrlDir = Sprite.scrollDefault", &GetScrollRange),
    SPRITE_PROCEDURE("setScrollRange", "int nRange, int scrlDir = Sprite.scrollDefault", &SetScrollRange),
    SPRITE_GETTER("getScrollPageSize", "int", "int scrlDir = Sprite.scrollDefault", &GetScrollPageSize),
    SPRITE_PROCEDURE("setScrollPageSize", "int nPageSize, int scrlDir = Sprite.scrollDefault", &SetScrollPageSize),
    SPRITE_GETTER("isButtonChecked", "boolean", "", &IsButtonChecked),
    SPRITE_PROCEDURE("checkButton", "boolean check", &CheckButton),
    SPRITE_PROCEDURE("invokeCommands", "String xmlCommands", &InvokeCommands),
    // By ID.
    SPRITE_GETTER("isSpriteVisible", "boolean", "String id", &IsSpriteVisible),
    SPRITE_PROCEDURE("setSpriteVisible", "String id, boolean visible", &SetSpriteVisible),
    SPRITE_GETTER("getSpritePriority", "int", "String id", &GetSpritePriority),
    SPRITE_PROCEDURE("changeSpritePriority", "String id, int priority", &ChangeSpritePriority),
    SPRITE_GETTER("getSpriteTransparency", "int", "String id", &GetSpriteTransparency),
    SPRITE_PROCEDURE("setSpriteTransparency", "String id, int transparency", &SetSpriteTransparency),
    SPRITE_GETTER("getSpriteRectangle", "Rect", "String id", &GetSpriteRectangle),
    SPRITE_GETTER("getSpriteText", "String", "String id", &GetSpriteText),
    SPRITE_PROCEDURE("setSpriteText", "String id, String text", &SetSpriteText),
    SPRITE_PROCEDURE("setSpriteTextFont", "String id, String font, int nSize = 0", &SetSpriteTextFont),
    SPRITE_PROCEDURE("setSpriteImage", "String id, String image", &SetSpriteImage),
    SPRITE_GETTER("isSpriteEnabled", "boolean", "String id", &IsSpriteEnabled),
    SPRITE_PROCEDURE("setSpriteEnable", "String id, boolean fEnable", &SetSpriteEnable),
    SPRITE_GETTER("getSpriteScrollPos", "int", "String id, int scrlDir = Sprite.scrollDefault", &GetSpriteScrollPos),
    SPRITE_PROCEDURE("setSpriteScrollPos", "String id, int nPos, int scrlDir = Sprite.scrollDefault",
                     &SetSpriteScrollPos),
    SPRITE_GETTER("getSpriteScrollRange", "int", "String id, int scrlDir = Sprite.scrollDefault",
                  &GetSpriteScrollRange),
    SPRITE_PROCEDURE("setSpriteScrollRange", "String id, int nRange, int scrlDir = Sprite.scrollDefault",
                     &SetSpriteScrollRange),
    SPRITE_GETTER("getSpriteScrollPageSize", "int", "String id, int scrlDir = Sprite.scrollDefault",
                  &GetSpriteScrollPageSize),
    SPRITE_PROCEDURE("setSpriteScrollPageSize", "String id, int nPageSize, int scrlDir = Sprite.scrollDefault",
                     &SetSpriteScrollPageSize),
    SPRITE_GETTER("isSpriteButtonChecked", "boolean", "String id", &IsSpriteButtonChecked),
    SPRITE_PROCEDURE("checkSpriteButton", "String id, boolean check", &CheckSpriteButton),
    // Actions, timers, listeners, capture and focus.
    SPRITE_METHOD("setActionLinearTo", "SpriteAction",
                  "int msecDuration, int nTransparency,Vector2D vPos = null, Vector2D vZoom = null,double a0 = 0.0, "
                  "double a1 = 0.0",
                  &SetActionLinearTo),
    SPRITE_PROCEDURE("addAction", "SpriteAction act", &AddAction),
    SPRITE_PROCEDURE("flushAction", "", &FlushAction),
    SPRITE_GETTER("isAction", "boolean", "", &IsAction),
    SPRITE_PROCEDURE("pauseAllAction", "", &PauseAllAction),
    SPRITE_PROCEDURE("restartAllAction", "", &RestartAllAction),
    SPRITE_PROCEDURE("addTimer", "SpriteTimer timer",
                     (&ListenerNative<VNSpriteTimer, KovaraGL::KGLSpriteTimer, &KGLSprite::AttachTimer>)),
    SPRITE_PROCEDURE("removeTimer", "SpriteTimer timer",
                     (&ListenerNative<VNSpriteTimer, KovaraGL::KGLSpriteTimer, &KGLSprite::RemoveTimer>)),
    SPRITE_PROCEDURE(
        "attachMouseListener", "SpriteMouseListener listener",
        (&ListenerNative<VNSpriteMouseListener, KovaraGL::KGLSpriteMouseListener, &KGLSprite::AttachMouseListener>)),
    SPRITE_PROCEDURE(
        "detachMouseListener", "SpriteMouseListener listener",
        (&ListenerNative<VNSpriteMouseListener, KovaraGL::KGLSpriteMouseListener, &KGLSprite::DetachMouseListener>)),
    SPRITE_PROCEDURE(
        "attachKeyListener", "SpriteKeyListener listener",
        (&ListenerNative<VNSpriteKeyListener, KovaraGL::KGLSpriteKeyListener, &KGLSprite::AttachKeyListener>)),
    SPRITE_PROCEDURE(
        "detachKeyListener", "SpriteKeyListener listener",
        (&ListenerNative<VNSpriteKeyListener, KovaraGL::KGLSpriteKeyListener, &KGLSprite::DetachKeyListener>)),
    SPRITE_PROCEDURE("setMouseCapture", "", &SpriteOperation<&KGLSprite::SetMouseCapture>),
    SPRITE_PROCEDURE("releaseMouseCapture", "", &SpriteOperation<&KGLSprite::ReleaseMouseCapture>),
    SPRITE_PROCEDURE("setKeyFocus", "", &SpriteOperation<&KGLSprite::SetKeyFocus>),
    SPRITE_PROCEDURE("killKeyFocus", "", &SpriteOperation<&KGLSprite::KillKeyFocus>),
    SPRITE_GETTER("hasKeyFocus", "boolean", "", &HasKeyFocus),
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

#undef SPRITE_CONSTANT
#undef SPRITE_GETTER
#undef SPRITE_METHOD
#undef SPRITE_PROCEDURE

} // namespace

// The name given to the base class is the same constant that the this check reports and that
// VNSpriteSubclass looks up to find its base.
VNSpriteClass::VNSpriteClass(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, c_wszSprite) {}

VNSpriteClass::~VNSpriteClass() {}

// Builds the class in three steps: the native template, the nested class Parameter, then the rows
// of the table. The nested class comes before the rows because getParameter and setParameter name
// Sprite.Parameter in their signatures.
void VNSpriteClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    ParameterClass *pParameter = new ParameterClass(pContext->GetClassAt(VNContext::classClass));
    // The nested class is fully defined before it is stored as a member, so it cannot be reached
    // through Sprite in a half-built state.
    pParameter->Define(pContext);
    {
        VNContext::QuietScope quiet(pContext);
        // Nothing here keeps the object that DefineMember hands back, so it is released at once.
        // The quiet scope ends with this block and does not cover the definition of the rows.
        pContext->ReleaseObject(DefineMember(pContext, L"Parameter", pParameter));
    }
    ClassLib::DefineMemberRows(pContext, this, s_aSpriteMembers);
}

bool VNSpriteClass::IsNativeOfClass(NSLObject *pObject)
{
    // Sprites of classes derived from the engine's sprite pass too, since the cast asks for the
    // base type.
    return KSystem::TypedCast<KGLSprite>(pObject) != nullptr;
}

// Goes from the script's this to the engine sprite in steps: dereference, native wrapper, engine
// object. A null result means that the calling native has to return at once. The pointer is
// borrowed from the wrapper, so callers do not free it.
KGLSprite *VNSpriteClass::GetThisSprite(VNContext *pContext, VNObject *pThis)
{
    VNObject *pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    if (pTarget == nullptr)
    {
        // An exception that is already pending is left in place, so that the first error is the
        // one the script sees. A null context is tolerated and simply raises nothing.
        if (pContext != nullptr && !pContext->HasException())
            pContext->ThrowException(L"null ポインタから Sprite メソッドを呼び出しています", L"NullPointerException");
        return nullptr;
    }
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pTarget);
    // Three cases end in null here: this is no native object, it holds an engine object of another
    // kind, or its wrapper has become empty because the sprite died. All of them are reported as a
    // mismatch of this, not as a null pointer.
    KGLSprite *pSprite = pNative != nullptr ? KSystem::TypedCast<KGLSprite>(pNative->GetObject()) : nullptr;
    if (pSprite == nullptr)
        VNNativeObject::RaiseThisMismatch(pContext, c_wszSprite);
    return pSprite;
}

// Raises no error of its own, unlike GetThisSprite, so the caller decides what null means;
// AddChild and DetachChild turn it into a null-argument error.
KGLSprite *VNSpriteClass::GetSpriteAt(VNObject **ppArguments, uint32_t nArguments, uint32_t nIndex)
{
    return KSystem::TypedCast<KGLSprite>(VNContext::KArgList(ppArguments, nArguments).GetNativeObjectAt(nIndex));
}

// Only constructs the class. Its members, and the nested class Parameter with them, are added when
// DefineMembers runs.
VNClass *MakeSpriteClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNSpriteClass(pMetaclass);
}

// The name comes from the derived class and is the one scripts use; the link to Sprite is not made
// here but in Define, where a context is at hand to look the class up.
VNSpriteSubclass::VNSpriteSubclass(VNClass *pMetaclass, const wchar_t *pwszName)
    : RGenericNativeObjectClass(pMetaclass, pwszName)
{}

VNSpriteSubclass::~VNSpriteSubclass() {}

void VNSpriteSubclass::Define(VNContext *pContext)
{
    // Sprite has to be known to the context before its subclasses are defined. If it is not found,
    // the base stays unset and the definition goes on without it.
    VNClass *pSprite = pContext != nullptr ? pContext->FindClass(c_wszSprite) : nullptr;
    // A base that was set earlier is kept. The comparison with this stops a class that is itself
    // found under the name Sprite from becoming its own base, which would make the chain of base
    // classes endless.
    if (GetBaseClass() == nullptr && pSprite != nullptr && pSprite != this)
        SetBaseClass(pContext, pSprite);
    // Runs after the base has been set, so that the general definition already finds Sprite in
    // place.
    RGenericNativeObjectClass::Define(pContext);
}

} // namespace Velnor
