/*
 * Returns the system library's global language target as a plain int.
 */
#include "common/calvoria/cgl_language.h"

#include "win32/kovara/ksys_startup.h"

namespace CalvoriaGL {

int GetTargetLanguage()
{
    return (int)KSystem::g_languageTarget;
}

} // namespace CalvoriaGL
