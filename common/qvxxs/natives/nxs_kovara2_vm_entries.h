// The natives and factory of child virtual machines
// (win32/qvxxs/natives/nxs_kovara2_vm_object), declared apart from their
// class so that the portable tables can name them.
#pragma once

#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"

#define NXS_KOVARA2_VM_NATIVE(name)                                                                                    \
    NSL_API const wchar_t *nxs_nakedcall_KSystem_Kovara2VM_##name(NXSKovara2Processor::Context *pContext,              \
                                                                  void *pArguments);
NXS_KOVARA2_VM_NATIVE(GetExitCode)
NXS_KOVARA2_VM_NATIVE(OpenVM)
NXS_KOVARA2_VM_NATIVE(ReleaseVM)
#undef NXS_KOVARA2_VM_NATIVE
NSL_API NXSKovara2::Object *nxs_new_object_KSystem_Kovara2VM(NXSKovara2Processor::Context *pContext, int nClassIndex);
