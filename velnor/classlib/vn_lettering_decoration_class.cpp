/*
 * Gives scripts a record of letter decoration and carries it to and from the engine's
 * KGLTextDecoration. One table, s_aWords, pairs each script member name with a field of the engine
 * record, and both conversions loop over it, so the two directions cannot drift apart. The shadow
 * offset is a nested Point and is handled apart from the table. The template has its own table of
 * names, which has to match s_aWords.
 */
#include "velnor/classlib/vn_lettering_decoration_class.h"

#include "common/kovaraglx/sprite/kglx_text_style.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/vn_context.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNLetteringDecorationClass, Velnor::VNClass)

namespace Velnor {

namespace {

using ClassLib::MemberRow;

// L##name pastes the wide prefix onto the quoted name, so "nFlags" becomes L"nFlags". The member
// starts at 0.
#define DECORATION_FIELD(name)                                                                                         \
    {                                                                                                                  \
        ClassLib::memberField, L##name, nullptr, nullptr, nullptr, 0, 0, 0, nullptr                                    \
    }

const MemberRow s_aDecorationFields[] = {
    DECORATION_FIELD("nFlags"),
    DECORATION_FIELD("rgbaBody"),
    DECORATION_FIELD("widthBorder"),
    DECORATION_FIELD("rgbaBorder"),
    DECORATION_FIELD("widthBorder2"),
    DECORATION_FIELD("rgbaBorder2"),
    DECORATION_FIELD("rgbaShadow"),
    {ClassLib::memberObjectField, L"ptShadow", nullptr, nullptr, nullptr, 0, 0, 0, L"Point"},
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

#undef DECORATION_FIELD

// Each flag is a single bit, so flags can be joined with or: flagShadow and flagBorder2 together
// are 1 | 4 = 5.
const MemberRow s_aDecorationConstants[] = {
    {ClassLib::memberInteger, L"flagShadow", nullptr, nullptr, nullptr, 0, 1, 0, nullptr},
    {ClassLib::memberInteger, L"flagBorder", nullptr, nullptr, nullptr, 0, 2, 0, nullptr},
    {ClassLib::memberInteger, L"flagBorder2", nullptr, nullptr, nullptr, 0, 4, 0, nullptr},
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

// The seven unsigned words of the record by member name.
struct Word
{
    const wchar_t *m_pwszName;
    // Exactly one of the two member pointers is set in each row, and it tells whether the engine
    // field is unsigned or signed. Both loops test m_pnUnsigned and use m_pnSigned when it is
    // null, so a row with neither would dereference a null member pointer.
    uint32_t KovaraGL::KGLTextDecoration::*m_pnUnsigned;
    int32_t KovaraGL::KGLTextDecoration::*m_pnSigned;
};

const Word s_aWords[] = {
    {L"nFlags", &KovaraGL::KGLTextDecoration::nFlags, nullptr},
    {L"rgbaBody", &KovaraGL::KGLTextDecoration::rgbaBody, nullptr},
    {L"widthBorder", nullptr, &KovaraGL::KGLTextDecoration::widthBorder},
    {L"rgbaBorder", &KovaraGL::KGLTextDecoration::rgbaBorder, nullptr},
    {L"widthBorder2", nullptr, &KovaraGL::KGLTextDecoration::widthBorder2},
    {L"rgbaBorder2", &KovaraGL::KGLTextDecoration::rgbaBorder2, nullptr},
    {L"rgbaShadow", &KovaraGL::KGLTextDecoration::rgbaShadow, nullptr},
};

} // namespace

VNLetteringDecorationClass::VNLetteringDecorationClass(VNClass *pMetaclass)
    : VNClass(pMetaclass, L"LetteringDecoration", 0)
{}

VNLetteringDecorationClass::~VNLetteringDecorationClass() {}

void VNLetteringDecorationClass::DefineMembers(VNContext *pContext)
{
    // The record template holds the per-object fields; the flag constants are then defined from a
    // table of their own.
    ClassLib::MakeRecordTemplate(pContext, this, s_aDecorationFields);
    ClassLib::DefineMemberRows(pContext, this, s_aDecorationConstants);
}

void VNLetteringDecorationClass::WriteLetteringDecoration(VNContext *pContext, VNObject *pObject,
                                                          const KovaraGL::KGLTextDecoration &decoration)
{
    if (pObject == nullptr)
        return;
    for (const Word &word : s_aWords)
    {
        // Going through uint32_t before widening to 64 bits keeps the top bit from becoming a
        // sign: a colour of 0xFF000000 reaches the script as 4278190080, not as a negative number.
        // Signed widths take the same path, so a width of -1 would be written as 4294967295.
        const uint32_t nWord =
            word.m_pnUnsigned != nullptr ? decoration.*word.m_pnUnsigned : (uint32_t)(decoration.*word.m_pnSigned);
        pObject->SetIntegerMember(pContext, word.m_pwszName, (int64_t)nWord);
    }
    VNObjectHolder held;
    VNObject *pShadow = ClassLib::GetMemberObject(pContext, pObject, L"ptShadow", held);
    if (pShadow != nullptr)
    {
        // The offsets are passed as they are, without the unsigned step used for the words, so a
        // shadow at x = -3 stays -3.
        pShadow->SetIntegerMember(pContext, L"x", decoration.ptShadow.x);
        pShadow->SetIntegerMember(pContext, L"y", decoration.ptShadow.y);
    }
}

void VNLetteringDecorationClass::ReadLetteringDecoration(VNContext *pContext, VNObject *pObject,
                                                         KovaraGL::KGLTextDecoration &decoration)
{
    if (pObject == nullptr)
        return;
    for (const Word &word : s_aWords)
    {
        // The branch is needed because the two member pointers have different types; ReadField
        // gets a reference to the engine field itself and writes straight into the record.
        if (word.m_pnUnsigned != nullptr)
            ClassLib::ReadField(pContext, pObject, word.m_pwszName, decoration.*word.m_pnUnsigned);
        else
            ClassLib::ReadField(pContext, pObject, word.m_pwszName, decoration.*word.m_pnSigned);
    }
    VNObjectHolder held;
    VNObject *pShadow = ClassLib::GetMemberObject(pContext, pObject, L"ptShadow", held);
    // Without a ptShadow object the record keeps both of its shadow offsets.
    if (pShadow != nullptr)
    {
        ClassLib::ReadField(pContext, pShadow, L"x", decoration.ptShadow.x);
        ClassLib::ReadField(pContext, pShadow, L"y", decoration.ptShadow.y);
    }
}

VNClass *MakeLetteringDecorationClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNLetteringDecorationClass(pMetaclass);
}

} // namespace Velnor
