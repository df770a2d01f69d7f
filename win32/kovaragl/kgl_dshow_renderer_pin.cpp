/*
 * Connects a DirectShow renderer to an upstream output pin, settles the media type and passes
 * samples on to the filter. A connection starts here in Connect and runs through
 * NegotiateMediaType to TryConnectWith, or arrives from the peer in ReceiveConnection; both paths
 * store the peer, adopt its type and then tell the filter. While streaming, Receive hands samples
 * to the filter, and ReadSampleProperties leaves the current sample's record in m_sampleProps. The
 * filter's renderer lock guards the connection; where the interface lock is needed too, it is
 * taken first. CanReceive decides from the filter state and two flags whether data is taken.
 */
#include "win32/kovaragl/kgl_dshow_renderer_pin.h"

#include "common/kovara/ksys_interlocked.h"
#include "win32/kovaragl/kgl_dshow_renderer_filter.h"

#include <cstring>
#include <cwchar>

namespace KovaraGL {

namespace {

using KSystem::KCriticalSectionLock;

// Refusals of a media type as the pin protocol reports them.
HRESULT AsTypeRefusal(HRESULT hr)
{
    // S_FALSE is a success code, so a caller testing with SUCCEEDED would take it for an
    // acceptance; turning it into a failure code closes that gap. Other codes, such as
    // E_OUTOFMEMORY, pass through unchanged.
    return (hr == S_FALSE || hr == E_FAIL || hr == E_INVALIDARG) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
}

bool IsTypeRefusal(HRESULT hr)
{
    // Tells "this type does not suit, try the next" from a real error. TryTypeList and
    // NegotiateMediaType remember only the latter, so that it is reported instead of a general "no
    // acceptable types".
    return hr == E_FAIL || hr == E_INVALIDARG || hr == VFW_E_TYPE_NOT_ACCEPTED;
}

} // namespace

// Media-type functions -------------------------------------------------------------

HRESULT kglCopyMediaType(AM_MEDIA_TYPE *pDst, const AM_MEDIA_TYPE *pSrc)
{
    // The destination is overwritten without being freed, so it must not own a format block or
    // pUnk at this point.
    if (pDst == nullptr || pSrc == nullptr)
        return E_POINTER;
    *pDst = *pSrc;
    if (pSrc->cbFormat != 0)
    {
        pDst->pbFormat = static_cast<BYTE *>(::CoTaskMemAlloc(pSrc->cbFormat));
        if (pDst->pbFormat == nullptr)
        {
            // The shallow copy above brought over the source's pUnk without a reference. Clearing
            // it keeps a later kglFreeMediaType from releasing a reference that was never taken.
            pDst->cbFormat = 0;
            pDst->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        // A source that states a size but has no block yields a zero-filled block of that size, so
        // that cbFormat and pbFormat always agree in the copy.
        if (pSrc->pbFormat != nullptr)
            std::memcpy(pDst->pbFormat, pSrc->pbFormat, pSrc->cbFormat);
        else
            std::memset(pDst->pbFormat, 0, pSrc->cbFormat);
    }
    else
        pDst->pbFormat = nullptr;
    if (pDst->pUnk != nullptr)
        pDst->pUnk->AddRef();
    return S_OK;
}

bool kglMediaTypeIsPartial(const AM_MEDIA_TYPE *pType)
{
    return pType->majortype == GUID_NULL || pType->formattype == GUID_NULL;
}

bool kglMediaTypeMatches(const AM_MEDIA_TYPE *pType, const AM_MEDIA_TYPE *pPattern)
{
    // A null pattern means the caller of Connect gave no wish, so each type the enumerator offers
    // is tried.
    if (pPattern == nullptr)
        return true;
    if (pPattern->majortype != GUID_NULL && pPattern->majortype != pType->majortype)
        return false;
    if (pPattern->subtype != GUID_NULL && pPattern->subtype != pType->subtype)
        return false;
    if (pPattern->formattype != GUID_NULL)
    {
        // With equal sizes established here, one length serves for the comparison below. Two empty
        // blocks match without looking at the pointers, while a non-empty size with a null pointer
        // on either side counts as a mismatch.
        if (pPattern->formattype != pType->formattype || pPattern->cbFormat != pType->cbFormat)
            return false;
        if (pType->cbFormat != 0 && (pType->pbFormat == nullptr || pPattern->pbFormat == nullptr ||
                                     std::memcmp(pType->pbFormat, pPattern->pbFormat, pType->cbFormat) != 0))
            return false;
    }
    return true;
}

void kglFreeMediaType(AM_MEDIA_TYPE *pType)
{
    if (pType == nullptr)
        return;
    if (pType->pbFormat != nullptr)
        ::CoTaskMemFree(pType->pbFormat);
    // The pointers and the size are reset, so freeing the same record twice does nothing the
    // second time. AdoptMediaType and the destructor rely on this when they free m_mediaType
    // without asking what it holds.
    pType->pbFormat = nullptr;
    pType->cbFormat = 0;
    if (pType->pUnk != nullptr)
        pType->pUnk->Release();
    pType->pUnk = nullptr;
}

void kglDeleteMediaType(AM_MEDIA_TYPE *pType)
{
    if (pType == nullptr)
        return;
    kglFreeMediaType(pType);
    ::CoTaskMemFree(pType);
}

// The pin ------------------------------------------------------------------------------

KGLDSRenderMediaPlayer::InputPin::InputPin(Filter *pFilter)
    : m_strName(L"In"), m_pConnected(nullptr), m_pFilter(pFilter), m_pAllocator(nullptr), m_pQualitySink(nullptr),
      m_tSegmentStart(0), m_tSegmentStop(0x7FFFFFFFFFFFFFFFLL), m_dSegmentRate(1.0), m_bReadOnly(false),
      m_bFlushing(false), m_bRuntimeError(false), m_bOwnsSampleType(false)
{
    // The record must be zeroed before first use, because AdoptMediaType frees the old contents of
    // m_mediaType before it stores new ones.
    std::memset(&m_mediaType, 0, sizeof(m_mediaType));
    m_mediaType.bFixedSizeSamples = TRUE;
    m_mediaType.lSampleSize = 1;
    std::memset(&m_sampleProps, 0, sizeof(m_sampleProps));
}

KGLDSRenderMediaPlayer::InputPin::~InputPin()
{
    // m_pFilter is not released, since the constructor took no reference on it. The peer and the
    // allocator are counted, and so are given back here if a connection is still in place.
    if (m_pConnected != nullptr)
        m_pConnected->Release();
    if (m_pAllocator != nullptr)
        m_pAllocator->Release();
    kglFreeMediaType(&m_mediaType);
    // The type is freed only when ReadSampleProperties got it from GetMediaType. A type that came
    // with GetProperties belongs to the sample.
    if (m_bOwnsSampleType && m_sampleProps.pMediaType != nullptr)
        kglDeleteMediaType(m_sampleProps.pMediaType);
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::QueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    // Each face needs its own cast, because the three base interfaces sit at different addresses
    // in the object. IUnknown is always answered through IPin, which gives the one stable identity
    // pointer that COM asks for.
    if (riid == IID_IPin || riid == IID_IUnknown)
        *ppv = static_cast<IPin *>(this);
    else if (riid == IID_IMemInputPin)
        *ppv = static_cast<IMemInputPin *>(this);
    else if (riid == kglQualityControlFaceId)
        *ppv = static_cast<IQualityControl *>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) KGLDSRenderMediaPlayer::InputPin::AddRef()
{
    return m_pFilter->AddRef();
}

STDMETHODIMP_(ULONG) KGLDSRenderMediaPlayer::InputPin::Release()
{
    return m_pFilter->Release();
}

// IPin ---------------------------------------------------------------------------------

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::Connect(IPin *pReceivePin, const AM_MEDIA_TYPE *pmt)
{
    if (pReceivePin == nullptr)
        return E_POINTER;
    try
    {
        // The renderer lock is held through the whole negotiation, the peer's ReceiveConnection
        // included, so no other thread that takes it can see a half-made connection.
        const KCriticalSectionLock lock(&m_pFilter->RendererLock());
        if (m_pConnected != nullptr)
            return VFW_E_ALREADY_CONNECTED;
        if (m_pFilter->GetFilterState() != State_Stopped)
            return VFW_E_NOT_STOPPED;
        const HRESULT hr = NegotiateMediaType(pReceivePin, pmt);
        if (FAILED(hr))
        {
            // TryConnectWith has already cleaned up after its own failures, but negotiation can
            // also fail before any type was tried. OnDisconnected can therefore run more than once
            // for one failed Connect, and the filter's handler must bear that.
            OnDisconnected();
            return hr;
        }
        return S_OK;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::ReceiveConnection(IPin *pConnector, const AM_MEDIA_TYPE *pmt)
{
    if (pConnector == nullptr || pmt == nullptr)
        return E_POINTER;
    try
    {
        const KCriticalSectionLock lock(&m_pFilter->RendererLock());
        if (m_pConnected != nullptr)
            return VFW_E_ALREADY_CONNECTED;
        if (m_pFilter->GetFilterState() != State_Stopped)
            return VFW_E_NOT_STOPPED;
        // The peer is checked before the type, so a pin of the wrong direction gets
        // VFW_E_INVALID_DIRECTION whatever type it brings.
        HRESULT hr = CheckPeerPin(pConnector);
        if (FAILED(hr))
        {
            OnDisconnected();
            return hr;
        }
        hr = AcceptsMediaType(pmt);
        if (hr != S_OK)
        {
            OnDisconnected();
            return AsTypeRefusal(hr);
        }
        // The peer is stored before the filter is told of the type or the connection, so PeerPin()
        // already answers inside those calls. The reference taken here is given back on failure
        // below or in Disconnect.
        pConnector->AddRef();
        m_pConnected = pConnector;
        // Only S_OK leads on to OnConnected. Another success code, such as S_FALSE, becomes a
        // failure so that the cleanup below undoes the stored peer.
        hr = AdoptMediaType(pmt);
        if (hr == S_OK)
            hr = OnConnected(pConnector);
        else if (!FAILED(hr))
            hr = VFW_E_TYPE_NOT_ACCEPTED;
        if (FAILED(hr))
        {
            m_pConnected->Release();
            m_pConnected = nullptr;
            OnDisconnected();
            return hr;
        }
        return S_OK;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::Disconnect()
{
    try
    {
        const KCriticalSectionLock lock(&m_pFilter->RendererLock());
        if (m_pFilter->GetFilterState() != State_Stopped)
            return VFW_E_NOT_STOPPED;
        // Disconnecting an unconnected pin is no error: S_FALSE says that there was nothing to do.
        if (m_pConnected == nullptr)
            return S_FALSE;
        // The filter's handler runs while m_pConnected is still set, so it can still reach the
        // peer through PeerPin(). Its result is not looked at, and the peer is let go in either
        // case.
        OnDisconnected();
        m_pConnected->Release();
        m_pConnected = nullptr;
        return S_OK;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::ConnectedTo(IPin **ppPin)
{
    if (ppPin == nullptr)
        return E_POINTER;
    const KCriticalSectionLock lock(&m_pFilter->RendererLock());
    *ppPin = m_pConnected;
    if (m_pConnected == nullptr)
        return VFW_E_NOT_CONNECTED;
    // The caller receives its own reference, unlike PeerPin(), which lends the pointer.
    m_pConnected->AddRef();
    return S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::ConnectionMediaType(AM_MEDIA_TYPE *pmt)
{
    if (pmt == nullptr)
        return E_POINTER;
    const KCriticalSectionLock lock(&m_pFilter->RendererLock());
    if (m_pConnected == nullptr)
        return VFW_E_NOT_CONNECTED;
    return kglCopyMediaType(pmt, &m_mediaType);
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::QueryPinInfo(PIN_INFO *pInfo)
{
    if (pInfo == nullptr)
        return E_POINTER;
    // The filter pointer handed out carries a reference that the caller has to release.
    pInfo->pFilter = m_pFilter;
    m_pFilter->AddRef();
    const wchar_t *pwszName = m_strName.GetBuffer();
    const size_t n = pwszName != nullptr ? std::wcslen(pwszName) : 0;
    // achName holds 128 characters, so at most 127 are copied and one is left for the terminator.
    // For "In", n and count are 2, four bytes are copied and achName[2] becomes the terminator.
    const size_t count = n < 127 ? n : 127;
    if (count != 0)
        std::memcpy(pInfo->achName, pwszName, count * sizeof(wchar_t));
    pInfo->achName[count] = L'\0';
    pInfo->dir = PINDIR_INPUT;
    return S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::QueryDirection(PIN_DIRECTION *pPinDir)
{
    if (pPinDir == nullptr)
        return E_POINTER;
    *pPinDir = PINDIR_INPUT;
    return S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::QueryId(LPWSTR *Id)
{
    if (Id == nullptr)
        return E_POINTER;
    // The size is in bytes at two per character plus the terminator: "In" needs 2 * (2 + 1) = 6.
    // The block comes from task memory because the caller frees it with CoTaskMemFree.
    const size_t n = static_cast<size_t>(m_strName.GetLength());
    *Id = static_cast<LPWSTR>(::CoTaskMemAlloc(2 * (n + 1)));
    if (*Id == nullptr)
        return E_OUTOFMEMORY;
    if (n != 0)
        std::memcpy(*Id, m_strName.GetBuffer(), 2 * n);
    (*Id)[n] = L'\0';
    return S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::QueryAccept(const AM_MEDIA_TYPE *pmt)
{
    if (pmt == nullptr)
        return E_POINTER;
    const HRESULT hr = AcceptsMediaType(pmt);
    // A failure becomes S_FALSE, the answer the protocol has for a type that is not wanted. An
    // S_FALSE from the filter passes through as it is.
    return FAILED(hr) ? S_FALSE : hr;
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::EnumMediaTypes(IEnumMediaTypes **ppEnum)
{
    if (ppEnum == nullptr)
        return E_POINTER;
    *ppEnum = nullptr;
    try
    {
        *ppEnum = new KGLDSRenderMediaPlayer::EnumMediaTypes(this);
        return S_OK;
    }
    catch (...)
    {
        return E_OUTOFMEMORY;
    }
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::QueryInternalConnections(IPin **, ULONG *)
{
    return E_NOTIMPL;
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::EndOfStream()
{
    try
    {
        const KCriticalSectionLock lock(&m_pFilter->InterfaceLock());
        const KCriticalSectionLock renderer(&m_pFilter->RendererLock());
        // S_FALSE during a flush goes back to the caller, and the end of the stream is not passed
        // on. An end that belongs to data being thrown away must not reach the filter.
        HRESULT hr = CanReceive();
        if (hr != S_OK)
            return hr;
        hr = m_pFilter->OnEndOfStream();
        return FAILED(hr) ? hr : S_OK;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::BeginFlush()
{
    try
    {
        const KCriticalSectionLock lock(&m_pFilter->InterfaceLock());
        {
            const KCriticalSectionLock renderer(&m_pFilter->RendererLock());
            // The flag is set before the filter is told, under the renderer lock, so that
            // CanReceive already answers S_FALSE to whatever arrives while the filter clears its
            // state.
            m_bFlushing = true;
            m_pFilter->OnFlushBegun();
        }
        // This call is made after the inner scope has given the renderer lock back; only the
        // interface lock is still held.
        m_pFilter->ClearEndOfStream();
        return S_OK;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::EndFlush()
{
    try
    {
        const KCriticalSectionLock lock(&m_pFilter->InterfaceLock());
        const KCriticalSectionLock renderer(&m_pFilter->RendererLock());
        const HRESULT hr = m_pFilter->OnFlushEnded();
        // Both flags change only when the filter has finished its part, so a failure leaves the
        // pin refusing data. A successful flush also lifts a runtime error, and samples are taken
        // again.
        if (SUCCEEDED(hr))
        {
            m_bFlushing = false;
            m_bRuntimeError = false;
        }
        return hr;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    m_tSegmentStart = tStart;
    m_tSegmentStop = tStop;
    m_dSegmentRate = dRate;
    return S_OK;
}

// The pin's own steps -------------------------------------------------------------------

IMemAllocator *KGLDSRenderMediaPlayer::InputPin::MakeAllocator()
{
    IMemAllocator *pAllocator = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                  reinterpret_cast<void **>(&pAllocator))))
        return nullptr;
    return pAllocator;
}

HRESULT KGLDSRenderMediaPlayer::InputPin::CanReceive()
{
    // The order of the tests sets which answer wins: a stopped filter comes before a flush, and a
    // flush before a runtime error. A pin that is flushing after an error thus answers S_FALSE and
    // not VFW_E_RUNTIME_ERROR. Callers must compare with S_OK, because S_FALSE also means "do not
    // take this".
    if (m_pFilter->GetFilterState() == State_Stopped)
        return VFW_E_WRONG_STATE;
    if (m_bFlushing)
        return S_FALSE;
    if (m_bRuntimeError)
        return VFW_E_RUNTIME_ERROR;
    return S_OK;
}

HRESULT KGLDSRenderMediaPlayer::InputPin::OnDisconnected()
{
    // The filter goes first, while the allocator is still committed and held. If it fails, or
    // Decommit does, the rest is skipped and m_pAllocator stays, to be released by a later call,
    // by NotifyAllocator or by the destructor.
    HRESULT hr = m_pFilter->OnDisconnected();
    if (FAILED(hr))
        return hr;
    if (m_pAllocator != nullptr)
    {
        hr = m_pAllocator->Decommit();
        if (FAILED(hr))
            return hr;
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    return S_OK;
}

HRESULT KGLDSRenderMediaPlayer::InputPin::OnConnected(IPin *)
{
    const HRESULT hr = m_pFilter->OnConnected();
    return FAILED(hr) ? hr : S_OK;
}

HRESULT KGLDSRenderMediaPlayer::InputPin::ProposeMediaType(int, AM_MEDIA_TYPE *)
{
    // The renderer proposes nothing: the decoder offers its types.
    return E_UNEXPECTED;
}

HRESULT KGLDSRenderMediaPlayer::InputPin::AdoptMediaType(const AM_MEDIA_TYPE *pType)
{
    if (pType == nullptr)
        return E_POINTER;
    // The pin keeps a deep copy of its own, since the caller may free pType afterwards, as
    // TryTypeList does. The old type is gone from here on, even when the steps below fail.
    kglFreeMediaType(&m_mediaType);
    m_mediaType = *pType;
    m_mediaType.pbFormat = nullptr;
    if (pType->cbFormat != 0)
    {
        m_mediaType.pbFormat = static_cast<BYTE *>(::CoTaskMemAlloc(pType->cbFormat));
        if (m_mediaType.pbFormat == nullptr)
        {
            // No reference on pUnk has been taken yet, so the borrowed pointer is dropped along
            // with the size. The record can then be freed like any other.
            m_mediaType.cbFormat = 0;
            m_mediaType.pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        if (pType->pbFormat != nullptr)
            std::memcpy(m_mediaType.pbFormat, pType->pbFormat, pType->cbFormat);
        else
            std::memset(m_mediaType.pbFormat, 0, pType->cbFormat);
    }
    if (m_mediaType.pUnk != nullptr)
        m_mediaType.pUnk->AddRef();
    // The filter gets the caller's record and not the copy, and its answer becomes the result. It
    // may be S_FALSE, which both callers treat as a refusal.
    return m_pFilter->AdoptMediaType(pType);
}

HRESULT KGLDSRenderMediaPlayer::InputPin::AcceptsMediaType(const AM_MEDIA_TYPE *pType)
{
    return m_pFilter->AcceptsMediaType(pType);
}

HRESULT KGLDSRenderMediaPlayer::InputPin::CheckPeerPin(IPin *pPin)
{
    // The starting value is the direction that gets refused, so a peer that succeeds without
    // writing an answer is turned down too.
    PIN_DIRECTION direction = PINDIR_INPUT;
    if (pPin == nullptr || FAILED(pPin->QueryDirection(&direction)) || direction != PINDIR_OUTPUT)
        return VFW_E_INVALID_DIRECTION;
    return S_OK;
}

HRESULT KGLDSRenderMediaPlayer::InputPin::OnPinStart()
{
    return m_pFilter->OnPinStart();
}

HRESULT KGLDSRenderMediaPlayer::InputPin::OnPinStop()
{
    // Stopping lifts a runtime error, as a finished flush does, so that the next start is not
    // refused for an old failure.
    m_bRuntimeError = false;
    return m_pFilter->OnPinStop();
}

HRESULT KGLDSRenderMediaPlayer::InputPin::OnPinRun(REFERENCE_TIME)
{
    return S_OK;
}

HRESULT KGLDSRenderMediaPlayer::InputPin::TryConnectWith(IPin *pPin, const AM_MEDIA_TYPE *pType)
{
    // Makes one complete attempt with one type and ends in S_OK or a failure code. The steps run
    // in order: direction, acceptance, storing the peer, adopting the type, asking the peer,
    // telling the filter. After a failure the pin is unconnected again, so TryTypeList can call
    // this for one type after another.
    HRESULT hr = CheckPeerPin(pPin);
    if (SUCCEEDED(hr))
    {
        hr = AcceptsMediaType(pType);
        if (hr != S_OK)
            hr = AsTypeRefusal(hr);
    }
    if (SUCCEEDED(hr))
    {
        pPin->AddRef();
        m_pConnected = pPin;
        hr = AdoptMediaType(pType);
        // S_FALSE would pass the SUCCEEDED test below and let the peer be asked about a type that
        // the filter has declined.
        if (hr == S_FALSE)
            hr = VFW_E_TYPE_NOT_ACCEPTED;
        if (SUCCEEDED(hr))
            hr = pPin->ReceiveConnection(this, pType);
        if (SUCCEEDED(hr))
        {
            hr = OnConnected(pPin);
            // By now the peer regards itself as connected, so it has to be told to let go; our own
            // side is undone below.
            if (FAILED(hr))
                pPin->Disconnect();
        }
    }
    if (FAILED(hr))
    {
        // This also runs when the direction or type check failed, before any peer was stored,
        // hence the null test that follows.
        OnDisconnected();
        if (m_pConnected != nullptr)
            m_pConnected->Release();
        m_pConnected = nullptr;
        return hr;
    }
    return S_OK;
}

HRESULT KGLDSRenderMediaPlayer::InputPin::TryTypeList(IPin *pPin, const AM_MEDIA_TYPE *pPartial, IEnumMediaTypes *pEnum)
{
    // The enumerator may have been advanced already, so the walk starts from its first type.
    HRESULT hr = pEnum->Reset();
    if (FAILED(hr))
        return hr;
    HRESULT remembered = S_OK;
    for (;;)
    {
        AM_MEDIA_TYPE *pType = nullptr;
        ULONG fetched = 0;
        // Anything but one fetched type ends the walk. An error from the enumerator is thus
        // treated like the end of the list.
        if (pEnum->Next(1, &pType, &fetched) != S_OK || fetched != 1 || pType == nullptr)
            break;
        if (kglMediaTypeMatches(pType, pPartial))
        {
            hr = TryConnectWith(pPin, pType);
            if (hr == S_OK)
            {
                kglDeleteMediaType(pType);
                return S_OK;
            }
            // The first real error is kept and the walk goes on. With answers of type refused,
            // E_OUTOFMEMORY and type refused, the result is E_OUTOFMEMORY; with refusals alone it
            // is VFW_E_NO_ACCEPTABLE_TYPES.
            if (!IsTypeRefusal(hr) && remembered == S_OK)
                remembered = hr;
        }
        kglDeleteMediaType(pType);
    }
    return remembered != S_OK ? remembered : VFW_E_NO_ACCEPTABLE_TYPES;
}

HRESULT KGLDSRenderMediaPlayer::InputPin::NegotiateMediaType(IPin *pPin, const AM_MEDIA_TYPE *pType)
{
    // A type with both major type and format type is tried once, without falling back on the
    // lists. A partial one serves as the pattern that filters them.
    if (pType != nullptr && !kglMediaTypeIsPartial(pType))
        return TryConnectWith(pPin, pType);
    HRESULT remembered = S_OK;
    for (int round = 0; round < 2; ++round)
    {
        IEnumMediaTypes *pEnum = nullptr;
        // The peer's types are tried first, then this pin's own. The second list stays empty as
        // long as ProposeMediaType refuses every position, but an override would be heard here.
        const HRESULT got = round == 0 ? pPin->EnumMediaTypes(&pEnum) : EnumMediaTypes(&pEnum);
        if (FAILED(got) || pEnum == nullptr)
            continue;
        const HRESULT hr = TryTypeList(pPin, pType, pEnum);
        pEnum->Release();
        if (hr == S_OK)
            return S_OK;
        if (!IsTypeRefusal(hr) && hr != VFW_E_NO_ACCEPTABLE_TYPES && remembered == S_OK)
            remembered = hr;
    }
    return remembered != S_OK ? remembered : VFW_E_NO_ACCEPTABLE_TYPES;
}

// Receiving ------------------------------------------------------------------------------

HRESULT KGLDSRenderMediaPlayer::InputPin::ReadSampleProperties(IMediaSample *pSample)
{
    if (pSample == nullptr)
        return E_POINTER;
    // A flush gives S_FALSE here, so the caller must go on only with S_OK. When it is refused,
    // m_sampleProps still describes the previous sample.
    HRESULT hr = CanReceive();
    if (hr != S_OK)
        return hr;
    // The type a sample hands out through GetMediaType is the caller's: the
    // previous sample's goes now.
    if (m_bOwnsSampleType && m_sampleProps.pMediaType != nullptr)
        kglDeleteMediaType(m_sampleProps.pMediaType);
    // Cleared before the new record is read, because several returns below leave early and would
    // otherwise keep a pointer to a freed type.
    m_sampleProps.pMediaType = nullptr;
    m_bOwnsSampleType = false;
    IMediaSample2 *pSample2 = nullptr;
    if (SUCCEEDED(pSample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void **>(&pSample2))) &&
        pSample2 != nullptr)
    {
        // On this path pMediaType is lent by the sample, so m_bOwnsSampleType stays false and the
        // type must not be freed here.
        hr = pSample2->GetProperties(sizeof(m_sampleProps), reinterpret_cast<BYTE *>(&m_sampleProps));
        pSample2->Release();
        if (FAILED(hr))
            return hr;
    }
    else
    {
        // A sample without IMediaSample2 has the same record put together from its single getters,
        // so later code can read m_sampleProps without knowing which path filled it.
        std::memset(&m_sampleProps, 0, sizeof(m_sampleProps));
        m_sampleProps.cbData = sizeof(m_sampleProps);
        m_sampleProps.dwStreamId = AM_STREAM_MEDIA;
        if (pSample->IsDiscontinuity() == S_OK)
            m_sampleProps.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
        if (pSample->IsPreroll() == S_OK)
            m_sampleProps.dwSampleFlags |= AM_SAMPLE_PREROLL;
        if (pSample->IsSyncPoint() == S_OK)
            m_sampleProps.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
        if (SUCCEEDED(pSample->GetTime(&m_sampleProps.tStart, &m_sampleProps.tStop)))
            m_sampleProps.dwSampleFlags |= AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID;
        AM_MEDIA_TYPE *pType = nullptr;
        // GetMediaType answers S_OK only when the type differs from the one before, so S_OK stands
        // for the type-changed flag. The record it returns is allocated for the caller, hence the
        // ownership mark.
        if (pSample->GetMediaType(&pType) == S_OK && pType != nullptr)
        {
            m_sampleProps.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
            m_sampleProps.pMediaType = pType;
            m_bOwnsSampleType = true;
        }
        pSample->GetPointer(&m_sampleProps.pbBuffer);
        m_sampleProps.lActual = pSample->GetActualDataLength();
        m_sampleProps.cbBuffer = pSample->GetSize();
    }
    if ((m_sampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) == 0)
        return S_OK;
    // A new type is only checked here. Nothing is adopted, so m_mediaType keeps the type of the
    // connection.
    if (m_sampleProps.pMediaType != nullptr && AcceptsMediaType(m_sampleProps.pMediaType) == S_OK)
        return S_OK;
    m_bRuntimeError = true;
    EndOfStream();
    m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
    return VFW_E_TYPE_NOT_ACCEPTED;
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::Receive(IMediaSample *pSample)
{
    try
    {
        const HRESULT hr = m_pFilter->Receive(pSample);
        // S_FALSE counts as success and goes straight back, so a sample turned away during a flush
        // raises no error event.
        if (SUCCEEDED(hr))
            return hr;
        const KCriticalSectionLock lock(&m_pFilter->InterfaceLock());
        // The flag makes the error event go out once. If ReadSampleProperties has already reported
        // a bad type, or an earlier sample failed, m_bRuntimeError is set and nothing is sent
        // until EndFlush or OnPinStop clears it.
        if (m_pFilter->GetFilterState() != State_Stopped && !m_bFlushing && !m_bRuntimeError)
        {
            m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
            const KCriticalSectionLock renderer(&m_pFilter->RendererLock());
            // The end of the stream is scheduled only if the filter is streaming and has not sent
            // one yet, so that a failed stream still comes to an end without announcing it twice.
            if (m_pFilter->InStreaming() && !m_pFilter->EndOfStreamSent())
                m_pFilter->ScheduleEndOfStream();
            m_bRuntimeError = true;
        }
        return hr;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::ReceiveMultiple(IMediaSample **pSamples, long nSamples,
                                                               long *nSamplesProcessed)
{
    if (pSamples == nullptr)
        return E_POINTER;
    HRESULT hr = S_OK;
    long processed = 0;
    for (long i = 0; i < nSamples; ++i)
    {
        hr = Receive(pSamples[i]);
        // Any answer but S_OK stops the batch, and the sample that caused it is not counted. With
        // five samples and S_FALSE on the third, processed is 2 and the result is S_FALSE. A count
        // of zero gives S_OK and 0.
        if (hr != S_OK)
            break;
        ++processed;
    }
    if (nSamplesProcessed != nullptr)
        *nSamplesProcessed = processed;
    return hr;
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::ReceiveCanBlock()
{
    // S_OK means that Receive may block, so the upstream filter should not count on a quick
    // return.
    return S_OK;
}

// IQualityControl and IMemInputPin ----------------------------------------------------------

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::Notify(IBaseFilter *pSelf, Quality)
{
    return pSelf == nullptr ? E_POINTER : S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::SetSink(IQualityControl *piqc)
{
    const KCriticalSectionLock lock(&m_pFilter->RendererLock());
    // The sink is kept without a reference.
    m_pQualitySink = piqc;
    return S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::GetAllocator(IMemAllocator **ppAllocator)
{
    if (ppAllocator == nullptr)
        return E_POINTER;
    try
    {
        const KCriticalSectionLock lock(&m_pFilter->RendererLock());
        // The allocator is made on first demand and then kept, so repeated calls hand out the same
        // one. OnDisconnected drops it, and the next connection starts afresh.
        if (m_pAllocator == nullptr)
            m_pAllocator = MakeAllocator();
        *ppAllocator = m_pAllocator;
        if (m_pAllocator == nullptr)
            return E_OUTOFMEMORY;
        m_pAllocator->AddRef();
        return S_OK;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::NotifyAllocator(IMemAllocator *pAllocator, BOOL bReadOnly)
{
    if (pAllocator == nullptr)
        return E_POINTER;
    const KCriticalSectionLock lock(&m_pFilter->RendererLock());
    // The new allocator gets its reference before the old one is released. When the peer names the
    // allocator that the pin already holds, the reverse order could destroy it in between.
    pAllocator->AddRef();
    if (m_pAllocator != nullptr)
        m_pAllocator->Release();
    m_pAllocator = pAllocator;
    m_bReadOnly = bReadOnly != FALSE;
    return S_OK;
}

STDMETHODIMP KGLDSRenderMediaPlayer::InputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES *)
{
    return E_NOTIMPL;
}

// The enumerators ---------------------------------------------------------------------------

KGLDSRenderMediaPlayer::EnumPins::EnumPins(Filter *pFilter) : KGLDSEnumerator(pFilter) {}

KGLDSRenderMediaPlayer::EnumPins::~EnumPins() = default;

STDMETHODIMP KGLDSRenderMediaPlayer::EnumPins::Next(ULONG cPins, IPin **ppPins, ULONG *pcFetched)
{
    if (ppPins == nullptr)
        return E_POINTER;
    // Without pcFetched a caller asking for several pins could not learn how many it got, so that
    // is allowed only for a single one.
    if (pcFetched == nullptr && cPins > 1)
        return E_INVALIDARG;
    if (pcFetched != nullptr)
        *pcFetched = 0;
    // The position moves on with each call that gets this far, and only position 0 has a pin.
    // Next(1) gives the pin and S_OK, a second Next(1) gives S_FALSE, and a first Next(3) gives
    // one pin with S_FALSE.
    const LONG position = m_nPosition++;
    if (position != 0 || cPins == 0)
        return S_FALSE;
    InputPin *pPin = m_pOwner->GetInputPin();
    if (pPin == nullptr)
        return S_FALSE;
    pPin->AddRef();
    ppPins[0] = pPin;
    if (pcFetched != nullptr)
        *pcFetched = 1;
    return cPins == 1 ? S_OK : S_FALSE;
}

STDMETHODIMP KGLDSRenderMediaPlayer::EnumPins::Skip(ULONG cPins)
{
    if (cPins == 0)
        return S_OK;
    SkipPositions(cPins);
    // Position 1 is just past the only pin, so skipping one from the start is still S_OK, while
    // skipping two reports S_FALSE.
    return m_nPosition > 1 ? S_FALSE : S_OK;
}

KGLDSRenderMediaPlayer::EnumMediaTypes::EnumMediaTypes(InputPin *pPin) : KGLDSEnumerator(pPin) {}

KGLDSRenderMediaPlayer::EnumMediaTypes::~EnumMediaTypes() = default;

STDMETHODIMP KGLDSRenderMediaPlayer::EnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE **ppMediaTypes,
                                                          ULONG *pcFetched)
{
    if (ppMediaTypes == nullptr)
        return E_POINTER;
    if (pcFetched == nullptr && cMediaTypes > 1)
        return E_INVALIDARG;
    ULONG produced = 0;
    for (ULONG i = 0; i < cMediaTypes; ++i)
    {
        AM_MEDIA_TYPE type;
        std::memset(&type, 0, sizeof(type));
        // A position that yields no type still uses up one of the requested places, so the loop
        // ends after cMediaTypes steps. With the pin's own ProposeMediaType, Next(1) produces 0
        // and returns S_FALSE, which ends the walk in TryTypeList.
        if (m_pOwner->ProposeMediaType(m_nPosition++, &type) != S_OK)
            continue;
        AM_MEDIA_TYPE *pCopy = static_cast<AM_MEDIA_TYPE *>(::CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
        // The caller gets a task-memory record that kglDeleteMediaType can free, while the local
        // one is freed on both paths. When memory runs out, the types already produced are still
        // delivered and counted.
        if (pCopy == nullptr || kglCopyMediaType(pCopy, &type) != S_OK)
        {
            if (pCopy != nullptr)
                ::CoTaskMemFree(pCopy);
            kglFreeMediaType(&type);
            break;
        }
        kglFreeMediaType(&type);
        ppMediaTypes[produced++] = pCopy;
    }
    if (pcFetched != nullptr)
        *pcFetched = produced;
    return produced == cMediaTypes ? S_OK : S_FALSE;
}

STDMETHODIMP KGLDSRenderMediaPlayer::EnumMediaTypes::Skip(ULONG cMediaTypes)
{
    if (cMediaTypes == 0)
        return S_OK;
    SkipPositions(cMediaTypes);
    return S_FALSE;
}

} // namespace KovaraGL
