/*
 * Gives scripts the RenderContext class, a thin layer over an engine object reached through
 * K3DRenderContextInterface. A script call lands in a native function, which builds a Call to
 * resolve this and check the arguments, copies values between script byte records and engine
 * types, calls the engine and wraps the result. ContextObject, the script object itself, also
 * holds references to the images the engine was told to draw into or read shadow depth from, so
 * they live at least as long as the engine may use them. Engine calls that replace such images
 * come first, and the old references are dropped afterwards. Define and DefineMembers join the
 * constants, member tables and nested structures to the class.
 */
#include "velnor/classlib/vn_render_context_class.h"

#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "threed/model/k3d_render_context.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/classlib/vn_image_class.h"
#include "velnor/system/vn_array.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNRenderContextClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNRenderContextClass::VNLightClass, Velnor::VNFieldStructureClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNRenderContextClass::VNShadowMapInfoClass, Velnor::VNFieldStructureClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNRenderContextClass::ContextObject, Velnor::VNNativeObject)

namespace Velnor {

using KovaraGL::K3DRenderContextInterface;
using KovaraGL::KGLImageObject;

namespace {

using ClassLib::Member;
using ClassLib::MemberRow;
using ClassLib::MembersEnd;
using Field = VNFieldStructureClass::Field;
using Args = VNContext::KArgList;

constexpr uint32_t kConst = ClassLib::kConstMethod;
const wchar_t c_wszRenderContext[] = L"RenderContext";

// One light as a script sees it, in the order the engine reads it: SetLightEntries casts the
// script's bytes straight to K3DLightEntry at 64 bytes each. With 16 bytes per Vector3D4 the sum
// is 4 scalars (16) + 2 vectors (32) + 2 floats (8) + 2 reserved ints (8) = 64. Adding, removing
// or reordering a row shifts what the engine reads. The row with a null name ends the table.
const Field s_aLightFields[] = {
    {L"typeLight", VNContext::classInt, 0, false, 0},      {L"rgbColor", VNContext::classInt, 0, false, 0},
    {L"fpBrightness", VNContext::classFloat, 0, false, 0}, {L"fpAttenuationPower", VNContext::classFloat, 0, false, 0},
    {L"vecPosition", 0, 0, false, 0, L"Vector3D4"},        {L"vecDirection", 0, 0, false, 0, L"Vector3D4"},
    {L"fpAngle", VNContext::classFloat, 0, false, 0},      {L"fpGradation", VNContext::classFloat, 0, false, 0},
    {L"nReserved2", VNContext::classInt, 2, false, 0},     {nullptr, 0, 0, false, 0},
};
// Must keep the layout of KovaraGL::ShadowMapInfo, because SetShadowMap passes the script's bytes
// to the engine by a cast and checks only their size. The third value of a row is an element count
// where it is not zero, so nReserved takes four ints.
const Field s_aShadowMapFields[] = {
    {L"vLight", 0, 0, false, 0, L"Vector3D4"},
    {L"vRay", 0, 0, false, 0, L"Vector3D4"},
    {L"vTarget", 0, 0, false, 0, L"Vector3D4"},
    {L"vAxisX", 0, 0, false, 0, L"Vector3D4"},
    {L"vAxisY", 0, 0, false, 0, L"Vector3D4"},
    {L"fpFixErrorGap", VNContext::classFloat, 0, false, 0},
    {L"fpVarErrorGap", VNContext::classFloat, 0, false, 0},
    {L"zPersScreen", VNContext::classFloat, 0, false, 0},
    {L"zPersScale", VNContext::classFloat, 0, false, 0},
    {L"zPersNear", VNContext::classFloat, 0, false, 0},
    {L"zPersFar", VNContext::classFloat, 0, false, 0},
    {L"nReserved", VNContext::classInt, 4, false, 0},
    {nullptr, 0, 0, false, 0},
};
// The nested structures have fields but no methods; their constructors still need a table, and
// this one holds nothing but the end marker.
const MemberRow s_aNoMembers[] = {MembersEnd()};

// One member call: this resolved to the engine context (else "RenderContext.
// <member> の this が null です"), the arguments, the texts of the member.
struct Call
{
    // A constructor cannot report failure, so a this without an engine context raises the script
    // exception here and leaves m_pRender null. Whoever builds a Call has to test m_pRender before
    // using it, which the CALL macro does.
    Call(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments, const wchar_t *pwszMember)
        : m_pContext(pContext), m_pThis(pThis), m_args(ppArguments, nArguments), m_pwszMember(pwszMember),
          m_pRender(KSystem::TypedCast<K3DRenderContextInterface>(VNNativeObject::GetNativeObject(pThis)))
    {
        if (m_pRender == nullptr)
            ClassLib::RaiseMethodText(pContext, c_wszRenderContext, pwszMember, L"の this が null です", nullptr);
    }
    // A structure argument of nSize bytes, else the member's argument text.
    uint8_t *Need(uint32_t nIndex, uint32_t nSize)
    {
        // The size is part of the lookup, so a non-null result may be read or written for nSize
        // bytes and no further.
        uint8_t *pData = ClassLib::FindStructureArgument(m_args, nIndex, nSize);
        if (pData == nullptr)
            RaiseArgument();
        // Null means the exception is already raised, so callers just return. Those needing
        // several structures ask for the next only when the previous one was found, which keeps it
        // to one exception per call.
        return pData;
    }
    // Also used for arguments that are present but unusable, such as a negative light count; the
    // text is the same in each case.
    void RaiseArgument()
    {
        ClassLib::RaiseMethodText(m_pContext, c_wszRenderContext, m_pwszMember, L"の引数が null です",
                                  L"IllegalArgumentException");
    }
    VNObject *Bool(bool bValue) { return m_pContext->NewBoolean(bValue); }
    // Engine status codes count 0 as success, so 0 becomes true and any other value false. Engine
    // calls that already return bool go through Bool instead; mixing the two up would invert the
    // answer.
    VNObject *Status(int nResult) { return m_pContext->NewBoolean(nResult == 0); }

    VNContext *m_pContext;
    VNObject *m_pThis;
    Args m_args;
    const wchar_t *m_pwszMember;
    // Borrowed for the length of one call; Call never deletes it.
    K3DRenderContextInterface *m_pRender;
};

// The common signature of the native functions in the member table. The parameter names matter,
// since CALL refers to them by name; the unnamed second parameter is not used by any of them.
#define CONTEXT_NATIVE(name)                                                                                           \
    VNObject *name(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
// Declares the local variable call and leaves the function when this has no engine context. It
// expands to several statements, so it belongs at the top of a function body and not under an if
// without braces.
#define CALL(member)                                                                                                   \
    Call call(pContext, pThis, ppArguments, nArguments, member);                                                       \
    if (call.m_pRender == nullptr)                                                                                     \
        return nullptr;

// Null when this is missing or its target is not a ContextObject. Callers then skip the
// bookkeeping of images, while the engine call itself has already been made.
VNRenderContextClass::ContextObject *ThisContextObject(VNObject *pThis)
{
    return KSystem::TypedCast<VNRenderContextClass::ContextObject>(pThis != nullptr ? pThis->Dereference() : nullptr);
}

// Reads three packed 4-byte floats. Copying them out first puts no alignment demand on the
// script's bytes; the caller must have checked that 12 bytes are there.
K3DVector VectorFrom(const uint8_t *pData)
{
    float v[3];
    std::memcpy(v, pData, 12);
    return K3DVector(v[0], v[1], v[2]);
}

// Unlike VectorFrom this copies the bytes as they are, so it relies on K3DFloatVector starting
// with its three 4-byte floats.
K3DFloatVector FloatVectorFrom(const uint8_t *pData)
{
    K3DFloatVector v;
    std::memcpy(&v, pData, 12);
    return v;
}

CONTEXT_NATIVE(ConstructContext)
{
    (void)ppArguments;
    (void)nArguments;
    // When there is no object under construction to fill, no engine context is created, so nothing
    // can leak.
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszRenderContext);
    if (pNative != nullptr)
        pNative->AttachObject(static_cast<KovaraGL::KGLPaintContextInterface *>(new KovaraGL::K3DRenderContext()));
    // The constructor's effect is the attached engine object, not a return value. The new context
    // is passed as its KGLPaintContextInterface base, just as NewOwnedContext does.
    return nullptr;
}

CONTEXT_NATIVE(AttachMultiTargetImages)
{
    CALL(L"attachMultiTargetImages")
    VNObject *pTargets = call.m_args.GetObjectAt(0);
    VNObject *pArray = pTargets != nullptr ? pTargets->Dereference() : nullptr;
    if (pArray == nullptr)
    {
        call.RaiseArgument();
        return nullptr;
    }
    const uint32_t nCount = pArray->GetElementCount();
    // The slots start as null and keep the script's positions: for {imageA, null, imageB} the
    // engine gets three entries with a null in the middle, while kept holds only the two script
    // objects.
    std::vector<KGLImageObject *> images(nCount, nullptr);
    std::vector<VNObject *> kept;
    for (uint32_t i = 0; i < nCount; i++)
    {
        VNObject *pElement = pArray->GetElementAt(pContext, i);
        VNObject *pImage = pElement != nullptr ? pElement->Dereference() : nullptr;
        images[i] = VNImageClass::GetImageObject(pImage);
        if (images[i] != nullptr)
            kept.push_back(pImage);
        // Gives back the element obtained from GetElementAt on each pass. The pointers in kept
        // carry no reference of their own; KeepTargets takes those.
        pContext->ReleaseObject(pElement);
    }
    const int nResult = call.m_pRender->AttachMultiTargetImages(images.data(), nCount);
    // The context draws into the images from now on: their script objects
    // stay alive as long as it may.
    if (auto *pObject = ThisContextObject(pThis))
        pObject->KeepTargets(kept);
    return call.Status(nResult);
}

CONTEXT_NATIVE(GetMultiTargetImages)
{
    CALL(L"getMultiTargetImages")
    uint32_t nCount = 0;
    KGLImageObject *const *ppImages = call.m_pRender->GetMultiTargetImages(&nCount);
    VNArray *pArray = KSystem::TypedCast<VNArray>(pContext->NewArray(VNArray::noLimit, pContext->FindClass(L"Image")));
    for (uint32_t i = 0; pArray != nullptr && i < nCount; i++)
    {
        VNObject *pImage = ppImages != nullptr ? VNImageClass::NewImageReference(pContext, ppImages[i]) : nullptr;
        // An empty slot is appended as a null pointer of type Image rather than skipped, so index
        // i in the script array is target i in the engine.
        pArray->AppendValue(pImage != nullptr ? pImage : pContext->NewPointer(nullptr, pContext->FindClass(L"Image")));
    }
    return pArray;
}

CONTEXT_NATIVE(SetProjectionScreen)
{
    CALL(L"setProjectionScreen")
    const uint8_t *pScreen = call.Need(0, 12);
    if (pScreen == nullptr)
        return nullptr;
    return call.Status(call.m_pRender->SetProjectionScreen(FloatVectorFrom(pScreen), call.m_args.GetNumberAt(1, 1.0),
                                                           call.m_args.GetNumberAt(2, 1.0)));
}

CONTEXT_NATIVE(GetProjectionScreen)
{
    CALL(L"getProjectionScreen")
    uint8_t *pScreen = call.Need(0, 12);
    uint8_t *pScale = pScreen != nullptr ? call.Need(1, 8) : nullptr;
    uint8_t *pAspect = pScale != nullptr ? call.Need(2, 8) : nullptr;
    // Reached with null if any of the three arguments failed, so either all three outputs get
    // written or none does.
    if (pAspect == nullptr)
        return nullptr;
    // The vector starts from the script's own values, so components the engine leaves alone are
    // written back unchanged. The two doubles start at 0 instead. All are written back whatever
    // the status, so a script should look at the boolean first.
    K3DFloatVector vScreen = FloatVectorFrom(pScreen);
    double zScale = 0, pixelAspect = 0;
    const int nResult = call.m_pRender->GetProjectionScreen(vScreen, zScale, pixelAspect);
    std::memcpy(pScreen, &vScreen, 12);
    std::memcpy(pScale, &zScale, 8);
    std::memcpy(pAspect, &pixelAspect, 8);
    return call.Status(nResult);
}

CONTEXT_NATIVE(GetPerspectiveMatrix)
{
    CALL(L"getPerspectiveMatrix")
    uint8_t *pMatrix = call.Need(0, 64);
    if (pMatrix == nullptr)
        return nullptr;
    K4DFloatMatrix matrix;
    // The script's matrix is loaded before the call, so if the engine leaves it untouched the copy
    // back changes nothing.
    std::memcpy(&matrix, pMatrix, 64);
    const bool bResult = call.m_pRender->GetPerspectiveMatrix(matrix);
    std::memcpy(pMatrix, &matrix, 64);
    return call.Bool(bResult);
}

CONTEXT_NATIVE(SetPerspectiveMatrix)
{
    CALL(L"setPerspectiveMatrix")
    const uint8_t *pMatrix = call.Need(1, 64);
    if (pMatrix == nullptr)
        return nullptr;
    K4DFloatMatrix matrix;
    std::memcpy(&matrix, pMatrix, 64);
    call.m_pRender->SetPerspectiveMatrix(call.m_args.GetIntegerAt(0, 0), matrix, call.m_args.GetBooleanAt(2, true));
    return nullptr;
}

CONTEXT_NATIVE(EnablePerspectiveMatrix)
{
    CALL(L"enablePerspectiveMatrix")
    call.m_pRender->EnablePerspectiveMatrix(call.m_args.GetBooleanAt(0, true));
    return nullptr;
}

CONTEXT_NATIVE(SetCamera)
{
    CALL(L"setCamera")
    const uint8_t *pMatrix = call.Need(0, 36);
    const uint8_t *pVector = pMatrix != nullptr ? call.Need(1, 12) : nullptr;
    if (pVector == nullptr)
        return nullptr;
    float m[9];
    std::memcpy(m, pMatrix, 36);
    // The nine floats go in the order GetCamera writes them, m00, m01, m02, m10 and so on, so a
    // matrix read by getCamera can be handed back to setCamera.
    call.m_pRender->SetCamera(K3DMatrix(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]), VectorFrom(pVector));
    return nullptr;
}

CONTEXT_NATIVE(GetCamera)
{
    CALL(L"getCamera")
    uint8_t *pMatrix = call.Need(0, 36);
    uint8_t *pVector = pMatrix != nullptr ? call.Need(1, 12) : nullptr;
    if (pVector == nullptr)
        return nullptr;
    K3DMatrix matrix(0.0, 0.0, 0.0);
    K3DVector vector;
    call.m_pRender->GetCamera(matrix, vector);
    // The script records hold 4-byte floats, so the engine's values are narrowed and laid out row
    // by row: index 3 is m10, index 8 is m22.
    const float m[9] = {(float)matrix.m00, (float)matrix.m01, (float)matrix.m02, (float)matrix.m10, (float)matrix.m11,
                        (float)matrix.m12, (float)matrix.m20, (float)matrix.m21, (float)matrix.m22};
    const float v[3] = {(float)vector.x, (float)vector.y, (float)vector.z};
    std::memcpy(pMatrix, m, 36);
    std::memcpy(pVector, v, 12);
    return nullptr;
}

CONTEXT_NATIVE(SetInverseCameraTransformation)
{
    CALL(L"setInverseCameraTransformation")
    const Color3D *pColor = reinterpret_cast<const Color3D *>(ClassLib::FindStructureArgument(call.m_args, 0, 8));
    call.m_pRender->SetInverseCameraTransformation(pColor, call.m_args.GetIntegerAt(1, 0));
    return nullptr;
}

CONTEXT_NATIVE(IsSphereIntoView)
{
    CALL(L"isSphereIntoView")
    const uint8_t *pPosition = call.Need(0, 12);
    if (pPosition == nullptr)
        return nullptr;
    return call.Bool(call.m_pRender->IsSphereIntoView(VectorFrom(pPosition), call.m_args.GetNumberAt(1, 0.0)));
}

CONTEXT_NATIVE(GetProjectedPosition)
{
    CALL(L"getProjectedPosition")
    uint8_t *pProjected = call.Need(0, 8);
    const uint8_t *pPosition = pProjected != nullptr ? call.Need(1, 12) : nullptr;
    if (pPosition == nullptr)
        return nullptr;
    K2DVector vProjected;
    const bool bResult =
        call.m_pRender->GetProjectedPosition(vProjected, VectorFrom(pPosition), call.m_args.GetNumberAt(2, 100000.0));
    // Written back even when the result is false, so the boolean decides whether the position
    // means anything.
    const float xy[2] = {(float)vProjected.x, (float)vProjected.y};
    std::memcpy(pProjected, xy, 8);
    return call.Bool(bResult);
}

CONTEXT_NATIVE(SetParallax)
{
    CALL(L"setParallax")
    call.m_pRender->SetParallax(call.m_args.GetNumberAt(0, 0.0), call.m_args.GetNumberAt(1, 0.0),
                                call.m_args.GetNumberAt(2, 0.0));
    return nullptr;
}

CONTEXT_NATIVE(GetParallax)
{
    CALL(L"getParallax")
    return pContext->NewNumber(call.m_pRender->GetParallax());
}

CONTEXT_NATIVE(SetZClipRange)
{
    CALL(L"setZClipRange")
    call.m_pRender->SetZClipRange(call.m_args.GetNumberAt(0, 0.0), call.m_args.GetNumberAt(1, 0.0));
    return nullptr;
}

// A negative count would reach the engine as a count near 2^32 and read
// entries far past the script's array: it is refused like a short array.
CONTEXT_NATIVE(SetLightEntries)
{
    CALL(L"setLightEntries")
    const int32_t nCount = call.m_args.GetIntegerAt(1, 0);
    const uint8_t *pLights = nullptr;
    if (nCount < 0)
    {
        call.RaiseArgument();
        return nullptr;
    }
    // A count of 0 needs no array: the engine then gets a null pointer with count 0. Otherwise the
    // array must hold 64 bytes for each light.
    if (nCount != 0 && (pLights = call.Need(0, (uint32_t)nCount * 64u)) == nullptr)
        return nullptr;
    // The size above is computed in 32 bits. 0x3FFFFFF lights need 0xFFFFFFC0 bytes, which still
    // fits, but 0x4000000 lights would need 2^32, which wraps to 0 and makes the size check pass
    // for nearly any array. This test must therefore stand before the engine call.
    if (nCount > 0x3FFFFFF)
    {
        call.RaiseArgument();
        return nullptr;
    }
    call.m_pRender->SetLightEntries(reinterpret_cast<const KovaraGL::K3DLightEntry *>(pLights), (uint32_t)nCount);
    // The engine's shadow maps go with the light table.
    if (auto *pObject = ThisContextObject(pThis))
        pObject->ReleaseShadowDepths();
    return nullptr;
}

CONTEXT_NATIVE(SetShadowMap)
{
    CALL(L"setShadowMap")
    const int32_t idLight = call.m_args.GetIntegerAt(0, 0);
    VNObject *pDepthValue = call.m_args.GetObjectAt(1);
    VNObject *pDepthObject = pDepthValue != nullptr ? pDepthValue->Dereference() : nullptr;
    // The depth image may be absent: null, or an object that is no image, gives a null pDepth
    // without an exception. Only the ShadowMapInfo argument is required.
    KGLImageObject *pDepth = VNImageClass::GetImageObject(pDepthObject);
    const uint8_t *pInfo = call.Need(2, sizeof(KovaraGL::ShadowMapInfo));
    if (pInfo == nullptr)
        return nullptr;
    call.m_pRender->SetShadowMap(idLight, pDepth, reinterpret_cast<const KovaraGL::ShadowMapInfo *>(pInfo), nullptr);
    // Runs after the engine call, so the image formerly kept for this light is released only once
    // the engine has been given the new one. A null pDepth just drops the old entry.
    if (auto *pObject = ThisContextObject(pThis))
        pObject->KeepShadowDepth(idLight, pDepth != nullptr ? pDepthObject : nullptr);
    return nullptr;
}

CONTEXT_NATIVE(SetFog)
{
    CALL(L"setFog")
    call.m_pRender->SetFog((uint32_t)call.m_args.GetIntegerAt(0, 0), call.m_args.GetNumberAt(1, 0.0),
                           call.m_args.GetNumberAt(2, 0.0));
    return nullptr;
}

CONTEXT_NATIVE(EnableFog)
{
    CALL(L"enableFog")
    call.m_pRender->EnableFog(call.m_args.GetBooleanAt(0, false));
    return nullptr;
}

CONTEXT_NATIVE(CurrentParallaxView)
{
    CALL(L"currentParallaxView")
    return pContext->NewInteger(call.m_pRender->CurrentParallaxView(), VNInteger::kindInt32);
}

CONTEXT_NATIVE(SelectParallaxView)
{
    CALL(L"selectParallaxView")
    return call.Status(call.m_pRender->SelectParallaxView(call.m_args.GetIntegerAt(0, 0)));
}

// One body serves begin3DRenderer and end3DRenderer, so both split the flags alike. The script's
// 64-bit value becomes two 32-bit halves, low one first: 0x100000002 gives nLow 2 and nHigh 1.
template <bool Begin> CONTEXT_NATIVE(Renderer3D)
{
    CALL(Begin ? L"begin3DRenderer" : L"end3DRenderer")
    const uint64_t nFlags = (uint64_t)call.m_args.GetInt64At(0, 0);
    const uint32_t nLow = (uint32_t)nFlags, nHigh = (uint32_t)(nFlags >> 32);
    return call.Status(Begin ? call.m_pRender->Begin3DRenderer(nLow, nHigh)
                             : call.m_pRender->End3DRenderer(nLow, nHigh));
}

CONTEXT_NATIVE(GetRenderDevice)
{
    CALL(L"getRenderDevice")
    const uint64_t nFlags = (uint64_t)call.m_args.GetInt64At(0, 0);
    KovaraGL::K3DRenderDevice *pDevice = call.m_pRender->GetRenderDevice((uint32_t)nFlags, (uint32_t)(nFlags >> 32));
    return ClassLib::WrapObject(pContext, L"RenderDevice", pDevice);
}

// The render context deletes its temporary objects after the frame: the
// script object gives up its ownership and keeps only a synchronised
// reference (cleared when the object goes) for a KSystem::KObject.
CONTEXT_NATIVE(AddTemporaryObject)
{
    CALL(L"addTemporaryObject")
    VNObject *pValue = call.m_args.GetObjectAt(0);
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pValue != nullptr ? pValue->Dereference() : nullptr);
    // Objects that are not native or not held as smart objects are passed over silently, since
    // there is no ownership to hand to the engine.
    if (pNative == nullptr || !pNative->IsSmartObject())
        return nullptr;
    KSystem::KObject *pObject = pNative->GetObject();
    // A context handed to itself would delete itself.
    if (pObject == nullptr || KSystem::TypedCast<K3DRenderContextInterface>(pObject) == call.m_pRender)
        return nullptr;
    // The order matters: ownership is taken from the script object first, then the bare pointer is
    // put back, and only then does the engine receive it. Handing it over while the script object
    // still owned it would leave two owners for one object.
    pObject = pNative->TakeObject();
    pNative->SetObject(pObject);
    call.m_pRender->AddTemporaryObject(pObject);
    return nullptr;
}

// Builds a row for an integer constant. The value is 64 bits wide, so lightShadowMapping stays the
// positive 2147483648 instead of turning negative as a 32-bit int would.
constexpr MemberRow Constant(const wchar_t *pwszName, int64_t nValue)
{
    return MemberRow{ClassLib::memberInteger, pwszName, nullptr, nullptr, nullptr, 0, nValue, 0, nullptr};
}

// The light types all fit under lightTypeMask, and lightShadowMapping lies outside it, so the two
// can share one word: 0x80000006 is a spot light with the shadow bit, and masking it with 0xFF
// gives 6 again.
const MemberRow s_aContextConstants[] = {
    Constant(L"lightTypeAmbient", 1), Constant(L"lightTypeVector", 2),
    Constant(L"lightTypePoint", 4),   Constant(L"lightTypeSpot", 6),
    Constant(L"lightTypeFog", 8),     Constant(L"lightTypeAmbientMul", 9),
    Constant(L"lightTypeMask", 0xFF), Constant(L"lightShadowMapping", 0x80000000LL),
    Constant(L"stereoViewAuto", -1),  Constant(L"stereoViewRight", 0),
    Constant(L"stereoViewLeft", 1),   MembersEnd(),
};

// The signature texts repeat defaults that the native functions also pass to their argument
// getters, such as 1.0 for zScale or 100000.0 for fpLimit; change both together. The argument
// order in a text must match the indices used in the function.
const MemberRow s_aContextMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructContext, 0),
    Member(ClassLib::memberMethod, L"attachMultiTargetImages", L"boolean", L"Image[] targets", &AttachMultiTargetImages,
           0),
    Member(ClassLib::memberMethod, L"getMultiTargetImages", L"Image[]", L"", &GetMultiTargetImages, kConst),
    Member(ClassLib::memberMethod, L"setProjectionScreen", L"boolean",
           L"Vector3D vScreen, double zScale = 1.0, double pixelAspect = 1.0", &SetProjectionScreen, 0),
    Member(ClassLib::memberMethod, L"getProjectionScreen", L"boolean",
           L"Vector3D vScreen, Float64Pointer zScale, Float64Pointer pixelAspect", &GetProjectionScreen, kConst),
    Member(ClassLib::memberMethod, L"getPerspectiveMatrix", L"boolean", L"Matrix4D matPers", &GetPerspectiveMatrix,
           kConst),
    Member(ClassLib::memberProcedure, L"setPerspectiveMatrix", nullptr,
           L"int stereoViewIndex, Matrix4D matPers, boolean flagPersMatrix = true", &SetPerspectiveMatrix, 0),
    Member(ClassLib::memberProcedure, L"enablePerspectiveMatrix", nullptr, L"boolean flagPersMatrix",
           &EnablePerspectiveMatrix, 0),
    Member(ClassLib::memberProcedure, L"setCamera", nullptr, L"Matrix3D matCamera, Vector3D vCamera", &SetCamera, 0),
    Member(ClassLib::memberProcedure, L"getCamera", nullptr, L"Matrix3D matCamera, Vector3D vCamera", &GetCamera,
           kConst),
    Member(ClassLib::memberProcedure, L"setInverseCameraTransformation", nullptr,
           L"Color3D color = null, int transparency = 0", &SetInverseCameraTransformation, 0),
    Member(ClassLib::memberMethod, L"isSphereIntoView", L"boolean", L"Vector3D vLocalPos, double radius",
           &IsSphereIntoView, kConst),
    Member(ClassLib::memberMethod, L"getProjectedPosition", L"boolean",
           L"Vector2D vProjPos, Vector3D vLocalPos, double fpLimit = 100000.0", &GetProjectedPosition, kConst),
    Member(ClassLib::memberProcedure, L"setParallax", nullptr,
           L"double xParallax, double zFocusRate, double xScreenDelta", &SetParallax, 0),
    Member(ClassLib::memberMethod, L"getParallax", L"double", L"", &GetParallax, kConst),
    Member(ClassLib::memberProcedure, L"setZClipRange", nullptr, L"double zMin, double zMax", &SetZClipRange, 0),
    Member(ClassLib::memberProcedure, L"setLightEntries", nullptr, L"RenderContext.Light pLights, int countLights",
           &SetLightEntries, 0),
    Member(ClassLib::memberProcedure, L"setShadowMap", nullptr,
           L"int idLight, Image pShadowDepth, RenderContext.ShadowMapInfo infShadowMap", &SetShadowMap, 0),
    Member(ClassLib::memberProcedure, L"setFog", nullptr, L"int rgbFog, double zFogNear, double zFogFar", &SetFog, 0),
    Member(ClassLib::memberProcedure, L"enableFog", nullptr, L"boolean flagEnable", &EnableFog, 0),
    Member(ClassLib::memberMethod, L"currentParallaxView", L"int", L"", &CurrentParallaxView, kConst),
    Member(ClassLib::memberMethod, L"selectParallaxView", L"boolean", L"int stereoViewIndex", &SelectParallaxView, 0),
    Member(ClassLib::memberMethod, L"begin3DRenderer", L"boolean", L"long flags = 0", &Renderer3D<true>, 0),
    Member(ClassLib::memberMethod, L"end3DRenderer", L"boolean", L"long flags = 0", &Renderer3D<false>, 0),
    Member(ClassLib::memberMethod, L"getRenderDevice", L"RenderDevice", L"long flags = 0", &GetRenderDevice, 0),
    Member(ClassLib::memberProcedure, L"addTemporaryObject", nullptr, L"NativeObject obj", &AddTemporaryObject, 0),
    MembersEnd(),
};

} // namespace

VNRenderContextClass::VNLightClass::VNLightClass(VNClass *pMetaclass)
    : VNFieldStructureClass(pMetaclass, L"Light", s_aLightFields, s_aNoMembers)
{}

VNRenderContextClass::VNLightClass::~VNLightClass() {}

VNRenderContextClass::VNShadowMapInfoClass::VNShadowMapInfoClass(VNClass *pMetaclass)
    : VNFieldStructureClass(pMetaclass, L"ShadowMapInfo", s_aShadowMapFields, s_aNoMembers)
{}

VNRenderContextClass::VNShadowMapInfoClass::~VNShadowMapInfoClass() {}

VNRenderContextClass::ContextObject::ContextObject(KSystem::KObject *pObject, VNClass *pClass)
    : VNNativeObject(pObject, pClass)
{}

// The containers of the new object start empty and take references of their own, so the copy and
// its source can be destroyed in either order.
VNRenderContextClass::ContextObject::ContextObject(const ContextObject &source) : VNNativeObject(source)
{
    // A copy shares the engine context, and with it the images it draws into.
    KeepTargets(source.m_targets);
    for (const auto &entry : source.m_shadowDepths)
        KeepShadowDepth(entry.first, entry.second);
}

VNRenderContextClass::ContextObject::~ContextObject()
{
    // The engine object goes first (when this is its last owner), so the
    // images outlive every draw into them.
    DetachObject();
    // The containers hold plain pointers, so their own destruction would not release a single
    // image.
    ReleaseAllImages();
}

void VNRenderContextClass::ContextObject::ResetForReuse(VNContext *pContext)
{
    // The same order as in the destructor: the base class resets first, the images are released
    // last.
    VNNativeObject::ResetForReuse(pContext);
    ReleaseAllImages();
}

VNObject *VNRenderContextClass::ContextObject::Clone(VNContext *pContext)
{
    // Shallow and deep copies both go through the copy constructor, so even a deep clone shares
    // the engine context; they differ only in the flag given to CopyMembersInto.
    return CopyMembersInto(pContext, new ContextObject(*this), false);
}

VNObject *VNRenderContextClass::ContextObject::CloneDeep(VNContext *pContext)
{
    return CopyMembersInto(pContext, new ContextObject(*this), true);
}

// Replaces the whole list. The entries must not be null, and targets must not be this object's own
// m_targets, which the swap empties before the loop reads it. An image listed twice gets two
// references and later two releases.
void VNRenderContextClass::ContextObject::KeepTargets(const std::vector<VNObject *> &targets)
{
    std::vector<VNObject *> previous;
    previous.swap(m_targets);
    // New references are taken before old ones are dropped. An image in both lists with a count of
    // 1 goes to 2 and back to 1; the other way round it would reach 0 and be destroyed while still
    // needed.
    for (VNObject *pImage : targets)
        m_targets.push_back(pImage->AddRef());
    for (VNObject *pImage : previous)
        VNObject::Release(pImage);
}

// Keeps at most one image for each light. A null image only removes the entry, so the map never
// holds null values.
void VNRenderContextClass::ContextObject::KeepShadowDepth(int32_t idLight, VNObject *pImage)
{
    VNObject *pPrevious = nullptr;
    auto it = m_shadowDepths.find(idLight);
    if (it != m_shadowDepths.end())
    {
        pPrevious = it->second;
        m_shadowDepths.erase(it);
    }
    if (pImage != nullptr)
        m_shadowDepths[idLight] = pImage->AddRef();
    // Released last, so that setting the same image again for a light does not destroy it in
    // between, and so that the map is already up to date if the release runs further code.
    VNObject::Release(pPrevious);
}

void VNRenderContextClass::ContextObject::ReleaseShadowDepths()
{
    std::map<int32_t, VNObject *> previous;
    // The map is emptied before the first release, so code run by a release finds no entry that is
    // about to go.
    previous.swap(m_shadowDepths);
    for (const auto &entry : previous)
        VNObject::Release(entry.second);
}

void VNRenderContextClass::ContextObject::ReleaseAllImages()
{
    // An empty list makes KeepTargets release everything it held and take nothing new.
    KeepTargets(std::vector<VNObject *>());
    ReleaseShadowDepths();
}

VNRenderContextClass::VNRenderContextClass(VNClass *pMetaclass) : VNClass(pMetaclass, c_wszRenderContext) {}

VNRenderContextClass::~VNRenderContextClass() {}

void VNRenderContextClass::Define(VNContext *pContext)
{
    VNClass *pPaintContext = pContext != nullptr ? pContext->FindClass(L"PaintContext") : nullptr;
    // A base class that is already set is left alone. If PaintContext or, below, RenderBuffer is
    // not found, that link is left out and the definition carries on.
    if (GetBaseClass() == nullptr && pPaintContext != nullptr)
        SetBaseClass(pContext, pPaintContext);
    VNClass *pRenderBuffer = pContext != nullptr ? pContext->FindClass(L"RenderBuffer") : nullptr;
    if (pRenderBuffer != nullptr)
        AddInterface(pContext, pRenderBuffer);
    DefineMembers(pContext);
    // Set last, after the base class, the interface and the members are in place.
    SetDefined(true);
}

void VNRenderContextClass::DefineMembers(VNContext *pContext)
{
    // The prototype is a ContextObject without an engine object, so a member called on it directly
    // ends in the exception for a null this. It is set even without a context; everything below
    // needs one.
    SetPrototypeInstance(new ContextObject(nullptr, this));
    if (pContext == nullptr)
        return;
    VNClass *pMetaclass = pContext->GetClassAt(VNContext::classClass);
    VNClass *pLight = new VNLightClass(pMetaclass);
    // Each structure is attached to this class before its layout is finished. Both precede the
    // member rows, whose signatures name RenderContext.Light and RenderContext.ShadowMapInfo.
    ClassLib::DefineNestedClass(pContext, this, L"Light", pLight);
    pLight->FinishLayout(pContext);
    VNClass *pShadowMap = new VNShadowMapInfoClass(pMetaclass);
    ClassLib::DefineNestedClass(pContext, this, L"ShadowMapInfo", pShadowMap);
    pShadowMap->FinishLayout(pContext);
    ClassLib::DefineMemberRows(pContext, this, s_aContextConstants);
    ClassLib::DefineMemberRows(pContext, this, s_aContextMembers);
}

bool VNRenderContextClass::IsNativeOfClass(NSLObject *pObject)
{
    // Accepts any object that offers the interface, not just the K3DRenderContext that the script
    // constructor creates.
    return KSystem::TypedCast<K3DRenderContextInterface>(pObject) != nullptr;
}

// Takes ownership of pRender whatever happens: it ends up in the new script object or is deleted
// when the class cannot be found. After a null result the caller must not touch or delete the
// pointer.
VNObject *VNRenderContextClass::NewOwnedContext(VNContext *pContext, K3DRenderContextInterface *pRender)
{
    if (pRender == nullptr)
        return nullptr;
    VNClass *pClass = pContext != nullptr ? pContext->FindClass(c_wszRenderContext) : nullptr;
    if (pClass == nullptr)
    {
        delete pRender;
        return nullptr;
    }
    ContextObject *pObject = new ContextObject(nullptr, pClass);
    pObject->AttachObject(static_cast<KovaraGL::KGLPaintContextInterface *>(pRender));
    return pObject;
}

VNClass *MakeRenderContextClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNRenderContextClass(pMetaclass);
}

} // namespace Velnor
