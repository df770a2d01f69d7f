// The previous generation's QDI file writer: NSLAnimationOutputInterface,
// the output face through which images and animations save themselves, and
// QDIAnimationWriter, which writes QDI image and animation files record by
// record: the file header and information records in "Header  ", then
// palette, preview, sound blocks and picture frames in "Stream  ".
//
// Every reference frame is coded both as a key frame and as a difference
// from the previous reference, and the smaller (biased towards key frames
// as the distance from the last one grows) is written.  Lossy animations
// queue two of every three frames and code them as bidirectional
// differences between the references around them.  The difference coding
// can run on an encoding thread while the key coding runs on the caller's.
#pragma once

#include "base/nptr_array.h"
#include "base/nsl_object.h"
#include "base/nsl_result.h"
#include "base/nstream_buffer.h"
#include "base/system/nsl_sync_object.h"
#include "base/system/nsl_thread.h"
#include "codec/nmc_file.h"
#include "codec/qdi_file.h"
#include "codec/qorda_encode_context.h"
#include "common/kovaragl/qdi_image_info.h"
#include "common/kovaragl/qma_sound_info.h"
#include "kernels/ngl_image_buffer.h"
#include "legacy/image/qorda_encoder.h"

#include <cstdint>

class QMAEncoder;
class NSLFileObject;

struct tWAVEFORMATEX;

class NSL_EXPORT NSLAnimationOutputInterface : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NSLAnimationOutputInterface)

public:
    virtual const tWAVEFORMATEX *GetWaveFormat() = 0;
    virtual NSLResult BeginStream() = 0;
    virtual NSLResult WritePalette(const uint32_t *pEntries, uint32_t nCount) = 0;
    virtual NSLResult WriteSound(const void *pSamples, uint32_t nSamples) = 0;
    virtual NSLResult WriteFrame(const NGL_IMAGE_INFO *pImage) = 0;
    virtual NSLResult EndStream(uint32_t nTotalTime) = 0;
};

class NSL_EXPORT QDIAnimationWriter : public NSLAnimationOutputInterface
{
    NSL_DECLARE_RUNTIME_CLASS(QDIAnimationWriter)

public:
    enum : uint32_t
    {
        contentImage = 0x1,
        contentPalette = 0x10,
        contentSound = 0x100,

        // Frame flags of EncodeFrame: a lossy difference without motion
        // search (the plain halved difference from the reference).
        frameNoMotionSearch = 0x4,
    };

    enum State : int32_t
    {
        stateClosed = 0,
        stateOpen = 1,
        stateHeader = 2,
        stateStream = 3,
    };

    // A coding context that gathers its coded bytes in a stream buffer,
    // whose byte count is the size of the coded picture.
    class NSL_EXPORT NEncodeContext : public QordaEncodeContext
    {
        NSL_DECLARE_RUNTIME_CLASS(NEncodeContext)

    public:
        NEncodeContext() : QordaEncodeContext(0x10000) {}
        uint32_t WriteNextData(const void *pBuffer, uint32_t nSize) override;
        void Empty() { m_stream.Delete(); }
        uint32_t GetLength() const { return m_stream.GetLength(); }
        NStreamBuffer &GetStream() { return m_stream; }

    private:
        NStreamBuffer m_stream;
    };

    QDIAnimationWriter();
    virtual ~QDIAnimationWriter();
    QDIAnimationWriter(const QDIAnimationWriter &) = delete;
    QDIAnimationWriter &operator=(const QDIAnimationWriter &) = delete;

    const tWAVEFORMATEX *GetWaveFormat() override;
    NSLResult BeginStream() override;
    NSLResult WritePalette(const uint32_t *pEntries, uint32_t nCount) override;
    NSLResult WriteSound(const void *pSamples, uint32_t nSamples) override;
    NSLResult WriteFrame(const NGL_IMAGE_INFO *pImage) override;
    NSLResult EndStream(uint32_t nTotalTime) override;
    virtual NSLResult WritePreview(const NGL_IMAGE_INFO *pImage, uint32_t nFlags);
    virtual QordaEncoder *CreateImageEncoder();
    virtual QMAEncoder *CreateSoundEncoder();

    NSLResult Open(NSLFileObject *pFile);
    NSLResult Close();

    NSLResult BeginFileHeader(uint32_t nKeyFrameInterval);
    NSLResult WritePreviewInfo(const QDIFile::INFO_HEADER &header);
    NSLResult WriteImageInfo(const QDIFile::INFO_HEADER &header);
    NSLResult WriteSoundInfo(const QDIFile::SOUND_INFO_HEADER &info);
    NSLResult WriteRightsText(const void *pBytes, uint32_t nLength);
    NSLResult WriteDescription(const void *pBytes, uint32_t nLength);
    NSLResult WriteSequence(const QDIFile::SEQUENCE_RECORD *pEntries, uint32_t nCount);
    NSLResult EndFileHeader();

    // Derives the key, difference and bidirectional coding records from p
    // and hands them to the coders that exist.
    void SetImageParameters(const QordaEncoder::CODING_PARAMS &params);
    void SetSoundParameters(const uint8_t params[QMAEncoderParameters::kSize]);
    void SetMultiThread(bool bOn);

    // Codes one picture frame (state 3 only).  The image must have the
    // information header's width (halved for side by side), |height| and
    // bits per pixel.
    NSLResult EncodeFrame(const NGL_IMAGE_INFO *pImage, uint32_t nFlags);
    // Codes and writes the queued bidirectional frames; 1 when one of them
    // could not be coded (the others are still written).
    NSLResult FlushBidirectionalFrames();

    uint32_t GetFrameCount() const { return m_nFramesWritten; }
    State GetState() const { return m_nState; }
    const QordaEncoder::CODING_PARAMS &GetKeyParameters() const { return m_keyParams; }
    const QordaEncoder::CODING_PARAMS &GetDifferenceParameters() const { return m_diffParams; }
    const QordaEncoder::CODING_PARAMS &GetBidirectionalParameters() const { return m_biParams; }

    // Work images: a 48-byte view header followed by its zero-filled
    // pixels in one heap block, sized from the information header; null
    // when the pixels would exceed the decoder's buffer limit.
    static NGL_IMAGE_INFO *CreateWorkImage(const QDIImageInfo &info);
    static void FreeWorkImage(NGL_IMAGE_INFO *&pImage);

protected:
    NSLResult WriteChunk(const char *pszId, const void *pBytes, uint32_t nLength);
    NSLResult WriteStreamChunk(const char *pszId, NStreamBuffer &stream);
    NSLResult WriteSoundBlock(const void *pSamples, uint32_t nSamples, bool bKey);
    NSLResult WritePendingSound();
    NSLResult EncodeDifference(NGL_IMAGE_INFO *pImage, uint32_t nFlags);
    NSLResult StartThread();
    void StopThread();
    void DeleteCoders();
    void EmptyQueue();
    bool MatchesHeader(const NGL_IMAGE_INFO *pImage) const;
    static uint32_t ThreadMain(NSLThread *pThread, uintptr_t nArgument);

    NMCFile m_file;
    State m_nState;
    uint8_t m_fileHeader[20];
    uint32_t m_nContentFlags;
    uint32_t m_nKeyFrameInterval;
    QDIFile::INFO_HEADER m_previewInfo;
    QDIFile::INFO_HEADER m_imageInfo;
    QDIFile::SOUND_INFO_HEADER m_soundInfo;
    // The WAVEFORMATEX built from the sound information (18 bytes).
    alignas(4) uint8_t m_wfx[20];
    uint64_t m_nSoundInfoPosition;
    uint64_t m_nHeaderEndPosition;

    uint32_t m_nFramesWritten;
    uint32_t m_nFrameRecords;
    uint32_t m_nFramesSinceKey;
    uint32_t m_nGroupLength;
    uint32_t m_nSoundBlocks;
    uint64_t m_nSoundSamples;
    uint32_t m_nPendingSamples;
    uint32_t m_nSoundKeyInterval;
    bool m_bSequence;
    bool m_bSoundKey;

    NStreamBuffer m_sound;
    QordaEncodeContext *m_pSoundContext;
    QMAEncoder *m_pSoundEncoder;
    uint8_t m_soundParams[QMAEncoderParameters::kSize];

    QordaEncoder *m_pKeyEncoder;
    QordaEncoder *m_pDiffEncoder;
    NEncodeContext *m_pKeyContext;
    NEncodeContext *m_pDiffContext;
    QordaEncoder::CODING_PARAMS m_keyParams;
    QordaEncoder::CODING_PARAMS m_diffParams;
    QordaEncoder::CODING_PARAMS m_biParams;
    NGL_IMAGE_INFO *m_pPrevImage;
    NGL_IMAGE_INFO *m_pReconImage;
    NGL_IMAGE_INFO *m_pCurImage;

    bool m_bStreamChunk; // "Stream  " was entered

    NNumArray<uint32_t> m_queueFlags;
    NPtrObjArray<NGL_IMAGE_INFO> m_queueImages;

    bool m_bMultiThread;
    NSLThread m_thread;
    NSLEventObject m_event;
    bool m_bThreadRunning;
    volatile bool m_bThreadSuccess;
};
