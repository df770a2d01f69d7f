// Shader assets: one program per render device, the entry dropped when the
// device goes, and a shader that fails to build built and traced once.
#include <gtest/gtest.h>

#include "tests/support/threed/recording_shader.h"
#include "tests/support/trace_capture.h"
#include "threed/model/k3d_custom_shader.h"
#include "win32/kovara/ksys_procedure.h"
#include "threed/composer/k3d_composer_user_shader.h"

#include <string>

using namespace KovaraGL;
typedef K3DSceneComposer SC;

namespace {

// Builds at once on the calling thread and counts its compiles.
class RecordingDevice : public K3DRenderDevice
{
public:
    int compiles = 0;
    // What each compile answers: 0 lets the build succeed, 1 makes it fail.
    int compileResult = 0;
    // Done here and not left to the base destructor, because by then virtual calls no longer reach
    // this class's overrides.
    ~RecordingDevice() { RemoveAllCustomShaders(); }
    bool IsContextThread() override { return true; }
    // Runs the whole procedure before returning, so a build is finished when GetProgram comes back
    // and the wait below has nothing to do.
    int PostProcedure(KSystem::KProcedure *pProcedure, int32_t) override
    {
        pProcedure->OnBegin();
        pProcedure->Execute();
        pProcedure->OnEnd();
        return 0;
    }
    int WaitUntilAsyncAllProcedures(int64_t) override { return 0; }
    K3DRenderContextInterface *CreateBufferedRenderer() override { return nullptr; }
    int CommitImage(KGLImageObject *, int64_t) override { return 1; }
    int CommitVertexBuffer(K3DVertexBufferInterface *, int64_t) override { return 1; }
    int ReleaseImage(KGLImageObject *, int64_t) override { return 1; }
    int ReleaseVertexBuffer(K3DVertexBufferInterface *, int64_t) override { return 1; }
    int GetCapabilities(Capabilities &) override { return 1; }
    K3DCustomShader *CreateCustomShader() override { return new ThreeDTest::RecordingShader; }
    K3DCustomShader *GetShader(const wchar_t *) override { return nullptr; }
    int CompileCustomShader(K3DCustomShader *, const DescriptionBlock &, K3DShaderProgressInterface *) override
    {
        ++compiles;
        return compileResult;
    }
    int LoadCustomShaderBinary(K3DCustomShader *, const K3DShaderBinary &, K3DShaderProgressInterface *) override
    {
        return 1;
    }
    int GetCustomShaderBinary(K3DShaderBinary &, K3DCustomShader *) override { return 1; }
    void BeginFrameStatistics() override {}
    void EndFrameStatistics() override {}
    void ReportStatistics(Statistics *) override {}

    int NotifyCount()
    {
        int n = 0;
        // The first node is the head of the list and is not counted, so a device without listeners
        // gives 0.
        for (Notify *p = GetFirstNotify()->GetNext(); p != nullptr; p = p->GetNext())
            ++n;
        return n;
    }
};

TEST(ComposerUserShader, OneProgramPerDeviceDroppedWithTheDevice)
{
    // Names of their own: the devices' program-binary cache is shared.
    SC::UserShader shader(L"comp214_glow_once");
    // On the heap so that it can go in the middle of the test while the second device lives on.
    RecordingDevice *pFirst = new RecordingDevice;
    RecordingDevice second;
    K3DCustomShader *pProgram = shader.GetProgram(pFirst, nullptr, nullptr);
    ASSERT_NE(nullptr, pProgram);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pProgram, shader.GetProgram(pFirst, nullptr, nullptr));
    EXPECT_NE(nullptr, shader.GetProgram(&second, nullptr, nullptr));
    // Four requests to the first device cost at most one compile; the repeats are answered from
    // its entry.
    EXPECT_LE(pFirst->compiles, 1);
    EXPECT_EQ(2u, shader.GetEntryCount());
    EXPECT_EQ(1, pFirst->NotifyCount());
    EXPECT_EQ(1, second.NotifyCount());
    // The device goes: its entry leaves the table and the device's list.
    pFirst->NotifyReleaseDevice();
    EXPECT_EQ(0, pFirst->NotifyCount());
    // Only the first device's entry has gone; the second one's is untouched.
    EXPECT_EQ(1u, shader.GetEntryCount());
    delete pFirst;
    // Empties the table and also takes the shader's node off the second device's list, while that
    // device still exists.
    shader.ReleaseAllPrograms();
    EXPECT_EQ(0, second.NotifyCount());
    EXPECT_EQ(0u, shader.GetEntryCount());
}

TEST(ComposerUserShader, AFailedBuildIsTriedOnceUntilTheDescriptorChanges)
{
    RecordingDevice device;
    device.compileResult = 1;
    // On the heap so that it can be deleted before the device, the reverse of the order in the
    // test above.
    SC::UserShader *pShader = new SC::UserShader(L"comp214_broken");
    nolvix_test::TraceCapture trace;
    KSystem::KString strLog;
    EXPECT_EQ(nullptr, pShader->GetProgram(&device, &strLog, nullptr));
    // The number of compiles in one failed build is left open; what matters is that the hundred
    // further requests do not add to it.
    const int nCompiles = device.compiles;
    EXPECT_GE(nCompiles, 1);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(nullptr, pShader->GetProgram(&device, nullptr, nullptr));
    EXPECT_EQ(nCompiles, device.compiles);
    // The failed build keeps its entry and its node on the device, although there is no program to
    // return.
    EXPECT_EQ(1u, pShader->GetEntryCount());
    EXPECT_EQ(1, device.NotifyCount());
    const std::string &text = trace.Text();
    size_t nTraced = 0;
    // The search resumes one character past each hit, so every occurrence is counted and a second
    // trace of the same failure would show.
    for (size_t at = text.find("error shader: 'comp214_broken'"); at != std::string::npos;
         at = text.find("error shader: 'comp214_broken'", at + 1))
        ++nTraced;
    EXPECT_EQ(1u, nTraced);
    // A changed descriptor is built again, and may succeed.
    device.compileResult = 0;
    // Without this call the remembered failure would still answer, and the device's new result
    // would never be asked for.
    pShader->NoteDescriptorChanged();
    EXPECT_NE(nullptr, pShader->GetProgram(&device, nullptr, nullptr));
    // The rebuild leaves a single node; a second one would mean that the device had been
    // registered twice.
    EXPECT_EQ(1, device.NotifyCount());
    // The shader goes before the device: its node leaves the list.
    delete pShader;
    EXPECT_EQ(0, device.NotifyCount());
}

} // namespace
