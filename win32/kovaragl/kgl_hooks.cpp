/*
 * Gives the system library its window layer hook, from a static object's constructor and on each
 * direct call.
 */
#include "win32/kovaragl/kgl_hooks.h"

#include "common/kovaragl/kgl_abstract_window.h"
#include "win32/kovara/ksys_message_box.h"

namespace KovaraGL {

namespace {

struct GraphicsRegistration
{
    GraphicsRegistration() { InstallHooks(); }
} s_registration;

} // namespace

void InstallHooks()
{
    KSystem::SetWindowLayerHook(WindowLayerHook());
}

} // namespace KovaraGL
