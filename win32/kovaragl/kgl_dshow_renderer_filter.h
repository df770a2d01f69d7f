// The engine's DirectShow video renderer ("Renderer"): it takes
// uncompressed RGB and packed YUV video described by a VIDEOINFOHEADER,
// holds one sample at a time, waits on the graph's reference clock until the
// sample is due (or drops it), converts its pixels into the frame image and
// hands the frame to its owning player.  It reports the end of the stream
// when the last frame's time runs out.
//
// A plain COM object made with new, never through its class identifier.
// All faces, the input pin's and the position pass-through's among them,
// share one interlocked reference count: the pin and the pass-through live
// as long as the filter.  Every COM method catches every exception and
// answers E_UNEXPECTED for it.
//
// Locks, in this order: the interface lock (state, clock, graph, creation of
// the pin and pass-through, every IBaseFilter method), then the renderer
// lock (pending sample, streaming and end-of-stream flags, the timer and the
// clock advice; also the pin's lock).  The frame lock guards the frame image
// and is taken alone.
#pragma once

#include "common/kovara/ksys_performance_timer.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_image_object.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovaragl/kgl_dshow_render_media_player.h"
#include "win32/kovaragl/kgl_media_win32.h"

#include <cstdint>

namespace KovaraGL {

// The identifier the renderer, its pin and the upstream pin use for the
// quality-control face.
extern const GUID kglQualityControlFaceId;
// The renderer's class identifier (GetClassID).
extern const GUID kglRendererClassId;

class NSL_EXPORT KGLDSRenderMediaPlayer::Filter : public IBaseFilter,
                                                  public IAMovieSetup,
                                                  public IQualProp,
                                                  public IQualityControl
{
public:
    explicit Filter(KGLDSRenderMediaPlayer *pOwner);
    Filter(const Filter &) = delete;
    Filter &operator=(const Filter &) = delete;

    // IUnknown ---------------------------------------------------------------
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IPersist, IMediaFilter, IBaseFilter --------------------------------------
    STDMETHODIMP GetClassID(CLSID *pClassID) override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE *pState) override;
    STDMETHODIMP SetSyncSource(IReferenceClock *pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock **ppClock) override;
    STDMETHODIMP EnumPins(IEnumPins **ppEnum) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin **ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO *pInfo) override;
    STDMETHODIMP JoinFilterGraph(IFilterGraph *pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR *pVendorInfo) override;

    // The filter's own steps ---------------------------------------------------
    virtual HRESULT OnDisconnected();
    virtual HRESULT OnConnected();
    virtual HRESULT AdoptMediaType(const AM_MEDIA_TYPE *pType);
    virtual HRESULT AcceptsMediaType(const AM_MEDIA_TYPE *pType);
    virtual HRESULT OnPinStart();
    virtual HRESULT OnPinStop();
    virtual void OnStreamingBegun();
    virtual void OnStreamingEnded();
    virtual HRESULT OnEndOfStream();
    virtual HRESULT OnFlushBegun();
    virtual HRESULT OnFlushEnded();
    virtual void OnWaitBegun();
    virtual void OnWaitEnded();
    virtual void OnDrawBegun();
    virtual void OnDrawEnded();
    virtual HRESULT PresentSample(IMediaSample *pSample);
    virtual void BeforePresent();
    virtual void ClearStatistics();
    virtual HRESULT EnterStreaming();
    virtual HRESULT LeaveStreaming();
    virtual bool InStreaming();
    virtual bool HasEndOfStream();
    virtual bool EndOfStreamSent();
    virtual void SignalEndOfStream();
    virtual HRESULT ScheduleEndOfStream();
    virtual void ClearEndOfStream();
    virtual HRESULT CancelClockAdvice();
    virtual HRESULT ReadSampleTimes(IMediaSample *pSample, REFERENCE_TIME *pStart, REFERENCE_TIME *pStop);
    virtual void OnFirstHeldSample();
    virtual HRESULT BeginReceive(IMediaSample *pSample);
    virtual HRESULT Receive(IMediaSample *pSample);
    virtual bool HoldsSample();
    virtual IMediaSample *GetHeldSample();
    virtual HRESULT Render(IMediaSample *pSample);

    // Frame timing: S_OK draw now, S_FALSE draw at the (biased) start time,
    // E_FAIL drop.
    virtual HRESULT DecideDraw(IMediaSample *pSample, REFERENCE_TIME *pStart, REFERENCE_TIME *pStop);

    // IAMovieSetup: nothing to register.
    STDMETHODIMP Register() override;
    STDMETHODIMP Unregister() override;

    // IQualProp -----------------------------------------------------------------
    STDMETHODIMP get_FramesDroppedInRenderer(int *pFrames) override;
    STDMETHODIMP get_FramesDrawn(int *pFrames) override;
    STDMETHODIMP get_AvgFrameRate(int *pRate) override;
    STDMETHODIMP get_Jitter(int *pJitter) override;
    STDMETHODIMP get_AvgSyncOffset(int *pOffset) override;
    STDMETHODIMP get_DevSyncOffset(int *pDeviation) override;

    // IQualityControl: Notify sets the throttle from the proportion; SetSink
    // stores the sink without a reference.
    STDMETHODIMP Notify(IBaseFilter *pSelf, Quality q) override;
    STDMETHODIMP SetSink(IQualityControl *pSink) override;

    // Used by the players and the pin ------------------------------------------
    // Created on first call; the filter owns it (null when it cannot be
    // allocated).
    InputPin *GetInputPin();
    PosPassThru *GetPosPassThru();
    void LockFrame() { m_csFrame.Lock(); }
    void UnlockFrame() { m_csFrame.Unlock(); }
    KGLImage &GetFrameImage() { return m_imageFrame; }
    KSystem::KCriticalSection &InterfaceLock() { return m_csInterface; }
    KSystem::KCriticalSection &RendererLock() { return m_csRenderer; }
    FILTER_STATE GetFilterState() const { return static_cast<FILTER_STATE>(m_nState); }
    // Sends an event to the graph's sink; E_NOTIMPL without a sink.
    HRESULT NotifyEvent(long nCode, LONG_PTR nParam1, LONG_PTR nParam2);
    // The quality sink stored by SetSink or found on the upstream pin; the
    // one found upstream holds a reference, which is released here.
    void ReleaseQualitySink();
    // The streaming timer (statistics of IQualProp).
    KSystem::KPerformanceTimer &StreamingTimer() { return m_timerStreaming; }
    REFERENCE_TIME GetStreamStartTime() const { return m_tStreamStart; }
    int32_t GetThrottle() const { return m_nThrottle; }

protected:
    virtual ~Filter();

    // Draw now, or ask the clock for the render event at the sample's time;
    // false (one more dropped frame) for a drop or a failed advice.
    bool PlanSampleTime(IMediaSample *pSample);
    HRESULT CancelSampleWait();
    void DropHeldSample();
    void AwaitReceiveDone();
    HRESULT SettlePauseState(FILTER_STATE oldState);
    bool PinConnected();
    IQualityControl *FindQualitySink();
    // Standard deviation of the statistics (0 without a clock or n <= 1).
    int StandardDeviation(int n, int sumSquares, int sum);
    static void CALLBACK EndOfStreamTimerCallback(UINT uID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2);

    volatile int32_t m_nRef;
    KSystem::KString m_strName;
    KGLDSRenderMediaPlayer *m_pOwner;
    KSystem::KCriticalSection m_csInterface;
    KSystem::KCriticalSection m_csRenderer;
    KSystem::KCriticalSection m_csFrame;
    PosPassThru *m_pPosition;
    InputPin *m_pPin;
    IMediaSample *m_pPendingSample;
    IMediaEventSink *m_pEventSink;
    IReferenceClock *m_pClock;
    IFilterGraph *m_pGraph;
    IQualityControl *m_pQualitySink;
    bool m_bQualitySinkReferenced;
    int32_t m_nState;
    REFERENCE_TIME m_tStreamStart;
    REFERENCE_TIME m_tSignal;
    bool m_bStreaming;
    bool m_bEndOfStream;
    bool m_bEndOfStreamSent;
    volatile bool m_bInReceive;
    DWORD_PTR m_nAdviseCookie;
    HANDLE m_hComplete;
    HANDLE m_hRender;
    HANDLE m_hThreadSignal;
    UINT m_nEndOfStreamTimer;

    // Timing and quality statistics.
    REFERENCE_TIME m_tRemembered;
    REFERENCE_TIME m_tLastDraw;
    REFERENCE_TIME m_tClockOffset;
    int32_t m_nEarliness;
    int32_t m_nWaitAverage;
    int32_t m_nFrameAverage;
    int32_t m_nDuration;
    int32_t m_nNormalCount;
    int32_t m_nRenderAverage;
    int32_t m_nLastRender;
    int32_t m_nThrottle;
    int32_t m_nFramesDropped;
    int32_t m_nFramesDrawn;
    int32_t m_nLateness;
    int32_t m_nFrameInterval;
    int32_t m_nSumLateness;
    int32_t m_nSumLatenessSquared;
    int32_t m_nSumFrameInterval;
    int32_t m_nSumFrameIntervalSquared;
    KSystem::KPerformanceTimer m_timerRenderStart;
    KSystem::KPerformanceTimer m_timerStreaming;

    VIDEOINFOHEADER m_videoInfo;
    KGLImage m_imageFrame;
    uint32_t m_nSampleFormat;
    uint32_t m_nSampleBits;
};

} // namespace KovaraGL
