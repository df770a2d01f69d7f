// The emitter's hand-over to its render target: once per frame the live
// particles become plain arrays in the target's space (sprites with their
// blur trails, or instances with their history positions).
//
// Positions, trail points and instance positions are carried by the whole
// transform the target gives (its rotation, then its offset); face
// directions, velocities, the view axis and so the orientations and
// instance matrices are turned by the same rotation (after the emitter's
// world rotation for local-space particles), so a rotated or scaled target
// receives everything in its own space.
#include "threed/composer/extra/k3d_particle_serializer.h"

#include "threed/scene/k3d_scene.h"

#include <cmath>

namespace KovaraGL {

namespace {

constexpr float kHalfPi = 1.57079632679490f;

struct Carrier
{
    // World (or, for local particles, emitter) space into the target's.
    K3DMatrix position{1, 1, 1};
    K3DVector offset{0, 0, 0};
    K3DFloatMatrix direction{1, 1, 1};

    // The sum with the offset is done on the K3DVector values and only the result is narrowed to
    // float, so a large offset that cancels out costs no precision in the particle's place.
    K3DFloatVector4 Place(const float *p) const
    {
        K3DVector v;
        position.TransformVector(v, K3DVector(p[0], p[1], p[2]));
        K3DFloatVector4 out;
        out.x = (float)(v.x + offset.x);
        out.y = (float)(v.y + offset.y);
        out.z = (float)(v.z + offset.z);
        out.w = 0.0f;
        return out;
    }
    // Applies no offset and does not normalise, so a scaling matrix also scales the vector. The
    // speed tested for the move aspect is therefore the one measured in the target's space.
    K3DFloatVector Turn(const K3DFloatVector &v) const
    {
        K3DFloatVector out;
        direction.TransformVector(out, v);
        return out;
    }
};

// The negated test sends NaN to 0 together with the negative values that a particle past its life
// produces. Otherwise halves round up, so 127.5 gives 128.
uint32_t RoundAlpha(double a)
{
    if (!(a > 0.0))
        return 0;
    if (a >= 255.0)
        return 255;
    return (uint32_t)std::floor(a + 0.5);
}

// nAlpha must not exceed 255, since 256 would be shifted out of the word and leave alpha 0. The
// callers keep to this through RoundAlpha or the product with A.
Color3D WithAlpha(const Color3D &c, uint32_t nAlpha)
{
    return Color3D((c.rgbMul & 0x00FFFFFFu) | (nAlpha << 24), c.rgbAdd);
}

} // namespace

// Holds the lock from reading the particles until the target's Set call returns, because the
// particles and the reused work arrays are both shared state. An empty particle list, full
// transparency or a failed growth leaves without a Set call.
void K3DParticleSerializer::PrepareRenderTarget(K3DScene *pScene)
{
    RenderTarget *pTarget = GetRenderTarget();
    if (pTarget == nullptr)
        return;
    KSystem::KCriticalSectionLock lock(&m_lock);
    const uint32_t n = m_particles.GetLength();
    if (n == 0)
        return;
    const uint32_t nFlags = m_particle.nFlags;
    const bool bInstances = pTarget->IsInstanceTarget();
    // Four is the length of Particle::history. Instances get no sprite trail, as their history
    // points are handed over separately.
    int32_t b = m_particle.nBlurFrames < 4 ? m_particle.nBlurFrames : 4;
    if (b < 0 || bInstances)
        b = 0;
    // Shares 32 trail entries among the blur frames: 4 frames give 8 each, 3 give 10, 1 gives all
    // 32. With the head that never exceeds the 33 reserved per particle below.
    uint32_t nSubPoints = b > 0 ? 32u / (uint32_t)b : 1u;
    if (nSubPoints <= 1)
        nSubPoints = 1;
    // Upper bounds, not exact counts: an instance writes at most 5 points (its position and 4
    // history points) and a sprite without blur writes one entry.
    const uint32_t nPerParticle = bInstances ? 6u : (b > 0 ? 33u : 2u);

    // The transform into the target's space.
    K3DMatrix Rt(1, 1, 1);
    K3DVector o(0, 0, 0);
    pTarget->GetParticleTransform(Rt, o);
    Carrier carrier;
    carrier.position = Rt;
    carrier.offset = o;
    K3DMatrix D = Rt;
    // A local point p goes to Rt * (Re * p + pe) + o, which is folded here into one matrix, Rt *
    // Re, and one offset, Rt * pe + o. The order of the product matters: the emitter's transform
    // applies first.
    if ((nFlags & particleLocalSpace) != 0)
    {
        K3DMatrix Re;
        K3DVector pe;
        ItemCommonSerializer::GetGlobalTransform(Re, pe);
        D = Rt * Re;
        carrier.position = D;
        K3DVector shifted;
        Rt.TransformVector(shifted, pe);
        carrier.offset = K3DVector(shifted.x + o.x, shifted.y + o.y, shifted.z + o.z);
    }
    carrier.direction = D;

    const bool bRotation2D = (nFlags & particleRotation2D) != 0, bRotation3D = (nFlags & particleRotation3D) != 0;
    const bool bFaceDir = (nFlags & particleUseFaceDir) != 0, bMoveAspect = (nFlags & particleUseMoveAspect) != 0;
    const bool bOriented = bRotation2D || bRotation3D || bFaceDir || bMoveAspect;
    K3DFloatVector V(0, 0, -1);
    if (bOriented && !bRotation3D)
        V = carrier.Turn(ToFloat(CameraViewDirection(pScene)));

    double rLength = 0;
    int32_t F = 1;
    float fpFrameRate = 0.0f;
    const bool bAnimated = pTarget->GetAnimationLength(rLength);
    if (bAnimated)
    {
        F = pTarget->GetAnimationFrameCount();
        if (F < 1)
            F = 1;
        // F - 1 intervals span the length, so the last frame falls exactly at its end: 31 frames
        // over a length of 2 give a rate of 15. A length of zero keeps frame 0.
        fpFrameRate = rLength > 0 ? (float)((double)(F - 1) / rLength) : 0.0f;
    }
    const bool bUseDuration = (nFlags & particleUseDuration) != 0;
    float fpLife = m_particle.fpLife;
    // Without a set duration the animation determines the life used for size scaling: length 3 at
    // speed 1.5 gives 2.
    if (bAnimated && !bUseDuration && m_particle.fpAnimationSpeed > 0.0f)
        fpLife = (float)rLength / m_particle.fpAnimationSpeed;
    // A zero life gives a zero inverse, which keeps particles at their starting size instead of
    // dividing by zero.
    const float fpInverseLife = fpLife != 0.0f ? 1.0f / fpLife : 0.0f;

    const int32_t t = GetItemRecord() != nullptr ? GetItemRecord()->m_nTransparency : 0;
    if (t >= 256)
        return;
    // Maps transparency to an opacity from 0 to 255: 0 gives 255, 128 gives 127 and 255 gives 0.
    // Negative transparency would go above 255, hence the clamp.
    int32_t A = (0xFF00 - 255 * t) >> 8;
    if (A > 255)
        A = 255;
    if (A < 0)
        A = 0;

    // Multiplied in 64 bits so the product cannot wrap. Dividing by the matrix size, the largest
    // element used here, keeps the byte size of each work array within 31 bits.
    const uint64_t nCapacity = (uint64_t)n * nPerParticle;
    if (nCapacity > 0x7FFFFFFFull / sizeof(K3DFloatMatrix))
        return;
    const uint32_t nOut = (uint32_t)nCapacity;
    // Growth that fails hands nothing over this frame.
    if (m_workPositions.EnsureLength(nOut) == nullptr || m_workFrames.EnsureLength(nOut) == nullptr ||
        m_workColors.EnsureLength(nOut) == nullptr)
        return;
    if (bInstances)
    {
        if (m_workMatrices.EnsureLength(n) == nullptr || m_workRanges.EnsureLength(n) == nullptr)
            return;
    }
    else
    {
        if (m_workSizes.EnsureLength(nOut) == nullptr)
            return;
        if (bOriented && m_workOrientations.EnsureLength(nOut) == nullptr)
            return;
        if (bMoveAspect && m_workStretches.EnsureLength(nOut) == nullptr)
            return;
    }
    // The pointers are taken only after all the growth above, since growing an array may move its
    // buffer.
    K3DFloatVector4 *pPositions = m_workPositions.GetBuffer();
    uint32_t *pFrames = m_workFrames.GetBuffer();
    Color3D *pColors = m_workColors.GetBuffer();
    float *pSizes = m_workSizes.GetBuffer();
    K3DFloatVector4 *pOrientations = bOriented ? m_workOrientations.GetBuffer() : nullptr;
    float *pStretches = bMoveAspect ? m_workStretches.GetBuffer() : nullptr;

    K3DFloatVector axis(0, 0, 0);
    float fpAngle = 1.0f;
    uint32_t j = 0, nPoints = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        const Particle &p = m_particles.GetBuffer()[i];
        const K3DFloatVector4 position = carrier.Place(p.position);
        // Rounds to the nearest frame, so rate 15 at time 1.5 gives 22.5 and then frame 23. Times
        // beyond the end hold the last frame.
        long nFrame = std::lround(fpFrameRate * p.fpAnimationTime);
        if (nFrame > F - 1)
            nFrame = F - 1;
        if (nFrame < 0)
            nFrame = 0;
        const uint32_t frame = (uint32_t)nFrame;

        // Adding 1 before the shift lets full alpha survive full opacity: 256 * 255 >> 8 is 255,
        // while alpha 0 stays 0.
        const uint32_t nAlpha0 = ((((p.color.rgbMul >> 24) & 0xFF) + 1) * (uint32_t)A) >> 8;
        uint32_t nAlpha = nAlpha0;
        if (bUseDuration)
        {
            double f = nAlpha0;
            // Fade-out and fade-in multiply, so they may overlap in a short life. With life 4,
            // fade-out 1 and age 3.75, a quarter of the alpha remains: 255 becomes 63.75, rounded
            // to 64.
            if (m_particle.fpFadeOut > 0.0f)
            {
                const double r = (m_particle.fpLife - p.fpAge) / m_particle.fpFadeOut;
                f *= r < 1.0 ? r : 1.0;
            }
            if (m_particle.fpFadeIn > 0.0f && p.fpAge < m_particle.fpFadeIn)
                f *= p.fpAge / m_particle.fpFadeIn;
            nAlpha = RoundAlpha(f);
        }
        const Color3D colors = WithAlpha(p.color, nAlpha);
        // Linear from the birth size to fpEndScale times it at the end of life. End scale 0.5,
        // life 4 and age 2 give a factor of 0.75.
        float fpSize = p.fpSize * (1.0f + p.fpAge * fpInverseLife * (m_particle.fpEndScale - 1.0f));
        float fpStretch = 1.0f;

        const K3DFloatVector velocity = carrier.Turn(K3DFloatVector(p.velocity[0], p.velocity[1], p.velocity[2]));
        const K3DFloatVector faceDir = carrier.Turn(K3DFloatVector(p.faceDir[0], p.faceDir[1], p.faceDir[2]));
        // The order of these branches sets the precedence: move aspect overrides both rotations,
        // and 3D rotation overrides 2D.
        if (bMoveAspect)
        {
            const float s = (float)velocity.Length();
            const float B = m_particle.fpBaseAspectSpeed;
            if (s <= B)
            {
                axis = V;
                fpAngle = 0.0f;
            }
            else
            {
                // u = velocity x (velocity x V): across the motion, in the
                // plane of the motion and the view.
                const K3DFloatVector c(velocity.y * V.z - velocity.z * V.y, velocity.z * V.x - velocity.x * V.z,
                                       velocity.x * V.y - velocity.y * V.x);
                // Motion (1, 0, 0) with V (0, 0, -1) gives c = (0, 1, 0) and u = (0, 0, 1). Motion
                // along V makes u zero, which must not be normalised.
                K3DFloatVector u(velocity.y * c.z - velocity.z * c.y, velocity.z * c.x - velocity.x * c.z,
                                 velocity.x * c.y - velocity.y * c.x);
                if (u.Length() > 0)
                    u.Normalize();
                K3DFloatMatrix M(1, 1, 1);
                M.RotateForDirection(u);
                K3DFloatMatrix inverse;
                inverse.InverseOf(M);
                K3DFloatVector m;
                inverse.TransformVector(m, velocity);
                // Measures the motion's angle in the frame of u and adds a quarter turn. For m =
                // (1, 0) the instance matrix's second column becomes minus its first, putting the
                // lengthened side along the motion. A tiny in-plane part has no usable angle and
                // gives 0.
                fpAngle = std::sqrt(m.x * m.x + m.y * m.y) > 0.00001f ? std::atan2(m.y, m.x) + kHalfPi : 0.0f;
                axis = u;
                // Size times stretch stays at the old size: base speed 2 and speed 6 triple the
                // size and set the stretch to a third, so only the side without the stretch grows.
                fpSize *= s / B;
                fpStretch = B / s;
            }
        }
        else if (bRotation3D)
        {
            const float ax = p.angle[0], ay = p.angle[1];
            // A unit vector built from the first two angles; both at zero give (0, 0, -1). The
            // third angle is the spin about it.
            axis =
                carrier.Turn(K3DFloatVector(-std::sin(ay) * std::cos(ax), -std::sin(ax), -std::cos(ay) * std::cos(ax)));
            fpAngle = p.angle[2];
        }
        else if (bRotation2D)
        {
            axis = bFaceDir ? faceDir : V;
            fpAngle = p.angle[2];
        }
        else if (bFaceDir)
        {
            axis = faceDir;
            fpAngle = 1.0f;
        }

        if (bInstances)
        {
            K3DFloatMatrix R(1, 1, 1);
            if (axis.Length() > 0)
                R.RotateForDirection(axis);
            const float c = std::cos(fpAngle), s = std::sin(fpAngle);
            float *m = &R.m00;
            for (int row = 0; row < 3; ++row)
            {
                // Both old columns are saved first because the roll mixes them and the first write
                // would spoil the second. The stretch narrows the first column alone.
                const float c0 = m[row * 4], c1 = m[row * 4 + 1];
                m[row * 4] = (c0 * c + c1 * s) * fpSize * (bMoveAspect ? fpStretch : 1.0f);
                m[row * 4 + 1] = (c1 * c - c0 * s) * fpSize;
                m[row * 4 + 2] *= fpSize;
            }
            m_workMatrices.GetBuffer()[i] = R;
            // Ranges index the shared point array: histories of 2 and 0 give start 0, count 3,
            // then start 3, count 1. The count matches the points written as long as nHistory is
            // at most 4.
            m_workRanges.GetBuffer()[i] = K3DParticleRenderTarget::Range{nPoints, p.nHistory + 1, p.nSerial};
            pFrames[i] = frame;
            pColors[i] = colors;
            pPositions[nPoints++] = position;
            for (uint32_t h = 0; h < p.nHistory && h < 4; ++h)
                pPositions[nPoints++] = carrier.Place(p.history[h]);
            continue;
        }

        // Fills every sprite array at the same index j, which keeps them parallel; the frame, size
        // and orientation of the head are repeated along its trail.
        const auto write = [&](const K3DFloatVector4 &at, uint32_t nEntryAlpha) {
            pPositions[j] = at;
            pFrames[j] = frame;
            pColors[j] = WithAlpha(colors, nEntryAlpha);
            pSizes[j] = fpSize;
            if (pOrientations != nullptr)
            {
                K3DFloatVector4 &q = pOrientations[j];
                q.x = axis.x;
                q.y = axis.y;
                q.z = axis.z;
                q.w = fpAngle;
            }
            if (pStretches != nullptr)
                pStretches[j] = fpStretch;
            ++j;
        };
        write(position, nAlpha);
        const uint32_t c = p.nHistory < (uint32_t)b ? p.nHistory : (uint32_t)b;
        K3DFloatVector4 last = position;
        for (uint32_t k = 0; k < c; ++k)
        {
            const K3DFloatVector4 next = carrier.Place(p.history[k]);
            const float dx = next.x - last.x, dy = next.y - last.y, dz = next.z - last.z;
            const float fpLength = std::sqrt(dx * dx + dy * dy + dz * dz);
            // Spacing 0.5 over a length of 1.6 gives 3 steps. The upper limit below is what keeps
            // the trail inside the reserved capacity.
            long nSteps = m_particle.fpBlurSupplement > 0.0f ? std::lround(fpLength / m_particle.fpBlurSupplement)
                                                             : (long)nSubPoints;
            if (nSteps < 1)
                nSteps = 1;
            if (nSteps > (long)nSubPoints)
                nSteps = (long)nSubPoints;
            // Starts at 1 because the segment's starting point has already been written.
            for (long q = 1; q <= nSteps; ++q)
            {
                const float f = (float)q / (float)nSteps;
                K3DFloatVector4 at;
                at.x = last.x + dx * f;
                at.y = last.y + dy * f;
                at.z = last.z + dz * f;
                at.w = 0.0f;
                // Fades linearly along the trail to 0 at its oldest point. With c = 2 and alpha
                // 200, halfway through the first segment gives 150 and its end 100.
                write(at, RoundAlpha((double)nAlpha * ((double)c - k - f) / (double)c));
            }
            last = next;
        }
    }
    // Sprites pass j, the entries actually written, rather than the reserved nOut. Orientations
    // and stretches are null when their modes are off.
    if (bInstances)
        pTarget->SetParticleInstances(n, pPositions, m_workRanges.GetBuffer(), pFrames, pColors,
                                      m_workMatrices.GetBuffer());
    else
        pTarget->SetParticleSprites(j, pPositions, pFrames, pColors, pSizes, pOrientations, pStretches);
}

} // namespace KovaraGL
