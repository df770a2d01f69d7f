// The render buffer: records 3D drawing instead of performing it.
//
// Every primitive list and vertex-buffer reference is kept as a primitive
// entry together with the render state that applies to it (frozen
// transformation, option state and shader uniforms), so that a recording
// can be replayed later, possibly on another thread.  The same object is a
// complete vertex buffer: its entries from the first-mesh index on are the
// meshes of K3DVertexBufferInterface.  Per-frame data lives in the stack
// buffer and stays valid until the next ClearBuffer.
//
// Outside counts (model files, scripts) are checked before anything is
// stored: every size is computed in 64 bits, a single request above 1 GiB
// is refused, strips too short to hold a primitive and indices at or above
// the vertex count refuse the list with 1, leaving the buffer unchanged.
//
// It is also the image library's image-draw face, so batched 2D image
// draws become triangle lists of any render buffer; the material records
// it hands out live in the stack buffer.
#pragma once

#include "common/kovara/ksys_stack_buffer.h"
#include "common/kovaragl/kgl_image_draw_render_buffer.h"
#include "threed/model/k3d_custom_shader.h"
#include "threed/model/k3d_vertex_buffer_data.h"
#include "threed/model/k3d_vertex_buffer_interface.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_synchronism.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace KovaraGL {

class NSL_EXPORT K3DRenderBuffer : public K3DVertexBufferInterface, public KGLImageDrawRenderBuffer
{
    NSL_DECLARE_RUNTIME_CLASS(K3DRenderBuffer)

public:
    // A uniform frozen into the stack buffer with the entry's option state.
    struct FrozenUniform
    {
        const wchar_t *pwszName;
        int32_t nType;
        const void *pData;
        uint32_t nCount;
    };

    // The first six fields of a transformation node, frozen; it begins
    // with the record vertex-data sets are appended under.
    struct TransformationState : K3DVertexTransformation
    {
        int32_t nOrderPriority;
        OptionalContextSet options;
    };

    struct OptionState
    {
        OptionalContextSet options;
        const FrozenUniform *pUniforms;
        uint32_t nUniforms;
    };

    struct PrimitiveEntry
    {
        int32_t typePrimitive;
        uint32_t nFlags;
        const TransformationState *pTransformation;
        const OptionState *pOptionState;
        uint8_t bVisible;
        uint8_t bSkinDirty;
        uint8_t bMorphDirty;
        uint8_t bPerVertexWeights;
        uint32_t nPrimitives;
        uint32_t nIndices;
        uint32_t nIndexCapacity;
        uint32_t nVertices;
        K3DMaterial *pMaterial;
        uint32_t nStateKey;
        uint32_t nDepthKey;
        K3DFloatVector vMin, vMax, vCenter;
        float fpRadius;
        K3DFloatVector4 *pvVertex;
        K3DFloatVector4 *pvNormal;
        K2DFloatVector *pvUVMap;
        Color3D *pColor;
        K3DFloatVector4 *pvTangent;
        K3DFloatVector4 *pvBinormal;
        uint32_t *pIndexedList;
        uint32_t *pSubIndexedList[4];
        uint32_t nSubIndices[4];
        int32_t nSubMeshSelector;
        float fpSubMeshDensity;
        uint32_t nExtendWidth;
        float *pExtendAttribute;
        // A vertex-buffer reference (kind -1).
        K3DVertexBufferInterface *pSourceBuffer;
        int32_t iFirstMesh, iEndMesh;
        uint32_t nInstances;
        K4DFloatMatrix *pInstanceMatrices;
        Color3D *pInstanceColors;
        // Skinning.
        uint32_t nBones;
        uint32_t nWeightMaps;
        uint32_t nRigidMaps;
        float *pWeights;
        uint32_t *pJoints;
        K3DFloatMatrix *pBoneMatrices;
        K3DFloatVector *pBoneTranslations;
        // Morphing.
        uint32_t nTargets;
        int32_t *pApplyTargets;
        float *pApplyWeights;
        uint32_t nApplications;
        K3DFloatVector4 *pTargetVertex;
        K3DFloatVector4 *pTargetNormal;
        K2DFloatVector *pTargetUVMap;
        Color3D *pTargetColor;
        K3DFloatVector4 *pTargetTangent;
        K3DFloatVector4 *pTargetBinormal;
        uint8_t *pTargetWeightFlags;
        float *pTargetVertexWeights;
        // Deformation at replay, in the stack buffer, made on first use.
        K3DFloatVector4 *pMorphVertex;
        K3DFloatVector4 *pMorphNormal;
        K2DFloatVector *pMorphUVMap;
        Color3D *pMorphColor;
        K3DFloatVector4 *pSkinVertex;
        K3DFloatVector4 *pSkinNormal;
        // What replay sends in place of the entry's own positions and
        // normals: the skinned or morphed arrays, null while undeformed.
        K3DFloatVector4 *pDeformVertex;
        K3DFloatVector4 *pDeformNormal;
    };

    // The deformation state of a buffer's meshes kept apart from them
    // (k3d_render_buffer_variant.h).
    class VariantBuffer;

    // What one replay pass remembers of the state it has sent: the last
    // option state and the target's option set as it stands.
    struct ReplayState
    {
        const OptionState *pLastState;
        OptionalContextSet options;
    };

    enum : uint64_t
    {
        // The largest single storage request taken from outside counts.
        MaximumRequest = 1ull << 30,
    };

    // A node of the transformation stack: the current state and, while
    // unchanged, the states frozen from it.
    struct TransformationNode
    {
        K3DMatrix matrix;
        K3DVector vPosition;
        Color3D color;
        uint32_t nTransparency;
        int32_t nOrderPriority;
        OptionalContextSet saved;
        TransformationNode *pNext;
        const TransformationState *pFrozen;
        std::vector<std::pair<std::wstring, K3DCustomShader::UniformValue>> *pUniforms;
        const OptionState *pFrozenOptions;
        const FrozenUniform *pFrozenUniforms;
        uint32_t nFrozenUniforms;
    };

    K3DRenderBuffer();
    // A buffer with the source's base transformation into which the source
    // is replayed; the source's render state is not carried over.
    K3DRenderBuffer(const K3DRenderBuffer &source);
    virtual ~K3DRenderBuffer();
    // Clears this buffer, then replays the source into it (without the
    // source's lock).
    K3DRenderBuffer &operator=(const K3DRenderBuffer &source);

    // Render-buffer face.
    void SetShadingFlag(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    uint64_t GetShadingFlag() override;
    int32_t AttachCustomShader(K3DCustomShader *pShader) override;
    K3DCustomShader *GetCustomShader() override;
    int32_t AddMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation, const Color3D *pColor,
                                    int32_t nTransparency) override;
    int32_t SetMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation, const Color3D *pColor,
                                    int32_t nTransparency) override;
    int32_t GetMatrixTransformation(K3DMatrix &matrix, K3DVector &vTranslation, Color3D *pColor,
                                    int32_t *pTransparency) override;
    int32_t PushTransformation() override;
    int32_t PopTransformation() override;
    int32_t ResetTransformation() override;
    int32_t SetCustomShaderUniform(const wchar_t *pwszName, int32_t nType, const void *pData,
                                   uint32_t nCount) override;
    int32_t ResetCustomShaderUniform() override;
    void SetOffsetBorderColor(uint32_t rgbColor) override;
    void SetOffsetBorderCoefficient(float fpCoefficient1, float fpCoefficient2) override;
    int32_t SetOptionalFeature(int32_t nFeature, int32_t nParam, const void *pBlock, uint32_t nBlockSize) override;
    int32_t GetOptionalFeature(int32_t nFeature, int32_t nParam, void *pBlock, uint32_t nBlockSize) override;
    int32_t AddIndexedTriangleList(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles, uint32_t nVertices,
                                   const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                   const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                   const uint32_t *pIndexedList) override;
    int32_t AddTriangleStrip(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                             const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                             const K2DFloatVector *pvUVMap, const Color3D *pColor) override;
    int32_t AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive, uint32_t nIndices,
                                    uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                    const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                    const Color3D *pColor, const uint32_t *pIndexedList) override;
    int32_t AddVertexBuffer(K3DMaterial *pMaterial, uint32_t nFlags, K3DVertexBufferInterface *pBuffer,
                            int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                            const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors) override;
    int32_t Flush() override;
    void AddTemporaryObject(NSLObject *pObject) override;

    // Vertex-buffer face.
    uint32_t GetBufferControlFlags() override;
    void SetBufferControlFlags(uint32_t nFlags) override;
    K3DMaterial *GetDefaultMaterial() override;
    void AttachDefaultMaterial(K3DMaterial *pMaterial) override;
    int32_t AllocatePrimitiveBuffer(PrimitiveBuffer &buffer, int32_t typePrimitive, uint32_t nIndices,
                                    uint32_t nVertices) override;
    int32_t AddPrimitiveBuffer(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive, PrimitiveBuffer &buffer,
                               uint32_t nIndices, uint32_t nVertices) override;
    int32_t FreePrimitiveBuffer(PrimitiveBuffer &buffer) override;
    uint32_t GetMeshCount() override;
    int32_t GetMeshInfoAt(MeshInfo &info, uint32_t iMesh, uint32_t nCopyVertices, uint32_t iFirstVertex,
                          uint32_t nFlags) override;
    int32_t UpdateIndexedTriangleList(uint32_t iMesh, uint32_t nFlags, uint32_t nTriangles, uint32_t nVertices,
                                      const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                      const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                      const uint32_t *pIndexedList) override;
    int32_t UpdateTriangleStrip(uint32_t iMesh, uint32_t nFlags, uint32_t nTriangles, const K3DFloatVector4 *pvVertex,
                                const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                const Color3D *pColor) override;
    int32_t UpdateIndexedPrimitiveList(uint32_t iMesh, uint32_t nFlags, uint32_t nIndices, uint32_t nVertices,
                                       const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                       const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                       const uint32_t *pIndexedList) override;
    int32_t UpdateSubIndexedTriangleList(uint32_t iMesh, uint32_t iSubList, uint32_t nValue, uint32_t nTriangles,
                                         const uint32_t *pIndexedList) override;
    int32_t SetExtendVertexAttribute(uint32_t iMesh, uint32_t nWidth, uint32_t nVertices,
                                     const uint32_t *pValues) override;
    int32_t SetSubMeshDensity(uint32_t iMesh, float fpFactor, int32_t nSelector) override;
    int32_t SetBoneWeightMap(uint32_t iMesh, uint32_t nCount, const float *const *ppWeights) override;
    int32_t SetBoneJointMap(uint32_t iMesh, uint32_t nBones, uint32_t nJoints,
                            const uint32_t *const *ppJointMaps) override;
    int32_t AllocateMorphing(uint32_t iMesh, uint32_t nTargets) override;
    int32_t SetMorphingTargetMesh(uint32_t iMesh, uint32_t iTarget, uint32_t nVertices,
                                  const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                  const K2DFloatVector *pvUVMap, const Color3D *pColor) override;
    int32_t SetMorphingTargetWeight(uint32_t iMesh, uint32_t iTarget, uint32_t nVertices,
                                    const float *pWeights) override;
    // Variant buffers and replay are built on top of this class.
    K3DVertexVariantBuffer *CreateVariantBuffer() override;
    int32_t UpdateVertexVariant(K3DVertexVariantBuffer *pVariant, int32_t iFirstMesh, int32_t iEndMesh) override;
    K3DVertexVariantBuffer *NewReferenceVariantBuffer() override;
    // Replays the meshes [first, end) into the target under the lock, once
    // or once an instance (k3d_render_buffer_replay.cpp).
    int32_t RenderBufferTo(K3DRenderBufferInterface *pTarget, uint32_t nFlagsLow, uint32_t nFlagsHigh,
                           int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                           const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors) override;
    void ClearBuffer() override;
    void ReleaseDeviceBuffers() override;
    void SetBufferUnitSize(uint32_t nSize) override;
    float GetCircumscribedSphere(K3DFloatVector &vCenter) override;
    bool GetCircumscribedParallelepiped(K3DFloatVector &vMin, K3DFloatVector &vMax) override;
    K3DVertexDeviceBufferInterface *FindDeviceBuffer(uint32_t nDeviceKey) override;
    K3DVertexDeviceBufferInterface *FindDeviceBufferOf(const NSLRuntimeClass *pClass) override;
    void AttachDeviceBuffer(K3DVertexDeviceBufferInterface *pDeviceBuffer) override;

    // This class's own slots.
    virtual bool IsEmpty();
    virtual void SortEntries(PrimitiveEntry **ppEntries, uint32_t nCount);
    virtual bool PrepareEntry(PrimitiveEntry *pEntry, const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                              const K2DFloatVector *pvUVMap, const Color3D *pColor);
    virtual void FillEntryArrays(PrimitiveEntry *pEntry, const K3DFloatVector4 *pvVertex,
                                 const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap, const Color3D *pColor);
    virtual void SetSortKeys(PrimitiveEntry *pEntry, float fpDepth);

    // Image-draw face (k3d_image_draw_material.cpp), declared after the
    // own slots: overriders of a second base take slots of the first too.
    // The record chosen for the image stays valid until the next
    // ClearBuffer; the triangles are recorded through this buffer's own
    // AddIndexedTriangleList with the record's material and kind as the
    // primitive flags.
    const KGLImageDrawMaterial *GetImageDrawMaterial(bool *pSmooth, KGLImageObject *pImage, uint64_t paintFlags,
                                                     uint64_t baseMaterialFlags, uint64_t extraFlags) override;
    int AddIndexedTriangleList(const KGLImageDrawMaterial *pMaterial, uint32_t kind, uint32_t countTriangle,
                               uint32_t countVertex, const float *pPositions, const float *pNormals,
                               const float *pTexCoords, const uint32_t *pColors, const uint32_t *pIndices) override;

    // Variant face on the entries themselves.
    int32_t SetBoneMatrix(uint32_t iMesh, uint32_t nCount, const K3DFloatMatrix *pRotations,
                          const K3DFloatVector *pTranslations) override;
    uint32_t GetBoneMatrix(uint32_t iMesh, uint32_t nCount, K3DFloatMatrix *pRotations,
                           K3DFloatVector *pTranslations) override;
    int32_t SetMorphingApplication(uint32_t iMesh, const uint32_t *pTargets, const float *pWeights,
                                   uint32_t nCount) override;
    int32_t GetMorphingApplication(uint32_t iMesh, uint32_t *pTarget, float *pWeight, uint32_t iEntry) override;
    int32_t EnableToRenderMesh(int32_t iFirstMesh, int32_t iEndMesh, bool flagEnable) override;
    bool IsEnabledToRenderMesh(uint32_t iMesh) override;
    int32_t SetMaterialToRenderMesh(uint32_t iMesh, K3DMaterial *pMaterial) override;
    K3DMaterial *GetMaterialToRenderMesh(uint32_t iMesh) override;

    // Non-virtual operations of the renderers.
    bool GetCurrentTransformation(K3DMatrix &matrix, K3DVector &vPosition);
    uint32_t GetCurrentTransparency();
    bool GetCurrentColorTransform(Color3D &color);
    // The node below the top of the transformation stack, or null.
    const TransformationNode *GetPoppedTransformation();
    void EnableSortOnFlush() { m_bSortOnFlush = true; }
    void SetBaseTransformation(const K3DMatrix &matrix, const K3DVector &vPosition);
    // Entry of a mesh (first-mesh index + mesh), or null.
    PrimitiveEntry *GetEntryAt(uint32_t iMesh);
    uint32_t GetEntryCount() const { return (uint32_t)m_entries.size(); }
    uint32_t GetCommittedCount() const { return m_nCommitted; }
    uint32_t m_nFirstMesh;
    uint32_t GetShaderIndex() const { return m_nShaderIndex; }
    int32_t GetOrderPriority() const { return m_nOrderPriority; }
    const OptionalContextSet &GetCurrentOptions() const { return m_options; }
    // Adds the device arrays a device copy asks for (0x100 normals, 0x200
    // colours, 0x400 tangent frames) to an entry that lacks them.
    int32_t CompleteVertexArrays(PrimitiveEntry *pEntry, uint32_t nFlags);
    KSystem::KCriticalSection &GetLock() { return m_lock; }

    // Vertex-data merging (k3d_render_buffer_merge.cpp).  AppendPrimitivesTo
    // appends every mesh in its recorded coordinates (no lock); a mesh with
    // bones or morph targets, or a vertex-buffer reference, gives 1.
    int32_t AppendPrimitivesTo(K3DVertexBufferData &set);
    // All meshes replaced by one list (0 and nothing changed below two
    // meshes; a mesh that cannot join leaves the buffer as it was).
    int32_t MergePrimitives();
    // The reader behind K3DVertexBufferData::AppendVertexBuffer for render
    // buffers: every mesh with its own index list, references and meshes
    // without vertices passed over, deformable meshes in their base form.
    static int32_t AppendMeshesDirectly(K3DVertexBufferData &set, K3DVertexBufferInterface *pBuffer);
    // The render buffer whose entries draw the buffer: the buffer itself, a
    // variant's source or a vertex buffer's render buffer; null for none.
    static K3DRenderBuffer *EntriesOf(K3DVertexBufferInterface *pBuffer);

    // The built-in shader index of shading flags.
    static uint32_t BuiltInShaderIndex(uint64_t nFlags);

    // Replay (k3d_render_buffer_replay.cpp).  RenderEntriesTo is
    // RenderBufferTo without the lock.
    int32_t RenderEntriesTo(K3DRenderBufferInterface *pTarget, uint32_t nFlagsLow, uint32_t nFlagsHigh,
                            int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                            const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors);
    // Hands the meshes to the target as vertex buffers, in runs of one
    // material and transformation; the source passed is this buffer, or V
    // where deformation or V's instances matter.  No lock.
    int32_t RenderVertexBufferTo(K3DRenderBufferInterface *pTarget, K3DVertexBufferInterface *pVariantSource,
                                 uint32_t nFlagsLow, uint32_t nFlagsHigh, int32_t iFirstMesh, int32_t iEndMesh,
                                 uint32_t nInstances, const K4DFloatMatrix *pInstanceMatrices,
                                 const Color3D *pInstanceColors);
    // Drains the committed entries one by one; several threads may drain
    // one buffer at once, each entry going to one of them.
    int32_t RenderCommittedTo(K3DRenderBufferInterface *pTarget);
    // Takes every committed entry not yet taken as one range [first, end),
    // counted in flight once until ReleaseEntry(true); false (nothing
    // taken) when there is none.  The range can be replayed several times.
    bool TakeCommittedRange(uint32_t &iFirst, uint32_t &iEnd);
    int32_t RenderTakenRangeTo(K3DRenderBufferInterface *pTarget, uint32_t iFirst, uint32_t iEnd);
    int32_t RenderEntryTo(K3DRenderBufferInterface *pTarget, PrimitiveEntry *pEntry, ReplayState &state);
    // The next committed entry, counted in flight, or null.
    PrimitiveEntry *TakeCommittedEntry();
    void ReleaseEntry(bool bTaken);
    void InitializeReplayState(K3DRenderBufferInterface *pTarget, ReplayState &state);
    // True when the masks exclude the material.
    static bool IsExcludedByMask(K3DMaterial *pMaterial, uint32_t nFlagsLow, uint32_t nFlagsHigh);
    // Brings the entry's deformed arrays up to date when dirty.
    void ApplyMorphing(PrimitiveEntry *pEntry);
    void ApplySkinning(PrimitiveEntry *pEntry);
    // The deformation of the vertices [first, first + count) over the
    // info's buffers (those it supplies).
    void MorphInto(MeshInfo &info, const PrimitiveEntry *pEntry, uint32_t iFirstVertex, uint32_t nCount);
    void SkinInto(MeshInfo &info, const PrimitiveEntry *pEntry, uint32_t iFirstVertex, uint32_t nCount);
    // One instance a visible entry of the meshes [first, first + count),
    // relative to the origin, into the caller's arrays; their count.
    uint32_t BuildInstanceList(uint32_t iFirst, uint32_t nCount, const K3DVector &vOrigin,
                               std::vector<K4DFloatMatrix> &matrices, std::vector<Color3D> &colors);

protected:
    // Storage from the stack buffer for nCount elements of nSize bytes, or
    // null when the size passes the request limit or memory runs out.  A
    // request the stack buffer would give a block of its own is served from
    // the arrays of the frame before when one fits (see m_largeInUse); such
    // a piece is zero-filled unless the caller overwrites every byte
    // (bOverwritten).
    void *AllocateArray(uint64_t nCount, uint64_t nSize, bool bOverwritten = false);
    // The render state a copy starts with: the initial option set, shader
    // index and order priority, no last variant and no device copies.
    void ResetCopiedState();
    // The same under the lock, for deformation outside it.
    void *AllocateLocked(uint64_t nCount, uint64_t nSize);
    // Sends the entry's option state (when it differs from the last sent)
    // and its transformation.
    void SendState(K3DRenderBufferInterface *pTarget, const PrimitiveEntry *pEntry, ReplayState &state);
    // The morph of the whole entry into its morphed arrays.
    void MorphEntry(PrimitiveEntry *pEntry);
    // Checks the counts and the indices of a list; true when they may be
    // recorded.  Without bIndices the indices are left to the caller.
    static bool CheckList(int32_t typePrimitive, uint32_t nIndices, uint32_t nVertices, const uint32_t *pIndexedList,
                          bool bIndices = true);
    static uint32_t PrimitiveCount(int32_t typePrimitive, uint32_t nIndices, uint32_t nVertices, bool bIndexed);
    int32_t RecordList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive, uint32_t nIndices,
                       uint32_t nVertices, const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                       const K2DFloatVector *pvUVMap, const Color3D *pColor, const uint32_t *pIndexedList,
                       const PrimitiveBuffer *pOwnArrays);
    void BuildAutoNormals(PrimitiveEntry *pEntry);
    void BuildTangents(PrimitiveEntry *pEntry);
    void FreezeState(PrimitiveEntry *pEntry);
    const OptionState *NewOptionState(const FrozenUniform *pUniforms, uint32_t nUniforms);
    TransformationNode *NewNode();
    TransformationNode *TopNode();
    void MarkStale();
    void FreeNode(TransformationNode *pNode);
    bool ResizeBoneArrays(PrimitiveEntry *pEntry, uint32_t nBones);
    // Forgets a handed-out primitive-buffer block; its size, or 0 when p is
    // not one.
    uint32_t ForgetHandedOut(const void *p);
    // Pools of default-material primitives merged into one entry a frame:
    // 0 points (kinds 0, 1), 1 lines (2, 3), 2 triangles (4, 5).
    struct MergePool
    {
        PrimitiveEntry *pCurrent = nullptr;
        // Index of the current entry; an entry already committed may be
        // drawn by a consumer and is not extended.
        uint32_t iCurrent = 0;
        bool bHandedOut = false;
        PrimitiveBuffer handed{};
        uint32_t nHandedIndices = 0, nHandedVertices = 0;
        uint32_t nVerticesUsed = 0, nIndicesUsed = 0;
        uint32_t nVertexCapacity = 0, nIndexCapacity = 0;
        std::vector<K3DFloatVector4> positions, normals;
        std::vector<K2DFloatVector> uvs;
        std::vector<Color3D> colors;
        std::vector<uint32_t> indices;
    };
    static int PoolOfKind(int32_t typePrimitive);
    // Records a primitive filled in a pool's handed-out arrays: appended to
    // the pool's current entry when it continues it, else a new entry.
    int32_t AppendToPool(MergePool &pool, K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive,
                         const PrimitiveBuffer &buffer, uint32_t nIndices, uint32_t nVertices);
    // The pool whose handed-out buffer this is, or null.
    MergePool *PoolOfBuffer(const PrimitiveBuffer &buffer);
    // Moves n new pool vertices from the current frame into the entry's.
    void MoveIntoEntryFrame(const PrimitiveEntry *pEntry, K3DFloatVector4 *pvVertex, K3DFloatVector4 *pvNormal,
                            uint32_t n);
    // Empties the pools and sizes their arrays to the demand seen so far.
    void ResetPools();

    void NotifyUpdate(uint32_t iMesh, uint32_t nFlags, uint32_t nIndices, uint32_t nVertices,
                      const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                      const Color3D *pColor, const uint32_t *pIndexedList);

    std::vector<PrimitiveEntry *> m_entries;
    K3DMaterial *m_pDefaultMaterial;
    uint32_t m_nControlFlags;
    KSystem::KCriticalSection m_lock;
    // Signalled while no entry is out being drawn.  It is made when the
    // first entry goes out: a buffer that is never drawn from another
    // thread (every model a file is imported into, to begin with) needs no
    // kernel object, whose making and closing are calls into the system.
    // Both under m_lock.
    KSystem::KSignalEvent m_eventIdle;
    bool m_bIdleEvent;
    uint32_t m_nInFlight;
    void ResetIdleEvent()
    {
        if (m_bIdleEvent)
            m_eventIdle.ResetSignal();
        else
            m_bIdleEvent = m_eventIdle.Create(false) == 0;
    }
    KSystem::KStackBuffer m_stack;
    uint32_t m_nCommitted;
    bool m_bSortOnFlush;
    uint64_t m_nShadingFlags;
    uint32_t m_nShaderIndex;
    int32_t m_nOrderPriority;
    OptionalContextSet m_options;
    TransformationNode *m_pTop;
    TransformationNode *m_pFreeNodes;
    const OptionState *m_pLastOptionState;
    K3DMatrix m_baseMatrix;
    K3DVector m_basePosition;
    std::vector<K3DCustomShader *> m_shaderTable;
    std::vector<uint32_t> m_shaderIndices;
    std::vector<NSLObject *> m_temporaries;
    // Primitive-buffer blocks handed out and not yet added or freed.
    std::vector<std::pair<void *, uint32_t>> m_handedOut;
    // Room of each entry's extended-attribute block (attributes a vertex).
    std::map<const PrimitiveEntry *, uint32_t> m_extendCapacity;
    K3DVertexDeviceBufferInterface *m_pDeviceBuffers;
    K3DFloatVector m_vBoundsMin, m_vBoundsMax;
    bool m_bBoundsValid;
    MergePool m_pools[3];
    // The variant state applied last (UpdateVertexVariant), not owned.
    const VariantBuffer *m_pLastVariant;
    // Large arrays, from the raw allocator, by byte size: those of the
    // current frame, and those of the frame before that no request has
    // taken yet.  ClearBuffer frees the unused ones and keeps the current
    // ones for the next frame, so a buffer refilled with the same meshes
    // reuses warm memory instead of fresh pages, and holds at most one
    // frame's large arrays beyond what it records.
    std::multimap<uint32_t, void *> m_largeInUse;
    std::multimap<uint32_t, void *> m_largeSpare;
    // Frees the spare large arrays and makes the current ones spare.
    void RecycleLargeArrays();
    // A large array of this frame that was not used back among the spares
    // (anything else, a stack block, is ignored).
    void GiveBackLargeArray(void *p);
    // A large array of at least nBytes, 16-byte aligned, or null.
    void *TakeLargeArray(uint32_t nBytes);
};

} // namespace KovaraGL
