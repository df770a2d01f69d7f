// The records a pose keeps per bone and per mesh name:
// - K3DPoseJoint: static transform values (its parameter block
//   K3DPoseJointTransform, K3DPoseJoint::Params) and five per-frame tracks;
// - K3DPoseMorph: morph-target weights over time;
// - K3DPoseMeshSelector: mesh visibility over time;
// - K3DPoseMaterialSelector: the material chosen over time;
// - K3DPoseBindRecord: one entry of a pose's binding caches.
//
// Records live on the engine's default heap (a failed allocation gives
// null).  Copies duplicate every track and list; IsCompleteCopyOf tells a
// copy that lost storage on the way from a whole one.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_quaternion.h"

#include <cstddef>
#include <cstdint>

namespace KovaraGL {

class K3DMaterial;

// Allocation of the pose records on the engine's default heap.
struct NSL_EXPORT K3DPoseHeapRecord
{
    static void *operator new(size_t nSize) noexcept;
    static void operator delete(void *pBlock) noexcept;
};

// The parameter block of a joint (192 bytes in the pose file).
struct NSL_EXPORT K3DPoseJointTransform
{
    K3DQuaternion m_rotation = K3DQuaternion(1, 0, 0, 0);
    K3DVector m_zoom = K3DVector(1, 1, 1);
    // Added to the bone's position.
    K3DVector m_offset;
    // Carried and stored for the direction helper; sampling ignores it.
    K3DVector m_boneHandle;
    // Degrees about the bone's Z axis; carried and stored like the handle.
    double m_zRotation = 0;
    double m_physBlend = 1.0;
    // Bit 0: m_originalMatrix was given.
    uint32_t m_flags = 0;
    K4DFloatMatrix m_originalMatrix = K4DFloatMatrix(1, 1, 1, 1);

    // m_rotation := the rotation Z·V, V turning m_boneHandle onto the
    // direction and Z the turn by m_zRotation degrees about m_boneHandle.
    void SetRotationFromDirection(const K3DVector &direction);
};

class NSL_EXPORT K3DPoseJoint : public K3DPoseJointTransform, public K3DPoseHeapRecord
{
public:
    typedef K3DPoseJointTransform Params;

    // Skipped by application and dropped by the RemoveDisabled operations.
    bool m_disabled = false;
    KSystem::KArray<K4DFloatMatrix> m_matrixTrack;
    KSystem::KArray<K3DQuaternion> m_rotationTrack;
    KSystem::KArray<K3DVector> m_offsetTrack;
    KSystem::KArray<K3DVector> m_zoomTrack;
    KSystem::KArray<float> m_physBlendTrack;

    K3DPoseJoint() = default;
    // The parameter block and the flag copied, every track duplicated.
    K3DPoseJoint(const K3DPoseJoint &joint) = default;
    K3DPoseJoint &operator=(const K3DPoseJoint &) = delete;

    // The parameter block's defaults.
    void ResetTransform() { static_cast<Params &>(*this) = Params(); }
    // The parameter block only.
    void CopyParams(const K3DPoseJoint &joint) { static_cast<Params &>(*this) = joint; }
    // Folds each track whose frames do not change into the static values
    // and empties it: a matrix track whose frames are all equal in all 16
    // floats, rotation, offset and zoom tracks within 1e-8 (Euclidean) of
    // their first frame, a physics-blend track within 1e-8.
    void CompactTracks();
    // Whether every track holds as many frames as the joint's.
    bool IsCompleteCopyOf(const K3DPoseJoint &joint) const;
};

class NSL_EXPORT K3DPoseMorph : public K3DPoseHeapRecord
{
public:
    bool m_disabled = false;
    // The target fully on when the entry has no weights.
    KSystem::KString m_target;
    // The targets the weights drive, in order.
    KSystem::KObjectArray<KSystem::KString> m_targets;
    // Frame-major: frame f and target t at f × (number of targets) + t.
    KSystem::KArray<float> m_weights;

    K3DPoseMorph() = default;
    K3DPoseMorph(const K3DPoseMorph &morph);
    K3DPoseMorph &operator=(const K3DPoseMorph &) = delete;

    bool IsCompleteCopyOf(const K3DPoseMorph &morph) const;
};

class NSL_EXPORT K3DPoseMeshSelector : public K3DPoseHeapRecord
{
public:
    bool m_disabled = false;
    // The visibility when the sequence is empty.
    bool m_visible = false;
    // Per frame 1 (visible) or 0 (hidden).
    KSystem::KArray<uint8_t> m_sequence;

    K3DPoseMeshSelector() = default;
    K3DPoseMeshSelector(const K3DPoseMeshSelector &selector) = default;
    K3DPoseMeshSelector &operator=(const K3DPoseMeshSelector &) = delete;

    bool IsCompleteCopyOf(const K3DPoseMeshSelector &selector) const;
};

class NSL_EXPORT K3DPoseMaterialSelector : public K3DPoseHeapRecord
{
public:
    bool m_disabled = false;
    KSystem::KObjectArray<KSystem::KString> m_materialNames;
    // m_materialNames resolved through a bound model's material library
    // (not owned).
    KSystem::KArray<K3DMaterial *> m_materials;
    // Per frame an index into m_materialNames and m_materials.
    KSystem::KArray<uint32_t> m_sequence;

    K3DPoseMaterialSelector() = default;
    K3DPoseMaterialSelector(const K3DPoseMaterialSelector &selector);
    K3DPoseMaterialSelector &operator=(const K3DPoseMaterialSelector &) = delete;

    bool IsCompleteCopyOf(const K3DPoseMaterialSelector &selector) const;
};

// One record of a binding cache: an entry of a pose table expanded over the
// parts of the model's mesh division of its name.
struct K3DPoseBindRecord
{
    // Position of the entry in its table.
    uint32_t m_entryIndex = 0;
    uint32_t m_partIndex = 0;
    // The model's mesh-division record and its part, null when the entry's
    // name names no division.
    const void *m_pDivision = nullptr;
    const void *m_pPart = nullptr;
};

// Target-name lists: the position of a name (-1 when missing), and the
// position of a name appended when missing (-1 when memory ran out).
NSL_EXPORT int32_t k3dIndexOfName(const KSystem::KObjectArray<KSystem::KString> &names, const KSystem::KString &name);
NSL_EXPORT int32_t k3dAddUniqueName(KSystem::KObjectArray<KSystem::KString> &names, const KSystem::KString &name);

static_assert(sizeof(K3DPoseJointTransform) == 192);

} // namespace KovaraGL
