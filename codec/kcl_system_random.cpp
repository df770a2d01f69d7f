/*
 * Turns the status of the bcrypt call into 0 or 1; a zero count succeeds without calling it.
 */
#include "codec/kcl_system_random.h"

#include "base/nsl_win32.h"

#include <bcrypt.h>

namespace KovaraCL {

int FillSystemRandom(void *pBytes, uint32_t nBytes)
{
    if (nBytes == 0)
        return 0;
    return ::BCryptGenRandom(nullptr, static_cast<PUCHAR>(pBytes), nBytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0
               ? 0
               : 1;
}

} // namespace KovaraCL
