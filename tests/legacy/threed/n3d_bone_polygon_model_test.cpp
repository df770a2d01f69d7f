// The bone polygon model: skinning by weighted ranges (fast path, runs,
// blends, nested bones), the bind tables, the "bonjoint" and "clothmsh"
// records and the reader's limits; poses and pose animations (splines,
// the time parameter, the stream forms).
#include "legacy/threed/n3d_bone_polygon_model.h"

#include "legacy/threed/n3d_cloth_morph.h"
#include "legacy/threed/n3d_pose.h"
#include "tests/support/legacy/n3d_model_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

using namespace LegacyModel;

namespace {

typedef N3DBonePolygonModel::N3DBoneJoint Bone;
typedef N3DBonePolygonModel::N3DPoseAnimation PoseAnimation;

// Copies the bits instead of converting the value, so 0x80000000 becomes -0.0, which is hard to
// tell from 0.0 in any other way.
float FloatOf(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// A model of n vertexes and normals (vertex i at (i, 2i, -i), normal i
// along x), committed as its bind pose, with one surface.
void MakeModel(N3DBonePolygonModel &model, uint32_t n)
{
    // The counts come first because they make the tables that the loop fills.
    model.SetVertexCount(n);
    model.SetNormalCount(n);
    for (uint32_t i = 0; i < n; ++i)
    {
        model.m_pVertexes[i] = {float(i), float(2 * i), -float(i), 0};
        model.m_pNormals[i] = {1, 0, 0, 0};
    }
    // Committing copies the working table to both the bind and the rest table. ApplyBones reads
    // the bind table and writes the rest table, so without this step the bones would not see these
    // positions.
    model.CommitVertexes(0, n);
    model.CommitNormals(0, n);
}

// Vertexes and normals get the same range and weights. The ranges must be set before the weights
// are stored, and UpdateWeightFlags must come last because it derives the full weight flags from
// the stored values. The bone then goes to m_bones or to a parent's AddChild; no test deletes it.
Bone *MakeBone(const wchar_t *pszName, uint32_t nFirst, const std::vector<float> &weights)
{
    Bone *pBone = new Bone;
    pBone->m_wstrName = pszName;
    pBone->SetVertexRange(nFirst, uint32_t(weights.size()));
    pBone->SetNormalRange(nFirst, uint32_t(weights.size()));
    for (size_t i = 0; i < weights.size(); ++i)
        pBone->m_pVertexWeights[i] = pBone->m_pNormalWeights[i] = weights[i];
    pBone->UpdateWeightFlags();
    return pBone;
}

// A bone turning 90 degrees about z around an origin, then moved.
void TurnBone(Bone &bone, const K3DFloatVector &origin, const K3DVector &move)
{
    bone.m_vOrigin = origin;
    bone.m_matLocal = K3DMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1);
    bone.m_vLocal = move;
}

// What one bone does to a point of weight w (float arithmetic, the
// subtract-scale-add blend).
K3DFloatVector4 Expected(const K3DFloatVector4 &v, const Bone &bone, float w, bool bNormal)
{
    const K3DFloatMatrix m(bone.m_matLocal);
    // A normal is a direction, so it is turned but neither the origin nor the move applies to it.
    const float o[3] = {bNormal ? 0 : bone.m_vOrigin.x, bNormal ? 0 : bone.m_vOrigin.y, bNormal ? 0 : bone.m_vOrigin.z};
    // The origin is taken off before the turn and put back here together with the move. A point
    // lying on the origin therefore ends at origin plus move.
    const float t[3] = {bNormal ? 0 : float(bone.m_vLocal.x) + o[0], bNormal ? 0 : float(bone.m_vLocal.y) + o[1],
                        bNormal ? 0 : float(bone.m_vLocal.z) + o[2]};
    const float d[3] = {v.x - o[0], v.y - o[1], v.z - o[2]};
    const float work[3] = {m.m00 * d[0] + m.m01 * d[1] + m.m02 * d[2] + t[0],
                           m.m10 * d[0] + m.m11 * d[1] + m.m12 * d[2] + t[1],
                           m.m20 * d[0] + m.m21 * d[1] + m.m22 * d[2] + t[2]};
    uint32_t bits;
    std::memcpy(&bits, &w, 4);
    // The bits are compared as a signed integer. 0x3F7FF000 is about 0.999756, so 0.9998 counts as
    // full weight and gives the transformed point outright, while 0.9997 is blended. Negative
    // weights, -0.0 among them, have the sign bit set and compare as below the limit.
    if (int32_t(bits) >= 0x3F7FF000)
        return {work[0], work[1], work[2], 0};
    const float *p = &v.x;
    // Starting from a copy keeps the fourth component, since the loop blends x, y and z alone. A
    // weight of 0.5 ends halfway between the old and the transformed point, and -0.0 leaves the
    // point where it was.
    K3DFloatVector4 r = v;
    float *q = &r.x;
    for (int c = 0; c < 3; ++c)
        q[c] = p[c] + (work[c] - p[c]) * w;
    return r;
}

void ExpectNear(const K3DFloatVector4 &got, const K3DFloatVector4 &want, const std::string &what)
{
    EXPECT_NEAR(got.x, want.x, 1e-5) << what;
    EXPECT_NEAR(got.y, want.y, 1e-5) << what;
    EXPECT_NEAR(got.z, want.z, 1e-5) << what;
}

// A stream over the bytes, for the stream readers.
NSLResult ReadStream(const Bytes &bytes, const std::function<NSLResult(NSLFileObject *)> &read)
{
    // The file object lives until the callback returns, so the callback must not keep the pointer.
    LegacyQdiFile::ReadFile file(bytes);
    return read(&file.file);
}

Bytes WriteStream(const std::function<NSLResult(NSLFileObject *)> &write)
{
    LegacyQdiFile::WriteFile file;
    // A failed write is reported but does not stop the test; the bytes written so far are still
    // returned.
    EXPECT_EQ(write(&file.file), NSL_RESULT_SUCCESS);
    return file.Contents();
}

void PutFloat(Bytes &b, float f)
{
    uint32_t w;
    std::memcpy(&w, &f, 4);
    PutWord(b, w);
}

// One joint in stream form: name, origin, ranges with weights, children
// given as already encoded joints.
Bytes JointBytes(const char *pszName, uint32_t nFirst, const std::vector<float> &weights,
                 const std::vector<Bytes> &children)
{
    // Words and floats take four bytes each. With an empty name, no weights and no children a
    // joint is 4 + 12 + 2 x 8 + 4 = 36 bytes, the smallest size the reader can count on.
    Bytes b;
    PutWord(b, uint32_t(std::strlen(pszName)));
    PutName(b, pszName, false);
    for (int i = 0; i < 3; ++i)
        PutFloat(b, 0.5f * float(i));
    // The same range and weights go out twice, first for the vertexes and then for the normals.
    for (int k = 0; k < 2; ++k)
    {
        PutWord(b, nFirst);
        PutWord(b, uint32_t(weights.size()));
        for (float w : weights)
            PutFloat(b, w);
    }
    PutWord(b, uint32_t(children.size()));
    // Children follow their parent directly and hold their own children in the same way, so
    // nesting is depth first with no offsets.
    for (const Bytes &c : children)
        b.insert(b.end(), c.begin(), c.end());
    return b;
}

// A model file of n vertexes whose "bonjoint" body is given.
Bytes FileWithBones(const Bytes &body, uint32_t n = 4)
{
    // The smallest model the tests need: no textures, one surface, n zeroed vertexes and normals
    // of 16 bytes each and no primitives. Whatever goes wrong on reading then comes from the bone
    // record.
    return BuildFile({{"texture ", {}, {{"txt_name", NameList({}), {}}}},
                      {"surface ", {}, {{"surfname", NameList({"s"}), {}}, {"surfattr", Bytes(88, 0), {}}}},
                      {"model   ",
                       {},
                       {{"vertexes", Bytes(size_t(n) * 16, 0), {}},
                        {"normals ", Bytes(size_t(n) * 16, 0), {}},
                        {"primitiv", WordBytes({0}), {}}}},
                      {"bonjoint", body, {}}});
}

// Written through the bone model's own writer (the bind pose).
Bytes WriteBoneModel(N3DBonePolygonModel &model, NSLResult *pResult = nullptr)
{
    LegacyQdiFile::WriteFile file;
    const NSLResult result = model.WriteModelFile(&file.file);
    // Without pResult a failed write goes unreported here, so a caller that depends on success has
    // to pass it.
    if (pResult != nullptr)
        *pResult = result;
    return file.Contents();
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(N3DBonePolygonModelTest, SkinningPathsRunsAndNestedBones)
{
    N3DBonePolygonModel model;
    MakeModel(model, 12);
    // Root over 0..7 with blends, a +0.0 that splits the run and a -0.0
    // that does not; its child nested over 2..4 at full weight.
    const float minusZero = FloatOf(0x80000000u);
    // Only 0.9998 and 1.0 count as full weight here. Vertexes 0, 5 and 7 are replaced, 1, 2 and 6
    // are blended, and 3 is left alone by this bone.
    Bone *pRoot = MakeBone(L"root", 0, {1.0f, 0.9997f, 0.5f, 0.0f, minusZero, 0.9998f, 0.25f, 1.0f});
    Bone *pChild = MakeBone(L"child", 2, {1.0f, 1.0f, 1.0f});
    Bone *pFast = MakeBone(L"fast", 9, {1.0f, 0.9998f, 1.0f});
    EXPECT_FALSE(pRoot->m_bFullVertexWeights);
    EXPECT_TRUE(pChild->m_bFullVertexWeights);
    // 0.9998 is above the full weight limit, so the flag is set although not every weight is
    // exactly 1.
    EXPECT_TRUE(pFast->m_bFullVertexWeights);
    TurnBone(*pRoot, K3DFloatVector(1, 1, 0), K3DVector(0.5, 0, 2));
    TurnBone(*pChild, K3DFloatVector(0, 3, 0), K3DVector(0, 0, -1));
    TurnBone(*pFast, K3DFloatVector(0, 0, 0), K3DVector(10, 0, 0));
    ASSERT_EQ(pRoot->AddChild(pChild), 0);
    // Only roots go into m_bones; the child is reached through its parent.
    model.m_bones.Add(pRoot);
    model.m_bones.Add(pFast);

    model.ApplyBones();
    const float weights[8] = {1.0f, 0.9997f, 0.5f, 0.0f, minusZero, 0.9998f, 0.25f, 1.0f};
    for (uint32_t i = 0; i < 12; ++i)
    {
        K3DFloatVector4 v = model.m_pBindVertexes[i], n = model.m_pBindNormals[i];
        // The order matters, since turns around different origins do not commute: the child works
        // on the bind pose first and the root then works on the child's result. Vertexes 2 and 4
        // pass through both.
        if (i >= 2 && i <= 4)
            v = Expected(v, *pChild, 1.0f, false), n = Expected(n, *pChild, 1.0f, true);
        if (i < 8 && i != 3)
            v = Expected(v, *pRoot, weights[i], false), n = Expected(n, *pRoot, weights[i], true);
        if (i >= 9)
            v = Expected(v, *pFast, 1.0f, false), n = Expected(n, *pFast, 1.0f, true);
        ExpectNear(model.m_pRestVertexes[i], v, "vertex " + std::to_string(i));
        ExpectNear(model.m_pRestNormals[i], n, "normal " + std::to_string(i));
    }
    // +0.0 and -0.0 leave their vertexes where the child put them (3: the
    // child only; 4: -0.0 blends by nothing).
    EXPECT_EQ(model.m_pRestVertexes[8].x, 8.0f);

    std::vector<K3DFloatVector4> once(model.m_pRestVertexes, model.m_pRestVertexes + 12);
    model.ApplyBones();
    // Compared byte for byte, because an implementation that started from its last result would
    // turn the points a second time.
    EXPECT_EQ(std::memcmp(once.data(), model.m_pRestVertexes, 12 * 16), 0) << "ApplyBones starts from the bind pose";
}

TEST(N3DBonePolygonModelTest, CommitRangesAreTestedInSixtyFourBits)
{
    N3DBonePolygonModel model;
    MakeModel(model, 12);
    // Changes the working table alone. The bind and rest tables keep the old x values until a
    // commit, which makes every copied vertex recognisable.
    for (uint32_t i = 0; i < 12; ++i)
        model.m_pVertexes[i].x = 100.0f + float(i);
    // A range that does not fit is dropped whole, not cut to the vertexes that exist.
    model.CommitVertexes(5, 10); // 5 + 10 > 12: nothing
    EXPECT_EQ(model.m_pBindVertexes[5].x, 5.0f);
    // 5 + 0xFFFFFFFF wraps to 4 in 32 bits; nothing may be copied.
    model.CommitVertexes(5, 0xFFFFFFFFu);
    model.CommitNormals(5, 0xFFFFFFFFu);
    EXPECT_EQ(model.m_pBindVertexes[5].x, 5.0f);
    EXPECT_EQ(model.m_pRestVertexes[5].x, 5.0f);
    // 2 + 10 is exactly 12, the largest range that fits from here. Vertex 1 keeps its 1.0 although
    // the working table holds 101, which shows that the copy starts at the given index.
    model.CommitVertexes(2, 10);
    EXPECT_EQ(model.m_pBindVertexes[1].x, 1.0f);
    for (uint32_t i = 2; i < 12; ++i)
    {
        EXPECT_EQ(model.m_pBindVertexes[i].x, 100.0f + float(i));
        EXPECT_EQ(model.m_pRestVertexes[i].x, 100.0f + float(i));
    }
}

TEST(N3DBonePolygonModelTest, BonesAndClothMorphsRoundTripThroughTheModelFile)
{
    N3DBonePolygonModel model;
    MakeModel(model, 6);
    model.AddSurfaceAttribute(0x112233, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    AddPrimitive(model, Polygon(1, model.m_libSurface.GetAt(0u)->GetValue(), {0, 1, 2}));
    {
        const Bytes plain = WriteBoneModel(model);
        // Built from a range, so the string keeps the zero bytes of the file and the search covers
        // all of it.
        const std::string text(plain.begin(), plain.end());
        EXPECT_EQ(text.find("bonjoint"), std::string::npos) << "no bones, no record";
        EXPECT_EQ(text.find("clothmsh"), std::string::npos);
    }
    // A name outside ASCII shows that the file keeps wide names. The root covers vertexes 0 and 1,
    // its child 2 to 4 and the unnamed bone 5, so the last range ends exactly at the vertex count.
    Bone *pRoot = MakeBone(L"腰", 0, {1.0f, 0.5f});
    pRoot->AddChild(MakeBone(L"leg", 2, {0.25f, 1.0f, 0.0f}));
    model.m_bones.Add(pRoot);
    model.m_bones.Add(MakeBone(L"", 5, {1.0f}));
    TurnBone(*pRoot, K3DFloatVector(0, 0, 0), K3DVector(3, 0, 0));
    auto *pMorph = new N3DBonePolygonModel::N3DClothMorph;
    pMorph->m_wstrName = L"leg";
    for (uint32_t k = 0; k < 2; ++k)
    {
        // The empty braces zero every member, so members not set below have known values when the
        // two files are compared.
        auto *pEntry = new N3DBonePolygonModel::CLOTH_MESH_ENTRY{};
        pEntry->m_nKind = k;
        // The model has one primitive, yet 7 and 8 are read back unchanged: the file reader does
        // not tie these indexes to the primitives.
        pEntry->m_iPrimitive = 7 + k;
        // These are the bits of 0.5f. The field holds raw words, and Distance() reads this one
        // back as a float.
        pEntry->m_colliderParam[1] = 0x3F000000u;
        pEntry->m_clothParam[2] = 0x12345678u;
        pEntry->m_rWindResponse = 2.5f;
        pEntry->m_nFixLevels = 1;
        pEntry->m_reserved[7] = 0x9A;
        pMorph->m_meshes.Add(pEntry);
    }
    model.m_clothMorphs.Add(pMorph);
    model.ApplyBones();
    // Vertex 0 lies on the root's origin at full weight and moves from x = 0 to 3. The rest pose
    // now differs from the bind pose, so the file shows which of the two was written.
    EXPECT_NE(model.m_pRestVertexes[0].x, 0.0f);

    NSLResult result = 1;
    const Bytes file = WriteBoneModel(model, &result);
    ASSERT_EQ(result, NSL_RESULT_SUCCESS);
    N3DBonePolygonModel back;
    ASSERT_EQ(ReadModel(back, file), NSL_RESULT_SUCCESS);
    // The file holds the bind pose, whatever the bones did.
    for (uint32_t i = 0; i < 6; ++i)
    {
        EXPECT_EQ(back.m_pRestVertexes[i].x, float(i)) << i;
        EXPECT_EQ(back.m_pBindVertexes[i].x, float(i)) << i;
    }
    ASSERT_EQ(back.m_bones.GetSize(), 2u);
    // The search goes below the roots: "leg" is a child and is not itself in m_bones.
    const Bone *pLeg = back.FindBoneJoint(L"leg");
    ASSERT_NE(pLeg, nullptr);
    EXPECT_EQ(pLeg->m_pParent, back.FindBoneJoint(L"腰"));
    EXPECT_EQ(back.FindBoneJoint(nullptr), back.m_bones.GetAt(1)) << "an empty name matches null";
    EXPECT_EQ(pLeg->m_iFirstVertex, 2u);
    ASSERT_EQ(pLeg->m_nVertexCount, 3u);
    EXPECT_EQ(pLeg->m_pVertexWeights[0], 0.25f);
    EXPECT_EQ(pLeg->m_pNormalWeights[1], 1.0f);
    EXPECT_FALSE(back.FindBoneJoint(L"腰")->m_bFullVertexWeights);
    EXPECT_TRUE(back.m_bones.GetAt(1)->m_bFullVertexWeights);
    int32_t index = -1;
    const auto *pBack = back.FindClothMorph(L"leg", &index);
    ASSERT_NE(pBack, nullptr);
    EXPECT_EQ(index, 0);
    ASSERT_EQ(pBack->m_meshes.GetSize(), 2u);
    const auto &entry = *pBack->m_meshes.GetAt(1);
    EXPECT_EQ(entry.m_nKind, 1u);
    EXPECT_EQ(entry.m_iPrimitive, 8u);
    EXPECT_EQ(entry.Distance(), 0.5f);
    EXPECT_EQ(entry.m_clothParam[2], 0x12345678u);
    EXPECT_EQ(entry.m_rWindResponse, 2.5f);
    EXPECT_EQ(entry.m_nFixLevels, 1u);
    EXPECT_EQ(entry.m_reserved[7], 0x9A);
    // The mesh pointer is not stored in the file, so it is null after reading.
    EXPECT_EQ(entry.m_pMesh, nullptr);
    // Written again, the same bytes.
    EXPECT_EQ(WriteBoneModel(back), file);
}

TEST(N3DBonePolygonModelTest, DamagedBoneRecordsFailCleanly)
{
    const Bytes leaf = JointBytes("b", 0, {1.0f, 0.5f}, {});
    struct Case
    {
        const char *pszName;
        Bytes body;
        NSLResult want;
        uint32_t nBones;
        // Set where the reader drops the whole model. In the other failures the four vertexes read
        // before the bone record stay.
        bool bEmptied = false;
    };
    std::vector<Case> cases;
    {
        Bytes two;
        PutWord(two, 2);
        two.insert(two.end(), leaf.begin(), leaf.end());
        two.insert(two.end(), leaf.begin(), leaf.end());
        cases.push_back({"two roots", two, NSL_RESULT_SUCCESS, 2});
        cases.push_back({"root count 0", WordBytes({0}), NSL_RESULT_SUCCESS, 0});
        // Every cut of a record with two roots fails (never a bone with
        // ranges or weights that were not read); a root read whole stays
        // unless the bytes left could never hold two joints of 36 bytes.
        for (size_t n = 1; n < two.size(); n += 3)
            cases.push_back({"truncated", Bytes(two.begin(), two.begin() + n), NSL_RESULT_FAILED,
                             n >= 4 + leaf.size() && n >= 4 + 2 * 36 ? 1u : 0u});
    }
    {
        // The length would wrap to 0 if it were doubled in 32 bits. The padding supplies bytes, so
        // the record does not fail merely by ending at once.
        Bytes huge = WordBytes({1, 0x80000000u});
        huge.resize(huge.size() + 64, 0);
        cases.push_back({"name length 2^31", huge, NSL_RESULT_FAILED, 0});
        // One root with an empty name, a zero origin and a first vertex of 0, then the count. 2^30
        // weights of four bytes are 2^32 bytes, which is 0 in 32 bits.
        Bytes weights = WordBytes({1, 0, 0, 0, 0, 0, 0x40000000u});
        weights.resize(weights.size() + 64, 0);
        cases.push_back({"vertex count 2^30", weights, NSL_RESULT_FAILED, 0});
        // Five weights are more than the model's four vertexes, even from index 0.
        cases.push_back({"more weights than vertexes", WordBytes({1}) + JointBytes("b", 0, {1, 1, 1, 1, 1}, {}),
                         NSL_RESULT_FAILED, 0});
        cases.push_back(
            {"child count 2^32 - 1", WordBytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFFFFFFFu}), NSL_RESULT_FAILED, 0});
        // Two weights alone would fit into four vertexes, but 3 + 2 is 5. The record itself is
        // well formed, and this is the case that leaves the model empty.
        cases.push_back(
            {"range past the tables", WordBytes({1}) + JointBytes("b", 3, {1, 1}, {}), NSL_RESULT_FAILED, 0, true});
    }
    {
        // A chain of nested children deeper than the limit.
        Bytes chain = JointBytes("c", 0, {}, {});
        // The chain is built from the inside out, each round wrapping the last result as an only
        // child. 299 rounds around the innermost joint make 300 levels; the 255 rounds below make
        // 256, the deepest chain that is accepted.
        for (int depth = 1; depth < 300; ++depth)
            chain = JointBytes("c", 0, {}, {chain});
        cases.push_back({"300 levels", WordBytes({1}) + chain, NSL_RESULT_FAILED, 0});
        Bytes ok = JointBytes("c", 0, {}, {});
        for (int depth = 1; depth < 256; ++depth)
            ok = JointBytes("c", 0, {}, {ok});
        cases.push_back({"256 levels", WordBytes({1}) + ok, NSL_RESULT_SUCCESS, 1});
    }
    for (const Case &c : cases)
    {
        N3DBonePolygonModel model;
        EXPECT_EQ(ReadModel(model, FileWithBones(c.body)), c.want) << c.pszName;
        // Counts roots only, which is why the chain of 256 joints is expected to give 1.
        EXPECT_EQ(model.m_bones.GetSize(), c.nBones) << c.pszName;
        EXPECT_EQ(model.m_nVertexCount, c.bEmptied ? 0u : 4u) << c.pszName;
    }
}

TEST(N3DBonePolygonModelTest, PoseAndAnimationStreamsRoundTripAndRefuseAbsurdCounts)
{
    N3DBonePolygonModel::N3DPose pose;
    N3DBonePolygonModel::POSE_ENTRY entry{};
    entry.rotation = {1, 0, 0, 0};
    entry.position[1] = 2.5f;
    entry.reserved2[35] = 7;
    pose.SetAt(new N3DBonePolygonModel::POSE_ENTRY(entry), L"b");
    entry.flags = 1;
    pose.SetAt(new N3DBonePolygonModel::POSE_ENTRY(entry), L"a");
    const Bytes poseBytes = WriteStream([&](NSLFileObject *f) { return pose.Write(f); });
    // A count word, then for each bone a length word, one two-byte character and the 80 bytes of
    // the entry: 4 + 2 x 86 = 176.
    EXPECT_EQ(poseBytes.size(), 4u + 2 * (4 + 2 + 80));
    N3DBonePolygonModel::N3DPose back;
    ASSERT_EQ(ReadStream(poseBytes, [&](NSLFileObject *f) { return back.Read(f); }), NSL_RESULT_SUCCESS);
    ASSERT_EQ(back.GetSize(), 2u);
    // Comparing all 80 bytes takes in the flags and the reserved bytes, the last of which was set
    // to 7.
    EXPECT_EQ(std::memcmp(back.GetAt(L"a"), pose.GetAt(L"a"), 80), 0);
    N3DBonePolygonModel::N3DPose copy(back);
    EXPECT_EQ(copy.GetAt(L"b")->position[1], 2.5f);

    PoseAnimation anim;
    anim.m_wstrName = L"walk";
    for (uint32_t i = 0; i < 3; ++i)
    {
        auto *pEntry = new N3DBonePolygonModel::N3DPoseAnimationEntry;
        pEntry->m_wstrPose = i == 1 ? L"b" : L"a";
        // The three entries get the scales 0, 0.5 and 1 and the durations 10, 11 and 12, so
        // entries read in the wrong order would be noticed.
        pEntry->m_rTangentScale = 0.5 * i;
        pEntry->m_nDuration = 10 + i;
        anim.m_entries.Add(pEntry);
    }
    const Bytes animBytes = WriteStream([&](NSLFileObject *f) { return anim.Write(f); });
    PoseAnimation animBack;
    ASSERT_EQ(ReadStream(animBytes, [&](NSLFileObject *f) { return animBack.Read(f); }), NSL_RESULT_SUCCESS);
    EXPECT_EQ(WriteStream([&](NSLFileObject *f) { return animBack.Write(f); }), animBytes);
    EXPECT_EQ(animBack.m_entries.GetAt(2)->m_rTangentScale, 1.0);
    EXPECT_EQ(animBack.m_entries.GetAt(1)->m_nDuration, 11u);

    // Counts and lengths beyond the limits or the bytes left, and cuts.
    Bytes manyPoses = WordBytes({0xFFFFFFFFu, 1, 'a'});
    manyPoses.resize(200, 0);
    EXPECT_EQ(ReadStream(manyPoses, [&](NSLFileObject *f) { return back.Read(f); }), NSL_RESULT_FAILED);
    EXPECT_EQ(ReadStream(WordBytes({1, 0x40000000u}), [&](NSLFileObject *f) { return back.Read(f); }),
              NSL_RESULT_FAILED);
    // An animation begins with its own name, so the first word is an empty name and the second the
    // entry count.
    Bytes manyEntries = WordBytes({0, 0xFFFFFFFFu});
    manyEntries.resize(400, 0);
    EXPECT_EQ(ReadStream(manyEntries, [&](NSLFileObject *f) { return animBack.Read(f); }), NSL_RESULT_FAILED);
    EXPECT_EQ(ReadStream(WordBytes({0x7FFFFFFFu}), [&](NSLFileObject *f) { return animBack.Read(f); }),
              NSL_RESULT_FAILED);
    // A name one unit longer than the limit, with all its bytes present.
    Bytes longName = WordBytes({(1u << 15) + 1});
    // 32769 characters take 65538 bytes, and four more stand for the entry count. No byte is
    // lacking, so only the limit on the length can refuse this name.
    longName.resize(longName.size() + (size_t(1) << 16) + 2 + 4, 0);
    EXPECT_EQ(ReadStream(longName, [&](NSLFileObject *f) { return animBack.Read(f); }), NSL_RESULT_FAILED);
    // Starts with an empty stream and never reaches the whole one, so every length tried is a real
    // cut. The same object is read into again and again, and leftovers of an earlier read must not
    // turn a cut stream into a success.
    for (size_t n = 0; n < animBytes.size(); n += 5)
        EXPECT_EQ(ReadStream(Bytes(animBytes.begin(), animBytes.begin() + n),
                             [&](NSLFileObject *f) { return animBack.Read(f); }),
                  NSL_RESULT_FAILED)
            << n;
    for (size_t n = 0; n < poseBytes.size(); n += 7)
        EXPECT_EQ(
            ReadStream(Bytes(poseBytes.begin(), poseBytes.begin() + n), [&](NSLFileObject *f) { return back.Read(f); }),
            NSL_RESULT_FAILED)
            << n;
}

namespace {

// A pose of one bone at a position (identity rotation).
void AddPose(N3DBonePolygonModel &model, const wchar_t *pszPose, const wchar_t *pszBone, float x, uint32_t nFlags = 0)
{
    // An existing pose is extended, not replaced, so two calls with the same pose name give one
    // pose with two bones.
    N3DBonePolygonModel::N3DPose *pPose = model.FindPose(pszPose);
    if (pPose == nullptr)
    {
        pPose = new N3DBonePolygonModel::N3DPose;
        model.m_poses.SetAt(pPose, pszPose);
    }
    N3DBonePolygonModel::POSE_ENTRY entry{};
    entry.flags = nFlags;
    entry.rotation = {1, 0, 0, 0};
    entry.position[0] = x;
    pPose->SetAt(new N3DBonePolygonModel::POSE_ENTRY(entry), pszBone);
}

void AddEntry(PoseAnimation &anim, const wchar_t *pszPose, double v, uint32_t nDuration)
{
    auto *pEntry = new N3DBonePolygonModel::N3DPoseAnimationEntry;
    pEntry->m_wstrPose = pszPose;
    pEntry->m_rTangentScale = v;
    pEntry->m_nDuration = nDuration;
    anim.m_entries.Add(pEntry);
}

// The cubic Bezier of four values at t.
double Bezier(const float *p, double t)
{
    const double s = 1 - t;
    // Each factor is rounded to float before it is multiplied. At t = 0.5 the factors are 0.125,
    // 0.375, 0.375 and 0.125.
    return float(s * s * s) * p[0] + float(3 * t * s * s) * p[1] + float(3 * t * t * s) * p[2] +
           float(t * t * t) * p[3];
}

} // namespace

TEST(N3DBonePolygonModelTest, PoseAnimationBuildsSplinesAndAppliesTimes)
{
    N3DBonePolygonModel model;
    MakeModel(model, 4);
    model.m_bones.Add(MakeBone(L"a", 0, {1.0f}));
    model.m_bones.Add(MakeBone(L"b", 1, {1.0f}));
    // Set before Build, which takes a bone's current transform as the start of its spline. That is
    // why the first point of a is 1 and that of b is 0.
    model.m_bones.GetAt(0)->m_vLocal = K3DVector(1, 0, 0);
    AddPose(model, L"p1", L"a", 3);
    AddPose(model, L"p2", L"a", 5);
    AddPose(model, L"p2", L"b", 8);
    AddPose(model, L"p3", L"a", 4);
    // The flag makes Build pass over this key, so b has a single key, in p2, and stays at 8 from
    // there on.
    AddPose(model, L"p3", L"b", 2, N3DBonePolygonModel::POSE_ENTRY::flagIgnore);
    AddPose(model, L"p4", L"a", 6);
    PoseAnimation anim;
    AddEntry(anim, L"p1", 1.0, 10);
    AddEntry(anim, L"missing", 1.0, 1000); // neither time nor keys
    AddEntry(anim, L"p2", 0.5, 20);
    AddEntry(anim, L"p3", 1.0, 30);
    AddEntry(anim, L"p4", 2.0, 0);
    anim.Build(&model);
    // 10 + 20 + 30 + 0; the 1000 of the missing pose is not counted.
    EXPECT_EQ(anim.m_nTotalTime, 60u);
    ASSERT_EQ(anim.m_boneAnimations.GetSize(), 2u);
    const auto *pA = anim.m_boneAnimations.GetAt(L"a");
    const auto *pB = anim.m_boneAnimations.GetAt(L"b");
    ASSERT_TRUE(pA != nullptr && pB != nullptr);
    // b starts at the accumulated time of its first pose and moves from its
    // rest transform over that span: P0, P0, P1 - v (P1 - P0) / 3, P1.
    ASSERT_EQ(pB->m_durations.GetSize(), 1u);
    // The bone b has no key in p1, so the 10 of that entry is added to the 20 of p2.
    EXPECT_EQ(pB->m_durations.GetAt(0), 30u);
    ASSERT_EQ(pB->m_nPositionPoints, 4u);
    // The third point is 8 - 0.5 x 8 / 3, about 6.667; the scale 0.5 is that of the p2 entry.
    const float bx[4] = {0, 0, 8 - 0.5f * 8 * 0.33333334f, 8};
    for (int i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ(pB->m_pPositionPoints[i].x, bx[i]) << i;
    // a: three segments after four keys (k = 1 through three points, then
    // an append), durations 10, 20, 30, 0.
    ASSERT_EQ(pA->m_durations.GetSize(), 4u);
    EXPECT_EQ(pA->m_durations.GetAt(3), 0u);
    // Neighbouring segments share an end point, so four segments need 3 x 4 + 1 = 13 points and
    // the single one of b needs 4. The keys lie at the indexes 0, 3, 6, 9 and 12.
    ASSERT_EQ(pA->m_nPositionPoints, 13u);
    EXPECT_EQ(pA->GetTotalDuration(), 60u);
    const K3DFloatVector *p = pA->m_pPositionPoints;
    EXPECT_EQ(p[0].x, 1.0f);
    EXPECT_EQ(p[1].x, 1.0f) << "a = 0 keeps the second point at P0";
    // k = 1: e = P2 - P0 = 4, b = 1, c = 1 x 20 / 10 = 2, d = 0.5.
    EXPECT_FLOAT_EQ(p[2].x, 3 - 4.0f / 6);
    EXPECT_FLOAT_EQ(p[4].x, 3 + 4.0f * 2 / 6);
    EXPECT_FLOAT_EQ(p[5].x, 5 + ((3 + 4.0f * 2 / 4) - 5) * float(2 * 0.5 / 3));
    EXPECT_EQ(p[6].x, 5.0f);
    // k = 2 append: D = L - C, r = 0.5 x 30 / 20.
    const float D = p[6].x - p[5].x;
    EXPECT_FLOAT_EQ(p[7].x, p[6].x + 0.75f * D);
    EXPECT_FLOAT_EQ(p[8].x, 4 + (p[6].x + 1.5f * D - 4) * float(2.0 / 3));

    // Times: 0 gives the rest transform, a segment end its key, beyond the
    // total the last key.
    anim.Apply(0);
    EXPECT_DOUBLE_EQ(model.m_bones.GetAt(0)->m_vLocal.x, 1.0);
    EXPECT_DOUBLE_EQ(model.m_bones.GetAt(1)->m_vLocal.x, 0.0);
    anim.Apply(10);
    EXPECT_NEAR(model.m_bones.GetAt(0)->m_vLocal.x, 3.0, 1e-6);
    anim.Apply(30);
    EXPECT_NEAR(model.m_bones.GetAt(0)->m_vLocal.x, 5.0, 1e-6);
    EXPECT_NEAR(model.m_bones.GetAt(1)->m_vLocal.x, 8.0, 1e-6);
    anim.Apply(15);
    // a at u = (1 + 5/20) / 4 = 0.3125: segment 1 of 4, t = 0.25.
    {
        // Segment 1 begins at index 3. Its points 3, 4.333, 5 and 5 give 3.875 at t = 0.25.
        const float seg1[4] = {p[3].x, p[4].x, p[5].x, p[6].x};
        EXPECT_NEAR(model.m_bones.GetAt(0)->m_vLocal.x, Bezier(seg1, 0.25), 1e-5);
    }
    // b over its one segment: u = 15 / 30.
    {
        const float seg[4] = {bx[0], bx[1], bx[2], bx[3]};
        // Halfway along, 0.375 x 6.667 + 0.125 x 8 gives 3.5.
        EXPECT_NEAR(model.m_bones.GetAt(1)->m_vLocal.x, Bezier(seg, 0.5), 1e-5);
    }
    anim.Apply(1000);
    EXPECT_NEAR(model.m_bones.GetAt(0)->m_vLocal.x, 6.0, 1e-6);
    EXPECT_NEAR(model.m_bones.GetAt(1)->m_vLocal.x, 8.0, 1e-6);
    // Identity rotations stay identity after normalising.
    EXPECT_NEAR(model.m_bones.GetAt(0)->m_matLocal.m00, 1.0, 1e-6);

    // Copies carry the splines; ClearBuild drops them.
    PoseAnimation copy;
    // Assigned after Build, so the copy has splines to take over.
    copy = anim;
    EXPECT_EQ(copy.m_boneAnimations.GetAt(L"a")->m_nPositionPoints, 13u);
    copy.ClearBuild();
    EXPECT_EQ(copy.m_boneAnimations.GetSize(), 0u);
    // ClearBuild drops only what Build made. The five entries stay, the one with the missing pose
    // included, so the animation can be built again.
    EXPECT_EQ(copy.m_entries.GetSize(), 5u);
}

TEST(N3DBonePolygonModelTest, ZeroFirstDurationAtTimeZeroTakesTheSegmentEnd)
{
    N3DBonePolygonModel model;
    MakeModel(model, 2);
    model.m_bones.Add(MakeBone(L"a", 0, {1.0f}));
    AddPose(model, L"p1", L"a", 3);
    AddPose(model, L"p2", L"a", 7);
    PoseAnimation anim;
    // The first segment has no length, so at time 0 a plain division of elapsed time by duration
    // would be 0 / 0.
    AddEntry(anim, L"p1", 1.0, 0);
    AddEntry(anim, L"p2", 1.0, 10);
    anim.Build(&model);
    anim.Apply(0);
    // s = 1 of 2 segments: the first key, not NaN.
    EXPECT_NEAR(model.m_bones.GetAt(0)->m_vLocal.x, 3.0, 1e-6);
    EXPECT_FALSE(std::isnan(model.m_bones.GetAt(0)->m_matLocal.m00));

    // Fewer than four points leave the output as it was.
    K3DFloatVector out(9, 9, 9);
    const K3DFloatVector three[3] = {};
    PoseAnimation::EvaluateSpline(three, 3, 0.5, &out);
    EXPECT_EQ(out.x, 9.0f);
}
