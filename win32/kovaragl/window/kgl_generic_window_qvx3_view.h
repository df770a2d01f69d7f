// KovaraGL::KGLGenericWindowQVX3View: a generic window drawing through the
// software window producer, and KovaraGL::KGLWindow, the engine window of
// that kind on which the dialog windows, the window sprites and the native
// window objects build.
//
// The producer comes from a creation hook that the renderer side installs
// at start-up; while none is installed the window has no producer and
// paints nothing.
//
// Their kind tests and casts answer for their own classes and, beyond them,
// ask the wrapping object (a script or native object that contains the
// window) when one is set, so that a question put to the inner window
// reaches the wrapper's classes.
#pragma once

#include "win32/kovaragl/window/kgl_generic_window.h"

namespace KovaraGL {

class NSL_EXPORT KGLGenericWindowQVX3View : public KGLGenericWindow
{
    NSL_DECLARE_INTERFACE_CLASS(KGLGenericWindowQVX3View)

public:
    // Makes the producer of a new window (owned by the window), or null.
    typedef KGLWindowViewProducer *(*ProducerFactory)();

    KGLGenericWindowQVX3View();
    virtual ~KGLGenericWindowQVX3View();

    NSL_DECLARE_RUNTIME_QUERIES()

    // Installs the creation hook of the producers (null removes it) and
    // returns the previous one.
    static ProducerFactory SetProducerFactory(ProducerFactory pfnFactory);
    static ProducerFactory GetProducerFactory();

    // The wrapping object asked by the kind tests (not owned; null: none).
    void SetOuterObject(NSLObject *pOuter) { m_pOuterObject = pOuter; }
    NSLObject *GetOuterObject() const { return m_pOuterObject; }

protected:
    // The wrapping object's answers, when there is one other than this
    // window.
    bool OuterIsKindOf(const NSLRuntimeClass *pClass) const;
    void *OuterCast(const NSLRuntimeClass *pClass);

    NSLObject *m_pOuterObject;
};

class NSL_EXPORT KGLWindow : public KGLGenericWindowQVX3View
{
    NSL_DECLARE_INTERFACE_CLASS(KGLWindow)

public:
    KGLWindow();
    virtual ~KGLWindow();

    NSL_DECLARE_RUNTIME_QUERIES()
};

} // namespace KovaraGL
