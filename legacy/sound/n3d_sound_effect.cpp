/*
 * Derives left and right gains for a sound from its position relative to a listener at the origin.
 * The setters only store position and velocity; Update turns them into gains and hands these to
 * the server, if there is one.
 */
#include "legacy/sound/n3d_sound_effect.h"

#include "kernels/ngl_vector_math.h"
#include "legacy/sound/nwave_out_device.h"

NSL_IMPLEMENT_RUNTIME_CLASS(N3DSoundEffect, NWaveSound)

namespace {

float LengthOf(const float *v)
{
    alignas(16) float slot[4] = {v[0], v[1], v[2], 0.0f};
    float length = 0.0f;
    g_nglVectorMath.VectorLength(&length, slot);
    return length;
}

} // namespace

N3DSoundEffect::N3DSoundEffect(NWaveOutDevice *pServer)
    : NWaveSound(pServer), m_rReference(1.0), m_vPosition{0, 0, 0}, m_vVelocity{0, 0, 0}, m_fLeft(1.0), m_fRight(1.0)
{}

void N3DSoundEffect::SetPosition(const float pfPosition[3], bool bMoving)
{
    for (int i = 0; i < 3; ++i)
    {
        // Must run before the old position is overwritten: the velocity is the step between two
        // calls.
        if (bMoving)
            m_vVelocity[i] = pfPosition[i] - m_vPosition[i];
        m_vPosition[i] = pfPosition[i];
    }
}

void N3DSoundEffect::SetVelocity(const float pfVelocity[3])
{
    for (int i = 0; i < 3; ++i)
        m_vVelocity[i] = pfVelocity[i];
}

NSLResult N3DSoundEffect::Update()
{
    const double d0 = LengthOf(m_vPosition);
    // At the origin there is no direction to divide by.
    if (d0 == 0.0)
    {
        m_fLeft = m_fRight = 1.0;
    }
    else
    {
        const double a = d0 > m_rReference ? m_rReference / d0 : 1.0;
        const float next[3] = {m_vPosition[0] + m_vVelocity[0], m_vPosition[1] + m_vVelocity[1],
                               m_vPosition[2] + m_vVelocity[2]};
        const double d1 = LengthOf(next);
        // Uses the distance one step ahead. At rest at (3,0,4) with reference 1, f is 0.2, e 0.6,
        // and the gains 0.08 and 0.32.
        const double f = d1 > d0 * a ? d0 / d1 * a : 1.0;
        const double e = m_vPosition[0] / d0;
        m_fLeft = (1.0 - e) * f;
        m_fRight = (1.0 + e) * f;
    }
    if (m_pServer != nullptr)
    {
        const float gains[2] = {static_cast<float>(m_fLeft), static_cast<float>(m_fRight)};
        m_pServer->SetChannelVolume(this, gains);
    }
    return NSL_RESULT_SUCCESS;
}
