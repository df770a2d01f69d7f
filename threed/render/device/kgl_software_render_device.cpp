/*
 * Implements a render device that keeps no work queue: commits, releases and waits return 0
 * without doing anything, and custom shader requests end in null or 1. The constructor and
 * destructor maintain a singly linked chain through m_pNextDevice that starts at s_pFirstDevice.
 * Each change to the chain is made under the global lock and ends by publishing the head to
 * K3DSoftwareRenderer, so the two copies of the head agree.
 */
#include "threed/render/device/kgl_software_render_device.h"

#include "common/kovaragl/kgl_global_lock.h"
#include "threed/render/k3d_software_buffered_renderer.h"
#include "threed/render/k3d_software_renderer.h"
#include "win32/kovara/ksys_procedure.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSoftwareRenderDevice, KovaraGL::K3DRenderDevice)

namespace KovaraGL {

namespace {

// The chain's head; the renderers' area keeps its own copy as a plain device
// pointer for GetRenderDevice, set together with this one.
KGLSoftwareRenderDevice *s_pFirstDevice = nullptr;

// Called with the global lock held and after s_pFirstDevice has its final value; otherwise the
// renderers' copy could lag behind the chain.
void PublishHead()
{
    K3DSoftwareRenderer::SetFirstSoftwareDevice(s_pFirstDevice);
}

} // namespace

KGLSoftwareRenderDevice::KGLSoftwareRenderDevice() : m_pNextDevice(nullptr)
{
    LinkDevice();
}

KGLSoftwareRenderDevice::~KGLSoftwareRenderDevice()
{
    UnlinkDevice();
}

void KGLSoftwareRenderDevice::LinkDevice()
{
    KGLGlobalLock lock;
    // Walks the addresses of the links, not the devices, so an empty chain and an append to the
    // last device end in the same store.
    KGLSoftwareRenderDevice **ppLink = &s_pFirstDevice;
    for (; *ppLink != nullptr; ppLink = &(*ppLink)->m_pNextDevice)
        if (*ppLink == this)
            return;
    m_pNextDevice = nullptr;
    *ppLink = this;
    PublishHead();
}

void KGLSoftwareRenderDevice::UnlinkDevice()
{
    KGLGlobalLock lock;
    for (KGLSoftwareRenderDevice **ppLink = &s_pFirstDevice; *ppLink != nullptr; ppLink = &(*ppLink)->m_pNextDevice)
    {
        // With a chain A, B, C, removing A rewrites s_pFirstDevice to B, while removing B rewrites
        // A's link to C; neither needs a special case.
        if (*ppLink == this)
        {
            *ppLink = m_pNextDevice;
            m_pNextDevice = nullptr;
            break;
        }
    }
    PublishHead();
}

KGLSoftwareRenderDevice *KGLSoftwareRenderDevice::GetFirstDevice()
{
    KGLGlobalLock lock;
    return s_pFirstDevice;
}

bool KGLSoftwareRenderDevice::IsContextThread()
{
    return true;
}

// The procedure has completed before this returns, which is why waiting for procedures has nothing
// to do. The mode is ignored, and 0 says only that the procedure ran, not how it went.
int KGLSoftwareRenderDevice::PostProcedure(KSystem::KProcedure *pProcedure, int32_t)
{
    if (pProcedure == nullptr)
        return 3;
    pProcedure->OnBegin();
    pProcedure->Execute();
    pProcedure->OnEnd();
    return 0;
}

int KGLSoftwareRenderDevice::WaitUntilAsyncAllProcedures(int64_t)
{
    return 0;
}

K3DRenderContextInterface *KGLSoftwareRenderDevice::CreateBufferedRenderer()
{
    return new K3DSoftwareBufferedRenderer();
}

int KGLSoftwareRenderDevice::CommitImage(KGLImageObject *, int64_t)
{
    return 0;
}

int KGLSoftwareRenderDevice::CommitVertexBuffer(K3DVertexBufferInterface *, int64_t)
{
    return 0;
}

int KGLSoftwareRenderDevice::ReleaseImage(KGLImageObject *, int64_t)
{
    return 0;
}

int KGLSoftwareRenderDevice::ReleaseVertexBuffer(K3DVertexBufferInterface *, int64_t)
{
    return 0;
}

int KGLSoftwareRenderDevice::GetCapabilities(Capabilities &capabilities)
{
    // Clears the whole structure first, so each capability not set below reads as 0.
    std::memset(&capabilities, 0, sizeof capabilities);
    capabilities.featureFlags = featureNonPowerOfTwo | featureDepthTexture;
    capabilities.maxTextureSize = 32767;
    capabilities.maxTextureImageUnits = 1;
    return 0;
}

K3DCustomShader *KGLSoftwareRenderDevice::CreateCustomShader()
{
    return nullptr;
}

K3DCustomShader *KGLSoftwareRenderDevice::GetShader(const wchar_t *)
{
    return nullptr;
}

int KGLSoftwareRenderDevice::CompileCustomShader(K3DCustomShader *, const DescriptionBlock &,
                                                 K3DShaderProgressInterface *)
{
    return 1;
}

int KGLSoftwareRenderDevice::LoadCustomShaderBinary(K3DCustomShader *, const K3DShaderBinary &,
                                                    K3DShaderProgressInterface *)
{
    return 1;
}

int KGLSoftwareRenderDevice::GetCustomShaderBinary(K3DShaderBinary &, K3DCustomShader *)
{
    return 1;
}

void KGLSoftwareRenderDevice::BeginFrameStatistics() {}

void KGLSoftwareRenderDevice::EndFrameStatistics() {}

void KGLSoftwareRenderDevice::ReportStatistics(Statistics *) {}

} // namespace KovaraGL
