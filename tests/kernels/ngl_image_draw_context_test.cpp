// The image drawing context: creation, the state slots, attaching targets
// and clips, the execute slots between preparations of the two kinds, and
// attaching when the heap cannot supply the tables.
#include "kernels/ngl_image_draw_context.h"

#include "tests/kernels/image_draw_context_holder.h"

#include <gtest/gtest.h>
#include <cstring>
#include <memory>

namespace {

// Drives the drawing context through its own function slots, each taking the context as first
// argument. AttachTarget stores the images and builds the span table and line buffer; a
// preparation then installs the execute slots of its kind, which the draw calls run. Preparing one
// kind resets the other, and attaching resets both, so the order of calls decides what a slot
// does. Stub routines with distinctive results take the place of real drawing, so a test can tell
// which routine a slot holds.
Context MakeContext()
{
    Context context(nglCreateImageDrawContext());
    // EXPECT is used because GoogleTest's ASSERT checks compile only in functions that return
    // void.
    EXPECT_NE(context, nullptr);
    return context;
}

NGL_IMAGE_DRAW_TARGET TargetOf(NGL_IMAGE_DRAW_CONTEXT *context)
{
    // Zeroed first, so a failing GetTarget leaves null pointers to compare and not leftover stack
    // values.
    NGL_IMAGE_DRAW_TARGET out = {};
    EXPECT_EQ(context->GetTarget(context, &out), 0);
    return out;
}

int32_t ImagePrepared(NGL_IMAGE_DRAW_CONTEXT *)
{
    // An unprepared image slot gives -1, so 40 proves that this stub ran.
    return 40;
}

int32_t PrimitivePrepared(NGL_IMAGE_DRAW_CONTEXT *)
{
    // Differs from 1, the unprepared result, and from 0, the result of a primitive with nothing to
    // draw.
    return 41;
}

// What a successful preparation of each kind leaves behind.
void PrepareImage(NGL_IMAGE_DRAW_CONTEXT *context)
{
    nglBeginImagePreparation(context);
    context->DrawImage = ImagePrepared;
}

void PreparePrimitive(NGL_IMAGE_DRAW_CONTEXT *context)
{
    nglBeginPrimitivePreparation(context);
    context->DrawPrimitive = PrimitivePrepared;
    context->DrawPrimitiveFrame = PrimitivePrepared;
}

TEST(NglImageDrawContext, FreshContextAndStateSlots)
{
    Context context = MakeContext();
    NGL_IMAGE_DRAW_CONTEXT *c = context.get();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) & 15, 0u);
    EXPECT_EQ(c->slot7, nullptr);
    EXPECT_EQ(c->slot10, nullptr);
    // The idle results differ by kind: -1 for the image slot and 1 for both primitive slots.
    EXPECT_EQ(c->DrawImage(c), -1);
    EXPECT_EQ(c->DrawPrimitive(c), 1);
    EXPECT_EQ(c->DrawPrimitiveFrame(c), 1);
    EXPECT_EQ(c->GetDrawFlags(c), 0u);
    EXPECT_EQ(TargetOf(c).target, nullptr);

    EXPECT_EQ(c->SetDrawFlags(c, 0xFF), 0);
    // Of the eight bits passed in, only 0x30 are kept; the others are dropped without an error.
    EXPECT_EQ(c->GetDrawFlags(c), 0x30u);
    const NGL_POINT origin = {-7, 12};
    EXPECT_EQ(c->SetOrigin(c, &origin), 0);
    NGL_POINT out = {};
    EXPECT_EQ(c->GetOrigin(c, &out), 0);
    EXPECT_EQ(out.x, -7);
    EXPECT_EQ(out.y, 12);
    EXPECT_EQ(c->GetOrigin(c, nullptr), 1);
    EXPECT_EQ(c->GetTarget(c, nullptr), 1);
}

TEST(NglImageDrawContext, AttachOrdersAndCutsTheClip)
{
    Context context = MakeContext();
    NGL_IMAGE_DRAW_CONTEXT *c = context.get();
    Buffer target = Make(20, 10);
    struct Case
    {
        const char *name;
        bool withClip;
        NGL_RECT clip;
        NGL_RECT expected;
    };
    // Edges are inclusive, so 20 by 10 ends at 19 and 9. The clip is put in order and each edge is
    // then held inside the target, so 25 to 30 becomes 19 to 19: one column remains and the clip
    // is not empty.
    const Case cases[] = {
        {"no clip is the whole target", false, {}, {0, 0, 19, 9}},
        {"given as right, bottom, left, top", true, {15, 8, 3, 2}, {3, 2, 15, 8}},
        {"reaching outside is cut", true, {-5, -1, 40, 30}, {0, 0, 19, 9}},
        {"wholly right of the target", true, {25, 3, 30, 4}, {19, 3, 19, 4}},
    };
    for (const Case &k : cases)
    {
        SCOPED_TRACE(k.name);
        // The same context is attached again for each case, so each call also has to replace the
        // tables of the one before.
        ASSERT_EQ(c->AttachTarget(c, target.get(), k.withClip ? &k.clip : nullptr, nullptr), 0);
        const NGL_IMAGE_DRAW_TARGET t = TargetOf(c);
        EXPECT_EQ(t.target, target.get());
        EXPECT_EQ(t.zBuffer, nullptr);
        EXPECT_EQ(t.clipLeft, k.expected.left);
        EXPECT_EQ(t.clipTop, k.expected.top);
        EXPECT_EQ(t.clipRight, k.expected.right);
        EXPECT_EQ(t.clipBottom, k.expected.bottom);
        ASSERT_NE(c->lineBuffer, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(c->lineBuffer) & 15, 0u);
        // The whole line buffer is usable: the kernels write width*4+32 bytes.
        std::memset(c->lineBuffer, 0xA5, 20 * 4 + 32);
        ASSERT_NE(c->spanTable, nullptr);
        EXPECT_EQ(*reinterpret_cast<const uint32_t *>(c->spanTable), 0x80000000u);
    }
}

TEST(NglImageDrawContext, AttachRefusals)
{
    Context context = MakeContext();
    NGL_IMAGE_DRAW_CONTEXT *c = context.get();
    Buffer target = Make(20, 10);
    Buffer z = Make(20, 10);
    Buffer narrowZ = Make(19, 10);

    ASSERT_EQ(c->AttachTarget(c, target.get(), nullptr, z.get()), 0);
    EXPECT_EQ(TargetOf(c).zBuffer, z.get());

    // A z-buffer of another size: both images stay stored, no tables made.
    EXPECT_EQ(c->AttachTarget(c, target.get(), nullptr, narrowZ.get()), 1);
    EXPECT_EQ(TargetOf(c).target, target.get());
    EXPECT_EQ(TargetOf(c).zBuffer, narrowZ.get());
    // The attach before this one succeeded and had made both tables, so null here shows that the
    // failed call dropped them.
    EXPECT_EQ(c->spanTable, nullptr);
    EXPECT_EQ(c->lineBuffer, nullptr);

    EXPECT_EQ(c->AttachTarget(c, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(TargetOf(c).target, nullptr);
    EXPECT_EQ(c->spanTable, nullptr);
}

TEST(NglImageDrawContext, EachPreparationResetsTheOtherKind)
{
    Context context = MakeContext();
    NGL_IMAGE_DRAW_CONTEXT *c = context.get();
    Buffer target = Make(8, 8);
    ASSERT_EQ(c->AttachTarget(c, target.get(), nullptr, nullptr), 0);

    PrepareImage(c);
    EXPECT_EQ(c->DrawImage(c), 40);
    PreparePrimitive(c);
    EXPECT_EQ(c->DrawPrimitive(c), 41);
    EXPECT_EQ(c->DrawPrimitiveFrame(c), 41);
    // The image slot was working two steps earlier; preparing the primitive put it back to its
    // idle result.
    EXPECT_EQ(c->DrawImage(c), -1) << "the image draw would run on the primitive's tables";

    PrepareImage(c);
    EXPECT_EQ(c->DrawPrimitive(c), 1) << "the primitive would run on the image's tables";
    EXPECT_EQ(c->DrawPrimitiveFrame(c), 1);

    // A primitive preparation that finds nothing to draw leaves both kinds
    // drawing nothing.
    PrepareImage(c);
    // Row 20 lies below the 8 rows of the target, so the line is clipped away. The preparation
    // still succeeds, and DrawPrimitive then returns 0, not the 1 of an unprepared slot.
    EXPECT_EQ(c->PrepareLine(c, 0, 20, 5, 20, 0xFFFFFFFF, 0, 0), 0);
    EXPECT_EQ(c->DrawPrimitive(c), 0);
    EXPECT_EQ(c->DrawImage(c), -1);

    // A new target invalidates both kinds.
    PrepareImage(c);
    // The buffer is the same one as before, so it is the attach itself that resets the slots, not
    // a change of image.
    ASSERT_EQ(c->AttachTarget(c, target.get(), nullptr, nullptr), 0);
    EXPECT_EQ(c->DrawImage(c), -1);
    PreparePrimitive(c);
    ASSERT_EQ(c->AttachTarget(c, target.get(), nullptr, nullptr), 0);
    EXPECT_EQ(c->DrawPrimitive(c), 1);
}

// Makes every refused heap request end with null instead of asking.
class RefusingHeap
{
public:
    RefusingHeap() { nslHeapHookNoMemory([](int) { return 1; }); }
    // Removing the hook in the destructor keeps it from reaching later tests, even when an ASSERT
    // leaves the test early.
    ~RefusingHeap() { nslHeapHookNoMemory(nullptr); }
};

TEST(NglImageDrawContext, AttachWithoutTablesLeavesNoTarget)
{
    Context context = MakeContext();
    NGL_IMAGE_DRAW_CONTEXT *c = context.get();
    Buffer small = Make(8, 8);
    // 0x02000000 rows * 48 bytes is 0x60000000, which still fits in 32 bits, so this case fails at
    // the heap and not in the arithmetic.
    const NGL_IMAGE_INFO tall = ViewOfSize(16, 0x02000000);   // a span table past any heap block
    // 0x40000000 * 4 wraps to 0, which would leave a request of just 32 bytes that the heap could
    // easily supply.
    const NGL_IMAGE_INFO wide = ViewOfSize(0x40000000, 1);    // width*4+32 wraps in 32 bits
    const NGL_IMAGE_INFO higher = ViewOfSize(16, 0x7FFFFFFF); // height*48 wraps in 32 bits
    // Declared after the context and buffer, so the hook comes off before they are freed.
    RefusingHeap refusing;
    for (const NGL_IMAGE_INFO *view : {&tall, &wide, &higher})
    {
        SCOPED_TRACE(testing::Message() << view->width << "x" << view->height);
        // A good attach comes first in each round, so the failing one has a real target and real
        // tables to clear.
        ASSERT_EQ(c->AttachTarget(c, small.get(), nullptr, nullptr), 0);
        EXPECT_EQ(c->AttachTarget(c, const_cast<NGL_IMAGE_INFO *>(view), nullptr, nullptr), 1);
        EXPECT_EQ(TargetOf(c).target, nullptr);
        EXPECT_EQ(c->spanTable, nullptr);
        EXPECT_EQ(c->lineBuffer, nullptr);
        EXPECT_EQ(c->DrawPrimitive(c), 1);
    }
    // The context stays usable after the failures: an attach that fits succeeds, even with the
    // hook still installed.
    EXPECT_EQ(c->AttachTarget(c, small.get(), nullptr, nullptr), 0);
    EXPECT_EQ(TargetOf(c).target, small.get());
}

} // namespace
