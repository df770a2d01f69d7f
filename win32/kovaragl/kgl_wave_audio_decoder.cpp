#include "win32/kovaragl/kgl_wave_audio_decoder.h"

#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_file_interface.h"
#include "win32/kovaragl/kgl_media_win32.h"

#include <cstring>
#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWaveACMDecodeStream, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWaveFormAudioDecoder, KovaraGL::KGLAudioDecoderInterface)

namespace KovaraGL {

namespace {

static_assert(sizeof(WAVEFORMATEX) == KGLWaveFormat::kSize, "the wave format record is 18 bytes");

// Conversion flags of acmStreamConvert.
const DWORD kConvertStart = ACM_STREAMCONVERTF_START;
const DWORD kConvertBlockAlign = ACM_STREAMCONVERTF_BLOCKALIGN;
// Size questions stop before the asked size passes this.
const uint64_t kSizeLimit = uint64_t(1) << 31;

HACMSTREAM StreamHandle(void *hStream)
{
    return reinterpret_cast<HACMSTREAM>(hStream);
}

// The estimate of acmStreamSize in one direction; 0 when there is none.
uint32_t AskSize(void *hStream, uint32_t nBytes, DWORD direction)
{
    DWORD nOut = 0;
    if (acmStreamSize(StreamHandle(hStream), nBytes, &nOut, direction) != 0)
        return 0;
    return nOut;
}

// Whether the platform's codec can convert the ADPCM record without reading
// or writing past the buffers it is given.  Its codecs take the block size
// and the samples per block on trust: a block size of 0 divides by zero, and
// more samples per block than a block holds decode past the end of each
// block into the room sized for the declared count.  Formats other than the
// two ADPCM tags pass.
bool IsSafeRecord(const KGLWaveFormat &source, const uint8_t *pRecord)
{
    const bool bIMA = source.formatTag == KGLWaveFormat::tagIMAADPCM;
    if (!bIMA && source.formatTag != KGLWaveFormat::tagADPCM)
        return true;
    const uint32_t nChannels = source.channels;
    const uint32_t nBlock = source.blockAlign;
    if (nChannels < 1 || nChannels > 2 || source.bitsPerSample != 4 || source.extraSize < (bIMA ? 2 : 4))
        return false;
    const uint32_t nSamplesPerBlock = nsl::GetU16(pRecord + KGLWaveFormat::kSize);
    if (bIMA)
    {
        // A 4-byte header per channel (its first sample), then the channels'
        // 4-byte words of eight 4-bit samples in turn.
        const uint32_t nHeader = 4 * nChannels;
        if (nBlock <= nHeader || (nChannels == 2 && (nBlock - nHeader) % 8 != 0))
            return false;
        return nSamplesPerBlock == (nBlock - nHeader) * 2 / nChannels + 1;
    }
    // A 7-byte header per channel (its first two samples), then one 4-bit
    // sample per channel and nibble; the coefficient pairs the blocks'
    // predictors choose from follow the samples per block, at least the
    // seven standard ones.
    const uint32_t nHeader = 7 * nChannels;
    if (nBlock < nHeader || nSamplesPerBlock != (nBlock - nHeader) * 2 / nChannels + 2)
        return false;
    const uint32_t nCoefficients = nsl::GetU16(pRecord + KGLWaveFormat::kSize + 2);
    return nCoefficients >= 7 && 4 + 4 * nCoefficients <= source.extraSize;
}

} // namespace

void KGLWaveFormat::Read(const uint8_t *bytes)
{
    formatTag = nsl::GetU16(bytes);
    channels = nsl::GetU16(bytes + 2);
    samplesPerSec = nsl::GetU32(bytes + 4);
    avgBytesPerSec = nsl::GetU32(bytes + 8);
    blockAlign = nsl::GetU16(bytes + 12);
    bitsPerSample = nsl::GetU16(bytes + 14);
    extraSize = nsl::GetU16(bytes + 16);
}

// ACM stream ---------------------------------------------------------------------

KGLWaveACMDecodeStream::KGLWaveACMDecodeStream() {}

KGLWaveACMDecodeStream::~KGLWaveACMDecodeStream()
{
    Close();
}

int KGLWaveACMDecodeStream::Open(const uint8_t *pSourceFormat, uint32_t nFormatBytes)
{
    Close();
    if (pSourceFormat == nullptr || nFormatBytes < KGLWaveFormat::kSize)
        return 1;
    KGLWaveFormat source;
    source.Read(pSourceFormat);
    m_destinationFormat = source;
    if (source.formatTag == KGLWaveFormat::tagPCM)
        return 0;
    if (KGLWaveFormat::kSize + uint32_t(source.extraSize) > nFormatBytes || source.channels == 0 ||
        !IsSafeRecord(source, pSourceFormat))
        return 1;
    m_destinationFormat.formatTag = KGLWaveFormat::tagPCM;
    m_destinationFormat.bitsPerSample = 16;
    m_destinationFormat.blockAlign = static_cast<uint16_t>(source.channels * 2);
    m_destinationFormat.avgBytesPerSec = m_destinationFormat.blockAlign * source.samplesPerSec;
    m_destinationFormat.extraSize = 0;
    WAVEFORMATEX destination = {};
    destination.wFormatTag = WAVE_FORMAT_PCM;
    destination.nChannels = m_destinationFormat.channels;
    destination.nSamplesPerSec = m_destinationFormat.samplesPerSec;
    destination.nAvgBytesPerSec = m_destinationFormat.avgBytesPerSec;
    destination.nBlockAlign = m_destinationFormat.blockAlign;
    destination.wBitsPerSample = 16;
    // The platform reads the source record with its extra bytes; the copy
    // keeps it aligned.
    KSystem::KArray<uint8_t> record;
    if (record.Resize(nFormatBytes) != 0)
        return 1;
    std::memcpy(record.GetBuffer(), pSourceFormat, nFormatBytes);
    HACMSTREAM hStream = nullptr;
    if (acmStreamOpen(&hStream, nullptr, reinterpret_cast<WAVEFORMATEX *>(record.GetBuffer()), &destination, nullptr, 0,
                      0, ACM_STREAMOPENF_NONREALTIME) != 0 ||
        hStream == nullptr)
        return 1;
    m_hStream = hStream;
    m_bFirst = true;
    return 0;
}

void KGLWaveACMDecodeStream::Reset()
{
    m_input.RemoveAll();
    m_output.RemoveAll();
    m_bFirst = true;
}

void KGLWaveACMDecodeStream::Close()
{
    Reset();
    if (m_hStream != nullptr)
        acmStreamClose(StreamHandle(m_hStream), 0);
    m_hStream = nullptr;
}

uint32_t KGLWaveACMDecodeStream::DestinationSizeOf(uint32_t nSourceBytes)
{
    return m_hStream != nullptr ? AskSize(m_hStream, nSourceBytes, ACM_STREAMSIZEF_SOURCE) : nSourceBytes;
}

uint32_t KGLWaveACMDecodeStream::SourceSizeOf(uint32_t nDestinationBytes)
{
    return m_hStream != nullptr ? AskSize(m_hStream, nDestinationBytes, ACM_STREAMSIZEF_DESTINATION)
                                : nDestinationBytes;
}

uint32_t KGLWaveACMDecodeStream::Convert(const void *pSource, uint32_t nBytes)
{
    if (m_hStream == nullptr)
    {
        if (nBytes != 0)
            m_output.Write(pSource, nBytes);
        return nBytes;
    }
    const DWORD flags = m_bFirst ? kConvertStart : kConvertBlockAlign;
    if (nBytes != 0 && m_input.Write(pSource, nBytes) != nBytes)
        return nBytes;
    uint32_t nQueued = static_cast<uint32_t>(m_input.GetLength());
    uint8_t *pQueued = m_input.GetFrontBuffer(nQueued);
    if (pQueued == nullptr || nQueued == 0)
        return nBytes;
    m_bFirst = false;
    // Only sizes the room: a source too short for one block asks on with a
    // longer one.
    uint32_t nRoom = DestinationSizeOf(nQueued);
    for (uint64_t trial = nQueued; nRoom == 0;)
    {
        trial *= 2;
        if (trial >= kSizeLimit)
        {
            m_input.ReleaseFrontBuffer(0);
            return nBytes;
        }
        nRoom = DestinationSizeOf(static_cast<uint32_t>(trial));
    }
    uint8_t *pRoom = m_output.GetBackBuffer(nRoom);
    if (pRoom == nullptr)
    {
        m_input.ReleaseFrontBuffer(0);
        return nBytes;
    }
    ACMSTREAMHEADER header = {};
    header.cbStruct = sizeof(header);
    header.pbSrc = pQueued;
    header.cbSrcLength = nQueued;
    header.pbDst = pRoom;
    header.cbDstLength = nRoom;
    uint32_t nUsed = nQueued;
    uint32_t nProduced = 0;
    if (acmStreamPrepareHeader(StreamHandle(m_hStream), &header, 0) == 0)
    {
        // A conversion that reports more than it was given (output past
        // the room, input past the queue) went wrong: it counts as failed
        // and none of its output is kept.
        if (acmStreamConvert(StreamHandle(m_hStream), &header, flags) == 0 && header.cbSrcLengthUsed <= nQueued &&
            header.cbDstLengthUsed <= nRoom)
        {
            nUsed = header.cbSrcLengthUsed;
            nProduced = header.cbDstLengthUsed;
        }
        // A failed conversion drops its input: offering the same bytes again
        // would fail again.
        header.cbSrcLength = nQueued;
        header.cbDstLength = nRoom;
        acmStreamUnprepareHeader(StreamHandle(m_hStream), &header, 0);
    }
    m_output.ReleaseBackBuffer(nProduced);
    m_input.ReleaseFrontBuffer(static_cast<int>(nUsed));
    return nBytes;
}

// Decoder ------------------------------------------------------------------------

KGLWaveFormAudioDecoder::KGLWaveFormAudioDecoder() {}

KGLWaveFormAudioDecoder::~KGLWaveFormAudioDecoder()
{
    Close();
}

bool KGLWaveFormAudioDecoder::IsSupportedExtension(const wchar_t *pwszExtension)
{
    return IsSameExtension(pwszExtension, L"wav");
}

KGLAudioDecoderInterface *KGLWaveFormAudioDecoder::CreateInstance()
{
    return new KGLWaveFormAudioDecoder();
}

int KGLWaveFormAudioDecoder::Open(const wchar_t *pwszPath, KSystem::KEnvironmentInterface *pEnvironment)
{
    Close();
    KSystem::KFileInterface *pFile = OpenSoundFile(pwszPath, pEnvironment);
    if (pFile == nullptr)
        return 1;
    const int result = OpenFile(pFile, true);
    if (result != 0)
        delete pFile;
    return result;
}

bool KGLWaveFormAudioDecoder::FindChunk(const char *pszId, uint32_t &nSize)
{
    for (;;)
    {
        uint8_t header[8];
        if (m_pFile->Read(header, sizeof(header)) != sizeof(header))
            return false;
        nSize = nsl::GetU32(header + 4);
        if (std::memcmp(header, pszId, 4) == 0)
            return true;
        const uint64_t skip = uint64_t(nSize) + (nSize & 1);
        const uint64_t target = m_pFile->GetPosition() + skip;
        if (m_pFile->Seek(static_cast<int64_t>(target), KSystem::KFileInterface::seekBegin) != target)
            return false;
    }
}

int KGLWaveFormAudioDecoder::OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile)
{
    Close();
    if (pFile == nullptr)
        return 1;
    // The file is read as the decoder's own only once it opens; every
    // failure below leaves it to the caller.
    m_pFile = pFile;
    uint8_t riff[12];
    uint32_t nSize = 0;
    bool ok = pFile->Read(riff, sizeof(riff)) == sizeof(riff) && std::memcmp(riff, "RIFF", 4) == 0 &&
              std::memcmp(riff + 8, "WAVE", 4) == 0 && FindChunk("fmt ", nSize) && nSize <= kMaxFormatBytes;
    if (ok)
    {
        const uint32_t nBlock = nSize > KGLWaveFormat::kSize ? nSize : KGLWaveFormat::kSize;
        ok = m_arrayFormat.Resize(nBlock) == 0;
        uint32_t nDone = 0;
        while (ok && nDone < nSize)
        {
            const uint32_t n = pFile->Read(m_arrayFormat.GetBuffer() + nDone, nSize - nDone);
            if (n == 0)
                ok = false;
            nDone += n;
        }
        // The pad byte of an odd chunk.
        if (ok && (nSize & 1) != 0)
            pFile->Seek(1, KSystem::KFileInterface::seekCurrent);
    }
    if (ok)
    {
        m_format.Read(m_arrayFormat.GetBuffer());
        if (m_format.formatTag == KGLWaveFormat::tagPCM)
        {
            const uint16_t bits = m_format.bitsPerSample;
            ok = m_format.channels >= 1 && m_format.channels <= 8 && m_format.samplesPerSec != 0 &&
                 (bits == 8 || bits == 16 || bits == 24 || bits == 32);
        }
        else
        {
            // The extra bytes a compressed format declares must lie inside
            // its chunk (a chunk shorter than the record declares none).
            const uint32_t nExtra = nSize >= KGLWaveFormat::kSize ? m_format.extraSize : 0;
            m_format.extraSize = static_cast<uint16_t>(nExtra);
            ok = KGLWaveFormat::kSize + nExtra <= m_arrayFormat.GetLength() && m_format.channels != 0 &&
                 m_format.samplesPerSec != 0;
            if (ok)
            {
                nsl::PutU16(m_arrayFormat.GetBuffer() + 16, static_cast<uint16_t>(nExtra));
                ok = GetACMStream().Open(m_arrayFormat.GetBuffer(), KGLWaveFormat::kSize + nExtra) == 0;
                m_bACM = ok;
            }
        }
    }
    if (ok)
        ok = FindChunk("data", nSize);
    if (!ok)
    {
        // Closed again without touching the file.
        m_bDeleteFile = false;
        Close();
        return 1;
    }
    m_bFormat = true;
    m_bDeleteFile = bDeleteFile;
    m_nDataStart = pFile->GetPosition();
    // A file cut short has only the bytes it holds.
    const uint64_t nLength = pFile->GetLength();
    const uint64_t nLeft = nLength > m_nDataStart ? nLength - m_nDataStart : 0;
    m_nDataSize = nSize < nLeft ? nSize : static_cast<uint32_t>(nLeft);
    m_nDataOffset = 0;
    return 0;
}

int KGLWaveFormAudioDecoder::Close()
{
    if (m_bACM)
        GetACMStream().Close();
    m_bACM = false;
    if (m_bDeleteFile)
        delete m_pFile;
    m_pFile = nullptr;
    m_bDeleteFile = false;
    m_arrayFormat.RemoveAll();
    m_arrayDecoded.RemoveAll();
    m_format = KGLWaveFormat{};
    m_bFormat = false;
    m_nDataStart = 0;
    m_nDataSize = 0;
    m_nDataOffset = 0;
    return 0;
}

uint32_t KGLWaveFormAudioDecoder::FrameBytes()
{
    if (!m_bFormat)
        return 0;
    if (m_bACM)
        return GetACMStream().GetDestinationFormat().blockAlign;
    return uint32_t(m_format.bitsPerSample) * m_format.channels / 8;
}

int KGLWaveFormAudioDecoder::GetFormat(KGLSoundFormat &format)
{
    if (!m_bFormat)
        return 1;
    format.format = KGLSoundFormat::formatPCM;
    format.frequency = m_format.samplesPerSec;
    format.channels = m_format.channels;
    format.bitsPerSample = m_bACM ? 16 : m_format.bitsPerSample;
    return 0;
}

int KGLWaveFormAudioDecoder::GetOptinalInfo(KGLAudioDecoderInfo &info)
{
    ClearInfo(info);
    return 0;
}

int64_t KGLWaveFormAudioDecoder::GetTotalLength()
{
    const uint32_t nFrame = FrameBytes();
    if (nFrame == 0)
        return 0;
    if (m_bACM)
        return GetACMStream().DestinationSizeOf(m_nDataSize) / nFrame;
    return m_nDataSize / nFrame;
}

int KGLWaveFormAudioDecoder::SeekPosition(int64_t nSample)
{
    const uint32_t nFrame = FrameBytes();
    if (m_pFile == nullptr || nFrame == 0 || nSample < 0)
        return 1;
    if (m_bACM)
    {
        KGLWaveACMDecodeStream &acm = GetACMStream();
        const uint64_t nBytes = uint64_t(nSample) * nFrame;
        uint64_t nOffset = m_nDataSize;
        if (nSample < GetTotalLength() && nBytes < kSizeLimit)
            nOffset = acm.SourceSizeOf(static_cast<uint32_t>(nBytes));
        m_nDataOffset = static_cast<uint32_t>(nOffset < m_nDataSize ? nOffset : m_nDataSize);
        acm.Reset();
    }
    else
    {
        const uint64_t nTotal = m_nDataSize / nFrame;
        const uint64_t nTarget = uint64_t(nSample) < nTotal ? uint64_t(nSample) : nTotal;
        m_nDataOffset = static_cast<uint32_t>(nTarget * nFrame);
    }
    m_arrayDecoded.Resize(0);
    const uint64_t nPosition = m_nDataStart + m_nDataOffset;
    m_pFile->Seek(static_cast<int64_t>(nPosition), KSystem::KFileInterface::seekBegin);
    return 0;
}

uint32_t KGLWaveFormAudioDecoder::DecodeNext()
{
    m_arrayDecoded.Resize(0);
    const uint32_t nFrame = FrameBytes();
    if (m_pFile == nullptr || nFrame == 0)
        return 0;
    if (!m_bACM)
    {
        // Whole frames only: a part of a frame at the end is no sound.
        const uint32_t nPiece = kPieceBytes - kPieceBytes % nFrame;
        uint32_t nLeft = m_nDataSize - m_nDataOffset;
        nLeft -= nLeft % nFrame;
        const uint32_t n = nLeft < nPiece ? nLeft : nPiece;
        if (n == 0 || m_arrayDecoded.Resize(n) != 0)
            return 0;
        const uint32_t nRead = m_pFile->Read(m_arrayDecoded.GetBuffer(), n);
        m_arrayDecoded.Resize(nRead);
        m_nDataOffset += nRead;
        return nRead;
    }
    KGLWaveACMDecodeStream &acm = GetACMStream();
    // The source piece that gives about a piece of PCM; the answer 0 for
    // every size up to 2^31 ends the sound.
    uint32_t nSource = 0;
    for (uint64_t nAsk = kPieceBytes; nSource == 0; nAsk *= 2)
    {
        if (nAsk >= kSizeLimit)
            return 0;
        nSource = acm.SourceSizeOf(static_cast<uint32_t>(nAsk));
    }
    KSystem::KArray<uint8_t> source;
    if (source.Resize(nSource) != 0)
        return 0;
    // Pieces too short for a whole block give no PCM yet: read on until
    // some comes or the data ends.
    KSystem::KQueueBuffer &output = acm.GetOutput();
    while (output.GetLength() == 0 && m_nDataOffset < m_nDataSize)
    {
        const uint32_t nLeft = m_nDataSize - m_nDataOffset;
        const uint32_t n = nLeft < nSource ? nLeft : nSource;
        const uint32_t nRead = m_pFile->Read(source.GetBuffer(), n);
        if (nRead == 0)
            break;
        m_nDataOffset += nRead;
        acm.Convert(source.GetBuffer(), nRead);
    }
    const uint32_t nOut = static_cast<uint32_t>(output.GetLength());
    if (nOut == 0 || m_arrayDecoded.Resize(nOut) != 0)
        return 0;
    const uint32_t nGot = output.Read(m_arrayDecoded.GetBuffer(), nOut);
    m_arrayDecoded.Resize(nGot);
    return nGot;
}

uint32_t KGLWaveFormAudioDecoder::ReadDecodedBuffer(void *pBuffer, uint32_t nBytes, uint32_t nOffset)
{
    const uint32_t nLength = m_arrayDecoded.GetLength();
    if (pBuffer == nullptr || nOffset >= nLength)
        return 0;
    const uint32_t n = nBytes < nLength - nOffset ? nBytes : nLength - nOffset;
    std::memcpy(pBuffer, m_arrayDecoded.GetBuffer() + nOffset, n);
    return n;
}

} // namespace KovaraGL
