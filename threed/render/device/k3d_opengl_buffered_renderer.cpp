#include "threed/render/device/k3d_opengl_buffered_renderer.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_trace.h"
#include "threed/model/k3d_device_hook.h"
#include "threed/model/k3d_render_context.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DOpenGLBufferedRenderer, KovaraGL::K3DRenderBufferedContext)

namespace KovaraGL {

namespace {

// A plain function run as a procedure of the context thread.
class CallProcedure : public NSLObject, public KSystem::KProcedure
{
public:
    CallProcedure(void (*pfn)(void *), void *pArgument) : m_pfn(pfn), m_pArgument(pArgument) {}
    int Execute() override
    {
        m_pfn(m_pArgument);
        return 0;
    }

private:
    void (*m_pfn)(void *);
    void *m_pArgument;
};

} // namespace

//
// Procedures
//

int K3DOpenGLBufferedRenderer::FlushProcedure::Execute()
{
    return m_pRenderer->ReplayOnRenderThread(m_bFinish != 0);
}

void K3DOpenGLBufferedRenderer::FlushProcedure::OnEnd()
{
    if (m_bDeleteWhenDone == 0)
        return;
    K3DOpenGLBufferedRenderer *pRenderer = m_pRenderer;
    delete this;
    // Nothing of the renderer is touched after this: its destructor may be
    // waiting for exactly this decrement.
    pRenderer->EndPostedProcedure();
}

K3DOpenGLBufferedRenderer::CopyBufferProcedure::CopyBufferProcedure(K3DOpenGLBufferedRenderer *pSource,
                                                                    K3DOpenGLBufferedRenderer *pDestination,
                                                                    uint32_t flags, int32_t x, int32_t y,
                                                                    const KGLImageRect *pRect)
    : m_pSource(pSource), m_pDestination(pDestination), m_nFlags(flags), m_x(x), m_y(y), m_pRect(nullptr)
{
    if (pRect != nullptr)
    {
        m_rect = *pRect;
        m_pRect = &m_rect;
    }
}

int K3DOpenGLBufferedRenderer::CopyBufferProcedure::Execute()
{
    K3DOpenGLDirectlyRenderer &source = m_pSource->m_renderer;
    if (!m_pSource->HasSameTargets(&source))
        m_pSource->AttachTargetsTo(&source);
    return m_pDestination->m_renderer.CopyTargetFrom(&source, m_nFlags, m_x, m_y, m_pRect);
}

//
// Object
//

K3DOpenGLBufferedRenderer::K3DOpenGLBufferedRenderer(KGLOpenGLContext *pContext)
    : m_refContext(pContext), m_nPendingFlushes(0), m_nPostedProcedures(0)
{
    K3DRenderBufferedContext::SetShadingFlag(0x400, 0);
}

K3DOpenGLBufferedRenderer::~K3DOpenGLBufferedRenderer()
{
    KGLOpenGLContext *pContext = m_refContext.Get();
    if (m_nPostedProcedures.load() != 0 && pContext != nullptr && pContext->IsContextThread())
    {
        // Deleted on the context thread itself: the posted replays wait in
        // the queue this thread serves, so they run here and now.
        pContext->WaitUntilAsyncAllProcedures(-1);
    }
    // A replay still queued or running holds a pointer to this renderer.
    // Its end is a single decrement, so polling the count is enough.
    while (m_nPostedProcedures.load() > 0)
        ::Sleep(1);
    // The slot is written on the context thread only; after the wait no
    // replay of this renderer can set it any more.
    if (pContext != nullptr && pContext->GetCurrentRenderer() == static_cast<K3DRenderContextInterface *>(this))
    {
        RunOnContextThread(
            pContext,
            [](void *p) {
                K3DOpenGLBufferedRenderer *pThis = static_cast<K3DOpenGLBufferedRenderer *>(p);
                KGLOpenGLContext *pOwner = pThis->m_refContext.Get();
                if (pOwner != nullptr &&
                    pOwner->GetCurrentRenderer() == static_cast<K3DRenderContextInterface *>(pThis))
                    pOwner->SetCurrentRenderer(nullptr);
            },
            this);
    }
    // The members go next: the queue (aborting what is still queued), the
    // direct renderer, the reference; then the base.
}

K3DOpenGLBufferedRenderer::FlushProcedure *K3DOpenGLBufferedRenderer::NewFlushProcedure()
{
    return new FlushProcedure(this, false, true);
}

KGLOpenGLContext *K3DOpenGLBufferedRenderer::ReplayContext() const
{
    KGLOpenGLContext *pContext = m_refContext.Get();
    return pContext != nullptr ? pContext : KGLOpenGLContext::m_pChainFirst;
}

int K3DOpenGLBufferedRenderer::RunOnContextThread(KGLOpenGLContext *pContext, void (*pfn)(void *), void *pArgument)
{
    CallProcedure procedure(pfn, pArgument);
    return pContext->PostProcedure(&procedure, K3DRenderDevice::procedureSync);
}

bool K3DOpenGLBufferedRenderer::IsCurrentOnRenderThread()
{
    KGLOpenGLContext *pContext = m_refContext.Get();
    return pContext != nullptr && pContext->IsContextThread() &&
           pContext->GetCurrentRenderer() == static_cast<K3DRenderContextInterface *>(this);
}

//
// Targets
//

int K3DOpenGLBufferedRenderer::AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer,
                                                 const KGLImageRect *)
{
    m_pTargetImage = pTarget;
    m_pTargetZBuffer = pZBuffer;
    if (pTarget != nullptr)
    {
        KGLImageInfo info;
        pTarget->GetImageInfo(&info);
        m_viewport = KGLImageRect(0, 0, info.width, info.height);
        ViewStateChanged();
    }
    return 0;
}

int K3DOpenGLBufferedRenderer::DetachTargetImage()
{
    if (HasWorkToFinish())
        Finish();
    K3DRenderParameterContext::DetachTargetImage();
    KGLOpenGLContext *pContext = m_refContext.Get();
    if (pContext == nullptr)
        return 0;
    if (pContext->IsContextThread())
        return IsCurrentOnRenderThread() ? m_renderer.DetachTargetImage() : 0;
    // Off the context thread the direct renderer's detach is still made
    // (on that thread): it would otherwise keep pointers to images the
    // caller may free, and a new image at the same address would look like
    // the old target to the next replay.
    struct Detach
    {
        K3DOpenGLBufferedRenderer *pThis;
        int nResult;
    } detach = {this, 0};
    RunOnContextThread(
        pContext,
        [](void *p) {
            Detach *pDetach = static_cast<Detach *>(p);
            if (pDetach->pThis->IsCurrentOnRenderThread())
                pDetach->nResult = pDetach->pThis->m_renderer.DetachTargetImage();
        },
        &detach);
    return detach.nResult;
}

//
// Flush, finish, copies
//

int K3DOpenGLBufferedRenderer::FlushRecording()
{
    if (m_pCurrentBuffer == nullptr)
        return 0;
    FlushMergeBatch();
    return m_pCurrentBuffer->Flush();
}

int K3DOpenGLBufferedRenderer::Flush()
{
    const int nResult = FlushRecording();
    KGLOpenGLContext *pContext = m_refContext.Get();
    if (IsRecordingEmpty() || pContext == nullptr || pContext->IsContextThread())
        return nResult;
    // The slot is read here off the context thread: a stale answer only
    // decides whether this flush joins a queued replay or posts its own,
    // and both draw what is committed.
    const bool bCounted = pContext->GetCurrentRenderer() == static_cast<K3DRenderContextInterface *>(this);
    if (bCounted && ++m_nPendingFlushes > 1)
        return nResult;
    FlushProcedure *pProcedure = NewFlushProcedure();
    if (pProcedure == nullptr)
    {
        // Nothing is posted: the flush is taken back, and the drawing waits
        // for the next flush or Finish.
        if (bCounted)
            --m_nPendingFlushes;
        return 1;
    }
    ++m_nPostedProcedures;
    const int nPosted = pContext->PostProcedure(pProcedure, K3DRenderDevice::procedureAsync);
    if (nPosted != 0)
    {
        // Refused: the context never saw the procedure.
        delete pProcedure;
        --m_nPostedProcedures;
        if (bCounted)
            --m_nPendingFlushes;
    }
    return nPosted;
}

bool K3DOpenGLBufferedRenderer::HasWorkToFinish()
{
    // A posted replay takes the recording, and a pending clear, before it
    // marks anything drawn: while one is queued or running, the picture it
    // draws still has to be finished and read back. The count is read first;
    // once it is 0 every replay has ended, and the drawn flag they set is
    // seen here (the count's decrement comes after it).
    if (m_nPostedProcedures.load() != 0)
        return true;
    return m_renderer.IsDrawn() || !IsRecordingEmpty();
}

int K3DOpenGLBufferedRenderer::Finish()
{
    int nResult = FlushRecording();
    if (!HasWorkToFinish())
        return nResult;
    KGLOpenGLContext *pContext = ReplayContext();
    if (pContext == nullptr)
        return 1;
    FlushProcedure procedure(this, true, false);
    const int nPosted = pContext->PostProcedure(&procedure, K3DRenderDevice::procedureSync);
    if (nPosted != 0)
        nResult = nPosted;
    return nResult;
}

int K3DOpenGLBufferedRenderer::FlushAndWait()
{
    FlushRecording();
    KGLOpenGLContext *pContext = ReplayContext();
    if (pContext == nullptr)
        return 1;
    FlushProcedure procedure(this, false, false);
    return pContext->PostProcedure(&procedure, K3DRenderDevice::procedureSync);
}

int K3DOpenGLBufferedRenderer::CopyTargetFrom(K3DRenderContextInterface *pSource, uint32_t flags, int32_t x, int32_t y,
                                              const KGLImageRect *pRect)
{
    K3DOpenGLBufferedRenderer *pFrom = KSystem::TypedCast<K3DOpenGLBufferedRenderer>(pSource);
    if (pFrom == nullptr)
        return 3;
    pFrom->Flush();
    CopyBufferProcedure *pCopy = new CopyBufferProcedure(pFrom, this, flags, x, y, pRect);
    if (pCopy == nullptr)
        return 1;
    KSystem::KProcedureQueue::EntryHandle hEntry = m_queue.AddProcedure(pCopy, nullptr, true);
    if (hEntry == nullptr)
    {
        delete pCopy;
        return 1;
    }
    const int nResult = FlushAndWait();
    // When no replay ran, the copy must not stay queued: it holds the
    // source, which the caller may delete before the next replay.
    if (nResult != 0 && m_queue.RemoveProcedure(hEntry))
        delete pCopy;
    return nResult;
}

int K3DOpenGLBufferedRenderer::AddProcedureAndFlush(KSystem::KProcedure *pProcedure)
{
    if (pProcedure == nullptr)
        return 3;
    KSystem::KProcedureQueue::EntryHandle hEntry = m_queue.AddProcedure(pProcedure);
    if (hEntry == nullptr)
        return 1;
    const int nResult = FlushAndWait();
    // The procedure is the caller's: it must not run after this returns.
    if (nResult != 0)
        m_queue.RemoveProcedure(hEntry);
    return nResult;
}

int K3DOpenGLBufferedRenderer::AddProcedure(KSystem::KProcedure *pProcedure)
{
    if (pProcedure == nullptr)
        return 3;
    if (m_queue.AddProcedure(pProcedure, nullptr, true) == nullptr)
    {
        delete pProcedure;
        return 1;
    }
    return 0;
}

//
// Replay
//

void K3DOpenGLBufferedRenderer::MakeCurrentOnRenderThread()
{
    KGLOpenGLContext *pContext = m_refContext.Get();
    MakeCurrentOnRenderThread(pContext != nullptr ? pContext : KGLOpenGLContext::GetCurrentContext());
}

void K3DOpenGLBufferedRenderer::MakeCurrentOnRenderThread(KGLOpenGLContext *pContext)
{
    K3DRenderContextInterface *pSelf = this;
    if (pContext == nullptr || pContext->GetCurrentRenderer() != pSelf)
    {
        if (pContext != nullptr)
            ++pContext->GetCurrentStatistics().renderContextSwitches;
        m_renderer.End3DMode();
        m_renderer.AttachCustomShader(GetCustomShader());
        const uint64_t nShading = GetShadingFlag();
        m_renderer.SetShadingFlag((uint32_t)nShading, (uint32_t)(nShading >> 32));
        AttachTargetsTo(&m_renderer);
        CopyParametersTo(&m_renderer);
        m_renderer.Begin3DRenderer(0, 0);
        if (pContext != nullptr)
            pContext->SetCurrentRenderer(pSelf);
    }
    else if (!HasSameTargets(&m_renderer))
        AttachTargetsTo(&m_renderer);
}

int K3DOpenGLBufferedRenderer::ReplayOnRenderThread(bool bFinish)
{
    KGLOpenGLContext *pContext = m_refContext.Get();
    if (pContext == nullptr)
        pContext = KGLOpenGLContext::GetCurrentContext();
    MakeCurrentOnRenderThread(pContext);
    RenderTo(&m_renderer);
    // Flushes counted while the pass ran are drawn by another pass.
    while (--m_nPendingFlushes > 0)
        RenderTo(&m_renderer);
    if (bFinish)
    {
        ClearRecording();
        m_renderer.Finish();
    }
    else
        m_renderer.Flush();
    const int nRan = m_queue.ExecuteAll();
    if ((nRan > 0 || bFinish) && pContext != nullptr)
        pContext->SetCurrentRenderer(nullptr);
    return 0;
}

//
// The remaining 3D operations
//

bool K3DOpenGLBufferedRenderer::GetPerspectiveMatrix(K4DFloatMatrix &matrix)
{
    // The stored parameters, which every replay applies to the direct
    // renderer first: the direct renderer itself still holds the state of
    // its last replay (before the first one, its defaults), not the z range
    // or projection screen just set.
    return K3DRenderBufferedContext::GetPerspectiveMatrix(matrix);
}

int K3DOpenGLBufferedRenderer::CapacityWithoutContext(void *pCapacity)
{
    const int nResult = K3DRenderBufferedContext::GetRenderingCapacity(pCapacity);
    if (nResult == 0)
        static_cast<uint32_t *>(pCapacity)[4] = 256;
    return nResult;
}

int K3DOpenGLBufferedRenderer::GetRenderingCapacity(void *pCapacity)
{
    if (pCapacity == nullptr)
        return 3;
    KGLOpenGLContext *pContext = m_refContext.Get();
    if (pContext == nullptr)
        return CapacityWithoutContext(pCapacity);
    // The direct renderer reads the context current on its thread, so it
    // answers there.
    struct Query
    {
        K3DOpenGLDirectlyRenderer *pRenderer;
        void *pCapacity;
        int nResult;
    } query = {&m_renderer, pCapacity, 1};
    const int nPosted = RunOnContextThread(
        pContext,
        [](void *p) {
            Query *pQuery = static_cast<Query *>(p);
            pQuery->nResult = pQuery->pRenderer->GetRenderingCapacity(pQuery->pCapacity);
        },
        &query);
    if (nPosted != 0 || query.nResult != 0)
        return CapacityWithoutContext(pCapacity);
    *static_cast<uint32_t *>(pCapacity) |= 3;
    return 0;
}

uint32_t K3DOpenGLBufferedRenderer::CallFunction(uint32_t (*pfn)(uint32_t), uint32_t value)
{
    if (pfn == nullptr)
        return 1;
    KGLOpenGLContext *pContext = m_refContext.Get();
    if (pContext == nullptr)
        return pfn(value);
    struct Call
    {
        KGLOpenGLContext *pContext;
        uint32_t (*pfn)(uint32_t);
        uint32_t value;
        uint32_t result;
    } call = {pContext, pfn, value, 1};
    const int nPosted = RunOnContextThread(
        pContext,
        [](void *p) {
            Call *pCall = static_cast<Call *>(p);
            pCall->result = pCall->pfn(pCall->value);
        },
        &call);
    return nPosted == 0 ? call.result : 1;
}

K3DRenderDevice *K3DOpenGLBufferedRenderer::GetRenderDevice(uint32_t, uint32_t)
{
    return m_refContext.Get();
}

int K3DOpenGLBufferedRenderer::AttachRenderDevice(K3DRenderDevice *pDevice, uint32_t, uint32_t)
{
    KGLOpenGLContext *pContext = KSystem::TypedCast<KGLOpenGLContext>(pDevice);
    if (pContext == nullptr)
        return 3;
    m_refContext = pContext;
    return 0;
}

void K3DOpenGLBufferedRenderer::SetStereoFrameBuffers(uint32_t frameBuffer0, uint32_t frameBuffer1,
                                                      const int32_t *pSourceRect, const int32_t *pDestinationRect)
{
    m_renderer.SetStereoFrameBuffers(frameBuffer0, frameBuffer1, pSourceRect, pDestinationRect);
}

void K3DOpenGLBufferedRenderer::ClearStereoFrameBuffers()
{
    m_renderer.ClearStereoFrameBuffers();
}

//
// Start-up entries
//

namespace {

K3DRenderContextInterface *(*s_pfnPreviousRenderer)(int32_t) = nullptr;
K3DDeviceHook s_hookBuffered = {};

K3DRenderContextInterface *CreateRendererOfKind(int32_t nKind)
{
    if (nKind == K3DRenderContext::rendererOpenGLBuffered)
    {
        KGLOpenGLContext *pFirst = KGLOpenGLContext::m_pChainFirst;
        return pFirst != nullptr ? new K3DOpenGLBufferedRenderer(pFirst) : nullptr;
    }
    return s_pfnPreviousRenderer != nullptr ? s_pfnPreviousRenderer(nKind) : nullptr;
}

K3DRenderContextInterface *CreateBufferedRendererOf(KGLOpenGLContext *pContext)
{
    return new K3DOpenGLBufferedRenderer(pContext);
}

} // namespace

void K3DOpenGLBufferedRenderer::InstallRendererEntries()
{
    // The record in place is copied so that the other areas' entries stay,
    // in whichever order the areas start; kind 3 is answered here and every
    // other kind by the entry this one replaces.
    const K3DDeviceHook *pCurrent = GetDeviceHook();
    if (pCurrent != nullptr && pCurrent != &s_hookBuffered)
        s_hookBuffered = *pCurrent;
    if (s_hookBuffered.m_pfnCreateRenderer != &CreateRendererOfKind)
        s_pfnPreviousRenderer = s_hookBuffered.m_pfnCreateRenderer;
    s_hookBuffered.m_pfnCreateRenderer = &CreateRendererOfKind;
    SetDeviceHook(&s_hookBuffered);
    KGLOpenGLContext::SetBufferedRendererFactory(&CreateBufferedRendererOf);
}

} // namespace KovaraGL
