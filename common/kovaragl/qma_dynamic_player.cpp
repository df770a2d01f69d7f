/*
 * Streams sound packets from a file through a bounded queue to a decoder. ReadPacket turns records
 * into packets, PutPreloadBuffer and TakePreloadBuffer move them through the queue, and
 * DecodeToWaveBuffer turns them into samples; SeekPosition repositions the file, the queue and the
 * decoder together. With a thread, ReadAhead does the reading and the seeking while the caller
 * takes and decodes; without one, the caller does it all. The queue and the key points are shared
 * under one lock, and three events mirror the fill of the queue for the waits. The decoder carries
 * state from packet to packet, so packets have to reach it in stream order from a lead packet on.
 */
#include "common/kovaragl/qma_dynamic_player.h"

#include "base/nsl_heap.h"
#include "base/nsl_processor.h"
#include "base/nsl_win32.h"
#include "codec/qorda_decode_context.h"
#include "common/kovaragl/qma_decoder.h"

NSL_IMPLEMENT_RUNTIME_CLASS(QMADynamicPlayer, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(QMADynamicPlayer::NPreloadBuffer, NMemoryFile)
NSL_IMPLEMENT_RUNTIME_CLASS(QMADynamicPlayer::NKeyPoint, NSLObject)

static_assert(sizeof(CRITICAL_SECTION) <= 24, "the opaque lock must hold a CRITICAL_SECTION");
static_assert(alignof(CRITICAL_SECTION) <= 4, "the opaque lock must be aligned for a CRITICAL_SECTION");
// The header writes both message numbers out as plain values; a mismatch with the Win32 constant
// stops the build here.
static_assert(QMADynamicPlayer::kSeekRequestMessage == WM_USER, "the seek request is WM_USER");
static_assert(QMADynamicPlayer::kQuitMessage == WM_USER + 1, "the quit message is WM_USER + 1");

namespace {

const char kOpenFailed[] = "QDI ファイルを開けませんでした。";
const char kNoSoundInfo[] = "ファイルに音声情報が含まれていません。";
const char kDecoderFailed[] = "QMA デコーダの初期化に失敗しました。";

// The stream mode of QDIFile::Open: the header records read, the file left
// inside "Stream  ".
const int32_t kStreamDepth = 2;

HANDLE Handle(void *h)
{
    return static_cast<HANDLE>(h);
}

// Takes the handle by reference and clears it, so that closing twice does nothing the second time.
void CloseEvent(void *&hEvent)
{
    if (hEvent != nullptr)
        ::CloseHandle(Handle(hEvent));
    hEvent = nullptr;
}

void Signal(void *hEvent, bool bSet)
{
    if (bSet)
        ::SetEvent(Handle(hEvent));
    else
        ::ResetEvent(Handle(hEvent));
}

} // namespace

// Holds the player's queue lock for a scope, so that an exception leaving
// the reader releases it.
class QMADynamicPlayerLock
{
public:
    explicit QMADynamicPlayerLock(void *pSection) : m_pSection(static_cast<CRITICAL_SECTION *>(pSection))
    {
        ::EnterCriticalSection(m_pSection);
    }
    ~QMADynamicPlayerLock() { ::LeaveCriticalSection(m_pSection); }
    // A copy would leave the section a second time in its destructor.
    QMADynamicPlayerLock(const QMADynamicPlayerLock &) = delete;
    QMADynamicPlayerLock &operator=(const QMADynamicPlayerLock &) = delete;

private:
    CRITICAL_SECTION *m_pSection;
};

// ---- Packets ----------------------------------------------------------------

QMADynamicPlayer::NPreloadBuffer::NPreloadBuffer() : m_nSamplePosition(0), m_pPayload(nullptr) {}

QMADynamicPlayer::NPreloadBuffer::~NPreloadBuffer()
{
    // The memory file only borrows the block: detach it, then free it.
    Close();
    if (m_pPayload != nullptr)
        nslHeapFree(nullptr, m_pPayload, 0);
}

// Can be called again on the same object: the old block is detached before it is freed, so the
// memory file does not point at freed memory. After a failed allocation m_pPayload is null and the
// destructor has nothing to free.
NSLResult QMADynamicPlayer::NPreloadBuffer::AllocatePayload(uint32_t nBytes)
{
    Close();
    if (m_pPayload != nullptr)
        nslHeapFree(nullptr, m_pPayload, 0);
    m_pPayload = static_cast<uint8_t *>(nslHeapAllocate(nullptr, nBytes, 0));
    if (m_pPayload == nullptr)
        return NSL_RESULT_FAILED;
    return Attach(m_pPayload, nBytes);
}

// ---- Player -----------------------------------------------------------------

QMADynamicPlayer::QMADynamicPlayer()
    : m_pContext(nullptr), m_pDecoder(nullptr), m_nCapacity(0), m_csQueue{}, m_hThread(nullptr), m_nThreadId(0),
      m_hQueueFull(nullptr), m_hQueueNotEmpty(nullptr), m_hSpaceAvailable(nullptr), m_nReadPosition(0),
      m_pPacketInHand(nullptr), m_bOpen(false)
{
    ::InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(m_csQueue));
}

QMADynamicPlayer::~QMADynamicPlayer()
{
    // Close waits for the thread to end. The thread enters the lock, so the section can be deleted
    // only after that.
    Close();
    ::DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(m_csQueue));
}

const char *QMADynamicPlayer::OpenFailedMessage()
{
    return kOpenFailed;
}

const char *QMADynamicPlayer::NoSoundInfoMessage()
{
    return kNoSoundInfo;
}

const char *QMADynamicPlayer::DecoderFailedMessage()
{
    return kDecoderFailed;
}

QMADecoder *QMADynamicPlayer::CreateDecoder()
{
    return new QMADecoder;
}

// Pairs with DeleteWaveBuffer, and an override of one has to match the other. Seeks also use both
// for scratch buffers, which in threaded mode happens on the read-ahead thread.
void *QMADynamicPlayer::AllocateWaveBuffer(uint32_t nBytes)
{
    return nslHeapAllocate(nullptr, nBytes, 0);
}

void QMADynamicPlayer::DeleteWaveBuffer(void *pBuffer)
{
    if (pBuffer != nullptr)
        nslHeapFree(nullptr, pBuffer, 0);
}

// Builds the player in steps: file, sound information, decoder, context, queue and events, then
// the first read. The failures after the initial checks go through Close, which copes with a
// half-built player.
NSLResult QMADynamicPlayer::Open(NSLFileObject *pFile, int32_t nPreloadCount)
{
    Close();
    if (pFile == nullptr)
        return nslResultFromText(kOpenFailed);
    // Counts below -1 name no mode.
    if (nPreloadCount < -1)
        return NSL_RESULT_FAILED;
    const NSLResult opened = m_file.Open(pFile, kStreamDepth);
    if (opened != NSL_RESULT_SUCCESS)
    {
        // A file whose header holds neither image nor sound information is
        // one without sound information, not one that cannot be read.
        const bool bNoInformation = opened == nslResultFromText(QDIFile::NoInformationMessage());
        Close();
        return nslResultFromText(bNoInformation ? kNoSoundInfo : kOpenFailed);
    }
    if ((m_file.GetSectionFlags() & QDIFile::sectionSoundInfo) == 0)
    {
        Close();
        return nslResultFromText(kNoSoundInfo);
    }
    m_soundInfo.Read(m_file.GetSoundInfo().m_bytes);
    // CreateDecoder is virtual, so a derived class can supply its own decoder; Close deletes
    // whatever it returned.
    m_pDecoder = CreateDecoder();
    if (m_pDecoder == nullptr || m_pDecoder->Initialize(m_soundInfo) != 0)
    {
        Close();
        return nslResultFromText(kDecoderFailed);
    }
    m_pContext = new QordaDecodeContext;
    // A count of 0 gives a queue of 8, -1 gives 2, and 5 gives 5.
    m_nCapacity = nPreloadCount == 0    ? kDefaultPreloadCount
                  : nPreloadCount == -1 ? kSynchronousQueue
                                        : static_cast<uint32_t>(nPreloadCount);
    // The three events are manual-reset: a wait does not consume the signal, and they change only
    // when UpdateQueueEvents sets them from the queue size. Their first states describe an empty
    // queue: not full, nothing to take, space free.
    m_hQueueFull = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hQueueNotEmpty = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hSpaceAvailable = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (m_pContext == nullptr || !m_arrayQueue.ReserveBuffer(m_nCapacity) || m_hQueueFull == nullptr ||
        m_hQueueNotEmpty == nullptr || m_hSpaceAvailable == nullptr)
    {
        Close();
        return NSL_RESULT_FAILED;
    }
    m_nReadPosition = 0;
    // Has to be set before the first read on either path, because ReadPacket returns null while
    // the player is not open.
    m_bOpen = true;
    if (nPreloadCount == -1)
    {
        // Reads one packet ahead. A stream without packets still opens successfully in this mode,
        // unlike in threaded mode.
        if (NPreloadBuffer *pPacket = ReadPacket(true))
        {
            m_nReadPosition += pPacket->m_header.sampleCount;
            if (!PutPreloadBuffer(pPacket))
                delete pPacket;
        }
        return NSL_RESULT_SUCCESS;
    }
    DWORD nThreadId = 0;
    m_hThread = ::CreateThread(nullptr, 0, &QMADynamicPlayer::ReadAheadEntry, this, 0, &nThreadId);
    if (m_hThread == nullptr)
    {
        Close();
        return NSL_RESULT_FAILED;
    }
    m_nThreadId = nThreadId;
    // The thread made its message queue before it read its first packet,
    // so once the queue is full every later post finds it.
    HANDLE handles[2] = {Handle(m_hQueueFull), Handle(m_hThread)};
    // A short stream fills the queue too, since the reader wraps: three packets and a capacity of
    // 8 give 0 1 2 0 1 2 0 1. If the thread ends before that, its handle releases the wait and
    // Open fails.
    if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0)
    {
        Close();
        return NSL_RESULT_FAILED;
    }
    return NSL_RESULT_SUCCESS;
}

// Works from any partly opened state and can be repeated. The thread has to end first, because it
// uses the file, the queue, the events and the decoder released below.
void QMADynamicPlayer::Close()
{
    if (m_hThread != nullptr)
    {
        // A thread that has already ended finds no message; the wait then
        // returns at once.
        ::PostThreadMessageW(m_nThreadId, kQuitMessage, 0, 0);
        ::WaitForSingleObject(Handle(m_hThread), INFINITE);
        ::CloseHandle(Handle(m_hThread));
        m_hThread = nullptr;
        m_nThreadId = 0;
    }
    // Still set when an exception ended the thread; on the quit message the thread has already
    // deleted it.
    delete m_pPacketInHand;
    m_pPacketInHand = nullptr;
    CloseEvent(m_hQueueFull);
    CloseEvent(m_hQueueNotEmpty);
    CloseEvent(m_hSpaceAvailable);
    m_arrayQueue.RemoveAll();
    m_arrayKeyPoints.RemoveAll();
    if (m_pDecoder != nullptr)
    {
        m_pDecoder->Delete();
        delete m_pDecoder;
        m_pDecoder = nullptr;
    }
    delete m_pContext;
    m_pContext = nullptr;
    m_file.Close();
    m_soundInfo = QMASoundInfo();
    m_nReadPosition = 0;
    m_nCapacity = 0;
    m_bOpen = false;
}

uint32_t QMADynamicPlayer::GetQueuedCount()
{
    QMADynamicPlayerLock lock(m_csQueue);
    return m_arrayQueue.GetSize();
}

// Returns the number of positions written, not the number stored: with five key points and nMax 3
// it writes the lowest three and returns 3.
uint32_t QMADynamicPlayer::GetKeyPoints(uint32_t *pnSamples, uint32_t nMax)
{
    QMADynamicPlayerLock lock(m_csQueue);
    const uint32_t n = m_arrayKeyPoints.GetSize();
    for (uint32_t i = 0; i < n && i < nMax; ++i)
        pnSamples[i] = m_arrayKeyPoints.GetAt(i)->m_nSamplePosition;
    return n < nMax ? n : nMax;
}

// ---- Reading ----------------------------------------------------------------

QMADynamicPlayer::NPreloadBuffer *QMADynamicPlayer::ReadPacket(bool bWrap)
{
    if (!m_bOpen)
        return nullptr;
    // Allows one wrap per call. If the pass from the start finds no usable packet either, the
    // second end of stream returns null instead of looping for ever.
    bool bWrapped = false;
    for (;;)
    {
        // Taken before Descend, so that seeking back here lets Descend find the same record again.
        const uint32_t nRecordPosition = m_file.GetPosition();
        if (m_file.Descend("SoundStm") != NSL_RESULT_SUCCESS)
        {
            // The end of the stream, or damage that ends it.
            if (m_nReadPosition == 0 || bWrapped)
                return nullptr;
            // With the end in the index, FindKeyPoint covers the positions up to it, and a target
            // beyond it makes ScanForKeyPoint stop at once.
            AddKeyPoint(m_nReadPosition, nRecordPosition);
            if (!bWrap)
                return nullptr;
            // File and sample position go back together; sample positions would be wrong for the
            // whole next pass otherwise.
            m_nReadPosition = 0;
            m_file.SeekLarge(0, NSLFileObject::FromBegin);
            bWrapped = true;
            continue;
        }
        // Descend has bounded the record by what is left of the stream.
        const uint64_t nLength = m_file.GetLargeLength();
        NPreloadBuffer *pPacket = nullptr;
        // The lower bound also keeps the subtraction below from wrapping round: a record of 8
        // bytes leaves an empty payload, one of 100 bytes leaves 92.
        if (nLength >= QMAPacketHeader::kSize && nLength <= kMaxPacketBytes)
        {
            const uint32_t nPayload = static_cast<uint32_t>(nLength) - QMAPacketHeader::kSize;
            uint8_t header[QMAPacketHeader::kSize];
            pPacket = new NPreloadBuffer;
            bool bRead = pPacket != nullptr && m_file.Read(header, sizeof(header)) == sizeof(header) &&
                         pPacket->AllocatePayload(nPayload) == NSL_RESULT_SUCCESS;
            uint32_t nDone = 0;
            // A read may deliver less than asked, so it is repeated until the payload is complete;
            // a read of 0 bytes marks the record unreadable.
            while (bRead && nDone < nPayload)
            {
                const uint32_t n = m_file.Read(pPacket->GetPayload() + nDone, nPayload - nDone);
                if (n == 0)
                    bRead = false;
                nDone += n;
            }
            if (bRead)
            {
                pPacket->m_header.Read(header);
                pPacket->m_nSamplePosition = m_nReadPosition;
            }
            else
            {
                delete pPacket;
                pPacket = nullptr;
            }
        }
        // Done for damaged records too, because the next Descend has to start after this one. If
        // it fails, the file position can no longer be relied on and reading stops.
        if (m_file.Ascend() != NSL_RESULT_SUCCESS)
        {
            delete pPacket;
            return nullptr;
        }
        // A record too short for its header, too long or unreadable is
        // passed over.
        if (pPacket == nullptr)
            continue;
        // A record passed over above does not advance the sample position, so the next good packet
        // takes its place in the count.
        if (pPacket->m_header.IsLead())
            AddKeyPoint(m_nReadPosition, nRecordPosition);
        return pPacket;
    }
}

// With a capacity of 8, an empty queue signals space only, 3 packets signal not empty and space,
// and 8 signal not empty and full.
void QMADynamicPlayer::UpdateQueueEvents()
{
    const uint32_t n = m_arrayQueue.GetSize();
    Signal(m_hQueueNotEmpty, n != 0);
    Signal(m_hSpaceAvailable, n < m_nCapacity);
    Signal(m_hQueueFull, n >= m_nCapacity);
}

// On true the queue owns the packet; on false it still belongs to the caller, who has to delete
// it.
bool QMADynamicPlayer::PutPreloadBuffer(NPreloadBuffer *pPacket)
{
    QMADynamicPlayerLock lock(m_csQueue);
    // The buffer was reserved for the capacity at Open, so Add does not
    // allocate here.
    if (m_arrayQueue.GetSize() >= m_nCapacity || m_arrayQueue.Add(pPacket) < 0)
        return false;
    UpdateQueueEvents();
    return true;
}

QMADynamicPlayer::NPreloadBuffer *QMADynamicPlayer::TakePreloadBuffer()
{
    if (!m_bOpen)
        return nullptr;
    if (m_hThread != nullptr)
    {
        // When both handles are signaled, the wait reports the lower index. Packets queued before
        // the thread ended are therefore still handed out, and null follows only when the queue is
        // empty.
        HANDLE handles[2] = {Handle(m_hQueueNotEmpty), Handle(m_hThread)};
        if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0)
            return nullptr;
    }
    else
    {
        // A null from ReadPacket ends the filling, but packets already queued are still taken
        // below.
        while (GetQueuedCount() < m_nCapacity)
        {
            NPreloadBuffer *pPacket = ReadPacket(true);
            if (pPacket == nullptr)
                break;
            m_nReadPosition += pPacket->m_header.sampleCount;
            if (!PutPreloadBuffer(pPacket))
            {
                delete pPacket;
                break;
            }
        }
    }
    QMADynamicPlayerLock lock(m_csQueue);
    if (m_arrayQueue.GetSize() == 0)
        return nullptr;
    NPreloadBuffer *pFront = m_arrayQueue.GetAt(0);
    // Calls the base class's RemoveAt to unlink the packet without deleting it: it now belongs to
    // the caller. The array's own RemoveAt, used in DeleteQueue and SeekPosition, disposes of the
    // packet.
    m_arrayQueue.NPtrArray::RemoveAt(0, 1);
    UpdateQueueEvents();
    return pFront;
}

void QMADynamicPlayer::DeleteQueue()
{
    QMADynamicPlayerLock lock(m_csQueue);
    while (m_arrayQueue.GetSize() != 0)
        m_arrayQueue.RemoveAt(m_arrayQueue.GetSize() - 1);
    UpdateQueueEvents();
}

// Looks at the next packet without taking it. This can block in threaded mode until a packet is
// queued or the thread ends.
bool QMADynamicPlayer::IsNextDataRewound()
{
    if (!m_bOpen)
        return false;
    if (m_hThread != nullptr)
    {
        HANDLE handles[2] = {Handle(m_hQueueNotEmpty), Handle(m_hThread)};
        if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0)
            return false;
    }
    else if (GetQueuedCount() == 0)
    {
        // The packet read for the look goes into the queue, so the next Take still returns it.
        NPreloadBuffer *pPacket = ReadPacket(true);
        if (pPacket == nullptr)
            return false;
        m_nReadPosition += pPacket->m_header.sampleCount;
        if (!PutPreloadBuffer(pPacket))
            delete pPacket;
    }
    QMADynamicPlayerLock lock(m_csQueue);
    // Tests the front of the queue, not m_nReadPosition, which is ahead by the packets still
    // queued.
    return m_arrayQueue.GetSize() != 0 && m_arrayQueue.GetAt(0)->m_nSamplePosition == 0;
}

// ---- Decoding ---------------------------------------------------------------

int QMADynamicPlayer::DecodePacket(NPreloadBuffer *pPacket, void *pOutput)
{
    // Starts the payload from its first byte, whatever was read from this packet before.
    pPacket->Seek(0, NSLFileObject::FromBegin);
    m_pContext->AttachInputFile(pPacket);
    m_pContext->FlushBuffer();
    const int result = m_pDecoder->DecodeSound(m_pContext, pPacket->m_header, pOutput);
    // The packet is usually deleted soon after decoding, so the context must not keep a pointer to
    // it.
    m_pContext->AttachInputFile(nullptr);
    return result;
}

void *QMADynamicPlayer::DecodeToWaveBuffer(NPreloadBuffer *pPacket, uint32_t *pnBytes)
{
    // The decoder refuses larger packets; refusing them first keeps the
    // buffer from being sized by the file alone.
    const uint32_t nFrames = pPacket->m_header.sampleCount;
    if (nFrames > kQMAMaxPacketFrames)
        return nullptr;
    // Two channels of 16 bits make 4 bytes a frame, so 1024 frames need 4096 bytes.
    const uint32_t nBytes = nFrames * GetFrameBytes();
    void *pBuffer = AllocateWaveBuffer(nBytes);
    if (pBuffer == nullptr)
        return nullptr;
    // An empty packet decodes to an empty buffer, not to a failure.
    if (nFrames != 0 && DecodePacket(pPacket, pBuffer) != 0)
    {
        DeleteWaveBuffer(pBuffer);
        return nullptr;
    }
    // Written only on success; on failure the 0 stored earlier by GetNextWaveBuffer or
    // GetWaveBufferFrom stands.
    if (pnBytes != nullptr)
        *pnBytes = nBytes;
    return pBuffer;
}

void *QMADynamicPlayer::GetNextWaveBuffer(uint32_t *pnBytes)
{
    if (pnBytes != nullptr)
        *pnBytes = 0;
    NPreloadBuffer *pPacket = TakePreloadBuffer();
    if (pPacket == nullptr)
        return nullptr;
    void *pBuffer = DecodeToWaveBuffer(pPacket, pnBytes);
    // The packet is used up even when decoding failed, so the next call goes on with the following
    // one.
    delete pPacket;
    return pBuffer;
}

// Has the seek done by whichever thread owns the reader, then takes the packet at the front of the
// queue and decodes it. The decoder is used by both threads, and waiting for the seek to finish
// keeps them from using it at once.
void *QMADynamicPlayer::GetWaveBufferFrom(uint32_t nSample, uint32_t *pnBytes, uint32_t *pnOffset)
{
    if (pnBytes != nullptr)
        *pnBytes = 0;
    if (pnOffset != nullptr)
        *pnOffset = 0;
    if (!m_bOpen)
        return nullptr;
    if (m_hThread != nullptr)
    {
        HANDLE hDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (hDone == nullptr)
            return nullptr;
        bool bSought = false;
        if (::PostThreadMessageW(m_nThreadId, kSeekRequestMessage, nSample, reinterpret_cast<LPARAM>(hDone)))
        {
            // The thread handle is in the wait because a thread that ends before it reaches the
            // message would leave the event unset for ever.
            HANDLE handles[2] = {hDone, Handle(m_hThread)};
            bSought = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0;
        }
        // Either the thread has set the event or it has ended: no one uses
        // the handle after this.
        ::CloseHandle(hDone);
        if (!bSought)
            return nullptr;
    }
    else
    {
        SeekPosition(nSample);
    }
    NPreloadBuffer *pPacket = TakePreloadBuffer();
    if (pPacket == nullptr)
        return nullptr;
    void *pBuffer = nullptr;
    // After a seek that found nothing, the reader simply goes on, so the packet taken may be a
    // different one. It is dropped and the result is null.
    if (pPacket->Contains(nSample))
    {
        pBuffer = DecodeToWaveBuffer(pPacket, pnBytes);
        // For a packet that starts at 4096, a target of 5000 and 4 bytes a frame, this gives 904 *
        // 4 = 3616.
        if (pBuffer != nullptr && pnOffset != nullptr)
            *pnOffset = (nSample - pPacket->m_nSamplePosition) * GetFrameBytes();
    }
    delete pPacket;
    return pBuffer;
}

// ---- Key points and seeking -------------------------------------------------

void QMADynamicPlayer::AddKeyPoint(uint32_t nSample, uint32_t nRecordPosition)
{
    QMADynamicPlayerLock lock(m_csQueue);
    // Searches from the end, where new points usually belong. Leads met again after a wrap or a
    // seek are found as equal and not stored twice, which keeps the positions ascending and
    // distinct for the binary search in FindKeyPoint.
    uint32_t at = m_arrayKeyPoints.GetSize();
    while (at > 0 && m_arrayKeyPoints.GetAt(at - 1)->m_nSamplePosition >= nSample)
    {
        if (m_arrayKeyPoints.GetAt(at - 1)->m_nSamplePosition == nSample)
            return;
        --at;
    }
    // A point that cannot be stored only makes later seeks read more.
    NKeyPoint *pKey = new NKeyPoint(nSample, nRecordPosition);
    if (pKey != nullptr && !m_arrayKeyPoints.InsertAt(at, pKey))
        delete pKey;
}

bool QMADynamicPlayer::FindKeyPoint(uint32_t nSample, NKeyPoint &key)
{
    QMADynamicPlayerLock lock(m_csQueue);
    const uint32_t n = m_arrayKeyPoints.GetSize();
    // Beyond the last entry there may be leads not yet indexed, so false there sends SeekPosition
    // to the scan.
    if (n == 0 || nSample < m_arrayKeyPoints.GetAt(0)->m_nSamplePosition ||
        nSample > m_arrayKeyPoints.GetAt(n - 1)->m_nSamplePosition)
        return false;
    // The last entry not above nSample.
    uint32_t lo = 0, hi = n;
    // Entry lo stays at or below nSample, and hi is the count or an entry above it. With points 0,
    // 4096 and 8192 and a target of 5000, mid 1 moves lo to 1, mid 2 moves hi to 2, and 4096 is
    // the result.
    while (hi - lo > 1)
    {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (m_arrayKeyPoints.GetAt(mid)->m_nSamplePosition <= nSample)
            lo = mid;
        else
            hi = mid;
    }
    key.m_nSamplePosition = m_arrayKeyPoints.GetAt(lo)->m_nSamplePosition;
    key.m_nRecordPosition = m_arrayKeyPoints.GetAt(lo)->m_nRecordPosition;
    return true;
}

void QMADynamicPlayer::ReadFromKeyPoint(const NKeyPoint &key, uint32_t nSample)
{
    // The sample position has to be set along with the file position, since ReadPacket stamps
    // packets with it.
    m_nReadPosition = key.m_nSamplePosition;
    m_file.SeekLarge(key.m_nRecordPosition, NSLFileObject::FromBegin);
    // Reads without wrapping, so a target at or past the end stops the loop with an empty queue
    // instead of circling the stream.
    while (NPreloadBuffer *pPacket = ReadPacket(false))
    {
        m_nReadPosition += pPacket->m_header.sampleCount;
        if (pPacket->Contains(nSample))
        {
            // SeekPosition emptied the queue before this call, so there is room. The target goes
            // in undecoded; the caller decodes it after taking it.
            if (!PutPreloadBuffer(pPacket))
                delete pPacket;
            return;
        }
        // Decoded only to bring the entropy models up to the target; a
        // failure there shows in the target's own decoding.
        DeleteWaveBuffer(DecodeToWaveBuffer(pPacket, nullptr));
        delete pPacket;
    }
}

// Walks the records by their headers alone, without loading or decoding payloads, and indexes the
// leads it passes. It leaves the file after the target's record, so the caller has to seek back to
// the key.
bool QMADynamicPlayer::ScanForKeyPoint(uint32_t nSample, NKeyPoint &key)
{
    // With an empty index the scan starts at the default point, sample 0 and record position 0;
    // otherwise it resumes at the last known point.
    NKeyPoint start;
    {
        QMADynamicPlayerLock lock(m_csQueue);
        const uint32_t n = m_arrayKeyPoints.GetSize();
        if (n != 0)
        {
            start.m_nSamplePosition = m_arrayKeyPoints.GetAt(n - 1)->m_nSamplePosition;
            start.m_nRecordPosition = m_arrayKeyPoints.GetAt(n - 1)->m_nRecordPosition;
        }
    }
    m_nReadPosition = start.m_nSamplePosition;
    m_file.SeekLarge(start.m_nRecordPosition, NSLFileObject::FromBegin);
    bool bFound = false;
    for (;;)
    {
        const uint32_t nRecordPosition = m_file.GetPosition();
        if (m_file.Descend("SoundStm") != NSL_RESULT_SUCCESS)
        {
            // Position 0 here means that no frame was found, so there is no end worth storing.
            if (m_nReadPosition != 0)
                AddKeyPoint(m_nReadPosition, nRecordPosition);
            return false;
        }
        const uint64_t nLength = m_file.GetLargeLength();
        uint8_t bytes[QMAPacketHeader::kSize];
        const bool bReadable = nLength >= QMAPacketHeader::kSize && nLength <= kMaxPacketBytes &&
                               m_file.Read(bytes, sizeof(bytes)) == sizeof(bytes);
        if (m_file.Ascend() != NSL_RESULT_SUCCESS)
            return false;
        // As in ReadPacket, a record passed over leaves the sample position unchanged, so both
        // count alike.
        if (!bReadable)
            continue;
        QMAPacketHeader header;
        header.Read(bytes);
        if (header.IsLead())
        {
            AddKeyPoint(m_nReadPosition, nRecordPosition);
            // Overwritten by each later lead, so at the target it names the last lead at or before
            // it.
            key.m_nSamplePosition = m_nReadPosition;
            key.m_nRecordPosition = nRecordPosition;
            bFound = true;
        }
        // Comparing the difference avoids a sum that could overflow: position 4096, 1024 frames
        // and a target of 5000 give 904 < 1024, so the packet holds it.
        const bool bHolds = nSample >= m_nReadPosition && nSample - m_nReadPosition < header.sampleCount;
        m_nReadPosition += header.sampleCount;
        // False when the target was reached without passing a lead, as there is then no place to
        // start decoding from.
        if (bHolds)
            return bFound;
    }
}

// Tries the cheapest way first: packets already queued, then the key point index, then a scan of
// the file beyond the last point. The file is not moved when the queue holds the target.
void QMADynamicPlayer::SeekPosition(uint32_t nSample)
{
    if (!m_bOpen)
        return;
    {
        // A queued packet holds the target: packets before the last lead
        // packet up to it are dropped (the lead restarts the models), the
        // rest before the target decoded.
        QMADynamicPlayerLock lock(m_csQueue);
        // Index 0 also serves when no lead is queued before the target: the decoder has consumed
        // everything up to the front, so decoding can go on from there.
        uint32_t lead = 0;
        for (uint32_t i = 0; i < m_arrayQueue.GetSize(); ++i)
        {
            NPreloadBuffer *pPacket = m_arrayQueue.GetAt(i);
            if (pPacket->m_header.IsLead())
                lead = i;
            if (!pPacket->Contains(nSample))
                continue;
            // Index 0 each time, since the rest move down. If packets 1 and 3 of the queue are
            // leads and 4 holds the target, packets 0 to 2 are dropped, 3 is decoded and dropped,
            // and 4 ends up at the front.
            for (uint32_t k = 0; k < lead; ++k)
                m_arrayQueue.RemoveAt(0);
            for (uint32_t k = lead; k < i; ++k)
            {
                DeleteWaveBuffer(DecodeToWaveBuffer(m_arrayQueue.GetAt(0), nullptr));
                m_arrayQueue.RemoveAt(0);
            }
            UpdateQueueEvents();
            return;
        }
    }
    // Reading resumes elsewhere, and packets left in the queue would be taken ahead of the target.
    DeleteQueue();
    NKeyPoint key;
    if (FindKeyPoint(nSample, key))
    {
        ReadFromKeyPoint(key, nSample);
        return;
    }
    if (ScanForKeyPoint(nSample, key))
        ReadFromKeyPoint(key, nSample);
}

// ---- Read-ahead thread ------------------------------------------------------

unsigned long __stdcall QMADynamicPlayer::ReadAheadEntry(void *pPlayer)
{
    try
    {
        static_cast<QMADynamicPlayer *>(pPlayer)->ReadAhead();
    }
    catch (...)
    {
        // An exception cannot unwind into the system's thread start.  It
        // ends the thread, which every waiting call sees; the packet in
        // hand stays for Close to delete.
        return 1;
    }
    return 0;
}

// Alternates between queueing the packet in hand, serving one message and reading the next packet.
// It returns on the quit message or when ReadPacket gives nothing; the calls that wait on the
// thread handle notice the end.
void QMADynamicPlayer::ReadAhead()
{
    // Floating-point control state belongs to a thread, and seeks decode on this one.
    nglInitializeFpuState();
    // The message queue exists before the first packet is read, and so
    // before Open can return.
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    // The file and sample position before the read are kept so that a seek request can undo it.
    uint32_t nRecordPosition = m_file.GetPosition();
    uint32_t nSample = m_nReadPosition;
    m_pPacketInHand = ReadPacket(true);
    if (m_pPacketInHand == nullptr)
        return;
    HANDLE hSpace = Handle(m_hSpaceAvailable);
    for (;;)
    {
        ::MsgWaitForMultipleObjectsEx(1, &hSpace, INFINITE, QS_ALLPOSTMESSAGE, MWMO_INPUTAVAILABLE);
        // The wait above also returns for a message, so the space event is tested again here
        // without blocking.
        if (m_pPacketInHand != nullptr && ::WaitForSingleObject(hSpace, 0) == WAIT_OBJECT_0)
        {
            NPreloadBuffer *pPacket = m_pPacketInHand;
            // Cleared before the packet is passed on; otherwise Close could delete a packet the
            // queue already owns.
            m_pPacketInHand = nullptr;
            m_nReadPosition += pPacket->m_header.sampleCount;
            if (!PutPreloadBuffer(pPacket))
                delete pPacket;
        }
        // Takes one message a round. Any others are not lost, because MWMO_INPUTAVAILABLE makes
        // the next wait return at once for messages already in the queue.
        if (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        {
            if (msg.message == kSeekRequestMessage)
            {
                // The packet in hand was read past the queue: put the file
                // back before it so that the seek starts from what the
                // queue holds.
                if (m_pPacketInHand != nullptr)
                {
                    m_file.SeekLarge(nRecordPosition, NSLFileObject::FromBegin);
                    delete m_pPacketInHand;
                    m_pPacketInHand = nullptr;
                    // If the read had wrapped, this brings back the end-of-stream position, which
                    // matches the file position restored above.
                    m_nReadPosition = nSample;
                }
                SeekPosition(static_cast<uint32_t>(msg.wParam));
                ::SetEvent(reinterpret_cast<HANDLE>(msg.lParam));
            }
            else if (msg.message == kQuitMessage)
            {
                delete m_pPacketInHand;
                m_pPacketInHand = nullptr;
                return;
            }
        }
        // Empty after a packet was queued or a seek was served, and the next read starts from
        // wherever that left the file. Otherwise the packet in hand waits for space.
        if (m_pPacketInHand == nullptr)
        {
            nRecordPosition = m_file.GetPosition();
            nSample = m_nReadPosition;
            m_pPacketInHand = ReadPacket(true);
            if (m_pPacketInHand == nullptr)
                return;
        }
    }
}
