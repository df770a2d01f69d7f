// Helper of resource_procedures_test.sh: a fixture document of
// tools/composer_fixtures.py (procedural image assets) read through the
// composition runner, so that the composer runs its procedures; it writes
// OUTPUT with one line per frame of every image asset: "image ID FRAME
// WIDTH HEIGHT" and the pixels as 32-bit words in hexadecimal, row by row.
//   resource_image_dump DOCUMENT OUTPUT
#include "base/nsl_win32.h"

#include "common/kovaragl/kgl_image_object.h"
#include "tests/support/threed_composer/composition_run.h"
#include "threed/composer/k3d_composer_assets.h"

#include <cstdio>
#include <string>

using namespace KovaraGL;

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3)
        return 1;
    K3DCompositionManager manager;
    FILE *out = _wfopen(argv[2], L"w");
    bool ok = out != nullptr;
    {
        nolvix_test::CompositionRun run(&manager);
        ok = ok && run.LoadFile(argv[1]) == 0;
        K3DSceneComposer::ResourceAssets &assets = run.Composer().GetAssets();
        for (uint32_t i = 0; ok && i < assets.GetRecordCount(); ++i)
        {
            const wchar_t *pwszId = assets.GetRecordIdAt(i);
            KGLImageObject *pImage = assets.GetImage(pwszId);
            if (pImage == nullptr)
                continue;
            const std::wstring strId(pwszId);
            for (uint32_t f = 0; f < pImage->GetFrameCount(); ++f)
            {
                pImage->SelectFrame((int32_t)f, 0);
                std::fprintf(out, "image %s %u %d %d", std::string(strId.begin(), strId.end()).c_str(), f,
                             (int)pImage->GetWidth(), (int)pImage->GetHeight());
                for (int32_t y = 0; y < pImage->GetHeight(); ++y)
                    for (int32_t x = 0; x < pImage->GetWidth(); ++x)
                    {
                        uint32_t argb = 0;
                        pImage->GetPixelColor(&argb, (uint32_t)x, (uint32_t)y);
                        std::fprintf(out, " %x", argb);
                    }
                std::fprintf(out, "\n");
            }
            pImage->SelectFrame(0, 0);
        }
    }
    if (out != nullptr)
        ok = std::fclose(out) == 0 && ok;
    return ok ? 0 : 1;
}
