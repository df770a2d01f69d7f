// The OpenGL context: text functions, the chain, the Windows context with
// its live probe and procedure modes, the function thread, the render-state
// shadow and statistics, GLSL programs, the opengl section and the cache
// written at release.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "base/nsl_debug_output.h"
#include "codec/kgl_bit_stream.h"
#include "codec/kgl_qorda_context.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/opengl/kgl_opengl_config.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_shader_program.h"
#include "tests/kovaragl_opengl/gl_test_context.h"
#include "tests/support/child_process.h"
#include "tests/support/test_isolation.h"
#include "win32/kovara/ksys_environment.h"
#include "win32/kovaragl/opengl/k3d_shader_binary.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace KovaraGL;

namespace {

using nolvix_test::TraceCapture;

// A context with no thread of its own, its fields open to the tests.
class PlainContext : public KGLOpenGLContext
{
public:
    bool IsImmediateCommit() override { return true; }
    // No work is ever queued on this class, so the wait has nothing to wait for and answers 0, the
    // value the live tests take as success.
    int WaitUntilAsyncAllProcedures(int64_t) override { return 0; }
    // Feeds a raw extension text straight into the splitter, so the parsing can be tested with no
    // driver and no start.
    void SetExtensions(const char *pszText) { SplitExtensionText(pszText, m_extensions); }
    using KGLOpenGLContext::m_nCubeMapSize;
};

// The Windows context whose probe is adjusted afterwards.
class AdjustedContext : public KGLWin32OpenGLContext
{
public:
    // InitializeContext reads this flag while the context starts, so a test has to set it before
    // Start; a later change has no effect on that start.
    bool m_bNoBinaryFormats = false;
    void InitializeContext() override
    {
        // The real probe goes first, because it would otherwise overwrite the value forced below.
        KGLWin32OpenGLContext::InitializeContext();
        if (m_bNoBinaryFormats)
            m_bProgramBinaryFormats = false;
    }
};

using GLTest::RunSync;

// Starts a live context or skips: Wine here may have no OpenGL driver.
#define START_OR_SKIP(context)                                                                                         \
    if ((context).Start(nullptr) != 0)                                                                                 \
    GTEST_SKIP() << "no OpenGL context: " << ((context).GetFailure() != nullptr ? (context).GetFailure() : "?")

// A growing in-memory output stream.
struct Sink : KSystem::KOutputStream
{
    std::vector<uint8_t> data;
    // Takes the whole block each time and reports n bytes written, so code that writes to it never
    // meets a short write.
    uint32_t Write(const void *p, uint32_t n) override
    {
        data.insert(data.end(), (const uint8_t *)p, (const uint8_t *)p + n);
        return n;
    }
};

// Loads a cache image into the library.
int LoadImage(K3DShaderBinaryLibrary &library, std::vector<uint8_t> bytes, uint32_t nVersion)
{
    // The vector is a by-value parameter and lives until this call returns, so the memory attached
    // below stays valid while LoadFrom reads it.
    KSystem::KMemoryReferenceFile file;
    file.AttachMemory(bytes.data(), (uint32_t)bytes.size());
    return library.LoadFrom(*file.GetInputStream(), nVersion);
}

// Each character is cut to its low byte, so the result is exact for ASCII text only. That is
// enough for the shader texts and messages compared here.
std::string Narrow(const KSystem::KString &s)
{
    std::string out;
    for (uint32_t i = 0; i < s.GetLength(); ++i)
        out += (char)s.CharCodeAt((int)i);
    return out;
}

} // namespace

TEST(GLContextText, VersionParseAndGLSLVersions)
{
    // The version digits may follow other words, as in "OpenGL ES 3.2 Mesa". Null and a text with
    // no digits both fall back to 1.0.
    struct Row
    {
        const char *pszText;
        int major, minor;
    } rows[] = {
        {"2.1.2 NVIDIA 310.4", 2, 1}, {"OpenGL ES 3.2 Mesa", 3, 2}, {nullptr, 1, 0}, {"4.5", 4, 5}, {"x", 1, 0}};
    for (const Row &row : rows)
    {
        // Major starts at 0, so a row that expects 1 also shows that the parser wrote a default
        // rather than leaving its output alone.
        int major = 0, minor = 0;
        KGLOpenGLContext::ParseVersionText(row.pszText, major, minor);
        EXPECT_EQ(row.major, major) << (row.pszText ? row.pszText : "null");
        EXPECT_EQ(row.minor, minor) << (row.pszText ? row.pszText : "null");
    }
    EXPECT_EQ(120, KGLOpenGLContext::GetGLSLVersionOf(2, 1));
    // Versions below 2.0 have no GLSL and give 0, and 2.0 to 3.2 follow their own table. From 3.3
    // on the number follows the version: 4.6 gives 400 + 60 = 460. A minor of two digits is added
    // as it stands, so 4.12 gives 400 + 12 = 412 and not 520.
    const int versions[][3] = {{1, 5, 0},   {2, 0, 110}, {2, 1, 120}, {3, 0, 130}, {3, 1, 140},
                               {3, 2, 150}, {3, 3, 330}, {4, 6, 460}, {4, 12, 412}};
    for (const auto &v : versions)
        EXPECT_EQ(v[2], KGLOpenGLContext::GetGLSLVersionOf(v[0], v[1])) << v[0] << "." << v[1];
}

TEST(GLContextText, ExtensionsSplitAndMatchWholeWords)
{
    PlainContext context;
    // Leading and trailing blanks, a tab, the byte 0xA0 and a CR LF pair all separate words and
    // make no empty entries, which leaves four names. The escape \xA0 ends before the G, since G
    // is not a hexadecimal digit.
    context.SetExtensions("  GL_ARB_multisampleX\tGL_A\xA0GL_B\r\nGL_C ");
    EXPECT_EQ(4u, context.GetExtensionCount());
    // The list holds only the longer name GL_ARB_multisampleX, so a plain substring search would
    // wrongly find this one.
    EXPECT_FALSE(context.HasExtension(L"GL_ARB_multisample"));
    EXPECT_TRUE(context.HasExtension(L"GL_ARB_multisampleX"));
    EXPECT_TRUE(context.HasExtension(L"GL_B"));
    EXPECT_TRUE(context.HasExtension(L"GL_C"));
    EXPECT_FALSE(context.HasExtension(nullptr));
    // This context was never started, so even a name in the built-in style finds no shader; a null
    // name is answered the same way.
    EXPECT_EQ(nullptr, context.GetShader(L"default_phong"));
    EXPECT_EQ(nullptr, context.GetShader(nullptr));
}

TEST(GLContextChain, AppendMoveRemoveAndRunOnEmptyChain)
{
    {
        // Construction alone links a context at the end of the chain: a comes first and b follows
        // it, with no call to AppendToChain.
        PlainContext a;
        PlainContext b;
        EXPECT_EQ(&a, KGLOpenGLContext::GetChainFirst());
        EXPECT_EQ(&b, a.GetChainNext());
        // Appending a context that is already linked changes nothing. If a were linked a second
        // time, the chain would turn into a loop or a would move behind b.
        a.AppendToChain();
        EXPECT_EQ(&a, KGLOpenGLContext::GetChainFirst());
        EXPECT_EQ(&b, a.GetChainNext());
        EXPECT_EQ(nullptr, b.GetChainNext());
        // Removing the last entry must also clear the next pointer of the one before it, or a
        // would still lead to b.
        b.RemoveFromChain();
        EXPECT_EQ(nullptr, a.GetChainNext());
        // At this point b is not in the chain, so the move has to link it in front of a and not
        // merely reorder existing entries.
        KGLOpenGLContext::MoveToChainFront(&b);
        EXPECT_EQ(&b, KGLOpenGLContext::GetChainFirst());
        EXPECT_EQ(&a, b.GetChainNext());
        // Being in the chain does not make a context current; neither of these two was started.
        EXPECT_EQ(nullptr, KGLOpenGLContext::GetCurrentContext());
    }
    // Both objects have left their scope, and their destructors took them out of the chain. A
    // stale first pointer would show here.
    EXPECT_EQ(nullptr, KGLOpenGLContext::GetChainFirst());
    KSystem::KProcedureCaller proc([](void *) {}, nullptr);
    // With an empty chain there is no context to run the procedure on, and the call answers 1
    // instead of waiting.
    EXPECT_EQ(1, KGLOpenGLContext::RunOnContext(&proc));
}

TEST(GLContextLive, ProbeMatchesTheDriver)
{
    AdjustedContext context;
    // The trace has to be open before the start, because the version line looked for below is
    // written while the context starts.
    TraceCapture trace;
    START_OR_SKIP(context);
    GLint major = 0, minor = 0, units[6] = {}, sizes[3] = {}, attribs = 0, drawBuffers = 0;
    // An OpenGL context is current on one thread at a time, so the driver must be asked on the
    // context's own thread. RunSync returns after the lambda has run, which lets it fill these
    // locals by reference.
    ASSERT_EQ(0, RunSync(context, [&] {
                  glGetIntegerv(GL_MAJOR_VERSION, &major);
                  glGetIntegerv(GL_MINOR_VERSION, &minor);
                  glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &units[0]);
                  glGetIntegerv(GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS, &units[1]);
                  glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units[2]);
                  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &sizes[0]);
                  glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &sizes[1]);
                  glGetIntegerv(GL_MAX_CUBE_MAP_TEXTURE_SIZE, &sizes[2]);
                  glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &attribs);
                  glGetIntegerv(GL_MAX_DRAW_BUFFERS, &drawBuffers);
              }));
    EXPECT_EQ(major, context.GetMajorVersion());
    EXPECT_EQ(minor, context.GetMinorVersion());
    K3DRenderDevice::Capabilities caps;
    ASSERT_EQ(0, context.GetCapabilities(caps));
    EXPECT_EQ((uint32_t)units[0], caps.maxTextureImageUnits);
    EXPECT_EQ((uint32_t)units[1], caps.maxVertexTextureImageUnits);
    EXPECT_EQ((uint32_t)units[2], caps.maxCombinedTextureImageUnits);
    EXPECT_EQ((uint32_t)sizes[0], caps.maxTextureSize);
    EXPECT_EQ((uint32_t)sizes[1], caps.max3DTextureSize);
    EXPECT_EQ((uint32_t)sizes[2], caps.maxCubeMapTextureSize);
    EXPECT_EQ((uint32_t)attribs, caps.maxVertexAttributes);
    EXPECT_EQ((uint32_t)drawBuffers, caps.maxDrawBuffers);
    // The four bits together make the mask 0x8E0, and none of them may be set by this probe.
    EXPECT_EQ(0u, caps.featureFlags & (0x20u | 0x40u | 0x80u | 0x800u));
    EXPECT_EQ(1, KGLOpenGLContext::GetInitializedContextCount());
    const std::string text = trace.Text();
    EXPECT_NE(std::string::npos, text.find("identified OpenGL version: "));
    EXPECT_EQ(std::string::npos, text.find("texture free memory"));
    EXPECT_EQ(std::string::npos, text.find("Quad Buffer"));
    if (major >= 4 && minor >= 5)
    {
        // Wine's Mesa (llvmpipe, 4.5 compatibility).
        EXPECT_EQ(450, context.GetGLSLVersion());
        // These four bits add up to 0x605. Masking the flags with the same value leaves other bits
        // free to differ between drivers.
        const uint32_t expected = 0x1 | 0x4 | 0x200 | 0x400;
        EXPECT_EQ(expected, caps.featureFlags & expected);
        // The trace line and bit 0x8000 must tell the same story, whichever way the driver decides
        // it.
        EXPECT_EQ((caps.featureFlags & 0x8000) != 0, text.find("multi variant draw: enabled.\n") != std::string::npos);
    }
    EXPECT_EQ(context.HasCubeMap(), (caps.featureFlags & 0x4) != 0);
    // The object still exists after Stop, yet the count is back to 0 and the chain is empty.
    // Leaving both is therefore the work of Stop and does not wait for the destructor.
    context.Stop();
    EXPECT_EQ(0, KGLOpenGLContext::GetInitializedContextCount());
    EXPECT_EQ(nullptr, KGLOpenGLContext::GetChainFirst());
}

TEST(GLContextLive, PostModesAndRefusalAfterStop)
{
    AdjustedContext context;
    START_OR_SKIP(context);
    // Mode 1 from another thread has run when it returns.
    uint32_t ranOn = 0;
    ASSERT_EQ(0, RunSync(context, [&] { ranOn = GetCurrentThreadId(); }));
    EXPECT_EQ(context.GetContextThreadId(), ranOn);
    EXPECT_NE(GetCurrentThreadId(), ranOn);
    // The current context depends on the calling thread, so the question is put from inside a
    // procedure on the context's thread. The outer lambda only carries the answer back to the
    // test.
    EXPECT_EQ(&context, [&] {
        KGLOpenGLContext *p = nullptr;
        RunSync(context, [&] { p = KGLOpenGLContext::GetCurrentContext(); });
        return p;
    }());
    // Mode 2: a heap procedure that deletes itself is never touched again.
    static std::atomic<int> s_deleted{0};
    // It deletes itself in OnEnd, so whoever runs it must not read any member after that call. The
    // counter is static because a local struct cannot use the automatic variables of the function
    // around it.
    struct SelfDeleting : NSLObject, KSystem::KProcedure
    {
        int Execute() override { return 0; }
        void OnEnd() override
        {
            ++s_deleted;
            delete this;
        }
    };
    // The static counter keeps its value when the test is repeated in one process, so it is set
    // back before use.
    s_deleted = 0;
    EXPECT_EQ(0, context.PostProcedure(new SelfDeleting, K3DRenderDevice::procedureDelayable));
    // The post does not promise that the procedure has already run. The counter may be read only
    // after this wait has answered 0.
    EXPECT_EQ(0, context.WaitUntilAsyncAllProcedures(10000));
    EXPECT_EQ(1, s_deleted.load());
    // Mode 4 signals through the procedure's own event.
    struct Signalling : NSLObject, KSystem::KProcedure
    {
        // The event lives inside the procedure, which sits on the test's stack. The test therefore
        // waits for the signal before it goes on to stop the context.
        KSystem::KSignalEvent done;
        int Execute() override { return 0; }
        void OnEnd() override { done.SetSignal(); }
    } signalling;
    ASSERT_EQ(0, signalling.done.Create(false));
    EXPECT_EQ(0, context.PostProcedure(&signalling, K3DRenderDevice::procedureNoRender));
    EXPECT_EQ(0, signalling.done.Wait(10000));
    context.Stop();
    KSystem::KProcedureCaller proc([](void *) {}, nullptr);
    // A stopped context refuses with 1 in both modes. The synchronous form must not wait for a
    // thread that is gone, and the asynchronous one must not keep a pointer to this stack object.
    EXPECT_EQ(1, context.PostProcedure(&proc, K3DRenderDevice::procedureSync));
    EXPECT_EQ(1, context.PostProcedure(&proc, K3DRenderDevice::procedureAsync));
}

TEST(GLContextLive, TwoContextsOnTwoThreadsFindThemselves)
{
    // Both contexts are live at the same time, so a lookup that merely took the first one in the
    // chain would answer the same context twice.
    AdjustedContext a;
    AdjustedContext b;
    START_OR_SKIP(a);
    START_OR_SKIP(b);
    KGLOpenGLContext *pFromA = nullptr;
    KGLOpenGLContext *pFromB = nullptr;
    RunSync(a, [&] { pFromA = KGLOpenGLContext::GetCurrentContext(); });
    RunSync(b, [&] { pFromB = KGLOpenGLContext::GetCurrentContext(); });
    EXPECT_EQ(&a, pFromA);
    EXPECT_EQ(&b, pFromB);
}

namespace {

// CallFunction takes a plain function with one number as its argument, so the context and the
// results travel through these statics.
KGLOpenGLContext *s_pFunctionContext = nullptr;
uint32_t s_functionThread = 0;
uint32_t s_postedThread = 0;
int s_nestedResult = 0;

int NestedFunction(uint32_t n)
{
    return (int)n + 1;
}

// Runs on the function thread and, halfway through, hands a procedure back to the context thread.
// The result tells the cases apart: 21 gives 42 when the post is accepted, and a refused post
// gives -1.
int LongFunction(uint32_t n)
{
    s_functionThread = GetCurrentThreadId();
    // This procedure lives in the function's own frame, so the post must be finished with it
    // before the function returns.
    KSystem::KProcedureCaller posted([](void *) { s_postedThread = GetCurrentThreadId(); }, nullptr);
    if (s_pFunctionContext->PostToFunctionQueue(&posted, true) != 0)
        return -1;
    return (int)n * 2;
}

// Runs on the context thread while the outer function is still waiting, and calls CallFunction
// again from there. Waiting for the busy function thread at this point would lock both threads.
struct NestingProc : NSLObject, KSystem::KProcedure
{
    int Execute() override
    {
        s_nestedResult = s_pFunctionContext->CallFunction(&NestedFunction, 41);
        return 0;
    }
};

// The outer function answers 5 and the nested one 41 + 1 = 42, so a result delivered to the wrong
// caller would be noticed.
int NestingFunction(uint32_t)
{
    NestingProc proc;
    s_pFunctionContext->PostToFunctionQueue(&proc, true);
    return 5;
}

} // namespace

TEST(GLContextLive, CallFunctionRunsOffTheContextThreadAndAnswersItsResult)
{
    AdjustedContext context;
    START_OR_SKIP(context);
    s_pFunctionContext = &context;
    int nResult = 0;
    // The call starts on the context thread, LongFunction runs on another, and its posted
    // procedure comes back to the first. While it waits for the result, the context thread must go
    // on serving such posts.
    ASSERT_EQ(0, RunSync(context, [&] { nResult = context.CallFunction(&LongFunction, 21); }));
    EXPECT_EQ(42, nResult);
    EXPECT_NE(0u, s_functionThread);
    EXPECT_NE(context.GetContextThreadId(), s_functionThread);
    EXPECT_EQ(context.GetContextThreadId(), s_postedThread);
    // A call made while one runs (from a procedure it handed back) runs in
    // place and answers its result too.
    ASSERT_EQ(0, RunSync(context, [&] { nResult = context.CallFunction(&NestingFunction, 0); }));
    EXPECT_EQ(5, nResult);
    EXPECT_EQ(42, s_nestedResult);
    // Off the context thread: at once, its result.
    s_functionThread = 0;
    // Called from the test thread, LongFunction runs right here. With no function call in progress
    // its post is refused, so the answer is -1 and not 3 * 2 = 6.
    EXPECT_EQ(-1, context.CallFunction(&LongFunction, 3));
    EXPECT_EQ(GetCurrentThreadId(), s_functionThread);
    KSystem::KProcedureCaller proc([](void *) {}, nullptr);
    // The function queue takes procedures only while a function is running; outside such a call
    // the post answers 1.
    EXPECT_EQ(1, context.PostToFunctionQueue(&proc, true));
}

TEST(GLContextLive, RenderStateShadowAndStatistics)
{
    AdjustedContext context;
    START_OR_SKIP(context);
    GLint source = 0, cull = 0, depth = 1;
    // The flags start at the opposite of what is expected, so a query that did not run cannot pass
    // as a correct start state.
    GLboolean blend = GL_FALSE, culling = GL_FALSE, depthTest = GL_TRUE;
    RunSync(context, [&] {
        blend = glIsEnabled(GL_BLEND);
        culling = glIsEnabled(GL_CULL_FACE);
        depthTest = glIsEnabled(GL_DEPTH_TEST);
        glGetIntegerv(GL_CULL_FACE_MODE, &cull);
        glGetIntegerv(GL_DEPTH_WRITEMASK, &depth);
        // Behind the shadow's back: the mode in force makes no call.
        glBlendFunc(GL_ZERO, GL_ZERO);
        // Blend mode 2 is already in force after the start. The shadow sees no change and skips
        // the driver, so GL_ZERO from the line above is still there when the source factor is read
        // back.
        context.SetBlendMode(2);
        glGetIntegerv(GL_BLEND_SRC, &source);
    });
    EXPECT_TRUE(blend);
    EXPECT_TRUE(culling);
    EXPECT_FALSE(depthTest);
    EXPECT_EQ(GL_BACK, cull);
    EXPECT_EQ(0, depth);
    EXPECT_EQ(GL_ZERO, source);
    RunSync(context, [&] {
        // Mode 5 differs from the shadowed mode, so this call does reach the driver and replaces
        // the factor set by hand.
        context.SetBlendMode(5);
        glGetIntegerv(GL_BLEND_SRC, &source);
    });
    EXPECT_EQ(GL_DST_COLOR, source);
    // The index is the primitive kind. Kinds 0, 1 and 6 are all drawn as points.
    const uint32_t modes[] = {GL_POINTS,    GL_POINTS,         GL_LINES, GL_LINE_STRIP,
                              GL_TRIANGLES, GL_TRIANGLE_STRIP, GL_POINTS};
    for (int kind = 0; kind < 7; ++kind)
        EXPECT_EQ(modes[kind], KGLOpenGLContext::GetPrimitiveMode(kind)) << kind;
    uint32_t target = 0;
    // Unit 32 is past the end of the table and is refused. Unit 0 exists but has nothing bound,
    // which is also answered with false.
    EXPECT_FALSE(context.GetTextureBinding(32, &target));
    EXPECT_FALSE(context.GetTextureBinding(0, &target));
    // The address 0x40 belongs to no object, so this call may only record the pointer and must not
    // read through it.
    context.SetTextureBinding(3, reinterpret_cast<KGLOpenGLTextureBuffer *>(0x40), 0x8513);
    EXPECT_TRUE(context.GetTextureBinding(3, &target));
    EXPECT_EQ(0x8513u, target);
    KGLImageBuffer image;
    // A line of 300 pixels at 32 bits takes 1200 bytes, and 300 lines take 360000. The capacity
    // expected below is the next power of two, 524288, since 262144 would be too small.
    context.GetScratchImage(image, 0, 32, 300, 300);
    EXPECT_EQ(524288u, context.GetScratchCapacity());
    EXPECT_EQ(1200, image.pitchLine);
    EXPECT_NE(nullptr, image.ptrBuffer);
    context.BeginFrameStatistics();
    // Counters belong to the frame opened by BeginFrameStatistics, so they are set between the
    // begin and the end. Frames with 6 and 2 calls give an average of 8 / 2 = 4.0 and a maximum of
    // 6.
    context.GetCurrentStatistics().drawCalls = 6;
    context.EndFrameStatistics();
    context.BeginFrameStatistics();
    context.GetCurrentStatistics().drawCalls = 2;
    context.EndFrameStatistics();
    {
        TraceCapture trace;
        context.ReportStatistics(nullptr);
        EXPECT_NE(std::string::npos,
                  trace.Text().find("OpenGL log during 2 frames;\n  draw call:              4.0 (max 6)"));
    }
    TraceCapture trace;
    // The first report has emptied the totals, so this one covers 0 frames. The average has to
    // come out as 0.0 and not as a division by zero.
    context.ReportStatistics(nullptr);
    EXPECT_NE(std::string::npos,
              trace.Text().find("OpenGL log during 0 frames;\n  draw call:              0.0 (max 0)"));
}

namespace {

// The smallest program that can be built: it fills the required overrides with empty bodies and
// counts how often the shader is begun and ended.
class TestProgram : public KGLOpenGLShaderProgram
{
public:
    explicit TestProgram(KGLOpenGLContext *p) : KGLOpenGLShaderProgram(p) {}
    void DeclareUniform(const wchar_t *, int32_t, uint32_t) override {}
    void SetPerspectiveView(const float *) override {}
    void SetViewScale(float, float, float) override {}
    void SetModelView(const float *, bool) override {}
    int m_nBegins = 0, m_nEnds = 0;
    void BeginShader() override { ++m_nBegins; }
    void EndShader() override { ++m_nEnds; }
};

class RecordingListener : public K3DShaderProgressInterface
{
public:
    std::string steps;
    void OnShaderProgress(KGLOpenGLShaderProgram *, int32_t nStep, bool bOk) override
    {
        // Each step leaves its number and a sign, such as "2+ " for a good step and "2- " for a
        // failed one, so order and outcome can be compared as one text.
        steps += std::to_string(nStep) + (bOk ? "+" : "-") + " ";
    }
};

// The matrix m takes part in the position. A uniform that is not used may be dropped by the GLSL
// compiler, and its location could then not be looked up.
const char s_vertex[] = "#version 120\nattribute vec4 a_vVertexPosition;\nuniform mat4 m;\n"
                        "void main() { gl_Position = m * a_vVertexPosition; }\n";
const char s_fragment[] = "#version 120\nvoid main() { gl_FragColor = vec4(1.0); }\n";

// The text goes through the encoder into the bit stream and from there into the sink. The data is
// complete only after the end mark and the flush, so both come before the return.
std::vector<uint8_t> PackQordaN(const std::string &text)
{
    Sink sink;
    Qorda::KGLEncodeBitStream bits(4096);
    bits.m_pOutputStream = &sink;
    Qorda::KGLQordaNEncodeContext encoder(&bits);
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a vector.
    EXPECT_EQ(0, encoder.PrepareEncoder());
    EXPECT_EQ(text.size(), encoder.Write(text.data(), (uint32_t)text.size()));
    encoder.EncodeQordaNEnd();
    EXPECT_EQ(0, encoder.Flush());
    return sink.data;
}

} // namespace

TEST(GLShaderProgram, PackedPiecesDecodeExactly)
{
    // The three bytes E3 81 82 are one character, U+3042 in UTF-8. The text has 24 bytes but 22
    // characters, so a decoder that widened byte by byte would fail the comparison.
    const std::string text = "uniform float x; // \xE3\x81\x82\n";
    const std::vector<uint8_t> packed = PackQordaN(text);
    // When a piece carries packed bytes, they win and its plain text is not used.
    KGLOpenGLShaderProgram::SourcePiece piece = {"ignored", packed.data(), (uint32_t)packed.size()};
    KSystem::KString decoded;
    ASSERT_EQ(0, KGLOpenGLShaderProgram::DecodeSourcePiece(piece, decoded));
    KSystem::KString expected;
    expected.SetUTF8(text.c_str());
    EXPECT_EQ(0, decoded.Compare(expected)) << decoded.GetLength() << " " << Narrow(decoded);
    // A piece with neither text nor bytes is valid and gives an empty string. The output still
    // holds the earlier text here, so the call must also clear it.
    KGLOpenGLShaderProgram::SourcePiece empty = {nullptr, nullptr, 0};
    EXPECT_EQ(0, KGLOpenGLShaderProgram::DecodeSourcePiece(empty, decoded));
    EXPECT_EQ(0u, decoded.GetLength());
}

TEST(GLShaderProgram, BuildsFailuresAndBinaries)
{
    AdjustedContext context;
    START_OR_SKIP(context);
    TestProgram program(&context);
    TestProgram failing(&context);
    TestProgram loaded(&context);
    TestProgram damaged(&context);
    RecordingListener listener;
    // The value -2 is expected by none of the checks below, so a step that was skipped cannot look
    // like a success or a known failure.
    int nCreate = -2, nSecond = -2, nFail = -2, nLoad = -2, nDamaged = -2;
    K3DShaderBinary binary;
    float readBack[16] = {};
    TraceCapture trace;
    RunSync(context, [&] {
        // Built without packed bytes, so the size is 0 and the plain text is taken.
        const KGLOpenGLShaderProgram::SourcePiece vertex[] = {{s_vertex, nullptr, 0}};
        const KGLOpenGLShaderProgram::SourcePiece fragment[] = {
            {"#version 120\n", nullptr, 0}, {"void main() { gl_FragColor = vec4(1.0); }\n", nullptr, 0}};
        // The fragment source comes in two pieces that must be joined in order before compiling,
        // because the version line has to stand first.
        nCreate = program.CreateProgram(vertex, 1, nullptr, 0, fragment, 2, &listener);
        // This object already holds a program, so a second build is refused with 1 and the first
        // program stays usable for the steps below.
        nSecond = program.CreateProgram(vertex, 1, nullptr, 0, fragment, 2, nullptr);
        const KGLOpenGLShaderProgram::SourcePiece bad[] = {{"#version 120\nvoid main() { nonsense }\n", nullptr, 0}};
        nFail = failing.CreateProgram(vertex, 1, nullptr, 0, bad, 1, nullptr);
        if (program.GetProgramBinary(binary) == 0)
        {
            nLoad = loaded.LoadProgramBinary(binary, nullptr);
            uint32_t n = 0;
            // The binary is changed in place, past the const of its getter. Loading it again must
            // fail with 1 instead of giving a program made from damaged data.
            uint8_t *pBytes = const_cast<uint8_t *>(binary.GetBinaryData(&n));
            pBytes[n / 2] ^= 0xFF;
            nDamaged = damaged.LoadProgramBinary(binary, nullptr);
        }
        const float m[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        // Using the program that is already in use does nothing, so these two calls count as a
        // single begin.
        context.UseProgram(&program);
        context.UseProgram(&program);
        const int location = GL::glGetUniformLocation(program.GetProgramName(), "m");
        // Uniform values go to the program in use, so this has to come after UseProgram.
        KGLOpenGLShaderProgram::SetGLUniformMatrix4(location, m);
        GL::glGetUniformfv(program.GetProgramName(), location, readBack);
        // Using no program ends the current one; this accounts for the single end counted below.
        context.UseProgram(nullptr);
        // Deleting OpenGL objects needs the current context, so the programs are released here on
        // the context's thread and not left to the test thread.
        program.ReleaseShader();
        failing.ReleaseShader();
        loaded.ReleaseShader();
        damaged.ReleaseShader();
    });
    EXPECT_EQ(0, nCreate);
    // Steps 3, 4 and 7 are not reported in this build, which passes null and 0 for the middle
    // source list. The steps that are reported come in rising order, and each one is good.
    EXPECT_EQ("0+ 1+ 2+ 5+ 6+ 8+ 9+ 10+ ", listener.steps);
    EXPECT_EQ(1, nSecond);
    EXPECT_EQ(1, nFail);
    // The error source is the joined text as it was compiled, so the positions in the compile log
    // can be looked up in it.
    EXPECT_EQ("#version 120\nvoid main() { nonsense }\n", Narrow(failing.GetErrorSource()));
    EXPECT_NE(0u, failing.GetCompileLog().GetLength());
    EXPECT_NE(std::string::npos, trace.Text().find("failed to compile GLSL fragment shader.\n"));
    EXPECT_EQ(1, program.m_nBegins);
    EXPECT_EQ(1, program.m_nEnds);
    // Row by row in, column by column in OpenGL's order out.
    EXPECT_EQ(5.0f, readBack[1]);
    // The value 2 goes in at index 1 (row 0, column 1) and comes out at index 4, while the 5 from
    // index 4 comes out at index 1.
    EXPECT_EQ(2.0f, readBack[4]);
    // Without any binary format the load steps were not reached and both results are still -2, so
    // they are checked only when the driver has formats.
    if (context.HasProgramBinaryFormats())
    {
        EXPECT_EQ(0, nLoad);
        EXPECT_EQ(1, nDamaged);
    }
}

TEST(GLShaderProgram, WithoutBinaryFormatsNoBinaryIsMadeOrLoaded)
{
    AdjustedContext context;
    // Set ahead of the start, so that the start itself already runs without binary formats.
    context.m_bNoBinaryFormats = true;
    START_OR_SKIP(context);
    TestProgram program(&context);
    TestProgram loaded(&context);
    int nGet = -2, nLoad = -2;
    RunSync(context, [&] {
        const KGLOpenGLShaderProgram::SourcePiece vertex[] = {{s_vertex, nullptr, 0}};
        const KGLOpenGLShaderProgram::SourcePiece fragment[] = {{s_fragment, nullptr, 0}};
        program.CreateProgram(vertex, 1, nullptr, 0, fragment, 1, nullptr);
        K3DShaderBinary binary;
        nGet = program.GetProgramBinary(binary);
        // The program yields no binary here, so one is put together by hand to give the loader
        // something to refuse.
        const uint8_t record[16] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
        const uint8_t data[4] = {1, 2, 3, 4};
        binary.SetProgramBinary(record, 16, data, 4);
        nLoad = loaded.LoadProgramBinary(binary, nullptr);
        program.ReleaseShader();
    });
    EXPECT_EQ(1, nGet);
    // A missing format support answers -1, which keeps it apart from the 1 given for a binary that
    // the driver rejects.
    EXPECT_EQ(-1, nLoad);
    EXPECT_EQ(0u, loaded.GetProgramName());
}

namespace {

// Saves and restores every switch the section sets.
struct SwitchGuard
{
    // The entry flags[i] belongs to all[i]. A new switch has to be added to the table, and the
    // count 14 changed in both arrays and both loops.
    bool flags[14];
    int32_t limits[3];
    K3DShaderBinaryLibrary *pDefault;
    bool *all[14] = {&g_glDisableNonPowerOfTwo,
                     &g_glDisableElementIndexUint,
                     &g_glDisableShader,
                     &KGLOpenGLContext::m_disable_create_std_gouraud_shader,
                     &KGLOpenGLContext::m_disable_create_std_phong_shader,
                     &KGLOpenGLContext::m_disable_env_mapping,
                     &KGLOpenGLContext::m_disable_env_cube_mapping,
                     &KGLOpenGLContext::m_disable_env_sphere_mapping,
                     &KGLOpenGLContext::m_disable_env_viewport_mapping,
                     &KGLOpenGLContext::m_disable_env_refraction,
                     &KGLOpenGLContext::m_disable_normal_mapping,
                     &KGLOpenGLContext::m_disable_height_mapping,
                     &KGLOpenGLContext::m_disable_specular_mapping,
                     &KGLOpenGLContext::m_disable_global_ao_lightmap};
    SwitchGuard()
    {
        for (int i = 0; i < 14; ++i)
            flags[i] = *all[i];
        limits[0] = KGLOpenGLContext::m_limit_bone;
        limits[1] = KGLOpenGLContext::m_limit_light;
        limits[2] = KGLOpenGLContext::m_limit_shadowmap;
        // The default library is saved as well, because tests that use this guard put their own
        // library in its place.
        pDefault = K3DShaderBinaryLibrary::GetDefault();
    }
    ~SwitchGuard()
    {
        for (int i = 0; i < 14; ++i)
            *all[i] = flags[i];
        KGLOpenGLContext::m_limit_bone = limits[0];
        KGLOpenGLContext::m_limit_light = limits[1];
        KGLOpenGLContext::m_limit_shadowmap = limits[2];
        K3DShaderBinaryLibrary::SetDefault(pDefault);
    }
};

// A failed ASSERT leaves only this helper and not the calling test. The cache pointer is passed by
// reference, so the section reader can hand back a library it made.
void ReadSection(const wchar_t *pwszXml, K3DShaderBinaryLibrary *&pCache)
{
    KSystem::KXMLDocument document;
    ASSERT_EQ(0, document.ParseText(pwszXml, nullptr));
    KSystem::KXMLDocument *pSection = document.GetElementByPath(L"dorvane\\opengl");
    ASSERT_NE(nullptr, pSection);
    ReadOpenGLSection(*pSection, pCache);
}

std::wstring TempPath(const wchar_t *pwszName)
{
    return nolvix_test::PrivateTempFolder() + pwszName;
}

void WriteFile(const std::wstring &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = _wfopen(path.c_str(), L"wb");
    ASSERT_NE(nullptr, f);
    // An empty vector may have a null data pointer, so the write is skipped and an empty file
    // remains.
    if (!bytes.empty())
        fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// A file that cannot be opened gives an empty vector, the same answer as for an empty file.
std::vector<uint8_t> ReadFile(const std::wstring &path)
{
    std::vector<uint8_t> bytes;
    FILE *f = _wfopen(path.c_str(), L"rb");
    if (f == nullptr)
        return bytes;
    // An int is needed here: in a char, the byte 0xFF could not be told from EOF.
    int c;
    while ((c = fgetc(f)) != EOF)
        bytes.push_back((uint8_t)c);
    fclose(f);
    return bytes;
}

} // namespace

TEST(GLConfigSection, SwitchesAndLimits)
{
    SwitchGuard guard;
    // The names and the flags below are parallel lists, so entry i of one must stay the attribute
    // for entry i of the other.
    const wchar_t *names[] = {L"non_power_of_2", L"gl2_0", L"std_phong_shader", L"env_refraction",
                              L"global_ao_lightmap"};
    bool *flags[] = {&g_glDisableNonPowerOfTwo, &g_glDisableShader,
                     &KGLOpenGLContext::m_disable_create_std_phong_shader, &KGLOpenGLContext::m_disable_env_refraction,
                     &KGLOpenGLContext::m_disable_global_ao_lightmap};
    K3DShaderBinaryLibrary *pCache = nullptr;
    for (int i = 0; i < 5; ++i)
    {
        const std::wstring name(names[i]);
        *flags[i] = false;
        ReadSection((L"<dorvane><opengl " + name + L"=\"disabled\"/></dorvane>").c_str(), pCache);
        EXPECT_TRUE(*flags[i]) << i;
        // The value is matched with its case. "Enabled" is not recognised and leaves the flag as
        // the step before set it; only "enabled" clears it.
        ReadSection((L"<dorvane><opengl " + name + L"=\"Enabled\"/></dorvane>").c_str(), pCache);
        EXPECT_TRUE(*flags[i]) << i;
        ReadSection((L"<dorvane><opengl " + name + L"=\"enabled\"/></dorvane>").c_str(), pCache);
        EXPECT_FALSE(*flags[i]) << i;
    }
    // The section below does not mention limit_light, so the 7 must survive. An absent attribute
    // keeps the old limit and does not reset it.
    KGLOpenGLContext::m_limit_light = 7;
    ReadSection(L"<dorvane><opengl limit_bone=\"4\" limit_shadowmap=\"2\"/></dorvane>", pCache);
    EXPECT_EQ(4, KGLOpenGLContext::m_limit_bone);
    EXPECT_EQ(7, KGLOpenGLContext::m_limit_light);
    EXPECT_EQ(2, KGLOpenGLContext::m_limit_shadowmap);
    // None of these sections names a program cache, so no library may have been created along the
    // way.
    EXPECT_EQ(nullptr, pCache);
}

TEST(GLConfigSection, ProgramCacheLoadsLimitsAndRefusesNetworkPaths)
{
    SwitchGuard guard;
    K3DShaderBinaryLibrary source;
    const uint8_t record[16] = {1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};
    K3DShaderBinary *pBinary = new K3DShaderBinary;
    pBinary->SetName(L"DEFAULT_GOURAUD");
    pBinary->SetProgramBinary(record, 16, "abc", 3);
    // The library takes over the heap object; the test does not delete it afterwards.
    ASSERT_EQ(0, source.AddBinary(pBinary));
    Sink image;
    // The image is written under version 5, and the sections below must ask for the same number to
    // load it.
    ASSERT_EQ(0, source.SaveTo(image, 5));
    const std::wstring path = TempPath(L"cache.bin");
    WriteFile(path, image.data);

    K3DShaderBinaryLibrary *pCache = nullptr;
    {
        TraceCapture trace;
        ReadSection((L"<dorvane><opengl program_cache=\"" + path + L"\" program_ver=\"5\"/></dorvane>").c_str(),
                    pCache);
        EXPECT_NE(std::string::npos, trace.Text().find("loaded OpenGL program chache"));
    }
    ASSERT_NE(nullptr, pCache);
    K3DShaderBinaryLibrary *pFirst = pCache;
    // A loaded cache is handed back through the pointer and is also made the default library.
    EXPECT_EQ(pCache, K3DShaderBinaryLibrary::GetDefault());
    EXPECT_EQ(1u, pCache->GetBinaryCount());
    {
        TraceCapture trace;
        // The file is the same but the version asked for is 6, so the load fails. The caller must
        // keep the library object it already has.
        ReadSection((L"<dorvane><opengl program_cache=\"" + path + L"\" program_ver=\"6\"/></dorvane>").c_str(),
                    pCache);
        EXPECT_NE(std::string::npos, trace.Text().find("failed to load OpenGL program chache"));
    }
    EXPECT_EQ(pFirst, pCache);
    // A file of 4 MiB is not read.
    const std::wstring big = TempPath(L"big.bin");
    // The size is exactly the limit, which checks the border: the limit itself already counts as
    // too large.
    WriteFile(big, std::vector<uint8_t>(ProgramCacheFileLimit, 0));
    {
        TraceCapture trace;
        ReadSection((L"<dorvane><opengl program_cache=\"" + big + L"\"/></dorvane>").c_str(), pCache);
        EXPECT_NE(std::string::npos, trace.Text().find("failed to open OpenGL program chache"));
    }
    // A network path is never opened.
    {
        TraceCapture trace;
        // The default is cleared first, so the last check of this block shows that the section
        // installs the library even when its file could not be opened.
        K3DShaderBinaryLibrary::SetDefault(nullptr);
        ReadSection(L"<dorvane><opengl program_cache=\"http://127.0.0.1:1/cache.bin\"/></dorvane>", pCache);
        EXPECT_NE(std::string::npos,
                  trace.Text().find("failed to open OpenGL program chache 'http://127.0.0.1:1/cache.bin'"));
        EXPECT_EQ(pCache, K3DShaderBinaryLibrary::GetDefault());
    }
    // The scheme is recognised in capitals too, while a plain local path is not taken for an
    // online one.
    EXPECT_TRUE(IsOnlineCachePath(L"HTTPS://example/x"));
    EXPECT_FALSE(IsOnlineCachePath(path.c_str()));
    // The default still points to this library, so it is cleared before the delete; the guard then
    // puts the earlier default back.
    K3DShaderBinaryLibrary::SetDefault(nullptr);
    delete pCache;
}

namespace {

// Makes the environment the default one while it lives.
struct EnvironmentGuard
{
    KSystem::KEnvironmentInterface *pSaved;
    // The old pointer is saved in the initializer list, which runs before the body replaces it.
    explicit EnvironmentGuard(KSystem::KEnvironmentInterface *p) : pSaved(KSystem::KEnvironmentInterface::m_pDefault)
    {
        KSystem::KEnvironmentInterface::m_pDefault = p;
    }
    ~EnvironmentGuard() { KSystem::KEnvironmentInterface::m_pDefault = pSaved; }
};

// The names of the library's binaries.
std::set<std::string> BinaryNames(K3DShaderBinaryLibrary &library)
{
    // A set drops order and repeated names, so the comparison does not depend on the order in
    // which binaries were added.
    std::set<std::string> names;
    for (uint32_t i = 0; i < library.GetBinaryCount(); ++i)
    {
        const KSystem::KString &name = library.GetBinaryAt(i)->GetName();
        std::string narrow;
        for (uint32_t c = 0; c < name.GetLength(); ++c)
            narrow += (char)name.CharCodeAt((int)c);
        names.insert(narrow);
    }
    return names;
}

// What a start adds to the cache: the non-shading default shader it builds
// (the other two are switched off by default), where binaries can be had.
std::set<std::string> StartBinaries(KGLOpenGLContext &context, std::set<std::string> names = {})
{
    if (context.HasProgramBinaryFormats())
        names.insert("DEFAULT_NON_SHADING");
    return names;
}

} // namespace

TEST(GLContextLive, ReleaseWritesTheCacheAndAFailedWriteKeepsTheOldFile)
{
    SwitchGuard guard;
    const std::wstring path = TempPath(L"release_cache.bin");
    const std::wstring temporary = path + L".tmp";
    // The section must be found under either root element, so the whole sequence runs once for
    // each.
    for (const wchar_t *pwszRoot : {L"dorvane", L"script"})
    {
        KSystem::KEnvironment environment;
        const std::wstring xml = std::wstring(L"<") + pwszRoot + L"><opengl program_cache=\"" + path +
                                 L"\" program_ver=\"3\"/></" + pwszRoot + L">";
        ASSERT_EQ(0, environment.GetDocument().ParseText(xml.c_str(), nullptr));
        // The cache lives beside the test's files, outside a save folder.
        environment.AcceptAllFileForWriting(true);
        EnvironmentGuard useEnvironment(&environment);
        TraceCapture trace;
        K3DShaderBinaryLibrary library;
        K3DShaderBinaryLibrary::SetDefault(&library);
        // The old file is three bytes long and no valid cache, so it is easy to tell whether a
        // save has replaced it.
        WriteFile(path, {1, 2, 3});
        std::set<std::string> expected;
        {
            AdjustedContext context;
            START_OR_SKIP(context);
            // What the start builds depends on the driver, so the expected names are worked out at
            // run time, with the binary X added by hand below.
            expected = StartBinaries(context, {"X"});
            EXPECT_EQ(1u, library.GetDriverRecordCount());
            const uint8_t record[16] = {1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};
            K3DShaderBinary *pBinary = new K3DShaderBinary;
            pBinary->SetName(L"X");
            pBinary->SetProgramBinary(record, 16, "abc", 3);
            library.AddBinary(pBinary);
            // The write fails: the temporary name is a folder.
            CreateDirectoryW(temporary.c_str(), nullptr);
            // The save goes to the temporary name first, so its failure leaves the old file as it
            // was. The library stays marked as modified, which lets a later save try again.
            EXPECT_EQ(1, KGLOpenGLContext::SaveProgramCache());
            EXPECT_TRUE(library.IsModified());
            EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), ReadFile(path));
            // With the folder out of the way, the save made during Stop can create its temporary
            // file and replace the old cache.
            RemoveDirectoryW(temporary.c_str());
            context.Stop();
        }
        EXPECT_FALSE(library.IsModified()) << pwszRoot << trace.Text();
        K3DShaderBinaryLibrary reread;
        // The file is read into a fresh library under version 3, the program_ver of the section,
        // which shows that the version was written too.
        EXPECT_EQ(0, LoadImage(reread, ReadFile(path), 3)) << pwszRoot;
        EXPECT_EQ(expected, BinaryNames(reread)) << pwszRoot;
        EXPECT_EQ(1u, reread.GetDriverRecordCount()) << pwszRoot;
    }
}

TEST(GLContextLive, CacheDriverRecordDifferingOnlyInVersionDropsBinaries)
{
    SwitchGuard guard;
    K3DShaderBinaryLibrary library;
    // A first context is started just to learn the vendor and renderer of the driver in use. Both
    // texts are copied before it stops.
    AdjustedContext probe;
    START_OR_SKIP(probe);
    KSystem::KString vendor(probe.GetVendorText()), renderer(probe.GetRendererText());
    probe.Stop();
    // Vendor and renderer match the driver exactly, so the made-up version text is the one
    // difference that can cause the binaries to be dropped.
    library.SetDriverRecord(vendor.GetTerminatedText(), renderer.GetTerminatedText(), L"0.0 other");
    const uint8_t record[16] = {1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};
    K3DShaderBinary *pBinary = new K3DShaderBinary;
    pBinary->SetName(L"X");
    pBinary->SetProgramBinary(record, 16, "abc", 3);
    library.AddBinary(pBinary);
    Sink image;
    library.SaveTo(image, 0); // clears modified
    // The library becomes the default only now, so the start and stop of the first context did not
    // touch it.
    K3DShaderBinaryLibrary::SetDefault(&library);
    AdjustedContext context;
    START_OR_SKIP(context);
    // The old record's binary is gone; only what the start built is new.
    const std::set<std::string> expected = StartBinaries(context);
    EXPECT_EQ(expected, BinaryNames(library));
    // Dropping the old binary does not by itself mark the library as modified; only a newly built
    // one does. If the driver has no binary formats, nothing is added and the mark stays clear.
    EXPECT_EQ(!expected.empty(), library.IsModified());
    ASSERT_NE(nullptr, library.FindDriverRecord());
    // The record has been brought up to the version of the running driver, so the next start with
    // the same driver would match.
    EXPECT_EQ(0, library.FindDriverRecord()->m_strVersion.Compare(context.GetVersionText()));
    context.Stop();
}

namespace {

// Atomic, because names are resolved on a context's thread while the test thread reads the count.
std::atomic<int> s_nResolved{0};

// Counts the names asked for, answering as the default resolver does.
void *CountingResolver(const char *pszName)
{
    ++s_nResolved;
    // Some drivers report a missing function with 1, 2, 3 or -1 instead of null. All of these
    // become null, or a caller would take them for a function address.
    const intptr_t proc = reinterpret_cast<intptr_t>(wglGetProcAddress(pszName));
    return proc == 0 || proc == 1 || proc == 2 || proc == 3 || proc == -1 ? nullptr : reinterpret_cast<void *>(proc);
}

LRESULT CALLBACK TestWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

} // namespace

TEST(GLContextLive, EntryPointsLoadAgainAfterTheLastRelease)
{
    const KGLProcResolver pfnOld = SetGLProcResolver(&CountingResolver);
    s_nResolved = 0;
    {
        AdjustedContext first;
        // The skip macro is not used here, because it would leave the test without putting the old
        // resolver back.
        if (first.Start(nullptr) != 0)
        {
            SetGLProcResolver(pfnOld);
            GTEST_SKIP() << "no OpenGL context";
        }
        EXPECT_EQ(193, s_nResolved.load());
        AdjustedContext second;
        ASSERT_EQ(0, second.Start(nullptr));
        // The second start asks for no names, as the entry points are shared while at least one
        // context is live.
        EXPECT_EQ(193, s_nResolved.load());
        EXPECT_EQ(2, KGLOpenGLContext::GetInitializedContextCount());
    }
    // Both contexts of the block are gone and the shared entry points were given up with the last
    // one. This start resolves them all again, so the count doubles to 386.
    AdjustedContext again;
    ASSERT_EQ(0, again.Start(nullptr));
    EXPECT_EQ(2 * 193, s_nResolved.load());
    again.Stop();
    SetGLProcResolver(pfnOld);
}

TEST(GLContextLive, WindowFormClearsReadsBackAndPresents)
{
    WNDCLASSW wc = {};
    // The window keeps one device context of its own for its whole life, so the pixel format and
    // the OpenGL context stay tied to the same one.
    wc.style = CS_OWNDC;
    wc.lpfnWndProc = &TestWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"NolvixGLContextTestWindow";
    // The class is not unregistered, so in a repeated run this call fails; the window can still be
    // created from the class already there.
    RegisterClassW(&wc);
    HWND hWnd =
        CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 32, 32, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(nullptr, hWnd);
    {
        AdjustedContext context;
        // The window has to be destroyed before a skip, so the start is checked by hand and not
        // with the macro.
        if (context.Start(hWnd) != 0)
        {
            DestroyWindow(hWnd);
            GTEST_SKIP() << "no OpenGL context on the window: " << context.GetFailure();
        }
        uint8_t pixel[4] = {};
        RunSync(context, [&] {
            glClearColor(1.0f, 0.0f, 1.0f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            // The pixel is read from the back buffer before presenting, since its content is no
            // longer defined after a swap.
            glReadBuffer(GL_BACK);
            glReadPixels(4, 4, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
        });
        EXPECT_EQ(255, pixel[0]);
        EXPECT_EQ(0, pixel[1]);
        EXPECT_EQ(255, pixel[2]);
        EXPECT_EQ(0, context.Present());
        context.Stop();
        // A stopped context has nothing to present and answers 1.
        EXPECT_EQ(1, context.Present());
    }
    // The context has left its scope by now, so it is finished with the window before the window
    // is destroyed.
    DestroyWindow(hWnd);
}

namespace {

// The variable has two uses: its presence makes the process act as the child, and its value is the
// path of the report.
const wchar_t kFormatsReport[] = L"NOLVIX_GL_FORMATS_REPORT";

// The child: the program-binary formats the driver reports.
class GLFormatsChildReport : public ::testing::Test
{
public:
    void TestBody() override
    {
        const std::wstring strPath = nolvix_test::EnvironmentValue(kFormatsReport);
        ASSERT_FALSE(strPath.empty());
        AdjustedContext context;
        // The report is written even when the start fails, so the parent can tell a driver without
        // a context from a child that did not run.
        std::string strText = "started=" + std::to_string(context.Start(nullptr)) + "\n";
        strText += std::string("formats=") + (context.HasProgramBinaryFormats() ? "yes" : "no") + "\n";
        context.Stop();
        ASSERT_TRUE(nolvix_test::WriteReportFile(strPath, strText));
    }
};

// Registration happens during static initialization, before the tests are run, and only when the
// variable is set. An ordinary run therefore does not list the child test.
const bool g_bFormatsChildRegistered = [] {
    if (nolvix_test::EnvironmentValue(kFormatsReport).empty())
        return false;
    ::testing::RegisterTest("GLFormatsChild", "Report", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> GLFormatsChildReport * { return new GLFormatsChildReport; });
    return true;
}();

} // namespace

TEST(GLContextLive, WithTheShaderCacheDisabledTheDriverHasNoBinaryFormats)
{
    if (!nolvix_test::RunningUnderWine())
        GTEST_SKIP() << "the child's environment is set on the Unix side of Wine";
    const std::wstring strReport = nolvix_test::PrivateTempFolder() + L"gl_formats.txt";
    // The last argument must match the suite and test name registered above, or the child would
    // find nothing to run.
    const std::string strText = nolvix_test::RunUnixChild({"MESA_SHADER_CACHE_DISABLE=true"}, kFormatsReport, strReport,
                                                          "GLFormatsChild.Report");
    if (strText.empty())
        GTEST_SKIP() << "this Wine could not start a second Wine process from its Unix side";
    // The text must begin with this line, so a start that failed is skipped and not mistaken for a
    // missing format.
    if (strText.find("started=0\n") != 0)
        GTEST_SKIP() << "no OpenGL context in the child: " << strText;
    EXPECT_NE(std::string::npos, strText.find("formats=no\n")) << strText;
}
