// The OpenGL context's hand-over and program-binary cache:
// - a mode-1 PostProcedure round trip from another thread against a plain
//   event hand-off between the same two threads (aim: at most 2x);
// - compiling and linking one program against recreating it from its
//   driver binary (reported).
// Run with MESA_SHADER_CACHE_DIR at a fresh folder so the driver's own cache
// does not serve the compile.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "bench/bench_timing.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_shader_program.h"
#include "win32/kovaragl/opengl/k3d_shader_binary.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cstdio>
#include <thread>

using namespace KovaraGL;

namespace {

// An empty procedure, so that timing its post measures the hand-over between the threads and
// nothing else.
struct Nothing : NSLObject, KSystem::KProcedure
{
    int Execute() override { return 0; }
};

// The uniform hooks have empty bodies because the bench builds, reads back, loads and releases
// this program but never draws with it.
class Program : public KGLOpenGLShaderProgram
{
public:
    explicit Program(KGLOpenGLContext *p) : KGLOpenGLShaderProgram(p) {}
    void DeclareUniform(const wchar_t *, int32_t, uint32_t) override {}
    void SetPerspectiveView(const float *) override {}
    void SetViewScale(float, float, float) override {}
    void SetModelView(const float *, bool) override {}
};

const char s_vertex[] = "#version 120\nattribute vec4 a_vVertexPosition;\nuniform mat4 m;\nvarying vec4 c;\n"
                        "void main() { c = a_vVertexPosition * 0.5 + 0.5; gl_Position = m * a_vVertexPosition; }\n";
const char s_fragment[] = "#version 120\nvarying vec4 c;\nuniform sampler2D t;\n"
                          "void main() { gl_FragColor = texture2D(t, c.xy) * c; }\n";

// Event ping-pong between this thread and a second one.
double EventRoundTrips(int n)
{
    // Both events are auto-reset and start unsignalled: a satisfied wait consumes the signal, so
    // neither side has to reset anything between round trips.
    HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The peer runs exactly as many turns as the loop below. With unequal counts one side would
    // wait forever, since the waits have no timeout.
    std::thread peer([&] {
        for (int i = 0; i < n; ++i)
        {
            WaitForSingleObject(ping, INFINITE);
            SetEvent(pong);
        }
    });
    const double start = Now();
    for (int i = 0; i < n; ++i)
    {
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
    }
    const double seconds = Now() - start;
    // The peer still uses both handles until it ends, so the join has to come before they are
    // closed.
    peer.join();
    CloseHandle(ping);
    CloseHandle(pong);
    return seconds;
}

} // namespace

int main()
{
    KGLWin32OpenGLContext context;
    if (context.Start(nullptr) != 0)
    {
        printf("no OpenGL context: %s\n", context.GetFailure() != nullptr ? context.GetFailure() : "?");
        return 0;
    }
    const int n = 2000;
    Nothing nothing;
    const double post = BestOf(3, [&] {
        for (int i = 0; i < n; ++i)
            context.PostProcedure(&nothing, K3DRenderDevice::procedureSync);
    });
    const double events = BestOf(3, [&] { EventRoundTrips(n); });
    printf("mode-1 post round trip: %.2f us, event hand-off: %.2f us, ratio %.2f (aim <= 2)\n", post / n * 1e6,
           events / n * 1e6, events > 0 ? post / events : 0.0);

    // The -1 marks a time that was not measured. If no binary can be read back, load keeps it, and
    // that selects the second message at the end.
    double compile = -1, load = -1;
    // Runs the whole build and load comparison as one procedure on the context thread, where the
    // GL calls belong. It writes its results through pointers to locals of main, which is sound
    // because the post is synchronous and main reads them only after it returns.
    struct Build : NSLObject, KSystem::KProcedure
    {
        KGLOpenGLContext *pContext;
        double *pCompile, *pLoad;
        int Execute() override
        {
            const KGLOpenGLShaderProgram::SourcePiece vertex[] = {{s_vertex, nullptr, 0}};
            const KGLOpenGLShaderProgram::SourcePiece fragment[] = {{s_fragment, nullptr, 0}};
            K3DShaderBinary binary;
            bool bHave = false;
            *pCompile = BestOf(3, [&] {
                Program program(pContext);
                program.CreateProgram(vertex, 1, nullptr, 0, fragment, 1, nullptr);
                // The binary is read back inside a timed round, but only until one read succeeds.
                // If the first succeeds, the two later rounds time the build alone, and the best
                // round is what counts.
                if (!bHave)
                    bHave = program.GetProgramBinary(binary) == 0;
                // GL objects are released here, while the context is current on this thread,
                // before the wrapper goes out of scope.
                program.ReleaseShader();
            });
            if (bHave)
                *pLoad = BestOf(3, [&] {
                    Program program(pContext);
                    program.LoadProgramBinary(binary, nullptr);
                    program.ReleaseShader();
                });
            return 0;
        }
    } build;
    build.pContext = &context;
    build.pCompile = &compile;
    build.pLoad = &load;
    context.PostProcedure(&build, K3DRenderDevice::procedureSync);
    if (load >= 0)
        printf("compile and link: %.3f ms, load from binary: %.3f ms, ratio %.2f\n", compile * 1e3, load * 1e3,
               load > 0 ? compile / load : 0.0);
    else
        printf("compile and link: %.3f ms, no program binary from this driver\n", compile * 1e3);
    context.Stop();
    return 0;
}
