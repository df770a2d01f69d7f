// N3DRenderPolygon: the previous generation's polygon renderer.  It does no
// rasterising of its own: it owns a software 3D drawing context
// (nglCreateDrawContext), hands it every primitive to be prepared and
// projected, collects the entries in draw and shadow lists, lets the context
// sort them by depth and splits the final drawing over render threads, each
// with a drawing context of its own.
//
// A frame runs SetLights and the camera set-up (the owner moves
// m_jointCamera), BeginAdd, any number of AddJoint and AddPrimitive,
// RenderLists (which closes the add phase), Draw and ResetLists.  AddJoint
// combines a joint with its parent (a root joint with the camera), moves
// the attached models' vertices and collects their primitives, at once or,
// in a threaded add phase, through a queue that the render threads drain
// while the caller goes on adding.  Draw takes one of three forms: the
// static split of the target into one part per thread, interleaved bands
// handed out to whichever thread is free, or row claiming (the ray-traced
// frames of the context).
//
// Render threads are Win32 threads with message queues that wait in
// GetMessage between jobs; element 0 of the thread list stands for the
// thread that calls the renderer.  One owner thread calls the renderer's
// operations.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_heap.h"
#include "base/nsl_object.h"
#include "base/nsl_stack_heap.h"
#include "base/nptr_array.h"
#include "kernels/ngl_draw_context.h"
#include "legacy/threed/n3d_model_joint.h"

#include <cstdint>
#include <vector>

class NSL_EXPORT N3DRenderPolygon : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(N3DRenderPolygon)

public:
    // The job messages of the render threads.
    enum : uint32_t
    {
        msgDrawBand = 0x401,
        msgDrawBands = 0x402,
        msgFinishBands = 0x403,
        msgDrawClaimedRows = 0x404,
        msgAddModels = 0x405,
    };

    // A model waiting in the add queue for a render thread: the joint's
    // global matrix and translation, the model, the colour transform (a
    // pointer to the copy below, or null), transparency and hide mask.
    struct ADD_MODEL_ENTRY
    {
        float matrix[12];
        float translation[3];
        N3DPolygonModel *pModel;
        const uint8_t *pColorTransform;
        int32_t nTransparency;
        uint32_t nHideMask;
        uint8_t colorTransform[8];
    };

    // One render thread.  Handles are Win32 handles.
    struct RENDER_THREAD
    {
        N3DRenderPolygon *m_pOwner;
        NGL_DRAW_CONTEXT *m_pContext;
        NSLSTACKHEAP m_hStackHeap;
        void *m_hThread;
        uint32_t m_idThread;
        void *m_evReady;
        void *m_evDone;
        uint32_t m_index;
        // A job handed over without a thread message: 0 while the thread
        // runs a job or waits in GetMessage, 1 while it polls for its next
        // job, 2 once that job waits in the three words after it.
        int32_t m_nHandOver;
        uint32_t m_nJobMessage;
        uintptr_t m_wJobParam;
        intptr_t m_lJobParam;
        // The add job's end: the flag, the owner blocking on it and the
        // owner's auto-reset wake event, set only while it blocks.
        int32_t m_bAddDone;
        int32_t m_bOwnerWaiting;
        void *m_evOwnerWake;

        uint32_t GetThreadId() const { return m_idThread; }
    };

    // A list of prepared entries.
    struct ENTRY_LIST
    {
        uint32_t count;
        uint32_t capacity;
        NGL_PREPARED_PRIMITIVE **buffer;
    };

    // How a render thread is started: the routine, its argument and where
    // the thread id goes; the thread's handle, or null when it cannot be
    // made.  Replaceable so that a failing creation can be shown.
    typedef void *(*ThreadStarter)(unsigned long(__stdcall *pfnRoutine)(void *), void *pArgument, uint32_t *pThreadId);
    static ThreadStarter SetThreadStarter(ThreadStarter pfnStarter);

    N3DRenderPolygon();
    virtual ~N3DRenderPolygon();
    N3DRenderPolygon(const N3DRenderPolygon &) = delete;
    N3DRenderPolygon &operator=(const N3DRenderPolygon &) = delete;

    // target, inclusive clip (null: the whole target), z-buffer or null, the
    // projection screen (centre x, centre y, screen distance; required), the
    // stack heap's size in bytes, the list capacity and the thread mode (1
    // one thread, 2 two, anything else one per processor).  The first call
    // makes the context, heaps, lists and threads; later calls only
    // re-target.  3 without target and clip or without a screen, otherwise
    // the context's answer to AttachTarget.
    virtual int32_t Initialize(NGL_IMAGE_INFO *pTarget, const NGL_RECT *pClip, NGL_IMAGE_INFO *pZBuffer,
                               const float *pScreen, uint32_t nStackHeapSize, uint32_t nListCapacity,
                               int32_t nThreadMode);
    // Threads, context, heaps and light copies freed: the constructed state.
    virtual int32_t Release();
    // Selects list set 0 or 1; an open add phase is closed first.
    virtual void SelectListSet(int32_t iListSet);
    // Opens an add phase (an open one stays as it is): the hide mask joins
    // every AddJoint; with flagParallel the render threads other than the
    // caller's, up to the processor count, drain the add queue.  0.
    virtual int32_t BeginAdd(bool flagParallel, uint32_t nHideMask);
    // Closes the add phase: the caller drains the queue with the workers
    // and waits for them.  0, or 1 when a worker had ended (its share is
    // then collected by the caller and the thread is dropped).
    virtual int32_t EndAdd();
    // Places the joint (UpdateGlobal, then ApplyParent with its parent or
    // the camera), moves and collects its models and, when recursive, its
    // children's.  Primitives whose surface flags meet the hide mask (this
    // one or BeginAdd's) are left out.  0.
    virtual int32_t AddJoint(N3DModelJoint *pJoint, const uint8_t *pColorTransform, int32_t nTransparency,
                             bool flagRecursive, uint32_t nHideMask);
    // Prepares and projects one primitive and appends it to the draw list
    // (and, with shadow collection, to the shadow lists).  pTexCoords, when
    // given, replaces the entry's texture coordinates before projection.
    // Always 0: what cannot be prepared or projected is left out.
    virtual int32_t AddPrimitive(const uint32_t *pPrimitive, const uint8_t *pColorTransform, int32_t nTransparency,
                                 uint32_t nUnused, const float *pTexCoords);
    // Closes an open add phase, hands the context the view and sorts the
    // draw list; the sort's result, or 1 when polygons were dropped this
    // frame because a list could not grow.
    virtual int32_t RenderLists();
    // pContext null: the renderer's own.  0, or 1 without a context or an
    // empty target.
    virtual int32_t Draw(NGL_DRAW_CONTEXT *pContext, bool flagParallel, int32_t nBandHeight);
    virtual int32_t ResetLists();
    // Draws the draw list through the context.
    virtual void DrawBand(NGL_DRAW_CONTEXT *pContext, int32_t iBand);
    // Called after each band's DrawBand pass; nothing here.
    virtual void FinishBand(NGL_DRAW_CONTEXT *pContext, int32_t iBand);

    // Copies the lights into view space and hands them to the context.
    int32_t SetLights(uint32_t nCount, const NGL_LIGHT_ENTRY *pEntries);
    // Six words handed to the context with the view rotation; null: none.
    int32_t SetViewParameter(const uint32_t *pRecord);
    // Every render thread's context and then the renderer's get
    // AbortRendering; the last result, 1 without a context.
    int32_t CancelDrawing();

    // The renderer's own context, made here when there is none yet (an owner
    // may set its flags before the first Initialize).
    NGL_DRAW_CONTEXT *EnsureContext();
    NGL_DRAW_CONTEXT *GetContext() const { return m_pContext; }
    NSLSTACKHEAP GetStackHeap() const { return m_hStackHeap; }
    uint32_t GetThreadCount() const { return uint32_t(m_threads.size()); }
    int32_t GetThreadMode() const { return m_nThreadMode; }
    uint32_t GetStackHeapSize() const { return m_nStackHeapSize; }
    const ENTRY_LIST &GetList(int32_t iList) const { return m_lists[m_iListSet][iList]; }
    const NGL_RECT &GetClipRect() const { return m_rectClip; }
    // The bands handed out by the last interleaved draw.
    uint32_t GetBandsHandedOut() const { return m_nBandsHandedOut; }
    // The parts of the last static split.
    uint32_t GetStaticParts() const { return m_nStaticParts; }
    // Polygons left out since the last ResetLists because a list could not
    // grow.
    uint32_t GetDroppedPolygons() const { return m_nDroppedPolygons; }
    bool IsAdding() const { return m_bAdding; }
    bool IsThreadedAdd() const { return m_bThreadedAdd; }
    uint32_t GetHideMask() const { return m_dwHideMask; }
    int32_t GetActiveThreads() const { return m_nActiveThreads; }
    const RENDER_THREAD *GetRenderThread(uint32_t i) const { return i < m_threads.size() ? m_threads[i] : nullptr; }
    // The processor count the renderer plans with; 0 returns to the
    // system's.  The previous value.  For tests.
    static uint32_t SetProcessorCountOverride(uint32_t nCount);

    // Members that owners and derived classes read or write.
    int32_t m_nSortMode;
    // The shadow parameter record; a non-zero first word switches shadow
    // collection on.  The owner writes it after the context accepted it.
    uint32_t m_shadow[5];
    // The camera: root joints are combined with it, its local rotation is
    // the view rotation handed to the context, and lights move by its
    // global matrix and translation.
    N3DViewPointJoint m_jointCamera;

protected:
    enum : int32_t
    {
        listDraw = 0,
        listShadow1 = 1,
        listShadow2 = 2,
        listShadow3 = 3,
    };

    void StartRenderThreads(int32_t nMode);
    void DeleteRenderThreads();
    static unsigned long __stdcall RenderThreadProc(void *pArgument);
    bool NextBand(RENDER_THREAD *pThread);
    void Append(int32_t iList, NGL_PREPARED_PRIMITIVE *pEntry);
    // One primitive prepared, projected and appended by the given context.
    void CollectPrimitive(NGL_DRAW_CONTEXT *pContext, NSLSTACKHEAP hStackHeap, const uint32_t *pPrimitive,
                          const uint8_t *pColorTransform, int32_t nTransparency, bool bModulate,
                          const float *pTexCoords);
    void CollectModel(NGL_DRAW_CONTEXT *pContext, NSLSTACKHEAP hStackHeap, N3DPolygonModel *pModel,
                      const uint8_t *pColorTransform, int32_t nTransparency, uint32_t nHideMask);
    void DrainAddQueue(NGL_DRAW_CONTEXT *pContext, NSLSTACKHEAP hStackHeap);
    void AddModelsOnThread(RENDER_THREAD *pThread);
    // Hands a job to a render thread: through its hand-over word while it
    // polls, otherwise as a thread message.  False when neither is possible.
    static bool HandJob(RENDER_THREAD *pThread, uint32_t nMessage, uintptr_t wParam, intptr_t lParam);
    // The thread's next job: one handed over while it polls, otherwise the
    // next thread message.  False at WM_QUIT or when the queue fails.
    static bool NextJob(RENDER_THREAD *pThread, void *pMsg);
    // Waits until the worker has finished its add job; false when its thread
    // has ended first.
    static bool WaitForAddDone(RENDER_THREAD *pThread);
    void DropHeaps();
    void DrawStatic(NGL_DRAW_CONTEXT *pContext, const NGL_RECT &bounds, uint32_t nParts);
    void DrawInterleaved(NGL_DRAW_CONTEXT *pContext, const NGL_RECT &bounds, int32_t nBandHeight);
    void DrawRowClaims(NGL_DRAW_CONTEXT *pContext);
    void RefreshCallerThread();

    NGL_DRAW_CONTEXT *m_pContext;
    NSLHEAP m_hHeap;
    NSLSTACKHEAP m_hStackHeap;
    uint32_t m_nStackHeapSize;
    int32_t m_iListSet;
    ENTRY_LIST m_lists[2][4];
    NGL_IMAGE_INFO *m_pTarget;
    NGL_IMAGE_INFO *m_pZBuffer;
    NGL_RECT m_rectClip;
    int32_t m_nThreadMode;
    int32_t m_nActiveThreads;
    std::vector<RENDER_THREAD *> m_threads;
    NGL_LIGHT_ENTRY *m_pLights;
    NGL_SHADOW_MAP_INFO *m_pLightVolumes;
    uint32_t m_nLights;
    uint32_t m_nLightCapacity;
    bool m_bViewParameter;
    uint32_t m_viewParameter[6];
    void *m_lock; // a CRITICAL_SECTION of the engine heap
    NGL_DRAW_CONTEXT *m_pBandContext;
    NGL_RECT m_bandTarget;
    int32_t m_nNextRow;
    int32_t m_nBandHeight;
    uint32_t m_nBandsHandedOut;
    uint32_t m_nStaticParts;
    bool m_bAdding;
    bool m_bThreadedAdd;
    uint32_t m_dwHideMask;
    NObjArray<ADD_MODEL_ENTRY> m_queue;
    void *m_evEntries; // manual-reset events (Win32 handles)
    void *m_evEndAdd;
    uint32_t m_nDroppedPolygons;
    // The add phase's hand-over without the kernel while the workers poll:
    // the queue's size (changed under m_lock, read without it), the end of
    // the phase, and the workers blocked on the two events above with
    // whether each event is set (all three under m_lock).
    int32_t m_nQueued;
    int32_t m_bEndAdd;
    int32_t m_nAddSleepers;
    bool m_bEntriesSet;
    bool m_bEndAddSet;
};
