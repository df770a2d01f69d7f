/*
 * Plays a movie from a chunked file: chunks are read ahead into a queue, taken from it in decoding
 * order and decoded into image slots, while sound packets met on the way can be decoded and pushed
 * out. ReadNextChunk feeds the queue, NextFrameChunk picks from it, and AdvanceFrames drives
 * DecodeFrame and sets the current frame. The frame counter and sound position describe the file's
 * read position, which runs ahead of the picture shown, so code that moves the file must keep them
 * in step. Two indexes grow as chunks are passed and let seeks jump back.
 */
#include "common/kovaragl/media/qorda_movie_file_player.h"

#include "codec/kgl_bit_stream.h"
#include "common/kovaragl/kgl_image_object.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLMovieFilePlayer, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLMovieFilePlayer::PreloadBuffer, KSystem::KByteBuffer)

namespace Qorda {

using KovaraGL::KGLImageInfo;
using KovaraGL::KGLImageObject;
using KSystem::KFileInterface;

namespace {

const uint32_t kLossyFlagBidirectional = 0x02;
// The frame header's flag asking for the half-pixel display copy.
const uint32_t kLossyFlagHalfPel = 0x04;

uint32_t RoundUp16(uint32_t n)
{
    return (n + 15) & ~15u;
}

// Inserts the entry into an index sorted by the key field, unless one with
// that key is there.  An entry that cannot be stored only makes a later seek
// read more.
template <class Entry> void InsertSorted(KSystem::KArray<Entry> &index, const Entry &entry, uint64_t Entry::*key)
{
    // The scan starts at the end because entries mostly arrive in rising order. With keys 0, 15
    // and 30, a 20 passes 30 and lands at index 2, while a second 15 is dropped and the first
    // entry kept.
    uint32_t at = index.GetLength();
    while (at > 0 && index[at - 1].*key >= entry.*key)
    {
        if (index[at - 1].*key == entry.*key)
            return;
        --at;
    }
    index.InsertAt(at, entry);
}

} // namespace

// Preload buffers -----------------------------------------------------------------

KGLMovieFilePlayer::PreloadBuffer::PreloadBuffer(uint32_t nBytes)
{
    // The capacity is rounded up to 8 bytes, 13 to 16, except where adding 7 would wrap a 32-bit
    // count. When the reservation fails the buffer is not resized, and ReadChunkBody finds out by
    // comparing sizes.
    const uint32_t capacity = nBytes <= 0xFFFFFFF8u ? (nBytes + 7) & ~7u : nBytes;
    if (Reserve(capacity) == 0)
        Resize(nBytes);
}

KGLMovieFilePlayer::PreloadBuffer::PreloadBuffer(const PreloadBuffer &buffer)
    : KSystem::KByteBuffer(buffer), m_nFrame(buffer.m_nFrame)
{
    std::memcpy(m_id, buffer.m_id, sizeof(m_id));
}

KGLMovieFilePlayer::PreloadBuffer::~PreloadBuffer() {}

// Opening and closing --------------------------------------------------------------

KGLMovieFilePlayer::KGLMovieFilePlayer() {}

KGLMovieFilePlayer::~KGLMovieFilePlayer()
{
    Close();
}

KGLImageObject *KGLMovieFilePlayer::CreateImageBuffer(uint32_t format, int32_t width, int32_t height,
                                                      uint32_t bitsPerPixel)
{
    KovaraGL::KGLSmartImage *pImage = new KovaraGL::KGLSmartImage();
    if (pImage == nullptr)
        return nullptr;
    // 24-bit pictures are stored with 32 bits a pixel, so a 720-pixel row has a pitch of 720 * 32
    // / 8 = 2880 bytes.
    KGLImageInfo info;
    info.format = format;
    info.depth = bitsPerPixel == 24 ? 32 : bitsPerPixel;
    info.width = width;
    info.height = height;
    info.pitchPixel = static_cast<int32_t>(info.depth / 8);
    info.pitchLine = width * static_cast<int32_t>(info.depth) / 8;
    if (pImage->CreateBuffer(&info, 0, 1, 0) != 0)
    {
        delete pImage;
        return nullptr;
    }
    return pImage;
}

bool KGLMovieFilePlayer::OpenSoundStream(uint32_t, uint32_t, uint32_t)
{
    // With this answer Open leaves m_bSoundDecoder false, and sound packets are counted and
    // indexed but not decoded.
    return false;
}

void KGLMovieFilePlayer::CloseSoundStream() {}

void KGLMovieFilePlayer::PushSoundData(const void *, uint32_t) {}

void KGLMovieFilePlayer::StartSoundStream()
{
    if (!m_bSoundDecoder)
        return;
    // The flag comes first because StartSoundAt does nothing unless streaming is on.
    m_bStreaming = true;
    StartSoundAt(m_nCurrentFrame);
}

void KGLMovieFilePlayer::StopSoundStream()
{
    m_bStreaming = false;
}

int KGLMovieFilePlayer::Open(KFileInterface *pFile, bool bOwnsFile)
{
    Close();
    if (pFile == nullptr)
        return 1;
    // Ownership is recorded before anything can fail, so the Close on each error path below also
    // deletes an owned file.
    m_pOwnedFile = bOwnsFile ? pFile : nullptr;
    // The container never owns the file; the reader does when asked.
    if (m_mediaFile.Open(pFile, false) != 0)
    {
        Close();
        return 1;
    }
    const uint32_t needed = KGLMediaFile::presentFileHeader | KGLMediaFile::presentImageInfo;
    const QDIImageInfo &header = m_mediaFile.imageInfo;
    const int64_t width = header.width;
    // The height is widened before its sign is dropped, since negating the smallest 32-bit value
    // would overflow.
    const int64_t height = header.height < 0 ? -static_cast<int64_t>(header.height) : header.height;
    if ((m_mediaFile.flagsPresent & needed) != needed || width < 1 || width > kMaxFrameSide || height < 1 ||
        height > kMaxFrameSide)
    {
        Close();
        return 1;
    }
    m_bLossless = header.IsLossless();
    // Lossy pictures are decoded into buffers of whole 16-pixel blocks: 1920 x 1080 gets 1920 x
    // 1088.
    const bool padded = header.IsLossy() && (width % 16 != 0 || height % 16 != 0);
    const int32_t imageWidth =
        padded ? static_cast<int32_t>(RoundUp16(static_cast<uint32_t>(width))) : static_cast<int32_t>(width);
    const int32_t imageHeight =
        padded ? static_cast<int32_t>(RoundUp16(static_cast<uint32_t>(height))) : static_cast<int32_t>(height);
    // A lossless movie decodes in place in slot 0. A lossy one uses slots 0 and 1 in turn for
    // references, slot 2 for bidirectional frames and the slots from 3 for display copies.
    const uint32_t slotCount = m_bLossless ? 1 : kSlotCount;
    const uint32_t bits = header.bitsPerPixel == 24 ? 32 : header.bitsPerPixel;
    const uint64_t pixelBytes = static_cast<uint64_t>(imageWidth) * imageHeight * ((bits + 7) / 8) * slotCount;
    // The size claimed by the header is checked before any image is allocated; a large picture is
    // also refused when the file is too short to be plausible for it.
    if (bits == 0 || pixelBytes > KovaraGL::kglMaxImageBytes ||
        (pixelBytes > kLargeFrameBytes && pixelBytes / kMinPixelBytesPerFileByte > pFile->GetLength()) ||
        m_imageDecoder.Initialize(header) != 0)
    {
        Close();
        return 1;
    }

    m_bSoundDecoder = false;
    if (m_mediaFile.flagsPresent & KGLMediaFile::presentSoundInfo)
    {
        m_soundInfo.Read(m_mediaFile.soundInfo);
        // Sound is optional: a failure here leaves the movie silent. The flag is set only after
        // OpenSoundStream succeeds, so Close closes only a stream that was opened.
        if (m_soundDecoder.Initialize(m_soundInfo) == 0 &&
            OpenSoundStream(m_soundInfo.channelCount, m_soundInfo.sampleRate, m_soundInfo.bitsPerSample))
            m_bSoundDecoder = true;
    }
    m_pBitStream = new KGLDecodeBitStream(kBitStreamBytes);
    if (m_pBitStream == nullptr || !m_pBitStream->IsValid())
    {
        Close();
        return 1;
    }
    m_bFlip = true;
    m_nDecodeFlags = 1;
    for (uint32_t k = 0; k < slotCount; ++k)
    {
        FrameSlot &slot = m_slots[k];
        slot.pImage = CreateImageBuffer(header.formatType, imageWidth, imageHeight, header.bitsPerPixel);
        if (slot.pImage == nullptr)
        {
            Close();
            return 1;
        }
        if (padded)
            slot.pImage->NormalizeFormat(0, 0,
                                         header.height < 0 ? KovaraGL::normalizeFormatCastSize
                                                           : KovaraGL::normalizeFormatCastSize |
                                                                 KovaraGL::normalizeFormatCastSizeBottom,
                                         static_cast<uint32_t>(width), static_cast<uint32_t>(height));
        // The lock is held until Close, because DecodeFrame writes through pPixels and later
        // frames read it as a reference.
        slot.pPixels = slot.pImage->LockBuffer(&slot.info, KovaraGL::lockReadWrite, nullptr);
        if (slot.pPixels == nullptr)
        {
            Close();
            return 1;
        }
        slot.nFrame = kNoFrame;
    }
    const uint64_t frames = m_mediaFile.fileHeader.frameCount;
    // frameCount comes from the file, so the reservation is capped rather than sized by whatever
    // it claims.
    const uint32_t reserve = static_cast<uint32_t>(frames < kIndexReserve ? frames : kIndexReserve);
    // A reservation refused only makes the indexes grow later.
    m_queue.Reserve(kLookAhead);
    m_keyIndex.Reserve(reserve);
    m_soundIndex.Reserve(reserve);
    m_nCurrentFrame = 0;
    m_nNewer = 0;
    // -1 means chunks are taken in stored order; otherwise this counts the bidirectional frames
    // still due before the next reference is looked for.
    m_nPending = m_bLossless ? -1 : 0;
    m_nFrameCounter = 0;
    m_nSoundPosition = 0;
    m_bOpen = true;
    // Frame 0 is indexed by hand, as NoteFramePassed only records frames after the first.
    AddKeyFrame(0, 0, m_mediaFile.GetPosition());
    FillLookAhead();
    if (Rewind() != 0)
    {
        Close();
        return 1;
    }
    return 0;
}

void KGLMovieFilePlayer::Close()
{
    // Open calls this from half-finished states, so members may still be empty here; it also runs
    // before each new Open.
    ClearQueue();
    m_keyIndex.RemoveAll();
    m_soundIndex.RemoveAll();
    m_soundScratch.RemoveAll();
    for (FrameSlot &slot : m_slots)
    {
        if (slot.pImage != nullptr)
        {
            if (slot.pPixels != nullptr)
                slot.pImage->UnlockBuffer(KovaraGL::lockReadWrite);
            delete slot.pImage;
        }
        slot = FrameSlot();
    }
    m_imageDecoder.Release();
    m_soundDecoder.Delete();
    if (m_bSoundDecoder)
        CloseSoundStream();
    m_bSoundDecoder = false;
    m_bStreaming = false;
    delete m_pBitStream;
    m_pBitStream = nullptr;
    // The container reads through the owned file, so it is closed before that file is deleted.
    m_mediaFile.Close();
    delete m_pOwnedFile;
    m_pOwnedFile = nullptr;
    m_bOpen = false;
    m_nCurrentFrame = 0;
    m_nFrameCounter = 0;
    m_nSoundPosition = 0;
}

void KGLMovieFilePlayer::ClearQueue()
{
    m_queue.RemoveAll();
}

// Queries ------------------------------------------------------------------------

KGLImageObject *KGLMovieFilePlayer::GetCurrentImage() const
{
    // A reference and its display copy carry the same frame number; searching from the highest
    // slot prefers the copy. Slot 0 is the fallback, also for lossless movies, and is null when
    // nothing is open.
    for (uint32_t k = kSlotCount - 1; k >= 1; --k)
        if (m_slots[k].pImage != nullptr && m_slots[k].nFrame == m_nCurrentFrame)
            return m_slots[k].pImage;
    return m_slots[0].pImage;
}

const uint32_t *KGLMovieFilePlayer::GetPalette() const
{
    // The caller gets no entry count, so a table shorter than kMaxPaletteEntries is withheld.
    if (m_slots[0].pImage == nullptr || m_mediaFile.palette.size() < kMaxPaletteEntries)
        return nullptr;
    return m_mediaFile.palette.data();
}

int64_t KGLMovieFilePlayer::TimeFromFrame(uint64_t nFrame) const
{
    const uint64_t frames = GetFrameCount();
    if (frames == 0)
        return 0;
    // The duration is a 32-bit count, the frame a 64-bit one: the product
    // is taken in 128 bits' worth of care by dividing first when it would
    // overflow.
    const uint64_t duration = static_cast<uint64_t>(GetDuration());
    if (duration != 0 && nFrame > ~uint64_t(0) / duration)
        return static_cast<int64_t>(nFrame / frames * duration);
    return static_cast<int64_t>(nFrame * duration / frames);
}

uint64_t KGLMovieFilePlayer::FrameFromTime(int64_t nMilliseconds) const
{
    const uint64_t duration = static_cast<uint64_t>(GetDuration());
    if (duration == 0 || nMilliseconds <= 0)
        return 0;
    const uint64_t t = static_cast<uint64_t>(nMilliseconds);
    const uint64_t frames = GetFrameCount();
    if (frames != 0 && t > ~uint64_t(0) / frames)
        return t / duration * frames;
    // Both conversions round down, so a round trip may land one frame early: with 300 frames in 10
    // 000 ms, frame 1 gives 33 ms, and 33 ms gives 33 * 300 / 10 000 = 0.
    return t * frames / duration;
}

bool KGLMovieFilePlayer::IsKeyFrameNumber(uint64_t nFrame) const
{
    const uint32_t k = GetKeyFrameInterval();
    if (k == 1 || nFrame == 0)
        return true;
    if (k == 0)
        return false;
    return nFrame % k == 0;
}

int64_t KGLMovieFilePlayer::GetSkipCount(int64_t nMilliseconds) const
{
    const uint64_t target = FrameFromTime(nMilliseconds);
    if (target <= m_nCurrentFrame || m_nPending == -1)
        return 0;
    const uint64_t d = target - m_nCurrentFrame;
    // The count never exceeds the pending bidirectional frames, so catching up drops no reference.
    // With frame 10 shown and 3 pending, target 12 gives 2 - 1 = 1 and target 14 gives 3.
    return d >= static_cast<uint64_t>(m_nPending) ? m_nPending : static_cast<int64_t>(d - 1);
}

int KGLMovieFilePlayer::GetFrameType(const PreloadBuffer *pChunk) const
{
    if (pChunk == nullptr)
        return frameNone;
    if (pChunk->IsChunk("ImageFrm"))
        return frameKey;
    if (!pChunk->IsChunk("DiffeFrm"))
        return frameNone;
    if (m_bLossless)
        return frameForward;
    const uint8_t *p = const_cast<PreloadBuffer *>(pChunk)->GetBuffer();
    // A body too short to hold the flag byte counts as forward. Null and palette chunks both give
    // frameNone above, so callers have to tell them apart.
    return pChunk->GetSize() >= 2 && (p[1] & kLossyFlagBidirectional) != 0 ? frameBidirectional : frameForward;
}

// Indexes --------------------------------------------------------------------------

int KGLMovieFilePlayer::FindKeyFrame(uint64_t nFrame) const
{
    // Finds the first entry not below nFrame and then checks for equality. With keys 0, 15 and 30,
    // searching 15 ends at index 1, while 20 ends at index 2, which holds 30, and gives -1.
    uint32_t lo = 0, hi = m_keyIndex.GetLength();
    while (lo < hi)
    {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (m_keyIndex[mid].nFrame < nFrame)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < m_keyIndex.GetLength() && m_keyIndex[lo].nFrame == nFrame ? static_cast<int>(lo) : -1;
}

void KGLMovieFilePlayer::AddKeyFrame(uint64_t nFrame, uint64_t nSamplePosition, uint64_t nFilePosition)
{
    InsertSorted(m_keyIndex, KeyFrameEntry{nFrame, nSamplePosition, nFilePosition}, &KeyFrameEntry::nFrame);
}

void KGLMovieFilePlayer::AddSoundEntry(uint64_t nSamplePosition, uint64_t nFrameCounter, uint64_t nFilePosition)
{
    InsertSorted(m_soundIndex, SoundIndexEntry{nSamplePosition, nFrameCounter, nFilePosition},
                 &SoundIndexEntry::nSamplePosition);
}

void KGLMovieFilePlayer::NoteFramePassed(uint64_t &nCounter)
{
    // After the increment nCounter is the number of the frame that comes next, and the file stands
    // behind the chunk just passed. Passing frame 14 with an interval of 15 therefore indexes
    // frame 15. Call this after Ascend, or the position would lie inside a chunk.
    ++nCounter;
    const uint32_t k = GetKeyFrameInterval();
    if (k == 1 || (k != 0 && nCounter % k == 0))
        AddKeyFrame(nCounter, m_nSoundPosition, m_mediaFile.GetPosition());
}

void KGLMovieFilePlayer::NotePacket(const QMAPacketHeader &header, uint64_t nFrameCounter, uint64_t nPacketPosition)
{
    // The entry must hold the packet's first sample, so m_nSoundPosition may move past the packet
    // only after this call. Only lead packets are indexed, and StartSoundAt starts from them.
    if (header.IsLead())
        AddSoundEntry(m_nSoundPosition, nFrameCounter, nPacketPosition);
}

// Reading chunks -------------------------------------------------------------------

KGLMovieFilePlayer::PreloadBuffer *KGLMovieFilePlayer::ReadChunkBody(uint64_t nMaxBytes)
{
    const KSystem::KChunkFile::CHUNK_RECORD *pRecord = m_mediaFile.GetCurrentRecord();
    const uint64_t length =
        pRecord != nullptr && pRecord->m_nLength > 0 ? static_cast<uint64_t>(pRecord->m_nLength) : 0;
    // The limit is tested on the 64-bit length, before it is cut to 32 bits and allocated.
    if (length > nMaxBytes)
        return nullptr;
    PreloadBuffer *pBuffer = new PreloadBuffer(static_cast<uint32_t>(length));
    if (pBuffer == nullptr)
        return nullptr;
    if (pBuffer->GetSize() != length)
    {
        delete pBuffer;
        return nullptr;
    }
    uint32_t done = 0;
    while (done < length)
    {
        const uint32_t n = m_mediaFile.Read(pBuffer->GetBuffer() + done, static_cast<uint32_t>(length) - done);
        if (n == 0)
            break;
        done += n;
    }
    if (done != length)
    {
        delete pBuffer;
        return nullptr;
    }
    // The counter has not moved yet, so a frame gets its own number and a palette the number of
    // the frame after it.
    pBuffer->m_nFrame = m_nFrameCounter;
    std::memcpy(pBuffer->m_id, pRecord->m_id, sizeof(pBuffer->m_id));
    return pBuffer;
}

bool KGLMovieFilePlayer::ReadPacketHeader(QMAPacketHeader &header)
{
    const KSystem::KChunkFile::CHUNK_RECORD *pRecord = m_mediaFile.GetCurrentRecord();
    if (pRecord == nullptr || pRecord->m_nLength < static_cast<int64_t>(QMAPacketHeader::kSize) ||
        static_cast<uint64_t>(pRecord->m_nLength) > kMaxPacketBytes)
        return false;
    uint8_t bytes[QMAPacketHeader::kSize];
    if (m_mediaFile.Read(bytes, sizeof(bytes)) != sizeof(bytes))
        return false;
    header.Read(bytes);
    return true;
}

uint32_t KGLMovieFilePlayer::DecodeCurrentPacket(const QMAPacketHeader &header)
{
    const uint64_t bytes = static_cast<uint64_t>(header.sampleCount) * FrameSampleBytes();
    if (header.sampleCount == 0 || header.sampleCount > kQMAMaxPacketFrames || bytes > 0xFFFFFFFFu ||
        m_soundScratch.Resize(static_cast<uint32_t>(bytes)) != 0)
        return 0;
    // Samples the decoder does not write are zero instead of remains of the packet before.
    std::memset(m_soundScratch.GetBuffer(), 0, static_cast<size_t>(bytes));
    // ReadPacketHeader must have run, since decoding reads on from there straight from the file.
    // The detach afterwards keeps the shared bit stream from holding on to the file's input.
    m_pBitStream->AttachInputStream(m_mediaFile.GetInputStream());
    const int result = m_soundDecoder.DecodeSound(m_pBitStream, header, m_soundScratch.GetBuffer());
    m_pBitStream->AttachInputStream(nullptr);
    return result == 0 ? static_cast<uint32_t>(bytes) : 0;
}

KGLMovieFilePlayer::PreloadBuffer *KGLMovieFilePlayer::ReadNextChunk()
{
    if (!m_bOpen)
        return nullptr;
    // The bound keeps a file full of chunks without pictures from holding the caller in one call.
    for (uint32_t passed = 0; passed < kMaxSkippedChunks; ++passed)
    {
        // Taken before Descend, so that a sound index entry points at the chunk's start and can be
        // entered again after a seek.
        const uint64_t position = m_mediaFile.GetPosition();
        if (m_mediaFile.Descend(nullptr) != 0)
            return nullptr;
        if (m_mediaFile.IsCurrentChunk("ImageFrm") || m_mediaFile.IsCurrentChunk("DiffeFrm"))
        {
            PreloadBuffer *pChunk = ReadChunkBody(kMaxFrameChunkBytes);
            // The chunk is left even when its body was not read, because the next Descend has to
            // start at the chunk behind it.
            if (m_mediaFile.Ascend() != 0)
            {
                delete pChunk;
                return nullptr;
            }
            // A frame chunk too large to read still takes its number.
            NoteFramePassed(m_nFrameCounter);
            if (pChunk != nullptr)
                return pChunk;
            continue;
        }
        if (m_mediaFile.IsCurrentChunk("Palette "))
        {
            // A palette does not move the frame counter; the number it carries is what SeekToFrame
            // uses to pair it with its frame.
            PreloadBuffer *pChunk = ReadChunkBody(kMaxFrameChunkBytes);
            if (m_mediaFile.Ascend() != 0)
            {
                delete pChunk;
                return nullptr;
            }
            if (pChunk != nullptr)
                return pChunk;
            continue;
        }
        if (m_mediaFile.IsCurrentChunk("SoundStm"))
        {
            QMAPacketHeader header;
            if (ReadPacketHeader(header))
            {
                NotePacket(header, m_nFrameCounter, position);
                m_nSoundPosition += header.sampleCount;
                if (m_bStreaming && m_bSoundDecoder)
                {
                    // A packet that fails to decode is dropped; the sound
                    // position has advanced all the same.
                    const uint32_t bytes = DecodeCurrentPacket(header);
                    if (bytes != 0)
                        PushSoundData(m_soundScratch.GetBuffer(), bytes);
                }
            }
        }
        if (m_mediaFile.Ascend() != 0)
            return nullptr;
    }
    return nullptr;
}

void KGLMovieFilePlayer::FillLookAhead()
{
    while (m_queue.GetLength() < m_nLookAhead)
    {
        PreloadBuffer *pChunk = ReadNextChunk();
        if (pChunk == nullptr)
            return;
        if (m_queue.Add(pChunk) < 0)
        {
            delete pChunk;
            return;
        }
    }
}

KGLMovieFilePlayer::PreloadBuffer *KGLMovieFilePlayer::NextFrameChunk()
{
    auto topUp = [this]() {
        if (m_queue.GetLength() >= m_nLookAhead)
            return;
        if (PreloadBuffer *pChunk = ReadNextChunk())
            if (m_queue.Add(pChunk) < 0)
                delete pChunk;
    };
    topUp();
    PreloadBuffer *pResult = nullptr;
    if (m_nPending != 0)
    {
        if (m_queue.GetLength() == 0)
            return nullptr;
        pResult = m_queue[0];
        // RemoveBetween only takes the pointer out: the chunk passes to the caller, who deletes
        // it.
        m_queue.RemoveBetween(0, 1);
        if (m_nPending != -1)
            --m_nPending;
    }
    else
    {
        uint32_t at = 0;
        for (;;)
        {
            // Bidirectional frames are stored before the later reference they need, so that
            // reference is fetched first. From B1 B2 P3 B4 the loop stops at index 2, returns P3
            // and sets m_nPending to 2; the next two calls return B1 and B2.
            while (at < m_queue.GetLength() && GetFrameType(m_queue[at]) == frameBidirectional)
                ++at;
            if (at < m_queue.GetLength())
                break;
            // A run of bidirectional frames without a reference in reach:
            // the chunks waiting are dropped undecoded and reading goes on.
            if (m_queue.GetLength() >= kMaxBidirectionalRun)
            {
                m_queue.RemoveAll();
                at = 0;
            }
            PreloadBuffer *pChunk = ReadNextChunk();
            if (pChunk == nullptr)
                return nullptr;
            if (m_queue.Add(pChunk) < 0)
            {
                delete pChunk;
                return nullptr;
            }
        }
        pResult = m_queue[at];
        m_queue.RemoveBetween(at, 1);
        m_nPending = at;
    }
    topUp();
    return pResult;
}

// Decoding -------------------------------------------------------------------------

void KGLMovieFilePlayer::ApplyPalette(const PreloadBuffer *pChunk)
{
    if (pChunk == nullptr || !pChunk->IsChunk("Palette "))
        return;
    const uint32_t bytes = pChunk->GetSize() < kMaxPaletteEntries * 4 ? pChunk->GetSize() : kMaxPaletteEntries * 4;
    const uint8_t *p = const_cast<PreloadBuffer *>(pChunk)->GetBuffer();
    std::vector<uint32_t> &palette = m_mediaFile.palette;
    // An incomplete last entry is dropped: 10 bytes give 2 entries. Bytes are joined low byte
    // first, so 10 20 30 00 in hex becomes 0x00302010.
    palette.resize(bytes / 4);
    for (uint32_t i = 0; i < bytes / 4; ++i)
        palette[i] = static_cast<uint32_t>(p[4 * i]) | static_cast<uint32_t>(p[4 * i + 1]) << 8 |
                     static_cast<uint32_t>(p[4 * i + 2]) << 16 | static_cast<uint32_t>(p[4 * i + 3]) << 24;
    for (FrameSlot &slot : m_slots)
        if (slot.pImage != nullptr && !palette.empty())
            slot.pImage->SetPaletteTable(palette.data(), static_cast<uint32_t>(palette.size()));
}

int KGLMovieFilePlayer::DecodeFrame(PreloadBuffer *pChunk, uint32_t nFlags)
{
    const int type = GetFrameType(pChunk);
    if (type == frameNone)
    {
        ApplyPalette(pChunk);
        return 0;
    }
    uint32_t flags = nFlags | (m_bFlip ? uint32_t(qdiDecodeInvertRows) : 0u) | m_nDecodeFlags;
    uint32_t target = 0;
    const FrameSlot *pReference1 = nullptr;
    const FrameSlot *pReference2 = nullptr;
    if (m_bLossless)
    {
        // No reference slot is set for a lossless difference; slot 0 still holds the picture
        // before it.
        flags = type == frameForward ? flags | qdiDecodeDifference : flags & ~qdiDecodeDifference;
    }
    else if (type == frameBidirectional)
    {
        pReference1 = &m_slots[m_nNewer ^ 1];
        pReference2 = &m_slots[m_nNewer];
        target = 2;
        flags |= qdiDecodeDifference;
    }
    else if (type == frameForward)
    {
        // The new reference overwrites the older one and becomes the newer. With m_nNewer at 0, P3
        // is predicted from slot 0 into slot 1; B1 and B2 then use slot 0 as first and slot 1 as
        // second reference.
        pReference1 = &m_slots[m_nNewer];
        target = m_nNewer ^ 1;
        flags |= qdiDecodeDifference;
        m_nNewer = target;
    }
    else
    {
        // A key frame takes over the older slot as well, so the reference before it stays
        // available to bidirectional frames between the two.
        flags &= ~qdiDecodeDifference;
        target = m_nNewer ^ 1;
        m_nNewer = target;
    }
    FrameSlot &slot = m_slots[target];
    if (!m_bLossless)
    {
        KGLImageInfo info1, info2;
        const void *pixels1 = nullptr;
        const void *pixels2 = nullptr;
        if (pReference1 != nullptr && pReference1->pImage != nullptr && pReference1->pImage->GetImageInfo(&info1) == 0)
        {
            info1.pitchLine = pReference1->info.pitchLine;
            pixels1 = pReference1->pPixels;
        }
        if (pReference2 != nullptr && pReference2->pImage != nullptr && pReference2->pImage->GetImageInfo(&info2) == 0)
        {
            info2.pitchLine = pReference2->info.pitchLine;
            pixels2 = pReference2->pPixels;
        }
        m_imageDecoder.SetReferenceImages(pixels1 != nullptr ? &info1 : nullptr, pixels1,
                                          pixels2 != nullptr ? &info2 : nullptr, pixels2);
    }
    // The display copy: slot 2 itself for a bidirectional frame, else the
    // reference's companion slot.
    const uint32_t display = type == frameBidirectional ? 2 : target + 3;
    FrameSlot *pDisplay = display < kSlotCount && m_slots[display].pImage != nullptr ? &m_slots[display] : nullptr;
    if (!m_bLossless)
        m_imageDecoder.SetHalfPelImage(pDisplay != nullptr ? &pDisplay->info : nullptr,
                                       pDisplay != nullptr ? pDisplay->pPixels : nullptr);
    pChunk->Seek(0, KFileInterface::seekBegin);
    m_pBitStream->AttachInputStream(pChunk->GetInputStream());
    const int result = m_imageDecoder.DecodeImage(slot.info, slot.pPixels, m_pBitStream, flags);
    m_pBitStream->AttachInputStream(nullptr);
    // The decoder writes the display copy only when the frame asks for it
    // and both pictures are 32-bit; otherwise the companion slot would show
    // an older picture under this frame's number, so it is marked empty and
    // the reference itself is shown.
    const uint8_t *bytes = pChunk->GetBuffer();
    const bool displayWritten =
        pDisplay != nullptr && pDisplay != &slot && pChunk->GetSize() >= 2 && (flags & qdiDecodeNoHalfPel) == 0 &&
        ((flags & qdiDecodeForceHalfPel) != 0 || (bytes[1] & kLossyFlagHalfPel) != 0) &&
        m_mediaFile.imageInfo.bitsPerPixel == 32 && pDisplay->info.depth == 32 && pDisplay->info.pitchPixel == 4;
    if (displayWritten)
    {
        pDisplay->nFrame = pChunk->m_nFrame;
        pDisplay->pImage->FlushBuffer(KovaraGL::lockReadWrite);
    }
    else
    {
        if (pDisplay != nullptr && pDisplay != &slot)
            pDisplay->nFrame = kNoFrame;
        slot.pImage->FlushBuffer(KovaraGL::lockReadWrite);
    }
    // The number is set even when decoding failed, so that playback moves on past a damaged frame.
    slot.nFrame = pChunk->m_nFrame;
    return result;
}

// Passes nSkip frames, then decodes one more. Skipped references are kept, as later frames build
// on them; skipped bidirectional frames are deleted undecoded.
int KGLMovieFilePlayer::AdvanceFrames(uint64_t nSkip)
{
    if (!m_bOpen)
        return 1;
    KSystem::KObjectArray<PreloadBuffer> list;
    for (uint64_t i = 0; i < nSkip; ++i)
    {
        PreloadBuffer *pChunk = NextFrameChunk();
        const int type = GetFrameType(pChunk);
        if (type == frameKey || type == frameForward)
        {
            if (list.Add(pChunk) < 0)
                delete pChunk;
        }
        else if (type == frameNone && pChunk != nullptr)
        {
            // A palette applies and does not count.
            ApplyPalette(pChunk);
            delete pChunk;
            // For i = 0 this wraps the unsigned counter and the loop's ++i brings it back to 0, so
            // the palette takes no turn.
            --i;
        }
        else
        {
            delete pChunk;
            // Past the end of the stream nothing more can be skipped: a
            // header that claims more frames must not make this loop run
            // for each of them.
            if (pChunk == nullptr)
                break;
        }
    }
    PreloadBuffer *pFrame = nullptr;
    for (;;)
    {
        pFrame = NextFrameChunk();
        if (pFrame == nullptr)
            break;
        if (GetFrameType(pFrame) != frameNone)
            break;
        ApplyPalette(pFrame);
        delete pFrame;
    }
    // The end of the stream: the header's last frame becomes current (frame
    // 0 for a header that counts none).  References gathered on the way
    // there are decoded first, the last of them as the new frame, so that
    // the picture shown is the stream's last reference.
    const bool atEnd = pFrame == nullptr;
    if (atEnd)
    {
        if (list.GetLength() == 0)
        {
            EndOfStream();
            return 0;
        }
        pFrame = list[list.GetLength() - 1];
        list.RemoveBetween(list.GetLength() - 1, 1);
    }
    const int newType = GetFrameType(pFrame);
    // A lossless key frame replaces the whole picture, so nothing gathered before it matters.
    if (m_bLossless && newType == frameKey)
        list.RemoveAll();
    int lastKey = -1;
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        if (GetFrameType(list[i]) == frameKey)
            lastKey = static_cast<int>(i);
    int result = 0;
    if (lastKey >= 0)
    {
        if (m_bLossless)
        {
            list.RemoveAt(0, static_cast<uint32_t>(lastKey));
        }
        else if (!(static_cast<uint32_t>(lastKey) + 1 == list.GetLength() && newType == frameBidirectional))
        {
            // The key is decoded at once and removed with what came before it. The exception is a
            // key at the end of the list followed by a bidirectional frame: that frame also needs
            // the reference before the key, so the loop below decodes the whole list.
            result = DecodeFrame(list[static_cast<uint32_t>(lastKey)], kDecodeCatchUp);
            list.RemoveAt(0, static_cast<uint32_t>(lastKey) + 1);
        }
    }
    for (uint32_t i = 0; i < list.GetLength(); ++i)
    {
        const int r = DecodeFrame(list[i], kDecodeCatchUp);
        if (result == 0)
            result = r;
    }
    const int r = DecodeFrame(pFrame, nSkip > 0 ? kDecodeCatchUp : 0);
    if (result == 0)
        result = r;
    // A lossy reference is decoded before the bidirectional frames that precede it, so the frame
    // shown is the older one. For K0 B1 B2 P3 B4 B5 P6: decoding P3 shows 0, B1 shows 1, B2 shows
    // 2, and decoding P6 shows 3.
    if (m_bLossless)
        m_nCurrentFrame = m_slots[0].nFrame;
    else if (newType == frameBidirectional)
        m_nCurrentFrame = m_slots[2].nFrame;
    else
        m_nCurrentFrame = m_slots[m_nNewer ^ 1].nFrame;
    // Before a second reference has been decoded the older slot holds
    // nothing: the newer one is the frame shown.
    if (m_nCurrentFrame == kNoFrame)
        m_nCurrentFrame = m_slots[m_bLossless ? 0 : m_nNewer].nFrame;
    delete pFrame;
    if (atEnd)
        EndOfStream();
    return result != 0 ? 1 : 0;
}

void KGLMovieFilePlayer::EndOfStream()
{
    const uint64_t frames = GetFrameCount();
    m_nCurrentFrame = frames != 0 ? frames - 1 : 0;
    // The newest slot takes the last frame's number, so that GetCurrentImage finds it whatever
    // number its chunk had.
    m_slots[m_bLossless ? 0 : m_nNewer].nFrame = m_nCurrentFrame;
}

// Seeking --------------------------------------------------------------------------

void KGLMovieFilePlayer::SeekToFrame(uint64_t nFrame)
{
    bool found = false;
    // The target may already be waiting in the queue; then the file is not moved and the chunks
    // behind it stay usable. If not, this loop leaves the queue empty, which the file seek below
    // needs, as old chunks would come before the new ones.
    while (m_queue.GetLength() != 0)
    {
        PreloadBuffer *pHead = m_queue[0];
        if (pHead->m_nFrame == nFrame && pHead->IsChunk("ImageFrm"))
        {
            found = true;
            break;
        }
        // A palette stored ahead of its key frame would be lost with the removal, so it is applied
        // first.
        if (pHead->m_nFrame == nFrame && pHead->IsChunk("Palette "))
            ApplyPalette(pHead);
        m_queue.RemoveAt(0, 1);
    }
    if (!found)
    {
        const int index = FindKeyFrame(nFrame);
        if (index >= 0)
        {
            const KeyFrameEntry entry = m_keyIndex[static_cast<uint32_t>(index)];
            m_mediaFile.Seek(static_cast<int64_t>(entry.nFilePosition), KFileInterface::seekBegin);
            // The counter and the sound position are restored with the file position they were
            // recorded for; otherwise chunks would be numbered wrongly.
            m_nFrameCounter = entry.nFrame;
            m_nSoundPosition = entry.nSamplePosition;
        }
        else
        {
            // Read forward to the frame, indexing on the way.
            while (m_nFrameCounter != nFrame)
            {
                const uint64_t position = m_mediaFile.GetPosition();
                if (m_mediaFile.Descend(nullptr) != 0)
                {
                    m_nFrameCounter = 0;
                    m_nSoundPosition = 0;
                    m_mediaFile.Seek(0, KFileInterface::seekBegin);
                    break;
                }
                const bool frame = m_mediaFile.IsCurrentChunk("ImageFrm") || m_mediaFile.IsCurrentChunk("DiffeFrm");
                QMAPacketHeader header;
                const bool packet = !frame && m_mediaFile.IsCurrentChunk("SoundStm") && ReadPacketHeader(header);
                if (m_mediaFile.Ascend() != 0)
                {
                    m_nFrameCounter = 0;
                    m_nSoundPosition = 0;
                    m_mediaFile.Seek(0, KFileInterface::seekBegin);
                    break;
                }
                if (frame)
                    NoteFramePassed(m_nFrameCounter);
                if (packet)
                {
                    NotePacket(header, m_nFrameCounter, position);
                    m_nSoundPosition += header.sampleCount;
                }
            }
        }
    }
    if (!m_bLossless)
    {
        // The old count belonged to the chunks just dropped. When the next chunk is the key frame
        // it becomes the first reference here, and the following AdvanceFrames(0) decodes the next
        // reference and shows the key.
        m_nPending = 0;
        PreloadBuffer *pChunk = NextFrameChunk();
        if (pChunk != nullptr)
            DecodeFrame(pChunk, 0);
        delete pChunk;
    }
}

int KGLMovieFilePlayer::Rewind()
{
    if (!m_bOpen)
        return 1;
    SeekToFrame(0);
    FillLookAhead();
    return AdvanceFrames(0);
}

int KGLMovieFilePlayer::SeekFrame(uint64_t nFrame)
{
    if (!m_bOpen)
        return 1;
    // A frame past the end is the last one.
    const uint64_t frames = GetFrameCount();
    if (frames != 0 && nFrame >= frames)
        nFrame = frames - 1;
    if (nFrame == m_nCurrentFrame)
        return 0;
    const uint32_t k = GetKeyFrameInterval();
    // Within one key interval, or when the interval is 0, playing forward needs no seek: from
    // frame 10 to 14 with interval 15, three frames are skipped and 14 is decoded.
    if (nFrame > m_nCurrentFrame && (k == 0 || nFrame / k == m_nCurrentFrame / k))
        return AdvanceFrames(nFrame - m_nCurrentFrame - 1);
    // Sound is not restarted here; the caller has to call StartSoundStream again.
    if (m_bStreaming)
    {
        StopSoundStream();
        m_bStreaming = false;
    }
    // With an interval of 15, frame 37 seeks to 30, shows it and then skips 37 - 30 - 1 = 6
    // frames. With interval 0 the way starts at frame 0.
    const uint64_t key = k != 0 ? nFrame - nFrame % k : 0;
    SeekToFrame(key);
    if (AdvanceFrames(0) != 0)
        return 1;
    if (nFrame > key)
        return AdvanceFrames(nFrame - key - 1);
    return 0;
}

int KGLMovieFilePlayer::StartSoundAt(uint64_t nFrame)
{
    if (!m_bSoundDecoder)
        return 1;
    if (!m_bStreaming || !m_bOpen)
        return 0;
    const uint64_t frames = GetFrameCount();
    // Counted in samples: 5000 ms at 44 100 Hz gives 220 500.
    const uint64_t target =
        frames != 0 ? static_cast<uint64_t>(TimeFromFrame(nFrame)) * m_soundInfo.sampleRate / 1000 : 0;
    // The last lead packet at or before the target.
    uint32_t lo = 0, hi = m_soundIndex.GetLength();
    while (lo < hi)
    {
        // Ends with lo one past the last entry not above the target. For entries 0, 22 050 and 44
        // 100 and target 30 000, lo is 2 and entry 1 is used.
        const uint32_t mid = lo + (hi - lo) / 2;
        if (m_soundIndex[mid].nSamplePosition <= target)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0)
        return 0;
    const SoundIndexEntry entry = m_soundIndex[lo - 1];
    // Only packets already passed by the reader are caught up; those from back on are decoded by
    // ReadNextChunk when it gets there.
    const uint64_t back = m_mediaFile.GetPosition();
    const uint64_t savedSound = m_nSoundPosition;
    uint64_t sound = entry.nSamplePosition;
    uint64_t counter = entry.nFrameCounter;
    m_mediaFile.Seek(static_cast<int64_t>(entry.nFilePosition), KFileInterface::seekBegin);
    const uint32_t frameBytes = FrameSampleBytes();
    while (m_mediaFile.GetPosition() < back)
    {
        const uint64_t position = m_mediaFile.GetPosition();
        if (m_mediaFile.Descend(nullptr) != 0)
            break;
        const bool frame = m_mediaFile.IsCurrentChunk("ImageFrm") || m_mediaFile.IsCurrentChunk("DiffeFrm");
        QMAPacketHeader header;
        if (!frame && m_mediaFile.IsCurrentChunk("SoundStm") && ReadPacketHeader(header))
        {
            m_nSoundPosition = sound;
            NotePacket(header, counter, position);
            // Packets before the target are decoded too, so that decoding runs on in order from
            // the lead packet, and their output is discarded.
            const uint32_t bytes = DecodeCurrentPacket(header);
            const uint64_t end = sound + header.sampleCount;
            if (bytes != 0 && end > target)
            {
                // With 4 bytes a sample, target 30 000 and a packet of 2048 samples from 29 000,
                // cut is 4000 and the last 4192 bytes are pushed.
                const uint64_t cut = target > sound ? (target - sound) * frameBytes : 0;
                PushSoundData(m_soundScratch.GetBuffer() + cut, bytes - static_cast<uint32_t>(cut));
            }
            sound = end;
        }
        if (m_mediaFile.Ascend() != 0)
            break;
        if (frame)
        {
            // Index entries of frames met again are already there; the
            // sound position of a new one is the one reached here.
            const uint64_t saved = m_nSoundPosition;
            m_nSoundPosition = sound;
            NoteFramePassed(counter);
            m_nSoundPosition = saved;
        }
    }
    // The frame counter needs no restoring, because the loop counted in a local one.
    m_mediaFile.Seek(static_cast<int64_t>(back), KFileInterface::seekBegin);
    m_nSoundPosition = savedSound;
    return 0;
}

} // namespace Qorda
