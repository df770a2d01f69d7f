/*
 * Steps a multi-frame image through time for a sprite and carries its playing state through
 * copying and saving. LoadAnimation and SetImage each take two references of an image, copy its
 * sequence table and reset the playing state; AttachSprite passes both references to the sprite.
 * Update turns elapsed milliseconds into whole position steps, applies the loop range and count,
 * and hands the new position to SelectFrame, which sets the same frame on both references. Since a
 * newly set image resets the playing state, SetAnimation and SetLoop have to come after it to keep
 * their effect.
 */
#include "common/kovaraglx/sprite/kglx_sprite_animator.h"

#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_multi_image.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSprite::Imager, KovaraGL::KGLObject)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteAnimator, KovaraGL::KGLSprite::Imager)

// Base imager ----------------------------------------------------------------------

KGLSprite::Imager::~Imager() {}

NSLObject *KGLSprite::Imager::CreateObject()
{
    return new Imager;
}

void KGLSprite::Imager::AttachSprite(KGLSprite *) {}

void KGLSprite::Imager::Update(KGLSprite *, uint32_t) {}

// Animator ---------------------------------------------------------------------------

KGLSpriteAnimator::KGLSpriteAnimator()
    : m_loop(-1), m_loopStart(0), m_loopEnd(0xFFFFFFFFu), m_duration(0), m_timeLeft(0), m_position(0)
{}

KGLSpriteAnimator::~KGLSpriteAnimator()
{
    m_pImage2 = nullptr;
    m_pImage = nullptr;
}

NSLObject *KGLSpriteAnimator::CreateObject()
{
    return new KGLSpriteAnimator;
}

// A loop count of -1 plays without end, a loop end of 0 makes Update use the number of positions,
// and a duration of 0 makes it use the image's own total time.
void KGLSpriteAnimator::ResetPlaying()
{
    m_loop = -1;
    m_loopStart = 0;
    m_loopEnd = 0;
    m_position = 0;
    m_duration = 0;
    m_timeLeft = 0;
}

// Leaves the sequence empty when the image has none or the array cannot grow; SelectFrame then
// takes positions as frame numbers. The last Resize trims the array when the image fills in fewer
// entries than it announced.
void KGLSpriteAnimator::TakeSequenceOf(KGLImageObject *pImage)
{
    m_sequence.RemoveAll();
    const uint32_t nLength = pImage->GetSequenceLength();
    if (nLength == 0 || m_sequence.Resize(nLength) != 0)
        return;
    const uint32_t nCount = pImage->GetSequenceTable(reinterpret_cast<int32_t *>(m_sequence.GetBuffer()), nLength);
    m_sequence.Resize(nCount < nLength ? nCount : nLength);
}

int KGLSpriteAnimator::LoadAnimation(const wchar_t *pwszPath)
{
    KGLMultiImage *pImage = new KGLMultiImage;
    // The image is loaded into a local object first, so a failure deletes only that object and
    // touches no member.
    if (pwszPath == nullptr || pImage->LoadImage(pwszPath, nullptr) != 0)
    {
        delete pImage;
        return 1;
    }
    KGLImageObject *pImage2 = pImage->NewReference(nullptr, -1, 1);
    m_path = pwszPath;
    m_pImage = pImage;
    m_pImage2 = pImage2;
    TakeSequenceOf(pImage);
    ResetPlaying();
    return 0;
}

void KGLSpriteAnimator::SetImage(KGLImageObject *pImage, const KGLImageRect *pRect)
{
    m_path.FreeString();
    if (pImage == nullptr)
    {
        m_pImage2 = nullptr;
        m_pImage = nullptr;
        m_sequence.RemoveAll();
        // A count of 0 is the stopped state, for which Update returns at once.
        m_loop = 0;
        return;
    }
    KGLImageObject *pFirst = pImage->NewReference(pRect, -1, 0);
    KGLImageObject *pSecond = pImage->NewReference(pRect, -1, 1);
    m_pImage = pFirst;
    m_pImage2 = pSecond;
    TakeSequenceOf(pImage);
    ResetPlaying();
}

void KGLSpriteAnimator::SetAnimation(int32_t nLoop, uint32_t iLoopStart, uint32_t iLoopEnd, uint32_t iPosition,
                                     uint32_t msecDuration)
{
    m_loop = nLoop;
    m_loopStart = iLoopStart;
    m_loopEnd = iLoopEnd;
    m_position = iPosition;
    m_duration = msecDuration;
    // Time gathered under the old timing is dropped here, whereas SetLoop keeps position, duration
    // and leftover time.
    m_timeLeft = 0;
}

void KGLSpriteAnimator::SetLoop(int32_t nLoop, uint32_t iLoopStart, uint32_t iLoopEnd)
{
    m_loop = nLoop;
    m_loopStart = iLoopStart;
    m_loopEnd = iLoopEnd;
}

void KGLSpriteAnimator::SelectFrame(uint32_t iPosition)
{
    // With the sequence {0, 2, 1}, position 1 shows frame 2, while position 5 lies past the table
    // and is taken as frame 5.
    const uint32_t nFrame = iPosition < m_sequence.GetLength() ? m_sequence[iPosition] : iPosition;
    if (m_pImage.Get() != nullptr)
        m_pImage->SelectFrame((int32_t)nFrame, 0);
    if (m_pImage2.Get() != nullptr)
        m_pImage2->SelectFrame((int32_t)nFrame, 0);
    m_position = iPosition;
}

void KGLSpriteAnimator::AttachSprite(KGLSprite *pSprite)
{
    if (pSprite != nullptr)
        pSprite->AttachImage(m_pImage.Get(), m_pImage2.Get());
}

void KGLSpriteAnimator::Update(KGLSprite *pSprite, uint32_t nElapsed)
{
    KGLImageObject *pImage = m_pImage.Get();
    if (pImage == nullptr || m_loop == 0)
        return;
    const int64_t nTotal = pImage->GetTotalTime();
    const uint32_t T = m_duration != 0 ? m_duration : (uint32_t)nTotal;
    if (T == 0)
        return;
    uint32_t N = m_sequence.GetLength();
    if (N <= 1)
        N = pImage->GetFrameCount();
    if (N <= 1)
        return;
    // Time too short for a step stays in m_timeLeft. With N = 4 and T = 1000, 16 ms give 64 / 1000
    // = 0 steps; at 600 ms, 2400 / 1000 = 2 steps are made and 2 * 1000 / 4 = 500 ms taken off,
    // leaving 100.
    m_timeLeft += nElapsed;
    // The products are taken in 64 bits: in 32 they wrap for long times and
    // many frames.  The quotients truncate as before.
    const uint32_t nSteps = (uint32_t)((uint64_t)m_timeLeft * N / T);
    if (nSteps == 0)
        return;
    uint32_t nPosition = m_position + nSteps;
    m_timeLeft -= (uint32_t)((uint64_t)nSteps * T / N);
    const uint32_t nEnd = m_loopEnd != 0 ? m_loopEnd : N;
    if (nPosition >= nEnd)
    {
        const uint32_t nOver = nPosition - nEnd;
        // Reaching the end uses up one pass; a negative count is left alone and so never runs out.
        if (m_loop > 0)
            --m_loop;
        if (m_loopStart < nEnd)
        {
            const uint32_t nSpan = nEnd - m_loopStart;
            if (m_loop > 0)
            {
                // Each further whole span inside nOver is another pass. With the range 0 to 4, a
                // count of 5 and nPosition 13, the count has dropped to 4 and nOver is 9; 9 / 4
                // takes 2 more, so 2 remain and play goes on at position 1.
                const int64_t nLeft = (int64_t)m_loop - (int64_t)(nOver / nSpan);
                if (nLeft > 0)
                {
                    m_loop = (int32_t)nLeft;
                    nPosition = m_loopStart + nOver % nSpan;
                }
                else
                {
                    // With the passes used up, the last position of the range is held and the 0
                    // stops later updates.
                    m_loop = 0;
                    nPosition = nEnd - 1;
                }
            }
            else if (m_loop == 0)
                nPosition = nEnd - 1;
            else
                nPosition = m_loopStart + nOver % nSpan;
        }
        else
            nPosition = m_loop == 0 ? nEnd - 1 : m_loopStart + nOver;
    }
    SelectFrame(nPosition);
    if (pSprite != nullptr)
        InvalidateSpriteOf(pSprite);
}

KGLObject *KGLSpriteAnimator::Duplicate()
{
    KGLSpriteAnimator *pCopy = new KGLSpriteAnimator;
    pCopy->m_path = m_path;
    if (m_pImage.Get() != nullptr)
        pCopy->m_pImage = m_pImage->NewReference(nullptr, -1, 0);
    if (m_pImage2.Get() != nullptr)
        pCopy->m_pImage2 = m_pImage2->NewReference(nullptr, -1, 1);
    pCopy->m_sequence = m_sequence;
    pCopy->m_loop = m_loop;
    pCopy->m_loopStart = m_loopStart;
    pCopy->m_loopEnd = m_loopEnd;
    pCopy->m_duration = m_duration;
    pCopy->m_timeLeft = m_timeLeft;
    // Comes last because it needs the copied images and sequence; it also sets the copy's
    // m_position.
    pCopy->SelectFrame(m_position);
    return pCopy;
}

int KGLSpriteAnimator::SaveObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    const uint32_t n = m_path.GetLength();
    if (SavedBody::WriteWord(pStream, n) != 0)
        return 1;
    for (uint32_t i = 0; i < n; ++i)
    {
        const uint8_t unit[2] = {(uint8_t)m_path[i], (uint8_t)(m_path[i] >> 8)};
        if (pStream->Write(unit, 2) != 2)
            return 1;
    }
    const uint32_t numbers[6] = {(uint32_t)m_loop, m_loopStart, m_loopEnd, m_duration, m_timeLeft, m_position};
    uint8_t bytes[numbersBytes];
    for (int i = 0; i < 6; ++i)
        SavedBody::PutWord(bytes + 4 * i, numbers[i]);
    return pStream->Write(bytes, numbersBytes) == numbersBytes ? 0 : 1;
}

int KGLSpriteAnimator::LoadObject(KSystem::KFileInterface *pStream)
{
    uint32_t n = 0;
    if (pStream == nullptr || SavedBody::ReadWord(pStream, n) != 0 || n > kglMaxSavedCount)
        return 1;
    // The units are appended as they are read, so that a corrupt length
    // reserves nothing ahead of the data.
    KSystem::KString path;
    for (uint32_t i = 0; i < n; ++i)
    {
        uint8_t unit[2];
        if (pStream->Read(unit, 2) != 2 || path.Add((wchar_t)(unit[0] | (unit[1] << 8))) < 0)
            return 1;
    }
    if (n != 0)
    {
        const wchar_t *pwszPath = path.GetTerminatedText();
        // A failed image load is only traced: the numbers behind the path are still read, so the
        // stream ends up past the whole body.
        if (LoadAnimation(pwszPath) != 0)
        {
            KSystem::KArray<char> ansi;
            const char *pszPath = path.ToMultiByte(ansi);
            KSystem::Trace("failed to load image '%s'\n", pszPath != nullptr ? pszPath : "");
        }
    }
    uint8_t bytes[numbersBytes];
    if (pStream->Read(bytes, numbersBytes) != numbersBytes)
        return 1;
    // Read after LoadAnimation, whose ResetPlaying would otherwise overwrite the saved playing
    // state.
    m_loop = (int32_t)SavedBody::GetWord(bytes);
    m_loopStart = SavedBody::GetWord(bytes + 4);
    m_loopEnd = SavedBody::GetWord(bytes + 8);
    m_duration = SavedBody::GetWord(bytes + 12);
    m_timeLeft = SavedBody::GetWord(bytes + 16);
    m_position = SavedBody::GetWord(bytes + 20);
    return 0;
}

} // namespace KovaraGL
