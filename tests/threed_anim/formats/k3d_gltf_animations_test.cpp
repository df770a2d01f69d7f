// glTF animations played into poses: frame counts and durations, names,
// the sampling of every interpolation (the splines against the key spline
// routines), joint matrices and morph rows, each channel message, and the
// mends for unbounded key times, the frame budget and rest rotations.
#include "tests/threed_anim/support/gltf_import_support.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/anim/k3d_pose_records.h"
#include "threed/math/k3d_key_spline.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace gltf_test;

namespace {

// Node 0 "Arm" at glTF (0, 1, 0) (parent rotation given), node 1 "Face"
// with a mesh of three morph targets, node 2 "Plain" with a mesh without
// targets; the animations' JSON given, their accessors made by the caller.
Bytes AnimatedFile(GlbBuilder &b, const std::string &animations, const char *pszArmParent = "")
{
    // Each target has its own accessor of three position deltas, which move the second vertex by 1
    // along y and leave the other two.
    std::string targets = ",\"targets\":[";
    for (int k = 0; k < 3; ++k)
        targets += Fmt("%s{\"POSITION\":%d}", k != 0 ? "," : "", b.Floats({0, 0, 0, 0, 1, 0, 0, 0, 0}, "VEC3"));
    std::string face = TrianglePrimitive(b, 0);
    // The targets must land inside the primitive's JSON object, so they go in before its last
    // character, the closing brace.
    face.insert(face.size() - 1, targets + "]");
    const std::string plain = TrianglePrimitive(b, 0);
    // The array is left open here and closed in the Build call, so that a parent node can still be
    // appended.
    std::string nodes = "\"nodes\":[{\"name\":\"Arm\",\"translation\":[0,1,0]},{\"name\":\"Face\",\"mesh\":0},"
                        "{\"name\":\"Plain\",\"mesh\":1}";
    std::string roots = "0,1,2";
    if (*pszArmParent != 0)
    {
        // The parent comes last, as node 3, so the node numbers 0 to 2 used by the channels stay
        // valid. Its extra properties are raw JSON and must begin with a comma. Arm is now its
        // child, so the scene lists node 3 in place of node 0.
        nodes += Fmt(",{\"name\":\"Parent\",\"children\":[0]%s}", pszArmParent);
        roots = "3,1,2";
    }
    return b.Build("\"materials\":[{}],\"meshes\":[{\"name\":\"Face\",\"primitives\":[" + face +
                   "]},{\"name\":\"Plain\",\"primitives\":[" + plain + "]}]," + nodes + "],\"scenes\":[{\"nodes\":[" +
                   roots + "]}],\"animations\":[" + animations + "]");
}

// The sampler number counts within the channel's own animation, the node number within the file.
// Neither number nor the path is checked, which lets tests write channels the importer must
// refuse.
std::string Channel(int sampler, int node, const char *pszPath)
{
    return Fmt("{\"sampler\":%d,\"target\":{\"node\":%d,\"path\":\"%s\"}}", sampler, node, pszPath);
}

// Input and output are the accessor numbers of the key times and key values. The interpolation
// goes in exactly as spelled, so unknown names can be tested.
std::string Sampler(int input, int output, const char *pszInterpolation = "LINEAR")
{
    return Fmt("{\"input\":%d,\"output\":%d,\"interpolation\":\"%s\"}", input, output, pszInterpolation);
}

// A null name leaves the property out altogether, which is how the unnamed animations are made.
std::string Animation(const char *pszName, const std::string &channels, const std::string &samplers)
{
    std::string s = "{";
    if (pszName != nullptr)
        s += Fmt("\"name\":\"%s\",", pszName);
    return s + "\"channels\":[" + channels + "],\"samplers\":[" + samplers + "]}";
}

K3DModelPose *PoseOf(Import &im, const wchar_t *pwszName)
{
    return im.model.GetPoseLibrary().GetPose(pwszName);
}

// The answer is null both when the pose is missing and when the pose has no such joint.
const K3DPoseJoint *JointOf(Import &im, const wchar_t *pwszPose, const wchar_t *pwszBone = L"Arm")
{
    K3DModelPose *pPose = PoseOf(im, pwszPose);
    return pPose != nullptr ? pPose->GetJoint(pwszBone) : nullptr;
}

} // namespace

TEST(GltfAnimationTest, FramesDurationsAndNames)
{
    GlbBuilder b;
    const int t1 = b.Floats({0, 1}, "SCALAR");
    // 1.01 s at 60 frames per second is 60.6 frames. The part frame is dropped, so 60 are expected
    // below; rounding would give 61.
    const int t101 = b.Floats({0, 1.01f}, "SCALAR");
    // With both keys at time 0 the animation has no length. Its pose must still be made, with the
    // joint and morph entries but no frames.
    const int t0 = b.Floats({0, 0}, "SCALAR");
    const int move = b.Floats({0, 1, 0, 0, 2, 0}, "VEC3");
    // Two keys of three weights each, one for each morph target: (0, 0, 0) and (1, 0.5, 0).
    const int weights = b.Floats({0, 0, 0, 1, 0.5f, 0}, "SCALAR");
    const std::string animations = Animation("move", Channel(0, 0, "translation"), Sampler(t1, move)) + "," +
                                   Animation("longer", Channel(0, 0, "translation"), Sampler(t101, move)) + "," +
                                   Animation("still", Channel(0, 0, "translation") + "," + Channel(1, 1, "weights"),
                                             Sampler(t0, move) + "," + Sampler(t0, weights)) +
                                   "," + Animation(nullptr, Channel(0, 1, "weights"), Sampler(t1, weights)) + "," +
                                   Animation(nullptr, Channel(0, 1, "weights"), Sampler(t1, weights));
    Import im(AnimatedFile(b, animations));
    ASSERT_EQ(im.result, 0);

    K3DModelPose *pMove = PoseOf(im, L"move");
    ASSERT_NE(pMove, nullptr);
    EXPECT_EQ(pMove->m_duration, 1000u);
    // The rate is stored in units of 1/65536 frame per second: 60 x 65536 = 3932160.
    EXPECT_EQ(pMove->m_frameRate, 3932160u);
    EXPECT_EQ(pMove->m_reserved, 0u);
    const K3DPoseJoint *pJoint = JointOf(im, L"move");
    ASSERT_NE(pJoint, nullptr);
    ASSERT_EQ(pJoint->m_matrixTrack.GetLength(), 60u);
    // Rest (0, 1, 0) to (0, 2, 0): offsets (0, 0, 0) at the start, half of
    // (0, -1, 0) half way; rotation stays the identity.
    EXPECT_EQ(pJoint->m_matrixTrack[0].m[1][3], 0.0f);
    // At 0.5 s the glTF y is 1.5. Less the rest value 1 this is 0.5, and the change of axes turns
    // y round, giving -0.5.
    EXPECT_FLOAT_EQ(pJoint->m_matrixTrack[30].m[1][3], -0.5f);
    // Frame f is sampled at f/60 s, so the last of the 60 frames lies at 59/60 s and the key at 1
    // s is not reached.
    EXPECT_FLOAT_EQ(pJoint->m_matrixTrack[59].m[1][3], -59.0f / 60.0f);
    EXPECT_EQ(pJoint->m_matrixTrack[30].m[0][0], 1.0f);
    EXPECT_EQ(pJoint->m_matrixTrack[30].m[3][3], 1.0f);
    EXPECT_EQ(JointOf(im, L"longer")->m_matrixTrack.GetLength(), 60u);

    K3DModelPose *pStill = PoseOf(im, L"still");
    ASSERT_NE(pStill, nullptr);
    EXPECT_EQ(pStill->m_duration, 0u);
    ASSERT_NE(pStill->GetJoint(L"Arm"), nullptr);
    EXPECT_EQ(pStill->GetJoint(L"Arm")->m_matrixTrack.GetLength(), 0u);
    ASSERT_NE(pStill->GetMorph(L"Face"), nullptr);
    EXPECT_EQ(pStill->GetMorph(L"Face")->m_weights.GetLength(), 0u);

    // Weights: rows of 1 + 3 values, 1 - sum first.
    K3DModelPose *pUnnamed = PoseOf(im, L"");
    // The first unnamed animation keeps the empty name. The second then collides with it, is
    // stored as "1" and causes the one warning counted below.
    ASSERT_NE(pUnnamed, nullptr);
    K3DPoseMorph *pMorph = pUnnamed->GetMorph(L"Face");
    ASSERT_NE(pMorph, nullptr);
    // Entry 0 is the unmorphed shape with an empty name, followed by the mesh's three targets. The
    // file gives the targets no names, so they are made from the mesh name and a number.
    ASSERT_EQ(pMorph->m_targets.GetLength(), 4u);
    EXPECT_EQ(pMorph->m_targets.GetAt(0)->GetLength(), 0u);
    EXPECT_EQ(*pMorph->m_targets.GetAt(1), KSystem::KString(L"Face_morph1"));
    // 60 frames of 4 values, so the row of frame f starts at index f x 4.
    ASSERT_EQ(pMorph->m_weights.GetLength(), 240u);
    // Half way the weights are (0.5, 0.25, 0), which add up to 0.75, so 0.25 is left for entry 0.
    EXPECT_FLOAT_EQ(pMorph->m_weights[30 * 4 + 0], 0.25f);
    EXPECT_FLOAT_EQ(pMorph->m_weights[30 * 4 + 1], 0.5f);
    EXPECT_FLOAT_EQ(pMorph->m_weights[30 * 4 + 2], 0.25f);
    EXPECT_FLOAT_EQ(pMorph->m_weights[30 * 4 + 3], 0.0f);
    EXPECT_NE(PoseOf(im, L"1"), nullptr);
    EXPECT_EQ(im.importer.CountWarnings(L"：アニメーション名が重複しています"), 1);
}

TEST(GltfAnimationTest, SamplingKinds)
{
    GlbBuilder b;
    const int times = b.Floats({0, 1}, "SCALAR");
    const int stepTimes = b.Floats({0, 0.5f, 1}, "SCALAR");
    // glTF writes x, y, z, w, so the keys are the identity and a half turn about z. The engine's
    // quaternion takes w first.
    const int turn = b.Floats({0, 0, 0, 1, 0, 0, 1, 0}, "VEC4");
    const int move = b.Floats({0, 1, 0, 0, 2, 0}, "VEC3");
    const int away = b.Floats({0, 5, 0, 0, 7, 0}, "VEC3");
    const int steps = b.Floats({0, 5, 0, 0, 7, 0, 0, 7, 0}, "VEC3");
    // The order of these animations matters. A node keeps its last sampled values from one
    // animation to the next, so "rotateOnly" must come straight after "both" for the translation
    // check at the end.
    const std::string animations =
        Animation("turn", Channel(0, 0, "rotation"), Sampler(times, turn)) + "," +
        Animation("step", Channel(0, 0, "translation"), Sampler(stepTimes, steps, "STEP")) + "," +
        Animation("lower", Channel(0, 0, "translation"), Sampler(times, move, "cubicspline")) + "," +
        Animation("both", Channel(0, 0, "translation") + "," + Channel(1, 0, "rotation"),
                  Sampler(times, away) + "," + Sampler(times, turn)) +
        "," + Animation("rotateOnly", Channel(0, 0, "rotation"), Sampler(times, turn));
    Import im(AnimatedFile(b, animations));
    ASSERT_EQ(im.result, 0);
    // Half way between (0, 0, 0, 1) and (0, 0, 1, 0): (w, z) = (0.7071,
    // 0.7071), a quarter turn about z, conjugated by the axes.
    const K3DPoseJoint *pTurn = JointOf(im, L"turn");
    ASSERT_NE(pTurn, nullptr);
    const K4DFloatMatrix &m = pTurn->m_matrixTrack[30];
    // A quarter turn about z has m01 = -1 and m10 = 1. Turning round the y and z axes on both
    // sides flips these two signs and leaves m22 at 1.
    EXPECT_NEAR(m.m[0][0], 0.0f, 1e-6);
    EXPECT_NEAR(m.m[0][1], 1.0f, 1e-6);
    EXPECT_NEAR(m.m[1][0], -1.0f, 1e-6);
    EXPECT_NEAR(m.m[2][2], 1.0f, 1e-6);
    // STEP holds key 0 up to its next key's time (0.5 s): offset (0, 5, 0)
    // less the rest, then key 1.
    const K3DPoseJoint *pStep = JointOf(im, L"step");
    ASSERT_NE(pStep, nullptr);
    ASSERT_EQ(pStep->m_matrixTrack.GetLength(), 60u);
    EXPECT_FLOAT_EQ(pStep->m_matrixTrack[29].m[1][3], -4.0f);
    // Frame 30 falls exactly on the key at 0.5 s and still shows key 0, with -(5 - 1) = -4. Only a
    // time past the key takes the next value, so frame 31 shows -(7 - 1) = -6.
    EXPECT_FLOAT_EQ(pStep->m_matrixTrack[30].m[1][3], -4.0f);
    EXPECT_FLOAT_EQ(pStep->m_matrixTrack[31].m[1][3], -6.0f);
    // An interpolation name in lower case: a warning, linear.
    EXPECT_EQ(im.importer.CountWarnings(L"lower：不明な補完法です cubicspline"), 1);
    EXPECT_FLOAT_EQ(JointOf(im, L"lower")->m_matrixTrack[30].m[1][3], -0.5f);
    // The rotation-only animation keeps the translation where "both" left
    // it (its last sampled frame, 59/60 of the way to (0, 7, 0)).
    const K3DPoseJoint *pBoth = JointOf(im, L"both");
    const K3DPoseJoint *pRotate = JointOf(im, L"rotateOnly");
    ASSERT_NE(pRotate, nullptr);
    EXPECT_EQ(pRotate->m_matrixTrack[0].m[1][3], pBoth->m_matrixTrack[59].m[1][3]);
    // By frame 45 the joint has turned well away from its start, yet the offset is the same,
    // because the node's own rotation does not enter it.
    EXPECT_EQ(pRotate->m_matrixTrack[45].m[1][3], pBoth->m_matrixTrack[59].m[1][3]);
}

// The key times are unevenly spaced, so a spline that assumed equal steps would miss the expected
// curve. Only x changes: y stays at its rest value 1 and z at 0, and x has rest value 0 and keeps
// its sign in the engine's axes, so the matrix element is the spline value itself.
TEST(GltfAnimationTest, SplinesFollowTheKeySpline)
{
    GlbBuilder b;
    const std::vector<float> keyTimes = {0, 0.3f, 0.5f, 0.9f, 1.2f, 1.4f, 2.0f};
    const std::vector<float> keyValues = {0, 2, -1, 4, 3, 0, 1};
    std::vector<float> translations, cubic;
    for (size_t k = 0; k < keyTimes.size(); ++k)
    {
        translations.insert(translations.end(), {keyValues[k], 1, 0});
        // In-tangent, value, out-tangent: only the value counts.
        cubic.insert(cubic.end(), {9, 9, 9, keyValues[k], 1, 0, -9, -9, -9});
    }
    const int times = b.Floats(keyTimes, "SCALAR");
    const std::string animations =
        Animation("catmull", Channel(0, 0, "translation"),
                  Sampler(times, b.Floats(translations, "VEC3"), "CATMULLROMSPLINE")) +
        "," + Animation("cubic", Channel(0, 0, "translation"), Sampler(times, b.Floats(cubic, "VEC3"), "CUBICSPLINE"));
    Import im(AnimatedFile(b, animations));
    ASSERT_EQ(im.result, 0);
    // The floats are widened, not written again as doubles: 0.3f is not the double 0.3, and the
    // exact comparisons below need the very key times and values stored in the file.
    std::vector<double> x(keyTimes.begin(), keyTimes.end()), y(keyValues.begin(), keyValues.end());
    K3DSpline spline;
    // The values come before the key times in this call.
    ASSERT_EQ(FitWindowedSpline(spline, y.data(), x.data(), static_cast<uint32_t>(x.size())), 0);
    const K3DPoseJoint *pCatmull = JointOf(im, L"catmull");
    const K3DPoseJoint *pCubic = JointOf(im, L"cubic");
    ASSERT_NE(pCatmull, nullptr);
    ASSERT_NE(pCubic, nullptr);
    ASSERT_EQ(pCatmull->m_matrixTrack.GetLength(), 120u);
    for (uint32_t f = 0; f < 120; ++f)
    {
        // The time is computed as the frame number over 60 in double, and the result is narrowed
        // to float only at the end. Another order of rounding could change the last bit and fail
        // the exact comparison.
        const double t = f / 60.0;
        EXPECT_EQ(pCatmull->m_matrixTrack[f].m[0][3], static_cast<float>(EvaluateSpline(spline, t))) << f;
        EXPECT_EQ(pCubic->m_matrixTrack[f].m[0][3], static_cast<float>(EvaluateSpline(spline, t))) << f;
    }
}

TEST(GltfAnimationTest, ChannelMessages)
{
    GlbBuilder b;
    const int times = b.Floats({0, 1}, "SCALAR");
    const int move = b.Floats({0, 1, 0, 0, 2, 0}, "VEC3");
    // One value for two keys, so the counts cannot match.
    const int shortValues = b.Floats({0, 1, 0}, "VEC3");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        std::string channel;
        std::string sampler;
        const wchar_t *pwszMessage;
    };
    // A row's place is part of its test: row i becomes animation "a" followed by i, and its
    // message begins with that name. A row put in the middle shifts all later names, and the rows
    // from 9 on must remain those with bad key times. Row 8 fails because two CUBICSPLINE keys
    // need six values and only two are there. Row 14 ends at 3601 s, while the frame budget test
    // shows that 3600 s is still accepted.
    const Case cases[] = {
        {Channel(4, 0, "translation"), Sampler(times, move), L"a0：サンプラー指標が不正です"},
        {Channel(0, 9, "translation"), Sampler(times, move), L"a1：ターゲット指標が不正です"},
        {Channel(0, 0, "weights"), Sampler(times, move), L"a2：モーフィング対象がメッシュではありません"},
        {Channel(0, 2, "weights"), Sampler(times, move), L"a3：メッシュにモーフィング対象がありません"},
        {Channel(0, 0, "pointer"), Sampler(times, move), L"a4：未対応のターゲットパス pointer"},
        {Channel(0, 0, "translation"), Sampler(99, move), L"a5：キーフレーム時間を取得できません"},
        {Channel(0, 0, "translation"), Sampler(times, 99), L"a6：キーフレーム値を取得できません"},
        {Channel(0, 0, "translation"), Sampler(times, shortValues),
         L"a7：キーフレーム値の数がキーフレームと一致しません"},
        {Channel(0, 0, "translation"), Sampler(times, move, "CUBICSPLINE"),
         L"a8：キーフレーム値の数がキーフレームと一致しません"},
        // Key times that would make the frames practically endless.
        {Channel(0, 0, "translation"), Sampler(b.Floats({0, 1e30f}, "SCALAR"), move),
         L"a9：キーフレーム時間を取得できません"},
        {Channel(0, 0, "translation"), Sampler(b.Floats({0, inf}, "SCALAR"), move),
         L"a10：キーフレーム時間を取得できません"},
        {Channel(0, 0, "translation"), Sampler(b.Floats({nan, 1}, "SCALAR"), move),
         L"a11：キーフレーム時間を取得できません"},
        {Channel(0, 0, "translation"), Sampler(b.Floats({-1, 1}, "SCALAR"), move),
         L"a12：キーフレーム時間を取得できません"},
        {Channel(0, 0, "translation"), Sampler(b.Floats({1, 0.5f}, "SCALAR"), move),
         L"a13：キーフレーム時間を取得できません"},
        {Channel(0, 0, "translation"), Sampler(b.Floats({0, 3601}, "SCALAR"), move),
         L"a14：キーフレーム時間を取得できません"},
    };
    std::string animations;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        animations +=
            (i != 0 ? "," : "") + Animation(Fmt("a%u", (unsigned)i).c_str(), cases[i].channel, cases[i].sampler);
    Import im(AnimatedFile(b, animations));
    // Errors in single channels do not fail the import as a whole; every row below still finds its
    // pose.
    ASSERT_EQ(im.result, 0);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        EXPECT_EQ(im.importer.CountErrors(cases[i].pwszMessage), 1) << i;
        K3DModelPose *pPose = PoseOf(im, KSystem::KString(Fmt("a%u", (unsigned)i).c_str()).GetBuffer());
        ASSERT_NE(pPose, nullptr) << i;
        if (i >= 9)
        {
            // The rejected times leave the pose without frames.
            EXPECT_EQ(pPose->m_duration, 0u) << i;
            ASSERT_NE(pPose->GetJoint(L"Arm"), nullptr) << i;
            EXPECT_EQ(pPose->GetJoint(L"Arm")->m_matrixTrack.GetLength(), 0u) << i;
        }
    }
    // The total matches the number of rows, so no channel reports a second error besides its
    // expected one.
    EXPECT_EQ(im.importer.errors.size(), sizeof(cases) / sizeof(cases[0]));
}

TEST(GltfAnimationTest, FrameBudget)
{
    // An hour at 60 frames a second over twenty joints passes 256 MiB of
    // matrices: the pose is made without frames.
    GlbBuilder b;
    // 3600 s x 60 = 216000 frames. With 64 bytes a matrix, twenty joints need 276480000 bytes,
    // above the 268435456 of 256 MiB; nineteen would need 262656000 and fit.
    const int times = b.Floats({0, 3600}, "SCALAR");
    const int move = b.Floats({0, 0, 0, 0, 1, 0}, "VEC3");
    std::string nodes = "\"nodes\":[", channels;
    for (int i = 0; i < 20; ++i)
    {
        nodes += Fmt("%s{\"name\":\"j%d\"}", i != 0 ? "," : "", i);
        // All twenty channels share sampler 0, so the file stays small while the frames are
        // counted for each joint.
        channels += (i != 0 ? "," : "") + Channel(0, i, "translation");
    }
    std::string roots;
    for (int i = 0; i < 20; ++i)
        roots += Fmt("%s%d", i != 0 ? "," : "", i);
    Import im(b.Build(nodes + "],\"scenes\":[{\"nodes\":[" + roots + "]}],\"animations\":[" +
                      Animation("hour", channels, Sampler(times, move)) + "]"));
    ASSERT_EQ(im.result, 0);
    EXPECT_EQ(im.importer.CountErrors(L"hour：アニメーションが長すぎます"), 1);
    K3DModelPose *pPose = PoseOf(im, L"hour");
    ASSERT_NE(pPose, nullptr);
    // The duration and the twenty joint entries stay in place although the frames are left out.
    EXPECT_EQ(pPose->m_duration, 3600000u);
    EXPECT_EQ(pPose->GetJointCount(), 20u);
    EXPECT_EQ(pPose->GetJoint(L"j3")->m_matrixTrack.GetLength(), 0u);
    // Called directly, the import of this animation answers 3, while the import of the whole file
    // answered 0: an animation that is too long does not stop the rest.
    EXPECT_EQ(im.importer.ImportAnimation(0), 3);
}

TEST(GltfAnimationTest, RestRotationOfAncestors)
{
    // The parent is turned a quarter about z at rest: the child's motion
    // along its own x is a motion along the parent's y in model space.
    const double h = std::sqrt(0.5);
    GlbBuilder b;
    const int times = b.Floats({0, 1}, "SCALAR");
    const int move = b.Floats({0, 1, 0, 0, 2, 0}, "VEC3");
    const int turn = b.Floats({0, 0, 0, 1, 0, 0, 1, 0}, "VEC4");
    // The order is x, y, z, w, so z = w = 0.7071 is a quarter turn about z. Seventeen digits carry
    // a double through text without loss.
    const std::string rotated = Fmt(",\"rotation\":[0,0,%.17g,%.17g]", h, h);
    Import im(AnimatedFile(b,
                           Animation("move", Channel(0, 0, "translation"), Sampler(times, move)) + "," +
                               Animation("turn", Channel(0, 0, "rotation"), Sampler(times, turn)),
                           rotated.c_str()));
    ASSERT_EQ(im.result, 0);
    const K3DPoseJoint *pMove = JointOf(im, L"move");
    ASSERT_NE(pMove, nullptr);
    // glTF: parent turn x (0, 0.5, 0) = (-0.5, 0, 0); the engine's axes keep x.
    EXPECT_NEAR(pMove->m_matrixTrack[30].m[0][3], -0.5f, 1e-6);
    EXPECT_NEAR(pMove->m_matrixTrack[30].m[1][3], 0.0f, 1e-6);
    // The child's own quarter turn about z stays a turn about the model's z.
    const K3DPoseJoint *pTurn = JointOf(im, L"turn");
    // Turns about the same axis can be swapped, so the parent's rest turn cancels out and the
    // values equal those of the joint without a parent.
    EXPECT_NEAR(pTurn->m_matrixTrack[30].m[0][1], 1.0f, 1e-6);
    EXPECT_NEAR(pTurn->m_matrixTrack[30].m[1][0], -1.0f, 1e-6);

    // Without a turned ancestor the frame is exactly m_axis x M x L^-1 x
    // m_axis^-1 with the offset m_axis x (t - tL).
    GlbBuilder plainBuilder;
    const int t2 = plainBuilder.Floats({0, 1}, "SCALAR");
    // Neither key has unit length: the squares add up to 0.95 and 0.85. All four parts differ from
    // 0, so every element of the matrix is put to use.
    const int r2 = plainBuilder.Floats({0.1f, 0.2f, 0.3f, 0.9f, -0.2f, 0.4f, 0.1f, 0.8f}, "VEC4");
    Import plain(AnimatedFile(plainBuilder, Animation("r", Channel(0, 0, "rotation"), Sampler(t2, r2)),
                              ",\"translation\":[3,0,0]"));
    ASSERT_EQ(plain.result, 0);
    // This works because "r" is the only animation; a later one that moved the node would
    // overwrite the record.
    const K3DModelGLTFImporter::NodeRecord *pRecord = plain.importer.GetNodeRecord(0);
    ASSERT_NE(pRecord, nullptr);
    const K3DPoseJoint *pJoint = JointOf(plain, L"r");
    ASSERT_NE(pJoint, nullptr);
    // The record holds the last sampled rotation (frame 59).
    const K3DQuaternion &q = pRecord->rotation;
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    // The diagonal uses the form with all four squares. The shorter 1 - 2(yy + zz) agrees with it
    // only for a quaternion of exact unit length.
    const K3DMatrix M(w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y), 2 * (x * y + w * z),
                      w * w - x * x + y * y - z * z, 2 * (y * z - w * x), 2 * (x * z - w * y), 2 * (y * z + w * x),
                      w * w - x * x - y * y + z * z);
    // A keeps x and turns y and z round, and it is its own inverse. Arm has no rest rotation of
    // its own, so L is the identity.
    const K3DMatrix A(1, -1, -1);
    K3DMatrix Ainv, Linv;
    Ainv.InverseOf(A);
    Linv.InverseOf(K3DMatrix(1, 1, 1));
    // The factors are multiplied in the order of the formula above, since the elements are
    // compared exactly after narrowing to float.
    const K3DMatrix Y = A * (M * Linv) * Ainv;
    const K4DFloatMatrix &last = pJoint->m_matrixTrack[59];
    EXPECT_EQ(last.m[0][0], static_cast<float>(Y.m00));
    EXPECT_EQ(last.m[0][1], static_cast<float>(Y.m01));
    EXPECT_EQ(last.m[1][2], static_cast<float>(Y.m12));
    EXPECT_EQ(last.m[2][0], static_cast<float>(Y.m20));
    // Only the rotation is animated, so t equals tL and the offset is 0. The parent's translation
    // of 3 along x is no rotation and leaves the formula as it is.
    EXPECT_EQ(last.m[1][3], 0.0f);
}
