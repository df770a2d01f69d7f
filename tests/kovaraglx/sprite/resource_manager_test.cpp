// The resource manager's table: ownership, replacement, clean-up by
// references, typed look-ups, and its two object faces.
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaraglx/sprite/kglx_resource_manager.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include <gtest/gtest.h>

#include <memory>

using namespace KovaraGL;

namespace {

// An image that counts its destructions.
class CountedImage : public KGLImage
{
public:
    // Only the address of the counter is kept, so the int must outlive the image. CreateImage
    // gives the object real 2 x 2 pixel storage.
    explicit CountedImage(int *pDeaths) : m_pDeaths(pDeaths) { CreateImage(2, 2, formatARGB, 32, 0, 1, 0); }
    ~CountedImage() override { ++*m_pDeaths; }

private:
    int *m_pDeaths;
};

TEST(ResourceManager, ReplacingAndRemovingDeleteTheObjectsHeld)
{
    // Declared ahead of the manager and so destroyed after it: the manager's destructor can still
    // delete images that write to this counter.
    int nDeaths = 0;
    KGLResourceManager manager;
    auto *pFirst = new CountedImage(&nDeaths);
    auto *pSecond = new CountedImage(&nDeaths);
    EXPECT_EQ(manager.AddResource(L"img", pFirst), 0);
    // A replacement that deleted the old entry before comparing pointers would leave the table
    // holding a dead object here.
    EXPECT_EQ(manager.AddResource(L"img", pFirst), 0);
    EXPECT_EQ(nDeaths, 0) << "the object already held stays";
    // pFirst is deleted by this call and must not be used from here on.
    EXPECT_EQ(manager.AddResource(L"img", pSecond), 0);
    EXPECT_EQ(nDeaths, 1);
    EXPECT_EQ(manager.GetResourceCount(), 1u);
    EXPECT_EQ(manager.GetImage(L"img"), pSecond);

    // Names differing in case are two entries, in code-unit order.
    manager.AddResource(L"IMG", new CountedImage(&nDeaths));
    ASSERT_EQ(manager.GetResourceCount(), 2u);
    // 'I' is 0x49 and 'i' is 0x69, so L"IMG" sorts ahead of L"img" and takes index 0.
    EXPECT_STREQ(manager.GetResourceNameAt(0), L"IMG");
    EXPECT_NE(manager.GetImage(L"IMG"), manager.GetImage(L"img"));
    EXPECT_EQ(manager.GetImage(L"Img"), nullptr);

    // Removing an unknown name returns 0 as well, so the result does not tell whether an entry was
    // there.
    EXPECT_EQ(manager.RemoveResource(L"absent"), 0);
    EXPECT_EQ(manager.RemoveResource(L"IMG"), 0);
    EXPECT_EQ(nDeaths, 2);
    manager.AddResource(L"null", nullptr);
    // The table holds pSecond and a null entry at this point. Only pSecond adds a death, taking
    // the count from 2 to 3.
    manager.RemoveAllResources();
    EXPECT_EQ(nDeaths, 3);
    EXPECT_EQ(manager.GetResourceCount(), 0u);

    {
        KGLResourceManager scoped;
        scoped.AddResource(L"a", new CountedImage(&nDeaths));
    }
    EXPECT_EQ(nDeaths, 4) << "the destructor deletes what the table holds";
}

TEST(ResourceManager, CleanupKeepsWhatASpriteRefersToAndNullEntries)
{
    int nDeaths = 0;
    KGLResourceManager manager;
    auto *pShown = new CountedImage(&nDeaths);
    manager.AddResource(L"shown", pShown);
    manager.AddResource(L"unused", new CountedImage(&nDeaths));
    manager.AddResource(L"empty", nullptr);
    KGLSprite sprite;
    // The sprite's reference is what keeps pShown through the clean-up; being in the table is not
    // enough, as the entry "unused" shows.
    sprite.AttachImage(pShown, nullptr);
    manager.CleanupResource();
    EXPECT_EQ(nDeaths, 1);
    EXPECT_EQ(manager.GetImage(L"shown"), pShown);
    EXPECT_EQ(manager.GetResource(L"unused"), nullptr);
    EXPECT_EQ(manager.GetResourceCount(), 2u) << "the null entry stays";
    // Attaching null drops the sprite's reference, so the next clean-up deletes the image and the
    // count goes from 1 to 2.
    sprite.AttachImage(nullptr, nullptr);
    manager.CleanupResource();
    EXPECT_EQ(nDeaths, 2);
}

TEST(ResourceManager, TypedLookUpsAndBothFaces)
{
    KGLResourceManager manager;
    auto *pSound = new KGLAudioPlayer;
    manager.AddResource(L"se", pSound);
    manager.AddResource(L"img", new KGLImage);
    EXPECT_EQ(manager.GetImage(L"se"), nullptr);
    EXPECT_EQ(manager.GetSound(L"se"), pSound);
    EXPECT_EQ(manager.GetSound(L"img"), nullptr);

    // Through the producer face, as forms see it.
    KGLResourceProducer *pProducer = &manager;
    EXPECT_EQ(KSystem::TypedCast<KGLAudioPlayer>(pProducer->GetResource(L"se")), pSound);
    EXPECT_EQ(pProducer->GetResource(L"none"), nullptr);
    // Each face reaches the other through the class record.
    EXPECT_EQ(KSystem::TypedCast<KGLResourceManager>(pProducer), &manager);
    // The two faces are base parts of one object and may lie at different addresses, so the cast
    // has to arrive at the producer part and not just reinterpret the pointer.
    EXPECT_EQ(KSystem::TypedCast<KGLResourceProducer>(static_cast<KGLObject *>(&manager)), pProducer);
    EXPECT_TRUE(static_cast<KGLObject *>(&manager)->IsKindOf(&KGLResourceProducer::m_RuntimeClass));

    for (const wchar_t *pwszName : {L"KovaraGL::KGLResourceManager", L"KovaraGL::KGLSkinManager"})
    {
        // The object is made from its class name alone, and the caller owns it.
        std::unique_ptr<NSLObject> pObject(KGLObject::NewObject(pwszName));
        ASSERT_NE(pObject, nullptr) << pwszName;
        EXPECT_TRUE(KSystem::KString(pObject->GetClassName()) == pwszName);
        EXPECT_NE(KSystem::TypedCast<KGLResourceProducer>(pObject.get()), nullptr);
    }
}

} // namespace
