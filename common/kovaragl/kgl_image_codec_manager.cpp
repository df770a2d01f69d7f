/*
 * Keeps one list of image decoders and one of encoders for the process and picks the codec for
 * each request. Lookups walk a list from the front and return the first codec that accepts an
 * extension or MIME type, so list order is priority. Decoding asks no codec in advance: it runs
 * the decoders one after another over the same data until one returns 0. Encoding picks a single
 * encoder by MIME type and runs it once. Initialize must run before the add methods if the
 * built-in codecs are wanted, because it does nothing once an array exists.
 */
#include "common/kovaragl/kgl_image_codec_manager.h"

#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_codec_bytes.h"
#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaragl/kgl_psd_image_decoder.h"
#include "common/kovaragl/kgl_qd_image_codec.h"
#include "common/kovaragl/kgl_tga_image_decoder.h"
#include "common/kovaragl/kgl_windows_bitmap_codec.h"
#include "win32/kovaragl/kgl_gdiplus_codecs.h"

#include <new>

namespace KovaraGL {

KSystem::KObjectArray<KGLImageDecoderInterface> *KGLImageDecoderManager::m_arrayImageDecoder = nullptr;
KSystem::KObjectArray<KGLImageEncoderInterface> *KGLImageEncoderManager::m_arrayImageEncoder = nullptr;

namespace {

// Appends a new codec to the array; the codec is deleted when it cannot be
// stored.
template <class Array, class Codec> void AppendCodec(Array *pArray, Codec *pCodec)
{
    if (pCodec != nullptr && pArray->Add(pCodec) < 0)
        delete pCodec;
}

// Empties a registry: the array is taken out under the lock and deleted
// (with its codecs) outside it.
template <class T> void ReleaseRegistry(KSystem::KObjectArray<T> *&pRegistry)
{
    // The global pointer is null before any codec is destroyed, so codec destructors run without
    // the lock and later lookups find an empty registry. A second call deletes null, which does
    // nothing.
    KSystem::KObjectArray<T> *pArray;
    {
        KGLGlobalLock lock;
        pArray = pRegistry;
        pRegistry = nullptr;
    }
    delete pArray;
}

// The first codec of the array the test accepts, under the global lock.
// Indices that are no longer below the current count and null entries are
// skipped, so a codec's test may change the array.
template <class T, class Test> T *FindCodec(KSystem::KObjectArray<T> *const &pArray, Test test)
{
    KGLGlobalLock lock;
    if (pArray == nullptr)
        return nullptr;
    // The count is taken once, so codecs appended during the walk are not visited. If a test
    // inserts one at the front while i is 2, the codec just tested moves to index 3 and is tested
    // again.
    const uint32_t count = pArray->GetLength();
    for (uint32_t i = 0; i < count; ++i)
    {
        // pArray refers to the registry pointer itself, so this sees an array that was released or
        // shortened by an earlier test.
        if (pArray == nullptr || i >= pArray->GetLength())
            continue;
        T *pCodec = (*pArray)[i];
        if (pCodec != nullptr && test(pCodec))
            return pCodec;
    }
    return nullptr;
}

// The try-all walk of the decoders: each from the stream's start; the
// result of the first that answers 0.
template <class Try> int TryAllDecoders(KSystem::KFileInterface *pFile, Try tryDecoder)
{
    if (pFile == nullptr)
        return 1;
    KSystem::KSmartBuffer *pCopy = nullptr;
    KSystem::KFileInterface *pSource = pFile;
    // Every failed try needs a rewind, so a source that cannot seek is replaced by a memory copy,
    // which is deleted on every way out.
    if (!pFile->IsSeekable())
    {
        pCopy = new KSystem::KSmartBuffer();
        if (pCopy == nullptr)
            return 1;
        if (!kglCodecCopyStream(pFile, *pCopy))
        {
            delete pCopy;
            return 1;
        }
        pSource = pCopy;
    }
    int result = 1;
    // The lock is taken by hand because the loop has to drop it around each decoder; locked
    // records whether this thread holds it when the loop ends.
    KSystem::LockGlobalCriticalSection();
    bool locked = true;
    auto *&pArray = KGLImageDecoderManager::m_arrayImageDecoder;
    const uint32_t count = pArray != nullptr ? pArray->GetLength() : 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        if (pArray == nullptr || i >= pArray->GetLength())
            continue;
        KGLImageDecoderInterface *pDecoder = (*pArray)[i];
        if (pDecoder == nullptr)
            continue;
        // The start is wherever the caller left the stream, not offset 0: with the stream at 128,
        // each decoder begins at 128.
        const uint64_t position = pSource->GetPosition();
        // Decoding runs without the lock, while pDecoder still belongs to the registry. Release
        // must therefore not run until the decode is over.
        KSystem::UnlockGlobalCriticalSection();
        locked = false;
        if (tryDecoder(pDecoder, pSource) == 0)
        {
            result = 0;
            break;
        }
        // The lock is needed again before the loop condition leads back to the array, which other
        // threads may have changed in the meantime.
        KSystem::LockGlobalCriticalSection();
        locked = true;
        pSource->Seek(static_cast<int64_t>(position), KSystem::KFileInterface::seekBegin);
    }
    // Success leaves the loop with the lock already dropped; running out of decoders, or having
    // none, leaves it held.
    if (locked)
        KSystem::UnlockGlobalCriticalSection();
    delete pCopy;
    return result;
}

} // namespace

// Decoders ---------------------------------------------------------------------

void KGLImageDecoderManager::Initialize()
{
    KGLGlobalLock lock;
    if (m_arrayImageDecoder != nullptr)
        return;
    m_arrayImageDecoder = new (std::nothrow) KSystem::KObjectArray<KGLImageDecoderInterface>();
    if (m_arrayImageDecoder == nullptr)
        return;
    // This order is the order in which DecodeImage tries them. AppendCodec skips a null codec, so
    // a factory function that returns null just leaves its place out.
    AppendCodec(m_arrayImageDecoder, NewBoundGdiplusImageDecoder());
    AppendCodec(m_arrayImageDecoder, NewAVIImageDecoder());
    AppendCodec(m_arrayImageDecoder, new KGLQDImageDecoder());
    AppendCodec(m_arrayImageDecoder, new KGLWindowsBitmapDecoder());
    AppendCodec(m_arrayImageDecoder, new KGLTGAImageDecoder());
    AppendCodec(m_arrayImageDecoder, new KGLPSDImageDecoder());
}

void KGLImageDecoderManager::Release()
{
    ReleaseRegistry(m_arrayImageDecoder);
}

// Creates the array on demand, so it also works before Initialize, but Initialize then finds an
// array and adds no built-in decoders.
void KGLImageDecoderManager::AddDecoder(KGLImageDecoderInterface *pDecoder)
{
    if (pDecoder == nullptr)
        return;
    KGLGlobalLock lock;
    if (m_arrayImageDecoder == nullptr)
        m_arrayImageDecoder = new (std::nothrow) KSystem::KObjectArray<KGLImageDecoderInterface>();
    // Inserting at the front gives the newest decoder the first try: adding A and then B yields B,
    // A, then the older ones.
    if (m_arrayImageDecoder == nullptr || m_arrayImageDecoder->InsertAt(0, pDecoder) < 0)
        delete pDecoder;
}

KGLImageDecoderInterface *KGLImageDecoderManager::GetDecoderForExtension(const wchar_t *pwszExtension)
{
    return FindCodec(m_arrayImageDecoder,
                     [&](KGLImageDecoderInterface *p) { return p->IsSupportedExtension(pwszExtension); });
}

KGLImageDecoderInterface *KGLImageDecoderManager::GetDecoderForMIMEType(const wchar_t *pwszMIMEType)
{
    return FindCodec(m_arrayImageDecoder,
                     [&](KGLImageDecoderInterface *p) { return p->IsSupportedMIMEType(pwszMIMEType); });
}

// Any nonzero result just moves on to the next decoder and is not passed to the caller, who sees
// only 0 or 1. The same pImage goes to each decoder in turn.
int KGLImageDecoderManager::DecodeImage(KGLImageObject *pImage, KSystem::KFileInterface *pFile,
                                        uint32_t countMaxFrame)
{
    return TryAllDecoders(pFile, [&](KGLImageDecoderInterface *pDecoder, KSystem::KFileInterface *pSource) {
        return pDecoder->DecodeImage(pImage, pSource, countMaxFrame);
    });
}

int KGLImageDecoderManager::DecodeImageTo(void *pTarget, KSystem::KFileInterface *pFile)
{
    return TryAllDecoders(pFile, [&](KGLImageDecoderInterface *pDecoder, KSystem::KFileInterface *pSource) {
        return pDecoder->DecodeImageTo(pTarget, pSource);
    });
}

// Encoders ---------------------------------------------------------------------

void KGLImageEncoderManager::Initialize()
{
    KGLGlobalLock lock;
    if (m_arrayImageEncoder != nullptr)
        return;
    m_arrayImageEncoder = new (std::nothrow) KSystem::KObjectArray<KGLImageEncoderInterface>();
    if (m_arrayImageEncoder == nullptr)
        return;
    // For a MIME type that several encoders accept, the earliest one here wins.
    AppendCodec(m_arrayImageEncoder, new KGLQDImageEncoder());
    AppendCodec(m_arrayImageEncoder, new KGLWindowsBitmapEncoder());
    AppendCodec(m_arrayImageEncoder, NewBoundGdiplusImageEncoder());
}

void KGLImageEncoderManager::Release()
{
    ReleaseRegistry(m_arrayImageEncoder);
}

void KGLImageEncoderManager::AddEncoder(KGLImageEncoderInterface *pEncoder)
{
    if (pEncoder == nullptr)
        return;
    KGLGlobalLock lock;
    if (m_arrayImageEncoder == nullptr)
        m_arrayImageEncoder = new (std::nothrow) KSystem::KObjectArray<KGLImageEncoderInterface>();
    // Unlike decoders, a new encoder goes to the end, so it is chosen only for types and
    // extensions that no earlier encoder accepts.
    if (m_arrayImageEncoder == nullptr || m_arrayImageEncoder->Add(pEncoder) < 0)
        delete pEncoder;
}

KGLImageEncoderInterface *KGLImageEncoderManager::GetEncoderForExtension(const wchar_t *pwszExtension,
                                                                         KSystem::KString &strMIMEType)
{
    // The test has a side effect: the encoder that accepts the extension also fills strMIMEType,
    // ready to be passed on to EncodeImage.
    return FindCodec(m_arrayImageEncoder, [&](KGLImageEncoderInterface *p) {
        return p->GetMIMETypeOfExtension(pwszExtension, strMIMEType);
    });
}

KGLImageEncoderInterface *KGLImageEncoderManager::GetEncoderForMIMEType(const wchar_t *pwszMIMEType)
{
    return FindCodec(m_arrayImageEncoder,
                     [&](KGLImageEncoderInterface *p) { return p->IsSupportedMIMEType(pwszMIMEType); });
}

int KGLImageEncoderManager::EncodeImage(KSystem::KFileInterface *pFile, KGLImageObject *pImage,
                                        const wchar_t *pwszMIMEType, const KGLImageEncodeParam *pParam)
{
    if (pFile == nullptr)
        return 1;
    const wchar_t *pwszType = pwszMIMEType != nullptr ? pwszMIMEType : L"image/x-qdi";
    KGLImageEncoderInterface *pEncoder = GetEncoderForMIMEType(pwszType);
    if (pEncoder == nullptr)
        return 1;
    // A seekable file is handed straight to the encoder, so nothing here takes back bytes written
    // before a failure. Other files go through the buffer.
    if (pFile->IsSeekable())
        return pEncoder->EncodeImage(pFile, pImage, pwszType, pParam);
    return kglEncodeImageBuffered(pEncoder, pFile->GetOutputStream(), pImage, pwszType, pParam);
}

int kglEncodeImageBuffered(KGLImageEncoderInterface *pEncoder, KSystem::KOutputStream *pOutput,
                           KGLImageObject *pImage, const wchar_t *pwszMIMEType, const KGLImageEncodeParam *pParam)
{
    if (pEncoder == nullptr || pOutput == nullptr)
        return 1;
    KSystem::KSmartBuffer buffer;
    const int result = pEncoder->EncodeImage(&buffer, pImage, pwszMIMEType, pParam);
    // The encoder's own code is returned unchanged, so callers should test for nonzero rather than
    // for 1.
    if (result != 0)
        return result;
    const uint32_t length = static_cast<uint32_t>(buffer.GetLength());
    // If the output takes 900 of 1000 bytes the result is 1, although those 900 have already been
    // written.
    return buffer.WriteToStream(*pOutput, -1) == length ? 0 : 1;
}

} // namespace KovaraGL
