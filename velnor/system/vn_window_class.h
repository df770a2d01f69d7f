// Velnor::VNWindowClass, the class object of the script class Window: the
// script face of an engine window held by a native object (a dialog, a
// window sprite).  Scripts do not create windows through it; they pass
// Window values as parents and take a window's RenderDevice from it.
#pragma once

#include "velnor/vn_class.h"

namespace KovaraGL {
class KGLAbstractWindow;
}

namespace Velnor {

class NSL_EXPORT VNWindowClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNWindowClass)

public:
    explicit VNWindowClass(VNClass *pMetaclass);
    virtual ~VNWindowClass();
    // The prototype (a native object holding nothing) and getRenderDevice.
    void DefineMembers(VNContext *pContext) override;
    // True for an engine window.
    bool IsNativeOfClass(NSLObject *pObject) override;

    // The engine window a value denotes: its dereferenced native object's
    // engine object (a smart holder unwrapped) when that is a window; null
    // at any missing step.
    static KovaraGL::KGLAbstractWindow *GetWindow(VNObject *pValue);
};

} // namespace Velnor
