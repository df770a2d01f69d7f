// The composition manager's registries: creation by type word, replaced
// registrations, objects of the wrong base and the built-in word table.
#include <gtest/gtest.h>

#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composition_manager.h"

#include <cstring>
#include <set>
#include <string>

using namespace KovaraGL;
typedef K3DSceneComposer SC;

namespace {

int g_nDeleted = 0;

class CountedController : public SC::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(CountedController)

public:
    CountedController() : Controller(L"counted_controller") {}
    ~CountedController() override { ++g_nDeleted; }
    static NSLObject *CreateObject() { return new CountedController(); }
};

class OtherController : public SC::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(OtherController)

public:
    OtherController() : Controller(L"counted_controller") {}
    static NSLObject *CreateObject() { return new OtherController(); }
};

// Not a controller.
class StrayObject : public KSystem::KObject
{
    NSL_DECLARE_DYNCREATE_CLASS(StrayObject)

public:
    ~StrayObject() override { ++g_nDeleted; }
    static NSLObject *CreateObject() { return new StrayObject(); }
};

// A class whose registration never ran: no creation function.
class UnregisteredController : public SC::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(UnregisteredController)

public:
    UnregisteredController() : Controller(L"unregistered") {}
};

} // namespace

NSL_IMPLEMENT_DYNCREATE_CLASS(CountedController, KovaraGL::K3DSceneComposer::Controller)
NSL_IMPLEMENT_DYNCREATE_CLASS(OtherController, KovaraGL::K3DSceneComposer::Controller)
NSL_IMPLEMENT_DYNCREATE_CLASS(StrayObject, KSystem::KObject)
NSL_IMPLEMENT_DYNCREATE_CLASS(UnregisteredController, KovaraGL::K3DSceneComposer::Controller)

namespace {

struct Creatable
{
    Creatable()
    {
        CountedController::m_RuntimeClass.m_pfnCreateObject = &CountedController::CreateObject;
        OtherController::m_RuntimeClass.m_pfnCreateObject = &OtherController::CreateObject;
        StrayObject::m_RuntimeClass.m_pfnCreateObject = &StrayObject::CreateObject;
    }
} g_creatable;

const K3DCompositionTypeRecord kCounted = {L"counted", &CountedController::m_RuntimeClass};
const K3DCompositionTypeRecord kOther = {L"counted", &OtherController::m_RuntimeClass};
const K3DCompositionTypeRecord kStray = {L"stray", &StrayObject::m_RuntimeClass};
const K3DCompositionTypeRecord kUnregistered = {L"unregistered", &UnregisteredController::m_RuntimeClass};

} // namespace

TEST(ComposerManager, CreatesByWordReplacesAndDeletesStrays)
{
    K3DCompositionManager manager;
    manager.RegisterControllerType(&kCounted);
    manager.RegisterControllerType(&kStray);
    manager.RegisterControllerType(&kUnregistered);

    g_nDeleted = 0;
    SC::Controller *pController = manager.CreateController(L"counted");
    ASSERT_NE(nullptr, pController);
    EXPECT_TRUE(pController->IsKindOf(&CountedController::m_RuntimeClass));
    delete pController;
    EXPECT_EQ(1, g_nDeleted);

    // Words are case-sensitive and kept per registry.
    EXPECT_EQ(nullptr, manager.CreateController(L"Counted"));
    EXPECT_EQ(nullptr, manager.CreateController(L"count"));
    EXPECT_EQ(nullptr, manager.CreateController(nullptr));
    EXPECT_EQ(nullptr,
              manager.CreateTypedObject(K3DCompositionManager::kindItem, L"counted", &SC::Controller::m_RuntimeClass));

    // An object that is not a controller is deleted; no creation function
    // creates nothing.
    g_nDeleted = 0;
    EXPECT_EQ(nullptr, manager.CreateController(L"stray"));
    EXPECT_EQ(1, g_nDeleted);
    EXPECT_EQ(nullptr, manager.CreateController(L"unregistered"));

    // A later record of the same word replaces the class.
    const uint32_t nCount = manager.GetTypeCount(K3DCompositionManager::kindController);
    manager.RegisterControllerType(&kOther);
    EXPECT_EQ(nCount, manager.GetTypeCount(K3DCompositionManager::kindController));
    pController = manager.CreateController(L"counted");
    ASSERT_NE(nullptr, pController);
    EXPECT_TRUE(pController->IsKindOf(&OtherController::m_RuntimeClass));
    delete pController;
}

TEST(ComposerManager, BuiltinWordsAreSortedAndPublishedUnderTheirClasses)
{
    uint32_t nCount = 0;
    const K3DComposerBuiltinType *pTypes = k3dGetComposerBuiltinTypes(nCount);
    ASSERT_EQ(89u, nCount);
    int counts[K3DCompositionManager::kindCount] = {};
    for (uint32_t i = 0; i < nCount; ++i)
    {
        ++counts[pTypes[i].m_nKind];
        if (i > 0 && pTypes[i].m_nKind == pTypes[i - 1].m_nKind)
        {
            EXPECT_LT(K3DCompositionManager::CompareTypeWords(pTypes[i - 1].m_pwszTypeWord, pTypes[i].m_pwszTypeWord),
                      0)
                << i;
        }
    }
    EXPECT_EQ(33, counts[K3DCompositionManager::kindItem]);
    EXPECT_EQ(50, counts[K3DCompositionManager::kindController]);
    EXPECT_EQ(6, counts[K3DCompositionManager::kindProcedure]);

    // Code units compare unsigned; a prefix sorts first.
    EXPECT_LT(K3DCompositionManager::CompareTypeWords(L"bone", L"bone_ik"), 0);
    EXPECT_LT(K3DCompositionManager::CompareTypeWords(L"z", L"\xE000"), 0);
    EXPECT_LT(K3DCompositionManager::CompareTypeWords(L"Z", L"a"), 0);

    // Every published record names a built-in word of its registry under
    // the same class.
    K3DCompositionManager manager;
    for (int nKind = 0; nKind < K3DCompositionManager::kindCount; ++nKind)
        for (const K3DCompositionTypeRecord *pRecord : K3DCompositionManager::GetBuiltinTypeRecords(nKind))
        {
            bool fFound = false;
            for (uint32_t i = 0; i < nCount; ++i)
                fFound |= pTypes[i].m_nKind == nKind &&
                          std::wstring(pTypes[i].m_pwszTypeWord) == pRecord->m_pwszTypeWord &&
                          strcmp(pTypes[i].m_pszClassName, pRecord->m_pRuntimeClass->m_pszClassName) == 0;
            EXPECT_TRUE(fFound) << pRecord->m_pRuntimeClass->m_pszClassName;
            EXPECT_EQ(pRecord, manager.FindType(nKind, pRecord->m_pwszTypeWord));
        }
}
