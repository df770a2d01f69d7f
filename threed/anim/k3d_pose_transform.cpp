// The pose transform's split, rebuild and interpolation, and the pose
// writers' string pool.
#include "threed/anim/k3d_pose_transform.h"

#include <cmath>

namespace {

// Below this a column or scale counts as zero: its column is used unscaled.
const double kTinyScale = 1e-8;

// A scale of 4 gives 0.25; one near zero gives 1, which avoids an infinite factor and leaves the
// column as it is.
double ColumnFactor(double scale)
{
    return std::fabs(scale) < kTinyScale ? 1.0 : 1.0 / scale;
}

void Unscale(K3DMatrix &m, const K3DVector &scale)
{
    m.MagnifyByVector(K3DVector(ColumnFactor(scale.x), ColumnFactor(scale.y), ColumnFactor(scale.z)));
}

K3DMatrix RotationOf(const K3DQuaternion &q)
{
    K3DMatrix r;
    q.ToMatrix(r);
    return r;
}

bool IsFinite(const K3DMatrix &m)
{
    const double e[9] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22};
    for (double v : e)
        if (!std::isfinite(v))
            return false;
    return true;
}

} // namespace

void K3DPoseTransform::FromMatrix(const K3DMatrix &m)
{
    m_matrix = m;
    if (!IsFinite(m))
    {
        // A broken matrix would spread NaN into every later blend: the
        // transform stays usable and visibly non-rigid.
        m_rotation = K3DQuaternion(1, 0, 0, 0);
        m_scale = K3DVector(1, 1, 1);
        m_rigid = 0;
        return;
    }
    // The scales are column lengths and so never negative. A mirrored matrix keeps its flip in n,
    // which no rotation can match, and ends up not rigid.
    m_scale = K3DVector(std::sqrt(m.m00 * m.m00 + m.m10 * m.m10 + m.m20 * m.m20),
                        std::sqrt(m.m01 * m.m01 + m.m11 * m.m11 + m.m21 * m.m21),
                        std::sqrt(m.m02 * m.m02 + m.m12 * m.m12 + m.m22 * m.m22));
    K3DMatrix n = m;
    Unscale(n, m_scale);
    m_rotation.FromMatrix(n);
    // Rigid means that rotation and scale alone rebuild the matrix: the nine absolute differences
    // must sum to less than 0.01. Shear fails this, and so does a zero column, because the
    // rotation's column has length 1.
    const K3DMatrix r = RotationOf(m_rotation);
    const double d = std::fabs(r.m00 - n.m00) + std::fabs(r.m01 - n.m01) + std::fabs(r.m02 - n.m02) +
                     std::fabs(r.m10 - n.m10) + std::fabs(r.m11 - n.m11) + std::fabs(r.m12 - n.m12) +
                     std::fabs(r.m20 - n.m20) + std::fabs(r.m21 - n.m21) + std::fabs(r.m22 - n.m22);
    m_rigid = d < 0.01;
}

void K3DPoseTransform::ToMatrix(K3DMatrix &mDst) const
{
    // Only a non-rigid transform needs m_matrix here; a rigid one is rebuilt, so its m_matrix may
    // be stale.
    if (!m_rigid)
    {
        mDst = m_matrix;
        return;
    }
    K3DMatrix r = RotationOf(m_rotation);
    r.MagnifyByVector(m_scale);
    mDst = r;
}

// Reads m_matrix whatever the rigid flag says, so the matrix must have been filled in.
void K3DPoseTransform::GetUnscaledMatrix(K3DMatrix &mDst) const
{
    K3DMatrix u = m_matrix;
    Unscale(u, m_scale);
    mDst = u;
}

void K3DPoseTransform::Interpolate(K3DPoseTransform &out, double t, const K3DPoseTransform &from,
                                   const K3DPoseTransform &to)
{
    const double s = 1 - t;
    // The result is built in a local and assigned last, so out may be the same object as from or
    // to.
    K3DPoseTransform r;
    r.m_rotation.Slerp(from.m_rotation, to.m_rotation, t);
    r.m_scale = K3DVector(s * from.m_scale.x + t * to.m_scale.x, s * from.m_scale.y + t * to.m_scale.y,
                          s * from.m_scale.z + t * to.m_scale.z);
    K3DMatrix m = RotationOf(r.m_rotation);
    if (from.m_rigid && to.m_rigid)
        r.m_rigid = 1;
    else
    {
        // What each unscaled matrix has beyond its rotation, such as shear, is blended linearly
        // and added to the interpolated rotation. At t 0 the whole remainder of from is added
        // back, which gives its unscaled matrix again.
        K3DMatrix uf, ut;
        from.GetUnscaledMatrix(uf);
        to.GetUnscaledMatrix(ut);
        uf -= RotationOf(from.m_rotation);
        ut -= RotationOf(to.m_rotation);
        m += uf * s;
        m += ut * t;
        // Near an end the flag of that end is taken; in between it is 0, so that ToMatrix returns
        // the blended matrix instead of dropping the remainder.
        r.m_rigid = t < 0.01 ? from.m_rigid : t > 0.99 ? to.m_rigid : 0;
    }
    m.MagnifyByVector(r.m_scale);
    r.m_matrix = m;
    out = r;
}

// Exact, case-sensitive search that returns the first match. A null text counts as empty and finds
// an empty entry, since with length 0 no character is read.
int K3DPoseStringPool::StringPoolFind(const wchar_t *pwszText) const
{
    const uint32_t nLength = pwszText != nullptr ? (uint32_t)KSystem::KString::TextLength(pwszText) : 0;
    for (uint32_t i = 0; i < m_nLength; ++i)
    {
        const KSystem::KString *pString = m_pBuffer[i];
        if (pString == nullptr || pString->GetLength() != nLength)
            continue;
        const wchar_t *pwsz = pString->GetBuffer();
        uint32_t k = 0;
        while (k < nLength && pwsz[k] == pwszText[k])
            ++k;
        if (k == nLength)
            return (int)i;
    }
    return -1;
}

int K3DPoseStringPool::StringPoolAdd(const wchar_t *pwszText)
{
    const int index = StringPoolFind(pwszText);
    if (index >= 0)
        return index;
    KSystem::KString *pString = new KSystem::KString(pwszText != nullptr ? pwszText : L"");
    if (pString == nullptr)
        return -1;
    // A copy that lost its text would be found under the wrong name.
    if (pwszText != nullptr && pwszText[0] != 0 && pString->GetLength() == 0)
    {
        delete pString;
        return -1;
    }
    // On success the pool holds the string and its index is returned; on failure the string is
    // still owned here and is freed.
    const int added = Add(pString);
    if (added < 0)
        delete pString;
    return added;
}
