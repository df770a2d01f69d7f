// K3DBonePhysMaterial: the physics parameters of a bone (and of the model's
// named palette entries and cloth entries): how it loses speed, stretches,
// springs back and collides.  Its XML form is the attributes of the bone
// physics-material elements of model files; the bone simulation runs with
// the per-frame block K3DPhysFrameParameters made from it.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

namespace KSystem {
class KXMLDocument;
}

namespace KovaraGL {

// The parameters the simulation runs with, per frame at 60 frames a
// second: the cloth entries' material block and the simulators' parameter
// record have this layout.
struct K3DPhysFrameParameters
{
    // The share of speed kept per frame.
    float attenuation;
    float shrinkable;
    float elasticity;
    float min_stretch;
    float max_stretch;
    float hardness;
    float effect;
    float frictional_resistance;
    float collision_radius;
    float fps;
};

struct NSL_EXPORT K3DBonePhysMaterial
{
    // The share of speed lost over 60 frames.
    double attenuation;
    double shrinkable;
    double elasticity;
    double min_stretch;
    double max_stretch;
    double hardness;
    double effect;
    // Degrees.
    double limited_angle;
    double collision_radius;
    double frictional_resistance;
    uint32_t ex_flags1;
    uint32_t ex_flags2;

    // The values of a new bone: 0.995, 0.9, 0.9, 0.95, 1.05, 0.1, 0.5,
    // 120.0, 0.0, 0.001, flags 0.
    K3DBonePhysMaterial();
    // The ten reals in the order of the fields; both flag words 0.
    K3DBonePhysMaterial(double attenuation, double shrinkable, double elasticity, double min_stretch,
                        double max_stretch, double hardness, double effect, double limited_angle,
                        double collision_radius, double frictional_resistance);

    // Every attribute present replaces its field (the reals as real numbers,
    // the flag words as decimal integers); a missing one leaves the field.
    // 0.
    int ReadXML(KSystem::KXMLDocument *pElement);
    // All twelve attributes in the fields' order; 0.
    int WriteXML(KSystem::KXMLDocument *pElement) const;

    // The per-frame block: attenuation per frame (1 - attenuation)^(1/60)
    // with the attenuation taken within 0 ... 1 (a value outside it from a
    // model file would make it NaN), 60 frames a second; limited_angle and
    // the flags have no place in it.
    void ToFrameParameters(K3DPhysFrameParameters *pBlock) const;
    // The set from a block: attenuation 1 - block^60; limited_angle and the
    // flags stay.
    void FromFrameParameters(const K3DPhysFrameParameters &block);
};

} // namespace KovaraGL
