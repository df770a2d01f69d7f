// What the sources of the glTF importer share beside its public header:
// the glTF library's declarations, the image loader compiled with the
// image decoder (k3d_gltf_library.cpp), the accessor bounds check and the
// name conversion.  Only the importer's own sources include it.
#pragma once

#include "base/nsl_heap.h"
#include "common/kovara/ksys_string.h"
#include "threed/formats/k3d_model_gltf_importer.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

// Every source that sees the library's declarations sees them with the
// same choices (the class's default members depend on them).
#ifndef TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE
#endif
#ifndef TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#endif
#ifndef TINYGLTF_NO_FS
#define TINYGLTF_NO_FS
#endif
#include <tiny_gltf.h>

namespace KovaraGL {

// The importer's image loader: decodes with the file's own component count
// at 8 bits, after checking that an image read from a buffer view lies
// inside its buffer and that its size stays within the engine's image caps.
// A refused or undecodable image is left without pixels and the parse goes
// on; user data is the document being filled.
bool k3dGltfLoadImage(tinygltf::Image *pImage, const int iImage, std::string *pErr, std::string *pWarn, int nReqWidth,
                      int nReqHeight, const unsigned char *pBytes, int nBytes, void *pUserData);

// The bytes of a view when view offset + view length fit the buffer (64-bit
// arithmetic); null otherwise (a bad buffer or view index as well).
const uint8_t *k3dGltfViewBytes(const tinygltf::Model &document, int32_t iView, uint64_t &nLength);

// UTF-8 to UTF-16, a leading byte-order mark skipped.
KSystem::KString k3dGltfName(const std::string &utf8);

// The tables whose numbered names keep a counter.
enum : int
{
    k3dGltfBoneNames = 0,
    k3dGltfMeshNames = 1,
    k3dGltfMorphNames = 2,
    k3dGltfBlendShapeNames = 3,
    k3dGltfAnimationNames = 4,
    k3dGltfNameTableCount = 5,
};

// An accessor's elements once they are known to lie inside its view and
// buffer: the first element, the count, the stride and the kinds.
struct K3DGltfElements
{
    const uint8_t *pFirst = nullptr;
    uint32_t nCount = 0;
    uint32_t nStride = 0;
    uint32_t nComponents = 0;
    int componentType = 0;
    int type = 0;
};

// The accessor's elements when view offset + view length <= buffer size
// and accessor offset + (count - 1) x stride + element size <= view length
// (64-bit; count 0 always fits), with the library's stride not negative.
bool k3dGltfAccessorElements(const tinygltf::Model &document, int32_t accessor, K3DGltfElements &out);

// The elements of a FLOAT accessor of VEC3 or VEC4 (the vector readers'
// kinds), and their copy as vectors with w = 0, a VEC4 divided by its
// non-zero w (pOut holds e.nCount vectors).
bool k3dGltfVectorElements(const tinygltf::Model &document, int32_t accessor, K3DGltfElements &out);
void k3dGltfCopyVectors(const K3DGltfElements &e, K3DFloatVector4 *pOut);
// The same for texture coordinates (FLOAT VEC2, as they stand or each
// component times its scale) and for indices (any integer kind, the first component of each
// element; nSize its bytes): the index copy answers the largest index it
// wrote (0 for none), so that the caller checks them against the vertices
// without another pass.
bool k3dGltfPairElements(const tinygltf::Model &document, int32_t accessor, K3DGltfElements &out);
void k3dGltfCopyPairs(const K3DGltfElements &e, K2DFloatVector *pOut);
void k3dGltfCopyScaledPairs(const K3DGltfElements &e, K2DFloatVector *pOut, float fpScaleX, float fpScaleY);
bool k3dGltfIndexElements(const tinygltf::Model &document, int32_t accessor, K3DGltfElements &out, uint32_t &nSize);
uint32_t k3dGltfCopyIndices(const K3DGltfElements &e, uint32_t nSize, uint32_t *pOut);

// The elements of a FLOAT VEC4 accessor (weights), and those of a VEC4
// accessor of an integer kind (joints; nSize the bytes of a component).
bool k3dGltfWeightElements(const tinygltf::Model &document, int32_t accessor, K3DGltfElements &out);
bool k3dGltfJointElements(const tinygltf::Model &document, int32_t accessor, K3DGltfElements &out, uint32_t &nSize);

// Element v's four components of weight or joint elements (v < count).
// The file's numbers are little-endian, as the engine's processor's are.
inline void k3dGltfWeightsAt(const K3DGltfElements &e, uint32_t v, float out[4])
{
    std::memcpy(out, e.pFirst + static_cast<size_t>(v) * e.nStride, 4 * sizeof(float));
}
template <uint32_t N> inline void k3dGltfJointsAt(const K3DGltfElements &e, uint32_t v, uint32_t out[4])
{
    const uint8_t *p = e.pFirst + static_cast<size_t>(v) * e.nStride;
    if (N == 1)
    {
        for (uint32_t c = 0; c < 4; ++c)
            out[c] = p[c];
    }
    else if (N == 2)
    {
        uint16_t u[4];
        std::memcpy(u, p, sizeof(u));
        for (uint32_t c = 0; c < 4; ++c)
            out[c] = u[c];
    }
    else
        std::memcpy(out, p, 4 * sizeof(uint32_t));
}

// n elements from the engine's raw allocator, not cleared: for buffers
// that are written whole before they are read (a growable array would
// first zero-fill them).  Null after a failed Allocate.
template <class T> class K3DGltfScratch
{
public:
    K3DGltfScratch() = default;
    K3DGltfScratch(const K3DGltfScratch &) = delete;
    K3DGltfScratch &operator=(const K3DGltfScratch &) = delete;
    ~K3DGltfScratch() { nsl_stub_free(m_p); }
    // False when the memory cannot be had (or n elements pass 32 bits of
    // bytes); the old block is freed either way.
    bool Allocate(uint64_t n)
    {
        nsl_stub_free(m_p);
        m_p = nullptr;
        const uint64_t nBytes = (n == 0 ? 1 : n) * sizeof(T);
        if (nBytes > 0xFFFFFFFFull)
            return false;
        m_p = static_cast<T *>(nsl_stub_malloc(static_cast<size_t>(nBytes)));
        return m_p != nullptr;
    }
    T *Get() const { return m_p; }
    void Release()
    {
        nsl_stub_free(m_p);
        m_p = nullptr;
    }

private:
    T *m_p = nullptr;
};

// What the importer keeps for one build beside its records.
struct K3DModelGLTFImporter::BuildIndex
{
    // Filled once the node walk is over: node records do not change after
    // it, so the first record of a bone or of an engine mesh name is fixed.
    bool bReady = false;
    std::unordered_map<const K3DModelBoneSpace *, NodeRecord *> boneRecords;
    std::unordered_map<std::wstring, std::pair<NodeRecord *, int32_t>> meshRecords;
    // The last number taken per base name, per table: nothing is removed
    // during a build, so the numbers below it stay taken.
    std::map<std::wstring, int> counters[k3dGltfNameTableCount];

    // A block of at least nBytes (not cleared) for arrays that live until
    // the model has copied them; the same block serves every request, so
    // what it held before is gone.  LoadModel first reads a file that does
    // not lie in memory into it: the document keeps its own copy, and the
    // pages are already there.
    // Null when the memory cannot be had.
    uint8_t *Scratch(uint64_t nBytes)
    {
        if (scratch.Get() == nullptr || nBytes > nScratchBytes)
        {
            nScratchBytes = 0;
            if (!scratch.Allocate(nBytes))
                return nullptr;
            nScratchBytes = nBytes;
        }
        return scratch.Get();
    }
    void ReleaseScratch()
    {
        scratch.Release();
        nScratchBytes = 0;
    }
    K3DGltfScratch<uint8_t> scratch;
    uint64_t nScratchBytes = 0;
};

// Text pieces: the units of a string, base + text, base + decimal k.
std::wstring k3dGltfWide(const KSystem::KString &text);
KSystem::KString k3dGltfJoin(const KSystem::KString &base, const wchar_t *pwszText);
KSystem::KString k3dGltfNumbered(const KSystem::KString &base, int k);

// A row-major 4x4 matrix's translation column and upper-left 3x3, both
// divided by element 15.
K3DVector k3dGltfTranslationOf(const double m[16]);
K3DMatrix k3dGltfLinearOf(const double m[16]);

// Whether the index lies in [0, count).
inline bool k3dGltfIndexIn(int64_t index, size_t count)
{
    return index >= 0 && static_cast<uint64_t>(index) < static_cast<uint64_t>(count);
}

} // namespace KovaraGL
