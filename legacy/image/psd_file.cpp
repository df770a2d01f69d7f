/*
 * Reads PSD documents into NGLImage pictures and writes images out as PSD, through a file object
 * that it uses but never closes. For reading, Open checks the header, keeps the layer records and
 * notes where the channel data and the merged image begin; the image readers seek from those
 * positions, decode one plane per channel and place it into the pixels. Writing needs the order
 * BeginWrite, AddLayer for each layer, EndWrite: the header goes out at once, while the rest waits
 * in buffers, since lengths precede their data and the merged image follows the layers. Both ways
 * share the same members, so Open and BeginWrite each start with Close.
 */
#include "legacy/image/psd_file.h"

#include "base/nsl_win32.h"
#include "base/system/nsl_file_object.h"
#include "common/kovaragl/psd_file.h"
#include "legacy/image/ngl_image.h"

#include <cstdio>
#include <cstring>
#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(PSD::LAYER_RECORD, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(PSD::File, NSLObject)

namespace PSD {

namespace {

// The first three texts answer Open, the others the writing calls. The picture readers give a
// plain NSL_RESULT_FAILED without a text.
const char kNoHeader[] = "ファイルヘッダを読み込めませんでした。";
const char kBadSignature[] = "ファイルシグネチャが一致しません。";
const char kReadFailed[] = "読み込みに失敗しました。";
const char kNoBase[] = "ベース画像がありません";
const char kBadFormat[] = "対応していない画像フォーマットです";
const char kHeaderWriteFailed[] = "ファイルへの書き出しに失敗しました";
const char kNoLayer[] = "レイヤー画像がありません";
const char kNotReady[] = "書き出しの準備が出来ていません";
const char kBadState[] = "書き出し情報が不正です";
const char kWriteFailed[] = "書き出しに失敗しました";

// Layer and mask coordinates are signed, as a layer may begin above or left of the canvas.
int32_t S32(const uint8_t *p)
{
    return static_cast<int32_t>(GetU32(p));
}

// nCount leaves out any terminator, so the converted length has none either and AssignText gets
// exactly n bytes. An empty text makes the first call return 0 and ends as an empty name.
void WideToName(const wchar_t *pText, int nCount, NString &name)
{
    const int n = ::WideCharToMultiByte(CP_ACP, 0, pText, nCount, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
    {
        name = "";
        return;
    }
    std::vector<char> bytes(static_cast<size_t>(n));
    ::WideCharToMultiByte(CP_ACP, 0, pText, nCount, bytes.data(), n, nullptr, nullptr);
    name.AssignText(bytes.data(), static_cast<uint32_t>(n));
}

} // namespace

// Everything starts at zero, so a layer whose record carries no mask data reads as mask length 0
// and default colour 0.
LAYER_RECORD::LAYER_RECORD() : m_rect{}, m_channelCount{}, m_channels{}, m_blend{}, m_maskLength{}, m_mask{} {}

const char *File::NoHeaderMessage()
{
    return kNoHeader;
}

const char *File::BadSignatureMessage()
{
    return kBadSignature;
}

const char *File::ReadFailedMessage()
{
    return kReadFailed;
}

File::File() : m_pFile(nullptr), m_header{}, m_posChannelData(0), m_posLayerSectionEnd(0), m_nFileLength(0) {}

File::~File()
{
    Close();
}

// Only forgets the file; closing it stays with the caller. BeginWrite counts on the zeroed header,
// as it does not set the reserved bytes 6 to 11 itself.
void File::Close()
{
    m_pFile = nullptr;
    std::memset(m_header, 0, sizeof(m_header));
    m_colorModeData.Delete();
    m_layers.RemoveAll();
    m_layerData.RemoveAll();
    m_imageData.Delete();
    m_records.Delete();
    m_posChannelData = m_posLayerSectionEnd = m_nFileLength = 0;
}

// A short read counts as a failure, so callers never work on a partly filled buffer. m_pFile must
// be set.
bool File::ReadExact(void *pBuffer, uint32_t nBytes)
{
    return m_pFile->Read(pBuffer, nBytes) == nBytes;
}

bool File::ReadU16(uint32_t &n)
{
    uint8_t b[2];
    if (!ReadExact(b, 2))
        return false;
    n = GetU16(b);
    return true;
}

bool File::ReadU32(uint32_t &n)
{
    uint8_t b[4];
    if (!ReadExact(b, 4))
        return false;
    n = GetU32(b);
    return true;
}

// ---- Opening ----------------------------------------------------------------

NSLResult File::Open(NSLFileObject *pFile)
{
    // Walks the sections in file order: header, colour mode data, resources, layers. Each failure
    // puts m_pFile back to null, which makes the picture readers refuse; what was read up to then
    // stays in the members until the next Close.
    Close();
    if (pFile == nullptr)
        return nslResultFromText(kNoHeader);
    m_pFile = pFile;
    m_nFileLength = pFile->GetLength();
    if (!ReadExact(m_header, kHeaderSize))
    {
        m_pFile = nullptr;
        return nslResultFromText(kNoHeader);
    }
    const NSLResult failed = nslResultFromText(kReadFailed);
    if (std::memcmp(m_header, "8BPS", 4) != 0)
    {
        m_pFile = nullptr;
        return nslResultFromText(kBadSignature);
    }
    uint32_t n = 0;
    // Every length is held to the bytes the file still has.
    if (!ReadU32(n) || n > m_nFileLength - m_pFile->GetPosition())
    {
        m_pFile = nullptr;
        return failed;
    }
    if (n != 0)
    {
        // The buffer is committed with length 0 after a failed read, so m_colorModeData never
        // shows bytes that did not come from the file.
        uint8_t *p = m_colorModeData.PutBuffer(n);
        const bool ok = p != nullptr && ReadExact(p, n);
        if (p != nullptr)
            m_colorModeData.CommitBuffer(ok ? n : 0);
        if (!ok)
        {
            m_pFile = nullptr;
            return failed;
        }
    }
    if (!ReadU32(n) || n > m_nFileLength - m_pFile->GetPosition())
    {
        m_pFile = nullptr;
        return failed;
    }
    // The resources are skipped unread. The sum cannot wrap, because n was just held to the bytes
    // that remain.
    const uint32_t nResourcesEnd = m_pFile->GetPosition() + n;
    if (m_pFile->Seek(static_cast<int32_t>(nResourcesEnd), NSLFileObject::FromBegin) != nResourcesEnd)
    {
        m_pFile = nullptr;
        return failed;
    }
    if (!ReadU32(n) || n > m_nFileLength - m_pFile->GetPosition())
    {
        m_pFile = nullptr;
        return failed;
    }
    // The merged image starts where the layer section ends. The position is taken from the
    // section's length and not from where parsing stops, so data behind the layers does not
    // matter.
    m_posLayerSectionEnd = m_pFile->GetPosition() + n;
    if (n != 0)
    {
        uint32_t nInfoLength = 0, nCount = 0;
        if (!ReadU32(nInfoLength) || !ReadU16(nCount))
        {
            m_pFile = nullptr;
            return failed;
        }
        // The count is signed and its size is the number of layers: 0xFFFD reads as -3 and gives 3
        // layers. The sign itself is not kept.
        const int16_t nSigned = static_cast<int16_t>(nCount);
        const uint32_t nLayers = static_cast<uint32_t>(nSigned < 0 ? -nSigned : nSigned);
        for (uint32_t i = 0; i < nLayers; ++i)
        {
            LAYER_RECORD *pRecord = new LAYER_RECORD;
            if (pRecord == nullptr || m_layers.Add(pRecord) < 0)
            {
                delete pRecord;
                m_pFile = nullptr;
                return failed;
            }
            if (ReadLayerRecord(*pRecord, m_posLayerSectionEnd) != NSL_RESULT_SUCCESS)
            {
                m_pFile = nullptr;
                return failed;
            }
        }
    }
    // The channel data of all layers follows the last record directly, so the position after the
    // loop is the base from which ReadLayerImage adds up channel lengths.
    m_posChannelData = m_pFile->GetPosition();
    return NSL_RESULT_SUCCESS;
}

NSLResult File::ReadLayerRecord(LAYER_RECORD &record, uint32_t nSectionEnd)
{
    // A record is 16 bytes of rectangle and 2 of channel count, then 6 bytes per channel (id and
    // data length), then 16 bytes from the blend signature to the length of the extra data.
    uint8_t head[18];
    if (!ReadExact(head, 18))
        return NSL_RESULT_FAILED;
    std::memcpy(record.m_rect, head, 16);
    std::memcpy(record.m_channelCount, head + 16, 2);
    // The count is checked before the channel read, since m_channels has room for kMaxChannels
    // entries only. GetLayerInfo and ReadLayerImage index by this count later.
    const uint32_t nChannels = GetU16(record.m_channelCount);
    if (nChannels > LAYER_RECORD::kMaxChannels || !ReadExact(record.m_channels, 6 * nChannels) ||
        !ReadExact(record.m_blend, 16))
        return NSL_RESULT_FAILED;
    const uint32_t nPosition = m_pFile->GetPosition();
    const uint32_t nExtra = GetU32(record.m_blend + 12);
    // The extra data lies inside the layer section.
    if (nPosition > nSectionEnd || nExtra > nSectionEnd - nPosition)
        return NSL_RESULT_FAILED;
    // The extra data is read whole, which leaves the file at the next record however much of it is
    // understood below.
    std::vector<uint8_t> extra(nExtra);
    if (nExtra != 0 && !ReadExact(extra.data(), nExtra))
        return NSL_RESULT_FAILED;
    const uint8_t *p = extra.data();
    uint32_t nLeft = nExtra;
    // Moves p and nLeft together and refuses to pass the end. Calls that ignore the answer come
    // after a check of the same length.
    auto take = [&](uint32_t n) -> bool {
        if (n > nLeft)
            return false;
        p += n;
        nLeft -= n;
        return true;
    };
    if (nLeft < 4)
        return NSL_RESULT_FAILED;
    const uint32_t nMask = GetU32(p);
    std::memcpy(record.m_maskLength, p, 4);
    take(4);
    if (nMask > nLeft)
        return NSL_RESULT_FAILED;
    // A mask block may be longer than what the record keeps; the surplus is passed over by the
    // take that follows.
    std::memcpy(record.m_mask, p, nMask < LAYER_RECORD::kMaskBytes ? nMask : LAYER_RECORD::kMaskBytes);
    take(nMask);
    if (nLeft < 4)
        return NSL_RESULT_FAILED;
    const uint32_t nRanges = GetU32(p);
    take(4);
    if (!take(nRanges) || nLeft < 1)
        return NSL_RESULT_FAILED;
    const uint32_t nName = p[0];
    // The length byte and the name together fill whole groups of 4: a name of 5 bytes takes (5 + 1
    // + 3) & ~3 = 8, one of 3 bytes takes 4.
    const uint32_t nPadded = (nName + 1 + 3) & ~3u;
    if (nPadded > nLeft)
        return NSL_RESULT_FAILED;
    record.m_strName.AssignText(reinterpret_cast<const char *>(p + 1), nName);
    take(nPadded);
    // Tagged blocks of signature, key and length follow. The first one without the signature ends
    // the search without an error, and the short name above then stands.
    while (nLeft >= 12 && std::memcmp(p, "8BIM", 4) == 0)
    {
        const bool bUnicode = std::memcmp(p + 4, "luni", 4) == 0;
        const uint32_t nBlock = GetU32(p + 8);
        take(12);
        if (nBlock > nLeft)
            return NSL_RESULT_FAILED;
        if (bUnicode)
        {
            if (nLeft >= 4)
            {
                const uint32_t nCount = GetU32(p);
                // Dividing the remaining bytes, instead of doubling nCount, keeps a huge count
                // from wrapping past the check. A count that does not fit leaves the short name in
                // place.
                if (nCount <= (nLeft - 4) / 2)
                {
                    std::vector<wchar_t> text(nCount + 1, 0);
                    for (uint32_t i = 0; i < nCount; ++i)
                        text[i] = static_cast<wchar_t>(GetU16(p + 4 + 2 * i));
                    // The Unicode name replaces the short one, converted to the system's ANSI code
                    // page. Nothing after this block is needed, so the search stops here.
                    WideToName(text.data(), static_cast<int>(nCount), record.m_strName);
                }
            }
            break;
        }
        take(nBlock);
    }
    return NSL_RESULT_SUCCESS;
}

void File::GetHeader(HEADER_INFO &info) const
{
    // The header is kept as raw file bytes and decoded on each call; BeginWrite fills the same
    // offsets.
    std::memcpy(info.signature, m_header, 4);
    info.version = GetU16(m_header + 4);
    std::memcpy(info.reserved, m_header + 6, 6);
    info.channels = GetU16(m_header + 12);
    info.height = GetU32(m_header + 14);
    info.width = GetU32(m_header + 18);
    info.depth = GetU16(m_header + 22);
    info.colorMode = GetU16(m_header + 24);
}

NSLResult File::GetLayerInfo(LAYER_INFO &info, uint32_t nIndex) const
{
    if (nIndex >= m_layers.GetSize())
        return NSL_RESULT_FAILED;
    const LAYER_RECORD &r = *m_layers.GetAt(nIndex);
    const int32_t top = S32(r.m_rect), left = S32(r.m_rect + 4), bottom = S32(r.m_rect + 8), right = S32(r.m_rect + 12);
    info.left = left;
    info.top = top;
    // Subtracted unsigned because extreme edges would overflow a signed subtraction. A rectangle
    // with right below left comes out negative, and CreateFor refuses it.
    info.width = static_cast<int32_t>(static_cast<uint32_t>(right) - static_cast<uint32_t>(left));
    info.height = static_cast<int32_t>(static_cast<uint32_t>(bottom) - static_cast<uint32_t>(top));
    // Without mask data the mask rectangle is the layer's own, so a mask channel would cover the
    // layer exactly.
    if (GetU32(r.m_maskLength) == 0)
    {
        info.maskLeft = info.left;
        info.maskTop = info.top;
        info.maskWidth = info.width;
        info.maskHeight = info.height;
    }
    else
    {
        // The file stores top, left, bottom, right, hence the vertical values at offsets 0 and 8
        // and the horizontal ones at 4 and 12.
        info.maskTop = S32(r.m_mask);
        info.maskLeft = S32(r.m_mask + 4);
        info.maskHeight = static_cast<int32_t>(GetU32(r.m_mask + 8) - GetU32(r.m_mask));
        info.maskWidth = static_cast<int32_t>(GetU32(r.m_mask + 12) - GetU32(r.m_mask + 4));
    }
    info.channelCount = GetU16(r.m_channelCount);
    for (uint32_t c = 0; c < info.channelCount && c < LAYER_RECORD::kMaxChannels; ++c)
    {
        info.channels[c].id = static_cast<int16_t>(GetU16(r.m_channels[c]));
        info.channels[c].length = GetU32(r.m_channels[c] + 2);
    }
    std::memcpy(info.blendKey, r.m_blend + 4, 4);
    const uint32_t opacity = r.m_blend[8];
    // Turns opacity 0 to 255 into transparency 256 to 0. The shift adds the missing step in the
    // upper half: 255 gives 256 - 255 - 1 = 0, 128 gives 127, and 0 gives 256.
    info.transparency = 256 - opacity - (opacity >> 7);
    info.flags = r.m_blend[10];
    info.maskDefaultColor = r.m_mask[16];
    info.name = r.m_strName;
    return NSL_RESULT_SUCCESS;
}

// ---- Reading pictures -------------------------------------------------------

uint32_t File::UnpackBits(const uint8_t *pInput, uint32_t nInput, uint8_t *pRow, uint32_t nRow)
{
    // Stops at whichever ends first, input or row, so damaged data can neither read nor write past
    // its buffer. The result is the number of bytes written, which may be less than nRow.
    uint32_t in = 0, out = 0;
    while (in < nInput && out < nRow)
    {
        // A header h of 0 or more announces h + 1 literal bytes, a negative one 1 - h copies of
        // the next byte; -128 does nothing. For example 0xFE is -2 and gives 3 copies.
        const int8_t h = static_cast<int8_t>(pInput[in++]);
        if (h >= 0)
        {
            for (int32_t k = 0; k <= h && in < nInput; ++k, ++in)
                if (out < nRow)
                    pRow[out++] = pInput[in];
        }
        else if (h != -128)
        {
            if (in >= nInput)
                break;
            const uint8_t v = pInput[in++];
            for (int32_t k = 0; k < 1 - h && out < nRow; ++k)
                pRow[out++] = v;
        }
    }
    return out;
}

bool File::CreateFor(NGLImage &image, uint32_t nChannels, int32_t nWidth, int32_t nHeight) const
{
    // Only 8 bits per channel are taken. The side limits come before the product and, with the
    // 64-bit type, keep it from overflowing.
    const uint32_t nDepth = GetU16(m_header + 22);
    if (nChannels == 0 || nDepth != 8 || nWidth < 1 || nHeight < 1 || nWidth > int32_t(kMaxSide) ||
        nHeight > int32_t(kMaxSide))
        return false;
    const uint64_t nPixels = static_cast<uint64_t>(nWidth) * static_cast<uint64_t>(nHeight);
    // Ties the memory to the file's size, so that a tiny file cannot ask for a huge picture: 1000
    // x 1000 pixels count as 4,000,000 bytes against the file length times kMaxExpansion plus a
    // margin.
    if (nPixels * 4 > static_cast<uint64_t>(m_nFileLength) * kMaxExpansion + kExpansionMargin)
        return false;
    // One or two channels give an 8-bit image, three a 32-bit one without alpha, four or more one
    // with alpha. Place and the readers take the pixel size from the result.
    NGL_IMAGE_INFO *pImage = nChannels <= 2   ? image.CreateImage(2, nWidth, nHeight, 8, 0)
                             : nChannels == 3 ? image.CreateImage(1, nWidth, nHeight, 32, 0)
                                              : image.CreateImage(0x04000001, nWidth, nHeight, 32, 0);
    if (pImage == nullptr)
        return false;
    // Done while the image is still unfilled; the readers then put file row y, topmost first, at
    // line y.
    nglFlipImageVertical(pImage);
    return true;
}

bool File::ReadRows(uint32_t nCompression, const uint16_t *pCounts, int32_t nWidth, int32_t nHeight, uint8_t *pPlane)
{
    // Reads one plane from the current file position. pCounts is used only with compression 1 and
    // must then hold nHeight entries; callers pass null or an empty table's pointer otherwise.
    const uint32_t w = static_cast<uint32_t>(nWidth);
    std::vector<uint8_t> packed;
    for (int32_t y = 0; y < nHeight; ++y)
    {
        uint8_t *pRow = pPlane + static_cast<size_t>(y) * w;
        if (nCompression == 0)
        {
            if (!ReadExact(pRow, w))
                return false;
            continue;
        }
        const uint32_t n = pCounts[y];
        packed.resize(n);
        if (n != 0 && !ReadExact(packed.data(), n))
            return false;
        // A row that unpacks short is no error: the rest of it keeps what the plane held. The file
        // position follows the stored count, so the next row still starts correctly.
        UnpackBits(packed.data(), n, pRow, w);
    }
    return true;
}

namespace {

// Where a channel goes: a pixel byte, or the transparency byte (3) whose
// later channels multiply it.
void Place(NGL_IMAGE_INFO *pImage, const uint8_t *pPlane, int32_t nPlaneWidth, int32_t x0, int32_t y0, int32_t nW,
           int32_t nH, int32_t nByte, bool bMultiply)
{
    const int32_t step = static_cast<int32_t>(pImage->bitsPerPixel / 8);
    // In an 8-bit image the step is 1, so every channel falls to byte 0.
    if (nByte >= step)
        nByte = 0;
    for (int32_t y = 0; y < nH; ++y)
    {
        const int32_t ty = y0 + y;
        // The plane may reach beyond the image, as a mask larger than its layer does; rows and
        // pixels outside are dropped.
        if (ty < 0 || ty >= pImage->height)
            continue;
        uint8_t *pRow = pImage->pixels + static_cast<intptr_t>(ty) * pImage->bytesPerLine;
        for (int32_t x = 0; x < nW; ++x)
        {
            const int32_t tx = x0 + x;
            if (tx < 0 || tx >= pImage->width)
                continue;
            const uint8_t v =
                pPlane[static_cast<size_t>(y) * static_cast<size_t>(nPlaneWidth) + static_cast<size_t>(x)];
            uint8_t &b = pRow[tx * step + nByte];
            // Using v + 1 makes 255 neutral: b = 200 stays (200 * 256) >> 8 = 200, while v = 127
            // halves it to 100 and v = 0 clears it.
            b = bMultiply ? static_cast<uint8_t>((b * (v + 1)) >> 8) : v;
        }
    }
}

} // namespace

NSLResult File::ReadLayerImage(NGLImage &image, int32_t nIndex)
{
    // Index -1 stands for the merged image; real layers count from 0 in record order.
    if (nIndex == -1)
        return ReadMergedImage(image);
    LAYER_INFO info;
    if (m_pFile == nullptr || nIndex < 0 || GetLayerInfo(info, static_cast<uint32_t>(nIndex)) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    // Layers have no offsets of their own, so the start is the sum of all channel lengths before
    // it. The sum is 64-bit because the lengths come unchecked from the file and could wrap 32
    // bits; it is compared with the file length before each seek.
    uint64_t nStart = m_posChannelData;
    for (int32_t i = 0; i < nIndex; ++i)
    {
        const LAYER_RECORD &r = *m_layers.GetAt(static_cast<uint32_t>(i));
        for (uint32_t c = 0; c < GetU16(r.m_channelCount); ++c)
            nStart += GetU32(r.m_channels[c] + 2);
    }
    if (!CreateFor(image, info.channelCount, info.width, info.height))
        return NSL_RESULT_FAILED;
    NGL_IMAGE_INFO *pImage = image.GetImageInfo();
    bool bAlphaSeen = false;
    for (uint32_t c = 0; c < info.channelCount; ++c)
    {
        // Every channel is sought anew, so one that decodes to less or more than its stated length
        // does not shift the next. A failure from here on can leave the image partly filled.
        if (nStart > m_nFileLength ||
            m_pFile->Seek(static_cast<int32_t>(nStart), NSLFileObject::FromBegin) != static_cast<uint32_t>(nStart))
            return NSL_RESULT_FAILED;
        const int16_t id = info.channels[c].id;
        // Moved on before the mask test, because the continue there must still leave nStart at the
        // next channel.
        nStart += info.channels[c].length;
        const bool bMask = id == -2;
        int32_t x0 = 0, y0 = 0, w = info.width, h = info.height;
        if (bMask)
        {
            // Masks have canvas coordinates like the layer; the difference makes them relative to
            // the layer's corner. A mask at left 30 on a layer at left 20 starts at x0 = 10, and
            // x0 may be negative.
            x0 = info.maskLeft - info.left;
            y0 = info.maskTop - info.top;
            w = info.maskWidth;
            h = info.maskHeight;
            if (w <= 0 || h <= 0 || w > int32_t(kMaxSide) || h > int32_t(kMaxSide) ||
                static_cast<uint64_t>(w) * h > static_cast<uint64_t>(m_nFileLength) * kMaxExpansion + kExpansionMargin)
                continue;
        }
        uint32_t nCompression = 0;
        // Each layer channel begins with its own code: 0 for plain rows, 1 for packed rows
        // preceded by a table of their byte counts.
        if (!ReadU16(nCompression) || nCompression > 1)
            return NSL_RESULT_FAILED;
        std::vector<uint16_t> counts;
        if (nCompression == 1)
        {
            counts.resize(static_cast<size_t>(h));
            for (int32_t y = 0; y < h; ++y)
            {
                uint32_t n = 0;
                if (!ReadU16(n))
                    return NSL_RESULT_FAILED;
                counts[static_cast<size_t>(y)] = static_cast<uint16_t>(n);
            }
        }
        std::vector<uint8_t> plane(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
        if (!ReadRows(nCompression, counts.data(), w, h, plane.data()))
            return NSL_RESULT_FAILED;
        // Pixels lie as blue, green, red, alpha, so ids 0, 1 and 2 go to bytes 2, 1 and 0. Every
        // other id goes to the transparency byte.
        int32_t nByte = 3;
        bool bMultiply = false;
        if (id == 0)
            nByte = 2;
        else if (id == 1)
            nByte = 1;
        else if (id == 2)
            nByte = 0;
        else
        {
            // The first such channel sets the byte and later ones scale it, so alpha followed by a
            // mask gives their product.
            bMultiply = bAlphaSeen;
            bAlphaSeen = true;
        }
        Place(pImage, plane.data(), w, x0, y0, w, h, nByte, bMultiply);
        if (bMask && info.maskDefaultColor == 0)
        {
            // Outside the mask nothing shows.
            const int32_t step = static_cast<int32_t>(pImage->bitsPerPixel / 8);
            // Place touched only the pixels under the mask, so those around it are cleared here.
            // With a default colour other than 0 they keep their value.
            const int32_t nAlpha = step == 4 ? 3 : 0;
            for (int32_t y = 0; y < pImage->height; ++y)
            {
                uint8_t *pRow = pImage->pixels + static_cast<intptr_t>(y) * pImage->bytesPerLine;
                for (int32_t x = 0; x < pImage->width; ++x)
                    if (x < x0 || x >= x0 + w || y < y0 || y >= y0 + h)
                        pRow[x * step + nAlpha] = 0;
            }
        }
    }
    return NSL_RESULT_SUCCESS;
}

NSLResult File::ReadMergedImage(NGLImage &image)
{
    HEADER_INFO header;
    GetHeader(header);
    // Sides above the signed range turn negative in the cast and fail CreateFor's lower limit.
    if (m_pFile == nullptr ||
        !CreateFor(image, header.channels, static_cast<int32_t>(header.width), static_cast<int32_t>(header.height)))
        return NSL_RESULT_FAILED;
    if (m_pFile->Seek(static_cast<int32_t>(m_posLayerSectionEnd), NSLFileObject::FromBegin) != m_posLayerSectionEnd)
        return NSL_RESULT_FAILED;
    uint32_t nCompression = 0;
    if (!ReadU16(nCompression) || nCompression > 1)
        return NSL_RESULT_FAILED;
    const int32_t w = static_cast<int32_t>(header.width), h = static_cast<int32_t>(header.height);
    // Unlike a layer, the merged image has one code for all channels and the row counts of all
    // channels together ahead of the first row.
    const uint64_t nRows = static_cast<uint64_t>(header.channels) * static_cast<uint64_t>(h);
    std::vector<uint16_t> counts;
    if (nCompression == 1)
    {
        // The table takes 2 bytes per row; testing that against the file length comes before the
        // table is allocated.
        if (nRows * 2 > m_nFileLength)
            return NSL_RESULT_FAILED;
        counts.resize(static_cast<size_t>(nRows));
        for (uint64_t i = 0; i < nRows; ++i)
        {
            uint32_t n = 0;
            if (!ReadU16(n))
                return NSL_RESULT_FAILED;
            counts[static_cast<size_t>(i)] = static_cast<uint16_t>(n);
        }
    }
    NGL_IMAGE_INFO *pImage = image.GetImageInfo();
    const bool bGrey = pImage->bitsPerPixel == 8;
    std::vector<uint8_t> plane(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
    for (uint32_t c = 0; c < header.channels; ++c)
    {
        // Channel c's counts start at entry c * h, for example at 200 for the third channel of a
        // picture 100 rows high. The rows are read without seeking, so the channels must be taken
        // in order.
        if (!ReadRows(nCompression, counts.empty() ? nullptr : counts.data() + static_cast<size_t>(c) * h, w, h,
                      plane.data()))
            return NSL_RESULT_FAILED;
        const int32_t bytes[4] = {2, 1, 0, 3};
        // The first three channels are red, green and blue and the fourth is alpha; further ones
        // multiply into the transparency byte.
        const int32_t nByte = bGrey ? 0 : c < 4 ? bytes[c] : 3;
        Place(pImage, plane.data(), w, 0, 0, w, h, nByte, !bGrey && c >= 4);
    }
    return NSL_RESULT_SUCCESS;
}

// ---- Writing ----------------------------------------------------------------

void File::PackBits(const uint8_t *pRow, uint32_t nRow, NStreamBuffer &out)
{
    uint32_t i = 0;
    while (i < nRow)
    {
        // Runs stop at 128, the longest the code can express. Three equal bytes A followed by B
        // and C become 0xFE A, then 1 B C.
        uint32_t run = 1;
        while (i + run < nRow && run < 128 && pRow[i + run] == pRow[i])
            ++run;
        if (run >= 2)
        {
            // A run of 2 gives -1 and one of 128 gives -127, so the idle code -128 is never
            // produced.
            const uint8_t code[2] = {static_cast<uint8_t>(1 - static_cast<int32_t>(run)), pRow[i]};
            out.Write(code, 2);
            i += run;
            continue;
        }
        // Literals are gathered until two equal bytes lie ahead, which then start a run of their
        // own, or until 128 are reached.
        uint32_t n = 1;
        while (i + n < nRow && n < 128 && !(i + n + 1 < nRow && pRow[i + n] == pRow[i + n + 1]))
            ++n;
        const uint8_t header = static_cast<uint8_t>(n - 1);
        out.Write(&header, 1);
        out.Write(pRow + i, n);
        i += n;
    }
}

bool File::WriteOut(const void *pBuffer, uint32_t nBytes)
{
    return m_pFile->Write(pBuffer, nBytes) == nBytes;
}

bool File::WriteBuffer(NStreamBuffer &buffer)
{
    // An empty buffer counts as written, so EndWrite needs no special case for it.
    const uint32_t n = buffer.GetLength();
    if (n == 0)
        return true;
    const uint8_t *p = buffer.GetBufferAt(0, n);
    return p != nullptr && WriteOut(p, n);
}

// One channel of an image (byte nByte of every pixel, top row first):
// compression 1, the row byte counts, the packed rows.
void File::EncodeChannel(const NGL_IMAGE_INFO *pImage, int32_t nByte, NStreamBuffer &out, bool bCode)
{
    const int32_t step = static_cast<int32_t>(pImage->bitsPerPixel / 8);
    // In a layer each channel carries its own code. For the merged image BeginWrite writes one
    // code for all and passes false.
    if (bCode)
    {
        const uint8_t code[2] = {0, 1};
        out.Write(code, 2);
    }
    std::vector<uint8_t> row(static_cast<size_t>(pImage->width));
    // The packed rows wait here because the whole table of counts has to precede them, and a count
    // is known only after its row is packed.
    NObjArray<NStreamBuffer> packed;
    for (int32_t y = 0; y < pImage->height; ++y)
    {
        const uint8_t *pSource = pImage->pixels + static_cast<intptr_t>(y) * pImage->bytesPerLine;
        for (int32_t x = 0; x < pImage->width; ++x)
            row[static_cast<size_t>(x)] = pSource[x * step + nByte];
        NStreamBuffer *pRow = new NStreamBuffer;
        PackBits(row.data(), static_cast<uint32_t>(row.size()), *pRow);
        packed.Add(pRow);
        uint8_t count[2];
        PutU16(count, pRow->GetLength());
        out.Write(count, 2);
    }
    for (uint32_t y = 0; y < packed.GetSize(); ++y)
    {
        NStreamBuffer *pRow = packed.GetAt(y);
        const uint32_t n = pRow->GetLength();
        if (n != 0)
            out.Write(pRow->GetBufferAt(0, n), n);
    }
}

NSLResult File::BeginWrite(NSLFileObject *pFile, const NGL_IMAGE_INFO *pBase)
{
    // Drops any earlier reading or writing first, even when the base is then refused.
    Close();
    if (pBase == nullptr)
        return nslResultFromText(kNoBase);
    uint32_t nChannels = 0, nMode = 3;
    if (pBase->bitsPerPixel == 8)
    {
        nChannels = 1;
        nMode = (pBase->format & 0xFFFFFF) == 2 ? 1 : 2;
    }
    else if (pBase->bitsPerPixel == 24)
        nChannels = 3;
    else if (pBase->bitsPerPixel == 32)
        nChannels = (pBase->format & NGL_FORMAT_FLAG_ALPHA) != 0 ? 4 : 3;
    else
        return nslResultFromText(kBadFormat);
    if (pFile == nullptr)
        return nslResultFromText(kHeaderWriteFailed);
    m_pFile = pFile;
    std::memcpy(m_header, "8BPS", 4);
    PutU16(m_header + 4, 1);
    PutU16(m_header + 12, nChannels);
    PutU32(m_header + 14, static_cast<uint32_t>(pBase->height));
    PutU32(m_header + 18, static_cast<uint32_t>(pBase->width));
    PutU16(m_header + 22, 8);
    PutU16(m_header + 24, nMode);
    // Four bytes of length, then two blocks of 38 and 34 bytes, 72 in all. Changing a name or a
    // value means changing the total, the buffer and the offsets together.
    uint8_t resources[4 + 72];
    std::memset(resources, 0, sizeof(resources));
    PutU32(resources, 72);
    uint8_t *p = resources + 4;
    std::memcpy(p, "8BIM", 4);
    PutU16(p + 4, 0x03ED);
    p[6] = 10;
    // The name takes its length byte and 10 characters, and a zero brings these 11 bytes to an
    // even 12.
    std::memcpy(p + 7, "Resolution", 10);
    p[17] = 0;
    PutU32(p + 18, 16);
    // A resolution of 72 as 16.16 fixed point, once for each direction.
    PutU32(p + 22, 72u << 16);
    PutU16(p + 26, 1);
    PutU16(p + 28, 2);
    PutU32(p + 30, 72u << 16);
    PutU16(p + 34, 1);
    PutU16(p + 36, 2);
    p += 38;
    std::memcpy(p, "8BIM", 4);
    PutU16(p + 4, 0x0419);
    p[6] = 18;
    std::memcpy(p + 7, "FX Global Altitude", 18);
    p[25] = 0;
    PutU32(p + 26, 4);
    PutU32(p + 30, 30);
    const uint8_t zero[4] = {0, 0, 0, 0};
    // The four zero bytes between header and resources are the length of an empty colour mode
    // section.
    if (!WriteOut(m_header, kHeaderSize) || !WriteOut(zero, 4) || !WriteOut(resources, sizeof(resources)))
        return nslResultFromText(kHeaderWriteFailed);
    const uint8_t code[2] = {0, 1};
    // The merged image is encoded now but kept in m_imageData until EndWrite, so pBase is not
    // needed after this call.
    m_imageData.Write(code, 2);
    // The table of every channel's row counts comes first: code each channel
    // apart and join the tables, then the rows.
    NStreamBuffer tables, rows;
    const int32_t order[4] = {2, 1, 0, 3};
    for (uint32_t c = 0; c < nChannels; ++c)
    {
        NStreamBuffer channel;
        EncodeChannel(pBase, nChannels == 1 ? 0 : order[c], channel, false);
        // With no code in front, a channel's first 2 * height bytes are its counts and the rest
        // are its rows; for 100 rows the split is at byte 200.
        const uint32_t nTable = 2 * static_cast<uint32_t>(pBase->height), nAll = channel.GetLength();
        tables.Write(channel.GetBufferAt(0, nTable), nTable);
        if (nAll > nTable)
            rows.Write(channel.GetBufferAt(nTable, nAll - nTable), nAll - nTable);
    }
    if (tables.GetLength() != 0)
        m_imageData.Write(tables.GetBufferAt(0, tables.GetLength()), tables.GetLength());
    if (rows.GetLength() != 0)
        m_imageData.Write(rows.GetBufferAt(0, rows.GetLength()), rows.GetLength());
    return NSL_RESULT_SUCCESS;
}

NSLResult File::AddLayer(const NGL_IMAGE_INFO *pLayer)
{
    if (pLayer == nullptr)
        return nslResultFromText(kNoLayer);
    const uint32_t nChannels = pLayer->bitsPerPixel / 8;
    if (nChannels < 1 || nChannels > 4)
        return nslResultFromText(kBadFormat);
    const bool bAlpha = (pLayer->format & NGL_FORMAT_FLAG_ALPHA) != 0 && nChannels == 4;
    // Each layer's channel data gets its own buffer, because the file needs all records before the
    // first layer's data.
    NStreamBuffer *pData = new NStreamBuffer;
    if (pData == nullptr || m_layerData.Add(pData) < 0)
    {
        delete pData;
        return nslResultFromText(kBadState);
    }
    uint8_t record[18 + 6 * 4 + 16];
    std::memset(record, 0, sizeof(record));
    // Top and left stay 0 from the memset, so bottom and right equal height and width and the
    // layer sits at the canvas corner.
    PutU32(record + 8, static_cast<uint32_t>(pLayer->height));
    PutU32(record + 12, static_cast<uint32_t>(pLayer->width));
    PutU16(record + 16, nChannels);
    for (uint32_t c = 0; c < nChannels; ++c)
    {
        int16_t id;
        int32_t nByte;
        if (nChannels == 1)
        {
            id = 0;
            nByte = 0;
        }
        else if (bAlpha)
        {
            // Alpha goes first under id -1, followed by red, green and blue; the byte table names
            // where each lies in the pixel.
            const int16_t ids[4] = {-1, 0, 1, 2};
            const int32_t bytes[4] = {3, 2, 1, 0};
            id = ids[c];
            nByte = bytes[c];
        }
        else
        {
            const int32_t bytes[4] = {2, 1, 0, 3};
            id = static_cast<int16_t>(c);
            nByte = bytes[c];
        }
        // The channel's length is the growth of the buffer, which includes the 2-byte code as the
        // record demands.
        const uint32_t nBefore = pData->GetLength();
        EncodeChannel(pLayer, nByte, *pData, true);
        PutU16(record + 18 + 6 * c, static_cast<uint16_t>(id));
        PutU32(record + 18 + 6 * c + 2, pData->GetLength() - nBefore);
    }
    uint8_t *pBlend = record + 18 + 6 * nChannels;
    char name[32];
    // The buffer was added above, so the size is already this layer's number and the first one is
    // called "Layer 1".
    const int nName = std::snprintf(name, sizeof(name), "Layer %u", m_layerData.GetSize());
    std::memcpy(pBlend, "8BIMnorm", 8);
    pBlend[8] = 255;
    // Counts the 49 bytes of extra, the name and its padding up to an even total. "Layer 1" has 7
    // characters: (7 + 51) & ~1 = 58, which is 49 + 7 + 2.
    PutU32(pBlend + 12, (static_cast<uint32_t>(nName) + 51) & ~1u);
    m_records.Write(record, 18 + 6 * nChannels + 16);
    uint8_t extra[8 + 40 + 1];
    std::memset(extra, 0, sizeof(extra));
    // The mask length before it stays 0, so the layer has no mask; the blending ranges follow with
    // 40 bytes, written as ten words.
    PutU32(extra + 4, 40);
    for (int i = 0; i < 10; ++i)
        PutU32(extra + 8 + 4 * i, 0x0000FFFF);
    extra[48] = static_cast<uint8_t>(nName);
    m_records.Write(extra, sizeof(extra));
    m_records.Write(name, static_cast<uint32_t>(nName));
    const uint8_t pad[2] = {0, 0};
    m_records.Write(pad, (nName & 1) != 0 ? 2 : 1);
    // The record stays blank and serves only to count the layer. If it cannot be added, the counts
    // differ and EndWrite answers with kBadState.
    LAYER_RECORD *pRecord = new LAYER_RECORD;
    if (pRecord != nullptr && m_layers.Add(pRecord) < 0)
        delete pRecord;
    return NSL_RESULT_SUCCESS;
}

NSLResult File::EndWrite()
{
    if (m_pFile == nullptr)
        return nslResultFromText(kNotReady);
    // Every layer must have both its record and its data, or the count written below would not
    // match what follows it.
    if (m_layers.GetSize() != m_layerData.GetSize())
        return nslResultFromText(kBadState);
    bool ok = true;
    uint8_t word[4];
    if (m_layers.GetSize() != 0)
    {
        uint32_t nData = 0;
        for (uint32_t i = 0; i < m_layerData.GetSize(); ++i)
            nData += m_layerData.GetAt(i)->GetLength();
        // The inner length covers the 2-byte count, the records and the channel data; the outer
        // one adds the 4 bytes of the inner field. Records of 100 bytes and data of 1000 give 1102
        // and 1106.
        const uint32_t nInfo = 2 + m_records.GetLength() + nData;
        PutU32(word, nInfo + 4);
        ok = WriteOut(word, 4);
        PutU32(word, nInfo);
        ok = ok && WriteOut(word, 4);
        PutU16(word, m_layers.GetSize());
        ok = ok && WriteOut(word, 2) && WriteBuffer(m_records);
        for (uint32_t i = 0; ok && i < m_layerData.GetSize(); ++i)
            ok = WriteBuffer(*m_layerData.GetAt(i));
    }
    else
    {
        // Without layers the section still needs its length: 8, followed by two empty parts of 4
        // zero bytes each.
        const uint8_t empty[12] = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
        ok = WriteOut(empty, sizeof(empty));
    }
    ok = ok && WriteBuffer(m_imageData);
    if (!ok)
        return nslResultFromText(kWriteFailed);
    // The records in m_layers remain, so after a save with layers another EndWrite answers
    // kBadState; a new document starts with BeginWrite.
    m_layerData.RemoveAll();
    return NSL_RESULT_SUCCESS;
}

} // namespace PSD
