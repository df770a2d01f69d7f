// The shader asset: one program entry per render device, kept with the
// device's notification list.
#include "threed/composer/k3d_composer_user_shader.h"

#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_global_lock.h"
#include "threed/model/k3d_custom_shader.h"

// Builds a custom shader from the descriptor on a device's first request and hands the same result
// back on later ones. A request looks in an array sorted by device address, builds when nothing
// usable is there, then stores the outcome, failures included, in a container registered with the
// device. A stored program is returned as it is, while a stored failure is retried once the
// descriptor's change count has moved on. Entries go when the device reports its release or the
// shader is destroyed.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::UserShader, KovaraGL::K3DRenderDevice::ShaderDescriptor)

namespace KovaraGL {

// Runs under the global lock in each delete made here, and also for a container whose insertion
// failed and which was never passed to AddNotify.
K3DSceneComposer::UserShader::NotifyContainer::~NotifyContainer()
{
    K3DRenderDevice::RemoveNotify(this);
}

void K3DSceneComposer::UserShader::NotifyContainer::OnReleaseDevice(K3DRenderDevice *pDevice)
{
    // Deletes this container.
    m_pShader->OnContextReleased(pDevice);
}

K3DSceneComposer::UserShader::UserShader(const wchar_t *pwszName)
    : m_strName(pwszName != nullptr ? pwszName : L""), m_nChange(0)
{}

K3DSceneComposer::UserShader::~UserShader()
{
    ReleaseAllPrograms();
}

int K3DSceneComposer::UserShader::ReadShader(KSystem::KXMLDocument *pElement)
{
    const int nResult = ReadDescriptor(pElement);
    // Counted whatever the read returned, so that a failure stored earlier is tried again with the
    // descriptor as it now stands.
    NoteDescriptorChanged();
    return nResult;
}

void K3DSceneComposer::UserShader::NoteDescriptorChanged()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    ++m_nChange;
}

// Either target may be null. Callers come here only for a container without a program, so a
// successful request leaves the caller's strings untouched.
void K3DSceneComposer::UserShader::CopyFailure(const NotifyContainer &container, KSystem::KString *pErrorLog,
                                               KSystem::KString *pSource)
{
    if (pErrorLog != nullptr)
        *pErrorLog = container.m_strErrorLog;
    if (pSource != nullptr)
        *pSource = container.m_strErrorSource;
}

// Binary search by device address; on a miss it returns -1 and gives the index that keeps the
// array sorted. With entries at 0x10, 0x20 and 0x30, a search for 0x28 moves nLow to 2, then nHigh
// to 2, and reports 2. The caller must hold m_lock.
int K3DSceneComposer::UserShader::FindEntry(K3DRenderDevice *pDevice, uint32_t *pnInsert) const
{
    uint32_t nLow = 0, nHigh = m_entries.GetLength();
    while (nLow < nHigh)
    {
        const uint32_t nMiddle = (nLow + nHigh) / 2;
        const uintptr_t key = (uintptr_t)m_entries[nMiddle].m_pDevice;
        if (key == (uintptr_t)pDevice)
            return (int)nMiddle;
        if (key < (uintptr_t)pDevice)
            nLow = nMiddle + 1;
        else
            nHigh = nMiddle;
    }
    if (pnInsert != nullptr)
        *pnInsert = nLow;
    return -1;
}

K3DCustomShader *K3DSceneComposer::UserShader::GetProgram(K3DRenderDevice *pDevice, KSystem::KString *pErrorLog,
                                                          KSystem::KString *pSource)
{
    if (pDevice == nullptr)
        return nullptr;
    const wchar_t *pwszName = m_strName.GetLength() != 0 ? m_strName.GetTerminatedText() : L"";
    uint32_t nChange = 0;
    {
        // The device walks its notification list under the engine-wide
        // lock and drops entries from there: that lock always comes first.
        KGLGlobalLock global;
        KSystem::KCriticalSectionLock lock(&m_lock);
        // Read before the build and stored with its result. If the count goes from 3 to 4 while a
        // build is failing, the failure is kept under 3, so the next request sees the mismatch and
        // builds again.
        nChange = m_nChange;
        const int nIndex = FindEntry(pDevice, nullptr);
        if (nIndex >= 0)
        {
            NotifyContainer *pContainer = m_entries[(uint32_t)nIndex].m_pContainer;
            // A failure stands until the descriptor changes.
            if (pContainer->m_pProgram != nullptr || pContainer->m_nChange == nChange)
            {
                if (pContainer->m_pProgram == nullptr)
                    CopyFailure(*pContainer, pErrorLog, pSource);
                return pContainer->m_pProgram;
            }
            m_entries.RemoveAt((uint32_t)nIndex);
            delete pContainer;
        }
    }
    // Built outside the lock: the device may build on its own thread.
    KSystem::KString strLog, strSource;
    K3DCustomShader *pProgram = pDevice->BuildCustomShader(pwszName, this, &strLog, &strSource);
    if (pProgram == nullptr)
        KSystem::Trace("error shader: '%ls'\n", pwszName);
    KGLGlobalLock global;
    KSystem::KCriticalSectionLock lock(&m_lock);
    uint32_t nInsert = 0;
    // Searched afresh because the array may have changed while the locks were released; nInsert is
    // valid only until m_lock is dropped.
    const int nIndex = FindEntry(pDevice, &nInsert);
    // Another thread built for the device meanwhile: its entry stands.
    if (nIndex >= 0)
    {
        NotifyContainer *pOther = m_entries[(uint32_t)nIndex].m_pContainer;
        if (pOther->m_pProgram == nullptr)
            CopyFailure(*pOther, pErrorLog, pSource);
        return pOther->m_pProgram;
    }
    if (pProgram == nullptr)
    {
        if (pErrorLog != nullptr)
            *pErrorLog = strLog;
        if (pSource != nullptr)
            *pSource = strSource;
    }
    NotifyContainer *pContainer = new NotifyContainer(this, pDevice, pProgram, nChange);
    pContainer->m_strErrorLog = strLog;
    pContainer->m_strErrorSource = strSource;
    if (m_entries.InsertAt(nInsert, Entry{pDevice, pContainer}) < 0)
    {
        delete pContainer;
        return pProgram;
    }
    // Registered only once the entry is in the array, so that a release notice finds the entry to
    // remove.
    pDevice->AddNotify(pContainer);
    return pProgram;
}

void K3DSceneComposer::UserShader::ReleaseAllPrograms()
{
    KGLGlobalLock global;
    KSystem::KCriticalSectionLock lock(&m_lock);
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i)
        delete m_entries[i].m_pContainer;
    m_entries.Resize(0);
}

// During the device's own walk the thread already holds the global lock and takes it again here. A
// device without an entry is ignored.
void K3DSceneComposer::UserShader::OnContextReleased(K3DRenderDevice *pDevice)
{
    KGLGlobalLock global;
    KSystem::KCriticalSectionLock lock(&m_lock);
    const int nIndex = FindEntry(pDevice, nullptr);
    if (nIndex < 0)
        return;
    NotifyContainer *pContainer = m_entries[(uint32_t)nIndex].m_pContainer;
    m_entries.RemoveAt((uint32_t)nIndex);
    delete pContainer;
}

// Counts devices whose build failed as well as those with a program.
uint32_t K3DSceneComposer::UserShader::GetEntryCount()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    return m_entries.GetLength();
}

} // namespace KovaraGL
