// Composer classes for tests, the round-trip helper and the mutation
// harness: a controller with one parameter of each type that has a
// sequencer (its values in the sequencers' defaults) and a plain item, each
// with a run-time record whose creation function the registries call.
#pragma once

#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composition_manager.h"

namespace nolvix_test {

// Keys "p0" ... "p15" by type code; raw data (12) has no sequencer and the
// pose (11) names its stock poses anew on every read, so both are left out.
inline const wchar_t *const kComposerTestKeys[16] = {L"p0", L"p1", L"p2",  L"p3",  L"p4",  L"p5",  L"p6",  L"p7",
                                                     L"p8", L"p9", L"p10", L"p11", L"p12", L"p13", L"p14", L"p15"};

inline bool IsComposerTestType(int nType)
{
    return nType >= 0 && nType < 16 && nType != KovaraGL::K3DSceneComposer::typePose &&
           nType != KovaraGL::K3DSceneComposer::typeData;
}

class ComposerTestController : public KovaraGL::K3DSceneComposer::Controller
{
public:
    ComposerTestController() : Controller(L"test_controller")
    {
        for (int i = 0; i < 16; ++i)
            if (IsComposerTestType(i))
                AddParameter(
                    KovaraGL::K3DSceneComposer::ParameterDesc{kComposerTestKeys[i], i, 0, nullptr, nullptr, 0, 0, 0});
    }
    static NSLObject *CreateObject() { return new ComposerTestController(); }
};

class ComposerTestItem : public KovaraGL::K3DSceneComposer::ItemBasicSerializer
{
public:
    ComposerTestItem() : ItemBasicSerializer(L"test_item", &ItemCommonSerializer::s_itemTable) {}
    static NSLObject *CreateObject() { return static_cast<KGLObject *>(new ComposerTestItem()); }
};

// A test item that answers the composer of its document without being part
// of a composition (controllers find their assets through it).
class ComposerOwnedItem : public ComposerTestItem
{
public:
    KovaraGL::K3DSceneComposer *m_pComposer = nullptr;
    KovaraGL::K3DSceneComposer *GetComposer() override { return m_pComposer; }
};

inline const NSLRuntimeClass kComposerTestControllerClass = {"nolvix_test::ComposerTestController",
                                                             &KovaraGL::K3DSceneComposer::Controller::m_RuntimeClass,
                                                             &ComposerTestController::CreateObject};
inline const NSLRuntimeClass kComposerTestItemClass = {"nolvix_test::ComposerTestItem",
                                                       &KovaraGL::K3DSceneComposer::ItemBasicSerializer::m_RuntimeClass,
                                                       &ComposerTestItem::CreateObject};
inline const KovaraGL::K3DCompositionTypeRecord kComposerTestControllerRecord = {L"test_controller",
                                                                                 &kComposerTestControllerClass};
inline const KovaraGL::K3DCompositionTypeRecord kComposerTestItemRecord = {L"test_item", &kComposerTestItemClass};

// The two test words in the manager's registries.
inline void RegisterComposerTestTypes(KovaraGL::K3DCompositionManager &manager)
{
    manager.RegisterControllerType(&kComposerTestControllerRecord);
    manager.RegisterItemType(&kComposerTestItemRecord);
}

} // namespace nolvix_test
