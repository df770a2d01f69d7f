// The threading decoder: which thread decodes each piece, prefetches after
// seeks, the wrapper of nothing, the held block's bounds and destruction
// while a prefetch runs.
#include "base/nsl_win32.h"
#include "common/kovaragl/media/kgl_threading_audio_decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

using namespace KovaraGL;

namespace {

// Checks the threading decoder by wrapping a fake decoder that writes each call's thread id into a
// shared log. The tests pull pieces through the wrapper, then compare the piece numbers with the
// logged threads to tell caller decoding from prefetching. The fake and the prefetch thread both
// reach the log through a raw pointer, so a test declares its log before the decoder and the log
// outlives it. Tests that count deletions let the decoder go out of scope first.
struct DecodeLog
{
    // Guards only the thread list; the counters and flags are atomics and are touched without it.
    std::mutex lock;
    std::vector<DWORD> threads;
    std::atomic<int> closes{0};
    std::atomic<int> deleted{0};
    std::atomic<bool> inDecode{false};
    std::atomic<bool> overlapped{false};

    // Returns a copy, so a test can index and loop over it while a prefetch is still appending to
    // the list.
    std::vector<DWORD> Threads()
    {
        std::lock_guard<std::mutex> hold(lock);
        return threads;
    }
};

// Pieces of 4 bytes whose bytes are the piece number; records the thread
// of every DecodeNext and whether two calls ever overlapped.
class ThreadRecordingDecoder : public KGLAudioDecoderInterface
{
public:
    explicit ThreadRecordingDecoder(DecodeLog *pLog, DWORD nDecodeMs = 0) : m_pLog(pLog), m_nDecodeMs(nDecodeMs) {}
    ~ThreadRecordingDecoder() override { ++m_pLog->deleted; }
    // The new instance shares the log, so its deletion is counted there too, but it decodes
    // without the delay.
    KGLAudioDecoderInterface *CreateInstance() override { return new ThreadRecordingDecoder(m_pLog); }
    int Open(const wchar_t *, KSystem::KEnvironmentInterface *) override
    {
        m_next = 0;
        return 0;
    }
    int OpenFile(KSystem::KFileInterface *, bool) override { return 1; }
    int Close() override
    {
        ++m_pLog->closes;
        return 0;
    }
    int GetFormat(KGLSoundFormat &format) override
    {
        format = {0, 8000, 1, 16};
        return 0;
    }
    int GetOptinalInfo(KGLAudioDecoderInfo &info) override
    {
        ClearInfo(info);
        return 0;
    }
    int64_t GetTotalLength() override { return 20; }
    int SeekPosition(int64_t nSample) override
    {
        if (nSample < 0 || nSample >= 20)
            return 1;
        // A piece is 4 bytes of 16-bit mono, which is two samples: sample 16 gives piece 8, and
        // the 20 samples make pieces 0 to 9.
        m_next = static_cast<uint8_t>(nSample / 2);
        return 0;
    }
    uint32_t DecodeNext() override
    {
        // The exchange returns the old value, so true means another call is still inside. The
        // overlapped flag is never reset, so one collision is enough to fail the test.
        if (m_pLog->inDecode.exchange(true))
            m_pLog->overlapped = true;
        {
            // Held for the append only; the sleep below runs without it, so Threads() can be
            // called during a slow decode.
            std::lock_guard<std::mutex> hold(m_pLog->lock);
            m_pLog->threads.push_back(::GetCurrentThreadId());
        }
        if (m_nDecodeMs != 0)
            ::Sleep(m_nDecodeMs);
        uint32_t n = 0;
        if (m_next < 10)
        {
            std::memset(m_piece, m_next++, sizeof(m_piece));
            n = sizeof(m_piece);
        }
        m_pLog->inDecode = false;
        return n;
    }
    uint32_t ReadDecodedBuffer(void *pBuffer, uint32_t nBytes, uint32_t nOffset) override
    {
        // Must come before the subtraction below, which is unsigned and would wrap for an offset
        // past the piece.
        if (nOffset >= sizeof(m_piece))
            return 0;
        const uint32_t n = nBytes < sizeof(m_piece) - nOffset ? nBytes : sizeof(m_piece) - nOffset;
        std::memcpy(pBuffer, m_piece + nOffset, n);
        return n;
    }

private:
    DecodeLog *m_pLog;
    DWORD m_nDecodeMs;
    uint8_t m_next = 0;
    uint8_t m_piece[4] = {};
};

uint8_t PieceByte(KGLThreadingAudioDecoder &decoder)
{
    // No piece number reaches 0xEE, so a read that copies nothing can't pass for a piece.
    uint8_t b = 0xEE;
    decoder.ReadDecodedBuffer(&b, 1, 0);
    return b;
}

} // namespace

TEST(ThreadingAudioDecoder, FirstPieceOnTheCallerThenPrefetched)
{
    DecodeLog log;
    const DWORD self = ::GetCurrentThreadId();
    {
        KGLThreadingAudioDecoder decoder(new ThreadRecordingDecoder(&log, 5), true);
        ASSERT_EQ(0, decoder.Open(L"x", nullptr));
        EXPECT_EQ(4u, decoder.DecodeNext());
        EXPECT_EQ(0, PieceByte(decoder));
        // Only a lower bound holds, because the prefetch may or may not have logged its own call
        // by now.
        ASSERT_GE(log.Threads().size(), 1u);
        EXPECT_EQ(self, log.Threads()[0]);
        // The second piece was decoded ahead, on another thread.
        EXPECT_EQ(4u, decoder.DecodeNext());
        EXPECT_EQ(1, PieceByte(decoder));
        std::vector<DWORD> threads = log.Threads();
        ASSERT_GE(threads.size(), 2u);
        EXPECT_NE(self, threads[1]);
        // Forwarded queries wait for the prefetch and keep its piece.
        KGLSoundFormat format = {};
        EXPECT_EQ(0, decoder.GetFormat(format));
        EXPECT_EQ(20, decoder.GetTotalLength());
        EXPECT_EQ(4u, decoder.DecodeNext());
        EXPECT_EQ(2, PieceByte(decoder));
        threads = log.Threads();
        for (size_t i = 1; i < threads.size(); ++i)
            EXPECT_NE(self, threads[i]) << i;

        // A successful seek prefetches the piece at the sample.
        ASSERT_EQ(0, decoder.SeekPosition(16));
        EXPECT_EQ(4u, decoder.DecodeNext());
        EXPECT_EQ(8, PieceByte(decoder));
        threads = log.Threads();
        // The last entry may be piece 8 or already the prefetch of piece 9; neither may be on the
        // caller.
        EXPECT_NE(self, threads.back());
        EXPECT_EQ(4u, decoder.DecodeNext());
        EXPECT_EQ(9, PieceByte(decoder));
        EXPECT_EQ(0u, decoder.DecodeNext());
        EXPECT_EQ(0u, decoder.ReadDecodedBuffer(&format, 1, 0));
    }
    EXPECT_FALSE(log.overlapped);
    EXPECT_EQ(1, log.deleted);
}

TEST(ThreadingAudioDecoder, AFailedSeekStartsNoPrefetch)
{
    DecodeLog log;
    const DWORD self = ::GetCurrentThreadId();
    KGLThreadingAudioDecoder decoder(new ThreadRecordingDecoder(&log), true);
    ASSERT_EQ(0, decoder.Open(L"x", nullptr));
    // 99 is past the 20 samples, so the fake refuses it and keeps its position.
    EXPECT_EQ(1, decoder.SeekPosition(99));
    EXPECT_EQ(4u, decoder.DecodeNext());
    std::vector<DWORD> threads = log.Threads();
    ASSERT_GE(threads.size(), 1u);
    EXPECT_EQ(self, threads[0]);
    // Opening drops the prefetch: the first piece is decoded on the caller.
    ASSERT_EQ(0, decoder.Open(L"x", nullptr));
    // Works as an index only if no prefetch is left running after Open; the next entry is then the
    // caller's decode.
    const size_t before = log.Threads().size();
    EXPECT_EQ(4u, decoder.DecodeNext());
    EXPECT_EQ(0, PieceByte(decoder));
    threads = log.Threads();
    ASSERT_GT(threads.size(), before);
    EXPECT_EQ(self, threads[before]);
}

TEST(ThreadingAudioDecoder, NothingWrappedAndTheHeldBlocksBounds)
{
    KGLThreadingAudioDecoder empty(nullptr, true);
    uint8_t bytes[8] = {};
    EXPECT_EQ(0u, empty.DecodeNext());
    EXPECT_EQ(1, empty.Open(L"x", nullptr));
    EXPECT_EQ(1, empty.OpenFile(nullptr, false));
    EXPECT_EQ(1, empty.Close());
    EXPECT_EQ(1, empty.SeekPosition(0));
    EXPECT_EQ(0u, empty.ReadDecodedBuffer(bytes, 8, 0));
    EXPECT_FALSE(empty.IsSupportedExtension(L"wav"));
    KGLAudioDecoderInterface *pInstance = empty.CreateInstance();
    ASSERT_NE(nullptr, pInstance);
    EXPECT_TRUE(pInstance->IsKindOf(&KGLThreadingAudioDecoder::m_RuntimeClass));
    EXPECT_EQ(0u, pInstance->DecodeNext());
    delete pInstance;

    DecodeLog log;
    KGLThreadingAudioDecoder decoder(new ThreadRecordingDecoder(&log), true);
    ASSERT_EQ(0, decoder.Open(L"x", nullptr));
    ASSERT_EQ(4u, decoder.DecodeNext());
    EXPECT_EQ(2u, decoder.ReadDecodedBuffer(bytes, 8, 2));
    EXPECT_EQ(0u, decoder.ReadDecodedBuffer(bytes, 8, 4));
    // Offset plus length would wrap to 7 in 32 bits, so a bounds check on the sum would wrongly
    // let this through.
    EXPECT_EQ(0u, decoder.ReadDecodedBuffer(bytes, 8, 0xFFFFFFFFu));
    // A new instance wraps the wrapped decoder's new instance.
    KGLAudioDecoderInterface *pCopy = decoder.CreateInstance();
    ASSERT_NE(nullptr, pCopy);
    ASSERT_NE(nullptr, static_cast<KGLThreadingAudioDecoder *>(pCopy)->GetDecoder());
    delete pCopy;
    // Only the copy's inner decoder is gone; the original wrapper still holds its own.
    EXPECT_EQ(1, log.deleted);
}

TEST(ThreadingAudioDecoder, DestructionWaitsForTheRunningPrefetch)
{
    DecodeLog log;
    {
        KGLThreadingAudioDecoder decoder(new ThreadRecordingDecoder(&log, 200), true);
        ASSERT_EQ(0, decoder.Open(L"x", nullptr));
        ASSERT_EQ(4u, decoder.DecodeNext());
        // The prefetch sleeps inside the decoder; the wrapper must not
        // delete it under the job's feet.
    }
    // One call from the caller and one from the prefetch, which had to finish before the scope
    // ended.
    EXPECT_EQ(2u, log.Threads().size());
    EXPECT_FALSE(log.inDecode);
    EXPECT_EQ(1, log.deleted);
    // The fake never closes itself, so these calls all come from the wrapper.
    EXPECT_GE(log.closes, 2);
}
