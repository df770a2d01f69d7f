// The natives and factories of the synchronisation objects
// (win32/qvxxs/natives/nxs_synchronism_natives), declared apart from their
// classes so that the portable tables can name them.
#pragma once

#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"

// One argument carries class and method together, so Mutex_Create declares
// nxs_nakedcall_KSystem_Mutex_Create.
#define NXS_SYNCHRONISM_NATIVE(name)                                                                                   \
    NSL_API const wchar_t *nxs_nakedcall_KSystem_##name(NXSKovara2Processor::Context *pContext, void *pArguments);
// Synchronism contributes two natives but no factory below, unlike the three classes that follow
// it.
NXS_SYNCHRONISM_NATIVE(Synchronism_Value)
NXS_SYNCHRONISM_NATIVE(Synchronism_Wait)
NXS_SYNCHRONISM_NATIVE(SignalEvent_Create)
NXS_SYNCHRONISM_NATIVE(SignalEvent_SetSignal)
NXS_SYNCHRONISM_NATIVE(SignalEvent_ResetSignal)
NXS_SYNCHRONISM_NATIVE(Semaphore_Create)
NXS_SYNCHRONISM_NATIVE(Semaphore_Release)
NXS_SYNCHRONISM_NATIVE(Mutex_Create)
NXS_SYNCHRONISM_NATIVE(Mutex_Release)
#undef NXS_SYNCHRONISM_NATIVE
NSL_API NXSKovara2::Object *nxs_new_object_KSystem_SignalEvent(NXSKovara2Processor::Context *pContext, int nClassIndex);
// The suffix has to match the class part used in the Semaphore natives above, as both are plain
// linked names.
NSL_API NXSKovara2::Object *nxs_new_object_KSystem_Semaphore(NXSKovara2Processor::Context *pContext, int nClassIndex);
// Mutex has Create and Release as natives; this factory is the separate entry that returns the
// object.
NSL_API NXSKovara2::Object *nxs_new_object_KSystem_Mutex(NXSKovara2Processor::Context *pContext, int nClassIndex);
