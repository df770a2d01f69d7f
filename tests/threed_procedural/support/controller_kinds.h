// Helper of the bullet controller tests: a controller made by a manager
// from its type word and by the class table from its class name.
#pragma once

#include <gtest/gtest.h>

#include "common/kovaragl/kgl_object.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/procedural/k3d_bullet_item_interface.h"

#include <memory>
#include <string>

namespace procedural_test {

struct ControllerKind
{
    const wchar_t *pwszType;
    const wchar_t *pwszClass;
    const NSLRuntimeClass *pClass;
};

// Both ways give an object of the class, a bullet listener with the type
// word.
inline void ExpectControllerKind(KovaraGL::K3DCompositionManager &manager, const ControllerKind &kind)
{
    std::unique_ptr<KovaraGL::K3DSceneComposer::Controller> pController(manager.CreateController(kind.pwszType));
    ASSERT_NE(nullptr, pController) << kind.pwszType;
    EXPECT_TRUE(pController->IsKindOf(kind.pClass));
    EXPECT_TRUE(pController->IsKindOf(&KovaraGL::K3DBulletItemInterface::BulletListener::m_RuntimeClass));
    EXPECT_EQ(std::wstring(kind.pwszType), pController->GetTypeId());
    std::unique_ptr<NSLObject> pObject(KovaraGL::KGLObject::NewObject(kind.pwszClass));
    ASSERT_NE(nullptr, pObject) << kind.pwszType;
    EXPECT_TRUE(pObject->IsKindOf(kind.pClass));
}

} // namespace procedural_test
