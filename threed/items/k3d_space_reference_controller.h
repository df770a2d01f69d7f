// KovaraGL::K3DSpaceReferenceController, the "space_referencer" controller:
// it re-parents the item it is attached to (or its space, or one bone of
// its model) onto another space of the composition named by path, a bone
// of a dynamic model item included ("item@bone"), keeping its world
// placement at the moment of binding.  A reference that would close a loop
// in the scene graph (the object itself, or anything below it) is refused
// and reported once; the object then stays under its own parent.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_controller.h"

#include <cstdint>

namespace KovaraGL {

class K3DSceneItem;
class K3DSceneSpace;

class NSL_EXPORT K3DSpaceReferenceController : public K3DSceneComposer::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSpaceReferenceController)

public:
    typedef K3DSceneComposer::ItemSerializer ItemSerializer;

    enum : int
    {
        paramRefSpace = 0,
        paramTargetBone = 1,
    };
    // Scene-graph steps followed upwards when looking for a loop; a longer
    // chain is taken as one.
    static constexpr uint32_t kMaxChainSteps = 4096;

    K3DSpaceReferenceController();
    ~K3DSpaceReferenceController() override;
    static NSLObject *CreateObject();

    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask) override;
    void LateAdvance(ItemSerializer *pSerializer, double frame, int nMode) override;

    void Bind(K3DSceneComposer::Composition *pComposition);
    void SetReferenceSpace(K3DSceneSpace *pSpace, const wchar_t *pwszPath);
    // The object is a scene item or a scene space.
    void SetReferencingObject(KSystem::KObject *pObject, const wchar_t *pwszBone);

    // The object re-parented (null until bound).
    KSystem::KObject *GetReferencingObject() const { return m_object.GetReference(); }
    // Whether a refused reference was reported.
    bool WasCycleReported() const { return m_bCycleReported; }
    // Whether the target is the object or lies below it: its parent spaces,
    // a bone's model item and a held composition's item followed upwards.
    static bool IsWithin(K3DSceneSpace *pTarget, KSystem::KObject *pObject);

private:
    ItemSerializer *OwnerSerializer() const;
    K3DSceneComposer::Composition *OwnerComposition() const;
    // The space, or null (reported once) when it would close a loop.
    K3DSceneSpace *Checked(K3DSceneSpace *pSpace);
    // The object's reference space (null: back under its parent, keeping
    // its world placement).
    void ApplyReference(K3DSceneSpace *pSpace);

    KSystem::KString m_strRefSpace;
    KSystem::KString m_strTargetBone;
    KSystem::KSyncReference m_object;
    bool m_bCycleReported;
    // Set by a rewind: the next playing step binds again.
    bool m_bRebind = false;
};

} // namespace KovaraGL
