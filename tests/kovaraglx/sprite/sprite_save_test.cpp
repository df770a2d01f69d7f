// The sprite body of the object save stream: round trips of whole trees,
// bodies built from the layout alone, cut and corrupt input.
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_action.h"
#include "common/kovaraglx/sprite/kglx_sprite_animator.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter.h"
#include "common/kovaraglx/sprite/kglx_sprite_timer.h"
#include "tests/kovaraglx/sprite/sprite_body_fixture.h"
#include "tests/kovaraglx/sprite/sprite_body_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace KovaraGL;
using kglx_test::FixedStream;
using kglx_test::RecordOf;

namespace {

// Reads one object record from the first nLength bytes and passes the sprite to the caller. Null
// stands for a failed read and for an object of another class, which is deleted here.
std::unique_ptr<KGLSprite> ReadSprite(const std::vector<uint8_t> &bytes, size_t nLength)
{
    FixedStream stream(bytes, nLength);
    KGLObject *pObject = KGLObject::ReadObject(&stream);
    KGLSprite *pSprite = KSystem::TypedCast<KGLSprite>(pObject);
    if (pSprite == nullptr && pObject != nullptr)
        delete pObject;
    // The second step of loading, run once the whole record has been read; tests that call
    // LoadObject directly go without it.
    if (pSprite != nullptr)
        pSprite->OnLoaded();
    return std::unique_ptr<KGLSprite>(pSprite);
}

// A tree of every member kind.
std::unique_ptr<KGLSprite> MakeTree()
{
    // The values differ from one another where they can, so that a skipped or swapped field shows
    // up in the comparisons.
    std::unique_ptr<KGLSprite> pRoot(new KGLSprite);
    KGLSprite &root = *pRoot;
    KGLSprite::Parameter param = root.GetParameter();
    param.vDst = K3DVector{10.5, -3.0, 7.0};
    param.vCenter = K2DVector{2.0, 4.0};
    // Set away from 1, so that the round trip can show the zoom coming back as 1.
    param.vZoom = K2DVector{2.0, 2.0};
    param.zAngle = 15.0;
    param.xyCross = 85.0;
    param.nTransparency = 40;
    param.paramFilter = 9;
    param.paramFilter2 = -2;
    param.rgbColorParam = 0x80FF8040;
    // These fractions are exact in binary, so the tests can compare them for equality. The
    // const_cast below is needed because the parameter's pointer is not const.
    const KGLSprite::Vertex vertices[3] = {{0, 0}, {1.5f, 2}, {-3, 4.25f}};
    param.nVertexCount = 3;
    param.pVertices = const_cast<KGLSprite::Vertex *>(vertices);
    root.SetParameter(param);
    // Bit 33 is set: flags cut to 32 bits anywhere on the way would come back as 0x41.
    root.ModifyFlags(0x200000041ull, 0);
    root.SetClickableRect(KGLSpriteRect{1, 2, 3, 4});
    root.SetVisible(false);
    // The backslash is also what separates the steps of a path in FindSpriteByID; here it is part
    // of a single identifier and must survive saving.
    root.SetID(L"root\\x");

    KGLSpriteFilter *pPlain = new KGLSpriteFilter;
    pPlain->SetParameterTransform(2, 0, 0, 1, 0, 0);
    root.AddFilter(pPlain);
    KGLSpriteFilterTransparencyDrawer *pDrawer = new KGLSpriteFilterTransparencyDrawer;
    pDrawer->SetParameterTransform(0, 0, 1, 0, 3, 0);
    root.AddFilter(pDrawer);
    // The drawer is also the second filter, so one object is reachable two ways. Saving has to
    // record that rather than write two objects, and the order of the AddFilter calls gives it
    // index 1.
    root.SetDrawer(pDrawer);
    root.AddTimer(new KGLSpriteTimer);
    KGLSpriteAction *pMove = new KGLSpriteAction;
    pMove->SetMoveTo(&root, 100, 200, 1, 1);
    pMove->SetDuration(500, 0);
    root.AddAction(pMove);
    KGLSpriteAction *pFade = new KGLSpriteAction;
    pFade->SetTransparencyTo(&root, 200);
    pFade->SetDuration(300, 10);
    pFade->SetActionType(KGLSprite::Action::actionTurn);
    root.AddAction(pFade);
    KGLSpriteAnimator *pAnimator = new KGLSpriteAnimator;
    pAnimator->SetAnimation(3, 1, 4, 2, 700);
    root.SetImager(pAnimator);
    // The function returns a value, so a failure can be reported by EXPECT but not by ASSERT.
    EXPECT_EQ(root.CreateBuffer(32, 16, formatARGB, 32, 0, false, false, 1), 0);
    root.SetFillBackColor(0xFF223344, true);
    root.SetViewProjection(K3DVector{100, 50, 256}, 2.0, 0.5);
    root.SetViewParallax(6.0, 1.25, -3.0);
    root.SetViewCamera(K3DVector{1, 2, 3}, K3DVector{4, 5, 600});

    KGLSprite *pChild = new KGLSprite;
    pChild->ChangePriority(3);
    pChild->SetID(L"child");
    KGLSprite *pGrandChild = new KGLSprite;
    pGrandChild->SetPosition(1, 1);
    pGrandChild->SetID(L"leaf");
    pChild->AddChild(pGrandChild);
    root.AddChild(pChild);
    // Left without children, so its saved body ends with a child count of 0. The cut and corrupt
    // input test takes this child by index and overwrites that last word.
    KGLSprite *pSecond = new KGLSprite;
    pSecond->ChangePriority(8);
    root.AddChild(pSecond);
    return pRoot;
}

// What the tree of MakeTree saves to.
constexpr size_t kTreeBytes = 2110;
// Both figures belong to MakeTree as it stands and have to be renewed when its content changes. A
// mismatch while MakeTree is unchanged means that the saved layout has moved.
constexpr uint32_t kTreeDigest = 0x04cbfd9bu;

} // namespace

// Saves the tree, loads it and compares the two, then saves the loaded tree again. The second save
// covers stored fields that have no check of their own.
TEST(SpriteSave, TreeRoundTripsFieldByField)
{
    std::unique_ptr<KGLSprite> pTree = MakeTree();
    const std::vector<uint8_t> bytes = RecordOf(pTree.get());
    std::unique_ptr<KGLSprite> pLoaded = ReadSprite(bytes, bytes.size());
    ASSERT_NE(pLoaded, nullptr);
    KGLSprite &a = *pTree;
    KGLSprite &b = *pLoaded;

    const KGLSprite::Parameter &p = a.GetParameter();
    const KGLSprite::Parameter &q = b.GetParameter();
    EXPECT_EQ(q.nFlags, p.nFlags);
    EXPECT_EQ(q.vDst.x, p.vDst.x);
    EXPECT_EQ(q.vDst.z, p.vDst.z);
    EXPECT_EQ(q.vCenter.y, p.vCenter.y);
    EXPECT_EQ(q.zAngle, p.zAngle);
    EXPECT_EQ(q.xyCross, p.xyCross);
    EXPECT_EQ(q.nTransparency, p.nTransparency);
    EXPECT_EQ(q.paramFilter, 9);
    EXPECT_EQ(q.paramFilter2, -2);
    EXPECT_EQ(q.rgbColorParam, p.rgbColorParam);
    // The zoom is not stored.
    EXPECT_EQ(q.vZoom.x, 1.0);
    EXPECT_EQ(q.vZoom.y, 1.0);
    ASSERT_EQ(q.nVertexCount, 3u);
    EXPECT_EQ(q.pVertices[2].x, -3.0f);
    EXPECT_EQ(q.pVertices[2].y, 4.25f);
    EXPECT_EQ(b.GetFlags(), 0x200000041ull);
    EXPECT_EQ(b.GetClickableRect().bottom, 4);
    EXPECT_FALSE(b.IsVisible());
    EXPECT_TRUE(b.GetID() == L"root\\x");
    EXPECT_EQ(b.GetDirtyState(), 2);

    // The drawer is the second filter: index 1, shared with a plain entry.
    ASSERT_EQ(b.GetFilters().GetLength(), 2u);
    EXPECT_NE(KSystem::TypedCast<KGLSpriteFilter>(b.GetFilters().GetAt(0)), nullptr);
    EXPECT_EQ(KSystem::TypedCast<KGLSpriteFilter>(b.GetFilters().GetAt(0))->GetParameterTransform()[0], 2.0f);
    // Compared by address: after loading, the drawer and the filter must again be one object.
    EXPECT_EQ(b.GetDrawer(), b.GetFilters().GetAt(1));
    EXPECT_NE(KSystem::TypedCast<KGLSpriteFilterTransparencyDrawer>(b.GetDrawer()), nullptr);
    // With two references to one object, a single one may delete it. The filter list's entry for
    // the drawer is the one that does not own it; the plain filter's entry does.
    EXPECT_FALSE(KSystem::KReferenceArrayBase::IsOwningEntry(b.GetFilters().GetReferenceAt(1)));
    EXPECT_TRUE(KSystem::KReferenceArrayBase::IsOwningEntry(b.GetFilters().GetReferenceAt(0)));
    EXPECT_EQ(b.GetTimers().GetLength(), 1u);

    // The action queue and its start block.
    ASSERT_EQ(b.GetActionCount(), 2u);
    auto *pMove = KSystem::TypedCast<KGLSpriteAction>(b.GetActionAt(0));
    auto *pFade = KSystem::TypedCast<KGLSpriteAction>(b.GetActionAt(1));
    ASSERT_NE(pMove, nullptr);
    ASSERT_NE(pFade, nullptr);
    EXPECT_EQ(pMove->GetDuration(), 500u);
    EXPECT_EQ(pFade->GetDelay(), 10u);
    EXPECT_EQ(pFade->GetActionType(), (uint32_t)KGLSprite::Action::actionTurn);
    // Compared with the original tree's values, since the block is filled by the sprite and not
    // set directly by MakeTree.
    EXPECT_EQ(b.GetActionParameter().vDst.x, a.GetActionParameter().vDst.x);
    EXPECT_EQ(b.GetActionParameter().nTransparency, a.GetActionParameter().nTransparency);

    auto *pAnimator = KSystem::TypedCast<KGLSpriteAnimator>(b.GetImager());
    ASSERT_NE(pAnimator, nullptr);
    EXPECT_EQ(pAnimator->GetLoopEnd(), 4u);

    ASSERT_NE(b.GetBuffer(), nullptr);
    // The sprite's image must be the loaded buffer's own, by address, so that what is drawn into
    // the buffer is what the sprite shows.
    EXPECT_EQ(b.GetImage(), &b.GetBuffer()->GetImage());
    EXPECT_EQ(b.GetImage()->GetWidth(), 32);
    uint32_t argb = 0;
    EXPECT_TRUE(b.GetFillBackColor(&argb));
    EXPECT_EQ(argb, 0xFF223344u);

    ASSERT_NE(b.GetView3D(), nullptr);
    // Compares the raw bytes of the whole structure, so a field added to View3D is covered without
    // a new line here. Padding, if there is any, counts too.
    EXPECT_EQ(std::memcmp(b.GetView3D(), a.GetView3D(), sizeof(KGLSprite::View3D)), 0);

    ASSERT_EQ(b.GetChildCount(), 2u);
    // The parent link has to be made anew on loading, as a pointer has no meaning in the saved
    // bytes.
    EXPECT_EQ(b.GetChildAt(0)->GetParent(), &b);
    EXPECT_EQ(b.GetChildAt(1)->GetPriority(), 8);
    // The path starts below the sprite it is called on, so the root's own identifier is not part
    // of it.
    KGLSprite *pLeaf = b.FindSpriteByID(L"child\\leaf");
    ASSERT_NE(pLeaf, nullptr);
    EXPECT_EQ(pLeaf->GetParameter().vDst.x, 1.0);

    // Written again, the loaded tree gives the same bytes.
    EXPECT_EQ(RecordOf(pLoaded.get()), bytes);
}

// The saved bytes of a tree of every member kind stay those of the layout
// as first written field by field: its length and a digest of them.
TEST(SpriteSave, TreeBytesKeepTheirLayout)
{
    // A round trip still passes when writer and reader change together. Fixed figures catch that,
    // and with it the loss of files saved earlier.
    std::unique_ptr<KGLSprite> pTree = MakeTree();
    const std::vector<uint8_t> bytes = RecordOf(pTree.get());
    // The 32-bit FNV-1a hash: xor the byte in, then multiply, with unsigned arithmetic wrapping at
    // 2^32. It depends on the order of the bytes, so two swapped fields change it although the
    // length stays the same.
    uint32_t nDigest = 2166136261u;
    for (uint8_t b : bytes)
        nDigest = (nDigest ^ b) * 16777619u;
    // Both checks are EXPECT, so one run prints the new length and the new digest together.
    EXPECT_EQ(bytes.size(), kTreeBytes);
    EXPECT_EQ(nDigest, kTreeDigest) << std::hex << nDigest;
}

TEST(SpriteSave, BodiesFromTheLayoutLoad)
{
    // The record comes from a byte array and not from the writer, so the reader is tested on its
    // own. sizeof serves as the end offset because the elements are single bytes.
    const std::vector<uint8_t> bytes(kglx_test::g_savedSpriteTree,
                                     kglx_test::g_savedSpriteTree + sizeof(kglx_test::g_savedSpriteTree));
    std::unique_ptr<KGLSprite> pSprite = ReadSprite(bytes, bytes.size());
    ASSERT_NE(pSprite, nullptr);
    const KGLSprite::Parameter &p = pSprite->GetParameter();
    EXPECT_EQ(p.nFlags, 0x11u);
    EXPECT_EQ(p.nSpriteFlags, 1u);
    EXPECT_EQ(p.vDst.x, 1.5);
    EXPECT_EQ(p.vDst.y, -2.25);
    EXPECT_EQ(p.vDst.z, 3.0);
    EXPECT_EQ(p.vCenter.x, 7.0);
    EXPECT_EQ(p.zAngle, 30.0);
    EXPECT_EQ(p.xyCross, 80.0);
    EXPECT_EQ(p.nTransparency, 96);
    EXPECT_EQ(p.paramFilter, 12);
    EXPECT_EQ(p.paramFilter2, -4);
    EXPECT_EQ(p.rgbColorParam, 0xFF102030u);
    ASSERT_EQ(p.nVertexCount, 2u);
    EXPECT_EQ(p.pVertices[1].y, 3.25f);
    // Again a bit above the low 32, here bit 32.
    EXPECT_EQ(pSprite->GetFlags(), 0x100000041ull);
    EXPECT_EQ(pSprite->GetClickableRect().right, 30);
    EXPECT_FALSE(pSprite->IsVisible());
    EXPECT_EQ(pSprite->GetPriority(), -7);
    EXPECT_TRUE(pSprite->GetID() == L"root");
    ASSERT_EQ(pSprite->GetFilters().GetLength(), 1u);
    auto *pFilter = KSystem::TypedCast<KGLSpriteFilterTransparencyDrawer>(pSprite->GetFilters().GetAt(0));
    ASSERT_NE(pFilter, nullptr);
    EXPECT_EQ(pFilter->GetValue1(), 33);
    EXPECT_EQ(pFilter->GetValue2(), 44);
    // A filter of a drawer class does not become the sprite's drawer by being in the list; the
    // record has to name it.
    EXPECT_EQ(pSprite->GetDrawer(), nullptr);
    EXPECT_EQ(pSprite->GetActionParameter().zAngle, 45.0);
    // The action's start block shares the sprite's vertex array rather than holding a copy, so the
    // array must be freed once, through one of them.
    EXPECT_EQ(pSprite->GetActionParameter().pVertices, p.pVertices);
    const KGLSprite::View3D *pView = pSprite->GetView3D();
    ASSERT_NE(pView, nullptr);
    EXPECT_EQ(pView->vScreen[2], 256.0f);
    EXPECT_EQ(pView->zScale, 2.0f);
    EXPECT_EQ(pView->pixelAspect, 0.5f);
    EXPECT_EQ(pView->xParallax, 6.0f);
    EXPECT_EQ(pView->zFocusRate, 1.25f);
    EXPECT_EQ(pView->xScreenDelta, -3.0f);
    EXPECT_EQ(pView->vEye.y, 2.0);
    EXPECT_EQ(pView->vTarget.z, 600.0);
    ASSERT_EQ(pSprite->GetChildCount(), 1u);
    EXPECT_EQ(pSprite->GetChildAt(0)->GetPriority(), 3);
    EXPECT_TRUE(pSprite->GetChildAt(0)->GetID() == L"leaf");
}

TEST(SpriteSave, CutAndCorruptInput)
{
    // Every prefix of a valid tree reads without a crash; only the whole
    // record yields the tree.
    std::unique_ptr<KGLSprite> pTree = MakeTree();
    const std::vector<uint8_t> bytes = RecordOf(pTree.get());
    for (size_t n = 0; n < bytes.size(); ++n)
        EXPECT_EQ(ReadSprite(bytes, n), nullptr) << n;

    // Read straight, every cut body is reported.
    const std::vector<uint8_t> body = kglx_test::SavedBytes(*pTree);
    for (size_t n = 0; n < body.size(); ++n)
    {
        // A new sprite per cut, so nothing left by one failed load reaches the next.
        KGLSprite sprite;
        FixedStream stream(body, n);
        EXPECT_EQ(sprite.LoadObject(&stream), 1) << n;
    }

    // Saving into a stream that takes fewer bytes reports it, for every cut.
    for (size_t n = 0; n < bytes.size(); n += 7)
    {
        std::vector<uint8_t> room(n, 0);
        FixedStream small(room);
        EXPECT_NE(KGLObject::WriteObject(pTree.get(), &small), 0) << n;
    }

    // A vertex count of 2^29 + 1: refused without allocating for it.
    const std::vector<uint8_t> huge(kglx_test::g_savedHugeVertexCount,
                                    kglx_test::g_savedHugeVertexCount + sizeof(kglx_test::g_savedHugeVertexCount));
    {
        // Made just before the read and dropped with the block, so it covers this load alone.
        // 65536 leaves room for ordinary small allocations but not for an array sized by the
        // count.
        kglx_test::LargestRequest largest;
        EXPECT_EQ(ReadSprite(huge, huge.size()), nullptr);
        EXPECT_LT(largest.Largest(), (size_t)65536);
    }
    // A count within the limit still reserves nothing ahead of the data
    // (the count word of the body starts at 80 after the record's head).
    std::vector<uint8_t> large = huge;
    const size_t nHead = 4 + 2 * 19 + 4;
    // Confirms the offset, 46 + 80 = 126, before the word is replaced. If the layout moved, the
    // patch would hit another field and the load could fail for the wrong reason.
    ASSERT_EQ(SavedBody::GetWord(large.data() + nHead + 80), (1u << 29) + 1);
    // The largest count that passes the limit check, so the load has to fail later, when the data
    // runs out.
    SavedBody::PutWord(large.data() + nHead + 80, kglMaxSavedCount);
    {
        kglx_test::LargestRequest largest;
        EXPECT_EQ(ReadSprite(large, large.size()), nullptr);
        EXPECT_LT(largest.Largest(), (size_t)65536);
    }
    // A huge child count over three null records: they are read, the
    // short read after them ends the load, and no entry is made past the
    // data.
    std::vector<uint8_t> counted = kglx_test::SavedBytes(*pTree->GetChildAt(1));
    SavedBody::PutWord(counted.data() + counted.size() - 4, 5000000);
    // Twelve zero bytes make three null records of four bytes.
    counted.resize(counted.size() + 12, 0);
    {
        KGLSprite sprite;
        FixedStream stream(counted);
        kglx_test::LargestRequest largest;
        EXPECT_EQ(sprite.LoadObject(&stream), 1);
        // Null records add no child, and the failed load leaves none behind.
        EXPECT_EQ(sprite.GetChildCount(), 0u);
        EXPECT_LT(largest.Largest(), (size_t)65536);
    }
}
