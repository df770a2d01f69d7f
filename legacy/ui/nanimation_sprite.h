// NAnimationSprite: shows an NGLAnimation (not owned) and steps it on the
// sprite timer through a played range of its frame sequence, with loops
// that return to a loop frame.
#pragma once

#include "legacy/sprite/nsprite_interface.h"

#include <cstdint>

class NGLAnimation;

class NSL_EXPORT NAnimationSprite : public NSpriteInterface
{
    NSL_DECLARE_RUNTIME_CLASS(NAnimationSprite)

public:
    NAnimationSprite();
    virtual ~NAnimationSprite();

    // NSprite, NImageSprite and NSpriteInterface.
    uint32_t OnTimer(uint32_t nElapsedMs) override;
    void CopyParameters(const NImageSprite &other) override;
    void SetBasicFlags(uint32_t dwFlags) override;
    // Releasing the picture also forgets the animation.
    void DeleteImage() override;

    // Shows the animation from its start.  0.
    NSLResult SetAnimation(NGLAnimation *pAnimation);
    // 1 without an animation.
    NSLResult Play(int32_t nLoops, int32_t nStartFrame, int32_t nRangeTime, int32_t nLoopFrame, int32_t nEndFrame);
    NSLResult Stop();

    NGLAnimation *GetAnimation() const { return m_pAnimation; }
    int32_t GetImageIndex() const { return m_iImage; }
    int32_t GetFrame() const { return m_iFrame; }
    int32_t GetLoops() const { return m_nLoops; }
    int32_t GetLoopFrame() const { return m_iLoopFrame; }
    int32_t GetEndFrame() const { return m_iEndFrame; }
    int32_t GetRangeTime() const { return m_nRangeTime; }
    int32_t GetTime() const { return m_nTime; }

protected:
    // The image index of a frame: the sequence entry f mod n, 0 without
    // entries.
    int32_t ImageOfFrame(int32_t iFrame) const;
    // Attaches image i of the animation (none when out of range).
    void ShowImage(int32_t iImage);

    int32_t m_iImage;
    int32_t m_iFrame;
    int32_t m_nLoops;
    int32_t m_iLoopFrame;
    int32_t m_iEndFrame;
    int32_t m_nRangeTime;
    int32_t m_nTime;
    NGLAnimation *m_pAnimation;
};
