/*
 * Answers a renderer's seeking and position calls by passing them upstream to the pin its input
 * pin is connected to. The two macros form the body of nearly every method: they look the peer up,
 * make the call and release the peer again, so no upstream pointer is kept. The current position
 * in IMediaSeeking is the exception, as it comes first from the times of the last recorded sample,
 * which the filter stores, clears or moves to the stop position under m_csTimes. The IDispatch
 * methods work through the IMediaPosition description in the framework's type library, loaded on
 * first use.
 */
#include "win32/kovaragl/kgl_dshow_pos_pass_thru.h"

#include "win32/kovaragl/kgl_dshow_renderer_filter.h"
#include "win32/kovaragl/kgl_dshow_renderer_pin.h"

#include <cwchar>

namespace KovaraGL {

namespace {

using KSystem::KCriticalSectionLock;

// The type library of the framework's control interfaces: registered, else
// the file of the system folder (never one found on the search path).
HRESULT LoadControlTypeLib(LCID lcid, ITypeLib **ppLib)
{
    HRESULT hr = ::LoadRegTypeLib(LIBID_QuartzTypeLib, 1, 0, lcid, ppLib);
    if (SUCCEEDED(hr))
        return hr;
    // The length test leaves n at 259 at most. The file name with its backslash and terminator
    // takes 13 characters, so 272 of the 276 are the most ever used.
    wchar_t path[MAX_PATH + 16];
    const UINT n = ::GetSystemDirectoryW(path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return HRESULT_FROM_WIN32(::GetLastError());
    std::wcscpy(path + n, L"\\control.tlb");
    return ::LoadTypeLib(path, ppLib);
}

} // namespace

// Neither the filter nor the pin gets a reference here, and the destructor releases neither, so
// both must outlive this object. The times start as not valid, which sends position queries to the
// peer until a sample is recorded.
KGLDSRenderMediaPlayer::PosPassThru::PosPassThru(Filter *pFilter, InputPin *pPin)
    : m_pFilter(pFilter), m_pTypeInfo(nullptr), m_pPin(pPin), m_tStart(0), m_tStop(0), m_bTimesValid(false)
{}

KGLDSRenderMediaPlayer::PosPassThru::~PosPassThru()
{
    if (m_pTypeInfo != nullptr)
        m_pTypeInfo->Release();
}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::QueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    // Each interface has its own base subobject, so the cast decides which pointer the client
    // gets. IDispatch is answered with IMediaPosition because that interface derives from it. The
    // output stays null for an unknown interface.
    if (riid == IID_IMediaSeeking || riid == IID_IUnknown)
        *ppv = static_cast<IMediaSeeking *>(this);
    else if (riid == IID_IMediaPosition || riid == IID_IDispatch)
        *ppv = static_cast<IMediaPosition *>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

// The object has no count of its own: a reference to it is a reference to the filter, and AddRef
// and Release must both go there to stay balanced.
STDMETHODIMP_(ULONG) KGLDSRenderMediaPlayer::PosPassThru::AddRef()
{
    return m_pFilter->AddRef();
}

STDMETHODIMP_(ULONG) KGLDSRenderMediaPlayer::PosPassThru::Release()
{
    return m_pFilter->Release();
}

// Returns the upstream pin's seeking interface with a reference the caller has to release, or null
// when there is no pin, no connection or no such interface. ConnectedTo adds a reference to the
// peer pin, which is let go here once the interface has been asked for.
IMediaSeeking *KGLDSRenderMediaPlayer::PosPassThru::PeerSeeking()
{
    IPin *pPeer = nullptr;
    if (m_pPin == nullptr || FAILED(m_pPin->ConnectedTo(&pPeer)) || pPeer == nullptr)
        return nullptr;
    IMediaSeeking *pSeeking = nullptr;
    // A failed query is turned into null, so that callers need to test the pointer only.
    if (FAILED(pPeer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&pSeeking))))
        pSeeking = nullptr;
    pPeer->Release();
    return pSeeking;
}

// Follows the same steps and ownership rule as PeerSeeking, for the position interface.
IMediaPosition *KGLDSRenderMediaPlayer::PosPassThru::PeerPosition()
{
    IPin *pPeer = nullptr;
    if (m_pPin == nullptr || FAILED(m_pPin->ConnectedTo(&pPeer)) || pPeer == nullptr)
        return nullptr;
    IMediaPosition *pPosition = nullptr;
    if (FAILED(pPeer->QueryInterface(IID_IMediaPosition, reinterpret_cast<void **>(&pPosition))))
        pPosition = nullptr;
    pPeer->Release();
    return pPosition;
}

// Every forwarded call asks for the peer anew and releases it after the call.
#define KGL_FORWARD_SEEKING(call)                                                                                      \
    try                                                                                                                \
    {                                                                                                                  \
        IMediaSeeking *pPeer = PeerSeeking();                                                                          \
        if (pPeer == nullptr)                                                                                          \
            return E_NOTIMPL;                                                                                          \
        const HRESULT hr = pPeer->call;                                                                                \
        pPeer->Release();                                                                                              \
        return hr;                                                                                                     \
    }                                                                                                                  \
    catch (...)                                                                                                        \
    {                                                                                                                  \
        return E_UNEXPECTED;                                                                                           \
    }

// Each path through the macro returns, so nothing placed after it in a method would run. E_NOTIMPL
// stands for a missing peer, a failure of the peer comes back unchanged, and an exception becomes
// E_UNEXPECTED because none may cross a COM method.
#define KGL_FORWARD_POSITION(call)                                                                                     \
    try                                                                                                                \
    {                                                                                                                  \
        IMediaPosition *pPeer = PeerPosition();                                                                        \
        if (pPeer == nullptr)                                                                                          \
            return E_NOTIMPL;                                                                                          \
        const HRESULT hr = pPeer->call;                                                                                \
        pPeer->Release();                                                                                              \
        return hr;                                                                                                     \
    }                                                                                                                  \
    catch (...)                                                                                                        \
    {                                                                                                                  \
        return E_UNEXPECTED;                                                                                           \
    }

// IMediaSeeking ----------------------------------------------------------------------

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::GetCapabilities(DWORD *pCapabilities){
    KGL_FORWARD_SEEKING(GetCapabilities(pCapabilities))}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::CheckCapabilities(DWORD *pCapabilities){
    KGL_FORWARD_SEEKING(CheckCapabilities(pCapabilities))}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::IsFormatSupported(const GUID *pFormat){
    KGL_FORWARD_SEEKING(IsFormatSupported(pFormat))}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::QueryPreferredFormat(GUID *pFormat){
    KGL_FORWARD_SEEKING(QueryPreferredFormat(pFormat))}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::GetTimeFormat(GUID *pFormat){
    KGL_FORWARD_SEEKING(GetTimeFormat(pFormat))}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::IsUsingTimeFormat(const GUID *pFormat){
    KGL_FORWARD_SEEKING(IsUsingTimeFormat(pFormat))}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::SetTimeFormat(const GUID *pFormat){
    KGL_FORWARD_SEEKING(SetTimeFormat(pFormat))}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::GetDuration(LONGLONG *pDuration){
    KGL_FORWARD_SEEKING(GetDuration(pDuration))}

// Also used by MoveToStopPosition, which calls it without holding m_csTimes.
STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::GetStopPosition(LONGLONG *pStop){
    KGL_FORWARD_SEEKING(GetStopPosition(pStop))}

// GetCurrentPosition calls this too, while it holds m_csTimes; the lookup and the peer's
// conversion then run inside that lock.
STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::ConvertTimeFormat(LONGLONG *pTarget, const GUID *pTargetFormat,
                                                                    LONGLONG Source, const GUID *pSourceFormat){
    KGL_FORWARD_SEEKING(ConvertTimeFormat(pTarget, pTargetFormat, Source, pSourceFormat))}

// Only the peer is told of the new positions. The recorded sample times stay as they are until
// ClearMediaTimes or the next recorded sample replaces them.
STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::SetPositions(LONGLONG *pCurrent, DWORD dwCurrentFlags,
                                                               LONGLONG *pStop, DWORD dwStopFlags){
    KGL_FORWARD_SEEKING(SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags))}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::GetPositions(LONGLONG *pCurrent, LONGLONG *pStop){
    KGL_FORWARD_SEEKING(GetPositions(pCurrent, pStop))}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::GetAvailable(LONGLONG *pEarliest, LONGLONG *pLatest){
    KGL_FORWARD_SEEKING(GetAvailable(pEarliest, pLatest))}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::SetRate(double dRate)
{
    // A rate of 0 is refused before the peer is looked up, so the answer is E_INVALIDARG even when
    // nothing is connected.
    if (dRate == 0.0)
        return E_INVALIDARG;
    KGL_FORWARD_SEEKING(SetRate(dRate))
}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::GetRate(double *pdRate){KGL_FORWARD_SEEKING(GetRate(pdRate))}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::GetPreroll(LONGLONG *pllPreroll){
    KGL_FORWARD_SEEKING(GetPreroll(pllPreroll))}

// Prefers the start time of the last recorded sample, which tells what the renderer has reached,
// while the peer may already be further on in the stream. The time is held in 100 ns units, so
// 20000000 means 2 seconds; the null target format asks for a conversion to the format currently
// set.
STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::GetCurrentPosition(LONGLONG *pCurrent){
    {const KCriticalSectionLock lock(&m_csTimes);
if (m_bTimesValid && SUCCEEDED(ConvertTimeFormat(pCurrent, nullptr, m_tStart, &TIME_FORMAT_MEDIA_TIME)))
    return S_OK;
} // namespace KovaraGL
// Reached without a recorded sample or when the conversion failed. The inner block has ended by
// then, so this call to the peer runs without the lock.
KGL_FORWARD_SEEKING(GetCurrentPosition(pCurrent))
}

// IDispatch ---------------------------------------------------------------------------

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::GetTypeInfoCount(UINT *pctinfo)
{
    // The count is always 1, for the IMediaPosition description that GetTypeInfo returns at index
    // 0.
    if (pctinfo == nullptr)
        return E_POINTER;
    *pctinfo = 1;
    return S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo **ppTInfo)
{
    if (ppTInfo == nullptr)
        return E_POINTER;
    *ppTInfo = nullptr;
    // Index 0 is the one description there is, matching the count given above.
    if (iTInfo != 0)
        return TYPE_E_ELEMENTNOTFOUND;
    try
    {
        // Loaded once and kept until the destructor, so the locale counts only in the call that
        // loads it. After a failure nothing is stored and the next call tries again.
        if (m_pTypeInfo == nullptr)
        {
            ITypeLib *pLib = nullptr;
            HRESULT hr = LoadControlTypeLib(lcid, &pLib);
            if (FAILED(hr))
                return hr;
            ITypeInfo *pInfo = nullptr;
            hr = pLib->GetTypeInfoOfGuid(IID_IMediaPosition, &pInfo);
            // The library can go at once, because the type description holds on to what it needs.
            pLib->Release();
            if (FAILED(hr))
                return hr;
            m_pTypeInfo = pInfo;
        }
        // The caller gets a reference of its own beside the one kept in the member.
        m_pTypeInfo->AddRef();
        *ppTInfo = m_pTypeInfo;
        return S_OK;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::GetIDsOfNames(REFIID, LPOLESTR *rgszNames, UINT cNames, LCID lcid,
                                                                DISPID *rgDispId)
{
    // The names are looked up in the type description, so the ids are those of the type library
    // and match what Invoke expects. GetTypeInfo adds a reference, which is released after the
    // lookup.
    ITypeInfo *pInfo = nullptr;
    HRESULT hr = GetTypeInfo(0, lcid, &pInfo);
    if (FAILED(hr))
        return hr;
    hr = pInfo->GetIDsOfNames(rgszNames, cNames, rgDispId);
    pInfo->Release();
    return hr;
}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                                         DISPPARAMS *pDispParams, VARIANT *pVarResult,
                                                         EXCEPINFO *pExcepInfo, UINT *puArgErr)
{
    // The interface argument is reserved in IDispatch and has to be IID_NULL.
    if (riid != IID_NULL)
        return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo *pInfo = nullptr;
    HRESULT hr = GetTypeInfo(0, lcid, &pInfo);
    if (FAILED(hr))
        return hr;
    // The description belongs to IMediaPosition, so it must be given exactly that base pointer: it
    // calls through the interface's method table. A scripted call thereby ends in the same
    // forwarding methods as a direct one.
    hr = pInfo->Invoke(static_cast<IMediaPosition *>(this), dispIdMember, wFlags, pDispParams, pVarResult, pExcepInfo,
                       puArgErr);
    pInfo->Release();
    return hr;
}

// IMediaPosition -------------------------------------------------------------------------

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::get_Duration(REFTIME *plength){
    KGL_FORWARD_POSITION(get_Duration(plength))}

// The times of this interface are seconds in a double, unlike the 64-bit integers of
// IMediaSeeking; they are passed on without conversion.
STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::put_CurrentPosition(REFTIME llTime){
    KGL_FORWARD_POSITION(put_CurrentPosition(llTime))}

// Asks the peer directly and does not look at the recorded sample times, which serve the
// IMediaSeeking position.
STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::get_CurrentPosition(REFTIME *pllTime){
    KGL_FORWARD_POSITION(get_CurrentPosition(pllTime))}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::get_StopTime(REFTIME *pllTime){
    KGL_FORWARD_POSITION(get_StopTime(pllTime))}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::put_StopTime(REFTIME llTime){
    KGL_FORWARD_POSITION(put_StopTime(llTime))}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::get_PrerollTime(REFTIME *pllTime){
    KGL_FORWARD_POSITION(get_PrerollTime(pllTime))}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::put_PrerollTime(REFTIME llTime){
    KGL_FORWARD_POSITION(put_PrerollTime(llTime))}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::put_Rate(double dRate){KGL_FORWARD_POSITION(put_Rate(dRate))}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::get_Rate(double *pdRate){KGL_FORWARD_POSITION(get_Rate(pdRate))}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::CanSeekForward(LONG *pCanSeekForward){
    KGL_FORWARD_POSITION(CanSeekForward(pCanSeekForward))}

STDMETHODIMP KGLDSRenderMediaPlayer::PosPassThru::CanSeekBackward(LONG *pCanSeekBackward)
{
    // Like the others, answers E_NOTIMPL without a connection and leaves the output untouched.
    KGL_FORWARD_POSITION(CanSeekBackward(pCanSeekBackward))
}

#undef KGL_FORWARD_SEEKING
#undef KGL_FORWARD_POSITION

// Used by the filter -------------------------------------------------------------------------

HRESULT KGLDSRenderMediaPlayer::PosPassThru::RecordMediaTimes(IMediaSample *pSample)
{
    if (pSample == nullptr)
        return E_POINTER;
    const KCriticalSectionLock lock(&m_csTimes);
    // Read into locals first, so that a sample without a time leaves the previous times and their
    // valid flag as they were.
    REFERENCE_TIME tStart = 0;
    REFERENCE_TIME tStop = 0;
    const HRESULT hr = pSample->GetTime(&tStart, &tStop);
    if (FAILED(hr))
        return hr;
    m_tStart = tStart;
    m_tStop = tStop;
    m_bTimesValid = true;
    // Handed on as it came, since GetTime has success codes other than S_OK, such as the one for a
    // sample without a stop time.
    return hr;
}

// After this the position comes from the peer again until RecordMediaTimes succeeds. The three
// members change under one hold, so a reader cannot see the flag with times that do not belong to
// it.
void KGLDSRenderMediaPlayer::PosPassThru::ClearMediaTimes()
{
    const KCriticalSectionLock lock(&m_csTimes);
    m_tStart = 0;
    m_tStop = 0;
    m_bTimesValid = false;
}

void KGLDSRenderMediaPlayer::PosPassThru::MoveToStopPosition()
{
    bool valid;
    {
        // Held only to copy the flag; the lock is not kept during the call to the peer that
        // follows.
        const KCriticalSectionLock lock(&m_csTimes);
        valid = m_bTimesValid;
    }
    LONGLONG tStop = 0;
    // Without a recorded sample, or when the peer gives no stop position, the times stay as they
    // are.
    if (!valid || FAILED(GetStopPosition(&tStop)))
        return;
    const KCriticalSectionLock lock(&m_csTimes);
    // With a last sample starting at 49600000 and a stop at 50000000, the reported position moves
    // to 50000000, the end of the stream. The flag is not set here, so if the times were cleared
    // since the first look they stay invalid and these values are not used.
    m_tStart = tStop;
    m_tStop = tStop;
}

} // namespace KovaraGL
