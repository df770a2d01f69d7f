// Velnor::VNHttpInputStreamClass, the class object of HttpInputStream: a
// native object holding an HTTP file (KSystem::KHttpFile) that sends an
// HTTP or HTTPS request, answers the status and content headers of the
// response (dates as Date values) and gives the body to the members it
// inherits from InputStream.
//
// A request body taken from memory never reaches past the window of its
// typed pointer: a longer count is refused, and a count of -1 means the
// bytes before the window's first zero byte (the whole window without one).
#pragma once

#include "velnor/vn_class.h"

namespace KSystem {
class KHttpFileInterface;
} // namespace KSystem

namespace Velnor {

class NSL_EXPORT VNHttpInputStreamClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNHttpInputStreamClass)

public:
    explicit VNHttpInputStreamClass(VNClass *pMetaclass);
    virtual ~VNHttpInputStreamClass();
    // Based on InputStream, whose members it inherits.
    void Define(VNContext *pContext) override;
    void DefineMembers(VNContext *pContext) override;
    // True for an engine object that casts to an HTTP file.
    bool IsNativeOfClass(NSLObject *pObject) override;
    // The HTTP file the value holds, or null without raising.
    static KSystem::KHttpFileInterface *GetHttpFile(VNObject *pValue);
};

} // namespace Velnor
