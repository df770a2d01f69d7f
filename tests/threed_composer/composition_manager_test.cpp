// The composition manager's registries: creation by type word, replaced
// registrations, objects of the wrong base and the built-in word table.
#include <gtest/gtest.h>

#include "tests/support/threed_composer/composer_test_types.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_resource_procedure.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/composer/k3d_composition_manager.h"

#include <cstring>
#include <set>
#include <string>

using namespace KovaraGL;
// Checks how K3DCompositionManager turns a type word into an object. A K3DCompositionTypeRecord
// pairs a word with a runtime class; the manager keeps the records in separate registries for
// items, controllers and resource procedures, calls the creation function of the class it finds
// and hands the object out if it has the registry's base. Some of the small classes here count
// their deletions in g_nDeleted, which shows whether a rejected object was freed. Their creation
// functions are filled in by g_creatable before the tests run. A created object belongs to the
// caller, who deletes it.
typedef K3DSceneComposer SC;

namespace {

// Raised by the destructors of three of the classes below, so a test sets it to 0 ahead of the
// calls it measures.
int g_nDeleted = 0;

class CountedController : public SC::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(CountedController)

public:
    CountedController() : Controller(L"counted_controller") {}
    ~CountedController() override { ++g_nDeleted; }
    static NSLObject *CreateObject() { return new CountedController(); }
};

// Has the same type id as CountedController, so the tests can tell the two apart by runtime class
// but not by id.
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
    // Derives from KObject alone. Its creation function works, so it is the check of the base that
    // has to turn it down.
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
    // Creatable below leaves this class out, so no function is set for it there.
    UnregisteredController() : Controller(L"unregistered") {}
};

class CountedProcedure : public SC::ResourceProcedure
{
    NSL_DECLARE_DYNCREATE_CLASS(CountedProcedure)

public:
    ~CountedProcedure() override { ++g_nDeleted; }
    static NSLObject *CreateObject() { return new CountedProcedure(); }
};

} // namespace

// The class records come before g_creatable in the file, so they are in place when its constructor
// writes the creation functions into them.
NSL_IMPLEMENT_DYNCREATE_CLASS(CountedProcedure, KovaraGL::K3DSceneComposer::ResourceProcedure)
NSL_IMPLEMENT_DYNCREATE_CLASS(CountedController, KovaraGL::K3DSceneComposer::Controller)
NSL_IMPLEMENT_DYNCREATE_CLASS(OtherController, KovaraGL::K3DSceneComposer::Controller)
NSL_IMPLEMENT_DYNCREATE_CLASS(StrayObject, KSystem::KObject)
NSL_IMPLEMENT_DYNCREATE_CLASS(UnregisteredController, KovaraGL::K3DSceneComposer::Controller)

namespace {

// Its one instance has namespace scope, so the constructor has run by the time a test body
// registers these classes.
struct Creatable
{
    Creatable()
    {
        CountedController::m_RuntimeClass.m_pfnCreateObject = &CountedController::CreateObject;
        OtherController::m_RuntimeClass.m_pfnCreateObject = &OtherController::CreateObject;
        StrayObject::m_RuntimeClass.m_pfnCreateObject = &StrayObject::CreateObject;
        CountedProcedure::m_RuntimeClass.m_pfnCreateObject = &CountedProcedure::CreateObject;
    }
} g_creatable;

// kCounted and kOther share a word for the replacement test, and kProcedure uses it again in
// another registry. FindType answers with the address of a record, so records need to outlive the
// managers they are registered with.
const K3DCompositionTypeRecord kCounted = {L"counted", &CountedController::m_RuntimeClass};
const K3DCompositionTypeRecord kOther = {L"counted", &OtherController::m_RuntimeClass};
const K3DCompositionTypeRecord kStray = {L"stray", &StrayObject::m_RuntimeClass};
const K3DCompositionTypeRecord kUnregistered = {L"unregistered", &UnregisteredController::m_RuntimeClass};
const K3DCompositionTypeRecord kProcedure = {L"counted", &CountedProcedure::m_RuntimeClass};
// Gives the built-in word to a test class, to check that a later record also displaces a published
// one.
const K3DCompositionTypeRecord kTestItemAsSpace = {L"space", &nolvix_test::kComposerTestItemClass};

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
    // The word is known as a controller, but the item registry has no such record, so nothing is
    // created even though the requested base would fit.
    EXPECT_EQ(nullptr,
              manager.CreateTypedObject(K3DCompositionManager::kindItem, L"counted", &SC::Controller::m_RuntimeClass));

    // An object that is not a controller is deleted; no creation function
    // creates nothing.
    g_nDeleted = 0;
    // The object is created first and then fails the base test. The count of 1 shows that it was
    // freed and not leaked behind the null answer.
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
    // Indexed by m_nKind, so the table's kinds must lie between 0 and kindCount - 1. The three
    // totals checked below, 33 + 50 + 6, make up the 89.
    int counts[K3DCompositionManager::kindCount] = {};
    for (uint32_t i = 0; i < nCount; ++i)
    {
        ++counts[pTypes[i].m_nKind];
        // A word is compared with its neighbour of the same kind, so the order may start anew
        // where the kind changes. The comparison is strict, and a repeated neighbour fails too.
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
    // As a signed 16-bit value 0xE000 would be -8192 and sort before z, which is 0x7A.
    EXPECT_LT(K3DCompositionManager::CompareTypeWords(L"z", L"\xE000"), 0);
    // Case counts in the order: Z is 0x5A and a is 0x61.
    EXPECT_LT(K3DCompositionManager::CompareTypeWords(L"Z", L"a"), 0);

    // Every published record names a built-in word of its registry under
    // the same class, and the words of this area's linked classes are
    // published.
    K3DCompositionManager manager;
    for (const wchar_t *pwszWord : {L"space"})
        EXPECT_NE(nullptr, manager.FindType(K3DCompositionManager::kindItem, pwszWord));
    // The check runs from the published records to the word table. A word without a record passes,
    // so the table may list more than is published.
    for (int nKind = 0; nKind < K3DCompositionManager::kindCount; ++nKind)
        for (const K3DCompositionTypeRecord *pRecord : K3DCompositionManager::GetBuiltinTypeRecords(nKind))
        {
            bool fFound = false;
            // A match needs the same kind, word and class name. The names are compared as text,
            // since the two tables may hold different copies of a string.
            for (uint32_t i = 0; i < nCount; ++i)
                fFound |= pTypes[i].m_nKind == nKind &&
                          std::wstring(pTypes[i].m_pwszTypeWord) == pRecord->m_pwszTypeWord &&
                          strcmp(pTypes[i].m_pszClassName, pRecord->m_pRuntimeClass->m_pszClassName) == 0;
            EXPECT_TRUE(fFound) << pRecord->m_pRuntimeClass->m_pszClassName;
            // Address equality: the manager answers with the published record, not with a copy.
            EXPECT_EQ(pRecord, manager.FindType(nKind, pRecord->m_pwszTypeWord));
        }
}

TEST(ComposerManager, ItemsAndProceduresByWord)
{
    K3DCompositionManager manager;
    // The space's class is registered before main and published.
    EXPECT_NE(nullptr, KGLObject::FindNewObjectFunc(L"KovaraGL::K3DSceneComposer::SpaceSerializer"));
    EXPECT_NE(nullptr, SC::SpaceSerializer::m_RuntimeClass.m_pfnCreateObject);
    SC::ItemSerializer *pItem = manager.CreateItem(L"space");
    ASSERT_NE(nullptr, pItem);
    EXPECT_TRUE(pItem->IsKindOf(&SC::SpaceSerializer::m_RuntimeClass));
    // DynamicCast hands back an untyped pointer to the part asked for, so the class in the cast
    // must be the class in the request.
    SC::SpaceSerializer *pSpace =
        static_cast<SC::SpaceSerializer *>(pItem->DynamicCast(&SC::SpaceSerializer::m_RuntimeClass));
    ASSERT_NE(nullptr, pSpace);
    // The answer is the serializer part, not the scene space's.
    EXPECT_EQ(static_cast<SC::ItemSerializer *>(pSpace), pItem);
    // The casts to void pointers compare raw addresses: the two bases lie at different places in
    // the same object.
    EXPECT_NE((void *)static_cast<K3DSceneSpace *>(pSpace), (void *)pItem);
    delete pItem;
    EXPECT_EQ(nullptr, manager.CreateItem(L"Space"));
    EXPECT_EQ(nullptr, manager.CreateController(L"space"));
    EXPECT_EQ(nullptr, manager.CreateResourceProcedure(L"space"));

    // Through a composer.
    SC composer(&manager);
    pItem = composer.CreateItem(L"space");
    EXPECT_NE(nullptr, pItem);
    delete pItem;
    // A composer without a manager has no registry to ask and answers null.
    EXPECT_EQ(nullptr, SC().CreateItem(L"space"));

    // A later record of the word replaces the class.
    manager.RegisterItemType(&kTestItemAsSpace);
    pItem = manager.CreateItem(L"space");
    ASSERT_NE(nullptr, pItem);
    // The id comes from the object's class, so it reads test_item although the word asked for was
    // space.
    EXPECT_STREQ(L"test_item", pItem->GetTypeId());
    EXPECT_FALSE(pItem->IsKindOf(&SC::SpaceSerializer::m_RuntimeClass));
    delete pItem;

    // Objects without the registry's base are deleted.
    g_nDeleted = 0;
    // CountedController can be created but is no item: it is made, rejected and deleted, hence the
    // count of 1.
    manager.RegisterItemType(&kCounted);
    EXPECT_EQ(nullptr, manager.CreateItem(L"counted"));
    EXPECT_EQ(1, g_nDeleted);
    manager.RegisterItemType(&kUnregistered);
    EXPECT_EQ(nullptr, manager.CreateItem(L"unregistered"));

    manager.RegisterProcedureType(&kProcedure);
    manager.RegisterProcedureType(&kStray);
    g_nDeleted = 0;
    SC::ResourceProcedure *pProcedure = manager.CreateResourceProcedure(L"counted");
    ASSERT_NE(nullptr, pProcedure);
    delete pProcedure;
    EXPECT_EQ(nullptr, manager.CreateResourceProcedure(L"stray"));
    // One deletion is the test's own of the procedure, the other the manager's of the stray
    // object.
    EXPECT_EQ(2, g_nDeleted);

    SC *pComposer = manager.CreateComposer();
    ASSERT_NE(nullptr, pComposer);
    // The new composer refers back to its maker, and the test deletes it while the manager still
    // exists.
    EXPECT_EQ(&manager, pComposer->GetManager());
    delete pComposer;
}
