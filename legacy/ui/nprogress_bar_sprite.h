// NProgressBarSprite: a frame built from three pieces (head, repeated
// middle, tail) and a bar built the same way that fills in proportion to a
// position within a range, growing to the right or upwards.
#pragma once

#include "legacy/image/ngl_image.h"
#include "legacy/sprite/nsprite_interface.h"

#include <cstdint>

// The creation record; the pieces are not owned.
struct NGL_PROGRESS_BAR_STYLE
{
    int32_t m_bHorizontal;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_xBar;
    int32_t m_yBar;
    const NGL_IMAGE_INFO *m_pFrameHead;
    const NGL_IMAGE_INFO *m_pFrameTail;
    const NGL_IMAGE_INFO *m_pFrameRepeat;
    const NGL_IMAGE_INFO *m_pBarHead;
    const NGL_IMAGE_INFO *m_pBarTail;
    const NGL_IMAGE_INFO *m_pBarRepeat;
};

class NSL_EXPORT NProgressBarSprite : public NSpriteInterface
{
    NSL_DECLARE_RUNTIME_CLASS(NProgressBarSprite)

public:
    NProgressBarSprite();
    virtual ~NProgressBarSprite();

    // NSpriteInterface: both scroll directions are the position and range.
    int32_t GetVScrollPos() override { return m_nPos; }
    void SetVScrollPos(int32_t nPos) override { SetPos(nPos); }
    int32_t GetVScrollRange() override { return m_nRange; }
    void SetVScrollRange(int32_t nRange) override { SetRange(nRange); }
    int32_t GetHScrollPos() override { return m_nPos; }
    void SetHScrollPos(int32_t nPos) override { SetPos(nPos); }
    int32_t GetHScrollRange() override { return m_nRange; }
    void SetHScrollRange(int32_t nRange) override { SetRange(nRange); }
    NSLResult LoadStyle(NDescription *pDescription) override;

    // 1 when a piece is missing or has no area, or an image cannot be made.
    NSLResult CreateBar(const NGL_PROGRESS_BAR_STYLE &style);

    const NGLImage &GetFrameImage() const { return m_imgFrame; }
    const NGLImage &GetBarImage() const { return m_imgBar; }

protected:
    void SetPos(int32_t nPos);
    void SetRange(int32_t nRange);
    void Redraw();

    int32_t m_bHorizontal;
    NGLImage m_imgFrame;
    NGLImage m_imgBar;
    int32_t m_xBar;
    int32_t m_yBar;
    int32_t m_nBarHead;
    int32_t m_nBarTail;
    int32_t m_nRange;
    int32_t m_nPos;
};
