/*
 * Reads PCM sound out of a wave file and writes PCM sound into a new one. The reader pulls decoded
 * pieces from its decoder into a queue and serves callers from that queue, so requests need not
 * match the decoder's piece size. The writer puts the RIFF header down on Open, the format chunk
 * and an open "data" chunk on PrepareAudio, then samples on WriteAudio. Sizes are written as zero
 * first and patched once known, which needs a seekable file and a Close at the end.
 */
#include "win32/kovaragl/kgl_wave_file.h"

#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_file_interface.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWindowWaveFileReader, KovaraGL::KGLAudioInputStream)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWindowWaveFileWriter, KovaraGL::KGLAudioOutputStream)

namespace KovaraGL {

namespace {

// Create, write and make the missing folders.
const int kWriteFlags =
    KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite | KSystem::KFileOpener::openMakeDirectories;

bool WriteAll(KSystem::KFileInterface *pFile, const void *pBytes, uint32_t nBytes)
{
    return pFile->Write(pBytes, nBytes) == nBytes;
}

// Writes the 32-bit value at the position and comes back to where the file
// stood.
bool PatchU32(KSystem::KFileInterface *pFile, uint64_t nAt, uint32_t nValue)
{
    const uint64_t nBack = pFile->GetPosition();
    uint8_t bytes[4];
    nsl::PutU32(bytes, nValue);
    bool ok = pFile->Seek(static_cast<int64_t>(nAt), KSystem::KFileInterface::seekBegin) == nAt &&
              WriteAll(pFile, bytes, sizeof(bytes));
    // Goes back even after a failed patch, so that later writes still continue where the file
    // stood.
    pFile->Seek(static_cast<int64_t>(nBack), KSystem::KFileInterface::seekBegin);
    return ok;
}

} // namespace

// Reader -------------------------------------------------------------------------

KGLWindowWaveFileReader::KGLWindowWaveFileReader() {}

KGLWindowWaveFileReader::~KGLWindowWaveFileReader()
{
    Close();
}

int KGLWindowWaveFileReader::Open(const wchar_t *pwszPath)
{
    // PCM left over from an earlier file must not be played ahead of the new one.
    m_queue.RemoveAll();
    // No environment given: the decoder opens through the whole chain.
    return m_decoder.Open(pwszPath, nullptr);
}

int KGLWindowWaveFileReader::Open(KSystem::KFileInterface *pFile, bool bOwnFile)
{
    m_queue.RemoveAll();
    // When the opening fails, the decoder leaves the file to the caller even if bOwnFile is set.
    return m_decoder.OpenFile(pFile, bOwnFile);
}

void KGLWindowWaveFileReader::Close()
{
    m_decoder.Close();
    m_queue.RemoveAll();
}

int KGLWindowWaveFileReader::GetAudioFormat(KGLSoundFormat *pFormat)
{
    if (pFormat == nullptr)
        return 1;
    return m_decoder.GetFormat(*pFormat);
}

int KGLWindowWaveFileReader::GetAudioOptinalInfo(KGLMediaOptionalInfo *pInfo)
{
    if (pInfo == nullptr)
        return 1;
    KGLAudioDecoderInfo info;
    const int result = m_decoder.GetOptinalInfo(info);
    if (result != 0)
        return result;
    pInfo->AssignDecoderInfo(info);
    return 0;
}

uint64_t KGLWindowWaveFileReader::GetAudioLength()
{
    const int64_t nLength = m_decoder.GetTotalLength();
    return nLength > 0 ? static_cast<uint64_t>(nLength) : 0;
}

uint32_t KGLWindowWaveFileReader::ReadAudio(void *pBuffer, uint32_t nSamples)
{
    KGLSoundFormat format = {};
    if (pBuffer == nullptr || m_decoder.GetFormat(format) != 0)
        return 0;
    // Bytes of one sample across all channels: 16-bit stereo gives 2 * 16 / 8 = 4.
    const uint32_t nBlock = format.channels * format.bitsPerSample / 8;
    if (nBlock == 0)
        return 0;
    uint8_t *pOut = static_cast<uint8_t *>(pBuffer);
    uint32_t nWanted = ReadByteCount(nSamples, nBlock);
    uint32_t nDelivered = 0;
    while (nWanted != 0)
    {
        // Queued bytes go out first, and the decoder is asked only when the queue is empty, which
        // keeps the sound in order. What a request leaves over waits for the next call: of a
        // 16384-byte piece, a 4000-byte request leaves 12384 queued.
        if (m_queue.GetLength() != 0)
        {
            const uint32_t n = m_queue.Read(pOut, nWanted);
            if (n == 0)
                break;
            pOut += n;
            nDelivered += n;
            nWanted -= n;
            continue;
        }
        const uint32_t nPiece = m_decoder.DecodeNext();
        if (nPiece == 0)
            break;
        uint8_t *pRoom = m_queue.GetBackBuffer(nPiece);
        if (pRoom == nullptr)
            break;
        // Commits only the bytes the decoder really copied, not the whole room asked for.
        m_queue.ReleaseBackBuffer(m_decoder.ReadDecodedBuffer(pRoom, nPiece, 0));
    }
    // Wanted bytes are whole samples, and so is every piece of the decoder.
    return nDelivered / nBlock;
}

int KGLWindowWaveFileReader::SeekAudio(uint64_t nSample)
{
    // The queue holds PCM from the old position, which would otherwise be heard before the sound
    // at the new one.
    m_queue.RemoveAll();
    // The decoder takes a signed position; a larger value would turn negative in the cast.
    if (nSample > static_cast<uint64_t>(INT64_MAX))
        return 1;
    return m_decoder.SeekPosition(static_cast<int64_t>(nSample));
}

// Writer -------------------------------------------------------------------------

KGLWindowWaveFileWriter::KGLWindowWaveFileWriter()
    : m_pFile(nullptr), m_bOwned(false), m_bPrepared(false), m_bChunkOpen(false), m_nChunkStart(0), m_format{}
{}

KGLWindowWaveFileWriter::~KGLWindowWaveFileWriter()
{
    // Closing fills in the chunk and RIFF sizes, so a writer destroyed while still open completes
    // its headers too.
    Close();
}

int KGLWindowWaveFileWriter::Open(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return 1;
    // The routing asks the environment first and goes on to the URL
    // dispatcher and a plain file only where the environment accepts
    // writing outside its save folder (or where there is none).
    KSystem::KFileInterface *pFile = KSystem::OpenFile(pwszPath, kWriteFlags);
    if (pFile == nullptr)
        return 1;
    return Open(pFile);
}

int KGLWindowWaveFileWriter::WriteHeader(KSystem::KFileInterface *pFile)
{
    uint8_t header[12];
    std::memcpy(header, "RIFF", 4);
    // The RIFF size stays zero until Close patches it at offset 4, so the header has to start at
    // the beginning of the file.
    nsl::PutU32(header + 4, 0);
    std::memcpy(header + 8, "WAVE", 4);
    return WriteAll(pFile, header, sizeof(header)) ? 0 : 1;
}

int KGLWindowWaveFileWriter::Open(KSystem::KFileInterface *pFile)
{
    if (pFile == nullptr)
        return 1;
    Close();
    if (WriteHeader(pFile) != 0)
    {
        // From here a file that was passed in belongs to the writer, even on failure: the caller
        // must not delete it after a failed header write.
        delete pFile;
        return 1;
    }
    m_pFile = pFile;
    m_bOwned = true;
    return 0;
}

void KGLWindowWaveFileWriter::Close()
{
    // Must run while the file is still set and stands at the end of the written data, since the
    // chunk size comes from the current position.
    EndChunk();
    if (m_pFile != nullptr)
    {
        // The RIFF size leaves out its own 8 bytes of identifier and size: a file of 1000 bytes
        // stores 992.
        const uint64_t nLength = m_pFile->GetLength();
        // The writer never lets the file pass kMaxFileBytes, so the size
        // fits; a failed patch leaves nothing else to do on the way out.
        PatchU32(m_pFile, 4, static_cast<uint32_t>(nLength >= 8 ? nLength - 8 : 0));
        m_pFile->Seek(0, KSystem::KFileInterface::seekEnd);
        if (m_bOwned)
            delete m_pFile;
    }
    m_pFile = nullptr;
    m_bOwned = false;
    m_bPrepared = false;
    m_bChunkOpen = false;
    m_nChunkStart = 0;
}

int KGLWindowWaveFileWriter::BeginChunk(const char *pszId)
{
    if (m_pFile == nullptr || pszId == nullptr)
        return 1;
    uint8_t header[8];
    // Copies exactly four characters, so shorter identifiers need padding, as in "fmt ".
    std::memcpy(header, pszId, 4);
    nsl::PutU32(header + 4, 0);
    if (!WriteAll(m_pFile, header, sizeof(header)))
        return 1;
    m_bChunkOpen = true;
    // The first byte of the chunk's contents; its size field lies 4 bytes before. The chunk after
    // the 12-byte RIFF header starts its contents at 20 and has its size at 16.
    m_nChunkStart = m_pFile->GetPosition();
    return 0;
}

int KGLWindowWaveFileWriter::EndChunk()
{
    if (m_pFile == nullptr)
        return 1;
    if (!m_bChunkOpen)
        return 0;
    // Cleared before the patch, so a failed one is not tried again by Close.
    m_bChunkOpen = false;
    const uint64_t nPosition = m_pFile->GetPosition();
    const uint64_t nSize = nPosition >= m_nChunkStart ? nPosition - m_nChunkStart : 0;
    if (m_nChunkStart < 4 || nSize > 0xFFFFFFFFull)
        return 1;
    return PatchU32(m_pFile, m_nChunkStart - 4, static_cast<uint32_t>(nSize)) ? 0 : 1;
}

// Succeeds once per opened file and leaves the "data" chunk open for WriteAudio to append to;
// Close ends it. The length and the optional information are not used.
int KGLWindowWaveFileWriter::PrepareAudio(const KGLSoundFormat *pFormat, int64_t, const KGLMediaOptionalInfo *)
{
    if (m_pFile == nullptr || m_bPrepared || pFormat == nullptr)
        return 1;
    const uint16_t channels = static_cast<uint16_t>(pFormat->channels);
    const uint16_t bits = static_cast<uint16_t>(pFormat->bitsPerSample);
    const uint16_t blockAlign = static_cast<uint16_t>(uint32_t(channels) * bits / 8);
    nsl::PutU16(m_format, 1);
    nsl::PutU16(m_format + 2, channels);
    nsl::PutU32(m_format + 4, pFormat->frequency);
    // Bytes per second: 44100 Hz at 4 bytes a sample gives 176400.
    nsl::PutU32(m_format + 8, pFormat->frequency * blockAlign);
    nsl::PutU16(m_format + 12, blockAlign);
    nsl::PutU16(m_format + 14, bits);
    int result = BeginChunk("fmt ");
    if (result == 0)
        result = WriteAll(m_pFile, m_format, sizeof(m_format)) ? 0 : 1;
    if (result == 0)
        result = EndChunk();
    if (result == 0)
        result = BeginChunk("data");
    m_bPrepared = result == 0;
    return result;
}

uint32_t KGLWindowWaveFileWriter::WriteAudio(const void *pBuffer, uint32_t nSamples)
{
    if (m_pFile == nullptr || !m_bPrepared || pBuffer == nullptr)
        return 0;
    // The block size comes from the format record PrepareAudio stored, so samples are counted as
    // the file declares them.
    const uint32_t nBlock = nsl::GetU16(m_format + 12);
    if (nBlock == 0)
        return 0;
    // Only the whole samples that keep the file within its 32-bit sizes.
    const uint64_t nPosition = m_pFile->GetPosition();
    const uint64_t nRoom = nPosition < kMaxFileBytes ? kMaxFileBytes - nPosition : 0;
    uint64_t nBytes = uint64_t(nSamples) * nBlock;
    // Rounds down to whole samples: room for 10 bytes at 4 bytes a sample takes 8.
    if (nBytes > nRoom)
        nBytes = nRoom - nRoom % nBlock;
    // One write takes at most 2^31 bytes: the rest goes in further writes.
    const uint8_t *pBytes = static_cast<const uint8_t *>(pBuffer);
    uint64_t nDone = 0;
    while (nDone < nBytes)
    {
        const uint64_t nLeft = nBytes - nDone;
        const uint32_t nPiece = static_cast<uint32_t>(nLeft < 0x80000000ull ? nLeft : 0x80000000ull);
        const uint32_t n = m_pFile->Write(pBytes + nDone, nPiece);
        nDone += n;
        if (n != nPiece)
            break;
    }
    // After a short write only complete samples count: 10 bytes written at 4 bytes a sample return
    // 2.
    return static_cast<uint32_t>(nDone / nBlock);
}

} // namespace KovaraGL
