/*
 * Keeps a light's entry and shadow-map settings, moves them to and from a fixed byte layout, and
 * works out the projection of each shadow-map cascade. Saving and loading handle the base item
 * first and then pass the light's own bytes through the Store and Restore pairs, which must agree
 * offset by offset. The cascade maths is static and uses only its arguments, so the caller
 * supplies settings, entry, map size and camera points. ComputeShadowMapCascade takes its numbers
 * from GetCascadeView and hands them to the shadow-map builder, which fills the info record.
 */
#include "threed/scene/k3d_scene_light.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_status.h"
#include "threed/model/k3d_shadow_map_view.h"

#include <cmath>
#include <cstring>

NSLRuntimeClass KovaraGL::K3DSceneLight::m_RuntimeClass = {"KovaraGL::K3DScene::Light",
                                                           &KovaraGL::K3DSceneItem::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DSceneLight, KovaraGL::K3DSceneItem)
NSL_IMPLEMENT_QUERIES_(KovaraGL::K3DSceneLight)

namespace KovaraGL {

namespace {

// Both ends are included: 0 and 16384 pass, -1 and 16385 do not. The limit is cast to signed so
// that a negative side is compared as negative.
bool IsShadowMapSize(int32_t n)
{
    return n >= 0 && n <= (int32_t)K3DSceneLight::maxShadowMapSize;
}

} // namespace

K3DSceneLight::K3DSceneLight()
{
    // Every word of the entry starts at 0 (value-initialised), the reserved
    // ones included, so nothing undefined reaches a render context or a
    // body.
    m_entry.fpAttenuationPower = 1.0f;
    m_nRenderClass = renderClassLight;
}

K3DSceneLight::~K3DSceneLight() {}

NSLObject *K3DSceneLight::CreateObject()
{
    return new K3DSceneLight;
}

// Writes exactly entrySavedSize bytes: four words, two vectors of 16 bytes at 16 and 32, and four
// more words, the last at 60. The reserved words are stored too, so they survive a save and a
// load.
void K3DSceneLight::StoreEntry(uint8_t *p, const K3DLightEntry &e)
{
    K3DSceneStream::PutWord(p, e.typeLight);
    K3DSceneStream::PutWord(p + 4, e.rgbColor);
    K3DSceneStream::PutFloat(p + 8, e.fpBrightness);
    K3DSceneStream::PutFloat(p + 12, e.fpAttenuationPower);
    K3DSceneStream::PutVector4(p + 16, e.vecPosition);
    K3DSceneStream::PutVector4(p + 32, e.vecDirection);
    K3DSceneStream::PutFloat(p + 48, e.fpAngle);
    K3DSceneStream::PutFloat(p + 52, e.fpGradation);
    K3DSceneStream::PutWord(p + 56, e.nReserved2[0]);
    K3DSceneStream::PutWord(p + 60, e.nReserved2[1]);
}

// Mirrors StoreEntry; a change to an offset has to be made in both or saved lights no longer load
// correctly.
void K3DSceneLight::RestoreEntry(K3DLightEntry &e, const uint8_t *p)
{
    e.typeLight = K3DSceneStream::GetWord(p);
    e.rgbColor = K3DSceneStream::GetWord(p + 4);
    e.fpBrightness = K3DSceneStream::GetFloat(p + 8);
    e.fpAttenuationPower = K3DSceneStream::GetFloat(p + 12);
    K3DSceneStream::GetVector4(e.vecPosition, p + 16);
    K3DSceneStream::GetVector4(e.vecDirection, p + 32);
    e.fpAngle = K3DSceneStream::GetFloat(p + 48);
    e.fpGradation = K3DSceneStream::GetFloat(p + 52);
    e.nReserved2[0] = K3DSceneStream::GetWord(p + 56);
    e.nReserved2[1] = K3DSceneStream::GetWord(p + 60);
}

// The 17 words fill 68 bytes: three words, eight floats from 12 to 43, the cascade count at 44 and
// five floats from 48 to 67.
void K3DSceneLight::StoreSettings(uint8_t *p, const ShadowMapSettings &s)
{
    K3DSceneStream::PutWord(p, s.nFlags);
    K3DSceneStream::PutWord(p + 4, (uint32_t)s.nWidth);
    K3DSceneStream::PutWord(p + 8, (uint32_t)s.nHeight);
    // The order of this array is the order in the saved body, and RestoreSettings lists the same
    // fields in the same order. Float i lies at 12 + 4 * i, so fpErrorSubPrecision, with i = 7, is
    // at 40.
    const float floats[8] = {s.fpPixelDensity, s.fpDivisor, s.fpDistance,       s.fpCameraStdDistance,
                             s.fpPersNear,     s.fpPersFar, s.fpErrorPrecision, s.fpErrorSubPrecision};
    for (int i = 0; i < 8; ++i)
        K3DSceneStream::PutFloat(p + 12 + 4 * i, floats[i]);
    K3DSceneStream::PutWord(p + 44, (uint32_t)s.nCascadeCount);
    const float cascade[5] = {s.fpCascadeRatio, s.fpCascadeLength, s.fpCascadeLengthOffset, s.fpCascadeDepth,
                              s.fpCascadeDistance};
    for (int i = 0; i < 5; ++i)
        K3DSceneStream::PutFloat(p + 48 + 4 * i, cascade[i]);
}

void K3DSceneLight::RestoreSettings(ShadowMapSettings &s, const uint8_t *p)
{
    s.nFlags = K3DSceneStream::GetWord(p);
    s.nWidth = (int32_t)K3DSceneStream::GetWord(p + 4);
    s.nHeight = (int32_t)K3DSceneStream::GetWord(p + 8);
    float *floats[8] = {&s.fpPixelDensity, &s.fpDivisor, &s.fpDistance,       &s.fpCameraStdDistance,
                        &s.fpPersNear,     &s.fpPersFar, &s.fpErrorPrecision, &s.fpErrorSubPrecision};
    for (int i = 0; i < 8; ++i)
        *floats[i] = K3DSceneStream::GetFloat(p + 12 + 4 * i);
    s.nCascadeCount = (int32_t)K3DSceneStream::GetWord(p + 44);
    float *cascade[5] = {&s.fpCascadeRatio, &s.fpCascadeLength, &s.fpCascadeLengthOffset, &s.fpCascadeDepth,
                         &s.fpCascadeDistance};
    for (int i = 0; i < 5; ++i)
        *cascade[i] = K3DSceneStream::GetFloat(p + 48 + 4 * i);
}

int K3DSceneLight::SaveObject(KSystem::KFileInterface *pStream)
{
    // The base item's data comes first in the stream, and LoadObject reads it in the same order.
    if (K3DSceneItem::SaveObject(pStream) != 0)
        return KSystem::statusFailed;
    uint8_t body[entrySavedSize + settingsSavedSize];
    StoreEntry(body, m_entry);
    StoreSettings(body + entrySavedSize, m_settings);
    // A short write counts as failure, though the bytes written before it stay in the stream.
    if (pStream->Write(body, entrySavedSize) != entrySavedSize ||
        pStream->Write(body + entrySavedSize, settingsSavedSize) != settingsSavedSize)
        return KSystem::statusFailed;
    return KSystem::statusSuccess;
}

int K3DSceneLight::LoadObject(KSystem::KFileInterface *pStream)
{
    if (K3DSceneItem::LoadObject(pStream) != 0)
        return KSystem::statusFailed;
    uint8_t body[entrySavedSize + settingsSavedSize];
    if (pStream->Read(body, entrySavedSize) != entrySavedSize)
        return KSystem::statusFailed;
    RestoreEntry(m_entry, body);
    if (pStream->Read(body + entrySavedSize, settingsSavedSize) != settingsSavedSize)
        return KSystem::statusFailed;
    // The settings are restored into a local first, so a refused shadow-map side leaves m_settings
    // as it was.
    ShadowMapSettings settings;
    RestoreSettings(settings, body + entrySavedSize);
    // The sides size the scene's shadow images: an absurd one from a file
    // is refused before it can ask for gigabytes.
    if (!IsShadowMapSize(settings.nWidth) || !IsShadowMapSize(settings.nHeight))
        return KSystem::statusFailed;
    m_settings = settings;
    return KSystem::statusSuccess;
}

int32_t K3DSceneLight::GetShadowMapCount() const
{
    // A count of 0 or below gives one map, and any positive count gives two: 1 and 5 cascades both
    // return 2.
    if (m_settings.nCascadeCount <= 0)
        return 1;
    return (int32_t)maxShadowMaps;
}

void K3DSceneLight::GetCascadeView(CascadeView &view, const ShadowMapSettings &s, const K3DLightEntry &entry,
                                   int32_t nCascade, const int32_t size[2], const K3DVector &vTarget,
                                   const K3DVector &vEye)
{
    // 1. The projection of the first cascade.
    view.scale = (double)size[0] / (double)s.fpDivisor;
    // With the default settings and a map 1024 wide, the scale is 1024 / 0.5 = 2048 and the
    // distance 0.01 * 2048 = 20.48. Only the width enters here, not the height. The divisor must
    // not be 0.
    view.distance = (double)s.fpPixelDensity * view.scale;
    view.density = s.fpPixelDensity;
    view.zNear = s.fpPersNear;
    view.zFar = s.fpPersFar;
    double t = 1.0;

    // 2. A directional light may follow the camera's target distance.
    const K3DVector d(vTarget.x - vEye.x, vTarget.y - vEye.y, vTarget.z - vEye.z);
    const double length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    // Other light types skip both flags and keep t at 1.
    if ((entry.typeLight & lightTypeMask) == lightTypeVector)
    {
        // Comes before the camera adjustment, so that a fixed distance is scaled by it too.
        if (s.nFlags & ShadowMapSettings::flagUseDistance)
            view.distance = s.fpDistance;
        if (s.nFlags & ShadowMapSettings::flagAdjustByCamera)
        {
            // A standard distance of 0 or below has no ratio: unscaled.
            if (s.fpCameraStdDistance > 0)
                t = std::sqrt(length / (double)s.fpCameraStdDistance);
            // The factor is the square root of the ratio, so the view grows more slowly than the
            // camera distance. With a length of 40 and a standard distance of 10, t is 2: a
            // distance of 10 becomes 20, and a near and far of 1 and 300 become 2 and 600.
            view.scale *= t;
            view.distance *= t;
            view.density *= t;
            view.zNear *= t;
            view.zFar *= t;
        }
    }

    // 3. and 4. The centre, and the farther cascades along the view.
    view.vCentre = vTarget;
    // Cascade 0 keeps the projection worked out so far, centred on the target.
    if (nCascade > 0)
    {
        const double j = nCascade;
        // The ratio is raised to the cascade number. With the default ratio of 3 and depth of 1,
        // cascade 1 has l = 3 and v = 3, so a density of 0.01 becomes 0.03 and a near and far of 1
        // and 300 become 3 and 900. The scale is left alone.
        const double l = std::pow((double)s.fpCascadeRatio, j);
        view.density *= l;
        const double v = std::pow((double)s.fpCascadeDepth, j) * l;
        view.zNear *= v;
        view.zFar *= v;
        // With the eye on the target there is no direction; d is then zero and is used as it is,
        // which avoids a division by 0 and leaves the centre at the target.
        const K3DVector n = length > 0 ? K3DVector(d.x / length, d.y / length, d.z / length) : d;
        // The centre moves past the target, away from the eye, by a share of the view length plus
        // a fixed offset. With the defaults, t = 1 and a length of 40, cascade 1 lies 2 * 40 + 20
        // = 100 units beyond the target.
        const double a = j * s.fpCascadeLength;
        const double b = (double)s.fpCascadeLengthOffset * t * j;
        view.vCentre =
            K3DVector(vTarget.x + d.x * a + n.x * b, vTarget.y + d.y * a + n.y * b, vTarget.z + d.z * a + n.z * b);
        // The old distance is scaled by v before the cascade's own offset is added: 20.48 becomes
        // 0 + 3 * 20.48 = 61.44 with the defaults.
        view.distance = j * s.fpCascadeDistance + v * view.distance;
    }
}

// The entry must be in the same space as the target and the eye, so the one held in the item's own
// frame has to be transformed first. The builder's result is returned unchanged.
int K3DSceneLight::ComputeShadowMapCascade(K3DRenderContextInterface *pContext, ShadowMapInfo &info,
                                           const ShadowMapSettings &s, const K3DLightEntry &entry, int32_t nCascade,
                                           const int32_t size[2], const K3DVector &vTarget, const K3DVector &vEye)
{
    CascadeView view;
    GetCascadeView(view, s, entry, nCascade, size, vTarget, vEye);
    // 5. The builder fills the record and places the context at the light.
    return SetupShadowMapView(info, pContext, entry, view.vCentre, size[0], size[1], view.scale, view.distance,
                              view.density, view.zNear, view.zFar, s.fpErrorPrecision, s.fpErrorSubPrecision);
}

} // namespace KovaraGL
