// Seeded poses with every kind of entry and track, and the file doubles of
// the pose file tests.
#pragma once

#include "threed/anim/k3d_model_pose.h"

#include <cstdint>
#include <string>

namespace pose_test {

using namespace KovaraGL;

// Produces repeatable pseudo-random poses and reduces a pose to what its XML form can hold. A
// Seeded generator supplies every count, flag, name and value that FillSeededPose uses, so the
// seed determines the pose, and adding or removing a draw changes everything drawn after it.
// Joints, morphs, mesh selectors and material selectors are filled in that order from the one
// generator. KeepXMLFields works on a finished pose and resets the fields the XML form drops, so
// that it can be compared with one read back.
class Seeded
{
public:
    // Multiplication and sum wrap modulo 2^32. The added constant gives seed 0 the state 12345; a
    // state of zero would make Next return zero forever.
    explicit Seeded(uint32_t nSeed) : m_state(nSeed * 2654435761u + 12345u) {}
    uint32_t Next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }
    // Yields 0 to n - 1, so n must not be zero.
    uint32_t Below(uint32_t n) { return Next() % n; }
    // A value of a few decimal digits, so text forms keep it closely.
    double Value() { return (static_cast<int32_t>(Below(20001)) - 10000) / 1000.0; }

private:
    uint32_t m_state;
};

// Draws one of 24 endings (six parts, four digits), for example "bone" giving "bonearm2". Repeats
// are possible, so callers that need unique names append their own counter. One part is empty and
// one is not ASCII, which exercises text handling too.
inline std::wstring SeededName(Seeded &random, const wchar_t *pwszStem)
{
    static const wchar_t *const s_parts[] = {L"arm", L"leg", L"頭", L"", L"tail", L"eye"};
    return pwszStem + std::wstring(s_parts[random.Below(6)]) + std::to_wstring(random.Below(4));
}

// The target and material name lists are filled with pointers, so each entry needs its own heap
// string.
inline KSystem::KString *NewString(const std::wstring &text)
{
    return new KSystem::KString(text.c_str());
}

// A pose with up to four entries of each table, every name unique in its
// table (duplicates come back in the other order, as the table inserts
// before an equal name).
inline void FillSeededPose(K3DModelPose &pose, uint32_t nSeed)
{
    Seeded random(nSeed);
    pose.m_reserved = random.Next();
    pose.m_duration = random.Below(100000);
    // The whole number sits in the upper 16 bits: a draw of 30 stores 1966080.
    pose.m_frameRate = random.Below(60) << 16;
    // The body sees n already lowered: a draw of 3 runs with 2, 1 and 0. Appending n to the name
    // is what keeps names in a table unique.
    for (uint32_t n = random.Below(5); n-- != 0;)
    {
        K3DPoseJoint *p = new K3DPoseJoint;
        p->m_rotation = K3DQuaternion(random.Value(), random.Value(), random.Value(), random.Value());
        p->m_zoom = K3DVector(random.Value(), random.Value(), random.Value());
        p->m_offset = K3DVector(random.Value(), random.Value(), random.Value());
        p->m_boneHandle = K3DVector(random.Value(), random.Value(), random.Value());
        p->m_zRotation = random.Value();
        p->m_physBlend = random.Value();
        p->m_flags = random.Below(2);
        for (int i = 0; i < 16; ++i)
            p->m_originalMatrix.m[i / 4][i % 4] = static_cast<float>(random.Value());
        p->m_disabled = random.Below(2) != 0;
        // Each track draws its own length from 0 to 3, so the tracks of one joint can differ in
        // length or be empty.
        for (uint32_t f = random.Below(4); f-- != 0;)
        {
            K4DFloatMatrix m;
            for (int i = 0; i < 16; ++i)
                m.m[i / 4][i % 4] = static_cast<float>(random.Value());
            p->m_matrixTrack.Add(m);
        }
        for (uint32_t f = random.Below(4); f-- != 0;)
            p->m_rotationTrack.Add(K3DQuaternion(random.Value(), random.Value(), random.Value(), random.Value()));
        for (uint32_t f = random.Below(4); f-- != 0;)
            p->m_offsetTrack.Add(K3DVector(random.Value(), random.Value(), random.Value()));
        for (uint32_t f = random.Below(4); f-- != 0;)
            p->m_zoomTrack.Add(K3DVector(random.Value(), random.Value(), random.Value()));
        for (uint32_t f = random.Below(4); f-- != 0;)
            p->m_physBlendTrack.Add(static_cast<float>(random.Value()));
        pose.SetJoint((SeededName(random, L"bone") + std::to_wstring(n)).c_str(), p);
    }
    for (uint32_t n = random.Below(4); n-- != 0;)
    {
        K3DPoseMorph *p = new K3DPoseMorph;
        p->m_disabled = random.Below(2) != 0;
        p->m_target = SeededName(random, L"t").c_str();
        const uint32_t nTargets = random.Below(4);
        for (uint32_t t = 0; t < nTargets; ++t)
            p->m_targets.Add(NewString(SeededName(random, L"t")));
        // The weight count is a multiple of the target count: 3 targets and a draw of 2 give 6
        // weights. Without targets there are none, and no draw is made.
        if (nTargets != 0)
            for (uint32_t w = nTargets * random.Below(4); w-- != 0;)
                p->m_weights.Add(static_cast<float>(random.Value()));
        pose.SetMorph((SeededName(random, L"mesh") + std::to_wstring(n)).c_str(), p);
    }
    for (uint32_t n = random.Below(4); n-- != 0;)
    {
        K3DPoseMeshSelector *p = new K3DPoseMeshSelector;
        p->m_disabled = random.Below(2) != 0;
        p->m_visible = random.Below(2) != 0;
        for (uint32_t f = random.Below(6); f-- != 0;)
            p->m_sequence.Add(static_cast<uint8_t>(random.Below(2)));
        pose.SetMeshSelector((SeededName(random, L"mesh") + std::to_wstring(n)).c_str(), p);
    }
    for (uint32_t n = random.Below(4); n-- != 0;)
    {
        K3DPoseMaterialSelector *p = new K3DPoseMaterialSelector;
        p->m_disabled = random.Below(2) != 0;
        const uint32_t nNames = random.Below(4);
        for (uint32_t k = 0; k < nNames; ++k)
            p->m_materialNames.Add(NewString(SeededName(random, L"mat")));
        // Entries index m_materialNames, so they stay below nNames; with no names, each is 0.
        for (uint32_t f = random.Below(6); f-- != 0;)
            p->m_sequence.Add(nNames != 0 ? random.Below(nNames) : 0);
        pose.SetMaterialSelector((SeededName(random, L"mesh") + std::to_wstring(n)).c_str(), p);
    }
}

} // namespace pose_test

namespace pose_test {

// What the XML form keeps of a pose: no first meta word, no static zoom,
// and the original matrix only where flag bit 0 says it was given.
inline void KeepXMLFields(KovaraGL::K3DModelPose &pose)
{
    // Only the static fields change; the tracks, including the zoom track, stay as they are.
    pose.m_reserved = 0;
    for (uint32_t i = 0; i < pose.GetJointCount(); ++i)
    {
        KovaraGL::K3DPoseJoint *p = pose.GetJointAt((int)i);
        p->m_zoom = K3DVector(1, 1, 1);
        if ((p->m_flags & 1) == 0)
            p->m_originalMatrix = K4DFloatMatrix(1, 1, 1, 1);
    }
}

} // namespace pose_test
