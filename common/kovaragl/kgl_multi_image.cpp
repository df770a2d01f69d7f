/*
 * Holds an animated or layered image as an array of reference-counted buffers, with one of them,
 * or one side of it, selected as the current buffer of the base class. Creation fills the array
 * with separate buffers, or with views that cut one tall stack into faces or layers. The
 * normalizing methods may replace entries by converted buffers, a rebuilt stack or views into
 * packed sheets. The selection holds a reference of its own, so code that replaces entries has to
 * call SelectFrame afterwards or the old picture stays current. A sequence table and a total
 * duration turn a time into a frame number.
 */
#include "common/kovaragl/kgl_multi_image.h"

#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_pixel_conversion.h"

#include <cmath>
#include <cstring>

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLMultiImage, KovaraGL::KGLSmartImage)

namespace {

KGLImageBuffer *RootOf(KGLImageBuffer *pBuffer)
{
    return kglGetRootImageBuffer(pBuffer);
}

// Copies the one-pixel edges of the picture at (x + 1, y + 1, w, h) outward
// into its ring (the corners come with the rows).
void FillBorderRing(KGLImageBuffer *pSheet, int32_t x, int32_t y, int32_t w, int32_t h)
{
    const int32_t bpp = pSheet->pitchPixel;
    auto at = [&](int32_t px, int32_t py) {
        return pSheet->ptrBuffer + (intptr_t)py * pSheet->pitchLine + (intptr_t)px * bpp;
    };
    std::memcpy(at(x + 1, y), at(x + 1, y + 1), (size_t)w * bpp);
    std::memcpy(at(x + 1, y + h + 1), at(x + 1, y + h), (size_t)w * bpp);
    // This loop runs after the two row copies and includes the ring's top and bottom rows. The
    // corners therefore take pixels that those copies have just written; run first, it would
    // spread unset ones.
    for (int32_t row = y; row <= y + h + 1; ++row)
    {
        std::memcpy(at(x, row), at(x + 1, row), bpp);
        std::memcpy(at(x + w + 1, row), at(x + w, row), bpp);
    }
}

// The cell given to one frame on a sheet. x and y are the corner of the cell with its ring, so the
// picture itself starts at (x + 1, y + 1).
struct Placement
{
    // Index into m_arrayFrames, not into the list of placements; the two differ as soon as a frame
    // is skipped or kept off the sheet.
    uint32_t index;
    int32_t x, y;
};

} // namespace

KGLMultiImage::KGLMultiImage() : m_msecTotal(0), m_iSelectedFrame(-1), m_iSelectedSide(-1)
{
}

// Takes over only the timing, not the frames or the selection. NewReference uses it and then adds
// a buffer for each frame itself.
KGLMultiImage::KGLMultiImage(const KGLMultiImage *pOther)
    : m_arraySequence(pOther->m_arraySequence), m_msecTotal(pOther->m_msecTotal), m_iSelectedFrame(-1),
      m_iSelectedSide(-1)
{
}

KGLMultiImage::~KGLMultiImage()
{
    for (uint32_t i = 0; i < m_arrayFrames.GetLength(); ++i)
    {
        // A frame can outlive this object through references held elsewhere, so what it holds on
        // behalf of this object is let go before the reference is dropped.
        kglReleaseOwnedInterfaces(m_arrayFrames[i], this);
        kglReleaseImageBuffer(m_arrayFrames[i]);
    }
    m_arrayFrames.RemoveAll();
}

// Signed lookup for frame numbers that may be -1 or come from a sequence table; a number outside
// the array gives null. No reference is added for the caller.
KGLImageBuffer *KGLMultiImage::FrameAt(int32_t frame) const
{
    if (frame < 0 || (uint32_t)frame >= m_arrayFrames.GetLength())
        return nullptr;
    return m_arrayFrames[(uint32_t)frame];
}

KGLImageBuffer *KGLMultiImage::GetFrameBuffer(uint32_t frame) const
{
    return frame < m_arrayFrames.GetLength() ? m_arrayFrames[frame] : nullptr;
}

// Drops the array's references only. The selected buffer has its own reference and stays current
// until SelectFrame or the base class lets it go.
void KGLMultiImage::ReleaseFrames()
{
    for (uint32_t i = 0; i < m_arrayFrames.GetLength(); ++i)
        kglReleaseImageBuffer(m_arrayFrames[i]);
    m_arrayFrames.RemoveAll();
}

uint32_t KGLMultiImage::GetFrameCount()
{
    return m_arrayFrames.GetLength();
}

uint32_t KGLMultiImage::GetSequenceLength()
{
    return m_arraySequence.GetLength();
}

// Copies at most count entries and returns how many were written, so a null destination gives 0
// and not the length needed.
uint32_t KGLMultiImage::GetSequenceTable(int32_t *pDst, uint32_t count)
{
    if (pDst == nullptr)
        return 0;
    uint32_t n = count < m_arraySequence.GetLength() ? count : m_arraySequence.GetLength();
    for (uint32_t i = 0; i < n; ++i)
        pDst[i] = m_arraySequence[i];
    return n;
}

int64_t KGLMultiImage::GetTotalTime()
{
    return m_msecTotal;
}

// Replaces the whole table. CreateBuffer clears the table through ReleaseBuffer, so it has to be
// set after the buffers are created. Entries are not checked against the frame count; SelectFrame
// treats one outside the array as no picture.
void KGLMultiImage::SetSequenceTable(const int32_t *pSrc, uint32_t count)
{
    // With nothing to copy or no memory for it the table ends up empty, and FrameFromMilliSec then
    // plays the frames in array order.
    if (pSrc == nullptr || count == 0 || m_arraySequence.Resize(count) != 0)
    {
        m_arraySequence.RemoveAll();
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
        m_arraySequence[i] = pSrc[i];
}

void KGLMultiImage::SetAnimationDuration(int32_t msec)
{
    m_msecTotal = msec;
}

// Divides the duration into equal steps, one for each sequence entry, or for each frame when there
// is no table. With 4 steps in 1000 ms, time 250 gives 250 * 4 / 1000 = step 1, and 1000 is first
// pulled back to 999, which gives step 3.
int32_t KGLMultiImage::FrameFromMilliSec(int64_t msec)
{
    const int64_t total = m_msecTotal;
    if (total <= 0)
        return 0;
    // Times before the start are the start, times past the end the end.
    if (msec < 0)
        msec = 0;
    // The last valid time is total - 1; total itself would give index n, one past the end.
    if (msec >= total)
        msec = total - 1;
    const uint32_t length = m_arraySequence.GetLength();
    const int64_t n = length != 0 ? (int64_t)length : (int64_t)m_arrayFrames.GetLength();
    int64_t index;
    if (n == 0)
        index = 0;
    else if (msec <= INT64_MAX / n)
        index = msec * n / total;
    else
    {
        // msec < total, so the quotient lies below n; the extended-precision
        // quotient is exact to far below one step.
        index = (int64_t)((long double)msec * (long double)n / (long double)total);
        // Rounding in the floating-point quotient could still reach n, which must not be used as
        // an index.
        if (index >= n)
            index = n - 1;
    }
    // With a table, the step is only a position in it and the entry there is the frame number.
    return length != 0 ? m_arraySequence[(uint32_t)index] : (int32_t)index;
}

// Makes a frame, or one side of it, the current buffer. A frame number outside the array is not an
// error: the current buffer becomes null and the result is 0. Result 1 means the view of a side
// could not be made; the selection is then also null, yet the requested numbers are recorded.
int KGLMultiImage::SelectFrame(int32_t frame, int32_t side)
{
    KGLImageBuffer *pSelected = nullptr;
    int result = 0;
    KGLImageBuffer *pFrame = FrameAt(frame);
    if (pFrame != nullptr)
    {
        // A side is cut out only of a frame marked side by side. In other cases the whole frame is
        // shared by adding a reference, so both branches end with one reference to hand over.
        if ((pFrame->format & formatFlagSideBySide) && side != 0)
        {
            pSelected = kglCreateSubImageBuffer(pFrame, nullptr, side);
            if (pSelected == nullptr)
                result = 1;
        }
        else
        {
            kglAddRefImageBuffer(pFrame);
            pSelected = pFrame;
        }
    }
    KGLImageBuffer *pOld = m_pImageBuffer;
    const bool owned = m_flagOwnsBuffer;
    m_pImageBuffer = pSelected;
    m_flagOwnsBuffer = true;
    // The old buffer goes last. When the same frame is selected again, the reference added above
    // keeps it alive through this release.
    if (owned)
        kglReleaseImageBuffer(pOld);
    m_iSelectedFrame = frame;
    m_iSelectedSide = side;
    return result;
}

int32_t KGLMultiImage::GetSelectedFrame(int32_t *pSide)
{
    if (pSide != nullptr)
        *pSide = m_iSelectedSide;
    return m_iSelectedFrame;
}

// Reads from the array entry directly, so the current selection is neither needed nor changed.
int KGLMultiImage::ReadFrameBuffer(const KGLImageInfo *pInfo, uint8_t *pPixels, uint32_t frame, int32_t side)
{
    KGLImageBuffer *pFrame = GetFrameBuffer(frame);
    if (pFrame == nullptr)
        return 1;
    return ReadBufferInto(pFrame, pInfo, pPixels, side, true);
}

// A negative frame gives a new multi image that shares all the frames and the timing; a valid
// frame number gives a single image on a view of that frame. Pixels are not copied here: both
// forms work through views or added references.
KGLImageObject *KGLMultiImage::NewReference(const KGLImageRect *pRect, int32_t frame, int32_t side)
{
    if (frame < 0)
    {
        KGLMultiImage *pImage = new KGLMultiImage(this);
        if (pImage == nullptr)
            return nullptr;
        for (uint32_t i = 0; i < m_arrayFrames.GetLength(); ++i)
        {
            KGLImageBuffer *pFrame = m_arrayFrames[i];
            KGLImageBuffer *pShown = nullptr;
            if (pFrame != nullptr)
            {
                // A view is needed only when a rectangle or one side of a side-by-side frame is
                // asked for; otherwise the buffer itself is shared.
                if (pRect != nullptr || (side != stereoBoth && (pFrame->format & formatFlagSideBySide)))
                    pShown = kglCreateSubImageBuffer(pFrame, pRect, side);
                else
                {
                    kglAddRefImageBuffer(pFrame);
                    pShown = pFrame;
                }
            }
            // Null entries are added as well, so that frame numbers and the copied sequence table
            // mean the same in the new image.
            if (pImage->m_arrayFrames.Add(pShown) < 0)
            {
                // This view is not in the array yet and has to be released by hand; the destructor
                // releases those added earlier.
                kglReleaseImageBuffer(pShown);
                delete pImage;
                return nullptr;
            }
        }
        pImage->SelectFrame(m_iSelectedFrame, side);
        return pImage;
    }
    KGLImageBuffer *pFrame = FrameAt(frame);
    if (pFrame == nullptr)
        return nullptr;
    KGLImageBuffer *pView = kglCreateSubImageBuffer(pFrame, pRect, side);
    if (pView == nullptr)
        return nullptr;
    // The reference to the view passes to the new image, so it is released here only if there is
    // no image to take it.
    KGLSmartImage *pImage = new KGLSmartImage(pView);
    if (pImage == nullptr)
        kglReleaseImageBuffer(pView);
    return pImage;
}

// Makes one buffer that holds n faces or layers one below another and returns a view of each in
// frames. On failure it returns false, releases what it built and leaves frames untouched. On
// success the caller owns one reference to each view.
bool KGLMultiImage::BuildStackedFrames(const KGLImageInfo &info, uint32_t flags, uint32_t n, bool cube,
                                       KSystem::KArray<KGLImageBuffer *> &frames)
{
    const bool deviceOnly = (flags & kglbfNoPixelMemory) != 0;
    if (info.height < 0 || n == 0)
        return false;
    // The stack itself is under the size cap: creation refuses it otherwise.
    const int64_t rows = deviceOnly ? (int64_t)info.height : (int64_t)info.height * n;
    // The product is formed in 64 bits, so a large frame count is refused here and cannot wrap
    // into a small height.
    if (rows > (int64_t)kglMaxImageSide)
        return false;
    KGLImageInfo stackInfo = info;
    stackInfo.height = (int32_t)rows;
    KGLImageBuffer *pStack = kglCreateImageBuffer(&stackInfo, flags, 0);
    if (pStack == nullptr)
        return false;
    // The layout is recorded on the root buffer: the stack's own height covers all the faces, so
    // the size of a single one has to be kept apart.
    KGLImageBuffer *pRoot = RootOf(pStack);
    pRoot->countFrame = n;
    pRoot->sizeFrame[0] = (uint32_t)info.width;
    pRoot->sizeFrame[1] = (uint32_t)info.height;
    // A zero side would give an empty view rectangle, so it is taken as 1.
    const int32_t faceHeight = info.height != 0 ? info.height : 1;
    const int32_t faceWidth = info.width != 0 ? info.width : 1;

    KSystem::KArray<KGLImageBuffer *> built;
    bool ok = true;
    for (uint32_t i = 0; i < n && ok; ++i)
    {
        // With height 64 and 6 faces the stack has 384 rows and the views start at rows 0, 64,
        // 128, 192, 256 and 320. Without pixel memory the stack is only one face high, and all
        // views cover the same rectangle.
        KGLImageRect rect(0, deviceOnly ? 0 : (int32_t)i * faceHeight, faceWidth, faceHeight);
        KGLImageBuffer *pView = kglCreateSubImageBuffer(pStack, &rect, 0);
        if (pView == nullptr || built.Add(pView) < 0)
        {
            kglReleaseImageBuffer(pView);
            ok = false;
            break;
        }
        // Each view carries its own index in flagsBuffer: a cube face number in the face bits for
        // the first six, or the low 16 bits of the layer number in bits 32 to 47. The old field is
        // cleared first because the other flags must survive.
        if (cube)
        {
            if (i < 6)
                pView->flagsBuffer = (pView->flagsBuffer & ~(uint64_t)kglbfCubeFaceMask) |
                                     ((uint64_t)i << kglbfCubeFaceShift);
        }
        else
            pView->flagsBuffer = (pView->flagsBuffer & ~((uint64_t)0xFFFF << 32)) | ((uint64_t)(i & 0xFFFF) << 32);
    }
    // The views hold the stack; the creator's reference goes.
    kglReleaseImageBuffer(pStack);
    if (!ok)
    {
        for (uint32_t i = 0; i < built.GetLength(); ++i)
            kglReleaseImageBuffer(built[i]);
        return false;
    }
    frames = built;
    return true;
}

// The previous content is released before anything is checked, so a failed call leaves the image
// without frames. If several kinds are requested, cube map comes before 3D texture and array, and
// these before multisample.
int KGLMultiImage::CreateBuffer(const KGLImageInfo *pInfo, uint64_t flags, uint32_t countFrame, int64_t msecTotal)
{
    ReleaseBuffer();
    if (pInfo == nullptr)
        return 1;
    const uint32_t c = kglCreationBufferFlags(flags);
    KSystem::KArray<KGLImageBuffer *> frames;
    if (flags & bufferCubeMapTexture)
    {
        // A cube gets at least six faces even if fewer frames are asked for; a larger count is
        // kept.
        if (!BuildStackedFrames(*pInfo, c | kglbfCubeMap, countFrame > 6 ? countFrame : 6, true, frames))
            return 1;
    }
    else if (flags & (bufferTexture3D | bufferTextureArray))
    {
        const uint32_t kindFlag = (flags & bufferTexture3D) ? kglbfTexture3D : kglbfTextureArray;
        if (!BuildStackedFrames(*pInfo, c | kindFlag, countFrame != 0 ? countFrame : 1, false, frames))
            return 1;
    }
    else if (flags & bufferMultisample)
    {
        // Multisample makes a single buffer and stores the count in it, so GetFrameCount returns 1
        // whatever countFrame is.
        KGLImageBuffer *pBuffer = kglCreateImageBuffer(pInfo, c, 0);
        if (pBuffer == nullptr || frames.Add(pBuffer) < 0)
        {
            kglReleaseImageBuffer(pBuffer);
            return 1;
        }
        pBuffer->countFrame = countFrame;
    }
    else
    {
        const uint32_t n = countFrame != 0 ? countFrame : 1;
        for (uint32_t i = 0; i < n; ++i)
        {
            KGLImageBuffer *pBuffer = kglCreateImageBuffer(pInfo, c, 0);
            if (pBuffer == nullptr || frames.Add(pBuffer) < 0)
            {
                // The buffer that failed to enter the array is released apart from those already
                // in it, as nothing else refers to it.
                kglReleaseImageBuffer(pBuffer);
                for (uint32_t k = 0; k < frames.GetLength(); ++k)
                    kglReleaseImageBuffer(frames[k]);
                return 1;
            }
        }
    }
    // The members are set only once every buffer exists; from here the array owns the creation
    // references.
    m_arrayFrames = frames;
    m_msecTotal = msecTotal;
    SelectFrame(0, 0);
    return 0;
}

void KGLMultiImage::ReleaseBuffer()
{
    KGLSmartImage::ReleaseBuffer();
    ReleaseFrames();
    m_arraySequence.RemoveAll();
    m_msecTotal = 0;
}

// Replaces the separate frames by views of one new stack, with size and format taken from the
// current buffer or else from frame 0. The old frames stay in place if the stack cannot be built.
int KGLMultiImage::RebuildStacked(uint32_t flags, bool cube, uint32_t kindFlag)
{
    KGLImageBuffer *pModel = m_pImageBuffer != nullptr ? m_pImageBuffer : FrameAt(0);
    if (pModel == nullptr)
        return 1;
    KGLImageInfo info;
    info.format = pModel->format;
    info.depth = pModel->depth;
    info.width = pModel->width;
    info.height = pModel->height;
    info.ptOrigin = pModel->ptOrigin;
    const uint32_t count = m_arrayFrames.GetLength();
    // Missing cube faces are added up to six: 4 frames give 6 views, of which the last two receive
    // no pixels from the copy below.
    const uint32_t n = cube ? (count > 6 ? count : 6) : (count != 0 ? count : 1);
    uint32_t c = flags | kindFlag;
    // A model without pixels has nothing to copy, so its stack is made without pixel memory too.
    if (pModel->ptrBuffer == nullptr)
        c |= kglbfNoPixelMemory;
    KSystem::KArray<KGLImageBuffer *> frames;
    if (!BuildStackedFrames(info, c, n, cube, frames))
        return 1;
    for (uint32_t i = 0; i < count && i < n; ++i)
        if (m_arrayFrames[i] != nullptr && m_arrayFrames[i]->ptrBuffer != nullptr && frames[i]->ptrBuffer != nullptr)
            kglCopyImageBuffer(frames[i], m_arrayFrames[i], 0, 0, nullptr);
    // The old frames may go only now, because the copy above reads from them.
    ReleaseFrames();
    m_arrayFrames = frames;
    SelectFrame(m_iSelectedFrame, 0);
    return 0;
}

// Lays out the frames for use as a texture and then restacks them if the requested kind is not
// there yet. Cube map is tested first, then 3D texture; an array counts only if 3D is not
// requested as well.
int KGLMultiImage::NormalizeToTexture(uint64_t flags)
{
    const uint32_t c = kglMapBufferFlags(flags) | ((flags & bufferNonPowerOf2) ? 0x5u : 0x3u);
    uint32_t present = 0;
    for (uint32_t i = 0; i < m_arrayFrames.GetLength(); ++i)
    {
        KGLImageBuffer *pFrame = m_arrayFrames[i];
        if (pFrame == nullptr)
            continue;
        // Views are skipped because a new layout of their own would part them from the stack they
        // belong to.
        if (pFrame->ptrParent == nullptr)
            kglNormalizeImageBuffer(pFrame, c, 0);
        // Flags are gathered from all the frames, so one frame that already has the requested kind
        // is enough to prevent a rebuild.
        present |= (uint32_t)pFrame->flagsBuffer;
    }
    if ((flags & bufferCubeMapTexture) && !(present & kglbfCubeMap))
        return RebuildStacked(c, true, kglbfCubeMap);
    if ((flags & bufferTexture3D) && !(present & kglbfTexture3D))
        return RebuildStacked(c, false, kglbfTexture3D);
    if (!(flags & bufferTexture3D) && (flags & bufferTextureArray) && !(present & kglbfTextureArray))
        return RebuildStacked(c, false, kglbfTextureArray);
    return 0;
}

// Works on root buffers only and, unlike NormalizeToTexture, never builds a stack.
int KGLMultiImage::NormalizeToMipmapTexture(uint64_t flags)
{
    const uint32_t c = kglMapBufferFlags(flags) | ((flags & bufferNonPowerOf2) ? 0x105u : 0x103u);
    for (uint32_t i = 0; i < m_arrayFrames.GetLength(); ++i)
    {
        KGLImageBuffer *pFrame = m_arrayFrames[i];
        if (pFrame == nullptr || pFrame->ptrParent != nullptr)
            continue;
        kglNormalizeImageBuffer(pFrame, c, 0);
        kglInvalidateImageBufferDevices(pFrame);
    }
    return 0;
}

int KGLMultiImage::NormalizeToRenderTarget(uint64_t)
{
    // Roots only: re-laying a face of a stack out would take it off its stack.
    for (uint32_t i = 0; i < m_arrayFrames.GetLength(); ++i)
        if (m_arrayFrames[i] != nullptr && m_arrayFrames[i]->ptrParent == nullptr)
            kglNormalizeImageBuffer(m_arrayFrames[i], 0x3, 0);
    return 0;
}

int KGLMultiImage::DenormalizeForTexture(uint64_t flags)
{
    const uint32_t c = kglMapBufferFlags(flags) & 0xF8F00;
    for (uint32_t i = 0; i < m_arrayFrames.GetLength(); ++i)
    {
        KGLImageBuffer *pFrame = m_arrayFrames[i];
        // Frames that carry none of the selected flags are left untouched.
        if (pFrame == nullptr || !((uint32_t)pFrame->flagsBuffer & c))
            continue;
        ClearDeviceFlags(pFrame, c);
    }
    return 0;
}

int KGLMultiImage::NormalizeFormat(uint32_t format, uint32_t depth, int flags, uint32_t width, uint32_t height)
{
    // DXT1 as the target format is not packed into sheets; such a request is converted frame by
    // frame below.
    if ((flags & normalizeFormatMergeAnimation) && !(format & formatTypeDXT1))
        return MergeFrames(format, depth, flags, width, height);
    for (uint32_t i = 0; i < m_arrayFrames.GetLength(); ++i)
    {
        KGLImageBuffer *pFrame = m_arrayFrames[i];
        KGLImageBuffer *pResult = kglNormalizeImageBufferFormat(pFrame, format, depth, flags, width, height);
        // The conversion may hand back the same buffer. Releasing it then would drop the reference
        // that the array still uses.
        if (pResult != nullptr && pResult != pFrame)
        {
            kglReleaseImageBuffer(pFrame);
            m_arrayFrames[i] = pResult;
        }
    }
    // The selection may still refer to a buffer that was just replaced, so the same frame and side
    // are selected again from the new entries.
    SelectFrame(m_iSelectedFrame, m_iSelectedSide);
    return 0;
}

// Packs the frames into as few shared sheets as a simple row-by-row placement gives, then replaces
// each packed frame by a view into its sheet. Frame numbers do not change, so the sequence table
// stays valid.
int KGLMultiImage::MergeFrames(uint32_t format, uint32_t depth, int flags, uint32_t width, uint32_t height)
{
    const uint32_t count = m_arrayFrames.GetLength();
    KGLImageBuffer *pFirst = FrameAt(0);
    if (pFirst == nullptr)
        return count == 0 ? 0 : 1;
    const int64_t fw = pFirst->width, fh = pFirst->height;
    if (format == 0)
        format = pFirst->format;
    if (depth == 0)
        depth = pFirst->depth;

    int64_t sheetW, sheetH;
    // An explicit width fixes the limit for placement, and a missing height makes the sheet
    // square. Otherwise the size is estimated from the first frame and the frame count.
    if (width != 0)
    {
        sheetW = width;
        sheetH = height != 0 ? height : width;
    }
    else
    {
        // Ten frames of 62 by 62 take cells of 64. The root of the area is about 202, its log2
        // about 7.66, and with 0.3 added this rounds to 8. A side of 256 holds 4 cells per row in
        // 3 rows, or 192 lines, rounded up to 256.
        double area = (double)(fh + 2) * (double)(fw + 2) * (double)count;
        long L = lrint(std::log2(std::sqrt(area)) + 0.3);
        if (L < 0)
            L = 0;
        if (L > 14)
            L = 14;
        int64_t perRow = ((int64_t)1 << L) / (fw + 2);
        // A first frame wider than the estimate would give zero per row and a division by zero in
        // the next step.
        if (perRow < 1)
            perRow = 1;
        int64_t rows = ((int64_t)count + perRow - 1) / perRow;
        sheetW = kglRoundUpToPowerOf2((uint32_t)(perRow * (fw + 2) > kglMaxImageSide ? kglMaxImageSide : perRow * (fw + 2)));
        sheetH = kglRoundUpToPowerOf2((uint32_t)(rows * (fh + 2) > kglMaxImageSide ? kglMaxImageSide : rows * (fh + 2)));
    }
    if (sheetW > (int64_t)kglMaxImageSide)
        sheetW = kglMaxImageSide;
    if (sheetH > (int64_t)kglMaxImageSide)
        sheetH = kglMaxImageSide;

    KSystem::KArray<Placement> placed;
    // Turns the current list of placements into one sheet and empties the list for the next. If
    // the sheet cannot be made, the listed frames keep their own buffers.
    auto finishSheet = [&]() {
        if (placed.GetLength() == 0)
            return;
        int64_t extentW = 0, extentH = 0;
        // The sheet is sized by the cells really used, so a last sheet with few frames can be
        // smaller than the placement limit.
        for (uint32_t k = 0; k < placed.GetLength(); ++k)
        {
            const KGLImageBuffer *pFrame = m_arrayFrames[placed[k].index];
            extentW = placed[k].x + pFrame->width + 2 > extentW ? placed[k].x + pFrame->width + 2 : extentW;
            extentH = placed[k].y + pFrame->height + 2 > extentH ? placed[k].y + pFrame->height + 2 : extentH;
        }
        KGLImageInfo info;
        info.format = format;
        info.depth = depth;
        info.width = (int32_t)kglRoundUpToPowerOf2((uint32_t)extentW);
        info.height = (int32_t)kglRoundUpToPowerOf2((uint32_t)extentH);
        KGLImageBuffer *pSheet = kglCreateImageBuffer(&info, (uint32_t)pFirst->flagsBuffer & ~0xFu, 0);
        if (pSheet != nullptr)
        {
            for (uint32_t k = 0; k < placed.GetLength(); ++k)
            {
                KGLImageBuffer *pFrame = m_arrayFrames[placed[k].index];
                const int32_t x = placed[k].x, y = placed[k].y, w = pFrame->width, h = pFrame->height;
                kglConvertImageBuffer(pSheet, pFrame, x + 1, y + 1, nullptr);
                // Opaque frames repeat their edge pixels into the ring, so that sampling just past
                // an edge meets the frame's own colour and not the neighbour's. Frames with alpha
                // get no such copy.
                if (!(pFrame->format & formatFlagAlpha))
                    FillBorderRing(pSheet, x, y, w, h);
                KGLImageRect rect(x + 1, y + 1, w, h);
                KGLImageBuffer *pView = kglCreateSubImageBuffer(pSheet, &rect, 0);
                if (pView != nullptr)
                {
                    pView->ptOrigin = pFrame->ptOrigin;
                    // The frame is released only after its pixels and origin are in the sheet and
                    // a view exists; without a view the array keeps the old buffer.
                    kglReleaseImageBuffer(pFrame);
                    m_arrayFrames[placed[k].index] = pView;
                }
            }
            // The sheet lives on through its views only.
            kglReleaseImageBuffer(pSheet);
        }
        placed.RemoveAll();
    };

    int64_t x = 0, y = 0, rowHeight = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        KGLImageBuffer *pFrame = m_arrayFrames[i];
        if (pFrame == nullptr)
            continue;
        const int64_t w = pFrame->width, h = pFrame->height;
        // A frame this close to the sheet size, without pixels or in DXT1 is converted alone. The
        // test also ensures that a placed frame fits an empty sheet: at a side of 256 the widest
        // is 247, which takes 249 with its ring.
        if (w >= sheetW - 8 || h >= sheetH - 8 || pFrame->ptrBuffer == nullptr || (pFrame->format & formatTypeDXT1))
        {
            KGLImageBuffer *pResult = kglNormalizeImageBufferFormat(pFrame, format, depth, flags, width, height);
            if (pResult != nullptr && pResult != pFrame)
            {
                kglReleaseImageBuffer(pFrame);
                m_arrayFrames[i] = pResult;
            }
            continue;
        }
        if (x + w + 2 > sheetW)
        {
            // Below the row's tallest cell, so that no two cells overlap.
            y += rowHeight;
            x = 0;
            rowHeight = 0;
        }
        // Tested after the row break, since that moves y down. The frame at hand is not in the
        // list yet and becomes the first cell of the next sheet.
        if (y + h + 2 > sheetH)
        {
            finishSheet();
            x = y = rowHeight = 0;
        }
        if (placed.Add({i, (int32_t)x, (int32_t)y}) < 0)
            return 1;
        x += w + 2;
        rowHeight = h + 2 > rowHeight ? h + 2 : rowHeight;
    }
    finishSheet();
    SelectFrame(m_iSelectedFrame, m_iSelectedSide);
    return 0;
}

// Gives one image on the buffer shared by the first count frames and fills pRects with the place
// of each in it. It works only if they all have the same root, and returns null otherwise; some
// rectangles may have been written by then.
KGLImageObject *KGLMultiImage::NewAnimationReference(KGLImageRect *pRects, uint32_t count)
{
    if (count > m_arrayFrames.GetLength())
        return nullptr;
    if (count == 0)
        return new KGLSmartImage();
    if (pRects == nullptr)
        return nullptr;
    KGLImageBuffer *pRoot = nullptr;
    {
        KGLGlobalLock lock;
        for (uint32_t i = 0; i < count; ++i)
        {
            KGLImageBuffer *pFrame = m_arrayFrames[i];
            if (pFrame == nullptr)
                return nullptr;
            KGLImageBuffer *pFrameRoot = pFrame->ptrParent != nullptr ? pFrame->ptrParent : pFrame;
            if (pRoot != nullptr && pFrameRoot != pRoot)
                return nullptr;
            pRoot = pFrameRoot;
            ReferenceRectOf(pFrame, &pRects[i]);
        }
        // The reference is taken while the lock is still held, so the root found by the loop
        // cannot go away before the new image owns it.
        kglAddRefImageBuffer(pRoot);
    }
    KGLSmartImage *pImage = new KGLSmartImage(pRoot);
    if (pImage == nullptr)
        kglReleaseImageBuffer(pRoot);
    return pImage;
}

// Frame -1 means the current selection. A missing buffer clears the rectangle and gives 1, so the
// caller does not keep old values.
int KGLMultiImage::GetReferenceRect(KGLImageRect *pRect, int32_t frame)
{
    if (pRect == nullptr)
        return 1;
    KGLImageBuffer *pBuffer = frame == -1 ? m_pImageBuffer : FrameAt(frame);
    if (pBuffer == nullptr)
    {
        *pRect = KGLImageRect();
        return 1;
    }
    KGLGlobalLock lock;
    ReferenceRectOf(pBuffer, pRect);
    return 0;
}

KGLImageObject *KGLMultiImage::GetReferenceImage(KGLImageRect *pRect, int32_t frame)
{
    KGLImageBuffer *pBuffer = frame == -1 ? m_pImageBuffer : FrameAt(frame);
    if (pBuffer == nullptr)
        return KGLImageObject::GetReferenceImage(pRect, frame);
    KGLImageBuffer *pRoot;
    {
        KGLGlobalLock lock;
        if (pRect != nullptr)
            ReferenceRectOf(pBuffer, pRect);
        pRoot = pBuffer->ptrParent != nullptr ? pBuffer->ptrParent : pBuffer;
    }
    // When the selected buffer is itself the root, this object already stands for it and no other
    // object is needed.
    if (pRoot == m_pImageBuffer)
        return this;
    return GetRootImageObject(pRoot);
}

// Points an existing frame at the pixels of another image. A null source gives 3; a missing frame,
// a source without a buffer, or a source buffer that is this very frame gives 1.
int KGLMultiImage::ReferImage(int32_t frame, KGLImageObject *pSource, const KGLImageRect *pRect)
{
    if (pSource == nullptr)
        return 3;
    KGLImageBuffer *pFrame = FrameAt(frame);
    if (pFrame == nullptr)
        return 1;
    KGLImageBuffer *pSourceBuffer = pSource->GetImageBuffer();
    if (pSourceBuffer == nullptr || pSourceBuffer == pFrame)
        return 1;
    return kglReferImageBuffer(pFrame, pSourceBuffer, pRect);
}

} // namespace KovaraGL
