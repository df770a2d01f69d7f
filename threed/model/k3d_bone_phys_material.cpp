/*
 * Keeps a set of physics values as doubles and converts it to and from two outside forms: XML
 * attributes and a block of floats for the simulation. Both XML methods walk one table that ties
 * attribute names to members, while the block methods copy field by field and convert attenuation
 * between a loss over 60 frames and a share kept per frame.
 */
#include "threed/model/k3d_bone_phys_material.h"

#include "common/kovara/ksys_xml_document.h"

#include <cmath>

namespace KovaraGL {

K3DBonePhysMaterial::K3DBonePhysMaterial()
    : K3DBonePhysMaterial(0.995, 0.9, 0.9, 0.95, 1.05, 0.1, 0.5, 120.0, 0.0, 0.001)
{}

K3DBonePhysMaterial::K3DBonePhysMaterial(double attenuationIn, double shrinkableIn, double elasticityIn,
                                         double minStretch, double maxStretch, double hardnessIn, double effectIn,
                                         double limitedAngle, double collisionRadius, double frictionalResistance)
    : attenuation(attenuationIn), shrinkable(shrinkableIn), elasticity(elasticityIn), min_stretch(minStretch),
      max_stretch(maxStretch), hardness(hardnessIn), effect(effectIn), limited_angle(limitedAngle),
      collision_radius(collisionRadius), frictional_resistance(frictionalResistance), ex_flags1(0), ex_flags2(0)
{}

namespace {

struct RealField
{
    const wchar_t *m_pwszName;
    double K3DBonePhysMaterial::*m_pField;
};

// A new real field needs a row here to be read and written at all; the constructor and the two
// block methods name their fields by hand and need their own line. The names are the attribute
// names in stored files, so changing one makes older files fall back to the value already in the
// field.
const RealField s_realFields[] = {
    {L"attenuation", &K3DBonePhysMaterial::attenuation},
    {L"shrinkable", &K3DBonePhysMaterial::shrinkable},
    {L"elasticity", &K3DBonePhysMaterial::elasticity},
    {L"min_stretch", &K3DBonePhysMaterial::min_stretch},
    {L"max_stretch", &K3DBonePhysMaterial::max_stretch},
    {L"hardness", &K3DBonePhysMaterial::hardness},
    {L"effect", &K3DBonePhysMaterial::effect},
    {L"limited_angle", &K3DBonePhysMaterial::limited_angle},
    {L"collision_radius", &K3DBonePhysMaterial::collision_radius},
    {L"frictional_resistance", &K3DBonePhysMaterial::frictional_resistance},
};

// Frames the stored attenuation is the loss over.
const double s_framesPerLoss = 60.0;

} // namespace

int K3DBonePhysMaterial::ReadXML(KSystem::KXMLDocument *pElement)
{
    // A null element leaves the values alone and gives the same 0 as a normal read, so the result
    // does not tell whether anything was read.
    if (pElement == nullptr)
        return 0;
    for (const RealField &field : s_realFields)
        this->*field.m_pField = pElement->GetAttrReal(field.m_pwszName, this->*field.m_pField);
    ex_flags1 = (uint32_t)pElement->GetAttrInteger(L"ex_flags1", ex_flags1);
    ex_flags2 = (uint32_t)pElement->GetAttrInteger(L"ex_flags2", ex_flags2);
    return 0;
}

int K3DBonePhysMaterial::WriteXML(KSystem::KXMLDocument *pElement) const
{
    if (pElement == nullptr)
        return 0;
    for (const RealField &field : s_realFields)
        pElement->SetAttrReal(field.m_pwszName, this->*field.m_pField);
    pElement->SetAttrInteger(L"ex_flags1", ex_flags1);
    pElement->SetAttrInteger(L"ex_flags2", ex_flags2);
    return 0;
}

void K3DBonePhysMaterial::ToFrameParameters(K3DPhysFrameParameters *pBlock) const
{
    if (pBlock == nullptr)
        return;
    // NaN and values below 0 count as no loss, values above 1 as all of it.
    double loss = attenuation > 0.0 ? attenuation : 0.0;
    if (loss > 1.0)
        loss = 1.0;
    // The default attenuation 0.995 keeps 0.005 of the speed over 60 frames, which is
    // 0.005^(1/60), about 0.9155, per frame. A loss of 0 gives 1, a loss of 1 gives 0.
    pBlock->attenuation = (float)std::pow(1.0 - loss, 1.0 / s_framesPerLoss);
    pBlock->shrinkable = (float)shrinkable;
    pBlock->elasticity = (float)elasticity;
    pBlock->min_stretch = (float)min_stretch;
    pBlock->max_stretch = (float)max_stretch;
    pBlock->hardness = (float)hardness;
    pBlock->effect = (float)effect;
    pBlock->frictional_resistance = (float)frictional_resistance;
    pBlock->collision_radius = (float)collision_radius;
    // Must remain the constant used in the exponent above, so that the block's rate agrees with
    // its attenuation.
    pBlock->fps = (float)s_framesPerLoss;
}

void K3DBonePhysMaterial::FromFrameParameters(const K3DPhysFrameParameters &block)
{
    // The inverse of the step above: 0.9155^60 is about 0.005, giving 0.995 back, though only to
    // float precision. The exponent is fixed at 60; block.fps is not consulted.
    attenuation = 1.0 - std::pow((double)block.attenuation, s_framesPerLoss);
    shrinkable = block.shrinkable;
    elasticity = block.elasticity;
    min_stretch = block.min_stretch;
    max_stretch = block.max_stretch;
    hardness = block.hardness;
    effect = block.effect;
    collision_radius = block.collision_radius;
    frictional_resistance = block.frictional_resistance;
}

} // namespace KovaraGL
