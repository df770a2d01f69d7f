// The natives and factory of socket objects
// (win32/qvxxs/natives/nxs_socket_object), declared apart from their class
// so that the portable tables can name them.
#pragma once

#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"

#define NXS_SOCKET_NATIVE(name)                                                                                        \
    NSL_API const wchar_t *nxs_nakedcall_KSystem_Socket_##name(NXSKovara2Processor::Context *pContext,                 \
                                                               void *pArguments);
NXS_SOCKET_NATIVE(Accept)
NXS_SOCKET_NATIVE(Close)
NXS_SOCKET_NATIVE(Connect)
NXS_SOCKET_NATIVE(Create)
NXS_SOCKET_NATIVE(GetAcceptedCleintIP)
NXS_SOCKET_NATIVE(GetLocalMachineIP)
NXS_SOCKET_NATIVE(Listen)
NXS_SOCKET_NATIVE(Poll)
NXS_SOCKET_NATIVE(ReceiveFrom)
NXS_SOCKET_NATIVE(SendTo)
#undef NXS_SOCKET_NATIVE
NSL_API NXSKovara2::Object *nxs_new_object_KSystem_Socket(NXSKovara2Processor::Context *pContext, int nClassIndex);
