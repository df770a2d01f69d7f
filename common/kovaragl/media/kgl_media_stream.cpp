/*
 * Reads any registered decoder as a stream of whole sample frames and carries over its loop points
 * and texts. Decoders deliver blocks of their own size, so the stream counts the bytes of the
 * present block and those already handed out, and a read can stop inside a block and go on there
 * next time. Every change of decoder passes through AttachDecoder, which settles ownership, clears
 * those counters and caches the format that ReadAudio uses. Both Open methods drop the old decoder
 * before they look for a new one.
 */
#include "common/kovaragl/media/kgl_media_stream.h"

#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/media/kgl_audio_decoder.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLMediaOptionalInfo, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLAudioInputStream, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLAudioOutputStream, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLVideoInputStream, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLVideoOutputStream, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLAudioDecoderStream, KovaraGL::KGLAudioInputStream)

namespace KovaraGL {

// Optional information -----------------------------------------------------------

KGLMediaOptionalInfo::KGLMediaOptionalInfo() : m_nFlags(0), m_nLoopStart(0), m_nLoopEnd(0) {}

KGLMediaOptionalInfo::KGLMediaOptionalInfo(const KGLMediaOptionalInfo &info)
    : NSLObject(), m_nFlags(info.m_nFlags), m_nLoopStart(info.m_nLoopStart), m_nLoopEnd(info.m_nLoopEnd),
      m_strTitle(info.m_strTitle), m_strPlayer(info.m_strPlayer), m_strComposer(info.m_strComposer),
      m_strArranger(info.m_strArranger)
{}

KGLMediaOptionalInfo::~KGLMediaOptionalInfo() {}

KGLMediaOptionalInfo &KGLMediaOptionalInfo::AssignFrom(const KGLMediaOptionalInfo &info)
{
    if (&info == this)
        return *this;
    m_nFlags = info.m_nFlags;
    m_nLoopStart = info.m_nLoopStart;
    m_nLoopEnd = info.m_nLoopEnd;
    m_strTitle = info.m_strTitle;
    m_strPlayer = info.m_strPlayer;
    m_strComposer = info.m_strComposer;
    m_strArranger = info.m_strArranger;
    return *this;
}

void KGLMediaOptionalInfo::AssignDecoderInfo(const KGLAudioDecoderInfo &info)
{
    // Only the flags are reset. Loop points and texts whose flag is not set keep their earlier
    // values, so a reader must test the flag before using the member.
    m_nFlags = 0;
    if (info.flags & KGLAudioDecoderInfo::flagLoopStart)
    {
        m_nFlags |= flagLoopStart;
        m_nLoopStart = info.loopStart;
    }
    if (info.flags & KGLAudioDecoderInfo::flagLoopEnd)
    {
        m_nFlags |= flagLoopEnd;
        m_nLoopEnd = info.loopEnd;
    }
    struct Text
    {
        uint32_t decoderFlag;
        int64_t flag;
        const wchar_t *pwszText;
        KSystem::KString *pString;
    };
    // Each row pairs the decoder record's flag with this class's own, as the two are separate sets
    // of constants and must not be copied across as bits.
    const Text texts[] = {
        {KGLAudioDecoderInfo::flagTitle, flagTitle, info.pwszTitle, &m_strTitle},
        {KGLAudioDecoderInfo::flagVocalPlayer, flagVocalPlayer, info.pwszVocalPlayer, &m_strPlayer},
        {KGLAudioDecoderInfo::flagComposer, flagComposer, info.pwszComposer, &m_strComposer},
        {KGLAudioDecoderInfo::flagArranger, flagArranger, info.pwszArranger, &m_strArranger},
    };
    for (const Text &text : texts)
    {
        if ((info.flags & text.decoderFlag) == 0)
            continue;
        m_nFlags |= text.flag;
        // Assigned rather than appended, so that a record used twice does
        // not collect the texts of both sounds.
        *text.pString = text.pwszText != nullptr ? text.pwszText : L"";
    }
}

// Interfaces ---------------------------------------------------------------------

KGLAudioInputStream::~KGLAudioInputStream() {}

uint32_t KGLAudioInputStream::ReadByteCount(uint32_t nSamples, uint32_t nBlockBytes)
{
    if (nBlockBytes == 0)
        return 0;
    const uint64_t nWanted = static_cast<uint64_t>(nSamples) * nBlockBytes;
    // Dividing first and multiplying again cuts the limit to whole samples: for blocks of 6 bytes
    // it is 2147483646 and not 2147483648. The 64-bit product matters for requests such as
    // 0x40000000 samples of 8 bytes, which would wrap to 0 in 32 bits.
    const uint64_t nMost = kMaxReadBytes / nBlockBytes * nBlockBytes;
    return static_cast<uint32_t>(nWanted < nMost ? nWanted : nMost);
}

KGLAudioOutputStream::~KGLAudioOutputStream() {}

KGLVideoInputStream::~KGLVideoInputStream() {}

KGLVideoOutputStream::~KGLVideoOutputStream() {}

// Decoder stream -----------------------------------------------------------------

KGLAudioDecoderStream::KGLAudioDecoderStream(KGLAudioDecoderInterface *pDecoder, bool bOwned)
    : m_pDecoder(nullptr), m_bOwned(false), m_format(), m_nBlockBytes(0), m_nBlockDelivered(0)
{
    // The members start out null and unowned, so AttachDecoder finds nothing to delete here.
    AttachDecoder(pDecoder, bOwned);
}

KGLAudioDecoderStream::~KGLAudioDecoderStream()
{
    Close();
}

void KGLAudioDecoderStream::AttachDecoder(KGLAudioDecoderInterface *pDecoder, bool bOwned)
{
    // Attaching the same decoder again must not delete it; it then only takes the new ownership
    // and starts with fresh counters.
    if (m_pDecoder != nullptr && m_bOwned && m_pDecoder != pDecoder)
        delete m_pDecoder;
    m_pDecoder = pDecoder;
    m_bOwned = pDecoder != nullptr && bOwned;
    // The counters describe a block held by the previous decoder and mean nothing to the new one.
    m_nBlockBytes = 0;
    m_nBlockDelivered = 0;
    m_format = KGLSoundFormat();
    // A failed GetFormat may have filled part of the record, so it is reset to the default again.
    if (m_pDecoder != nullptr && m_pDecoder->GetFormat(m_format) != 0)
        m_format = KGLSoundFormat();
}

void KGLAudioDecoderStream::Close()
{
    AttachDecoder(nullptr, false);
}

int KGLAudioDecoderStream::Open(const wchar_t *pwszPath)
{
    // The old decoder goes first, so a failed open leaves the stream empty and not on the previous
    // sound.
    Close();
    KGLAudioDecoderInterface *pDecoder =
        KGLAudioDecoderManager::CreateDecoder(pwszPath, KSystem::KEnvironmentInterface::m_pDefault);
    if (pDecoder == nullptr)
        return 1;
    AttachDecoder(pDecoder, true);
    return 0;
}

int KGLAudioDecoderStream::Open(KSystem::KFileInterface *pFile, bool bOwnFile)
{
    Close();
    KGLAudioDecoderInterface *pDecoder = KGLAudioDecoderManager::CreateDecoder(pFile, bOwnFile);
    if (pDecoder == nullptr)
    {
        // No decoder took the file: it is still ours to delete.
        if (bOwnFile)
            delete pFile;
        return 1;
    }
    AttachDecoder(pDecoder, true);
    return 0;
}

int KGLAudioDecoderStream::GetAudioFormat(KGLSoundFormat *pFormat)
{
    if (m_pDecoder == nullptr || pFormat == nullptr)
        return 1;
    // Asks the decoder afresh; the cached m_format serves ReadAudio only.
    return m_pDecoder->GetFormat(*pFormat);
}

int KGLAudioDecoderStream::GetAudioOptinalInfo(KGLMediaOptionalInfo *pInfo)
{
    if (m_pDecoder == nullptr || pInfo == nullptr)
        return 1;
    KGLAudioDecoderInfo info;
    KGLAudioDecoderInterface::ClearInfo(info);
    // The decoder fills a local record, so the caller's information stays untouched when this
    // fails.
    const int nResult = m_pDecoder->GetOptinalInfo(info);
    if (nResult != 0)
        return nResult;
    pInfo->AssignDecoderInfo(info);
    return 0;
}

uint64_t KGLAudioDecoderStream::GetAudioLength()
{
    if (m_pDecoder == nullptr)
        return 0;
    const int64_t nLength = m_pDecoder->GetTotalLength();
    // A negative length becomes 0; cast directly, -1 would turn into an enormous count.
    return nLength > 0 ? static_cast<uint64_t>(nLength) : 0;
}

uint32_t KGLAudioDecoderStream::ReadAudio(void *pBuffer, uint32_t nSamples)
{
    if (m_pDecoder == nullptr || pBuffer == nullptr)
        return 0;
    // For 16-bit stereo this is 2 x 16 / 8 = 4 bytes.
    const uint32_t nBlock = m_format.channels * m_format.bitsPerSample / 8;
    // One channel of 4 bits would give a block of 0 bytes, and the division at the end needs a
    // block above 0.
    if (m_format.channels * m_format.bitsPerSample < 8 || nBlock == 0)
        return 0;
    const uint32_t nWanted = ReadByteCount(nSamples, nBlock);
    uint8_t *pTo = static_cast<uint8_t *>(pBuffer);
    uint32_t nDelivered = 0;
    // Example with 4-byte samples and decoded blocks of 4608 bytes: a request for 1000 samples
    // takes 4000 bytes and leaves m_nBlockDelivered at 4000. The next call first takes the
    // remaining 608 bytes and only then decodes another block.
    while (nDelivered < nWanted)
    {
        if (m_nBlockDelivered < m_nBlockBytes)
        {
            const uint32_t nLeft = m_nBlockBytes - m_nBlockDelivered;
            const uint32_t nStill = nWanted - nDelivered;
            const uint32_t n = nLeft < nStill ? nLeft : nStill;
            const uint32_t nCopied = m_pDecoder->ReadDecodedBuffer(pTo + nDelivered, n, m_nBlockDelivered);
            // A count above n is refused like 0, since adding it would push the counters past the
            // block and the request.
            if (nCopied == 0 || nCopied > n)
            {
                // A decoder that hands out nothing of a block it announced
                // would make this loop spin: the block counts as used up.
                m_nBlockDelivered = m_nBlockBytes;
                continue;
            }
            m_nBlockDelivered += nCopied;
            nDelivered += nCopied;
            continue;
        }
        // Reached only when the present block is used up. A size of 0 ends the read with what has
        // been gathered so far.
        m_nBlockBytes = m_pDecoder->DecodeNext();
        m_nBlockDelivered = 0;
        if (m_nBlockBytes == 0)
            break;
    }
    // Rounds down to whole samples: 4002 bytes of 4-byte samples count as 1000.
    return nDelivered / nBlock;
}

int KGLAudioDecoderStream::SeekAudio(uint64_t nSample)
{
    if (m_pDecoder == nullptr)
        return 1;
    // The rest of the present block belongs to the old position. It is dropped before the decoder
    // is asked, so the next read decodes a new block even when the seek fails.
    m_nBlockBytes = 0;
    m_nBlockDelivered = 0;
    // The decoder takes a signed position, and a larger value would turn negative in the cast.
    if (nSample > static_cast<uint64_t>(INT64_MAX))
        return 1;
    return m_pDecoder->SeekPosition(static_cast<int64_t>(nSample));
}

} // namespace KovaraGL
