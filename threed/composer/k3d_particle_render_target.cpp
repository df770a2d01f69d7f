// The particle render target's helpers (emitter particles as instance
// matrices) and the instance-drawing target built on them.
#include "threed/composer/k3d_particle_render_target.h"

#include <cmath>

namespace KovaraGL {

namespace {

// An instance matrix from a 3 x 3 part (columns c0, c1, c2) and a position.
void SetInstanceMatrix(K4DFloatMatrix &m, const double c[3][3], const K3DFloatVector4 &p)
{
    // Each c[col] is the image of one local axis, so the indices swap on the way into the
    // row-by-row matrix. With c[0] = (0, 0, -1), for example, m[0][0], m[1][0] and m[2][0] become
    // 0, 0 and -1.
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            m.m[row][col] = (float)c[col][row];
    // Only x, y and z of the position are taken; its fourth float is dropped and the bottom row is
    // fixed, which keeps the matrix affine.
    m.m[0][3] = p.x;
    m.m[1][3] = p.y;
    m.m[2][3] = p.z;
    m.m[3][0] = m.m[3][1] = m.m[3][2] = 0.0f;
    m.m[3][3] = 1.0f;
}

// The frame of a particle sprite: the local z axis turned onto the
// direction, rolled about it, column 0 scaled by k and the others by s.
void SpriteColumns(double c[3][3], const K3DFloatVector4 *pOrientation, double s, double k)
{
    // Without an orientation these identity axes go straight to the scaling at the end.
    double c0[3] = {1, 0, 0}, c1[3] = {0, 1, 0}, c2[3] = {0, 0, 1};
    if (pOrientation != nullptr)
    {
        const double x = pOrientation->x, y = pOrientation->y, z = pOrientation->z;
        // g is the length of the direction's horizontal part and f its full length. Since f is at
        // least g, the test on g also guards the divisions by f, and the direction need not arrive
        // normalised.
        const double g = std::sqrt(x * x + z * z);
        const double f = std::sqrt(x * x + y * y + z * z);
        if (g > 1e-10)
        {
            // The three axes form a right-handed orthonormal frame with a0 kept horizontal.
            // Direction (1, 0, 0) gives g = f = 1 and a0 = (0, 0, -1), a1 = (0, 1, 0), a2 = (1, 0,
            // 0).
            const double a0[3] = {z / g, 0, -x / g};
            const double a1[3] = {-x * y / (g * f), g / f, -z * y / (g * f)};
            const double a2[3] = {x / f, y / f, z / f};
            for (int i = 0; i < 3; ++i)
            {
                c0[i] = a0[i];
                c1[i] = a1[i];
                c2[i] = a2[i];
            }
        }
        else if (f > 1e-10)
        {
            // For a vertical direction x / g and z / g have no usable value, so column 0 stays at
            // (1, 0, 0) and the frame only tilts about x. Direction (0, 1, 0) gives c1 = (0, 0,
            // -1) and c2 = (0, 1, 0). A zero direction skips both branches and is only rolled.
            const double a1[3] = {0, g / f, -y / f};
            const double a2[3] = {0, y / f, g / f};
            for (int i = 0; i < 3; ++i)
            {
                c1[i] = a1[i];
                c2[i] = a2[i];
            }
        }
        // The angle is in radians. At a quarter turn column 0 becomes the old column 1, and column
        // 1 the negated old column 0; both are computed before either is stored because each needs
        // the other's old value.
        const double ca = std::cos((double)pOrientation->w), sa = std::sin((double)pOrientation->w);
        for (int i = 0; i < 3; ++i)
        {
            const double r0 = ca * c0[i] + sa * c1[i];
            const double r1 = ca * c1[i] - sa * c0[i];
            c0[i] = r0;
            c1[i] = r1;
        }
    }
    for (int i = 0; i < 3; ++i)
    {
        // Scaling comes after the roll, so the stretch follows the rolled first axis. Size 2 with
        // stretch 3 gives column 0 length 6 and the other two length 2.
        c[0][i] = c0[i] * k;
        c[1][i] = c1[i] * s;
        c[2][i] = c2[i] * s;
    }
}

} // namespace

void K3DParticleRenderTarget::WorldToItemTransform(const K3DMatrix &m, const K3DVector &p, K3DMatrix &rotation,
                                                   K3DVector &vOffset)
{
    // A world point q then maps to rotation * q + vOffset, which takes p itself to the origin of
    // the item.
    rotation.InverseOf(m);
    rotation.TransformVector(vOffset, p);
    vOffset = K3DVector(-vOffset.x, -vOffset.y, -vOffset.z);
}

void K3DParticleRenderTarget::SpriteInstanceMatrices(uint32_t nCount, const K3DFloatVector4 *pPositions,
                                                     const Color3D *pColors, const float *pSizes,
                                                     const K3DFloatVector4 *pOrientations, const float *pStretches,
                                                     K4DFloatMatrix *pMatrices, Color3D *pOutColors)
{
    for (uint32_t i = 0; i < nCount; ++i)
    {
        const double s = pSizes != nullptr ? pSizes[i] : 1.0;
        const double k = s * (pStretches != nullptr ? pStretches[i] : 1.0);
        double c[3][3];
        SpriteColumns(c, pOrientations != nullptr ? &pOrientations[i] : nullptr, s, k);
        SetInstanceMatrix(pMatrices[i], c, pPositions[i]);
        pOutColors[i] = pColors != nullptr ? pColors[i] : Color3D(0xFFFFFFFFu, 0);
    }
}

uint32_t K3DParticleRenderTarget::RangeInstanceMatrices(uint32_t nCount, const K3DFloatVector4 *pPositions,
                                                        const Range *pRanges, const Color3D *pColors,
                                                        const K3DFloatMatrix *pRotations, K4DFloatMatrix *pMatrices,
                                                        Color3D *pOutColors)
{
    // The position list holds each instance's run in range order.
    uint64_t nPositions = 0;
    // The list's length is not passed in, so it is derived from the runs, in 64 bits because the
    // sum of 32-bit counts can wrap.
    for (uint32_t i = 0; i < nCount; ++i)
        nPositions += pRanges[i].nCount;
    uint32_t nKept = 0;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        // Runs {0, 3} and {3, 2} give five positions, so a range starting at 5 or later is
        // skipped. Only nFirst is tested, as no other position of the run is read.
        if (pRanges[i].nFirst >= nPositions)
            continue;
        double c[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        if (pRotations != nullptr)
        {
            const K3DFloatMatrix &m = pRotations[i];
            const float rows[3][3] = {{m.m00, m.m01, m.m02}, {m.m10, m.m11, m.m12}, {m.m20, m.m21, m.m22}};
            for (int col = 0; col < 3; ++col)
                for (int row = 0; row < 3; ++row)
                    c[col][row] = rows[row][col];
        }
        // Output is packed: the write index lags behind i after a skip, while colour and rotation
        // are still taken at i. The output arrays therefore need room for nCount entries at most.
        SetInstanceMatrix(pMatrices[nKept], c, pPositions[pRanges[i].nFirst]);
        pOutColors[nKept] = pColors != nullptr ? pColors[i] : Color3D(0xFFFFFFFFu, 0);
        ++nKept;
    }
    return nKept;
}

K3DParticleInstanceTarget::~K3DParticleInstanceTarget() = default;

bool K3DParticleInstanceTarget::GetAnimationLength(double &rSeconds)
{
    rSeconds = 0.0;
    return false;
}

int32_t K3DParticleInstanceTarget::GetAnimationFrameCount()
{
    return 1;
}

bool K3DParticleInstanceTarget::IsInstanceTarget()
{
    return true;
}

// Resize answers 0 on success. At 64 bytes a matrix the limit lets 33554431 particles through and
// refuses 33554432. Callers must hold m_particleLock, since the arrays are shared by both Set
// methods.
bool K3DParticleInstanceTarget::ReserveParticleArrays(uint32_t nCount)
{
    // Counts come from emitters: the sizes are checked in 64 bits before
    // the arrays grow.
    if ((uint64_t)nCount * sizeof(K4DFloatMatrix) > 0x7FFFFFFFu || m_particleMatrices.Resize(nCount) != 0 ||
        m_particleColors.Resize(nCount) != 0)
    {
        m_particleMatrices.Resize(0);
        m_particleColors.Resize(0);
        return false;
    }
    return true;
}

void K3DParticleInstanceTarget::SetParticleSprites(uint32_t nCount, const K3DFloatVector4 *pPositions, const uint32_t *,
                                                   const Color3D *pColors, const float *pSizes,
                                                   const K3DFloatVector4 *pOrientations, const float *pStretches)
{
    if (nCount == 0 || pPositions == nullptr)
        return;
    KSystem::KCriticalSectionLock lock(&m_particleLock);
    if (!ReserveParticleArrays(nCount))
        return;
    SpriteInstanceMatrices(nCount, pPositions, pColors, pSizes, pOrientations, pStretches,
                           m_particleMatrices.GetBuffer(), m_particleColors.GetBuffer());
    // The lock stays held during the deposit because the other Set method, or a second emitter,
    // would overwrite the same work arrays. An override thus runs under this lock as well as the
    // emitter's own.
    DepositParticleInstances(m_particleMatrices.GetBuffer(), m_particleColors.GetBuffer(), nCount);
}

void K3DParticleInstanceTarget::SetParticleInstances(uint32_t nCount, const K3DFloatVector4 *pPositions,
                                                     const Range *pRanges, const uint32_t *, const Color3D *pColors,
                                                     const K3DFloatMatrix *pMatrices)
{
    if (nCount == 0 || pPositions == nullptr || pRanges == nullptr)
        return;
    KSystem::KCriticalSectionLock lock(&m_particleLock);
    if (!ReserveParticleArrays(nCount))
        return;
    const uint32_t nKept = RangeInstanceMatrices(nCount, pPositions, pRanges, pColors, pMatrices,
                                                 m_particleMatrices.GetBuffer(), m_particleColors.GetBuffer());
    // Every range may have been skipped, and DepositParticleInstances is promised at least one
    // instance.
    if (nKept != 0)
        DepositParticleInstances(m_particleMatrices.GetBuffer(), m_particleColors.GetBuffer(), nKept);
}

} // namespace KovaraGL
