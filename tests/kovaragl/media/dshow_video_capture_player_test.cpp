// The video capture player.  This system has no video input device, so the
// device discovery finds none; the rest runs on a test capture device: a
// filter with one output pin that pushes flat RGB24 frames from the
// system's memory allocator, and a stream configuration of three
// capabilities of which one is a VIDEOINFOHEADER format.  Its formats are
// listed, an unlisted format fails, the listed one renders into the
// engine's renderer and its frames show in GetVideoSize and DrawVideo, a
// stop ends a frame's wait in the renderer, a record stays usable after
// Close, and the capture front end reaches the capture player through a
// cast.
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_buffer.h"
#include "common/kovaragl/kgl_startup.h"
#include "common/kovaragl/media/kgl_media_player.h"
#include "tests/kovara/thread_test_support.h"
#include "tests/support/kovaragl/dshow_graph_lock.h"
#include "tests/support/kovaragl/dshow_test_support.h"
#include "win32/kovaragl/kgl_dshow_renderer_filter.h"
#include "win32/kovaragl/kgl_dshow_renderer_pin.h"
#include "win32/kovaragl/kgl_dshow_video_capture_player.h"
#include "win32/kovaragl/kgl_media_win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace KovaraGL;
using dshow_test::Counted;
using ThreadTest::WaitUntil;

namespace {

// A row of 32 RGB24 pixels is 96 bytes, a multiple of four, so a bitmap row needs no padding and
// width * height * 3 = 2304 bytes is the exact frame size used for the samples and the allocator.
constexpr int32_t kWidth = 32;
constexpr int32_t kHeight = 24;
// In units of 100 ns: 10000000 / 333333 gives 30.00003 frames a second, which the format test
// compares with 30 to within 0.001.
constexpr REFERENCE_TIME kFrameTime = 333333;

// The grey level of every byte of frame n.
uint8_t FrameLevel(uint32_t n)
{
    // Frame 0 gives 16, frame 1 gives 40, frame 9 gives 232 and frame 10 wraps to 32; the levels
    // repeat after 28 frames. The result stays within 16 to 232, so it fits a byte and never
    // equals the black that DrawnLevels clears to.
    return static_cast<uint8_t>(16 + (n * 24) % 224);
}

// The caller owns the result. Both the structure and its format block come from CoTaskMemAlloc,
// because whoever receives a media type through COM frees both with CoTaskMemFree.
AM_MEDIA_TYPE *NewType(const GUID &formatType, uint32_t nFormatBytes, int32_t width, int32_t height)
{
    AM_MEDIA_TYPE *pType = static_cast<AM_MEDIA_TYPE *>(::CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    // Zeroing also leaves pUnk null, which is why FreeType has just the two blocks to free.
    std::memset(pType, 0, sizeof(*pType));
    pType->majortype = MEDIATYPE_Video;
    pType->subtype = MEDIASUBTYPE_RGB24;
    pType->formattype = formatType;
    pType->bFixedSizeSamples = TRUE;
    pType->lSampleSize = static_cast<ULONG>(width * height * 3);
    pType->cbFormat = nFormatBytes;
    pType->pbFormat = static_cast<BYTE *>(::CoTaskMemAlloc(nFormatBytes));
    std::memset(pType->pbFormat, 0, nFormatBytes);
    // The header is filled only if the block can hold it and the type names this layout. The
    // 40-byte capability of GetStreamCaps names FORMAT_VideoInfo but is too short, so its block
    // stays zeroed instead of being overrun.
    if (nFormatBytes >= sizeof(VIDEOINFOHEADER) && formatType == FORMAT_VideoInfo)
    {
        VIDEOINFOHEADER *pInfo = reinterpret_cast<VIDEOINFOHEADER *>(pType->pbFormat);
        pInfo->AvgTimePerFrame = kFrameTime;
        pInfo->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        pInfo->bmiHeader.biWidth = width;
        // A positive height means a bottom-up bitmap. The frames are flat, so the row order cannot
        // show in the picture.
        pInfo->bmiHeader.biHeight = height;
        pInfo->bmiHeader.biPlanes = 1;
        pInfo->bmiHeader.biBitCount = 24;
        pInfo->bmiHeader.biCompression = BI_RGB;
        pInfo->bmiHeader.biSizeImage = pType->lSampleSize;
    }
    return pType;
}

void FreeType(AM_MEDIA_TYPE *pType)
{
    // Accepts null, such as the type GetStreamCaps hands out for an index out of range.
    if (pType == nullptr)
        return;
    ::CoTaskMemFree(pType->pbFormat);
    ::CoTaskMemFree(pType);
}

// The connection type: the VIDEOINFOHEADER capability.
AM_MEDIA_TYPE *ConnectionType()
{
    return NewType(FORMAT_VideoInfo, sizeof(VIDEOINFOHEADER), kWidth, kHeight);
}

class CaptureFilter;

// Hands out one media type once.
class OneTypeEnum : public Counted<IEnumMediaTypes>
{
public:
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes)
        {
            *ppv = static_cast<IEnumMediaTypes *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Gives at most one type, whatever n is. A first call with n = 1 returns S_OK and the type,
    // the next S_FALSE and none; a first call with n = 3 fetches one and returns S_FALSE because
    // fewer came than were asked for.
    STDMETHODIMP Next(ULONG n, AM_MEDIA_TYPE **ppTypes, ULONG *pFetched) override
    {
        ULONG got = 0;
        if (n > 0 && !m_bGiven)
        {
            // A fresh allocation for each hand-out, since the caller frees what it gets.
            ppTypes[0] = ConnectionType();
            m_bGiven = true;
            got = 1;
        }
        if (pFetched != nullptr)
            *pFetched = got;
        return got == n ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG) override { return S_FALSE; }
    STDMETHODIMP Reset() override
    {
        // After a reset the same type is handed out once more.
        m_bGiven = false;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumMediaTypes **) override { return E_NOTIMPL; }

private:
    bool m_bGiven = false;
};

// The capture pin: connects with RGB24 frames, gets its samples from the
// system's memory allocator and pushes them from a thread of its own while
// its filter runs.  It tells its category and its stream configuration.
class CapturePin : public IPin, public IKsPropertySet, public IAMStreamConfig
{
public:
    // The filter pointer is kept without a reference: the pin is a member of the filter and shares
    // its count, so counting here would keep the filter alive for good.
    explicit CapturePin(CaptureFilter *pFilter) : m_pFilter(pFilter) {}

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IPin.
    STDMETHODIMP Connect(IPin *pReceive, const AM_MEDIA_TYPE *pType) override
    {
        // Connects in steps: offer the type to the input pin, get its IMemInputPin, agree on an
        // allocator, and store the members last. A failure on the way therefore leaves this pin
        // unconnected, and the input pin is told to disconnect once it has accepted.
        if (pReceive == nullptr)
            return E_POINTER;
        if (m_pConnected != nullptr)
            return VFW_E_ALREADY_CONNECTED;
        // A null type or a null major type means the graph leaves the choice to the pin. Of a
        // given type the major type alone is checked; the offer below is the pin's own in each
        // case.
        if (pType != nullptr && pType->majortype != GUID_NULL && pType->majortype != MEDIATYPE_Video)
            return VFW_E_TYPE_NOT_ACCEPTED;
        AM_MEDIA_TYPE *pOffer = ConnectionType();
        // The receiver has to copy what it wants to keep of the offer, because the offer is freed
        // as soon as the call returns.
        HRESULT hr = pReceive->ReceiveConnection(this, pOffer);
        FreeType(pOffer);
        if (FAILED(hr))
            return VFW_E_NO_ACCEPTABLE_TYPES;
        IMemInputPin *pInput = nullptr;
        if (FAILED(pReceive->QueryInterface(IID_IMemInputPin, reinterpret_cast<void **>(&pInput))))
        {
            // The input pin has already accepted the connection at this point, so it must be
            // undone there, or the pin would stay connected to a source that gave up.
            pReceive->Disconnect();
            return E_NOINTERFACE;
        }
        IMemAllocator *pAllocator = nullptr;
        hr = ::CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                reinterpret_cast<void **>(&pAllocator));
        // Two buffers of 32 * 24 * 3 = 2304 bytes, with alignment 1 and no prefix. With two, one
        // frame can be filled while the renderer still holds another.
        ALLOCATOR_PROPERTIES wanted = {2, kWidth * kHeight * 3, 1, 0};
        ALLOCATOR_PROPERTIES actual = {};
        // The order of the tests matters: if creating the allocator failed, the short circuit
        // keeps the null pointer from being used. The FALSE tells the input pin that the samples
        // are not read-only.
        if (FAILED(hr) || FAILED(pAllocator->SetProperties(&wanted, &actual)) ||
            FAILED(pInput->NotifyAllocator(pAllocator, FALSE)))
        {
            if (pAllocator != nullptr)
                pAllocator->Release();
            pInput->Release();
            pReceive->Disconnect();
            return E_FAIL;
        }
        // Only the connected pin needs a new reference. Those from QueryInterface and
        // CoCreateInstance pass into the members and are given up in Disconnect.
        pReceive->AddRef();
        m_pConnected = pReceive;
        m_pInput = pInput;
        m_pAllocator = pAllocator;
        return S_OK;
    }
    STDMETHODIMP ReceiveConnection(IPin *, const AM_MEDIA_TYPE *) override { return E_UNEXPECTED; }
    STDMETHODIMP Disconnect() override
    {
        // Drops this side of the connection alone, as DirectShow disconnects the two pins
        // separately. An unconnected pin answers S_FALSE, so the filter's destructor can call this
        // in either state.
        if (m_pConnected == nullptr)
            return S_FALSE;
        // The streaming thread uses the allocator and the input pin without a lock, so it must
        // have ended, through Halt, before these are released.
        m_pAllocator->Release();
        m_pInput->Release();
        m_pConnected->Release();
        m_pAllocator = nullptr;
        m_pInput = nullptr;
        m_pConnected = nullptr;
        return S_OK;
    }
    STDMETHODIMP ConnectedTo(IPin **ppPin) override
    {
        *ppPin = m_pConnected;
        // The out pointer is already null here, so a caller that ignores the error code still
        // finds no stale pin. On success the caller gets a reference of its own.
        if (m_pConnected == nullptr)
            return VFW_E_NOT_CONNECTED;
        m_pConnected->AddRef();
        return S_OK;
    }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE *pType) override
    {
        if (m_pConnected == nullptr)
            return VFW_E_NOT_CONNECTED;
        // The structure is copied flat and only its outer block is freed, so the format block
        // passes to the caller, who frees it. Using FreeType here would leave the caller with a
        // dangling pbFormat.
        AM_MEDIA_TYPE *pCopy = ConnectionType();
        *pType = *pCopy;
        ::CoTaskMemFree(pCopy);
        return S_OK;
    }
    STDMETHODIMP QueryPinInfo(PIN_INFO *pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION *pDirection) override
    {
        *pDirection = PINDIR_OUTPUT;
        return S_OK;
    }
    STDMETHODIMP QueryId(LPWSTR *ppId) override
    {
        *ppId = static_cast<LPWSTR>(::CoTaskMemAlloc(sizeof(L"Capture")));
        // The size of the literal includes its terminating zero, so the copy is a complete string;
        // the caller frees it with CoTaskMemFree.
        std::memcpy(*ppId, L"Capture", sizeof(L"Capture"));
        return S_OK;
    }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE *pType) override
    {
        return pType != nullptr && pType->majortype == MEDIATYPE_Video ? S_OK : S_FALSE;
    }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes **ppEnum) override
    {
        *ppEnum = new OneTypeEnum();
        return S_OK;
    }
    STDMETHODIMP QueryInternalConnections(IPin **, ULONG *) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
    STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    // IKsPropertySet: the pin's category.
    STDMETHODIMP Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID pData, DWORD nData, DWORD *pReturned) override
    {
        // The system's capture graph builder reads this property to match a pin with the category
        // it is asked for.
        if (set != AMPROPSETID_Pin || id != AMPROPERTY_PIN_CATEGORY)
            return E_PROP_ID_UNSUPPORTED;
        // The size is told before the buffer is checked, so a call without a buffer still learns
        // how many bytes are needed although it returns E_POINTER.
        if (pReturned != nullptr)
            *pReturned = sizeof(GUID);
        if (pData == nullptr || nData < sizeof(GUID))
            return E_POINTER;
        std::memcpy(pData, &PIN_CATEGORY_CAPTURE, sizeof(GUID));
        return S_OK;
    }
    STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD *pSupport) override
    {
        if (set != AMPROPSETID_Pin || id != AMPROPERTY_PIN_CATEGORY)
            return E_PROP_ID_UNSUPPORTED;
        *pSupport = KSPROPERTY_SUPPORT_GET;
        return S_OK;
    }

    // IAMStreamConfig: three capabilities, only index 1 a VIDEOINFOHEADER.
    STDMETHODIMP SetFormat(AM_MEDIA_TYPE *pType) override
    {
        // Counts each call, whatever the type, so a test can tell that a refused format never
        // reached the device. The type itself is not kept: GetFormat and Connect go on using
        // ConnectionType.
        m_nSetFormats++;
        m_bSetVideoInfo =
            pType != nullptr && pType->formattype == FORMAT_VideoInfo && pType->cbFormat >= sizeof(VIDEOINFOHEADER);
        return S_OK;
    }
    STDMETHODIMP GetFormat(AM_MEDIA_TYPE **ppType) override
    {
        *ppType = ConnectionType();
        return S_OK;
    }
    STDMETHODIMP GetNumberOfCapabilities(int *pCount, int *pSize) override
    {
        *pCount = 3;
        *pSize = m_nCapsSize;
        return S_OK;
    }
    STDMETHODIMP GetStreamCaps(int index, AM_MEDIA_TYPE **ppType, BYTE *pCaps) override
    {
        // The capability record is left all zero, so what ReadFormats lists for this device has to
        // come from the media type.
        if (pCaps != nullptr)
            std::memset(pCaps, 0, 128);
        switch (index)
        {
        // The block stays zeroed, because NewType fills in a header for FORMAT_VideoInfo only.
        case 0:
            *ppType = NewType(FORMAT_VideoInfo2, 112, 64, 48);
            return S_OK;
        case 1:
            *ppType = ConnectionType();
            return S_OK;
        case 2:
            // A block too short for a VIDEOINFOHEADER.
            *ppType = NewType(FORMAT_VideoInfo, 40, 16, 16);
            return S_OK;
        // Capabilities run from 0 to 2; for another index the out pointer is cleared so that the
        // caller has nothing to free.
        default:
            *ppType = nullptr;
            return E_INVALIDARG;
        }
    }

    // Pushing frames.  The streaming thread starts with the first Run and
    // delivers while the filter runs; a pause only withholds frames (a live
    // source sends nothing while paused), because the graph pauses the
    // renderer first and a paused renderer keeps a frame's Receive waiting
    // until it runs or stops: waiting for the thread there would never end.
    // Stop ends the thread once the renderer, stopped before its source,
    // has let the frame go.
    void Start()
    {
        // Without a connection there is no allocator and nowhere to send frames, so a run of the
        // unconnected filter does nothing.
        if (m_pAllocator == nullptr)
            return;
        {
            std::lock_guard<std::mutex> lock(m_lockDelivery);
            // Changed under the lock, so the thread cannot test its condition just before the
            // change and then sleep through the notification.
            m_bDeliver = true;
        }
        m_delivery.notify_all();
        // After a pause the thread still exists, and the notification above is enough to resume
        // it. A thread that ended by itself also stays joinable, so a new one starts only after
        // Halt has joined it.
        if (m_thread.joinable())
            return;
        // GetBuffer fails on an allocator that is not committed, so this comes before the thread
        // starts.
        m_pAllocator->Commit();
        {
            std::lock_guard<std::mutex> lock(m_lockDelivery);
            // Must be cleared before the thread exists: the flag is true at first and after each
            // Halt, and Push would leave at its first wait.
            m_bStop = false;
        }
        m_thread = std::thread([this] { Push(); });
    }
    void Withhold()
    {
        std::lock_guard<std::mutex> lock(m_lockDelivery);
        // No notification is needed, as the flag takes effect when the thread next comes to its
        // wait. A frame already on its way is still delivered.
        m_bDeliver = false;
    }
    // Ends the thread in three steps: the flag and the notification wake it from a pause, Decommit
    // wakes it from a wait for a free buffer, and then it is joined. Repeated calls do no harm,
    // since a joined thread is no longer joinable.
    void Halt()
    {
        {
            std::lock_guard<std::mutex> lock(m_lockDelivery);
            m_bStop = true;
            m_bDeliver = false;
        }
        m_delivery.notify_all();
        // Has to come before the join: a thread blocked in GetBuffer returns only when the
        // allocator is decommitted or a buffer comes free.
        if (m_pAllocator != nullptr)
            m_pAllocator->Decommit();
        if (m_thread.joinable())
            m_thread.join();
    }

    // Frames handed to Receive, and those it returned from with S_OK.
    std::atomic<int> m_nDelivering{0};
    // While a frame is inside Receive, m_nDelivering is one ahead of this count. Both are atomic
    // because the test reads them while the thread runs.
    std::atomic<int> m_nPushed{0};
    std::atomic<int> m_nSetFormats{0};
    std::atomic<bool> m_bSetVideoInfo{false};
    // The record size told by GetNumberOfCapabilities. A test sets it to 64 to make ReadFormats
    // refuse the device.
    int m_nCapsSize = 128;
    // Frames from this one on are stamped ten minutes after their time, so
    // the renderer holds such a frame in Receive until it stops.
    std::atomic<uint32_t> m_nFramesOnTime{~0u};

private:
    void Push()
    {
        // The bound ends the thread even if nobody stops it. With the 20 ms sleep after each
        // frame, 3000 frames last at least 60 seconds.
        for (uint32_t n = 0; n < 3000; ++n)
        {
            {
                std::unique_lock<std::mutex> lock(m_lockDelivery);
                // A paused filter parks the thread here. The frame number does not advance
                // meanwhile, so the frames go on without a gap in level or time stamp.
                m_delivery.wait(lock, [this] { return m_bStop || m_bDeliver; });
                // Tested after the wait because the wait also ends for a delivery; a stop wins
                // over one.
                if (m_bStop)
                    break;
            }
            IMediaSample *pSample = nullptr;
            // Blocks while both buffers are in use, and fails once Halt has decommitted the
            // allocator, which is a normal way out of the loop.
            if (FAILED(m_pAllocator->GetBuffer(&pSample, nullptr, nullptr, 0)) || pSample == nullptr)
                break;
            BYTE *p = nullptr;
            pSample->GetPointer(&p);
            const long nBytes = kWidth * kHeight * 3;
            std::memset(p, FrameLevel(n), static_cast<size_t>(nBytes));
            pSample->SetActualDataLength(nBytes);
            // The product is computed in 64 bits because kFrameTime is a REFERENCE_TIME. Frame 3
            // starts at 999999, about a tenth of a second; from m_nFramesOnTime on, 600 seconds
            // are added.
            REFERENCE_TIME tStart = n * kFrameTime + (n >= m_nFramesOnTime ? kFarAhead : 0);
            REFERENCE_TIME tStop = tStart + kFrameTime;
            pSample->SetTime(&tStart, &tStop);
            pSample->SetSyncPoint(TRUE);
            // Counted before the call, so that a frame still held inside Receive is already
            // included; the stop test waits for exactly that.
            ++m_nDelivering;
            const HRESULT hr = m_pInput->Receive(pSample);
            // Gives up this thread's reference alone. The buffer returns to the allocator when no
            // one else holds the sample.
            pSample->Release();
            // Compared with S_OK and not tested with FAILED, because S_FALSE from Receive is a
            // success code that still tells the source to send no more.
            if (hr != S_OK)
                break;
            ++m_nPushed;
            ::Sleep(20);
        }
    }

    // The cast makes the multiplication 64 bits wide: 600 * 10000000 is 6000000000, more than 32
    // bits hold.
    static constexpr REFERENCE_TIME kFarAhead = 600 * REFERENCE_TIME(10000000);

    CaptureFilter *m_pFilter;
    IPin *m_pConnected = nullptr;
    IMemInputPin *m_pInput = nullptr;
    // Set exactly while the pin is connected, which is how Start and Halt tell whether there is
    // anything to commit or decommit.
    IMemAllocator *m_pAllocator = nullptr;
    std::thread m_thread;
    std::mutex m_lockDelivery;
    std::condition_variable m_delivery;
    // This flag and m_bStop are read and written under m_lockDelivery; together they form the
    // condition Push waits on.
    bool m_bDeliver = false;
    bool m_bStop = true;
};

class OnePinEnum : public Counted<IEnumPins>
{
public:
    // The pin's reference counts on the filter, so an enumerator keeps the whole filter alive
    // until it is released.
    explicit OnePinEnum(IPin *pPin) : m_pPin(pPin) { m_pPin->AddRef(); }
    ~OnePinEnum() override { m_pPin->Release(); }
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IEnumPins)
        {
            *ppv = static_cast<IEnumPins *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP Next(ULONG n, IPin **ppPins, ULONG *pFetched) override
    {
        ULONG got = 0;
        if (n > 0 && !m_bGiven)
        {
            ppPins[0] = m_pPin;
            // The caller gets a reference of its own, apart from the one the enumerator holds
            // until its destruction.
            m_pPin->AddRef();
            m_bGiven = true;
            got = 1;
        }
        if (pFetched != nullptr)
            *pFetched = got;
        return got == n ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG) override { return S_FALSE; }
    STDMETHODIMP Reset() override
    {
        m_bGiven = false;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumPins **) override { return E_NOTIMPL; }

private:
    IPin *m_pPin;
    bool m_bGiven = false;
};

// The test capture device's filter: one reference count for the filter and
// its pin.
class CaptureFilter final : public IBaseFilter
{
public:
    // Passing this during construction is fine, as the pin's constructor only stores the pointer.
    CaptureFilter() : m_pin(this) {}

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        // One cast serves all four interfaces, because IBaseFilter derives from the other three in
        // a single line.
        if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter || riid == IID_IBaseFilter)
        {
            *ppv = static_cast<IBaseFilter *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_nRef); }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The new count is kept in a local because the member is gone after the delete. Using the
        // decrement's own result also means that only one thread can see zero.
        const long n = --m_nRef;
        if (n == 0)
            delete this;
        return static_cast<ULONG>(n);
    }
    // Includes references to the pin and its interfaces, and those of open enumerators. The tests
    // compare it with 1 to show that the player and the record have let go of everything.
    long RefCount() const { return m_nRef; }

    STDMETHODIMP GetClassID(CLSID *pId) override
    {
        *pId = GUID_NULL;
        return S_OK;
    }
    STDMETHODIMP Stop() override
    {
        // Halt joins the streaming thread, so no frame leaves the filter after Stop returns.
        m_pin.Halt();
        m_state = State_Stopped;
        return S_OK;
    }
    STDMETHODIMP Pause() override
    {
        // Pausing from the stopped state starts nothing; the thread is first created by Run.
        if (m_state == State_Running)
            m_pin.Withhold();
        m_state = State_Paused;
        return S_OK;
    }
    STDMETHODIMP Run(REFERENCE_TIME) override
    {
        // The start time is ignored: Push counts its stamps from frame 0 and leaves the timing to
        // the renderer.
        m_state = State_Running;
        m_pin.Start();
        return S_OK;
    }
    // A live source sends nothing while paused, and says so.
    STDMETHODIMP GetState(DWORD, FILTER_STATE *pState) override
    {
        *pState = m_state;
        // With this success code the graph knows that no frame will come to cue the renderer and
        // does not go on waiting for one.
        return m_state == State_Paused ? VFW_S_CANT_CUE : S_OK;
    }
    STDMETHODIMP SetSyncSource(IReferenceClock *pClock) override
    {
        // The new clock is referenced before the old one is released, so setting the same clock
        // again cannot destroy it in between.
        if (pClock != nullptr)
            pClock->AddRef();
        if (m_pClock != nullptr)
            m_pClock->Release();
        m_pClock = pClock;
        return S_OK;
    }
    STDMETHODIMP GetSyncSource(IReferenceClock **ppClock) override
    {
        *ppClock = m_pClock;
        if (m_pClock != nullptr)
            m_pClock->AddRef();
        return S_OK;
    }
    STDMETHODIMP EnumPins(IEnumPins **ppEnum) override
    {
        *ppEnum = new OnePinEnum(&m_pin);
        return S_OK;
    }
    // With a single pin any name finds it. The reference is taken on the filter, which is the
    // pin's count as well.
    STDMETHODIMP FindPin(LPCWSTR, IPin **ppPin) override
    {
        *ppPin = &m_pin;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP QueryFilterInfo(FILTER_INFO *pInfo) override
    {
        std::memset(pInfo, 0, sizeof(*pInfo));
        // At most MAX_FILTER_NAME - 1 characters are copied into the zeroed structure, so a long
        // name is cut and still terminated.
        wcsncpy(pInfo->achName, m_name.c_str(), MAX_FILTER_NAME - 1);
        pInfo->pGraph = m_pGraph;
        if (m_pGraph != nullptr)
            m_pGraph->AddRef();
        return S_OK;
    }
    STDMETHODIMP JoinFilterGraph(IFilterGraph *pGraph, LPCWSTR pName) override
    {
        // Kept without a reference, as the graph already holds one on the filter and counting back
        // would keep both alive.
        m_pGraph = pGraph;
        m_name = pName != nullptr ? pName : L"";
        // The graph passes null when the filter leaves it. That is not recorded, so the last entry
        // stays the name of the latest join even after Close.
        if (pGraph != nullptr)
            m_joinedNames.push_back(m_name);
        return S_OK;
    }
    STDMETHODIMP QueryVendorInfo(LPWSTR *) override { return E_NOTIMPL; }

    CapturePin m_pin;
    std::vector<std::wstring> m_joinedNames;

private:
    // Private, so the filter cannot live on the stack or be deleted directly; Release is the one
    // way to destroy it.
    ~CaptureFilter()
    {
        // The thread has to end before Disconnect releases the input pin and the allocator it
        // uses. A std::thread destroyed while still joinable would end the program.
        m_pin.Halt();
        m_pin.Disconnect();
        if (m_pClock != nullptr)
            m_pClock->Release();
    }
    // Starts at one, the reference of the creator; each test gives it up with its last Release.
    std::atomic<long> m_nRef{1};
    FILTER_STATE m_state = State_Stopped;
    IReferenceClock *m_pClock = nullptr;
    IFilterGraph *m_pGraph = nullptr;
    std::wstring m_name;
};

STDMETHODIMP CapturePin::QueryInterface(REFIID riid, void **ppv)
{
    // IUnknown is answered with the IPin face each time, since COM compares objects by that
    // pointer. The other two bases have addresses of their own, so each needs its own cast.
    if (riid == IID_IUnknown || riid == IID_IPin)
        *ppv = static_cast<IPin *>(this);
    else if (riid == IID_IKsPropertySet)
        *ppv = static_cast<IKsPropertySet *>(this);
    else if (riid == IID_IAMStreamConfig)
        *ppv = static_cast<IAMStreamConfig *>(this);
    else
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CapturePin::AddRef()
{
    // Pin and filter are one allocation, so a reference to the pin has to keep the filter alive.
    return m_pFilter->AddRef();
}

STDMETHODIMP_(ULONG) CapturePin::Release()
{
    return m_pFilter->Release();
}

STDMETHODIMP CapturePin::QueryPinInfo(PIN_INFO *pInfo)
{
    pInfo->pFilter = m_pFilter;
    // The caller releases the filter it finds in the structure.
    m_pFilter->AddRef();
    pInfo->dir = PINDIR_OUTPUT;
    wcsncpy(pInfo->achName, L"Capture", MAX_PIN_NAME - 1);
    return S_OK;
}

// Counts the frames the renderer presents.
class FrameCounter : public KGLMediaPlayerFrameNotification
{
public:
    // Atomic because the test polls the count while frames are being presented.
    void OnFrameUpdated(KGLMediaPlayerInterface *) override { ++m_nFrames; }
    void OnPlayFinished(KGLMediaPlayerInterface *) override {}
    std::atomic<int> m_nFrames{0};
};

// The grey levels of a software buffer's pixels after DrawVideo.
std::set<int> DrawnLevels(KGLMediaPlayerInterface &player, int *pResult)
{
    // Stays empty if the target cannot be made, cleared or locked; the callers then fail on a size
    // other than 1.
    std::set<int> levels;
    KGLSmartImage target;
    KGLPaintBuffer buffer;
    KGLImageInfo info;
    info.format = formatARGB;
    info.depth = 32;
    info.width = kWidth;
    info.height = kHeight;
    info.pitchPixel = 4;
    info.pitchLine = kWidth * 4;
    // Cleared to opaque black, level 0, which no frame has. A pixel that DrawVideo leaves out
    // therefore shows up as a second level in the set.
    if (target.CreateBuffer(&info, 0, 1, 0) != 0 || buffer.AttachTargetImage(&target, nullptr, nullptr) != 0 ||
        buffer.FillClearTarget(0xFF000000u, 0) != 0)
        return levels;
    *pResult = player.DrawVideo(&buffer, 0, 0, kWidth, kHeight, 0, 0);
    KGLImageInfo read;
    const uint8_t *p = target.LockBuffer(&read, lockRead, nullptr);
    if (p == nullptr)
        return levels;
    for (int32_t y = 0; y < read.height; ++y)
        for (int32_t x = 0; x < read.width; ++x)
        {
            const uint8_t *px = p + ptrdiff_t(y) * read.pitchLine + x * 4;
            // A pixel whose three colour bytes differ is recorded as -1, which is no frame's
            // level. The fourth byte is not compared.
            levels.insert(px[0] == px[1] && px[1] == px[2] ? px[0] : -1);
        }
    target.UnlockBuffer(lockRead);
    return levels;
}

bool IsFrameLevel(int level)
{
    for (uint32_t n = 0; n < 16; ++n)
        if (FrameLevel(n) == level)
            return true;
    return false;
}

// Plays the open device until the renderer presented a few frames, checks
// the picture and stops.
void ExpectFramesReachTheRenderer(KGLMediaPlayerInterface &player, CaptureFilter *pFilter)
{
    FrameCounter counter;
    player.SetFrameNotification(&counter);
    ASSERT_EQ(0, player.Play(0));
    // On a timeout the message gives the number of frames pushed, which tells a source that sent
    // nothing from a renderer that presented nothing.
    EXPECT_TRUE(WaitUntil([&] { return counter.m_nFrames >= 3; }, 60000)) << pFilter->m_pin.m_nPushed.load();
    int32_t w = 0, h = 0;
    EXPECT_EQ(0, player.GetVideoSize(&w, &h));
    EXPECT_EQ(kWidth, w);
    EXPECT_EQ(kHeight, h);
    // Stopping first keeps the picture still, and it shows that DrawVideo still draws the last
    // frame of a stopped player.
    EXPECT_EQ(0, player.Stop());
    // The counter is a local, so the player must forget it before this function returns.
    player.SetFrameNotification(nullptr);
    int result = -1;
    const std::set<int> levels = DrawnLevels(player, &result);
    EXPECT_EQ(0, result);
    // One flat frame: a single grey level, one of the frames pushed.
    ASSERT_EQ(1u, levels.size());
    EXPECT_TRUE(IsFrameLevel(*levels.begin())) << *levels.begin();
}

class DirectShowVideoCapture : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { KovaraGL::Initialize(); }
    static void TearDownTestSuite() { KovaraGL::Finalize(); }
    // Joins the multithreaded apartment, so the COM pointers can be used from this thread and the
    // streaming thread without marshalling.
    void SetUp() override { ::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    void TearDown() override { ::CoUninitialize(); }

    // A record of a new test device with its formats read.
    static KGLDSVideoCapturePlayer::DSDeviceInfo *TestDevice(CaptureFilter *&pFilter)
    {
        // The filter's first reference stays with the test, which is why the tests expect a count
        // of 1 after deleting the record. Reading the formats is left to the test as well.
        pFilter = new CaptureFilter();
        KGLDSVideoCapturePlayer::DSDeviceInfo *pInfo = new KGLDSVideoCapturePlayer::DSDeviceInfo();
        pInfo->AttachFilter(pFilter);
        return pInfo;
    }
};

} // namespace

TEST_F(DirectShowVideoCapture, ThisSystemHasNoVideoInputDevice)
{
    KGLDSVideoCapturePlayer player;
    KSystem::KObjectArray<KGLVideoCaptureInterface::DeviceInfo> devices;
    // A record put in beforehand: the length of 0 below shows that EnumDevices empties the list
    // even when it finds nothing.
    devices.Add(new KGLDSVideoCapturePlayer::DSDeviceInfo());
    EXPECT_EQ(0, dshow_test::OneGraphAtATime([&] { return player.EnumDevices(devices); }));
    EXPECT_EQ(0u, devices.GetLength());
    EXPECT_EQ(nullptr, dshow_test::OneGraphAtATime([&] { return player.GetDeviceInfo(nullptr); }));
    EXPECT_EQ(nullptr, dshow_test::OneGraphAtATime([&] { return player.GetDeviceInfo(L"x"); }));
    EXPECT_EQ(1, dshow_test::OneGraphAtATime([&] { return player.OpenDeviceByPath(L"x", 0); }));
    EXPECT_EQ(1, dshow_test::OneGraphAtATime([&] { return player.OpenDeviceByPath(nullptr, 0); }));
    EXPECT_EQ(nullptr, player.GetRenderer());
    // Records that are not the capture player's own, or lack their faces.
    KGLVideoCaptureInterface::DeviceInfo plain;
    EXPECT_EQ(1, player.OpenDevice(&plain, 0));
    KGLDSVideoCapturePlayer::DSDeviceInfo empty;
    EXPECT_EQ(1, player.OpenDevice(&empty, 0));
    EXPECT_EQ(1, player.OpenDevice(nullptr, 0));
}

TEST_F(DirectShowVideoCapture, OnlyTheVideoInfoCapabilityIsListed)
{
    CaptureFilter *pFilter = nullptr;
    KGLDSVideoCapturePlayer::DSDeviceInfo *pInfo = TestDevice(pFilter);
    ASSERT_EQ(0, pInfo->ReadFormats());
    EXPECT_NE(nullptr, pInfo->m_pCaptureBuilder);
    EXPECT_NE(nullptr, pInfo->m_pStreamConfig);
    ASSERT_EQ(1u, pInfo->m_arrayFormats.GetLength());
    const KGLVideoCaptureInterface::VideoFormat &format = pInfo->m_arrayFormats[0];
    // The index is the device's capability number, 1, and not the position in the list, which is
    // 0. GetFormatId turns the position into that number, and OpenDevice takes it.
    EXPECT_EQ(1, format.index);
    EXPECT_EQ(1u, pInfo->GetFormatId(0));
    // A position past the end of the list gives 0, which for this device is an unlisted capability
    // that OpenDevice refuses.
    EXPECT_EQ(0u, pInfo->GetFormatId(1));
    EXPECT_EQ(kWidth, format.width);
    EXPECT_EQ(kHeight, format.height);
    EXPECT_NEAR(30.0, format.frameRate, 0.001);
    EXPECT_EQ(uint32_t(KGLVideoCaptureInterface::flagConvertible), format.flags);
    EXPECT_EQ(int32_t(formatRGB), format.imageFormat);

    // Capabilities of another record size give no formats.
    pFilter->m_pin.m_nCapsSize = 64;
    // The failed read also drops the format listed before, so no stale entry can be opened.
    EXPECT_EQ(1, pInfo->ReadFormats());
    EXPECT_EQ(0u, pInfo->m_arrayFormats.GetLength());
    delete pInfo;
    // Deleting the record gives back its references to the filter and to the stream configuration,
    // leaving the test's own.
    EXPECT_EQ(1, pFilter->RefCount());
    pFilter->Release();
}

TEST_F(DirectShowVideoCapture, TheListedFormatRendersFramesIntoTheEngine)
{
    CaptureFilter *pFilter = nullptr;
    KGLDSVideoCapturePlayer::DSDeviceInfo *pInfo = TestDevice(pFilter);
    ASSERT_EQ(0, pInfo->ReadFormats());
    KGLDSVideoCapturePlayer player;
    // Unlisted: the VIDEOINFOHEADER2 and short capabilities, and beyond.
    for (uint32_t id : {0u, 2u, 5u})
    {
        EXPECT_EQ(1, player.OpenDevice(pInfo, id)) << id;
        EXPECT_EQ(nullptr, player.GetRenderer()) << id;
        EXPECT_EQ(nullptr, player.GetCaptureFilter()) << id;
        // A refused open leaves nothing half built behind, so playing fails too.
        EXPECT_EQ(1, player.Play(0)) << id;
    }
    // The three refusals were decided from the list, without a SetFormat on the device.
    EXPECT_EQ(0, pFilter->m_pin.m_nSetFormats.load());

    ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return player.OpenDevice(pInfo, 1); }));
    EXPECT_EQ(1, pFilter->m_pin.m_nSetFormats.load());
    EXPECT_TRUE(pFilter->m_pin.m_bSetVideoInfo.load());
    EXPECT_EQ(pFilter, player.GetCaptureFilter());
    ASSERT_NE(nullptr, player.GetRenderer());
    EXPECT_TRUE(player.GetRenderer()->GetInputPin()->IsConnected());
    ASSERT_FALSE(pFilter->m_joinedNames.empty());
    EXPECT_EQ(L"VideoCapture", pFilter->m_joinedNames.back());
    ExpectFramesReachTheRenderer(player, pFilter);

    // Close lets the filter go; the record opens the device again, and may
    // go while the device is open.
    EXPECT_EQ(0, player.Close());
    EXPECT_EQ(nullptr, player.GetCaptureFilter());
    // The test's, the record's filter and its stream configuration (a face
    // of the pin, counted with the filter).
    EXPECT_EQ(3, pFilter->RefCount());
    ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return player.OpenDevice(pInfo, 1); }));
    // The player holds references of its own to the device, so the frames below arrive without the
    // record.
    delete pInfo;
    ExpectFramesReachTheRenderer(player, pFilter);
    EXPECT_EQ(0, player.Close());
    EXPECT_EQ(1, pFilter->RefCount());
    pFilter->Release();
}

// The device's streaming thread is inside the renderer's Receive, holding a
// frame due in ten minutes, when the player stops: the graph pauses and
// stops the renderer before its source, and the renderer lets the frame go
// undrawn, so the source's thread ends and Stop returns.
TEST_F(DirectShowVideoCapture, StoppingEndsTheWaitOfAFrameTheRendererHolds)
{
    CaptureFilter *pFilter = nullptr;
    KGLDSVideoCapturePlayer::DSDeviceInfo *pInfo = TestDevice(pFilter);
    ASSERT_EQ(0, pInfo->ReadFormats());
    KGLDSVideoCapturePlayer player;
    ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return player.OpenDevice(pInfo, 1); }));
    FrameCounter counter;
    player.SetFrameNotification(&counter);
    ASSERT_EQ(0, player.Play(0));
    ASSERT_TRUE(WaitUntil([&] { return counter.m_nFrames.load() >= 3; }, 60000)) << counter.m_nFrames.load();
    // Frames handed over from now on are late by ten minutes; once one of
    // them is inside Receive every frame before it has been drawn or
    // dropped.
    const uint32_t nLate = static_cast<uint32_t>(pFilter->m_pin.m_nDelivering.load()) + 1;
    pFilter->m_pin.m_nFramesOnTime = nLate;
    // Going on with the example, a count of 7 means that frame 6 has been handed over, and frames
    // 0 to 5 have returned from Receive.
    ASSERT_TRUE(WaitUntil([&] { return static_cast<uint32_t>(pFilter->m_pin.m_nDelivering.load()) > nLate; }, 60000));
    const int nDrawn = counter.m_nFrames.load();
    // Frames 0 to nLate - 1 are nLate frames; the late one is not counted, as its Receive has not
    // returned.
    EXPECT_EQ(int(nLate), pFilter->m_pin.m_nPushed.load());
    EXPECT_EQ(0, player.Stop());
    player.SetFrameNotification(nullptr);
    // The held frame was the last one handed over; after the stop the thread sent no more.
    EXPECT_EQ(int(nLate) + 1, pFilter->m_pin.m_nDelivering.load());
    EXPECT_EQ(nDrawn, counter.m_nFrames.load());
    int result = -1;
    const std::set<int> levels = DrawnLevels(player, &result);
    EXPECT_EQ(0, result);
    ASSERT_EQ(1u, levels.size());
    EXPECT_TRUE(IsFrameLevel(*levels.begin())) << *levels.begin();
    // The picture is still an earlier frame's. Neighbouring frames differ in level, so the late
    // frame would be noticed here.
    EXPECT_NE(int(FrameLevel(nLate)), *levels.begin());
    EXPECT_EQ(0, player.Close());
    delete pInfo;
    EXPECT_EQ(1, pFilter->RefCount());
    pFilter->Release();
}

TEST_F(DirectShowVideoCapture, TheCaptureFrontEndReachesTheCapturePlayer)
{
    KGLMediaPlayer *pFront = KGLMediaPlayer::CreateVideoCapturePlayer();
    ASSERT_NE(nullptr, pFront);
    ASSERT_NE(nullptr, pFront->GetPlayer());
    // The front end answers with the class of the player it wraps, and the cast below reaches that
    // player's capture interface in the same way.
    EXPECT_TRUE(pFront->IsKindOf(&KGLDSVideoCapturePlayer::m_RuntimeClass));
    KGLVideoCaptureInterface *pCapture = KSystem::TypedCast<KGLVideoCaptureInterface>(pFront);
    ASSERT_NE(nullptr, pCapture);
    KGLDSVideoCapturePlayer *pPlayer = static_cast<KGLDSVideoCapturePlayer *>(pFront->GetPlayer());
    // Both sides are converted to the same base before the comparison, because that base may lie
    // at another address within the player.
    EXPECT_EQ(static_cast<KGLVideoCaptureInterface *>(pPlayer), pCapture);

    CaptureFilter *pFilter = nullptr;
    KGLDSVideoCapturePlayer::DSDeviceInfo *pInfo = TestDevice(pFilter);
    ASSERT_EQ(0, pInfo->ReadFormats());
    ASSERT_EQ(0, dshow_test::OneGraphAtATime([&] { return pCapture->OpenDevice(pInfo, 1); }));
    ExpectFramesReachTheRenderer(*pFront, pFilter);
    // Deleted without a Close while the device is still open; the final count of 1 shows that the
    // player's references went with it.
    delete pFront;
    delete pInfo;
    EXPECT_EQ(1, pFilter->RefCount());
    pFilter->Release();
}
