// A sound in the QMA format, played through the QMA dynamic player: decoded
// completely into memory first (mode 2, then a plain NWaveSound), or
// streamed from the file given (mode 0) or from a memory copy of it (mode
// 1), each decoded block copied into a memory stream and handed to the
// server as one buffer and released when the server reports it finished.
// Loop points come from the description tags "rewind-point" and
// "end-loop-point".
#pragma once

#include "base/nstream_buffer.h"
#include "base/ntag_sort_array.h"
#include "common/kovaragl/qma_dynamic_player.h"
#include "legacy/sound/nwave_sound.h"

class NSL_EXPORT QMASoundStream : public NWaveSound
{
    NSL_DECLARE_RUNTIME_CLASS(QMASoundStream)

public:
    enum : uint32_t
    {
        modeStreamFile = 0,
        modeStreamMemory = 1,
        modeDecoded = 2,
    };
    // Mode 2 decodes at most this many bytes.
    static constexpr uint32_t kMaxDecodedBytes = 1u << 28;

    explicit QMASoundStream(NWaveOutDevice *pServer = nullptr);
    virtual ~QMASoundStream();

    void OnBufferDone(wavehdr_tag *pHeader, void *pData, uint32_t nLength) override;
    wavehdr_tag *GetNextBuffer(NWaveOutDevice *pServer) override;
    NSLResult ShareData(const NWaveSound *pOther) override;
    using NWaveSound::Play;
    NSLResult Play(int32_t nLoopStart, bool bLoop, void *hEvent, uint32_t nLatencyMs, uint32_t nStartSample) override;
    NSLResult PlayRange(uint32_t nStartSample, int32_t nEndSample, bool bLoop, int32_t nLoopStart) override;
    NSLResult Stop() override;

    NSLResult OpenQMA(NSLFileObject *pFile, uint32_t nMode);
    void CloseQMA();

    uint32_t GetMode() const { return m_nMode; }
    uint32_t GetTagLoopStart() const { return m_nTagLoopStart; }
    uint32_t GetTagLoopEnd() const { return m_nTagLoopEnd; }
    uint32_t GetOutstandingBlocks() const { return m_blocks.GetSize(); }
    QMADynamicPlayer &GetPlayer() { return m_player; }

    static const char *OpenFailedMessage();
    static const char *NoDataMessage();

protected:
    // A copy of bytes from a decoded block in a new stream entered in the
    // block list; its data address, or null.
    uint8_t *KeepBlock(const uint8_t *pBytes, uint32_t nBytes);

    QMADynamicPlayer m_player;
    NSLFileObject *m_pMemoryFile;
    // The file the player reads in mode 0 when it was made here (a
    // duplicate of another stream's file); owned.
    NSLFileObject *m_pOwnedFile;
    // The file the player reads in the streamed modes.
    NSLFileObject *m_pSourceFile;
    uint32_t m_nTagLoopStart;
    uint32_t m_nTagLoopEnd;
    void *m_hAllReturned;
    NTagSortArray<uint32_t, NStreamBuffer> m_blocks;
    uint32_t m_nMode;
};
