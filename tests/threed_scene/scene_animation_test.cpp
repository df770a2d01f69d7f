// Scene animations: time into curve parameter, the Bezier classes' values,
// short curves, the bodies and the checks of what a body may say.
#include "scene_test_support.h"

#include "threed/scene/k3d_scene_animation.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <random>

using namespace KovaraGL;
using namespace scene_test;

namespace {

// Records every parameter it is applied with.
class ProbeAnimation : public K3DScene::Animation
{
public:
    // The scene and the record are ignored, so the tests can pass null for both. Each call adds
    // one entry, which lets a test catch a missing or extra Apply by the size of m_params as well
    // as a wrong value.
    void Apply(K3DScene *, K3DSceneSpaceInfo *, double t) override { m_params.push_back(t); }
    std::vector<double> m_params;
};

// The same curve value by de Casteljau's construction.
double Casteljau(const std::vector<double> &p, double t)
{
    // Neighbouring segments share an end point, so n segments take 3n + 1 points: 7 points give n
    // = 2. The caller must pass at least four points, because n is a divisor below.
    const size_t n = (p.size() - 1) / 3;
    size_t i = 0;
    // The strict comparison leaves a t that lies on a joint in the earlier segment. With n = 2 and
    // t = 0.5, i stays 0 and u is 1, which gives the shared point p[3]. The bound on i keeps t = 1
    // in the last segment.
    while (i + 1 < n && (double)(i + 1) / (double)n < t)
        ++i;
    // The place inside segment i, from 0 to 1: for n = 2 and t = 0.75, i is 1 and u is (0.75 -
    // 0.5) * 2 = 0.5.
    const double u = (t - (double)i / (double)n) * (double)n;
    double a = p[3 * i], b = p[3 * i + 1], c = p[3 * i + 2], d = p[3 * i + 3];
    const double ab = a + (b - a) * u, bc = b + (c - b) * u, cd = c + (d - c) * u;
    const double abc = ab + (bc - ab) * u, bcd = bc + (cd - bc) * u;
    return abc + (bcd - abc) * u;
}

// Serializes the object through BodyOf and expects result 0. A failure is recorded, but the bytes
// are still returned and the test goes on.
std::vector<uint8_t> SavedAnimation(KGLObject &object)
{
    // Starts as a failure, so the check below only passes if BodyOf really stores 0.
    int nResult = 1;
    std::vector<uint8_t> body = BodyOf(object, nResult);
    EXPECT_EQ(nResult, 0);
    return body;
}

} // namespace

TEST(SceneAnimation, TimeBecomesTheCurveParameter)
{
    const struct
    {
        const char *pszName;
        uint32_t nDuration;
        // -1 repeats without end and is never counted down. Other counts drop by one for each
        // finished period: in "repeat 3", 250 ms over periods of 100 ms uses up two, leaving a
        // count of 1 and 50 ms, so the parameter is 0.5.
        int32_t nRepeat;
        // Mode 1 runs there and back within one duration: at 250, 500 and 750 of 1000 ms the
        // parameter is 0.5, 1.0 and 0.5. A finished ping-pong therefore rests at 0.0, not at 1.0.
        uint32_t nMode;
        // Every segment gets an equal share of the parameter, however long it lasts. With 100 and
        // 300 ms, 50 ms is halfway through the first half (0.25), 100 ms is the joint (0.5), and
        // 250 ms is halfway through the second (0.75).
        std::vector<uint32_t> segments;
        std::vector<uint32_t> steps;
        // One expected parameter for each entry in steps, since each Advance applies the animation
        // once.
        std::vector<double> params;
        bool bFinished;
        // "duration 0" finishes with its count still at 1, whereas a period that really elapses
        // takes the count down to 0.
        int32_t nRepeatAfter;
    } cases[] = {
        {"forward", 1000, 1, 0, {}, {400, 600}, {0.4, 1.0}, true, 0},
        {"endless", 1000, -1, 0, {}, {2500}, {0.5}, false, -1},
        {"repeat 3", 100, 3, 0, {}, {250}, {0.5}, false, 1},
        {"ping-pong", 1000, -1, 1, {}, {250, 250, 250}, {0.5, 1.0, 0.5}, false, -1},
        {"segments", 0, 1, 0, {100, 300}, {50, 50, 150}, {0.25, 0.5, 0.75}, false, 1},
        {"repeat 0", 1000, 0, 0, {}, {10}, {1.0}, true, 0},
        {"duration 0", 0, 1, 0, {}, {10}, {1.0}, true, 1},
        {"ping-pong ends at the start", 100, 1, 1, {}, {100}, {0.0}, true, 0},
    };
    for (const auto &c : cases)
    {
        ProbeAnimation a;
        if (c.segments.empty())
            a.SetDuration(c.nDuration);
        else
            a.SetSegments(c.segments.data(), (uint32_t)c.segments.size());
        a.SetRepeat(c.nRepeat, c.nMode);
        // Overwritten at each step, so only the answer of the last Advance is compared.
        bool bFinished = false;
        for (uint32_t ms : c.steps)
            bFinished = a.Advance(nullptr, nullptr, ms);
        // Must stop the test on a mismatch, because the loop below indexes m_params by the size of
        // the expected list.
        ASSERT_EQ(a.m_params.size(), c.params.size()) << c.pszName;
        for (size_t i = 0; i < c.params.size(); ++i)
            EXPECT_DOUBLE_EQ(a.m_params[i], c.params[i]) << c.pszName << " step " << i;
        EXPECT_EQ(bFinished, c.bFinished) << c.pszName;
        EXPECT_EQ(a.GetRepeat(), c.nRepeatAfter) << c.pszName;
    }
    ProbeAnimation pingPong;
    pingPong.SetDuration(1000);
    pingPong.SetRepeat(-1, 1);
    // Finish ends even an endless animation, and for a ping-pong it applies the resting value at
    // the start of the curve.
    EXPECT_TRUE(pingPong.Finish(nullptr, nullptr));
    EXPECT_EQ(pingPong.m_params.back(), 0.0);
}

TEST(SceneAnimation, WholePeriodsAreTakenByDivision)
{
    // Against the period-by-period countdown on small numbers.
    std::mt19937 random(209);
    for (int i = 0; i < 500; ++i)
    {
        // At least 1, as the reference loop below divides by d and subtracts it.
        const uint32_t d = 1 + random() % 50;
        // The cast comes before the subtraction, so the range is -1 to 5 and takes in the endless
        // case (-1) and the spent one (0).
        const int32_t nRepeat = (int32_t)(random() % 7) - 1;
        const uint32_t ms = random() % 400;
        ProbeAnimation a;
        a.SetDuration(d);
        a.SetRepeat(nRepeat, 0);
        a.Advance(nullptr, nullptr, ms);
        int32_t r = nRepeat;
        uint32_t e = ms;
        // Once the count is spent, the remaining time stays in e, even if it exceeds a period.
        // With d = 10, two repeats and 35 ms, r ends at 0 and e at 15.
        while (r != 0 && e >= d)
        {
            // An endless animation loses all its whole periods at once and keeps r at -1. The
            // remainder is below d, which ends the loop.
            if (r == -1)
                e %= d;
            else
                --r, e -= d;
        }
        EXPECT_EQ(a.GetRepeat(), r) << d << " " << nRepeat << " " << ms;
        EXPECT_EQ(a.GetElapsed(), e) << d << " " << nRepeat << " " << ms;
    }
    // A repeat count of 2^31 and a long time: one step, not billions.
    ProbeAnimation big;
    big.SetDuration(1);
    // INT32_MIN has the bit pattern of 2^31 and is taken as that unsigned count; only -1 means
    // endless. With periods of 1 ms, 2^31 ms are used up and 0x7FFFFFF0 ms remain.
    big.SetRepeat(INT32_MIN, 0);
    EXPECT_TRUE(big.Advance(nullptr, nullptr, 0xFFFFFFF0u));
    EXPECT_EQ(big.GetRepeat(), 0);
    EXPECT_EQ(big.GetElapsed(), 0xFFFFFFF0u - 0x80000000u);
}

TEST(SceneAnimation, CurveValues)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> value(-100, 100), param(0, 1);
    for (uint32_t n = 1; n <= 12; ++n)
    {
        std::vector<double> points(3 * n + 1);
        for (double &p : points)
            p = value(random);
        K3DScene::TransparencyBezier bezier;
        bezier.GetCurve().Resize((uint32_t)points.size());
        for (size_t i = 0; i < points.size(); ++i)
            bezier.GetCurve()[(uint32_t)i] = points[i] + 128;
        K3DScene::MoveBezier move;
        move.GetCurve().Resize((uint32_t)points.size());
        // Each component is a multiple of the same scalar curve. A Bezier value is linear in its
        // points, so one Casteljau result predicts x directly and z as its double.
        for (size_t i = 0; i < points.size(); ++i)
            move.GetCurve()[(uint32_t)i] = K3DVector(points[i], -points[i], 2 * points[i]);
        for (int k = 0; k < 20; ++k)
        {
            const double t = param(random);
            K3DSceneSpaceInfo info;
            move.Apply(nullptr, &info, t);
            const double expected = Casteljau(points, t);
            EXPECT_NEAR(info.m_vLocal.x, expected, 1e-9) << n << " " << t;
            EXPECT_NEAR(info.m_vLocal.z, 2 * expected, 1e-9) << n << " " << t;
        }
    }
}

TEST(SceneAnimation, PropertiesWritten)
{
    K3DSceneSpaceInfo info;
    K3DScene::TransparencyBezier transparency;
    const struct
    {
        // All four points get this value, which makes the curve constant, so the parameter passed
        // to Apply has no influence. The result is rounded to the nearest integer and kept within
        // 0 to 256: 127.6 gives 128 and 300.4 gives 256.
        double value;
        int32_t stored;
    } transparencies[] = {{300.4, 256}, {-2, 0}, {128.4, 128}, {127.6, 128}};
    for (const auto &c : transparencies)
    {
        info.m_nTransparency = 0;
        transparency.SetTransparency(&info, 0u, 1, 1);
        for (uint32_t i = 0; i < 4; ++i)
            transparency.GetCurve()[i] = c.value;
        transparency.Apply(nullptr, &info, 0.3);
        EXPECT_EQ(info.m_nTransparency, c.stored) << c.value;
    }

    K3DScene::ColorBezier color;
    // The top bytes 0x80 and 0x7F must survive Apply, because the curves only supply the three
    // lower bytes.
    info.m_color = Color3D(0x80102030, 0x7F000000);
    color.SetColor(&info, Color3D(0xFFFFFFFF, 0), 1, 1);
    for (uint32_t i = 0; i < 4; ++i)
    {
        color.GetMultiplierCurve()[i] = K3DFloatVector(255.6f, -0.4f, 17.5f);
        color.GetAddendCurve()[i] = K3DFloatVector(1.4f, 300, 0);
    }
    color.Apply(nullptr, &info, 0.5);
    // Channels are rounded and limited to 0 to 255: 255.6 gives FF, -0.4 gives 00 and 17.5 gives
    // 12 (18).
    EXPECT_EQ(info.m_color.rgbMul, 0x80FF0012u);
    EXPECT_EQ(info.m_color.rgbAdd, 0x7F01FF00u);

    K3DScene::AngleBezier angle;
    // A diagonal of ones is the identity, so at t = 1 only the 90 degree turn about z is left.
    angle.SetAngles(K3DMatrix(1, 1, 1), 0, 0, 90, 1, 1);
    angle.Apply(nullptr, &info, 1.0);
    const K3DMatrix expected(0, -1, 0, 1, 0, 0, 0, 0, 1);
    EXPECT_LT(Homogeneous::Of(info.m_matLocal, K3DVector()).Distance(expected, K3DVector()), 1e-12);

    K3DScene::ZoomBezier zoom;
    zoom.SetZoom(K3DMatrix(1, 1, 1), K3DFloatVector(1, 1, 1), K3DFloatVector(2, 4, 8), 1, 1);
    zoom.Apply(nullptr, &info, 0.5);
    // m11 is the y scale, which runs from 1 to 4 and is 2.5 halfway.
    EXPECT_NEAR(info.m_matLocal.m11, 2.5, 1e-6);

    // A unit quaternion (w, x, y, z) of a half turn about z.
    K3DScene::RotationBezier rotation;
    // The end matrix is the same 90 degree turn as in the angle case, so w is cos 45 degrees, the
    // square root of one half.
    const double s = std::sqrt(0.5);
    rotation.SetRotation(K3DMatrix(1, 1, 1), K3DMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1), 1, 1);
    rotation.Apply(nullptr, &info, 1.0);
    EXPECT_LT(Homogeneous::Of(info.m_matLocal, K3DVector()).Distance(expected, K3DVector()), 1e-12);
    EXPECT_NEAR(rotation.GetCurve()[3].w, s, 1e-12);
}

TEST(SceneAnimation, ShortCurvesApplyNothing)
{
    // Fewer than four points make no segment: the record keeps its value
    // instead of taking a zero matrix.
    for (uint32_t n = 0; n < 4; ++n)
    {
        K3DSceneSpaceInfo info;
        // Three different diagonal values, so that a zero or identity matrix written by mistake
        // would show. Rotation and angle both act on this matrix, and the checks at the end cover
        // the two together.
        info.m_matLocal = K3DMatrix(2, 3, 4);
        info.m_vLocal = K3DVector(1, 2, 3);
        info.m_nTransparency = 77;
        K3DScene::RotationBezier rotation;
        rotation.GetCurve().Resize(n);
        rotation.Apply(nullptr, &info, 0.5);
        K3DScene::MoveBezier move;
        move.GetCurve().Resize(n);
        move.Apply(nullptr, &info, 0.5);
        K3DScene::TransparencyBezier transparency;
        transparency.GetCurve().Resize(n);
        transparency.Apply(nullptr, &info, 0.5);
        K3DScene::AngleBezier angle;
        angle.GetCurve().Resize(n);
        angle.Apply(nullptr, &info, 0.5);
        EXPECT_EQ(info.m_matLocal.m00, 2) << n;
        EXPECT_EQ(info.m_matLocal.m22, 4) << n;
        EXPECT_EQ(info.m_vLocal.y, 2) << n;
        EXPECT_EQ(info.m_nTransparency, 77) << n;
    }
}

TEST(SceneAnimation, LayerTransparency)
{
    K3DScene::Space space;
    space.SetLayerTransparency(0.0f);
    K3DScene::LayeredParamBezier layer;
    // The curve starts from the value the space holds now, so the space has to be set to 0 first.
    // 250 of 1000 ms then gives 0.25.
    layer.SetLayerTransparency(&space, 1.0f, 1, 1);
    layer.SetDuration(1000);
    EXPECT_FALSE(layer.Advance(nullptr, &space, 250));
    EXPECT_FLOAT_EQ(space.GetLayerTransparency(), 0.25f);
    EXPECT_TRUE(layer.Advance(nullptr, &space, 750));
    EXPECT_FLOAT_EQ(space.GetLayerTransparency(), 1.0f);
    K3DScene::LayeredParamBezier instant;
    // No duration is set here, so the first Advance, even by 0 ms, finishes and writes the end
    // value.
    instant.SetLayerTransparency(&space, 0.5, 1, 1);
    EXPECT_TRUE(instant.Advance(nullptr, &space, 0));
    EXPECT_FLOAT_EQ(space.GetLayerTransparency(), 0.5f);
}

TEST(SceneAnimation, BodiesRoundTrip)
{
    AttachedMapper mapper;
    K3DScene::Item item;
    mapper.RegisterObject(L"target", &item);
    const uint32_t segments[2] = {100, 300};
    std::vector<std::unique_ptr<K3DScene::Animation>> animations;
    auto *pRotation = new K3DScene::RotationBezier;
    pRotation->SetRotation(K3DMatrix(1, 1, 1), K3DMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1), 0.5, 2);
    auto *pAngle = new K3DScene::AngleBezier;
    pAngle->SetAngles(K3DMatrix(1, 2, 3), 10, 20, 30, 1, 0);
    auto *pZoom = new K3DScene::ZoomBezier;
    pZoom->SetZoom(K3DMatrix(1, 1, 1), K3DFloatVector(1, 2, 3), K3DFloatVector(3, 2, 1), 0, 0);
    auto *pMove = new K3DScene::MoveBezier;
    pMove->SetMove(&item.GetInfo(), 5, 6, 7, 1, 1);
    auto *pTransparency = new K3DScene::TransparencyBezier;
    pTransparency->SetTransparency(&item.GetInfo(), 0.25, 1, 1);
    auto *pColor = new K3DScene::ColorBezier;
    pColor->SetColor(&item.GetInfo(), Color3D(0x11223344, 0x55667788), 1, 1);
    // From here the vector owns the six objects, and the raw pointers are no longer needed.
    for (K3DScene::Animation *p :
         std::initializer_list<K3DScene::Animation *>{pRotation, pAngle, pZoom, pMove, pTransparency, pColor})
        animations.emplace_back(p);
    for (size_t i = 0; i < animations.size(); ++i)
    {
        K3DScene::Animation &a = *animations[i];
        a.SetSegments(segments, 2);
        a.SetRepeat(3, (uint32_t)(i & 1));
        // The period is 100 + 300 = 400 ms, so 130 ms lies in the second segment and completes no
        // period. That is why the loaded repeat count must still be 3.
        a.Advance(nullptr, nullptr, 130);
        // Even entries are saved with a target and odd ones without, so both forms of the body are
        // loaded back.
        if (i % 2 == 0)
            a.SetTarget(&item);
        const std::vector<uint8_t> body = SavedAnimation(a);
        std::unique_ptr<KGLObject> pBack(static_cast<KGLObject *>(KSystem::TypedCast<KGLObject>(
            a.GetRuntimeClass()->m_pfnCreateObject != nullptr ? a.GetRuntimeClass()->m_pfnCreateObject() : nullptr)));
        ASSERT_NE(pBack, nullptr) << a.GetClassName();
        BodyStream stream(body);
        ASSERT_EQ(pBack->LoadObject(&stream), 0) << a.GetClassName();
        // Saving the loaded object again compares every stored field at once, including those
        // without a getter.
        EXPECT_EQ(SavedAnimation(*pBack), body) << a.GetClassName();
        auto *pLoaded = KSystem::TypedCast<K3DScene::Animation>(pBack.get());
        ASSERT_NE(pLoaded, nullptr);
        EXPECT_EQ(pLoaded->GetTarget(), i % 2 == 0 ? &item.GetInfo() : nullptr);
        EXPECT_EQ(pLoaded->GetElapsed(), a.GetElapsed());
        EXPECT_EQ(pLoaded->GetRepeat(), 3);
        // n stays below the full size, so every prefix lacks at least one byte and must be refused
        // with 1. The first one is empty.
        for (size_t n = 0; n < body.size(); n += 7)
        {
            std::unique_ptr<KGLObject> pShort(static_cast<KGLObject *>(a.GetRuntimeClass()->m_pfnCreateObject()));
            BodyStream shortStream(std::vector<uint8_t>(body.begin(), body.begin() + n));
            EXPECT_EQ(pShort->LoadObject(&shortStream), 1) << a.GetClassName() << " " << n;
        }
    }
    K3DScene::LayeredParamBezier layer;
    layer.SetDuration(500);
    layer.SetLayerTransparency(nullptr, 0.75f, 1, 1);
    layer.Advance(nullptr, nullptr, 100);
    const std::vector<uint8_t> body = SavedAnimation(layer);
    // Four points of 8 bytes each after 16 other bytes, 48 in all.
    EXPECT_EQ(body.size(), 16u + 4 * 8);
    K3DScene::LayeredParamBezier back;
    BodyStream stream(body);
    ASSERT_EQ(back.LoadObject(&stream), 0);
    EXPECT_EQ(SavedAnimation(back), body);
}

TEST(SceneAnimation, WhatABodyMaySay)
{
    AttachedMapper mapper;
    K3DScene::Item item;
    K3DScene::Space notAnItem;
    mapper.RegisterObject(L"item", &item);
    mapper.RegisterObject(L"space", &notAnItem);
    K3DScene::MoveBezier move;
    move.SetDuration(100);
    move.SetMove(nullptr, 1, 2, 3, 1, 1);
    move.SetTarget(&item);
    const std::vector<uint8_t> body = SavedAnimation(move);
    // owned (4), name length (4) and "item" (8), then the target word.
    const size_t nWordAt = 16;
    // Confirms the layout before the bytes are altered; if the format moves, the test stops here
    // instead of damaging some other field.
    ASSERT_EQ(K3DSceneStream::GetWord(body.data() + nWordAt), 152u);

    // The target word is a place inside the item, never an offset to use:
    // anything but 0 and 152 is refused.
    for (uint32_t word : {1u, 151u, 153u, 0x7FFFFFFFu, 0xFFFFFF00u})
    {
        std::vector<uint8_t> bad = body;
        K3DSceneStream::PutWord(bad.data() + nWordAt, word);
        K3DScene::MoveBezier back;
        BodyStream stream(bad);
        EXPECT_EQ(back.LoadObject(&stream), 1) << word;
        EXPECT_EQ(back.GetTarget(), nullptr);
    }
    // A name that resolves to something other than an item leaves no target.
    std::vector<uint8_t> other;
    // Rebuilds the body with only the name replaced: the first word is copied, and everything from
    // the target word on follows unchanged, still with 152.
    other.insert(other.end(), body.begin(), body.begin() + 4);
    uint8_t name[4 + 10];
    K3DSceneStream::PutWord(name, 5);
    const char *pszSpace = "space";
    // Two bytes per character, low byte first: 's' becomes 73 00.
    for (int i = 0; i < 5; ++i)
        name[4 + 2 * i] = (uint8_t)pszSpace[i], name[5 + 2 * i] = 0;
    other.insert(other.end(), name, name + sizeof(name));
    other.insert(other.end(), body.begin() + nWordAt, body.end());
    K3DScene::MoveBezier back;
    BodyStream otherStream(other);
    EXPECT_EQ(back.LoadObject(&otherStream), 0);
    EXPECT_EQ(back.GetTarget(), nullptr);

    // Counts beyond what the body holds answer 1 at once.
    const size_t nPointCountAt = body.size() - 4 - 4 * 24;
    ASSERT_EQ(K3DSceneStream::GetWord(body.data() + nPointCountAt), 4u);
    // 5 is one more than the body holds. The larger counts times 24 no longer fit in 32 bits:
    // 0x10000000 * 24 is 0x180000000.
    for (uint32_t count : {5u, 0x10000000u, 0xFFFFFFFFu})
    {
        std::vector<uint8_t> bad = body;
        K3DSceneStream::PutWord(bad.data() + nPointCountAt, count);
        K3DScene::MoveBezier target;
        BodyStream stream(bad);
        EXPECT_EQ(target.LoadObject(&stream), 1) << count;
        // The count has to be refused before the curve reserves any storage for it.
        EXPECT_EQ(target.GetCurve().GetCapacity(), 0u) << count;
    }
    const size_t nSegmentCountAt = nWordAt + 4;
    std::vector<uint8_t> badSegments = body;
    // Times 4 bytes this is 2^32, which becomes 0 in 32-bit arithmetic, so a size check done in 32
    // bits would let it through.
    K3DSceneStream::PutWord(badSegments.data() + nSegmentCountAt, 0x40000000u);
    K3DScene::MoveBezier segmentTarget;
    BodyStream segmentStream(badSegments);
    EXPECT_EQ(segmentTarget.LoadObject(&segmentStream), 1);
}
