// The graph times shared by the DirectShow players.
#include "win32/kovaragl/kgl_dshow_graph_position.h"

#include "win32/kovaragl/kgl_media_win32.h"

namespace KovaraGL {

namespace {

// One of the interface's times, 0 without it, when the call fails or when
// the time is not above 0.
int64_t ReadMilliseconds(IMediaPosition *pPosition, HRESULT (STDMETHODCALLTYPE IMediaPosition::*pfnGet)(REFTIME *))
{
    if (pPosition == nullptr)
        return 0;
    REFTIME seconds = 0.0;
    if (FAILED((pPosition->*pfnGet)(&seconds)) || !(seconds > 0.0))
        return 0;
    return static_cast<int64_t>(static_cast<uint64_t>(seconds * 1000.0));
}

} // namespace

int64_t kglGraphDuration(IMediaPosition *pPosition)
{
    return ReadMilliseconds(pPosition, &IMediaPosition::get_Duration);
}

int64_t kglGraphPosition(IMediaPosition *pPosition)
{
    return ReadMilliseconds(pPosition, &IMediaPosition::get_CurrentPosition);
}

void kglSeekGraph(IMediaPosition *pPosition, int64_t nMilliseconds)
{
    if (pPosition != nullptr)
        pPosition->put_CurrentPosition(static_cast<double>(static_cast<uint64_t>(nMilliseconds)) / 1000.0);
}

void kglSetGraphLoopStop(IMediaPosition *pPosition, int64_t nLoopEnd)
{
    REFTIME duration = 0.0;
    if (pPosition == nullptr || FAILED(pPosition->get_Duration(&duration)))
        return;
    REFTIME stop = duration;
    if (nLoopEnd > 0 && static_cast<double>(nLoopEnd) / 1000.0 < duration)
        stop = static_cast<double>(nLoopEnd) / 1000.0;
    pPosition->put_StopTime(stop);
}

} // namespace KovaraGL
