// The work procedures of the OpenGL context, and the device operations
// that hand image commits and shader builds to the context thread.
#include "base/nsl_win32.h"

#include <GL/gl.h>

#include "win32/kovaragl/opengl/kgl_opengl_context_procedures.h"

#include "common/kovara/ksys_performance_timer.h"
#include "common/kovaragl/opengl/kgl_opengl_custom_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_texture_buffer.h"
#include "common/kovaragl/opengl/kgl_opengl_vertex_buffer.h"

#include <atomic>

namespace KovaraGL {

// Runs OpenGL work on the context's own thread on behalf of other threads. The commit, compile and
// load operations check IsContextThread: on that thread they do the work directly, elsewhere they
// wrap it in a procedure and post it. Commits go through HandOver as heap objects that may outlive
// the caller's wait, while shader builds stay on the caller's stack and so block until they have
// run. A large image commit is split up: a CommitImageProcedure uploads one piece, times it and
// posts a successor with an adjusted budget.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLContext::CommitImageProcedure, NSLObject, KSystem::KProcedure)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLContext::CommitVertexBufferProcedure, NSLObject, KSystem::KProcedure)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLContext::CompileDefaultShaderProcedure, NSLObject, KSystem::KProcedure)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLContext::CompileCustomShaderProcedure, NSLObject, KSystem::KProcedure)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLContext::LoadCustomShaderProcedure, NSLObject, KSystem::KProcedure)

namespace {

// Atomic because it may be installed on one thread while Execute reads it on the context thread.
// Null means the performance timer is used.
std::atomic<KGLOpenGLContext::CommitImageProcedure::PieceClock> s_pfnPieceClock{nullptr};

// Posts an owning wrapper of the procedure with mode 4.  Without a wait the
// wrapper is released once the context took it; with one the caller waits
// and frees it, or releases it on a time-out.  A refused post frees both
// at once.  0 done or handed over, 4 timed out, 1 refused.
int HandOver(KGLOpenGLContext *pContext, KSystem::KProcedure *pProcedure, int64_t msecTimeout)
{
    KSystem::KSyncProcedure *pWrapper = new KSystem::KSyncProcedure(pProcedure, true);
    if (pWrapper == nullptr)
    {
        delete pProcedure;
        return 1;
    }
    if (pContext->PostProcedure(pWrapper, K3DRenderDevice::procedureNoRender) != 0)
    {
        delete pWrapper;
        delete pProcedure;
        return 1;
    }
    // The context thread may already have run the work by now, so pProcedure must not be touched
    // from here on.
    if (msecTimeout == 0)
    {
        pWrapper->Release();
        return 0;
    }
    if (pWrapper->Wait(msecTimeout) == 0)
    {
        delete pWrapper;
        return 0;
    }
    // The runner deletes the wrapper once the work has run.
    pWrapper->Release();
    return 4;
}

} // namespace

//
// CommitImageProcedure
//

KGLOpenGLContext::CommitImageProcedure::CommitImageProcedure(KGLOpenGLContext *pContext, KGLImageObject *pImage,
                                                             uint32_t nBudget)
    : m_pContext(pContext), m_refImage(pImage), m_nBudget(nBudget)
{}

KGLOpenGLContext::CommitImageProcedure::~CommitImageProcedure() {}

// A non-zero budget never becomes 0 here, which matters because Execute takes 0 as the whole image
// at once. For 0x100000 pixels, 1 ms gives 0x400000, 10 ms leaves the budget as it is, and 40 ms
// divides it by 40 / 16 + 1 = 3, giving 349525.
uint32_t KGLOpenGLContext::CommitImageProcedure::AdaptBudget(uint32_t nBudget, uint32_t nMilliseconds)
{
    // Above 0x3FFFFFFF the product would wrap in 32 bits, so the budget is held at the largest
    // value.
    if (nMilliseconds < 2)
        return nBudget > 0xFFFFFFFFu / 4 ? 0xFFFFFFFFu : nBudget * 4;
    if (nMilliseconds <= 16)
        return nBudget;
    // Integer division makes 17 ms the first time that halves the budget. 0x10000 pixels in 100 ms
    // would give 65536 / 7 = 9362, which is raised to 0x4000.
    const uint32_t n = nBudget / (nMilliseconds / 16 + 1);
    return n < MinimumBudget ? (uint32_t)MinimumBudget : n;
}

void KGLOpenGLContext::CommitImageProcedure::SetPieceClock(PieceClock pfnClock)
{
    s_pfnPieceClock.store(pfnClock);
}

// Does one piece and ends, so the context thread gets back to its queue before the next one. The
// return value is 0 on every path, even when the image is gone and nothing was committed.
int KGLOpenGLContext::CommitImageProcedure::Execute()
{
    KGLImageObject *pImage = m_refImage.Get();
    if (pImage == nullptr || m_pContext == nullptr)
        return 0;
    if (m_nBudget == 0 || m_pContext->IsImmediateCommit())
    {
        KGLOpenGLTextureBuffer::CommitImageTexture(m_pContext, pImage, 0);
        return 0;
    }
    KSystem::KPerformanceTimer timer;
    // 6 is the one result that means pixels are left; with any other the chain of pieces ends
    // here.
    if (KGLOpenGLTextureBuffer::CommitImageTexture(m_pContext, pImage, m_nBudget) != 6)
        return 0;
    const PieceClock pfnClock = s_pfnPieceClock.load();
    const int64_t elapsed = pfnClock != nullptr ? (int64_t)pfnClock(m_nBudget) : timer.GetTime();
    // Clamped before narrowing, so a clock that ran backwards counts as 0 ms instead of turning
    // into a huge time.
    const uint32_t ms = elapsed < 0 ? 0u : (elapsed > 0x7FFFFFFF ? 0x7FFFFFFFu : (uint32_t)elapsed);
    // The successor takes its own reference to the image, which keeps it held after this procedure
    // is destroyed. It is posted without a wait, since this is the very thread that has to run it.
    CommitImageProcedure *pNext = new CommitImageProcedure(m_pContext, pImage, AdaptBudget(m_nBudget, ms));
    if (pNext != nullptr)
        HandOver(m_pContext, pNext, 0);
    return 0;
}

//
// CommitVertexBufferProcedure
//

KGLOpenGLContext::CommitVertexBufferProcedure::CommitVertexBufferProcedure(KGLOpenGLContext *pContext,
                                                                           KSystem::KObject *pVertexBuffer)
    : m_pContext(pContext), m_refVertexBuffer(pVertexBuffer)
{}

KGLOpenGLContext::CommitVertexBufferProcedure::~CommitVertexBufferProcedure() {}

int KGLOpenGLContext::CommitVertexBufferProcedure::Execute()
{
    // The reference holds the render buffer whose OpenGL copy is committed;
    // one released meanwhile leaves it empty.
    KGLOpenGLVertexBuffer *pVertexBuffer =
        KGLOpenGLVertexBuffer::FindVertexBuffer(KSystem::TypedCast<K3DRenderBuffer>(m_refVertexBuffer.GetReference()));
    if (pVertexBuffer != nullptr)
        pVertexBuffer->Update(m_pContext);
    return 0;
}

//
// The shader procedures
//

KGLOpenGLContext::CompileDefaultShaderProcedure::CompileDefaultShaderProcedure(KGLOpenGLContext *pContext,
                                                                               int32_t nIndex)
    : m_pContext(pContext), m_nIndex(nIndex), m_bResult(false)
{}

KGLOpenGLContext::CompileDefaultShaderProcedure::~CompileDefaultShaderProcedure()
{
    m_eventDone.Close();
}

// Has to succeed before the procedure is posted, because OnEnd signals this event and the asking
// thread waits on it.
int KGLOpenGLContext::CompileDefaultShaderProcedure::Prepare()
{
    return m_eventDone.Create(false);
}

int KGLOpenGLContext::CompileDefaultShaderProcedure::Execute()
{
    m_bResult = m_pContext->LoadDefaultShader(m_nIndex);
    return 0;
}

void KGLOpenGLContext::CompileDefaultShaderProcedure::OnEnd()
{
    // Sends the build's commands on to OpenGL before the waiting thread learns that the shader is
    // done.
    glFlush();
    // The waiting thread destroys the procedure from here on.
    m_eventDone.SetSignal();
}

// Keeps its own copy of the description block. The result starts as 1, so a procedure that never
// ran reads as failed.
KGLOpenGLContext::CompileCustomShaderProcedure::CompileCustomShaderProcedure(KGLOpenGLContext *pContext,
                                                                             K3DCustomShader *pShader,
                                                                             K3DShaderProgressInterface *pListener,
                                                                             const DescriptionBlock &block)
    : m_pContext(pContext), m_pShader(pShader), m_pListener(pListener), m_block(block), m_nResult(1)
{}

KGLOpenGLContext::CompileCustomShaderProcedure::~CompileCustomShaderProcedure()
{
    m_eventDone.Close();
}

int KGLOpenGLContext::CompileCustomShaderProcedure::Prepare()
{
    return m_eventDone.Create(false);
}

// Enters CompileCustomShader a second time, now on the context thread, so that call takes the
// direct branch instead of posting again. The progress listener is handed to the compile there,
// not on the thread that asked.
int KGLOpenGLContext::CompileCustomShaderProcedure::Execute()
{
    m_nResult = m_pContext->CompileCustomShader(m_pShader, m_block, m_pListener);
    return 0;
}

void KGLOpenGLContext::CompileCustomShaderProcedure::OnEnd()
{
    glFlush();
    m_eventDone.SetSignal();
}

// Holds the binary by reference, unlike the block of the compile procedure, so the caller's binary
// must stay valid until Execute has run. LoadCustomShaderBinary sees to that by posting
// synchronously.
KGLOpenGLContext::LoadCustomShaderProcedure::LoadCustomShaderProcedure(KGLOpenGLContext *pContext,
                                                                       K3DCustomShader *pShader,
                                                                       K3DShaderProgressInterface *pListener,
                                                                       const K3DShaderBinary &binary)
    : m_pContext(pContext), m_pShader(pShader), m_pListener(pListener), m_binary(binary), m_nResult(1)
{}

KGLOpenGLContext::LoadCustomShaderProcedure::~LoadCustomShaderProcedure() {}

int KGLOpenGLContext::LoadCustomShaderProcedure::Execute()
{
    m_nResult = m_pContext->LoadCustomShaderBinary(m_pShader, m_binary, m_pListener);
    return 0;
}

//
// Device operations
//

int KGLOpenGLContext::CommitImage(KGLImageObject *pImage, int64_t msecTimeout)
{
    if (pImage == nullptr)
        return 1;
    // Posting from the context thread and then waiting would make it wait for work that only it
    // can run, so the image is committed whole right here.
    if (IsContextThread())
    {
        KGLOpenGLTextureBuffer::CommitImageTexture(this, pImage, 0);
        return 0;
    }
    // With a time-out of 0 the budget is 0 and the image goes up in one piece; otherwise the first
    // piece is InitialBudget. The wait covers this first procedure, and later pieces are posted by
    // Execute.
    CommitImageProcedure *pProcedure =
        new CommitImageProcedure(this, pImage, msecTimeout != 0 ? (uint32_t)CommitImageProcedure::InitialBudget : 0);
    if (pProcedure == nullptr)
        return 1;
    return HandOver(this, pProcedure, msecTimeout);
}

int KGLOpenGLContext::CommitVertexBuffer(K3DVertexBufferInterface *pBuffer, int64_t msecTimeout)
{
    KGLOpenGLVertexBuffer *pVertexBuffer = KGLOpenGLVertexBuffer::GetVertexBuffer(pBuffer);
    if (pVertexBuffer == nullptr)
        return 1;
    if (IsContextThread())
    {
        pVertexBuffer->Update(this);
        return 0;
    }
    // Carries the render buffer rather than pVertexBuffer: Execute looks the OpenGL copy up again,
    // so a buffer released before the work runs is skipped.
    CommitVertexBufferProcedure *pProcedure =
        new CommitVertexBufferProcedure(this, static_cast<K3DRenderBufferInterface *>(pBuffer));
    if (pProcedure == nullptr)
        return 1;
    return HandOver(this, pProcedure, msecTimeout);
}

K3DCustomShader *KGLOpenGLContext::CreateCustomShader()
{
    return new KGLOpenGLCustomShader(this);
}

int KGLOpenGLContext::CompileCustomShader(K3DCustomShader *pShader, const DescriptionBlock &block,
                                          K3DShaderProgressInterface *pProgress)
{
    KGLOpenGLCustomShader *pCustom = KSystem::TypedCast<KGLOpenGLCustomShader>(pShader);
    if (pCustom == nullptr)
        return 1;
    if (pProgress == nullptr)
        pProgress = m_pProgressInterface;
    if (IsContextThread())
        return pCustom->CompileCustomShader(block, pProgress);
    CompileCustomShaderProcedure procedure(this, pShader, pProgress, block);
    if (procedure.Prepare() != 0)
        return 1;
    // A refused post never runs, so nothing would set the event.
    if (PostProcedure(&procedure, procedureNoRender) != 0)
        return 1;
    // No time-out, because the context thread works on this stack object; returning early would
    // destroy it under the running build.
    procedure.GetEvent().Wait(-1);
    return procedure.GetResult();
}

int KGLOpenGLContext::LoadCustomShaderBinary(K3DCustomShader *pShader, const K3DShaderBinary &binary,
                                             K3DShaderProgressInterface *pProgress)
{
    KGLOpenGLCustomShader *pCustom = KSystem::TypedCast<KGLOpenGLCustomShader>(pShader);
    if (pCustom == nullptr)
        return 1;
    if (pProgress == nullptr)
        pProgress = m_pProgressInterface;
    if (IsContextThread())
        return pCustom->LoadProgramBinary(binary, pProgress);
    LoadCustomShaderProcedure procedure(this, pShader, pProgress, binary);
    // No event is needed here: the synchronous post does the waiting, and the result can be read
    // as soon as it returns.
    if (PostProcedure(&procedure, procedureSync) != 0)
        return 1;
    return procedure.GetResult();
}

int KGLOpenGLContext::GetCustomShaderBinary(K3DShaderBinary &binary, K3DCustomShader *pShader)
{
    KGLOpenGLCustomShader *pCustom = KSystem::TypedCast<KGLOpenGLCustomShader>(pShader);
    if (pCustom == nullptr)
        return 1;
    return pCustom->GetProgramBinary(binary);
}

} // namespace KovaraGL
