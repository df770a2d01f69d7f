// KovaraGL::K3DSubCompositionSerializer, the "sub_composition" item: live
// instances of another composition of the document (or of an import)
// shown inside the scene.  One of them is the item's main instance, played
// from the parent's frames, from its own clock or from a keyed frame,
// looped or stopped at its end.  The item also hands instances out to other
// items (CreateInstance and RemoveInstance), keeps stopped ones in a pool
// for reuse, deletes the others off the update path through the scene's
// removal queue, and shows one instance per record that particle emitters
// and instancing controllers deliver for the coming frame.
//
// Locks: m_lock guards the instance lists, the records and the view
// records.  Commands, events and seeks go to the instances with it
// released, since they may come back into this item.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/extra/k3d_item_instancing.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_particle_render_target.h"
#include "threed/math/k3d_float_matrix.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_procedure.h"

#include <cstdint>
#include <vector>

namespace KovaraGL {

class KGLSecondaryViewProducer;

class NSL_EXPORT K3DSubCompositionSerializer : public K3DSceneComposer::ItemBasicSerializer,
                                               public K3DParticleRenderTarget,
                                               public K3DInstancingItemInterface,
                                               public K3DSceneComposer::CompositionHolder
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSubCompositionSerializer)

public:
    using ItemBasicSerializer::operator new;
    using ItemBasicSerializer::operator delete;
    typedef K3DSceneComposer::Composition Composition;
    typedef K3DSceneComposer::CompositionInfo CompositionInfo;

    enum : int
    {
        paramRefComposition = 19,
        paramCompVisible,
        paramPoolInstance,
        paramTimemapMethod,
        paramAutoStop,
        paramTimemapLoop,
        paramTimemapOffset,
        paramTimemapFrame,
        paramCount,
    };
    enum : int32_t
    {
        methodFrame = 0,
        methodTimer = 1,
        methodTimemap = 2,
        methodCount = 3,
    };
    static const wchar_t *const s_methodNames[methodCount];
    static const DescriptorTable s_subTable;

    // Deletes the instances it holds when the scene's removal queue runs it
    // (or when it is destroyed unrun).
    class NSL_EXPORT DelayRemoveInstanceProc : public NSLObject, public KSystem::KProcedure
    {
        NSL_DECLARE_RUNTIME_CLASS(DelayRemoveInstanceProc)

    public:
        // Takes every entry of the list, which is left empty.
        explicit DelayRemoveInstanceProc(KSystem::KArray<Composition *> &list);
        ~DelayRemoveInstanceProc() override;
        int Execute() override;
        uint32_t GetLength() const { return m_instances.GetLength(); }

    private:
        void DeleteAll();
        KSystem::KArray<Composition *> m_instances;
    };

    K3DSubCompositionSerializer();
    ~K3DSubCompositionSerializer() override;
    static NSLObject *CreateObject();

    // Parameters.
    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // Instances.  SelectComposition with the selected record changes only
    // the name; another record empties every list and makes a new main
    // instance when the composition is shown.
    void SelectComposition(CompositionInfo *pInfo, const wchar_t *pwszName);
    void SetCompositionVisible(bool fVisible);
    // The last pooled instance, else a new one from the document; null
    // without a selected composition or when the composition would contain
    // itself.
    Composition *NewInstance();
    void ReleaseInstance(Composition *pInstance);
    // For other items: a new or pooled instance at frame 0, playing.
    Composition *CreateInstance();
    // An active instance goes to the pool or to the instances awaiting
    // deletion; any other pointer is ignored.
    void RemoveInstance(Composition *pInstance);
    bool HasInstance(Composition *pInstance);
    uint32_t GetInstanceCount();
    Composition *GetInstanceAt(uint32_t nIndex);
    void RequestRemoveInstance(Composition *pInstance);
    // The requests, then the deletions at once.
    void FlushRemovedInstances();
    // The requests, then the deletions handed to the scene's removal queue
    // (run at once when it has no thread).
    void ProcessRemovedInstances(K3DScene *pScene);
    // Loops or clamps the frame, seeks, follows the jumps the seek raised
    // (at most maxJumpsPerSeek; one still pending waits for the next seek)
    // and stops an instance at its end with auto_stop.
    void SeekInstance(Composition *pInstance, double &frame, int nMode);

    enum : int
    {
        maxJumpsPerSeek = Composition::maxJumpsPerStep,
    };

    // What the lists hold (tests and tools).
    Composition *GetMainInstance() const { return m_pMain; }
    CompositionInfo *GetSelectedComposition() const { return m_pSelected; }
    uint32_t GetPoolCount();
    Composition *GetPooledAt(uint32_t nIndex);
    uint32_t GetInstancingCount();
    Composition *GetInstancingAt(uint32_t nIndex);
    uint32_t GetAwaitingDeletionCount();
    uint32_t GetViewCount();
    uint32_t GetRecordCount();
    bool GetRecord(uint32_t nIndex, K4DFloatMatrix &matrix, Color3D &color, uint32_t &nFrame);
    double GetMainFrame() const { return m_rFrame; }
    int32_t GetMethod() const { return m_nMethod; }

    // Serializer face.
    void SendCommand(const wchar_t *pwszCommand, uint32_t a, uint32_t b, uint32_t c) override;
    int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask) override;
    // The view hooks: (scene, view word, view producer) attaches a view,
    // (scene, producer) detaches it.
    void PrepareControllers(uint32_t a, uint32_t b, uint32_t c) override;
    void FinishControllers(uint32_t a, uint32_t b) override;
    void ApplySequencers(double frame, int nMode) override;

    // Scene item.
    void Update(K3DScene *pScene, uint32_t msElapsed) override;
    void PrepareFrame(K3DScene *pScene) override;

    // Listener face: each event to the instances after the item's own step.
    int32_t OnAttachRenderDevice(K3DRenderDevice *pDevice) override;
    int32_t OnItemNotify(K3DRenderDevice *pDevice, int32_t nWord) override;
    void OnPostUpdate(K3DScene *pScene, int32_t nRenderClass) override;
    void OnItemCollision(K3DScene *pScene, K3DCollision *pCollision) override;
    void OnItemRender(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2) override;

    // Particle render target: one instance per particle.
    bool GetAnimationLength(double &rSeconds) override;
    int32_t GetAnimationFrameCount() override;
    void GetParticleTransform(K3DMatrix &rotation, K3DVector &vOffset) override;
    void SetParticleSprites(uint32_t nCount, const K3DFloatVector4 *pPositions, const uint32_t *pFrames,
                            const Color3D *pColors, const float *pSizes, const K3DFloatVector4 *pOrientations,
                            const float *pStretches) override;
    bool IsInstanceTarget() override { return true; }
    void SetParticleInstances(uint32_t nCount, const K3DFloatVector4 *pPositions, const Range *pRanges,
                              const uint32_t *pFrames, const Color3D *pColors,
                              const K3DFloatMatrix *pMatrices) override;

    // Instancing target: the records take the main playback frame.
    void AddInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount,
                      K3DSceneComposer::ItemSerializer *pSource) override;
    K3DItemInstancingSerializer *GetInstancingSerializer() override { return nullptr; }

    // Holder face: the main instance.
    Composition *GetHeldComposition() override { return m_pMain; }

    void GetColor(Color3D &color) override { ItemBasicSerializer::GetColor(color); }

private:
    struct ViewRecord
    {
        uint32_t nView;
        KSystem::KSmartReference<KGLSecondaryViewProducer> producer;
        KSystem::KSmartReference<K3DScene> scene;
    };

    // A main instance sought to the playback frame and playing.
    void MakeMainInstance();
    // Every instance the item holds (main, active, instancing, optionally
    // pooled), copied under the lock.
    void CollectInstances(KSystem::KArray<Composition *> &list, bool fActive, bool fPooled);
    void AppendRecord(const K4DFloatMatrix &matrix, const Color3D &color, uint32_t nFrame);
    // A list's length and element under the lock.
    uint32_t LengthOf(const KSystem::KArray<Composition *> &list);
    Composition *ElementOf(const KSystem::KArray<Composition *> &list, uint32_t nIndex);
    // The view records as they stand, copied under the lock.
    void CopyViews(std::vector<ViewRecord> &views);
    // The scene of the owning composition, else that of the first view.
    K3DScene *OwnerScene();
    static void DeleteInstance(Composition *pInstance);

    KSystem::KString m_strRefComposition;
    CompositionInfo *m_pSelected;
    double m_rFrame;
    double m_rOffset;
    double m_rLastParentTime;
    int32_t m_nMethod;
    bool m_bCompVisible;
    bool m_bPoolInstance;
    bool m_bAutoStop;
    bool m_bLoop;
    bool m_bInitialized;
    bool m_bStarted;
    Composition *m_pMain;
    KSystem::KArray<Composition *> m_active;
    KSystem::KArray<Composition *> m_removeRequests;
    KSystem::KArray<Composition *> m_awaitingDeletion;
    KSystem::KArray<Composition *> m_instancing;
    KSystem::KArray<Composition *> m_pool;
    KSystem::KArray<K4DFloatMatrix> m_recordMatrices;
    KSystem::KArray<Color3D> m_recordColors;
    KSystem::KArray<uint32_t> m_recordFrames;
    K3DVector m_vLastPosition;
    KSystem::KCriticalSection m_lock;
    KSystem::KArray<ViewRecord *> m_views;
};

} // namespace KovaraGL
