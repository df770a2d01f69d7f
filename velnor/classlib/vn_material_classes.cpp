/*
 * Exposes the engine's materials, their surface attributes and the texture and material libraries
 * to scripts. SurfaceAttribute is a flat 128-byte structure copied whole to and from the engine,
 * while the other three classes wrap native engine objects. Their native functions first resolve
 * the script's this to the engine object and return null if that fails, then read the arguments
 * and call the engine. Much of the care goes into lifetimes: a Material script object keeps the
 * Image objects its slots show, and adding an owned material to a library hands over both the
 * material and those images. The member tables near each group tie script names to the functions.
 */
#include "velnor/classlib/vn_material_classes.h"

#include "common/kovaragl/kgl_image_object.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_material_library.h"
#include "threed/model/k3d_surface_attribute.h"
#include "threed/model/k3d_texture_library.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/classlib/vn_image_class.h"
#include "velnor/system/vn_array.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSurfaceAttributeClass, Velnor::VNFieldStructureClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNMaterialClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNTextureLibraryClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNMaterialLibraryClass, Velnor::RGenericNativeObjectClass)

namespace Velnor {

using KovaraGL::K3DMaterial;
using KovaraGL::K3DMaterialLibrary;
using KovaraGL::K3DSurfaceAttribute;
using KovaraGL::K3DTextureLibrary;
using KovaraGL::KGLImageObject;

namespace {

using ClassLib::Member;
using ClassLib::MemberRow;
using ClassLib::MembersEnd;
using Field = VNFieldStructureClass::Field;

// SurfaceArgument asks for 128 bytes as a literal, and the getters and setters copy
// sizeof(K3DSurfaceAttribute) bytes. This check keeps the two equal; if the engine record grew,
// the copies would run past the length that was checked.
static_assert(sizeof(K3DSurfaceAttribute) == 128, "SurfaceAttribute copies the engine record whole");

constexpr uint32_t kConst = ClassLib::kConstMethod;
// These names are arrays, not literals in place, because c_wszTextureLibrary and
// c_wszMaterialLibrary also serve as template arguments below, and C++ does not accept a string
// literal there.
const wchar_t c_wszMaterial[] = L"Material";
const wchar_t c_wszTextureLibrary[] = L"TextureLibrary";
const wchar_t c_wszMaterialLibrary[] = L"MaterialLibrary";

// The signature shared by the native functions in the member tables. The second parameter has no
// name, so no function here can use it.
#define MATERIAL_NATIVE(name)                                                                                          \
    VNObject *name(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)

// SurfaceAttribute ------------------------------------------------------------

const Field s_aSurfaceFields[] = {
    {L"flagsShading", VNContext::classLong, 0, false, 0},
    {L"colorBase", 0, 0, false, 0, L"Color3D"},
    {L"colorShade", 0, 0, false, 0, L"Color3D"},
    {L"nAmbient", VNContext::classInt, 0, false, 0},
    {L"nDiffusion", VNContext::classInt, 0, false, 0},
    {L"nSpecular", VNContext::classInt, 0, false, 0},
    {L"nSpecularSize", VNContext::classInt, 0, false, 0},
    {L"nTransparency", VNContext::classInt, 0, false, 0},
    {L"nDeepness", VNContext::classInt, 0, false, 0},
    {L"nDeepnessPower", VNContext::classInt, 0, false, 0},
    {L"nReflection", VNContext::classInt, 0, false, 0},
    {L"fpRefraction", VNContext::classFloat, 0, false, 0},
    {L"nEmission", VNContext::classInt, 0, false, 0},
    {L"nExFlags", VNContext::classInt, 0, false, 0},
    {L"cosShadeThreshold", VNContext::classFloat, 0, false, 0},
    {L"fpToonShadeThreshold", VNContext::classFloat, 0, false, 0},
    {L"fpToonShadeBrightness", VNContext::classFloat, 0, false, 0},
    {L"rgbSpecularColor", VNContext::classInt, 0, false, 0},
    {L"rgbBorderColor", VNContext::classInt, 0, false, 0},
    {L"fpBorderThicknessA", VNContext::classFloat, 0, false, 0},
    {L"fpBorderThicknessB", VNContext::classFloat, 0, false, 0},
    {L"fpBackLight", VNContext::classFloat, 0, false, 0},
    {L"colorBackLight", 0, 0, false, 0, L"Color3D"},
    {L"fpRimLight", VNContext::classFloat, 0, false, 0},
    {L"fpRimLightDeepness", VNContext::classFloat, 0, false, 0},
    {L"rgbRimLightColor", VNContext::classInt, 0, false, 0},
    {L"nBackDiffusion", VNContext::classInt, 0, false, 0},
    {nullptr, 0, 0, false, 0},
};
// Holds just the end row: SurfaceAttribute has fields but no methods or constants of its own, and
// its base constructor still takes a member table.
const MemberRow s_aNoMembers[] = {MembersEnd()};

// The byte offset of colorShade.
constexpr uint32_t kColorShadeOffset = 16;

// Material ----------------------------------------------------------------------

K3DMaterial *ThisMaterial(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<K3DMaterial>(pContext, pThis, c_wszMaterial);
}

// The 128 bytes of a SurfaceAttribute argument, or null after raising.
uint8_t *SurfaceArgument(VNContext *pContext, VNObject **ppArguments, uint32_t nArguments)
{
    // The first argument must offer at least 128 bytes. The exception is raised here only if the
    // lookup has not raised one already, so an earlier and more exact error is not replaced.
    uint8_t *pData = ClassLib::FindStructureArgument(VNContext::KArgList(ppArguments, nArguments), 0, 128);
    if (pData == nullptr && !pContext->HasException())
        pContext->ThrowException(L"SurfaceAttribute 引数の有効長が不足しています");
    return pData;
}

MATERIAL_NATIVE(ConstructMaterial)
{
    (void)ppArguments;
    (void)nArguments;
    // The engine material is created only when there is a script object to attach it to, so
    // nothing is allocated if the lookup of this fails.
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszMaterial);
    if (pNative != nullptr)
        pNative->AttachObject(new K3DMaterial());
    return nullptr;
}

// Fills the caller's SurfaceAttribute in place and returns nothing. Back is fixed at compile time,
// so the front and back script methods share this body; the same pattern is used for the other
// pairs below.
template <bool Back> MATERIAL_NATIVE(GetAttribute)
{
    K3DMaterial *pMaterial = ThisMaterial(pContext, pThis);
    // The argument is looked at only once this is known to be a Material, so a wrong this is not
    // followed by a second complaint about the argument.
    uint8_t *pData = pMaterial != nullptr ? SurfaceArgument(pContext, ppArguments, nArguments) : nullptr;
    if (pData == nullptr)
        return nullptr;
    K3DSurfaceAttribute attribute;
    if (Back)
        pMaterial->GetBackSurfaceAttribute(&attribute);
    else
        pMaterial->GetSurfaceAttribute(&attribute);
    // The engine fills a local record first and the bytes are then copied over, so nothing is
    // assumed about the alignment of the script's memory.
    std::memcpy(pData, &attribute, sizeof(attribute));
    return nullptr;
}

// The setters notify every renderer's copy through the engine's setters.
template <bool Back> MATERIAL_NATIVE(SetAttribute)
{
    K3DMaterial *pMaterial = ThisMaterial(pContext, pThis);
    const uint8_t *pData = pMaterial != nullptr ? SurfaceArgument(pContext, ppArguments, nArguments) : nullptr;
    if (pData == nullptr)
        return nullptr;
    K3DSurfaceAttribute attribute;
    // Takes a private copy of the script's bytes; the engine setter never sees a pointer into
    // script memory, and later changes to the script structure do not reach the material until the
    // setter is called again.
    std::memcpy(&attribute, pData, sizeof(attribute));
    if (Back)
        pMaterial->SetBackSurfaceAttribute(attribute);
    else
        pMaterial->SetSurfaceAttribute(attribute);
    // Comes after the attribute is stored, so whoever reacts to the notice finds the new values.
    // The other functions that change a material end the same way.
    pMaterial->NotifyModified();
    return nullptr;
}

MATERIAL_NATIVE(IsEnabledBack)
{
    (void)ppArguments;
    (void)nArguments;
    K3DMaterial *pMaterial = ThisMaterial(pContext, pThis);
    // A failed this gives null, not false, so the two cases stay apart.
    return pMaterial != nullptr ? pContext->NewBoolean(pMaterial->IsEnabledBackSurfaceAttribute()) : nullptr;
}

MATERIAL_NATIVE(EnableBack)
{
    K3DMaterial *pMaterial = ThisMaterial(pContext, pThis);
    if (pMaterial == nullptr)
        return nullptr;
    // A missing argument counts as false and so switches the back attribute off.
    pMaterial->EnableBackSurfaceAttribute(VNContext::KArgList(ppArguments, nArguments).GetBooleanAt(0, false));
    pMaterial->NotifyModified();
    return nullptr;
}

// The slot of the first argument, -1 outside 0..4.
int SlotArgument(VNObject **ppArguments, uint32_t nArguments, uint32_t nIndex)
{
    // nIndex is the place of the slot among the arguments: 0 for the getters, 1 for the texture
    // setters, where the image comes first. A missing argument means slot 0. A value of 4 is
    // returned as 4, while 5 and -1 both give -1, which callers must test before indexing the
    // engine's slots.
    const int32_t iSlot = VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(nIndex, 0);
    return iSlot >= 0 && iSlot < (int32_t)KovaraGL::textureMaxCount ? iSlot : -1;
}

template <bool Back> MATERIAL_NATIVE(GetTexture)
{
    K3DMaterial *pMaterial = ThisMaterial(pContext, pThis);
    const int iSlot = SlotArgument(ppArguments, nArguments, 0);
    // A slot out of range gives the script a null Image and raises nothing.
    if (pMaterial == nullptr || iSlot < 0)
        return nullptr;
    return VNImageClass::NewImageReference(pContext,
                                           Back ? pMaterial->GetBackTexture(iSlot) : pMaterial->GetTexture(iSlot));
}

// Picks, as a template argument, which value of a slot GetSlotValue returns. With the front and
// back choice this yields the eight getters listed in the member table.
enum SlotValue : int
{
    slotFlags,
    slotType,
    slotApplication,
    slotParameter,
};

// Reads one value of a texture slot. Unlike GetTexture, it answers a slot out of range with 0 or
// 0.0 instead of null, as the script methods return plain numbers. Since textureDiffusion is 0
// too, a type of 0 does not prove that the slot exists.
template <bool Back, SlotValue Value> MATERIAL_NATIVE(GetSlotValue)
{
    K3DMaterial *pMaterial = ThisMaterial(pContext, pThis);
    if (pMaterial == nullptr)
        return nullptr;
    const int iSlot = SlotArgument(ppArguments, nArguments, 0);
    // The two float values return here; flags and type share the integer path below, because the
    // type is just the low part of the flags.
    if (Value == slotApplication || Value == slotParameter)
    {
        float rValue = 0.0f;
        if (iSlot >= 0 && Value == slotApplication)
            rValue = Back ? pMaterial->GetBackTextureApplication(iSlot) : pMaterial->GetTextureApplication(iSlot);
        else if (iSlot >= 0)
            rValue = Back ? pMaterial->GetBackTextureParameter(iSlot) : pMaterial->GetTextureParameter(iSlot);
        return pContext->NewNumber((double)rValue);
    }
    uint32_t nFlags = 0;
    if (iSlot >= 0)
        nFlags = Back ? pMaterial->GetBackTextureFlags(iSlot) : pMaterial->GetTextureFlags(iSlot);
    // Keeps the type bits and drops the option bits above them: with a mask of 0xFF, flags of
    // 0x102 give type 2.
    if (Value == slotType)
        nFlags &= KovaraGL::textureTypeMask;
    return pContext->NewInteger((int32_t)nFlags, VNInteger::kindInt32);
}

template <bool Back> MATERIAL_NATIVE(FindTextureType)
{
    K3DMaterial *pMaterial = ThisMaterial(pContext, pThis);
    if (pMaterial == nullptr)
        return nullptr;
    const int32_t nType = VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0);
    // The type is passed on unchecked and the engine's answer is returned unchanged, whatever it
    // reports for a type that no slot has.
    return pContext->NewInteger(Back ? pMaterial->FindBackTextureTypeOf(nType) : pMaterial->FindTextureTypeOf(nType),
                                VNInteger::kindInt32);
}

// The slot takes the image; the Material script object keeps the Image
// script object in place of the slot's previous one, so the engine image
// lives while the slot shows it.
template <bool Back> MATERIAL_NATIVE(SetTexture)
{
    K3DMaterial *pMaterial = ThisMaterial(pContext, pThis);
    if (pMaterial == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    // Dereferenced once and kept, because the same script object serves twice: it yields the
    // engine image here and is the object put on the reference list below.
    VNObject *pImageValue = args.GetObjectAt(0) != nullptr ? args.GetObjectAt(0)->Dereference() : nullptr;
    KGLImageObject *pImage = VNImageClass::GetImageObject(pImageValue);
    const int iSlot = SlotArgument(ppArguments, nArguments, 1);
    // Leaves before anything is changed, so a bad slot alters neither the reference list nor the
    // material.
    if (iSlot < 0)
        return nullptr;
    // These fallbacks repeat the defaults written in SLOT_PARAMETERS; change both together, or the
    // declared and the actual defaults will differ.
    const uint32_t nFlags = (uint32_t)args.GetIntegerAt(2, KovaraGL::textureDiffusion);
    const float rApply = (float)args.GetNumberAt(3, 1.0);
    const float rParam = (float)args.GetNumberAt(4, 0.0);
    // Fetched before the engine setter runs, since afterwards the slot no longer tells which image
    // it used to show.
    KGLImageObject *pPrevious = Back ? pMaterial->GetBackTexture(iSlot) : pMaterial->GetTexture(iSlot);
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pThis);
    // With a null image nothing is added here, but the previous image is still dropped from the
    // list and the engine setter is called with null.
    if (pNative != nullptr && pImage != nullptr)
        pNative->AddReferencedObject(pImageValue);
    if (pNative != nullptr && pPrevious != nullptr)
        pNative->RemoveReferencedNativeObject(pPrevious);
    if (Back)
        pMaterial->SetBackTexture(pImage, iSlot, nFlags, rApply, rParam, nullptr);
    else
        pMaterial->SetTexture(pImage, iSlot, nFlags, rApply, rParam, nullptr);
    pMaterial->NotifyModified();
    return nullptr;
}

constexpr MemberRow Constant(const wchar_t *pwszName, int64_t nValue)
{
    return MemberRow{ClassLib::memberInteger, pwszName, nullptr, nullptr, nullptr, 0, nValue, 0, nullptr};
}

// Values are 64-bit because several shading flags lie above bit 31, such as
// shadingRefractEnvMapping at 0x4000000000; flagsShading is a long for the same reason. Equal
// numbers have separate uses: textureMain is a slot index and textureDiffusion a type, both 0. The
// hint priorities are a two-bit number, not flags: priority 2 is 2 << 20 = 0x200000, read back
// with shadingHintMask and shadingHintShifter. The shadingEx values start again at 1 and overlap
// the others, so they cannot share a word with them.
const MemberRow s_aMaterialConstants[] = {
    Constant(L"textureMain", 0),
    Constant(L"textureSub", 1),
    Constant(L"textureDiffusion", 0),
    Constant(L"textureNormal", 2),
    Constant(L"textureHeight", 6),
    Constant(L"textureLuminous", 3),
    Constant(L"textureEnvironment", 4),
    Constant(L"textureAlpha", 5),
    Constant(L"textureSpecular", 7),
    Constant(L"textureTypeMask", 0xFF),
    Constant(L"textureMaxCount", 5),
    Constant(L"shadingMethodNothing", 0),
    Constant(L"shadingMethodGouraud", 2),
    Constant(L"shadingMethodPhong", 4),
    Constant(L"shadingMethodToon", 8),
    Constant(L"shadingTextureTiling", 0x100),
    Constant(L"shadingTextureTriming", 0x200),
    Constant(L"shadingTextureSmoothing", 0x400),
    Constant(L"shadingTextureMapping", 0x1000),
    Constant(L"shadingEnvironmentMapping", 0x2000),
    Constant(L"shadingGEnvironmentMapping", 0x4000),
    Constant(L"shadingNormalTexture", 0x8000),
    Constant(L"shadingLuminousTexture", 0x400000),
    Constant(L"shadingAlphaTexture", 0x800000),
    Constant(L"shadingHeightTexture", 0x40000000),
    Constant(L"shadingRefractEnvMapping", 0x4000000000),
    Constant(L"shadingSpecularMapping", 0x8000000000),
    Constant(L"shadingNormalizedUVScale", 0x10000000000),
    Constant(L"shadingAllLocalTextureMask", 0x108040C0B000),
    Constant(L"shadingSingleSidePlane", 0x10000),
    Constant(L"shadingNoZBuffer", 0x20000),
    Constant(L"shadingZBufferNoWrite", 0x40000),
    Constant(L"shadingDrawOffsetBorder", 0x80000),
    Constant(L"shadingMeshSurfaceOffset", 0x400000000),
    Constant(L"shadingHintPriority0", 0),
    Constant(L"shadingHintPriority1", 0x100000),
    Constant(L"shadingHintPriority2", 0x200000),
    Constant(L"shadingHintPriority3", 0x300000),
    Constant(L"shadingHintMask", 0x300000),
    Constant(L"shadingHintShifter", 20),
    Constant(L"shadingHintNoZSort", 0x200000000),
    Constant(L"shadingNoShadowObject", 0x1000000),
    Constant(L"shadingNoDropShadow", 0x2000000),
    Constant(L"shadingNoReflectObject", 0x4000000),
    Constant(L"shadingGlobalReflectObject", 0x8000000),
    Constant(L"shadingNoFogEffect", 0x10000000),
    Constant(L"shadingVertexAlpha", 0x20000000),
    Constant(L"shadingMakeBlendAdd", 0x800000000),
    Constant(L"shadingEmisiveTarget", 0x1000000000),
    Constant(L"shadingNoDrawOffsetBorder", 0x2000000000),
    Constant(L"shadingAppExtension1", 0x1000000000000),
    Constant(L"shadingAppExtension2", 0x2000000000000),
    Constant(L"shadingAppExtension3", 0x4000000000000),
    Constant(L"shadingAppExtension4", 0x8000000000000),
    Constant(L"shadingExVarietyShade", 1),
    Constant(L"shadingExBackDiffusion", 2),
    Constant(L"shadingExSpecularColor", 4),
    Constant(L"shadingExBorderParam", 8),
    Constant(L"shadingExBackLight", 0x10),
    Constant(L"shadingExRimLight", 0x20),
    MembersEnd(),
};

// One parameter list for setTexture and setBackTexture, which run the same template. The default
// for nFlags names a constant of the Material class itself, so that constant must be defined under
// this name.
#define SLOT_PARAMETERS                                                                                                \
    L"Image image, int iTexture = 0, int nFlags = Material.textureDiffusion, float nApply = 1.0, float nParam1 = 0.0"

// Each row ties a script name, return type and parameter text to a native function. Procedures and
// the constructor have no return type. kConst marks the methods that only read the material; a
// function that changes it must not carry the flag. In the paired rows, false selects the front
// side and true the back.
const MemberRow s_aMaterialMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructMaterial, 0),
    Member(ClassLib::memberProcedure, L"getSurfaceAttribute", nullptr, L"SurfaceAttribute attr", &GetAttribute<false>,
           0),
    Member(ClassLib::memberProcedure, L"getBackSurfaceAttribute", nullptr, L"SurfaceAttribute attr",
           &GetAttribute<true>, 0),
    Member(ClassLib::memberMethod, L"isEnabledBackSurfaceAttribute", L"boolean", L"", &IsEnabledBack, kConst),
    Member(ClassLib::memberProcedure, L"setSurfaceAttribute", nullptr, L"SurfaceAttribute attr", &SetAttribute<false>,
           0),
    Member(ClassLib::memberProcedure, L"setBackSurfaceAttribute", nullptr, L"SurfaceAttribute attr",
           &SetAttribute<true>, 0),
    Member(ClassLib::memberProcedure, L"enableBackSurfaceAttribute", nullptr, L"boolean flagBack", &EnableBack, 0),
    Member(ClassLib::memberMethod, L"getTexture", L"Image", L"int iTexture = 0", &GetTexture<false>, kConst),
    Member(ClassLib::memberMethod, L"getBackTexture", L"Image", L"int iTexture = 0", &GetTexture<true>, kConst),
    Member(ClassLib::memberMethod, L"getTextureFlags", L"int", L"int iTexture = 0", &GetSlotValue<false, slotFlags>,
           kConst),
    Member(ClassLib::memberMethod, L"getTextureType", L"int", L"int iTexture = 0", &GetSlotValue<false, slotType>,
           kConst),
    Member(ClassLib::memberMethod, L"getBackTextureFlags", L"int", L"int iTexture = 0", &GetSlotValue<true, slotFlags>,
           kConst),
    Member(ClassLib::memberMethod, L"getBackTextureType", L"int", L"int iTexture = 0", &GetSlotValue<true, slotType>,
           kConst),
    Member(ClassLib::memberMethod, L"getTextureApplication", L"float", L"int iTexture = 0",
           &GetSlotValue<false, slotApplication>, kConst),
    Member(ClassLib::memberMethod, L"getBackTextureApplication", L"float", L"int iTexture = 0",
           &GetSlotValue<true, slotApplication>, kConst),
    Member(ClassLib::memberMethod, L"getTextureParameter", L"float", L"int iTexture = 0",
           &GetSlotValue<false, slotParameter>, kConst),
    Member(ClassLib::memberMethod, L"getBackTextureParameter", L"float", L"int iTexture = 0",
           &GetSlotValue<true, slotParameter>, kConst),
    Member(ClassLib::memberMethod, L"findTextureTypeOf", L"int", L"int type", &FindTextureType<false>, kConst),
    Member(ClassLib::memberMethod, L"findBackTextureTypeOf", L"int", L"int type", &FindTextureType<true>, kConst),
    Member(ClassLib::memberProcedure, L"setTexture", nullptr, SLOT_PARAMETERS, &SetTexture<false>, 0),
    Member(ClassLib::memberProcedure, L"setBackTexture", nullptr, SLOT_PARAMETERS, &SetTexture<true>, 0),
    MembersEnd(),
};

// Libraries ---------------------------------------------------------------------

template <class T> VNObject *ConstructLibrary(VNContext *pContext, VNObject *pThis, const wchar_t *pwszClassName)
{
    // As with Material, the engine library is allocated only after the script object has been
    // found, and is then attached to it.
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, pwszClassName);
    if (pNative != nullptr)
        pNative->AttachObject(new T());
    return nullptr;
}

MATERIAL_NATIVE(ConstructTextureLibrary)
{
    (void)ppArguments;
    (void)nArguments;
    return ConstructLibrary<K3DTextureLibrary>(pContext, pThis, c_wszTextureLibrary);
}

MATERIAL_NATIVE(ConstructMaterialLibrary)
{
    (void)ppArguments;
    (void)nArguments;
    return ConstructLibrary<K3DMaterialLibrary>(pContext, pThis, c_wszMaterialLibrary);
}

// This as a library of the class and the id argument (a missing one the
// empty text); no library after raising the this text.
template <class T> struct LibraryCall
{
    // Members are initialised in the order of their declaration, library first. The id is read
    // only if the library was found, so callers must test m_pLibrary before they use anything
    // else.
    LibraryCall(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments,
                const wchar_t *pwszClassName)
        : m_pLibrary(ClassLib::GetThisObject<T>(pContext, pThis, pwszClassName)), m_args(ppArguments, nArguments)
    {
        if (m_pLibrary != nullptr)
            m_args.GetStringAt(m_strID, 0, L"");
    }
    // The pointer leads into m_strID, so it holds only while the LibraryCall object lives; the
    // callers keep theirs on the stack for the whole function.
    const wchar_t *Id() { return m_strID.GetTerminatedText(); }

    T *m_pLibrary;
    VNContext::KArgList m_args;
    KSystem::KString m_strID;
};

// The removals touch the own table only and always succeed.
template <class T, const wchar_t *ClassName, int (T::*Remove)(const wchar_t *)> MATERIAL_NATIVE(RemoveEntry)
{
    // The engine method is a template argument, so the texture and material libraries share this
    // body. Its int result is dropped: the script gets true whether or not the id was in the
    // table, and null only when this is no such library.
    LibraryCall<T> call(pContext, pThis, ppArguments, nArguments, ClassName);
    if (call.m_pLibrary == nullptr)
        return nullptr;
    (call.m_pLibrary->*Remove)(call.Id());
    return pContext->NewBoolean(true);
}

template <class T, const wchar_t *ClassName, int (T::*RemoveAll)()> MATERIAL_NATIVE(RemoveAllEntries)
{
    // Reuses LibraryCall for its lookup of this; the script passes no arguments, so the id is
    // empty and is not used.
    LibraryCall<T> call(pContext, pThis, ppArguments, nArguments, ClassName);
    if (call.m_pLibrary == nullptr)
        return nullptr;
    (call.m_pLibrary->*RemoveAll)();
    return pContext->NewBoolean(true);
}

MATERIAL_NATIVE(GetTextureAs)
{
    LibraryCall<K3DTextureLibrary> call(pContext, pThis, ppArguments, nArguments, c_wszTextureLibrary);
    if (call.m_pLibrary == nullptr)
        return nullptr;
    // The script receives an Image made by NewImageReference, as in GetTexture, and not the
    // library's own entry to manage.
    return VNImageClass::NewImageReference(pContext, call.m_pLibrary->GetTexture(call.Id(), false));
}

MATERIAL_NATIVE(AddTextureAs)
{
    LibraryCall<K3DTextureLibrary> call(pContext, pThis, ppArguments, nArguments, c_wszTextureLibrary);
    if (call.m_pLibrary == nullptr)
        return nullptr;
    KGLImageObject *pImage = VNImageClass::GetImageObject(call.m_args.GetObjectAt(1));
    // The library gets a new reference object made from the image, so the script's own Image
    // object is not handed over and the script goes on using it.
    KGLImageObject *pReference = pImage != nullptr ? pImage->NewReference(nullptr, -1, 0) : nullptr;
    if (pReference == nullptr)
        return pContext->NewBoolean(false);
    // The engine reports success as 0, which the comparison turns into true. The material
    // functions below follow the same convention.
    return pContext->NewBoolean(call.m_pLibrary->SetTexture(call.Id(), pReference) == 0);
}

MATERIAL_NATIVE(GetMaterialAs)
{
    LibraryCall<K3DMaterialLibrary> call(pContext, pThis, ppArguments, nArguments, c_wszMaterialLibrary);
    if (call.m_pLibrary == nullptr)
        return nullptr;
    // Wraps the engine's answer in a Material script object. This new object does not carry the
    // Image references kept for the slots; AddMaterialAs has moved those to the library's script
    // object.
    return ClassLib::WrapObject(pContext, c_wszMaterial, call.m_pLibrary->GetMaterial(call.Id()));
}

// The Image script objects a Material script object keeps for its slots
// move to the library's script object with the material.
void MoveSlotImages(VNNativeObject *pFrom, VNNativeObject *pTo)
{
    // Each image is added to the new holder before the old one lets go, so no Image loses its last
    // reference in between while a slot still shows it.
    for (uint32_t i = 0; pTo != nullptr && i < pFrom->GetReferencedCount(); i++)
        pTo->AddReferencedObject(pFrom->GetReferencedAt(i));
    pFrom->RemoveAllReferencedObjects();
}

MATERIAL_NATIVE(AddMaterialAs)
{
    LibraryCall<K3DMaterialLibrary> call(pContext, pThis, ppArguments, nArguments, c_wszMaterialLibrary);
    if (call.m_pLibrary == nullptr)
        return nullptr;
    VNObject *pValue = call.m_args.GetObjectAt(1);
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pValue != nullptr ? pValue->Dereference() : nullptr);
    K3DMaterial *pMaterial = pNative != nullptr ? KSystem::TypedCast<K3DMaterial>(pNative->GetObject()) : nullptr;
    // Covers a missing argument, a script object that is not native and a native object of another
    // type: the script gets false and no exception.
    if (pMaterial == nullptr)
        return pContext->NewBoolean(false);
    // A script object that does not own its material has no ownership to give, so the material is
    // only attached to the library and the slot images stay where they are.
    if (!pNative->IsSmartObject())
        return pContext->NewBoolean(call.m_pLibrary->AttachMaterial(call.Id(), pMaterial) == 0);
    // Ownership passes to the library; the script object goes on referring
    // to the bare material, and its reference empties when the library
    // deletes it.
    pNative->TakeObject();
    pNative->SetObject(pMaterial);
    // Once the library owns the material, it can outlive the Material script object. Its slot
    // images must then be kept by the library's script object, or they could go while the slots
    // still point to them.
    MoveSlotImages(pNative, KSystem::TypedCast<VNNativeObject>(pThis));
    return pContext->NewBoolean(call.m_pLibrary->SetMaterial(call.Id(), pMaterial) == 0);
}

const MemberRow s_aTextureLibraryMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructTextureLibrary, 0),
    Member(ClassLib::memberMethod, L"getTextureAs", L"Image", L"String id", &GetTextureAs, kConst),
    Member(ClassLib::memberMethod, L"addTextureAs", L"boolean", L"String id, Image texture", &AddTextureAs, 0),
    Member(ClassLib::memberMethod, L"removeTextureAs", L"boolean", L"String id",
           &RemoveEntry<K3DTextureLibrary, c_wszTextureLibrary, &K3DTextureLibrary::RemoveTexture>, 0),
    Member(ClassLib::memberMethod, L"removeAllTexture", L"boolean", L"",
           &RemoveAllEntries<K3DTextureLibrary, c_wszTextureLibrary, &K3DTextureLibrary::RemoveAllTextures>, 0),
    MembersEnd(),
};

// Here and in the texture table, only the lookup carries kConst, because adding and removing
// change the library. The removal rows pick the engine method through template arguments, whose
// class name, library type and method must belong together.
const MemberRow s_aMaterialLibraryMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructMaterialLibrary, 0),
    Member(ClassLib::memberMethod, L"getMaterialAs", L"Material", L"String id", &GetMaterialAs, kConst),
    Member(ClassLib::memberMethod, L"addMaterialAs", L"boolean", L"String id, Material material", &AddMaterialAs, 0),
    Member(ClassLib::memberMethod, L"removeMaterialAs", L"boolean", L"String id",
           &RemoveEntry<K3DMaterialLibrary, c_wszMaterialLibrary, &K3DMaterialLibrary::RemoveMaterial>, 0),
    Member(ClassLib::memberMethod, L"removeAllMaterial", L"boolean", L"",
           &RemoveAllEntries<K3DMaterialLibrary, c_wszMaterialLibrary, &K3DMaterialLibrary::RemoveAllMaterials>, 0),
    MembersEnd(),
};

} // namespace

// The base class builds the structure from the field table, so the order of its rows has to follow
// the engine record: the bytes are copied as a block, not field by field.
VNSurfaceAttributeClass::VNSurfaceAttributeClass(VNClass *pMetaclass)
    : VNFieldStructureClass(pMetaclass, L"SurfaceAttribute", s_aSurfaceFields, s_aNoMembers)
{}

VNSurfaceAttributeClass::~VNSurfaceAttributeClass() {}

void VNSurfaceAttributeClass::DefineMembers(VNContext *pContext)
{
    // The base goes first, so that the fields and their defaults exist before one default is
    // replaced below.
    VNFieldStructureClass::DefineMembers(pContext);
    // A temporary integer array that carries the two zeros. If it cannot be made, colorShade keeps
    // the default the base class gave it.
    VNArray *pZero =
        KSystem::TypedCast<VNArray>(pContext->NewArray(VNArray::noLimit, pContext->GetClassAt(VNContext::classInt)));
    if (pZero == nullptr)
        return;
    pZero->AppendInteger(pContext, 0);
    pZero->AppendInteger(pContext, 0);
    // Writes the two zeros as the default of colorShade, 8 bytes at offset 16: flagsShading takes
    // bytes 0 to 7 and colorBase 8 to 15. Inserting or resizing a field before colorShade means
    // changing kColorShadeOffset, or the zeros would land in another field.
    WriteDefaultValue(pContext, kColorShadeOffset, 8, VNTypedArrayPointer::kindStructure,
                      pContext->FindClass(L"Color3D"), pZero);
    // The array was needed only for the call above, so the reference obtained from NewArray is
    // given back here.
    pContext->ReleaseObject(pZero);
}

VNMaterialClass::VNMaterialClass(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, c_wszMaterial) {}

VNMaterialClass::~VNMaterialClass() {}

void VNMaterialClass::DefineMembers(VNContext *pContext)
{
    // The constants follow the template and come before the methods, whose parameter text refers
    // to Material.textureDiffusion.
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aMaterialConstants);
    ClassLib::DefineMemberRows(pContext, this, s_aMaterialMembers);
}

bool VNMaterialClass::IsNativeOfClass(NSLObject *pObject)
{
    // Decides by the engine object's runtime type, the same cast AddMaterialAs uses on its
    // argument.
    return KSystem::TypedCast<K3DMaterial>(pObject) != nullptr;
}

VNTextureLibraryClass::VNTextureLibraryClass(VNClass *pMetaclass)
    : RGenericNativeObjectClass(pMetaclass, c_wszTextureLibrary)
{}

VNTextureLibraryClass::~VNTextureLibraryClass() {}

void VNTextureLibraryClass::DefineMembers(VNContext *pContext)
{
    // The library classes have no constants, so the member table follows the template directly.
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aTextureLibraryMembers);
}

bool VNTextureLibraryClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<K3DTextureLibrary>(pObject) != nullptr;
}

VNMaterialLibraryClass::VNMaterialLibraryClass(VNClass *pMetaclass)
    : RGenericNativeObjectClass(pMetaclass, c_wszMaterialLibrary)
{}

VNMaterialLibraryClass::~VNMaterialLibraryClass() {}

void VNMaterialLibraryClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aMaterialLibraryMembers);
}

bool VNMaterialLibraryClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<K3DMaterialLibrary>(pObject) != nullptr;
}

VNClass *MakeSurfaceAttributeClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    // The machine parameter is unnamed because the class does not need it; it stays so that the
    // factories here share one signature. Each call returns a new class object, which the caller
    // takes over.
    return new VNSurfaceAttributeClass(pMetaclass);
}

VNClass *MakeMaterialClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNMaterialClass(pMetaclass);
}

VNClass *MakeTextureLibraryClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNTextureLibraryClass(pMetaclass);
}

VNClass *MakeMaterialLibraryClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNMaterialLibraryClass(pMetaclass);
}

} // namespace Velnor
