// Helper of composition_picture_test.sh: a fixture document of
// tools/composer_fixtures.py played through the composition runner and drawn
// at the requested frames by renderer kinds 2 (software) and 3 (OpenGL, on
// a hidden context), 128 x 96.  Scripting is initialised and the variable
// "show" defined false before the composition is made.  It writes
// OUTPUT with one line per picture: "picture FRAME KIND" and the pixels as
// 32-bit words in hexadecimal, row by row.
//   composition_picture_dump DOCUMENT OUTPUT FRAME...
// Exit 77 without an OpenGL context.
#include "base/nsl_win32.h"

#include "common/kovaragl/kgl_image_codec_manager.h"
#include "tests/support/threed_composer/composition_run.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace KovaraGL;

int wmain(int argc, wchar_t **argv)
{
    if (argc < 4)
        return 1;
    KGLWin32OpenGLContext context;
    if (context.Start(nullptr) != 0)
    {
        std::printf("SKIPPED: no OpenGL context (%s)\n", context.GetFailure() ? context.GetFailure() : "?");
        return 77;
    }
    // Image assets of the fixtures are decoded from their files.
    KGLImageDecoderManager::Initialize();
    K3DCompositionManager manager;
    bool ok = manager.InitializeScripting(nullptr, nullptr, 0);
    Velnor::VNContext *pContext = manager.GetScriptContext();
    if (ok)
        pContext->ReleaseObject(
            manager.GetScriptMachine()->DefineMember(pContext, L"show", pContext->NewBoolean(false)));
    FILE *out = _wfopen(argv[2], L"w");
    {
        nolvix_test::CompositionRun run(&manager);
        ok = ok && out != nullptr && run.LoadFile(argv[1]) == 0 && run.Create(L"main");
        if (ok)
            run.Composition()->ApplySceneSettings(&run.Scene(), 128, 96);
        int nFrame = 0;
        for (int i = 3; ok && i < argc; ++i)
        {
            const int nWanted = (int)std::wcstol(argv[i], nullptr, 10);
            run.Step(nWanted - nFrame);
            nFrame = nWanted;
            for (int32_t nKind : {2, 3})
            {
                std::vector<uint32_t> pixels;
                ok = run.Render(nKind, 128, 96, pixels) == 0;
                if (!ok)
                    break;
                std::fprintf(out, "picture %d %d", nFrame, (int)nKind);
                for (uint32_t word : pixels)
                    std::fprintf(out, " %x", word);
                std::fprintf(out, "\n");
            }
        }
    }
    if (out != nullptr)
        ok = std::fclose(out) == 0 && ok;
    manager.ShutdownScripting();
    context.Stop();
    return ok ? 0 : 1;
}
