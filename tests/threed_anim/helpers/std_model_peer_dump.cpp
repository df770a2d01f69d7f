// Helper of std_model_peer_test.sh.
//
//   std_model_peer_dump write DIR COUNT   for the seeded models 1..COUNT the
//                                         engine's file (eng_N.mdfx) and the
//                                         model's dump (eng_N.json); every
//                                         third model's first mesh is one
//                                         the file leaves out
//   std_model_peer_dump bones DIR         the skinned model's file
//                                         (skin.mdfx) and its bone dump
//                                         (skin.json)
//   std_model_peer_dump smooth DIR COUNT  seeded meshes before and after
//                                         K3DModelBuilder::SmoothNormals
//                                         (smooth_N.json)
//   std_model_peer_dump shade DIR COUNT   DIR/shade_N.xmlshd read by the
//                                         outside package's XML export
//                                         loader, dumped (shade_N.json)
//   std_model_peer_dump read DIR          every file DIR/peer_files.txt lists,
//                                         read with the standard loader (which
//                                         hands older files on), its dump
//                                         beside it (NAME.json)
//   std_model_peer_dump xml DIR COUNT     the XML files of the seeded models
//                                         1..COUNT (textures as PNG files)
//                                         and of the skinned model (0):
//                                         xml_N.xmlmdf, and xml_N.json with
//                                         the dumps of the model read back
//                                         and the engine's texture pixels
//   std_model_peer_dump xmlread DIR COUNT peer_N.xmlmdf read with the XML
//                                         loader, its dumps in peer_N.json
//
// The dumps leave out image sizes (the peer does not decode images).  Exit
// code 0 when every file was written and read, else 1.
#include "common/kovaragl/kgl_image_object.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/threed_anim/support/std_model_support.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/formats/k3d_model_builder.h"
#include "threed/formats/k3d_shade_xml_loader.h"
#include "threed/formats/k3d_std_model_loader.h"
#include "threed/formats/k3d_std_model_saver.h"
#include "threed/formats/k3d_std_xml_model_loader.h"
#include "threed/formats/k3d_std_xml_model_saver.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

bool WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::FILE *pFile = std::fopen(path.c_str(), "wb");
    if (pFile == nullptr)
        return false;
    const bool bWritten = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), pFile) == bytes.size();
    return std::fclose(pFile) == 0 && bWritten;
}

bool ReadBytes(const std::string &path, std::vector<uint8_t> &bytes)
{
    std::FILE *pFile = std::fopen(path.c_str(), "rb");
    if (pFile == nullptr)
        return false;
    uint8_t block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof(block), pFile)) != 0)
        bytes.insert(bytes.end(), block, block + n);
    std::fclose(pFile);
    return true;
}

std::string Number(double v)
{
    char text[40];
    std::snprintf(text, sizeof(text), "%.9g", v);
    return text;
}

std::string Triple(float x, float y, float z)
{
    return "[" + Number(x) + "," + Number(y) + "," + Number(z) + "]";
}

// A seeded mesh of triangles with three distinct corners over a small grid
// (so that corners share positions), smoothed, as JSON: the threshold, the
// positions and triangles before, and the positions, normals and
// triangles after.
std::string SmoothCase(uint32_t seed)
{
    std::mt19937 random(seed);
    K3DModelBuilder::PrimitiveEntry entry;
    const uint32_t nTriangles = 1 + random() % 60;
    entry.nType = random() % 3 == 0 ? 1 : 0;
    entry.nTriangles = (int32_t)nTriangles;
    const uint32_t nVertices = entry.nType == 1 ? nTriangles + 2 : 3 + random() % (2 * nTriangles + 1);
    entry.nVertices = (int32_t)nVertices;
    entry.arrayVertex.Resize(nVertices);
    for (uint32_t v = 0; v < nVertices; ++v)
        entry.arrayVertex[v] = K3DFloatVector4(random() % 4, random() % 4, random() % 3, 1);
    std::vector<int32_t> t;
    for (uint32_t i = 0; i < nTriangles; ++i)
        if (entry.nType == 1)
            t.insert(t.end(),
                     {(int32_t)i, (int32_t)((i & 1) == 0 ? i + 1 : i + 2), (int32_t)((i & 1) == 0 ? i + 2 : i + 1)});
        else
            for (uint32_t k = 0; k < 3; ++k)
                t.push_back((int32_t)(random() % nVertices));
    if (entry.nType == 0)
    {
        entry.arrayIndex.Resize((uint32_t)t.size());
        for (uint32_t c = 0; c < t.size(); ++c)
            entry.arrayIndex[c] = t[c];
    }
    const double thresholds[] = {1.0, 0.9, 0.5, 0.0, -1.0};
    const double cosThreshold = thresholds[random() % 5];
    std::string out = "{\"cos\":" + Number(cosThreshold) + ",\"positions\":[";
    for (uint32_t v = 0; v < nVertices; ++v)
        out += (v != 0 ? "," : "") + Triple(entry.arrayVertex[v].x, entry.arrayVertex[v].y, entry.arrayVertex[v].z);
    out += "],\"triangles\":[";
    for (uint32_t c = 0; c < t.size(); ++c)
        out += (c != 0 ? "," : "") + std::to_string(t[c]);
    if (K3DModelBuilder::SmoothNormals(entry, cosThreshold) != 0)
        return "null";
    if (entry.nType == 0)
        for (uint32_t c = 0; c < t.size(); ++c)
            t[c] = entry.arrayIndex[c];
    out += "],\"out_positions\":[";
    for (uint32_t v = 0; v < (uint32_t)entry.nVertices; ++v)
        out += (v != 0 ? "," : "") + Triple(entry.arrayVertex[v].x, entry.arrayVertex[v].y, entry.arrayVertex[v].z);
    out += "],\"out_normals\":[";
    for (uint32_t v = 0; v < (uint32_t)entry.nVertices; ++v)
        out += (v != 0 ? "," : "") + Triple(entry.arrayNormal[v].x, entry.arrayNormal[v].y, entry.arrayNormal[v].z);
    out += "],\"out_triangles\":[";
    for (uint32_t c = 0; c < t.size(); ++c)
        out += (c != 0 ? "," : "") + std::to_string(t[c]);
    return out + "]}";
}

// The document DIR/shade_N.xmlshd read with the export loader (images
// beside it opened from DIR) and dumped: the result, the textures' sizes,
// each mesh's positions, normals and indices, the groups.
std::string ShadeCase(const std::string &dir, int n)
{
    std::vector<uint8_t> bytes;
    if (!ReadBytes(dir + "/shade_" + std::to_string(n) + ".xmlshd", bytes))
        return "null";
    struct Document : codec_test::MemoryFileInterface
    {
        Document(std::vector<uint8_t> b, const std::string &d) : MemoryFileInterface(std::move(b)), m_dir(d) {}
        KSystem::KFileInterface *OpenFile(const wchar_t *pwszPath, int nFlags) override
        {
            KSystem::KString path;
            path.AppendMultiByte(m_dir.c_str());
            path.AppendText(L"\\");
            path.AppendText(pwszPath);
            return KSystem::OpenFile(path.GetBuffer(), nFlags);
        }
        std::string m_dir;
    } file(bytes, dir);
    KovaraGL::K3DShadeXMLLoader loader;
    const int nResult = loader.ReadFile(&file, nullptr);
    std::string out = "{\"result\":" + std::to_string(nResult) + ",\"textures\":{";
    for (int i = 0; i < loader.m_libTexture.GetTextureCount(); ++i)
    {
        KSystem::KArray<char> name;
        const KSystem::KString title(loader.m_libTexture.GetTextureName(i));
        const KGLSize size = loader.m_libTexture.GetTextureAt(i)->GetImageSize();
        out += (i != 0 ? ",\"" : "\"") + std::string(title.ToMultiByte(name)) + "\":[" + std::to_string(size.w) + "," +
               std::to_string(size.h) + "]";
    }
    out += "},\"meshes\":[";
    for (uint32_t m = 0; m < loader.m_arrayPrimitive.GetLength(); ++m)
    {
        const K3DModelBuilder::PrimitiveEntry &e = *loader.m_arrayPrimitive.GetAt(m);
        out += std::string(m != 0 ? "," : "") + "{\"positions\":[";
        for (int v = 0; v < e.nVertices; ++v)
            out += (v != 0 ? "," : "") + Triple(e.arrayVertex[v].x, e.arrayVertex[v].y, e.arrayVertex[v].z);
        out += "],\"normals\":[";
        for (uint32_t v = 0; v < e.arrayNormal.GetLength(); ++v)
            out += (v != 0 ? "," : "") + Triple(e.arrayNormal[v].x, e.arrayNormal[v].y, e.arrayNormal[v].z);
        out += "],\"uvs\":[";
        for (uint32_t v = 0; v < e.arrayUV.GetLength(); ++v)
            out += (v != 0 ? "," : "") + Triple(e.arrayUV[v].x, e.arrayUV[v].y, 0);
        out += "],\"indices\":[";
        for (uint32_t c = 0; c < e.arrayIndex.GetLength(); ++c)
            out += (c != 0 ? "," : "") + std::to_string(e.arrayIndex[c]);
        out += "]}";
    }
    out += "],\"groups\":{";
    for (uint32_t g = 0; g < loader.m_tagMeshGroup.GetLength(); ++g)
    {
        KSystem::KArray<char> name;
        const auto *pEntry = loader.m_tagMeshGroup.GetAt(g);
        out += (g != 0 ? ",\"" : "\"") + std::string(pEntry->m_key.ToMultiByte(name)) + "\":[" +
               std::to_string(pEntry->m_value.m_firstMesh) + "," + std::to_string(pEntry->m_value.m_meshCount) + "," +
               "[" + Number(pEntry->m_value.m_center[0]) + "," + Number(pEntry->m_value.m_center[1]) + "," +
               Number(pEntry->m_value.m_center[2]) + "]" + "]";
    }
    return out + "}}";
}

std::wstring Wide(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

// The model read from an XML file, as the start of an object holding the
// dumps "model" and "bones" (the caller closes it); empty when it does not
// read.
std::string ReadXMLDumps(const std::string &path)
{
    KSystem::KFileInterface *pFile = KSystem::OpenFile(Wide(path).c_str(), KSystem::KFileOpener::openRead);
    if (pFile == nullptr)
        return "";
    K3DModelBuffer model;
    K3DStdXMLModelLoader loader;
    const int nRead = loader.LoadModel(model, pFile);
    delete pFile;
    if (nRead != 0)
        return "";
    return "{\"model\":" + model_file_test::DumpModel(model) + ",\"bones\":" + model_file_test::DumpBones(model);
}

// The XML file of one model (PNG textures beside it) and its dumps.
bool WriteXMLCase(K3DModelBuffer &model, const std::string &stem)
{
    // The XML form keeps no fourth position component.
    for (uint32_t i = 0; i < model.GetVertexCount(); ++i)
        model.GetVertexAt(i)->w = 0;
    KSystem::KFileInterface *pFile = KSystem::OpenFile(
        Wide(stem + ".xmlmdf").c_str(), KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite);
    if (pFile == nullptr)
        return false;
    K3DStdXMLModelSaver saver;
    saver.SetImageFormat(L"image/png", L"png", nullptr);
    const bool bSaved = saver.SaveModel(pFile, model) == 0;
    delete pFile;
    std::string dump = bSaved ? ReadXMLDumps(stem + ".xmlmdf") : std::string();
    if (dump.empty())
        return false;
    dump += ",\"pixels\":{";
    K3DTextureLibrary &textures = model.GetTextureLibrary();
    for (int t = 0; t < textures.GetTextureCount(); ++t)
    {
        KGLImageObject *pImage = textures.GetTextureAt(t);
        dump += std::string(t != 0 ? "," : "") + pose_test::Quote(textures.GetTextureName(t)) + ":[";
        for (uint32_t y = 0; pImage != nullptr && y < (uint32_t)pImage->GetHeight(); ++y)
            for (uint32_t x = 0; x < (uint32_t)pImage->GetWidth(); ++x)
            {
                uint32_t argb = 0;
                pImage->GetPixelColor(&argb, x, y);
                dump += std::string(x + y != 0 ? "," : "") + std::to_string(argb);
            }
        dump += "]";
    }
    dump += "}}";
    return WriteBytes(stem + ".json", std::vector<uint8_t>(dump.begin(), dump.end()));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 1;
    model_file_test::InitialiseCodecs();
    const std::string mode = argv[1], dir = argv[2];
    bool bOk = true;
    if (mode == "write" && argc >= 4)
    {
        const int nCount = std::atoi(argv[3]);
        for (int i = 1; i <= nCount; ++i)
        {
            // Every third model's first mesh has a material outside the
            // library: the file leaves it out and numbers the rest anew.
            static K3DMaterial s_stray;
            K3DModelBuffer model;
            model_file_test::FillSeededModel(model, (uint32_t)i, true, i % 3 == 0 ? &s_stray : nullptr);
            codec_test::MemoryFileInterface file;
            K3DStdModelSaver saver;
            const std::string stem = dir + "/eng_" + std::to_string(i);
            const std::string dump = model_file_test::DumpModel(model, false);
            bOk = saver.SaveModel(&file, model) == 0 && WriteBytes(stem + ".mdfx", file.m_bytes) &&
                  WriteBytes(stem + ".json", std::vector<uint8_t>(dump.begin(), dump.end())) && bOk;
        }
        return bOk ? 0 : 1;
    }
    if (mode == "bones")
    {
        K3DModelBuffer model;
        model_file_test::FillSkinnedModel(model);
        codec_test::MemoryFileInterface file;
        K3DStdModelSaver saver;
        const std::string dump = model_file_test::DumpBones(model);
        bOk = saver.SaveModel(&file, model) == 0 && WriteBytes(dir + "/skin.mdfx", file.m_bytes) &&
              WriteBytes(dir + "/skin.json", std::vector<uint8_t>(dump.begin(), dump.end()));
        return bOk ? 0 : 1;
    }
    if (mode == "smooth" && argc >= 4)
    {
        for (int i = 1; i <= std::atoi(argv[3]); ++i)
        {
            const std::string text = SmoothCase((uint32_t)i);
            bOk = text != "null" &&
                  WriteBytes(dir + "/smooth_" + std::to_string(i) + ".json",
                             std::vector<uint8_t>(text.begin(), text.end())) &&
                  bOk;
        }
        return bOk ? 0 : 1;
    }
    if (mode == "shade" && argc >= 4)
    {
        for (int i = 1; i <= std::atoi(argv[3]); ++i)
        {
            const std::string text = ShadeCase(dir, i);
            bOk = text != "null" &&
                  WriteBytes(dir + "/shade_" + std::to_string(i) + ".json",
                             std::vector<uint8_t>(text.begin(), text.end())) &&
                  bOk;
        }
        return bOk ? 0 : 1;
    }
    if ((mode == "xml" || mode == "xmlread") && argc >= 4)
    {
        for (int i = 0; i <= std::atoi(argv[3]); ++i)
        {
            const std::string n = std::to_string(i);
            if (mode == "xmlread")
            {
                const std::string read = ReadXMLDumps(dir + "/peer_" + n + ".xmlmdf");
                const std::string dump = read.empty() ? std::string("null") : read + "}";
                bOk = !read.empty() &&
                      WriteBytes(dir + "/peer_" + n + ".json", std::vector<uint8_t>(dump.begin(), dump.end())) && bOk;
                continue;
            }
            K3DModelBuffer model;
            if (i == 0)
                model_file_test::FillSkinnedModel(model);
            else
                model_file_test::FillSeededModel(model, (uint32_t)i);
            bOk = WriteXMLCase(model, dir + "/xml_" + n) && bOk;
        }
        return bOk ? 0 : 1;
    }
    if (mode != "read")
        return 1;
    std::vector<uint8_t> list;
    if (!ReadBytes(dir + "/peer_files.txt", list))
        return 1;
    std::string name;
    for (uint8_t c : list)
    {
        if (c != '\n')
        {
            name += (char)c;
            continue;
        }
        std::vector<uint8_t> bytes;
        K3DModelBuffer model;
        codec_test::MemoryFileInterface file;
        bOk = ReadBytes(dir + "/" + name, bytes) && bOk;
        file.m_bytes = bytes;
        K3DStdModelLoader loader;
        const int nRead = loader.LoadModel(model, &file);
        const std::string dump = nRead == 0 ? model_file_test::DumpModel(model, false) : std::string("null");
        bOk =
            nRead == 0 && WriteBytes(dir + "/" + name + ".json", std::vector<uint8_t>(dump.begin(), dump.end())) && bOk;
        name.clear();
    }
    return bOk ? 0 : 1;
}
