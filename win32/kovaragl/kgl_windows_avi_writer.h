// The AVI file writer: an audio output stream (the first face) and a video
// output stream (the second face) over the platform's AVIFile library, with
// one PCM sound stream and one video stream stored as uncompressed DIBs or
// compressed by a compressor the user picks in the system's dialog.
//
// AVIFile creates streams only before the first sample of the file is
// written: PrepareAudio and PrepareVideo after a write return 1, so a
// caller that writes both prepares both first.  Frames are written bottom
// line first with lines padded to 4 bytes, as DIBs are stored.
//
// The path is handed to the library in UTF-16, so that names outside the
// ANSI code page keep their characters.  Frame headers are computed in 64
// bits and refused past the engine's image-buffer cap.
#pragma once

#include "base/nsl_win32.h"
#include "common/kovara/ksys_array.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/media/kgl_media_stream.h"
#include "win32/kovaragl/kgl_wave_audio_decoder.h"

#include <cstdint>

struct IAVIFile;
struct IAVIStream;

namespace KovaraGL {

class KGLAbstractWindow;

class NSL_EXPORT KGLWindowsAVIWriter : public KGLAudioOutputStream, public KGLVideoOutputStream
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWindowsAVIWriter)

public:
    // The handler of uncompressed frames.
    static constexpr uint32_t kHandlerDIB = 0x20424944; // "DIB "

    // Initialises the AVIFile library for the writer's life.
    KGLWindowsAVIWriter();
    // Closes the writer, frees a compressor choice and lets the library go.
    virtual ~KGLWindowsAVIWriter();
    KGLWindowsAVIWriter(const KGLWindowsAVIWriter &) = delete;
    KGLWindowsAVIWriter &operator=(const KGLWindowsAVIWriter &) = delete;

    // Closes what is open and creates the file (replacing one there): 0, or
    // 1.
    int Open(const wchar_t *pwszPath);
    // Shows the system's compressor dialog for frames of the information:
    // 0 when the user confirmed a choice, 1 otherwise.  With a window the
    // dialog is owned by it and runs on its UI thread (1 when the window
    // refuses the work) and the choice counts as made whatever the answer;
    // without one it counts only when confirmed.  A choice survives Close.
    int ChooseCompressor(KGLAbstractWindow *pWindow, const KGLImageInfo *pInfo);
    // Releases the streams and the file; the library finishes the file.
    int Close();

    // 1 without a file, with a sound stream already there, for a format
    // without whole bytes a sample or a frequency of 0, or when the library
    // refuses the stream.  A count below 0 gives a stream length of 0.
    int PrepareAudio(const KGLSoundFormat *pFormat, int64_t nSamples, const KGLMediaOptionalInfo *pInfo) override;
    // The samples the library wrote; 0 without a sound stream or on
    // failure.
    uint32_t WriteAudio(const void *pBuffer, uint32_t nSamples) override;
    // The rate: frames x 65536000 / duration over a scale of 65536.  1
    // without a file, with a video stream already there, for a frame count
    // or a duration of 0 or less, a rate past 32 bits, a frame the header
    // cannot describe, or when the library refuses.
    int PrepareVideo(const KGLImageInfo *pInfo, int64_t nFrames, int64_t nDuration,
                     const KGLMediaOptionalInfo *pOptionalInfo) override;
    // Writes the frame as one key frame: 0, or 1 without a video stream,
    // for a frame the header cannot describe, or when the library fails.
    int WriteFrame(const KGLImageInfo *pInfo, const void *pPixels) override;

    // The 40-byte DIB header of frames of the information: width, height,
    // one plane, its bits per pixel, no compression and the image size of
    // 4-byte lines.  false for sides outside 1 to 16384, a depth of 0 or
    // above 32, or an image size past the image-buffer cap.
    static bool BuildBitmapHeader(const KGLImageInfo &info, BITMAPINFOHEADER &header);

    bool IsOpen() const { return m_pFile != nullptr; }
    bool IsCompressorChosen() const { return m_bCompressorChosen != 0; }
    // The chosen compressor's handler, else kHandlerDIB.
    uint32_t GetVideoHandler() const;
    const BITMAPINFOHEADER &GetVideoFormat() const { return m_videoFormat; }
    const KGLWaveFormat &GetSoundFormat() const { return m_soundFormat; }
    uint32_t GetFramesWritten() const { return m_nFramesWritten; }
    uint32_t GetSamplesWritten() const { return m_nSamplesWritten; }

protected:
    // The library's compressor choice record, kept apart so that this
    // header needs none of the library's headers.
    struct CompressorChoice;
    class ChooseProcedure;

    // Resets the choice to uncompressed frames at the default quality.
    void ResetCompressorChoice();
    static void ReleaseStream(IAVIStream *&pStream);

    IAVIFile *m_pFile;
    IAVIStream *m_pVideo;
    IAVIStream *m_pSourceVideo;
    IAVIStream *m_pSound;
    CompressorChoice *m_pChoice;
    uint8_t m_bCompressorChosen;
    BITMAPINFOHEADER m_videoFormat;
    KGLWaveFormat m_soundFormat;
    uint32_t m_nFramesWritten;
    uint32_t m_nSamplesWritten;
    KSystem::KArray<uint8_t> m_arrayFrame;
};

} // namespace KovaraGL
