// Texture libraries: lookups through the own table, the parent and linked
// libraries, the global index, entries and their ownership, copies, the
// device walks, and the guards against loops and very deep chains.
#include "threed/model/k3d_texture_library.h"

#include "material_test_support.h"

#include "common/kovara/ksys_smart_object.h"
#include "threed/model/k3d_device_hook.h"

#include <algorithm>
#include <map>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using KovaraGL::K3DTextureLibrary;
using KovaraGL::KGLImageObject;
using KovaraGL::KGLSmartImage;
using material_test::CountedImage;
using material_test::FakeImage;

namespace {

// Gives a null name a printable text, so that two names can be compared by content. A std::wstring
// may not be built from a null pointer, and comparing the raw pointers would compare addresses.
std::wstring NameOr(const wchar_t *pwszName)
{
    return pwszName != nullptr ? std::wstring(pwszName) : std::wstring(L"<null>");
}

// A library with a parent and two named linked libraries, each holding
// attached images (the fixture owns them).
class LinkedLibraries : public ::testing::Test
{
protected:
    // The names collide on purpose. The first library stores "#tex3" with its '#' as part of the
    // name while the second stores "tex3", and "lib#zzz" is a plain entry of the second although
    // "lib" is the name of the first. Changing a name or the attach order changes the expected
    // rows of both table tests.
    void SetUp() override
    {
        Attach(own, L"a");
        Attach(own, L"b");
        Attach(parent, L"p0");
        Attach(parent, L"p1");
        Attach(parent, L"p2");
        first.SetLibraryName(L"lib");
        Attach(first, L"#tex3");
        Attach(first, L"tex");
        second.SetLibraryName(L"other");
        Attach(second, L"lib#zzz");
        Attach(second, L"tex3");
        own.SetParentLibrary(&parent);
        // The call answers the index of the link. Adding the first library again answers its old
        // index 0 and makes no third link; a duplicate would also raise the total of 9 that the
        // index test expects.
        EXPECT_EQ(own.AddLinkedLibrary(&first), 0);
        EXPECT_EQ(own.AddLinkedLibrary(&second), 1);
        EXPECT_EQ(own.AddLinkedLibrary(&first), 0);
    }

    // Makes an image, attaches it under the name and records it under the pair of library and
    // name, so that a table row can tell which library has to answer.
    KGLImageObject *Attach(K3DTextureLibrary &library, const wchar_t *pwszName)
    {
        m_images.push_back(std::make_unique<KGLSmartImage>());
        KGLImageObject *pImage = m_images.back().get();
        EXPECT_EQ(library.AttachTexture(pwszName, pImage), 0);
        m_byName[&library][pwszName] = pImage;
        return pImage;
    }
    // operator[] makes a null entry for a pair that was not attached. A table row must therefore
    // spell its entry exactly as SetUp does, or it expects null.
    KGLImageObject *In(K3DTextureLibrary &library, const wchar_t *pwszName) { return m_byName[&library][pwszName]; }

    // Declared before the libraries, so it is destroyed after them and an attached image outlives
    // the library that refers to it. The unique_ptr keeps each image at its address while the
    // vector grows.
    std::vector<std::unique_ptr<KGLSmartImage>> m_images;
    std::map<K3DTextureLibrary *, std::map<std::wstring, KGLImageObject *>> m_byName;
    K3DTextureLibrary own, parent, first, second;
};

// Counts its deaths, and is no library.
class CountedObject : public KSystem::KObject
{
public:
    // The counter is written in the destructor, so it must outlive the object. The tests declare
    // it first for that reason.
    explicit CountedObject(int *pDeaths) : m_pDeaths(pDeaths) {}
    ~CountedObject() override { ++*m_pDeaths; }

private:
    int *m_pDeaths;
};

// The counterpart of CountedObject that is a library: inside a KSmartObject it is found and handed
// back, where a CountedObject is answered with null.
class CountedLibrary : public K3DTextureLibrary
{
public:
    explicit CountedLibrary(int *pDeaths) : m_pDeaths(pDeaths) {}
    ~CountedLibrary() override { ++*m_pDeaths; }

private:
    int *m_pDeaths;
};

} // namespace

// Each row compares the image's address, not just whether something was found, since the point is
// which library answers first when several could.
TEST_F(LinkedLibraries, NamesResolveInTheirOrder)
{
    struct Case
    {
        const wchar_t *m_pwszName;
        // True limits the search to the own table: "p1" is found through the parent with false and
        // answers null with true.
        bool m_fOwnOnly;
        // Null means that the lookup has to answer null; the entry name is then not used.
        K3DTextureLibrary *m_pLibrary;
        const wchar_t *m_pwszEntry;
    };
    const Case cases[] = {
        {L"a", false, &own, L"a"},
        {L"a", true, &own, L"a"},
        {L"p1", false, &parent, L"p1"},
        {L"p1", true, nullptr, nullptr},
        {L"tex3", true, nullptr, nullptr},
        // The linked library named "lib", asked for the rest.
        {L"lib#tex", false, &first, L"tex"},
        // Missing there: every linked library is asked for the whole text.
        {L"lib#zzz", false, &second, L"lib#zzz"},
        // A leading '#' asks every library for the rest before the whole.
        {L"#tex3", false, &second, L"tex3"},
        // Without '#': own, parent, then every linked library.
        {L"tex3", false, &second, L"tex3"},
        {L"tex", false, &first, L"tex"},
        // The prefix is compared exactly.
        {L"LIB#tex", false, nullptr, nullptr},
        {L"li#tex", false, nullptr, nullptr},
        {L"missing", false, nullptr, nullptr},
        {L"", false, nullptr, nullptr},
    };
    for (const Case &c : cases)
    {
        KGLImageObject *pExpected = c.m_pLibrary != nullptr ? In(*c.m_pLibrary, c.m_pwszEntry) : nullptr;
        EXPECT_EQ(own.GetTexture(c.m_pwszName, c.m_fOwnOnly), pExpected) << c.m_pwszName << " " << c.m_fOwnOnly;
    }
    // GetResource follows linked libraries too: the prefix picks the library named "lib", and
    // "tex" is looked up there.
    EXPECT_EQ(own.GetResource(L"lib#tex"), In(first, L"tex"));
    EXPECT_EQ(own.GetResource(L"nothing"), nullptr);
}

// The index runs on from one library to the next: own entries take 0 and 1, the parent's 2 to 4,
// the first linked library's 5 and 6, the second's 7 and 8. So "#tex3" is at 2 + 3 + 0 = 5. Both
// ends are tried with 9 and -1, which answer null.
TEST_F(LinkedLibraries, GlobalIndexWalksOwnParentThenLinked)
{
    // 2 own + 3 parent + 2 first + 2 second.
    EXPECT_EQ(own.GetTextureCount(), 9);
    struct Case
    {
        int m_nIndex;
        K3DTextureLibrary *m_pLibrary;
        const wchar_t *m_pwszEntry;
    };
    const Case cases[] = {
        {0, &own, L"a"},       {1, &own, L"b"},        {2, &parent, L"p0"},      {4, &parent, L"p2"},
        {5, &first, L"#tex3"}, {6, &first, L"tex"},    {7, &second, L"lib#zzz"}, {8, &second, L"tex3"},
        {9, nullptr, nullptr}, {-1, nullptr, nullptr},
    };
    for (const Case &c : cases)
    {
        KGLImageObject *pExpected = c.m_pLibrary != nullptr ? In(*c.m_pLibrary, c.m_pwszEntry) : nullptr;
        EXPECT_EQ(own.GetTextureAt(c.m_nIndex), pExpected) << c.m_nIndex;
        // Both sides go through NameOr, so an index out of range compares "<null>" with "<null>".
        EXPECT_EQ(NameOr(own.GetTextureName(c.m_nIndex)), NameOr(c.m_pwszEntry)) << c.m_nIndex;
        // For an image that exists the way back must agree: its index and its name lead to the
        // same entry. Rows without an image are left out, because null answers -1, as checked
        // below.
        if (pExpected != nullptr)
        {
            EXPECT_EQ(own.IndexOfTexture(pExpected), c.m_nIndex);
            EXPECT_EQ(NameOr(own.GetResourceName(pExpected)), c.m_pwszEntry);
        }
    }
    KGLSmartImage stranger;
    EXPECT_EQ(own.IndexOfTexture(&stranger), -1);
    EXPECT_EQ(own.IndexOfTexture(nullptr), -1);
    EXPECT_EQ(own.GetResourceName(&stranger), nullptr);
}

// The images come from new because SetTexture hands them to the library, which deletes them. The
// counter shows when: one on replacement, one on removal, and the last when the library goes.
TEST(TextureLibrary, SetTextureOwnsAndReplaces)
{
    int deaths = 0;
    {
        K3DTextureLibrary library;
        CountedImage *pFirst = new CountedImage(&deaths);
        CountedImage *pSecond = new CountedImage(&deaths);
        EXPECT_EQ(library.SetTexture(L"t", pFirst), 0);
        EXPECT_EQ(library.GetTexture(L"t", true), pFirst);
        // Stored again under its own name it stays (a second holder would
        // delete it when the first was replaced).
        EXPECT_EQ(library.SetTexture(L"t", pFirst), 0);
        EXPECT_EQ(deaths, 0);
        EXPECT_EQ(library.GetTexture(L"t", true), pFirst);
        // Replacing deletes pFirst at once, so the pointer must not be used from here on.
        EXPECT_EQ(library.SetTexture(L"t", pSecond), 0);
        EXPECT_EQ(deaths, 1);
        EXPECT_EQ(library.GetTexture(L"t", true), pSecond);
        // The second image took over the entry "t"; no entry was added beside it.
        EXPECT_EQ(library.GetOwnTextureCount(), 1u);

        // Renamed, the holder and the image stay.
        EXPECT_EQ(library.RenameTexture(pSecond, L"renamed"), 0);
        EXPECT_EQ(deaths, 1);
        EXPECT_EQ(library.GetTexture(L"t", true), nullptr);
        EXPECT_EQ(library.GetTexture(L"renamed", true), pSecond);
        KGLSmartImage stranger;
        // 1 reports that the image is not in the own table. It is chosen by the image's address,
        // not by a name.
        EXPECT_EQ(library.RenameTexture(&stranger, L"x"), 1);

        // Removing the entry deletes what it owned.
        CountedImage *pThird = new CountedImage(&deaths);
        library.SetTexture(L"third", pThird);
        EXPECT_EQ(library.RemoveTexture(L"third"), 0);
        // The two deaths are pFirst, when it was replaced, and pThird now; pSecond still lives
        // under "renamed".
        EXPECT_EQ(deaths, 2);
        // Removing a name that is no longer there is no error and deletes nothing more.
        EXPECT_EQ(library.RemoveTexture(L"third"), 0);
    }
    // The end of the block destroyed the library, and with it pSecond, the one image it still
    // owned.
    EXPECT_EQ(deaths, 3);
}

TEST(TextureLibrary, AttachedObjectsAreNotOwned)
{
    int deaths = 0;
    // Lives on the stack, so a library that took ownership would delete an object that did not
    // come from new. It is declared after the counter, which its destructor writes to at the end
    // of the test.
    CountedImage kept(&deaths);
    {
        K3DTextureLibrary library;
        library.AttachTexture(L"k", &kept);
        K3DTextureLibrary parent;
        library.SetParentLibrary(&parent);
        // An image of a parent is not an own entry.
        CountedImage *pInParent = new CountedImage(&deaths);
        parent.SetTexture(L"p", pInParent);
        EXPECT_EQ(library.RenameTexture(pInParent, L"q"), 1);
        // Empties the own table only. The attached image is let go without being deleted, and the
        // parent's image is not touched, so the count of deaths stays 0.
        library.RemoveAllTextures();
        EXPECT_EQ(library.GetOwnTextureCount(), 0u);
        EXPECT_EQ(deaths, 0);
    }
    // The one death is pInParent, which its parent library owned through SetTexture. The attached
    // image is still alive out here.
    EXPECT_EQ(deaths, 1);

    // An image deleted elsewhere leaves its name answering null.
    K3DTextureLibrary library;
    KGLSmartImage *pGone = new KGLSmartImage();
    library.AttachTexture(L"gone", pGone);
    EXPECT_EQ(library.GetTexture(L"gone", false), pGone);
    delete pGone;
    EXPECT_EQ(library.GetTexture(L"gone", false), nullptr);
    // The entry outlives its image: index 0 is still valid and the count stays 1, but the image
    // there is null. A caller walking by index must expect null below the count.
    EXPECT_EQ(library.GetTextureAt(0), nullptr);
    EXPECT_EQ(library.GetTextureCount(), 1);
}

TEST(TextureLibrary, MakeUniqueNameCountsUpAndGivesUpCleanly)
{
    // The callback attaches a null image, which is enough to take a name. An ASSERT in it leaves
    // only the lambda, so the helper goes on after a failure.
    K3DTextureLibrary library;
    material_test::ExpectUniqueNames(
        library, [&](const wchar_t *pwszName) { ASSERT_EQ(library.AttachTexture(pwszName, nullptr), 0); });
    // The entries added through the callback still stand, so freeing this one name is what lets
    // the search succeed. The name passed in is both the stem and the result: "t" goes in, "t4096"
    // comes out.
    library.RemoveTexture(L"t4096");
    KSystem::KString name(L"t");
    EXPECT_EQ(library.MakeUniqueName(name), 0);
    EXPECT_EQ(name, L"t4096");
}

TEST(TextureLibrary, LinkedLibrariesDetach)
{
    int deaths = 0;
    K3DTextureLibrary library;
    // Both objects come from new and are passed inside a KSmartObject, while the plain library is
    // passed by its address. The three links show the three outcomes of detaching: handed back
    // alive, deleted, and handed back as it was.
    CountedLibrary *pWrapped = new CountedLibrary(&deaths);
    CountedObject *pOther = new CountedObject(&deaths);
    K3DTextureLibrary plain;
    EXPECT_EQ(library.AddLinkedLibrary(new KSystem::KSmartObject(pWrapped)), 0);
    EXPECT_EQ(library.AddLinkedLibrary(new KSystem::KSmartObject(pOther)), 1);
    EXPECT_EQ(library.AddLinkedLibrary(&plain), 2);
    EXPECT_EQ(library.GetLinkedLibraryCount(), 3);
    EXPECT_EQ(library.GetLinkedLibrary(0), pWrapped);
    // A wrapped object that is no library still takes an index and counts among the three, so null
    // here does not mean the end of the list.
    EXPECT_EQ(library.GetLinkedLibrary(1), nullptr);
    EXPECT_EQ(library.GetLinkedLibrary(2), &plain);
    EXPECT_EQ(library.GetLinkedLibrary(3), nullptr);

    // The wrapped library comes back alive, the caller's to delete.
    EXPECT_EQ(library.DetachLinkedLibrary(0), pWrapped);
    EXPECT_EQ(deaths, 0);
    delete pWrapped;
    EXPECT_EQ(deaths, 1);
    // A wrapped object of another class is deleted.
    EXPECT_EQ(library.DetachLinkedLibrary(0), nullptr);
    EXPECT_EQ(deaths, 2);
    // Detaching by address also answers the library itself; after this the list is empty, so index
    // 0 is out of range like -1.
    EXPECT_EQ(library.DetachLinkedLibrary(&plain), &plain);
    EXPECT_EQ(library.GetLinkedLibraryCount(), 0);
    EXPECT_EQ(library.DetachLinkedLibrary(0), nullptr);
    EXPECT_EQ(library.DetachLinkedLibrary(-1), nullptr);

    // Clearing gives every wrapped library up without deleting it.
    CountedLibrary *pKept = new CountedLibrary(&deaths);
    library.AddLinkedLibrary(new KSystem::KSmartObject(pKept));
    library.ClearLinkedLibraries();
    EXPECT_EQ(library.GetLinkedLibraryCount(), 0);
    EXPECT_EQ(deaths, 2);
    delete pKept;
}

TEST(TextureLibrary, CopiesShareTheImages)
{
    int deaths = 0;
    // Declared outside the block so that they outlive the libraries in it that point to them as
    // parent or link.
    K3DTextureLibrary parent, linked;
    {
        K3DTextureLibrary original;
        original.SetLibraryName(L"named");
        CountedImage *pOwned = new CountedImage(&deaths);
        original.SetTexture(L"owned", pOwned);
        original.SetParentLibrary(&parent);
        original.AddLinkedLibrary(&linked);
        {
            // The copy constructor takes the entries, the parent and the links, but not the
            // library's name, which stays empty.
            K3DTextureLibrary copy(original);
            EXPECT_EQ(copy.GetTexture(L"owned", true), pOwned);
            EXPECT_EQ(copy.GetParentLibrary(), &parent);
            EXPECT_EQ(copy.GetLinkedLibrary(0), &linked);
            EXPECT_EQ(copy.GetLibraryName().GetLength(), 0u);
        }
        // The copy's holder reference went; the original still owns it.
        EXPECT_EQ(deaths, 0);
        EXPECT_EQ(original.GetTexture(L"owned", true), pOwned);

        // CopyFrom treats its parts differently. Entries are merged: "owned" is replaced and
        // "stays" is kept. The parent and the list of links are taken over whole, so the link to
        // the other library is gone and the count is 1, not 2.
        K3DTextureLibrary target;
        // Images on the stack, only attached, so replacing the entry "owned" must not delete the
        // one it held.
        KGLSmartImage replaced, stays;
        target.AttachTexture(L"owned", &replaced);
        target.AttachTexture(L"stays", &stays);
        K3DTextureLibrary other;
        target.AddLinkedLibrary(&other);
        target.CopyFrom(original);
        EXPECT_EQ(target.GetTexture(L"owned", true), pOwned);
        EXPECT_EQ(target.GetTexture(L"stays", true), &stays);
        EXPECT_EQ(target.GetParentLibrary(), &parent);
        EXPECT_EQ(target.GetLinkedLibraryCount(), 1);
        EXPECT_EQ(target.GetLinkedLibrary(0), &linked);

        // AddTexturesFrom takes the entries alone; the parent is still null afterwards.
        K3DTextureLibrary added;
        EXPECT_EQ(added.AddTexturesFrom(original), 0);
        EXPECT_EQ(added.GetTexture(L"owned", true), pOwned);
        EXPECT_EQ(added.GetParentLibrary(), nullptr);
        EXPECT_EQ(deaths, 0);
        // Clear lets go of everything.
        target.Clear();
        EXPECT_EQ(target.GetOwnTextureCount(), 0u);
        EXPECT_EQ(target.GetParentLibrary(), nullptr);
        EXPECT_EQ(target.GetLinkedLibraryCount(), 0);
    }
    // The last library holding the owned image deleted it, once.
    EXPECT_EQ(deaths, 1);
}

namespace {

// The images are listed in the order of the calls; the device and the timeout are those of the
// last call.
struct CommitLog
{
    std::vector<KGLImageObject *> m_images;
    KovaraGL::K3DRenderDevice *m_pDevice = nullptr;
    int64_t m_msecTimeout = 0;
};
// The hook is a plain function without a context argument, so it finds its log here. It must be
// set before a commit reaches RecordCommit, and it is cleared again because the log is a local of
// the test.
CommitLog *s_pCommitLog = nullptr;

int RecordCommit(KovaraGL::K3DRenderDevice *pDevice, KGLImageObject *pImage, int64_t msecTimeout)
{
    s_pCommitLog->m_images.push_back(pImage);
    s_pCommitLog->m_pDevice = pDevice;
    s_pCommitLog->m_msecTimeout = msecTimeout;
    // Not zero on purpose: the walk still has to answer 0, which shows that this status is
    // dropped.
    return 5;
}

} // namespace

TEST(TextureLibrary, DeviceWalksReachEveryImage)
{
    // The next three images each differ from the first in one argument: one already has the format
    // 0x1103, one has 0 in place of 0x800, and one passes false as third argument. The last one is
    // attached to the parent, so it shows that the walk goes beyond the own table.
    FakeImage compress(0x800, KovaraGL::formatARGB), compressed(0x800, 0x1103 | KovaraGL::formatFlagAlpha),
        plain(0, KovaraGL::formatARGB), unreadable(0x800, KovaraGL::formatARGB, false),
        inParent(0x800, KovaraGL::formatRGB);
    K3DTextureLibrary library, parent;
    library.AttachTexture(L"1", &compress);
    library.AttachTexture(L"2", &compressed);
    library.AttachTexture(L"3", &plain);
    library.AttachTexture(L"4", &unreadable);
    // An entry without an image: the walks have to step over it. It is missing from the expected
    // list below, which has five images for six entries.
    library.AttachTexture(L"5 (no image)", nullptr);
    parent.AttachTexture(L"p", &inParent);
    library.SetParentLibrary(&parent);

    EXPECT_EQ(library.CompressTextures(), 0);
    EXPECT_EQ(compress.m_nNormalized, 1);
    // The alpha flag is requested for the ARGB image; the unreadable ARGB image and the RGB one
    // are asked for 0x1103 without it.
    EXPECT_EQ(compress.m_nRequested, 0x1103u | KovaraGL::formatFlagAlpha);
    EXPECT_TRUE(compress.m_fZeros);
    EXPECT_EQ(compressed.m_nNormalized, 0);
    EXPECT_EQ(plain.m_nNormalized, 0);
    EXPECT_EQ(unreadable.m_nRequested, 0x1103u);
    EXPECT_EQ(inParent.m_nRequested, 0x1103u);

    // Releasing makes no selection: the two images that compression passed over are released as
    // well, each exactly once.
    EXPECT_EQ(library.ReleaseDeviceTextures(), 0);
    for (FakeImage *pImage : {&compress, &compressed, &plain, &unreadable, &inParent})
        EXPECT_EQ(pImage->m_nReleased, 1);

    // Without a hook nothing is committed; with one every image is, in
    // global order, and the device's status is not passed on.
    const KovaraGL::K3DDeviceHook *pPrevious = KovaraGL::SetDeviceHook(nullptr);
    CommitLog log;
    s_pCommitLog = &log;
    // Any address that is not null will do, because RecordCommit only stores the pointer and the
    // test only compares it.
    auto *pDevice = reinterpret_cast<KovaraGL::K3DRenderDevice *>(&log);
    EXPECT_EQ(library.CommitDeviceTextures(pDevice, 250), 0);
    EXPECT_TRUE(log.m_images.empty());
    // Only the commit entry is filled; the others are null, so no more than the commit may run
    // while this hook is installed.
    const KovaraGL::K3DDeviceHook hook = {RecordCommit, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    KovaraGL::SetDeviceHook(&hook);
    EXPECT_EQ(library.CommitDeviceTextures(pDevice, 250), 0);
    KovaraGL::SetDeviceHook(pPrevious);
    s_pCommitLog = nullptr;
    // Own images in the order they were attached, then the parent's.
    const std::vector<KGLImageObject *> expected = {&compress, &compressed, &plain, &unreadable, &inParent};
    EXPECT_EQ(log.m_images, expected);
    EXPECT_EQ(log.m_pDevice, pDevice);
    EXPECT_EQ(log.m_msecTimeout, 250);
}

TEST(TextureLibrary, LoopsAndDeepChainsAnswerAsAbsent)
{
    KGLSmartImage inSelf, inA, inB;
    // A library linked to itself, and one that is its own parent.
    K3DTextureLibrary self;
    self.AttachTexture(L"s", &inSelf);
    self.AddLinkedLibrary(&self);
    self.SetParentLibrary(&self);
    EXPECT_EQ(self.GetTexture(L"s", false), &inSelf);
    EXPECT_EQ(self.GetTexture(L"missing", false), nullptr);
    // The '#' sends this lookup through the linked libraries by prefix as well, which has to end
    // in the loop just like the plain name.
    EXPECT_EQ(self.GetTexture(L"x#missing", false), nullptr);
    EXPECT_EQ(self.GetTextureCount(), 1);
    EXPECT_EQ(self.GetTextureAt(1), nullptr);
    EXPECT_EQ(self.GetTextureName(1), nullptr);
    KGLSmartImage stranger;
    EXPECT_EQ(self.IndexOfTexture(&stranger), -1);
    EXPECT_EQ(self.CommitDeviceTextures(nullptr, 0), 0);
    EXPECT_EQ(self.ReleaseDeviceTextures(), 0);

    // Parents that form a loop: each still finds the other's entries.
    K3DTextureLibrary a, b;
    a.AttachTexture(L"a", &inA);
    b.AttachTexture(L"b", &inB);
    a.SetParentLibrary(&b);
    b.SetParentLibrary(&a);
    b.AddLinkedLibrary(&a);
    EXPECT_EQ(a.GetTexture(L"b", false), &inB);
    EXPECT_EQ(b.GetTexture(L"a", false), &inA);
    EXPECT_EQ(a.GetTexture(L"none", false), nullptr);
    // Two entries, although b leads back to a twice, as its parent and as its link.
    EXPECT_EQ(a.GetTextureCount(), 2);
    EXPECT_EQ(a.IndexOfTexture(&inB), 1);
    // An index belongs to the library that is asked: its own entries come first, so each of the
    // two sees the other's image at 1.
    EXPECT_EQ(b.IndexOfTexture(&inA), 1);
    EXPECT_EQ(a.GetTextureAt(1), &inB);
    EXPECT_EQ(NameOr(b.GetTextureName(1)), L"a");
    EXPECT_EQ(a.GetTextureAt(2), nullptr);

    // A chain of 40 linked libraries: the 32 nearest answer, deeper ones
    // are as if absent.
    std::vector<std::unique_ptr<K3DTextureLibrary>> chain;
    std::vector<std::unique_ptr<KGLSmartImage>> images;
    for (int i = 0; i < 40; ++i)
    {
        chain.push_back(std::make_unique<K3DTextureLibrary>());
        images.push_back(std::make_unique<KGLSmartImage>());
        chain.back()->AttachTexture((L"t" + std::to_wstring(i)).c_str(), images.back().get());
        if (i > 0)
            chain[i - 1]->AddLinkedLibrary(chain.back().get());
    }
    // The library asked is the first of the 32, so from 0 the last one reached is 31. The limit is
    // counted from where the walk starts: from library 8 it reaches 8 + 31 = 39, the end of the
    // chain.
    EXPECT_EQ(chain[0]->GetTexture(L"t31", false), images[31].get());
    EXPECT_EQ(chain[0]->GetTexture(L"t32", false), nullptr);
    EXPECT_EQ(chain[0]->GetTextureCount(), 32);
    EXPECT_EQ(chain[0]->GetTextureAt(31), images[31].get());
    EXPECT_EQ(chain[0]->IndexOfTexture(images[32].get()), -1);
    EXPECT_EQ(chain[8]->GetTexture(L"t39", false), images[39].get());

    // Libraries reachable along many paths: each of two libraries per
    // level links both of the next level, 2^40 paths in all.  A walk stops
    // entering libraries after its budget, so every answer comes quickly
    // (what the walk meets first, depth first, is still found).
    std::vector<std::unique_ptr<K3DTextureLibrary>> lattice;
    KGLSmartImage nearImage, farImage;
    for (int i = 0; i < 80; ++i)
    {
        lattice.push_back(std::make_unique<K3DTextureLibrary>());
        // All share one name, so a "lib#" prefix matches at every level and lookups by prefix meet
        // the same number of paths as plain ones.
        lattice.back()->SetLibraryName(L"lib");
        // The first two have no level above them. Libraries 6 and 7 both compute 4 and 5 here, the
        // two of the level before; the even one is linked first and so is walked first.
        if (i >= 2)
        {
            lattice[i - 2 - (i % 2)]->AddLinkedLibrary(lattice.back().get());
            lattice[i - 1 - (i % 2)]->AddLinkedLibrary(lattice.back().get());
        }
    }
    // Library 4 lies on the path 0, 2, 4, which takes the first link each time, so a depth-first
    // walk meets it after a few steps. Library 79 is on the 40th level, deeper than the 32 that
    // the chain above allows.
    lattice[4]->AttachTexture(L"near", &nearImage);
    lattice[79]->AttachTexture(L"far", &farImage);
    EXPECT_EQ(lattice[0]->GetTexture(L"near", false), &nearImage);
    EXPECT_EQ(lattice[0]->GetTexture(L"lib#near", false), &nearImage);
    EXPECT_EQ(lattice[0]->GetTexture(L"lib#lib#missing", false), nullptr);
    EXPECT_EQ(lattice[0]->GetTexture(L"far", false), nullptr);
    EXPECT_EQ(lattice[0]->IndexOfTexture(&farImage), -1);
    // A library here holds at most one image, so the count cannot exceed the number of libraries
    // entered, though one image may be counted along several paths.
    EXPECT_LE(lattice[0]->GetTextureCount(), (int)K3DTextureLibrary::MaxWalkVisits);
    EXPECT_EQ(lattice[0]->GetTextureAt(1 << 20), nullptr);
    EXPECT_EQ(lattice[0]->CompressTextures(), 0);
}
