/*
 * Plays an animation stored as a stream of tagged records. Open reads the header, creates decoders
 * and frame buffers and starts reading, on the caller's thread or on a decoding thread.
 * ReadNextRecord yields picture and palette records for a queue and handles sound packets on the
 * spot. NextFrame takes records from the queue, out of stream order where a picture needs a later
 * one, and decodes them into alternating buffers. SeekToFrame and Rewind restart the queue at a
 * key frame, helped by key points gathered while reading. One recursive lock guards the queue, and
 * two events signal records and room.
 */
#include "legacy/image/qdi_animation.h"

#include "base/nsl_win32.h"
#include "codec/ksys_chunk_records.h"
#include "codec/qorda_decode_context.h"
#include "common/kovaragl/qdi_image_info.h"
#include "common/kovaragl/qma_decoder.h"
#include "common/kovaragl/qma_sound_info.h"
#include "legacy/image/qorda_decoder.h"

#include <cstdlib>
#include <cstring>
#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(QDIAnimation, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(QDIAnimation::NKeyPoint, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(QDIAnimation::NPreloadBuffer, NMemoryFile)
NSL_IMPLEMENT_RUNTIME_CLASS(NGL_QDIAnimation, QDIAnimation)

namespace {

const char kNoFileHeader[] = "ファイルヘッダを開けませんでした。";
const char kDecoderFailed[] = "デコーダーの初期化に失敗しました。";

// Thread messages of the decoding thread.
const UINT kMessageReset = WM_USER;
// Reset and sound requests carry the frame in wParam and an event handle in lParam, which the
// thread sets once the work is done; PostToThread waits for that event and closes it.
const UINT kMessageSound = WM_USER + 1;
// Quit carries no event: Close waits for the thread handle itself.
const UINT kMessageQuit = WM_USER + 2;

// Records passed over per ReadNextRecord call before it gives up.
const int kMaxPassedRecords = 1024;

// Holds the queue's critical section for a scope, so early returns release it too. A critical
// section may be entered again by the thread that owns it, and Dequeue depends on this: it calls
// ReadNextRecord and Enqueue, which take the same lock, while it holds the lock.
class QueueLock
{
public:
    explicit QueueLock(void *pSection) : m_pSection(static_cast<CRITICAL_SECTION *>(pSection))
    {
        ::EnterCriticalSection(m_pSection);
    }
    ~QueueLock() { ::LeaveCriticalSection(m_pSection); }
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;

private:
    CRITICAL_SECTION *m_pSection;
};

// Unpacks the identifier from its lowest byte upward, so a record named "ImageFrm" has 'I' in bits
// 0 to 7 of the number. The output has no terminating zero and must be compared by length.
void IdBytes(uint64_t nId, char out[8])
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>((nId >> (8 * i)) & 0xFF);
}

// All eight bytes count, padding included: the palette record matches only as "Palette " with its
// trailing space.
bool IdIs(uint64_t nId, const char *pszId)
{
    char id[8];
    IdBytes(nId, id);
    return std::memcmp(id, pszId, 8) == 0;
}

// Works for any kernel handle; Close uses it for the thread handle as well. Nulling the variable
// makes a second call harmless and lets later code test the handle for presence.
void CloseEvent(void *&hEvent)
{
    if (hEvent != nullptr)
        ::CloseHandle(static_cast<HANDLE>(hEvent));
    hEvent = nullptr;
}

} // namespace

// ---- Preload buffers --------------------------------------------------------

QDIAnimation::NPreloadBuffer::NPreloadBuffer() : m_pData(nullptr), m_iFrame(0), m_nUnused(0), m_id{}, m_nLength(0) {}

// The memory file is attached to m_pData, so it is closed before the block is freed.
QDIAnimation::NPreloadBuffer::~NPreloadBuffer()
{
    NMemoryFile::Close();
    std::free(m_pData);
}

// Meant for one call per buffer, since a second call would overwrite the pointer to the first
// block. An empty record still gets one byte, so that a null pointer from malloc can only mean
// failure. On failure the destructor releases whatever was allocated.
bool QDIAnimation::NPreloadBuffer::Allocate(uint32_t nBytes)
{
    m_pData = static_cast<uint8_t *>(std::malloc(nBytes == 0 ? 1 : nBytes));
    if (m_pData == nullptr)
        return false;
    m_nLength = nBytes;
    return Attach(m_pData, nBytes) == NSL_RESULT_SUCCESS;
}

bool QDIAnimation::NPreloadBuffer::IsId(const char *pszId) const
{
    return std::memcmp(m_id, pszId, 8) == 0;
}

// ---- Life -------------------------------------------------------------------

QDIAnimation::QDIAnimation()
    : m_bFlipOrientation(false), m_bSoundEnabled(false), m_bSoundPlaying(false), m_dwDecodeFlags(0),
      m_pImageContext(nullptr), m_pImageDecoder(nullptr), m_pSoundContext(nullptr), m_pSoundDecoder(nullptr),
      m_iCurrentFrame(0), m_iCurrentBuffer(0), m_nReorder(-1), m_pFrameBuffer{}, m_iBufferFrame{}, m_hThread(nullptr),
      m_idThread(0), m_iNextFrame(0), m_nSoundPosition(0), m_bEndOfStream(false), m_nPreloadCount(0),
      m_hQueueFilled(nullptr), m_hQueueRoom(nullptr), m_csQueue{}, m_nKeyFrameInterval(0), m_nFrameCount(0),
      m_nTotalTime(0), m_nStreamStart(0), m_nSoundChannels(0), m_nSoundRate(0), m_nSoundBits(0), m_bPastEnd(false),
      m_nEmptyScans(0)
{
    static_assert(sizeof(m_csQueue) >= sizeof(CRITICAL_SECTION), "room for the queue lock");
    ::InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(m_csQueue));
    for (int32_t &n : m_iBufferFrame)
        n = -1;
}

// A derived class is already destroyed when this runs, so Close reaches this class's own versions
// of the overridable methods. A class that replaces DeleteFrameBuffer or CloseSoundOutput has to
// call Close in its own destructor.
QDIAnimation::~QDIAnimation()
{
    Close();
    ::DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(m_csQueue));
}

const char *QDIAnimation::NoFileHeaderMessage()
{
    return kNoFileHeader;
}

const char *QDIAnimation::DecoderFailedMessage()
{
    return kDecoderFailed;
}

void QDIAnimation::Lock()
{
    ::EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(m_csQueue));
}

void QDIAnimation::Unlock()
{
    ::LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(m_csQueue));
}

// ---- Overridables -----------------------------------------------------------

NGL_IMAGE_INFO *QDIAnimation::CreateFrameBuffer(uint32_t nFormat, int32_t nWidth, int32_t nHeight,
                                                uint32_t nBitsPerPixel)
{
    // Such a format keeps two halves next to each other in the coded width, and the buffer is made
    // for one half: 1280 becomes 640.
    if ((nFormat & NGL_FORMAT_FLAG_SIDE_BY_SIDE) != 0)
        nWidth /= 2;
    if (nWidth <= 0 || nHeight <= 0 || nBitsPerPixel == 0 || nBitsPerPixel > 32)
        return nullptr;
    // Rows are padded to a multiple of four bytes: 5 pixels of 24 bits take 15 bytes and get a
    // pitch of 16. The arithmetic is done in 64 bits so that the size check below sees the true
    // product before it is narrowed.
    const uint64_t nPitch = ((static_cast<uint64_t>(nWidth) * nBitsPerPixel / 8) + 3) & ~uint64_t(3);
    const uint64_t nPixels = nPitch * static_cast<uint64_t>(nHeight);
    const uint32_t nPalette = nBitsPerPixel <= 8 ? (1u << nBitsPerPixel) : 0;
    if (nPixels > kMaxRecordBytes)
        return nullptr;
    // Header, palette and pixels share one heap block in this order, which is why
    // DeleteFrameBuffer frees a single pointer. An 8-bit image has 256 palette entries, so its
    // pixels start 1024 bytes after the header. An override that allocates in another way must
    // replace DeleteFrameBuffer too.
    const size_t nBytes = NGL_IMAGE_VIEW_HEADER_SIZE + nPalette * 4u + static_cast<size_t>(nPixels);
    uint8_t *pBlock = static_cast<uint8_t *>(::HeapAlloc(::GetProcessHeap(), 0, nBytes));
    if (pBlock == nullptr)
        return nullptr;
    NGL_IMAGE_INFO *pImage = reinterpret_cast<NGL_IMAGE_INFO *>(pBlock);
    std::memset(pImage, 0, NGL_IMAGE_VIEW_HEADER_SIZE);
    pImage->headerSize = NGL_IMAGE_VIEW_HEADER_SIZE;
    pImage->format = nFormat;
    pImage->palette = nPalette != 0 ? reinterpret_cast<uint32_t *>(pBlock + NGL_IMAGE_VIEW_HEADER_SIZE) : nullptr;
    pImage->paletteCount = nPalette;
    pImage->pixels = pBlock + NGL_IMAGE_VIEW_HEADER_SIZE + nPalette * 4u;
    pImage->width = nWidth;
    pImage->height = nHeight;
    pImage->bitsPerPixel = nBitsPerPixel;
    pImage->bytesPerLine = static_cast<int32_t>(nPitch);
    pImage->imageSize = static_cast<int32_t>(nPixels);
    return pImage;
}

void QDIAnimation::DeleteFrameBuffer(NGL_IMAGE_INFO *pBuffer)
{
    if (pBuffer != nullptr)
        ::HeapFree(::GetProcessHeap(), 0, pBuffer);
}

QordaDecoder *QDIAnimation::CreateImageDecoder()
{
    return new QordaDecoder;
}

QMADecoder *QDIAnimation::CreateSoundDecoder()
{
    return new QMADecoder;
}

// Without an output the answer is false, which leaves m_bSoundEnabled off: ReadNextRecord then
// still counts samples and notes key points but decodes no packet.
bool QDIAnimation::OpenSoundOutput(uint32_t, uint32_t, uint32_t)
{
    return false;
}

void QDIAnimation::CloseSoundOutput() {}

// The buffer belongs to this method from the call on; callers do not touch it afterwards. An
// override that queues the data for playing has to release it with FreeSoundBuffer when it is
// done.
void QDIAnimation::PushSoundBuffer(void *pData, uint32_t)
{
    FreeSoundBuffer(pData);
}

void *QDIAnimation::AllocateSoundBuffer(uint32_t nBytes)
{
    return ::HeapAlloc(::GetProcessHeap(), 0, nBytes == 0 ? 1 : nBytes);
}

void QDIAnimation::FreeSoundBuffer(void *pData)
{
    if (pData != nullptr)
        ::HeapFree(::GetProcessHeap(), 0, pData);
}

void QDIAnimation::StartSound()
{
    if (!m_bSoundEnabled)
        return;
    if (m_hThread != nullptr)
    {
        // The thread starts producing sound itself, so that no packet it
        // reads before the message is pushed twice.
        PostToThread(kMessageSound, m_iCurrentFrame);
        m_bSoundPlaying = true;
    }
    else
    {
        // The flag has to be set first, because SeekSound returns at once while sound is not
        // playing.
        m_bSoundPlaying = true;
        SeekSound(m_iCurrentFrame);
    }
}

// Clearing the flag keeps the reader from decoding further packets; those already handed to
// PushSoundBuffer are not taken back.
void QDIAnimation::StopSound()
{
    m_bSoundPlaying = false;
}

// ---- Header values ----------------------------------------------------------

uint32_t QDIAnimation::GetKeyFrameInterval() const
{
    return m_nKeyFrameInterval;
}

uint32_t QDIAnimation::GetFrameCount() const
{
    return m_nFrameCount;
}

uint32_t QDIAnimation::GetTotalTime() const
{
    return m_nTotalTime;
}

// The product is formed in 64 bits, and both conversions round down, so they are not exact
// inverses. With 300 frames in 10000 ms, frame 31 starts at 1033 ms, while FrameFromTime(1033)
// gives 309900 / 10000 = 30.
uint32_t QDIAnimation::TimeFromFrame(uint32_t nFrame) const
{
    if (m_nFrameCount == 0)
        return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(nFrame) * m_nTotalTime / m_nFrameCount);
}

uint32_t QDIAnimation::FrameFromTime(uint32_t nMilliseconds) const
{
    if (m_nTotalTime == 0)
        return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(nMilliseconds) * m_nFrameCount / m_nTotalTime);
}

// An interval of 0 means that no regular key frames are known, and then only frame 0 counts as
// one. With an interval of 15, frames 0, 15, 30 and so on qualify.
bool QDIAnimation::IsKeyFrame(uint32_t nFrame) const
{
    const uint32_t k = m_nKeyFrameInterval;
    return k == 1 || nFrame == 0 || (k != 0 && nFrame % k == 0);
}

// Classifies a queued record by its identifier. In a lossless stream a difference record refers to
// the preceding picture alone; otherwise bit 1 of its second byte marks a picture that needs
// references on both sides. A null entry counts as no frame, so callers can pass queue entries
// unchecked.
int32_t QDIAnimation::GetRecordKind(const NPreloadBuffer *pBuffer) const
{
    if (pBuffer == nullptr)
        return recordNotFrame;
    if (pBuffer->IsId("ImageFrm"))
        return recordKey;
    if (!pBuffer->IsId("DiffeFrm"))
        return recordNotFrame;
    if (IsLossless())
        return recordForward;
    return pBuffer->m_nLength >= 2 && (pBuffer->m_pData[1] & 0x02) != 0 ? recordBidirectional : recordForward;
}

// Searches the slots from the top, so that a smoothed copy in slot 3 or 4 is preferred to the
// plain picture of the same frame in slot 0 or 1. Slot 0 is the fallback and needs no matching
// number; the result is null while nothing is open.
NGL_IMAGE_INFO *QDIAnimation::GetCurrentImage() const
{
    for (int slot = 4; slot >= 1; --slot)
        if (m_pFrameBuffer[slot] != nullptr && m_iBufferFrame[slot] == m_iCurrentFrame)
            return m_pFrameBuffer[slot];
    return m_pFrameBuffer[0];
}

const uint32_t *QDIAnimation::GetPaletteTable() const
{
    const NGL_IMAGE_INFO *pImage = m_pFrameBuffer[m_iCurrentBuffer & 1];
    return pImage != nullptr ? pImage->palette : nullptr;
}

// ---- Key points -------------------------------------------------------------

const QDIAnimation::NKeyPoint *QDIAnimation::FindKeyPoint(const NObjArray<NKeyPoint> &points, uint32_t nPrimary,
                                                          bool bAtOrBelow) const
{
    // Binary search of the list, which stays sorted by its primary numbers.
    int32_t lo = 0, hi = static_cast<int32_t>(points.GetSize()) - 1, best = -1;
    // With primaries 0, 15 and 30, a search for 20 first tries 15, remembers it as best, then
    // tries 30 and stops. The result is the point at 15 if bAtOrBelow is set and null otherwise.
    // An exact match is returned in both modes.
    while (lo <= hi)
    {
        const int32_t mid = lo + (hi - lo) / 2;
        const uint32_t n = points.GetAt(static_cast<uint32_t>(mid))->m_nPrimary;
        if (n == nPrimary)
            return points.GetAt(static_cast<uint32_t>(mid));
        if (n < nPrimary)
        {
            best = mid;
            lo = mid + 1;
        }
        else
        {
            hi = mid - 1;
        }
    }
    return bAtOrBelow && best >= 0 ? points.GetAt(static_cast<uint32_t>(best)) : nullptr;
}

namespace {

// Walks back from the end, which is short when points arrive in rising order. A number already
// present is left alone, so rereading a part of the stream adds no duplicates and the order
// FindKeyPoint needs is kept. Callers hold the queue lock.
void InsertKeyPoint(NObjArray<QDIAnimation::NKeyPoint> &points, uint32_t a, uint32_t b, uint32_t pos)
{
    uint32_t i = points.GetSize();
    while (i > 0 && points.GetAt(i - 1)->m_nPrimary > a)
        --i;
    if (i > 0 && points.GetAt(i - 1)->m_nPrimary == a)
        return;
    QDIAnimation::NKeyPoint *pPoint = new QDIAnimation::NKeyPoint(a, b, pos);
    if (pPoint != nullptr && !points.InsertAt(i, pPoint))
        delete pPoint;
}

} // namespace

// The position must be the start of the record from which reading resumes at nFrame, and nSound is
// the count of samples before it: ResetQueue restores the reader from exactly these values.
void QDIAnimation::AddFrameKeyPoint(uint32_t nFrame, uint32_t nSound, uint32_t nPosition)
{
    QueueLock lock(m_csQueue);
    InsertKeyPoint(m_frameKeyPoints, nFrame, nSound, nPosition);
}

// Here the sample number is the primary value and the frame the secondary one, the reverse of the
// frame list. SeekSound searches by sample and takes the frame number from the point it finds.
void QDIAnimation::AddSoundKeyPoint(uint32_t nSound, uint32_t nFrame, uint32_t nPosition)
{
    QueueLock lock(m_csQueue);
    InsertKeyPoint(m_soundKeyPoints, nSound, nFrame, nPosition);
}

// ---- Open and close ---------------------------------------------------------

NSLResult QDIAnimation::Open(NSLFileObject *pFile, int32_t nPreloadCount, uint32_t nFlags)
{
    Close();
    if (pFile == nullptr || m_file.Open(pFile, 2) != NSL_RESULT_SUCCESS)
    {
        m_file.Close();
        return nslResultFromText(kNoFileHeader);
    }
    const uint8_t *pHeader = m_file.GetQDIFileHeader().m_bytes;
    m_nKeyFrameInterval = KSystem::ChunkBytes::Load32(pHeader + 8);
    m_nFrameCount = KSystem::ChunkBytes::Load32(pHeader + 12);
    m_nTotalTime = KSystem::ChunkBytes::Load32(pHeader + 16);

    QDIImageInfo info;
    info.Read(m_file.GetImageInfo().m_bytes);
    m_pImageDecoder = CreateImageDecoder();
    m_pImageContext = new QordaDecodeContext;
    if (m_pImageDecoder == nullptr || m_pImageContext == nullptr ||
        (m_file.GetSectionFlags() & QDIFile::sectionImageInfo) == 0 ||
        m_pImageDecoder->Prepare(m_file.GetImageInfo()) != NSL_RESULT_SUCCESS)
    {
        Close();
        return nslResultFromText(kDecoderFailed);
    }

    // Sound is optional: if its decoder or its output cannot be set up, the pictures still play
    // and m_bSoundEnabled stays false.
    if ((m_file.GetSectionFlags() & QDIFile::sectionSoundInfo) != 0)
    {
        QMASoundInfo sound;
        sound.Read(m_file.GetSoundInfo().m_bytes);
        m_pSoundDecoder = CreateSoundDecoder();
        if (m_pSoundDecoder != nullptr && m_pSoundDecoder->Initialize(sound) == 0)
        {
            m_pSoundContext = new QordaDecodeContext;
            m_nSoundChannels = sound.channelCount;
            m_nSoundRate = sound.sampleRate;
            m_nSoundBits = sound.bitsPerSample;
            if (m_pSoundContext != nullptr)
                m_bSoundEnabled = OpenSoundOutput(sound.channelCount, sound.sampleRate, sound.bitsPerSample);
        }
    }

    m_dwDecodeFlags = nFlags;
    m_bFlipOrientation = (nFlags & 1) != 0;
    const bool bLossless = info.IsLossless();
    // A lossless stream needs only the two buffers that alternate as source and destination. Other
    // streams also use slot 2 for pictures with two references and slots 3 and 4 for smoothed
    // copies.
    const uint32_t nSlots = bLossless ? 2u : uint32_t(kFrameBufferSlots);
    // A negative height is turned positive here, so the buffers have the same size for either row
    // order. Pictures of 24 bits are decoded into 32-bit buffers, hence the bit count below.
    const int32_t nHeight = info.height < 0 ? -info.height : info.height;
    const uint32_t nBits = info.bitsPerPixel == 24 ? 32 : info.bitsPerPixel;
    // The header may ask for pictures up to the decoder's buffer limit:
    // all frame buffers together are held to half of it.
    const uint64_t nPitch = ((static_cast<uint64_t>(info.width < 0 ? 0 : info.width) * nBits / 8) + 3) & ~uint64_t(3);
    if (nPitch * static_cast<uint64_t>(nHeight) * nSlots > kQDIMaxBufferBytes / 2)
    {
        Close();
        return NSL_RESULT_FAILED;
    }
    for (uint32_t i = 0; i < nSlots; ++i)
    {
        m_pFrameBuffer[i] = CreateFrameBuffer(info.formatType, info.width, nHeight, nBits);
        if (m_pFrameBuffer[i] == nullptr)
        {
            Close();
            return NSL_RESULT_FAILED;
        }
    }
    for (int32_t &n : m_iBufferFrame)
        n = -1;

    // The sign selects the mode and the magnitude the queue length: 10 gives ten records and a
    // thread, -10 gives ten records read on the caller's thread, and 0 gives thirty, also without
    // a thread.
    m_nPreloadCount =
        nPreloadCount == 0 ? 30u : static_cast<uint32_t>(nPreloadCount < 0 ? -nPreloadCount : nPreloadCount);
    m_queue.ReserveBuffer(m_nPreloadCount);
    // The frame count comes from the file, so the reservation is capped at 65536 entries however
    // large the count is.
    const uint32_t nReserve = m_nFrameCount < 0x10000 ? m_nFrameCount : 0x10000;
    m_frameKeyPoints.ReserveBuffer(nReserve);
    m_soundKeyPoints.ReserveBuffer(nReserve);

    // Both events are reset by hand, so they act as state flags rather than single wake-ups: one
    // stands for records in the queue, the other for permission to add more. They are changed
    // together with the queue under its lock, apart from the first signal given by the starting
    // thread.
    m_hQueueFilled = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hQueueRoom = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_iCurrentFrame = 0;
    m_iCurrentBuffer = 0;
    m_nReorder = bLossless ? -1 : 0;
    m_nStreamStart = m_file.GetPosition();
    m_bEndOfStream = false;
    if (m_hQueueFilled == nullptr || m_hQueueRoom == nullptr)
    {
        Close();
        return NSL_RESULT_FAILED;
    }

    if (nPreloadCount < 1)
    {
        // The first record is registered by hand, because ReadNextRecord notes a key point only
        // for the frame after the one it has read. ThreadMain does the same for the threaded mode.
        AddFrameKeyPoint(0, 0, m_nStreamStart);
        m_iNextFrame = 0;
        m_nSoundPosition = 0;
        FillQueue();
    }
    else
    {
        DWORD id = 0;
        m_hThread = ::CreateThread(nullptr, 0, &QDIAnimation::ThreadEntry, this, 0, &id);
        if (m_hThread == nullptr)
        {
            Close();
            return NSL_RESULT_FAILED;
        }
        m_idThread = id;
        WaitForThreadStart();
        // Gives the thread up to half a second to fill the queue. The room event goes off when the
        // queue is full; a short stream never fills it, so the time limit or the end of the thread
        // finishes the wait instead.
        const DWORD nStart = ::GetTickCount();
        while (::WaitForSingleObject(static_cast<HANDLE>(m_hQueueRoom), 0) == WAIT_OBJECT_0 &&
               ::WaitForSingleObject(static_cast<HANDLE>(m_hThread), 0) != WAIT_OBJECT_0 &&
               ::GetTickCount() - nStart < 500)
            ::Sleep(1);
    }
    // Rewind is used rather than SeekToFrame(0), which would return without decoding because
    // m_iCurrentFrame is already 0.
    if (Rewind() != NSL_RESULT_SUCCESS)
    {
        Close();
        return NSL_RESULT_FAILED;
    }
    return NSL_RESULT_SUCCESS;
}

void QDIAnimation::Close()
{
    // The thread uses the file, the queue and the sound decoder, so it has to be gone before any
    // of them is released.
    if (m_hThread != nullptr)
    {
        // The request is posted again until the thread has ended, so that a
        // request the thread could not receive yet is not waited for forever.
        do
            ::PostThreadMessageW(m_idThread, kMessageQuit, 0, 0);
        while (::WaitForSingleObject(static_cast<HANDLE>(m_hThread), 50) == WAIT_TIMEOUT);
        CloseEvent(m_hThread);
        m_idThread = 0;
    }
    CloseEvent(m_hQueueFilled);
    CloseEvent(m_hQueueRoom);
    m_queue.RemoveAll();
    m_frameKeyPoints.RemoveAll();
    m_soundKeyPoints.RemoveAll();
    for (uint32_t i = 0; i < kFrameBufferSlots; ++i)
    {
        DeleteFrameBuffer(m_pFrameBuffer[i]);
        m_pFrameBuffer[i] = nullptr;
        m_iBufferFrame[i] = -1;
    }
    if (m_pImageDecoder != nullptr)
        m_pImageDecoder->ReleaseBuffers();
    delete m_pImageDecoder;
    m_pImageDecoder = nullptr;
    if (m_pSoundDecoder != nullptr)
        m_pSoundDecoder->Delete();
    delete m_pSoundDecoder;
    m_pSoundDecoder = nullptr;
    delete m_pImageContext;
    m_pImageContext = nullptr;
    delete m_pSoundContext;
    m_pSoundContext = nullptr;
    // The flag still tells here whether OpenSoundOutput succeeded, so the output is closed only if
    // it was opened.
    if (m_bSoundEnabled)
        CloseSoundOutput();
    m_bSoundEnabled = false;
    m_bSoundPlaying = false;
    m_file.Close();
    m_iCurrentFrame = 0;
    m_iCurrentBuffer = 0;
    m_nReorder = -1;
    m_bEndOfStream = false;
    m_nFrameCount = m_nTotalTime = m_nKeyFrameInterval = 0;
}

void QDIAnimation::FillQueue()
{
    while (m_queue.GetSize() < m_nPreloadCount)
    {
        NPreloadBuffer *pRecord = ReadNextRecord();
        if (pRecord == nullptr)
            break;
        Enqueue(pRecord);
    }
}

bool QDIAnimation::WaitForThreadStart()
{
    // The thread sets the room event once its message queue exists, before
    // its first record, and resets it again when the queue is full: the
    // event alone can be set and reset before this wait begins, so a queued
    // record or the end of the stream shows the start as well.
    HANDLE handles[2] = {static_cast<HANDLE>(m_hQueueRoom), static_cast<HANDLE>(m_hThread)};
    for (;;)
    {
        const DWORD nWait = ::WaitForMultipleObjects(2, handles, FALSE, 10);
        if (nWait == WAIT_OBJECT_0)
            return true;
        if (nWait != WAIT_TIMEOUT)
            return false;
        QueueLock lock(m_csQueue);
        if (m_queue.GetSize() != 0 || m_bEndOfStream)
            return true;
    }
}

// Waits for the thread's handle as well, so a thread that ends without answering cannot block the
// caller. If both are signalled, the lower index is reported, and a request answered just before
// the thread ended counts as served.
bool QDIAnimation::WaitForThread(void *hEvent)
{
    HANDLE handles[2] = {static_cast<HANDLE>(hEvent), static_cast<HANDLE>(m_hThread)};
    return ::WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0;
}

// Sends a request and blocks until the thread has carried it out. The caller must not hold the
// queue lock, since handling a reset takes it, and must not be the decoding thread, which would
// wait for itself.
NSLResult QDIAnimation::PostToThread(uint32_t nMessage, int32_t nFrame)
{
    HANDLE hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (hEvent == nullptr)
        return NSL_RESULT_FAILED;
    NSLResult result = NSL_RESULT_FAILED;
    if (::PostThreadMessageW(m_idThread, nMessage, static_cast<WPARAM>(nFrame), reinterpret_cast<LPARAM>(hEvent)) &&
        WaitForThread(hEvent))
        result = NSL_RESULT_SUCCESS;
    ::CloseHandle(hEvent);
    return result;
}

NSLResult QDIAnimation::Rewind()
{
    if (!IsOpen())
        return NSL_RESULT_FAILED;
    if (m_hThread != nullptr)
    {
        if (PostToThread(kMessageReset, 0) != NSL_RESULT_SUCCESS)
            return NSL_RESULT_FAILED;
    }
    else
    {
        ResetQueue(0);
        FillQueue();
    }
    return NextFrame(0);
}

// ---- Reading ----------------------------------------------------------------

uint32_t QDIAnimation::SoundFrameBytes() const
{
    return m_nSoundBits / 8 * m_nSoundChannels;
}

void *QDIAnimation::DecodeSoundPacket(uint32_t nSamples, const uint8_t *pHeader, uint32_t *pnBytes)
{
    // A packet's size comes from the file: it is bounded before anything is
    // allocated for it.
    const uint64_t nBytes = static_cast<uint64_t>(nSamples) * SoundFrameBytes();
    if (nSamples > kMaxSoundPacketSamples || nBytes > kMaxSoundPacketBytes || m_pSoundDecoder == nullptr ||
        m_pSoundContext == nullptr)
        return nullptr;
    void *pBlock = AllocateSoundBuffer(static_cast<uint32_t>(nBytes));
    if (pBlock == nullptr)
        return nullptr;
    // The packet's data is read straight from the animation file, so the file has to stand right
    // behind the packet header when this is called. The context is flushed because it may still
    // hold bytes of the previous packet, and detached again so that it keeps no hold on the file.
    QMAPacketHeader header;
    header.Read(pHeader);
    m_pSoundContext->AttachInputFile(&m_file);
    m_pSoundContext->FlushBuffer();
    const int result = m_pSoundDecoder->DecodeSound(m_pSoundContext, header, pBlock);
    m_pSoundContext->AttachInputFile(nullptr);
    if (result != 0)
    {
        FreeSoundBuffer(pBlock);
        return nullptr;
    }
    *pnBytes = static_cast<uint32_t>(nBytes);
    return pBlock;
}

// Returns the next picture or palette record, which the caller then owns. Sound packets met on the
// way are processed at once and other records are passed over. Null means that no further record
// could be entered or that the limit of passed records was reached; callers treat both alike.
QDIAnimation::NPreloadBuffer *QDIAnimation::ReadNextRecord()
{
    for (int nPassed = 0; nPassed < kMaxPassedRecords; ++nPassed)
    {
        // Taken before Descend, so that a sound key point leads back to the start of the record
        // and Descend can enter it again.
        const uint32_t nRecordPosition = m_file.GetPosition();
        if (m_file.Descend(nullptr) != NSL_RESULT_SUCCESS)
            return nullptr;
        const uint64_t nId = m_file.GetCurrentChunkId();
        const uint64_t nLength = m_file.GetLargeLength();
        const bool bFrame = IdIs(nId, "ImageFrm") || IdIs(nId, "DiffeFrm");
        if ((bFrame || IdIs(nId, "Palette ")) && nLength <= kMaxRecordBytes)
        {
            NPreloadBuffer *pBuffer = new NPreloadBuffer;
            const uint32_t n = static_cast<uint32_t>(nLength);
            if (pBuffer == nullptr || !pBuffer->Allocate(n) || m_file.Read(pBuffer->m_pData, n) != n)
            {
                // A record that cannot be held whole is passed over.
                delete pBuffer;
                m_file.Ascend();
                continue;
            }
            IdBytes(nId, pBuffer->m_id);
            // The number is that of the next picture, for palettes as well: a palette stored
            // before frame 15 carries 15. ResetQueue relies on this to apply the palette that
            // belongs to the frame it stops at.
            pBuffer->m_iFrame = m_iNextFrame;
            m_file.Ascend();
            if (bFrame)
            {
                ++m_iNextFrame;
                // The record is finished and the file stands at the next one, so the point is
                // noted for the following frame: after frame 14 is read with an interval of 15,
                // frame 15 is registered at the present position.
                if (IsKeyFrame(static_cast<uint32_t>(m_iNextFrame)))
                    AddFrameKeyPoint(static_cast<uint32_t>(m_iNextFrame), static_cast<uint32_t>(m_nSoundPosition),
                                     m_file.GetPosition());
            }
            return pBuffer;
        }
        if (IdIs(nId, "SoundStm"))
        {
            uint8_t header[QMAPacketHeader::kSize];
            if (m_file.Read(header, sizeof(header)) == sizeof(header))
            {
                const uint32_t nSamples = KSystem::ChunkBytes::Load32(header + 4);
                if ((header[1] & 1) != 0)
                    AddSoundKeyPoint(static_cast<uint32_t>(m_nSoundPosition), static_cast<uint32_t>(m_iNextFrame),
                                     nRecordPosition);
                if (m_bSoundEnabled && m_bSoundPlaying)
                {
                    uint32_t nBytes = 0;
                    void *pBlock = DecodeSoundPacket(nSamples, header, &nBytes);
                    if (pBlock != nullptr)
                        PushSoundBuffer(pBlock, nBytes);
                }
                // Samples are counted even when the packet is not decoded or its decoding fails,
                // because key points and SeekSound measure positions in the stream and not in what
                // was played.
                m_nSoundPosition += nSamples;
            }
        }
        m_file.Ascend();
    }
    return nullptr;
}

// Takes over the record, and deletes it if the queue cannot hold it. The room event is reset once
// the queue reaches its limit; the limit is not enforced here, and Dequeue may let the thread go
// beyond it.
void QDIAnimation::Enqueue(NPreloadBuffer *pBuffer)
{
    QueueLock lock(m_csQueue);
    if (m_queue.Add(pBuffer) < 0)
    {
        delete pBuffer;
        return;
    }
    ::SetEvent(static_cast<HANDLE>(m_hQueueFilled));
    if (m_queue.GetSize() >= m_nPreloadCount)
        ::ResetEvent(static_cast<HANDLE>(m_hQueueRoom));
}

bool QDIAnimation::OnDecodingThread() const
{
    return m_hThread != nullptr && ::GetCurrentThreadId() == m_idThread;
}

QDIAnimation::NPreloadBuffer *QDIAnimation::Dequeue()
{
    // The decoding thread calls this itself through ResetQueue. It must then read the records on
    // its own, since waiting for the thread would mean waiting for itself.
    const bool bWaitForThread = m_hThread != nullptr && !OnDecodingThread();
    for (;;)
    {
        NPreloadBuffer *pResult = nullptr;
        bool bEnd = false;
        {
            QueueLock lock(m_csQueue);
            if (m_hThread == nullptr && m_queue.GetSize() < m_nPreloadCount)
            {
                NPreloadBuffer *pRecord = ReadNextRecord();
                if (pRecord != nullptr)
                    Enqueue(pRecord);
            }
            // Zero means that the next picture to decode must be one that others may refer to.
            // With B1 B2 P3 queued, P3 is taken first and m_nReorder becomes 2; the next two calls
            // take B1 and B2 from the front and count back to 0. Lossless streams keep -1 and are
            // read in plain queue order.
            if (m_nReorder == 0)
            {
                for (uint32_t i = 0; i < m_queue.GetSize(); ++i)
                {
                    NPreloadBuffer *pEntry = m_queue.GetAt(i);
                    if (pEntry == nullptr)
                        break;
                    if (GetRecordKind(pEntry) != recordBidirectional)
                    {
                        // The entry is emptied and removed through the base array, so the owning
                        // array does not delete the record. It passes to the caller, who has to
                        // delete it.
                        m_queue.SetAt(i, nullptr);
                        m_queue.NPtrArray::RemoveAt(i, 1);
                        m_nReorder = static_cast<int32_t>(i);
                        pResult = pEntry;
                        break;
                    }
                }
            }
            else if (m_queue.GetSize() != 0)
            {
                pResult = m_queue.GetAt(0);
                m_queue.SetAt(0, nullptr);
                m_queue.NPtrArray::RemoveAt(0, 1);
                if (m_nReorder != -1)
                    --m_nReorder;
            }
            if (pResult != nullptr)
            {
                if (m_queue.GetSize() == 0)
                    ::ResetEvent(static_cast<HANDLE>(m_hQueueFilled));
                if (m_queue.GetSize() < m_nPreloadCount)
                {
                    ::SetEvent(static_cast<HANDLE>(m_hQueueRoom));
                    if (m_hThread == nullptr)
                    {
                        NPreloadBuffer *pRecord = ReadNextRecord();
                        if (pRecord != nullptr)
                            Enqueue(pRecord);
                    }
                }
                return pResult;
            }
            ++m_nEmptyScans;
            if (bWaitForThread)
            {
                // Nothing usable is queued yet: make room for the thread and
                // wait below for its next record, which sets the event again.
                ::SetEvent(static_cast<HANDLE>(m_hQueueRoom));
                ::ResetEvent(static_cast<HANDLE>(m_hQueueFilled));
                bEnd = m_bEndOfStream;
            }
            else
            {
                NPreloadBuffer *pRecord = ReadNextRecord();
                if (pRecord == nullptr)
                    return nullptr;
                Enqueue(pRecord);
                continue;
            }
        }
        // Here the scan found nothing usable, so an ended stream or an ended thread means that
        // nothing will follow. Bidirectional records left without a later reference are not
        // returned.
        if (bEnd || ::WaitForSingleObject(static_cast<HANDLE>(m_hThread), 0) == WAIT_OBJECT_0)
            return nullptr;
        // The wait is limited to 5 ms because reaching the end of the stream sets no event; the
        // next round then sees the flag.
        HANDLE handles[2] = {static_cast<HANDLE>(m_hQueueFilled), static_cast<HANDLE>(m_hThread)};
        ::WaitForMultipleObjects(2, handles, FALSE, 5);
    }
}

// ---- Decoding ---------------------------------------------------------------

void QDIAnimation::ApplyPalette(NPreloadBuffer *pRecord)
{
    if (pRecord == nullptr || !pRecord->IsId("Palette "))
        return;
    NGL_IMAGE_INFO *pFirst = m_pFrameBuffer[0];
    if (pFirst == nullptr || pFirst->palette == nullptr)
        return;
    uint32_t nBytes = pRecord->m_nLength;
    // A record may be shorter or longer than the table. With 256 entries, 512 bytes replace the
    // first 128 entries and leave the others; bytes beyond 1024 are ignored. The same part is
    // copied to the other slots, so a picture looks the same whichever buffer it is decoded into.
    if (nBytes > 4 * pFirst->paletteCount)
        nBytes = 4 * pFirst->paletteCount;
    std::memcpy(pFirst->palette, pRecord->m_pData, nBytes);
    for (uint32_t i = 1; i < kFrameBufferSlots; ++i)
    {
        NGL_IMAGE_INFO *pSlot = m_pFrameBuffer[i];
        if (pSlot == nullptr || pSlot->palette == nullptr)
            continue;
        const uint32_t nCopy = nBytes < 4 * pSlot->paletteCount ? nBytes : 4 * pSlot->paletteCount;
        std::memcpy(pSlot->palette, pFirst->palette, nCopy);
    }
}

// Decodes one record, which the caller still owns. Slots 0 and 1 hold the two latest reference
// pictures, with m_iCurrentBuffer naming the newer one. Key and forward pictures overwrite the
// older and become the newer; a bidirectional picture goes to slot 2 and leaves both references as
// they are.
NSLResult QDIAnimation::DecodeFrame(NPreloadBuffer *pRecord, uint32_t nExtraFlags)
{
    if (pRecord == nullptr)
        return NSL_RESULT_SUCCESS;
    const int32_t nKind = GetRecordKind(pRecord);
    if (nKind == recordNotFrame)
    {
        ApplyPalette(pRecord);
        return NSL_RESULT_SUCCESS;
    }
    uint32_t e = m_bFlipOrientation ? 1u : nExtraFlags;
    uint32_t nFlags = 0;
    int32_t d = 0;
    const NGL_IMAGE_INFO *pFirst = nullptr, *pSecond = nullptr;
    if (nKind == recordKey)
    {
        e &= ~uint32_t(qdiDecodeDifference);
        m_dwDecodeFlags &= ~uint32_t(qdiDecodeDifference);
        nFlags = m_dwDecodeFlags;
        // The fast mode lasts until this key frame, which still decodes
        // fast.
        m_dwDecodeFlags &= ~uint32_t(0x100);
        m_iCurrentBuffer ^= 1;
        d = m_iCurrentBuffer;
    }
    else if (nKind == recordForward)
    {
        e |= qdiDecodeDifference;
        pFirst = m_pFrameBuffer[m_iCurrentBuffer];
        m_iCurrentBuffer ^= 1;
        d = m_iCurrentBuffer;
        nFlags = m_dwDecodeFlags;
    }
    else
    {
        e |= qdiDecodeDifference;
        // The older reference comes first and the newer one second. Both must have been decoded
        // before, which the reordering in Dequeue and the priming in ResetQueue provide.
        pFirst = m_pFrameBuffer[m_iCurrentBuffer ^ 1];
        pSecond = m_pFrameBuffer[m_iCurrentBuffer];
        d = 2;
        nFlags = m_dwDecodeFlags;
    }
    NGL_IMAGE_INFO *pDestination = m_pFrameBuffer[d];
    if (pDestination == nullptr)
        return NSL_RESULT_FAILED;
    // The smoothed copy of slot 0 goes to slot 3 and that of slot 1 to slot 4, so the reference
    // itself stays unsmoothed for later differences. Nothing refers to slot 2, so it serves as its
    // own target. In a lossless stream these slots are null.
    const int32_t nTarget = d == 0 ? 3 : d == 1 ? 4 : 2;
    m_pImageDecoder->SetReferenceImages(pFirst, pSecond);
    m_pImageDecoder->SetSmoothingTarget(m_pFrameBuffer[nTarget]);
    pRecord->Seek(0, NSLFileObject::FromBegin);
    m_pImageContext->AttachInputFile(pRecord);
    m_pImageContext->FlushBuffer();
    const NSLResult result = m_pImageDecoder->DecodeTo(pDestination, m_pImageContext, nFlags | e);
    m_pImageContext->AttachInputFile(nullptr);
    // The slot gets the frame number only if the decoder really holds a smoothed picture;
    // otherwise GetCurrentImage has to go on to the plain one.
    if (m_pImageDecoder->HoldsSmoothingTarget() && m_pFrameBuffer[nTarget] != nullptr)
        m_iBufferFrame[nTarget] = pRecord->m_iFrame;
    m_pImageDecoder->SetSmoothingTarget(nullptr);
    m_pImageDecoder->SetReferenceImages(nullptr, nullptr);
    m_iBufferFrame[d] = pRecord->m_iFrame;
    return result;
}

// Passes over nSkip frames and shows the one after them, so 0 means the very next frame. Palette
// records do not count and are applied as they are met. The end of the stream is not an error: the
// result is success and m_bPastEnd is set.
NSLResult QDIAnimation::NextFrame(int32_t nSkip)
{
    if (!IsOpen())
        return NSL_RESULT_SUCCESS;
    NObjArray<NPreloadBuffer> held;
    for (int32_t i = 0; i < nSkip;)
    {
        NPreloadBuffer *pRecord = Dequeue();
        if (pRecord == nullptr)
        {
            // The stream has ended: every further frame to skip is missing
            // too, and the count may come from the file.
            break;
        }
        const int32_t nKind = GetRecordKind(pRecord);
        if (nKind == recordNotFrame)
        {
            ApplyPalette(pRecord);
            delete pRecord;
            continue;
        }
        ++i;
        // No other picture refers to a bidirectional one, so it can be dropped undecoded. The
        // others are held, since the frame to be shown may depend on them.
        if (nKind == recordBidirectional || held.Add(pRecord) < 0)
            delete pRecord;
    }

    NPreloadBuffer *pFrame = nullptr;
    for (;;)
    {
        pFrame = Dequeue();
        if (pFrame == nullptr || GetRecordKind(pFrame) != recordNotFrame)
            break;
        ApplyPalette(pFrame);
        delete pFrame;
    }
    m_bPastEnd = pFrame == nullptr;
    if (pFrame == nullptr)
    {
        // At the end the last picture becomes current: with 300 frames the number is 299. The
        // newest reference is labelled with it, because in a stream with reordering that picture
        // has been decoded but not yet shown.
        m_iCurrentFrame = m_nFrameCount != 0 ? static_cast<int32_t>(m_nFrameCount) - 1 : 0;
        m_iBufferFrame[m_iCurrentBuffer] = m_iCurrentFrame;
        return NSL_RESULT_SUCCESS;
    }
    const int32_t nKind = GetRecordKind(pFrame);
    const bool bLossless = IsLossless();
    // A lossless key frame needs nothing before it. In the other streams the held pictures stay,
    // because decoding a key frame brings the reference before it to the screen, and that one may
    // be among them.
    if (bLossless && nKind == recordKey)
        held.RemoveAll();
    int32_t nLastKey = -1;
    for (uint32_t i = 0; i < held.GetSize(); ++i)
        if (GetRecordKind(held.GetAt(i)) == recordKey)
            nLastKey = static_cast<int32_t>(i);
    if (nLastKey >= 0)
    {
        const uint32_t h = static_cast<uint32_t>(nLastKey);
        // The records before the last held key frame are dropped, and the key frame itself is
        // decoded by the loop below.
        if (bLossless)
        {
            for (uint32_t i = 0; i < h; ++i)
                held.RemoveAt(0);
        }
        else if (!(h + 1 == held.GetSize() && nKind == recordBidirectional))
        {
            DecodeFrame(held.GetAt(h), 0x100);
            for (uint32_t i = 0; i <= h; ++i)
                held.RemoveAt(0);
        }
    }
    for (uint32_t i = 0; i < held.GetSize(); ++i)
    {
        m_dwDecodeFlags |= 0x100;
        DecodeFrame(held.GetAt(i), 0);
    }
    // The flag stays in m_dwDecodeFlags for the following calls too, until DecodeFrame meets a key
    // frame and clears it.
    if (nSkip > 0)
        m_dwDecodeFlags |= 0x100;
    DecodeFrame(pFrame, 0);
    // In streams with reordering a reference is shown one step late. After I0, P3 is decoded next
    // but frame 0 is shown from the other buffer; B1 and B2 follow from slot 2, and frame 3
    // appears when the next reference is decoded.
    if (bLossless)
        m_iCurrentFrame = m_iBufferFrame[m_iCurrentBuffer];
    else if (nKind == recordBidirectional)
        m_iCurrentFrame = m_iBufferFrame[2];
    else
        m_iCurrentFrame = m_iBufferFrame[m_iCurrentBuffer ^ 1];
    delete pFrame;
    return NSL_RESULT_SUCCESS;
}

NSLResult QDIAnimation::SeekToFrame(int32_t nFrame)
{
    if (!IsOpen() || nFrame < 0)
        return NSL_RESULT_FAILED;
    if (nFrame == m_iCurrentFrame)
        return NSL_RESULT_SUCCESS;
    const int32_t k = static_cast<int32_t>(m_nKeyFrameInterval);
    // Within the same key frame interval it is enough to run forward: from 10 to 14 with an
    // interval of 15, NextFrame(3) passes over 11 to 13 and shows 14. Moving back or into another
    // interval restarts at a key frame.
    if (nFrame > m_iCurrentFrame && (k == 0 || m_iCurrentFrame / k == nFrame / k))
        return NextFrame(nFrame - m_iCurrentFrame - 1);
    // The restart breaks the run of sound packets, so sound stops here and has to be started again
    // with StartSound.
    if (m_bSoundPlaying)
    {
        StopSound();
        m_bSoundPlaying = false;
    }
    // For frame 47 with an interval of 15 this is 45. NextFrame(0) then shows 45, and NextFrame(1)
    // passes over 46 and shows 47.
    const int32_t nKey = k == 0 ? 0 : nFrame - nFrame % k;
    if (m_hThread != nullptr)
    {
        if (PostToThread(kMessageReset, nKey) != NSL_RESULT_SUCCESS)
            return NSL_RESULT_FAILED;
    }
    else
    {
        ResetQueue(nKey);
    }
    NSLResult result = NextFrame(0);
    if (nKey < nFrame && NextFrame(nFrame - nKey - 1) != NSL_RESULT_SUCCESS)
        result = NSL_RESULT_FAILED;
    return result;
}

// Makes the queue begin with key frame nFrame. It runs on the decoding thread if there is one,
// otherwise on the caller's, because it moves the file position that the reader uses.
void QDIAnimation::ResetQueue(int32_t nFrame)
{
    Lock();
    // Records ahead of the wanted key frame are discarded. If it is already queued, the file is
    // not touched and the reader goes on behind the last queued record.
    while (m_queue.GetSize() != 0)
    {
        NPreloadBuffer *pHead = m_queue.GetAt(0);
        if (pHead != nullptr && pHead->m_iFrame == nFrame)
        {
            if (GetRecordKind(pHead) == recordKey)
                break;
            ApplyPalette(pHead);
        }
        m_queue.RemoveAt(0);
    }
    if (m_queue.GetSize() == 0)
    {
        ::ResetEvent(static_cast<HANDLE>(m_hQueueFilled));
        // The queue is empty, and the file work goes on without the lock, so the other thread is
        // not held up by a long walk. The lock is taken again afterwards so that both paths meet
        // at the same Unlock.
        Unlock();
        const NKeyPoint *pPoint = FindKeyPoint(m_frameKeyPoints, static_cast<uint32_t>(nFrame), false);
        if (pPoint != nullptr)
        {
            m_file.Seek(static_cast<int32_t>(pPoint->m_nPosition), NSLFileObject::FromBegin);
            m_iNextFrame = nFrame;
            m_nSoundPosition = pPoint->m_nSecondary;
        }
        else
        {
            // Walk the record headers forward to the frame, noting key points.
            bool bReached = false;
            while (m_iNextFrame < nFrame)
            {
                const uint32_t nRecordPosition = m_file.GetPosition();
                if (m_file.Descend(nullptr) != NSL_RESULT_SUCCESS)
                    break;
                const uint64_t nId = m_file.GetCurrentChunkId();
                if (IdIs(nId, "ImageFrm") || IdIs(nId, "DiffeFrm"))
                {
                    m_file.Ascend();
                    ++m_iNextFrame;
                    if (IsKeyFrame(static_cast<uint32_t>(m_iNextFrame)))
                        AddFrameKeyPoint(static_cast<uint32_t>(m_iNextFrame), static_cast<uint32_t>(m_nSoundPosition),
                                         m_file.GetPosition());
                    continue;
                }
                if (IdIs(nId, "SoundStm"))
                {
                    uint8_t header[QMAPacketHeader::kSize];
                    if (m_file.Read(header, sizeof(header)) == sizeof(header))
                    {
                        if ((header[1] & 1) != 0)
                            AddSoundKeyPoint(static_cast<uint32_t>(m_nSoundPosition),
                                             static_cast<uint32_t>(m_iNextFrame), nRecordPosition);
                        // Samples are added up although nothing is decoded, so that key points
                        // noted on this walk carry the right sound position.
                        m_nSoundPosition += KSystem::ChunkBytes::Load32(header + 4);
                    }
                }
                m_file.Ascend();
            }
            bReached = m_iNextFrame == nFrame;
            // If the frame was not reached, or the reader already stood behind it, reading starts
            // over at the first record.
            if (!bReached)
            {
                m_iNextFrame = 0;
                m_nSoundPosition = 0;
                m_file.Seek(static_cast<int32_t>(m_nStreamStart), NSLFileObject::FromBegin);
            }
        }
        Lock();
    }
    Unlock();
    // The first reference is decoded ahead, because NextFrame shows the buffer before the one it
    // decodes. After a reset to frame 0, I0 is decoded here, and the following NextFrame(0)
    // decodes P3 and shows frame 0.
    if (!IsLossless())
    {
        m_nReorder = 0;
        NPreloadBuffer *pRecord = Dequeue();
        DecodeFrame(pRecord, 0);
        delete pRecord;
    }
}

// Pushes the sound from frame nFrame up to the point the reader has reached, since those packets
// were passed over without being decoded. Reading then goes on from there, so no packet is missed
// or pushed twice.
uint64_t QDIAnimation::SeekSound(int32_t nFrame)
{
    if (!m_bSoundEnabled || !m_bSoundPlaying)
        return m_file.GetPosition();
    // The frame becomes milliseconds and then a sample number: frame 30 of 300 in 10000 ms lies at
    // 1000 ms, which at 44100 samples per second is sample 44100.
    const uint64_t nTime =
        m_nFrameCount == 0 ? 0 : static_cast<uint64_t>(static_cast<uint32_t>(nFrame)) * m_nTotalTime / m_nFrameCount;
    const uint64_t t = static_cast<uint64_t>(static_cast<int64_t>(nTime * m_nSoundRate) / 1000);
    uint32_t nStartSample = 0, nStartFrame = 0, nStartPosition = m_nStreamStart;
    {
        QueueLock lock(m_csQueue);
        const NKeyPoint *pPoint = FindKeyPoint(m_soundKeyPoints, static_cast<uint32_t>(t), true);
        // Without a key point at or before the target, the stream is read
        // from its first record, where the first sample is.
        if (pPoint != nullptr)
        {
            nStartSample = pPoint->m_nPrimary;
            nStartFrame = pPoint->m_nSecondary;
            nStartPosition = pPoint->m_nPosition;
        }
    }
    // The reader's position marks the end of the scan; packets beyond it are left to
    // ReadNextRecord.
    const uint32_t p = m_file.GetPosition();
    m_nSoundPosition = nStartSample;
    uint32_t nFrameAt = nStartFrame;
    m_file.Seek(static_cast<int32_t>(nStartPosition), NSLFileObject::FromBegin);
    while (m_file.GetPosition() < p)
    {
        const uint32_t nRecordPosition = m_file.GetPosition();
        if (m_file.Descend(nullptr) != NSL_RESULT_SUCCESS)
        {
            m_file.Seek(static_cast<int32_t>(m_nStreamStart), NSLFileObject::FromBegin);
            break;
        }
        const uint64_t nId = m_file.GetCurrentChunkId();
        if (IdIs(nId, "ImageFrm") || IdIs(nId, "DiffeFrm"))
        {
            m_file.Ascend();
            ++nFrameAt;
            if (IsKeyFrame(nFrameAt))
                AddFrameKeyPoint(nFrameAt, static_cast<uint32_t>(m_nSoundPosition), m_file.GetPosition());
            continue;
        }
        uint8_t header[QMAPacketHeader::kSize];
        if (IdIs(nId, "SoundStm") && m_file.Read(header, sizeof(header)) == sizeof(header))
        {
            const uint32_t nSamples = KSystem::ChunkBytes::Load32(header + 4);
            if ((header[1] & 1) != 0)
                AddSoundKeyPoint(static_cast<uint32_t>(m_nSoundPosition), nFrameAt, nRecordPosition);
            const uint64_t nPacketStart = m_nSoundPosition, nPacketEnd = m_nSoundPosition + nSamples;
            uint32_t nBytes = 0;
            // Packets that end at or before the target are only counted. With the target at 44100,
            // a packet from 43000 to 44000 is not decoded, and one from 44000 to 45000 is.
            void *pBlock = t < nPacketEnd ? DecodeSoundPacket(nSamples, header, &nBytes) : nullptr;
            if (pBlock != nullptr && t > nPacketStart)
            {
                // The target lies inside the packet: its first samples are cut.
                const uint32_t nCut = static_cast<uint32_t>(t - nPacketStart) * SoundFrameBytes();
                void *pRest = AllocateSoundBuffer(nBytes - nCut);
                if (pRest != nullptr)
                {
                    std::memcpy(pRest, static_cast<uint8_t *>(pBlock) + nCut, nBytes - nCut);
                    PushSoundBuffer(pRest, nBytes - nCut);
                }
                FreeSoundBuffer(pBlock);
            }
            else if (pBlock != nullptr)
            {
                PushSoundBuffer(pBlock, nBytes);
            }
            m_nSoundPosition = nPacketEnd;
        }
        m_file.Ascend();
    }
    return m_file.GetPosition();
}

// Tells how many frames can be passed over cheaply to catch up with the given time, in the count
// NextFrame expects. A picture that is on time or early gives 0.
int32_t QDIAnimation::GetSkippableFrames(uint32_t nMilliseconds)
{
    const int32_t g = static_cast<int32_t>(FrameFromTime(nMilliseconds));
    if (g <= m_iCurrentFrame)
        return 0;
    const int32_t d = g - m_iCurrentFrame;
    if (!IsLossless())
    {
        // m_nReorder bidirectional frames still come before the reference already decoded. With 3
        // of them left at frame 10 and a target of 12, d is 2 and the result 1: NextFrame(1) drops
        // 11 and shows 12.
        if (d == m_nReorder)
            return m_nReorder;
        if (d < m_nReorder)
            return d - 1;
    }
    QueueLock lock(m_csQueue);
    const uint32_t nLimit = m_queue.GetSize() < static_cast<uint32_t>(d) ? m_queue.GetSize() : static_cast<uint32_t>(d);
    // Looks for the latest key frame among the first d records. With two differences, a key frame
    // and another difference queued and d = 3, the key frame is at index 2 and the result is 2, so
    // both differences can go. Palettes before it are not counted.
    for (uint32_t i = nLimit; i-- > 0;)
    {
        if (GetRecordKind(m_queue.GetAt(i)) != recordKey)
            continue;
        int32_t nFrames = 0;
        for (uint32_t j = 0; j < i; ++j)
            if (GetRecordKind(m_queue.GetAt(j)) != recordNotFrame)
                ++nFrames;
        return nFrames;
    }
    // Without a key frame in reach, skipped differences of a lossless stream would still have to
    // be decoded, so nothing is gained. In the other streams the remaining bidirectional frames
    // can be dropped.
    return IsLossless() ? 0 : m_nReorder;
}

// ---- Decoding thread --------------------------------------------------------

unsigned long __stdcall QDIAnimation::ThreadEntry(void *pArgument)
{
    // An exception leaving a thread's entry function would end the whole process, so it is stopped
    // here.
    try
    {
        static_cast<QDIAnimation *>(pArgument)->ThreadMain();
    }
    catch (...)
    {
        // The thread ends; the caller sees its end as the end of the stream.
    }
    return 0;
}

void QDIAnimation::SetEndOfStream(bool bEnd)
{
    // Dequeue reads the flag under the lock together with the queue.
    QueueLock lock(m_csQueue);
    m_bEndOfStream = bEnd;
}

void QDIAnimation::ThreadMain()
{
    // The first PeekMessageW call creates the thread's message queue. It has to come before the
    // room event is set, because Open takes that event as the sign that messages can be posted.
    MSG msg;
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    m_nSoundPosition = 0;
    m_iNextFrame = 0;
    AddFrameKeyPoint(0, 0, m_file.GetPosition());
    ::SetEvent(static_cast<HANDLE>(m_hQueueRoom));
    for (;;)
    {
        // Where the reader stood before the record it holds: a reset puts
        // that record back by returning here.
        int32_t nRememberedFrame = m_iNextFrame;
        uint32_t nRememberedPosition = m_file.GetPosition();
        NPreloadBuffer *pHeld = ReadNextRecord();
        // The loop does not end here: it keeps handling messages and tries to read again, so a
        // reset can still bring the reader back.
        if (pHeld == nullptr)
            SetEndOfStream(true);
        bool bRestart = false;
        do
        {
            if (pHeld != nullptr)
            {
                HANDLE hRoom = static_cast<HANDLE>(m_hQueueRoom);
                if (::MsgWaitForMultipleObjects(1, &hRoom, FALSE, 5, 0x1CFF) == WAIT_OBJECT_0 ||
                    ::WaitForSingleObject(hRoom, 0) == WAIT_OBJECT_0)
                {
                    Enqueue(pHeld);
                    pHeld = nullptr;
                    // Once the record is queued there is nothing to put back, so the remembered
                    // place moves up to the present one and a reset leaves the reader there.
                    nRememberedFrame = m_iNextFrame;
                    nRememberedPosition = m_file.GetPosition();
                }
            }
            else
            {
                // At the end of the stream: stay responsive to messages.
                ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, 0x1CFF);
            }
            while (!bRestart && ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            {
                HANDLE hEvent = reinterpret_cast<HANDLE>(msg.lParam);
                if (msg.message == kMessageQuit)
                {
                    delete pHeld;
                    return;
                }
                if (msg.message == kMessageReset)
                {
                    delete pHeld;
                    pHeld = nullptr;
                    m_file.Seek(static_cast<int32_t>(nRememberedPosition), NSLFileObject::FromBegin);
                    m_iNextFrame = nRememberedFrame;
                    // Cleared before the queue is reset, as records may follow again from the new
                    // position; otherwise Dequeue would take an empty queue for the end.
                    SetEndOfStream(false);
                    // ResetQueue sets the reader's frame number itself: the
                    // queue may already start at the frame, and then the
                    // reader stays after its last record.
                    ResetQueue(static_cast<int32_t>(msg.wParam));
                    ::SetEvent(hEvent);
                    // Leaves the inner loops so that the next record is read from the new place.
                    // Messages still waiting are handled in the next round.
                    bRestart = true;
                }
                else if (msg.message == kMessageSound)
                {
                    SetEndOfStream(false);
                    // Set on this thread before SeekSound, which needs it, and before the next
                    // ReadNextRecord. The scan thus covers everything up to the reader's position
                    // and normal reading pushes what follows.
                    m_bSoundPlaying = true;
                    SeekSound(static_cast<int32_t>(msg.wParam));
                    ::SetEvent(hEvent);
                }
            }
        } while (pHeld != nullptr && !bRestart);
    }
}

// ---- The image layer's decoder ----------------------------------------------

NGL_QDIAnimation::NGL_QDIAnimation(NSLObject *pOwner, NGLImage::ProgressCallback pfnProgress, uint32_t nUserValue)
    : m_pOwner(pOwner), m_pfnProgress(pfnProgress), m_nUserValue(nUserValue)
{}

// Open calls this each time, so every decoder of this object gets the same owner, progress
// callback and user value from the constructor.
QordaDecoder *NGL_QDIAnimation::CreateImageDecoder()
{
    return new NGLImage::NGLImageDecoder(m_pOwner, m_pfnProgress, m_nUserValue);
}
