/*
 * Hands out decoded audio pieces while a pooled job decodes the following one. DecodeNext collects
 * the job's byte count, copies the piece into the held block and starts the next job;
 * ReadDecodedBuffer then serves bytes from that block without waiting. The running flag is changed
 * only by the calling thread, while the job reports through the byte count and then the event.
 * After Open no job is running, so the first DecodeNext decodes on the caller unless a successful
 * seek came before it.
 */
#include "common/kovaragl/media/kgl_threading_audio_decoder.h"

#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/media/kgl_media_platform.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLThreadingAudioDecoder, KovaraGL::KGLAudioDecoderInterface)

namespace KovaraGL {

KGLThreadingAudioDecoder::KGLThreadingAudioDecoder(KGLAudioDecoderInterface *pDecoder, bool bOwned)
    : m_pDecoder(pDecoder), m_bOwned(pDecoder != nullptr && bOwned), m_bPrefetchRunning(false),
      m_pPrefetchEvent(MediaPlatform::NewEvent()), m_nPrefetchBytes(0)
{
    if (m_pPrefetchEvent == nullptr)
        KSystem::Trace("KGLThreadingAudioDecoder: no prefetch event; pieces are decoded on the caller\n");
}

KGLThreadingAudioDecoder::~KGLThreadingAudioDecoder()
{
    // The job uses this object, the decoder and the event, so it has to end before any of them
    // goes away.
    FinishPrefetch();
    if (m_pDecoder != nullptr)
    {
        m_pDecoder->Close();
        if (m_bOwned)
            delete m_pDecoder;
        m_pDecoder = nullptr;
    }
    m_arrayHeld.RemoveAll();
    MediaPlatform::DeleteEvent(m_pPrefetchEvent);
    m_pPrefetchEvent = nullptr;
}

void KGLThreadingAudioDecoder::WaitPrefetch()
{
    // The flag stays set. The event is manual-reset, so a later wait returns at once and
    // DecodeNext can still collect the piece.
    if (m_bPrefetchRunning)
        MediaPlatform::WaitEvent(m_pPrefetchEvent);
}

void KGLThreadingAudioDecoder::FinishPrefetch()
{
    if (!m_bPrefetchRunning)
        return;
    // The byte count is left alone here, which lets DecodeNext read it after this call.
    MediaPlatform::WaitEvent(m_pPrefetchEvent);
    m_bPrefetchRunning = false;
}

void KGLThreadingAudioDecoder::PrefetchJob(void *pArgument)
{
    KGLThreadingAudioDecoder *pThis = static_cast<KGLThreadingAudioDecoder *>(pArgument);
    uint32_t nBytes = 0;
    try
    {
        nBytes = pThis->m_pDecoder->DecodeNext();
    }
    catch (...)
    {
        // The caller waits for the event whatever happens: a decoder that
        // throws ends its sound here.
        KSystem::Trace("KGLThreadingAudioDecoder: the decoder threw while decoding ahead\n");
        nBytes = 0;
    }
    // The count is written before the event is raised, because the waiting thread reads it right
    // after. Nothing may touch pThis after the raise: the destructor may already be running.
    pThis->m_nPrefetchBytes = nBytes;
    MediaPlatform::RaiseEvent(pThis->m_pPrefetchEvent);
}

void KGLThreadingAudioDecoder::StartPrefetch()
{
    FinishPrefetch();
    // After an earlier job the event is still raised; without lowering it the next wait would
    // return before the new job is done.
    if (m_pDecoder == nullptr || !MediaPlatform::LowerEvent(m_pPrefetchEvent))
        return;
    m_nPrefetchBytes = 0;
    // Set before the job can run, so that nothing touches the decoder
    // while it works; cleared again when no thread could be had.
    m_bPrefetchRunning = true;
    if (!MediaPlatform::RunPooledJob(&PrefetchJob, this))
        m_bPrefetchRunning = false;
}

bool KGLThreadingAudioDecoder::IsSupportedExtension(const wchar_t *pwszExtension)
{
    return m_pDecoder != nullptr && m_pDecoder->IsSupportedExtension(pwszExtension);
}

KGLAudioDecoderInterface *KGLThreadingAudioDecoder::CreateInstance()
{
    KGLAudioDecoderInterface *pInner = m_pDecoder != nullptr ? m_pDecoder->CreateInstance() : nullptr;
    KGLThreadingAudioDecoder *pWrapper = new KGLThreadingAudioDecoder(pInner, true);
    if (pWrapper == nullptr)
        delete pInner;
    return pWrapper;
}

int KGLThreadingAudioDecoder::Open(const wchar_t *pwszPath, KSystem::KEnvironmentInterface *pEnvironment)
{
    FinishPrefetch();
    if (m_pDecoder == nullptr)
        return 1;
    m_pDecoder->Close();
    // Clearing the held block makes ReadDecodedBuffer return 0 until DecodeNext has fetched a
    // piece of the new sound.
    m_arrayHeld.RemoveAll();
    return m_pDecoder->Open(pwszPath, pEnvironment);
}

int KGLThreadingAudioDecoder::OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile)
{
    FinishPrefetch();
    if (m_pDecoder == nullptr)
        return 1;
    m_pDecoder->Close();
    m_arrayHeld.RemoveAll();
    return m_pDecoder->OpenFile(pFile, bDeleteFile);
}

int KGLThreadingAudioDecoder::Close()
{
    FinishPrefetch();
    if (m_pDecoder == nullptr)
        return 1;
    m_arrayHeld.RemoveAll();
    return m_pDecoder->Close();
}

int KGLThreadingAudioDecoder::GetFormat(KGLSoundFormat &format)
{
    if (m_pDecoder == nullptr)
        return 1;
    WaitPrefetch();
    return m_pDecoder->GetFormat(format);
}

int KGLThreadingAudioDecoder::GetOptinalInfo(KGLAudioDecoderInfo &info)
{
    if (m_pDecoder == nullptr)
        return 1;
    WaitPrefetch();
    return m_pDecoder->GetOptinalInfo(info);
}

int64_t KGLThreadingAudioDecoder::GetTotalLength()
{
    // Nothing wrapped is no sound: length 0.
    if (m_pDecoder == nullptr)
        return 0;
    WaitPrefetch();
    return m_pDecoder->GetTotalLength();
}

int KGLThreadingAudioDecoder::SeekPosition(int64_t nSample)
{
    WaitPrefetch();
    if (m_pDecoder == nullptr)
        return 1;
    const int nResult = m_pDecoder->SeekPosition(nSample);
    // Starting again drops the piece decoded from the old position. After a failed seek that piece
    // stays pending and DecodeNext returns it.
    if (nResult == 0)
        StartPrefetch();
    return nResult;
}

uint32_t KGLThreadingAudioDecoder::DecodeNext()
{
    if (m_pDecoder == nullptr)
        return 0;
    uint32_t nBytes = 0;
    if (m_bPrefetchRunning)
    {
        FinishPrefetch();
        nBytes = m_nPrefetchBytes;
    }
    else
        nBytes = m_pDecoder->DecodeNext();
    if (m_arrayHeld.Resize(nBytes) != 0)
    {
        // No room for the piece: it is lost, and the sound ends here
        // rather than handing out bytes that are not there.
        m_arrayHeld.RemoveAll();
        return 0;
    }
    if (nBytes != 0)
    {
        // The copy has to come before StartPrefetch, since the next decode may overwrite the
        // wrapped decoder's output.
        const uint32_t nCopied = m_pDecoder->ReadDecodedBuffer(m_arrayHeld.GetBuffer(), nBytes, 0);
        if (nCopied < nBytes)
        {
            // A short copy shrinks the piece, so that the returned size and the held bytes agree.
            m_arrayHeld.Resize(nCopied);
            nBytes = nCopied;
        }
    }
    StartPrefetch();
    return nBytes;
}

uint32_t KGLThreadingAudioDecoder::ReadDecodedBuffer(void *pBuffer, uint32_t nBytes, uint32_t nOffset)
{
    const uint32_t nHeld = m_arrayHeld.GetLength();
    if (m_pDecoder == nullptr || pBuffer == nullptr || nOffset >= nHeld)
        return 0;
    // The offset is below nHeld here, so the subtraction cannot wrap: with 1000 bytes held, a
    // request for 200 at offset 900 gives 100.
    const uint32_t n = nBytes < nHeld - nOffset ? nBytes : nHeld - nOffset;
    std::memcpy(pBuffer, m_arrayHeld.GetBuffer() + nOffset, n);
    return n;
}

} // namespace KovaraGL
