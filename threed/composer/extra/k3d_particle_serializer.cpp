// The particle emitter: its parameters, its emission operations and the
// per-frame motion of its particles.  The hand-over to the render target
// lies in k3d_particle_render_prepare.cpp.
#include "threed/composer/extra/k3d_particle_serializer.h"

#include "common/kovaragl/kgl_image_object.h"
#include "threed/composer/k3d_composer_limits.h"
#include "threed/composer/k3d_composition.h"
#include "threed/model/k3d_vertex_buffer_interface.h"
#include "common/kovaragl/k3d_render_buffer_interface.h"
#include "threed/model/k3d_material.h"
#include "threed/scene/k3d_collider.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"

#include <cmath>
#include <cwchar>

// Runs a particle emitter whose state is three parameter blocks and one particle array, guarded by
// m_lock. Setters change the blocks; Update ages and moves the live particles, drops the finished
// ones, then emits new ones at the configured rate, and the other emission calls add particles on
// demand. Particles are held in world coordinates or, with the local-space flag, in the emitter's
// own frame, so positions and directions are converted on the way in. The helpers that add
// particles rely on their caller holding the lock. Once the scene update is over, the prerender
// pass hands the result to the render target.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DParticleSerializer, KovaraGL::K3DSceneComposer::ItemBasicSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef K3DSceneComposer SC;

constexpr uint32_t G0 = 0x0000, G1 = 0x1000, G2 = 0x2000, G3 = 0x3000;
// Radians in one degree. Angle and rotation-speed parameters are held in degrees and multiplied by
// this at the point of use.
constexpr float kDegree = 0.017453292f;
constexpr float kPi = 3.14159265358979f;
// The prerender pass, the emitter's own render class.
constexpr int32_t kPrerenderClass = 2;

// Rows are positional: the first belongs to paramRenderTarget and the rest follow the index order.
// The assertion below checks the row count but not the order, so two swapped rows would still
// compile and give a parameter the wrong name and type.
const Desc kEmitterParameters[] = {
    {L"render_target", SC::typeString, G0, L"描画アイテム", nullptr, 0, 0, 0},
    {L"use_duration", SC::typeBool, G1, L"寿命有効", nullptr, 0, 0, 0},
    {L"life_duration", SC::typeReal, G1, L"寿命", nullptr, 0, 0, 0},
    {L"fadein_duration", SC::typeReal, G1, L"フェードイン長", nullptr, 0, 0, 0},
    {L"fadeout_duration", SC::typeReal, G1, L"フェードアウト長", nullptr, 0, 0, 0},
    {L"particle_zoom", SC::typeReal, G1, L"粒子サイズ（拡大率）", nullptr, 0, 0, 0},
    {L"particle_zoom_indefinition", SC::typeReal, G1, L"粒子サイズ（揺らぎ率）", nullptr, 0, 0, 0},
    {L"particle_scale_end", SC::typeReal, G1, L"消滅時拡大率（生成時比）", nullptr, 0, 0, 0},
    {L"animation_speed", SC::typeReal, G1, L"画像アニメ速度", nullptr, 0, 0, 0},
    {L"rotation_type", SC::typeString, G1, L"粒子回転指定", nullptr, 0, 0, 0},
    {L"rotation_speed", SC::typeReal, G1, L"粒子回転速度", nullptr, 0, 0, 0},
    {L"use_face_dir", SC::typeBool, G1, L"粒子表示向き使用", nullptr, 0, 0, 0},
    {L"face_dir", SC::typeDirection, G1, L"粒子表示向き", nullptr, 0, 0, 0},
    {L"local_space_particle", SC::typeBool, G1, L"粒子局所座標モード", nullptr, 0, 0, 0},
    {L"blur_frames", SC::typeInteger, G1, L"ブラーフレーム数",
     L"ブラー表示フレーム数。\n0 はブラー無し、最大 4 フレームまで", 0, 0, 0},
    {L"blur_supplement", SC::typeReal, G1, L"ブラー補完距離",
     L"ブラー表示補完距離。\nブラー表示する時に、表示粒子を挿入する間隔", 0, 0, 0},
    {L"use_move_aspect", SC::typeBool, G1, L"移動方向伸長有効", nullptr, 0, 0, 0},
    {L"base_aspect_speed", SC::typeReal, G1, L"移動方向伸長ベース速度",
     L"粒子の移動方向へ伸長します。ただし、ベース速度以下の場合には縮小はしません。", 0, 0, 0},
    {L"emission_direction", SC::typeDirection, G2, L"放出向き", nullptr, 0, 0, 0},
    {L"emission_base_speed", SC::typeVector, G2, L"放出加算速度", nullptr, 0, 0, 0},
    {L"emission_min_angle", SC::typeReal, G2, L"放出最小角", nullptr, 0, 0, 0},
    {L"emission_angle", SC::typeReal, G2, L"放出範囲角", nullptr, 0, 0, 0},
    {L"emission_count", SC::typeReal, G2, L"秒間放出数", nullptr, 0, 0, 0},
    {L"emission_speed", SC::typeReal, G2, L"放出速度", nullptr, 0, 0, 0},
    {L"emission_indefinition", SC::typeReal, G2, L"放出速度（揺らぎ率）", nullptr, 0, 0, 0},
    {L"emission_scale", SC::typeReal, G2, L"放出領域サイズ", nullptr, 0, 0, 0},
    {L"emission_shape", SC::typeString, G2, L"放出領域形状", nullptr, 0, 0, 0},
    {L"acceleration_direction", SC::typeDirection, G3, L"空間加速度向き", nullptr, 0, 0, 0},
    {L"acceleration_velocity", SC::typeReal, G3, L"空間加速度", nullptr, 0, 0, 0},
    {L"stream_direction", SC::typeDirection, G3, L"空間流速向き", nullptr, 0, 0, 0},
    {L"stream_velocity", SC::typeReal, G3, L"空間流速", nullptr, 0, 0, 0},
    {L"attenuation", SC::typeReal, G3, L"秒間減速率", nullptr, 0, 0, 0},
    {L"with_collision", SC::typeBool, G3, L"当たり判定有効", nullptr, 0, 0, 0},
    {L"with_extinction", SC::typeBool, G3, L"衝突時消滅", nullptr, 0, 0, 0},
    {L"reaction", SC::typeReal, G3, L"衝突反発係数", nullptr, 0, 0, 0},
    {L"with_absorption", SC::typeBool, G3, L"吸収", nullptr, 0, 0, 0},
    {L"absorb_accel", SC::typeReal, G3, L"吸収加速度", nullptr, 0, 0, 0},
    {L"absorb_ex_accel", SC::typeReal, G3, L"領域外吸収加速比",
     L"放出領域外で追加的な引力を発生させる比率（距離に比例した加速：遠距離になるほど加速度が強い）", 0, 0, 0},
    {L"absorb_radius", SC::typeReal, G3, L"吸収半径", nullptr, 0, 0, 0},
};
static_assert(sizeof(kEmitterParameters) / sizeof(kEmitterParameters[0]) ==
                  K3DParticleSerializer::paramCount - K3DParticleSerializer::paramRenderTarget,
              "one row per parameter index");
// These sizes count four-byte words, 35 * 4 = 140 here. A field added to one of the structs, or
// padding slipped in between fields, stops the build until the number is changed on purpose.
static_assert(sizeof(K3DParticleSerializer::Particle) == 140, "35 words");
static_assert(sizeof(K3DParticleSerializer::EmissionParameters) == 52, "13 words");
static_assert(sizeof(K3DParticleSerializer::PhysicsParameters) == 48, "12 words");
static_assert(sizeof(K3DParticleSerializer::ParticleParameters) == 60, "15 words");

// GetParameterGroupName indexes this array by group number and has the bound 4 written out, so a
// fifth name needs a change there too.
const wchar_t *const kGroupNames[] = {L"基本設定", L"粒子設定", L"放出設定", L"物理設定"};

void SetVector(float *pOut, const K3DVector &v)
{
    pOut[0] = (float)v.x;
    pOut[1] = (float)v.y;
    pOut[2] = (float)v.z;
}

K3DVector VectorOf(const float *p)
{
    return K3DVector(p[0], p[1], p[2]);
}

K3DFloatVector FloatVectorOf(const float *p)
{
    return K3DFloatVector(p[0], p[1], p[2]);
}

// R x v for a float frame.
K3DFloatVector Turn(const K3DFloatMatrix &R, float x, float y, float z)
{
    return K3DFloatVector(R.m00 * x + R.m01 * y + R.m02 * z, R.m10 * x + R.m11 * y + R.m12 * z,
                          R.m20 * x + R.m21 * y + R.m22 * z);
}

bool FlagOf(uint32_t nWord, uint32_t nBit)
{
    return (nWord & nBit) != 0;
}

void SetFlag(uint32_t &nWord, uint32_t nBit, bool f)
{
    nWord = f ? (nWord | nBit) : (nWord & ~nBit);
}

// The colour times the texel of the material's diffusion texture at the
// face centre's texture coordinates, channel by channel; the colour alone
// for an untextured material or a texel that cannot be read.
uint32_t TexelTimes(uint32_t rgb, const K3DMaterial &material, const K2DFloatVector *pUV, const uint32_t *pIndex)
{
    const int nSlot = material.FindTextureTypeOf(textureDiffusion);
    KGLImageObject *pImage = nSlot >= 0 ? material.GetTexture(nSlot) : nullptr;
    if (pImage == nullptr)
        return rgb;
    // The cast on the first term makes the whole sum run in double. The average of the three
    // corners is then scaled by the image size, because the sampler is given pixel positions
    // rather than texture coordinates.
    const double u = ((double)pUV[pIndex[0]].x + pUV[pIndex[1]].x + pUV[pIndex[2]].x) / 3.0;
    const double v = ((double)pUV[pIndex[0]].y + pUV[pIndex[1]].y + pUV[pIndex[2]].y) / 3.0;
    uint32_t texel = 0;
    if (!K3DMaterial::SampleTextureImage(&texel, material.FaceAttribute(), u * pImage->GetWidth(),
                                         v * pImage->GetHeight(), pImage))
        return rgb;
    uint32_t out = 0;
    // Adding one before the multiplication lets the shift by 8 stand in for a division by 255: a
    // channel of 255 gives 256 * t >> 8 = t, so white leaves the texel unchanged, 0 gives 0, and
    // 127 with a texel of 200 gives 128 * 200 >> 8 = 100. The loop covers the top byte as well as
    // the three below it.
    for (int shift = 0; shift < 32; shift += 8)
        out |= (((((rgb >> shift) & 0xFF) + 1) * ((texel >> shift) & 0xFF)) >> 8) << shift;
    return out;
}

} // namespace

const wchar_t *const K3DParticleSerializer::s_shapeNames[shapeCount] = {L"sphere", L"disc"};
const wchar_t *const K3DParticleSerializer::s_rotationNames[rotationCount] = {L"no_rotation", L"rotation_2d",
                                                                              L"rotation_3d"};
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DParticleSerializer::s_emitterTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kEmitterParameters) / sizeof(kEmitterParameters[0])),
    kEmitterParameters};

// Sets defaults for the blocks and for the two direction and strength pairs behind the physics
// vectors. Serials start at 1, which leaves 0 unused as a particle number; TakeSerial keeps that
// up on wrap-around.
K3DParticleSerializer::K3DParticleSerializer()
    : ItemBasicSerializer(L"particle_emitter", &s_emitterTable), m_vAccelerationDirection(0, 1, 0),
      m_rAcceleration(9.8), m_vStreamDirection(0, 0, 1), m_rStream(0.0), m_nNextSerial(1), m_pCollider(nullptr)
{
    SetRenderClass(kPrerenderClass);
    ModifyFlags(flagUpdated, 0);
    m_random.SetState(1);
    m_random.Randomize();

    // These three initialisers are positional. A field inserted into one of the structs shifts the
    // values after it without a compile error as long as the types still convert.
    m_emission = EmissionParameters{{0, -1, 0}, {0, 0, 0}, 0.0f, 30.0f, 100.0f, 10.0f, 0.5f, 1.0f, shapeSphere};
    m_physics = PhysicsParameters{0, {0, 0, 0}, {0, 0, 0}, 0.99f, 0.5f, 0.1f, 0.1f, 0.1f};
    m_particle = ParticleParameters{0, 1.0f, 0.0f, 0.5f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f, {0, 0, 1}, 0, 10.0f, 1.0f};
    // The physics block was just filled with zero vectors, so this has to come last. It turns
    // direction (0, 1, 0) and strength 9.8 into the acceleration (0, 9.8, 0) that Update reads.
    RecomputePhysicsVectors();
}

K3DParticleSerializer::~K3DParticleSerializer()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    m_particles.RemoveAll();
}

NSLObject *K3DParticleSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DParticleSerializer);
}

// Parameter blocks --------------------------------------------------------------------

void K3DParticleSerializer::SetEmissionParameters(const EmissionParameters &p)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    m_emission = p;
}

void K3DParticleSerializer::GetEmissionParameters(EmissionParameters &p)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    p = m_emission;
}

void K3DParticleSerializer::SetPhysicsParameters(const PhysicsParameters &p)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    m_physics = p;
}

void K3DParticleSerializer::GetPhysicsParameters(PhysicsParameters &p)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    p = m_physics;
}

// Applies the same lower bound to the blur count as SetParameterInteger, so a negative count
// cannot enter through the block either. The other fields are taken as given.
void K3DParticleSerializer::SetParticleParameters(const ParticleParameters &p)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    m_particle = p;
    if (m_particle.nBlurFrames < 0)
        m_particle.nBlurFrames = 0;
}

void K3DParticleSerializer::GetParticleParameters(ParticleParameters &p)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    p = m_particle;
}

// Writes both finished vectors as direction times strength; Update reads just these products. The
// directions are not normalised, so their length counts: (0, 2, 0) with strength 9.8 gives 19.6.
// It takes no lock itself, and the parameter setters call it with m_lock held.
void K3DParticleSerializer::RecomputePhysicsVectors()
{
    SetVector(m_physics.acceleration,
              K3DVector(m_vAccelerationDirection.x * m_rAcceleration, m_vAccelerationDirection.y * m_rAcceleration,
                        m_vAccelerationDirection.z * m_rAcceleration));
    SetVector(m_physics.stream, K3DVector(m_vStreamDirection.x * m_rStream, m_vStreamDirection.y * m_rStream,
                                          m_vStreamDirection.z * m_rStream));
}

// Render target -----------------------------------------------------------------------

K3DSceneComposer::Composition *K3DParticleSerializer::GetOwnerComposition()
{
    return GetComposition();
}

// Stores the name and the reference side by side without checking that they belong together. The
// given item stays in effect until the next ResolveRenderTarget, which replaces it with whatever
// the name finds.
void K3DParticleSerializer::SetRenderTarget(KSystem::KObject *pItem, const wchar_t *pwszPath)
{
    m_renderTargetName = pwszPath != nullptr ? pwszPath : L"";
    m_renderTarget.SetReference(pItem);
}

// A null result covers two cases, no item referenced and an item that does not implement
// RenderTarget, so callers need one test for both.
K3DParticleSerializer::RenderTarget *K3DParticleSerializer::GetRenderTarget() const
{
    return dynamic_cast<RenderTarget *>(m_renderTarget.GetReference());
}

// Looks the stored name up again and overwrites the reference in every case. With no composition,
// an empty name, an unknown name or an item that is no RenderTarget, the reference becomes null,
// so an earlier target does not outlive a change of name.
void K3DParticleSerializer::ResolveRenderTarget()
{
    KSystem::KObject *pTarget = nullptr;
    K3DSceneComposer::Composition *pComposition = GetOwnerComposition();
    if (pComposition != nullptr && m_renderTargetName.GetLength() != 0)
    {
        K3DSceneComposer::ItemSerializer *pItem = pComposition->FindItemInScope(m_renderTargetName.GetTerminatedText());
        if (dynamic_cast<RenderTarget *>(pItem) != nullptr)
            pTarget = pItem;
    }
    m_renderTarget.SetReference(pTarget);
}

int K3DParticleSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    int nResult = ItemBasicSerializer::AttachControllers(pComposition, nMask);
    // Names are looked up only when bit 0x2 is in the mask. The same bit is reported back when a
    // name is set but finds no usable target; an empty name means that no target is wanted and is
    // not reported.
    if ((nMask & 0x2) != 0)
    {
        ResolveRenderTarget();
        if (m_renderTargetName.GetLength() != 0 && GetRenderTarget() == nullptr)
            nResult |= 0x2;
    }
    return nResult;
}

// Parameters --------------------------------------------------------------------------

void K3DParticleSerializer::GetParameterVector(K3DVector &v, int nIndex)
{
    switch (nIndex)
    {
    case paramFaceDir:
        v = VectorOf(m_particle.faceDir);
        break;
    case paramEmissionDirection:
        v = VectorOf(m_emission.direction);
        break;
    case paramEmissionBaseSpeed:
        v = VectorOf(m_emission.baseVelocity);
        break;
    // The two space directions come from their own members, not from the physics block. The block
    // holds the product with the strength, and at strength 0 the direction could not be recovered
    // from it.
    case paramAccelerationDirection:
        v = m_vAccelerationDirection;
        break;
    case paramStreamDirection:
        v = m_vStreamDirection;
        break;
    default:
        ItemBasicSerializer::GetParameterVector(v, nIndex);
        break;
    }
}

// Holds the lock over the whole switch, so Update cannot see a vector with only some of its
// components replaced. A change to either space direction must be followed by the recomputation,
// or the motion would go on with the old product.
void K3DParticleSerializer::SetParameterVector(int nIndex, const K3DVector &v)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    switch (nIndex)
    {
    case paramFaceDir:
        SetVector(m_particle.faceDir, v);
        break;
    case paramEmissionDirection:
        SetVector(m_emission.direction, v);
        break;
    case paramEmissionBaseSpeed:
        SetVector(m_emission.baseVelocity, v);
        break;
    case paramAccelerationDirection:
        m_vAccelerationDirection = v;
        RecomputePhysicsVectors();
        break;
    case paramStreamDirection:
        m_vStreamDirection = v;
        RecomputePhysicsVectors();
        break;
    default:
        ItemBasicSerializer::SetParameterVector(nIndex, v);
        break;
    }
}

double K3DParticleSerializer::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramLifeDuration:
        return m_particle.fpLife;
    case paramFadeInDuration:
        return m_particle.fpFadeIn;
    case paramFadeOutDuration:
        return m_particle.fpFadeOut;
    case paramParticleZoom:
        return m_particle.fpZoom;
    case paramParticleZoomJitter:
        return m_particle.fpZoomJitter;
    case paramParticleScaleEnd:
        return m_particle.fpEndScale;
    case paramAnimationSpeed:
        return m_particle.fpAnimationSpeed;
    case paramRotationSpeed:
        return m_particle.fpRotationSpeed;
    case paramBlurSupplement:
        return m_particle.fpBlurSupplement;
    case paramBaseAspectSpeed:
        return m_particle.fpBaseAspectSpeed;
    case paramEmissionMinAngle:
        return m_emission.fpMinAngle;
    case paramEmissionAngle:
        return m_emission.fpAngleRange;
    case paramEmissionCount:
        return m_emission.fpRate;
    case paramEmissionSpeed:
        return m_emission.fpSpeed;
    case paramEmissionJitter:
        return m_emission.fpSpeedJitter;
    case paramEmissionScale:
        return m_emission.fpRadius;
    case paramAccelerationVelocity:
        return m_rAcceleration;
    case paramStreamVelocity:
        return m_rStream;
    case paramAttenuation:
        return m_physics.fpAttenuation;
    case paramReaction:
        return m_physics.fpReaction;
    case paramAbsorbAccel:
        return m_physics.fpAbsorbAccel;
    case paramAbsorbExAccel:
        return m_physics.fpAbsorbExRatio;
    case paramAbsorbRadius:
        return m_physics.fpAbsorbRadius;
    default:
        return ItemBasicSerializer::GetParameterReal(nIndex);
    }
}

void K3DParticleSerializer::SetParameterReal(int nIndex, double r)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    // The block fields are floats, so most values lose precision here. The acceleration and stream
    // strengths are stored from r instead and read back as the double that was set. No range is
    // enforced on any of the fields handled in this method.
    const float f = (float)r;
    switch (nIndex)
    {
    case paramLifeDuration:
        m_particle.fpLife = f;
        break;
    case paramFadeInDuration:
        m_particle.fpFadeIn = f;
        break;
    case paramFadeOutDuration:
        m_particle.fpFadeOut = f;
        break;
    case paramParticleZoom:
        m_particle.fpZoom = f;
        break;
    case paramParticleZoomJitter:
        m_particle.fpZoomJitter = f;
        break;
    case paramParticleScaleEnd:
        m_particle.fpEndScale = f;
        break;
    case paramAnimationSpeed:
        m_particle.fpAnimationSpeed = f;
        break;
    case paramRotationSpeed:
        m_particle.fpRotationSpeed = f;
        break;
    case paramBlurSupplement:
        m_particle.fpBlurSupplement = f;
        break;
    case paramBaseAspectSpeed:
        m_particle.fpBaseAspectSpeed = f;
        break;
    case paramEmissionMinAngle:
        m_emission.fpMinAngle = f;
        break;
    case paramEmissionAngle:
        m_emission.fpAngleRange = f;
        break;
    case paramEmissionCount:
        m_emission.fpRate = f;
        break;
    case paramEmissionSpeed:
        m_emission.fpSpeed = f;
        break;
    case paramEmissionJitter:
        m_emission.fpSpeedJitter = f;
        break;
    case paramEmissionScale:
        m_emission.fpRadius = f;
        break;
    case paramAccelerationVelocity:
        m_rAcceleration = r;
        RecomputePhysicsVectors();
        break;
    case paramStreamVelocity:
        m_rStream = r;
        RecomputePhysicsVectors();
        break;
    case paramAttenuation:
        m_physics.fpAttenuation = f;
        break;
    case paramReaction:
        m_physics.fpReaction = f;
        break;
    case paramAbsorbAccel:
        m_physics.fpAbsorbAccel = f;
        break;
    case paramAbsorbExAccel:
        m_physics.fpAbsorbExRatio = f;
        break;
    case paramAbsorbRadius:
        m_physics.fpAbsorbRadius = f;
        break;
    default:
        ItemBasicSerializer::SetParameterReal(nIndex, r);
        break;
    }
}

int32_t K3DParticleSerializer::GetParameterInteger(int nIndex)
{
    if (nIndex == paramBlurFrames)
        return m_particle.nBlurFrames;
    return ItemBasicSerializer::GetParameterInteger(nIndex);
}

void K3DParticleSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    // Negative counts become 0, which the parameter's own description defines as no blur. The lock
    // is taken just for the emitter's own field; other indices go to the base class without it.
    if (nIndex == paramBlurFrames)
    {
        KSystem::KCriticalSectionLock lock(&m_lock);
        m_particle.nBlurFrames = n < 0 ? 0 : n;
    }
    else
        ItemBasicSerializer::SetParameterInteger(nIndex, n);
}

// The switches are bits in two separate words: life, face direction, local space and move aspect
// sit in the particle block, while collision, extinction and absorption sit in the physics block.
bool K3DParticleSerializer::GetParameterBool(int nIndex)
{
    switch (nIndex)
    {
    case paramUseDuration:
        return FlagOf(m_particle.nFlags, particleUseDuration);
    case paramUseFaceDir:
        return FlagOf(m_particle.nFlags, particleUseFaceDir);
    case paramLocalSpace:
        return FlagOf(m_particle.nFlags, particleLocalSpace);
    case paramUseMoveAspect:
        return FlagOf(m_particle.nFlags, particleUseMoveAspect);
    case paramWithCollision:
        return FlagOf(m_physics.nFlags, physicsCollision);
    case paramWithExtinction:
        return FlagOf(m_physics.nFlags, physicsExtinction);
    case paramWithAbsorption:
        return FlagOf(m_physics.nFlags, physicsAbsorption);
    default:
        return ItemBasicSerializer::GetParameterBool(nIndex);
    }
}

void K3DParticleSerializer::SetParameterBool(int nIndex, bool f)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    switch (nIndex)
    {
    case paramUseDuration:
        SetFlag(m_particle.nFlags, particleUseDuration, f);
        break;
    case paramUseFaceDir:
        SetFlag(m_particle.nFlags, particleUseFaceDir, f);
        break;
    case paramLocalSpace:
        SetFlag(m_particle.nFlags, particleLocalSpace, f);
        break;
    case paramUseMoveAspect:
        SetFlag(m_particle.nFlags, particleUseMoveAspect, f);
        break;
    case paramWithCollision:
        SetFlag(m_physics.nFlags, physicsCollision, f);
        break;
    case paramWithExtinction:
        SetFlag(m_physics.nFlags, physicsExtinction, f);
        break;
    case paramWithAbsorption:
        SetFlag(m_physics.nFlags, physicsAbsorption, f);
        break;
    default:
        ItemBasicSerializer::SetParameterBool(nIndex, f);
        break;
    }
}

const wchar_t *K3DParticleSerializer::GetParameterString(int nIndex)
{
    switch (nIndex)
    {
    case paramRenderTarget: {
        const wchar_t *pwsz = m_renderTargetName.GetTerminatedText();
        return pwsz != nullptr ? pwsz : L"";
    }
    // Rotation is kept as two flag bits, not as an index. The 3D bit is tested first, as in
    // DrawRotation, so the name agrees with the behaviour even if a parameter block arrived with
    // both bits set.
    case paramRotationType:
        if (FlagOf(m_particle.nFlags, particleRotation3D))
            return s_rotationNames[rotation3D];
        return s_rotationNames[FlagOf(m_particle.nFlags, particleRotation2D) ? rotation2D : rotationNone];
    case paramEmissionShape:
        // SetEmissionParameters stores the shape number unchecked, so it is tested before it
        // indexes the name table. A number outside the table has no name and yields null, while
        // EmitLocal treats anything but the disc as the sphere.
        return m_emission.nShape >= 0 && m_emission.nShape < shapeCount ? s_shapeNames[m_emission.nShape] : nullptr;
    default:
        return ItemBasicSerializer::GetParameterString(nIndex);
    }
}

void K3DParticleSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    switch (nIndex)
    {
    case paramRenderTarget:
        m_renderTargetName = pwszText != nullptr ? pwszText : L"";
        ResolveRenderTarget();
        break;
    case paramRotationType: {
        KSystem::KCriticalSectionLock lock(&m_lock);
        // Both bits are cleared first so that at most one is set afterwards. The name for no
        // rotation matches neither branch below and ends with both clear, as do null and unknown
        // text.
        m_particle.nFlags &= ~(particleRotation2D | particleRotation3D);
        if (pwszText != nullptr && std::wcscmp(pwszText, s_rotationNames[rotation2D]) == 0)
            m_particle.nFlags |= particleRotation2D;
        else if (pwszText != nullptr && std::wcscmp(pwszText, s_rotationNames[rotation3D]) == 0)
            m_particle.nFlags |= particleRotation3D;
        break;
    }
    // Unlike the rotation type, an unknown or null shape name changes nothing: the field is
    // written only on a match.
    case paramEmissionShape:
        for (int32_t i = 0; pwszText != nullptr && i < shapeCount; ++i)
            if (std::wcscmp(pwszText, s_shapeNames[i]) == 0)
            {
                KSystem::KCriticalSectionLock lock(&m_lock);
                m_emission.nShape = i;
            }
        break;
    default:
        ItemBasicSerializer::SetParameterString(nIndex, pwszText);
        break;
    }
}

// Lists the values an editor can offer for the three text parameters with a fixed or discoverable
// choice. For the render target, the names in the composition are filtered with the same test that
// ResolveRenderTarget applies, so a listed name is one it would accept. Without a composition the
// list gets no entries, yet the result is still true.
bool K3DParticleSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramRenderTarget)
    {
        if (K3DSceneComposer::Composition *pComposition = GetOwnerComposition())
        {
            KSystem::KObjectArray<KSystem::KString> names;
            pComposition->EnumerateAllNames(names, nullptr);
            for (uint32_t i = 0; i < names.GetLength(); ++i)
                if (dynamic_cast<RenderTarget *>(pComposition->FindItemInScope(names.GetAt(i)->GetTerminatedText())) !=
                    nullptr)
                    options.Add(new KSystem::KString(*names.GetAt(i)));
        }
        return true;
    }
    if (nIndex == paramRotationType || nIndex == paramEmissionShape)
    {
        const bool bRotation = nIndex == paramRotationType;
        const int32_t n = bRotation ? rotationCount : shapeCount;
        for (int32_t i = 0; i < n; ++i)
            options.Add(new KSystem::KString(bRotation ? s_rotationNames[i] : s_shapeNames[i]));
        return true;
    }
    return ItemBasicSerializer::GetParameterOptions(nIndex, options);
}

bool K3DParticleSerializer::IsParameterEnabled(int nIndex)
{
    // Switches off ten indices: 1, 2, 7 to 11 and 15 to 17. They are written as plain numbers, not
    // as enumerators, so a renumbering of the parameters would silently switch off different ones.
    if (nIndex == 1 || nIndex == 2 || (nIndex >= 7 && nIndex <= 11) || (nIndex >= 15 && nIndex <= 17))
        return false;
    return true;
}

const wchar_t *K3DParticleSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 4 ? kGroupNames[nGroup] : nullptr;
}

// Emission ----------------------------------------------------------------------------

uint32_t K3DParticleSerializer::Room(uint32_t nWanted) const
{
    // Cuts a wish down to the free places under the per-emitter limit: with 10 places left, a
    // request for 25 becomes 10. Testing for a full array first keeps the unsigned subtraction
    // from wrapping to a huge count.
    const uint32_t nLive = m_particles.GetLength();
    const uint32_t nFree = nLive >= kMaxParticlesPerEmitter ? 0 : kMaxParticlesPerEmitter - nLive;
    return nWanted < nFree ? nWanted : nFree;
}

// Appends n elements and returns the index of the first, or -1 on failure; the 64-bit result
// leaves room for both. Callers limit n with Room first, which also keeps nOld + n from
// overflowing. The buffer may move, so a particle pointer fetched earlier must not be used
// afterwards. The emission code does not write age, animation time or history, so these rest on
// the values Resize gives a new element.
int64_t K3DParticleSerializer::GrowParticles(uint32_t n)
{
    const uint32_t nOld = m_particles.GetLength();
    const uint32_t nNeeded = nOld + n;
    if (nNeeded > m_particles.GetCapacity())
    {
        // Half as much again and seven, to a multiple of 8; the need itself
        // when that is larger.
        const uint32_t nCapacity = m_particles.GetCapacity();
        // From capacity 16 this gives 16 + 8 + 7 = 31, cut to 24. From capacity 0 it gives 7, cut
        // to 0, which is why the rounded need is compared as well: 5 wanted particles then reserve
        // 8.
        uint32_t nGrown = (nCapacity + nCapacity / 2 + 7) & ~7u;
        const uint32_t nRounded = (nNeeded + 7) & ~7u;
        if (nRounded > nGrown)
            nGrown = nRounded;
        if (m_particles.Reserve(nGrown) != 0)
            return -1;
    }
    if (m_particles.Resize(nNeeded) != 0)
        return -1;
    return nOld;
}

// Hands out consecutive numbers and steps over 0 when the counter wraps: after 0xFFFFFFFF comes 1.
// Numbers repeat only after a full cycle.
uint32_t K3DParticleSerializer::TakeSerial()
{
    const uint32_t n = m_nNextSerial;
    m_nNextSerial = m_nNextSerial + 1 != 0 ? m_nNextSerial + 1 : 1;
    return n;
}

// Draws the starting angle and the spin of a new particle: all three axes for 3D rotation, the
// third axis alone for 2D, and nothing without rotation. The fields left alone keep what the fresh
// element came with.
void K3DParticleSerializer::DrawRotation(Particle &p)
{
    const float fpSpeed = m_particle.fpRotationSpeed;
    if (FlagOf(m_particle.nFlags, particleRotation3D))
    {
        for (int i = 0; i < 3; ++i)
            p.angle[i] = kPi * DrawSigned();
        for (int i = 0; i < 3; ++i)
            p.angularSpeed[i] = DrawSigned() * fpSpeed * kDegree;
    }
    else if (FlagOf(m_particle.nFlags, particleRotation2D))
    {
        p.angle[2] = kPi * DrawSigned();
        p.angularSpeed[2] = DrawSigned() * fpSpeed * kDegree;
    }
}

// Rounds at random in proportion to the fraction, so that the average rate survives short frames.
// At 100 per second a 16 ms frame asks for 1.6: the whole part is 1, and the fraction 0.6 adds one
// more if the draw is below it, so a draw of 0.4 gives 2 and 0.7 gives 1. The sign of the amount
// is ignored.
uint32_t K3DParticleSerializer::RoundParticleCount(double x)
{
    // A non-finite amount, or one beyond any count, has no meaningful
    // rounding: nothing is emitted for it.
    double a = std::fabs(x);
    if (!std::isfinite(a) || a >= 4294967296.0)
        return 0;
    // The limit is a whole number, so a clamped amount has no fraction left and the draw cannot
    // push it above the limit.
    if (a > (double)kMaxParticlesPerEmitter)
        a = (double)kMaxParticlesPerEmitter;
    const double whole = std::floor(a);
    const float u = DrawUnsigned();
    return (uint32_t)whole + ((a - whole) > (double)u ? 1u : 0u);
}

// Creates particles from a shape and a cone of directions. Origin, directions and face direction
// must already be in the frame the particles are stored in, and the caller must hold m_lock.
// Returns how many were made, which is fewer than asked for near the limit and 0 if the array
// cannot grow.
uint32_t K3DParticleSerializer::EmitLocal(uint32_t nCount, const K3DFloatVector &origin,
                                          const EmissionParameters &emission, const K3DFloatVector &faceDir,
                                          const Color3D &colors, float fpScale, float fpAgeRate, float fpSpeedScale,
                                          float fpSpeedOffset)
{
    nCount = Room(nCount);
    if (nCount == 0)
        return 0;
    const int64_t iFirst = GrowParticles(nCount);
    if (iFirst < 0)
        return 0;
    // Offsets and directions are drawn around the local z axis and then turned by R, which is
    // built once from the emission direction and shared by the whole batch.
    K3DFloatMatrix R(1, 1, 1);
    R.RotateForDirection(FloatVectorOf(emission.direction));
    const float fpMinAngle = emission.fpMinAngle * kDegree, fpRange = emission.fpAngleRange * kDegree;
    const float fpRadius = emission.fpRadius * fpScale;
    // The call's factor and offset act on the configured speed before any jitter: speed 10 with
    // factor 2 and offset 3 gives 23.
    const float fpBaseSpeed = fpSpeedScale * emission.fpSpeed + fpSpeedOffset;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        Particle &p = m_particles.GetBuffer()[iFirst + i];
        float o[3], m[3];
        // On the disc, place and direction are independent: a point in the plane across the axis,
        // then a separate direction from the cone. The drawn angle lies around the minimum angle,
        // with the range as the factor of a signed draw.
        if (emission.nShape == shapeDisc)
        {
            const float r = DrawSigned();
            const float theta = kPi * DrawSigned();
            o[0] = r * std::cos(theta);
            o[1] = r * std::sin(theta);
            o[2] = 0.0f;
            const float phi = fpMinAngle + fpRange * DrawSigned();
            const float theta2 = kPi * DrawSigned();
            m[0] = std::cos(theta2) * std::sin(phi);
            m[1] = std::sin(theta2) * std::sin(phi);
            m[2] = std::cos(phi);
        }
        else
        {
            const float phi = fpMinAngle + fpRange * DrawSigned();
            const float theta = kPi * DrawSigned();
            // On the sphere, one unit vector serves as both offset and direction, so particles
            // start on the shell and fly straight away from the centre. The cone therefore also
            // limits which part of the shell is used.
            o[0] = m[0] = std::cos(theta) * std::sin(phi);
            o[1] = m[1] = std::sin(theta) * std::sin(phi);
            o[2] = m[2] = std::cos(phi);
        }
        const K3DFloatVector d = Turn(R, o[0] * fpRadius, o[1] * fpRadius, o[2] * fpRadius);
        p.position[0] = origin.x + d.x;
        p.position[1] = origin.y + d.y;
        p.position[2] = origin.z + d.z;
        // Jitter only takes speed away: at 0.5 and base speed 10, draws from 0 to 1 give speeds
        // from 10 down to 5. The added base velocity gets a draw of its own on the next line, so
        // the two parts vary independently.
        const float fpSpeed = (1.0f - DrawUnsigned() * emission.fpSpeedJitter) * fpBaseSpeed;
        const float fpBase = 1.0f - DrawUnsigned() * emission.fpSpeedJitter;
        const K3DFloatVector v = Turn(R, m[0] * fpSpeed, m[1] * fpSpeed, m[2] * fpSpeed);
        p.velocity[0] = v.x + emission.baseVelocity[0] * fpBase;
        p.velocity[1] = v.y + emission.baseVelocity[1] * fpBase;
        p.velocity[2] = v.z + emission.baseVelocity[2] * fpBase;
        p.faceDir[0] = faceDir.x;
        p.faceDir[1] = faceDir.y;
        p.faceDir[2] = faceDir.z;
        p.color = colors;
        // The scale enlarges the particle as well as the emission radius above, so a scaled burst
        // keeps its proportions. The zoom jitter shrinks in the same way as the speed jitter.
        p.fpSize = (1.0f - DrawUnsigned() * m_particle.fpZoomJitter) * m_particle.fpZoom * fpScale;
        p.fpAgeRate = fpAgeRate;
        p.nSerial = TakeSerial();
        DrawRotation(p);
    }
    return nCount;
}

// Converts world input to the emitter's frame, or leaves it alone when particles are stored in
// world coordinates. The origin loses the emitter's position before the inverse is applied;
// directions get the inverse alone, since a shift means nothing to them. For an unturned emitter
// at (10, 0, 0), the world point (12, 0, 0) becomes (2, 0, 0). Null entries in the array are
// skipped.
void K3DParticleSerializer::ToStoredFrame(K3DFloatVector &origin, K3DFloatVector *pDirections[3])
{
    if (!FlagOf(m_particle.nFlags, particleLocalSpace))
        return;
    K3DMatrix M;
    K3DVector p;
    ItemCommonSerializer::GetGlobalTransform(M, p);
    K3DMatrix inverse;
    inverse.InverseOf(M);
    K3DVector local;
    inverse.TransformVector(local, K3DVector(origin.x - p.x, origin.y - p.y, origin.z - p.z));
    origin = ToFloat(local);
    for (int i = 0; i < 3; ++i)
        if (pDirections[i] != nullptr)
        {
            K3DVector d;
            inverse.TransformVector(d, K3DVector(*pDirections[i]));
            *pDirections[i] = ToFloat(d);
        }
}

// Emits a burst at a world position, with the stored emission settings wherever the caller passes
// null. Missing colours come from the item itself.
uint32_t K3DParticleSerializer::EmitParticles(uint32_t nCount, const K3DVector &origin,
                                              const K3DFloatVector *pDirection, const K3DFloatVector *pBaseVelocity,
                                              const K3DFloatVector *pFaceDir, const Color3D *pColors, float fpScale,
                                              float fpAgeRate, float fpSpeedScale, float fpSpeedOffset)
{
    if (nCount == 0)
        return 0;
    Color3D colors;
    if (pColors != nullptr)
        colors = *pColors;
    else
        GetColor(colors);
    KSystem::KCriticalSectionLock lock(&m_lock);
    // The overrides go into a copy, so they hold for this burst and leave the configured emission
    // as it was.
    EmissionParameters emission = m_emission;
    K3DFloatVector o = ToFloat(origin);
    K3DFloatVector direction = FloatVectorOf(emission.direction), base = FloatVectorOf(emission.baseVelocity);
    K3DFloatVector face(0, 0, 1);
    if (pDirection != nullptr)
        direction = *pDirection;
    if (pBaseVelocity != nullptr)
        base = *pBaseVelocity;
    if (pFaceDir != nullptr)
        face = *pFaceDir;
    // Only the given vectors are world directions; the stored ones are
    // already in the emitter's frame.
    K3DFloatVector *given[3] = {pDirection != nullptr ? &direction : nullptr,
                                pBaseVelocity != nullptr ? &base : nullptr, pFaceDir != nullptr ? &face : nullptr};
    ToStoredFrame(o, given);
    SetVector(emission.direction, direction);
    SetVector(emission.baseVelocity, base);
    return EmitLocal(nCount, o, emission, face, colors, fpScale, fpAgeRate, fpSpeedScale, fpSpeedOffset);
}

// Here the whole emission block comes from the caller, so its direction and base velocity both
// count as world vectors and are converted. The face direction is fixed to the z axis of the
// storage frame and is passed on unconverted.
uint32_t K3DParticleSerializer::EmitParticlesWithParameters(uint32_t nCount, const K3DVector &origin,
                                                            const EmissionParameters &emission, const Color3D *pColors,
                                                            float fpScale, float fpAgeRate, float fpSpeedScale,
                                                            float fpSpeedOffset)
{
    if (nCount == 0)
        return 0;
    Color3D colors;
    if (pColors != nullptr)
        colors = *pColors;
    else
        GetColor(colors);
    KSystem::KCriticalSectionLock lock(&m_lock);
    EmissionParameters e = emission;
    K3DFloatVector o = ToFloat(origin);
    K3DFloatVector direction = FloatVectorOf(e.direction), base = FloatVectorOf(e.baseVelocity);
    K3DFloatVector *given[3] = {&direction, &base, nullptr};
    ToStoredFrame(o, given);
    SetVector(e.direction, direction);
    SetVector(e.baseVelocity, base);
    return EmitLocal(nCount, o, e, K3DFloatVector(0, 0, 1), colors, fpScale, fpAgeRate, fpSpeedScale, fpSpeedOffset);
}

// Adds particles at explicit world positions, bypassing shape and cone. The optional arrays run
// parallel to the positions and need nCount entries; near the limit the first ones are used and
// the rest dropped. A null array falls back to the base velocity, the item colour or a factor of
// 1.
uint32_t K3DParticleSerializer::AddParticles(uint32_t nCount, const K3DVector *pPositions,
                                             const K3DFloatVector *pVelocities, const Color3D *pColors,
                                             const float *pSizeFactors, const float *pAgeRates)
{
    if (nCount == 0 || pPositions == nullptr)
        return 0;
    Color3D itemColors;
    GetColor(itemColors);
    KSystem::KCriticalSectionLock lock(&m_lock);
    nCount = Room(nCount);
    if (nCount == 0)
        return 0;
    const int64_t iFirst = GrowParticles(nCount);
    if (iFirst < 0)
        return 0;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        Particle &p = m_particles.GetBuffer()[iFirst + i];
        K3DFloatVector position = ToFloat(pPositions[i]);
        K3DFloatVector velocity = pVelocities != nullptr ? pVelocities[i] : FloatVectorOf(m_emission.baseVelocity);
        K3DFloatVector *given[3] = {&velocity, nullptr, nullptr};
        // The fallback velocity is a stored setting and not a world vector, so its entry is
        // cleared and ToStoredFrame leaves it alone.
        if (pVelocities == nullptr)
            given[0] = nullptr;
        ToStoredFrame(position, given);
        p.position[0] = position.x;
        p.position[1] = position.y;
        p.position[2] = position.z;
        p.velocity[0] = velocity.x;
        p.velocity[1] = velocity.y;
        p.velocity[2] = velocity.z;
        // Just the third component is written; the other two keep the values of the fresh element.
        p.faceDir[2] = 1.0f;
        p.color = pColors != nullptr ? pColors[i] : itemColors;
        float fpSize = (1.0f - DrawUnsigned() * m_particle.fpZoomJitter) * m_particle.fpZoom;
        if (pSizeFactors != nullptr)
            fpSize *= pSizeFactors[i];
        p.fpSize = fpSize;
        p.fpAgeRate = pAgeRates != nullptr ? pAgeRates[i] : 1.0f;
        p.nSerial = TakeSerial();
        DrawRotation(p);
    }
    return nCount;
}

// Scatters particles over the triangles of a mesh buffer, each at the centre of a randomly picked
// face and flying along its normal. Meshes get shares by face count, and pMeshes, when given,
// restricts and orders them. The lock stays held through the closing call to AddParticles, which
// takes it again, so m_lock has to allow nested entry by one thread.
uint32_t K3DParticleSerializer::EmitFromSurface(K3DVertexBufferInterface *pBuffer, const K3DMatrix &matrix,
                                                const K3DVector &offset, uint32_t nCount, uint32_t nFlags,
                                                const Color3D &colorA, const Color3D &colorB, float fpSizeFactor,
                                                float fpAgeRate, float fpSpeedScale, float fpSpeedOffset,
                                                const uint32_t *pMeshes, uint32_t nMeshes)
{
    if (pBuffer == nullptr || nCount == 0)
        return 0;
    KSystem::KCriticalSectionLock lock(&m_lock);
    nCount = Room(nCount);
    const uint32_t nAll = pBuffer->GetMeshCount();
    const uint32_t nList = pMeshes != nullptr ? nMeshes : nAll;
    // Face counts of the meshes taken part: triangle lists with vertices
    // hold faces, other meshes none.
    KSystem::KArray<uint32_t> faces;
    uint64_t nTotal = 0;
    for (uint32_t k = 0; k < nList; ++k)
    {
        const uint32_t iMesh = pMeshes != nullptr ? pMeshes[k] : k;
        K3DVertexBufferInterface::MeshInfo info = {};
        uint32_t nFaces = 0;
        // With a vertex count of 0 the call is used for the mesh's type and counts alone. A mesh
        // number outside the buffer, a failed query or another primitive type contributes 0 faces
        // but keeps its place, so that faces and pMeshes stay parallel.
        if (iMesh < nAll && pBuffer->GetMeshInfoAt(info, iMesh, 0, 0, 0) == 0 && info.typeMesh == primitiveTriangle &&
            info.countVertex != 0)
            nFaces = info.countPrimitive;
        if (faces.Add(nFaces) < 0)
            return 0;
        nTotal += nFaces;
    }
    // Without faces there is nothing to emit from (and no share to divide).
    if (nTotal == 0 || nCount == 0)
        return 0;
    // The work arrays are members, shared by successive calls, so they may be used only while the
    // lock is held.
    if (m_workSurfacePositions.EnsureLength(nCount) == nullptr ||
        m_workSurfaceVelocities.EnsureLength(nCount) == nullptr || m_workSurfaceColors.EnsureLength(nCount) == nullptr)
        return 0;
    Color3D itemColors;
    GetColor(itemColors);
    const float fpBaseSpeed = fpSpeedScale * m_emission.fpSpeed + fpSpeedOffset;
    // The current mesh's arrays, copied once for all of its particles.
    KSystem::KArray<K3DFloatVector4> vertices;
    KSystem::KArray<K2DFloatVector> uvs;
    KSystem::KArray<uint32_t> indices;
    K3DVertexBufferInterface::MeshInfo info = {};
    bool bLoaded = false;
    uint32_t nMade = 0;
    uint32_t k = 0;
    // Reading the first entry is valid because an empty mesh list has a total of 0 and has already
    // returned.
    uint64_t nCumulative = faces.GetBuffer()[0];
    for (uint32_t i = 0; i < nCount; ++i)
    {
        // Moves on once the meshes so far have had their share. With 30 and 10 faces and 8
        // particles, the first mesh's limit is 30 * 8 / 40 = 6, so particles 0 to 5 fall on it and
        // 6 and 7 on the second. The product is 64 bits wide, as faces times particles can exceed
        // 32. Meshes without faces add nothing and are walked past.
        while (k + 1 < faces.GetLength() && nCumulative * nCount / nTotal <= i)
        {
            nCumulative += faces.GetBuffer()[++k];
            bLoaded = false;
        }
        const uint32_t nFaces = faces.GetBuffer()[k];
        // Keeps the modulo below from dividing by zero.
        if (nFaces == 0)
            continue;
        const uint32_t iMesh = pMeshes != nullptr ? pMeshes[k] : k;
        if (!bLoaded)
        {
            info = {};
            // The buffer is asked twice: first for the counts, to size the local arrays, then with
            // those arrays attached, to fill them. Afterwards the pointers in info are tested
            // again and used from there. Missing texture coordinates are tolerated, since only the
            // texel colour needs them.
            if (pBuffer->GetMeshInfoAt(info, iMesh, 0, 0, 0) != 0 || vertices.Resize(info.countVertex) != 0 ||
                uvs.Resize(info.countVertex) != 0 || indices.Resize(nFaces * 3) != 0)
                return 0;
            info.pvVertex = vertices.GetBuffer();
            info.pvUVMap = uvs.GetBuffer();
            info.pIndexedList = indices.GetBuffer();
            if (pBuffer->GetMeshInfoAt(info, iMesh, info.countVertex, 0, 0) != 0 || info.pvVertex == nullptr ||
                info.pIndexedList == nullptr)
                return 0;
            bLoaded = true;
        }
        uint32_t s = Step();
        // Below 2^24 faces the low eight bits of the draw are dropped; the 24 bits left can still
        // reach every face index.
        if (nFaces < (1u << 24))
            s >>= 8;
        const uint32_t iFace = s % nFaces;
        const uint32_t *pIndex = info.pIndexedList + 3 * iFace;
        const float fpSpeed = (1.0f - DrawUnsigned() * m_emission.fpSpeedJitter) * fpBaseSpeed;
        // A face pointing outside the vertex array is skipped, not replaced, so fewer particles
        // than requested can result. The speed is drawn before this test, so a skipped face uses
        // up as many random numbers as a good one.
        if (pIndex[0] >= info.countVertex || pIndex[1] >= info.countVertex || pIndex[2] >= info.countVertex)
            continue;
        const K3DFloatVector4 &a = info.pvVertex[pIndex[0]], &b = info.pvVertex[pIndex[1]],
                              &c = info.pvVertex[pIndex[2]];
        // The face's point is its centre; its normal the winding's.
        const K3DVector point(((double)a.x + b.x + c.x) / 3.0, ((double)a.y + b.y + c.y) / 3.0,
                              ((double)a.z + b.z + c.z) / 3.0);
        const K3DVector e1(b.x - a.x, b.y - a.y, b.z - a.z), e2(c.x - a.x, c.y - a.y, c.z - a.z);
        const K3DVector normal(e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x);
        K3DVector worldPoint, worldNormal;
        matrix.TransformVector(worldPoint, point);
        worldPoint = K3DVector(worldPoint.x + offset.x, worldPoint.y + offset.y, worldPoint.z + offset.z);
        matrix.TransformVector(worldNormal, normal);
        // A face without area has a zero normal, which is left as it is; its particle then starts
        // at rest instead of with a division by zero.
        if (worldNormal.Length() > 0)
            worldNormal.Normalize();
        m_workSurfacePositions.GetBuffer()[nMade] = worldPoint;
        m_workSurfaceVelocities.GetBuffer()[nMade] = K3DFloatVector(
            (float)worldNormal.x * fpSpeed, (float)worldNormal.y * fpSpeed, (float)worldNormal.z * fpSpeed);
        Color3D pair = itemColors;
        // Bit 0x2 keeps the item's own colour and ignores the face. Otherwise the material's base
        // colour is used, or white without a material, and bit 0x1 multiplies it by the texture at
        // the face centre.
        if ((nFlags & 0x2) == 0)
        {
            uint32_t rgbFace =
                info.pMaterial != nullptr ? info.pMaterial->FaceAttribute().colorBase.rgbMul : 0xFFFFFFFFu;
            if ((nFlags & 0x1) != 0 && info.pMaterial != nullptr && info.pvUVMap != nullptr)
                rgbFace = TexelTimes(rgbFace, *info.pMaterial, info.pvUVMap, pIndex);
            // B applied after A applied after the face colour.
            const Color3D face(rgbFace, 0);
            Color3D inner = colorA;
            inner.Combine(face);
            pair = colorB;
            pair.Combine(inner);
        }
        m_workSurfaceColors.GetBuffer()[nMade] = pair;
        ++nMade;
    }
    KSystem::KArray<float> factors, rates;
    if (nMade == 0 || factors.Resize(nMade) != 0 || rates.Resize(nMade) != 0)
        return 0;
    // AddParticles takes one factor and one rate per particle, so the two single values are spread
    // over arrays as long as the number actually made.
    for (uint32_t i = 0; i < nMade; ++i)
    {
        factors.GetBuffer()[i] = fpSizeFactor;
        rates.GetBuffer()[i] = fpAgeRate;
    }
    return AddParticles(nMade, m_workSurfacePositions.GetBuffer(), m_workSurfaceVelocities.GetBuffer(),
                        m_workSurfaceColors.GetBuffer(), factors.GetBuffer(), rates.GetBuffer());
}

void K3DParticleSerializer::ClearParticles()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    m_particles.Resize(0);
}

// Lets the particles die away by moving their age forward to the start of the fade-out: with life
// 5 and fade-out 1, younger ones jump to age 4, while those already fading keep their age. If no
// life or no fade-out is set there is nothing to fade through, so they are removed at once.
void K3DParticleSerializer::FadeOutParticles()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    if (!FlagOf(m_particle.nFlags, particleUseDuration) || !(m_particle.fpFadeOut > 0.0f))
    {
        m_particles.Resize(0);
        return;
    }
    float fpAge = m_particle.fpLife - m_particle.fpFadeOut;
    // A fade-out longer than the whole life would give a negative start, so the age is floored at
    // 0.
    if (fpAge < 0.0f)
        fpAge = 0.0f;
    for (uint32_t i = 0; i < m_particles.GetLength(); ++i)
    {
        Particle &p = m_particles.GetBuffer()[i];
        if (p.fpAge < fpAge)
            p.fpAge = fpAge;
    }
}

uint32_t K3DParticleSerializer::GetParticleCount()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    return m_particles.GetLength();
}

// Gives the caller a copy taken under the lock, so it can be read while Update goes on changing
// the originals.
void K3DParticleSerializer::CopyParticles(KSystem::KArray<Particle> &out)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    out = m_particles;
}

// Motion ------------------------------------------------------------------------------

float K3DParticleSerializer::DrawLife(RenderTarget *pTarget, bool &bAnimated)
{
    // An animated target sets the life to its length divided by the playback speed: length 6 at
    // speed 2 gives 3. A configured duration overrides that, but bAnimated stays true because the
    // animation still has to run at its own speed. With neither, the life is 0 and Update removes
    // particles the first time it sees them.
    float fpLife = 0.0f;
    bAnimated = false;
    double rLength = 0;
    if (pTarget != nullptr && pTarget->GetAnimationLength(rLength))
    {
        bAnimated = true;
        fpLife = (float)rLength / m_particle.fpAnimationSpeed;
    }
    if (FlagOf(m_particle.nFlags, particleUseDuration))
        fpLife = m_particle.fpLife;
    return fpLife;
}

// Advances the simulation by one step. Existing particles are moved before new ones are emitted,
// so a new particle stays at its starting point until the next update.
void K3DParticleSerializer::Update(K3DScene *pScene, uint32_t msElapsed)
{
    {
        KSystem::KCriticalSectionLock lock(&m_lock);
        const float dt = (float)msElapsed / 1000.0f;
        const float a[3] = {m_physics.acceleration[0] * dt, m_physics.acceleration[1] * dt,
                            m_physics.acceleration[2] * dt};
        const float *stream = m_physics.stream;
        // The share of speed kept over this step. As a power of the elapsed time it does not
        // depend on the frame rate: at an attenuation of 0.99, one second keeps 0.01, and two half
        // seconds keep 0.1 each, which multiply to the same.
        const float k = std::pow(1.0f - m_physics.fpAttenuation, dt);
        bool bAnimated = false;
        const float fpLife = DrawLife(GetRenderTarget(), bAnimated);
        const float fpAnimationRate = bAnimated ? m_particle.fpAnimationSpeed : 1.0f;
        const bool bLocal = FlagOf(m_particle.nFlags, particleLocalSpace);
        const bool bAbsorb = FlagOf(m_physics.nFlags, physicsAbsorption);
        const bool bCollide = FlagOf(m_physics.nFlags, physicsCollision);
        const bool bExtinct = FlagOf(m_physics.nFlags, physicsExtinction);
        K3DMatrix matWorld;
        K3DVector vWorld;
        ItemCommonSerializer::GetGlobalTransform(matWorld, vWorld);
        // The absorption centre is the emitter's own position, which is the origin in local
        // storage and the world position otherwise.
        float centre[3] = {0, 0, 0};
        if (bAbsorb && !bLocal)
            SetVector(centre, vWorld);
        // A collider set on the emitter takes precedence over the scene. Both may be null, which
        // the collision step tests for.
        K3DCollider *pCollider = m_pCollider != nullptr ? m_pCollider : pScene;

        Particle *pAll = m_particles.GetBuffer();
        const uint32_t n = m_particles.GetLength();
        uint32_t nKept = 0;
        for (uint32_t i = 0; i < n; ++i)
        {
            // Worked on in place; a survivor moves down over removed ones.
            Particle &p = pAll[i];
            p.fpAge += dt * p.fpAgeRate;
            p.fpAnimationTime += dt * p.fpAgeRate * fpAnimationRate;
            // Written as a negation so that an age or life that is not a number also ends the
            // particle. Here and below, continue means removal, because the counter of kept
            // particles is not advanced.
            if (!(p.fpAge < fpLife))
                continue;
            // Shifts from the oldest slot downwards so that no entry is overwritten before it is
            // copied. Slot 0 then gets the position before this step's move; the absorption and
            // collision tests use it as the start of the path.
            for (int h = 3; h > 0; --h)
                for (int c = 0; c < 3; ++c)
                    p.history[h][c] = p.history[h - 1][c];
            for (int c = 0; c < 3; ++c)
                p.history[0][c] = p.position[c];
            p.nHistory = p.nHistory + 1 < 4 ? p.nHistory + 1 : 4;

            float w[3];
            // Works with the velocity relative to the stream, so damping pulls a particle towards
            // the stream's speed and not to rest. With velocity 10, stream 4, k 0.5 and no
            // acceleration the result is (10 - 4) * 0.5 + 4 = 7.
            for (int c = 0; c < 3; ++c)
                w[c] = p.velocity[c] + a[c] - stream[c];
            if (bAbsorb)
            {
                float d[3] = {centre[0] - p.position[0], centre[1] - p.position[1], centre[2] - p.position[2]};
                const float fpLength = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                const float fpPull = dt * m_physics.fpAbsorbAccel;
                // The direction to the centre is normalised, so this pull is equally strong at any
                // distance. A particle exactly at the centre has no direction and gets no pull.
                for (int c = 0; c < 3; ++c)
                    w[c] += (fpLength > 0.0f ? d[c] / fpLength : d[c]) * fpPull;
            }
            float v[3];
            for (int c = 0; c < 3; ++c)
            {
                v[c] = w[c] * k + stream[c];
                p.position[c] += v[c] * dt;
                p.velocity[c] = v[c];
                p.angularSpeed[c] *= k;
                p.angle[c] += p.angularSpeed[c];
            }
            if (bAbsorb)
            {
                const float r = m_physics.fpAbsorbRadius;
                float d[3], s[3];
                for (int c = 0; c < 3; ++c)
                {
                    d[c] = centre[c] - p.position[c];
                    s[c] = p.history[0][c] - p.position[c];
                }
                const float fpDistance = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                // Ending within the radius is the simple case; the block below catches particles
                // that flew through the sphere during the step and came out again.
                if (fpDistance <= r)
                    continue;
                const float fpSegment = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
                if (fpSegment > 0.00001f)
                {
                    // Projects the centre onto the path, measured from the new position back to
                    // the old. For a move from x = -3 to x = 2 past a centre at 0, t is (2 * 5) /
                    // 5 = 2, and the nearest point is 2 - 2 = 0, inside a radius of 1 although
                    // neither end is. A t outside the segment means that an end point is nearest,
                    // so there is no pass to test.
                    const float t = (d[0] * s[0] + d[1] * s[1] + d[2] * s[2]) / fpSegment;
                    if (t >= 0.0f && t < fpSegment)
                    {
                        float q[3];
                        for (int c = 0; c < 3; ++c)
                            q[c] = p.position[c] + s[c] / fpSegment * t - centre[c];
                        if (std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]) < r)
                            continue;
                    }
                }
                // Beyond the emission radius an extra pull grows with the distance, since d is not
                // normalised: ratio 0.1 at distance 20 adds 2. It changes the velocity after the
                // move, so it shows from the next step on, and a collision below replaces it.
                if (fpDistance > m_emission.fpRadius)
                    for (int c = 0; c < 3; ++c)
                        p.velocity[c] += d[c] * m_physics.fpAbsorbExRatio;
            }
            if (bCollide && pCollider != nullptr)
            {
                K3DVector from = VectorOf(p.history[0]), to = VectorOf(p.position);
                if (bLocal)
                {
                    // Stored positions are local: the world is asked in its
                    // own frame.
                    K3DVector f, t;
                    matWorld.TransformVector(f, from);
                    matWorld.TransformVector(t, to);
                    from = K3DVector(f.x + vWorld.x, f.y + vWorld.y, f.z + vWorld.z);
                    to = K3DVector(t.x + vWorld.x, t.y + vWorld.y, t.z + vWorld.z);
                }
                K3DCollisionHitInfo hit;
                // Tests the whole path of this step, not just its end, so that a fast particle
                // does not jump through a thin surface.
                if (pCollider->HitTestSweptSphere(from, to, 0.0001f, hit))
                {
                    if (bExtinct)
                        continue;
                    K3DFloatVector normal = hit.vNormal;
                    K3DFloatVector point = hit.vPoint;
                    // The hit comes back in world coordinates, while the particle is stored in the
                    // emitter's frame. The point loses the emitter's position first; the normal is
                    // only turned back.
                    if (bLocal)
                    {
                        K3DMatrix inverse;
                        inverse.InverseOf(matWorld);
                        K3DVector nl, pl;
                        inverse.TransformVector(nl, K3DVector(normal));
                        inverse.TransformVector(pl,
                                                K3DVector(point.x - vWorld.x, point.y - vWorld.y, point.z - vWorld.z));
                        normal = ToFloat(nl);
                        point = ToFloat(pl);
                    }
                    if (normal.Length() > 0)
                        normal.Normalize();
                    // Removes the velocity along the normal and returns part of it the other way.
                    // With velocity (0, -10, 0), normal (0, 1, 0) and reaction 0.5, j is -10 * 1.5
                    // = -15 and the new y speed is -10 + 15 = 5. A reaction of 0 leaves just the
                    // sliding part.
                    const float j =
                        (normal.x * v[0] + normal.y * v[1] + normal.z * v[2]) * (1.0f + m_physics.fpReaction);
                    p.velocity[0] = v[0] - normal.x * j;
                    p.velocity[1] = v[1] - normal.y * j;
                    p.velocity[2] = v[2] - normal.z * j;
                    p.position[0] = point.x;
                    p.position[1] = point.y;
                    p.position[2] = point.z;
                }
            }
            // The target slot is never ahead of the one being read, so the copy overwrites only
            // particles that are already finished with, and the survivors keep their order.
            if (nKept != i)
                pAll[nKept] = p;
            ++nKept;
        }
        m_particles.Resize(nKept);

        if (m_emission.fpRate > 0.0f)
        {
            const uint32_t nNew = RoundParticleCount((double)(dt * m_emission.fpRate));
            if (nNew != 0)
            {
                Color3D colors;
                GetColor(colors);
                // The emitter's own face direction, stored in its frame.
                if (bLocal)
                    EmitLocal(nNew, K3DFloatVector(0, 0, 0), m_emission, FloatVectorOf(m_particle.faceDir), colors,
                              1.0f, 1.0f, 1.0f, 0.0f);
                else
                {
                    // Particles in world storage need world directions, so a copy of the settings
                    // is turned by the emitter's rotation and the stored block stays in the
                    // emitter's frame. The local branch above passes the block unchanged, with the
                    // origin at zero.
                    EmissionParameters e = m_emission;
                    K3DVector d, b;
                    matWorld.TransformVector(d, VectorOf(m_emission.direction));
                    matWorld.TransformVector(b, VectorOf(m_emission.baseVelocity));
                    SetVector(e.direction, d);
                    SetVector(e.baseVelocity, b);
                    K3DVector f;
                    matWorld.TransformVector(f, VectorOf(m_particle.faceDir));
                    K3DFloatVector face = ToFloat(f);
                    EmitLocal(nNew, ToFloat(vWorld), e, face, colors, 1.0f, 1.0f, 1.0f, 0.0f);
                }
            }
        }
    }
    // Called after the inner block has closed, so m_lock is no longer held by this method while
    // the bound item is updated.
    UpdateBoundItem(pScene, (int32_t)msElapsed);
}

void K3DParticleSerializer::OnPostUpdate(K3DScene *pScene, int32_t nRenderClass)
{
    ItemBasicSerializer::OnPostUpdate(pScene, nRenderClass);
    // This hook is called with a render class; the hand-over runs just for the class the
    // constructor assigned, after the base class has done its part.
    if (nRenderClass == kPrerenderClass)
        PrepareRenderTarget(pScene);
}

// Gives the unit vector from the camera's eye to its target in world space. The scene's current
// camera is preferred and its default camera is the fallback; without a scene, or if the item is
// not a K3DSceneCamera, the direction is (0, 0, -1).
K3DVector K3DParticleSerializer::CameraViewDirection(K3DScene *pScene)
{
    K3DSceneItem *pItem = nullptr;
    if (pScene != nullptr)
        pItem = pScene->GetCurrentCamera() != nullptr ? pScene->GetCurrentCamera() : pScene->GetCamera();
    K3DSceneCamera *pCamera = KSystem::TypedCast<K3DSceneCamera>(pItem);
    if (pCamera == nullptr)
        return K3DVector(0, 0, -1);
    K3DMatrix R;
    K3DVector p;
    pCamera->GetBaseTransform(R, p);
    // Both points through the base transform: its offset cancels.
    const K3DVector e = pCamera->GetEye(), t = pCamera->GetTarget();
    K3DVector d;
    R.TransformVector(d, K3DVector(t.x - e.x, t.y - e.y, t.z - e.z));
    d.Normalize();
    return d;
}

} // namespace KovaraGL
