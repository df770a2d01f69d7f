// Sprites for the sprite tests: one that counts its destructions and lets a
// test set its priority behind the tree's back.
#pragma once

#include "common/kovaraglx/sprite/kglx_sprite.h"

#include <vector>

namespace kglx_test {

class CountedSprite : public KovaraGL::KGLSprite
{
public:
    explicit CountedSprite(int *pDeaths = nullptr, int32_t nPriority = 0) : m_pDeaths(pDeaths)
    {
        ChangePriority(nPriority);
    }
    ~CountedSprite() override
    {
        if (m_pDeaths != nullptr)
            ++*m_pDeaths;
    }
    void PokePriority(int32_t nPriority) { m_priority = nPriority; }
    // Forgets the parent without telling it, as a destructor that could not
    // have the parent's lock in time does: deleting the sprite then leaves
    // a dead entry in the parent's list.
    void DropParentLink() { m_refParent.ReleaseReference(); }

private:
    int *m_pDeaths;
};

// The priorities of the live children, in list order.
inline std::vector<int32_t> ChildPriorities(KovaraGL::KGLSprite &sprite)
{
    std::vector<int32_t> priorities;
    for (uint32_t i = 0; i < sprite.GetChildCount(); ++i)
    {
        if (KovaraGL::KGLSprite *pChild = sprite.GetChildAt(i))
            priorities.push_back(pChild->GetPriority());
    }
    return priorities;
}

} // namespace kglx_test
