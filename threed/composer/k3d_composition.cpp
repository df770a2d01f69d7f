// The composition: its frame clock, playback state, named items with their
// removals, item paths, transforms and colour, and the scene settings.
#include "threed/composer/k3d_composition.h"

#include "common/kovara/ksys_trace.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"
#include "threed/scene/k3d_scene_model_item.h"

#include <cmath>
#include <cwchar>
#include <string>

// Runs a composition's frame clock, keeps its children by name, and answers where it stands in the
// scene and in what colour. Update first carries out queued removals, then turns elapsed
// milliseconds into frames; a new frame goes through SeekAndTakeJumps to
// ApplySequencersToChildren, which drives the sequencers and stores the position. Jumps and
// removals can be posted from elsewhere and wait under m_lock until the clock takes them. A child
// sits in two places, the named list or its parent's anonymous children on one side and a scene
// space's list on the other, and adding or removing has to keep the two in step. Path lookups and
// name walks go through nested compositions.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::CompositionHolder, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::HostInterface, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::Composition, KovaraGL::K3DSceneComposer::SpaceSerializer)

namespace KovaraGL {

typedef K3DSceneComposer::ItemSerializer ItemSerializer;

namespace {

// Nested compositions a walk or a path goes down at most: a holder that
// shows an enclosing composition would otherwise loop.
const int kMaxNesting = 64;

// DynamicCast hands back a void pointer, so the static_cast must name the same class whose runtime
// record was passed. Null comes back for a null object as well as for one of another class.
K3DSceneSpace *AsSpace(ItemSerializer *pObject)
{
    return pObject != nullptr ? static_cast<K3DSceneSpace *>(pObject->DynamicCast(&K3DSceneSpace::m_RuntimeClass))
                              : nullptr;
}

K3DSceneItem *AsItem(ItemSerializer *pObject)
{
    return pObject != nullptr ? static_cast<K3DSceneItem *>(pObject->DynamicCast(&K3DSceneItem::m_RuntimeClass))
                              : nullptr;
}

K3DSceneSpace *SceneSpaceOf(K3DSceneComposer::SpaceSerializer *pParent)
{
    return pParent != nullptr ? pParent->GetBoundSpace() : nullptr;
}

// Takes the object out of the scene space that lists it.
void DetachFromScene(ItemSerializer *pObject)
{
    // Spaces and items are listed separately by their owner, so the kind decides which remove call
    // is made. An object that no space owns is left as it is.
    if (K3DSceneSpace *pSpace = AsSpace(pObject))
    {
        if (K3DSceneSpace *pOwner = pSpace->GetOwnerSpace())
            pOwner->RemoveSpace(pSpace);
    }
    else if (K3DSceneItem *pItem = AsItem(pObject))
    {
        if (K3DSceneSpace *pOwner = pItem->GetOwnerSpace())
            pOwner->RemoveItem(pItem);
    }
}

// The camera a serializer is, or the camera item it is bound to; else null.
K3DSceneItem *CameraOf(ItemSerializer *pSerializer)
{
    if (pSerializer == nullptr)
        return nullptr;
    // The void pointer is cast to the camera class first and only then converted to its item base.
    // A cast straight to K3DSceneItem would skip any address adjustment between the two.
    if (void *pCamera = pSerializer->DynamicCast(&K3DSceneCamera::m_RuntimeClass))
        return static_cast<K3DSceneCamera *>(pCamera);
    auto *pCommon = static_cast<K3DSceneComposer::ItemCommonSerializer *>(
        pSerializer->DynamicCast(&K3DSceneComposer::ItemCommonSerializer::m_RuntimeClass));
    K3DSceneItem *pItem = pCommon != nullptr ? pCommon->GetBoundItem() : nullptr;
    return pItem != nullptr && pItem->DynamicCast(&K3DSceneCamera::m_RuntimeClass) != nullptr ? pItem : nullptr;
}

std::wstring JoinPath(const wchar_t *pwszPrefix, const wchar_t *pwszId)
{
    std::wstring str = pwszPrefix != nullptr ? pwszPrefix : L"";
    // The prefix "intro" and the id "logo" give "intro\logo". A prefix that already ends in a
    // backslash gets no second one, and an empty prefix leaves the bare id.
    if (!str.empty() && str.back() != L'\\')
        str += L'\\';
    return str + (pwszId != nullptr ? pwszId : L"");
}

} // namespace

K3DSceneComposer::CompositionHolder::~CompositionHolder() {}

K3DSceneComposer::HostInterface::~HostInterface() {}

// Construction ------------------------------------------------------------------------

K3DSceneComposer::Composition::Composition(K3DSceneComposer *pComposer, CompositionInfo *pInfo, Composition *pParent,
                                           int nNested)
    : SpaceSerializer(L"composition", &s_spaceTable)
{
    // Both constructors leave the whole member setup to Construct, so they differ just in the type
    // word and the descriptor table given to the base.
    Construct(pComposer, pInfo, pParent, nNested);
}

K3DSceneComposer::Composition::Composition(const wchar_t *pwszTypeWord, const DescriptorTable *pDescriptors,
                                           K3DSceneComposer *pComposer, CompositionInfo *pInfo, Composition *pParent,
                                           int nNested)
    : SpaceSerializer(pwszTypeWord, pDescriptors)
{
    Construct(pComposer, pInfo, pParent, nNested);
}

void K3DSceneComposer::Composition::Construct(K3DSceneComposer *pComposer, CompositionInfo *pInfo, Composition *pParent,
                                              int nNested)
{
    m_pComposer = pComposer;
    m_pParent = pParent;
    m_info = pInfo;
    m_pSceneOverride = nullptr;
    m_pEditorHost = nullptr;
    m_nNested = nNested;
    m_position = 0.0;
    m_jumpTarget = 0.0;
    m_step = 1.0;
    m_bFinished = 0;
    m_bPlaying = 0;
    m_bPaused = 0;
    m_bSelfClocked = 1;
    m_bFractionalStep = 0;
    m_bTimelineDisabled = 0;
    m_bJumpPending = 0;
    m_bFixedStep = 1;
    m_bJumpCapReported = 0;
    m_bNamesFullReported = 0;
    m_msRemainder = 0;
    // This frame length stays in force when there is no info to work it out from.
    m_msFrame = 16;
    if (pInfo != nullptr)
    {
        const uint32_t nRate = pInfo->GetFramesPerSec();
        // A document's scale and rate may ask for more than the clock can
        // count: the length stops at the largest step it takes.
        const double ms = nRate == 0 ? 0.0 : std::floor((double)pInfo->GetFrameScale() / (double)nRate * 1000.0);
        // Scale 1 at rate 30 gives 33.33, floored to 33 ms. A rate of zero, or a frame shorter
        // than one millisecond, gives 0, and Update then takes its variable-step path. The cap
        // comes before the cast because converting a double that is too large for the integer type
        // is undefined.
        m_msFrame = ms >= (double)INT32_MAX ? (uint32_t)INT32_MAX : (uint32_t)ms;
    }
}

K3DSceneComposer::Composition::~Composition()
{
    // Every named item leaves its scene space before any is deleted, so
    // that no space lists a deleted item.
    for (uint32_t i = 0; i < m_namedItems.GetLength(); ++i)
        DetachFromScene(m_namedItems.GetAt(i)->m_value);
    m_namedItems.RemoveAll();
    m_script.Assign(nullptr);
    m_host.ReleaseReference();
    m_info.ReleaseReference();
}

void K3DSceneComposer::Composition::SetScriptObject(Velnor::VNObject *pObject, Velnor::VNContext *pContext)
{
    // The same object with another context passes this test. That is why AddRef comes before
    // Assign: giving back the old reference first could destroy the very object that is being set.
    if (pObject == m_script.GetValue() && pContext == m_script.m_pContext)
        return;
    if (pObject != nullptr)
        pObject->AddRef();
    // The old object goes back through the context it came with.
    m_script.Assign(pObject);
    m_script.m_pContext = pContext;
}

// Playback state ------------------------------------------------------------------------

void K3DSceneComposer::Composition::StartItem()
{
    // The flags change before the command goes out, so whatever handles it already finds the
    // composition playing. The position is left alone: starting does not rewind.
    m_bFinished = 0;
    m_bPlaying = 1;
    m_bPaused = 0;
    SendCommand(L"StartItem", 0, 0, 0);
}

void K3DSceneComposer::Composition::StopItem()
{
    // m_bFinished is not touched, so a stopped composition can still be told from one that
    // FinishItem ended.
    m_bPlaying = 0;
    m_bPaused = 0;
    SendCommand(L"StopItem", 0, 0, 0);
}

void K3DSceneComposer::Composition::FinishItem()
{
    // m_bPlaying keeps its value here, and the clock in Update looks at the playing and paused
    // flags, not at m_bFinished.
    m_bFinished = 1;
    m_bPaused = 0;
    SendCommand(L"FinishItem", 0, 0, 0);
}

void K3DSceneComposer::Composition::InitializeItem(K3DScene *pScene)
{
    // While the command runs, GetScene answers with pScene; afterwards the earlier override is put
    // back. A null pScene leaves the override in force as it is.
    K3DScene *pPrevious = m_pSceneOverride;
    if (pScene != nullptr)
        m_pSceneOverride = pScene;
    SendCommand(L"InitializeItem", 0, 0, 0);
    m_pSceneOverride = pPrevious;
}

void K3DSceneComposer::Composition::Play()
{
    // Unlike StartItem this sends no command and leaves m_bFinished alone.
    m_bPlaying = 1;
    m_bPaused = 0;
}

void K3DSceneComposer::Composition::Pause()
{
    // m_bPlaying stays set during a pause; Jump relies on that to tell a paused composition, which
    // it wakes, from a stopped one, which it does not.
    m_bPaused = 1;
}

void K3DSceneComposer::Composition::SetPlayState(bool fPlaying, bool fPaused)
{
    m_bPlaying = fPlaying ? 1 : 0;
    m_bPaused = fPaused ? 1 : 0;
}

// The target and its pending flag go together under the composition's lock:
// a script on another thread may post while the clock takes, and the
// clock must never see the flag without the target it came with.
void K3DSceneComposer::Composition::Jump(double frame)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    // There is one slot, so a second jump posted before the clock takes the first replaces it. On
    // a stopped composition the jump stays pending, since the clock takes jumps only while
    // playing.
    m_jumpTarget = frame;
    m_bJumpPending = 1;
    if (m_bPlaying != 0)
        m_bPaused = 0;
}

bool K3DSceneComposer::Composition::TakePendingJump(double &frame)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    // When nothing is pending, frame is left untouched. The clock depends on this: it passes in
    // the frame it has worked out and has it replaced only by a real jump.
    if (m_bJumpPending == 0)
        return false;
    m_bJumpPending = 0;
    frame = m_jumpTarget;
    return true;
}

void K3DSceneComposer::Composition::SetStep(double step, bool fFractional)
{
    // The step size counts only in the fixed-step clock and only with fFractional set. From
    // position 4.6 a fractional step of 0.5 leads to 5.1, while without the flag the clock goes to
    // the next whole frame, 5.
    m_step = step;
    m_bFractionalStep = fFractional ? 1 : 0;
}

// The clock -------------------------------------------------------------------------------

void K3DSceneComposer::Composition::SeekAndTakeJumps(K3DScene *pScene, double e, int nMode)
{
    ApplySequencersToChildren(e, nMode);
    // A controller may ask for a jump during the seek.  A command that jumps
    // to its own frame, or two that jump to each other, would ask again on
    // every seek: the rest waits for the next step.
    double target = 0.0;
    for (int nJumps = 0; IsJumpPending(); ++nJumps)
    {
        if (nJumps == maxJumpsPerStep)
        {
            // The flag lets the message out once, so a script that keeps jumping does not report
            // again on each frame.
            if (m_bJumpCapReported == 0)
            {
                m_bJumpCapReported = 1;
                const wchar_t *pwszMessage =
                    L"1 フレームのジャンプが 16 回を超えました。残りは次のフレームで処理します";
                if (m_pComposer != nullptr)
                    m_pComposer->ReportError(pwszMessage, nullptr, 0, ComposerText(m_strId));
                else
                    KSystem::Trace("composition: more than 16 jumps in one step\n");
            }
            break;
        }
        // The take tests the flag again under the lock, and target is used only if it succeeds.
        if (!TakePendingJump(target))
            break;
        ApplySequencersToChildren(target, modeJump);
    }
    // The scene is invalidated once, after the last seek, however many jumps were followed.
    if (pScene != nullptr)
        pScene->Invalidate();
}

void K3DSceneComposer::Composition::RunStep(K3DScene *pScene, uint32_t msStep)
{
    // The child spaces' update jobs queued during the step belong to its
    // group, so the step ends only when they are done.
    K3DScene::JobCounter *pGroup = pScene != nullptr ? pScene->BeginJobGroup() : nullptr;
    SpaceSerializer::Update(pScene, msStep);
    if (pScene != nullptr)
        pScene->EndJobGroup(pGroup);
}

void K3DSceneComposer::Composition::Update(K3DScene *pScene, uint32_t msElapsed)
{
    // Removals run before the clock moves, so objects queued since the last update are gone before
    // sequencers or controllers could reach them in this one.
    ProcessPendingRemovals();
    // UpdateControllers passes a signed count through the unsigned parameter, and this cast brings
    // the sign back. The sums below are done in 64 bits so that adding the remainder cannot
    // overflow.
    const int64_t nElapsed = (int32_t)msElapsed;
    if (m_bFixedStep != 0 && m_msFrame != 0)
    {
        const int64_t nLength = m_msFrame;
        const int64_t nTotal = (int64_t)m_msRemainder + nElapsed;
        // With a 33 ms frame, no remainder and 100 ms elapsed, q is 3 and is cut to 2, which
        // leaves 34 ms. The next call then has a frame due even if no time has passed. With 40 ms
        // elapsed q stays 1 and 7 ms are left.
        int64_t q = nTotal / nLength;
        // When more than one frame is due, one stays in the remainder.
        if (q < 0)
            q = 0;
        else if (q > 1)
            q -= 1;
        // A negative total runs no frame and is kept whole as a debt that later time has to pay
        // off first. The clamp below keeps that debt within the 32-bit member.
        int64_t nRemainder = nTotal - nLength * q;
        if (nRemainder < INT32_MIN)
            nRemainder = INT32_MIN;
        m_msRemainder = (int32_t)nRemainder;
        for (int64_t i = 0; i < q; ++i)
        {
            CompositionInfo *pInfo = GetInfo();
            // The flags are read afresh for each due frame. If one frame reaches the end or a
            // command pauses playback, the frames still due no longer move the position and only
            // refresh the controllers.
            if (pInfo != nullptr && m_bPlaying != 0 && m_bPaused == 0)
            {
                if (m_bSelfClocked != 0)
                {
                    double e = m_bFractionalStep != 0 ? m_position + m_step : std::floor(m_position) + 1.0;
                    int nMode = modePlay;
                    // A pending jump replaces the computed frame and changes the mode, so that
                    // ApplySequencersToChildren does not skip the seek for an ignored space.
                    if (TakePendingJump(e))
                        nMode = modeJump;
                    const double total = (double)pInfo->GetTotalFrames();
                    // The total itself is still a playable frame. With 100 frames, 100 is sought
                    // while playing goes on; the next step asks for 101, stops playback and is
                    // held at 100. A jump past the end is held in the same way.
                    if (e > total)
                    {
                        m_bPlaying = 0;
                        e = total;
                    }
                    // An unchanged frame is not sought again, so a jump to the current position is
                    // used up here without running the sequencers.
                    if (e != m_position)
                        SeekAndTakeJumps(pScene, e, nMode);
                }
            }
            else if (m_bSelfClocked != 0)
                LateUpdateControllers(m_position, modeRefresh);
            // The child spaces get their update for each due frame, paused or not, and are given
            // the fixed frame length rather than the real elapsed time.
            RunStep(pScene, m_msFrame);
        }
        return;
    }
    // This path serves a composition with fixed stepping off or a frame length of zero. It makes
    // one step per call, as long as the time that passed.
    if (m_bPlaying == 0 || m_bPaused != 0)
    {
        if (m_bSelfClocked != 0)
            LateUpdateControllers(m_position, modeRefresh);
    }
    else if (m_bSelfClocked != 0)
        AdvanceBy(pScene, msElapsed);
    SpaceSerializer::Update(pScene, msElapsed);
}

void K3DSceneComposer::Composition::AdvanceBy(K3DScene *pScene, uint32_t msElapsed)
{
    CompositionInfo *pInfo = GetInfo();
    if (pInfo == nullptr)
        return;
    const uint32_t nScale = pInfo->GetFrameScale();
    // The elapsed time becomes a frame count: 50 ms at rate 30 and scale 1 is 1.5 frames. With a
    // scale of zero the time moves nothing, and only a jump can change the position.
    const double d = nScale == 0 ? 0.0 : ((double)msElapsed / 1000.0) * (double)pInfo->GetFramesPerSec() / nScale;
    double x = m_position + d;
    int nMode = modePlay;
    if (TakePendingJump(x))
        nMode = modeJump;
    const double total = (double)pInfo->GetTotalFrames();
    // The end is handled as in the fixed-step clock: playback stops and the position rests on the
    // total.
    if (x > total)
    {
        m_bPlaying = 0;
        x = total;
    }
    if (x != m_position)
        SeekAndTakeJumps(pScene, x, nMode);
}

void K3DSceneComposer::Composition::ApplySequencersToChildren(double frame, int nMode)
{
    bool fRun = true;
    // An ignored space sits out normal playing and refreshing, but a jump or another mode still
    // goes through to it.
    if ((nMode == modePlay || nMode == modeRefresh) && IsSpaceIgnored())
    {
        Sequencer *pIgnore =
            m_sequencers.GetLength() > (uint32_t)paramSpaceIgnore ? GetSequencer(paramSpaceIgnore) : nullptr;
        // The ignore track decides when the space comes back. Without a track, or while it reads
        // true at this frame, the pass is skipped; once it reads false the mark is cleared and
        // this same frame is applied.
        if (pIgnore == nullptr || pIgnore->GetBoolAt(frame))
            fRun = false;
        else
            SetSpaceIgnored(false);
    }
    if (fRun)
    {
        // The late controller pass comes last, so controllers run after the sequencers of the
        // anonymous children, of the composition itself and of each named tree have set their
        // values for the frame.
        ApplySequencersToAnonymous(frame, nMode);
        ApplySequencers(frame, nMode);
        for (uint32_t i = 0; i < m_namedItems.GetLength(); ++i)
            if (ItemSerializer *pItem = m_namedItems.GetAt(i)->m_value)
                ApplySequencersToTree(pItem, frame, nMode);
        LateUpdateControllers(frame, nMode);
    }
    // The position moves on even when the pass was skipped; otherwise an ignored space would never
    // reach the frame at which its track brings it back. Code called during the pass still finds
    // the previous frame here.
    m_position = frame;
}

void K3DSceneComposer::Composition::ApplyInitialState()
{
    ApplySequencersToAnonymous(0.0, modeInitial);
    ApplySequencers(0.0, modeInitial);
    for (uint32_t i = 0; i < m_namedItems.GetLength(); ++i)
        if (ItemSerializer *pItem = m_namedItems.GetAt(i)->m_value)
        {
            // A named space also needs its anonymous children set, which the pass below does. A
            // nested composition is left out of that, because this method already does it as its
            // first step when called on the nested one.
            pItem->ApplyInitialState();
            if (SpaceSerializer *pSpace =
                    static_cast<SpaceSerializer *>(pItem->DynamicCast(&SpaceSerializer::m_RuntimeClass)))
                if (pItem->DynamicCast(&Composition::m_RuntimeClass) == nullptr)
                    pSpace->ApplySequencersToAnonymous(0.0, modeInitial);
        }
    // Here the position is set before the late pass, so controllers that read it find frame 0 and
    // not the frame left over from earlier playback.
    m_position = 0.0;
    LateUpdateControllers(0.0, modeInitial);
}

// Wiring ------------------------------------------------------------------------------------

K3DSceneComposer *K3DSceneComposer::Composition::GetComposer()
{
    return m_pComposer;
}

void K3DSceneComposer::Composition::SetHostItem(K3DSceneItem *pItem)
{
    m_host.SetReference(pItem != nullptr ? static_cast<KGLObject *>(pItem) : nullptr);
}

void K3DSceneComposer::Composition::NotifyWithScene(K3DRenderDevice *pDevice, K3DScene *pScene, int32_t nWord)
{
    // The override outlasts this call, unlike the one in InitializeItem: GetScene goes on
    // returning pScene until it is replaced. Passing null clears it and brings back the lookup
    // through the parent or the bound space.
    m_pSceneOverride = pScene;
    if (K3DSceneSpace *pSpace = GetBoundSpace())
        pSpace->CommitResources(pDevice, nWord);
}

void K3DSceneComposer::Composition::ApplySceneSettings(K3DScene *pScene, int32_t nOutputWidth, int32_t nOutputHeight)
{
    if (pScene == nullptr)
        return;
    if (CompositionInfo *pInfo = GetInfo())
    {
        pInfo->ApplyToScene(pScene, nOutputWidth, nOutputHeight);
        KSystem::KString strCamera = pInfo->GetDefaultCamera();
        // The camera name is resolved as a path in scope, so it may name a camera in an enclosing
        // or a nested composition. A name that leads to no camera gives null, and that null is set
        // on the scene. The search is done before the scene is locked.
        K3DSceneItem *pCamera = CameraOf(FindItemInScope(ComposerText(strCamera)));
        pScene->Lock(-1);
        pScene->SetCamera(pCamera);
        pScene->Unlock();
    }
}

// Children and names ------------------------------------------------------------------------

int K3DSceneComposer::Composition::AddChild(SpaceSerializer *pParent, ItemSerializer *pChild, const wchar_t *pwszId)
{
    if (pParent == nullptr || pChild == nullptr)
        return 1;
    const bool fNamed = pwszId != nullptr && pwszId[0] != 0;
    // AddNamedItem may store the child under another, numbered id when the wanted one is taken;
    // callers that need the final name have to read it from the child.
    const bool fRegistered = fNamed && AddNamedItem(pwszId, pChild) == 0;
    // A child without a name, or one whose name could not be registered, goes to its parent as an
    // anonymous child. If the parent does not take it either, nothing has been linked and the
    // caller keeps the object.
    if (!fRegistered && !pParent->AdoptAnonymousChild(pChild))
        return 1;
    if (K3DSceneSpace *pScene = SceneSpaceOf(pParent))
    {
        if (K3DSceneSpace *pSpace = AsSpace(pChild))
            pScene->AddSpace(pSpace);
        else if (K3DSceneItem *pItem = AsItem(pChild))
            pScene->AddItem(pItem);
    }
    pChild->AttachComposition(static_cast<ItemSerializer *>(this));
    // A result of 1 can also mean that the child was added but without the name asked for, so it
    // does not by itself tell the caller to delete the child.
    return fNamed && !fRegistered ? 1 : 0;
}

int K3DSceneComposer::Composition::AddNamedItem(const wchar_t *pwszId, ItemSerializer *pItem)
{
    if (pItem == nullptr)
        return 1;
    KSystem::KString strId = pwszId != nullptr ? pwszId : L"";
    if (!MakeUniqueName(strId))
    {
        if (m_bNamesFullReported == 0)
        {
            m_bNamesFullReported = 1;
            if (m_pComposer != nullptr)
                m_pComposer->ReportError(L"アイテム名の候補がすべて使用済みです", nullptr, 0, pwszId);
            else
                KSystem::Trace("composition: no free numbered name is left\n");
        }
        // The id is emptied so that the item does not carry a name under which the list cannot
        // find it. AddChild may then still keep it as an anonymous child.
        pItem->SetId(L"");
        return 1;
    }
    const wchar_t *pwszUnique = ComposerText(strId);
    // The item gets its id from the unique name, so that its own id and its key in the list agree.
    pItem->SetId(pwszUnique);
    // An entry of that id without an object is reused.
    const int nIndex = m_namedItems.FindIndex(pwszUnique);
    if (nIndex >= 0)
    {
        m_namedItems.GetAt((uint32_t)nIndex)->m_value = pItem;
        return 0;
    }
    return m_namedItems.SetAs(pwszUnique, pItem) >= 0 ? 0 : 1;
}

bool K3DSceneComposer::Composition::MakeUniqueName(KSystem::KString &strId)
{
    const wchar_t *pwszId = ComposerText(strId);
    // An entry that holds no object counts as free, since the lookup gives null for it;
    // AddNamedItem then fills that entry.
    if (FindNamedItem(pwszId) == nullptr)
        return true;
    std::wstring strBase = pwszId;
    // Trailing digits are dropped and counting starts at 1 again: if "Box12" is taken, "Box1" is
    // tried first, then "Box2". One character is kept even if it is a digit, so a taken "42" leads
    // to "41" and then "43".
    while (strBase.size() > 1 && strBase.back() >= L'0' && strBase.back() <= L'9')
        strBase.pop_back();
    for (int n = 1; n <= maxNameNumber; ++n)
    {
        const std::wstring strCandidate = strBase + std::to_wstring(n);
        if (FindNamedItem(strCandidate.c_str()) == nullptr)
        {
            strId = strCandidate.c_str();
            return true;
        }
    }
    return false;
}

int K3DSceneComposer::Composition::FindNamedIndex(const ItemSerializer *pItem) const
{
    // The search compares pointers, not ids. Null is turned away first because an entry without an
    // object would match it.
    if (pItem == nullptr)
        return -1;
    for (uint32_t i = 0; i < m_namedItems.GetLength(); ++i)
        if (m_namedItems.GetAt(i)->m_value == pItem)
            return (int)i;
    return -1;
}

K3DSceneComposer::ItemSerializer *K3DSceneComposer::Composition::GetNamedItemAt(uint32_t nIndex) const
{
    return nIndex < m_namedItems.GetLength() ? m_namedItems.GetAt(nIndex)->m_value : nullptr;
}

K3DSceneComposer::ItemSerializer *K3DSceneComposer::Composition::FindNamedItem(const wchar_t *pwszId)
{
    return m_namedItems.GetAs(pwszId);
}

void K3DSceneComposer::Composition::RemoveNamedItem(ItemSerializer *pItem)
{
    const int nIndex = FindNamedIndex(pItem);
    // The entry goes but the object is not deleted, and its place in a scene space is not touched
    // either.
    if (nIndex >= 0)
        m_namedItems.DetachAt((uint32_t)nIndex);
}

int K3DSceneComposer::Composition::RenameNamedItem(ItemSerializer *pItem, const wchar_t *pwszNewId)
{
    const int nIndex = FindNamedIndex(pItem);
    if (nIndex < 0 || pwszNewId == nullptr)
        return 1;
    // A name held by another item is refused, not numbered as in AddNamedItem. Renaming an item to
    // the id it already has is allowed.
    ItemSerializer *pHolder = FindNamedItem(pwszNewId);
    if (pHolder != nullptr && pHolder != pItem)
        return 1;
    m_namedItems.DetachAt((uint32_t)nIndex);
    pItem->SetId(pwszNewId);
    if (m_namedItems.Insert(pwszNewId, pItem) < 0)
        return 1;
    return 0;
}

int K3DSceneComposer::Composition::RemoveChildAs(SpaceSerializer *pParent, ItemSerializer *pObject, int nForm)
{
    if (pObject == nullptr)
        return 1;
    K3DSceneSpace *pScene = SceneSpaceOf(pParent);
    K3DSceneSpace *pSpace = AsSpace(pObject);
    K3DSceneItem *pItem = pSpace == nullptr ? AsItem(pObject) : nullptr;
    if (pScene != nullptr)
    {
        // The object leaves the scene space before anything is deleted, so that the space does not
        // list a deleted object.
        if (pSpace != nullptr)
            pScene->RemoveSpace(pSpace);
        else if (pItem != nullptr)
            pScene->RemoveItem(pItem);
    }
    // The named list is tried first, then the parent's anonymous children. An object found in
    // neither gives 1 and is not deleted.
    const int nIndex = FindNamedIndex(pObject);
    if (nIndex >= 0)
        m_namedItems.DetachAt((uint32_t)nIndex);
    else if (pParent == nullptr || !pParent->ReleaseAnonymousChild(pObject))
        return 1;
    // Form 1 deletes now and form 2 lets an item wait for its deletion. Form 3 passes through both
    // tests, so the object is only unlinked.
    if (nForm == 1)
        delete pObject;
    else if (nForm == 2)
    {
        // An item waits in the scene space's removed list; a space has no
        // such list and goes now, outside any update of it.
        if (pItem != nullptr && pScene != nullptr && pScene->GetItemsToDelete().Add(pItem) >= 0)
            return 0;
        // Items come here too when the parent has no scene space or the removed list could not
        // take them.
        delete pObject;
    }
    return 0;
}

int K3DSceneComposer::Composition::DeleteChild(SpaceSerializer *pParent, ItemSerializer *pObject)
{
    return RemoveChildAs(pParent, pObject, 1);
}

int K3DSceneComposer::Composition::ReleaseChild(SpaceSerializer *pParent, ItemSerializer *pObject)
{
    return RemoveChildAs(pParent, pObject, 2);
}

int K3DSceneComposer::Composition::DetachChild(SpaceSerializer *pParent, ItemSerializer *pObject)
{
    // After a result of 0 the object belongs to the caller, who has to add it elsewhere or delete
    // it.
    return RemoveChildAs(pParent, pObject, 3);
}

void K3DSceneComposer::Composition::QueueRemoval(SpaceSerializer *pParent, ItemSerializer *pObject)
{
    if (pObject == nullptr)
        return;
    PendingRemoval record = {pParent, pObject, AsSpace(pObject)};
    KSystem::KCriticalSectionLock lock(&m_lock);
    KSystem::KArray<PendingRemoval> &queue = record.m_pSpace != nullptr ? m_pendingSpaces : m_pendingItems;
    // The same pair is queued once. A second record would make ProcessPendingRemovals work on an
    // object that the first one may already have deleted.
    for (uint32_t i = 0; i < queue.GetLength(); ++i)
        if (queue[i].m_pParent == pParent && queue[i].m_pObject == pObject)
            return;
    queue.Add(record);
}

void K3DSceneComposer::Composition::ProcessPendingRemovals()
{
    // The records are taken under the lock and run outside it, so that a
    // removal that queues another one does not change the array being run.
    KSystem::KArray<PendingRemoval> records;
    {
        KSystem::KCriticalSectionLock lock(&m_lock);
        if (m_pendingItems.GetLength() == 0 && m_pendingSpaces.GetLength() == 0)
            return;
        // Items go ahead of spaces. A record keeps a plain pointer to its parent, and if a queued
        // space were deleted first, an item record naming it as parent would point to a dead
        // object.
        records.AddArray(m_pendingItems.GetBuffer(), m_pendingItems.GetLength());
        records.AddArray(m_pendingSpaces.GetBuffer(), m_pendingSpaces.GetLength());
        m_pendingItems.Resize(0);
        m_pendingSpaces.Resize(0);
    }
    for (uint32_t i = 0; i < records.GetLength(); ++i)
    {
        ItemSerializer *pParent = records[i].m_pParent;
        // With a null parent there is no scene space to clear and no anonymous list to search, so
        // only a named child can be released.
        ReleaseChild(pParent != nullptr
                         ? static_cast<SpaceSerializer *>(pParent->DynamicCast(&SpaceSerializer::m_RuntimeClass))
                         : nullptr,
                     records[i].m_pObject);
    }
}

uint32_t K3DSceneComposer::Composition::GetPendingRemovalCount()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    return m_pendingItems.GetLength() + m_pendingSpaces.GetLength();
}

// Lookup ----------------------------------------------------------------------------------

K3DSceneComposer::Composition *K3DSceneComposer::Composition::CompositionOfItem(ItemSerializer *pItem)
{
    // Composition is tested before holder; a holder that shows nothing yet may give null, which
    // callers take as the end of the path.
    if (pItem == nullptr)
        return nullptr;
    if (Composition *pComposition = static_cast<Composition *>(pItem->DynamicCast(&Composition::m_RuntimeClass)))
        return pComposition;
    CompositionHolder *pHolder =
        static_cast<CompositionHolder *>(pItem->DynamicCast(&CompositionHolder::m_RuntimeClass));
    return pHolder != nullptr ? pHolder->GetHeldComposition() : nullptr;
}

K3DSceneSpace *K3DSceneComposer::Composition::BoneSpaceOf(ItemSerializer *pItem, const wchar_t *pwszBone)
{
    // The way to the bone runs from the serializer to its bound item, the model item, its model
    // and the model's buffer. A missing link or another class on the way gives null instead of an
    // error.
    if (pItem == nullptr || pwszBone == nullptr)
        return nullptr;
    ItemCommonSerializer *pCommon =
        static_cast<ItemCommonSerializer *>(pItem->DynamicCast(&ItemCommonSerializer::m_RuntimeClass));
    K3DSceneItem *pSceneItem = pCommon != nullptr ? pCommon->GetBoundItem() : nullptr;
    K3DSceneModelItem *pModelItem =
        pSceneItem != nullptr
            ? static_cast<K3DSceneModelItem *>(pSceneItem->DynamicCast(&K3DSceneModelItem::m_RuntimeClass))
            : nullptr;
    K3DVertexBufferInterface *pModel = pModelItem != nullptr ? pModelItem->GetModel() : nullptr;
    K3DModelBuffer *pBuffer = pModel != nullptr
                                  ? static_cast<K3DModelBuffer *>(pModel->DynamicCast(&K3DModelBuffer::m_RuntimeClass))
                                  : nullptr;
    return pBuffer != nullptr ? pBuffer->FindBone(pwszBone) : nullptr;
}

K3DSceneComposer::ItemSerializer *K3DSceneComposer::Composition::FindItemInScope(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return nullptr;
    // pCurrent is the composition in which the next segment is looked up; it moves inwards each
    // time a segment is resolved.
    Composition *pCurrent = this;
    for (int nDepth = 0; nDepth < kMaxNesting; ++nDepth)
    {
        // Each leading backslash first looks one composition further out:
        // with k of them the remainder is looked up in the k-th enclosing
        // composition, then in each nearer one, this one last.
        uint32_t nLeading = 0;
        while (pwszPath[nLeading] == L'\\')
            ++nLeading;
        const wchar_t *pwszRest = pwszPath + nLeading;
        if (pwszRest[0] == 0)
            return nullptr;
        if (nLeading != 0)
        {
            // chain[0] is the current composition and each later entry the parent of the one
            // before. With two leading backslashes in a composition C inside B inside A, A is
            // searched first, then B, and C by the code after this block. If there are fewer
            // enclosing levels, the search starts at the outermost.
            Composition *chain[kMaxNesting + 1];
            uint32_t nChain = 0;
            for (Composition *p = pCurrent; p != nullptr && nChain <= nLeading && nChain <= (uint32_t)kMaxNesting;
                 p = p->m_pParent)
                chain[nChain++] = p;
            for (uint32_t j = nChain; j-- > 1;)
                if (ItemSerializer *pFound = chain[j]->FindItemInScope(pwszRest))
                    return pFound;
        }
        // The remainder here, and outwards while a segment is not found.
        const wchar_t *pwszSplit = std::wcschr(pwszRest, L'\\');
        const std::wstring strSegment =
            pwszSplit != nullptr ? std::wstring(pwszRest, (size_t)(pwszSplit - pwszRest)) : std::wstring(pwszRest);
        Composition *pScope = pCurrent;
        ItemSerializer *pFound = nullptr;
        // The nearest composition with the name wins. This holds for later segments too: in
        // "intro\logo", a logo missing from intro's composition is looked for in that
        // composition's parents.
        for (int nUp = 0; pScope != nullptr && nUp <= kMaxNesting; ++nUp, pScope = pScope->m_pParent)
            if ((pFound = pScope->FindNamedItem(strSegment.c_str())) != nullptr)
                break;
        if (pFound == nullptr || pwszSplit == nullptr)
            return pFound;
        // Only an item that is or holds a composition can have further segments behind it.
        pCurrent = CompositionOfItem(pFound);
        if (pCurrent == nullptr)
            return nullptr;
        pwszPath = pwszSplit + 1;
    }
    return nullptr;
}

K3DSceneSpace *K3DSceneComposer::Composition::FindItemByPath(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return nullptr;
    Composition *pCurrent = this;
    for (int nDepth = 0; nDepth < kMaxNesting; ++nDepth)
    {
        // The segment ends at a backslash, an at sign or the end of the string, whichever comes
        // first. In "car@wheel" the item is car, and all that follows the at sign is taken as the
        // bone name.
        const size_t nSegment = std::wcscspn(pwszPath, L"\\@");
        const std::wstring strSegment(pwszPath, nSegment);
        // This lookup is strict, unlike FindItemInScope: a name missing here is not searched for
        // further out, and leading backslashes have no special meaning.
        ItemSerializer *pItem = pCurrent->FindNamedItem(strSegment.c_str());
        if (pwszPath[nSegment] == L'@')
            return BoneSpaceOf(pItem, pwszPath + nSegment + 1);
        if (pwszPath[nSegment] == 0)
        {
            SpaceSerializer *pSpace =
                pItem != nullptr ? static_cast<SpaceSerializer *>(pItem->DynamicCast(&SpaceSerializer::m_RuntimeClass))
                                 : nullptr;
            return pSpace != nullptr ? pSpace->GetBoundSpace() : nullptr;
        }
        // The path goes on only through an item that is itself a composition; a holder ends it
        // with null.
        pCurrent =
            pItem != nullptr ? static_cast<Composition *>(pItem->DynamicCast(&Composition::m_RuntimeClass)) : nullptr;
        if (pCurrent == nullptr)
            return nullptr;
        pwszPath += nSegment + 1;
    }
    return nullptr;
}

template <class Visit> void K3DSceneComposer::Composition::WalkNames(const wchar_t *pwszPrefix, Visit visit)
{
    struct Walker
    {
        Visit &visit;
        void Walk(Composition *pComposition, const std::wstring &strPrefix, int nDepth)
        {
            for (uint32_t i = 0; i < pComposition->m_namedItems.GetLength(); ++i)
            {
                const auto *pEntry = pComposition->m_namedItems.GetAt(i);
                ItemSerializer *pItem = pEntry->m_value;
                if (pItem == nullptr)
                    continue;
                const std::wstring strName = JoinPath(strPrefix.c_str(), pEntry->m_key.GetBuffer());
                // An item is visited before the names nested in it. The visitor must not delete
                // the item, since it is used again right after the call.
                visit(pItem, strName);
                Composition *pNested = CompositionOfItem(pItem);
                // The first test stops a holder that shows the very composition being walked;
                // longer loops end at the depth limit.
                if (pNested != nullptr && pNested != pComposition && nDepth < kMaxNesting)
                    Walk(pNested, strName, nDepth + 1);
            }
        }
    } walker{visit};
    walker.Walk(this, pwszPrefix != nullptr ? pwszPrefix : L"", 0);
}

void K3DSceneComposer::Composition::EnumerateAllNames(KSystem::KObjectArray<KSystem::KString> &list,
                                                      const wchar_t *pwszPrefix)
{
    WalkNames(pwszPrefix, [&](ItemSerializer *, const std::wstring &strName) {
        KSystem::KString *pName = new KSystem::KString(strName.c_str());
        // The list takes over the new string only if Add succeeds; on failure it is freed here.
        if (list.Add(pName) < 0)
            delete pName;
    });
}

void K3DSceneComposer::Composition::EnumerateItemNames(KSystem::KObjectArray<KSystem::KString> &list,
                                                       const NSLRuntimeClass *pClass, const wchar_t *pwszPrefix)
{
    WalkNames(pwszPrefix, [&](ItemSerializer *pItem, const std::wstring &strName) {
        // Returning here leaves out just this name. The walk still goes down into the item, so
        // matching items inside a nested composition of another class are found.
        if (!pItem->IsKindOf(pClass))
            return;
        KSystem::KString *pName = new KSystem::KString(strName.c_str());
        if (list.Add(pName) < 0)
            delete pName;
    });
}

void K3DSceneComposer::Composition::CollectDynamicModels(KSystem::KPointerArray<ItemSerializer> &list)
{
    WalkNames(nullptr, [&](ItemSerializer *pItem, const std::wstring &) {
        // The class is tested by its name, so its declaration is not needed here. The paths are
        // not used, hence the null prefix.
        if (NSLObject::IsKindOfName(pItem, "KovaraGL::K3DDynamicModelSerializer"))
            list.Add(pItem);
    });
}

// Space face ----------------------------------------------------------------------------

K3DSceneItem *K3DSceneComposer::Composition::HostItemOfHolder() const
{
    // A host that is not a composition holder counts as none here. GetSpaceGlobalTransform asks
    // GetHostItem directly and so accepts other hosts too.
    K3DSceneItem *pHost = GetHostItem();
    if (pHost == nullptr || pHost->DynamicCast(&CompositionHolder::m_RuntimeClass) == nullptr)
        return nullptr;
    return pHost;
}

void K3DSceneComposer::Composition::GetSpaceGlobalTransform(K3DMatrix &m, K3DVector &p)
{
    K3DSceneItem *pHost = GetHostItem();
    if (pHost == nullptr)
        return K3DComposerSpaceFace::GetSpaceGlobalTransform(m, p);
    K3DMatrix h;
    K3DVector v;
    pHost->GetGlobalTransform(h, v);
    K3DMatrix b;
    K3DVector w;
    // The placement is built from the outside in: the host's global placement with the base matrix
    // and offset gives b and w, and the space's own local placement is applied on top of that.
    K3DScenePlacement::Compose(b, w, h, v, GetBaseMatrix(), GetBaseOffset());
    K3DScenePlacement::Compose(m, p, b, w, K3DSceneSpace::GetLocalMatrix(), K3DSceneSpace::GetLocalPosition());
}

K3DVector K3DSceneComposer::Composition::GetGlobalPosition()
{
    K3DMatrix m;
    K3DVector p;
    GetSpaceGlobalTransform(m, p);
    return p;
}

void K3DSceneComposer::Composition::GetViewTransform(K3DMatrix &m, K3DVector &p, K3DSceneSpace *pSpace)
{
    GetSpaceGlobalTransform(m, p);
    // With no space to relate to, the global placement is the answer.
    if (pSpace == nullptr)
        return;
    K3DMatrix r;
    K3DVector t;
    pSpace->GetGlobalTransform(r, t);
    K3DScenePlacement::IntoFrame(m, p, r, t);
}

bool K3DSceneComposer::Composition::SkipsPrivateIds()
{
    // Either sign of nesting is enough, so a composition created without a parent but with a
    // nonzero nNested also counts as nested.
    return m_pParent != nullptr || m_nNested != 0;
}

// Serializer face -----------------------------------------------------------------------

K3DSceneComposer::Composition *K3DSceneComposer::Composition::GetComposition()
{
    return this;
}

K3DScene *K3DSceneComposer::Composition::GetScene()
{
    // An override set here wins over the parent's scene. A nested composition otherwise asks
    // upwards, and only one without a parent falls back on its own bound space.
    if (m_pSceneOverride != nullptr)
        return m_pSceneOverride;
    if (m_pParent != nullptr)
        return m_pParent->GetScene();
    K3DSceneSpace *pSpace = GetBoundSpace();
    return pSpace != nullptr ? pSpace->GetScene() : nullptr;
}

K3DSceneComposer::HostInterface *K3DSceneComposer::Composition::GetCompositionHost()
{
    return m_pEditorHost;
}

void K3DSceneComposer::Composition::GetBaseTransform(K3DMatrix &m, K3DVector &p)
{
    // The result is the frame the composition stands in, without its own local placement: the
    // holder's host if there is one, then the space that owns the bound space, then the
    // serializer's default.
    if (K3DSceneItem *pHost = HostItemOfHolder())
        return pHost->GetGlobalTransform(m, p);
    K3DSceneSpace *pSpace = GetBoundSpace();
    K3DSceneSpace *pOwner = pSpace != nullptr ? pSpace->GetOwnerSpace() : nullptr;
    if (pOwner != nullptr)
        return pOwner->GetGlobalTransform(m, p);
    ItemSerializer::GetBaseTransform(m, p);
}

void K3DSceneComposer::Composition::GetSerializerGlobalTransform(K3DMatrix &m, K3DVector &p)
{
    if (K3DSceneItem *pHost = HostItemOfHolder())
    {
        K3DMatrix h;
        K3DVector v;
        pHost->GetGlobalTransform(h, v);
        // Under a holder, the local placement goes straight onto the host's, without the base
        // matrix and offset that GetSpaceGlobalTransform puts between them.
        K3DScenePlacement::Compose(m, p, h, v, K3DSceneSpace::GetLocalMatrix(), K3DSceneSpace::GetLocalPosition());
        return;
    }
    if (GetBoundSpace() != nullptr)
        return GetSpaceGlobalTransform(m, p);
    ItemSerializer::GetGlobalTransform(m, p);
}

void K3DSceneComposer::Composition::GetColor(Color3D &color)
{
    if (GetBoundSpace() == nullptr)
    {
        color = Color3D(0xFFFFFFFFu, 0);
        return;
    }
    K3DSceneSpace::GetColor(color);
    if (K3DSceneItem *pHost = HostItemOfHolder())
    {
        // The space's transform first, then the host item's.
        Color3D host;
        pHost->GetColor(host);
        // Combine works on the host's colour, so a copy is filled and combined and then handed
        // out. Calling it on color instead would swap the order of the two.
        host.Combine(color);
        color = host;
    }
}

void K3DSceneComposer::Composition::UpdateControllers(K3DScene *pScene, int32_t nUpdate)
{
    // A negative nUpdate survives the cast, because Update turns the value back into a signed one.
    Update(pScene, (uint32_t)nUpdate);
}

void K3DSceneComposer::Composition::LateUpdateControllers(double frame, int nMode)
{
    // The named children come before the composition's own controllers, which can therefore build
    // on what the children's have done.
    for (uint32_t i = 0; i < m_namedItems.GetLength(); ++i)
        if (ItemSerializer *pItem = m_namedItems.GetAt(i)->m_value)
            pItem->LateUpdateControllers(frame, nMode);
    SpaceSerializer::LateUpdateControllers(frame, nMode);
}

} // namespace KovaraGL
