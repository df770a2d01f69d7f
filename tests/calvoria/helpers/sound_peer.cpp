// Helper of sound_peer_test.sh: plays sox-made tones through the sound
// processor into an in-memory mixer and writes what it mixed as raw 16-bit
// stereo at 44,100 Hz.
//   calvoria_sound_peer TONE SILENCE LEVEL.raw RAMP.raw
// LEVEL: TONE on channel 0 at "volume" 0.5 on a line whose volume is 0.5,
// one second.  RAMP: TONE playing, then SILENCE played on the same channel,
// so TONE fades out over its 500 ms; the fade is stepped by 10 ms with every
// 10 ms mixed (the audio service thread is held off meanwhile).
#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_sound_processor.h"
#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "support/sound_capture.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using CalvoriaGL::CGLSoundProcessor;

int Tag(CGLSoundProcessor &sound, const std::wstring &strXml)
{
    CalvoriaGL::CGLCode root;
    if (root.ParseText(strXml.c_str(), nullptr) != 0 || root.GetCodeAt(0) == nullptr)
        return -1;
    CalvoriaGL::CGLCode *pCode = root.GetCodeAt(0);
    CalvoriaGL::CGLTagHandler pfnHandler = sound.FindTagHandler(CalvoriaGL::CGLTextOf(pCode->GetTag()));
    return pfnHandler != nullptr ? pfnHandler(&sound, nullptr, pCode) : -1;
}

bool Append(const wchar_t *pwszPath, const std::vector<int16_t> &samples)
{
    FILE *f = _wfopen(pwszPath, L"ab");
    if (f == nullptr)
        return false;
    const bool bOk = std::fwrite(samples.data(), 2, samples.size(), f) == samples.size();
    return std::fclose(f) == 0 && bOk;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5)
        return 2;
    // The paths are ASCII (Wine's Z: drive over the build folder).
    std::wstring args[5];
    for (int i = 1; i < 5; ++i)
        args[i] = std::wstring(argv[i], argv[i] + std::strlen(argv[i]));
    const std::wstring strTone = args[1], strSilence = args[2];
    CalvoriaTest::MixerCapture capture;
    {
        CGLSoundProcessor sound;
        KSystem::KXMLDocument configuration;
        configuration.ParseText(L"<c><sound><volume_lines><line num='0' id='half'/></volume_lines></sound></c>",
                                nullptr);
        sound.Configure(configuration.GetChildAt(0));
        KovaraGL::KGLAudioPlayer::SetLineVolume(7, 0.5);
        if (Tag(sound, L"<sound_play src='" + strTone + L"' volume='0.5' line='half'/>") != 1 ||
            sound.FindChannel(0) == nullptr || sound.FindChannel(0)->m_pPlayer == nullptr)
            return 1;
        for (int i = 0; i < 100; ++i)
            if (!Append(args[3].c_str(), capture.Mix(10)))
                return 1;
        KovaraGL::KGLAudioPlayer::SetLineVolume(7, 1.0);
    }
    CGLSoundProcessor sound;
    KovaraGL::KGLGlobalLock hold;
    Tag(sound, L"<sound_play src='" + strTone + L"'/>");
    if (!Append(args[4].c_str(), capture.Mix(100)))
        return 1;
    Tag(sound, L"<sound_play src='" + strSilence + L"'/>");
    if (sound.m_arrayFading.size() != 1)
        return 1;
    KovaraGL::KGLAudioPlayer *pFading = sound.m_arrayFading[0].get();
    for (int i = 0; i < 60; ++i)
    {
        if (!Append(args[4].c_str(), capture.Mix(10)))
            return 1;
        pFading->StepFadeVolume(10);
    }
    return 0;
}
