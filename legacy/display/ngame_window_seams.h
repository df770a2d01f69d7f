// Test seams of the game window: the monitor record (GetMonitorInfoA), the
// desktop's depth and the tick clock of PumpMessages, so that mode searches,
// keep-mode scaling and deadlines can run on scripted displays and clocks.
// Mode lists and mode changes go through NDisplayDevices.  Private to the
// game window and its tests.
#pragma once

#include <cstdint>

struct HMONITOR__;
struct tagMONITORINFO;

namespace NGameWindowSeams {

// Fills the record and answers non-zero, or answers 0 for a failure; null
// restores the real call.
typedef int (*MonitorInfoSource)(void *pContext, HMONITOR__ *hMonitor, tagMONITORINFO *pInfo);
void SetMonitorInfoSource(MonitorInfoSource pfnSource, void *pContext);

// The desktop's bits per pixel; null restores the real query.
typedef int (*DesktopDepthSource)(void *pContext);
void SetDesktopDepthSource(DesktopDepthSource pfnSource, void *pContext);

// Replaces GetTickCount; null restores it.
typedef uint32_t (*TickSource)(void *pContext);
void SetTickSource(TickSource pfnSource, void *pContext);

} // namespace NGameWindowSeams
