// The native classes VertexVariantBuffer (the deformation face of a vertex
// buffer: bone matrices, morphing weights, per-mesh visibility and
// materials) and VertexBuffer (meshes of indexed primitives that scripts
// fill in place through engine-allocated primitive buffers, query, skin,
// morph and instance), with VertexBuffer's plain nested classes MeshInfo and
// PrimitiveBuffer.
//
// A primitive buffer holds the render buffer's lock from its allocation to
// its addition or release: each VertexBuffer script object keeps its one
// outstanding allocation (VertexBufferObject), hands the engine only that
// allocation back, from the thread that made it, and empties the views it
// gave the script once the memory goes.
#pragma once

#include "threed/model/k3d_vertex_buffer_interface.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_class.h"
#include "velnor/vn_native_object.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

#include <thread>
#include <vector>

namespace Velnor {

class NSL_EXPORT VNVertexVariantBufferClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNVertexVariantBufferClass)

public:
    explicit VNVertexVariantBufferClass(VNClass *pMetaclass);
    virtual ~VNVertexVariantBufferClass();

    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

class NSL_EXPORT VNVertexBufferClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNVertexBufferClass)

public:
    class NSL_EXPORT MeshInfoClass : public VNClass
    {
        NSL_DECLARE_RUNTIME_CLASS(MeshInfoClass)

    public:
        explicit MeshInfoClass(VNClass *pMetaclass);
        virtual ~MeshInfoClass();
        void DefineMembers(VNContext *pContext) override;
    };

    class NSL_EXPORT PrimitiveBufferClass : public VNClass
    {
        NSL_DECLARE_RUNTIME_CLASS(PrimitiveBufferClass)

    public:
        explicit PrimitiveBufferClass(VNClass *pMetaclass);
        virtual ~PrimitiveBufferClass();
        void DefineMembers(VNContext *pContext) override;
    };

    // The script object of the class: the outstanding primitive buffer.
    class NSL_EXPORT VertexBufferObject : public VNNativeObject
    {
        NSL_DECLARE_RUNTIME_CLASS(VertexBufferObject)

    public:
        VertexBufferObject(KSystem::KObject *pObject, VNClass *pClass);
        // A copy shares the engine buffer but not the allocation.
        VertexBufferObject(const VertexBufferObject &source);
        // An outstanding allocation is freed first.
        virtual ~VertexBufferObject();
        VertexBufferObject &operator=(const VertexBufferObject &) = delete;

        void ResetForReuse(VNContext *pContext) override;
        VNObject *Clone(VNContext *pContext) override;
        VNObject *CloneDeep(VNContext *pContext) override;

        bool HasAllocation() const { return m_bAllocated; }
        // True when the allocation is outstanding and was made on this thread.
        bool OwnsAllocation() const { return m_bAllocated && m_thread == std::this_thread::get_id(); }
        void KeepAllocation(const KovaraGL::K3DVertexBufferInterface::PrimitiveBuffer &buffer, uint32_t nIndices,
                            uint32_t nVertices);
        // A view the script got over the allocation, emptied when it goes.
        void KeepView(VNArrayBuffer *pBuffer);
        KovaraGL::K3DVertexBufferInterface::PrimitiveBuffer &GetAllocation() { return m_buffer; }
        uint32_t GetIndexCount() const { return m_nIndices; }
        uint32_t GetVertexCount() const { return m_nVertices; }
        // The allocation forgotten (the engine has taken or freed it) and the
        // views emptied.
        void EndAllocation();
        // FreePrimitiveBuffer for an outstanding allocation, then
        // EndAllocation.
        void FreeAllocation();

    private:
        bool m_bAllocated;
        std::thread::id m_thread;
        KovaraGL::K3DVertexBufferInterface::PrimitiveBuffer m_buffer;
        uint32_t m_nIndices;
        uint32_t m_nVertices;
        std::vector<VNArrayBuffer *> m_views;
    };

    explicit VNVertexBufferClass(VNClass *pMetaclass);
    virtual ~VNVertexBufferClass();

    // RenderBuffer as base and VertexVariantBuffer as interface (each when
    // the machine has it), the members, the defined flag.
    void Define(VNContext *pContext) override;
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

VNClass *MakeVertexVariantBufferClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeVertexBufferClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
