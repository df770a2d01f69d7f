// KovaraGL::K3DOpenGLBufferedRenderer: the render context that draws through
// OpenGL from any thread (renderer kind 3, and what an OpenGL context's
// CreateBufferedRenderer makes).
//
// Callers record into it on their own thread (it is a buffered render
// context); the recording is replayed on the thread that owns the OpenGL
// context into an embedded direct renderer.  Flush hands the committed part
// over without waiting (a heap FlushProcedure posted to the context, which
// deletes itself when done); Finish, target copies and AddProcedureAndFlush
// run a FlushProcedure on the caller's stack and wait for it.  Flushes that
// arrive while a counted replay is queued coalesce into it through the
// pending count; the replay repeats its pass while flushes keep arriving.
//
// Several buffered renderers share one context: the context remembers whose
// state is loaded in GL (its current renderer), and a replay of another one
// first re-applies that renderer's targets and every stored parameter.  Any
// procedure run from this renderer's queue after a replay (a target copy),
// and every finish, makes the context forget it again.
//
// Lifetime: every posted, not yet finished procedure is counted, and the
// destructor waits for that count to reach 0 before it destroys anything;
// it also clears the context's current-renderer slot when it still names
// this renderer, so a later renderer at the same address is not taken for
// it.  The context's current renderer and its counters are written only on
// the context thread.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "threed/render/device/k3d_opengl_directly_renderer.h"
#include "threed/render/k3d_render_buffered_context.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_procedure_queue.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include <atomic>
#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DOpenGLBufferedRenderer : public K3DRenderBufferedContext
{
    NSL_DECLARE_RUNTIME_CLASS(K3DOpenGLBufferedRenderer)

public:
    // Replays the renderer on the context thread.  A heap procedure (delete
    // when done) is a posted one: its end also ends the renderer's count of
    // posted procedures, as the last thing it does with the renderer.
    class NSL_EXPORT FlushProcedure : public NSLObject, public KSystem::KProcedure
    {
    public:
        FlushProcedure(K3DOpenGLBufferedRenderer *pRenderer, bool bFinish, bool bDeleteWhenDone)
            : m_pRenderer(pRenderer), m_bFinish(bFinish ? 1 : 0), m_bDeleteWhenDone(bDeleteWhenDone ? 1 : 0)
        {}
        int Execute() override;
        void OnEnd() override;

        K3DOpenGLBufferedRenderer *m_pRenderer;
        uint8_t m_bFinish;
        uint8_t m_bDeleteWhenDone;
    };

    // Copies another buffered renderer's target into this one's, run from
    // the destination's queue after its replay.
    class NSL_EXPORT CopyBufferProcedure : public NSLObject, public KSystem::KProcedure
    {
    public:
        CopyBufferProcedure(K3DOpenGLBufferedRenderer *pSource, K3DOpenGLBufferedRenderer *pDestination, uint32_t flags,
                            int32_t x, int32_t y, const KGLImageRect *pRect);
        int Execute() override;

        K3DOpenGLBufferedRenderer *m_pSource;
        K3DOpenGLBufferedRenderer *m_pDestination;
        uint32_t m_nFlags;
        int32_t m_x;
        int32_t m_y;
        // Null, or m_rect.
        const KGLImageRect *m_pRect;
        KGLImageRect m_rect;
    };

    // pContext may be null (Finish then uses the first context of the
    // chain).
    explicit K3DOpenGLBufferedRenderer(KGLOpenGLContext *pContext = nullptr);
    virtual ~K3DOpenGLBufferedRenderer();

    // The paint face.
    int AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer, const KGLImageRect *pView) override;
    int DetachTargetImage() override;
    int Flush() override;
    int Finish() override;

    // The 3D operations.
    // 3 for a source that is not a buffered OpenGL renderer.
    int CopyTargetFrom(K3DRenderContextInterface *pSource, uint32_t flags, int32_t x, int32_t y,
                       const KGLImageRect *pRect) override;
    bool GetPerspectiveMatrix(K4DFloatMatrix &matrix) override;
    int GetRenderingCapacity(void *pCapacity) override;
    uint32_t CallFunction(uint32_t (*pfn)(uint32_t), uint32_t value) override;
    K3DRenderDevice *GetRenderDevice(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    // 0 for an OpenGL context (which replaces the one referenced), else 3.
    int AttachRenderDevice(K3DRenderDevice *pDevice, uint32_t nParam1, uint32_t nParam2) override;

    // The replay, on the context thread only (from a FlushProcedure); 0.
    virtual int ReplayOnRenderThread(bool bFinish);

    // Non-virtual operations.
    // True when the context's current renderer is this one and the caller
    // is on the context's thread.
    bool IsCurrentOnRenderThread();
    void SetRenderDevice(KGLOpenGLContext *pContext) { m_refContext = pContext; }
    KGLOpenGLContext *GetContext() const { return m_refContext.Get(); }
    // Queues the procedure (not owned), then flushes and waits; the wait's
    // result.
    int AddProcedureAndFlush(KSystem::KProcedure *pProcedure);
    // Queues the procedure, owned by the queue, to run after the next
    // replay; 0, or 1 when it cannot be queued (it is deleted then).
    int AddProcedure(KSystem::KProcedure *pProcedure);
    void SetStereoFrameBuffers(uint32_t frameBuffer0, uint32_t frameBuffer1, const int32_t *pSourceRect,
                               const int32_t *pDestinationRect);
    void ClearStereoFrameBuffers();
    // The first replay step: makes this renderer the context's current one,
    // re-applying everything when another one was.
    void MakeCurrentOnRenderThread();
    void MakeCurrentOnRenderThread(KGLOpenGLContext *pContext);

    // State for the tests and the render device.
    K3DOpenGLDirectlyRenderer &Renderer() { return m_renderer; }
    int32_t GetPendingFlushes() const { return m_nPendingFlushes.load(); }
    int32_t GetPostedProcedures() const { return m_nPostedProcedures.load(); }

    // The entries this area installs at start-up: renderer kind 3 of the
    // device hook and the OpenGL context's buffered-renderer factory.
    static void InstallRendererEntries();

protected:
    // The posted procedure of Flush; null when it cannot be allocated.
    virtual FlushProcedure *NewFlushProcedure();
    // Cleared; words 0, 2 and 4 as the buffered renderer has them.
    int CapacityWithoutContext(void *pCapacity);
    // Flush step 1: the merge batch and the current buffer flushed; the
    // buffer's result.
    int FlushRecording();
    // The context a waited replay runs on: the referenced one, else the
    // first of the chain.
    KGLOpenGLContext *ReplayContext() const;
    // Flush step 1, then a replay with finish 0 run and waited for.
    int FlushAndWait();
    // Runs the function on the context thread and waits (in place when the
    // caller is on it): 0, or the post's failure.
    int RunOnContextThread(KGLOpenGLContext *pContext, void (*pfn)(void *), void *pArgument);
    // Ends one posted procedure; the last access to this renderer made by
    // that procedure.
    void EndPostedProcedure() { --m_nPostedProcedures; }
    // Whether Finish has a replay to wait for or a picture to read back.
    bool HasWorkToFinish();

    KSystem::KSmartReference<KGLOpenGLContext> m_refContext;
    K3DOpenGLDirectlyRenderer m_renderer;
    // Counted asynchronous flushes minus replay passes.
    std::atomic<int32_t> m_nPendingFlushes;
    KSystem::KProcedureQueue m_queue;
    // Posted procedures not yet ended.
    std::atomic<int32_t> m_nPostedProcedures;
};

} // namespace KovaraGL
