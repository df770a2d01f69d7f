// HTTP requests made by VM code: a file object whose held file is an HTTP
// file, so that the file natives read the response body, with the natives
// that build the request, send it and query the response.
//
// A URL may carry a user and a password; over "http" they travel to the
// server unenciphered.  The script chooses its URLs, so they are passed on
// as given.
//
// The request body is copied from one VM memory block: a count that runs
// past the block, or a zero-terminated body (negative count) without its
// zero inside the block, is refused with the native's pointer text and
// nothing is kept.
//
// Saved state: that of a file object without a path (u32 0).  A request
// does not survive a restore: the restored object holds no file.
#pragma once

#include "common/qvxxs/natives/nxs_file_natives.h"
#include "common/qvxxs/natives/nxs_http_file_entries.h"

namespace NXSKovara2 {

class NSL_EXPORT HttpFileObject : public FileObject
{
    NSL_DECLARE_INTERFACE_CLASS(HttpFileObject)

public:
    // Holds a new HTTP file, owned, with no path and open flags 0.
    HttpFileObject();
    ~HttpFileObject() override;

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;
    const wchar_t *GetVMClassName() override;
};

} // namespace NXSKovara2
