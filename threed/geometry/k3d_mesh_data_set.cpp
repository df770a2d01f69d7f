/*
 * Keeps a set of meshes and turns it into a byte form, into Base64 text and into primitives of a
 * vertex buffer, and reads the first two back. For writing, UpdateHeader lays out one mesh and
 * caches its header and layout, ComputeSize adds up the blocks, and Write copies the arrays to the
 * places the headers name. Loading checks each block in ReadMesh and drops those that do not hold
 * together. Two marks steer the caching: a mesh's m_headerDirty asks for a new header and the
 * set's m_modified for a new text, so a direct change to a mesh has to be followed by MarkChanged.
 */
#include "threed/geometry/k3d_mesh_data_set.h"

#include "threed/model/k3d_vertex_buffer_interface.h"

#include <cstring>
#include <new>

namespace KovaraGL {

namespace {

// Bits of m_layoutFlags, set for the arrays whose length matched the mesh's counts when its header
// was built. Positions have no bit because they are laid out in any case.
enum : uint32_t
{
    layoutNormals = 1,
    layoutTexCoords = 2,
    layoutColors = 4,
    layoutIndices = 8,
};

// The byte form must fit one document value.
const uint64_t s_maxSize = 0x80000000ull;

// Words are put together byte by byte, low byte first, so the form does not depend on the
// machine's byte order or on alignment.
uint32_t ReadWord(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void WriteWord(uint8_t *p, uint32_t n)
{
    p[0] = (uint8_t)n;
    p[1] = (uint8_t)(n >> 8);
    p[2] = (uint8_t)(n >> 16);
    p[3] = (uint8_t)(n >> 24);
}

void AppendWord(KSystem::KArray<uint8_t> &bytes, uint32_t n)
{
    uint8_t word[4];
    WriteWord(word, n);
    for (uint8_t b : word)
        bytes.Add(b);
}

// Floats and colour words are moved as their stored bits, so every pattern
// (signalling NaNs included) survives a round trip.
template <class T> void WriteElements(uint8_t *p, const T *pElements, uint32_t n)
{
    static_assert(sizeof(T) % 4 == 0);
    for (uint32_t k = 0; k < n; ++k)
    {
        uint32_t words[sizeof(T) / 4];
        std::memcpy(words, &pElements[k], sizeof(T));
        for (uint32_t w = 0; w < sizeof(T) / 4; ++w, p += 4)
            WriteWord(p, words[w]);
    }
}

// Replaces the array by n elements from p and answers false when memory runs out. It does not know
// where the data ends, so the caller has to check the range first.
template <class T> bool ReadElements(KSystem::KArray<T> &array, const uint8_t *p, uint32_t n)
{
    array.RemoveAll();
    if (n == 0)
        return true;
    if (array.Resize(n) != 0)
        return false;
    for (uint32_t k = 0; k < n; ++k)
    {
        uint32_t words[sizeof(T) / 4];
        for (uint32_t w = 0; w < sizeof(T) / 4; ++w, p += 4)
            words[w] = ReadWord(p);
        std::memcpy(&array[k], words, sizeof(T));
    }
    return true;
}

// A zero-terminated UTF-16 name at an offset of a block; false when its
// terminator does not lie inside the block.
bool ReadName(KSystem::KString &name, const uint8_t *pBlock, uint32_t nBlock, uint32_t nOffset)
{
    // The position is kept in 64 bits so that an offset near 2^32 cannot wrap round and pass the
    // test against the block's size.
    uint64_t at = nOffset;
    uint32_t nUnits = 0;
    for (;; ++nUnits, at += 2)
    {
        if (at + 2 > nBlock)
            return false;
        if (pBlock[at] == 0 && pBlock[at + 1] == 0)
            break;
    }
    name.FreeString();
    if (nUnits == 0)
        return true;
    wchar_t *pText = name.LockBuffer((int)nUnits);
    if (pText == nullptr)
        return false;
    for (uint32_t k = 0; k < nUnits; ++k)
        pText[k] = (wchar_t)(pBlock[nOffset + 2 * k] | (pBlock[nOffset + 2 * k + 1] << 8));
    name.UnlockBuffer((int)nUnits);
    return true;
}

void AppendName(KSystem::KArray<uint8_t> &bytes, const KSystem::KString &name)
{
    const wchar_t *p = name.GetBuffer();
    for (uint32_t k = 0; k < name.GetLength(); ++k)
    {
        // Each character is stored as its low 16 bits, low byte first, the order in which ReadName
        // joins them.
        bytes.Add((uint8_t)p[k]);
        bytes.Add((uint8_t)((uint32_t)p[k] >> 8));
    }
    bytes.Add(0);
    bytes.Add(0);
}

// The table is a count word and 8 bytes per mesh, rounded up to 16: (8n + 4 + 15) with the low
// four bits cleared. One mesh takes 16 bytes, two take 32, four take 48.
uint32_t TableSize(uint32_t nMeshes)
{
    return nMeshes == 0 ? 16 : (uint32_t)(((uint64_t)8 * nMeshes + 19) & ~(uint64_t)15);
}

// Reads one mesh block (already known to lie inside the data) into a new
// mesh; null when any offset or size inside it points outside it, or when
// it repeats or lacks an attribute that a written block always carries
// once, so that every mesh read writes back to the same block.
K3DMeshDataSet::Mesh *ReadMesh(const uint8_t *pBlock, uint32_t nBlock)
{
    // A block opens with seven words: kind, name offset, a free word, vertex count, index count,
    // index offset and attribute count. Entries of four words follow: type, name offset, data
    // offset and length. Offsets count from the start of the block.
    if (nBlock < 28)
        return nullptr;
    const uint32_t v = ReadWord(pBlock + 12), i = ReadWord(pBlock + 16);
    const uint32_t nAttributes = ReadWord(pBlock + 24);
    // The product is taken in 64 bits, as a large attribute count would wrap in 32 and seem to
    // fit.
    if (28 + 16 * (uint64_t)nAttributes > nBlock)
        return nullptr;
    // The index range is checked before anything is allocated, and the ReadElements call for the
    // indices below relies on it.
    const uint64_t nIndexEnd = (uint64_t)ReadWord(pBlock + 20) + 4 * (uint64_t)i;
    if (nIndexEnd > nBlock)
        return nullptr;

    K3DMeshDataSet::Mesh *pMesh = new (std::nothrow) K3DMeshDataSet::Mesh;
    if (pMesh == nullptr)
        return nullptr;
    bool ok = ReadName(pMesh->m_name, pBlock, nBlock, ReadWord(pBlock + 4));
    pMesh->m_kind = ReadWord(pBlock);
    pMesh->m_word = ReadWord(pBlock + 8);
    pMesh->m_vertexCount = v;
    pMesh->m_indexCount = i;
    ok = ok && ReadElements(pMesh->m_indices, pBlock + ReadWord(pBlock + 20), i);

    uint32_t nSeen = 0;
    for (uint32_t a = 0; ok && a < nAttributes; ++a)
    {
        const uint8_t *pEntry = pBlock + 28 + 16 * a;
        const uint32_t type = ReadWord(pEntry), nData = ReadWord(pEntry + 8), nLength = ReadWord(pEntry + 12);
        // Bytes per vertex, indexed by attribute type. For these four types the vertex count gives
        // the data size, and the entry's own length is not looked at.
        static const uint32_t s_elementSize[4] = {16, 16, 8, 8};
        if (type <= K3DMeshDataSet::attributeColors)
        {
            // The bit in nSeen catches a second entry of the same type. Either fault rejects the
            // whole mesh, not just the attribute.
            if ((nSeen & (1u << type)) != 0 || (uint64_t)nData + (uint64_t)s_elementSize[type] * v > nBlock)
            {
                ok = false;
                break;
            }
            nSeen |= 1u << type;
            const uint8_t *p = pBlock + nData;
            switch (type)
            {
            case K3DMeshDataSet::attributePositions:
                ok = ReadElements(pMesh->m_positions, p, v);
                break;
            case K3DMeshDataSet::attributeNormals:
                ok = ReadElements(pMesh->m_normals, p, v);
                break;
            case K3DMeshDataSet::attributeTexCoords:
                ok = ReadElements(pMesh->m_texCoords, p, v);
                break;
            default:
                ok = ReadElements(pMesh->m_colors, p, v);
                break;
            }
        }
        else if (type == K3DMeshDataSet::attributeBlock)
        {
            KSystem::KString name;
            if (!ReadName(name, pBlock, nBlock, ReadWord(pEntry + 4)) || (uint64_t)nData + nLength > nBlock)
            {
                ok = false;
                break;
            }
            // A block without data is not part of a mesh.
            if (nLength != 0)
                ok =
                    pMesh->SetBlock(name.GetBuffer() != nullptr ? name.GetBuffer() : L"", pBlock + nData, nLength) >= 0;
        }
        // Other types are not this reader's: skipped.
    }
    // The byte form always carries the positions.
    if (ok && (nSeen & 1) == 0 && v != 0)
        ok = false;
    if (!ok)
    {
        delete pMesh;
        return nullptr;
    }
    // The header is not taken over from the data; the next write lays it out anew.
    pMesh->m_headerDirty = 1;
    return pMesh;
}

} // namespace

// Mesh -----------------------------------------------------------------------

K3DMeshDataSet::Mesh::Mesh() {}

K3DMeshDataSet::Mesh::~Mesh() {}

// Stores a copy of the bytes under the name and answers its index, or -1 on failure. Once SetAs
// succeeds the copy belongs to m_blocks; until then it is deleted here. A size of 0 is accepted
// even with a null pointer, but such a block gets no place in the byte form.
int K3DMeshDataSet::Mesh::SetBlock(const wchar_t *pwszName, const void *pBytes, uint32_t nBytes)
{
    KSystem::KArray<uint8_t> *pCopy = new (std::nothrow) KSystem::KArray<uint8_t>;
    if (pCopy == nullptr)
        return -1;
    if (nBytes != 0 && (pBytes == nullptr || pCopy->Resize(nBytes) != 0))
    {
        delete pCopy;
        return -1;
    }
    if (nBytes != 0)
        std::memcpy(pCopy->GetBuffer(), pBytes, nBytes);
    const int index = m_blocks.SetAs(pwszName, pCopy);
    if (index < 0)
        delete pCopy;
    else
        m_headerDirty = 1;
    return index;
}

void K3DMeshDataSet::Mesh::ClearBlocks()
{
    m_blocks.RemoveAll();
    m_headerDirty = 1;
}

const KSystem::KArray<uint8_t> *K3DMeshDataSet::Mesh::GetBlock(const wchar_t *pwszName)
{
    return m_blocks.GetAs(pwszName);
}

// Answers null when no block has the name.
const KSystem::KArray<uint8_t> *K3DMeshDataSet::Mesh::FindBlock(const wchar_t *pwszName) const
{
    const int index = m_blocks.FindIndex(pwszName);
    return index >= 0 ? m_blocks[(uint32_t)index]->m_value : nullptr;
}

// Lays out the mesh's block as header, positions, optional arrays, named blocks and indices, and
// caches the result for Write. A failure leaves m_headerDirty set, so the next call tries again.
bool K3DMeshDataSet::Mesh::UpdateHeader()
{
    if (m_headerDirty == 0)
        return m_layoutValid;
    const uint32_t v = m_vertexCount, i = m_indexCount;
    uint32_t nFlags = 0;
    // An array takes part when its length equals the count exactly; one of another length is left
    // out of the entries. In a mesh without vertices the empty arrays match and get entries of
    // length 0.
    if (m_normals.GetLength() == v)
        nFlags |= layoutNormals;
    if (m_texCoords.GetLength() == v)
        nFlags |= layoutTexCoords;
    if (m_colors.GetLength() == v)
        nFlags |= layoutColors;
    if (m_indices.GetLength() == i)
        nFlags |= layoutIndices;

    KSystem::KArray<uint8_t> header;
    // d is the running offset from the start of the data. It begins behind the positions, 16 bytes
    // for each vertex.
    uint64_t d = 16 * (uint64_t)v;
    // Entries first with their offsets from the data start; the name words
    // and the header length are filled in once the names are laid out.
    struct Entry
    {
        uint32_t type;
        uint64_t offset, length;
        uint32_t block;
    };
    KSystem::KArray<Entry> entries;
    entries.Add(Entry{attributePositions, 0, 16 * (uint64_t)v, 0});
    const struct
    {
        uint32_t flag, type, size;
    } arrays[] = {{layoutNormals, attributeNormals, 16},
                  {layoutTexCoords, attributeTexCoords, 8},
                  {layoutColors, attributeColors, 8}};
    for (const auto &a : arrays)
        if ((nFlags & a.flag) != 0)
        {
            entries.Add(Entry{a.type, d, (uint64_t)a.size * v, 0});
            d += (uint64_t)a.size * v;
        }
    for (uint32_t j = 0; j < m_blocks.GetLength(); ++j)
    {
        const KSystem::KArray<uint8_t> *pBytes = m_blocks[j]->m_value;
        const uint32_t nLength = pBytes != nullptr ? pBytes->GetLength() : 0;
        // Write skips empty blocks by the same rule and goes through them in the same order; the
        // two loops have to stay in step.
        if (nLength == 0)
            continue;
        entries.Add(Entry{attributeBlock, d, nLength, j});
        // The space is rounded up to whole words while the entry keeps the true length: 5 bytes
        // take up 8.
        d += ((uint64_t)nLength + 3) & ~(uint64_t)3;
    }
    const uint32_t nAttributes = entries.GetLength();

    // The fixed part is filled with zeros first so that the names can be appended behind it and
    // their offsets are known.
    for (uint32_t w = 0; w < 7 + 4 * nAttributes; ++w)
        AppendWord(header, 0);
    // A shorter header means that some bytes could not be added.
    if (header.GetLength() != 28 + 16 * nAttributes)
        return m_layoutValid = false;
    WriteWord(header.GetBuffer(), m_kind);
    // The name is appended next, so the present length is its offset: 28 + 16 = 44 for a mesh with
    // positions alone.
    WriteWord(header.GetBuffer() + 4, header.GetLength());
    AppendName(header, m_name);
    WriteWord(header.GetBuffer() + 8, m_word);
    WriteWord(header.GetBuffer() + 12, v);
    WriteWord(header.GetBuffer() + 16, i);
    WriteWord(header.GetBuffer() + 24, nAttributes);
    for (uint32_t e = 0; e < nAttributes; ++e)
        if (entries[e].type == attributeBlock)
        {
            WriteWord(header.GetBuffer() + 28 + 16 * e + 4, header.GetLength());
            AppendName(header, m_blocks[entries[e].block]->m_key);
        }
    while (header.GetLength() % 16 != 0)
        header.Add(0);
    const uint64_t h = header.GetLength();
    // Space for the indices is counted even when they are not stored. A nameless mesh of 3
    // vertices and 3 indices with positions alone has a header of 46 bytes padded to 48, 48 bytes
    // of positions and 12 of indices: 108, rounded up to 112.
    const uint64_t nBlock = (h + d + 4 * (uint64_t)i + 15) & ~(uint64_t)15;
    if (nBlock >= s_maxSize)
        return m_layoutValid = false;
    WriteWord(header.GetBuffer() + 20, (uint32_t)(h + d));
    // The entries counted from the start of the data; now that the header's length h is final,
    // they are moved to count from the start of the block.
    for (uint32_t e = 0; e < nAttributes; ++e)
    {
        uint8_t *pEntry = header.GetBuffer() + 28 + 16 * e;
        WriteWord(pEntry, entries[e].type);
        WriteWord(pEntry + 8, (uint32_t)(h + entries[e].offset));
        WriteWord(pEntry + 12, (uint32_t)entries[e].length);
    }
    m_header = header;
    if (m_header.GetLength() != header.GetLength())
        return m_layoutValid = false;
    // Write follows these stored counts and not the mesh's present ones, so that header and data
    // agree. The dirty mark is cleared last, after every step that can fail.
    m_blockSize = (uint32_t)nBlock;
    m_layoutVertices = v;
    m_layoutIndices = i;
    m_layoutFlags = nFlags;
    m_headerDirty = 0;
    return m_layoutValid = true;
}

// Set ------------------------------------------------------------------------

K3DMeshDataSet::K3DMeshDataSet() {}

K3DMeshDataSet::~K3DMeshDataSet() {}

// Answers the index, or -1 when the mesh is null or cannot be added; in that case it is not
// deleted here and stays with the caller.
int K3DMeshDataSet::AddMesh(Mesh *pMesh)
{
    if (pMesh == nullptr)
        return -1;
    const int index = m_meshes.Add(pMesh);
    if (index >= 0)
        m_modified = 1;
    return index;
}

int K3DMeshDataSet::FindMesh(const Mesh *pMesh) const
{
    for (uint32_t i = 0; i < m_meshes.GetLength(); ++i)
        if (m_meshes[i] == pMesh)
            return (int)i;
    return -1;
}

void K3DMeshDataSet::SwapMeshes(uint32_t i, uint32_t j)
{
    if (i >= m_meshes.GetLength() || j >= m_meshes.GetLength())
        return;
    Mesh *pMesh = m_meshes[i];
    m_meshes[i] = m_meshes[j];
    m_meshes[j] = pMesh;
    // Blocks are written in the order of the meshes, so a swap changes the text, but each cached
    // header stays valid.
    m_modified = 1;
}

void K3DMeshDataSet::RemoveMesh(uint32_t i)
{
    if (i >= m_meshes.GetLength())
        return;
    m_meshes.RemoveAt(i, 1);
    m_modified = 1;
}

void K3DMeshDataSet::RemoveAllMeshes()
{
    m_meshes.RemoveAll();
    m_modified = 1;
}

// To be called after a mesh's fields or arrays were changed directly. Both marks are needed:
// without the first the old header would be used again, without the second the old text. A null
// mesh marks just the set.
K3DMeshDataSet::Mesh *K3DMeshDataSet::MarkChanged(Mesh *pMesh)
{
    if (pMesh != nullptr)
        pMesh->m_headerDirty = 1;
    m_modified = 1;
    return pMesh;
}

// Load accepts tagMeshData and tagMeshEditor, so the tag has to be one of these for the bytes to
// be read back.
void K3DMeshDataSet::SetHeader(uint32_t tag, uint32_t tagWord)
{
    m_tag = tag;
    m_tagWord = tagWord;
    m_modified = 1;
}

// Answers the size of the whole byte form, or 0 when a mesh is null, cannot be laid out or takes
// the total over the limit. It also refreshes the headers that Write copies. An empty set takes 16
// + 16 = 32 bytes, and the 112-byte mesh worked out in UpdateHeader makes 16 + 16 + 112 = 144.
uint32_t K3DMeshDataSet::ComputeSize(uint32_t &nTableSize)
{
    const uint32_t m = m_meshes.GetLength();
    nTableSize = TableSize(m);
    uint64_t nTotal = 16 + (uint64_t)nTableSize;
    for (uint32_t c = 0; c < m; ++c)
    {
        Mesh *pMesh = m_meshes[c];
        if (pMesh == nullptr || !pMesh->UpdateHeader())
            return 0;
        nTotal += pMesh->m_blockSize;
        if (nTotal > s_maxSize)
            return 0;
    }
    return (uint32_t)nTotal;
}

// The sizes have to be those of a ComputeSize call with no change in between; they are computed
// again and compared. Padding and missing elements are not written, so the caller has to hand over
// a zero-filled buffer.
bool K3DMeshDataSet::Write(void *pOut, uint32_t nSize, uint32_t nTableSize)
{
    uint32_t nTable = 0;
    const uint32_t nExpected = ComputeSize(nTable);
    if (pOut == nullptr || nExpected == 0 || nSize != nExpected || nTableSize != nTable)
        return false;
    uint8_t *pBytes = static_cast<uint8_t *>(pOut);
    const uint32_t m = m_meshes.GetLength();
    WriteWord(pBytes, m_tag);
    WriteWord(pBytes + 4, m_tagWord);
    WriteWord(pBytes + 8, nSize - 16);
    WriteWord(pBytes + 12, 0);
    WriteWord(pBytes + 16, m);
    // Table offsets count from byte 16, where the table itself begins, so the first block's offset
    // equals the table's size.
    uint32_t nCursor = nTable;
    for (uint32_t c = 0; c < m; ++c)
    {
        const Mesh &mesh = *m_meshes[c];
        WriteWord(pBytes + 20 + 8 * c, nCursor);
        WriteWord(pBytes + 24 + 8 * c, mesh.m_blockSize);
        uint8_t *pBlock = pBytes + 16 + nCursor;
        std::memcpy(pBlock, mesh.m_header.GetBuffer(), mesh.m_header.GetLength());
        uint8_t *p = pBlock + mesh.m_header.GetLength();
        // The layout of the cached header is followed; an array that has
        // shrunk since leaves zeros rather than being read past its end.
        const uint32_t v = mesh.m_layoutVertices, flags = mesh.m_layoutFlags;
        auto put = [&](const auto &array, uint32_t nElementSize, bool present) {
            if (!present)
                return;
            const uint32_t n = array.GetLength() < v ? array.GetLength() : v;
            WriteElements(p, array.GetBuffer(), n);
            // The cursor moves on by the full vertex count even when fewer elements were written,
            // which keeps the following arrays at the offsets in the header.
            p += (uint64_t)nElementSize * v;
        };
        put(mesh.m_positions, 16, true);
        put(mesh.m_normals, 16, (flags & layoutNormals) != 0);
        put(mesh.m_texCoords, 8, (flags & layoutTexCoords) != 0);
        put(mesh.m_colors, 8, (flags & layoutColors) != 0);
        uint8_t *const pBlockEnd = pBlock + mesh.m_blockSize;
        for (uint32_t j = 0; j < mesh.m_blocks.GetLength(); ++j)
        {
            const KSystem::KArray<uint8_t> *pData = mesh.m_blocks[j]->m_value;
            const uint32_t nLength = pData != nullptr ? pData->GetLength() : 0;
            // A block may have grown since the header was built, so its length is held against the
            // space left in this mesh's part of the buffer.
            if (nLength == 0 || (uint64_t)nLength > (uint64_t)(pBlockEnd - p))
                continue;
            std::memcpy(p, pData->GetBuffer(), nLength);
            p += ((uint64_t)nLength + 3) & ~(uint64_t)3;
        }
        if ((flags & layoutIndices) != 0)
        {
            const uint32_t i = mesh.m_layoutIndices;
            const uint32_t n = mesh.m_indices.GetLength() < i ? mesh.m_indices.GetLength() : i;
            if ((uint64_t)4 * i <= (uint64_t)(pBlockEnd - p))
                WriteElements(p, mesh.m_indices.GetBuffer(), n);
        }
        nCursor += mesh.m_blockSize;
    }
    return true;
}

// The old meshes go first, so a false answer leaves an empty set with its former tag. True means
// that the leading words were accepted; blocks that cannot be read are passed over, and later
// meshes then move to lower indices.
bool K3DMeshDataSet::Load(const void *pData, uint32_t nSize)
{
    m_meshes.RemoveAll();
    m_modified = 1;
    const uint8_t *pBytes = static_cast<const uint8_t *>(pData);
    // The least size is 28 bytes: four leading words, the mesh count and one table entry.
    if (pBytes == nullptr || nSize <= 27)
        return false;
    const uint32_t tag = ReadWord(pBytes), nPayload = ReadWord(pBytes + 8);
    if ((tag != tagMeshData && tag != tagMeshEditor) || (uint64_t)nPayload + 16 > nSize)
        return false;
    m_tag = tag;
    m_tagWord = ReadWord(pBytes + 4);
    const uint32_t m = ReadWord(pBytes + 16);
    for (uint32_t c = 0; c < m; ++c)
    {
        // The table is read only as far as the data holds it.
        const uint64_t nEntry = 20 + 8 * (uint64_t)c;
        if (nEntry + 8 > nSize)
            break;
        const uint32_t nOffset = ReadWord(pBytes + nEntry), nBlock = ReadWord(pBytes + nEntry + 4);
        // The offset counts from byte 16, and the block has to end inside the payload, which may
        // be shorter than the data handed in.
        if ((uint64_t)nOffset + nBlock > nPayload)
            continue;
        Mesh *pMesh = ReadMesh(pBytes + 16 + nOffset, nBlock);
        // The set takes over the mesh when it is added; otherwise it has to be deleted here.
        if (pMesh != nullptr && m_meshes.Add(pMesh) < 0)
            delete pMesh;
    }
    return true;
}

bool K3DMeshDataSet::WriteBytes(KSystem::KArray<uint8_t> &bytes)
{
    uint32_t nTable = 0;
    const uint32_t nSize = ComputeSize(nTable);
    bytes.Resize(0);
    if (nSize == 0 || bytes.Resize(nSize) != 0)
        return false;
    // Write leaves gaps untouched, so clearing them first makes equal sets give equal bytes.
    std::memset(bytes.GetBuffer(), 0, nSize);
    return Write(bytes.GetBuffer(), nSize, nTable);
}

// Encodes again when something has changed, else answers the kept text. If the set cannot be
// written, the previous text is returned and m_modified stays set, so the next call tries again.
// The pointer leads into m_text and must not be kept across changes to the set.
const wchar_t *K3DMeshDataSet::GetText()
{
    if (m_modified != 0)
    {
        uint32_t nTable = 0;
        const uint32_t nSize = ComputeSize(nTable);
        KSystem::KArray<uint8_t> bytes;
        // The buffer is taken rounded up to 8 bytes, zero-filled.
        if (nSize != 0 && bytes.Resize((nSize + 7) & ~7u) == 0 && Write(bytes.GetBuffer(), nSize, nTable))
        {
            KSystem::KString text;
            KSystem::KString::EncodeBase64(bytes.GetBuffer(), text, nSize);
            if (text.GetLength() != 0)
            {
                m_text = text;
                // The mark is cleared when the copy has its full length; a copy cut short is made
                // again at the next call.
                if (m_text.GetLength() == text.GetLength())
                    m_modified = 0;
            }
        }
    }
    const wchar_t *pText = m_text.GetBuffer();
    return pText != nullptr ? pText : L"";
}

void K3DMeshDataSet::SetText(const wchar_t *pwszText)
{
    KSystem::KArray<uint8_t> bytes;
    KSystem::KString::DecodeBase64(bytes, pwszText != nullptr ? pwszText : L"");
    // The result is not looked at: text that is no mesh data leaves the set empty.
    Load(bytes.GetBuffer(), bytes.GetLength());
    m_text = pwszText != nullptr ? pwszText : L"";
    // With the mark set, the next GetText encodes the loaded meshes and answers the given text
    // just when that fails.
    m_modified = 1;
}

// Records each mesh as one primitive, straight from its arrays and without the cached headers. A
// mesh that fails does not stop the others, and the first error is the one answered.
int32_t K3DMeshDataSet::WriteToBuffer(K3DVertexBufferInterface *pBuffer)
{
    if (pBuffer == nullptr)
        return 1;
    int32_t nResult = 0;
    for (uint32_t c = 0; c < m_meshes.GetLength(); ++c)
    {
        const Mesh *pMesh = m_meshes[c];
        if (pMesh == nullptr)
            continue;
        const uint32_t v = pMesh->m_vertexCount, i = pMesh->m_indexCount;
        // Without a position for every vertex there is nothing to draw, so the mesh is skipped and
        // does not count as an error.
        if (pMesh->m_positions.GetLength() != v)
            continue;
        // Every index the renderers will follow must lie inside the vertex
        // arrays: stored indices are tested, and indices that are not
        // stored come out as 0.
        const bool bIndices = pMesh->m_indices.GetLength() == i;
        // Indices that come out as 0 need a vertex 0, so a mesh with indices but no vertices is
        // left out.
        bool bInside = i == 0 || v != 0;
        for (uint32_t k = 0; bInside && bIndices && k < i; ++k)
            bInside = pMesh->m_indices[k] < v;
        if (!bInside)
            continue;

        const int32_t kind = (int32_t)pMesh->m_kind;
        K3DVertexBufferInterface::PrimitiveBuffer arrays{};
        const int32_t nReserved = pBuffer->AllocatePrimitiveBuffer(arrays, kind, i, v);
        if (nReserved != 0)
        {
            if (nResult == 0)
                nResult = nReserved;
            continue;
        }
        // A reservation that succeeded without the arrays it needs is given back before going on.
        if ((v != 0 && arrays.pvVertex == nullptr) || (i != 0 && arrays.pIndexedList == nullptr))
        {
            pBuffer->FreePrimitiveBuffer(arrays);
            if (nResult == 0)
                nResult = 1;
            continue;
        }
        std::memcpy(arrays.pvVertex, pMesh->m_positions.GetBuffer(), (size_t)v * sizeof(K3DFloatVector4));
        // Copies an array that has one element per vertex and otherwise writes default elements,
        // so that no reserved slot stays unset. An array the buffer did not supply is passed over.
        auto fill = [v](auto *pDst, const auto &array) {
            if (pDst == nullptr || v == 0)
                return;
            if (array.GetLength() == v)
                std::memcpy(pDst, array.GetBuffer(), (size_t)v * sizeof(*pDst));
            else
                for (uint32_t k = 0; k < v; ++k)
                    pDst[k] = {};
        };
        fill(arrays.pvNormal, pMesh->m_normals);
        fill(arrays.pvUVMap, pMesh->m_texCoords);
        fill(arrays.pColor, pMesh->m_colors);
        if (i != 0)
        {
            if (bIndices)
                std::memcpy(arrays.pIndexedList, pMesh->m_indices.GetBuffer(), (size_t)i * sizeof(uint32_t));
            else
                std::memset(arrays.pIndexedList, 0, (size_t)i * sizeof(uint32_t));
        }
        const int32_t nAdded = pBuffer->AddPrimitiveBuffer(nullptr, 0, kind, arrays, i, v);
        if (nAdded != 0 && nResult == 0)
            nResult = nAdded;
    }
    return nResult;
}

} // namespace KovaraGL
