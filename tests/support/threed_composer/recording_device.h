// A render device for composer tests and the mutation harness that runs
// every procedure at once on the calling thread and counts what it is
// handed: committed images and vertex buffers, shader compiles (which
// fail, so that a program is built once and its failure kept).
#pragma once

#include "common/kovaragl/opengl/k3d_render_device.h"
#include "tests/support/threed/recording_shader.h"
#include "win32/kovara/ksys_procedure.h"

#include <cstdint>

namespace nolvix_test {

class ComposerRecordingDevice : public KovaraGL::K3DRenderDevice
{
public:
    int images = 0;
    int buffers = 0;
    int compiles = 0;
    // The capability answer's feature bits.
    uint32_t features = 0;
    ~ComposerRecordingDevice() { RemoveAllCustomShaders(); }
    bool IsContextThread() override { return true; }
    int PostProcedure(KSystem::KProcedure *pProcedure, int32_t) override
    {
        pProcedure->OnBegin();
        pProcedure->Execute();
        pProcedure->OnEnd();
        return 0;
    }
    int WaitUntilAsyncAllProcedures(int64_t) override { return 0; }
    KovaraGL::K3DRenderContextInterface *CreateBufferedRenderer() override { return nullptr; }
    int CommitImage(KovaraGL::KGLImageObject *, int64_t) override
    {
        ++images;
        return 0;
    }
    int CommitVertexBuffer(KovaraGL::K3DVertexBufferInterface *, int64_t) override
    {
        ++buffers;
        return 0;
    }
    int ReleaseImage(KovaraGL::KGLImageObject *, int64_t) override { return 1; }
    int ReleaseVertexBuffer(KovaraGL::K3DVertexBufferInterface *, int64_t) override { return 1; }
    int GetCapabilities(Capabilities &capabilities) override
    {
        capabilities.featureFlags = features;
        return 0;
    }
    KovaraGL::K3DCustomShader *CreateCustomShader() override { return new ThreeDTest::RecordingShader; }
    KovaraGL::K3DCustomShader *GetShader(const wchar_t *) override { return nullptr; }
    int CompileCustomShader(KovaraGL::K3DCustomShader *, const DescriptionBlock &,
                            KovaraGL::K3DShaderProgressInterface *) override
    {
        ++compiles;
        return 1;
    }
    int LoadCustomShaderBinary(KovaraGL::K3DCustomShader *, const KovaraGL::K3DShaderBinary &,
                               KovaraGL::K3DShaderProgressInterface *) override
    {
        return 1;
    }
    int GetCustomShaderBinary(KovaraGL::K3DShaderBinary &, KovaraGL::K3DCustomShader *) override { return 1; }
    void BeginFrameStatistics() override {}
    void EndFrameStatistics() override {}
    void ReportStatistics(Statistics *) override {}
};

} // namespace nolvix_test
