// The natives and factory of HTTP file objects
// (win32/qvxxs/natives/nxs_http_file_object), declared apart from their
// class so that the portable tables can name them.
#pragma once

#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"

#define NXS_HTTP_FILE_NATIVE(name)                                                                                     \
    NSL_API const wchar_t *nxs_nakedcall_KSystem_HttpFile_##name(NXSKovara2Processor::Context *pContext,               \
                                                                 void *pArguments);
NXS_HTTP_FILE_NATIVE(AddHeader)
NXS_HTTP_FILE_NATIVE(Connect)
NXS_HTTP_FILE_NATIVE(QueryContentDate)
NXS_HTTP_FILE_NATIVE(QueryContentLastModified)
NXS_HTTP_FILE_NATIVE(QueryContentLength)
NXS_HTTP_FILE_NATIVE(QueryContentTransferEncoding)
NXS_HTTP_FILE_NATIVE(QueryContentType)
NXS_HTTP_FILE_NATIVE(QueryStatusCode)
NXS_HTTP_FILE_NATIVE(SendRequest)
NXS_HTTP_FILE_NATIVE(SetRequest)
NXS_HTTP_FILE_NATIVE(SetSendData)
#undef NXS_HTTP_FILE_NATIVE
NSL_API NXSKovara2::Object *nxs_new_object_KSystem_HttpFile(NXSKovara2Processor::Context *pContext, int nClassIndex);
