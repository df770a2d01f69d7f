// The sprite lock held for a scope, shared by the sprite's source files.
#pragma once

#include "common/kovaraglx/sprite/kglx_sprite.h"

namespace KovaraGL {

// Holds a sprite's lock for a scope (taken with LockAt at a source
// location, with Lock without one; released only when it was taken).
class SpriteLockHold
{
public:
    SpriteLockHold(KGLSprite *pSprite, const char *pszFile = nullptr, int nLine = 0)
        : m_pSprite(pSprite),
          m_bTaken((pszFile != nullptr ? pSprite->LockAt(pszFile, nLine, -1) : pSprite->Lock(-1)) == 0)
    {}
    ~SpriteLockHold()
    {
        if (m_bTaken)
            m_pSprite->Unlock();
    }
    SpriteLockHold(const SpriteLockHold &) = delete;
    SpriteLockHold &operator=(const SpriteLockHold &) = delete;

private:
    KGLSprite *m_pSprite;
    bool m_bTaken;
};

#define KGLX_HOLD_SPRITE_LOCK(pSprite) SpriteLockHold holdSpriteLock((pSprite), __FILE__, __LINE__)

} // namespace KovaraGL
