// KovaraGL::K3DBonePhysMaterialSerializer, the "bone_phys_material" composer
// item: a named set of bone physics parameters that bone spaces refer to by
// the item's name, so that many bones share one setting.  It draws nothing.
//
// Its parameters follow the item serializer's 19: the ten reals of the
// record (19 to 28) and the collision mask word "phys_ex_flags1" (29).  The
// record is the model's bone physics parameter set, the second flag word
// included, which bone spaces copy along with the parameters.
#pragma once

#include "base/nsl_export.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/model/k3d_bone_phys_material.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DBonePhysMaterialSerializer : public K3DSceneComposer::ItemBasicSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DBonePhysMaterialSerializer)

public:
    using KGLObject::operator new;
    using KGLObject::operator delete;

    enum : int
    {
        paramAttenuation = 19,
        paramFrictionalResistance = 28,
        paramExFlags1 = 29,
        materialCount = 30,
    };

    static const DescriptorTable s_physMaterialTable;

    K3DBonePhysMaterialSerializer();
    ~K3DBonePhysMaterialSerializer() override;
    static NSLObject *CreateObject();

    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // The record that referring bones read and write directly.
    K3DBonePhysMaterial &GetPhysics() { return m_physics; }
    const K3DBonePhysMaterial &GetPhysics() const { return m_physics; }

    // The ten reals of a record by their parameter order (0 attenuation ...
    // 9 frictional_resistance).
    static double &RealOf(K3DBonePhysMaterial &record, int nOrder);
    // The stored form of a mask word: its low 16 bits, plus bit 16 when the
    // value is not 0.
    static uint32_t StoredMask(int32_t n);

private:
    K3DBonePhysMaterial m_physics;
};

} // namespace KovaraGL
