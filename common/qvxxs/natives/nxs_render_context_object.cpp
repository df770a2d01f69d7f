/*
 * Carries calls from VM code to a 3D render context and watches the images stored on it.
 * RenderContextNative finds the context behind "this", packs it with the arguments into a
 * RenderContextCall and runs the native's body, which turns VM addresses into pointers, unpacks
 * the records and calls the context. Environment images and shadow maps take a longer path when
 * "this" is a RenderContextObject: listeners are attached first, then the context and the listener
 * lists change together under m_lockImages. A released image comes back through its listener to
 * OnImageReleased, which works under the same lock. Natives return null on success and an error
 * text otherwise.
 */
#include "common/qvxxs/natives/nxs_render_context_object.h"

#include "base/nsl_little_endian.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/qvxxs/natives/nxs_image_object.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/natives/nxs_render_records.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_render_context.h"
#include "threed/model/k3d_vertex_buffer_interface.h"
#include "threed/render/k3d_hybrid_render_context.h"
#include "threed/render/kgl_standard_render_context.h"

#include <cstring>
#include <vector>

using KovaraGL::K3DLightEntry;
using KovaraGL::K3DMaterial;
using KovaraGL::K3DRenderBufferInterface;
using KovaraGL::K3DRenderContextInterface;
using KovaraGL::K3DVertexBufferInterface;
using KovaraGL::KGLImageObject;
using KovaraGL::ShadowMapInfo;
using NXSKovara2::Address;
using NXSKovara2::NativeCallArgs;
using NXSKovara2::NativeObjectRef;
using NXSKovara2::RenderContextObject;
using NXSKovara2::RenderContextOwnerObject;
using NXSKovara2Processor::Context;

// Each runtime class points at its parent's, from RenderContextOwnerObject through
// RenderContextObject to NXSVolatileObject. GetClassName returns the name stored here, which is
// separate from the VM class name given to the constructor.
const NSLRuntimeClass RenderContextObject::m_RuntimeClass = {"NXSKovara2::RenderContextObject",
                                                             &NXSKovara2::NXSVolatileObject::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(NXSKovara2::RenderContextObject, NXSKovara2::NXSVolatileObject)
const NSLRuntimeClass RenderContextOwnerObject::m_RuntimeClass = {"NXSKovara2::RenderContextOwnerObject",
                                                                  &RenderContextObject::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(NXSKovara2::RenderContextOwnerObject, NXSKovara2::RenderContextObject)

namespace NXSKovara2 {

namespace {

// SetEnvironmentMappingImage's flags that choose the refraction and the
// extra image slots.
constexpr uint32_t envSlotRefraction = 0x100;
constexpr uint32_t envSlotExtra = 0x200;

// Maps the flags to an index into m_envListeners, so the result must stay within 0 to 2. The extra
// bit is tested first and wins when both are set: 0x300 gives 2, 0x100 gives 1, and flags with
// neither bit give 0.
int32_t EnvironmentSlot(uint32_t flags)
{
    return (flags & envSlotExtra) != 0 ? 2 : (flags & envSlotRefraction) != 0 ? 1 : 0;
}

} // namespace

// Starts with no listeners: images already set on the context before it is handed over are not
// watched, only those stored through this object.
RenderContextObject::RenderContextObject(K3DRenderContextInterface *pContext, const wchar_t *pwszClassName)
    : m_pwszClassName(pwszClassName), m_pContext(pContext)
{}

RenderContextObject::~RenderContextObject()
{
    // Drops the listeners while the lock and the lists still exist, since each listener points
    // back at this object. If the context is already null this returns early, and nothing is left
    // behind, because listeners are kept only while there is a context.
    SetContext(nullptr);
}

const NSLRuntimeClass *RenderContextObject::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *RenderContextObject::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

bool RenderContextObject::IsKindOf(const NSLRuntimeClass *pClass) const
{
    // The object's own class chain answers first; only a class it does not know is asked of the
    // context.
    if (NSLClassKindOf(pClass))
        return true;
    // A null context ends the test with false. The comparison with this stops the object from
    // forwarding the question to itself, which would recurse without end.
    const NSLObject *pContext = static_cast<const KovaraGL::KGLPaintContextInterface *>(m_pContext);
    return pContext != nullptr && pContext != this && m_pContext->IsKindOf(pClass);
}

void *RenderContextObject::DynamicCast(const NSLRuntimeClass *pClass)
{
    // Same order as IsKindOf, and the two must stay in step: callers test the kind first and then
    // use the cast's result. The pointer returned here may belong to the context rather than to
    // this object.
    if (void *p = NSLClassCast(this, pClass))
        return p;
    const NSLObject *pContext = static_cast<const KovaraGL::KGLPaintContextInterface *>(m_pContext);
    return pContext != nullptr && pContext != this ? m_pContext->DynamicCast(pClass) : nullptr;
}

const wchar_t *RenderContextObject::GetVMClassName()
{
    // This is the pointer the constructor was given, so the text must live at least as long as the
    // object.
    return m_pwszClassName;
}

// Listeners leave their servers (under the engine-wide section) only after
// the image lock is left: the release broadcast takes the two the other
// way round.  Each operation moves the listeners it drops into a local
// list declared before its lock.

void RenderContextObject::SetContext(K3DRenderContextInterface *pContext)
{
    ListenerList dropped;
    std::lock_guard<std::mutex> lock(m_lockImages);
    // Setting the same context again is a no-op, so its images stay listened to. The comparison is
    // made under the lock because other threads may be storing or releasing images.
    if (pContext == m_pContext)
        return;
    // Moving a unique_ptr out leaves null behind, so the three slots are empty and ready for the
    // new context without further clearing.
    for (auto &listener : m_envListeners)
        dropped.push_back(std::move(listener));
    for (auto &listener : m_shadowListeners)
        dropped.push_back(std::move(listener));
    // The moved-from entries are still in the vector as null pointers; clear removes them.
    m_shadowListeners.clear();
    // Changed in the same locked stretch as the lists. A release that was waiting for the lock
    // then finds its listener in neither list and leaves the new context alone.
    m_pContext = pContext;
}

// Builds a listener and attaches it to the image's release server. The caller gets ownership and
// must keep the listener for as long as the image is stored; a null result means that there is
// nothing to watch, not that the call failed. It runs without m_lockImages, because attaching to a
// server must not happen inside that lock.
std::unique_ptr<RenderContextObject::ImageListener> RenderContextObject::Listen(KGLImageObject *pImage, bool bShadow,
                                                                                int32_t nSlot, uint32_t nFlags)
{
    // The image is asked for its NXSImageObject side, which has the release server. A null image
    // and an image of another kind both end as null here.
    NXSImageObject *pObject = pImage != nullptr
                                  ? static_cast<NXSImageObject *>(pImage->DynamicCast(&NXSImageObject::m_RuntimeClass))
                                  : nullptr;
    if (pObject == nullptr)
        return nullptr;
    auto listener = std::make_unique<ImageListener>();
    listener->m_pOwner = this;
    listener->m_pImage = pImage;
    listener->m_bShadow = bShadow;
    listener->m_nSlot = nSlot;
    listener->m_nFlags = nFlags;
    // Attached last: from this point a release may call the listener, which needs its owner, slot
    // and flags already filled in.
    pObject->GetReleaseServer()->AddDependent(listener.get());
    return listener;
}

// Replaces one environment slot in both the listener array and the context. A null image is
// allowed: Listen returns null, the old listener is dropped and the context is given the null
// image.
void RenderContextObject::StoreEnvironmentImage(KGLImageObject *pImage, uint32_t flags)
{
    const int32_t nSlot = EnvironmentSlot(flags);
    // Attached before the slot is stored, so that a release from now on
    // finds the image in it.
    std::unique_ptr<ImageListener> listener = Listen(pImage, false, nSlot, flags);
    ListenerList dropped;
    std::lock_guard<std::mutex> lock(m_lockImages);
    // Without a context nothing is stored. The new listener is a local declared before the lock,
    // so it is destroyed only after the lock is left.
    if (m_pContext == nullptr)
        return;
    // The old listener must leave the slot before the new one is moved in, since assigning over it
    // would destroy it under the lock. Storing B over A in slot 1 moves A's listener to dropped
    // and puts B's in its place.
    dropped.push_back(std::move(m_envListeners[nSlot]));
    m_envListeners[nSlot] = std::move(listener);
    // Called while the lock is still held, so that the listener in the slot and the image in the
    // context cannot be seen out of step by a release.
    m_pContext->SetEnvironmentMappingImage(pImage, flags);
}

// Splits the list in two and keeps the order of what remains. The caller must hold m_lockImages
// and must have declared dropped before taking it. With listeners for lights 0, 0 and 2, dropping
// light 0 moves two entries to dropped and leaves one; null entries are dropped as well.
void RenderContextObject::DropShadowListeners(int32_t idLight, ListenerList &dropped)
{
    ListenerList kept;
    for (auto &listener : m_shadowListeners)
        if (listener != nullptr && listener->m_nSlot != idLight)
            kept.push_back(std::move(listener));
        else
            dropped.push_back(std::move(listener));
    m_shadowListeners.swap(kept);
}

// A non-null depth image adds listeners to those the light already has; a null one removes them
// all. Returns the context's own result, or 1 when there is no context.
int RenderContextObject::StoreShadowMap(int32_t idLight, KGLImageObject *pDepth, const ShadowMapInfo *pInfo,
                                        KGLImageObject *pSecond)
{
    ListenerList added;
    // With a null depth image the second image is not listened to either. When there is a depth
    // image the second may still be null: Listen then returns null and nothing is added for it.
    if (pDepth != nullptr)
        for (KGLImageObject *pImage : {pDepth, pSecond})
            if (auto listener = Listen(pImage, true, idLight, 0))
                added.push_back(std::move(listener));
    ListenerList dropped;
    std::lock_guard<std::mutex> lock(m_lockImages);
    if (m_pContext == nullptr)
    {
        dropped.swap(added);
        return 1;
    }
    // Only the listeners go here; the call at the end passes the null depth image on to the
    // context, still under the lock.
    if (pDepth == nullptr)
        DropShadowListeners(idLight, dropped);
    for (auto &listener : added)
        m_shadowListeners.push_back(std::move(listener));
    return m_pContext->SetShadowMap(idLight, pDepth, pInfo, pSecond);
}

// Runs inside the image's release broadcast, so the engine-wide section is taken first and
// m_lockImages second. The listener may already have been replaced by another thread, so it acts
// only if the listener is still held.
void RenderContextObject::OnImageReleased(ImageListener *pListener)
{
    ListenerList dropped;
    std::lock_guard<std::mutex> lock(m_lockImages);
    if (m_pContext == nullptr)
        return;
    if (!pListener->m_bShadow)
    {
        std::unique_ptr<ImageListener> &slot = m_envListeners[pListener->m_nSlot];
        // A different listener in the slot means that another image was stored there in the
        // meantime; clearing the slot now would remove the wrong image.
        if (slot.get() != pListener)
            return;
        // The flags of the original store are passed again, so the context empties the same slot
        // that was filled: an image stored with 0x200 is cleared with 0x200.
        m_pContext->SetEnvironmentMappingImage(nullptr, pListener->m_nFlags);
        dropped.push_back(std::move(slot));
        return;
    }
    // Looks for this very listener, not just for its light: the light's maps may have been removed
    // and set again with other images since.
    bool bHeld = false;
    for (auto &listener : m_shadowListeners)
        bHeld = bHeld || listener.get() == pListener;
    if (!bHeld)
        return;
    // The context keeps a light's maps together: all of them go.
    m_pContext->SetShadowMap(pListener->m_nSlot, nullptr, nullptr, nullptr);
    // Takes the listeners of the light's other images too, matching the context, which has just
    // lost all its maps for that light. If light 3 has a depth and a second image, the release of
    // either one removes both listeners.
    DropShadowListeners(pListener->m_nSlot, dropped);
}

void RenderContextObject::ImageListener::NotifyRelease(KSystem::KDependentNotificationServer *)
{
    // Must remain the last statement: OnImageReleased can destroy this listener before it returns,
    // so no member may be touched afterwards.
    m_pOwner->OnImageReleased(this);
}

RenderContextOwnerObject::~RenderContextOwnerObject()
{
    // The order matters. The pointer is saved because SetContext clears the member, and the
    // listeners are dropped before the delete so that a release cannot reach a deleted context.
    // The base destructor then finds a null context and returns early.
    K3DRenderContextInterface *pContext = m_pContext;
    SetContext(nullptr);
    delete pContext;
}

const NSLRuntimeClass *RenderContextOwnerObject::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *RenderContextOwnerObject::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

bool RenderContextOwnerObject::IsKindOf(const NSLRuntimeClass *pClass) const
{
    // Tests the owner's class chain first, then lets the base try its own chain and the context.
    return NSLClassKindOf(pClass) || RenderContextObject::IsKindOf(pClass);
}

void *RenderContextOwnerObject::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (void *p = NSLClassCast(this, pClass))
        return p;
    return RenderContextObject::DynamicCast(pClass);
}

} // namespace NXSKovara2

// ---- Natives ------------------------------------------------------------------

namespace {

// Byte sizes of the records as they lie in VM memory, each the sum of the fields read or written
// below. A light is 8 + 8 + 16 + 16 + 8 + 8 = 64 bytes, and shadow information is five vectors
// (80), six floats (24) and four words (16), 120 in all. Changing a record means changing its size
// here as well.
enum : uint32_t
{
    ScreenVectorBytes = 12,
    EnvMatrixBytes = 48,
    LightBytes = 64,
    ShadowInfoBytes = 120,
    RayTracingBytes = 20,
    CapacityBytes = 128,
};

using NXSKovara2::FloatAt;
using NXSKovara2::PutFloat;

K3DFloatVector4 GetVector4(const uint8_t *p)
{
    K3DFloatVector4 v;
    v.x = FloatAt(p);
    v.y = FloatAt(p + 4);
    v.z = FloatAt(p + 8);
    v.w = FloatAt(p + 12);
    return v;
}

// Reads each field at its fixed offset instead of copying the block over the struct, so the result
// does not depend on how the compiler lays out K3DLightEntry. The caller must have translated 64
// bytes; the last word starts at 60.
K3DLightEntry GetLight(const uint8_t *p)
{
    K3DLightEntry light;
    light.typeLight = nsl::GetU32(p);
    light.rgbColor = nsl::GetU32(p + 4);
    light.fpBrightness = FloatAt(p + 8);
    light.fpAttenuationPower = FloatAt(p + 12);
    light.vecPosition = GetVector4(p + 16);
    light.vecDirection = GetVector4(p + 32);
    light.fpAngle = FloatAt(p + 48);
    light.fpGradation = FloatAt(p + 52);
    light.nReserved2[0] = nsl::GetU32(p + 56);
    light.nReserved2[1] = nsl::GetU32(p + 60);
    return light;
}

ShadowMapInfo GetShadowInfo(const uint8_t *p)
{
    ShadowMapInfo info;
    // The order of this table is the order of the vectors in the record: vLight at 0, vRay at 16,
    // up to vAxisY at 64.
    K3DFloatVector4 *pVectors[5] = {&info.vLight, &info.vRay, &info.vTarget, &info.vAxisX, &info.vAxisY};
    for (int i = 0; i < 5; ++i)
        *pVectors[i] = GetVector4(p + 16 * i);
    // The floats follow the five vectors, at 80 + 4 * i: fpFixErrorGap at 80 and zPersFar at 100.
    // The reserved words then begin at 104.
    float *pFloats[6] = {&info.fpFixErrorGap, &info.fpVarErrorGap, &info.zPersScreen,
                         &info.zPersScale,    &info.zPersNear,     &info.zPersFar};
    for (int i = 0; i < 6; ++i)
        *pFloats[i] = FloatAt(p + 80 + 4 * i);
    for (int i = 0; i < 4; ++i)
        info.nReserved[i] = nsl::GetU32(p + 104 + 4 * i);
    return info;
}

// An argument that yields no image is not an error here: the natives pass the null on, which is
// how a slot or a light's maps are removed.
NativeObjectRef<KGLImageObject> ImageArgument(Context *pContext, const NativeCallArgs &args, int k)
{
    return NXSKovara2::LookupObjectArgument<KGLImageObject>(pContext, args.Handle(k));
}

// The object behind "this" when it is a render-context object (null for a
// context reached through another wrapper).
RenderContextObject *AsRenderContextObject(const NativeObjectRef<K3DRenderContextInterface> &self)
{
    // The image natives need this object, because storing on the context directly would leave the
    // image without a listener. DynamicCast returns a void pointer to the class asked for, so it
    // must be cast to exactly that class.
    NXSKovara2::Object *pObject = self.GetObject();
    return pObject != nullptr && pObject->IsKindOf(&RenderContextObject::m_RuntimeClass)
               ? static_cast<RenderContextObject *>(pObject->DynamicCast(&RenderContextObject::m_RuntimeClass))
               : nullptr;
}

// What a native's body works with. It holds references to locals of RenderContextNative, so it
// must not outlive the call. In and Out translate the same way and differ only in constness;
// callers check for null, which they report as an invalid pointer.
struct RenderContextCall
{
    Context *pContext;
    const NativeCallArgs &args;
    const NativeObjectRef<K3DRenderContextInterface> &self;
    const NXSKovara2::RenderNativeTexts &texts;

    K3DRenderContextInterface *Context3D() const { return self.Get(); }
    K3DRenderBufferInterface *Face() const { return self.Get(); }
    const uint8_t *In(int k, uint32_t nBytes) const
    {
        return static_cast<const uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(k), nBytes));
    }
    uint8_t *Out(int k, uint32_t nBytes) const
    {
        return static_cast<uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(k), nBytes));
    }
};

// The part shared by the natives that work on an object. If "this" does not lead to a render
// context, the body is not run and the text for a bad "this" is returned. The bodies count their
// arguments from 1, while NewContext, which has no object, reads its argument at 0.
template <class Body>
const wchar_t *RenderContextNative(Context *pContext, void *pArguments, const NXSKovara2::RenderNativeTexts &texts,
                                   Body body)
{
    const NativeCallArgs args(pArguments);
    NativeObjectRef<K3DRenderContextInterface> self = NXSKovara2::LookupThis<K3DRenderContextInterface>(pContext, args);
    if (!self)
        return texts.pwszThis;
    return body(RenderContextCall{pContext, args, self, texts});
}

} // namespace

// Defines one native from its name and body. The body is taken as __VA_ARGS__ because commas
// outside parentheses, as in a declaration of several variables, would otherwise split it into
// several macro arguments. The texts are static constexpr, so the pointers returned to the VM stay
// valid after the call. The lambda captures nothing: a body reaches its data only through call.
#define RC_NATIVE(name, ...)                                                                                           \
    const wchar_t *nxs_nakedcall_KovaraGL_RenderContext_##name(Context *pContext, void *pArguments)                    \
    {                                                                                                                  \
        static constexpr auto s_textThis = NXSKovara2::ThisPointerText(L"RenderContext::" #name);                      \
        static constexpr auto s_textPointer =                                                                          \
            NXSKovara2::JoinNativeText(L"invalid pointer for RenderContext::" #name);                                  \
        static constexpr auto s_textObject = NXSKovara2::ObjectPointerText(L"RenderContext::" #name);                  \
        static constexpr NXSKovara2::RenderNativeTexts s_texts = {s_textThis.Text(), s_textPointer.Text(),             \
                                                                  s_textObject.Text()};                                \
        return RenderContextNative(pContext, pArguments, s_texts,                                                      \
                                   [](const RenderContextCall &call) -> const wchar_t * { __VA_ARGS__ });              \
    }

// The bodies written out here translate their addresses and look up their objects before they call
// the context, so a call rejected with a text leaves it unchanged. Results go back through
// SetInt32, SetBool or SetResult; GetParallax copies the double's bits with memcpy to fit the
// integer result. SetShadingFlag, Begin3DRenderer and End3DRenderer split one 64-bit slot:
// 0x0000000200000001 gives 2 as the second word. SetEnvironmentMappingMatrix also fills the pad
// fields: i = 7 is row 1, column 3, so offset 28 goes to pad1.
RC_NATIVE(AppendMatrixTransformation, {
    return NXSKovara2::PutMatrixTransformation(call.pContext, call.args, call.Face(), false, call.texts.pwszPointer);
})
RC_NATIVE(SetMatrixTransformation, {
    return NXSKovara2::PutMatrixTransformation(call.pContext, call.args, call.Face(), true, call.texts.pwszPointer);
})
RC_NATIVE(GetMatrixTransformation, {
    return NXSKovara2::ReadMatrixTransformation(call.pContext, call.args, call.Face(), call.texts.pwszPointer);
})
RC_NATIVE(SetProjectionScreen, {
    const uint8_t *p = call.In(1, ScreenVectorBytes);
    if (p == nullptr)
        return call.texts.pwszPointer;
    const K3DFloatVector vScreen(FloatAt(p), FloatAt(p + 4), FloatAt(p + 8));
    NXSKovara2::SetInt32(call.pContext,
                         call.Context3D()->SetProjectionScreen(vScreen, call.args.Double(2), call.args.Double(3)));
    return nullptr;
})
RC_NATIVE(GetProjectionScreen, {
    uint8_t *pScreen = call.Out(1, ScreenVectorBytes);
    uint8_t *pScale = call.Out(2, 8);
    uint8_t *pAspect = call.Out(3, 8);
    if (pScreen == nullptr || pScale == nullptr || pAspect == nullptr)
        return call.texts.pwszPointer;
    K3DFloatVector vScreen;
    double zScale = 0;
    double pixelAspect = 0;
    const int nResult = call.Context3D()->GetProjectionScreen(vScreen, zScale, pixelAspect);
    PutFloat(pScreen, vScreen.x);
    PutFloat(pScreen + 4, vScreen.y);
    PutFloat(pScreen + 8, vScreen.z);
    NXSKovara2::PutDouble(pScale, zScale);
    NXSKovara2::PutDouble(pAspect, pixelAspect);
    NXSKovara2::SetInt32(call.pContext, nResult);
    return nullptr;
})
RC_NATIVE(GetPerspectiveMatrix, {
    uint8_t *p = call.Out(1, NXSKovara2::FloatMatrixBytes);
    if (p == nullptr)
        return call.texts.pwszPointer;
    K4DFloatMatrix matrix;
    const bool bResult = call.Context3D()->GetPerspectiveMatrix(matrix);
    NXSKovara2::PutFloatMatrix(p, matrix);
    NXSKovara2::SetBool(call.pContext, bResult);
    return nullptr;
})
RC_NATIVE(SetPerspectiveMatrix, {
    const uint8_t *p = call.In(2, NXSKovara2::FloatMatrixBytes);
    if (p == nullptr)
        return call.texts.pwszPointer;
    call.Context3D()->SetPerspectiveMatrix(call.args.Int32(1), NXSKovara2::GetFloatMatrix(p), call.args.Bool(3));
    return nullptr;
})
RC_NATIVE(EnablePerspectiveMatrix, {
    call.Context3D()->EnablePerspectiveMatrix(call.args.Bool(1));
    return nullptr;
})
RC_NATIVE(SetCamera, {
    const uint8_t *pMatrix = call.In(1, NXSKovara2::MatrixBytes);
    const uint8_t *pVector = call.In(2, NXSKovara2::VectorBytes);
    if (pMatrix == nullptr || pVector == nullptr)
        return call.texts.pwszPointer;
    call.Context3D()->SetCamera(NXSKovara2::GetMatrix(pMatrix), NXSKovara2::GetVector(pVector));
    return nullptr;
})
RC_NATIVE(GetCamera, {
    uint8_t *pMatrix = call.Out(1, NXSKovara2::MatrixBytes);
    uint8_t *pVector = call.Out(2, NXSKovara2::VectorBytes);
    if (pMatrix == nullptr || pVector == nullptr)
        return call.texts.pwszPointer;
    K3DMatrix matrix;
    K3DVector vector;
    call.Context3D()->GetCamera(matrix, vector);
    NXSKovara2::PutMatrix(pMatrix, matrix);
    NXSKovara2::PutVector(pVector, vector);
    return nullptr;
})
RC_NATIVE(SetParallax, {
    call.Context3D()->SetParallax(call.args.Double(1), call.args.Double(2), call.args.Double(3));
    return nullptr;
})
RC_NATIVE(GetParallax, {
    const double f = call.Context3D()->GetParallax();
    uint64_t nBits;
    memcpy(&nBits, &f, 8);
    NXSKovara2::SetResult(call.pContext, nBits);
    return nullptr;
})
RC_NATIVE(SetZClipRange, {
    call.Context3D()->SetZClipRange(call.args.Double(1), call.args.Double(2));
    return nullptr;
})
RC_NATIVE(SetLightEntries, {
    const uint32_t nCount = call.args.UInt32(2);
    std::vector<K3DLightEntry> lights;
    if (nCount != 0)
    {
        // The whole array is translated at once: three lights need 192 bytes. A count of zero
        // skips this, so the address is then not looked at and the context receives a null pointer
        // with a count of 0.
        const uint8_t *p = static_cast<const uint8_t *>(
            NXSKovara2::TranslateArray(call.pContext, call.args.Address(1), nCount, LightBytes));
        if (p == nullptr)
            return call.texts.pwszPointer;
        lights.reserve(nCount);
        // The cast makes the product a size_t. In 32 bits, 64 * i would wrap to 0 at i = 67108864
        // and read the first light again.
        for (uint32_t i = 0; i < nCount; ++i)
            lights.push_back(GetLight(p + static_cast<size_t>(LightBytes) * i));
    }
    call.Context3D()->SetLightEntries(lights.empty() ? nullptr : lights.data(), nCount);
    return nullptr;
})
RC_NATIVE(SetShadowMap, {
    NativeObjectRef<KGLImageObject> depth = ImageArgument(call.pContext, call.args, 2);
    NativeObjectRef<KGLImageObject> second = ImageArgument(call.pContext, call.args, 4);
    ShadowMapInfo info;
    const ShadowMapInfo *pInfo = nullptr;
    if (depth)
    {
        // Read only when there is a depth image, so a call that removes a light's maps may pass
        // any address for the information.
        const uint8_t *p = call.In(3, ShadowInfoBytes);
        if (p == nullptr)
            return call.texts.pwszPointer;
        // info is declared outside this block because pInfo points at it until the context has
        // been called.
        info = GetShadowInfo(p);
        pInfo = &info;
    }
    if (RenderContextObject *pObject = AsRenderContextObject(call.self))
        pObject->StoreShadowMap(call.args.Int32(1), depth.Get(), pInfo, second.Get());
    else
        call.Context3D()->SetShadowMap(call.args.Int32(1), depth.Get(), pInfo, second.Get());
    return nullptr;
})
RC_NATIVE(SetFog, {
    call.Context3D()->SetFog(call.args.UInt32(1), call.args.Double(2), call.args.Double(3));
    return nullptr;
})
RC_NATIVE(EnableFog, {
    call.Context3D()->EnableFog(call.args.Bool(1));
    return nullptr;
})
RC_NATIVE(SetShadingFlag, {
    call.Face()->SetShadingFlag(call.args.UInt32(1), static_cast<uint32_t>(call.args.Slot(1) >> 32));
    return nullptr;
})
RC_NATIVE(GetShadingFlag, {
    NXSKovara2::SetResult(call.pContext, call.Face()->GetShadingFlag());
    return nullptr;
})
RC_NATIVE(SetRayTracingParameter, {
    const uint8_t *p = call.In(1, RayTracingBytes);
    if (p == nullptr)
        return call.texts.pwszPointer;
    uint32_t words[RayTracingBytes / 4];
    for (uint32_t i = 0; i < RayTracingBytes / 4; ++i)
        words[i] = nsl::GetU32(p + 4 * i);
    call.Context3D()->SetRayTracingParameter(words);
    return nullptr;
})
RC_NATIVE(SetEnvironmentMappingImage, {
    NativeObjectRef<KGLImageObject> image = ImageArgument(call.pContext, call.args, 1);
    if (RenderContextObject *pObject = AsRenderContextObject(call.self))
        pObject->StoreEnvironmentImage(image.Get(), call.args.UInt32(2));
    else
        call.Context3D()->SetEnvironmentMappingImage(image.Get(), call.args.UInt32(2));
    return nullptr;
})
RC_NATIVE(SetEnvironmentMappingMatrix, {
    const uint8_t *p = call.In(1, EnvMatrixBytes);
    if (p == nullptr)
        return call.texts.pwszPointer;
    K3DFloatMatrix matrix;
    float *pRows[3][4] = {{&matrix.m00, &matrix.m01, &matrix.m02, &matrix.pad0},
                          {&matrix.m10, &matrix.m11, &matrix.m12, &matrix.pad1},
                          {&matrix.m20, &matrix.m21, &matrix.m22, &matrix.pad2}};
    for (int i = 0; i < 12; ++i)
        *pRows[i / 4][i % 4] = FloatAt(p + 4 * i);
    call.Context3D()->SetEnvironmentMappingMatrix(matrix);
    return nullptr;
})
RC_NATIVE(SetOffsetBorderColor, {
    call.Face()->SetOffsetBorderColor(call.args.UInt32(1));
    return nullptr;
})
RC_NATIVE(SetOffsetBorderCoefficient, {
    call.Face()->SetOffsetBorderCoefficient(static_cast<float>(call.args.Double(1)),
                                            static_cast<float>(call.args.Double(2)));
    return nullptr;
})
RC_NATIVE(SetOptionalFeature, {
    const uint32_t nSize = call.args.UInt32(4);
    const void *pBlock = NXSKovara2::TranslateArgument(call.pContext, call.args.Address(3), nSize);
    // A block that is not there has no size either.
    NXSKovara2::SetInt32(call.pContext, call.Face()->SetOptionalFeature(call.args.Int32(1), call.args.Int32(2), pBlock,
                                                                        pBlock != nullptr ? nSize : 0));
    return nullptr;
})
RC_NATIVE(GetRenderingCapacity, {
    uint8_t *p = call.Out(1, CapacityBytes);
    if (p == nullptr)
        return call.texts.pwszPointer;
    uint32_t words[CapacityBytes / 4] = {};
    call.Context3D()->GetRenderingCapacity(words);
    for (uint32_t i = 0; i < CapacityBytes / 4; ++i)
        nsl::PutU32(p + 4 * i, words[i]);
    return nullptr;
})
RC_NATIVE(CurrentParallaxView, {
    NXSKovara2::SetInt32(call.pContext, call.Context3D()->CurrentParallaxView());
    return nullptr;
})
RC_NATIVE(SelectParallaxView, {
    NXSKovara2::SetInt32(call.pContext, call.Context3D()->SelectParallaxView(call.args.Int32(1)));
    return nullptr;
})
RC_NATIVE(SetRenderingBufferSize, {
    NXSKovara2::SetInt32(call.pContext, call.Context3D()->SetRenderingBufferSize(call.args.UInt32(1)));
    return nullptr;
})
RC_NATIVE(Begin3DRenderer, {
    NXSKovara2::SetInt32(call.pContext, call.Context3D()->Begin3DRenderer(
                                            call.args.UInt32(1), static_cast<uint32_t>(call.args.Slot(1) >> 32)));
    return nullptr;
})
RC_NATIVE(End3DRenderer, {
    NXSKovara2::SetInt32(call.pContext, call.Context3D()->End3DRenderer(
                                            call.args.UInt32(1), static_cast<uint32_t>(call.args.Slot(1) >> 32)));
    return nullptr;
})
RC_NATIVE(AddIndexedTriangleList,
          { return NXSKovara2::AddIndexedTriangles(call.pContext, call.args, call.Face(), call.texts); })
RC_NATIVE(AddTriangleStrip, { return NXSKovara2::AddStrip(call.pContext, call.args, call.Face(), call.texts); })
RC_NATIVE(AddIndexedPrimitiveList,
          { return NXSKovara2::AddPrimitives(call.pContext, call.args, call.Face(), call.texts); })
RC_NATIVE(AddVertexBuffer, {
    bool bFound;
    NativeObjectRef<K3DMaterial> material = NXSKovara2::MaterialArgument(call.pContext, call.args, 1, bFound);
    NativeObjectRef<K3DVertexBufferInterface> buffer =
        NXSKovara2::LookupObjectArgument<K3DVertexBufferInterface>(call.pContext, call.args.Handle(3));
    if (!bFound || !buffer)
        return call.texts.pwszObject;
    const uint32_t nInstances = call.args.UInt32(6);
    const K4DFloatMatrix *pMatrices = nullptr;
    const Color3D *pColors = nullptr;
    if (!NXSKovara2::TranslateInstanceArrays(call.pContext, call.args, 7, nInstances, pMatrices, pColors))
        return call.texts.pwszPointer;
    NXSKovara2::SetInt32(call.pContext, call.Face()->AddVertexBuffer(material.Get(), call.args.UInt32(2), buffer.Get(),
                                                                     call.args.Int32(4), call.args.Int32(5), nInstances,
                                                                     pMatrices, pColors));
    return nullptr;
})
#undef RC_NATIVE

namespace {

// Registers an owner over the renderer; without one (a kind whose device
// is missing) there is nothing to hand out.
const wchar_t *NewOwner(Context *pContext, K3DRenderContextInterface *pRenderer)
{
    // A missing renderer is reported to the VM as a null result, not as an error text. Otherwise
    // the new object takes ownership of the renderer and deletes it in its destructor.
    if (pRenderer == nullptr)
        NXSKovara2::SetResult(pContext, 0);
    else
        NXSKovara2::RegisterNewObject(pContext, new RenderContextOwnerObject(pRenderer), 0);
    return nullptr;
}

} // namespace

const wchar_t *nxs_nakedcall_KovaraGL_RenderContext_NewContext(Context *pContext, void *pArguments)
{
    const NativeCallArgs args(pArguments);
    // The kind is passed on as it is; a kind that gives no renderer is handled in NewOwner.
    return NewOwner(pContext, KovaraGL::K3DRenderContext::CreateRenderer(args.Int32(0)));
}

// Neither argument is used. The new object keeps the default VM class name, and the standard
// context is deleted together with it.
NXSKovara2::Object *nxs_new_object_KovaraGL_RenderContext(Context *, int)
{
    return new RenderContextOwnerObject(new KovaraGL::KGLStandardRenderContext());
}

// Differs from the standard factory in two ways: the standard context is wrapped in a hybrid one,
// and the VM class name must be given because the default names the plain render context. Only the
// pointer to the name is kept, which a string literal allows.
NXSKovara2::Object *nxs_new_object_KovaraGL_HybridRenderContext(Context *, int)
{
    return new RenderContextOwnerObject(
        new KovaraGL::K3DHybridRenderContext(new KovaraGL::KGLStandardRenderContext(), nullptr),
        L"KovaraGL::HybridRenderContext");
}
