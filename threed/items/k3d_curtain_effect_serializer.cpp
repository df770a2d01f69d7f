// The curtain effect item: its parameters, the flash and transition queues
// and the frame's advance.
#include "threed/items/k3d_curtain_effect_serializer.h"

#include "common/kovaragl/kgl_image_operation.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>

// Turns elapsed time into settings of the owned curtain effector. Flashes and transitions wait in
// two queues under m_queueLock; Advance ages them, blends the flashes into the effector's base
// colour and writes the transitions' intermediate values into its other settings. Three entries
// can lead to Advance, and IsSceneDriven lets just one of them count in a frame, since a second
// call would age the queues twice. Parameters read and write the effector directly, so they show
// the animated values.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCurtainEffectSerializer, KovaraGL::K3DCommonEffectorItemSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// The rows follow those of the effector table and are found by position, so their order must match
// paramGauss (21) to paramCurtainFade (26).
const Desc kCurtainParameters[] = {
    {L"glow_gauss", K3DSceneComposer::typeReal, 0x1040, L"ガウス", L"ぼかし係数", 0, 0.0, 20.0},
    {L"gauss_sampling_scale", K3DSceneComposer::typeReal, 0x1040, L"サンプリングスケール",
     L"ぼかし処理でのサンプリングスケール", 0, 1.0, 4.0},
    {L"effect_alpha", K3DSceneComposer::typeReal, 0x1040, L"ぼかし適用度", nullptr, 0, 0.0, 1.0},
    {L"curtain_color", K3DSceneComposer::typeColor, 0x1000, L"重ね色", nullptr, 0, 0.0, 1.0},
    {L"curtain_alpha", K3DSceneComposer::typeReal, 0x1040, L"重ね色α", nullptr, 0, 0.0, 1.0},
    {L"curtain_fade", K3DSceneComposer::typeReal, 0x1040, L"重ね色フェード", nullptr, 0, 0.0, 1.0},
};

const wchar_t *const kGroupNames[] = {L"基本設定", L"ぼかし効果設定"};

// round(v) clamped to 0 ... nMax; not a number gives 0.
int32_t RoundClamped(double v, int32_t nMax)
{
    const double r = std::round(v);
    // Written as a negated test so that a value that is not a number also ends here.
    if (!(r > 0))
        return 0;
    // The limit is tested before the cast, because converting a double outside the range of
    // int32_t is undefined.
    return r >= nMax ? nMax : (int32_t)r;
}

// The colour of a against b at the weight m (0 ... 256), channel by channel.
uint32_t MixColor(uint32_t a, uint32_t b, int32_t m)
{
    // The two weights add up to 256: m = 0 gives a alone, m = 256 gives b alone.
    return kglAddColorSaturated(K3DSceneCurtainEffector::ScaleColor(a, 256 - m),
                                K3DSceneCurtainEffector::ScaleColor(b, m));
}

int32_t MixFade(int32_t a, int32_t b, int32_t m)
{
    // With a = 100, b = 200 and m = 128 this is (25600 + 12800) / 256 = 150. The products are
    // 64-bit because the fade of a caller's state is not yet clamped at this point.
    return (int32_t)(((int64_t)m * b + (int64_t)(256 - m) * a) / 256);
}

} // namespace

const K3DSceneComposer::ItemSerializer::DescriptorTable K3DCurtainEffectSerializer::s_curtainTable = {
    &K3DCommonEffectorItemSerializer::s_effectorTable,
    (uint32_t)(sizeof(kCurtainParameters) / sizeof(kCurtainParameters[0])), kCurtainParameters};

// The curtain starts invisible: white with a zero alpha byte, and a zero fade. The effector
// receives this pointer while the item is still under construction and just stores it.
K3DCurtainEffectSerializer::K3DCurtainEffectSerializer()
    : K3DCommonEffectorItemSerializer(L"shading_effector", &s_curtainTable), m_effector(this), m_rgbFlash(0),
      m_bSceneDriven(false)
{
    m_effector.SetSourceChannel(0);
    m_effector.SetAlpha(1.0f);
    m_effector.SetCurtainColor(0x00FFFFFFu);
    m_effector.SetCurtainAlpha(0);
    m_effector.SetBaseColor(0);
    m_effector.SetLayerOrder(20);
    m_pEffector = &m_effector;
    m_nPlacement = placementBelow;
    ModifyFlags(flagUpdated, 0);
}

K3DCurtainEffectSerializer::~K3DCurtainEffectSerializer() = default;

NSLObject *K3DCurtainEffectSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DCurtainEffectSerializer);
}

double K3DCurtainEffectSerializer::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramGauss:
        return m_effector.GetBlur();
    case paramSamplingScale:
        return m_effector.GetSamplingScale();
    case paramEffectAlpha:
        return m_effector.GetAlpha();
    // Two different settings have similar names. This parameter is the top byte of the curtain
    // colour (0 to 255), while the effector's own curtain alpha (0 to 256) is what
    // paramCurtainFade reads.
    case paramCurtainAlpha:
        return (double)(m_effector.GetCurtainColor() >> 24) / 255.0;
    case paramCurtainFade:
        return (double)m_effector.GetCurtainAlpha() / 256.0;
    default:
        return K3DCommonEffectorItemSerializer::GetParameterReal(nIndex);
    }
}

void K3DCurtainEffectSerializer::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramGauss:
        m_effector.SetBlur((float)r);
        break;
    case paramSamplingScale:
        m_effector.SetSamplingScale((float)r);
        break;
    case paramEffectAlpha:
        m_effector.SetAlpha((float)r);
        break;
    case paramCurtainAlpha:
        // Replaces the alpha byte and keeps the RGB part. An input of 0.5 gives 127.5, rounded to
        // 128, so it reads back as 128 / 255, about 0.502.
        m_effector.SetCurtainColor((m_effector.GetCurtainColor() & 0x00FFFFFFu) | (uint32_t)RoundClamped(r * 255.0, 255)
                                                                                      << 24);
        break;
    case paramCurtainFade:
        m_effector.SetCurtainAlpha(RoundClamped(r * 256.0, 256));
        break;
    default:
        K3DCommonEffectorItemSerializer::SetParameterReal(nIndex, r);
        break;
    }
}

void K3DCurtainEffectSerializer::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex == paramCurtainColor)
        v = ColorToVector(m_effector.GetCurtainColor());
    else
        K3DCommonEffectorItemSerializer::GetParameterVector(v, nIndex);
}

void K3DCurtainEffectSerializer::SetParameterVector(int nIndex, const K3DVector &v)
{
    // The alpha byte is kept, since it belongs to paramCurtainAlpha.
    if (nIndex == paramCurtainColor)
        m_effector.SetCurtainColor((m_effector.GetCurtainColor() & 0xFF000000u) | k3dVectorToRGB(v));
    else
        K3DCommonEffectorItemSerializer::SetParameterVector(nIndex, v);
}

const wchar_t *K3DCurtainEffectSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 2 ? kGroupNames[nGroup] : nullptr;
}

// The frame's entries ----------------------------------------------------------------------

bool K3DCurtainEffectSerializer::IsSceneDriven()
{
    // An item in a space that updates it every frame gets its advance there.
    return m_bSceneDriven || (GetOwnerSpace() != nullptr && (GetFlags() & flagUpdated) != 0);
}

void K3DCurtainEffectSerializer::Update(K3DScene *pScene, uint32_t msElapsed)
{
    // Nothing sets this back, so after one update by a scene the other two entries stay passive
    // for the item's lifetime.
    m_bSceneDriven = true;
    Advance(pScene, msElapsed);
}

void K3DCurtainEffectSerializer::UpdateControllers(K3DScene *pScene, int32_t nUpdate)
{
    if (!IsSceneDriven())
        Advance(pScene, nUpdate > 0 ? (uint32_t)nUpdate : 0u);
}

void K3DCurtainEffectSerializer::AdvanceFromEffector(K3DScene *pScene, uint32_t msElapsed)
{
    if (!IsSceneDriven())
        Advance(pScene, msElapsed);
}

void K3DCurtainEffectSerializer::CurtainEffector::Update(K3DScene *pScene, uint32_t msElapsed)
{
    m_pOwner->AdvanceFromEffector(pScene, msElapsed);
}

// Takes no lock itself; Advance and SetState already hold m_queueLock when they call it. Members
// whose flag is clear keep their current value, and the fade is brought into 0 to 256 here.
void K3DCurtainEffectSerializer::ApplyMembers(const EffectState &state, uint32_t nFlags)
{
    if ((nFlags & stateGauss) != 0)
        m_effector.SetBlur(state.fpGauss);
    if ((nFlags & stateBrightness) != 0)
        m_effector.SetBrightness(state.fpBrightness);
    if ((nFlags & stateEffectAlpha) != 0)
        m_effector.SetAlpha(state.fpEffectAlpha);
    if ((nFlags & stateCurtainColor) != 0)
        m_effector.SetCurtainColor(state.rgbCurtain);
    if ((nFlags & stateFade) != 0)
        m_effector.SetCurtainAlpha(state.nFade < 0 ? 0 : state.nFade > 256 ? 256 : state.nFade);
}

void K3DCurtainEffectSerializer::Advance(K3DScene *pScene, uint32_t msElapsed)
{
    // 1. The controllers, their classes joining the item's.
    UpdateBoundItem(pScene, (int32_t)msElapsed);
    KSystem::KCriticalSectionLock lock(&m_queueLock);
    // 2. to 4. The flashes, accumulated over one another.
    uint32_t rgbAccumulated = 0;
    for (uint32_t i = 0; i < m_flashes.GetLength();)
    {
        Flash &f = m_flashes[i];
        // The sum is 64-bit so that it cannot wrap, and the stored time stops at the 32-bit
        // maximum.
        const uint64_t e = (uint64_t)f.msElapsed + msElapsed;
        f.msElapsed = e > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)e;
        const uint64_t nIn = f.msFadeIn, nOut = f.msFadeOut;
        if (pScene != nullptr)
            pScene->Invalidate();
        if (e >= nIn + nOut)
        {
            // Removal moves the next flash to index i, so i stays put, and f must not be used
            // after this. A flash with both times 0 leaves here on its first advance without
            // showing.
            m_flashes.RemoveAt(i);
            continue;
        }
        // e < nIn + nOut keeps both divisions away from a zero time.
        const int64_t nWeight = e < nIn ? (int64_t)(e * 256 / nIn) : 256 - (int64_t)((e - nIn) * 256 / nOut);
        const int32_t w = nWeight < 0 ? 0 : nWeight > 256 ? 256 : (int32_t)nWeight;
        rgbAccumulated = kglBlendPremultipliedColor(rgbAccumulated, K3DSceneCurtainEffector::ScaleColor(f.rgbColor, w));
        ++i;
    }
    m_rgbFlash = rgbAccumulated;
    // With no flash left the accumulated colour is 0, which clears the last one from the effector.
    m_effector.SetBaseColor(rgbAccumulated);
    // 5. The transitions, each from the state it was added at.
    for (uint32_t i = 0; i < m_transitions.GetLength();)
    {
        Transition &t = m_transitions[i];
        const uint64_t e = (uint64_t)t.msElapsed + msElapsed;
        t.msElapsed = e > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)e;
        if (pScene != nullptr)
            pScene->Invalidate();
        if (e >= (uint64_t)t.msDelay + t.msDuration)
        {
            // Applying the target itself makes the end exact, free of rounding from the
            // interpolation. It must happen before the removal, because t refers to the queue's
            // element.
            ApplyMembers(t.target, t.target.nFlags);
            m_transitions.RemoveAt(i);
            continue;
        }
        // Until the delay has passed nothing is written, so other changes remain visible. With a
        // delay of 100 and a duration of 400, e = 200 gives f = 0.25. If transitions overlap on a
        // member, the one later in the queue writes last and wins.
        if (e > t.msDelay)
        {
            // Here the duration is above 0: e lies between the delay and
            // the delay plus the duration.
            const float f = (float)(e - t.msDelay) / (float)t.msDuration;
            EffectState mixed;
            Interpolate(t.start, t.target, f, mixed);
            ApplyMembers(mixed, t.start.nFlags & t.target.nFlags);
        }
        ++i;
    }
}

// The queues -------------------------------------------------------------------------------

void K3DCurtainEffectSerializer::AddFlash(uint32_t rgbColor, uint32_t msFadeIn, uint32_t msFadeOut)
{
    KSystem::KCriticalSectionLock lock(&m_queueLock);
    m_flashes.Add(Flash{rgbColor, 0, msFadeIn, msFadeOut});
}

void K3DCurtainEffectSerializer::AddTransition(const EffectState &target, uint32_t msDuration, uint32_t msDelay)
{
    KSystem::KCriticalSectionLock lock(&m_queueLock);
    Transition t;
    // GetState enters m_queueLock again on the same thread, so the lock has to allow nested entry.
    // The start is captured now, not when the delay ends, and changes made in between are
    // overwritten once the transition begins.
    GetState(t.start);
    t.target = target;
    t.msElapsed = 0;
    t.msDelay = msDelay;
    t.msDuration = msDuration;
    m_transitions.Add(t);
}

void K3DCurtainEffectSerializer::ClearTransitions()
{
    KSystem::KCriticalSectionLock lock(&m_queueLock);
    // The effector stays at the values last written; targets are not applied, and flashes keep
    // running.
    m_transitions.Resize(0);
}

bool K3DCurtainEffectSerializer::HasFlashes()
{
    KSystem::KCriticalSectionLock lock(&m_queueLock);
    return m_flashes.GetLength() != 0;
}

bool K3DCurtainEffectSerializer::HasTransitions()
{
    KSystem::KCriticalSectionLock lock(&m_queueLock);
    return m_transitions.GetLength() != 0;
}

void K3DCurtainEffectSerializer::GetState(EffectState &state)
{
    KSystem::KCriticalSectionLock lock(&m_queueLock);
    state.nFlags = stateAll;
    state.fpGauss = m_effector.GetBlur();
    state.fpBrightness = m_effector.GetBrightness();
    state.fpEffectAlpha = m_effector.GetAlpha();
    state.rgbCurtain = m_effector.GetCurtainColor();
    state.nFade = m_effector.GetCurtainAlpha();
}

void K3DCurtainEffectSerializer::SetState(const EffectState &state)
{
    KSystem::KCriticalSectionLock lock(&m_queueLock);
    // Running transitions are not cancelled, so one that covers the same members overwrites them
    // at the next advance.
    ApplyMembers(state, state.nFlags);
}

void K3DCurtainEffectSerializer::Interpolate(const EffectState &a, const EffectState &b, float t, EffectState &out)
{
    out.fpGauss = a.fpGauss + (b.fpGauss - a.fpGauss) * t;
    out.fpBrightness = a.fpBrightness + (b.fpBrightness - a.fpBrightness) * t;
    out.fpEffectAlpha = a.fpEffectAlpha + (b.fpEffectAlpha - a.fpEffectAlpha) * t;
    // The reals use t as it is, so a t outside 0 to 1 extrapolates them, whereas this weight is
    // clamped. For t = 0.25 it is 64.
    const int32_t m = RoundClamped((double)t * 256.0, 256);
    out.rgbCurtain = MixColor(a.rgbCurtain, b.rgbCurtain, m);
    out.nFade = MixFade(a.nFade, b.nFade, m);
    out.nFlags = a.nFlags & b.nFlags;
}

} // namespace KovaraGL
