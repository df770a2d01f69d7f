// Loading 200 PNG image assets (256 x 256) through a composition document's
// assets element against decoding the same files through the decoder
// registry directly, in the same run: the loader's overhead (file search,
// records, option reading, texture normalisation) over the decode itself.
#include "bench/bench_timing.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition_manager.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "base/nsl_win32.h"

using namespace KovaraGL;

namespace {

// Writes a set of generated PNG files to a temporary folder, reads them all back by two routes and
// prints the ratio of the times. The first route opens each file and hands it to the PNG decoder;
// the second parses a scene text naming the same files and lets a composer load them. Both routes
// open files inside the timed part, and the files are removed only after both are done.
constexpr int kImages = 200, kSide = 256, kRounds = 3;

// The process id keeps two runs at the same time out of each other's folder. The result ends in a
// backslash, so a file name can be appended directly.
std::wstring MakeFolder()
{
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    std::wstring folder =
        std::wstring(temp) + L"nolvix_composer_asset_bench_" + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(folder.c_str(), nullptr);
    return folder + L"\\";
}

std::string Narrow(const std::wstring &text)
{
    return std::string(text.begin(), text.end());
}

} // namespace

int main()
{
    KGLImageDecoderManager::Initialize();
    const std::wstring folder = MakeFolder();
    std::vector<uint8_t> pixels((size_t)kSide * kSide * 4);
    std::wstring assets;
    std::vector<std::wstring> paths;
    for (int i = 0; i < kImages; ++i)
    {
        // The index term makes every image different. A row is 1024 bytes and 1024 * 7 is a
        // multiple of 256, so without p >> 10 all rows would be equal; with it each row is one
        // higher than the row above, modulo 256.
        for (size_t p = 0; p < pixels.size(); ++p)
            pixels[p] = (uint8_t)((p * 7 + (size_t)i * 13 + (p >> 10)) & 0xFF);
        const std::wstring name = L"image" + std::to_wstring(i) + L".png";
        paths.push_back(folder + name);
        stbi_write_png(Narrow(folder + name).c_str(), kSide, kSide, 4, pixels.data(), kSide * 4);
        // src carries the bare file name; the folder reaches the composer through ReadXML.
        assets += L"<image id=\"i" + std::to_wstring(i) + L"\" src=\"" + name + L"\"/>";
    }
    const std::wstring text = L"<scene><assets>" + assets + L"</assets></scene>";

    uint32_t nDecoded = 0;
    const double decoder = BestOf(kRounds, [&] {
        // Reset each round, so the check at the end sees the count of the last round and not a
        // sum.
        nDecoded = 0;
        for (const std::wstring &path : paths)
        {
            // The file object is released at the end of each pass, so no more than one is held
            // open here at a time.
            std::unique_ptr<KSystem::KFileInterface> file(
                KSystem::OpenFile(path.c_str(), KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead));
            KGLImageDecoderInterface *pDecoder = KGLImageDecoderManager::GetDecoderForExtension(L"png");
            KGLImage image;
            if (file && pDecoder != nullptr && pDecoder->DecodeImage(&image, file.get(), 0) == 0)
                ++nDecoded;
        }
    });
    uint32_t nLoaded = 0;
    const double loader = BestOf(kRounds, [&] {
        // Manager, composer and document are created anew each round, so no round finds assets
        // already loaded by the one before. Parsing the XML is part of the measured time.
        K3DCompositionManager manager;
        K3DSceneComposer composer(&manager);
        KSystem::KXMLDocument document;
        document.ParseText(text.c_str(), nullptr);
        composer.ReadXML(&document, folder.c_str());
        nLoaded = 0;
        // Looks up the ids i0 to i199 written into the text above and counts those that yield an
        // image.
        for (int i = 0; i < kImages; ++i)
            nLoaded += composer.GetAssets().GetImage((L"i" + std::to_wstring(i)).c_str()) != nullptr ? 1 : 0;
    });
    // The files go first, because RemoveDirectoryW only removes an empty folder.
    for (const std::wstring &path : paths)
        ::DeleteFileW(path.c_str());
    ::RemoveDirectoryW(folder.c_str());
    // The ratio compares equal work only if both routes got all images, so a shortfall is printed
    // before it.
    if (nDecoded != (uint32_t)kImages || nLoaded != (uint32_t)kImages)
        std::printf("composer-image-assets: %u decoded, %u loaded of %d\n", nDecoded, nLoaded, kImages);
    // 1.250 means that loading through the document took a quarter longer than decoding alone.
    std::printf("composer-image-assets/decoder: %.3f\n", loader / decoder);
    return 0;
}
