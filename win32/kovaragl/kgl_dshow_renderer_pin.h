// The renderer's single input pin ("In"), the filter's pin enumerator and
// the pin's media-type enumerator, and the media-type functions the
// engine's DirectShow filters share.
//
// The pin does the pin protocol and the sample bookkeeping; every decision
// about media types, timing and drawing is the filter's.  It has no
// reference count of its own: AddRef and Release go to the filter, which
// deletes the pin with itself.
#pragma once

#include "common/kovara/ksys_string.h"
#include "win32/kovaragl/kgl_dshow_render_media_player.h"
#include "win32/kovaragl/kgl_dshow_com_object.h"
#include "win32/kovaragl/kgl_media_win32.h"

namespace KovaraGL {

// A deep copy of the 72-byte record: the format block is duplicated in task
// memory (E_OUTOFMEMORY, with the destination's cbFormat 0, when that
// fails) and pUnk gets a reference.
NSL_EXPORT HRESULT kglCopyMediaType(AM_MEDIA_TYPE *pDst, const AM_MEDIA_TYPE *pSrc);
// True when the major type or the format type is GUID_NULL.
NSL_EXPORT bool kglMediaTypeIsPartial(const AM_MEDIA_TYPE *pType);
// Equality where the pattern's GUID_NULL fields match anything; a given
// format type needs an identical format block of the same size.
NSL_EXPORT bool kglMediaTypeMatches(const AM_MEDIA_TYPE *pType, const AM_MEDIA_TYPE *pPattern);
// Frees the format block and pUnk of the record (the record stays).
NSL_EXPORT void kglFreeMediaType(AM_MEDIA_TYPE *pType);
// Frees a record allocated in task memory with its format block and pUnk.
NSL_EXPORT void kglDeleteMediaType(AM_MEDIA_TYPE *pType);

class NSL_EXPORT KGLDSRenderMediaPlayer::InputPin : public IPin, public IQualityControl, public IMemInputPin
{
public:
    explicit InputPin(Filter *pFilter);
    virtual ~InputPin();
    InputPin(const InputPin &) = delete;
    InputPin &operator=(const InputPin &) = delete;

    // IUnknown (the filter's count) ------------------------------------------
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IPin ---------------------------------------------------------------------
    STDMETHODIMP Connect(IPin *pReceivePin, const AM_MEDIA_TYPE *pmt) override;
    STDMETHODIMP ReceiveConnection(IPin *pConnector, const AM_MEDIA_TYPE *pmt) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin **ppPin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE *pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO *pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION *pPinDir) override;
    STDMETHODIMP QueryId(LPWSTR *Id) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE *pmt) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes **ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin **apPin, ULONG *nPin) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // The pin's own steps ------------------------------------------------------
    virtual IMemAllocator *MakeAllocator();
    virtual HRESULT CanReceive();
    virtual HRESULT OnDisconnected();
    virtual HRESULT OnConnected(IPin *pPin);
    virtual HRESULT ProposeMediaType(int nPosition, AM_MEDIA_TYPE *pType);
    virtual HRESULT AdoptMediaType(const AM_MEDIA_TYPE *pType);
    virtual HRESULT AcceptsMediaType(const AM_MEDIA_TYPE *pType);
    virtual HRESULT CheckPeerPin(IPin *pPin);
    virtual HRESULT OnPinStart();
    virtual HRESULT OnPinStop();
    virtual HRESULT OnPinRun(REFERENCE_TIME tStart);
    virtual HRESULT TryConnectWith(IPin *pPin, const AM_MEDIA_TYPE *pType);
    virtual HRESULT TryTypeList(IPin *pPin, const AM_MEDIA_TYPE *pPartial, IEnumMediaTypes *pEnum);
    virtual HRESULT NegotiateMediaType(IPin *pPin, const AM_MEDIA_TYPE *pType);

    // IQualityControl ------------------------------------------------------------
    STDMETHODIMP Notify(IBaseFilter *pSelf, Quality q) override;
    STDMETHODIMP SetSink(IQualityControl *piqc) override;

    // IMemInputPin ---------------------------------------------------------------
    STDMETHODIMP GetAllocator(IMemAllocator **ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator *pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES *pProps) override;
    STDMETHODIMP Receive(IMediaSample *pSample) override;
    STDMETHODIMP ReceiveMultiple(IMediaSample **pSamples, long nSamples, long *nSamplesProcessed) override;
    STDMETHODIMP ReceiveCanBlock() override;

    // Used by the filter ---------------------------------------------------------
    // The first step of receiving: streaming check, the sample's properties
    // and the type-change check.
    HRESULT ReadSampleProperties(IMediaSample *pSample);
    const AM_SAMPLE2_PROPERTIES &SampleProperties() const { return m_sampleProps; }
    bool IsConnected() const { return m_pConnected != nullptr; }
    // The connected pin without a reference (null: unconnected).
    IPin *PeerPin() const { return m_pConnected; }
    IMemAllocator *Allocator() const { return m_pAllocator; }
    const KSystem::KString &GetName() const { return m_strName; }

private:
    KSystem::KString m_strName;
    AM_MEDIA_TYPE m_mediaType;
    IPin *m_pConnected;
    Filter *m_pFilter;
    IMemAllocator *m_pAllocator;
    IQualityControl *m_pQualitySink;
    REFERENCE_TIME m_tSegmentStart;
    REFERENCE_TIME m_tSegmentStop;
    double m_dSegmentRate;
    bool m_bReadOnly;
    bool m_bFlushing;
    bool m_bRuntimeError;
    AM_SAMPLE2_PROPERTIES m_sampleProps;
    // The sample's type came from GetMediaType and is freed here.
    bool m_bOwnsSampleType;
};

// The filter's input pin, then nothing; holds a reference to the filter.
class NSL_EXPORT KGLDSRenderMediaPlayer::EnumPins
    : public KGLDSEnumerator<IEnumPins, IID_IEnumPins, KGLDSRenderMediaPlayer::EnumPins, KGLDSRenderMediaPlayer::Filter,
                             LONG>
{
public:
    explicit EnumPins(Filter *pFilter);
    ~EnumPins() override;

    STDMETHODIMP Next(ULONG cPins, IPin **ppPins, ULONG *pcFetched) override;
    STDMETHODIMP Skip(ULONG cPins) override;
};

// The types the pin proposes; holds a reference to the pin (that is, to
// its filter).
class NSL_EXPORT KGLDSRenderMediaPlayer::EnumMediaTypes
    : public KGLDSEnumerator<IEnumMediaTypes, IID_IEnumMediaTypes, KGLDSRenderMediaPlayer::EnumMediaTypes,
                             KGLDSRenderMediaPlayer::InputPin, LONG>
{
public:
    explicit EnumMediaTypes(InputPin *pPin);
    ~EnumMediaTypes() override;

    STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE **ppMediaTypes, ULONG *pcFetched) override;
    STDMETHODIMP Skip(ULONG cMediaTypes) override;
};

} // namespace KovaraGL
