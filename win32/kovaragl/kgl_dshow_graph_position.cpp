// The graph times shared by the DirectShow players.
#include "win32/kovaragl/kgl_dshow_graph_position.h"

#include "win32/kovaragl/kgl_media_win32.h"

namespace KovaraGL {

namespace {

int64_t ToMilliseconds(HRESULT hr, REFTIME seconds)
{
    if (FAILED(hr) || !(seconds > 0.0))
        return 0;
    return static_cast<int64_t>(static_cast<uint64_t>(seconds * 1000.0));
}

} // namespace

int64_t kglGraphDuration(IMediaPosition *pPosition)
{
    if (pPosition == nullptr)
        return 0;
    REFTIME seconds = 0.0;
    const HRESULT hr = pPosition->get_Duration(&seconds);
    return ToMilliseconds(hr, seconds);
}

int64_t kglGraphPosition(IMediaPosition *pPosition)
{
    if (pPosition == nullptr)
        return 0;
    REFTIME seconds = 0.0;
    const HRESULT hr = pPosition->get_CurrentPosition(&seconds);
    return ToMilliseconds(hr, seconds);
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
