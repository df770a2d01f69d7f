// The paint-context natives over a real VM: a script-owned software
// context painting an image object pixel for pixel as the same calls on a
// paint buffer in C++, targets and views, what DrawImage and DrawMesh pass
// across, the wrappers' ownership of their contexts and the failure texts.
#include <gtest/gtest.h>

#include "base/nsl_little_endian.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_buffer.h"
#include "common/qvxxs/natives/nxs_image_object.h"
#include "common/qvxxs/natives/nxs_paint_context_object.h"
#include "common/qvxxs/nxs_buffer.h"
#include "native_test_support.h"
#include "support/guard_page_allocator.h"

#include <cstring>
#include <functional>
#include <vector>

using namespace NXSKovara2;
using KovaraGL::KGLAffine;
using KovaraGL::KGLImageInfo;
using KovaraGL::KGLImageRect;
using KovaraGL::KGLPaintParam;
using qvxxs_natives_test::ArgbInfo;
using qvxxs_natives_test::NativeMachine;
using qvxxs_natives_test::Ref;

namespace {

// An image object of the size, its pixel i holding a premultiplied pattern.
NXSImageObject *PatternImage(int32_t nWidth, int32_t nHeight)
{
    // The caller owns the image until it registers it with a VM; one that stays unregistered has
    // to be deleted by the test.
    NXSImageObject *pImage = new NXSImageObject();
    const KGLImageInfo info = ArgbInfo(nWidth, nHeight);
    EXPECT_EQ(pImage->CreateRecordedBuffer(&info, 0, 1, 0), 0);
    KGLImageInfo locked;
    uint8_t *p = pImage->LockBuffer(&locked, KovaraGL::lockWrite, nullptr);
    for (int32_t y = 0; y < nHeight; ++y)
        for (int32_t x = 0; x < nWidth; ++x)
        {
            // Alpha runs from 0x80 to 0xFF and each colour is reduced modulo alpha, so no colour
            // exceeds it, as premultiplied pixels require. At x = 3, y = 2 alpha is 0x80 + 64 =
            // 192 and the colours are 111, 106 and 6, giving 0xC06F6A06.
            const uint32_t a = 0x80 + static_cast<uint32_t>((x * 16 + y * 8) & 0x7F);
            const uint32_t pixel = a << 24 | (static_cast<uint32_t>(x * 37) % a) << 16 |
                                   (static_cast<uint32_t>(y * 53) % a) << 8 | (static_cast<uint32_t>(x * y) % a);
            // Rows are stepped by the pitch the lock reports, not by the packed one that was asked
            // for.
            nsl::PutU32(p + y * locked.pitchLine + 4 * x, pixel);
        }
    pImage->UnlockBuffer(KovaraGL::lockWrite);
    return pImage;
}

std::vector<uint8_t> PixelsOf(NXSImageObject *pImage)
{
    KGLImageInfo info;
    const uint8_t *p = pImage->LockBuffer(&info, KovaraGL::lockRead, nullptr);
    // The bytes are copied while the lock is held, because the pointer is only good until the
    // unlock. Whole rows are taken by their pitch, so two results compare meaningfully only for
    // images of the same size and layout.
    std::vector<uint8_t> pixels(p, p + info.pitchLine * info.height);
    pImage->UnlockBuffer(KovaraGL::lockRead);
    return pixels;
}

uint64_t Floats(NativeMachine &m, const std::vector<float> &values)
{
    const uint32_t nBytes = static_cast<uint32_t>(4 * values.size());
    const uint64_t nAddress = m.Allocate(nBytes);
    memcpy(m.At(nAddress, nBytes), values.data(), nBytes);
    return nAddress;
}

uint64_t Double(double f)
{
    // A slot carries the bit pattern of a double, not its converted value: 0.5 becomes
    // 0x3FE0000000000000.
    uint64_t n;
    memcpy(&n, &f, 8);
    return n;
}

// 56 bytes of paint parameters; the reserved words and the high flag word
// set to show they are not passed.
uint64_t Param(NativeMachine &m, uint32_t nFlags, int32_t x, int32_t y, uint32_t nTransparency, uint64_t nAffine,
               uint64_t nVertices, uint32_t nCount)
{
    // Allocate zeroes the block, so the words at 20 and 52, which are not written below, stay 0.
    const uint64_t nParam = m.Allocate(56);
    uint8_t *p = m.At(nParam, 56);
    nsl::PutU32(p, nFlags);
    nsl::PutU32(p + 4, 0xFFFFFFFFu);
    nsl::PutU32(p + 8, static_cast<uint32_t>(x));
    nsl::PutU32(p + 12, static_cast<uint32_t>(y));
    nsl::PutU32(p + 16, nTransparency);
    nsl::PutU32(p + 24, 0x00FF00FFu);
    nsl::PutU32(p + 28, 0xDEADBEEFu);
    // Both addresses are stored as two 32-bit halves, offset first and handle second. An address
    // of 0 stands for no affine or no vertices.
    nsl::PutU32(p + 32, static_cast<uint32_t>(nAffine));
    nsl::PutU32(p + 36, static_cast<uint32_t>(nAffine >> 32));
    nsl::PutU32(p + 40, static_cast<uint32_t>(nVertices));
    nsl::PutU32(p + 44, static_cast<uint32_t>(nVertices >> 32));
    nsl::PutU32(p + 48, nCount);
    return nParam;
}

// A software context that keeps the last parameters DrawImage got and says
// when it goes.
class RecordingPaintBuffer : public KovaraGL::KGLPaintBuffer
{
public:
    // The flag is written from the destructor, so it has to outlive the buffer. Without one, the
    // deletion goes unrecorded.
    explicit RecordingPaintBuffer(bool *pbGone = nullptr) : m_pbGone(pbGone) {}
    ~RecordingPaintBuffer() override
    {
        if (m_pbGone != nullptr)
            *m_pbGone = true;
    }
    int DrawImage(const KGLPaintParam &param, KovaraGL::KGLImageObject *pSource, const KGLImageRect *pClip) override
    {
        // The copy is shallow: the pointers in it may be stale once the draw has returned, so
        // tests compare them with null and do not follow them.
        m_last = param;
        m_bDrawn = true;
        // The real draw still runs, so the native returns the engine's own answer.
        return KGLPaintBuffer::DrawImage(param, pSource, pClip);
    }

    KGLPaintParam m_last;
    bool m_bDrawn = false;

private:
    bool *m_pbGone;
};

} // namespace

// Every drawing step is made twice, directly on a C++ paint buffer and through the native, and the
// two images are compared after each step. Both images start with the same pattern and the steps
// build on one another, so the first difference points at the step that caused it.
TEST(PaintContextNatives, ScriptContextPaintsAsTheEngineDoes)
{
    NativeMachine m;
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_PaintContext_NewContext, {}), nullptr);
    // The result is a reference with the handle in the high half, ready to serve as slot 0 of the
    // calls below.
    const uint64_t nContext = m.Result();
    ASSERT_NE(nContext >> 32, 0u);
    NXSImageObject *pTarget = PatternImage(32, 24);
    const uint32_t hTarget = RegisterNewObject(m.Context(), pTarget, 0).nHandle;
    NXSImageObject *pSource = PatternImage(8, 8);
    const uint32_t hSource = RegisterNewObject(m.Context(), pSource, 0).nHandle;
    // This image is not registered with the VM, unlike the target and the source, so the test
    // deletes it at the end.
    NXSImageObject *pReference = PatternImage(32, 24);
    KovaraGL::KGLPaintBuffer reference;

    const std::vector<float> triangle = {3.5f, 2.0f, 28.0f, 6.5f, 10.0f, 21.0f};
    // Turned by about 30 degrees, scaled by 1.5, placed at (16, 2).
    const KGLAffine affine = [] {
        KGLAffine a;
        // 1.299 is 1.5 x cos 30 and 0.75 is 1.5 x sin 30. The source corner (8, 8) lands at about
        // (20.4, 18.4), so the turned picture lies inside the 32 x 24 target.
        a.a11 = 1.299f, a.a21 = 0.75f, a.a12 = -0.75f, a.a22 = 1.299f, a.a13 = 16.0f, a.a23 = 2.0f;
        return a;
    }();
    // The six floats go column by column, the placement last.
    const uint64_t nAffine = Floats(m, {affine.a11, affine.a21, affine.a12, affine.a22, affine.a13, affine.a23});
    // A 1x1 grid has 2 x 2 points, listed row by row. The source points are the corners of the
    // whole 8 x 8 image.
    const std::vector<float> dstMesh = {1.0f, 14.0f, 12.0f, 13.0f, 2.0f, 23.0f, 14.0f, 22.5f};
    const std::vector<float> srcMesh = {0.0f, 0.0f, 8.0f, 0.0f, 0.0f, 8.0f, 8.0f, 8.0f};
    KGLPaintParam param;
    param.ptPaint = KovaraGL::KGLPoint(0, 0);
    param.nTransparency = 64;
    param.rgbColorParam = 0x00FF00FFu;
    param.pAffine = &affine;
    // No affine is set here, while the native's parameters for the mesh step do carry nAffine. The
    // pictures can only agree if DrawMesh takes no notice of the affine.
    KGLPaintParam meshParam;
    meshParam.nTransparency = 32;
    meshParam.rgbColorParam = 0x00FF00FFu;

    // The reference gets its target before the loop, so the direct side of the attach step has
    // nothing to do and just answers 0.
    ASSERT_EQ(reference.AttachTargetImage(pReference, nullptr, nullptr), 0);
    const struct
    {
        const char *pszCase;
        NXSKovara2Processor::NativeFunction pfnNative;
        std::vector<uint64_t> slots;
        // The same step on the reference buffer, run later in the loop. The slots, by contrast,
        // are evaluated while the table is built, so all their VM memory is allocated before the
        // first native runs.
        std::function<int()> direct;
    } steps[] = {
        {"attach",
         &nxs_nakedcall_KovaraGL_PaintContext_AttachTargetImage,
         {nContext, Ref(hTarget), 0, 0},
         [] { return 0; }},
        {"fill rectangle",
         &nxs_nakedcall_KovaraGL_PaintContext_FillRectangle,
         {nContext, 2, 3, 12, 9, 0x80402000u, Double(0), 0},
         [&] { return reference.FillRectangle(2, 3, 12, 9, 0x80402000u, 0, 0); }},
        {"fill polygon",
         &nxs_nakedcall_KovaraGL_PaintContext_FillPolygon,
         {nContext, Floats(m, triangle), 3, 0xC0006000u, Double(0), 0},
         [&] { return reference.FillPolygon(triangle.data(), 3, 0xC0006000u, 0, 0); }},
        {"draw image, affine and transparency",
         &nxs_nakedcall_KovaraGL_PaintContext_DrawImage,
         {nContext, Param(m, 0, 0, 0, 64, nAffine, 0, 0), Ref(hSource), 0},
         [&] { return reference.DrawImage(param, pSource, nullptr); }},
        {"draw mesh 1x1",
         &nxs_nakedcall_KovaraGL_PaintContext_DrawMesh,
         {nContext, Floats(m, dstMesh), Floats(m, srcMesh), 1, 1, Param(m, 0, 0, 0, 32, nAffine, 0, 0), Ref(hSource),
          0},
         [&] { return reference.DrawMesh(dstMesh.data(), srcMesh.data(), 1, 1, meshParam, pSource, nullptr); }},
        {"flush", &nxs_nakedcall_KovaraGL_PaintContext_Flush, {nContext}, [&] { return reference.Flush(); }},
    };
    std::vector<uint8_t> before = PixelsOf(pTarget);
    for (const auto &step : steps)
    {
        SCOPED_TRACE(step.pszCase);
        const int nDirect = step.direct();
        EXPECT_EQ(nDirect, 0);
        // The longest rows, FillRectangle and DrawMesh, fill all 8 slots; a longer row needs a
        // larger block.
        uint64_t block[8] = {};
        std::copy(step.slots.begin(), step.slots.end(), block);
        ASSERT_EQ(step.pfnNative(m.Context(), block), nullptr);
        // The engine's int is widened with its sign, so an answer of -1 would fill all 64 bits.
        EXPECT_EQ(m.Result(), static_cast<uint64_t>(static_cast<int64_t>(nDirect)));
        // Each draw changed the picture, and the same way as the engine's.
        const std::vector<uint8_t> after = PixelsOf(pTarget);
        if (step.pfnNative != &nxs_nakedcall_KovaraGL_PaintContext_AttachTargetImage &&
            step.pfnNative != &nxs_nakedcall_KovaraGL_PaintContext_Flush)
        {
            // Without this check, two contexts that both drew nothing would pass as equal.
            // Attaching and flushing are exempt because they need not change a pixel.
            EXPECT_NE(after, before);
        }
        EXPECT_EQ(after, PixelsOf(pReference));
        before = after;
    }
    // Both contexts let go of their targets first; the reference buffer outlives the deletion of
    // pReference below.
    reference.DetachTargetImage();
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_PaintContext_DetachTargetImage, {nContext}), nullptr);
    delete pReference;
}

TEST(PaintContextNatives, TargetsAndViews)
{
    NativeMachine m;
    // The owner object deletes the paint buffer together with itself, so the test keeps no pointer
    // to it.
    PaintContextObject *pObject = new PaintContextOwnerObject(new KovaraGL::KGLPaintBuffer());
    const uint64_t nContext = Ref(RegisterNewObject(m.Context(), pObject, 0).nHandle);
    const uint32_t hImage = RegisterNewObject(m.Context(), PatternImage(16, 8), 0).nHandle;
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_PaintContext_GetTargetImage, {nContext}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    // A view that does not translate: attached without one, the whole image.
    ASSERT_EQ(
        m.Call(&nxs_nakedcall_KovaraGL_PaintContext_AttachTargetImage, {nContext, Ref(hImage), 0, Ref(0x7000FFF0u)}),
        nullptr);
    EXPECT_EQ(m.Result(), 0u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_PaintContext_GetTargetImage, {nContext}), nullptr);
    EXPECT_EQ(m.Result(), Ref(hImage));
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_PaintContext_GetTargetZBuffer, {nContext}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    // The view port comes back as four 32-bit words: x, y, width and height.
    const uint64_t nRect = m.Allocate(16);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_PaintContext_GetViewPort, {nContext, nRect}), nullptr);
    const uint8_t *pRect = m.At(nRect, 16);
    EXPECT_EQ(std::vector<uint32_t>(
                  {nsl::GetU32(pRect), nsl::GetU32(pRect + 4), nsl::GetU32(pRect + 8), nsl::GetU32(pRect + 12)}),
              std::vector<uint32_t>({0, 0, 16, 8}));
    // A view that translates limits the view port.
    const KGLImageRect view(2, 1, 5, 4);
    const uint64_t nView = m.Allocate(16);
    memcpy(m.At(nView, 16), &view, 16);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_PaintContext_AttachTargetImage, {nContext, Ref(hImage), 0, nView}),
              nullptr);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_PaintContext_GetViewPort, {nContext, nRect}), nullptr);
    // The second attach replaced the first with no detach between them, and the width is now the
    // view's 5 instead of the image's 16. pRect still points at the same VM block, which the
    // native has filled again.
    EXPECT_EQ(nsl::GetU32(pRect + 8), 5u);
    // An image handle that names nothing: no target, the engine's 3.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_PaintContext_AttachTargetImage, {nContext, Ref(0x7000u), 0, 0}), nullptr);
    // The native itself succeeds here: the engine's error is returned as the result, not as a
    // failure text.
    EXPECT_EQ(m.Result(), 3u);
    // Transformations cross as six floats.
    const uint64_t nAffine = Floats(m, {2.0f, 0.0f, 0.0f, 3.0f, 5.0f, 7.0f});
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_PaintContext_SetTransformation, {nContext, nAffine, 300}), nullptr);
    const uint64_t nOut = m.Allocate(24);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_PaintContext_CurrentAffine, {nContext, nOut}), nullptr);
    EXPECT_EQ(memcmp(m.At(nOut, 24), m.At(nAffine, 24), 24), 0);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_PaintContext_CurrentTransparency, {nContext}), nullptr);
    // The 300 passed above is limited to 256.
    EXPECT_EQ(m.Result(), 256u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_PaintContext_SetPaintFlags, {nContext, 0x123400000010ull}), nullptr);
    // Call preset the sentinel, so finding it untouched shows that SetPaintFlags returns no
    // result.
    EXPECT_EQ(m.Result(), NativeMachine::Sentinel);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_PaintContext_GetPaintFlags, {nContext}), nullptr);
    // All 64 bits of the flags survive, unlike the flags in DrawImage's parameters, where the
    // upper word is dropped.
    EXPECT_EQ(m.Result(), 0x123400000010ull);
}

TEST(PaintContextNatives, WhatDrawsPassAcross)
{
    // The vertex block ends against a guard page.
    qvxxs_test::GuardPageScope guard;
    NativeMachine m;
    bool bGone = false;
    RecordingPaintBuffer *pBuffer = new RecordingPaintBuffer(&bGone);
    // The plain wrapper does not own its context. That lets the test keep using pBuffer directly
    // and delete it itself after the wrapper is gone.
    PaintContextObject *pObject = new PaintContextObject(pBuffer);
    const uint32_t hContext = RegisterNewObject(m.Context(), pObject, 0).nHandle;
    const uint64_t nContext = Ref(hContext);
    NXSImageObject *pTarget = PatternImage(16, 16);
    ASSERT_EQ(pBuffer->AttachTargetImage(pTarget, nullptr, nullptr), 0);
    const uint32_t hSource = RegisterNewObject(m.Context(), PatternImage(8, 8), 0).nHandle;
    BufferObject *pVertices = new BufferObject();
    // Room for six vertices of two floats, 48 bytes.
    ASSERT_EQ(pVertices->Allocate(6 * 8, 0), 0);
    const uint64_t nVertices = Ref(RegisterNewObject(m.Context(), pVertices, 0).nHandle);
    // An array that does not translate in full is dropped together with its count, and the draw
    // still goes ahead. Seven vertices need 56 bytes and the block has 48, so the engine gets null
    // and 0, not a shortened array.
    const struct
    {
        const char *pszCase;
        uint64_t nVertices;
        uint32_t nCount;
        bool bVertices;
        uint32_t nPassed;
    } rows[] = {
        {"no vertex address, count 7", 0, 7, false, 0},
        {"6 vertices of room for a count of 7", nVertices, 7, false, 0},
        {"6 vertices", nVertices, 6, true, 6},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.pszCase);
        // Cleared for each row, so a draw that never reached the engine cannot pass on the flag of
        // the row before.
        pBuffer->m_bDrawn = false;
        ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_PaintContext_DrawImage,
                         {nContext, Param(m, 0x80, 1, 2, 10, 0, row.nVertices, row.nCount), Ref(hSource), 0}),
                  nullptr);
        ASSERT_TRUE(pBuffer->m_bDrawn);
        EXPECT_EQ(pBuffer->m_last.pVertices != nullptr, row.bVertices);
        EXPECT_EQ(pBuffer->m_last.countVertex, row.nPassed);
        // The high flag word and the reserved word are not passed.
        EXPECT_EQ(pBuffer->m_last.nFlags, 0x80u);
        EXPECT_EQ(pBuffer->m_last.nReserved, 0u);
        EXPECT_EQ(pBuffer->m_last.ptPaint.y, 2);
        EXPECT_EQ(pBuffer->m_last.pAffine, nullptr);
    }
    // A 1x1 mesh needs 32 bytes in each array.
    const uint64_t nParam = Param(m, 0, 0, 0, 0, 0, 0, 0);
    const uint64_t nMesh = Floats(m, std::vector<float>(8, 1.0f));
    // 24 bytes hold three of the four points, so the source array is one point short while the
    // destination array is complete.
    BufferObject *pShort = new BufferObject();
    ASSERT_EQ(pShort->Allocate(24, 0), 0);
    const uint64_t nShort = Ref(RegisterNewObject(m.Context(), pShort, 0).nHandle);
    EXPECT_EQ(m.FailureText(&nxs_nakedcall_KovaraGL_PaintContext_DrawMesh,
                            {nContext, nMesh, nShort, 1, 1, nParam, Ref(hSource), 0}),
              L"invalid pointer for PaintContext::DrawMesh");
    ASSERT_EQ(
        m.Call(&nxs_nakedcall_KovaraGL_PaintContext_DrawMesh, {nContext, nMesh, nMesh, 1, 1, nParam, Ref(hSource), 0}),
        nullptr);
    EXPECT_EQ(m.Result(), 0u);
    // Grids above 2^24 vertices answer 3 before any translation.
    const uint32_t grids[][2] = {{4096, 4096}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0}, {0, 1u << 24}};
    for (const auto &grid : grids)
    {
        // Both array addresses are 0 and would not translate, so a null return shows that the size
        // was judged first.
        ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_PaintContext_DrawMesh,
                         {nContext, 0, 0, grid[0], grid[1], nParam, Ref(hSource), 0}),
                  nullptr);
        EXPECT_EQ(m.Result(), 3u);
    }
    // FillPolygon with count 0 and no array reaches the engine.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_PaintContext_FillPolygon, {nContext, 0, 0, 0xFF000000u, 0, 0}), nullptr);
    // The 3 is the engine's answer for an empty polygon. With a count of 3 and the same null
    // array, the native fails with a text instead, as the FailureTexts case expects.
    EXPECT_EQ(m.Result(), 3u);
    // The target has to be detached while both it and the buffer still exist.
    pBuffer->DetachTargetImage();

    // Deleting the plain object leaves its context; the owner deletes it.
    m.VM().RemoveObject(0, hContext, m.Context());
    // No native holds the wrapper at this point, so it is deleted within RemoveObject, and the
    // flag can be read straight away. The same holds for the owner below.
    EXPECT_FALSE(bGone);
    bool bOwnedGone = false;
    const uint32_t hOwner =
        RegisterNewObject(m.Context(), new PaintContextOwnerObject(new RecordingPaintBuffer(&bOwnedGone)), 0).nHandle;
    m.VM().RemoveObject(0, hOwner, m.Context());
    EXPECT_TRUE(bOwnedGone);
    // Never handed to an owner, so the test deletes it; pTarget was never registered and is
    // deleted by hand as well.
    delete pBuffer;
    EXPECT_TRUE(bGone);
    delete pTarget;
}

TEST(PaintContextNatives, KindTestsReachTheContext)
{
    RecordingPaintBuffer *pBuffer = new RecordingPaintBuffer();
    // The owner lives on the stack and deletes pBuffer when the test ends, so there is no delete
    // here.
    PaintContextOwnerObject owner(pBuffer);
    // A class the wrapper does not have itself is looked for in the context it holds, and the
    // pointer returned is then the context's, not the wrapper's.
    EXPECT_EQ(owner.DynamicCast(&KovaraGL::KGLPaintContextInterface::m_RuntimeClass),
              static_cast<KovaraGL::KGLPaintContextInterface *>(pBuffer));
    EXPECT_TRUE(owner.IsKindOf(&KovaraGL::KGLPaintBuffer::m_RuntimeClass));
    EXPECT_TRUE(owner.IsKindOf(&PaintContextObject::m_RuntimeClass));
    // For its own classes the wrapper answers with itself, so asking for Object does not lead into
    // the context.
    EXPECT_EQ(owner.DynamicCast(&Object::m_RuntimeClass), static_cast<Object *>(&owner));
    EXPECT_EQ(std::wstring(owner.GetVMClassName()), L"KovaraGL::PaintContext");
    PaintContextObject empty(nullptr);
    // With no context to ask, the question is answered with no and the null pointer is not
    // followed.
    EXPECT_FALSE(empty.IsKindOf(&KovaraGL::KGLPaintContextInterface::m_RuntimeClass));
    // The plain wrapper is the base of the owner, so the relation does not hold in this direction.
    EXPECT_FALSE(empty.IsKindOf(&PaintContextOwnerObject::m_RuntimeClass));
}

TEST(PaintContextNatives, FailureTexts)
{
    NativeMachine m;
    const uint64_t nContext =
        Ref(RegisterNewObject(m.Context(), nxs_new_object_KovaraGL_PaintContext(m.Context(), 0), 0).nHandle);
    // The image serves two purposes: as a valid object of the wrong kind in slot 0 of Flush, and
    // as a proper source for DrawImage, so that only the missing parameters can make that call
    // fail.
    const uint64_t nImage = Ref(RegisterNewObject(m.Context(), PatternImage(4, 4), 0).nHandle);
    // Rows list slots only as far as they matter, since Call pads the block with zeros to 16.
    // FillRectangle's single 0 is therefore a null this with zero arguments behind it.
    const struct
    {
        NXSKovara2Processor::NativeFunction pfnNative;
        std::vector<uint64_t> slots;
        const wchar_t *pwszText;
    } rows[] = {
        {&nxs_nakedcall_KovaraGL_PaintContext_FillRectangle,
         {0},
         L"invalid this pointer at PaintContext::FillRectangle"},
        {&nxs_nakedcall_KovaraGL_PaintContext_Flush, {nImage}, L"invalid this pointer at PaintContext::Flush"},
        {&nxs_nakedcall_KovaraGL_PaintContext_DrawImage,
         {nContext, 0, nImage},
         L"invalid pointer for PaintContext::DrawImage"},
        {&nxs_nakedcall_KovaraGL_PaintContext_GetViewPort,
         {nContext, 0},
         L"invalid pointer for PaintContext::GetViewPort"},
        {&nxs_nakedcall_KovaraGL_PaintContext_CurrentAffine,
         {nContext, 0},
         L"invalid pointer for PaintContext::CurrentAffine"},
        {&nxs_nakedcall_KovaraGL_PaintContext_SetTransformation,
         {nContext, 0, 0},
         L"invalid pointer for PaintContext::SetTransformation"},
        {&nxs_nakedcall_KovaraGL_PaintContext_FillPolygon,
         {nContext, 0, 3},
         L"invalid pointer for PaintContext::FillPolygon"},
        {&nxs_nakedcall_KovaraGL_PaintContext_DrawMesh,
         {nContext, 0, 0, 1, 1},
         L"invalid pointer for PaintContext::DrawMesh"},
    };
    // FailureText also requires the result words to be untouched, so each native has to refuse
    // before it stores a result.
    for (const auto &row : rows)
        EXPECT_EQ(m.FailureText(row.pfnNative, row.slots), row.pwszText);
}
