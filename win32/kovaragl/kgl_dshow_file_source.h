// The engine's DirectShow source filter ("SourceFile"): it makes any engine
// file object (a plain file, an archive entry, a memory or network stream)
// readable by a filter graph as an asynchronous byte stream, so that movies
// packed in the engine's containers play through the system's splitters and
// decoders.
//
// A plain COM object made with new, never through its class identifier.
// The filter's three faces (IBaseFilter, IAMAsyncReaderTimestampScaling,
// IAsyncReader) share one interlocked count; the output pin ("Out") keeps a
// count of its own and one reference from the filter.  Requests queued with
// IAsyncReader::Request are served in order by one reader thread of the
// filter.  The stream's subtype is detected from the first 256 bytes with
// the check-byte patterns the system registers for stream media types.
// Every COM method catches every exception and answers E_UNEXPECTED.
//
// Locks (never two at once): the filter lock (state, clock, graph, name),
// the pin lock (the connection), the queue lock (both request lists and the
// flushing state) and the read lock (every seek-and-read on the file).
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovara/ksys_thread.h"
#include "win32/kovaragl/kgl_dshow_com_object.h"
#include "win32/kovaragl/kgl_media_win32.h"

#include <cstdint>

namespace KSystem {
class KFileInterface;
}

namespace KovaraGL {

// The filter's class identifier (GetClassID).
extern const GUID kglFileSourceClassId;

class NSL_EXPORT KGLDSFileSource : public IBaseFilter, public IAMAsyncReaderTimestampScaling, public IAsyncReader
{
public:
    class FileOutPin;
    class EnumOutPins;
    class EnumMediaTypes;
    class AsyncReaderProc;

    // The size of the header the subtype is detected from.
    static constexpr uint32_t kHeaderBytes = 256;

    // Over the file; with bOwnsFile the filter deletes it when destroyed.
    // The media types are detected here; no thread starts yet.
    KGLDSFileSource(KSystem::KFileInterface *pFile, bool bOwnsFile);
    KGLDSFileSource(const KGLDSFileSource &) = delete;
    KGLDSFileSource &operator=(const KGLDSFileSource &) = delete;

    // IUnknown (shared by the three faces) -------------------------------------
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IPersist, IMediaFilter, IBaseFilter ----------------------------------------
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

    // IAMAsyncReaderTimestampScaling ---------------------------------------------
    STDMETHODIMP GetTimestampMode(WINBOOL *pfRaw) override;
    STDMETHODIMP SetTimestampMode(WINBOOL fRaw) override;

    // IAsyncReader ----------------------------------------------------------------
    STDMETHODIMP RequestAllocator(IMemAllocator *pPreferred, ALLOCATOR_PROPERTIES *pProps,
                                  IMemAllocator **ppActual) override;
    STDMETHODIMP Request(IMediaSample *pSample, DWORD_PTR dwUser) override;
    STDMETHODIMP WaitForNext(DWORD dwTimeout, IMediaSample **ppSample, DWORD_PTR *pdwUser) override;
    // Fills the sample between its start and stop (byte positions, scaled
    // by 10,000,000 unless in raw-timestamp mode).  S_FALSE when the stop
    // was cut at the file's end; E_FAIL for a negative start, a failed seek
    // or a read that gives fewer bytes than asked.
    STDMETHODIMP SyncReadAligned(IMediaSample *pSample) override;
    // S_FALSE when the read was cut at the file's end; E_FAIL at or beyond
    // the end, for a failed seek or a read that comes back short.
    STDMETHODIMP SyncRead(LONGLONG llPosition, LONG lLength, BYTE *pBuffer) override;
    STDMETHODIMP Length(LONGLONG *pTotal, LONGLONG *pAvailable) override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    // The check-byte test of one registered value against a header of
    // kHeaderBytes bytes: quadruples "offset,cb,mask,val" separated by
    // commas, all of which must match.  A malformed value never matches.
    static bool MatchCheckBytes(const wchar_t *pwszValue, const uint8_t *pHeader);

    FileOutPin *GetOutputPin() const { return m_pPin; }
    // Whether the filter deletes the file when it is destroyed.
    void SetOwnsFile(bool bOwnsFile) { m_bOwnsFile = bOwnsFile; }
    // Lets go of the file (deleting it when the filter owns it): every
    // later read fails.  A read under way ends first.
    void DetachFile();
    // The reader thread's loop.
    int ServeRequests();

protected:
    virtual ~KGLDSFileSource();

private:
    // A signal event whose handle joins a wait for several objects.
    class Event : public KSystem::KSignalEvent
    {
    public:
        void *GetHandle() const { return m_hWait; }
    };

    struct RequestRecord
    {
        IMediaSample *pSample;
        DWORD_PTR dwUser;
        HRESULT hrResult;
    };

    void DetectMediaTypes();
    // Seeks to the position and reads the bytes: S_OK, or E_FAIL when the
    // seek lands elsewhere or fewer bytes come back.  Under the read lock.
    HRESULT ReadAt(int64_t nPosition, uint8_t *pBuffer, uint32_t nBytes);
    // The file's length, -1 when it cannot be told.
    int64_t FileLength();
    static void FreeRecords(KSystem::KArray<RequestRecord *> &records);

    volatile int32_t m_nRef;
    KSystem::KString m_strName;
    int m_nState;
    int m_bRawTimestamps;
    FileOutPin *m_pPin;
    IReferenceClock *m_pClock;
    IFilterGraph *m_pGraph;
    Event m_eventFlushing;
    Event m_eventRequest;
    Event m_eventComplete;
    KSystem::KCriticalSection m_csFilter;
    KSystem::KCriticalSection m_csPin;
    KSystem::KCriticalSection m_csQueue;
    KSystem::KCriticalSection m_csRead;
    KSystem::KArray<RequestRecord *> m_arrayRequests;
    KSystem::KArray<RequestRecord *> m_arrayCompleted;
    KSystem::KThread m_thread;
    AsyncReaderProc *m_pReaderProc;
    Event m_eventStop;
    KSystem::KFileInterface *m_pFile;
    bool m_bOwnsFile;

    friend class FileOutPin;
    friend class EnumMediaTypes;
};

// The reader thread's procedure: it holds the filter (no reference).
class NSL_EXPORT KGLDSFileSource::AsyncReaderProc : public KSystem::KProcedure
{
public:
    explicit AsyncReaderProc(KGLDSFileSource *pFilter) : m_pFilter(pFilter) {}
    int Execute() override { return m_pFilter->ServeRequests(); }

private:
    KGLDSFileSource *m_pFilter;
};

class NSL_EXPORT KGLDSFileSource::FileOutPin : public IPin
{
public:
    explicit FileOutPin(KGLDSFileSource *pFilter);
    virtual ~FileOutPin();
    FileOutPin(const FileOutPin &) = delete;
    FileOutPin &operator=(const FileOutPin &) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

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

    // The offered types: the detected subtypes, then the generic stream type.
    uint32_t GetTypeCount() const { return m_arrayTypes.GetLength(); }
    const AM_MEDIA_TYPE *GetType(uint32_t nIndex) const { return m_arrayTypes[nIndex]; }
    bool IsConnected() const { return m_pConnected != nullptr; }
    // The peer asked for the reader face (through the pin or the filter).
    void NoteReaderAsked() { m_bReaderAsked = true; }

private:
    friend class KGLDSFileSource;
    // Appends a stream type of the subtype; false when memory runs out.
    bool AddType(const GUID &subtype);
    HRESULT TryTypeList(IPin *pPeer, const AM_MEDIA_TYPE *pPartial, IEnumMediaTypes *pEnum);
    HRESULT AttemptConnection(IPin *pPeer, const AM_MEDIA_TYPE *pType);
    void DropConnection();

    volatile int32_t m_nRef;
    KSystem::KString m_strName;
    KSystem::KArray<AM_MEDIA_TYPE *> m_arrayTypes;
    AM_MEDIA_TYPE m_baseType;
    KGLDSFileSource *m_pFilter;
    volatile bool m_bReaderAsked;
    IPin *m_pConnected;
    bool m_bTypeValid;
    AM_MEDIA_TYPE m_connectionType;
};

// The one output pin, then nothing.
class NSL_EXPORT KGLDSFileSource::EnumOutPins
    : public KGLDSEnumerator<IEnumPins, IID_IEnumPins, KGLDSFileSource::EnumOutPins, KGLDSFileSource, uint32_t>
{
public:
    explicit EnumOutPins(KGLDSFileSource *pFilter);
    ~EnumOutPins() override;

    STDMETHODIMP Next(ULONG cPins, IPin **ppPins, ULONG *pcFetched) override;
    STDMETHODIMP Skip(ULONG cPins) override;
};

// Copies of the pin's offered types; the pin is held, so that an
// enumerator the graph keeps never reads a freed list.
class NSL_EXPORT KGLDSFileSource::EnumMediaTypes
    : public KGLDSEnumerator<IEnumMediaTypes, IID_IEnumMediaTypes, KGLDSFileSource::EnumMediaTypes,
                             KGLDSFileSource::FileOutPin, uint32_t>
{
public:
    explicit EnumMediaTypes(FileOutPin *pPin);
    ~EnumMediaTypes() override;

    STDMETHODIMP Next(ULONG cTypes, AM_MEDIA_TYPE **ppTypes, ULONG *pcFetched) override;
    STDMETHODIMP Skip(ULONG cTypes) override;
};

} // namespace KovaraGL
