// Library start-up and shut-down, and the registration of engine threads.
//
// qvxInitializeLibrary and qvxCloseLibrary bracket the engine's life in a
// process and are reference-counted; qvxInitializeTask and qvxCloseTask give
// a thread its per-thread record and the engine's floating-point state.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_heap.h"

// The base library's version number (not the system library's version word).
NSL_API uint32_t qvxGetLibraryVersion();

NSL_API void qvxInitializeLibrary();
NSL_API void qvxCloseLibrary();

NSL_API void qvxInitializeTask();
NSL_API void qvxCloseTask();

// The shared heap for image buffers (zero-filled), created on demand.
NSL_API NSLHEAP qvxGetImageGlobalHeap();

// A non-zero word replaces the enabled processor flag word unchanged; 0
// detects the processor afresh.  Either way the 3D math table follows.
NSL_API void qvxEnableProcessorType(uint32_t flags);
// Clears the given bits, then re-selects the 3D math table.
NSL_API void qvxDisableProcessorType(uint32_t flags);
NSL_API uint32_t qvxGetEnabledProcessorType();

// The lighter start-up of the codec kernels: no heaps, thread records or
// timer, and no reference count.
NSL_API void nslInitializeCodecCore();
NSL_API void nslInitializeCodecTask();
NSL_API void nslInitializeCodecTables();
NSL_API void nslCloseCodecCore();
NSL_API void nslCloseCodecTask();

// Start-up builds tables that belong to areas built on this one: the codec
// kernels' cosine tables and the processor kernels' 3D math table and
// per-thread drawing context.  Those areas reach start-up through one hook
// each, a constant record that their start-up routine installs
// (qordaInstallHooks, nglInstallHooks); start-up and the processor-type
// changes call whichever routines are there.  Set returns the record it
// replaces; null uninstalls.
typedef void (*QVXTableBuilder)();
// A drawing context's first word is its release routine, called with the
// context.
typedef void *(*QVXDrawContextConstructor)();

typedef struct QVXCodecHook
{
    QVXTableBuilder pfnBuildTransformTables;
} QVXCodecHook;

typedef struct QVXKernelHook
{
    QVXTableBuilder pfnSelectVectorMath;
    QVXDrawContextConstructor pfnCreateDrawContext;
} QVXKernelHook;

NSL_API const QVXCodecHook *qvxSetCodecHook(const QVXCodecHook *pHook);
NSL_API const QVXCodecHook *qvxGetCodecHook();
NSL_API const QVXKernelHook *qvxSetKernelHook(const QVXKernelHook *pHook);
NSL_API const QVXKernelHook *qvxGetKernelHook();

// The calling thread's software drawing context, made on first ask and
// released at the thread's last qvxCloseTask.  Null without a constructor,
// or on a thread that has not run qvxInitializeTask.
NSL_API void *qvxGetTaskDrawContext();
