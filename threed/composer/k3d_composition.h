// K3DSceneComposer::Composition: one playable scene of a document.  It is a
// composer space of a 3D scene with its settings record, a playback
// position in frames and a fixed-step frame clock that turns elapsed
// milliseconds into whole steps: each step seeks every sequencer of the
// tree to the next frame and updates the tree with the step's length inside
// a job group of the scene.  It owns the named items of its tree, names them
// uniquely and resolves item paths through nested compositions and bones.
//
// CompositionHolder is the face of an item that shows a composition inside
// another one; HostInterface the face of an editor that takes the reports
// of the tree's items.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/composer/k3d_composition_info.h"
#include "velnor/vn_object.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DSceneComposer::CompositionHolder : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(CompositionHolder)

public:
    virtual ~CompositionHolder();
    // The composition the item shows, or null.
    virtual Composition *GetHeldComposition() = 0;
};

class NSL_EXPORT K3DSceneComposer::HostInterface : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(HostInterface)

public:
    virtual ~HostInterface();
    virtual void ReportErrorAt(const wchar_t *pwszMessage, const wchar_t *pwszSource, int nLine,
                               const wchar_t *pwszLineText) = 0;
    virtual void OutputText(const wchar_t *pwszText) = 0;
};

class NSL_EXPORT K3DSceneComposer::Composition : public K3DSceneComposer::SpaceSerializer
{
    NSL_DECLARE_RUNTIME_CLASS(Composition)

public:
    using KGLObject::operator new;
    using KGLObject::operator delete;

    // Apply modes handed down with a frame.
    enum : int
    {
        modePlay = 0,
        modeRefresh = 1,
        modeJump = 2,
        modeInitial = 3,
    };
    enum : int
    {
        // Jumps taken within one clock step; one still pending waits for
        // the next step.
        maxJumpsPerStep = 16,
        // Numbered candidates tried for a unique name.
        maxNameNumber = 65535,
    };

    // What QueueRemoval records: the serializer whose child goes, the
    // child, and the child as a scene space (null for an item).
    struct PendingRemoval
    {
        ItemSerializer *m_pParent;
        ItemSerializer *m_pObject;
        K3DSceneSpace *m_pSpace;
    };

    Composition(K3DSceneComposer *pComposer, CompositionInfo *pInfo, Composition *pParent, int nNested);
    Composition(const wchar_t *pwszTypeWord, const DescriptorTable *pDescriptors, K3DSceneComposer *pComposer,
                CompositionInfo *pInfo, Composition *pParent, int nNested);
    ~Composition() override;

    // Playback state.
    void StartItem();
    void StopItem();
    void FinishItem();
    void InitializeItem(K3DScene *pScene);
    void Play();
    void Pause();
    bool IsPlaying() const { return m_bPlaying != 0; }
    bool IsPaused() const { return m_bPlaying != 0 && m_bPaused != 0; }
    bool IsFinished() const { return m_bFinished != 0; }
    void ClearFinished() { m_bFinished = 0; }
    // Hosts and timeline controllers set the two flags directly.
    void SetPlayState(bool fPlaying, bool fPaused);
    void Jump(double frame);
    bool IsJumpPending() const { return m_bJumpPending != 0; }
    bool TakePendingJump(double &frame);
    // The lock under which Jump and the takes of a pending jump write and
    // read the target with its flag (also the pending removals' lock).
    KSystem::KCriticalSection &GetJumpLock() { return m_lock; }
    double GetPosition() const { return m_position; }
    void SetStep(double step, bool fFractional);
    double GetStep() const { return m_step; }
    bool IsFractionalStep() const { return m_bFractionalStep != 0; }
    void DisableSelfClock() { m_bSelfClocked = 0; }
    bool IsSelfClocked() const { return m_bSelfClocked != 0; }
    void DisableFixedStep() { m_bFixedStep = 0; }
    bool IsFixedStep() const { return m_bFixedStep != 0; }
    void SetTimelineDisabled(bool f) { m_bTimelineDisabled = f ? 1 : 0; }
    bool IsTimelineDisabled() const { return m_bTimelineDisabled != 0; }
    uint32_t GetFrameLength() const { return m_msFrame; }
    int32_t GetRemainder() const { return m_msRemainder; }
    // One advance of the variable-step clock whatever the flags say, without
    // the tree update; nothing without a settings record.
    void AdvanceBy(K3DScene *pScene, uint32_t msElapsed);

    // Wiring.
    CompositionInfo *GetInfo() const { return m_info.Get(); }
    K3DSceneComposer *GetComposer() override;
    Composition *GetParent() const { return m_pParent; }
    K3DSceneSpace *GetSpace() const { return GetBoundSpace(); }
    void SetHostItem(K3DSceneItem *pItem);
    K3DSceneItem *GetHostItem() const { return m_host.Get(); }
    void SetScene(K3DScene *pScene) { m_pSceneOverride = pScene; }
    // Sets the scene override, then the device notification down the tree
    // as a space sends it.
    void NotifyWithScene(K3DRenderDevice *pDevice, K3DScene *pScene, int32_t nWord);
    void SetCompositionHost(HostInterface *pHost) { m_pEditorHost = pHost; }
    // The script object a host attaches: one more count is taken of the new
    // object, the old one is given back (through the context when the
    // holder names one).  Null drops it.
    void SetScriptObject(Velnor::VNObject *pObject, Velnor::VNContext *pContext = nullptr);
    Velnor::VNObject *GetScriptObject() const { return m_script.GetValue(); }
    // Projection, clear, distances, fog and border from the settings, then
    // the default camera under the scene's lock.
    void ApplySceneSettings(K3DScene *pScene, int32_t nOutputWidth, int32_t nOutputHeight);

    // Children and names.  1 when the named child could not be registered
    // (it then belongs to its parent serializer).
    int AddChild(SpaceSerializer *pParent, ItemSerializer *pChild, const wchar_t *pwszId);
    int AddNamedItem(const wchar_t *pwszId, ItemSerializer *pItem);
    // False, the text unchanged, when every numbered candidate is taken.
    bool MakeUniqueName(KSystem::KString &strId);
    void RemoveNamedItem(ItemSerializer *pItem);
    int RenameNamedItem(ItemSerializer *pItem, const wchar_t *pwszNewId);
    // The object leaves its parent's scene space, then the table or the
    // parent's list: deleted, handed to the scene space's removed list, or
    // just taken out.  0 when found, 1 when not.
    int DeleteChild(SpaceSerializer *pParent, ItemSerializer *pObject);
    int ReleaseChild(SpaceSerializer *pParent, ItemSerializer *pObject);
    int DetachChild(SpaceSerializer *pParent, ItemSerializer *pObject);
    // From any thread; a record already queued is not added again.
    void QueueRemoval(SpaceSerializer *pParent, ItemSerializer *pObject);
    void ProcessPendingRemovals();
    uint32_t GetPendingRemovalCount();
    uint32_t GetNamedItemCount() const { return m_namedItems.GetLength(); }
    ItemSerializer *GetNamedItemAt(uint32_t nIndex) const;
    ItemSerializer *FindNamedItem(const wchar_t *pwszId);

    // Lookup.
    ItemSerializer *FindItemInScope(const wchar_t *pwszPath);
    K3DSceneSpace *FindItemByPath(const wchar_t *pwszPath);
    void EnumerateAllNames(KSystem::KObjectArray<KSystem::KString> &list, const wchar_t *pwszPrefix);
    void EnumerateItemNames(KSystem::KObjectArray<KSystem::KString> &list, const NSLRuntimeClass *pClass,
                            const wchar_t *pwszPrefix);
    void CollectDynamicModels(KSystem::KPointerArray<ItemSerializer> &list);
    // The composition of a named item: itself when it is one, else the one
    // a holder shows; null otherwise.
    static Composition *CompositionOfItem(ItemSerializer *pItem);
    // The bone space of that name in the model of a model item's serializer
    // (a model buffer's bone table); null for anything else.
    static K3DSceneSpace *BoneSpaceOf(ItemSerializer *pItem, const wchar_t *pwszBone);

    // Space face.
    void GetSpaceGlobalTransform(K3DMatrix &m, K3DVector &p) override;
    K3DVector GetGlobalPosition() override;
    void GetViewTransform(K3DMatrix &m, K3DVector &p, K3DSceneSpace *pSpace) override;
    void Update(K3DScene *pScene, uint32_t msElapsed) override;
    bool SkipsPrivateIds() override;
    void ApplySequencersToChildren(double frame, int nMode) override;

    // Serializer face.
    void ApplyInitialState() override;
    Composition *GetComposition() override;
    K3DScene *GetScene() override;
    HostInterface *GetCompositionHost() override;
    void GetBaseTransform(K3DMatrix &m, K3DVector &p) override;
    void GetSerializerGlobalTransform(K3DMatrix &m, K3DVector &p) override;
    void GetColor(Color3D &color) override;
    void UpdateControllers(K3DScene *pScene, int32_t nUpdate) override;
    void LateUpdateControllers(double frame, int nMode) override;

private:
    void Construct(K3DSceneComposer *pComposer, CompositionInfo *pInfo, Composition *pParent, int nNested);
    // e differs from the position: the seek, then the jumps the seek
    // requested, at most maxJumpsPerStep of them.
    void SeekAndTakeJumps(K3DScene *pScene, double e, int nMode);
    void RunStep(K3DScene *pScene, uint32_t msStep);
    int RemoveChildAs(SpaceSerializer *pParent, ItemSerializer *pObject, int nForm);
    int FindNamedIndex(const ItemSerializer *pItem) const;
    K3DSceneItem *HostItemOfHolder() const;
    template <class Visit> void WalkNames(const wchar_t *pwszPrefix, Visit visit);

    K3DSceneComposer *m_pComposer;
    Composition *m_pParent;
    KSystem::KSmartReference<CompositionInfo> m_info;
    KSystem::KSmartReference<K3DSceneItem> m_host;
    K3DScene *m_pSceneOverride;
    HostInterface *m_pEditorHost;
    Velnor::VNObjectHolder m_script;
    int32_t m_nNested;
    KSystem::KStrSortObjectArray<ItemSerializer> m_namedItems;
    double m_position;
    double m_jumpTarget;
    double m_step;
    uint8_t m_bFinished;
    uint8_t m_bPlaying;
    uint8_t m_bPaused;
    uint8_t m_bSelfClocked;
    uint8_t m_bFractionalStep;
    uint8_t m_bTimelineDisabled;
    uint8_t m_bJumpPending;
    uint8_t m_bFixedStep;
    uint8_t m_bJumpCapReported;
    uint8_t m_bNamesFullReported;
    uint32_t m_msFrame;
    int32_t m_msRemainder;
    KSystem::KArray<PendingRemoval> m_pendingSpaces;
    KSystem::KArray<PendingRemoval> m_pendingItems;
    KSystem::KCriticalSection m_lock;
};

} // namespace KovaraGL
