// Test doubles of the particle hand-over: an item that is a particle render
// target and keeps a copy of every array handed to it, the order of the
// calls it received, and an optional animation length and frame count
// (sprite or instance mode); and a collision world that answers the swept
// sphere query with one horizontal floor.
#pragma once

#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/composer/k3d_particle_render_target.h"
#include "threed/scene/k3d_collider.h"

#include <string>
#include <vector>

namespace nolvix_test {

// Stands in for what particles are handed to and what they collide with. A test sets the public
// answer fields, lets the code under test query the target and hand particles over, then reads
// back what was recorded. Each query and each hand-over adds a word to m_order, so the sequence
// can be checked as well as the data. The registration helper lets a composition manager create
// the target by type name, while FloorCollider shares no state with it and is used on its own.
class RecordingParticleTarget : public KovaraGL::K3DSceneComposer::ItemBasicSerializer,
                                public KovaraGL::K3DParticleRenderTarget
{
public:
    using ItemBasicSerializer::operator new;
    using ItemBasicSerializer::operator delete;

    // One hand-over: every array as it came (absent ones empty).
    struct Call
    {
        // Tells which hand-over filled the entry: true leaves sizes, orientations and stretches
        // empty, false leaves ranges and matrices empty.
        bool bInstances = false;
        uint32_t nCount = 0;
        std::vector<K3DFloatVector4> positions;
        std::vector<uint32_t> frames;
        std::vector<Color3D> colors;
        std::vector<float> sizes;
        std::vector<K3DFloatVector4> orientations;
        std::vector<float> stretches;
        std::vector<Range> ranges;
        std::vector<K3DFloatMatrix> matrices;
    };

    RecordingParticleTarget() : ItemBasicSerializer(L"test_particle_target", &ItemCommonSerializer::s_itemTable) {}
    // The cast fixes the NSLObject pointer to the scene item side of the object, not the render
    // target side.
    static NSLObject *CreateObject() { return static_cast<KovaraGL::K3DSceneItem *>(new RecordingParticleTarget()); }

    bool GetAnimationLength(double &rSeconds) override
    {
        m_order.push_back("length");
        // The length is written even when the answer is false, so a caller has to go by the return
        // value.
        rSeconds = m_seconds;
        return m_bAnimated;
    }
    int32_t GetAnimationFrameCount() override
    {
        m_order.push_back("frames");
        return m_nFrames;
    }
    void GetParticleTransform(K3DMatrix &rotation, K3DVector &vOffset) override
    {
        m_order.push_back("transform");
        rotation = m_rotation;
        vOffset = m_offset;
    }
    bool IsInstanceTarget() override
    {
        // This word marks the query; the hand-over itself logs "instances", which differs by one
        // letter.
        m_order.push_back("instance");
        return m_bInstances;
    }
    void SetParticleSprites(uint32_t nCount, const K3DFloatVector4 *pPositions, const uint32_t *pFrames,
                            const Color3D *pColors, const float *pSizes, const K3DFloatVector4 *pOrientations,
                            const float *pStretches) override
    {
        m_order.push_back("sprites");
        // Counted before the early return, so the total also holds when the arrays are not kept.
        m_nHanded += nCount;
        if (!m_bKeepArrays)
            return;
        Call call;
        call.nCount = nCount;
        call.positions.assign(pPositions, pPositions + nCount);
        call.frames.assign(pFrames, pFrames + nCount);
        call.colors.assign(pColors, pColors + nCount);
        call.sizes.assign(pSizes, pSizes + nCount);
        // Orientations and stretches may be null; the other arrays are read for nCount entries
        // without a check.
        if (pOrientations != nullptr)
            call.orientations.assign(pOrientations, pOrientations + nCount);
        if (pStretches != nullptr)
            call.stretches.assign(pStretches, pStretches + nCount);
        m_calls.push_back(std::move(call));
    }
    void SetParticleInstances(uint32_t nCount, const K3DFloatVector4 *pPositions, const Range *pRanges,
                              const uint32_t *pFrames, const Color3D *pColors, const K3DFloatMatrix *pMatrices) override
    {
        m_order.push_back("instances");
        m_nHanded += nCount;
        if (!m_bKeepArrays)
            return;
        Call call;
        call.bInstances = true;
        call.nCount = nCount;
        uint32_t nPoints = 0;
        // Positions are shared by the instances through their ranges, so their number is not
        // passed and is taken from the furthest range end. Ranges {0, 3} and {3, 2} give 5 points;
        // overlapping ranges are not counted twice, and no instances give 0.
        for (uint32_t i = 0; i < nCount; ++i)
            if (pRanges[i].nFirst + pRanges[i].nCount > nPoints)
                nPoints = pRanges[i].nFirst + pRanges[i].nCount;
        call.positions.assign(pPositions, pPositions + nPoints);
        call.ranges.assign(pRanges, pRanges + nCount);
        call.frames.assign(pFrames, pFrames + nCount);
        call.colors.assign(pColors, pColors + nCount);
        call.matrices.assign(pMatrices, pMatrices + nCount);
        m_calls.push_back(std::move(call));
    }

    // The pointer goes into m_calls, so the next kept hand-over may invalidate it. With
    // m_bKeepArrays off nothing is added, and it stays null if nothing was kept before.
    const Call *LastCall() const { return m_calls.empty() ? nullptr : &m_calls.back(); }

    bool m_bAnimated = false;
    double m_seconds = 0;
    int32_t m_nFrames = 1;
    bool m_bInstances = false;
    K3DMatrix m_rotation{1, 1, 1};
    K3DVector m_offset{0, 0, 0};
    // Off: only the calls and the entries handed over are counted.
    bool m_bKeepArrays = true;
    uint64_t m_nHanded = 0;
    // Grows with every query and hand-over, whether or not the arrays are kept.
    std::vector<std::string> m_order;
    std::vector<Call> m_calls;
};

inline const NSLRuntimeClass kRecordingParticleTargetClass = {
    "nolvix_test::RecordingParticleTarget", &KovaraGL::K3DSceneComposer::ItemBasicSerializer::m_RuntimeClass,
    &RecordingParticleTarget::CreateObject};
// The type name is the same string the constructor passes to its base, so a rename has to touch
// both.
inline const KovaraGL::K3DCompositionTypeRecord kRecordingParticleTargetRecord = {L"test_particle_target",
                                                                                  &kRecordingParticleTargetClass};

// "test_particle_target" in the manager's item registry.
inline void RegisterRecordingParticleTarget(KovaraGL::K3DCompositionManager &manager)
{
    // The record is passed by address; it has static storage, so the pointer stays valid until the
    // program ends.
    manager.RegisterItemType(&kRecordingParticleTargetRecord);
}

// A floor at y = level, its normal facing -y (against the +y gravity of
// the emitter's defaults): a segment crossing it downwards (y growing) hits
// where it crosses.
class FloorCollider : public KovaraGL::K3DCollider
{
public:
    explicit FloorCollider(double level) : m_level(level) {}
    bool GetBoundingSphere(K3DVector &vCenter, double &fpRadius) override
    {
        vCenter = K3DVector(0, m_level, 0);
        // A radius this large keeps a bounding sphere check from ruling the floor out at ordinary
        // scene distances.
        fpRadius = 1e30;
        return true;
    }
    bool HitTestPoint(const K3DVector &, float, KovaraGL::K3DCollisionHitInfo &) override { return false; }
    bool HitTestSphere(const K3DVector &, float, KovaraGL::K3DCollisionHitInfo &) override { return false; }
    // The radius is ignored: the path of the centre is tested, so a sphere hits when its centre
    // reaches the floor, not when its surface does.
    bool HitTestSweptSphere(const K3DVector &vStart, const K3DVector &vEnd, float,
                            KovaraGL::K3DCollisionHitInfo &hit) override
    {
        ++m_nQueries;
        // The start must lie strictly before the level and the end on or past it. With level 10, a
        // step from 8 to 10 hits and the next from 10 to 12 does not, so a path cut at the floor
        // hits once. It also keeps the divisor below above zero.
        if (!(vStart.y < m_level && vEnd.y >= m_level))
            return false;
        // Fraction of the segment up to the floor: level 10 with y from 8 to 12 gives 0.5, so x
        // from 0 to 4 hits at 2.
        const double t = (m_level - vStart.y) / (vEnd.y - vStart.y);
        hit.vPoint = K3DFloatVector((float)(vStart.x + (vEnd.x - vStart.x) * t), (float)m_level,
                                    (float)(vStart.z + (vEnd.z - vStart.z) * t));
        hit.vNormal = K3DFloatVector(0, -1, 0);
        return true;
    }

    double m_level;
    // Counts swept queries only, misses included.
    int m_nQueries = 0;
};

} // namespace nolvix_test
