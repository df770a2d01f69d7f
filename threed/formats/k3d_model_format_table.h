// The table of model file formats the model buffer chooses a loader from:
// per row the loader's index for K3DModelLoaderInterface::CreateLoader, the
// file extensions (without the dot) and the MIME type.  Texts are compared
// case-blind (only 'a' to 'z' folded).
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

namespace KovaraGL {

struct K3DModelFormatEntry
{
    int32_t nLoaderIndex;
    // At most eight extensions, ended by a null entry.
    const wchar_t *pwszExtensions[9];
    const wchar_t *pwszMIMEType;
};

constexpr uint32_t k3dModelFormatCount = 4;
NSL_EXPORT extern const K3DModelFormatEntry k3dModelFormatTable[k3dModelFormatCount];

// The loader index of the first row (rows and extensions in order) holding
// the extension, or of the first row of the MIME type; -1 when none does
// (and for a null text).
NSL_EXPORT int32_t k3dFindModelFormatByExtension(const wchar_t *pwszExtension);
NSL_EXPORT int32_t k3dFindModelFormatByMIMEType(const wchar_t *pwszMIMEType);
// The extension of the path's file name: the text after the last '.' that
// follows the last '/' or '\'; empty when there is none (and for null).
NSL_EXPORT const wchar_t *k3dModelPathExtension(const wchar_t *pwszPath);

} // namespace KovaraGL
