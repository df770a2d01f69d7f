/*
 * Plays a sound either from PCM decoded completely into memory or in pieces decoded while it
 * plays. Opening finds a decoder, and Realise then chooses: static mode fills a shared buffer and
 * deletes the decoder, while streaming keeps the decoder behind a threading wrapper. Play prepares
 * the sound player if needed and starts it; when streaming, the sound player then asks OnStream
 * for PCM. OnStream, the seeks and ReadAudio share one decoder, one decode buffer and one decode
 * position, which m_pSection guards. That section must not be held while the sound player is
 * stopped or closed, because its stream thread may be waiting for it.
 */
#include "common/kovaragl/media/kgl_audio_decoding_player.h"

#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/media/kgl_media_platform.h"
#include "common/kovaragl/media/kgl_threading_audio_decoder.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLAudioDecodingPlayer, KovaraGL::KGLAudioPlayerInterface,
                            KovaraGL::KGLAudioBufferReader, KovaraGL::KGLAudioInputStream,
                            KovaraGL::KGLSoundPlayerListener)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLAudioDecodingPlayer::SharedBuffer, KSystem::KObject)

namespace KovaraGL {

namespace {

// The largest file copied into memory: its bytes are one array.
constexpr uint64_t kMaxMemoryCopyBytes = 0x7FFFFFFFu;
// A file is copied in reads of at most this many bytes.
constexpr uint32_t kCopyPieceBytes = 1u << 20;

// Callers pass 0 and the total length, which is never negative, so the bounds are in order. With
// bounds 0 and 100, -5 gives 0 and 250 gives 100.
int64_t Clamp(int64_t n, int64_t nLow, int64_t nHigh)
{
    return n < nLow ? nLow : (n > nHigh ? nHigh : n);
}

} // namespace

// Shared buffer ------------------------------------------------------------------

KGLAudioDecodingPlayer::SharedBuffer::~SharedBuffer() {}

// The buffer deletes itself here, so it must be created with new and, once a player refers to it,
// must not be deleted directly.
void KGLAudioDecodingPlayer::SharedBuffer::OnReleaseReference()
{
    delete this;
}

// Construction -------------------------------------------------------------------

KGLAudioDecodingPlayer::KGLAudioDecodingPlayer()
    : m_nMode(modeClosed), m_bDefaultEnvironment(false), m_pDecoder(nullptr), m_bOwnsDecoder(false),
      m_nDecodePosition(0), m_format(), m_nTotalLength(0), m_pSection(MediaPlatform::NewLock()), m_nReadOffset(0),
      m_nMemoryThreshold(kDefaultMemoryThreshold), m_pObserver(nullptr), m_pMutex(MediaPlatform::GetGlobalMutex()),
      m_bPrepared(false), m_bPlaying(false), m_bPaused(false), m_bLooping(false), m_nPlayBase(0), m_nLoopBase(0),
      m_nSamplesSent(0), m_nLoopStart(0), m_nLoopEnd(0)
{
    KGLAudioDecoderInterface::ClearInfo(m_info);
    for (float &volume : m_volumes)
        volume = 1.0f;
}

KGLAudioDecodingPlayer::~KGLAudioDecodingPlayer()
{
    Close();
    // The sound player outlives this body: it must not call back.
    m_soundPlayer.SetListener(nullptr);
    // The lock goes last, because Close above still takes it.
    MediaPlatform::DeleteLock(m_pSection);
    m_pSection = nullptr;
}

// Bytes of one sample frame over all channels: 16-bit stereo gives 2 * 16 / 8 = 4. Less than one
// byte per frame gives 0, which Realise refuses, so an opened player has a frame size it can
// divide by.
uint32_t KGLAudioDecodingPlayer::FrameBytes() const
{
    if (m_format.channels * m_format.bitsPerSample < 8)
        return 0;
    return m_format.channels * m_format.bitsPerSample / 8;
}

// Flags and loop points come from the stored record, and all four text pointers are replaced
// whatever the flags say. The pointers refer to this player's strings, so they last only until the
// strings change, at the next Close or opening.
KGLAudioDecoderInfo KGLAudioDecodingPlayer::InfoRecord()
{
    KGLAudioDecoderInfo info = m_info;
    // The texts are the player's own copies (the decoder may be gone).
    info.pwszTitle = m_strTitle.GetTerminatedText();
    info.pwszVocalPlayer = m_strVocalPlayer.GetTerminatedText();
    info.pwszComposer = m_strComposer.GetTerminatedText();
    info.pwszArranger = m_strArranger.GetTerminatedText();
    return info;
}

// Each caller holds m_pSection. The offset indexes the buffer, so the two are reset together; an
// offset left over from a longer piece would skip the start of the next one.
void KGLAudioDecodingPlayer::EmptyDecodeBuffer()
{
    m_arrayDecodeBuffer.Resize(0);
    m_nReadOffset = 0;
}

// Opening ------------------------------------------------------------------------

int KGLAudioDecodingPlayer::Open(const wchar_t *pwszPath, int64_t flags, KSystem::KEnvironmentInterface *pEnvironment)
{
    // Whatever was open goes first, so a failed opening leaves the player closed and not on its
    // former sound.
    Close();
    KGLAudioDecoderInterface *pDecoder = KGLAudioDecoderManager::CreateDecoder(pwszPath, pEnvironment);
    if (pDecoder == nullptr)
        return 1;
    m_strPath = pwszPath;
    // ClonePlayer reads this. A path opened through a caller's environment cannot be opened again
    // for a streaming clone, since the environment itself is not kept.
    m_bDefaultEnvironment = pEnvironment == nullptr;
    m_pDecoder = pDecoder;
    m_bOwnsDecoder = true;
    // The mode stays closed until Realise has chosen one. OpenFile differs for a memory copy: it
    // sets modeStreamMemory beforehand, and Realise keeps that when the sound streams.
    m_nMode = modeClosed;
    return Realise(flags);
}

int KGLAudioDecodingPlayer::OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile, int64_t flags)
{
    Close();
    if (pFile == nullptr)
        return 1;
    // The bytes from the file's position to its end; -1 when the file
    // cannot tell (a failed length reads as a huge or negative count).
    const int64_t nLength = static_cast<int64_t>(pFile->GetLength());
    const uint64_t nPosition = pFile->GetPosition();
    // A file of 1000 bytes standing at 200 gives 800. A position beyond the end gives -1 too, so
    // the unsigned subtraction cannot wrap.
    const int64_t nBytes =
        nLength >= 0 && nPosition <= static_cast<uint64_t>(nLength) ? nLength - static_cast<int64_t>(nPosition) : -1;
    // Two of the flags ask for the copy at any size, while modeOpenAuto asks for it only up to the
    // memory threshold. This concerns the encoded bytes; whether the decoded PCM is kept whole is
    // decided separately in Realise.
    bool bCopy = flags == modeOpenDynamicOnMemory || flags == modeOpenAutoStatic ||
                 (flags == modeOpenAuto && nBytes >= 0 && nBytes <= static_cast<int64_t>(m_nMemoryThreshold));
    // A file of unknown length, or one too large for one array, streams
    // from the file instead.
    if (bCopy && (nBytes < 0 || static_cast<uint64_t>(nBytes) > kMaxMemoryCopyBytes))
        bCopy = false;

    KGLAudioDecoderInterface *pDecoder = nullptr;
    if (bCopy)
    {
        SharedBuffer *pCopy = new SharedBuffer;
        // A failure here comes before the first read, so the file still stands at the start of the
        // sound when the streaming branch below takes over.
        if (pCopy == nullptr || pCopy->m_bytes.Resize(static_cast<uint32_t>(nBytes)) != 0)
        {
            delete pCopy;
            bCopy = false;
        }
        else
        {
            uint8_t *p = pCopy->m_bytes.GetBuffer();
            uint32_t nRead = 0;
            // Short reads are accepted and the loop goes on; only a read of 0 bytes ends it early.
            // A file of 2,500,000 bytes takes full reads of 1,048,576, 1,048,576 and 402,848
            // bytes.
            while (nRead < static_cast<uint32_t>(nBytes))
            {
                const uint32_t nLeft = static_cast<uint32_t>(nBytes) - nRead;
                const uint32_t n = pFile->Read(p + nRead, nLeft < kCopyPieceBytes ? nLeft : kCopyPieceBytes);
                if (n == 0)
                    break;
                nRead += n;
            }
            // A file shorter than it said: the decoder sees what is there.
            if (nRead < static_cast<uint32_t>(nBytes))
                pCopy->m_bytes.Resize(nRead);
            // The memory file reads the array of this buffer, so the reference must be held for as
            // long as the memory file is attached. The array has its final size by now, since a
            // later resize could move the bytes.
            m_refMemoryCopy = pCopy;
            m_memoryFile.AttachMemory(pCopy->m_bytes.GetBuffer(), pCopy->m_bytes.GetLength());
            m_memoryFile.Seek(0, KSystem::KFileInterface::seekBegin);
            if (bDeleteFile)
                delete pFile;
            // Everything needed is in the copy, so the source file is already gone when
            // bDeleteFile was set, even if no decoder recognises the bytes. The decoder is told
            // not to delete its file, because m_memoryFile is a member of the player and not a
            // heap object.
            m_nMode = modeStreamMemory;
            pDecoder = KGLAudioDecoderManager::CreateDecoder(&m_memoryFile, false);
        }
    }
    if (!bCopy)
    {
        m_refFile = pFile;
        pDecoder = KGLAudioDecoderManager::CreateDecoder(pFile, bDeleteFile);
        if (pDecoder == nullptr)
        {
            // The reference is dropped while the file object still exists, ahead of the delete
            // that may follow.
            m_refFile.ReleaseReference();
            // No decoder took the file: the player was given it, so it goes.
            if (bDeleteFile)
                delete pFile;
        }
    }
    if (pDecoder == nullptr)
    {
        // Close also undoes what the memory branch has set up: the mode, the attached memory file
        // and the reference to the copy.
        Close();
        return 1;
    }
    m_pDecoder = pDecoder;
    m_bOwnsDecoder = true;
    return Realise(flags);
}

// Puts the current decoder inside a threading one. The ownership flag passes to the wrapper, and
// the player from then on owns only the wrapper, so the inner decoder must not be deleted here as
// well.
void KGLAudioDecodingPlayer::WrapForStreaming()
{
    KGLThreadingAudioDecoder *pWrapper = new KGLThreadingAudioDecoder(m_pDecoder, m_bOwnsDecoder);
    if (pWrapper == nullptr)
    {
        // Without the wrapper the pieces are decoded on the stream thread.
        KSystem::Trace("KGLAudioDecodingPlayer: no threading decoder; decoding on the stream thread\n");
        return;
    }
    m_pDecoder = pWrapper;
    m_bOwnsDecoder = true;
}

// Turns an opened decoder into a playable sound. m_pDecoder and m_bOwnsDecoder must be set before
// the call. A result of 1 means the player has been closed; running out of memory for the PCM is
// no failure, as the sound then streams.
int KGLAudioDecodingPlayer::Realise(int64_t flags)
{
    KGLSoundFormat format = {};
    if (m_pDecoder->GetFormat(format) != 0)
    {
        Close();
        return 1;
    }
    m_format = format;
    const uint32_t nFrame = FrameBytes();
    if (nFrame == 0)
    {
        // No whole byte per sample frame: nothing can be played or sized.
        Close();
        return 1;
    }
    KGLAudioDecoderInfo info;
    KGLAudioDecoderInterface::ClearInfo(info);
    // A decoder that fails may have filled part of the record, so it is cleared again.
    if (m_pDecoder->GetOptinalInfo(info) != 0)
        KGLAudioDecoderInterface::ClearInfo(info);
    m_info = info;
    const struct
    {
        uint32_t flag;
        const wchar_t *pwszText;
        KSystem::KString *pString;
    } texts[] = {
        {KGLAudioDecoderInfo::flagTitle, info.pwszTitle, &m_strTitle},
        {KGLAudioDecoderInfo::flagVocalPlayer, info.pwszVocalPlayer, &m_strVocalPlayer},
        {KGLAudioDecoderInfo::flagComposer, info.pwszComposer, &m_strComposer},
        {KGLAudioDecoderInfo::flagArranger, info.pwszArranger, &m_strArranger},
    };
    // A text counts only when its flag is set and its pointer is not null; otherwise the player's
    // string becomes empty.
    for (const auto &text : texts)
        *text.pString = (info.flags & text.flag) != 0 && text.pwszText != nullptr ? text.pwszText : L"";
    const int64_t nLength = m_pDecoder->GetTotalLength();
    // A negative length is stored as 0, so the casts to unsigned and the clamping elsewhere can
    // rely on a length that is never negative.
    m_nTotalLength = nLength > 0 ? nLength : 0;
    m_nDecodePosition = 0;

    // The decoded size must fit in 32 bits in every mode (mode 1 too: a
    // length from a file header must not wrap to a short buffer).
    const bool bFits = static_cast<uint64_t>(m_nTotalLength) <= 0xFFFFFFFFu / nFrame;
    // With 4-byte frames the limit is 0xFFFFFFFF / 4 = 1,073,741,823 frames. One frame more does
    // not fit, and the sound streams whatever the flags ask for.
    const uint32_t nDecoded = bFits ? static_cast<uint32_t>(m_nTotalLength) * nFrame : 0;
    // modeOpenStatic ignores the threshold and the two automatic modes obey it. With a threshold
    // of 200,000 bytes, one second of 16-bit stereo at 44,100 Hz (176,400 bytes) would be kept
    // whole, and two seconds would stream.
    bool bStatic = bFits && (flags == modeOpenStatic || ((flags == modeOpenAuto || flags == modeOpenAutoStatic) &&
                                                         nDecoded <= m_nMemoryThreshold));
    SharedBuffer *pPCM = nullptr;
    if (bStatic)
    {
        pPCM = new SharedBuffer;
        if (pPCM == nullptr || pPCM->m_bytes.Resize(nDecoded) != 0)
        {
            KSystem::Trace("KGLAudioDecodingPlayer: no memory for %u bytes of PCM; the sound streams\n", nDecoded);
            delete pPCM;
            pPCM = nullptr;
            bStatic = false;
        }
    }
    if (!bStatic)
    {
        // modeStreamMemory was set by OpenFile or ClonePlayer and must survive, because a later
        // clone uses it to find the shared memory copy.
        if (m_nMode != modeStreamMemory)
            m_nMode = modeStreamFile;
        WrapForStreaming();
        return 0;
    }

    uint8_t *p = pPCM->m_bytes.GetBuffer();
    uint32_t nFilled = 0;
    m_pDecoder->SeekPosition(0);
    // The last piece is cut to the room left, so nothing is written past the buffer. With 10,000
    // bytes to fill and pieces of 4,096, the copies are 4,096, 4,096 and 1,808. A piece of 0 bytes
    // or a copy of 0 bytes ends the loop, so it cannot spin.
    while (nFilled < nDecoded)
    {
        const uint32_t nPiece = m_pDecoder->DecodeNext();
        if (nPiece == 0)
            break;
        const uint32_t nLeft = nDecoded - nFilled;
        const uint32_t nCopied = m_pDecoder->ReadDecodedBuffer(p + nFilled, nPiece < nLeft ? nPiece : nLeft, 0);
        if (nCopied == 0)
            break;
        nFilled += nCopied;
    }
    // A decoder that ends early leaves the rest silent as sized.  The
    // decoder goes before the memory copy it may read.
    m_strPath.FreeString();
    if (m_bOwnsDecoder)
        delete m_pDecoder;
    m_pDecoder = nullptr;
    m_bOwnsDecoder = false;
    m_refFile.ReleaseReference();
    m_refMemoryCopy.ReleaseReference();
    m_refPCM = pPCM;
    // From here the memory file holds decoded PCM instead of an encoded file, and m_refPCM keeps
    // those bytes alive. PrepareSoundPlayer, ReadBuffer and ReadAudio all read them through it.
    m_memoryFile.AttachMemory(p, nDecoded);
    m_memoryFile.Seek(0, KSystem::KFileInterface::seekBegin);
    m_nReadOffset = 0;
    m_nMode = modeStatic;
    return 0;
}

// Output -------------------------------------------------------------------------

int KGLAudioDecodingPlayer::PrepareSoundPlayer()
{
    // Preparing is done once and lasts until Close or a changed static loop clears the flag.
    if (m_bPrepared)
        return 0;
    if (m_nMode == modeClosed)
        return 1;
    if (m_soundPlayer.Open(m_format) != 0)
        return 1;
    if (m_nMode != modeStatic)
    {
        if (m_soundPlayer.PrepareStream(0) != 0)
            return 1;
        // From now on the sound player fetches its PCM through OnStream.
        m_soundPlayer.SetListener(this);
    }
    else
    {
        const uint8_t *p = m_memoryFile.GetMemory();
        const uint64_t nLength = m_memoryFile.GetLength();
        uint64_t nFrom = 0, nTo = nLength;
        // A static loop is made by handing over only the loop region, which the sound player then
        // repeats whole. With 4-byte frames, a loop from 1,000 to 3,000 becomes bytes 4,000 to
        // 12,000, so 8,000 bytes are written. The limits below keep the region inside the buffer.
        if (m_bLooping)
        {
            const uint64_t nFrame = FrameBytes();
            nFrom = static_cast<uint64_t>(m_nLoopStart) * nFrame;
            nTo = static_cast<uint64_t>(m_nLoopEnd) * nFrame;
            if (nFrom > nLength)
                nFrom = nLength;
            if (nTo > nLength)
                nTo = nLength;
            if (nTo < nFrom)
                nTo = nFrom;
        }
        if (m_soundPlayer.WriteStatic(p != nullptr ? p + nFrom : p, static_cast<uint32_t>(nTo - nFrom)) != 0)
            return 1;
        m_soundPlayer.SetListener(nullptr);
    }
    // Volumes set before the sound player was open were only stored, and they take effect here.
    const uint32_t nChannels = m_format.channels < kMaxVolumes ? m_format.channels : kMaxVolumes;
    m_soundPlayer.SetVolume(m_volumes, nChannels);
    // Set only after every step has succeeded, so a failed preparation is tried again by the next
    // call.
    m_bPrepared = true;
    return 0;
}

int KGLAudioDecodingPlayer::Play(int64_t)
{
    // For a stream, Stop goes back to sample 0, so calling Play while playing starts the sound
    // over. A stopped stream starts where SeekPosition left it.
    if (m_bPlaying)
        Stop();
    if (m_nMode == modeClosed)
        return 1;
    if (PrepareSoundPlayer() != 0)
        return 1;
    if (m_nMode == modeStatic)
    {
        m_nPlayBase = 0;
        m_nLoopBase = 0;
        m_nSamplesSent = 0;
        if (m_soundPlayer.Play(m_bLooping ? int64_t(KGLSoundPlayerInterface::playLoop) : int64_t(0)) != 0)
            return 1;
    }
    else
    {
        {
            const MediaPlatform::HeldLock lock(m_pSection);
            // The base is where the decoder stands now; GetPosition adds the sound player's own
            // count to it. The section is held because the decode position is shared with the
            // stream thread.
            m_nPlayBase = m_nDecodePosition;
            m_nLoopBase = m_nDecodePosition;
            m_nSamplesSent = 0;
        }
        // Start comes before the sound player's Play, which may already
        // ask for (and so report) the first pieces.
        if (m_pObserver != nullptr)
            m_pObserver->OnStart(Reader());
        if (m_soundPlayer.Play(0) != 0)
        {
            // The observer has already been told of a start, so a failed start is closed with a
            // stop.
            if (m_pObserver != nullptr)
                m_pObserver->OnStop(Reader());
            return 1;
        }
    }
    m_bPlaying = true;
    m_bPaused = false;
    return 0;
}

// Hands the sound player its next PCM. One call first writes what is left of the held piece and,
// only when all of that was accepted, decodes and writes one more. OnData is called with the
// section held, whereas the end of the sound is handled after the section is released, because
// Stop takes it again.
void KGLAudioDecodingPlayer::OnStream(KGLSoundPlayerInterface *pPlayer)
{
    {
        const MediaPlatform::HeldLock lock(m_pSection);
        if (m_nMode == modeClosed || m_nMode == modeStatic || m_pDecoder == nullptr || pPlayer == nullptr)
            return;
        const uint32_t nFrame = FrameBytes();
        uint8_t *pHeld = m_arrayDecodeBuffer.GetBuffer();
        const uint32_t nHeld = m_arrayDecodeBuffer.GetLength();
        if (m_nReadOffset < nHeld)
        {
            uint32_t nWritten = pPlayer->Write(pHeld + m_nReadOffset, nHeld - m_nReadOffset);
            // A count larger than what was offered is cut, so the read offset cannot pass the end
            // of the buffer.
            if (nWritten > nHeld - m_nReadOffset)
                nWritten = nHeld - m_nReadOffset;
            if (nWritten != 0 && m_pObserver != nullptr)
                m_pObserver->OnData(Reader(), pHeld + m_nReadOffset, nWritten);
            m_nReadOffset += nWritten;
            // The sound player is full. If it took 3,000 of 4,096 bytes, the other 1,096 go out
            // first at the next call, before anything new is decoded.
            if (m_nReadOffset < nHeld)
                return;
        }
        EmptyDecodeBuffer();

        uint32_t nBytes = m_pDecoder->DecodeNext();
        // The decoder ran dry before the loop end was reached. Going back is tried once; if there
        // is still nothing, the call goes on to the end handling instead of looping forever.
        if (nBytes == 0 && m_bLooping)
        {
            m_pDecoder->SeekPosition(m_nLoopStart);
            m_nDecodePosition = m_nLoopStart;
            nBytes = m_pDecoder->DecodeNext();
        }
        if (nBytes != 0)
        {
            int64_t nSamples = nFrame != 0 ? nBytes / nFrame : 0;
            bool bWrap = false;
            if (m_bLooping && m_nDecodePosition + nSamples >= m_nLoopEnd)
            {
                // The piece crossing the loop end is cut there; a loop end
                // already behind the position (a region set after playback
                // passed it) cuts it to nothing and wraps at once.
                int64_t nKeep = m_nLoopEnd - m_nDecodePosition;
                // With the loop end at 10,000, the position at 9,500 and a piece of 1,024 frames,
                // 500 frames are kept, which is 2,000 bytes at 4 bytes per frame. A piece that
                // ends exactly on the loop end is kept whole and wraps as well.
                if (nKeep < 0)
                    nKeep = 0;
                if (nKeep < nSamples)
                    nSamples = nKeep;
                nBytes = static_cast<uint32_t>(nSamples) * nFrame;
                bWrap = true;
            }
            m_nDecodePosition += nSamples;
            // Unlike the decode position, this count does not go back when a loop wraps. It is
            // what the sound player's own count is compared with at the end.
            m_nSamplesSent += nSamples;
            if (nBytes != 0 && m_arrayDecodeBuffer.Resize(nBytes) == 0)
            {
                pHeld = m_arrayDecodeBuffer.GetBuffer();
                const uint32_t nRead = m_pDecoder->ReadDecodedBuffer(pHeld, nBytes, 0);
                // Fewer bytes than announced shrink the buffer, so that stale bytes are not sent
                // as sound by the next call.
                if (nRead < nBytes)
                    m_arrayDecodeBuffer.Resize(nRead);
                uint32_t nWritten = nRead != 0 ? pPlayer->Write(pHeld, nRead) : 0;
                if (nWritten > nRead)
                    nWritten = nRead;
                // Whatever was not accepted stays in the buffer for the next call.
                m_nReadOffset = nWritten;
                if (nWritten != 0 && m_pObserver != nullptr)
                    m_pObserver->OnData(Reader(), pHeld, nWritten);
            }
            if (bWrap)
            {
                // The seek waits until the piece has been copied out, since the decoder need not
                // keep its held PCM across a seek.
                m_pDecoder->SeekPosition(m_nLoopStart);
                m_nDecodePosition = m_nLoopStart;
            }
            return;
        }
    }
    // The end of the sound: everything has been handed to the sound player.
    // It stops once that has played: the position reached the total length,
    // or (a decoder that ended before its announced length) the sound
    // player has played every sample it was given.
    if (!m_bPlaying)
        return;
    // If a header announces 100,000 frames but the decoder ends after 90,000, the position never
    // reaches the total, yet the playing position does reach the 90,000 samples sent. When neither
    // test holds yet, a later call tests again.
    if (GetPosition() >= m_nTotalLength || m_soundPlayer.GetPlayingPosition() >= m_nSamplesSent)
        Stop();
}

int KGLAudioDecodingPlayer::Stop()
{
    if (!m_bPlaying)
        return 0;
    // Outside the section: the sound player's Stop waits for its stream
    // thread, which may be waiting for the section.
    m_soundPlayer.Stop();
    {
        const MediaPlatform::HeldLock lock(m_pSection);
        // The flag is tested again because another thread may have finished stopping in the
        // meantime; only the call that clears it goes on to report OnStop.
        if (!m_bPlaying)
            return 0;
        if (m_nMode != modeStatic)
        {
            // A stream is rewound for the next Play, and PCM held from the old place must not be
            // heard then.
            EmptyDecodeBuffer();
            if (m_pDecoder != nullptr)
                m_pDecoder->SeekPosition(0);
            m_nDecodePosition = 0;
        }
        m_bPlaying = false;
        m_bPaused = false;
    }
    // Reported after the section is released, unlike OnData.
    if (m_pObserver != nullptr)
        m_pObserver->OnStop(Reader());
    return 0;
}

int KGLAudioDecodingPlayer::SetLoop(bool bLoop, int64_t nLoopStart, int64_t nLoopEnd)
{
    if (bLoop)
    {
        // A negative start or end asks for the sound's own loop point, or for the beginning or end
        // of the sound when it has none.
        if (nLoopStart < 0)
            nLoopStart = (m_info.flags & KGLAudioDecoderInfo::flagLoopStart) != 0 ? m_info.loopStart : 0;
        if (nLoopEnd < 0)
            nLoopEnd = (m_info.flags & KGLAudioDecoderInfo::flagLoopEnd) != 0 ? m_info.loopEnd : m_nTotalLength;
    }
    // A region outside the sound, or one that ends where it starts, would
    // hand out a negative or empty piece at every wrap.
    nLoopStart = Clamp(nLoopStart, 0, m_nTotalLength);
    nLoopEnd = Clamp(nLoopEnd, 0, m_nTotalLength);
    // With a total of 100,000, a loop from 60,000 to 40,000 becomes 60,000 to 100,000. A start at
    // 100,000 is still empty after that, so the next test turns it into the whole sound. Only a
    // sound of length 0 keeps an empty region.
    if (nLoopEnd <= nLoopStart)
        nLoopEnd = m_nTotalLength;
    if (nLoopEnd <= nLoopStart)
        nLoopStart = 0;

    if (m_nMode == modeStatic && bLoop)
    {
        const bool bChanged = nLoopStart != m_nLoopStart || nLoopEnd != m_nLoopEnd;
        // The region is part of what was written to the sound player, so a new one needs the
        // player closed and filled again. An unchanged region on a looping player leaves it alone.
        if (m_bPrepared && (!m_bLooping || bChanged))
        {
            m_soundPlayer.Close();
            m_bPrepared = false;
        }
        m_nLoopStart = nLoopStart;
        m_nLoopEnd = nLoopEnd;
        m_bLooping = true;
        // The loop fields must be set before this call, which reads them to choose the bytes. If
        // it fails, Play tries again.
        PrepareSoundPlayer();
    }
    // OnStream reads these fields on the stream thread, so they change together under the section.
    // A stream needs nothing more, as the next decoded piece is tested against the new region.
    const MediaPlatform::HeldLock lock(m_pSection);
    m_nLoopStart = nLoopStart;
    m_nLoopEnd = nLoopEnd;
    m_bLooping = bLoop;
    return 0;
}

int KGLAudioDecodingPlayer::Pause()
{
    if (!m_bPlaying)
        return 1;
    if (m_soundPlayer.Pause() != 0)
        return 1;
    // m_bPlaying stays set during a pause, so a paused sound can still be stopped; Stop clears
    // both flags.
    m_bPaused = true;
    return 0;
}

int KGLAudioDecodingPlayer::Restart()
{
    if (!m_bPaused)
        return 1;
    if (m_soundPlayer.Restart() != 0)
        return 1;
    m_bPaused = false;
    return 0;
}

int KGLAudioDecodingPlayer::GetVolume(float *pVolumes, uint32_t nChannels)
{
    // Channels beyond kMaxVolumes are ignored, and the caller's entries for them are left
    // untouched.
    if (nChannels > kMaxVolumes)
        nChannels = kMaxVolumes;
    if (nChannels != 0 && pVolumes == nullptr)
        return 1;
    if (m_bPrepared)
    {
        float volumes[kMaxVolumes];
        // The sound player fills a local copy, so a failing call cannot spoil the stored volumes.
        std::memcpy(volumes, m_volumes, sizeof(volumes));
        if (m_soundPlayer.GetVolume(volumes, nChannels) == 0)
            std::memcpy(m_volumes, volumes, nChannels * sizeof(float));
    }
    for (uint32_t i = 0; i < nChannels; ++i)
        pVolumes[i] = m_volumes[i];
    return 0;
}

int KGLAudioDecodingPlayer::SetVolume(const float *pVolumes, uint32_t nChannels)
{
    if (nChannels > kMaxVolumes)
        nChannels = kMaxVolumes;
    if (nChannels != 0 && pVolumes == nullptr)
        return 1;
    for (uint32_t i = 0; i < nChannels; ++i)
        m_volumes[i] = pVolumes[i];
    // Without a prepared sound player the values are only stored, for PrepareSoundPlayer to apply.
    if (m_bPrepared)
        return m_soundPlayer.SetVolume(m_volumes, nChannels);
    return 0;
}

bool KGLAudioDecodingPlayer::IsPlaying()
{
    // A static sound gets no stream callback, so m_bPlaying stays set when it runs out, and its
    // end shows only in the sound player's own state.
    return m_bPlaying && m_soundPlayer.IsPlaying();
}

bool KGLAudioDecodingPlayer::IsPaused()
{
    return m_bPaused;
}

uint32_t KGLAudioDecodingPlayer::GetSampleFrequency()
{
    return m_format.frequency;
}

int64_t KGLAudioDecodingPlayer::GetTotalLength()
{
    return m_nTotalLength;
}

int64_t KGLAudioDecodingPlayer::GetPosition()
{
    if (!m_bPlaying)
        return m_nDecodePosition;
    // While playing, the decoder is ahead of what is heard, so the position comes from the sound
    // player. After a start at sample 44,100, 1,000 samples played give 45,100.
    const int64_t nPlayed = m_soundPlayer.GetPlayingPosition();
    if (m_bLooping && nPlayed + m_nLoopBase < m_nLoopEnd)
        return nPlayed + m_nLoopBase;
    return nPlayed + m_nPlayBase;
}

void KGLAudioDecodingPlayer::SeekPosition(int64_t nSample)
{
    if (m_nMode == modeClosed)
        return;
    nSample = Clamp(nSample, 0, m_nTotalLength);
    if (m_nMode == modeStatic)
    {
        if (PrepareSoundPlayer() == 0)
            m_soundPlayer.SeekPosition(nSample * FrameBytes());
        return;
    }
    const MediaPlatform::HeldLock lock(m_pSection);
    if (m_pDecoder != nullptr && m_pDecoder->SeekPosition(nSample) == 0)
        m_nDecodePosition = nSample;
    // The held PCM belongs to the old place, so it is dropped.
    EmptyDecodeBuffer();
}

KGLAudioInputStream *KGLAudioDecodingPlayer::GetAudioInputStream()
{
    // The stream is the player itself, not a separate object: it lives as long as the player, and
    // reading a streamed sound through it takes PCM away from playback.
    return this;
}

void KGLAudioDecodingPlayer::ReservedHook(uint32_t) {}

void KGLAudioDecodingPlayer::SetMutex(KSystem::KSharableMutex *pMutex)
{
    // Null brings back the global mutex.
    m_pMutex = pMutex != nullptr ? pMutex : MediaPlatform::GetGlobalMutex();
}

// Clones and closing -------------------------------------------------------------

KGLAudioPlayerInterface *KGLAudioDecodingPlayer::ClonePlayer()
{
    // A clone starts out stopped and closed to observers. It takes over the memory threshold and
    // the mutex, but not the loop, the volumes or the observer.
    if (m_nMode == modeClosed)
        return nullptr;
    KGLAudioDecodingPlayer *pClone = new KGLAudioDecodingPlayer;
    if (pClone == nullptr)
        return nullptr;
    pClone->m_nMemoryThreshold = m_nMemoryThreshold;
    pClone->m_pMutex = m_pMutex;
    if (m_nMode == modeStatic)
    {
        // The PCM is shared, not copied: the clone holds its own reference.
        pClone->m_format = m_format;
        pClone->m_info = m_info;
        pClone->m_strTitle = m_strTitle;
        pClone->m_strVocalPlayer = m_strVocalPlayer;
        pClone->m_strComposer = m_strComposer;
        pClone->m_strArranger = m_strArranger;
        pClone->m_nTotalLength = m_nTotalLength;
        pClone->m_refPCM = m_refPCM.Get();
        pClone->m_memoryFile.AttachMemory(m_memoryFile.GetMemory(), static_cast<uint32_t>(m_memoryFile.GetLength()));
        // The mode must be set before the sound player is prepared, since PrepareSoundPlayer
        // refuses a closed player.
        pClone->m_nMode = modeStatic;
        pClone->PrepareSoundPlayer();
        return pClone;
    }

    KGLAudioDecoderInterface *pDecoder = nullptr;
    if (m_nMode == modeStreamMemory)
    {
        SharedBuffer *pCopy = m_refMemoryCopy.Get();
        if (pCopy != nullptr)
        {
            pClone->m_refMemoryCopy = pCopy;
            // The encoded bytes are shared, but each player has its own memory file over them, so
            // their read positions are independent.
            pClone->m_memoryFile.AttachMemory(pCopy->m_bytes.GetBuffer(), pCopy->m_bytes.GetLength());
            pClone->m_memoryFile.Seek(0, KSystem::KFileInterface::seekBegin);
            pClone->m_nMode = modeStreamMemory;
            pDecoder = KGLAudioDecoderManager::CreateDecoder(&pClone->m_memoryFile, false);
        }
    }
    else if (KSystem::KFileInterface *pFile = m_refFile.Get())
    {
        KSystem::KFileInterface *pDuplicate = pFile->Duplicate();
        if (pDuplicate != nullptr)
        {
            pDuplicate->Seek(0, KSystem::KFileInterface::seekBegin);
            pClone->m_refFile = pDuplicate;
            pDecoder = KGLAudioDecoderManager::CreateDecoder(pDuplicate, true);
            if (pDecoder == nullptr)
            {
                pClone->m_refFile.ReleaseReference();
                // A decoder takes the file only when it opens, so the duplicate still has to be
                // deleted here.
                delete pDuplicate;
            }
        }
    }
    else if (m_bDefaultEnvironment && m_strPath.GetLength() != 0)
    {
        // Opened by path through the default chain: open it again so.
        pClone->m_strPath = m_strPath;
        // Kept so that the clone can be cloned in turn.
        pClone->m_bDefaultEnvironment = true;
        pDecoder = KGLAudioDecoderManager::CreateDecoder(pClone->m_strPath.GetTerminatedText(), nullptr);
    }
    // Every way of getting no decoder ends here, including a path that was opened through a
    // caller's environment.
    if (pDecoder == nullptr)
    {
        delete pClone;
        return nullptr;
    }
    // From here the clone owns the decoder, so deleting the clone is enough to clean up.
    pClone->m_pDecoder = pDecoder;
    pClone->m_bOwnsDecoder = true;
    if (pClone->Realise(m_nMode) != 0)
    {
        delete pClone;
        return nullptr;
    }
    return pClone;
}

int KGLAudioDecodingPlayer::Close()
{
    // Stopping comes first and without the section, so the observer still hears of the stop while
    // the sound is open. On a player that was never opened this does nothing, which lets every
    // opening begin with Close.
    Stop();
    // Ends the stream thread before the decoder goes.
    m_soundPlayer.Close();
    m_bPrepared = false;
    const MediaPlatform::HeldLock lock(m_pSection);
    m_nMode = modeClosed;
    m_strPath.FreeString();
    m_bDefaultEnvironment = false;
    // The decoder goes before the file and memory copy it reads.
    if (m_pDecoder != nullptr && m_bOwnsDecoder)
        delete m_pDecoder;
    m_pDecoder = nullptr;
    m_bOwnsDecoder = false;
    m_refFile.ReleaseReference();
    m_nDecodePosition = 0;
    m_nTotalLength = 0;
    m_arrayDecodeBuffer.RemoveAll();
    m_nReadOffset = 0;
    // The memory file lets go of the bytes before the references that keep them alive are
    // released.
    m_memoryFile.AttachMemory(nullptr, 0);
    m_memoryFile.Seek(0, KSystem::KFileInterface::seekBegin);
    m_refPCM.ReleaseReference();
    m_refMemoryCopy.ReleaseReference();
    m_format = KGLSoundFormat();
    KGLAudioDecoderInterface::ClearInfo(m_info);
    m_strTitle.FreeString();
    m_strVocalPlayer.FreeString();
    m_strComposer.FreeString();
    m_strArranger.FreeString();
    return 0;
}

// Buffer reader ------------------------------------------------------------------

int KGLAudioDecodingPlayer::GetBufferFormat(KGLSoundFormat *pFormat)
{
    if (m_nMode == modeClosed || pFormat == nullptr)
        return 1;
    *pFormat = m_format;
    return 0;
}

uint32_t KGLAudioDecodingPlayer::GetBufferLength()
{
    // In bytes. A stream has no complete buffer and reports 0.
    return m_nMode == modeStatic ? static_cast<uint32_t>(m_memoryFile.GetLength()) : 0;
}

uint32_t KGLAudioDecodingPlayer::ReadBuffer(void *pDestination, uint32_t nOffset, uint32_t nBytes)
{
    // Only decoded sound is handed out: in mode 3 the memory file holds the
    // file's encoded bytes, and its position is the decoder's.
    if (m_nMode != modeStatic || pDestination == nullptr)
        return 0;
    const uint32_t nLength = static_cast<uint32_t>(m_memoryFile.GetLength());
    // This test comes before the subtraction below, which would otherwise wrap. With 10,000 bytes
    // held, asking for 4,096 at offset 9,000 gives 1,000. The offset is the caller's own and does
    // not move the place where ReadAudio reads.
    if (nOffset >= nLength)
        return 0;
    const uint32_t n = nBytes < nLength - nOffset ? nBytes : nLength - nOffset;
    std::memcpy(pDestination, m_memoryFile.GetMemory() + nOffset, n);
    return n;
}

bool KGLAudioDecodingPlayer::SetBufferObserver(KGLAudioBufferObserver *pObserver)
{
    // The observer is not owned, so it must outlive its use here. True tells the caller that the
    // whole PCM can be read at once with ReadBuffer; false, that pieces come through OnData.
    m_pObserver = pObserver;
    return m_nMode == modeStatic;
}

// Audio input stream -------------------------------------------------------------

int KGLAudioDecodingPlayer::GetAudioFormat(KGLSoundFormat *pFormat)
{
    return GetBufferFormat(pFormat);
}

int KGLAudioDecodingPlayer::GetAudioOptinalInfo(KGLMediaOptionalInfo *pInfo)
{
    if (m_nMode == modeClosed || pInfo == nullptr)
        return 1;
    pInfo->AssignDecoderInfo(InfoRecord());
    return 0;
}

uint64_t KGLAudioDecodingPlayer::GetAudioLength()
{
    return static_cast<uint64_t>(m_nTotalLength);
}

uint32_t KGLAudioDecodingPlayer::ReadAudio(void *pBuffer, uint32_t nSamples)
{
    const uint32_t nFrame = FrameBytes();
    if (m_nMode == modeClosed || pBuffer == nullptr || nFrame == 0)
        return 0;
    const uint32_t nWanted = ReadByteCount(nSamples, nFrame);
    uint8_t *pTo = static_cast<uint8_t *>(pBuffer);
    if (m_nMode == modeStatic)
    {
        const uint32_t nLength = static_cast<uint32_t>(m_memoryFile.GetLength());
        // In static mode m_nReadOffset is the read position in the PCM itself, not an offset into
        // the decode buffer.
        if (m_nReadOffset >= nLength)
            return 0;
        uint32_t n = nLength - m_nReadOffset;
        if (n > nWanted)
            n = nWanted;
        // Only whole frames are handed out: with 4-byte frames and 10 bytes left, 8 are copied and
        // 2 frames are reported.
        n -= n % nFrame;
        std::memcpy(pTo, m_memoryFile.GetMemory() + m_nReadOffset, n);
        m_nReadOffset += n;
        return n / nFrame;
    }
    const MediaPlatform::HeldLock lock(m_pSection);
    if (m_pDecoder == nullptr)
        return 0;
    uint32_t nCopied = 0;
    // Held PCM is used up before another piece is decoded, so a request may span several pieces
    // and the rest of the last one waits for the next call. The count falls short when the decoder
    // ends.
    while (nCopied < nWanted)
    {
        const uint32_t nHeld = m_arrayDecodeBuffer.GetLength();
        if (m_nReadOffset < nHeld)
        {
            const uint32_t nLeft = nHeld - m_nReadOffset;
            const uint32_t nStill = nWanted - nCopied;
            const uint32_t n = nLeft < nStill ? nLeft : nStill;
            std::memcpy(pTo + nCopied, m_arrayDecodeBuffer.GetBuffer() + m_nReadOffset, n);
            m_nReadOffset += n;
            nCopied += n;
            continue;
        }
        EmptyDecodeBuffer();
        const uint32_t nPiece = m_pDecoder->DecodeNext();
        if (nPiece == 0 || m_arrayDecodeBuffer.Resize(nPiece) != 0)
            break;
        // The position advances by the whole piece at once, so it runs ahead of the frames handed
        // out by whatever is still held.
        m_nDecodePosition += nPiece / nFrame;
        const uint32_t nRead = m_pDecoder->ReadDecodedBuffer(m_arrayDecodeBuffer.GetBuffer(), nPiece, 0);
        if (nRead == 0)
            break;
        m_arrayDecodeBuffer.Resize(nRead);
    }
    return nCopied / nFrame;
}

int KGLAudioDecodingPlayer::SeekAudio(uint64_t nSample)
{
    const uint32_t nFrame = FrameBytes();
    if (m_nMode == modeClosed)
        return 1;
    if (m_nMode == modeStatic)
    {
        const uint64_t nLength = m_memoryFile.GetLength();
        // Comparing by division keeps the product from overflowing. With 4,000 bytes of 4-byte
        // frames the limit is 1,000, so a seek to 5,000 lands on byte 4,000 and the next ReadAudio
        // returns 0.
        const uint64_t nOffset = nSample <= nLength / (nFrame != 0 ? nFrame : 1) ? nSample * nFrame : nLength;
        m_nReadOffset = static_cast<uint32_t>(nOffset);
        return 0;
    }
    const MediaPlatform::HeldLock lock(m_pSection);
    // The decoder takes a signed position, so a larger value is refused before the cast could make
    // it negative.
    if (m_pDecoder == nullptr || nSample > static_cast<uint64_t>(INT64_MAX))
        return 1;
    const int nResult = m_pDecoder->SeekPosition(static_cast<int64_t>(nSample));
    // The position follows only a successful seek, so it keeps matching the decoder.
    if (nResult == 0)
        m_nDecodePosition = static_cast<int64_t>(nSample);
    EmptyDecodeBuffer();
    return nResult;
}

} // namespace KovaraGL
