/*
 * Gives scripts the class SpriteAction through a table of native functions, each of which finds
 * the engine action behind the script's this and passes its arguments to an engine setter. The
 * constructor attaches a new engine action to the script object; the other natives look it up
 * again on each call and keep no state of their own. Methods whose names end in To need a target
 * sprite as their first argument, while the curve methods read their points from a block of script
 * memory. DefineMembers installs the table on the class.
 */
#include "velnor/classlib/vn_sprite_action_class.h"

#include "common/kovaraglx/sprite/kglx_sprite_action.h"
#include "threed/math/k3d_bezier_curve.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSpriteActionClass, Velnor::RGenericNativeObjectClass)

namespace Velnor {

using KovaraGL::KGLSprite;
using KovaraGL::KGLSpriteAction;

namespace {

using ClassLib::MemberRow;

const wchar_t c_wszSpriteAction[] = L"SpriteAction";

// The natives other than the constructor start here, and a null result means that they return
// without doing anything more.
KGLSpriteAction *ThisAction(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<KGLSpriteAction>(pContext, pThis, c_wszSpriteAction);
}

// The engine action is created only once GetConstructedThis has given an object to attach it to,
// so a failed check leaves no action without an owner.
VNObject *ConstructAction(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszSpriteAction);
    if (pNative != nullptr)
        pNative->AttachObject(new KGLSpriteAction());
    return nullptr;
}

// The number reaches the engine as an unsigned value, so -1 from a script arrives as 4294967295.
VNObject *SetActionType(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    if (KGLSpriteAction *pAction = ThisAction(pContext, pThis))
        pAction->SetActionType((uint32_t)VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0));
    return nullptr;
}

VNObject *SetDuration(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    // Argument 0 is the duration and argument 1 the delay. The fallback 0 for the delay matches
    // the default in this method's row of s_aActionMembers, so the two have to be changed
    // together.
    VNContext::KArgList args(ppArguments, nArguments);
    if (KGLSpriteAction *pAction = ThisAction(pContext, pThis))
        pAction->SetDuration((uint32_t)args.GetIntegerAt(0, 0), (uint32_t)args.GetIntegerAt(1, 0));
    return nullptr;
}

// The target methods: this, then a sprite as argument 0 (else the method's
// null-argument error and nothing changed), then the body.
template <class Body>
VNObject *RunTarget(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments,
                    const wchar_t *pwszMethod, Body body)
{
    KGLSpriteAction *pAction = ThisAction(pContext, pThis);
    if (pAction == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    // The cast gives null for an object that is not an engine sprite, so a wrong object ends in
    // the same null-argument error as a null one. The body can therefore use pSprite without a
    // test.
    KGLSprite *pSprite = KSystem::TypedCast<KGLSprite>(args.GetNativeObjectAt(0));
    if (pSprite == nullptr)
        ClassLib::RaiseArgumentNull(pContext, c_wszSpriteAction, pwszMethod);
    else
        body(pAction, pSprite, args);
    return nullptr;
}

// Makes one native with the signature that the member table needs. The method name is pasted onto
// L, so "setMoveTo" becomes the wide text used in the error message. The body is taken as variadic
// arguments because it holds commas, which would otherwise split it into several macro arguments.
#define TARGET_NATIVE(name, method, ...)                                                                               \
    VNObject *name(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)        \
    {                                                                                                                  \
        return RunTarget(                                                                                              \
            pContext, pThis, ppArguments, nArguments, L##method,                                                       \
            [](KGLSpriteAction *pAction, KGLSprite *pSprite, VNContext::KArgList &args) { __VA_ARGS__; });             \
    }

// Argument 0 is the sprite, so the values start at 1. Move and zoom take x and y at 1 and 2 and a0
// and a1 at 3 and 4; rotation has a single angle, which moves a0 and a1 down to 2 and 3. In the
// two filter methods an argument of -1 becomes the end value 4294967295.0, while a current value
// of -1 starts the curve at -1.0.
TARGET_NATIVE(SetMoveTo, "setMoveTo",
              pAction->SetMoveTo(pSprite, args.GetNumberAt(1, 0.0), args.GetNumberAt(2, 0.0), args.GetNumberAt(3, 0.0),
                                 args.GetNumberAt(4, 0.0)))
TARGET_NATIVE(SetZoomTo, "setZoomTo",
              pAction->SetZoomTo(pSprite, args.GetNumberAt(1, 0.0), args.GetNumberAt(2, 0.0), args.GetNumberAt(3, 0.0),
                                 args.GetNumberAt(4, 0.0)))
TARGET_NATIVE(SetRotationTo, "setRotationTo",
              pAction->SetRotationTo(pSprite, args.GetNumberAt(1, 0.0), args.GetNumberAt(2, 0.0),
                                     args.GetNumberAt(3, 0.0)))
TARGET_NATIVE(SetTransparencyTo, "setTransparencyTo",
              pAction->SetTransparencyTo(pSprite, (uint32_t)args.GetIntegerAt(1, 0)))

// The filter curves run from the current signed value to the target taken
// as an unsigned number, with the inner points at one and two thirds.
TARGET_NATIVE(SetFilterTo, "setFilterTo", {
    KSystem::KArray<double> curve;
    kglSetBezierSegment(curve, (double)pSprite->GetParameter().paramFilter, (double)(uint32_t)args.GetIntegerAt(1, 0),
                        1.0, 1.0);
    pAction->SetFilterParamCurve(curve, false);
})
TARGET_NATIVE(SetFilter2To, "setFilter2To", {
    KSystem::KArray<double> curve;
    kglSetBezierSegment(curve, (double)pSprite->GetParameter().paramFilter2, (double)(uint32_t)args.GetIntegerAt(1, 0),
                        1.0, 1.0);
    pAction->SetFilter2ParamCurve(curve, false);
})

#undef TARGET_NATIVE

// The curve methods: argument 0's memory as 32-bit floats, in points of
// nFloats each (whole points only); fOffset from argument 1.
struct CurveArguments
{
    // The length is divided as a count of bytes. With two floats a point takes 8 bytes, so a block
    // of 20 bytes gives 2 points and its last 4 bytes are left out.
    CurveArguments(VNObject **ppArguments, uint32_t nArguments, uint32_t nFloats)
    {
        VNContext::KArgList args(ppArguments, nArguments);
        auto *pPointer = KSystem::TypedCast<VNTypedArrayPointer>(args.GetObjectAt(0));
        const uint32_t nPointBytes = nFloats * (uint32_t)sizeof(float);
        m_nCount = pPointer != nullptr ? pPointer->GetLength() / nPointBytes : 0;
        // Only the bytes of the whole points are asked for. A null pointer object has already made
        // the count 0, so it is not dereferenced here, and a null address sets the count back to
        // 0, so the callers' loops never read through it.
        m_pData = m_nCount != 0 ? pPointer->GetBoundedAddress(m_nCount * nPointBytes) : nullptr;
        if (m_pData == nullptr)
            m_nCount = 0;
        VNObject *pOffset = args.GetObjectAt(1);
        m_bOffset = pOffset != nullptr && pOffset->AsBoolean();
    }
    // nIndex counts floats, not points: with two floats a point, the y of point 3 is index 7, at
    // byte 28. The caller keeps the index within the counted points. The copy through memcpy works
    // for an address that is not aligned for a float.
    float At(uint32_t nIndex) const
    {
        float value = 0.0f;
        std::memcpy(&value, m_pData + nIndex * sizeof(float), sizeof(float));
        return value;
    }

    // Borrowed from the script's memory object and read only during the native call that built
    // this struct.
    const uint8_t *m_pData = nullptr;
    uint32_t m_nCount = 0;
    bool m_bOffset = false;
};

// The engine setter is a template argument because the native's fixed signature has no place for
// it, and each table row needs a plain function. Point i is made from floats 2i and 2i + 1, with z
// set to 0. An argument that yields no points still reaches the setter, as an empty array.
template <void (KGLSpriteAction::*Set)(const KSystem::KArray<K3DVector> &, bool)>
VNObject *SetPointCurve3D(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSpriteAction *pAction = ThisAction(pContext, pThis);
    if (pAction == nullptr)
        return nullptr;
    CurveArguments curve(ppArguments, nArguments, 2);
    KSystem::KArray<K3DVector> points;
    for (uint32_t i = 0; i < curve.m_nCount; i++)
        points.Add(K3DVector(curve.At(2 * i), curve.At(2 * i + 1), 0.0));
    (pAction->*Set)(points, curve.m_bOffset);
    return nullptr;
}

// The same steps as SetPointCurve3D, for the setters that take arrays of two-dimensional points.
template <void (KGLSpriteAction::*Set)(const KSystem::KArray<K2DVector> &, bool)>
VNObject *SetPointCurve2D(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSpriteAction *pAction = ThisAction(pContext, pThis);
    if (pAction == nullptr)
        return nullptr;
    CurveArguments curve(ppArguments, nArguments, 2);
    KSystem::KArray<K2DVector> points;
    for (uint32_t i = 0; i < curve.m_nCount; i++)
        points.Add(K2DVector(curve.At(2 * i), curve.At(2 * i + 1)));
    (pAction->*Set)(points, curve.m_bOffset);
    return nullptr;
}

// One float makes one value, widened to double: 12 bytes of memory give 3 values.
template <void (KGLSpriteAction::*Set)(const KSystem::KArray<double> &, bool)>
VNObject *SetValueCurve(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSpriteAction *pAction = ThisAction(pContext, pThis);
    if (pAction == nullptr)
        return nullptr;
    CurveArguments curve(ppArguments, nArguments, 1);
    KSystem::KArray<double> values;
    for (uint32_t i = 0; i < curve.m_nCount; i++)
        values.Add(curve.At(i));
    (pAction->*Set)(values, curve.m_bOffset);
    return nullptr;
}

#define ACTION_CONSTANT(name, value)                                                                                   \
    {                                                                                                                  \
        ClassLib::memberInteger, L##name, nullptr, nullptr, nullptr, 0, (value), 0, nullptr                            \
    }
// The parameter text is the signature declared to scripts, with its defaults; the natives repeat
// those defaults as the fallbacks of their argument reads.
#define ACTION_METHOD(name, params, native)                                                                            \
    {                                                                                                                  \
        ClassLib::memberProcedure, L##name, nullptr, L##params, (native), 0, 0, 0, nullptr                             \
    }

// DefineMemberRows gets this table without a count, so the memberEnd row has to stay last. Rows
// declared with Vector2D go to the natives that read pairs of floats, and rows declared with
// Float32Pointer to the one that reads single floats; a row with the wrong one would misread the
// memory.
const MemberRow s_aActionMembers[] = {
    ACTION_CONSTANT("actionOnce", 0),
    ACTION_CONSTANT("actionLoop", 1),
    ACTION_CONSTANT("actionTurn", 2),
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructAction, 0, 0, 0, nullptr},
    ACTION_METHOD("setActionType", "int type", &SetActionType),
    ACTION_METHOD("setDuration", "int msecDuration, int msecDelay = 0", &SetDuration),
    ACTION_METHOD("setMoveTo", "Sprite sprite, double x, double y, double a0 = 0.0, double a1 = 0.0", &SetMoveTo),
    ACTION_METHOD("setZoomTo", "Sprite sprite, double x, double y, double a0 = 0.0, double a1 = 0.0", &SetZoomTo),
    ACTION_METHOD("setRotationTo", "Sprite sprite, double z, double a0 = 0.0, double a1 = 0.0", &SetRotationTo),
    ACTION_METHOD("setTransparencyTo", "Sprite sprite, int nTransparency", &SetTransparencyTo),
    ACTION_METHOD("setFilterTo", "Sprite sprite, int paramFilter", &SetFilterTo),
    ACTION_METHOD("setFilter2To", "Sprite sprite, int paramFilter", &SetFilter2To),
    ACTION_METHOD("setBezierCurve", "Vector2D bzCurve, boolean fOffset = false",
                  &SetPointCurve3D<&KGLSpriteAction::SetBezierCurve>),
    ACTION_METHOD("setCenterCurve", "Vector2D bzCurve, boolean fOffset = false",
                  &SetPointCurve2D<&KGLSpriteAction::SetCenterCurve>),
    ACTION_METHOD("setZoomCurve", "Vector2D bzCurve, boolean fOffset = false",
                  &SetPointCurve2D<&KGLSpriteAction::SetZoomCurve>),
    ACTION_METHOD("setAngleCurve", "Float32Pointer bzCurve, boolean fOffset = false",
                  &SetValueCurve<&KGLSpriteAction::SetAngleCurve>),
    ACTION_METHOD("setTransparencyCurve", "Float32Pointer bzCurve, boolean fOffset = false",
                  &SetValueCurve<&KGLSpriteAction::SetTransparencyCurve>),
    ACTION_METHOD("setFilterParamCurve", "Float32Pointer bzCurve, boolean fOffset = false",
                  &SetValueCurve<&KGLSpriteAction::SetFilterParamCurve>),
    ACTION_METHOD("setFilter2ParamCurve", "Float32Pointer bzCurve, boolean fOffset = false",
                  &SetValueCurve<&KGLSpriteAction::SetFilter2ParamCurve>),
    {ClassLib::memberEnd, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
};

#undef ACTION_CONSTANT
#undef ACTION_METHOD

} // namespace

VNSpriteActionClass::VNSpriteActionClass(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, c_wszSpriteAction)
{}

VNSpriteActionClass::~VNSpriteActionClass() {}

void VNSpriteActionClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aActionMembers);
}

bool VNSpriteActionClass::IsNativeOfClass(NSLObject *pObject)
{
    // The test is made on the engine object itself, not on a script wrapper around it.
    return KSystem::TypedCast<KGLSpriteAction>(pObject) != nullptr;
}

// The new class has no members yet; they come when DefineMembers runs.
VNClass *MakeSpriteActionClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNSpriteActionClass(pMetaclass);
}

} // namespace Velnor
