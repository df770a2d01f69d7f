/*
 * Decodes image files into engine image objects and encodes such objects back, with GDI+ doing the
 * format work. A binding looks up the GDI+ functions at run time and starts the library; the
 * decoder and the encoder reach GDI+ through its function table and test an entry for null before
 * calling it. Decoding checks the file's block structure, wraps the bytes in a COM stream, lets
 * GDI+ make a bitmap and copies it frame by frame into the image object. Encoding finds the codec
 * by MIME type, turns each frame into a GDI+ bitmap and saves it through a stream over the
 * caller's file. Codec records found on the way live in storage supplied by the caller and last
 * only as long as that storage.
 */
#include "win32/kovaragl/kgl_gdiplus_image_codec.h"

#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_codec_bytes.h"
#include "common/kovaragl/kgl_image_object.h"
#include "win32/kovaragl/kgl_stream_com_interface.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLGdiplusImageDecoder, KovaraGL::KGLImageDecoderInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLGdiplusImageEncoder, KovaraGL::KGLImageEncoderInterface)

namespace KovaraGL {

// The decoder counts frames and selects them by this same dimension, so an index below the count
// names the same frame in both calls.
const GUID kglGdiplusFrameDimensionTime = {0x6aedbd6d, 0x3fb5, 0x418a, {0x83, 0xa6, 0x7f, 0x45, 0x22, 0x9d, 0xc8, 0x72}};
const GUID kglGdiplusEncoderQuality = {0x1d5be4b5, 0xfa4a, 0x452d, {0x9c, 0xdd, 0x5d, 0xb3, 0x51, 0x05, 0xe7, 0xeb}};
const GUID kglGdiplusEncoderSaveFlag = {0x292266fc, 0xac40, 0x47bf, {0x8c, 0xfc, 0xa8, 0x5b, 0x89, 0xa6, 0x55, 0xde}};

namespace {

using Gdiplus::Ok;

// GDI+'s palette flags and pixel-format bits.
const UINT kPaletteHasAlpha = 0x1;
const UINT kPaletteGrayScale = 0x2;
const uint32_t kPaletteMaxEntries = 256;
// Milliseconds given to each decoded frame; the delays stored in a file are not read here. Ten
// frames make a total of 660.
const int kFrameMilliSec = 66;

// A palette block for up to 256 entries, laid out as GDI+'s ColorPalette.
struct PaletteBlock
{
    // GDI+ declares its palette with a single entry at the end and expects the caller to supply
    // the room behind it. This block supplies that room on the stack.
    UINT Flags;
    UINT Count;
    uint32_t Entries[kPaletteMaxEntries];
};
static_assert(sizeof(Gdiplus::ARGB) == sizeof(uint32_t), "palette entries are 32-bit");
// The encoder casts this block to ColorPalette, so the entries must begin at the same offset or
// GDI+ would read colours from the wrong place.
static_assert(offsetof(PaletteBlock, Entries) == offsetof(Gdiplus::ColorPalette, Entries),
              "palette block laid out as ColorPalette");

// An encoder parameter list of up to two entries, laid out as GDI+'s
// EncoderParameters.
struct ParameterBlock
{
    UINT Count;
    // Two entries are enough because the encoder adds at most a quality and a save flag. A third
    // parameter needs a larger array here.
    Gdiplus::EncoderParameter Parameter[2];
};
static_assert(offsetof(ParameterBlock, Parameter) == offsetof(Gdiplus::EncoderParameters, Parameter),
              "parameter block laid out as EncoderParameters");

template <class F> void BindFunction(HMODULE hLibrary, F &pfn, const char *pszName)
{
    // A name the library does not export leaves a null pointer, which the callers take to mean
    // that the operation is not available.
    pfn = reinterpret_cast<F>(reinterpret_cast<void (*)()>(::GetProcAddress(hLibrary, pszName)));
}

// Only "a" to "z" folded, as the registries compare names.
wchar_t FoldCase(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// Whether the pattern [p, end) of an extension list names the extension:
// the text after the last "." of its last path part, over its full length.
bool PatternNamesExtension(const wchar_t *p, const wchar_t *end, const wchar_t *pwszExtension)
{
    // Moves the start behind the last path separator, so that a dot in a folder name is not taken
    // for the start of the extension.
    for (const wchar_t *q = p; q < end; ++q)
        if (*q == L'\\' || *q == L'/')
            p = q + 1;
    // Searches backwards for the last dot: "*.tar.gz" leaves "gz". A pattern without a dot is
    // compared as a whole.
    for (const wchar_t *q = end; q > p; --q)
        if (q[-1] == L'.')
        {
            p = q;
            break;
        }
    const wchar_t *e = pwszExtension;
    for (; p < end; ++p, ++e)
        if (*e == 0 || FoldCase(*p) != FoldCase(*e))
            return false;
    // The pattern is used up here, so the extension must end too: "jpeg" is not matched by
    // "*.jpe". The extension comes without its dot, as the pattern's dot was skipped.
    return *e == 0;
}

// Walks a list such as "*.jpg;*.jpeg" piece by piece. The list is not changed: each piece is
// handed on as a start and an end, since it has no terminating zero of its own.
bool ListNamesExtension(const wchar_t *pwszList, const wchar_t *pwszExtension)
{
    if (pwszList == nullptr)
        return false;
    const wchar_t *p = pwszList;
    for (;;)
    {
        const wchar_t *end = p;
        while (*end != 0 && *end != L';')
            ++end;
        if (PatternNamesExtension(p, end, pwszExtension))
            return true;
        if (*end == 0)
            return false;
        p = end + 1;
    }
}

// False for a PNG file whose chunks do not run complete up to IEND.  The
// system decoder is not trusted with such files: some of them make it read
// past its input.  Other files pass.
bool PngChunksComplete(const uint8_t *p, uint32_t length)
{
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (length < sizeof(kSignature) || std::memcmp(p, kSignature, sizeof(kSignature)) != 0)
        return true;
    // The offset never passes the length, so "length - offset" cannot wrap. Sizes are compared
    // with what is left rather than added first, because a large size could overflow the sum.
    uint32_t offset = sizeof(kSignature);
    // A chunk takes 12 bytes besides its data: four of size, four of type and four of checksum. A
    // header chunk of 13 data bytes at offset 8 therefore leads to offset 33.
    while (length - offset >= 12)
    {
        const uint8_t *q = p + offset;
        const uint32_t size = (uint32_t)q[0] << 24 | (uint32_t)q[1] << 16 | (uint32_t)q[2] << 8 | q[3];
        if (size > length - offset - 12)
            return false;
        if (std::memcmp(p + offset + 4, "IEND", 4) == 0)
            return true;
        offset += 12 + size;
    }
    // Fewer than 12 bytes are left and no IEND was met, so the file is cut short.
    return false;
}

// False for a JPEG file whose marker segments before the scan do not lie
// whole inside the data (a length running past the end, or shorter than
// its own two bytes).  Like a broken PNG, such a file is kept from the
// system decoder, which has read past its input on them.  The scan itself
// and everything after it are the decoder's; other files pass.
bool JpegSegmentsComplete(const uint8_t *p, uint32_t length)
{
    if (length < 2 || p[0] != 0xFF || p[1] != 0xD8)
        return true;
    uint32_t offset = 2;
    while (length - offset >= 2)
    {
        // Something other than a marker stands here; the walk cannot go on and the file is left to
        // the decoder.
        if (p[offset] != 0xFF)
            return true;
        const uint8_t marker = p[offset + 1];
        // Fill bytes before a marker, and the markers without a length.
        if (marker == 0xFF || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8))
        {
            // A fill byte advances by one only, because the second 0xFF may itself begin the
            // marker: in FF FF E0 the next round sees FF E0. Markers without a length take both
            // their bytes.
            offset += marker == 0xFF ? 1 : 2;
            continue;
        }
        if (marker == 0xD9)
            return true;
        if (length - offset < 4)
            return false;
        // The size is big-endian and counts its own two bytes but not the marker's. FF E0 00 10 at
        // offset 2 gives 16, and the next marker is expected at 2 + 2 + 16 = 20.
        const uint32_t size = (uint32_t)p[offset + 2] << 8 | p[offset + 3];
        if (size < 2 || size > length - offset - 2)
            return false;
        if (marker == 0xDA)
            return true;
        offset += 2 + size;
    }
    return true;
}

// False for a GIF file with an image that has neither the global colour
// table nor a local one: the system decoder reads through a null table on
// such an image.  The blocks are walked up to the trailer; a file that
// ends early, or a block of another kind, is left to the decoder.
bool GifColorTablesPresent(const uint8_t *p, uint32_t length)
{
    // 13 bytes are the signature, the version and the screen descriptor, whose flags at byte 10
    // tell of the global colour table.
    if (length < 13 || std::memcmp(p, "GIF8", 4) != 0)
        return true;
    // The top bit says that a table follows, and the low three bits give its size: a value of 7
    // means 3 << 8 = 768 bytes, or 256 colours. The offset may land past the end, in which case
    // the loop below does not run.
    const bool globalTable = (p[10] & 0x80) != 0;
    uint32_t offset = 13;
    if (globalTable)
        offset += 3u << ((p[10] & 0x07) + 1);
    // Skips the sub-blocks from the offset up to their zero size; false
    // when they run past the end.
    auto skipSubBlocks = [p, length](uint32_t &at) {
        while (at < length)
        {
            const uint32_t size = p[at];
            ++at;
            if (size == 0)
                return true;
            // The size is checked against the bytes left before it is added, so the offset stays
            // within the data.
            if (size > length - at)
                return false;
            at += size;
        }
        return false;
    };
    while (offset < length)
    {
        const uint8_t block = p[offset];
        if (block == 0x3B)
            return true;
        if (block == 0x21)
        {
            // An extension has an introducer and a label before its sub-blocks. With only one byte
            // left the offset passes the length, hence the test before the skip.
            offset += 2;
            if (offset > length || !skipSubBlocks(offset))
                return true;
        }
        else if (block == 0x2C)
        {
            // The image descriptor is 10 bytes with its separator, and its flags are the last of
            // them.
            if (length - offset < 10)
                return true;
            const uint8_t flags = p[offset + 9];
            // Checked for each image, as a later frame may lack a table even when the first one
            // has its own.
            if ((flags & 0x80) == 0 && !globalTable)
                return false;
            offset += 10;
            if ((flags & 0x80) != 0)
                offset += 3u << ((flags & 0x07) + 1);
            // The code size, then the image's data.
            ++offset;
            if (offset > length || !skipSubBlocks(offset))
                return true;
        }
        else
            return true;
    }
    return true;
}

// Reads a palette of the bitmap into the block; false when GDI+ cannot
// give it.
bool ReadPalette(const KGLGdiplusFunctions &f, Gdiplus::GpImage *pImage, PaletteBlock &palette)
{
    if (f.pfnGetImagePaletteSize == nullptr || f.pfnGetImagePalette == nullptr)
        return false;
    INT size = 0;
    // The size is in bytes and must at least cover the flags and the count, or the subtraction for
    // the room below would wrap.
    if (f.pfnGetImagePaletteSize(pImage, &size) != Ok || size < static_cast<INT>(offsetof(PaletteBlock, Entries)))
        return false;
    std::vector<uint8_t> storage;
    try
    {
        storage.resize(static_cast<size_t>(size));
    }
    catch (const std::bad_alloc &)
    {
        return false;
    }
    auto *pPalette = reinterpret_cast<Gdiplus::ColorPalette *>(storage.data());
    if (f.pfnGetImagePalette(pImage, pPalette, size) != Ok)
        return false;
    // The number of entries that the returned bytes can hold: 1032 bytes less the 8 of the header
    // give 256.
    const uint32_t room = (static_cast<uint32_t>(size) - offsetof(PaletteBlock, Entries)) / sizeof(Gdiplus::ARGB);
    palette.Flags = pPalette->Flags;
    // The count GDI+ states is held to both the bytes received and the room in the block, so the
    // copy neither reads nor writes past either.
    palette.Count = std::min({static_cast<uint32_t>(pPalette->Count), room, kPaletteMaxEntries});
    std::memcpy(palette.Entries, pPalette->Entries, palette.Count * sizeof(Gdiplus::ARGB));
    return true;
}

} // namespace

// Binding ----------------------------------------------------------------------

KGLGdiplusBinding::KGLGdiplusBinding() : m_hLibrary(nullptr), m_token(0), m_functions{}
{
    // Only the system folder's library: a "gdiplus.dll" planted beside the
    // program or on the search path is never loaded.
    m_hLibrary = ::LoadLibraryExW(L"gdiplus.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Without the library the function table stays all null, so the destructor and the methods
    // find nothing to call.
    if (m_hLibrary == nullptr)
        return;
    KGLGdiplusFunctions &f = m_functions;
    BindFunction(m_hLibrary, f.pfnStartup, "GdiplusStartup");
    BindFunction(m_hLibrary, f.pfnShutdown, "GdiplusShutdown");
    BindFunction(m_hLibrary, f.pfnCreateBitmapFromStream, "GdipCreateBitmapFromStream");
    BindFunction(m_hLibrary, f.pfnCreateBitmapFromFile, "GdipCreateBitmapFromFile");
    BindFunction(m_hLibrary, f.pfnCreateBitmapFromScan0, "GdipCreateBitmapFromScan0");
    BindFunction(m_hLibrary, f.pfnDisposeImage, "GdipDisposeImage");
    BindFunction(m_hLibrary, f.pfnGetImageFlags, "GdipGetImageFlags");
    BindFunction(m_hLibrary, f.pfnImageGetFrameCount, "GdipImageGetFrameCount");
    BindFunction(m_hLibrary, f.pfnImageSelectActiveFrame, "GdipImageSelectActiveFrame");
    BindFunction(m_hLibrary, f.pfnGetImagePixelFormat, "GdipGetImagePixelFormat");
    BindFunction(m_hLibrary, f.pfnGetImageThumbnail, "GdipGetImageThumbnail");
    BindFunction(m_hLibrary, f.pfnGetImagePaletteSize, "GdipGetImagePaletteSize");
    BindFunction(m_hLibrary, f.pfnGetImagePalette, "GdipGetImagePalette");
    BindFunction(m_hLibrary, f.pfnSetImagePalette, "GdipSetImagePalette");
    BindFunction(m_hLibrary, f.pfnGetImageWidth, "GdipGetImageWidth");
    BindFunction(m_hLibrary, f.pfnGetImageHeight, "GdipGetImageHeight");
    BindFunction(m_hLibrary, f.pfnBitmapLockBits, "GdipBitmapLockBits");
    BindFunction(m_hLibrary, f.pfnBitmapUnlockBits, "GdipBitmapUnlockBits");
    BindFunction(m_hLibrary, f.pfnSaveImageToFile, "GdipSaveImageToFile");
    BindFunction(m_hLibrary, f.pfnSaveImageToStream, "GdipSaveImageToStream");
    BindFunction(m_hLibrary, f.pfnSaveAdd, "GdipSaveAdd");
    BindFunction(m_hLibrary, f.pfnSaveAddImage, "GdipSaveAddImage");
    BindFunction(m_hLibrary, f.pfnGetImageDecodersSize, "GdipGetImageDecodersSize");
    BindFunction(m_hLibrary, f.pfnGetImageDecoders, "GdipGetImageDecoders");
    BindFunction(m_hLibrary, f.pfnGetImageEncodersSize, "GdipGetImageEncodersSize");
    BindFunction(m_hLibrary, f.pfnGetImageEncoders, "GdipGetImageEncoders");
    // Comes after the lookups because it calls the start-up function just found.
    Start();
}

// Works on a table the caller supplies. No library handle is held, so the destructor frees none,
// but start-up and shutdown are still called when the table has them.
KGLGdiplusBinding::KGLGdiplusBinding(const KGLGdiplusFunctions &functions)
    : m_hLibrary(nullptr), m_token(0), m_functions(functions)
{
    Start();
}

void KGLGdiplusBinding::Start()
{
    if (m_functions.pfnStartup == nullptr)
        return;
    Gdiplus::GdiplusStartupInput input;
    input.GdiplusVersion = 1;
    input.DebugEventCallback = nullptr;
    input.SuppressBackgroundThread = FALSE;
    input.SuppressExternalCodecs = FALSE;
    // A failed start-up shows in the calls that follow, which then fail.
    m_functions.pfnStartup(&m_token, &input, nullptr);
}

KGLGdiplusBinding::~KGLGdiplusBinding()
{
    // GDI+ is shut down before its library is released, since the shutdown function lies in that
    // library. Bitmaps and other GDI+ objects must be gone by then.
    if (m_functions.pfnShutdown != nullptr)
        m_functions.pfnShutdown(m_token);
    if (m_hLibrary != nullptr)
        ::FreeLibrary(m_hLibrary);
    m_hLibrary = nullptr;
}

// Asks GDI+ for the size of its codec list, then for the list itself, placed in the caller's
// storage. The records and the texts they point to lie in that storage, so the result is good only
// while the storage is kept and not changed. On failure the result is null and the count 0.
const Gdiplus::ImageCodecInfo *KGLGdiplusBinding::GetCodecList(bool encoders, std::vector<uint8_t> &storage,
                                                               uint32_t &count) const
{
    count = 0;
    const auto pfnSize = encoders ? m_functions.pfnGetImageEncodersSize : m_functions.pfnGetImageDecodersSize;
    const auto pfnList = encoders ? m_functions.pfnGetImageEncoders : m_functions.pfnGetImageDecoders;
    if (pfnSize == nullptr || pfnList == nullptr)
        return nullptr;
    UINT number = 0;
    UINT size = 0;
    // The size covers the records and the texts behind them, so it cannot be smaller than the
    // records alone.
    if (pfnSize(&number, &size) != Ok || number == 0 || size < number * sizeof(Gdiplus::ImageCodecInfo))
        return nullptr;
    try
    {
        // Kept in whole records so that the records are aligned.
        storage.assign(size + sizeof(Gdiplus::ImageCodecInfo), 0);
    }
    catch (const std::bad_alloc &)
    {
        return nullptr;
    }
    auto *pList = reinterpret_cast<Gdiplus::ImageCodecInfo *>(storage.data());
    if (pfnList(number, size, pList) != Ok)
        return nullptr;
    count = number;
    return pList;
}

namespace {

// The first record of the list the test accepts, or null.
template <class Test>
const Gdiplus::ImageCodecInfo *FindCodecRecord(const KGLGdiplusBinding &binding, bool encoders,
                                               std::vector<uint8_t> &storage, Test test)
{
    // Not set here because GetCodecList zeroes it before it can return; a null list then gives a
    // loop without a round.
    uint32_t count;
    const Gdiplus::ImageCodecInfo *pList = binding.GetCodecList(encoders, storage, count);
    for (uint32_t i = 0; i < count; ++i)
        if (test(pList[i]))
            return &pList[i];
    return nullptr;
}

} // namespace

// The extension comes without its dot. The returned record points into the storage, which the
// caller must keep for as long as it reads the record.
const Gdiplus::ImageCodecInfo *KGLGdiplusBinding::FindByExtension(bool encoders, const wchar_t *pwszExtension,
                                                                  std::vector<uint8_t> &storage) const
{
    if (pwszExtension == nullptr)
        return nullptr;
    return FindCodecRecord(*this, encoders, storage, [&](const Gdiplus::ImageCodecInfo &codec) {
        return ListNamesExtension(codec.FilenameExtension, pwszExtension);
    });
}

const Gdiplus::ImageCodecInfo *KGLGdiplusBinding::FindByMIMEType(bool encoders, const wchar_t *pwszMIMEType,
                                                                 std::vector<uint8_t> &storage) const
{
    if (pwszMIMEType == nullptr)
        return nullptr;
    return FindCodecRecord(*this, encoders, storage, [&](const Gdiplus::ImageCodecInfo &codec) {
        return codec.MimeType != nullptr && KSystem::KString::CompareNoCaseText(codec.MimeType, pwszMIMEType) == 0;
    });
}

// Decoder ----------------------------------------------------------------------

KGLGdiplusImageDecoder::~KGLGdiplusImageDecoder() {}

// The storage may end with the call because only the presence of a record matters, not its
// contents.
bool KGLGdiplusImageDecoder::IsSupportedExtension(const wchar_t *pwszExtension)
{
    std::vector<uint8_t> storage;
    return m_binding.FindByExtension(false, pwszExtension, storage) != nullptr;
}

bool KGLGdiplusImageDecoder::IsSupportedMIMEType(const wchar_t *pwszMIMEType)
{
    std::vector<uint8_t> storage;
    return m_binding.FindByMIMEType(false, pwszMIMEType, storage) != nullptr;
}

// Reads from the file's current position to its end, checks the PNG, JPEG or GIF structure, and
// lets DecodeBitmap fill the image from the bitmap GDI+ makes. Returns 0 on success and 1 on any
// failure; a frame limit of 0 means no limit.
int KGLGdiplusImageDecoder::DecodeImage(KGLImageObject *pImage, KSystem::KFileInterface *pFile, uint32_t countMaxFrame)
{
    const KGLGdiplusFunctions &f = m_binding.m_functions;
    if (pImage == nullptr || pFile == nullptr || f.pfnCreateBitmapFromStream == nullptr)
        return 1;
    KSystem::KSmartBuffer copy;
    KSystem::KFileInterface *pSource = pFile;
    // The byte count must be known before reading, so a source that cannot seek or does not know
    // its length is first copied into memory.
    if (!pFile->IsSeekable() || static_cast<int64_t>(pFile->GetLength()) < 0)
    {
        if (!kglCodecCopyStream(pFile, copy))
            return 1;
        pSource = &copy;
    }
    // The bytes from the position to the end, under the cap.
    const uint64_t remaining = kglCodecRemaining(pSource);
    // Also makes the narrowing to 32 bits below lossless, provided the cap itself fits in 32 bits.
    if (remaining == 0 || remaining > kglMaxImageBytes)
        return 1;
    const uint32_t length = static_cast<uint32_t>(remaining);
    // GDI+ reads the bytes through a stream of our own over an engine
    // buffer, which delivers nothing past its end wherever a header sends
    // a seek (the system's memory stream serves a read after a seek past
    // its end from beyond its block).  GDI+ may keep a reference to a
    // stream it failed on: the buffer is taken from the stream once GDI+
    // is done with it.
    KSystem::KSmartBuffer *pBytes = new KSystem::KSmartBuffer();
    if (pBytes == nullptr)
        return 1;
    bool read = false;
    try
    {
        std::vector<uint8_t> bytes(length);
        // The structure checks run in order after a full read, and the buffer is filled only when
        // all of them pass. A short read, a failed check or a short write all end in the same
        // failure below.
        read = kglCodecReadFully(pSource, bytes.data(), length) && PngChunksComplete(bytes.data(), length) &&
               JpegSegmentsComplete(bytes.data(), length) && GifColorTablesPresent(bytes.data(), length) &&
               pBytes->Write(bytes.data(), length) == length;
    }
    catch (const std::bad_alloc &)
    {
        read = false;
    }
    KStreamCOMInterface *pStream = read ? new (std::nothrow) KStreamCOMInterface(pBytes, true) : nullptr;
    if (pStream == nullptr)
    {
        // No stream took the buffer, either because the read failed or because the stream could
        // not be allocated, so it is deleted here.
        delete pBytes;
        return 1;
    }
    // Writing left the position behind the last byte, and GDI+ is to read from the first.
    pBytes->Seek(0, KSystem::KFileInterface::seekBegin);
    Gdiplus::GpBitmap *pBitmap = nullptr;
    const Gdiplus::GpStatus status = f.pfnCreateBitmapFromStream(pStream, &pBitmap);
    int result = 1;
    if (status == Ok && pBitmap != nullptr)
    {
        // The bitmap is used and disposed of while the stream is still attached, because GDI+ may
        // read pixel data from the stream long after creating the bitmap.
        result = DecodeBitmap(pImage, pBitmap, countMaxFrame);
        if (f.pfnDisposeImage != nullptr)
            f.pfnDisposeImage(pBitmap);
    }
    pStream->DetachFile();
    pStream->Release();
    return result;
}

// Picks an engine format for the bitmap's pixel format, creates the image's buffer and copies each
// frame into it. Returns 1 when a frame fails; the frames copied before it stay in the image.
int KGLGdiplusImageDecoder::DecodeBitmap(KGLImageObject *pImage, Gdiplus::GpBitmap *pBitmap, uint32_t countMaxFrame)
{
    const KGLGdiplusFunctions &f = m_binding.m_functions;
    if (pImage == nullptr || pBitmap == nullptr || f.pfnGetImagePixelFormat == nullptr)
        return 1;
    Gdiplus::PixelFormat pixelFormat = 0;
    if (f.pfnGetImagePixelFormat(pBitmap, &pixelFormat) != Ok)
        return 1;
    KGLImageInfo info;
    // The default also serves opaque bitmaps: a 24-bit picture is delivered as 32-bit pixels,
    // where full alpha makes premultiplying change nothing.
    Gdiplus::PixelFormat requested = PixelFormat32bppPARGB;
    PaletteBlock palette = {};
    // Alpha bits are ruled out first, so a format with both alpha and an index would be treated as
    // alpha.
    const bool indexed = (pixelFormat & PixelFormatPAlpha) == 0 && (pixelFormat & PixelFormatAlpha) == 0 &&
                         (pixelFormat & PixelFormatIndexed) != 0;
    if ((pixelFormat & PixelFormatPAlpha) != 0)
        info.format = formatARGB;
    else if ((pixelFormat & PixelFormatAlpha) != 0)
    {
        info.format = formatARGB | formatFlagNoProductOfAlpha;
        requested = PixelFormat32bppARGB;
    }
    else if (indexed)
    {
        if (!ReadPalette(f, pBitmap, palette))
            return 1;
        // Gray is tested before alpha, so a palette with both flags gives a gray image.
        if ((palette.Flags & kPaletteGrayScale) != 0)
            info.format = formatGray;
        else if ((palette.Flags & kPaletteHasAlpha) != 0)
            info.format = formatARGB | formatFlagPalette;
        else
            info.format = formatRGB | formatFlagPalette;
        // Smaller indexed formats are widened as well: a 1-bit picture arrives with one index byte
        // per pixel, which fits the depth of 8 set below.
        requested = PixelFormat8bppIndexed;
    }
    else
        info.format = formatRGB;
    info.depth = indexed ? 8 : 32;
    info.pitchPixel = indexed ? 1 : 4;

    UINT width = 0;
    UINT height = 0;
    if (f.pfnGetImageWidth == nullptr || f.pfnGetImageHeight == nullptr || f.pfnGetImageWidth(pBitmap, &width) != Ok ||
        f.pfnGetImageHeight(pBitmap, &height) != Ok)
        return 1;
    // The product is taken in 64 bits, since 40000 by 40000 pixels of four bytes are 6.4 billion
    // bytes and would wrap in 32.
    if (width == 0 || height == 0 || width > kglMaxImageSide || height > kglMaxImageSide ||
        static_cast<uint64_t>(width) * height * info.pitchPixel > kglMaxImageBytes)
        return 1;
    info.width = static_cast<int32_t>(width);
    info.height = static_cast<int32_t>(height);

    UINT countFrame = 1;
    if (f.pfnImageGetFrameCount != nullptr &&
        (f.pfnImageGetFrameCount(pBitmap, &kglGdiplusFrameDimensionTime, &countFrame) != Ok || countFrame == 0))
        countFrame = 1; // formats without a time dimension hold one frame
    if (countMaxFrame != 0 && countFrame > countMaxFrame)
        countFrame = countMaxFrame;

    const int created = pImage->CreateBuffer(&info, 0, countFrame, static_cast<int64_t>(countFrame) * kFrameMilliSec);
    // A failed creation shows as a lock without pixels below.
    (void)created;
    // An object showing a single buffer (no frame count of its own) takes
    // the first frame only: later frames would be copied over it.
    const uint32_t countHeld = pImage->GetFrameCount();
    if (countHeld < countFrame)
        countFrame = countHeld != 0 ? countHeld : 1;
    int result = 0;
    for (UINT i = 0; i < countFrame; ++i)
    {
        // Frame selections and palette stores are not checked: a frame GDI+
        // cannot select keeps the pixels it last gave.
        if (f.pfnImageSelectActiveFrame != nullptr)
            f.pfnImageSelectActiveFrame(pBitmap, &kglGdiplusFrameDimensionTime, i);
        // Both sides are moved to the same frame before the palette and the pixels are
        // transferred, as these calls work on the frame selected at the time.
        pImage->SelectFrame(static_cast<int32_t>(i), 0);
        if (indexed)
        {
            // Read again for each frame because frames may carry palettes of their own. The image
            // format stays the one chosen from the first palette.
            if (!ReadPalette(f, pBitmap, palette))
            {
                result = 1;
                break;
            }
            pImage->SetPaletteTable(palette.Entries, palette.Count);
        }
        Gdiplus::GpRect rect(0, 0, static_cast<INT>(width), static_cast<INT>(height));
        Gdiplus::BitmapData data = {};
        if (f.pfnBitmapLockBits == nullptr ||
            f.pfnBitmapLockBits(pBitmap, &rect, Gdiplus::ImageLockModeRead, requested, &data) != Ok)
        {
            result = 1;
            break;
        }
        KGLImageInfo locked;
        uint8_t *pPixels = data.Scan0 != nullptr ? pImage->LockBuffer(&locked, lockWrite, nullptr) : nullptr;
        if (pPixels != nullptr)
        {
            // Rows and columns are the smaller of what GDI+ gave and what the image holds. A
            // negative size is raised to 0 before the cast, which would otherwise turn -1 into
            // 4294967295.
            const uint32_t rows = std::min(data.Height, static_cast<UINT>(std::max(locked.height, 0)));
            const uint32_t columns = std::min(data.Width, static_cast<UINT>(std::max(locked.width, 0)));
            const size_t rowBytes = static_cast<size_t>(columns) * static_cast<uint32_t>(std::max(locked.pitchPixel, 0));
            const uint8_t *pSrc = static_cast<const uint8_t *>(data.Scan0);
            // Copied line by line because the two pitches may differ: three 8-bit pixels take 3
            // bytes but may have a stride of 4. The signed offsets also allow a negative stride,
            // used by bitmaps stored bottom up.
            for (uint32_t y = 0; y < rows; ++y)
                std::memcpy(pPixels + static_cast<ptrdiff_t>(y) * locked.pitchLine,
                            pSrc + static_cast<ptrdiff_t>(y) * data.Stride, rowBytes);
            pImage->UnlockBuffer(lockWrite);
        }
        // Done before the test for missing pixels, so the bitmap is unlocked on the failing path
        // too.
        if (f.pfnBitmapUnlockBits != nullptr)
            f.pfnBitmapUnlockBits(pBitmap, &data);
        if (pPixels == nullptr)
        {
            result = 1;
            break;
        }
    }
    return result;
}

// Encoder ----------------------------------------------------------------------

KGLGdiplusImageEncoder::~KGLGdiplusImageEncoder() {}

// The text is written only on success; on false it keeps what the caller had in it.
bool KGLGdiplusImageEncoder::GetMIMETypeOfExtension(const wchar_t *pwszExtension, KSystem::KString &strMIMEType)
{
    std::vector<uint8_t> storage;
    const Gdiplus::ImageCodecInfo *pCodec = m_binding.FindByExtension(true, pwszExtension, storage);
    if (pCodec == nullptr || pCodec->MimeType == nullptr)
        return false;
    strMIMEType = pCodec->MimeType;
    return true;
}

bool KGLGdiplusImageEncoder::IsSupportedMIMEType(const wchar_t *pwszMIMEType)
{
    std::vector<uint8_t> storage;
    return m_binding.FindByMIMEType(true, pwszMIMEType, storage) != nullptr;
}

// Makes a GDI+ bitmap from the image's selected frame, with its palette if it has one. The caller
// disposes of the result; null means that the pixels could not be locked or that their format has
// no GDI+ counterpart.
Gdiplus::GpBitmap *KGLGdiplusImageEncoder::CreateBitmapFromImage(KGLImageObject *pImage)
{
    const KGLGdiplusFunctions &f = m_binding.m_functions;
    if (pImage == nullptr || f.pfnCreateBitmapFromScan0 == nullptr)
        return nullptr;
    KGLImageInfo info;
    uint8_t *pPixels = pImage->LockBuffer(&info, lockRead, nullptr);
    if (pPixels == nullptr)
        return nullptr;
    Gdiplus::PixelFormat pixelFormat = 0;
    const uint32_t type = info.format & formatTypeMask;
    if (type == formatRGB || type == formatGray || type == formatBGR || type == formatYUV || type == formatHSB)
    {
        switch (info.depth)
        {
        case 1: pixelFormat = PixelFormat1bppIndexed; break;
        case 4: pixelFormat = PixelFormat4bppIndexed; break;
        case 8: pixelFormat = PixelFormat8bppIndexed; break;
        // Images hold 16-bit pixels as 5-6-5.
        case 16: pixelFormat = PixelFormat16bppRGB565; break;
        case 24: pixelFormat = PixelFormat24bppRGB; break;
        case 32:
            // Engine alpha is premultiplied unless the image says otherwise.
            if ((info.format & formatFlagAlpha) == 0)
                pixelFormat = PixelFormat32bppRGB;
            else if ((info.format & formatFlagNoProductOfAlpha) != 0)
                pixelFormat = PixelFormat32bppARGB;
            else
                pixelFormat = PixelFormat32bppPARGB;
            break;
        // The pixel format stays 0, which the test below turns into a null result.
        default: break;
        }
    }
    else if (info.format == formatZ)
        pixelFormat = PixelFormat32bppARGB;
    Gdiplus::GpBitmap *pBitmap = nullptr;
    // The image's own line pitch is passed on, so padding at the end of a line is skipped.
    if (pixelFormat == 0 || info.width <= 0 || info.height <= 0 ||
        f.pfnCreateBitmapFromScan0(info.width, info.height, info.pitchLine, pixelFormat, pPixels, &pBitmap) != Ok)
        pBitmap = nullptr;
    pImage->UnlockBuffer(lockRead);
    if (pBitmap == nullptr)
        return nullptr;

    uint32_t entries[kPaletteMaxEntries];
    // The answer is held to the array's size in case the image reports more entries than it was
    // given room for.
    const uint32_t count = std::min(pImage->GetPaletteTable(entries, kPaletteMaxEntries), kPaletteMaxEntries);
    if (count != 0 && f.pfnSetImagePalette != nullptr)
    {
        PaletteBlock palette = {};
        palette.Count = count;
        // Entries start out opaque, whatever their top byte holds: 0x00112233 becomes 0xFF112233.
        // The alpha case below puts the original values back.
        for (uint32_t i = 0; i < count; ++i)
            palette.Entries[i] = entries[i] | 0xFF000000u;
        if ((info.format & formatFlagClipping) != 0)
        {
            palette.Flags = kPaletteHasAlpha;
            // The clip colour is an index here, and its entry becomes fully transparent. An index
            // outside the palette leaves every entry opaque.
            if (info.colorClip < count)
                palette.Entries[info.colorClip] = 0;
        }
        else if ((info.format & formatFlagAlpha) != 0)
        {
            palette.Flags = kPaletteHasAlpha;
            std::memcpy(palette.Entries, entries, count * sizeof(uint32_t));
        }
        else if (type == formatGray)
            palette.Flags = kPaletteGrayScale;
        f.pfnSetImagePalette(pBitmap, reinterpret_cast<Gdiplus::ColorPalette *>(&palette));
    }
    return pBitmap;
}

int KGLGdiplusImageEncoder::EncodeImage(KSystem::KFileInterface *pFile, KGLImageObject *pImage,
                                        const wchar_t *pwszMIMEType, const KGLImageEncodeParam *pParam)
{
    const KGLGdiplusFunctions &f = m_binding.m_functions;
    if (pFile == nullptr || pImage == nullptr || f.pfnSaveImageToStream == nullptr)
        return 1;
    std::vector<uint8_t> storage;
    const Gdiplus::ImageCodecInfo *pCodec = m_binding.FindByMIMEType(true, pwszMIMEType, storage);
    if (pCodec == nullptr)
        return 1;
    // The encoder's identifier is copied out of the record for the save below.
    const CLSID clsid = pCodec->Clsid;

    // An object showing a single buffer answers no frame count: one frame.
    const uint32_t countFrame = std::max<uint32_t>(pImage->GetFrameCount(), 1);
    ParameterBlock parameters = {};
    ULONG quality = 0;
    ULONG saveFlag = Gdiplus::EncoderValueMultiFrame;
    if (pParam != nullptr && (pParam->flags & KGLImageEncodeParam::flagQuality) != 0)
    {
        // Scales from 256 to GDI+'s 100: 128 gives 50, 255 gives 99, and 300 would give 117 but is
        // cut to 100.
        quality = static_cast<ULONG>(std::min<uint64_t>(static_cast<uint64_t>(pParam->quality) * 100 / 256, 100));
        // Slots are filled in order, so the save flag takes the first one when no quality is asked
        // for.
        Gdiplus::EncoderParameter &p = parameters.Parameter[parameters.Count++];
        p.Guid = kglGdiplusEncoderQuality;
        p.NumberOfValues = 1;
        p.Type = Gdiplus::EncoderParameterValueTypeLong;
        p.Value = &quality;
    }
    if (countFrame > 1)
    {
        Gdiplus::EncoderParameter &p = parameters.Parameter[parameters.Count++];
        p.Guid = kglGdiplusEncoderSaveFlag;
        p.NumberOfValues = 1;
        p.Type = Gdiplus::EncoderParameterValueTypeLong;
        // The parameter points at the variable, so later changes of saveFlag reach GDI+ without
        // building the list again. Both variables must outlive the last save call.
        p.Value = &saveFlag;
    }
    auto *pParameters = reinterpret_cast<Gdiplus::EncoderParameters *>(&parameters);

    int result = 0;
    Gdiplus::GpBitmap *pFirst = nullptr;
    KStreamCOMInterface *pStream = nullptr;
    for (uint32_t i = 0; i < countFrame; ++i)
    {
        // Must come before the bitmap is made, which reads the selected frame.
        pImage->SelectFrame(static_cast<int32_t>(i), 0);
        Gdiplus::GpBitmap *pBitmap = CreateBitmapFromImage(pImage);
        if (pBitmap == nullptr)
        {
            result = 1;
            break;
        }
        if (i == 0)
        {
            // Kept until the end, since further frames are added through the first bitmap. It is
            // stored before anything can fail, so the cleanup below finds it.
            pFirst = pBitmap;
            // The file remains the caller's, unlike the decoder's own buffer, which is passed with
            // true.
            pStream = new (std::nothrow) KStreamCOMInterface(pFile, false);
            if (pStream == nullptr || f.pfnSaveImageToStream(pFirst, pStream, &clsid, pParameters) != Ok)
            {
                result = 1;
                break;
            }
            continue;
        }
        // The first save announced several frames; from here on each call adds one page.
        saveFlag = Gdiplus::EncoderValueFrameDimensionPage;
        const bool added = f.pfnSaveAddImage != nullptr && f.pfnSaveAddImage(pFirst, pBitmap, pParameters) == Ok;
        // An added frame is disposed of before the result is looked at, so a failed addition does
        // not leak it.
        if (f.pfnDisposeImage != nullptr)
            f.pfnDisposeImage(pBitmap);
        if (!added)
        {
            result = 1;
            break;
        }
    }
    // A file of several frames is closed by a flush, sent only when every frame was added. A
    // single frame is finished by its own save.
    if (result == 0 && countFrame > 1)
    {
        saveFlag = Gdiplus::EncoderValueFlush;
        if (f.pfnSaveAdd == nullptr || f.pfnSaveAdd(pFirst, pParameters) != Ok)
            result = 1;
    }
    // The bitmap goes before the stream, because GDI+ may still use the stream while the bitmap it
    // saved there exists.
    if (pFirst != nullptr && f.pfnDisposeImage != nullptr)
        f.pfnDisposeImage(pFirst);
    if (pStream != nullptr)
        pStream->Release();
    return result;
}

} // namespace KovaraGL
