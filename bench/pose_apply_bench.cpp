// Pose application against a plain loop: a 120-bone model and a pose with
// rotation and offset tracks of 600 frames on every bone, applied 10,000
// times at seeded times with weight 0.5, against the same per-bone
// arithmetic (frame position, two interpolations, FromMatrix, Interpolate,
// ToMatrix) over flat arrays, without tables, binding or locks.
#include "bench/bench_timing.h"
#include "tests/threed_anim/support/skeletal_model.h"
#include "threed/anim/k3d_model_pose.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

const uint32_t kBones = 120, kFrames = 600, kCalls = 10000;

// The tracks hold kFrames entries per bone, with frame f of bone b at b * kFrames + f. The last
// two arrays hold one entry per bone and are both input and output of PlainLoop.
struct Flat
{
    std::vector<K3DQuaternion> rotations;
    std::vector<K3DVector> offsets;
    std::vector<K3DMatrix> locals;
    std::vector<K3DVector> boneOffsets;
};

double PlainLoop(Flat &flat, const std::vector<double> &times, uint32_t duration)
{
    return BestOf(3, [&] {
        for (double t : times)
            for (uint32_t b = 0; b < kBones; ++b)
            {
                // Seconds become milliseconds, then a fraction of the duration, then a frame
                // position: t = 10 with a duration of 20000 gives 0.5 * 599 = 299.5, so frames 299
                // and 300 are mixed half and half.
                const double x = t * 1000.0 / duration * (kFrames - 1);
                const double i = std::floor(x);
                uint32_t f0 = 0, f1 = 0;
                double fr = 0;
                // At or past the last frame both indices stay on it, which keeps f1 inside the
                // bone's track. Negative times fall through to frame 0 with no mixing.
                if (i >= kFrames - 1)
                    f0 = f1 = kFrames - 1;
                else if (i >= 0)
                {
                    f0 = (uint32_t)i;
                    f1 = f0 + 1;
                    fr = x - i;
                }
                const K3DQuaternion &q0 = flat.rotations[b * kFrames + f0], &q1 = flat.rotations[b * kFrames + f1];
                K3DQuaternion q(q0.w + (q1.w - q0.w) * fr, q0.x + (q1.x - q0.x) * fr, q0.y + (q1.y - q0.y) * fr,
                                q0.z + (q1.z - q0.z) * fr);
                const double n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
                // Mixing two nearly opposite quaternions can give a length close to zero; such a
                // result is left as it is to avoid dividing by it.
                if (n >= 1e-10)
                    q = q * (1 / n);
                const K3DVector &o0 = flat.offsets[b * kFrames + f0], &o1 = flat.offsets[b * kFrames + f1];
                K3DVector o(o0.x + (o1.x - o0.x) * fr, o0.y + (o1.y - o0.y) * fr, o0.z + (o1.z - o0.z) * fr);
                K3DPoseTransform pose, current;
                pose.m_rotation = q;
                // The bone's present matrix is the other half of the blend and is then
                // overwritten, so each time builds on the result of the one before, also across
                // rounds.
                current.FromMatrix(flat.locals[b]);
                K3DPoseTransform::Interpolate(pose, 0.5, current, pose);
                pose.ToMatrix(flat.locals[b]);
                K3DVector &bo = flat.boneOffsets[b];
                // The offset is blended by the same weight outside the pose transform: with a
                // steady track value of 1, a bone offset starting at 0 goes to 0.5, then 0.75.
                bo = K3DVector(o.x * 0.5 + bo.x * 0.5, o.y * 0.5 + bo.y * 0.5, o.z * 0.5 + bo.z * 0.5);
            }
    });
}

} // namespace

int main()
{
    std::mt19937 random(195);
    std::uniform_real_distribution<double> unit(-1, 1);
    pose_test::TestModel model;
    K3DModelPose pose;
    pose.m_duration = 20000;
    Flat flat;
    for (uint32_t b = 0; b < kBones; ++b)
    {
        const std::wstring name = L"bone" + std::to_wstring(b);
        model.AddBone(name);
        K3DPoseJoint *pJoint = new K3DPoseJoint;
        for (uint32_t f = 0; f < kFrames; ++f)
        {
            // Adding 1 keeps the scalar part from being negative before the quaternion is
            // normalised.
            K3DQuaternion q(1 + unit(random), unit(random), unit(random), unit(random));
            q.Normalize();
            const K3DVector o(unit(random), unit(random), unit(random));
            pJoint->m_rotationTrack.Add(q);
            pJoint->m_offsetTrack.Add(o);
            // The flat arrays get the same values as the joint's tracks. Appending bone by bone,
            // and frame by frame within a bone, produces the index order PlainLoop relies on.
            flat.rotations.push_back(q);
            flat.offsets.push_back(o);
        }
        pose.SetJoint(name.c_str(), pJoint);
        flat.locals.push_back(K3DMatrix(1, 1, 1));
        flat.boneOffsets.push_back(K3DVector());
    }
    std::vector<double> times(kCalls);
    // Times are spread over 0 to 20 seconds, the whole of the 20000 ms duration. Both measurements
    // go through the same list in the same order.
    for (double &t : times)
        t = (unit(random) + 1) * 10;

    const double plain = PlainLoop(flat, times, pose.m_duration);
    const double applied = BestOf(3, [&] {
        for (double t : times)
            pose.ApplyPoseTo(0.5, t, &model);
    });
    // A value below 1 means ApplyPoseTo took less time than the plain loop.
    std::printf("pose-apply/plain-loop: %.3f\n", applied / plain);
    return 0;
}
