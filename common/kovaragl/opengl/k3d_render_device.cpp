/*
 * Keeps a render device's list of notification nodes and its table of custom shaders, and
 * publishes the device's entry points through the process-wide device hook. The list hangs from a
 * sentinel member, so insertion and removal need no special case for an empty list. List and
 * shader operations run under the global lock, which stays held while nodes receive their notices.
 * Hook entries are free functions that forward to the device they are given, and a static object
 * installs them during start-up, before any device is needed.
 */
#include "common/kovaragl/opengl/k3d_render_device.h"

#include "common/kovaragl/kgl_global_lock.h"
#include "threed/model/k3d_device_hook.h"

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DRenderDevice, KSystem::KObject)

//
// Notify
//

void K3DRenderDevice::Notify::OnDeviceNotify(K3DRenderDevice *) {}

// Takes no lock itself, so AddNotify holds the global lock around it. The node must not be in a
// list already, because its old neighbours are not repaired here.
void K3DRenderDevice::Notify::InsertAfter(Notify *pNode)
{
    pNode->m_pNext = m_pNext;
    pNode->m_pPrevious = this;
    if (m_pNext != nullptr)
        m_pNext->m_pPrevious = pNode;
    m_pNext = pNode;
}

// Clearing both links at the end makes a second call harmless, so RemoveNotify accepts a node that
// is in no list.
void K3DRenderDevice::Notify::Unlink()
{
    if (m_pNext != nullptr)
        m_pNext->m_pPrevious = m_pPrevious;
    if (m_pPrevious != nullptr)
        m_pPrevious->m_pNext = m_pNext;
    m_pPrevious = nullptr;
    m_pNext = nullptr;
}

K3DRenderDevice::Notify::~Notify()
{
    if (IsLinked())
    {
        // A node deleted during its own notice gets here while the notifying loop already holds
        // the lock on the same thread, so the lock has to allow nested entry.
        KGLGlobalLock lock;
        Unlink();
    }
}

void K3DRenderDevice::FirstNotify::OnReleaseDevice(K3DRenderDevice *) {}

//
// K3DRenderDevice
//

K3DRenderDevice::K3DRenderDevice() : m_pProgressInterface(nullptr) {}

K3DRenderDevice::~K3DRenderDevice()
{
    RemoveAllCustomShaders();
    m_customShaders.ReleaseBuffer();
    // The sentinel member unlinks itself when it is destroyed after this.
}

void K3DRenderDevice::SetShaderProgressInterface(K3DShaderProgressInterface *pInterface)
{
    m_pProgressInterface = pInterface;
}

void K3DRenderDevice::AddNotify(Notify *pNode)
{
    if (pNode == nullptr)
        return;
    KGLGlobalLock lock;
    // New nodes go directly behind the sentinel, so the latest is notified first: adding A and
    // then B gives the order B, A.
    m_firstNotify.InsertAfter(pNode);
}

void K3DRenderDevice::RemoveNotify(Notify *pNode)
{
    if (pNode == nullptr)
        return;
    KGLGlobalLock lock;
    pNode->Unlink();
}

void K3DRenderDevice::NotifyReleaseDevice()
{
    KGLGlobalLock lock;
    for (Notify *pNode = m_firstNotify.GetNext(); pNode != nullptr;)
    {
        // The node may unlink or delete itself during its notice.
        Notify *pNext = pNode->GetNext();
        // A notice may remove its own node but must leave the following one in place, as pNext has
        // already been read.
        pNode->OnReleaseDevice(this);
        pNode = pNext;
    }
}

void K3DRenderDevice::NotifyDevice()
{
    KGLGlobalLock lock;
    for (Notify *pNode = m_firstNotify.GetNext(); pNode != nullptr;)
    {
        Notify *pNext = pNode->GetNext();
        pNode->OnDeviceNotify(this);
        pNode = pNext;
    }
}

K3DCustomShader *K3DRenderDevice::FindCustomShader(const wchar_t *pwszId)
{
    KGLGlobalLock lock;
    // The lock covers the lookup only; it no longer protects the returned shader once this
    // returns.
    return m_customShaders.GetAs(pwszId);
}

int K3DRenderDevice::RegisterCustomShader(const wchar_t *pwszId, K3DCustomShader *pShader)
{
    KGLGlobalLock lock;
    // Insert reports a negative index on failure, which becomes 1; any valid index, including 0,
    // becomes the success code 0.
    return m_customShaders.Insert(pwszId, pShader) >= 0 ? 0 : 1;
}

void K3DRenderDevice::RemoveCustomShader(const wchar_t *pwszId)
{
    KGLGlobalLock lock;
    const int index = m_customShaders.FindIndex(pwszId);
    if (index >= 0)
        m_customShaders.RemoveAt((uint32_t)index, 1);
}

void K3DRenderDevice::RemoveAllCustomShaders()
{
    KGLGlobalLock lock;
    m_customShaders.RemoveAll();
}

uint32_t K3DRenderDevice::GetCustomShaderCount()
{
    KGLGlobalLock lock;
    return m_customShaders.GetLength();
}

//
// Device hook
//

namespace {

int HookCommitImage(K3DRenderDevice *pDevice, KGLImageObject *pImage, int64_t msecTimeout)
{
    // A null device yields the failure code 1 instead of a call.
    return pDevice != nullptr ? pDevice->CommitImage(pImage, msecTimeout) : 1;
}

K3DRenderContextInterface *HookCreateRenderer(K3DRenderDevice *pDevice)
{
    return pDevice != nullptr ? pDevice->CreateBufferedRenderer() : nullptr;
}

int HookCommitVertexBuffer(K3DRenderDevice *pDevice, K3DVertexBufferInterface *pBuffer, int64_t msecTimeout)
{
    return pDevice != nullptr ? pDevice->CommitVertexBuffer(pBuffer, msecTimeout) : 1;
}

int HookReleaseVertexBuffer(K3DRenderDevice *pDevice, K3DVertexBufferInterface *pBuffer, int64_t msecTimeout)
{
    return pDevice != nullptr ? pDevice->ReleaseVertexBuffer(pBuffer, msecTimeout) : 1;
}

// The record this area installs: a copy of the one in place with the
// device's entries set, so the entries of the renderers' area survive in
// whichever order the two start.
K3DDeviceHook s_hookDevice = {};

// Must stay below s_hookDevice: statics in one source file are initialised in order of
// declaration, so the record is ready before this constructor fills it.
struct DeviceRegistration
{
    DeviceRegistration() { K3DRenderDevice::InstallDeviceHook(); }
} s_registration;

} // namespace

void K3DRenderDevice::InstallDeviceHook()
{
    const K3DDeviceHook *pCurrent = GetDeviceHook();
    // When the record in place is already this one, the copy is skipped and entries set earlier
    // are kept.
    if (pCurrent != nullptr && pCurrent != &s_hookDevice)
        s_hookDevice = *pCurrent;
    s_hookDevice.m_pfnCommitImage = &HookCommitImage;
    s_hookDevice.m_pfnCreateDeviceRenderer = &HookCreateRenderer;
    s_hookDevice.m_pfnCommitVertexBuffer = &HookCommitVertexBuffer;
    s_hookDevice.m_pfnReleaseVertexBuffer = &HookReleaseVertexBuffer;
    SetDeviceHook(&s_hookDevice);
}

void K3DRenderDevice::InstallMultiVariantDrawEntry(bool (*pfnIsMultiVariantDraw)())
{
    KGLGlobalLock lock;
    const K3DDeviceHook *pCurrent = GetDeviceHook();
    if (pCurrent != nullptr && pCurrent != &s_hookDevice)
        s_hookDevice = *pCurrent;
    // Changes this one entry only; the device entries stay as the record in place had them.
    s_hookDevice.m_pfnIsMultiVariantDraw = pfnIsMultiVariantDraw;
    SetDeviceHook(&s_hookDevice);
}

} // namespace KovaraGL
