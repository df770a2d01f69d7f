// KovaraGL::K3DMeshDataSet: stored meshes as plain named arrays, with their
// self-describing byte block (the raw value of a data parameter) and its
// Base64 text (the value a composition document carries), written into
// vertex buffers as indexed primitive lists.
//
// Byte form (little-endian 32-bit words): a 16-byte header {tag (512, or
// 528 in the records of mesh-editor objects), tag word, payload size
// (total − 16), 0}; the mesh count m and m entries {block offset from byte
// 16, block size}, zero-padded to 16 + T with T = (8m + 19) & ~15; then the
// mesh blocks, each a multiple of 16 bytes.  A block: {kind, name offset,
// word, vertex count v, index count i, index data offset, attribute count
// n}, n entries {type, name offset, data offset, data size}, the mesh name
// and the names of its named blocks (UTF-16, zero-terminated), zero-padded
// to 16 (the header part); the attribute data (positions v × 16 always,
// then normals v × 16, texture coordinates v × 8, colour pairs v × 8 when
// their arrays hold v entries, then each named block with data, padded to
// 4, in name order); the indices when their array holds i entries.
//
// Reading keeps every read inside the data: a table entry outside the
// payload, or a mesh block whose offsets or sizes point outside it, is
// skipped and the other meshes load.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_vector.h"

#include <cstdint>

namespace KovaraGL {

class K3DVertexBufferInterface;

class NSL_EXPORT K3DMeshDataSet
{
public:
    enum : uint32_t
    {
        tagMeshData = 512,
        tagMeshEditor = 528,
    };

    // Attribute types of a mesh block.
    enum : uint32_t
    {
        attributePositions = 0,
        attributeNormals = 1,
        attributeTexCoords = 2,
        attributeColors = 3,
        attributeBlock = 4,
    };

    // One mesh.  Its users fill the arrays directly and then call the set's
    // MarkChanged.  The positions hold v entries; another attribute takes
    // part in the byte form and in WriteToBuffer only when it holds v
    // entries, the indices only when they hold i.
    class NSL_EXPORT Mesh
    {
    public:
        Mesh();
        ~Mesh();
        Mesh(const Mesh &) = delete;
        Mesh &operator=(const Mesh &) = delete;

        // Stores a copy of the bytes under the name, replacing the bytes of
        // a block of that name.  Its index in the sorted map, or -1 when
        // memory could not be had (the map then unchanged).
        int SetBlock(const wchar_t *pwszName, const void *pBytes, uint32_t nBytes);
        void ClearBlocks();
        // The bytes stored under the name, or null.
        const KSystem::KArray<uint8_t> *GetBlock(const wchar_t *pwszName);
        // The same for a record only read.
        const KSystem::KArray<uint8_t> *FindBlock(const wchar_t *pwszName) const;

        // Builds the cached header part and the block size when they are out
        // of date; false when the block would not fit a 32-bit size.
        bool UpdateHeader();

        KSystem::KString m_name;
        uint32_t m_kind = 0;
        uint32_t m_word = 0;
        uint32_t m_vertexCount = 0;
        uint32_t m_indexCount = 0;
        KSystem::KArray<K3DFloatVector4> m_positions;
        KSystem::KArray<K3DFloatVector4> m_normals;
        KSystem::KArray<K2DFloatVector> m_texCoords;
        KSystem::KArray<Color3D> m_colors;
        KSystem::KArray<uint32_t> m_indices;
        // Named blocks, sorted by UTF-16 code units, a prefix first.
        KSystem::KStrSortObjectArray<KSystem::KArray<uint8_t>> m_blocks;
        uint8_t m_headerDirty = 1;
        uint32_t m_blockSize = 0;
        KSystem::KArray<uint8_t> m_header;

    private:
        friend class K3DMeshDataSet;
        // What the cached header lays out, so that writing follows it even
        // when the arrays have changed since.
        uint32_t m_layoutVertices = 0;
        uint32_t m_layoutIndices = 0;
        uint32_t m_layoutFlags = 0;
        bool m_layoutValid = false;
    };

    K3DMeshDataSet();
    ~K3DMeshDataSet();
    K3DMeshDataSet(const K3DMeshDataSet &) = delete;
    K3DMeshDataSet &operator=(const K3DMeshDataSet &) = delete;

    uint32_t GetMeshCount() const { return m_meshes.GetLength(); }
    // Null past the count.
    Mesh *GetMesh(uint32_t i) const { return m_meshes.GetAt(i); }
    // Takes ownership and appends; the mesh's index, or -1 when memory could
    // not be had (the mesh then stays the caller's).
    int AddMesh(Mesh *pMesh);
    // The mesh's index, or -1.
    int FindMesh(const Mesh *pMesh) const;
    void SwapMeshes(uint32_t i, uint32_t j);
    // Deletes the mesh at the index.
    void RemoveMesh(uint32_t i);
    void RemoveAllMeshes();
    // The mesh's arrays or blocks have changed: its header is rebuilt and
    // the text re-encoded when next asked for.  Returns the mesh.
    Mesh *MarkChanged(Mesh *pMesh);

    void GetHeader(uint32_t &tag, uint32_t &tagWord) const
    {
        tag = m_tag;
        tagWord = m_tagWord;
    }
    void SetHeader(uint32_t tag, uint32_t tagWord);
    bool IsModified() const { return m_modified != 0; }

    // The byte form's size, with the table area's size T in nTableSize; 0
    // when the byte form would exceed 2^31 bytes (no document value holds
    // it).
    uint32_t ComputeSize(uint32_t &nTableSize);
    // Writes the byte form into a zero-filled buffer of nSize bytes; false,
    // with nothing written, when nSize or nTableSize is not what
    // ComputeSize gives.
    bool Write(void *pOut, uint32_t nSize, uint32_t nTableSize);
    // Empties the set, then reads a byte form: false for data shorter than
    // 28 bytes, another tag, or data shorter than its payload.
    bool Load(const void *pData, uint32_t nSize);
    // The Base64 text of the byte form, re-encoded when the set has changed.
    // A set too large for one value keeps the previous text and stays
    // modified.
    const wchar_t *GetText();
    // Decodes and loads the text (whatever the result) and keeps it; the
    // next GetText re-encodes the loaded set.
    void SetText(const wchar_t *pwszText);

    // Adds every mesh whose positions hold v entries and whose indices all
    // lie below v as one primitive list of its kind; attributes a mesh lacks
    // are zero.  A mesh whose reservation is refused is skipped.  0, or the
    // first failure of the buffer (the other meshes still written).
    int32_t WriteToBuffer(K3DVertexBufferInterface *pBuffer);

    // The set through a data parameter of a composer property (its
    // GetParameterData and SetParameterData; the property's class lies in a
    // later area, hence the template).  Loading answers what Load answers
    // (false too when the bytes cannot be had); saving answers what
    // SetParameterData answers, 0 when the byte form cannot be made.
    template <class Property> bool LoadFromParameter(Property &property, int nIndex)
    {
        const uint32_t nSize = property.GetParameterData(nullptr, 0, nIndex);
        KSystem::KArray<uint8_t> bytes;
        if (bytes.Resize(nSize) != 0 ||
            (nSize != 0 && property.GetParameterData(bytes.GetBuffer(), nSize, nIndex) != nSize))
        {
            RemoveAllMeshes();
            m_modified = 1;
            return false;
        }
        return Load(bytes.GetBuffer(), nSize);
    }
    template <class Property> uint32_t SaveToParameter(Property &property, int nIndex)
    {
        KSystem::KArray<uint8_t> bytes;
        if (!WriteBytes(bytes))
            return 0;
        return property.SetParameterData(nIndex, bytes.GetBuffer(), bytes.GetLength());
    }
    // The whole byte form into the array; false when it cannot be made.
    bool WriteBytes(KSystem::KArray<uint8_t> &bytes);

protected:
    KSystem::KString m_text;
    uint32_t m_tag = tagMeshData;
    uint32_t m_tagWord = 0;
    KSystem::KObjectArray<Mesh> m_meshes;
    uint8_t m_modified = 1;
};

// The mesh editor's name of a stored mesh.
typedef K3DMeshDataSet::Mesh K3DMeshRecord;

} // namespace KovaraGL
