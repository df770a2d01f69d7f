// The software renderer's rasteriser: the job queue, pipeline selection,
// triangle set-up (culling, near clipping, projection, edge rows, plane and
// texture axes), the row hand-out of the two triangle slots and the extra
// row workers on stock threads.
#include "threed/render/k3d_software_renderer.h"

#include "base/nsl_processor.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/model/k3d_material.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_startup.h"
#include "win32/kovara/ksys_thread.h"

#include <cmath>
#include <cstring>

namespace KovaraGL {

namespace {

K3DSoftwareRenderer::StockThreadStarter s_pfnStarter = &KSystem::KThread::BeginStockThread;

struct EyeVertex
{
    float p[3];
    uint32_t pair[2];
};

void Cross(const float *a, const float *b, float *out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

float Dot(const float *a, const float *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Per 8-bit channel min(255, (a·wa >> 8) + (b·wb >> 8)).
uint32_t MixChannels(uint32_t a, uint32_t wa, uint32_t b, uint32_t wb)
{
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
    {
        const uint32_t v = ((((a >> shift) & 0xFF) * wa) >> 8) + ((((b >> shift) & 0xFF) * wb) >> 8);
        out |= (v > 255 ? 255 : v) << shift;
    }
    return out;
}

// The floating-point control words of a thread: the x87 word (precision
// and rounding) and, with SSE, MXCSR.  Extra workers take the driving
// thread's, so every row is computed alike whichever thread shades it.
struct FpuControl
{
    uint16_t x87;
    uint32_t mxcsr;
};

bool HasSSE()
{
    return (nglGetProcessorType() & NSL_PROCESSOR_SSE) != 0;
}

FpuControl ReadFpuControl()
{
    FpuControl control = {0, 0};
    __asm__ volatile("fnstcw %0" : "=m"(control.x87));
    if (HasSSE())
        __asm__ volatile("stmxcsr %0" : "=m"(control.mxcsr));
    return control;
}

void WriteFpuControl(const FpuControl &control)
{
    __asm__ volatile("fldcw %0" ::"m"(control.x87));
    if (HasSSE())
        __asm__ volatile("ldmxcsr %0" ::"m"(control.mxcsr));
}

// Rows a triangle must have left for an extra worker to join it.
constexpr int32_t kJoinRows = 8;

// A short wait in a spin loop: the processor's pause, and every 256 rounds
// the rest of the time slice.
void Pause(uint32_t spins)
{
    if ((spins & 255) == 255)
        KSystem::Sleep(0);
    else
        __builtin_ia32_pause();
}

} // namespace

K3DSoftwareRenderer::StockThreadStarter K3DSoftwareRenderer::SetStockThreadStarter(StockThreadStarter pfnStarter)
{
    StockThreadStarter pfnOld = s_pfnStarter;
    s_pfnStarter = pfnStarter != nullptr ? pfnStarter : &KSystem::KThread::BeginStockThread;
    return pfnOld;
}

void K3DSoftwareRenderer::UnlockTexture()
{
    if (m_pLockedTexture != nullptr)
        m_pLockedTexture->UnlockBuffer(1);
    m_pLockedTexture = nullptr;
    m_textureView = TextureView();
}

void K3DSoftwareRenderer::StopExtraWorkers()
{
    m_lock.Lock();
    m_bStop = true;
    m_eventWork.SetSignal();
    m_lock.Unlock();
    for (uint32_t i = 1; i < m_workers.GetLength(); ++i)
    {
        SpanWorker *pWorker = m_workers[i];
        if (pWorker->active)
        {
            pWorker->done.Wait(-1);
            pWorker->done.ResetSignal();
            pWorker->active = false;
        }
    }
    m_lock.Lock();
    m_bStop = false;
    m_eventWork.ResetSignal();
    m_lock.Unlock();
}

bool K3DSoftwareRenderer::SizeWorkers()
{
    const KGLImageRect &view = m_paint.View();
    if (view.w <= 0 || view.h <= 0)
        return false;
    const uint32_t words = uint32_t((KGLSpanList::StorageBytes(uint32_t(view.h)) + 3) / 4);
    for (TriangleSlot &slot : m_slots)
    {
        if (slot.edgeStorage.GetLength() < words && slot.edgeStorage.Resize(words) != 0)
            return false;
        slot.pRows = reinterpret_cast<KGLSpanList *>(slot.edgeStorage.GetBuffer());
        slot.busy = false;
    }
    const uint32_t nRecords = KSystem::g_cpuLogicalCount > 0 ? KSystem::g_cpuLogicalCount : 1;
    while (m_workers.GetLength() < nRecords)
    {
        SpanWorker *pWorker = new (std::nothrow) SpanWorker();
        if (pWorker == nullptr)
            return false;
        pWorker->pOwner = this;
        pWorker->active = false;
        pWorker->done.Create(false);
        if (m_workers.Add(pWorker) < 0)
        {
            delete pWorker;
            return false;
        }
    }
    // Records beyond the count are kept (none of them runs); only the first
    // nRecords take part.
    const uint32_t width = uint32_t(view.w);
    for (uint32_t i = 0; i < m_workers.GetLength(); ++i)
    {
        SpanWorker &worker = *m_workers[i];
        if ((worker.colors.GetLength() < width && worker.colors.Resize(width) != 0) ||
            (worker.pairs.GetLength() < 2 * width && worker.pairs.Resize(2 * width) != 0) ||
            (worker.depths.GetLength() < width && worker.depths.Resize(width) != 0))
            return false;
    }
    m_nWorkerRecords = nRecords;
    return true;
}

//
// The queue
//

void K3DSoftwareRenderer::ResetJobsWhenIdle()
{
    m_lock.Lock();
    if (m_pQueueHead == nullptr && m_pCurrentJob == nullptr)
    {
        m_jobs.Reset();
        m_eventWork.ResetSignal();
        m_nQueued = 0;
    }
    m_lock.Unlock();
}

void K3DSoftwareRenderer::Drive()
{
    if (!m_bReady || m_workers.GetLength() == 0)
        return;
    SpanWorker &driver = *m_workers[0];
    // The driving thread holds the lock for the whole drive: it alone sets
    // up triangles and moves between slots; extra workers only join the
    // current slot (without the lock) and take its rows.
    m_lock.Lock();
    for (;;)
    {
        if (m_pCurrentJob == nullptr && !StartNextJob())
            break;
        TriangleSlot &slot = m_slots[m_iSlot];
        if (slot.busy)
        {
            __atomic_add_fetch(&slot.users, 1, __ATOMIC_ACQ_REL);
            DrawRows(slot, driver);
            __atomic_sub_fetch(&slot.users, 1, __ATOMIC_ACQ_REL);
        }
        // Rows of the current triangle may still be shaded by a worker: the
        // next triangle's rows go out once they are done.
        for (uint32_t spins = 0; __atomic_load_n(&slot.users, __ATOMIC_ACQUIRE) != 0; ++spins)
            Pause(spins);
        Advance();
    }
    const bool bIdle = m_pQueueHead == nullptr && m_pCurrentJob == nullptr;
    m_lock.Unlock();
    // Every job is drawn: no worker refers to the job memory or the texture
    // any more.  The texture is not kept locked between calls, since its
    // owner may delete it before the next flush.
    if (bIdle)
        UnlockTexture();
    ResetJobsWhenIdle();
}

bool K3DSoftwareRenderer::StartNextJob()
{
    while (m_pQueueHead != nullptr)
    {
        TriangleJob *pJob = m_pQueueHead;
        m_pQueueHead = pJob->pNext;
        if (m_pQueueHead == nullptr)
            m_pQueueTail = nullptr;
        if (m_nQueued > 0)
            --m_nQueued;
        if (!SelectPipeline(pJob))
            continue;
        m_pCurrentJob = pJob;
        m_iSlot = 0;
        m_iNextTriangle = 0;
        SetUpInto(m_slots[0]);
        SetUpInto(m_slots[1]);
        if (!m_slots[0].loaded)
        {
            // Nothing of the job covers a row.
            m_pCurrentJob = nullptr;
            continue;
        }
        m_eventWork.SetSignal();
        StartExtraWorkers();
        return true;
    }
    return false;
}

bool K3DSoftwareRenderer::SelectPipeline(TriangleJob *pJob)
{
    K3DMaterial *pMaterial = pJob->pMaterial;
    if (pMaterial == nullptr || pJob->opacity < 2)
        return false;
    Pipeline pipe = Pipeline();
    const K3DSurfaceAttribute &face = pMaterial->FaceAttribute();
    pipe.materialFlags = face.flagsShading;
    pipe.materialExFlags = face.nExFlags;
    pipe.opacity = pJob->opacity;
    pipe.transparency = pJob->opacity < 255;
    pipe.colorPairs = pJob->pColors != nullptr;
    const uint64_t flags = face.flagsShading;
    if ((flags & shadingTextureMapping) != 0)
    {
        if (pJob->pTexCoords == nullptr)
            return false;
        if ((flags & shadingTextureTiling) != 0)
            pipe.sampler = (flags & shadingTextureSmoothing) != 0 ? samplerBilinearWrap : samplerNearestWrap;
        else
            pipe.sampler = samplerNearestClamp;
        const int index = pMaterial->FindTextureTypeOf(0);
        KGLImageObject *pTexture = index >= 0 ? pMaterial->GetTexture(index) : nullptr;
        if (pTexture == nullptr)
            return false;
        if (pTexture != m_pLockedTexture)
        {
            UnlockTexture();
            KGLImageInfo info;
            const uint8_t *pPixels = pTexture->LockBuffer(&info, lockRead, nullptr);
            if (pPixels == nullptr)
                return false;
            m_pLockedTexture = pTexture;
            m_infoTexture = info;
            // The samplers read 32-bit texels; any other layout is not
            // sampled.
            if (info.depth == 32 && info.width > 0 && info.height > 0)
            {
                m_textureView.width = info.width;
                m_textureView.height = info.height;
                m_textureView.pitch = info.pitchLine;
                m_textureView.pPixels = pPixels;
            }
        }
        if (m_textureView.pPixels == nullptr)
            return false;
        const uint32_t format = m_infoTexture.format;
        if ((format & formatFlagAlpha) == 0)
            pipe.format = (format & formatTypeMask) == formatBGR ? formatStageForceAlphaSwap : formatStageForceAlpha;
        else if ((format & formatTypeMask) == formatBGR)
            pipe.format = formatStageSwap;
        pipe.modulate = pJob->pColors != nullptr;
        pipe.vertexAlpha = pipe.modulate && pJob->vertexAlpha;
    }
    if (m_paint.ZBase() != nullptr)
    {
        if ((flags & shadingNoZBuffer) != 0)
            pipe.writer = writerPlain;
        else if ((flags & shadingZBufferNoWrite) != 0)
            pipe.writer = writerTest;
        else
            pipe.writer = writerTestWrite;
    }
    m_pipeline = pipe;
    return true;
}

void K3DSoftwareRenderer::StartExtraWorkers()
{
    const uint32_t nRecords = m_nWorkerRecords;
    if (nRecords <= 1)
        return;
    const int32_t limit = int32_t(nRecords) - 1;
    const FpuControl driver = ReadFpuControl();
    m_fpuX87 = driver.x87;
    m_fpuMxcsr = driver.mxcsr;
    for (uint32_t i = 1; i < nRecords; ++i)
    {
        if (__atomic_load_n(&KSystem::KThread::m_countRunningStockThread, __ATOMIC_ACQUIRE) >= limit)
            break;
        SpanWorker *pWorker = m_workers[i];
        // A record whose worker has left (its done event set) may start
        // again.
        if (pWorker->active && !pWorker->done.IsSignaled())
            continue;
        pWorker->active = true;
        pWorker->done.ResetSignal();
        __atomic_add_fetch(&m_nExtraWorkers, 1, __ATOMIC_ACQ_REL);
        if (s_pfnStarter(&ExtraWorkerEntry, pWorker) == nullptr)
        {
            // The loop will not run: nothing else would ever clear the mark
            // or set the event that the stop waits for.
            __atomic_sub_fetch(&m_nExtraWorkers, 1, __ATOMIC_ACQ_REL);
            pWorker->active = false;
            pWorker->done.SetSignal();
        }
    }
}

void K3DSoftwareRenderer::Advance()
{
    if (m_pCurrentJob == nullptr)
        return;
    TriangleSlot &current = m_slots[m_iSlot];
    if (current.busy || __atomic_load_n(&current.users, __ATOMIC_ACQUIRE) != 0)
        return;
    const uint32_t emptied = m_iSlot;
    __atomic_store_n(&m_iSlot, emptied ^ 1, __ATOMIC_RELEASE);
    SetUpInto(m_slots[emptied]);
    // Workers may have taken every row of the new current triangle while
    // the other slot was set up: the job is done only when no triangle was
    // loaded into it.
    if (!m_slots[m_iSlot].loaded)
    {
        __atomic_store_n(&m_pCurrentJob, nullptr, __ATOMIC_RELEASE);
        m_eventWork.ResetSignal();
    }
}

void K3DSoftwareRenderer::SetUpInto(TriangleSlot &slot)
{
    while (m_iNextTriangle < m_pCurrentJob->nTriangles)
    {
        const uint32_t index = m_iNextTriangle++;
        if (SetUpTriangle(slot, index))
            return;
    }
    slot.busy = false;
    slot.loaded = false;
    slot.top = 0;
    slot.bottom = -1;
    slot.nextRow = 0;
}

bool K3DSoftwareRenderer::SetUpTriangle(TriangleSlot &slot, uint32_t index)
{
    slot.busy = false;
    slot.loaded = false;
    slot.top = 0;
    slot.bottom = -1;
    slot.nextRow = 0;
    const TriangleJob &job = *m_pCurrentJob;
    if (index >= job.nTriangles)
        return false;
    slot.pipe = m_pipeline;
    slot.texture = m_textureView;

    EyeVertex v[3];
    float uv[3][2];
    for (int i = 0; i < 3; ++i)
    {
        const uint32_t iv = job.pIndices[3 * index + i];
        const K3DFloatVector4 &p = job.pPositions[iv];
        v[i].p[0] = p.x;
        v[i].p[1] = p.y;
        v[i].p[2] = p.z;
        if (job.pTexCoords != nullptr)
        {
            uv[i][0] = job.pTexCoords[iv].x;
            uv[i][1] = job.pTexCoords[iv].y;
        }
        else
        {
            uv[i][0] = uv[i][1] = 0;
        }
        if (job.pColors != nullptr)
        {
            v[i].pair[0] = job.pColors[iv].rgbMul;
            v[i].pair[1] = job.pColors[iv].rgbAdd;
        }
        else
        {
            v[i].pair[0] = 0x00FFFFFF;
            v[i].pair[1] = 0;
        }
    }
    slot.constantPairs = job.pColors != nullptr && v[0].pair[0] == v[1].pair[0] && v[0].pair[0] == v[2].pair[0] &&
                         v[0].pair[1] == v[1].pair[1] && v[0].pair[1] == v[2].pair[1];
    slot.constantPair[0] = v[0].pair[0];
    slot.constantPair[1] = v[0].pair[1];
    const float e1[3] = {v[1].p[0] - v[0].p[0], v[1].p[1] - v[0].p[1], v[1].p[2] - v[0].p[2]};
    const float e2[3] = {v[2].p[0] - v[0].p[0], v[2].p[1] - v[0].p[1], v[2].p[2] - v[0].p[2]};
    float normal[3];
    Cross(e1, e2, normal);
    if ((slot.pipe.materialFlags & shadingSingleSidePlane) != 0 && Dot(normal, v[0].p) > 0)
        return false;

    // Near clipping (no far plane).
    double zMinD, zMaxD;
    GetZClipRange(zMinD, zMaxD);
    const float zMin = float(zMinD);
    EyeVertex points[4];
    uint32_t nPoints = 0;
    const EyeVertex *pPrevious = &v[2];
    for (int i = 0; i < 3; ++i)
    {
        const EyeVertex &cur = v[i];
        const bool inPrevious = pPrevious->p[2] >= zMin, inCurrent = cur.p[2] >= zMin;
        if (inPrevious != inCurrent)
        {
            const float r = (zMin - pPrevious->p[2]) / (cur.p[2] - pPrevious->p[2]);
            EyeVertex &cut = points[nPoints++];
            for (int k = 0; k < 3; ++k)
                cut.p[k] = pPrevious->p[k] + (cur.p[k] - pPrevious->p[k]) * r;
            const uint32_t wCur = uint32_t(r * 256.0f), wPrev = uint32_t((1.0f - r) * 256.0f);
            for (int k = 0; k < 2; ++k)
                cut.pair[k] = MixChannels(pPrevious->pair[k], wPrev, cur.pair[k], wCur);
        }
        if (inCurrent)
            points[nPoints++] = cur;
        pPrevious = &cur;
    }
    if (nPoints < 3)
        return false;

    // Projection onto the screen.
    const float f = float(m_zScale) * m_vScreen.z;
    const float cx = m_vScreen.x, cy = m_vScreen.y;
    float screen[8];
    uint32_t pairs[8];
    for (uint32_t i = 0; i < nPoints; ++i)
    {
        screen[2 * i] = cx + f * points[i].p[0] / points[i].p[2];
        screen[2 * i + 1] = cy + f * points[i].p[1] / points[i].p[2];
        pairs[2 * i] = points[i].pair[0];
        pairs[2 * i + 1] = points[i].pair[1];
    }
    const KGLImageRect &view = m_paint.View();
    const KGLRect clip(view.x, view.y, view.x + view.w - 1, view.y + view.h - 1);
    if (slot.pRows == nullptr ||
        !kglRasterizePolygon(slot.pRows, clip, screen, nPoints, job.pColors != nullptr ? pairs : nullptr))
        return false;
    slot.top = slot.pRows->firstRow;
    slot.bottom = slot.pRows->lastRow;
    slot.nextRow = slot.top;

    if (slot.pipe.sampler == samplerNone)
    {
        const float length = std::sqrt(Dot(normal, normal));
        if (length > 0)
            for (float &c : normal)
                c /= length;
        std::memcpy(slot.n, normal, sizeof normal);
        slot.k = Dot(normal, v[0].p);
    }
    else
    {
        const float ds1 = uv[1][0] - uv[0][0], dt1 = uv[1][1] - uv[0][1];
        const float ds2 = uv[2][0] - uv[0][0], dt2 = uv[2][1] - uv[0][1];
        const float det = dt2 * ds1 - ds2 * dt1;
        float Ps[3] = {0, 0, 0}, Pt[3] = {0, 0, 0};
        if (std::fabs(det) > 1e-8f)
        {
            for (int k = 0; k < 3; ++k)
            {
                Ps[k] = (e1[k] * dt2 - e2[k] * dt1) / det;
                Pt[k] = (e2[k] * ds1 - e1[k] * ds2) / det;
            }
        }
        float O[3];
        for (int k = 0; k < 3; ++k)
            O[k] = v[0].p[k] - uv[0][0] * Ps[k] - uv[0][1] * Pt[k];
        float c[3];
        Cross(Ps, Pt, c);
        const float c2 = Dot(c, c);
        float n[3];
        if (c2 > 1e-8f)
        {
            for (int k = 0; k < 3; ++k)
                n[k] = c[k] / c2;
        }
        else
        {
            const float length = std::sqrt(Dot(normal, normal));
            for (int k = 0; k < 3; ++k)
                n[k] = length > 0 ? normal[k] / length : normal[k];
        }
        std::memcpy(slot.n, n, sizeof n);
        slot.k = Dot(n, O);
        Cross(Pt, n, slot.B);
        Cross(n, Ps, slot.A);
        slot.offsetB = -Dot(slot.B, O);
        slot.offsetA = -Dot(slot.A, O);
        std::memcpy(slot.Ps, Ps, sizeof Ps);
        std::memcpy(slot.Pt, Pt, sizeof Pt);
    }
    slot.cx = cx;
    slot.cy = cy;
    slot.f = f;
    slot.base = (float(slot.top) - cy) * slot.n[1] - cx * slot.n[0] + f * slot.n[2];

    if (m_bTrace)
    {
        TraceRecord *pTrace = new (std::nothrow) TraceRecord();
        if (pTrace != nullptr)
        {
            pTrace->pipe = slot.pipe;
            pTrace->top = slot.top;
            pTrace->bottom = slot.bottom;
            pTrace->cx = cx;
            pTrace->cy = cy;
            pTrace->f = f;
            std::memcpy(pTrace->n, slot.n, sizeof slot.n);
            pTrace->k = slot.k;
            pTrace->base = slot.base;
            std::memcpy(pTrace->B, slot.B, sizeof slot.B);
            std::memcpy(pTrace->A, slot.A, sizeof slot.A);
            pTrace->offsetB = slot.offsetB;
            pTrace->offsetA = slot.offsetA;
            pTrace->constantPairs = slot.constantPairs;
            pTrace->constantPair[0] = slot.constantPair[0];
            pTrace->constantPair[1] = slot.constantPair[1];
            for (int32_t r = slot.top; r <= slot.bottom; ++r)
                pTrace->rows.Add(*slot.pRows->Span(r));
            if (m_traces.Add(pTrace) < 0)
                delete pTrace;
        }
    }
    // Published last: a worker that sees the slot busy reads its fields.
    slot.loaded = true;
    __atomic_store_n(&slot.busy, true, __ATOMIC_RELEASE);
    return true;
}

//
// Rows
//

bool K3DSoftwareRenderer::FetchRow(TriangleSlot &slot, SpanWorker &worker)
{
    const KGLImageRect &view = m_paint.View();
    const int32_t xLast = view.x + view.w - 1;
    for (;;)
    {
        // Rows are claimed by counting: whoever draws a number past the
        // bottom row marks the slot empty.  Every row before it has been
        // claimed by a worker counted among the slot's users.
        if (!__atomic_load_n(&slot.busy, __ATOMIC_ACQUIRE))
            return false;
        const int32_t r = __atomic_fetch_add(&slot.nextRow, 1, __ATOMIC_RELAXED);
        if (r > slot.bottom)
        {
            __atomic_store_n(&slot.busy, false, __ATOMIC_RELEASE);
            return false;
        }
        const KGLSpan &row = *slot.pRows->Span(r);
        // The span is half open, as every span list is: a pixel centre on
        // the left edge is drawn, one on the right edge belongs to the
        // neighbour, so a shared edge is drawn once.
        int32_t xs = (row.xLeft + 0xFFFF) >> 16;
        int32_t xe = ((row.xRight + 0xFFFF) >> 16) - 1;
        // The edge builder limits the right end to the view; the limit here
        // keeps a row past the buffer impossible whatever it stored.
        if (xe > xLast)
            xe = xLast;
        if (xs < view.x)
            xs = view.x;
        if (xs > xe)
            continue;
        worker.row = row;
        worker.count = uint32_t(xe - xs + 1);
        worker.xs = xs;
        worker.y = r;
        worker.pTarget =
            reinterpret_cast<uint32_t *>(m_paint.TargetBase() + intptr_t(r) * m_paint.TargetPitch() + 4 * intptr_t(xs));
        worker.pZ =
            m_paint.ZBase() != nullptr
                ? reinterpret_cast<uint32_t *>(m_paint.ZBase() + intptr_t(r) * m_paint.ZPitch() + 4 * intptr_t(xs))
                : nullptr;
        worker.rx = (float(xs) - slot.cx) * slot.k;
        worker.ry = (float(r) - slot.cy) * slot.k;
        worker.rz = slot.f * slot.k;
        worker.D0 = float(r - slot.top) * slot.n[1] + float(xs) * slot.n[0] + slot.base;
        return true;
    }
}

void K3DSoftwareRenderer::DrawRows(TriangleSlot &slot, SpanWorker &worker)
{
    while (FetchRow(slot, worker))
        ShadeSpan(worker, slot);
}

void K3DSoftwareRenderer::ExtraWorkerEntry(void *pArgument)
{
    SpanWorker *pWorker = static_cast<SpanWorker *>(pArgument);
    K3DSoftwareRenderer *pOwner = pWorker->pOwner;
    const FpuControl own = ReadFpuControl();
    WriteFpuControl(FpuControl{pOwner->m_fpuX87, pOwner->m_fpuMxcsr});
    try
    {
        pOwner->ExtraWorkerLoop(*pWorker);
    }
    catch (...)
    {
        // A stock-thread job must not let an exception out; the leave
        // bookkeeping below still runs.
    }
    WriteFpuControl(own);
    pOwner->m_lock.Lock();
    __atomic_sub_fetch(&pOwner->m_nExtraWorkers, 1, __ATOMIC_ACQ_REL);
    pOwner->m_eventWorkerFinished.SetSignal();
    pOwner->m_lock.Unlock();
    // The last touch of the record: whoever waits for it may delete the
    // renderer once it is set.  The active mark stays until the record is
    // started again or stopped.
    pWorker->done.SetSignal();
}

void K3DSoftwareRenderer::ExtraWorkerLoop(SpanWorker &worker)
{
    uint32_t spins = 0;
    while (!m_bStop)
    {
        if (__atomic_load_n(&m_pCurrentJob, __ATOMIC_ACQUIRE) == nullptr)
        {
            // Between jobs: leave once no job has come for 1 ms.
            if (m_eventWork.Wait(1) != 0)
                break;
            if (__atomic_load_n(&m_pCurrentJob, __ATOMIC_ACQUIRE) == nullptr)
                Pause(spins++);
            continue;
        }
        // Join the current slot: count in, then make sure it has rows and
        // is still the current one, in that order.  The driving thread
        // moves on only when the count is 0 and the slot has no rows, and
        // sets a slot up only after it has stopped being current: a slot
        // seen with rows and then seen current holds the current triangle.
        const uint32_t index = __atomic_load_n(&m_iSlot, __ATOMIC_ACQUIRE);
        TriangleSlot &slot = m_slots[index];
        // A triangle with only a few rows left is finished by whoever
        // draws it already: joining it would cost more than the rows.
        if (!__atomic_load_n(&slot.busy, __ATOMIC_ACQUIRE) ||
            __atomic_load_n(&slot.bottom, __ATOMIC_RELAXED) - __atomic_load_n(&slot.nextRow, __ATOMIC_RELAXED) <
                kJoinRows)
        {
            Pause(spins++);
            continue;
        }
        __atomic_add_fetch(&slot.users, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&slot.busy, __ATOMIC_SEQ_CST) && __atomic_load_n(&m_iSlot, __ATOMIC_SEQ_CST) == index)
        {
            DrawRows(slot, worker);
            spins = 0;
        }
        __atomic_sub_fetch(&slot.users, 1, __ATOMIC_ACQ_REL);
    }
}

} // namespace KovaraGL
