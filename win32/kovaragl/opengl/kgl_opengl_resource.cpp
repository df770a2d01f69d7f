// Deferred destruction of OpenGL names.
#include "common/kovaragl/opengl/kgl_opengl_resource.h"

#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include <atomic>

namespace KovaraGL {

namespace {

std::atomic<uint32_t> s_nDiscarded{0};

void Discard(KSystem::KProcedure *pDestroyer)
{
    ++s_nDiscarded;
    delete pDestroyer;
}

} // namespace

void kglDispatchDestroyer(KGLOpenGLContext *pContext, KSystem::KProcedure *pDestroyer)
{
    if (pDestroyer == nullptr)
        return;
    if (pContext == nullptr)
    {
        if (KGLOpenGLContext::RunOnContext(pDestroyer) != 0)
            Discard(pDestroyer);
        return;
    }
    if (pContext->PostProcedure(pDestroyer, K3DRenderDevice::procedureDelayable) == 0)
        return;
    // A context that is being released refuses posts while its thread still
    // runs the release broadcast: the names can still be deleted there.
    if (pContext->IsContextThread())
    {
        pDestroyer->OnBegin();
        pDestroyer->Execute();
        pDestroyer->OnEnd();
        return;
    }
    Discard(pDestroyer);
}

uint32_t kglGetDiscardedDestroyerCount()
{
    return s_nDiscarded.load();
}

} // namespace KovaraGL
