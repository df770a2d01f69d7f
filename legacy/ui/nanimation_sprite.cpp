/*
 * Plays an animation as a sprite by turning elapsed milliseconds into a position in the
 * animation's sequence, and that position into an image to attach. SetAnimation must come before
 * Play, which fails without an animation. Play sets the loop count, range and start time; each
 * OnTimer call then advances the time, wraps or ends it at the range's end and swaps the image if
 * it changed. The time drives playback: OnTimer recomputes the frame from it.
 */
#include "legacy/ui/nanimation_sprite.h"

#include "legacy/image/ngl_animation.h"

NSL_IMPLEMENT_RUNTIME_CLASS(NAnimationSprite, NSpriteInterface)

NAnimationSprite::NAnimationSprite()
    : m_iImage(0), m_iFrame(0), m_nLoops(-1), m_iLoopFrame(0), m_iEndFrame(0), m_nRangeTime(0), m_nTime(0),
      m_pAnimation(nullptr)
{}

NAnimationSprite::~NAnimationSprite() {}

void NAnimationSprite::DeleteImage()
{
    // The pointer is dropped without freeing the animation, so whoever passed it in must keep it
    // alive while it is set here.
    m_pAnimation = nullptr;
    NSpriteInterface::DeleteImage();
}

void NAnimationSprite::SetBasicFlags(uint32_t dwFlags)
{
    // Playback advances in OnTimer, so the timer flag is added whatever the caller passes.
    NSpriteInterface::SetBasicFlags(dwFlags | basicTimer);
}

// Maps a sequence position to an image index, wrapping past the end: position 12 in a sequence of
// 10 reads entry 2. No animation or an empty sequence gives image 0.
int32_t NAnimationSprite::ImageOfFrame(int32_t iFrame) const
{
    if (m_pAnimation == nullptr)
        return 0;
    const uint32_t n = m_pAnimation->GetSequenceLength();
    if (n == 0)
        return 0;
    return static_cast<int32_t>(m_pAnimation->GetSequenceFrame(static_cast<uint32_t>(iFrame) % n));
}

void NAnimationSprite::ShowImage(int32_t iImage)
{
    NGL_IMAGE_INFO *pImage = nullptr;
    // The sign is tested before the unsigned cast; an index out of range attaches null.
    if (m_pAnimation != nullptr && iImage >= 0 && static_cast<uint32_t>(iImage) < m_pAnimation->GetFrameCount())
        pImage = m_pAnimation->GetFrame(static_cast<uint32_t>(iImage));
    AttachImage(pImage);
}

NSLResult NAnimationSprite::SetAnimation(NGLAnimation *pAnimation)
{
    // Must run before the new pointer is stored, because DeleteImage clears m_pAnimation. The loop
    // count is left alone, so a stopped sprite stays stopped.
    DeleteImage();
    m_pAnimation = pAnimation;
    m_iFrame = 0;
    m_iLoopFrame = 0;
    m_nTime = 0;
    uint32_t nEntries = 0;
    if (pAnimation != nullptr)
    {
        const uint32_t nSequence = pAnimation->GetSequenceLength();
        nEntries = nSequence != 0 ? nSequence : pAnimation->GetFrameCount();
        m_iImage = nSequence != 0 ? static_cast<int32_t>(pAnimation->GetSequenceFrame(0)) : 0;
        m_nRangeTime = static_cast<int32_t>(pAnimation->m_nTotalTime);
    }
    else
    {
        m_iImage = 0;
        m_nRangeTime = 0;
    }
    m_iEndFrame = nEntries != 0 ? static_cast<int32_t>(nEntries) - 1 : 0;
    ShowImage(m_iImage);
    if (pAnimation != nullptr)
    {
        Parameters params;
        GetParameters(params);
        const bool bFixed = (params.m_dwFlags & flagFixedPoint) != 0;
        // Fixed-point origins hold the pixel value in the upper 16 bits. Shifting as unsigned
        // keeps negative hot spots well defined: -3 becomes -196608.
        params.m_xOrigin = bFixed ? static_cast<int32_t>(static_cast<uint32_t>(pAnimation->m_ptHotSpot.x) << 16)
                                  : pAnimation->m_ptHotSpot.x;
        params.m_yOrigin = bFixed ? static_cast<int32_t>(static_cast<uint32_t>(pAnimation->m_ptHotSpot.y) << 16)
                                  : pAnimation->m_ptHotSpot.y;
        SetParameters(params);
    }
    return 0;
}

NSLResult NAnimationSprite::Play(int32_t nLoops, int32_t nStartFrame, int32_t nRangeTime, int32_t nLoopFrame,
                                 int32_t nEndFrame)
{
    if (m_pAnimation == nullptr)
        return NSL_RESULT_FAILED;
    // A start frame of -1 keeps the current frame, so playback can resume after Stop.
    if (nStartFrame != -1)
    {
        m_iFrame = nStartFrame;
        m_iImage = ImageOfFrame(m_iFrame);
        ShowImage(m_iImage);
    }
    m_nLoops = nLoops;
    m_iLoopFrame = nLoopFrame;
    m_iEndFrame = nEndFrame;
    const uint64_t nTotal = m_pAnimation->m_nTotalTime;
    const uint64_t nLength = m_pAnimation->GetSequenceLength();
    // A range time of -1 is derived from the end frame: end frame 4 of 10 entries lasting 1000 ms
    // gives 5 * 1000 / 10 = 500.
    if (nRangeTime == -1)
    {
        if (nEndFrame == -1)
            nRangeTime = static_cast<int32_t>(nTotal);
        else
            nRangeTime = nLength != 0
                             ? static_cast<int32_t>(static_cast<uint64_t>(static_cast<uint32_t>(nEndFrame) + 1ull) *
                                                    nTotal / nLength)
                             : 0;
    }
    m_nRangeTime = nRangeTime;
    // Moves the clock to the start of the current frame; otherwise the next OnTimer would compute
    // a different one.
    m_nTime = nLength != 0
                  ? static_cast<int32_t>(static_cast<uint64_t>(static_cast<uint32_t>(m_iFrame)) * nTotal / nLength)
                  : 0;
    return 0;
}

NSLResult NAnimationSprite::Stop()
{
    m_nLoops = 0;
    return 0;
}

uint32_t NAnimationSprite::OnTimer(uint32_t nElapsedMs)
{
    if (m_pAnimation != nullptr && m_nLoops != 0)
    {
        m_nTime = static_cast<int32_t>(static_cast<uint32_t>(m_nTime) + nElapsedMs);
        const int64_t D = m_nRangeTime;
        const int64_t E = m_iEndFrame == -1 ? static_cast<int64_t>(m_pAnimation->GetSequenceLength())
                                            : static_cast<int64_t>(m_iEndFrame) + 1;
        int32_t iImage = m_iImage;
        bool bIndexSet = false;
        if (m_nTime >= D)
        {
            // L is the time at which the loop frame starts. With D = 1000, E = 10 and loop frame 4
            // it is 400; a time of 1250 then wraps to 400 + 250 % 600 = 650, which is frame 6.
            const int64_t L = E != 0 ? D * m_iLoopFrame / E : 0;
            bool bGoesOn = m_nLoops == -1;
            if (!bGoesOn)
            {
                // A count of 1 means this was the last pass; it drops to 0, and later calls skip
                // the block.
                bGoesOn = m_nLoops != 1;
                --m_nLoops;
            }
            if (D == 0)
            {
                m_nTime = static_cast<int32_t>(L);
                iImage = 0;
                bIndexSet = true;
            }
            else if (bGoesOn)
            {
                int64_t t = static_cast<int64_t>(m_nTime) - D;
                // Keeps the modulus above zero.
                if (L < D)
                    t = L + t % (D - L);
                m_nTime = static_cast<int32_t>(t);
            }
            else
            {
                // One below the range, so the division below stays under E and rests on the last
                // frame: 10 * 999 / 1000 = 9.
                m_nTime = static_cast<int32_t>(D - 1);
            }
        }
        if (D != 0 && !bIndexSet)
        {
            m_iFrame = static_cast<int32_t>(static_cast<uint64_t>(static_cast<uint32_t>(E)) *
                                            static_cast<uint64_t>(static_cast<uint32_t>(m_nTime)) /
                                            static_cast<uint64_t>(static_cast<uint32_t>(D)));
            iImage = ImageOfFrame(m_iFrame);
        }
        if (iImage != m_iImage)
        {
            m_iImage = iImage;
            ShowImage(m_iImage);
        }
    }
    NSpriteServer::OnTimer(nElapsedMs);
    return 0;
}

void NAnimationSprite::CopyParameters(const NImageSprite &other)
{
    NSpriteInterface::CopyParameters(other);
    // Playback state is copied only between two animation sprites, and only if this one has an
    // animation; the animation pointer itself is not copied here.
    if (m_pAnimation == nullptr)
        return;
    const NAnimationSprite *pOther = static_cast<const NAnimationSprite *>(
        const_cast<NImageSprite &>(other).DynamicCast(&NAnimationSprite::m_RuntimeClass));
    if (pOther == nullptr)
        return;
    m_iImage = pOther->m_iImage;
    m_iFrame = pOther->m_iFrame;
    m_nLoops = pOther->m_nLoops;
    m_iLoopFrame = pOther->m_iLoopFrame;
    m_iEndFrame = pOther->m_iEndFrame;
    m_nRangeTime = pOther->m_nRangeTime;
    m_nTime = pOther->m_nTime;
}
