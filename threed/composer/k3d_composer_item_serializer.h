// K3DSceneComposer::ItemSerializer: the composer's face of a scene item or
// space.  It holds the item's parameters (a chain of descriptor tables, one
// per class level), their sequencers, and the item's controllers, which it
// drives per frame, per command and per scene event.
//
// The controller list is changed under the serializer lock; other threads
// may queue additions and removals, which run at the start of the next
// broadcast or hook.
//
// CommonSerializer adds the parameters every item and space shares (place,
// rotation, zoom, transparency, colours, visibility and item flags), kept
// in the scene object's transform record; ItemCommonSerializer binds them
// to one scene item and adds its render class and priority;
// ItemBasicSerializer is a scene item and its serializer in one object, the
// base of plain composer items.  In such an object the scene item is the
// first base, the serializer the second and the serializer's listener face
// a third, so the three parts have three addresses.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_parameter.h"
#include "threed/scene/k3d_scene_item.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace Velnor {
class VNObject;
} // namespace Velnor

namespace KovaraGL {

class K3DScene;
class K3DCollision;
class K3DCollider;
class K3DModelBuffer;
class K3DVertexBuffer;
class K3DRenderDevice;
class K3DRenderContextInterface;

// The face of a controller that carries an object of a script class (its
// last base): the class name it was made of and the live object, if any.
class NSL_EXPORT K3DSceneComposer::ScriptInstanceFace : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(ScriptInstanceFace)

public:
    virtual ~ScriptInstanceFace();
    virtual const wchar_t *GetScriptClassName() = 0;
    // Not counted; null while none is bound.
    virtual Velnor::VNObject *GetScriptObject() = 0;
};

class NSL_EXPORT K3DSceneComposer::ItemSerializer : public K3DSceneComposer::ParameterProperty,
                                                    public K3DSceneItemEventListener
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
    // The stocks of the bound pose sequencers first, then the pose library
    // (the composer's, reached through the composition).
    K3DModelPose *FindPose(const wchar_t *pwszName) override;
    bool GetPoseName(KSystem::KString &strName, K3DModelPose *pPose) override;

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

    // ApplySequencers (0, 3).
    virtual void ApplyInitialState();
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
    // The object of the first script controller of the class name (null
    // matching an empty name), with one more count; the search ends at the
    // first controller of that name even when it holds no object.
    virtual Velnor::VNObject *FindScriptObject(const wchar_t *pwszClassName);

    // The place in the tree; a bare serializer is in none (null, identity
    // and zero, colour {-1, 0}, no children).
    virtual ItemSerializer *GetParentSerializer();
    virtual Composition *GetComposition();
    // The composition's document and its script host (the document's
    // manager); null outside a composition.
    virtual K3DSceneComposer *GetComposer();
    virtual K3DCompositionManager *GetScriptHost();
    virtual K3DScene *GetScene();
    // The editor attached to the composition; null at run time.
    virtual HostInterface *GetCompositionHost();
    virtual void GetBaseTransform(K3DMatrix &m, K3DVector &p);
    virtual void GetGlobalTransform(K3DMatrix &m, K3DVector &p);
    // A world placement in this object's frame: inverse(G)·gm and
    // inverse(G)·(gp − g) for its world transform (G, g).
    virtual void GlobalToLocal(K3DMatrix &m, K3DVector &p, const K3DMatrix &matWorld, const K3DVector &vWorld);
    // The other serializer's world transform (identity and zero for null)
    // in this object's frame.
    virtual void RelativeTransform(K3DMatrix &m, K3DVector &p, ItemSerializer *pOther);
    virtual void GetColor(Color3D &color);
    virtual int GetChildCount();
    virtual ItemSerializer *GetChildAt(int nIndex);
    virtual int IndexOfChild(ItemSerializer *pChild);
    virtual K3DModelBuffer *GetModel();
    virtual K3DCollider *GetCollider();
    virtual K3DVertexBuffer *GetVertexBuffers();
    // AttachControllers (composition, 15).
    virtual int AttachComposition(KSystem::KObject *pComposition);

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

    // Reports to the composition's editor; nothing without one.
    void ReportToHost(const wchar_t *pwszMessage, const wchar_t *pwszSource, int nLine, const wchar_t *pwszLineText);
    void OutputToHost(const wchar_t *pwszText);
    // An item of the composition by path, as its lookup in scope resolves
    // it; the same cast to a composer space; and a space or a model item's
    // bone ("item\\bone") as a scene space.  Null outside a composition.
    ItemSerializer *FindItem(const wchar_t *pwszPath);
    SpaceSerializer *FindSpaceSerializer(const wchar_t *pwszPath);
    K3DSceneSpace *ResolveSpacePath(const wchar_t *pwszPath);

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

    // The listener face: the scene object's events to the forwards above
    // (the item drawing pass names the scene's current render class).
    int32_t OnAttachRenderDevice(K3DRenderDevice *pDevice) override;
    int32_t OnItemNotify(K3DRenderDevice *pDevice, int32_t nWord) override;
    void OnPostUpdate(K3DScene *pScene, int32_t nRenderClass) override;
    void OnItemCollision(K3DScene *pScene, K3DCollision *pCollision) override;
    void OnItemRender(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2) override;
    void OnBeginRender(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2) override;
    void OnEndRender(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2) override;
    K3DSceneItemEventListener *GetListenerFace() { return this; }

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

// The common parameters 0-16 of items and spaces.  The place, colours,
// transparency and render options live in the scene object's transform
// record and its flag word, which the subclass supplies.
class NSL_EXPORT K3DSceneComposer::CommonSerializer : public K3DSceneComposer::ItemSerializer
{
    NSL_DECLARE_RUNTIME_CLASS(CommonSerializer)

public:
    enum : int
    {
        paramPosition = 0,
        paramRotation = 1,
        paramZoom = 2,
        paramTransparency = 3,
        paramColorMul = 4,
        paramColorAdd = 5,
        paramVisible = 6,
        paramForceToon = 7,
        paramFreeBorder = 10,
        paramHideFar = 16,
        commonCount = 17,
    };
    // Change bits of the record.
    enum : uint32_t
    {
        changeMatrix = 0x1,
        changePosition = 0x2,
        changeTransparency = 0x4,
        changeColorAdd = 0x8,
        changeColorMul = 0x10,
    };

    // The table of the common parameters, the end of every chain.
    static const DescriptorTable s_commonTable;

    CommonSerializer(const wchar_t *pwszTypeWord, const DescriptorTable *pDescriptors);

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterBool(int nIndex, bool f) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;
    // The record's change bits cleared first.
    void ApplySequencers(double frame, int nMode) override;

    // The scene object's record and flag word.
    virtual K3DSceneSpaceInfo *GetItemRecord() = 0;
    virtual K3DSceneSpaceInfo *GetItemRecordForUpdate() = 0;
    virtual bool IsItemVisible() = 0;
    virtual void SetItemVisible(bool fVisible) = 0;
    virtual uint32_t GetItemFlags() = 0;
    virtual void SetItemFlags(uint32_t nFlags) = 0;
    // Zoom from the column lengths, rotation from the normalised columns
    // (a zero column keeps the old one); the record takes the matrix.
    virtual void SetTransformMatrix(const K3DMatrix &m);
    virtual void SetTransformPosition(const K3DVector &v);
    // Record matrix = rotation with column j scaled by zoom j.
    virtual void ApplyTransform();

    const K3DMatrix &GetRotation() const { return m_matRotation; }
    const K3DVector &GetZoom() const { return m_vZoom; }

protected:
    K3DMatrix m_matRotation{1, 1, 1};
    K3DVector m_vZoom{1, 1, 1};
};

// A CommonSerializer bound to one scene item (not owned), with the item's
// render class (17) and render priority (18); the forced shading switches
// 7-10 are not offered.
class NSL_EXPORT K3DSceneComposer::ItemCommonSerializer : public K3DSceneComposer::CommonSerializer
{
    NSL_DECLARE_RUNTIME_CLASS(ItemCommonSerializer)

public:
    enum : int
    {
        paramItemClass = 17,
        paramRenderPriority = 18,
        itemCount = 19,
    };

    static const DescriptorTable s_itemTable;

    ItemCommonSerializer(const wchar_t *pwszTypeWord, const DescriptorTable *pDescriptors);
    ~ItemCommonSerializer() override;

    // The old item's listener link is cleared, the new one's points here.
    void BindItem(K3DSceneItem *pItem);
    K3DSceneItem *GetBoundItem() const { return m_pItem; }

    void SetId(const wchar_t *pwszId) override;
    bool IsParameterEnabled(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;

    ItemSerializer *GetParentSerializer() override;
    Composition *GetComposition() override;
    K3DScene *GetScene() override;
    void GetBaseTransform(K3DMatrix &m, K3DVector &p) override;
    void GetGlobalTransform(K3DMatrix &m, K3DVector &p) override;
    void GetColor(Color3D &color) override;
    // Then the combined mask joins the item's extra classes (flags 0x01,
    // 0x04 or 0x08) and flag 0x20 asks for the item's per-frame update.
    void LateUpdateControllers(double frame, int nMode) override;

    K3DSceneSpaceInfo *GetItemRecord() override;
    K3DSceneSpaceInfo *GetItemRecordForUpdate() override;
    bool IsItemVisible() override;
    void SetItemVisible(bool fVisible) override;
    uint32_t GetItemFlags() override;
    void SetItemFlags(uint32_t nFlags) override;

protected:
    // The scene item's update: the controllers' Advance, then the combined
    // mask into the item's extra classes.
    void UpdateBoundItem(K3DScene *pScene, int32_t nUpdate);

    K3DSceneItem *m_pItem;
    // Stands in for the record while no item is bound.
    K3DSceneSpaceInfo m_unboundRecord;
};

// A scene item and its serializer in one object.
class NSL_EXPORT K3DSceneComposer::ItemBasicSerializer : public K3DSceneItem,
                                                         public K3DSceneComposer::ItemCommonSerializer
{
    NSL_DECLARE_RUNTIME_CLASS(ItemBasicSerializer)

public:
    using KGLObject::operator new;
    using KGLObject::operator delete;

    ItemBasicSerializer(const wchar_t *pwszTypeWord, const DescriptorTable *pDescriptors);
    ~ItemBasicSerializer() override;

    // The scene's update of the item runs the controllers.
    void Update(K3DScene *pScene, uint32_t msElapsed) override;
    void UpdateControllers(K3DScene *pScene, int32_t nUpdate) override;
    void GetColor(Color3D &color) override { ItemCommonSerializer::GetColor(color); }
};

} // namespace KovaraGL
