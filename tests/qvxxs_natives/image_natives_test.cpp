// The image natives over a real VM: buffers exposed as VM memory and locked
// through it, references with their clipping and their restore, animation
// references, the recorded states across a save and restore with the caps on
// restored sizes, the pixel extent of ReadFrameBuffer and the failure texts.
#include <gtest/gtest.h>

#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/qvxxs/natives/nxs_image_object.h"
#include "native_test_support.h"
#include "support/vm_state_fixture.h"
#include "tests/support/test_isolation.h"

#include <cstdio>
#include <cstring>
#include <string>

using namespace NXSKovara2;
using qvxxs_natives_test::NativeMachine;
using qvxxs_natives_test::Ref;

namespace {

// An image object in heap 7: its handle.
uint32_t NewImage(NativeMachine &m)
{
    NXSImageObject *pImage = new NXSImageObject();
    return RegisterNewObject(m.Context(), pImage, 0).nHandle;
}

NXSImageObject *ImageOf(NativeMachine &m, uint32_t hImage)
{
    return static_cast<NXSImageObject *>(m.VM().LookupObject(hImage)->DynamicCast(&NXSImageObject::m_RuntimeClass));
}

// A 32-bit image information of the size in new VM memory.
uint64_t Info(NativeMachine &m, int32_t nWidth, int32_t nHeight, int32_t nPitch = 0)
{
    const uint64_t nInfo = m.Allocate(40);
    uint8_t *p = m.At(nInfo, 40);
    nsl::PutU32(p + 4, 32);
    nsl::PutU32(p + 8, static_cast<uint32_t>(nWidth));
    nsl::PutU32(p + 12, static_cast<uint32_t>(nHeight));
    nsl::PutU32(p + 28, 4);
    nsl::PutU32(p + 32, static_cast<uint32_t>(nPitch != 0 ? nPitch : nWidth * 4));
    return nInfo;
}

// An image of the size with pixel i holding i.
// bRecorded creates it as a restore would again (state 3).
uint32_t FilledImage(NativeMachine &m, int32_t nWidth, int32_t nHeight, bool bRecorded = false)
{
    const uint32_t hImage = NewImage(m);
    NXSImageObject *pImage = ImageOf(m, hImage);
    if (bRecorded)
    {
        KovaraGL::KGLImageInfo create;
        memcpy(&create, m.At(Info(m, nWidth, nHeight), 40), 40);
        EXPECT_EQ(pImage->CreateRecordedBuffer(&create, 0, 1, 0), 0);
    }
    else
    {
        EXPECT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_CreateBuffer, {Ref(hImage), Info(m, nWidth, nHeight), 0, 1, 0}),
                  nullptr);
        EXPECT_EQ(m.Result(), 0u);
    }
    KovaraGL::KGLImageInfo info;
    uint8_t *pPixels = pImage->LockBuffer(&info, KovaraGL::lockWrite, nullptr);
    for (int32_t y = 0; y < nHeight; ++y)
        for (int32_t x = 0; x < nWidth; ++x)
            nsl::PutU32(pPixels + y * info.pitchLine + x * 4, static_cast<uint32_t>(y * nWidth + x));
    pImage->UnlockBuffer(KovaraGL::lockWrite);
    return hImage;
}

KovaraGL::KGLImageRect RectAt(NativeMachine &m, uint64_t nRect)
{
    KovaraGL::KGLImageRect rect;
    memcpy(&rect, m.At(nRect, 16), 16);
    return rect;
}

uint64_t Rect(NativeMachine &m, int32_t x, int32_t y, int32_t w, int32_t h)
{
    const uint64_t nRect = m.Allocate(16);
    const KovaraGL::KGLImageRect rect(x, y, w, h);
    memcpy(m.At(nRect, 16), &rect, 16);
    return nRect;
}

} // namespace

TEST(ImageNatives, LockedPixelsAreTheObjectsVMMemory)
{
    NativeMachine m;
    const uint32_t hEmpty = NewImage(m);
    const uint64_t nInfo = m.Allocate(40);
    // No buffer: no pixels, no VM memory.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_LockBuffer, {Ref(hEmpty), nInfo, 3, 0}), nullptr);
    EXPECT_EQ(m.Result(), 0u);

    const uint32_t hImage = FilledImage(m, 8, 4);
    // A rectangle that does not translate locks the whole image.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_LockBuffer, {Ref(hImage), nInfo, 3, Ref(0x7000FFF0u)}), nullptr);
    const uint64_t nPixels = m.Result();
    ASSERT_EQ(nPixels >> 32, hImage);
    EXPECT_EQ(nsl::GetU32(m.At(nInfo, 40) + 8), 8u);
    KovaraGL::KGLImageInfo info;
    uint8_t *pEngine = ImageOf(m, hImage)->LockBuffer(&info, KovaraGL::lockRead, nullptr);
    ASSERT_NE(m.At(nPixels, 8 * 4 * 4), nullptr);
    EXPECT_EQ(memcmp(m.At(nPixels, 128), pEngine, 128), 0);
    EXPECT_EQ(nsl::GetU32(m.At(nPixels + 4 * 9, 4)), 9u);
    // A rectangle: the address of its first pixel.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_LockBuffer, {Ref(hImage), nInfo, 3, Rect(m, 2, 1, 2, 2)}), nullptr);
    EXPECT_EQ(nsl::GetU32(m.At(m.Result(), 4)), 10u);
    // The block ends with the pixels.
    EXPECT_EQ(m.At(Ref(hImage) + 128, 1), nullptr);

    // GetSelectedFrame with no side address writes nothing.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_GetSelectedFrame, {Ref(hImage), 0}), nullptr);
    EXPECT_EQ(m.Result(), 0u);

    // ReleaseBuffer: no frames, no VM memory.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_ReleaseBuffer, {Ref(hImage)}), nullptr);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_GetFrameCount, {Ref(hImage)}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    EXPECT_EQ(m.At(Ref(hImage), 1), nullptr);
}

TEST(ImageNatives, DecoderQueriesAndFailureTexts)
{
    NativeMachine m;
    KovaraGL::KGLImageDecoderManager::Initialize();
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_IsLoadableFileExtension, {m.Text(L"png")}), nullptr);
    EXPECT_EQ(m.Result(), ~0ull);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_IsLoadableFileExtension, {m.Text(L"xyz")}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KovaraGL_Image_LoadImage, {Ref(0x07FFFFF0u), m.Text(L"a.png"), 0, 0}),
                 L"invalid this pointer at Image::LoadImageA");
    const uint32_t hImage = NewImage(m);
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KovaraGL_Image_LoadImage, {Ref(hImage), 0, 0, 0}),
                 L"invalid pointer for Image::LoadImageA");
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KovaraGL_Image_GetFrameCount, {Ref(0x07FFFFF0u)}),
                 L"invalid this pointer at Image::GetFrameCount");
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KovaraGL_Image_ReadImage, {Ref(hImage), Ref(hImage), 0, 0}),
                 L"invalid object pointer at Image::ReadImage");
    // A missing file answers 1 and leaves the image in state 0.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_LoadImage, {Ref(hImage), m.Text(L"no such file.png"), 0, 0}),
              nullptr);
    EXPECT_EQ(m.Result(), 1u);
    EXPECT_EQ(ImageOf(m, hImage)->GetRecordedState(), 0u);
}

TEST(ImageNatives, ReadFrameBufferNeedsTheWholePixelExtent)
{
    NativeMachine m;
    const uint32_t hImage = FilledImage(m, 4, 3);
    const uint64_t nPixels = m.Allocate(48);
    // The block of another image ends where its pixels end.
    const uint64_t nBlock = Ref(FilledImage(m, 4, 3));
    // Width x 4 bytes per row: the whole block translates.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_ReadFrameBuffer, {Ref(hImage), Info(m, 4, 3), nPixels, 0, 0}),
              nullptr);
    EXPECT_EQ(m.Result(), 0u);
    EXPECT_EQ(nsl::GetU32(m.At(nPixels + 44, 4)), 11u);
    // A pitch shorter than a row, and a pitch of 0 over several rows, are
    // refused: the last row would run past the block.
    // 38 bytes left: 3 rows of 12 would fit, the last row's 16 bytes not.
    EXPECT_STREQ(
        m.Call(&nxs_nakedcall_KovaraGL_Image_ReadFrameBuffer, {Ref(hImage), Info(m, 4, 3, 12), nBlock + 10, 0, 0}),
        L"invalid pointer for Image::ReadFrameBuffer");
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_ReadFrameBuffer, {Ref(hImage), Info(m, 4, 3, 12), nBlock + 8, 0, 0}),
              nullptr);
    uint64_t nZeroPitch = Info(m, 4, 3);
    nsl::PutU32(m.At(nZeroPitch, 40) + 32, 0);
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KovaraGL_Image_ReadFrameBuffer, {Ref(hImage), nZeroPitch, nPixels, 0, 0}),
                 L"invalid pointer for Image::ReadFrameBuffer");
    // A negative pitch: the rows lie below the address.
    ASSERT_EQ(
        m.Call(&nxs_nakedcall_KovaraGL_Image_ReadFrameBuffer, {Ref(hImage), Info(m, 4, 3, -16), nBlock + 32, 0, 0}),
        nullptr);
    EXPECT_STREQ(
        m.Call(&nxs_nakedcall_KovaraGL_Image_ReadFrameBuffer, {Ref(hImage), Info(m, 4, 3, -16), nBlock + 16, 0, 0}),
        L"invalid pointer for Image::ReadFrameBuffer");
    // No pixel address: 1 without reading.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_ReadFrameBuffer, {Ref(hImage), Info(m, 4, 3), 0, 0, 0}), nullptr);
    EXPECT_EQ(m.Result(), 1u);
}

TEST(ImageNatives, ReferencesClipAndComeBackAfterARestore)
{
    NativeMachine m;
    const uint32_t hSource = FilledImage(m, 8, 4, true);
    // The whole image: the clip rectangle is the image's size.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_NewReference, {Ref(hSource), 0, static_cast<uint64_t>(-1), 0}),
              nullptr);
    const uint32_t hWhole = static_cast<uint32_t>(m.Result() >> 32);
    ASSERT_NE(hWhole, 0u);
    const KovaraGL::KGLImageRect whole = ImageOf(m, hWhole)->GetClipRect();
    EXPECT_EQ(whole.x, 0);
    EXPECT_EQ(whole.w, 8);
    EXPECT_EQ(whole.h, 4);
    // Half outside: clipped to the frame; wholly outside: no object.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_NewReference, {Ref(hSource), Rect(m, 6, 2, 8, 8), 0, 0}), nullptr);
    const uint32_t hPart = static_cast<uint32_t>(m.Result() >> 32);
    ASSERT_NE(hPart, 0u);
    const KovaraGL::KGLImageRect part = ImageOf(m, hPart)->GetClipRect();
    EXPECT_EQ(part.w, 2);
    EXPECT_EQ(part.h, 2);
    EXPECT_EQ(ImageOf(m, hPart)->GetWidth(), 2);
    // Its VM block stays inside the source's pixels.
    EXPECT_EQ(nsl::GetU32(m.At(Ref(hPart), 4)), 22u);
    NXSKovara2::BlockRecord record{};
    ASSERT_NE(ImageOf(m, hPart)->GetBuffer(&record), nullptr);
    EXPECT_EQ(record.nLength, 40u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_NewReference, {Ref(hSource), Rect(m, 9, 0, 4, 4), 0, 0}), nullptr);
    EXPECT_EQ(m.Result(), 0u);

    const qvxxs_test::Bytes state = qvxxs_test::SaveVMState(m.VM());
    ASSERT_FALSE(state.empty());
    ASSERT_EQ(qvxxs_test::RestoreVMState(m.VM(), state), 0);
    NXSImageObject *pRestored = ImageOf(m, hPart);
    ASSERT_NE(pRestored, nullptr);
    EXPECT_EQ(pRestored->GetRecordedState(), 1u);
    EXPECT_EQ(pRestored->GetWidth(), 2);
    EXPECT_EQ(nsl::GetU32(m.At(Ref(hPart), 4)), 0u) << "a created buffer comes back empty, not refilled";
    EXPECT_EQ(ImageOf(m, hSource)->GetWidth(), 8);
    EXPECT_EQ(ImageOf(m, hWhole)->GetHeight(), 4);
}

TEST(ImageNatives, AnimationReferencesNeedOneRoot)
{
    NativeMachine m;
    const uint32_t hImage = NewImage(m);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_CreateBuffer, {Ref(hImage), Info(m, 4, 4), 0, 2, 0}), nullptr);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_GetFrameCount, {Ref(hImage)}), nullptr);
    ASSERT_EQ(m.Result(), 2u);
    const uint64_t nRects = m.Allocate(32);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_NewAnimationReference, {Ref(hImage), nRects, 0}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    // Two frames of separate buffers have no common root.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_NewAnimationReference, {Ref(hImage), nRects, 2}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_NewAnimationReference, {Ref(hImage), nRects, 1}), nullptr);
    EXPECT_NE(m.Result(), 0u);
    EXPECT_EQ(RectAt(m, nRects).w, 4);
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KovaraGL_Image_NewAnimationReference, {Ref(hImage), 0, 1}),
                 L"invalid pointer for Image::NewAnimationReference");
}

TEST(ImageNatives, RecordedBuffersRestoreWithinTheCaps)
{
    NativeMachine m;
    // Through the native: not recorded, so the restore makes no buffer.
    const uint32_t hPlain = FilledImage(m, 4, 4);
    const uint32_t hRecorded = NewImage(m);
    KovaraGL::KGLImageInfo info;
    info.depth = 32;
    info.width = 6;
    info.height = 5;
    info.pitchPixel = 4;
    info.pitchLine = 24;
    ASSERT_EQ(ImageOf(m, hRecorded)->CreateRecordedBuffer(&info, 0, 1, 0), 0);
    // A second frame selected comes back selected.
    const uint32_t hFrames = NewImage(m);
    ASSERT_EQ(ImageOf(m, hFrames)->CreateRecordedBuffer(&info, 0, 2, 200), 0);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_SelectFrame, {Ref(hFrames), 1, 0}), nullptr);
    ASSERT_EQ(m.Result(), 0u);
    const qvxxs_test::Bytes state = qvxxs_test::SaveVMState(m.VM());
    ASSERT_EQ(qvxxs_test::RestoreVMState(m.VM(), state), 0);
    EXPECT_EQ(ImageOf(m, hPlain)->GetFrameCount(), 0u);
    EXPECT_EQ(ImageOf(m, hRecorded)->GetRecordedState(), 3u);
    EXPECT_EQ(ImageOf(m, hRecorded)->GetHeight(), 5);
    EXPECT_EQ(ImageOf(m, hFrames)->GetFrameCount(), 2u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_GetSelectedFrame, {Ref(hFrames), 0}), nullptr);
    EXPECT_EQ(m.Result(), 1u);
    EXPECT_EQ(qvxxs_test::SaveVMState(m.VM()), state);

    // A state whose sizes pass the caps is refused before any buffer.
    struct Case
    {
        int32_t nWidth, nHeight;
        uint32_t nFrames;
    } cases[] = {{16385, 1, 1}, {1, -1, 1}, {16384, 16384, 2}, {4, 4, 65537}};
    for (const Case &c : cases)
    {
        KSystem::KSmartBuffer stream;
        uint8_t bytes[8 + 28 + 40] = {};
        nsl::PutU32(bytes + 8, 3);
        nsl::PutU32(bytes + 24, c.nFrames);
        nsl::PutU32(bytes + 36 + 4, 32);
        nsl::PutU32(bytes + 36 + 8, static_cast<uint32_t>(c.nWidth));
        nsl::PutU32(bytes + 36 + 12, static_cast<uint32_t>(c.nHeight));
        nsl::PutU32(bytes + 36 + 28, 4);
        nsl::PutU32(bytes + 36 + 32, static_cast<uint32_t>(c.nWidth * 4));
        stream.Write(bytes, sizeof(bytes));
        stream.Seek(0, 0);
        NXSImageObject image;
        EXPECT_EQ(image.RestoreState(&stream, &m.VM(), m.Context()), 1) << c.nWidth << "x" << c.nHeight;
        EXPECT_EQ(image.GetRecordedState(), 0u);
        EXPECT_EQ(image.GetFrameCount(), 0u);
    }
}

TEST(ImageNatives, LoadedImagesReloadWithTheirNormalisations)
{
    KovaraGL::KGLImageDecoderManager::Initialize();
    // A 4 x 2 bitmap of 24 bits per pixel, rows of 12 bytes bottom up.
    uint8_t bitmap[54 + 24] = {'B', 'M'};
    const uint32_t words[][2] = {{2, sizeof(bitmap)}, {10, 54}, {14, 40}, {18, 4}, {22, 2}, {26, 1 | 24 << 16}};
    for (const auto &word : words)
        nsl::PutU32(bitmap + word[0], word[1]);
    for (int i = 0; i < 24; ++i)
        bitmap[54 + i] = static_cast<uint8_t>(i * 10 + 5);
    const std::wstring path = nolvix_test::PrivateTempFolder() + L"natives_reload.bmp";
    FILE *pFile = _wfopen(path.c_str(), L"wb");
    ASSERT_NE(pFile, nullptr);
    fwrite(bitmap, 1, sizeof(bitmap), pFile);
    fclose(pFile);

    NativeMachine m;
    const uint32_t hImage = NewImage(m);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_LoadImage, {Ref(hImage), m.Text(path), 0, 0}), nullptr);
    ASSERT_EQ(m.Result(), 0u);
    NXSImageObject *pImage = ImageOf(m, hImage);
    EXPECT_EQ(pImage->GetRecordedState(), 2u);
    const auto normalise = {&nxs_nakedcall_KovaraGL_Image_NormalizeToTexture,
                            &nxs_nakedcall_KovaraGL_Image_NormalizeToRenderTarget};
    for (auto pfnNormalise : normalise)
        ASSERT_EQ(m.Call(pfnNormalise, {Ref(hImage), 0}), nullptr);
    EXPECT_EQ(pImage->GetRecordedFlags() & 0x70u, 0x50u);
    KovaraGL::KGLImageInfo info;
    ASSERT_EQ(pImage->GetImageInfo(&info), 0);
    const uint64_t nBufferFlags = pImage->GetBufferFlags();

    const qvxxs_test::Bytes state = qvxxs_test::SaveVMState(m.VM());
    ASSERT_EQ(qvxxs_test::RestoreVMState(m.VM(), state), 0);
    NXSImageObject *pRestored = ImageOf(m, hImage);
    EXPECT_EQ(pRestored->GetRecordedState(), 2u);
    const KSystem::KString &strPath = pRestored->GetRecordedPath();
    EXPECT_EQ(std::wstring(strPath.GetBuffer(), static_cast<size_t>(strPath.GetLength())), path);
    EXPECT_EQ(pRestored->GetRecordedFlags() & 0x70u, 0x50u);
    EXPECT_EQ(pRestored->GetBufferFlags(), nBufferFlags);
    KovaraGL::KGLImageInfo restored;
    ASSERT_EQ(pRestored->GetImageInfo(&restored), 0);
    EXPECT_EQ(restored.width, info.width);
    EXPECT_EQ(restored.height, info.height);
    EXPECT_EQ(qvxxs_test::SaveVMState(m.VM()), state);
    _wremove(path.c_str());
}
