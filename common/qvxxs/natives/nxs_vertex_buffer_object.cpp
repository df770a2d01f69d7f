/*
 * Lets scripts drive engine vertex buffers: an object class that is both a VM object and a
 * K3DVertexBuffer, and the natives called on it. Each native made by the macros goes through one
 * template, which resolves the object in slot 0 and runs a short body that translates slots, calls
 * the engine and stores its code as the result. Refused arguments end either in a returned failure
 * text or in result 1 with no text, depending on the native. The object also remembers how many
 * morph targets each mesh was given: AllocateMorphing records the count, SetMorphingApplication
 * checks against it and ClearBuffer forgets it, all under one mutex.
 */
#include "common/qvxxs/natives/nxs_vertex_buffer_object.h"

#include "base/nsl_little_endian.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/natives/nxs_render_records.h"
#include "threed/model/k3d_material.h"

#include <cstring>
#include <vector>

using KovaraGL::K3DMaterial;
using KovaraGL::K3DRenderBufferInterface;
using KovaraGL::K3DRenderContextInterface;
using KovaraGL::K3DVertexBufferInterface;
using NXSKovara2::Address;
using NXSKovara2::NativeCallArgs;
using NXSKovara2::NativeObjectRef;
using NXSKovara2::VertexBufferObject;
using NXSKovara2Processor::Context;
using MeshInfo = KovaraGL::K3DVertexBufferInterface::MeshInfo;

// Only the VM object base is linked in as parent. The K3DVertexBuffer side is outside this chain,
// so IsKindOf and DynamicCast below have to ask it separately.
const NSLRuntimeClass VertexBufferObject::m_RuntimeClass = {"NXSKovara2::VertexBufferObject",
                                                            &NXSKovara2::Object::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(NXSKovara2::VertexBufferObject, NXSKovara2::Object)

namespace NXSKovara2 {

// Used by the class factory at the end, which has no render vertex buffer to pass; NewBuffer uses
// the other constructor.
VertexBufferObject::VertexBufferObject() {}

VertexBufferObject::VertexBufferObject(K3DVertexBufferInterface *pRenderBuffer)
    : KovaraGL::K3DVertexBuffer(pRenderBuffer, true)
{}

VertexBufferObject::~VertexBufferObject() {}

const NSLRuntimeClass *VertexBufferObject::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *VertexBufferObject::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

bool VertexBufferObject::IsKindOf(const NSLRuntimeClass *pClass) const
{
    // Both bases are asked, because a class known to just one of them would otherwise be denied.
    // Lookups by engine interface depend on the second half.
    return NSLClassKindOf(pClass) || KovaraGL::K3DVertexBuffer::IsKindOf(pClass);
}

void *VertexBufferObject::DynamicCast(const NSLRuntimeClass *pClass)
{
    // The own chain goes first, then K3DVertexBuffer itself, then whatever that class can reach.
    // The result is a void pointer, so the caller cannot adjust it afterwards: the right base
    // address has to be chosen here.
    if (void *p = NSLClassCast(this, pClass))
        return p;
    // With two bases the K3DVertexBuffer part need not begin where the object does. The
    // static_cast applies the offset while the full type is still known.
    if (pClass == &KovaraGL::K3DVertexBuffer::m_RuntimeClass)
        return static_cast<KovaraGL::K3DVertexBuffer *>(this);
    return KovaraGL::K3DVertexBuffer::DynamicCast(pClass);
}

const wchar_t *VertexBufferObject::GetVMClassName()
{
    // This is the script-side name, and it differs from the native class name held in
    // m_RuntimeClass.
    return L"KovaraGL::VertexBuffer";
}

uint32_t VertexBufferObject::MorphTargetCount(uint32_t iMesh)
{
    std::lock_guard<std::mutex> lock(m_lockMorph);
    // A mesh beyond the table has had nothing recorded and counts as having 0 targets. The size
    // test and the read share one lock, so a concurrent resize or clear cannot fall between them.
    return iMesh < m_morphTargets.size() ? m_morphTargets[iMesh] : 0;
}

void VertexBufferObject::RecordMorphTargets(uint32_t iMesh, uint32_t nTargets)
{
    std::lock_guard<std::mutex> lock(m_lockMorph);
    // The table grows only when needed and fills the gap with zeros: recording mesh 3 in an empty
    // table gives four entries, of which 0 to 2 read as no targets. The index is widened before 1
    // is added, so the sum is made in size_t. A second record for the same mesh replaces the
    // first.
    if (iMesh >= m_morphTargets.size())
        m_morphTargets.resize(static_cast<size_t>(iMesh) + 1, 0);
    m_morphTargets[iMesh] = nTargets;
}

void VertexBufferObject::ForgetMorphTargets()
{
    // After this each mesh reads as having no targets until AllocateMorphing succeeds again.
    std::lock_guard<std::mutex> lock(m_lockMorph);
    m_morphTargets.clear();
}

} // namespace NXSKovara2

// ---- Natives ------------------------------------------------------------------

namespace {

// These sizes decide how much VM memory is checked before a pointer is handed on. The bone arrays
// go to the engine in place as K3DFloatMatrix and K3DFloatVector, so 48 and 12 have to agree with
// the native sizes of those types.
enum : uint32_t
{
    MeshInfoBytes = 152,
    CenterBytes = 12,
    WeightMapEntryBytes = 8,
    BoneMatrixBytes = 48,
    BoneVectorBytes = 12,
    SubListCount = 4,
};

using NXSKovara2::FloatAt;
using NXSKovara2::PutFloat;

// What a native body works with. Its references point at locals and arguments of
// VertexBufferNative, so it is valid only while the body runs and must not be stored.
struct VertexBufferCall
{
    Context *pContext;
    const NativeCallArgs &args;
    const NativeObjectRef<K3DVertexBufferInterface> &self;
    const NXSKovara2::RenderNativeTexts &texts;

    K3DVertexBufferInterface *Buffer() const { return self.Get(); }
    // The same object as Buffer(), seen through its K3DVertexVariantBuffer base, for the calls
    // that the bodies make on that face.
    KovaraGL::K3DVertexVariantBuffer *Variant() const { return self.Get(); }
    // Null when the object behind the interface is not a VertexBufferObject. Callers must allow
    // for that: morph counts are then neither recorded nor checked, while the engine call still
    // goes ahead.
    VertexBufferObject *Object() const
    {
        NXSKovara2::Object *pObject = self.GetObject();
        return pObject != nullptr && pObject->IsKindOf(&VertexBufferObject::m_RuntimeClass)
                   ? static_cast<VertexBufferObject *>(pObject->DynamicCast(&VertexBufferObject::m_RuntimeClass))
                   : nullptr;
    }
    const void *Array(int k, uint64_t nCount, uint32_t nSize) const
    {
        // The count is 64 bits wide so that callers can pass products of two 32-bit values without
        // losing the high part.
        return NXSKovara2::TranslateArray(pContext, args.Address(k), nCount, nSize);
    }
    // The mesh's scalars (a zeroed record with nothing to copy); false when
    // the mesh does not exist.
    bool Scalars(uint32_t iMesh, MeshInfo &info) const
    {
        // The record is cleared first, so its array pointers are null, and a copy count of 0 asks
        // for no array data. Callers use the counts it returns to size their translations.
        info = MeshInfo{};
        return Buffer()->GetMeshInfoAt(info, iMesh, 0, 0, 0) == 0;
    }
};

// Common entry of the natives built by the macros. The reference to the object is a local of this
// function, so it is held until the body has returned, and a body never runs without a resolved
// object.
template <class Body>
const wchar_t *VertexBufferNative(Context *pContext, void *pArguments, const NXSKovara2::RenderNativeTexts &texts,
                                  Body body)
{
    const NativeCallArgs args(pArguments);
    NativeObjectRef<K3DVertexBufferInterface> self = NXSKovara2::LookupThis<K3DVertexBufferInterface>(pContext, args);
    if (!self)
        return texts.pwszThis;
    return body(VertexBufferCall{pContext, args, self, texts});
}

} // namespace

// Defines one native from its body. The texts are static constexpr because a pointer to them is
// returned and must outlive the call. The body arrives as variable arguments since commas that are
// not inside parentheses would split it. The lambda captures nothing, so a body reaches context,
// slots and texts only through call.
#define VB_NATIVE_AS(name, textName, ...)                                                                              \
    const wchar_t *nxs_nakedcall_KovaraGL_VertexBuffer_##name(Context *pContext, void *pArguments)                     \
    {                                                                                                                  \
        static constexpr auto s_textThis = NXSKovara2::ThisPointerText(L"VertexBuffer::" #textName);                   \
        static constexpr auto s_textPointer =                                                                          \
            NXSKovara2::JoinNativeText(L"invalid pointer for VertexBuffer::" #textName);                               \
        static constexpr auto s_textObject = NXSKovara2::ObjectPointerText(L"VertexBuffer::" #textName);               \
        static constexpr NXSKovara2::RenderNativeTexts s_texts = {s_textThis.Text(), s_textPointer.Text(),             \
                                                                  s_textObject.Text()};                                \
        return VertexBufferNative(pContext, pArguments, s_texts,                                                       \
                                  [](const VertexBufferCall &call) -> const wchar_t * { __VA_ARGS__ });                \
    }
// The usual case, in which the symbol and the name shown in the failure texts agree.
#define VB_NATIVE(name, ...) VB_NATIVE_AS(name, name, __VA_ARGS__)

// Symbol and text differ here: the failure texts say AppendMatrixTransformation. In the natives
// that follow, slot 0 is the object and the script's own arguments start at slot 1. A body that
// returns null has finished, even when the engine's code it stored reports a failure.
VB_NATIVE_AS(AddMatrixTransformation, AppendMatrixTransformation, {
    return NXSKovara2::PutMatrixTransformation(call.pContext, call.args, call.Buffer(), false, call.texts.pwszPointer);
})
VB_NATIVE(SetMatrixTransformation, {
    return NXSKovara2::PutMatrixTransformation(call.pContext, call.args, call.Buffer(), true, call.texts.pwszPointer);
})
VB_NATIVE(GetMatrixTransformation, {
    return NXSKovara2::ReadMatrixTransformation(call.pContext, call.args, call.Buffer(), call.texts.pwszPointer);
})
VB_NATIVE(PushTransformation, {
    NXSKovara2::SetInt32(call.pContext, call.Buffer()->PushTransformation());
    return nullptr;
})
VB_NATIVE(PopTransformation, {
    NXSKovara2::SetInt32(call.pContext, call.Buffer()->PopTransformation());
    return nullptr;
})
VB_NATIVE(ResetTransformation, {
    NXSKovara2::SetInt32(call.pContext, call.Buffer()->ResetTransformation());
    return nullptr;
})
VB_NATIVE(AddIndexedTriangleList,
          { return NXSKovara2::AddIndexedTriangles(call.pContext, call.args, call.Buffer(), call.texts); })
VB_NATIVE(AddTriangleStrip, { return NXSKovara2::AddStrip(call.pContext, call.args, call.Buffer(), call.texts); })
VB_NATIVE(AddIndexedPrimitiveList,
          { return NXSKovara2::AddPrimitives(call.pContext, call.args, call.Buffer(), call.texts); })
VB_NATIVE(AddVertexBuffer, {
    bool bFound;
    NativeObjectRef<K3DMaterial> material = NXSKovara2::MaterialArgument(call.pContext, call.args, 1, bFound);
    NativeObjectRef<K3DVertexBufferInterface> source =
        NXSKovara2::LookupObjectArgument<K3DVertexBufferInterface>(call.pContext, call.args.Handle(3));
    if (!bFound || !source)
        return call.texts.pwszObject;
    NXSKovara2::SetInt32(call.pContext,
                         call.Buffer()->AddVertexBuffer(material.Get(), call.args.UInt32(2), source.Get(),
                                                        call.args.Int32(4), call.args.Int32(5), 0, nullptr, nullptr));
    return nullptr;
})
VB_NATIVE(Flush, {
    NXSKovara2::SetInt32(call.pContext, call.Buffer()->Flush());
    return nullptr;
})
VB_NATIVE(GetMeshCount, {
    NXSKovara2::SetUInt32(call.pContext, call.Buffer()->GetMeshCount());
    return nullptr;
})
VB_NATIVE(GetMeshInfoAt, {
    uint8_t *pRecord =
        static_cast<uint8_t *>(NXSKovara2::TranslateArgument(call.pContext, call.args.Address(1), MeshInfoBytes));
    if (pRecord == nullptr)
        return call.texts.pwszPointer;
    const uint32_t iMesh = call.args.UInt32(2);
    const uint32_t nCopy = call.args.UInt32(3);
    // First the mesh's counts, so every buffer is translated with the
    // extent the engine may fill; a mesh without them answers as the
    // engine does, the record left alone.
    MeshInfo counts;
    if (!call.Scalars(iMesh, counts))
    {
        // Scalars reports only true or false, so the engine is asked once more with an empty
        // record to obtain the code that the script receives.
        MeshInfo probe{};
        NXSKovara2::SetInt32(call.pContext, call.Buffer()->GetMeshInfoAt(probe, iMesh, 0, 0, 0));
        return nullptr;
    }
    const uint64_t nVertices = counts.countVertex;
    struct Target
    {
        // Byte offset in the script's record of the 8-byte VM address of one array.
        int nOffset;
        // Full extent of the array. A mesh of 100 vertices and 50 triangles needs 1600 bytes for
        // positions, 800 for texture coordinates and 50 * 3 * 4 = 600 for indices.
        uint64_t nBytes;
        // The field of info that receives the translated pointer. It points into the local info,
        // so the table must not outlive it.
        void **ppNative;
    };
    // Nothing of the engine's memory reaches VM memory: the record starts
    // zeroed, with the capacities of the four sub-index lists.
    MeshInfo info{};
    for (int i = 0; i < static_cast<int>(SubListCount); ++i)
        info.nSubIndexReserved[i] = nsl::GetU32(pRecord + 120 + 4 * i);
    const Target targets[] = {
        {48, nVertices * NXSKovara2::Vertex4Bytes, reinterpret_cast<void **>(&info.pvVertex)},
        {56, nVertices * NXSKovara2::Vertex4Bytes, reinterpret_cast<void **>(&info.pvNormal)},
        {64, nVertices * NXSKovara2::UVBytes, reinterpret_cast<void **>(&info.pvUVMap)},
        {72, nVertices * NXSKovara2::ColorBytes, reinterpret_cast<void **>(&info.pColor)},
        {80, static_cast<uint64_t>(counts.countPrimitive) * 3 * NXSKovara2::IndexBytes,
         reinterpret_cast<void **>(&info.pIndexedList)},
        {88, static_cast<uint64_t>(info.nSubIndexReserved[0]) * 4, reinterpret_cast<void **>(&info.pSubIndexedList[0])},
        {96, static_cast<uint64_t>(info.nSubIndexReserved[1]) * 4, reinterpret_cast<void **>(&info.pSubIndexedList[1])},
        {104, static_cast<uint64_t>(info.nSubIndexReserved[2]) * 4,
         reinterpret_cast<void **>(&info.pSubIndexedList[2])},
        {112, static_cast<uint64_t>(info.nSubIndexReserved[3]) * 4,
         reinterpret_cast<void **>(&info.pSubIndexedList[3])},
        {144, nVertices * counts.nExtendAttributeWidth * 4, reinterpret_cast<void **>(&info.pExtendAttribute)},
    };
    for (const Target &target : targets)
    {
        // The script fills in the addresses of the arrays it wants. A null one is skipped, and its
        // pointer in info stays null from the zeroed start.
        const Address address = NXSKovara2::AddressAt(pRecord + target.nOffset);
        if (NXSKovara2::IsNullAddress(address))
            continue;
        *target.ppNative = NXSKovara2::TranslateArgument(call.pContext, address, target.nBytes);
        // Short of its extent: refused when something is to be copied.
        if (*target.ppNative == nullptr && nCopy != 0)
            return call.texts.pwszPointer;
    }
    const int32_t nResult = call.Buffer()->GetMeshInfoAt(info, iMesh, nCopy, call.args.UInt32(4), call.args.UInt32(5));
    if (nResult == 0)
    {
        // The record is written only when the engine reports 0; after a failure the script finds
        // its scalars and addresses as it left them. The first eight bytes are set to a null
        // address and not taken from info.
        NXSKovara2::PutAddress(pRecord, Address{0, 0});
        // Widened to 64 bits before it is split into a low and a high word, so a negative value
        // keeps its sign across both halves.
        const int64_t typeMesh = info.typeMesh;
        nsl::PutU32(pRecord + 8, static_cast<uint32_t>(typeMesh));
        nsl::PutU32(pRecord + 12, static_cast<uint32_t>(static_cast<uint64_t>(typeMesh) >> 32));
        nsl::PutU32(pRecord + 16, info.countPrimitive);
        nsl::PutU32(pRecord + 20, info.countVertex);
        // Bytes 24 to 27 are not written: the counts end at byte 23 and the centre starts at byte
        // 28.
        PutFloat(pRecord + 28, info.vCenter.x);
        PutFloat(pRecord + 32, info.vCenter.y);
        PutFloat(pRecord + 36, info.vCenter.z);
        PutFloat(pRecord + 40, info.fpRadius);
        for (int i = 0; i < static_cast<int>(SubListCount); ++i)
            nsl::PutU32(pRecord + 120 + 4 * i, info.nSubIndexReserved[i]);
        PutFloat(pRecord + 136, info.fpSubMeshDensityFactor);
        // This width also took part in sizing the array at offset 144: 100 vertices of width 3
        // need 100 * 3 * 4 = 1200 bytes.
        nsl::PutU32(pRecord + 140, info.nExtendAttributeWidth);
        // Arrays were filled in place, so an address that was used stays in the record as the
        // script wrote it. One whose native pointer is null after the call is reset to null, as
        // happens with a short array when nCopy is 0.
        for (const Target &target : targets)
            if (*target.ppNative == nullptr)
                NXSKovara2::PutAddress(pRecord + target.nOffset, Address{0, 0});
    }
    NXSKovara2::SetInt32(call.pContext, nResult);
    return nullptr;
})
VB_NATIVE(UpdateIndexedTriangleList, {
    const uint32_t nTriangles = call.args.UInt32(3);
    const uint32_t nVertices = call.args.UInt32(4);
    const NXSKovara2::VertexArrays arrays = NXSKovara2::TranslateVertexArrays(call.pContext, call.args, 5, nVertices);
    const uint32_t *pIndices =
        NXSKovara2::TranslateIndices(call.pContext, call.args.Address(9), static_cast<uint64_t>(nTriangles) * 3);
    NXSKovara2::SetInt32(call.pContext, call.Buffer()->UpdateIndexedTriangleList(
                                            call.args.UInt32(1), call.args.UInt32(2), nTriangles, nVertices,
                                            arrays.pvVertex, arrays.pvNormal, arrays.pvUVMap, arrays.pColor, pIndices));
    return nullptr;
})
VB_NATIVE(UpdateTriangleStrip, {
    const uint32_t nTriangles = call.args.UInt32(3);
    const NXSKovara2::VertexArrays arrays =
        NXSKovara2::TranslateVertexArrays(call.pContext, call.args, 4, static_cast<uint64_t>(nTriangles) + 2);
    NXSKovara2::SetInt32(call.pContext, call.Buffer()->UpdateTriangleStrip(call.args.UInt32(1), call.args.UInt32(2),
                                                                           nTriangles, arrays.pvVertex, arrays.pvNormal,
                                                                           arrays.pvUVMap, arrays.pColor));
    return nullptr;
})
VB_NATIVE(UpdateIndexedPrimitiveList, {
    const uint32_t nIndices = call.args.UInt32(3);
    const uint32_t nVertices = call.args.UInt32(4);
    const NXSKovara2::VertexArrays arrays = NXSKovara2::TranslateVertexArrays(call.pContext, call.args, 5, nVertices);
    const uint32_t *pIndices = NXSKovara2::TranslateIndices(call.pContext, call.args.Address(9), nIndices);
    NXSKovara2::SetInt32(call.pContext, call.Buffer()->UpdateIndexedPrimitiveList(
                                            call.args.UInt32(1), call.args.UInt32(2), nIndices, nVertices,
                                            arrays.pvVertex, arrays.pvNormal, arrays.pvUVMap, arrays.pColor, pIndices));
    return nullptr;
})
VB_NATIVE(UpdateSubIndexedTriangleList, {
    const uint32_t nTriangles = call.args.UInt32(4);
    const uint32_t *pIndices =
        NXSKovara2::TranslateIndices(call.pContext, call.args.Address(9), static_cast<uint64_t>(nTriangles) * 3);
    if (pIndices == nullptr)
    {
        // Missing indices give result 1 and no failure text, and the engine is not called. The
        // address is taken from slot 9, as in UpdateIndexedTriangleList, although this native
        // reads nothing from slots 5 to 8.
        NXSKovara2::SetInt32(call.pContext, 1);
        return nullptr;
    }
    NXSKovara2::SetInt32(call.pContext,
                         call.Buffer()->UpdateSubIndexedTriangleList(call.args.UInt32(1), call.args.UInt32(2),
                                                                     call.args.UInt32(3), nTriangles, pIndices));
    return nullptr;
})
VB_NATIVE(SetSubMeshDensity, {
    NXSKovara2::SetInt32(call.pContext,
                         call.Buffer()->SetSubMeshDensity(call.args.UInt32(1), static_cast<float>(call.args.Double(2)),
                                                          call.args.Int32(3)));
    return nullptr;
})
VB_NATIVE(SetExtendVertexAttribute, {
    const uint32_t nWidth = call.args.UInt32(2);
    const uint32_t nVertices = call.args.UInt32(3);
    const uint32_t *pValues =
        static_cast<const uint32_t *>(call.Array(4, static_cast<uint64_t>(nWidth) * nVertices, 4));
    NXSKovara2::SetInt32(call.pContext, pValues == nullptr ? 1
                                                           : call.Buffer()->SetExtendVertexAttribute(
                                                                 call.args.UInt32(1), nWidth, nVertices, pValues));
    return nullptr;
})
VB_NATIVE(SetBoneWeightMap, {
    const uint32_t iMesh = call.args.UInt32(1);
    const uint32_t nCount = call.args.UInt32(2);
    const uint8_t *pTable = static_cast<const uint8_t *>(call.Array(3, nCount, WeightMapEntryBytes));
    MeshInfo info;
    if (pTable == nullptr || !call.Scalars(iMesh, info))
    {
        // Reached when the table of addresses is not covered or the mesh does not exist. The mesh
        // is needed because its vertex count gives the length of each weight array.
        NXSKovara2::SetInt32(call.pContext, 1);
        return nullptr;
    }
    std::vector<const float *> maps(nCount);
    for (uint32_t i = 0; i < nCount; ++i)
    {
        // Each table entry is an 8-byte VM address of one float per vertex. Entry 2 is read from
        // byte 16, and for a mesh of 500 vertices its array must cover 2000 bytes.
        maps[i] = static_cast<const float *>(NXSKovara2::TranslateArray(
            call.pContext, NXSKovara2::AddressAt(pTable + WeightMapEntryBytes * i), info.countVertex, 4));
        // One bad array refuses the whole call. The engine sees the maps only after the loop, so
        // no partial set is ever applied.
        if (maps[i] == nullptr)
        {
            NXSKovara2::SetInt32(call.pContext, 1);
            return nullptr;
        }
    }
    NXSKovara2::SetInt32(call.pContext, call.Buffer()->SetBoneWeightMap(iMesh, nCount, maps.data()));
    return nullptr;
})
VB_NATIVE(SetBoneMatrix, {
    const uint32_t nCount = call.args.UInt32(2);
    const auto *pRotations = static_cast<const K3DFloatMatrix *>(call.Array(3, nCount, BoneMatrixBytes));
    const auto *pTranslations = static_cast<const K3DFloatVector *>(call.Array(4, nCount, BoneVectorBytes));
    NXSKovara2::SetInt32(call.pContext,
                         pRotations == nullptr || pTranslations == nullptr
                             ? 1
                             : call.Variant()->SetBoneMatrix(call.args.UInt32(1), nCount, pRotations, pTranslations));
    return nullptr;
})
VB_NATIVE(AllocateMorphing, {
    const uint32_t iMesh = call.args.UInt32(1);
    const int32_t nResult = call.Buffer()->AllocateMorphing(iMesh, call.args.UInt32(2));
    if (nResult == 0)
        if (VertexBufferObject *pObject = call.Object())
            pObject->RecordMorphTargets(iMesh, call.args.UInt32(2));
    NXSKovara2::SetInt32(call.pContext, nResult);
    return nullptr;
})
VB_NATIVE(SetMorphingTargetMesh, {
    const uint32_t nVertices = call.args.UInt32(3);
    const NXSKovara2::VertexArrays arrays = NXSKovara2::TranslateVertexArrays(call.pContext, call.args, 4, nVertices);
    NXSKovara2::SetInt32(call.pContext, call.Buffer()->SetMorphingTargetMesh(
                                            call.args.UInt32(1), call.args.UInt32(2), nVertices, arrays.pvVertex,
                                            arrays.pvNormal, arrays.pvUVMap, arrays.pColor));
    return nullptr;
})
VB_NATIVE(SetMorphingTargetWeight, {
    const uint32_t nVertices = call.args.UInt32(3);
    const float *pWeights = static_cast<const float *>(call.Array(4, nVertices, 4));
    // 0 clears the weights; an address that does not cover them changes
    // nothing.
    if (pWeights == nullptr && call.args.Slot(4) != 0)
    {
        // Null with a non-zero slot means that the address was given but not covered. Passing that
        // null on would look like a request to clear the weights.
        NXSKovara2::SetInt32(call.pContext, 1);
        return nullptr;
    }
    NXSKovara2::SetInt32(call.pContext, call.Buffer()->SetMorphingTargetWeight(call.args.UInt32(1), call.args.UInt32(2),
                                                                               nVertices, pWeights));
    return nullptr;
})
VB_NATIVE(SetMorphingApplication, {
    const uint32_t iMesh = call.args.UInt32(1);
    const uint32_t nCount = call.args.UInt32(4);
    const uint8_t *pTargets = static_cast<const uint8_t *>(call.Array(2, nCount, 4));
    const float *pWeights = static_cast<const float *>(call.Array(3, nCount, 4));
    if (nCount != 0 && (pTargets == nullptr || pWeights == nullptr))
    {
        // With a count of 0 both pointers may be null, since the loop below does not run and there
        // is nothing to read.
        NXSKovara2::SetInt32(call.pContext, 1);
        return nullptr;
    }
    VertexBufferObject *pObject = call.Object();
    const uint32_t nAllocated = pObject != nullptr ? pObject->MorphTargetCount(iMesh) : 0;
    // Room for a multiple of 8 entries, as the engine's own copies keep.
    std::vector<uint32_t> targets((static_cast<size_t>(nCount) + 7) & ~static_cast<size_t>(7), 0);
    for (uint32_t i = 0; i < nCount; ++i)
    {
        // The indices are copied out of VM memory, so the values checked here are the ones passed
        // on. Entries past nCount stay 0: 5 targets give a vector of 8 and 9 give one of 16.
        targets[i] = nsl::GetU32(pTargets + 4 * i);
        // Read as signed so that negative indices can be told apart; the range check lets them
        // through to the engine.
        const int32_t nTarget = static_cast<int32_t>(targets[i]);
        // With 4 targets allocated, 0 to 3 pass and 4 is refused. A mesh without a recorded
        // allocation has 0, so each non-negative index is refused. Without a VertexBufferObject
        // there is no count to compare with, and the check is skipped.
        if (pObject != nullptr && nTarget >= 0 && static_cast<uint32_t>(nTarget) >= nAllocated)
        {
            // The refusal comes before the engine is called, so the current application is
            // unchanged even if earlier indices were valid.
            NXSKovara2::SetInt32(call.pContext, 1);
            return nullptr;
        }
    }
    NXSKovara2::SetInt32(call.pContext,
                         call.Variant()->SetMorphingApplication(iMesh, targets.data(), pWeights, nCount));
    return nullptr;
})
VB_NATIVE(GetMorphingApplication, {
    uint32_t nTarget = 0;
    float fpWeight = 0;
    const int32_t nResult =
        call.Variant()->GetMorphingApplication(call.args.UInt32(1), &nTarget, &fpWeight, call.args.UInt32(4));
    if (uint8_t *p = static_cast<uint8_t *>(NXSKovara2::TranslateArgument(call.pContext, call.args.Address(2), 4)))
        nsl::PutU32(p, nTarget);
    if (uint8_t *p = static_cast<uint8_t *>(NXSKovara2::TranslateArgument(call.pContext, call.args.Address(3), 4)))
        PutFloat(p, fpWeight);
    NXSKovara2::SetInt32(call.pContext, nResult);
    return nullptr;
})
VB_NATIVE(EnableToRenderMesh, {
    NXSKovara2::SetInt32(call.pContext,
                         call.Variant()->EnableToRenderMesh(call.args.Int32(1), call.args.Int32(2), call.args.Bool(3)));
    return nullptr;
})
VB_NATIVE(IsEnabledToRenderMesh, {
    NXSKovara2::SetBool(call.pContext, call.Variant()->IsEnabledToRenderMesh(call.args.UInt32(1)));
    return nullptr;
})
VB_NATIVE(RenderBufferTo, {
    NativeObjectRef<K3DRenderContextInterface> target =
        NXSKovara2::LookupObjectArgument<K3DRenderContextInterface>(call.pContext, call.args.Handle(1));
    if (!target)
        return call.texts.pwszObject;
    const uint32_t nInstances = call.args.UInt32(5);
    const K4DFloatMatrix *pMatrices = nullptr;
    const Color3D *pColors = nullptr;
    if (!NXSKovara2::TranslateInstanceArrays(call.pContext, call.args, 6, nInstances, pMatrices, pColors))
        return call.texts.pwszPointer;
    const uint64_t nFlags = call.args.Slot(2);
    NXSKovara2::SetInt32(call.pContext, call.Buffer()->RenderBufferTo(
                                            static_cast<K3DRenderBufferInterface *>(target.Get()),
                                            static_cast<uint32_t>(nFlags), static_cast<uint32_t>(nFlags >> 32),
                                            call.args.Int32(3), call.args.Int32(4), nInstances, pMatrices, pColors));
    return nullptr;
})
VB_NATIVE(ClearBuffer, {
    call.Buffer()->ClearBuffer();
    if (VertexBufferObject *pObject = call.Object())
        pObject->ForgetMorphTargets();
    return nullptr;
})
VB_NATIVE(SetBufferUnitSize, {
    call.Buffer()->SetBufferUnitSize(call.args.UInt32(1));
    return nullptr;
})
VB_NATIVE(GetCircumscribedSphere, {
    uint8_t *p =
        static_cast<uint8_t *>(NXSKovara2::TranslateArgument(call.pContext, call.args.Address(1), CenterBytes));
    if (p == nullptr)
        return call.texts.pwszPointer;
    K3DFloatVector vCenter;
    const double radius = call.Buffer()->GetCircumscribedSphere(vCenter);
    PutFloat(p, vCenter.x);
    PutFloat(p + 4, vCenter.y);
    PutFloat(p + 8, vCenter.z);
    uint64_t nBits;
    memcpy(&nBits, &radius, 8);
    NXSKovara2::SetResult(call.pContext, nBits);
    return nullptr;
})
#undef VB_NATIVE
#undef VB_NATIVE_AS

const wchar_t *nxs_nakedcall_KovaraGL_VertexBuffer_NewBuffer(Context *pContext, void *pArguments)
{
    // This native is written out in full because it has no object to look up: slot 0 already holds
    // its first argument, where the natives above have their object.
    const NativeCallArgs args(pArguments);
    // The render buffer is created first, so that a failure is known before any VM object exists.
    // The script then gets 0 as its result and no failure text.
    K3DVertexBufferInterface *pRenderBuffer = KovaraGL::K3DVertexBuffer::CreateRenderVertexBuffer(args.Int32(0));
    // Without a render vertex buffer there is nothing to hand out.
    if (pRenderBuffer == nullptr)
        NXSKovara2::SetResult(pContext, 0);
    else
        NXSKovara2::RegisterNewObject(pContext, new VertexBufferObject(pRenderBuffer), 0);
    // Null is returned on both paths, so a script tells failure from success by the result value
    // alone.
    return nullptr;
}

NXSKovara2::Object *nxs_new_object_KovaraGL_VertexBuffer(Context *, int)
{
    // Neither the context nor the class index is used. The object starts without a render vertex
    // buffer passed to it, unlike one that comes from NewBuffer.
    return new VertexBufferObject();
}
