/*
 * Plays a sound through one of two paths chosen by m_nMode. After a whole decode the samples sit
 * in the base class's data block and playback is left to NWaveSound. When streaming, PlayRange
 * queues the first block, the server then pulls the rest through GetNextBuffer, and OnBufferDone
 * drops each block once it has been played. The list of blocks still out and the event that is set
 * while that list is empty tie these methods together, both changed under the sound's lock.
 * OpenQMA has to succeed before anything can play.
 */
#include "legacy/sound/qma_sound_stream.h"

#include "base/nsl_heap.h"
#include "base/nsl_win32.h"
#include "codec/qdi_file.h"
#include "legacy/sound/nwave_out_device.h"

#include <algorithm>
#include <cstring>
#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(QMASoundStream, NWaveSound)

QMASoundStream::QMASoundStream(NWaveOutDevice *pServer)
    : NWaveSound(pServer), m_pMemoryFile(nullptr), m_pOwnedFile(nullptr), m_pSourceFile(nullptr), m_nTagLoopStart(0),
      m_nTagLoopEnd(0), m_hAllReturned(nullptr), m_nMode(modeDecoded)
{
    // Manual reset and initially set, since no block is out yet; a wait in Stop then returns at
    // once when nothing was queued.
    m_hAllReturned = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

QMASoundStream::~QMASoundStream()
{
    // Has to come before the event handle is closed, because stopping a stream waits on that
    // event.
    CloseQMA();
    if (m_hAllReturned != nullptr)
        CloseHandle(m_hAllReturned);
    m_blocks.RemoveAll();
    m_player.Close();
}

const char *QMASoundStream::OpenFailedMessage()
{
    return "QMA ファイルを開けませんでした。";
}

const char *QMASoundStream::NoDataMessage()
{
    return "音声データを取得できませんでした。";
}

NSLResult QMASoundStream::OpenQMA(NSLFileObject *pFile, uint32_t nMode)
{
    CloseQMA();
    // The previous sound is closed by now, so a refused argument leaves the stream empty and not
    // on its old file.
    if (pFile == nullptr || nMode > modeDecoded)
        return NSL_RESULT_FAILED;
    NSLFileObject *source = pFile;
    NMemoryFile *memory = nullptr;
    if (nMode != modeStreamFile)
    {
        const uint32_t length = pFile->GetLength();
        std::vector<uint8_t> bytes(length);
        pFile->Seek(0, NSLFileObject::FromBegin);
        memory = new NMemoryFile();
        if (pFile->Read(bytes.data(), length) != length || memory->Create(std::max(length, 1u)) != 0 ||
            memory->Write(bytes.data(), length) != length)
        {
            delete memory;
            return nslResultFromText(OpenFailedMessage());
        }
        memory->Seek(0, NSLFileObject::FromBegin);
        source = memory;
    }
    // In mode 0 the player reads the caller's file directly, so that file has to outlive the
    // streaming. It is not deleted here on failure either; only the memory copy is.
    if (m_player.Open(source, memory != nullptr ? -1 : 0) != NSL_RESULT_SUCCESS)
    {
        delete memory;
        return nslResultFromText(OpenFailedMessage());
    }
    const uint32_t total = m_player.GetTotalSampleCount();
    m_nTagLoopStart = 0;
    int32_t end = -1;
    QDIFile &file = m_player.GetQDIFile();
    if ((file.GetSectionFlags() & QDIFile::sectionDescription) != 0)
    {
        // Tag texts as the writers compose them start with U+FEFF, which
        // is no part of the first tag.
        const wchar_t *text = file.GetDescriptionText();
        if (text != nullptr && text[0] == 0xFEFF)
            ++text;
        QDIFile::NTagList tags;
        tags.ParseText(text);
        m_nTagLoopStart = static_cast<uint32_t>(std::max(tags.ReadRewindPoint(), 0));
        end = tags.ReadEndLoopPoint();
    }
    // A negative end point means none was given and the whole sound counts. With 100000 samples
    // and no tag the loop is 0 to 100000; with tags 20000 and 80000 it is 20000 to 80000.
    m_nTagLoopEnd = end >= 0 ? static_cast<uint32_t>(end) : total;

    WAVEFORMATEX format;
    std::memset(&format, 0, sizeof(format));
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = static_cast<WORD>(m_player.GetChannelCount());
    format.nSamplesPerSec = m_player.GetSampleRate();
    format.wBitsPerSample = static_cast<WORD>(m_player.GetBitsPerSample());
    // Bytes in one sample of all channels: 2 channels of 16 bits give 4, and at 44100 samples a
    // second 176400 bytes a second.
    format.nBlockAlign = static_cast<WORD>(format.nChannels * format.wBitsPerSample / 8);
    format.nAvgBytesPerSec = format.nBlockAlign * format.nSamplesPerSec;
    // Replacing the format frees the old one, which GetNextBuffer reads under this same lock.
    Lock();
    SetFormat(&format);
    Unlock();
    const uint32_t frame = format.nBlockAlign;

    if (nMode == modeDecoded)
    {
        // Computed in 64 bits so that the limit check sees the true size: 2^30 samples of 4 bytes
        // are 2^32, which would wrap to 0 in 32 bits.
        const uint64_t bytes = uint64_t(total) * frame;
        NSLResult result = NSL_RESULT_SUCCESS;
        uint8_t *data = nullptr;
        // A whole decode is refused above the limit, so that a header's
        // sample count cannot ask for gigabytes.
        if (frame == 0 || bytes > kMaxDecodedBytes)
            result = nslResultFromText(OpenFailedMessage());
        else if ((data = static_cast<uint8_t *>(
                      nslHeapAllocate(nullptr, std::max<uint32_t>(uint32_t(bytes), 1), NSL_HEAP_ZERO_FILL))) == nullptr)
            result = NSL_RESULT_FAILED;
        if (result == NSL_RESULT_SUCCESS)
        {
            uint32_t filled = 0;
            uint32_t blockBytes = 0;
            uint32_t offset = 0;
            void *block = m_player.GetWaveBufferFrom(0, &blockBytes, &offset);
            while (block != nullptr)
            {
                // The last block is cut to the space left, so a decoder that yields more than its
                // stated total cannot write past the allocation. If it yields less, the tail keeps
                // the zeros of the allocation.
                const uint32_t n = std::min<uint32_t>(blockBytes, uint32_t(bytes) - filled);
                std::memcpy(data + filled, block, n);
                filled += n;
                m_player.DeleteWaveBuffer(block);
                block = nullptr;
                if (filled < bytes && !m_player.IsNextDataRewound())
                    block = m_player.GetNextWaveBuffer(&blockBytes);
            }
        }
        // The player goes before the memory file it reads from. Nothing needs the source after a
        // full decode, so the caller may then drop its file.
        m_player.Close();
        delete memory;
        if (result != NSL_RESULT_SUCCESS)
        {
            if (data != nullptr)
                nslHeapFree(nullptr, data, 0);
            FreeData();
            return result;
        }
        Lock();
        m_pData = data;
        m_nDataBytes = static_cast<uint32_t>(bytes);
        m_fOwnsData = true;
        Unlock();
    }
    else
    {
        m_pMemoryFile = memory;
        m_pSourceFile = source;
    }
    // Set last: until here the mode is the one CloseQMA left, modeDecoded, so a failed open never
    // leaves the object in a streamed mode.
    m_nMode = nMode;
    return NSL_RESULT_SUCCESS;
}

void QMASoundStream::CloseQMA()
{
    // A streamed sound is taken down in order: stop the server, close the player, then delete the
    // files the player was reading.
    if (m_nMode != modeDecoded)
    {
        if (m_fPlaying)
            Stop();
        m_player.Close();
    }
    delete m_pMemoryFile;
    m_pMemoryFile = nullptr;
    delete m_pOwnedFile;
    m_pOwnedFile = nullptr;
    m_pSourceFile = nullptr;
    m_nMode = modeDecoded;
    FreeData();
}

// Gives each block its own stream so that it can be released alone, in whatever order buffers come
// back. GetNextBuffer calls this with the lock held, so Lock has to allow nested entry by one
// thread.
uint8_t *QMASoundStream::KeepBlock(const uint8_t *pBytes, uint32_t nBytes)
{
    auto *stream = new NStreamBuffer();
    uint8_t *target = stream->PutBuffer(std::max(nBytes, 1u));
    if (target == nullptr)
    {
        delete stream;
        return nullptr;
    }
    std::memcpy(target, pBytes, nBytes);
    stream->CommitBuffer(nBytes);
    uint32_t size = 0;
    uint8_t *data = stream->GetBuffer(0, &size);
    if (data == nullptr)
        data = target;
    Lock();
    // The data address is the key because it is what the server hands back; OnBufferDone has to
    // form the key with the same cast.
    m_blocks.SetAt(stream, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)));
    ResetEvent(m_hAllReturned);
    Unlock();
    return data;
}

NSLResult QMASoundStream::Play(int32_t nLoopStart, bool bLoop, void *hEvent, uint32_t nLatencyMs, uint32_t nStartSample)
{
    if (m_nMode == modeDecoded)
    {
        if (m_pData == nullptr)
            return NSL_RESULT_FAILED;
        // NWaveSound::Play takes no end sample, so a loop that ends before the data does, say at
        // 80000 of 100000, goes through PlayRange. That has no event parameter, hence the event is
        // stored first.
        if (bLoop && m_nTagLoopEnd < DataSamples())
        {
            m_hEvent = hEvent;
            return NWaveSound::PlayRange(0, static_cast<int32_t>(m_nTagLoopEnd), bLoop, nLoopStart);
        }
        return NWaveSound::Play(nLoopStart, bLoop, hEvent, nLatencyMs, nStartSample);
    }
    if (m_pServer == nullptr)
        return NSL_RESULT_FAILED;
    m_hEvent = hEvent;
    return PlayRange(0, -1, bLoop, nLoopStart);
}

NSLResult QMASoundStream::PlayRange(uint32_t nStartSample, int32_t nEndSample, bool bLoop, int32_t nLoopStart)
{
    if (m_nMode == modeDecoded)
        return m_pData == nullptr ? NSL_RESULT_FAILED
                                  : NWaveSound::PlayRange(nStartSample, nEndSample, bLoop, nLoopStart);
    if (m_pServer == nullptr || m_pFormat == nullptr)
        return NSL_RESULT_FAILED;
    // Stopping first lets the old blocks come back before the positions they were counted against
    // are reset.
    if (m_fPlaying)
        Stop();
    Lock();
    // Negative arguments stand for the tag values: -1 as the end becomes m_nTagLoopEnd, -1 as the
    // loop start m_nTagLoopStart.
    m_nEnd = nEndSample < 0 ? m_nTagLoopEnd : static_cast<uint32_t>(nEndSample);
    m_nLoopStart = nLoopStart < 0 ? m_nTagLoopStart : static_cast<uint32_t>(nLoopStart);
    m_fLoop = bLoop;
    m_fFinished = false;
    m_nPosition = m_nPassStart = nStartSample;
    m_nPlayedSamples = 0;
    Unlock();
    uint32_t bytes = 0;
    uint32_t offset = 0;
    auto *block = static_cast<uint8_t *>(m_player.GetWaveBufferFrom(nStartSample, &bytes, &offset));
    if (block == nullptr)
        return nslResultFromText(NoDataMessage());
    const uint32_t frame = std::max<uint32_t>(m_pFormat->nBlockAlign, 1);
    const uint64_t room = m_nEnd > nStartSample ? uint64_t(m_nEnd - nStartSample) * frame : 0;
    // The decoded block may begin before the wanted sample, so offset bytes are skipped, and the
    // end caps the rest. For start 100, end 500, 4-byte frames and a 4096-byte block with offset
    // 400, 3696 bytes remain but room is 1600; 400 samples are queued and the position becomes
    // 500.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(offset < bytes ? bytes - offset : 0, room));
    uint8_t *data = KeepBlock(block + offset, n);
    m_player.DeleteWaveBuffer(block);
    if (data == nullptr)
        return NSL_RESULT_FAILED;
    Lock();
    m_nPosition += n / frame;
    Unlock();
    // Set before the server gets the buffer, since GetNextBuffer returns null while it is false.
    // The sound's lock is not held here, as the server's lock has to be taken first.
    m_fPlaying = true;
    wavehdr_tag *header = m_pServer->CreateBuffer(this, data, n);
    const NSLResult result = m_pServer->Write(this, header);
    m_fPlaying = result == NSL_RESULT_SUCCESS;
    return result;
}

wavehdr_tag *QMASoundStream::GetNextBuffer(NWaveOutDevice *pServer)
{
    if (m_nMode == modeDecoded)
        return NWaveSound::GetNextBuffer(pServer);
    Lock();
    if (!m_fPlaying || m_pFormat == nullptr)
    {
        Unlock();
        return nullptr;
    }
    const uint32_t frame = std::max<uint32_t>(m_pFormat->nBlockAlign, 1);
    uint8_t *data = nullptr;
    uint32_t n = 0;
    // Within a pass the player simply continues from its last block, so no offset is needed. The
    // block that reaches m_nEnd is cut there, and the following call takes the loop branch or
    // returns null.
    if (m_nPosition < m_nEnd)
    {
        uint32_t bytes = 0;
        auto *block = static_cast<uint8_t *>(m_player.GetNextWaveBuffer(&bytes));
        if (block != nullptr)
        {
            n = static_cast<uint32_t>(std::min<uint64_t>(bytes, uint64_t(m_nEnd - m_nPosition) * frame));
            data = KeepBlock(block, n);
            m_player.DeleteWaveBuffer(block);
            m_nPosition += n / frame;
        }
    }
    else if (m_fLoop && m_nLoopStart < m_nEnd)
    {
        uint32_t bytes = 0;
        uint32_t offset = 0;
        auto *block = static_cast<uint8_t *>(m_player.GetWaveBufferFrom(m_nLoopStart, &bytes, &offset));
        if (block != nullptr)
        {
            n = static_cast<uint32_t>(
                std::min<uint64_t>(offset < bytes ? bytes - offset : 0, uint64_t(m_nEnd - m_nLoopStart) * frame));
            data = KeepBlock(block + offset, n);
            m_player.DeleteWaveBuffer(block);
            // Adds the length of the pass just ended before the start moves. Playing from 0 with a
            // loop of 20000 to 80000 adds 80000 the first time and 60000 on each later pass.
            m_nPlayedSamples += uint64_t(m_nEnd) - m_nPassStart;
            m_nPosition = m_nPassStart = m_nLoopStart;
            m_nPosition += n / frame;
        }
    }
    wavehdr_tag *header = data != nullptr ? pServer->CreateBuffer(this, data, n) : nullptr;
    Unlock();
    return header;
}

void QMASoundStream::OnBufferDone(wavehdr_tag *pHeader, void *pData, uint32_t nLength)
{
    Lock();
    const uint32_t key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pData));
    // A key in the list marks a streamed block; other buffers belong to NWaveSound. The header is
    // deleted before the block whose memory it describes.
    if (m_blocks.GetAt(key) != nullptr)
    {
        if (m_pServer != nullptr)
            m_pServer->DeleteBuffer(pHeader);
        m_blocks.RemoveAt(key);
        if (m_blocks.GetSize() == 0)
        {
            SetEvent(m_hAllReturned);
            // The end is signalled once the last block is back. Stop clears m_fPlaying beforehand,
            // so a stopped sound does not report an end.
            if (!m_fLoop && m_fPlaying)
                SignalEnd();
        }
    }
    else
    {
        NWaveSound::OnBufferDone(pHeader, pData, nLength);
    }
    Unlock();
}

NSLResult QMASoundStream::Stop()
{
    if (m_nMode == modeDecoded)
        return NWaveSound::Stop();
    if (!m_fPlaying || m_pServer == nullptr)
        return NSL_RESULT_SUCCESS;
    // Cleared first so that GetNextBuffer supplies no further blocks while the server stops.
    m_fPlaying = false;
    const NSLResult result = m_pServer->Stop(this);
    // Waits up to one second for the blocks to return, without the lock, because OnBufferDone
    // needs it to empty the list.
    WaitForSingleObject(m_hAllReturned, 1000);
    m_fPaused = 0;
    return result;
}

NSLResult QMASoundStream::ShareData(const NWaveSound *pOther)
{
    const auto *other = pOther != nullptr
                            ? static_cast<const QMASoundStream *>(
                                  const_cast<NWaveSound *>(pOther)->DynamicCast(&QMASoundStream::m_RuntimeClass))
                            : nullptr;
    NSLFileObject *copy = nullptr;
    uint32_t mode = modeDecoded;
    // The other stream's file is duplicated (an owned copy of a memory
    // file), so that this stream does not depend on the other's lifetime.
    if (other != nullptr && other->m_nMode == modeStreamMemory && other->m_pMemoryFile != nullptr)
    {
        copy = other->m_pMemoryFile->Duplicate();
        mode = modeStreamMemory;
    }
    else if (other != nullptr && other->m_nMode == modeStreamFile && other->m_pSourceFile != nullptr)
    {
        copy = other->m_pSourceFile->Duplicate();
        mode = modeStreamFile;
    }
    if (copy == nullptr)
    {
        CloseQMA();
        return NWaveSound::ShareData(pOther);
    }
    copy->Seek(0, NSLFileObject::FromBegin);
    // Opened as mode 0 even for a memory file, since the duplicate is already a private copy and
    // mode 1 would copy it again. The real mode is put in afterwards.
    const NSLResult result = OpenQMA(copy, modeStreamFile);
    if (result != NSL_RESULT_SUCCESS)
    {
        delete copy;
        return result;
    }
    // Storing the duplicate in either member passes ownership to CloseQMA, which deletes both;
    // until then a failure has to delete it here.
    if (mode == modeStreamMemory)
        m_pMemoryFile = copy;
    else
        m_pOwnedFile = copy;
    m_nMode = mode;
    return NSL_RESULT_SUCCESS;
}
