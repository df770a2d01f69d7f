// KovaraGL::K3DParticleShootSerializer, the "particle_shooter" item: a
// movable source with no particles of its own.  Every frame it asks a
// particle emitter of its composition, named by path, to emit at the
// shooter's world position, optionally with the shooter's own direction,
// base velocity and face direction, in the shooter's colours and at the
// shooter's scale.  Several shooters can feed one emitter.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_item_serializer.h"

#include <cstdint>

namespace KovaraGL {

class K3DParticleSerializer;

class NSL_EXPORT K3DParticleShootSerializer : public K3DSceneComposer::ItemBasicSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DParticleShootSerializer)

public:
    using ItemBasicSerializer::operator new;
    using ItemBasicSerializer::operator delete;

    enum : int
    {
        paramParticleItem = 19,
        paramGenCount,
        paramCountPerFrame,
        paramUseSpaceScale,
        paramSizeScale,
        paramSpeedScale,
        paramEmissionSpeed,
        paramUseDirection,
        paramDirection,
        paramUseSpeed,
        paramSpeedDir,
        paramSpeed,
        paramUseFaceDir,
        paramFaceDir,
        paramCount,
    };
    static const DescriptorTable s_shooterTable;

    K3DParticleShootSerializer();
    ~K3DParticleShootSerializer() override;
    static NSLObject *CreateObject();

    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterBool(int nIndex, bool f) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;
    // Bit 1 of the mask resolves the emitter; bit 1 in the result when a
    // named one is not found.
    int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask) override;

    // The controllers first, then the emission into the emitter.
    void Update(K3DScene *pScene, uint32_t msElapsed) override;

    // The referenced item when it is an emitter, else null.
    K3DParticleSerializer *GetEmitter() const;
    // Points the shooter at an item directly (tests, hosts).
    void SetEmitterItem(KSystem::KObject *pItem) { m_emitter.SetReference(pItem); }
    // The scale taken from a world matrix: the cube root of its
    // determinant's magnitude, so a mirrored space scales like its
    // unmirrored twin.
    static double SpaceScaleOf(const K3DMatrix &m);

private:
    // True when the path resolves to an item (or is empty).
    bool ResolveEmitter();

    KSystem::KString m_strEmitterPath;
    KSystem::KSyncReference m_emitter;
    bool m_bCountPerFrame;
    bool m_bUseSpaceScale;
    bool m_bUseDirection;
    bool m_bUseSpeed;
    bool m_bUseFaceDir;
    double m_rGenCount;
    double m_rSizeScale;
    double m_rSpeedScale;
    double m_rEmissionSpeed;
    K3DVector m_vDirection;
    K3DVector m_vSpeedDir;
    double m_rSpeed;
    K3DVector m_vFaceDir;
};

} // namespace KovaraGL
