// Helper of pose_apply_peer_test.sh: a model of 40 bones (every fourth a
// physics bone with its own physics weight) and 50 seeded poses with
// matrix, rotation, offset, zoom and physics-blend tracks of 2 to 30 frames
// (and one-frame or empty tracks, which sample the static values).
// Rotations are unit quaternions scaled by 0.8 to 1.2 in the tracks.  Each
// pose is applied with ApplyPoseTo and ProductPoseTo at the weights 0, 0.3,
// 0.5, 0.99999999 and 1 and at seeded times, each case from the same
// starting bones and morph application; every pose also drives the morph
// targets of the one mesh (group "face").  Every value is written as a C hexadecimal float, so the
// peer reads the bits the engine used:
//   bone INDEX PHYSICS LOCAL(9) OFFSET(3) PHYSWEIGHT       the starting bones
//   pose P DURATION                                        then its joints:
//   joint BONE ROTATION(4) ZOOM(3) OFFSET(3) PHYSBLEND
//   matrix|rotation|offset|zoom|physblend N VALUES...      its tracks
//   start N (TARGET WEIGHT)...  the mesh's starting morph application
//   morph BASE K TARGETS(K) FRAMES WEIGHTS(FRAMES x K)    the pose's morph
//                               entry (target indices into the mesh's six
//                               names, -1 for a name the mesh lacks)
//   case P apply|product WEIGHT TIME, then one line a bone:
//   after INDEX LOCAL(9) OFFSET(3) PHYSWEIGHT
//   applied N (TARGET WEIGHT)... the mesh's morph application afterwards
//
//   pose_apply_peer_dump OUT
//
// Exit code 0 when the file was written, else 1.
#include "tests/threed_anim/support/skeletal_model.h"
#include "threed/anim/k3d_model_pose.h"

#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace KovaraGL;

namespace {

const uint32_t kBones = 40, kPoses = 50;

class Writer
{
public:
    explicit Writer(FILE *pFile) : m_pFile(pFile) {}
    Writer &Word(const char *pszWord)
    {
        std::fprintf(m_pFile, m_bLineStart ? "%s" : " %s", pszWord);
        m_bLineStart = false;
        return *this;
    }
    Writer &Count(uint32_t n)
    {
        std::fprintf(m_pFile, " %u", n);
        return *this;
    }
    Writer &Value(double v)
    {
        std::fprintf(m_pFile, " %a", v);
        return *this;
    }
    Writer &Matrix(const K3DMatrix &m)
    {
        for (double v : {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22})
            Value(v);
        return *this;
    }
    Writer &Vector(const K3DVector &v) { return Value(v.x).Value(v.y).Value(v.z); }
    Writer &Quaternion(const K3DQuaternion &q) { return Value(q.w).Value(q.x).Value(q.y).Value(q.z); }
    void End()
    {
        std::fputc('\n', m_pFile);
        m_bLineStart = true;
    }

private:
    FILE *m_pFile;
    bool m_bLineStart = true;
};

class Draws
{
public:
    Draws() : m_engine(195) {}
    double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(m_engine); }
    uint32_t Below(uint32_t n) { return (uint32_t)(m_engine() % n); }
    K3DQuaternion Rotation()
    {
        K3DQuaternion q(Uniform(-1, 1), Uniform(-1, 1), Uniform(-1, 1), Uniform(-1, 1));
        q.Normalize();
        return q;
    }
    K3DVector Zoom() { return K3DVector(Uniform(0.5, 2), Uniform(0.5, 2), Uniform(0.5, 2)); }
    K3DVector Offset() { return K3DVector(Uniform(-3, 3), Uniform(-3, 3), Uniform(-3, 3)); }
    // 0 or 1 frames (the static value is sampled) a time in five, else 2-30.
    uint32_t Frames() { return Below(5) == 0 ? Below(2) : 2 + Below(29); }

private:
    std::mt19937 m_engine;
};

struct Start
{
    K3DMatrix local;
    K3DVector offset;
    double physWeight;
};

K3DMatrix RotationScaled(const K3DQuaternion &q, const K3DVector &zoom)
{
    K3DMatrix m(q);
    m.MagnifyByVector(zoom);
    return m;
}

// A joint with its tracks, written as it is made.
K3DPoseJoint *MakeJoint(Draws &draws, Writer &out, uint32_t iBone)
{
    K3DPoseJoint *pJoint = new K3DPoseJoint;
    pJoint->m_rotation = draws.Rotation();
    pJoint->m_zoom = draws.Zoom();
    pJoint->m_offset = draws.Offset();
    pJoint->m_physBlend = draws.Uniform(0, 1);
    out.Word("joint").Count(iBone).Quaternion(pJoint->m_rotation).Vector(pJoint->m_zoom).Vector(pJoint->m_offset);
    out.Value(pJoint->m_physBlend).End();
    if (draws.Below(5) == 0)
    {
        // Frames of whole numbers: a turn about one axis by a Pythagorean
        // triple (a, b, c), each column scaled by 0.5, 1, 1.5 or 2, all times
        // w = c k, so that the frame divided through by w is a rotation
        // times scales to the last bit and every way of splitting it finds
        // the same rotation; the translation column any number times w.
        static const int triples[4][3] = {{3, 4, 5}, {5, 12, 13}, {8, 15, 17}, {7, 24, 25}};
        const uint32_t n = 2 + draws.Below(29);
        out.Word("matrix").Count(n);
        for (uint32_t f = 0; f < n; ++f)
        {
            const int *t = triples[draws.Below(4)];
            const int axis = (int)draws.Below(3), sign = draws.Below(2) == 0 ? 1 : -1;
            const float k = (float)(1 + draws.Below(3));
            double r[3][3] = {};
            const int u = (axis + 1) % 3, v = (axis + 2) % 3;
            r[axis][axis] = t[2];
            r[u][u] = r[v][v] = t[0];
            r[u][v] = -sign * t[1];
            r[v][u] = sign * t[1];
            const K3DVector offset = draws.Offset();
            const float w = (float)t[2] * k;
            K4DFloatMatrix frame;
            for (int c = 0; c < 3; ++c)
            {
                const double zoom = 0.5 * (1 + draws.Below(4));
                for (int row = 0; row < 3; ++row)
                    frame.m[row][c] = (float)(r[row][c] * zoom * k);
                frame.m[3][c] = 0;
            }
            frame.m[0][3] = (float)(offset.x * w), frame.m[1][3] = (float)(offset.y * w);
            frame.m[2][3] = (float)(offset.z * w), frame.m[3][3] = w;
            pJoint->m_matrixTrack.Add(frame);
            for (int row = 0; row < 4; ++row)
                for (int c = 0; c < 4; ++c)
                    out.Value(frame.m[row][c]);
        }
        out.End();
    }
    uint32_t n = draws.Frames();
    out.Word("rotation").Count(n);
    for (uint32_t f = 0; f < n; ++f)
    {
        // Not normalised: sampling normalises the interpolated value.
        const K3DQuaternion q = draws.Rotation();
        const double s = draws.Uniform(0.8, 1.2);
        pJoint->m_rotationTrack.Add(K3DQuaternion(q.w * s, q.x * s, q.y * s, q.z * s));
        out.Quaternion(pJoint->m_rotationTrack[f]);
    }
    out.End();
    n = draws.Frames();
    out.Word("offset").Count(n);
    for (uint32_t f = 0; f < n; ++f)
        out.Vector(pJoint->m_offsetTrack[(uint32_t)pJoint->m_offsetTrack.Add(draws.Offset())]);
    out.End();
    n = draws.Frames();
    out.Word("zoom").Count(n);
    for (uint32_t f = 0; f < n; ++f)
        out.Vector(pJoint->m_zoomTrack[(uint32_t)pJoint->m_zoomTrack.Add(draws.Zoom())]);
    out.End();
    n = draws.Frames();
    out.Word("physblend").Count(n);
    for (uint32_t f = 0; f < n; ++f)
        out.Value(pJoint->m_physBlendTrack[(uint32_t)pJoint->m_physBlendTrack.Add((float)draws.Uniform(0, 1))]);
    out.End();
    return pJoint;
}

// A morph entry over some of the six targets (now and then a name the mesh
// lacks), with 0 to 30 frames of weights in 0 ... 1 (some at or below the
// threshold that is not handed on), written as it is made.
K3DPoseMorph *MakeMorph(Draws &draws, Writer &out, const wchar_t *const targetNames[6])
{
    K3DPoseMorph *pMorph = new K3DPoseMorph;
    const int32_t base = (int32_t)draws.Below(7) - 1;
    pMorph->m_target = base >= 0 ? targetNames[base] : L"none";
    const uint32_t nTargets = 1 + draws.Below(5);
    std::vector<int32_t> indices;
    for (uint32_t k = 0; k < nTargets; ++k)
    {
        const int32_t index = draws.Below(6) == 0 ? -1 : (int32_t)draws.Below(6);
        pMorph->m_targets.Add(new KSystem::KString(index >= 0 ? targetNames[index] : L"missing"));
        indices.push_back(index);
    }
    const uint32_t nFrames = draws.Below(4) == 0 ? draws.Below(2) : 2 + draws.Below(29);
    out.Word("morph").Value(base).Count(nTargets);
    for (int32_t index : indices)
        out.Value(index);
    out.Count(nFrames);
    for (uint32_t i = 0; i < nFrames * nTargets; ++i)
    {
        const uint32_t kind = draws.Below(8);
        const float w = kind == 0 ? 0.0f : kind == 1 ? 1e-8f : (float)draws.Uniform(0, 1);
        pMorph->m_weights.Add(w);
        out.Value(w);
    }
    out.End();
    return pMorph;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    FILE *pFile = std::fopen(argv[1], "w");
    if (pFile == nullptr)
        return 1;
    Writer out(pFile);
    Draws draws;
    pose_test::TestModel model;
    std::vector<K3DModelBoneSpace *> bones;
    std::vector<Start> start;
    for (uint32_t b = 0; b < kBones; ++b)
    {
        K3DModelBoneSpace *pBone = model.AddBone(L"bone" + std::to_wstring(b));
        const bool bPhysics = b % 4 == 3;
        pBone->SetFlags(bPhysics ? (uint32_t)K3DModelBoneSpace::flagPhysics : 0u);
        start.push_back({RotationScaled(draws.Rotation(), draws.Zoom()), draws.Offset(), draws.Uniform(0, 1)});
        bones.push_back(pBone);
        out.Word("bone").Count(b).Count(bPhysics ? 1 : 0).Matrix(start[b].local).Vector(start[b].offset);
        out.Value(start[b].physWeight).End();
    }
    // One mesh with six morph targets, and a starting application that
    // also names a target the mesh does not have (9: ignored).
    static const wchar_t *const targetNames[6] = {L"t0", L"t1", L"t2", L"t3", L"t4", L"t5"};
    model.AddMesh(4, 0, 0, std::vector<std::wstring>(targetNames, targetNames + 6));
    model.AddGroup(L"face", 0, 1);
    const std::vector<std::pair<int32_t, float>> applied = {{-1, 0.25f}, {1, 0.5f}, {4, 0.125f}, {9, 0.75f}};
    out.Word("start").Count((uint32_t)applied.size());
    for (const auto &entry : applied)
        out.Value(entry.first).Value(entry.second);
    out.End();
    const double weights[] = {0, 0.3, 0.5, 0.99999999, 1};
    int nFailed = 0;
    for (uint32_t p = 0; p < kPoses; ++p)
    {
        K3DModelPose pose;
        // Poses of duration 0 sample their first frames.
        pose.m_duration = p % 10 == 9 ? 0 : 500 + draws.Below(20000);
        out.Word("pose").Count(p).Count(pose.m_duration).End();
        for (uint32_t b = 0; b < kBones; ++b)
            if (draws.Below(8) != 0)
                pose.SetJoint((L"bone" + std::to_wstring(b)).c_str(), MakeJoint(draws, out, b));
        pose.SetMorph(L"face", MakeMorph(draws, out, targetNames));
        const double seconds = pose.m_duration / 1000.0;
        for (double weight : weights)
            for (int op = 0; op < 2; ++op)
                for (int k = 0; k < 2; ++k)
                {
                    // Inside the duration, and now and then before or after it.
                    const double time = draws.Uniform(-0.1, 1.1) * (seconds > 0 ? seconds : 1);
                    for (uint32_t b = 0; b < kBones; ++b)
                    {
                        bones[b]->SetLocalMatrix(start[b].local);
                        bones[b]->SetPositionOffset(start[b].offset);
                        bones[b]->SetPhysicsWeight(start[b].physWeight);
                    }
                    model.m_meshes[0]->applied = applied;
                    if (op == 0)
                        pose.ApplyPoseTo(weight, time, &model);
                    else
                        pose.ProductPoseTo(weight, time, &model);
                    out.Word("case").Count(p).Word(op == 0 ? "apply" : "product").Value(weight).Value(time).End();
                    for (uint32_t b = 0; b < kBones; ++b)
                    {
                        out.Word("after").Count(b).Matrix(bones[b]->GetLocalMatrix());
                        out.Vector(bones[b]->GetPositionOffset()).Value(bones[b]->GetPhysicsWeight()).End();
                    }
                    const auto &after = model.m_meshes[0]->applied;
                    out.Word("applied").Count((uint32_t)after.size());
                    for (const auto &entry : after)
                        out.Value(entry.first).Value(entry.second);
                    out.End();
                }
    }
    nFailed += std::ferror(pFile) != 0;
    return std::fclose(pFile) == 0 && nFailed == 0 ? 0 : 1;
}
