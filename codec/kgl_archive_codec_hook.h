// The record of the system library's archive codec hook that the codec
// fills: archive layers, the Crypt32 writer and the CRC-32.
#pragma once

#include "base/nsl_export.h"

namespace KSystem {
struct KArchiveCodecHook;
}

namespace Qorda {

NSL_EXPORT const KSystem::KArchiveCodecHook *ArchiveCodecHook();

} // namespace Qorda
