/*
 * Lets VM programs read and change a 3D material and keeps its texture slots from holding released
 * images. A native goes through MaterialNative, which finds the material and hands it to the
 * native's body; attribute blocks cross between VM memory and the engine as little-endian words.
 * Each texture slot, front or back, has its own listener, which SetListenedTexture attaches to the
 * release server of an image that is a VM object. When that server reports the release,
 * OnImageReleased empties the slot. Both paths change slots under m_lock.
 */
#include "common/qvxxs/natives/nxs_material_object.h"

#include "base/nsl_little_endian.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/qvxxs/natives/nxs_image_object.h"
#include "common/qvxxs/natives/nxs_native_frame.h"

#include <cstring>

using KovaraGL::K3DMaterial;
using KovaraGL::K3DSurfaceAttribute;
using KovaraGL::KGLImageObject;
using NXSKovara2::MaterialObject;
using NXSKovara2::NativeCallArgs;
using NXSKovara2::NativeObjectRef;
using NXSKovara2Processor::Context;

NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::MaterialObject, NXSKovara2::Object, KovaraGL::K3DMaterial)

namespace NXSKovara2 {

// Each listener learns its owner, side and slot here, so a release needs no search. Side 0 is the
// front and side 1 the back, the same order SetListenedTexture and OnImageReleased use to index
// m_listeners.
MaterialObject::MaterialObject()
{
    for (int side = 0; side < 2; ++side)
        for (int i = 0; i < static_cast<int>(KovaraGL::textureMaxCount); ++i)
        {
            m_listeners[side][i].m_pOwner = this;
            m_listeners[side][i].m_nIndex = i;
            m_listeners[side][i].m_bBack = side != 0;
        }
}

// A listener left on a server would be told of a later release and call into a destroyed material.
MaterialObject::~MaterialObject()
{
    // The listeners leave their servers before the slots go.
    for (auto &side : m_listeners)
        for (SlotListener &listener : side)
            if (KSystem::KDependentNotificationServer *pServer = listener.GetServer())
                pServer->RemoveDependent(&listener);
}

const wchar_t *MaterialObject::GetVMClassName()
{
    return L"KovaraGL::Material";
}

// Stores the image in one slot and makes that slot's listener follow it. An image that is not a VM
// object, or null, is stored too, but the listener is then taken off whatever server it was on.
void MaterialObject::SetListenedTexture(bool bBack, KGLImageObject *pImage, int index, uint32_t flags, float apply,
                                        float param)
{
    // An index outside 0 to textureMaxCount - 1 is ignored without a report; it would otherwise
    // reach past m_listeners.
    if (index < 0 || index >= static_cast<int>(KovaraGL::textureMaxCount))
        return;
    SlotListener &listener = m_listeners[bBack ? 1 : 0][index];
    NXSImageObject *pObject = pImage != nullptr
                                  ? static_cast<NXSImageObject *>(pImage->DynamicCast(&NXSImageObject::m_RuntimeClass))
                                  : nullptr;
    // Attached before the slot is stored, so that a release from now on
    // finds the image in it.
    if (pObject != nullptr)
        pObject->GetReleaseServer()->AddDependent(&listener);
    else if (KSystem::KDependentNotificationServer *pServer = listener.GetServer())
        pServer->RemoveDependent(&listener);
    // The listener's image and the slot change under the lock OnImageReleased takes, so a release
    // cannot empty the slot between the two writes.
    KSystem::KCriticalSectionLock lock(&m_lock);
    // Null for an image that is not a VM object, which makes OnImageReleased leave such a slot
    // alone.
    listener.m_pImage = pObject != nullptr ? pImage : nullptr;
    if (bBack)
        SetBackTexture(pImage, index, flags, apply, param, nullptr);
    else
        SetTexture(pImage, index, flags, apply, param, nullptr);
}

// Empties the slot only if it still holds the image being released. An image set in front slot 0
// and back slot 2 has two listeners, so each slot is emptied by its own call.
void MaterialObject::OnImageReleased(bool bBack, int index, KGLImageObject *pImage)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    TextureSlots &slots = bBack ? m_back : m_face;
    // The slot may have been given another image while the release waited for the lock: if A was
    // being released and B is now stored, B stays.
    if (pImage == nullptr || slots.m_pImage[index] != pImage)
        return;
    // Only the image pointer is cleared; the flags and the two float parameters given with the
    // texture are not touched here.
    slots.m_pImage[index] = nullptr;
    m_listeners[bBack ? 1 : 0][index].m_pImage = nullptr;
    NotifyModified();
}

// The server argument is not needed, since the listener already knows its slot and the image it
// follows.
void MaterialObject::SlotListener::NotifyRelease(KSystem::KDependentNotificationServer *)
{
    m_pOwner->OnImageReleased(m_bBack, m_nIndex, m_pImage);
}

} // namespace NXSKovara2

// ---- Natives ------------------------------------------------------------------

namespace {

enum : uint32_t
{
    // Bytes translated for an attribute block. PutAttribute and GetAttribute touch 4 x
    // SurfaceAttributeWords bytes, which must not exceed this.
    AttributeBlockBytes = 128,
};

// Goes through a word array so that the VM sees little-endian words whatever the host's byte
// order; word 3, for example, lands in bytes 12 to 15.
void PutAttribute(uint8_t *p, const K3DSurfaceAttribute &attribute)
{
    uint32_t words[KovaraGL::SurfaceAttributeWords];
    memcpy(words, &attribute, sizeof(words));
    for (uint32_t i = 0; i < KovaraGL::SurfaceAttributeWords; ++i)
        nsl::PutU32(p + 4 * i, words[i]);
}

// The reverse of PutAttribute; both must keep the same word order, or an attribute read and set
// back would change.
K3DSurfaceAttribute GetAttribute(const uint8_t *p)
{
    uint32_t words[KovaraGL::SurfaceAttributeWords];
    for (uint32_t i = 0; i < KovaraGL::SurfaceAttributeWords; ++i)
        words[i] = nsl::GetU32(p + 4 * i);
    K3DSurfaceAttribute attribute;
    memcpy(static_cast<void *>(&attribute), words, sizeof(words));
    return attribute;
}

// Shared frame of the natives: a null result means success, a text is the error. The body runs
// only once the material has been found, so it can use self without a check.
template <class Body>
const wchar_t *MaterialNative(Context *pContext, void *pArguments, const wchar_t *pwszThis, const wchar_t *pwszPointer,
                              Body body)
{
    const NativeCallArgs args(pArguments);
    NativeObjectRef<K3DMaterial> self = NXSKovara2::LookupThis<K3DMaterial>(pContext, args);
    if (!self)
        return pwszThis;
    return body(self, args, pwszPointer);
}

// Null when argument 1 does not translate for the whole block; callers must test it before
// touching the bytes.
uint8_t *AttributeBlock(Context *pContext, const NativeCallArgs &args)
{
    return static_cast<uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), AttributeBlockBytes));
}

// Serves both sides. The image is not tested for null, so a null one goes on to the setter and,
// for a MaterialObject, detaches the slot's listener.
const wchar_t *TextureNative(Context *pContext, const NativeObjectRef<K3DMaterial> &self, const NativeCallArgs &args,
                             bool bBack)
{
    NativeObjectRef<KGLImageObject> image = NXSKovara2::LookupObjectArgument<KGLImageObject>(pContext, args.Handle(1));
    const int index = args.Int32(2);
    // A bad index ends the call as a success with nothing changed, not as an error text.
    if (index < 0 || index >= static_cast<int>(KovaraGL::textureMaxCount))
        return nullptr;
    const uint32_t flags = args.UInt32(3);
    const float apply = static_cast<float>(args.Double(4));
    const float param = static_cast<float>(args.Double(5));
    // The lookup accepts any K3DMaterial, but only a MaterialObject has listeners; other materials
    // take the plain setters below.
    MaterialObject *pObject =
        static_cast<MaterialObject *>(self.GetObject()->DynamicCast(&MaterialObject::m_RuntimeClass));
    if (pObject != nullptr)
        pObject->SetListenedTexture(bBack, image.Get(), index, flags, apply, param);
    else if (bBack)
        self->SetBackTexture(image.Get(), index, flags, apply, param, nullptr);
    else
        self->SetTexture(image.Get(), index, flags, apply, param, nullptr);
    return nullptr;
}

} // namespace

// The error texts are static because their pointers are returned to the caller and must outlive
// the call. The body is variadic so that commas outside parentheses do not split it into several
// macro arguments.
#define MATERIAL_NATIVE(name, ...)                                                                                     \
    const wchar_t *nxs_nakedcall_KovaraGL_Material_##name(Context *pContext, void *pArguments)                         \
    {                                                                                                                  \
        static constexpr auto s_textThis = NXSKovara2::ThisPointerText(L"Material::" #name);                           \
        static constexpr auto s_textPointer = NXSKovara2::JoinNativeText(L"invalid pointer for Material::" #name);     \
        return MaterialNative(pContext, pArguments, s_textThis.Text(), s_textPointer.Text(),                           \
                              [pContext](const NativeObjectRef<K3DMaterial> &self, const NativeCallArgs &args,         \
                                         const wchar_t *pwszPointer) -> const wchar_t * {                              \
                                  (void)args;                                                                          \
                                  (void)pwszPointer;                                                                   \
                                  (void)pContext;                                                                      \
                                  __VA_ARGS__                                                                          \
                              });                                                                                      \
    }

// The attribute natives return the pointer text before touching the material if the block does not
// translate. The texture getters return an address, not a pointer: an image with handle 5 gives
// 0x500000000, and one that is not a VM object gives 0.
MATERIAL_NATIVE(GetSurfaceAttribute, {
    uint8_t *p = AttributeBlock(pContext, args);
    if (p == nullptr)
        return pwszPointer;
    PutAttribute(p, self->FaceAttribute());
    return nullptr;
})
MATERIAL_NATIVE(GetBackSurfaceAttribute, {
    uint8_t *p = AttributeBlock(pContext, args);
    if (p == nullptr)
        return pwszPointer;
    PutAttribute(p, self->BackAttribute());
    return nullptr;
})
MATERIAL_NATIVE(IsEnabledBackSurfaceAttribute, {
    NXSKovara2::SetBool(pContext, self->IsEnabledBackSurfaceAttribute());
    return nullptr;
})
MATERIAL_NATIVE(SetSurfaceAttribute, {
    const uint8_t *p = AttributeBlock(pContext, args);
    if (p == nullptr)
        return pwszPointer;
    self->SetSurfaceAttribute(GetAttribute(p));
    return nullptr;
})
MATERIAL_NATIVE(SetBackSurfaceAttribute, {
    const uint8_t *p = AttributeBlock(pContext, args);
    if (p == nullptr)
        return pwszPointer;
    self->SetBackSurfaceAttribute(GetAttribute(p));
    return nullptr;
})
MATERIAL_NATIVE(EnableBackSurfaceAttribute, {
    self->EnableBackSurfaceAttribute(args.Bool(1));
    return nullptr;
})
MATERIAL_NATIVE(GetTexture, {
    NXSKovara2::SetResult(pContext, NXSKovara2::ImageObjectAddress(self->GetTexture(args.Int32(1))));
    return nullptr;
})
MATERIAL_NATIVE(GetBackTexture, {
    NXSKovara2::SetResult(pContext, NXSKovara2::ImageObjectAddress(self->GetBackTexture(args.Int32(1))));
    return nullptr;
})
MATERIAL_NATIVE(SetTexture, { return TextureNative(pContext, self, args, false); })
MATERIAL_NATIVE(SetBackTexture, { return TextureNative(pContext, self, args, true); })
MATERIAL_NATIVE(SetSubTextureZ, {
    self->SetSubTextureZ(args.Double(1));
    return nullptr;
})
#undef MATERIAL_NATIVE

NXSKovara2::Object *nxs_new_object_KovaraGL_Material(Context *, int)
{
    // The class index is not consulted; the same type is made for any value.
    return new MaterialObject();
}
