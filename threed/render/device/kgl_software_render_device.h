// KovaraGL::KGLSoftwareRenderDevice: the render device whose renderers draw
// on the CPU.  Every device operation succeeds at once or reports that it is
// not supported; its renderer factory makes a software buffered renderer.
// Procedures run at once on the calling thread.
//
// Devices form a class-wide chain (the first one constructed is the head,
// later ones are appended), changed under KSystem::g_csmutexGlobal; the
// software renderer's GetRenderDevice answers the chain's head.
#pragma once

#include "common/kovaragl/opengl/k3d_render_device.h"

namespace KovaraGL {

class NSL_EXPORT KGLSoftwareRenderDevice : public K3DRenderDevice
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSoftwareRenderDevice)

public:
    // Links the device into the chain.
    KGLSoftwareRenderDevice();
    // Unlinks it before the base destructor runs.
    virtual ~KGLSoftwareRenderDevice();

    bool IsContextThread() override;
    // Runs OnBegin, Execute and OnEnd of the procedure on this thread; 0
    // (3 without a procedure).
    int PostProcedure(KSystem::KProcedure *pProcedure, int32_t nMode) override;
    int WaitUntilAsyncAllProcedures(int64_t msecTimeout) override;
    // A new software buffered renderer, owned by the caller; null when
    // memory runs out.
    K3DRenderContextInterface *CreateBufferedRenderer() override;
    int CommitImage(KGLImageObject *pImage, int64_t msecTimeout) override;
    int CommitVertexBuffer(K3DVertexBufferInterface *pBuffer, int64_t msecTimeout) override;
    int ReleaseImage(KGLImageObject *pImage, int64_t msecTimeout) override;
    int ReleaseVertexBuffer(K3DVertexBufferInterface *pBuffer, int64_t msecTimeout) override;
    // Features 3, largest texture 32767, one texture image; the rest 0.
    int GetCapabilities(Capabilities &capabilities) override;
    K3DCustomShader *CreateCustomShader() override;
    K3DCustomShader *GetShader(const wchar_t *pwszName) override;
    int CompileCustomShader(K3DCustomShader *pShader, const DescriptionBlock &block,
                            K3DShaderProgressInterface *pProgress) override;
    int LoadCustomShaderBinary(K3DCustomShader *pShader, const K3DShaderBinary &binary,
                               K3DShaderProgressInterface *pProgress) override;
    int GetCustomShaderBinary(K3DShaderBinary &binary, K3DCustomShader *pShader) override;
    void BeginFrameStatistics() override;
    void EndFrameStatistics() override;
    void ReportStatistics(Statistics *pStatistics) override;

    // The chain: linking a device already in it and unlinking one that is
    // not change nothing.
    void LinkDevice();
    void UnlinkDevice();
    static KGLSoftwareRenderDevice *GetFirstDevice();
    KGLSoftwareRenderDevice *GetNextDevice() const { return m_pNextDevice; }

protected:
    KGLSoftwareRenderDevice *m_pNextDevice;
};

} // namespace KovaraGL
