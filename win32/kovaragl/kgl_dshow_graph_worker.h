// Building a DirectShow graph with a bound: the system's splitters can wait
// for ever on a damaged stream while a graph is built, so the render call
// runs on a worker thread of its own and the caller waits at most a given
// time.  A worker that has not answered by then is abandoned: it keeps its
// own references to the graph and the pin and lets them go if it ever
// ends, and the caller treats the graph as failed.
#pragma once

#include "base/nsl_object.h"

#include <cstdint>

struct IGraphBuilder;
struct IPin;

namespace KovaraGL {

// The bound the players give a graph build.
constexpr uint32_t kGraphBuildBoundMs = 10000;

// Renders the pin (IGraphBuilder::Render) or, with a null pin, the file
// (IGraphBuilder::RenderFile) on a worker with COM initialised.  0 when the
// worker answered within nBoundMs (its HRESULT in *pResult), 1 when it did
// not or could not be started (*pResult E_ABORT or E_OUTOFMEMORY).
NSL_EXPORT int RenderGraphBounded(IGraphBuilder *pGraph, IPin *pPin, const wchar_t *pwszPath, uint32_t nBoundMs,
                                  long *pResult);

// Workers of RenderGraphBounded that have not ended yet.
NSL_EXPORT uint32_t GraphBuildWorkersRunning();

} // namespace KovaraGL
