// Helpers shared by the generator controllers of this area: the composer of
// a controller's item, the atlas rectangle of an image asset, the two-double
// raw parameters, the primitive reservation with its caps and a triangle
// list's vertex writer.
#pragma once

#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/math/k3d_vector.h"
#include "threed/model/k3d_vertex_buffer_interface.h"

#include <cstdint>

namespace KovaraGL {

class K3DModelBuffer;

namespace generator_support {

// The composer of the item the controller is attached to, when the item
// belongs to a composition; else null.
K3DSceneComposer *ComposerOf(const K3DSceneComposer::Controller *pController);

// The atlas rectangle (x, y, width, height) of the named image asset: an
// empty name gives (0, 0, 1, 1); without item, composition, composer or an
// image asset of that name the rectangle stays; an image that cannot give
// its rectangle (current frame) gives (0, 0, 1, 1).
void ResolveAtlasRect(const K3DSceneComposer::Controller *pController, const KSystem::KString &strName,
                      int32_t rect[4]);

// The names of the composer's image assets; false without composer.
bool EnumerateImageAssets(const K3DSceneComposer::Controller *pController,
                          KSystem::KObjectArray<KSystem::KString> &options);

// Two doubles as a 16-byte raw parameter: 16 with no buffer or size 0,
// 16 copied for size 16, else 0.
uint32_t GetPairData(const K2DVector &v, void *pBuffer, uint32_t nSize);
// Exactly 16 bytes are taken (16), anything else is refused (0).
uint32_t SetPairData(K2DVector &v, const void *pData, uint32_t nSize);

// Reserves one primitive of the counts when they fit the primitive caps:
// 0 with the arrays, 1 above the caps (nothing reserved), else the
// buffer's refusal (nothing to end).
int32_t ReservePrimitive(K3DVertexBufferInterface *pBuffer, K3DVertexBufferInterface::PrimitiveBuffer &arrays,
                         int32_t nType, uint64_t nIndices, uint64_t nVertices);

// A four-float vector of a point or direction, the fourth float 0.
inline K3DFloatVector4 Point4(double x, double y, double z)
{
    return K3DFloatVector4(x, y, z, 0.0);
}

// Whether first .. first + count lies within an array of the length (a
// model mesh's run in the model's shared arrays).
inline bool RunFits(int32_t iFirst, uint32_t nCount, uint32_t nLength)
{
    return iFirst >= 0 && (uint64_t)(uint32_t)iFirst + nCount <= nLength;
}

// Appends the mesh group names of the model (those of the model it shares
// its data with); nothing without a model.
void AppendMeshGroupNames(K3DModelBuffer *pModel, KSystem::KObjectArray<KSystem::KString> &options);

// The item's text of an option index (null outside the list); and the
// index of an exact text (false, the index unchanged, for any other).
const wchar_t *OptionText(const wchar_t *const *ppOptions, int nCount, int32_t nIndex);
bool TakeOption(const wchar_t *const *ppOptions, int nCount, const wchar_t *pwszText, int32_t &nIndex);
void AppendOptions(const wchar_t *const *ppOptions, int nCount, KSystem::KObjectArray<KSystem::KString> &options);

} // namespace generator_support

} // namespace KovaraGL
