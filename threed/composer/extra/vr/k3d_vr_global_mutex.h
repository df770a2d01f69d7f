// Scoped hold of the engine-wide sharable mutex, under which the VR
// classes recentre, save the camera and pick panels (the sprite trees'
// lock, so a panel's sprite cannot change meanwhile).
#pragma once

#include "win32/kovara/ksys_synchronism.h"

namespace KovaraGL {

class K3DVRGlobalMutexHold
{
public:
    K3DVRGlobalMutexHold() { KSystem::LockGlobalMutex(-1); }
    ~K3DVRGlobalMutexHold() { KSystem::UnlockGlobalMutex(); }
    K3DVRGlobalMutexHold(const K3DVRGlobalMutexHold &) = delete;
    K3DVRGlobalMutexHold &operator=(const K3DVRGlobalMutexHold &) = delete;
};

} // namespace KovaraGL
