// The plain script class FontStyle (members nStyles, nSize, strFace) and its
// conversions to and from the engine's font style record.
#pragma once

#include "common/kovara/ksys_string.h"
#include "velnor/vn_class.h"
#include "velnor/vn_virtual_machine.h"

namespace KovaraGL {
struct KGLFontStyle;
} // namespace KovaraGL

namespace Velnor {

class NSL_EXPORT VNFontStyleClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNFontStyleClass)

public:
    explicit VNFontStyleClass(VNClass *pMetaclass);
    virtual ~VNFontStyleClass();

    // The template with the members' initial values, then the constants.
    void DefineMembers(VNContext *pContext) override;

    // The record's style bits, size and face into the object's members.
    static void WriteFontStyle(VNContext *pContext, VNObject *pObject, const KovaraGL::KGLFontStyle &style);
    // The object's members into the record; a missing or inconvertible
    // member keeps the record's value.  A face read goes into strFace, to
    // which the record then points.
    static void ReadFontStyle(VNContext *pContext, VNObject *pObject, KovaraGL::KGLFontStyle &style,
                              KSystem::KString &strFace);
};

VNClass *MakeFontStyleClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
