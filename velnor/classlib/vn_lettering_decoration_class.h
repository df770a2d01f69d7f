// The plain script class LetteringDecoration (body colour, borders and
// shadow of letters) and its conversions to and from the engine's text
// decoration record.
#pragma once

#include "velnor/vn_class.h"
#include "velnor/vn_virtual_machine.h"

namespace KovaraGL {
struct KGLTextDecoration;
} // namespace KovaraGL

namespace Velnor {

class NSL_EXPORT VNLetteringDecorationClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNLetteringDecorationClass)

public:
    explicit VNLetteringDecorationClass(VNClass *pMetaclass);
    virtual ~VNLetteringDecorationClass();

    // The template (all 0, ptShadow a new Point), then the constants.
    void DefineMembers(VNContext *pContext) override;

    // The seven colour and width words, then ptShadow's x and y when the
    // object has a ptShadow.
    static void WriteLetteringDecoration(VNContext *pContext, VNObject *pObject,
                                         const KovaraGL::KGLTextDecoration &decoration);
    // The same into the record; missing members keep the record's values.
    static void ReadLetteringDecoration(VNContext *pContext, VNObject *pObject,
                                        KovaraGL::KGLTextDecoration &decoration);
};

VNClass *MakeLetteringDecorationClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
