// Support of the DirectShow renderer's tests and benchmark: a media type of
// a VIDEOINFOHEADER, and small COM stand-ins for what a graph gives a
// renderer: a sample, a reference clock whose time the test sets, a graph
// that records the events sent to it, and an upstream output pin (with a
// seeking face that counts its calls).
#pragma once

#include "win32/kovaragl/kgl_media_win32.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace dshow_test {

// Reference counting shared by the stand-ins; they are made with new and
// held by the test with one reference.
template <class Face> class Counted : public Face
{
public:
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_nRef); }
    // Deletes the object when the last reference goes, so a caller must not touch it after giving
    // up its own.
    STDMETHODIMP_(ULONG) Release() override
    {
        // The new count is kept in a local because m_nRef no longer exists once the object has
        // deleted itself.
        const long n = --m_nRef;
        if (n == 0)
            delete this;
        return static_cast<ULONG>(n);
    }
    long RefCount() const { return m_nRef; }

protected:
    // Virtual so that the delete in Release runs the derived class's destructor and frees its
    // members.
    virtual ~Counted() {}
    // Starts at one, the reference of whoever called new; a single Release without any AddRef
    // destroys the object.
    std::atomic<long> m_nRef{1};
};

// A video media type with its VIDEOINFOHEADER block.
struct VideoType
{
    AM_MEDIA_TYPE mt;
    VIDEOINFOHEADER vih;

    VideoType(const GUID &subtype, int32_t width, int32_t height, uint16_t bits, uint32_t compression = BI_RGB)
    {
        std::memset(&mt, 0, sizeof(mt));
        std::memset(&vih, 0, sizeof(vih));
        mt.majortype = MEDIATYPE_Video;
        mt.subtype = subtype;
        mt.formattype = FORMAT_VideoInfo;
        mt.bFixedSizeSamples = TRUE;
        mt.cbFormat = sizeof(vih);
        // The format block is a member, not a CoTaskMemAlloc block. It must not be freed through
        // the media type, and mt is usable only while this object lives.
        mt.pbFormat = reinterpret_cast<BYTE *>(&vih);
        // In units of 100 ns, so about 30 frames a second.
        vih.AvgTimePerFrame = 333333;
        vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih.bmiHeader.biWidth = width;
        vih.bmiHeader.biHeight = height;
        vih.bmiHeader.biPlanes = 1;
        vih.bmiHeader.biBitCount = bits;
        vih.bmiHeader.biCompression = compression;
        // A negative height marks a top-down picture; the byte count needs its magnitude. For 4 x
        // -2 at 32 bits the size is 4 * 4 * 2 = 32.
        const int32_t lines = height < 0 ? -height : height;
        vih.bmiHeader.biSizeImage = static_cast<DWORD>(width * (bits / 8) * lines);
        mt.lSampleSize = vih.bmiHeader.biSizeImage;
    }
    // A memberwise copy would leave pbFormat pointing into the other object, so it is turned to
    // this object's own block.
    VideoType(const VideoType &other) : mt(other.mt), vih(other.vih) { mt.pbFormat = reinterpret_cast<BYTE *>(&vih); }
    VideoType &operator=(const VideoType &) = delete;
};

// Puts the four characters into the first field of the GUID pattern that FOURCC video subtypes
// share, the first character lowest: "YUY2" gives Data1 0x32595559. The code must have at least
// four characters.
inline GUID Fourcc(const char *code)
{
    GUID guid = {0, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    // The step through uint8_t keeps a character above 0x7F from being sign-extended over the
    // other three bytes.
    guid.Data1 = static_cast<uint32_t>(static_cast<uint8_t>(code[0])) |
                 static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 8 |
                 static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 16 |
                 static_cast<uint32_t>(static_cast<uint8_t>(code[3])) << 24;
    return guid;
}

// A sample over its own bytes; times and a changed type are optional.
class FakeSample : public Counted<IMediaSample>
{
public:
    explicit FakeSample(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}

    void SetTimes(REFERENCE_TIME tStart, REFERENCE_TIME tStop)
    {
        m_bTimes = true;
        m_tStart = tStart;
        m_tStop = tStop;
    }
    // Keeps the pointer only, so the type and its format block must outlive every later
    // GetMediaType call. Null takes the change back.
    void SetChangedType(const AM_MEDIA_TYPE *pType) { m_pType = pType; }
    void SetDiscontinuity(bool b) { m_bDiscontinuity = b; }

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IMediaSample) {
            *ppv = static_cast<IMediaSample *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP GetPointer(BYTE **ppBuffer) override
    {
        *ppBuffer = m_bytes.data();
        return S_OK;
    }
    // The buffer size and the actual data length are both the whole vector; a sample that is only
    // partly filled cannot be expressed.
    STDMETHODIMP_(long) GetSize() override { return static_cast<long>(m_bytes.size()); }
    STDMETHODIMP GetTime(REFERENCE_TIME *pStart, REFERENCE_TIME *pEnd) override
    {
        // Until SetTimes is called the sample has no time stamps, and the two outputs are left
        // untouched.
        if (!m_bTimes)
            return VFW_E_SAMPLE_TIME_NOT_SET;
        *pStart = m_tStart;
        *pEnd = m_tStop;
        return S_OK;
    }
    STDMETHODIMP SetTime(REFERENCE_TIME *, REFERENCE_TIME *) override { return E_NOTIMPL; }
    STDMETHODIMP IsSyncPoint() override { return S_OK; }
    STDMETHODIMP SetSyncPoint(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP IsPreroll() override { return S_FALSE; }
    STDMETHODIMP SetPreroll(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP_(long) GetActualDataLength() override { return static_cast<long>(m_bytes.size()); }
    STDMETHODIMP SetActualDataLength(long) override { return E_NOTIMPL; }
    // Without a changed type the result is S_FALSE and a null pointer, which means the format
    // stays as it was. Otherwise the caller gets a copy of its own and has to free both the format
    // block and the structure.
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **ppType) override
    {
        *ppType = nullptr;
        if (m_pType == nullptr)
            return S_FALSE;
        AM_MEDIA_TYPE *pCopy = static_cast<AM_MEDIA_TYPE *>(::CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
        *pCopy = *m_pType;
        // The format block needs its own allocation: sharing the original's pointer would make the
        // caller free memory that belongs to the test's type.
        pCopy->pbFormat = static_cast<BYTE *>(::CoTaskMemAlloc(m_pType->cbFormat));
        std::memcpy(pCopy->pbFormat, m_pType->pbFormat, m_pType->cbFormat);
        *ppType = pCopy;
        return S_OK;
    }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
    STDMETHODIMP IsDiscontinuity() override { return m_bDiscontinuity ? S_OK : S_FALSE; }
    STDMETHODIMP SetDiscontinuity(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP GetMediaTime(LONGLONG *, LONGLONG *) override { return E_NOTIMPL; }
    STDMETHODIMP SetMediaTime(LONGLONG *, LONGLONG *) override { return E_NOTIMPL; }

    // GetPointer hands out this vector's storage, so resizing it while a renderer holds the
    // pointer would leave that pointer dangling.
    std::vector<uint8_t> m_bytes;

private:
    bool m_bTimes = false;
    REFERENCE_TIME m_tStart = 0;
    REFERENCE_TIME m_tStop = 0;
    const AM_MEDIA_TYPE *m_pType = nullptr;
    bool m_bDiscontinuity = false;
};

// A clock whose time the test sets; advice events are set when the time
// reaches them (Advance) and counted.
class FakeClock : public Counted<IReferenceClock>
{
public:
    // Moves the clock and fires each pending request whose time is reached. A request at 100 stays
    // pending at 99 and fires at 100. It fires once: setting the time back does not arm it again.
    void SetTime(REFERENCE_TIME t)
    {
        std::vector<HANDLE> due;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_tNow = t;
            for (Advice &a : m_advice)
                if (a.cookie != 0 && a.at <= t) {
                    due.push_back(a.event);
                    // A zero cookie marks the request as finished; the entry itself stays in the
                    // list.
                    a.cookie = 0;
                }
        }
        // The events are set after the mutex is released, so a thread they wake can call GetTime
        // or Unadvise at once without waiting for this one.
        for (HANDLE h : due)
            ::SetEvent(h);
    }
    // Counts the requests that have neither fired nor been cancelled.
    size_t PendingAdvice()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const Advice &a : m_advice)
            n += a.cookie != 0 ? 1 : 0;
        return n;
    }
    // Gives the time of the newest request even if it has fired or been cancelled, since entries
    // are never removed; -1 means that none was ever made.
    REFERENCE_TIME LastAdviceTime()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_advice.empty() ? -1 : m_advice.back().at;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IReferenceClock) {
            *ppv = static_cast<IReferenceClock *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP GetTime(REFERENCE_TIME *pTime) override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        *pTime = m_tNow;
        return S_OK;
    }
    // Records the request for base + offset, so 1000 and 200 give 1200. The event is not set here
    // even when that time has already passed; only the next SetTime looks at it.
    STDMETHODIMP AdviseTime(REFERENCE_TIME base, REFERENCE_TIME offset, HEVENT hEvent, DWORD_PTR *pCookie) override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // The counter is raised before use, so cookies start at 1 and 0 stays free as the mark of
        // a finished request.
        m_advice.push_back({base + offset, reinterpret_cast<HANDLE>(hEvent), ++m_nNextCookie});
        *pCookie = m_nNextCookie;
        return S_OK;
    }
    STDMETHODIMP AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR *) override { return E_NOTIMPL; }
    // Cancels by clearing the cookie, which keeps the entry visible to LastAdviceTime. An unknown
    // or already finished cookie changes nothing and still gives S_OK.
    STDMETHODIMP Unadvise(DWORD_PTR cookie) override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (Advice &a : m_advice)
            if (a.cookie == cookie)
                a.cookie = 0;
        return S_OK;
    }

private:
    struct Advice
    {
        REFERENCE_TIME at;
        HANDLE event;
        DWORD_PTR cookie;
    };
    // Guards the time, the requests and the cookie counter, so the test can move the clock while
    // another thread reads it or asks for advice.
    std::mutex m_mutex;
    REFERENCE_TIME m_tNow = 0;
    std::vector<Advice> m_advice;
    DWORD_PTR m_nNextCookie = 0;
};

// A graph that hands out its event sink and records what is sent to it.
class FakeGraph : public Counted<IFilterGraph>, public IMediaEventSink
{
public:
    struct Event
    {
        long code;
        LONG_PTR param1;
        LONG_PTR param2;
    };

    // Returns a copy made under the lock, so the caller can walk it while further events arrive.
    std::vector<Event> Events()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // Counts over the copy from Events and takes no lock of its own; holding m_mutex here would
    // deadlock, as it is not recursive.
    int Count(long code)
    {
        int n = 0;
        for (const Event &e : Events())
            n += e.code == code ? 1 : 0;
        return n;
    }

    // The two interfaces are separate base subobjects, so each needs its own cast for the right
    // pointer. IUnknown is answered through the IFilterGraph base every time, because COM compares
    // that pointer to tell whether two interfaces belong to one object.
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IFilterGraph)
            *ppv = static_cast<IFilterGraph *>(this);
        else if (riid == IID_IMediaEventSink)
            *ppv = static_cast<IMediaEventSink *>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // IMediaEventSink brings its own pure AddRef and Release. Overriding them here serves both
    // bases and sends them to the one shared count, so a reference taken through either face keeps
    // the whole object alive.
    STDMETHODIMP_(ULONG) AddRef() override { return Counted<IFilterGraph>::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return Counted<IFilterGraph>::Release(); }
    STDMETHODIMP AddFilter(IBaseFilter *, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP RemoveFilter(IBaseFilter *) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFilters(IEnumFilters **) override { return E_NOTIMPL; }
    STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter **) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectDirect(IPin *, IPin *, const AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
    STDMETHODIMP Reconnect(IPin *) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect(IPin *) override { return E_NOTIMPL; }
    STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }
    // Parameters are stored as bare numbers; whatever they may point to is neither copied nor
    // freed.
    STDMETHODIMP Notify(long code, LONG_PTR param1, LONG_PTR param2) override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({code, param1, param2});
        return S_OK;
    }

private:
    std::mutex m_mutex;
    std::vector<Event> m_events;
};

// An output pin upstream of the renderer.  With seeking, it answers
// IMediaSeeking in media time: identity conversions, a fixed stop position
// and current position, and a count of the calls it got.
class FakeUpstreamPin : public Counted<IPin>, public IMediaSeeking
{
public:
    // The flag decides only whether QueryInterface gives out IMediaSeeking. Without it the pin
    // looks like one that cannot seek.
    explicit FakeUpstreamPin(bool bSeeking) : m_bSeeking(bSeeking) {}

    // Five seconds in units of 100 ns; it serves as the duration as well as the stop position.
    REFERENCE_TIME m_tStop = 50000000;
    REFERENCE_TIME m_tCurrent = 1234;
    // Atomic, so calls arriving on another thread are counted while the test reads the number.
    std::atomic<int> m_nSeekingCalls{0};

    // IUnknown goes through the IPin base every time, which keeps the object's identity the same
    // whichever interface was asked. Asking for IMediaSeeking is not itself counted in
    // m_nSeekingCalls.
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IPin)
            *ppv = static_cast<IPin *>(this);
        else if (m_bSeeking && riid == IID_IMediaSeeking)
            *ppv = static_cast<IMediaSeeking *>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return Counted<IPin>::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return Counted<IPin>::Release(); }

    // IPin: only the direction matters to the renderer.
    STDMETHODIMP Connect(IPin *, const AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
    STDMETHODIMP ReceiveConnection(IPin *, const AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect() override { return S_OK; }
    STDMETHODIMP ConnectedTo(IPin **) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
    STDMETHODIMP QueryPinInfo(PIN_INFO *) override { return E_NOTIMPL; }
    STDMETHODIMP QueryDirection(PIN_DIRECTION *pDir) override
    {
        *pDir = PINDIR_OUTPUT;
        return S_OK;
    }
    STDMETHODIMP QueryId(LPWSTR *) override { return E_NOTIMPL; }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes **) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin **, ULONG *) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return E_NOTIMPL; }
    STDMETHODIMP BeginFlush() override { return E_NOTIMPL; }
    STDMETHODIMP EndFlush() override { return E_NOTIMPL; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_NOTIMPL; }

    // IMediaSeeking.
    STDMETHODIMP GetCapabilities(DWORD *) override { return Tally(E_NOTIMPL); }
    STDMETHODIMP CheckCapabilities(DWORD *) override { return Tally(E_NOTIMPL); }
    STDMETHODIMP IsFormatSupported(const GUID *) override { return Tally(E_NOTIMPL); }
    STDMETHODIMP QueryPreferredFormat(GUID *) override { return Tally(E_NOTIMPL); }
    STDMETHODIMP GetTimeFormat(GUID *) override { return Tally(E_NOTIMPL); }
    STDMETHODIMP IsUsingTimeFormat(const GUID *) override { return Tally(E_NOTIMPL); }
    STDMETHODIMP SetTimeFormat(const GUID *) override { return Tally(E_NOTIMPL); }
    STDMETHODIMP GetDuration(LONGLONG *pDuration) override
    {
        *pDuration = m_tStop;
        return Tally(S_OK);
    }
    STDMETHODIMP GetStopPosition(LONGLONG *pStop) override
    {
        *pStop = m_tStop;
        return Tally(S_OK);
    }
    STDMETHODIMP GetCurrentPosition(LONGLONG *pCurrent) override
    {
        *pCurrent = m_tCurrent;
        return Tally(S_OK);
    }
    // Both format GUIDs are ignored and the value passes through: 1234 comes back as 1234.
    STDMETHODIMP ConvertTimeFormat(LONGLONG *pTarget, const GUID *, LONGLONG source, const GUID *) override
    {
        *pTarget = source;
        return Tally(S_OK);
    }
    STDMETHODIMP SetPositions(LONGLONG *, DWORD, LONGLONG *, DWORD) override { return Tally(E_NOTIMPL); }
    STDMETHODIMP GetPositions(LONGLONG *, LONGLONG *) override { return Tally(E_NOTIMPL); }
    STDMETHODIMP GetAvailable(LONGLONG *, LONGLONG *) override { return Tally(E_NOTIMPL); }
    // Accepts any rate but does not keep it.
    STDMETHODIMP SetRate(double) override { return Tally(S_OK); }
    STDMETHODIMP GetRate(double *) override { return Tally(E_NOTIMPL); }
    STDMETHODIMP GetPreroll(LONGLONG *) override { return Tally(E_NOTIMPL); }

private:
    // Every IMediaSeeking method returns through here, the unimplemented ones too, so the count
    // shows each call that reached the pin whatever its result.
    HRESULT Tally(HRESULT hr)
    {
        ++m_nSeekingCalls;
        return hr;
    }
    bool m_bSeeking;
};

// A picture of width x lines of bytes per pixel: byte i is (i * 7 + salt).
inline std::vector<uint8_t> Pattern(size_t bytes, int salt = 0)
{
    std::vector<uint8_t> out(bytes);
    // The value wraps at 256: with salt 0, byte 37 is 259 - 256 = 3. As 7 is odd, any 256 bytes in
    // a row hold every value once before the pattern repeats.
    for (size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(salt));
    return out;
}

} // namespace dshow_test
