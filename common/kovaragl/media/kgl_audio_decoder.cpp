/*
 * Keeps a shared list of decoder prototypes and picks one that can open a given sound. Registered
 * prototypes are asked for fresh instances, and an instance that opens the path or stream is
 * handed to the caller, while one that fails is deleted. The list is reached under the global lock
 * and is created by the first registration. The interface's helpers supply extension handling,
 * file opening and cleared information, and an adapter forwards each call to an attached decoder,
 * with fixed answers when none is attached.
 */
#include "common/kovaragl/media/kgl_audio_decoder.h"

#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/kgl_global_lock.h"

#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLAudioDecoderInterface, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLAudioDecoder, KovaraGL::KGLAudioDecoderInterface)

namespace KovaraGL {

// Null until the first registration and again after Release; a later registration starts a new
// list.
KSystem::KObjectArray<KGLAudioDecoderInterface> *KGLAudioDecoderManager::m_arrayAudioDecoder = nullptr;

// Interface ----------------------------------------------------------------------

KGLAudioDecoderInterface::~KGLAudioDecoderInterface() {}

bool KGLAudioDecoderInterface::IsSupportedExtension(const wchar_t *)
{
    return false;
}

// Returns the text after the last dot of the final path component. For "song.ogg" the dot is at 4
// and the end at 8, so 3 characters are taken.
KSystem::KString KGLAudioDecoderInterface::GetExtension(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return KSystem::KString();
    int dot = -1;
    int i = 0;
    for (; pwszPath[i] != 0; ++i)
    {
        // A separator forgets earlier dots, so the dot in "dir.old/song" is not taken for an
        // extension.
        if (pwszPath[i] == L'\\' || pwszPath[i] == L'/')
            dot = -1;
        else if (pwszPath[i] == L'.')
            dot = i;
    }
    if (dot < 0)
        return KSystem::KString();
    return KSystem::KString(pwszPath + dot + 1, i - dot - 1);
}

// Folds only the letters A to Z, so the result does not depend on the locale; other characters
// must match exactly. The scan ends at the first difference or at the common terminator, and so
// reads past neither string.
bool KGLAudioDecoderInterface::IsSameExtension(const wchar_t *pwszExtension, const wchar_t *pwszExpected)
{
    if (pwszExtension == nullptr || pwszExpected == nullptr)
        return false;
    for (int i = 0;; ++i)
    {
        wchar_t a = pwszExtension[i];
        wchar_t b = pwszExpected[i];
        if (a >= L'A' && a <= L'Z')
            a = static_cast<wchar_t>(a - L'A' + L'a');
        if (b >= L'A' && b <= L'Z')
            b = static_cast<wchar_t>(b - L'A' + L'a');
        if (a != b)
            return false;
        if (a == 0)
            return true;
    }
}

KSystem::KFileInterface *KGLAudioDecoderInterface::OpenSoundFile(const wchar_t *pwszPath,
                                                                 KSystem::KEnvironmentInterface *pEnvironment)
{
    if (pwszPath == nullptr)
        return nullptr;
    // A given environment has the only say: when it cannot open the path, there is no second
    // attempt through the global function.
    if (pEnvironment != nullptr)
        return pEnvironment->OpenFile(pwszPath, kOpenFlags);
    return KSystem::OpenFile(pwszPath, kOpenFlags);
}

void KGLAudioDecoderInterface::ClearInfo(KGLAudioDecoderInfo &info)
{
    info.flags = 0;
    info.reserved = 0;
    // -1 marks the loop points as unset, since 0 would be a real sample position.
    info.loopStart = -1;
    info.loopEnd = -1;
    // The string pointers are overwritten, not freed, so a caller must not leave strings here that
    // it still has to release.
    info.pwszTitle = nullptr;
    info.pwszVocalPlayer = nullptr;
    info.pwszComposer = nullptr;
    info.pwszArranger = nullptr;
}

// Adapter ------------------------------------------------------------------------

KGLAudioDecoder::~KGLAudioDecoder()
{
    if (m_bOwned)
        delete m_pDecoder;
}

void KGLAudioDecoder::AttachDecoder(KGLAudioDecoderInterface *pDecoder, bool bOwned)
{
    // Attaching the same decoder again must not delete it; that call only changes who owns it.
    // Attaching null detaches the current decoder, deleting it if owned.
    if (m_bOwned && m_pDecoder != pDecoder)
        delete m_pDecoder;
    m_pDecoder = pDecoder;
    m_bOwned = bOwned;
}

bool KGLAudioDecoder::IsSupportedExtension(const wchar_t *pwszExtension)
{
    // Without a decoder every extension is accepted, although opening then fails.
    return m_pDecoder == nullptr || m_pDecoder->IsSupportedExtension(pwszExtension);
}

KGLAudioDecoderInterface *KGLAudioDecoder::CreateInstance()
{
    // The new object comes from the attached decoder itself and is not wrapped in another adapter.
    return m_pDecoder != nullptr ? m_pDecoder->CreateInstance() : nullptr;
}

int KGLAudioDecoder::Open(const wchar_t *pwszPath, KSystem::KEnvironmentInterface *pEnvironment)
{
    return m_pDecoder != nullptr ? m_pDecoder->Open(pwszPath, pEnvironment) : 1;
}

int KGLAudioDecoder::OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile)
{
    // With no decoder attached the file is not touched, even when bDeleteFile is set, so it
    // remains the caller's.
    return m_pDecoder != nullptr ? m_pDecoder->OpenFile(pFile, bDeleteFile) : 1;
}

int KGLAudioDecoder::Close()
{
    // Closing with nothing attached counts as success, unlike opening.
    return m_pDecoder != nullptr ? m_pDecoder->Close() : 0;
}

int KGLAudioDecoder::GetFormat(KGLSoundFormat &format)
{
    return m_pDecoder != nullptr ? m_pDecoder->GetFormat(format) : 1;
}

int KGLAudioDecoder::GetOptinalInfo(KGLAudioDecoderInfo &info)
{
    return m_pDecoder != nullptr ? m_pDecoder->GetOptinalInfo(info) : 1;
}

int64_t KGLAudioDecoder::GetTotalLength()
{
    return m_pDecoder != nullptr ? m_pDecoder->GetTotalLength() : 0;
}

int KGLAudioDecoder::SeekPosition(int64_t nSample)
{
    return m_pDecoder != nullptr ? m_pDecoder->SeekPosition(nSample) : 1;
}

uint32_t KGLAudioDecoder::DecodeNext()
{
    return m_pDecoder != nullptr ? m_pDecoder->DecodeNext() : 0;
}

uint32_t KGLAudioDecoder::ReadDecodedBuffer(void *pBuffer, uint32_t nBytes, uint32_t nOffset)
{
    return m_pDecoder != nullptr ? m_pDecoder->ReadDecodedBuffer(pBuffer, nBytes, nOffset) : 0;
}

// Registry -----------------------------------------------------------------------

namespace {

// Creates the registry when it does not exist; the caller holds the lock.
bool EnsureRegistry()
{
    // A reference to the static pointer, so that the assignment below stores the new list in the
    // manager and not in a local copy.
    auto *&pArray = KGLAudioDecoderManager::m_arrayAudioDecoder;
    if (pArray == nullptr)
        pArray = new (std::nothrow) KSystem::KObjectArray<KGLAudioDecoderInterface>();
    return pArray != nullptr;
}

// The prototype at index i, or null; the caller holds the lock.
KGLAudioDecoderInterface *PrototypeAt(uint32_t i)
{
    auto *pArray = KGLAudioDecoderManager::m_arrayAudioDecoder;
    // The null returned past the end is what stops the search loops below, which have no separate
    // count.
    return pArray != nullptr && i < pArray->GetLength() ? (*pArray)[i] : nullptr;
}

// Makes a decoder of the prototype and opens the path with it; null (the
// decoder deleted) when it does not open.
KGLAudioDecoderInterface *OpenWith(KGLAudioDecoderInterface *pPrototype, const wchar_t *pwszPath,
                                   KSystem::KEnvironmentInterface *pEnvironment)
{
    // Works on a fresh instance, so a failed attempt leaves no opened state behind in the
    // prototype.
    KGLAudioDecoderInterface *pDecoder = pPrototype != nullptr ? pPrototype->CreateInstance() : nullptr;
    if (pDecoder == nullptr)
        return nullptr;
    if (pDecoder->Open(pwszPath, pEnvironment) == 0)
        return pDecoder;
    delete pDecoder;
    return nullptr;
}

} // namespace

void KGLAudioDecoderManager::Release()
{
    // Taken out under the lock, deleted outside it.
    KSystem::KObjectArray<KGLAudioDecoderInterface> *pArray;
    {
        KGLGlobalLock lock;
        pArray = m_arrayAudioDecoder;
        // Cleared while the lock is still held, so other threads find no list by the time the
        // deletion begins.
        m_arrayAudioDecoder = nullptr;
    }
    delete pArray;
}

void KGLAudioDecoderManager::RegisterDecoder(KGLAudioDecoderInterface *pDecoder)
{
    // A null entry would end the search loops early and hide the prototypes behind it, so none may
    // enter the list.
    if (pDecoder == nullptr)
        return;
    KGLGlobalLock lock;
    // Inserting at the front makes the latest registration the first one tried. The call takes
    // over the decoder in every case: if the list cannot be created or extended, the decoder is
    // deleted here, and the caller must not use it afterwards.
    if (!EnsureRegistry() || m_arrayAudioDecoder->InsertAt(0, pDecoder) < 0)
        delete pDecoder;
}

uint32_t KGLAudioDecoderManager::GetDecoderCount()
{
    KGLGlobalLock lock;
    // The count holds only while the lock does; another thread may change the list right after the
    // return.
    return m_arrayAudioDecoder != nullptr ? m_arrayAudioDecoder->GetLength() : 0;
}

KGLAudioDecoderInterface *KGLAudioDecoderManager::GetDecoderAt(uint32_t index)
{
    KGLGlobalLock lock;
    // Hands out the prototype itself, not a new instance, so the caller must not delete it.
    return PrototypeAt(index);
}

KGLAudioDecoderInterface *KGLAudioDecoderManager::FindDecoderForExtension(const wchar_t *pwszExtension)
{
    KGLGlobalLock lock;
    for (uint32_t i = 0; KGLAudioDecoderInterface *pPrototype = PrototypeAt(i); ++i)
    {
        // The first claimant decides: if it cannot create an instance, null is returned without
        // asking the others. The new decoder has not opened anything yet.
        if (pPrototype->IsSupportedExtension(pwszExtension))
            return pPrototype->CreateInstance();
    }
    return nullptr;
}

KGLAudioDecoderInterface *KGLAudioDecoderManager::CreateDecoder(const wchar_t *pwszPath,
                                                                KSystem::KEnvironmentInterface *pEnvironment)
{
    // Held through all the attempts to open, so Release cannot take the list away while a
    // prototype is in use.
    KGLGlobalLock lock;
    if (m_arrayAudioDecoder == nullptr || pwszPath == nullptr)
        return nullptr;
    // By extension: only the first prototype that claims it is tried.
    const KSystem::KString extension = KGLAudioDecoderInterface::GetExtension(pwszPath);
    const wchar_t *pwszExtension = extension.GetLength() != 0 ? extension.GetBuffer() : L"";
    for (uint32_t i = 0; KGLAudioDecoderInterface *pPrototype = PrototypeAt(i); ++i)
    {
        if (!pPrototype->IsSupportedExtension(pwszExtension))
            continue;
        if (KGLAudioDecoderInterface *pDecoder = OpenWith(pPrototype, pwszPath, pEnvironment))
            return pDecoder;
        // A claimant that cannot open the path ends this pass only. The second pass starts from
        // the front again, so the same prototype gets another attempt in its turn.
        break;
    }
    // By content, every prototype in order.
    for (uint32_t i = 0; KGLAudioDecoderInterface *pPrototype = PrototypeAt(i); ++i)
    {
        if (KGLAudioDecoderInterface *pDecoder = OpenWith(pPrototype, pwszPath, pEnvironment))
            return pDecoder;
    }
    return nullptr;
}

KGLAudioDecoderInterface *KGLAudioDecoderManager::CreateDecoder(KSystem::KFileInterface *pFile, bool bDeleteFile)
{
    KGLGlobalLock lock;
    if (pFile == nullptr)
        return nullptr;
    for (uint32_t i = 0; KGLAudioDecoderInterface *pPrototype = PrototypeAt(i); ++i)
    {
        KGLAudioDecoderInterface *pDecoder = pPrototype->CreateInstance();
        if (pDecoder == nullptr)
            continue;
        // Taken before each attempt, because opening may read from the stream. After the last
        // refusal the stream is sought back here too, and the file stays with the caller even if
        // bDeleteFile was set.
        const uint64_t position = pFile->GetPosition();
        if (pDecoder->OpenFile(pFile, bDeleteFile) == 0)
            return pDecoder;
        // The failed decoder did not take the file: every decoder sees it
        // from the same position.
        pFile->Seek(static_cast<int64_t>(position), KSystem::KFileInterface::seekBegin);
        delete pDecoder;
    }
    return nullptr;
}

} // namespace KovaraGL
