// The engine's DirectShow source filter over engine file objects: subtype
// detection through the system's check-byte registry and the value parser,
// synchronous and queued reads (files that end early or read short
// included), flushing, the allocator, the output pin's connection against a
// stand-in input pin, and the enumerators.
#include "base/nsl_win32.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovaragl/kgl_startup.h"
#include "tests/support/kovaragl/dshow_test_support.h"
#include "win32/kovaragl/kgl_dshow_file_source.h"
#include "win32/kovaragl/kgl_dshow_renderer_pin.h"
#include "win32/kovaragl/kgl_media_win32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace KovaraGL;
using namespace dshow_test;

namespace {

// A memory file that can be told to read fewer bytes than asked, as a
// network stream or a damaged archive entry does.
class ShortFile : public KSystem::KMemoryReferenceFile
{
public:
    // AttachMemory is given the address of the vector's storage, so m_bytes has to be filled first
    // and must not be resized afterwards.
    explicit ShortFile(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes))
    {
        AttachMemory(m_bytes.data(), static_cast<uint32_t>(m_bytes.size()));
    }
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        // A request no larger than m_nShortBy passes at full length, which also keeps the unsigned
        // subtraction from wrapping. With m_nShortBy at 7, a read of 100 bytes asks the base for
        // 93, while a read of 5 still asks for 5.
        if (m_nShortBy != 0 && nBytes > m_nShortBy)
            nBytes -= m_nShortBy;
        return KMemoryReferenceFile::Read(pBuffer, nBytes);
    }
    // Tests change this through Source::file in the middle of a case; 0 turns the shortening off.
    uint32_t m_nShortBy = 0;

private:
    std::vector<uint8_t> m_bytes;
};

// A RIFF WAVE header followed by silence.
std::vector<uint8_t> WaveBytes()
{
    std::vector<uint8_t> b(1000, 0);
    // Numbers are little-endian: the rate 0x1F40 is 8000 Hz, with one channel of 8 bits. The RIFF
    // size 0x03DC (988) is the data size 0x03B8 (952) plus 36 for the rest of the header, so the
    // two must change together.
    const uint8_t header[44] = {'R', 'I', 'F', 'F', 0xDC, 0x03, 0,   0,   'W', 'A',  'V',  'E',  'f', 'm',  't',
                                ' ', 16,  0,   0,   0,    1,    0,   1,   0,   0x40, 0x1F, 0,    0,   0x40, 0x1F,
                                0,   0,   1,   0,   8,    0,    'd', 'a', 't', 'a',  0xB8, 0x03, 0,   0};
    std::memcpy(b.data(), header, sizeof(header));
    return b;
}

// The subtypes the pin offers, in order.
std::vector<GUID> OfferedSubtypes(KGLDSFileSource *pFilter)
{
    // Stays empty when the enumerator cannot be had, so a caller's size check reports the failure.
    std::vector<GUID> out;
    IEnumMediaTypes *pEnum = nullptr;
    if (pFilter->GetOutputPin()->EnumMediaTypes(&pEnum) != S_OK)
        return out;
    AM_MEDIA_TYPE *pType = nullptr;
    ULONG n = 0;
    while (pEnum->Next(1, &pType, &n) == S_OK && n == 1)
    {
        // A non-fatal check, so a wrong major type is reported and the loop still frees the type
        // and releases the enumerator.
        EXPECT_EQ(MEDIATYPE_Stream, pType->majortype);
        out.push_back(pType->subtype);
        // Next hands over ownership of the type, structure included. The subtype is copied out
        // before this call.
        kglDeleteMediaType(pType);
    }
    pEnum->Release();
    return out;
}

// An input pin that accepts every type and, when told, asks the source for
// its reader face during ReceiveConnection as a parser does.
class PeerPin : public Counted<IPin>
{
public:
    // With false the pin still answers S_OK to ReceiveConnection, so a refused connection can be
    // traced to the source's own demand for a reader query and not to the peer.
    explicit PeerPin(bool bAsksReader) : m_bAsksReader(bAsksReader) {}
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IPin)
        {
            *ppv = static_cast<IPin *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP Connect(IPin *, const AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
    // The counter and the subtype are recorded before the reader query, so refused attempts are
    // counted too.
    STDMETHODIMP ReceiveConnection(IPin *pConnector, const AM_MEDIA_TYPE *pmt) override
    {
        ++m_nReceived;
        m_lastSubtype = pmt->subtype;
        if (m_bAsksReader)
        {
            // Asking is enough: the reference is dropped at once, and the source has to remember
            // that its reader was requested while this call ran.
            IAsyncReader *pReader = nullptr;
            if (pConnector->QueryInterface(IID_IAsyncReader, reinterpret_cast<void **>(&pReader)) == S_OK)
                pReader->Release();
        }
        return S_OK;
    }
    // Counted so that a test can pair it with m_nReceived: an attempt the source gives up after
    // ReceiveConnection must be undone on the peer as well.
    STDMETHODIMP Disconnect() override
    {
        ++m_nDisconnected;
        return S_OK;
    }
    STDMETHODIMP ConnectedTo(IPin **) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
    STDMETHODIMP QueryPinInfo(PIN_INFO *) override { return E_NOTIMPL; }
    STDMETHODIMP QueryDirection(PIN_DIRECTION *pDir) override
    {
        *pDir = PINDIR_INPUT;
        return S_OK;
    }
    STDMETHODIMP QueryId(LPWSTR *) override { return E_NOTIMPL; }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE *) override { return S_OK; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes **) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin **, ULONG *) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return E_NOTIMPL; }
    STDMETHODIMP BeginFlush() override { return E_NOTIMPL; }
    STDMETHODIMP EndFlush() override { return E_NOTIMPL; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_NOTIMPL; }

    int m_nReceived = 0;
    int m_nDisconnected = 0;
    GUID m_lastSubtype = GUID_NULL;

private:
    bool m_bAsksReader;
};

// The engine is started once for the suite, while COM is entered and left around each test.
// Filters and pins therefore have to be released inside the test body, before TearDown leaves COM.
class DirectShowFileSource : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { KovaraGL::Initialize(); }
    static void TearDownTestSuite() { KovaraGL::Finalize(); }
    void SetUp() override { ::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    void TearDown() override { ::CoUninitialize(); }
};

// A filter over a file that it owns, released by the holder.
struct Source
{
    // Passing true gives the file to the filter, so nothing here deletes it. A Source must not be
    // copied, since both copies would release the same single reference.
    explicit Source(std::vector<uint8_t> bytes) : file(new ShortFile(std::move(bytes)))
    {
        filter = new KGLDSFileSource(file, true);
    }
    ~Source() { filter->Release(); }
    // Borrowed from the filter and usable only while that lives; tests reach m_nShortBy through
    // it.
    ShortFile *file;
    KGLDSFileSource *filter;
};

} // namespace

TEST_F(DirectShowFileSource, CheckByteValues)
{
    uint8_t header[KGLDSFileSource::kHeaderBytes] = {0};
    std::memcpy(header, "RIFF", 4);
    // Gives the two-part patterns something to test at offset 8: 5a matches it and 5B does not.
    header[8] = 0x5A;
    // A pattern is a list of offset, length, mask and value, and all its groups must match. An
    // empty mask compares all bits. Otherwise the mask applies to both sides: under FFFF0000 the
    // header's 52494646 and the value 5249FFFF both become 52490000. Mask and value need two hex
    // digits per byte of length, so FFFF or 524946 with length 4 is refused. The range must also
    // lie in the header: 252 + 4 = 256 fits, 254 + 4 = 258 does not.
    const struct
    {
        const wchar_t *value;
        bool match;
    } cases[] = {
        {L"0,4,,52494646", true},
        {L"0, 4, , 52494646", true},
        {L"0,4,FFFFFFFF,52494646", true},
        {L"0,4,FFFF0000,5249FFFF", true},
        {L"0,4,,52494646,8,1,,5a", true},
        {L"0,4,,52494646,8,1,,5B", false},
        {L"0,4,,52494647", false},
        {L"254,4,,00000000", false},
        {L"-1,2,,0052", false},
        {L"x,4,,52494646", false},
        {L"0;4,,52494646", false},
        {L"0,4,,5249464G", false},
        {L"0,4,FFFF,52494646", false},
        {L"0,4,,524946", false},
        {L"0,0,,", false},
        {L"0,1000,,52", false},
        {L"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.match, KGLDSFileSource::MatchCheckBytes(c.value, header))
            << std::hex << static_cast<const void *>(c.value);
    // The zero-filled header's last bytes lie inside it.
    EXPECT_TRUE(KGLDSFileSource::MatchCheckBytes(L"252,4,,00000000", header));
}

TEST_F(DirectShowFileSource, SubtypesFromTheSystemRegistry)
{
    Source wave(WaveBytes());
    const std::vector<GUID> waveTypes = OfferedSubtypes(wave.filter);
    ASSERT_EQ(2u, waveTypes.size());
    EXPECT_EQ(MEDIASUBTYPE_WAVE, waveTypes[0]);
    // GUID_NULL closes the list as the offer without a detected subtype, after the more exact one.
    EXPECT_EQ(GUID_NULL, waveTypes[1]);

    // These bytes are expected to fit no registered pattern, which leaves the GUID_NULL offer
    // alone.
    Source noise(Pattern(600, 3));
    const std::vector<GUID> noiseTypes = OfferedSubtypes(noise.filter);
    ASSERT_EQ(1u, noiseTypes.size());
    EXPECT_EQ(GUID_NULL, noiseTypes[0]);
    // A file shorter than the header is detected on its zero-filled rest.
    Source tiny(std::vector<uint8_t>{'R', 'I'});
    EXPECT_EQ(1u, OfferedSubtypes(tiny.filter).size());
}

TEST_F(DirectShowFileSource, SyncReadsStopAtTheEndAndCheckTheCount)
{
    const std::vector<uint8_t> bytes = Pattern(1000, 1);
    Source source(bytes);
    LONGLONG total = 0, available = 0;
    ASSERT_EQ(S_OK, source.filter->Length(&total, &available));
    EXPECT_EQ(1000, total);
    EXPECT_EQ(1000, available);
    EXPECT_EQ(E_POINTER, source.filter->Length(&total, nullptr));

    // The 0xEE filling shows which bytes a read has left untouched.
    std::vector<uint8_t> buffer(100, 0xEE);
    EXPECT_EQ(S_OK, source.filter->SyncRead(10, 50, buffer.data()));
    EXPECT_TRUE(std::equal(bytes.begin() + 10, bytes.begin() + 60, buffer.begin()));
    // A start exactly at the length has nothing to deliver and fails, unlike a read that begins
    // earlier and crosses the end.
    EXPECT_EQ(E_FAIL, source.filter->SyncRead(1000, 10, buffer.data()));
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    // Bytes 960 to 999 are delivered, 40 of the 100 asked for, and S_FALSE reports the cut. Index
    // 40 is the first byte past them and must keep its 0xEE.
    EXPECT_EQ(S_FALSE, source.filter->SyncRead(960, 100, buffer.data()));
    EXPECT_TRUE(std::equal(bytes.begin() + 960, bytes.end(), buffer.begin()));
    EXPECT_EQ(0xEE, buffer[40]);
    EXPECT_EQ(E_FAIL, source.filter->SyncRead(-5, 10, buffer.data()));

    // A file that reads short hands no unread bytes on as data.
    source.file->m_nShortBy = 7;
    EXPECT_EQ(E_FAIL, source.filter->SyncRead(0, 100, buffer.data()));
    // This result needs the range cut to the 50 bytes left before the file is read: ShortFile then
    // asks for 43 and the count falls short. A request for 100 would become 93, which still covers
    // all 50, and the short read would go unnoticed.
    EXPECT_EQ(E_FAIL, source.filter->SyncRead(950, 100, buffer.data()));
}

TEST_F(DirectShowFileSource, AlignedAndQueuedReads)
{
    const std::vector<uint8_t> bytes = Pattern(1000, 2);
    Source source(bytes);
    // Sample times count 100 ns units, and the reader takes one second as one byte. Byte 100 is
    // therefore time 1,000,000,000.
    const LONGLONG unit = 10000000;
    // Three requests, the last one past the end, served in order.
    FakeSample *samples[3] = {new FakeSample(std::vector<uint8_t>(100)), new FakeSample(std::vector<uint8_t>(100)),
                              new FakeSample(std::vector<uint8_t>(100))};
    samples[0]->SetTimes(0, 100 * unit);
    samples[1]->SetTimes(100 * unit, 200 * unit);
    // Bytes 950 to 1049 of a 1000-byte file: only the first 50 can be filled, and only those are
    // compared below.
    samples[2]->SetTimes(950 * unit, 1050 * unit);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(S_OK, source.filter->Request(samples[i], DWORD_PTR(i + 10)));
    for (int i = 0; i < 3; ++i)
    {
        IMediaSample *pDone = nullptr;
        DWORD_PTR user = 0;
        // S_OK is expected for the third request too, although it crosses the end; the direct
        // SyncReadAligned below answers S_FALSE for such a range.
        ASSERT_EQ(S_OK, source.filter->WaitForNext(5000, &pDone, &user)) << i;
        EXPECT_EQ(samples[i], pDone);
        // The caller's token comes back unchanged with its own sample: 10, 11, then 12.
        EXPECT_EQ(DWORD_PTR(i + 10), user);
    }
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 100, samples[0]->m_bytes.begin()));
    EXPECT_TRUE(std::equal(bytes.begin() + 100, bytes.begin() + 200, samples[1]->m_bytes.begin()));
    EXPECT_TRUE(std::equal(bytes.begin() + 950, bytes.end(), samples[2]->m_bytes.begin()));

    // Nothing queued: a time-out.
    IMediaSample *pNone = reinterpret_cast<IMediaSample *>(1);
    // Both outputs start out non-zero, so the null check on pNone proves that a time-out clears
    // the pointer.
    DWORD_PTR user = 1;
    const DWORD before = ::GetTickCount();
    EXPECT_EQ(VFW_E_TIMEOUT, source.filter->WaitForNext(50, &pNone, &user));
    // The tick count moves in steps of several milliseconds, so a wait of 50 may measure a little
    // less. The unsigned difference stays right even if the counter wraps.
    EXPECT_GE(::GetTickCount() - before, 40u);
    EXPECT_EQ(nullptr, pNone);

    // Direct aligned reads: a negative start, a short read, a failed seek,
    // a buffer too small.
    FakeSample *direct = new FakeSample(std::vector<uint8_t>(100));
    direct->SetTimes(-10 * unit, 90 * unit);
    EXPECT_EQ(E_FAIL, source.filter->SyncReadAligned(direct));
    // The range spans 200 bytes but only 100 remain in the file, and those fit the buffer. The cut
    // at the end thus comes before the buffer size check; the next range lies wholly inside the
    // file, needs 200 bytes and fails.
    direct->SetTimes(900 * unit, 1100 * unit);
    EXPECT_EQ(S_FALSE, source.filter->SyncReadAligned(direct));
    direct->SetTimes(0, 200 * unit);
    EXPECT_EQ(E_FAIL, source.filter->SyncReadAligned(direct));
    direct->SetTimes(1000 * unit, 1100 * unit);
    EXPECT_EQ(E_FAIL, source.filter->SyncReadAligned(direct));
    // Now 97 of 100 bytes arrive in the middle of the file, which must be a failure and not the
    // S_FALSE of a read at the end.
    source.file->m_nShortBy = 3;
    direct->SetTimes(0, 100 * unit);
    EXPECT_EQ(E_FAIL, source.filter->SyncReadAligned(direct));
    // In raw mode the times are byte positions.
    source.file->m_nShortBy = 0;
    EXPECT_EQ(S_OK, source.filter->SetTimestampMode(TRUE));
    WINBOOL raw = FALSE;
    EXPECT_EQ(S_OK, source.filter->GetTimestampMode(&raw));
    EXPECT_TRUE(raw);
    // Taken as scaled times, 500 and 600 would both fall within byte 0; only raw mode reads bytes
    // 500 to 599.
    direct->SetTimes(500, 600);
    EXPECT_EQ(S_OK, source.filter->SyncReadAligned(direct));
    EXPECT_TRUE(std::equal(bytes.begin() + 500, bytes.begin() + 600, direct->m_bytes.begin()));
    direct->Release();
    for (FakeSample *p : samples)
        p->Release();
}

TEST_F(DirectShowFileSource, FlushingRefusesRequestsAndAllocatorDefaults)
{
    Source source(Pattern(300));
    FakeSample *sample = new FakeSample(std::vector<uint8_t>(100));
    // One hundred bytes in scaled time, well inside the 300-byte file.
    sample->SetTimes(0, 1000000000);
    EXPECT_EQ(S_FALSE, source.filter->EndFlush());
    EXPECT_EQ(S_OK, source.filter->BeginFlush());
    EXPECT_EQ(S_FALSE, source.filter->BeginFlush());
    EXPECT_EQ(VFW_E_WRONG_STATE, source.filter->Request(sample, 0));
    IMediaSample *pDone = nullptr;
    DWORD_PTR user = 0;
    // The refused request must not have entered the queue, so there is nothing to collect.
    EXPECT_EQ(VFW_E_TIMEOUT, source.filter->WaitForNext(10, &pDone, &user));
    EXPECT_EQ(S_OK, source.filter->EndFlush());
    // The same sample is accepted once the flush has ended, so the earlier refusal left no lasting
    // state.
    EXPECT_EQ(S_OK, source.filter->Request(sample, 7));
    EXPECT_EQ(S_OK, source.filter->WaitForNext(5000, &pDone, &user));
    EXPECT_EQ(sample, pDone);
    EXPECT_EQ(E_POINTER, source.filter->Request(nullptr, 0));
    sample->Release();

    // All zeros state no wishes. The filter fills in its defaults and writes them back to props,
    // and GetProperties then confirms that the allocator itself was set to them.
    ALLOCATOR_PROPERTIES props = {0, 0, 0, 0};
    IMemAllocator *pAllocator = nullptr;
    ASSERT_EQ(S_OK, source.filter->RequestAllocator(nullptr, &props, &pAllocator));
    ASSERT_NE(nullptr, pAllocator);
    EXPECT_EQ(4, props.cBuffers);
    EXPECT_EQ(16384, props.cbBuffer);
    EXPECT_EQ(1, props.cbAlign);
    ALLOCATOR_PROPERTIES actual = {0, 0, 0, 0};
    EXPECT_EQ(S_OK, pAllocator->GetProperties(&actual));
    EXPECT_EQ(4, actual.cBuffers);
    EXPECT_EQ(16384, actual.cbBuffer);
    pAllocator->Release();
    EXPECT_EQ(E_POINTER, source.filter->RequestAllocator(nullptr, &props, nullptr));
}

TEST_F(DirectShowFileSource, ConnectionNeedsAReaderPeer)
{
    Source source(WaveBytes());
    IPin *pin = source.filter->GetOutputPin();
    AM_MEDIA_TYPE fixed;
    // Zeroing leaves the format block and pUnk null, so this type owns nothing and needs no
    // freeing.
    std::memset(&fixed, 0, sizeof(fixed));
    fixed.majortype = MEDIATYPE_Stream;
    // Differs on purpose from the WAVE subtype detected in the file, so m_lastSubtype tells which
    // of the two was offered.
    fixed.subtype = MEDIASUBTYPE_Avi;
    fixed.formattype = FORMAT_None;
    // A peer that accepts the type but would never pull from the reader.
    PeerPin *pushPeer = new PeerPin(false);
    EXPECT_EQ(E_FAIL, pin->Connect(pushPeer, &fixed));
    EXPECT_EQ(1, pushPeer->m_nReceived);
    // The peer had already accepted, so the source has to take the connection back on both sides.
    EXPECT_EQ(1, pushPeer->m_nDisconnected);
    // Without a type every offered one is tried and none is taken.
    EXPECT_EQ(VFW_E_NO_ACCEPTABLE_TYPES, pin->Connect(pushPeer, nullptr));
    // One attempt from before plus the two offers for this file, WAVE and GUID_NULL.
    EXPECT_EQ(3, pushPeer->m_nReceived);
    EXPECT_EQ(pushPeer->m_nReceived, pushPeer->m_nDisconnected);
    IPin *pConnected = reinterpret_cast<IPin *>(1);
    EXPECT_EQ(VFW_E_NOT_CONNECTED, pin->ConnectedTo(&pConnected));
    EXPECT_EQ(nullptr, pConnected);

    PeerPin *reader = new PeerPin(true);
    ASSERT_EQ(S_OK, pin->Connect(reader, nullptr));
    // The detected subtype is offered first.
    EXPECT_EQ(MEDIASUBTYPE_WAVE, reader->m_lastSubtype);
    EXPECT_EQ(VFW_E_ALREADY_CONNECTED, pin->Connect(pushPeer, nullptr));
    AM_MEDIA_TYPE mt;
    ASSERT_EQ(S_OK, pin->ConnectionMediaType(&mt));
    EXPECT_EQ(MEDIATYPE_Stream, mt.majortype);
    // The structure lives on the stack, so only what it holds is freed; kglDeleteMediaType is for
    // types that were allocated themselves.
    kglFreeMediaType(&mt);
    ASSERT_EQ(S_OK, pin->ConnectedTo(&pConnected));
    EXPECT_EQ(reader, pConnected);
    pConnected->Release();
    // Disconnecting needs the stopped state.
    ASSERT_EQ(S_OK, source.filter->Pause());
    // The refusal leaves the connection in place, which is why the Disconnect after Stop still
    // returns S_OK and only the one after that S_FALSE.
    EXPECT_EQ(VFW_E_NOT_STOPPED, pin->Disconnect());
    ASSERT_EQ(S_OK, source.filter->Stop());
    EXPECT_EQ(S_OK, pin->Disconnect());
    EXPECT_EQ(S_FALSE, pin->Disconnect());
    // A fully specified type is the only one tried.
    ASSERT_EQ(S_OK, pin->Connect(reader, &fixed));
    EXPECT_EQ(MEDIASUBTYPE_Avi, reader->m_lastSubtype);
    EXPECT_EQ(S_OK, pin->Disconnect());
    // An output pin as peer.
    FakeUpstreamPin *output = new FakeUpstreamPin(false);
    // The peer's direction is examined even when the type is fully given.
    EXPECT_EQ(VFW_E_INVALID_DIRECTION, pin->Connect(output, &fixed));
    output->Release();
    reader->Release();
    pushPeer->Release();
}

TEST_F(DirectShowFileSource, IdentityAndEnumerators)
{
    Source source(Pattern(300));
    CLSID id;
    ASSERT_EQ(S_OK, source.filter->GetClassID(&id));
    const GUID expected = {0xA117CA82, 0xDF84, 0x45CE, {0xA9, 0x22, 0x3F, 0x01, 0x3D, 0x94, 0xC7, 0x23}};
    EXPECT_EQ(expected, id);
    EXPECT_EQ(E_POINTER, source.filter->GetClassID(nullptr));

    IPin *pPin = nullptr;
    // Pin names are matched with case, and a failed search clears the output pointer.
    EXPECT_EQ(VFW_E_NOT_FOUND, source.filter->FindPin(L"out", &pPin));
    EXPECT_EQ(nullptr, pPin);
    ASSERT_EQ(S_OK, source.filter->FindPin(L"Out", &pPin));
    LPWSTR pId = nullptr;
    // The string is allocated for the caller, who frees it with CoTaskMemFree.
    ASSERT_EQ(S_OK, pPin->QueryId(&pId));
    EXPECT_STREQ(L"Out", pId);
    ::CoTaskMemFree(pId);
    PIN_DIRECTION dir = PINDIR_INPUT;
    EXPECT_EQ(S_OK, pPin->QueryDirection(&dir));
    EXPECT_EQ(PINDIR_OUTPUT, dir);
    IAsyncReader *pReader = nullptr;
    // The reader is reached through the pin, the same way PeerPin asks for it during
    // ReceiveConnection.
    ASSERT_EQ(S_OK, pPin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void **>(&pReader)));
    pReader->Release();
    EXPECT_EQ(E_UNEXPECTED, pPin->EndOfStream());
    pPin->Release();

    FILTER_INFO info;
    ASSERT_EQ(S_OK, source.filter->QueryFilterInfo(&info));
    EXPECT_STREQ(L"SourceFile", info.achName);
    EXPECT_EQ(nullptr, info.pGraph);
    // Joining stores the given name even without a graph, so a null name replaces the default with
    // an empty one.
    ASSERT_EQ(S_OK, source.filter->JoinFilterGraph(nullptr, nullptr));
    ASSERT_EQ(S_OK, source.filter->QueryFilterInfo(&info));
    EXPECT_STREQ(L"", info.achName);

    IEnumPins *pEnum = nullptr;
    ASSERT_EQ(S_OK, source.filter->EnumPins(&pEnum));
    IPin *pins[2] = {nullptr, nullptr};
    ULONG fetched = 0;
    // Without a place for the count, a caller asking for more than one item could not tell how
    // many it got.
    EXPECT_EQ(E_INVALIDARG, pEnum->Next(2, pins, nullptr));
    ASSERT_EQ(S_OK, pEnum->Next(1, pins, &fetched));
    EXPECT_EQ(1u, fetched);
    EXPECT_EQ(static_cast<IPin *>(source.filter->GetOutputPin()), pins[0]);
    pins[0]->Release();
    EXPECT_EQ(S_FALSE, pEnum->Next(1, pins, &fetched));
    EXPECT_EQ(0u, fetched);
    EXPECT_EQ(S_OK, pEnum->Reset());
    // A partly filled request returns S_FALSE yet still hands out a reference, so callers must go
    // by the count when releasing.
    EXPECT_EQ(S_FALSE, pEnum->Next(2, pins, &fetched));
    EXPECT_EQ(1u, fetched);
    pins[0]->Release();
    EXPECT_EQ(S_FALSE, pEnum->Skip(1));
    // A count that would wrap the position leaves the enumeration at its
    // end: the pin is not listed again.
    EXPECT_EQ(S_FALSE, pEnum->Skip(0xFFFFFFFFu));
    // The position is 1 here, and adding 0xFFFFFFFF in 32 bits would give 0, the first pin again.
    EXPECT_EQ(S_FALSE, pEnum->Next(1, pins, &fetched));
    EXPECT_EQ(0u, fetched);
    IEnumPins *pClone = nullptr;
    ASSERT_EQ(S_OK, pEnum->Clone(&pClone));
    // The clone yields the pin although pEnum stands at its end, so it starts from the beginning.
    EXPECT_EQ(S_OK, pClone->Next(1, pins, &fetched));
    pins[0]->Release();
    pClone->Release();
    pEnum->Release();

    IEnumMediaTypes *pTypes = nullptr;
    ASSERT_EQ(S_OK, source.filter->GetOutputPin()->EnumMediaTypes(&pTypes));
    AM_MEDIA_TYPE *types[3] = {nullptr, nullptr, nullptr};
    EXPECT_EQ(E_INVALIDARG, pTypes->Next(2, types, nullptr));
    EXPECT_EQ(S_FALSE, pTypes->Next(3, types, &fetched));
    // Only the first slot is filled and owned by the caller; the other two are not to be freed.
    EXPECT_EQ(1u, fetched);
    kglDeleteMediaType(types[0]);
    EXPECT_EQ(S_FALSE, pTypes->Skip(1));
    EXPECT_EQ(S_FALSE, pTypes->Skip(0xFFFFFFFFu));
    EXPECT_EQ(S_FALSE, pTypes->Next(1, types, &fetched));
    EXPECT_EQ(0u, fetched);
    pTypes->Release();

    // The reference clock is kept with a reference.
    FakeClock *clock = new FakeClock();
    ASSERT_EQ(S_OK, source.filter->SetSyncSource(clock));
    IReferenceClock *pClock = nullptr;
    ASSERT_EQ(S_OK, source.filter->GetSyncSource(&pClock));
    EXPECT_EQ(clock, pClock);
    pClock->Release();
    ASSERT_EQ(S_OK, source.filter->SetSyncSource(nullptr));
    // Setting a null clock drops the filter's reference, leaving the one the test got from new.
    EXPECT_EQ(1, clock->RefCount());
    clock->Release();
    FILTER_STATE state = State_Running;
    ASSERT_EQ(S_OK, source.filter->Run(0));
    EXPECT_EQ(S_OK, source.filter->GetState(0, &state));
    EXPECT_EQ(State_Running, state);
    source.filter->Stop();
}
