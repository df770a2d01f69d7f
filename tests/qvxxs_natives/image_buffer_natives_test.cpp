// The image-buffer natives over a real VM: each kernel through its native on
// descriptors in VM memory against the same kernel called directly on the
// same bytes, descriptors over an image's locked pixels, the pixel extent
// and pointer refusals, and the failure texts.
#include <gtest/gtest.h>

#include "base/nsl_little_endian.h"
#include "common/kovaragl/kgl_gaussian_blur.h"
#include "common/kovaragl/kgl_image_filter.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_pixel_conversion.h"
#include "common/qvxxs/natives/nxs_image_buffer_natives.h"
#include "common/qvxxs/natives/nxs_image_object.h"
#include "common/qvxxs/nxs_buffer.h"
#include "native_test_support.h"
#include "support/guard_page_allocator.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace NXSKovara2;
using KovaraGL::KGLImageBuffer;
using KovaraGL::KGLImageInfo;
using KovaraGL::KGLImageRect;
using qvxxs_natives_test::NativeMachine;
using qvxxs_natives_test::Ref;

namespace {

// InfoOf turns a shape into a full image information: 4 bytes per pixel gives ARGB, another count
// gives gray.
struct Shape
{
    int32_t nWidth;
    int32_t nHeight;
    uint32_t nBytes; // per pixel: 4 or 1
};

KGLImageInfo InfoOf(const Shape &shape)
{
    KGLImageInfo info;
    info.format = shape.nBytes == 4 ? KovaraGL::formatARGB : KovaraGL::formatGray;
    info.depth = shape.nBytes * 8;
    info.width = shape.nWidth;
    info.height = shape.nHeight;
    info.pitchPixel = static_cast<int32_t>(shape.nBytes);
    // Rows are packed without padding, so pitchLine * height is the exact size of the pixels: {11,
    // 9, 4} gives a pitch of 44 and 396 bytes.
    info.pitchLine = shape.nWidth * static_cast<int32_t>(shape.nBytes);
    return info;
}

// A block of its own (a buffer object), so that with the guard-page
// allocator its last byte lies against the guard page: its address.
uint64_t OwnBlock(NativeMachine &m, uint32_t nBytes)
{
    // The block is filled through the host pointer first and registered afterwards; callers get
    // the address of its first byte, built from the new handle.
    BufferObject *pBuffer = new BufferObject();
    EXPECT_EQ(pBuffer->Allocate(nBytes, 0), 0);
    memset(pBuffer->GetData(), 0, nBytes);
    return Ref(RegisterNewObject(m.Context(), pBuffer, 0).nHandle);
}

// A 56-byte descriptor in VM memory; the reserved word is set to show it is
// ignored.
uint64_t Descriptor(NativeMachine &m, const KGLImageInfo &info, uint64_t nPixels, uint64_t nPalette = 0)
{
    const uint64_t nDescriptor = m.Allocate(56);
    uint8_t *p = m.At(nDescriptor, 56);
    WriteImageInfo(p, info);
    // Set after WriteImageInfo, so the value stands whatever that call writes at offset 36.
    nsl::PutU32(p + 36, 0xDEADBEEFu);
    // The 64-bit palette and pixel addresses are stored low half first, at 40 and 48, which ends
    // the descriptor at byte 56.
    nsl::PutU32(p + 40, static_cast<uint32_t>(nPalette));
    nsl::PutU32(p + 44, static_cast<uint32_t>(nPalette >> 32));
    nsl::PutU32(p + 48, static_cast<uint32_t>(nPixels));
    nsl::PutU32(p + 52, static_cast<uint32_t>(nPixels >> 32));
    return nDescriptor;
}

uint64_t Bytes(NativeMachine &m, const void *pBytes, uint32_t nBytes)
{
    // The VM gets its own copy of the bytes, so a later change to the host's copy does not reach
    // it.
    const uint64_t nAddress = m.Allocate(nBytes);
    memcpy(m.At(nAddress, nBytes), pBytes, nBytes);
    return nAddress;
}

// Deterministic premultiplied pixels: colour bytes never above alpha.
void Pattern(uint8_t *p, uint32_t nBytes, uint32_t nSeed)
{
    // Unsigned arithmetic wraps, so the same seed gives the same bytes on each run, and different
    // seeds keep the buffers of one case apart.
    uint32_t state = nSeed * 2654435761u + 1;
    for (uint32_t i = 0; i < nBytes; i += 4)
    {
        state = state * 1103515245u + 12345u;
        const uint8_t alpha = static_cast<uint8_t>(state >> 24);
        // The modulus alpha + 1 keeps a colour within 0..alpha: alpha 100 gives 0..100, and alpha
        // 0 forces 0. The second loop condition stops a size that is no multiple of 4 from being
        // overrun.
        for (uint32_t k = 0; k < 4 && i + k < nBytes; ++k)
            p[i + k] = k == 3 ? alpha : static_cast<uint8_t>(alpha != 0 ? (state >> (8 * k)) % (alpha + 1u) : 0);
    }
}

// One kernel through its native and directly.  The slots get the
// descriptors' addresses and the case's other arguments (rect: a rectangle
// in VM memory, tables: tone tables); the direct call gets the host buffers.
struct KernelCase
{
    // Also the key by which the test recognises the one case that must leave its pixels alone, so
    // a renamed case has to be renamed there too.
    const char *pszCase;
    // In argument order: shape i becomes descriptor i and host buffer i. The first one is the
    // destination, whose change the test checks.
    std::vector<Shape> shapes;
    NXSKovara2Processor::NativeFunction pfnNative;
    // Must list the arguments in the order the native reads them, with the same values as direct;
    // a constant changed in one has to change in the other.
    std::function<std::vector<uint64_t>(const std::vector<uint64_t> &, uint64_t nRect, uint64_t nTable)> slots;
    std::function<int(std::vector<KGLImageBuffer> &, const KGLImageRect *, const uint8_t *)> direct;
};

std::vector<KernelCase> KernelCases()
{
    // half is a at half its width and height (16x12 to 8x6) and turned is a with its sides
    // swapped, as the enlarge and rotate cases need for their destinations.
    const Shape a{16, 12, 4}, b{11, 9, 4}, half{8, 6, 4}, turned{12, 16, 4}, alpha{16, 12, 1};
    using V = std::vector<uint64_t>;
    using B = std::vector<KGLImageBuffer>;
    std::vector<KernelCase> cases;
    // Builds the cases whose kernels share one signature: destination, source, two ints and a
    // rectangle.
    auto place = [&](const char *pszCase, NXSKovara2Processor::NativeFunction pfnNative,
                     int (*pfnKernel)(KGLImageBuffer *, const KGLImageBuffer *, int, int, const KGLImageRect *),
                     bool bRect) {
        cases.push_back({pszCase,
                         {a, b},
                         pfnNative,
                         [bRect](const V &d, uint64_t nRect, uint64_t) {
                             // The -2 travels as a 64-bit slot with its upper bits set; the native
                             // has to hand it on as the int -2 to match the direct call. A slot of
                             // 0 stands for the null rectangle.
                             return V{d[0], d[1], static_cast<uint64_t>(-2), 3, bRect ? nRect : 0};
                         },
                         [pfnKernel, bRect](B &bufs, const KGLImageRect *pRect, const uint8_t *) {
                             return pfnKernel(&bufs[0], &bufs[1], -2, 3, bRect ? pRect : nullptr);
                         }});
    };
    place("copy, no rectangle", &nxs_nakedcall_KovaraGL_kglCopyImageBuffer, &KovaraGL::kglCopyImageBuffer, false);
    place("copy", &nxs_nakedcall_KovaraGL_kglCopyImageBuffer, &KovaraGL::kglCopyImageBuffer, true);
    place("blend", &nxs_nakedcall_KovaraGL_kglBlendImageBuffer, &KovaraGL::kglBlendImageBuffer, true);
    place("blend back", &nxs_nakedcall_KovaraGL_kglBlendBackImageBuffer, &KovaraGL::kglBlendBackImageBuffer, true);
    place("additional", &nxs_nakedcall_KovaraGL_kglAdditionalBlendImageBuffer, &KovaraGL::kglAdditionalBlendImageBuffer,
          true);
    place("multiplier", &nxs_nakedcall_KovaraGL_kglMultiplierBlendImageBuffer, &KovaraGL::kglMultiplierBlendImageBuffer,
          true);
    place("convert", &nxs_nakedcall_KovaraGL_kglConvertImageBuffer, &KovaraGL::kglConvertImageBuffer, true);
    cases.push_back({"fill",
                     {a},
                     &nxs_nakedcall_KovaraGL_kglFillImageBuffer,
                     [](const V &d, uint64_t nRect, uint64_t nTable) {
                         // The tone table doubles as the fill value: its first four bytes are 255,
                         // 254, 253, 252, which a 4-byte pixel holds as 0xFCFDFEFF.
                         return V{d[0], nTable, nRect};
                     },
                     [](B &bufs, const KGLImageRect *pRect, const uint8_t *pTable) {
                         return KovaraGL::kglFillImageBuffer(&bufs[0], pTable, pRect);
                     }});
    cases.push_back({"enlarge half",
                     {half, a},
                     &nxs_nakedcall_KovaraGL_kglEnlargeHalfImageBuffer,
                     [](const V &d, uint64_t, uint64_t) {
                         return V{d[0], d[1]};
                     },
                     [](B &bufs, const KGLImageRect *, const uint8_t *) {
                         return KovaraGL::kglEnlargeHalfImageBuffer(&bufs[0], &bufs[1]);
                     }});
    cases.push_back({"rotate 90",
                     {turned, a},
                     &nxs_nakedcall_KovaraGL_kglOrthogonalRotateImageBuffer,
                     [](const V &d, uint64_t, uint64_t) {
                         return V{d[0], d[1], 90};
                     },
                     [](B &bufs, const KGLImageRect *, const uint8_t *) {
                         return KovaraGL::kglOrthogonalRotateImageBuffer(&bufs[0], &bufs[1], 90);
                     }});
    cases.push_back(
        {"multiply alpha",
         {a},
         &nxs_nakedcall_KovaraGL_kglMultiplyImageRGBAlpha,
         [](const V &d, uint64_t, uint64_t) { return V{d[0]}; },
         [](B &bufs, const KGLImageRect *, const uint8_t *) { return KovaraGL::kglMultiplyImageRGBAlpha(&bufs[0]); }});
    cases.push_back(
        {"gray",
         {a},
         &nxs_nakedcall_KovaraGL_kglMakeGrayImageFromRGB,
         [](const V &d, uint64_t, uint64_t) { return V{d[0]}; },
         [](B &bufs, const KGLImageRect *, const uint8_t *) { return KovaraGL::kglMakeGrayImageFromRGB(&bufs[0]); }});
    cases.push_back({"channel",
                     {a, b},
                     &nxs_nakedcall_KovaraGL_kglPutImageChannelTo,
                     [](const V &d, uint64_t nRect, uint64_t) { return V{d[0], 1, d[1], 3, 4, 2, nRect}; },
                     [](B &bufs, const KGLImageRect *pRect, const uint8_t *) {
                         return KovaraGL::kglPutImageChannelTo(&bufs[0], 1, &bufs[1], 3, 4, 2, pRect);
                     }});
    cases.push_back({"tone",
                     {a},
                     &nxs_nakedcall_KovaraGL_kglApplyToneImageFilter,
                     [](const V &d, uint64_t nRect, uint64_t nTable) { return V{d[0], nRect, nTable, 0, nTable, 0}; },
                     [](B &bufs, const KGLImageRect *pRect, const uint8_t *pTable) {
                         // Tables and nulls alternate, so a native that swapped two neighbouring
                         // table arguments would give other pixels than the kernel.
                         return KovaraGL::kglApplyToneImageFilter(&bufs[0], pRect, pTable, nullptr, pTable, nullptr);
                     }});
    // The direct side does nothing and returns 0, so the native is held to the same: result 0 and
    // untouched pixels with four null tables.
    cases.push_back({"tone, four identities",
                     {a},
                     &nxs_nakedcall_KovaraGL_kglApplyToneImageFilter,
                     [](const V &d, uint64_t, uint64_t) { return V{d[0], 0, 0, 0, 0, 0}; },
                     [](B &, const KGLImageRect *, const uint8_t *) { return 0; }});
    cases.push_back(
        {"alpha channel",
         {a, alpha},
         &nxs_nakedcall_KovaraGL_kglBlendWithAlphaChannel,
         [](const V &d, uint64_t nRect, uint64_t) { return V{d[0], d[1], 300, 0xFFFFFF80ull, 1, 1, nRect}; },
         [](B &bufs, const KGLImageRect *pRect, const uint8_t *) {
             // The slot holds 0xFFFFFF80 with its upper half zero, yet the kernel is given -128:
             // the native must take the low 32 bits as a signed int. The 300 is passed on as it
             // is.
             return KovaraGL::kglBlendWithAlphaChannel(&bufs[0], &bufs[1], 300, -128, 1, 1, pRect);
         }});
    // The slot carries the bit pattern of a double, while the kernel takes a float. 2.5 is exact
    // in both, so the narrowing cannot make the two runs differ.
    auto spread = [] {
        const double f = 2.5;
        uint64_t n;
        memcpy(&n, &f, 8);
        return n;
    }();
    // The native is given 200 and the kernel 126, so equal pixels show that the native lowers the
    // radius. The third buffer is the temporary one, and it is compared as well.
    cases.push_back({"blur, radius 200 as 126",
                     {a, a, a},
                     &nxs_nakedcall_KovaraGL_kglGaussianBlur,
                     [spread](const V &d, uint64_t, uint64_t) {
                         return V{d[0], d[1], d[2], spread, 200};
                     },
                     [](B &bufs, const KGLImageRect *, const uint8_t *) {
                         return KovaraGL::kglGaussianBlur(&bufs[0], &bufs[1], 2.5f, &bufs[2], 126);
                     }});
    return cases;
}

} // namespace

TEST(ImageBufferNatives, EachNativeEqualsItsKernel)
{
    NativeMachine m;
    // Position 2, 1 and size 9 x 7, held as four 32-bit values, hence the 16 bytes copied.
    const KGLImageRect rect(2, 1, 9, 7);
    const uint64_t nRect = Bytes(m, &rect, 16);
    // An inverting table has no fixed point (i = 255 - i has no whole solution), so each byte
    // looked up in it changes.
    uint8_t table[256];
    for (int i = 0; i < 256; ++i)
        table[i] = static_cast<uint8_t>(255 - i);
    const uint64_t nTable = Bytes(m, table, 256);
    for (const KernelCase &c : KernelCases())
    {
        SCOPED_TRACE(c.pszCase);
        std::vector<uint64_t> descriptors, pixels;
        std::vector<std::vector<uint8_t>> host;
        // Sized up front, so that each entry can be set in place by its index.
        std::vector<KGLImageBuffer> buffers(c.shapes.size());
        for (size_t i = 0; i < c.shapes.size(); ++i)
        {
            const KGLImageInfo info = InfoOf(c.shapes[i]);
            const uint32_t nBytes = static_cast<uint32_t>(info.pitchLine * info.height);
            host.emplace_back(nBytes);
            Pattern(host.back().data(), nBytes, static_cast<uint32_t>(i + 1));
            // Copied before the direct call: the kernel changes the host bytes in place, and the
            // native must start from the same unchanged input.
            pixels.push_back(Bytes(m, host.back().data(), nBytes));
            descriptors.push_back(Descriptor(m, info, pixels.back()));
            KovaraGL::kglInitImageBuffer(&buffers[i], &info);
            // The pointer stays good while host grows: moving a vector hands over its storage, so
            // the pixel bytes keep their address.
            buffers[i].ptrBuffer = host[i].data();
        }
        // Kept before the direct call overwrites host[0], as the reference for whether the case
        // changed its destination.
        const std::vector<uint8_t> original = host[0];
        const int nDirect = c.direct(buffers, &rect, table);
        const std::vector<uint64_t> slots = c.slots(descriptors, nRect, nTable);
        // Slots a case does not give stay 0. A case may give at most eight; the longest here give
        // seven.
        uint64_t block[8] = {};
        std::copy(slots.begin(), slots.end(), block);
        // A native returns a failure text, or null when it ran; the kernel's own answer is read
        // separately from the machine's result.
        ASSERT_EQ(c.pfnNative(m.Context(), block), nullptr);
        // The int result is widened with its sign, so a kernel's -1 has to arrive as 64 set bits
        // and not as 0xFFFFFFFF.
        EXPECT_EQ(m.Result(), static_cast<uint64_t>(static_cast<int64_t>(nDirect)));
        // Equal results alone would also hold if both calls failed in the same way.
        EXPECT_EQ(nDirect, 0);
        // Sources are compared too, so a native that wrote into one would show.
        for (size_t i = 0; i < c.shapes.size(); ++i)
            EXPECT_EQ(memcmp(m.At(pixels[i], static_cast<uint32_t>(host[i].size())), host[i].data(), host[i].size()), 0)
                << "buffer " << i;
        if (std::string(c.pszCase) != "tone, four identities")
        {
            // Without this, a case whose arguments made both calls do nothing would pass.
            EXPECT_NE(host[0], original) << "the kernel changed nothing";
        }
        else
        {
            EXPECT_EQ(memcmp(m.At(pixels[0], static_cast<uint32_t>(original.size())), original.data(), original.size()),
                      0);
        }
    }
}

TEST(ImageBufferNatives, DescriptorOverLockedPixelsChangesTheImage)
{
    NativeMachine m;
    NXSImageObject *pImage = new NXSImageObject();
    const uint32_t hImage = RegisterNewObject(m.Context(), pImage, 0).nHandle;
    const KGLImageInfo info = InfoOf({8, 8, 4});
    ASSERT_EQ(pImage->CreateRecordedBuffer(&info, 0, 1, 0), 0);
    const uint64_t nInfo = m.Allocate(40);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Image_LockBuffer, {Ref(hImage), nInfo, 3, 0}), nullptr);
    const uint64_t nPixels = m.Result();
    ASSERT_NE(nPixels, 0u);
    // Uses the information the lock wrote and not the one the image was created with, so the
    // descriptor carries the pitch of the locked pixels.
    const uint64_t nDescriptor = Descriptor(m, ReadImageInfo(m.At(nInfo, 40)), nPixels);
    // Four different bytes, so a fill that mixed up their order would not match.
    const uint32_t value = 0x80402010u;
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_kglFillImageBuffer, {nDescriptor, Bytes(m, &value, 4), 0}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    KGLImageInfo locked;
    // Read through the object and not through the VM address, which shows that the fill reached
    // the image's own pixels and not a copy.
    const uint8_t *pEngine = pImage->LockBuffer(&locked, KovaraGL::lockRead, nullptr);
    ASSERT_NE(pEngine, nullptr);
    EXPECT_EQ(nsl::GetU32(pEngine), value);
    // The last pixel: row 7, and column 7 at 7 * 4 = 28 bytes. With the first pixel it shows that
    // the fill ran to the far corner.
    EXPECT_EQ(nsl::GetU32(pEngine + 7 * locked.pitchLine + 28), value);
}

TEST(ImageBufferNatives, PixelsThatDoNotCoverTheBufferAreRefused)
{
    // Every pixel block ends against a guard page: a kernel writing past it
    // faults.
    qvxxs_test::GuardPageScope guard;
    // Created after the guard scope and so destroyed before it: the machine's blocks live wholly
    // within the scope.
    NativeMachine m;
    const uint32_t value = 0xFFFFFFFFu;
    const uint64_t nValue = Bytes(m, &value, 4);
    KGLImageInfo tight = InfoOf({8, 8, 4});
    // With a pitch of 28 the last row starts at 7 * 28 = 196 and needs 32 bytes, so the pixels end
    // at 228, while pitch times height gives only 224.
    tight.pitchLine = 8 * 4 - 4; // rows overlap; the last row ends 4 bytes later
    KGLImageInfo flat = InfoOf({8, 8, 4});
    // All rows would share the same 32 bytes, which the block could hold; the expected refusal is
    // for the pitch itself.
    flat.pitchLine = 0;
    KGLImageInfo palette = InfoOf({8, 8, 1});
    // The 64 pixel bytes fit the block, so only the null palette address can cause this row's
    // refusal.
    palette.format = KovaraGL::formatGray | KovaraGL::formatFlagPalette;
    // 224 bytes is pitch times height of the tight shape, 4 short of what its last row needs; the
    // 256 bytes of nWhole cover it.
    const uint64_t nBlock = OwnBlock(m, 8 * 28);
    const uint64_t nWhole = OwnBlock(m, 8 * 32);
    const KGLImageInfo whole = InfoOf({8, 8, 4});
    const struct
    {
        const char *pszCase;
        KGLImageInfo info;
        uint64_t nPixels;
        uint64_t nPalette;
        // The result the native must give: 3 where the pixels are refused, otherwise the kernel's
        // own, which is 0 for a done fill and 1 for the empty buffer.
        int64_t nExpected;
    } rows[] = {
        {"pitch 4 below a row: 8 rows of 28 bytes do not hold the last row", tight, nBlock, 0, 3},
        {"pitch 0 over 8 rows", flat, nBlock, 0, 3},
        {"null pixels over 8x8", InfoOf({8, 8, 4}), 0, 0, 3},
        {"pixels outside every block", InfoOf({8, 8, 4}), Ref(0x7000FFF0u), 0, 3},
        {"palette format without a palette", palette, nBlock, 0, 3},
        {"the same pitch over a block that holds the last row", tight, nWhole, 0, 0},
        {"empty buffer, null pixels: the kernel's own result", InfoOf({0, 8, 4}), 0, 0, 1},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.pszCase);
        uint8_t *pBlock = m.At(nBlock, 8 * 28);
        // Refilled for each row with a byte unlike the 0xFF of the fill, so a write made despite a
        // refusal is seen.
        memset(pBlock, 0x11, 8 * 28);
        // A refusal is a result and not a failure: the native still returns null here, unlike for
        // a bad descriptor address.
        ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_kglFillImageBuffer,
                         {Descriptor(m, row.info, row.nPixels, row.nPalette), nValue, 0}),
                  nullptr);
        EXPECT_EQ(static_cast<int64_t>(m.Result()), row.nExpected);
        if (row.nExpected != 0)
        {
            EXPECT_EQ(std::vector<uint8_t>(pBlock, pBlock + 8 * 28), std::vector<uint8_t>(8 * 28, 0x11));
        }
    }
    // Kernels that would read through null pixels, or answer otherwise
    // (the blur gives -1 for a missing buffer), are not called.
    const uint64_t nNull = Descriptor(m, InfoOf({8, 8, 4}), 0);
    // A good temporary buffer, so that in the blur call below only the destination lacks pixels.
    const uint64_t nTemp = Descriptor(m, InfoOf({8, 8, 4}), OwnBlock(m, 8 * 32));
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_kglMakeGrayImageFromRGB, {nNull}), nullptr);
    EXPECT_EQ(m.Result(), 3u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_kglMultiplyImageRGBAlpha, {nNull}), nullptr);
    EXPECT_EQ(m.Result(), 3u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_kglGaussianBlur,
                     {nNull, Descriptor(m, whole, nWhole), nTemp, 0x4000000000000000ull, 4}),
              nullptr);
    // 3 and not the blur's own -1 shows that the refusal came before the kernel.
    EXPECT_EQ(m.Result(), 3u);
    // A refused source is not read either: the destination stays.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_kglCopyImageBuffer,
                     {Descriptor(m, whole, nWhole), Descriptor(m, whole, 0), 0, 0, 0}),
              nullptr);
    EXPECT_EQ(m.Result(), 3u);
    // The row with the tight pitch over nWhole has filled this block with 0xFF, so this check
    // relies on the loop above having run first.
    EXPECT_EQ(std::vector<uint8_t>(m.At(nWhole, 4), m.At(nWhole, 4) + 4), std::vector<uint8_t>(4, 0xFF));
}

TEST(ImageBufferNatives, FailureTextsNameTheArgument)
{
    NativeMachine m;
    // 4 x 4 pixels of 4 bytes need exactly these 64 bytes, so this descriptor passes both the
    // address and the extent checks.
    const uint64_t nGood = Descriptor(m, InfoOf({4, 4, 4}), m.Allocate(64));
    // 48 bytes against the 56 of a descriptor: the address is valid, but the block cannot hold the
    // whole structure.
    const uint64_t nShort = OwnBlock(m, 48); // too short for a descriptor
    // In each row the pointers before the named one are good, so the text must come from that
    // argument. Null and too-short addresses are both tried.
    const struct
    {
        NXSKovara2Processor::NativeFunction pfnNative;
        std::vector<uint64_t> slots;
        const wchar_t *pwszText;
    } rows[] = {
        {&nxs_nakedcall_KovaraGL_kglCopyImageBuffer, {0, nGood}, L"invalid pointer for imgDst of kglCopyImageBuffer"},
        {&nxs_nakedcall_KovaraGL_kglCopyImageBuffer,
         {nGood, nShort},
         L"invalid pointer for imgSrc of kglCopyImageBuffer"},
        {&nxs_nakedcall_KovaraGL_kglFillImageBuffer, {nGood, 0}, L"invalid pointer for pxcmp of kglFillImageBuffer"},
        {&nxs_nakedcall_KovaraGL_kglFillImageBuffer, {nShort}, L"invalid pointer for imgbuf of kglFillImageBuffer"},
        {&nxs_nakedcall_KovaraGL_kglGaussianBlur, {nGood, nGood, 0}, L"invalid pointer for imgTemp of kglGaussianBlur"},
        {&nxs_nakedcall_KovaraGL_kglBlendWithAlphaChannel,
         {nGood, 0},
         L"invalid pointer for imgAlpha of kglBlendWithAlphaChannel"},
        {&nxs_nakedcall_KovaraGL_kglApplyToneImageFilter,
         {0},
         L"invalid pointer for imgbuf of kglApplyToneImageFilter"},
        {&nxs_nakedcall_KovaraGL_kglPutImageChannelTo,
         {nGood, 0, 0},
         L"invalid pointer for imgSrc of kglPutImageChannelTo"},
        {&nxs_nakedcall_KovaraGL_kglMakeGrayImageFromRGB,
         {0},
         L"invalid pointer for imgDst of kglMakeGrayImageFromRGB"},
    };
    // The whole text is compared, so a changed wording, argument name or function name fails the
    // row.
    for (const auto &row : rows)
        EXPECT_EQ(m.FailureText(row.pfnNative, row.slots), row.pwszText);
}
