// The sprite object: defaults, the ordered child list with owning and plain
// entries, re-parenting and copies, ID paths and the description tags.
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_drawer.h"
#include "common/kovaraglx/sprite/kglx_sprite_timer.h"
#include "sprite_test_support.h"
#include "win32/kovara/ksys_synchronism.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace KovaraGL;
using kglx_test::ChildPriorities;
using kglx_test::CountedSprite;

TEST(Sprite, NewSpriteDefaults)
{
    KGLSprite sprite;
    // The expected 16 is the shared default that the end of this test puts back after changing it,
    // so the value holds only while no earlier code leaves another default behind.
    const KGLSprite::Parameter &param = sprite.GetParameter();
    EXPECT_EQ(param.nFlags, 16u);
    EXPECT_EQ(param.nSpriteFlags, 0u);
    EXPECT_EQ(param.vZoom.x, 1.0);
    EXPECT_EQ(param.vZoom.y, 1.0);
    EXPECT_EQ(param.xyCross, 90.0);
    EXPECT_EQ(param.zAngle, 0.0);
    EXPECT_EQ(param.nTransparency, 0);
    EXPECT_EQ(param.pVertices, nullptr);
    EXPECT_TRUE(sprite.IsVisible());
    EXPECT_TRUE(sprite.IsEnabled());
    EXPECT_EQ(sprite.GetPriority(), 0);
    EXPECT_EQ(sprite.GetFlags(), 0u);
    // Right and bottom start one below left and top, so a new sprite's dirty rectangle covers
    // nothing.
    const KGLSpriteRect &dirty = sprite.GetDirtyRect();
    EXPECT_EQ(dirty.left, 0);
    EXPECT_EQ(dirty.top, 0);
    EXPECT_EQ(dirty.right, -1);
    EXPECT_EQ(dirty.bottom, -1);
    EXPECT_EQ(sprite.GetParent(), nullptr);
    EXPECT_EQ(sprite.GetLock(), KSystem::g_mutexGlobal);
    // Checked apart from the line above, because two null pointers would compare equal there.
    EXPECT_NE(sprite.GetLock(), nullptr);
    EXPECT_STREQ(sprite.GetClassName(), "KovaraGL::KGLSprite");
    EXPECT_STREQ(sprite.GetScriptClassName(), L"Sprite");
    // The class-name factory knows the class before main.
    NSLObject *pMade = KGLObject::NewObject(L"KovaraGL::KGLSprite");
    ASSERT_NE(pMade, nullptr);
    EXPECT_TRUE(pMade->IsKindOf(&KGLSprite::m_RuntimeClass));
    delete pMade;

    // The default is static and read while a sprite is being constructed. It goes back to 16
    // before the check, which shows that the later sprite keeps the 0x20 it was built with, and
    // that tests run afterwards in this process start from 16 again.
    KGLSprite::SetDefaultFlags(0x20);
    KGLSprite later;
    KGLSprite::SetDefaultFlags(16);
    EXPECT_EQ(later.GetParameter().nFlags, 0x20u);
}

TEST(Sprite, ChildrenStayInPriorityOrder)
{
    // AddChild hands the child over to the parent, which deletes it, so the children are allocated
    // with new and this test deletes none of them.
    KGLSprite parent;
    parent.AddChild(new CountedSprite(nullptr, 5));
    parent.AddChild(new CountedSprite(nullptr, 1));
    parent.AddChild(new CountedSprite(nullptr, 3));
    EXPECT_EQ(ChildPriorities(parent), (std::vector<int32_t>{1, 3, 5}));
    // Priority alone does not settle the order among equals. Here the new 3 lands at index 1 and
    // pushes the older 3 to index 2, while in FindSpriteByIDPaths the earlier of two equal
    // children stays in front. Code must not rely on age order within one priority.
    KGLSprite *pOldThree = parent.GetChildAt(1);
    CountedSprite *pFourth = new CountedSprite(nullptr, 3);
    parent.AddChild(pFourth);
    EXPECT_EQ(parent.IndexOfChild(pFourth), 1);
    EXPECT_EQ(parent.IndexOfChild(pOldThree), 2);
}

TEST(Sprite, RandomTreeChangesKeepTheListAscending)
{
    // 20,000 random changes in all, in short sequences over fresh parents
    // (every change takes the lock, which is slow in the emulated PC).
    std::mt19937 random(96);
    // Counted by the inner loop, so the last sequence runs to its end and the total can pass
    // 20,000 by a few steps. The generator's seed is fixed, which makes a failing sequence number
    // repeatable.
    int nChanges = 0;
    for (int sequence = 0; nChanges < 20000; ++sequence)
    {
        KGLSprite parent;
        // Children joined with AttachChild are not the parent's to delete, so their pointers are
        // kept here. A slot becomes null once its sprite is deleted early.
        std::vector<CountedSprite *> plain;
        const int nSteps = 4 + (int)(random() % 8);
        for (int step = 0; step < nSteps; ++step, ++nChanges)
        {
            // Taken before the change, and tested against zero below because random() % 0 is
            // undefined.
            const uint32_t n = parent.GetChildCount();
            switch (random() % 5)
            {
            case 0:
                // Seven priorities over 4 to 11 steps make ties frequent, which exercises
                // insertion among equals.
                parent.AddChild(new CountedSprite(nullptr, (int32_t)(random() % 7)));
                break;
            case 1: {
                CountedSprite *pChild = new CountedSprite(nullptr, (int32_t)(random() % 7));
                parent.AttachChild(pChild);
                plain.push_back(pChild);
                break;
            }
            case 2:
                if (KGLSprite *pChild = n != 0 ? parent.GetChildAt(random() % n) : nullptr)
                    pChild->ChangePriority((int32_t)(random() % 7));
                break;
            case 3:
                if (KGLSprite *pChild = n != 0 ? parent.GetChildAt(random() % n) : nullptr)
                    parent.RemoveChild(pChild);
                break;
            default:
                // A plain child that dies without its parent knowing leaves
                // a dead entry.
                if (!plain.empty())
                {
                    const size_t i = random() % plain.size();
                    // An earlier RemoveChild may have taken this child out already. It is then
                    // still alive but has no parent, and deleting it would leave no dead entry
                    // behind.
                    if (plain[i] != nullptr && plain[i]->GetParent() == &parent)
                    {
                        plain[i]->DropParentLink();
                        delete plain[i];
                        // Clearing the slot keeps the clean-up loop from deleting the sprite
                        // twice, since deleting null does nothing.
                        plain[i] = nullptr;
                    }
                }
                break;
            }
            const std::vector<int32_t> priorities = ChildPriorities(parent);
            ASSERT_TRUE(std::is_sorted(priorities.begin(), priorities.end())) << "sequence " << sequence;
        }
        // Plain children are the test's to delete.
        for (CountedSprite *pChild : plain)
            delete pChild;
    }
}

TEST(Sprite, AttachOfAChildAlreadyHereChangesNothingAndChangePriorityResorts)
{
    KGLSprite parent;
    CountedSprite *pPlain = new CountedSprite(nullptr, 2);
    CountedSprite *pOwned = new CountedSprite(nullptr, 4);
    parent.AddChild(new CountedSprite(nullptr, 3));
    parent.AttachChild(pPlain);
    parent.AddChild(pOwned);
    ASSERT_EQ(ChildPriorities(parent), (std::vector<int32_t>{2, 3, 4}));

    // PokePriority changes the number without moving the entry. If either call below inserted the
    // child again, it would go to the end behind 3 and 4. Index 0 and a count of 3 prove that the
    // entry was neither moved, doubled nor copied.
    pPlain->PokePriority(9);
    parent.AttachChild(pPlain);
    parent.AddChild(pPlain);
    EXPECT_EQ(parent.IndexOfChild(pPlain), 0);
    EXPECT_EQ(parent.GetChildCount(), 3u);

    // Back to 2, so the list is in order again before the real change. It then goes from 2, 3, 4
    // to 3, 4, 9, and moving the owned 4 to 0 gives 0, 3, 9.
    pPlain->PokePriority(2);
    pPlain->ChangePriority(9);
    pOwned->ChangePriority(0);
    EXPECT_EQ(ChildPriorities(parent), (std::vector<int32_t>{0, 3, 9}));
    EXPECT_EQ(parent.IndexOfChild(pPlain), 2);
    // The AddChild call on a child already attached here did not turn its plain entry into an
    // owning one.
    EXPECT_FALSE(parent.IsOwnedChild(pPlain));
    EXPECT_TRUE(parent.IsOwnedChild(pOwned));
    EXPECT_EQ(pOwned->GetParent(), &parent);
    parent.DetachChild(pPlain);
    delete pPlain;
}

TEST(Sprite, OwnershipOfChildEntries)
{
    int nDeaths = 0;
    // Declared outside the block so that it outlives the parent it is attached to.
    CountedSprite *pPlain = new CountedSprite(&nDeaths);
    {
        KGLSprite parent;
        CountedSprite *pRemoved = new CountedSprite(&nDeaths);
        CountedSprite *pDetached = new CountedSprite(&nDeaths);
        parent.AddChild(pRemoved);
        parent.AddChild(pDetached);
        parent.AttachChild(pPlain);
        EXPECT_TRUE(parent.IsOwnedChild(pRemoved));
        EXPECT_FALSE(parent.IsOwnedChild(pPlain));
        EXPECT_FALSE(parent.IsOwnedChild(nullptr));

        // Removing an owned child deletes it, so pRemoved must not be used after this line.
        EXPECT_TRUE(parent.RemoveChild(pRemoved));
        EXPECT_EQ(nDeaths, 1);
        KGLSprite stranger;
        EXPECT_FALSE(parent.RemoveChild(&stranger));
        EXPECT_FALSE(parent.RemoveChild(nullptr));

        // Detaching gives the child back alive, and ownership passes to the caller. A second call
        // finds no such entry and answers null.
        EXPECT_EQ(parent.DetachChild(pDetached), pDetached);
        EXPECT_EQ(nDeaths, 1);
        EXPECT_EQ(pDetached->GetParent(), nullptr);
        EXPECT_EQ(parent.DetachChild(pDetached), nullptr);

        // A child with another parent stays there; a copy joins.
        KGLSprite other;
        // The ID is copied along with the sprite, which lets the lookup below find the copy.
        pDetached->SetID(L"moved");
        other.AddChild(pDetached);
        parent.AddChild(pDetached);
        EXPECT_EQ(pDetached->GetParent(), &other);
        KGLSprite *pCopy = parent.FindSpriteByID(L"moved");
        ASSERT_NE(pCopy, nullptr);
        EXPECT_NE(pCopy, pDetached);
        EXPECT_TRUE(parent.IsOwnedChild(pCopy));
        // A plain child deleted by its owner leaves the list.
        EXPECT_EQ(parent.GetChildCount(), 2u);
        delete pPlain;
        // The two deaths are pRemoved and pPlain.
        EXPECT_EQ(nDeaths, 2);
        EXPECT_EQ(parent.GetChildCount(), 1u);
        pPlain = new CountedSprite(&nDeaths);
        parent.AttachChild(pPlain);
        // Reset last, so that only deaths caused by leaving the block are counted.
        nDeaths = 0;
    }
    // The other parent deleted pDetached once (the copy, a plain sprite,
    // went with the parent); the plain child lives on, detached.
    EXPECT_EQ(nDeaths, 1);
    // The dying parent must clear this link, or the delete below would reach for a parent that is
    // gone.
    EXPECT_EQ(pPlain->GetParent(), nullptr);
    delete pPlain;
}

TEST(Sprite, NoSpriteBecomesItsOwnDescendant)
{
    KGLSprite root;
    KGLSprite *pChild = new KGLSprite;
    root.AddChild(pChild);
    // Accepting this would make root its own grandchild, and any walk up or down the tree would go
    // round without end.
    pChild->AttachChild(&root);
    pChild->AttachChild(pChild);
    EXPECT_EQ(root.GetParent(), nullptr);
    EXPECT_EQ(pChild->GetChildCount(), 0u);
    // The root without a parent would be added as itself: refused too.
    pChild->AddChild(&root);
    EXPECT_EQ(pChild->GetChildCount(), 0u);
    KGLSprite loose;
    loose.AddChild(&loose);
    EXPECT_EQ(loose.GetChildCount(), 0u);
    // A child that has a parent is copied, so it may be added under itself.
    pChild->AddChild(pChild);
    ASSERT_EQ(pChild->GetChildCount(), 1u);
    EXPECT_NE(pChild->GetChildAt(0), pChild);
}

TEST(Sprite, DuplicateCopiesParametersAndChildrenButNotAPlainImageOrLinks)
{
    KGLSprite source;
    source.SetID(L"top");
    source.SetPosition(3.0, 4.0);
    source.SetVisible(false);
    source.ChangePriority(7);
    KGLSprite::Vertex vertices[2] = {{1.0f, 2.0f}, {3.0f, 4.0f}};
    KGLSprite::Parameter param = source.GetParameter();
    param.nVertexCount = 2;
    param.pVertices = vertices;
    source.SetParameter(param);
    // These are the sprite's own flags, read by GetFlags, and are separate from the nFlags field
    // of the parameter block.
    source.ModifyFlags(0x20, 0);
    KGLSprite *pChild = new KGLSprite;
    pChild->SetID(L"child");
    source.AddChild(pChild);
    source.SetDrawer(new KGLSpriteDrawer);
    source.SetViewParallax(2.0, 3.0, 4.0);
    KGLImage image;
    source.AttachImage(&image, nullptr);
    KSystem::KSharableMutex other;
    // A lock other than the global one, to show that a copy starts with the global lock and does
    // not take over its source's.
    source.SetLock(&other);

    KGLSprite *pCopy = KSystem::TypedCast<KGLSprite>(source.Duplicate());
    // Locals die in reverse order, so the other mutex goes before source. Without this line source
    // would be destroyed while still pointing at a dead lock.
    source.SetLock(KSystem::g_mutexGlobal);
    ASSERT_NE(pCopy, nullptr);
    EXPECT_TRUE(pCopy->GetID() == L"top");
    EXPECT_EQ(pCopy->GetParameter().vDst.x, 3.0);
    EXPECT_EQ(pCopy->GetParameter().nVertexCount, 2u);
    ASSERT_NE(pCopy->GetParameter().pVertices, nullptr);
    EXPECT_NE(pCopy->GetParameter().pVertices, source.GetParameter().pVertices);
    EXPECT_EQ(pCopy->GetParameter().pVertices[1].y, 4.0f);
    EXPECT_FALSE(pCopy->IsVisible());
    EXPECT_EQ(pCopy->GetPriority(), 7);
    EXPECT_EQ(pCopy->GetFlags(), 0x20u);
    EXPECT_EQ(pCopy->GetDirtyState(), 2);
    EXPECT_EQ(pCopy->GetImage(), nullptr);
    EXPECT_NE(pCopy->GetDrawer(), nullptr);
    EXPECT_NE(pCopy->GetDrawer(), source.GetDrawer());
    ASSERT_NE(pCopy->GetView3D(), nullptr);
    EXPECT_EQ(pCopy->GetView3D()->xScreenDelta, 4.0f);
    EXPECT_EQ(pCopy->GetLock(), KSystem::g_mutexGlobal);
    KGLSprite *pChildCopy = pCopy->FindSpriteByID(L"child");
    ASSERT_NE(pChildCopy, nullptr);
    EXPECT_NE(pChildCopy, pChild);
    EXPECT_TRUE(pCopy->IsOwnedChild(pChildCopy));
    // Deleting the copy takes its own child copy with it. The original child must still hang under
    // source, which shows that the two trees share no entries.
    delete pCopy;
    EXPECT_EQ(pChild->GetParent(), &source);

    // The vertex pointer never points outside the sprite's own array: a
    // block without a count (or without vertices) keeps none.
    param.nVertexCount = 0;
    source.SetParameter(param);
    EXPECT_EQ(source.GetParameter().pVertices, nullptr);
    param.nVertexCount = 2;
    param.pVertices = nullptr;
    source.SetParameter(param);
    EXPECT_EQ(source.GetParameter().pVertices, nullptr);
    EXPECT_EQ(source.GetParameter().nVertexCount, 0u);
    // The sprite's own block copied onto itself keeps its vertices.
    param.pVertices = vertices;
    source.SetParameter(param);
    // The array passed in is the very one being replaced, so it has to be copied before the old
    // one is released.
    source.SetParameter(source.GetParameter());
    ASSERT_NE(source.GetParameter().pVertices, nullptr);
    EXPECT_EQ(source.GetParameter().pVertices[0].x, 1.0f);
}

TEST(Sprite, FindSpriteByIDPaths)
{
    KGLSprite root;
    KGLSprite *pA = new KGLSprite;
    KGLSprite *pB = new KGLSprite;
    KGLSprite *pFirstDup = new KGLSprite;
    KGLSprite *pSecondDup = new KGLSprite;
    KGLSprite *pNoID = new KGLSprite;
    pA->SetID(L"a");
    pB->SetID(L"b");
    pFirstDup->SetID(L"d");
    pSecondDup->SetID(L"d");
    root.AddChild(pA);
    pA->AddChild(pB);
    root.AddChild(pFirstDup);
    root.AddChild(pSecondDup);
    root.AddChild(pNoID);
    // The case for "d" below expects the first match in list order, so it means something only if
    // this order holds.
    ASSERT_LT(root.IndexOfChild(pFirstDup), root.IndexOfChild(pSecondDup));
    struct Case
    {
        const wchar_t *m_pwszPath;
        KGLSprite *m_pExpected;
    };
    // Each part between backslashes is matched, case included, against the direct children of the
    // sprite reached so far. "a\b" goes from root to pA to pB, while "b" alone fails because pB is
    // a grandchild. A trailing backslash adds no step, and an empty or null path answers the
    // starting sprite. In "\" the first part is empty and matches the child without an ID.
    const Case cases[] = {
        {L"a\\b", pB},      {L"a\\", pA},    {L"", &root},   {nullptr, &root}, {L"d", pFirstDup},     {L"A", nullptr},
        {L"a\\B", nullptr}, {L"b", nullptr}, {L"\\", pNoID}, {L"a\\b\\", pB},  {L"a\\b\\c", nullptr},
    };
    for (const Case &c : cases)
        EXPECT_EQ(root.FindSpriteByID(c.m_pwszPath), c.m_pExpected) << (c.m_pwszPath ? c.m_pwszPath : L"(null)");

    // The by-ID family: absent IDs answer the empty values.
    root.SetSpriteVisible(L"a\\b", false);
    EXPECT_FALSE(pB->IsVisible());
    EXPECT_FALSE(root.IsSpriteVisible(L"a\\b"));
    // False stands for hidden as well as absent, so callers cannot tell the two apart. The same
    // goes for priority 0.
    EXPECT_FALSE(root.IsSpriteVisible(L"x"));
    root.ChangeSpritePriority(L"a", 9);
    EXPECT_EQ(root.GetSpritePriority(L"a"), 9);
    EXPECT_EQ(pA->GetPriority(), 9);
    EXPECT_EQ(root.GetSpritePriority(L"x"), 0);
    root.SetSpriteTransparency(L"a", 100);
    EXPECT_EQ(root.GetSpriteTransparency(L"a"), 100);
    root.SetSpriteEnable(L"a", false);
    EXPECT_FALSE(root.IsSpriteEnabled(L"a"));
    EXPECT_FALSE(root.IsSpriteEnabled(L"x"));
    EXPECT_EQ(root.GetSpriteText(L"x").GetLength(), 0u);
    // Filled with distinct values beforehand to show that an absent ID leaves the caller's
    // rectangle untouched.
    KGLSpriteRect rect = {1, 2, 3, 4};
    root.GetSpriteRectangle(L"x", &rect);
    EXPECT_EQ(rect.left, 1);
    EXPECT_EQ(rect.bottom, 4);
}

TEST(Sprite, DescriptionTags)
{
    struct Case
    {
        const wchar_t *m_pwszXML;
        uint64_t m_nFlagsBefore;
        uint64_t m_nFlagsAfter;
        // 0 when the whole text was applied, 1 for an unknown or unfinished tag. Tags before the
        // failing one keep their effect: the input tag followed by an unknown one still sets 0x2.
        int m_nResult;
    };
    // Only the exact lower-case "true" counts as true, and a missing attribute leaves its bit
    // alone. For basic_flag, true sets the bit: 0x40 with both modal attributes becomes 0x640, and
    // "TRUE" clears 0x400. For input the sense is reversed, so key="true" clears 0x2 and
    // wheel="no" sets 0x4, turning 0x2 into 0x4.
    const Case cases[] = {
        {L"<basic_flag hit_transparency=\"true\"/>", 0, 0x40, 0},
        {L"<basic_flag hit_transparency=\"yes\"/>", 0x40, 0, 0},
        {L"<basic_flag modal_first=\"true\" modal_end=\"true\"/>", 0x40, 0x640, 0},
        {L"<basic_flag modal_end=\"TRUE\"/>", 0x400, 0, 0},
        {L"<input key=\"false\"/>", 0, 0x2, 0},
        {L"<input key=\"true\" wheel=\"no\"/>", 0x2, 0x4, 0},
        {L"<input/>", 0x6, 0x6, 0},
        {L"<unknown/>", 0, 0, 1},
        {L"<input key=\"x\"/><unknown/>", 0, 0x2, 1},
        {L"<basic_flag", 0x40, 0x40, 1},
    };
    for (const Case &c : cases)
    {
        KGLSprite sprite;
        // A new sprite's flags are 0, so setting these bits gives exactly the starting value of
        // the case.
        sprite.ModifyFlags(c.m_nFlagsBefore, 0);
        EXPECT_EQ(sprite.InvokeCommands(c.m_pwszXML), c.m_nResult) << c.m_pwszXML;
        EXPECT_EQ(sprite.GetFlags(), c.m_nFlagsAfter) << c.m_pwszXML;
    }
    KGLSprite sprite;
    // Null text is reported as a failure like any other, through the result.
    EXPECT_EQ(sprite.InvokeCommands(nullptr), 1);
    EXPECT_EQ(sprite.ReadXMLTag(nullptr, 0), 1);
}
