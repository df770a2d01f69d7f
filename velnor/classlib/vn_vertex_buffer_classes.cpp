/*
 * Opens the engine's vertex buffers and variant buffers to scripts. The natives find the engine
 * object behind this, check counts and the size of script arrays, call the engine and mostly
 * answer true for its status 0. Geometry is added in two ways: allocatePrimitiveBuffer lends
 * engine memory to the script through views until addPrimitiveBuffer or freePrimitiveBuffer ends
 * the loan, or addPrimitiveBuffer reads arrays the script owns. VertexBufferObject keeps the state
 * of such a loan, namely the buffer, its counts, the allocating thread and the views, and
 * EndAllocation clears it as one.
 */
#include "velnor/classlib/vn_vertex_buffer_classes.h"

#include "threed/model/k3d_material.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/vn_context.h"

#include <algorithm>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNVertexVariantBufferClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNVertexBufferClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNVertexBufferClass::MeshInfoClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNVertexBufferClass::PrimitiveBufferClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNVertexBufferClass::VertexBufferObject, Velnor::VNNativeObject)

namespace Velnor {

using KovaraGL::K3DMaterial;
using KovaraGL::K3DVertexBufferInterface;
using KovaraGL::K3DVertexVariantBuffer;

namespace {

using ClassLib::Member;
using ClassLib::MemberRow;
using ClassLib::MembersEnd;
using Args = VNContext::KArgList;
using PrimitiveBuffer = K3DVertexBufferInterface::PrimitiveBuffer;
using MeshInfo = K3DVertexBufferInterface::MeshInfo;

constexpr uint32_t kConst = ClassLib::kConstMethod;
const wchar_t c_wszVertexBuffer[] = L"VertexBuffer";
const wchar_t c_wszVariantBuffer[] = L"VertexVariantBuffer";

// Indices per primitive of the primitive types 0 to 5.
const uint32_t s_anIndicesPerPrimitive[6] = {1, 1, 2, 2, 3, 3};

// Gives the natives the signature the member tables expect, with fixed parameter names. Natives
// without arguments cast ppArguments and nArguments to void so that the compiler does not report
// them as unused.
#define VERTEX_NATIVE(name)                                                                                            \
    VNObject *name(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)

// The bytes of nCount elements of nWidth behind a typed-memory argument
// (reckoned in 64 bits; a negative count asks for nothing), else null.
uint8_t *ArrayArgument(const Args &args, uint32_t nIndex, int64_t nCount, uint64_t nWidth)
{
    // The cast below would turn -1 into 2^64 - 1, so negative counts have to leave first. Zero
    // goes on as a request for zero bytes.
    if (nCount < 0)
        return nullptr;
    const uint64_t nBytes = (uint64_t)nCount * nWidth;
    // The size is compared before it is narrowed. 67108864 matrices of 64 bytes come to 2^32
    // bytes, which as a uint32_t would be 0 and would match an array of any size.
    return nBytes <= 0xFFFFFFFFu ? ClassLib::FindStructureArgument(args, nIndex, (uint32_t)nBytes) : nullptr;
}

// The same for a member of a script object.
uint8_t *MemberArray(VNContext *pContext, VNObject *pObject, const wchar_t *pwszName, int64_t nCount, uint64_t nWidth)
{
    VNObjectHolder held;
    // The member is wrapped as a list of one argument, so that ArrayArgument applies the same size
    // check to members as to arguments.
    VNObject *apValue[] = {ClassLib::GetMemberObject(pContext, pObject, pwszName, held)};
    return ArrayArgument(Args(apValue, 1), 0, nCount, nWidth);
}

K3DMaterial *MaterialOf(VNObject *pValue)
{
    // A native object of another type comes out of the cast as null, so callers see no difference
    // between a wrong object and no material.
    return KSystem::TypedCast<K3DMaterial>(VNNativeObject::GetNativeObject(pValue));
}

VNObject *Status(VNContext *pContext, int32_t nResult)
{
    // The engine calls that go through here report success as 0, which scripts see as true.
    return pContext->NewBoolean(nResult == 0);
}

VNObject *ObjectArgument(const Args &args, uint32_t nIndex)
{
    VNObject *pValue = args.GetObjectAt(nIndex);
    // An argument can be a reference; the natives read and set members on the object it refers to.
    return pValue != nullptr ? pValue->Dereference() : nullptr;
}

// VertexVariantBuffer ----------------------------------------------------------

K3DVertexVariantBuffer *ThisVariant(VNContext *pContext, VNObject *pThis)
{
    // A null result makes the calling native return null, whereas bad arguments make it return
    // false. The natives of VertexBuffer follow the same split.
    return ClassLib::GetThisObject<K3DVertexVariantBuffer>(pContext, pThis, c_wszVariantBuffer);
}

// Takes nCount matrices of 16 floats, row by row, and splits each into the rotation and the
// translation that the engine wants as separate arrays. The translation is the fourth column,
// floats 3, 7 and 11; the fourth row, floats 12 to 15, is not read.
VERTEX_NATIVE(SetBoneMatrix)
{
    K3DVertexVariantBuffer *pVariant = ThisVariant(pContext, pThis);
    if (pVariant == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    const int32_t nCount = args.GetIntegerAt(1, 0);
    const uint8_t *pData = ArrayArgument(args, 2, nCount, 64);
    if (pData == nullptr)
        return pContext->NewBoolean(false);
    // nCount cannot be negative here, because ArrayArgument has already answered null for that;
    // the casts to size_t rely on it.
    std::vector<K3DFloatMatrix> rotations((size_t)nCount);
    std::vector<K3DFloatVector> translations((size_t)nCount);
    for (int32_t i = 0; i < nCount; i++)
    {
        float m[16];
        // Copying the bytes out makes no demand on how the script's memory is aligned.
        std::memcpy(m, pData + 64 * (size_t)i, 64);
        K3DFloatMatrix &r = rotations[(size_t)i];
        r.m00 = m[0], r.m01 = m[1], r.m02 = m[2];
        r.m10 = m[4], r.m11 = m[5], r.m12 = m[6];
        r.m20 = m[8], r.m21 = m[9], r.m22 = m[10];
        translations[(size_t)i] = K3DFloatVector(m[3], m[7], m[11]);
    }
    return Status(pContext, pVariant->SetBoneMatrix((uint32_t)args.GetIntegerAt(0, 0), (uint32_t)nCount,
                                                    rotations.data(), translations.data()));
}

// The reverse of SetBoneMatrix: the engine fills two separate arrays, which are joined into the
// script's 64-byte matrices.
VERTEX_NATIVE(GetBoneMatrix)
{
    K3DVertexVariantBuffer *pVariant = ThisVariant(pContext, pThis);
    if (pVariant == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    const int32_t nCount = args.GetIntegerAt(1, 0);
    uint8_t *pData = ArrayArgument(args, 2, nCount, 64);
    if (pData == nullptr)
        return pContext->NewBoolean(false);
    std::vector<K3DFloatMatrix> rotations((size_t)nCount);
    std::vector<K3DFloatVector> translations((size_t)nCount);
    // The engine answers the number of bones it copied.
    const uint32_t nCopied = pVariant->GetBoneMatrix((uint32_t)args.GetIntegerAt(0, 0), (uint32_t)nCount,
                                                     rotations.data(), translations.data());
    // No bones copied counts as a failure unless none were asked for, so a count of 0 answers
    // true.
    if (nCopied == 0 && nCount != 0)
        return pContext->NewBoolean(false);
    // Bounded by both counts, as the vectors hold nCount elements. If the engine copies 2 of 5
    // bones, the first two matrices are written, the other three keep their bytes, and the answer
    // is still true.
    for (uint32_t i = 0; i < nCopied && i < (uint32_t)nCount; i++)
    {
        float m[16];
        // The matrix is read before it is written back, so floats 12 to 15, which the engine does
        // not supply, keep the script's values.
        std::memcpy(m, pData + 64 * (size_t)i, 64);
        const K3DFloatMatrix &r = rotations[i];
        const K3DFloatVector &t = translations[i];
        m[0] = r.m00, m[1] = r.m01, m[2] = r.m02, m[3] = t.x;
        m[4] = r.m10, m[5] = r.m11, m[6] = r.m12, m[7] = t.y;
        m[8] = r.m20, m[9] = r.m21, m[10] = r.m22, m[11] = t.z;
        std::memcpy(pData + 64 * (size_t)i, m, 64);
    }
    return pContext->NewBoolean(true);
}

VERTEX_NATIVE(SetMorphingApplication)
{
    K3DVertexVariantBuffer *pVariant = ThisVariant(pContext, pThis);
    if (pVariant == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    // The count is the last argument, at index 3, but has to be read first, because it sets the
    // size that both arrays must have.
    const int32_t nCount = args.GetIntegerAt(3, 0);
    const uint8_t *pTargets = ArrayArgument(args, 1, nCount, 4);
    const uint8_t *pWeights = ArrayArgument(args, 2, nCount, 4);
    if (pTargets == nullptr || pWeights == nullptr)
        return pContext->NewBoolean(false);
    // The spare element gives data() real storage even for a count of 0. The engine is told
    // nCount, so it does not learn of the extra one.
    std::vector<uint32_t> targets((size_t)nCount + 1);
    std::memcpy(targets.data(), pTargets, 4 * (size_t)nCount);
    return Status(pContext,
                  pVariant->SetMorphingApplication((uint32_t)args.GetIntegerAt(0, 0), targets.data(),
                                                   reinterpret_cast<const float *>(pWeights), (uint32_t)nCount));
}

VERTEX_NATIVE(GetMorphingApplication)
{
    K3DVertexVariantBuffer *pVariant = ThisVariant(pContext, pThis);
    if (pVariant == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    // Each output is a single 4-byte value: one target index and one weight. The argument at index
    // 3 says which target is asked for.
    uint8_t *pTarget = ArrayArgument(args, 1, 1, 4);
    uint8_t *pWeight = ArrayArgument(args, 2, 1, 4);
    if (pTarget == nullptr || pWeight == nullptr)
        return pContext->NewBoolean(false);
    uint32_t nTarget = 0;
    float fpWeight = 0;
    // The weight starts with the script's own value, so if the engine succeeds without setting it,
    // the script gets back what it had.
    std::memcpy(&fpWeight, pWeight, 4);
    if (pVariant->GetMorphingApplication((uint32_t)args.GetIntegerAt(0, 0), &nTarget, &fpWeight,
                                         (uint32_t)args.GetIntegerAt(3, 0)) != 0)
        return pContext->NewBoolean(false);
    // Script memory is written only after the engine has reported success, so a failed call leaves
    // both values as they were.
    std::memcpy(pTarget, &nTarget, 4);
    std::memcpy(pWeight, &fpWeight, 4);
    return pContext->NewBoolean(true);
}

VERTEX_NATIVE(EnableToRenderMesh)
{
    K3DVertexVariantBuffer *pVariant = ThisVariant(pContext, pThis);
    if (pVariant == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    // The fallbacks 0, -1 and true repeat the defaults in the signature text of s_aVariantMembers;
    // the two have to be changed together.
    return Status(pContext, pVariant->EnableToRenderMesh(args.GetIntegerAt(0, 0), args.GetIntegerAt(1, -1),
                                                         args.GetBooleanAt(2, true)));
}

VERTEX_NATIVE(IsEnabledToRenderMesh)
{
    K3DVertexVariantBuffer *pVariant = ThisVariant(pContext, pThis);
    if (pVariant == nullptr)
        return nullptr;
    return pContext->NewBoolean(
        pVariant->IsEnabledToRenderMesh((uint32_t)Args(ppArguments, nArguments).GetIntegerAt(0, 0)));
}

VERTEX_NATIVE(SetMaterialToRenderMesh)
{
    K3DVertexVariantBuffer *pVariant = ThisVariant(pContext, pThis);
    if (pVariant == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    // A second argument that is no material reaches the engine as null.
    return Status(pContext, pVariant->SetMaterialToRenderMesh((uint32_t)args.GetIntegerAt(0, 0),
                                                              MaterialOf(args.GetObjectAt(1))));
}

VERTEX_NATIVE(GetMaterialToRenderMesh)
{
    K3DVertexVariantBuffer *pVariant = ThisVariant(pContext, pThis);
    if (pVariant == nullptr)
        return nullptr;
    // Uses WrapObject, where NewVariant uses WrapOwnedObject: this call asks for a material the
    // buffer already has and does not take over a new object.
    return ClassLib::WrapObject(
        pContext, L"Material",
        pVariant->GetMaterialToRenderMesh((uint32_t)Args(ppArguments, nArguments).GetIntegerAt(0, 0)));
}

// The signature texts set the argument order that the natives read by index. Moving a parameter
// here means changing the index in the native as well; nTargetCount, for example, is read at index
// 3. MembersEnd closes the table.
const MemberRow s_aVariantMembers[] = {
    Member(ClassLib::memberMethod, L"setBoneMatrix", L"boolean", L"int iMesh, int nCount, Matrix4D pMatrix",
           &SetBoneMatrix, 0),
    Member(ClassLib::memberMethod, L"getBoneMatrix", L"boolean", L"int iMesh, int nCount, Matrix4D pMatrix",
           &GetBoneMatrix, kConst),
    Member(ClassLib::memberMethod, L"setMorphingApplication", L"boolean",
           L"int iMesh, Int32Pointer pTarget, Float32Pointer pApplication, int nTargetCount", &SetMorphingApplication,
           0),
    Member(ClassLib::memberMethod, L"getMorphingApplication", L"boolean",
           L"int iMesh, Int32Pointer pTarget, Float32Pointer pApplication, int iTargetIndex", &GetMorphingApplication,
           kConst),
    Member(ClassLib::memberMethod, L"enableToRenderMesh", L"boolean",
           L"int iFirst = 0, int iEnd = -1, boolean fEnable = true", &EnableToRenderMesh, 0),
    Member(ClassLib::memberMethod, L"isEnabledToRenderMesh", L"boolean", L"int iMesh", &IsEnabledToRenderMesh, kConst),
    Member(ClassLib::memberMethod, L"setMaterialToRenderMesh", L"boolean", L"int iMesh, Material material",
           &SetMaterialToRenderMesh, 0),
    Member(ClassLib::memberMethod, L"getMaterialToRenderMesh", L"Material", L"int iMesh", &GetMaterialToRenderMesh,
           kConst),
    MembersEnd(),
};

// VertexBuffer ----------------------------------------------------------------

K3DVertexBufferInterface *ThisBuffer(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<K3DVertexBufferInterface>(pContext, pThis, c_wszVertexBuffer);
}

// Finds the script-side object, which holds the allocation state, while ThisBuffer finds the
// engine's buffer. When it gives null, allocating and freeing are refused, and adding falls back
// to the script's own arrays.
VNVertexBufferClass::VertexBufferObject *ThisBufferObject(VNObject *pThis)
{
    return KSystem::TypedCast<VNVertexBufferClass::VertexBufferObject>(pThis != nullptr ? pThis->Dereference()
                                                                                        : nullptr);
}

VERTEX_NATIVE(ConstructVertexBuffer)
{
    (void)ppArguments;
    (void)nArguments;
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszVertexBuffer);
    // The cast settles which base of K3DVertexBuffer is attached. FreeAllocation later gets from
    // the attached object to K3DVertexBufferInterface by a typed cast.
    if (pNative != nullptr)
        pNative->AttachObject(static_cast<KovaraGL::K3DRenderBufferInterface *>(new KovaraGL::K3DVertexBuffer()));
    return nullptr;
}

VERTEX_NATIVE(GetBufferControlFlags)
{
    (void)ppArguments;
    (void)nArguments;
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    return pBuffer != nullptr ? pContext->NewInteger((int32_t)pBuffer->GetBufferControlFlags(), VNInteger::kindInt32)
                              : nullptr;
}

VERTEX_NATIVE(SetBufferControlFlags)
{
    if (K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis))
        pBuffer->SetBufferControlFlags((uint32_t)Args(ppArguments, nArguments).GetIntegerAt(0, 0));
    return nullptr;
}

VERTEX_NATIVE(GetDefaultMaterial)
{
    (void)ppArguments;
    (void)nArguments;
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    return pBuffer != nullptr ? ClassLib::WrapObject(pContext, L"Material", pBuffer->GetDefaultMaterial()) : nullptr;
}

VERTEX_NATIVE(AttachDefaultMaterial)
{
    // As with SetMaterialToRenderMesh, an argument of another kind is handed on as null.
    if (K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis))
        pBuffer->AttachDefaultMaterial(MaterialOf(Args(ppArguments, nArguments).GetObjectAt(0)));
    return nullptr;
}

// A view over nBytes of engine memory as the member of the object: a
// structure window of the class, or (no class) a Uint32Pointer.
void PutView(VNContext *pContext, VNVertexBufferClass::VertexBufferObject *pOwner, VNObject *pObject,
             const wchar_t *pwszMember, void *pAddress, uint64_t nBytes, const wchar_t *pwszClass)
{
    VNArrayBuffer *pBuffer = new VNArrayBuffer(pContext->GetClassAt(VNContext::classArrayBuffer));
    // An array the engine did not provide gets a view of size 0, so the member exists but covers
    // no memory.
    pBuffer->AttachMemory(pAddress, pAddress != nullptr ? (uint32_t)nBytes : 0);
    // The owner has to know each buffer laid over engine memory, or EndAllocation could not cut it
    // off once that memory is gone.
    if (pOwner != nullptr)
        pOwner->KeepView(pBuffer);
    VNObject *pView = nullptr;
    if (pwszClass != nullptr)
        pView = pContext->NewStructuredPointer(
            KSystem::TypedCast<VNStructuredPointerClass>(pContext->FindClass(pwszClass)), pBuffer, 0, -1);
    else
        pView = pContext->NewTypedArrayPointer(pBuffer, 4, 0, -1);
    VNContext::QuietScope quiet(pContext);
    pContext->ReleaseObject(pObject->SetMember(pContext, pwszMember, pView));
}

// One allocation at a time per script object: the engine holds the render
// buffer's lock until it is added or freed, and a second would take it
// twice.
VERTEX_NATIVE(AllocatePrimitiveBuffer)
{
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    VNObject *pObject = ObjectArgument(args, 0);
    VNVertexBufferClass::VertexBufferObject *pOwner = ThisBufferObject(pThis);
    const int32_t nIndices = args.GetIntegerAt(2, 0);
    const int32_t nVertices = args.GetIntegerAt(3, 0);
    // These tests come before the engine call because that call takes the lock. Refusing a second
    // allocation here also protects the record of the first, which KeepAllocation would overwrite.
    if (pObject == nullptr || pOwner == nullptr || pOwner->HasAllocation() || nIndices < 0 || nVertices < 0)
        return pContext->NewBoolean(false);
    PrimitiveBuffer buffer{};
    if (pBuffer->AllocatePrimitiveBuffer(buffer, args.GetIntegerAt(1, 0), (uint32_t)nIndices, (uint32_t)nVertices) != 0)
        return pContext->NewBoolean(false);
    // The allocation is recorded before the views are made, so from here on the destructor or
    // ResetForReuse can give it back, whatever becomes of the views.
    pOwner->KeepAllocation(buffer, (uint32_t)nIndices, (uint32_t)nVertices);
    // Sizes are element width times count. With 100 vertices and 300 indices, positions and
    // normals take 1600 bytes each, UVs and colours 800 each, and the index list 1200.
    const uint64_t n = (uint64_t)(uint32_t)nVertices;
    PutView(pContext, pOwner, pObject, L"pvVertex", buffer.pvVertex, 16 * n, L"Vector3D4");
    PutView(pContext, pOwner, pObject, L"pvNormal", buffer.pvNormal, 16 * n, L"Vector3D4");
    PutView(pContext, pOwner, pObject, L"pvUVMap", buffer.pvUVMap, 8 * n, L"Vector2D");
    PutView(pContext, pOwner, pObject, L"pColor", buffer.pColor, 8 * n, L"Color3D");
    PutView(pContext, pOwner, pObject, L"pIndexedList", buffer.pIndexedList, 4 * (uint64_t)(uint32_t)nIndices, nullptr);
    return pContext->NewBoolean(true);
}

// Indices the later replays follow must name vertices of the list.
bool IndicesInRange(const uint32_t *pIndices, uint32_t nIndices, uint32_t nVertices)
{
    // With 4 vertices an index of 3 passes and 4 fails; with 0 vertices no index passes. A null
    // list counts as in range, so callers then hand the null on to the engine.
    for (uint32_t i = 0; pIndices != nullptr && i < nIndices; i++)
    {
        uint32_t nIndex = 0;
        // Read by bytes, since the list may lie in script memory of any alignment.
        std::memcpy(&nIndex, pIndices + i, 4);
        if (nIndex >= nVertices)
            return false;
    }
    return true;
}

VERTEX_NATIVE(AddPrimitiveBuffer)
{
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    VNObject *pObject = ObjectArgument(args, 3);
    // The first four arguments are required. The two counts after them may be left out and are
    // then read as 0.
    if (nArguments < 4 || pObject == nullptr)
        return pContext->NewBoolean(false);
    K3DMaterial *pMaterial = MaterialOf(args.GetObjectAt(0));
    const uint32_t nFlags = (uint32_t)args.GetIntegerAt(1, 0);
    const int32_t nType = args.GetIntegerAt(2, 0);
    const int32_t nIndices = args.GetIntegerAt(4, 0);
    const int32_t nVertices = args.GetIntegerAt(5, 0);
    if (nIndices < 0 || nVertices < 0)
        return pContext->NewBoolean(false);
    VNVertexBufferClass::VertexBufferObject *pOwner = ThisBufferObject(pThis);
    // The path depends on whether this object holds an allocation it owns, not on what the record
    // contains. The buffer saved by KeepAllocation is used here, so members the script has
    // replaced in its record have no effect.
    if (pOwner != nullptr && pOwner->OwnsAllocation())
    {
        // The engine's own memory, within the counts it was allocated for.
        PrimitiveBuffer &buffer = pOwner->GetAllocation();
        // A larger count is cut down instead of refused: with 300 indices allocated, a request for
        // 600 adds 300. A smaller one adds just the first part.
        const uint32_t nUsedIndices = std::min((uint32_t)nIndices, pOwner->GetIndexCount());
        const uint32_t nUsedVertices = std::min((uint32_t)nVertices, pOwner->GetVertexCount());
        // This refusal comes before the engine call and leaves the allocation open, so the script
        // can correct its indices and add again, or free the buffer.
        if (!IndicesInRange(buffer.pIndexedList, nUsedIndices, nUsedVertices))
            return pContext->NewBoolean(false);
        const int32_t nResult =
            pBuffer->AddPrimitiveBuffer(pMaterial, nFlags, nType, buffer, nUsedIndices, nUsedVertices);
        // The loan is over whatever the engine answered, so the views are emptied and a new
        // allocation becomes possible even when the status is a failure.
        pOwner->EndAllocation();
        return Status(pContext, nResult);
    }
    // Script-owned arrays: recorded by copy; nothing is freed and no lock is
    // given back.
    const auto *pVertex =
        reinterpret_cast<const K3DFloatVector4 *>(MemberArray(pContext, pObject, L"pvVertex", nVertices, 16));
    // MemberArray gives null for a member that is absent or too small for the count, and that null
    // is what the engine receives for the array.
    const auto *pNormal =
        reinterpret_cast<const K3DFloatVector4 *>(MemberArray(pContext, pObject, L"pvNormal", nVertices, 16));
    const auto *pUV =
        reinterpret_cast<const K2DFloatVector *>(MemberArray(pContext, pObject, L"pvUVMap", nVertices, 8));
    const auto *pColor = reinterpret_cast<const Color3D *>(MemberArray(pContext, pObject, L"pColor", nVertices, 8));
    const auto *pIndex =
        reinterpret_cast<const uint32_t *>(MemberArray(pContext, pObject, L"pIndexedList", nIndices, 4));
    // Checked against the vertex count of this call, since there is no earlier allocation to
    // measure by on this path.
    if (!IndicesInRange(pIndex, (uint32_t)nIndices, (uint32_t)nVertices))
        return pContext->NewBoolean(false);
    return Status(pContext,
                  pBuffer->AddIndexedPrimitiveList(pMaterial, nFlags, nType, (uint32_t)nIndices, (uint32_t)nVertices,
                                                   pVertex, pNormal, pUV, pColor, pIndex));
}

VERTEX_NATIVE(FreePrimitiveBuffer)
{
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    VNVertexBufferClass::VertexBufferObject *pOwner = ThisBufferObject(pThis);
    // Only this object's own allocation, from the thread that made it: the
    // engine releases a lock that thread holds.
    if (ObjectArgument(Args(ppArguments, nArguments), 0) == nullptr || pOwner == nullptr || !pOwner->OwnsAllocation())
        return pContext->NewBoolean(false);
    // The buffer saved at allocation is freed, not the one described by the script's record; the
    // record merely has to be present.
    const int32_t nResult = pBuffer->FreePrimitiveBuffer(pOwner->GetAllocation());
    pOwner->EndAllocation();
    return Status(pContext, nResult);
}

VERTEX_NATIVE(GetMeshCount)
{
    (void)ppArguments;
    (void)nArguments;
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    return pBuffer != nullptr ? pContext->NewInteger((int32_t)pBuffer->GetMeshCount(), VNInteger::kindInt32) : nullptr;
}

// The counts and type of a mesh, nothing copied; false for no such mesh.
bool ProbeMesh(K3DVertexBufferInterface *pBuffer, uint32_t iMesh, MeshInfo &probe)
{
    // Cleared on entry, so nothing from an earlier use of the variable is left if the mesh does
    // not exist.
    probe = MeshInfo{};
    return pBuffer->GetMeshInfoAt(probe, iMesh, 0, 0, 0) == 0;
}

// The engine copies the mesh's own vertex and index counts: each array is
// checked against those, not against what the script's record claims.
VERTEX_NATIVE(GetMeshInfoAt)
{
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    VNObject *pInfo = ObjectArgument(args, 0);
    const uint32_t iMesh = (uint32_t)args.GetIntegerAt(1, 0);
    // A negative number becomes a very large one through this cast. The limit below then brings it
    // down to the mesh's size, so -1 asks for all vertices.
    const uint32_t nCopy = (uint32_t)args.GetIntegerAt(2, 0);
    MeshInfo probe;
    // The first of two engine calls. It copies nothing and supplies the true counts, by which the
    // script's arrays are measured before the second call writes to them.
    if (pInfo == nullptr || !ProbeMesh(pBuffer, iMesh, probe))
        return pContext->NewBoolean(false);
    MeshInfo info;
    info = MeshInfo{};
    {
        VNObjectHolder held;
        info.pMaterial = MaterialOf(ClassLib::GetMemberObject(pContext, pInfo, L"pMaterial", held));
    }
    // The script's type and counts are read in because the index list below is measured by them as
    // well as by the mesh's own.
    ClassLib::ReadField(pContext, pInfo, L"typeMesh", info.typeMesh);
    ClassLib::ReadField(pContext, pInfo, L"countPrimitive", info.countPrimitive);
    ClassLib::ReadField(pContext, pInfo, L"countVertex", info.countVertex);
    // For a mesh of 24 vertices, an nCopy of 10 needs arrays for 10 and an nCopy of 100 arrays for
    // 24. Positions then take 160 or 384 bytes. An array that is shorter than this is passed as
    // null.
    const int64_t nVertices = std::min(nCopy, probe.countVertex);
    info.pvVertex = reinterpret_cast<K3DFloatVector4 *>(MemberArray(pContext, pInfo, L"pvVertex", nVertices, 16));
    info.pvNormal = reinterpret_cast<K3DFloatVector4 *>(MemberArray(pContext, pInfo, L"pvNormal", nVertices, 16));
    info.pvUVMap = reinterpret_cast<K2DFloatVector *>(MemberArray(pContext, pInfo, L"pvUVMap", nVertices, 8));
    info.pColor = reinterpret_cast<Color3D *>(MemberArray(pContext, pInfo, L"pColor", nVertices, 8));
    // A type outside the table gives no index count: no index list.
    if (info.typeMesh >= 0 && info.typeMesh < 6 && probe.typeMesh >= 0 && probe.typeMesh < 6)
    {
        // The list must have room for the larger of the two counts. If the mesh has type 4 with 12
        // primitives, it needs 3 × 12 = 36 indices; a record that claims 10 primitives of that
        // type gives 30, so 36 indices or 144 bytes are asked for.
        const uint64_t nScript = (uint64_t)s_anIndicesPerPrimitive[info.typeMesh] * info.countPrimitive;
        const uint64_t nMesh = (uint64_t)s_anIndicesPerPrimitive[probe.typeMesh] * probe.countPrimitive;
        info.pIndexedList = reinterpret_cast<uint32_t *>(
            MemberArray(pContext, pInfo, L"pIndexedList", (int64_t)std::max(nScript, nMesh), 4));
    }
    // The second call does the copying. Nothing has been set in the script's record yet, so a
    // failure leaves its members unchanged, though the arrays were already open to the engine.
    if (pBuffer->GetMeshInfoAt(info, iMesh, nCopy, 0, 0) != 0)
        return pContext->NewBoolean(false);
    VNContext::QuietScope quiet(pContext);
    VNObject *pMaterial = ClassLib::WrapObject(pContext, L"Material", info.pMaterial);
    // A mesh without a material still gets a value of class Material, a null pointer of that
    // class, so the member keeps its type.
    if (pMaterial == nullptr)
        pMaterial = pContext->NewPointer(nullptr, pContext->FindClass(L"Material"));
    pContext->ReleaseObject(pInfo->SetMember(pContext, L"pMaterial", pMaterial));
    pInfo->SetIntegerMember(pContext, L"typeMesh", info.typeMesh);
    pInfo->SetIntegerMember(pContext, L"countPrimitive", info.countPrimitive);
    pInfo->SetIntegerMember(pContext, L"countVertex", info.countVertex);
    // vCenter is null in the template, so the centre is delivered only if the script has put an
    // object there. The radius and the counts are set either way.
    VNObjectHolder held;
    if (VNObject *pCenter = ClassLib::GetMemberObject(pContext, pInfo, L"vCenter", held))
    {
        pCenter->SetNumberMember(pContext, L"x", info.vCenter.x);
        pCenter->SetNumberMember(pContext, L"y", info.vCenter.y);
        pCenter->SetNumberMember(pContext, L"z", info.vCenter.z);
    }
    pInfo->SetNumberMember(pContext, L"fpRadius", info.fpRadius);
    return pContext->NewBoolean(true);
}

VERTEX_NATIVE(UpdatePrimitiveList)
{
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    const int32_t nIndices = args.GetIntegerAt(2, 0);
    const int32_t nVertices = args.GetIntegerAt(3, 0);
    if (nIndices < 0 || nVertices < 0)
        return pContext->NewBoolean(false);
    // The index list is the last argument, at index 8, yet it is handled first, because its check
    // has to pass before the engine is called.
    const auto *pIndex = reinterpret_cast<const uint32_t *>(ArrayArgument(args, 8, nIndices, 4));
    if (!IndicesInRange(pIndex, (uint32_t)nIndices, (uint32_t)nVertices))
        return pContext->NewBoolean(false);
    // Vertex, normal, UV and colour arrays are checked one by one for nVertices elements; each
    // that is missing or too short goes to the engine as null without affecting the others.
    return Status(pContext, pBuffer->UpdateIndexedPrimitiveList(
                                (uint32_t)args.GetIntegerAt(0, 0), (uint32_t)args.GetIntegerAt(1, 0),
                                (uint32_t)nIndices, (uint32_t)nVertices,
                                reinterpret_cast<const K3DFloatVector4 *>(ArrayArgument(args, 4, nVertices, 16)),
                                reinterpret_cast<const K3DFloatVector4 *>(ArrayArgument(args, 5, nVertices, 16)),
                                reinterpret_cast<const K2DFloatVector *>(ArrayArgument(args, 6, nVertices, 8)),
                                reinterpret_cast<const Color3D *>(ArrayArgument(args, 7, nVertices, 8)), pIndex));
}

// One pointer per map, the i-th i × V values into the data, over an array of
// nMaps × nMapWidth values of a mesh of V vertices.
template <class T>
bool BuildMaps(const Args &args, uint32_t nIndex, int64_t nMaps, uint64_t nValues, uint64_t nStride,
               std::vector<const T *> &maps)
{
    if (nMaps < 0)
        return false;
    // The whole array is treated as one element of nValues × 4 bytes, so a single check covers all
    // the maps together.
    const uint8_t *pData = ArrayArgument(args, nIndex, 1, nValues * 4);
    if (pData == nullptr && nValues != 0)
        return false;
    maps.resize((size_t)nMaps);
    // The pointers lie nStride values of 4 bytes apart. With 3 weight maps over 100 vertices, the
    // array needs 1200 bytes and the maps start at byte 0, 400 and 800.
    for (int64_t i = 0; i < nMaps; i++)
        maps[(size_t)i] = reinterpret_cast<const T *>(pData + 4 * nStride * (uint64_t)i);
    return true;
}

VERTEX_NATIVE(SetBoneWeightMap)
{
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    const uint32_t iMesh = (uint32_t)args.GetIntegerAt(0, 0);
    const int32_t nCount = args.GetIntegerAt(1, 0);
    // The number of vertices comes from the engine's mesh, as the script passes none. It gives
    // both the total size and the distance between maps.
    MeshInfo probe;
    std::vector<const float *> maps;
    // The order of these tests matters: the count is known not to be negative before it is cast,
    // and the probe is filled before countVertex is read from it.
    if (nCount < 0 || !ProbeMesh(pBuffer, iMesh, probe) ||
        !BuildMaps<float>(args, 2, nCount, (uint64_t)nCount * probe.countVertex, probe.countVertex, maps))
        return pContext->NewBoolean(false);
    return Status(pContext, pBuffer->SetBoneWeightMap(iMesh, (uint32_t)nCount, maps.data()));
}

VERTEX_NATIVE(SetBoneJointMap)
{
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    const uint32_t iMesh = (uint32_t)args.GetIntegerAt(0, 0);
    const int32_t nBones = args.GetIntegerAt(1, 0);
    const int32_t nJoints = args.GetIntegerAt(2, 0);
    MeshInfo probe;
    std::vector<const uint32_t *> maps;
    if (nBones < 0 || nJoints < 0 || !ProbeMesh(pBuffer, iMesh, probe) ||
        !BuildMaps<uint32_t>(args, 3, nJoints, (uint64_t)nJoints * probe.countVertex * (uint64_t)nBones,
                             probe.countVertex, maps))
        return pContext->NewBoolean(false);
    // Hands over nJoints pointers, one for each joint map. They point straight into the script's
    // array, and the vector that holds them lives until the engine call has returned.
    return Status(pContext, pBuffer->SetBoneJointMap(iMesh, (uint32_t)nBones, (uint32_t)nJoints, maps.data()));
}

VERTEX_NATIVE(AllocateMorphing)
{
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    const int32_t nTargets = args.GetIntegerAt(1, 0);
    // Without this test -1 would reach the engine as 4294967295 targets.
    if (nTargets < 0)
        return pContext->NewBoolean(false);
    return Status(pContext, pBuffer->AllocateMorphing((uint32_t)args.GetIntegerAt(0, 0), (uint32_t)nTargets));
}

VERTEX_NATIVE(SetMorphingTargetMesh)
{
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    const int32_t nVertices = args.GetIntegerAt(2, 0);
    if (nVertices < 0)
        return pContext->NewBoolean(false);
    // Element widths are those of the matching arrays in AllocatePrimitiveBuffer: 16, 16, 8 and 8
    // bytes. An array that is left out or too short becomes null.
    return Status(pContext,
                  pBuffer->SetMorphingTargetMesh(
                      (uint32_t)args.GetIntegerAt(0, 0), (uint32_t)args.GetIntegerAt(1, 0), (uint32_t)nVertices,
                      reinterpret_cast<const K3DFloatVector4 *>(ArrayArgument(args, 3, nVertices, 16)),
                      reinterpret_cast<const K3DFloatVector4 *>(ArrayArgument(args, 4, nVertices, 16)),
                      reinterpret_cast<const K2DFloatVector *>(ArrayArgument(args, 5, nVertices, 8)),
                      reinterpret_cast<const Color3D *>(ArrayArgument(args, 6, nVertices, 8))));
}

VERTEX_NATIVE(SetMorphingTargetWeight)
{
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    const int32_t nVertices = args.GetIntegerAt(2, 0);
    if (nVertices < 0)
        return pContext->NewBoolean(false);
    // One 4-byte weight for each vertex, so 100 vertices need an array of at least 400 bytes.
    return Status(pContext,
                  pBuffer->SetMorphingTargetWeight(
                      (uint32_t)args.GetIntegerAt(0, 0), (uint32_t)args.GetIntegerAt(1, 0), (uint32_t)nVertices,
                      reinterpret_cast<const float *>(ArrayArgument(args, 3, nVertices, 4))));
}

// Both variant makers hand out a new engine object: the script object owns
// it.
template <bool Reference> VERTEX_NATIVE(NewVariant)
{
    (void)ppArguments;
    (void)nArguments;
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    // The template flag picks the engine call, so a single body serves both rows:
    // createVariantBuffer uses false and newReferenceVariantBuffer true.
    K3DVertexVariantBuffer *pVariant =
        Reference ? pBuffer->NewReferenceVariantBuffer() : pBuffer->CreateVariantBuffer();
    return pVariant != nullptr ? ClassLib::WrapOwnedObject(pContext, c_wszVariantBuffer, pVariant) : nullptr;
}

VERTEX_NATIVE(UpdateVertexVariant)
{
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    auto *pVariant = KSystem::TypedCast<K3DVertexVariantBuffer>(args.GetNativeObjectAt(0));
    // An object of another kind is refused here, unlike a wrong material elsewhere, which is
    // passed on as null.
    if (pVariant == nullptr)
        return pContext->NewBoolean(false);
    // With two arguments or fewer, iEnd is -1, as the signature in s_aBufferMembers declares. With
    // a third one the script's value is read, and the fallback is 0.
    return Status(pContext, pBuffer->UpdateVertexVariant(pVariant, args.GetIntegerAt(1, 0),
                                                         args.GetIntegerAt(2, nArguments > 2 ? 0 : -1)));
}

VERTEX_NATIVE(ClearBuffer)
{
    (void)ppArguments;
    (void)nArguments;
    if (K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis))
        pBuffer->ClearBuffer();
    return nullptr;
}

VERTEX_NATIVE(GetBoundingBox)
{
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    // 12 bytes are the three floats of a Vector3D. Both corners have to be given, even if the
    // script wants one of them.
    uint8_t *pMin = ClassLib::FindStructureArgument(args, 0, 12);
    uint8_t *pMax = ClassLib::FindStructureArgument(args, 1, 12);
    // The engine writes both corners.
    if (pMin == nullptr || pMax == nullptr)
        return pContext->NewBoolean(false);
    // The engine works on proper vector objects, and the bytes are copied out afterwards, so the
    // script's structures need no particular alignment.
    K3DFloatVector vMin, vMax;
    const bool bResult = pBuffer->GetCircumscribedParallelepiped(vMin, vMax);
    std::memcpy(pMin, &vMin, 12);
    std::memcpy(pMax, &vMax, 12);
    return pContext->NewBoolean(bResult);
}

// The engine method is a template argument, so each total gets a function of its own that fits a
// table row. A further count without parameters needs just another row with its method, not a new
// native.
template <uint32_t (K3DVertexBufferInterface::*Count)()> VERTEX_NATIVE(CountNative)
{
    (void)ppArguments;
    (void)nArguments;
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    return pBuffer != nullptr ? pContext->NewInteger((int32_t)(pBuffer->*Count)(), VNInteger::kindInt32) : nullptr;
}

VERTEX_NATIVE(EnableMultiInstancing)
{
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    return pBuffer != nullptr
               ? Status(pContext,
                        pBuffer->EnableMultiInstancingMode(Args(ppArguments, nArguments).GetBooleanAt(0, false)))
               : nullptr;
}

VERTEX_NATIVE(IsMultiInstancing)
{
    (void)ppArguments;
    (void)nArguments;
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    return pBuffer != nullptr ? pContext->NewBoolean(pBuffer->IsMultiInstancingMode()) : nullptr;
}

VERTEX_NATIVE(ClearAllInstance)
{
    (void)ppArguments;
    (void)nArguments;
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    return pBuffer != nullptr ? Status(pContext, pBuffer->ClearAllInstance()) : nullptr;
}

VERTEX_NATIVE(AddInstanceVariant)
{
    K3DVertexBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    auto *pVariant = KSystem::TypedCast<K3DVertexVariantBuffer>(args.GetNativeObjectAt(0));
    // 64 bytes are the 16 floats of a matrix and 8 bytes one colour. All three arguments are
    // required, and the two structures are passed as pointers into script memory, not as copies.
    const uint8_t *pMatrix = ClassLib::FindStructureArgument(args, 1, 64);
    const uint8_t *pColor = ClassLib::FindStructureArgument(args, 2, 8);
    if (pVariant == nullptr || pMatrix == nullptr || pColor == nullptr)
        return pContext->NewBoolean(false);
    return Status(pContext, pBuffer->AddInstanceVariant(pVariant, reinterpret_cast<const K4DFloatMatrix *>(pMatrix),
                                                        reinterpret_cast<const Color3D *>(pColor)));
}

// Builds the row of an integer constant. The helper puts the value in its proper column, which is
// easy to miss among the zeros of a row written by hand.
constexpr MemberRow Constant(const wchar_t *pwszName, int64_t nValue)
{
    return MemberRow{ClassLib::memberInteger, pwszName, nullptr, nullptr, nullptr, 0, nValue, 0, nullptr};
}

// Builds the row of a member that begins as null; the class name goes in the last column.
constexpr MemberRow NullField(const wchar_t *pwszName, const wchar_t *pwszClass)
{
    return MemberRow{ClassLib::memberNullField, pwszName, nullptr, nullptr, nullptr, 0, 0, 0, pwszClass};
}

constexpr MemberRow IntegerField(const wchar_t *pwszName)
{
    return MemberRow{ClassLib::memberField, pwszName, nullptr, nullptr, nullptr, 0, 0, 0, nullptr};
}

// The object members start as null, so with a fresh MeshInfo getMeshInfoAt delivers material,
// type, counts and radius but copies no arrays. A script can learn the counts that way, then
// attach arrays of the right size and call again. The names have to match those that GetMeshInfoAt
// reads and sets.
const MemberRow s_aMeshInfoFields[] = {
    NullField(L"pMaterial", L"Material"),
    IntegerField(L"typeMesh"),
    IntegerField(L"countPrimitive"),
    IntegerField(L"countVertex"),
    NullField(L"vCenter", L"Vector3D"),
    MemberRow{ClassLib::memberNumberField, L"fpRadius", nullptr, nullptr, nullptr, 0, 0, 0.0, nullptr},
    NullField(L"pvVertex", L"Vector3D4"),
    NullField(L"pvNormal", L"Vector3D4"),
    NullField(L"pvUVMap", L"Vector2D"),
    NullField(L"pColor", L"Color3D"),
    NullField(L"pIndexedList", L"Uint32Pointer"),
    MembersEnd(),
};

// AllocatePrimitiveBuffer fills these members with its views, and AddPrimitiveBuffer reads the
// same names when the script supplies arrays of its own.
const MemberRow s_aPrimitiveBufferFields[] = {
    NullField(L"pvVertex", L"Vector3D4"),         NullField(L"pvNormal", L"Vector3D4"),
    NullField(L"pvUVMap", L"Vector2D"),           NullField(L"pColor", L"Color3D"),
    NullField(L"pIndexedList", L"Uint32Pointer"), MembersEnd(),
};

// The two values are separate bits, so a script can ask for both with 3.
const MemberRow s_aBufferConstants[] = {
    Constant(L"bufferAutoMerge", 1),
    Constant(L"bufferKeepDeviceBuffer", 2),
    MembersEnd(),
};

// As in s_aVariantMembers, the order of the parameters in each text is the order of the indices in
// its native. kConst marks the rows that query the buffer without changing it.
const MemberRow s_aBufferMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructVertexBuffer, 0),
    Member(ClassLib::memberMethod, L"getBufferControlFlags", L"int", L"", &GetBufferControlFlags, kConst),
    Member(ClassLib::memberProcedure, L"setBufferControlFlags", nullptr, L"int nFlags", &SetBufferControlFlags, 0),
    Member(ClassLib::memberMethod, L"getDefaultMaterial", L"Material", L"", &GetDefaultMaterial, kConst),
    Member(ClassLib::memberProcedure, L"attachDefaultMaterial", nullptr, L"Material material", &AttachDefaultMaterial,
           0),
    Member(ClassLib::memberMethod, L"allocatePrimitiveBuffer", L"boolean",
           L"VertexBuffer.PrimitiveBuffer prmbuf, int typePrimitive, int countIndex, int countVertex",
           &AllocatePrimitiveBuffer, 0),
    Member(ClassLib::memberMethod, L"addPrimitiveBuffer", L"boolean",
           L"Material material, int nFlags, int typePrimitive, VertexBuffer.PrimitiveBuffer prmbuf, int countIndex, "
           L"int countVertex",
           &AddPrimitiveBuffer, 0),
    Member(ClassLib::memberMethod, L"freePrimitiveBuffer", L"boolean", L"VertexBuffer.PrimitiveBuffer prmbuf",
           &FreePrimitiveBuffer, 0),
    Member(ClassLib::memberMethod, L"getMeshCount", L"int", L"", &GetMeshCount, kConst),
    Member(ClassLib::memberMethod, L"getMeshInfoAt", L"boolean",
           L"VertexBuffer.MeshInfo info, int iMesh, int nCopyVerteics", &GetMeshInfoAt, kConst),
    Member(ClassLib::memberMethod, L"updatePrimitiveList", L"boolean",
           L"int iMesh, int nFlags, int countIndex, int countVertex, Vector3D4 vVertex, Vector3D4 vNormal, "
           L"Vector2D vUVMap, Color3D pColor, Uint32Pointer pIndex",
           &UpdatePrimitiveList, 0),
    Member(ClassLib::memberMethod, L"setBoneWeightMap", L"boolean",
           L"int iMesh, int nCount, Float32Pointer pWeightMaps", &SetBoneWeightMap, 0),
    Member(ClassLib::memberMethod, L"setBoneJointMap", L"boolean",
           L"int iMesh, int nBoneCount, int nJointCount, Uint32Pointer pJointMaps", &SetBoneJointMap, 0),
    Member(ClassLib::memberMethod, L"allocateMorphing", L"boolean", L"int iMesh, int nTargetCount", &AllocateMorphing,
           0),
    Member(ClassLib::memberMethod, L"setMorphingTargetMesh", L"boolean",
           L"int iMesh, int iMorphTarget, int countVertex, Vector3D4 vVertex, Vector3D4 vNormal, Vector2D vUVMap, "
           L"Color3D pColor",
           &SetMorphingTargetMesh, 0),
    Member(ClassLib::memberMethod, L"setMorphingTargetWeight", L"boolean",
           L"int iMesh, int iMorphTarget, int countVertex, Float32Pointer pWeight", &SetMorphingTargetWeight, 0),
    Member(ClassLib::memberMethod, L"createVariantBuffer", L"VertexVariantBuffer", L"", &NewVariant<false>, 0),
    Member(ClassLib::memberMethod, L"newReferenceVariantBuffer", L"VertexVariantBuffer", L"", &NewVariant<true>, 0),
    Member(ClassLib::memberMethod, L"updateVertexVariant", L"boolean",
           L"VertexVariantBuffer vvb, int iFirst = 0, int iEnd = -1", &UpdateVertexVariant, 0),
    Member(ClassLib::memberProcedure, L"clearBuffer", nullptr, L"", &ClearBuffer, 0),
    Member(ClassLib::memberMethod, L"getCircumscribedParallelepiped", L"boolean", L"Vector3D vMin, Vector3D vMax",
           &GetBoundingBox, kConst),
    Member(ClassLib::memberMethod, L"countOfTotalPolygons", L"int", L"",
           &CountNative<&K3DVertexBufferInterface::CountOfTotalPolygons>, kConst),
    Member(ClassLib::memberMethod, L"countOfTotalVertices", L"int", L"",
           &CountNative<&K3DVertexBufferInterface::CountOfTotalVertices>, kConst),
    Member(ClassLib::memberMethod, L"enableMultiInstancingMode", L"boolean", L"boolean flagEnable",
           &EnableMultiInstancing, 0),
    Member(ClassLib::memberMethod, L"isMultiInstancingMode", L"boolean", L"", &IsMultiInstancing, kConst),
    Member(ClassLib::memberMethod, L"clearAllInstance", L"boolean", L"", &ClearAllInstance, 0),
    Member(ClassLib::memberMethod, L"addInstanceVariant", L"boolean",
           L"VertexVariantBuffer vvb, Matrix4D matrix, Color3D color", &AddInstanceVariant, 0),
    MembersEnd(),
};

} // namespace

// VertexVariantBuffer ------------------------------------------------------------

VNVertexVariantBufferClass::VNVertexVariantBufferClass(VNClass *pMetaclass)
    : RGenericNativeObjectClass(pMetaclass, c_wszVariantBuffer)
{}

VNVertexVariantBufferClass::~VNVertexVariantBufferClass() {}

void VNVertexVariantBufferClass::DefineMembers(VNContext *pContext)
{
    // The template is made before the rows are defined, in the same order as for TextSprite.
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aVariantMembers);
}

bool VNVertexVariantBufferClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<K3DVertexVariantBuffer>(pObject) != nullptr;
}

// Nested plain classes ------------------------------------------------------------

VNVertexBufferClass::MeshInfoClass::MeshInfoClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"MeshInfo") {}

VNVertexBufferClass::MeshInfoClass::~MeshInfoClass() {}

void VNVertexBufferClass::MeshInfoClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeRecordTemplate(pContext, this, s_aMeshInfoFields);
}

VNVertexBufferClass::PrimitiveBufferClass::PrimitiveBufferClass(VNClass *pMetaclass)
    : VNClass(pMetaclass, L"PrimitiveBuffer")
{}

VNVertexBufferClass::PrimitiveBufferClass::~PrimitiveBufferClass() {}

void VNVertexBufferClass::PrimitiveBufferClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeRecordTemplate(pContext, this, s_aPrimitiveBufferFields);
}

// The script object -------------------------------------------------------------

VNVertexBufferClass::VertexBufferObject::VertexBufferObject(KSystem::KObject *pObject, VNClass *pClass)
    : VNNativeObject(pObject, pClass), m_bAllocated(false), m_buffer{}, m_nIndices(0), m_nVertices(0)
{}

// A copy does not take over the allocation or its views. If it did, both objects would free the
// same engine buffer and give back the same lock twice.
VNVertexBufferClass::VertexBufferObject::VertexBufferObject(const VertexBufferObject &source)
    : VNNativeObject(source), m_bAllocated(false), m_buffer{}, m_nIndices(0), m_nVertices(0)
{}

VNVertexBufferClass::VertexBufferObject::~VertexBufferObject()
{
    // Returns an allocation the script neither added nor freed. The base class is still whole at
    // this point, so GetObject can be used to reach the engine's buffer.
    FreeAllocation();
}

void VNVertexBufferClass::VertexBufferObject::ResetForReuse(VNContext *pContext)
{
    // Has to come before the base class resets itself, since freeing needs the engine object that
    // is still attached.
    FreeAllocation();
    VNNativeObject::ResetForReuse(pContext);
}

VNObject *VNVertexBufferClass::VertexBufferObject::Clone(VNContext *pContext)
{
    // The copy starts with no allocation, so it can make one of its own. CloneDeep differs from
    // this just in the flag given to CopyMembersInto.
    return CopyMembersInto(pContext, new VertexBufferObject(*this), false);
}

VNObject *VNVertexBufferClass::VertexBufferObject::CloneDeep(VNContext *pContext)
{
    return CopyMembersInto(pContext, new VertexBufferObject(*this), true);
}

void VNVertexBufferClass::VertexBufferObject::KeepAllocation(const PrimitiveBuffer &buffer, uint32_t nIndices,
                                                             uint32_t nVertices)
{
    // The caller has made sure that nothing is held yet; overwriting an open allocation would lose
    // the buffer needed to free it.
    m_bAllocated = true;
    // The thread is kept because the engine's lock belongs to the thread that allocated, and so it
    // has to be that one which adds or frees.
    m_thread = std::this_thread::get_id();
    m_buffer = buffer;
    m_nIndices = nIndices;
    m_nVertices = nVertices;
}

void VNVertexBufferClass::VertexBufferObject::KeepView(VNArrayBuffer *pBuffer)
{
    // The reference taken here keeps the view's buffer alive even if the script drops its pointer.
    // EndAllocation gives it back.
    m_views.push_back(static_cast<VNArrayBuffer *>(pBuffer->AddRef()));
}

void VNVertexBufferClass::VertexBufferObject::EndAllocation()
{
    // Clears the record of the loan but does not free engine memory: that has been added or freed
    // by the caller before. Skipping this call after either would leave HasAllocation refusing
    // further allocations.
    m_bAllocated = false;
    m_buffer = PrimitiveBuffer{};
    m_nIndices = m_nVertices = 0;
    std::vector<VNArrayBuffer *> views;
    // After the swap m_views is already empty while the buffers are being released, so anything
    // that a release sets off finds no view listed here.
    views.swap(m_views);
    // A view kept by the script now covers nothing: a later access is the
    // language's bounds error, not a write into freed memory.
    for (VNArrayBuffer *pView : views)
    {
        // The memory is detached before the reference is dropped, since the script may hold the
        // buffer longer than this object does.
        pView->AttachMemory(nullptr, 0);
        VNObject::Release(pView);
    }
}

void VNVertexBufferClass::VertexBufferObject::FreeAllocation()
{
    // The saved buffer goes back to the engine only while an allocation is open. The clean-up
    // after it runs in either case and, with no allocation, resets fields that are empty already.
    if (m_bAllocated)
        if (auto *pBuffer = KSystem::TypedCast<K3DVertexBufferInterface>(GetObject()))
            pBuffer->FreePrimitiveBuffer(m_buffer);
    EndAllocation();
}

// VertexBuffer ------------------------------------------------------------------

VNVertexBufferClass::VNVertexBufferClass(VNClass *pMetaclass) : VNClass(pMetaclass, c_wszVertexBuffer) {}

VNVertexBufferClass::~VNVertexBufferClass() {}

void VNVertexBufferClass::Define(VNContext *pContext)
{
    // RenderBuffer is looked up by name and becomes the base only if none has been set. If it
    // cannot be found, the definition goes on without it.
    VNClass *pRenderBuffer = pContext != nullptr ? pContext->FindClass(L"RenderBuffer") : nullptr;
    if (GetBaseClass() == nullptr && pRenderBuffer != nullptr)
        SetBaseClass(pContext, pRenderBuffer);
    // Adds VertexVariantBuffer as an interface of this class, again only if the lookup finds it.
    VNClass *pVariant = pContext != nullptr ? pContext->FindClass(c_wszVariantBuffer) : nullptr;
    if (pVariant != nullptr)
        AddInterface(pContext, pVariant);
    DefineMembers(pContext);
    // Set last, so the class does not count as defined until its base, interface and members are
    // in place.
    SetDefined(true);
}

void VNVertexBufferClass::DefineMembers(VNContext *pContext)
{
    // The prototype is a VertexBufferObject with no engine object yet; ConstructVertexBuffer
    // attaches one later. Its type matters, because ThisBufferObject finds the allocation state by
    // a cast to it. It is set even without a context, which the steps below cannot do without.
    SetPrototypeInstance(new VertexBufferObject(nullptr, this));
    if (pContext == nullptr)
        return;
    VNClass *pMetaclass = pContext->GetClassAt(VNContext::classClass);
    // Both record classes are in place before the member rows, whose signatures name
    // VertexBuffer.MeshInfo and VertexBuffer.PrimitiveBuffer.
    ClassLib::DefineNestedClass(pContext, this, L"MeshInfo", new MeshInfoClass(pMetaclass));
    ClassLib::DefineNestedClass(pContext, this, L"PrimitiveBuffer", new PrimitiveBufferClass(pMetaclass));
    ClassLib::DefineMemberRows(pContext, this, s_aBufferConstants);
    ClassLib::DefineMemberRows(pContext, this, s_aBufferMembers);
}

bool VNVertexBufferClass::IsNativeOfClass(NSLObject *pObject)
{
    // Tests for the interface and not for K3DVertexBuffer, so any engine object that implements it
    // is accepted.
    return KSystem::TypedCast<K3DVertexBufferInterface>(pObject) != nullptr;
}

VNClass *MakeVertexVariantBufferClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNVertexVariantBufferClass(pMetaclass);
}

VNClass *MakeVertexBufferClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    // Creates the bare class object; its base class, interface and members are added when Define
    // runs.
    return new VNVertexBufferClass(pMetaclass);
}

} // namespace Velnor
