// The composer plug-in host: the test libraries beside this program (built
// by CMakeLists.txt, see plugins/) loaded by their export names, the calls
// of their tables through an instance and through the manager, plug-in
// objects attached directly, and the paths the host refuses.
#include "threed/composer/k3d_composer_plugin.h"

#include "base/nsl_win32.h"
#include "tests/support/kovara/platform_kind.h"
#include "tests/threed_composer/plugins/composer_test_plugin.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composition_manager.h"
#include "win32/kovara/ksys_platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

std::wstring ProgramFolder()
{
    wchar_t wszPath[MAX_PATH] = {};
    // The returned count leaves out the terminator and is 0 on failure, which makes the folder
    // empty.
    const DWORD n = ::GetModuleFileNameW(nullptr, wszPath, MAX_PATH);
    std::wstring strPath(wszPath, n);
    return strPath.substr(0, strPath.find_last_of(L"\\/") + 1);
}

std::wstring PluginPath(const wchar_t *pwszName)
{
    return ProgramFolder() + L"composer_plugin_" + pwszName + L".dll";
}

// The log's address is the host word, so a plug-in function can cast the word back and write into
// the record of the test that loaded it. The word is 32 bits wide, so the round trip needs
// addresses that fit it.
uint32_t HostWord(ComposerTestPluginLog &log)
{
    return (uint32_t)(uintptr_t)&log;
}

// One logged call in comparable form. The defaulted comparison lets a test match a whole vector,
// which checks the number, order and arguments of the calls at once.
struct Event
{
    uint32_t m_nCode;
    char m_cTag;
    // The meaning depends on the code: create has the host word, release the host word and the
    // handle, list the handle, begin the handle and its argument, end the handle and the state,
    // call the handle, the state and its argument.
    uint32_t m_a, m_b, m_c;
    bool operator==(const Event &other) const = default;
};

// Reads only the first m_nEvents rows, so setting that count to 0 is enough to start a new record;
// the old rows may stay.
std::vector<Event> EventsOf(const ComposerTestPluginLog &log)
{
    std::vector<Event> events;
    for (uint32_t i = 0; i < log.m_nEvents; ++i)
        events.push_back(
            {log.m_events[i][0], (char)log.m_events[i][1], log.m_events[i][2], log.m_events[i][3], log.m_events[i][4]});
    return events;
}

// Short names for the event codes, so that an expected sequence reads as rows such as {C, 'P',
// ...}.
constexpr uint32_t C = ComposerTestPluginLog::eventCreate;
constexpr uint32_t R = ComposerTestPluginLog::eventRelease;
constexpr uint32_t L = ComposerTestPluginLog::eventList;
constexpr uint32_t B = ComposerTestPluginLog::eventBegin;
constexpr uint32_t E = ComposerTestPluginLog::eventEnd;
constexpr uint32_t K = ComposerTestPluginLog::eventCall;

} // namespace

// Runs five libraries through the same steps. Three give a plug-in; the other two load as
// libraries but must end without handle, entries or events.
TEST(ComposerPluginHost, LibrariesLoadByEitherExportName)
{
    struct Case
    {
        const wchar_t *m_pwszName;
        // What LoadPlugin answers: 0 when a plug-in was created, 1 when it was refused.
        int m_nResult;
        // The letter the library puts into its events and its second type entry; 0 in the refused
        // cases, which never read it.
        char m_cTag;
    };
    // mingw's default export name carries the "@0" of the calling convention
    // and is found by neither name the host tries; a table lacking a
    // function is never called.
    const Case cases[] = {
        {L"plain", 0, 'P'}, {L"both", 0, 'B'}, {L"decorated", 0, 'D'}, {L"default", 1, 0}, {L"broken", 1, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "library " << (&c - cases));
        const std::wstring strPath = PluginPath(c.m_pwszName);
        // Lives outside the inner block because the instance's destructor still writes the release
        // event into it.
        ComposerTestPluginLog log = {};
        {
            K3DSceneComposerPluginInstance instance;
            EXPECT_EQ(c.m_nResult, instance.LoadPlugin(strPath.c_str(), HostWord(log)));
            // Loaded or not as a plug-in, the library stays loaded and known.
            EXPECT_NE(nullptr, instance.GetLibraryModule());
            // GetModuleHandleW finds only modules that are already loaded, so the match shows that
            // the library is in the process under exactly this path.
            EXPECT_EQ(instance.GetLibraryModule(), (void *)::GetModuleHandleW(strPath.c_str()));
            // The odd start value shows that the count is written even when there are no entries.
            uint32_t nCount = 99;
            const K3DSceneComposerPluginTypeEntry *pEntries = instance.GetTypeEntries(&nCount);
            if (c.m_nResult != 0)
            {
                EXPECT_EQ(0u, instance.GetPluginHandle());
                EXPECT_EQ(nullptr, pEntries);
                EXPECT_EQ(0u, nCount);
                // No event at all means that not even the create function was called.
                EXPECT_EQ(0u, log.m_nEvents);
                // Leaves the block as well, so the instance is destroyed here and the release
                // checks further down are skipped for a refused library.
                continue;
            }
            const uint32_t nHandle = instance.GetPluginHandle();
            ASSERT_NE(0u, nHandle);
            ASSERT_EQ(composerTestPluginTypeCount, nCount);
            ASSERT_NE(nullptr, pEntries);
            EXPECT_EQ(1u, pEntries[0].m_nWords[0]);
            EXPECT_EQ(3u, pEntries[0].m_nWords[2]);
            // This word differs from library to library, so it shows that the entries came from
            // the one just loaded.
            EXPECT_EQ((uint32_t)c.m_cTag, pEntries[1].m_nWords[1]);
            // A load makes exactly two calls: create with the host word, then list with the handle
            // that create returned.
            EXPECT_EQ((std::vector<Event>{{C, c.m_cTag, HostWord(log), 0, 0}, {L, c.m_cTag, nHandle, 0, 0}}),
                      EventsOf(log));
            // Emptied so that what is found after the block can only come from the destructor.
            log.m_nEvents = 0;
        }
        // The destructor releases the plug-in with the host word.
        EXPECT_EQ(1u, log.m_nEvents);
        EXPECT_EQ(R, log.m_events[0][0]);
        EXPECT_EQ(HostWord(log), log.m_events[0][2]);
    }
}

// One instance takes two libraries in turn. The release of the first must come before the create
// of the second, so the instance never holds two plug-ins.
TEST(ComposerPluginHost, SecondLoadReleasesTheFirstPluginFirst)
{
    // Given only to the last load, which fails; its count staying 0 shows that this load called no
    // plug-in function.
    ComposerTestPluginLog first = {};
    ComposerTestPluginLog events = {};
    K3DSceneComposerPluginInstance instance;
    ASSERT_EQ(0, instance.LoadPlugin(PluginPath(L"plain").c_str(), HostWord(events)));
    // Must be read now: the next load replaces the handle, and the release event is checked
    // against the old one.
    const uint32_t nFirst = instance.GetPluginHandle();
    ASSERT_EQ(0, instance.LoadPlugin(PluginPath(L"both").c_str(), HostWord(events)));
    const uint32_t nSecond = instance.GetPluginHandle();
    EXPECT_EQ((std::vector<Event>{{C, 'P', HostWord(events), 0, 0},
                                  {L, 'P', nFirst, 0, 0},
                                  {R, 'P', HostWord(events), nFirst, 0},
                                  {C, 'B', HostWord(events), 0, 0},
                                  {L, 'B', nSecond, 0, 0}}),
              EventsOf(events));
    // The first library was only forgotten, not freed.
    EXPECT_NE(nullptr, ::GetModuleHandleW(PluginPath(L"plain").c_str()));
    // A failed load leaves the instance without plug-in, the old one
    // released.
    events.m_nEvents = 0;
    // The release caused by this load carries the host word of the load that made the plug-in, not
    // the one passed here, so it lands in the other record.
    EXPECT_EQ(1, instance.LoadPlugin(PluginPath(L"default").c_str(), HostWord(first)));
    EXPECT_EQ(0u, instance.GetPluginHandle());
    EXPECT_EQ((std::vector<Event>{{R, 'B', HostWord(events), nSecond, 0}}), EventsOf(events));
    // Unloading when no plug-in is held still answers 0.
    EXPECT_EQ(0, instance.UnloadPlugin());
    EXPECT_EQ(0u, first.m_nEvents);
}

TEST(ComposerPluginHost, PathsThatAreNotAbsoluteAreRefused)
{
    // A bare or relative name would go through the system's search order
    // (the program's folder, the current folder, PATH), which finds this
    // very library.
    const std::wstring strDrive = ProgramFolder().substr(0, 2);
    // In turn: a bare name, one relative to the current folder, one through a parent folder, a
    // drive letter without separator (relative to that drive's current folder), a rooted path
    // without drive (relative to the current drive) and an empty text.
    const std::wstring paths[] = {
        L"composer_plugin_plain.dll",
        L".\\composer_plugin_plain.dll",
        L"plugins/../composer_plugin_plain.dll",
        strDrive + L"composer_plugin_plain.dll",
        ProgramFolder().substr(2) + L"composer_plugin_plain.dll",
        L"",
    };
    for (const std::wstring &strPath : paths)
    {
        SCOPED_TRACE(testing::Message() << "path " << (&strPath - paths));
        ComposerTestPluginLog log = {};
        K3DSceneComposerPluginInstance instance;
        EXPECT_EQ(1, instance.LoadPlugin(strPath.c_str(), HostWord(log)));
        // Unlike a library without a usable table, which stays loaded, a refused path must not
        // load anything.
        EXPECT_EQ(nullptr, instance.GetLibraryModule());
        EXPECT_EQ(0u, log.m_nEvents);
    }
    K3DSceneComposerPluginInstance instance;
    // A null path is answered like the other refusals, and the instance can still load afterwards.
    EXPECT_EQ(1, instance.LoadPlugin(nullptr, 0));
    // Forward slashes name the same absolute path.
    std::wstring strSlashes = PluginPath(L"plain");
    for (wchar_t &c : strSlashes)
        if (c == L'\\')
            c = L'/';
    ComposerTestPluginLog log = {};
    EXPECT_EQ(0, instance.LoadPlugin(strSlashes.c_str(), HostWord(log)));
}

TEST(ComposerPluginHost, AnsiOnlyPlatformLoadsByTheCodePageName)
{
    // Has to stand before the loads, since the platform kind decides that the name goes through
    // the code page.
    const PlatformKind platform(KSystem::platformBeforeXP);
    ComposerTestPluginLog log = {};
    K3DSceneComposerPluginInstance instance;
    EXPECT_EQ(0, instance.LoadPlugin(PluginPath(L"plain").c_str(), HostWord(log)));
    EXPECT_NE(0u, instance.GetPluginHandle());
    // A name the code page cannot hold would name another file: neither a
    // character without code nor one a best-fit mapping would turn into
    // its plain letter (which names the library above) is loaded.
    for (const wchar_t *pwszName : {L"composer_plugin_\U0001F600.dll", L"composer_plugin_pl\u00E0in.dll"})
    {
        // The instance still holds the plain library when the loop starts, so the null module
        // below also shows that a refused name makes it forget the earlier one.
        EXPECT_EQ(1, instance.LoadPlugin((ProgramFolder() + pwszName).c_str(), HostWord(log)));
        EXPECT_EQ(nullptr, instance.GetLibraryModule());
    }
}

namespace {

// A manager counting the creations its registries are asked for.
class CountingManager : public K3DCompositionManager
{
public:
    K3DSceneComposer::ItemSerializer *CreateItem(const wchar_t *pwszTypeWord) override
    {
        // Counted before forwarding, so a request with an unknown type word counts too although
        // nothing is created.
        ++m_nCalls;
        return K3DCompositionManager::CreateItem(pwszTypeWord);
    }
    K3DSceneComposer::Controller *CreateController(const wchar_t *pwszTypeWord) override
    {
        ++m_nCalls;
        return K3DCompositionManager::CreateController(pwszTypeWord);
    }
    K3DSceneComposer::ResourceProcedure *CreateResourceProcedure(const wchar_t *pwszTypeWord) override
    {
        ++m_nCalls;
        return K3DCompositionManager::CreateResourceProcedure(pwszTypeWord);
    }

    // One sum over all three kinds of creation; the test reads it after each request to see
    // whether that request reached the manager.
    int m_nCalls = 0;
};

// A plug-in linked into the program: its table's functions log into the
// host word's record like the libraries' do.
uint32_t __stdcall ObjectCreate(uint32_t nHost)
{
    // Only the count goes up and no row is filled, so this record is checked by its numbers and
    // not through EventsOf.
    reinterpret_cast<ComposerTestPluginLog *>((uintptr_t)nHost)->m_nEvents++;
    // Any value but 0 would do; a handle of 0 means that the create gave no plug-in.
    return 0x1234;
}
void __stdcall ObjectRelease(uint32_t nHost, uint32_t)
{
    // Here the field serves as the release counter. Nothing in this table reads it as a refusal,
    // so one record keeps creations and releases apart.
    reinterpret_cast<ComposerTestPluginLog *>((uintptr_t)nHost)->m_nRefuseCreate++;
}

class TestPluginObject;
// The list function gets a handle and no object, so it finds the object through this pointer. It
// must be set before the object is attached to an instance and is cleared at the end of the test,
// as the object is a local there.
TestPluginObject *g_pListed = nullptr;

class TestPluginObject : public K3DSceneComposerPluginBase
{
public:
    TestPluginObject(const K3DSceneComposerPluginTypeEntry *pEntries, uint32_t nCount)
        : K3DSceneComposerPluginBase(pEntries, nCount)
    {}
    // Defined below the table it returns, because the table's list function in turn needs this
    // class complete.
    const K3DSceneComposerPluginEntry *GetEntryTable() override;
    uint32_t ReservedCall(uint32_t nFirst, uint32_t nSecond) override
    {
        // Packs both words into one number: 3 and 4 give 34, while swapped words would give 43.
        m_nReserved = nFirst * 10 + nSecond;
        return 77;
    }

    uint32_t m_nReserved = 0;
};

const void *__stdcall ObjectListTypes(uint32_t, uint32_t *pnCount)
{
    return g_pListed->GetTypeEntries(pnCount);
}
// Begin, end and call are here because the host refuses a table that lacks a function; the test
// makes none of these calls.
uint32_t __stdcall ObjectBegin(uint32_t, uint32_t nArgument)
{
    return nArgument;
}
uint32_t __stdcall ObjectEnd(uint32_t, uint32_t nState)
{
    return nState;
}
void __stdcall ObjectCall(uint32_t, uint32_t, uint32_t) {}

// The functions are matched by position, so the order must stay create, release, list, begin, end,
// call.
const K3DSceneComposerPluginEntry g_objectTable = {ObjectCreate, ObjectRelease, ObjectListTypes,
                                                   ObjectBegin,  ObjectEnd,     ObjectCall};

const K3DSceneComposerPluginEntry *TestPluginObject::GetEntryTable()
{
    return &g_objectTable;
}

// Never called by the test; only its address is compared, to see that an entry keeps the functions
// it was given.
uint32_t __stdcall OwnFunction(K3DSceneComposerPluginBase *, uint32_t, uint32_t)
{
    return 5;
}

} // namespace

TEST(ComposerPluginHost, AttachedObjectDispatchesThroughItsOwnOperations)
{
    // The first entry has no functions and must get the base's dispatching ones; the second has
    // its own and must keep them.
    const K3DSceneComposerPluginTypeEntry given[] = {
        {{7, 8, 9}, nullptr, nullptr},
        {{4, 5, 6}, OwnFunction, OwnFunction},
    };
    TestPluginObject object(given, 2);
    g_pListed = &object;
    CountingManager manager;
    // Gives the object the host that its requests go to; after Detach the same request yields
    // null.
    object.Attach(&manager);

    ComposerTestPluginLog log = {};
    {
        K3DSceneComposerPluginInstance instance;
        ASSERT_EQ(0, instance.AttachPluginObject(&object, HostWord(log)));
        EXPECT_EQ(0x1234u, instance.GetPluginHandle());
        EXPECT_EQ(1u, log.m_nEvents);
        uint32_t nCount = 0;
        const K3DSceneComposerPluginTypeEntry *pEntries = instance.GetTypeEntries(&nCount);
        ASSERT_EQ(2u, nCount);
        EXPECT_EQ(9u, pEntries[0].m_nWords[2]);
        EXPECT_EQ(OwnFunction, pEntries[1].m_pfnFirst);
        EXPECT_EQ(OwnFunction, pEntries[1].m_pfnSecond);

        // Request 1 creates an item through the host's registry.
        const uint32_t itemRequest[3] = {K3DSceneComposerPluginBase::requestItem, 0, (uint32_t)(uintptr_t)L"space"};
        // A request travels as the 32-bit address of three words: the kind, a 0 here, and the
        // address of the type word. The new object's address comes back in the same form.
        const uint32_t nItem = pEntries[0].m_pfnFirst(&object, (uint32_t)(uintptr_t)itemRequest, 0);
        EXPECT_EQ(1, manager.m_nCalls);
        ASSERT_NE(0u, nItem);
        // The caller owns the created item. The word is cast back to the type CreateItem returned,
        // so the delete goes through the right pointer.
        delete reinterpret_cast<K3DSceneComposer::ItemSerializer *>((uintptr_t)nItem);
        // An unknown type word gives none; request 4 does not reach the host.
        const uint32_t unknownRequest[3] = {K3DSceneComposerPluginBase::requestController, 0,
                                            (uint32_t)(uintptr_t)L"no such controller"};
        EXPECT_EQ(0u, pEntries[0].m_pfnFirst(&object, (uint32_t)(uintptr_t)unknownRequest, 0));
        // The count rose although the answer was 0: the request did reach the registry, which did
        // not know the name.
        EXPECT_EQ(2, manager.m_nCalls);
        const uint32_t otherRequest[3] = {4, 0, (uint32_t)(uintptr_t)L"space"};
        EXPECT_EQ(nullptr, object.Dispatch(otherRequest, 0));
        EXPECT_EQ(2, manager.m_nCalls);
        // The second word goes to the last reserved operation; a null object
        // answers 0 for both.
        EXPECT_EQ(77u, pEntries[0].m_pfnSecond(&object, 3, 4));
        EXPECT_EQ(34u, object.m_nReserved);
        EXPECT_EQ(0u, pEntries[0].m_pfnFirst(nullptr, (uint32_t)(uintptr_t)itemRequest, 0));
        EXPECT_EQ(0u, pEntries[0].m_pfnSecond(nullptr, 3, 4));
        EXPECT_EQ(2, manager.m_nCalls);

        // Cuts only the tie to the host. The instance still holds the plug-in, which is released
        // by the next attach.
        object.Detach(0);
        EXPECT_EQ(nullptr, object.GetHost());
        EXPECT_EQ(nullptr, object.Dispatch(itemRequest, 0));
        EXPECT_EQ(2, manager.m_nCalls);
        EXPECT_EQ(1, instance.AttachPluginObject(nullptr, HostWord(log)));
        // The earlier plug-in was released on the way.
        EXPECT_EQ(1u, log.m_nRefuseCreate);
    }
    // Still 1 after the destructor, so a plug-in that was already released is not released again.
    EXPECT_EQ(1u, log.m_nRefuseCreate);
    g_pListed = nullptr;
}

// Three instances are added and the middle one has no plug-in. Each manager call must visit the
// others in the order they were added, and the manager's end must release them in that order too.
TEST(ComposerPluginHost, ManagerCallsReachEveryInstanceInOrder)
{
    ComposerTestPluginLog log = {};
    ComposerTestPluginLog refusing = {};
    // Makes the library's create return no handle when it gets this record as host word.
    refusing.m_nRefuseCreate = 1;
    // Kept outside the block because the release events are checked after the manager is gone.
    uint32_t handles[2] = {};
    {
        K3DCompositionManager manager;
        EXPECT_EQ(0u, manager.GetPluginCount());
        const wchar_t *names[3] = {L"plain", L"decorated", L"both"};
        for (int i = 0; i < 3; ++i)
        {
            K3DSceneComposerPluginInstance *pInstance = new K3DSceneComposerPluginInstance;
            // The load answers 0 for the refusing record as well: the result tells that the
            // library and its table were usable, not that a handle came back.
            EXPECT_EQ(0, pInstance->LoadPlugin(PluginPath(names[i]).c_str(), HostWord(i == 1 ? refusing : log)));
            // The manager owns the instance from here on; its destructor releases the plug-in and
            // the test deletes nothing.
            manager.AddPlugin(pInstance);
        }
        ASSERT_EQ(3u, manager.GetPluginCount());
        EXPECT_EQ(nullptr, manager.GetPlugin(3));
        // The decorated library's create gave no handle: it is skipped.
        EXPECT_EQ(0u, manager.GetPlugin(1)->GetPluginHandle());
        handles[0] = manager.GetPlugin(0)->GetPluginHandle();
        handles[1] = manager.GetPlugin(2)->GetPluginHandle();
        log.m_nEvents = 0;

        manager.BeginPlugins(7);
        // The begin function answers 100 more than its argument, 107 for 7. The instance keeps
        // this as its call state and hands it to the call and end functions.
        EXPECT_EQ(107u, manager.GetPlugin(0)->GetCallState());
        manager.CallPlugins(9);
        manager.EndPlugins();
        EXPECT_EQ(0u, manager.GetPlugin(2)->GetCallState());
        // Each manager call runs through all the instances before the next one starts, so the rows
        // alternate between P and B and never show the middle library.
        EXPECT_EQ((std::vector<Event>{{B, 'P', handles[0], 7, 0},
                                      {B, 'B', handles[1], 7, 0},
                                      {K, 'P', handles[0], 107, 9},
                                      {K, 'B', handles[1], 107, 9},
                                      {E, 'P', handles[0], 107, 0},
                                      {E, 'B', handles[1], 107, 0}}),
                  EventsOf(log));

        // The per-instance forms: EndCall answers the end function's result.
        K3DSceneComposerPluginInstance *pFirst = manager.GetPlugin(0);
        pFirst->BeginCall(5);
        // Begin with 5 leaves the state 105 and the end function answers 106, so this is the
        // function's result and not the stored state.
        EXPECT_EQ(106u, pFirst->EndCall());
        EXPECT_EQ(0u, pFirst->GetCallState());
        // Without a plug-in there is nothing to call and the answer is 0.
        EXPECT_EQ(0u, manager.GetPlugin(1)->EndCall());
        log.m_nEvents = 0;
    }
    // The manager's destructor released each plug-in.
    EXPECT_EQ((std::vector<Event>{{R, 'P', HostWord(log), handles[0], 0}, {R, 'B', HostWord(log), handles[1], 0}}),
              EventsOf(log));
    // The single event is the refused create; no list, begin or release followed it.
    EXPECT_EQ(1u, refusing.m_nEvents);
}

// The names carry the namespace and, for a nested class, the enclosing class too. The last check
// ties the base class pointer straight to NSLObject.
TEST(ComposerPluginHost, RunTimeClassNames)
{
    K3DSceneComposerPluginInstance instance;
    EXPECT_STREQ("KovaraGL::K3DSceneComposerPluginInstance", instance.GetClassName());
    EXPECT_TRUE(instance.IsKindOf(&NSLObject::m_RuntimeClass));
    EXPECT_STREQ("KovaraGL::K3DSceneComposer::ResourcePlugin",
                 K3DSceneComposer::ResourcePlugin::m_RuntimeClass.m_pszClassName);
    EXPECT_EQ(&NSLObject::m_RuntimeClass, K3DSceneComposer::ResourcePlugin::m_RuntimeClass.m_pBaseClass);
}
