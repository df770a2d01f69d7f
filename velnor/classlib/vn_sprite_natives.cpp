// The Sprite natives of the parameter block, flags, geometry, image and
// animation, buffer, text, enable, scroll, check state and actions.
#include "common/kovara/ksys_smart_object.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite_action.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "velnor/classlib/vn_sprite_class.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"

namespace Velnor {
namespace SpriteNatives {

using KovaraGL::KGLSprite;

namespace {

// The this check and the arguments of one native.
struct Call
{
    // The sprite is looked up once here, and a null m_pSprite is the only sign this struct gives
    // that the this check failed. Construction goes on regardless, so each native tests m_pSprite
    // before it touches the sprite or reads an argument, and returns nullptr. Setters return
    // nullptr on success too, so the result alone does not tell the two cases apart.
    Call(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
        : m_pContext(pContext), m_pSprite(VNSpriteClass::GetThisSprite(pContext, pThis)),
          m_args(ppArguments, nArguments)
    {}
    // The fallback for an argument that is not supplied is 0.0. Natives that take two numbers do
    // not copy the first into the second: a lone 2 given to SetZoom is passed on as (2, 0.0).
    double Number(uint32_t nIndex) const { return m_args.GetNumberAt(nIndex, 0.0); }
    // Carries 32 signed bits. Natives that want an unsigned value cast the result, which keeps the
    // bits: -1 becomes 4294967295. Arguments that need 64 bits, such as the flag masks, bypass
    // this helper and use m_args.GetInt64At.
    int32_t Integer(uint32_t nIndex, int32_t nDefault = 0) const { return m_args.GetIntegerAt(nIndex, nDefault); }
    // Present and not null, as a boolean; else the default.
    bool Boolean(uint32_t nIndex, bool bDefault) const
    {
        // Only a null pointer selects the default. An explicit false is an object and is
        // converted, so it overrides a default of true.
        VNObject *pValue = m_args.GetObjectAt(nIndex);
        return pValue != nullptr ? pValue->AsBoolean() : bDefault;
    }
    const wchar_t *Text(uint32_t nIndex)
    {
        // The text is stored in m_strText and the returned pointer refers to that string. It holds
        // until the next Text call on the same Call or until the Call is destroyed, so a native
        // that needs two strings at once cannot take both through this helper.
        m_args.GetStringAt(m_strText, nIndex, L"");
        return m_strText.GetTerminatedText();
    }
    // The script integer is 64 bits wide, enough for a uint32_t with its top bit set and for the
    // 64-bit flag word. The sign is settled by the caller's cast, before the widening.
    VNObject *Long(int64_t nValue) const { return m_pContext->NewInteger(nValue, VNInteger::kindInt64); }
    VNObject *Bool(bool bValue) const { return m_pContext->NewBoolean(bValue); }

    VNContext *m_pContext;
    // Null when the this check fails. A plain pointer: this struct neither keeps the sprite alive
    // nor releases it.
    KGLSprite *m_pSprite;
    VNContext::KArgList m_args;
    // Backing store for Text; it has to live as long as a pointer that Text returned is in use.
    KSystem::KString m_strText;
};

} // namespace

// Flags, parameter block and geometry ----------------------------------------------

VNObject *GetUIFlag(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // The flag word goes out as a signed 64-bit integer, so bit 63, if set, makes script see a
    // negative number. ModifyUIFlag casts its masks the other way, which restores the same bits.
    return call.Long((int64_t)pSprite->GetFlags());
}

VNObject *ModifyUIFlag(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // Argument 0 is the mask to add and argument 1 the mask to remove. Both default to 0, so a
    // script can pass the first alone. They are read as 64 bits because Call::Integer carries only
    // 32.
    const uint64_t nAdd = (uint64_t)call.m_args.GetInt64At(0, 0);
    const uint64_t nRemove = (uint64_t)call.m_args.GetInt64At(1, 0);
    return call.Long((int64_t)pSprite->ModifyFlags(nAdd, nRemove));
}

VNObject *GetClickableRect(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // The four fields go out as x, y, w and h without arithmetic, matching SetClickableRect, which
    // passes w as right and h as bottom. GetRectangle differs: it works out the size from the
    // edges.
    const KovaraGL::KGLSpriteRect &rect = pSprite->GetClickableRect();
    return VNSpriteClass::NewRectObject(pContext, rect.left, rect.top, rect.right, rect.bottom);
}

// A missing, null or short Rect leaves the rectangle as it is.
VNObject *SetClickableRect(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // The 16 is the least number of bytes the argument has to supply, so that the four fields read
    // below are all present.
    const auto *pRect = static_cast<const ClassLib::ScriptRect *>(call.m_args.GetTypedPointerAt(0, 16));
    if (pRect != nullptr)
        pSprite->SetClickableRect(KovaraGL::KGLSpriteRect{pRect->x, pRect->y, pRect->w, pRect->h});
    return nullptr;
}

VNObject *GetParameter(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // Script objects are built from a copy, not from the sprite's own block. NewParameterObject
    // makes many calls into the context, and another thread could replace the vertex array in the
    // meantime. The copy owns the vertices that copy.m_param points to, so it has to live until
    // the object is built.
    VNSpriteClass::ParameterCopy copy;
    VNSpriteClass::CopyParameter(pSprite, copy);
    return VNSpriteClass::NewParameterObject(pContext, copy.m_param);
}

VNObject *GetPosition(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // vDst has three components but a Vector2D carries two, so z is dropped here. Script that
    // needs z reads it from the vDst member of the object that GetParameter returns.
    const K3DVector &v = pSprite->GetParameter().vDst;
    return VNSpriteClass::NewVector2DObject(pContext, v.x, v.y);
}

VNObject *GetCenterPosition(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // Reads the field through a reference to the sprite's block, which avoids the vertex copy that
    // GetParameter makes for the whole block.
    const K2DVector &v = pSprite->GetParameter().vCenter;
    return VNSpriteClass::NewVector2DObject(pContext, v.x, v.y);
}

VNObject *GetZoom(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    const K2DVector &v = pSprite->GetParameter().vZoom;
    return VNSpriteClass::NewVector2DObject(pContext, v.x, v.y);
}

VNObject *GetRotation(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // The angle goes out as stored, with no unit conversion or wrapping here; SetRotation passes
    // its argument on just as plainly.
    return pContext->NewNumber(pSprite->GetParameter().zAngle);
}

VNObject *GetTransparency(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // The cast to uint32_t comes before the widening to 64 bits, so a negative value appears as a
    // large positive one: -1 is reported as 4294967295. NewParameterObject applies the same cast,
    // which keeps the two answers alike.
    return call.Long((uint32_t)pSprite->GetParameter().nTransparency);
}

VNObject *GetFilterParameter(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                             uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // There is no unsigned cast here, unlike in GetTransparency, so a filter parameter of -1 is
    // still -1 in script.
    return call.Long(pSprite->GetParameter().paramFilter);
}

VNObject *GetFilter2Parameter(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                              uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    return call.Long(pSprite->GetParameter().paramFilter2);
}

VNObject *IsVisible(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    return call.Bool(pSprite->IsVisible());
}

VNObject *GetPriority(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    return call.Long(pSprite->GetPriority());
}

VNObject *GetID(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // The local string keeps the terminated text alive until NewString has returned.
    KSystem::KString strID(pSprite->GetID());
    return pContext->NewString(strID.GetTerminatedText());
}

VNObject *GetRectangle(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // The edges are inclusive, so an empty rectangle has right one below left. This start value
    // gives a width and a height of -1 - 0 + 1 = 0.
    KovaraGL::KGLSpriteRect rect{0, 0, -1, -1};
    // When the sprite reports no rectangle, script gets null and not an empty Rect, so it has to
    // test the result before it reads members.
    if (!pSprite->GetSpriteRect(&rect))
        return nullptr;
    // Adding 1 turns inclusive edges into a size: left 10 and right 19 cover 19 - 10 + 1 = 10
    // columns.
    return VNSpriteClass::NewRectObject(pContext, rect.left, rect.top, rect.right - rect.left + 1,
                                        rect.bottom - rect.top + 1);
}

VNObject *SetParameter(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // Without an object the sprite keeps its present block.
    VNObject *pParameter = call.m_args.GetObjectAt(0);
    if (pParameter == nullptr)
        return nullptr;
    // The whole block is replaced, not merged: ReadParameterObject starts from fresh defaults, so
    // a member missing from the script object does not keep the sprite's current value. To change
    // one field, script can take the object from GetParameter, edit it and pass it back.
    VNSpriteClass::ParameterCopy copy;
    VNSpriteClass::ReadParameterObject(pContext, pParameter, copy);
    // m_param.pVertices points into copy.m_vertices, so copy has to stay in scope throughout this
    // call.
    pSprite->SetParameter(copy.m_param);
    return nullptr;
}

VNObject *SetPosition(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // Only two coordinates are passed on. A call with x alone does not keep the old y; it asks for
    // y = 0.0.
    pSprite->SetPosition(call.Number(0), call.Number(1));
    return nullptr;
}

VNObject *SetCenterPosition(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    pSprite->SetCenter(call.Number(0), call.Number(1));
    return nullptr;
}

VNObject *SetZoom(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    pSprite->SetZoom(call.Number(0), call.Number(1));
    return nullptr;
}

VNObject *SetRotation(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    pSprite->SetAngle(call.Number(0));
    return nullptr;
}

VNObject *SetTransparency(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // The value is passed on as given; no range is enforced here.
    pSprite->SetTransparency(call.Integer(0));
    return nullptr;
}

VNObject *SetFilterParameter(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                             uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    pSprite->SetFilterParam(call.Integer(0));
    return nullptr;
}

VNObject *SetFilter2Parameter(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                              uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    pSprite->SetFilter2Param(call.Integer(0));
    return nullptr;
}

VNObject *RegulateCenter(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // Only the low 8 bits of the first argument survive the cast: 0x101 becomes 1 and -1 becomes
    // 255. Higher bits do not reach the sprite.
    const int nFlags = (uint8_t)call.Integer(0);
    return call.Bool(pSprite->RegulateCenter(nFlags, call.Number(1), call.Number(2)));
}

VNObject *SetVisible(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // Omitting the argument, or passing null, hides the sprite, because the default is false.
    pSprite->SetVisible(call.Boolean(0, false));
    return nullptr;
}

VNObject *ChangePriority(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    pSprite->ChangePriority(call.Integer(0));
    return nullptr;
}

VNObject *SetID(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    pSprite->SetID(call.Text(0));
    return nullptr;
}

VNObject *PostUpdate(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // Script cannot name a part of the sprite: the arguments of this native are ignored and a null
    // rectangle is passed.
    pSprite->InvalidateRect(nullptr);
    return nullptr;
}

VNObject *FreezeFrameUpdate(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // Nothing in this native ends the freeze again. The script has to call DefrostFrameUpdate
    // itself, also on its own error paths.
    pSprite->FreezeBuffer();
    return nullptr;
}

VNObject *DefrostFrameUpdate(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                             uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    pSprite->DefrostBuffer();
    return nullptr;
}

// Image and animation ------------------------------------------------------------------

VNObject *LoadImage(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // LoadImage answers a status in which 0 means success, and the comparison turns it into a
    // boolean. The status itself is dropped, so script learns that loading failed but not why.
    return call.Bool(pSprite->LoadImage(call.Text(0)) == 0);
}

VNObject *AttachAnimation(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // TypedCast yields null for an object that is not a KGLImageObject, and that null is passed
    // on, not rejected here. Script gets no sign of a wrong argument type from the result. The
    // second parameter is fixed to null and cannot be set from script.
    pSprite->AttachAnimation(KSystem::TypedCast<KovaraGL::KGLImageObject>(call.m_args.GetNativeObjectAt(0)), nullptr);
    return nullptr;
}

VNObject *BeginAnimation(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // Only the first argument defaults to -1; the other four default to 0. An omitted first
    // argument therefore differs from an explicit 0 but equals an explicit -1. The casts do not
    // clamp: a negative value in the other four arrives as a large unsigned one.
    pSprite->BeginAnimation(call.Integer(0, -1), (uint32_t)call.Integer(1), (uint32_t)call.Integer(2),
                            (uint32_t)call.Integer(3), (uint32_t)call.Integer(4));
    return nullptr;
}

VNObject *SetLoopAnimation(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // The first argument has the same default of -1 as in BeginAnimation, so leaving it out is not
    // the same as passing 0.
    pSprite->SetLoopAnimation(call.Integer(0, -1), (uint32_t)call.Integer(1), (uint32_t)call.Integer(2));
    return nullptr;
}

VNObject *GetImageSize(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // Both stay 0 unless an image is present, so a sprite without one gives a Size of 0 by 0 and
    // not null.
    int32_t nWidth = 0, nHeight = 0;
    if (pSprite->GetImage() != nullptr)
        pSprite->GetImageSize(&nWidth, &nHeight);
    VNObject *pResult = pContext->NewInstanceByName(L"Size");
    // pResult is what goes back to script, while Dereference gives the object whose members are
    // set. If either is null the members are skipped and pResult is returned as it is.
    if (VNObject *pSize = pResult != nullptr ? pResult->Dereference() : nullptr)
    {
        pSize->SetIntegerMember(pContext, L"w", nWidth);
        pSize->SetIntegerMember(pContext, L"h", nHeight);
    }
    return pResult;
}

// Buffer, text, enable, scroll and check state -----------------------------------------

VNObject *CreateBuffer(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // Omitted integers are 0, except the fourth, which is 32. The fifth is read as 64 bits because
    // Call::Integer would carry only 32 of them. The final 1 is fixed here and cannot be changed
    // from script.
    const int nStatus = pSprite->CreateBuffer(call.Integer(0), call.Integer(1), (uint32_t)call.Integer(2),
                                              (uint32_t)call.Integer(3, 32), (uint64_t)call.m_args.GetInt64At(4, 0),
                                              call.Boolean(5, false), call.Boolean(6, false), 1);
    // As in LoadImage, status 0 is success and other values are reduced to false.
    return call.Bool(nStatus == 0);
}

VNObject *ReleaseBuffer(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    pSprite->ReleaseBuffer();
    return nullptr;
}

VNObject *IsBuffered(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    return call.Bool(pSprite->IsBuffered());
}

VNObject *SetFillBackColor(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // A colour with its top bit set is negative as an int32_t, and the cast restores its bits:
    // -16777216 is passed as 0xFF000000. The second argument defaults to true, while the other
    // boolean arguments read in these natives default to false.
    pSprite->SetFillBackColor((uint32_t)call.Integer(0), call.Boolean(1, true));
    return nullptr;
}

VNObject *GetText(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    return pContext->NewString(pSprite->GetText().GetTerminatedText());
}

VNObject *SetText(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    pSprite->SetText(call.Text(0));
    return nullptr;
}

VNObject *SetTextFont(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // C++ does not fix the order in which these two arguments are evaluated. That does no harm,
    // because Integer leaves the string that Text fills alone; a second Text call in the same list
    // would overwrite it.
    pSprite->SetTextFont(call.Text(0), call.Integer(1));
    return nullptr;
}

VNObject *IsEnabled(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    return call.Bool(pSprite->IsEnabled());
}

VNObject *SetEnable(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // A call without an argument disables the sprite, since the default is false.
    pSprite->SetEnable(call.Boolean(0, false));
    return nullptr;
}

VNObject *GetScrollPos(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // Argument 0 selects which scroll position is meant, and an omitted selector is 0. The other
    // scroll natives take the same selector first.
    return call.Long(pSprite->GetScrollPos(call.Integer(0)));
}

VNObject *SetScrollPos(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // The selector comes first and the value second. A single argument of 1 therefore asks for
    // position 0 on selector 1, not for position 1.
    pSprite->SetScrollPos(call.Integer(0), call.Integer(1));
    return nullptr;
}

VNObject *GetScrollRange(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    return call.Long(pSprite->GetScrollRange(call.Integer(0)));
}

VNObject *SetScrollRange(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // The range is a single number for each selector; no separate lower bound is taken from
    // script.
    pSprite->SetScrollRange(call.Integer(0), call.Integer(1));
    return nullptr;
}

VNObject *GetScrollPageSize(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    return call.Long(pSprite->GetScrollPageSize(call.Integer(0)));
}

VNObject *SetScrollPageSize(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    pSprite->SetScrollPageSize(call.Integer(0), call.Integer(1));
    return nullptr;
}

VNObject *IsButtonChecked(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    return call.Bool(pSprite->IsButtonChecked());
}

VNObject *CheckButton(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // Sets a state and does not toggle: without an argument the button is unchecked.
    pSprite->CheckButton(call.Boolean(0, false));
    return nullptr;
}

// Actions ------------------------------------------------------------------------------

namespace {

// The x and y members of an object argument, or false without one.
bool ReadPair(VNContext *pContext, VNObject *pValue, K2DVector &pair)
{
    // False means that the argument was absent, and pair is then left untouched. An object without
    // usable members is a different case: it succeeds with (0.0, 0.0).
    if (pValue == nullptr)
        return false;
    double axy[2] = {0.0, 0.0};
    const wchar_t *const apwszNames[] = {L"x", L"y"};
    for (int i = 0; i < 2; i++)
    {
        // The holder sits inside the loop, so what it holds for x is let go before y is fetched.
        VNObjectHolder held;
        VNObject *pMember = ClassLib::GetMemberObject(pContext, pValue, apwszNames[i], held);
        // The reset also covers a failed conversion that has already written to its output. An
        // object with only x = 10 reads as (10, 0).
        if (pMember == nullptr || !pMember->AsNumber(axy[i]))
            axy[i] = 0.0;
    }
    pair = K2DVector(axy[0], axy[1]);
    return true;
}

} // namespace

VNObject *SetActionLinearTo(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    K2DVector position, zoom;
    // The two flags decide whether the sprite gets a pointer or null for each vector. Without them
    // an omitted vector could not be told from a real target of (0, 0).
    const bool bPosition = ReadPair(pContext, call.m_args.GetObjectAt(2), position);
    const bool bZoom = ReadPair(pContext, call.m_args.GetObjectAt(3), zoom);
    KovaraGL::KGLSpriteAction *pAction = pSprite->SetActionLinearTo(
        (uint32_t)call.Integer(0), (uint32_t)call.Integer(1), bPosition ? &position : nullptr, bZoom ? &zoom : nullptr,
        call.Number(4), call.Number(5));
    // The sprite owns the new action and script gets an object that only refers to it. Passing
    // that object to AddAction fails the IsSmartObject test there and changes nothing.
    return ClassLib::WrapObject(pContext, L"SpriteAction", pAction);
}

// Only an action that the script object owns moves into the queue; one that
// a sprite owns already (queued before, or made by setActionLinearTo) is
// held without ownership and is left where it is.
VNObject *AddAction(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(call.m_args.GetObjectAt(0));
    // These tests come before TakeObject because taking ends the script object's ownership.
    // Refusing an object of the wrong class after that would leave it without an owner. The null
    // test has to stay first, since the others use pNative.
    if (pNative == nullptr || !pNative->IsSmartObject() ||
        KSystem::TypedCast<KGLSprite::Action>(pNative->GetObject()) == nullptr)
        return nullptr;
    // From here until AddAction receives it, the action is held by this plain pointer alone, so an
    // early return added between the two would lose it.
    auto *pAction = KSystem::TypedCast<KGLSprite::Action>(pNative->TakeObject());
    if (pAction == nullptr)
        return nullptr;
    // Gives the script object its pointer back without ownership, so script can go on using it
    // while the sprite owns the action. A second AddAction with the same object then stops at the
    // IsSmartObject test.
    pNative->SetObject(pAction);
    pSprite->AddAction(pAction);
    return nullptr;
}

VNObject *FlushAction(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    pSprite->FlushActions();
    return nullptr;
}

VNObject *IsAction(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    return call.Bool(pSprite->HasActions());
}

VNObject *PauseAllAction(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    // Takes no arguments, so script cannot pick a single action; RestartAllAction is its
    // counterpart and works on the sprite as a whole too.
    pSprite->PauseAllActions();
    return nullptr;
}

VNObject *RestartAllAction(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    KGLSprite *pSprite = call.m_pSprite;
    if (pSprite == nullptr)
        return nullptr;
    pSprite->RestartAllActions();
    return nullptr;
}

} // namespace SpriteNatives
} // namespace Velnor
