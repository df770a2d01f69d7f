// Helper of media_streaming_peer_test.sh: runs a media-streaming server on
// 127.0.0.1 at ports the system chooses until the peer asks it to stop.
//   media_streaming_peer FOLDER
// Writes FOLDER/ports.txt ("TCP UDP screen-width screen-height
// empty-password-start") once the server runs, waits (at most two minutes)
// for FOLDER/stop, stops the server and writes the trace it produced to
// FOLDER/trace.txt.  Exit 0, or 1 when the server could not start.
#include "win32/kovaraglx/extra/kglx_media_streaming_server.h"

#include "base/nsl_debug_output.h"
#include "base/nsl_win32.h"
#include "win32/kovara/ksys_startup.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::mutex g_mutex;
std::string g_trace;

void Collect(const char *pszText, void *)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_trace += pszText;
}

bool Exists(const std::string &path)
{
    return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const std::string folder = argv[1];
    KSystem::Initialize();
    nslSetDebugOutputHook(&Collect, nullptr);
    int result = 0;
    {
        KovaraGL::KGLMediaStreamingServer refused;
        refused.SetBindAddress(L"127.0.0.1");
        const int emptyPassword = refused.Start(0, 0);
        refused.Stop();

        KovaraGL::KGLMediaStreamingServer server;
        server.SetPassword(L"peer-pass");
        server.SetBindAddress(L"127.0.0.1");
        server.m_limits.nLoginWait = 600;
        server.m_limits.nFarewellWait = 500;
        if (server.Start(0, 0) != 0)
            result = 1;
        else
        {
            const std::string temporary = folder + "/ports.tmp";
            if (FILE *f = std::fopen(temporary.c_str(), "w"))
            {
                std::fprintf(f, "%d %d %d %d %d\n", server.GetTCPPort(), server.GetUDPPort(),
                             ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN), emptyPassword);
                std::fclose(f);
                ::MoveFileA(temporary.c_str(), (folder + "/ports.txt").c_str());
            }
            for (int i = 0; i < 6000 && !Exists(folder + "/stop"); ++i)
                ::Sleep(20);
            server.Stop();
        }
    }
    nslSetDebugOutputHook(nullptr, nullptr);
    if (FILE *f = std::fopen((folder + "/trace.txt").c_str(), "w"))
    {
        std::fputs(g_trace.c_str(), f);
        std::fclose(f);
    }
    KSystem::Finalize();
    return result;
}
