/*
 * Serves one file to a DirectShow graph as a pull source: a filter with a single output pin whose
 * peer fetches bytes through IAsyncReader instead of being sent samples. Construction reads the
 * file's header and matches it against registry patterns to choose the stream types the pin
 * offers. Connect then agrees a type and insists that the peer asks for the reader. Reads run
 * directly on the caller's thread, or pass as records through a request queue, a worker thread and
 * a completed queue to WaitForNext. Separate locks guard filter state, connection, queues and file
 * position.
 */
#include "win32/kovaragl/kgl_dshow_file_source.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_interlocked.h"
#include "common/kovara/ksys_string_parser.h"
#include "win32/kovara/ksys_registry_key.h"
#include "win32/kovaragl/kgl_dshow_renderer_pin.h"

#include <cstring>
#include <cwchar>

namespace KovaraGL {

const GUID kglFileSourceClassId = {0xA117CA82, 0xDF84, 0x45CE, {0xA9, 0x22, 0x3F, 0x01, 0x3D, 0x94, 0xC7, 0x23}};

namespace {

// Sample times of a non-raw stream are byte positions at this scale.
constexpr LONGLONG kTimeScale = 10000000;

// The identifier of the time-stamp face (no import library carries it).
const GUID kTimestampScalingId = {0xCF7B26FC, 0x9A00, 0x485B, {0x81, 0x47, 0x3E, 0x78, 0x9D, 0x5E, 0x8F, 0x67}};

// Copies a name into a 128-character field, cut to fit.
void CopyName(WCHAR *pField, const KSystem::KString &name)
{
    // Terminating the field first means an empty name returns without its buffer being touched.
    pField[0] = 0;
    if (name.GetLength() == 0)
        return;
    // wcsncpy writes no terminator when the name has 127 characters or more, so the last cell is
    // set by hand. A name of 200 characters keeps its first 127.
    std::wcsncpy(pField, name.GetBuffer(), 127);
    pField[127] = 0;
}

// The value of a hexadecimal digit, -1 for anything else.
int HexDigit(wchar_t c)
{
    // Gives 0 to 15, with letters accepted in either case: '7' gives 7, and both 'C' and 'c' give
    // 12.
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    return -1;
}

// Exactly 2 x n hexadecimal digits into n bytes (spaces skipped only
// before the first digit).
bool ReadHexBytes(KSystem::KStringParser &parser, uint8_t *pBytes, uint32_t n)
{
    // Spaces are passed once here and not inside the loop, so a gap between digits makes HexDigit
    // return -1 and the whole read fail. Bytes decoded before the failure stay in pBytes.
    parser.PassSpace();
    for (uint32_t i = 0; i < n; ++i)
    {
        const int hi = HexDigit(parser.GetCharacter());
        if (hi < 0)
            return false;
        const int lo = HexDigit(parser.GetCharacter());
        if (lo < 0)
            return false;
        // The first digit is the high half: "3F" gives 3 << 4 | 15, which is 63.
        pBytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Consumes the comma only when it is the next character after spaces; otherwise the parser is left
// standing on whatever is there and the caller gives up.
bool ReadComma(KSystem::KStringParser &parser)
{
    parser.PassSpace();
    if (parser.CurrentCharacter() != L',')
        return false;
    parser.GetCharacter();
    return true;
}

// An integer in the parser's number styles; false for none or a real.
bool ReadInteger(KSystem::KStringParser &parser, int64_t &nValue)
{
    // The type starts as invalid so that a parser that finds no number is told apart from one that
    // reads a real 0.
    int nType = KSystem::KStringParser::numberInvalid;
    nValue = parser.NextInteger(&nType, 0);
    return nType != KSystem::KStringParser::numberInvalid && (nType & 512) == 0;
}

} // namespace

// Construction and destruction -------------------------------------------------------

KGLDSFileSource::KGLDSFileSource(KSystem::KFileInterface *pFile, bool bOwnsFile)
    : m_nRef(1), m_strName(L"SourceFile"), m_nState(State_Stopped), m_bRawTimestamps(FALSE), m_pPin(nullptr),
      m_pClock(nullptr), m_pGraph(nullptr), m_pReaderProc(nullptr), m_pFile(pFile), m_bOwnsFile(bOwnsFile)
{
    // The events must exist before the worker can run, and the pin before DetectMediaTypes, which
    // adds to the pin's type list. The worker thread itself is not started here; the first Request
    // does that.
    m_eventFlushing.Create(false);
    m_eventRequest.Create(false);
    m_eventComplete.Create(false);
    m_eventStop.Create(false);
    m_pReaderProc = new AsyncReaderProc(this);
    m_pPin = new FileOutPin(this);
    DetectMediaTypes();
}

// Runs when the last reference goes. The order matters: the worker uses the events, the queues and
// the file, so it is stopped and waited for before these are closed or deleted.
KGLDSFileSource::~KGLDSFileSource()
{
    if (m_pPin != nullptr)
        m_pPin->Release();
    m_pPin = nullptr;
    if (m_pClock != nullptr)
        m_pClock->Release();
    m_pClock = nullptr;
    // ServeRequests sees the stop signal at its next wait, so a read already under way finishes
    // first and the wait below lasts at least that long.
    m_eventStop.SetSignal();
    if (m_thread.IsRunning())
        m_thread.Wait(-1);
    m_thread.Close();
    delete m_pReaderProc;
    if (m_bOwnsFile)
        delete m_pFile;
    m_pFile = nullptr;
    m_eventFlushing.Close();
    m_eventRequest.Close();
    m_eventComplete.Close();
    m_eventStop.Close();
    // Records still queued are freed here, but their samples are not released: Request takes no
    // reference on a sample, so there is none to give back.
    FreeRecords(m_arrayRequests);
    FreeRecords(m_arrayCompleted);
}

void KGLDSFileSource::FreeRecords(KSystem::KArray<RequestRecord *> &records)
{
    for (uint32_t i = 0; i < records.GetLength(); ++i)
        delete records[i];
    records.RemoveAll();
}

// Media type detection ------------------------------------------------------------------

bool KGLDSFileSource::MatchCheckBytes(const wchar_t *pwszValue, const uint8_t *pHeader)
{
    if (pwszValue == nullptr || pHeader == nullptr)
        return false;
    // The mask and value arrays hold kHeaderBytes each, which is why the count is checked against
    // that size before either is filled.
    KSystem::KStringParser parser(pwszValue);
    uint8_t mask[kHeaderBytes];
    uint8_t value[kHeaderBytes];
    for (;;)
    {
        int64_t nOffset = 0;
        int64_t nCount = 0;
        if (!ReadInteger(parser, nOffset) || !ReadComma(parser))
            return false;
        if (!ReadInteger(parser, nCount) || nCount == 0 || !ReadComma(parser))
            return false;
        // A count past the header can never match inside it; nothing is
        // read or allocated for it.
        if (nCount < 0 || nCount > static_cast<int64_t>(kHeaderBytes))
            return false;
        const uint32_t cb = static_cast<uint32_t>(nCount);
        parser.PassSpace();
        // A comma straight after the count's comma means the mask was left empty, so every bit of
        // the value is compared.
        if (parser.CurrentCharacter() == L',')
        {
            parser.GetCharacter();
            std::memset(mask, 0xFF, cb);
        }
        else if (!ReadHexBytes(parser, mask, cb) || !ReadComma(parser))
            return false;
        if (!ReadHexBytes(parser, value, cb))
            return false;
        for (uint32_t j = 0; j < cb; ++j)
        {
            // The offset is checked per byte because a valid count can still run past the header's
            // end. Negative offsets fail as well, since only the start of the file is at hand.
            const int64_t nAt = nOffset + j;
            if (nAt < 0 || nAt >= static_cast<int64_t>(kHeaderBytes))
                return false;
            // The mask is applied to both sides, so bits outside it are ignored even when the
            // value text sets them. With mask F0, value 12 matches header byte 1F, as both reduce
            // to 10.
            if ((value[j] & mask[j]) != (pHeader[nAt] & mask[j]))
                return false;
        }
        // The comma between groups is optional. When nothing but spaces is left, all groups so far
        // have matched and the answer is true; otherwise the loop reads the next group.
        parser.PassSpace();
        if (parser.CurrentCharacter() == L',')
            parser.GetCharacter();
        if (!parser.PassSpace())
            return true;
    }
}

// Fills the pin's type list in order of preference: first each registered subtype whose pattern
// fits the header, then the generic stream type. The constructor calls it once, after the pin
// exists, and no failure is reported: a type that cannot be added is simply not offered.
void KGLDSFileSource::DetectMediaTypes()
{
    uint8_t header[kHeaderBytes];
    // The header is zeroed because a file shorter than kHeaderBytes fills just part of it, and the
    // patterns are compared with the whole array.
    std::memset(header, 0, sizeof(header));
    if (m_pFile != nullptr)
    {
        m_pFile->Seek(0, KSystem::KFileInterface::seekBegin);
        m_pFile->GetInputStream()->Read(header, kHeaderBytes);
        m_pFile->Seek(0, KSystem::KFileInterface::seekBegin);
    }
    // A GUID in text form takes 38 characters and a terminator, so 40 cells are enough.
    wchar_t wszGuid[40];
    if (::StringFromGUID2(MEDIATYPE_Stream, wszGuid, 40) > 0)
    {
        KSystem::KString strKey(L"Media Type\\");
        strKey += wszGuid;
        KSystem::KRegistryKey key;
        if (key.Open(HKEY_CLASSES_ROOT, strKey.GetBuffer(), KEY_READ) == 0)
        {
            KSystem::KObjectArray<KSystem::KString> arrayKeys;
            key.EnumKeys(arrayKeys);
            for (uint32_t i = 0; i < arrayKeys.GetLength(); ++i)
            {
                // Subkeys are named by subtype GUID; a name that does not convert to one is passed
                // over.
                const KSystem::KString *pName = arrayKeys.GetAt(i);
                GUID subtype;
                if (pName == nullptr || pName->GetLength() == 0 ||
                    FAILED(::CLSIDFromString(const_cast<LPOLESTR>(pName->GetBuffer()), &subtype)))
                    continue;
                KSystem::KRegistryKey subKey;
                if (subKey.Open(key.GetKey(), pName->GetBuffer(), KEY_READ) != 0)
                    continue;
                KSystem::KObjectArray<KSystem::KString> arrayValues;
                subKey.EnumValues(arrayValues);
                bool bMatch = false;
                // Each value of the subkey is an alternative pattern and the first match ends the
                // search, so a subtype is added once however many of its patterns fit.
                for (uint32_t v = 0; v < arrayValues.GetLength() && !bMatch; ++v)
                {
                    const KSystem::KString *pValue = arrayValues.GetAt(v);
                    // "Source Filter" names the filter to load for the type and is no byte
                    // pattern, so it must not reach the matcher.
                    if (pValue == nullptr ||
                        ::lstrcmpiW(pValue->GetLength() != 0 ? pValue->GetBuffer() : L"", L"Source Filter") == 0)
                        continue;
                    KSystem::KString strText;
                    subKey.GetString(strText, pValue->GetLength() != 0 ? pValue->GetBuffer() : L"");
                    bMatch = strText.GetLength() != 0 && MatchCheckBytes(strText.GetBuffer(), header);
                }
                if (bMatch)
                    m_pPin->AddType(subtype);
            }
        }
    }
    // The generic type, with a null subtype, goes last so that a peer is offered the specific
    // subtypes first. It also leaves something to offer when no pattern matched or the registry
    // key is absent. Once added, the pin's list owns it and the pin's destructor frees it.
    AM_MEDIA_TYPE *pGeneric = static_cast<AM_MEDIA_TYPE *>(::CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (pGeneric != nullptr)
    {
        if (SUCCEEDED(kglCopyMediaType(pGeneric, &m_pPin->m_baseType)) && m_pPin->m_arrayTypes.Add(pGeneric) >= 0)
            return;
        kglDeleteMediaType(pGeneric);
    }
}

// IUnknown ------------------------------------------------------------------------------

STDMETHODIMP KGLDSFileSource::QueryInterface(REFIID riid, void **ppv)
{
    try
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        // IUnknown is answered with the IBaseFilter face each time, because COM compares objects
        // by that pointer and this class has more than one interface base.
        if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist || riid == IID_IUnknown)
            *ppv = static_cast<IBaseFilter *>(this);
        else if (riid == kTimestampScalingId)
            *ppv = static_cast<IAMAsyncReaderTimestampScaling *>(this);
        else if (riid == IID_IAsyncReader)
        {
            // Asking for the reader is how a peer shows that it will pull its data.
            // AttemptConnection rejects a peer that has not done so by the end of the handshake,
            // so the pin has to be told here.
            m_pPin->NoteReaderAsked();
            *ppv = static_cast<IAsyncReader *>(this);
        }
        else if (riid == IID_IPin)
        {
            // The pin keeps its own reference count, so the reference is taken on the pin and the
            // method returns before the filter's AddRef below.
            m_pPin->AddRef();
            *ppv = static_cast<IPin *>(m_pPin);
            return S_OK;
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

STDMETHODIMP_(ULONG) KGLDSFileSource::AddRef()
{
    return static_cast<ULONG>(KSystem::InterlockedAdd(&m_nRef, 1));
}

STDMETHODIMP_(ULONG) KGLDSFileSource::Release()
{
    // The count is kept in a local because the object, and m_nRef with it, is gone after the
    // delete.
    const int32_t n = KSystem::InterlockedSubtract(&m_nRef, 1);
    if (n == 0)
    {
        try
        {
            delete this;
        }
        catch (...)
        {
            // Nothing is left to report the failure to.
        }
    }
    return static_cast<ULONG>(n);
}

// IBaseFilter ------------------------------------------------------------------------------

STDMETHODIMP KGLDSFileSource::GetClassID(CLSID *pClassID)
{
    if (pClassID == nullptr)
        return E_POINTER;
    *pClassID = kglFileSourceClassId;
    return S_OK;
}

// Stop, Pause and Run just record the state, since the peer pulls the data and there is no
// streaming to start or halt. The pin reads the state: Connect and Disconnect are refused unless
// it is State_Stopped.
STDMETHODIMP KGLDSFileSource::Stop()
{
    const KSystem::KCriticalSectionLock lock(&m_csFilter);
    m_nState = State_Stopped;
    return S_OK;
}

STDMETHODIMP KGLDSFileSource::Pause()
{
    const KSystem::KCriticalSectionLock lock(&m_csFilter);
    m_nState = State_Paused;
    return S_OK;
}

STDMETHODIMP KGLDSFileSource::Run(REFERENCE_TIME)
{
    const KSystem::KCriticalSectionLock lock(&m_csFilter);
    m_nState = State_Running;
    return S_OK;
}

STDMETHODIMP KGLDSFileSource::GetState(DWORD, FILTER_STATE *pState)
{
    if (pState == nullptr)
        return E_POINTER;
    *pState = static_cast<FILTER_STATE>(m_nState);
    return S_OK;
}

STDMETHODIMP KGLDSFileSource::SetSyncSource(IReferenceClock *pClock)
{
    try
    {
        const KSystem::KCriticalSectionLock lock(&m_csFilter);
        // The new clock is referenced before the old one is released, so setting the same clock
        // again cannot drop its last reference in between. A null clock clears the setting.
        if (pClock != nullptr)
            pClock->AddRef();
        if (m_pClock != nullptr)
            m_pClock->Release();
        m_pClock = pClock;
        return S_OK;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

STDMETHODIMP KGLDSFileSource::GetSyncSource(IReferenceClock **ppClock)
{
    if (ppClock == nullptr)
        return E_POINTER;
    const KSystem::KCriticalSectionLock lock(&m_csFilter);
    *ppClock = m_pClock;
    if (m_pClock != nullptr)
        m_pClock->AddRef();
    return S_OK;
}

// The enumerator is born with a count of 1, which becomes the caller's reference, and it holds the
// filter alive until it is released.
STDMETHODIMP KGLDSFileSource::EnumPins(IEnumPins **ppEnum)
{
    try
    {
        if (ppEnum == nullptr)
            return E_POINTER;
        *ppEnum = new EnumOutPins(this);
        return S_OK;
    }
    catch (...)
    {
        return E_OUTOFMEMORY;
    }
}

STDMETHODIMP KGLDSFileSource::FindPin(LPCWSTR Id, IPin **ppPin)
{
    if (ppPin == nullptr)
        return E_POINTER;
    const KSystem::KCriticalSectionLock lock(&m_csFilter);
    *ppPin = nullptr;
    // The identifier is the pin's name, the same text QueryId returns, and the comparison is case
    // sensitive.
    if (Id == nullptr || m_pPin == nullptr || std::wcscmp(Id, m_pPin->m_strName.GetBuffer()) != 0)
        return VFW_E_NOT_FOUND;
    m_pPin->AddRef();
    *ppPin = m_pPin;
    return S_OK;
}

STDMETHODIMP KGLDSFileSource::QueryFilterInfo(FILTER_INFO *pInfo)
{
    if (pInfo == nullptr)
        return E_POINTER;
    const KSystem::KCriticalSectionLock lock(&m_csFilter);
    CopyName(pInfo->achName, m_strName);
    // The caller receives a reference on the graph and must release it; the pointer is null while
    // the filter is in no graph.
    pInfo->pGraph = m_pGraph;
    if (m_pGraph != nullptr)
        m_pGraph->AddRef();
    return S_OK;
}

STDMETHODIMP KGLDSFileSource::JoinFilterGraph(IFilterGraph *pGraph, LPCWSTR pName)
{
    try
    {
        const KSystem::KCriticalSectionLock lock(&m_csFilter);
        // The graph pointer is kept without a reference: the graph holds its filters, and a
        // reference back would keep both alive for ever. A null graph means the filter has left
        // it.
        m_pGraph = pGraph;
        m_strName = pName != nullptr ? pName : L"";
        return S_OK;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

STDMETHODIMP KGLDSFileSource::QueryVendorInfo(LPWSTR *)
{
    return E_NOTIMPL;
}

// Time-stamp mode ------------------------------------------------------------------------

STDMETHODIMP KGLDSFileSource::GetTimestampMode(WINBOOL *pfRaw)
{
    if (pfRaw == nullptr)
        return E_POINTER;
    *pfRaw = m_bRawTimestamps;
    return S_OK;
}

STDMETHODIMP KGLDSFileSource::SetTimestampMode(WINBOOL fRaw)
{
    // The mode is read when a sample is served, not when it is queued, so a change also affects
    // requests still waiting.
    m_bRawTimestamps = fRaw;
    return S_OK;
}

// IAsyncReader -------------------------------------------------------------------------------

STDMETHODIMP KGLDSFileSource::RequestAllocator(IMemAllocator *pPreferred, ALLOCATOR_PROPERTIES *pProps,
                                               IMemAllocator **ppActual)
{
    try
    {
        if (ppActual == nullptr)
            return E_POINTER;
        *ppActual = nullptr;
        IMemAllocator *pAllocator = pPreferred;
        // The caller is to own one reference on the returned allocator. CoCreateInstance supplies
        // it for a new allocator, so a preferred one needs an AddRef to match.
        if (pAllocator != nullptr)
            pAllocator->AddRef();
        else
        {
            const HRESULT hr = ::CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                                  IID_IMemAllocator, reinterpret_cast<void **>(&pAllocator));
            if (FAILED(hr))
                return hr;
        }
        ALLOCATOR_PROPERTIES wanted = {0, 0, 0, 0};
        if (pProps != nullptr)
            wanted = *pProps;
        // Each zero field gets its own default, so a caller that names just a buffer size still
        // gets 4 buffers. With nothing named the wish is 4 buffers of 16384 bytes, 65536 in all,
        // and the caller's pProps carries back the filled-in values.
        if (wanted.cBuffers == 0)
            wanted.cBuffers = 4;
        if (wanted.cbBuffer == 0)
            wanted.cbBuffer = 16384;
        if (wanted.cbAlign == 0)
            wanted.cbAlign = 1;
        if (pProps != nullptr)
            *pProps = wanted;
        ALLOCATOR_PROPERTIES actual = {0, 0, 0, 0};
        const HRESULT hr = pAllocator->SetProperties(&wanted, &actual);
        if (FAILED(hr))
        {
            // Drops the reference taken or created above; *ppActual is still null, so the caller
            // has nothing to release.
            pAllocator->Release();
            return hr;
        }
        *ppActual = pAllocator;
        return S_OK;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

// Queues a sample for the worker and returns without reading. The sample's times say which bytes
// are wanted, and SyncReadAligned checks them later, so a bad range shows up as the result of
// WaitForNext and not here. The sample pointer is stored without a reference.
STDMETHODIMP KGLDSFileSource::Request(IMediaSample *pSample, DWORD_PTR dwUser)
{
    try
    {
        if (pSample == nullptr)
            return E_POINTER;
        // The flushing test and the queueing share the lock that BeginFlush takes, so no request
        // can slip in once a flush has begun.
        const KSystem::KCriticalSectionLock lock(&m_csQueue);
        if (m_eventFlushing.IsSignaled())
            return VFW_E_WRONG_STATE;
        RequestRecord *pRecord = new RequestRecord{pSample, dwUser, S_OK};
        if (m_arrayRequests.Add(pRecord) < 0)
        {
            delete pRecord;
            return E_OUTOFMEMORY;
        }
        // The record is queued and signalled before the thread is looked at, so a thread started
        // below finds work at its first wait.
        m_eventRequest.SetSignal();
        if (!m_thread.IsRunning())
        {
            // A thread that has ended leaves its procedure attached.
            m_thread.Close();
            if (m_thread.Begin(m_pReaderProc) != 0)
                return E_FAIL;
        }
        return S_OK;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

// The worker's loop: takes the oldest request, reads it and moves the record to the completed
// queue. Returns 0 when stopped and 1 after an exception; the next Request then starts a new
// thread.
int KGLDSFileSource::ServeRequests()
{
    try
    {
        // The stop event comes first because WaitForMultipleObjects reports the lowest signalled
        // index: a stop wins over waiting requests, and the destructor frees what is left.
        const HANDLE handles[2] = {reinterpret_cast<HANDLE>(m_eventStop.GetHandle()),
                                   reinterpret_cast<HANDLE>(m_eventRequest.GetHandle())};
        for (;;)
        {
            const DWORD dw = ::WaitForMultipleObjects(2, handles, FALSE, 10);
            if (dw == WAIT_TIMEOUT)
                continue;
            if (dw != WAIT_OBJECT_0 + 1)
                return 0;
            RequestRecord *pRecord = nullptr;
            {
                // Removing the record and clearing the signal happen under the lock Request uses.
                // Otherwise a request added between the length test and the reset would lose its
                // signal.
                const KSystem::KCriticalSectionLock lock(&m_csQueue);
                if (m_arrayRequests.GetLength() != 0)
                {
                    pRecord = m_arrayRequests[0];
                    m_arrayRequests.RemoveAt(0);
                }
                if (m_arrayRequests.GetLength() == 0)
                    m_eventRequest.ResetSignal();
            }
            if (pRecord == nullptr)
                continue;
            // The read runs without the queue lock, so callers can queue, collect or flush while
            // the file is busy. A failed read is recorded and passed on like a good one, so that
            // the parser gets its sample back.
            pRecord->hrResult = SyncReadAligned(pRecord->pSample);
            const KSystem::KCriticalSectionLock lock(&m_csQueue);
            if (m_arrayCompleted.Add(pRecord) < 0)
            {
                // Without room the request cannot be handed back; the
                // parser's wait times out instead of reading a lost sample.
                delete pRecord;
                continue;
            }
            m_eventComplete.SetSignal();
        }
    }
    catch (...)
    {
        KSystem::KThread::TraceUncaughtException(nullptr);
        return 1;
    }
}

// Hands back the oldest finished request with its sample and user value. A failed read also
// returns the sample, together with the error code, so the caller must look at *ppSample and not
// just at the result.
STDMETHODIMP KGLDSFileSource::WaitForNext(DWORD dwTimeout, IMediaSample **ppSample, DWORD_PTR *pdwUser)
{
    try
    {
        if (ppSample == nullptr || pdwUser == nullptr)
            return E_POINTER;
        *ppSample = nullptr;
        *pdwUser = 0;
        // The completion event comes first, so a finished sample is returned in the ordinary way
        // even during a flush. The flushing event is there to wake a caller that would otherwise
        // wait out its timeout.
        const HANDLE handles[2] = {reinterpret_cast<HANDLE>(m_eventComplete.GetHandle()),
                                   reinterpret_cast<HANDLE>(m_eventFlushing.GetHandle())};
        const DWORD dw = ::WaitForMultipleObjects(2, handles, FALSE, dwTimeout);
        RequestRecord *pRecord = nullptr;
        {
            // The queue is looked at whatever the wait returned, so a record that finishes just as
            // the time runs out is still delivered.
            const KSystem::KCriticalSectionLock lock(&m_csQueue);
            if (m_arrayCompleted.GetLength() != 0)
            {
                pRecord = m_arrayCompleted[0];
                m_arrayCompleted.RemoveAt(0);
            }
            if (m_arrayCompleted.GetLength() == 0)
                m_eventComplete.ResetSignal();
        }
        // The flush woke the wait with no completion signalled. A record found now was finished
        // between the wait and the lock, and its sample still goes back to the caller, marked with
        // VFW_E_WRONG_STATE.
        if (dw == WAIT_OBJECT_0 + 1)
        {
            if (pRecord != nullptr && pRecord->pSample != nullptr)
            {
                *ppSample = pRecord->pSample;
                *pdwUser = pRecord->dwUser;
                delete pRecord;
                return VFW_E_WRONG_STATE;
            }
            delete pRecord;
            return VFW_E_TIMEOUT;
        }
        if (pRecord != nullptr && pRecord->pSample != nullptr)
        {
            *ppSample = pRecord->pSample;
            *pdwUser = pRecord->dwUser;
            // S_FALSE from SyncReadAligned means a read cut short at the end of the file. That is
            // a success here; the sample's actual data length tells how much arrived.
            const HRESULT hr = pRecord->hrResult;
            delete pRecord;
            return hr == S_FALSE ? S_OK : hr;
        }
        delete pRecord;
        return VFW_E_TIMEOUT;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

// The -1 stands for no file, as after DetachFile; the read methods test for a negative length and
// fail.
int64_t KGLDSFileSource::FileLength()
{
    if (m_pFile == nullptr)
        return -1;
    return static_cast<int64_t>(m_pFile->GetLength());
}

// Takes the read lock, so it waits for a read in progress before the file goes away. Later reads
// fail with E_FAIL, while the filter itself lives on for as long as the graph holds it.
void KGLDSFileSource::DetachFile()
{
    const KSystem::KCriticalSectionLock lock(&m_csRead);
    if (m_bOwnsFile)
        delete m_pFile;
    m_pFile = nullptr;
    m_bOwnsFile = false;
}

// The caller holds m_csRead, because Seek and Read share the file's one position and another
// reader in between would move it. The caller also cuts the range to the file's length, so a read
// that comes up short is an error and not the end of the file.
HRESULT KGLDSFileSource::ReadAt(int64_t nPosition, uint8_t *pBuffer, uint32_t nBytes)
{
    if (m_pFile == nullptr)
        return E_FAIL;
    if (m_pFile->Seek(nPosition, KSystem::KFileInterface::seekBegin) != static_cast<uint64_t>(nPosition))
        return E_FAIL;
    if (m_pFile->GetInputStream()->Read(pBuffer, nBytes) != nBytes)
        return E_FAIL;
    return S_OK;
}

// Reads the byte range given by the sample's start and stop times. In a 10000-byte file, times of
// 8192 and 12288 scaled by kTimeScale give bytes 8192 to 12288; the stop is cut to 10000, 1808
// bytes are read and the result is S_FALSE. The worker calls this for queued requests, and a peer
// may call it directly.
STDMETHODIMP KGLDSFileSource::SyncReadAligned(IMediaSample *pSample)
{
    try
    {
        if (pSample == nullptr)
            return E_POINTER;
        const KSystem::KCriticalSectionLock lock(&m_csRead);
        REFERENCE_TIME tStart = 0;
        REFERENCE_TIME tStop = 0;
        if (FAILED(pSample->GetTime(&tStart, &tStop)))
            return E_FAIL;
        // In raw mode the times already are byte positions; otherwise one byte is 10000000 units,
        // so a time of 40960000000 is byte 4096.
        if (!m_bRawTimestamps)
        {
            tStart /= kTimeScale;
            tStop /= kTimeScale;
        }
        const int64_t nLength = FileLength();
        if (nLength < 0 || tStart < 0)
            return E_FAIL;
        HRESULT hrResult = S_OK;
        if (tStop > nLength)
        {
            tStop = nLength;
            hrResult = S_FALSE;
        }
        // Checked after the cut, so a range that starts at or past the end of the file is empty
        // and fails. The buffer has to hold just the bytes that exist, not the full range asked
        // for.
        if (!(tStart < tStop) || pSample->GetSize() < tStop - tStart)
            return E_FAIL;
        BYTE *pBuffer = nullptr;
        const HRESULT hrPointer = pSample->GetPointer(&pBuffer);
        if (FAILED(hrPointer))
            return hrPointer;
        if (pBuffer == nullptr)
            return E_FAIL;
        const HRESULT hrRead = ReadAt(tStart, pBuffer, static_cast<uint32_t>(tStop - tStart));
        if (FAILED(hrRead))
            return hrRead;
        // Fits a long, because the count was checked against GetSize, which is a long itself.
        const long nBytes = static_cast<long>(tStop - tStart);
        if (!m_bRawTimestamps)
        {
            tStart *= kTimeScale;
            tStop *= kTimeScale;
        }
        // The stop time is written back as cut, in the units the caller used, so the sample's
        // times agree with its data length.
        pSample->SetTime(&tStart, &tStop);
        pSample->SetActualDataLength(nBytes);
        pSample->SetSyncPoint(TRUE);
        return hrResult;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

// Reads at a plain byte position, with no time scale. In a 1000-byte file, 200 bytes at 900 give
// 100 bytes and S_FALSE, while 1 byte at 1000 gives E_FAIL. The number of bytes read is not
// returned, so after S_FALSE the caller has to work it out from Length.
STDMETHODIMP KGLDSFileSource::SyncRead(LONGLONG llPosition, LONG lLength, BYTE *pBuffer)
{
    try
    {
        if (pBuffer == nullptr && lLength > 0)
            return E_POINTER;
        const KSystem::KCriticalSectionLock lock(&m_csRead);
        const int64_t nLength = FileLength();
        if (nLength < 0 || llPosition < 0 || lLength < 0)
            return E_FAIL;
        HRESULT hrResult = S_OK;
        int64_t nBytes = lLength;
        if (llPosition + nBytes > nLength)
        {
            if (llPosition >= nLength)
                return E_FAIL;
            nBytes = nLength - llPosition;
            hrResult = S_FALSE;
        }
        // A request for no bytes succeeds without a read, which is why a null buffer is let
        // through above when the length is 0.
        if (nBytes == 0)
            return hrResult;
        const HRESULT hrRead = ReadAt(llPosition, pBuffer, static_cast<uint32_t>(nBytes));
        return FAILED(hrRead) ? hrRead : hrResult;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

STDMETHODIMP KGLDSFileSource::Length(LONGLONG *pTotal, LONGLONG *pAvailable)
{
    try
    {
        if (pTotal == nullptr || pAvailable == nullptr)
            return E_POINTER;
        const KSystem::KCriticalSectionLock lock(&m_csRead);
        *pTotal = *pAvailable = FileLength();
        return S_OK;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

// From here Request refuses new samples and a waiting WaitForNext wakes up. The queues are not
// emptied: the worker goes on with what it has, and the samples come back through WaitForNext.
// S_FALSE means a flush was already on.
STDMETHODIMP KGLDSFileSource::BeginFlush()
{
    const KSystem::KCriticalSectionLock lock(&m_csQueue);
    if (m_eventFlushing.IsSignaled())
        return S_FALSE;
    m_eventFlushing.SetSignal();
    return S_OK;
}

STDMETHODIMP KGLDSFileSource::EndFlush()
{
    const KSystem::KCriticalSectionLock lock(&m_csQueue);
    if (!m_eventFlushing.IsSignaled())
        return S_FALSE;
    m_eventFlushing.ResetSignal();
    return S_OK;
}

// The output pin --------------------------------------------------------------------------------

KGLDSFileSource::FileOutPin::FileOutPin(KGLDSFileSource *pFilter)
    : m_nRef(1), m_strName(L"Out"), m_pFilter(pFilter), m_bReaderAsked(false), m_pConnected(nullptr),
      m_bTypeValid(false)
{
    // The template for each type the pin offers: a byte stream in units of one byte, with no
    // format block. The subtype is null here and AddType fills it in.
    std::memset(&m_baseType, 0, sizeof(m_baseType));
    m_baseType.majortype = MEDIATYPE_Stream;
    m_baseType.subtype = GUID_NULL;
    m_baseType.bFixedSizeSamples = TRUE;
    m_baseType.bTemporalCompression = FALSE;
    m_baseType.lSampleSize = 1;
    m_baseType.formattype = GUID_NULL;
    std::memset(&m_connectionType, 0, sizeof(m_connectionType));
}

// Runs when the last holder lets go, which can be a media-type enumerator after the filter has
// given up its own reference.
KGLDSFileSource::FileOutPin::~FileOutPin()
{
    if (m_pConnected != nullptr)
        m_pConnected->Release();
    kglFreeMediaType(&m_connectionType);
    for (uint32_t i = 0; i < m_arrayTypes.GetLength(); ++i)
        kglDeleteMediaType(m_arrayTypes[i]);
}

// A plain structure copy is enough because the template has no format block or other pointer that
// two types would then share. The list owns the new type once Add succeeds; before that it is
// freed here.
bool KGLDSFileSource::FileOutPin::AddType(const GUID &subtype)
{
    AM_MEDIA_TYPE *pType = static_cast<AM_MEDIA_TYPE *>(::CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (pType == nullptr)
        return false;
    *pType = m_baseType;
    pType->subtype = subtype;
    if (m_arrayTypes.Add(pType) < 0)
    {
        ::CoTaskMemFree(pType);
        return false;
    }
    return true;
}

STDMETHODIMP KGLDSFileSource::FileOutPin::QueryInterface(REFIID riid, void **ppv)
{
    try
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IPin || riid == IID_IUnknown)
        {
            *ppv = static_cast<IPin *>(this);
            AddRef();
            return S_OK;
        }
        // The reader belongs to the filter, so the question goes on to it. The filter's answer
        // calls NoteReaderAsked, so a peer that asks the pin counts just like one that asks the
        // filter.
        if (m_pFilter != nullptr && (riid == kTimestampScalingId || riid == IID_IAsyncReader))
            return m_pFilter->QueryInterface(riid, ppv);
        return E_NOINTERFACE;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

STDMETHODIMP_(ULONG) KGLDSFileSource::FileOutPin::AddRef()
{
    return static_cast<ULONG>(KSystem::InterlockedAdd(&m_nRef, 1));
}

STDMETHODIMP_(ULONG) KGLDSFileSource::FileOutPin::Release()
{
    const int32_t n = KSystem::InterlockedSubtract(&m_nRef, 1);
    if (n == 0)
    {
        try
        {
            delete this;
        }
        catch (...)
        {
            // Nothing is left to report the failure to.
        }
    }
    return static_cast<ULONG>(n);
}

// Undoes a failed attempt. The copied type stays in memory, marked invalid, until the next
// AttemptConnection or the destructor frees it. The caller holds the pin lock.
void KGLDSFileSource::FileOutPin::DropConnection()
{
    m_bTypeValid = false;
    if (m_pConnected != nullptr)
        m_pConnected->Release();
    m_pConnected = nullptr;
}

// Tries one type with one peer. The connection and its type are stored before ReceiveConnection,
// so that a peer that asks this pin about them during the call gets an answer. Each failure after
// that point goes through DropConnection, which leaves the pin free for the next type. The caller
// holds the pin lock.
HRESULT KGLDSFileSource::FileOutPin::AttemptConnection(IPin *pPeer, const AM_MEDIA_TYPE *pType)
{
    PIN_DIRECTION direction = PINDIR_INPUT;
    // Two outputs cannot be joined. A peer that fails to tell its direction is still tried.
    if (SUCCEEDED(pPeer->QueryDirection(&direction)) && direction == PINDIR_OUTPUT)
        return VFW_E_INVALID_DIRECTION;
    pPeer->AddRef();
    if (m_pConnected != nullptr)
        m_pConnected->Release();
    m_pConnected = pPeer;
    kglFreeMediaType(&m_connectionType);
    if (FAILED(kglCopyMediaType(&m_connectionType, pType)))
    {
        DropConnection();
        return E_OUTOFMEMORY;
    }
    m_bTypeValid = true;
    // Cleared right before the handshake, so that a question left over from an earlier attempt
    // does not count for this peer.
    m_bReaderAsked = false;
    const HRESULT hr = pPeer->ReceiveConnection(this, pType);
    if (FAILED(hr))
    {
        DropConnection();
        return hr;
    }
    if (!m_bReaderAsked)
    {
        // A peer that never reads through the reader face cannot use this
        // pin: it would wait for pushed samples that never come.
        pPeer->Disconnect();
        DropConnection();
        return E_FAIL;
    }
    return hr;
}

// Offers the peer each type of the list until one is taken with S_OK. pPartial, when given,
// narrows the list. A null enumerator counts as an empty list, and the caller releases pEnum. The
// caller's lock stays held throughout.
HRESULT KGLDSFileSource::FileOutPin::TryTypeList(IPin *pPeer, const AM_MEDIA_TYPE *pPartial, IEnumMediaTypes *pEnum)
{
    if (pEnum == nullptr)
        return VFW_E_NO_ACCEPTABLE_TYPES;
    pEnum->Reset();
    HRESULT hrPass = VFW_E_NO_ACCEPTABLE_TYPES;
    bool bFirst = true;
    for (;;)
    {
        AM_MEDIA_TYPE *pType = nullptr;
        ULONG nFetched = 0;
        const HRESULT hrNext = pEnum->Next(1, &pType, &nFetched);
        if (bFirst && FAILED(hrNext))
            return VFW_E_NO_ACCEPTABLE_TYPES;
        bFirst = false;
        if (hrNext != S_OK || nFetched != 1 || pType == nullptr)
        {
            if (pType != nullptr)
                kglDeleteMediaType(pType);
            break;
        }
        bool bSkip = false;
        if (pPartial != nullptr)
        {
            // A null GUID in the partial type is a wildcard. Major type and subtype are the fields
            // compared; others do not rule a type out.
            if (pPartial->majortype != GUID_NULL && pType->majortype != pPartial->majortype)
                bSkip = true;
            if (pPartial->subtype != GUID_NULL && pType->subtype != pPartial->subtype)
                bSkip = true;
        }
        HRESULT hr = VFW_E_TYPE_NOT_ACCEPTED;
        if (!bSkip)
            hr = AttemptConnection(pPeer, pType);
        // Freed whether or not it was accepted, since AttemptConnection keeps its own copy.
        kglDeleteMediaType(pType);
        if (hr == S_OK)
            return S_OK;
        // Keeps the first error that says more than a plain refusal. If three types give
        // VFW_E_TYPE_NOT_ACCEPTED, E_OUTOFMEMORY and E_FAIL, the result is E_OUTOFMEMORY; plain
        // refusals alone leave VFW_E_NO_ACCEPTABLE_TYPES.
        if (hrPass == VFW_E_NO_ACCEPTABLE_TYPES && FAILED(hr) && hr != E_FAIL && hr != VFW_E_TYPE_NOT_ACCEPTED &&
            hr != E_INVALIDARG)
            hrPass = hr;
    }
    return hrPass;
}

// Joins the pin to an input. A complete media type is tried alone, with no fallback to others; a
// missing or partial one starts a search through both pins' type lists. The filter must be stopped
// and the pin unconnected.
STDMETHODIMP KGLDSFileSource::FileOutPin::Connect(IPin *pReceivePin, const AM_MEDIA_TYPE *pmt)
{
    try
    {
        if (pReceivePin == nullptr)
            return E_POINTER;
        const KSystem::KCriticalSectionLock lock(&m_pFilter->m_csPin);
        if (m_pConnected != nullptr)
            return VFW_E_ALREADY_CONNECTED;
        if (m_pFilter->m_nState != State_Stopped)
            return VFW_E_NOT_STOPPED;
        if (pmt != nullptr && !kglMediaTypeIsPartial(pmt))
            return AttemptConnection(pReceivePin, pmt);
        HRESULT hrResult = VFW_E_NO_ACCEPTABLE_TYPES;
        // The first pass goes through the types the peer prefers, the second through those found
        // by DetectMediaTypes. If both fail, the second pass's code is the one returned.
        for (int pass = 0; pass < 2; ++pass)
        {
            IEnumMediaTypes *pEnum = nullptr;
            if (pass == 0)
            {
                if (FAILED(pReceivePin->EnumMediaTypes(&pEnum)))
                    pEnum = nullptr;
            }
            else if (FAILED(EnumMediaTypes(&pEnum)))
                pEnum = nullptr;
            const HRESULT hr = TryTypeList(pReceivePin, pmt, pEnum);
            if (pEnum != nullptr)
                pEnum->Release();
            if (hr == S_OK)
                return S_OK;
            if (hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED)
                hrResult = hr;
        }
        return hrResult;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

STDMETHODIMP KGLDSFileSource::FileOutPin::ReceiveConnection(IPin *, const AM_MEDIA_TYPE *)
{
    return E_NOTIMPL;
}

STDMETHODIMP KGLDSFileSource::FileOutPin::Disconnect()
{
    const KSystem::KCriticalSectionLock lock(&m_pFilter->m_csPin);
    if (m_pFilter->m_nState != State_Stopped)
        return VFW_E_NOT_STOPPED;
    // The stored type is only marked invalid; its memory is freed by the next AttemptConnection or
    // the destructor. S_FALSE tells the caller that there was nothing to disconnect.
    m_bTypeValid = false;
    if (m_pConnected == nullptr)
        return S_FALSE;
    m_pConnected->Release();
    m_pConnected = nullptr;
    return S_OK;
}

STDMETHODIMP KGLDSFileSource::FileOutPin::ConnectedTo(IPin **ppPin)
{
    if (ppPin == nullptr)
        return E_POINTER;
    // The lock keeps another thread from releasing the peer between reading the pointer and taking
    // the caller's reference. Without a connection *ppPin is null.
    const KSystem::KCriticalSectionLock lock(&m_pFilter->m_csPin);
    *ppPin = m_pConnected;
    if (m_pConnected == nullptr)
        return VFW_E_NOT_CONNECTED;
    m_pConnected->AddRef();
    return S_OK;
}

STDMETHODIMP KGLDSFileSource::FileOutPin::ConnectionMediaType(AM_MEDIA_TYPE *pmt)
{
    if (pmt == nullptr)
        return E_POINTER;
    const KSystem::KCriticalSectionLock lock(&m_pFilter->m_csPin);
    if (m_pConnected == nullptr || !m_bTypeValid)
    {
        // Zeroed so that a caller that frees the type regardless of the result finds no stray
        // pointers in it.
        std::memset(pmt, 0, sizeof(*pmt));
        return VFW_E_NOT_CONNECTED;
    }
    return kglCopyMediaType(pmt, &m_connectionType);
}

STDMETHODIMP KGLDSFileSource::FileOutPin::QueryPinInfo(PIN_INFO *pInfo)
{
    if (pInfo == nullptr)
        return E_POINTER;
    // The caller gets a reference on the filter and must release it after use.
    pInfo->pFilter = m_pFilter;
    if (m_pFilter != nullptr)
        m_pFilter->AddRef();
    pInfo->dir = PINDIR_OUTPUT;
    CopyName(pInfo->achName, m_strName);
    return S_OK;
}

STDMETHODIMP KGLDSFileSource::FileOutPin::QueryDirection(PIN_DIRECTION *pPinDir)
{
    if (pPinDir == nullptr)
        return E_POINTER;
    *pPinDir = PINDIR_OUTPUT;
    return S_OK;
}

STDMETHODIMP KGLDSFileSource::FileOutPin::QueryId(LPWSTR *Id)
{
    if (Id == nullptr)
        return E_POINTER;
    // The count includes the terminator, which the copy below takes along: "Out" needs 4 units, 8
    // bytes. The caller frees the string with CoTaskMemFree.
    const size_t nUnits = m_strName.GetLength() + 1;
    *Id = static_cast<LPWSTR>(::CoTaskMemAlloc(nUnits * sizeof(WCHAR)));
    if (*Id == nullptr)
        return E_OUTOFMEMORY;
    std::memcpy(*Id, m_strName.GetLength() != 0 ? m_strName.GetBuffer() : L"", nUnits * sizeof(WCHAR));
    return S_OK;
}

STDMETHODIMP KGLDSFileSource::FileOutPin::QueryAccept(const AM_MEDIA_TYPE *)
{
    return E_NOTIMPL;
}

// The enumerator takes a reference on the pin, not on the filter, and the caller releases the
// enumerator.
STDMETHODIMP KGLDSFileSource::FileOutPin::EnumMediaTypes(IEnumMediaTypes **ppEnum)
{
    try
    {
        if (ppEnum == nullptr)
            return E_POINTER;
        *ppEnum = new KGLDSFileSource::EnumMediaTypes(this);
        return S_OK;
    }
    catch (...)
    {
        return E_OUTOFMEMORY;
    }
}

STDMETHODIMP KGLDSFileSource::FileOutPin::QueryInternalConnections(IPin **, ULONG *)
{
    return E_NOTIMPL;
}

// This call and the three after it travel downstream to input pins, so on an output pin they are
// answered as unexpected.
STDMETHODIMP KGLDSFileSource::FileOutPin::EndOfStream()
{
    return E_UNEXPECTED;
}

STDMETHODIMP KGLDSFileSource::FileOutPin::BeginFlush()
{
    return E_UNEXPECTED;
}

STDMETHODIMP KGLDSFileSource::FileOutPin::EndFlush()
{
    return E_UNEXPECTED;
}

STDMETHODIMP KGLDSFileSource::FileOutPin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double)
{
    return E_UNEXPECTED;
}

// The pin enumerator ----------------------------------------------------------------------------

KGLDSFileSource::EnumOutPins::EnumOutPins(KGLDSFileSource *pFilter) : KGLDSEnumerator(pFilter) {}

KGLDSFileSource::EnumOutPins::~EnumOutPins() = default;

STDMETHODIMP KGLDSFileSource::EnumOutPins::Next(ULONG cPins, IPin **ppPins, ULONG *pcFetched)
{
    if (ppPins == nullptr)
        return E_POINTER;
    // Without a counter a caller asking for several pins could not learn how many it got, so the
    // null is accepted for a single pin at most.
    if (pcFetched == nullptr && cPins > 1)
        return E_INVALIDARG;
    if (pcFetched != nullptr)
        *pcFetched = 0;
    if (cPins == 0)
        return S_OK;
    // The position moves on even when nothing is left, and the filter has one pin, at position 0.
    // Asked for 3 pins from the start, this returns one pin, a count of 1 and S_FALSE; the next
    // call returns no pin.
    const uint32_t nWas = m_nPosition++;
    if (nWas >= 1 || m_pOwner->m_pPin == nullptr)
        return S_FALSE;
    m_pOwner->m_pPin->AddRef();
    ppPins[0] = m_pOwner->m_pPin;
    if (pcFetched != nullptr)
        *pcFetched = 1;
    return cPins == 1 ? S_OK : S_FALSE;
}

STDMETHODIMP KGLDSFileSource::EnumOutPins::Skip(ULONG cPins)
{
    SkipPositions(cPins);
    // Standing right after the single pin is still success: from the start, Skip(1) gives position
    // 1 and S_OK, Skip(2) gives 2 and S_FALSE.
    return m_nPosition > 1 ? S_FALSE : S_OK;
}

// The media-type enumerator ------------------------------------------------------------------------

KGLDSFileSource::EnumMediaTypes::EnumMediaTypes(FileOutPin *pPin) : KGLDSEnumerator(pPin) {}

KGLDSFileSource::EnumMediaTypes::~EnumMediaTypes() = default;

// Each type returned is a separate copy that the caller frees. If memory runs out midway, the
// copies made so far are still delivered, the position stands after them and the result is
// S_FALSE.
STDMETHODIMP KGLDSFileSource::EnumMediaTypes::Next(ULONG cTypes, AM_MEDIA_TYPE **ppTypes, ULONG *pcFetched)
{
    if (ppTypes == nullptr)
        return E_POINTER;
    const uint32_t nCount = m_pOwner->GetTypeCount();
    // A null counter is accepted only if the request can be met in full. With 3 types and position
    // 2, asking for 2 gives 4 > 3 and is refused. The sum is made in 64 bits so that a huge cTypes
    // cannot wrap around and pass.
    if (pcFetched == nullptr && static_cast<uint64_t>(m_nPosition) + cTypes > nCount)
        return E_INVALIDARG;
    ULONG nCopied = 0;
    while (nCopied < cTypes && m_nPosition < nCount)
    {
        AM_MEDIA_TYPE *pCopy = static_cast<AM_MEDIA_TYPE *>(::CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
        if (pCopy == nullptr)
            break;
        if (FAILED(kglCopyMediaType(pCopy, m_pOwner->GetType(m_nPosition))))
        {
            ::CoTaskMemFree(pCopy);
            break;
        }
        ppTypes[nCopied++] = pCopy;
        ++m_nPosition;
    }
    if (pcFetched != nullptr)
        *pcFetched = nCopied;
    return nCopied == cTypes ? S_OK : S_FALSE;
}

STDMETHODIMP KGLDSFileSource::EnumMediaTypes::Skip(ULONG cTypes)
{
    SkipPositions(cTypes);
    // Position equal to the count means that exactly the last type was skipped, which still
    // succeeds; only going beyond it gives S_FALSE.
    return m_nPosition > m_pOwner->GetTypeCount() ? S_FALSE : S_OK;
}

} // namespace KovaraGL
