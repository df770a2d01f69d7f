/*
 * Binds the script class MessageSprite to the engine's KGLSpriteMessage. A script call arrives at
 * a function that finds the engine sprite behind the script object, converts the arguments, calls
 * the sprite and wraps the answer. A table of rows ties script names and prototypes to these
 * functions, and DefineMembers registers it after the nested ViewActionStyle class and the native
 * template. Styles cross over as records: a getter fills a new script object from the sprite's
 * record, and a setter reads the script object into a local record before the sprite sees it.
 * Without a sprite, the functions return null and leave the engine alone.
 */
#include "velnor/classlib/vn_message_sprite_class.h"

#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "velnor/classlib/vn_font_style_class.h"
#include "velnor/classlib/vn_text_sprite_class.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"

#include <cstring>

// The nested class derives from plain VNClass, because its objects are records of ordinary members
// with no engine sprite behind them.
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNMessageSpriteClass, Velnor::VNSpriteSubclass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNMessageSpriteClass::ViewActionStyleClass, Velnor::VNClass)

namespace Velnor {

using KovaraGL::KGLSpriteMessage;
using KovaraGL::SpriteLockHold;
using ViewAction = KovaraGL::KGLSpriteMessage::ViewActionStyle;

namespace {

using ClassLib::MemberRow;

// One name serves the class's constructor, the checks on the this object and the look-up of the
// outer class in NewNestedObject, so all of them have to keep using this constant.
const wchar_t c_wszMessageSprite[] = L"MessageSprite";

// The bytes a Rect offers: x, y, w, h.
constexpr uint32_t kRectBytes = 16;

// The fields a new ViewActionStyle object starts with; object fields name their class in the last
// column. WriteViewActionStyle and ReadViewActionStyle look the members up by the same strings, so
// a renamed field must change in all three places. The memberEnd row closes the table.
const MemberRow s_aViewActionFields[] = {
    {ClassLib::memberField, L"msecPerChar", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {ClassLib::memberField, L"msecFade", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {ClassLib::memberObjectField, L"vMove", nullptr, nullptr, nullptr, 0, 0, 0, L"Vector2D"},
    {ClassLib::memberObjectField, L"vZoom", nullptr, nullptr, nullptr, 0, 0, 0, L"Vector2D"},
    {ClassLib::memberNumberField, L"zRotation", nullptr, nullptr, nullptr, 0, 0, 0.0, nullptr},
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

// The methods below start here; only the constructor does not, as its object has no sprite yet. A
// null result means there is no message sprite to work on, and callers must test it before any
// engine call.
KGLSpriteMessage *ThisMessage(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<KGLSpriteMessage>(pContext, pThis, c_wszMessageSprite);
}

// The argument counts as missing when it is absent or null after its
// dereference.
VNObject *StyleArgument(VNObject **ppArguments, uint32_t nArguments)
{
    return VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
}

// The object, or the text raised when it cannot be made.
VNObject *OrRaise(VNContext *pContext, VNObject *pObject, const wchar_t *pwszFailure)
{
    // An exception that is already pending stays as it is, so the more exact cause raised while
    // making the object is not replaced by the general text. The null object is still returned,
    // and the caller passes it on.
    if (pObject == nullptr && !pContext->HasException())
        pContext->ThrowException(pwszFailure);
    return pObject;
}

// The member class of the outer class of the name, constructed without
// arguments; null when either is missing.
VNObject *NewNestedObject(VNContext *pContext, const wchar_t *pwszOuter, const wchar_t *pwszNested)
{
    // The class is looked up by name at call time, first the outer class and then its member, so
    // the nested class must have been defined under exactly this member name.
    VNClass *pOuter = pContext->FindClass(pwszOuter);
    VNObjectHolder held;
    // The typed cast turns a member that is not a class into null, so a script value stored under
    // the same name is not constructed by mistake. The holder filled here stays in scope until
    // Construct has returned.
    VNClass *pClass = KSystem::TypedCast<VNClass>(ClassLib::GetMemberObject(pContext, pOuter, pwszNested, held));
    return pClass != nullptr ? pClass->Construct(pContext, nullptr) : nullptr;
}

VNObject *ConstructMessage(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // GetConstructedThis is used in place of ThisMessage because no engine sprite is attached at
    // this point. The new sprite is made only when there is a native object to take it, so none is
    // left without a holder.
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszMessageSprite);
    if (pNative != nullptr)
        pNative->AttachObject(new KGLSpriteMessage());
    return nullptr;
}

// The style and the texts it points at are copied under the sprite lock:
// a setter on another thread replaces the texts.
VNObject *GetTextStyle(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLSpriteMessage *pSprite = ThisMessage(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    // Until the two assignments after the locked block, the text pointers in this record are the
    // sprite's own. They must not be read once the lock is released, as a setter may have replaced
    // the texts by then.
    KovaraGL::KGLTextStyle style;
    KSystem::KString strFace, strProhibition;
    {
        KGLX_HOLD_SPRITE_LOCK(pSprite);
        style = pSprite->GetMessageStyle().text.textStyle;
        // A null face or prohibition text is copied as an empty one, so the record built from the
        // copies has no null text pointers.
        strFace = style.font.face != nullptr ? style.font.face : L"";
        strProhibition = style.context.strProhibition != nullptr ? style.context.strProhibition : L"";
    }
    // The record is pointed at the local copies, which live to the end of the function and so
    // outlast the making of the script object. That work runs with the sprite lock already
    // released, so the painting thread does not wait for it.
    style.font.face = strFace.GetTerminatedText();
    style.context.strProhibition = strProhibition.GetTerminatedText();
    return OrRaise(pContext, VNTextSpriteClass::NewTextStyleObject(pContext, style),
                   L"TextSprite.TextStyle インスタンスの生成に失敗しました");
}

// A missing or null style changes nothing and raises nothing here. The style is read into a fresh
// record, not into a copy of the sprite's current one.
VNObject *SetTextStyle(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSpriteMessage *pSprite = ThisMessage(pContext, pThis);
    VNObject *pStyle = StyleArgument(ppArguments, nArguments);
    if (pSprite == nullptr || pStyle == nullptr)
        return nullptr;
    KovaraGL::KGLTextStyle style;
    // Holds the texts for the style that is read, so it has to stay in scope until ApplyTextStyle
    // has returned.
    VNTextSpriteClass::TextStyleTexts texts;
    VNTextSpriteClass::ReadTextStyleObject(pContext, pStyle, style, texts);
    pSprite->ApplyTextStyle(style);
    return nullptr;
}

// Works in the same two stages as GetTextStyle: the font and its face text are copied under the
// lock, then the script object is made and filled from the copies.
VNObject *GetRubyFontStyle(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLSpriteMessage *pSprite = ThisMessage(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    KovaraGL::KGLFontStyle font;
    KSystem::KString strFace;
    {
        KGLX_HOLD_SPRITE_LOCK(pSprite);
        font = pSprite->GetRubyFontStyle();
        strFace = font.face != nullptr ? font.face : L"";
    }
    // Replaces the sprite's face pointer with the local copy before the record is used outside the
    // lock.
    font.face = strFace.GetTerminatedText();
    VNObject *pResult = nullptr;
    {
        // A missing class gives the method's own text, not the look-up's.
        VNContext::QuietScope quiet(pContext);
        pResult = pContext->NewInstanceByName(L"FontStyle");
    }
    // A new object is filled only if there is one; a failure falls through to OrRaise. The quiet
    // scope has ended by then, so the exception raised there is not held back.
    if (pResult != nullptr)
        VNFontStyleClass::WriteFontStyle(pContext, pResult->Dereference(), font);
    return OrRaise(pContext, pResult, L"FontStyle インスタンスの生成に失敗しました");
}

// Members the object lacks give 0 and no face, not the current values.
VNObject *SetRubyFontStyle(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSpriteMessage *pSprite = ThisMessage(pContext, pThis);
    VNObject *pStyle = StyleArgument(ppArguments, nArguments);
    if (pSprite == nullptr || pStyle == nullptr)
        return nullptr;
    // The three fields are set by hand before reading because ReadFontStyle is relied on to fill
    // only what the object has. An object with just a size therefore gives that size, styles 0 and
    // a null face.
    KovaraGL::KGLFontStyle font;
    font.styles = 0;
    font.size = 0;
    font.face = nullptr;
    // Backs the face pointer in the record, so it must outlive the SetRubyFontStyle call.
    KSystem::KString strFace;
    VNFontStyleClass::ReadFontStyle(pContext, pStyle, font, strFace);
    pSprite->SetRubyFontStyle(font);
    return nullptr;
}

// The nested object is constructed first, which gives it its Vector2D members, and then filled.
// The order matters, because WriteVector fills vectors that are already there and makes none.
VNObject *GetViewActionStyle(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLSpriteMessage *pSprite = ThisMessage(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    VNObject *pResult = NewNestedObject(pContext, c_wszMessageSprite, L"ViewActionStyle");
    if (pResult != nullptr)
        VNMessageSpriteClass::WriteViewActionStyle(pContext, pResult->Dereference(), pSprite->GetViewActionStyle());
    return OrRaise(pContext, pResult, L"MessageSprite.ViewActionStyle インスタンスの生成に失敗しました");
}

// The record starts fresh and is not loaded from the sprite, so a member the script object lacks
// does not keep the sprite's present value. To change one field, a script gets the style, edits it
// and sets it again.
VNObject *SetViewActionStyle(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                             uint32_t nArguments)
{
    KGLSpriteMessage *pSprite = ThisMessage(pContext, pThis);
    VNObject *pStyle = StyleArgument(ppArguments, nArguments);
    if (pSprite == nullptr || pStyle == nullptr)
        return nullptr;
    ViewAction view;
    VNMessageSpriteClass::ReadViewActionStyle(pContext, pStyle, view);
    pSprite->SetViewActionStyle(view);
    return nullptr;
}

// The skin stays its owner's; the script object only refers to it.
VNObject *WrapSkin(VNContext *pContext, KovaraGL::KGLSkinManager *pSkin)
{
    // The cast fixes the base class whose pointer goes into the script object.
    return ClassLib::WrapObject(pContext, L"SkinManager", static_cast<KovaraGL::KGLObject *>(pSkin));
}

VNObject *GetAttachedSkin(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLSpriteMessage *pSprite = ThisMessage(pContext, pThis);
    return pSprite != nullptr ? WrapSkin(pContext, pSprite->GetAttachedSkin()) : nullptr;
}

VNObject *AttachSkin(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    // An argument that holds no skin manager reaches the sprite as null; the call is made all the
    // same, with no exception raised here.
    if (KGLSpriteMessage *pSprite = ThisMessage(pContext, pThis))
        pSprite->AttachSkin(KSystem::TypedCast<KovaraGL::KGLSkinManager>(
            VNContext::KArgList(ppArguments, nArguments).GetNativeObjectAt(0)));
    return nullptr;
}

VNObject *ClearMessage(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (KGLSpriteMessage *pSprite = ThisMessage(pContext, pThis))
        pSprite->ClearMessage();
    return nullptr;
}

VNObject *FlushMessage(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (KGLSpriteMessage *pSprite = ThisMessage(pContext, pThis))
        pSprite->FlushMessage();
    return nullptr;
}

VNObject *IsMessagePending(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLSpriteMessage *pSprite = ThisMessage(pContext, pThis);
    // Null stands for a missing sprite and is distinct from false, which says that a sprite exists
    // and nothing is pending.
    return pSprite != nullptr ? pContext->NewBoolean(pSprite->IsMessagePending()) : nullptr;
}

VNObject *SetMessageSpeedRatio(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                               uint32_t nArguments)
{
    if (KGLSpriteMessage *pSprite = ThisMessage(pContext, pThis))
    {
        // Here the lock is taken around the call itself, and the argument is converted while it is
        // held. A missing argument gives 0.
        KGLX_HOLD_SPRITE_LOCK(pSprite);
        pSprite->SetMessageSpeedRatio((uint32_t)VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0));
    }
    return nullptr;
}

// A lone text node: the text is laid out verbatim.
VNObject *AddMessageText(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSpriteMessage *pSprite = ThisMessage(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    KSystem::KString strText;
    // A missing argument becomes empty text, and the engine is still called with it.
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strText, 0, L"");
    pSprite->AddMessageText(strText.GetTerminatedText());
    return nullptr;
}

// The text read as marked-up message text.
VNObject *AddMessageXML(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSpriteMessage *pSprite = ThisMessage(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    KSystem::KString strText;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strText, 0, L"");
    // Differs from AddMessageText only in the engine call: a piece such as <b> is read as markup
    // here, whereas addMessageText lays out its three characters as they are.
    pSprite->AddMessage(strText.GetTerminatedText());
    return nullptr;
}

VNObject *GetNextMessagePoint(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLSpriteMessage *pSprite = ThisMessage(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    KovaraGL::KGLPoint point;
    {
        // Both coordinates are copied in one locked step, so x and y belong to the same moment
        // even while the UI thread moves the cursor. The Point is made after the lock is released.
        KGLX_HOLD_SPRITE_LOCK(pSprite);
        point = pSprite->GetCurrentContext().ptCursor;
    }
    VNObject *pResult = pContext->NewInstanceByName(L"Point");
    // The members are set on the object behind the reference, but the reference itself is
    // returned. If no Point can be made, the null result goes back without a text of its own.
    if (VNObject *pPoint = pResult != nullptr ? pResult->Dereference() : nullptr)
    {
        pPoint->SetIntegerMember(pContext, L"x", point.x);
        pPoint->SetIntegerMember(pContext, L"y", point.y);
    }
    return pResult;
}

// The Rect is written only when there is a rectangle.
VNObject *GetCircumscribedRect(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                               uint32_t nArguments)
{
    KGLSpriteMessage *pSprite = ThisMessage(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    // The script's Rect must offer at least 16 bytes, four values of 4 bytes each; otherwise the
    // pointer is null and the answer is false.
    void *pData = VNContext::KArgList(ppArguments, nArguments).GetTypedPointerAt(0, kRectBytes);
    // Right and bottom start below left and top, so the rectangle is empty until the engine fills
    // it.
    KovaraGL::KGLSpriteRect rect{0, 0, -1, -1};
    if (pData == nullptr || !pSprite->GetCircumscribedRect(&rect))
        return pContext->NewBoolean(false);
    const ClassLib::ScriptRect script =
        ClassLib::ScriptRectOf(KovaraGL::KGLRect(rect.left, rect.top, rect.right, rect.bottom));
    // The copy writes sizeof(script) bytes, while only kRectBytes were asked for above, so the two
    // sizes must stay equal. Copying bytes makes no demand on the alignment of the script's
    // buffer.
    std::memcpy(pData, &script, sizeof(script));
    return pContext->NewBoolean(true);
}

VNObject *GetMessageCharacterCount(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLSpriteMessage *pSprite = ThisMessage(pContext, pThis);
    return pSprite != nullptr ? pContext->NewInteger(pSprite->GetMessageCharacterCount(), VNInteger::kindInt64)
                              : nullptr;
}

// Set on the rows that only query the sprite; the constructor and the procedures that change it
// have 0.
constexpr uint32_t kConst = VNFunctionPrototype::flagConst;

// A row gives the script name, the result type, the parameter list and the function to call.
// Procedures have a null result type, and their functions return null. The functions read
// arguments by position, so a changed parameter list needs the matching index changed in the
// function.
const MemberRow s_aMessageMembers[] = {
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructMessage, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"getTextStyle", L"TextSprite.TextStyle", L"", &GetTextStyle, kConst, 0, 0, nullptr},
    {ClassLib::memberProcedure, L"setTextStyle", nullptr, L"TextSprite.TextStyle style", &SetTextStyle, 0, 0, 0,
     nullptr},
    {ClassLib::memberMethod, L"getRubyFontStyle", L"FontStyle", L"", &GetRubyFontStyle, kConst, 0, 0, nullptr},
    {ClassLib::memberProcedure, L"setRubyFontStyle", nullptr, L"FontStyle style", &SetRubyFontStyle, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"getViewActionStyle", L"MessageSprite.ViewActionStyle", L"", &GetViewActionStyle, kConst,
     0, 0, nullptr},
    {ClassLib::memberProcedure, L"setViewActionStyle", nullptr, L"MessageSprite.ViewActionStyle style",
     &SetViewActionStyle, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"getAttachedSkin", L"SkinManager", L"", &GetAttachedSkin, kConst, 0, 0, nullptr},
    {ClassLib::memberProcedure, L"attachSkin", nullptr, L"SkinManager skin", &AttachSkin, 0, 0, 0, nullptr},
    {ClassLib::memberProcedure, L"clearMessage", nullptr, L"", &ClearMessage, 0, 0, 0, nullptr},
    {ClassLib::memberProcedure, L"flushMessage", nullptr, L"", &FlushMessage, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"isMessagePending", L"boolean", L"", &IsMessagePending, kConst, 0, 0, nullptr},
    {ClassLib::memberProcedure, L"setMessageSpeedRatio", nullptr, L"int fxSpeedRatio", &SetMessageSpeedRatio, 0, 0, 0,
     nullptr},
    {ClassLib::memberProcedure, L"addMessageText", nullptr, L"String strText", &AddMessageText, 0, 0, 0, nullptr},
    {ClassLib::memberProcedure, L"addMessageXML", nullptr, L"String strXML", &AddMessageXML, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"getNextMessagePoint", L"Point", L"", &GetNextMessagePoint, kConst, 0, 0, nullptr},
    {ClassLib::memberMethod, L"getCircumscribedRect", L"boolean", L"Rect rectMsg", &GetCircumscribedRect, kConst, 0, 0,
     nullptr},
    {ClassLib::memberMethod, L"getMessageCharacterCount", L"int", L"", &GetMessageCharacterCount, kConst, 0, 0,
     nullptr},
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

// A vector member's x and y into the pair; each keeps its value when
// missing or inconvertible.
void ReadVector(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName, K2DFloatVector &vector)
{
    VNObjectHolder held;
    VNObject *pVector = ClassLib::GetMemberObject(pContext, pObject, pwszName, held);
    if (pVector == nullptr)
        return;
    // The two components are read independently. With a pair of (1, 1) and a script vector whose x
    // is 2 and whose y cannot be converted, the result is (2, 1).
    double r = 0;
    if (ClassLib::ReadNumberMember(pContext, pVector, L"x", &r))
        vector.x = (float)r;
    if (ClassLib::ReadNumberMember(pContext, pVector, L"y", &r))
        vector.y = (float)r;
}

// Fills the vector object the member already holds, so other script references to that object see
// the new values too. A missing vector is skipped and none is created.
void WriteVector(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName, const K2DFloatVector &vector)
{
    VNObjectHolder held;
    if (VNObject *pVector = ClassLib::GetMemberObject(pContext, pObject, pwszName, held))
    {
        pVector->SetNumberMember(pContext, L"x", (double)vector.x);
        pVector->SetNumberMember(pContext, L"y", (double)vector.y);
    }
}

} // namespace

VNMessageSpriteClass::ViewActionStyleClass::ViewActionStyleClass(VNClass *pMetaclass)
    : VNClass(pMetaclass, L"ViewActionStyle", 0)
{}

VNMessageSpriteClass::ViewActionStyleClass::~ViewActionStyleClass() {}

void VNMessageSpriteClass::ViewActionStyleClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeRecordTemplate(pContext, this, s_aViewActionFields);
}

VNMessageSpriteClass::VNMessageSpriteClass(VNClass *pMetaclass) : VNSpriteSubclass(pMetaclass, c_wszMessageSprite) {}

VNMessageSpriteClass::~VNMessageSpriteClass() {}

void VNMessageSpriteClass::DefineMembers(VNContext *pContext)
{
    // NewNestedObject later finds the nested class under this member name. It is created with the
    // machine's class of classes as its metaclass, not with the metaclass of MessageSprite.
    ClassLib::DefineNestedClass(pContext, this, L"ViewActionStyle",
                                new ViewActionStyleClass(pContext->GetClassAt(VNContext::classClass)));
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aMessageMembers);
}

bool VNMessageSpriteClass::IsNativeOfClass(NSLObject *pObject)
{
    // The same typed cast decides for every engine object offered: whatever is not a message
    // sprite gives null and is refused.
    return KSystem::TypedCast<KGLSpriteMessage>(pObject) != nullptr;
}

void VNMessageSpriteClass::WriteViewActionStyle(VNContext *pContext, VNObject *pObject, const ViewAction &view)
{
    if (pObject == nullptr)
        return;
    // The step through uint32_t keeps the sign bit from spreading: a time with all 32 bits set is
    // stored as 4294967295, not as -1.
    pObject->SetIntegerMember(pContext, L"msecPerChar", (int64_t)(uint32_t)view.msecPerChar);
    pObject->SetIntegerMember(pContext, L"msecFade", (int64_t)(uint32_t)view.msecFade);
    WriteVector(pContext, pObject, L"vMove", view.vMove);
    WriteVector(pContext, pObject, L"vZoom", view.vZoom);
    pObject->SetNumberMember(pContext, L"zRotation", (double)view.zRotation);
}

void VNMessageSpriteClass::ReadViewActionStyle(VNContext *pContext, VNObject *pObject, ViewAction &view)
{
    if (pObject == nullptr)
        return;
    // The caller's values act as defaults, so the record has to hold sensible ones before the
    // call. Times are read straight into their fields; the rotation goes through a double because
    // script numbers are read in that form and then narrowed to float.
    ClassLib::ReadField(pContext, pObject, L"msecPerChar", view.msecPerChar);
    ClassLib::ReadField(pContext, pObject, L"msecFade", view.msecFade);
    ReadVector(pContext, pObject, L"vMove", view.vMove);
    ReadVector(pContext, pObject, L"vZoom", view.vZoom);
    double r = 0;
    if (ClassLib::ReadNumberMember(pContext, pObject, L"zRotation", &r))
        view.zRotation = (float)r;
}

VNClass *MakeMessageSpriteClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    // A fresh class object is returned on each call, and its members are not there until
    // DefineMembers has run.
    return new VNMessageSpriteClass(pMetaclass);
}

} // namespace Velnor
