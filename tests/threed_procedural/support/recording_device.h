// A render device for the mesh-buffer tests that records each vertex
// buffer commit with its wait limit and answers 0; every other operation
// does nothing.
#pragma once

#include "common/kovaragl/opengl/k3d_render_device.h"
#include "win32/kovara/ksys_procedure.h"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace procedural_test {

using namespace KovaraGL;

// Lets mesh-buffer code run without a graphics context: posted procedures execute at once on the
// caller's thread, and vertex buffer commits are listed rather than carried out. Tests then read
// m_commits to see which buffers were committed, in which order and with what wait limit.
class RecordingDevice : public K3DRenderDevice
{
public:
    ~RecordingDevice() override { RemoveAllCustomShaders(); }
    bool IsContextThread() override { return true; }
    int PostProcedure(KSystem::KProcedure *pProcedure, int32_t) override
    {
        // The whole procedure has run by the time this returns, which is why the wait for
        // outstanding procedures below can answer at once. What Execute returns is dropped, and
        // the caller gets 0 regardless.
        pProcedure->OnBegin();
        pProcedure->Execute();
        pProcedure->OnEnd();
        return 0;
    }
    int WaitUntilAsyncAllProcedures(int64_t) override { return 0; }
    K3DRenderContextInterface *CreateBufferedRenderer() override { return nullptr; }
    int CommitImage(KGLImageObject *, int64_t) override { return 1; }
    int CommitVertexBuffer(K3DVertexBufferInterface *pBuffer, int64_t msecTimeout) override
    {
        // Commits may come from several threads, so the append is locked; a test reading the list
        // while such threads run must take m_mutex too.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commits.emplace_back(pBuffer, msecTimeout);
        return 0;
    }
    int ReleaseImage(KGLImageObject *, int64_t) override { return 1; }
    int ReleaseVertexBuffer(K3DVertexBufferInterface *, int64_t) override { return 1; }
    int GetCapabilities(Capabilities &) override { return 1; }
    K3DCustomShader *CreateCustomShader() override { return nullptr; }
    K3DCustomShader *GetShader(const wchar_t *) override { return nullptr; }
    int CompileCustomShader(K3DCustomShader *, const DescriptionBlock &, K3DShaderProgressInterface *) override
    {
        return 1;
    }
    int LoadCustomShaderBinary(K3DCustomShader *, const K3DShaderBinary &, K3DShaderProgressInterface *) override
    {
        return 1;
    }
    int GetCustomShaderBinary(K3DShaderBinary &, K3DCustomShader *) override { return 1; }
    void BeginFrameStatistics() override {}
    void EndFrameStatistics() override {}
    void ReportStatistics(Statistics *) override {}

    std::mutex m_mutex;
    std::vector<std::pair<K3DVertexBufferInterface *, int64_t>> m_commits;
};

} // namespace procedural_test
