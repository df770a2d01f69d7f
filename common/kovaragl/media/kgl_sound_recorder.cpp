/*
 * Creates a recording back end on demand and passes recording calls to it, with static helpers for
 * packing device names and checking formats. The two creator pointers are process-wide and are
 * read and replaced under the global lock; the back-end pointer and its ownership flag belong to
 * one recorder and are used without a lock. EnumerateDevices and Open make the back end, so one of
 * them comes first: before that, the other operations answer with a fixed value and create
 * nothing.
 */
#include "common/kovaragl/media/kgl_sound_recorder.h"

#include "common/kovaragl/kgl_global_lock.h"

#include <cwchar>
#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSoundRecorderInterface, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSoundRecorder, KovaraGL::KGLSoundRecorderInterface)

namespace KovaraGL {

namespace {

// Both start as constant null before any dynamic initialiser runs, so a creator installed during
// static initialisation is not overwritten later.
KGLSoundRecorder::Creator g_recorderCreator = nullptr;
KGLSoundRecorder::Creator g_defaultRecorderCreator = nullptr;

const uint32_t kNameBufferCharacters = 65536;

} // namespace

KGLSoundRecorderInterface::~KGLSoundRecorderInterface() {}

int KGLSoundRecorderInterface::EnumerateDeviceNames(KSystem::KObjectArray<KSystem::KString> &arrayNames)
{
    // The buffer is zeroed so that a back end that writes nothing leaves an empty first name and
    // the loop below does not run.
    std::vector<wchar_t> buffer(kNameBufferCharacters, L'\0');
    int nCount = EnumerateDevices(buffer.data(), kNameBufferCharacters);
    // The names run up to the first empty one; the buffer's last character
    // is never written by a whole name, so the scan stops inside it.
    uint32_t nAt = 0;
    while (nAt < kNameBufferCharacters && buffer[nAt] != L'\0')
    {
        // For "Mic", 0, "Line", 0 the scan visits offsets 0 and 4 and stops at 9, where the zero
        // fill begins.
        const wchar_t *pwszName = &buffer[nAt];
        size_t nLength = wcsnlen(pwszName, kNameBufferCharacters - nAt);
        KSystem::KString *pName = new KSystem::KString(pwszName, static_cast<int>(nLength));
        // A string the array refuses still belongs to this method; the returned count does not
        // reflect that loss.
        if (arrayNames.Add(pName) < 0)
            delete pName;
        nAt += static_cast<uint32_t>(nLength) + 1;
    }
    return nCount;
}

bool KGLSoundRecorderInterface::IsRecordableFormat(const KGLSoundFormat *pFormat)
{
    return pFormat != nullptr && pFormat->frequency != 0 && pFormat->channels != 0 && pFormat->channels <= 0xFFFF &&
           (pFormat->bitsPerSample == 8 || pFormat->bitsPerSample == 16);
}

bool KGLSoundRecorderInterface::AppendDeviceName(wchar_t *pwszNames, uint32_t nCapacity, uint32_t &nUsed,
                                                 const wchar_t *pwszName)
{
    // The check of nUsed keeps the subtraction below from wrapping. With capacity 10 and nUsed 4,
    // a five-letter name needs 6 characters and fits; a six-letter one is refused and nothing
    // changes.
    if (pwszNames == nullptr || pwszName == nullptr || nUsed >= nCapacity)
        return false;
    size_t nLength = wcslen(pwszName);
    if (nLength + 1 > nCapacity - nUsed)
        return false;
    wmemcpy(pwszNames + nUsed, pwszName, nLength);
    pwszNames[nUsed + nLength] = L'\0';
    nUsed += static_cast<uint32_t>(nLength) + 1;
    return true;
}

KGLSoundRecorder::~KGLSoundRecorder()
{
    SetRecorder(nullptr, false);
}

void KGLSoundRecorder::SetRecorder(KGLSoundRecorderInterface *pRecorder, bool owns)
{
    // Passing the back end already held does not delete it, so a caller can change only its
    // ownership.
    if (m_pRecorder != nullptr && m_flagOwnsRecorder && m_pRecorder != pRecorder)
        delete m_pRecorder;
    m_pRecorder = pRecorder;
    m_flagOwnsRecorder = pRecorder != nullptr && owns;
}

KGLSoundRecorder::Creator KGLSoundRecorder::SetRecorderCreator(Creator creator)
{
    KGLGlobalLock lock;
    Creator previous = g_recorderCreator;
    // A new creator affects only recorders that have no back end yet.
    g_recorderCreator = creator;
    return previous;
}

KGLSoundRecorder::Creator KGLSoundRecorder::SetDefaultRecorderCreator(Creator creator)
{
    KGLGlobalLock lock;
    Creator previous = g_defaultRecorderCreator;
    g_defaultRecorderCreator = creator;
    return previous;
}

bool KGLSoundRecorder::EnsureRecorder()
{
    if (m_pRecorder != nullptr)
        return true;
    Creator creator = nullptr;
    {
        KGLGlobalLock lock;
        creator = g_recorderCreator != nullptr ? g_recorderCreator : g_defaultRecorderCreator;
    }
    // The back end is made outside the lock: the default one asks the
    // device enumerator.
    KGLSoundRecorderInterface *pRecorder = creator != nullptr ? creator() : nullptr;
    // Nothing is stored on failure, so the next EnumerateDevices or Open tries again.
    if (pRecorder == nullptr)
        return false;
    SetRecorder(pRecorder, true);
    return true;
}

int KGLSoundRecorder::EnumerateDevices(wchar_t *pwszNames, uint32_t nCapacity)
{
    return EnsureRecorder() ? m_pRecorder->EnumerateDevices(pwszNames, nCapacity) : 0;
}

int KGLSoundRecorder::Open(int nDevice, const KGLSoundFormat *pFormat)
{
    return EnsureRecorder() ? m_pRecorder->Open(nDevice, pFormat) : 1;
}

int KGLSoundRecorder::Close()
{
    // Closing a recorder without a back end counts as success, whereas Stop then reports 1.
    return m_pRecorder != nullptr ? m_pRecorder->Close() : 0;
}

int KGLSoundRecorder::PrepareStream(uint32_t nBytes)
{
    return m_pRecorder != nullptr ? m_pRecorder->PrepareStream(nBytes) : 1;
}

uint32_t KGLSoundRecorder::Read(void *pBuffer, uint32_t nBytes)
{
    return m_pRecorder != nullptr ? m_pRecorder->Read(pBuffer, nBytes) : 0;
}

int KGLSoundRecorder::Start(uint32_t nParam1, uint32_t nParam2)
{
    return m_pRecorder != nullptr ? m_pRecorder->Start(nParam1, nParam2) : 1;
}

int KGLSoundRecorder::Stop()
{
    return m_pRecorder != nullptr ? m_pRecorder->Stop() : 1;
}

int KGLSoundRecorder::GetVolume(float *pVolumes, uint32_t nCount)
{
    return m_pRecorder != nullptr ? m_pRecorder->GetVolume(pVolumes, nCount) : 1;
}

int KGLSoundRecorder::SetVolume(const float *pVolumes, uint32_t nCount)
{
    return m_pRecorder != nullptr ? m_pRecorder->SetVolume(pVolumes, nCount) : 1;
}

bool KGLSoundRecorder::IsRecording()
{
    return m_pRecorder != nullptr && m_pRecorder->IsRecording();
}

} // namespace KovaraGL
