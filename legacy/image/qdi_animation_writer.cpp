// QDI file writing: the records of the file, the sound blocks and the
// picture frames with their encoding thread.
#include "legacy/image/qdi_animation_writer.h"

#include "base/nsl_heap.h"
#include "base/nsl_processor.h"
#include "base/nsl_win32.h"
#include "codec/kernels/qdi_frame_difference.h"
#include "codec/qorda_decode_context.h"
#include "codec/ksys_chunk_records.h"
#include "common/kovaragl/qma_encoder.h"
#include "legacy/image/qorda_decoder.h"

#include <mmreg.h>

#include <cstring>
#include <new>

// Writes a QDI animation as nested chunks: a header, then a stream of palette, preview, sound and
// picture records. m_nState enforces the order: Open, BeginFileHeader, the header records,
// EndFileHeader, BeginStream, the frames and sound, EndStream, Close. A reference picture is coded
// both as a key frame and, where possible, as a difference from the last reference, and the
// smaller result is written. Lossy pictures between two references wait in a queue until the later
// reference is known, and sound waits in memory until the next reference. EndStream then goes back
// and rewrites the header records with the final counts.
NSL_IMPLEMENT_RUNTIME_CLASS(NSLAnimationOutputInterface, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(QDIAnimationWriter, NSLAnimationOutputInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(QDIAnimationWriter::NEncodeContext, QordaEncodeContext)

static_assert(sizeof(WAVEFORMATEX) <= 20, "the wave format fits its storage");

namespace {

const char kFileHeaderFailed[] = "ファイルヘッダの書き出しに失敗しました。";
const char kImageEncoderFailed[] = "画像エンコーダの初期化に失敗しました";
const char kSoundEncoderFailed[] = "音声エンコーダの初期化に失敗しました";

constexpr uint32_t kFileVersion = 0x00020100;
constexpr uint32_t kContainerVersion = 0x03000100;
// wParam carries the encode flags and lParam the picture, which stays owned by the caller and must
// outlive the coding.
constexpr uint32_t kMessageCode = 0x0400;    // WM_USER: code the image of lParam
constexpr uint32_t kMessageEnd = 0x0400 + 1; // WM_USER + 1: end the thread
constexpr uint32_t kSideBySide = NGL_FORMAT_FLAG_SIDE_BY_SIDE;

using KSystem::ChunkBytes::Store32;

QDIImageInfo ReadInfo(const QDIFile::INFO_HEADER &header)
{
    QDIImageInfo info;
    info.Read(header.m_bytes);
    return info;
}

// Width of the picture a frame holds: the header's, halved for side by side.
int32_t FrameWidth(const QDIImageInfo &info)
{
    return (info.formatType & kSideBySide) != 0 ? info.width / 2 : info.width;
}

// Negates in unsigned arithmetic, because negating INT32_MIN as a signed value overflows. For -480
// the result is 480; INT32_MIN comes back negative, which CreateWorkImage refuses with its test
// for a height of zero or less.
int32_t AbsoluteHeight(int32_t height)
{
    return height < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(height)) : height;
}

// Copies the pixels of source into a work image of the same size, line by
// line in the source's own line order.
void CopyPixels(NGL_IMAGE_INFO *pTarget, const NGL_IMAGE_INFO *pSource)
{
    // Counts just the pixel bytes of a line, without its padding, since the two images may differ
    // in bytesPerLine. At 24 bits and a width of 5 that is 15 bytes, even where the pitch is 16.
    // The loop needs a positive target height; a negative one copies nothing.
    const uint32_t nBytes = static_cast<uint32_t>(pTarget->width) * (pTarget->bitsPerPixel / 8);
    for (int32_t y = 0; y < pTarget->height; ++y)
        std::memcpy(pTarget->pixels + static_cast<intptr_t>(y) * pTarget->bytesPerLine,
                    pSource->pixels + static_cast<intptr_t>(y) * pSource->bytesPerLine, nBytes);
}

// Scales each weight table by s: low x s, mid 0.75 x the new low, high 0.5.
void ScaleWeights(QordaEncoder::CODING_PARAMS &p, float s)
{
    // The low weights must be scaled first, because the mid and high ones are derived from the
    // result and their former values are discarded. With a low weight of 2.0 and s = 0.5, low
    // becomes 1.0, mid 0.75 and high 0.5.
    p.m_rLowLuma *= s;
    p.m_rLowChroma *= s;
    p.m_rMidLuma = 0.75f * p.m_rLowLuma;
    p.m_rMidChroma = 0.75f * p.m_rLowChroma;
    p.m_rHighLuma = 0.5f * p.m_rLowLuma;
    p.m_rHighChroma = 0.5f * p.m_rLowChroma;
}

} // namespace

// Collects coded bytes in memory instead of the file, so that EncodeFrame can compare the lengths
// of two codings before it writes one. A short write is reported as 0 bytes, not as a partial
// count.
uint32_t QDIAnimationWriter::NEncodeContext::WriteNextData(const void *pBuffer, uint32_t nSize)
{
    return m_stream.Write(pBuffer, nSize) == nSize ? nSize : 0;
}

// A group length of 3 means two queued pictures between references. The null coder and image
// pointers matter: DeleteCoders and the parameter setters test them before use.
QDIAnimationWriter::QDIAnimationWriter()
    : m_nState(stateClosed), m_nContentFlags(0), m_nKeyFrameInterval(0), m_nSoundInfoPosition(0),
      m_nHeaderEndPosition(0), m_nFramesWritten(0), m_nFrameRecords(0), m_nFramesSinceKey(0), m_nGroupLength(3),
      m_nSoundBlocks(0), m_nSoundSamples(0), m_nPendingSamples(0), m_nSoundKeyInterval(0), m_bSequence(false),
      m_bSoundKey(true), m_pSoundContext(nullptr), m_pSoundEncoder(nullptr), m_pKeyEncoder(nullptr),
      m_pDiffEncoder(nullptr), m_pKeyContext(nullptr), m_pDiffContext(nullptr), m_pPrevImage(nullptr),
      m_pReconImage(nullptr), m_pCurImage(nullptr), m_bStreamChunk(false), m_bMultiThread(false),
      m_bThreadRunning(false), m_bThreadSuccess(false)
{
    std::memset(m_fileHeader, 0, sizeof(m_fileHeader));
    std::memset(&m_previewInfo, 0, sizeof(m_previewInfo));
    std::memset(&m_imageInfo, 0, sizeof(m_imageInfo));
    std::memset(&m_soundInfo, 0, sizeof(m_soundInfo));
    std::memset(m_wfx, 0, sizeof(m_wfx));
    QMAEncoderParameters sound;
    sound.Write(m_soundParams);
    // The three parameter sets start out equal; the lower weights for differences and
    // bidirectional frames come into being when SetImageParameters is called.
    QordaEncoder::GetDefaultParameters(m_keyParams);
    m_diffParams = m_keyParams;
    m_biParams = m_keyParams;
}

QDIAnimationWriter::~QDIAnimationWriter()
{
    Close();
}

// ---------------------------------------------------------------------------
// Work images

NGL_IMAGE_INFO *QDIAnimationWriter::CreateWorkImage(const QDIImageInfo &info)
{
    // Builds a blank picture in the header's size and depth, with the height made positive because
    // the line loops count up to it. Null means an unsupported depth, an empty or too large size,
    // or no memory.
    const int32_t nWidth = FrameWidth(info);
    const int32_t nHeight = AbsoluteHeight(info.height);
    if (nWidth <= 0 || nHeight <= 0 || (info.bitsPerPixel != 24 && info.bitsPerPixel != 32))
        return nullptr;
    // Sized in 64 bits and held to the decoder's limit, so that no pitch or
    // size below can wrap.
    const uint64_t nPitch = ((static_cast<uint64_t>(info.width) * info.bitsPerPixel / 8) + 3) & ~uint64_t(3);
    // The pitch is rounded up to a multiple of 4. A 24 bit line of 5 pixels has 15 bytes, 15 + 3 =
    // 18, and clearing the low two bits gives 16.
    const uint64_t nBytes = nPitch * static_cast<uint64_t>(nHeight);
    if (nBytes > kQDIMaxBufferBytes)
        return nullptr;
    // The header and the pixels share one block, so freeing the image pointer releases both and
    // pixels must not be freed separately.
    uint8_t *pBlock =
        static_cast<uint8_t *>(nslHeapAllocate(nullptr, static_cast<uint32_t>(NGL_IMAGE_VIEW_HEADER_SIZE + nBytes), 1));
    if (pBlock == nullptr)
        return nullptr;
    std::memset(pBlock, 0, static_cast<size_t>(NGL_IMAGE_VIEW_HEADER_SIZE + nBytes));
    NGL_IMAGE_INFO *pImage = reinterpret_cast<NGL_IMAGE_INFO *>(pBlock);
    pImage->headerSize = NGL_IMAGE_VIEW_HEADER_SIZE;
    // The work image holds a single picture, so the side by side flag is taken out of its format.
    pImage->format = info.formatType & ~kSideBySide;
    pImage->pixels = pBlock + NGL_IMAGE_VIEW_HEADER_SIZE;
    pImage->width = nWidth;
    pImage->height = nHeight;
    pImage->bitsPerPixel = info.bitsPerPixel;
    pImage->bytesPerLine = static_cast<int32_t>(nPitch);
    pImage->imageSize = static_cast<int32_t>(nBytes);
    pImage->keyColor = info.clippedPixel;
    return pImage;
}

// Takes the pointer by reference and clears it, so a second call for the same variable does
// nothing.
void QDIAnimationWriter::FreeWorkImage(NGL_IMAGE_INFO *&pImage)
{
    if (pImage != nullptr)
        nslHeapFree(nullptr, pImage, 0);
    pImage = nullptr;
}

// Guards the copies and coders, which take their line and byte counts from the header. The
// header's height may be negative, but the picture's own must be positive: a header of -480
// accepts a picture of 480 and refuses one of -480. The pixel format flags are not compared.
bool QDIAnimationWriter::MatchesHeader(const NGL_IMAGE_INFO *pImage) const
{
    if (pImage == nullptr || pImage->pixels == nullptr)
        return false;
    const QDIImageInfo info = ReadInfo(m_imageInfo);
    return pImage->width == FrameWidth(info) && AbsoluteHeight(pImage->height) == AbsoluteHeight(info.height) &&
           pImage->height > 0 && pImage->bitsPerPixel == info.bitsPerPixel;
}

// ---------------------------------------------------------------------------
// File structure

NSLResult QDIAnimationWriter::Open(NSLFileObject *pFile)
{
    // Ends whatever file this writer still had open, so one object can write several files in
    // turn. If opening fails the state stays closed, and a later Close leaves m_file alone.
    Close();
    NMCFile::FILE_HEADER header;
    NMCFile::MakeFileHeader(&header, kContainerVersion, "Qorda Dense Image");
    if (pFile == nullptr || m_file.Open(pFile, &header) != NSL_RESULT_SUCCESS || !m_file.IsWriting())
    {
        m_file.Close();
        return nslResultFromText(kFileHeaderFailed);
    }
    m_nState = stateOpen;
    return NSL_RESULT_SUCCESS;
}

// Releases the coders and the queue before closing the file. It does not finish a stream: the
// queued pictures are discarded and the header totals stay unwritten unless EndStream ran first.
// Closing an already closed writer reports success.
NSLResult QDIAnimationWriter::Close()
{
    StopThread();
    DeleteCoders();
    EmptyQueue();
    NSLResult result = NSL_RESULT_SUCCESS;
    if (m_nState != stateClosed)
        result = m_file.Close();
    m_nState = stateClosed;
    return result;
}

// Writes one complete chunk at the current position. Ascend runs even after a failed write, so the
// nesting stays balanced for the next chunk. With a length of 0 the chunk is left empty and pBytes
// is not read, so it may be null.
NSLResult QDIAnimationWriter::WriteChunk(const char *pszId, const void *pBytes, uint32_t nLength)
{
    if (m_file.Descend(pszId) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    const bool bWritten = nLength == 0 || m_file.Write(pBytes, nLength) == nLength;
    if (m_file.Ascend() != NSL_RESULT_SUCCESS || !bWritten)
        return NSL_RESULT_FAILED;
    return NSL_RESULT_SUCCESS;
}

NSLResult QDIAnimationWriter::WriteStreamChunk(const char *pszId, NStreamBuffer &stream)
{
    if (m_file.Descend(pszId) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    // The result is held back until Ascend has run, for the same balance of entering and leaving
    // as in WriteChunk.
    const NSLResult written = stream.WriteToFile(&m_file);
    if (m_file.Ascend() != NSL_RESULT_SUCCESS || written != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    return NSL_RESULT_SUCCESS;
}

// Enters the header chunk and leaves it open for the info records; EndFileHeader leaves it. The
// counters of the previous animation are reset here and not in BeginStream.
NSLResult QDIAnimationWriter::BeginFileHeader(uint32_t nKeyFrameInterval)
{
    if (m_nState != stateOpen)
        return NSL_RESULT_FAILED;
    if (m_file.Descend("Header  ") != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    std::memset(m_fileHeader, 0, sizeof(m_fileHeader));
    // The record is written now with its version and key interval, to reserve its place. EndStream
    // fills in the content flags at offset 4, the frame count at 12 and the total time at 16, and
    // writes the same number of bytes over it.
    Store32(m_fileHeader, kFileVersion);
    Store32(m_fileHeader + 8, nKeyFrameInterval);
    if (WriteChunk("FileHdr ", m_fileHeader, sizeof(m_fileHeader)) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    m_nContentFlags = 0;
    m_nKeyFrameInterval = nKeyFrameInterval;
    m_nFramesWritten = 0;
    m_nFrameRecords = 0;
    m_nFramesSinceKey = 0;
    m_nSoundBlocks = 0;
    m_nSoundSamples = 0;
    m_nPendingSamples = 0;
    m_bSequence = false;
    m_nGroupLength = 3;
    m_nSoundKeyInterval = 0;
    m_bSoundKey = true;
    m_sound.Delete();
    m_nState = stateHeader;
    return NSL_RESULT_SUCCESS;
}

NSLResult QDIAnimationWriter::WritePreviewInfo(const QDIFile::INFO_HEADER &header)
{
    if (m_nState != stateHeader || WriteChunk("PrevwInf", header.m_bytes, sizeof(header.m_bytes)) != 0)
        return NSL_RESULT_FAILED;
    // Kept because WritePreview prepares its encoder from this header. No content flag is set for
    // a preview.
    m_previewInfo = header;
    return NSL_RESULT_SUCCESS;
}

NSLResult QDIAnimationWriter::WriteImageInfo(const QDIFile::INFO_HEADER &header)
{
    if (m_nState != stateHeader || WriteChunk("ImageInf", header.m_bytes, sizeof(header.m_bytes)) != 0)
        return NSL_RESULT_FAILED;
    m_imageInfo = header;
    // This flag decides more than the header field: BeginStream creates picture coders because of
    // it, and WriteSound holds its samples back for the next reference frame.
    m_nContentFlags |= contentImage;
    return NSL_RESULT_SUCCESS;
}

NSLResult QDIAnimationWriter::WriteSoundInfo(const QDIFile::SOUND_INFO_HEADER &info)
{
    if (m_nState != stateHeader)
        return NSL_RESULT_FAILED;
    // Taken before the chunk is entered, so that EndStream can seek here and write the whole chunk
    // again once the number of samples is known.
    m_nSoundInfoPosition = m_file.GetLargePosition();
    if (WriteChunk("SoundInf", info.m_bytes, sizeof(info.m_bytes)) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    m_soundInfo = info;
    m_nContentFlags |= contentSound;
    QMASoundInfo sound;
    sound.Read(info.m_bytes);
    // Builds the format in the raw storage m_wfx, whose size the assertion at the top checks.
    // WriteSound takes its bytes per sample frame from nBlockAlign: two channels of 16 bits give 4
    // bytes, and 176400 bytes a second at 44100 Hz.
    WAVEFORMATEX *pFormat = new (m_wfx) WAVEFORMATEX;
    pFormat->wFormatTag = WAVE_FORMAT_PCM;
    pFormat->nChannels = static_cast<WORD>(sound.channelCount);
    pFormat->nSamplesPerSec = sound.sampleRate;
    pFormat->nBlockAlign = static_cast<WORD>(sound.channelCount * sound.bitsPerSample / 8);
    pFormat->nAvgBytesPerSec = pFormat->nBlockAlign * sound.sampleRate;
    pFormat->wBitsPerSample = static_cast<WORD>(sound.bitsPerSample);
    pFormat->cbSize = 0;
    return NSL_RESULT_SUCCESS;
}

NSLResult QDIAnimationWriter::WriteRightsText(const void *pBytes, uint32_t nLength)
{
    if (m_nState != stateHeader)
        return NSL_RESULT_FAILED;
    return WriteChunk("cpyright", pBytes, nLength);
}

NSLResult QDIAnimationWriter::WriteDescription(const void *pBytes, uint32_t nLength)
{
    if (m_nState != stateHeader)
        return NSL_RESULT_FAILED;
    return WriteChunk("descript", pBytes, nLength);
}

NSLResult QDIAnimationWriter::WriteSequence(const QDIFile::SEQUENCE_RECORD *pEntries, uint32_t nCount)
{
    // The limit keeps the length of the chunk within 32 bits: 0x1FFFFFFF entries of 8 bytes make
    // 0xFFFFFFF8.
    if (m_nState != stateHeader || (pEntries == nullptr && nCount != 0) || nCount > 0x1FFFFFFF)
        return NSL_RESULT_FAILED;
    if (m_file.Descend("Sequence") != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    bool bWritten = true;
    for (uint32_t i = 0; i < nCount && bWritten; ++i)
        bWritten = m_file.Write(pEntries[i].m_bytes, 8) == 8;
    if (m_file.Ascend() != NSL_RESULT_SUCCESS || !bWritten)
        return NSL_RESULT_FAILED;
    // Puts the number of entries into the frame count field of the header in memory. m_bSequence
    // stops EndStream from replacing it with the number of frame records.
    Store32(m_fileHeader + 12, nCount);
    m_bSequence = true;
    return NSL_RESULT_SUCCESS;
}

// Outside the header state this does nothing and reports success. Otherwise the writer returns to
// the open state even when Ascend fails, and the result tells the caller.
NSLResult QDIAnimationWriter::EndFileHeader()
{
    if (m_nState != stateHeader)
        return NSL_RESULT_SUCCESS;
    // The position behind the last header record, noted before the chunk is left. EndStream
    // returns here before it leaves the rewritten header, because its own rewrites stop at an
    // earlier record.
    m_nHeaderEndPosition = m_file.GetLargePosition();
    const NSLResult result = m_file.Ascend();
    m_nState = stateOpen;
    return result;
}

// Derives the difference and bidirectional settings from those for key frames. Both start from p,
// so the bidirectional weights are not scaled by the difference quality as well. The sets are
// stored in any case, and encoders that already exist receive theirs at once; otherwise
// BeginStream hands them over.
void QDIAnimationWriter::SetImageParameters(const QordaEncoder::CODING_PARAMS &p)
{
    m_keyParams = p;
    m_diffParams = p;
    ScaleWeights(m_diffParams, p.m_rDiffQuality);
    // Moves the limit two thirds of the way to 64: a key limit of 34 gives 64 - 30 / 3 = 54. The
    // bidirectional limit further down goes half of the remaining way, (54 + 64) / 2 = 59, so this
    // one must be computed first.
    m_diffParams.m_nLumaLimit = 64 - (64 - p.m_nLumaLimit) / 3;
    m_diffParams.m_nChromaLimit = 64 - (64 - p.m_nChromaLimit) / 3;
    // At a quality of 1.0, a key frame maximum of 10000 bytes becomes 6500 here and 5000 for
    // bidirectional frames. A limit of 0 stays 0.
    m_diffParams.m_nMaxBytes = static_cast<uint32_t>(p.m_nMaxBytes * p.m_rDiffQuality * 0.65);
    m_diffParams.m_nMinBytes = static_cast<uint32_t>(p.m_nMinBytes * p.m_rDiffQuality * 0.4);
    m_biParams = p;
    ScaleWeights(m_biParams, p.m_rBiQuality);
    m_biParams.m_nLumaLimit = (m_diffParams.m_nLumaLimit + 64) / 2;
    m_biParams.m_nChromaLimit = (m_diffParams.m_nChromaLimit + 64) / 2;
    m_biParams.m_nMaxBytes = static_cast<uint32_t>(p.m_nMaxBytes * p.m_rBiQuality * 0.5);
    m_biParams.m_nMinBytes = static_cast<uint32_t>(p.m_nMinBytes * p.m_rBiQuality * 0.333);
    if (m_pKeyEncoder != nullptr)
        m_pKeyEncoder->SetParameters(m_keyParams);
    if (m_pDiffEncoder != nullptr)
        m_pDiffEncoder->SetParameters(m_diffParams);
}

void QDIAnimationWriter::SetSoundParameters(const uint8_t params[QMAEncoderParameters::kSize])
{
    // Kept as bytes so the settings outlive the encoder, which exists just while a stream is being
    // written; BeginStream applies them to a new one.
    std::memcpy(m_soundParams, params, sizeof(m_soundParams));
    if (m_pSoundEncoder != nullptr)
    {
        QMAEncoderParameters sound;
        sound.Read(m_soundParams);
        m_pSoundEncoder->SetParameter(sound);
    }
}

// Null until a sound info record has been written. The pointer leads into this object, so it ends
// with the writer, and its contents change with the next WriteSoundInfo.
const tWAVEFORMATEX *QDIAnimationWriter::GetWaveFormat()
{
    if ((m_nContentFlags & contentSound) == 0)
        return nullptr;
    return reinterpret_cast<const tWAVEFORMATEX *>(m_wfx);
}

// The caller owns the encoder and releases it with delete, as DeleteCoders and WritePreview do.
QordaEncoder *QDIAnimationWriter::CreateImageEncoder()
{
    return new QordaEncoder;
}

// The defaults set here hold until BeginStream has initialised the encoder and applied
// m_soundParams.
QMAEncoder *QDIAnimationWriter::CreateSoundEncoder()
{
    QMAEncoder *pEncoder = new QMAEncoder;
    if (pEncoder != nullptr)
    {
        QMAEncoderParameters params; // 4.0, 3.0 and 0.5, then 1 and 2
        pEncoder->SetParameter(params);
    }
    return pEncoder;
}

// Creates the coders that the header records call for, then enters the stream chunk. On an early
// failure the coders are deleted and the state stays open, so the call can be repeated.
NSLResult QDIAnimationWriter::BeginStream()
{
    if (m_nState != stateOpen)
        return NSL_RESULT_FAILED;
    DeleteCoders();
    EmptyQueue();
    if ((m_nContentFlags & contentImage) != 0)
    {
        const QDIImageInfo info = ReadInfo(m_imageInfo);
        m_pKeyEncoder = CreateImageEncoder();
        m_pDiffEncoder = CreateImageEncoder();
        m_pKeyContext = new NEncodeContext;
        m_pDiffContext = new NEncodeContext;
        if (m_pKeyEncoder == nullptr || m_pDiffEncoder == nullptr || m_pKeyContext == nullptr ||
            m_pDiffContext == nullptr)
        {
            DeleteCoders();
            return NSL_RESULT_FAILED;
        }
        if (m_pKeyEncoder->Prepare(m_imageInfo) != NSL_RESULT_SUCCESS ||
            m_pDiffEncoder->Prepare(m_imageInfo) != NSL_RESULT_SUCCESS)
        {
            DeleteCoders();
            return nslResultFromText(kImageEncoderFailed);
        }
        m_pKeyEncoder->SetParameters(m_keyParams);
        m_pDiffEncoder->SetParameters(m_diffParams);
        // Only colour frames of 24 or 32 bits in one picture a line have
        // references: the difference routines know no other layout, so
        // other frames are coded as key frames alone.
        if ((info.bitsPerPixel == 24 || info.bitsPerPixel == 32) && (info.formatType & kSideBySide) == 0)
        {
            // The three images are the last reference, the newly decoded picture and a scratch
            // copy for differences. They are created together or not at all, and EncodeFrame takes
            // a null m_pPrevImage to mean that frames must be coded as key frames.
            m_pPrevImage = CreateWorkImage(info);
            m_pReconImage = CreateWorkImage(info);
            m_pCurImage = CreateWorkImage(info);
            if (m_pPrevImage == nullptr || m_pReconImage == nullptr || m_pCurImage == nullptr)
            {
                DeleteCoders();
                return NSL_RESULT_FAILED;
            }
        }
    }
    if ((m_nContentFlags & contentSound) != 0)
    {
        m_pSoundContext = new QordaEncodeContext(0x10000);
        m_pSoundEncoder = CreateSoundEncoder();
        if (m_pSoundContext == nullptr || m_pSoundEncoder == nullptr)
        {
            DeleteCoders();
            return NSL_RESULT_FAILED;
        }
        // Sound is coded straight into the file, unlike pictures, whose contexts gather the bytes
        // in memory until one of two codings is chosen.
        m_pSoundContext->AttachOutputFile(&m_file);
        QMASoundInfo sound;
        sound.Read(m_soundInfo.m_bytes);
        if (m_pSoundEncoder->Initialize(sound) != 0)
        {
            DeleteCoders();
            return nslResultFromText(kSoundEncoderFailed);
        }
        QMAEncoderParameters params;
        params.Read(m_soundParams);
        m_pSoundEncoder->SetParameter(params);
    }
    // Started after the coders exist, because the thread works on the difference encoder and its
    // context. A failed start ends the call, but it also switches m_bMultiThread off, so another
    // attempt runs without a thread.
    if (m_bMultiThread && !m_bThreadRunning && StartThread() != NSL_RESULT_SUCCESS)
    {
        DeleteCoders();
        return NSL_RESULT_FAILED;
    }
    // Set before the chunk is entered, because EndStream refuses to run in another state and is
    // needed just below to put the writer back in order.
    m_nState = stateStream;
    m_bStreamChunk = m_file.Descend("Stream  ") == NSL_RESULT_SUCCESS;
    if (!m_bStreamChunk)
    {
        EndStream(0);
        return NSL_RESULT_FAILED;
    }
    return NSL_RESULT_SUCCESS;
}

// Entries are stored one by one through Store32 into a buffer for 256 of them, which is why a
// larger count is refused. A count of 0 writes an empty record.
NSLResult QDIAnimationWriter::WritePalette(const uint32_t *pEntries, uint32_t nCount)
{
    if (m_nState != stateStream || (pEntries == nullptr && nCount != 0) || nCount > 256)
        return NSL_RESULT_FAILED;
    uint8_t bytes[256 * 4];
    for (uint32_t i = 0; i < nCount; ++i)
        Store32(bytes + 4 * i, pEntries[i]);
    if (WriteChunk("Palette ", bytes, nCount * 4) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    m_nContentFlags |= contentPalette;
    return NSL_RESULT_SUCCESS;
}

NSLResult QDIAnimationWriter::WritePreview(const NGL_IMAGE_INFO *pImage, uint32_t nFlags)
{
    if (m_nState != stateStream || pImage == nullptr)
        return NSL_RESULT_FAILED;
    // Uses an encoder of its own, prepared from the preview header, so the coders of the running
    // stream keep their size and parameters. The coded bytes go directly into the chunk.
    QordaEncoder *pEncoder = CreateImageEncoder();
    if (pEncoder == nullptr)
        return NSL_RESULT_FAILED;
    NSLResult result = NSL_RESULT_FAILED;
    if (pEncoder->Prepare(m_previewInfo) == NSL_RESULT_SUCCESS)
    {
        QordaEncodeContext context(0x10000);
        context.AttachOutputFile(&m_file);
        if (m_file.Descend("Preview ") == NSL_RESULT_SUCCESS)
        {
            result = pEncoder->EncodeFrom(pImage, &context, nFlags);
            // An encoder's error is kept in preference to the general failure from leaving the
            // chunk.
            if (m_file.Ascend() != NSL_RESULT_SUCCESS && result == NSL_RESULT_SUCCESS)
                result = NSL_RESULT_FAILED;
        }
    }
    pEncoder->ReleaseBuffers();
    delete pEncoder;
    return result;
}

// ---------------------------------------------------------------------------
// Sound

NSLResult QDIAnimationWriter::WriteSoundBlock(const void *pSamples, uint32_t nSamples, bool bKey)
{
    // Writes one sound record: the packet header, then the coded samples, which land in the same
    // chunk because the sound context writes to m_file. A key block carries the lead flag. The
    // totals grow only after the whole record has succeeded.
    if (m_pSoundEncoder == nullptr || m_pSoundContext == nullptr)
        return NSL_RESULT_FAILED;
    QMAPacketHeader header;
    header.version = 1;
    header.flags = bKey ? QMAPacketHeader::kLead : 0;
    header.sampleCount = nSamples;
    uint8_t bytes[QMAPacketHeader::kSize];
    header.Write(bytes);
    if (m_file.Descend("SoundStm") != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    bool bDone = m_file.Write(bytes, sizeof(bytes)) == sizeof(bytes) &&
                 m_pSoundEncoder->EncodeSound(m_pSoundContext, header, pSamples) == 0;
    if (m_file.Ascend() != NSL_RESULT_SUCCESS)
        bDone = false;
    if (!bDone)
        return NSL_RESULT_FAILED;
    ++m_nSoundBlocks;
    m_nSoundSamples += nSamples;
    return NSL_RESULT_SUCCESS;
}

// Turns the samples gathered since the last reference frame into one block. With nothing pending
// it writes no record and leaves m_bSoundKey set for the next block.
NSLResult QDIAnimationWriter::WritePendingSound()
{
    if (m_nPendingSamples == 0)
        return NSL_RESULT_SUCCESS;
    const uint32_t nBytes = m_sound.GetLength();
    const uint8_t *pSamples = m_sound.GetBufferAt(0, nBytes);
    if (pSamples == nullptr)
        return NSL_RESULT_FAILED;
    const NSLResult result = WriteSoundBlock(pSamples, m_nPendingSamples, m_bSoundKey);
    m_sound.Delete();
    m_nPendingSamples = 0;
    m_bSoundKey = false;
    return result;
}

NSLResult QDIAnimationWriter::WriteSound(const void *pSamples, uint32_t nSamples)
{
    if (m_nState != stateStream || (pSamples == nullptr && nSamples != 0) || m_pSoundEncoder == nullptr)
        return NSL_RESULT_FAILED;
    const uint32_t nAlign = reinterpret_cast<const WAVEFORMATEX *>(m_wfx)->nBlockAlign;
    // The product is formed in 64 bits so that the check against 0x7FFFFFFF sees the true size.
    const uint64_t nBytes = static_cast<uint64_t>(nSamples) * nAlign;
    if ((m_nContentFlags & contentImage) != 0)
    {
        // Samples gather until a reference frame is written, because queued pictures do not
        // release them. In a full group the block therefore holds the sound of three frames, and
        // the total must stay within one packet. Without pictures each call writes its own block.
        if (nBytes > 0x7FFFFFFF || m_nPendingSamples + static_cast<uint64_t>(nSamples) > kQMAMaxPacketFrames ||
            m_sound.Write(pSamples, static_cast<uint32_t>(nBytes)) != nBytes)
            return NSL_RESULT_FAILED;
        m_nPendingSamples += nSamples;
        return NSL_RESULT_SUCCESS;
    }
    const NSLResult result = WriteSoundBlock(pSamples, nSamples, m_bSoundKey);
    if (result == NSL_RESULT_SUCCESS)
        m_bSoundKey = false;
    return result;
}

// ---------------------------------------------------------------------------
// Frames

NSLResult QDIAnimationWriter::WriteFrame(const NGL_IMAGE_INFO *pImage)
{
    return EncodeFrame(pImage, 0);
}

// Codes a prepared difference either here or on the thread. A pending result means that pImage,
// the difference encoder and its context belong to the thread until the event is set, so the
// caller must wait before it touches them.
NSLResult QDIAnimationWriter::EncodeDifference(NGL_IMAGE_INFO *pImage, uint32_t nFlags)
{
    if (m_bThreadRunning)
    {
        // The event and the result are cleared before posting; afterwards this could erase the
        // answer of a thread that is already done.
        m_event.ResetEvent();
        m_bThreadSuccess = false;
        if (m_thread.PostMessage(kMessageCode, nFlags, reinterpret_cast<intptr_t>(pImage)) == 0)
            return NSL_RESULT_FAILED;
        return NSL_RESULT_PENDING;
    }
    return m_pDiffEncoder->EncodeFrom(pImage, m_pDiffContext, nFlags);
}

NSLResult QDIAnimationWriter::EncodeFrame(const NGL_IMAGE_INFO *pImage, uint32_t nFlags)
{
    if (m_nState != stateStream || m_pKeyEncoder == nullptr)
        return NSL_RESULT_FAILED;
    // A frame of another size or depth than the header's would be read past
    // its end by the coders and the difference copies.
    if (!MatchesHeader(pImage))
        return NSL_RESULT_FAILED;
    const QDIImageInfo info = ReadInfo(m_imageInfo);
    const bool bLossless = info.IsLossless();
    const bool bReferences = m_pPrevImage != nullptr;
    // The first frame is a key frame, then every frame whose number is a multiple of the interval:
    // 0, 10, 20 for an interval of 10. An interval of 0 forces just the first. Queued pictures
    // count too.
    bool bKey = m_nFramesWritten == 0 || (m_nKeyFrameInterval != 0 && m_nFramesWritten % m_nKeyFrameInterval == 0);
    if (!bReferences)
        bKey = true;

    // Lossy pictures inside a group are put off. After a key frame the counter is 0, so (0 + 1) %
    // 3 and (1 + 1) % 3 queue two pictures, and (2 + 1) % 3 = 0 lets the third through as the next
    // reference. Lossless pictures are coded at once.
    if (!bLossless && !bKey && (m_nFramesSinceKey + 1) % m_nGroupLength != 0)
    {
        NGL_IMAGE_INFO *pCopy = CreateWorkImage(info);
        if (pCopy == nullptr)
            return NSL_RESULT_FAILED;
        // The queue needs its own pixels, since the picture is coded in a later call, when the
        // caller may have reused the buffer.
        CopyPixels(pCopy, pImage);
        // Images and flags are parallel lists matched by index. If the second Add fails, the image
        // is taken out again so that they keep the same length.
        if (m_queueImages.Add(pCopy) < 0 || m_queueFlags.Add(nFlags) < 0)
        {
            if (m_queueImages.Find(pCopy) >= 0)
                m_queueImages.RemoveAt(static_cast<uint32_t>(m_queueImages.Find(pCopy)));
            FreeWorkImage(pCopy);
            return NSL_RESULT_FAILED;
        }
        ++m_nFramesWritten;
        ++m_nFramesSinceKey;
        return NSL_RESULT_SUCCESS;
    }

    bool bDiffCoded = false;
    NSLResult diffResult = NSL_RESULT_SUCCESS;
    if (!bKey)
    {
        // The difference is formed in place, so it works on a copy; the original picture is still
        // needed for the key coding and for the new reference.
        CopyPixels(m_pCurImage, pImage);
        uint32_t nDiffFlags = nFlags;
        if (bLossless)
        {
            qdiSubtractImage(m_pCurImage, m_pPrevImage);
        }
        else
        {
            int32_t nPeak = 0;
            if ((nFlags & frameNoMotionSearch) != 0)
                nPeak = qdiHalveImageDifferenceC(m_pCurImage, m_pPrevImage);
            else if (m_pDiffEncoder->AnalyzeMotion(m_pCurImage, m_pPrevImage, &nPeak, nullptr) != 0)
                nPeak = INT32_MAX;
            // A large change from the reference counts as a new scene and is coded as a key frame.
            // A failed motion analysis sets the peak to INT32_MAX, which reaches any threshold and
            // so takes the same path.
            if (nPeak >= m_keyParams.m_nSceneChangeStep)
                bKey = true;
            else
                nDiffFlags = nFlags | QordaEncoder::ENCODE_DIFFERENCE;
        }
        if (!bKey)
        {
            m_pDiffContext->Empty();
            m_pDiffEncoder->SetParameters(m_diffParams);
            diffResult = EncodeDifference(m_pCurImage, nDiffFlags);
            bDiffCoded = true;
        }
    }

    // The key coding runs for difference frames as well, because its length decides which record
    // is written. With the thread on, both codings run at the same time, so the two sides must not
    // share an encoder or a context.
    m_pKeyContext->Empty();
    m_pKeyEncoder->SetParameters(m_keyParams);
    const NSLResult keyResult = m_pKeyEncoder->EncodeFrom(pImage, m_pKeyContext, nFlags);

    // The wait comes before the key result is examined, since returning earlier would leave the
    // thread writing into a context that the next call empties.
    if (bDiffCoded && diffResult == NSL_RESULT_PENDING)
    {
        // When both handles are signalled, WaitForMultipleObjects reports the lower index, so the
        // end of the thread outranks the event and is treated as a failure.
        HANDLE handles[2] = {m_thread.GetHandle(), m_event.GetHandle()};
        const DWORD nWait = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        diffResult = nWait == WAIT_OBJECT_0 + 1 && m_bThreadSuccess ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
    }
    if (bDiffCoded && diffResult != NSL_RESULT_SUCCESS)
    {
        m_pKeyContext->Empty();
        m_pDiffContext->Empty();
        return NSL_RESULT_FAILED;
    }
    if (keyResult != NSL_RESULT_SUCCESS)
    {
        m_pKeyContext->Empty();
        if (bDiffCoded)
            m_pDiffContext->Empty();
        return keyResult;
    }

    bool bWriteKey = true;
    if (bKey)
    {
        m_nFramesSinceKey = 0;
    }
    else
    {
        const uint32_t g = ++m_nFramesSinceKey;
        uint64_t nDiff = m_pDiffContext->GetLength();
        // Makes differences look longer the further they are from the last key frame. At g = 3 the
        // factor is 8 / 8; at g = 30 it is 17 / 8, so 1000 bytes count as 2125 and a key frame of
        // 2000 bytes wins. At equal length the difference is kept.
        if (!bLossless)
            nDiff = (nDiff * (g / 3 + 7)) >> 3;
        if (m_pKeyContext->GetLength() < nDiff)
        {
            // The key frame starts a new group, so the count to the next reference begins again.
            m_nFramesSinceKey = 0;
        }
        else
        {
            bWriteKey = false;
        }
    }
    ++m_nFramesWritten;
    NEncodeContext *pChosen = bWriteKey ? m_pKeyContext : m_pDiffContext;

    NSLResult result = NSL_RESULT_SUCCESS;
    if (bReferences)
    {
        // A lossless coding gives back the source exactly, so the source itself serves as the next
        // reference and no decoding is needed.
        if (bLossless)
        {
            CopyPixels(m_pPrevImage, pImage);
        }
        else
        {
            NSLResult decoded = NSL_RESULT_FAILED;
            const uint32_t nLength = pChosen->GetLength();
            uint8_t *pBytes = pChosen->GetStream().GetBufferAt(0, nLength);
            QordaDecoder decoder;
            if (pBytes != nullptr && decoder.Prepare(m_imageInfo) == NSL_RESULT_SUCCESS)
            {
                NMemoryFile memory;
                memory.Attach(pBytes, nLength);
                QordaDecodeContext context;
                context.AttachInputFile(&memory);
                uint32_t nDecodeFlags = 0;
                if (!bWriteKey)
                {
                    // A difference can be decoded only against the reference it was formed from,
                    // so m_pPrevImage must still hold the earlier picture here. A key frame is
                    // decoded without one.
                    decoder.SetReferenceImages(m_pPrevImage, nullptr);
                    nDecodeFlags = qdiDecodeDifference;
                }
                decoded = decoder.DecodeTo(m_pReconImage, &context, nDecodeFlags);
            }
            decoder.ReleaseBuffers();
            const uint32_t nBytes = static_cast<uint32_t>(m_pReconImage->width) * (m_pReconImage->bitsPerPixel / 8);
            for (int32_t y = 0; y < m_pReconImage->height; ++y)
            {
                uint8_t *pTarget = m_pReconImage->pixels + static_cast<intptr_t>(y) * m_pReconImage->bytesPerLine;
                const uint8_t *pSource = pImage->pixels + static_cast<intptr_t>(y) * pImage->bytesPerLine;
                // The new reference is the midpoint of the decoded and the source picture, rounded
                // down: 100 and 103 give 101.
                for (uint32_t i = 0; i < nBytes; ++i)
                    pTarget[i] = static_cast<uint8_t>((pTarget[i] + pSource[i]) >> 1);
            }
            // The queued pictures lie between the two references, so they are coded while
            // m_pPrevImage holds the earlier one and m_pReconImage the later. Copying first would
            // lose the earlier. Their records also reach the file ahead of the reference that
            // closes the group, which is written further down.
            const NSLResult flushed = FlushBidirectionalFrames();
            CopyPixels(m_pPrevImage, m_pReconImage);
            result = decoded != NSL_RESULT_SUCCESS ? decoded : flushed;
        }
    }

    // Makes the next sound block a lead block, which is the one written just before this key frame
    // if samples are pending.
    if (bWriteKey)
        m_bSoundKey = true;
    // Sound goes ahead of its picture. The picture is still written when the sound fails, and the
    // failure is returned after the contexts are emptied.
    NSLResult written = WritePendingSound();
    if (WriteStreamChunk(bWriteKey ? "ImageFrm" : "DiffeFrm", pChosen->GetStream()) != NSL_RESULT_SUCCESS)
        written = NSL_RESULT_FAILED;
    else
        ++m_nFrameRecords;
    m_pKeyContext->Empty();
    if (bDiffCoded)
        m_pDiffContext->Empty();
    if (written != NSL_RESULT_SUCCESS)
        return written;
    return result;
}

// Codes the waiting pictures on the calling thread with the difference encoder, which is idle
// because EncodeFrame has already waited for it. On failure the other pictures are still tried,
// and the queue is emptied in the end.
NSLResult QDIAnimationWriter::FlushBidirectionalFrames()
{
    NSLResult result = NSL_RESULT_SUCCESS;
    if (m_queueImages.GetSize() == 0)
        return result;
    // The encoder is borrowed with the bidirectional settings and gets its difference settings
    // back at the end.
    m_pDiffEncoder->SetParameters(m_biParams);
    for (uint32_t i = 0; i < m_queueImages.GetSize(); ++i)
    {
        NGL_IMAGE_INFO *pFrame = m_queueImages.GetAt(i);
        const uint32_t f = m_queueFlags.GetAt(i);
        int32_t nPeak = 0;
        bool bReady = true;
        // Without motion search a picture is compared with the earlier reference alone;
        // AnalyzeMotion is given both. Either way the queued copy is overwritten by its
        // difference.
        if ((f & frameNoMotionSearch) != 0)
            bReady = qdiHalveImageDifferenceC(pFrame, m_pPrevImage) != QDI_HALVE_REFUSED;
        else
            bReady = m_pDiffEncoder->AnalyzeMotion(pFrame, m_pPrevImage, &nPeak, m_pReconImage) == 0;
        // A context of its own is needed, since m_pDiffContext may hold the coded reference frame
        // that EncodeFrame has yet to write.
        NEncodeContext context;
        // A frame that cannot be coded is still reported: the header counted
        // it when it was queued, so the caller must know the file is short.
        if (!bReady || m_pDiffEncoder->EncodeFrom(pFrame, &context, f | QordaEncoder::ENCODE_DIFFERENCE) != 0)
        {
            result = NSL_RESULT_FAILED;
            continue;
        }
        if (WriteStreamChunk("DiffeFrm", context.GetStream()) != NSL_RESULT_SUCCESS)
            result = NSL_RESULT_FAILED;
        else
            ++m_nFrameRecords;
    }
    EmptyQueue();
    m_pDiffEncoder->SetParameters(m_diffParams);
    return result;
}

// The queue owns its images, so they are freed one by one before the lists drop the pointers.
void QDIAnimationWriter::EmptyQueue()
{
    for (uint32_t i = 0; i < m_queueImages.GetSize(); ++i)
    {
        NGL_IMAGE_INFO *pImage = m_queueImages.GetAt(i);
        FreeWorkImage(pImage);
    }
    m_queueImages.RemoveAll();
    m_queueFlags.RemoveAll();
}

// Finishes the stream and completes the header. Later steps go on after a failed one where they
// can, and an error from the last frame is returned in preference to one from the file structure.
NSLResult QDIAnimationWriter::EndStream(uint32_t nTotalTime)
{
    if (m_nState != stateStream)
        return NSL_RESULT_FAILED;
    NSLResult result = NSL_RESULT_SUCCESS;
    const uint32_t nQueued = m_queueImages.GetSize();
    if (nQueued != 0)
    {
        // The last queued frame becomes the key frame that ends the group;
        // the count already holds it.
        NGL_IMAGE_INFO *pLast = m_queueImages.GetAt(nQueued - 1);
        // Taken out of the queue before EncodeFrame runs, which would otherwise code it as a
        // bidirectional frame too. From here on this function must free it.
        m_queueImages.RemoveAt(nQueued - 1);
        m_queueFlags.NPtrArray::RemoveAt(nQueued - 1, 1);
        const uint32_t nInterval = m_nKeyFrameInterval;
        // An interval of 1 makes every frame number a multiple, which forces a key frame. The
        // count is lowered because EncodeFrame raises it again. With pictures A and B waiting, B
        // becomes the key frame and A is coded between the old reference and B.
        m_nKeyFrameInterval = 1;
        --m_nFramesWritten;
        result = EncodeFrame(pLast, 0);
        m_nKeyFrameInterval = nInterval;
        FreeWorkImage(pLast);
    }
    // Writes the samples that arrived after the last reference frame, or the whole remainder if no
    // picture was waiting.
    if (WritePendingSound() != NSL_RESULT_SUCCESS && result == NSL_RESULT_SUCCESS)
        result = NSL_RESULT_FAILED;
    StopThread();
    const bool bSound = (m_nContentFlags & contentSound) != 0;
    DeleteCoders();
    EmptyQueue();

    // Without the stream chunk (BeginStream could not enter it) the
    // current chunk is the container's root, which stays open.
    NSLResult structure = m_bStreamChunk ? m_file.Ascend() : NSL_RESULT_FAILED;
    m_bStreamChunk = false;
    m_nState = stateOpen;
    // Counts the records that reached the file, not the pictures handed in, so a picture that
    // could not be coded is left out.
    if (!m_bSequence)
        Store32(m_fileHeader + 12, m_nFrameRecords);
    Store32(m_fileHeader + 4, m_nContentFlags);
    Store32(m_fileHeader + 16, nTotalTime);
    m_file.SeekLarge(0, NSLFileObject::FromBegin);
    if (m_file.Descend("Header  ") != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    if (WriteChunk("FileHdr ", m_fileHeader, sizeof(m_fileHeader)) != NSL_RESULT_SUCCESS)
        structure = NSL_RESULT_FAILED;
    if (bSound)
    {
        Store32(m_soundInfo.m_bytes + 28, static_cast<uint32_t>(m_nSoundSamples));
        // Other records may lie between the file header and the sound info, so the noted position
        // is used. The chunk has the same size as before and covers the old one exactly, with the
        // number of samples now at offset 28.
        m_file.SeekLarge(static_cast<int64_t>(m_nSoundInfoPosition), NSLFileObject::FromBegin);
        if (WriteChunk("SoundInf", m_soundInfo.m_bytes, sizeof(m_soundInfo.m_bytes)) != NSL_RESULT_SUCCESS)
            structure = NSL_RESULT_FAILED;
    }
    m_file.SeekLarge(static_cast<int64_t>(m_nHeaderEndPosition), NSLFileObject::FromBegin);
    if (m_file.Ascend() != NSL_RESULT_SUCCESS)
        structure = NSL_RESULT_FAILED;
    return result != NSL_RESULT_SUCCESS ? result : structure;
}

// Callable at any point, including after a half finished BeginStream, since it tests or clears the
// pointers. The thread must end first because it uses the difference encoder and context.
void QDIAnimationWriter::DeleteCoders()
{
    StopThread();
    if (m_pKeyEncoder != nullptr)
        m_pKeyEncoder->ReleaseBuffers();
    if (m_pDiffEncoder != nullptr)
        m_pDiffEncoder->ReleaseBuffers();
    delete m_pKeyEncoder;
    delete m_pDiffEncoder;
    delete m_pKeyContext;
    delete m_pDiffContext;
    m_pKeyEncoder = m_pDiffEncoder = nullptr;
    m_pKeyContext = m_pDiffContext = nullptr;
    if (m_pSoundEncoder != nullptr)
        m_pSoundEncoder->Delete();
    delete m_pSoundEncoder;
    delete m_pSoundContext;
    m_pSoundEncoder = nullptr;
    m_pSoundContext = nullptr;
    FreeWorkImage(m_pPrevImage);
    FreeWorkImage(m_pReconImage);
    FreeWorkImage(m_pCurImage);
}

// ---------------------------------------------------------------------------
// Encoding thread

void QDIAnimationWriter::SetMultiThread(bool bOn)
{
    // Switching on takes effect at once in a running stream. Switching off does not stop a running
    // thread; it applies from the next BeginStream, as the present thread ends with the coders.
    m_bMultiThread = bOn;
    if (bOn && !m_bThreadRunning && m_nState == stateStream)
        StartThread(); // a failure only leaves the thread off
}

uint32_t QDIAnimationWriter::ThreadMain(NSLThread *, uintptr_t nArgument)
{
    QDIAnimationWriter *pWriter = reinterpret_cast<QDIAnimationWriter *>(nArgument);
    try
    {
        // The floating point control state belongs to a thread, so the encoding thread has to set
        // its own before it codes.
        nglInitializeFpuState();
        MSG message;
        // GetMessageW returns 0 for WM_QUIT and -1 for an error, and both end the loop.
        while (::GetMessageW(&message, nullptr, 0, 0) > 0)
        {
            if (message.message == kMessageEnd)
                break;
            if (message.message != kMessageCode)
                continue;
            NGL_IMAGE_INFO *pImage = reinterpret_cast<NGL_IMAGE_INFO *>(message.lParam);
            // The result is stored before the event is set, because the waiting caller reads it as
            // soon as it wakes.
            pWriter->m_bThreadSuccess =
                pWriter->m_pDiffEncoder->EncodeFrom(pImage, pWriter->m_pDiffContext,
                                                    static_cast<uint32_t>(message.wParam)) == NSL_RESULT_SUCCESS;
            pWriter->m_event.SetEvent();
        }
    }
    catch (...)
    {
        // The caller waits on the thread's end as well as on the event, so
        // an ending thread is seen as a failed coding.
        return 1;
    }
    return 0;
}

NSLResult QDIAnimationWriter::StartThread()
{
    // The event is created once and reused by later threads of this writer.
    if (m_event.GetHandle() == nullptr && m_event.Create(false) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    m_bThreadSuccess = false;
    // Begin returns once the thread owns its message queue (or has ended),
    // so no message is posted before the thread can take it.
    if (m_thread.Begin(0, 0, &QDIAnimationWriter::ThreadMain, reinterpret_cast<uintptr_t>(this)) !=
            NSL_RESULT_SUCCESS ||
        m_thread.Wait(0) == NSL_RESULT_SUCCESS)
    {
        m_thread.Close();
        m_bThreadRunning = false;
        // Cleared so that later streams are coded in the calling thread instead of failing at the
        // same point.
        m_bMultiThread = false;
        return NSL_RESULT_FAILED;
    }
    m_bThreadRunning = true;
    return NSL_RESULT_SUCCESS;
}

// Ends the thread and waits for it, so that its encoder and context can be deleted afterwards. The
// end message queues behind a coding request already posted, which is therefore finished first. If
// the thread has ended by itself, the wait returns at once.
void QDIAnimationWriter::StopThread()
{
    if (!m_bThreadRunning)
        return;
    m_thread.PostMessage(kMessageEnd, 0, 0);
    m_thread.Wait(0xFFFFFFFF);
    m_thread.Close();
    m_bThreadRunning = false;
}
