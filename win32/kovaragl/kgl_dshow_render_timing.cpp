// The renderer's frame timing: whether each sample is drawn at once, at its
// time on the reference clock, or dropped; the running averages behind that
// choice; the quality messages to the upstream filter; the throttle the
// graph may ask for; and the playback statistics of IQualProp.  Times are
// 100 ns units; "late" is positive when a frame is behind its time.
#include "win32/kovaragl/kgl_dshow_renderer_filter.h"
#include "win32/kovaragl/kgl_dshow_renderer_pin.h"

#include <cmath>

namespace KovaraGL {

namespace {

using KSystem::KCriticalSectionLock;

constexpr REFERENCE_TIME kBias = 80000;
// Fifty seconds. A lateness held within this range fits 32 bits with ample room for the small sums
// made with it in DecideDraw.
constexpr int64_t kLateLimit = 500000000;

// Limits a 64-bit lateness before narrowing it: a bare cast of a large difference would wrap and
// could turn a late frame into an early one.
int32_t ClampLate(int64_t late)
{
    if (late > kLateLimit)
        late = kLateLimit;
    if (late < -kLateLimit)
        late = -kLateLimit;
    return static_cast<int32_t>(late);
}

// The reference clock's units per multimedia-timer millisecond.
REFERENCE_TIME TickTime()
{
    // The millisecond count is widened before the multiplication; in 32 bits the product would
    // wrap after about seven minutes.
    return static_cast<REFERENCE_TIME>(::timeGetTime()) * 10000;
}

} // namespace

void KGLDSRenderMediaPlayer::Filter::ClearStatistics()
{
    m_tRemembered = 0;
    m_tLastDraw = -1000;
    m_tClockOffset = 0;
    m_nEarliness = 0;
    m_nWaitAverage = 0;
    // Minus one means that no average exists yet: DecideDraw then leaves the proportion at 1000.
    // With m_nDuration at zero, the first sample of nonzero length counts as a change of duration
    // and sets both.
    m_nFrameAverage = -1;
    m_nDuration = 0;
    m_nNormalCount = 0;
    m_nRenderAverage = 0;
    m_nLastRender = 0;
    m_nThrottle = 0;
    m_nFramesDropped = 0;
    m_nFramesDrawn = 0;
    m_nLateness = 0;
    m_nFrameInterval = 0;
    m_nSumLateness = 0;
    m_nSumLatenessSquared = 0;
    m_nSumFrameInterval = 0;
    m_nSumFrameIntervalSquared = 0;
    m_timerStreaming.SetTime(0);
}

void KGLDSRenderMediaPlayer::Filter::OnStreamingBegun()
{
    ClearStatistics();
}

void KGLDSRenderMediaPlayer::Filter::OnStreamingEnded()
{
    // Holds the streaming time still, so that get_AvgFrameRate divides by the time streamed and
    // not by the time since.
    if (!m_timerStreaming.IsPaused())
        m_timerStreaming.Pause();
}

// Answers S_OK to draw at once, S_FALSE to wait for the sample's time and a failure to drop it;
// PlanSampleTime acts on these three. A sample without a time, or a renderer without a clock,
// gives nothing to wait for and is drawn at once.
HRESULT KGLDSRenderMediaPlayer::Filter::ReadSampleTimes(IMediaSample *pSample, REFERENCE_TIME *pStart,
                                                        REFERENCE_TIME *pStop)
{
    if (pSample == nullptr || FAILED(pSample->GetTime(pStart, pStop)))
        return S_OK;
    if (*pStop < *pStart)
        return VFW_E_START_TIME_AFTER_END;
    if (m_pClock == nullptr)
        return S_OK;
    return DecideDraw(pSample, pStart, pStop);
}

// A sink set through SetSink comes first, then the one found earlier; only without either is the
// connected output pin asked for its quality control interface. Null when there is no peer or the
// peer has none.
IQualityControl *KGLDSRenderMediaPlayer::Filter::FindQualitySink()
{
    if (m_pQualitySink != nullptr)
        return m_pQualitySink;
    IPin *pPeer = m_pPin != nullptr ? m_pPin->PeerPin() : nullptr;
    if (pPeer == nullptr)
        return nullptr;
    IQualityControl *pSink = nullptr;
    if (FAILED(pPeer->QueryInterface(kglQualityControlFaceId, reinterpret_cast<void **>(&pSink))) || pSink == nullptr)
        return nullptr;
    // Kept with its reference until the connection breaks.
    m_pQualitySink = pSink;
    m_bQualitySinkReferenced = true;
    return pSink;
}

void KGLDSRenderMediaPlayer::Filter::ReleaseQualitySink()
{
    // Only the sink found upstream was referenced here; one set from
    // outside belongs to its setter.
    if (m_pQualitySink != nullptr && m_bQualitySinkReferenced)
        m_pQualitySink->Release();
    m_pQualitySink = nullptr;
    m_bQualitySinkReferenced = false;
}

HRESULT KGLDSRenderMediaPlayer::Filter::DecideDraw(IMediaSample *pSample, REFERENCE_TIME *pStart, REFERENCE_TIME *pStop)
{
    // Frames are brought forward by 8 ms, so a start of 400000 becomes 320000. A start below the
    // bias stays as it is, since it would become negative.
    if (*pStart >= kBias)
    {
        *pStart -= kBias;
        *pStop -= kBias;
    }
    // PlanSampleTime passes this value to the clock's advice when the answer here is S_FALSE, so
    // it must be set before any return.
    m_tRemembered = *pStart;
    REFERENCE_TIME tClock = 0;
    if (m_pClock != nullptr)
        m_pClock->GetTime(&tClock);
    m_tClockOffset = tClock - TickTime();
    // Stream time is the clock less the start given to Run. With the clock at 10000000, a stream
    // start of 9000000 and a sample start of 900000, the frame is 100000 late, which is 10 ms.
    const REFERENCE_TIME tReal = tClock - m_tStreamStart;
    const int32_t late = ClampLate(tReal - *pStart);

    // The quality message upstream.
    Quality q;
    q.Type = (m_nFrameAverage < 0 || m_nFrameAverage > 2 * m_nRenderAverage) ? Famine : Flood;
    // The proportion is in thousandths of the present rate: 1000 asks for no change, less asks
    // upstream for fewer frames and more allows more.
    int32_t proportion = 1000;
    if (m_nFrameAverage >= 0)
    {
        if (late > 0)
        {
            // One thousandth is taken off for each millisecond of lateness: 200 ms late gives 800,
            // and from 500 ms on the floor of 500 holds.
            proportion = 1000 - late / 10000;
            if (proportion < 500)
                proportion = 500;
        }
        else if (late < -20000 && m_nWaitAverage > 20000)
        {
            if (m_nWaitAverage >= m_nFrameAverage)
                proportion = 2000;
            else if (m_nFrameAverage + 20000 > m_nWaitAverage)
            {
                const int32_t quotient = m_nFrameAverage / (m_nFrameAverage + 20000 - m_nWaitAverage);
                proportion = 1000 * quotient;
                if (proportion > 2000)
                    proportion = 2000;
            }
            else
                proportion = 2000;
        }
    }
    q.Proportion = proportion;
    // Half the usual drawing time is added, so that the lateness reported upstream is that of the
    // middle of the draw and not of its start.
    q.Late = late + m_nRenderAverage / 2;
    q.TimeStamp = tReal;
    IQualityControl *pSink = FindQualitySink();
    // S_OK from the sink is taken to mean that upstream adapts its own rate; the renderer then
    // tolerates more lateness below before it drops a frame.
    const bool supplierHandles = pSink != nullptr && pSink->Notify(static_cast<IBaseFilter *>(this), q) == S_OK;

    const int32_t duration = static_cast<int32_t>(*pStop - *pStart);
    const int32_t change = duration - m_nDuration;
    // A duration that moves by more than a thirty-second part is taken as a new frame rate and
    // restarts the average. At 400000 the step must exceed 12500; smaller jitter in the time
    // stamps changes nothing.
    if (change > m_nDuration / 32 || -change > m_nDuration / 32)
        m_nFrameAverage = m_nDuration = duration;

    // A count of -1 was left by the drop branch below, so it says that the sample before this one
    // was not drawn.
    const bool justDropped = (supplierHandles && pSample->IsDiscontinuity() == S_OK) || m_nNormalCount == -1;
    // The earliness is zero or negative. It follows a frame that is less early at once, but for a
    // frame that is earlier still it shrinks by an eighth, for example from -80000 to -70000.
    if (late > 0)
        m_nEarliness = 0;
    else if (late >= m_nEarliness || justDropped)
        m_nEarliness = late;
    else
        m_nEarliness = m_nEarliness - m_nEarliness / 8;
    // A running average in which the new wait weighs one quarter: 60000 early against an average
    // of 20000 gives 30000. A late frame counts as a wait of zero.
    const int32_t newWait = ((late < 0 ? -late : 0) + 3 * m_nWaitAverage) / 4;
    REFERENCE_TIME tInterval = tReal - m_tLastDraw;
    // Capped at one second, so that a long gap neither overflows the narrowing below nor swamps
    // the frame average.
    if (tInterval > 10000000)
        tInterval = 10000000;
    const int32_t interval = static_cast<int32_t>(tInterval);

    // Any one ground is enough to draw: drawing takes at most a third of the frame time, the frame
    // is not too late, the waits average over 8 ms, or nothing was drawn for a second. For a
    // duration of 400000, too late means 200000 or more, or above 1600000 when upstream handles
    // quality. The last ground keeps the picture moving on a machine that cannot keep up.
    const bool draw = 3 * m_nRenderAverage <= m_nFrameAverage ||
                      (supplierHandles ? late <= 4 * duration : 2 * late < duration) || m_nWaitAverage > 80000 ||
                      tReal - m_tLastDraw > 10000000;
    if (!draw)
    {
        // A failure makes PlanSampleTime count the frame as dropped, and the count of -1 lets the
        // next frame be drawn without waiting unless it is over 0.9 s early.
        m_nWaitAverage = newWait;
        m_nNormalCount = -1;
        return E_FAIL;
    }
    // Draws without waiting to catch up after a drop, when frames have lately come more than a
    // sixteenth slower than their duration, or when there is hardly any waiting left to give up. A
    // frame more than 0.9 s early is excluded, as showing it now would be plainly wrong.
    const bool atOnce =
        late >= -9000000 && (justDropped || (m_nFrameAverage > duration + duration / 16 && late > -10 * duration) ||
                             (late + duration > 0 && m_nWaitAverage <= 20000));
    if (atOnce)
    {
        m_nNormalCount = 0;
        m_nLateness = late;
        m_nWaitAverage = (3 * m_nWaitAverage) / 4;
        m_nFrameInterval = interval;
        m_nFrameAverage = (interval + 3 * m_nFrameAverage) / 4;
        m_tLastDraw = tReal;
        if (late < m_nEarliness)
            m_nEarliness = late;
        return S_OK;
    }
    ++m_nNormalCount;
    // A frame that keeps its own time shows that playback is on schedule, so the average returns
    // to the nominal duration instead of following measured intervals.
    m_nFrameAverage = duration;
    *pStart += m_nEarliness > -duration ? m_nEarliness : -duration;
    m_nWaitAverage = newWait;
    // The time has already passed: S_OK spares a clock advice that would fire at once.
    if (late >= 0)
    {
        m_tLastDraw = tReal;
        m_nLateness = late;
        m_nFrameInterval = interval;
        return S_OK;
    }
    m_nFrameInterval = ClampLate(*pStart - m_tLastDraw);
    m_tLastDraw = *pStart;
    m_nLateness = ClampLate(*pStart - m_tRemembered);
    return S_FALSE;
}

void KGLDSRenderMediaPlayer::Filter::OnWaitEnded()
{
    const int32_t now = static_cast<int32_t>(TickTime());
    if (m_tRemembered != 0)
    {
        m_nLateness = static_cast<int32_t>(m_tClockOffset + now - m_tStreamStart - m_tRemembered);
        m_nFrameInterval = static_cast<int32_t>(now - m_tRemembered);
    }
    else
    {
        m_nLateness = 0;
        m_nFrameInterval = 0;
    }
    m_tRemembered = now;
}

void KGLDSRenderMediaPlayer::Filter::OnDrawBegun()
{
    // Lateness is summed in milliseconds and limited to one second either way. The first two
    // frames are left out, as their times are not yet settled.
    int32_t tLate = m_nLateness / 10000;
    if (tLate > 1000 || tLate < -1000)
    {
        if (m_nFramesDrawn > 1)
        {
            tLate = tLate > 0 ? 1000 : -1000;
            m_nSumLateness += tLate;
            m_nSumLatenessSquared += tLate * tLate;
        }
    }
    else if (m_nFramesDrawn > 1)
    {
        m_nSumLateness += tLate;
        m_nSumLatenessSquared += tLate * tLate;
    }
    if (m_nFramesDrawn > 2)
    {
        int32_t tFrame = m_nFrameInterval / 10000;
        if (tFrame > 1000 || tFrame < 0)
            tFrame = 1000;
        m_nSumFrameInterval += tFrame;
        m_nSumFrameIntervalSquared += tFrame * tFrame;
    }
    ++m_nFramesDrawn;
    m_timerRenderStart.SetTime(0);
}

void KGLDSRenderMediaPlayer::Filter::OnDrawEnded()
{
    const int32_t tr = static_cast<int32_t>(std::lround(m_timerRenderStart.GetTimeAsDouble() * 10000.0));
    // A draw at least twice as long as both the average and the draw before it stays out of the
    // average, so one stall does not cause drops. Two long draws in a row do count, because the
    // second is measured against the first.
    if (tr < 2 * m_nRenderAverage || tr < 2 * m_nLastRender)
        m_nRenderAverage = (tr + 3 * m_nRenderAverage) / 4;
    m_nLastRender = tr;
    // Sleeping here holds the streaming thread inside Receive, which is how the throttle slows the
    // filters upstream.
    if (m_nThrottle > 0)
        ::Sleep(static_cast<DWORD>(m_nThrottle / 10000));
}

// IQualityControl ------------------------------------------------------------------

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::Notify(IBaseFilter *, Quality q)
{
    // A proportion below 1 would divide by zero or give a negative rate.
    const long proportion = q.Proportion < 1 ? 1 : q.Proportion;
    // The delay grows as the proportion falls: 999 gives 3516, which sleeps zero milliseconds, 500
    // gives 253028 or about 25 ms, and 1 gives 1984761 or about 198 ms. From 1000 on there is no
    // delay.
    m_nThrottle = proportion >= 1000 ? 0 : static_cast<int32_t>(388880000 / (proportion + 167) - 330000);
    return S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::SetSink(IQualityControl *pSink)
{
    // Stored without a reference: the setter keeps the sink alive.
    if (m_bQualitySinkReferenced && m_pQualitySink != nullptr && m_pQualitySink != pSink)
        m_pQualitySink->Release();
    m_pQualitySink = pSink;
    m_bQualitySinkReferenced = false;
    return S_OK;
}

// IQualProp ---------------------------------------------------------------------------

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::get_FramesDroppedInRenderer(int *pFrames)
{
    if (pFrames == nullptr)
        return E_POINTER;
    const KCriticalSectionLock lock(&m_csInterface);
    *pFrames = m_nFramesDropped;
    return S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::get_FramesDrawn(int *pFrames)
{
    if (pFrames == nullptr)
        return E_POINTER;
    const KCriticalSectionLock lock(&m_csInterface);
    *pFrames = m_nFramesDrawn;
    return S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::get_AvgFrameRate(int *pRate)
{
    if (pRate == nullptr)
        return E_POINTER;
    const KCriticalSectionLock lock(&m_csInterface);
    // The timer counts milliseconds and the result is in hundredths of a frame per second: 250
    // frames in 10000 ms give 2500, which is 25 frames per second. A time near zero gives 0
    // instead of a division by it.
    const double t = m_timerStreaming.GetTimeAsDouble();
    *pRate = t < 1e-8 ? 0 : static_cast<int>(std::lround(m_nFramesDrawn * 100000.0 / t));
    return S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::get_Jitter(int *pJitter)
{
    if (pJitter == nullptr)
        return E_POINTER;
    *pJitter = StandardDeviation(m_nFramesDrawn - 2, m_nSumFrameIntervalSquared, m_nSumFrameInterval);
    return S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::get_AvgSyncOffset(int *pOffset)
{
    if (pOffset == nullptr)
        return E_POINTER;
    const KCriticalSectionLock lock(&m_csInterface);
    *pOffset = (m_pClock != nullptr && m_nFramesDrawn > 1) ? m_nSumLateness / (m_nFramesDrawn - 1) : 0;
    return S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::get_DevSyncOffset(int *pDeviation)
{
    if (pDeviation == nullptr)
        return E_POINTER;
    *pDeviation = StandardDeviation(m_nFramesDrawn - 1, m_nSumLatenessSquared, m_nSumLateness);
    return S_OK;
}

// Works from the running sums, so no single values need to be kept: for 2, 4 and 6 the sum is 12
// and the squares 56, so the variance is (56 - 48) / 2 = 4 and the answer 2. Fewer than two
// values, or no clock, give 0.
int KGLDSRenderMediaPlayer::Filter::StandardDeviation(int n, int sumSquares, int sum)
{
    const KCriticalSectionLock lock(&m_csInterface);
    if (m_pClock == nullptr || n <= 1)
        return 0;
    const double t = static_cast<double>(sum);
    const double variance = (static_cast<double>(sumSquares) - t * t / n) / (n - 1);
    // Rounding can leave a variance of equal values slightly below zero, which has no square root.
    return variance > 0.0 ? static_cast<int>(std::lround(std::sqrt(variance))) : 0;
}

} // namespace KovaraGL
