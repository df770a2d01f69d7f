/*
 * Computes a left and a right volume for an audio player from where its item lies relative to a
 * camera, and streams the item's settings. Update finds the listening camera and, while the player
 * runs, calls UpdateSound, which gathers the camera's view and the item's global transform;
 * Spatialise does the arithmetic and hands two levels to the player. The cone is kept as cosines,
 * so SetDirectivity and the two cone getters convert from and to degrees. m_refPlayer names the
 * player through a holder when set by SetPlayer, or directly when loaded from a stream.
 */
#include "threed/scene/k3d_scene_sound_item.h"

#include "common/kovara/ksys_smart_object.h"
#include "common/kovara/ksys_status.h"
#include "threed/scene/k3d_scene_camera.h"

#include <algorithm>
#include <cmath>

NSLRuntimeClass KovaraGL::K3DSceneSoundItem::m_RuntimeClass = {"KovaraGL::K3DScene::SoundItem",
                                                               &KovaraGL::K3DSceneItem::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DSceneSoundItem, KovaraGL::K3DSceneItem)
NSL_IMPLEMENT_QUERIES_(KovaraGL::K3DSceneSoundItem)

namespace KovaraGL {

namespace {

using Stream = K3DSceneStream;

constexpr double kPi = 3.141592653589793;

double Dot(const K3DVector &a, const K3DVector &b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

double Length(const K3DVector &v)
{
    return std::sqrt(Dot(v, v));
}

// The cosine of the angle between dir and the ear direction.
double EarCosine(const K3DVector &dir, const K3DVector &ear)
{
    const double l = Length(ear);
    return l > 0 ? Dot(dir, ear) / l : 0.0;
}

} // namespace

K3DSceneSoundItem::K3DSceneSoundItem()
{
    // K3DSceneSpace::Update visits only items with this flag; without it the volumes would not
    // follow the camera.
    m_nFlags |= flagUpdated;
}

K3DSceneSoundItem::~K3DSceneSoundItem()
{
    ReleasePlayer();
}

NSLObject *K3DSceneSoundItem::CreateObject()
{
    return new K3DSceneSoundItem;
}

void K3DSceneSoundItem::SetPlayer(KGLAudioPlayerInterface *pPlayer)
{
    KSystem::KSmartObject *pHolder = pPlayer != nullptr ? new KSystem::KSmartObject(pPlayer) : nullptr;
    // The synchronised reference changes under the engine-wide lock itself
    // and lets the older holder go outside it.
    m_refPlayer.ReleaseReference();
    if (pHolder != nullptr)
        m_refPlayer.SetReference(pHolder);
}

void K3DSceneSoundItem::ReleasePlayer()
{
    m_refPlayer.ReleaseReference();
}

KGLAudioPlayerInterface *K3DSceneSoundItem::GetPlayer() const
{
    return KSystem::TypedCast<KGLAudioPlayerInterface>(m_refPlayer.GetReference());
}

// The fade is stored as a difference of cosines, so it is negative for an ordinary gradation.
// Angle 60 with gradation 30 gives threshold 0.5 and fade -0.5. Angle and gradation together
// should stay within 180 degrees, since the getters go back through acos.
void K3DSceneSoundItem::SetDirectivity(const K3DVector &vDirection, double outsideVolume, double angle,
                                       double gradation)
{
    m_vDirection = vDirection;
    m_outsideVolume = outsideVolume;
    m_coneThreshold = std::cos(angle * kPi / 180.0);
    m_coneFade = std::cos((angle + gradation) * kPi / 180.0) - m_coneThreshold;
}

double K3DSceneSoundItem::GetConeAngle() const
{
    return std::acos(m_coneThreshold) * 180.0 / kPi;
}

double K3DSceneSoundItem::GetConeGradation() const
{
    return (std::acos(m_coneThreshold + m_coneFade) - std::acos(m_coneThreshold)) * 180.0 / kPi;
}

// The camera being rendered with is preferred, with the scene's own camera as the fallback; if the
// one chosen is no camera, the levels stay as they are.
void K3DSceneSoundItem::Update(K3DScene *pScene, uint32_t msElapsed)
{
    K3DSceneItem::Update(pScene, msElapsed);
    if (pScene == nullptr)
        return;
    K3DSceneItem *pListener = pScene->GetCurrentCamera();
    if (pListener == nullptr)
        pListener = pScene->GetCamera();
    K3DSceneCamera *pCamera = KSystem::TypedCast<K3DSceneCamera>(pListener);
    if (pCamera == nullptr)
        return;
    KGLAudioPlayerInterface *pPlayer = GetPlayer();
    if (pPlayer != nullptr && pPlayer->IsPlaying())
        UpdateSound(pCamera);
}

void K3DSceneSoundItem::UpdateSound(K3DSceneCamera *pCamera)
{
    KGLAudioPlayerInterface *pPlayer = GetPlayer();
    if (pCamera == nullptr || pPlayer == nullptr)
        return;
    K3DMatrix R, Ri;
    K3DVector e, p;
    K3DSceneCamera::GetViewMatrix(R, e, pCamera);
    GetGlobalTransform(Ri, p);
    Spatialise(R, e, Ri, p, pCamera, pPlayer, 1.0);
}

void K3DSceneSoundItem::Spatialise(const K3DMatrix &R, const K3DVector &e, const K3DMatrix &Ri, const K3DVector &p,
                                   K3DSceneCamera *pCamera, KGLAudioPlayerInterface *pPlayer, double base)
{
    if (pCamera == nullptr || pPlayer == nullptr)
        return;
    // 1. The source in the camera's frame.
    const K3DMatrix Mr = R * Ri;
    // Rotation comes first and the eye is subtracted afterwards, so e is expected in camera
    // coordinates.
    K3DVector d;
    R.TransformVector(d, p);
    d = K3DVector(d.x - e.x, d.y - e.y, d.z - e.z);
    const double dist = Length(d);
    // A source exactly at the ear point has no direction; the zero vector is kept, and both ear
    // cosines become 0.
    const K3DVector dir = dist > 0 ? K3DVector(d.x / dist, d.y / dist, d.z / dist) : d;

    // 2. to 4. The volume before the ears, then each ear's share.
    double x = base * m_volume;
    double left = x, right = x;
    if ((m_nSoundFlags & soundNoSpatialisation) == 0)
    {
        if (m_nSoundFlags & soundDirectional)
        {
            K3DVector D;
            Mr.TransformVector(D, m_vDirection);
            const double l = Length(D);
            if (l > 0)
                D = K3DVector(D.x / l, D.y / l, D.z / l);
            // dir runs from the camera to the source, so the sign is turned: k is 1 when the
            // source faces the listener and -1 when it faces away.
            const double k = -Dot(dir, D);
            // Inside the cone the volume is untouched. In the gradation it falls linearly with the
            // cosine: with threshold 0.5, fade -0.5, outside volume 0.1 and x 1, a k of 0.25 gives
            // 0.55.
            if (k < m_coneThreshold)
            {
                if (k < m_coneThreshold + m_coneFade)
                    x = m_outsideVolume;
                else
                    x = x - (k - m_coneThreshold) / m_coneFade * ((1 - m_outsideVolume) * x);
            }
        }
        // With exponent 1 and reference distance 1, a source at distance 4 keeps a quarter. The
        // lower bound on dist keeps the division away from zero.
        if (m_exponent > 0 && dist > 1e-8)
            x = x * std::pow(m_referenceDistance / dist, m_exponent);
        const double T = pCamera->GetEarThreshold();
        if (T >= 1.0)
        {
            // Every cosine lies at or below the threshold: nothing is heard.
            left = right = 0.0;
        }
        else
        {
            // Dividing by 1 - T makes an ear pointing straight at the source receive the full x,
            // while a cosine at or below T gives 0. With T -1, a source at right angles to the ear
            // gets half.
            x = x / (1 - T);
            left = (std::max(EarCosine(dir, pCamera->GetLeftEar()), T) - T) * x;
            right = (std::max(EarCosine(dir, pCamera->GetRightEar()), T) - T) * x;
        }
    }

    // 5. and 6. Clipped, then faded with the distance.
    float levels[2] = {std::min((float)left, 1.0f), std::min((float)right, 1.0f)};
    // This fade also applies to sounds that skip spatialisation.
    if ((m_nSoundFlags & soundDistanceFade) && dist > m_fadeStart)
    {
        // With start 30 and length 10, distance 35 halves the levels and 40 silences them. A
        // length of 0 fails this test, so it is never a divisor.
        if (m_fadeLength > dist - m_fadeStart)
        {
            const float f = (float)(1 - (dist - m_fadeStart) / m_fadeLength);
            levels[0] *= f;
            levels[1] *= f;
        }
        else
            levels[0] = levels[1] = 0.0f;
    }

    // 7.
    pPlayer->SetVolume(levels, 2);
}

int K3DSceneSoundItem::SaveObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneItem::SaveObject(pStream) != 0)
        return KSystem::statusFailed;
    KGLObjectSavingMapper *pMapper = KGLObjectSavingMapper::GetCurrent();
    if (pMapper == nullptr || Stream::WriteReference(pStream, pMapper, KSystem::TypedCast<KGLObject>(GetPlayer())) != 0)
        return KSystem::statusFailed;
    // One double each at 0, 8, 40, 48 and 56 and a three-double vector at 16 fill the 64 bytes.
    // LoadObject uses the same offsets, so both must change together. Flags, fade range and
    // reference distance are not in the record.
    uint8_t body[64];
    Stream::PutDouble(body, m_volume);
    Stream::PutDouble(body + 8, m_exponent);
    Stream::PutVector(body + 16, m_vDirection);
    Stream::PutDouble(body + 40, m_coneThreshold);
    Stream::PutDouble(body + 48, m_coneFade);
    Stream::PutDouble(body + 56, m_outsideVolume);
    return pStream->Write(body, 64) == 64 ? KSystem::statusSuccess : KSystem::statusFailed;
}

int K3DSceneSoundItem::LoadObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneItem::LoadObject(pStream) != 0)
        return KSystem::statusFailed;
    KGLObjectSavingMapper *pMapper = KGLObjectSavingMapper::GetCurrent();
    KGLObject *pObject = nullptr;
    if (pMapper == nullptr || Stream::ReadReference(pStream, pMapper, pObject) != 0)
        return KSystem::statusFailed;
    uint8_t body[64];
    // The block is read whole before any of these fields changes, so a short read leaves them as
    // they were.
    if (pStream->Read(body, 64) != 64)
        return KSystem::statusFailed;
    Stream::GetDouble(m_volume, body);
    Stream::GetDouble(m_exponent, body + 8);
    Stream::GetVector(m_vDirection, body + 16);
    Stream::GetDouble(m_coneThreshold, body + 40);
    Stream::GetDouble(m_coneFade, body + 48);
    Stream::GetDouble(m_outsideVolume, body + 56);
    // A player the mapper knows stays the mapper's: the reference points at
    // it directly, with no holder that would delete it.
    KGLAudioPlayerInterface *pPlayer = KSystem::TypedCast<KGLAudioPlayerInterface>(pObject);
    m_refPlayer.ReleaseReference();
    if (pPlayer != nullptr)
        m_refPlayer.SetReference(pPlayer);
    return KSystem::statusSuccess;
}

} // namespace KovaraGL
