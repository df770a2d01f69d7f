// Velnor::VNRandomAccessFileClass, the class object of RandomAccessFile: a
// native object holding one file that it reads, writes and seeks in
// directly, and from which it hands out input and output streams that share
// the file (each holds the file until it is closed itself); and
// Velnor::VNSmartBufferFileClass, SmartBufferFile, the same over a growable
// buffer in memory.
#pragma once

#include "velnor/vn_class.h"

namespace KSystem {
class KSmartBuffer;
} // namespace KSystem

namespace Velnor {

class NSL_EXPORT VNRandomAccessFileClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNRandomAccessFileClass)

public:
    explicit VNRandomAccessFileClass(VNClass *pMetaclass);
    virtual ~VNRandomAccessFileClass();
    void DefineMembers(VNContext *pContext) override;
    // True for an engine object that casts to a file interface.
    bool IsNativeOfClass(NSLObject *pObject) override;
    // The file interface the value holds, or null without raising.
    static KSystem::KFileInterface *GetFileInterface(VNObject *pValue);
};

class NSL_EXPORT VNSmartBufferFileClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNSmartBufferFileClass)

public:
    explicit VNSmartBufferFileClass(VNClass *pMetaclass);
    virtual ~VNSmartBufferFileClass();
    // Based on RandomAccessFile, whose members it inherits.
    void Define(VNContext *pContext) override;
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
    // The buffer the value holds, or null without raising.
    static KSystem::KSmartBuffer *GetSmartBuffer(VNObject *pValue);
};

} // namespace Velnor
