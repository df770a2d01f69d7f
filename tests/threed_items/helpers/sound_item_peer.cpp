// Helper of sound_item_peer_test.sh: a sound item of a played composition
// heard by its listening camera, mixed by the software mixer with no device
// for sox and numpy to check.
//
//   sound_item_peer SOUND ANGLE SEEK OUT
//
// SOUND is 44.1 kHz stereo 16-bit little-endian PCM.  The item sits at the
// origin, directional along -z with a 60 degree cone, attenuation exponent
// 1 and reference distance 1; the camera, looking along +z with its top
// towards -y, stands 4 away from it, ANGLE degrees off the cone's axis
// towards -x.  The item's main player starts from SEEK seconds and OUT
// receives 0.5 s of the mix at 44.1 kHz stereo 16-bit.  It prints the two
// channel volumes the item gave its player and the sample its start sought
// to.  Exits with 0, or 1 after printing what failed.
#include "base/nsl_win32.h"

#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaragl/media/kgl_sound_mixer.h"
#include "tests/support/threed_composer/composition_run.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/items/k3d_sound_item_serializer.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

struct Shared
{
    KGLSoundSoftwareMixer mixer;
    std::vector<uint8_t> sound;
    float levels[2] = {-1, -1};
    int64_t nSought = -1;
};

// A player over one mixer line holding the whole sound.
class MixerBackEnd : public KGLAudioPlayerInterface
{
public:
    explicit MixerBackEnd(Shared *pShared) : m_pShared(pShared), m_line(&pShared->mixer)
    {
        m_line.Open(KGLSoundFormat{KGLSoundFormat::formatPCM, 44100, 2, 16});
        m_line.WriteStatic(pShared->sound.data(), (uint32_t)pShared->sound.size());
    }
    int Open(const wchar_t *, int64_t, KSystem::KEnvironmentInterface *) override { return 1; }
    int OpenFile(KSystem::KFileInterface *, bool, int64_t) override { return 1; }
    KGLAudioPlayerInterface *ClonePlayer() override { return new MixerBackEnd(m_pShared); }
    int Close() override { return m_line.Close(); }
    int Play(int64_t) override { return m_line.Play(m_bLoop ? 1 : 0); }
    int Stop() override { return m_line.Stop(); }
    int SetLoop(bool bLoop, int64_t, int64_t) override
    {
        m_bLoop = bLoop;
        return 0;
    }
    int Pause() override { return m_line.Pause(); }
    int Restart() override { return m_line.Restart(); }
    int GetVolume(float *p, uint32_t n) override { return m_line.GetVolume(p, n); }
    int SetVolume(const float *p, uint32_t n) override
    {
        if (n >= 2)
            m_pShared->levels[0] = p[0], m_pShared->levels[1] = p[1];
        return m_line.SetVolume(p, n);
    }
    bool IsPlaying() override { return m_line.IsPlaying(); }
    bool IsPaused() override { return m_line.IsPaused(); }
    uint32_t GetSampleFrequency() override { return 44100; }
    int64_t GetTotalLength() override { return (int64_t)(m_pShared->sound.size() / 4); }
    int64_t GetPosition() override { return m_line.GetPlayingPosition(); }
    void SeekPosition(int64_t n) override
    {
        m_pShared->nSought = n;
        m_line.SeekPosition(n * 4);
    }
    KGLAudioInputStream *GetAudioInputStream() override { return nullptr; }
    void ReservedHook(uint32_t) override {}
    void SetMutex(KSystem::KSharableMutex *) override {}

private:
    Shared *m_pShared;
    KGLSoundMixerLinePlayer m_line;
    bool m_bLoop = false;
};

bool ReadFile(const wchar_t *path, std::vector<uint8_t> &data)
{
    FILE *pFile = _wfopen(path, L"rb");
    if (pFile == nullptr)
        return false;
    uint8_t piece[65536];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof(piece), pFile)) > 0)
        data.insert(data.end(), piece, piece + n);
    std::fclose(pFile);
    return true;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 5)
    {
        std::printf("usage: sound_item_peer SOUND ANGLE SEEK OUT\n");
        return 1;
    }
    Shared shared;
    if (!ReadFile(argv[1], shared.sound))
    {
        std::printf("cannot read the sound\n");
        return 1;
    }
    shared.mixer.SetFormat(KGLSoundFormat{KGLSoundFormat::formatPCM, 44100, 2, 16});
    const double a = std::wcstod(argv[2], nullptr) * 3.141592653589793 / 180.0;
    const double x = -4 * std::sin(a), z = -4 * std::cos(a);
    const std::wstring strSeek = argv[3];
    const std::wstring strDocument =
        L"<scene><compositions><composition id=\"main\" total_frames=\"1000\" frames_per_sec=\"60\" "
        L"frame_scale=\"1\"><space id=\"\"><controllers></controllers><children>"
        L"<camera id=\"cam\"><position value=\"" +
        std::to_wstring(x) + L" 0 " + std::to_wstring(z) + L"\"/><camera_target value=\"" + std::to_wstring(x) +
        L" 0 " + std::to_wstring(z + 100) +
        L"\"/><camera_top value=\"0 -1 0\"/></camera>"
        L"<sound_item id=\"snd\"><attenuation_power value=\"1\"/><attenuation_distance value=\"1\"/>"
        L"<directional value=\"true\"/><direction value=\"0 0 -1\"/><cone_angle value=\"60\"/>"
        L"<seek value=\"" +
        strSeek + L"\"/></sound_item></children></space></composition></compositions></scene>";
    K3DCompositionManager manager;
    nolvix_test::CompositionRun run(&manager);
    if (run.LoadText(strDocument) != 0 || !run.Create(L"main"))
    {
        std::printf("the composition does not play\n");
        return 1;
    }
    K3DSoundItemSerializer *pItem = KSystem::TypedCast<K3DSoundItemSerializer>(run.Item(L"snd"));
    K3DSceneCamera *pCamera = KSystem::TypedCast<K3DSceneCamera>(run.Item(L"cam"));
    if (pItem == nullptr || pCamera == nullptr)
    {
        std::printf("the items are missing\n");
        return 1;
    }
    run.Scene().SetCamera(pCamera);
    run.Composer().GetAssets().AddRecord(L"fixture", new KGLAudioPlayer(new MixerBackEnd(&shared), true), L"sound", L"",
                                         L"", nullptr);
    pItem->SetParameterString(K3DSoundItemSerializer::paramSound, L"fixture");
    pItem->SetParameterBool(K3DSoundItemSerializer::paramPlay, true);
    pItem->SetStarted(true);
    pItem->Update(&run.Scene(), 0);
    if (pItem->GetPlayer() == nullptr || !pItem->GetPlayer()->IsPlaying())
    {
        std::printf("the main player does not play\n");
        return 1;
    }
    std::vector<uint8_t> out;
    for (int i = 0; i < 25; ++i)
    {
        shared.mixer.Mix(20);
        std::vector<uint8_t> piece(shared.mixer.GetOutputLength());
        piece.resize(shared.mixer.ReadOutput(piece.data(), (uint32_t)piece.size()));
        out.insert(out.end(), piece.begin(), piece.end());
    }
    FILE *pOut = _wfopen(argv[4], L"wb");
    if (pOut == nullptr || std::fwrite(out.data(), 1, out.size(), pOut) != out.size())
    {
        std::printf("cannot write the mix\n");
        return 1;
    }
    std::fclose(pOut);
    std::printf("levels %.6f %.6f\nsought %lld\nframes %zu\n", shared.levels[0], shared.levels[1],
                (long long)shared.nSought, out.size() / 4);
    return 0;
}
