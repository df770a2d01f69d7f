/*
 * Defines the progress interface's runtime class record, based on NSLObject.
 */
#include "common/kovara/ksys_progressive_user_interface.h"

namespace KSystem {

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KProgressiveUserInterface, NSLObject)

} // namespace KSystem
