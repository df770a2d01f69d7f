// The OpenGL copy of a render buffer's meshes: a device buffer in the render
// buffer's chain that keeps every mesh in one fixed layout over two OpenGL
// buffers (vertex attributes and indices), with one record per context that
// used it.
//
// The render buffer announces each change through the chain's notifications;
// they lay out new meshes, give morph and bone blocks and sub-index lists
// their ranges on first use, and mark the streams to upload in every record.
// Update brings one context's record up to date on that context's thread,
// uploading only the marked meshes and streams.  Morph targets, bone weights
// and extended attributes go either into the attribute buffer or, while some
// context can sample float textures in the vertex shader, into a per-mesh
// float data texture.  Layout sizes are computed in 64 bits: a mesh whose
// ranges would pass 2^31 - 1 bytes is refused (traced and never uploaded).
//
// Names are deleted only on their context's thread by a BufferDestroyer
// (kgl_opengl_resource.h).
//
// Source: win32/kovaragl/opengl/kgl_opengl_vertex_buffer.cpp.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "threed/model/k3d_vertex_buffer_interface.h"
#include "threed/render/k3d_render_buffer.h"

#include <cstdint>

namespace KovaraGL {

class KGLImage;
class KGLOpenGLContext;

class NSL_EXPORT KGLOpenGLVertexBuffer : public K3DVertexDeviceBufferInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLVertexBuffer)

public:
    // Stream bits of the dirty state.
    enum : uint32_t
    {
        streamPositions = 0x1,
        streamNormals = 0x2,
        streamUVMaps = 0x4,
        streamColors = 0x8,
        streamMorphPositions = 0x10,
        streamMorphNormals = 0x20,
        streamMorphUVMaps = 0x40,
        streamMorphColors = 0x80,
        streamIndices = 0x100,
        streamSubIndices = 0x1E00,
        streamBoneWeights = 0x2000,
        streamExtend = 0x4000,
        streamAll = 0xFFFF,
    };

    enum : uint32_t
    {
        InterleavedVertexSize = 40,
        // Vertices interleaved and sent at a time (64 KiB of them).
        InterleaveRun = 1638,
        InstanceSize = 56,
        MaxVertexArrayTables = 4,
        // The largest layout, in bytes, either buffer may reach.
        MaxLayoutBytes = 0x7FFFFFFF,
        // The data texture's format word: four 32-bit floats with alpha.
        DataTextureFormat = 0x4004003,
    };

    typedef K3DRenderBuffer::PrimitiveEntry Primitive;

    struct MeshLayout
    {
        Primitive *pPrimitive;
        uint8_t bNoDeviceDeformation;
        uint8_t bDataTexture;
        // The mesh's ranges would pass MaxLayoutBytes: nothing goes up.
        uint8_t bRefused;
        uint32_t nVertexOffset;
        uint32_t offsets[19];
        // What the ranges were reserved for: vertices, main indices, the
        // sub-index lists' indices, morph targets (of the attribute block or
        // the data texture) and weight groups.
        uint32_t nReservedVertices;
        uint32_t nReservedIndices;
        uint32_t nReservedSubIndices[4];
        uint32_t nReservedTargets;
        uint32_t nReservedWeightGroups;
        // The first bone of a dense weight map whose row holds a weight
        // that is not 0 (0 without one).
        uint32_t nFirstWeightedBone;
    };

    struct VertexArrayEntry
    {
        uint32_t nName;
        uint8_t bNeedsSetup;
        uint32_t words[3];
    };

    // One shader's vertex-array objects, one entry a mesh.
    struct VertexArrayTable
    {
        VertexArrayEntry *pEntries;
        uint32_t nCount;
        uint32_t nCapacity;
        uintptr_t nShaderKey;
    };

    struct InterleavedVertex
    {
        float position[3];
        float normal[3];
        float uv[2];
        Color3D color;
    };
    static_assert(sizeof(InterleavedVertex) == InterleavedVertexSize);

    struct Instance
    {
        float rows[3][4];
        uint32_t colors[2];
    };
    static_assert(sizeof(Instance) == InstanceSize);

    // The record of one context.
    class NSL_EXPORT GLResource : public K3DRenderDevice::Notify
    {
    public:
        explicit GLResource(KGLOpenGLVertexBuffer *pOwner);
        // Leaves the context's chain, hands the names to a destroyer and
        // deletes the rest of the owner's chain behind this record.
        virtual ~GLResource();
        GLResource(const GLResource &) = delete;
        GLResource &operator=(const GLResource &) = delete;

        // Leaves the context's chain, hands the names to a destroyer and is
        // marked released; the owner deletes it later.
        void OnReleaseDevice(K3DRenderDevice *pDevice) override;
        KGLOpenGLContext *GetContext() const;
        bool IsReleased() const { return __atomic_load_n(&m_bReleased, __ATOMIC_ACQUIRE) != 0; }
        // Hands the buffer and vertex-array names to a destroyer posted to
        // the context (their bytes leave its count).
        void ReleaseNames();

        // On the context's thread.  True when either buffer was (re)made.
        bool AllocateBuffers(uint32_t nAttributeBytes, uint32_t nIndexBytes);
        void BindBuffers();
        void UnbindBuffers();
        void UploadInterleaved(uint32_t nOffset, const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                               const K2DFloatVector *pvUVMap, const Color3D *pColor, uint32_t nVertices);
        bool AllocateInstanceBuffer(uint32_t nInstances);
        void UploadInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, uint32_t nInstances);
        // The identity instance (white multiplying, black adding colour),
        // uploaded only when the buffer holds something else: a draw
        // after it would otherwise wait for the last one to finish.
        void UploadIdentityInstance();
        // The mesh's entry in the shader's table (grown to the mesh count),
        // null beyond the count.
        VertexArrayEntry *GetVertexArrayEntry(uintptr_t nShaderKey, uint32_t iMesh, uint32_t nMeshes);
        VertexArrayTable *GetVertexArrayTable(uintptr_t nShaderKey);
        void MarkAllVertexArrays();
        void MarkMeshVertexArrays(uint32_t iMesh);
        // Whether the mesh goes up as 40-byte vertices.
        bool IsInterleavedMesh(const Primitive *pPrimitive) const;
        // The mesh's four vertex streams (any but the positions may be
        // null: the mesh's own stand in) at their places in the attribute
        // buffer, which must be bound to GL_ARRAY_BUFFER.
        void UploadVertexStreams(const MeshLayout &layout, const K3DFloatVector4 *pvVertex,
                                 const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap, const Color3D *pColor);
        // Whether the mesh's streams in this record hold arrays deformed on
        // the CPU instead of the mesh's own.
        bool IsMeshDeformed(uint32_t iMesh) const
        {
            return iMesh < m_deformedMeshes.GetLength() && m_deformedMeshes[iMesh] != 0;
        }
        void SetMeshDeformed(uint32_t iMesh, bool bDeformed);

        KGLOpenGLVertexBuffer *m_pOwner;
        GLResource *m_pNext;
        KSystem::KSmartReference<KGLOpenGLContext> m_refContext;
        uint32_t m_nDirtyStreams;
        uint8_t m_bInterleaved;
        uint32_t m_nDirtyFirst, m_nDirtyEnd;
        uint32_t m_nAttributeBuffer, m_nIndexBuffer, m_nInstanceBuffer;
        uint32_t m_indexType;
        uint32_t m_nAttributeCapacity, m_nIndexCapacity, m_nInstanceCapacity;
        KSystem::KArray<InterleavedVertex> m_interleaveScratch;
        KSystem::KArray<float> m_weightScratch;
        KSystem::KArray<uint16_t> m_indexScratch;
        KSystem::KArray<Instance> m_instanceScratch;
        // The instance buffer holds the identity instance alone, as the
        // last UploadIdentityInstance left it.
        uint8_t m_bIdentityInstance;
        // Most recently used first.
        KSystem::KArray<VertexArrayTable> m_vertexArrayTables;
        // One byte a mesh: its streams hold CPU-deformed arrays.
        KSystem::KArray<uint8_t> m_deformedMeshes;
        // Its context was released: no look-up finds it any more.
        uint8_t m_bReleased;
    };

    class BufferDestroyer;

    explicit KGLOpenGLVertexBuffer(K3DRenderBuffer *pOwner);
    // Deletes every record and the data textures.
    virtual ~KGLOpenGLVertexBuffer();

    // Notifications, each passed on after this buffer's work.
    void OnFlushBuffer(K3DVertexBufferInterface *pBuffer) override;
    void OnUpdateMesh(K3DVertexBufferInterface *pBuffer, uint32_t iMesh, uint32_t nFlags, uint32_t nIndices,
                      uint32_t nVertices, const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                      const K2DFloatVector *pvUVMap, const Color3D *pColor, const uint32_t *pIndexedList) override;
    void OnUpdateSubIndexList(K3DVertexBufferInterface *pBuffer, uint32_t iMesh, uint32_t iSubList, uint32_t nValue,
                              uint32_t nTriangles, const uint32_t *pIndexedList) override;
    void OnSetExtendVertexAttribute(K3DVertexBufferInterface *pBuffer, uint32_t iMesh, uint32_t nWidth,
                                    uint32_t nVertices, const uint32_t *pValues) override;
    void OnSetBoneWeightMap(K3DVertexBufferInterface *pBuffer, uint32_t iMesh, uint32_t nCount,
                            const float *const *ppWeights) override;
    void OnAllocateMorphing(K3DVertexBufferInterface *pBuffer, uint32_t iMesh, uint32_t nTargets) override;
    void OnSetMorphingTargetMesh(K3DVertexBufferInterface *pBuffer, uint32_t iMesh, uint32_t iTarget,
                                 uint32_t nVertices, const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                 const K2DFloatVector *pvUVMap, const Color3D *pColor) override;
    void OnReleaseBuffer(K3DVertexBufferInterface *pBuffer) override;

    // The render buffer's OpenGL vertex buffer, made and attached when it
    // has none; null for anything but a render buffer.
    static KGLOpenGLVertexBuffer *GetVertexBuffer(K3DVertexBufferInterface *pBuffer);
    // The buffer already attached, or null.
    static KGLOpenGLVertexBuffer *FindVertexBuffer(K3DVertexBufferInterface *pBuffer);

    // The context's record, up to date; on the context's thread.
    GLResource *Update(KGLOpenGLContext *pContext);
    GLResource *GetResource(KGLOpenGLContext *pContext);
    void ReleaseResource(GLResource *pResource);
    void MarkDirty(uint32_t iFirst, uint32_t iEnd, uint32_t nBits);
    const MeshLayout *GetMeshLayout(uint32_t iMesh);
    KGLImage *GetDataTexture(uint32_t iMesh);

    K3DRenderBuffer *GetOwner() const { return m_pOwner; }
    GLResource *GetFirstResource() const { return m_pResources; }
    uint32_t GetAttributeBytes() const { return m_nAttributeBytes; }
    uint32_t GetIndexBytes() const { return m_nIndexBytes; }
    uint32_t GetLayoutCount() const { return m_layouts.GetLength(); }

    // Layout arithmetic, exposed for the drawing code and the tests.
    static void LayoutDataTexture(MeshLayout &layout, uint32_t nVertices, uint32_t nTargets, uint32_t nBones,
                                  uint32_t nExtendWidth);
    // The four strongest influences (bone index 0 or more) of a source that
    // answers false past its last one: four weights, then their bone
    // indices as floats, 0 in unused places.
    typedef bool (*InfluenceSource)(void *pContext, uint32_t i, float &fpWeight, int32_t &iBone);
    static void PickFourStrongest(InfluenceSource pfnSource, void *pContext, float out[8]);

protected:
    void AllocateMeshRanges(MeshLayout &layout);
    // Adds bytes to a total; false (and a trace) when it would pass
    // MaxLayoutBytes.
    static bool Reserve(uint32_t &nTotal, uint64_t nBytes, uint32_t &nOffset);
    void UploadMesh(GLResource &record, KGLOpenGLContext *pContext, KGLImage *pTexture, MeshLayout &layout,
                    uint32_t nBits);
    void WriteDataTexture(uint8_t *pPixels, int32_t nPitch, const MeshLayout &layout, uint32_t nBits);
    void UploadIndices(GLResource &record, uint32_t nOffset, const uint32_t *pIndices, uint32_t nCount);
    // Gives a mesh its data texture for its present targets, bones and
    // extended elements over nVertices, or marks it for deformation on the
    // CPU when no data texture can carry them.
    void LayOutDeviceDeformation(uint32_t iMesh, uint32_t nVertices);
    void DropDataTexture(uint32_t iMesh);
    void DeleteDataTextures();

    KSystem::KCriticalSection *m_pLock;
    GLResource *m_pResources;
    K3DRenderBuffer *m_pOwner;
    KSystem::KArray<MeshLayout> m_layouts;
    KSystem::KArray<KGLImage *> m_dataTextures;
    uint32_t m_nAttributeBytes;
    uint32_t m_nIndexBytes;
};

} // namespace KovaraGL
