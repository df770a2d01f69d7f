// The engine's user-interface language as the scenario runtime reads it
// (0 Japanese, 1 English); the Windows half reads the system's setting.
#pragma once

#include "base/nsl_export.h"

namespace CalvoriaGL {

enum : int
{
    languageJapanese = 0,
    languageEnglish = 1,
};

NSL_EXPORT int GetTargetLanguage();

} // namespace CalvoriaGL
