// KovaraGL::K3DMeshEditorSerializer, the "mesh_editor" composer item: a
// scene item that owns an editable patch model and draws it.
//
// The model (the item's editor object) passes through the item's mesh
// controllers, an optional bone deformation and an optional subdivision on
// every rebuild (k3d_mesh_editor_rebuild.cpp) and ends in four vertex
// buffers and four collision worlds, one of each per material slot.  The
// buffers are drawn once per instance list; particle emitters and instance
// feeders add instances for one frame through the render-target and
// instancing operations.
//
// The parameters follow the item serializer's 19: the model block (19), the
// build settings, the four material names, the collider switches, the bone
// switches and actions and the instance list block (46).  Both blocks start
// with a 16-byte header {tag, 0, payload size, 0}: the model's mesh data set
// (tag 528) and the instance list (tag 256, payload 4 + 72 x n).
//
// Edits reach the model through the item's edit bridge (the item is the
// owner of the replays); the composer reaches it through its parameters,
// commands and scene events.  m_lock guards the instance list against
// emitters on other threads; everything else runs on the composition's
// thread.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/mesh_edit/k3d_mesh_editor_bridge.h"
#include "threed/mesh_edit/k3d_mesh_editor_object.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/scene/k3d_collision.h"
#include "threed/scene/k3d_scene_space.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>
#include <map>
#include <string>

namespace KovaraGL {

class K3DMaterial;
class K3DMeshBufferItemController;
class K3DRenderBuffer;

class NSL_EXPORT K3DMeshEditorSerializer : public K3DSceneComposer::ItemBasicSerializer, public K3DMeshEditorBridge
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DMeshEditorSerializer)

public:
    using KGLObject::operator new;
    using KGLObject::operator delete;
    typedef K3DMeshEditor::MeshParam MeshParam;

    class MeshController;

    // The item's instances: the list's own entries (stored in the instance
    // block) and the extra entries that emitters and feeders add for one
    // frame.  Entries are a 4 x 4 single-precision matrix and a colour pair.
    class NSL_EXPORT InstanceList
    {
    public:
        enum : uint32_t
        {
            blockTag = 256,
            headerSize = 16,
            entrySize = 72,
            // A list larger than this is refused on import.
            maxEntries = 1u << 20,
        };
        enum : int32_t
        {
            sortNone = 0,
            sortTransparent = 1,
            sortAll = 2,
        };

        InstanceList();

        uint32_t GetCount() const { return m_matrices.GetLength(); }
        const K4DFloatMatrix *GetMatrices() const { return m_matrices.GetBuffer(); }
        const Color3D *GetColors() const { return m_colors.GetBuffer(); }
        void InsertFront(const K4DFloatMatrix &matrix, const Color3D &color);
        void RemoveAll();

        uint32_t GetExtraCount() const { return m_extraMatrices.GetLength(); }
        const K4DFloatMatrix *GetExtraMatrices() const { return m_extraMatrices.GetBuffer(); }
        const Color3D *GetExtraColors() const { return m_extraColors.GetBuffer(); }
        // Appends n extra entries (a null colour array gives {0xFFFFFFFF, 0}).
        void AddEntries(const K4DFloatMatrix *pMatrices, const Color3D *pColors, uint32_t n);
        void ClearExtra();

        int32_t GetSortMode() const { return m_nSortMode; }
        void SetSortMode(int32_t nMode) { m_nSortMode = nMode; }

        // The block: 16-byte header, then the count and 72 bytes per entry.
        uint32_t GetBlockSize() const { return headerSize + 4 + entrySize * GetCount(); }
        void WriteBlock(uint8_t *pOut) const;
        // The block is checked whole first (tag 256, the declared payload
        // within the given size, the count within the payload); false, the
        // list unchanged, otherwise.  The bytes accepted in nUsed.
        bool ReadBlock(const uint8_t *pData, uint32_t nSize, uint32_t &nUsed);
        // The text form: the Base64 of the block.
        const wchar_t *GetText();
        bool SetText(const wchar_t *pwszText);

    private:
        KSystem::KArray<K4DFloatMatrix> m_matrices;
        KSystem::KArray<Color3D> m_colors;
        KSystem::KArray<K4DFloatMatrix> m_extraMatrices;
        KSystem::KArray<Color3D> m_extraColors;
        int32_t m_nSortMode;
        KSystem::KString m_strText;
    };

    enum : int
    {
        paramMeshEditor = 19,
        paramPrimitiveType = 20,
        paramEdgeMethod = 21,
        paramEdgeByAngle = 22,
        paramEdgeAngle = 23,
        paramDivAhead = 24,
        paramDivMethod = 25,
        paramDivHorz = 26,
        paramDivVert = 27,
        paramMaterial0 = 28,
        paramMaterial3 = 31,
        paramEnableCollider = 32,
        paramEnableColliderAll = 33,
        paramColliderClasses = 34,
        paramCollisionAlpha = 35,
        paramColDivHorz = 36,
        paramColDivVert = 37,
        paramFreezeMesh = 38,
        paramEnableBone = 39,
        paramBoneRef = 40,
        paramBoneAutoMap = 41,
        paramBoneClearMap = 42,
        paramBoneMatrixMap = 43,
        paramBoneNormalizeWeight = 44,
        paramBoneOptimizeWeight = 45,
        paramInstancing = 46,
        paramSortInstance = 47,
        paramBakeInstanceToMesh = 48,
    };
    enum : uint32_t
    {
        // The model block's tag.
        meshBlockTag = 528,
        slotCount = 4,
        // Division counts are stored within [1, maxDivision].
        maxDivision = 8,
    };
    static const DescriptorTable s_meshEditorTable;

    K3DMeshEditorSerializer();
    ~K3DMeshEditorSerializer() override;
    static NSLObject *CreateObject();

    // Parameters (k3d_mesh_editor_serializer_params.cpp).
    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // Serializer face.
    void SendCommand(const wchar_t *pwszCommand, uint32_t a, uint32_t b, uint32_t c) override;
    void ApplySequencers(double frame, int nMode) override;
    int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask) override;
    K3DVertexBuffer *GetVertexBuffers() override { return &m_vertexBuffers[0]; }
    K3DCollider *GetCollider() override { return &m_collisions[0]; }

    // Scene item: the frame hook collects the instances and rebuilds.
    void PrepareFrame(K3DScene *pScene) override;
    void Update(K3DScene *pScene, uint32_t msElapsed) override { ItemBasicSerializer::Update(pScene, msElapsed); }
    void GetColor(Color3D &color) override { ItemCommonSerializer::GetColor(color); }

    // Item events (k3d_mesh_editor_serializer_events.cpp); each runs the
    // base first.
    int32_t OnItemNotify(K3DRenderDevice *pDevice, int32_t nWord) override;
    void OnPostUpdate(K3DScene *pScene, int32_t nRenderClass) override;
    void OnItemCollision(K3DScene *pScene, K3DCollision *pCollision) override;
    void OnItemRender(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2) override;

    // Edit bridge face: the item's own model, owner of the replays.
    const K3DMeshEditor *GetMeshEditor() const override { return &m_editor; }
    K3DMeshEditor *GetMeshEditor() override { return &m_editor; }
    void UpdateMesh() override;
    K3DMaterial *GetMaterial(uint32_t index) override { return index < slotCount ? m_materials[index] : nullptr; }
    void GetGlobalTransform(K3DMatrix &rotation, K3DVector &position) override
    {
        ItemCommonSerializer::GetGlobalTransform(rotation, position);
    }
    K3DSceneComposer::ItemSerializer *GetLinkOwner() override { return this; }
    bool IsLinkEnabled() override { return true; }

    // Render-target operations for particle emitters, in their order.
    bool GetAnimationLength(uint64_t &nLength);
    int32_t GetAnimationFrameCount() { return 1; }
    // The inverse of the item's global transform.
    void GetParticleTransform(K3DMatrix &m, K3DVector &p);
    // n particles as extra instances: positions (4 floats each), optional
    // directions with roll, colour pairs, scales and stretches.
    void SetParticleSprites(uint32_t n, const float *pPositions, const float *pDirections, const Color3D *pColors,
                            const float *pScales, const float *pStretches);
    bool IsInstanceTarget() { return true; }
    // n particles by index into positions (3 floats each) with optional
    // colour pairs and rotations (three rows of four floats); a particle
    // whose index is not below nPositions is skipped.
    void SetParticleInstances(uint32_t n, const float *pPositions, uint32_t nPositions, const uint32_t *pIndices,
                              uint32_t nIndexStride, const Color3D *pColors, const float *pRotations);

    // Instancing face: extra entries under m_lock, and the list.
    void AddInstanceEntries(const K4DFloatMatrix *pMatrices, const Color3D *pColors, uint32_t n);
    InstanceList *GetInstancingSerializer() { return &m_instances; }

    // The rebuild (k3d_mesh_editor_rebuild.cpp).
    void RebuildMesh(K3DScene *pScene);
    // Runs the enabled controllers from the last baked one on.  The working
    // model starts as the item's own; the first change makes the private
    // copy (pPrivate, owned by the caller) the working model.  True when a
    // controller ran.
    bool ApplyMeshControllers(K3DScene *pScene, K3DMeshEditor *&pWorking, K3DMeshEditor *&pPrivate);
    // One generator over the four scratch buffers (one per material slot,
    // cleared first): each buffer it filled becomes a new patch of the
    // model with the buffer's slot as its material.
    void RunMeshGenerator(K3DScene *pScene, K3DMeshBufferItemController &generator, K3DMeshEditor &model,
                          K3DRenderBuffer *const *ppBuffers);
    // The bone layers' deformation of the model; false when nothing moved.
    bool ApplyBoneDeformation(K3DMeshEditor &model);
    void BuildRenderBuffers(K3DMeshEditor &model);
    void BuildCollisionMeshes(K3DMeshEditor &model);
    bool IsBoneLayerBound();

    // The bone layers and the baking of the instances
    // (k3d_mesh_editor_serializer_bones.cpp).  A bone layer is a weight
    // layer with flag 0x1, named after a bone space, holding the bone's
    // transform in item space.
    struct BoneSegment
    {
        K3DFloatVector head;
        K3DFloatVector direction;
        float length;
        KSystem::KString name;
        int32_t layer;
    };
    // Removes every bone layer.
    void ClearBoneLayers();
    // Each bone layer naming a space of the composition takes the bone's
    // current transform in item space.
    void StoreBoneMatrices(K3DSceneComposer::Composition *pComposition);
    // The named bone spaces from the root down, depth-first (a bone
    // without a name is skipped with its children).
    void CollectBoneSegments(K3DSceneComposer::Composition *pComposition, K3DSceneSpace *pRoot,
                             KSystem::KObjectArray<BoneSegment> &segments);
    // Weights by the distance to the nearest bones; a layer for every bone
    // some point is close to.  Nothing when the root yields no segment.
    void CreateBoneLayers(K3DSceneComposer::Composition *pComposition, K3DSceneSpace *pRoot);
    // Instances 1 ... n - 1 become copies of the patches, instance 0 moves
    // the patches themselves; one identity instance is left.
    void BakeInstancesToMesh();
    static void TransformPatchByInstance(K3DMeshEditor::Patch &patch, const K4DFloatMatrix &matrix,
                                         const Color3D &color);

    // Loading one mesh of a model buffer (k3d_model_to_composition.cpp).
    // Whether the mesh's vertex run, attribute arrays and indices lie inside
    // the model's arrays.
    static bool IsMeshInsideModel(K3DModelBuffer &model, const K3DModelBuffer::MeshRecord &mesh);
    // One patch from the mesh (checked first: false, nothing added, when it
    // does not lie inside the model) with its extended attributes as the
    // layers "ex_attr%d".
    bool LoadMeshPatch(K3DModelBuffer &model, const wchar_t *pwszName, const K3DModelBuffer::MeshRecord &mesh);
    // A bone layer for every bound bone that has an item; true when one was
    // added.
    bool LoadMeshBoneWeights(K3DModelBuffer &model, const K3DModelBuffer::MeshRecord &mesh,
                             const std::map<std::wstring, std::wstring> &dictionary);
    // A morph controller for every morph target the model holds.
    void LoadMeshMorphs(K3DModelBuffer &model, const K3DModelBuffer::MeshRecord &mesh);

    // Materials and the bone space, resolved from their names.
    void ResolveMaterials();
    void ResolveBoneSpace();

    // Plain accessors.
    K3DMeshEditorObject &GetEditorObject() { return m_editor; }
    bool IsBoneEnabled() const { return m_enableBone != 0; }
    void EnableBone() { m_enableBone = 1; }
    void SetMaterialName0(const wchar_t *pwszName);
    K3DVertexBuffer &GetVertexBuffer(uint32_t slot) { return m_vertexBuffers[slot]; }
    K3DCollision &GetCollisionMesh(uint32_t slot) { return m_collisions[slot]; }
    uint32_t GetMeshCount(uint32_t slot) const { return m_meshCounts[slot]; }
    uint32_t GetCollisionMeshCount(uint32_t slot) const { return m_collisionMeshCounts[slot]; }
    bool IsCollisionDirty() const { return m_collisionDirty != 0; }
    bool IsFrozenBuilt() const { return m_frozenBuilt != 0; }
    bool WereControllersApplied() const { return m_controllersApplied != 0; }
    K3DSceneSpace *GetBoneSpace() const { return m_boneSpace.Get(); }
    // The render buffer behind a vertex buffer (null when there is none).
    static K3DRenderBuffer *RenderBufferOf(K3DVertexBuffer &buffer);

private:
    // Holds m_lock for one scope.
    struct InstanceLock
    {
        explicit InstanceLock(KSystem::KCriticalSection &cs) : m_cs(cs) { m_cs.Lock(); }
        ~InstanceLock() { m_cs.Unlock(); }
        InstanceLock(const InstanceLock &) = delete;
        InstanceLock &operator=(const InstanceLock &) = delete;
        KSystem::KCriticalSection &m_cs;
    };

    // Both change flags of the model.
    void MarkForRebuild() { m_editor.SetModified(); }
    void SetDivision(uint32_t &nStored, int32_t n);
    void SetColDivision(int32_t &nStored, int32_t n);
    const wchar_t *GetPrimitiveTypeName() const;
    void SetPrimitiveType(const wchar_t *pwszText);
    // The block of parameter 19 or 46 asked in one of its three ways.
    uint32_t AnswerModelBlock(void *pBuffer, uint32_t nSize);
    uint32_t AnswerInstanceBlock(void *pBuffer, uint32_t nSize);
    K3DMaterial *LookUpMaterial(K3DSceneComposer *pComposer, const wchar_t *pwszName);
    // Registers every collision mesh for one instance.
    void RegisterInstance(K3DCollision *pCollision, const K4DFloatMatrix &matrix, uint32_t nIndex);
    void AddParticleInstances(uint32_t n);
    // Makes the private copy of the item's model the working model while the
    // working model is still the item's own; false when memory ran out.
    bool MakePrivate(K3DMeshEditor *&pWorking, K3DMeshEditor *&pPrivate);

    K3DMeshEditorObject m_editor;
    InstanceList m_instances;
    K3DMaterial *m_materials[slotCount];
    KSystem::KString m_materialNames[slotCount];
    K3DVertexBuffer m_vertexBuffers[slotCount];
    uint32_t m_meshCounts[slotCount];
    uint8_t m_enableCollider;
    uint8_t m_enableColliderAll;
    uint8_t m_collisionDirty;
    int32_t m_colliderClasses;
    int32_t m_collisionAlpha;
    int32_t m_colDivHorz;
    int32_t m_colDivVert;
    K3DCollision m_collisions[slotCount];
    uint32_t m_collisionMeshCounts[slotCount];
    uint8_t m_divAhead;
    uint8_t m_freezeMesh;
    uint8_t m_frozenBuilt;
    uint8_t m_controllersApplied;
    uint8_t m_enableBone;
    KSystem::KString m_boneRef;
    KSystem::KSmartReference<K3DSceneSpace> m_boneSpace;
    KSystem::KArray<K4DFloatMatrix> m_particleMatrices;
    KSystem::KArray<Color3D> m_particleColors;
    KSystem::KString m_strTextAnswer;
    KSystem::KCriticalSection m_lock;
};

} // namespace KovaraGL
