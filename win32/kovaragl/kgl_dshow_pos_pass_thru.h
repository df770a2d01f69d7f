// The renderer's position and seeking faces: every request goes on to the
// filter upstream of the renderer (through the pin connected to the input
// pin), which owns the stream's real position.  What it adds: the media
// times of the last sample received, so that the current position is that
// of what is shown, moved to the stop position at the end of the stream.
//
// No reference count of its own: AddRef and Release go to the filter,
// which deletes the pass-through with itself.
#pragma once

#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovaragl/kgl_dshow_render_media_player.h"
#include "win32/kovaragl/kgl_media_win32.h"

namespace KovaraGL {

class NSL_EXPORT KGLDSRenderMediaPlayer::PosPassThru : public IMediaSeeking, public IMediaPosition
{
public:
    PosPassThru(Filter *pFilter, InputPin *pPin);
    virtual ~PosPassThru();
    PosPassThru(const PosPassThru &) = delete;
    PosPassThru &operator=(const PosPassThru &) = delete;

    // IUnknown (the filter's count) ------------------------------------------
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IMediaSeeking ------------------------------------------------------------
    STDMETHODIMP GetCapabilities(DWORD *pCapabilities) override;
    STDMETHODIMP CheckCapabilities(DWORD *pCapabilities) override;
    STDMETHODIMP IsFormatSupported(const GUID *pFormat) override;
    STDMETHODIMP QueryPreferredFormat(GUID *pFormat) override;
    STDMETHODIMP GetTimeFormat(GUID *pFormat) override;
    STDMETHODIMP IsUsingTimeFormat(const GUID *pFormat) override;
    STDMETHODIMP SetTimeFormat(const GUID *pFormat) override;
    STDMETHODIMP GetDuration(LONGLONG *pDuration) override;
    STDMETHODIMP GetStopPosition(LONGLONG *pStop) override;
    STDMETHODIMP GetCurrentPosition(LONGLONG *pCurrent) override;
    STDMETHODIMP ConvertTimeFormat(LONGLONG *pTarget, const GUID *pTargetFormat, LONGLONG Source,
                                   const GUID *pSourceFormat) override;
    STDMETHODIMP SetPositions(LONGLONG *pCurrent, DWORD dwCurrentFlags, LONGLONG *pStop, DWORD dwStopFlags) override;
    STDMETHODIMP GetPositions(LONGLONG *pCurrent, LONGLONG *pStop) override;
    STDMETHODIMP GetAvailable(LONGLONG *pEarliest, LONGLONG *pLatest) override;
    STDMETHODIMP SetRate(double dRate) override;
    STDMETHODIMP GetRate(double *pdRate) override;
    STDMETHODIMP GetPreroll(LONGLONG *pllPreroll) override;

    // IDispatch ------------------------------------------------------------------
    STDMETHODIMP GetTypeInfoCount(UINT *pctinfo) override;
    STDMETHODIMP GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo **ppTInfo) override;
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR *rgszNames, UINT cNames, LCID lcid, DISPID *rgDispId) override;
    STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS *pDispParams,
                        VARIANT *pVarResult, EXCEPINFO *pExcepInfo, UINT *puArgErr) override;

    // IMediaPosition ---------------------------------------------------------------
    STDMETHODIMP get_Duration(REFTIME *plength) override;
    STDMETHODIMP put_CurrentPosition(REFTIME llTime) override;
    STDMETHODIMP get_CurrentPosition(REFTIME *pllTime) override;
    STDMETHODIMP get_StopTime(REFTIME *pllTime) override;
    STDMETHODIMP put_StopTime(REFTIME llTime) override;
    STDMETHODIMP get_PrerollTime(REFTIME *pllTime) override;
    STDMETHODIMP put_PrerollTime(REFTIME llTime) override;
    STDMETHODIMP put_Rate(double dRate) override;
    STDMETHODIMP get_Rate(double *pdRate) override;
    STDMETHODIMP CanSeekForward(LONG *pCanSeekForward) override;
    STDMETHODIMP CanSeekBackward(LONG *pCanSeekBackward) override;

    // Used by the filter -------------------------------------------------------------
    // Remembers the sample's media times (its GetTime failure is the result).
    HRESULT RecordMediaTimes(IMediaSample *pSample);
    void ClearMediaTimes();
    // At the end of the stream: the remembered times become the stop
    // position.
    void MoveToStopPosition();

private:
    // The upstream filter's seeking or position face (a reference), or null.
    IMediaSeeking *PeerSeeking();
    IMediaPosition *PeerPosition();

    Filter *m_pFilter;
    ITypeInfo *m_pTypeInfo;
    InputPin *m_pPin;
    REFERENCE_TIME m_tStart;
    REFERENCE_TIME m_tStop;
    bool m_bTimesValid;
    KSystem::KCriticalSection m_csTimes;
};

} // namespace KovaraGL
