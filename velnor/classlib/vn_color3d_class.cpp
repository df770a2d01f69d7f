/*
 * Gives scripts a value of two 32-bit words, a multiplier and an addend, kept as eight raw bytes
 * inside the script object. Each native first has the shared structure helpers check this and hand
 * back its bytes, and stops with null if they have raised an error. The constructor and set build
 * both words from integer arguments, while copy takes them over from another value. The two blend
 * forms work on a local copy, so this stays as it was and the result is a new value.
 */
#include "velnor/classlib/vn_color3d_class.h"

#include "threed/math/k3d_color.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/classlib/vn_structure_classes.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"

#include <cstring>

namespace Velnor {

namespace {

using ClassLib::Member;
using ClassLib::MemberRow;
using ClassLib::MembersEnd;
using Field = VNFieldStructureClass::Field;

constexpr uint32_t kConst = ClassLib::kConstMethod;
const wchar_t c_wszClass[] = L"Color3D";

// Gives both the bytes in place, for natives that write back, and a copy in color, for those that
// only compute. On false the error is already raised and color holds nothing read from this.
bool ReadThis(VNContext *pContext, VNObject *pThis, uint8_t *&pData, Color3D &color)
{
    pData = ClassLib::GetThisStructure(pContext, pThis, c_wszClass, 8);
    if (pData == nullptr)
        return false;
    std::memcpy(&color, pData, 8);
    return true;
}

// The two words from the arguments, the alpha bytes cleared.
void SetFromArguments(uint8_t *pData, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    // The mask keeps the low 24 bits of each argument, so 0xFF123456 is stored as 0x123456.
    const Color3D color((uint32_t)args.GetIntegerAt(0, 0) & 0xFFFFFF, (uint32_t)args.GetIntegerAt(1, 0) & 0xFFFFFF);
    std::memcpy(pData, &color, 8);
}

VNObject *Construct(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    uint8_t *pData = ClassLib::ConstructStructure(pContext, pThis, c_wszClass);
    // ConstructStructure has to run first, since it gives this the buffer written here. On null it
    // has raised and there is nothing to fill.
    if (pData != nullptr)
        SetFromArguments(pData, ppArguments, nArguments);
    return nullptr;
}

VNObject *Set(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    uint8_t *pData = nullptr;
    Color3D color;
    if (!ReadThis(pContext, pThis, pData, color))
        return nullptr;
    SetFromArguments(pData, ppArguments, nArguments);
    return ClassLib::ReturnThis(pThis);
}

VNObject *Copy(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    uint8_t *pData = nullptr;
    Color3D color;
    if (!ReadThis(pContext, pThis, pData, color))
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    const uint8_t *pSource = ClassLib::GetStructureArgument(pContext, args, 0, 8, c_wszClass, L"copy");
    if (pSource == nullptr)
        return nullptr;
    // The argument may be this itself, as in c.copy(c), and memmove allows source and target to
    // overlap where memcpy does not. The words go over as they are, without the 24-bit mask that
    // set applies.
    std::memmove(pData, pSource, 8);
    return ClassLib::ReturnThis(pThis);
}

VNObject *BlendTransform(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    uint8_t *pData = nullptr;
    Color3D color, inner;
    if (!ReadThis(pContext, pThis, pData, color))
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    const uint8_t *pInner = ClassLib::GetStructureArgument(pContext, args, 0, 8, c_wszClass, L"blend");
    if (pInner == nullptr)
        return nullptr;
    std::memcpy(&inner, pInner, 8);
    // Combine changes only the local color. The bytes of this are not written, which is what lets
    // the table mark the method kConst.
    color.Combine(inner);
    return ClassLib::NewStructureValue(pContext, c_wszClass, &color, 8);
}

VNObject *BlendColor(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    uint8_t *pData = nullptr;
    Color3D color;
    if (!ReadThis(pContext, pThis, pData, color))
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    // The cast keeps the low 32 bits of the script integer, so -1 reaches Apply as 0xFFFFFFFF.
    return pContext->NewInteger((int64_t)color.Apply((uint32_t)args.GetIntegerAt(0, 0)), VNInteger::kindInt64);
}

const Field s_aFields[] = {{L"rgbMul", VNContext::classInt, 0, true, (double)0xFFFFFF},
                           {L"rgbAdd", VNContext::classInt, 0, true, 0},
                           {nullptr, 0, 0, false, 0}};

// The two blend rows share a name and differ in their parameter text, Color3D or int; each needs
// its own native because the results differ in type as well.
const MemberRow s_aMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"int rgbMul, int rgbAdd", &Construct, 0),
    Member(ClassLib::memberMethod, L"set", L"Color3D", L"int rgbMul, int rgbAdd", &Set, 0),
    Member(ClassLib::memberMethod, L"copy", L"Color3D", L"Color3D color", &Copy, 0),
    Member(ClassLib::memberMethod, L"blend", L"Color3D", L"Color3D color", &BlendTransform, kConst),
    Member(ClassLib::memberMethod, L"blend", L"int", L"int color", &BlendColor, kConst),
    MembersEnd()};

} // namespace

VNClass *MakeColor3DClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNFieldStructureClass(pMetaclass, c_wszClass, s_aFields, s_aMembers);
}

} // namespace Velnor
