// Helper of the glTF peer tests: imports a binary glTF file through the
// model importer (under Wine) and writes what the model holds.
//
//   gltf_peer_dump skin IN OUT   the first pose applied at its frames 0 to 9
//                                (ApplyPoseTo at each frame's time, then
//                                UpdateBoneMatrices); per frame a line
//                                "frame K" and one "v X Y Z" line a vertex
//                                of mesh 0, skinned with the weights and
//                                bone matrices the model sent
//   gltf_peer_dump dump IN OUT   a JSON dump: meshes (positions, normals,
//                                texture coordinates, indices, group
//                                centres), bones (position, weights and
//                                mesh matrices), the markers' XML and the
//                                import's messages
//   gltf_peer_dump poses IN OUT  every pose's duration, frame rate, joint
//                                tracks and morph rows with each float's
//                                bits in hex, to compare two builds' imports
//                                bit for bit
//
// Exit code 0 when the file was written, else 1.
#include "tests/support/codec/memory_file_interface.h"
#include "tests/threed/support/recording_vertex_buffer.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/anim/k3d_pose_records.h"
#include "threed/formats/k3d_model_gltf_importer.h"
#include "common/kovara/ksys_xml_document.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace KovaraGL;

// Keeps the slots and matrices of mesh 0.
class SkinCapture : public threed_test::RecordingVertexBuffer
{
public:
    // The weight and joint setters hand over bare pointers without a length, so this count decides
    // how much of each array is copied. It stays 0 until the first mesh arrives, so that mesh has
    // to be sent before its weights.
    uint32_t m_nVertices = 0;
    // Indexed by array first and vertex second: m_weights[s][i] is the weight that array s gives
    // vertex i. m_joints has the same layout and may stay empty.
    std::vector<std::vector<float>> m_weights;
    std::vector<std::vector<uint32_t>> m_joints;
    // Indexed by the joint number, and replaced as a whole on each SetBoneMatrix for mesh 0, so
    // they hold only the latest matrices sent.
    std::vector<K3DFloatMatrix> m_matrices;
    std::vector<K3DFloatVector> m_positions;

    // The first mesh's vertex count, the length of the arrays it is sent.
    int32_t AddIndexedPrimitiveList(K3DMaterial *a, uint32_t b, int32_t c, uint32_t d, uint32_t e,
                                    const K3DFloatVector4 *f, const K3DFloatVector4 *g, const K2DFloatVector *h,
                                    const Color3D *i, const uint32_t *j) override
    {
        // The post-increment compares the old count, so only the first call records its vertex
        // count. Later meshes still reach the base class.
        if (m_nMeshes++ == 0)
            m_nVertices = e;
        return RecordingVertexBuffer::AddIndexedPrimitiveList(a, b, c, d, e, f, g, h, i, j);
    }
    uint32_t m_nMeshes = 0;

    int32_t SetBoneWeightMap(uint32_t iMesh, uint32_t n, const float *const *pp) override
    {
        if (iMesh != 0)
            return 0;
        m_weights.assign(n, std::vector<float>());
        // Copies the values, so that Skin can read them long after this call has returned.
        for (uint32_t k = 0; k < n; ++k)
            m_weights[k].assign(pp[k], pp[k] + m_nVertices);
        return 0;
    }
    int32_t SetBoneJointMap(uint32_t iMesh, uint32_t, uint32_t n, const uint32_t *const *pp) override
    {
        if (iMesh != 0)
            return 0;
        m_joints.assign(n, std::vector<uint32_t>());
        for (uint32_t k = 0; k < n; ++k)
            m_joints[k].assign(pp[k], pp[k] + m_nVertices);
        return 0;
    }
    int32_t SetBoneMatrix(uint32_t iMesh, uint32_t n, const K3DFloatMatrix *pm, const K3DFloatVector *pp) override
    {
        if (iMesh != 0)
            return 0;
        // Both arrays take the same n, so an index checked against m_matrices is also valid for
        // m_positions.
        m_matrices.assign(pm, pm + n);
        m_positions.assign(pp, pp + n);
        return 0;
    }
};

// Collects errors and warnings in the order they are reported, each with its kind as a prefix.
// Dump writes them out; Skin and Poses leave them unread.
class QuietImporter : public K3DModelGLTFImporter
{
public:
    void ReportError(const wchar_t *p) override { messages.push_back(L"error " + std::wstring(p)); }
    void ReportWarning(const wchar_t *p) override { messages.push_back(L"warning " + std::wstring(p)); }
    std::vector<std::wstring> messages;
};

// A file that can't be opened and an empty one both give an empty vector, so the caller learns of
// the trouble only from the import's result. Binary mode matters on Windows, where text mode would
// alter line ends inside the data.
std::vector<uint8_t> ReadAll(const char *pszPath)
{
    std::vector<uint8_t> bytes;
    FILE *f = std::fopen(pszPath, "rb");
    if (f == nullptr)
        return bytes;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

// The in-memory file lives only until this function returns, so the importer must take all it
// needs from it during LoadModel. Skin treats a result other than 0 as failure.
int Import(K3DModelBuffer &model, QuietImporter &importer, const char *pszPath)
{
    codec_test::MemoryFileInterface file(ReadAll(pszPath));
    return importer.LoadModel(model, &file);
}

// Encodes as UTF-8 and escapes for a JSON string in one pass; null gives an empty string. For
// example, the unit 8155 (hexadecimal) takes the last branch and becomes the bytes E8 85 95. Poses
// uses it too, so a line break within a name can't split a record.
std::string Utf8(const wchar_t *p)
{
    std::string out;
    for (; p != nullptr && *p != 0; ++p)
    {
        const uint32_t c = (uint16_t)*p;
        // Has to come before the plain ASCII branch, which would let quotes and backslashes
        // through unescaped and end the JSON string early.
        if (c == '"' || c == '\\')
            out += '\\', out += (char)c;
        else if (c == '\n' || c == '\r' || c == '\t')
            out += c == '\n' ? "\\n" : (c == '\r' ? "\\r" : "\\t");
        else if (c < 0x80)
            out += (char)c;
        else if (c < 0x800)
            out += (char)(0xC0 | (c >> 6)), out += (char)(0x80 | (c & 0x3F));
        else
            out += (char)(0xE0 | (c >> 12)), out += (char)(0x80 | ((c >> 6) & 0x3F)), out += (char)(0x80 | (c & 0x3F));
    }
    return out;
}

// Nine significant digits are enough to restore any float exactly. Values held as doubles, such as
// bone positions, are rounded.
std::string Num(double d)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", d);
    return text;
}

// Does the skinning on the CPU: the model supplies rest vertices, the capture supplies the
// weights, joints and matrices, and each output vertex is their weighted sum. Unlike Dump and
// Poses, it gives up without writing when the import fails.
int Skin(const char *pszIn, const char *pszOut)
{
    auto *pCapture = new SkinCapture;
    K3DModelBuffer model;
    // Attached before the import because the check below expects the capture to have seen mesh 0
    // by then.
    model.AttachRenderVertexBuffer(pCapture, true);
    QuietImporter importer;
    if (Import(model, importer, pszIn) != 0 || model.GetMeshRecordCount() == 0)
        return 1;
    const K3DModelBuffer::MeshRecord *pMesh = model.GetMeshRecordAt(0);
    const uint32_t V = pMesh->m_nVertices;
    // Taken once and used for every frame, so the model must keep its vertex array in place while
    // poses are applied.
    const K3DFloatVector4 *pVertices = model.GetVertexAt((uint32_t)pMesh->m_iFirstVertex);
    K3DModelPose *pPose = model.GetPoseLibrary().GetPoseAt(0);
    // The two vertex counts must agree, since the loop below indexes the captured arrays with
    // every i below V.
    if (pPose == nullptr || pPose->GetJointCount() == 0 || V != pCapture->m_nVertices)
        return 1;
    const uint32_t nFrames = pPose->GetJointAt(0)->m_matrixTrack.GetLength();
    FILE *f = std::fopen(pszOut, "w");
    if (f == nullptr)
        return 1;
    for (uint32_t k = 0; k < 10 && k < nFrames; ++k)
    {
        // The time whose frame position is exactly k.
        const double time = (k + 1e-6) * (pPose->m_duration / 1000.0) / (nFrames - 1);
        pPose->ApplyPoseTo(1.0, time, &model);
        // Makes the model send this frame's matrices to the capture; without it the loop would
        // skin with older ones.
        model.UpdateBoneMatrices();
        std::fprintf(f, "frame %u\n", k);
        for (uint32_t i = 0; i < V; ++i)
        {
            const K3DFloatVector4 &v = pVertices[i];
            // A vertex without any usable weight stays at the origin. The weights are not
            // normalised here.
            double out[3] = {0, 0, 0};
            for (size_t s = 0; s < pCapture->m_weights.size(); ++s)
            {
                const float w = pCapture->m_weights[s][i];
                // Without a joint map, array s belongs to bone s.
                const uint32_t j = s < pCapture->m_joints.size() ? pCapture->m_joints[s][i] : (uint32_t)s;
                // An entry of weight zero adds nothing, so its joint number is not looked at; a
                // joint beyond the matrices sent is left out as well.
                if (w == 0 || j >= pCapture->m_matrices.size())
                    continue;
                const K3DFloatMatrix &m = pCapture->m_matrices[j];
                const K3DFloatVector &t = pCapture->m_positions[j];
                // The translation is weighted along with the rotated vertex: two bones of weight
                // 0.5 with t.x of 2 and 4 add 3 to x.
                out[0] += w * (m.m00 * v.x + m.m01 * v.y + m.m02 * v.z + t.x);
                out[1] += w * (m.m10 * v.x + m.m11 * v.y + m.m12 * v.z + t.y);
                out[2] += w * (m.m20 * v.x + m.m21 * v.y + m.m22 * v.z + t.z);
            }
            std::fprintf(f, "v %.9g %.9g %.9g\n", out[0], out[1], out[2]);
        }
    }
    std::fclose(f);
    return 0;
}

// Writes the file even when the import failed: the import's code goes into "result", while the
// return value tells only whether the output could be opened.
int Dump(const char *pszIn, const char *pszOut)
{
    K3DModelBuffer model;
    QuietImporter importer;
    const int nResult = Import(model, importer, pszIn);
    std::string out = "{\"result\":" + std::to_string(nResult) + ",\"messages\":[";
    for (size_t i = 0; i < importer.messages.size(); ++i)
        out += (i != 0 ? ",\"" : "\"") + Utf8(importer.messages[i].c_str()) + "\"";
    out += "],\"meshes\":[";
    for (uint32_t m = 0; m < model.GetMeshRecordCount(); ++m)
    {
        const K3DModelBuffer::MeshRecord *pMesh = model.GetMeshRecordAt(m);
        out +=
            std::string(m != 0 ? "," : "") + "{\"kind\":" + std::to_string(pMesh->m_typePrimitive) + ",\"positions\":[";
        for (uint32_t i = 0; i < pMesh->m_nVertices; ++i)
        {
            const K3DFloatVector4 *p = model.GetVertexAt((uint32_t)pMesh->m_iFirstVertex + i);
            out += std::string(i != 0 ? "," : "") + "[" + Num(p->x) + "," + Num(p->y) + "," + Num(p->z) + "]";
        }
        out += "],\"normals\":[";
        // A negative first normal means the mesh has none. Testing it in the loop condition leaves
        // the array empty and keeps the negative value from being cast to a huge unsigned index.
        for (uint32_t i = 0; pMesh->m_iFirstNormal >= 0 && i < pMesh->m_nVertices; ++i)
        {
            const K3DFloatVector4 *p = model.GetNormalAt((uint32_t)pMesh->m_iFirstNormal + i);
            out += std::string(i != 0 ? "," : "") + "[" + Num(p->x) + "," + Num(p->y) + "," + Num(p->z) + "]";
        }
        out += "],\"uv\":[";
        // Runs over the map's own length, not the vertex count, so a mesh without coordinates
        // gives an empty array.
        for (uint32_t i = 0; i < pMesh->m_uvMap.GetLength(); ++i)
            out +=
                std::string(i != 0 ? "," : "") + "[" + Num(pMesh->m_uvMap[i].x) + "," + Num(pMesh->m_uvMap[i].y) + "]";
        out += "],\"indices\":[";
        for (uint32_t i = 0; i < pMesh->m_indices.GetLength(); ++i)
            out += std::string(i != 0 ? "," : "") + std::to_string(pMesh->m_indices[i]);
        const wchar_t *pwszGroup = model.FindSingleMeshGroup(m);
        // Without a group name the lookup is skipped, and the mesh gets an empty name and an empty
        // centre.
        const K3DMeshGroupRecord *pGroup = pwszGroup != nullptr ? model.GetMeshGroup(pwszGroup) : nullptr;
        out += "],\"group\":\"" + Utf8(pwszGroup) + "\",\"centre\":[";
        if (pGroup != nullptr)
            out += Num(pGroup->m_center[0]) + "," + Num(pGroup->m_center[1]) + "," + Num(pGroup->m_center[2]);
        out += "]}";
    }
    out += "],\"bones\":[";
    for (uint32_t b = 0; b < model.GetBoneCount(); ++b)
    {
        K3DModelBoneSpace *pBone = model.GetBoneAt(b);
        const K3DVector p = pBone->GetLocalPosition();
        out += std::string(b != 0 ? "," : "") + "{\"name\":\"" + Utf8(model.GetBoneName(b)) + "\",\"position\":[" +
               Num(p.x) + "," + Num(p.y) + "," + Num(p.z) + "],\"meshes\":[";
        uint32_t n = 0;
        const K3DModelBoneSpace::MeshMatrix *pEntries = pBone->GetMeshMatrices(n);
        for (uint32_t k = 0; k < n; ++k)
        {
            uint32_t nVertices = 0, nFirst = 0, nNormal = 0;
            // Weights are stored by the model's global vertex index, so the mesh's run is needed
            // to find them: with nFirst 100 and nVertices 3 the loop reads weights 100 to 102, in
            // the order of that mesh's positions.
            model.GetMeshVertexRun((uint32_t)pEntries[k].meshId, nVertices, nFirst, nNormal);
            out +=
                std::string(k != 0 ? "," : "") + "{\"mesh\":" + std::to_string(pEntries[k].meshId) + ",\"inverse\":[";
            for (int i = 0; i < 16; ++i)
                out += std::string(i != 0 ? "," : "") + Num(pEntries[k].inverse[i]);
            out += "],\"weights\":[";
            for (uint32_t i = 0; i < nVertices; ++i)
                out += std::string(i != 0 ? "," : "") + Num(pBone->GetWeight(nFirst + i));
            out += "]}";
        }
        out += "]}";
    }
    KSystem::KXMLDocument markers;
    model.WriteMarkersXML(markers);
    KSystem::KString markerText;
    // The condition is evaluated first, so the text is read only after ToString has filled it; on
    // failure the markers become an empty string.
    out += "],\"markers\":\"" + (markers.ToString(markerText) == 0 ? Utf8(markerText.GetBuffer()) : std::string()) +
           "\"}\n";
    FILE *f = std::fopen(pszOut, "w");
    if (f == nullptr)
        return 1;
    std::fputs(out.c_str(), f);
    std::fclose(f);
    return 0;
}

// Writes bits instead of decimals so that even 0 and -0 differ; 1.0f becomes 3f800000. A space
// goes between values, none before the first.
std::string Hex(const float *p, uint32_t n)
{
    std::string out;
    char text[12];
    for (uint32_t i = 0; i < n; ++i)
    {
        uint32_t bits;
        std::memcpy(&bits, &p[i], sizeof(bits));
        std::snprintf(text, sizeof text, "%s%08x", i != 0 ? " " : "", bits);
        out += text;
    }
    return out;
}

int Poses(const char *pszIn, const char *pszOut)
{
    K3DModelBuffer model;
    QuietImporter importer;
    const int nResult = Import(model, importer, pszIn);
    std::string out = "result " + std::to_string(nResult) + "\n";
    K3DModelPoseLibrary &poses = model.GetPoseLibrary();
    for (uint32_t p = 0; p < poses.GetPoseCount(); ++p)
    {
        K3DModelPose *pPose = poses.GetPoseAt(static_cast<int>(p));
        // A missing pose is passed over without a line, whereas a missing joint or morph below
        // still gets its name line, with no values after it.
        if (pPose == nullptr)
            continue;
        out += "pose " + Utf8(poses.GetPoseNameAt(static_cast<int>(p))) + " " + std::to_string(pPose->m_duration) +
               " " + std::to_string(pPose->m_frameRate) + "\n";
        for (uint32_t j = 0; j < pPose->GetJointCount(); ++j)
        {
            const K3DPoseJoint *pJoint = pPose->GetJointAt(static_cast<int>(j));
            out += " joint " + Utf8(pPose->GetJointName(static_cast<int>(j))) + "\n";
            // Reads sixteen consecutive floats from the first element, one line for each key of
            // the track.
            for (uint32_t f = 0; pJoint != nullptr && f < pJoint->m_matrixTrack.GetLength(); ++f)
                out += "  " + Hex(&pJoint->m_matrixTrack[f].m[0][0], 16) + "\n";
        }
        for (uint32_t e = 0; e < pPose->GetMorphCount(); ++e)
        {
            const K3DPoseMorph *pMorph = pPose->GetMorphAt(static_cast<int>(e));
            out += " morph " + Utf8(pPose->GetMorphName(static_cast<int>(e))) + "\n";
            if (pMorph != nullptr)
                out += "  " + Hex(pMorph->m_weights.GetBuffer(), pMorph->m_weights.GetLength()) + "\n";
        }
    }
    FILE *f = std::fopen(pszOut, "w");
    if (f == nullptr)
        return 1;
    std::fputs(out.c_str(), f);
    std::fclose(f);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The mode and both paths are required. An unknown mode also ends with 1, before any file is
    // opened.
    if (argc != 4)
        return 1;
    const std::string mode = argv[1];
    if (mode == "skin")
        return Skin(argv[2], argv[3]);
    if (mode == "dump")
        return Dump(argv[2], argv[3]);
    if (mode == "poses")
        return Poses(argv[2], argv[3]);
    return 1;
}
