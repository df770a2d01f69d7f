/*
 * Serves one movie as two pull-style streams, pictures and sound. OpenSoundStream notes the sound
 * format, PushSoundData queues decoded PCM in m_pcm and ReadAudio drains that queue without moving
 * the movie. ReadFrame copies out the current image and then advances, so the movie's progress is
 * driven by the video side. SeekFrame discards the queued sound and restarts it at the frame
 * reached, which keeps the two sides together. A free function turns the description text into
 * loop points and titles.
 */
#include "common/kovaragl/media/kgl_qvd_media_stream.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_audio_player_interface.h"
#include "common/kovaragl/media/kgl_media_tag_list.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLQVDMediaInputStream, KovaraGL::KGLAudioInputStream,
                            KovaraGL::KGLVideoInputStream, Qorda::KGLMovieFilePlayer)

namespace KovaraGL {

void kglReadMediaDescription(const Qorda::KGLMediaFile &file, KGLMediaOptionalInfo *pInfo)
{
    if (pInfo == nullptr)
        return;
    // Cleared before the early return, so a movie without a description reports nothing. The other
    // fields keep their old contents and mean something only when their flag is set.
    pInfo->m_nFlags = 0;
    if ((file.flagsPresent & Qorda::KGLMediaFile::presentDescription) == 0 || file.description.GetLength() == 0)
        return;
    Qorda::KGLMediaTagList tags;
    tags.ParseDescription(file.description.GetBuffer());
    const int32_t loopStart = tags.GetRewindPoint(0);
    // A negative result means the tag is absent; 0 is a real loop point at the very start and gets
    // its flag.
    if (loopStart >= 0)
    {
        pInfo->m_nLoopStart = loopStart;
        pInfo->m_nFlags |= KGLMediaOptionalInfo::flagLoopStart;
    }
    const int32_t loopEnd = tags.GetEndLoopPoint();
    if (loopEnd >= 0)
    {
        pInfo->m_nLoopEnd = loopEnd;
        pInfo->m_nFlags |= KGLMediaOptionalInfo::flagLoopEnd;
    }
    // Each row ties a tag to its flag and, by member pointer, to the string it fills, so a further
    // text needs only another row.
    const struct
    {
        int tag;
        int64_t flag;
        KSystem::KString KGLMediaOptionalInfo::*field;
    } texts[] = {
        {Qorda::KGLMediaTagList::tagTitle, KGLMediaOptionalInfo::flagTitle, &KGLMediaOptionalInfo::m_strTitle},
        {Qorda::KGLMediaTagList::tagVocalPlayer, KGLMediaOptionalInfo::flagVocalPlayer,
         &KGLMediaOptionalInfo::m_strPlayer},
        {Qorda::KGLMediaTagList::tagComposer, KGLMediaOptionalInfo::flagComposer, &KGLMediaOptionalInfo::m_strComposer},
        {Qorda::KGLMediaTagList::tagArranger, KGLMediaOptionalInfo::flagArranger, &KGLMediaOptionalInfo::m_strArranger},
    };
    for (const auto &text : texts)
        if (tags.GetContentsText(text.tag, pInfo->*text.field))
            pInfo->m_nFlags |= text.flag;
}

KGLQVDMediaInputStream::KGLQVDMediaInputStream() {}

KGLQVDMediaInputStream::~KGLQVDMediaInputStream()
{
    // Closed here because, once this destructor has ended, virtual calls from the base class no
    // longer reach the overrides below.
    Close();
}

int KGLQVDMediaInputStream::Open(const wchar_t *pwszPath)
{
    Close();
    if (pwszPath == nullptr)
        return 1;
    KSystem::KFileInterface *pFile = KSystem::OpenFile(pwszPath, KGLAudioPlayerInterface::kOpenFileFlags);
    if (pFile == nullptr)
        return 1;
    // From here the file belongs to the other overload, also when opening fails, so it must not be
    // deleted here.
    return Open(pFile);
}

int KGLQVDMediaInputStream::Open(KSystem::KFileInterface *pFile)
{
    Close();
    if (KGLMovieFilePlayer::Open(pFile, true) != 0)
        return 1;
    if (m_bSoundOpen && m_bSoundDecoder)
    {
        // Set before StartSoundAt, as in SeekFrame; the sound starts at the frame that is already
        // current, the one the first ReadFrame returns.
        m_bStreaming = true;
        StartSoundAt(m_nCurrentFrame);
    }
    return 0;
}

void KGLQVDMediaInputStream::Close()
{
    m_bSoundOpen = false;
    m_bStreaming = false;
    m_pcm.RemoveAll();
    KGLMovieFilePlayer::Close();
}

// Movie overrides ----------------------------------------------------------------

bool KGLQVDMediaInputStream::OpenSoundStream(uint32_t channels, uint32_t frequency, uint32_t bitsPerSample)
{
    m_format = KGLSoundFormat{KGLSoundFormat::formatPCM, frequency, channels, bitsPerSample};
    m_bSoundOpen = true;
    // Bytes queued in an earlier format must not be read out with the new block size.
    m_pcm.RemoveAll();
    return true;
}

void KGLQVDMediaInputStream::CloseSoundStream()
{
    // m_bSoundOpen and the format stay, so GetAudioFormat still answers after the queue has been
    // emptied; only Close clears the flag.
    m_pcm.RemoveAll();
}

void KGLQVDMediaInputStream::PushSoundData(const void *pBytes, uint32_t nBytes)
{
    // Sound that cannot be queued is lost to the reader only.
    if (pBytes != nullptr && nBytes != 0)
        m_pcm.Write(pBytes, nBytes);
}

// Audio face -----------------------------------------------------------------------

int KGLQVDMediaInputStream::GetAudioFormat(KGLSoundFormat *pFormat)
{
    if (!m_bSoundOpen || pFormat == nullptr)
        return 1;
    *pFormat = m_format;
    return 0;
}

int KGLQVDMediaInputStream::GetAudioOptinalInfo(KGLMediaOptionalInfo *pInfo)
{
    if (pInfo != nullptr)
        pInfo->m_nFlags = 0;
    return 0;
}

uint64_t KGLQVDMediaInputStream::GetAudioLength()
{
    if (!m_bOpen || (m_mediaFile.flagsPresent & Qorda::KGLMediaFile::presentSoundInfo) == 0)
        return 0;
    // Comes from the file's sound information record, not from what has been decoded or queued,
    // and counts samples rather than bytes.
    return m_soundInfo.totalSampleCount;
}

uint32_t KGLQVDMediaInputStream::ReadAudio(void *pBuffer, uint32_t nSamples)
{
    // Bytes of one sample across all channels: 2 channels of 16 bits give 2 * 16 / 8 = 4. A zero
    // block is refused because the result is divided by it.
    const uint32_t block = m_format.channels * m_format.bitsPerSample / 8;
    if (!m_bSoundOpen || block == 0 || pBuffer == nullptr)
        return 0;
    const uint32_t bytes = ReadByteCount(nSamples, block);
    uint32_t done = 0;
    while (done < bytes)
    {
        const uint32_t n = m_pcm.Read(static_cast<uint8_t *>(pBuffer) + done, bytes - done);
        // The queue has run dry. The count returned is then short, possibly 0, which need not be
        // the end of the sound: more can arrive when ReadFrame advances the movie.
        if (n == 0)
            break;
        done += n;
    }
    // The queue holds whole packets, so reads of whole samples stay whole.
    return done / block;
}

int KGLQVDMediaInputStream::SeekAudio(uint64_t)
{
    return 1;
}

// Video face -----------------------------------------------------------------------

int KGLQVDMediaInputStream::GetImageFormat(KGLImageInfo *pInfo)
{
    KGLImageObject *pImage = GetCurrentImage();
    if (pImage == nullptr || pInfo == nullptr)
        return 1;
    return pImage->GetImageInfo(pInfo);
}

int KGLQVDMediaInputStream::GetVideoOptinalInfo(KGLMediaOptionalInfo *pInfo)
{
    kglReadMediaDescription(m_mediaFile, pInfo);
    return 0;
}

uint64_t KGLQVDMediaInputStream::GetVideoLength()
{
    return m_bOpen ? GetFrameCount() : 0;
}

int64_t KGLQVDMediaInputStream::GetVideoDuration()
{
    return m_bOpen ? GetDuration() : 0;
}

int KGLQVDMediaInputStream::ReadFrame(const KGLImageInfo *pInfo, void *pPixels)
{
    KGLImageObject *pImage = GetCurrentImage();
    if (pImage == nullptr || pInfo == nullptr || pPixels == nullptr)
        return 1;
    int32_t side = 0;
    const int32_t frame = pImage->GetSelectedFrame(&side);
    const int result = pImage->ReadFrameBuffer(pInfo, static_cast<uint8_t *>(pPixels),
                                               frame < 0 ? 0 : static_cast<uint32_t>(frame), side);
    // Advancing comes after the copy, so the first call returns the frame that was current. It
    // also happens when the copy failed: a retry reads the following frame, while a null argument
    // returns earlier and leaves the position alone.
    AdvanceFrames(0);
    // A conversion the image cannot make reports its own code; the stream
    // answers 1 for every failure.
    return result != 0 ? 1 : 0;
}

int KGLQVDMediaInputStream::SeekFrame(uint64_t nFrame)
{
    if (!m_bOpen)
        return 1;
    if (m_bSoundOpen)
    {
        // Streaming stops and the queue is emptied before the movie moves, so that ReadAudio
        // cannot hand out sound belonging to the old position.
        m_bStreaming = false;
        m_pcm.RemoveAll();
    }
    const int result = KGLMovieFilePlayer::SeekFrame(nFrame);
    if (m_bSoundOpen && m_bSoundDecoder)
    {
        m_bStreaming = true;
        // Runs after a failed seek too, with whatever frame is current by then, so the sound goes
        // on either way.
        StartSoundAt(m_nCurrentFrame);
    }
    return result != 0 ? 1 : 0;
}

} // namespace KovaraGL
