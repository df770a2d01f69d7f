// The AVI reader against the file's own Read on the same bytes, in the same
// run: frames per second of ReadFrame over a 640 x 480 raw 24-bit clip with
// PCM sound interleaved (each frame converted into a 24-bit picture, top
// line first), and of reading the same frame chunks' bytes with Read alone.
// The clip is a file in the temporary folder; the best of several rounds is
// reported.
#include "base/nsl_win32.h"
#include "bench/bench_timing.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "win32/kovaragl/kgl_avi_reader.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kWidth = 640, kHeight = 480, kFrames = 60, kRate = 22050, kFps = 30;
constexpr uint32_t kFrameBytes = kWidth * 3 * kHeight;
constexpr uint32_t kSoundBytes = kRate / kFps * 4;
constexpr int kRounds = 5;

typedef std::vector<uint8_t> Bytes;

void Put(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Put(Bytes &b, const char *id)
{
    b.insert(b.end(), id, id + 4);
}

// A chunk around the body (bodies here are of even size).
Bytes Chunk(const char *id, const Bytes &body)
{
    Bytes b;
    Put(b, id);
    Put(b, static_cast<uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes List(const char *kind, const char *type, const Bytes &body)
{
    Bytes inner;
    Put(inner, type);
    inner.insert(inner.end(), body.begin(), body.end());
    return Chunk(kind, inner);
}

Bytes StreamHeader(const char *type, uint32_t scale, uint32_t rate, uint32_t length, uint32_t sampleSize)
{
    Bytes b;
    Put(b, type);
    Put(b, type[0] == 'v' ? "DIB " : "\0\0\0\0");
    for (uint32_t v : {0u, 0u, 0u, scale, rate, 0u, length, 0u, 0xFFFFFFFFu, sampleSize, 0u, 0u})
        Put(b, v);
    return b;
}

// The clip: 60 pictures, each followed by its 1/30 s of 16-bit stereo.
Bytes Clip()
{
    Bytes avih;
    for (uint32_t v : {1000000u / kFps, 0u, 0u, 0x10u, kFrames, 0u, 2u, 0u, kWidth, kHeight, 0u, 0u, 0u, 0u})
        Put(avih, v);
    Bytes video;
    for (uint32_t v : {40u, kWidth, kHeight, 0x180001u, 0u, kFrameBytes, 0u, 0u, 0u, 0u})
        Put(video, v);
    Bytes sound;
    for (uint32_t v : {0x20001u, kRate, kRate * 4, 0x100004u})
        Put(sound, v);
    Bytes hdrl = Chunk("avih", avih);
    const Bytes videoList = Chunk("strh", StreamHeader("vids", 1, kFps, kFrames, 0)),
                videoFormat = Chunk("strf", video);
    Bytes strl = videoList;
    strl.insert(strl.end(), videoFormat.begin(), videoFormat.end());
    const Bytes first = List("LIST", "strl", strl);
    hdrl.insert(hdrl.end(), first.begin(), first.end());
    strl = Chunk("strh", StreamHeader("auds", 4, kRate * 4, kRate / kFps * kFrames, 4));
    const Bytes soundFormat = Chunk("strf", sound);
    strl.insert(strl.end(), soundFormat.begin(), soundFormat.end());
    const Bytes second = List("LIST", "strl", strl);
    hdrl.insert(hdrl.end(), second.begin(), second.end());
    Bytes movi;
    Bytes picture(kFrameBytes), pcm(kSoundBytes);
    for (uint32_t f = 0; f < kFrames; ++f)
    {
        for (size_t i = 0; i < picture.size(); ++i)
            picture[i] = static_cast<uint8_t>(i * 7 + f);
        const Bytes frame = Chunk("00db", picture), piece = Chunk("01wb", pcm);
        movi.insert(movi.end(), frame.begin(), frame.end());
        movi.insert(movi.end(), piece.begin(), piece.end());
    }
    Bytes riff;
    Put(riff, "AVI ");
    const Bytes header = List("LIST", "hdrl", hdrl), data = List("LIST", "movi", movi);
    riff.insert(riff.end(), header.begin(), header.end());
    riff.insert(riff.end(), data.begin(), data.end());
    return Chunk("RIFF", riff);
}

double ReaderSeconds(const std::wstring &path)
{
    KovaraGL::KGLWindowsAVIReader reader;
    if (reader.Open(path.c_str()) != 0)
        return -1;
    KovaraGL::KGLImageInfo info;
    reader.GetImageFormat(&info);
    std::vector<uint8_t> pixels(size_t(info.pitchLine) * info.height);
    bool ok = true;
    const double seconds = BestOf(kRounds, [&]() {
        reader.SeekFrame(0);
        for (uint32_t f = 0; f < kFrames; ++f)
            ok = reader.ReadFrame(&info, pixels.data()) == 0 && ok;
    });
    return ok ? seconds : -1;
}

// The frame chunks' bytes with Read alone, the sound chunks skipped.
double ReadSeconds(const std::wstring &path, uint64_t moviData)
{
    KSystem::KFileInterface *pFile = KSystem::OpenFile(path.c_str(), KSystem::KFileOpener::openRead);
    if (pFile == nullptr)
        return -1;
    std::vector<uint8_t> pixels(kFrameBytes);
    bool ok = true;
    const double seconds = BestOf(kRounds, [&]() {
        uint64_t at = moviData;
        for (uint32_t f = 0; f < kFrames; ++f)
        {
            pFile->Seek(static_cast<int64_t>(at + 8), KSystem::KFileInterface::seekBegin);
            ok = pFile->Read(pixels.data(), kFrameBytes) == kFrameBytes && ok;
            at += 8 + kFrameBytes + 8 + kSoundBytes;
        }
    });
    delete pFile;
    return ok ? seconds : -1;
}

} // namespace

int main()
{
    wchar_t folder[MAX_PATH];
    ::GetTempPathW(MAX_PATH, folder);
    const std::wstring path = std::wstring(folder) + L"avi_reader_bench.avi";
    const Bytes clip = Clip();
    FILE *pOut = _wfopen(path.c_str(), L"wb");
    if (pOut == nullptr || std::fwrite(clip.data(), 1, clip.size(), pOut) != clip.size())
    {
        std::printf("the clip could not be written\n");
        return 1;
    }
    std::fclose(pOut);
    // The first chunk of "movi" follows its list header.
    uint64_t moviData = 0;
    for (size_t i = 0; i + 4 <= clip.size(); ++i)
        if (std::memcmp(clip.data() + i, "movi", 4) == 0)
        {
            moviData = i + 4;
            break;
        }
    const double ours = ReaderSeconds(path);
    const double reference = ReadSeconds(path, moviData);
    ::DeleteFileW(path.c_str());
    if (ours < 0 || reference < 0)
    {
        std::printf("a run failed\n");
        return 1;
    }
    std::printf("640x480 raw 24-bit: ReadFrame %8.1f fps   Read alone %8.1f fps   ratio %.3f\n", kFrames / ours,
                kFrames / reference, reference / ours);
    return 0;
}
