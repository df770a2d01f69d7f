// K3DSceneComposer::ItemSerializer: the composer's face of a scene item or
// space.  It holds the item's parameters (a chain of descriptor tables, one
// per class level), their sequencers, and the item's controllers, which it
// drives per frame, per command and per scene event.
//
// The controller list is changed under the serializer lock; other threads
// may queue additions and removals, which run at the start of the next
// broadcast or hook.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_parameter.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KovaraGL {

class K3DScene;
class K3DCollision;
class K3DRenderDevice;
class K3DRenderContextInterface;

class NSL_EXPORT K3DSceneComposer::ItemSerializer : public K3DSceneComposer::ParameterProperty
{
    NSL_DECLARE_RUNTIME_CLASS(ItemSerializer)

public:
    // One class level's parameters; indexes run from the most basic table
    // (the end of the chain) outwards.
    struct DescriptorTable
    {
        const DescriptorTable *m_pNext;
        uint32_t m_nCount;
        const ParameterDesc *m_pEntries;
    };

    // The type word and the chain are constant data that outlive the object.
    ItemSerializer(const wchar_t *pwszTypeWord, const DescriptorTable *pDescriptors);
    ItemSerializer(const ItemSerializer &) = delete;
    ItemSerializer &operator=(const ItemSerializer &) = delete;
    virtual ~ItemSerializer();

    const wchar_t *GetId() override;
    void SetId(const wchar_t *pwszId) override;
    int GetParameterCount() override;
    const wchar_t *GetParameterName(int nIndex) override;
    const wchar_t *GetParameterDisplayName(int nIndex) override;
    const wchar_t *GetParameterDescription(int nIndex) override;
    int FindParameter(const wchar_t *pwszKey) override;
    int GetParameterType(int nIndex) override;
    uint32_t GetParameterFlags(int nIndex) override;
    bool GetParameterRange(int nIndex, double &rMinimum, double &rMaximum) override;
    bool IsParameterEnabled(int nIndex) override;
    Sequencer *GetSequencer(int nIndex) override;
    Sequencer *GetOrCreateSequencer(int nIndex) override;
    void RemoveSequencer(int nIndex) override;
    bool SetSequencer(int nIndex, Sequencer *pSequencer) override;

    // The element with the style it names first ("ref_style"); 1, nothing
    // read, when the composer has no such style.
    virtual int ReadXML(K3DSceneComposer *pComposer, Composition *pComposition, ItemSerializer *pParent,
                        KSystem::KXMLDocument *pElement);
    // Parameters, sequencers, the "controllers" element and kept unknown
    // children; the last non-zero result of a child, else 0.
    virtual int ReadXMLElement(K3DSceneComposer *pComposer, Composition *pComposition, ItemSerializer *pParent,
                               KSystem::KXMLDocument *pElement);
    virtual int ReadUnknownElement(K3DSceneComposer *pComposer, Composition *pComposition, ItemSerializer *pParent,
                                   KSystem::KXMLDocument *pElement);
    // Controllers by their tags through the composer; unknown words and
    // controllers that fail to read are left out.  0.
    virtual int ReadControllers(K3DSceneComposer *pComposer, Composition *pComposition, ItemSerializer *pParent,
                                KSystem::KXMLDocument *pElement);
    // The merged values (no "ref_style"), always a "controllers" element.
    virtual int WriteXML(K3DSceneComposer *pComposer, KSystem::KXMLDocument *pElement, uint32_t nFlags);
    virtual const wchar_t *GetStyleReference();
    uint32_t GetKeptElementCount() const { return m_keptElements.GetLength(); }

    // Sequencer values at the frame, then the deferred controller changes,
    // then every enabled controller's ApplyTime.
    virtual void ApplySequencers(double frame, int nMode);
    virtual const wchar_t *GetTypeId();
    virtual const ParameterDesc *GetParameterDescriptor(int nIndex);
    virtual Sequencer *CreateSequencer(int nType);

    virtual int GetControllerCount();
    // A null text matches a controller without id.
    virtual int FindControllerIndex(const wchar_t *pwszId);
    virtual int IndexOfController(Controller *pController);
    virtual int FindControllerOfClass(const NSLRuntimeClass *pClass, int nStart);
    virtual Controller *GetControllerAt(int nIndex);
    virtual Controller *FindController(const wchar_t *pwszId);
    // Takes the controller; its index.
    virtual int AddController(Controller *pController);
    virtual int InsertController(int nIndex, Controller *pController);
    // 0 removed (and deleted), 1 out of range.
    virtual int RemoveController(int nIndex);
    virtual int RemoveControllerById(const wchar_t *pwszId);
    // Taken out without being deleted, the owner cleared; null when none.
    virtual Controller *DetachController(int nIndex);
    virtual Controller *DetachControllerById(const wchar_t *pwszId);
    virtual void OnControllerAttached(Controller *pController);
    virtual void OnControllerDetached(Controller *pController);

    // Every controller's and every sequencer's AttachComposition, ORed.
    virtual int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask);
    virtual void PrepareControllers(uint32_t a, uint32_t b, uint32_t c);
    virtual void FinishControllers(uint32_t a, uint32_t b);
    // Every controller, disabled ones included.
    virtual void SendCommand(const wchar_t *pwszCommand, uint32_t a, uint32_t b, uint32_t c);
    // Advance of every enabled controller; the combined words from them.
    virtual void UpdateControllers(K3DScene *pScene, int32_t nUpdate);
    // LateAdvance of every enabled controller; the combined words from
    // every controller.
    virtual void LateUpdateControllers(double frame, int nMode);
    // Controllers picked by their flags: enabled, and having any bit of
    // the first mask or lacking any bit of the second.
    void LateUpdateControllers(double frame, int nMode, uint32_t nHasAny, uint32_t nLacksAny);

    // Deferred changes, from any thread.  A removal names the index the
    // controller has when the queue runs.
    void QueueAddController(Controller *pController);
    void QueueRemoveController(int nIndex);
    void RunDeferredChanges();

    // The id itself when no controller has it, else the text with its
    // trailing digits replaced by the first free number.
    void MakeUniqueControllerId(KSystem::KString &strId);

    // The listener forwards.
    void ForwardRenderOption(K3DRenderDevice *pDevice);
    void ForwardItemNotify(K3DRenderDevice *pDevice, int32_t nWord);
    void ForwardPrepareRender(K3DScene *pScene, int32_t nRenderClass);
    void ForwardItemCollision(K3DScene *pScene, K3DCollision *pCollision);
    void ForwardItemRender(K3DScene *pScene, int32_t nRenderClass, K3DRenderContextInterface *pContext, uint32_t a,
                           uint32_t b);
    void ForwardBeforeRender(K3DScene *pScene, int32_t nRenderClass, K3DRenderContextInterface *pContext, uint32_t a,
                             uint32_t b);
    // Does not run the deferred changes first.
    void ForwardAfterRender(K3DScene *pScene, int32_t nRenderClass, K3DRenderContextInterface *pContext, uint32_t a,
                            uint32_t b);

    uint32_t GetCombinedFlags() const { return m_nCombinedFlags; }
    uint32_t GetCombinedMask() const { return m_nCombinedMask; }
    KSystem::KCriticalSection &GetLock() { return m_lock; }

protected:
    bool CoverIndex(int nIndex);
    // The enabled controller at the index, null when none or disabled.
    Controller *EnabledAt(uint32_t nIndex);

    const wchar_t *m_pwszTypeWord;
    const DescriptorTable *m_pDescriptors;
    KSystem::KString m_strId;
    KSystem::KString m_strStyle;
    KSystem::KObjectArray<Sequencer> m_sequencers;
    KSystem::KObjectArray<Controller> m_controllers;
    KSystem::KObjectArray<KSystem::KXMLDocument> m_keptElements;
    uint32_t m_nCombinedFlags;
    uint32_t m_nCombinedMask;
    KSystem::KCriticalSection m_lock;
    KSystem::KPointerArray<Controller> m_addQueue;
    KSystem::KArray<int> m_removeQueue;
};

} // namespace KovaraGL
