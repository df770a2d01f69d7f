// The asset tree: records found by id also in attached trees, unique ids,
// the libraries' name lists, procedures that wait for their sources, a
// model's libraries linked into the tree's, and atlas views.
#include <gtest/gtest.h>

#include "common/kovara/ksys_smart_object.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/composer/k3d_composer_assets.h"

#include <string>
#include <vector>

using namespace KovaraGL;
// These tests fill ResourceAssets trees with heap-allocated images, models and procedures, then
// look the objects up again by id, source, entry name and through the tree's own texture and pose
// libraries. AddRecord and RemoveRecord answer 0 on success, and adding or removing a record also
// changes what those libraries can reach. Helper libraries and second trees live on the stack
// beside the main tree, so a test unlinks them before its scope ends. The atlas test uses no
// records: it works on raw, reference-counted image buffers and checks that the global buffer
// count returns to where it started.
typedef K3DSceneComposer SC;

namespace {

// Copies the entries in list order, so a comparison checks order and duplicates as well as
// content.
std::vector<std::wstring> Names(KSystem::KObjectArray<KSystem::KString> &list)
{
    std::vector<std::wstring> names;
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        names.push_back(list.GetAt(i)->GetBuffer());
    return names;
}

// Both trees hold an id "shared" with different images, so a lookup that searched the attached
// tree first would return pOther. The id "only" exists in the attached tree alone and proves that
// the search goes on there.
TEST(ComposerAssets, RecordsAreFoundHereFirstThenInAttachedTrees)
{
    SC::ResourceAssets tree, imported;
    KGLImage *pOwn = new KGLImage, *pOther = new KGLImage, *pShared = new KGLImage;
    EXPECT_EQ(0, tree.AddRecord(L"shared", pShared, L"image", L"a.png", L"", nullptr));
    EXPECT_EQ(0, imported.AddRecord(L"shared", pOther, L"image", L"b.png", L"", nullptr));
    EXPECT_EQ(0, imported.AddRecord(L"only", pOwn, L"image", L"c.png", L"", nullptr));
    tree.AttachAssets(&imported);
    EXPECT_EQ(pShared, tree.GetImage(L"shared"));
    EXPECT_EQ(pOwn, tree.GetImage(L"only"));
    // The id exists but its record holds an image, so asking for a model gives null.
    EXPECT_EQ(nullptr, tree.GetModel(L"only"));
    EXPECT_EQ(nullptr, tree.FindRecord(L"none"));
    EXPECT_STREQ(L"only", tree.FindIdOfObject(pOwn));
    // The record is fetched from the attached tree directly, yet the outer tree can still name it.
    EXPECT_STREQ(L"only", tree.FindIdOfRecord(imported.FindRecord(L"only")));
    // A record is the asset in class tests.
    EXPECT_TRUE(tree.FindRecord(L"shared")->IsKindOf(&KGLImageObject::m_RuntimeClass));
    EXPECT_TRUE(tree.FindRecord(L"shared")->IsKind(SC::ResourceContainer::KindIndexOf(L"image")));
    EXPECT_EQ(-1, SC::ResourceContainer::KindIndexOf(L"Image"));
    EXPECT_EQ(0, tree.FindRecordIndexBySource(L"a.png", 0));
    // The second argument is the index to start from: the only "a.png" record sits at 0, so a
    // search from 1 finds nothing.
    EXPECT_EQ(-1, tree.FindRecordIndexBySource(L"a.png", 1));
    KSystem::KObjectArray<KSystem::KString> list;
    tree.EnumerateAssetNames(list, SC::ResourceContainer::KindIndexOf(L"image"));
    // Unlike the texture names, asset names are not merged: "shared" appears twice, once for each
    // tree.
    EXPECT_EQ((std::vector<std::wstring>{L"shared", L"only", L"shared"}), Names(list));
    // The image textures of both trees are reachable through this one's
    // texture library.
    EXPECT_EQ(pOwn, tree.GetTextureLibrary().GetTexture(L"only", false));
    // The attached tree is declared later and so destroyed first; after this call the outer tree
    // no longer links to it.
    tree.DetachAssets(&imported);
    EXPECT_EQ(nullptr, tree.FindRecord(L"only"));
    EXPECT_EQ(0, tree.GetTextureLibrary().GetLinkedLibraryCount());
    // A result of 1 means that this tree has no such record; "only" belonged to the other tree.
    EXPECT_EQ(1, tree.RemoveRecord(L"only"));
    EXPECT_EQ(0, tree.RemoveRecord(L"shared"));
    EXPECT_EQ(nullptr, tree.GetTextureLibrary().GetTexture(L"shared", true));
}

TEST(ComposerAssets, UniqueIdsKeepTheirExtension)
{
    SC::ResourceAssets tree;
    tree.AddRecord(L"my_file.png", new KGLImage, L"image", L"", L"", nullptr);
    tree.AddRecord(L"tex", new KGLImage, L"image", L"", L"", nullptr);
    // Each row goes through two steps: a space or slash becomes an underscore, then a number is
    // put before the extension if the result is taken. "my file.png" turns into "my_file.png",
    // which exists, so it ends as "my_file1.png"; "a/b" turns into "a_b", which is free and gets
    // no number. Non-ASCII letters stay as they are.
    const struct
    {
        const wchar_t *pwszIn, *pwszOut;
    } table[] = {{L"my file.png", L"my_file1.png"},
                 {L"tex", L"tex1"},
                 {L"new", L"new"},
                 {L"a/b", L"a_b"},
                 {L"画像.png", L"画像.png"}};
    for (const auto &row : table)
    {
        KSystem::KString strId = row.pwszIn;
        // The call succeeds also when the id was already free and comes back unchanged.
        EXPECT_TRUE(tree.MakeUniqueAssetId(strId));
        EXPECT_STREQ(row.pwszOut, strId.GetBuffer()) << row.pwszIn;
    }
    // Making an id does not reserve it. Only once "my_file1.png" has a record does the same input
    // move on to "my_file2.png".
    tree.AddRecord(L"my_file1.png", new KGLImage, L"image", L"", L"", nullptr);
    KSystem::KString strId = L"my file.png";
    tree.MakeUniqueAssetId(strId);
    EXPECT_STREQ(L"my_file2.png", strId.GetBuffer());
}

// Four textures in three libraries give three names. The tree's own "skin" and the linked
// library's "skin" both become "hero#skin", because both libraries are named "hero"; the unnamed
// parent contributes plain "skin" and "sky".
TEST(ComposerAssets, TextureNamesCarryTheirLibrarysName)
{
    SC::ResourceAssets tree;
    K3DTextureLibrary base;
    tree.GetTextureLibrary().SetLibraryName(L"hero");
    tree.GetTextureLibrary().SetTexture(L"skin", new KGLImage);
    base.SetTexture(L"sky", new KGLImage);
    base.SetTexture(L"skin", new KGLImage);
    K3DTextureLibrary linked;
    linked.SetLibraryName(L"hero");
    linked.SetTexture(L"skin", new KGLImage);
    tree.GetTextureLibrary().SetParentLibrary(&base);
    tree.GetTextureLibrary().AddLinkedLibrary(&linked);
    KSystem::KObjectArray<KSystem::KString> list;
    tree.EnumerateTextureNames(list);
    // Sorted, the duplicate "hero#skin" once.
    EXPECT_EQ((std::vector<std::wstring>{L"hero#skin", L"skin", L"sky"}), Names(list));
    // The parent and linked libraries are destroyed before the tree, being declared after it, so
    // both links are cut while all three are alive.
    tree.GetTextureLibrary().SetParentLibrary(nullptr);
    tree.GetTextureLibrary().ClearLinkedLibraries();
}

// Answers "not ready" until it is told its source is there.
class WaitingProcedure : public SC::ResourceProcedure
{
public:
    bool fReady = false;
    int runs = 0;
    int Execute(NSLObject *&pObject, SC::ResourceAssets *) override
    {
        ++runs;
        // Any attempt made too early returns a nonzero code and leaves pObject untouched; success
        // returns 0 and hands a new image out through the reference.
        if (!fReady)
            return 5;
        pObject = new KGLImage;
        return 0;
    }
};

TEST(ComposerAssets, AProcedureStaysPendingUntilItsSourcesAreReady)
{
    SC::ResourceAssets tree;
    // The record exists from here on under its id, but has no image until a procedure delivers
    // one.
    EXPECT_EQ(0, tree.AddProcedureRecord(L"made", L"image", L"", nullptr));
    SC::ResourceContainer *pRecord = tree.FindRecord(L"made");
    ASSERT_NE(nullptr, pRecord);
    WaitingProcedure *pProcedure = new WaitingProcedure;
    EXPECT_TRUE(pRecord->SetProcedure(pProcedure));
    EXPECT_FALSE(pRecord->RunProcedure(&tree));
    EXPECT_TRUE(pRecord->IsPending());
    EXPECT_EQ(nullptr, tree.GetImage(L"made"));
    // TryRunProcedure does call Execute on a pending record, as the run count below shows.
    EXPECT_FALSE(pRecord->TryRunProcedure(&tree));
    pProcedure->fReady = true;
    EXPECT_TRUE(pRecord->RunProcedure(&tree));
    EXPECT_FALSE(pRecord->IsPending());
    EXPECT_NE(nullptr, tree.GetImage(L"made"));
    // A finished procedure's image is entered into the texture library too, just like an image
    // added directly.
    EXPECT_EQ(tree.GetImage(L"made"), tree.GetTextureLibrary().GetTexture(L"made", true));
    // Three calls so far, three runs: RunProcedure, TryRunProcedure, RunProcedure. The count is
    // read before SetProcedure(nullptr) takes the procedure away from the record.
    EXPECT_EQ(3, pProcedure->runs);
    // Without a procedure a run is done at once.
    EXPECT_FALSE(pRecord->SetProcedure(nullptr));
    EXPECT_TRUE(pRecord->RunProcedure(&tree));
    // With no procedure the two calls differ: RunProcedure reports done, TryRunProcedure reports
    // false.
    EXPECT_FALSE(pRecord->TryRunProcedure(&tree));
}

TEST(ComposerAssets, AModelsPoseLibraryTakesTheTreesAsItsBase)
{
    SC::ResourceAssets tree;
    K3DModelBuffer *pModel = new K3DModelBuffer;
    ASSERT_EQ(0, tree.AddRecord(L"robot", static_cast<K3DRenderBufferInterface *>(pModel), L"model", L"robot.mdl", L"",
                                nullptr));
    EXPECT_EQ(pModel, tree.GetModel(L"robot"));
    EXPECT_EQ(&tree.GetPoseLibrary(), pModel->GetPoseLibrary().GetParent());
    // The model's texture library takes the record's id as its name, which is the part before "#"
    // in entry names.
    EXPECT_TRUE(pModel->GetTextureLibrary().GetLibraryName() == L"robot");
    EXPECT_EQ(1, tree.GetTextureLibrary().GetLinkedLibraryCount());
    // Someone still holds the model: it outlives its record, unlinked.
    KSystem::KSyncReference keep(tree.FindRecord(L"robot")->GetObject());
    EXPECT_EQ(0, tree.RemoveRecord(L"robot"));
    EXPECT_EQ(nullptr, pModel->GetPoseLibrary().GetParent());
    EXPECT_EQ(0, tree.GetTextureLibrary().GetLinkedLibraryCount());
    // Released only after the last use of pModel, since the record's hold on the model is already
    // gone.
    keep.ReleaseReference();
}

// Builds a chain root, atlas, A, B and expects A and B to end up directly under the root, with
// offsets summed along the chain. A lies at (2, 3) in an atlas at (8, 4), giving (10, 7); B lies
// at (1, 1) in A, giving (11, 8).
TEST(ComposerAssets, AtlasPixelsAreSharedAsViewsOnTheRoot)
{
    const int32_t nBefore = g_countUsedImageBuffer;
    KGLImageInfo info;
    info.format = g_defaultImageFormat;
    info.depth = 32;
    info.width = 64;
    info.height = 64;
    KGLImageBuffer *pRoot = kglCreateImageBuffer(&info, 0, 0);
    ASSERT_NE(nullptr, pRoot);
    KGLImageRect rectAtlas(8, 4, 32, 32);
    KGLImageBuffer *pAtlas = kglCreateSubImageBuffer(pRoot, &rectAtlas, 0);
    KGLImageRect rectA(2, 3, 8, 8), rectB(1, 1, 4, 4);
    KGLImageBuffer *pA = kglCreateSubImageBuffer(pAtlas, &rectA, 0);
    KGLImageBuffer *pB = kglCreateSubImageBuffer(pA, &rectB, 0);
    info.width = info.height = 8;
    // A buffer with its own pixels and no parent; sharing must leave it out, although it is in the
    // list.
    KGLImageBuffer *pOther = kglCreateImageBuffer(&info, 0, 0);
    ASSERT_TRUE(pAtlas != nullptr && pA != nullptr && pB != nullptr && pOther != nullptr);
    const int32_t nRootRefs = pRoot->countRef;
    KSystem::KPointerArray<KGLImageBuffer> images;
    images.Add(pA);
    images.Add(pB);
    images.Add(pOther);
    SC::ResourceAssets::ShareAtlasPixels(pAtlas, images);
    EXPECT_EQ(pRoot, pA->ptrParent);
    EXPECT_EQ(pRoot, pB->ptrParent);
    EXPECT_EQ(10, pA->rectInParent.x);
    EXPECT_EQ(7, pA->rectInParent.y);
    EXPECT_EQ(11, pB->rectInParent.x);
    EXPECT_EQ(8, pB->rectInParent.y);
    EXPECT_EQ(nullptr, pOther->ptrParent);
    // Each shared buffer now holds the root; what it held before is let go.
    EXPECT_GE(pRoot->countRef, nRootRefs);
    // Gives back the one reference each create call returned, views before the root. The global
    // count then shows whether re-parenting left a reference too many.
    for (KGLImageBuffer *p : {pB, pA, pOther, pAtlas, pRoot})
        kglReleaseImageBuffer(p);
    EXPECT_EQ(nBefore, g_countUsedImageBuffer);
}

} // namespace

// Names of the form "id#entry" from documents: an id holding "#" itself is
// split at the last "#", and an empty entry finds nothing.
TEST(ComposerAssets, EntryNamesSplitAtTheLastHash)
{
    SC::ResourceAssets tree;
    K3DModelBuffer *pModel = new K3DModelBuffer;
    KGLImage *pSkin = new KGLImage;
    K3DModelPose *pWave = new K3DModelPose;
    pModel->GetTextureLibrary().SetTexture(L"skin", pSkin);
    pModel->GetPoseLibrary().SetPose(L"wave", pWave);
    ASSERT_EQ(0, tree.AddRecord(L"hero#v2", static_cast<K3DRenderBufferInterface *>(pModel), L"model", L"hero.mdl", L"",
                                nullptr));
    tree.GetTextureLibrary().SetTexture(L"plain", new KGLImage);

    KSystem::KString strId, strEntry;
    // Splitting at the first "#" would give the id "hero" and the entry "v2#skin", and the record
    // "hero#v2" would never be found.
    EXPECT_TRUE(SC::ResourceAssets::SplitEntryName(L"hero#v2#skin", strId, strEntry));
    EXPECT_TRUE(strId == L"hero#v2");
    EXPECT_TRUE(strEntry == L"skin");
    EXPECT_FALSE(SC::ResourceAssets::SplitEntryName(L"plain", strId, strEntry));

    EXPECT_EQ(static_cast<KGLImageObject *>(pSkin), tree.FindTextureEntry(L"hero#v2#skin"));
    EXPECT_EQ(pWave, tree.FindPoseEntry(L"hero#v2#wave"));
    // A name without "#" is looked up whole in the tree's own texture library.
    EXPECT_NE(nullptr, tree.FindTextureEntry(L"plain"));
    EXPECT_EQ(nullptr, tree.FindTextureEntry(L"hero#v2#"));
    EXPECT_EQ(nullptr, tree.FindPoseEntry(L"hero#v2#"));
    EXPECT_EQ(nullptr, tree.FindTextureEntry(L"#"));
    // The id is known but the model has no such texture; there is no fallback to another one.
    EXPECT_EQ(nullptr, tree.FindTextureEntry(L"hero#v2#face"));
    EXPECT_EQ(nullptr, tree.FindMaterialEntry(L"hero#v2#"));
}
