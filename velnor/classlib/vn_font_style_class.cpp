/*
 * Defines a script record for a font's styles, size and face name, and carries it to and from the
 * engine's KGLFontStyle. The record has no engine object behind it: its data are ordinary members,
 * written and read by name. The member names in the field table and in the two conversion
 * functions must therefore stay the same.
 */
#include "velnor/classlib/vn_font_style_class.h"

#include "common/kovaragl/kgl_font.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/vn_context.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNFontStyleClass, Velnor::VNClass)

namespace Velnor {

namespace {

using ClassLib::MemberRow;

const MemberRow s_aFontStyleFields[] = {
    {ClassLib::memberField, L"nStyles", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {ClassLib::memberField, L"nSize", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {ClassLib::memberTextField, L"strFace", nullptr, nullptr, nullptr, 0, 0, 0, L""},
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

// The three style values occupy separate bits, so they can be joined in one integer: italic, bold
// and no smoothing together give 0x10003.
const MemberRow s_aFontStyleConstants[] = {
    {ClassLib::memberInteger, L"styleItalic", nullptr, nullptr, nullptr, 0, 1, 0, nullptr},
    {ClassLib::memberInteger, L"styleBold", nullptr, nullptr, nullptr, 0, 2, 0, nullptr},
    {ClassLib::memberInteger, L"styleNoSmooth", nullptr, nullptr, nullptr, 0, 0x10000, 0, nullptr},
    {ClassLib::memberString, L"StandardFont", nullptr, nullptr, nullptr, 0, 0, 0, L"Default"},
    {ClassLib::memberString, L"FixedPitchFont", nullptr, nullptr, nullptr, 0, 0, 0, L"FixedDefault"},
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

} // namespace

VNFontStyleClass::VNFontStyleClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"FontStyle", 0) {}

VNFontStyleClass::~VNFontStyleClass() {}

void VNFontStyleClass::DefineMembers(VNContext *pContext)
{
    // The fields go into the template as instance members, while the constants in the next call
    // are declared on the class itself.
    ClassLib::MakeRecordTemplate(pContext, this, s_aFontStyleFields);
    ClassLib::DefineMemberRows(pContext, this, s_aFontStyleConstants);
}

void VNFontStyleClass::WriteFontStyle(VNContext *pContext, VNObject *pObject, const KovaraGL::KGLFontStyle &style)
{
    if (pObject == nullptr)
        return;
    pObject->SetIntegerMember(pContext, L"nStyles", (int64_t)style.styles);
    // Going through uint32_t stores the bit pattern unsigned: a size of -12 becomes 4294967284.
    // ReadField keeps the low 32 bits, so a signed field gets -12 back.
    pObject->SetIntegerMember(pContext, L"nSize", (int64_t)(uint32_t)style.size);
    // A null face is stored as an empty text, so the record does not keep the difference between
    // the two.
    pObject->SetStringMember(pContext, L"strFace", style.face != nullptr ? style.face : L"");
}

// Members that are missing or do not convert leave their fields in style alone, as does a null
// object, so the caller should fill style with defaults beforehand.
void VNFontStyleClass::ReadFontStyle(VNContext *pContext, VNObject *pObject, KovaraGL::KGLFontStyle &style,
                                     KSystem::KString &strFace)
{
    if (pObject == nullptr)
        return;
    ClassLib::ReadField(pContext, pObject, L"nStyles", style.styles);
    ClassLib::ReadField(pContext, pObject, L"nSize", style.size);
    if (ClassLib::ReadTextMember(pContext, pObject, L"strFace", strFace))
        style.face = strFace.GetTerminatedText();
}

VNClass *MakeFontStyleClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNFontStyleClass(pMetaclass);
}

} // namespace Velnor
