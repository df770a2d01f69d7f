// The editor object: its initial state, the active patch and layer through
// removals and layer edits, picking and bounds over its collision world, the
// exchange form with refused input, and undo and redo through the exchange
// form.
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"
#include "tests/threed_mesh_edit/support/mesh_edit_random_edits.h"
#include "base/nsl_debug_output.h"
#include "common/kovara/ksys_string.h"

#include <gtest/gtest.h>

#include <string>

using namespace KovaraGL;
using mesh_edit_edits::ApplyEdit;
using mesh_edit_edits::FreshBytes;
using mesh_edit_edits::FreshBytesAsLoaded;
using mesh_edit_edits::ObjectBytes;
using mesh_edit_fixtures::MakeFlatGrid;
using Editor = K3DMeshEditor;
using Patch = K3DMeshEditor::Patch;
using Object = K3DMeshEditorObject;

namespace {

// A W × H flat grid at height z (x from x0), added to the object.
Patch *AddFlatGrid(Object &object, uint32_t W, uint32_t H, float z, float x0 = 0, uint32_t flags = 0)
{
    Patch *pPatch = object.CreatePatch();
    MakeFlatGrid(*pPatch, W, H, flags);
    for (uint32_t p = 0; p < W * H; ++p)
    {
        // The position is read into a local copy first, so the shift by x0 and the new height go
        // onto the plain grid coordinates.
        const K3DFloatVector v = pPatch->GetPosition(p);
        pPatch->SetPosition(p, K3DFloatVector(v.x + x0, v.y, z));
        // UVs come from the unshifted coordinates, so a grid moved by x0 has the same UVs as one
        // at the origin: local x 1 gives u 0.125 for any x0.
        pPatch->SetUV(p, v.x / 8, v.y / 8);
    }
    object.AddPatch(pPatch);
    return pPatch;
}

// The segment runs from z 10 down to z -10, so of several grids stacked under (x, y) the highest
// is met first.
bool PickDown(Object &object, float x, float y, uint32_t flags, Object::PickResult &out)
{
    return object.PickFace(K3DVector(x, y, 10), K3DVector(x, y, -10), 0.0f, flags, out);
}

// pContext is the std::string given when the hook was set; each piece of output is appended to it,
// so the string must outlive the hook.
void CollectTrace(const char *pszText, void *pContext)
{
    static_cast<std::string *>(pContext)->append(pszText);
}

} // namespace

TEST(MeshEditObject, ANewObjectsState)
{
    Object object;
    const Editor::MeshParam &param = object.GetMeshParam();
    EXPECT_EQ(5u, param.flags);
    EXPECT_EQ(30.0f, param.edgeAngle);
    EXPECT_EQ(1u, param.horizontalDivision);
    EXPECT_EQ(1u, param.verticalDivision);
    EXPECT_EQ(1, param.divisionMethod);
    EXPECT_EQ(0, param.primitiveType);
    EXPECT_EQ(-1, object.GetActivePatch());
    EXPECT_EQ(-1, object.GetActiveWeightLayer());
    EXPECT_EQ(nullptr, object.GetMaterial(0));
    // Both outputs start from values other than the expected ones, so a call that left them alone
    // would show: p would still sum to 3.
    K3DMatrix m(3, 3, 3);
    K3DVector p(1, 1, 1);
    object.GetGlobalTransform(m, p);
    EXPECT_EQ(1.0, m.m00 * m.m11 * m.m22);
    EXPECT_EQ(0.0, p.x + p.y + p.z);

    K3DMeshEditorInterface &face = object;
    EXPECT_STREQ("KovaraGL::K3DMeshEditorObject", face.GetClassName());
    EXPECT_TRUE(face.IsKindOf(&K3DMeshEditor::m_RuntimeClass));
    EXPECT_TRUE(face.IsKindOf(&K3DMeshEditorInterface::m_RuntimeClass));
    // The expected pointer is converted to the K3DMeshEditor base first, since a base subobject
    // may lie at another address than the whole object.
    EXPECT_EQ(static_cast<K3DMeshEditor *>(&object), face.DynamicCast(&K3DMeshEditor::m_RuntimeClass));
    EXPECT_EQ(&object, face.DynamicCast(&K3DMeshEditorObject::m_RuntimeClass));
    EXPECT_EQ(&face, face.DynamicCast(&NSLObject::m_RuntimeClass));
}

TEST(MeshEditObject, ActivePatchAndLayerFollowTheLists)
{
    // Patch 2 of 0 to 3 is active. Removing patch 1 moves it down to 1, removing patch 2 itself
    // leaves -1 for none, and removing patch 3 keeps 2.
    struct PatchCase
    {
        const char *name;
        uint32_t removed;
        int expected;
    } patchCases[] = {{"before", 1, 1}, {"at", 2, -1}, {"after", 3, 2}};
    for (const PatchCase &c : patchCases)
    {
        Object object;
        for (int i = 0; i < 4; ++i)
            AddFlatGrid(object, 2, 2, 0);
        object.SetActivePatch(2);
        object.RemovePatchAt(c.removed);
        EXPECT_EQ(c.expected, object.GetActivePatch()) << c.name;
    }
    {
        Object object;
        for (int i = 0; i < 3; ++i)
            AddFlatGrid(object, 2, 2, 0);
        object.SetActivePatch(0);
        // The active index follows the arguments of the swap alone: 0 becomes 7, although the
        // object holds only patches 0 to 2.
        object.SwapPatchOrder(0, 7);
        EXPECT_EQ(7, object.GetActivePatch());
    }
    // Layer 4 of 0 to 5 is active. Inserting at 4 pushes it to 5, removing 0 to 2 lowers it to 1,
    // and removing 3 and 4 takes it away, giving -1. The last case removes from 5 with a count
    // reaching past the end, which leaves 4 as it was.
    struct LayerCase
    {
        const char *name;
        int edit; // 0 insert at, 1 remove
        uint32_t index, count;
        int expected;
    } layerCases[] = {{"insert at it", 0, 4, 0, 5},
                      {"remove three below it", 1, 0, 3, 1},
                      {"remove a range holding it", 1, 3, 2, -1},
                      {"remove above it", 1, 5, 9, 4}};
    for (const LayerCase &c : layerCases)
    {
        Object object;
        for (uint32_t k = 0; k < 6; ++k)
            object.InsertWeightLayer(k, L"layer");
        // Set only once all six layers are in, because an insertion at or below the active layer
        // moves its index.
        object.SetActiveWeightLayer(4);
        if (c.edit == 0)
            object.InsertWeightLayer(c.index, L"new");
        else
            object.RemoveWeightLayers(c.index, c.count);
        EXPECT_EQ(c.expected, object.GetActiveWeightLayer()) << c.name;
    }
    Object object;
    object.InsertWeightLayer(0, L"a");
    object.InsertWeightLayer(1, L"b");
    object.SetActiveWeightLayer(1);
    // The active index stays with the layer, not with the slot: layer b moves from 1 to 0 and the
    // index goes with it.
    object.SwapWeightLayers(1, 0);
    EXPECT_EQ(0, object.GetActiveWeightLayer());
}

TEST(MeshEditObject, PicksThroughHolesExtraTrianglesAndHiddenPatches)
{
    Object object;
    Patch *pUpper = AddFlatGrid(object, 3, 3, 1.0f);
    Patch *pLower = AddFlatGrid(object, 3, 3, 0.0f);
    // Cell (1, 1) of the upper grid is a hole.
    pUpper->SetFaceByte(1, 1, 0);
    Object::PickResult hit{};
    // Without flags a hole is still picked, so the upper grid answers here; only pickSkipHoles
    // lets the segment pass on to the lower one.
    ASSERT_TRUE(PickDown(object, 1.5f, 1.25f, 0, hit));
    EXPECT_EQ(pUpper, hit.patch);
    // Faces are numbered by point columns, not by cells per line: cell (1, 1) of a grid with 3
    // columns is 1 × 3 + 1 = 4.
    EXPECT_EQ(4u, hit.face);
    ASSERT_TRUE(PickDown(object, 1.5f, 1.25f, Object::pickSkipHoles, hit));
    EXPECT_EQ(pLower, hit.patch);
    EXPECT_EQ(4u, hit.face);
    EXPECT_NEAR(0.0f, hit.position[2], 1e-4f);
    // The UV belongs to the exact hit point, not to a corner: x 1.5 and y 1.25 give 0.1875 and
    // 0.15625.
    EXPECT_NEAR(1.5f / 8, hit.uv[0], 1e-4f);
    EXPECT_NEAR(1.25f / 8, hit.uv[1], 1e-4f);
    // The grid's triangles face down (-z): from above each is turned away.
    EXPECT_FALSE(PickDown(object, 0.5f, 0.5f, Object::pickSkipBackFaces, hit));
    // Going up from z -10 the segment meets the faces from their front, and the lower grid at z 0
    // comes before the upper one at z 1.
    ASSERT_TRUE(object.PickFace(K3DVector(0.5, 0.5, -10), K3DVector(0.5, 0.5, 10), 0, Object::pickSkipBackFaces, hit));
    EXPECT_EQ(pLower, hit.patch);
    EXPECT_NEAR(-1.0f, hit.normal[2], 1e-4f);
    // A segment ending just above a face does not reach it.
    EXPECT_FALSE(object.PickFace(K3DVector(0.5, 0.5, 10), K3DVector(0.5, 0.5, 1.05), 0, 0, hit));
    // The upper grid has no hole at (0.5, 0.5), so only the exclusion list can make the pick reach
    // the lower one.
    Patch *const excluded[] = {pUpper};
    ASSERT_TRUE(object.PickFace(K3DVector(0.5, 0.5, 10), K3DVector(0.5, 0.5, -10), 0, 0, hit, excluded, 1));
    EXPECT_EQ(pLower, hit.patch);

    // Extra triangle k of a patch: face lines × columns + k.
    Patch *pCap = AddFlatGrid(object, 2, 2, 0.0f, 20.0f);
    const K3DFloatVector corners[] = {{30, 0, 0}, {32, 0, 0}, {30, 2, 0}, {40, 0, 0}, {42, 0, 0}, {40, 2, 0}};
    pCap->InsertExtraPoints(0, corners, 6);
    // The 2 × 2 grid holds points 0 to 3, so the six extra points become points 4 to 9, three for
    // each triangle.
    const uint32_t t0[3] = {4, 5, 6}, t1[3] = {7, 8, 9};
    pCap->InsertExtraTriangle(0, 1, t0);
    pCap->InsertExtraTriangle(1, 1, t1);
    // The cap was edited directly and not through the object, so the object must be told before
    // the next pick; an empty face set is enough.
    object.NotifyUpdateFace(K3DPatchFaceSet());
    ASSERT_TRUE(PickDown(object, 40.5f, 0.5f, 0, hit));
    EXPECT_EQ(pCap, hit.patch);
    // The grid part takes 2 × 2 = 4 face numbers although it has a single cell, so extra triangle
    // 1 is face 5.
    EXPECT_EQ(2u * 2u + 1u, hit.face);

    // A hidden patch is neither picked nor counted in the bounds.
    K3DVector vCentre;
    // With the cap counted the model spans x 0 to 42. Once it is hidden only the two grids at x 0
    // to 2 remain, hence the limits of half the value and of 5 for the centre.
    const double fpAll = object.GetBoundingSphere(vCentre);
    pCap->SetFlags(Patch::flagHidden);
    object.NotifyUpdateVertex(K3DSelectPointSet());
    EXPECT_FALSE(PickDown(object, 40.5f, 0.5f, 0, hit));
    EXPECT_LT(object.GetBoundingSphere(vCentre), fpAll / 2);
    EXPECT_LT(vCentre.x, 5.0);
}

TEST(MeshEditObject, TwoPicksWithoutEditsBuildTheCollisionOnce)
{
    Object object;
    AddFlatGrid(object, 3, 3, 0.0f);
    Object::PickResult hit{};
    // The first pick builds the collision, so the marker has to be set after it; set earlier, it
    // would be lost in that build.
    ASSERT_TRUE(PickDown(object, 0.5f, 0.5f, 0, hit));
    // ClearBuffer forgets the owner the last build set: a mark set now
    // stays exactly as long as the collision is not rebuilt.
    Editor marker;
    object.GetCollision().SetOwner(&marker);
    ASSERT_TRUE(PickDown(object, 1.5f, 0.5f, 0, hit));
    EXPECT_EQ(&marker, object.GetCollision().GetOwner());
    // A notification makes the collision stale even with an empty point set, and the rebuild waits
    // for the next pick.
    object.NotifyUpdateVertex(K3DSelectPointSet());
    ASSERT_TRUE(PickDown(object, 1.5f, 0.5f, 0, hit));
    EXPECT_NE(&marker, object.GetCollision().GetOwner());
}

TEST(MeshEditObject, RefusedExchangeFormsKeepTheModel)
{
    Object object;
    mesh_edit_models::MakeModel(object, 11);
    const std::vector<uint8_t> before = ObjectBytes(object);
    const std::vector<uint8_t> fresh = FreshBytes(object);
    // The truncated case subtracts 20 from this size, so a tiny form would wrap around or leave
    // next to nothing to parse.
    ASSERT_GT(before.size(), 64u);
    std::vector<uint8_t> otherTag(before);
    otherTag[0] = 0x11;
    std::string trace;
    // The hook keeps a pointer to trace and must be taken off before trace is destroyed. The
    // checks until then are EXPECTs, which do not leave the test early on failure.
    nslSetDebugOutputHook(&CollectTrace, &trace);
    struct Case
    {
        const char *name;
        const std::vector<uint8_t> *bytes;
        // The size is passed apart from the bytes, so truncation needs no second buffer: the
        // vector stays whole and only the stated length is 20 short.
        uint32_t size;
    } cases[] = {{"truncated", &before, (uint32_t)before.size() - 20},
                 {"another tag", &otherTag, (uint32_t)otherTag.size()}};
    for (const Case &c : cases)
    {
        EXPECT_FALSE(object.SetMeshData(c.bytes->data(), c.size)) << c.name;
        EXPECT_EQ(fresh, FreshBytes(object)) << c.name;
        EXPECT_EQ(before, ObjectBytes(object)) << c.name;
    }
    EXPECT_FALSE(object.SetMeshDataText(L"!!not base64!!"));
    EXPECT_EQ(fresh, FreshBytes(object));
    EXPECT_EQ(before, ObjectBytes(object));
    nslSetDebugOutputHook(nullptr, nullptr);
    EXPECT_NE(std::string::npos, trace.find("the model is kept"));

    // The text form of the model reads back.
    KSystem::KString strText(object.GetMeshDataText().GetText());
    Object other;
    EXPECT_TRUE(other.SetMeshDataText(strText.GetBuffer()));
    EXPECT_EQ(fresh, FreshBytes(other));
}

// The byte form before an edit restored gives the model before it, the form
// after it the edited model again.
TEST(MeshEditObject, UndoAndRedoThroughTheExchangeForm)
{
    // The loop runs one past the last edit kind; the extra value editCount stands for loading
    // another model.
    for (int edit = 0; edit <= mesh_edit_edits::editCount; ++edit)
        for (uint32_t seed = 1; seed <= 12; ++seed)
        {
            Object object;
            mesh_edit_models::MakeModel(object, seed * 31 + (uint32_t)edit);
            const std::vector<uint8_t> before = ObjectBytes(object);
            // The generator depends on the seed alone, so the edit and seed in a failure message
            // are enough to repeat the case.
            std::mt19937 r(seed);
            if (edit == mesh_edit_edits::editCount)
            {
                // SetMeshData itself as the edit.
                Object source;
                mesh_edit_models::MakeModel(source, seed + 1000);
                const std::vector<uint8_t> bytes = ObjectBytes(source);
                ASSERT_TRUE(object.SetMeshData(bytes.data(), (uint32_t)bytes.size()));
            }
            else
                ApplyEdit(object, edit, r);
            const std::vector<uint8_t> after = ObjectBytes(object);
            // Taken before the undo overwrites the edited model. The redo arrives there by
            // loading, so the reference is the form as loaded.
            const std::vector<uint8_t> afterFresh = FreshBytesAsLoaded(object);
            ASSERT_TRUE(object.SetMeshData(before.data(), (uint32_t)before.size()));
            ASSERT_EQ(before, FreshBytes(object)) << "undo of edit " << edit << " seed " << seed;
            ASSERT_TRUE(object.SetMeshData(after.data(), (uint32_t)after.size()));
            ASSERT_EQ(afterFresh, FreshBytes(object)) << "redo of edit " << edit << " seed " << seed;
        }
}

TEST(MeshEditObject, RandomSequencesUndoneToTheStart)
{
    for (uint32_t seed = 1; seed <= 100; ++seed)
    {
        Object object;
        mesh_edit_models::MakeModel(object, seed);
        // The two lists run in parallel: entry i is the state after i edits, entry 0 the start.
        // history is what gets loaded, models what the object must then give.
        std::vector<std::vector<uint8_t>> history{ObjectBytes(object)}, models{FreshBytesAsLoaded(object)};
        std::mt19937 r(seed * 101u);
        const int nSteps = 3 + (int)(r() % 8);
        for (int step = 0; step < nSteps; ++step)
        {
            ApplyEdit(object, (int)(r() % mesh_edit_edits::editCount), r);
            history.push_back(ObjectBytes(object));
            models.push_back(FreshBytesAsLoaded(object));
        }
        // The newest entry is the current state, so undoing starts one before it: with 4 entries i
        // takes 2, 1 and 0. At least three steps are made, so the size is never too small for
        // this.
        for (size_t i = history.size() - 1; i-- > 0;)
        {
            ASSERT_TRUE(object.SetMeshData(history[i].data(), (uint32_t)history[i].size()));
            ASSERT_EQ(models[i], FreshBytes(object)) << seed << " step " << i;
        }
        ASSERT_EQ(history[0], FreshBytes(object)) << seed;
    }
}

TEST(MeshEditObject, InversePairsGiveBackTheBytes)
{
    for (uint32_t seed = 1; seed <= 40; ++seed)
    {
        Object object;
        mesh_edit_models::MakeModel(object, seed);
        const std::vector<uint8_t> original = FreshBytes(object);
        std::mt19937 r(seed);
        // The remainder needs a model with at least one patch.
        Patch *pPatch = object.GetPatchAt(r() % object.GetPatchCount());
        const uint32_t H = pPatch->GetLineCount(), n = object.GetPatchCount();
        // A patch without grid lines would make the remainder divide by zero, so both indices are
        // then 0. They may also coincide, which makes the swap a no-op that must keep the bytes
        // too.
        const uint32_t a = H == 0 ? 0 : r() % H, b = H == 0 ? 0 : r() % H;
        object.SwapLine(pPatch, a, b);
        object.SwapLine(pPatch, a, b);
        ASSERT_EQ(original, FreshBytes(object)) << "SwapLine " << seed;
        const uint32_t i = r() % n, j = r() % n;
        object.SwapPatchOrder(i, j);
        object.SwapPatchOrder(i, j);
        ASSERT_EQ(original, FreshBytes(object)) << "SwapPatchOrder " << seed;
        // The range includes n, which appends. Removing at the same index takes out the new patch,
        // so pPatch stays valid for the line test below.
        const uint32_t at = r() % (n + 1);
        object.InsertPatchAt(at, mesh_edit_edits::NewGridPatch(object, r));
        object.RemovePatchAt(at);
        ASSERT_EQ(original, FreshBytes(object)) << "InsertPatchAt " << seed;
        if (pPatch->GetDegenerateSets().GetSetCount() == 0 && pPatch->GetColumnCount() != 0)
        {
            // H is still the line count, since the pairs above restored the patch. line may equal
            // H, one past the last line; the new line takes that index, so removing the same index
            // takes out exactly that line.
            const uint32_t line = r() % (H + 1);
            object.InsertLine(pPatch, line, 0.5f);
            object.RemoveLine(pPatch, line);
            ASSERT_EQ(original, FreshBytes(object)) << "InsertLine " << seed;
        }
    }
}
