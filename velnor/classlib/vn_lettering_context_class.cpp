/*
 * Gives scripts a record of lettering settings and carries its values to and from the engine's
 * KGLLetteringContext. DefineMembers fills the template from a default engine context, so script
 * objects start with the engine's own defaults. WriteLetteringContext copies an engine record into
 * a script object, and ReadLetteringContext goes the other way, leaving the record's value
 * wherever the object offers none. Members are found by name, so adding or renaming one means
 * changing the template, the writer and the reader together. The rectangle is converted on the
 * way, as the script holds a size and the engine inclusive edges.
 */
#include "velnor/classlib/vn_lettering_context_class.h"

#include "common/kovaraglx/sprite/kglx_text_style.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/vn_context.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNLetteringContextClass, Velnor::VNClass)

namespace Velnor {

namespace {

using ClassLib::MemberRow;

// Builds the row of an integer member. The initialiser is positional: nValue must stay in seventh
// place, where the row keeps its initial value.
MemberRow Field(const wchar_t *pwszName, int64_t nValue)
{
    return MemberRow{ClassLib::memberField, pwszName, nullptr, nullptr, nullptr, 0, nValue, 0, nullptr};
}

} // namespace

VNLetteringContextClass::VNLetteringContextClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"LetteringContext", 0) {}

VNLetteringContextClass::~VNLetteringContextClass() {}

void VNLetteringContextClass::DefineMembers(VNContext *pContext)
{
    // Left at its defaults on purpose: the initial values below are taken from the engine struct,
    // so they need no second copy here.
    const KovaraGL::KGLLetteringContext initial;
    // Built on each call because the values come from initial. The strProhibition row carries a
    // pointer taken from that record, so both must live until MakeRecordTemplate returns.
    const MemberRow aFields[] = {
        {ClassLib::memberObjectField, L"rectWritable", nullptr, nullptr, nullptr, 0, 0, 0, L"Rect"},
        Field(L"typeAlignment", initial.typeAlignment),
        Field(L"flagVertical", initial.flagVertical),
        Field(L"pitchChar", initial.pitchChar),
        Field(L"offsetChar", initial.offsetChar),
        Field(L"scalePitch", initial.scalePitch),
        Field(L"pitchTab", initial.pitchTab),
        Field(L"pitchLine", initial.pitchLine),
        Field(L"widthIndent", initial.widthIndent),
        Field(L"minHyphening", initial.minHyphening),
        Field(L"maxProhibition", initial.maxProhibition),
        {ClassLib::memberTextField, L"strProhibition", nullptr, nullptr, nullptr, 0, 0, 0, initial.strProhibition},
        {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    };
    ClassLib::MakeRecordTemplate(pContext, this, aFields);
}

void VNLetteringContextClass::WriteLetteringContext(VNContext *pContext, VNObject *pObject,
                                                    const KovaraGL::KGLLetteringContext &context)
{
    if (pObject == nullptr)
        return;
    VNObjectHolder held;
    // held has to stay in scope for as long as pRect is used. Without a rectWritable object the
    // rectangle is skipped and the other members are still written.
    VNObject *pRect = ClassLib::GetMemberObject(pContext, pObject, L"rectWritable", held);
    if (pRect != nullptr)
    {
        const ClassLib::ScriptRect rect = ClassLib::ScriptRectOf(context.rectWritable);
        pRect->SetIntegerMember(pContext, L"x", rect.x);
        pRect->SetIntegerMember(pContext, L"y", rect.y);
        pRect->SetIntegerMember(pContext, L"w", rect.w);
        pRect->SetIntegerMember(pContext, L"h", rect.h);
    }
    pObject->SetIntegerMember(pContext, L"typeAlignment", context.typeAlignment);
    pObject->SetIntegerMember(pContext, L"flagVertical", context.flagVertical);
    pObject->SetIntegerMember(pContext, L"pitchChar", context.pitchChar);
    pObject->SetIntegerMember(pContext, L"offsetChar", context.offsetChar);
    pObject->SetIntegerMember(pContext, L"scalePitch", context.scalePitch);
    pObject->SetIntegerMember(pContext, L"pitchTab", context.pitchTab);
    pObject->SetIntegerMember(pContext, L"pitchLine", context.pitchLine);
    pObject->SetIntegerMember(pContext, L"widthIndent", context.widthIndent);
    pObject->SetIntegerMember(pContext, L"minHyphening", context.minHyphening);
    pObject->SetIntegerMember(pContext, L"maxProhibition", context.maxProhibition);
    // The engine's pointer may be null; the script then gets an empty string.
    pObject->SetStringMember(pContext, L"strProhibition",
                             context.strProhibition != nullptr ? context.strProhibition : L"");
}

void VNLetteringContextClass::ReadLetteringContext(VNContext *pContext, VNObject *pObject,
                                                   KovaraGL::KGLLetteringContext &context,
                                                   KSystem::KString &strProhibition)
{
    if (pObject == nullptr)
        return;
    VNObjectHolder held;
    VNObject *pRect = ClassLib::GetMemberObject(pContext, pObject, L"rectWritable", held);
    if (pRect != nullptr)
    {
        KovaraGL::KGLRect &rect = context.rectWritable;
        // x and y go in first, because the fallback size is measured from the new left and top.
        // With left 0 and right 99 in the record and a script x of 10 but no w, w becomes 99 - 10
        // + 1 = 90 and right ends at 99 again.
        ClassLib::ReadField(pContext, pRect, L"x", rect.left);
        ClassLib::ReadField(pContext, pRect, L"y", rect.top);
        // A missing w or h is the width or height that keeps the edge.
        int32_t w = rect.right - rect.left + 1;
        int32_t h = rect.bottom - rect.top + 1;
        ClassLib::ReadField(pContext, pRect, L"w", w);
        ClassLib::ReadField(pContext, pRect, L"h", h);
        // Edges are inclusive, hence the - 1: left 10 with w 50 gives right 59. A w of 0 gives
        // right = left - 1.
        rect.right = rect.left + w - 1;
        rect.bottom = rect.top + h - 1;
    }
    ClassLib::ReadField(pContext, pObject, L"typeAlignment", context.typeAlignment);
    ClassLib::ReadField(pContext, pObject, L"flagVertical", context.flagVertical);
    ClassLib::ReadField(pContext, pObject, L"pitchChar", context.pitchChar);
    ClassLib::ReadField(pContext, pObject, L"offsetChar", context.offsetChar);
    ClassLib::ReadField(pContext, pObject, L"scalePitch", context.scalePitch);
    ClassLib::ReadField(pContext, pObject, L"pitchTab", context.pitchTab);
    ClassLib::ReadField(pContext, pObject, L"pitchLine", context.pitchLine);
    ClassLib::ReadField(pContext, pObject, L"widthIndent", context.widthIndent);
    ClassLib::ReadField(pContext, pObject, L"minHyphening", context.minHyphening);
    ClassLib::ReadField(pContext, pObject, L"maxProhibition", context.maxProhibition);
    // The record only borrows this text, so the caller must keep strProhibition alive and
    // unchanged while it uses the record. When no text is read, the record keeps its old pointer.
    if (ClassLib::ReadTextMember(pContext, pObject, L"strProhibition", strProhibition))
        context.strProhibition = strProhibition.GetTerminatedText();
}

VNClass *MakeLetteringContextClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNLetteringContextClass(pMetaclass);
}

} // namespace Velnor
