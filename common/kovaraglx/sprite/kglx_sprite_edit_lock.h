// The edit sprite's lock for a scope, shared by the edit's source files:
// the sprite lock taken with the edit's source tag and the line, so that a
// time-out report names where it waited.
#pragma once

#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"

#define KGLX_EDIT_LOCK()                                                                                               \
    ::KovaraGL::SpriteLockHold holdEditLock(this, "common/kovaraglx/sprite/kglx_sprite_edit", __LINE__)
