/*
 * Plays a packetised sound stream by pulling chunks from the container, queueing them undecoded
 * and decoding each when it is asked for. ReadPacket stamps a packet with m_nReadPosition but
 * leaves advancing it to the caller, so each caller adds the packet's sample count straight after.
 * The decoder carries state from packet to packet, which is why a seek starts at a lead packet and
 * decodes everything up to the target. Key points gathered while reading let later seeks jump
 * close to it.
 */
#include "common/kovaragl/media/kgl_sound_file_player.h"

#include "codec/kgl_bit_stream.h"

#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLSoundFilePlayer, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLSoundFilePlayer::PreloadBuffer, KSystem::KByteBuffer)

namespace Qorda {

using KSystem::KFileInterface;

KGLSoundFilePlayer::PreloadBuffer::~PreloadBuffer() {}

KGLSoundFilePlayer::KGLSoundFilePlayer() {}

KGLSoundFilePlayer::~KGLSoundFilePlayer()
{
    Close();
}

int KGLSoundFilePlayer::Open(KFileInterface *pFile, int, bool bDeleteFile)
{
    Close();
    if (pFile == nullptr)
        return 1;
    // The container never owns the file: a failure must hand it back
    // untouched, and a success gives it to the player only.
    if (m_mediaFile.Open(pFile, false) != 0 || (m_mediaFile.flagsPresent & KGLMediaFile::presentSoundInfo) == 0)
    {
        m_mediaFile.Close();
        return 1;
    }
    // The record is parsed first because the sample rate check, the decoder and the frame size all
    // depend on it.
    m_soundInfo.Read(m_mediaFile.soundInfo);
    // A stream without a sample rate cannot be played: its format would
    // describe no sound, and every time taken from a position divides by it.
    if (m_soundInfo.sampleRate == 0)
    {
        Close();
        return 1;
    }
    m_pBitStream = new KGLDecodeBitStream(kBitStreamBytes);
    if (m_decoder.Initialize(m_soundInfo) != 0 || m_pBitStream == nullptr || !m_pBitStream->IsValid() ||
        m_arrayQueue.Reserve(kQueueCapacity) != 0)
    {
        Close();
        return 1;
    }
    // ReadPacket returns null until this flag is set, so it precedes the first read. Ownership is
    // also taken only now: the Close calls on the failure paths above find m_pOwnedFile null and
    // leave the caller's file alone.
    m_bOpen = true;
    m_pOwnedFile = bDeleteFile ? pFile : nullptr;
    m_nReadPosition = 0;
    if (PreloadBuffer *pPacket = ReadPacket(true))
    {
        // The file position is already past this packet, so the sample position has to follow it.
        // A stream without packets still opens, with an empty queue.
        m_nReadPosition += pPacket->m_header.sampleCount;
        AddPreloadBuffer(pPacket);
    }
    return 0;
}

void KGLSoundFilePlayer::Close()
{
    DeleteQueue();
    m_arrayKeyPoints.RemoveAll();
    m_decoder.Delete();
    delete m_pBitStream;
    m_pBitStream = nullptr;
    // The container is closed before the file it reads from is deleted.
    m_mediaFile.Close();
    delete m_pOwnedFile;
    m_pOwnedFile = nullptr;
    m_nReadPosition = 0;
    m_bOpen = false;
}

void KGLSoundFilePlayer::DeleteQueue()
{
    m_arrayQueue.RemoveAll();
}

// Reading --------------------------------------------------------------------------

KGLSoundFilePlayer::PreloadBuffer *KGLSoundFilePlayer::ReadPacket(bool bWrap)
{
    if (!m_bOpen)
        return nullptr;
    bool wrapped = false;
    for (;;)
    {
        // Taken before Descend, so it addresses the chunk header: seeking back here and descending
        // again enters the same packet.
        const uint64_t nFilePosition = m_mediaFile.GetPosition();
        if (m_mediaFile.Descend("SoundStm") != 0)
        {
            // The end of the stream (or damage that ends it).
            if (m_nReadPosition == 0 || wrapped)
                return nullptr;
            // The end becomes a key point as well. With packets covering samples 0 to 2999 it is
            // stored at 3000, after which FindKeyPoint can place any sample of the stream without
            // a scan.
            AddKeyPoint(m_nReadPosition, nFilePosition);
            if (!bWrap)
                return nullptr;
            m_nReadPosition = 0;
            m_mediaFile.Seek(0, KFileInterface::seekBegin);
            // Reaching the end a second time in one call returns null, so a stream with no usable
            // packet cannot loop forever.
            wrapped = true;
            continue;
        }
        const KSystem::KChunkFile::CHUNK_RECORD *pRecord = m_mediaFile.GetCurrentRecord();
        // A negative recorded length becomes 0, which fails the size test below, and the chunk is
        // passed over.
        const uint64_t nLength = pRecord->m_nLength > 0 ? static_cast<uint64_t>(pRecord->m_nLength) : 0;
        PreloadBuffer *pPacket = nullptr;
        if (nLength >= QMAPacketHeader::kSize && nLength <= kMaxPacketBytes)
        {
            uint8_t header[QMAPacketHeader::kSize];
            const uint32_t nPayload = static_cast<uint32_t>(nLength - QMAPacketHeader::kSize);
            pPacket = new PreloadBuffer();
            if (pPacket != nullptr &&
                (m_mediaFile.Read(header, sizeof(header)) != sizeof(header) || pPacket->Resize(nPayload) != 0))
            {
                delete pPacket;
                pPacket = nullptr;
            }
            if (pPacket != nullptr)
            {
                uint32_t nDone = 0;
                while (nDone < nPayload)
                {
                    const uint32_t n = m_mediaFile.Read(pPacket->GetBuffer() + nDone, nPayload - nDone);
                    if (n == 0)
                        break;
                    nDone += n;
                }
                // The loop above accepts partial reads; a payload that still ends early is dropped
                // whole and never decoded.
                if (nDone != nPayload)
                {
                    delete pPacket;
                    pPacket = nullptr;
                }
                else
                {
                    pPacket->m_header.Read(header);
                    // The caller has not yet advanced the position, so this is the packet's first
                    // sample.
                    pPacket->m_nSamplePosition = m_nReadPosition;
                }
            }
        }
        // Done for rejected chunks too, because the next Descend has to start from the following
        // chunk header. If it fails the position is unknown and reading stops.
        if (m_mediaFile.Ascend() != 0)
        {
            delete pPacket;
            return nullptr;
        }
        // A packet too short for its header, too large or unreadable is
        // passed over.
        if (pPacket == nullptr)
            continue;
        if (pPacket->m_header.IsLead())
            AddKeyPoint(m_nReadPosition, nFilePosition);
        return pPacket;
    }
}

void KGLSoundFilePlayer::AddPreloadBuffer(PreloadBuffer *pBuffer)
{
    if (pBuffer == nullptr)
        return;
    if (m_arrayQueue.GetLength() >= kQueueCapacity || m_arrayQueue.Add(pBuffer) < 0)
        delete pBuffer;
}

KGLSoundFilePlayer::PreloadBuffer *KGLSoundFilePlayer::GetNextPreloadBuffer()
{
    // Topping up comes before popping, so a packet normally stays queued for IsNextDataRewound to
    // look at. Reading wraps here: a stream of a single packet is queued twice, both times at
    // position 0.
    while (m_arrayQueue.GetLength() < kQueueCapacity)
    {
        PreloadBuffer *pPacket = ReadPacket(true);
        if (pPacket == nullptr)
            break;
        m_nReadPosition += pPacket->m_header.sampleCount;
        AddPreloadBuffer(pPacket);
    }
    if (m_arrayQueue.GetLength() == 0)
        return nullptr;
    PreloadBuffer *pFront = m_arrayQueue[0];
    // Takes the packet out of the array without destroying it, since the caller goes on to use and
    // delete it.
    m_arrayQueue.RemoveBetween(0, 1);
    return pFront;
}

bool KGLSoundFilePlayer::IsNextDataRewound()
{
    if (m_arrayQueue.GetLength() == 0)
    {
        PreloadBuffer *pPacket = ReadPacket(true);
        if (pPacket == nullptr)
            return false;
        m_nReadPosition += pPacket->m_header.sampleCount;
        AddPreloadBuffer(pPacket);
    }
    // Position 0 marks the stream's first packet, whether nothing has been taken yet or the reader
    // has wrapped. The packet stays queued, so asking does not consume it.
    return m_arrayQueue.GetLength() != 0 && m_arrayQueue[0]->m_nSamplePosition == 0;
}

// Decoding -------------------------------------------------------------------------

int KGLSoundFilePlayer::DecodePacket(PreloadBuffer *pPacket, void *pOutput)
{
    // The payload is read from its first byte, wherever the buffer's own position was left.
    pPacket->Seek(0, KFileInterface::seekBegin);
    m_pBitStream->AttachInputStream(pPacket->GetInputStream());
    const int result = m_decoder.DecodeSound(m_pBitStream, pPacket->m_header, pOutput);
    // Detached because callers delete the packet soon after decoding, and the bit stream must not
    // keep a pointer into it.
    m_pBitStream->AttachInputStream(nullptr);
    return result;
}

uint8_t *KGLSoundFilePlayer::DecodeInto(PreloadBuffer *pPacket, KSystem::KArray<uint8_t> &buffer)
{
    // The decoder refuses larger packets; refusing them here too keeps the
    // buffer from being sized by the file alone.
    const uint32_t nFrames = pPacket->m_header.sampleCount;
    // The buffer is sized to whole frames: 1000 frames of 16-bit stereo take 1000 * 4 = 4000
    // bytes.
    if (nFrames > kQMAMaxPacketFrames || buffer.Resize(nFrames * GetFrameBytes()) != 0)
        return nullptr;
    // An empty packet decodes to an empty piece, not to a failure.
    if (nFrames == 0)
        return buffer.Reserve(1) == 0 ? buffer.GetBuffer() : nullptr;
    return DecodePacket(pPacket, buffer.GetBuffer()) == 0 ? buffer.GetBuffer() : nullptr;
}

uint8_t *KGLSoundFilePlayer::GetNextWaveBuffer(KSystem::KArray<uint8_t> &buffer)
{
    PreloadBuffer *pPacket = GetNextPreloadBuffer();
    if (pPacket == nullptr)
        return nullptr;
    // The packet is used up even when decoding fails, so the next call moves on to the following
    // one.
    uint8_t *pResult = DecodeInto(pPacket, buffer);
    delete pPacket;
    return pResult;
}

uint8_t *KGLSoundFilePlayer::GetWaveBufferFrom(uint64_t nSample, KSystem::KArray<uint8_t> &buffer, uint32_t &nOffset)
{
    nOffset = 0;
    if (!m_bOpen)
        return nullptr;
    SeekPosition(nSample);
    PreloadBuffer *pPacket = GetNextPreloadBuffer();
    if (pPacket == nullptr)
        return nullptr;
    uint8_t *pResult = nullptr;
    // After a seek that found nothing the queue is empty, and the packet just taken is simply the
    // next one read. This check keeps its sound from being returned for the wrong position.
    if (pPacket->Contains(nSample))
    {
        pResult = DecodeInto(pPacket, buffer);
        // For sample 2500 in a packet starting at 2000, with 4-byte frames, the offset is 500 * 4
        // = 2000 bytes.
        if (pResult != nullptr)
            nOffset = static_cast<uint32_t>(nSample - pPacket->m_nSamplePosition) * GetFrameBytes();
    }
    delete pPacket;
    return pResult;
}

// Key points and seeking ---------------------------------------------------------

int KGLSoundFilePlayer::FindKeyPoint(uint64_t nSample) const
{
    const uint32_t n = m_arrayKeyPoints.GetLength();
    if (n == 0 || nSample < m_arrayKeyPoints[0].nSamplePosition || nSample > m_arrayKeyPoints[n - 1].nSamplePosition)
        return -1;
    // The last entry not above nSample.
    uint32_t lo = 0, hi = n;
    // Keeps entry lo at or below nSample and entry hi, if there is one, above it. With entries 0,
    // 4096 and 8192 and sample 5000, mid 1 raises lo to 1, mid 2 lowers hi to 2, and 1 is
    // returned.
    while (hi - lo > 1)
    {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (m_arrayKeyPoints[mid].nSamplePosition <= nSample)
            lo = mid;
        else
            hi = mid;
    }
    return static_cast<int>(lo);
}

void KGLSoundFilePlayer::AddKeyPoint(uint64_t nSample, uint64_t nFilePosition)
{
    uint32_t at = m_arrayKeyPoints.GetLength();
    // Searches from the back, as sequential reading mostly adds at the end. The order is strict
    // and free of duplicates, which the binary search relies on: 4096 goes between 0 and 8192.
    while (at > 0 && m_arrayKeyPoints[at - 1].nSamplePosition >= nSample)
    {
        if (m_arrayKeyPoints[at - 1].nSamplePosition == nSample)
            return;
        --at;
    }
    // A point that cannot be stored only makes later seeks read more.
    m_arrayKeyPoints.InsertAt(at, KeyPoint{nSample, nFilePosition});
}

void KGLSoundFilePlayer::ReadFromKeyPoint(const KeyPoint &key, uint64_t nSample, KSystem::KArray<uint8_t> &scratch)
{
    m_nReadPosition = key.nSamplePosition;
    m_mediaFile.Seek(static_cast<int64_t>(key.nFilePosition), KFileInterface::seekBegin);
    // Reads without wrapping, so a sample that no packet holds ends the loop at the end of the
    // stream instead of starting over.
    while (PreloadBuffer *pPacket = ReadPacket(false))
    {
        m_nReadPosition += pPacket->m_header.sampleCount;
        if (pPacket->Contains(nSample))
        {
            // The target is queued undecoded, with the file positioned just behind it, so
            // sequential reading carries on from there.
            AddPreloadBuffer(pPacket);
            return;
        }
        // Decoded only to bring the entropy models up to the target; a
        // failure there shows in the target's own decoding.
        DecodeInto(pPacket, scratch);
        delete pPacket;
    }
}

bool KGLSoundFilePlayer::ScanForKeyPoint(uint64_t nSample, KeyPoint &key)
{
    const uint32_t n = m_arrayKeyPoints.GetLength();
    // Starting at the last known key point avoids rereading headers that are already indexed; with
    // no entries the scan begins at the start of the stream.
    const KeyPoint start = n != 0 ? m_arrayKeyPoints[n - 1] : KeyPoint{0, 0};
    m_nReadPosition = start.nSamplePosition;
    m_mediaFile.Seek(static_cast<int64_t>(start.nFilePosition), KFileInterface::seekBegin);
    bool found = false;
    for (;;)
    {
        const uint64_t nFilePosition = m_mediaFile.GetPosition();
        if (m_mediaFile.Descend("SoundStm") != 0)
        {
            if (m_nReadPosition != 0)
                AddKeyPoint(m_nReadPosition, nFilePosition);
            return false;
        }
        // Only the header is read; Ascend then skips the payload. The size limits are those of
        // ReadPacket, so chunks passed over there do not count towards the sample position here
        // either.
        uint8_t bytes[QMAPacketHeader::kSize];
        const KSystem::KChunkFile::CHUNK_RECORD *pRecord = m_mediaFile.GetCurrentRecord();
        const bool readable = pRecord->m_nLength >= static_cast<int64_t>(QMAPacketHeader::kSize) &&
                              static_cast<uint64_t>(pRecord->m_nLength) <= kMaxPacketBytes &&
                              m_mediaFile.Read(bytes, sizeof(bytes)) == sizeof(bytes);
        if (m_mediaFile.Ascend() != 0)
            return false;
        if (!readable)
            continue;
        QMAPacketHeader header;
        header.Read(bytes);
        if (header.IsLead())
        {
            AddKeyPoint(m_nReadPosition, nFilePosition);
            // Later leads replace earlier ones, leaving the nearest at or before the target. With
            // packets of 1000 samples and leads at 0 and 2000, sample 2500 ends with the key at
            // 2000.
            key = KeyPoint{m_nReadPosition, nFilePosition};
            found = true;
        }
        // The first comparison keeps the unsigned subtraction from wrapping round when the target
        // lies before this packet.
        const bool holds = nSample >= m_nReadPosition && nSample - m_nReadPosition < header.sampleCount;
        m_nReadPosition += header.sampleCount;
        if (holds)
            return found;
    }
}

void KGLSoundFilePlayer::SeekPosition(uint64_t nSample)
{
    if (!m_bOpen)
        return;
    KSystem::KArray<uint8_t> scratch;
    // A queued packet holds the target: packets before the last lead packet
    // up to it are dropped (the lead restarts the models), the rest before
    // the target decoded.
    uint32_t lead = 0;
    for (uint32_t i = 0; i < m_arrayQueue.GetLength(); ++i)
    {
        if (m_arrayQueue[i]->m_header.IsLead())
            lead = i;
        if (!m_arrayQueue[i]->Contains(nSample))
            continue;
        // With packets at 1000 and 2000 queued and sample 2500 wanted, a lead at 2000 makes lead
        // 1: the first packet is dropped undecoded. If neither is a lead, lead stays 0, nothing is
        // dropped here and the loop decodes the first packet before removing it.
        m_arrayQueue.RemoveAt(0, lead);
        for (uint32_t k = lead; k < i; ++k)
        {
            DecodeInto(m_arrayQueue[0], scratch);
            m_arrayQueue.RemoveAt(0, 1);
        }
        return;
    }
    // Queued packets belong to the old position and would otherwise be handed out before the
    // target.
    DeleteQueue();
    const int index = FindKeyPoint(nSample);
    if (index >= 0)
    {
        // Copied out of the array, because reading from it may insert further key points and move
        // the entries.
        const KeyPoint key = m_arrayKeyPoints[static_cast<uint32_t>(index)];
        ReadFromKeyPoint(key, nSample, scratch);
        return;
    }
    KeyPoint key;
    // Reached when the sample lies outside the indexed range. If the scan finds no key point
    // either, the queue stays empty.
    if (ScanForKeyPoint(nSample, key))
        ReadFromKeyPoint(key, nSample, scratch);
}

} // namespace Qorda
