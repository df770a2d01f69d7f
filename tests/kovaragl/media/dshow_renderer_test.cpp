// The engine's DirectShow renderer: its frame timing as a function of the
// sample's times, the clock and the averages; its input pin and
// enumerators; its states, end of stream and statistics against stand-ins
// for the graph, the clock and the upstream pin; the pictures it makes of
// each accepted format; the position pass-through; the owner side of the
// render player; and a real graph of the system's media framework playing
// an AVI file into it.
#include "base/nsl_win32.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_buffer.h"
#include "common/kovaragl/kgl_pixel_conversion.h"
#include "common/kovaragl/kgl_startup.h"
#include "tests/kovara/thread_test_support.h"
#include "tests/kovaragl/media/avi_fixture_data.h"
#include "tests/support/kovaragl/avi_test_support.h"
#include "tests/support/kovaragl/dshow_test_support.h"
#include "tests/support/test_isolation.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovaragl/kgl_dshow_pos_pass_thru.h"
#include "win32/kovaragl/kgl_dshow_render_media_player.h"
#include "win32/kovaragl/kgl_dshow_renderer_filter.h"
#include "win32/kovaragl/kgl_dshow_renderer_pin.h"
#include "win32/kovaragl/kgl_media_win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace KovaraGL;
using namespace dshow_test;
using ThreadTest::WaitUntil;

namespace {

// The filter with its statistics open to the tests.
class TestFilter : public KGLDSRenderMediaPlayer::Filter
{
public:
    explicit TestFilter(KGLDSRenderMediaPlayer *pOwner = nullptr) : Filter(pOwner) {}
    using Filter::m_nEarliness;
    using Filter::m_nFrameAverage;
    using Filter::m_nFramesDrawn;
    using Filter::m_nNormalCount;
    using Filter::m_nRenderAverage;
    using Filter::m_nWaitAverage;
    using Filter::m_tRemembered;
    using Filter::m_tStreamStart;
};

// A quality sink that records the messages and gives a fixed answer.
class QualitySink : public Counted<IQualityControl>
{
public:
    explicit QualitySink(HRESULT answer) : m_answer(answer) {}
    STDMETHODIMP QueryInterface(REFIID, void **ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP Notify(IBaseFilter *, Quality q) override
    {
        m_messages.push_back(q);
        return m_answer;
    }
    STDMETHODIMP SetSink(IQualityControl *) override { return S_OK; }
    std::vector<Quality> m_messages;
    HRESULT m_answer;
};

// A frame listener that counts frames and ends.
class Listener : public KGLMediaPlayerFrameNotification
{
public:
    void OnFrameUpdated(KGLMediaPlayerInterface *) override { ++m_nFrames; }
    void OnPlayFinished(KGLMediaPlayerInterface *) override { ++m_nFinished; }
    std::atomic<int> m_nFrames{0};
    std::atomic<int> m_nFinished{0};
};

// The frame image's rows, packed, top line first.
std::vector<uint8_t> FrameBytes(KGLImageObject &image, KGLImageInfo *pInfo = nullptr)
{
    std::vector<uint8_t> out;
    KGLImageInfo info;
    if (image.GetImageBuffer() == nullptr || image.GetImageInfo(&info) != 0)
        return out;
    const uint8_t *p = image.LockBuffer(&info, lockRead, nullptr);
    if (p == nullptr)
        return out;
    const size_t row = size_t(info.width) * (info.depth / 8);
    for (int32_t y = 0; y < info.height; ++y)
        out.insert(out.end(), p + ptrdiff_t(y) * info.pitchLine, p + ptrdiff_t(y) * info.pitchLine + row);
    image.UnlockBuffer(lockRead);
    if (pInfo != nullptr)
        *pInfo = info;
    return out;
}

class DirectShowRenderer : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { KovaraGL::Initialize(); }
    static void TearDownTestSuite() { KovaraGL::Finalize(); }
    void SetUp() override { ::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    void TearDown() override { ::CoUninitialize(); }
};

// A renderer in a recording graph, connected to an upstream pin with an
// RGB24 type of 16 x 16.
struct Rig
{
    explicit Rig(bool bClock, bool bSeeking = false, KGLDSRenderMediaPlayer *pOwner = nullptr,
                 const VideoType &connection = VideoType(MEDIASUBTYPE_RGB24, 16, 16, 24))
        : type(connection)
    {
        filter = new TestFilter(pOwner);
        graph = new FakeGraph();
        upstream = new FakeUpstreamPin(bSeeking);
        filter->JoinFilterGraph(graph, L"Renderer");
        if (bClock)
        {
            clock = new FakeClock();
            filter->SetSyncSource(clock);
        }
        pin = filter->GetInputPin();
    }
    ~Rig()
    {
        filter->Stop();
        pin->Disconnect();
        filter->JoinFilterGraph(nullptr, nullptr);
        filter->Release();
        upstream->Release();
        graph->Release();
        if (clock != nullptr)
            clock->Release();
    }
    HRESULT Connect() { return pin->ReceiveConnection(upstream, &type.mt); }
    // A sample of the connection's size with the times (no times for a
    // negative start).
    FakeSample *Sample(REFERENCE_TIME tStart, REFERENCE_TIME tStop, int salt = 0)
    {
        FakeSample *p = new FakeSample(Pattern(16 * 16 * 3, salt));
        if (tStart >= 0)
            p->SetTimes(tStart, tStop);
        return p;
    }
    // Receive on a thread of its own (it blocks until the frame is due).
    std::thread Push(IMediaSample *pSample, std::atomic<HRESULT> *pResult)
    {
        return std::thread([this, pSample, pResult]() {
            const HRESULT hr = pin->Receive(pSample);
            if (pResult != nullptr)
                *pResult = hr;
        });
    }

    VideoType type;
    TestFilter *filter;
    FakeGraph *graph;
    FakeUpstreamPin *upstream;
    FakeClock *clock = nullptr;
    KGLDSRenderMediaPlayer::InputPin *pin;
};

} // namespace

// Frame timing -----------------------------------------------------------------------

TEST_F(DirectShowRenderer, DecideDrawBiasesSchedulesDropsAndReportsQuality)
{
    struct Case
    {
        const char *what;
        REFERENCE_TIME start, stop, clock;
        int32_t normalCount, frameAverage, renderAverage, waitAverage;
        HRESULT sinkAnswer;
        HRESULT expected;
        REFERENCE_TIME remembered;
        long proportion; // -1: not looked at
    };
    const Case cases[] = {
        // Under 8 ms a start is not biased; at 8 ms it becomes 0.
        {"start 50000", 50000, 383333, 50000, 0, -1, 0, 0, S_FALSE, S_OK, 50000, 1000},
        {"start 80000", 80000, 413333, 0, 0, -1, 0, 0, S_FALSE, S_OK, 0, 1000},
        // Two seconds late with a small render average: drawn; the rate
        // asked of the supplier is halved.
        {"2 s late", 333333 + 80000, 666666 + 80000, 20333333, 0, 333333, 1000, 0, S_FALSE, S_OK, 333333, 500},
        // 1.2 s early: scheduled at its time, even right after a drop.
        {"1.2 s early after a drop", 12080000, 12413333, 0, -1, 333333, 0, 0, S_FALSE, S_FALSE, 12000000, -1},
        {"1.2 s early", 12080000, 12413333, 0, 3, 333333, 0, 0, S_FALSE, S_FALSE, 12000000, -1},
        // Late beyond four frames with a slow renderer, the supplier
        // handling quality: dropped.
        {"late and slow", 80000, 413333, 5000000, 3, 333333, 200000, 0, S_OK, E_FAIL, 0, -1},
    };
    for (const Case &c : cases)
    {
        TestFilter *filter = new TestFilter();
        FakeClock *clock = new FakeClock();
        QualitySink *sink = new QualitySink(c.sinkAnswer);
        filter->SetSyncSource(clock);
        filter->SetSink(sink);
        clock->SetTime(c.clock);
        filter->m_nNormalCount = c.normalCount;
        filter->m_nRenderAverage = c.renderAverage;
        filter->m_nWaitAverage = c.waitAverage;
        FakeSample *sample = new FakeSample(std::vector<uint8_t>(4));
        if (c.frameAverage >= 0)
        {
            // A first decision makes the averages of a running stream.
            REFERENCE_TIME s = 0, e = c.frameAverage;
            filter->DecideDraw(sample, &s, &e);
            filter->m_nNormalCount = c.normalCount;
            filter->m_nRenderAverage = c.renderAverage;
            filter->m_nWaitAverage = c.waitAverage;
            sink->m_messages.clear();
        }
        REFERENCE_TIME start = c.start, stop = c.stop;
        EXPECT_EQ(c.expected, filter->DecideDraw(sample, &start, &stop)) << c.what;
        EXPECT_EQ(c.remembered, filter->m_tRemembered) << c.what;
        ASSERT_EQ(1u, sink->m_messages.size()) << c.what;
        if (c.proportion >= 0)
        {
            EXPECT_EQ(c.proportion, sink->m_messages[0].Proportion) << c.what;
        }
        filter->SetSink(nullptr);
        sample->Release();
        filter->Release();
        clock->Release();
        sink->Release();
    }
}

TEST_F(DirectShowRenderer, NotifySetsTheThrottleAndSurvivesAnyProportion)
{
    TestFilter *filter = new TestFilter();
    IQualityControl *pQuality = nullptr;
    ASSERT_EQ(S_OK, filter->QueryInterface(kglQualityControlFaceId, reinterpret_cast<void **>(&pQuality)));
    struct Case
    {
        long proportion;
        int32_t throttle;
    } cases[] = {
        {500, 388880000 / 667 - 330000},
        {1000, 0},
        {1500, 0},
        {-167, 388880000 / 168 - 330000},
        {-1000, 388880000 / 168 - 330000},
        {0, 388880000 / 168 - 330000},
    };
    for (const Case &c : cases)
    {
        Quality q = {Famine, c.proportion, 0, 0};
        EXPECT_EQ(S_OK, pQuality->Notify(filter, q)) << c.proportion;
        EXPECT_EQ(c.throttle, filter->GetThrottle()) << c.proportion;
    }
    pQuality->Release();
    filter->Release();
}

TEST_F(DirectShowRenderer, StatisticsOfFrameRateAndDeviation)
{
    TestFilter *filter = new TestFilter();
    FakeClock *clock = new FakeClock();
    filter->SetSyncSource(clock);
    // 300 frames in 10 s of the streaming timer (the frame-step clock
    // stands in for time).
    KSystem::SetFrameStepMode(true);
    filter->ClearStatistics();
    for (int i = 0; i < 300; ++i)
        filter->OnDrawBegun();
    KSystem::AdvanceFrameStepClock(10000);
    int rate = 0;
    EXPECT_EQ(S_OK, filter->get_AvgFrameRate(&rate));
    KSystem::SetFrameStepMode(false);
    EXPECT_EQ(3000, rate);
    int drawn = 0;
    EXPECT_EQ(S_OK, filter->get_FramesDrawn(&drawn));
    EXPECT_EQ(300, drawn);
    // n <= 1: no deviation.
    filter->ClearStatistics();
    filter->OnDrawBegun();
    filter->OnDrawBegun();
    int jitter = -1, deviation = -1;
    EXPECT_EQ(S_OK, filter->get_Jitter(&jitter));
    EXPECT_EQ(S_OK, filter->get_DevSyncOffset(&deviation));
    EXPECT_EQ(0, jitter);
    EXPECT_EQ(0, deviation);
    EXPECT_EQ(E_POINTER, filter->get_Jitter(nullptr));
    filter->Release();
    clock->Release();
}

// The pin and the enumerators ---------------------------------------------------------------

TEST_F(DirectShowRenderer, PinIdentityAndEnumerators)
{
    TestFilter *filter = new TestFilter();
    IPin *pin = filter->GetInputPin();
    LPWSTR id = nullptr;
    ASSERT_EQ(S_OK, pin->QueryId(&id));
    EXPECT_STREQ(L"In", id);
    ::CoTaskMemFree(id);
    PIN_DIRECTION dir = PINDIR_OUTPUT;
    EXPECT_EQ(S_OK, pin->QueryDirection(&dir));
    EXPECT_EQ(PINDIR_INPUT, dir);
    // Every face answers IUnknown.
    IUnknown *pUnknown = nullptr;
    EXPECT_EQ(S_OK, pin->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&pUnknown)));
    pUnknown->Release();

    IEnumMediaTypes *types = nullptr;
    ASSERT_EQ(S_OK, pin->EnumMediaTypes(&types));
    AM_MEDIA_TYPE *pType = nullptr;
    ULONG fetched = 7;
    EXPECT_EQ(S_FALSE, types->Next(1, &pType, &fetched));
    EXPECT_EQ(0u, fetched);
    types->Release();

    IEnumPins *pins = nullptr;
    ASSERT_EQ(S_OK, filter->EnumPins(&pins));
    IPin *got[2] = {nullptr, nullptr};
    EXPECT_EQ(S_FALSE, pins->Next(2, got, &fetched));
    EXPECT_EQ(1u, fetched);
    EXPECT_EQ(pin, got[0]);
    got[0]->Release();
    EXPECT_EQ(S_FALSE, pins->Next(2, got, &fetched));
    EXPECT_EQ(0u, fetched);
    EXPECT_EQ(E_INVALIDARG, pins->Next(2, got, nullptr));

    // The enumerator and the pin keep the filter alive after its creator
    // let go.
    pin->AddRef();
    filter->Release();
    pins->Release();
    EXPECT_EQ(S_OK, pin->QueryDirection(&dir));
    pin->Release();
}

TEST_F(DirectShowRenderer, ReceiveConnectionRefusesTypesAndStates)
{
    Rig rig(false);
    VideoType rgb565(MEDIASUBTYPE_RGB565, 16, 16, 16);
    VideoType info2(MEDIASUBTYPE_RGB24, 16, 16, 24);
    info2.mt.formattype = FORMAT_VideoInfo2;
    IPin *peer = nullptr;
    for (const VideoType *p : {&rgb565, &info2})
    {
        EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, rig.pin->ReceiveConnection(rig.upstream, &p->mt));
        EXPECT_EQ(VFW_E_NOT_CONNECTED, rig.pin->ConnectedTo(&peer));
        EXPECT_EQ(nullptr, peer);
    }
    EXPECT_EQ(S_FALSE, rig.pin->QueryAccept(&rgb565.mt));
    EXPECT_EQ(S_OK, rig.pin->QueryAccept(&rig.type.mt));
    ASSERT_EQ(S_OK, rig.filter->Run(0));
    EXPECT_EQ(VFW_E_NOT_STOPPED, rig.pin->ReceiveConnection(rig.upstream, &rig.type.mt));
    ASSERT_EQ(S_OK, rig.filter->Stop());
    ASSERT_EQ(S_OK, rig.Connect());
    EXPECT_EQ(VFW_E_ALREADY_CONNECTED, rig.Connect());
    ASSERT_EQ(S_OK, rig.pin->ConnectedTo(&peer));
    EXPECT_EQ(static_cast<IPin *>(rig.upstream), peer);
    peer->Release();
    AM_MEDIA_TYPE copy;
    ASSERT_EQ(S_OK, rig.pin->ConnectionMediaType(&copy));
    EXPECT_EQ(MEDIASUBTYPE_RGB24, copy.subtype);
    ASSERT_EQ(sizeof(VIDEOINFOHEADER), copy.cbFormat);
    EXPECT_NE(rig.type.mt.pbFormat, copy.pbFormat);
    EXPECT_EQ(0, std::memcmp(copy.pbFormat, rig.type.mt.pbFormat, copy.cbFormat));
    kglFreeMediaType(&copy);
    // A sink set from outside holds no reference of the renderer's, so
    // breaking the connection releases none.
    QualitySink *sink = new QualitySink(S_OK);
    rig.filter->SetSink(sink);
    ASSERT_EQ(S_OK, rig.pin->Disconnect());
    EXPECT_EQ(1, sink->RefCount());
    sink->Release();
}

TEST_F(DirectShowRenderer, FlushingAndRefusedTypeChanges)
{
    Rig rig(false);
    ASSERT_EQ(S_OK, rig.Connect());
    ASSERT_EQ(S_OK, rig.filter->Run(0));
    // While flushing: refused without an abort.
    ASSERT_EQ(S_OK, rig.pin->BeginFlush());
    FakeSample *sample = rig.Sample(-1, 0);
    EXPECT_TRUE(FAILED(rig.pin->Receive(sample)));
    EXPECT_EQ(0, rig.graph->Count(EC_ERRORABORT));
    ASSERT_EQ(S_OK, rig.pin->EndFlush());
    // Without a clock a sample is drawn at once.
    EXPECT_EQ(S_OK, rig.pin->Receive(sample));
    int drawn = 0;
    rig.filter->get_FramesDrawn(&drawn);
    EXPECT_EQ(1, drawn);

    // A changed type the renderer refuses: one abort, then refusals.
    VideoType rgb565(MEDIASUBTYPE_RGB565, 16, 16, 16);
    FakeSample *changed = rig.Sample(-1, 0);
    changed->SetChangedType(&rgb565.mt);
    EXPECT_EQ(E_FAIL, rig.pin->Receive(changed));
    EXPECT_EQ(1, rig.graph->Count(EC_ERRORABORT));
    const auto events = rig.graph->Events();
    bool typeAbort = false;
    for (const auto &e : events)
        typeAbort = typeAbort || (e.code == EC_ERRORABORT && e.param1 == VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_TRUE(typeAbort);
    EXPECT_EQ(E_FAIL, rig.pin->Receive(sample));
    EXPECT_EQ(1, rig.graph->Count(EC_ERRORABORT));
    // A stop clears the error.
    rig.filter->Stop();
    rig.filter->Run(0);
    EXPECT_EQ(S_OK, rig.pin->Receive(sample));
    // A changed shape the renderer cannot convert aborts as well.
    VideoType flat(MEDIASUBTYPE_RGB24, 16, 0, 24);
    FakeSample *noLines = rig.Sample(-1, 0);
    noLines->SetChangedType(&flat.mt);
    EXPECT_TRUE(FAILED(rig.pin->Receive(noLines)));
    EXPECT_EQ(2, rig.graph->Count(EC_ERRORABORT));
    noLines->Release();
    changed->Release();
    sample->Release();
}

// States and end of stream ----------------------------------------------------------------------

TEST_F(DirectShowRenderer, PauseWaitsForTheFirstSampleFromTheMemoryAllocator)
{
    Rig rig(true);
    ASSERT_EQ(S_OK, rig.Connect());
    IMemAllocator *allocator = nullptr;
    ASSERT_EQ(S_OK, rig.pin->GetAllocator(&allocator));
    ALLOCATOR_PROPERTIES want = {2, 16 * 16 * 3, 1, 0};
    ALLOCATOR_PROPERTIES got;
    ASSERT_EQ(S_OK, allocator->SetProperties(&want, &got));
    ASSERT_EQ(S_OK, rig.pin->NotifyAllocator(allocator, FALSE));

    EXPECT_EQ(S_FALSE, rig.filter->Pause());
    FILTER_STATE state = State_Stopped;
    EXPECT_EQ(VFW_S_STATE_INTERMEDIATE, rig.filter->GetState(0, &state));
    EXPECT_EQ(State_Paused, state);

    IMediaSample *sample = nullptr;
    ASSERT_EQ(S_OK, allocator->GetBuffer(&sample, nullptr, nullptr, 0));
    BYTE *p = nullptr;
    sample->GetPointer(&p);
    const std::vector<uint8_t> picture = Pattern(16 * 16 * 3, 9);
    std::memcpy(p, picture.data(), picture.size());
    sample->SetActualDataLength(static_cast<long>(picture.size()));
    REFERENCE_TIME tStart = 0, tStop = 333333;
    sample->SetTime(&tStart, &tStop);
    const std::vector<uint8_t> before = FrameBytes(rig.filter->GetFrameImage());

    std::atomic<HRESULT> result{E_PENDING};
    std::thread streaming = rig.Push(sample, &result);
    EXPECT_TRUE(WaitUntil([&] { return rig.filter->GetState(0, &state) == S_OK; }, 60000));
    // Held, not drawn, while paused.
    EXPECT_EQ(before, FrameBytes(rig.filter->GetFrameImage()));
    EXPECT_EQ(E_PENDING, result.load());
    // A second sample while one is pending.
    FakeSample *second = rig.Sample(0, 333333);
    EXPECT_EQ(E_UNEXPECTED, rig.pin->Receive(second));
    second->Release();

    ASSERT_EQ(S_OK, rig.filter->Run(0));
    EXPECT_TRUE(WaitUntil([&] { return result.load() != E_PENDING; }, 60000));
    streaming.join();
    EXPECT_EQ(S_OK, result.load());
    // Bottom-up RGB24 becomes top-down: the last source line comes first.
    const std::vector<uint8_t> frame = FrameBytes(rig.filter->GetFrameImage());
    ASSERT_EQ(picture.size(), frame.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 48, picture.end() - 48));
    sample->Release();
    rig.filter->Stop();
    allocator->Release();
}

TEST_F(DirectShowRenderer, RunWithoutConnectionCompletesAtOnce)
{
    Rig rig(false);
    EXPECT_EQ(S_OK, rig.filter->Run(0));
    EXPECT_EQ(1, rig.graph->Count(EC_COMPLETE));
    IPin *found = nullptr;
    EXPECT_EQ(S_OK, rig.filter->FindPin(L"In", &found));
    EXPECT_EQ(static_cast<IPin *>(rig.pin), found);
    found->Release();
    for (const wchar_t *id : {L"in", L"Out", L""})
    {
        EXPECT_EQ(VFW_E_NOT_FOUND, rig.filter->FindPin(id, &found)) << id;
        EXPECT_EQ(nullptr, found);
    }
    // Leaving the graph tells it the window is gone first.
    rig.filter->JoinFilterGraph(nullptr, nullptr);
    const auto events = rig.graph->Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(EC_WINDOW_DESTROYED, events.back().code);
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter *>(rig.filter)), events.back().param1);
    FILTER_INFO info;
    ASSERT_EQ(S_OK, rig.filter->QueryFilterInfo(&info));
    EXPECT_STREQ(L"", info.achName);
    EXPECT_EQ(nullptr, info.pGraph);
}

TEST_F(DirectShowRenderer, EndOfStreamIsDeliveredWhenTheLastFrameRunsOut)
{
    struct Case
    {
        REFERENCE_TIME stop;
        bool stopFirst;
    };
    for (const Case c : {Case{300000, false}, Case{20000000, false}, Case{20000000, true}})
    {
        Rig rig(true);
        ASSERT_EQ(S_OK, rig.Connect());
        ASSERT_EQ(S_OK, rig.filter->Run(0));
        FakeSample *sample = rig.Sample(0, c.stop);
        EXPECT_EQ(S_OK, rig.pin->Receive(sample));
        sample->Release();
        ASSERT_EQ(S_OK, rig.pin->EndOfStream());
        if (c.stop < 500000)
        {
            // 30 ms away: at once.
            EXPECT_EQ(1, rig.graph->Count(EC_COMPLETE)) << c.stop;
            continue;
        }
        ::Sleep(1000);
        EXPECT_EQ(0, rig.graph->Count(EC_COMPLETE)) << "within the first second";
        if (c.stopFirst)
        {
            rig.filter->Stop();
            rig.clock->SetTime(c.stop);
            ::Sleep(1500);
            EXPECT_EQ(0, rig.graph->Count(EC_COMPLETE)) << "after a stop";
            continue;
        }
        rig.clock->SetTime(c.stop);
        EXPECT_TRUE(WaitUntil([&] { return rig.graph->Count(EC_COMPLETE) == 1; }, 60000));
    }
}

TEST_F(DirectShowRenderer, ReleasedFilterWithPendingTimerIsNotCalledBack)
{
    FakeGraph *graph = new FakeGraph();
    FakeClock *clock = new FakeClock();
    FakeUpstreamPin *upstream = new FakeUpstreamPin(false);
    TestFilter *filter = new TestFilter();
    filter->JoinFilterGraph(graph, L"Renderer");
    filter->SetSyncSource(clock);
    VideoType type(MEDIASUBTYPE_RGB24, 16, 16, 24);
    ASSERT_EQ(S_OK, filter->GetInputPin()->ReceiveConnection(upstream, &type.mt));
    ASSERT_EQ(S_OK, filter->Run(0));
    FakeSample *sample = new FakeSample(Pattern(16 * 16 * 3));
    sample->SetTimes(0, 1500000);
    EXPECT_EQ(S_OK, filter->GetInputPin()->Receive(sample));
    sample->Release();
    ASSERT_EQ(S_OK, filter->GetInputPin()->EndOfStream());
    EXPECT_EQ(0, graph->Count(EC_COMPLETE));
    // Released while the 150 ms timer runs (the graph left without a word).
    clock->SetTime(1500000);
    filter->Release();
    ::Sleep(600);
    EXPECT_EQ(0, graph->Count(EC_COMPLETE));
    upstream->Release();
    graph->Release();
    clock->Release();
}

// Pictures --------------------------------------------------------------------------------------

TEST_F(DirectShowRenderer, PresentSampleMakesTopDownEngineImages)
{
    struct Case
    {
        const char *what;
        GUID subtype;
        int32_t height;
        uint16_t bits;
        uint32_t compression;
        uint32_t format;
        uint32_t depth;
    };
    const Case cases[] = {
        {"RGB24 bottom-up", MEDIASUBTYPE_RGB24, 240, 24, BI_RGB, formatRGB, 24},
        {"RGB32 top-down", MEDIASUBTYPE_RGB32, -240, 32, BI_RGB, formatRGB, 32},
        {"ARGB32", MEDIASUBTYPE_ARGB32, -240, 32, BI_RGB, formatARGB, 32},
        {"YUY2", Fourcc("YUY2"), 240, 16, MAKEFOURCC('Y', 'U', 'Y', '2'), formatRGB, 32},
    };
    for (const Case &c : cases)
    {
        TestFilter *filter = new TestFilter();
        VideoType type(c.subtype, 320, c.height, c.bits, c.compression);
        ASSERT_EQ(S_OK, filter->AdoptMediaType(&type.mt)) << c.what;
        const size_t row = 320u * c.bits / 8;
        FakeSample *sample = new FakeSample(Pattern(row * 240, 3));
        ASSERT_EQ(S_OK, filter->PresentSample(sample)) << c.what;
        KGLImageInfo info;
        const std::vector<uint8_t> frame = FrameBytes(filter->GetFrameImage(), &info);
        EXPECT_EQ(c.format, info.format) << c.what;
        EXPECT_EQ(c.depth, info.depth) << c.what;
        EXPECT_EQ(320, info.width) << c.what;
        EXPECT_EQ(240, info.height) << c.what;
        std::vector<uint8_t> expected;
        const std::vector<uint8_t> &src = sample->m_bytes;
        if (c.subtype == MEDIASUBTYPE_RGB24)
            for (int y = 239; y >= 0; --y)
                expected.insert(expected.end(), src.begin() + ptrdiff_t(y * row),
                                src.begin() + ptrdiff_t((y + 1) * row));
        else if (c.bits == 32)
            expected = src;
        else
        {
            // The engine's own conversion of the same bytes.
            KGLImageInfo in;
            in.format = 0x204;
            in.depth = 16;
            in.width = 320;
            in.height = 240;
            in.pitchPixel = 2;
            in.pitchLine = static_cast<int32_t>(row);
            KGLImageBuffer source;
            kglInitImageBuffer(&source, &in);
            source.ptrBuffer = const_cast<uint8_t *>(src.data());
            KGLImageInfo out = in;
            out.format = formatRGB;
            out.depth = 32;
            out.pitchPixel = 4;
            out.pitchLine = 320 * 4;
            expected.resize(320u * 240u * 4u);
            KGLImageBuffer target;
            kglInitImageBuffer(&target, &out);
            target.ptrBuffer = expected.data();
            ASSERT_EQ(0, kglConvertImageBuffer(&target, &source, 0, 0, nullptr));
        }
        EXPECT_TRUE(frame == expected) << c.what;
        sample->Release();
        filter->Release();
    }
}

TEST_F(DirectShowRenderer, UnconvertibleShapesLeaveTheFrameImage)
{
    TestFilter *filter = new TestFilter();
    VideoType good(MEDIASUBTYPE_RGB24, 16, 16, 24);
    ASSERT_EQ(S_OK, filter->AdoptMediaType(&good.mt));
    FakeSample *sample = new FakeSample(Pattern(16 * 16 * 3, 5));
    ASSERT_EQ(S_OK, filter->PresentSample(sample));
    const std::vector<uint8_t> before = FrameBytes(filter->GetFrameImage());
    ASSERT_EQ(16u * 16u * 3u, before.size());
    struct Case
    {
        const char *what;
        VideoType type;
    };
    VideoType shortBlock = good;
    shortBlock.mt.cbFormat = 40;
    const Case cases[] = {
        {"no lines", VideoType(MEDIASUBTYPE_RGB24, 16, 0, 24)},
        {"no width", VideoType(MEDIASUBTYPE_RGB24, 0, 16, 24)},
        {"negative width", VideoType(MEDIASUBTYPE_RGB24, -16, 16, 24)},
        {"depth of another subtype", VideoType(MEDIASUBTYPE_RGB24, 16, 16, 32)},
        {"short format block", shortBlock},
        {"absurd width", VideoType(MEDIASUBTYPE_RGB24, 1 << 20, 16, 24)},
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(S_FALSE, filter->AdoptMediaType(&c.type.mt)) << c.what;
        EXPECT_EQ(before, FrameBytes(filter->GetFrameImage())) << c.what;
    }
    // A sample shorter than its rows is skipped.
    FakeSample *shortSample = new FakeSample(Pattern(16 * 15 * 3, 8));
    EXPECT_EQ(S_FALSE, filter->PresentSample(shortSample));
    EXPECT_EQ(before, FrameBytes(filter->GetFrameImage()));
    shortSample->Release();
    sample->Release();
    filter->Release();
}

// The position pass-through ----------------------------------------------------------------------

TEST_F(DirectShowRenderer, PassThroughForwardsAndFollowsTheSamples)
{
    Rig rig(false, true);
    IMediaSeeking *seeking = nullptr;
    ASSERT_EQ(S_OK, rig.filter->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking)));
    IMediaPosition *position = nullptr;
    ASSERT_EQ(S_OK, rig.filter->QueryInterface(IID_IMediaPosition, reinterpret_cast<void **>(&position)));
    LONGLONG t = 0;
    EXPECT_EQ(E_NOTIMPL, seeking->GetDuration(&t));
    REFTIME seconds = 0;
    EXPECT_EQ(E_NOTIMPL, position->get_Duration(&seconds));
    UINT count = 0;
    EXPECT_EQ(S_OK, position->GetTypeInfoCount(&count));
    EXPECT_EQ(1u, count);
    ITypeInfo *typeInfo = nullptr;
    EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, position->GetTypeInfo(1, 0, &typeInfo));
    EXPECT_EQ(DISP_E_UNKNOWNINTERFACE,
              position->Invoke(1, IID_IMediaPosition, 0, 0, nullptr, nullptr, nullptr, nullptr));

    ASSERT_EQ(S_OK, rig.Connect());
    EXPECT_EQ(S_OK, seeking->GetDuration(&t));
    EXPECT_EQ(rig.upstream->m_tStop, t);
    const int calls = rig.upstream->m_nSeekingCalls;
    EXPECT_EQ(E_INVALIDARG, seeking->SetRate(0.0));
    EXPECT_EQ(calls, rig.upstream->m_nSeekingCalls.load());
    // Before any sample: the upstream position.
    EXPECT_EQ(S_OK, seeking->GetCurrentPosition(&t));
    EXPECT_EQ(rig.upstream->m_tCurrent, t);
    ASSERT_EQ(S_OK, rig.filter->Run(0));
    FakeSample *sample = rig.Sample(5000000, 5333333);
    EXPECT_EQ(S_OK, rig.pin->Receive(sample));
    sample->Release();
    EXPECT_EQ(S_OK, seeking->GetCurrentPosition(&t));
    EXPECT_EQ(5000000, t);
    // After the end: the stop position.
    ASSERT_EQ(S_OK, rig.pin->EndOfStream());
    EXPECT_EQ(1, rig.graph->Count(EC_COMPLETE));
    EXPECT_EQ(S_OK, seeking->GetCurrentPosition(&t));
    EXPECT_EQ(rig.upstream->m_tStop, t);
    IUnknown *pUnknown = nullptr;
    EXPECT_EQ(S_OK, seeking->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&pUnknown)));
    pUnknown->Release();
    position->Release();
    seeking->Release();
}

// The owner side of the render player ------------------------------------------------------------

namespace {

// A graph control whose Stop stops the renderer, as a graph does.
class StoppingControl : public Counted<IMediaControl>
{
public:
    explicit StoppingControl(IBaseFilter *pFilter) : m_pFilter(pFilter) {}
    STDMETHODIMP QueryInterface(REFIID, void **ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP GetTypeInfoCount(UINT *) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP Run() override { return m_pFilter->Run(0); }
    STDMETHODIMP Pause() override { return m_pFilter->Pause(); }
    STDMETHODIMP Stop() override { return m_pFilter->Stop(); }
    STDMETHODIMP GetState(LONG, OAFilterState *pState) override
    {
        *pState = State_Running;
        return S_OK;
    }
    STDMETHODIMP RenderFile(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP AddSourceFilter(BSTR, IDispatch **) override { return E_NOTIMPL; }
    STDMETHODIMP get_FilterCollection(IDispatch **) override { return E_NOTIMPL; }
    STDMETHODIMP get_RegFilterCollection(IDispatch **) override { return E_NOTIMPL; }
    STDMETHODIMP StopWhenReady() override { return E_NOTIMPL; }

private:
    IBaseFilter *m_pFilter;
};

class ControlledPlayer : public KGLDSRenderMediaPlayer
{
public:
    void SetControl(IMediaControl *pControl)
    {
        pControl->AddRef();
        m_pMediaControl = pControl;
        m_bPlaying = true;
    }
};

} // namespace

TEST_F(DirectShowRenderer, OwnerDrawsCountsAndStopsFrames)
{
    ControlledPlayer player;
    int32_t w = -1, h = -1;
    EXPECT_EQ(1, player.GetVideoSize(&w, &h));
    // The target outlives the paint buffer attached to it.
    KGLSmartImage target;
    KGLPaintBuffer buffer;
    EXPECT_EQ(1, player.DrawVideo(&buffer, 0, 0, 128, 128, 0, 0));
    // 64 x 64 frames of flat 8 x 8 squares, RGB32 top-down.
    Rig rig(false, false, &player, VideoType(MEDIASUBTYPE_RGB32, 64, -64, 32));
    rig.filter->AddRef();
    player.AttachRenderer(rig.filter);
    // Before the first frame: no picture to scale.
    EXPECT_EQ(0, player.GetVideoSize(&w, &h));
    EXPECT_EQ(0, w);
    EXPECT_EQ(0, h);
    EXPECT_EQ(1, player.DrawVideo(&buffer, 0, 0, 128, 128, 0, 0));

    ASSERT_EQ(S_OK, rig.Connect());
    auto colour = [](int sx, int sy) {
        return 0xFF000000u | uint32_t(sx * 32 + 7) << 16 | uint32_t(sy * 32 + 3) << 8 | 0x5A;
    };
    std::vector<uint8_t> bytes(64 * 64 * 4);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
        {
            const uint32_t c = colour(x / 8, y / 8);
            std::memcpy(&bytes[size_t(y * 64 + x) * 4], &c, 4);
        }
    Listener listener;
    player.SetFrameNotification(&listener);
    ASSERT_EQ(S_OK, rig.filter->Run(0));
    for (int i = 0; i < 3; ++i)
    {
        FakeSample *sample = new FakeSample(bytes);
        EXPECT_EQ(S_OK, rig.pin->Receive(sample));
        sample->Release();
    }
    EXPECT_EQ(3, listener.m_nFrames.load());
    EXPECT_EQ(0, player.GetVideoSize(&w, &h));
    EXPECT_EQ(64, w);
    EXPECT_EQ(64, h);

    KGLImageInfo info;
    info.format = formatARGB;
    info.depth = 32;
    info.width = 128;
    info.height = 128;
    info.pitchPixel = 4;
    info.pitchLine = 128 * 4;
    ASSERT_EQ(0, target.CreateBuffer(&info, 0, 1, 0));
    ASSERT_EQ(0, buffer.AttachTargetImage(&target, nullptr, nullptr));
    ASSERT_EQ(0, buffer.FillClearTarget(0xFF000000u, 0));
    ASSERT_EQ(0, player.DrawVideo(&buffer, 0, 0, 128, 128, 0, 0));
    const std::vector<uint8_t> drawn = FrameBytes(target);
    ASSERT_EQ(128u * 128u * 4u, drawn.size());
    for (int sy = 0; sy < 8; ++sy)
        for (int sx = 0; sx < 8; ++sx)
        {
            uint32_t got = 0;
            std::memcpy(&got, &drawn[(size_t(sy * 16 + 8) * 128 + sx * 16 + 8) * 4], 4);
            EXPECT_EQ(colour(sx, sy) & 0xFFFFFFu, got & 0xFFFFFFu) << sx << "," << sy;
        }

    // A streaming thread waiting for the engine-wide lock gives up when the
    // player stops; the frame in flight is not presented.
    StoppingControl *control = new StoppingControl(rig.filter);
    player.SetControl(control);
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&]() {
        KSystem::g_mutexGlobal->Wait(-1);
        held = true;
        while (!release)
            ::Sleep(1);
        KSystem::g_mutexGlobal->Release();
    });
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }, 60000));
    std::atomic<HRESULT> result{E_PENDING};
    FakeSample *inFlight = new FakeSample(bytes);
    std::thread streaming = rig.Push(inFlight, &result);
    ::Sleep(100);
    EXPECT_EQ(E_PENDING, result.load());
    std::thread stopper([&]() { player.Stop(); });
    EXPECT_TRUE(WaitUntil([&] { return result.load() != E_PENDING; }, 60000));
    streaming.join();
    release = true;
    holder.join();
    stopper.join();
    EXPECT_EQ(3, listener.m_nFrames.load());
    EXPECT_FALSE(player.IsPlaying());
    inFlight->Release();
    player.SetFrameNotification(nullptr);
    control->Release();
}

// A real graph -------------------------------------------------------------------------------------

TEST_F(DirectShowRenderer, SystemGraphPlaysAnAviFileIntoTheRenderer)
{
    const std::wstring path = nolvix_test::PrivateTempFolder() + L"dshow_renderer_raw24.avi";
    {
        FILE *f = _wfopen(path.c_str(), L"wb");
        ASSERT_NE(nullptr, f);
        fwrite(avi_fixture::kRaw24Pcm, 1, sizeof(avi_fixture::kRaw24Pcm), f);
        fclose(f);
    }
    // Each frame as it arrives, copied by the listener.
    class Collector : public KGLMediaPlayerFrameNotification
    {
    public:
        explicit Collector(KGLDSRenderMediaPlayer::Filter *&pFilter) : m_pFilter(pFilter) {}
        void OnFrameUpdated(KGLMediaPlayerInterface *) override
        {
            m_pFilter->LockFrame();
            std::vector<uint8_t> frame = FrameBytes(m_pFilter->GetFrameImage());
            m_pFilter->UnlockFrame();
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_frames.push_back(frame);
        }
        void OnPlayFinished(KGLMediaPlayerInterface *) override { ++m_nFinished; }
        KGLDSRenderMediaPlayer::Filter *&m_pFilter;
        std::mutex m_mutex;
        std::vector<std::vector<uint8_t>> m_frames;
        std::atomic<int> m_nFinished{0};
    };
    KGLDSRenderMediaPlayer player;
    KGLDSRenderMediaPlayer::Filter *filter = new KGLDSRenderMediaPlayer::Filter(&player);
    filter->AddRef();
    player.AttachRenderer(filter);
    Collector collector(filter);
    player.SetFrameNotification(&collector);

    IGraphBuilder *graph = nullptr;
    ASSERT_EQ(S_OK, ::CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                       reinterpret_cast<void **>(&graph)));
    ASSERT_EQ(S_OK, graph->AddFilter(filter, L"Renderer"));
    const HRESULT rendered = graph->RenderFile(path.c_str(), nullptr);
    ASSERT_TRUE(SUCCEEDED(rendered)) << std::hex << rendered;
    ASSERT_TRUE(filter->GetInputPin()->IsConnected());
    IMediaControl *control = nullptr;
    IMediaEvent *events = nullptr;
    IMediaPosition *position = nullptr;
    ASSERT_EQ(S_OK, graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control)));
    ASSERT_EQ(S_OK, graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void **>(&events)));
    ASSERT_EQ(S_OK, graph->QueryInterface(IID_IMediaPosition, reinterpret_cast<void **>(&position)));
    REFTIME duration = 0;
    EXPECT_EQ(S_OK, position->get_Duration(&duration));
    EXPECT_NEAR(double(avi_fixture::kFrames) / 10.0, duration, 0.01);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    bool complete = false;
    const DWORD end = ::GetTickCount() + 60000;
    while (!complete && ::GetTickCount() < end)
    {
        long code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        if (events->GetEvent(&code, &p1, &p2, 100) == S_OK)
        {
            complete = code == EC_COMPLETE;
            events->FreeEventParams(code, p1, p2);
        }
    }
    EXPECT_TRUE(complete) << "EC_COMPLETE did not reach the application";
    control->Stop();
    {
        const std::lock_guard<std::mutex> lock(collector.m_mutex);
        const size_t frameBytes = size_t(avi_fixture::kWidth) * avi_fixture::kHeight * 3;
        ASSERT_EQ(size_t(avi_fixture::kFrames), collector.m_frames.size());
        for (size_t i = 0; i < collector.m_frames.size(); ++i)
        {
            const uint8_t *expected = avi_fixture::kRaw24Frames + i * frameBytes;
            EXPECT_TRUE(collector.m_frames[i] == std::vector<uint8_t>(expected, expected + frameBytes)) << i;
        }
    }
    EXPECT_EQ(1, collector.m_nFinished.load());
    player.SetFrameNotification(nullptr);
    position->Release();
    events->Release();
    control->Release();
    graph->Release();
    filter->Release();
    ::DeleteFileW(path.c_str());
}
