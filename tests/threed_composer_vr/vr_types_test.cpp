// The VR classes' type words and class names: the camera controller and
// the controller model are published and created by word; all four are
// created by class name through the factory map registered before main.
#include <gtest/gtest.h>

#include "common/kovaragl/kgl_object.h"
#include "threed/composer/extra/vr/k3d_camera_hmd_position.h"
#include "threed/composer/extra/vr/k3d_vr_controller_model_serializer.h"
#include "threed/composer/extra/vr/k3d_vr_hand_controller.h"
#include "threed/composer/extra/vr/k3d_vr_item_set_space.h"
#include "threed/composer/k3d_composition_manager.h"

#include <memory>
#include <string>

using namespace KovaraGL;

TEST(VRTypes, PublishedWordsAndClassNames)
{
    K3DCompositionManager manager;
    const K3DCompositionTypeRecord *pHMD =
        manager.FindType(K3DCompositionManager::kindController, L"camera_hmd_position");
    ASSERT_NE(nullptr, pHMD);
    EXPECT_EQ(&K3DCameraHMDPosition::m_RuntimeClass, pHMD->m_pRuntimeClass);
    std::unique_ptr<K3DSceneComposer::Controller> pController(manager.CreateController(L"camera_hmd_position"));
    ASSERT_NE(nullptr, pController);
    EXPECT_STREQ(L"camera_hmd_position", pController->GetTypeId());
    const K3DCompositionTypeRecord *pModel = manager.FindType(K3DCompositionManager::kindItem, L"vr_controller_model");
    ASSERT_NE(nullptr, pModel);
    EXPECT_EQ(&K3DVRControllerModelSerializer::m_RuntimeClass, pModel->m_pRuntimeClass);
    // The hand controller and the item set are in no registry.
    EXPECT_EQ(nullptr, manager.FindType(K3DCompositionManager::kindController, L"vr_hand_controller"));
    EXPECT_EQ(nullptr, manager.FindType(K3DCompositionManager::kindItem, L"vr_item_set_space"));
    for (const NSLRuntimeClass *pClass :
         {&K3DCameraHMDPosition::m_RuntimeClass, &K3DVRControllerModelSerializer::m_RuntimeClass,
          &K3DVRHandController::m_RuntimeClass, &K3DVRItemSetSpace::m_RuntimeClass})
    {
        SCOPED_TRACE(pClass->m_pszClassName);
        const std::string strName(pClass->m_pszClassName);
        const std::wstring strWideName(strName.begin(), strName.end());
        std::unique_ptr<NSLObject> pObject(KGLObject::NewObject(strWideName.c_str()));
        ASSERT_NE(nullptr, pObject);
        EXPECT_TRUE(pObject->IsKindOf(pClass));
    }
}
