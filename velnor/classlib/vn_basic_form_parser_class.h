// The native class BasicFormParser over the engine's basic-form parser
// (KovaraGL::KGLBasicFormParser): descriptions loaded from a path or from
// the parser's package archive, their images by id, image atlases, and
// formed sprites built from a form of the descriptions.
#pragma once

#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

// Its class-name query answers "VNBasicFormParserClass", without the
// namespace the other class objects' names carry.
class NSL_EXPORT VNBasicFormParserClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNBasicFormParserClass)

public:
    explicit VNBasicFormParserClass(VNClass *pMetaclass);
    virtual ~VNBasicFormParserClass();

    // The template, "<init>", then the methods.
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;
};

VNClass *MakeBasicFormParserClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
