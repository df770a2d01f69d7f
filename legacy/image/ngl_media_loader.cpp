#include "legacy/image/ngl_media_loader.h"

#include "base/nsl_heap.h"
#include "base/nsl_win32.h"
#include "base/system/nsl_file_object.h"
#include "codec/qdi_file.h"
#include "kernels/ngl_image_draw_context.h"
#include "kernels/ngl_image_draw_prepare.h"
#include "legacy/image/psd_file.h"

#include <objbase.h>
#include <objidl.h>
#include <vfw.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(NGLMediaLoader, NGLAnimation)

namespace {

// The parts of the GDI+ flat interface this loader calls, in the layouts of
// the platform's published interface.
struct GdiStartupInput
{
    UINT32 version;
    void *debugCallback;
    BOOL suppressBackgroundThread;
    BOOL suppressExternalCodecs;
};

struct GdiBitmapData
{
    UINT width;
    UINT height;
    // Signed distance in bytes between picture lines; the frame reader widens it to 64 bits before
    // multiplying it by a line number.
    INT stride;
    INT pixelFormat;
    void *scan0;
    UINT_PTR reserved;
};

struct GdiRect
{
    INT x, y, width, height;
};

struct GdiPalette
{
    UINT flags;
    UINT count;
    // Declared with one entry but used as the start of a variable tail. The struct is 12 bytes, so
    // sizeof(GdiPalette) - 4 is the 8-byte head, and the code allocates as many entries behind it
    // as it needs.
    UINT32 entries[1];
};

// The formats carry their traits as bits, which the frame reader tests. 0x00030803 has the indexed
// bit 0x00010000; 0x0026200A and 0x000E200B have the alpha bit 0x00040000; 0x00022009 has neither
// and counts as plain colour.
enum : INT
{
    kGdiFormatIndexed = 0x00010000,
    kGdiFormatAlpha = 0x00040000,
    kGdiFormat8Indexed = 0x00030803,
    kGdiFormat32RGB = 0x00022009,
    kGdiFormat32ARGB = 0x0026200A,
    kGdiFormat32PARGB = 0x000E200B,
    kGdiLockRead = 1,
    kGdiPaletteHasAlpha = 1,
    kGdiPaletteGrey = 2,
};

// GDI+'s time frame dimension.
const GUID kFrameDimensionTime = {0x6aedbd6d, 0x3fb5, 0x418a, {0x83, 0xa6, 0x7f, 0x45, 0x22, 0x9d, 0xc8, 0x72}};

// GDI+ writes an array of these at the start of the caller's block and puts the strings they point
// to in the same block. The pointers are therefore good only while that block lives.
struct GdiCodecInfo
{
    CLSID clsid;
    GUID formatId;
    const WCHAR *codecName;
    const WCHAR *dllName;
    const WCHAR *formatDescription;
    const WCHAR *filenameExtension;
    const WCHAR *mimeType;
    DWORD flags, version, sigCount, sigSize;
    const BYTE *sigPattern;
    const BYTE *sigMask;
};

// Room for exactly one parameter behind the count. The value field is a pointer, so the number it
// refers to must outlive the call that receives this block.
struct GdiEncoderParameters
{
    UINT count;
    GUID guid;
    ULONG values;
    ULONG type;
    void *value;
};

// GDI+'s quality encoder parameter, and its value type "long".
const GUID kEncoderQuality = {0x1d5be4b5, 0xfa4a, 0x452d, {0x9c, 0xdd, 0x5d, 0xb3, 0x51, 0x05, 0xe7, 0xeb}};
const ULONG kEncoderValueLong = 4;

// Used only when a GDI+ bitmap is made from the loader's own image. Reading needs none of these,
// since locked frames are converted to 8 or 32 bits.
enum : INT
{
    kGdiFormat1Indexed = 0x00030101,
    kGdiFormat4Indexed = 0x00030402,
    kGdiFormat16RGB555 = 0x00021005,
    kGdiFormat24RGB = 0x00021808,
};

// These signatures are applied by a plain cast in GdiEntry, so the compiler cannot notice a wrong
// one. The int results are GDI+ status codes, with 0 for success.
typedef int(WINAPI *FromScan0Fn)(INT, INT, INT, INT, BYTE *, void **);
typedef int(WINAPI *SetPaletteFn)(void *, const GdiPalette *);
typedef int(WINAPI *SaveFileFn)(void *, const WCHAR *, const CLSID *, const GdiEncoderParameters *);
typedef int(WINAPI *SaveStreamFn)(void *, IStream *, const CLSID *, const GdiEncoderParameters *);
typedef int(WINAPI *CodecsSizeFn)(UINT *, UINT *);
typedef int(WINAPI *CodecsFn)(UINT, UINT, GdiCodecInfo *);
typedef BOOL(WINAPI *ThumbnailAbortFn)(void *);
typedef int(WINAPI *ThumbnailFn)(void *, UINT, UINT, void **, ThumbnailAbortFn, void *);
typedef int(WINAPI *StartupFn)(ULONG_PTR *, const GdiStartupInput *, void *);
typedef void(WINAPI *ShutdownFn)(ULONG_PTR);
typedef int(WINAPI *FromStreamFn)(IStream *, void **);
typedef int(WINAPI *FromFileFn)(const WCHAR *, void **);
typedef int(WINAPI *DisposeFn)(void *);
typedef int(WINAPI *FrameCountFn)(void *, const GUID *, UINT *);
typedef int(WINAPI *SelectFrameFn)(void *, const GUID *, UINT);
typedef int(WINAPI *PixelFormatFn)(void *, INT *);
typedef int(WINAPI *PaletteSizeFn)(void *, INT *);
typedef int(WINAPI *GetPaletteFn)(void *, GdiPalette *, INT);
typedef int(WINAPI *SideFn)(void *, UINT *);
typedef int(WINAPI *LockBitsFn)(void *, const GdiRect *, UINT, INT, GdiBitmapData *);
typedef int(WINAPI *UnlockBitsFn)(void *, GdiBitmapData *);

// The entry points, bound by these names.
const char *const kEntryNames[] = {
    "GdiplusStartup",
    "GdiplusShutdown",
    "GdipCreateBitmapFromStream",
    "GdipCreateBitmapFromFile",
    "GdipCreateBitmapFromScan0",
    "GdipDisposeImage",
    "GdipImageGetFrameCount",
    "GdipImageSelectActiveFrame",
    "GdipGetImagePixelFormat",
    "GdipGetImageThumbnail",
    "GdipGetImagePaletteSize",
    "GdipGetImagePalette",
    "GdipSetImagePalette",
    "GdipGetImageWidth",
    "GdipGetImageHeight",
    "GdipBitmapLockBits",
    "GdipBitmapUnlockBits",
    "GdipSaveImageToFile",
    "GdipSaveImageToStream",
    "GdipGetImageDecodersSize",
    "GdipGetImageDecoders",
    "GdipGetImageEncodersSize",
    "GdipGetImageEncoders",
    "GdipGetImageFlags",
};

// Each value is the index of its name in kEntryNames and of its address in the binding. The
// assertion below compares only the counts: two names in a different order here and there would
// still compile, and calls would then reach the wrong function.
enum Entry
{
    eStartup,
    eShutdown,
    eFromStream,
    eFromFile,
    eFromScan0,
    eDispose,
    eFrameCount,
    eSelectFrame,
    ePixelFormat,
    eThumbnail,
    ePaletteSize,
    eGetPalette,
    eSetPalette,
    eWidth,
    eHeight,
    eLockBits,
    eUnlockBits,
    eSaveFile,
    eSaveStream,
    eDecodersSize,
    eDecoders,
    eEncodersSize,
    eEncoders,
    eFlags,
    eEntryCount
};

static_assert(sizeof(kEntryNames) / sizeof(kEntryNames[0]) == eEntryCount, "one name per entry point");

// The process-wide binding.  Loaders on several threads acquire and release
// it, so the count, the library and the entry points change only under the
// lock: the library is never unloaded under a running operation.
struct GdiPlusBinding
{
    SRWLOCK lock = SRWLOCK_INIT;
    // Operations now holding the binding. The step from 0 to 1 loads the library and the step from
    // 1 to 0 unloads it; nested holds only move the number.
    int32_t count = 0;
    HMODULE library = nullptr;
    // Written by GDI+ at startup and handed back at shutdown.
    ULONG_PTR token = 0;
    // An address is null while the library is not loaded, and also when the loaded library does
    // not export the name, so callers test the slot before they call through it.
    FARPROC entries[eEntryCount] = {};
};

GdiPlusBinding s_gdi;
// When set, SaveAVI calls this in place of AVIStreamWrite, and its result decides whether the save
// fails.
NGLMediaLoader::AVIWriteSeam s_pfnAviWriteSeam = nullptr;
// Consulted only when a first hold is about to load the library; setting it leaves an already
// loaded library bound.
bool s_bGdiPlusRefused = false;
NGLMediaLoader::GdiSaveSeam s_pfnGdiSaveSeam = nullptr;

// Does no null check and takes no lock. The caller must hold a count, have tested the slot, and
// name the function type that belongs to the entry.
template <typename T> T GdiEntry(Entry e)
{
    return reinterpret_cast<T>(reinterpret_cast<void *>(s_gdi.entries[e]));
}

// Holds one count of the binding for the life of an operation.
struct GdiPlusUse
{
    // Methods that hold a use call others that take their own; the inner one just raises and
    // lowers the count. Copying is deleted because a copy would release a count that it had not
    // acquired.
    GdiPlusUse() { NGLMediaLoader::AcquireGdiPlus(); }
    ~GdiPlusUse() { NGLMediaLoader::ReleaseGdiPlus(); }
    GdiPlusUse(const GdiPlusUse &) = delete;
    GdiPlusUse &operator=(const GdiPlusUse &) = delete;
};

// The lowest line in memory and the distance between lines, whichever way
// the header walks them.
uint8_t *LowestLine(NGL_IMAGE_INFO *pImage)
{
    if (pImage->bytesPerLine >= 0)
        return pImage->pixels;
    return pImage->pixels + int64_t(pImage->bytesPerLine) * (pImage->height - 1);
}

uint32_t LineStep(const NGL_IMAGE_INFO *pImage)
{
    // Widened before the negation, because the most negative 32-bit value has no positive
    // counterpart in 32 bits.
    return static_cast<uint32_t>(pImage->bytesPerLine < 0 ? -int64_t(pImage->bytesPerLine) : pImage->bytesPerLine);
}

// An 8-bit path in the system code page as UTF-16.
std::vector<WCHAR> WidePath(const char *pszPath)
{
    std::vector<WCHAR> wide(1, 0);
    const int n = MultiByteToWideChar(CP_ACP, 0, pszPath, -1, nullptr, 0);
    if (n > 0)
    {
        wide.resize(static_cast<size_t>(n));
        MultiByteToWideChar(CP_ACP, 0, pszPath, -1, wide.data(), n);
    }
    return wide;
}

// Compares colours without their top byte, so alpha or reserved bits do not matter: entry 0x80
// must be 0x808080. A shorter table is not a ramp, even when its entries are grey.
bool IsGreyRamp(const uint32_t *pPalette, uint32_t nCount)
{
    if (nCount != 256)
        return false;
    for (uint32_t i = 0; i < 256; ++i)
        if ((pPalette[i] & 0x00FFFFFFu) != (i | i << 8 | i << 16))
            return false;
    return true;
}

bool IsDIBDepth(uint32_t nDepth)
{
    return nDepth == 1 || nDepth == 4 || nDepth == 8 || nDepth == 16 || nDepth == 24 || nDepth == 32;
}

// A DIB frame of a bounded size: an info header of at least 40 bytes,
// uncompressed, of a known depth, within the BMP limits (a top-down frame,
// negative height, by its line count).
bool IsUsableDIB(const BITMAPINFOHEADER *pHeader)
{
    return pHeader != nullptr && pHeader->biSize >= 40 && pHeader->biCompression == BI_RGB && pHeader->biWidth >= 1 &&
           pHeader->biHeight != 0 && pHeader->biHeight >= -static_cast<LONG>(NGLMediaLoader::kMaxBitmapSide) &&
           IsDIBDepth(pHeader->biBitCount) &&
           NGLMediaLoader::DIBLineBytes(pHeader->biBitCount, pHeader->biWidth) != 0 &&
           pHeader->biHeight <= static_cast<LONG>(NGLMediaLoader::kMaxBitmapSide) &&
           uint64_t(NGLMediaLoader::DIBLineBytes(pHeader->biBitCount, pHeader->biWidth)) *
                   uint32_t(pHeader->biHeight < 0 ? -pHeader->biHeight : pHeader->biHeight) <=
               NGLMediaLoader::kMaxBitmapPixelBytes;
}

// A 48-byte view over DIB pixels (bottom-up lines of p bytes).
void DIBView(NGL_IMAGE_INFO &view, const BITMAPINFOHEADER *pHeader, const uint32_t *pPalette, uint32_t nColors,
             const void *pBits)
{
    std::memset(&view, 0, sizeof(view));
    view.headerSize = NGL_IMAGE_VIEW_HEADER_SIZE;
    const uint32_t depth = pHeader->biBitCount;
    view.format = depth <= 8 ? NGL_FORMAT_FLAG_PALETTE | NGL_FORMAT_RGB : NGL_FORMAT_RGB;
    if (depth <= 8)
    {
        view.palette = const_cast<uint32_t *>(pPalette);
        view.paletteCount = nColors;
    }
    view.width = pHeader->biWidth;
    view.height = pHeader->biHeight;
    view.bitsPerPixel = depth;
    const uint32_t p = NGLMediaLoader::DIBLineBytes(depth, pHeader->biWidth);
    view.bytesPerLine = static_cast<int32_t>(p);
    view.imageSize = static_cast<int32_t>(p * static_cast<uint32_t>(pHeader->biHeight));
    view.pixels = static_cast<uint8_t *>(const_cast<void *>(pBits));
}

// The colour count of a DIB's table: biClrUsed when set and within
// 2^depth, else 2^depth; none above 8 bits.
uint32_t DIBColors(const BITMAPINFOHEADER *pHeader)
{
    if (pHeader->biBitCount > 8)
        return 0;
    const uint32_t full = 1u << pHeader->biBitCount;
    return pHeader->biClrUsed != 0 && pHeader->biClrUsed <= full ? pHeader->biClrUsed : full;
}

// Accepts null, so callers can dispose whatever they ended up with on one common path. It must run
// while the caller still holds the binding, or the slot is already cleared and the bitmap stays.
void DisposeGdiImage(void *pImage)
{
    if (pImage != nullptr && s_gdi.entries[eDispose] != nullptr)
        GdiEntry<DisposeFn>(eDispose)(pImage);
}

// Every frame of a bitmap just made into the loader; the bitmap is
// disposed.
NSLResult FramesOfBitmap(NGLMediaLoader &loader, bool bMade, void *pBitmap, uint32_t nFormat, uint32_t nBitsPerPixel)
{
    // A bitmap that was not made becomes result 1 without being read. The frames hold their own
    // pixel buffers, so the bitmap can be disposed before they are normalized.
    const NSLResult result =
        bMade && pBitmap != nullptr ? loader.ReadGdiPlusFrames(pBitmap, nFormat, nBitsPerPixel) : 1;
    DisposeGdiImage(pBitmap);
    return result == 0 ? loader.NormalizeFormat(nFormat, nBitsPerPixel) : result;
}

// The codec records of GDI+ (decoders or encoders), or false.
bool ReadCodecs(Entry eSize, Entry eList, std::vector<uint8_t> &block, UINT &count)
{
    count = 0;
    UINT size = 0;
    if (s_gdi.entries[eSize] == nullptr || s_gdi.entries[eList] == nullptr ||
        GdiEntry<CodecsSizeFn>(eSize)(&count, &size) != 0 || uint64_t(count) * sizeof(GdiCodecInfo) > size)
        return false;
    block.assign(size + sizeof(GdiCodecInfo), 0);
    return GdiEntry<CodecsFn>(eList)(count, size, reinterpret_cast<GdiCodecInfo *>(block.data())) == 0;
}

NSLResult FillCodecList(Entry eSize, Entry eList, NGLMediaLoader::NCodecList &list)
{
    GdiPlusUse use;
    std::vector<uint8_t> block;
    UINT count = 0;
    if (!ReadCodecs(eSize, eList, block, count))
        return 1;
    // Emptied only once the records have been read, so a failed query leaves the caller's list as
    // it was. A failure to add later on returns with the entries added so far still in it.
    list.RemoveAll();
    const GdiCodecInfo *pCodecs = reinterpret_cast<const GdiCodecInfo *>(block.data());
    for (UINT i = 0; i < count; ++i)
    {
        NGLMediaLoader::NCodecInfo *pInfo = new NGLMediaLoader::NCodecInfo;
        pInfo->m_strCodecName = pCodecs[i].codecName != nullptr ? pCodecs[i].codecName : L"";
        pInfo->m_strDllName = pCodecs[i].dllName != nullptr ? pCodecs[i].dllName : L"";
        pInfo->m_strFormatDescription = pCodecs[i].formatDescription != nullptr ? pCodecs[i].formatDescription : L"";
        pInfo->m_strFilenameExtension = pCodecs[i].filenameExtension != nullptr ? pCodecs[i].filenameExtension : L"";
        pInfo->m_strMimeType = pCodecs[i].mimeType != nullptr ? pCodecs[i].mimeType : L"";
        // A negative index means that the list did not take the record, which then still belongs
        // to this function.
        if (list.Add(pInfo) < 0)
        {
            delete pInfo;
            return 1;
        }
    }
    return 0;
}

// The encoder parameters of a quality (none below 0), told to the seam.
const GdiEncoderParameters *QualityParameters(int32_t nQuality, GdiEncoderParameters &params, ULONG &value)
{
    if (s_pfnGdiSaveSeam != nullptr)
        s_pfnGdiSaveSeam(nQuality >= 0, nQuality >= 0 ? static_cast<uint32_t>(std::min(nQuality, 100)) : 0);
    if (nQuality < 0)
        return nullptr;
    value = static_cast<ULONG>(std::min(nQuality, 100));
    params = {1, kEncoderQuality, 1, kEncoderValueLong, &value};
    return &params;
}

// Carries the loader's callback and its arguments through the single void pointer that GDI+ passes
// back. It lives on the caller's stack, which suffices because the thumbnail is made before that
// call returns.
struct ThumbnailAbort
{
    NGLMediaLoader *pLoader;
    NGLImage::ProgressCallback pfnProgress;
    uint32_t nUserValue;
};

BOOL WINAPI AbortThumbnail(void *pData)
{
    const ThumbnailAbort *pAbort = static_cast<const ThumbnailAbort *>(pData);
    // GDI+ gives no progress figure, so the callback is told 0 of 1. A nonzero answer from it
    // makes GDI+ give up the thumbnail.
    return pAbort->pfnProgress(pAbort->pLoader, pAbort->nUserValue, 0, 1) != 0;
}

// Draws a source onto a target through an image drawing context; 0 when
// drawn.
int32_t DrawOnto(NGL_IMAGE_DRAW_CONTEXT *pContext, NGL_IMAGE_INFO *pTarget, const NGL_DRAW_PARAM &request)
{
    if (pContext->AttachTarget(pContext, pTarget, nullptr, nullptr) != 0)
        return 1;
    const int32_t prepared = pContext->PrepareDrawImage(pContext, &request);
    return prepared == 0 ? pContext->DrawImage(pContext) : prepared;
}

// The drawing flags of a layer's blend mode when layers are composed.
uint32_t BlendFlags(const char *pszKey)
{
    const struct
    {
        char key[5];
        uint32_t flags;
    } modes[] = {{"mul ", 0x82880001u}, {"scrn", 0x80880001u}, {"div ", 0x83880001u}, {"hLit", 0x81880001u}};
    for (const auto &mode : modes)
        if (std::memcmp(pszKey, mode.key, 4) == 0)
            return mode.flags;
    return 0x00880001u;
}

} // namespace

NGLMediaLoader::NGLMediaLoader() {}

NGLMediaLoader::~NGLMediaLoader() {}

// Rounds the line up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, 120 + 31 = 151, 151
// >> 3 = 18, and clearing the low two bits gives 16 bytes for 15 bytes of pixels. Zero means an
// unusable size; a depth of 0 also ends there, as 31 >> 3 = 3 is masked to 0.
uint32_t NGLMediaLoader::DIBLineBytes(uint32_t nBitsPerPixel, int32_t nWidth)
{
    if (nWidth < 1 || static_cast<uint32_t>(nWidth) > kMaxBitmapSide || nBitsPerPixel > 32)
        return 0;
    const uint64_t bits = uint64_t(nBitsPerPixel) * static_cast<uint32_t>(nWidth) + 31;
    return static_cast<uint32_t>((bits >> 3) & ~uint64_t(3));
}

// Returns a pointer into the caller's string, or to its terminator when there is no extension. A
// separator forgets the dot seen before it, so "a.b\c" has none, while "x.tar.gz" gives "gz".
const char *NGLMediaLoader::GetExtension(const char *pszPath)
{
    if (pszPath == nullptr)
        return "";
    const char *pDot = nullptr;
    const char *p = pszPath;
    while (*p != 0)
    {
        // In double-byte code pages the second byte of a character can equal a backslash, so both
        // bytes are skipped together. The test of p[1] keeps a lone lead byte at the end from
        // carrying the scan past the terminator.
        if (IsDBCSLeadByte(static_cast<BYTE>(*p)) && p[1] != 0)
        {
            p += 2;
            continue;
        }
        if (*p == '/' || *p == '\\')
            pDot = nullptr;
        else if (*p == '.')
            pDot = p;
        ++p;
    }
    return pDot != nullptr ? pDot + 1 : p;
}

// ---------------------------------------------------------------------------
// The GDI+ binding

void NGLMediaLoader::AcquireGdiPlus()
{
    AcquireSRWLockExclusive(&s_gdi.lock);
    if (__atomic_add_fetch(&s_gdi.count, 1, __ATOMIC_SEQ_CST) == 1)
    {
        // The AVI library works through COM, so COM is initialized on this thread before
        // AVIFileInit. The latter is balanced by AVIFileExit in the last release, which lets
        // SaveAVI rely on holding this binding alone.
        CoInitialize(nullptr);
        AVIFileInit();
        if (s_gdi.library == nullptr && !s_bGdiPlusRefused)
            s_gdi.library = LoadLibraryA("gdiplus.dll");
        if (s_gdi.library != nullptr)
        {
            for (int i = 0; i < eEntryCount; ++i)
                s_gdi.entries[i] = GetProcAddress(s_gdi.library, kEntryNames[i]);
            if (s_gdi.entries[eStartup] != nullptr)
            {
                GdiStartupInput input = {1, nullptr, FALSE, FALSE};
                GdiEntry<StartupFn>(eStartup)(&s_gdi.token, &input, nullptr);
            }
        }
    }
    ReleaseSRWLockExclusive(&s_gdi.lock);
}

// A release without a matching acquire changes nothing, because the count is tested first.
// Shutdown must come before FreeLibrary, since its code lies in the library. The slots are cleared
// afterwards so that no test can find an address in unloaded memory.
void NGLMediaLoader::ReleaseGdiPlus()
{
    AcquireSRWLockExclusive(&s_gdi.lock);
    if (s_gdi.count > 0 && __atomic_sub_fetch(&s_gdi.count, 1, __ATOMIC_SEQ_CST) == 0)
    {
        if (s_gdi.entries[eShutdown] != nullptr)
            GdiEntry<ShutdownFn>(eShutdown)(s_gdi.token);
        if (s_gdi.library != nullptr)
            FreeLibrary(s_gdi.library);
        s_gdi.library = nullptr;
        s_gdi.token = 0;
        std::fill(std::begin(s_gdi.entries), std::end(s_gdi.entries), nullptr);
        AVIFileExit();
    }
    ReleaseSRWLockExclusive(&s_gdi.lock);
}

// Reports the present state and loads nothing, so it is false whenever no operation holds the
// binding. The shared lock keeps it from seeing a half-filled table.
bool NGLMediaLoader::IsGdiPlusAvailable()
{
    AcquireSRWLockShared(&s_gdi.lock);
    const bool available = s_gdi.library != nullptr && s_gdi.entries[eShutdown] != nullptr;
    ReleaseSRWLockShared(&s_gdi.lock);
    return available;
}

int32_t NGLMediaLoader::GetGdiPlusUsageCount()
{
    // Read without the lock, which is why the changes to the count are atomic although they are
    // made under it.
    return __atomic_load_n(&s_gdi.count, __ATOMIC_SEQ_CST);
}

// Takes effect at the next acquisition that finds the count at 0 and no library loaded.
void NGLMediaLoader::SetGdiPlusRefused(bool bRefused)
{
    AcquireSRWLockExclusive(&s_gdi.lock);
    s_bGdiPlusRefused = bRefused;
    ReleaseSRWLockExclusive(&s_gdi.lock);
}

void NGLMediaLoader::SetAVIWriteSeam(AVIWriteSeam pfnSeam)
{
    s_pfnAviWriteSeam = pfnSeam;
}

// ---------------------------------------------------------------------------
// Loading

NSLResult NGLMediaLoader::LoadFile(const char *pszPath, uint32_t nFormat, uint32_t nBitsPerPixel, int32_t nFrameLimit,
                                   uint32_t nByteBudget)
{
    // The extension only chooses which reader goes first. If that one rejects the contents,
    // control falls through to LoadImage and then to GDI+, so a JPEG named "x.bmp" can still load.
    // A file that cannot be opened ends the load at once with the open error, except for "avi",
    // where the general open below decides.
    DeleteImage();
    const char *pszExt = GetExtension(pszPath);
    if (lstrcmpiA(pszExt, "bmp") == 0)
    {
        NRawFile file;
        const NSLResult opened = file.Open(pszPath, NSLFileObject::modeRead | NSLFileObject::shareRead);
        if (opened != 0)
            return opened;
        if (LoadBMP(&file, nFormat, nBitsPerPixel) == 0)
            return 0;
    }
    else if (lstrcmpiA(pszExt, "psd") == 0)
    {
        NRawFile file;
        const NSLResult opened = file.Open(pszPath, NSLFileObject::modeRead | NSLFileObject::shareRead);
        if (opened != 0)
            return opened;
        if (LoadPSD(&file, nFormat, nBitsPerPixel, nFrameLimit, nByteBudget) == 0)
            return 0;
    }
    else if (lstrcmpiA(pszExt, "avi") == 0)
    {
        if (LoadAVI(pszPath, nFormat, nBitsPerPixel, nFrameLimit, nByteBudget) == 0)
            return 0;
    }
    {
        // The braces end this file object's life before GDI+ opens the same path by itself.
        NRawFile file;
        const NSLResult opened = file.Open(pszPath, NSLFileObject::modeRead | NSLFileObject::shareRead);
        if (opened != 0)
            return opened;
        if (LoadImage(&file, nullptr, 0) == 0)
        {
            // With the mark-alpha request, a picture read by LoadImage is normalized with format 0
            // and depth 0 in place of the caller's values. The other readers receive the request
            // unchanged.
            const bool keep = nFormat == kNormalizeMarkAlpha;
            return NormalizeFormat(keep ? 0 : nFormat, keep ? 0 : nBitsPerPixel);
        }
    }
    return LoadWithGdiPlus(pszPath, nFormat, nBitsPerPixel);
}

NSLResult NGLMediaLoader::LoadFromStream(NSLFileObject *pFile, uint32_t nFormat, uint32_t nBitsPerPixel)
{
    if (pFile == nullptr)
        return 1;
    // Pictures may lie in the middle of a larger stream, so retries go back to this position and
    // not to 0. A reader that gives up leaves the position wherever it stopped, so the seek before
    // the next attempt is required.
    const uint32_t start = pFile->GetPosition();
    if (LoadImage(pFile, nullptr, 0) == 0)
    {
        const bool keep = nFormat == kNormalizeMarkAlpha;
        return NormalizeFormat(keep ? 0 : nFormat, keep ? 0 : nBitsPerPixel);
    }
    pFile->Seek(static_cast<int32_t>(start), NSLFileObject::FromBegin);
    if (LoadBMP(pFile, nFormat, nBitsPerPixel) == 0)
        return 0;
    pFile->Seek(static_cast<int32_t>(start), NSLFileObject::FromBegin);
    // The two zeros mean no layer limit and no byte budget, which composes all layers of the
    // document on one canvas.
    if (LoadPSD(pFile, nFormat, nBitsPerPixel, 0, 0) == 0)
        return 0;
    pFile->Seek(static_cast<int32_t>(start), NSLFileObject::FromBegin);
    return LoadStreamWithGdiPlus(pFile, nFormat, nBitsPerPixel);
}

NSLResult NGLMediaLoader::LoadBMP(NSLFileObject *pFile, uint32_t nFormat, uint32_t nBitsPerPixel)
{
    DeleteImage();
    if (pFile == nullptr)
        return 1;
    // The pixel offset in the file header counts from the start of the BMP, so the start is kept
    // for the seek below.
    const uint32_t start = pFile->GetPosition();
    uint8_t fileHeader[14];
    if (pFile->Read(fileHeader, 14) != 14 || fileHeader[0] != 'B' || fileHeader[1] != 'M')
        return 1;
    uint16_t reserved1, reserved2;
    uint32_t offset;
    std::memcpy(&reserved1, fileHeader + 6, 2);
    std::memcpy(&reserved2, fileHeader + 8, 2);
    std::memcpy(&offset, fileHeader + 10, 4);
    // 54 is the 14-byte file header plus the 40-byte info header; a smaller offset would place the
    // pixels inside the headers.
    if (reserved1 != 0 || reserved2 != 0 || offset < 54)
        return 1;
    BITMAPINFOHEADER info;
    if (pFile->Read(&info, 40) != 40 || info.biSize != 40 || info.biCompression != BI_RGB)
        return 1;
    // Top-down bitmaps are not provided for; sizes stay within the limits
    // so that the line length and the pixel section cannot wrap.
    const uint32_t p = DIBLineBytes(info.biBitCount, info.biWidth);
    if (p == 0 || info.biHeight < 1 || info.biHeight > static_cast<LONG>(kMaxBitmapSide) ||
        uint64_t(p) * uint32_t(info.biHeight) > kMaxBitmapPixelBytes)
        return 1;
    uint32_t colors = 0;
    uint32_t table[256];
    if (info.biBitCount == 1 || info.biBitCount == 4 || info.biBitCount == 8)
    {
        const uint32_t full = 1u << info.biBitCount;
        // Tested before the read, so at most 256 entries, or 1024 bytes, go into the table on the
        // stack.
        if (info.biClrUsed > full)
            return 1;
        colors = info.biClrUsed != 0 ? info.biClrUsed : full;
        if (pFile->Read(table, colors * 4) != colors * 4)
            return 1;
    }
    else if (info.biBitCount != 16 && info.biBitCount != 24 && info.biBitCount != 32)
        return 1;
    NGL_IMAGE_INFO *pImage = nglCreateImageBuffer(colors != 0 ? NGL_FORMAT_FLAG_PALETTE | NGL_FORMAT_RGB : 1,
                                                  info.biWidth, info.biHeight, info.biBitCount, 0);
    if (pImage == nullptr)
        return 1;
    if (colors != 0 && pImage->palette != nullptr)
    {
        const uint32_t n = std::min(pImage->paletteCount, colors);
        std::memcpy(pImage->palette, table, n * 4);
        // A complete grey ramp is marked as format 2 and is no longer treated as a general
        // palette; CreatePackedDIB regenerates the ramp for that format.
        if (n == 256 && IsGreyRamp(table, 256))
            pImage->format = 2;
    }
    SetSingleFrame(pImage);
    if (m_pImage == nullptr)
        return 1;
    // Goes to the stated offset instead of reading on, because there may be a gap between the
    // colour table and the pixels.
    pFile->Seek(static_cast<int32_t>(start + offset), NSLFileObject::FromBegin);
    uint8_t *pLine = LowestLine(pImage);
    const uint32_t step = LineStep(pImage);
    // The file's padded line and the buffer's line may differ in length. The common part is read,
    // and the rest of a longer file line is skipped, so that the next read starts on a line
    // boundary.
    const uint32_t n = std::min(p, step);
    for (int32_t y = 0; y < info.biHeight; ++y, pLine += step)
    {
        // A short read ends the loop but not the load: a truncated file keeps the lines read so
        // far and is still normalized and returned.
        if (pFile->Read(pLine, n) != n)
            break;
        if (p > n)
            pFile->Seek(static_cast<int32_t>(p - n), NSLFileObject::FromCurrent);
    }
    nglFlipImageVertical(pImage);
    return NormalizeFormat(nFormat, nBitsPerPixel);
}

// Calls AVIFileInit and AVIFileExit itself and holds no GDI+ count, since it needs nothing from
// GDI+. Failures set result and run down to one common cleanup, so the AVI objects are released on
// all paths.
NSLResult NGLMediaLoader::LoadAVI(const char *pszPath, uint32_t nFormat, uint32_t nBitsPerPixel, int32_t nFrameLimit,
                                  uint32_t nByteBudget)
{
    CoInitialize(nullptr);
    AVIFileInit();
    DeleteImage();
    NSLResult result = 1;
    PAVIFILE pAvi = nullptr;
    PAVISTREAM pStream = nullptr;
    PGETFRAME pFrames = nullptr;
    AVIFILEINFOA fileInfo;
    if (pszPath != nullptr && AVIFileOpenA(&pAvi, pszPath, OF_READ, nullptr) == 0 &&
        AVIFileInfoA(pAvi, &fileInfo, sizeof(fileInfo)) == 0)
    {
        // Takes the first video stream. A candidate of another kind, such as sound, is released at
        // once, and the loop condition stops as soon as one is kept.
        for (DWORD i = 0; i < fileInfo.dwStreams && pStream == nullptr; ++i)
        {
            PAVISTREAM pCandidate = nullptr;
            if (AVIFileGetStream(pAvi, &pCandidate, 0, static_cast<LONG>(i)) != 0 || pCandidate == nullptr)
                continue;
            AVISTREAMINFOA streamInfo;
            if (AVIStreamInfoA(pCandidate, &streamInfo, sizeof(streamInfo)) == 0 &&
                streamInfo.fccType == streamtypeVIDEO)
                pStream = pCandidate;
            else
                AVIStreamRelease(pCandidate);
        }
    }
    if (pStream != nullptr)
    {
        pFrames = AVIStreamGetFrameOpen(pStream, nullptr);
        // The value 1 is no address: in place of a header it asks the AVI library for the best
        // display format. It is the second attempt, after the decoder's default choice has failed.
        if (pFrames == nullptr)
            pFrames = AVIStreamGetFrameOpen(pStream, reinterpret_cast<LPBITMAPINFOHEADER>(1));
    }
    if (pFrames != nullptr)
    {
        const LONG length = AVIStreamLength(pStream);
        LONG count = length;
        // Zero means no limit. The total time below is computed from the full length, so a limit
        // on the frames does not shorten it.
        if (nFrameLimit != 0 && nFrameLimit < count)
            count = nFrameLimit;
        m_nTotalTime = static_cast<uint32_t>(AVIStreamSampleToTime(pStream, length));
        uint32_t budget = nByteBudget;
        result = 0;
        for (LONG i = 0; i < count; ++i)
        {
            const BITMAPINFOHEADER *pDib = static_cast<const BITMAPINFOHEADER *>(AVIStreamGetFrame(pFrames, i));
            if (!IsUsableDIB(pDib))
            {
                result = 1;
                break;
            }
            const uint32_t colors = DIBColors(pDib);
            // The table begins after biSize bytes, which may be more than 40. Above 8 bits no
            // table is counted, and the pixels begin right there.
            const uint32_t *pTable =
                reinterpret_cast<const uint32_t *>(reinterpret_cast<const uint8_t *>(pDib) + pDib->biSize);
            NGL_IMAGE_INFO view;
            // DIBView computes the image size from the height, so a top-down frame is described by
            // a copy of its header with the height made positive.
            BITMAPINFOHEADER upright = *pDib;
            upright.biHeight = pDib->biHeight < 0 ? -pDib->biHeight : pDib->biHeight;
            DIBView(view, &upright, pTable, colors, pTable + (pDib->biBitCount <= 8 ? colors : 0));
            if (pDib->biHeight < 0)
            {
                // A top-down frame (as video tools write raw frames): the
                // view starts at its bottom line, as a bottom-up one does.
                view.pixels += int64_t(view.bytesPerLine) * (view.height - 1);
                view.bytesPerLine = -view.bytesPerLine;
            }
            // The frame belongs to the decoder, which may reuse its memory for the next one, so it
            // is copied before the loop goes on.
            NGL_IMAGE_INFO *pCopy = nglCopyImageBuffer(&view, 0);
            if (pCopy == nullptr)
            {
                result = 1;
                break;
            }
            nglFlipImageVertical(pCopy);
            AddFrame(pCopy);
            m_sequence.Add(static_cast<uint32_t>(i));
            const uint32_t bytes = static_cast<uint32_t>(view.imageSize);
            if (budget != 0)
            {
                // The frame that reaches the budget is kept and is the last. With a budget of 1000
                // and frames of 400 bytes, 600 and then 200 remain, and the third frame is added
                // before the loop ends.
                if (bytes >= budget)
                    break;
                budget -= bytes;
            }
        }
    }
    // Released in the reverse of the order in which they were obtained: the decoder reads from the
    // stream, and the stream from the file.
    if (pFrames != nullptr)
        AVIStreamGetFrameClose(pFrames);
    if (pStream != nullptr)
        AVIStreamRelease(pStream);
    if (pAvi != nullptr)
        AVIFileRelease(pAvi);
    AVIFileExit();
    if (result != 0)
        return 1;
    m_iPosition = 0;
    ResetPosition();
    return NormalizeFormat(nFormat, nBitsPerPixel);
}

NSLResult NGLMediaLoader::LoadWithGdiPlus(const char *pszPath, uint32_t nFormat, uint32_t nBitsPerPixel)
{
    // Declared first so that it is destroyed last: the bitmap is read and disposed inside the
    // return expression, while the count is still held.
    GdiPlusUse use;
    DeleteImage();
    void *pBitmap = nullptr;
    const bool made = pszPath != nullptr && s_gdi.entries[eFromFile] != nullptr &&
                      GdiEntry<FromFileFn>(eFromFile)(WidePath(pszPath).data(), &pBitmap) == 0;
    return FramesOfBitmap(*this, made, pBitmap, nFormat, nBitsPerPixel);
}

NSLResult NGLMediaLoader::LoadStreamWithGdiPlus(NSLFileObject *pFile, uint32_t nFormat, uint32_t nBitsPerPixel)
{
    GdiPlusUse use;
    DeleteImage();
    if (pFile == nullptr || s_gdi.entries[eFromStream] == nullptr)
        return 1;
    // The block holds the bytes from the file's position to its end: the
    // decoder is never handed bytes that were not read from the file.
    const uint32_t position = pFile->GetPosition();
    const uint32_t length = pFile->GetLength();
    // Also keeps the subtraction below from wrapping when the position is at or beyond the end.
    if (length <= position)
        return 1;
    const uint32_t size = length - position;
    // CreateStreamOnHGlobal requires a movable block, hence the lock and unlock around the read.
    HGLOBAL hBlock = GlobalAlloc(GMEM_MOVEABLE, size);
    if (hBlock == nullptr)
        return 1;
    void *pBytes = GlobalLock(hBlock);
    if (pBytes == nullptr)
    {
        GlobalFree(hBlock);
        return 1;
    }
    const uint32_t read = pFile->Read(pBytes, size);
    GlobalUnlock(hBlock);
    IStream *pStream = nullptr;
    // TRUE passes the block to the stream, so after success it is freed with the stream and must
    // not be freed here. On failure it still belongs to this method.
    if (read != size || CreateStreamOnHGlobal(hBlock, TRUE, &pStream) != S_OK || pStream == nullptr)
    {
        GlobalFree(hBlock);
        return 1;
    }
    void *pBitmap = nullptr;
    const bool made = GdiEntry<FromStreamFn>(eFromStream)(pStream, &pBitmap) == 0;
    pStream->Release();
    return FramesOfBitmap(*this, made, pBitmap, nFormat, nBitsPerPixel);
}

NSLResult NGLMediaLoader::ReadGdiPlusFrames(void *pGdiImage, uint32_t nFormat, uint32_t nBitsPerPixel)
{
    GdiPlusUse use;
    UINT count = 1;
    if (s_gdi.entries[eFrameCount] != nullptr)
    {
        m_nTotalTime = 0;
        UINT asked = 0;
        // A still picture fails this query or answers 0, and is then read as one frame. A larger
        // answer is cut to the longest sequence the loader allows.
        if (GdiEntry<FrameCountFn>(eFrameCount)(pGdiImage, &kFrameDimensionTime, &asked) == 0 && asked != 0)
            count = std::min<UINT>(asked, kMaxSequenceLength);
        // The time is a default per frame; delays stored in the picture are not consulted.
        m_nTotalTime = count * kDefaultFrameTime;
    }
    for (UINT i = 0; i < count; ++i)
    {
        // The status is ignored on purpose of the flow below: a picture without a time dimension
        // refuses the selection, and its only frame is read as it stands.
        if (s_gdi.entries[eSelectFrame] != nullptr)
            GdiEntry<SelectFrameFn>(eSelectFrame)(pGdiImage, &kFrameDimensionTime, i);
        NGL_IMAGE_INFO *pFrame = ReadGdiPlusFrame(pGdiImage, nFormat);
        if (pFrame == nullptr)
            return 1;
        AddFrame(pFrame);
        m_sequence.Add(i);
    }
    m_iPosition = 0;
    ResetPosition();
    return NormalizeFormat(nFormat, nBitsPerPixel);
}

// Returns a new buffer that the caller adds to its frames, or null. The bitmap is neither disposed
// nor changed apart from the temporary lock.
NGL_IMAGE_INFO *NGLMediaLoader::ReadGdiPlusFrame(void *pGdiImage, uint32_t nFormat)
{
    GdiPlusUse use;
    const Entry needed[] = {ePixelFormat, eWidth, eHeight, eLockBits, eUnlockBits};
    for (Entry e : needed)
        if (s_gdi.entries[e] == nullptr)
            return nullptr;
    INT pixelFormat = 0;
    if (pGdiImage == nullptr || GdiEntry<PixelFormatFn>(ePixelFormat)(pGdiImage, &pixelFormat) != 0)
        return nullptr;
    INT lockFormat;
    uint32_t format, depth;
    // The source's own alpha is tested first, then its palette, then what the caller asked for. A
    // 1-bit source, 0x00030101, has the indexed bit and is locked as 8 bits; a 24-bit one,
    // 0x00021808, has neither bit and is locked as 32 bits, with alpha if nFormat wants it.
    if (pixelFormat & kGdiFormatAlpha)
        lockFormat = kGdiFormat32PARGB, format = NGL_FORMAT_FLAG_ALPHA | NGL_FORMAT_RGB, depth = 32;
    else if (pixelFormat & kGdiFormatIndexed)
        lockFormat = kGdiFormat8Indexed, format = NGL_FORMAT_FLAG_PALETTE | NGL_FORMAT_RGB, depth = 8;
    else if (nFormat & NGL_FORMAT_FLAG_ALPHA)
        lockFormat = kGdiFormat32ARGB, format = NGL_FORMAT_FLAG_ALPHA | NGL_FORMAT_RGB, depth = 32;
    else
        lockFormat = kGdiFormat32RGB, format = NGL_FORMAT_RGB, depth = 32;
    std::vector<uint8_t> paletteBlock;
    const GdiPalette *pPalette = nullptr;
    uint32_t clip = 0;
    if (depth == 8)
    {
        INT size = 0;
        if (s_gdi.entries[ePaletteSize] == nullptr || s_gdi.entries[eGetPalette] == nullptr ||
            GdiEntry<PaletteSizeFn>(ePaletteSize)(pGdiImage, &size) != 0 ||
            size < static_cast<INT>(sizeof(GdiPalette) - 4))
            return nullptr;
        // GDI+ may ask for as little as the 8-byte head; the extra 4 bytes make the block at least
        // as large as the declared struct.
        paletteBlock.resize(static_cast<size_t>(size) + 4);
        GdiPalette *pBlock = reinterpret_cast<GdiPalette *>(paletteBlock.data());
        if (GdiEntry<GetPaletteFn>(eGetPalette)(pGdiImage, pBlock, size) != 0)
            return nullptr;
        // Limits the count to what fits in the block, whatever GDI+ reports: 1032 bytes hold (1032
        // - 8) / 4 = 256 entries.
        pBlock->count = std::min<UINT>(pBlock->count, (static_cast<UINT>(size) - 8) / 4);
        pPalette = pBlock;
        if (pBlock->flags & kGdiPaletteGrey)
            format = 2;
        else if (pBlock->flags & kGdiPaletteHasAlpha)
            for (UINT i = 0; i < pBlock->count; ++i)
                if ((pBlock->entries[i] >> 24) == 0)
                {
                    format |= NGL_FORMAT_FLAG_CLIPPING;
                    clip = i;
                    break;
                }
    }
    UINT width = 0, height = 0;
    // Checked before the sides are cast to int and before width times depth is formed, so that
    // neither can overflow.
    if (GdiEntry<SideFn>(eWidth)(pGdiImage, &width) != 0 || GdiEntry<SideFn>(eHeight)(pGdiImage, &height) != 0 ||
        width < 1 || height < 1 || width > kMaxBitmapSide || height > kMaxBitmapSide)
        return nullptr;
    const GdiRect rect = {0, 0, static_cast<INT>(width), static_cast<INT>(height)};
    GdiBitmapData data = {};
    if (GdiEntry<LockBitsFn>(eLockBits)(pGdiImage, &rect, kGdiLockRead, lockFormat, &data) != 0)
        return nullptr;
    NGL_IMAGE_INFO *pImage =
        nglCreateImageBuffer(format, static_cast<int32_t>(width), static_cast<int32_t>(height), depth, 0);
    // From here on the bits are locked, so a failed allocation skips the copying but still reaches
    // the unlock below.
    if (pImage != nullptr)
    {
        if (pPalette != nullptr && pImage->palette != nullptr)
            std::memcpy(pImage->palette, pPalette->entries, std::min(pImage->paletteCount, pPalette->count) * 4);
        pImage->keyColor = clip;
        // The locked lines are top-down in the buffer's own format: the
        // lowest line in memory takes the picture's last line, and the
        // header is flipped to address the top line.
        uint8_t *pLine = LowestLine(pImage);
        const uint32_t step = LineStep(pImage);
        // The bytes of the pixels without padding. The depth is 8 or 32 at this point, so the
        // division leaves no remainder.
        const uint32_t bytes = width * depth / 8;
        for (UINT y = 0; y < height; ++y, pLine += step)
            std::memcpy(pLine, static_cast<const uint8_t *>(data.scan0) + int64_t(data.stride) * (height - 1 - y),
                        bytes);
        nglFlipImageVertical(pImage);
    }
    GdiEntry<UnlockBitsFn>(eUnlockBits)(pGdiImage, &data);
    return pImage;
}

// ---------------------------------------------------------------------------
// Conversion

NSLResult NGLMediaLoader::CreateFromDIB(const tagBITMAPINFOHEADER *pHeader, const void *pBits, uint32_t nBufferFlags)
{
    DeleteImage();
    if (pHeader == nullptr || !IsDIBDepth(pHeader->biBitCount) ||
        DIBLineBytes(pHeader->biBitCount, pHeader->biWidth) == 0 || pHeader->biHeight < 1)
        return 0;
    const uint32_t *pTable = reinterpret_cast<const uint32_t *>(reinterpret_cast<const uint8_t *>(pHeader) + 40);
    uint32_t colors = pHeader->biClrUsed;
    // A count of 0 stands for the full table. Above 8 bits a nonzero count is left in place, so
    // the table is stepped over: a 24-bit header with 16 colours has its pixels at byte 40 + 64 =
    // 104.
    if (colors == 0 && pHeader->biBitCount <= 8)
        colors = 1u << pHeader->biBitCount;
    if (pBits == nullptr)
        pBits = pTable + colors;
    NGL_IMAGE_INFO view;
    DIBView(view, pHeader, pTable, colors, pBits);
    if (CopyImage(&view, nBufferFlags) != nullptr)
        nglFlipImageVertical(m_pImage);
    return 0;
}

// Builds header, colour table and pixels in one block from nslHeapAllocate, which passes to the
// caller. The bits pointer returned beside it points into that block and has no life of its own;
// it is cleared first, so it is null after a failure.
void *NGLMediaLoader::CreatePackedDIB(void **ppBits)
{
    if (ppBits != nullptr)
        *ppBits = nullptr;
    NGL_IMAGE_INFO *pImage = m_pImage;
    if (pImage == nullptr)
        return nullptr;
    const uint32_t p = DIBLineBytes(pImage->bitsPerPixel, pImage->width);
    if (p == 0 || pImage->height < 1)
        return nullptr;
    uint32_t colors = 0;
    if (pImage->format & NGL_FORMAT_FLAG_PALETTE)
        colors = std::min<uint32_t>(pImage->paletteCount, 256);
    else if (pImage->format == 2)
        colors = 256;
    // Summed in 64 bits and compared with the block limit before it is narrowed for the
    // allocation. A 2 by 2 picture of 8 bits with 256 colours takes 40 + 1024 + 2 * 4 = 1072
    // bytes.
    const uint64_t size = 40 + uint64_t(colors) * 4 + uint64_t(p) * uint32_t(pImage->height);
    if (size > kNglImageBlockLimit)
        return nullptr;
    uint8_t *pBlock = static_cast<uint8_t *>(nslHeapAllocate(nullptr, static_cast<uint32_t>(size), 0));
    if (pBlock == nullptr)
        return nullptr;
    // Gives the header fields not set below the value 0, and also clears line bytes that the copy
    // does not reach when the image's own lines are shorter.
    std::memset(pBlock, 0, static_cast<size_t>(size));
    BITMAPINFOHEADER *pHeader = reinterpret_cast<BITMAPINFOHEADER *>(pBlock);
    pHeader->biSize = 40;
    pHeader->biWidth = pImage->width;
    pHeader->biHeight = pImage->height;
    pHeader->biPlanes = 1;
    pHeader->biBitCount = static_cast<WORD>(pImage->bitsPerPixel);
    pHeader->biSizeImage = p * uint32_t(pImage->height);
    uint32_t *pTable = reinterpret_cast<uint32_t *>(pBlock + 40);
    // A palette flag without a palette gives black entries, and format 2 gets a generated ramp,
    // since it may carry no table.
    for (uint32_t i = 0; i < colors; ++i)
        pTable[i] = (pImage->format & NGL_FORMAT_FLAG_PALETTE) ? (pImage->palette != nullptr ? pImage->palette[i] : 0)
                                                               : (i | i << 8 | i << 16);
    uint8_t *pBits = pBlock + 40 + colors * 4;
    // Walks the image in memory order, lowest line first, whichever way its header addresses it.
    const uint8_t *pLine = LowestLine(pImage);
    const uint32_t step = LineStep(pImage);
    const uint32_t n = std::min(p, step);
    for (int32_t y = 0; y < pImage->height; ++y, pLine += step)
        std::memcpy(pBits + uint64_t(p) * y, pLine, n);
    if (ppBits != nullptr)
        *ppBits = pBits;
    return pBlock;
}

// ---------------------------------------------------------------------------
// Saving

NSLResult NGLMediaLoader::SaveBMP(NSLFileObject *pFile)
{
    NGL_IMAGE_INFO *pImage = m_pImage;
    if (pImage == nullptr || pFile == nullptr)
        return 1;
    const uint32_t p = DIBLineBytes(pImage->bitsPerPixel, pImage->width);
    if (p == 0 || pImage->height < 1)
        return 1;
    const uint32_t t = pImage->palette != nullptr ? pImage->paletteCount * 4 : 0;
    const uint32_t s = p * uint32_t(pImage->height);
    uint8_t header[54] = {'B', 'M'};
    // The pixels follow the colour table directly: with 256 colours the offset is 54 + 1024 =
    // 1078.
    const uint32_t fileSize = 54 + t + s, offset = 54 + t;
    std::memcpy(header + 2, &fileSize, 4);
    std::memcpy(header + 10, &offset, 4);
    BITMAPINFOHEADER info = {};
    info.biSize = 40;
    info.biWidth = pImage->width;
    info.biHeight = pImage->height;
    info.biPlanes = 1;
    info.biBitCount = static_cast<WORD>(pImage->bitsPerPixel);
    info.biSizeImage = s;
    // Multiplied in 64 bits before the division, so that no precision is lost and the product does
    // not overflow: 9600 gives 37795200 / 10000 = 3779 pixels per metre.
    info.biXPelsPerMeter = info.biYPelsPerMeter = static_cast<LONG>(int64_t(m_nResolution) * 3937 / 10000);
    info.biClrUsed = t != 0 ? pImage->paletteCount : 0;
    std::memcpy(header + 14, &info, 40);
    if (pFile->Write(header, 54) != 54 || (t != 0 && pFile->Write(pImage->palette, t) != t))
        return 1;
    // Header line height - 1 first: a loaded (bottom-up) image is written
    // as the bottom-up lines of the file.
    std::vector<uint8_t> line(p, 0);
    const uint32_t n = std::min(p, LineStep(pImage));
    for (int32_t y = pImage->height - 1; y >= 0; --y)
    {
        std::memcpy(line.data(), pImage->pixels + int64_t(pImage->bytesPerLine) * y, n);
        if (pFile->Write(line.data(), p) != p)
            return 1;
    }
    return 0;
}

NSLResult NGLMediaLoader::SaveAVI(const char *pszPath)
{
    // Needed here for AVIFileInit, which comes with the first count of the binding; no GDI+ entry
    // point is called.
    GdiPlusUse use;
    NGL_IMAGE_INFO *pImage = m_pImage;
    if (pszPath == nullptr || pImage == nullptr)
        return 1;
    const uint32_t p = DIBLineBytes(pImage->bitsPerPixel, pImage->width);
    if (p == 0 || pImage->height < 1)
        return 1;
    PAVIFILE pAvi = nullptr;
    // Write access is asked for beside creation: the AVI library refuses
    // streams in a file opened for creation alone.
    if (AVIFileOpenA(&pAvi, pszPath, OF_CREATE | OF_WRITE, nullptr) != 0)
        return 1;
    const uint32_t q = m_sequence.GetSize();
    AVISTREAMINFOA info = {};
    info.fccType = streamtypeVIDEO;
    // An animation without a total time shows each step for the frame time
    // of pictures without one, so the stream never gets a zero scale.
    info.dwScale = m_nTotalTime != 0 ? m_nTotalTime : kDefaultFrameTime * q;
    // Rate over scale is the number of steps per second. Ten steps with a total time of 2000 give
    // 10000 / 2000 = 5 per second, so the stream lasts two seconds.
    info.dwRate = q * 1000;
    info.dwLength = q;
    SetRect(&info.rcFrame, 0, 0, pImage->width, pImage->height);
    NSLResult result = 1;
    PAVISTREAM pStream = nullptr;
    if (AVIFileCreateStreamA(pAvi, &pStream, &info) == 0)
    {
        BITMAPINFOHEADER format = {};
        format.biSize = 40;
        format.biWidth = pImage->width;
        format.biHeight = pImage->height;
        format.biPlanes = 1;
        format.biBitCount = static_cast<WORD>(pImage->bitsPerPixel);
        format.biSizeImage = p * uint32_t(pImage->height);
        if (AVIStreamSetFormat(pStream, 0, &format, 40) == 0)
        {
            result = 0;
            std::vector<uint8_t> buffer(format.biSizeImage, 0);
            for (uint32_t i = 0; i < q && result == 0; ++i)
            {
                // The stream follows the sequence and not the frame list, so a frame that is shown
                // twice is written twice.
                const uint32_t index = m_sequence.GetAt(i);
                const NGL_IMAGE_INFO *pFrame = index < m_frames.GetSize() ? m_frames.GetAt(index) : nullptr;
                // The stream has one format, taken from the current image. A step whose frame is
                // missing or differs in size or depth is not written, and the following steps keep
                // their own numbers.
                if (pFrame == nullptr || pFrame->width != pImage->width || pFrame->height != pImage->height ||
                    pFrame->bitsPerPixel != pImage->bitsPerPixel)
                    continue;
                const uint32_t n = std::min(p, LineStep(pFrame));
                // Starts at the header's last line, because the stream expects bottom-up lines
                // while the frame is addressed from the top.
                for (int32_t y = pFrame->height - 1, k = 0; y >= 0; --y, ++k)
                    std::memcpy(buffer.data() + uint64_t(p) * k, pFrame->pixels + int64_t(pFrame->bytesPerLine) * y, n);
                // A failed write (a full disk) is the save's failure.
                const HRESULT written =
                    s_pfnAviWriteSeam != nullptr
                        ? s_pfnAviWriteSeam(pStream, static_cast<int32_t>(i), buffer.data(), format.biSizeImage)
                        : AVIStreamWrite(pStream, static_cast<LONG>(i), 1, buffer.data(),
                                         static_cast<LONG>(format.biSizeImage), AVIIF_KEYFRAME, nullptr, nullptr);
                if (written != 0)
                    result = 1;
            }
        }
        AVIStreamRelease(pStream);
    }
    AVIFileRelease(pAvi);
    return result;
}

// Takes no count itself: the caller must hold the binding and later dispose the bitmap. GDI+ does
// not copy the pixels it is given, so the loader's image must stay unchanged and alive until then.
NSLResult NGLMediaLoader::CreateGdiPlusBitmap(void **ppBitmap)
{
    if (ppBitmap == nullptr)
        return 1;
    *ppBitmap = nullptr;
    NGL_IMAGE_INFO *pImage = m_pImage;
    if (pImage == nullptr || s_gdi.entries[eFromScan0] == nullptr)
        return 1;
    // The top byte is masked off before the kinds are compared; the alpha and clipping flags are
    // tested on the full value further down.
    const uint32_t kind = pImage->format & 0x00FFFFFFu;
    INT pixelFormat = 0;
    if (kind == 1 || kind == 2 || kind == 4 || kind == 6)
    {
        switch (pImage->bitsPerPixel)
        {
        case 1:
            pixelFormat = kGdiFormat1Indexed;
            break;
        case 4:
            pixelFormat = kGdiFormat4Indexed;
            break;
        case 8:
            pixelFormat = kGdiFormat8Indexed;
            break;
        case 16:
            pixelFormat = kGdiFormat16RGB555;
            break;
        case 24:
            pixelFormat = kGdiFormat24RGB;
            break;
        case 32:
            pixelFormat = (pImage->format & NGL_FORMAT_FLAG_ALPHA) ? kGdiFormat32ARGB : kGdiFormat32RGB;
            break;
        default:
            break;
        }
    }
    else if (kind == 0x2005)
        pixelFormat = kGdiFormat32ARGB;
    // Zero has served as the mark for a kind or depth with no GDI+ counterpart.
    if (pixelFormat == 0)
        return 1;
    void *pBitmap = nullptr;
    // The line step is passed with its sign. GDI+ accepts a negative one when the pointer
    // addresses the top line, so a flipped image needs no copy.
    if (GdiEntry<FromScan0Fn>(eFromScan0)(pImage->width, pImage->height, pImage->bytesPerLine, pixelFormat,
                                          pImage->pixels, &pBitmap) != 0 ||
        pBitmap == nullptr)
        return 1;
    if (pImage->paletteCount != 0 && pImage->palette != nullptr && s_gdi.entries[eSetPalette] != nullptr)
    {
        // Two words for flags and count, then one word per entry, which is why the entries are
        // written from block[2].
        std::vector<uint32_t> block(2 + pImage->paletteCount);
        GdiPalette *pPalette = reinterpret_cast<GdiPalette *>(block.data());
        pPalette->count = pImage->paletteCount;
        const bool clipping = (pImage->format & NGL_FORMAT_FLAG_CLIPPING) != 0;
        const bool alpha = (pImage->format & NGL_FORMAT_FLAG_ALPHA) != 0;
        pPalette->flags = clipping || alpha ? kGdiPaletteHasAlpha : (kind == 2 ? kGdiPaletteGrey : 0);
        for (uint32_t i = 0; i < pImage->paletteCount; ++i)
        {
            const uint32_t entry = pImage->palette[i];
            // With clipping, the key entry becomes fully transparent and the others opaque. With
            // alpha, entries pass unchanged. Otherwise the top byte is forced to opaque, since a
            // stored 0x00FF0000 would read as transparent to GDI+; it becomes 0xFFFF0000.
            block[2 + i] =
                clipping ? (i == pImage->keyColor ? 0 : entry | 0xFF000000u) : (alpha ? entry : entry | 0xFF000000u);
        }
        GdiEntry<SetPaletteFn>(eSetPalette)(pBitmap, pPalette);
    }
    *ppBitmap = pBitmap;
    return 0;
}

// Matches the MIME type without regard to case and takes the first encoder that has it. The caller
// provides room for a CLSID, which is written only on success.
NSLResult NGLMediaLoader::FindEncoderClsid(const wchar_t *pszMimeType, void *pClsid)
{
    GdiPlusUse use;
    std::vector<uint8_t> block;
    UINT count = 0;
    if (pszMimeType == nullptr || pClsid == nullptr || !ReadCodecs(eEncodersSize, eEncoders, block, count))
        return 1;
    const GdiCodecInfo *pCodecs = reinterpret_cast<const GdiCodecInfo *>(block.data());
    for (UINT i = 0; i < count; ++i)
        if (pCodecs[i].mimeType != nullptr && lstrcmpiW(pCodecs[i].mimeType, pszMimeType) == 0)
        {
            std::memcpy(pClsid, &pCodecs[i].clsid, sizeof(CLSID));
            return 0;
        }
    return 1;
}

NSLResult NGLMediaLoader::GetDecoderList(NCodecList &list)
{
    return FillCodecList(eDecodersSize, eDecoders, list);
}

NSLResult NGLMediaLoader::GetEncoderList(NCodecList &list)
{
    return FillCodecList(eEncodersSize, eEncoders, list);
}

void NGLMediaLoader::SetGdiSaveSeam(GdiSaveSeam pfnSeam)
{
    s_pfnGdiSaveSeam = pfnSeam;
}

NSLResult NGLMediaLoader::SaveWithGdiPlus(const char *pszPath, const wchar_t *pszMimeType, int32_t nQuality)
{
    GdiPlusUse use;
    CLSID clsid;
    void *pBitmap = nullptr;
    // The bitmap is made last in this chain, so when an earlier test fails there is nothing to
    // dispose on the early return.
    if (pszPath == nullptr || s_gdi.entries[eSaveFile] == nullptr || FindEncoderClsid(pszMimeType, &clsid) != 0 ||
        CreateGdiPlusBitmap(&pBitmap) != 0)
        return 1;
    GdiEncoderParameters params;
    ULONG value = 0;
    const GdiEncoderParameters *pParams = QualityParameters(nQuality, params, value);
    const int status = GdiEntry<SaveFileFn>(eSaveFile)(pBitmap, WidePath(pszPath).data(), &clsid, pParams);
    DisposeGdiImage(pBitmap);
    return status == 0 ? 0 : 1;
}

NSLResult NGLMediaLoader::SaveStreamWithGdiPlus(NSLFileObject *pFile, const wchar_t *pszMimeType, int32_t nQuality)
{
    GdiPlusUse use;
    CLSID clsid;
    void *pBitmap = nullptr;
    if (pFile == nullptr || s_gdi.entries[eSaveStream] == nullptr || FindEncoderClsid(pszMimeType, &clsid) != 0 ||
        CreateGdiPlusBitmap(&pBitmap) != 0)
        return 1;
    NSLResult result = 1;
    // Starts empty, and the stream enlarges the block as the encoder writes. Encoding to memory
    // first means that the target file receives its data in a single write after the encoder has
    // succeeded.
    HGLOBAL hBlock = GlobalAlloc(GMEM_MOVEABLE, 0);
    IStream *pStream = nullptr;
    if (hBlock != nullptr && CreateStreamOnHGlobal(hBlock, TRUE, &pStream) != S_OK)
    {
        GlobalFree(hBlock);
        pStream = nullptr;
    }
    if (pStream != nullptr)
    {
        GdiEncoderParameters params;
        ULONG value = 0;
        const GdiEncoderParameters *pParams = QualityParameters(nQuality, params, value);
        STATSTG stat = {};
        HGLOBAL hData = nullptr;
        // The length comes from Stat, because the memory block can be larger than the data in it.
        // It must fit in 32 bits for the file's Write. The handle is asked for again, since
        // enlarging the block may have replaced the first one.
        if (GdiEntry<SaveStreamFn>(eSaveStream)(pBitmap, pStream, &clsid, pParams) == 0 &&
            pStream->Stat(&stat, STATFLAG_NONAME) == S_OK && stat.cbSize.QuadPart <= 0xFFFFFFFFu &&
            GetHGlobalFromStream(pStream, &hData) == S_OK)
        {
            const uint32_t size = static_cast<uint32_t>(stat.cbSize.QuadPart);
            void *pBytes = GlobalLock(hData);
            if (pBytes != nullptr)
            {
                result = pFile->Write(pBytes, size) == size ? 0 : 1;
                GlobalUnlock(hData);
            }
        }
        // Also frees the memory block, which was given to the stream on creation, so this has to
        // follow the write above.
        pStream->Release();
    }
    DisposeGdiImage(pBitmap);
    return result;
}

NSLResult NGLMediaLoader::LoadThumbnail(const char *pszPath, uint32_t nMaxWidth, uint32_t nMaxHeight, uint32_t nFlags,
                                        NGL_POINT *pSize, ProgressCallback pfnProgress, uint32_t nUserValue)
{
    DeleteImage();
    {
        NRawFile file;
        if (pszPath != nullptr && file.Open(pszPath, NSLFileObject::modeRead | NSLFileObject::shareRead) == 0)
        {
            bool isQdi;
            {
                // The inner scope ends the probe object before the file is used again. Probing
                // moves the file position, hence the seek to 0 before the preview is read.
                QDIFile qdi;
                isQdi = qdi.Open(&file, 3) == 0;
            }
            if (isQdi)
            {
                file.Seek(0, NSLFileObject::FromBegin);
                const NSLResult result =
                    LoadPreviewImage(&file, nMaxWidth, nMaxHeight, nFlags, pSize, pfnProgress, nUserValue);
                if (m_pImage != nullptr)
                    m_nOwnership = ownBuffer;
                // Once the file is known as QDI its result is final, and a failed preview does not
                // go on to GDI+.
                return result;
            }
        }
    }
    GdiPlusUse use;
    void *pBitmap = nullptr;
    void *pThumbnail = nullptr;
    NSLResult result = 1;
    UINT w = 0, h = 0;
    if (pszPath != nullptr && s_gdi.entries[eFromFile] != nullptr && s_gdi.entries[eWidth] != nullptr &&
        s_gdi.entries[eHeight] != nullptr && s_gdi.entries[eThumbnail] != nullptr &&
        GdiEntry<FromFileFn>(eFromFile)(WidePath(pszPath).data(), &pBitmap) == 0 && pBitmap != nullptr &&
        GdiEntry<SideFn>(eWidth)(pBitmap, &w) == 0 && GdiEntry<SideFn>(eHeight)(pBitmap, &h) == 0 && w != 0 && h != 0)
    {
        // Receives the size of the full picture, not of the thumbnail, and is set even if the
        // thumbnail then fails.
        if (pSize != nullptr)
            pSize->x = static_cast<int32_t>(w), pSize->y = static_cast<int32_t>(h);
        // The smaller ratio makes both sides fit. 4000 by 3000 into 100 by 100 gives min(0.025,
        // 0.033) = 0.025 and so 100 by 75. A picture smaller than the box is enlarged by the same
        // rule.
        const double r =
            std::min(double(int32_t(nMaxWidth)) / double(int32_t(w)), double(int32_t(nMaxHeight)) / double(int32_t(h)));
        const double tw = std::nearbyint(w * r), th = std::nearbyint(h * r);
        ThumbnailAbort abort = {this, pfnProgress, nUserValue};
        // A very thin picture can round to nothing: 10000 by 10 into 100 by 100 has a ratio of
        // 0.01 and a height of 0.1, rounded to 0, and fails here before GDI+ is asked.
        if (tw >= 1 && th >= 1 && tw <= double(kMaxBitmapSide) && th <= double(kMaxBitmapSide) &&
            GdiEntry<ThumbnailFn>(eThumbnail)(pBitmap, UINT(tw), UINT(th), &pThumbnail,
                                              pfnProgress != nullptr ? AbortThumbnail : nullptr,
                                              pfnProgress != nullptr ? &abort : nullptr) == 0 &&
            pThumbnail != nullptr)
            result = ReadGdiPlusFrames(pThumbnail, 0, 0);
    }
    DisposeGdiImage(pThumbnail);
    DisposeGdiImage(pBitmap);
    return result;
}

NSLResult NGLMediaLoader::LoadPSD(NSLFileObject *pFile, uint32_t nFormat, uint32_t nBitsPerPixel, int32_t nLayerLimit,
                                  uint32_t nByteBudget)
{
    PSD::File psd;
    const NSLResult opened = psd.Open(pFile);
    if (opened != 0)
        return opened;
    // Comes after the open, so a file that is not a PSD leaves the present image untouched.
    DeleteImage();
    const uint32_t layers = psd.GetLayerCount();
    NSLResult result = 0;
    // The limit selects one of three modes: -1, or a document without layers, loads the merged
    // image; 0 composes all layers on one canvas; a positive number turns up to that many layers
    // into separate frames.
    if (nLayerLimit == -1 || layers == 0)
    {
        NGLImage merged;
        result = psd.ReadMergedImage(merged);
        if (result == 0 && merged.GetImageInfo() != nullptr)
        {
            // The local image and the frame list both refer to this buffer. The added reference
            // keeps it alive when the local image is destroyed at the end of the block.
            nglAddRefImageBuffer(merged.GetImageInfo());
            AddFrame(merged.GetImageInfo());
        }
    }
    else
    {
        NGL_IMAGE_DRAW_CONTEXT *pContext = nglCreateImageDrawContext();
        if (pContext == nullptr)
            return 1;
        PSD::HEADER_INFO header;
        psd.GetHeader(header);
        NGL_IMAGE_INFO *pCanvas = nullptr;
        for (uint32_t n = 0; n < layers && (nLayerLimit == 0 || n < static_cast<uint32_t>(nLayerLimit)); ++n)
        {
            PSD::LAYER_INFO info;
            NGLImage layer;
            result = psd.GetLayerInfo(info, n);
            if (result == 0)
                result = psd.ReadLayerImage(layer, static_cast<int32_t>(n));
            if (result != 0)
                break;
            NGL_DRAW_PARAM request = {};
            request.flags = 0x00880001u;
            request.x = info.left;
            request.y = info.top;
            request.source = layer.GetImageInfo();
            const bool perLayer = nLayerLimit != 0;
            if (perLayer || pCanvas == nullptr)
            {
                // The canvas has the size of the whole document and not of the layer, so the
                // layer's left and top place it correctly and all frames come out equal in size.
                NGL_IMAGE_INFO *pNew = nglCreateImageBuffer(layer.GetImageInfo() != nullptr ? layer.GetFormatType() : 0,
                                                            int32_t(header.width), int32_t(header.height), 32, 0);
                if (pNew == nullptr)
                {
                    result = 1;
                    break;
                }
                nglFlipImageVertical(pNew);
                AddFrame(pNew);
                pCanvas = pNew;
            }
            // Blend mode and transparency matter only when layers are laid over each other; a
            // layer in its own frame keeps the plain drawing flags set above.
            if (!perLayer)
            {
                request.flags = BlendFlags(info.blendKey);
                request.transparency = info.transparency;
            }
            // A layer without pixels is not drawn, but in per-layer mode its empty canvas stays,
            // so frame numbers still match layer numbers.
            if (request.source != nullptr)
                DrawOnto(pContext, pCanvas, request);
            if (perLayer && nByteBudget != 0 && uint32_t(pCanvas->imageSize) >= nByteBudget)
                break;
        }
        pContext->Release(pContext);
    }
    for (uint32_t i = 0; i < GetFrameCount(); ++i)
        m_sequence.Add(i);
    psd.Close();
    if (GetFrameCount() == 0)
        return 1;
    m_iPosition = 0;
    ResetPosition();
    // If a layer failed, its error is returned after the frames made before it have been put in
    // sequence, and they are not normalized.
    return result == 0 ? NormalizeFormat(nFormat, nBitsPerPixel) : result;
}

NSLResult NGLMediaLoader::SavePSD(NSLFileObject *pFile)
{
    if (m_pImage == nullptr)
        return 1;
    PSD::File psd;
    if (psd.BeginWrite(pFile, m_pImage) != 0)
        return 1;
    // A single opaque image is stored as the merged picture alone. Layers are added when there is
    // alpha or more than one frame, and they must be added between BeginWrite and EndWrite.
    if (nglHasAlpha(m_pImage) || GetFrameCount() > 1)
        for (uint32_t i = 0; i < GetFrameCount(); ++i)
            if (GetFrame(i) != nullptr)
                psd.AddLayer(GetFrame(i));
    return psd.EndWrite();
}
