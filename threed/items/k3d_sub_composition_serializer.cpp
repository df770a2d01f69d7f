// The sub-composition item: its parameters, the main instance and its time
// map, the instances lent to other items with their pool and delayed
// deletion, the records of particle emitters and instancing controllers,
// and the events and commands handed on to every instance.
#include "threed/items/k3d_sub_composition_serializer.h"

#include "base/nsl_scoped_lock.h"
#include "common/kovaragl/window/kgl_secondary_view_producer.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_scene_composer.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>
#include <cwchar>
#include <vector>

// Plays one composition inside another as a scene item. Selecting a composition makes a main
// instance, whose time comes from the parent's clock, elapsed time or a frame parameter; lent
// instances run on elapsed time, and instancing instances follow per-frame records. Records
// gathered from emitters and controllers wait in three parallel arrays until PrepareFrame pairs
// them with instances and empties the arrays. An instance sits in at most one of the main slot,
// active, instancing, pool and awaiting-deletion lists, which m_lock guards. Removal is two-step:
// an instance leaves its list first and is deleted later, once the scene's queue gets to it.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DSubCompositionSerializer, KovaraGL::K3DSceneComposer::ItemBasicSerializer,
                              KovaraGL::K3DSceneComposer::CompositionHolder)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSubCompositionSerializer::DelayRemoveInstanceProc, NSLObject,
                            KSystem::KProcedure)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// auto_stop has no effect while timemap_loop is on and the composition has frames, because the
// loop mapping in SeekInstance then never reports an end.
const Desc kSubParameters[] = {
    {L"ref_composition", K3DSceneComposer::typeString, 0x1005, L"参照コンポジション", nullptr, 0, 0, 0},
    {L"comp_visible", K3DSceneComposer::typeBool, 0x1010, L"コンポジション表示", nullptr, 0, 0, 0},
    {L"pool_instance", K3DSceneComposer::typeBool, 0x1000, L"インスタンスプール", L"コンポジションを再利用します", 0, 0,
     0},
    {L"timemap_method", K3DSceneComposer::typeString, 0x1015, L"タイムマップ", nullptr, 0, 0, 0},
    {L"auto_stop", K3DSceneComposer::typeBool, 0x1001, L"自動停止",
     L"コンポジションのタイムラインの末尾まで到達すると自動的に停止する", 0, 0, 0},
    {L"timemap_loop", K3DSceneComposer::typeBool, 0x1001, L"ループ", nullptr, 0, 0, 0},
    {L"timemap_offset", K3DSceneComposer::typeReal, 0x1001, L"フレームオフセット", nullptr, 0, 0, 0},
    {L"timemap_frame", K3DSceneComposer::typeReal, 0x1000, L"再生フレーム", nullptr, 0, 0, 0},
};

const wchar_t *const kGroupNames[] = {L"基本設定", L"サブコンポジション"};

// The "prerender" pass, in which the instancing entries are collected.
const int32_t kClassPrerender = 2;

// Records a frame may deliver; each one is a live composition instance, so
// an emitter or controller asking for more is cut here.
const uint32_t kMaxRecords = 65536;

// A playback frame that is not a number is taken as frame 0, so that no
// instance is ever sought to one.
double FiniteFrame(double frame)
{
    // Infinities are caught as well as NaN: in the loop mapping, infinity minus a multiple of the
    // total would itself give NaN, which passes through later range tests unnoticed.
    return std::isfinite(frame) ? frame : 0.0;
}

K3DSceneSpace *SpaceOf(K3DSceneComposer::Composition *pInstance)
{
    return static_cast<K3DSceneSpace *>(pInstance);
}

// The instance's own placement record: where the item shows it.
void SetInstancePlacement(K3DSceneComposer::Composition *pInstance, const K3DMatrix &m, const K3DVector &p,
                          const Color3D &color, int32_t nTransparency)
{
    // An instance without a placement record is left where it is; callers get no sign of it.
    K3DSceneSpaceInfo *pRecord = pInstance->GetItemRecordForUpdate();
    if (pRecord == nullptr)
        return;
    pRecord->m_matLocal = m;
    pRecord->m_vLocal = p;
    pRecord->m_color = color;
    pRecord->m_nTransparency = nTransparency;
}

// The sub-composition items making or starting an instance on this thread,
// innermost first.  An item asked for an instance while it is making one
// would put an instance of its composition inside another instance of the
// same composition (an instance item that reaches the item by a path from
// the root, say), and so on without end: that request gets none, as a
// composition never contains itself.
struct CreatingScope
{
    // The previous innermost scope is saved before this one takes its place, so the scopes form a
    // linked stack. They must be ended in reverse order of their making, which local variables
    // guarantee.
    explicit CreatingScope(const void *pItem) : m_pItem(pItem), m_pOuter(t_pInnermost) { t_pInnermost = this; }
    ~CreatingScope() { t_pInnermost = m_pOuter; }
    CreatingScope(const CreatingScope &) = delete;
    CreatingScope &operator=(const CreatingScope &) = delete;
    static bool IsCreating(const void *pItem)
    {
        // The whole chain is searched, not just the innermost scope, because the same item may
        // come up again several levels down, with other items making instances in between.
        for (const CreatingScope *p = t_pInnermost; p != nullptr; p = p->m_pOuter)
            if (p->m_pItem == pItem)
                return true;
        return false;
    }

    const void *m_pItem;
    CreatingScope *m_pOuter;
    static thread_local CreatingScope *t_pInnermost;
};
// Each thread has its own chain, so making an instance on one thread does not refuse a request
// that comes from another.
thread_local CreatingScope *CreatingScope::t_pInnermost = nullptr;

} // namespace

// The order must follow the method constants: GetParameterString indexes this array with
// m_nMethod, and SetParameterString stores the index of the matching name.
const wchar_t *const K3DSubCompositionSerializer::s_methodNames[methodCount] = {L"frame", L"timer", L"timemap"};

// The item's rows are chained after the base item table, and their count is computed from the
// array, so a new row needs no change here.
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DSubCompositionSerializer::s_subTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kSubParameters) / sizeof(kSubParameters[0])), kSubParameters};

// DelayRemoveInstanceProc ----------------------------------------------------------------------

K3DSubCompositionSerializer::DelayRemoveInstanceProc::DelayRemoveInstanceProc(KSystem::KArray<Composition *> &list)
{
    // Takes over the pointers and empties the caller's list in one go, so ownership moves to the
    // procedure. The list is the item's own, so the caller must hold the item's lock meanwhile.
    m_instances.AddArray(list.GetBuffer(), list.GetLength());
    list.Resize(0);
}

// Covers a procedure that is dropped without having been executed. After Execute the list is
// already empty and nothing is deleted twice.
K3DSubCompositionSerializer::DelayRemoveInstanceProc::~DelayRemoveInstanceProc()
{
    DeleteAll();
}

int K3DSubCompositionSerializer::DelayRemoveInstanceProc::Execute()
{
    DeleteAll();
    return KSystem::statusSuccess;
}

void K3DSubCompositionSerializer::DelayRemoveInstanceProc::DeleteAll()
{
    for (uint32_t i = 0; i < m_instances.GetLength(); ++i)
        K3DSubCompositionSerializer::DeleteInstance(m_instances[i]);
    // Emptying the list is what makes a second call harmless, be it Execute again or the
    // destructor after Execute.
    m_instances.RemoveAll();
}

// Construction -------------------------------------------------------------------------------

K3DSubCompositionSerializer::K3DSubCompositionSerializer()
    : ItemBasicSerializer(L"sub_composition", &s_subTable), m_pSelected(nullptr), m_rFrame(0.0), m_rOffset(0.0),
      m_rLastParentTime(0.0), m_nMethod(methodFrame), m_bCompVisible(true), m_bPoolInstance(true), m_bAutoStop(true),
      m_bLoop(false), m_bInitialized(false), m_bStarted(false), m_pMain(nullptr)
{
    SetRenderClass(renderClassDynamicItem1);
    ModifyFlags(0x0f, ~0x0fu);
    // The prerender bit is set from the start and PrepareFrame puts it into every mask it builds,
    // because OnPostUpdate collects the controllers' instancing entries only when it is called for
    // that class.
    SetExtraClasses(1u << kClassPrerender);
}

K3DSubCompositionSerializer::~K3DSubCompositionSerializer()
{
    // The pointers are gathered and the lists emptied under the lock, but the deletions happen
    // after it is let go. Code that runs while an instance is destroyed and calls back into
    // RemoveInstance then finds nothing to remove.
    KSystem::KArray<Composition *> all;
    {
        NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
        if (m_pMain != nullptr)
            all.Add(m_pMain);
        m_pMain = nullptr;
        all.AddArray(m_active.GetBuffer(), m_active.GetLength());
        all.AddArray(m_instancing.GetBuffer(), m_instancing.GetLength());
        all.AddArray(m_pool.GetBuffer(), m_pool.GetLength());
        all.AddArray(m_awaitingDeletion.GetBuffer(), m_awaitingDeletion.GetLength());
        m_active.RemoveAll();
        m_instancing.RemoveAll();
        m_pool.RemoveAll();
        m_awaitingDeletion.RemoveAll();
        // Requests are mere references to instances that belong to other lists, so they are
        // dropped and not added to the deletion list.
        m_removeRequests.RemoveAll();
        // The view records are allocated one by one in PrepareControllers and owned by this array.
        for (uint32_t i = 0; i < m_views.GetLength(); ++i)
            delete m_views[i];
        m_views.RemoveAll();
    }
    for (uint32_t i = 0; i < all.GetLength(); ++i)
        DeleteInstance(all[i]);
}

NSLObject *K3DSubCompositionSerializer::CreateObject()
{
    // Going through K3DSceneItem settles which base part of the object the returned pointer refers
    // to.
    return static_cast<K3DSceneItem *>(new K3DSubCompositionSerializer);
}

// Callers take the instance out of its list first, since nothing here looks for pointers that are
// left behind.
void K3DSubCompositionSerializer::DeleteInstance(Composition *pInstance)
{
    delete pInstance;
}

// Parameters --------------------------------------------------------------------------------

double K3DSubCompositionSerializer::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramTimemapOffset:
        return m_rOffset;
    case paramTimemapFrame:
        return m_rFrame;
    default:
        // Indexes below itemCount belong to the base item; one that is neither handled above nor
        // below that bound reads as 0.
        return nIndex < itemCount ? ItemBasicSerializer::GetParameterReal(nIndex) : 0.0;
    }
}

void K3DSubCompositionSerializer::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramTimemapOffset:
        m_rOffset = r;
        break;
    case paramTimemapFrame:
        // In the timemap method this is the frame ApplySequencers seeks to. In the other methods
        // it is the running position, so a value set here is where the next advance goes on from.
        m_rFrame = r;
        break;
    default:
        if (nIndex < itemCount)
            ItemBasicSerializer::SetParameterReal(nIndex, r);
        break;
    }
}

bool K3DSubCompositionSerializer::GetParameterBool(int nIndex)
{
    switch (nIndex)
    {
    case paramCompVisible:
        return m_bCompVisible;
    case paramPoolInstance:
        return m_bPoolInstance;
    case paramAutoStop:
        return m_bAutoStop;
    case paramTimemapLoop:
        return m_bLoop;
    default:
        return ItemBasicSerializer::GetParameterBool(nIndex);
    }
}

void K3DSubCompositionSerializer::SetParameterBool(int nIndex, bool f)
{
    switch (nIndex)
    {
    // Not a plain flag: showing may make the main instance, and hiding pools or deletes it.
    case paramCompVisible:
        SetCompositionVisible(f);
        break;
    case paramPoolInstance:
        // Affects only what happens to instances given up from now on. Those already in the pool
        // stay there, and NewInstance keeps drawing on them even when the flag is off.
        m_bPoolInstance = f;
        break;
    case paramAutoStop:
        m_bAutoStop = f;
        break;
    case paramTimemapLoop:
        m_bLoop = f;
        break;
    default:
        ItemBasicSerializer::SetParameterBool(nIndex, f);
        break;
    }
}

const wchar_t *K3DSubCompositionSerializer::GetParameterString(int nIndex)
{
    switch (nIndex)
    {
    case paramRefComposition:
        return ComposerText(m_strRefComposition);
    case paramTimemapMethod:
        // The index stays within the array because m_nMethod is set only by the constructor and by
        // the name search in SetParameterString.
        return s_methodNames[m_nMethod];
    default:
        return ItemBasicSerializer::GetParameterString(nIndex);
    }
}

void K3DSubCompositionSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    switch (nIndex)
    {
    case paramRefComposition: {
        // The text may be the item's own name: it is copied first.
        const std::wstring strName = pwszText != nullptr ? pwszText : L"";
        K3DSceneComposer *pComposer = GetComposer();
        // An empty name, a missing composer or an unknown name all give null. SelectComposition
        // then drops the instances but keeps the name, so that AttachControllers can look it up
        // again later.
        CompositionInfo *pInfo =
            !strName.empty() && pComposer != nullptr ? pComposer->FindCompositionInfo(strName.c_str(), true) : nullptr;
        SelectComposition(pInfo, strName.c_str());
        break;
    }
    case paramTimemapMethod:
        // A null or unknown name leaves the method as it was.
        if (pwszText != nullptr)
            for (int32_t i = 0; i < methodCount; ++i)
                if (wcscmp(pwszText, s_methodNames[i]) == 0)
                    m_nMethod = i;
        break;
    default:
        ItemBasicSerializer::SetParameterString(nIndex, pwszText);
        break;
    }
}

bool K3DSubCompositionSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    switch (nIndex)
    {
    case paramRefComposition: {
        K3DSceneComposer *pComposer = GetComposer();
        if (pComposer == nullptr)
            return false;
        std::vector<KSystem::KString> ids;
        pComposer->EnumerateCompositionIds(ids, true);
        for (KSystem::KString &strId : ids)
        {
            KSystem::KString *pName = new KSystem::KString(ComposerText(strId));
            // A negative result means the array did not take the string, so it is still ours to
            // delete; otherwise the array holds it.
            if (options.Add(pName) < 0)
                delete pName;
        }
        return true;
    }
    case paramTimemapMethod:
        for (const wchar_t *pwszName : s_methodNames)
        {
            KSystem::KString *pName = new KSystem::KString(pwszName);
            if (options.Add(pName) < 0)
                delete pName;
        }
        return true;
    default:
        return ItemBasicSerializer::GetParameterOptions(nIndex, options);
    }
}

bool K3DSubCompositionSerializer::IsParameterEnabled(int nIndex)
{
    if ((nIndex >= paramVisible && nIndex <= 11) || nIndex == paramItemClass)
        return false;
    // Follows what the clock reads: the offset is used only by the frame method, and the frame is
    // an input only in the timemap method, elsewhere being overwritten as time advances.
    switch (nIndex)
    {
    case paramTimemapMethod:
        return m_bCompVisible;
    case paramTimemapLoop:
        return m_bCompVisible && m_nMethod != methodTimemap;
    case paramTimemapOffset:
        return m_bCompVisible && m_nMethod == methodFrame;
    case paramTimemapFrame:
        return m_bCompVisible && m_nMethod == methodTimemap;
    default:
        return true;
    }
}

const wchar_t *K3DSubCompositionSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 2 ? kGroupNames[nGroup] : nullptr;
}

// Instances ---------------------------------------------------------------------------------

void K3DSubCompositionSerializer::SelectComposition(CompositionInfo *pInfo, const wchar_t *pwszName)
{
    // Stored before the early return below, so the name changes even when the selected record does
    // not.
    m_strRefComposition.SetString(pwszName != nullptr ? pwszName : L"");
    // Selecting the same record again keeps the instances. A caller that wants them rebuilt must
    // select null first, as AttachControllers does.
    if (pInfo == m_pSelected)
        return;
    Composition *pMain = nullptr;
    // The instances are moved out under the lock and torn down after it, since stopping and
    // deleting them runs code of other items.
    KSystem::KArray<Composition *> shown, pooled;
    {
        NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
        pMain = m_pMain;
        m_pMain = nullptr;
        shown.AddArray(m_active.GetBuffer(), m_active.GetLength());
        shown.AddArray(m_instancing.GetBuffer(), m_instancing.GetLength());
        pooled.AddArray(m_pool.GetBuffer(), m_pool.GetLength());
        m_active.Resize(0);
        m_instancing.Resize(0);
        m_pool.Resize(0);
        // The record changes under the same lock that empties the pool. NewInstance takes a pooled
        // instance without checking its composition, so the pool must never hold one made from an
        // earlier selection.
        m_pSelected = pInfo;
    }
    if (pMain != nullptr)
    {
        ReleaseInstance(pMain);
        DeleteInstance(pMain);
    }
    // Instances lent to other items are deleted here too, without notice. A borrower has to ask
    // HasInstance before it uses its pointer again.
    for (uint32_t i = 0; i < shown.GetLength(); ++i)
    {
        ReleaseInstance(shown[i]);
        DeleteInstance(shown[i]);
    }
    for (uint32_t i = 0; i < pooled.GetLength(); ++i)
        ReleaseInstance(pooled[i]);
    for (uint32_t i = 0; i < pooled.GetLength(); ++i)
        DeleteInstance(pooled[i]);
    // While the item is hidden no main instance is made; SetCompositionVisible makes it when the
    // item is shown.
    if (m_bCompVisible)
        MakeMainInstance();
}

void K3DSubCompositionSerializer::MakeMainInstance()
{
    Composition *pInstance = NewInstance();
    if (pInstance == nullptr)
        return;
    // A new instance, or one from the pool, can stand at another frame than the item's clock.
    if (pInstance->GetPosition() != m_rFrame)
    {
        // SeekInstance writes the looped or clamped frame back into its argument. The copy keeps
        // that from changing m_rFrame here.
        double frame = m_rFrame;
        SeekInstance(pInstance, frame, Composition::modeJump);
    }
    pInstance->Play();
    // Published last, so that commands and views handed on by CollectInstances do not reach an
    // instance that is still being set up.
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    m_pMain = pInstance;
}

void K3DSubCompositionSerializer::SetCompositionVisible(bool fVisible)
{
    m_bCompVisible = fVisible;
    if (!fVisible)
    {
        Composition *pMain = nullptr;
        {
            NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
            pMain = m_pMain;
            m_pMain = nullptr;
            // Kept as it stands (still playing, no "StopItem") for the
            // moment it is shown again.
            if (pMain != nullptr && m_bPoolInstance && m_pool.Add(pMain) >= 0)
                return;
        }
        // Reached when pooling is off or the pool could not take the instance.
        if (pMain != nullptr)
        {
            ReleaseInstance(pMain);
            DeleteInstance(pMain);
        }
        return;
    }
    // Showing an item that is already shown keeps the main instance and its playback.
    if (m_pMain == nullptr)
        MakeMainInstance();
}

K3DScene *K3DSubCompositionSerializer::OwnerScene()
{
    Composition *pOwner = GetComposition();
    // The scene of the owning composition comes first, then that of the first registered view. The
    // result is null when there is neither.
    if (K3DScene *pScene = pOwner != nullptr ? pOwner->GetScene() : nullptr)
        return pScene;
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    return m_views.GetLength() != 0 ? m_views[0]->scene.Get() : nullptr;
}

K3DSceneComposer::Composition *K3DSubCompositionSerializer::NewInstance()
{
    if (CreatingScope::IsCreating(this))
        return nullptr;
    CreatingScope scope(this);
    Composition *pInstance = nullptr;
    {
        NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
        // The instance pooled last is reused first.
        if (m_pool.GetLength() != 0)
            pInstance = m_pool.RemoveLast();
    }
    if (pInstance != nullptr)
    {
        pInstance->SetScriptObject(nullptr);
        // A pooled instance may have been shown at a record's place.
        SetInstancePlacement(pInstance, K3DMatrix(1, 1, 1), K3DVector(), Color3D(0xFFFFFFFFu, 0), 0);
        // A pooled instance needs no more than this: SendCommand and PrepareControllers also reach
        // the pool, so it has kept up with initialization and views. Its playback position is
        // still the old one, which callers correct by a seek or by applying a first frame.
        if (m_bStarted)
            pInstance->StartItem();
        return pInstance;
    }
    if (m_pSelected == nullptr)
        return nullptr;
    // The owner is passed on to CreateComposition, which needs it to recognise a composition that
    // would enclose itself.
    Composition *pOwner = GetComposition();
    K3DSceneComposer *pComposer = pOwner != nullptr ? pOwner->GetComposer() : GetComposer();
    if (pComposer == nullptr)
        return nullptr;
    // Null when the record is that of the owning composition or of one
    // enclosing it: a composition never contains itself.
    pInstance = pComposer->CreateComposition(m_pSelected, pOwner, 0);
    if (pInstance == nullptr)
        return nullptr;
    pInstance->SetScriptObject(nullptr);
    SetInstancePlacement(pInstance, K3DMatrix(1, 1, 1), K3DVector(), Color3D(0xFFFFFFFFu, 0), 0);
    pInstance->SetHostItem(static_cast<K3DSceneItem *>(this));
    // Driven from this item, not by its own clock.
    pInstance->DisableSelfClock();
    // A new instance has missed the events the item already had. They are replayed in order:
    // initialization, then the known views, then the start; ReleaseInstance undoes them.
    if (m_bInitialized)
        pInstance->InitializeItem(OwnerScene());
    std::vector<ViewRecord> views;
    // The loop runs on a copy, because preparing an instance may come back to this item and change
    // m_views.
    CopyViews(views);
    for (ViewRecord &view : views)
        pInstance->PrepareControllers((uint32_t)(uintptr_t)view.scene.Get(), view.nView,
                                      (uint32_t)(uintptr_t)view.producer.Get());
    // Without this, an instance made after the item's own StartItem would never receive one, since
    // SendCommand reaches only the instances that exist when the command arrives.
    if (m_bStarted)
        pInstance->StartItem();
    return pInstance;
}

void K3DSubCompositionSerializer::CopyViews(std::vector<ViewRecord> &views)
{
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    for (uint32_t i = 0; i < m_views.GetLength(); ++i)
        views.push_back(ViewRecord{m_views[i]->nView, m_views[i]->producer, m_views[i]->scene});
}

// Counterpart of the set-up in NewInstance: stop, finish, then detach from each view, the first
// two only if the item itself is in that state. It neither deletes the instance nor takes it out
// of a list.
void K3DSubCompositionSerializer::ReleaseInstance(Composition *pInstance)
{
    if (pInstance == nullptr)
        return;
    if (m_bStarted)
        pInstance->StopItem();
    if (m_bInitialized)
        pInstance->FinishItem();
    std::vector<ViewRecord> views;
    CopyViews(views);
    for (ViewRecord &view : views)
        pInstance->FinishControllers((uint32_t)(uintptr_t)view.scene.Get(), (uint32_t)(uintptr_t)view.producer.Get());
}

K3DSceneComposer::Composition *K3DSubCompositionSerializer::CreateInstance()
{
    Composition *pInstance = NewInstance();
    if (pInstance == nullptr)
        return nullptr;
    {
        // Its first frame may ask for instances too.
        CreatingScope scope(this);
        // A lent instance begins at frame 0 whatever the item's own frame is, which also resets
        // one that comes from the pool part-way through. From then on Update advances it from its
        // own position.
        pInstance->ApplySequencersToChildren(0.0, Composition::modeInitial);
        pInstance->Play();
    }
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    if (m_active.Add(pInstance) < 0)
    {
        // No room to keep it: it cannot be handed out.
        m_awaitingDeletion.Add(pInstance);
        return nullptr;
    }
    return pInstance;
}

void K3DSubCompositionSerializer::RemoveInstance(Composition *pInstance)
{
    if (pInstance == nullptr)
        return;
    {
        NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
        // Only lent instances are accepted. A pointer asked for twice, already deleted, or
        // belonging to the main slot or the instancing list is not found and is ignored; the
        // search compares addresses and does not touch the object.
        const int nIndex = m_active.Find(pInstance);
        if (nIndex < 0)
            return;
        // Taken out before it is stopped, so that from here on neither Update nor a command of
        // this item reaches it as a lent instance.
        m_active.RemoveAt((uint32_t)nIndex);
    }
    if (m_bPoolInstance)
    {
        // A pooled instance is stopped but stays initialized and attached to its views, which is
        // what makes reusing it cheap.
        pInstance->StopItem();
        NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
        if (m_pool.Add(pInstance) >= 0)
            return;
        m_awaitingDeletion.Add(pInstance);
        return;
    }
    // Without pooling the instance is fully shut down now, but its memory is given up only by
    // ProcessRemovedInstances or FlushRemovedInstances.
    ReleaseInstance(pInstance);
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    m_awaitingDeletion.Add(pInstance);
}

uint32_t K3DSubCompositionSerializer::LengthOf(const KSystem::KArray<Composition *> &list)
{
    // The list is one of this item's own arrays, passed by reference, so it must be read under
    // m_lock.
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    return list.GetLength();
}

K3DSceneComposer::Composition *K3DSubCompositionSerializer::ElementOf(const KSystem::KArray<Composition *> &list,
                                                                      uint32_t nIndex)
{
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    // The count a caller read earlier may be out of date by now, so an index past the end gives
    // null, and callers walking a list must expect it.
    return nIndex < list.GetLength() ? list[nIndex] : nullptr;
}

bool K3DSubCompositionSerializer::HasInstance(Composition *pInstance)
{
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    // Compares addresses without dereferencing, so a borrower can ask about an instance that may
    // have been deleted since.
    return pInstance != nullptr && m_active.Find(pInstance) >= 0;
}

uint32_t K3DSubCompositionSerializer::GetInstanceCount()
{
    return LengthOf(m_active);
}

K3DSceneComposer::Composition *K3DSubCompositionSerializer::GetInstanceAt(uint32_t nIndex)
{
    return ElementOf(m_active, nIndex);
}

uint32_t K3DSubCompositionSerializer::GetPoolCount()
{
    return LengthOf(m_pool);
}

K3DSceneComposer::Composition *K3DSubCompositionSerializer::GetPooledAt(uint32_t nIndex)
{
    return ElementOf(m_pool, nIndex);
}

uint32_t K3DSubCompositionSerializer::GetInstancingCount()
{
    return LengthOf(m_instancing);
}

K3DSceneComposer::Composition *K3DSubCompositionSerializer::GetInstancingAt(uint32_t nIndex)
{
    return ElementOf(m_instancing, nIndex);
}

uint32_t K3DSubCompositionSerializer::GetAwaitingDeletionCount()
{
    return LengthOf(m_awaitingDeletion);
}

uint32_t K3DSubCompositionSerializer::GetViewCount()
{
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    return m_views.GetLength();
}

uint32_t K3DSubCompositionSerializer::GetRecordCount()
{
    // These are the records waiting for the next PrepareFrame, which empties them; after it the
    // count is 0 until new ones arrive.
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    return m_recordMatrices.GetLength();
}

bool K3DSubCompositionSerializer::GetRecord(uint32_t nIndex, K4DFloatMatrix &matrix, Color3D &color, uint32_t &nFrame)
{
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    if (nIndex >= m_recordMatrices.GetLength())
        return false;
    // One index addresses all three arrays, which AppendRecord keeps at the same length.
    matrix = m_recordMatrices[nIndex];
    color = m_recordColors[nIndex];
    nFrame = m_recordFrames[nIndex];
    return true;
}

void K3DSubCompositionSerializer::RequestRemoveInstance(Composition *pInstance)
{
    if (pInstance == nullptr)
        return;
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    // An instance is listed once however often it is asked for. Nothing is removed until
    // ProcessRemovedInstances or FlushRemovedInstances runs, so this can be called while the
    // instance is being updated.
    if (m_removeRequests.Find(pInstance) < 0)
        m_removeRequests.Add(pInstance);
}

void K3DSubCompositionSerializer::FlushRemovedInstances()
{
    KSystem::KArray<Composition *> requests, doomed;
    {
        // The requests are copied and cleared first, because RemoveInstance takes the lock itself
        // and the code it runs may add new requests, which then wait for the next round.
        NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
        requests.AddArray(m_removeRequests.GetBuffer(), m_removeRequests.GetLength());
        m_removeRequests.Resize(0);
    }
    // Counting down by testing before the decrement works for an unsigned index: with no requests
    // the first test fails and the body never runs.
    for (uint32_t i = requests.GetLength(); i-- > 0;)
        RemoveInstance(requests[i]);
    {
        NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
        doomed.AddArray(m_awaitingDeletion.GetBuffer(), m_awaitingDeletion.GetLength());
        m_awaitingDeletion.Resize(0);
    }
    // Deletes at once, without the scene's queue, unlike ProcessRemovedInstances.
    for (uint32_t i = 0; i < doomed.GetLength(); ++i)
        DeleteInstance(doomed[i]);
}

void K3DSubCompositionSerializer::ProcessRemovedInstances(K3DScene *pScene)
{
    KSystem::KArray<Composition *> requests;
    {
        NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
        requests.AddArray(m_removeRequests.GetBuffer(), m_removeRequests.GetLength());
        m_removeRequests.Resize(0);
    }
    for (uint32_t i = requests.GetLength(); i-- > 0;)
        RemoveInstance(requests[i]);
    DelayRemoveInstanceProc *pProcedure = nullptr;
    {
        NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
        // With nothing to delete, no procedure is made or posted, so an ordinary frame costs the
        // queue nothing.
        if (m_awaitingDeletion.GetLength() == 0)
            return;
        // The constructor empties m_awaitingDeletion while the lock is held, so an instance
        // belongs either to the item or to the procedure, never to both.
        pProcedure = new DelayRemoveInstanceProc(m_awaitingDeletion);
    }
    // The render side may still be drawing them: the scene's removal queue
    // deletes them (at once when it runs no thread).
    if (pScene != nullptr)
        pScene->PostRemovalProcedure(pProcedure, nullptr, false);
    else
    {
        pProcedure->Execute();
        delete pProcedure;
    }
}

void K3DSubCompositionSerializer::SeekInstance(Composition *pInstance, double &frame, int nMode)
{
    // The frame is both input and output: the caller gets back the frame that was really used,
    // after looping, clamping and jumps. The item's m_rFrame therefore stays within the
    // composition.
    if (m_pSelected == nullptr || pInstance == nullptr)
        return;
    const uint64_t nTotal = m_pSelected->GetTotalFrames();
    const double total = (double)nTotal;
    // Loops or clamps a frame; true when it is the end.
    const auto mapFrame = [&](double &f) {
        f = FiniteFrame(f);
        // With 100 frames, 250 becomes 250 - 2 * 100 = 50, and -30 becomes -30 + 100 = 70. A
        // composition with no frames skips the loop, which would divide by zero.
        if (m_bLoop && nTotal > 0)
        {
            if (f < 0.0 || f >= total)
                f -= std::floor(f / total) * total;
            // Rounding may leave a frame just below 0 or at the total.
            if (f < 0.0 || f >= total)
                f = 0.0;
            return false;
        }
        // With 100 frames, 130 becomes 100 and counts as the end, while -5 becomes 0. An empty
        // composition is at its end at once, since 0 >= 0.
        f = std::min(total, std::max(0.0, f));
        return f >= total;
    };
    bool fEnd = mapFrame(frame);
    // When the position has not changed the sequencers are not applied again; only the late
    // controller update runs.
    if (frame == pInstance->GetPosition())
        pInstance->LateUpdateControllers(frame, nMode);
    else
    {
        // Playing cannot run backwards. When a loop over 100 frames goes from 98 to 102, the
        // mapped frame is 2, below the current position, so the step is made as a jump.
        if ((nMode == Composition::modePlay || nMode == Composition::modeRefresh) && frame < pInstance->GetPosition())
            nMode = Composition::modeJump;
        pInstance->ApplySequencersToChildren(frame, nMode);
        // A command that jumps to its own frame, or two that jump to each
        // other, ask again on every seek: the rest waits for the next one.
        double target = 0.0;
        for (int nJumps = 0; nJumps < maxJumpsPerSeek && pInstance->TakePendingJump(target); ++nJumps)
        {
            // A jump target is looped or clamped like any other frame and decides anew whether the
            // end is reached. Handing it back through frame makes the caller's clock go on from
            // the target.
            fEnd = mapFrame(target);
            pInstance->ApplySequencersToChildren(target, Composition::modeJump);
            frame = target;
        }
    }
    // Tested after the jumps, so a command at the last frame that jumps back to an earlier one
    // keeps the instance from being stopped.
    if (fEnd && m_bAutoStop)
        pInstance->StopItem();
}

// Commands, attachment and views -------------------------------------------------------------

void K3DSubCompositionSerializer::CollectInstances(KSystem::KArray<Composition *> &list, bool fActive, bool fPooled)
{
    // The main and instancing instances are always included, the lent and pooled ones on request.
    // Callers work on this copy without the lock, so the calls they make may change the lists.
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    if (m_pMain != nullptr)
        list.Add(m_pMain);
    if (fActive)
        list.AddArray(m_active.GetBuffer(), m_active.GetLength());
    list.AddArray(m_instancing.GetBuffer(), m_instancing.GetLength());
    if (fPooled)
        list.AddArray(m_pool.GetBuffer(), m_pool.GetLength());
}

void K3DSubCompositionSerializer::SendCommand(const wchar_t *pwszCommand, uint32_t a, uint32_t b, uint32_t c)
{
    ItemBasicSerializer::SendCommand(pwszCommand, a, b, c);
    if (pwszCommand == nullptr)
        return;
    // The pool gets only InitializeItem and FinishItem. Other commands skip it, and NewInstance
    // starts a pooled instance when it is taken out.
    bool fPooled = false;
    if (wcscmp(pwszCommand, L"InitializeItem") == 0)
    {
        m_bInitialized = true;
        fPooled = true;
    }
    else if (wcscmp(pwszCommand, L"FinishItem") == 0)
    {
        m_bInitialized = false;
        fPooled = true;
    }
    else if (wcscmp(pwszCommand, L"StartItem") == 0)
        m_bStarted = true;
    else if (wcscmp(pwszCommand, L"StopItem") == 0)
        m_bStarted = false;
    // Collected after the flags are set: an instance made while the command is being handed on is
    // not in this list, but NewInstance brings it up to date from the flags.
    KSystem::KArray<Composition *> list;
    CollectInstances(list, true, fPooled);
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        list[i]->SendCommand(pwszCommand, a, b, c);
}

int K3DSubCompositionSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    int nResult = ItemBasicSerializer::AttachControllers(pComposition, nMask);
    if ((nMask & 4) != 0)
    {
        // Copied, because SelectComposition writes to m_strRefComposition, the very string this
        // text comes from.
        const std::wstring strName = ComposerText(m_strRefComposition);
        // Selecting null first drops the old instances. Without it, finding the same record again
        // would return early in SelectComposition and nothing would be rebuilt.
        SelectComposition(nullptr, strName.c_str());
        if (!strName.empty())
        {
            K3DSceneComposer *pComposer = GetComposer();
            SelectComposition(pComposer != nullptr ? pComposer->FindCompositionInfo(strName.c_str(), true) : nullptr,
                              strName.c_str());
        }
    }
    KSystem::KArray<Composition *> list;
    CollectInstances(list, false, true);
    // Each instance is attached to itself as the composition, not to the one that owns this item.
    // The result bits are merged, so a bit set by one instance is reported for the item.
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        nResult |= list[i]->AttachControllers(static_cast<ItemSerializer *>(list[i]), nMask);
    return nResult;
}

void K3DSubCompositionSerializer::PrepareControllers(uint32_t a, uint32_t b, uint32_t c)
{
    ItemBasicSerializer::PrepareControllers(a, b, c);
    KSystem::KArray<Composition *> list;
    // The pool is included, because NewInstance does not prepare views again for an instance it
    // takes from there.
    CollectInstances(list, true, true);
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        list[i]->PrepareControllers(a, b, c);
    KGLSecondaryViewProducer *pProducer = reinterpret_cast<KGLSecondaryViewProducer *>((uintptr_t)c);
    K3DScene *pScene = reinterpret_cast<K3DScene *>((uintptr_t)a);
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    ViewRecord *pRecord = nullptr;
    // A producer has one record. Preparing it again overwrites the view number and scene below, so
    // NewInstance later replays just the latest values.
    for (uint32_t i = 0; i < m_views.GetLength() && pRecord == nullptr; ++i)
        if (m_views[i]->producer.Get() == pProducer)
            pRecord = m_views[i];
    if (pRecord == nullptr)
    {
        pRecord = new ViewRecord;
        if (m_views.Add(pRecord) < 0)
        {
            delete pRecord;
            return;
        }
    }
    pRecord->nView = b;
    pRecord->producer = pProducer;
    pRecord->scene = pScene;
}

void K3DSubCompositionSerializer::FinishControllers(uint32_t a, uint32_t b)
{
    ItemBasicSerializer::FinishControllers(a, b);
    KSystem::KArray<Composition *> list;
    CollectInstances(list, true, true);
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        list[i]->FinishControllers(a, b);
    KGLSecondaryViewProducer *pProducer = reinterpret_cast<KGLSecondaryViewProducer *>((uintptr_t)b);
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    // Goes from the end down, since RemoveAt shifts the later records and an ascending loop would
    // step over one.
    for (uint32_t i = m_views.GetLength(); i-- > 0;)
        if (m_views[i]->producer.Get() == pProducer)
        {
            delete m_views[i];
            m_views.RemoveAt(i);
        }
}

// The clock --------------------------------------------------------------------------------------

void K3DSubCompositionSerializer::ApplySequencers(double frame, int nMode)
{
    ItemBasicSerializer::ApplySequencers(frame, nMode);
    Composition *pMain = m_pMain;
    // While the main instance is absent or not playing, the item's frame stands still.
    if (pMain != nullptr && pMain->IsPlaying())
    {
        if (m_nMethod == methodFrame)
        {
            // A jump sets the frame outright, while playing adds the parent's progress. With an
            // offset of 10, a jump to parent frame 50 gives 40, and playing on to 52 gives 40 + 2
            // = 42. Adding differences lets a loop or jump inside the composition persist instead
            // of being overwritten on the next frame.
            if (nMode != Composition::modePlay && nMode != Composition::modeRefresh)
                m_rFrame = frame - m_rOffset;
            else
                m_rFrame += frame - m_rLastParentTime;
            SeekInstance(pMain, m_rFrame, nMode);
        }
        else if (m_nMethod == methodTimemap)
            SeekInstance(pMain, m_rFrame, Composition::modePlay);
    }
    // Recorded on every call, even when nothing was sought, so that resuming playback or changing
    // to the frame method does not add the time that passed in between.
    m_rLastParentTime = frame;
}

void K3DSubCompositionSerializer::Update(K3DScene *pScene, uint32_t msElapsed)
{
    ItemBasicSerializer::Update(pScene, msElapsed);
    // With no time elapsed only the base update runs; removals wait as well.
    if (msElapsed == 0)
        return;
    // Done before the lists are read, so instances asked to go are not advanced once more.
    ProcessRemovedInstances(pScene);
    const double seconds = (double)msElapsed / 1000.0;
    // Frames per second, as a fraction: 30000 over a scale of 1001 is about 29.97, so 100 ms
    // advance about 3 frames. With no selection or a scale of 0 the rate stays 0 and time stands
    // still, with no division by zero.
    double rate = 0.0;
    if (m_pSelected != nullptr && m_pSelected->GetFrameScale() != 0)
        rate = (double)m_pSelected->GetFramesPerSec() / (double)m_pSelected->GetFrameScale();
    if (Composition *pMain = m_pMain)
    {
        if (m_nMethod == methodTimer && pMain->IsPlaying())
        {
            // The timer method ignores the parent's frame: it runs at the composition's own rate
            // and continues from wherever SeekInstance left m_rFrame.
            m_rFrame += rate * seconds;
            SeekInstance(pMain, m_rFrame, Composition::modePlay);
        }
        pMain->Update(pScene, msElapsed);
    }
    // Updating an instance may lend or take back others, so the loop runs on a copy.
    // RemoveInstance only queues a deletion, so a pointer in the copy outlives a removal made that
    // way during the loop.
    KSystem::KArray<Composition *> active;
    {
        NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
        active.AddArray(m_active.GetBuffer(), m_active.GetLength());
    }
    for (uint32_t i = 0; i < active.GetLength(); ++i)
    {
        Composition *pInstance = active[i];
        if (pInstance->IsPlaying())
        {
            // Lent instances play at the composition's own rate whatever the item's timemap
            // method, each from its own position. The frame is a local value, so m_rFrame is not
            // affected.
            double t = pInstance->GetPosition() + rate * seconds;
            SeekInstance(pInstance, t, Composition::modePlay);
        }
        pInstance->Update(pScene, msElapsed);
    }
}

void K3DSubCompositionSerializer::PrepareFrame(K3DScene *pScene)
{
    // Before anything is prepared, so that an instance on its way to deletion is not handed to the
    // scene again.
    ProcessRemovedInstances(pScene);
    // Shown means that bit 0 is set and bit 12 is clear; both are tested in one comparison.
    const bool fShown = (GetFlags() & 0x1001) == 1;
    uint32_t nMask = 1u << kClassPrerender;
    if ((GetCombinedFlags() &
         (K3DSceneComposer::Controller::flagPrepareRender | K3DSceneComposer::Controller::flagItemRender |
          K3DSceneComposer::Controller::flagBeforeAfterRender)) != 0)
        nMask |= GetCombinedMask();
    // Besides preparing the instance, this collects its class bits into nMask, so that the item
    // ends up in each render class one of its instances needs.
    const auto prepare = [&](Composition *pInstance, bool fVisible) {
        if (pScene != nullptr)
            pScene->PrepareSpace(SpaceOf(pInstance), fVisible);
        nMask |= SpaceOf(pInstance)->GetClassBits();
    };
    // comp_visible hides only the main instance; lent and instancing instances follow the item's
    // own visibility.
    if (Composition *pMain = m_pMain)
        prepare(pMain, fShown && m_bCompVisible);
    KSystem::KArray<Composition *> active;
    {
        NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
        active.AddArray(m_active.GetBuffer(), m_active.GetLength());
    }
    for (uint32_t i = 0; i < active.GetLength(); ++i)
        prepare(active[i], fShown);

    K3DMatrix R;
    K3DVector P;
    K3DSceneItem::GetGlobalTransform(R, P);
    K3DMatrix Ri;
    Ri.InverseOf(R);
    K3DVector offset;
    // Records are placed relative to the item's position at the previous PrepareFrame. With no
    // rotation, that position at x = 10 and the item now at 12, the offset is -2: a record at 3
    // lands at local 1, which is 13 in the outer frame, just as 10 + 3.
    Ri.TransformVector(offset, K3DVector(m_vLastPosition.x - P.x, m_vLastPosition.y - P.y, m_vLastPosition.z - P.z));
    KSystem::KArray<Composition *> retired;
    {
        // Held over the whole pairing, so records cannot arrive half-way. NewInstance takes the
        // same lock inside this block, so the lock has to be one that its own thread can enter
        // again.
        NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
        const uint32_t nRecords = m_recordMatrices.GetLength();
        uint32_t nShown = 0;
        for (uint32_t i = 0; i < nRecords; ++i)
        {
            // The record with index i uses the instancing instance with index i, so an instance
            // goes on from frame to frame as long as the order of the records holds. New ones are
            // made only when the list is too short.
            Composition *pInstance = nShown < m_instancing.GetLength() ? m_instancing[nShown] : nullptr;
            if (pInstance == nullptr)
            {
                pInstance = NewInstance();
                // When no instance can be had, the remaining records are dropped for this frame.
                if (pInstance == nullptr)
                    break;
                if (m_instancing.Add(pInstance) < 0)
                {
                    m_awaitingDeletion.Add(pInstance);
                    break;
                }
            }
            ++nShown;
            const K4DFloatMatrix &r = m_recordMatrices[i];
            const K3DMatrix M(r.m[0][0], r.m[0][1], r.m[0][2], r.m[1][0], r.m[1][1], r.m[1][2], r.m[2][0], r.m[2][1],
                              r.m[2][2]);
            K3DVector t;
            Ri.TransformVector(t, K3DVector(r.m[0][3], r.m[1][3], r.m[2][3]));
            const Color3D &color = m_recordColors[i];
            // The inverse of the item's rotation brings the record into the item's frame, in which
            // instances are placed. Transparency is the reverse of the colour's top byte: 0xFF
            // gives 0, 0x80 gives 127 and 0 gives 255.
            SetInstancePlacement(pInstance, Ri * M, K3DVector(t.x + offset.x, t.y + offset.y, t.z + offset.z), color,
                                 255 - (int32_t)(color.rgbMul >> 24));
            const double frame = (double)m_recordFrames[i];
            // Records drive the playback directly: forwards it plays, backwards it jumps, and at
            // the same frame nothing is applied. The frame is not looped or clamped here, and
            // auto_stop plays no part.
            if (pInstance->GetPosition() < frame)
                pInstance->ApplySequencersToChildren(frame, Composition::modePlay);
            else if (pInstance->GetPosition() > frame)
                pInstance->ApplySequencersToChildren(frame, Composition::modeJump);
            prepare(pInstance, fShown);
        }
        // Instances beyond the number of records are taken off the end of the list. They are only
        // noted here and stopped after the lock is released.
        for (uint32_t i = nShown; i < m_instancing.GetLength(); ++i)
            retired.Add(m_instancing[i]);
        if (m_instancing.GetLength() > nShown)
            m_instancing.Resize(nShown);
        // Records serve for one frame, so emitters and controllers have to deliver them anew each
        // time.
        m_recordMatrices.Resize(0);
        m_recordColors.Resize(0);
        m_recordFrames.Resize(0);
        // Kept for the next frame's offset and for GetParticleTransform. It must come after the
        // offset was computed above, or the item's movement would be lost.
        m_vLastPosition = P;
    }
    for (uint32_t i = 0; i < retired.GetLength(); ++i)
    {
        retired[i]->StopItem();
        NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
        // Retired instances go to the pool whether or not pool_instance is on, since the number of
        // records may rise again at the next frame.
        if (m_pool.Add(retired[i]) < 0)
            m_awaitingDeletion.Add(retired[i]);
    }
    // Replaces the whole mask, so classes that no instance needs any longer drop out; the
    // prerender bit was put in at the start.
    SetExtraClasses(nMask);
}

// Item events ----------------------------------------------------------------------------------------

int32_t K3DSubCompositionSerializer::OnAttachRenderDevice(K3DRenderDevice *pDevice)
{
    const int32_t nResult = ItemBasicSerializer::OnAttachRenderDevice(pDevice);
    KSystem::KArray<Composition *> list;
    // Pooled instances are left out: the device goes to those in use.
    CollectInstances(list, true, false);
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        SpaceOf(list[i])->AttachRenderDevice(pDevice);
    return nResult;
}

int32_t K3DSubCompositionSerializer::OnItemNotify(K3DRenderDevice *pDevice, int32_t nWord)
{
    const int32_t nResult = ItemBasicSerializer::OnItemNotify(pDevice, nWord);
    K3DScene *pScene = OwnerScene();
    // A hidden item still prepares one instance, which then waits in the
    // pool for the moment the item is shown.
    if (!m_bCompVisible && m_bPoolInstance)
        if (Composition *pSpare = CreateInstance())
        {
            // The spare is notified here because it goes back to the pool and the list below
            // leaves the pool out. At the next notification CreateInstance takes it from the pool
            // again, so spares do not pile up.
            pSpare->NotifyWithScene(pDevice, pScene, nWord);
            RemoveInstance(pSpare);
        }
    KSystem::KArray<Composition *> list;
    CollectInstances(list, true, false);
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        list[i]->NotifyWithScene(pDevice, pScene, nWord);
    return nResult;
}

void K3DSubCompositionSerializer::OnPostUpdate(K3DScene *pScene, int32_t nRenderClass)
{
    ItemBasicSerializer::OnPostUpdate(pScene, nRenderClass);
    if (nRenderClass == kClassPrerender)
    {
        // The instancing entries of the item's own controllers are records
        // of the coming frame.
        for (int i = 0; i < GetControllerCount(); ++i)
        {
            K3DSceneComposer::Controller *pController = GetControllerAt(i);
            if (pController == nullptr || (pController->GetFlags() & K3DSceneComposer::Controller::flagDisabled) != 0)
                continue;
            // The entries are an optional interface of a controller, found by a run-time cast;
            // controllers without it contribute nothing.
            if (auto *pEntries = dynamic_cast<K3DInstancingEntryInterface *>(pController))
            {
                const K4DFloatMatrix *pMatrices = nullptr;
                const Color3D *pColors = nullptr;
                const int32_t n = pEntries->GetInstanceEntries(pMatrices, pColors);
                // They join the same arrays as the particle records and are shown by the next
                // PrepareFrame.
                AddInstances(pMatrices, pColors, n, this);
            }
        }
    }
    KSystem::KArray<Composition *> list;
    CollectInstances(list, true, false);
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        SpaceOf(list[i])->PrepareRenderIfPresent(pScene, nRenderClass);
}

void K3DSubCompositionSerializer::OnItemCollision(K3DScene *pScene, K3DCollision *pCollision)
{
    ItemBasicSerializer::OnItemCollision(pScene, pCollision);
    // The scene is needed below for its collecting mask.
    if (pScene == nullptr)
        return;
    KSystem::KArray<Composition *> list;
    CollectInstances(list, true, false);
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        SpaceOf(list[i])->CollectCollidersIfPresent(pScene, pCollision, pScene->GetCollectingMask(), 0);
}

void K3DSubCompositionSerializer::OnItemRender(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1,
                                               uint32_t w2)
{
    ItemBasicSerializer::OnItemRender(pScene, pContext, w1, w2);
    if (pScene == nullptr)
        return;
    const int32_t nClass = pScene->GetCurrentClass();
    KSystem::KArray<Composition *> list;
    CollectInstances(list, true, false);
    for (uint32_t i = 0; i < list.GetLength(); ++i)
    {
        K3DSceneSpace *pSpace = SpaceOf(list[i]);
        // The class is checked first because it serves as a shift count. An instance is rendered
        // only in passes whose bit it has, as the item itself is called for the union of all its
        // instances' classes.
        if (k3dIsRenderClass(nClass) && ((pSpace->GetClassBits() >> nClass) & 1) != 0)
            pSpace->Render(pScene, pContext, 0, nClass, w1, w2);
    }
}

// Records ---------------------------------------------------------------------------------------------

bool K3DSubCompositionSerializer::GetAnimationLength(double &rSeconds)
{
    if (m_pSelected == nullptr)
        return false;
    const uint32_t nRate = m_pSelected->GetFramesPerSec();
    // Length of one pass, without offset or loop: 300 frames at a rate of 30000 with a scale of
    // 1001 last 300 * 1001 / 30000 = 10.01 seconds. A rate of 0 gives 0 but still reports success.
    rSeconds =
        nRate == 0 ? 0.0 : (double)m_pSelected->GetTotalFrames() * (double)m_pSelected->GetFrameScale() / (double)nRate;
    return true;
}

int32_t K3DSubCompositionSerializer::GetAnimationFrameCount()
{
    return m_pSelected != nullptr ? (int32_t)(uint32_t)m_pSelected->GetTotalFrames() : 0;
}

void K3DSubCompositionSerializer::GetParticleTransform(K3DMatrix &rotation, K3DVector &vOffset)
{
    rotation = K3DMatrix(1, 1, 1);
    // The counterpart of PrepareFrame, which adds m_vLastPosition to each record: the negated
    // position here makes the two cancel out.
    vOffset = K3DVector(-m_vLastPosition.x, -m_vLastPosition.y, -m_vLastPosition.z);
}

void K3DSubCompositionSerializer::AppendRecord(const K4DFloatMatrix &matrix, const Color3D &color, uint32_t nFrame)
{
    // Takes no lock of its own, so callers must hold m_lock. The old length is remembered as the
    // point to return to.
    const uint32_t n = m_recordMatrices.GetLength();
    if (n >= kMaxRecords)
        return;
    // The three arrays stay the same length.
    if (m_recordMatrices.Add(matrix) < 0 || m_recordColors.Add(color) < 0 || m_recordFrames.Add(nFrame) < 0)
    {
        // If one array could not grow, those that already did are cut back, and the record is lost
        // as a whole.
        m_recordMatrices.Resize(n);
        m_recordColors.Resize(n);
        m_recordFrames.Resize(n);
    }
}

void K3DSubCompositionSerializer::SetParticleSprites(uint32_t nCount, const K3DFloatVector4 *pPositions,
                                                     const uint32_t *pFrames, const Color3D *pColors,
                                                     const float *pSizes, const K3DFloatVector4 *pOrientations,
                                                     const float *pStretches)
{
    // Only the positions are required. A missing array gives size 1, stretch 1, no turn, white and
    // frame 0.
    if (pPositions == nullptr)
        return;
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    for (uint32_t i = 0; i < nCount; ++i)
    {
        const float s = pSizes != nullptr ? pSizes[i] : 1.0f;
        const float xs = pStretches != nullptr ? pStretches[i] : 1.0f;
        K3DFloatMatrix R(1, 1, 1);
        float fpRoll = 0.0f;
        if (pOrientations != nullptr)
        {
            const K3DFloatVector axis(pOrientations[i].x, pOrientations[i].y, pOrientations[i].z);
            // A direction of zero length has no rotation to offer, so the matrix stays as it was
            // set up.
            if (axis.Length() > 0)
                R.RotateForDirection(axis);
            fpRoll = pOrientations[i].w;
        }
        // The direction's turn, then the roll about the local Z axis, the
        // columns scaled by the size (the first one also stretched).
        const float c = std::cos(fpRoll), sn = std::sin(fpRoll);
        // With no turn, a roll of a quarter circle, size 2 and stretch 3, c is 0 and sn is 1: the
        // first column becomes (0, 6, 0) and the second (-2, 0, 0). The local X axis thus points
        // along Y, and only it is stretched.
        const float rows[3][3] = {{R.m00, R.m01, R.m02}, {R.m10, R.m11, R.m12}, {R.m20, R.m21, R.m22}};
        K4DFloatMatrix m;
        for (int row = 0; row < 3; ++row)
        {
            m.m[row][0] = (rows[row][0] * c + rows[row][1] * sn) * s * xs;
            m.m[row][1] = (rows[row][1] * c - rows[row][0] * sn) * s;
            m.m[row][2] = rows[row][2] * s;
        }
        m.m[0][3] = pPositions[i].x;
        m.m[1][3] = pPositions[i].y;
        m.m[2][3] = pPositions[i].z;
        m.m[3][3] = 1.0f;
        AppendRecord(m, pColors != nullptr ? pColors[i] : Color3D(0xFFFFFFFFu, 0), pFrames != nullptr ? pFrames[i] : 0);
    }
}

void K3DSubCompositionSerializer::SetParticleInstances(uint32_t nCount, const K3DFloatVector4 *pPositions,
                                                       const Range *pRanges, const uint32_t *pFrames,
                                                       const Color3D *pColors, const K3DFloatMatrix *pMatrices)
{
    if (pPositions == nullptr)
        return;
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    for (uint32_t i = 0; i < nCount; ++i)
    {
        K4DFloatMatrix m;
        if (pMatrices != nullptr)
        {
            const K3DFloatMatrix &r = pMatrices[i];
            const float rows[3][3] = {{r.m00, r.m01, r.m02}, {r.m10, r.m11, r.m12}, {r.m20, r.m21, r.m22}};
            for (int row = 0; row < 3; ++row)
                for (int col = 0; col < 3; ++col)
                    m.m[row][col] = rows[row][col];
        }
        else
            m.m[0][0] = m.m[1][1] = m.m[2][2] = 1.0f;
        // With ranges, the position is that of the range's first entry: if the range at index 2
        // starts at 5, the position is taken from index 5, while matrix, colour and frame still
        // come from index 2. The caller must see to it that these indexes lie within the
        // positions.
        const K3DFloatVector4 &p = pPositions[pRanges != nullptr ? pRanges[i].nFirst : i];
        m.m[0][3] = p.x;
        m.m[1][3] = p.y;
        m.m[2][3] = p.z;
        m.m[3][3] = 1.0f;
        AppendRecord(m, pColors != nullptr ? pColors[i] : Color3D(0xFFFFFFFFu, 0), pFrames != nullptr ? pFrames[i] : 0);
    }
}

void K3DSubCompositionSerializer::AddInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount,
                                               K3DSceneComposer::ItemSerializer *)
{
    if (pMatrices == nullptr || nCount <= 0)
        return;
    // Controller entries carry no frame of their own, so all of them show the item's current one.
    const double frame = FiniteFrame(m_rFrame);
    // Limited before the cast, because converting a double outside the range of the integer type
    // is undefined. A frame of -3 gives 0, and 12.9 gives 12.
    const uint32_t nFrame = frame <= 0.0 ? 0u : frame >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)frame;
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    for (int32_t i = 0; i < nCount; ++i)
        AppendRecord(pMatrices[i], pColors != nullptr ? pColors[i] : Color3D(0xFFFFFFFFu, 0), nFrame);
}

} // namespace KovaraGL
