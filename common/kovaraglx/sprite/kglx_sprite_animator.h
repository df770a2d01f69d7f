// Imagers: the hook that supplies the image a sprite shows and changes it
// over time.  The sprite owns at most one, hands it the sprite when it is
// attached and steps it first in every frame.
//
// KGLSpriteAnimator plays an image of several frames (an animated image
// file, or a rectangle of an image object), optionally through the image's
// sequence table (position → frame), with a loop count, a looped range and a
// playing time.
//
// Saved body (little-endian): u32 n, n UTF-16 units of the path (none when
// n is 0), then six i32: loop count, loop start, loop end, duration, time
// left over, current position.  The images are not stored: loading loads
// the path again.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_object_ptr.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLSprite::Imager : public KGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(Imager)

public:
    Imager() {}
    virtual ~Imager();

    // The sprite the imager is attached to; the base does nothing.
    virtual void AttachSprite(KGLSprite *pSprite);
    // The per-frame step with the elapsed milliseconds; the base does nothing.
    virtual void Update(KGLSprite *pSprite, uint32_t nElapsed);

    static NSLObject *CreateObject();

protected:
    // Asks for the sprite's place to be redrawn (open to every imager, as a
    // member of the sprite's own family).
    static void InvalidateSpriteOf(KGLSprite *pSprite) { pSprite->InvalidateSprite(); }
};

class NSL_EXPORT KGLSpriteAnimator : public KGLSprite::Imager
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteAnimator)

public:
    enum : uint32_t
    {
        // Bytes of the six numbers after the path.
        numbersBytes = 24,
    };

    KGLSpriteAnimator();
    virtual ~KGLSpriteAnimator();

    // A new animator with the same path, new references of both images,
    // the same sequence and playing state, showing the same position.
    KGLObject *Duplicate() override;
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;
    void AttachSprite(KGLSprite *pSprite) override;
    void Update(KGLSprite *pSprite, uint32_t nElapsed) override;

    // Reads the image file into a new multi-frame image: 0, or 1 with the
    // animator unchanged.  Plays it from the start, for ever, over its own
    // total time.
    int LoadAnimation(const wchar_t *pwszPath);
    // Shows the rectangle (null: all) of the image object through two new
    // references of it; null drops both images and stops.
    void SetImage(KGLImageObject *pImage, const KGLImageRect *pRect);
    // Sets the playing state; no frame is selected.
    void SetAnimation(int32_t nLoop, uint32_t iLoopStart, uint32_t iLoopEnd, uint32_t iPosition, uint32_t msecDuration);
    void SetLoop(int32_t nLoop, uint32_t iLoopStart, uint32_t iLoopEnd);
    // Shows the frame of the position (through the sequence table when the
    // position lies inside it) on both images.
    void SelectFrame(uint32_t iPosition);

    const KSystem::KString &GetPath() const { return m_path; }
    KGLImageObject *GetImage() const { return m_pImage.Get(); }
    KGLImageObject *GetSecondImage() const { return m_pImage2.Get(); }
    const KSystem::KArray<uint32_t> &GetSequence() const { return m_sequence; }
    int32_t GetLoopCount() const { return m_loop; }
    uint32_t GetLoopStart() const { return m_loopStart; }
    uint32_t GetLoopEnd() const { return m_loopEnd; }
    uint32_t GetDuration() const { return m_duration; }
    uint32_t GetTimeLeftOver() const { return m_timeLeft; }
    uint32_t GetPosition() const { return m_position; }

    static NSLObject *CreateObject();

protected:
    // Takes the image's sequence table (its count as the image gives it).
    void TakeSequenceOf(KGLImageObject *pImage);
    void ResetPlaying();

    KSystem::KString m_path;
    KSystem::KObjectPtr<KGLImageObject> m_pImage;
    KSystem::KObjectPtr<KGLImageObject> m_pImage2;
    KSystem::KArray<uint32_t> m_sequence;
    int32_t m_loop;
    uint32_t m_loopStart;
    uint32_t m_loopEnd;
    uint32_t m_duration;
    uint32_t m_timeLeft;
    uint32_t m_position;
};

} // namespace KovaraGL
