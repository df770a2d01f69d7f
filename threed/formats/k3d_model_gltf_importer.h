// KovaraGL::K3DModelGLTFImporter: the loader of binary glTF 2.0 files and
// of VRM avatars ("glb", "vrm", "modle/gltf+binary"; loader 3 of the format
// table).  The glTF library parses the file into a document; the importer
// walks it once and builds, in this order, the images and textures, the
// materials, one bone per node of the default scene with the meshes, morph
// targets and skin weights hanging on the nodes, the VRM blend shapes and
// spring bones, and one pose per animation, played through at 60 frames a
// second.
//
// glTF space becomes the engine's model space by negating y and z.  Every
// index, offset and count from the document is checked against the list or
// buffer it names before it is used: a reader of an accessor that does not
// fit its view and buffer fails as for a wrong type, a node met again on
// its own path (or too deep) is not visited, an index past a primitive's
// vertices rejects the primitive, and key times that are not finite and
// bounded reject their channel.  External files named by the document are
// opened only from a path, only relative ones without "..", drive, ':' or
// '%', inside the folder of that path; from memory none is.
//
// Problems of the build go to ReportError and ReportWarning, which do
// nothing here (tests override them), as the object's name followed by a
// fixed text beginning with a full-width colon.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/formats/k3d_model_loader_interface.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_key_spline.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_quaternion.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>
#include <string>

namespace tinygltf {
class Model;
class Node;
class Value;
struct Primitive;
} // namespace tinygltf

namespace KovaraGL {

class K3DMaterial;
class K3DModelBoneSpace;
class K3DModelPose;
class KGLImage;
struct K3DBonePhysMaterial;

class NSL_EXPORT K3DModelGLTFImporter : public K3DModelLoaderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DModelGLTFImporter)

public:
    // Per glTF image: the name the texture library holds it under (owned by
    // the library) and the image; both null for a skipped image.
    struct ImageEntry
    {
        const wchar_t *pwszName;
        KGLImage *pImage;
    };
    // Per glTF texture: its source's image entry (an index into m_images,
    // -1 for none) and the image's size (1 x 1 without an image).
    struct TextureEntry
    {
        int32_t iImage;
        int32_t nWidth;
        int32_t nHeight;
    };
    // Per glTF material: the material and the texture-coordinate scale of
    // the meshes using it (its base colour texture's size, else 1 x 1).
    struct MaterialEntry
    {
        K3DMaterial *pMaterial;
        float fpScaleU;
        float fpScaleV;
    };
    // One per visited glTF node.  Matrices are row-major with column
    // vectors (elements 3, 7, 11 the translation, 15 the divisor).
    struct NodeRecord
    {
        double globalMatrix[16] = {};
        double localMatrix[16] = {};
        const tinygltf::Node *node = nullptr;
        K3DModelBoneSpace *bone = nullptr;
        int32_t firstMesh = -1;
        int32_t meshCount = 0;
        KSystem::KObjectArray<KSystem::KString> meshNames;
        K3DVector translation;
        K3DQuaternion rotation = K3DQuaternion(1, 0, 0, 0);
        K3DVector scale = K3DVector(1, 1, 1);
        KSystem::KArray<float> morphWeights;
    };
    // Per engine mesh: the accessors of its 4 weights and 4 joint numbers a
    // vertex (-1 for none), checked when the mesh is made and read from the
    // document where the skin is made, so that they are not copied.
    struct SkinAttributes
    {
        int32_t weights = -1;
        int32_t joints = -1;
    };
    // One channel of an imported animation.  kind 1 translation, 2
    // rotation, 3 scale, 4 morph weights, 0 rejected; interpolation 0
    // linear, 1 step, 2 "CATMULLROMSPLINE", 3 "CUBICSPLINE".
    struct AnimationChannel
    {
        NodeRecord *node = nullptr;
        int32_t kind = 0;
        int32_t interpolation = 0;
        int32_t components = 1;
        KSystem::KArray<double> values;
        KSystem::KArray<double> times;
        double start = 0.0;
        double end = 0.0;
        KSystem::KObjectArray<K3DSpline> splines;
        // Where the last look-up found the first key time not below its
        // time (from key 1 on): the frames ask for later and later times,
        // so the next one is mostly found there or a key further on.
        uint32_t nextKey = 1;
        // The path was recognised (the pose gets its entry) and the channel
        // passed every check (it is sampled).
        bool recognised = false;
        bool accepted = false;
    };
    struct AnimationEntry
    {
        KSystem::KString name;
        KSystem::KObjectArray<AnimationChannel> channels;
    };

    K3DModelGLTFImporter();
    ~K3DModelGLTFImporter() override;

    // "glb" and "vrm"; "modle/gltf+binary"; letters compared case-blind.
    bool IsSupportedExtension(const wchar_t *pwszExtension) override;
    bool IsSupportedMIMEType(const wchar_t *pwszMIMEType) override;
    // Reads the whole file, parses it and builds the model: the first
    // non-zero result (1 for a file shorter than its length or one the
    // library cannot parse), else 0.  The engine's byte buffer and memory
    // window are parsed where their bytes lie, the position moved past
    // them as a read would.
    int LoadModel(K3DModelBuffer &model, KSystem::KFileInterface *pFile) override;
    // A slot kept free; it does nothing and the importer never calls it.
    virtual void ReservedHook(void *pFirst, void *pSecond, void *pThird);
    // Every error and warning of the import; nothing here.
    virtual void ReportError(const wchar_t *pwszMessage);
    virtual void ReportWarning(const wchar_t *pwszMessage);

    // Parsing: 0 when the library accepted the document, else 1 (its error
    // text reported).  From memory no external file is opened; from a path
    // only the safe relative names inside the path's folder.
    int LoadFromMemory(const uint8_t *pBytes, uint32_t nBytes);
    int LoadTextFile(const wchar_t *pwszPath);
    int LoadBinaryFile(const wchar_t *pwszPath);
    // The build into the model; 1 without a parsed document, else 0.
    int BuildModel(K3DModelBuffer &model);

    // Steps of the build.
    int ImportImage(int32_t i);
    int ImportTexture(int32_t i);
    int ImportMaterial(int32_t i);
    int ImportNode(int32_t n, const double parent[16], K3DModelBoneSpace *pParentBone);
    int ImportMesh(int32_t n, const tinygltf::Node &node, const double global[16]);
    int ImportMorphTargets(uint32_t iMesh, const KSystem::KString &meshName, const K3DFloatMatrix &P,
                           const tinygltf::Primitive &primitive, bool bNormals);
    int ImportSkin(NodeRecord &record, int32_t n);
    int FinishBone(K3DModelBoneSpace *pBone);
    int ImportBlendShapes(const tinygltf::Value &vrm);
    int ImportBlendShapeBinds(K3DModelPose &pose, const tinygltf::Value &binds);
    int ImportSecondaryAnimation(const tinygltf::Value &vrm);
    int ImportSpringBoneGroups(const tinygltf::Value &groups);
    int ImportColliderGroups(const tinygltf::Value &groups);
    void ApplySpringBoneGroup(K3DModelBoneSpace *pBone, const K3DBonePhysMaterial &material);
    int ImportVRM();
    int ImportAnimation(int32_t i);

    // The node's transform: its "matrix" of 16 numbers transposed, else
    // T x R x S.
    static void GetNodeMatrix(double matrix[16], const tinygltf::Node &node);
    // 0xAARRGGBB from 4, 3, 1 or 2 numbers (each x 255, clamped, rounded;
    // a non-finite one counts as 0); the initial colour without numbers.
    static uint32_t ColorFromNumbers(const double *pNumbers, uint32_t nNumbers, uint32_t initial);
    static double GetNumberMember(const tinygltf::Value &object, const char *pszName, double fpDefault);
    static int64_t GetIntegerMember(const tinygltf::Value &object, const char *pszName, int64_t nDefault);

    // Accessor readers; false for a type or component kind the reader does
    // not take, and for an accessor whose elements do not lie inside its
    // view and buffer.
    bool ReadVec2(int32_t accessor, KSystem::KArray<K2DFloatVector> &out);
    bool ReadVec3(int32_t accessor, KSystem::KArray<K3DFloatVector4> &out);
    bool ReadVec4(int32_t accessor, KSystem::KArray<float> &out);
    bool ReadJoints(int32_t accessor, KSystem::KArray<uint32_t> &out);
    bool ReadIndices(int32_t accessor, KSystem::KArray<uint32_t> &out);
    bool ReadMatrices(int32_t accessor, KSystem::KArray<float> &out);
    bool ReadReals(int32_t accessor, KSystem::KArray<double> &out);

    // The record of the node whose engine meshes include the name, null
    // when none (pIndex receives its node index).
    NodeRecord *FindNodeOfMesh(const wchar_t *pwszName, int32_t *pIndex = nullptr);

    // The tables, for the tests and tools that look at an import.
    // The parsed document's node n (null past the end), the decoded size of
    // image i (false past the end) and the bytes of buffer i (0 past it).
    const tinygltf::Node *GetDocumentNode(uint32_t n) const;
    bool GetDocumentImage(uint32_t i, int32_t &nWidth, int32_t &nHeight, int32_t &nComponents) const;
    uint64_t GetDocumentBufferSize(uint32_t i) const;
    bool IsLoaded() const { return m_loaded; }
    const KSystem::KArray<ImageEntry> &GetImages() const { return m_images; }
    const KSystem::KArray<TextureEntry> &GetTextures() const { return m_textures; }
    const KSystem::KArray<MaterialEntry> &GetMaterials() const { return m_materials; }
    NodeRecord *GetNodeRecord(uint32_t n) const { return m_nodes.GetAt(n); }
    const KSystem::KArray<int32_t> &GetMeshSources() const { return m_meshSources; }
    SkinAttributes *GetSkinAttributes(uint32_t iMesh) const { return m_skinAttributes.GetAt(iMesh); }
    const KSystem::KObjectArray<AnimationEntry> &GetAnimations() const { return m_animations; }

    double GetFrameRate() const { return m_frameRate; }

    // Where a path-based parse may open external files (the folder of the
    // path, as UTF-8; empty refuses every name).  Used by the library's
    // file callbacks.
    struct FileScope;

protected:
    // The parse shared by the entry points; bBinary selects GLB.
    int Parse(const uint8_t *pBytes, uint32_t nBytes, const char *pszBaseDir, bool bBinary, bool bAllowFiles);
    // name + text to ReportError or ReportWarning.
    void Report(bool bError, const KSystem::KString &name, const wchar_t *pwszText);
    void ReportName(bool bError, const std::string &utf8Name, const wchar_t *pwszText);
    // The first of name, name1 ... name9999 that the test does not find
    // taken (after 9999 taken names the last one tried); a counter keeps
    // the last number taken per base name and table.
    template <class Taken> KSystem::KString UniqueName(int table, const KSystem::KString &base, Taken taken);
    KSystem::KString UniqueBoneName(const KSystem::KString &base);
    KSystem::KString UniqueMeshName(const KSystem::KString &base);
    KSystem::KString UniqueMorphName(const KSystem::KString &base);
    KSystem::KString UniquePoseName(int table, const KSystem::KString &base);
    // One node of the walk: record, matrices, rest state, bone and meshes.
    int VisitNode(int32_t n, const double parent[16], K3DModelBoneSpace *pParentBone);
    // Builds the bone and mesh-name maps once the walk is over.
    void IndexRecords();
    // The model's bone table name of the bone (scanning in order); empty
    // when absent.
    KSystem::KString BoneNameOf(const K3DModelBoneSpace *pBone);
    // The first record whose bone is the bone (the map built after the
    // walk, else a scan).
    NodeRecord *RecordOfBone(const K3DModelBoneSpace *pBone);
    // The parts of a record's joint matrix that its rest state fixes: the
    // inverse local 3x3, the local translation, the parent's rest 3x3 and
    // its inverse (whether it is the identity), and the axis inverse.
    struct JointRest
    {
        K3DMatrix localInverse;
        K3DVector localTranslation;
        K3DMatrix parent;
        K3DMatrix parentInverse;
        bool bParentIdentity = true;
        K3DMatrix axisInverse;
    };
    void GetJointRest(JointRest &rest, const NodeRecord &record) const;
    // The slot of the node's record, made when missing.
    NodeRecord *RecordAt(int32_t n);

    bool m_loaded;
    tinygltf::Model *m_document;
    K3DModelBuffer *m_buffer;
    K3DMatrix m_axis;
    K4DFloatMatrix m_axis4;
    K4DFloatMatrix m_axis4Inverse;
    double m_frameRate;
    KSystem::KArray<ImageEntry> m_images;
    KSystem::KArray<TextureEntry> m_textures;
    KSystem::KArray<MaterialEntry> m_materials;
    KSystem::KObjectArray<NodeRecord> m_nodes;
    KSystem::KArray<NodeRecord *> m_meshNodes;
    KSystem::KArray<int32_t> m_meshSources;
    KSystem::KObjectArray<SkinAttributes> m_skinAttributes;
    KSystem::KObjectArray<AnimationEntry> m_animations;

private:
    // Look-up maps and name counters of the build (k3d_model_gltf_importer.cpp).
    struct BuildIndex;
    BuildIndex *m_pIndex;
};

} // namespace KovaraGL
