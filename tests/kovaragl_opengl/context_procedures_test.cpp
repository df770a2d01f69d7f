// Work handed to the context thread: image commits in pieces, shader
// builds waited for, and contexts that refuse the work.
#include "base/nsl_win32.h"

#include <GL/gl.h>

#include "base/nsl_heap.h"
#include "common/kovaragl/kgl_image_buffer_interface.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/k3d_shader_descriptor.h"
#include "win32/kovaragl/opengl/kgl_opengl_context_procedures.h"
#include "common/kovaragl/opengl/kgl_opengl_custom_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_texture_buffer.h"
#include "tests/kovaragl_opengl/default_shader_support.h"
#include "tests/kovaragl_opengl/gl_test_context.h"
#include "tests/kovaragl_opengl/gl_texture_support.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

using namespace KovaraGL;

namespace {

typedef KGLOpenGLContext::CommitImageProcedure CommitImageProcedure;
typedef K3DRenderDevice::DescriptionBlock Block;

// Refuses every post, keeping the address of what it was handed.
class RefusingContext : public KGLOpenGLContext
{
public:
    bool IsImmediateCommit() override { return true; }
    int WaitUntilAsyncAllProcedures(int64_t) override { return 0; }
    int PostProcedure(KSystem::KProcedure *pProcedure, int32_t nMode) override
    {
        // The cast to void yields the start of the complete object, whichever base pProcedure
        // points to. The heap check needs that address, as the base may lie further inside the
        // block.
        pPosted = dynamic_cast<void *>(pProcedure);
        nMode_ = nMode;
        // Any post is answered with 1, which the context's methods hand on to their callers as the
        // refusal.
        return 1;
    }
    // Lets a test choose between the path that posts work and the one taken on the context thread
    // itself.
    bool IsContextThread() override { return bOnThread; }
    void *pPosted = nullptr;
    int32_t nMode_ = -1;
    bool bOnThread = false;
};

std::unique_ptr<KGLSmartImage> MakeImage(int32_t width, int32_t height)
{
    // The buffer is released from its smart pointer because the new image takes it over.
    return std::unique_ptr<KGLSmartImage>(
        new KGLSmartImage(GLTest::MakeBuffer(formatARGB, 32, width, height).release()));
}

// The image's texture record on the context, or null.
KGLOpenGLTextureBuffer::GLResource *TextureRecord(KGLImageObject *pImage)
{
    KGLImageBufferInterface *p =
        kglFindImageBufferInterface(pImage->GetImageBuffer(), kglifOpenGLTexture, nullptr, nullptr, false);
    // Images in these tests are used with one context only, so the first resource is that
    // context's record.
    return p != nullptr ? static_cast<KGLOpenGLTextureBuffer *>(p)->GetFirstResource() : nullptr;
}

// Holds the context thread until released.
struct Blocker : NSLObject, KSystem::KProcedure
{
    KSystem::KSignalEvent go;
    Blocker() { go.Create(false); }
    int Execute() override
    {
        // There is no time limit, so a test that posts a Blocker must set the event before it
        // waits for the queue, or both threads stand still.
        go.Wait(-1);
        return 0;
    }
};

// Runs a function when the context thread reaches it.
template <class F> struct Marker : NSLObject, KSystem::KProcedure
{
    F function;
    // The function is copied, but a lambda that captures by reference still points at the test's
    // locals. The marker and those locals must therefore stay alive until the queue has run empty.
    explicit Marker(F f) : function(f) {}
    int Execute() override
    {
        function();
        return 0;
    }
};

// Atomic because the clock is called on the context thread while the test reads the count on its
// own.
std::atomic<int> s_nClockCalls{0};
uint32_t FastClock(uint32_t)
{
    ++s_nClockCalls;
    // A constant makes the size of the pieces independent of how fast the machine uploads. At 1 ms
    // the budget grows fourfold, as the table in BudgetAdaptation shows.
    return 1;
}

// Installs the test clock and a fresh count for one scope. Passing null in the destructor takes
// the clock out again, also when a failed ASSERT leaves the test early.
struct ClockGuard
{
    ClockGuard()
    {
        s_nClockCalls = 0;
        CommitImageProcedure::SetPieceClock(&FastClock);
    }
    ~ClockGuard() { CommitImageProcedure::SetPieceClock(nullptr); }
};

} // namespace

TEST(ContextProcedures, BudgetAdaptation)
{
    // Up to 1 ms the budget is multiplied by 4, and from 2 to 16 ms it stays. Slower pieces divide
    // it: 300000 becomes 150000 at 17 ms and 100000 at 40 ms. The result never drops below 16384,
    // so 20000 at 40 ms stops there instead of at 6666, and 4 * 0x50000000 is held at 0xFFFFFFFF
    // because it does not fit 32 bits.
    struct Row
    {
        uint32_t budget, ms, next;
    } rows[] = {
        {0x100000, 0, 0x400000},  {0x100000, 1, 0x400000}, {0x100000, 2, 0x100000},
        {0x100000, 16, 0x100000}, {300000, 17, 150000},    {300000, 40, 100000},
        {20000, 40, 16384},       {0x4000, 1000, 0x4000},  {0x50000000, 0, 0xFFFFFFFFu},
    };
    for (const Row &row : rows)
        EXPECT_EQ(row.next, CommitImageProcedure::AdaptBudget(row.budget, row.ms)) << row.budget << " " << row.ms;
}

TEST(ContextProcedures, ClassNames)
{
    CommitImageProcedure commit(nullptr, nullptr, 0);
    EXPECT_STREQ("KovaraGL::KGLOpenGLContext::CommitImageProcedure", commit.GetRuntimeClass()->m_pszClassName);
    // Pins the class chain: the commit procedure counts as a KProcedure, while the compile
    // procedure below does not count as a commit.
    EXPECT_TRUE(commit.IsKindOf(&KSystem::KProcedure::m_RuntimeClass));
    KGLOpenGLContext::CompileDefaultShaderProcedure compile(nullptr, 0);
    EXPECT_STREQ("KovaraGL::KGLOpenGLContext::CompileDefaultShaderProcedure",
                 compile.GetRuntimeClass()->m_pszClassName);
    EXPECT_FALSE(compile.IsKindOf(&CommitImageProcedure::m_RuntimeClass));
    // Without an image the procedure does nothing.
    EXPECT_EQ(0, commit.Execute());
}

TEST(ContextProcedures, RefusedWorkAnswersAtOnceAndFreesItsWrappers)
{
    RefusingContext context;
    std::unique_ptr<KGLSmartImage> image = MakeImage(4, 4);
    // No waiting, a limit and no limit at all. A refused procedure never runs, so waiting for it
    // with -1 would never end; the refusal has to come back before any wait.
    for (int64_t timeout : {(int64_t)0, (int64_t)100, (int64_t)-1})
    {
        // Cleared in each round, so that a non-null address proves this round's call did post
        // something.
        context.pPosted = nullptr;
        EXPECT_EQ(1, context.CommitImage(image.get(), timeout)) << timeout;
        // The block behind this address is already freed. It is only handed to the heap for a
        // lookup, where -1 says that no such block is in use, and must not be dereferenced.
        ASSERT_NE(nullptr, context.pPosted);
        EXPECT_EQ(K3DRenderDevice::procedureNoRender, context.nMode_);
        // The wrapper went back to the heap and the procedure let go of
        // the image.
        EXPECT_EQ(-1, nslHeapGetLength(nullptr, context.pPosted)) << timeout;
        EXPECT_FALSE(image->HasReferences()) << timeout;
    }
    EXPECT_EQ(1, context.CommitImage(nullptr, 0));

    EXPECT_FALSE(context.LoadDefaultShader(KGLOpenGLContext::defaultPhong));
    EXPECT_EQ(K3DRenderDevice::procedureNoRender, context.nMode_);
    KGLOpenGLCustomShader shader(&context);
    const Block block = {};
    EXPECT_EQ(1, context.CompileCustomShader(&shader, block, nullptr));
    K3DShaderBinary binary;
    EXPECT_EQ(1, context.LoadCustomShaderBinary(&shader, binary, nullptr));
    EXPECT_EQ(1, context.CommitVertexBuffer(nullptr, 0));

    // Objects that are not custom shaders are refused before any work,
    // on the context thread too.
    context.bOnThread = true;
    // Cleared so that the null check further down shows that none of the calls in between posted
    // anything.
    context.pPosted = nullptr;
    KGLOpenGLDefaultShader plain(&context);
    EXPECT_EQ(1, context.CompileCustomShader(&plain, block, nullptr));
    EXPECT_EQ(1, context.CompileCustomShader(nullptr, block, nullptr));
    EXPECT_EQ(1, context.LoadCustomShaderBinary(&plain, binary, nullptr));
    EXPECT_EQ(1, context.GetCustomShaderBinary(binary, &plain));
    EXPECT_EQ(nullptr, context.pPosted);
    EXPECT_TRUE(KSystem::TypedCast<KGLOpenGLCustomShader>(context.CreateCustomShader()) != nullptr);
}

namespace {

// Records the threads a build reports from.
class ThreadListener : public K3DShaderProgressInterface
{
public:
    // The arguments are ignored; only the calling thread matters. The test reads it after
    // CompileCustomShader has returned, when the build is over.
    void OnShaderProgress(KGLOpenGLShaderProgram *, int32_t, bool) override { dwThread = GetCurrentThreadId(); }
    DWORD dwThread = 0;
};

} // namespace

TEST(ContextProcedures, ShaderBuildsRunOnTheContextThreadAndStopRefuses)
{
    // With both flags set, Start builds neither standard shader, so the lookup of 0x2 can be shown
    // to fail before the request and to succeed after it.
    const bool bGouraud = KGLOpenGLContext::m_disable_create_std_gouraud_shader;
    const bool bPhong = KGLOpenGLContext::m_disable_create_std_phong_shader;
    KGLOpenGLContext::m_disable_create_std_gouraud_shader = true;
    KGLOpenGLContext::m_disable_create_std_phong_shader = true;
    KGLWin32OpenGLContext context;
    const int nStarted = context.Start(nullptr);
    // The flags are static and shared by every context, so they go back right after Start, ahead
    // of the skip that could leave the test.
    KGLOpenGLContext::m_disable_create_std_gouraud_shader = bGouraud;
    KGLOpenGLContext::m_disable_create_std_phong_shader = bPhong;
    if (nStarted != 0)
        GTEST_SKIP() << "no OpenGL context: " << (context.GetFailure() != nullptr ? context.GetFailure() : "?");

    // Built on request from this thread, on the context's.
    EXPECT_EQ(nullptr, context.GetDefaultShaderExact(0x2));
    // The call waits for the build on the other thread, so the shader can be looked up on the very
    // next line.
    EXPECT_TRUE(context.LoadDefaultShader(KGLOpenGLContext::defaultGouraud));
    EXPECT_NE(nullptr, context.GetDefaultShaderExact(0x2));

    ThreadListener listener;
    // Deleted by hand at the end, because the same shader is needed again after Stop to show that
    // its build is then refused.
    KGLOpenGLCustomShader *pShader = new KGLOpenGLCustomShader(&context);
    Block block = {};
    block.language = 1;
    block.flags = 0x600;
    EXPECT_EQ(0, context.CompileCustomShader(pShader, block, &listener))
        << GLShaderTest::Narrow(pShader->GetCompileLog());
    EXPECT_EQ(context.GetContextThreadId(), listener.dwThread);
    EXPECT_NE(0u, pShader->GetProgramName());
    // A GL program can be deleted only where its context is current, so this runs on the context
    // thread and before Stop ends it.
    GLTest::RunSync(context, [&] { pShader->ReleaseShader(); });

    // Stopped: every hand-over is refused at once.
    context.Stop();
    std::unique_ptr<KGLSmartImage> image = MakeImage(4, 4);
    EXPECT_FALSE(context.LoadDefaultShader(KGLOpenGLContext::defaultPhong));
    EXPECT_EQ(1, context.CompileCustomShader(pShader, block, nullptr));
    EXPECT_EQ(1, context.CommitImage(image.get(), 0));
    EXPECT_EQ(1, context.CommitImage(image.get(), 1000));
    EXPECT_FALSE(image->HasReferences());
    delete pShader;
}

TEST(ContextProcedures, ImagesCommitInPiecesBetweenOtherWork)
{
    KGLWin32OpenGLContext *pLive = GLShaderTest::LiveContext();
    if (pLive == nullptr)
        GTEST_SKIP() << "no OpenGL context";
    ClockGuard clock;
    // More than twice the first budget, so that two pieces are needed.
    std::unique_ptr<KGLSmartImage> large = MakeImage(2048, 1100);
    // The same size as the image above, so the different number of pieces comes from the time-out
    // and not from the amount of data.
    std::unique_ptr<KGLSmartImage> whole = MakeImage(2048, 1100);
    std::unique_ptr<KGLSmartImage> released = MakeImage(64, 64);

    {
        Blocker blocker;
        ASSERT_EQ(0, pLive->PostProcedure(&blocker, K3DRenderDevice::procedureAsync));
        // The context is held: the wait runs out, the work stays queued.
        EXPECT_EQ(4, pLive->CommitImage(large.get(), 1));
        // Stays -1 if the marker never runs; -2 means it found no texture record, and 1 that the
        // upload had begun but was not finished.
        int nPendingBetween = -1;
        auto look = [&] {
            KGLOpenGLTextureBuffer::GLResource *p = TextureRecord(large.get());
            nPendingBetween = p != nullptr ? p->m_bUploadPending : -2;
        };
        Marker<decltype(look)> marker(look);
        // The marker is queued behind the first piece. The second piece is posted only when the
        // first has run, so it lines up behind the marker, and other work gets its turn in
        // between.
        ASSERT_EQ(0, pLive->PostProcedure(&marker, K3DRenderDevice::procedureAsync));
        blocker.go.SetSignal();
        // Also covers the second piece, which is posted while this wait is on. The blocker, the
        // marker and the lambda are locals of this scope, so the queue must be done with them
        // before it ends.
        ASSERT_EQ(0, pLive->WaitUntilAsyncAllProcedures(60000));
        // The first piece ran before the marker, the second after it.
        EXPECT_EQ(1, nPendingBetween);
        // The clock is asked once for the two pieces.
        EXPECT_EQ(1, s_nClockCalls.load());
        KGLOpenGLTextureBuffer::GLResource *p = TextureRecord(large.get());
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0, p->m_bUploadPending);
    }
    {
        // No time-out: the whole image in one piece.
        s_nClockCalls = 0;
        Blocker blocker;
        ASSERT_EQ(0, pLive->PostProcedure(&blocker, K3DRenderDevice::procedureAsync));
        // The context thread is still held here, so with a time-out of 0 the answer 0 means that
        // the work was queued, not that it is done.
        EXPECT_EQ(0, pLive->CommitImage(whole.get(), 0));
        EXPECT_EQ(0, pLive->CommitImage(released.get(), 0));
        // Released before the context reaches it: that piece does nothing.
        released.reset();
        blocker.go.SetSignal();
        ASSERT_EQ(0, pLive->WaitUntilAsyncAllProcedures(60000));
        // The clock was not asked at all: without a time limit there is no budget to adapt.
        EXPECT_EQ(0, s_nClockCalls.load());
        KGLOpenGLTextureBuffer::GLResource *p = TextureRecord(whole.get());
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0, p->m_bUploadPending);
        EXPECT_NE(0u, p->m_nTexture);
    }
    // A wait long enough answers 0; on the context thread it is done in
    // place.
    std::unique_ptr<KGLSmartImage> small = MakeImage(16, 16);
    EXPECT_EQ(0, pLive->CommitImage(small.get(), 60000));
    EXPECT_NE(nullptr, TextureRecord(small.get()));
    std::unique_ptr<KGLSmartImage> inPlace = MakeImage(16, 16);
    int nInPlace = -1;
    // On the context thread, waiting for posted work would mean waiting for itself, so the commit
    // runs inside the call. The -1 would remain if the lambda were never reached.
    GLTest::RunSync(*pLive, [&] { nInPlace = pLive->CommitImage(inPlace.get(), 0); });
    EXPECT_EQ(0, nInPlace);
    EXPECT_NE(nullptr, TextureRecord(inPlace.get()));
    // The live context outlasts this test, so the textures are given back on its thread while the
    // images still exist; their pointers go out of scope only afterwards. The image reset earlier
    // is left out.
    GLTest::RunSync(*pLive, [&] {
        for (KGLImageObject *p : {(KGLImageObject *)large.get(), (KGLImageObject *)whole.get(),
                                  (KGLImageObject *)small.get(), (KGLImageObject *)inPlace.get()})
            p->ReleaseBufferInterface(0x1000000);
    });
}
