/*
 * Gives the base timer its trivial protocol: it ends on the first step, and streams nothing but
 * its owned flag.
 */
#include "threed/scene/k3d_scene_timer.h"

#include "common/kovara/ksys_status.h"

#include "threed/scene/k3d_scene_item.h"

const NSLRuntimeClass KovaraGL::K3DSceneTimer::m_RuntimeClass = {"KovaraGL::K3DScene::Timer",
                                                                 &KovaraGL::KGLObject::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DSceneTimer, KovaraGL::KGLObject)
NSL_IMPLEMENT_QUERIES_(KovaraGL::K3DSceneTimer)

namespace KovaraGL {

K3DSceneTimer::~K3DSceneTimer() {}

int K3DSceneTimer::SaveObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return KSystem::statusFailed;
    return K3DSceneStream::WriteWord(pStream, m_bOwned ? 1 : 0);
}

int K3DSceneTimer::LoadObject(KSystem::KFileInterface *pStream)
{
    uint32_t nOwned = 0;
    // The word goes into a local first, so a null stream or a short read leaves the member as it
    // was.
    if (pStream == nullptr || K3DSceneStream::ReadWord(pStream, nOwned) != 0)
        return KSystem::statusFailed;
    // Only bit 0 counts: a stored 3 loads as owned, a stored 2 as not owned.
    m_bOwned = (nOwned & 1) != 0;
    return KSystem::statusSuccess;
}

bool K3DSceneTimer::Advance(K3DScene *, K3DSceneSpace *, uint32_t)
{
    return true;
}

bool K3DSceneTimer::Finish(K3DScene *, K3DSceneSpace *)
{
    return true;
}

} // namespace KovaraGL
