// The pose's XML form: round trips and the reader's rules for each child.
#include "threed/anim/k3d_model_pose.h"

#include "common/kovara/ksys_xml_document.h"
#include "tests/support/test_isolation.h"
#include "tests/threed_anim/support/pose_builder.h"
#include "tests/threed_anim/support/pose_dump.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// Wraps the body in a pose element and reads it. The result is -1 if that element cannot be found,
// otherwise whatever ReadXML returns.
int ReadText(K3DModelPose &pose, const wchar_t *pwszBody)
{
    KSystem::KXMLDocument document;
    const std::wstring text = std::wstring(L"<pose>") + pwszBody + L"</pose>";
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns int.
    EXPECT_EQ(document.ParseText(text.c_str(), nullptr), 0);
    KSystem::KXMLDocument *pPose = document.GetChild(L"pose");
    return pPose != nullptr ? pose.ReadXML(pPose) : -1;
}

typedef double Matrix[3][3];

// Replaces a with a · b. The sums collect in a separate matrix, because the old elements of a are
// still needed until the last one is done.
void Multiply(Matrix &a, const Matrix &b)
{
    Matrix r = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                r[i][j] += a[i][k] * b[k][j];
    std::memcpy(a, r, sizeof(r));
}

// M · Rz(z) · Ry(y) · Rx(x), degrees.
void Euler(Matrix &m, double z, double y, double x)
{
    const double d = 3.141592653589793 / 180;
    const Matrix rz = {{std::cos(z * d), -std::sin(z * d), 0}, {std::sin(z * d), std::cos(z * d), 0}, {0, 0, 1}};
    const Matrix ry = {{std::cos(y * d), 0, std::sin(y * d)}, {0, 1, 0}, {-std::sin(y * d), 0, std::cos(y * d)}};
    // The sines here are signed the other way round from the usual form: a positive x turns the y
    // axis towards -z. The expected values of the Euler cases depend on it.
    const Matrix rx = {{1, 0, 0}, {0, std::cos(x * d), std::sin(x * d)}, {0, -std::sin(x * d), std::cos(x * d)}};
    Multiply(m, rz);
    Multiply(m, ry);
    Multiply(m, rx);
}

// Compares matrices, not quaternions, because q and -q stand for the same rotation. The formula
// does not normalise, so a quaternion that is not of unit length gives a scaled matrix and fails.
void ExpectRotation(const K3DQuaternion &q, const Matrix &m)
{
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    const Matrix r = {{w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y)},
                      {2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)},
                      {2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(r[i][j], m[i][j], 1e-9) << i << j;
}

TEST(PoseXMLForm, SeededPosesRoundTrip)
{
    for (uint32_t seed = 1; seed <= 40; ++seed)
    {
        K3DModelPose pose, back;
        pose_test::FillSeededPose(pose, seed);
        KSystem::KXMLDocument document;
        KSystem::KXMLDocument *pRoot = document.GetOrAddElement(L"pose");
        ASSERT_EQ(pose.WriteXML(pRoot), 0);
        // Through the text form, so the writer's digits are what is read.
        KSystem::KString text;
        ASSERT_EQ(document.ToString(text), 0);
        KSystem::KXMLDocument reread;
        ASSERT_EQ(reread.ParseText(text.GetBuffer(), nullptr), 0);
        back.m_reserved = 5;
        ASSERT_EQ(back.ReadXML(reread.GetChild(L"pose")), 0);
        // Applied to the source after it was written, so that what goes into the XML is the full
        // seeded pose.
        pose_test::KeepXMLFields(pose);
        EXPECT_EQ(pose_test::DumpPose(back, 9), pose_test::DumpPose(pose, 9)) << seed;
    }
}

TEST(PoseXMLForm, ReaderCases)
{
    // The body goes inside a pose element and is read into a new pose, which check then examines.
    struct Case
    {
        const char *pszName;
        const wchar_t *pwszBody;
        std::function<void(K3DModelPose &)> check;
    };
    // In the first case the quaternion wins although matrix3 stands before it, and its w of 2 is
    // kept as written, not normalised.
    const std::vector<Case> cases = {
        {"quaternion wins over matrix3",
         L"<joint id='a'><matrix3>0 -1 0 1 0 0 0 0 1</matrix3><quaternion>2 0 0 0</quaternion></joint>",
         [](K3DModelPose &p) { EXPECT_EQ(p.GetJoint(L"a")->m_rotation.w, 2); }},
        {"matrix3 alone", L"<joint id='a'><matrix3>0 -1 0  1 0 0  0 0 1</matrix3></joint>",
         [](K3DModelPose &p) {
             // The nine numbers are read row by row. The first row 0 -1 0 is cos 90, -sin 90, 0,
             // which is a turn of 90 degrees about z.
             Matrix m = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
             Euler(m, 90, 0, 0);
             ExpectRotation(p.GetJoint(L"a")->m_rotation, m);
         }},
        {"euler z 90", L"<joint id='a'><euler_angles z='90'/></joint>",
         [](K3DModelPose &p) {
             // The y and x attributes are absent and count as zero.
             Matrix m = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
             Euler(m, 90, 0, 0);
             ExpectRotation(p.GetJoint(L"a")->m_rotation, m);
         }},
        {"two euler children in document order",
         L"<joint id='a'><euler_angles z='30' y='45' x='60'/><offset>1 2</offset><euler_angles z='-20' y='10' "
         L"x='75'/></joint>",
         [](K3DModelPose &p) {
             // The second element multiplies onto the result of the first. Rotations do not
             // commute, so the two Euler calls must keep the document's order.
             Matrix m = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
             Euler(m, 30, 45, 60);
             Euler(m, -20, 10, 75);
             K3DPoseJoint *j = p.GetJoint(L"a");
             ExpectRotation(j->m_rotation, m);
             // An offset with two numbers instead of three is dropped whole: x stays 0 and does
             // not become 1. The Euler element behind it is still read.
             EXPECT_EQ(j->m_offset.x, 0);
             EXPECT_EQ(j->m_offset.y, 0);
         }},
        {"matrix track of two frames from twenty numbers",
         L"<joint id='a'><matrix44_animation frame_count='2'>1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 "
         L"20</matrix44_animation></joint>",
         [](K3DModelPose &p) {
             // Sixteen numbers fill the first frame. The remaining 17 to 20 fill the first row of
             // the second, and the rest of that frame is zero.
             const KSystem::KArray<K4DFloatMatrix> &t = p.GetJoint(L"a")->m_matrixTrack;
             ASSERT_EQ(t.GetLength(), 2u);
             EXPECT_EQ(t[1].m[0][3], 20);
             EXPECT_EQ(t[1].m[1][0], 0);
             EXPECT_EQ(t[1].m[3][3], 0);
         }},
        {"phys_blend without weight, and none", L"<joint id='a'><phys_blend/></joint><joint id='b'/>",
         [](K3DModelPose &p) {
             // An element without its weight sets 0, whereas a joint without the element keeps the
             // default of 1.
             EXPECT_EQ(p.GetJoint(L"a")->m_physBlend, 0);
             EXPECT_EQ(p.GetJoint(L"b")->m_physBlend, 1.0);
         }},
        {"visible True and sequences",
         L"<mesh_selector id='s' visible='True' sequence='2 0 x 1'/><material_selector id='m' sequence='2 0 1'/>",
         [](K3DModelPose &p) {
             K3DPoseMeshSelector *s = p.GetMeshSelector(L"s");
             // The comparison is case sensitive, so "True" does not count as true.
             EXPECT_FALSE(s->m_visible);
             ASSERT_EQ(s->m_sequence.GetLength(), 4u);
             // A mesh sequence keeps only zero or non-zero: 2 becomes 1, and "x", which is no
             // number, becomes 0. The material sequence below keeps its numbers, 2 included.
             const uint8_t bytes[] = {1, 0, 0, 1};
             for (int i = 0; i < 4; ++i)
                 EXPECT_EQ(s->m_sequence[i], bytes[i]);
             K3DPoseMaterialSelector *m = p.GetMaterialSelector(L"m");
             ASSERT_EQ(m->m_sequence.GetLength(), 3u);
             EXPECT_EQ(m->m_sequence[0], 2u);
             EXPECT_EQ(m->m_sequence[2], 1u);
         }},
        {"morph weights by frame count and targets",
         L"<morphing id='a'><target><entry id='x'/><entry id='y'/><entry id='z'/></target>"
         L"<animation frame_count='2'>1 2 3&#10;4 5 6&#10;7</animation></morphing>"
         L"<morphing id='b'><animation frame_count='2'>1 2 3</animation></morphing>",
         [](K3DModelPose &p) {
             // Two frames times three targets make six weights, so the seventh number is ignored.
             // Morph "b" has no targets, and two frames times none leave it without weights.
             EXPECT_EQ(p.GetMorph(L"a")->m_weights.GetLength(), 6u);
             EXPECT_EQ(p.GetMorph(L"a")->m_weights[5], 6);
             EXPECT_EQ(p.GetMorph(L"b")->m_weights.GetLength(), 0u);
         }},
        {"joints refused, the rest read",
         L"<joint><quaternion>1 0 0 0</quaternion></joint><joint id='q'><quaternion>1 0 0</quaternion></joint>"
         L"<joint id='ok'/><mesh_selector sequence='1'/>",
         [](K3DModelPose &p) {
             // Refused here are the joint without an id, the joint "q" whose quaternion has three
             // numbers, and the mesh selector without an id. ReadXML still returns 0 for such a
             // body.
             EXPECT_EQ(p.GetJointCount(), 1u);
             EXPECT_NE(p.GetJoint(L"ok"), nullptr);
             EXPECT_EQ(p.GetMeshSelectorCount(), 0u);
         }},
        // Frame counts above the caps leave the track empty; the entry stays.
        {"frame counts above the caps",
         L"<joint id='a'><quaternion_animation frame_count='4294967295'>1 2 3 4</quaternion_animation>"
         L"<matrix44_animation frame_count='1048577'>1</matrix44_animation></joint>"
         L"<morphing id='m'><target><entry id='x'/><entry id='y'/><entry id='z'/></target>"
         L"<animation frame_count='6000000'>1</animation></morphing>",
         [](K3DModelPose &p) {
             // The counts asked for are the largest 32-bit value, one more than 2^20, and six
             // million frames for three targets, which would be 18 million weights. The reader
             // must refuse them before it sizes an array by them.
             ASSERT_NE(p.GetJoint(L"a"), nullptr);
             EXPECT_EQ(p.GetJoint(L"a")->m_rotationTrack.GetLength(), 0u);
             EXPECT_EQ(p.GetJoint(L"a")->m_matrixTrack.GetLength(), 0u);
             ASSERT_NE(p.GetMorph(L"m"), nullptr);
             EXPECT_EQ(p.GetMorph(L"m")->m_weights.GetLength(), 0u);
         }},
    };
    for (const Case &c : cases)
    {
        // The checks run inside lambdas, where a failed ASSERT ends just that check. The trace
        // tells which case it was.
        SCOPED_TRACE(c.pszName);
        K3DModelPose pose;
        ASSERT_EQ(ReadText(pose, c.pwszBody), 0);
        c.check(pose);
    }
}

TEST(PoseXMLForm, LoadXMLWithoutPoseLeavesThePose)
{
    const std::wstring path = nolvix_test::PrivateTempFolder() + L"pose_no_root.xml";
    KSystem::KXMLDocument document;
    document.GetOrAddElement(L"library");
    ASSERT_EQ(document.SaveFile(path.c_str()), 0);
    K3DModelPose pose;
    pose.m_duration = 9;
    pose.SetJoint(L"j", new K3DPoseJoint);
    // The file is well-formed but has no pose element. The result is 1, and the duration and the
    // joint set before the call stay.
    EXPECT_EQ(pose.LoadXML(path.c_str()), 1);
    EXPECT_EQ(pose.m_duration, 9u);
    EXPECT_EQ(pose.GetJointCount(), 1u);

    K3DModelPose saved;
    pose_test::FillSeededPose(saved, 3);
    ASSERT_EQ(saved.SaveXML(path.c_str()), 0);
    // The pose still holds "j" and the duration of 9 here, so this load is tested on top of
    // existing contents.
    EXPECT_EQ(pose.LoadXML(path.c_str()), 0);
    pose_test::KeepXMLFields(saved);
    EXPECT_EQ(pose_test::DumpPose(pose, 9), pose_test::DumpPose(saved, 9));
}

} // namespace
