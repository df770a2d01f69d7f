// Velnor::VNInputStreamClass, the class object of the script class
// InputStream: a native object holding a buffered file (UTF-8 text) opened
// for reading, read through the shared stream natives.
#pragma once

#include "velnor/vn_class.h"

namespace Velnor {

class NSL_EXPORT VNInputStreamClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNInputStreamClass)

public:
    explicit VNInputStreamClass(VNClass *pMetaclass);
    virtual ~VNInputStreamClass();
    void DefineMembers(VNContext *pContext) override;
    // True for an engine object that casts to a file interface.
    bool IsNativeOfClass(NSLObject *pObject) override;
    // The file interface the value holds, or null without raising.
    static KSystem::KFileInterface *GetFileInterface(VNObject *pValue);
};

} // namespace Velnor
