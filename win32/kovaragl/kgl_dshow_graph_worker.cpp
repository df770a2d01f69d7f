/*
 * Runs a graph's render call on a thread of its own and waits for the answer up to a bound.
 * RenderGraphBounded puts the graph, the pin or path and an event into a shared job; RenderWorker
 * stores its result there and sets the event. Each side drops one reference, so the job and its
 * COM references outlive whichever lets go first.
 */
#include "win32/kovaragl/kgl_dshow_graph_worker.h"

#include "common/kovara/ksys_trace.h"
#include "win32/kovaragl/kgl_media_win32.h"

#include <atomic>
#include <string>

namespace KovaraGL {

namespace {

std::atomic<uint32_t> g_nWorkersRunning{0};

// Shared by the caller and the worker; the last of the two to let go
// deletes it.
struct RenderJob
{
    std::atomic<int> nReferences{2};
    IGraphBuilder *pGraph = nullptr;
    IPin *pPin = nullptr;
    std::wstring strPath;
    HANDLE hAnswered = nullptr;
    HRESULT hr = E_ABORT;
};

void ReleaseJob(RenderJob *pJob)
{
    if (--pJob->nReferences != 0)
        return;
    if (pJob->pPin != nullptr)
        pJob->pPin->Release();
    if (pJob->pGraph != nullptr)
        pJob->pGraph->Release();
    if (pJob->hAnswered != nullptr)
        ::CloseHandle(pJob->hAnswered);
    delete pJob;
}

DWORD WINAPI RenderWorker(void *pParam)
{
    RenderJob *pJob = static_cast<RenderJob *>(pParam);
    const HRESULT hrInit = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    try
    {
        pJob->hr = pJob->pPin != nullptr ? pJob->pGraph->Render(pJob->pPin)
                                         : pJob->pGraph->RenderFile(pJob->strPath.c_str(), nullptr);
    }
    catch (...)
    {
        pJob->hr = E_UNEXPECTED;
    }
    ::SetEvent(pJob->hAnswered);
    try
    {
        // An abandoned graph goes here, with the worker's references.
        ReleaseJob(pJob);
    }
    catch (...)
    {
        KSystem::Trace("KovaraGL: releasing a built graph failed\n");
    }
    // S_FALSE also counts as success and needs its CoUninitialize; a failed initialisation must
    // not be balanced. It follows ReleaseJob, since the graph may be let go there and needs COM.
    if (SUCCEEDED(hrInit))
        ::CoUninitialize();
    --g_nWorkersRunning;
    return 0;
}

} // namespace

int RenderGraphBounded(IGraphBuilder *pGraph, IPin *pPin, const wchar_t *pwszPath, uint32_t nBoundMs, long *pResult)
{
    *pResult = E_POINTER;
    if (pGraph == nullptr || (pPin == nullptr && pwszPath == nullptr))
        return 1;
    RenderJob *pJob = new RenderJob;
    pJob->pGraph = pGraph;
    pGraph->AddRef();
    pJob->pPin = pPin;
    if (pPin != nullptr)
        pPin->AddRef();
    else
        pJob->strPath = pwszPath;
    pJob->hAnswered = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Counted before the thread exists, so that the worker's own decrement cannot come first.
    ++g_nWorkersRunning;
    HANDLE hThread = pJob->hAnswered != nullptr ? ::CreateThread(nullptr, 0, &RenderWorker, pJob, 0, nullptr) : nullptr;
    if (hThread == nullptr)
    {
        --g_nWorkersRunning;
        ReleaseJob(pJob);
        // No worker will run, so its reference is dropped here as well.
        ReleaseJob(pJob);
        *pResult = E_OUTOFMEMORY;
        return 1;
    }
    ::CloseHandle(hThread);
    const bool bAnswered = ::WaitForSingleObject(pJob->hAnswered, nBoundMs) == WAIT_OBJECT_0;
    *pResult = bAnswered ? pJob->hr : E_ABORT;
    if (!bAnswered)
        KSystem::Trace("KovaraGL: a filter graph did not answer while it was built; it is abandoned\n");
    ReleaseJob(pJob);
    return bAnswered ? 0 : 1;
}

uint32_t GraphBuildWorkersRunning()
{
    return g_nWorkersRunning.load();
}

} // namespace KovaraGL
