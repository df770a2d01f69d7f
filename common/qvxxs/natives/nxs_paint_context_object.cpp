/*
 * Lets VM code drive a paint context: a VM object wraps the context, and natives unpack their
 * argument blocks into calls on it. A native made by PAINT_NATIVE goes through PaintNative, which
 * finds the context by casting the object in slot 0; the wrapper hands on to its context the casts
 * its own class chain cannot answer. The body then translates addresses, reads records with the
 * helpers and calls the context. A null return means the native ran; otherwise it is the failure
 * text.
 */
#include "common/qvxxs/natives/nxs_paint_context_object.h"

#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_status.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_buffer.h"
#include "common/qvxxs/natives/nxs_image_object.h"
#include "common/qvxxs/natives/nxs_native_frame.h"

#include <cstring>

using KovaraGL::KGLAffine;
using KovaraGL::KGLImageObject;
using KovaraGL::KGLImageRect;
using KovaraGL::KGLPaintContextInterface;
using KovaraGL::KGLPaintParam;
using NXSKovara2::Address;
using NXSKovara2::NativeCallArgs;
using NXSKovara2::NativeObjectRef;
using NXSKovara2::PaintContextObject;
using NXSKovara2::PaintContextOwnerObject;
using NXSKovara2Processor::Context;

// The second field links to the base's record, so the chain runs from the owner through
// PaintContextObject to the volatile object.
const NSLRuntimeClass PaintContextObject::m_RuntimeClass = {"NXSKovara2::PaintContextObject",
                                                            &NXSKovara2::NXSVolatileObject::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(NXSKovara2::PaintContextObject, NXSKovara2::NXSVolatileObject)
const NSLRuntimeClass PaintContextOwnerObject::m_RuntimeClass = {"NXSKovara2::PaintContextOwnerObject",
                                                                 &PaintContextObject::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(NXSKovara2::PaintContextOwnerObject, NXSKovara2::PaintContextObject)

namespace NXSKovara2 {

PaintContextObject::~PaintContextObject() {}

const NSLRuntimeClass *PaintContextObject::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *PaintContextObject::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

// The object's own chain answers first, then the context it holds, so one VM object can be of both
// kinds.
bool PaintContextObject::IsKindOf(const NSLRuntimeClass *pClass) const
{
    if (NSLClassKindOf(pClass))
        return true;
    // Compared as NSLObject pointers to catch a context that is this very object; forwarding to it
    // would recurse without end.
    const NSLObject *pContext = m_pContext;
    return pContext != nullptr && pContext != this && m_pContext->IsKindOf(pClass);
}

// Asks in the same order as IsKindOf. The pointer returned may lie in the context rather than in
// this object, so it is good only while the context lives.
void *PaintContextObject::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (void *p = NSLClassCast(this, pClass))
        return p;
    const NSLObject *pContext = m_pContext;
    return pContext != nullptr && pContext != this ? m_pContext->DynamicCast(pClass) : nullptr;
}

const wchar_t *PaintContextObject::GetVMClassName()
{
    return m_pwszClassName;
}

PaintContextOwnerObject::~PaintContextOwnerObject()
{
    // The base destructor deletes nothing, so the context goes here, and it must have no second
    // owner.
    delete m_pContext;
    m_pContext = nullptr;
}

const NSLRuntimeClass *PaintContextOwnerObject::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *PaintContextOwnerObject::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

bool PaintContextOwnerObject::IsKindOf(const NSLRuntimeClass *pClass) const
{
    // The qualified call runs the base version, which brings in the context's kinds; an
    // unqualified one would come back here.
    return NSLClassKindOf(pClass) || PaintContextObject::IsKindOf(pClass);
}

void *PaintContextOwnerObject::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (void *p = NSLClassCast(this, pClass))
        return p;
    return PaintContextObject::DynamicCast(pClass);
}

} // namespace NXSKovara2

// ---- Natives ------------------------------------------------------------------

namespace {

// An affine is six floats, a rectangle four 32-bit integers, a vertex two floats. The bounds tests
// use these sizes, so they must change together with the offsets in the readers.
enum : uint32_t
{
    ParamBytes = 56,
    AffineBytes = 24,
    RectBytes = 16,
    VertexBytes = 8,
    // The largest mesh grid whose arrays are translated.
    MaxMeshVertices = 1u << 24,
};

float FloatAt(const uint8_t *p)
{
    const uint32_t nBits = nsl::GetU32(p);
    float f;
    memcpy(&f, &nBits, 4);
    return f;
}

void PutFloat(uint8_t *p, float f)
{
    uint32_t nBits;
    memcpy(&nBits, &f, 4);
    nsl::PutU32(p, nBits);
}

Address AddressAt(const uint8_t *p)
{
    return Address{nsl::GetU32(p), nsl::GetU32(p + 4)};
}

// The affine at the address into affine; false when it does not translate.
bool ReadAffine(Context *pContext, Address address, KGLAffine &affine)
{
    const uint8_t *p = static_cast<const uint8_t *>(NXSKovara2::TranslateArgument(pContext, address, AffineBytes));
    if (p == nullptr)
        return false;
    // The record is stored column by column, so its third float is a12, not a13. CurrentAffine
    // writes the same order; changing one alone would scramble a matrix that is read back and set
    // again.
    float *pWords[6] = {&affine.a11, &affine.a21, &affine.a12, &affine.a22, &affine.a13, &affine.a23};
    for (int i = 0; i < 6; ++i)
        *pWords[i] = FloatAt(p + 4 * i);
    return true;
}

// The rectangle at the address into rect, or null when it does not
// translate.
const KGLImageRect *ReadRect(Context *pContext, Address address, KGLImageRect &rect)
{
    // The natives pass a null result on to the context, so an address that does not translate is
    // no error here. Otherwise the result points at the caller's rect, which must outlive the
    // call.
    const uint8_t *p = static_cast<const uint8_t *>(NXSKovara2::TranslateArgument(pContext, address, RectBytes));
    if (p == nullptr)
        return nullptr;
    rect = KGLImageRect(static_cast<int32_t>(nsl::GetU32(p)), static_cast<int32_t>(nsl::GetU32(p + 4)),
                        static_cast<int32_t>(nsl::GetU32(p + 8)), static_cast<int32_t>(nsl::GetU32(p + 12)));
    return &rect;
}

// The paint parameters at the address; false when the record does not
// translate.  With bGeometry the affine and the vertices come along (each
// null when it does not translate, the vertex count 0 without vertices);
// without it they stay null and 0.
bool ReadPaintParam(Context *pContext, Address address, bool bGeometry, KGLPaintParam &param, KGLAffine &affine)
{
    const uint8_t *p = static_cast<const uint8_t *>(NXSKovara2::TranslateArgument(pContext, address, ParamBytes));
    if (p == nullptr)
        return false;
    // Copied whole before decoding, so the fields below come from one reading of VM memory. The
    // last field used ends at byte 52; the high flag word and the reserved words are skipped.
    uint8_t record[ParamBytes];
    memcpy(record, p, ParamBytes);
    param.nFlags = nsl::GetU32(record);
    param.ptPaint.x = static_cast<int32_t>(nsl::GetU32(record + 8));
    param.ptPaint.y = static_cast<int32_t>(nsl::GetU32(record + 12));
    param.nTransparency = nsl::GetU32(record + 16);
    param.zOrder = FloatAt(record + 20);
    param.rgbColorParam = nsl::GetU32(record + 24);
    param.nReserved = 0;
    param.pAffine = nullptr;
    param.pVertices = nullptr;
    param.countVertex = 0;
    if (!bGeometry)
        return true;
    // A missing affine is no failure: pAffine stays null. Otherwise param points at the caller's
    // affine, which must live as long as param is used.
    if (ReadAffine(pContext, AddressAt(record + 32), affine))
        param.pAffine = &affine;
    // Unlike the record, the vertices are not copied: pVertices points into the VM's block. A
    // count of 4 needs 32 bytes there.
    const uint32_t nCount = nsl::GetU32(record + 48);
    param.pVertices =
        static_cast<const float *>(NXSKovara2::TranslateArray(pContext, AddressAt(record + 40), nCount, VertexBytes));
    // No vertices, no count: the engine never reads through a null array.
    param.countVertex = param.pVertices != nullptr ? nCount : 0;
    return true;
}

// The image the slot's handle names, held for the call; null when none.
NativeObjectRef<KGLImageObject> ImageArgument(Context *pContext, const NativeCallArgs &args, int k)
{
    // A handle to an object of another class gives null just as a missing one does. Keep the
    // result in a local until the context call is over, because its destructor drops the use.
    return NXSKovara2::LookupObjectArgument<KGLImageObject>(pContext, args.Handle(k));
}

// Runs a native's body on the context named by slot 0. The use held by self is dropped only after
// the body has returned, so the VM object stays in use while the context works. When slot 0 names
// no object, or one that casts to no paint context, the body is not run and pwszThis is returned.
template <class Body>
const wchar_t *PaintNative(Context *pContext, void *pArguments, const wchar_t *pwszThis, const wchar_t *pwszPointer,
                           Body body)
{
    const NativeCallArgs args(pArguments);
    NativeObjectRef<KGLPaintContextInterface> self = NXSKovara2::LookupThis<KGLPaintContextInterface>(pContext, args);
    if (!self)
        return pwszThis;
    return body(self.Get(), args, pwszPointer);
}

} // namespace

// The body is variadic because its commas would otherwise split it into several macro arguments.
// For Flush the texts become "invalid this pointer at PaintContext::Flush" and "invalid pointer
// for PaintContext::Flush"; they are static, so the returned pointer stays good after the call.
#define PAINT_NATIVE(name, ...)                                                                                        \
    const wchar_t *nxs_nakedcall_KovaraGL_PaintContext_##name(Context *pContext, void *pArguments)                     \
    {                                                                                                                  \
        static constexpr auto s_textThis = NXSKovara2::ThisPointerText(L"PaintContext::" #name);                       \
        static constexpr auto s_textPointer = NXSKovara2::JoinNativeText(L"invalid pointer for PaintContext::" #name); \
        return PaintNative(pContext, pArguments, s_textThis.Text(), s_textPointer.Text(),                              \
                           [pContext](KGLPaintContextInterface *pPaint, const NativeCallArgs &args,                    \
                                      const wchar_t *pwszPointer) -> const wchar_t * {                                 \
                               (void)args;                                                                             \
                               (void)pwszPointer;                                                                      \
                               __VA_ARGS__                                                                             \
                           });                                                                                         \
    }

// In the bodies below, arguments start at slot 1. An address the call cannot do without is
// translated before the context is asked to do anything, so a bad one leaves the context as it
// was. Images and view or clip rectangles are optional: those not found are passed as null.
// SetPaintFlags leaves the result word alone.
PAINT_NATIVE(GetTargetImage, {
    NXSKovara2::SetResult(pContext, NXSKovara2::ImageObjectAddress(pPaint->GetTargetImage()));
    return nullptr;
})
PAINT_NATIVE(GetTargetZBuffer, {
    NXSKovara2::SetResult(pContext, NXSKovara2::ImageObjectAddress(pPaint->GetTargetZBuffer()));
    return nullptr;
})
PAINT_NATIVE(GetViewPort, {
    uint8_t *pRect = static_cast<uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), RectBytes));
    if (pRect == nullptr)
        return pwszPointer;
    KGLImageRect rect;
    const int nResult = pPaint->GetViewPort(&rect);
    const int32_t words[4] = {rect.x, rect.y, rect.w, rect.h};
    for (int i = 0; i < 4; ++i)
        nsl::PutU32(pRect + 4 * i, static_cast<uint32_t>(words[i]));
    NXSKovara2::SetInt32(pContext, nResult);
    return nullptr;
})
PAINT_NATIVE(AttachTargetImage, {
    NativeObjectRef<KGLImageObject> target = ImageArgument(pContext, args, 1);
    NativeObjectRef<KGLImageObject> zbuffer = ImageArgument(pContext, args, 2);
    KGLImageRect view;
    const KGLImageRect *pView = ReadRect(pContext, args.Address(3), view);
    NXSKovara2::SetInt32(pContext, pPaint->AttachTargetImage(target.Get(), zbuffer.Get(), pView));
    return nullptr;
})
PAINT_NATIVE(DetachTargetImage, {
    NXSKovara2::SetInt32(pContext, pPaint->DetachTargetImage());
    return nullptr;
})
PAINT_NATIVE(AppendTransformation, {
    KGLAffine affine;
    if (!ReadAffine(pContext, args.Address(1), affine))
        return pwszPointer;
    NXSKovara2::SetInt32(pContext, pPaint->AppendTransformation(affine, args.UInt32(2)));
    return nullptr;
})
PAINT_NATIVE(SetTransformation, {
    KGLAffine affine;
    if (!ReadAffine(pContext, args.Address(1), affine))
        return pwszPointer;
    NXSKovara2::SetInt32(pContext, pPaint->SetTransformation(affine, args.UInt32(2)));
    return nullptr;
})
PAINT_NATIVE(CurrentAffine, {
    uint8_t *pAffine = static_cast<uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), AffineBytes));
    if (pAffine == nullptr)
        return pwszPointer;
    KGLAffine affine;
    const int nResult = pPaint->CurrentAffine(&affine);
    const float words[6] = {affine.a11, affine.a21, affine.a12, affine.a22, affine.a13, affine.a23};
    for (int i = 0; i < 6; ++i)
        PutFloat(pAffine + 4 * i, words[i]);
    NXSKovara2::SetInt32(pContext, nResult);
    return nullptr;
})
PAINT_NATIVE(CurrentTransparency, {
    NXSKovara2::SetUInt32(pContext, static_cast<uint32_t>(pPaint->CurrentTransparency()));
    return nullptr;
})
PAINT_NATIVE(PushTransformation, {
    NXSKovara2::SetInt32(pContext, pPaint->PushTransformation());
    return nullptr;
})
PAINT_NATIVE(PopTransformation, {
    NXSKovara2::SetInt32(pContext, pPaint->PopTransformation());
    return nullptr;
})
PAINT_NATIVE(ResetTransformation, {
    NXSKovara2::SetInt32(pContext, pPaint->ResetTransformation());
    return nullptr;
})
PAINT_NATIVE(SetPaintFlags, {
    pPaint->SetPaintFlags(args.Slot(1));
    return nullptr;
})
PAINT_NATIVE(GetPaintFlags, {
    NXSKovara2::SetResult(pContext, pPaint->GetPaintFlags());
    return nullptr;
})
PAINT_NATIVE(FillClearTarget, {
    NXSKovara2::SetInt32(pContext, pPaint->FillClearTarget(args.UInt32(1), args.Slot(2)));
    return nullptr;
})
PAINT_NATIVE(FillRectangle, {
    NXSKovara2::SetInt32(pContext, pPaint->FillRectangle(args.Int32(1), args.Int32(2), args.Int32(3), args.Int32(4),
                                                         args.UInt32(5), args.Double(6), args.Int32(7)));
    return nullptr;
})
PAINT_NATIVE(FillPolygon, {
    const uint32_t nCount = args.UInt32(2);
    const float *pPoints = nullptr;
    if (nCount != 0)
    {
        // Zero points skip this and still reach the context, with a null array. Three points need
        // 24 bytes inside the block.
        pPoints =
            static_cast<const float *>(NXSKovara2::TranslateArray(pContext, args.Address(1), nCount, VertexBytes));
        if (pPoints == nullptr)
            return pwszPointer;
    }
    NXSKovara2::SetInt32(pContext, pPaint->FillPolygon(pPoints, nCount, args.UInt32(3), args.Double(4), args.Int32(5)));
    return nullptr;
})
PAINT_NATIVE(DrawImage, {
    KGLPaintParam param;
    KGLAffine affine;
    if (!ReadPaintParam(pContext, args.Address(1), true, param, affine))
        return pwszPointer;
    NativeObjectRef<KGLImageObject> image = ImageArgument(pContext, args, 2);
    KGLImageRect clip;
    const KGLImageRect *pClip = ReadRect(pContext, args.Address(3), clip);
    NXSKovara2::SetInt32(pContext, pPaint->DrawImage(param, image.Get(), pClip));
    return nullptr;
})
PAINT_NATIVE(DrawMesh, {
    const uint64_t nColumns = static_cast<uint64_t>(args.UInt32(3)) + 1;
    const uint64_t nRows = static_cast<uint64_t>(args.UInt32(4)) + 1;
    // Checked one side at a time first, so the product cannot wrap.
    if (nColumns > MaxMeshVertices || nRows > MaxMeshVertices || nColumns * nRows > MaxMeshVertices)
    {
        // Reported as a status, not as a failure text. A grid has one point more per side than the
        // count given: 4095 by 4095 makes 4096 * 4096 = 16777216 points, just the limit, while
        // 4096 by 4095 is refused. The 1 is added in 64 bits, so 0xFFFFFFFF becomes 0x100000000
        // and not 0.
        NXSKovara2::SetInt32(pContext, KSystem::statusInvalidParameter);
        return nullptr;
    }
    const uint64_t nVertices = nColumns * nRows;
    const float *pDst =
        static_cast<const float *>(NXSKovara2::TranslateArray(pContext, args.Address(1), nVertices, VertexBytes));
    const float *pSrc =
        static_cast<const float *>(NXSKovara2::TranslateArray(pContext, args.Address(2), nVertices, VertexBytes));
    KGLPaintParam param;
    KGLAffine affine;
    if (pDst == nullptr || pSrc == nullptr || !ReadPaintParam(pContext, args.Address(5), false, param, affine))
        return pwszPointer;
    NativeObjectRef<KGLImageObject> image = ImageArgument(pContext, args, 6);
    KGLImageRect clip;
    const KGLImageRect *pClip = ReadRect(pContext, args.Address(7), clip);
    NXSKovara2::SetInt32(pContext,
                         pPaint->DrawMesh(pDst, pSrc, args.UInt32(3), args.UInt32(4), param, image.Get(), pClip));
    return nullptr;
})
PAINT_NATIVE(Flush, {
    NXSKovara2::SetInt32(pContext, pPaint->Flush());
    return nullptr;
})
PAINT_NATIVE(Finish, {
    NXSKovara2::SetInt32(pContext, pPaint->Finish());
    return nullptr;
})
#undef PAINT_NATIVE

const wchar_t *nxs_nakedcall_KovaraGL_PaintContext_NewContext(Context *pContext, void *)
{
    // The owner holds the buffer and the VM takes the owner. If registration fails,
    // RegisterNewObject deletes the owner and with it the buffer, and the result is address 0; the
    // native still returns null, so only the result shows the failure.
    NXSKovara2::RegisterNewObject(pContext, new PaintContextOwnerObject(new KovaraGL::KGLPaintBuffer()), 0);
    return nullptr;
}

// Unlike NewContext, this neither registers the object nor writes a result; the caller receives
// it, and both arguments are ignored.
NXSKovara2::Object *nxs_new_object_KovaraGL_PaintContext(Context *, int)
{
    return new PaintContextOwnerObject(new KovaraGL::KGLPaintBuffer());
}
