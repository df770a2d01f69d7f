// KovaraGL::K3DTreeMeshBuilderController: the "treee_mesh_builder"
// generator (the document's type word is spelt so).  Every generation grows
// a whole tree from the seed: tapering, slightly bending tube segments for
// the trunk and its branches in buffer 0, clusters of plane or pyramid
// leaves at the branch ends in buffer 1 (k3d_tree_leaves.cpp).  The same
// parameters and seed give the same tree, vertex for vertex.
//
// Growth is depth first (a segment, then the stem that continues it, then
// its branches in index order), run on an explicit stack of segment records
// so that a long stem does not nest native calls.  Document values are
// bounded where they count: a tree has at most 99,999 segments, counts are
// formed in 64 bits, a primitive above the caps is not reserved, and one
// generation writes at most k3dMaxPrimitiveVertices vertices per buffer.  A
// segment or leaf that is not written (over the budget, or refused by its
// buffer) still takes its draws, so the rest of the tree stays the same.
#pragma once

#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_vector.h"
#include "threed/procedural/k3d_mesh_controller.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DTreeMeshBuilderController : public K3DMeshBufferItemController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DTreeMeshBuilderController)

public:
    enum : int
    {
        paramRandomSeed = 0,
        paramNoBranchMesh,
        paramRootThickness,
        paramLeafThickness,
        paramSegLength,
        paramLeafWidth,
        paramLeafHeight,
        paramLeafSizeRandom,
        paramLeafBaseColor,
        paramTrunkVScale,
        paramTrunkShrink,
        paramBranchShrink,
        paramRootTrunkLength,
        paramTrunkDivCount,
        paramBranchCount,
        paramBranchRandom,
        paramTrunkAngle,
        paramBranchAngle,
        paramBranchAngleRandom,
        paramLeafShape,
        paramTopLeafShape,
        paramLeafSwell,
        paramTopLeafAngle,
        paramTipLeafCount,
        paramTopLeafCount,
        paramLeafHangAngle,
        paramLeafAngleRandom,
        paramLeafFaceAngle,
        paramCount,
    };
    enum : int32_t
    {
        leafPlane = 0,
        leafPyramid,
        leafBothPyramid,
        leafShapeCount,
    };
    enum : uint32_t
    {
        // m_segmentCount reaching this ends growth: 99,999 segments a tree.
        segmentLimit = 100000,
    };
    static const wchar_t *const s_leafShapeNames[leafShapeCount];

    K3DTreeMeshBuilderController();
    ~K3DTreeMeshBuilderController() override;
    static NSLObject *CreateObject();

    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    void SetParameterBool(int nIndex, bool f) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // Grows the tree into buffers 0 (tubes) and 1 (leaves); 1 with nothing
    // written when the parameters or the buffers do not allow a tree.
    int32_t Generate(K3DScene *pScene, K3DSceneComposer::ItemCommonSerializer *pItem,
                     K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount) override;
    int32_t UpdateMesh(K3DScene *pScene, K3DSceneComposer::ItemCommonSerializer *pItem,
                       K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount) override;

    // The whole growth from one segment: the segment, its stem and its
    // branches, depth first.
    void GrowSegment(const K3DFloatMatrix &parent, const K3DFloatMatrix &frame, const K3DFloatVector &base, float v,
                     float radius, float length, int32_t depth, uint32_t index);
    // A cluster of k + 1 leaves at the point (top leaves: "top_leaf_count"
    // of them) oriented from the frame's column Z.
    void AddLeaves(const K3DFloatMatrix &frame, const K3DFloatVector &point, uint32_t nExtra);

    // The random word a generation starts from: the seed stepped three
    // times, XOR the seed.
    static uint32_t StartState(int32_t nSeed);
    // The word stepped n times at once.
    static uint32_t SkipDraws(uint32_t state, uint64_t n);
    // Frame columns: column i (0 X, 1 Y, 2 Z); columns A and B turned by t
    // (A' = cos t A - sin t B, B' = cos t B + sin t A from the old columns,
    // in double, stored as floats).
    static K3DFloatVector Column(const K3DFloatMatrix &m, int i);
    static void TurnColumns(K3DFloatMatrix &m, int a, int b, double t);

    uint32_t GetRandom() const { return m_random; }
    uint32_t GetSegmentCount() const { return m_segmentCount; }

private:
    struct Work;
    // One segment of a work record: its tube (when it grows) and the frame
    // of its stem; false when it ended in leaves.
    bool StartSegment(Work &work);
    void WriteSegment(const Work &work, uint32_t n);
    void WriteLeaf(int32_t nShape, const K3DFloatMatrix &leaf, const K3DFloatVector &point);
    bool TakeBudget(int nBuffer, uint64_t nVertices);

    int32_t m_randomSeed;
    bool m_noBranchMesh;
    double m_rootThickness;
    double m_leafThickness;
    double m_segLength;
    double m_leafWidth;
    double m_leafHeight;
    double m_leafSizeRandom;
    uint32_t m_leafBaseColor;
    double m_trunkVScale;
    double m_trunkShrink;
    double m_branchShrink;
    int32_t m_rootTrunkLength;
    int32_t m_trunkDivCount;
    int32_t m_branchCount;
    int32_t m_branchRandom;
    double m_trunkAngle;
    double m_branchAngle;
    double m_branchAngleRandom;
    int32_t m_leafShape;
    int32_t m_topLeafShape;
    double m_leafSwell;
    double m_topLeafAngle;
    int32_t m_tipLeafCount;
    int32_t m_topLeafCount;
    double m_leafHangAngle;
    double m_leafAngleRandom;
    double m_leafFaceAngle;

    uint32_t m_random;
    uint32_t m_segmentCount;
    // The buffers of the running generation and what each has written.
    K3DVertexBufferInterface *m_pBuffers[2];
    uint64_t m_nWritten[2];
};

} // namespace KovaraGL
