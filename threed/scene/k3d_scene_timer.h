// K3DScene::Timer: what a scene space keeps in its animation list and
// advances once per update with the elapsed milliseconds.  It supplies the
// protocol (advance, finish, save, load) and the owned flag that tells the
// space to delete it when it is done.  A plain timer finishes at once.
#pragma once

#include "common/kovaragl/kgl_object.h"

#include <cstdint>

namespace KovaraGL {

class K3DScene;
class K3DSceneSpace;

class NSL_EXPORT K3DSceneTimer : public KGLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DSceneTimer)

public:
    K3DSceneTimer() {}
    K3DSceneTimer(const K3DSceneTimer &source) : KGLObject(), m_bOwned(source.m_bOwned) {}
    K3DSceneTimer &operator=(const K3DSceneTimer &) = delete;
    ~K3DSceneTimer() override;

    // Body: owned as a u32 (bit 0 read back); 0, or 1 on a short transfer.
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;

    // Whether the timer has finished; a plain timer answers true at once.
    virtual bool Advance(K3DScene *pScene, K3DSceneSpace *pSpace, uint32_t msElapsed);
    virtual bool Finish(K3DScene *pScene, K3DSceneSpace *pSpace);

    bool IsOwned() const { return m_bOwned; }
    void SetOwned(bool bOwned) { m_bOwned = bOwned; }

protected:
    bool m_bOwned = true;
};

} // namespace KovaraGL
