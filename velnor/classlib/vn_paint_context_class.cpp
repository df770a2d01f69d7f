/*
 * Exposes the engine's paint context to scripts as the native class PaintContext, with its nested
 * record PaintParam. The static tables tie script names and parameter texts to native functions,
 * and DefineMembers hands those tables to the class. A native function wraps its arguments in a
 * Call, gives up with null when there is no engine object, converts the arguments, calls the
 * engine and turns the status into a boolean. For images and meshes, ReadPaintParam first turns
 * the script record into a KGLPaintParam that points into storage owned by the caller. Attached
 * target images are kept referenced by the script object until they are replaced or detached.
 */
#include "velnor/classlib/vn_paint_context_class.h"

#include "codec/kgl_affine.h"
#include "common/kovaragl/kgl_draw_context_interface.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "velnor/classlib/vn_image_class.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNPaintContextClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNPaintContextClass::PaintParamClass, Velnor::VNClass)

namespace Velnor {

using KovaraGL::KGLAffine;
using KovaraGL::KGLDrawContextInterface;
using KovaraGL::KGLImageRect;
using KovaraGL::KGLPaintContextInterface;
using KovaraGL::KGLPaintParam;

namespace {

using ClassLib::MemberRow;

// Serves both as the name the class is registered under and as the class name in raised errors, so
// the two cannot drift apart.
const wchar_t c_wszPaintContext[] = L"PaintContext";

// One Vector2D: two single-precision numbers.
constexpr uint32_t kPointBytes = 8;

// The common start of the native functions: it resolves the engine object behind pThis and wraps
// the arguments. m_pPaint may come out null, so it has to be tested before use; the functions here
// then return null without touching the engine.
struct Call
{
    Call(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
        : m_pContext(pContext), m_args(ppArguments, nArguments),
          m_pPaint(ClassLib::GetThisObject<KGLPaintContextInterface>(pContext, pThis, c_wszPaintContext))
    {}
    // The drawing face of the paint context; null (nothing raised) when it
    // has none.
    KGLDrawContextInterface *Draw() const
    {
        // A cast from one interface of the engine object to another, so it can fail even when
        // m_pPaint is set. Line, curve, ellipse and arc functions go through here, while
        // rectangles, polygons, images and meshes use m_pPaint directly and do not need this face.
        return m_pPaint != nullptr ? KSystem::TypedCast<KGLDrawContextInterface>(m_pPaint) : nullptr;
    }
    // The engine reports success as 0, so 0 becomes true and any other status false. Result(1) is
    // therefore the way to answer false without an engine status at hand.
    VNObject *Result(int nStatus) const { return m_pContext->NewBoolean(nStatus == 0); }
    uint32_t Colour(uint32_t nIndex, uint32_t nDefault = 0) const
    {
        // Read as 64 bits and cut to the low 32, so both script spellings of a colour agree:
        // 4278190080 and -16777216 each give 0xFF000000.
        return (uint32_t)m_args.GetInt64At(nIndex, nDefault);
    }
    // A Rect argument of 16 bytes copied out, else null.
    const KGLImageRect *Clip(uint32_t nIndex) { return ClassLib::CopyRectArgument(m_args, nIndex, m_rect); }
    // The points of argument 0 for a count from argument 1: count x 8 bytes
    // formed in 64 bits; a negative count, or a pointer holding fewer bytes,
    // raises the member's null-argument text and gives null.
    // nExtra: the points the operation reads beyond the count (a polyline
    // of n segments reads n + 1 points), checked when the count is above 0.
    const float *Points(const wchar_t *pwszMethod, uint32_t *pnCount, uint32_t nExtra = 0) const
    {
        // The count is read signed so that a negative one can be told apart; cast straight to
        // unsigned it would look like a huge count.
        const int32_t nCount = m_args.GetIntegerAt(1, 0);
        // A polyline of 3 segments with nExtra 1 needs (3 + 1) x 8 = 32 bytes, while a count of 0
        // needs 0 bytes whatever nExtra is. The widening comes before the multiplication:
        // 536870912 points make 4294967296 bytes, which in 32 bits would wrap to 0 and pass as an
        // empty request.
        const uint64_t nBytes = ((uint64_t)(nCount < 0 ? 0 : nCount) + (nCount > 0 ? nExtra : 0)) * kPointBytes;
        const void *pPoints =
            nCount >= 0 && nBytes <= 0xFFFFFFFFu ? m_args.GetTypedPointerAt(0, (uint32_t)nBytes) : nullptr;
        // A failed range test and a refused pointer meet here, so callers have a single null to
        // check and must not raise a second error.
        if (pPoints == nullptr)
            ClassLib::RaiseNullPointerArgument(m_pContext, c_wszPaintContext, pwszMethod);
        *pnCount = (uint32_t)(nCount < 0 ? 0 : nCount);
        // The result points at the script's own memory, not at a copy, and *pnCount is the count
        // without nExtra.
        return static_cast<const float *>(pPoints);
    }

    VNContext *m_pContext;
    VNContext::KArgList m_args;
    KGLPaintContextInterface *m_pPaint;
    // Backing store for the pointer Clip returns: that pointer is good only while this Call lives,
    // and a second Clip call would overwrite the first rectangle.
    KGLImageRect m_rect;
};

// The signature the member tables expect of a native function. It also works after a template
// header, which is how one body serves several script methods.
#define PAINT_NATIVE(name)                                                                                             \
    VNObject *name(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)

// Runs for the script's constructor: creates the engine context and hands it to the native object
// under construction, keeping no pointer here. The null returned is simply the absence of a value,
// as a constructor gives none.
VNObject *ConstructPaintContext(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszPaintContext);
    if (pNative != nullptr)
        pNative->AttachObject(new KovaraGL::KGLPaintContext());
    return nullptr;
}

PAINT_NATIVE(GetTargetImage)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    return call.m_pPaint != nullptr ? VNImageClass::NewImageReference(pContext, call.m_pPaint->GetTargetImage())
                                    : nullptr;
}

PAINT_NATIVE(GetTargetZBuffer)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    return call.m_pPaint != nullptr ? VNImageClass::NewImageReference(pContext, call.m_pPaint->GetTargetZBuffer())
                                    : nullptr;
}

// Fills the caller's Rect instead of creating one. The engine is asked first, so a context that
// cannot give its view port answers false even for a null Rect; the null-argument error is raised
// only once there is something to write.
PAINT_NATIVE(GetViewPort)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pPaint == nullptr)
        return nullptr;
    KGLImageRect view;
    if (call.m_pPaint->GetViewPort(&view) != 0)
        return call.Result(1);
    VNObject *pRect = call.m_args.GetObjectAt(0);
    if (pRect == nullptr)
    {
        ClassLib::RaiseNullPointerArgument(pContext, c_wszPaintContext, L"getViewPort");
        return nullptr;
    }
    pRect->SetIntegerMember(pContext, L"x", view.x);
    pRect->SetIntegerMember(pContext, L"y", view.y);
    pRect->SetIntegerMember(pContext, L"w", view.w);
    pRect->SetIntegerMember(pContext, L"h", view.h);
    return call.Result(0);
}

// The images this keeps attached: the ones given in place of the earlier
// ones (null: none).
void KeepTargets(VNObject *pThis, VNObject *pTarget, VNObject *pZBuffer)
{
    // The references hang on the native object itself, so pThis is dereferenced first; when it is
    // not a native object there is nowhere to keep the images and nothing is changed.
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pThis != nullptr ? pThis->Dereference() : nullptr);
    if (pNative == nullptr)
        return;
    // Taken before the earlier ones go: the same image may be attached
    // again.
    VNObjectHolder target(pTarget != nullptr ? pTarget->AddRef() : nullptr);
    VNObjectHolder zbuffer(pZBuffer != nullptr ? pZBuffer->AddRef() : nullptr);
    // The whole set is dropped and rebuilt, so at most the current target and Z buffer stay
    // referenced. Anything else put in this object's reference list would be lost here too.
    pNative->RemoveAllReferencedObjects();
    for (VNObject *pImage : {pTarget, pZBuffer})
        if (pImage != nullptr)
            pNative->AddReferencedObject(pImage);
}

// Passes the engine images behind the two Image arguments to the engine, then makes this object
// hold the script objects themselves, since it is those that keep the images alive.
PAINT_NATIVE(AttachTargetImage)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pPaint == nullptr)
        return nullptr;
    KovaraGL::KGLImageObject *pTarget = VNImageClass::GetImageObject(call.m_args.GetObjectAt(0));
    KovaraGL::KGLImageObject *pZBuffer = VNImageClass::GetImageObject(call.m_args.GetObjectAt(1));
    VNObject *pView = call.m_args.GetObjectAt(2);
    const KGLImageRect view = ClassLib::ReadRectMembers(pContext, pView);
    // An omitted view must reach the engine as a null pointer; the rectangle read from a null
    // object is not used in its place.
    const int nStatus = call.m_pPaint->AttachTargetImage(pTarget, pZBuffer, pView != nullptr ? &view : nullptr);
    // The engine keeps the images without a count of its own: this object
    // holds their script objects until they are detached or replaced, so
    // that a target the script lets go of is not deleted under the engine.
    KeepTargets(pThis, nStatus == 0 ? call.m_args.GetObjectAt(0) : nullptr,
                nStatus == 0 ? call.m_args.GetObjectAt(1) : nullptr);
    return call.Result(nStatus);
}

PAINT_NATIVE(DetachTargetImage)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pPaint == nullptr)
        return nullptr;
    // The engine lets go of the images before their references are dropped. The other way round,
    // the last reference could go while the engine still points at the image.
    const int nStatus = call.m_pPaint->DetachTargetImage();
    KeepTargets(pThis, nullptr, nullptr);
    return call.Result(nStatus);
}

// One body for the operations without arguments: push, pop and reset of the transformation, flush
// and finish. The engine method is a template argument, so each instantiation is a separate
// function whose address fits a table row.
template <int (KGLPaintContextInterface::*Operation)()> PAINT_NATIVE(Plain)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    return call.m_pPaint != nullptr ? call.Result((call.m_pPaint->*Operation)()) : nullptr;
}

// Shared by appendTransformation and setTransformation, which differ only in the engine method
// called and in the name shown when the affine is null. The transparency is the second argument,
// taken as 0 when absent.
template <int (KGLPaintContextInterface::*Operation)(const KGLAffine &, uint32_t), const wchar_t *Method>
PAINT_NATIVE(Transform)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pPaint == nullptr)
        return nullptr;
    VNObject *pAffine = call.m_args.GetObjectAt(0);
    if (pAffine == nullptr)
    {
        ClassLib::RaiseNullPointerArgument(pContext, c_wszPaintContext, Method);
        return nullptr;
    }
    float a[6];
    ClassLib::ReadAffine(pContext, pAffine, a);
    const KGLAffine affine{a[0], a[1], a[2], a[3], a[4], a[5]};
    return call.Result((call.m_pPaint->*Operation)(affine, (uint32_t)call.m_args.GetIntegerAt(1, 0)));
}

// Named arrays because a string literal cannot be a template argument; Transform receives the
// method name for its error text this way.
const wchar_t c_wszAppendTransformation[] = L"appendTransformation";
const wchar_t c_wszSetTransformation[] = L"setTransformation";

// The counterpart of Transform: copies the engine's current matrix into the caller's Affine. As in
// GetViewPort, the engine's failure is answered with false before the argument is checked.
PAINT_NATIVE(CurrentAffine)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pPaint == nullptr)
        return nullptr;
    KGLAffine affine;
    affine.SetIdentity();
    if (call.m_pPaint->CurrentAffine(&affine) != 0)
        return call.Result(1);
    VNObject *pAffine = call.m_args.GetObjectAt(0);
    if (pAffine == nullptr)
    {
        ClassLib::RaiseNullPointerArgument(pContext, c_wszPaintContext, L"currentAffine");
        return nullptr;
    }
    // WriteAffine takes the matrix column by column: a11 and a21, then a12 and a22, then the third
    // column a13 and a23. Listing it row by row would swap a12 with a21 and mix up the rest.
    const float a[6] = {affine.a11, affine.a21, affine.a12, affine.a22, affine.a13, affine.a23};
    ClassLib::WriteAffine(pContext, pAffine, a);
    return call.Result(0);
}

PAINT_NATIVE(CurrentTransparency)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    return call.m_pPaint != nullptr ? pContext->NewInteger(call.m_pPaint->CurrentTransparency(), VNInteger::kindInt64)
                                    : nullptr;
}

PAINT_NATIVE(SetPaintFlags)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    // The flags travel as 64 bits in both directions. Script integers are signed, so flags with
    // the top bit set show as negative numbers, and the casts here and in GetPaintFlags keep the
    // bits unchanged.
    if (call.m_pPaint != nullptr)
        call.m_pPaint->SetPaintFlags((uint64_t)call.m_args.GetInt64At(0, 0));
    return nullptr;
}

PAINT_NATIVE(GetPaintFlags)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    return call.m_pPaint != nullptr
               ? pContext->NewInteger((int64_t)call.m_pPaint->GetPaintFlags(), VNInteger::kindInt64)
               : nullptr;
}

PAINT_NATIVE(FillClearTarget)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pPaint == nullptr)
        return nullptr;
    // Without arguments the colour is 0xFF000000 and the flags are 0. The same defaults stand in
    // the parameter text of the member row, so a change has to be made in both places.
    return call.Result(
        call.m_pPaint->FillClearTarget(call.Colour(0, 0xFF000000u), (uint64_t)call.m_args.GetInt64At(1, 0)));
}

PAINT_NATIVE(DrawThinLine)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    // When the context has no drawing face the script gets null, not false: false is kept for an
    // operation the engine was asked to do and did not complete.
    KGLDrawContextInterface *pDraw = call.Draw();
    if (pDraw == nullptr)
        return nullptr;
    const VNContext::KArgList &a = call.m_args;
    return call.Result(pDraw->DrawLine(a.GetIntegerAt(0, 0), a.GetIntegerAt(1, 0), a.GetIntegerAt(2, 0),
                                       a.GetIntegerAt(3, 0), call.Colour(4), a.GetNumberAt(5, 0.0),
                                       a.GetIntegerAt(6, 0)));
}

PAINT_NATIVE(FillRectangle)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pPaint == nullptr)
        return nullptr;
    const VNContext::KArgList &a = call.m_args;
    return call.Result(call.m_pPaint->FillRectangle(a.GetIntegerAt(0, 0), a.GetIntegerAt(1, 0), a.GetIntegerAt(2, 0),
                                                    a.GetIntegerAt(3, 0), call.Colour(4), a.GetNumberAt(5, 0.0),
                                                    a.GetIntegerAt(6, 0)));
}

// Lines and curves through points: DrawLines, DrawBezier.
template <int (KGLDrawContextInterface::*Operation)(const float *, uint32_t, uint32_t, double, int32_t),
          const wchar_t *Method, uint32_t nExtra>
PAINT_NATIVE(DrawPoints)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    // The drawing face is checked before the points, so a context without one gives null and
    // raises nothing, even for a bad pointer.
    KGLDrawContextInterface *pDraw = call.Draw();
    if (pDraw == nullptr)
        return nullptr;
    uint32_t nCount = 0;
    // nExtra only widens the bounds check; the engine still receives the plain count. For
    // drawThinLines, 3 lines need 4 points in memory but nCount stays 3, whereas drawBezier, with
    // nExtra 0, needs just as many points as it is given.
    const float *pPoints = call.Points(Method, &nCount, nExtra);
    if (pPoints == nullptr)
        return nullptr;
    return call.Result((pDraw->*Operation)(pPoints, nCount, call.Colour(2), call.m_args.GetNumberAt(3, 0.0),
                                           call.m_args.GetIntegerAt(4, 0)));
}

// Method names as template arguments for DrawPoints, arrays for the same reason as those used by
// Transform.
const wchar_t c_wszDrawThinLines[] = L"drawThinLines";
const wchar_t c_wszDrawBezier[] = L"drawBezier";

PAINT_NATIVE(FillPolygon)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pPaint == nullptr)
        return nullptr;
    uint32_t nCount = 0;
    // No extra point is asked for: a polygon of 4 vertices needs 4 x 8 = 32 bytes. On null the
    // error has already been raised in Points.
    const float *pPoints = call.Points(L"fillPolygon", &nCount);
    if (pPoints == nullptr)
        return nullptr;
    return call.Result(call.m_pPaint->FillPolygon(pPoints, nCount, call.Colour(2), call.m_args.GetNumberAt(3, 0.0),
                                                  call.m_args.GetIntegerAt(4, 0)));
}

// Ellipses (Arcs: with the two angles after the radii), centre and radii in
// single precision.
template <int (KGLDrawContextInterface::*Operation)(float, float, float, float, uint32_t, double, int32_t)>
PAINT_NATIVE(Ellipse)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLDrawContextInterface *pDraw = call.Draw();
    if (pDraw == nullptr)
        return nullptr;
    const VNContext::KArgList &a = call.m_args;
    return call.Result((pDraw->*Operation)((float)a.GetNumberAt(0, 0.0), (float)a.GetNumberAt(1, 0.0),
                                           (float)a.GetNumberAt(2, 0.0), (float)a.GetNumberAt(3, 0.0), call.Colour(4),
                                           a.GetNumberAt(5, 0.0), a.GetIntegerAt(6, 0)));
}

// The two angles take positions 4 and 5, which moves colour, depth and flags to 6, 7 and 8,
// against 4, 5 and 6 in Ellipse. The indices have to follow the parameter texts of drawArc and
// fillArc.
template <int (KGLDrawContextInterface::*Operation)(float, float, float, float, float, float, uint32_t, double,
                                                    int32_t)>
PAINT_NATIVE(Arc)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLDrawContextInterface *pDraw = call.Draw();
    if (pDraw == nullptr)
        return nullptr;
    const VNContext::KArgList &a = call.m_args;
    return call.Result((pDraw->*Operation)((float)a.GetNumberAt(0, 0.0), (float)a.GetNumberAt(1, 0.0),
                                           (float)a.GetNumberAt(2, 0.0), (float)a.GetNumberAt(3, 0.0),
                                           (float)a.GetNumberAt(4, 0.0), (float)a.GetNumberAt(5, 0.0), call.Colour(6),
                                           a.GetNumberAt(7, 0.0), a.GetIntegerAt(8, 0)));
}

PAINT_NATIVE(DrawImage)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pPaint == nullptr)
        return nullptr;
    VNObject *pParam = call.m_args.GetObjectAt(0);
    if (pParam == nullptr)
    {
        ClassLib::RaiseNullPointerArgument(pContext, c_wszPaintContext, L"drawImage");
        return nullptr;
    }
    // ReadPaintParam leaves pointers to affine and vertices inside param, so all three are locals
    // of this function and outlive the engine call. Moving them into a narrower scope would leave
    // param pointing at dead storage.
    KGLPaintParam param;
    KGLAffine affine;
    std::vector<float> vertices;
    VNPaintContextClass::ReadPaintParam(pContext, pParam, param, affine, vertices);
    return call.Result(
        call.m_pPaint->DrawImage(param, VNImageClass::GetImageObject(call.m_args.GetObjectAt(1)), call.Clip(2)));
}

// Draws an image through a grid of points. The checks run in order: sides, size, destination, then
// the paint parameters; of these only a missing PaintParam raises an error, the others end quietly
// with null.
PAINT_NATIVE(DrawMesh)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pPaint == nullptr)
        return nullptr;
    // The grid's byte need formed in 64 bits; a negative side is a mesh
    // that holds nothing, refused as a too-short destination is.
    const int32_t nWidth = call.m_args.GetIntegerAt(2, 0);
    const int32_t nHeight = call.m_args.GetIntegerAt(3, 0);
    if (nWidth < 0 || nHeight < 0)
        return nullptr;
    // A mesh of w by h cells has one more point than cells along each side: 2 by 3 cells make 3 x
    // 4 = 12 points, or 96 bytes.
    const uint64_t nBytes = ((uint64_t)nWidth + 1) * ((uint64_t)nHeight + 1) * kPointBytes;
    // GetTypedPointerAt takes a 32-bit size, so a larger need must be refused here; cut to 32 bits
    // it would ask for fewer bytes than the mesh covers.
    if (nBytes > 0xFFFFFFFFu)
        return nullptr;
    const float *pDestination = static_cast<const float *>(call.m_args.GetTypedPointerAt(0, (uint32_t)nBytes));
    if (pDestination == nullptr)
        return nullptr;
    // The source grid is asked for with the same byte count, since both grids have the same number
    // of points.
    const float *pSource = static_cast<const float *>(call.m_args.GetTypedPointerAt(1, (uint32_t)nBytes));
    VNObject *pParam = call.m_args.GetObjectAt(4);
    if (pParam == nullptr)
    {
        ClassLib::RaiseNullPointerArgument(pContext, c_wszPaintContext, L"drawMesh");
        return nullptr;
    }
    KGLPaintParam param;
    KGLAffine affine;
    std::vector<float> vertices;
    VNPaintContextClass::ReadPaintParam(pContext, pParam, param, affine, vertices);
    return call.Result(call.m_pPaint->DrawMesh(pDestination, pSource, (uint32_t)nWidth, (uint32_t)nHeight, param,
                                               VNImageClass::GetImageObject(call.m_args.GetObjectAt(5)), call.Clip(6)));
}

#undef PAINT_NATIVE

// Fills a MemberRow by position; the value is the seventh entry. Widening an unsigned literal to
// 64 bits keeps it positive: 0x80000000u becomes 2147483648, not a negative number.
#define PAINT_CONSTANT(name, value)                                                                                    \
    {                                                                                                                  \
        ClassLib::memberInteger, L##name, nullptr, nullptr, nullptr, 0, (int64_t)(value), 0, nullptr                   \
    }
// The preprocessor splits arguments at commas outside parentheses, so a native with several
// template arguments has to be wrapped in parentheses in the rows below. The L prefix lands on the
// first piece of a split string literal only, and the pieces joined to it become wide as well.
#define PAINT_METHOD(name, type, params, native, flags)                                                                \
    ClassLib::Member(ClassLib::memberMethod, L##name, L##type, L##params, native, flags)

constexpr uint32_t kConst = ClassLib::kConstMethod;

// The apply codes sit in bits 16 to 23 and the function codes in bits 24 to 31, as the masks and
// shifters say: 0x820000 shifted right by 16 and 0x82000000 shifted right by 24 both give 0x82.
// The closing MembersEnd row marks the end of the table and must stay last.
const MemberRow s_aPaintConstants[] = {
    PAINT_CONSTANT("paintApplyColorAdd", 0x800000),
    PAINT_CONSTANT("paintApplyColorMul", 0x820000),
    PAINT_CONSTANT("paintApplyAlphaMul", 0x880000),
    PAINT_CONSTANT("paintApplyColorMask", 0x890000),
    PAINT_CONSTANT("paintMaskApply", 0xFF0000),
    PAINT_CONSTANT("paintApplyShifter", 16),
    PAINT_CONSTANT("paintFunctionAdd", 0x80000000u),
    PAINT_CONSTANT("paintFunctionSub", 0x81000000u),
    PAINT_CONSTANT("paintFunctionMul", 0x82000000u),
    PAINT_CONSTANT("paintFunctionDiv", 0x83000000u),
    PAINT_CONSTANT("paintFunctionMax", 0x84000000u),
    PAINT_CONSTANT("paintFunctionMin", 0x85000000u),
    PAINT_CONSTANT("paintFunctionMove", 0x88000000u),
    PAINT_CONSTANT("paintMultipleByAlpha", 0x89000000u),
    PAINT_CONSTANT("paintDstAlphaMask", 0x8A000000u),
    PAINT_CONSTANT("paintMaskFunction", 0xFF000000u),
    PAINT_CONSTANT("paintFunctionShifter", 24),
    // The 32-bit word sign-extended: every high bit set.
    PAINT_CONSTANT("paintNoBlendAlpha", KovaraGL::paintNoBlendAlpha),
    PAINT_CONSTANT("paintNoProductOfAlpha", 0x880000),
    PAINT_CONSTANT("paintWithZOrder", 2),
    PAINT_CONSTANT("paintWithZOrderNoWrite", 4),
    PAINT_CONSTANT("paintSmoothStretch", 0x10),
    PAINT_CONSTANT("paintUnsmoothStretch", 0x20),
    PAINT_CONSTANT("paintFixedPosition", 0x40),
    PAINT_CONSTANT("paintPolygonShaped", 0x80),
    PAINT_CONSTANT("paintDelayable", 0x100),
    PAINT_CONSTANT("paintOrderNoCare", 0x200),
    PAINT_CONSTANT("clearTargetColor", 1),
    PAINT_CONSTANT("clearTargetZBuffer", 2),
    ClassLib::MembersEnd(),
};

// The parameter texts set the order in which the natives read their arguments by index.
// Reordering, inserting or removing a parameter therefore means changing the indices in the native
// function, and the defaults written here are repeated there as fallback values.
const MemberRow s_aPaintMembers[] = {
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructPaintContext, 0, 0, 0, nullptr},
    PAINT_METHOD("getTargetImage", "Image", "", &GetTargetImage, kConst),
    PAINT_METHOD("getTargetZBuffer", "Image", "", &GetTargetZBuffer, kConst),
    PAINT_METHOD("getViewPort", "boolean", "Rect rctView", &GetViewPort, kConst),
    PAINT_METHOD("attachTargetImage", "boolean", "Image pImage, Image pZBuffer, Rect pView = null", &AttachTargetImage,
                 0),
    PAINT_METHOD("detachTargetImage", "boolean", "", &DetachTargetImage, 0),
    PAINT_METHOD("appendTransformation", "boolean", "Affine af, int nTransparency",
                 (&Transform<&KGLPaintContextInterface::AppendTransformation, c_wszAppendTransformation>), 0),
    PAINT_METHOD("setTransformation", "boolean", "Affine af, int nTransparency",
                 (&Transform<&KGLPaintContextInterface::SetTransformation, c_wszSetTransformation>), 0),
    PAINT_METHOD("currentAffine", "boolean", "Affine af", &CurrentAffine, kConst),
    PAINT_METHOD("currentTransparency", "int", "", &CurrentTransparency, kConst),
    PAINT_METHOD("pushTransformation", "boolean", "", &Plain<&KGLPaintContextInterface::PushTransformation>, 0),
    PAINT_METHOD("popTransformation", "boolean", "", &Plain<&KGLPaintContextInterface::PopTransformation>, 0),
    PAINT_METHOD("resetTransformation", "boolean", "", &Plain<&KGLPaintContextInterface::ResetTransformation>, 0),
    ClassLib::Member(ClassLib::memberProcedure, L"setPaintFlags", nullptr, L"long nFlags", &SetPaintFlags, 0),
    PAINT_METHOD("getPaintFlags", "long", "", &GetPaintFlags, 0),
    PAINT_METHOD("fillClearTarget", "boolean", "int argb = 0xFF000000, long flags = 0", &FillClearTarget, 0),
    PAINT_METHOD("drawThinLine", "boolean", "int x0, int y0, int x1, int y1, int argb, double z = 0.0, int flags = 0",
                 &DrawThinLine, 0),
    PAINT_METHOD("drawThinLines", "boolean", "Vector2D pLines, int nLines, int argb, double z = 0.0, int flags = 0",
                 (&DrawPoints<&KGLDrawContextInterface::DrawLines, c_wszDrawThinLines, 1>), 0),
    PAINT_METHOD("drawEllipse", "boolean",
                 "double xCenter, double yCenter, double rWidth, double rHeight, int argb, double z = 0.0,"
                 " int flags = 0",
                 &Ellipse<&KGLDrawContextInterface::DrawEllipse>, 0),
    PAINT_METHOD("drawArc", "boolean",
                 "double xCenter, double yCenter, double rWidth, double rHeight, double radFirst, double radEnd,"
                 " int argb, double z = 0.0, int flags = 0",
                 &Arc<&KGLDrawContextInterface::DrawArc>, 0),
    PAINT_METHOD("drawBezier", "boolean", "Vector2D pPoints, int nPoints, int argb, double z = 0.0, int flags = 0",
                 (&DrawPoints<&KGLDrawContextInterface::DrawBezier, c_wszDrawBezier, 0>), 0),
    PAINT_METHOD("fillRectangle", "boolean",
                 "int x, int y, int width, int height, int argb, double z = 0.0, int flags = 0", &FillRectangle, 0),
    PAINT_METHOD("fillPolygon", "boolean", "Vector2D vertices, int count, int argb, double z = 0.0, int flags = 0",
                 &FillPolygon, 0),
    PAINT_METHOD("fillEllipse", "boolean",
                 "double xCenter, double yCenter, double rWidth, double rHeight, int argb, double z = 0.0,"
                 " int flags = 0",
                 &Ellipse<&KGLDrawContextInterface::FillEllipse>, 0),
    PAINT_METHOD("fillArc", "boolean",
                 "double xCenter, double yCenter, double rWidth, double rHeight, double radFirst, double radEnd,"
                 " int argb, double z = 0.0, int flags = 0",
                 &Arc<&KGLDrawContextInterface::FillArc>, 0),
    PAINT_METHOD("drawImage", "boolean", "PaintContext.PaintParam ppPaint, Image pSrcImage, Rect pSrcClip = null",
                 &DrawImage, 0),
    PAINT_METHOD("drawMesh", "boolean",
                 "Vector2D pDstMesh, Vector2D pSrcMesh, int widthMesh, int heightMesh,"
                 " PaintContext.PaintParam ppPaint, Image pSrcImage, Rect pSrcClip = null",
                 &DrawMesh, 0),
    PAINT_METHOD("flush", "boolean", "", &Plain<&KGLPaintContextInterface::Flush>, 0),
    PAINT_METHOD("finish", "boolean", "", &Plain<&KGLPaintContextInterface::Finish>, 0),
    ClassLib::MembersEnd(),
};

// The fields a new PaintParam starts with. ReadPaintParam looks them up by these same names, so a
// rename has to be made in both places. pAffine and pVertices start as null, which means no
// transformation and no vertices, while ptPaint has a Point of its own.
const MemberRow s_aPaintParamFields[] = {
    {ClassLib::memberField, L"nFlags", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {ClassLib::memberObjectField, L"ptPaint", nullptr, nullptr, nullptr, 0, 0, 0, L"Point"},
    {ClassLib::memberField, L"nTransparency", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {ClassLib::memberNumberField, L"zOrder", nullptr, nullptr, nullptr, 0, 0, 0.0, nullptr},
    {ClassLib::memberField, L"rgbColorParam", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {ClassLib::memberNullField, L"pAffine", nullptr, nullptr, nullptr, 0, 0, 0, L"Affine"},
    {ClassLib::memberNullField, L"pVertices", nullptr, nullptr, nullptr, 0, 0, 0, L"Float32Pointer"},
    {ClassLib::memberField, L"countVertex", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    ClassLib::MembersEnd(),
};

#undef PAINT_CONSTANT
#undef PAINT_METHOD

} // namespace

VNPaintContextClass::PaintParamClass::PaintParamClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"PaintParam", 0) {}

VNPaintContextClass::PaintParamClass::~PaintParamClass() {}

// PaintParam has no native object behind it: its template is a plain record built from the field
// table, and its contents are read member by member when something is drawn.
void VNPaintContextClass::PaintParamClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeRecordTemplate(pContext, this, s_aPaintParamFields);
}

VNPaintContextClass::VNPaintContextClass(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, c_wszPaintContext)
{}

VNPaintContextClass::~VNPaintContextClass() {}

// Sets up the native template, then PaintParam, then the constants and methods. The nested class
// is in place before the rows whose parameter texts name PaintContext.PaintParam.
void VNPaintContextClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineNestedClass(pContext, this, L"PaintParam",
                                new PaintParamClass(pContext->GetClassAt(VNContext::classClass)));
    ClassLib::DefineMemberRows(pContext, this, s_aPaintConstants);
    ClassLib::DefineMemberRows(pContext, this, s_aPaintMembers);
}

bool VNPaintContextClass::IsNativeOfClass(NSLObject *pObject)
{
    // Tests for the interface, not for KGLPaintContext, so another engine object offering the same
    // interface is accepted as a PaintContext too. The natives rely on nothing beyond this
    // interface, apart from the separate cast in Draw.
    return KSystem::TypedCast<KGLPaintContextInterface>(pObject) != nullptr;
}

// Translates a script PaintParam into the engine's structure. On return param may point at affine
// and into vertices, so the caller has to keep both alive, and leave vertices unresized, until the
// engine call is over.
void VNPaintContextClass::ReadPaintParam(VNContext *pContext, VNObject *pParam, KGLPaintParam &param, KGLAffine &affine,
                                         std::vector<float> &vertices)
{
    // Starts from the engine's defaults and overwrites only what can be read, so a missing flags
    // or depth member keeps its default. It also clears pointers left by an earlier use of the
    // same param.
    param = KGLPaintParam();
    int64_t nFlags = 0;
    if (ClassLib::ReadIntegerMember(pContext, pParam, L"nFlags", &nFlags))
        param.nFlags = (uint32_t)nFlags;
    // One holder serves the point, the affine and the vertex pointer in turn, so each object must
    // be finished with before the next one is fetched.
    VNObjectHolder held;
    if (VNObject *pPoint = ClassLib::GetMemberObject(pContext, pParam, L"ptPaint", held))
    {
        ClassLib::ReadField(pContext, pPoint, L"x", param.ptPaint.x);
        ClassLib::ReadField(pContext, pPoint, L"y", param.ptPaint.y);
    }
    ClassLib::ReadField(pContext, pParam, L"nTransparency", param.nTransparency);
    double rZ = 0.0;
    if (ClassLib::ReadNumberMember(pContext, pParam, L"zOrder", &rZ))
        param.zOrder = (float)rZ;
    ClassLib::ReadField(pContext, pParam, L"rgbColorParam", param.rgbColorParam);
    if (VNObject *pAffine = ClassLib::GetMemberObject(pContext, pParam, L"pAffine", held))
    {
        float a[6];
        affine.SetIdentity();
        ClassLib::ReadAffine(pContext, pAffine, a);
        affine = KGLAffine{a[0], a[1], a[2], a[3], a[4], a[5]};
        // Set only when the script gave an Affine; otherwise the pointer keeps its default from
        // the reset above.
        param.pAffine = &affine;
    }
    ClassLib::ReadField(pContext, pParam, L"countVertex", param.countVertex);
    // The vertices copied are at most the whole ones the pointer's window
    // holds; a shorter pointer gives the ones it has.
    auto *pPointer =
        KSystem::TypedCast<VNTypedArrayPointer>(ClassLib::GetMemberObject(pContext, pParam, L"pVertices", held));
    // The length is in bytes and the division drops a partial point: a window of 20 bytes holds 2
    // points, so a countVertex of 5 is cut to 2 and 16 bytes are copied.
    const uint32_t nHeld = pPointer != nullptr ? pPointer->GetLength() / kPointBytes : 0;
    const uint32_t nCount = param.countVertex < nHeld ? param.countVertex : nHeld;
    // nCount x 8 cannot exceed the pointer's length, so the 32-bit product does not wrap. A null
    // pPointer gives nCount 0 and is not reached through.
    const uint8_t *pAddress = nCount != 0 ? pPointer->GetBoundedAddress(nCount * kPointBytes) : nullptr;
    vertices.clear();
    if (pAddress != nullptr)
    {
        // Two floats for each point: 2 points give 4 floats, the same 16 bytes the copy writes.
        vertices.resize(2 * (size_t)nCount);
        std::memcpy(vertices.data(), pAddress, nCount * kPointBytes);
        param.pVertices = vertices.data();
        // Lowered to the number really copied, so that the engine does not read past the end of
        // vertices.
        param.countVertex = nCount;
    }
}

VNClass *MakePaintContextClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNPaintContextClass(pMetaclass);
}

} // namespace Velnor
