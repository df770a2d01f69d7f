/*
 * Publishes one device hook pointer atomically, so a record filled before SetDeviceHook is seen
 * complete by whoever gets it from GetDeviceHook.
 */
#include "threed/model/k3d_device_hook.h"

namespace KovaraGL {

namespace {

const K3DDeviceHook *s_pDeviceHook = nullptr;

} // namespace

const K3DDeviceHook *SetDeviceHook(const K3DDeviceHook *pHook)
{
    return __atomic_exchange_n(&s_pDeviceHook, pHook, __ATOMIC_ACQ_REL);
}

const K3DDeviceHook *GetDeviceHook()
{
    return __atomic_load_n(&s_pDeviceHook, __ATOMIC_ACQUIRE);
}

} // namespace KovaraGL
