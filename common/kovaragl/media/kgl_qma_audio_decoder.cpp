/*
 * Decodes a QMA sound through the player object: a caller opens it, may ask for format, length and
 * tag information, then alternates DecodeNext with ReadDecodedBuffer. DecodeNext fills one shared
 * byte buffer and sets how many of its first bytes to skip; ReadDecodedBuffer copies out of that
 * buffer until the next decode replaces it. Opening and seeking just mark a position, which the
 * following DecodeNext acts on. Close drops the buffer, the position and the parsed texts.
 */
#include "common/kovaragl/media/kgl_qma_audio_decoder.h"

#include "common/kovara/ksys_file_interface.h"

#include <cstring>
#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLQMAAudioDecoder, KovaraGL::KGLAudioDecoderInterface)

namespace KovaraGL {

KGLQMAAudioDecoder::KGLQMAAudioDecoder() {}

KGLQMAAudioDecoder::~KGLQMAAudioDecoder()
{
    Close();
}

bool KGLQMAAudioDecoder::IsSupportedExtension(const wchar_t *pwszExtension)
{
    return IsSameExtension(pwszExtension, L"qma");
}

KGLAudioDecoderInterface *KGLQMAAudioDecoder::CreateInstance()
{
    return new KGLQMAAudioDecoder();
}

int KGLQMAAudioDecoder::Open(const wchar_t *pwszPath, KSystem::KEnvironmentInterface *pEnvironment)
{
    Close();
    KSystem::KFileInterface *pFile = OpenSoundFile(pwszPath, pEnvironment);
    if (pFile == nullptr)
        return 1;
    // The decoder opened the file, so it deletes it when it cannot keep it.
    const int result = OpenFile(pFile, true);
    // OpenFile leaves the file with its caller when it fails, even though bDeleteFile is true, so
    // it is deleted once, here.
    if (result != 0)
        delete pFile;
    return result;
}

int KGLQMAAudioDecoder::OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile)
{
    Close();
    if (m_player.Open(pFile, 1, bDeleteFile) != 0)
        return 1;
    m_bSeekPending = true;
    m_nSeekPosition = 0;
    return 0;
}

int KGLQMAAudioDecoder::Close()
{
    m_player.Close();
    m_arrayDecoded.RemoveAll();
    m_tags.RemoveAll();
    for (KSystem::KString &text : m_texts)
        text = nullptr;
    m_bSeekPending = false;
    m_nSkip = 0;
    m_nSeekPosition = 0;
    return 0;
}

int KGLQMAAudioDecoder::GetFormat(KGLSoundFormat &format)
{
    if (!m_player.IsOpen())
        return 1;
    format.format = KGLSoundFormat::formatPCM;
    format.frequency = m_player.GetSampleRate();
    format.channels = m_player.GetChannelCount();
    format.bitsPerSample = m_player.GetBitsPerSample();
    return 0;
}

int KGLQMAAudioDecoder::GetOptinalInfo(KGLAudioDecoderInfo &info)
{
    ClearInfo(info);
    m_tags.RemoveAll();
    for (KSystem::KString &text : m_texts)
        text = nullptr;
    // A closed player or a file without a description still returns 0, with info as ClearInfo
    // leaves it.
    Qorda::KGLMediaFile &media = m_player.GetMediaFile();
    if (!m_player.IsOpen() || (media.flagsPresent & Qorda::KGLMediaFile::presentDescription) == 0 ||
        media.description.GetLength() == 0)
        return 0;
    m_tags.ParseDescription(media.description.GetBuffer());
    info.loopStart = m_tags.GetRewindPoint(0);
    // A "rewind-point" of "44100,882000" without an "end-loop-point" gives start 44100 and end
    // 882000; a missing value is -1 and sets no flag.
    info.loopEnd = m_tags.GetEndLoopPoint();
    if (info.loopStart >= 0)
        info.flags |= KGLAudioDecoderInfo::flagLoopStart;
    if (info.loopEnd >= 0)
        info.flags |= KGLAudioDecoderInfo::flagLoopEnd;
    struct Text
    {
        int tag;
        uint32_t flag;
        const wchar_t *KGLAudioDecoderInfo::*field;
    };
    // Row i uses m_texts[i], so a further row needs a larger m_texts and a higher loop bound.
    static const Text texts[] = {
        {Qorda::KGLMediaTagList::tagTitle, KGLAudioDecoderInfo::flagTitle, &KGLAudioDecoderInfo::pwszTitle},
        {Qorda::KGLMediaTagList::tagVocalPlayer, KGLAudioDecoderInfo::flagVocalPlayer,
         &KGLAudioDecoderInfo::pwszVocalPlayer},
        {Qorda::KGLMediaTagList::tagComposer, KGLAudioDecoderInfo::flagComposer, &KGLAudioDecoderInfo::pwszComposer},
        {Qorda::KGLMediaTagList::tagArranger, KGLAudioDecoderInfo::flagArranger, &KGLAudioDecoderInfo::pwszArranger},
    };
    for (uint32_t i = 0; i < 4; ++i)
    {
        if (m_tags.GetContentsText(texts[i].tag, m_texts[i]))
        {
            // The pointer leads into m_texts, so it holds until the next GetOptinalInfo or Close.
            // An empty text gives L"", which keeps the flagged field non-null.
            info.*texts[i].field = m_texts[i].GetLength() != 0 ? m_texts[i].GetBuffer() : L"";
            info.flags |= texts[i].flag;
        }
    }
    return 0;
}

int64_t KGLQMAAudioDecoder::GetTotalLength()
{
    return m_player.IsOpen() ? static_cast<int64_t>(m_player.GetTotalSampleCount()) : 0;
}

int KGLQMAAudioDecoder::SeekPosition(int64_t nSample)
{
    if (!m_player.IsOpen() || nSample < 0)
        return 1;
    m_nSeekPosition = nSample;
    m_bSeekPending = true;
    return 0;
}

uint32_t KGLQMAAudioDecoder::DecodeNext()
{
    m_nSkip = 0;
    m_arrayDecoded.Resize(0);
    if (!m_player.IsOpen())
        return 0;
    if (m_bSeekPending)
    {
        uint32_t nOffset = 0;
        // A failed seek stays pending, so the next call tries again.
        if (m_player.GetWaveBufferFrom(static_cast<uint64_t>(m_nSeekPosition), m_arrayDecoded, nOffset) == nullptr)
        {
            m_arrayDecoded.Resize(0);
            return 0;
        }
        m_bSeekPending = false;
        m_nSkip = nOffset;
        // Bytes the caller can read: a piece of 4096 with a skip of 1024 returns 3072.
        return m_arrayDecoded.GetLength() - m_nSkip;
    }
    // The wrap to the stream's first packet is the end of the sound.
    if (!m_player.IsNextDataRewound() && m_player.GetNextWaveBuffer(m_arrayDecoded) != nullptr)
        return m_arrayDecoded.GetLength();
    // Reached at the end of the sound and on a decoding failure alike, so 0 can mean either.
    // SeekPosition gets decoding going again, as the seek path makes no rewind test.
    m_arrayDecoded.Resize(0);
    return 0;
}

uint32_t KGLQMAAudioDecoder::ReadDecodedBuffer(void *pBuffer, uint32_t nBytes, uint32_t nOffset)
{
    // Summed in 64 bits so that a large nOffset cannot wrap round. With 4096 bytes decoded and a
    // skip of 1024, nOffset 3000 is byte 4024, and a request for 200 bytes gets the last 72.
    const uint64_t at = uint64_t(nOffset) + m_nSkip;
    const uint32_t nLength = m_arrayDecoded.GetLength();
    if (pBuffer == nullptr || at >= nLength)
        return 0;
    const uint32_t n = nBytes < nLength - at ? nBytes : static_cast<uint32_t>(nLength - at);
    std::memcpy(pBuffer, m_arrayDecoded.GetBuffer() + at, n);
    return n;
}

} // namespace KovaraGL
