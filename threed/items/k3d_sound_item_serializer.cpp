// The sound item: its parameters, the player pool and the one-shot
// instances, the main player's start and stop, and the per-frame volumes.
#include "threed/items/k3d_sound_item_serializer.h"

#include "base/nsl_scoped_lock.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_scene_composer.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"

#include <cmath>
#include <cwchar>

// Gives a sound source in a scene its editable parameters, its players and its volume in each
// frame. ReloadSound turns the sound name into an asset, and TakePlayer clones players from that
// asset or reuses idle ones that ReturnPlayer put back. One main player follows the play and
// started states, while separately placed instances are kept newest first in a list; both are
// started through StartPlayer and get their volume from the listening camera. Update starts or
// stops an automatic sound by distance, refreshes volumes and drops finished instances. m_lock
// guards the idle and instance lists, and it must be re-entrant because methods holding it call
// others that take it again.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DSoundItemSerializer, KovaraGL::K3DSceneSoundItem,
                              KovaraGL::K3DSceneComposer::ItemCommonSerializer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSoundItemSerializer::Instance, NSLObject)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// These rows follow the inherited parameters in index order, and the param constants in the
// switches below rely on that order. Adding or moving a row means changing those constants with
// it.
const Desc kSoundParameters[] = {
    {L"sound", K3DSceneComposer::typeString, 0x1005, L"サウンド", nullptr, 0, 0, 0},
    {L"volume", K3DSceneComposer::typeReal, 0x1040, L"音量", nullptr, 0, 0.0, 1.0},
    {L"volume_line", K3DSceneComposer::typeString, 0x100d, L"音量ライン", nullptr, 0, 0, 0},
    {L"loop", K3DSceneComposer::typeBool, 0x1000, L"ループ", nullptr, 0, 0, 0},
    {L"play", K3DSceneComposer::typeBool, 0x1000, L"再生", nullptr, 0, 0, 0},
    {L"seek", K3DSceneComposer::typeReal, 0x1000, L"再生位置", L"再生開始時の時間[秒]", 0, 0, 0},
    {L"max_instance", K3DSceneComposer::typeInteger, 0x1001, L"同時再生可能数", L"動的な同時再生可能最大数", 0, 0, 0},
    {L"fade_volume", K3DSceneComposer::typeBool, 0x1011, L"有効距離指定",
     L"音源から有効距離範囲外（有効距離＋フェード距離）の時に音量を 0.0 にします。", 0, 0, 0},
    {L"auto_play", K3DSceneComposer::typeBool, 0x1001, L"自動再生停止",
     L"音源から有効距離範囲内（有効距離＋フェード距離）で自動的に再生を開始し、範囲外で自動的に停止します。", 0, 0, 0},
    {L"fade_reach", K3DSceneComposer::typeReal, 0x1001, L"有効距離", nullptr, 0, 0, 0},
    {L"fade_latitude", K3DSceneComposer::typeReal, 0x1001, L"有効フェード距離",
     L"音源から有効距離以上離れた場合にフェード距離の区間で音量をフェードします。", 0, 0, 0},
    {L"env_volume", K3DSceneComposer::typeBool, 0x1011, L"距離効果無効", L"距離と方角に応じた音量効果を無効化します", 0,
     0, 0},
    {L"attenuation_power", K3DSceneComposer::typeReal, 0x1041, L"減衰指数",
     L"距離に対する減衰空間の次元。\n3次元空間では通常 2.0。\n0.0 の時は減衰しない。", 0, 0.0, 2.0},
    {L"attenuation_distance", K3DSceneComposer::typeReal, 0x1001, L"減衰基準距離",
     L"マイクからこの距離離れた時に音量が x1.0 倍になる距離。", 0, 0, 0},
    {L"directional", K3DSceneComposer::typeBool, 0x1011, L"指向性音源", nullptr, 0, 0, 0},
    {L"direction", K3DSceneComposer::typeDirection, 0x1001, L"指向性ベクトル", nullptr, 0, 0, 0},
    {L"cone_angle", K3DSceneComposer::typeReal, 0x1041, L"指向性範囲角", L"指向性音源の範囲角 [deg]", 0, 0.0, 180.0},
    {L"angle_gradation", K3DSceneComposer::typeReal, 0x1041, L"指向性ぼかし角",
     L"指向性音源の範囲角外のグラデーション角 [deg]", 0, 0.0, 180.0},
    {L"base_volume", K3DSceneComposer::typeReal, 0x1041, L"指向性外音量", L"指向性音源の範囲外の音量", 0, 0.0, 1.0},
};

const wchar_t *const kGroupNames[] = {L"基本設定", L"サウンド設定"};

struct VolumeLine
{
    const wchar_t *pwszName;
    int32_t nLine;
};
// The number is a bit position in a player's line mask, with -1 for no line of its own. The first
// row also serves as the fallback name in GetParameterString, so it must stay the default.
const VolumeLine kVolumeLines[] = {
    {L"default", -1}, {L"composition", 2}, {L"system", 3},  {L"music", 4},   {L"sound", 5},   {L"voice", 6},
    {L"user0", 7},    {L"user1", 8},       {L"user2", 9},   {L"user3", 10},  {L"user4", 11},  {L"user5", 12},
    {L"user6", 13},   {L"user7", 14},      {L"user8", 15},  {L"user9", 16},  {L"user10", 17}, {L"user11", 18},
    {L"user12", 19},  {L"user13", 20},     {L"user14", 21}, {L"user15", 22},
};
const uint32_t kVolumeLineCount = (uint32_t)(sizeof(kVolumeLines) / sizeof(kVolumeLines[0]));

// The band beyond the reach in which an automatic sound keeps its state.
const double kAutoPlayBand = 1.0;

} // namespace

K3DSoundItemSerializer::Instance::Instance()
    : m_matLocal(1, 1, 1), m_vLocal(0, 0, 0), m_rVolume(1.0), m_nFlags(0), m_pPlayer(nullptr), m_bHasPlayer(false)
{}

// m_bHasPlayer marks ownership. DeleteInstance clears it after handing the player back, so a
// pooled player is not destroyed here; an instance deleted directly takes its player with it.
K3DSoundItemSerializer::Instance::~Instance()
{
    if (m_bHasPlayer)
        delete m_pPlayer;
}

// Chains this item's rows behind the inherited table, so indices below paramSound belong to the
// base class.
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DSoundItemSerializer::s_soundTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kSoundParameters) / sizeof(kSoundParameters[0])),
    kSoundParameters};

K3DSoundItemSerializer::K3DSoundItemSerializer()
    : ItemCommonSerializer(L"sound_item", &s_soundTable), m_pAsset(nullptr), m_nVolumeLine(-1), m_bStarted(false),
      m_bPlay(false), m_bPlaying(false), m_bLoop(false), m_bAutoPlay(false), m_rSeek(0.0), m_nMaxInstance(4),
      m_rConeAngle(90.0), m_rAngleGradation(90.0)
{
    BindItem(static_cast<K3DSceneItem *>(this));
    // The two angles are kept here in degrees as the parameters show them, and are passed on
    // together with the current direction and outside volume. The same call is repeated whenever
    // an angle changes.
    SetDirectivity(m_vDirection, m_outsideVolume, m_rConeAngle, m_rAngleGradation);
}

K3DSoundItemSerializer::~K3DSoundItemSerializer()
{
    m_controllers.RemoveAll();
    m_sequencers.RemoveAll();
    m_keptElements.RemoveAll();
    ReleasePlayer();
    {
        NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
        // Instances are deleted directly, not through DeleteInstance, so their players die with
        // them and do not go back to the idle list that is being emptied.
        for (uint32_t i = 0; i < m_instances.GetLength(); ++i)
            delete m_instances[i];
        m_instances.RemoveAll();
        for (uint32_t i = 0; i < m_idlePlayers.GetLength(); ++i)
            delete m_idlePlayers[i];
        m_idlePlayers.RemoveAll();
    }
    BindItem(nullptr);
}

NSLObject *K3DSoundItemSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DSoundItemSerializer);
}

// Parameters -----------------------------------------------------------------------------------------

double K3DSoundItemSerializer::GetParameterReal(int nIndex)
{
    // Most values live in the inherited sound item and are read straight from it; the seek time
    // and the two angles are this class's own. An index not listed gives 0.0.
    switch (nIndex)
    {
    case paramTransparency:
        return ItemCommonSerializer::GetParameterReal(nIndex);
    case paramVolume:
        return m_volume;
    case paramSeek:
        return m_rSeek;
    case paramFadeReach:
        return m_fadeStart;
    case paramFadeLatitude:
        return m_fadeLength;
    case paramAttenuationPower:
        return m_exponent;
    case paramAttenuationDistance:
        return m_referenceDistance;
    case paramConeAngle:
        return m_rConeAngle;
    case paramAngleGradation:
        return m_rAngleGradation;
    case paramBaseVolume:
        return m_outsideVolume;
    default:
        return 0.0;
    }
}

void K3DSoundItemSerializer::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramTransparency:
        ItemCommonSerializer::SetParameterReal(nIndex, r);
        break;
    case paramVolume:
        m_volume = r;
        break;
    case paramSeek:
        m_rSeek = r;
        break;
    case paramFadeReach:
        m_fadeStart = r;
        break;
    case paramFadeLatitude:
        m_fadeLength = r;
        break;
    case paramAttenuationPower:
        m_exponent = r;
        break;
    case paramAttenuationDistance:
        m_referenceDistance = r;
        break;
    case paramConeAngle:
        m_rConeAngle = r;
        // Storing the angle alone would not reach the inherited volume calculation, so the whole
        // directivity is set again.
        SetDirectivity(m_vDirection, m_outsideVolume, m_rConeAngle, m_rAngleGradation);
        break;
    case paramAngleGradation:
        m_rAngleGradation = r;
        SetDirectivity(m_vDirection, m_outsideVolume, m_rConeAngle, m_rAngleGradation);
        break;
    case paramBaseVolume:
        m_outsideVolume = r;
        break;
    default:
        break;
    }
}

int32_t K3DSoundItemSerializer::GetParameterInteger(int nIndex)
{
    if (nIndex == paramMaxInstance)
        return m_nMaxInstance;
    if (nIndex == paramRenderPriority)
        return ItemCommonSerializer::GetParameterInteger(nIndex);
    return 0;
}

// Zero is accepted and switches the limit off, because NewInstance trims only for a maximum other
// than 0. A lowered maximum takes effect when the next instance is made, not at once.
void K3DSoundItemSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == paramMaxInstance)
    {
        // A negative count would cut the list before its start.
        if (n >= 0)
            m_nMaxInstance = n;
    }
    else if (nIndex == paramRenderPriority)
        ItemCommonSerializer::SetParameterInteger(nIndex, n);
}

bool K3DSoundItemSerializer::GetParameterBool(int nIndex)
{
    switch (nIndex)
    {
    case paramLoop:
        return m_bLoop;
    case paramPlay:
        return m_bPlay;
    case paramFadeVolume:
        return (m_nSoundFlags & soundDistanceFade) != 0;
    case paramAutoPlay:
        return m_bAutoPlay;
    // The sense is inverted: true means that the distance and direction effects are off.
    // IsParameterEnabled therefore enables the effect parameters while this flag is clear.
    case paramEnvVolume:
        return (m_nSoundFlags & soundNoSpatialisation) != 0;
    case paramDirectional:
        return (m_nSoundFlags & soundDirectional) != 0;
    default:
        return ItemCommonSerializer::GetParameterBool(nIndex);
    }
}

void K3DSoundItemSerializer::SetParameterBool(int nIndex, bool f)
{
    // Sets or clears one bit and leaves the others alone, since several parameters share
    // m_nSoundFlags.
    auto setFlag = [this, f](uint32_t nBit) { m_nSoundFlags = f ? m_nSoundFlags | nBit : m_nSoundFlags & ~nBit; };
    switch (nIndex)
    {
    case paramLoop:
        m_bLoop = f;
        break;
    case paramPlay:
        m_bPlay = f;
        break;
    case paramFadeVolume:
        setFlag(soundDistanceFade);
        break;
    case paramAutoPlay:
        m_bAutoPlay = f;
        break;
    case paramEnvVolume:
        setFlag(soundNoSpatialisation);
        break;
    case paramDirectional:
        setFlag(soundDirectional);
        break;
    default:
        ItemCommonSerializer::SetParameterBool(nIndex, f);
        break;
    }
}

void K3DSoundItemSerializer::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex == paramDirection)
        v = m_vDirection;
    else
        ItemCommonSerializer::GetParameterVector(v, nIndex);
}

void K3DSoundItemSerializer::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramDirection)
        m_vDirection = v;
    else
        ItemCommonSerializer::SetParameterVector(nIndex, v);
}

const wchar_t *K3DSoundItemSerializer::GetParameterString(int nIndex)
{
    if (nIndex == paramSound)
        return ComposerText(m_strSound);
    if (nIndex == paramVolumeLine)
    {
        for (const VolumeLine &line : kVolumeLines)
            if (line.nLine == m_nVolumeLine)
                return line.pwszName;
        return kVolumeLines[0].pwszName;
    }
    // Inherited indices go to the base class; this item's own parameters that are not texts give
    // null.
    return nIndex < paramSound ? ItemCommonSerializer::GetParameterString(nIndex) : nullptr;
}

void K3DSoundItemSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    const wchar_t *pwsz = pwszText != nullptr ? pwszText : L"";
    if (nIndex == paramSound)
    {
        // Setting the same name again must not disturb sounds that are playing. On a real change
        // the name is stored first, because ReloadSound reads it from m_strSound.
        if (std::wcscmp(ComposerText(m_strSound), pwsz) != 0)
        {
            m_strSound = pwsz;
            ReloadSound();
        }
    }
    else if (nIndex == paramVolumeLine)
    {
        // An unknown name leaves the line as it was. A new line reaches a player when it is next
        // started, since ApplyVolumeLine runs only from StartMain and StartInstance.
        for (const VolumeLine &line : kVolumeLines)
            if (std::wcscmp(line.pwszName, pwsz) == 0)
                m_nVolumeLine = line.nLine;
    }
    else if (nIndex < paramSound)
        ItemCommonSerializer::SetParameterString(nIndex, pwszText);
}

bool K3DSoundItemSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramSound)
    {
        // Without a composer nothing is added, but the answer is still true, as the parameter is
        // one that offers choices.
        if (K3DSceneComposer *pComposer = GetComposer())
            pComposer->GetAssets().EnumerateAssetsOfClass(options, &KGLAudioPlayer::m_RuntimeClass);
        return true;
    }
    if (nIndex == paramVolumeLine)
    {
        for (const VolumeLine &line : kVolumeLines)
        {
            KSystem::KString *pText = new KSystem::KString;
            *pText = line.pwszName;
            options.Add(pText);
        }
        return true;
    }
    return nIndex < paramSound ? ItemCommonSerializer::GetParameterOptions(nIndex, options) : false;
}

bool K3DSoundItemSerializer::IsParameterEnabled(int nIndex)
{
    // These inherited parameters are disabled whatever the sound flags say.
    if ((nIndex >= paramZoom && nIndex <= 11) || nIndex == 15 || nIndex == paramHideFar)
        return false;
    // Being disabled does not clear a value: auto_play may still be true while the distance fade
    // is off, which is why the play code tests both. With fade_volume, env_volume and directional
    // all set, the fade parameters are enabled but the cone angles are not.
    const bool bFade = (m_nSoundFlags & soundDistanceFade) != 0;
    const bool bEffects = (m_nSoundFlags & soundNoSpatialisation) == 0;
    const bool bDirectional = (m_nSoundFlags & soundDirectional) != 0;
    switch (nIndex)
    {
    case paramAutoPlay:
    case paramFadeReach:
    case paramFadeLatitude:
        return bFade;
    case paramAttenuationPower:
    case paramAttenuationDistance:
    case paramDirectional:
        return bEffects;
    case paramDirection:
    case paramConeAngle:
    case paramAngleGradation:
    case paramBaseVolume:
        return bEffects && bDirectional;
    default:
        return true;
    }
}

const wchar_t *K3DSoundItemSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 2 ? kGroupNames[nGroup] : nullptr;
}

int K3DSoundItemSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    const int nResult = ItemCommonSerializer::AttachControllers(pComposition, nMask);
    // A name set before the item had a composer found no asset, so the lookup is repeated when the
    // lowest mask bit is set.
    if ((nMask & 1) != 0)
        ReloadSound();
    return nResult;
}

// The pool and the instances --------------------------------------------------------------------------

void K3DSoundItemSerializer::ReloadSound()
{
    if (m_strSound.GetLength() == 0)
    {
        ReleasePlayer();
        NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
        m_pAsset = nullptr;
        return;
    }
    K3DSceneComposer *pComposer = GetComposer();
    KGLAudioPlayer *pAsset = pComposer != nullptr ? pComposer->GetAssets().GetAudio(ComposerText(m_strSound)) : nullptr;
    // With the same asset the pool and the running sounds stay valid, so they are left alone.
    if (pAsset == m_pAsset)
        return;
    {
        // The new asset is set and the old players are dropped under one lock, so TakePlayer
        // cannot hand out a player of the old sound in between.
        NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
        m_pAsset = pAsset;
        for (uint32_t i = 0; i < m_idlePlayers.GetLength(); ++i)
            delete m_idlePlayers[i];
        m_idlePlayers.RemoveAll();
        // The instances are deleted directly. DeleteInstance would return their players, clones of
        // the old asset, to the idle list just emptied, and the next start would play the old
        // sound.
        for (uint32_t i = 0; i < m_instances.GetLength(); ++i)
            delete m_instances[i];
        m_instances.RemoveAll();
    }
    ReleasePlayer();
    // Clearing this makes UpdatePlayState see a difference again, so while play is on and the item
    // is started, the new sound begins at the next update.
    m_bPlaying = false;
}

KGLAudioPlayerInterface *K3DSoundItemSerializer::TakePlayer()
{
    // Idle players are used before a new one is cloned. The player leaves the list, so the caller
    // owns it and must return or delete it. Null means that none was idle and no clone could be
    // had.
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    if (m_idlePlayers.GetLength() != 0)
        return m_idlePlayers.RemoveLast();
    return m_pAsset != nullptr ? m_pAsset->ClonePlayer() : nullptr;
}

void K3DSoundItemSerializer::ReturnPlayer(KGLAudioPlayerInterface *pPlayer)
{
    if (pPlayer == nullptr)
        return;
    // The player is stopped before it enters the list, so whoever takes it next gets a silent one.
    pPlayer->Stop();
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    // A negative result means the list could not take the player; it is then deleted, since nobody
    // else owns it.
    if (m_idlePlayers.Add(pPlayer) < 0)
        delete pPlayer;
}

// Passes the player back to the pool and then frees the instance. The caller must already have
// removed the pointer from m_instances or be about to drop its slot, as Update does. Pointer and
// flag are cleared so that the destructor leaves the pooled player alone.
void K3DSoundItemSerializer::DeleteInstance(Instance *pInstance)
{
    if (pInstance->m_bHasPlayer)
    {
        ReturnPlayer(pInstance->m_pPlayer);
        pInstance->m_pPlayer = nullptr;
        pInstance->m_bHasPlayer = false;
    }
    delete pInstance;
}

K3DSoundItemSerializer::Instance *K3DSoundItemSerializer::NewInstance(uint32_t nFlags, const K3DVector *pvPosition,
                                                                      double rVolume)
{
    Instance *pInstance = new Instance;
    pInstance->m_nFlags = nFlags;
    pInstance->m_rVolume = rVolume;
    // The player is taken before the list is trimmed, so at the limit a further one may be cloned.
    // With a maximum of 4 and 4 instances, the fifth brings its own player, and the oldest one's
    // then goes to the idle list.
    pInstance->m_pPlayer = TakePlayer();
    pInstance->m_bHasPlayer = pInstance->m_pPlayer != nullptr;
    if (pvPosition != nullptr)
        pInstance->m_vLocal = *pvPosition;
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    // New instances go to the front, which keeps the oldest at the end where the trimming below
    // takes them. The new one is not trimmed itself, because the loop stops at a length of at
    // least 1.
    if (m_instances.InsertAt(0, pInstance) < 0)
    {
        DeleteInstance(pInstance);
        return nullptr;
    }
    const uint32_t nMax = (uint32_t)m_nMaxInstance;
    if (nMax != 0)
        while (m_instances.GetLength() > nMax)
            DeleteInstance(m_instances.RemoveLast());
    return pInstance;
}

K3DSoundItemSerializer::Instance *K3DSoundItemSerializer::PlayInstance(const K3DVector *pvPosition, double rVolume)
{
    // The lock spans creation and start, so another thread cannot trim the new instance between
    // the two. If no player was available, the instance is still returned, and the next Update
    // removes it as stopped. Callers keeping the pointer should ask HasInstance before relying on
    // it.
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    Instance *pInstance = NewInstance(Instance::flagRemoveWhenStopped, pvPosition, rVolume);
    if (pInstance != nullptr)
        StartInstance(pInstance);
    return pInstance;
}

void K3DSoundItemSerializer::InstanceWorld(Instance *pInstance, K3DMatrix &m, K3DVector &p)
{
    K3DMatrix g;
    K3DVector q;
    ItemSerializer *pItem = pInstance->m_refItem.Get();
    // The parent is the followed item when the flag is set and that item still exists, otherwise
    // this sound item. The fallback is short-lived for a vanished item, as Update removes such
    // instances.
    if ((pInstance->m_nFlags & Instance::flagFollowItem) != 0 && pItem != nullptr)
        pItem->GetGlobalTransform(g, q);
    else
        K3DSceneItem::GetGlobalTransform(g, q);
    m = g * pInstance->m_matLocal;
    // The local position is turned by the parent's matrix and then moved by its origin. With an
    // unrotated, unscaled parent at (10, 0, 0), a local (1, 2, 3) becomes (11, 2, 3).
    g.TransformVector(p, pInstance->m_vLocal);
    p = K3DVector(p.x + q.x, p.y + q.y, p.z + q.z);
}

int64_t K3DSoundItemSerializer::SeekSample(double rSeconds, uint32_t nFrequency)
{
    // Seconds times frequency, cut down to a whole sample: 2.5 s at 44100 Hz gives 110250.
    const double rSample = (double)nFrequency * rSeconds;
    // A negative or non-finite time would become a count far past the end.
    if (!(rSample >= 0.0) || !std::isfinite(rSample))
        return 0;
    // INT64_MAX is about 9.22e18, so the bound just below it keeps the conversion from double
    // defined.
    return rSample >= 9.2e18 ? INT64_MAX : (int64_t)rSample;
}

void K3DSoundItemSerializer::ApplyVolumeLine(KGLAudioPlayerInterface *pPlayer)
{
    // The default line is -1, and a shift by a negative count would be undefined.
    if (m_nVolumeLine < 0)
        return;
    // Line masks exist on KGLAudioPlayer; a player of another class is left as it is.
    if (KGLAudioPlayer *pFront = KSystem::TypedCast<KGLAudioPlayer>(pPlayer))
    {
        pFront->SetVolumeLineMask((1u << m_nVolumeLine) | KGLAudioPlayer::kDefaultLineMask);
        pFront->ComputeOutputVolume();
    }
}

void K3DSoundItemSerializer::StartPlayer(KGLAudioPlayerInterface *pPlayer)
{
    // A player from the idle list still has the loop setting and position of its last use, so both
    // are set before Play. Each start therefore begins at the seek time, not where the player last
    // stopped.
    pPlayer->SetLoop(m_bLoop, -1, -1);
    pPlayer->SeekPosition(SeekSample(m_rSeek, pPlayer->GetSampleFrequency()));
    pPlayer->Play(0);
}

void K3DSoundItemSerializer::StartInstance(Instance *pInstance)
{
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    // The pointer is looked up in the list before it is read, so an instance that has already been
    // removed is ignored and not dereferenced.
    if (pInstance == nullptr || m_instances.Find(pInstance) < 0)
        return;
    K3DMatrix m;
    K3DVector p;
    InstanceWorld(pInstance, m, p);
    // An instance made while no player could be had gets another chance here. If there is still
    // none, it stays in the list without sound.
    if (!pInstance->m_bHasPlayer)
    {
        pInstance->m_pPlayer = TakePlayer();
        pInstance->m_bHasPlayer = pInstance->m_pPlayer != nullptr;
        if (!pInstance->m_bHasPlayer)
            return;
    }
    ApplyVolumeLine(pInstance->m_pPlayer);
    // The volume is set before Play, so the first samples are not heard at the level of the
    // player's last use.
    SetupVolume(m, p, pInstance->m_pPlayer, pInstance->m_rVolume);
    StartPlayer(pInstance->m_pPlayer);
}

void K3DSoundItemSerializer::RemoveInstance(Instance *pInstance)
{
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    const int i = pInstance != nullptr ? m_instances.Find(pInstance) : -1;
    if (i < 0)
        return;
    // The pointer leaves the list before the instance is freed, so the list does not hold a
    // dangling entry.
    m_instances.RemoveAt((uint32_t)i);
    DeleteInstance(pInstance);
}

bool K3DSoundItemSerializer::HasInstance(Instance *pInstance)
{
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    // Compares addresses without reading the instance, so it may be asked about one that has
    // already ended.
    return pInstance != nullptr && m_instances.Find(pInstance) >= 0;
}

bool K3DSoundItemSerializer::GetInstancePlayTime(Instance *pInstance, double &rSeconds)
{
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    // For an unknown instance or one without a player, rSeconds is left unchanged. For a stopped
    // player the time is written even though the result is false.
    if (pInstance == nullptr || m_instances.Find(pInstance) < 0 || !pInstance->m_bHasPlayer)
        return false;
    const uint32_t nFrequency = pInstance->m_pPlayer->GetSampleFrequency();
    // Position over frequency, so sample 88200 at 44100 Hz is 2.0 s; a frequency of 0 gives 0.0
    // and avoids the division.
    rSeconds = nFrequency != 0 ? (double)pInstance->m_pPlayer->GetPosition() / nFrequency : 0.0;
    return pInstance->m_pPlayer->IsPlaying();
}

uint32_t K3DSoundItemSerializer::GetInstanceCount()
{
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    return m_instances.GetLength();
}

uint32_t K3DSoundItemSerializer::GetIdlePlayerCount()
{
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    return m_idlePlayers.GetLength();
}

K3DSoundItemSerializer::Instance *K3DSoundItemSerializer::GetInstanceAt(uint32_t i)
{
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    // Index 0 is the newest instance. The pointer holds until that instance is removed, which a
    // later Update or new instance may do.
    return i < m_instances.GetLength() ? m_instances[i] : nullptr;
}

// The main player --------------------------------------------------------------------------------------

K3DSceneCamera *K3DSoundItemSerializer::GetListeningCamera()
{
    K3DScene *pScene = ItemCommonSerializer::GetScene();
    // Null without a scene, or when the scene's camera is not a K3DSceneCamera. Callers then go
    // without spatial effects.
    return pScene != nullptr ? KSystem::TypedCast<K3DSceneCamera>(pScene->GetCamera()) : nullptr;
}

void K3DSoundItemSerializer::SetupVolume(const K3DMatrix &matWorld, const K3DVector &vWorld,
                                         KGLAudioPlayerInterface *pPlayer, double rFactor)
{
    if (pPlayer == nullptr)
        return;
    K3DSceneCamera *pCamera = GetListeningCamera();
    // Without a camera there is no listener, so both channels get the same level: a factor of 0.5
    // and a volume of 0.8 give 0.4. The main player passes a factor of 1.0 and an instance its own
    // volume.
    if (pCamera == nullptr)
    {
        const float level = (float)(rFactor * m_volume);
        pPlayer->SetVolume(level, level);
        return;
    }
    K3DMatrix R;
    K3DVector e;
    K3DSceneCamera::GetViewMatrix(R, e, pCamera);
    Spatialise(R, e, matWorld, vWorld, pCamera, pPlayer, rFactor);
}

void K3DSoundItemSerializer::StartMain()
{
    // The main player is kept after a stop and used again, so it is taken from the pool only when
    // there is none. Starting it again goes back to the seek time.
    if (GetPlayer() == nullptr)
    {
        KGLAudioPlayerInterface *pPlayer = TakePlayer();
        if (pPlayer == nullptr)
        {
            ReleasePlayer();
            return;
        }
        SetPlayer(pPlayer);
    }
    KGLAudioPlayerInterface *pPlayer = GetPlayer();
    K3DMatrix m;
    K3DVector p;
    K3DSceneItem::GetGlobalTransform(m, p);
    ApplyVolumeLine(pPlayer);
    SetupVolume(m, p, pPlayer, 1.0);
    StartPlayer(pPlayer);
}

void K3DSoundItemSerializer::StopMain()
{
    // m_bPlay is left alone, so a later SetStarted(true) finds it differing from m_bPlaying and
    // starts the sound again.
    if (m_bPlaying)
        if (KGLAudioPlayerInterface *pPlayer = GetPlayer())
            pPlayer->Stop();
    m_bPlaying = false;
}

void K3DSoundItemSerializer::UpdatePlayState()
{
    // m_bPlay is the wanted state and m_bPlaying the one last acted on. Acting only on a
    // difference lets a sound without loop end by itself; it is not started again in the next
    // frame.
    if (m_bPlay == m_bPlaying)
        return;
    if (m_bPlay)
    {
        // An automatic sound waits for the distance check of the update.
        if (!((m_nSoundFlags & soundDistanceFade) != 0 && m_bAutoPlay))
            StartMain();
        // Set even when StartMain found no player, so a sound without an asset is not tried again
        // in each frame. ReloadSound clears it when another asset arrives.
        m_bPlaying = true;
    }
    else
    {
        if (KGLAudioPlayerInterface *pPlayer = GetPlayer())
            pPlayer->Stop();
        m_bPlaying = false;
    }
}

void K3DSoundItemSerializer::SetStarted(bool bStarted)
{
    if (bStarted)
    {
        // Calling this repeatedly does no harm, since UpdatePlayState returns at once when the
        // wanted and the current state agree.
        UpdatePlayState();
        m_bStarted = true;
    }
    else
    {
        StopMain();
        m_bStarted = false;
    }
}

void K3DSoundItemSerializer::SendCommand(const wchar_t *pwszCommand, uint32_t a, uint32_t b, uint32_t c)
{
    // The base class sees every command first; here just the two start and stop words have a
    // further effect.
    ItemCommonSerializer::SendCommand(pwszCommand, a, b, c);
    if (pwszCommand == nullptr)
        return;
    if (std::wcscmp(pwszCommand, L"StartItem") == 0)
        SetStarted(true);
    else if (std::wcscmp(pwszCommand, L"StopItem") == 0)
        SetStarted(false);
}

void K3DSoundItemSerializer::LateUpdateControllers(double frame, int nMode)
{
    ItemCommonSerializer::LateUpdateControllers(frame, nMode);
    // Mode 3 stops the sound and mode 0 starts it; any other mode leaves the play state as it is.
    if (nMode == 3)
    {
        StopMain();
        m_bStarted = false;
    }
    else if (nMode == 0)
        SetStarted(true);
}

void K3DSoundItemSerializer::UpdateControllers(K3DScene *pScene, int32_t nUpdate)
{
    // Passes the update amount on as the elapsed time, so both entry points run the same per-frame
    // work.
    Update(pScene, (uint32_t)nUpdate);
}

// Per frame -----------------------------------------------------------------------------------------------

void K3DSoundItemSerializer::Update(K3DScene *pScene, uint32_t msElapsed)
{
    // The scene sound item's own refresh follows the viewing camera; this
    // item hears through the listening camera below.
    K3DSceneItem::Update(pScene, msElapsed);
    K3DSceneCamera *pCamera = GetListeningCamera();
    K3DMatrix R, Ri;
    K3DVector e, P;
    if (pCamera != nullptr)
        K3DSceneCamera::GetViewMatrix(R, e, pCamera);
    K3DSceneItem::GetGlobalTransform(Ri, P);
    // Starting and stopping wait until the item is started, but the volume refresh and the
    // instance clean-up below run in either case.
    if (m_bStarted)
    {
        if ((m_nSoundFlags & soundDistanceFade) != 0 && m_bAutoPlay)
        {
            // Without a camera there is no distance to judge, so an automatic sound is neither
            // started nor stopped.
            if (pCamera != nullptr)
            {
                K3DVector d;
                R.TransformVector(d, P);
                d = K3DVector(d.x - e.x, d.y - e.y, d.z - e.z);
                const double dist = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
                KGLAudioPlayerInterface *pPlayer = GetPlayer();
                // Start and stop use different distances, so a listener moving near the edge does
                // not make the sound flicker. With a reach of 10 and a fade length of 5, it starts
                // below 15 and stops above 16; between them it keeps its state.
                const double rReach = m_fadeStart + m_fadeLength;
                // The player itself is asked here, unlike in UpdatePlayState, so a sound without
                // loop that ends while the listener is in range starts again.
                if (dist < rReach && (pPlayer == nullptr || !pPlayer->IsPlaying()))
                    StartMain();
                else if (dist > rReach + kAutoPlayBand && pPlayer != nullptr && pPlayer->IsPlaying())
                    pPlayer->Stop();
            }
        }
        else
            UpdatePlayState();
    }
    // The player is fetched again because StartMain above may just have created it.
    KGLAudioPlayerInterface *pMain = GetPlayer();
    // A sound that is not playing needs no refresh, as StartMain sets its volume before the next
    // start.
    if (pCamera != nullptr && pMain != nullptr && pMain->IsPlaying())
        Spatialise(R, e, Ri, P, pCamera, pMain, 1.0);
    UpdateBoundItem(pScene, (int32_t)msElapsed);

    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    // Instances that stay are moved forward over the removed ones. Of A, B and C with B finished,
    // C moves to slot 1, nKept ends at 2 and the last slot is cut. The order stays newest first,
    // which the trimming in NewInstance relies on.
    uint32_t nKept = 0;
    for (uint32_t i = 0; i < m_instances.GetLength(); ++i)
    {
        Instance *pInstance = m_instances[i];
        // An instance without this flag stays after its sound ends and can be started again, until
        // it is removed or trimmed.
        const bool bStopped = (pInstance->m_nFlags & Instance::flagRemoveWhenStopped) != 0 &&
                              (!pInstance->m_bHasPlayer || !pInstance->m_pPlayer->IsPlaying());
        // When the followed item is gone the instance goes too, even in the middle of its sound.
        const bool bGone =
            (pInstance->m_nFlags & Instance::flagFollowItem) != 0 && pInstance->m_refItem.Get() == nullptr;
        if (bStopped || bGone)
        {
            // The slot still holds the freed pointer after this call. It is overwritten by a later
            // instance or cut off after the loop, so it must not be read again.
            DeleteInstance(pInstance);
            continue;
        }
        // The refresh is skipped in one case: spatial effects off and distance fade off, where the
        // position has no influence on the volume. If the fade is on, moving still matters even
        // without spatial effects.
        if (pInstance->m_bHasPlayer &&
            (m_nSoundFlags & (soundNoSpatialisation | soundDistanceFade)) != soundNoSpatialisation)
        {
            K3DMatrix m;
            K3DVector p;
            InstanceWorld(pInstance, m, p);
            SetupVolume(m, p, pInstance->m_pPlayer, pInstance->m_rVolume);
        }
        m_instances[nKept++] = pInstance;
    }
    // Cuts the leftover slots in one go; when nothing was removed, the count is 0.
    m_instances.RemoveBetween(nKept, m_instances.GetLength() - nKept);
}

} // namespace KovaraGL
