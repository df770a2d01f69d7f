// The static registration table: the engine's own table registers
// KovaraGL::KGLObject before main, and a small table of this program's own,
// in the engine table's form, shows the order of the initialisers, the tag
// list's order from its head and the single exit routine.
#include "common/kovaragl/kgl_registration.h"

#include "base/nsl_debug_output.h"
#include "base/nsl_guard.h"
#include "base/nsl_win32.h"
#include "base/qvx_library.h"
#include "tests/support/child_process.h"
#include "tests/support/kovaragl/registered_classes.h"
#include "tests/support/test_isolation.h"
#include "win32/kovara/ksys_heap_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Set first thing in this program's main.
extern bool g_bKovaraglTestMainEntered;

using namespace KovaraGL;

namespace RegistrationTest {

// What the initialisers saw, in the order they ran (constant-initialised:
// no constructor of its own can run after the initialisers).
struct Log
{
    const char *m_pszNames[8];
    bool m_bMainEntered[8];
    int m_nCount;
    int m_nExitRegistrations;
};
Log g_log = {};

template <class Cls> void RegisterRecorded()
{
    if (g_log.m_nCount < 8)
    {
        g_log.m_pszNames[g_log.m_nCount] = Cls::m_RuntimeClass.m_pszClassName;
        g_log.m_bMainEntered[g_log.m_nCount] = g_bKovaraglTestMainEntered;
        ++g_log.m_nCount;
    }
    RegisterClassOf<Cls>();
}

class First : public KGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(First)

public:
    static NSLObject *CreateObject() { return new First; }
};
class Second : public KGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(Second)

public:
    static NSLObject *CreateObject() { return new Second; }
};
class Third : public First
{
    NSL_DECLARE_DYNCREATE_CLASS(Third)

public:
    static NSLObject *CreateObject() { return new Third; }
};
NSL_IMPLEMENT_DYNCREATE_CLASS(RegistrationTest::First, KovaraGL::KGLObject)
NSL_IMPLEMENT_DYNCREATE_CLASS(RegistrationTest::Second, KovaraGL::KGLObject)
NSL_IMPLEMENT_DYNCREATE_CLASS(RegistrationTest::Third, RegistrationTest::First)

KGLTagRecord *g_pTagHead = nullptr;
KGLTagRecord g_tagA = {L"a", nullptr, nullptr};
KGLTagRecord g_tagB = {L"b", nullptr, nullptr};
KGLTagRecord g_tagC = {L"c", nullptr, nullptr};

const wchar_t kChildReport[] = L"NOLVIX_REGISTRATION_REPORT";
int g_nExitRuns = 0;

// In the child, writes the number of its runs beside the child's report.
void OnExit()
{
    ++g_nExitRuns;
    const std::wstring strPath = nolvix_test::EnvironmentValue(kChildReport);
    if (!strPath.empty())
        nolvix_test::WriteReportFile(strPath + L".exit", "exit runs=" + std::to_string(g_nExitRuns) + "\n");
}

void RegisterExit()
{
    ++g_log.m_nExitRegistrations;
    RegisterExitRoutine(&OnExit);
}

const KGLStaticInitialiser g_table[] = {
    &RegisterRecorded<Second>,
    [] { PushTagRecord(g_pTagHead, g_tagA); },
    &RegisterRecorded<Third>,
    [] { PushTagRecord(g_pTagHead, g_tagB); },
    [] { PushTagRecord(g_pTagHead, g_tagC); },
    &RegisterRecorded<First>,
    &RegisterExit,
};

struct Run
{
    Run() { RunStaticInitialisers(g_table, sizeof(g_table) / sizeof(g_table[0])); }
} g_run;

} // namespace RegistrationTest

using namespace RegistrationTest;

TEST(StaticRegistration, TheEngineTableRegistersKGLObject)
{
    NSLObject *pObject = KGLObject::NewObject(L"KovaraGL::KGLObject");
    ASSERT_NE(nullptr, pObject);
    EXPECT_EQ(&KGLObject::m_RuntimeClass, pObject->GetRuntimeClass());
    delete pObject;
    NewObjectFunc *ppfn = KGLObject::FindNewObjectFunc(L"KovaraGL::KGLObject");
    ASSERT_NE(nullptr, ppfn);
    EXPECT_EQ(&KGLObject::CreateObject, *ppfn);
    EXPECT_EQ(&KGLObject::CreateObject, KGLObject::m_RuntimeClass.m_pfnCreateObject);
    EXPECT_EQ(nullptr, NSLObject::m_RuntimeClass.m_pfnCreateObject);
    EXPECT_EQ(nullptr, KSystem::KObject::m_RuntimeClass.m_pfnCreateObject);
}

// This program links no area above the object layer, so its build of the
// table registers that layer's class and nothing of the window or sprite
// layers (the window tests check the other build).
TEST(StaticRegistration, TheTableNamesOnlyTheLinkedAreasClasses)
{
    EXPECT_EQ(std::vector<std::string>{"KovaraGL::KGLObject"}, nolvix_test::RegisteredEngineClasses());
}

TEST(StaticRegistration, ATableRunsInItsOrderBeforeMain)
{
    ASSERT_EQ(3, g_log.m_nCount);
    EXPECT_STREQ("RegistrationTest::Second", g_log.m_pszNames[0]);
    EXPECT_STREQ("RegistrationTest::Third", g_log.m_pszNames[1]);
    EXPECT_STREQ("RegistrationTest::First", g_log.m_pszNames[2]);
    // main starts the library, if at all, after it was entered.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(g_log.m_bMainEntered[i]) << i;
    EXPECT_TRUE(g_bKovaraglTestMainEntered);
    EXPECT_EQ(1, g_log.m_nExitRegistrations);
    // Each record's third word holds the function registered for it.
    EXPECT_EQ(&Third::CreateObject, Third::m_RuntimeClass.m_pfnCreateObject);
    NSLObject *pObject = KGLObject::NewObject(L"RegistrationTest::Third");
    EXPECT_NE(nullptr, KSystem::TypedCast<Third>(pObject));
    delete pObject;
    // The tag list reads from its head in the reverse of registration.
    std::wstring strTags;
    for (const KGLTagRecord *pRecord = g_pTagHead; pRecord != nullptr; pRecord = pRecord->m_pNext)
        strTags += pRecord->m_pwszTagName;
    EXPECT_EQ(L"cba", strTags);
}

namespace {

void CollectOutput(const char *pszText, void *pContext)
{
    *static_cast<std::string *>(pContext) += pszText;
}

bool MapOnPageHeap()
{
    KSystem::KHeapMemory *pHeap = KSystem::GetHeapMemory();
    const KGLNewObjectFuncMap *pMap = KGLObject::m_mapNewObjectFunc;
    if (pHeap == nullptr || pMap == nullptr || pHeap->FindPage(pMap) == nullptr ||
        pHeap->FindPage(pMap->GetBuffer()) == nullptr)
        return false;
    for (uint32_t i = 0; i < pMap->GetLength(); ++i)
    {
        if (pHeap->FindPage((*pMap)[i]) == nullptr || pHeap->FindPage((*pMap)[i]->m_key.GetBuffer()) == nullptr)
            return false;
    }
    return true;
}

// One start-up and last close of the library, with the map used in between;
// the close's debugger output is collected.  Under the structured-exception
// guard, so that a map gone with the engine heaps shows as a fault.
struct Round
{
    std::string strTrace;
    bool bCreated = false;
};

void RunRound(void *pContext)
{
    Round &round = *static_cast<Round *>(pContext);
    qvxInitializeLibrary();
    NSLObject *pObject = KGLObject::NewObject(L"RegistrationTest::Second");
    round.bCreated = KSystem::TypedCast<Second>(pObject) != nullptr;
    delete pObject;
    NSLDebugOutputHook pfnPrevious = nslSetDebugOutputHook(&CollectOutput, &round.strTrace);
    qvxCloseLibrary();
    nslSetDebugOutputHook(pfnPrevious, nullptr);
}

// This program run again: it checks where the map lives, starts and closes
// the library twice using the map after each start-up, and writes what it
// found; its exit routine then writes its own report.
class RegistrationChild : public testing::Test
{
public:
    void TestBody() override
    {
        const std::wstring strPath = nolvix_test::EnvironmentValue(kChildReport);
        ASSERT_FALSE(strPath.empty());
        // Nothing but the static initialisers has run: the page heap they
        // installed holds every block of the map, off the engine heaps.
        std::string strFindings = std::string("map on the page heap=") + (MapOnPageHeap() ? "yes" : "no") + "\n";
        for (int nRound = 1; nRound <= 2; ++nRound)
        {
            Round round;
            const bool bFault = nslGuardedCall(&RunRound, &round) != 0;
            strFindings += "round " + std::to_string(nRound) + (bFault ? " fault" : "") +
                           " created=" + (round.bCreated ? "yes" : "no") + " close output=[" + round.strTrace + "]\n";
        }
        ASSERT_TRUE(nolvix_test::WriteReportFile(strPath, strFindings));
    }
};

const bool g_bChildRegistered = [] {
    if (nolvix_test::EnvironmentValue(kChildReport).empty())
        return false;
    testing::RegisterTest("RegistrationChild", "Report", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> RegistrationChild * { return new RegistrationChild; });
    return true;
}();

} // namespace

TEST(StaticRegistration, TheMapOutlivesShutDownAndTheExitRoutineRunsOnce)
{
    if (!nolvix_test::RunningUnderWine())
        GTEST_SKIP() << "the child is started through the Unix side of Wine";
    const std::wstring strReport = nolvix_test::PrivateTempFolder() + L"registration_child.txt";
    ::DeleteFileW((strReport + L".exit").c_str());
    const std::string strText = nolvix_test::RunUnixChild({}, kChildReport, strReport, "RegistrationChild.Report");
    if (strText.empty())
        GTEST_SKIP() << "this Wine could not start a second Wine process from its Unix side";
    // The last close reports no block of the map (nor anything else), and
    // the map answers after the second start-up.
    EXPECT_EQ("map on the page heap=yes\n"
              "round 1 created=yes close output=[]\n"
              "round 2 created=yes close output=[]\n",
              strText);
    // The exit routine ran, once, after the report.
    std::string strExit;
    for (int nTry = 0; nTry < 150 && !nolvix_test::ReadFileText(strReport + L".exit", strExit); ++nTry)
        ::Sleep(200);
    EXPECT_EQ("exit runs=1\n", strExit);
}
