/*
 * Supplies the run-time kind tests and casts of two window classes, and the process-wide hook that
 * gives a new window its view producer. The constructor calls the hook through MakeProducer and
 * passes the result to the KGLGenericWindow base, so a hook installed later affects later windows
 * and not existing ones. IsKindOf and DynamicCast search the class's own chain first and, on a
 * miss, ask the outer object through OuterIsKindOf and OuterCast.
 */
#include "win32/kovaragl/window/kgl_generic_window_qvx3_view.h"

const NSLRuntimeClass KovaraGL::KGLGenericWindowQVX3View::m_RuntimeClass = {
    "KovaraGL::KGLGenericWindowQVX3View", &KovaraGL::KGLGenericWindow::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::KGLGenericWindowQVX3View, KovaraGL::KGLGenericWindow)

const NSLRuntimeClass KovaraGL::KGLWindow::m_RuntimeClass = {
    "KovaraGL::KGLWindow", &KovaraGL::KGLGenericWindowQVX3View::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::KGLWindow, KovaraGL::KGLGenericWindowQVX3View)

namespace KovaraGL {

namespace {

KGLGenericWindowQVX3View::ProducerFactory g_pfnProducerFactory = nullptr;

KGLWindowViewProducer *MakeProducer()
{
    KGLGenericWindowQVX3View::ProducerFactory pfnFactory = g_pfnProducerFactory;
    return pfnFactory != nullptr ? pfnFactory() : nullptr;
}

} // namespace

// The base is built before the members, so the hook runs before m_pOuterObject has a value; it
// takes no argument and is told nothing of the window it serves.
KGLGenericWindowQVX3View::KGLGenericWindowQVX3View() : KGLGenericWindow(MakeProducer()), m_pOuterObject(nullptr) {}

KGLGenericWindowQVX3View::~KGLGenericWindowQVX3View() {}

KGLGenericWindowQVX3View::ProducerFactory KGLGenericWindowQVX3View::SetProducerFactory(ProducerFactory pfnFactory)
{
    const ProducerFactory pfnPrevious = g_pfnProducerFactory;
    g_pfnProducerFactory = pfnFactory;
    return pfnPrevious;
}

KGLGenericWindowQVX3View::ProducerFactory KGLGenericWindowQVX3View::GetProducerFactory()
{
    return g_pfnProducerFactory;
}

bool KGLGenericWindowQVX3View::OuterIsKindOf(const NSLRuntimeClass *pClass) const
{
    const NSLObject *pOuter = m_pOuterObject;
    // A window set as its own outer object is skipped, because its IsKindOf would come straight
    // back here and recurse without end. The cast brings both pointers to the same base type, so
    // the comparison is one of object identity.
    return pOuter != nullptr && pOuter != static_cast<const NSLObject *>(this) && pOuter->IsKindOf(pClass);
}

void *KGLGenericWindowQVX3View::OuterCast(const NSLRuntimeClass *pClass)
{
    NSLObject *pOuter = m_pOuterObject;
    if (pOuter == nullptr || pOuter == static_cast<NSLObject *>(this))
        return nullptr;
    return pOuter->DynamicCast(pClass);
}

const NSLRuntimeClass *KGLGenericWindowQVX3View::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *KGLGenericWindowQVX3View::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

bool KGLGenericWindowQVX3View::IsKindOf(const NSLRuntimeClass *pClass) const
{
    return NSLClassKindOf(pClass) || OuterIsKindOf(pClass);
}

void *KGLGenericWindowQVX3View::DynamicCast(const NSLRuntimeClass *pClass)
{
    // The window's own classes win: for a class that both it and the outer object offer, the
    // caller gets the inner window.
    if (void *pCast = NSLClassCast(this, pClass))
        return pCast;
    return OuterCast(pClass);
}

KGLWindow::KGLWindow() {}

KGLWindow::~KGLWindow() {}

const NSLRuntimeClass *KGLWindow::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *KGLWindow::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

bool KGLWindow::IsKindOf(const NSLRuntimeClass *pClass) const
{
    return NSLClassKindOf(pClass) || OuterIsKindOf(pClass);
}

void *KGLWindow::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (void *pCast = NSLClassCast(this, pClass))
        return pCast;
    return OuterCast(pClass);
}

} // namespace KovaraGL
