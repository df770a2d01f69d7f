/*
 * Gives scripts a TextSprite class backed by KGLSpriteText and carries text styles between script
 * records and the engine's KGLTextStyle. Reading a style builds a new TextSprite.TextStyle object
 * and fills it member by member; setting one reads such an object into a local style and hands
 * that to the sprite. Font, lettering context and decoration are passed on to their own classes,
 * so this code converts just boxAlign itself. The record's member names are the link between the
 * field table, the writer and the reader, and have to match in all three.
 */
#include "velnor/classlib/vn_text_sprite_class.h"

#include "common/kovaraglx/sprite/kglx_sprite_text.h"
#include "velnor/classlib/vn_font_style_class.h"
#include "velnor/classlib/vn_lettering_context_class.h"
#include "velnor/classlib/vn_lettering_decoration_class.h"
#include "velnor/vn_context.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNTextSpriteClass, Velnor::VNSpriteSubclass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNTextSpriteClass::TextStyleClass, Velnor::VNClass)

namespace Velnor {

using KovaraGL::KGLSpriteText;
using KovaraGL::KGLTextStyle;

namespace {

using ClassLib::MemberRow;

const wchar_t c_wszTextSprite[] = L"TextSprite";

// The last column names the class of the object the template holds for that field.
// WriteTextStyleObject and ReadTextStyleObject look these fields up by the same strings, so a
// renamed row needs the same change there. The memberEnd row closes the table, and new rows belong
// above it.
const MemberRow s_aTextStyleFields[] = {
    {ClassLib::memberField, L"boxAlign", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {ClassLib::memberObjectField, L"font", nullptr, nullptr, nullptr, 0, 0, 0, L"FontStyle"},
    {ClassLib::memberObjectField, L"context", nullptr, nullptr, nullptr, 0, 0, 0, L"LetteringContext"},
    {ClassLib::memberObjectField, L"decoration", nullptr, nullptr, nullptr, 0, 0, 0, L"LetteringDecoration"},
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

KGLSpriteText *ThisText(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<KGLSpriteText>(pContext, pThis, c_wszTextSprite);
}

VNObject *ConstructText(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszTextSprite);
    // The sprite is allocated inside the test, so when there is no object to attach it to, nothing
    // is created that would need freeing.
    if (pNative != nullptr)
        pNative->AttachObject(new KGLSpriteText());
    return nullptr;
}

VNObject *GetTextStyle(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLSpriteText *pSprite = ThisText(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    // The script gets a newly built object on each call, so changing its boxAlign does not touch
    // the sprite until the object goes back through setTextStyle.
    VNObject *pStyle = VNTextSpriteClass::NewTextStyleObject(pContext, pSprite->GetTextStyle());
    // An exception already pending is kept, since it tells more about the cause than this general
    // message.
    if (pStyle == nullptr && !pContext->HasException())
        pContext->ThrowException(L"TextSprite.TextStyle インスタンスの生成に失敗しました");
    return pStyle;
}

// The engine copies the style and its texts under the sprite lock and lays
// the text out again.
VNObject *SetTextStyle(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSpriteText *pSprite = ThisText(pContext, pThis);
    VNObject *pStyle = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    if (pSprite == nullptr || pStyle == nullptr)
        return nullptr;
    // Starts from a freshly constructed style, not from the sprite's present one. A member the
    // script object lacks therefore falls back to the constructed value and does not keep what the
    // sprite had.
    KGLTextStyle style;
    VNTextSpriteClass::TextStyleTexts texts;
    // After this call style points into texts for the face and prohibition strings, so texts has
    // to stay in scope until SetTextStyle has returned.
    VNTextSpriteClass::ReadTextStyleObject(pContext, pStyle, style, texts);
    pSprite->SetTextStyle(style);
    return nullptr;
}

// L## pastes the prefix onto the token, so name has to be a string literal: "alignBoxLeft" becomes
// L"alignBoxLeft".
#define TEXT_CONSTANT(name, value)                                                                                     \
    {                                                                                                                  \
        ClassLib::memberInteger, L##name, nullptr, nullptr, nullptr, 0, (value), 0, nullptr                            \
    }

// The low four bits hold the horizontal choice and the next four the vertical one, so one of each
// can be combined. alignBoxCenter with alignBoxBottom is 2 | 0x10 = 0x12, from which the masks
// give back 2 and 0x10. Left and top are both 0, which makes a boxAlign of 0 mean the top left.
const MemberRow s_aTextConstants[] = {
    TEXT_CONSTANT("alignBoxLeft", 0),
    TEXT_CONSTANT("alignBoxRight", 1),
    TEXT_CONSTANT("alignBoxCenter", 2),
    TEXT_CONSTANT("alignBoxTop", 0),
    TEXT_CONSTANT("alignBoxBottom", 0x10),
    TEXT_CONSTANT("alignBoxVCenter", 0x20),
    TEXT_CONSTANT("alignBoxHorzMask", 0xF),
    TEXT_CONSTANT("alignBoxVertMask", 0xF0),
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

#undef TEXT_CONSTANT

const MemberRow s_aTextMembers[] = {
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructText, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"getTextStyle", L"TextSprite.TextStyle", L"", &GetTextStyle,
     VNFunctionPrototype::flagConst, 0, 0, nullptr},
    {ClassLib::memberProcedure, L"setTextStyle", nullptr, L"TextSprite.TextStyle style", &SetTextStyle, 0, 0, 0,
     nullptr},
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

} // namespace

VNTextSpriteClass::TextStyleClass::TextStyleClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"TextStyle", 0) {}

VNTextSpriteClass::TextStyleClass::~TextStyleClass() {}

void VNTextSpriteClass::TextStyleClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeRecordTemplate(pContext, this, s_aTextStyleFields);
}

VNTextSpriteClass::VNTextSpriteClass(VNClass *pMetaclass) : VNSpriteSubclass(pMetaclass, c_wszTextSprite) {}

VNTextSpriteClass::~VNTextSpriteClass() {}

void VNTextSpriteClass::DefineMembers(VNContext *pContext)
{
    // The nested class is in place before s_aTextMembers is defined, whose signatures name
    // TextSprite.TextStyle.
    ClassLib::DefineNestedClass(pContext, this, L"TextStyle",
                                new TextStyleClass(pContext->GetClassAt(VNContext::classClass)));
    ClassLib::DefineMemberRows(pContext, this, s_aTextConstants);
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aTextMembers);
}

bool VNTextSpriteClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<KGLSpriteText>(pObject) != nullptr;
}

VNObject *VNTextSpriteClass::NewTextStyleObject(VNContext *pContext, const KGLTextStyle &style)
{
    // Each lookup step passes null on to the next, so a missing class ends in a null result here;
    // GetTextStyle turns that into an exception.
    VNClass *pOuter = pContext != nullptr ? pContext->FindClass(c_wszTextSprite) : nullptr;
    VNObjectHolder held;
    VNClass *pClass = KSystem::TypedCast<VNClass>(ClassLib::GetMemberObject(pContext, pOuter, L"TextStyle", held));
    VNObject *pStyle = pClass != nullptr ? pClass->Construct(pContext, nullptr) : nullptr;
    // The members are written to the object behind the reference, while the caller receives what
    // Construct returned.
    if (pStyle != nullptr)
        WriteTextStyleObject(pContext, pStyle->Dereference(), style);
    return pStyle;
}

void VNTextSpriteClass::WriteTextStyleObject(VNContext *pContext, VNObject *pObject, const KGLTextStyle &style)
{
    if (pObject == nullptr)
        return;
    pObject->SetIntegerMember(pContext, L"boxAlign", (int64_t)style.boxAlign);
    VNObjectHolder held;
    // A member that yields no object is passed over, and the remaining ones are still written.
    if (VNObject *pFont = ClassLib::GetMemberObject(pContext, pObject, L"font", held))
        VNFontStyleClass::WriteFontStyle(pContext, pFont, style.font);
    if (VNObject *pLettering = ClassLib::GetMemberObject(pContext, pObject, L"context", held))
        VNLetteringContextClass::WriteLetteringContext(pContext, pLettering, style.context);
    if (VNObject *pDecoration = ClassLib::GetMemberObject(pContext, pObject, L"decoration", held))
        VNLetteringDecorationClass::WriteLetteringDecoration(pContext, pDecoration, style.decoration);
}

void VNTextSpriteClass::ReadTextStyleObject(VNContext *pContext, VNObject *pObject, KGLTextStyle &style,
                                            TextStyleTexts &texts)
{
    if (pObject == nullptr)
        return;
    // The style is both input and output: its values on entry stand wherever the object has
    // nothing to offer.
    ClassLib::ReadField(pContext, pObject, L"boxAlign", style.boxAlign);
    VNObjectHolder held;
    if (VNObject *pFont = ClassLib::GetMemberObject(pContext, pObject, L"font", held))
        VNFontStyleClass::ReadFontStyle(pContext, pFont, style.font, texts.m_strFace);
    if (VNObject *pLettering = ClassLib::GetMemberObject(pContext, pObject, L"context", held))
        VNLetteringContextClass::ReadLetteringContext(pContext, pLettering, style.context, texts.m_strProhibition);
    if (VNObject *pDecoration = ClassLib::GetMemberObject(pContext, pObject, L"decoration", held))
        VNLetteringDecorationClass::ReadLetteringDecoration(pContext, pDecoration, style.decoration);
}

VNClass *MakeTextSpriteClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNTextSpriteClass(pMetaclass);
}

} // namespace Velnor
