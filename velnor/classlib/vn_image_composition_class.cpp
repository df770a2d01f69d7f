/*
 * Lets scripts build, read and change layered PSD images by wrapping an engine composition and its
 * layers as script classes. Tables of member rows tie script names and parameter lists to native
 * functions, and class definition hands those tables to the class library. A call finds the engine
 * object behind the script's this, reads its arguments by position and wraps the result as a
 * script value. The composition owns its layers, while the Layer objects handed out for them just
 * refer to them. Layer is based on Image and must be a member of ImageComposition before its own
 * members are defined.
 */
#include "velnor/classlib/vn_image_composition_class.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/kgl_image_composition.h"
#include "velnor/classlib/vn_image_class.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"

#include <memory>

// The names are written in full because these macros stand outside the namespace.
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNImageCompositionClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNImageCompositionClass::LayerClass, Velnor::VNClass)

namespace Velnor {

using KovaraGL::KGLImageComposition;
using Layer = KovaraGL::KGLImageComposition::Layer;

namespace {

using ClassLib::MemberRow;

// These names serve both to find the classes and to fetch the native object behind this. The
// second is the outer class name joined to the member name under which DefineMembers registers
// Layer, so the three must change together, along with the type names in the member rows.
const wchar_t c_wszComposition[] = L"ImageComposition";
const wchar_t c_wszLayer[] = L"ImageComposition.Layer";

// The sizes passed with the int32_t arrays below: two values of 4 bytes make 8, four make 16. They
// must stay equal to the sizes of the arrays handed over.
constexpr uint32_t kPairBytes = 8;
constexpr uint32_t kRectBytes = 16;

// The signature the member rows expect of a native. The arguments are marked as possibly unused
// because plain getters never read them. A template header may stand before the macro, which turns
// the native into a function template.
#define COMPOSITION_NATIVE(name)                                                                                       \
    VNObject *name(VNContext *pContext, uint32_t, VNObject *pThis, [[maybe_unused]] VNObject **ppArguments,            \
                   [[maybe_unused]] uint32_t nArguments)

// The engine composition behind this, or null. The natives test the result before using it and
// then end with a null result.
KGLImageComposition *ThisComposition(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<KGLImageComposition>(pContext, pThis, c_wszComposition);
}

// The counterpart for layers. It can be null for a Layer object holding nothing, such as the one
// getParent gives for a layer without a parent, so callers have to test it.
Layer *ThisLayer(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<Layer>(pContext, pThis, c_wszLayer);
}

// A Layer object referring to the layer without owning it (the composition
// owns it); with bAlways also for no layer, a Layer object holding nothing.
VNObject *WrapLayer(VNContext *pContext, Layer *pLayer, bool bAlways = false)
{
    // The false means not owned: the end of the script object must not delete a layer that the
    // composition still lists.
    if (pLayer != nullptr)
        return VNImageClass::WrapImage(pContext, c_wszLayer, pLayer, false);
    // Without bAlways the class stays null and the script gets null. With it the script gets an
    // ImageObject of the Layer class with no engine layer inside, unless the class cannot be
    // found.
    VNClass *pClass = bAlways ? pContext->FindClass(c_wszLayer) : nullptr;
    return pClass != nullptr ? new VNImageClass::ImageObject(nullptr, pClass) : nullptr;
}

// The layer an argument holds when it is one of the composition's, else
// null: a parent from elsewhere counts as none.
Layer *OwnLayerArgument(KGLImageComposition *pComposition, const VNContext::KArgList &args, uint32_t nIndex)
{
    // A missing or foreign argument casts to null, which ends the loop before its first step.
    // Otherwise the pointer is compared with each entry of the composition's list, so the layer
    // itself must be in it; one with the same name or content does not count. The search is linear
    // in the number of layers.
    Layer *pLayer = KSystem::TypedCast<Layer>(args.GetNativeObjectAt(nIndex));
    for (uint32_t i = 0; pLayer != nullptr && i < pComposition->GetLayerCount(); i++)
        if (pComposition->GetLayerAt(i) == pLayer)
            return pLayer;
    return nullptr;
}

// Builds a script structure of two 32-bit integers in the order given, used for Size (width,
// height) and Point (x, y).
VNObject *NewPair(VNContext *pContext, const wchar_t *pwszClassName, int32_t a, int32_t b)
{
    const int32_t ab[2] = {a, b};
    return ClassLib::NewStructureValue(pContext, pwszClassName, ab, kPairBytes);
}

// Counts and codes are widened to 64 bits before they become script integers, so an unsigned
// 32-bit value above 2147483647 stays positive.
VNObject *Long(VNContext *pContext, int64_t nValue)
{
    return pContext->NewInteger(nValue, VNInteger::kindInt64);
}

// ImageComposition ------------------------------------------------------------------

VNObject *ConstructComposition(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // The script object exists before its constructor runs; this only fills it with a new, empty
    // composition. When no constructed this is found, nothing is allocated.
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszComposition);
    if (pNative != nullptr)
        pNative->AttachObject(new KGLImageComposition());
    return nullptr;
}

// One body for loadPsdFile and savePsdFile, with the engine method chosen at compile time. The
// engine reports success as 0, which becomes true for the script; any other code becomes false and
// is not passed on.
template <int (KGLImageComposition::*Operation)(const wchar_t *)> COMPOSITION_NATIVE(PsdPath)
{
    KGLImageComposition *pComposition = ThisComposition(pContext, pThis);
    if (pComposition == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    KSystem::KString strPath;
    args.GetStringAt(strPath, 0, L"");
    return pContext->NewBoolean((pComposition->*Operation)(strPath.GetTerminatedText()) == 0);
}

// Shared by readPsdFile and writePsdFile. Reading selects how the argument becomes a file: through
// the library's helper for binary input, which serves both the InputStream and the
// RandomAccessFile overload, or by a direct cast to the file interface for writing. It also
// selects the method name used in the error.
template <int (KGLImageComposition::*Operation)(KSystem::KFileInterface *), bool Reading> COMPOSITION_NATIVE(PsdFile)
{
    KGLImageComposition *pComposition = ThisComposition(pContext, pThis);
    if (pComposition == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    KSystem::KFileInterface *pFile = Reading ? ClassLib::GetBinaryFileArgument(args, 0)
                                             : KSystem::TypedCast<KSystem::KFileInterface>(args.GetNativeObjectAt(0));
    // An argument that yields no file is raised as a script error, unlike a failure of the engine
    // while reading or writing, which just gives false.
    if (pFile == nullptr)
    {
        ClassLib::RaiseMethodText(pContext, c_wszComposition, Reading ? L"readPsdFile" : L"writePsdFile",
                                  L"の引数が null です", nullptr);
        return nullptr;
    }
    return pContext->NewBoolean((pComposition->*Operation)(pFile) == 0);
}

// The fallback of 3 channels repeats the default in the member row's parameter list; change both
// together.
COMPOSITION_NATIVE(SetCanvasInfo)
{
    KGLImageComposition *pComposition = ThisComposition(pContext, pThis);
    VNContext::KArgList args(ppArguments, nArguments);
    if (pComposition != nullptr)
        pComposition->SetCanvasInfo(KovaraGL::KGLSize(args.GetIntegerAt(0, 0), args.GetIntegerAt(1, 0)),
                                    args.GetIntegerAt(2, 3));
    return nullptr;
}

COMPOSITION_NATIVE(GetCanvasSize)
{
    KGLImageComposition *pComposition = ThisComposition(pContext, pThis);
    if (pComposition == nullptr)
        return nullptr;
    const KovaraGL::KGLSize size = pComposition->GetCanvasSize();
    return NewPair(pContext, L"Size", size.w, size.h);
}

COMPOSITION_NATIVE(GetLayerCount)
{
    KGLImageComposition *pComposition = ThisComposition(pContext, pThis);
    return pComposition != nullptr ? Long(pContext, pComposition->GetLayerCount()) : nullptr;
}

COMPOSITION_NATIVE(GetLayerTreeCount)
{
    KGLImageComposition *pComposition = ThisComposition(pContext, pThis);
    return pComposition != nullptr ? Long(pContext, pComposition->GetLayerTreeCount()) : nullptr;
}

// Entry index of a list, compared without sign; null outside it.
template <uint32_t (KGLImageComposition::*Count)() const, Layer *(KGLImageComposition::*At)(uint32_t) const>
COMPOSITION_NATIVE(LayerOfList)
{
    // A missing index falls back to -1, which as unsigned is 4294967295 and so fails the range
    // test like any other negative index. With 3 entries, 0 to 2 give a layer and 3 or -1 give
    // null, without an error being raised. Count and At must belong to the same list, since the
    // test is the only bound applied here.
    KGLImageComposition *pComposition = ThisComposition(pContext, pThis);
    if (pComposition == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    const uint32_t nIndex = (uint32_t)args.GetIntegerAt(0, -1);
    return nIndex < (pComposition->*Count)() ? WrapLayer(pContext, (pComposition->*At)(nIndex)) : nullptr;
}

// Builds the layer completely (image, name, type, position) before offering it to the composition.
// Until the composition accepts it, the unique_ptr owns it, so each early return deletes it.
COMPOSITION_NATIVE(AppendLayer)
{
    KGLImageComposition *pComposition = ThisComposition(pContext, pThis);
    if (pComposition == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    KSystem::KString strName;
    args.GetStringAt(strName, 0, L"");
    // A layer made as a copy of one that shows the image owns a new
    // reference of it.
    std::unique_ptr<Layer> pLayer;
    if (KovaraGL::KGLImageObject *pImage = VNImageClass::GetImageObject(args.GetObjectAt(1)))
    {
        // The temporary is there to be copied. It drops the image again before it goes out of
        // scope, leaving the copy with its own reference.
        Layer showing;
        showing.SetImageObject(pImage);
        pLayer.reset(new Layer(showing));
        showing.SetImageObject(nullptr);
    }
    else
        pLayer.reset(new Layer());
    if (pLayer == nullptr)
        return nullptr;
    pLayer->SetName(strName.GetTerminatedText());
    pLayer->SetType(KGLImageComposition::layerNormal);
    pLayer->SetPosition(args.GetIntegerAt(2, 0), args.GetIntegerAt(3, 0));
    // A parent that is not this composition's (another's, or one taken
    // out) is no parent: the layer goes to the end of the list.
    if (pComposition->AppendLayer(pLayer.get(), OwnLayerArgument(pComposition, args, 4)) != 0)
        return nullptr;
    // Ownership passes on only after the append has returned 0. Releasing earlier would leak the
    // layer on failure, and not releasing would delete a layer the composition already lists. The
    // script receives a reference that does not own it.
    return WrapLayer(pContext, pLayer.release());
}

// Here the engine makes the group layer itself, so there is no ownership to hand over. If it
// returns null, the script gets null too, as WrapLayer is called without bAlways.
COMPOSITION_NATIVE(AppendGroupLayer)
{
    KGLImageComposition *pComposition = ThisComposition(pContext, pThis);
    if (pComposition == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    KSystem::KString strName;
    args.GetStringAt(strName, 0, L"");
    return WrapLayer(
        pContext, pComposition->AppendGroupLayer(strName.GetTerminatedText(), OwnLayerArgument(pComposition, args, 1)));
}

// ImageComposition.Layer --------------------------------------------------------------

VNObject *ConstructLayer(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszLayer);
    if (pNative != nullptr)
        pNative->AttachObject(new Layer());
    return nullptr;
}

// A layer without a parent gives a Layer object holding nothing rather than null, the one place
// that asks for bAlways. Scripts therefore cannot detect the top level by comparing the result
// with null.
COMPOSITION_NATIVE(GetParent)
{
    Layer *pLayer = ThisLayer(pContext, pThis);
    return pLayer != nullptr ? WrapLayer(pContext, pLayer->GetParent(), true) : nullptr;
}

COMPOSITION_NATIVE(GetName)
{
    Layer *pLayer = ThisLayer(pContext, pThis);
    // The temporary KString lives until the end of the full expression, so its text is still valid
    // while NewString reads it.
    return pLayer != nullptr ? pContext->NewString(KSystem::KString(pLayer->GetName()).GetTerminatedText()) : nullptr;
}

COMPOSITION_NATIVE(SetName)
{
    Layer *pLayer = ThisLayer(pContext, pThis);
    VNContext::KArgList args(ppArguments, nArguments);
    KSystem::KString strName;
    args.GetStringAt(strName, 0, L"");
    if (pLayer != nullptr)
        pLayer->SetName(strName.GetTerminatedText());
    return nullptr;
}

// The value is one of the engine's layer type codes, which scripts can compare with the layer
// constants of ImageComposition.
COMPOSITION_NATIVE(GetType)
{
    Layer *pLayer = ThisLayer(pContext, pThis);
    return pLayer != nullptr ? Long(pContext, pLayer->GetType()) : nullptr;
}

COMPOSITION_NATIVE(GetPosition)
{
    Layer *pLayer = ThisLayer(pContext, pThis);
    return pLayer != nullptr ? NewPair(pContext, L"Point", pLayer->GetPosition().x, pLayer->GetPosition().y) : nullptr;
}

COMPOSITION_NATIVE(SetPosition)
{
    Layer *pLayer = ThisLayer(pContext, pThis);
    VNContext::KArgList args(ppArguments, nArguments);
    if (pLayer != nullptr)
        pLayer->SetPosition(args.GetIntegerAt(0, 0), args.GetIntegerAt(1, 0));
    return nullptr;
}

COMPOSITION_NATIVE(GetBlendMode)
{
    Layer *pLayer = ThisLayer(pContext, pThis);
    return pLayer != nullptr ? Long(pContext, pLayer->GetBlendMode()) : nullptr;
}

// The number goes to the layer as given, with no range test here; a missing argument counts as 0.
COMPOSITION_NATIVE(SetBlendMode)
{
    Layer *pLayer = ThisLayer(pContext, pThis);
    VNContext::KArgList args(ppArguments, nArguments);
    if (pLayer != nullptr)
        pLayer->SetBlendMode((uint32_t)args.GetIntegerAt(0, 0));
    return nullptr;
}

COMPOSITION_NATIVE(IsVisible)
{
    Layer *pLayer = ThisLayer(pContext, pThis);
    return pLayer != nullptr ? pContext->NewBoolean(pLayer->IsVisible()) : nullptr;
}

COMPOSITION_NATIVE(GetTransparency)
{
    Layer *pLayer = ThisLayer(pContext, pThis);
    // The cast to unsigned comes before the widening to 64 bits, so the script never sees a
    // negative value.
    return pLayer != nullptr ? Long(pContext, (uint32_t)pLayer->GetTransparency()) : nullptr;
}

COMPOSITION_NATIVE(GetChildrenCount)
{
    Layer *pLayer = ThisLayer(pContext, pThis);
    return pLayer != nullptr ? Long(pContext, pLayer->GetChildrenCount()) : nullptr;
}

// Uses the same unsigned index test as LayerOfList, but over the direct list of this layer: -1 or
// an index equal to the count gives null.
COMPOSITION_NATIVE(GetChildAt)
{
    Layer *pLayer = ThisLayer(pContext, pThis);
    if (pLayer == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    const uint32_t nIndex = (uint32_t)args.GetIntegerAt(0, -1);
    return nIndex < pLayer->GetChildrenCount() ? WrapLayer(pContext, pLayer->GetChildAt(nIndex)) : nullptr;
}

// Turns the bounds of the visible part, found with the given threshold, into a Rect of left, top,
// width and height. The script gets null when the engine finds no such part.
COMPOSITION_NATIVE(LayerSizeOf)
{
    Layer *pLayer = ThisLayer(pContext, pThis);
    if (pLayer == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    KGLImageComposition::Bounds bounds;
    if (!pLayer->GetVisibleRect(&bounds, (uint32_t)args.GetIntegerAt(0, 0)))
        return nullptr;
    // Right and bottom are the last column and row inside the bounds, hence the + 1. With left 10
    // and right 19 the width is 19 - 10 + 1 = 10, and a single pixel gives 1 by 1 instead of an
    // empty Rect.
    const int32_t rect[4] = {bounds.left, bounds.top, bounds.right - bounds.left + 1, bounds.bottom - bounds.top + 1};
    return ClassLib::NewStructureValue(pContext, L"Rect", rect, kRectBytes);
}

#undef COMPOSITION_NATIVE

// The L## pasting makes wide strings of plain literals, so the name must be written as a literal
// and not as a variable. The value is stored as a 64-bit integer in the row itself, with no native
// behind it.
#define COMPOSITION_CONSTANT(name, value)                                                                              \
    {                                                                                                                  \
        ClassLib::memberInteger, L##name, nullptr, nullptr, nullptr, 0, (int64_t)(value), 0, nullptr                   \
    }
// An empty params literal becomes L"", meaning no parameters, which differs from a null pointer.
#define COMPOSITION_METHOD(name, type, params, native, flags)                                                          \
    ClassLib::Member(ClassLib::memberMethod, L##name, L##type, L##params, native, flags)
// A procedure is a row with no result type and no flags; its native returns null.
#define COMPOSITION_PROCEDURE(name, params, native)                                                                    \
    ClassLib::Member(ClassLib::memberProcedure, L##name, nullptr, L##params, native, 0)

// Marks members that leave the object unchanged. Setters and the append and load methods must not
// carry it.
constexpr uint32_t kConst = ClassLib::kConstMethod;

// The values come straight from the engine's enumerators, so what getBlendMode and getType return
// can be compared with these names. The table carries no count, so MembersEnd has to stay last.
const MemberRow s_aCompositionConstants[] = {
    COMPOSITION_CONSTANT("blendPass", KGLImageComposition::blendPass),
    COMPOSITION_CONSTANT("blendNormal", KGLImageComposition::blendNormal),
    COMPOSITION_CONSTANT("blendDarken", KGLImageComposition::blendDarken),
    COMPOSITION_CONSTANT("blendLighten", KGLImageComposition::blendLighten),
    COMPOSITION_CONSTANT("blendHue", KGLImageComposition::blendHue),
    COMPOSITION_CONSTANT("blendSat", KGLImageComposition::blendSat),
    COMPOSITION_CONSTANT("blendColor", KGLImageComposition::blendColor),
    COMPOSITION_CONSTANT("blendLuminosity", KGLImageComposition::blendLuminosity),
    COMPOSITION_CONSTANT("blendMultiply", KGLImageComposition::blendMultiply),
    COMPOSITION_CONSTANT("blendDivision", KGLImageComposition::blendDivision),
    COMPOSITION_CONSTANT("blendAddition", KGLImageComposition::blendAddition),
    COMPOSITION_CONSTANT("blendSubtraction", KGLImageComposition::blendSubtraction),
    COMPOSITION_CONSTANT("blendScreen", KGLImageComposition::blendScreen),
    COMPOSITION_CONSTANT("blendDissolve", KGLImageComposition::blendDissolve),
    COMPOSITION_CONSTANT("blendOverlay", KGLImageComposition::blendOverlay),
    COMPOSITION_CONSTANT("blendHardLight", KGLImageComposition::blendHardLight),
    COMPOSITION_CONSTANT("blendSoftLight", KGLImageComposition::blendSoftLight),
    COMPOSITION_CONSTANT("blendDifference", KGLImageComposition::blendDifference),
    COMPOSITION_CONSTANT("layerNormal", KGLImageComposition::layerNormal),
    COMPOSITION_CONSTANT("layerBackground", KGLImageComposition::layerBackground),
    COMPOSITION_CONSTANT("layerGroup", KGLImageComposition::layerGroup),
    COMPOSITION_CONSTANT("layerEndOfGroup", KGLImageComposition::layerEndOfGroup),
    ClassLib::MembersEnd(),
};

// The order and defaults in each parameter list must match the positions and fallbacks the native
// reads: parent is argument 4 of appendLayer but argument 1 of appendGroupLayer. Natives with two
// template arguments stand in parentheses because the preprocessor would otherwise split them at
// the comma. The two readPsdFile rows are overloads sharing one native.
const MemberRow s_aCompositionMembers[] = {
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructComposition, 0, 0, 0, nullptr},
    COMPOSITION_METHOD("loadPsdFile", "boolean", "String file", &PsdPath<&KGLImageComposition::LoadPsdFile>, 0),
    COMPOSITION_METHOD("readPsdFile", "boolean", "InputStream is", (&PsdFile<&KGLImageComposition::ReadPsdFile, true>),
                       0),
    COMPOSITION_METHOD("readPsdFile", "boolean", "RandomAccessFile file",
                       (&PsdFile<&KGLImageComposition::ReadPsdFile, true>), 0),
    COMPOSITION_METHOD("savePsdFile", "boolean", "String file", &PsdPath<&KGLImageComposition::SavePsdFile>, 0),
    COMPOSITION_METHOD("writePsdFile", "boolean", "RandomAccessFile file",
                       (&PsdFile<&KGLImageComposition::WritePsdFile, false>), 0),
    COMPOSITION_PROCEDURE("setCanvasInfo", "int width, int height, int channels = 3", &SetCanvasInfo),
    COMPOSITION_METHOD("getCanvasSize", "Size", "", &GetCanvasSize, kConst),
    COMPOSITION_METHOD("getLayerCount", "int", "", &GetLayerCount, kConst),
    COMPOSITION_METHOD("getLayerAt", "ImageComposition.Layer", "int index",
                       (&LayerOfList<&KGLImageComposition::GetLayerCount, &KGLImageComposition::GetLayerAt>), kConst),
    COMPOSITION_METHOD("getLayerTreeCount", "int", "", &GetLayerTreeCount, kConst),
    COMPOSITION_METHOD("getLayerTreeAt", "ImageComposition.Layer", "int index",
                       (&LayerOfList<&KGLImageComposition::GetLayerTreeCount, &KGLImageComposition::GetLayerTreeAt>),
                       kConst),
    COMPOSITION_METHOD("appendLayer", "ImageComposition.Layer",
                       "String name, Image image = null, int x = 0, int y = 0, ImageComposition.Layer parent = null",
                       &AppendLayer, 0),
    COMPOSITION_METHOD("appendGroupLayer", "ImageComposition.Layer",
                       "String name, ImageComposition.Layer parent = null", &AppendGroupLayer, 0),
    ClassLib::MembersEnd(),
};

// Only what Layer adds to Image is listed, since LayerClass takes Image as its base. The
// nThreshold default of 0 is repeated as the fallback in LayerSizeOf.
const MemberRow s_aLayerMembers[] = {
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructLayer, 0, 0, 0, nullptr},
    COMPOSITION_METHOD("getParent", "ImageComposition.Layer", "", &GetParent, kConst),
    COMPOSITION_METHOD("getName", "String", "", &GetName, kConst),
    COMPOSITION_PROCEDURE("setName", "String name", &SetName),
    COMPOSITION_METHOD("getType", "int", "", &GetType, kConst),
    COMPOSITION_METHOD("getPosition", "Point", "", &GetPosition, kConst),
    COMPOSITION_PROCEDURE("setPosition", "int x, int y", &SetPosition),
    COMPOSITION_METHOD("getBlendMode", "int", "", &GetBlendMode, kConst),
    COMPOSITION_PROCEDURE("setBlendMode", "int blend", &SetBlendMode),
    COMPOSITION_METHOD("isVisible", "boolean", "", &IsVisible, kConst),
    COMPOSITION_METHOD("getTransparency", "int", "", &GetTransparency, kConst),
    COMPOSITION_METHOD("getChildrenCount", "int", "", &GetChildrenCount, kConst),
    COMPOSITION_METHOD("getChildAt", "ImageComposition.Layer", "int index", &GetChildAt, kConst),
    COMPOSITION_METHOD("layerSizeOf", "Rect", "int nThreshold = 0", &LayerSizeOf, kConst),
    ClassLib::MembersEnd(),
};

#undef COMPOSITION_CONSTANT
#undef COMPOSITION_METHOD
#undef COMPOSITION_PROCEDURE

} // namespace

// The class carries its short name; the full one used for lookup arises from its being a member of
// ImageComposition.
VNImageCompositionClass::LayerClass::LayerClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"Layer") {}

VNImageCompositionClass::LayerClass::~LayerClass() {}

// Sets the base before defining the members and marks the class defined last. A base already set
// is kept. If Image cannot be found, the class is still defined but has no base, so Image must be
// available before ImageComposition is defined.
void VNImageCompositionClass::LayerClass::Define(VNContext *pContext)
{
    VNClass *pImage = pContext != nullptr ? pContext->FindClass(L"Image") : nullptr;
    if (GetBaseClass() == nullptr && pImage != nullptr)
        SetBaseClass(pContext, pImage);
    DefineMembers(pContext);
    SetDefined(true);
}

void VNImageCompositionClass::LayerClass::DefineMembers(VNContext *pContext)
{
    // Layers keep the views of their locked pixels as images do.
    SetPrototypeInstance(new VNImageClass::ImageObject(nullptr, this));
    ClassLib::DefineMemberRows(pContext, this, s_aLayerMembers);
}

// Narrower than the test of Image, which accepts any engine image: here a plain image that is not
// a layer is refused.
bool VNImageCompositionClass::LayerClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<Layer>(pObject) != nullptr;
}

VNImageCompositionClass::VNImageCompositionClass(VNClass *pMetaclass)
    : RGenericNativeObjectClass(pMetaclass, c_wszComposition)
{}

VNImageCompositionClass::~VNImageCompositionClass() {}

// Runs in a fixed order: the object template, the nested Layer class, the constants, then the
// members whose types name Layer.
void VNImageCompositionClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    // Layer is a member before it is defined, since its own members name
    // their type "ImageComposition.Layer".
    VNClass *pLayer = new LayerClass(pContext->GetClassAt(VNContext::classClass));
    {
        // The inner block ends the quiet scope right after the member is added, so it does not
        // cover the definition of Layer that follows. The value DefineMember returns is not needed
        // and is released at once.
        VNContext::QuietScope quiet(pContext);
        pContext->ReleaseObject(DefineMember(pContext, L"Layer", pLayer));
    }
    pLayer->Define(pContext);
    ClassLib::DefineMemberRows(pContext, this, s_aCompositionConstants);
    ClassLib::DefineMemberRows(pContext, this, s_aCompositionMembers);
}

bool VNImageCompositionClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<KGLImageComposition>(pObject) != nullptr;
}

// The machine is not used; the parameter keeps the same shape as MakeImageClass. The new class is
// handed to the caller undefined, without its members.
VNClass *MakeImageCompositionClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNImageCompositionClass(pMetaclass);
}

} // namespace Velnor
