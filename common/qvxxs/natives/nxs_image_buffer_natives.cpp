/*
 * Runs the pixel kernels of the graphics library for VM code, which describes its images by
 * descriptors in VM memory. Each native wraps its argument slots in NativeCallArgs and has a
 * Descriptors object turn the descriptors into temporary KGLImageBuffer headers over the
 * translated pixels. It then hands a lambda to Descriptors::Run, which calls the kernel or writes
 * a refusal in its place. A native returns null once a result is written, or a fixed text when a
 * pointer it requires does not translate. The descriptors must be taken before Run, because Run
 * acts on the mark that Take leaves behind.
 */
#include "common/qvxxs/natives/nxs_image_buffer_natives.h"

#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_status.h"
#include "common/kovaragl/kgl_gaussian_blur.h"
#include "common/kovaragl/kgl_image_filter.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_pixel_conversion.h"
#include "common/qvxxs/natives/nxs_image_object.h"
#include "common/qvxxs/natives/nxs_native_frame.h"

using KovaraGL::KGLImageBuffer;
using KovaraGL::KGLImageInfo;
using KovaraGL::KGLImageRect;
using NXSKovara2::Address;
using NXSKovara2::NativeCallArgs;
using NXSKovara2Processor::Context;

namespace {

enum : uint32_t
{
    // 40 bytes of image information, then two addresses of 8 bytes at offsets 40 and 48: 40 + 8 +
    // 8 = 56.
    DescriptorBytes = 56,
    // 1024 bytes, asked for in full whatever the depth of the format.
    PaletteBytes = 256 * 4,
    ToneTableBytes = 256,
};

// Two little-endian words, given to Address in its own member order; reordering those members
// would swap the halves here.
Address AddressAt(const uint8_t *p)
{
    return Address{nsl::GetU32(p), nsl::GetU32(p + 4)};
}

// The temporary buffers of one native's descriptors, built in argument
// order.  A descriptor that does not translate ends the native with its
// text; one whose pixels (or palette) do not translate while it has pixels
// to process marks the call refused.
class Descriptors
{
public:
    explicit Descriptors(Context *pContext) : m_pContext(pContext), m_nCount(0), m_bRefused(false) {}

    // The buffer of the descriptor in slot k, or null when it does not
    // translate.
    KGLImageBuffer *Take(const NativeCallArgs &args, int k)
    {
        // The length asked for takes in both addresses at the end, so the copy below stays within
        // what was translated.
        const uint8_t *pBytes =
            static_cast<const uint8_t *>(NXSKovara2::TranslateArgument(m_pContext, args.Address(k), DescriptorBytes));
        if (pBytes == nullptr)
            return nullptr;
        // One copy, so that VM threads changing the descriptor meanwhile
        // cannot split the checks from the use.
        uint8_t copy[DescriptorBytes];
        memcpy(copy, pBytes, DescriptorBytes);
        const KGLImageInfo info = NXSKovara2::ReadImageInfo(copy);
        KGLImageBuffer *pBuffer = &m_buffers[m_nCount++];
        KovaraGL::kglInitImageBuffer(pBuffer, &info);
        bool bEmpty;
        // Row 0 of the pixels. Null can mean an image without pixels or a failed translation;
        // bEmpty tells the two apart.
        pBuffer->ptrBuffer = NXSKovara2::TranslatePixels(m_pContext, AddressAt(copy + 48), info, bEmpty);
        // Tried for each descriptor, also where the format has no palette; a null is then of no
        // account, because the test below looks at the format flag first.
        pBuffer->ptrPalette =
            static_cast<uint32_t *>(NXSKovara2::TranslateArgument(m_pContext, AddressAt(copy + 40), PaletteBytes));
        // A 0 x 10 image with a null pixel address passes and goes to its kernel, while a 10 x 10
        // one is refused. The buffer is returned even so, which lets the native go on to its other
        // descriptors: an error text for one of those takes precedence over the refusal.
        if (!bEmpty && (pBuffer->ptrBuffer == nullptr ||
                        ((info.format & KovaraGL::formatFlagPalette) != 0 && pBuffer->ptrPalette == nullptr)))
            m_bRefused = true;
        return pBuffer;
    }

    // The buffers of the descriptors in the slots, in order, into ppOut;
    // the text of the first that does not translate, else null.
    template <size_t N>
    const wchar_t *TakeEach(const NativeCallArgs &args, const int (&slots)[N], const wchar_t *const (&texts)[N],
                            KGLImageBuffer *(&ppOut)[N])
    {
        // The order of the slots decides which text is reported when several descriptors fail.
        // After a failure the remaining entries of ppOut are not set, so callers return at once.
        for (size_t i = 0; i < N; ++i)
            if ((ppOut[i] = Take(args, slots[i])) == nullptr)
                return texts[i];
        return nullptr;
    }

    // Calls the kernel unless a buffer was refused (3, the kernels' "no
    // pixel memory"), and writes its result.
    template <class Kernel> const wchar_t *Run(Kernel kernel)
    {
        // A refusal is a result, not an error text, hence the null below in both cases. The kernel
        // lambda is not entered then, so whatever it would read or translate for its arguments is
        // skipped too.
        NXSKovara2::SetInt32(m_pContext, m_bRefused ? KSystem::statusInvalidParameter : kernel());
        return nullptr;
    }

    // Null when the address does not translate. The natives pass that on to the kernel instead of
    // failing, so a rectangle may be left out.
    const KGLImageRect *Rect(const NativeCallArgs &args, int k) const
    {
        return static_cast<const KGLImageRect *>(NXSKovara2::TranslateArgument(m_pContext, args.Address(k), 16));
    }
    // Null when the address does not translate, which reaches the kernel as a null table.
    const uint8_t *ToneTable(const NativeCallArgs &args, int k) const
    {
        return static_cast<const uint8_t *>(NXSKovara2::TranslateArgument(m_pContext, args.Address(k), ToneTableBytes));
    }

private:
    Context *m_pContext;
    // Take returns pointers into this array, so they hold only while the Descriptors object lives.
    // Three is the most a native may take, as kglGaussianBlur does; a fourth descriptor would need
    // a larger array.
    KGLImageBuffer m_buffers[3];
    int m_nCount;
    // Set by Take and not cleared again: one refused buffer refuses the whole call.
    bool m_bRefused;
};

using PlaceKernel = int (*)(KGLImageBuffer *, const KGLImageBuffer *, int, int, const KGLImageRect *);

// The kernels that place a source rectangle at (x, y) of a destination.
const wchar_t *PlaceNative(Context *pContext, void *pArguments, PlaceKernel pfnKernel, const wchar_t *pwszDst,
                           const wchar_t *pwszSrc)
{
    // Slots: destination 0, source 1, x 2, y 3, rectangle 4.
    const NativeCallArgs args(pArguments);
    Descriptors buffers(pContext);
    KGLImageBuffer *p[2];
    if (const wchar_t *pwszFailure = buffers.TakeEach(args, {0, 1}, {pwszDst, pwszSrc}, p))
        return pwszFailure;
    const KGLImageRect *pRect = buffers.Rect(args, 4);
    return buffers.Run([&] { return pfnKernel(p[0], p[1], args.Int32(2), args.Int32(3), pRect); });
}

using InPlaceKernel = int (*)(KGLImageBuffer *);

// For kernels whose one argument is the buffer they change, described in slot 0.
const wchar_t *InPlaceNative(Context *pContext, void *pArguments, InPlaceKernel pfnKernel, const wchar_t *pwszDst)
{
    const NativeCallArgs args(pArguments);
    Descriptors buffers(pContext);
    KGLImageBuffer *pDst = buffers.Take(args, 0);
    if (pDst == nullptr)
        return pwszDst;
    return buffers.Run([&] { return pfnKernel(pDst); });
}

} // namespace

// The texts are static because the native returns a pointer into them, which must stay valid after
// the call. L## #name makes a wide string of the kernel's name, so the name in the text and the
// function called cannot drift apart. A kernel fits here only with the signature of PlaceKernel.
#define PLACE_NATIVE(name)                                                                                             \
    const wchar_t *nxs_nakedcall_KovaraGL_##name(Context *pContext, void *pArguments)                                  \
    {                                                                                                                  \
        static constexpr auto s_textDst = NXSKovara2::OperationPointerText(L"imgDst", L## #name);                      \
        static constexpr auto s_textSrc = NXSKovara2::OperationPointerText(L"imgSrc", L## #name);                      \
        return PlaceNative(pContext, pArguments, &KovaraGL::name, s_textDst.Text(), s_textSrc.Text());                 \
    }
PLACE_NATIVE(kglCopyImageBuffer)
PLACE_NATIVE(kglBlendImageBuffer)
PLACE_NATIVE(kglBlendBackImageBuffer)
PLACE_NATIVE(kglAdditionalBlendImageBuffer)
PLACE_NATIVE(kglMultiplierBlendImageBuffer)
PLACE_NATIVE(kglConvertImageBuffer)
#undef PLACE_NATIVE

#define IN_PLACE_NATIVE(name)                                                                                          \
    const wchar_t *nxs_nakedcall_KovaraGL_##name(Context *pContext, void *pArguments)                                  \
    {                                                                                                                  \
        static constexpr auto s_textDst = NXSKovara2::OperationPointerText(L"imgDst", L## #name);                      \
        return InPlaceNative(pContext, pArguments, &KovaraGL::name, s_textDst.Text());                                 \
    }
IN_PLACE_NATIVE(kglMultiplyImageRGBAlpha)
IN_PLACE_NATIVE(kglMakeGrayImageFromRGB)
#undef IN_PLACE_NATIVE

const wchar_t *nxs_nakedcall_KovaraGL_kglFillImageBuffer(Context *pContext, void *pArguments)
{
    static constexpr auto s_textBuffer = NXSKovara2::OperationPointerText(L"imgbuf", L"kglFillImageBuffer");
    static constexpr auto s_textValue = NXSKovara2::OperationPointerText(L"pxcmp", L"kglFillImageBuffer");
    const NativeCallArgs args(pArguments);
    Descriptors buffers(pContext);
    KGLImageBuffer *pBuffer = buffers.Take(args, 0);
    if (pBuffer == nullptr)
        return s_textBuffer.Text();
    // Unlike the rectangle in slot 2, the pixel value is required, so a bad address ends the
    // native with a text.
    const void *pValue = NXSKovara2::TranslateArgument(pContext, args.Address(1), 4);
    if (pValue == nullptr)
        return s_textValue.Text();
    // Copied out first, so that the kernel keeps one value even if its VM memory lies inside the
    // image being filled.
    uint8_t value[4];
    memcpy(value, pValue, 4);
    const KGLImageRect *pRect = buffers.Rect(args, 2);
    return buffers.Run([&] { return KovaraGL::kglFillImageBuffer(pBuffer, value, pRect); });
}

// Takes neither a position nor a rectangle, only the two images, so PlaceNative does not fit it.
const wchar_t *nxs_nakedcall_KovaraGL_kglEnlargeHalfImageBuffer(Context *pContext, void *pArguments)
{
    static constexpr auto s_textDst = NXSKovara2::OperationPointerText(L"imgDst", L"kglEnlargeHalfImageBuffer");
    static constexpr auto s_textSrc = NXSKovara2::OperationPointerText(L"imgSrc", L"kglEnlargeHalfImageBuffer");
    const NativeCallArgs args(pArguments);
    Descriptors buffers(pContext);
    KGLImageBuffer *p[2];
    if (const wchar_t *pwszFailure = buffers.TakeEach(args, {0, 1}, {s_textDst.Text(), s_textSrc.Text()}, p))
        return pwszFailure;
    KGLImageBuffer *pDst = p[0];
    KGLImageBuffer *pSrc = p[1];
    return buffers.Run([&] { return KovaraGL::kglEnlargeHalfImageBuffer(pDst, pSrc); });
}

// Slot 2 is read as a signed number and handed on as it is; its range is left to the kernel.
const wchar_t *nxs_nakedcall_KovaraGL_kglOrthogonalRotateImageBuffer(Context *pContext, void *pArguments)
{
    static constexpr auto s_textDst = NXSKovara2::OperationPointerText(L"imgDst", L"kglOrthogonalRotateImageBuffer");
    static constexpr auto s_textSrc = NXSKovara2::OperationPointerText(L"imgSrc", L"kglOrthogonalRotateImageBuffer");
    const NativeCallArgs args(pArguments);
    Descriptors buffers(pContext);
    KGLImageBuffer *p[2];
    if (const wchar_t *pwszFailure = buffers.TakeEach(args, {0, 1}, {s_textDst.Text(), s_textSrc.Text()}, p))
        return pwszFailure;
    KGLImageBuffer *pDst = p[0];
    KGLImageBuffer *pSrc = p[1];
    return buffers.Run([&] { return KovaraGL::kglOrthogonalRotateImageBuffer(pDst, pSrc, args.Int32(2)); });
}

const wchar_t *nxs_nakedcall_KovaraGL_kglPutImageChannelTo(Context *pContext, void *pArguments)
{
    static constexpr auto s_textDst = NXSKovara2::OperationPointerText(L"imgDst", L"kglPutImageChannelTo");
    static constexpr auto s_textSrc = NXSKovara2::OperationPointerText(L"imgSrc", L"kglPutImageChannelTo");
    const NativeCallArgs args(pArguments);
    Descriptors buffers(pContext);
    KGLImageBuffer *p[2];
    // The source is in slot 2, not 1, because each image is followed by an unsigned argument of
    // its own in slots 1 and 3.
    if (const wchar_t *pwszFailure = buffers.TakeEach(args, {0, 2}, {s_textDst.Text(), s_textSrc.Text()}, p))
        return pwszFailure;
    KGLImageBuffer *pDst = p[0];
    KGLImageBuffer *pSrc = p[1];
    const KGLImageRect *pRect = buffers.Rect(args, 6);
    return buffers.Run([&] {
        return KovaraGL::kglPutImageChannelTo(pDst, args.UInt32(1), pSrc, args.UInt32(3), args.Int32(4), args.Int32(5),
                                              pRect);
    });
}

const wchar_t *nxs_nakedcall_KovaraGL_kglApplyToneImageFilter(Context *pContext, void *pArguments)
{
    static constexpr auto s_textBuffer = NXSKovara2::OperationPointerText(L"imgbuf", L"kglApplyToneImageFilter");
    const NativeCallArgs args(pArguments);
    Descriptors buffers(pContext);
    KGLImageBuffer *pBuffer = buffers.Take(args, 0);
    if (pBuffer == nullptr)
        return s_textBuffer.Text();
    const KGLImageRect *pRect = buffers.Rect(args, 1);
    // The four tables are translated inside the lambda, so only when the kernel really runs. Each
    // may be null by itself.
    return buffers.Run([&] {
        return KovaraGL::kglApplyToneImageFilter(pBuffer, pRect, buffers.ToneTable(args, 2), buffers.ToneTable(args, 3),
                                                 buffers.ToneTable(args, 4), buffers.ToneTable(args, 5));
    });
}

const wchar_t *nxs_nakedcall_KovaraGL_kglBlendWithAlphaChannel(Context *pContext, void *pArguments)
{
    static constexpr auto s_textDst = NXSKovara2::OperationPointerText(L"imgDst", L"kglBlendWithAlphaChannel");
    static constexpr auto s_textAlpha = NXSKovara2::OperationPointerText(L"imgAlpha", L"kglBlendWithAlphaChannel");
    const NativeCallArgs args(pArguments);
    Descriptors buffers(pContext);
    KGLImageBuffer *p[2];
    if (const wchar_t *pwszFailure = buffers.TakeEach(args, {0, 1}, {s_textDst.Text(), s_textAlpha.Text()}, p))
        return pwszFailure;
    KGLImageBuffer *pDst = p[0];
    KGLImageBuffer *pAlpha = p[1];
    // The rectangle comes last, after the four signed numbers in slots 2 to 5.
    const KGLImageRect *pRect = buffers.Rect(args, 6);
    return buffers.Run([&] {
        return KovaraGL::kglBlendWithAlphaChannel(pDst, pAlpha, args.Int32(2), args.Int32(3), args.Int32(4),
                                                  args.Int32(5), pRect);
    });
}

const wchar_t *nxs_nakedcall_KovaraGL_kglGaussianBlur(Context *pContext, void *pArguments)
{
    static constexpr auto s_textDst = NXSKovara2::OperationPointerText(L"imgDst", L"kglGaussianBlur");
    static constexpr auto s_textSrc = NXSKovara2::OperationPointerText(L"imgSrc", L"kglGaussianBlur");
    static constexpr auto s_textTemp = NXSKovara2::OperationPointerText(L"imgTemp", L"kglGaussianBlur");
    const NativeCallArgs args(pArguments);
    Descriptors buffers(pContext);
    KGLImageBuffer *p[3];
    if (const wchar_t *pwszFailure =
            buffers.TakeEach(args, {0, 1, 2}, {s_textDst.Text(), s_textSrc.Text(), s_textTemp.Text()}, p))
        return pwszFailure;
    KGLImageBuffer *pDst = p[0];
    KGLImageBuffer *pSrc = p[1];
    KGLImageBuffer *pTemp = p[2];
    // The VM passes a double in slot 3, narrowed here to the kernel's float. The temporary image
    // comes third among the slots but fourth in the kernel's parameters.
    return buffers.Run([&] {
        return KovaraGL::kglGaussianBlur(pDst, pSrc, static_cast<float>(args.Double(3)), pTemp, args.UInt32(4));
    });
}
