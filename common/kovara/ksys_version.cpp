/*
 * Defines the version word 0x40006 (major 4, minor 6) and its matching text.
 */
#include "common/kovara/ksys_version.h"

namespace KSystem {

const uint32_t nolvix4_version = 0x40006;
const char *const nolvix4_version_name = "Nolvix 4.06";

} // namespace KSystem
