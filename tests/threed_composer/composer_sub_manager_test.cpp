// The document's scenario-module manager: look-ups and releases through the
// managers of attached trees, module labels of the tree, and a walk over
// the linked managers while another thread links and unlinks them.
#include <gtest/gtest.h>

#include "common/calvoria/cgl_module.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "threed/composer/k3d_composer_assets.h"

#include <atomic>
#include <string>
#include <thread>

using namespace KovaraGL;
typedef K3DSceneComposer SC;
using CalvoriaGL::CGLModule;

namespace {

// Reads a module made of the code text into the manager's cache under the
// path (count 1, the caller's).
CGLModule *Cache(CalvoriaGL::CGLModuleManager &manager, const wchar_t *pwszPath, const std::string &strCode)
{
    const std::string strText =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cglx_script><code>" + strCode + "</code></cglx_script>\n";
    KSystem::KMemoryReferenceFile file;
    file.AttachMemory((void *)strText.data(), (uint32_t)strText.size());
    return manager.LoadModuleFrom(&file, pwszPath);
}

} // namespace

TEST(ComposerSubManager, LinkedManagersAnswerWhatTheOwnCacheLacks)
{
    SC::ResourceAssets tree, imported;
    SC::CGLSubManager &own = tree.GetModuleManager();
    EXPECT_EQ(64, own.m_nMaxIdle);
    CGLModule *pMine = Cache(own, L"mine.xmlcgl", "<msg/>");
    CGLModule *pTheirs = Cache(imported.GetModuleManager(), L"theirs.xmlcgl", "<msg/>");
    ASSERT_NE(nullptr, pMine);
    ASSERT_NE(nullptr, pTheirs);

    EXPECT_EQ(nullptr, own.FindModule(L"theirs.xmlcgl"));
    tree.AttachAssets(&imported);
    EXPECT_EQ(1u, own.GetLinkedCount());
    EXPECT_EQ(pTheirs, own.FindModule(L"THEIRS.xmlcgl"));
    EXPECT_EQ(2, pTheirs->GetRefCount());
    // The release goes to the manager that holds the module.
    EXPECT_EQ(0, own.ReleaseModule(pTheirs));
    EXPECT_EQ(1, pTheirs->GetRefCount());

    CGLModule stray;
    EXPECT_EQ(1, own.ReleaseModule(&stray));
    EXPECT_EQ(1, own.ReleaseModule(nullptr));

    tree.DetachAssets(&imported);
    EXPECT_EQ(0u, own.GetLinkedCount());
    EXPECT_EQ(nullptr, own.FindModule(L"theirs.xmlcgl"));
    EXPECT_EQ(1, own.ReleaseModule(pTheirs));
    EXPECT_EQ(0, imported.GetModuleManager().ReleaseModule(pTheirs));
    EXPECT_EQ(0, own.ReleaseModule(pMine));

    // A tree that goes first leaves no dangling link behind.
    {
        SC::ResourceAssets shortLived;
        tree.AttachAssets(&shortLived);
        tree.DetachAssets(&shortLived);
        tree.AttachAssets(&shortLived);
    }
    EXPECT_EQ(nullptr, own.FindModule(L"theirs.xmlcgl"));
}

TEST(ComposerSubManager, ModuleLabelsAreListedUnderTheirAssetIds)
{
    SC::ResourceAssets tree;
    CGLModule *pModule =
        Cache(tree.GetModuleManager(), L"story.xmlcgl", "<label id=\"start\"/><msg/><label id=\"end\"/>");
    ASSERT_NE(nullptr, pModule);
    tree.AddRecord(L"story", new CalvoriaGL::CGLModulePtr(pModule, &tree.GetModuleManager()), L"script_calvoria",
                   L"story.xmlcgl", L"", nullptr);
    tree.AddRecord(L"empty", new CalvoriaGL::CGLModulePtr(), L"script_calvoria", L"none.xmlcgl", L"", nullptr);
    KSystem::KObjectArray<KSystem::KString> list;
    tree.EnumerateModuleLabels(list);
    ASSERT_EQ(2u, list.GetLength());
    EXPECT_STREQ(L"story#end", list.GetAt(0)->GetBuffer());
    EXPECT_STREQ(L"story#start", list.GetAt(1)->GetBuffer());
}

// One thread links and unlinks an imported tree's manager 10^4 times while
// the other looks up its own module and the linked one: the own module is
// found every time and nothing breaks.
TEST(ComposerSubManager, WalksSurviveLinksChangingOnAnotherThread)
{
    SC::ResourceAssets tree, imported;
    SC::CGLSubManager &own = tree.GetModuleManager();
    CGLModule *pMine = Cache(own, L"mine.xmlcgl", "<msg/>");
    CGLModule *pTheirs = Cache(imported.GetModuleManager(), L"theirs.xmlcgl", "<msg/>");
    ASSERT_NE(nullptr, pMine);
    ASSERT_NE(nullptr, pTheirs);

    std::atomic<bool> done(false);
    std::thread linker([&] {
        for (int i = 0; i < 10000; ++i)
        {
            own.AddLinkedManager(&imported.GetModuleManager());
            own.RemoveLinkedManager(&imported.GetModuleManager());
        }
        done = true;
    });
    int nMissed = 0, nTheirs = 0, nBadRelease = 0;
    while (!done)
    {
        CGLModule *pFound = own.FindModule(L"mine.xmlcgl");
        nMissed += pFound != pMine;
        if (pFound != nullptr)
            nBadRelease += own.ReleaseModule(pFound) != 0;
        if (CGLModule *pLinked = own.FindModule(L"theirs.xmlcgl"))
        {
            ++nTheirs;
            // Unlinked meanwhile: the holder releases it itself.
            if (own.ReleaseModule(pLinked) != 0)
                imported.GetModuleManager().ReleaseModule(pLinked);
        }
    }
    linker.join();
    EXPECT_EQ(0, nMissed);
    EXPECT_EQ(0, nBadRelease);
    EXPECT_EQ(1, pMine->GetRefCount());
    EXPECT_EQ(1, pTheirs->GetRefCount());
    EXPECT_EQ(0u, own.GetLinkedCount());
    own.ReleaseModule(pMine);
    imported.GetModuleManager().ReleaseModule(pTheirs);
}
