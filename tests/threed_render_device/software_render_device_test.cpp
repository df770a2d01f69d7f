// The software render device: procedures on the calling thread, the
// renderer factory, the capability record, the unsupported shader
// operations and the class-wide device chain.
#include "threed/render/device/kgl_software_render_device.h"

#include "threed/render/k3d_software_buffered_renderer.h"
#include "threed/render/k3d_software_renderer.h"
#include "win32/kovara/ksys_procedure.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using namespace KovaraGL;

namespace {

// Each callback appends one letter, so a single string comparison checks which callbacks ran, how
// often and in what order. The log is not cleared between runs, so reusing one procedure shows
// every run so far.
class RecordingProcedure : public KSystem::KProcedure
{
public:
    std::string log;
    void OnBegin() override { log += "B"; }
    int Execute() override
    {
        log += "E";
        return 0;
    }
    void OnEnd() override { log += "O"; }
};

} // namespace

TEST(SoftwareRenderDevice, ProceduresRunAtOnceInOrder)
{
    KGLSoftwareRenderDevice device;
    EXPECT_TRUE(device.IsContextThread());
    RecordingProcedure procedure;
    // The log is read straight after an asynchronous post with no wait between, so the procedure
    // must have finished before PostProcedure returned. The synchronous post then adds a second
    // "BEO" to the same log.
    EXPECT_EQ(device.PostProcedure(&procedure, K3DRenderDevice::procedureAsync), 0);
    EXPECT_EQ(procedure.log, "BEO");
    EXPECT_EQ(device.PostProcedure(&procedure, K3DRenderDevice::procedureSync), 0);
    EXPECT_EQ(procedure.log, "BEOBEO");
    // A null procedure is refused with 3, which sets it apart from the 0 of a procedure that ran.
    EXPECT_EQ(device.PostProcedure(nullptr, 0), 3);
    EXPECT_EQ(device.WaitUntilAsyncAllProcedures(100), 0);
}

TEST(SoftwareRenderDevice, FactoryCapabilitiesAndUnsupportedShaders)
{
    KGLSoftwareRenderDevice device;
    // The caller owns the renderer that the factory returns, hence the unique_ptr.
    std::unique_ptr<K3DRenderContextInterface> renderer(device.CreateBufferedRenderer());
    ASSERT_NE(renderer, nullptr);
    EXPECT_TRUE(renderer->IsKindOf(&K3DSoftwareBufferedRenderer::m_RuntimeClass));

    K3DRenderDevice::Capabilities capabilities;
    // The fill makes a forgotten field visible: a word that GetCapabilities leaves alone would
    // read 0xCDCDCDCD instead of the expected value.
    std::memset(&capabilities, 0xCD, sizeof capabilities);
    EXPECT_EQ(device.GetCapabilities(capabilities), 0);
    // 34 words of 4 bytes make 136. If the record changes size this stops the build, because the
    // copy and the table below would no longer cover it.
    static_assert(sizeof capabilities == 136, "34 words");
    uint32_t words[34];
    std::memcpy(words, &capabilities, sizeof words);
    // Words 0, 4 and 7 hold 3, 32767 and 1, and the rest must be zero. The index streamed at the
    // end names the word that failed.
    for (uint32_t i = 0; i < 34; ++i)
        EXPECT_EQ(words[i], i == 0 ? 3u : i == 4 ? 32767u : i == 7 ? 1u : 0u) << i;

    EXPECT_EQ(device.CommitImage(nullptr, 0), 0);
    EXPECT_EQ(device.CommitVertexBuffer(nullptr, 0), 0);
    EXPECT_EQ(device.ReleaseImage(nullptr, 0), 0);
    EXPECT_EQ(device.ReleaseVertexBuffer(nullptr, 0), 0);
    EXPECT_EQ(device.CreateCustomShader(), nullptr);
    EXPECT_EQ(device.GetShader(L"GAUSSIAN_BLUR_1X9"), nullptr);
    K3DRenderDevice::DescriptionBlock block;
    std::memset(&block, 0, sizeof block);
    EXPECT_EQ(device.CompileCustomShader(nullptr, block, nullptr), 1);
    // The binary record is only passed through (the device reads none of it).
    alignas(8) unsigned char storage[256] = {};
    K3DShaderBinary &binary = *reinterpret_cast<K3DShaderBinary *>(storage);
    EXPECT_EQ(device.LoadCustomShaderBinary(nullptr, binary, nullptr), 1);
    EXPECT_EQ(device.GetCustomShaderBinary(binary, nullptr), 1);
    K3DRenderDevice::Statistics statistics;
    std::memset(&statistics, 0x5A, sizeof statistics);
    device.BeginFrameStatistics();
    device.EndFrameStatistics();
    device.ReportStatistics(&statistics);
    // The 0x5A pattern survives, so reporting leaves frameCount untouched even after a begin and
    // end pair.
    EXPECT_EQ(statistics.frameCount, 0x5A5A5A5A);
}

TEST(SoftwareRenderDevice, ChainAndTheRenderersDevice)
{
    // The renderer is built before any device and looks the device up on each call. Its answer
    // therefore follows the head of the chain below: none, first, second, first's turn again, and
    // none at the end.
    K3DSoftwareRenderer renderer;
    EXPECT_EQ(renderer.GetRenderDevice(0, 0), nullptr);
    {
        KGLSoftwareRenderDevice first;
        EXPECT_EQ(KGLSoftwareRenderDevice::GetFirstDevice(), &first);
        EXPECT_EQ(renderer.GetRenderDevice(0, 0), &first);
        {
            KGLSoftwareRenderDevice second;
            EXPECT_EQ(KGLSoftwareRenderDevice::GetFirstDevice(), &first);
            EXPECT_EQ(first.GetNextDevice(), &second);
            // Linking twice changes nothing; unlinking twice neither.
            second.LinkDevice();
            // The first device is already linked, so this must not move it behind second or close
            // the chain into a ring.
            first.LinkDevice();
            EXPECT_EQ(first.GetNextDevice(), &second);
            EXPECT_EQ(second.GetNextDevice(), nullptr);
            first.UnlinkDevice();
            first.UnlinkDevice();
            EXPECT_EQ(KGLSoftwareRenderDevice::GetFirstDevice(), &second);
            EXPECT_EQ(renderer.GetRenderDevice(0, 0), &second);
            EXPECT_EQ(second.GetNextDevice(), nullptr);
            // A device that was unlinked rejoins at the tail, so the order is now second, first,
            // although first was constructed earlier.
            first.LinkDevice();
            EXPECT_EQ(second.GetNextDevice(), &first);
            // The buffered renderer answers its renderer's device.
            K3DSoftwareBufferedRenderer buffered;
            EXPECT_EQ(buffered.GetRenderDevice(0, 0), &second);
        }
        // Leaving the inner scope destroyed second, and its destructor took it out of the chain.
        // That makes first the head again with nothing after it.
        EXPECT_EQ(KGLSoftwareRenderDevice::GetFirstDevice(), &first);
        EXPECT_EQ(first.GetNextDevice(), nullptr);
    }
    EXPECT_EQ(KGLSoftwareRenderDevice::GetFirstDevice(), nullptr);
    EXPECT_EQ(renderer.GetRenderDevice(0, 0), nullptr);
}
