/*
 * Gives scripts a four-byte colour structure whose natives work on the bytes in place. Apart from
 * the constructor, the natives fetch the bytes and their combined 32-bit word through ReadThis and
 * give up when it fails. Those that change the colour write the bytes and return this, so that
 * calls can be chained; the others return a new integer and leave the colour as it was. The field
 * and member tables at the end tie these functions to script names, and the factory hands both
 * tables to the generic structure class.
 */
#include "velnor/classlib/vn_rgb_color_class.h"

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
const wchar_t c_wszClass[] = L"RGBColor";

// The colour word of this (blue in the lowest byte), or false after raising.
bool ReadThis(VNContext *pContext, VNObject *pThis, uint8_t *&pData, uint32_t &nWord)
{
    // The 4 is the size of the four byte fields in s_aFields; WriteWord and Copy count on the same
    // size.
    pData = ClassLib::GetThisStructure(pContext, pThis, c_wszClass, 4);
    if (pData == nullptr)
        return false;
    // Built by shifts, so the word does not depend on the machine's byte order: bytes 30 20 10 FF
    // (hex) give 0xFF102030.
    nWord = (uint32_t)pData[0] | (uint32_t)pData[1] << 8 | (uint32_t)pData[2] << 16 | (uint32_t)pData[3] << 24;
    return true;
}

// The inverse of the assembly in ReadThis: byte i takes bits 8i to 8i+7, so a word read and
// written back leaves the structure unchanged.
void WriteWord(uint8_t *pData, uint32_t nWord)
{
    for (int i = 0; i < 4; i++)
        pData[i] = (uint8_t)(nWord >> (8 * i));
}

VNObject *NewWord(VNContext *pContext, uint32_t nWord)
{
    // Widening from the unsigned word keeps the result positive when alpha is 0x80 or more:
    // 0xFF000000 becomes 4278190080, not -16777216.
    return pContext->NewInteger((int64_t)nWord, VNInteger::kindInt64);
}

VNObject *Construct(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    uint8_t *pData = ClassLib::ConstructStructure(pContext, pThis, c_wszClass);
    if (pData == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    // Arguments red, green, blue, alpha; bytes blue, green, red, alpha.
    pData[2] = (uint8_t)args.GetIntegerAt(0, 0);
    // The casts keep the low eight bits and do not clamp: 300 is stored as 44, and -1 as 255.
    pData[1] = (uint8_t)args.GetIntegerAt(1, 0);
    pData[0] = (uint8_t)args.GetIntegerAt(2, 0);
    pData[3] = (uint8_t)args.GetIntegerAt(3, 0);
    return nullptr;
}

VNObject *GetInt(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    uint8_t *pData = nullptr;
    uint32_t nWord = 0;
    return ReadThis(pContext, pThis, pData, nWord) ? NewWord(pContext, nWord) : nullptr;
}

// Shift is the lowest bit of the channel in the word, so the result lies between 0 and 255. The
// member table picks 16, 8, 0 and 24 for red, green, blue and alpha.
template <int Shift> VNObject *GetChannel(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    uint8_t *pData = nullptr;
    uint32_t nWord = 0;
    return ReadThis(pContext, pThis, pData, nWord) ? NewWord(pContext, (nWord >> Shift) & 0xFF) : nullptr;
}

VNObject *SetInt(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    uint8_t *pData = nullptr;
    uint32_t nWord = 0;
    if (!ReadThis(pContext, pThis, pData, nWord))
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    // The cast keeps the bit pattern, so a negative integer works as a colour too: -16777216
    // writes 0xFF000000.
    WriteWord(pData, (uint32_t)args.GetIntegerAt(0, 0));
    return ClassLib::ReturnThis(pThis);
}

VNObject *Copy(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    uint8_t *pData = nullptr;
    uint32_t nWord = 0;
    if (!ReadThis(pContext, pThis, pData, nWord))
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    const uint8_t *pSource = ClassLib::GetStructureArgument(pContext, args, 0, 4, c_wszClass, L"copy");
    if (pSource == nullptr)
        return nullptr;
    // Source and target may be the same bytes when a colour is copied onto itself, which memmove
    // allows and memcpy does not.
    std::memmove(pData, pSource, 4);
    return ClassLib::ReturnThis(pThis);
}

VNObject *Mul(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    uint8_t *pData = nullptr;
    uint32_t nWord = 0;
    if (!ReadThis(pContext, pThis, pData, nWord))
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    int32_t a = args.GetIntegerAt(0, 0);
    // The factor is in 256ths. Anything above 255 becomes 256, which leaves the channels exactly
    // as they are, and a negative factor becomes 0, which clears all four, alpha included. With
    // 128, a channel of 200 becomes 200 * 128 >> 8 = 100.
    a = a < 0 ? 0 : a > 255 ? 256 : a;
    for (int i = 0; i < 4; i++)
        pData[i] = (uint8_t)(((uint32_t)pData[i] * (uint32_t)a) >> 8);
    return ClassLib::ReturnThis(pThis);
}

VNObject *BlendTo(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    uint8_t *pData = nullptr;
    uint32_t nWord = 0;
    if (!ReadThis(pContext, pThis, pData, nWord))
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    const uint32_t b = (uint32_t)args.GetIntegerAt(0, 0);
    uint32_t nOut = 0;
    // Multiplies channel by channel: the argument's byte is scaled by this colour's byte plus one,
    // in 256ths. An own byte of 255 passes the argument's byte unchanged, 0 gives 0, and 127 turns
    // 200 into 100. The largest product, 255 * 256 >> 8, is 255, so no channel spills into the
    // next.
    for (int shift = 0; shift < 32; shift += 8)
        nOut |= ((((b >> shift) & 0xFF) * (((nWord >> shift) & 0xFF) + 1)) >> 8) << shift;
    return NewWord(pContext, nOut);
}

// The order of the rows is the byte order that Construct and ReadThis index by number; moving a
// row would swap channels. The row with the null name ends the list.
const Field s_aFields[] = {{L"blue", VNContext::classByte, 0, true, 0},
                           {L"green", VNContext::classByte, 0, true, 0},
                           {L"red", VNContext::classByte, 0, true, 0},
                           {L"alpha", VNContext::classByte, 0, true, 0},
                           {nullptr, 0, 0, false, 0}};

// kConst marks the methods that leave the colour unchanged; setInt, copy and mul write to it and
// go without.
const MemberRow s_aMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"int red, int green, int blue, int alpha", &Construct, 0),
    Member(ClassLib::memberMethod, L"getInt", L"int", L"", &GetInt, kConst),
    Member(ClassLib::memberMethod, L"getRed", L"int", L"", &GetChannel<16>, kConst),
    Member(ClassLib::memberMethod, L"getGreen", L"int", L"", &GetChannel<8>, kConst),
    Member(ClassLib::memberMethod, L"getBlue", L"int", L"", &GetChannel<0>, kConst),
    Member(ClassLib::memberMethod, L"getAlpha", L"int", L"", &GetChannel<24>, kConst),
    Member(ClassLib::memberMethod, L"setInt", L"RGBColor", L"int argb", &SetInt, 0),
    Member(ClassLib::memberMethod, L"copy", L"RGBColor", L"RGBColor color", &Copy, 0),
    Member(ClassLib::memberMethod, L"mul", L"RGBColor", L"int alpha", &Mul, 0),
    Member(ClassLib::memberMethod, L"blendTo", L"int", L"int argb", &BlendTo, kConst),
    MembersEnd()};

} // namespace

VNClass *MakeRGBColorClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNFieldStructureClass(pMetaclass, c_wszClass, s_aFields, s_aMembers);
}

} // namespace Velnor
