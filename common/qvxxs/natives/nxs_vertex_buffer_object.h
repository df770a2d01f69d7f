// The vertex-buffer family: VertexBufferObject, a VM object that is itself a
// vertex buffer, its factory, NewBuffer by render-vertex-buffer kind and the
// 33 vertex-buffer natives.  It saves nothing of its own: a restored VM
// gets it back empty from the factory.
//
// Every array the engine reads or writes is translated with the extent the
// mesh gives it before the engine touches it; one that does not translate
// makes the native answer 1 without calling the engine (or, for the copy
// buffers of GetMeshInfoAt, the family's pointer text).  The engine record
// of GetMeshInfoAt starts zeroed and carries, in the four words after the
// sub-index-list pointers, the capacities (entries) of those four lists
// that the VM record holds at offset 120.
//
// Morph target indices handed to SetMorphingApplication are checked against
// the target count AllocateMorphing gave the mesh through this object.
#pragma once

#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"
#include "threed/model/k3d_vertex_buffer.h"
#include <mutex>
#include <vector>

namespace NXSKovara2 {

class NSL_EXPORT VertexBufferObject : public Object, public KovaraGL::K3DVertexBuffer
{
    NSL_DECLARE_INTERFACE_CLASS(VertexBufferObject)

public:
    // Over a render vertex buffer of the default kind.
    VertexBufferObject();
    // Over the given render vertex buffer (owned; may be null).
    explicit VertexBufferObject(KovaraGL::K3DVertexBufferInterface *pRenderBuffer);
    ~VertexBufferObject() override;
    VertexBufferObject(const VertexBufferObject &) = delete;
    VertexBufferObject &operator=(const VertexBufferObject &) = delete;

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;
    const wchar_t *GetVMClassName() override;

    // The morph target count AllocateMorphing gave the mesh (0 when none).
    uint32_t MorphTargetCount(uint32_t iMesh);
    void RecordMorphTargets(uint32_t iMesh, uint32_t nTargets);
    void ForgetMorphTargets();

private:
    std::mutex m_lockMorph;
    std::vector<uint32_t> m_morphTargets;
};

} // namespace NXSKovara2

#define NXS_VERTEX_BUFFER_NATIVE(name)                                                                                 \
    NSL_API const wchar_t *nxs_nakedcall_KovaraGL_VertexBuffer_##name(NXSKovara2Processor::Context *pContext,          \
                                                                      void *pArguments);
NXS_VERTEX_BUFFER_NATIVE(AddIndexedPrimitiveList)
NXS_VERTEX_BUFFER_NATIVE(AddIndexedTriangleList)
NXS_VERTEX_BUFFER_NATIVE(AddMatrixTransformation)
NXS_VERTEX_BUFFER_NATIVE(AddTriangleStrip)
NXS_VERTEX_BUFFER_NATIVE(AddVertexBuffer)
NXS_VERTEX_BUFFER_NATIVE(AllocateMorphing)
NXS_VERTEX_BUFFER_NATIVE(ClearBuffer)
NXS_VERTEX_BUFFER_NATIVE(EnableToRenderMesh)
NXS_VERTEX_BUFFER_NATIVE(Flush)
NXS_VERTEX_BUFFER_NATIVE(GetCircumscribedSphere)
NXS_VERTEX_BUFFER_NATIVE(GetMatrixTransformation)
NXS_VERTEX_BUFFER_NATIVE(GetMeshCount)
NXS_VERTEX_BUFFER_NATIVE(GetMeshInfoAt)
NXS_VERTEX_BUFFER_NATIVE(GetMorphingApplication)
NXS_VERTEX_BUFFER_NATIVE(IsEnabledToRenderMesh)
NXS_VERTEX_BUFFER_NATIVE(NewBuffer)
NXS_VERTEX_BUFFER_NATIVE(PopTransformation)
NXS_VERTEX_BUFFER_NATIVE(PushTransformation)
NXS_VERTEX_BUFFER_NATIVE(RenderBufferTo)
NXS_VERTEX_BUFFER_NATIVE(ResetTransformation)
NXS_VERTEX_BUFFER_NATIVE(SetBoneMatrix)
NXS_VERTEX_BUFFER_NATIVE(SetBoneWeightMap)
NXS_VERTEX_BUFFER_NATIVE(SetBufferUnitSize)
NXS_VERTEX_BUFFER_NATIVE(SetExtendVertexAttribute)
NXS_VERTEX_BUFFER_NATIVE(SetMatrixTransformation)
NXS_VERTEX_BUFFER_NATIVE(SetMorphingApplication)
NXS_VERTEX_BUFFER_NATIVE(SetMorphingTargetMesh)
NXS_VERTEX_BUFFER_NATIVE(SetMorphingTargetWeight)
NXS_VERTEX_BUFFER_NATIVE(SetSubMeshDensity)
NXS_VERTEX_BUFFER_NATIVE(UpdateIndexedPrimitiveList)
NXS_VERTEX_BUFFER_NATIVE(UpdateIndexedTriangleList)
NXS_VERTEX_BUFFER_NATIVE(UpdateSubIndexedTriangleList)
NXS_VERTEX_BUFFER_NATIVE(UpdateTriangleStrip)
#undef NXS_VERTEX_BUFFER_NATIVE
NSL_API NXSKovara2::Object *nxs_new_object_KovaraGL_VertexBuffer(NXSKovara2Processor::Context *pContext,
                                                                 int nClassIndex);
