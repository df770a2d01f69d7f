// KovaraGL::K3DParticleSerializer, the "particle_emitter" item: a particle
// system living in a composition.  It emits particles from its place on a
// sphere or a disc, moves them with gravity, a flow field, drag, attraction,
// collisions and rotation, retires them after their life, and once per frame
// (the prerender pass) hands their visible state to another item of the
// composition, its render target, which draws them.  The emitter draws
// nothing itself.  Shooters and bullets emit into it from outside through
// its emission operations, which all take the emitter's lock.
//
// With local_space_particle on, stored positions and directions are in the
// emitter's own frame: its own emission places new particles at its local
// origin with its stored directions, outside emitters' world origins and
// directions are carried into that frame, and the hand-over carries them
// back through the emitter's world transform.
#pragma once

#include "codec/kcl_randomizer.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_particle_render_target.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_vector.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KovaraGL {

class K3DCollider;
class K3DVertexBufferInterface;

class NSL_EXPORT K3DParticleSerializer : public K3DSceneComposer::ItemBasicSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DParticleSerializer)

public:
    using ItemBasicSerializer::operator new;
    using ItemBasicSerializer::operator delete;

    // The face of the items that draw the particles.
    typedef K3DParticleRenderTarget RenderTarget;

    enum : int
    {
        paramRenderTarget = 19,
        paramUseDuration,
        paramLifeDuration,
        paramFadeInDuration,
        paramFadeOutDuration,
        paramParticleZoom,
        paramParticleZoomJitter,
        paramParticleScaleEnd,
        paramAnimationSpeed,
        paramRotationType,
        paramRotationSpeed,
        paramUseFaceDir,
        paramFaceDir,
        paramLocalSpace,
        paramBlurFrames,
        paramBlurSupplement,
        paramUseMoveAspect,
        paramBaseAspectSpeed,
        paramEmissionDirection,
        paramEmissionBaseSpeed,
        paramEmissionMinAngle,
        paramEmissionAngle,
        paramEmissionCount,
        paramEmissionSpeed,
        paramEmissionJitter,
        paramEmissionScale,
        paramEmissionShape,
        paramAccelerationDirection,
        paramAccelerationVelocity,
        paramStreamDirection,
        paramStreamVelocity,
        paramAttenuation,
        paramWithCollision,
        paramWithExtinction,
        paramReaction,
        paramWithAbsorption,
        paramAbsorbAccel,
        paramAbsorbExAccel,
        paramAbsorbRadius,
        paramCount,
    };
    enum : int32_t
    {
        shapeSphere = 0,
        shapeDisc = 1,
        shapeCount = 2,
        rotationNone = 0,
        rotation2D = 1,
        rotation3D = 2,
        rotationCount = 3,
    };
    // Physics flags.
    enum : uint32_t
    {
        physicsCollision = 0x1,
        physicsExtinction = 0x2,
        physicsAbsorption = 0x4,
    };
    // Particle flags.
    enum : uint32_t
    {
        particleUseDuration = 0x1,
        particleRotation2D = 0x2,
        particleRotation3D = 0x4,
        particleUseFaceDir = 0x8,
        particleLocalSpace = 0x10,
        particleUseMoveAspect = 0x20,
    };
    static const wchar_t *const s_shapeNames[shapeCount];
    static const wchar_t *const s_rotationNames[rotationCount];
    static const DescriptorTable s_emitterTable;

    struct EmissionParameters
    {
        float direction[3];
        float baseVelocity[3];
        float fpMinAngle;
        float fpAngleRange;
        float fpRate;
        float fpSpeed;
        float fpSpeedJitter;
        float fpRadius;
        int32_t nShape;
    };
    struct PhysicsParameters
    {
        uint32_t nFlags;
        float acceleration[3];
        float stream[3];
        float fpAttenuation;
        float fpReaction;
        float fpAbsorbAccel;
        float fpAbsorbExRatio;
        float fpAbsorbRadius;
    };
    struct ParticleParameters
    {
        uint32_t nFlags;
        float fpLife;
        float fpFadeIn;
        float fpFadeOut;
        float fpZoom;
        float fpZoomJitter;
        float fpEndScale;
        float fpAnimationSpeed;
        float fpRotationSpeed;
        float faceDir[3];
        int32_t nBlurFrames;
        float fpBlurSupplement;
        float fpBaseAspectSpeed;
    };
    // One particle: 35 words.
    struct Particle
    {
        float position[3];
        float velocity[3];
        float angle[3];
        float angularSpeed[3];
        float faceDir[3];
        Color3D color;
        float fpSize;
        float fpAge;
        float fpAnimationTime;
        float fpAgeRate;
        uint32_t nSerial;
        uint32_t nHistory;
        float history[4][3];
    };

    K3DParticleSerializer();
    ~K3DParticleSerializer() override;
    static NSLObject *CreateObject();

    // Emission.  origin in world space; the optional vectors too (null for
    // the emitter's stored ones and the face direction (0, 0, 1)); null
    // colours take the item's pair.  All add at most what the particle cap
    // leaves room for and answer the number added.
    uint32_t EmitParticles(uint32_t nCount, const K3DVector &origin, const K3DFloatVector *pDirection,
                           const K3DFloatVector *pBaseVelocity, const K3DFloatVector *pFaceDir, const Color3D *pColors,
                           float fpScale, float fpAgeRate, float fpSpeedScale, float fpSpeedOffset);
    uint32_t EmitParticlesWithParameters(uint32_t nCount, const K3DVector &origin, const EmissionParameters &emission,
                                         const Color3D *pColors, float fpScale, float fpAgeRate, float fpSpeedScale,
                                         float fpSpeedOffset);
    // Particles at the given positions (taken as they are); every other
    // array may be null.
    uint32_t AddParticles(uint32_t nCount, const K3DVector *pPositions, const K3DFloatVector *pVelocities,
                          const Color3D *pColors, const float *pSizeFactors, const float *pAgeRates);
    // Spreads the particles over the triangle faces of the buffer's meshes
    // (of the list, or all of them), each mesh by its share of the faces;
    // face points and normals go through matrix and offset.  Flag bit 1
    // keeps the item's colour pair; otherwise each particle's pair is B
    // applied after A applied after the face's material colour.  0 for a
    // buffer without faces.
    uint32_t EmitFromSurface(K3DVertexBufferInterface *pBuffer, const K3DMatrix &matrix, const K3DVector &offset,
                             uint32_t nCount, uint32_t nFlags, const Color3D &colorA, const Color3D &colorB,
                             float fpSizeFactor, float fpAgeRate, float fpSpeedScale, float fpSpeedOffset,
                             const uint32_t *pMeshes, uint32_t nMeshes);
    // Stochastic rounding of an amount: floor(|x|), plus 1 when its
    // fraction exceeds one draw.  Amounts that are not finite or exceed
    // 2^32 give 0; others are clamped to the cap first.
    uint32_t RoundParticleCount(double x);
    void ClearParticles();
    void FadeOutParticles();
    uint32_t GetParticleCount();
    // A copy of the live particles (under the lock).
    void CopyParticles(KSystem::KArray<Particle> &out);

    // The item that draws the particles (null for none), with its path.
    void SetRenderTarget(KSystem::KObject *pItem, const wchar_t *pwszPath);
    RenderTarget *GetRenderTarget() const;
    const wchar_t *GetRenderTargetName() { return m_renderTargetName.GetTerminatedText(); }

    void SetEmissionParameters(const EmissionParameters &p);
    void GetEmissionParameters(EmissionParameters &p);
    void SetPhysicsParameters(const PhysicsParameters &p);
    void GetPhysicsParameters(PhysicsParameters &p);
    void SetParticleParameters(const ParticleParameters &p);
    void GetParticleParameters(ParticleParameters &p);

    // The generator's state, for repeatable runs.
    uint32_t GetRandomState() const { return m_random.GetState(); }
    void SetRandomState(uint32_t nState) { m_random.SetState(nState); }
    // For outside emitters that draw from the emitter's own sequence: the
    // generator and the lock that guards it and the particles (recursive,
    // so the emission operations may be called while it is held).
    KovaraCL::KCLRandomizer &GetRandomGenerator() { return m_random; }
    KSystem::KCriticalSection &GetLock() { return m_lock; }
    uint32_t GetNextSerial() const { return m_nNextSerial; }
    void SetNextSerial(uint32_t nSerial) { m_nNextSerial = nSerial != 0 ? nSerial : 1; }
    // The world the moving particles collide with; null for the scene.
    void SetCollider(K3DCollider *pCollider) { m_pCollider = pCollider; }

    // Serializer face.
    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    void SetParameterBool(int nIndex, bool f) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;
    // Bit 1 of the mask resolves the render target; bit 1 in the result
    // when a named target is not found.
    int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask) override;

    // Scene-item face: moves, retires and emits, then the controllers.
    void Update(K3DScene *pScene, uint32_t msElapsed) override;
    // The prerender pass hands the particles to the render target.
    void OnPostUpdate(K3DScene *pScene, int32_t nRenderClass) override;
    void PrepareRenderTarget(K3DScene *pScene);

    // The camera's viewing direction of the scene, (0, 0, -1) without one.
    static K3DVector CameraViewDirection(K3DScene *pScene);
    static K3DFloatVector ToFloat(const K3DVector &v) { return K3DFloatVector((float)v.x, (float)v.y, (float)v.z); }

private:
    // Draws: u in [0, 1), s in [-1, 1).
    uint32_t Step()
    {
        m_random.SetState(m_random.GetState() * 251u + 9685387u);
        return m_random.GetState();
    }
    float DrawUnsigned() { return (float)((double)(Step() >> 8) * (1.0 / 16777216.0)); }
    float DrawSigned() { return (float)((double)(int32_t)Step() * (1.0 / 2147483648.0)); }

    // Room left under the cap for n more.
    uint32_t Room(uint32_t nWanted) const;
    // Grows the array by n zero-filled records; their first index, or -1.
    int64_t GrowParticles(uint32_t n);
    uint32_t TakeSerial();
    void DrawRotation(Particle &p);
    // The emission itself, everything already in the stored frame.
    uint32_t EmitLocal(uint32_t nCount, const K3DFloatVector &origin, const EmissionParameters &emission,
                       const K3DFloatVector &faceDir, const Color3D &colors, float fpScale, float fpAgeRate,
                       float fpSpeedScale, float fpSpeedOffset);
    // World origin and directions into the stored frame.
    void ToStoredFrame(K3DFloatVector &origin, K3DFloatVector *pDirections[3]);
    void ResolveRenderTarget();
    K3DSceneComposer::Composition *GetOwnerComposition();
    void RecomputePhysicsVectors();
    float DrawLife(RenderTarget *pTarget, bool &bAnimated);

    KovaraCL::KCLRandomizer m_random;
    EmissionParameters m_emission;
    PhysicsParameters m_physics;
    ParticleParameters m_particle;
    KSystem::KSyncReference m_renderTarget;
    KSystem::KString m_renderTargetName;
    K3DVector m_vAccelerationDirection;
    double m_rAcceleration;
    K3DVector m_vStreamDirection;
    double m_rStream;
    uint32_t m_nNextSerial;
    KSystem::KArray<Particle> m_particles;
    // Work arrays of the hand-over, reused from frame to frame.
    KSystem::KArray<K3DFloatVector4> m_workPositions;
    KSystem::KArray<uint32_t> m_workFrames;
    KSystem::KArray<Color3D> m_workColors;
    KSystem::KArray<float> m_workSizes;
    KSystem::KArray<K3DFloatVector4> m_workOrientations;
    KSystem::KArray<float> m_workStretches;
    KSystem::KArray<K3DFloatMatrix> m_workMatrices;
    KSystem::KArray<K3DParticleRenderTarget::Range> m_workRanges;
    KSystem::KArray<K3DVector> m_workSurfacePositions;
    KSystem::KArray<K3DFloatVector> m_workSurfaceVelocities;
    KSystem::KArray<Color3D> m_workSurfaceColors;
    K3DCollider *m_pCollider;
    KSystem::KCriticalSection m_lock;
};

} // namespace KovaraGL
