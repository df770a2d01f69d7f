// Sprite.Parameter and its conversions to and from the engine's parameter
// block, and the small structures the Sprite natives answer.
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "velnor/classlib/vn_sprite_class.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"
#include "velnor/vn_generic_object.h"

#include <cstring>

// Converts between the engine's sprite parameter block and the script object Sprite.Parameter, and
// builds the Rect and Vector2D results. Going out, CopyParameter takes a snapshot of block and
// vertices and NewParameterObject turns a block into a script object. Coming in,
// ReadParameterObject fills a ParameterCopy that starts from FreshParameter. In both directions
// the ParameterCopy owns the vertices and its block points into them, so the copy has to outlive
// the use of the block. DefineMembers sets up the template whose members the outward conversion
// overwrites.
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSpriteClass::ParameterClass, Velnor::VNClass)

namespace Velnor {

using KovaraGL::KGLSprite;

namespace {

// Defines a new member of a template (the value's count passes to it).
void PutMember(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName, VNObject *pValue)
{
    // A value that could not be created arrives as null; that member is left undefined and the
    // caller goes on with the next.
    if (pValue == nullptr)
        return;
    VNContext::QuietScope quiet(pContext);
    // The count of pValue is given up on both paths: DefineMember takes it and returns an object
    // to release, and without a generic object the value itself is released.
    if (VNGenericObject *pGeneric = KSystem::TypedCast<VNGenericObject>(pObject))
        pContext->ReleaseObject(pGeneric->DefineMember(pContext, pwszName, pValue));
    else
        pContext->ReleaseObject(pValue);
}

// Sets the number members of the member object pwszName.
void SetVectorMember(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName, const double *pValues, int nCount)
{
    // nCount may be at most 3, the number of names here; callers pass 2 for a Vector2D.
    static const wchar_t *const s_apwszNames[] = {L"x", L"y", L"z"};
    VNObjectHolder held;
    // Writes into the vector that the member already holds, so the member has to exist first.
    // DefineMembers therefore puts vZoom in place before it sets its components to 1.0.
    VNObject *pVector = ClassLib::GetMemberObject(pContext, pObject, pwszName, held);
    if (pVector == nullptr)
        return;
    for (int i = 0; i < nCount; i++)
        pVector->SetNumberMember(pContext, s_apwszNames[i], pValues[i]);
}

// Reads the number members of the member object pwszName; a missing object
// or component keeps its value.
void ReadVectorMember(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName, double *pValues, int nCount)
{
    static const wchar_t *const s_apwszNames[] = {L"x", L"y", L"z"};
    VNObjectHolder held;
    VNObject *pVector = ClassLib::GetMemberObject(pContext, pObject, pwszName, held);
    if (pVector == nullptr)
        return;
    for (int i = 0; i < nCount; i++)
    {
        VNObjectHolder heldComponent;
        VNObject *pValue = ClassLib::GetMemberObject(pContext, pVector, s_apwszNames[i], heldComponent);
        // The number goes through a local so that a failed conversion cannot disturb pValues[i].
        // With vZoom preset to (1, 1), an object that holds only x = 2 gives (2, 1).
        double rValue = 0.0;
        if (pValue != nullptr && pValue->AsNumber(rValue))
            pValues[i] = rValue;
    }
}

// A number member; 0.0 when missing or not a number.
double NumberMember(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName)
{
    VNObjectHolder held;
    VNObject *pValue = ClassLib::GetMemberObject(pContext, pObject, pwszName, held);
    // Unlike ReadVectorMember, this does not keep a preset value: a missing xyCross becomes 0.0
    // although FreshParameter set 90.0.
    double rValue = 0.0;
    if (pValue == nullptr || !pValue->AsNumber(rValue))
        return 0.0;
    return rValue;
}

// A 32-bit integer member (low bits); 0 when missing.
template <class T> T IntegerMember(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName)
{
    // Keeping the low 32 bits undoes the unsigned widening of the outward path: a transparency of
    // -1 goes out as 4294967295 and reads back as -1.
    T value = 0;
    ClassLib::ReadField(pContext, pObject, pwszName, value);
    return value;
}

VNObject *NullVertexPointer(VNContext *pContext)
{
    // The pointer is null but still has Vector2D as its element type, so pVertices exists as a
    // typed member even without vertices.
    return pContext->NewPointer(nullptr, pContext->FindClass(L"Vector2D"));
}

} // namespace

// Sprite.Parameter ----------------------------------------------------------------------

VNSpriteClass::ParameterClass::ParameterClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"Parameter", 0) {}

VNSpriteClass::ParameterClass::~ParameterClass() {}

void VNSpriteClass::ParameterClass::DefineMembers(VNContext *pContext)
{
    // The template is filled completely before SetPrototypeInstance receives it at the end.
    VNGenericObject *pTemplate = new VNGenericObject(this);
    const auto integer = [pContext](int64_t n) { return pContext->NewInteger(n, VNInteger::kindInt64); };
    PutMember(pContext, pTemplate, L"nFlags", integer(16));
    PutMember(pContext, pTemplate, L"nSpriteFlags", integer(0));
    PutMember(pContext, pTemplate, L"vDst", pContext->NewTypedValue(L"Vector3D"));
    PutMember(pContext, pTemplate, L"vCenter", pContext->NewTypedValue(L"Vector2D"));
    PutMember(pContext, pTemplate, L"vZoom", pContext->NewTypedValue(L"Vector2D"));
    const double aOne[] = {1.0, 1.0};
    SetVectorMember(pContext, pTemplate, L"vZoom", aOne, 2);
    PutMember(pContext, pTemplate, L"zAngle", pContext->NewNumber(0.0));
    PutMember(pContext, pTemplate, L"xyCross", pContext->NewNumber(90.0));
    PutMember(pContext, pTemplate, L"nTransparency", integer(0));
    PutMember(pContext, pTemplate, L"paramFilter", integer(0));
    PutMember(pContext, pTemplate, L"paramFilter2", integer(0));
    PutMember(pContext, pTemplate, L"rgbColorParam", integer(0));
    PutMember(pContext, pTemplate, L"pVertices", NullVertexPointer(pContext));
    SetPrototypeInstance(pTemplate);
}

// The conversions -----------------------------------------------------------------------

KGLSprite::Parameter VNSpriteClass::FreshParameter()
{
    // The empty braces clear the block, including the vertex count and pointer; the fields that
    // must not start at zero are set after that.
    KGLSprite::Parameter param{};
    param.nFlags = KGLSprite::GetDefaultFlags();
    param.vZoom = K2DVector(1.0, 1.0);
    param.xyCross = 90.0;
    return param;
}

void VNSpriteClass::CopyParameter(KGLSprite *pSprite, ParameterCopy &copy)
{
    // A setParameter on another thread replaces the vertex array: block and
    // vertices are copied under the lock, before any script object is made.
    const bool bLocked = pSprite->Lock(-1) == 0;
    copy.m_param = pSprite->GetParameter();
    // A null pointer forces the count to 0 whatever nVertexCount says, so the range copied next is
    // empty.
    const uint32_t nCount = copy.m_param.pVertices != nullptr ? copy.m_param.nVertexCount : 0;
    copy.m_vertices.assign(copy.m_param.pVertices, copy.m_param.pVertices + nCount);
    // Unlock is called only after a Lock that succeeded, which keeps the two paired.
    if (bLocked)
        pSprite->Unlock();
    // Up to here the copied block still points at the sprite's own array, which may be replaced
    // once the lock is released. The pointer now goes to the copy's vertices, or to null when
    // there are none.
    copy.m_param.nVertexCount = nCount;
    copy.m_param.pVertices = nCount != 0 ? copy.m_vertices.data() : nullptr;
}

VNObject *VNSpriteClass::NewParameterObject(VNContext *pContext, const KGLSprite::Parameter &param)
{
    VNObject *pResult = pContext->NewInstanceByName(L"Sprite.Parameter");
    VNObject *pObject = pResult != nullptr ? pResult->Dereference() : nullptr;
    if (pObject == nullptr)
        return pResult;
    pObject->SetIntegerMember(pContext, L"nFlags", param.nFlags);
    pObject->SetIntegerMember(pContext, L"nSpriteFlags", param.nSpriteFlags);
    const double aDst[] = {param.vDst.x, param.vDst.y, param.vDst.z};
    SetVectorMember(pContext, pObject, L"vDst", aDst, 3);
    const double aCenter[] = {param.vCenter.x, param.vCenter.y};
    SetVectorMember(pContext, pObject, L"vCenter", aCenter, 2);
    const double aZoom[] = {param.vZoom.x, param.vZoom.y};
    SetVectorMember(pContext, pObject, L"vZoom", aZoom, 2);
    pObject->SetNumberMember(pContext, L"zAngle", param.zAngle);
    pObject->SetNumberMember(pContext, L"xyCross", param.xyCross);
    pObject->SetIntegerMember(pContext, L"nTransparency", (uint32_t)param.nTransparency);
    pObject->SetIntegerMember(pContext, L"paramFilter", param.paramFilter);
    pObject->SetIntegerMember(pContext, L"paramFilter2", param.paramFilter2);
    pObject->SetIntegerMember(pContext, L"rgbColorParam", param.rgbColorParam);

    VNObject *pVertices = nullptr;
    if (param.nVertexCount != 0 && param.pVertices != nullptr)
    {
        VNContext::QuietScope quiet(pContext);
        pVertices = pContext->NewStructure(L"Vector2D", param.nVertexCount);
        auto *pPointer = KSystem::TypedCast<VNTypedArrayPointer>(pVertices);
        // At 8 bytes a vertex, 3 vertices need 24 bytes. GetBoundedAddress is asked for exactly
        // that many, and the copy runs only if it returns an address.
        const uint32_t nBytes = param.nVertexCount * (uint32_t)sizeof(KGLSprite::Vertex);
        uint8_t *pAddress = pPointer != nullptr ? pPointer->GetBoundedAddress(nBytes) : nullptr;
        if (pAddress != nullptr)
            std::memcpy(pAddress, param.pVertices, nBytes);
    }
    // The template's null pointer stays when there are no vertices.
    if (pVertices != nullptr)
    {
        VNContext::QuietScope quiet(pContext);
        // SetMember returns an object that has to be released here, as DefineMember does in
        // PutMember.
        pContext->ReleaseObject(pObject->SetMember(pContext, L"pVertices", pVertices));
    }
    return pResult;
}

void VNSpriteClass::ReadParameterObject(VNContext *pContext, VNObject *pObject, ParameterCopy &copy)
{
    KGLSprite::Parameter &param = copy.m_param;
    // Defaults come first because ReadVectorMember keeps what it finds when a component is
    // missing. The scalar members read below overwrite theirs in any case, with 0 when absent.
    param = FreshParameter();
    param.nFlags = IntegerMember<uint32_t>(pContext, pObject, L"nFlags");
    param.nSpriteFlags = IntegerMember<uint32_t>(pContext, pObject, L"nSpriteFlags");
    double aDst[] = {param.vDst.x, param.vDst.y, param.vDst.z};
    ReadVectorMember(pContext, pObject, L"vDst", aDst, 3);
    param.vDst = K3DVector(aDst[0], aDst[1], aDst[2]);
    double aCenter[] = {param.vCenter.x, param.vCenter.y};
    ReadVectorMember(pContext, pObject, L"vCenter", aCenter, 2);
    param.vCenter = K2DVector(aCenter[0], aCenter[1]);
    double aZoom[] = {param.vZoom.x, param.vZoom.y};
    ReadVectorMember(pContext, pObject, L"vZoom", aZoom, 2);
    param.vZoom = K2DVector(aZoom[0], aZoom[1]);
    param.zAngle = NumberMember(pContext, pObject, L"zAngle");
    param.xyCross = NumberMember(pContext, pObject, L"xyCross");
    param.nTransparency = IntegerMember<int32_t>(pContext, pObject, L"nTransparency");
    param.paramFilter = IntegerMember<int32_t>(pContext, pObject, L"paramFilter");
    param.paramFilter2 = IntegerMember<int32_t>(pContext, pObject, L"paramFilter2");
    param.rgbColorParam = IntegerMember<uint32_t>(pContext, pObject, L"rgbColorParam");

    // Only whole 8-byte entries that the pointer's window holds are read,
    // whatever its element size.
    param.nVertexCount = 0;
    // Together with the clear below, this drops what a reused copy still holds, so a path that
    // finds no usable vertices ends with count 0 and a null pointer.
    param.pVertices = nullptr;
    copy.m_vertices.clear();
    // Has to stay in scope until the memcpy below, because pPointer is used up to that point.
    VNObjectHolder held;
    auto *pPointer =
        KSystem::TypedCast<VNTypedArrayPointer>(ClassLib::GetMemberObject(pContext, pObject, L"pVertices", held));
    // The division rounds down: a window of 20 bytes gives 20 / 8 = 2 entries, so 16 bytes are
    // requested and the last 4 ignored. Fewer than 8 bytes give 0, and no address is asked for.
    const uint32_t nCount = pPointer != nullptr ? pPointer->GetLength() / (uint32_t)sizeof(KGLSprite::Vertex) : 0;
    const uint8_t *pAddress =
        nCount != 0 ? pPointer->GetBoundedAddress(nCount * (uint32_t)sizeof(KGLSprite::Vertex)) : nullptr;
    if (pAddress != nullptr)
    {
        // The resize comes before data() is taken, because it can move the storage and would leave
        // an earlier pointer dangling.
        copy.m_vertices.resize(nCount);
        std::memcpy(copy.m_vertices.data(), pAddress, nCount * sizeof(KGLSprite::Vertex));
        param.nVertexCount = nCount;
        param.pVertices = copy.m_vertices.data();
    }
}

// Takes a size, not edges, so a caller with inclusive edges converts them first, as GetRectangle
// does.
VNObject *VNSpriteClass::NewRectObject(VNContext *pContext, int32_t x, int32_t y, int32_t w, int32_t h)
{
    VNObject *pResult = pContext->NewInstanceByName(L"Rect");
    if (VNObject *pRect = pResult != nullptr ? pResult->Dereference() : nullptr)
    {
        pRect->SetIntegerMember(pContext, L"x", x);
        pRect->SetIntegerMember(pContext, L"y", y);
        pRect->SetIntegerMember(pContext, L"w", w);
        pRect->SetIntegerMember(pContext, L"h", h);
    }
    return pResult;
}

VNObject *VNSpriteClass::NewVector2DObject(VNContext *pContext, double x, double y)
{
    VNObject *pResult = pContext->NewInstanceByName(L"Vector2D");
    if (VNObject *pVector = pResult != nullptr ? pResult->Dereference() : nullptr)
    {
        pVector->SetNumberMember(pContext, L"x", x);
        pVector->SetNumberMember(pContext, L"y", y);
    }
    return pResult;
}

} // namespace Velnor
