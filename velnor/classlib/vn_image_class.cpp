#include "velnor/classlib/vn_image_class.h"

#include "common/kovaragl/kgl_image_object.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNImageClass, Velnor::RGenericNativeObjectClass)

namespace Velnor {

namespace {

using ClassLib::MemberRow;

const wchar_t c_wszImage[] = L"Image";

VNObject *ConstructImage(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszImage);
    if (pNative != nullptr)
        pNative->AttachObject(new KovaraGL::KGLImage());
    return nullptr;
}

#define IMAGE_CONSTANT(name, value)                                                                                    \
    {                                                                                                                  \
        ClassLib::memberInteger, L##name, nullptr, nullptr, nullptr, 0, (value), 0, nullptr                            \
    }

const MemberRow s_aImageMembers[] = {
    IMAGE_CONSTANT("stereoBoth", -1),
    IMAGE_CONSTANT("stereoRight", 0),
    IMAGE_CONSTANT("stereoLeft", 1),
    IMAGE_CONSTANT("formatDefaultRGBA", 0),
    IMAGE_CONSTANT("formatRGB", 1),
    IMAGE_CONSTANT("formatGray", 2),
    IMAGE_CONSTANT("formatBGR", 3),
    IMAGE_CONSTANT("formatYUV", 4),
    IMAGE_CONSTANT("formatHSB", 6),
    IMAGE_CONSTANT("formatZ", 0x2005),
    IMAGE_CONSTANT("formatDepth", 0x12005),
    IMAGE_CONSTANT("formatARGB", 0x4000001),
    IMAGE_CONSTANT("formatABGR", 0x4000003),
    IMAGE_CONSTANT("formatTypeMask", 0xFFFF),
    IMAGE_CONSTANT("formatFlagDepth", 0x10000),
    IMAGE_CONSTANT("formatFlagPalette", 0x1000000),
    IMAGE_CONSTANT("formatFlagClipping", 0x2000000),
    IMAGE_CONSTANT("formatFlagAlpha", 0x4000000),
    IMAGE_CONSTANT("formatFlagNoProductOfAlpha", 0x8000000),
    IMAGE_CONSTANT("formatFlagSideBySide", 0x10000000),
    IMAGE_CONSTANT("lockRead", 1),
    IMAGE_CONSTANT("lockWrite", 2),
    IMAGE_CONSTANT("lockReadWrite", 3),
    IMAGE_CONSTANT("bufferNoWritable", 1),
    IMAGE_CONSTANT("bufferNoReadable", 2),
    IMAGE_CONSTANT("bufferNonPowerOf2", 8),
    IMAGE_CONSTANT("bufferForTexture", 0x10),
    IMAGE_CONSTANT("bufferForMipmapTexture", 0x20),
    IMAGE_CONSTANT("bufferForRenderTarget", 0x40),
    IMAGE_CONSTANT("bufferCubeMapTexture", 0x80),
    IMAGE_CONSTANT("bufferDeviceRenderBuffer", 0x200),
    IMAGE_CONSTANT("bufferMultisample", 0x400),
    IMAGE_CONSTANT("bufferCompressedTexture", 0x800),
    IMAGE_CONSTANT("bufferTexture3D", 0x1000),
    IMAGE_CONSTANT("bufferSampleNoSmooth", 0x10000),
    IMAGE_CONSTANT("bufferSampleTiling", 0x20000),
    IMAGE_CONSTANT("bufferOnMemory", 0),
    IMAGE_CONSTANT("bufferOnDeviceOnly", 0x100),
    IMAGE_CONSTANT("normalizeFormatMergeAnimation", 1),
    IMAGE_CONSTANT("normalizeFormatCastSize", 2),
    IMAGE_CONSTANT("normalizeFormatCastSizeBottom", 4),
    IMAGE_CONSTANT("atlasFlagExpandPOT", 1),
    IMAGE_CONSTANT("toneBrightness", 0),
    IMAGE_CONSTANT("toneMultiple", 1),
    IMAGE_CONSTANT("toneAdditional", 2),
    IMAGE_CONSTANT("toneOffsetMultiple", 3),
    IMAGE_CONSTANT("toneGamma", 4),
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructImage, 0, 0, 0, nullptr},
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

#undef IMAGE_CONSTANT

} // namespace

VNImageClass::VNImageClass(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, c_wszImage) {}

VNImageClass::~VNImageClass() {}

void VNImageClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aImageMembers);
}

bool VNImageClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<KovaraGL::KGLImageObject>(pObject) != nullptr;
}

VNObject *VNImageClass::NewImageObject(VNContext *pContext, KovaraGL::KGLImageObject *pImage)
{
    return ClassLib::WrapOwnedObject(pContext, c_wszImage, pImage);
}

VNObject *VNImageClass::NewImageReference(VNContext *pContext, KovaraGL::KGLImageObject *pImage)
{
    return ClassLib::WrapObject(pContext, c_wszImage, pImage);
}

KovaraGL::KGLImageObject *VNImageClass::GetImageObject(VNObject *pValue)
{
    return KSystem::TypedCast<KovaraGL::KGLImageObject>(VNNativeObject::GetNativeObject(pValue));
}

VNClass *MakeImageClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNImageClass(pMetaclass);
}

} // namespace Velnor
