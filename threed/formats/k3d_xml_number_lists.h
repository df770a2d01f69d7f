// The number-list texts of the XML model file: reals in the file's own
// scientific form, indices nine to a line, colour words in hexadecimal,
// the list readers (white-space separated values, reading stops at the
// first text that is no such value; what is not read stays as the caller
// left it) and the 16-real matrix text.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_string.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_matrix.h"

#include <cstdint>

namespace KovaraGL {

// Each float as s x m with 8 fraction digits, m in [1, 10) (or 0), and
// "e+E"/"e-E" for a non-zero exponent: 150 is "1.50000000e+2".  A space
// before every value that does not start a line, a line feed after every
// perLine-th (0: one line).
NSL_EXPORT void FormatFloatList(KSystem::KString &strText, const float *pValues, uint32_t nCount, uint32_t nPerLine);
// Decimal indices, a line feed after every 9th, a space after the others.
NSL_EXPORT void FormatIndexList(KSystem::KString &strText, const uint32_t *pIndices, uint32_t nCount);
// Per colour its two words in upper-case hexadecimal of at least 6 digits,
// a space between them; a line feed after every 4th colour, else a space.
NSL_EXPORT void FormatColorList(KSystem::KString &strText, const Color3D *pColors, uint32_t nCount);

// The values read (at most nCount).
NSL_EXPORT uint32_t ReadFloatList(const wchar_t *pwszText, float *pValues, uint32_t nCount);
// Integers, the low 32 bits kept.
NSL_EXPORT uint32_t ReadIntegerList(const wchar_t *pwszText, uint32_t *pValues, uint32_t nCount);
// Hexadecimal numbers without prefix, the low 32 bits kept.
NSL_EXPORT uint32_t ReadHexList(const wchar_t *pwszText, uint32_t *pValues, uint32_t nCount);

// Sixteen reals row by row; the identity when fewer than 16 read.
NSL_EXPORT K4DFloatMatrix ReadMatrixText(const wchar_t *pwszText);

} // namespace KovaraGL
