// The composer items' type words: published for every manager, found in a
// new manager's registries and created there, and their classes created by
// name through the factory map registered before main.
#include <gtest/gtest.h>

#include "common/kovaragl/kgl_object.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/items/k3d_camera_relative_space.h"
#include "threed/items/k3d_composition_player_controller.h"
#include "threed/items/k3d_dynamic_camera.h"
#include "threed/items/k3d_model_partial_render_controller.h"
#include "threed/items/k3d_dynamic_model_serializer.h"
#include "threed/items/k3d_inertial_pose_controller.h"
#include "threed/items/k3d_lod_model_controllers.h"
#include "threed/items/k3d_multi_model_serializer.h"
#include "threed/items/k3d_pose_track_controllers.h"
#include "threed/items/k3d_quick_visible_flag_controller.h"
#include "threed/items/k3d_space_reference_controller.h"
#include "threed/items/k3d_sub_comp_instance_serializer.h"
#include "threed/items/k3d_sub_composition_serializer.h"

#include <cstring>
#include <memory>
#include <string>

using namespace KovaraGL;

namespace {

// One row of a test table: a type word and the address of the static runtime class it must stand
// for. The tests compare these addresses, so a record naming a derived or base class does not
// match.
struct PublishedType
{
    const wchar_t *pwszWord;
    const NSLRuntimeClass *pClass;
};

// Takes every controller word through each route to its class: the static record list, the
// composer's own table, a manager's lookup and creation, and the factory map by class name. The
// routes are checked separately, so a type registered for one but not another fails on the route
// it lacks.
TEST(ComposerItemTypes, ThePublishedWordsCreateTheirClassesByWordAndByName)
{
    // Only the words listed here are checked, so a new controller type needs its own row. Extra
    // records in the published list do not fail the test.
    const PublishedType kTypes[] = {
        {L"timeline_controller", &K3DCompositionPlayerController::m_RuntimeClass},
        {L"quick_vis_flag", &K3DQuickVisibleFlagController::m_RuntimeClass},
        {L"rel_camera_controller", &K3DCameraRelativeController::m_RuntimeClass},
        {L"camera_wiggle", &K3DCameraWiggleController::m_RuntimeClass},
        {L"camera_offset", &K3DCameraOffsetController::m_RuntimeClass},
        {L"camera_passive_relation", &K3DCameraRelationController::m_RuntimeClass},
        {L"partial_renderer", &K3DModelPartialRenderController::m_RuntimeClass},
        {L"lod_instance_renderer", &K3DLODModelInstanceController::m_RuntimeClass},
        {L"lod_user_shader", &K3DLODModelShaderController::m_RuntimeClass},
        {L"pose_track", &K3DDynamicModelSerializer::PoseTrack::m_RuntimeClass},
        {L"bone_ik", &K3DDynamicModelSerializer::IKBoneTrack::m_RuntimeClass},
        {L"inertial_poser", &K3DInertialPoseController::m_RuntimeClass},
        {L"space_referencer", &K3DSpaceReferenceController::m_RuntimeClass},
    };
    // This is a static call made before any manager exists, so the records it returns cannot
    // depend on one having been constructed.
    const std::vector<const K3DCompositionTypeRecord *> published =
        K3DCompositionManager::GetBuiltinTypeRecords(K3DCompositionManager::kindController);
    uint32_t nBuiltins = 0;
    const K3DComposerBuiltinType *pBuiltins = k3dGetComposerBuiltinTypes(nBuiltins);
    K3DCompositionManager manager;
    // One manager serves every row, so the lookups also run after controllers of other types have
    // been created and destroyed.
    for (const PublishedType &type : kTypes)
    {
        // The checks below are the same for each row, so a failure message needs the class name to
        // show which row it came from.
        SCOPED_TRACE(type.pClass->m_pszClassName);
        bool fPublished = false;
        // Word and class must match within one record; a right word in one record and a right
        // class in another do not count. The |= keeps a match once a later record differs.
        for (const K3DCompositionTypeRecord *pRecord : published)
            fPublished |=
                std::wstring(pRecord->m_pwszTypeWord) == type.pwszWord && pRecord->m_pRuntimeClass == type.pClass;
        EXPECT_TRUE(fPublished);
        // The word and class are the ones the composer's table lists.
        bool fListed = false;
        // This table holds class names as text rather than runtime class pointers, so the class is
        // compared with strcmp. The words are compared as strings because equal literals may have
        // different addresses.
        for (uint32_t i = 0; i < nBuiltins; ++i)
            fListed |= std::wstring(pBuiltins[i].m_pwszTypeWord) == type.pwszWord &&
                       strcmp(pBuiltins[i].m_pszClassName, type.pClass->m_pszClassName) == 0;
        EXPECT_TRUE(fListed);
        const K3DCompositionTypeRecord *pFound = manager.FindType(K3DCompositionManager::kindController, type.pwszWord);
        // Fatal because the next line dereferences the record. It ends the whole test, so later
        // rows are not tried after a word that is not found.
        ASSERT_NE(nullptr, pFound);
        EXPECT_EQ(type.pClass, pFound->m_pRuntimeClass);
        // The controller is owned by the loop body and deleted at the end of each pass, before the
        // manager declared outside the loop goes away.
        std::unique_ptr<K3DSceneComposer::Controller> pController(manager.CreateController(type.pwszWord));
        ASSERT_NE(nullptr, pController);
        // IsKindOf would also accept a derived class; the exact class was already compared by
        // address on the record above.
        EXPECT_TRUE(pController->IsKindOf(type.pClass));
        // The controller must report the same word it was created from, which ties the created
        // object back to its type record.
        EXPECT_STREQ(type.pwszWord, pController->GetTypeId());
        // By class name through the factory map.
        const std::string strName(type.pClass->m_pszClassName);
        // Widens the name one char at a time, which is enough for plain ASCII class names such as
        // these.
        const std::wstring strWideName(strName.begin(), strName.end());
        // Looking up the creating function first separates a missing registration from a function
        // that is registered but yields no object.
        EXPECT_NE(nullptr, KGLObject::FindNewObjectFunc(strWideName.c_str()));
        std::unique_ptr<NSLObject> pObject(KGLObject::NewObject(strWideName.c_str()));
        ASSERT_NE(nullptr, pObject);
        EXPECT_TRUE(pObject->IsKindOf(type.pClass));
    }
}

// Checks the two model item words. The objects come from the factory map by literal class name, so
// renaming either class breaks this test even if its word still resolves.
TEST(ComposerItemTypes, TheModelItemWordsArePublishedAndNamedAsTheComposerExpects)
{
    bool fPublished = false;
    for (const K3DCompositionTypeRecord *pRecord :
         K3DCompositionManager::GetBuiltinTypeRecords(K3DCompositionManager::kindItem))
        fPublished |= std::wstring(pRecord->m_pwszTypeWord) == L"dynamic_model" &&
                      pRecord->m_pRuntimeClass == &K3DDynamicModelSerializer::m_RuntimeClass;
    EXPECT_TRUE(fPublished);
    K3DCompositionManager manager;
    const K3DCompositionTypeRecord *pFound = manager.FindType(K3DCompositionManager::kindItem, L"dynamic_model");
    ASSERT_NE(nullptr, pFound);
    EXPECT_EQ(&K3DDynamicModelSerializer::m_RuntimeClass, pFound->m_pRuntimeClass);
    std::unique_ptr<NSLObject> pObject(KGLObject::NewObject(L"KovaraGL::K3DDynamicModelSerializer"));
    ASSERT_NE(nullptr, pObject);
    // The composer tells dynamic model items by this name.
    EXPECT_TRUE(NSLObject::IsKindOfName(pObject.get(), "KovaraGL::K3DDynamicModelSerializer"));
    // The created object must be reachable both as a common composer item and as a dynamic model
    // item, so each cast is checked separately for a non-null result.
    EXPECT_NE(nullptr, pObject->DynamicCast(&K3DSceneComposer::ItemCommonSerializer::m_RuntimeClass));
    EXPECT_NE(nullptr, pObject->DynamicCast(&K3DDynamicModelItem::m_RuntimeClass));
    // The multi-model item is one of them.
    pFound = manager.FindType(K3DCompositionManager::kindItem, L"multi_model");
    ASSERT_NE(nullptr, pFound);
    EXPECT_EQ(&K3DMultiModelSerializer::m_RuntimeClass, pFound->m_pRuntimeClass);
    std::unique_ptr<NSLObject> pMulti(KGLObject::NewObject(L"KovaraGL::K3DMultiModelSerializer"));
    ASSERT_NE(nullptr, pMulti);
    // The name asked for is the dynamic model's, not the multi-model's own, so this passes only
    // while the multi-model class counts as a kind of dynamic model.
    EXPECT_TRUE(NSLObject::IsKindOfName(pMulti.get(), "KovaraGL::K3DDynamicModelSerializer"));
}

// For both item words, checks the manager's lookup and then creation by class name. The manager
// itself creates nothing here; the objects come from the factory map.
TEST(ComposerItemTypes, TheSubCompositionWordsCreateTheirItems)
{
    const PublishedType kTypes[] = {
        {L"sub_composition", &K3DSubCompositionSerializer::m_RuntimeClass},
        {L"subcomp_instance", &K3DSubCompInstanceSerializer::m_RuntimeClass},
    };
    K3DCompositionManager manager;
    for (const PublishedType &type : kTypes)
    {
        SCOPED_TRACE(type.pClass->m_pszClassName);
        const K3DCompositionTypeRecord *pFound = manager.FindType(K3DCompositionManager::kindItem, type.pwszWord);
        ASSERT_NE(nullptr, pFound);
        EXPECT_EQ(type.pClass, pFound->m_pRuntimeClass);
        const std::string strName(type.pClass->m_pszClassName);
        const std::wstring strWideName(strName.begin(), strName.end());
        std::unique_ptr<NSLObject> pObject(KGLObject::NewObject(strWideName.c_str()));
        ASSERT_NE(nullptr, pObject);
        // The base asked for here is the basic item, whereas the dynamic model test asks for the
        // common one.
        EXPECT_NE(nullptr, pObject->DynamicCast(&K3DSceneComposer::ItemBasicSerializer::m_RuntimeClass));
    }
    // The sub-composition item is the holder the composer descends into.
    std::unique_ptr<NSLObject> pSub(KGLObject::NewObject(L"KovaraGL::K3DSubCompositionSerializer"));
    EXPECT_NE(nullptr, pSub->DynamicCast(&K3DSceneComposer::CompositionHolder::m_RuntimeClass));
}

} // namespace
