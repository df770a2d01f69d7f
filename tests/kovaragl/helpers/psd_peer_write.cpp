// Writes a layered file for the host's ImageMagick to read
// (psd_peer_test.sh):
//
//   psd_peer_write OUT_FOLDER
//
// OUT_FOLDER\layers.psd    a 40 x 30 canvas with four layers (one partly
//                          off the canvas, one hidden) in a group, written
//                          by the composition
// OUT_FOLDER\layers.list   "WIDTH HEIGHT X Y" of the canvas and of each
//                          image layer from the bottom, as ImageMagick's
//                          identify prints them ("%w %h %X %Y")
// Exits with 0, or 1 after printing what failed.
#include "common/kovaragl/kgl_image_composition.h"
#include "base/nsl_processor.h"

#include <cstdio>
#include <string>

using namespace KovaraGL;

namespace {

struct Spec
{
    const wchar_t *name;
    int32_t x, y, w, h;
    uint32_t argb;
    bool visible;
};

// Bottom first.
const Spec kLayers[] = {
    {L"base", 0, 0, 40, 30, 0xFF204060u, true},
    {L"left", 1, 2, 5, 4, 0xFF808000u, true},
    {L"off", -3, 25, 7, 9, 0x80400000u, false},
    {L"右", 20, 10, 13, 3, 0xFF00FF00u, true},
};

std::wstring Widen(const char *p)
{
    std::wstring s;
    while (*p)
        s += static_cast<wchar_t>(static_cast<unsigned char>(*p++));
    return s;
}

std::string Offset(int32_t v)
{
    return (v < 0 ? "-" : "+") + std::to_string(v < 0 ? -v : v);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: psd_peer_write OUT_FOLDER\n");
        return 1;
    }
    nglSetProcessorType(0);
    nglInitializeFpuState();
    const std::wstring folder = Widen(argv[1]);
    KGLImageComposition composition;
    composition.SetCanvasInfo(KGLSize(40, 30), 4);
    KGLImageComposition::Layer *pGroup = composition.AppendGroupLayer(L"group", nullptr);
    std::string list = "40 30 +0 +0\r\n";
    for (const Spec &spec : kLayers)
    {
        auto *pLayer = new KGLImageComposition::Layer();
        pLayer->SetName(spec.name);
        pLayer->SetPosition(spec.x, spec.y);
        pLayer->SetVisible(spec.visible);
        if (pLayer->CreateImage(spec.w, spec.h, formatARGB, 32, 0, 1, 0) != 0 ||
            pLayer->FillImage(&spec.argb, nullptr) != 0 || composition.InsertLayer(0, pLayer, pGroup) != 0)
        {
            std::fprintf(stderr, "psd_peer_write: layer %ls not made\n", spec.name);
            return 1;
        }
        list += std::to_string(spec.w) + " " + std::to_string(spec.h) + " " + Offset(spec.x) + " " + Offset(spec.y) +
                "\r\n";
    }
    if (pGroup == nullptr || composition.SavePsdFile((folder + L"\\layers.psd").c_str()) != 0)
    {
        std::fprintf(stderr, "psd_peer_write: layers.psd not written\n");
        return 1;
    }
    FILE *pList = _wfopen((folder + L"\\layers.list").c_str(), L"wb");
    if (pList == nullptr || std::fwrite(list.data(), 1, list.size(), pList) != list.size() || std::fclose(pList) != 0)
    {
        std::fprintf(stderr, "psd_peer_write: layers.list not written\n");
        return 1;
    }
    return 0;
}
