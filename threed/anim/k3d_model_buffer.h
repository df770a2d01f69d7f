// K3DModelBuffer: a loaded 3D model.  A vertex buffer whose meshes are also
// kept as editable records over two shared pools (positions and normals),
// from which the render vertex buffer can be rebuilt at any time, with the
// model's texture, material and pose libraries, its skeleton (bone spaces
// under an embedded bone root), morph meshes, mesh groups, mesh divisions,
// markers, cloth entries and two free-form XML documents.
//
// An instance (CreateInstanceOf) draws another model's render data and
// finds that model's groups, divisions, markers and cloth entries, while
// its bones, records and pools are its own.  It holds its base through a
// synchronised reference: when the base dies first, the instance answers
// every lookup from its own tables.
//
// Every Add and Update checks its indices against the vertex count and the
// pool runs it names against the pools before anything is recorded, so a
// record's indices always address its own run; a call that fails the check
// answers 1 and reaches neither the record nor the render vertex buffer.
//
// The model is the skeletal model its bones and the poses applied to it
// read and write: bones by name and order, the root space, mesh groups and
// divisions, the meshes' vertex runs and morph-target names, and the
// variant face (mesh records answer the runs, the render vertex buffer the
// face).
//
// The model's own operations do not lock; callers that share a model
// between threads bracket their work with Lock and Unlock.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_heap_record.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/anim/k3d_skeletal_model_interface.h"
#include "threed/model/k3d_bone_phys_material.h"
#include "threed/model/k3d_material_library.h"
#include "threed/model/k3d_texture_library.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/model/k3d_vertex_set.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KSystem {
class KChunkFile;
class KFileInterface;
}

namespace KovaraGL {

class K3DBakeProgressInterface;
class K3DCollider;
class K3DCollision;
struct K3DCollisionHitInfo;
class K3DModelLoaderInterface;
class K3DModelPose;
class K3DRenderDevice;
class K3DSceneItem;
class KGLImage;
class KGLImageObject;
struct KGLImageRect;
struct KGLSize;

class NSL_EXPORT K3DModelBuffer : public K3DVertexBuffer, public K3DSkeletalModelInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DModelBuffer)

public:
    // Add and Update flag: orient every triangle along its vertex normals.
    enum : uint32_t
    {
        flagFixWinding = 0x800,
    };

    // A bone that deforms a mesh, with its two mesh matrices (row-major).
    struct BoneBinding
    {
        K3DModelBoneSpace *pBone;
        float inverse[16];
        float relative[16];
    };

    // The source form of one mesh.  Indices are relative to the first
    // vertex; uv and colour maps hold one entry per vertex.
    class NSL_EXPORT MeshRecord : public KSystem::KDefaultHeapRecord
    {
    public:
        MeshRecord() {}
        // A deep copy of every field and array except the bone bindings,
        // which start empty.
        MeshRecord(const MeshRecord &record);
        MeshRecord &operator=(const MeshRecord &) = delete;

        // The target index of a morph-target name, -1 when absent.
        int FindMorphTarget(const wchar_t *pwszName) const;
        // The index of the bone's binding, -1 when absent.
        int FindBoneBinding(const K3DModelBoneSpace *pBone) const;
        // Indices the record keeps: vertices per primitive x primitives.
        uint64_t GetIndexCount() const;

        K3DMaterial *m_pMaterial = nullptr;
        int32_t m_typePrimitive = 4;
        uint32_t m_nPrimitives = 0;
        uint32_t m_nSubTriangles[4] = {0, 0, 0, 0};
        int32_t m_nDensitySelector = -1;
        float m_fpDensity = 4.0f;
        uint32_t m_nVertices = 0;
        uint32_t m_nExtendWidth = 0;
        int32_t m_iFirstVertex = -1;
        int32_t m_iFirstNormal = -1;
        KSystem::KArray<K2DFloatVector> m_uvMap;
        KSystem::KArray<Color3D> m_colorMap;
        KSystem::KArray<uint32_t> m_indices;
        KSystem::KArray<uint32_t> m_subIndices[4];
        KSystem::KArray<uint32_t> m_extendAttributes;
        KSystem::KArray<BoneBinding> m_bindings;
        KSystem::KObjectArray<KSystem::KString> m_morphTargetNames;
        KSystem::KArray<uint32_t> m_appliedTargets;
        KSystem::KArray<float> m_appliedWeights;
    };

    // A morph target: per-vertex arrays; weights shorter than the vertex
    // count are not used.
    class NSL_EXPORT MorphMesh : public KSystem::KDefaultHeapRecord
    {
    public:
        MorphMesh() {}
        MorphMesh(const MorphMesh &) = default;
        MorphMesh &operator=(const MorphMesh &) = delete;
        virtual ~MorphMesh() {}

        uint32_t m_nVertices = 0;
        KSystem::KArray<K3DFloatVector4> m_vertices;
        KSystem::KArray<K3DFloatVector4> m_normals;
        KSystem::KArray<K2DFloatVector> m_uvMap;
        KSystem::KArray<Color3D> m_colorMap;
        KSystem::KArray<float> m_weights;
    };

    // A point, collision shape or effector position, optionally moving
    // with a bone.
    class NSL_EXPORT Marker
    {
    public:
        Marker() {}
        Marker(const Marker &) = default;
        Marker &operator=(const Marker &) = delete;
        virtual ~Marker() {}

        enum : int32_t
        {
            kindPosition = 0,
            kindBoneCollider = 1,
            kindCollision = 2,
            kindCollider = 3,
            kindEffector = 4,
        };
        enum : int32_t
        {
            shapeSphere = 0,
            shapeCube = 1,
            shapeTube = 2,
        };

        // Keeps a copy of the element, takes the kind from its tag and the
        // shape from "shape" when they name one, and every other field from
        // its attribute (the current value when absent).
        void ReadMarkerXML(const KSystem::KXMLDocument &element);
        // Writes the fields into the kept element, so that attributes and
        // children the marker does not know survive a read and a write.
        void WriteMarkerXML();

        int32_t m_nKind = 0;
        int32_t m_nShape = 0;
        int32_t m_iCollider = -1;
        float m_q[4] = {1, 0, 0, 0};
        float m_position[3] = {0, 0, 0};
        float m_direction[3] = {0, 0, 1};
        float m_scale[3] = {1, 1, 1};
        float m_fpRadius = 1;
        float m_fpLength = 1;
        KSystem::KString m_strRefBone;
        KSystem::KXMLDocument m_element;
    };

    // Parameters of the bone-cloth simulation.
    class NSL_EXPORT ClothInfo
    {
    public:
        ClothInfo() {}
        ClothInfo(const ClothInfo &) = default;
        ClothInfo &operator=(const ClothInfo &) = delete;
        virtual ~ClothInfo() {}

        enum : int32_t
        {
            controlBone = 0,
        };

        // "control_type", the "material" child's ten reals and the
        // "bone_gen_param" child's values; what is absent keeps its value.
        void ReadClothInfoXML(KSystem::KXMLDocument &element);
        // Sets the attribute (removed for a control type without a name)
        // and the two children (added when missing).
        void WriteClothInfoXML(KSystem::KXMLDocument &element);

        int32_t m_nControlType = 0;
        K3DPhysFrameParameters m_material = {0.9f, 0.1f, 0.3f, 0.5f, 1.2f, 0.5f, 0.5f, 0.9f, 0.001f, 60.0f};
        KSystem::KString m_strBonePhysMaterial;
        int32_t m_nWeftsPerThread = 2;
        int32_t m_nMeshMaxDivision = 2;
        float m_fpWeftReach = 10;
        float m_fpMeshUnit = 5;
    };

    // The bone physics parameter set stored under a name.
    typedef K3DBonePhysMaterial PhysMaterial;

    K3DModelBuffer();
    // Copies records (without bone bindings), pools, libraries, groups,
    // morph meshes, the palette and the bones (detached, owned by the copy);
    // no divisions, markers or cloth entries.
    K3DModelBuffer(const K3DModelBuffer &model);
    K3DModelBuffer &operator=(const K3DModelBuffer &) = delete;
    ~K3DModelBuffer() override;

    // The vertex-buffer operations the model keeps records of.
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
    int32_t Flush() override;
    // One block of (indices + 12 x vertices) words, at most 1 GiB; 1 with
    // every pointer null when it is larger or cannot be had.
    int32_t AllocatePrimitiveBuffer(PrimitiveBuffer &buffer, int32_t typePrimitive, uint32_t nIndices,
                                    uint32_t nVertices) override;
    // AddIndexedPrimitiveList from the block, which is then freed; 1 for a
    // buffer without block.
    int32_t AddPrimitiveBuffer(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive, PrimitiveBuffer &buffer,
                               uint32_t nIndices, uint32_t nVertices) override;
    int32_t FreePrimitiveBuffer(PrimitiveBuffer &buffer) override;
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
    int32_t RenderBufferTo(K3DRenderBufferInterface *pTarget, uint32_t nFlagsLow, uint32_t nFlagsHigh,
                           int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                           const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors) override;
    bool IsBufferIntoView(K3DRenderContextInterface *pContext, float fpScale, float fpMargin) override;
    void ClearBuffer() override;
    int32_t SetMorphingApplication(uint32_t iMesh, const uint32_t *pTargets, const float *pWeights,
                                   uint32_t nCount) override;
    // The variant face as the vertex buffer forwards it.
    int32_t GetMorphingApplication(uint32_t iMesh, uint32_t *pTarget, float *pWeight, uint32_t iEntry) override;
    int32_t EnableToRenderMesh(int32_t iFirstMesh, int32_t iEndMesh, bool flagEnable) override;
    int32_t SetMaterialToRenderMesh(uint32_t iMesh, K3DMaterial *pMaterial) override;
    // The number of mesh records, so the index the next Add gives its mesh
    // (the render vertex buffer holds the same meshes).
    uint32_t GetMeshCount() override;

    // The model's own operations (k3d_model_buffer_files.cpp).  Files are
    // read and written by the model loaders and savers of the format table
    // (the standard binary loader for an unknown type, the standard binary
    // saver for any type but the XML one); without a loader or saver these
    // answer 1.  LoadModel clears the model, prepares the bone root and sets
    // the buffer unit size first; LoadFile by extension calls the loader on
    // the model as it is (so it appends).  Both re-link the bone names and
    // restart the bone simulation afterwards.
    virtual int LoadFile(const wchar_t *pwszPath, const wchar_t *pwszMimeType);
    virtual int LoadModel(KSystem::KFileInterface *pFile, const wchar_t *pwszMimeType);
    virtual int SaveFile(const wchar_t *pwszPath, const wchar_t *pwszMimeType, const wchar_t *pwszImageMimeType);
    virtual int SaveModel(KSystem::KFileInterface *pFile, const wchar_t *pwszMimeType,
                          const wchar_t *pwszImageMimeType);
    // Sets the entry count (new entries zero); 0, or 1 without memory.
    virtual int ResizeVertexPool(uint32_t nCount);
    // Raises the current count to the end of the run when the run starts
    // inside the pool and at or below the current count.
    virtual void MarkVerticesCurrent(uint32_t iFirst, uint32_t nCount);
    virtual int ResizeNormalPool(uint32_t nCount);
    virtual void MarkNormalsCurrent(uint32_t iFirst, uint32_t nCount);
    // ResizeVertexPool and ResizeNormalPool without the zero fill: new
    // entries keep whatever the pool's buffer holds.  Only for callers that
    // write every new entry before anything reads it (an importer reading a
    // file's arrays straight into the pools).
    int ResizeVertexPoolUnfilled(uint32_t nCount);
    int ResizeNormalPoolUnfilled(uint32_t nCount);

    // Instancing.
    int CreateInstanceOf(K3DModelBuffer *pSource);
    // The base's UpdateVertexVariant of this instance's variant over all
    // meshes; 1 for a model that is no instance or draws no variant buffer.
    int32_t UpdateInstanceVariant();
    // The model this one is an instance of (null when none, or gone).
    K3DModelBuffer *GetBaseModel() override;
    // The source model, whose libraries, groups, divisions and poses the
    // model files read and write: the base for an instance, else the model.
    K3DModelBuffer &GetSourceModel() { return TableOwner(); }

    // Pools.
    uint32_t GetVertexCount() const { return m_vertexPool.GetLength(); }
    uint32_t GetNormalCount() const { return m_normalPool.GetLength(); }
    uint32_t GetCurrentVertexCount() const { return m_nCurrentVertices; }
    uint32_t GetCurrentNormalCount() const { return m_nCurrentNormals; }
    K3DFloatVector4 *GetVertexAt(uint32_t index);
    K3DFloatVector4 *GetNormalAt(uint32_t index);
    int IndexOfVertex(const K3DFloatVector4 *pVertex) const;
    int IndexOfNormal(const K3DFloatVector4 *pNormal) const;

    // Mesh records and utilities.
    uint32_t GetMeshRecordCount() const { return m_records.GetLength(); }
    MeshRecord *GetMeshRecordAt(uint32_t index) const { return m_records.GetAt(index); }
    bool GetMeshBoundingBox(K3DFloatVector &vMin, K3DFloatVector &vMax, const MeshRecord &record) const;
    bool GetMeshBoundingBox(K3DFloatVector &vMin, K3DFloatVector &vMax, uint32_t iMesh) const;
    void RebuildRenderBuffer();
    void ApplyMorphMeshes();
    // True when a triangle of the record changed.
    bool FixTriangleWinding(MeshRecord &record);
    // The number of meshes that changed.
    uint32_t FixAllTriangleWinding();
    void FlipMeshFaces(uint32_t iMesh, bool fNegateNormals);
    uint32_t SmoothNormals(uint32_t iFirstMesh, uint32_t nMeshes, float fpDistance, float fpCosine, bool fLimitToRun,
                           bool fMatchUV);
    // 0, or 1 when the marks cannot be had (nothing changed).
    int CompactVertexPool();
    // Map entries of -1 drop a vertex; the bones' weights move with their
    // vertices. 1 for a map that does not fit the pools (nothing changed).
    int RemapVertexPool(const int32_t *pMap, uint32_t nOldCount, uint32_t nNewCount);
    bool IsMaterialUsed(const K3DMaterial *pMaterial) const;
    bool IsMorphTargetUsed(const wchar_t *pwszName) const;
    bool IsTextureUsed(const KGLImageObject *pImage);
    // A record's vertex count with its first position and first normal (a
    // record without positions answers an empty run, one without normals
    // its first position twice); false without record.
    bool GetMeshVertexRun(uint32_t iMesh, uint32_t &nVertices, uint32_t &nFirstVertex, uint32_t &nFirstNormal) override;
    const KSystem::KObjectArray<KSystem::KString> *GetMeshMorphNames(uint32_t iMesh) override;

    // Named tables.  Mesh groups, divisions, markers and cloth entries are
    // looked up in the base's tables when the model is an instance.
    K3DMeshGroupRecord *FindMeshGroup(const wchar_t *pwszId);
    // Inserts without looking for an entry of the id (an id stored twice
    // has two entries); the entry's index, -1 without memory.
    int InsertMeshGroup(const wchar_t *pwszId, const K3DMeshGroupRecord &group);
    // Empties the mesh-group table (the base's for an instance).
    void RemoveAllMeshGroups();
    // The model's own mesh groups, in name order and by name.
    uint32_t GetMeshGroupCount() override { return m_meshGroups.GetLength(); }
    const wchar_t *GetMeshGroupName(uint32_t index) override;
    const K3DMeshGroupRecord *GetMeshGroupAt(uint32_t index) override;
    const K3DMeshGroupRecord *GetMeshGroup(const wchar_t *pwszName) override;
    // The first group of exactly that one mesh: the id, or null.
    const wchar_t *FindSingleMeshGroup(uint32_t iMesh);
    const wchar_t *FindOwnSingleMeshGroup(uint32_t iMesh) const;
    // 1 when the new id exists or the old one does not; else 0, with every
    // pose's per-mesh entries of the old id moved to the new one.
    int RenameMeshGroup(const wchar_t *pwszOldId, const wchar_t *pwszNewId);

    MorphMesh *FindMorphMesh(const wchar_t *pwszName);
    // Inserts without replacing (the model owns the mesh); the mesh, or
    // null (and the mesh deleted) without memory.
    MorphMesh *SetMorphMesh(const wchar_t *pwszName, MorphMesh *pMesh);
    uint32_t GetMorphMeshCount() const { return m_morphMeshes.GetLength(); }
    // The model's own morph meshes in name order; null past the end.
    const wchar_t *GetMorphMeshName(uint32_t index) const;
    MorphMesh *GetMorphMeshAt(uint32_t index) const;

    K3DMeshDivision *FindMeshDivision(const wchar_t *pwszId);
    // Replaces the division of the id (the model owns it); its index, -1
    // without memory (the division deleted).
    int SetMeshDivision(const wchar_t *pwszId, K3DMeshDivision *pDivision);
    uint32_t GetMeshDivisionCount() const { return m_meshDivisions.GetLength(); }
    // Inserts without replacing (into the base's table for an instance); the
    // index, -1 without memory (the division deleted).
    int InsertMeshDivision(const wchar_t *pwszId, K3DMeshDivision *pDivision);
    // The model's own divisions in name order; null past the end.
    const wchar_t *GetMeshDivisionName(uint32_t index) const;
    K3DMeshDivision *GetMeshDivisionAt(uint32_t index) const;
    // The model's own division of the id, null when absent.
    const K3DMeshDivision *GetMeshDivision(const wchar_t *pwszName) override;

    uint32_t GetMarkerCount();
    const wchar_t *GetMarkerEntryAt(uint32_t index);
    Marker *GetMarkerAt(uint32_t index);
    Marker *FindMarker(const wchar_t *pwszId);
    // The replacing store of the marker readers (into the base's table for
    // an instance); the index, -1 without memory (the marker deleted).
    int SetMarker(const wchar_t *pwszId, Marker *pMarker);
    // Markers and cloth entries as XML (k3d_model_buffer_markers.cpp), in
    // the base's tables for an instance.  Every child with an "id" (of
    // "cloth_info" children only, for cloth entries) replaces the entry of
    // its id; 0.
    int ReadMarkersXML(KSystem::KXMLDocument &element);
    // The element becomes "markers" with one child a marker, in id order.
    int WriteMarkersXML(KSystem::KXMLDocument &element);
    int ReadClothEntriesXML(KSystem::KXMLDocument &element);
    // The element becomes "cloth_entries" with one "cloth_info" an entry.
    int WriteClothEntriesXML(KSystem::KXMLDocument &element);
    // Adds the marker's shape to the builder under its reference bone's
    // global transform, in the class of bit (c + collider index) mod 32 for
    // collider indices 0-15 (bits the class word has no room for leave the
    // class); the class is restored and its earlier value returned.
    uint32_t AddMarkerShape(K3DCollision &builder, const Marker &marker, int32_t nClassBase);
    // AddMarkerShape for every marker of the kind (any for -1) whose id
    // begins with the prefix (any for null or empty); the number added, and
    // the OR of the classes returned through pnClassBits when given.
    uint32_t AddMarkerShapes(K3DCollision &builder, int32_t nKind, const wchar_t *pwszPrefix, int32_t nClassBase,
                             uint32_t *pnClassBits);
    // The marker's sphere under the matrix and position: its centre, and
    // the cube root of the determinant of its whole linear map times its
    // radius.
    void GetMarkerSphere(const Marker &marker, const K3DMatrix &matrix, const K3DVector &vPosition, K3DVector &vCentre,
                         float &fpRadius);
    // The sphere handed to the collider's sphere test with the record.
    bool GetMarkerSphere(const Marker &marker, const K3DMatrix &matrix, const K3DVector &vPosition, K3DCollider &query,
                         K3DCollisionHitInfo &hit);
    // The reference bone's global transform, the identity without one.
    void GetMarkerBoneTransform(K3DMatrix &matrix, K3DVector &vPosition, const Marker &marker);

    uint32_t GetClothEntryCount();
    const wchar_t *GetClothEntryAt(uint32_t index);
    ClothInfo *GetClothInfoAt(uint32_t index);
    ClothInfo *FindClothEntry(const wchar_t *pwszId);
    int SetClothEntry(const wchar_t *pwszId, ClothInfo *pInfo);

    // The bones alone (k3d_std_model_bones.cpp), for tools that exchange
    // only the skeleton: the chunk file is inside a bone section of the
    // standard binary model file.  Reading replaces the bone tree and
    // table; the reader's or writer's result.
    int ReadBoneChunk(KSystem::KChunkFile *pChunks);
    int WriteBoneChunk(KSystem::KChunkFile *pChunks);
    // The same through the XML model file's bone reader and writer
    // (k3d_std_xml_model_loader.cpp, k3d_std_xml_model_saver.cpp): a
    // "bones" element read into a new tree; the properties of the bones
    // there and the palette re-read (the bones stay); the element made a
    // "bone" element holding every bone, or the physics bones only.
    int ReadBonesXML(KSystem::KXMLDocument &element);
    int ReadBonePhysMaterialsXML(KSystem::KXMLDocument &element);
    int WriteBonesXML(KSystem::KXMLDocument &element, bool bPhysicsOnly);
    // Bones: inserted without replacing (the model owns the bone).
    int SetBone(const wchar_t *pwszName, K3DModelBoneSpace *pBone);
    K3DModelBoneSpace *FindBone(const wchar_t *pwszName);
    K3DModelBoneSpace *GetBone(const wchar_t *pwszName) override { return FindBone(pwszName); }
    uint32_t GetBoneCount() override { return m_bones.GetLength(); }
    const wchar_t *GetBoneName(uint32_t index) override;
    K3DModelBoneSpace *GetBoneAt(uint32_t index) override;
    // The index of the bone's entry, -1 when absent.
    int FindBoneEntry(const K3DModelBoneSpace *pBone) const;
    bool HasBones() const { return m_boneRoot.GetSpaceCount() != 0; }

    // The physics-material palette.
    uint32_t GetPhysMaterialCount() const { return m_physMaterials.GetLength(); }
    PhysMaterial *FindPhysMaterial(const wchar_t *pwszName) { return m_physMaterials.Find(pwszName); }
    const wchar_t *GetPhysMaterialName(uint32_t index) const
    {
        return index < m_physMaterials.GetLength() ? m_physMaterials.GetAt(index)->m_key.GetBuffer() : nullptr;
    }
    PhysMaterial *GetPhysMaterialAt(uint32_t index)
    {
        return index < m_physMaterials.GetLength() ? &m_physMaterials.GetAt(index)->m_value : nullptr;
    }
    // A copy stored under the name, replacing an entry of that name; the
    // index, -1 without memory.
    int StorePhysMaterial(const wchar_t *pwszName, const PhysMaterial &record)
    {
        return m_physMaterials.SetAs(pwszName, record);
    }

    void AttachOwnerItem(K3DSceneItem *pItem);
    K3DSceneItem *GetOwnerItem() override;
    KSystem::KSyncReference &OwnerReference() { return m_refOwnerItem; }

    // The base's texture, material and pose libraries for an instance, else
    // the own.
    K3DTextureLibrary &GetTextureLibrary() { return TableOwner().m_textures; }
    K3DMaterialLibrary *GetMaterialLibrary() override;
    K3DModelPoseLibrary &GetPoseLibrary() { return TableOwner().m_poses; }
    K3DModelBoneSpace *GetRootSpace() override { return &m_rootSpace; }
    K3DModelBoneSpace &GetBoneRoot() { return m_boneRoot; }
    KSystem::KXMLDocument &GetMetaInformation() { return m_metaInfo; }
    // The "import" and "edit_log" parts of the meta information.
    struct MetaInfo
    {
        enum : uint32_t
        {
            flagImport = 0x01,
            flagEditLog = 0x02,
        };
        uint32_t dwFlags;
        float fpScaleX;
        float fpScaleY;
        float fpScaleZ;
        // Points into the meta information document (GetMetaInfo) or at
        // the caller's text (SetMetaInfo); may be null.
        const wchar_t *pwszSourceFile;
        // The "edit_log" element, not owned; may be null.
        KSystem::KXMLDocument *pEditLog;
    };
    // Fills the record from the "meta_info" element (defaults first: no
    // flags, scales 1, no source file or edit log); 1 when the model has
    // no meta information.
    int GetMetaInfo(MetaInfo &info);
    // Writes the parts whose flag bit is set into the "meta_info" element,
    // made when missing; parts whose bit is clear stay as they are.
    void SetMetaInfo(const MetaInfo &info);
    KSystem::KXMLDocument &GetSceneInformation() { return m_sceneInfo; }

    bool IsBonesModified() override { return m_bBonesModified != 0; }
    void SetBonesModified(bool bModified) override { m_bBonesModified = bModified ? 1 : 0; }
    bool HasPhysicsBones() const { return m_bPhysicsBones != 0; }

    // Skinning (k3d_model_buffer_bones.cpp).
    // Binds every bone to the meshes its weights cover, sends each bound
    // mesh's weights to the render vertex buffer, then the bone matrices.
    void RebuildSkinning();
    // Down the subtree of the bone: a binding for each mesh-matrix entry
    // whose mesh run lies inside the bone's weight range; sets the
    // physics-bones flag for a physics bone.
    void CollectBoneBindings(K3DModelBoneSpace &bone);
    // Sends the bound bones' weights over the mesh's vertices: as they are
    // for at most 16 bones without multi-variant drawing, else as
    // per-vertex joint and weight slots.  0, or 1 when the mesh has no
    // vertices or the arrays cannot be had (the mesh is left unskinned).
    int SetMeshBoneWeights(uint32_t iMesh, const MeshRecord &record);
    // Sends every bound mesh its bone matrices, (relative x global) x
    // inverse divided by its last element; clears the bones-modified flag.
    virtual void UpdateBoneMatrices();
    // Each bone of the table takes its key as its name.
    void SyncBoneNames();
    // The box over the joints and tips of every bone (zero without bones).
    void GetSkeletonBounds(K3DVector &vMin, K3DVector &vMax);
    // Physics-bones flag := whether the bone root or a bone below it has
    // the physics flag.
    void UpdatePhysicsBonesFlag();
    // Trims every weight map, drops mesh-matrix entries of missing meshes
    // and widens each map over the runs of the meshes it names.
    void NormaliseWeightMapRanges();
    // Gives every group of three or more vertices of a bound mesh lying
    // within the distance of one another their mean weights, normalised;
    // the number of vertices changed (skinning is rebuilt when any did).
    uint32_t UnifyBoneWeights(double fpDistance, uint32_t iFirstMesh, uint32_t nMeshes);
    // Clones the bone spaces under the source parent (a bone of the source
    // model) under the clone parent, parents before children: local
    // transform, handle, flags, inverse-kinematics and physics parameters
    // and physics-material name, but no weights or mesh matrices.  A bone
    // without a name in the source's table is named "bone1", "bone2", ...
    // (the first not taken here).  Each source bone and its clone are
    // appended to the two arrays when given.
    void CloneBoneTree(K3DSceneSpace &cloneParent, K3DModelBuffer &source, K3DSceneSpace &sourceParent,
                       KSystem::KArray<K3DModelBoneSpace *> *pSources, KSystem::KArray<K3DModelBoneSpace *> *pClones);
    // Each bone takes the local matrix and position offset of the bone of
    // its name in the other model (missing names skipped); bones-modified
    // is set.
    void CopyBoneTransformsFrom(K3DModelBuffer &model);
    // The bone parameters kept by name: each bone's spring-bone state, the
    // block after its physics-material name.
    typedef KSystem::KStrSortArray<K3DBoneDynamicsState> BoneParameterTable;
    // Each bone takes the spring-bone state of the bone of its name in the
    // other model, or in the table (missing names skipped).
    void CopyBoneParametersFrom(K3DModelBuffer &model);
    void CopyBoneParametersFrom(BoneParameterTable &table);
    // Stores every bone's state under its name, replacing an entry of that
    // name; 0, or 1 when the table could not take every bone.
    int CopyBoneParametersTo(BoneParameterTable &table);
    // Under the pose's lock: a joint per bone (rotation and zoom of its
    // local matrix, offset, blend weight, physics flag in bit 0 of the
    // flags), per mesh group the applied morph targets with their weights
    // (for a first mesh with morph targets) and the mesh's visibility.
    void CapturePose(K3DModelPose &pose);
    // Frame f of every track already longer than f, for each joint of a
    // bone, morph entry, mesh and material selector; bones directly under
    // the bone root go through the root matrix and position when given.
    // Frame 0 also sets the joints' static values.
    void RecordPoseFrame(K3DModelPose &pose, uint32_t f, const K3DMatrix *pRootMatrix, const K3DVector *pRootPosition);
    // Under the pose's lock, removes every joint that names no bone, or
    // names a physics bone while its physics-blend track has fewer than 2
    // frames and its blend weight is at least 0.9999.
    void PrunePoseJoints(K3DModelPose &pose);
    // Clears the name and link of every bone using the material, then
    // removes the entry; 0, or -1 when there is no entry.
    int RemovePhysMaterial(const wchar_t *pwszName);
    // Copies the parameters into every bone using the material and into
    // the palette entry of the name when there is one (none is added).
    void SetPhysMaterial(const wchar_t *pwszName, const K3DBonePhysMaterial &parameters);

    // Texture atlases (k3d_model_buffer_atlas.cpp).  MergeMaterialsIntoAtlas
    // packs the textures of the listed materials, kind by kind and side by
    // side, into atlas textures of material 0 named prefix + kind name
    // (the kind name alone for a null prefix), moves the coordinates of
    // every mesh of a listed material into the atlas, gives those meshes
    // material 0 and removes the other materials from the library.  1 with
    // nothing changed for an empty list, a null material 0, coordinates
    // beyond +-2^24 or not finite, or an atlas beyond the image size cap; 3
    // with nothing changed when an atlas image cannot be made.
    int MergeMaterialsIntoAtlas(K3DMaterial *const *ppMaterials, uint32_t nCount, const wchar_t *pwszFacePrefix,
                                const wchar_t *pwszBackPrefix);
    // One atlas of the kind for one side (back when fBack): the textures of
    // that kind tiled over each material's placed area, a flat colour cell
    // for a diffusion atlas where a material has none; null when the image
    // cannot be made.  The caller owns the image.
    static KGLImage *BuildAtlasImage(const KGLSize &sizeAtlas, K3DMaterial *const *ppMaterials,
                                     const KGLImageRect *pPlaced, const KGLImageRect *pRegions, int32_t nKind,
                                     bool fBack, uint32_t nCount);

    // Environment maps from an equirectangular panorama
    // (k3d_model_buffer_environment.cpp).  AddSkybox adds a 4b x 2b texture
    // of the six cube faces (face size b, the side faces turned by the yaw
    // offset in degrees), its material and a cube mesh of half-edge fpSize
    // in the group "skybox"; AddOctahedralMap an a x a octahedral map, its
    // material and an octahedron of radius fpSize (32 triangles when
    // subdivided, else 8) in the group "octahedron".  Texture and material
    // are named "skybox" or "octmap", or the library's next free variant
    // of it when the name is taken.  1 with nothing added when the
    // panorama's information cannot be read or it is empty, a face size is
    // below 3, a map size below 2, or the texture would pass the image cap.
    int AddSkybox(double fpSize, double fpYawOffset, int32_t nFaceSize, KGLImageObject *pPanorama);
    int AddOctahedralMap(double fpSize, int32_t nMapSize, KGLImageObject *pPanorama, bool fSubdivide);
    // The textures alone: RenderSkyboxFaces also gives the six face
    // rectangles by face number (x = -1, y = -1, z = -1, x = +1, y = +1,
    // z = +1).  0, or 1 as above.
    static int RenderSkyboxFaces(KGLImageObject *pTarget, KGLImageRect *pFaces, double fpYawOffset, int32_t nFaceSize,
                                 KGLImageObject *pPanorama);
    static int RenderOctahedralMap(KGLImageObject *pTarget, int32_t nMapSize, KGLImageObject *pPanorama);
    // The panorama's bilinear sample in 8-bit fixed point toward the unit
    // direction (longitude 0 along +X growing toward -Z, -Y the top row);
    // the raw pixel value, every byte mixed; 0 for an unreadable panorama.
    static uint32_t SamplePanorama(KGLImageObject *pPanorama, double x, double y, double z);

    // Mesh editing (k3d_model_buffer_edit.cpp).  Each keeps vertices, maps,
    // bone weights, morph targets and group names consistent and, unless
    // said otherwise, ends by rebuilding the render buffer.
    using K3DVertexBuffer::MergeMeshes;
    // MergeMeshes over every mesh of the material in mesh order; 0 when
    // fewer than two use it.
    int MergeMeshesOfMaterial(K3DMaterial *pMaterial);
    // Merges the listed meshes into the first: 0; 1, with nothing changed,
    // when a listed mesh is missing or repeated, uses another material than
    // the first, draws another kind of primitive or shares pool vertices
    // with another mesh, or memory runs out.  A count below 2 does nothing
    // (0).
    int MergeMeshes(const uint32_t *pMeshes, uint32_t nCount);
    // Removes one record and lowers the mesh indices above it in the bone
    // spaces and the mesh groups (a group of that one mesh goes); the pools
    // and the render buffer are left as they are.
    void RemoveMeshRecord(uint32_t iMesh);
    // The mesh with its vertices and the morph meshes only it named; 0, or 1
    // for a missing mesh.
    int DeleteMesh(uint32_t iMesh);
    // Splits the mesh so that no piece needs more than nMaxBones bones
    // (morph-affected vertices stay with the last piece, which keeps the
    // mesh's group name); the new meshes' names are appended to names.  0;
    // 1 for a missing mesh or one that is no indexed triangle list; 3 for a
    // maximum below 2.
    int SplitMeshByBones(KSystem::KObjectArray<KSystem::KString> &names, uint32_t iMesh, uint32_t nMaxBones,
                         uint32_t nMinVertices);
    // Splits the mesh into spatial clusters of about nPerPiece triangles.
    // 0; 1 for a missing mesh or one that is no indexed triangle list, or
    // when memory runs out; 3 for fewer than one triangle a piece.
    int SplitMeshIntoClusters(KSystem::KObjectArray<KSystem::KString> &names, uint32_t iMesh, int32_t nPerPiece);
    // A new mesh (and group of the name) of the set's vertices of the mesh
    // and the triangles among them, with their weights; with the flag the
    // morph targets that move a selected vertex go along, cut to the set.
    // 0; 1 when the mesh is missing, no indexed triangle list, has no run
    // inside the pools or fewer vertices than the set's bits, or memory
    // runs out.
    int ExtractMeshFromVertices(const wchar_t *pwszName, uint32_t iMesh, const K3DVertexSet &set,
                                bool fMoveMorphTargets);
    // Leaves the name when no group has it, else the first of name1 ...
    // name9999 that none has (unchanged when all are taken).
    void MakeUniqueMeshName(KSystem::KString &name);

    // Baking (k3d_model_buffer_bake.cpp; k3d_model_buffer_bake.h defines
    // these types).
    struct ProjectionParameter;
    struct SurfacePoint;
    struct IlluminationParameter;
    class ProjectMeshTextureProc;
    class GlobalIlluminationProc;
    // Projects what the collider holds into the mesh's texture; 0, or 1 on
    // failure or abort.
    int ProjectMeshTexture(const ProjectionParameter &parameter, K3DCollider *pCollider,
                           K3DBakeProgressInterface *pProgress);
    // Appends the point of the mesh at texture coordinate (u, v): 1, or 0
    // when the mesh cannot be looked up or no triangle holds the point.
    int GetSurfacePoint(KSystem::KArray<SurfacePoint> &points, uint32_t iMesh, float u, float v);
    // The point of the triangle with weight a toward its second corner and
    // b toward its third: 0, or 1 for an unknown mesh or triangle.
    int GetSurfacePointOfTriangle(SurfacePoint &point, uint32_t iMesh, uint32_t iTriangle, double a, double b);
    // Bakes occlusion and gathered light into the vertex colours of a mesh
    // of the parameters' vertex buffer; 0, or 1 on failure or abort.
    static int BakeGlobalIllumination(const IlluminationParameter &parameter, K3DCollider *pCollider,
                                      K3DBakeProgressInterface *pProgress);

    // Device resources: every texture image, then the render vertex buffer.
    int PrepareDeviceResources(K3DRenderDevice *pDevice, int64_t msecTimeout);
    int ReleaseDeviceResources(K3DRenderDevice *pDevice);

    // The recursive lock with its owner thread and count.
    void Lock();
    void Unlock();
    uint32_t GetLockOwner() const { return m_nLockOwner; }
    int32_t GetLockCount() const { return m_nLockCount; }

protected:
    // Re-links the bone names and restarts the skeleton's simulation, as
    // every load ends.
    void FinishLoadingBones();
    // Runs the loader (1 for none) on this model, then FinishLoadingBones;
    // the loader is deleted.  The loader's result.
    int RunModelLoader(K3DModelLoaderInterface *pLoader, KSystem::KFileInterface *pFile);
    // Adds the record of an Add operation; 0, or 1 when the arrays do not fit
    // the counts and pools (nothing recorded).
    int AddRecord(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive, uint32_t nPrimitives,
                  uint32_t nVertices, const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                  const K2DFloatVector *pvUVMap, const Color3D *pColor, const uint32_t *pIndices);
    // Whether an Update's arrays fit its counts and pools.
    bool UpdateFits(uint32_t nVertices, const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                    uint64_t nIndices, const uint32_t *pIndices) const;
    // The Update's record work for a matching record; 1 when the record's
    // runs no longer lie inside the pools it would write (nothing changed).
    int UpdateRecord(MeshRecord &record, const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                     const K2DFloatVector *pvUVMap, const Color3D *pColor, const uint32_t *pIndices);
    // The record of a mesh whose counts match, or null.
    MeshRecord *MatchingRecord(uint32_t iMesh, int32_t typePrimitive, uint32_t nPrimitives, uint32_t nVertices);
    // Adds the record's mesh to the render vertex buffer as the original
    // Add operations did.
    void AddRecordToRenderBuffer(uint32_t iMesh, MeshRecord &record);
    // ExtractMeshFromVertices without the rebuild of the render buffer.
    int ExtractMeshRecord(const wchar_t *pwszName, uint32_t iMesh, const K3DVertexSet &set, bool fMoveMorphTargets);
    // A piece of the mesh for a split: a unique name from the given one,
    // appended to names, and the extracted record; 0, or 1 when it cannot
    // be had.
    int EmitMeshPiece(KSystem::KObjectArray<KSystem::KString> &names, const KSystem::KString &name, uint32_t iMesh,
                      const K3DVertexSet &set, bool fMoveMorphTargets);
    // Takes back the pieces of a failed split: the records from nRecords on
    // (with their vertices) and the names from nNames on.
    void DropMeshPieces(KSystem::KObjectArray<KSystem::KString> &names, uint32_t nNames, uint32_t nRecords);
    // A vertex-pool map read through a window: the entries before iFirst
    // keep their places, the entries from iEnd on go, and those between map
    // to pWindow[i - iFirst].  A whole map is the window [0, pool size).
    struct PoolMap
    {
        const int32_t *pWindow;
        uint32_t iFirst, iEnd;
        int32_t operator[](uint64_t i) const { return i < iFirst ? (int32_t)i : i < iEnd ? pWindow[i - iFirst] : -1; }
    };
    // RemapVertexPool for CompactVertexPool when it has seen every main
    // index land on a kept entry of its own run (bCompaction): its map
    // numbers the kept entries in order without gaps, so neither the map
    // nor the indices are checked twice.
    int RemapVertexPool(const PoolMap &map, uint32_t nOldCount, uint32_t nNewCount, bool bCompaction);
    // The pools' and records' half of RemapVertexPool (weights untouched).
    int RemapPoolEntries(const PoolMap &map, uint32_t nOldCount, uint32_t nNewCount, bool bCompaction);
    // Stores the environment's image and its material under the name (or
    // a free variant) and adds the mesh with its group; takes the image.
    int AddEnvironmentMesh(KGLImage *pImage, const wchar_t *pwszTexture, const wchar_t *pwszGroup,
                           uint64_t nExtraShading, uint32_t nTriangles, uint32_t nVertices,
                           const K3DFloatVector4 *pPositions, const K3DFloatVector4 *pNormals,
                           const K2DFloatVector *pUV, const uint32_t *pIndices);
    // Detaches the bone tree and deletes the bones of the bone table.
    void DeleteBones();
    void ClearModelData();

    KSystem::KObjectArray<MeshRecord> m_records;
    KSystem::KArray<K3DFloatVector4> m_vertexPool;
    KSystem::KArray<K3DFloatVector4> m_normalPool;
    uint32_t m_nCurrentVertices = 0;
    uint32_t m_nCurrentNormals = 0;
    K3DTextureLibrary m_textures;
    K3DMaterialLibrary m_materials;
    K3DModelPoseLibrary m_poses;
    KSystem::KStrSortArray<K3DMeshGroupRecord> m_meshGroups;
    KSystem::KStrSortObjectArray<MorphMesh> m_morphMeshes;
    KSystem::KStrSortObjectArray<K3DMeshDivision> m_meshDivisions;
    KSystem::KStrSortObjectArray<Marker> m_markers;
    KSystem::KStrSortObjectArray<ClothInfo> m_clothEntries;
    // The base model: a synchronised reference, so that an instance whose
    // base dies first sees null instead of a dangling pointer.
    KSystem::KSyncReference m_refBase;
    uint8_t m_bBonesModified = 0;
    uint8_t m_bPhysicsBones = 0;
    KSystem::KStrSortArray<PhysMaterial> m_physMaterials;
    K3DModelBoneSpace m_rootSpace;
    K3DModelBoneSpace m_boneRoot;
    KSystem::KStrSortObjectArray<K3DModelBoneSpace> m_bones;
    KSystem::KSyncReference m_refOwnerItem;
    KSystem::KXMLDocument m_metaInfo;
    KSystem::KXMLDocument m_sceneInfo;
    KSystem::KCriticalSection m_lock;
    uint32_t m_nLockOwner = 0;
    int32_t m_nLockCount = 0;

private:
    // The table the lookups use: the base's when there is one.
    K3DModelBuffer &TableOwner();
    // The record of the first mesh of the group, null when either is
    // missing.
    const MeshRecord *FirstMeshOfGroup(const wchar_t *pwszId);
};

} // namespace KovaraGL
