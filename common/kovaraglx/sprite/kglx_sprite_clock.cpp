/*
 * Reads the time through one atomic function pointer, loaded afresh for each call, so that a
 * replacement made on one thread is seen whole by readers on others.
 */
#include "common/kovaraglx/sprite/kglx_sprite_clock.h"

#include "common/kovara/ksys_millisecond_clock.h"

#include <atomic>

namespace KovaraGL {

namespace {

uint64_t SystemMilliseconds()
{
    return KSystem::GetMilliseconds();
}

std::atomic<KGLSpriteClockFunction> g_pfnSpriteClock{&SystemMilliseconds};

} // namespace

uint64_t KGLSpriteMilliseconds()
{
    return g_pfnSpriteClock.load()();
}

KGLSpriteClockFunction SetSpriteClock(KGLSpriteClockFunction pfnClock)
{
    return g_pfnSpriteClock.exchange(pfnClock != nullptr ? pfnClock : &SystemMilliseconds);
}

} // namespace KovaraGL
