// The standard binary model file's last sections, both ways: the bones
// ("bones   ": bone records, inverse-kinematics parameters, effective
// bones, weight maps per mesh and the physics-material palette), the
// markers and cloth entries as embedded XML, the pose library, and the
// meta-information and scene documents.
#include "threed/formats/k3d_std_model_loader.h"
#include "threed/formats/k3d_std_model_saver.h"

#include "codec/ksys_chunk_file.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_text_encoding.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/formats/k3d_chunk_io.h"
#include "threed/formats/k3d_model_builder.h"
#include "threed/formats/k3d_model_file_limits.h"

#include <cmath>
#include <cstring>

namespace KovaraGL {

using namespace ChunkIO;

namespace {

// The bone record is addressed by fixed offsets: name index at 0, parent at 4, position at 8,
// handle at 20, flags at 32, reference index at 36, physics material at 40 and the 4x4 float
// matrix at 128. The material's 88 bytes end at 128 and the matrix's 64 end at 192, so a changed
// field size moves everything behind it in both the reader and the writer.
constexpr uint32_t kBoneRecordSize = 192;
constexpr uint32_t kIKRecordSize = 28;
constexpr uint32_t kEffectiveRecordSize = 24;
// Four 32-bit words (mesh, count, flags, zero) take 16 bytes, and two 4x4 matrices of doubles take
// 128 each: 16 + 128 + 128 = 272. The weights start right after that.
constexpr uint32_t kWeightHeaderSize = 272;
constexpr uint32_t kPhysRecordSize = 88;
constexpr uint32_t kWeightSparse = 0x1;
// Never stored: the cloth simulation sets it on the bones it drives.
constexpr uint32_t kUnstoredFlags = K3DModelBoneSpace::flagClothDriven;

// The physics material: ten doubles in field order, then both flag words.
void StorePhys(uint8_t *p, const K3DBonePhysMaterial &m)
{
    // The array order is the order on disk, with real i at byte 8 * i. The tenth ends at byte 80,
    // where the flag words begin. LoadPhys passes the same offsets to the constructor in the same
    // sequence, so the two must change together.
    const double reals[10] = {
        m.attenuation, m.shrinkable, m.elasticity,    m.min_stretch,      m.max_stretch,
        m.hardness,    m.effect,     m.limited_angle, m.collision_radius, m.frictional_resistance};
    for (uint32_t i = 0; i < 10; ++i)
        PutF64(p + 8 * i, reals[i]);
    nsl::PutU32(p + 80, m.ex_flags1);
    nsl::PutU32(p + 84, m.ex_flags2);
}

K3DBonePhysMaterial LoadPhys(const uint8_t *p)
{
    K3DBonePhysMaterial m(GetF64(p), GetF64(p + 8), GetF64(p + 16), GetF64(p + 24), GetF64(p + 32), GetF64(p + 40),
                          GetF64(p + 48), GetF64(p + 56), GetF64(p + 64), GetF64(p + 72));
    m.ex_flags1 = nsl::GetU32(p + 80);
    m.ex_flags2 = nsl::GetU32(p + 84);
    return m;
}

void StoreIK(uint8_t *p, const K3DBoneIKParameter &ik)
{
    nsl::PutU32(p, ik.flags);
    PutF32(p + 4, ik.weight);
    PutF32(p + 8, ik.minBent);
    PutF32(p + 12, ik.maxBent);
    for (uint32_t i = 0; i < 3; ++i)
        PutF32(p + 16 + 4 * i, ik.bendDir[i]);
}

K3DBoneIKParameter LoadIK(const uint8_t *p)
{
    K3DBoneIKParameter ik;
    ik.flags = nsl::GetU32(p);
    ik.weight = GetF32(p + 4);
    ik.minBent = GetF32(p + 8);
    ik.maxBent = GetF32(p + 12);
    for (uint32_t i = 0; i < 3; ++i)
        ik.bendDir[i] = GetF32(p + 16 + 4 * i);
    return ik;
}

// The index of a valid string, or -1.
int32_t ValidIndex(const StringList &list, uint32_t nIndex)
{
    // The comparison is unsigned, so the stored "no name" value 0xFFFFFFFF fails it like an index
    // past the end of the list, and both come back as -1.
    return nIndex < list.GetLength() ? static_cast<int32_t>(nIndex) : -1;
}

// The element's text in the chunk: no declaration, no byte-order mark.
bool WriteXMLBody(Chunks *pChunks, KSystem::KXMLDocument &element)
{
    return element.FormatElement(*pChunks, -1, KSystem::charsetUTF8) == 0;
}

// The rest of the chunk parsed into the document, which is replaced only
// when the whole text reads (what a model already holds is not lost to a
// broken section).
bool ReadXMLBody(Chunks *pChunks, KSystem::KXMLDocument &document)
{
    KSystem::KXMLDocument parsed;
    if (parsed.ReadDocument(*pChunks, nullptr) != 0)
        return false;
    document.RemoveAll();
    return document.CopyFrom(parsed) == 0;
}

// One bone record as read, kept for linking after the section.
struct ReadBone
{
    // Stays null when the record had no usable name or the bone could not be stored; the linking
    // pass skips such entries.
    K3DModelBoneSpace *pBone = nullptr;
    // An index into the section's strings, not into the bone table; -1 stands for the bone root.
    int32_t nParent = -1;
};

// The weights of one "weightmp" chunk as a weight record of its mesh; null
// when the chunk is dropped (a missing mesh, counts the chunk cannot hold,
// a sparse vertex number outside the mesh).  Sets bMemory false when
// memory ran out.
K3DModelBuilder::MeshWeight *ReadWeightMap(Chunks *pChunks, K3DModelBuffer &model, bool &bMemory)
{
    // A null return alone does not mean failure: bMemory is left as it was when the chunk is
    // merely dropped, so the caller has to look at both.
    uint8_t header[kWeightHeaderSize];
    if (ReadSome(pChunks, header, sizeof(header)) != sizeof(header))
        return nullptr;
    const uint32_t iMesh = nsl::GetU32(header), nCount = nsl::GetU32(header + 4);
    const bool bSparse = (nsl::GetU32(header + 8) & kWeightSparse) != 0;
    uint32_t nVertices = 0, nFirst = 0, nFirstNormal = 0;
    if (iMesh >= model.GetMeshCount() || !model.GetMeshVertexRun(iMesh, nVertices, nFirst, nFirstNormal))
        return nullptr;
    // Sparse entries take a float and a vertex number, dense ones a float alone. The product is
    // formed in 64 bits because a count of 0x20000000 sparse entries would wrap to 0 in 32 bits
    // and pass the size test. The test comes before the arrays are sized, so a false count cannot
    // ask for a huge allocation.
    const uint64_t nBytes = static_cast<uint64_t>(nCount) * (bSparse ? 8 : 4);
    if (nBytes > BytesLeft(pChunks) || nCount > k3dMaxFileMeshVertices)
    {
        KSystem::Trace("K3DStdModelLoader: a weight map of %u entries does not fit its chunk; dropped.\n", nCount);
        return nullptr;
    }
    KSystem::KArray<float> values;
    KSystem::KArray<uint32_t> numbers;
    if (values.Resize(nCount) != 0 || (bSparse && numbers.Resize(nCount) != 0))
    {
        bMemory = false;
        return nullptr;
    }
    uint8_t word[4];
    // All the values come first and, in a sparse map, all the vertex numbers after them. This loop
    // must therefore finish before the numbers can be read from the same chunk.
    for (uint32_t i = 0; i < nCount; ++i)
    {
        ReadZeroFilled(pChunks, word, 4);
        values[i] = GetF32(word);
    }
    K3DModelBuilder::MeshWeight *pWeight = new K3DModelBuilder::MeshWeight;
    if (pWeight == nullptr)
    {
        bMemory = false;
        return nullptr;
    }
    pWeight->nTargetMesh = iMesh;
    for (uint32_t r = 0; r < 4; ++r)
        for (uint32_t c = 0; c < 4; ++c)
        {
            // Element (r, c) lies 8 * (4 * r + c) bytes into its matrix, so row 1, column 2 of the
            // inverse is read at 16 + 48 = 64. The saver widened floats to doubles, which loses
            // nothing, so narrowing them here gives the same floats back.
            pWeight->inv_mesh_matrix.m[r][c] = static_cast<float>(GetF64(header + 16 + 8 * (4 * r + c)));
            pWeight->rel_mesh_matrix.m[r][c] = static_cast<float>(GetF64(header + 144 + 8 * (4 * r + c)));
        }
    if (!bSparse)
    {
        // A dense list longer than its mesh is cut by the merge.
        if (nCount != 0 && pWeight->arrayWeight.AddArray(values.GetBuffer(), nCount) < 0)
            bMemory = false;
        // The record is returned even when copying the values ran out of memory; bMemory carries
        // that failure, and the caller takes over the record either way.
        return pWeight;
    }
    // Sparse: every vertex number must lie inside the mesh, so "largest +
    // 1" can neither wrap nor reach past it.
    uint32_t nEnd = 0;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        ReadZeroFilled(pChunks, word, 4);
        numbers[i] = nsl::GetU32(word);
        if (numbers[i] >= nVertices)
        {
            KSystem::Trace("K3DStdModelLoader: a sparse weight of vertex %u lies outside mesh %u of %u vertices; "
                           "the weight map is dropped.\n",
                           numbers[i], iMesh, nVertices);
            delete pWeight;
            return nullptr;
        }
        // nEnd becomes the shortest dense length that holds every listed vertex: numbers 2, 5, 0
        // give 3, then 6, and stay at 6.
        nEnd = numbers[i] + 1 > nEnd ? numbers[i] + 1 : nEnd;
    }
    if (pWeight->arrayWeight.Resize(nEnd) != 0)
    {
        bMemory = false;
        delete pWeight;
        return nullptr;
    }
    // The list is cleared first because only the listed vertices are written below. If a vertex is
    // listed twice, the later value stands.
    for (uint32_t i = 0; i < nEnd; ++i)
        pWeight->arrayWeight[i] = 0.0f;
    for (uint32_t i = 0; i < nCount; ++i)
        pWeight->arrayWeight[numbers[i]] = values[i];
    return pWeight;
}

// The children of one "bone    " chunk after its record: the IK
// parameter, the effective bones and the weights (merged and set).
bool ReadBoneChildren(Chunks *pChunks, K3DModelBuffer &model, K3DModelBoneSpace &bone, const StringList &names)
{
    // Weight maps are gathered over all the children and handed to k3dSetBoneWeights once at the
    // end, while the IK parameter and effective bones go to the bone as they are read. A memory
    // failure is remembered but does not stop the walk, so the remaining children are still read.
    bool bMemory = true;
    KSystem::KObjectArray<K3DModelBuilder::MeshWeight> weights;
    while (pChunks->Descend(nullptr) == 0)
    {
        if (pChunks->IsCurrentChunk("ik_param"))
        {
            uint8_t record[kIKRecordSize];
            // The buffer starts out with the bone's current parameters, so the fields that a
            // shorter chunk does not supply keep their values instead of picking up stray bytes.
            StoreIK(record, bone.GetIKParameter());
            ReadSome(pChunks, record, sizeof(record));
            bone.SetIKParameter(LoadIK(record));
        }
        else if (pChunks->IsCurrentChunk("efphybon"))
        {
            uint8_t record[kEffectiveRecordSize];
            // Records are read until less than a whole one is left, so a cut-off tail is ignored.
            // Each starts with its own size, has its name index at 12 and its weight at 16; the
            // bytes from 4 to 11 are not looked at.
            while (ReadSome(pChunks, record, sizeof(record)) == sizeof(record))
            {
                K3DModelBoneSpace::EffectiveBone *pEffective = new K3DModelBoneSpace::EffectiveBone;
                if (pEffective == nullptr)
                {
                    bMemory = false;
                    break;
                }
                // An index outside the strings gives an effective bone with an empty name; the
                // entry and its weight are still added.
                const int32_t nName = ValidIndex(names, nsl::GetU32(record + 12));
                pEffective->name = nName >= 0 ? StringAt(names, static_cast<uint32_t>(nName)) : L"";
                pEffective->weight = GetF64(record + 16);
                if (bone.AddEffectiveBone(pEffective) < 0)
                {
                    delete pEffective;
                    bMemory = false;
                    break;
                }
                // A longer record's extra bytes are passed over.
                const uint32_t nSize = nsl::GetU32(record);
                // A record of size 32 skips 8 bytes to reach the next one. A size of 24 or less
                // skips nothing, so a zero size still advances by the 24 bytes already read. A
                // skip that would pass the end of the chunk ends the list, keeping the entries
                // added so far.
                if (nSize > kEffectiveRecordSize)
                {
                    const uint64_t nSkip = nSize - kEffectiveRecordSize;
                    if (nSkip > BytesLeft(pChunks))
                        break;
                    pChunks->Seek(static_cast<int64_t>(nSkip), Chunks::seekCurrent);
                }
            }
        }
        else if (pChunks->IsCurrentChunk("weightmp"))
        {
            K3DModelBuilder::MeshWeight *pWeight = ReadWeightMap(pChunks, model, bMemory);
            if (pWeight != nullptr && weights.Add(pWeight) < 0)
            {
                // The record is deleted here only when the array did not take it.
                delete pWeight;
                bMemory = false;
            }
        }
        pChunks->Ascend();
    }
    // This runs even when no weight map was found or memory ran out earlier, so the bone gets
    // whatever was collected.
    if (k3dSetBoneWeights(bone, model, weights) != 0)
        bMemory = false;
    return bMemory;
}

// One "bone    " chunk: the bone made from its record, with its children
// read, stored in the bone table; the record's parent kept for linking.
// False when memory ran out.
bool ReadBoneChunk(Chunks *pChunks, K3DModelBuffer &model, const StringList &names, ReadBone &read)
{
    // A bone chunk without its record makes no bone, but this is not a memory failure: true is
    // returned and read keeps its null pBone.
    if (pChunks->Descend("boneinfo") != 0)
        return true;
    uint8_t record[kBoneRecordSize] = {};
    // Indices the chunk does not hold name nothing.
    nsl::PutU32(record, 0xFFFFFFFFu);
    nsl::PutU32(record + 4, 0xFFFFFFFFu);
    nsl::PutU32(record + 36, 0xFFFFFFFFu);
    // The material starts from its defaults for the same reason: a record that ends early would
    // otherwise leave a material of zeros.
    StorePhys(record + 40, K3DBonePhysMaterial());
    ReadSome(pChunks, record, sizeof(record));
    // Leaving the record's chunk puts the position back at the level of the bone chunk, where
    // ReadBoneChildren descends into the record's siblings.
    pChunks->Ascend();
    read.nParent = static_cast<int32_t>(nsl::GetU32(record + 4));
    const int32_t nName = ValidIndex(names, nsl::GetU32(record));
    if (nName < 0)
        return true;
    K3DModelBoneSpace *pBone = new K3DModelBoneSpace;
    if (pBone == nullptr)
        return false;
    pBone->SetLocalPosition(K3DVector(GetF32(record + 8), GetF32(record + 12), GetF32(record + 16)));
    pBone->SetHandle(K3DVector(GetF32(record + 20), GetF32(record + 24), GetF32(record + 28)));
    const uint32_t nFlags = nsl::GetU32(record + 32);
    pBone->SetFlags(nFlags);
    pBone->SetPhysMaterial(LoadPhys(record + 40));
    // The saver writes the sixteen floats for every bone, but they are taken over only when the
    // flag says that the bone has an original matrix of its own.
    if ((nFlags & K3DModelBoneSpace::flagOriginalMatrix) != 0)
    {
        float matrix[16];
        for (uint32_t i = 0; i < 16; ++i)
            matrix[i] = GetF32(record + 128 + 4 * i);
        pBone->SetOriginalMatrix(matrix);
    }
    const int32_t nRefId = ValidIndex(names, nsl::GetU32(record + 36));
    if (nRefId >= 0)
        pBone->SetPhysRefId(KSystem::KString(StringAt(names, static_cast<uint32_t>(nRefId))));
    // Until SetBone accepts it, the bone belongs to this function, which deletes it on failure.
    // read.pBone is set only afterwards, so the linking pass never sees a deleted bone.
    if (model.SetBone(StringAt(names, static_cast<uint32_t>(nName)), pBone) < 0)
    {
        delete pBone;
        return false;
    }
    read.pBone = pBone;
    return ReadBoneChildren(pChunks, model, *pBone, names);
}

} // namespace

// Reading ------------------------------------------------------------------------------

int K3DStdModelLoader::ReadBones(K3DModelBuffer &model, KSystem::KChunkFile *pChunks)
{
    StringList names;
    if (!ReadStrings(pChunks, names))
        return KSystem::statusFailed;
    KSystem::KArray<ReadBone> reads;
    bool bMemory = true;
    // The section is read to its end; any chunk before the strings is
    // passed over like an unknown one.
    pChunks->Seek(0, Chunks::seekBegin);
    while (pChunks->Descend(nullptr) == 0)
    {
        if (pChunks->IsCurrentChunk("bone    "))
        {
            ReadBone read;
            // The call stands on the left of the && so that it is made even after an earlier
            // failure; the other way round, the bones after the first failure would not be read.
            bMemory = ReadBoneChunk(pChunks, model, names, read) && bMemory;
            if (reads.Add(read) < 0)
                bMemory = false;
        }
        else if (pChunks->IsCurrentChunk("physpalt"))
            ForEachEntry(pChunks, "material", [&]() {
                // A palette entry is the name index followed by the 88 bytes of a material. It is
                // filled with "no name" and the default material before reading, so an entry too
                // short to hold its index is not stored.
                uint8_t record[4 + kPhysRecordSize];
                nsl::PutU32(record, 0xFFFFFFFFu);
                StorePhys(record + 4, K3DBonePhysMaterial());
                ReadSome(pChunks, record, sizeof(record));
                const int32_t nName = ValidIndex(names, nsl::GetU32(record));
                if (nName >= 0 &&
                    model.StorePhysMaterial(StringAt(names, static_cast<uint32_t>(nName)), LoadPhys(record + 4)) < 0)
                    bMemory = false;
            });
        pChunks->Ascend();
    }
    // Each record links the space made for it, so two bones of one name
    // each find their own; only parents are looked up by name.
    for (uint32_t i = 0; i < reads.GetLength(); ++i)
    {
        K3DModelBoneSpace *pBone = reads[i].pBone;
        if (pBone == nullptr)
            continue;
        K3DSceneSpace *pParent = nullptr;
        // Only -1 attaches the bone to the root. An index outside the strings, or a name for which
        // no bone is found, leaves pParent null, and no link is made here.
        if (reads[i].nParent == -1)
            pParent = &model.GetBoneRoot();
        else if (ValidIndex(names, static_cast<uint32_t>(reads[i].nParent)) >= 0)
            pParent = model.FindBone(StringAt(names, static_cast<uint32_t>(reads[i].nParent)));
        if (pParent != nullptr && !k3dLinkBone(*pParent, *pBone))
            KSystem::Trace("K3DStdModelLoader: bone %u would close a loop or pass the depth bound; left unlinked.\n",
                           i);
    }
    // Skinning is rebuilt once, after the linking pass, and also when memory ran out, since the
    // bones read by then are already in the model.
    model.RebuildSkinning();
    return bMemory ? 0 : KSystem::statusFailed;
}

int K3DStdModelLoader::ReadMarkers(K3DModelBuffer &model, KSystem::KChunkFile *pChunks)
{
    KSystem::KXMLDocument document;
    if (!ReadXMLBody(pChunks, document))
        return KSystem::statusFailed;
    // A document that parses but has no such element counts as success and leaves the model's
    // markers alone; only unreadable text is an error.
    if (KSystem::KXMLDocument *pElement = document.GetChild(L"markers"))
        model.ReadMarkersXML(*pElement);
    return 0;
}

int K3DStdModelLoader::ReadClothEntries(K3DModelBuffer &model, KSystem::KChunkFile *pChunks)
{
    KSystem::KXMLDocument document;
    if (!ReadXMLBody(pChunks, document))
        return KSystem::statusFailed;
    if (KSystem::KXMLDocument *pElement = document.GetChild(L"cloth_entries"))
        model.ReadClothEntriesXML(*pElement);
    return 0;
}

int K3DStdModelLoader::ReadPoses(K3DModelBuffer &model, KSystem::KChunkFile *pChunks)
{
    return model.GetSourceModel().GetPoseLibrary().ReadChunks(pChunks);
}

namespace {

// A u32 (not used) and the document's text.
int ReadDocumentSection(Chunks *pChunks, KSystem::KXMLDocument &document)
{
    uint8_t word[4];
    ReadSome(pChunks, word, sizeof(word));
    return ReadXMLBody(pChunks, document) ? 0 : KSystem::statusFailed;
}

bool WriteDocumentSection(Chunks *pChunks, KSystem::KXMLDocument &document)
{
    // The zero word keeps the text at byte 4, where ReadDocumentSection starts parsing.
    uint8_t word[4] = {};
    return pChunks->Write(word, sizeof(word)) == sizeof(word) && WriteXMLBody(pChunks, document);
}

} // namespace

int K3DStdModelLoader::ReadMetaInfo(K3DModelBuffer &model, KSystem::KChunkFile *pChunks)
{
    return ReadDocumentSection(pChunks, model.GetMetaInformation());
}

int K3DStdModelLoader::ReadScene(K3DModelBuffer &model, KSystem::KChunkFile *pChunks)
{
    return ReadDocumentSection(pChunks, model.GetSceneInformation());
}

// Writing ------------------------------------------------------------------------------

namespace {

// The weights of the bone over one mesh-matrix entry's mesh; false when a
// write fell short.  Meshes outside the bone's weight range, meshes left
// out of the file and meshes of zero weights write nothing.
bool WriteWeightMap(Chunks *pChunks, K3DModelBuffer &model, const K3DModelBoneSpace &bone,
                    const K3DModelBoneSpace::MeshMatrix &entry, int32_t nWrittenMesh)
{
    KSystem::KArray<float> weights;
    // k3dGetBoneMeshWeights may return false merely because there is nothing to write. bMemory
    // then stays true and is returned, so the caller goes on with the next mesh.
    bool bMemory = true;
    if (nWrittenMesh < 0 || !k3dGetBoneMeshWeights(weights, model, bone, entry.meshId, bMemory))
        return bMemory;
    const uint32_t nVertices = weights.GetLength();
    uint32_t nHeld = 0;
    // The same 1e-7 test is used for this count and for both loops below. They must agree, or the
    // count in the header would not match the entries that follow.
    for (uint32_t i = 0; i < nVertices; ++i)
        nHeld += std::fabs(weights[i]) > 1e-7f ? 1 : 0;
    // A sparse entry costs 8 bytes and a dense one 4, so sparse pays only below half. With 10
    // vertices, 4 held weights take 32 bytes instead of 40, while 5 would take 40 either way and
    // are written dense. The division rounds down, so with 5 vertices only 0 or 1 held weights go
    // sparse.
    const bool bSparse = nHeld < nVertices / 2;
    return WriteChunk(pChunks, "weightmp", [&](BodyWriter &w) {
        w.U32(static_cast<uint32_t>(nWrittenMesh));
        w.U32(bSparse ? nHeld : nVertices);
        w.U32(bSparse ? kWeightSparse : 0);
        // Fills the fourth header word, so that the matrices start at byte 16, where ReadWeightMap
        // expects them.
        w.U32(0);
        for (float value : entry.inverse)
            w.F64(value);
        for (float value : entry.relative)
            w.F64(value);
        for (uint32_t i = 0; i < nVertices; ++i)
            if (!bSparse || std::fabs(weights[i]) > 1e-7f)
                w.F32(weights[i]);
        // The vertex numbers follow in the order of the values above; the reader pairs the two
        // lists by position.
        if (bSparse)
            for (uint32_t i = 0; i < nVertices; ++i)
                if (std::fabs(weights[i]) > 1e-7f)
                    w.U32(i);
        return true;
    });
}

} // namespace

int K3DStdModelSaver::WriteBones(KSystem::KChunkFile *pChunks, K3DModelBuffer &model)
{
    // The strings, and the index of each bone entry's name.
    StringList names;
    // Records refer to names by string index, so every name is collected and the strings are
    // written before the first bone. bWritten runs through the whole function: once it is false,
    // the later steps are skipped.
    KSystem::KArray<int32_t> nameOf;
    bool bWritten = nameOf.Resize(model.GetBoneCount()) == 0;
    for (uint32_t i = 0; i < model.GetBoneCount() && bWritten; ++i)
    {
        // The index is taken before the name is appended. Entries without a bone get a name too,
        // which keeps nameOf filled for every bone entry.
        nameOf[i] = static_cast<int32_t>(names.GetLength());
        bWritten = AddString(names, model.GetBoneName(i));
        const K3DModelBoneSpace *pBone = model.GetBoneAt(i);
        if (pBone == nullptr)
            continue;
        if (pBone->GetPhysRefId().GetLength() != 0)
            bWritten = bWritten && AddString(names, pBone->GetPhysRefId().GetBuffer());
        for (uint32_t k = 0; k < pBone->GetEffectiveBoneCount() && bWritten; ++k)
            bWritten = AddUnique(names, pBone->GetEffectiveBoneAt(k)->name.GetBuffer());
    }
    for (uint32_t i = 0; i < model.GetPhysMaterialCount() && bWritten; ++i)
        bWritten = AddUnique(names, model.GetPhysMaterialName(i));
    bWritten = bWritten && WriteStrings(pChunks, names);

    for (uint32_t i = 0; i < model.GetBoneCount() && bWritten; ++i)
    {
        K3DModelBoneSpace *pBone = model.GetBoneAt(i);
        if (pBone == nullptr)
            continue;
        int32_t nParent = -1;
        K3DModelBoneSpace *pParent = pBone->GetParentBone();
        if (pParent != nullptr && pParent != &model.GetBoneRoot())
        {
            // The entry number has to be turned into a string index, as the two drift apart. If
            // entry 0 also adds a reference name, the strings are 0 for its name, 1 for the
            // reference and 2 for entry 1, so a child of entry 1 stores 2. A parent that is not in
            // the table is stored as -1, which reads back as the root.
            const int iEntry = model.FindBoneEntry(pParent);
            nParent = iEntry >= 0 ? nameOf[static_cast<uint32_t>(iEntry)] : -1;
        }
        const int32_t nRefId =
            pBone->GetPhysRefId().GetLength() != 0 ? FindString(names, pBone->GetPhysRefId().GetBuffer()) : -1;
        // The bone chunk opened here stays open while its record, IK parameter, effective bones
        // and weight maps are written as its children; the Ascend at the end of the loop closes
        // it.
        bWritten = pChunks->Descend("bone    ") == 0 && WriteChunk(pChunks, "boneinfo", [&](BodyWriter &w) {
                       uint8_t *p = w.Room(kBoneRecordSize);
                       nsl::PutU32(p, static_cast<uint32_t>(nameOf[i]));
                       nsl::PutU32(p + 4, static_cast<uint32_t>(nParent));
                       const K3DVector vPosition = pBone->GetLocalPosition(), vHandle = pBone->GetHandle();
                       PutF32(p + 8, static_cast<float>(vPosition.x));
                       PutF32(p + 12, static_cast<float>(vPosition.y));
                       PutF32(p + 16, static_cast<float>(vPosition.z));
                       PutF32(p + 20, static_cast<float>(vHandle.x));
                       PutF32(p + 24, static_cast<float>(vHandle.y));
                       PutF32(p + 28, static_cast<float>(vHandle.z));
                       nsl::PutU32(p + 32, pBone->GetFlags() & ~kUnstoredFlags);
                       nsl::PutU32(p + 36, static_cast<uint32_t>(nRefId));
                       StorePhys(p + 40, pBone->GetPhysMaterial());
                       for (uint32_t k = 0; k < 16; ++k)
                           PutF32(p + 128 + 4 * k, pBone->GetOriginalMatrix()[k]);
                       return true;
                   });
        bWritten = bWritten && WriteChunk(pChunks, "ik_param", [&](BodyWriter &w) {
                       StoreIK(w.Room(kIKRecordSize), pBone->GetIKParameter());
                       return true;
                   });
        bWritten = bWritten && WriteChunk(pChunks, "efphybon", [&](BodyWriter &w) {
                       for (uint32_t k = 0; k < pBone->GetEffectiveBoneCount(); ++k)
                       {
                           const K3DModelBoneSpace::EffectiveBone &effective = *pBone->GetEffectiveBoneAt(k);
                           // The size comes first so that a reader can step over longer records.
                           // The two zero words bring the name index to byte 12 and the weight to
                           // byte 16.
                           w.U32(kEffectiveRecordSize);
                           w.U32(0);
                           w.U32(0);
                           w.U32(static_cast<uint32_t>(FindString(names, effective.name.GetBuffer())));
                           w.F64(effective.weight);
                       }
                       return true;
                   });
        uint32_t nEntries = 0;
        const K3DModelBoneSpace::MeshMatrix *pEntries = pBone->GetMeshMatrices(nEntries);
        for (uint32_t k = 0; pEntries != nullptr && k < nEntries && bWritten; ++k)
        {
            const int32_t meshId = pEntries[k].meshId;
            // The file numbers only the meshes written to it, so the model's mesh number is
            // translated. A number outside the model's records becomes -1, for which
            // WriteWeightMap writes nothing and reports success.
            const int32_t nWritten = meshId >= 0 && static_cast<uint32_t>(meshId) < model.GetMeshRecordCount()
                                         ? WrittenMeshIndex(static_cast<uint32_t>(meshId))
                                         : -1;
            bWritten = WriteWeightMap(pChunks, model, *pBone, pEntries[k], nWritten);
        }
        bWritten = bWritten && pChunks->Ascend() == 0;
    }

    // The palette chunk is written even when there are no materials.
    bWritten = bWritten && pChunks->Descend("physpalt") == 0;
    for (uint32_t i = 0; i < model.GetPhysMaterialCount() && bWritten; ++i)
    {
        const K3DBonePhysMaterial *pRecord = model.GetPhysMaterialAt(i);
        const int32_t nName = FindString(names, model.GetPhysMaterialName(i));
        // An entry without a record is passed over and counts as written.
        bWritten = pRecord == nullptr || WriteChunk(pChunks, "material", [&](BodyWriter &w) {
                       w.U32(static_cast<uint32_t>(nName));
                       StorePhys(w.Room(kPhysRecordSize), *pRecord);
                       return true;
                   });
    }
    bWritten = bWritten && pChunks->Ascend() == 0;
    return bWritten ? 0 : KSystem::statusFailed;
}

int K3DStdModelSaver::WriteMarkers(KSystem::KChunkFile *pChunks, K3DModelBuffer &model)
{
    KSystem::KXMLDocument element;
    return model.WriteMarkersXML(element) == 0 && WriteXMLBody(pChunks, element) ? 0 : KSystem::statusFailed;
}

int K3DStdModelSaver::WriteClothEntries(KSystem::KChunkFile *pChunks, K3DModelBuffer &model)
{
    KSystem::KXMLDocument element;
    return model.WriteClothEntriesXML(element) == 0 && WriteXMLBody(pChunks, element) ? 0 : KSystem::statusFailed;
}

int K3DStdModelSaver::WritePoses(KSystem::KChunkFile *pChunks, K3DModelBuffer &model)
{
    return model.GetSourceModel().GetPoseLibrary().WriteChunks(pChunks) == 0 ? 0 : KSystem::statusFailed;
}

int K3DStdModelSaver::WriteMetaInfo(KSystem::KChunkFile *pChunks, K3DModelBuffer &model)
{
    return WriteDocumentSection(pChunks, model.GetMetaInformation()) ? 0 : KSystem::statusFailed;
}

int K3DStdModelSaver::WriteScene(KSystem::KChunkFile *pChunks, K3DModelBuffer &model)
{
    return WriteDocumentSection(pChunks, model.GetSceneInformation()) ? 0 : KSystem::statusFailed;
}

// The model buffer's bones alone ----------------------------------------------------

int K3DModelBuffer::ReadBoneChunk(KSystem::KChunkFile *pChunks)
{
    // The old bones go first because ReadBones adds to the bone table and does not empty it.
    DeleteBones();
    K3DStdModelLoader loader;
    const int nResult = loader.ReadBones(*this, pChunks);
    // Both steps run whatever ReadBones returned: after a failure the model may still hold some of
    // the new bones, and the flag and the dynamics state have to follow those.
    UpdatePhysicsBonesFlag();
    m_boneRoot.ResetDynamics();
    return nResult;
}

int K3DModelBuffer::WriteBoneChunk(KSystem::KChunkFile *pChunks)
{
    K3DStdModelSaver saver;
    return saver.WriteBones(pChunks, *this);
}

} // namespace KovaraGL
