// K3DSceneComposer::CGLSubManager: the scenario-module manager of one
// document.  Its own cache is the base manager's (at most 64 idle modules);
// look-ups and releases that its cache cannot answer go to the managers of
// the imported documents' trees, linked in the order they were attached.
//
// The linked managers are walked with the lock released around each call
// (a linked manager takes its own lock, and may be asked by another thread
// at the same time); every walk in progress is chained in the manager, so a
// manager linked or unlinked meanwhile moves the walk's position instead of
// breaking it.
#pragma once

#include "base/nsl_export.h"
#include "common/calvoria/cgl_module_manager.h"
#include "common/kovara/ksys_array.h"
#include "threed/composer/k3d_scene_composer.h"

namespace KovaraGL {

class NSL_EXPORT K3DSceneComposer::CGLSubManager : public CalvoriaGL::CGLModuleManager
{
    NSL_DECLARE_RUNTIME_CLASS(CGLSubManager)

public:
    enum : int32_t
    {
        maxIdleModules = 64,
    };

    CGLSubManager();
    CGLSubManager(const CGLSubManager &) = delete;
    CGLSubManager &operator=(const CGLSubManager &) = delete;
    ~CGLSubManager() override;

    // Own cache first, then each linked manager in order.
    CalvoriaGL::CGLModule *FindModule(const wchar_t *pwszPath) override;
    // The base release when the module is in the own cache, else the first
    // linked manager that holds it; 1 when none does.
    int ReleaseModule(CalvoriaGL::CGLModule *pModule) override;
    // The document's own files first (its archive and asset folders, once
    // the document opens assets), then the base opener chain.
    KSystem::KFileInterface *OpenFile(const wchar_t *pwszPath) override;

    // A manager is linked once; unlinking one that is not linked does
    // nothing.
    void AddLinkedManager(CalvoriaGL::CGLModuleManager *pManager);
    void RemoveLinkedManager(CalvoriaGL::CGLModuleManager *pManager);
    uint32_t GetLinkedCount();

    void SetComposer(K3DSceneComposer *pComposer) { m_pComposer = pComposer; }
    K3DSceneComposer *GetComposer() const { return m_pComposer; }

private:
    // One walk over the linked managers in progress: the index it asks next.
    struct Walk
    {
        uint32_t m_nNext;
        Walk *m_pOuter;
    };
    // The next linked manager of the walk (its reference copied, so that an
    // unlink while the lock is released leaves it valid), or false at the
    // end.  Called and returning under the lock.
    bool NextLinked(Walk &walk, KSystem::KSmartReference<CalvoriaGL::CGLModuleManager> &target);
    void EndWalk(Walk &walk);

    K3DSceneComposer *m_pComposer;
    KSystem::KObjectArray<KSystem::KSmartReference<CalvoriaGL::CGLModuleManager>> m_linked;
    Walk *m_pWalks;
};

} // namespace KovaraGL
