// WAVE files as media streams: the reader hands out the sound of any wave
// file the WAVE decoder opens (PCM as it stands, compressed formats as
// 16-bit PCM) sample by sample, whatever the length of each read; the writer
// makes a new file in the canonical PCM form: "RIFF" with the form type
// "WAVE", a 16-byte "fmt " chunk and a "data" chunk.
//
// The writer keeps the file within the 32-bit sizes of its chunks: a write
// that would take the file past 4 GiB writes only the whole samples that
// still fit.  No pad byte follows an odd-sized "data" chunk.
#pragma once

#include "common/kovara/ksys_queue_buffer.h"
#include "common/kovaragl/media/kgl_media_stream.h"
#include "win32/kovaragl/kgl_wave_audio_decoder.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLWindowWaveFileReader : public KGLAudioInputStream
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWindowWaveFileReader)

public:
    KGLWindowWaveFileReader();
    virtual ~KGLWindowWaveFileReader();
    KGLWindowWaveFileReader(const KGLWindowWaveFileReader &) = delete;
    KGLWindowWaveFileReader &operator=(const KGLWindowWaveFileReader &) = delete;

    // Opens the path through the default opener chain: 0, or 1.
    int Open(const wchar_t *pwszPath);
    // Opens an open file; with bOwnFile the file is deleted when the reader
    // is done with it (a file that fails to open stays the caller's).
    int Open(KSystem::KFileInterface *pFile, bool bOwnFile);
    void Close();

    int GetAudioFormat(KGLSoundFormat *pFormat) override;
    int GetAudioOptinalInfo(KGLMediaOptionalInfo *pInfo) override;
    uint64_t GetAudioLength() override;
    uint32_t ReadAudio(void *pBuffer, uint32_t nSamples) override;
    int SeekAudio(uint64_t nSample) override;

protected:
    KGLWaveFormAudioDecoder m_decoder;
    // Decoded bytes not yet delivered.
    KSystem::KQueueBuffer m_queue;
};

class NSL_EXPORT KGLWindowWaveFileWriter : public KGLAudioOutputStream
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWindowWaveFileWriter)

public:
    // The largest file the writer makes: its RIFF size must fit 32 bits.
    static constexpr uint64_t kMaxFileBytes = 0xFFFFFFFFull;

    KGLWindowWaveFileWriter();
    virtual ~KGLWindowWaveFileWriter();
    KGLWindowWaveFileWriter(const KGLWindowWaveFileWriter &) = delete;
    KGLWindowWaveFileWriter &operator=(const KGLWindowWaveFileWriter &) = delete;

    // Creates the file through the default opener chain (writing outside
    // the environment only where it accepts other folders) and writes the
    // RIFF header: 0; 1 when no file opens (the writer stays as it was) or
    // the header cannot be written (the file is let go).
    int Open(const wchar_t *pwszPath);
    // The same on an open file, which the writer takes over in every case.
    int Open(KSystem::KFileInterface *pFile);
    // Ends an open chunk, patches the RIFF size and lets the file go.
    void Close();

    // 1 without a file or on a prepared writer; else writes "fmt " and opens
    // "data" (format tag 1 whatever the format code).
    int PrepareAudio(const KGLSoundFormat *pFormat, int64_t nSamples, const KGLMediaOptionalInfo *pInfo) override;
    // Whole samples written; 0 unprepared or for a block align of 0.
    uint32_t WriteAudio(const void *pBuffer, uint32_t nSamples) override;

    // Chunk steps: a header with a zero size, then the size patched from
    // the position reached.  1 without a file or on a short write.
    int BeginChunk(const char *pszId);
    int EndChunk();

protected:
    int WriteHeader(KSystem::KFileInterface *pFile);

    KSystem::KFileInterface *m_pFile;
    bool m_bOwned;
    bool m_bPrepared;
    bool m_bChunkOpen;
    // Position just behind the open chunk's header.
    uint64_t m_nChunkStart;
    // The "fmt " body as written.
    uint8_t m_format[16];
};

} // namespace KovaraGL
