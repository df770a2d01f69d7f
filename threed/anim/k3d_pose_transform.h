// K3DPoseTransform: a bone matrix split into a rotation quaternion and a
// per-axis scale (the length of each column), with a flag telling whether
// that pair reproduces the matrix; poses and the bone physics exchange bone
// rotations in this form and interpolate them.
//
// K3DPoseStringPool: the pooled string table the pose writers index their
// names by (a string's index is its position).
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_quaternion.h"

#include <cstdint>

struct NSL_EXPORT K3DPoseTransform
{
    // True when m_rotation scaled by m_scale reproduces m_matrix.
    int32_t m_rigid = 1;
    // The matrix as given or as interpolated.
    K3DMatrix m_matrix = K3DMatrix(1, 1, 1);
    K3DQuaternion m_rotation = K3DQuaternion(1, 0, 0, 0);
    // The length of each column of the matrix.
    K3DVector m_scale = K3DVector(1, 1, 1);

    K3DPoseTransform() = default;

    // Splits m: the column lengths, the rotation of m with each column
    // divided by its length (a column shorter than 1e-8 is used as it is)
    // and whether the two give m back within 0.01 summed over the nine
    // elements.  A matrix with a non-finite element keeps the identity
    // rotation and unit scale and is marked non-rigid.
    void FromMatrix(const K3DMatrix &m);
    // m_matrix when not rigid; otherwise the rotation matrix of m_rotation
    // with column j times m_scale[j].
    void ToMatrix(K3DMatrix &mDst) const;
    // m_matrix with column j times 1 / m_scale[j] (times 1 when that scale
    // is below 1e-8 in magnitude).
    void GetUnscaledMatrix(K3DMatrix &mDst) const;
    // out = the blend from (t = 0) to (t = 1): rotations by Slerp, scales
    // linearly; when either side is not rigid, each side's deviation from
    // its rotation carries over linearly and out takes from's flag for
    // t < 0.01, to's for t > 0.99 and is non-rigid between.  out may be from
    // or to.
    static void Interpolate(K3DPoseTransform &out, double t, const K3DPoseTransform &from, const K3DPoseTransform &to);
};

class NSL_EXPORT K3DPoseStringPool : public KSystem::KObjectArray<KSystem::KString>
{
public:
    // The index of the first string equal to the text, unit by unit up to
    // its terminating zero (a null text matches an empty string), or -1.
    int StringPoolFind(const wchar_t *pwszText) const;
    // StringPoolFind, else appends a copy of the text (empty for null) and
    // answers its index; -1 when memory ran out.
    int StringPoolAdd(const wchar_t *pwszText);
};
