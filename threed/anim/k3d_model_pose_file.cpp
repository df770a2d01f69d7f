// The pose binary file: the header, the five sections and their entries.
#include "threed/anim/k3d_model_pose.h"

#include "base/nsl_little_endian.h"
#include "codec/ksys_chunk_file.h"
#include "common/kovara/ksys_status.h"
#include "threed/anim/k3d_anim_limits.h"
#include "threed/anim/k3d_pose_chunk_io.h"
#include "threed/anim/k3d_pose_transform.h"
#include "threed/formats/k3d_chunk_io.h"
#include "threed/formats/k3d_string_list_chunk.h"

#include <cstring>

namespace KovaraGL {

namespace {

using namespace ChunkIO;

// Reads and writes a pose as nested chunks: five sections, four of which hold a list of strings
// followed by entries that refer to those strings by index. ReadChunks takes the sections in
// whatever order they come and hands each to its reader, while WriteChunks emits them in one fixed
// order. Joints and mesh selectors use their table position as the name index; morphs and material
// selectors collect their strings in a pool before the first entry is written. Readers and writers
// agree only through byte offsets, sizes and chunk ids, so a change on one side needs its twin on
// the other.
constexpr uint32_t kPoseFileVersion = 0x03001300;
constexpr const char *kPoseFileDescription = "Nolvix4 pose binary file";
// The fields of StoreParams end at byte 188 (the matrix at 124 plus 64) and a zero word fills the
// record to 192. StoreParams writes that many bytes without checking, so its callers must provide
// the room.
constexpr uint32_t kParamsSize = 192;
// The shorter record ends right after m_zRotation (104 + 8 = 112). The blend, the flags and the
// original matrix are not in it and keep the defaults laid into the block beforehand.
constexpr uint32_t kOlderParamsSize = 112;
// Set in a joint's flag word when a size word stands before the params. Without it, ReadJoints
// takes the 112-byte record. Bit 0 of the same word is the disabled flag.
constexpr uint32_t kJointSizedParams = 0x8000;

// Takes 24 bytes, the element size that the offset and zoom tracks pass to WriteTrack and
// ReadArray.
void PutVector(uint8_t *p, const K3DVector &v)
{
    PutF64(p, v.x);
    PutF64(p + 8, v.y);
    PutF64(p + 16, v.z);
}
K3DVector GetVector(const uint8_t *p)
{
    return K3DVector(GetF64(p), GetF64(p + 8), GetF64(p + 16));
}
// The order in the file is w, x, y, z, 32 bytes in total. GetQuaternion passes the doubles to the
// constructor in the same order, so the two must change together.
void PutQuaternion(uint8_t *p, const K3DQuaternion &q)
{
    PutF64(p, q.w);
    PutF64(p + 8, q.x);
    PutF64(p + 16, q.y);
    PutF64(p + 24, q.z);
}
K3DQuaternion GetQuaternion(const uint8_t *p)
{
    return K3DQuaternion(GetF64(p), GetF64(p + 8), GetF64(p + 16), GetF64(p + 24));
}
// Sixteen floats, row by row, in 64 bytes: i = 6 takes m[1][2] and lands at byte 24. Matrices are
// kept in single precision, unlike the vectors and quaternions.
void PutFloatMatrix(uint8_t *p, const K4DFloatMatrix &m)
{
    for (int i = 0; i < 16; ++i)
        PutF32(p + 4 * i, m.m[i / 4][i % 4]);
}
K4DFloatMatrix GetFloatMatrix(const uint8_t *p)
{
    K4DFloatMatrix m;
    for (int i = 0; i < 16; ++i)
        m.m[i / 4][i % 4] = GetF32(p + 4 * i);
    return m;
}

// The offsets are the file layout and must match LoadParams one for one: 32 bytes of rotation,
// three vectors of 24 from byte 32, two doubles from 104, the flags at 120 and the matrix at 124.
// ReadJoints also uses this to lay default values under the bytes it reads.
void StoreParams(uint8_t *p, const K3DPoseJointTransform &params)
{
    PutQuaternion(p, params.m_rotation);
    PutVector(p + 32, params.m_zoom);
    PutVector(p + 56, params.m_offset);
    PutVector(p + 80, params.m_boneHandle);
    PutF64(p + 104, params.m_zRotation);
    PutF64(p + 112, params.m_physBlend);
    nsl::PutU32(p + 120, params.m_flags);
    PutFloatMatrix(p + 124, params.m_originalMatrix);
    nsl::PutU32(p + 188, 0);
}
// Decodes the full layout whatever size the file gave, so the block must be filled completely
// beforehand. The closing word at 188 is not looked at.
void LoadParams(K3DPoseJointTransform &params, const uint8_t *p)
{
    params.m_rotation = GetQuaternion(p);
    params.m_zoom = GetVector(p + 32);
    params.m_offset = GetVector(p + 56);
    params.m_boneHandle = GetVector(p + 80);
    params.m_zRotation = GetF64(p + 104);
    params.m_physBlend = GetF64(p + 112);
    params.m_flags = nsl::GetU32(p + 120);
    params.m_originalMatrix = GetFloatMatrix(p + 124);
}

// The unnormalised rotation matrix of the quaternion, row by row.
void RotationRows(double rows[9], const K3DQuaternion &q)
{
    // Nothing divides by the squared length, so a quaternion of length 2 gives rows scaled by 4.
    // For a quarter turn about z, w and z are about 0.7071, which makes rows[0] 0, rows[1] -1,
    // rows[3] 1 and rows[8] 1.
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    rows[0] = w * w + x * x - y * y - z * z;
    rows[1] = 2 * (x * y - w * z);
    rows[2] = 2 * (x * z + w * y);
    rows[3] = 2 * (x * y + w * z);
    rows[4] = w * w - x * x + y * y - z * z;
    rows[5] = 2 * (y * z - w * x);
    rows[6] = 2 * (x * z - w * y);
    rows[7] = 2 * (y * z + w * x);
    rows[8] = w * w - x * x - y * y + z * z;
}

// Whether n elements of the size lie in the chunk's rest and within the cap.
bool ElementsFit(Chunks *pChunks, uint64_t n, uint32_t nSize, uint64_t nCap)
{
    // The cap is tested first, so with a 32-bit cap the 64-bit product cannot wrap. Callers that
    // pass ~0u rely on the chunk's rest alone to bound the count.
    return n <= nCap && n * nSize <= BytesLeft(pChunks);
}

// Reads n elements of the size (known to lie in the chunk) and hands each
// to the decoder with its index.
template <class Decode> void ReadElements(Chunks *pChunks, uint32_t n, uint32_t nSize, Decode decode)
{
    uint8_t block[4096];
    // The element size must lie between 1 and 4096; a larger one would give zero elements per
    // block and the loop would never advance. With 24-byte vectors a block takes 170, so 400 of
    // them are read as 170, 170 and 60.
    const uint32_t nPerBlock = sizeof(block) / nSize;
    for (uint32_t i = 0; i < n;)
    {
        const uint32_t nHere = n - i < nPerBlock ? n - i : nPerBlock;
        ReadZeroFilled(pChunks, block, nHere * nSize);
        for (uint32_t k = 0; k < nHere; ++k)
            decode(block + k * nSize, i + k);
        i += nHere;
    }
}

// Sizes the array to n (zero-filled) and reads n elements into it; the
// array is left as it was when they do not fit or memory runs out.
template <class T, class Decode>
void ReadArray(Chunks *pChunks, KSystem::KArray<T> &array, uint64_t n, uint32_t nSize, uint64_t nCap, Decode decode)
{
    // The fit test comes before Resize, so a huge count in a short chunk is refused before memory
    // is asked for. The cast to 32 bits also relies on the cap having been checked.
    if (!ElementsFit(pChunks, n, nSize, nCap) || array.Resize(static_cast<uint32_t>(n)) != 0)
        return;
    ReadElements(pChunks, static_cast<uint32_t>(n), nSize, [&](const uint8_t *p, uint32_t i) { decode(array[i], p); });
}

// Writes a zero word, the count and then the elements; ReadJoints skips the first word and takes
// the count from byte 4. An empty track counts as success and gets no chunk. The store function
// must fill exactly nSize bytes, the size its reader passes to ReadArray.
template <class T, class Store>
bool WriteTrack(Chunks *pChunks, const char *pszId, const KSystem::KArray<T> &track, uint32_t nSize, Store store)
{
    if (track.GetLength() == 0)
        return true;
    return WriteChunk(pChunks, pszId, [&](BodyWriter &w) {
        w.U32(0);
        w.U32(track.GetLength());
        for (uint32_t i = 0; i < track.GetLength(); ++i)
            store(w.Room(nSize), track[i]);
        return true;
    });
}

// The positional list: the name of every entry, in table order.
template <class T> bool PositionalNames(StringList &list, const K3DModelPose::Table<T> &table)
{
    for (uint32_t i = 0; i < table.GetLength(); ++i)
    {
        // Entries without a value are listed too. The writers skip those entries but still write
        // the table index i, so leaving a name out here would shift the names of the entries after
        // it.
        KSystem::KString *pName = new KSystem::KString(table[i]->m_key);
        if (pName == nullptr || list.Add(pName) < 0)
        {
            // The list takes over the string only when Add succeeds; until then it has to be freed
            // here.
            delete pName;
            return false;
        }
    }
    return true;
}

// Appends a copy of string k of the list (an empty string for an invalid
// index); false when memory ran out.
bool AppendStringOf(StringList &names, const StringList &list, uint32_t index)
{
    // An invalid index still adds a string, so the later ones keep their positions. For morphs
    // this matters because the number of targets also sets how many weights are read.
    KSystem::KString *pString = new KSystem::KString(index < list.GetLength() ? StringAt(list, index) : L"");
    if (pString == nullptr || names.Add(pString) < 0)
    {
        delete pString;
        return false;
    }
    return true;
}

// Both writers that use a pool fill it in a first pass, so the indexes are taken from a finished
// pool that has already been written. A string that is not found gives 0.
uint32_t PoolIndex(const K3DPoseStringPool &pool, const KSystem::KString *pString)
{
    const int index = pool.StringPoolFind(pString != nullptr ? pString->GetBuffer() : nullptr);
    return index >= 0 ? static_cast<uint32_t>(index) : 0;
}

} // namespace

int K3DModelPose::LoadFile(const wchar_t *pwszPath)
{
    return k3dLoadChunkObject(*this, pwszPath);
}

// The version passed here is the one WriteBinary passes when writing. A pose inside a library file
// does not come through here, as the library calls ReadChunks directly.
int K3DModelPose::ReadBinary(KSystem::KFileInterface *pFile)
{
    return k3dReadChunkObject(*this, pFile, kPoseFileVersion);
}

// Expects the chunk file to be positioned where the sections start, either in a pose file or
// inside a library's pose chunk. The old content is dropped first, so after a failure the pose
// holds just the sections read up to then.
int K3DModelPose::ReadChunks(KSystem::KChunkFile *pChunks)
{
    Clear();
    while (pChunks->Descend(nullptr) == 0)
    {
        int nResult;
        // Chunk ids are eight characters, padded with spaces. The id "pose    " means the joint
        // section here, while in a library file the same id encloses a whole pose.
        if (pChunks->IsCurrentChunk("metainfo"))
            nResult = ReadMetaInfo(pChunks);
        else if (pChunks->IsCurrentChunk("pose    "))
            nResult = ReadJoints(pChunks);
        else if (pChunks->IsCurrentChunk("morphing"))
            nResult = ReadMorphing(pChunks);
        else if (pChunks->IsCurrentChunk("mesh_sel"))
            nResult = ReadMeshSwitch(pChunks);
        else if (pChunks->IsCurrentChunk("material"))
            nResult = ReadMaterialSwitch(pChunks);
        else
            nResult = ReadExtraChunk(pChunks);
        // Ascending before the result is checked keeps the chunk nesting balanced on failure too,
        // which lets the library go on with its next pose.
        pChunks->Ascend();
        if (nResult != 0)
            return nResult;
    }
    return 0;
}

int K3DModelPose::ReadMetaInfo(KSystem::KChunkFile *pChunks)
{
    uint8_t bytes[12];
    // A short section is an error, and the fields are not assigned from it.
    if (ReadSome(pChunks, bytes, sizeof(bytes)) != sizeof(bytes))
        return KSystem::statusFailed;
    m_reserved = nsl::GetU32(bytes);
    m_duration = nsl::GetU32(bytes + 4);
    m_frameRate = nsl::GetU32(bytes + 8);
    return 0;
}

int K3DModelPose::ReadJoints(KSystem::KChunkFile *pChunks)
{
    StringList names;
    if (!ReadStrings(pChunks, names))
        return KSystem::statusFailed;
    // Cleared only once the strings have been read, so an unreadable list leaves the table alone.
    // If the section occurs twice, the later joints replace the earlier ones.
    ClearJoints();
    ForEachEntry(pChunks, "joint   ", [&]() {
        // Two words and nine doubles, 8 + 72 = 80 bytes. The doubles are the rotation rows from
        // WriteJoints; they are read just to get past them, since the rotation comes from the
        // quaternion in the params.
        uint8_t header[80];
        ReadZeroFilled(pChunks, header, sizeof(header));
        const uint32_t nName = nsl::GetU32(header), nFlags = nsl::GetU32(header + 4);
        uint8_t block[kParamsSize];
        // Default params go in first, so fields beyond the bytes that the file supplies decode to
        // their defaults rather than to stray stack content.
        StoreParams(block, K3DPoseJointTransform());
        if ((nFlags & kJointSizedParams) != 0)
        {
            uint8_t size[4];
            ReadZeroFilled(pChunks, size, sizeof(size));
            const uint32_t nSize = nsl::GetU32(size);
            ReadSome(pChunks, block, nSize < kParamsSize ? nSize : kParamsSize);
            // A longer record is read up to the known 192 bytes and the surplus skipped, so that
            // the track chunks are looked for at the right place: a size of 200 skips 8 bytes.
            if (nSize > kParamsSize)
                pChunks->Seek(nSize - kParamsSize, KSystem::KFileInterface::seekCurrent);
        }
        else
            ReadSome(pChunks, block, kOlderParamsSize);
        // Tested after the params have been consumed; an entry whose name index lies outside the
        // list is dropped without failing the section.
        if (nName >= names.GetLength())
            return;
        K3DPoseJoint *pJoint = new K3DPoseJoint;
        if (pJoint == nullptr)
            return;
        K3DPoseJointTransform params;
        LoadParams(params, block);
        // Assigns the transform part alone; the joint's tracks are not part of the params and are
        // filled from the child chunks below.
        static_cast<K3DPoseJointTransform &>(*pJoint) = params;
        pJoint->m_disabled = (nFlags & 1) != 0;
        // The joint enters the table before its tracks are read, and they are then filled in place
        // through the same pointer. After a null result the pointer must not be used again.
        if (SetJoint(StringAt(names, nName), pJoint) == nullptr)
            return;
        while (pChunks->Descend(nullptr) == 0)
        {
            uint8_t head[8];
            if (ReadSome(pChunks, head, sizeof(head)) == sizeof(head))
            {
                const uint32_t n = nsl::GetU32(head + 4);
                // The element sizes follow from the decoders: 16 floats are 64 bytes, 4 doubles
                // 32, 3 doubles 24 and 1 float 4. A track that does not fit leaves its array as it
                // was and the joint stays.
                if (pChunks->IsCurrentChunk("animat44"))
                    ReadArray(pChunks, pJoint->m_matrixTrack, n, 64, k3dMaxPoseTrackFrames,
                              [](K4DFloatMatrix &m, const uint8_t *p) { m = GetFloatMatrix(p); });
                else if (pChunks->IsCurrentChunk("anirotqt"))
                    ReadArray(pChunks, pJoint->m_rotationTrack, n, 32, k3dMaxPoseTrackFrames,
                              [](K3DQuaternion &q, const uint8_t *p) { q = GetQuaternion(p); });
                else if (pChunks->IsCurrentChunk("anitvec3"))
                    ReadArray(pChunks, pJoint->m_offsetTrack, n, 24, k3dMaxPoseTrackFrames,
                              [](K3DVector &v, const uint8_t *p) { v = GetVector(p); });
                else if (pChunks->IsCurrentChunk("anizoom3"))
                    ReadArray(pChunks, pJoint->m_zoomTrack, n, 24, k3dMaxPoseTrackFrames,
                              [](K3DVector &v, const uint8_t *p) { v = GetVector(p); });
                else if (pChunks->IsCurrentChunk("aniphybl"))
                    ReadArray(pChunks, pJoint->m_physBlendTrack, n, 4, k3dMaxPoseTrackFrames,
                              [](float &f, const uint8_t *p) { f = GetF32(p); });
            }
            pChunks->Ascend();
        }
    });
    return 0;
}

int K3DModelPose::ReadMorphing(KSystem::KChunkFile *pChunks)
{
    StringList names;
    if (!ReadStrings(pChunks, names))
        return KSystem::statusFailed;
    ClearMorphs();
    ForEachEntry(pChunks, "target  ", [&]() {
        uint8_t header[16];
        ReadZeroFilled(pChunks, header, sizeof(header));
        const uint32_t nName = nsl::GetU32(header), nTarget = nsl::GetU32(header + 4);
        // Both the morph's own name and its target must be valid. The target names in the child
        // chunk are treated more leniently and become empty strings instead.
        if (nName >= names.GetLength() || nTarget >= names.GetLength())
            return;
        K3DPoseMorph *pMorph = new K3DPoseMorph;
        if (pMorph == nullptr)
            return;
        pMorph->m_target = StringAt(names, nTarget);
        pMorph->m_disabled = (nsl::GetU32(header + 8) & 1) != 0;
        if (SetMorph(StringAt(names, nName), pMorph) == nullptr)
            return;
        while (pChunks->Descend(nullptr) == 0)
        {
            if (pChunks->IsCurrentChunk("trgtmesh"))
            {
                uint8_t count[4];
                if (ReadSome(pChunks, count, sizeof(count)) == sizeof(count))
                {
                    const uint32_t n = nsl::GetU32(count);
                    // The count comes from the file, so it is held against the bytes left before
                    // the loop runs; a count that does not fit adds no targets at all.
                    if (ElementsFit(pChunks, n, 4, ~0u))
                        ReadElements(pChunks, n, 4, [&](const uint8_t *p, uint32_t) {
                            AppendStringOf(pMorph->m_targets, names, nsl::GetU32(p));
                        });
                }
            }
            else if (pChunks->IsCurrentChunk("animesh "))
            {
                uint8_t head[8];
                if (ReadSome(pChunks, head, sizeof(head)) == sizeof(head))
                {
                    // The file stores frames, not weights: 3 targets and 10 frames give 30 floats.
                    // The target chunk therefore has to come before this one, as WriteMorphing
                    // arranges. The product is formed in 64 bits so that 70000 by 70000 gives
                    // 4900000000 and is stopped by the cap instead of wrapping.
                    const uint64_t nWeights =
                        static_cast<uint64_t>(pMorph->m_targets.GetLength()) * nsl::GetU32(head + 4);
                    ReadArray(pChunks, pMorph->m_weights, nWeights, 4, k3dMaxMorphWeights,
                              [](float &f, const uint8_t *p) { f = GetF32(p); });
                }
            }
            pChunks->Ascend();
        }
    });
    return 0;
}

int K3DModelPose::ReadMeshSwitch(KSystem::KChunkFile *pChunks)
{
    StringList names;
    if (!ReadStrings(pChunks, names))
        return KSystem::statusFailed;
    ClearMeshSelectors();
    ForEachEntry(pChunks, "mesh_swt", [&]() {
        uint8_t header[16];
        ReadZeroFilled(pChunks, header, sizeof(header));
        const uint32_t nName = nsl::GetU32(header), nFlags = nsl::GetU32(header + 4);
        if (nName >= names.GetLength())
            return;
        K3DPoseMeshSelector *pSelector = new K3DPoseMeshSelector;
        if (pSelector == nullptr)
            return;
        // Here the disabled flag is 0x80 and bit 0 means visible, whereas a joint uses bit 0 for
        // disabled. A flag word of 0x81 is a selector both visible and disabled.
        pSelector->m_disabled = (nFlags & 0x80) != 0;
        pSelector->m_visible = (nFlags & 1) != 0;
        // The sequence has one byte per frame and directly follows the 16-byte header, without a
        // chunk of its own.
        ReadArray(pChunks, pSelector->m_sequence, nsl::GetU32(header + 8), 1, k3dMaxPoseTrackFrames,
                  [](uint8_t &b, const uint8_t *p) { b = *p; });
        SetMeshSelector(StringAt(names, nName), pSelector);
    });
    return 0;
}

int K3DModelPose::ReadMaterialSwitch(KSystem::KChunkFile *pChunks)
{
    StringList names;
    if (!ReadStrings(pChunks, names))
        return KSystem::statusFailed;
    ClearMaterialSelectors();
    ForEachEntry(pChunks, "mtrl_swt", [&]() {
        uint8_t header[20];
        ReadZeroFilled(pChunks, header, sizeof(header));
        // The flags come first in this header and the name index second, the reverse of a mesh
        // selector.
        const uint32_t nName = nsl::GetU32(header + 4);
        if (nName >= names.GetLength())
            return;
        K3DPoseMaterialSelector *pSelector = new K3DPoseMaterialSelector;
        if (pSelector == nullptr)
            return;
        pSelector->m_disabled = (nsl::GetU32(header) & 0x80) != 0;
        const uint32_t nNames = nsl::GetU32(header + 8);
        // The name indexes lie directly before the sequence in the same body, so they must be
        // consumed first for the sequence to start at the right byte.
        if (ElementsFit(pChunks, nNames, 4, ~0u))
            ReadElements(pChunks, nNames, 4, [&](const uint8_t *p, uint32_t) {
                AppendStringOf(pSelector->m_materialNames, names, nsl::GetU32(p));
            });
        ReadArray(pChunks, pSelector->m_sequence, nsl::GetU32(header + 12), 4, k3dMaxPoseTrackFrames,
                  [](uint32_t &v, const uint8_t *p) { v = nsl::GetU32(p); });
        SetMaterialSelector(StringAt(names, nName), pSelector);
    });
    return 0;
}

// Success without reading lets ReadChunks step over sections it does not know instead of rejecting
// the file.
int K3DModelPose::ReadExtraChunk(KSystem::KChunkFile *)
{
    return 0;
}

int K3DModelPose::SaveFile(const wchar_t *pwszPath)
{
    return k3dSaveChunkObject(*this, pwszPath);
}

int K3DModelPose::WriteBinary(KSystem::KFileInterface *pFile)
{
    return k3dWriteChunkObject(*this, pFile, kPoseFileVersion, kPoseFileDescription);
}

int K3DModelPose::WriteChunks(KSystem::KChunkFile *pChunks)
{
    typedef int (K3DModelPose::*Writer)(KSystem::KChunkFile *);
    static const struct
    {
        const char *pszId;
        Writer writer;
    } s_sections[] = {
        {"metainfo", &K3DModelPose::WriteMetaInfo},       {"pose    ", &K3DModelPose::WriteJoints},
        {"morphing", &K3DModelPose::WriteMorphing},       {"mesh_sel", &K3DModelPose::WriteMeshSwitch},
        {"material", &K3DModelPose::WriteMaterialSwitch},
    };
    // A section is written even when its table is empty; it then holds just an empty string list,
    // which the reader accepts.
    for (const auto &section : s_sections)
    {
        if (pChunks->Descend(section.pszId) != 0)
            return KSystem::statusFailed;
        const int nResult = (this->*section.writer)(pChunks);
        // The section is closed before the writer's result is looked at, so a failed writer does
        // not leave its chunk open.
        if (pChunks->Ascend() != 0)
            return KSystem::statusFailed;
        if (nResult != 0)
            return nResult;
    }
    return 0;
}

int K3DModelPose::WriteMetaInfo(KSystem::KChunkFile *pChunks)
{
    BodyWriter writer(pChunks);
    writer.U32(m_reserved);
    writer.U32(m_duration);
    writer.U32(m_frameRate);
    return writer.Flush() ? 0 : 1;
}

int K3DModelPose::WriteJoints(KSystem::KChunkFile *pChunks)
{
    StringList names;
    if (!PositionalNames(names, m_joints) || !WriteStrings(pChunks, names))
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < m_joints.GetLength(); ++i)
    {
        const K3DPoseJoint *pJoint = m_joints[i]->m_value;
        // Skipping an entry leaves a gap in the written indexes but not in the names, so the
        // joints after it still find their own.
        if (pJoint == nullptr)
            continue;
        const bool bWritten = WriteChunk(pChunks, "joint   ", [&](BodyWriter &w) {
            w.U32(i);
            w.U32(kJointSizedParams | (pJoint->m_disabled ? 1u : 0u));
            double rows[9];
            RotationRows(rows, pJoint->m_rotation);
            for (double value : rows)
                PutF64(w.Room(8), value);
            w.U32(kParamsSize);
            StoreParams(w.Room(kParamsSize), *pJoint);
            // The buffered header and params must reach the file before the track chunks are
            // opened, or the nested chunks would land ahead of them.
            if (!w.Flush())
                return false;
            return WriteTrack(pChunks, "animat44", pJoint->m_matrixTrack, 64,
                              [](uint8_t *p, const K4DFloatMatrix &m) { PutFloatMatrix(p, m); }) &&
                   WriteTrack(pChunks, "anirotqt", pJoint->m_rotationTrack, 32,
                              [](uint8_t *p, const K3DQuaternion &q) { PutQuaternion(p, q); }) &&
                   WriteTrack(pChunks, "anitvec3", pJoint->m_offsetTrack, 24,
                              [](uint8_t *p, const K3DVector &v) { PutVector(p, v); }) &&
                   WriteTrack(pChunks, "anizoom3", pJoint->m_zoomTrack, 24,
                              [](uint8_t *p, const K3DVector &v) { PutVector(p, v); }) &&
                   WriteTrack(pChunks, "aniphybl", pJoint->m_physBlendTrack, 4,
                              [](uint8_t *p, float f) { PutF32(p, f); });
        });
        if (!bWritten)
            return KSystem::statusFailed;
    }
    return 0;
}

int K3DModelPose::WriteMorphing(KSystem::KChunkFile *pChunks)
{
    // The first pass collects the strings, the second writes the entries. Both skip morphs without
    // a value, so the pool holds the strings of the morphs actually written.
    K3DPoseStringPool pool;
    for (uint32_t i = 0; i < m_morphs.GetLength(); ++i)
    {
        const K3DPoseMorph *pMorph = m_morphs[i]->m_value;
        if (pMorph == nullptr)
            continue;
        if (pool.StringPoolAdd(m_morphs[i]->m_key.GetBuffer()) < 0 ||
            pool.StringPoolAdd(pMorph->m_target.GetBuffer()) < 0)
            return KSystem::statusFailed;
        for (uint32_t k = 0; k < pMorph->m_targets.GetLength(); ++k)
            if (pMorph->m_targets[k] != nullptr && pool.StringPoolAdd(pMorph->m_targets[k]->GetBuffer()) < 0)
                return KSystem::statusFailed;
    }
    if (!WriteStrings(pChunks, pool))
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < m_morphs.GetLength(); ++i)
    {
        const K3DPoseMorph *pMorph = m_morphs[i]->m_value;
        if (pMorph == nullptr)
            continue;
        const bool bWritten = WriteChunk(pChunks, "target  ", [&](BodyWriter &w) {
            w.U32(PoolIndex(pool, &m_morphs[i]->m_key));
            w.U32(PoolIndex(pool, &pMorph->m_target));
            w.U32(pMorph->m_disabled ? 1 : 0);
            w.U32(0);
            if (!w.Flush())
                return false;
            const uint32_t nTargets = pMorph->m_targets.GetLength();
            // Written before the weights because the reader multiplies their frame count by the
            // number of targets it already has.
            if (nTargets != 0 && !WriteChunk(pChunks, "trgtmesh", [&](BodyWriter &t) {
                    t.U32(nTargets);
                    for (uint32_t k = 0; k < nTargets; ++k)
                        t.U32(PoolIndex(pool, pMorph->m_targets[k]));
                    return true;
                }))
                return false;
            const uint32_t nWeights = pMorph->m_weights.GetLength();
            return nWeights == 0 || WriteChunk(pChunks, "animesh ", [&](BodyWriter &t) {
                       t.U32(0);
                       // Stored as frames: 30 weights for 3 targets give 10. The test also keeps a
                       // morph without targets from dividing by zero.
                       t.U32(nTargets != 0 ? nWeights / nTargets : nWeights);
                       for (uint32_t k = 0; k < nWeights; ++k)
                           t.F32(pMorph->m_weights[k]);
                       return true;
                   });
        });
        if (!bWritten)
            return KSystem::statusFailed;
    }
    return 0;
}

int K3DModelPose::WriteMeshSwitch(KSystem::KChunkFile *pChunks)
{
    StringList names;
    if (!PositionalNames(names, m_meshSelectors) || !WriteStrings(pChunks, names))
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < m_meshSelectors.GetLength(); ++i)
    {
        const K3DPoseMeshSelector *pSelector = m_meshSelectors[i]->m_value;
        if (pSelector == nullptr)
            continue;
        const bool bWritten = WriteChunk(pChunks, "mesh_swt", [&](BodyWriter &w) {
            w.U32(i);
            w.U32((pSelector->m_visible ? 1u : 0u) | (pSelector->m_disabled ? 0x80u : 0u));
            w.U32(pSelector->m_sequence.GetLength());
            w.U32(0);
            for (uint32_t k = 0; k < pSelector->m_sequence.GetLength(); ++k)
                w.Byte(pSelector->m_sequence[k]);
            return true;
        });
        if (!bWritten)
            return KSystem::statusFailed;
    }
    return 0;
}

int K3DModelPose::WriteMaterialSwitch(KSystem::KChunkFile *pChunks)
{
    // A pool is used because an entry refers to its own name and to its material names. They must
    // all be added before WriteStrings, as the list comes first in the section.
    K3DPoseStringPool pool;
    for (uint32_t i = 0; i < m_materialSelectors.GetLength(); ++i)
    {
        const K3DPoseMaterialSelector *pSelector = m_materialSelectors[i]->m_value;
        if (pSelector == nullptr)
            continue;
        if (pool.StringPoolAdd(m_materialSelectors[i]->m_key.GetBuffer()) < 0)
            return KSystem::statusFailed;
        for (uint32_t k = 0; k < pSelector->m_materialNames.GetLength(); ++k)
            if (pSelector->m_materialNames[k] != nullptr &&
                pool.StringPoolAdd(pSelector->m_materialNames[k]->GetBuffer()) < 0)
                return KSystem::statusFailed;
    }
    if (!WriteStrings(pChunks, pool))
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < m_materialSelectors.GetLength(); ++i)
    {
        const K3DPoseMaterialSelector *pSelector = m_materialSelectors[i]->m_value;
        if (pSelector == nullptr)
            continue;
        const bool bWritten = WriteChunk(pChunks, "mtrl_swt", [&](BodyWriter &w) {
            const uint32_t nNames = pSelector->m_materialNames.GetLength();
            const uint32_t nFrames = pSelector->m_sequence.GetLength();
            // Five words make up the 20-byte header, the last one zero and ignored by the reader.
            // The name indexes and the frames follow in this order, four bytes each.
            w.U32(pSelector->m_disabled ? 0x80 : 0);
            w.U32(PoolIndex(pool, &m_materialSelectors[i]->m_key));
            w.U32(nNames);
            w.U32(nFrames);
            w.U32(0);
            for (uint32_t k = 0; k < nNames; ++k)
                w.U32(PoolIndex(pool, pSelector->m_materialNames[k]));
            for (uint32_t k = 0; k < nFrames; ++k)
                w.U32(pSelector->m_sequence[k]);
            return true;
        });
        if (!bWritten)
            return KSystem::statusFailed;
    }
    return 0;
}

} // namespace KovaraGL
