// The "cyclic_instance" controller: its parameter table, the spin and the
// movement clock step by step, the instance matrix on and off a path, the
// colour parameters, the document and raw-data faces, the reset and the
// entries as an instancing item collects them.
#include "tests/threed_procedural/cyclic_test_support.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/procedural/k3d_cyclic_instance_controller.h"
#include "threed/procedural/k3d_cyclic_matrix_controller.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>

using namespace KovaraGL;
using namespace cyclic_test;

namespace {

typedef K3DCyclicInstanceController CI;
const double kPi = 3.141592653589793;

// The controller is stepped with no scene and no item; its result is read from its own matrix.
// nTimes makes separate steps, so a wrap of the clock can happen part way, as with 12 steps of
// 1000 ms over a 10 s pass.
void Step(CI &c, uint32_t ms, int nTimes = 1)
{
    for (int i = 0; i < nTimes; ++i)
        c.Advance(nullptr, nullptr, (int32_t)ms);
}

// The translation is the fourth column, so points are taken as column vectors and the right-hand
// factor of a product acts first.
K3DFloatVector Translation(const CI &c)
{
    const K4DFloatMatrix &m = c.GetInstanceMatrix();
    return K3DFloatVector(m.m[0][3], m.m[1][3], m.m[2][3]);
}

void ExpectBlock(const CI &c, const float (&rows)[3][3], float fTolerance = 1e-6f)
{
    const K4DFloatMatrix &m = c.GetInstanceMatrix();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(rows[i][j], m.m[i][j], fTolerance) << i << "," << j;
    EXPECT_EQ(0.0f, m.m[3][0]);
    EXPECT_EQ(0.0f, m.m[3][1]);
    EXPECT_EQ(0.0f, m.m[3][2]);
    EXPECT_EQ(1.0f, m.m[3][3]);
}

} // namespace

TEST(CyclicInstanceController, ParameterTableAndDefaults)
{
    const FullRow rows[] = {
        {L"position", L"位置", nullptr, 1, 0x2, 0, 1},
        {L"rotation", L"回転", nullptr, 4, 0, 0, 1},
        {L"zoom", L"拡大", nullptr, 3, 0, 0, 1},
        {L"transparency", L"透明度", nullptr, 6, 0x40, 0.0, 1.0},
        {L"color_mul", L"乗算色", nullptr, 5, 0, 0, 1},
        {L"color_add", L"加算色", nullptr, 5, 0, 0, 1},
        {L"rot_axis_type", L"回転軸", nullptr, 9, 0x101D, 0, 1},
        {L"rot_axis_vec", L"回転ベクトル", nullptr, 2, 0x1001, 0, 1},
        {L"rot_angle0", L"初期回転角", L"回転初期角 [deg]", 6, 0x1041, -180.0, 180.0},
        {L"rot_speed", L"回転速度", L"回転速度 [deg/sec]", 6, 0x1041, -360.0, 360.0},
        {L"move_loop_turn", L"移動反転ループ", nullptr, 8, 0x2001, 0, 1},
        {L"move_init", L"初期位置", nullptr, 6, 0x2041, 0.0, 2.0},
        {L"move_duration", L"移動ループ時間", L"移動ループ時間 [sec]", 6, 0x2041, 0.0, 60.0},
        {L"path_curve", L"移動曲線", nullptr, 12, 0x2001, 0, 1},
    };
    CI c;
    ExpectTable(c, rows);
    EXPECT_EQ(std::wstring(L"cyclic_instance"), c.GetTypeId());
    EXPECT_NE(0u, c.GetFlags() & K3DSceneComposer::Controller::flagItemUpdate);

    K3DVector v;
    c.GetParameterVector(v, CI::paramPosition);
    EXPECT_TRUE(v.x == 0 && v.y == 0 && v.z == 0);
    c.GetParameterVector(v, CI::paramZoom);
    EXPECT_TRUE(v.x == 1 && v.y == 1 && v.z == 1);
    c.GetParameterVector(v, CI::paramColorMul);
    EXPECT_TRUE(v.x == 255 && v.y == 255 && v.z == 255);
    c.GetParameterVector(v, CI::paramColorAdd);
    EXPECT_TRUE(v.x == 0 && v.y == 0 && v.z == 0);
    c.GetParameterVector(v, CI::paramRotAxisVec);
    EXPECT_TRUE(v.x == 0 && v.y == 0 && v.z == 1);
    K3DMatrix m;
    c.GetParameterMatrix(m, CI::paramRotation);
    EXPECT_TRUE(m.m00 == 1 && m.m11 == 1 && m.m22 == 1 && m.m01 == 0);
    EXPECT_EQ(0.0, c.GetParameterReal(CI::paramTransparency));
    EXPECT_EQ(0.0, c.GetParameterReal(CI::paramRotAngle0));
    EXPECT_EQ(0.0, c.GetParameterReal(CI::paramRotSpeed));
    EXPECT_EQ(0.0, c.GetParameterReal(CI::paramMoveInit));
    EXPECT_EQ(10.0, c.GetParameterReal(CI::paramMoveDuration));
    EXPECT_TRUE(c.GetParameterBool(CI::paramMoveLoopTurn));
    EXPECT_EQ(std::wstring(L"axis_x"), c.GetParameterString(CI::paramRotAxisType));
    EXPECT_EQ(std::wstring(L""), c.GetParameterString(CI::paramPathCurve));
    // A parameter that is not text gives a null pointer, while an unset path gives an empty
    // string. The pointer itself is compared, since a std::wstring cannot be built from null.
    EXPECT_EQ(c.GetParameterString(CI::paramZoom), nullptr);
    EXPECT_EQ(std::wstring(L"基本情報"), c.GetParameterGroupName(0));
    EXPECT_EQ(std::wstring(L"回転"), c.GetParameterGroupName(1));
    EXPECT_EQ(std::wstring(L"移動"), c.GetParameterGroupName(2));
    EXPECT_EQ(c.GetParameterGroupName(3), nullptr);

    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_FALSE(c.GetParameterOptions(CI::paramPathCurve, options));
    ASSERT_TRUE(c.GetParameterOptions(CI::paramRotAxisType, options));
    ASSERT_EQ(4u, options.GetLength());
    const wchar_t *names[] = {L"axis_x", L"axis_y", L"axis_z", L"vector"};
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(std::wstring(names[i]), options[i]->GetTerminatedText());

    // Exact option texts only.
    c.SetParameterString(CI::paramRotAxisType, L"Axis_Y");
    EXPECT_EQ(std::wstring(L"axis_x"), c.GetParameterString(CI::paramRotAxisType));
    c.SetParameterString(CI::paramRotAxisType, L"axis_z");
    EXPECT_EQ(std::wstring(L"axis_z"), c.GetParameterString(CI::paramRotAxisType));

    // The composer makes it by its type word.
    NSLObject *pMade = CI::CreateObject();
    ASSERT_NE(pMade, nullptr);
    EXPECT_NE(dynamic_cast<K3DInstancingEntryInterface *>(static_cast<K3DSceneComposer::Controller *>(pMade)), nullptr);
    // The caller owns what CreateObject returns.
    delete static_cast<K3DSceneComposer::Controller *>(pMade);
}

TEST(CyclicInstanceController, SpinAndClockSteps)
{
    struct Case
    {
        // Speed in degrees a second, then the angle in radians after each of five one-second
        // steps. At 90 the fourth step completes a full turn, which must read 0; at -90 the first
        // goes below 0 and reads 3π/2; at 720 two whole turns come off in one step.
        double rSpeed;
        double angles[5];
    } cases[] = {
        {90, {kPi / 2, kPi, 3 * kPi / 2, 0, kPi / 2}},
        {-90, {3 * kPi / 2, kPi, kPi / 2, 0, 3 * kPi / 2}},
        {720, {0, 0, 0, 0, 0}},
    };
    for (const Case &k : cases)
    {
        SCOPED_TRACE(k.rSpeed);
        CI c;
        c.SetParameterReal(CI::paramRotSpeed, k.rSpeed);
        for (double expected : k.angles)
        {
            Step(c, 1000);
            EXPECT_NEAR(expected, c.GetAngle(), 1e-12);
            EXPECT_GE(c.GetAngle(), 0.0);
            EXPECT_LT(c.GetAngle(), 2 * kPi);
        }
    }
    // A tiny backward turn from 0 stays below a full turn.
    CI tiny;
    tiny.SetParameterReal(CI::paramRotSpeed, -1e-20);
    // The turn is about -1.7e-25 radians. Adding a full turn to it gives exactly 2π in a double,
    // so a plain wrap would end on the excluded upper end of the range.
    Step(tiny, 1);
    EXPECT_LT(tiny.GetAngle(), 6.283185307179586);

    // The clock over a path from x = 0 to x = 10: 12 s of a 10 s pass.
    struct Clock
    {
        // rTime is the clock in seconds after 12 steps of one second, fX the point reached. A
        // cycle is the duration, or twice that with the loop, and the clock restarts only once it
        // has gone past the end: at 10 s of 10 it still stands there, and the next step reads 1.
        bool bLoop;
        double rDuration;
        double rTime;
        float fX;
    } clocks[] = {
        {false, 10, 2, 2.0f}, // restarted after 10 s, phase 0.2
        {true, 10, 12, 8.0f}, // phase 1.2 folded to 0.8: on the way back
        {false, 0, 0, 0.0f},  // no duration: the clock stays at 0, the first point
        {true, 0, 0, 0.0f},
        {true, 6, 12, 0.0f}, // exactly at the end of the way back: not folded, phase 2 is the start
    };
    for (const Clock &k : clocks)
    {
        SCOPED_TRACE(testing::Message() << k.rDuration << (k.bLoop ? " looped" : ""));
        CI c;
        SetPath(c, {K3DFloatVector(0, 0, 0), K3DFloatVector(10, 0, 0)});
        c.SetParameterBool(CI::paramMoveLoopTurn, k.bLoop);
        c.SetParameterReal(CI::paramMoveDuration, k.rDuration);
        Step(c, 1000, 12);
        EXPECT_NEAR(k.rTime, c.GetMoveTime(), 1e-9);
        EXPECT_NEAR(k.fX, Translation(c).x, 1e-4);
    }
    // The end of a forward pass is the last point (the clamp).
    CI end;
    SetPath(end, {K3DFloatVector(0, 0, 0), K3DFloatVector(10, 0, 0), K3DFloatVector(10, 5, 0)});
    end.SetParameterBool(CI::paramMoveLoopTurn, false);
    // move_init is only a setting until a reset. LateAdvance with time 0 and 3 as its last
    // argument copies it into the clock, and the step of 0 ms then gives the matrix with the clock
    // still at 10.
    end.SetParameterReal(CI::paramMoveInit, 10);
    end.LateAdvance(nullptr, 0, 3);
    Step(end, 0);
    // The clock must stay exactly at 10 and not restart at 0, or the instance would jump to the
    // first point just as a pass ends.
    EXPECT_NEAR(10.0, end.GetMoveTime(), 0);
    EXPECT_EQ(K3DFloatVector(10, 5, 0), Translation(end));
    // A negative start is the first point.
    end.SetParameterReal(CI::paramMoveInit, -2);
    // -2 s of a 10 s pass is phase -0.2; it is held at 0, not carried round to the end.
    end.LateAdvance(nullptr, 0, 3);
    Step(end, 0);
    EXPECT_EQ(K3DFloatVector(0, 0, 0), Translation(end));
}

TEST(CyclicInstanceController, InstanceMatrix)
{
    // Spin × rotation × zoom, about each axis at 90 degrees.  The X turn goes
    // the other way from the Y and Z turns.
    struct Case
    {
        // The axis vector counts only with "vector"; the first three cases keep its default. The
        // columns of rows are the turned axes: for axis_z the first column is (0, 1, 0), so X goes
        // to Y.
        const wchar_t *pwszAxis;
        K3DVector axis;
        float rows[3][3];
    } cases[] = {
        {L"axis_x", K3DVector(0, 0, 1), {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}},
        {L"axis_y", K3DVector(0, 0, 1), {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}},
        {L"axis_z", K3DVector(0, 0, 1), {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}},
        {L"vector", K3DVector(0, 0, 5), {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}},
        {L"vector", K3DVector(0, 0, 0), {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}}, // a zero axis spins about Z
        {L"vector", K3DVector(1, 0, 0), {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}},
    };
    for (const Case &k : cases)
    {
        SCOPED_TRACE(testing::Message() << k.axis.x << " " << k.axis.y << " " << k.axis.z);
        CI c;
        c.SetParameterString(CI::paramRotAxisType, k.pwszAxis);
        // The vector need not have unit length: (0, 0, 5) must turn like (0, 0, 1), without
        // scaling. With (1, 0, 0) the turn is opposite to axis_x, so the two settings are not
        // interchangeable.
        c.SetParameterVector(CI::paramRotAxisVec, k.axis);
        c.SetParameterReal(CI::paramRotSpeed, 90);
        c.SetParameterVector(CI::paramPosition, K3DVector(1, 2, 3));
        Step(c, 1000);
        ExpectBlock(c, k.rows);
        EXPECT_EQ(K3DFloatVector(1, 2, 3), Translation(c));
    }

    // Base rotation and zoom come first: A × (B × Z).
    CI c;
    // A quarter turn about Z. Three different zoom factors show the order: rotation times zoom
    // scales the columns, giving -3 and 2, where zoom times rotation would give -2 and 3.
    c.SetParameterMatrix(CI::paramRotation, K3DMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1));
    c.SetParameterVector(CI::paramZoom, K3DVector(2, 3, 4));
    c.SetParameterString(CI::paramRotAxisType, L"axis_y");
    c.SetParameterReal(CI::paramRotSpeed, 90);
    Step(c, 1000);
    // A = rows (0,0,1),(0,1,0),(-1,0,0); B × Z = rows (0,-3,0),(2,0,0),(0,0,4).
    const float expected[3][3] = {{0, 0, 4}, {2, 0, 0}, {0, 3, 0}};
    ExpectBlock(c, expected);

    // A path of one point leaves the instance at "position".
    CI one;
    SetPath(one, {K3DFloatVector(7, 7, 7)});
    one.SetParameterVector(CI::paramPosition, K3DVector(-1, 0, 0));
    Step(one, 500);
    EXPECT_EQ(K3DFloatVector(-1, 0, 0), Translation(one));
}

TEST(CyclicInstanceController, ColoursAndTransparency)
{
    CI c;
    EXPECT_EQ(0.0, c.GetParameterReal(CI::paramTransparency));
    c.SetParameterReal(CI::paramTransparency, 0.25);
    // Transparency is kept in the alpha byte of the multiply colour: (1 - 0.25) × 255 = 191.25
    // becomes 191. Reading it back gives 1 - 191/255, about 0.251, so a value may come back
    // slightly changed.
    EXPECT_EQ(191u, c.GetColorPair().rgbMul >> 24);
    EXPECT_NEAR(1.0 - 191.0 / 255.0, c.GetParameterReal(CI::paramTransparency), 1e-15);
    struct Case
    {
        double r;
        // Alpha runs against transparency. Values outside 0 to 1 are held at the nearest end, NaN
        // counts as opaque, and a half is rounded up: 0.5 × 255 = 127.5 gives 128.
        uint32_t nAlpha;
    } cases[] = {{-1, 255}, {0, 255}, {1, 0}, {7, 0}, {std::numeric_limits<double>::quiet_NaN(), 255}, {0.5, 128}};
    for (const Case &k : cases)
    {
        CI t;
        t.SetParameterReal(CI::paramTransparency, k.r);
        EXPECT_EQ(k.nAlpha, t.GetColorPair().rgbMul >> 24) << k.r;
    }

    // Channels are held to 0 to 255: 300, -5 and 128 give FF, 00 and 80, below the alpha of BF
    // (191) set above.
    c.SetParameterVector(CI::paramColorMul, K3DVector(300, -5, 128));
    EXPECT_EQ(0xBFFF0080u, c.GetColorPair().rgbMul) << "the alpha byte is kept";
    K3DVector v;
    c.GetParameterVector(v, CI::paramColorMul);
    EXPECT_TRUE(v.x == 255 && v.y == 0 && v.z == 128);
    // Fractions go to the nearest whole number, 1.4 to 1 and 2.6 to 3. The add colour's top byte
    // stays 0.
    c.SetParameterVector(CI::paramColorAdd, K3DVector(1.4, 2.6, 256));
    EXPECT_EQ(0x000103FFu, c.GetColorPair().rgbAdd);

    // The entries are the members themselves.
    const K4DFloatMatrix *pMatrices = nullptr;
    const Color3D *pColors = nullptr;
    // The result is the number of entries. The pointers lead into the controller, so they hold
    // only as long as it lives, and a later step changes what they point at.
    EXPECT_EQ(1, c.GetInstanceEntries(pMatrices, pColors));
    EXPECT_EQ(&c.GetInstanceMatrix(), pMatrices);
    EXPECT_EQ(&c.GetColorPair(), pColors);
}

TEST(CyclicInstanceController, DocumentAndRawData)
{
    CI c;
    // rot_axis_vec goes into the document only with the "vector" axis.
    EXPECT_FALSE(c.IsParameterEnabled(CI::paramRotAxisVec));
    EXPECT_EQ(std::wstring::npos, Written(c).find(L"rot_axis_vec"));
    c.SetParameterString(CI::paramRotAxisType, L"vector");
    EXPECT_TRUE(c.IsParameterEnabled(CI::paramRotAxisVec));
    EXPECT_NE(std::wstring::npos, Written(c).find(L"rot_axis_vec"));

    // Raw data: the empty path is 32 bytes; other indices have none.
    EXPECT_EQ(32u, c.GetParameterData(nullptr, 0, CI::paramPathCurve));
    // With no buffer the call only tells the size needed; 0 marks a parameter without raw data.
    EXPECT_EQ(0u, c.GetParameterData(nullptr, 0, CI::paramPosition));
    const std::vector<uint8_t> raw = RawOf(PathThrough({K3DFloatVector(0, 0, 0), K3DFloatVector(1, 2, 3)}));
    EXPECT_EQ(0u, c.SetParameterData(CI::paramPosition, raw.data(), (uint32_t)raw.size()));
    std::vector<uint8_t> wrongSize = raw;
    // One byte short: the block must be refused whole, with 0 returned and the path left empty,
    // not read up to the cut.
    wrongSize.pop_back();
    EXPECT_EQ(0u, c.SetParameterData(CI::paramPathCurve, wrongSize.data(), (uint32_t)wrongSize.size()));
    EXPECT_EQ(0u, c.GetPath().GetCount());
    EXPECT_EQ(raw.size(), c.SetParameterData(CI::paramPathCurve, raw.data(), (uint32_t)raw.size()));
    EXPECT_EQ(2u, c.GetPath().GetCount());
    std::vector<uint8_t> back(raw.size());
    EXPECT_EQ(raw.size(), c.GetParameterData(back.data(), (uint32_t)back.size(), CI::paramPathCurve));
    EXPECT_EQ(raw, back);

    // A changed node rebuilds the text before it is read.
    K3DPathNodeBlock::Node node = *c.GetPath().GetNode(1);
    // node is a copy, so the edit reaches the path only through SetNode. MarkChanged then declares
    // the stored text out of date, and the next GetParameterString rebuilds it and clears that
    // state.
    node.vectors[0] = K3DFloatVector(4, 5, 6);
    c.GetPath().SetNode(1, node);
    c.GetPath().MarkChanged();
    const std::wstring text = c.GetParameterString(CI::paramPathCurve);
    EXPECT_FALSE(c.GetPath().IsOutdated());
    K3DPathNodeBlock decoded;
    decoded.SetText(text.c_str());
    ASSERT_EQ(2u, decoded.GetCount());
    EXPECT_EQ(K3DFloatVector(4, 5, 6), decoded.GetNode(1)->vectors[0]);

    // The whole controller through its document element.
    c.SetParameterVector(CI::paramRotAxisVec, K3DVector(0, 1, 0));
    // The axis type is still "vector" from above, so rot_axis_vec takes part in the round trip.
    // The values set here differ from the defaults, so one lost on the way shows up in the
    // comparison.
    c.SetParameterVector(CI::paramPosition, K3DVector(1.5, -2, 3));
    c.SetParameterVector(CI::paramZoom, K3DVector(2, 2, 0.5));
    c.SetParameterMatrix(CI::paramRotation, K3DMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1));
    c.SetParameterReal(CI::paramTransparency, 0.5);
    c.SetParameterVector(CI::paramColorMul, K3DVector(10, 20, 30));
    c.SetParameterVector(CI::paramColorAdd, K3DVector(40, 50, 60));
    c.SetParameterReal(CI::paramRotAngle0, -45);
    c.SetParameterReal(CI::paramRotSpeed, 30);
    c.SetParameterBool(CI::paramMoveLoopTurn, false);
    c.SetParameterReal(CI::paramMoveInit, 1.25);
    c.SetParameterReal(CI::paramMoveDuration, 4);
    const std::wstring written = Written(c);
    CI d;
    ASSERT_TRUE(Read(d, written));
    // Writing the copy again and comparing the texts covers the parameters not checked singly
    // below. Transparency survives because it was already rounded to an alpha byte before the
    // first writing: 0.5 is held as 128.
    EXPECT_EQ(written, Written(d));
    ASSERT_EQ(2u, d.GetPath().GetCount());
    EXPECT_EQ(K3DFloatVector(4, 5, 6), d.GetPath().GetNode(1)->vectors[0]);
    EXPECT_EQ(c.GetColorPair().rgbMul, d.GetColorPair().rgbMul);
    EXPECT_EQ(c.GetColorPair().rgbAdd, d.GetColorPair().rgbAdd);
    EXPECT_FALSE(d.GetParameterBool(CI::paramMoveLoopTurn));
    EXPECT_EQ(1.25, d.GetParameterReal(CI::paramMoveInit));

    // A text that is no points block leaves no points.
    d.SetParameterString(CI::paramPathCurve, L"AAAA");
    EXPECT_EQ(0u, d.GetPath().GetCount());
}

TEST(CyclicInstanceController, ResetRestartsAngleAndClock)
{
    CI c;
    c.SetParameterReal(CI::paramRotSpeed, 45);
    c.SetParameterReal(CI::paramRotAngle0, 90);
    c.SetParameterReal(CI::paramMoveInit, 1.5);
    // Setting rot_angle0 and move_init does not touch the running values. After 3 s the angle is 3
    // × 45 = 135 degrees, not 225, and the clock stands at 3.0, not 4.5.
    Step(c, 3000);
    // Ordinary time changes leave them running.
    c.LateAdvance(nullptr, 12.0, 2);
    EXPECT_NEAR(3 * kPi / 4, c.GetAngle(), 1e-12);
    EXPECT_NEAR(3.0, c.GetMoveTime(), 1e-12);
    c.LateAdvance(nullptr, 0.0, 3);
    EXPECT_NEAR(kPi / 2, c.GetAngle(), 1e-15);
    // "move_init" is taken as seconds, not as a phase of the 10 s pass.
    EXPECT_EQ(1.5, c.GetMoveTime());
}

TEST(CyclicInstanceController, TwoOnOneInstancingItem)
{
    nolvix_test::TestInstancingItem item;
    auto *pFirst = new CI;
    auto *pSecond = new CI;
    SetPath(*pFirst, {K3DFloatVector(0, 0, 0), K3DFloatVector(10, 0, 0)});
    SetPath(*pSecond, {K3DFloatVector(0, 0, 0), K3DFloatVector(0, 20, 0)});
    // 20 units in 4 s is 5 a frame, against 1 a frame for the first controller, which keeps the
    // default 10 s. Three frames end before either path turns back.
    pSecond->SetParameterReal(CI::paramMoveDuration, 4);
    pSecond->SetParameterReal(CI::paramTransparency, 1);
    // The item lists its entries in the order the controllers were added, so index 1 below is
    // pSecond.
    item.AddController(pFirst);
    item.AddController(pSecond);
    for (int frame = 1; frame <= 3; ++frame)
    {
        item.UpdateControllers(nullptr, 1000);
        item.Collect();
        // Two in each frame: collecting has to refill the working list, not append to it.
        ASSERT_EQ(2u, item.m_list.GetWorkingCount());
        const K4DFloatMatrix *pMatrices = item.m_list.GetWorkingMatrices();
        EXPECT_NEAR(frame * 1.0f, pMatrices[0].m[0][3], 1e-4) << frame;
        EXPECT_NEAR(frame * 5.0f, pMatrices[1].m[1][3], 1e-4) << frame;
        // A fully transparent instance is still collected; only its alpha is 0.
        EXPECT_EQ(0x00FFFFFFu, item.m_list.GetWorkingColors()[1].rgbMul);
    }
}

TEST(CyclicControllers, ManagersCreateThemByTypeWord)
{
    K3DCompositionManager manager;
    struct Case
    {
        const wchar_t *pwszType;
        const wchar_t *pwszClass;
        const NSLRuntimeClass *pClass;
    } cases[] = {
        {L"cyclic_instance", L"KovaraGL::K3DCyclicInstanceController", &CI::m_RuntimeClass},
        {L"cyclic_matrix", L"KovaraGL::K3DCyclicMatrixController", &K3DCyclicMatrixController::m_RuntimeClass},
    };
    for (const Case &k : cases)
    {
        // The type word goes through the manager and the class name through NewObject, two
        // separate ways to the same class. Both hand over a new object that the caller has to
        // delete.
        std::unique_ptr<K3DSceneComposer::Controller> pController(manager.CreateController(k.pwszType));
        ASSERT_NE(nullptr, pController);
        EXPECT_TRUE(pController->IsKindOf(k.pClass));
        EXPECT_EQ(std::wstring(k.pwszType), pController->GetTypeId());
        std::unique_ptr<NSLObject> pObject(KGLObject::NewObject(k.pwszClass));
        ASSERT_NE(nullptr, pObject);
        EXPECT_TRUE(pObject->IsKindOf(k.pClass));
    }
}
