// The VR view producer: device poses relative to the reference pose, eye
// poses through the head pose, indexes outside the two records, the start
// state, and poses read whole while another thread writes them.
#include "common/kovaragl/window/kgl_vr_view_producer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using KovaraGL::KGLVRViewProducer;
typedef KGLVRViewProducer::TrackedPose Pose;

namespace {

// A binding whose runtime side is the test.
class TestBinding : public KGLVRViewProducer
{
public:
    // The runtime-facing overrides do nothing and return fixed answers, so in these tests the
    // poses change only through the setters below.
    KovaraGL::K3DRenderContextInterface *BeginRender(KovaraGL::KGLAbstractWindow *) override { return nullptr; }
    void EndRender(KovaraGL::KGLAbstractWindow *, KovaraGL::K3DRenderContextInterface *) override {}
    void Present(KovaraGL::KGLAbstractWindow *, bool) override {}
    bool IsActive() override { return true; }
    int OpenRuntime() override { return 0; }
    void CloseRuntime() override {}
    int UpdateTracking() override { return 0; }
    int RecenterTracking() override { return 0; }
    int SubmitFrame() override { return 0; }

    // Takes the producer's lock around the whole copy, because the torn-pose test calls this from
    // a writer thread while readers are in GetDevicePose. The index is not checked, so callers
    // must pass 0 or 1.
    void SetDevice(int nIndex, const Pose &pose)
    {
        Lock();
        m_DevicePose[nIndex] = pose;
        Unlock();
    }
    // The head and eye setters write without the lock, so they are for tests that use a single
    // thread.
    void SetHead(const Pose &pose) { m_HeadPose = pose; }
    void SetEye(int nIndex, const Pose &pose) { m_EyePose[nIndex] = pose; }
};

Pose At(float x, float y, float z, uint32_t flags = 0)
{
    Pose pose;
    // The identity pose supplies the rotation. Callers that need a turn change the rotation of the
    // returned pose.
    KGLVRViewProducer::SetIdentityPose(pose);
    pose.flags = flags;
    pose.x = x;
    pose.y = y;
    pose.z = z;
    return pose;
}

// Flags are not compared here, so tests that care about them check them separately.
void ExpectPose(const Pose &pose, const K3DFloatMatrix &rotation, float x, float y, float z)
{
    EXPECT_FALSE(pose.rotation.Differs(rotation));
    EXPECT_NEAR(x, pose.x, 1e-6);
    EXPECT_NEAR(y, pose.y, 1e-6);
    EXPECT_NEAR(z, pose.z, 1e-6);
}

// The three arguments are the diagonal, which is why the torn-pose test can read v back from m00,
// m11 and m22.
const K3DFloatMatrix kIdentity(1.0, 1.0, 1.0);

} // namespace

TEST(VRViewProducer, StartStateAndIndexOutsideTheRecords)
{
    TestBinding vr;
    EXPECT_TRUE(vr.IsStereo());
    EXPECT_FALSE(vr.HidesMainView());
    EXPECT_EQ(1.0, vr.GetWorldScale());
    EXPECT_EQ(-1, vr.Vibrate(0, 100));
    EXPECT_EQ(-1, vr.GetRuntimeProperty(3));
    EXPECT_EQ(1.0f, vr.GetEyeSetting(1).scale);
    EXPECT_EQ(0u, vr.GetControllerState(0).block[15]);
    vr.SetHidesMainView(true);
    EXPECT_TRUE(vr.HidesMainView());

    // Both records hold a pose far from identity, so an index that wrongly reached one of them
    // would give 5, 6, 7 instead of zeros.
    vr.SetDevice(0, At(5, 6, 7, 3));
    vr.SetDevice(1, At(5, 6, 7, 3));
    for (int nIndex : {2, -1, 1000000})
    {
        // The output starts with nines and set flags, so a call that returned without writing it
        // would fail the check.
        Pose pose = At(9, 9, 9, 0xFF);
        ExpectPose(vr.GetDevicePose(pose, nIndex), kIdentity, 0, 0, 0);
        EXPECT_EQ(0u, pose.flags);
        pose = At(9, 9, 9, 0xFF);
        ExpectPose(vr.GetEyePose(pose, nIndex), kIdentity, 0, 0, 0);
    }
}

TEST(VRViewProducer, DeviceAndEyePoses)
{
    TestBinding vr;
    Pose pose;
    // Identity reference: the device pose as it is, flags included.
    Pose device = At(1, 2, 3, 3);
    // 0.36 + 0.64 = 1, so the pair is a proper sine and cosine and the matrix stays a pure
    // rotation.
    device.rotation.RotateX(0.6f, 0.8f);
    vr.SetDevice(1, device);
    vr.GetDevicePose(pose, 1);
    ExpectPose(pose, device.rotation, 1, 2, 3);
    EXPECT_EQ(3u, pose.flags);

    vr.SetDevice(0, At(1, 2, 3, 1));
    // (1, 2, 3) less (1, 0, 0) leaves (0, 2, 3). The flags come from the device, not from the
    // reference, whose flags are 0.
    vr.SetReferencePose(At(1, 0, 0));
    ExpectPose(vr.GetDevicePose(pose, 0), kIdentity, 0, 2, 3);
    EXPECT_EQ(1u, pose.flags);

    // A reference turned 90 degrees about y at (1, 0, 0): the device is
    // reported through the inverse turn, R⁻¹ (p − r) and R⁻¹ D.
    Pose reference = At(1, 0, 0);
    reference.rotation.m00 = 0, reference.rotation.m02 = 1;
    reference.rotation.m20 = -1, reference.rotation.m22 = 0;
    vr.SetReferencePose(reference);
    vr.GetDevicePose(pose, 1);
    K3DFloatMatrix inverse = kIdentity;
    // The inverse of a rotation is its transpose, so the two off-diagonal entries trade places.
    inverse.m00 = 0, inverse.m02 = -1, inverse.m20 = 1, inverse.m22 = 0;
    // Device 1 still stands at (1, 2, 3), so its offset from the reference is (0, 2, 3). The
    // inverse turns that into (-3, 2, 0).
    const float dx = 0, dy = 2, dz = 3;
    K3DFloatMatrix expected = inverse;
    // The order matters: turns about y and x do not commute.
    expected.Multiply(device.rotation);
    ExpectPose(pose, expected, inverse.m00 * dx + inverse.m01 * dy + inverse.m02 * dz,
               inverse.m10 * dx + inverse.m11 * dy + inverse.m12 * dz,
               inverse.m20 * dx + inverse.m21 * dy + inverse.m22 * dz);
    // Literal values pin the sign of the turn independently of the matrix arithmetic above.
    EXPECT_NEAR(-3.0f, pose.x, 1e-6);
    EXPECT_NEAR(0.0f, pose.z, 1e-6);

    // The head at (0, 1.6, 0) and the left eye 3 cm to its left.
    vr.SetHead(At(0, 1.6f, 0));
    vr.SetEye(0, At(-0.03f, 0, 0));
    pose = At(0, 0, 0, 7);
    ExpectPose(vr.GetEyePose(pose, 0), kIdentity, -0.03f, 1.6f, 0);
    EXPECT_EQ(7u, pose.flags); // the eye pose leaves the flags alone
    // A turned head turns the eye offset with it.
    Pose head = At(0, 1.6f, 0);
    // The offset (-0.03, 0, 0) goes through the inverse matrix to (0, 0, -0.03), and the head
    // position then adds 1.6 to y.
    head.rotation = inverse;
    vr.SetHead(head);
    vr.GetEyePose(pose, 0);
    ExpectPose(pose, inverse, 0, 1.6f, -0.03f);
}

TEST(VRViewProducer, ReadersNeverSeeATornPose)
{
    TestBinding vr;
    std::atomic<bool> bStop(false);
    std::atomic<int> nTorn(0);
    std::atomic<int> nReads(0);
    std::thread writer([&] {
        // Each pose carries n in its position, flags and diagonal, so a mix of two writes shows as
        // a mismatch. Floats hold whole numbers up to 20000 exactly, which allows comparison with
        // ==.
        for (int n = 1; n <= 20000 && !bStop; ++n)
        {
            const float v = static_cast<float>(n);
            Pose pose = At(v, v, v, static_cast<uint32_t>(n));
            pose.rotation = K3DFloatMatrix(v, v, v);
            vr.SetDevice(0, pose);
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            for (int n = 0; n < 5000; ++n)
            {
                Pose pose;
                vr.GetDevicePose(pose, 0);
                // Flags of 0 mean the writer has not stored anything yet, since it counts from 1.
                // The start pose then applies: position 0 and diagonal 1.
                const float v = pose.flags == 0 ? 0.0f : static_cast<float>(pose.flags);
                const float d = pose.flags == 0 ? 1.0f : v;
                if (pose.x != v || pose.y != v || pose.z != v || pose.rotation.m00 != d || pose.rotation.m11 != d ||
                    pose.rotation.m22 != d)
                    ++nTorn;
                ++nReads;
            }
        });
    for (std::thread &reader : readers)
        reader.join();
    // Set only after the readers are done, so the writer keeps competing with them until then or
    // until its 20000 writes run out.
    bStop = true;
    writer.join();
    EXPECT_EQ(0, nTorn.load());
    EXPECT_EQ(10000, nReads.load());
}
