// Velnor::VNOutputStreamClass, the class object of the script class
// OutputStream: a native object holding a buffered file (UTF-8 text)
// opened for writing, written through the shared stream natives.
#pragma once

#include "velnor/vn_class.h"

namespace Velnor {

class NSL_EXPORT VNOutputStreamClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNOutputStreamClass)

public:
    explicit VNOutputStreamClass(VNClass *pMetaclass);
    virtual ~VNOutputStreamClass();
    void DefineMembers(VNContext *pContext) override;
    // True for an engine object that casts to a file interface.
    bool IsNativeOfClass(NSLObject *pObject) override;
    // The file interface the value holds, or null without raising.
    static KSystem::KFileInterface *GetFileInterface(VNObject *pValue);
};

} // namespace Velnor
