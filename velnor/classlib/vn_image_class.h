// The native class Image: script objects holding an engine image
// (KovaraGL::KGLImageObject), its constants, and the routines through which
// other classes hand images to scripts, owned or not.
#pragma once

#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

namespace KovaraGL {
class KGLImageObject;
} // namespace KovaraGL

namespace Velnor {

class NSL_EXPORT VNImageClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNImageClass)

public:
    explicit VNImageClass(VNClass *pMetaclass);
    virtual ~VNImageClass();

    // The template, the constants, then "<init>".
    void DefineMembers(VNContext *pContext) override;
    // Any engine image.
    bool IsNativeOfClass(NSLObject *pObject) override;

    // A new script Image owning the image through a new smart holder; null
    // for a null image or when no script object can be made (the image,
    // handed over, is then deleted).
    static VNObject *NewImageObject(VNContext *pContext, KovaraGL::KGLImageObject *pImage);
    // A new script Image referring to an image that another engine object
    // keeps; null for a null image.
    static VNObject *NewImageReference(VNContext *pContext, KovaraGL::KGLImageObject *pImage);
    // The engine image a script value holds (an owning holder unwrapped), or
    // null; raises nothing.
    static KovaraGL::KGLImageObject *GetImageObject(VNObject *pValue);
};

VNClass *MakeImageClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
