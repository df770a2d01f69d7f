// A sound placed relative to the listener: from its position and its
// movement per update it takes left and right gains (attenuation beyond a
// reference distance, a moving-away factor and a stereo pan) and hands them
// to its server.
#pragma once

#include "legacy/sound/nwave_sound.h"

class NSL_EXPORT N3DSoundEffect : public NWaveSound
{
    NSL_DECLARE_RUNTIME_CLASS(N3DSoundEffect)

public:
    explicit N3DSoundEffect(NWaveOutDevice *pServer = nullptr);

    void SetReferenceDistance(double fDistance) { m_rReference = fDistance; }
    // With bMoving the velocity becomes the step from the old position.
    void SetPosition(const float pfPosition[3], bool bMoving);
    void SetVelocity(const float pfVelocity[3]);
    // Computes the gains and gives them to the server; 0.  A sound at the
    // listener's position plays unattenuated and centred.
    NSLResult Update();
    // The gains of the last Update.
    double GetLeftGain() const { return m_fLeft; }
    double GetRightGain() const { return m_fRight; }

    double m_rReference;
    float m_vPosition[3];
    float m_vVelocity[3];

protected:
    double m_fLeft;
    double m_fRight;
};
