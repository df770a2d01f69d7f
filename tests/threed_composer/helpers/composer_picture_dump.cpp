// A composition document seen on the screen: the document is loaded, its
// first composition (in id order) is placed in a scene sprite whose buffer
// lives on a hidden window's OpenGL context, and the composition is played
// on its own clock (one sprite frame of the composition's frame length per
// frame) and painted through the sprite.  Beside it the same document runs
// in a plain scene drawn by the software renderer into memory images.  The
// pictures are of the composition's screen size.
//   composer_picture_dump DOCUMENT OUTPUT FRAME...
// OUTPUT ending in ".png": the scene sprite's picture after the last FRAME
// frames, as a PNG file (tools/composer_demo.sh).  Else OUTPUT receives one
// line per picture and frame: "picture FRAME sprite" or "picture FRAME
// software" and the pixels as 32-bit words in hexadecimal, row by row
// (composer_picture_test.sh).  FRAMEs count from the start and rise.
// Exit 77 without an OpenGL context.
#include "base/nsl_win32.h"

#include "common/kovaraglx/render/kglx3d_scene_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "tests/support/threed_composer/composition_run.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/model/k3d_render_context.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

using namespace KovaraGL;

namespace {

// The sprite's frame: advanced by n composition frames, prepared and
// painted into its buffer; the buffer's pixels row by row.
bool PaintSprite(K3DSceneSprite &sprite, int nFrames, uint32_t msFrame, int32_t nWidth, int32_t nHeight,
                 std::vector<uint32_t> &pixels)
{
    for (int i = 0; i < nFrames; ++i)
        sprite.UpdateFrame(msFrame);
    sprite.PostUpdateFrame();
    sprite.InvalidateRect(nullptr);
    sprite.Draw(-1);
    sprite.OnPostPaint(-1);
    sprite.GetBuffer()->GetContext().Finish();
    KGLImageBuffer *p = sprite.GetBuffer()->GetImage().GetImageBuffer();
    pixels.clear();
    if (p == nullptr || p->ptrBuffer == nullptr)
        return false;
    for (int32_t y = 0; y < nHeight; ++y)
        for (int32_t x = 0; x < nWidth; ++x)
            pixels.push_back(*reinterpret_cast<const uint32_t *>(p->ptrBuffer + y * p->pitchLine + x * 4));
    return true;
}

void WriteChunk(void *pContext, void *pData, int nSize)
{
    std::fwrite(pData, 1, (size_t)nSize, static_cast<FILE *>(pContext));
}

bool WritePng(const wchar_t *pwszPath, const std::vector<uint32_t> &pixels, int32_t nWidth, int32_t nHeight)
{
    std::vector<unsigned char> rgb;
    rgb.reserve(pixels.size() * 3);
    for (uint32_t word : pixels)
    {
        rgb.push_back((unsigned char)(word >> 16));
        rgb.push_back((unsigned char)(word >> 8));
        rgb.push_back((unsigned char)word);
    }
    FILE *f = _wfopen(pwszPath, L"wb");
    if (f == nullptr)
        return false;
    const int nWritten = stbi_write_png_to_func(&WriteChunk, f, nWidth, nHeight, 3, rgb.data(), nWidth * 3);
    return std::fclose(f) == 0 && nWritten != 0;
}

void WritePicture(FILE *out, int nFrame, const char *pszKind, const std::vector<uint32_t> &pixels)
{
    std::fprintf(out, "picture %d %s", nFrame, pszKind);
    for (uint32_t word : pixels)
        std::fprintf(out, " %x", word);
    std::fprintf(out, "\n");
}

bool EndsWithPng(const wchar_t *pwsz)
{
    const size_t n = std::wcslen(pwsz);
    return n >= 4 && _wcsicmp(pwsz + n - 4, L".png") == 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 4)
    {
        std::fprintf(stderr, "usage: composer_picture_dump DOCUMENT OUTPUT FRAME...\n");
        return 1;
    }
    KGLWin32OpenGLContext device;
    if (device.Start(nullptr) != 0)
    {
        std::printf("SKIPPED: no OpenGL context (%s)\n", device.GetFailure() ? device.GetFailure() : "?");
        return 77;
    }
    const bool bPng = EndsWithPng(argv[2]);
    bool ok = true;
    FILE *out = nullptr;
    if (!bPng)
        ok = (out = _wfopen(argv[2], L"w")) != nullptr;
    K3DCompositionManager manager;
    {
        K3DSceneSprite sprite;
        // Declared after the sprite: the compositions leave it first.
        nolvix_test::CompositionRun spriteRun(&manager, &sprite);
        nolvix_test::CompositionRun plainRun(&manager);
        if (ok && (spriteRun.LoadFile(argv[1]) != 0 || plainRun.LoadFile(argv[1]) != 0))
        {
            std::fprintf(stderr, "composer_picture_dump: the document does not read\n");
            ok = false;
        }
        const wchar_t *pwszId = ok ? spriteRun.FirstCompositionId() : nullptr;
        if (ok && (pwszId == nullptr || !spriteRun.Create(pwszId) || !plainRun.Create(pwszId)))
        {
            std::fprintf(stderr, "composer_picture_dump: the document has no composition that builds\n");
            ok = false;
        }
        int32_t nWidth = 0, nHeight = 0;
        if (ok)
        {
            nWidth = spriteRun.Composition()->GetInfo()->GetScreenWidth();
            nHeight = spriteRun.Composition()->GetInfo()->GetScreenHeight();
            spriteRun.Composition()->ApplySceneSettings(&sprite, nWidth, nHeight);
            plainRun.Composition()->ApplySceneSettings(&plainRun.Scene(), nWidth, nHeight);
            if (nWidth <= 0 || nHeight <= 0 ||
                sprite.CreateBuffer(nWidth, nHeight, 0, 32, 0, true, false, K3DRenderContext::rendererOpenGLBuffered) !=
                    0)
            {
                std::fprintf(stderr, "composer_picture_dump: no %d x %d buffer on the device\n", (int)nWidth,
                             (int)nHeight);
                ok = false;
            }
        }
        const uint32_t msFrame =
            ok && spriteRun.Composition()->GetFrameLength() != 0 ? spriteRun.Composition()->GetFrameLength() : 16;
        int nFrame = 0;
        std::vector<uint32_t> pixels;
        for (int i = 3; ok && i < argc; ++i)
        {
            const int nWanted = (int)std::wcstol(argv[i], nullptr, 10);
            if (nWanted < nFrame)
            {
                std::fprintf(stderr, "composer_picture_dump: frames must rise\n");
                ok = false;
                break;
            }
            ok = PaintSprite(sprite, nWanted - nFrame, msFrame, nWidth, nHeight, pixels);
            if (ok && bPng && i + 1 == argc)
                ok = WritePng(argv[2], pixels, nWidth, nHeight);
            if (ok && !bPng)
            {
                WritePicture(out, nWanted, "sprite", pixels);
                plainRun.Step(nWanted - nFrame);
                ok = plainRun.Render(K3DRenderContext::rendererSoftwareBuffered, nWidth, nHeight, pixels) == 0;
                if (ok)
                    WritePicture(out, nWanted, "software", pixels);
            }
            nFrame = nWanted;
        }
        if (sprite.GetBuffer() != nullptr)
            sprite.ReleaseBuffer();
    }
    if (out != nullptr)
        ok = std::fclose(out) == 0 && ok;
    device.Stop();
    return ok ? 0 : 1;
}
