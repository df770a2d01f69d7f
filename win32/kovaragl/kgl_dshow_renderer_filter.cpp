/*
 * Takes decoded video samples at the end of a DirectShow graph, holds each until its time and
 * converts it into the player's frame image. A sample passes from Receive through BeginReceive,
 * which plans its time, to a wait on two events, then through Render to PresentSample, which tells
 * the player. Stop, Pause, Run and flushing arrive on other threads and steer that wait through
 * the events. The interface lock is taken before the renderer lock, and the live list's lock
 * before the renderer lock; the code enters them again while holding them, so they must be
 * re-entrant. The end of the stream is reported to the graph once per run, when the last sample's
 * stop time is near.
 */
#include "win32/kovaragl/kgl_dshow_renderer_filter.h"

#include "common/kovara/ksys_interlocked.h"
#include "common/kovaragl/kgl_pixel_conversion.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"
#include "win32/kovaragl/kgl_dshow_pos_pass_thru.h"
#include "win32/kovaragl/kgl_dshow_renderer_pin.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

namespace KovaraGL {

const GUID kglQualityControlFaceId = {0x6BC096AB, 0x0CE6, 0x11D1, {0xBA, 0xAE, 0x00, 0xC0, 0x4F, 0xC2, 0xE2, 0x0D}};
const GUID kglRendererClassId = {0xD20A1D95, 0x705D, 0x4454, {0x9B, 0x2F, 0xB3, 0xD7, 0xDD, 0xB8, 0x5F, 0x83}};

namespace {

using KSystem::KCriticalSectionLock;

// The filters alive in the process.  An end-of-stream timer callback acts
// only on a filter still listed, and holds the list's lock while it acts,
// so that a filter being destroyed is never called back.
// Both live for the whole process (never destroyed), so that a filter
// released during the process's exit still finds them.
KSystem::KCriticalSection &LiveFiltersLock()
{
    static KSystem::KCriticalSection *pSection = new KSystem::KCriticalSection();
    return *pSection;
}

std::vector<KGLDSRenderMediaPlayer::Filter *> &LiveFilters()
{
    static std::vector<KGLDSRenderMediaPlayer::Filter *> *pFilters =
        new std::vector<KGLDSRenderMediaPlayer::Filter *>();
    return *pFilters;
}

// FOURCC subtypes: the code in the first word, then the standard tail.
GUID FourccSubtype(char a, char b, char c, char d)
{
    GUID guid = {0, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    // The first character lands in the lowest byte, so Y, U, Y, 2 gives 0x32595559. Each character
    // goes through an unsigned byte first, since a negative char would spread its sign over the
    // higher bytes.
    guid.Data1 = static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
                 static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
                 static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
    return guid;
}

// Subtypes whose frame image keeps an alpha channel.
bool IsAlphaSubtype(const GUID &subtype)
{
    static const GUID fourcc[] = {FourccSubtype('7', 'A', '8', '8'), FourccSubtype('7', 'A', '4', '4'),
                                  FourccSubtype('7', 'A', '1', '5'), FourccSubtype('9', 'A', '8', '8'),
                                  FourccSubtype('9', 'A', '4', '4'), FourccSubtype('9', 'A', '1', '5')};
    if (subtype == MEDIASUBTYPE_ARGB4444 || subtype == MEDIASUBTYPE_ARGB32 || subtype == MEDIASUBTYPE_AYUV ||
        subtype == MEDIASUBTYPE_AI44 || subtype == MEDIASUBTYPE_IA44 || subtype == MEDIASUBTYPE_ARGB1555)
        return true;
    for (const GUID &guid : fourcc)
        if (subtype == guid)
            return true;
    return false;
}

} // namespace

// Either result pointer may be null: AcceptsMediaType asks only whether the subtype is in the
// table. AdoptMediaType relies on the zero bits to recognise a subtype that is not.
bool KGLDSRenderMediaPlayer::SubtypeToImageFormat(const GUID &subtype, uint32_t *pFormat, uint32_t *pBits)
{
    struct Mapping
    {
        GUID subtype;
        uint32_t format;
        uint32_t bits;
    };
    static const Mapping mappings[] = {
        {MEDIASUBTYPE_RGB24, formatRGB, 24},
        {MEDIASUBTYPE_RGB32, formatRGB, 32},
        {MEDIASUBTYPE_ARGB32, formatARGB, 32},
        {FourccSubtype('Y', 'U', 'Y', '2'), 0x204, 16},
        {FourccSubtype('Y', 'V', 'Y', 'U'), 0x304, 16},
        {FourccSubtype('U', 'Y', 'V', 'Y'), 0x404, 16},
        {FourccSubtype('Y', 'U', 'Y', 'V'), 0x104, 16},
    };
    for (const Mapping &mapping : mappings)
        if (subtype == mapping.subtype)
        {
            if (pFormat != nullptr)
                *pFormat = mapping.format;
            if (pBits != nullptr)
                *pBits = mapping.bits;
            return true;
        }
    if (pFormat != nullptr)
        *pFormat = 0;
    if (pBits != nullptr)
        *pBits = 0;
    return false;
}

// Construction ---------------------------------------------------------------

KGLDSRenderMediaPlayer::Filter::Filter(KGLDSRenderMediaPlayer *pOwner)
    : m_nRef(1), m_strName(L"Renderer"), m_pOwner(pOwner), m_pPosition(nullptr), m_pPin(nullptr),
      m_pPendingSample(nullptr), m_pEventSink(nullptr), m_pClock(nullptr), m_pGraph(nullptr), m_pQualitySink(nullptr),
      m_bQualitySinkReferenced(false), m_nState(State_Stopped), m_tStreamStart(0), m_tSignal(0), m_bStreaming(false),
      m_bEndOfStream(false), m_bEndOfStreamSent(false), m_bInReceive(false), m_nAdviseCookie(0),
      m_hComplete(::CreateEventA(nullptr, TRUE, TRUE, nullptr)),
      m_hRender(::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_hThreadSignal(::CreateEventA(nullptr, TRUE, TRUE, nullptr)), m_nEndOfStreamTimer(0), m_nSampleFormat(0),
      m_nSampleBits(0)
{
    // The three events are manual-reset and stay set until reset by hand. A new filter is stopped,
    // so its state is complete and the thread signal lets no Receive wait. The cleared video
    // header has no width, which makes PresentSample refuse samples until a type is adopted.
    std::memset(&m_videoInfo, 0, sizeof(m_videoInfo));
    Filter::ClearStatistics();
    // Listed last, so that a timer callback can find only a filter whose members are set up.
    const KCriticalSectionLock lock(&LiveFiltersLock());
    LiveFilters().push_back(this);
}

KGLDSRenderMediaPlayer::Filter::~Filter()
{
    {
        // Off the live list first: a timer callback already inside finishes
        // before this goes on, and a later one finds nothing.
        const KCriticalSectionLock lock(&LiveFiltersLock());
        std::vector<Filter *> &filters = LiveFilters();
        for (size_t i = 0; i < filters.size(); ++i)
            if (filters[i] == this)
            {
                filters.erase(filters.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
    }
    {
        const KCriticalSectionLock lock(&m_csRenderer);
        if (m_nEndOfStreamTimer != 0)
        {
            ::timeKillEvent(m_nEndOfStreamTimer);
            m_nEndOfStreamTimer = 0;
        }
        // The advice is withdrawn while the clock is still referenced and before m_hRender is
        // closed below; otherwise the clock could signal a closed handle.
        if (m_nAdviseCookie != 0 && m_pClock != nullptr)
            m_pClock->Unadvise(m_nAdviseCookie);
        m_nAdviseCookie = 0;
        // Pairs with the timeBeginPeriod of EnterStreaming, which would otherwise keep the raised
        // timer resolution after the filter is gone.
        if (m_bStreaming)
        {
            m_bStreaming = false;
            m_timerStreaming.Pause();
            ::timeEndPeriod(1);
        }
        if (m_pPendingSample != nullptr)
            m_pPendingSample->Release();
        m_pPendingSample = nullptr;
    }
    // The pass-through was built over the pin, so it goes first.
    delete m_pPosition;
    m_pPosition = nullptr;
    delete m_pPin;
    m_pPin = nullptr;
    if (m_pClock != nullptr)
        m_pClock->Release();
    ReleaseQualitySink();
    for (HANDLE h : {m_hComplete, m_hRender, m_hThreadSignal})
        if (h != nullptr)
            ::CloseHandle(h);
}

// The pin is made on first request and owned by the filter. Null means that it could not be made,
// so callers must check; a later call tries again.
KGLDSRenderMediaPlayer::InputPin *KGLDSRenderMediaPlayer::Filter::GetInputPin()
{
    const KCriticalSectionLock lock(&m_csInterface);
    if (m_pPin == nullptr)
    {
        try
        {
            m_pPin = new InputPin(this);
        }
        catch (...)
        {
            m_pPin = nullptr;
        }
    }
    return m_pPin;
}

KGLDSRenderMediaPlayer::PosPassThru *KGLDSRenderMediaPlayer::Filter::GetPosPassThru()
{
    const KCriticalSectionLock lock(&m_csInterface);
    if (m_pPosition == nullptr)
    {
        // Enters the interface lock a second time on the same thread. The pin must exist first, as
        // the pass-through is built on it.
        InputPin *pPin = GetInputPin();
        if (pPin == nullptr)
            return nullptr;
        try
        {
            m_pPosition = new PosPassThru(this, pPin);
        }
        catch (...)
        {
            m_pPosition = nullptr;
        }
    }
    return m_pPosition;
}

// Does not make the pin: a filter whose pin was never asked for counts as unconnected.
bool KGLDSRenderMediaPlayer::Filter::PinConnected()
{
    return m_pPin != nullptr && m_pPin->IsConnected();
}

// IUnknown -------------------------------------------------------------------

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::QueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    try
    {
        // IUnknown is answered with the same face each time, since COM compares these pointers to
        // tell whether two interfaces belong to one object.
        if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist || riid == IID_IUnknown)
            *ppv = static_cast<IBaseFilter *>(this);
        else if (riid == IID_IAMovieSetup)
            *ppv = static_cast<IAMovieSetup *>(this);
        else if (riid == IID_IQualProp)
            *ppv = static_cast<IQualProp *>(this);
        else if (riid == kglQualityControlFaceId)
            *ppv = static_cast<IQualityControl *>(this);
        else if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking || riid == IID_IDispatch)
        {
            PosPassThru *pPosition = GetPosPassThru();
            if (pPosition == nullptr)
                return E_OUTOFMEMORY;
            // Returns past the AddRef below: this reference is the pass-through's affair, and
            // counting it on the filter here as well would be one too many.
            return pPosition->QueryInterface(riid, ppv);
        }
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

STDMETHODIMP_(ULONG) KGLDSRenderMediaPlayer::Filter::AddRef()
{
    return static_cast<ULONG>(KSystem::InterlockedAdd(&m_nRef, 1));
}

STDMETHODIMP_(ULONG) KGLDSRenderMediaPlayer::Filter::Release()
{
    // The count is kept in a local because the object may be gone by the time it is returned.
    const int32_t n = KSystem::InterlockedSubtract(&m_nRef, 1);
    if (n == 0)
        delete this;
    return static_cast<ULONG>(n);
}

// IBaseFilter ----------------------------------------------------------------

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::GetClassID(CLSID *pClassID)
{
    if (pClassID == nullptr)
        return E_POINTER;
    *pClassID = kglRendererClassId;
    return S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::GetState(DWORD dwMilliSecsTimeout, FILTER_STATE *pState)
{
    if (pState == nullptr)
        return E_POINTER;
    // Waits without the interface lock. Receive needs that lock before it can set this event for
    // the first sample of a pause, so waiting inside it would block the very step waited for.
    const DWORD wait = ::WaitForSingleObject(m_hComplete, dwMilliSecsTimeout);
    *pState = static_cast<FILTER_STATE>(m_nState);
    return wait == WAIT_TIMEOUT ? VFW_S_STATE_INTERMEDIATE : S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::SetSyncSource(IReferenceClock *pClock)
{
    const KCriticalSectionLock lock(&m_csInterface);
    // The new clock is referenced before the old one is released, so setting the same clock again
    // cannot destroy it in between.
    if (pClock != nullptr)
        pClock->AddRef();
    if (m_pClock != nullptr)
        m_pClock->Release();
    m_pClock = pClock;
    return S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::GetSyncSource(IReferenceClock **ppClock)
{
    if (ppClock == nullptr)
        return E_POINTER;
    const KCriticalSectionLock lock(&m_csInterface);
    // The caller gets its own reference and must release it. Without a clock the answer is null
    // with S_OK.
    if (m_pClock != nullptr)
        m_pClock->AddRef();
    *ppClock = m_pClock;
    return S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::EnumPins(IEnumPins **ppEnum)
{
    if (ppEnum == nullptr)
        return E_POINTER;
    *ppEnum = nullptr;
    try
    {
        *ppEnum = new KGLDSRenderMediaPlayer::EnumPins(this);
        return S_OK;
    }
    catch (...)
    {
        return E_OUTOFMEMORY;
    }
}

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::FindPin(LPCWSTR Id, IPin **ppPin)
{
    if (ppPin == nullptr)
        return E_POINTER;
    *ppPin = nullptr;
    const KCriticalSectionLock lock(&m_csInterface);
    InputPin *pPin = GetInputPin();
    if (pPin == nullptr || Id == nullptr || std::wcscmp(pPin->GetName().GetBuffer(), Id) != 0)
        return VFW_E_NOT_FOUND;
    pPin->AddRef();
    *ppPin = pPin;
    return S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::QueryFilterInfo(FILTER_INFO *pInfo)
{
    if (pInfo == nullptr)
        return E_POINTER;
    const KCriticalSectionLock lock(&m_csInterface);
    const wchar_t *pwszName = m_strName.GetBuffer();
    const size_t n = pwszName != nullptr ? std::wcslen(pwszName) : 0;
    // The name field holds 128 characters, so a longer name is cut to 127 to leave room for the
    // terminator.
    const size_t count = n < 127 ? n : 127;
    if (count != 0)
        std::memcpy(pInfo->achName, pwszName, count * sizeof(wchar_t));
    pInfo->achName[count] = L'\0';
    pInfo->pGraph = m_pGraph;
    // The caller owns this reference and must release the graph it finds in the structure.
    if (m_pGraph != nullptr)
        m_pGraph->AddRef();
    return S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::JoinFilterGraph(IFilterGraph *pGraph, LPCWSTR pName)
{
    try
    {
        // Told while the old sink is still known, since the sink is cleared below when the filter
        // leaves its graph.
        if (pGraph == nullptr && m_pGraph != nullptr && m_pEventSink != nullptr)
            m_pEventSink->Notify(EC_WINDOW_DESTROYED, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter *>(this)), 0);
        const KCriticalSectionLock lock(&m_csInterface);
        // Held without a reference: the graph references its filters, and a reference back would
        // keep both alive for good.
        m_pGraph = pGraph;
        m_pEventSink = nullptr;
        if (pGraph != nullptr)
        {
            IMediaEventSink *pSink = nullptr;
            if (SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void **>(&pSink))) &&
                pSink != nullptr)
            {
                // A weak pointer: the graph owns the filter.
                m_pEventSink = pSink;
                pSink->Release();
            }
        }
        m_strName = pName != nullptr ? pName : L"";
        return S_OK;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::QueryVendorInfo(LPWSTR *)
{
    return E_NOTIMPL;
}

HRESULT KGLDSRenderMediaPlayer::Filter::NotifyEvent(long nCode, LONG_PTR nParam1, LONG_PTR nParam2)
{
    // Without a graph, or with one that takes no events, the event is not sent and the caller sees
    // a failure.
    if (m_pEventSink == nullptr)
        return E_NOTIMPL;
    return m_pEventSink->Notify(nCode, nParam1, nParam2);
}

// State changes ----------------------------------------------------------------

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::Stop()
{
    try
    {
        const KCriticalSectionLock lock(&m_csInterface);
        if (m_nState == State_Stopped)
            return S_OK;
        if (!PinConnected())
        {
            m_nState = State_Stopped;
            return S_OK;
        }
        // The steps first cut off new work and then wake the thread inside Receive. The state
        // changes before the wake-up, because Receive looks at it after its wait and must find the
        // filter stopped.
        m_pPin->OnPinStop();
        m_nState = State_Stopped;
        // Decommitting the allocator makes an upstream thread that is waiting for a free buffer
        // return with a failure, so that it can stop too.
        if (m_pPin->Allocator() != nullptr)
            m_pPin->Allocator()->Decommit();
        {
            const KCriticalSectionLock renderer(&m_csRenderer);
            LeaveStreaming();
        }
        ::SetEvent(m_hThreadSignal);
        ClearEndOfStream();
        CancelSampleWait();
        ::SetEvent(m_hComplete);
        // Waits with the interface lock held. This works because Receive clears m_bInReceive
        // before it asks for that lock; keep that order in both places.
        AwaitReceiveDone();
        return S_OK;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::Pause()
{
    try
    {
        const KCriticalSectionLock lock(&m_csInterface);
        const FILTER_STATE oldState = static_cast<FILTER_STATE>(m_nState);
        // Pausing again changes nothing but still reports whether the first sample has arrived.
        if (oldState == State_Paused)
            return SettlePauseState(State_Paused);
        if (!PinConnected())
        {
            m_nState = State_Paused;
            return SettlePauseState(oldState);
        }
        if (oldState == State_Stopped)
        {
            const HRESULT hr = m_pPin->OnPinStart();
            if (FAILED(hr))
                return hr;
        }
        m_nState = State_Paused;
        {
            // Streaming ends before the wait is cancelled, so that a sample arriving in between is
            // held and not planned against the running clock.
            const KCriticalSectionLock renderer(&m_csRenderer);
            LeaveStreaming();
        }
        ::ResetEvent(m_hThreadSignal);
        ClearEndOfStream();
        // From the running state a held sample is kept. Its advice is withdrawn and m_hRender
        // reset, so Receive goes on waiting until EnterStreaming plans the sample anew.
        CancelSampleWait();
        if (m_pPin->Allocator() != nullptr)
            m_pPin->Allocator()->Commit();
        // A sample left from before the stop must not complete this pause: the picture has to come
        // from a new one.
        if (oldState == State_Stopped)
            DropHeldSample();
        return SettlePauseState(oldState);
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

HRESULT KGLDSRenderMediaPlayer::Filter::SettlePauseState(FILTER_STATE oldState)
{
    bool complete = !PinConnected();
    {
        const KCriticalSectionLock renderer(&m_csRenderer);
        // Coming from the running state, a held sample is already the paused picture. Coming from
        // the stopped state a new one must arrive first, unless the stream has ended and none will
        // come.
        complete = complete || m_bEndOfStream || (m_pPendingSample != nullptr && oldState != State_Stopped);
    }
    if (complete)
    {
        ::SetEvent(m_hComplete);
        return S_OK;
    }
    // Incomplete until the first sample arrives.
    ::ResetEvent(m_hComplete);
    return S_FALSE;
}

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::Run(REFERENCE_TIME tStart)
{
    try
    {
        const KCriticalSectionLock lock(&m_csInterface);
        if (m_nState == State_Running)
            return S_OK;
        if (!PinConnected())
        {
            // Nothing to show: the stream is over as it starts.
            NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter *>(this)));
            m_nState = State_Running;
            return S_OK;
        }
        ::SetEvent(m_hComplete);
        // Set before EnterStreaming, which may plan a held sample at once and measures its
        // lateness from this start.
        m_tStreamStart = tStart;
        const FILTER_STATE oldState = static_cast<FILTER_STATE>(m_nState);
        // A stopped filter goes through Pause first, which starts the pin and commits the
        // allocator. S_FALSE from there counts as success: running need not wait for the first
        // sample.
        if (oldState == State_Stopped)
        {
            const HRESULT hr = Pause();
            if (FAILED(hr))
                return hr;
        }
        if (m_nState != State_Running && PinConnected())
            m_pPin->OnPinRun(tStart);
        m_nState = State_Running;
        ::ResetEvent(m_hThreadSignal);
        if (m_pPin->Allocator() != nullptr)
            m_pPin->Allocator()->Commit();
        if (oldState == State_Stopped)
            DropHeldSample();
        // Taken after the interface lock, the order that Receive uses too.
        const KCriticalSectionLock renderer(&m_csRenderer);
        return EnterStreaming();
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

// Connection hooks ---------------------------------------------------------------

HRESULT KGLDSRenderMediaPlayer::Filter::OnDisconnected()
{
    ReleaseQualitySink();
    if (!PinConnected())
        return S_FALSE;
    if (m_nState != State_Stopped)
        return VFW_E_NOT_STOPPED;
    ClearEndOfStream();
    DropHeldSample();
    if (m_nState == State_Running)
    {
        const KCriticalSectionLock renderer(&m_csRenderer);
        LeaveStreaming();
    }
    return S_OK;
}

HRESULT KGLDSRenderMediaPlayer::Filter::OnConnected()
{
    const KCriticalSectionLock lock(&m_csInterface);
    // A pin connected while the filter already runs starts streaming here, since no further Run
    // will come.
    if (m_nState == State_Running)
    {
        const KCriticalSectionLock renderer(&m_csRenderer);
        const HRESULT hr = EnterStreaming();
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT KGLDSRenderMediaPlayer::Filter::OnPinStart()
{
    return S_OK;
}

HRESULT KGLDSRenderMediaPlayer::Filter::OnPinStop()
{
    if (m_pPosition != nullptr)
        m_pPosition->ClearMediaTimes();
    DropHeldSample();
    return S_OK;
}

HRESULT KGLDSRenderMediaPlayer::Filter::OnFlushBegun()
{
    // The sample that completed the pause is about to be dropped, so the state is incomplete again
    // until Receive gets another.
    if (m_nState == State_Paused)
        ::ResetEvent(m_hComplete);
    ::SetEvent(m_hThreadSignal);
    CancelSampleWait();
    // Dropped before the wait for Receive. A thread that still leaves its wait to draw finds no
    // held sample, which Render takes as nothing to do.
    DropHeldSample();
    AwaitReceiveDone();
    return S_OK;
}

HRESULT KGLDSRenderMediaPlayer::Filter::OnFlushEnded()
{
    if (m_pPosition != nullptr)
        m_pPosition->ClearMediaTimes();
    ::ResetEvent(m_hThreadSignal);
    return S_OK;
}

// Media types ----------------------------------------------------------------------

HRESULT KGLDSRenderMediaPlayer::Filter::AcceptsMediaType(const AM_MEDIA_TYPE *pType)
{
    if (pType == nullptr)
        return E_POINTER;
    // A refused type is S_FALSE and not an error, so that the graph goes on to offer others.
    if (pType->formattype == FORMAT_VideoInfo && pType->majortype == MEDIATYPE_Video &&
        SubtypeToImageFormat(pType->subtype, nullptr, nullptr))
        return S_OK;
    return S_FALSE;
}

HRESULT KGLDSRenderMediaPlayer::Filter::AdoptMediaType(const AM_MEDIA_TYPE *pType)
{
    // The format block must hold a whole video header before one is copied out of it.
    if (pType == nullptr || pType->pbFormat == nullptr || pType->cbFormat < sizeof(VIDEOINFOHEADER))
        return S_FALSE;
    VIDEOINFOHEADER info;
    // Checked in a local copy, so that a refused type leaves the current one in force.
    std::memcpy(&info, pType->pbFormat, sizeof(info));
    uint32_t nSampleFormat = 0;
    uint32_t nSampleBits = 0;
    SubtypeToImageFormat(pType->subtype, &nSampleFormat, &nSampleBits);
    // Shapes no frame can be converted from: no width, no lines, a depth
    // other than the subtype's (the conversion reads the subtype's pixels)
    // or a side beyond the engine's cap.
    const BITMAPINFOHEADER &bi = info.bmiHeader;
    // A negative height marks a top-down picture. It is widened before the sign is changed,
    // because the lowest 32-bit value has no positive counterpart.
    const int64_t nLines = bi.biHeight < 0 ? -static_cast<int64_t>(bi.biHeight) : bi.biHeight;
    if (nSampleBits == 0 || bi.biWidth <= 0 || nLines == 0 || bi.biBitCount != nSampleBits ||
        bi.biWidth > static_cast<LONG>(kglMaxImageSide) || nLines > kglMaxImageSide)
        return S_FALSE;
    m_videoInfo = info;
    // Samples of 24 and 32 bits keep their depth. A 16-bit YUY2 sample gets a 32-bit image, since
    // the frame image is always RGB, with alpha for the alpha subtypes.
    const uint32_t depth = bi.biBitCount >= 24 ? bi.biBitCount : 32;
    const uint32_t format = IsAlphaSubtype(pType->subtype) ? formatARGB : formatRGB;
    m_nSampleFormat = nSampleFormat;
    m_nSampleBits = nSampleBits;
    // A paint on another thread may be reading the frame image while it is made anew.
    const KCriticalSectionLock lock(&m_csFrame);
    // A frame image that cannot be made stays empty: samples then draw
    // nothing.
    m_imageFrame.CreateImage(bi.biWidth, static_cast<int32_t>(nLines), format, depth, 0, 1, 0);
    return S_OK;
}

HRESULT KGLDSRenderMediaPlayer::Filter::PresentSample(IMediaSample *pSample)
{
    if (pSample == nullptr)
        return E_POINTER;
    const long nLength = pSample->GetActualDataLength();
    BYTE *pData = nullptr;
    const HRESULT hr = pSample->GetPointer(&pData);
    if (FAILED(hr))
        return hr;
    if (pData == nullptr)
        return E_POINTER;
    const BITMAPINFOHEADER &bi = m_videoInfo.bmiHeader;
    const int32_t nHeight = bi.biHeight < 0 ? -bi.biHeight : bi.biHeight;
    const int32_t nPixelBytes = bi.biBitCount / 8;
    if (nHeight <= 0 || bi.biWidth <= 0 || nPixelBytes <= 0)
        return S_FALSE;
    // A sample shorter than its rows would be read past its end.
    const int64_t nRowBytes = static_cast<int64_t>(bi.biWidth) * nPixelBytes;
    // For 640 x 480 at 24 bits a row takes 1920 bytes, so at least 921600 are needed.
    if (nLength < 0 || static_cast<int64_t>(nLength) < nRowBytes * nHeight)
        return S_FALSE;
    KGLImageInfo info;
    info.format = m_nSampleFormat;
    info.depth = bi.biBitCount;
    info.width = bi.biWidth;
    info.height = nHeight;
    info.pitchPixel = nPixelBytes;
    // The line pitch comes from the real length, so padded rows come out right: 638 pixels at 24
    // bits take 1914 bytes, and a sample of 919680 bytes over 480 lines gives the padded 1916.
    info.pitchLine = static_cast<int32_t>(nLength / nHeight);
    KGLImageBuffer source;
    kglInitImageBuffer(&source, &info);
    source.ptrBuffer = pData;
    // Bottom-up DIBs start with the lowest line: the frame image is always
    // top-down.
    if (bi.biCompression == BI_RGB && bi.biHeight >= 0)
    {
        // Starts at the last stored line, which is the top of the picture, and steps backwards.
        // With 480 lines of 1920 bytes the start is at 919680 and the pitch is -1920.
        source.ptrBuffer = pData + static_cast<ptrdiff_t>(source.pitchLine) * (nHeight - 1);
        source.pitchLine = -source.pitchLine;
    }
    {
        // The block ends before the player is told: PresentFrame takes the player lock, and the
        // frame lock may be held inside that lock but not around it.
        const KCriticalSectionLock lock(&m_csFrame);
        ScopedImageLock target(&m_imageFrame, lockWrite);
        if (target.IsLocked())
            kglConvertImageBuffer(target.Buffer(), &source, 0, 0, nullptr);
    }
    if (m_pOwner != nullptr)
        m_pOwner->PresentFrame();
    return hr;
}

// Receiving --------------------------------------------------------------------------

HRESULT KGLDSRenderMediaPlayer::Filter::BeginReceive(IMediaSample *pSample)
{
    {
        const KCriticalSectionLock lock(&m_csInterface);
        // Set under the interface lock, so that Stop, which holds the same lock, either sees the
        // call in progress or finishes before it begins.
        m_bInReceive = true;
        InputPin *pPin = GetInputPin();
        if (pPin == nullptr || pPin->ReadSampleProperties(pSample) != S_OK)
        {
            m_bInReceive = false;
            return E_FAIL;
        }
    }
    const AM_SAMPLE2_PROPERTIES &props = m_pPin->SampleProperties();
    // A decoder may change its format in mid-stream by attaching the new type to a sample. It must
    // be adopted before this sample is converted, as PresentSample reads the stored header.
    if ((props.dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0 && props.pMediaType != nullptr)
    {
        // A type the renderer cannot take stops the stream like a refused
        // one.
        const HRESULT hr = m_pPin->AdoptMediaType(props.pMediaType);
        if (hr != S_OK)
        {
            m_bInReceive = false;
            return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
        }
    }
    const KCriticalSectionLock renderer(&m_csRenderer);
    // Only one sample is held at a time and none may follow the end of the stream. Setting the
    // event keeps a GetState call from waiting for a sample that is refused.
    if (m_pPendingSample != nullptr || m_bEndOfStream)
    {
        ::SetEvent(m_hComplete);
        m_bInReceive = false;
        return E_UNEXPECTED;
    }
    if (m_pPosition != nullptr)
        m_pPosition->RecordMediaTimes(pSample);
    // While paused nothing is planned, as no stream time runs; EnterStreaming plans the held
    // sample later.
    if (m_bStreaming && !PlanSampleTime(pSample))
    {
        m_bInReceive = false;
        return VFW_E_SAMPLE_REJECTED;
    }
    // SignalEndOfStream delays the end until this stop time, so that the last frame stays visible
    // for its full duration.
    m_tSignal = props.tStop;
    // The reference keeps the buffer from being reused while it waits. Receive releases it after
    // drawing, or DropHeldSample does.
    pSample->AddRef();
    m_pPendingSample = pSample;
    return S_OK;
}

HRESULT KGLDSRenderMediaPlayer::Filter::Receive(IMediaSample *pSample)
{
    // A frame dropped for its timing is a success to the upstream filter; passing the rejection on
    // could end the stream.
    HRESULT hr = BeginReceive(pSample);
    if (FAILED(hr))
        return hr == VFW_E_SAMPLE_REJECTED ? S_OK : hr;
    if (m_nState == State_Paused)
    {
        BeforePresent();
        // Cleared before the interface lock is requested, because Stop waits for this flag while
        // holding that lock. It is set again inside the lock once the filter is known not to be
        // stopped.
        m_bInReceive = false;
        {
            const KCriticalSectionLock lock(&m_csInterface);
            if (m_nState == State_Stopped)
                return S_OK;
            m_bInReceive = true;
            const KCriticalSectionLock renderer(&m_csRenderer);
            OnFirstHeldSample();
        }
        // The pause is complete: the graph's GetState returns.
        ::SetEvent(m_hComplete);
    }
    OnWaitBegun();
    // When both events are set the lower index is reported, so a frame that is due wins over the
    // thread signal; the state check below still catches a stop.
    const HANDLE handles[2] = {m_hRender, m_hThreadSignal};
    DWORD wait;
    // A timeout only starts the wait again. While paused neither event is set, so the thread stays
    // here until Run, Stop or a flush.
    do
        wait = ::WaitForMultipleObjects(2, handles, FALSE, 100);
    while (wait == WAIT_TIMEOUT);
    OnWaitEnded();
    if (wait != WAIT_OBJECT_0)
    {
        // Stopped or flushing: the sample stays held.
        m_bInReceive = false;
        return S_OK;
    }
    CancelClockAdvice();
    BeforePresent();
    // The same order as above: the flag first, then the lock that Stop may hold while it waits.
    m_bInReceive = false;
    const KCriticalSectionLock lock(&m_csInterface);
    // Stop may have come in between the wait and the lock; a stopped filter draws nothing.
    if (m_nState == State_Stopped)
        return S_OK;
    const KCriticalSectionLock renderer(&m_csRenderer);
    Render(m_pPendingSample);
    if (m_pPendingSample != nullptr)
        m_pPendingSample->Release();
    m_pPendingSample = nullptr;
    // Delivers an end of stream that arrived while this sample was held, which OnEndOfStream only
    // noted.
    SignalEndOfStream();
    // m_hRender is manual-reset and still set; without this the next sample would be drawn without
    // waiting for its time.
    CancelSampleWait();
    return S_OK;
}

HRESULT KGLDSRenderMediaPlayer::Filter::Render(IMediaSample *pSample)
{
    // The sample may be null after a flush, and a filter paused since the wait ended is no longer
    // streaming.
    if (pSample == nullptr || !m_bStreaming)
        return S_FALSE;
    OnDrawBegun();
    // A sample that cannot be converted is simply not shown.
    PresentSample(pSample);
    OnDrawEnded();
    return S_OK;
}

bool KGLDSRenderMediaPlayer::Filter::PlanSampleTime(IMediaSample *pSample)
{
    REFERENCE_TIME tStart = 0;
    REFERENCE_TIME tStop = 0;
    HRESULT hr = pSample != nullptr ? ReadSampleTimes(pSample, &tStart, &tStop) : E_POINTER;
    if (hr == S_OK)
    {
        ::SetEvent(m_hRender);
        return true;
    }
    if (hr == S_FALSE && m_pClock != nullptr)
    {
        DWORD_PTR cookie = 0;
        // The clock adds the two times and sets m_hRender when it reaches their sum, which wakes
        // Receive.
        hr = m_pClock->AdviseTime(m_tRemembered, m_tStreamStart, reinterpret_cast<HEVENT>(m_hRender), &cookie);
        if (SUCCEEDED(hr))
        {
            m_nAdviseCookie = cookie;
            return true;
        }
    }
    // Reached when the timing drops the frame, the sample's times are invalid or the clock refuses
    // the advice.
    ++m_nFramesDropped;
    return false;
}

HRESULT KGLDSRenderMediaPlayer::Filter::CancelSampleWait()
{
    const KCriticalSectionLock renderer(&m_csRenderer);
    // The answer tells whether an advice was outstanding. The event is reset in both cases, since
    // a frame due at once sets it without one.
    const bool held = m_nAdviseCookie != 0;
    if (held && m_pClock != nullptr)
        m_pClock->Unadvise(m_nAdviseCookie);
    m_nAdviseCookie = 0;
    ::ResetEvent(m_hRender);
    return held ? S_OK : S_FALSE;
}

HRESULT KGLDSRenderMediaPlayer::Filter::CancelClockAdvice()
{
    // The advice has fired: a one-shot advice needs no Unadvise.
    m_nAdviseCookie = 0;
    return S_OK;
}

void KGLDSRenderMediaPlayer::Filter::DropHeldSample()
{
    const KCriticalSectionLock renderer(&m_csRenderer);
    if (m_pPendingSample != nullptr)
        m_pPendingSample->Release();
    m_pPendingSample = nullptr;
}

bool KGLDSRenderMediaPlayer::Filter::HoldsSample()
{
    const KCriticalSectionLock renderer(&m_csRenderer);
    return m_pPendingSample != nullptr;
}

IMediaSample *KGLDSRenderMediaPlayer::Filter::GetHeldSample()
{
    const KCriticalSectionLock renderer(&m_csRenderer);
    // The caller must release the sample; null means that none is held.
    if (m_pPendingSample != nullptr)
        m_pPendingSample->AddRef();
    return m_pPendingSample;
}

void KGLDSRenderMediaPlayer::Filter::AwaitReceiveDone()
{
    // Keeps a caller on a thread with a message loop answering sent
    // messages while the streaming thread leaves Receive.
    while (m_bInReceive)
    {
        // Peeking lets Windows deliver messages sent from other threads even though none is
        // removed. Without it, a streaming thread that sends to a window of this thread would wait
        // for it forever.
        MSG msg;
        ::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
        ::Sleep(1);
    }
    // Peeking marks posted messages as seen, and a later wait for new input would then sleep over
    // them. The empty message wakes such a wait again.
    if ((HIWORD(::GetQueueStatus(QS_POSTMESSAGE)) & QS_POSTMESSAGE) != 0)
        ::PostThreadMessageA(::GetCurrentThreadId(), WM_NULL, 0, 0);
}

void KGLDSRenderMediaPlayer::Filter::BeforePresent() {}

void KGLDSRenderMediaPlayer::Filter::OnFirstHeldSample() {}

void KGLDSRenderMediaPlayer::Filter::OnWaitBegun() {}

// End of stream ---------------------------------------------------------------------------

HRESULT KGLDSRenderMediaPlayer::Filter::OnEndOfStream()
{
    if (m_nState == State_Stopped)
        return S_OK;
    bool streaming;
    {
        const KCriticalSectionLock renderer(&m_csRenderer);
        m_bEndOfStream = true;
        // Delivered once the held sample is drawn.
        if (m_pPendingSample != nullptr)
            return S_OK;
        ::SetEvent(m_hComplete);
        // Read under the lock and used after it: the player is called without the renderer lock
        // because it takes its own lock and may loop or stop the graph.
        streaming = m_bStreaming;
        if (streaming)
            SignalEndOfStream();
    }
    if (streaming && m_pOwner != nullptr)
        m_pOwner->OnEndOfStream();
    return S_OK;
}

void KGLDSRenderMediaPlayer::Filter::SignalEndOfStream()
{
    const KCriticalSectionLock renderer(&m_csRenderer);
    // Sends nothing before the end was seen, after it was reported or while a timer is already due
    // to report it, so calling this repeatedly does no harm.
    if (!m_bEndOfStream || m_bEndOfStreamSent || m_nEndOfStreamTimer != 0)
        return;
    REFERENCE_TIME tNow = 0;
    if (m_pClock == nullptr || FAILED(m_pClock->GetTime(&tNow)))
    {
        ScheduleEndOfStream();
        return;
    }
    // The time left until the last sample's stop, in milliseconds. With a stream start of
    // 50000000, a stop of 20000000 and the clock at 69000000, 100 ms remain and a timer is set;
    // below 50 ms the end is sent at once.
    const int32_t nDelay = static_cast<int32_t>((m_tStreamStart + m_tSignal - tNow) / 10000);
    if (nDelay < 50)
    {
        ScheduleEndOfStream();
        return;
    }
    m_nEndOfStreamTimer = ::timeSetEvent(static_cast<UINT>(nDelay), 10, &Filter::EndOfStreamTimerCallback,
                                         reinterpret_cast<DWORD_PTR>(this), TIME_ONESHOT);
    if (m_nEndOfStreamTimer == 0)
        ScheduleEndOfStream();
}

void CALLBACK KGLDSRenderMediaPlayer::Filter::EndOfStreamTimerCallback(UINT, UINT, DWORD_PTR dwUser, DWORD_PTR,
                                                                       DWORD_PTR)
{
    try
    {
        Filter *pFilter = reinterpret_cast<Filter *>(dwUser);
        // Held until the callback is done, so the destructor, which needs it to unlist the filter,
        // waits. The pointer must not be followed before it is found in the list.
        const KCriticalSectionLock live(&LiveFiltersLock());
        bool found = false;
        for (Filter *p : LiveFilters())
            found = found || p == pFilter;
        if (!found)
            return;
        const KCriticalSectionLock renderer(&pFilter->m_csRenderer);
        // Zero means that the timer was cancelled after it had fired but before this thread got
        // the lock.
        if (pFilter->m_nEndOfStreamTimer != 0)
        {
            // Cleared first, as SignalEndOfStream does nothing while a timer is noted. That call
            // measures the time left again and may set another timer.
            pFilter->m_nEndOfStreamTimer = 0;
            pFilter->SignalEndOfStream();
        }
    }
    catch (...)
    {
        // Nothing can be reported from the timer thread.
    }
}

// Sends the completion immediately, whatever the delay; waiting is the business of
// SignalEndOfStream. Outside streaming nothing is sent and the end stays noted for EnterStreaming.
HRESULT KGLDSRenderMediaPlayer::Filter::ScheduleEndOfStream()
{
    const KCriticalSectionLock renderer(&m_csRenderer);
    if (!m_bStreaming)
        return S_OK;
    m_nEndOfStreamTimer = 0;
    if (m_pPosition != nullptr)
        m_pPosition->MoveToStopPosition();
    // Set before the graph is told, so that a call coming back from the event handler finds the
    // end already reported.
    m_bEndOfStreamSent = true;
    return NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter *>(this)));
}

void KGLDSRenderMediaPlayer::Filter::ClearEndOfStream()
{
    const KCriticalSectionLock renderer(&m_csRenderer);
    // Killing a timer does not wait for a callback already under way; the zero stored here makes
    // that callback do nothing.
    if (m_nEndOfStreamTimer != 0)
    {
        ::timeKillEvent(m_nEndOfStreamTimer);
        m_nEndOfStreamTimer = 0;
    }
    m_bEndOfStream = false;
    m_bEndOfStreamSent = false;
    m_tSignal = 0;
}

bool KGLDSRenderMediaPlayer::Filter::HasEndOfStream()
{
    return m_bEndOfStream;
}

bool KGLDSRenderMediaPlayer::Filter::EndOfStreamSent()
{
    return m_bEndOfStreamSent;
}

// Streaming ----------------------------------------------------------------------------------

HRESULT KGLDSRenderMediaPlayer::Filter::EnterStreaming()
{
    const KCriticalSectionLock renderer(&m_csRenderer);
    // A second entry must neither raise the timer resolution again, since LeaveStreaming lowers it
    // once, nor clear the statistics.
    if (m_bStreaming)
        return S_OK;
    m_bStreaming = true;
    ::timeBeginPeriod(1);
    // The statistics are cleared before the held sample is planned, because planning already reads
    // and updates the averages.
    OnStreamingBegun();
    if (m_pPendingSample != nullptr)
    {
        // A sample held while paused: a failed plan draws it at once.
        if (!PlanSampleTime(m_pPendingSample))
            ::SetEvent(m_hRender);
        return S_OK;
    }
    // An end of stream received while paused is delivered now.
    SignalEndOfStream();
    return S_OK;
}

HRESULT KGLDSRenderMediaPlayer::Filter::LeaveStreaming()
{
    const KCriticalSectionLock renderer(&m_csRenderer);
    m_bEndOfStreamSent = false;
    // Ends only what EnterStreaming began: Pause and Stop call this whether or not the filter was
    // streaming, and an unmatched timeEndPeriod must not happen.
    if (m_bStreaming)
    {
        m_bStreaming = false;
        OnStreamingEnded();
        ::timeEndPeriod(1);
    }
    return S_OK;
}

bool KGLDSRenderMediaPlayer::Filter::InStreaming()
{
    return m_bStreaming;
}

// IAMovieSetup ---------------------------------------------------------------------------------

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::Register()
{
    return S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::Filter::Unregister()
{
    return S_OK;
}

} // namespace KovaraGL
