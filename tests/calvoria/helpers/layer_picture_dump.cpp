// Helper of layer_picture_peer_test.sh: scenario layers painted through the
// sprite tests' software renderer over opaque black.  A screen with a
// background layer and a crossfading picture layer (a red picture, then a
// blue one faded in over 1000 ms) is painted at 0, 500 and 1000 ms of the
// fade; a layer with a white picture moved to (40, 30) with zoom 2 is
// painted once its move has run; a move segment's x is sampled at 64
// progress values for three pairs of speeds.  Writes the decoded pictures, the layer
// positions, each sub-layer's transparency and the painted pictures, for
// the peer to rebuild from.
//   layer_picture_dump FOLDER
#include "common/calvoria/cgl_graphics_layer.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_windows_bitmap_codec.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace KovaraGL;
using CalvoriaGL::CGLGraphicsLayer;

namespace {

bool WritePixels(FILE *f, KGLImageObject *pImage, uint32_t w, uint32_t h)
{
    for (uint32_t y = 0; y < h; ++y)
    {
        for (uint32_t x = 0; x < w; ++x)
        {
            uint32_t argb = 0;
            if (pImage->GetPixelColor(&argb, x, y) != 0)
                return false;
            std::fprintf(f, x == 0 ? "%08x" : " %08x", (unsigned)argb);
        }
        std::fprintf(f, "\n");
    }
    return true;
}

// Writes a BMP of the colour function to the folder; its path.
template <class Color>
std::string WriteBitmap(const std::string &strFolder, const char *pszName, int32_t w, int32_t h, Color color)
{
    KGLImage image;
    if (image.CreateImage(w, h, formatARGB, 32, 0, 1, 0) != 0)
        return std::string();
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            image.SetPixelColor(x, y, color(x, y));
    KSystem::KSmartBuffer buffer;
    KGLWindowsBitmapEncoder encoder;
    if (encoder.EncodeImage(&buffer, &image, L"image/bmp", nullptr) != 0)
        return std::string();
    std::vector<uint8_t> bytes((size_t)buffer.GetLength());
    buffer.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    const std::string strPath = strFolder + "/" + pszName;
    FILE *f = std::fopen(strPath.c_str(), "wb");
    if (f == nullptr)
        return std::string();
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok ? strPath : std::string();
}

std::wstring Wide(const std::string &str)
{
    return std::wstring(str.begin(), str.end());
}

bool WriteImage(FILE *f, const char *pszName, KGLSprite *pSprite)
{
    KGLImageObject *pImage = pSprite != nullptr ? pSprite->GetImage() : nullptr;
    KGLImageInfo info;
    if (pImage == nullptr || pImage->GetImageInfo(&info) != 0)
        return false;
    std::fprintf(f, "image %s %d %d\n", pszName, info.width, info.height);
    return WritePixels(f, pImage, (uint32_t)info.width, (uint32_t)info.height);
}

// Paints the root over opaque black into a new w x h picture and writes it.
bool WritePicture(FILE *f, const char *pszName, KGLSprite &root, uint32_t w, uint32_t h)
{
    KGLImage target;
    if (target.CreateImage((int32_t)w, (int32_t)h, 0, 32, 0, 1, 0) != 0)
        return false;
    kglx_test::SpriteTestRenderer renderer;
    renderer.AttachTargetImage(&target, nullptr, nullptr);
    renderer.FillClearTarget(0xFF000000, 0);
    root.Paint(&renderer, nullptr, 0);
    renderer.Finish();
    renderer.DetachTargetImage();
    std::fprintf(f, "picture %s %u %u\n", pszName, (unsigned)w, (unsigned)h);
    return WritePixels(f, &target, w, h);
}

CGLGraphicsLayer *NewLayer(int32_t nType, int32_t nPriority)
{
    CGLGraphicsLayer *pLayer = new CGLGraphicsLayer;
    CGLGraphicsLayer::LayerStyle style;
    style.layer_type = nType;
    pLayer->SetLayerStyle(style);
    pLayer->ChangePriority(nPriority);
    return pLayer;
}

bool Crossfade(FILE *f, const std::string &strFolder)
{
    const std::string strBack = WriteBitmap(strFolder, "back.bmp", 32, 24, [](int32_t x, int32_t y) {
        return 0xFF000000u | (uint32_t)(x * 6) << 16 | 0xA000u | (uint32_t)(y * 9);
    });
    const std::string strRed = WriteBitmap(strFolder, "red.bmp", 20, 12, [](int32_t x, int32_t y) {
        return 0xFFF00000u | (uint32_t)(x * 10) << 8 | (uint32_t)(y * 5);
    });
    const std::string strBlue = WriteBitmap(strFolder, "blue.bmp", 20, 12, [](int32_t x, int32_t y) {
        return 0xFF0000F0u | (uint32_t)(y * 15) << 16 | (uint32_t)(x * 3) << 8;
    });
    if (strBack.empty() || strRed.empty() || strBlue.empty())
        return false;
    CGLGraphicsLayer screen;
    // A higher priority is painted first, below.
    CGLGraphicsLayer *pBack = NewLayer(CGLGraphicsLayer::typeLayer, 1);
    CGLGraphicsLayer *pPicture = NewLayer(CGLGraphicsLayer::typeBufLayer, 0);
    screen.AddChild(pBack);
    screen.AddChild(pPicture);
    pPicture->SetPosition(7, 5);

    if (pBack->LoadLayerImage(Wide(strBack).c_str(), 0) != 0 || pPicture->LoadLayerImage(Wide(strRed).c_str(), 0) != 0)
        return false;
    screen.UpdateFrame(0);
    CGLGraphicsLayer *pRed = pPicture->GetSubLayer();
    if (pPicture->LoadLayerImage(Wide(strBlue).c_str(), 1000) != 0)
        return false;
    CGLGraphicsLayer *pBlue = pPicture->GetSubLayer();
    bool ok = WriteImage(f, "back", pBack) && WriteImage(f, "red", pRed) && WriteImage(f, "blue", pBlue);
    std::fprintf(f, "position %g %g\n", pPicture->GetParameter().vDst.x, pPicture->GetParameter().vDst.y);
    const uint32_t steps[] = {0, 500, 500};
    uint32_t nTime = 0;
    for (uint32_t nStep : steps)
    {
        screen.UpdateFrame(nStep);
        nTime += nStep;
        // The faded-out layer is dropped the frame after its fade ends.
        const bool bRedLeft = pPicture->GetFadeOutLayer() != nullptr;
        std::fprintf(f, "fade %u %d %d\n", (unsigned)nTime, pBlue->GetParameter().nTransparency,
                     bRedLeft ? pRed->GetParameter().nTransparency : 256);
        const std::string strName = "fade" + std::to_string(nTime);
        ok = ok && WritePicture(f, strName.c_str(), screen, 32, 24);
    }
    return ok;
}

bool Move(FILE *f, const std::string &strFolder)
{
    const std::string strWhite =
        WriteBitmap(strFolder, "white.bmp", 10, 6, [](int32_t, int32_t) { return 0xFFFFFFFFu; });
    if (strWhite.empty())
        return false;
    CGLGraphicsLayer screen;
    CGLGraphicsLayer *pLayer = NewLayer(CGLGraphicsLayer::typeLayer, 0);
    screen.AddChild(pLayer);
    if (pLayer->LoadLayerImage(Wide(strWhite).c_str(), 0) != 0)
        return false;
    pLayer->PrepareMove(false);
    CGLGraphicsLayer::MovePoint point;
    point.param = pLayer->GetLastParam();
    point.param.x = 40;
    point.param.y = 30;
    point.param.sx = 2;
    point.param.sy = 2;
    point.time = 100;
    pLayer->AddMovePoint(point);
    pLayer->StartMove(0, false);
    screen.UpdateFrame(100);
    screen.UpdateFrame(0);
    const KGLSprite::Parameter &param = pLayer->GetParameter();
    std::fprintf(f, "moved %g %g %g %g\n", param.vDst.x, param.vDst.y, param.vZoom.x, param.vZoom.y);
    return WriteImage(f, "white", pLayer) && WritePicture(f, "move", screen, 80, 60);
}

// The move action's x over one segment from 0 to 500 in 500 ms, at 64
// progress values, for three pairs of speeds.
bool Cubic(FILE *f)
{
    const float speeds[][2] = {{1.0f, 1.0f}, {0.0f, 0.0f}, {0.5f, 2.5f}};
    for (const auto &pair : speeds)
    {
        KSystem::KArray<CGLGraphicsLayer::MovePoint> points;
        CGLGraphicsLayer::MovePoint from, to;
        to.param.x = 500;
        to.time = 500;
        to.v0 = pair[0];
        to.v1 = pair[1];
        points.Add(from);
        points.Add(to);
        CGLGraphicsLayer::LayerMoveAction action;
        action.SetMovePoints(points, false);
        for (int k = 0; k < 64; ++k)
        {
            KGLSprite sprite;
            KGLSprite::Parameter param = sprite.GetParameter();
            action.Apply(param, k / 64.0);
            std::fprintf(f, "cubic %.17g %.17g %d %.17g\n", (double)pair[0], (double)pair[1], k, param.vDst.x);
        }
    }
    return true;
}

int Run(const std::string &strFolder)
{
    KGLImageDecoderManager::Initialize();
    FILE *f = std::fopen((strFolder + "/dump.txt").c_str(), "w");
    if (f == nullptr)
        return 2;
    const bool ok = Crossfade(f, strFolder) && Move(f, strFolder) && Cubic(f);
    const bool closed = std::fclose(f) == 0;
    KGLImageDecoderManager::Release();
    return ok && closed ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: layer_picture_dump FOLDER\n");
        return 2;
    }
    try
    {
        return Run(argv[1]);
    }
    catch (...)
    {
        std::fprintf(stderr, "layer_picture_dump: an exception escaped\n");
        return 1;
    }
}
