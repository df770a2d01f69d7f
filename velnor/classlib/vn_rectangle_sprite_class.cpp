/*
 * Lets scripts create a filled-rectangle sprite and read or change its size and colour. The
 * constructor attaches a new KGLSpriteRectangle to the script object, and the methods fetch it
 * back through ThisRectangle, ending with null when there is none. A style passes between script
 * and engine as three 32-bit words in the nested RectStyle structure: width, height, colour.
 * DefineMembers registers that structure, the template and the member rows.
 */
#include "velnor/classlib/vn_rectangle_sprite_class.h"

#include "common/kovaraglx/sprite/kglx_sprite_rectangle.h"
#include "velnor/classlib/vn_structure_classes.h"
#include "velnor/vn_context.h"

#include <cstring>

// Pairs with NSL_DECLARE_RUNTIME_CLASS in the header; the base named here has to be the C++ base
// class.
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNRectangleSpriteClass, Velnor::VNSpriteSubclass)

namespace Velnor {

using KovaraGL::KGLSpriteRectangle;

namespace {

using ClassLib::MemberRow;

const wchar_t c_wszRectangleSprite[] = L"RectangleSprite";

// Width, height and colour: the bytes a RectStyle must offer.
constexpr uint32_t kRectStyleBytes = 12;

// The embedded Size supplies the first two words and color the third, which makes the 12 bytes of
// kRectStyleBytes. GetRectStyle and SetRectStyle copy by position, so a new order here must be
// matched in both.
const VNFieldStructureClass::Field s_aRectStyleFields[] = {
    {L"size", 0, 0, false, 0, L"Size"}, {L"color", VNContext::classInt}, {nullptr, 0}};
const MemberRow s_aNoMembers[] = {{ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr}};

KGLSpriteRectangle *ThisRectangle(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<KGLSpriteRectangle>(pContext, pThis, c_wszRectangleSprite);
}

VNObject *ConstructRectangle(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszRectangleSprite);
    // The sprite is created after this test, so none is allocated without a native object to take
    // it.
    if (pNative != nullptr)
        pNative->AttachObject(new KGLSpriteRectangle());
    return nullptr;
}

// The style is read without the sprite lock, as the engine keeps it.
VNObject *GetRectStyle(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLSpriteRectangle *pSprite = ThisRectangle(pContext, pThis);
    if (pSprite == nullptr)
        return nullptr;
    VNObject *pStyle = pContext->NewStructure(L"RectangleSprite.RectStyle", 1);
    // The new structure is wrapped in a one-element argument list so that GetTypedPointerAt can
    // confirm its 12 bytes before they are written.
    VNObject *apStyle[] = {pStyle};
    if (void *pData = VNContext::KArgList(apStyle, 1).GetTypedPointerAt(0, kRectStyleBytes))
    {
        const KGLSpriteRectangle::RectStyle &style = pSprite->GetRectStyle();
        const int32_t aWords[3] = {style.width, style.height, (int32_t)style.color};
        std::memcpy(pData, aWords, sizeof(aWords));
    }
    return pStyle;
}

VNObject *SetRectStyle(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSpriteRectangle *pSprite = ThisRectangle(pContext, pThis);
    const void *pData = VNContext::KArgList(ppArguments, nArguments).GetTypedPointerAt(0, kRectStyleBytes);
    // A missing or too short style leaves the sprite as it was.
    if (pSprite == nullptr || pData == nullptr)
        return nullptr;
    int32_t aWords[3];
    std::memcpy(aWords, pData, sizeof(aWords));
    // The colour keeps its bits on the way through int32_t: 0xFF336699 is held as -13408615, and
    // the cast back to uint32_t gives 0xFF336699 again.
    pSprite->SetRectStyle(KGLSpriteRectangle::RectStyle{aWords[0], aWords[1], (uint32_t)aWords[2]});
    return nullptr;
}

VNObject *SetRectangleSize(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    // Missing arguments read as 0, and the numbers are passed on without a range check here.
    if (KGLSpriteRectangle *pSprite = ThisRectangle(pContext, pThis))
        pSprite->SetRectangleSize(args.GetIntegerAt(0, 0), args.GetIntegerAt(1, 0));
    return nullptr;
}

VNObject *SetRectangleColor(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    if (KGLSpriteRectangle *pSprite = ThisRectangle(pContext, pThis))
        pSprite->SetRectangleColor((uint32_t)args.GetIntegerAt(0, 0));
    return nullptr;
}

const MemberRow s_aRectangleMembers[] = {
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructRectangle, 0, 0, 0, nullptr},
    {ClassLib::memberMethod, L"getRectStyle", L"RectangleSprite.RectStyle", L"", &GetRectStyle, 0, 0, 0, nullptr},
    {ClassLib::memberProcedure, L"setRectStyle", nullptr, L"RectangleSprite.RectStyle style", &SetRectStyle, 0, 0, 0,
     nullptr},
    {ClassLib::memberProcedure, L"setRectangleSize", nullptr, L"int w, int h", &SetRectangleSize, 0, 0, 0, nullptr},
    {ClassLib::memberProcedure, L"setRectangleColor", nullptr, L"int color", &SetRectangleColor, 0, 0, 0, nullptr},
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

} // namespace

VNRectangleSpriteClass::VNRectangleSpriteClass(VNClass *pMetaclass) : VNSpriteSubclass(pMetaclass, c_wszRectangleSprite)
{}

VNRectangleSpriteClass::~VNRectangleSpriteClass() {}

void VNRectangleSpriteClass::DefineMembers(VNContext *pContext)
{
    // The member rows name RectangleSprite.RectStyle as a result and a parameter type, so the
    // nested class is registered before them.
    ClassLib::DefineNestedClass(pContext, this, L"RectStyle",
                                new VNFieldStructureClass(pContext->GetClassAt(VNContext::classClass), L"RectStyle",
                                                          s_aRectStyleFields, s_aNoMembers));
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aRectangleMembers);
}

// Goes by the type of the engine object and not by how it came about, so a sprite that no script
// constructed is accepted as well.
bool VNRectangleSpriteClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<KGLSpriteRectangle>(pObject) != nullptr;
}

VNClass *MakeRectangleSpriteClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNRectangleSpriteClass(pMetaclass);
}

} // namespace Velnor
