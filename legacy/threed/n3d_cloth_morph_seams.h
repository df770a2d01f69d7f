// Test seam of the cloth morphs: the maker of the simulation object that
// Bind uses.  Private to the cloth morphs and their tests.
#pragma once

#include "base/nsl_export.h"

struct NGL_CLOTH_MODEL_MORPH;

namespace N3DClothMorphSeams {

// Replaces nglCreateClothModelMorph in Bind; null restores it.
typedef NGL_CLOTH_MODEL_MORPH *(*Factory)(void *pContext);
NSL_EXPORT void SetFactory(Factory pfnFactory, void *pContext);

} // namespace N3DClothMorphSeams
