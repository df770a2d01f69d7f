// Loads a composition document's assets and writes what the sound and the
// movie assets report, for composer_assets_peer_test.sh:
//   composer_asset_dump DOCUMENT OUTPUT
// Lines: "audio LENGTH MASK"; "movie FRAMES DURATION_MS VOLUME_LINE" from
// a back end with a video stream, else "movie_player WIDTH HEIGHT LENGTH
// FREQUENCY VOLUME_LINE", or "movie none"; "reports N" (the load's error
// reports).
#include "base/nsl_debug_output.h"
#include "common/kovaragl/media/kgl_audio_decoder.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaragl/media/kgl_media_player.h"
#include "common/kovaragl/media/kgl_media_stream.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition_manager.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/nsl_win32.h"

#include <objbase.h>

using namespace KovaraGL;

namespace {

void CountReports(const char *pszText, void *pContext)
{
    if (std::strncmp(pszText, "error:", 6) == 0)
        ++*static_cast<int *>(pContext);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    // The system media framework's movie player needs COM, as in the
    // program.
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    KGLAudioDecoderManager::Initialize();
    const std::string strDocument(argv[1]);
    const std::wstring wstrDocument(strDocument.begin(), strDocument.end());
    int nReports = 0;
    NSLDebugOutputHook pfnPrevious = nslSetDebugOutputHook(&CountReports, &nReports);
    int nResult = 0;
    {
        K3DCompositionManager manager;
        K3DSceneComposer composer(&manager);
        nResult = composer.LoadFile(wstrDocument.c_str());
        nslSetDebugOutputHook(pfnPrevious, nullptr);
        FILE *pOut = std::fopen(argv[2], "w");
        if (pOut == nullptr)
            return 1;
        if (KGLAudioPlayer *pAudio = composer.GetAssets().GetAudio(L"long"))
            std::fprintf(pOut, "audio %lld %u\n", (long long)pAudio->GetTotalLength(), pAudio->GetVolumeLineMask());
        // The frame rate from the video stream when the back end has one,
        // else the picture size and the playing time in the player's units.
        KGLMediaPlayer *pMovie = composer.GetAssets().GetMovie(L"movie");
        KGLVideoInputStream *pVideo = pMovie != nullptr ? pMovie->GetVideoInputStream() : nullptr;
        int32_t nWidth = 0, nHeight = 0;
        if (pVideo != nullptr)
            std::fprintf(pOut, "movie %llu %lld %u\n", (unsigned long long)pVideo->GetVideoLength(),
                         (long long)pVideo->GetVideoDuration(), pMovie->GetVolumeLine());
        else if (pMovie != nullptr && pMovie->GetVideoSize(&nWidth, &nHeight) == 0)
            std::fprintf(pOut, "movie_player %d %d %lld %u %u\n", nWidth, nHeight, (long long)pMovie->GetTotalLength(),
                         pMovie->GetSampleFrequency(), pMovie->GetVolumeLine());
        else
            std::fprintf(pOut, "movie none\n");
        std::fprintf(pOut, "reports %d\n", nReports);
        std::fclose(pOut);
    }
    return nResult;
}
