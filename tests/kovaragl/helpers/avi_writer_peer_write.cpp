// Writes an AVI file through the AVI writer for ffprobe and ffmpeg on the
// host (avi_writer_peer_test.sh):
//
//   avi_writer_peer_write OUT_FOLDER
//
// OUT_FOLDER\movie.avi   7 frames of 8 x 6 at 10 per second, stereo sound
// OUT_FOLDER\video.raw   the frames as written, top line first, BGR
// OUT_FOLDER\audio.raw   the sound as written, 16-bit little-endian
// Exits with 0, or 1 after printing what failed.
#include "win32/kovaragl/kgl_windows_avi_writer.h"

#include "tests/kovaragl/helpers/peer_write_files.h"
#include "tests/support/kovaragl/avi_test_support.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: avi_writer_peer_write OUT_FOLDER\n");
        return 1;
    }
    const std::wstring folder = PeerWrite::Widen(argv[1]) + L"\\";
    const int width = 8, height = 6, frames = 7, perFrame = 2205;
    const KovaraGL::KGLSoundFormat format = {KovaraGL::KGLSoundFormat::formatPCM, 22050, 2, 16};
    KovaraGL::KGLImageInfo info;
    info.format = KovaraGL::formatRGB;
    info.depth = 24;
    info.width = width;
    info.height = height;
    info.pitchPixel = 3;
    info.pitchLine = width * 3;
    avi_test::Bytes video;
    std::vector<int16_t> audio;
    {
        KovaraGL::KGLWindowsAVIWriter writer;
        if (writer.Open((folder + L"movie.avi").c_str()) != 0 || writer.PrepareAudio(&format, -1, nullptr) != 0 ||
            writer.PrepareVideo(&info, 10, 1000, nullptr) != 0)
        {
            std::fprintf(stderr, "avi_writer_peer_write: the file could not be prepared\n");
            return 1;
        }
        for (int f = 0; f < frames; ++f)
        {
            const std::vector<int16_t> sound = avi_test::Sound(perFrame, 2, f * perFrame);
            const avi_test::Bytes picture = avi_test::Picture(width, height, f, 24);
            if (writer.WriteAudio(sound.data(), perFrame) != uint32_t(perFrame) ||
                writer.WriteFrame(&info, picture.data()) != 0)
            {
                std::fprintf(stderr, "avi_writer_peer_write: frame %d could not be written\n", f);
                return 1;
            }
            audio.insert(audio.end(), sound.begin(), sound.end());
            video.insert(video.end(), picture.begin(), picture.end());
        }
    }
    if (!PeerWrite::WriteFile(folder + L"video.raw", video.data(), video.size()) ||
        !PeerWrite::WriteFile(folder + L"audio.raw", audio.data(), audio.size() * 2))
        return 1;
    return 0;
}
