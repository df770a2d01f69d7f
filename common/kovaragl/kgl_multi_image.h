// Multi-frame images: animations with an optional play sequence and total
// time, the faces of a cube-map texture, the layers of a 3D or array
// texture, and frames merged into shared sprite sheets.
//
// The inherited buffer of KGLSmartImage is always the selected frame (a new
// reference of the frame, or a view of one of its sides), so every
// operation not listed here works on the selected frame.  Each frame holds
// one reference of its buffer.
#pragma once

#include "common/kovaragl/kgl_image_object.h"

namespace KovaraGL {

class NSL_EXPORT KGLMultiImage : public KGLSmartImage
{
    NSL_DECLARE_RUNTIME_CLASS(KGLMultiImage)

public:
    KGLMultiImage();
    // Shares the other image's sequence and total time (no frames).
    explicit KGLMultiImage(const KGLMultiImage *pOther);
    virtual ~KGLMultiImage();

    uint32_t GetFrameCount() override;
    uint32_t GetSequenceLength() override;
    uint32_t GetSequenceTable(int32_t *pDst, uint32_t count) override;
    int64_t GetTotalTime() override;
    int32_t FrameFromMilliSec(int64_t msec) override;
    int SelectFrame(int32_t frame, int32_t side) override;
    int32_t GetSelectedFrame(int32_t *pSide) override;
    int ReadFrameBuffer(const KGLImageInfo *pInfo, uint8_t *pPixels, uint32_t frame, int32_t side) override;
    KGLImageObject *NewReference(const KGLImageRect *pRect, int32_t frame, int32_t side) override;
    int NormalizeToTexture(uint64_t flags) override;
    int NormalizeToMipmapTexture(uint64_t flags) override;
    int NormalizeToRenderTarget(uint64_t flags) override;
    int DenormalizeForTexture(uint64_t flags) override;
    int CreateBuffer(const KGLImageInfo *pInfo, uint64_t flags, uint32_t countFrame, int64_t msecTotal) override;
    void ReleaseBuffer() override;
    void SetSequenceTable(const int32_t *pSrc, uint32_t count) override;
    void SetAnimationDuration(int32_t msec) override;
    int NormalizeFormat(uint32_t format, uint32_t depth, int flags, uint32_t width, uint32_t height) override;
    KGLImageObject *NewAnimationReference(KGLImageRect *pRects, uint32_t count) override;
    int GetReferenceRect(KGLImageRect *pRect, int32_t frame) override;
    KGLImageObject *GetReferenceImage(KGLImageRect *pRect, int32_t frame) override;
    int ReferImage(int32_t frame, KGLImageObject *pSource, const KGLImageRect *pRect) override;

    // The frame's buffer (borrowed), or null.
    KGLImageBuffer *GetFrameBuffer(uint32_t frame) const;

protected:
    // The frame, or null when out of range.
    KGLImageBuffer *FrameAt(int32_t frame) const;
    void ReleaseFrames();
    // Builds n frames as views of one root stacked n frames tall (a single
    // frame tall when device-only): cube faces (face index in the low flags)
    // or layers (index in the high flags).  False when the root cannot be
    // made; the frames are then unchanged.
    bool BuildStackedFrames(const KGLImageInfo &info, uint32_t flags, uint32_t n, bool cube,
                            KSystem::KArray<KGLImageBuffer *> &frames);
    // Replaces every frame by the stacked form, copying the old pixels in.
    int RebuildStacked(uint32_t flags, bool cube, uint32_t extraFlag);
    int MergeFrames(uint32_t format, uint32_t depth, int flags, uint32_t width, uint32_t height);

    KSystem::KArray<KGLImageBuffer *> m_arrayFrames;
    KSystem::KArray<int32_t> m_arraySequence;
    int64_t m_msecTotal;
    int32_t m_iSelectedFrame;
    int32_t m_iSelectedSide;
};

} // namespace KovaraGL
