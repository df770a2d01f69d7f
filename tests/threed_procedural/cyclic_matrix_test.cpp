// The "cyclic_matrix" controller: its parameter table, the rotation it
// writes (spin × alignment × base), movement along the path with the
// tangent and camera alignments, manual movement, the reset pose, the
// document's movement parameters and the instance-set rotation.
#include "tests/support/threed_composer/composition_run.h"
#include "tests/threed_procedural/cyclic_test_support.h"
#include "threed/procedural/k3d_cyclic_matrix_controller.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace KovaraGL;
using namespace cyclic_test;

namespace {

typedef K3DCyclicMatrixController CM;
typedef K3DSceneComposer SC;
const double kPi = 3.141592653589793;

K3DVector Position(SC::CommonSerializer &item)
{
    return item.GetItemRecord()->m_vLocal;
}

// The members are copied into arrays row by row, so the index in a failure message is 3 × row +
// column.
void ExpectMatrix(const K3DMatrix &expected, const K3DMatrix &m, double tolerance = 1e-12)
{
    const double a[9] = {expected.m00, expected.m01, expected.m02, expected.m10, expected.m11,
                         expected.m12, expected.m20, expected.m21, expected.m22};
    const double b[9] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22};
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(a[i], b[i], tolerance) << i;
}

void ExpectVector(const K3DVector &expected, const K3DVector &v, double tolerance = 1e-6)
{
    EXPECT_NEAR(expected.x, v.x, tolerance);
    EXPECT_NEAR(expected.y, v.y, tolerance);
    EXPECT_NEAR(expected.z, v.z, tolerance);
}

// A column is where the turn takes that axis: 0 for X, 2 for Z. j runs from 0 to 2, and the
// pointers rely on the three values of a row lying next to each other in K3DMatrix.
K3DVector Column(const K3DMatrix &m, int j)
{
    const double *rows[3] = {&m.m00, &m.m10, &m.m20};
    return K3DVector(rows[0][j], rows[1][j], rows[2][j]);
}

// The controller on its own item, stepped as the item steps it.
struct Rig
{
    // The item keeps the controller once it is added; pController only refers to it and is not
    // deleted here.
    Rig() : pController(new CM) { item.AddController(pController); }
    // Calls Advance itself and not the item's update, so a test chooses the scene and the time of
    // each step.
    void Step(uint32_t ms, K3DScene *pScene = nullptr) { pController->Advance(pScene, &item, (int32_t)ms); }

    PlacedItem item;
    CM *pController;
};

} // namespace

TEST(CyclicMatrixController, ParameterTableAndDefaults)
{
    const FullRow rows[] = {
        {L"rot_axis_type", L"回転軸", nullptr, 9, 0x101D, 0, 1},
        {L"dynamic_rotation", L"補助回転", nullptr, 9, 0x100D, 0, 1},
        {L"rot_axis_vec", L"回転ベクトル", nullptr, 2, 0x1001, 0, 1},
        {L"base_rotate", L"ベース回転", nullptr, 4, 0x1002, 0, 1},
        {L"instance_rot", L"インスタンス回転", nullptr, 8, 0x1001, 0, 1},
        {L"rot_angle0", L"初期回転角", L"回転初期角 [deg]", 6, 0x1041, -180.0, 180.0},
        {L"rot_speed", L"回転速度", L"回転速度 [deg/sec]", 6, 0x1041, -360.0, 360.0},
        {L"base_position", L"ベース座標", nullptr, 1, 0x2002, 0, 1},
        {L"move_curve", L"移動曲線指定", nullptr, 8, 0x2011, 0, 1},
        {L"move_loop_turn", L"移動反転ループ", nullptr, 8, 0x2001, 0, 1},
        {L"move_manual", L"移動位置指定", nullptr, 8, 0x2001, 0, 1},
        // In group 0 with flag 0x40 alone, as the table has it.
        {L"move_pos", L"初期位置",
         L"位置（0.0～1.0）。反転ループの場合には 0.0～2.0 範囲。\nマニュアル移動でない場合には初期位置。", 6, 0x40,
         0.0, 2.0},
        {L"move_duration", L"移動ループ時間", L"移動ループ時間 [sec]", 6, 0x2041, 0.0, 60.0},
        {L"path_curve", L"移動曲線", nullptr, 12, 0x2003, 0, 1},
    };
    CM c;
    ExpectTable(c, rows);
    EXPECT_EQ(std::wstring(L"cyclic_matrix"), c.GetTypeId());
    EXPECT_NE(0u, c.GetFlags() & SC::Controller::flagItemUpdate);
    EXPECT_EQ(std::wstring(L"axis_y"), c.GetParameterString(CM::paramRotAxisType));
    EXPECT_EQ(std::wstring(L"no"), c.GetParameterString(CM::paramDynamicRotation));
    EXPECT_FALSE(c.GetParameterBool(CM::paramInstanceRot));
    EXPECT_FALSE(c.GetParameterBool(CM::paramMoveCurve));
    EXPECT_TRUE(c.GetParameterBool(CM::paramMoveLoopTurn));
    EXPECT_FALSE(c.GetParameterBool(CM::paramMoveManual));
    EXPECT_EQ(0.0, c.GetParameterReal(CM::paramMovePos));
    EXPECT_EQ(10.0, c.GetParameterReal(CM::paramMoveDuration));
    EXPECT_EQ(32u, c.GetParameterData(nullptr, 0, CM::paramPathCurve));
    EXPECT_EQ(0u, c.GetParameterData(nullptr, 0, CM::paramBasePosition));
    ExpectVector(K3DVector(0, 0, 1), c.GetTangent(), 0);

    KSystem::KObjectArray<KSystem::KString> options;
    ASSERT_TRUE(c.GetParameterOptions(CM::paramDynamicRotation, options));
    ASSERT_EQ(3u, options.GetLength());
    EXPECT_EQ(std::wstring(L"along_tangent"), options[2]->GetTerminatedText());
    EXPECT_FALSE(c.GetParameterOptions(CM::paramMovePos, options));
    c.SetParameterString(CM::paramDynamicRotation, L"by_Camera");
    EXPECT_EQ(std::wstring(L"no"), c.GetParameterString(CM::paramDynamicRotation));
    EXPECT_EQ(std::wstring(L"移動"), c.GetParameterGroupName(2));
}

TEST(CyclicMatrixController, DefaultsWriteTheBaseRotation)
{
    Rig rig;
    // The item starts with a quarter turn about Y that must vanish: the controller replaces the
    // item's rotation and does not multiply into it. Three equal steps show that nothing builds
    // up. The position stays, as there is no path.
    rig.item.SetParameterMatrix(SC::CommonSerializer::paramRotation, K3DMatrix(0, 0, 1, 0, 1, 0, -1, 0, 0));
    rig.item.SetParameterVector(SC::CommonSerializer::paramPosition, K3DVector(1, 2, 3));
    const K3DMatrix base(0, -1, 0, 1, 0, 0, 0, 0, 1);
    rig.pController->SetParameterMatrix(CM::paramBaseRotate, base);
    for (int i = 0; i < 3; ++i)
    {
        rig.Step(1000);
        ExpectMatrix(base, rig.item.GetRotation());
        ExpectVector(K3DVector(1, 2, 3), Position(rig.item), 0);
    }

    // Spin about Y at 90 degrees a second, then the base rotation.
    rig.pController->SetParameterReal(CM::paramRotSpeed, 90);
    rig.Step(1000);
    // The spin stands on the left, so the base rotation acts first. The product has rows (0,0,1),
    // (1,0,0), (0,1,0); in the other order the first row would be (0,-1,0).
    ExpectMatrix(K3DMatrix(0, 0, 1, 0, 1, 0, -1, 0, 0) * base, rig.item.GetRotation());
    // The X turn goes the other way from the Y and Z turns.
    CM x;
    PlainItem plain;
    x.SetParameterString(CM::paramRotAxisType, L"axis_x");
    x.SetParameterReal(CM::paramRotSpeed, 90);
    x.Advance(nullptr, &plain, 1000);
    ExpectMatrix(K3DMatrix(1, 0, 0, 0, 0, 1, 0, -1, 0), plain.GetRotation());

    // Without a composer item only the clocks run.
    CM bare;
    // The angle and the movement clock must go on with a null item, the clock even with no path
    // set.
    bare.SetParameterReal(CM::paramRotSpeed, 90);
    bare.Advance(nullptr, nullptr, 1000);
    EXPECT_NEAR(kPi / 2, bare.GetAngle(), 1e-12);
    EXPECT_NEAR(1.0, bare.GetMoveTime(), 1e-12);
}

TEST(CyclicMatrixController, MovesAlongThePathAndTheTangent)
{
    Rig rig;
    CM &c = *rig.pController;
    c.SetParameterBool(CM::paramMoveCurve, true);
    // The base position is added to the path's point. One second of a 4 s pass is phase 0.25,
    // which gives (0.75, 1, 3), moved by 100 in x.
    c.SetParameterVector(CM::paramBasePosition, K3DVector(100, 0, 0));
    c.SetParameterBool(CM::paramMoveLoopTurn, false);
    c.SetParameterReal(CM::paramMoveDuration, 4);
    SetPath(c, {K3DFloatVector(0, 0, 0), K3DFloatVector(3, 4, 12)});
    rig.Step(1000);
    ExpectVector(K3DVector(100.75, 1, 3), Position(rig.item), 1e-5);

    // Spin about Z, aligned along the tangent: the reference axis X follows
    // the direction of travel in the XY plane (its z dropped).
    c.SetParameterString(CM::paramRotAxisType, L"axis_z");
    c.SetParameterString(CM::paramDynamicRotation, L"along_tangent");
    rig.Step(1000);
    K3DVector unit = c.GetTangent();
    // The tangent's length is left open: it is scaled to 13, the length of (3, 4, 12), so that
    // only the direction is compared.
    unit *= 13.0 / unit.Absolute();
    ExpectVector(K3DVector(3, 4, 12), unit, 1e-5);
    // In the XY plane the direction is (3, 4), of length 5, hence (0.6, 0.8). Column 2 stays Z,
    // since the alignment may only turn about the spin axis.
    ExpectVector(K3DVector(0.6, 0.8, 0), Column(rig.item.GetRotation(), 0), 1e-6);
    ExpectVector(K3DVector(0, 0, 1), Column(rig.item.GetRotation(), 2), 1e-6);

    // A segment that does not move keeps the last usable tangent.
    SetPath(c, {K3DFloatVector(0, 0, 0), K3DFloatVector(0, 0, 0)});
    // Taken before the step. A path with no length gives no direction to align to, and the exact
    // comparison shows that the old tangent is neither replaced by a zero vector nor rescaled.
    const K3DVector last = c.GetTangent();
    rig.Step(1000);
    ExpectVector(last, c.GetTangent(), 0);
    ExpectVector(K3DVector(0.6, 0.8, 0), Column(rig.item.GetRotation(), 0), 1e-6);
    // Before any usable tangent it is (0, 0, 1): about Y that gives no turn.
    Rig fresh;
    fresh.pController->SetParameterString(CM::paramDynamicRotation, L"along_tangent");
    // move_curve is left at false, yet the item goes to (5, 5, 5): a path of two points is enough
    // to move it. The switch matters for the document.
    SetPath(*fresh.pController, {K3DFloatVector(5, 5, 5), K3DFloatVector(5, 5, 5)});
    fresh.Step(500);
    ExpectVector(K3DVector(0, 0, 1), fresh.pController->GetTangent(), 0);
    ExpectMatrix(K3DMatrix(1, 1, 1), fresh.item.GetRotation());
    ExpectVector(K3DVector(5, 5, 5), Position(fresh.item), 0);

    // A path of one point leaves the position alone.
    Rig one;
    one.item.SetParameterVector(SC::CommonSerializer::paramPosition, K3DVector(-1, -2, -3));
    SetPath(*one.pController, {K3DFloatVector(9, 9, 9)});
    one.Step(500);
    ExpectVector(K3DVector(-1, -2, -3), Position(one.item), 0);
}

TEST(CyclicMatrixController, TurnsTowardTheCamera)
{
    K3DScene scene;
    struct Case
    {
        const char *name;
        // The camera's place, with the item at the world origin. The reference axis turns to point
        // from the camera to the item, so away from the camera: for an eye at (0, 5, -10) the
        // direction is (0, -5, 10), and with its y dropped that becomes (0, 0, 1).
        K3DVector eye;
        K3DMatrix base;
        K3DVector reference; // the item's reference axis after the turn
        bool bAligned;
    } cases[] = {
        {"camera on +X", K3DVector(10, 0, 0), K3DMatrix(1, 1, 1), K3DVector(-1, 0, 0), true},
        {"camera behind, above", K3DVector(0, 5, -10), K3DMatrix(1, 1, 1), K3DVector(0, 0, 1), true},
        // The parent turned 90 degrees about Y: the direction is taken in
        // the parent's frame.
        {"turned parent", K3DVector(10, 0, 0), K3DMatrix(0, 0, 1, 0, 1, 0, -1, 0, 0), K3DVector(0, 0, -1), true},
        // Straight above an item spinning about Y: nothing left to align.
        {"camera above", K3DVector(0, 10, 0), K3DMatrix(1, 1, 1), K3DVector(0, 0, 1), false},
    };
    for (const Case &k : cases)
    {
        SCOPED_TRACE(k.name);
        scene.SetCurrentView(k.eye, K3DMatrix(1, 1, 1));
        Rig rig;
        // m_base is the parent's rotation. In the turned case the world direction (-1, 0, 0) goes
        // through its inverse and becomes (0, 0, -1) in the parent's frame, where the item's
        // rotation is written.
        rig.item.m_base = k.base;
        rig.item.m_world = K3DVector(0, 0, 0);
        rig.pController->SetParameterString(CM::paramDynamicRotation, L"by_camera");
        rig.Step(1000, &scene);
        ExpectVector(k.reference, Column(rig.item.GetRotation(), 2), 1e-12);
        // Dropping y from (0, -10, 0) leaves a zero vector, which has no angle. The full matrix is
        // compared here, to show that the identity was written.
        if (!k.bAligned)
            ExpectMatrix(K3DMatrix(1, 1, 1), rig.item.GetRotation());
    }
    // Without a scene the camera is at the origin.
    Rig rig;
    rig.item.m_world = K3DVector(0, 0, -3);
    rig.pController->SetParameterString(CM::paramDynamicRotation, L"by_camera");
    rig.Step(0);
    ExpectVector(K3DVector(0, 0, -1), Column(rig.item.GetRotation(), 2), 1e-12);
}

TEST(CyclicMatrixController, ManualMovementAndReset)
{
    // move_pos 0.5 without the loop and 1.5 with it sit at the same point.
    for (bool bLoop : {false, true})
    {
        SCOPED_TRACE(bLoop);
        Rig rig;
        CM &c = *rig.pController;
        // Two segments of 10 units each, so the middle of the path is its corner, (10, 0, 0).
        SetPath(c, {K3DFloatVector(0, 0, 0), K3DFloatVector(10, 0, 0), K3DFloatVector(10, 10, 0)});
        c.SetParameterBool(CM::paramMoveManual, true);
        c.SetParameterBool(CM::paramMoveLoopTurn, bLoop);
        c.SetParameterReal(CM::paramMovePos, bLoop ? 1.5 : 0.5);
        // In manual mode an ordinary time change already sets the clock, from move_pos times the
        // duration: 1.5 × 10 = 15. The time of 7.0 plays no part. With the loop, phase 1.5 folds
        // back to 2 - 1.5 = 0.5.
        c.LateAdvance(&rig.item, 7.0, 2);
        EXPECT_NEAR(bLoop ? 15.0 : 5.0, c.GetMoveTime(), 1e-12);
        for (int i = 0; i < 3; ++i)
            rig.Step(1000);
        EXPECT_NEAR(bLoop ? 15.0 : 5.0, c.GetMoveTime(), 1e-12) << "the clock does not run";
        ExpectVector(K3DVector(10, 0, 0), Position(rig.item), 1e-5);
    }

    // The end of a forward pass is the last point, a phase before the start
    // the first.
    for (double rPos : {1.0, -0.5})
    {
        Rig rig;
        CM &c = *rig.pController;
        SetPath(c, {K3DFloatVector(0, 0, 0), K3DFloatVector(10, 0, 0), K3DFloatVector(10, 10, 0)});
        c.SetParameterBool(CM::paramMoveManual, true);
        c.SetParameterBool(CM::paramMoveLoopTurn, false);
        c.SetParameterReal(CM::paramMovePos, rPos);
        // Phase 1 stands at the end of the pass and must not restart at 0; phase -0.5 is held at
        // 0. Both land on a point of the path, so the comparison is exact.
        c.LateAdvance(&rig.item, 0.0, 2);
        rig.Step(16);
        ExpectVector(rPos > 0 ? K3DVector(10, 10, 0) : K3DVector(0, 0, 0), Position(rig.item), 0);
    }

    // The reset applies the start pose at once, without a step.
    Rig rig;
    CM &c = *rig.pController;
    SetPath(c, {K3DFloatVector(0, 0, 0), K3DFloatVector(0, 0, 8)});
    // move_pos is a phase, not seconds: 0.25 of the default 10 s sets the clock to 2.5 at the
    // reset, and the point is 0.25 × 8 = 2 along Z.
    c.SetParameterReal(CM::paramMovePos, 0.25);
    c.SetParameterReal(CM::paramRotAngle0, 90);
    c.SetParameterString(CM::paramRotAxisType, L"axis_z");
    // Takes the clock from 0 to 3.0, which shows that move_pos has no say here until the reset.
    rig.Step(3000);
    c.LateAdvance(&rig.item, 5.0, 2);
    EXPECT_NEAR(3.0, c.GetMoveTime(), 1e-12) << "ordinary time changes leave the clock running";
    // Time 0 with 3 as the last argument is the restart. No step follows, so the rotation and
    // position checked below come from this call itself.
    c.LateAdvance(&rig.item, 0.0, 3);
    EXPECT_NEAR(kPi / 2, c.GetAngle(), 1e-15);
    EXPECT_NEAR(2.5, c.GetMoveTime(), 1e-12);
    ExpectVector(K3DVector(0, 0, 2), Position(rig.item), 1e-5);
    ExpectMatrix(K3DMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1), rig.item.GetRotation(), 1e-15);
    // A reset without an item only restarts the clocks.
    c.LateAdvance(nullptr, 0.0, 3);
    EXPECT_NEAR(2.5, c.GetMoveTime(), 1e-12);
}

TEST(CyclicMatrixController, DocumentCarriesMovementOnlyWithTheCurve)
{
    CM c;
    SetPath(c, {K3DFloatVector(0, 0, 0), K3DFloatVector(1, 1, 1)});
    // These four are left out of the text while move_curve is false, even with a path set.
    // move_manual concerns the movement too but is written even then.
    const wchar_t *movement[] = {L"move_loop_turn", L"move_pos", L"move_duration", L"path_curve"};
    std::wstring text = Written(c);
    for (const wchar_t *pwszName : movement)
        EXPECT_EQ(std::wstring::npos, text.find(std::wstring(L"<") + pwszName)) << pwszName;
    EXPECT_EQ(std::wstring::npos, text.find(L"rot_axis_vec"));
    EXPECT_NE(std::wstring::npos, text.find(L"move_manual"));

    c.SetParameterBool(CM::paramMoveCurve, true);
    c.SetParameterReal(CM::paramMovePos, 0.75);
    c.SetParameterReal(CM::paramMoveDuration, 3);
    // Without this, rot_axis_vec would stay out of the text and the vector below would not reach
    // the copy.
    c.SetParameterString(CM::paramRotAxisType, L"vector");
    c.SetParameterVector(CM::paramRotAxisVec, K3DVector(1, 1, 0));
    c.SetParameterString(CM::paramDynamicRotation, L"along_tangent");
    c.SetParameterVector(CM::paramBasePosition, K3DVector(4, 5, 6));
    c.SetParameterMatrix(CM::paramBaseRotate, K3DMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1));
    c.SetParameterBool(CM::paramInstanceRot, true);
    text = Written(c);
    for (const wchar_t *pwszName : movement)
        EXPECT_NE(std::wstring::npos, text.find(std::wstring(L"<") + pwszName)) << pwszName;
    CM d;
    ASSERT_TRUE(Read(d, text));
    EXPECT_EQ(text, Written(d));
    EXPECT_EQ(2u, d.GetPath().GetCount());
    EXPECT_NEAR(0.75, d.GetParameterReal(CM::paramMovePos), 1e-15);
    EXPECT_TRUE(d.GetParameterBool(CM::paramInstanceRot));

    // Read with the curve off, the movement parameters are not taken.
    std::wstring off = text;
    const std::wstring curveOn = L"<move_curve value=\"true\"";
    // Only the switch is changed; the path and the other movement elements stay in the text, so
    // the reader has to pass over them by itself. The assertion guards the replace, which needs a
    // valid position.
    const size_t at = off.find(curveOn);
    ASSERT_NE(std::wstring::npos, at) << std::string(text.begin(), text.end());
    off.replace(at, curveOn.size(), L"<move_curve value=\"false\"");
    CM e;
    ASSERT_TRUE(Read(e, off));
    EXPECT_EQ(0u, e.GetPath().GetCount());
    EXPECT_EQ(0.0, e.GetParameterReal(CM::paramMovePos));
}

TEST(CyclicMatrixController, InstanceRotation)
{
    Rig rig;
    CM &c = *rig.pController;
    // With instance_rot the result goes to the item's instance set and not to the item. The half
    // turn about Z set on the item is there to show that it is left alone.
    c.SetParameterBool(CM::paramInstanceRot, true);
    c.SetParameterString(CM::paramRotAxisType, L"axis_z");
    c.SetParameterReal(CM::paramRotSpeed, 90);
    rig.item.SetParameterMatrix(SC::CommonSerializer::paramRotation, K3DMatrix(-1, -1, 1));
    K3DItemInstancingSerializer &set = rig.item.m_list;
    const uint32_t nRebuilds = set.GetRebuildCount();
    rig.Step(1000);
    EXPECT_EQ(nRebuilds + 1, set.GetRebuildCount());
    const K3DQuaternion &q = set.GetInstanceRotation();
    ExpectMatrix(K3DMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1), K3DMatrix(q), 1e-12);
    ExpectMatrix(K3DMatrix(-1, -1, 1), rig.item.GetRotation(), 0);
    // The same rotation again does not rebuild the set.
    c.SetParameterReal(CM::paramRotSpeed, 360);
    // 360 degrees in one second ends at the same quarter turn, so the set is given an equal
    // rotation and has no reason to work out its instances again.
    rig.Step(1000);
    EXPECT_EQ(nRebuilds + 1, set.GetRebuildCount());

    // An item without an instance set drops it.
    CM alone;
    PlainItem plain;
    plain.SetParameterMatrix(SC::CommonSerializer::paramRotation, K3DMatrix(-1, 1, -1));
    alone.SetParameterBool(CM::paramInstanceRot, true);
    // The plain item has nowhere to put an instance rotation. The controller must not fall back to
    // the item's own rotation, so the half turn about Y stays as set.
    alone.SetParameterReal(CM::paramRotSpeed, 90);
    alone.Advance(nullptr, &plain, 1000);
    ExpectMatrix(K3DMatrix(-1, 1, -1), plain.GetRotation(), 0);
}

TEST(CyclicMatrixController, RunsInAComposition)
{
    // A marker moved along a path by its cyclic matrix controller, as a
    // document gives it: the start pose at once, then the clock with the
    // composition's steps.
    K3DPathNodeBlock path = PathThrough({K3DFloatVector(0, 0, 0), K3DFloatVector(60, 0, 0)});
    const std::wstring text(path.GetText().GetBuffer(), path.GetText().GetLength());
    // 50 frames a second make 20 ms a step. The pass lasts 1 s, so move_pos 0.5 starts the clock
    // at 0.5 and the marker at x = 30; ten steps later they are at 0.7 and 42.
    const std::wstring document =
        L"<scene><compositions><composition id=\"main\" total_frames=\"1000\" frames_per_sec=\"50\" "
        L"frame_scale=\"1\"><space id=\"\"><children><marker id=\"m\"><controllers><cyclic_matrix id=\"c\">"
        L"<rot_axis_type value=\"axis_z\"/><rot_speed value=\"90\"/><move_curve value=\"true\"/>"
        L"<move_loop_turn value=\"false\"/><move_pos value=\"0.5\"/><move_duration value=\"1\"/><path_curve value=\"" +
        text + L"\"/></cyclic_matrix></controllers></marker></children></space></composition></compositions></scene>";
    nolvix_test::CompositionRun run;
    ASSERT_EQ(0, run.LoadText(document));
    ASSERT_TRUE(run.Create(L"main"));
    SC::ItemSerializer *pItem = run.Item(L"m");
    ASSERT_NE(nullptr, pItem);
    auto *pCommon = static_cast<SC::CommonSerializer *>(pItem->DynamicCast(&SC::CommonSerializer::m_RuntimeClass));
    ASSERT_NE(nullptr, pCommon);
    ASSERT_EQ(1, pItem->GetControllerCount());
    auto *pController = static_cast<CM *>(pItem->GetControllerAt(0)->DynamicCast(&CM::m_RuntimeClass));
    ASSERT_NE(nullptr, pController);
    // Checked before any step: creating the composition must already have applied the start pose.
    EXPECT_NEAR(30.0, Position(*pCommon).x, 1e-4);
    run.Step(10);
    // Ten steps of 20 ms from the middle of the 1 s pass.
    EXPECT_NEAR(0.7, pController->GetMoveTime(), 1e-9);
    EXPECT_NEAR(42.0, Position(*pCommon).x, 1e-4);
    // 0.2 s at 90 degrees a second is 18 degrees.
    EXPECT_NEAR(kPi / 10, pController->GetAngle(), 1e-9);
}
