// The 3D drawing context: creation, the state slots, attaching targets and
// bands (buffers kept while they fit), lights owned by every copy, transforms, and the thread's context.
#include "kernels/ngl_draw_context.h"
#include "kernels/ngl_draw_context_slots.h"
#include "kernels/ngl_ray_trace.h"

#include "tests/kernels/draw_context_holder.h"
#include "tests/kernels/image_buffer_holder.h"

#include "base/nsl_win32.h"
#include "base/qvx_library.h"
#include "tests/support/kernels/processor_forms.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

namespace {

// A fatal ASSERT needs a function returning void, so a failed creation is only recorded here and
// the caller goes on with a null context.
DrawContext MakeDrawContext()
{
    DrawContext context(nglCreateDrawContext());
    EXPECT_NE(context, nullptr);
    return context;
}

// The ray-traced slots of the x87 set answer 1 and leave the status word
// alone.
void ExpectNoRayTracing(NGL_DRAW_CONTEXT *c)
{
    // The status starts at 7 so that a slot writing anything to it would be noticed; the null
    // arguments must be refused with 1 as well.
    NGL_RAY_CAST_PARAMETERS parameters = {};
    uint32_t status = 7;
    EXPECT_EQ(c->SetRayCastParameters(c, &parameters), 1);
    EXPECT_EQ(c->SetRayTracingGeometry(c, nullptr, nullptr, 0, nullptr, 0, nullptr, 0), 1);
    EXPECT_EQ(c->BeginRowClaims(c, nullptr), 1);
    EXPECT_EQ(c->RenderRayTraced(c, nullptr), 1);
    EXPECT_EQ(c->AbortRendering(c), 1);
    EXPECT_EQ(c->GetRenderStatus(c, &status), 1);
    EXPECT_EQ(status, 7u);
}

TEST(DrawContext, ANewContextHasTheDefaultStateAndNoRayTracing)
{
    // The slots are chosen during creation, so the processor word is changed just around that call
    // and put back at once.
    const uint32_t saved = nglGetProcessorType();
    SetProcessorWord(0x02);
    DrawContext context = MakeDrawContext();
    SetProcessorWord(saved);
    NGL_DRAW_CONTEXT *c = context.get();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 16, 0u);
    EXPECT_EQ(c->zNear, 1.0f);
    // The default far distance is 2^32, which a float holds exactly.
    EXPECT_EQ(c->zFar, 4294967296.0f);
    // All bits set except 0x70, the surface bits that stay masked while no ray settings are
    // present.
    EXPECT_EQ(c->surfaceFlagMask, 0xFFFFFF8Fu);
    EXPECT_EQ(c->surfaceFlagForce, 0u);
    EXPECT_EQ(c->stackHeap, nullptr);
    EXPECT_EQ(c->GetImageDrawContext(c), c->ImageContext());
    EXPECT_NE(c->ImageContext()->heap, nullptr);
    // The x87 set renders no ray-traced frames; nothing is prepared yet.
    ExpectNoRayTracing(c);
    EXPECT_EQ(c->DrawPreparedPrimitive(c), 1);
    // The embedded context's release and attach serve nothing of their own.
    NGL_IMAGE_DRAW_CONTEXT *image = c->ImageContext();
    NGL_IMAGE_INFO view = ViewOfSize(8, 8);
    // The embedded context answers success but takes no target, and its Release frees nothing.
    // Attaching and releasing belong to the outer context, which the holder still owns after these
    // calls.
    EXPECT_EQ(image->AttachTarget(image, &view, nullptr, nullptr), 0);
    EXPECT_EQ(image->target, nullptr);
    EXPECT_EQ(image->Release(image), 0);
}

TEST(DrawContext, RenderFlagsForceAndMaskSurfaceBitsByTheRaySettings)
{
    DrawContext context = MakeDrawContext();
    NGL_DRAW_CONTEXT *c = context.get();
    const uint32_t saved = nglGetProcessorType();
    SetProcessorWord(0x0A); // SSE without SSE2
    // 0x174 is 0x100 + 0x74. Without SSE2 the bit 0x100 is dropped, leaving 0x74, and of those
    // bits only 0x04 is forced while the ray settings are empty.
    EXPECT_EQ(c->SetRenderFlags(c, 0x174), 0);
    EXPECT_EQ(c->GetRenderFlags(c), 0x74u);
    EXPECT_EQ(c->surfaceFlagForce, 0x04u);
    EXPECT_EQ(c->surfaceFlagMask & 0x70, 0u);
    EXPECT_EQ(c->surfaceFlagMask & 0x400, 0u) << "filtering needs render flag 0x02";
    // Filling in the bits just checked must give all ones, so no other surface bit is masked away.
    EXPECT_EQ(c->surfaceFlagMask | 0x470, 0xFFFFFFFFu);
    // Adds the SSE2 bit 0x10 to the word, after which render flag 0x100 is kept.
    SetProcessorWord(0x1A);
    c->SetRenderFlags(c, 0x102);
    EXPECT_EQ(c->GetRenderFlags(c), 0x102u);
    EXPECT_EQ(c->surfaceFlagMask & 0x400, 0x400u);
    // With every ray setting the forced bits stay.
    c->rayParameters.rayFlags = 0x31;
    c->SetRenderFlags(c, 0x74);
    EXPECT_EQ(c->surfaceFlagForce, 0x74u);
    SetProcessorWord(saved);
}

TEST(DrawContext, AttachingSetsTheViewportTheCentreAndResetsTheView)
{
    DrawContext context = MakeDrawContext();
    NGL_DRAW_CONTEXT *c = context.get();
    NGL_IMAGE_INFO view = ViewOfSize(640, 480);
    NGL_IMAGE_DRAW_CONTEXT *image = c->ImageContext();
    const NGL_POINT origin = {5, -7};
    image->SetOrigin(image, &origin);
    // A camera turned about z, so that the reset to the identity by the attach below can be seen.
    const float camera[12] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0};
    c->SetViewTransform(c, camera, nullptr);
    EXPECT_EQ(c->AttachTarget(c, &view, nullptr, nullptr, nullptr), 0);
    // The viewport is half the picture's size and the scale is its width. The centre adds the
    // image origin: 320 + 5 = 325 and 240 - 7 = 233.
    EXPECT_EQ(c->viewport[0], 320.0f);
    EXPECT_EQ(c->viewport[1], 240.0f);
    EXPECT_EQ(c->scale, 640.0f);
    EXPECT_EQ(c->centreX, 325.0f);
    EXPECT_EQ(c->centreY, 233.0f);
    // The slot hands out the context's own array, not a copy, so the pointer follows later
    // attaches.
    EXPECT_EQ(c->GetViewport(c), c->viewport);
    EXPECT_EQ(c->viewMatrix[0], 1.0f);
    EXPECT_EQ(c->viewMatrix[1], 0.0f);
    ASSERT_NE(c->lineBuffer, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c->lineBuffer) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c->columnBuffer44) % 16, 0u);
    // The image origin moves the projection centre too.
    const NGL_POINT moved = {0, 0};
    image->SetOrigin(image, &moved);
    EXPECT_EQ(c->centreX, 320.0f);
    // Centre x, centre y and scale given by the caller replace the values worked out from the
    // picture's size.
    const float given[3] = {100, 50, 200};
    EXPECT_EQ(c->AttachTarget(c, &view, nullptr, nullptr, given), 0);
    EXPECT_EQ(c->centreX, 100.0f);
    EXPECT_EQ(c->scale, 200.0f);
    // Attaching no target answers 1, yet it still takes effect: the buffers are given up.
    EXPECT_EQ(c->AttachTarget(c, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(c->lineBuffer, nullptr);
}

// Attaching again keeps the target buffers of both halves while they are
// large enough (every dirty rectangle and band attaches the same picture)
// and replaces them for a larger target; the heap stays sound.
TEST(DrawContext, AttachingAgainKeepsBuffersThatFitAndGrowsTheOthers)
{
    DrawContext context = MakeDrawContext();
    NGL_DRAW_CONTEXT *c = context.get();
    NGL_IMAGE_DRAW_CONTEXT *image = c->ImageContext();
    const NSLHEAP heap = image->heap;
    NGL_IMAGE_INFO picture = ViewOfSize(64, 48), smaller = ViewOfSize(16, 8), larger = ViewOfSize(640, 480);
    ASSERT_EQ(c->AttachTarget(c, &picture, nullptr, nullptr, nullptr), 0);
    // The raw addresses are compared because they are the heap blocks themselves; the aligned
    // pointers used for drawing are derived from them.
    void *const blocks[] = {c->lineBufferRaw, c->columnBuffer12Raw, c->columnBuffer44Raw,
                            c->claimTable,    image->spanTable,     image->lineBufferRaw};
    for (NGL_IMAGE_INFO *view : {&picture, &smaller})
    {
        ASSERT_EQ(c->AttachTarget(c, view, nullptr, nullptr, nullptr), 0);
        const void *const now[] = {c->lineBufferRaw, c->columnBuffer12Raw, c->columnBuffer44Raw,
                                   c->claimTable,    image->spanTable,     image->lineBufferRaw};
        for (size_t i = 0; i < 6; ++i)
            EXPECT_EQ(blocks[i], now[i]) << i;
        // A kept claim table must still start from zero, or rows claimed in the previous picture
        // would count as taken in this one.
        EXPECT_EQ(c->claimTable[0], 0u);
    }
    ASSERT_EQ(c->AttachTarget(c, &larger, nullptr, nullptr, nullptr), 0);
    EXPECT_GE(nslHeapGetLength(heap, c->lineBufferRaw), 640 * 4);
    // The column buffers need 16 entries more than the picture is wide: 640 + 16 = 656, at 12 and
    // 44 bytes each.
    EXPECT_GE(nslHeapGetLength(heap, c->columnBuffer12Raw), 656 * 12);
    EXPECT_GE(nslHeapGetLength(heap, c->columnBuffer44Raw), 656 * 44);
    EXPECT_GE(nslHeapGetLength(heap, c->claimTable), 480 * 4);
    EXPECT_GE(nslHeapGetLength(heap, image->lineBufferRaw), 640 * 4);
    // Every row is checked, because a newly allocated table has to be cleared over its full
    // height.
    for (int32_t row = 0; row < 480; ++row)
        ASSERT_EQ(c->claimTable[row], 0u) << row;
    EXPECT_EQ(nslVerifyHeapChain(heap), 0);
    EXPECT_EQ(c->AttachTarget(c, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(c->lineBuffer, nullptr);
    EXPECT_EQ(image->spanTable, nullptr);
    EXPECT_EQ(nslVerifyHeapChain(heap), 0);
}

TEST(DrawContext, CopiesTakeABandOfTheSourceAndLightsOfTheirOwn)
{
    DrawContext source = MakeDrawContext(), copy = MakeDrawContext();
    NGL_DRAW_CONTEXT *s = source.get(), *c = copy.get();
    NGL_IMAGE_INFO view = ViewOfSize(64, 48);
    // Rectangles include their right and bottom edges, so this clip covers columns 4 to 59 and
    // rows 4 to 43.
    const NGL_RECT clip = {4, 4, 59, 43};
    ASSERT_EQ(s->AttachTarget(s, &view, &clip, nullptr, nullptr), 0);
    s->SetRenderFlags(s, 0x05);
    s->SetDepthRange(s, 2.0f, 500.0f);
    const NGL_LIGHT_ENTRY lights[2] = {Directional(0, 0, 1, 0, 0, 200), Directional(1, 0, 0, 0, 0, 100)};
    s->SetLights(s, 0, 2, lights);

    const NGL_RECT band = {0, 10, 63, 19};
    // The copy's clip is the overlap of the source's clip and the band: rows 10 to 19 from the
    // band, columns 4 to 59 from the clip.
    EXPECT_EQ(c->CopyStateFrom(c, s, &band), 0);
    const NGL_IMAGE_DRAW_CONTEXT *image = c->ImageContext();
    EXPECT_EQ(image->clipLeft, 4);
    EXPECT_EQ(image->clipTop, 10);
    EXPECT_EQ(image->clipRight, 59);
    EXPECT_EQ(image->clipBottom, 19);
    // The target is shared by address, so the picture description must outlive the copy as well as
    // the source.
    EXPECT_EQ(image->target, &view);
    EXPECT_EQ(c->renderFlags, 0x05u);
    EXPECT_EQ(c->zNear, 2.0f);
    EXPECT_EQ(c->zFar, 500.0f);
    EXPECT_EQ(c->centreX, s->centreX);
    ASSERT_EQ(c->lights.directionalLightCount, 2u);
    // Equal contents at a different address: the records are duplicated, since SetLights on the
    // source replaces its own.
    EXPECT_NE(c->lights.directionalLights, s->lights.directionalLights);
    EXPECT_EQ(std::memcmp(c->lights.directionalLights, s->lights.directionalLights, 2 * sizeof(NGL_DIRECTIONAL_LIGHT)),
              0);
    // The source changing its lights leaves the copy's records alone.
    const NGL_DIRECTIONAL_LIGHT kept = c->lights.directionalLights[0];
    const NGL_LIGHT_ENTRY other = Directional(0, 1, 0, 0, 0, 50);
    s->SetLights(s, 0, 1, &other);
    EXPECT_EQ(std::memcmp(&c->lights.directionalLights[0], &kept, sizeof kept), 0);

    // Rows 45 to 47 lie below the source's last clip row 43, so nothing is left to draw and the
    // copy answers 1.
    const NGL_RECT outside = {0, 45, 63, 47};
    EXPECT_EQ(c->CopyStateFrom(c, s, &outside), 1);
}

TEST(DrawContext, SetLightsBuildsRecordsOnTheContextHeap)
{
    DrawContext context = MakeDrawContext();
    NGL_DRAW_CONTEXT *c = context.get();
    NGL_LIGHT_ENTRY entries[3] = {Directional(3, 0, 4, 0, 0, 200), {}, {}};
    entries[0].value = 200.0f; // the colour clamps at 32767
    entries[1].type = NGL_LIGHT_POINT;
    entries[1].value = 50.0f;
    entries[1].color[0] = 9;
    entries[2].type = NGL_LIGHT_AMBIENT;
    entries[2].color[1] = 30;
    EXPECT_EQ(c->SetLights(c, 0, 3, entries), 0);
    ASSERT_EQ(c->lights.directionalLightCount, 1u);
    ASSERT_EQ(c->lights.pointLightCount, 1u);
    const NGL_DIRECTIONAL_LIGHT &light = c->lights.directionalLights[0];
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&light) % 16, 0u);
    // The direction is brought to length 256 and rounded: (3, 0, 4) has length 5, so 3 / 5 * 256 =
    // 153.6 gives 154 and 4 / 5 * 256 = 204.8 gives 205.
    EXPECT_EQ(light.direction[0], 154);
    EXPECT_EQ(light.direction[2], 205);
    EXPECT_EQ(light.color[2], 32767);
    EXPECT_EQ(c->lights.pointLights[0].reach, 50.0f);
    EXPECT_EQ(c->lights.ambientLight[1], 30);
    EXPECT_EQ(c->lights.ambientScale[0], 256);
    // A new list replaces the records; an empty one leaves none.
    EXPECT_EQ(c->SetLights(c, 0, 0, nullptr), 0);
    EXPECT_EQ(c->lights.directionalLightCount, 0u);
    EXPECT_EQ(c->directionalLightsRaw, nullptr);
}

TEST(DrawContext, TransformsStoreTheModelMatrixAndTheCameraInverse)
{
    DrawContext context = MakeDrawContext();
    NGL_DRAW_CONTEXT *c = context.get();
    // A rotation about the y axis: its inverse is its transpose.
    const float angle = 0.5f;
    // The fourth column of 9s must have no effect: only the rotation is inverted, and the stored
    // fourth column is 0.
    const float camera[12] = {std::cos(angle), 0, std::sin(angle), 9, 0, 1, 0, 9, -std::sin(angle), 0, std::cos(angle), 9};
    const uint32_t viewData[6] = {0, 1, 2, 3, 4, 5};
    EXPECT_EQ(c->SetViewTransform(c, camera, viewData), 0);
    for (int row = 0; row < 3; ++row)
    {
        for (int column = 0; column < 3; ++column)
            EXPECT_NEAR(c->viewMatrix[4 * row + column], camera[4 * column + row], 1e-6f);
        EXPECT_EQ(c->viewMatrix[4 * row + 3], 0.0f);
    }
    EXPECT_EQ(c->viewData[5], 5u);

    // The 2 in the first row mixes y into x, so the order of scaling and rotation shows: for (1,
    // 1, 1) x is 10 + 1 * 2 + 2 * 3 = 18. Scaling by rows instead would give 10 + 2 * (1 + 2) =
    // 16.
    const float matrix[12] = {1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const float translation[3] = {10, 20, 30};
    const float scale[3] = {2, 3, 4};
    EXPECT_EQ(c->SetModelTransform(c, matrix, translation, scale), 0);
    // The fourth words, 7 and 8, are not coordinates and pass through without being transformed.
    const float in[8] = {1, 1, 1, 7, -1, 0, 2, 8};
    float out[8] = {};
    EXPECT_EQ(c->TransformVertices(c, out, in, 2), 0);
    // Columns scaled: x * 2, y * 3, z * 4.
    EXPECT_EQ(out[0], 10 + 2 + 6.0f);
    EXPECT_EQ(out[1], 20 + 3.0f);
    EXPECT_EQ(out[2], 30 + 4.0f);
    EXPECT_EQ(out[3], 7.0f);
    EXPECT_EQ(out[4], 10 - 2.0f);
    EXPECT_EQ(out[6], 30 + 8.0f);
}

TEST(DrawContext, TheVariantSlotsFollowTheProcessorWordAtCreationAndAttach)
{
    const uint32_t saved = nglGetProcessorType();
    SetProcessorWord(0x02);
    DrawContext context = MakeDrawContext();
    NGL_DRAW_CONTEXT *c = context.get();
    // Checks the slots of the one context through its pointer, so the same lambda serves after
    // each attach and shows slots being replaced in place.
    auto expectSet = [c](bool sse) {
        EXPECT_EQ(c->SetModelTransform == nglSetModelTransformSse, sse);
        EXPECT_EQ(c->TransformVertices == nglTransformVerticesSse, sse);
        EXPECT_EQ(c->PreparePrimitive, sse ? nglPreparePrimitiveSse : nglPreparePrimitiveFpu);
        EXPECT_EQ(c->ProjectPrimitive, sse ? nglProjectPrimitiveSse : nglProjectPrimitiveFpu);
        EXPECT_EQ(c->ModulatePrimitive, sse ? nglModulatePrimitiveSse : nglModulatePrimitiveSlot);
        EXPECT_EQ(c->LightVertices, sse ? nglLightVerticesSlotSse : nglLightVerticesSlotFpu);
        EXPECT_EQ(c->ProjectVertices, sse ? nglProjectVerticesSlotSse : nglProjectVerticesSlotFpu);
        EXPECT_EQ(c->PreparePrimitiveEx, sse ? nglPreparePrimitiveExSse : nglPreparePrimitiveExFpu);
        // The ray-traced slots of the x87 set answer 1; row claims serve both.
        EXPECT_EQ(c->SetRayCastParameters == nglSetRayCastParameters, sse);
        EXPECT_EQ(c->SetRayTracingGeometry == nglSetRayTracingGeometry, sse);
        EXPECT_EQ(c->BeginRowClaims == nglBeginRowClaims, sse);
        EXPECT_EQ(c->AbortRendering == nglAbortRendering, sse);
        EXPECT_EQ(c->GetRenderStatus == nglGetRenderStatus, sse);
        EXPECT_EQ(c->ClaimRows, nglClaimRows);
    };
    expectSet(false);
    NGL_IMAGE_INFO view = ViewOfSize(8, 8);
    // Changing the word does nothing by itself; the attach that follows chooses the slots again,
    // in either direction.
    SetProcessorWord(0x0A);
    ASSERT_EQ(c->AttachTarget(c, &view, nullptr, nullptr, nullptr), 0);
    expectSet(true);
    SetProcessorWord(0);
    ASSERT_EQ(c->AttachTarget(c, &view, nullptr, nullptr, nullptr), 0);
    expectSet(false);
    SetProcessorWord(0x1A);
    DrawContext second = MakeDrawContext();
    EXPECT_EQ(second->PreparePrimitive, nglPreparePrimitiveSse) << "chosen at creation too";
    SetProcessorWord(saved);
}

TEST(DrawContext, TheSseTransformKeepsColumnsAndAgreesWithTheX87Set)
{
    const uint32_t saved = nglGetProcessorType();
    NGL_IMAGE_INFO view = ViewOfSize(64, 48);
    // Each context takes its slots under its own processor word. Afterwards the word no longer
    // matters, so both sets can run side by side on the same input.
    SetProcessorWord(0x02);
    DrawContext x87 = MakeDrawContext();
    ASSERT_EQ(x87->AttachTarget(x87.get(), &view, nullptr, nullptr, nullptr), 0);
    SetProcessorWord(0x1A);
    DrawContext sse = MakeDrawContext();
    ASSERT_EQ(sse->AttachTarget(sse.get(), &view, nullptr, nullptr, nullptr), 0);
    SetProcessorWord(saved);

    // The 99s stand in the fourth column, which must be ignored: the translation comes only from
    // its own argument.
    const float matrix[12] = {0.8f, -0.6f, 0.1f, 99, 0.6f, 0.8f, -0.2f, 99, 0.05f, 0.3f, 0.9f, 99};
    const float translation[3] = {1.5f, -2.25f, 30};
    const float scale[3] = {2, 0.5f, 3};
    for (NGL_DRAW_CONTEXT *c : {x87.get(), sse.get()})
        EXPECT_EQ(c->SetModelTransform(c, matrix, translation, scale), 0);
    // Column j holds row entries j, scaled by scale j; the fourth is 0.
    for (int column = 0; column < 3; ++column)
    {
        // Exact equality is right here, as each entry is the result of a single multiplication.
        for (int row = 0; row < 3; ++row)
            EXPECT_EQ(sse->modelMatrix[4 * column + row], matrix[4 * row + column] * scale[column]);
        EXPECT_EQ(sse->modelMatrix[4 * column + 3], 0.0f);
    }
    // Five vertices (two steps and one alone), into an aligned buffer, an
    // unaligned one and in place; the fourth word passes through.
    alignas(16) float in[24], expected[24], aligned[24], unaligned[25], inPlace[24];
    // Gives multiples of 0.25 between -7 and 9.5, both signs included, which a float holds
    // exactly.
    for (int i = 0; i < 20; ++i)
        in[i] = float((i * 37) % 23) * 0.75f - 7.0f;
    EXPECT_EQ(x87->TransformVertices(x87.get(), expected, in, 5), 0);
    EXPECT_EQ(sse->TransformVertices(sse.get(), aligned, in, 5), 0);
    // The array itself is aligned to 16, so starting one float in is 4 bytes off the boundary.
    EXPECT_EQ(sse->TransformVertices(sse.get(), unaligned + 1, in, 5), 0);
    std::memcpy(inPlace, in, sizeof in);
    EXPECT_EQ(sse->TransformVertices(sse.get(), inPlace, inPlace, 5), 0);
    for (int i = 0; i < 20; ++i)
    {
        EXPECT_EQ(aligned[i], expected[i]) << i;
        EXPECT_EQ(unaligned[i + 1], expected[i]) << i;
        EXPECT_EQ(inPlace[i], expected[i]) << i;
    }
    EXPECT_EQ(aligned[3], in[3]);
    // Projection two vertices a step: the same points.
    float px[10], ps[10];
    // Both projections read the same transformed points, so a difference can only come from the
    // projection itself.
    EXPECT_EQ(x87->ProjectVertices(x87.get(), px, expected, 5), 0);
    EXPECT_EQ(sse->ProjectVertices(sse.get(), ps, expected, 5), 0);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ps[i], px[i]) << i;
}

int g_releases = 0;
int32_t (*g_realRelease)(NGL_DRAW_CONTEXT *) = nullptr;

// Stands in the context's Release slot, counts the call and passes it on, so the context is still
// really freed.
int32_t CountedRelease(NGL_DRAW_CONTEXT *context)
{
    ++g_releases;
    return g_realRelease(context);
}

DWORD WINAPI TaskContextThread(void *parameter)
{
    // Slots 0 and 1 hold the context from two asks, 2 and 3 the release count after the first and
    // second close, and 4 is non-null only if a context came before the start.
    auto *results = static_cast<void **>(parameter);
    try
    {
        // Not yet started: no record, so no context that nothing would free.
        results[4] = qvxGetTaskDrawContext() == nullptr ? nullptr : parameter;
        qvxInitializeTask();
        auto *context = static_cast<NGL_DRAW_CONTEXT *>(qvxGetTaskDrawContext());
        results[0] = context;
        results[1] = qvxGetTaskDrawContext();
        if (context != nullptr)
        {
            // The real function has to be saved before the slot is overwritten, or CountedRelease
            // would have nothing to call.
            g_realRelease = context->Release;
            context->Release = CountedRelease;
        }
        // A second start on the same thread, so two closes are needed: the first must leave the
        // context alive and the second releases it.
        qvxInitializeTask();
        qvxCloseTask();
        results[2] = reinterpret_cast<void *>(uintptr_t(g_releases));
        qvxCloseTask();
        results[3] = reinterpret_cast<void *>(uintptr_t(g_releases));
    }
    catch (...)
    {
    }
    return 0;
}

TEST(DrawContext, AThreadsContextIsMadeOnFirstAskAndReleasedAtItsLastClose)
{
    // The processor word is kept across the library's start, so the following tests see the value
    // they had before.
    const uint32_t saved = nglGetProcessorType();
    qvxInitializeLibrary();
    SetProcessorWord(saved);
    // All slots start null. If the thread stops at an exception before its first ask, slot 0 stays
    // null and the assertion after the wait fails.
    void *results[5] = {};
    HANDLE thread = ::CreateThread(nullptr, 0, TaskContextThread, results, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    // The results are read only after the wait has ended, when the thread can no longer write to
    // them.
    ASSERT_NE(results[0], nullptr);
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(uintptr_t(results[2]), 0u) << "released before the last close";
    EXPECT_EQ(uintptr_t(results[3]), 1u);
    EXPECT_EQ(results[4], nullptr) << "a thread that was not started got a context";
}

} // namespace
