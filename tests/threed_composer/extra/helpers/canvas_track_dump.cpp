// Plays a document's sound asset through a canvas audio track into a
// recording sound output and writes the bytes the output received, for
// canvas_track_peer_test.sh:
//   canvas_track_dump DOCUMENT OUTPUT
// The track starts at 2.0 s and is updated to 3.0 s in frame steps of 60
// per second; OUTPUT holds the raw bytes.
#include "common/kovaragl/media/kgl_audio_decoder.h"
#include "tests/support/threed_composer/recording_sound_output.h"
#include "threed/composer/extra/k3d_canvas_media_tracks.h"
#include "threed/composer/extra/k3d_canvas_serializer.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"

#include <cstdio>
#include <string>

using namespace KovaraGL;

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    KGLAudioDecoderManager::Initialize();
    const std::string strDocument(argv[1]);
    const std::wstring wstrDocument(strDocument.begin(), strDocument.end());
    nolvix_test::RecordingSoundOutput::Log log;
    int nResult = 0;
    {
        nolvix_test::RecordingSoundOutput::Installed installed(log);
        K3DCompositionManager manager;
        K3DSceneComposer composer(&manager);
        nResult = composer.LoadFile(wstrDocument.c_str());
        K3DSceneComposer::CompositionInfo info;
        K3DSceneComposer::Composition composition(&composer, &info, nullptr, 0);
        K3DCanvasSerializer *pCanvas = new K3DCanvasSerializer;
        composition.GetSpace()->AddItem(pCanvas);
        K3DCanvasAudioTrackController *pTrack = new K3DCanvasAudioTrackController;
        pCanvas->AddController(pTrack);
        pTrack->SetParameterString(6, L"long");
        pTrack->StartMedia(2.0);
        for (int i = 1; i <= 60; ++i)
            pTrack->UpdateMedia(2.0 + i / 60.0);
        std::printf("opened %d format %u %u %u\n", pTrack->IsOpened() ? 1 : 0, log.format.frequency,
                    log.format.channels, log.format.bitsPerSample);
        delete pCanvas;
    }
    FILE *pOut = std::fopen(argv[2], "wb");
    if (pOut == nullptr)
        return 1;
    if (!log.bytes.empty())
        std::fwrite(log.bytes.data(), 1, log.bytes.size(), pOut);
    std::fclose(pOut);
    return nResult;
}
