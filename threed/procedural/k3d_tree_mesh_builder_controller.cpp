// The treee_mesh_builder generator: parameters and the growth of the
// trunk and branches.  The leaves are in k3d_tree_leaves.cpp.
#include "threed/procedural/k3d_tree_mesh_builder_controller.h"

#include "common/kovara/ksys_array.h"
#include "threed/composer/k3d_scene_composer.h"
#include "threed/geometry/k3d_geometry_limits.h"
#include "threed/geometry/k3d_random_step.h"
#include "threed/procedural/k3d_generator_support.h"

#include <cmath>

// Grows a tree by working through an explicit stack of segment records and writing a tube for each
// segment that grows. The table and the Get/Set methods expose the settings; Generate validates
// them, resets the random word and counters and starts GrowSegment at the root. A record first
// writes its tube, then pushes the stem that continues it, and then its branches one at a time;
// segments that are too thin or over the limit end in leaves. m_random runs through all of this,
// so the order of the draws decides the tree's shape. The buffer pointers are set only while
// Generate runs.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DTreeMeshBuilderController, KovaraGL::K3DMeshBufferItemController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;
typedef SC::ParameterDesc Desc;
typedef K3DTreeMeshBuilderController TB;

constexpr double kPi = 3.14159265358979323846;

// Row order must match the param enumerators, because the methods below select a setting by that
// number. The static_assert after the table compares only the counts, so two swapped rows would
// still compile.
const Desc kTreeParameters[] = {
    {L"random_seed", SC::typeInteger, 0x0001, L"乱数種", nullptr, 0, 0.0, 1.0},
    {L"no_branch_mesh", SC::typeBool, 0x0001, L"幹・枝を生成しない", L"幹・枝メッシュを生成しない", 0, 0.0, 1.0},
    {L"root_thickness", SC::typeReal, 0x0041, L"幹の太さ", L"根元の幹の太さ", 0, 0.01, 2.0},
    {L"leaf_thickness", SC::typeReal, 0x0041, L"葉の茎太さ", L"分割した枝が葉になる枝の太さ", 0, 0.001, 0.5},
    {L"seg_length", SC::typeReal, 0x0041, L"枝の分割区間長", L"幹・枝が分割する区間の長さ", 0, 0.1, 5.0},
    {L"leaf_width", SC::typeReal, 0x0041, L"葉の幅", L"葉の板ポリゴンの幅", 0, 0.01, 1.0},
    {L"leaf_height", SC::typeReal, 0x0041, L"葉の長さ", L"葉の板ポリゴンの長さ（テクスチャのｙ方向に対応）", 0, 0.01,
     1.0},
    {L"leaf_size_random", SC::typeReal, 0x0041, L"葉のサイズ揺らぎ比", L"葉のサイズの乗じる乱数比率（1.0±ｘ）", 0, 0.0,
     1.0},
    {L"leaf_base_color", SC::typeColor, 0x0001, L"葉の付け根色", L"葉の付け根側の乗算色", 0, 0.0, 1.0},
    {L"trunk_v_scale", SC::typeReal, 0x0041, L"幹テクスチャＶスケール", L"幹テクスチャの高さに対応するモデル空間長", 0,
     0.1, 10.0},
    {L"trunk_shrink", SC::typeReal, 0x0041, L"幹太さ減衰率", L"幹から枝が分割する場合の減衰率（拡大率）", 0, 0.01, 1.0},
    {L"branch_shrink", SC::typeReal, 0x0041, L"枝太さ減衰率", L"幹から枝が分割する場合の枝の太さ率", 0, 0.001, 1.0},
    {L"root_trunk_length", SC::typeInteger, 0x0001, L"根本幹の長さ", L"枝を分岐させない根元の幹の節の数", 0, 0.0, 1.0},
    {L"trunk_div_count", SC::typeInteger, 0x0001, L"幹周り分割", L"幹・枝周りの頂点分割数", 0, 0.0, 1.0},
    {L"branch_count", SC::typeInteger, 0x0001, L"枝分岐数", L"分岐する枝の数（最低数）", 0, 0.0, 1.0},
    {L"branch_random", SC::typeInteger, 0x0001, L"枝分岐乱数", L"分岐する枝の追加的な乱数", 0, 0.0, 1.0},
    {L"trunk_angle", SC::typeReal, 0x0041, L"幹の曲がり角", L"幹から枝が分岐する点での幹の曲がり角 [deg]", 0, 0.0,
     90.0},
    {L"branch_angle", SC::typeReal, 0x0041, L"枝の曲がり角", L"幹から枝が分岐する点での枝の曲がり角 [deg]", 0, 0.0,
     90.0},
    {L"branch_angle_random", SC::typeReal, 0x0041, L"枝の曲がり角乱数",
     L"幹から枝が分岐する点での枝の曲がり角の乱数幅 [deg]", 0, 0.0, 90.0},
    {L"leaf_shape", SC::typeString, 0x000D, L"葉形状", nullptr, 0, 0.0, 1.0},
    {L"top_leaf_shape", SC::typeString, 0x000D, L"天頂葉形状", nullptr, 0, 0.0, 1.0},
    {L"leaf_swell", SC::typeReal, 0x0041, L"葉の膨らみ率", nullptr, 0, 0.0, 2.0},
    {L"top_leaf_angle", SC::typeReal, 0x0041, L"天頂葉角", L"天頂方向に対してこの角度以内の葉は、天頂葉として処理する",
     0, 0.0, 90.0},
    {L"tip_leaf_count", SC::typeInteger, 0x0001, L"先端の葉枚数", L"枝の先端の葉の枚数", 0, 0.0, 1.0},
    {L"top_leaf_count", SC::typeInteger, 0x0001, L"天頂の葉枚数", L"天頂方向の先端の葉の枚数", 0, 0.0, 1.0},
    {L"leaf_hang_angle", SC::typeReal, 0x0041, L"葉の垂れ角", L"葉の垂れさがり角[deg]", 0, 0.0, 90.0},
    {L"leaf_angle_random", SC::typeReal, 0x0041, L"葉の曲がり角乱数",
     L"枝から葉が分岐する点での葉の曲がり角の乱数幅[deg]", 0, 0.0, 90.0},
    {L"leaf_face_angle", SC::typeReal, 0x0041, L"葉の天頂方向遊び角", L"葉の表面の天頂方向からの乱数角 [deg]", 0, 0.0,
     90.0},
};

static_assert(sizeof(kTreeParameters) / sizeof(kTreeParameters[0]) == TB::paramCount);

// Bounds x to 0..rMax. The first test is also false for NaN, which therefore gives 0; 0.95 with a
// limit of 0.9 gives 0.9.
float Clamped(double x, double rMax)
{
    return (float)(x > 0.0 ? (x < rMax ? x : rMax) : 0.0);
}

} // namespace

// The phases of a segment on the work stack.
struct K3DTreeMeshBuilderController::Work
{
    enum : uint32_t
    {
        // A record is visited repeatedly while it is on top of the stack: phaseEnter writes the
        // tube and pushes the stem, phaseAfterStem plans the branches once the stem's whole
        // subtree is done, and phaseBranches handles one branch a visit until none is left.
        phaseEnter,
        phaseAfterStem,
        phaseBranches,
    };
    // Orients the bottom ring, while frame orients the top one. For a stem this is the frame of
    // the segment below, which makes the two tubes meet in the same ring.
    K3DFloatMatrix parent;
    K3DFloatMatrix frame;
    K3DFloatVector base;
    float v;
    float radius;
    float length;
    // 0 on the trunk and one more at each branching; a stem keeps the depth of its segment.
    int32_t depth;
    // Position along the path from the root, starting at 1 and rising by one for stems and
    // branches alike.
    uint32_t index;
    uint32_t phase;
    // Set when the segment grows: its top ring, the stem's azimuth.
    K3DFloatVector top;
    float vTop;
    double azimuth;
    // The branches: their count, the next one, the fan and their radius.
    uint32_t nBranches;
    uint32_t iBranch;
    double start;
    double step;
    double jitter;
    float branchRadius;
};

// Indexed by the leaf enumerators, so the order must match leafPlane, leafPyramid,
// leafBothPyramid.
const wchar_t *const K3DTreeMeshBuilderController::s_leafShapeNames[leafShapeCount] = {L"plane", L"pyramid",
                                                                                       L"both_pyramid"};

K3DTreeMeshBuilderController::K3DTreeMeshBuilderController()
    : K3DMeshBufferItemController(L"treee_mesh_builder"), m_randomSeed(1), m_noBranchMesh(false), m_rootThickness(0.2),
      m_leafThickness(0.02), m_segLength(1.5), m_leafWidth(1.0), m_leafHeight(1.0), m_leafSizeRandom(0.2),
      m_leafBaseColor(0x00808080u), m_trunkVScale(3.0), m_trunkShrink(0.7), m_branchShrink(0.4), m_rootTrunkLength(2),
      m_trunkDivCount(12), m_branchCount(3), m_branchRandom(2), m_trunkAngle(10.0), m_branchAngle(60.0),
      m_branchAngleRandom(20.0), m_leafShape(leafPlane), m_topLeafShape(leafPlane), m_leafSwell(1.0),
      m_topLeafAngle(20.0), m_tipLeafCount(4), m_topLeafCount(2), m_leafHangAngle(0.0), m_leafAngleRandom(30.0),
      m_leafFaceAngle(30.0), m_random(0), m_segmentCount(0), m_pBuffers{nullptr, nullptr}, m_nWritten{0, 0}
{
    m_descriptors.Reserve(paramCount);
    for (const Desc &desc : kTreeParameters)
        AddParameter(desc);
}

K3DTreeMeshBuilderController::~K3DTreeMeshBuilderController() {}

NSLObject *K3DTreeMeshBuilderController::CreateObject()
{
    return static_cast<SC::Controller *>(new K3DTreeMeshBuilderController);
}

void K3DTreeMeshBuilderController::GetParameterVector(K3DVector &v, int nIndex)
{
    v = nIndex == paramLeafBaseColor ? k3dRGBToVector(m_leafBaseColor) : K3DVector(0, 0, 0);
}

double K3DTreeMeshBuilderController::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramRootThickness:
        return m_rootThickness;
    case paramLeafThickness:
        return m_leafThickness;
    case paramSegLength:
        return m_segLength;
    case paramLeafWidth:
        return m_leafWidth;
    case paramLeafHeight:
        return m_leafHeight;
    case paramLeafSizeRandom:
        return m_leafSizeRandom;
    case paramTrunkVScale:
        return m_trunkVScale;
    case paramTrunkShrink:
        return m_trunkShrink;
    case paramBranchShrink:
        return m_branchShrink;
    case paramTrunkAngle:
        return m_trunkAngle;
    case paramBranchAngle:
        return m_branchAngle;
    case paramBranchAngleRandom:
        return m_branchAngleRandom;
    case paramLeafSwell:
        return m_leafSwell;
    case paramTopLeafAngle:
        return m_topLeafAngle;
    case paramLeafHangAngle:
        return m_leafHangAngle;
    case paramLeafAngleRandom:
        return m_leafAngleRandom;
    case paramLeafFaceAngle:
        return m_leafFaceAngle;
    default:
        return 0.0;
    }
}

int32_t K3DTreeMeshBuilderController::GetParameterInteger(int nIndex)
{
    switch (nIndex)
    {
    case paramRandomSeed:
        return m_randomSeed;
    case paramRootTrunkLength:
        return m_rootTrunkLength;
    case paramTrunkDivCount:
        return m_trunkDivCount;
    case paramBranchCount:
        return m_branchCount;
    case paramBranchRandom:
        return m_branchRandom;
    case paramTipLeafCount:
        return m_tipLeafCount;
    case paramTopLeafCount:
        return m_topLeafCount;
    default:
        return 0;
    }
}

bool K3DTreeMeshBuilderController::GetParameterBool(int nIndex)
{
    return nIndex == paramNoBranchMesh && m_noBranchMesh;
}

const wchar_t *K3DTreeMeshBuilderController::GetParameterString(int nIndex)
{
    if (nIndex == paramLeafShape)
        return generator_support::OptionText(s_leafShapeNames, leafShapeCount, m_leafShape);
    if (nIndex == paramTopLeafShape)
        return generator_support::OptionText(s_leafShapeNames, leafShapeCount, m_topLeafShape);
    return nullptr;
}

void K3DTreeMeshBuilderController::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramLeafBaseColor)
        m_leafBaseColor = k3dVectorToRGB(v);
}

// Values are stored as given; Generate rejects the ones growth cannot work with, and the growth
// code bounds the radius shrink factors on use.
void K3DTreeMeshBuilderController::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramRootThickness:
        m_rootThickness = r;
        break;
    case paramLeafThickness:
        m_leafThickness = r;
        break;
    case paramSegLength:
        m_segLength = r;
        break;
    case paramLeafWidth:
        m_leafWidth = r;
        break;
    case paramLeafHeight:
        m_leafHeight = r;
        break;
    case paramLeafSizeRandom:
        m_leafSizeRandom = r;
        break;
    case paramTrunkVScale:
        m_trunkVScale = r;
        break;
    case paramTrunkShrink:
        m_trunkShrink = r;
        break;
    case paramBranchShrink:
        m_branchShrink = r;
        break;
    case paramTrunkAngle:
        m_trunkAngle = r;
        break;
    case paramBranchAngle:
        m_branchAngle = r;
        break;
    case paramBranchAngleRandom:
        m_branchAngleRandom = r;
        break;
    case paramLeafSwell:
        m_leafSwell = r;
        break;
    case paramTopLeafAngle:
        m_topLeafAngle = r;
        break;
    case paramLeafHangAngle:
        m_leafHangAngle = r;
        break;
    case paramLeafAngleRandom:
        m_leafAngleRandom = r;
        break;
    case paramLeafFaceAngle:
        m_leafFaceAngle = r;
        break;
    default:
        break;
    }
}

void K3DTreeMeshBuilderController::SetParameterInteger(int nIndex, int32_t n)
{
    switch (nIndex)
    {
    case paramRandomSeed:
        m_randomSeed = n;
        break;
    case paramRootTrunkLength:
        m_rootTrunkLength = n;
        break;
    case paramTrunkDivCount:
        m_trunkDivCount = n;
        break;
    case paramBranchCount:
        m_branchCount = n;
        break;
    case paramBranchRandom:
        m_branchRandom = n;
        break;
    case paramTipLeafCount:
        m_tipLeafCount = n;
        break;
    case paramTopLeafCount:
        m_topLeafCount = n;
        break;
    default:
        break;
    }
}

void K3DTreeMeshBuilderController::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramNoBranchMesh)
        m_noBranchMesh = f;
}

void K3DTreeMeshBuilderController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramLeafShape)
        generator_support::TakeOption(s_leafShapeNames, leafShapeCount, pwszText, m_leafShape);
    else if (nIndex == paramTopLeafShape)
        generator_support::TakeOption(s_leafShapeNames, leafShapeCount, pwszText, m_topLeafShape);
}

bool K3DTreeMeshBuilderController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramLeafShape && nIndex != paramTopLeafShape)
        return false;
    generator_support::AppendOptions(s_leafShapeNames, leafShapeCount, options);
    return true;
}

bool K3DTreeMeshBuilderController::IsParameterEnabled(int)
{
    return true;
}

const wchar_t *K3DTreeMeshBuilderController::GetParameterGroupName(int)
{
    return L"木生成";
}

uint32_t K3DTreeMeshBuilderController::StartState(int32_t nSeed)
{
    uint32_t state = (uint32_t)nSeed;
    for (int i = 0; i < 3; ++i)
        k3dRandomStep(state);
    return state ^ (uint32_t)nSeed;
}

// Jumps n steps in about log2(n) rounds by repeatedly squaring the step's map, so skipping a huge
// leaf count costs little. The two constants must be those of k3dRandomStep, or a tree with
// skipped leaves would continue from another word. The arithmetic wraps modulo 2^32.
uint32_t K3DTreeMeshBuilderController::SkipDraws(uint32_t state, uint64_t n)
{
    // The step is x -> a x + c; its powers compose as affine maps.
    uint32_t a = 251u, c = 9685387u, ra = 1u, rc = 0u;
    while (n != 0)
    {
        // ra and rc hold the map combined so far, a and c the step taken 1, 2, 4, ... times. For n
        // = 5 (binary 101) the one-step and four-step maps are combined.
        if ((n & 1) != 0)
        {
            ra = a * ra;
            rc = a * rc + c;
        }
        // c must be updated before a is squared, since it needs the old factor: a(ax + c) + c =
        // (a*a)x + (ac + c).
        c = a * c + c;
        a = a * a;
        n >>= 1;
    }
    return ra * state + rc;
}

K3DFloatVector K3DTreeMeshBuilderController::Column(const K3DFloatMatrix &m, int i)
{
    return i == 0   ? K3DFloatVector(m.m00, m.m10, m.m20)
           : i == 1 ? K3DFloatVector(m.m01, m.m11, m.m21)
                    : K3DFloatVector(m.m02, m.m12, m.m22);
}

// Turns within the plane of two columns, which keeps an orthonormal frame orthonormal up to
// rounding. Each row is indexed as an array, which relies on the matrix storing the three floats
// of a row side by side.
void K3DTreeMeshBuilderController::TurnColumns(K3DFloatMatrix &m, int a, int b, double t)
{
    float *rows[3] = {&m.m00, &m.m10, &m.m20};
    const double c = std::cos(t), s = std::sin(t);
    for (float *row : rows)
    {
        const double A = row[a], B = row[b];
        row[a] = (float)(c * A - s * B);
        row[b] = (float)(c * B + s * A);
    }
}

// Only tests whether the vertices fit; nothing is reserved or counted. WriteSegment and WriteLeaf
// raise m_nWritten themselves, after the buffer has accepted the primitive.
bool K3DTreeMeshBuilderController::TakeBudget(int nBuffer, uint64_t nVertices)
{
    return m_nWritten[nBuffer] + nVertices <= k3dMaxPrimitiveVertices;
}

int32_t K3DTreeMeshBuilderController::Generate(K3DScene *, K3DSceneComposer::ItemCommonSerializer *,
                                               K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount)
{
    // The negated comparisons also reject NaN. Shrink factors must stay below 1 in magnitude, and
    // a leaf thickness above zero gives the falling radius a value to stop at.
    if (nCount < 2 || ppBuffers == nullptr || ppBuffers[0] == nullptr || ppBuffers[1] == nullptr ||
        m_trunkDivCount < 2 || !(m_leafThickness > 0.0) || !(m_segLength > 0.0) || !(std::fabs(m_trunkShrink) < 1.0) ||
        !(std::fabs(m_branchShrink) < 1.0) || m_branchCount < 0 || m_branchRandom < 0)
        return 1;
    m_random = StartState(m_randomSeed);
    m_segmentCount = 0;
    m_pBuffers[0] = ppBuffers[0];
    m_pBuffers[1] = ppBuffers[1];
    m_nWritten[0] = m_nWritten[1] = 0;
    // The trunk grows along -Y: columns X (1, 0, 0), Y (0, 0, 1), Z (0, -1, 0).
    K3DFloatMatrix root;
    root.Set(1, 0, 0, 0, 0, -1, 0, 1, 0);
    GrowSegment(root, root, K3DFloatVector(0, 0, 0), 0.0f, (float)m_rootThickness, (float)m_segLength, 0, 1);
    m_pBuffers[0] = m_pBuffers[1] = nullptr;
    return 0;
}

int32_t K3DTreeMeshBuilderController::UpdateMesh(K3DScene *, K3DSceneComposer::ItemCommonSerializer *,
                                                 K3DVertexBufferInterface *const *, uint32_t)
{
    return 0;
}

// Writes an open tube as n + 1 pairs of vertices, the even one on the bottom ring and the odd one
// on the top ring. It takes no random draws, so no_branch_mesh does not change where the leaves
// go.
void K3DTreeMeshBuilderController::WriteSegment(const Work &w, uint32_t n)
{
    // 64-bit counts keep a huge trunk_div_count from wrapping: n = 2147483647 needs 4294967296
    // vertices, which would be 0 in 32 bits. With n = 12 a tube has 26 vertices and 72 indices.
    const uint64_t nVertices = 2ull * n + 2, nIndices = 6ull * n;
    K3DVertexBufferInterface *pBuffer = m_pBuffers[0];
    K3DVertexBufferInterface::PrimitiveBuffer arrays;
    if (m_noBranchMesh)
    {
        // The reservation is made and ended unrecorded, as the tube would be.
        if (generator_support::ReservePrimitive(pBuffer, arrays, 4, nIndices, nVertices) == 0)
            pBuffer->FreePrimitiveBuffer(arrays);
        return;
    }
    if (!TakeBudget(0, nVertices) || generator_support::ReservePrimitive(pBuffer, arrays, 4, nIndices, nVertices) != 0)
        return;
    const K3DFloatVector Xp = Column(w.parent, 0), Yp = Column(w.parent, 1);
    const K3DFloatVector X = Column(w.frame, 0), Y = Column(w.frame, 1);
    const double rBottom = w.radius;
    // Computed in float like next.radius in GrowSegment, so this top ring has the radius of the
    // stem's bottom ring.
    const double rTop = (double)(w.radius * Clamped(m_trunkShrink, 0.9));
    for (uint32_t j = 0; j <= n; ++j)
    {
        // The last pair repeats the first pair's position with u = 1 instead of 0. Using an angle
        // of exactly 0 avoids a rounding gap at the seam.
        const double a = j == n ? 0.0 : 2.0 * kPi * (double)j / (double)n;
        const double c = std::cos(a), s = std::sin(a);
        const K3DFloatVector e((float)(c * Xp.x + s * Yp.x), (float)(c * Xp.y + s * Yp.y),
                               (float)(c * Xp.z + s * Yp.z));
        const K3DFloatVector f((float)(c * X.x + s * Y.x), (float)(c * X.y + s * Y.y), (float)(c * X.z + s * Y.z));
        const float u = (float)((double)j / (double)n);
        arrays.pvVertex[2 * j] =
            K3DFloatVector4(w.base.x + rBottom * e.x, w.base.y + rBottom * e.y, w.base.z + rBottom * e.z, 0.0);
        arrays.pvNormal[2 * j] = K3DFloatVector4(e.x, e.y, e.z, 0.0);
        arrays.pvUVMap[2 * j] = K2DFloatVector(u, w.v);
        arrays.pvVertex[2 * j + 1] =
            K3DFloatVector4(w.top.x + rTop * f.x, w.top.y + rTop * f.y, w.top.z + rTop * f.z, 0.0);
        arrays.pvNormal[2 * j + 1] = K3DFloatVector4(f.x, f.y, f.z, 0.0);
        arrays.pvUVMap[2 * j + 1] = K2DFloatVector(u, w.vTop);
        arrays.pColor[2 * j] = arrays.pColor[2 * j + 1] = Color3D(0xFFFFFFFFu, 0);
    }
    uint32_t *pIndex = arrays.pIndexedList;
    for (uint32_t k = 0; k < n; ++k)
    {
        // Two triangles fill the quad between pair k and the next; for k = 0 they are 0, 3, 1 and
        // 0, 2, 3.
        const uint32_t tri[6] = {2 * k, 2 * k + 3, 2 * k + 1, 2 * k, 2 * k + 2, 2 * k + 3};
        for (uint32_t x : tri)
            *pIndex++ = x;
    }
    if (pBuffer->AddPrimitiveBuffer(nullptr, 0, 4, arrays, (uint32_t)nIndices, (uint32_t)nVertices) == 0)
        m_nWritten[0] += nVertices;
}

bool K3DTreeMeshBuilderController::StartSegment(Work &w)
{
    // A segment no thicker than leaf_thickness becomes a tip cluster and is not counted, because
    // the test stops before the increment. With the default radius 0.2, shrink 0.7 and leaf
    // thickness 0.02, the seventh trunk segment has 0.0235 and still grows, while the eighth, at
    // 0.0165, becomes leaves. Once the limit is reached, thicker segments end in leaves too, which
    // lets the stack run empty.
    if ((double)w.radius <= m_leafThickness || ++m_segmentCount >= segmentLimit)
    {
        // AddLeaves adds one itself, so 4 tip leaves are asked for as 3 extra, and a count of 1 or
        // less still gives one side leaf.
        AddLeaves(w.frame, w.base, m_tipLeafCount > 1 ? (uint32_t)(m_tipLeafCount - 1) : 0u);
        return false;
    }
    const K3DFloatVector Z = Column(w.frame, 2);
    w.top = K3DFloatVector((float)(w.base.x + (double)w.length * Z.x), (float)(w.base.y + (double)w.length * Z.y),
                           (float)(w.base.z + (double)w.length * Z.z));
    w.vTop = w.v + (float)m_trunkVScale * w.length;
    WriteSegment(w, (uint32_t)m_trunkDivCount);
    return true;
}

// A parent stays on the stack while its stem or one of its branches grows, so the stack is only as
// deep as the current path. Relies on the buffers, counters and random word that Generate has set.
void K3DTreeMeshBuilderController::GrowSegment(const K3DFloatMatrix &parent, const K3DFloatMatrix &frame,
                                               const K3DFloatVector &base, float v, float radius, float length,
                                               int32_t depth, uint32_t index)
{
    KSystem::KArray<Work> stack;
    Work first{};
    first.parent = parent, first.frame = frame, first.base = base, first.v = v;
    first.radius = radius, first.length = length, first.depth = depth, first.index = index;
    first.phase = Work::phaseEnter;
    // Growth stops where the stack cannot grow (memory ran out).
    if (stack.Add(first) < 0)
        return;
    const float rTrunkShrink = Clamped(m_trunkShrink, 0.9), rBranchShrink = Clamped(m_branchShrink, 0.9);
    while (stack.GetLength() != 0)
    {
        // This reference is valid only until the stack changes, so w is updated before Add or
        // RemoveLast and not touched afterwards.
        Work &w = stack[stack.GetLength() - 1];
        Work next{};
        if (w.phase == Work::phaseEnter)
        {
            if (!StartSegment(w))
            {
                stack.RemoveLast();
                continue;
            }
            // The stem bends by b toward the side a.
            w.azimuth = kPi * k3dRandomSigned(m_random);
            const float b = k3dRandomUnit(m_random) * (float)(m_trunkAngle * kPi / 180.0);
            const double sb = std::sin((double)b);
            next.frame = w.frame;
            next.frame.RotateForDirection(K3DFloatVector(
                (float)(-std::sin(w.azimuth) * sb), (float)(std::cos(w.azimuth) * sb), (float)std::cos((double)b)));
            next.parent = w.frame;
            next.radius = w.radius * rTrunkShrink;
            next.depth = w.depth;
            w.phase = Work::phaseAfterStem;
        }
        else if (w.phase == Work::phaseAfterStem)
        {
            // The lowest trunk segments bear no branches: with a root_trunk_length of 2 only index
            // 1 is bare. The comparison is signed 64-bit so that a negative length does not turn
            // into a huge unsigned one.
            if (w.depth == 0 && (int64_t)w.index < (int64_t)m_rootTrunkLength)
            {
                stack.RemoveLast();
                continue;
            }
            const uint32_t extra =
                m_branchRandom > 0 ? k3dRandomBounded(m_random, (uint32_t)m_branchRandom) : k3dRandomStep(m_random);
            const uint32_t sum = (uint32_t)m_branchCount + extra;
            // Sums up to 9 stand and larger ones are held at 10, except that a sum with its top
            // bit set, negative as int32_t, gives no branches.
            w.nBranches = sum <= 9 ? sum : ((int32_t)sum < 0 ? 0u : 10u);
            w.branchRadius = w.radius * rBranchShrink;
            // The fan starts half of trunk_angle past the stem's side, and the circle less
            // trunk_angle is split into nBranches + 1 steps. With 10 degrees and 3 branches the
            // step is 350 / 4 = 87.5 degrees, so they stand at 5, 92.5 and 180 degrees from the
            // azimuth before a jitter scaled by 21.875.
            w.start = m_trunkAngle * kPi / 360.0 + w.azimuth;
            w.step = (360.0 - m_trunkAngle) * kPi / ((double)(w.nBranches + 1) * 180.0);
            w.jitter = w.step / 4.0;
            if (w.nBranches == 0)
            {
                stack.RemoveLast();
                continue;
            }
            w.iBranch = 0;
            w.phase = Work::phaseBranches;
            continue;
        }
        else
        {
            if (w.iBranch == w.nBranches)
            {
                stack.RemoveLast();
                continue;
            }
            const uint32_t i = w.iBranch++;
            const double t = (double)i * w.step + w.start + k3dRandomSigned(m_random) * w.jitter;
            const double p =
                ((double)(k3dRandomUnit(m_random) * (float)m_branchAngleRandom) + m_branchAngle) * kPi / 180.0;
            K3DFloatMatrix Fb = w.frame;
            // First the side is chosen by turning around Z, then Z is tilted by p toward it. This
            // gives the same sine and cosine terms as the stem's direction, so t and azimuth are
            // measured alike.
            TurnColumns(Fb, 0, 1, -t);
            TurnColumns(Fb, 1, 2, p);
            // Lifted toward -Y.
            const K3DFloatVector D = Column(Fb, 2);
            K3DFloatMatrix lift;
            // The target's y lies midway between D.y and -1: a level direction (1, 0, 0) is aimed
            // at (1, -0.5, 0), about 27 degrees up.
            lift.VectorRotationOf(D, K3DFloatVector(D.x, 0.5f * D.y - 0.5f, D.z));
            Fb = lift.Product(Fb);
            const float ri = (1.0f - 0.5f * k3dRandomUnit(m_random)) * w.branchRadius;
            // A branch already thin enough becomes leaves at once, without a record on the stack
            // or a count toward segmentLimit.
            if ((double)ri <= m_leafThickness)
            {
                AddLeaves(Fb, w.top, 0);
                continue;
            }
            next.parent = Fb;
            next.frame = Fb;
            next.radius = ri;
            next.depth = w.depth + 1;
        }
        // Shared by stems and branches: both start at this segment's top and carry on its V, so
        // the texture coordinate runs on without a jump.
        next.base = w.top;
        next.v = w.vTop;
        // The length uses trunk_shrink without the 0.9 cap of the radius: 0.95 shortens 1.5 to
        // 1.425.
        next.length = (float)((double)w.length * m_trunkShrink);
        next.index = w.index + 1;
        next.phase = Work::phaseEnter;
        if (stack.Add(next) < 0)
            return;
    }
}

} // namespace KovaraGL
