// The render device's own parts with a fake device: custom-shader builds
// (once per id, on the device thread or at once there, refused posts,
// failures, the program-binary cache tried first), the notification chain
// (nodes that delete themselves during a broadcast, nodes outliving the
// device) and the device hook's entries.
#include "common/kovaragl/opengl/k3d_render_device.h"

#include "common/kovaragl/opengl/k3d_shader_descriptor.h"
#include "common/kovaragl/opengl/k3d_shader_parameter_interface.h"
#include "tests/kovaragl_opengl/shader_peer_fixtures.h"
#include "tests/support/codec/code_stream_helpers.h"
#include "tests/support/threed/recording_shader.h"
#include "threed/model/k3d_device_hook.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovaragl/opengl/k3d_shader_binary.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using KovaraGL::K3DCustomShader;
using KovaraGL::K3DRenderDevice;
using KovaraGL::K3DShaderBinary;
using KovaraGL::K3DShaderBinaryLibrary;
using ThreeDTest::RecordingShader;

namespace {

typedef K3DRenderDevice::ShaderDescriptor Descriptor;

// Stands in for a real driver. The base class's build, notification and hook code runs for real
// and ends in these overrides, which log the call or return a preset result. Tests steer outcomes
// through the public fields before a call and read the records afterwards.
class FakeDevice : public K3DRenderDevice
{
public:
    ~FakeDevice()
    {
        // Workers run procedures against this object, so they must finish before any member goes
        // away. A std::thread destroyed while still joinable would also end the process through
        // std::terminate.
        for (std::thread &worker : m_workers)
            worker.join();
        // The registered shaders report their deletion into this object.
        RemoveAllCustomShaders();
    }

    // The answer is a flag set by the test, not a comparison of thread ids, so a worker thread
    // gets the same answer as the test's own thread.
    bool IsContextThread() override { return m_bOnThread; }
    int PostProcedure(KSystem::KProcedure *pProcedure, int32_t nMode) override
    {
        // Recorded before the refusal check, so a refused post still leaves its mode in m_modes.
        m_modes.push_back(nMode);
        if (m_bRefuse)
            return 1;
        // Both conditions are needed for an inline run. Any other mode, or a sync post while
        // m_bOnThread is false, goes to a new worker.
        if (nMode == procedureSync && m_bOnThread)
        {
            Run(pProcedure, false);
            return 0;
        }
        // The post may return before the procedure has run, so pProcedure has to stay valid until
        // Run has called OnEnd on it.
        m_workers.emplace_back([this, pProcedure] { Run(pProcedure, true); });
        return 0;
    }
    int WaitUntilAsyncAllProcedures(int64_t) override { return 0; }
    KovaraGL::K3DRenderContextInterface *CreateBufferedRenderer() override
    {
        ++m_nRenderers;
        // A made-up address that is only compared, never dereferenced; the hook test looks for the
        // same value.
        return reinterpret_cast<KovaraGL::K3DRenderContextInterface *>(0x5000);
    }
    int CommitImage(KovaraGL::KGLImageObject *pImage, int64_t msecTimeout) override
    {
        // The address is logged in decimal, so an image at 0x100 with timeout 10 gives
        // "CommitImage 256 10". The results 7, 8 and 9 of the commit and release calls differ, so
        // a hook entry wired to the wrong method shows up.
        m_calls.push_back("CommitImage " + std::to_string((uintptr_t)pImage) + " " + std::to_string(msecTimeout));
        return 7;
    }
    int CommitVertexBuffer(KovaraGL::K3DVertexBufferInterface *pBuffer, int64_t msecTimeout) override
    {
        m_calls.push_back("CommitVertexBuffer " + std::to_string((uintptr_t)pBuffer) + " " +
                          std::to_string(msecTimeout));
        return 8;
    }
    int ReleaseImage(KovaraGL::KGLImageObject *, int64_t) override { return 0; }
    int ReleaseVertexBuffer(KovaraGL::K3DVertexBufferInterface *pBuffer, int64_t msecTimeout) override
    {
        m_calls.push_back("ReleaseVertexBuffer " + std::to_string((uintptr_t)pBuffer) + " " +
                          std::to_string(msecTimeout));
        return 9;
    }
    int GetCapabilities(Capabilities &) override { return 0; }
    K3DCustomShader *CreateCustomShader() override
    {
        RecordingShader *pShader = new RecordingShader;
        // The shader reports its deletion through this pointer into the device, so it must be
        // deleted while the device's fields still exist.
        pShader->m_pDeleted = &m_bShaderDeleted;
        // Kept for inspection only. After a failed build the shader has been deleted and this
        // pointer must not be followed.
        m_pLastShader = pShader;
        return pShader;
    }
    K3DCustomShader *GetShader(const wchar_t *pwszName) override
    {
        // The match is exact, and a null name gives null. The result is the address of a member,
        // so a caller must not delete it.
        return pwszName != nullptr && std::wstring(pwszName) == L"BUILT_IN" ? &m_builtIn : nullptr;
    }
    int CompileCustomShader(K3DCustomShader *pShader, const DescriptionBlock &block,
                            KovaraGL::K3DShaderProgressInterface *) override
    {
        ++m_nCompiles;
        m_nCompiledFlags = block.flags;
        // The texts are left on the shader itself, where the base class has to fetch them before
        // it deletes the failed shader. The casts hold because CreateCustomShader makes nothing
        // but RecordingShader objects.
        if (m_nCompileResult != 0)
        {
            static_cast<RecordingShader *>(pShader)->m_log = L"0:1: syntax error";
            static_cast<RecordingShader *>(pShader)->m_source = L"void main() {";
        }
        return m_nCompileResult;
    }
    int LoadCustomShaderBinary(K3DCustomShader *, const K3DShaderBinary &binary,
                               KovaraGL::K3DShaderProgressInterface *) override
    {
        uint32_t nSize = 0;
        const uint8_t *pData = binary.GetBinaryData(&nSize);
        // Copied before the preset result is returned, so m_loaded shows the bytes offered even
        // when the load is refused.
        m_loaded.assign(pData, pData + nSize);
        return m_nLoadResult;
    }
    int GetCustomShaderBinary(K3DShaderBinary &binary, K3DCustomShader *) override
    {
        const uint32_t format[4] = {1, 0, 0x77, 0};
        // 16 is the byte size of the four format words, and 3 leaves out the terminating zero of
        // "new". The cache test seeds the same format with "old", so the bytes alone tell a fresh
        // binary from the cached one.
        return binary.SetProgramBinary(format, 16, "new", 3);
    }
    void BeginFrameStatistics() override {}
    void EndFrameStatistics() override {}
    void ReportStatistics(Statistics *) override {}

    bool m_bOnThread = false;
    bool m_bRefuse = false;
    int m_nCompileResult = 0;
    int m_nLoadResult = 0;
    int m_nCompiles = 0;
    int m_nRenderers = 0;
    uint32_t m_nCompiledFlags = 0;
    bool m_bShaderDeleted = false;
    bool m_bRanOnWorker = false;
    RecordingShader *m_pLastShader = nullptr;
    RecordingShader m_builtIn;
    std::vector<int32_t> m_modes;
    std::vector<std::string> m_calls;
    std::vector<uint8_t> m_loaded;

private:
    void Run(KSystem::KProcedure *pProcedure, bool bWorker)
    {
        // Set before OnEnd, so a caller that waits for the procedure's end finds the flag already
        // written.
        m_bRanOnWorker = bWorker;
        pProcedure->OnBegin();
        pProcedure->Execute();
        pProcedure->OnEnd();
    }

    // One thread per post that is not run inline, joined only in the destructor.
    std::vector<std::thread> m_workers;
};

// Fills an out-parameter because ASSERT_EQ needs a function returning void. A failed read leaves
// only this helper; the calling test goes on with the descriptor as it was.
void ReadUniformDescriptor(Descriptor &descriptor)
{
    const char *pszText = ShaderPeer::kDescriptor_uniforms;
    CodecTest::MemoryInput input(std::vector<uint8_t>(pszText, pszText + std::strlen(pszText)));
    KSystem::KXMLDocument document;
    ASSERT_EQ(0, document.ReadDocument(input, nullptr));
    descriptor.ReadDescriptor(document.GetChild(L"shader"));
}

std::wstring Text(const KSystem::KString &str)
{
    // A string without a buffer is replaced by L"", since building a std::wstring from a null
    // pointer is undefined.
    return std::wstring(str.GetBuffer() != nullptr ? str.GetBuffer() : L"", str.GetLength());
}

TEST(RenderDeviceShaders, BuildsOnceOnTheDeviceThreadAndDeclaresTheUniforms)
{
    FakeDevice device;
    Descriptor descriptor;
    ReadUniformDescriptor(descriptor);
    K3DCustomShader *pShader = device.BuildCustomShader(L"water", &descriptor, nullptr, nullptr);
    ASSERT_NE(nullptr, pShader);
    EXPECT_EQ(device.m_pLastShader, pShader);
    EXPECT_TRUE(device.m_bRanOnWorker);
    ASSERT_EQ(1u, device.m_modes.size());
    EXPECT_EQ(K3DRenderDevice::procedureNoRender, device.m_modes[0]);
    EXPECT_EQ(1, device.m_nCompiles);
    EXPECT_EQ(descriptor.flags, device.m_nCompiledFlags);
    ASSERT_EQ(5u, device.m_pLastShader->m_declared.size());
    // Index 1 is the second uniform declared; its count of 4 shows that an array's length is
    // passed on.
    EXPECT_EQ(L"u_maps", device.m_pLastShader->m_declared[1].name);
    EXPECT_EQ(4u, device.m_pLastShader->m_declared[1].count);

    // The second request for the id is answered from the registered shaders: the same pointer
    // comes back, with no further post and no further compile.
    EXPECT_EQ(pShader, device.BuildCustomShader(L"water", &descriptor, nullptr, nullptr));
    EXPECT_EQ(1u, device.m_modes.size());
    EXPECT_EQ(1, device.m_nCompiles);
    EXPECT_EQ(pShader, device.FindCustomShader(L"water"));
    RecordingShader other;
    // A taken id gives 1 and leaves the registry as it was. That matters here because other lives
    // on the stack and the device deletes what it has registered.
    EXPECT_EQ(1, device.MakeCustomShader(L"water", &other, descriptor, nullptr));

    // Without a descriptor the built-in shader of the name is asked for.
    EXPECT_EQ(&device.m_builtIn, device.BuildCustomShader(L"BUILT_IN", nullptr, nullptr, nullptr));
    EXPECT_EQ(nullptr, device.BuildCustomShader(L"NO_SUCH", nullptr, nullptr, nullptr));
    // Only "water" counts; neither the built-in shader nor the unknown name was registered.
    EXPECT_EQ(1u, device.GetCustomShaderCount());
}

TEST(RenderDeviceShaders, OnTheDeviceThreadTheBuildRunsAtOnce)
{
    FakeDevice device;
    device.m_bOnThread = true;
    Descriptor descriptor;
    K3DCustomShader *pShader = device.BuildCustomShader(L"inline", &descriptor, nullptr, nullptr);
    ASSERT_NE(nullptr, pShader);
    ASSERT_EQ(1u, device.m_modes.size());
    EXPECT_EQ(K3DRenderDevice::procedureSync, device.m_modes[0]);
    // The flag is also false when nothing has run, so the check needs the single recorded post
    // above to mean that the build ran inline.
    EXPECT_FALSE(device.m_bRanOnWorker);
}

TEST(RenderDeviceShaders, RefusedAndFailedBuildsGiveNull)
{
    FakeDevice device;
    Descriptor descriptor;
    device.m_bRefuse = true;
    EXPECT_EQ(nullptr, device.BuildCustomShader(L"refused", &descriptor, nullptr, nullptr));
    // A refused post never reaches Run, so the compile count stays at zero.
    EXPECT_EQ(0, device.m_nCompiles);

    device.m_bRefuse = false;
    device.m_nCompileResult = 1;
    KSystem::KString strLog, strSource;
    EXPECT_EQ(nullptr, device.BuildCustomShader(L"broken", &descriptor, &strLog, &strSource));
    EXPECT_EQ(L"0:1: syntax error", Text(strLog));
    EXPECT_EQ(L"void main() {", Text(strSource));
    // The log and source were checked first, as copies that outlive the shader they came from.
    EXPECT_TRUE(device.m_bShaderDeleted);
    EXPECT_EQ(nullptr, device.FindCustomShader(L"broken"));
    EXPECT_EQ(0u, device.GetCustomShaderCount());
}

TEST(RenderDeviceShaders, TheCachedBinaryIsTriedFirst)
{
    K3DShaderBinaryLibrary library;
    K3DShaderBinary *pCached = new K3DShaderBinary;
    const uint32_t format[4] = {1, 0, 0x77, 0};
    pCached->SetProgramBinary(format, 16, "old", 3);
    pCached->SetName(L"cached");
    ASSERT_EQ(0, library.AddBinary(pCached));
    // The default library is shared by the whole process, so the previous one is put back at the
    // end, before the local library is destroyed.
    K3DShaderBinaryLibrary *pPrevious = K3DShaderBinaryLibrary::GetDefault();
    K3DShaderBinaryLibrary::SetDefault(&library);

    Descriptor descriptor;
    {
        // Each block uses a new device. On the first one "cached" would already be registered, and
        // a second build would return it without looking at the cache.
        FakeDevice device;
        ASSERT_NE(nullptr, device.BuildCustomShader(L"cached", &descriptor, nullptr, nullptr));
        EXPECT_EQ(std::vector<uint8_t>({'o', 'l', 'd'}), device.m_loaded);
        EXPECT_EQ(0, device.m_nCompiles);
        EXPECT_EQ(0, device.m_pLastShader->m_nReleases);
    }
    {
        // A binary the driver refuses: released, compiled, and replaced by
        // the new binary.
        FakeDevice device;
        device.m_nLoadResult = 1;
        ASSERT_NE(nullptr, device.BuildCustomShader(L"cached", &descriptor, nullptr, nullptr));
        // The refused load is undone once on the same shader object, which is then compiled.
        EXPECT_EQ(1, device.m_pLastShader->m_nReleases);
        EXPECT_EQ(1, device.m_nCompiles);
        // Still one entry, so the new binary took the place of the old one under its name.
        EXPECT_EQ(1u, library.GetBinaryCount());
        uint32_t nSize = 0;
        const uint8_t *pData = library.FindBinary(L"cached", 1)->GetBinaryData(&nSize);
        EXPECT_EQ(std::string("new"), std::string((const char *)pData, nSize));
    }
    {
        // A compile of a shader new to the cache adds its binary.
        FakeDevice device;
        ASSERT_NE(nullptr, device.BuildCustomShader(L"fresh", &descriptor, nullptr, nullptr));
        EXPECT_NE(nullptr, library.FindBinary(L"fresh", 1));
    }
    K3DShaderBinaryLibrary::SetDefault(pPrevious);
}

class TestNode final : public K3DRenderDevice::Notify
{
public:
    TestNode(std::vector<std::string> *pLog, const char *pszName, bool bDeleteSelf)
        : m_pLog(pLog), m_name(pszName), m_bDeleteSelf(bDeleteSelf)
    {}
    ~TestNode() {}
    void OnReleaseDevice(K3DRenderDevice *) override
    {
        m_pLog->push_back(m_name);
        // Only nodes made with new may pass bDeleteSelf as true. The name is logged first because
        // no member may be touched after the delete.
        if (m_bDeleteSelf)
            delete this;
    }
    void OnDeviceNotify(K3DRenderDevice *) override { m_pLog->push_back("notify " + m_name); }

private:
    std::vector<std::string> *m_pLog;
    std::string m_name;
    bool m_bDeleteSelf;
};

TEST(RenderDeviceChain, BroadcastsSurviveNodesThatDeleteThemselves)
{
    std::vector<std::string> log;
    FakeDevice device;
    // Declared after the device, so both nodes are destroyed while the chain they are linked into
    // still exists.
    TestNode a(&log, "a", false), c(&log, "c", false);
    device.AddNotify(&a);
    device.AddNotify(new TestNode(&log, "b", true));
    device.AddNotify(&c);
    device.NotifyReleaseDevice();
    // AddNotify puts a node at the front, so nodes added as a, b, c are called as c, b, a. That a
    // is still reached shows the walk does not depend on b after calling it.
    EXPECT_EQ(std::vector<std::string>({"c", "b", "a"}), log);
    // b unlinked itself on deletion.
    EXPECT_EQ(&a, c.GetNext());
    EXPECT_EQ(&c, a.GetPrevious());
    log.clear();
    device.NotifyDevice();
    EXPECT_EQ(std::vector<std::string>({"notify c", "notify a"}), log);
    K3DRenderDevice::RemoveNotify(&c);
    EXPECT_FALSE(c.IsLinked());
    // With a as the only node left, it comes after what GetFirstNotify returns, so that call gives
    // the head of the chain and not a registered node.
    EXPECT_EQ(&a, device.GetFirstNotify()->GetNext());
}

TEST(RenderDeviceChain, NodesOutliveTheDevice)
{
    std::vector<std::string> log;
    // Declared outside the device's scope, so the device is destroyed first, with both nodes still
    // linked.
    TestNode x(&log, "x", false), y(&log, "y", false);
    {
        FakeDevice device;
        device.AddNotify(&x);
        device.AddNotify(&y);
    }
    // y was at the front, so its previous link led to the device's head and has to be cleared. The
    // links between x and y stay as they were.
    EXPECT_EQ(nullptr, y.GetPrevious());
    EXPECT_EQ(&x, y.GetNext());
    EXPECT_EQ(&y, x.GetPrevious());
    EXPECT_EQ(nullptr, x.GetNext());
}

TEST(RenderDeviceHook, EntriesReachTheDeviceAndKeepOtherAreasEntries)
{
    const KovaraGL::K3DDeviceHook *pSaved = KovaraGL::GetDeviceHook();
    ASSERT_NE(nullptr, pSaved);
    // Copied by value, so the starting entries survive whatever the installs below write to the
    // record behind pSaved.
    const KovaraGL::K3DDeviceHook saved = *pSaved;
    auto pfnOther = [](int32_t) -> KovaraGL::K3DVertexBufferInterface * { return nullptr; };
    KovaraGL::K3DDeviceHook other = {};
    other.m_pfnCreateRenderVertexBuffer = pfnOther;
    KovaraGL::SetDeviceHook(&other);
    K3DRenderDevice::InstallDeviceHook();
    const KovaraGL::K3DDeviceHook *pHook = KovaraGL::GetDeviceHook();
    // The unary plus turns the captureless lambda into a plain function pointer, giving EXPECT_EQ
    // two pointers to compare.
    EXPECT_EQ(+pfnOther, pHook->m_pfnCreateRenderVertexBuffer);

    FakeDevice device;
    auto *pImage = reinterpret_cast<KovaraGL::KGLImageObject *>(0x100);
    auto *pBuffer = reinterpret_cast<KovaraGL::K3DVertexBufferInterface *>(0x200);
    EXPECT_EQ(7, pHook->m_pfnCommitImage(&device, pImage, 10));
    EXPECT_EQ(8, pHook->m_pfnCommitVertexBuffer(&device, pBuffer, 20));
    EXPECT_EQ(9, pHook->m_pfnReleaseVertexBuffer(&device, pBuffer, 0));
    EXPECT_EQ(reinterpret_cast<KovaraGL::K3DRenderContextInterface *>(0x5000),
              pHook->m_pfnCreateDeviceRenderer(&device));
    EXPECT_EQ(
        std::vector<std::string>({"CommitImage 256 10", "CommitVertexBuffer 512 20", "ReleaseVertexBuffer 512 0"}),
        device.m_calls);
    // With a null device the entries answer by themselves: 1 where a result code is returned, null
    // where a pointer is.
    EXPECT_EQ(1, pHook->m_pfnCommitImage(nullptr, pImage, 10));
    EXPECT_EQ(nullptr, pHook->m_pfnCreateDeviceRenderer(nullptr));
    // Back to the entries the program started with, in the area's own
    // record.
    KovaraGL::SetDeviceHook(&saved);
    K3DRenderDevice::InstallDeviceHook();
    EXPECT_EQ(saved.m_pfnCreateRenderVertexBuffer, KovaraGL::GetDeviceHook()->m_pfnCreateRenderVertexBuffer);
}

TEST(ShaderParameterInterfaces, GaussianWeightsAreNormalisedToTheGain)
{
    float weights[9];
    KovaraGL::K3DGaussianBlurShaderInterface::ComputeWeights(2.0, 1.5, weights);
    double sum = weights[0];
    for (int i = 1; i < 9; ++i)
    {
        // weights[0] counts once and each other weight twice, as for a symmetric kernel of 1 + 2 *
        // 8 = 17 samples. That weighted sum, not the plain sum of the array, must equal the gain
        // of 1.5.
        sum += 2.0 * weights[i];
        EXPECT_LT(weights[i], weights[i - 1]);
    }
    EXPECT_NEAR(1.5, sum, 1e-5);
    // For a width of 2 the ratio is exp(-1.125) / exp(-0.125) = exp(-1), about 0.368. Index 0
    // therefore lies at distance 1 and index 1 at distance 3; distances 0 and 1 would give about
    // 0.882.
    EXPECT_NEAR(std::exp(-0.5 * 9 / 4.0) / std::exp(-0.5 / 4.0), weights[1] / weights[0], 1e-5);
    // A width of zero gives a pass-through kernel: the first weight is exactly 1 and the rest 0,
    // and the gain of 3.0 is not applied.
    KovaraGL::K3DGaussianBlurShaderInterface::ComputeWeights(0.0, 3.0, weights);
    EXPECT_EQ(1.0f, weights[0]);
    for (int i = 1; i < 9; ++i)
        EXPECT_EQ(0.0f, weights[i]);
}

} // namespace
