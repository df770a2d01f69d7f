// K3DSceneComposer::SpaceSerializer: a node of a composition's tree.  It is
// a scene space and an item serializer in one object (the space first, the
// serializer second), with the common parameters, the space's layered
// drawing parameters, and its child spaces and items read and written as the
// "children" element.  Commands, attachment and the frame passes go to the
// space's own controllers and down the tree.
//
// The serializer face reads and writes a bound space, the object itself
// unless a derived class binds another.  Children read with an empty id are
// owned by the space (the anonymous children); children with an id belong
// to the composition that registers them.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/scene/k3d_scene_space.h"

#include <cstdint>

namespace KovaraGL {

// The scene space and the serializer both have a GetGlobalTransform of one
// signature with different rules.  Each face below takes one of them and
// forwards it to an operation of its own name, so that a composer space can
// answer the two differently and neither hides the other.
class NSL_EXPORT K3DComposerSpaceFace : public K3DSceneSpace
{
public:
    void GetGlobalTransform(K3DMatrix &m, K3DVector &p) final { GetSpaceGlobalTransform(m, p); }
    // The scene space's own rule.
    virtual void GetSpaceGlobalTransform(K3DMatrix &m, K3DVector &p) { K3DSceneSpace::GetGlobalTransform(m, p); }
};

class NSL_EXPORT K3DComposerSerializerFace : public K3DSceneComposer::CommonSerializer
{
public:
    K3DComposerSerializerFace(const wchar_t *pwszTypeWord, const DescriptorTable *pDescriptors)
        : CommonSerializer(pwszTypeWord, pDescriptors)
    {}
    void GetGlobalTransform(K3DMatrix &m, K3DVector &p) final { GetSerializerGlobalTransform(m, p); }
    virtual void GetSerializerGlobalTransform(K3DMatrix &m, K3DVector &p) = 0;
};

class NSL_EXPORT K3DSceneComposer::SpaceSerializer : public K3DComposerSpaceFace, public K3DComposerSerializerFace
{
    NSL_DECLARE_INTERFACE_CLASS_WRITABLE(SpaceSerializer)

public:
    // The class tests answer for the space, its scene classes and its
    // serializer classes, and then for a bound space that is another
    // object.
    virtual const NSLRuntimeClass *GetRuntimeClass() const;
    virtual const char *GetClassName() const;
    virtual bool IsKindOf(const NSLRuntimeClass *pClass) const;
    virtual void *DynamicCast(const NSLRuntimeClass *pClass);

    using KGLObject::operator new;
    using KGLObject::operator delete;

    enum : int
    {
        paramSpaceIgnore = 17,
        paramLayeredSpace = 18,
        paramLayeredPriority = 19,
        paramLayeredParam = 20,
        paramReflectionMap = 21,
        paramRefractionMap = 22,
        paramLayeredField = 23,
        paramLayeredEffectItem = 29,
        spaceCount = 30,
    };
    // Nesting of "children" elements read on one thread at most; a deeper
    // element is reported and not read.
    enum : int
    {
        maxReadDepth = 64,
    };

    static const DescriptorTable s_spaceTable;

    SpaceSerializer();
    SpaceSerializer(const wchar_t *pwszTypeWord, const DescriptorTable *pDescriptors);
    ~SpaceSerializer() override;

    static NSLObject *CreateObject();
    // The serializer face of a scene space that is a composer space, else
    // null.
    static SpaceSerializer *SerializerOf(K3DSceneSpace *pSpace);
    // The serializer face of a scene item or space that is a composer
    // object, else null.
    static ItemSerializer *SerializerOfItem(K3DSceneItem *pItem);

    // The old space's listener link is cleared, the new one's points here.
    void BindSpace(K3DSceneSpace *pSpace);
    K3DSceneSpace *GetBoundSpace() const { return m_pSpace; }
    // The space's own list of children (those without a registered id):
    // appended, or taken out without being deleted.
    bool AdoptAnonymousChild(ItemSerializer *pChild);
    bool ReleaseAnonymousChild(ItemSerializer *pChild);
    uint32_t GetAnonymousChildCount() const { return m_anonymousChildren.GetLength(); }
    ItemSerializer *GetAnonymousChildAt(uint32_t nIndex) const { return m_anonymousChildren.GetAt(nIndex); }

    // Scene space: the space's update with its controllers, and the prepare
    // pass with the controllers' OnPrepareRender.
    void Update(K3DScene *pScene, uint32_t msElapsed) override;
    void PrepareRender(K3DScene *pScene, int32_t nRenderClass) override;

    // Detaches every item and child space of the bound space, then deletes
    // the anonymous children.
    virtual void ClearChildren();
    // Whether children whose id begins with "@" are skipped on reading.
    virtual bool SkipsPrivateIds();
    // A switched-off space wakes when its space_ignore sequence turns
    // false; then the anonymous children and the space take the frame.
    virtual void ApplySequencersToChildren(double frame, int nMode);
    // The frame to each anonymous child, child spaces with their subtrees.
    void ApplySequencersToAnonymous(double frame, int nMode);
    // A plain space's ApplySequencersToChildren, any other serializer's
    // ApplySequencers.
    static void ApplySequencersToTree(ItemSerializer *pSerializer, double frame, int nMode);
    virtual bool IsSpaceIgnored();
    virtual void SetSpaceIgnored(bool fIgnored);

    // Parameter access of the space.
    void GetParameterVector(K3DVector &v, int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    void SetId(const wchar_t *pwszId) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // "children" is read; any other unknown element is dropped (result 1).
    int ReadUnknownElement(K3DSceneComposer *pComposer, Composition *pComposition, ItemSerializer *pParent,
                           KSystem::KXMLDocument *pElement) override;
    // The serializer's element, then "children": child spaces, then items.
    int WriteXML(K3DSceneComposer *pComposer, KSystem::KXMLDocument *pElement, uint32_t nFlags) override;

    ItemSerializer *GetParentSerializer() override;
    Composition *GetComposition() override;
    K3DScene *GetScene() override;
    void GetBaseTransform(K3DMatrix &m, K3DVector &p) override;
    // The serializer's transform is the bound space's; the space's own is
    // the scene space's rule.
    void GetSerializerGlobalTransform(K3DMatrix &m, K3DVector &p) override;
    void GetColor(Color3D &color) override;
    int GetChildCount() override;
    ItemSerializer *GetChildAt(int nIndex) override;

    // Own controllers and sequencers, then child spaces and items.
    int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask) override;
    void PrepareControllers(uint32_t a, uint32_t b, uint32_t c) override;
    // Child spaces, items, then the own controllers.
    void FinishControllers(uint32_t a, uint32_t b) override;
    // Own controllers first, then child spaces and items.
    void SendCommand(const wchar_t *pwszCommand, uint32_t a, uint32_t b, uint32_t c) override;
    // The space's Update.
    void UpdateControllers(K3DScene *pScene, int32_t nUpdate) override;
    // Switched off: only the own flag-0x10 controllers; else the anonymous
    // children first, then every enabled own controller.
    void LateUpdateControllers(double frame, int nMode) override;

    K3DSceneSpaceInfo *GetItemRecord() override;
    K3DSceneSpaceInfo *GetItemRecordForUpdate() override;
    // Not the hidden flag 0x800.
    bool IsItemVisible() override;
    void SetItemVisible(bool fVisible) override;
    uint32_t GetItemFlags() override;
    void SetItemFlags(uint32_t nFlags) override;
    // Rotation x zoom to the space's local matrix.
    void ApplyTransform() override;

protected:
    // Reads the "children" element into the bound space.
    int ReadChildren(K3DSceneComposer *pComposer, Composition *pComposition, KSystem::KXMLDocument *pElement);
    // A child read with an id: the composition (the one being read, else
    // GetComposition) registers it; without one, or when it refuses the
    // name, the space keeps it.  False when it could be kept nowhere.
    virtual bool AdoptNamedChild(Composition *pComposition, ItemSerializer *pChild, const wchar_t *pwszId);
    // Each child space, then each item of the bound space that is a
    // composer object.
    template <class Visit> void ForEachChild(Visit visit);

    K3DSceneSpace *m_pSpace;
    KSystem::KObjectArray<ItemSerializer> m_anonymousChildren;
};

} // namespace KovaraGL
