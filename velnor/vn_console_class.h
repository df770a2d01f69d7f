// The script class Console: formatted writing, line reading and the text
// encoding of the virtual machine's two console streams.  Console objects
// are only handles (System.console makes them); the methods work on the
// machine's streams, which every script thread shares.
#pragma once

#include "velnor/vn_class.h"

namespace Velnor {

class NSL_EXPORT VNConsoleClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNConsoleClass)

public:
    explicit VNConsoleClass(VNClass *pMetaclass);
    virtual ~VNConsoleClass();
    // flush, printf, readLine, getCharEncoding and setCharEncoding.
    void DefineMembers(VNContext *pContext) override;

    // The name of an encoding code 0 to 4; the empty text for any other.
    static const wchar_t *EncodingName(int nCode);
};

} // namespace Velnor
