// Test natives of the movie programs: a fake media player that tells the
// program's log every call it receives (installed as the movie sprites'
// player while the program asks for it), the end of a movie, and the
// volume-line mask of a movie sprite's player.
#include "classlib_test_natives.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovaragl/media/kgl_media_player.h"
#include "common/kovaraglx/sprite/kglx_sprite_movie.h"
#include "script_fixture.h"
#include "velnor/system/vn_number.h"

#include <cstdio>
#include <string>

namespace ClassLibTest {

using namespace Velnor;
using KovaraGL::KGLSpriteMovie;

namespace {

// Gives each message the same frame, so Play with flags 0 appears as "[player Play 0]" on its own
// line, in order with whatever else is written to that log.
void Note(const std::wstring &strText)
{
    VelnorTest::PrintLog::Instance().Append((L"[player " + strText + L"]\n").c_str());
}

// The back end under the fake front end: the embedded audio player, and so
// the volume lines, need one.
class SilentBackEnd : public KovaraGL::KGLMediaPlayerInterface
{
public:
    // Zero reports success here and a nonzero value failure: opening by path works, while OpenFile
    // is refused.
    int Open(const wchar_t *, int64_t, KSystem::KEnvironmentInterface *) override { return 0; }
    int OpenFile(KSystem::KFileInterface *, bool, int64_t) override { return 1; }
    // Hands out a fresh object on each call; the class has no fields, so a clone has no state to
    // copy.
    KovaraGL::KGLAudioPlayerInterface *ClonePlayer() override { return new SilentBackEnd; }
    int Close() override { return 0; }
    int Play(int64_t) override { return 0; }
    int Stop() override { return 0; }
    int SetLoop(bool, int64_t, int64_t) override { return 0; }
    int Pause() override { return 0; }
    int Restart() override { return 0; }
    // Reports failure and leaves the caller's array untouched; the volumes a program reads come
    // from FakePlayer.
    int GetVolume(float *, uint32_t) override { return 1; }
    int SetVolume(const float *, uint32_t) override { return 0; }
    bool IsPlaying() override { return false; }
    bool IsPaused() override { return false; }
    uint32_t GetSampleFrequency() override { return 0; }
    int64_t GetTotalLength() override { return 0; }
    int64_t GetPosition() override { return 0; }
    void SeekPosition(int64_t) override {}
    KovaraGL::KGLAudioInputStream *GetAudioInputStream() override { return nullptr; }
    void ReservedHook(uint32_t) override {}
    void SetMutex(KSystem::KSharableMutex *) override {}
    int GetVideoSize(int32_t *, int32_t *) override { return 1; }
    int SetVideoView(KovaraGL::KGLAbstractWindow *, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t) override
    {
        return 0;
    }
    int DrawVideo(KovaraGL::KGLPaintContextInterface *, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t) override
    {
        return 1;
    }
    KovaraGL::KGLMediaPlayerFrameNotification *
    SetFrameNotification(KovaraGL::KGLMediaPlayerFrameNotification *) override
    {
        return nullptr;
    }
    KovaraGL::KGLVideoInputStream *GetVideoInputStream() override { return nullptr; }
    void ReservedVideoHook(uint32_t) override {}
};

// Opens every path but "bad.qvd"; a movie of 40 x 30 at 1000 Hz, 5000
// long; volumes read back as 0.25 per channel number.
class FakePlayer : public KovaraGL::KGLMediaPlayer
{
public:
    // The back end is attached while the player is built, so it is there before the sprite makes
    // its first call. The call names the base class because virtual dispatch to a derived class
    // does not happen in a constructor.
    FakePlayer() { KGLMediaPlayer::AttachPlayer(new SilentBackEnd, true); }

    // The path is logged before the result is chosen, so a refused movie also leaves its Open
    // line. A null path is logged as empty, since a wstring cannot be built from a null pointer.
    int Open(const wchar_t *pwszPath, int64_t, KSystem::KEnvironmentInterface *) override
    {
        const std::wstring strPath(pwszPath != nullptr ? pwszPath : L"");
        Note(L"Open " + strPath);
        return strPath == L"bad.qvd" ? 3 : 0;
    }
    int Play(int64_t flags) override
    {
        Note(L"Play " + std::to_wstring(flags));
        // Set by Play and cleared by Stop alone; IsPlaying answers from it.
        m_bPlaying = true;
        return 0;
    }
    int Stop() override
    {
        Note(L"Stop");
        m_bPlaying = false;
        return 0;
    }
    // Logs the call and changes no state: after Play and Pause, IsPlaying still answers true and
    // IsPaused false. Restart likewise only logs.
    int Pause() override
    {
        Note(L"Pause");
        return 0;
    }
    int Restart() override
    {
        Note(L"Restart");
        return 0;
    }
    int SetLoop(bool bLoop, int64_t nStart, int64_t nEnd) override
    {
        // The flag is converted as a number, so a loop from 0 to 5000 reads "SetLoop 1 0 5000".
        Note(L"SetLoop " + std::to_wstring(bLoop) + L" " + std::to_wstring(nStart) + L" " + std::to_wstring(nEnd));
        return 0;
    }
    int GetVolume(float *pVolumes, uint32_t nChannels) override
    {
        Note(L"GetVolume " + std::to_wstring(nChannels));
        // Channel 0 reads 0.25 and channel 1 reads 0.50, whatever SetVolume was given before, so a
        // test can tell a value read from the player from one the program set.
        for (uint32_t i = 0; i < nChannels; i++)
            pVolumes[i] = 0.25f * (float)(i + 1);
        return 0;
    }
    int SetVolume(const float *pVolumes, uint32_t nChannels) override
    {
        std::wstring strText = L"SetVolume " + std::to_wstring(nChannels);
        // At most four values are written, though the count in front is the full one: six channels
        // give "SetVolume 6" and the first four volumes.
        for (uint32_t i = 0; i < nChannels && i < 4; i++)
        {
            wchar_t wszValue[24];
            // Two fixed decimals keep the expected text stable: 0.5 is logged as " 0.50".
            std::swprintf(wszValue, 24, L" %.2f", (double)pVolumes[i]);
            strText += wszValue;
        }
        Note(strText);
        return 0;
    }
    bool IsPlaying() override { return m_bPlaying; }
    bool IsPaused() override { return false; }
    uint32_t GetSampleFrequency() override { return 1000; }
    int64_t GetTotalLength() override { return 5000; }
    // The position is the last one sought, or 0 before any seek. Playing does not advance it, so a
    // test sees the same number however long it runs.
    int64_t GetPosition() override { return m_nPosition; }
    void SeekPosition(int64_t nPosition) override
    {
        Note(L"Seek " + std::to_wstring(nPosition));
        m_nPosition = nPosition;
    }
    // Writes through both pointers, so the caller has to pass both.
    int GetVideoSize(int32_t *pWidth, int32_t *pHeight) override
    {
        *pWidth = 40;
        *pHeight = 30;
        return 0;
    }
    int SetVideoView(KovaraGL::KGLAbstractWindow *, int32_t, int32_t, int32_t, int32_t, uint32_t nMode,
                     uint32_t) override
    {
        // Only the mode is logged; the window, the rectangle and the last argument are dropped.
        Note(L"View mode " + std::to_wstring(nMode));
        return 0;
    }
    KovaraGL::KGLMediaPlayerFrameNotification *
    SetFrameNotification(KovaraGL::KGLMediaPlayerFrameNotification *) override
    {
        return nullptr;
    }

private:
    bool m_bPlaying = false;
    int64_t m_nPosition = 0;
};

// A plain function, because the sprite class takes its factory as a function pointer; each call
// makes a new player with its own state.
KovaraGL::KGLMediaPlayer *MakeFakePlayer()
{
    return new FakePlayer;
}

// Gives null when the first argument does not hold a movie sprite, so both callers test the result
// before using it.
KGLSpriteMovie *MovieAt(VNObject **ppArguments, uint32_t nArguments)
{
    return KSystem::TypedCast<KGLSpriteMovie>(VNContext::KArgList(ppArguments, nArguments).GetNativeObjectAt(0));
}

// True: the fake player for every movie opened from now on; false: the
// engine's own again.
VNObject *UseFakePlayer(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    // The factory is set on the class and not on one sprite, so it stays in force until a call
    // with false, and a program that turns it on has to turn it off for those after it. An
    // argument left out counts as false.
    KGLSpriteMovie::SetPlayerFactory(
        VNContext::KArgList(ppArguments, nArguments).GetBooleanAt(0, false) ? &MakeFakePlayer : nullptr);
    return nullptr;
}

// The player's report that the movie reached its end.
VNObject *EndMovie(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    // Passes the sprite its own player, as the report would come from that one. Nothing in the
    // fake player ends a movie by itself, so this call is how a program reaches the end; an
    // argument that is not a movie sprite is ignored.
    if (KGLSpriteMovie *pSprite = MovieAt(ppArguments, nArguments))
        pSprite->OnPlayFinished(pSprite->GetPlayer());
    return nullptr;
}

VNObject *VolumeLineMask(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSpriteMovie *pSprite = MovieAt(ppArguments, nArguments);
    // A sprite without a player and an argument that is no movie sprite both give mask 0, the same
    // answer as a player whose mask is 0.
    KovaraGL::KGLMediaPlayer *pPlayer = pSprite != nullptr ? pSprite->GetPlayer() : nullptr;
    return pContext->NewInteger(pPlayer != nullptr ? pPlayer->GetAudioPlayer().GetVolumeLineMask() : 0,
                                VNInteger::kindInt64);
}

// A null return type marks a native without a result, as its body returns null. The parameter text
// must agree with the indexes the body reads.
const struct
{
    const wchar_t *m_pwszName;
    const wchar_t *m_pwszReturnType;
    const wchar_t *m_pwszParameters;
    VNNativeMethod m_pfnNative;
} s_aMovieNatives[] = {
    {L"useFakePlayer", nullptr, L"boolean use", &UseFakePlayer},
    {L"endMovie", nullptr, L"Sprite movie", &EndMovie},
    {L"volumeLineMask", L"long", L"Sprite movie", &VolumeLineMask},
};

} // namespace

void SetUpMovieNatives(VNVirtualMachine *pMachine)
{
    // The caller passes only the machine, so a context is made for the definitions alone and goes
    // away at the end of this function, while the natives stay on the machine.
    VNContext context(pMachine);
    KSystem::KParserErrorTracer tracer;
    // The loop takes its bounds from the array, so a new row is defined without further change.
    for (const auto &native : s_aMovieNatives)
        pMachine->DefineNativeFunction(&context, &tracer, native.m_pwszName, native.m_pwszReturnType,
                                       native.m_pwszParameters, native.m_pfnNative);
}

} // namespace ClassLibTest
