// Helper of depth_func_peer_test.sh: draws the depth function's picture
// scene (tests/support/threed_composer/depth_row_scene.h) by the OpenGL
// renderer on a hidden window's context, once with the translucent
// instances' mode "no_test" and once with "compare", and writes the
// geometry and both pictures as text: "size W H SCREEN", "wall X0 Y0 X1 Y1
// Z RGB", "row X0 Y0 X1 Y1 Z RGB", then per picture "picture MODE" and H
// lines of W hexadecimal 0xRRGGBB words.
//
//   depth_func_peer_dump OUT
//
// Exit code 0 when the file was written, 77 without an OpenGL context
// here, else 1.
#include "tests/support/threed_composer/depth_row_scene.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cstdio>
#include <utility>
#include <vector>

using nolvix_test::DepthRowScene;

int main(int argc, char **argv)
{
    if (argc != 2)
        return 1;
    KovaraGL::KGLWin32OpenGLContext context;
    if (context.Start(nullptr) != 0)
    {
        std::printf("no OpenGL context here: %s\n", context.GetFailure() != nullptr ? context.GetFailure() : "?");
        return 77;
    }
    std::FILE *pOut = std::fopen(argv[1], "w");
    if (pOut == nullptr)
        return 1;
    std::fprintf(pOut, "size %d %d %g\n", DepthRowScene::kWidth, DepthRowScene::kHeight, DepthRowScene::kScreen);
    for (const auto &quad : {std::make_pair("wall", DepthRowScene::kWall), std::make_pair("row", DepthRowScene::kRow)})
        std::fprintf(pOut, "%s %g %g %g %g %g %06X\n", quad.first, quad.second[0], quad.second[1], quad.second[2],
                     quad.second[3], quad.second[4],
                     quad.first[0] == 'w' ? DepthRowScene::kWallColor : DepthRowScene::kRowColor);
    int nResult = 0;
    for (const wchar_t *pwszMode : {L"no_test", L"compare"})
    {
        std::vector<uint32_t> pixels;
        if (DepthRowScene::Render(pwszMode, pixels) != 0)
        {
            nResult = 1;
            continue;
        }
        std::fprintf(pOut, "picture %ls\n", pwszMode);
        for (int32_t y = 0; y < DepthRowScene::kHeight; ++y)
            for (int32_t x = 0; x < DepthRowScene::kWidth; ++x)
                std::fprintf(pOut, "%06X%c", pixels[(size_t)y * DepthRowScene::kWidth + x] & 0xFFFFFFu,
                             x + 1 < DepthRowScene::kWidth ? ' ' : '\n');
    }
    context.Stop();
    std::fclose(pOut);
    return nResult;
}
