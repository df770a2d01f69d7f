/*
 * Keeps two lists of live script objects, one for images and one for shaders, each behind its own
 * lock. Adding and removing maintain a list, and a lookup compares a word with the engine object
 * each entry holds at that moment, so a changed attachment needs no update here.
 */
#include "velnor/classlib/vn_held_objects.h"

#include "win32/kovara/ksys_critical_section.h"

#include <algorithm>
#include <vector>

namespace Velnor {
namespace ClassLib {

namespace {

struct HeldSet
{
    KSystem::KCriticalSection m_lock;
    std::vector<VNNativeObject *> m_objects;
};

// Constructed on first use: script objects of static lifetime may outlive
// an ordinary static.
HeldSet &SetOf(HeldKind kind)
{
    static HeldSet *s_pSets = new HeldSet[2];
    return s_pSets[kind == heldShaders ? 1 : 0];
}

} // namespace

void AddHeldObject(HeldKind kind, VNNativeObject *pNative)
{
    HeldSet &set = SetOf(kind);
    KSystem::KCriticalSectionLock lock(&set.m_lock);
    set.m_objects.push_back(pNative);
}

void RemoveHeldObject(HeldKind kind, VNNativeObject *pNative)
{
    HeldSet &set = SetOf(kind);
    KSystem::KCriticalSectionLock lock(&set.m_lock);
    // An object that is not in the list is ignored.
    auto it = std::find(set.m_objects.begin(), set.m_objects.end(), pNative);
    if (it != set.m_objects.end())
        set.m_objects.erase(it);
}

bool IsHeldObjectWord(HeldKind kind, uint64_t nWord)
{
    // An entry with no engine object would compare equal to 0, so 0 is refused before the search.
    if (nWord == 0)
        return false;
    HeldSet &set = SetOf(kind);
    KSystem::KCriticalSectionLock lock(&set.m_lock);
    for (VNNativeObject *pNative : set.m_objects)
    {
        if ((uint64_t)(uintptr_t)pNative->GetObject() == nWord)
            return true;
    }
    return false;
}

} // namespace ClassLib
} // namespace Velnor
