// Helper of meshdata_peer_test.sh: runs the colour-pair scaling, the polygon
// triangulation and the mesh data set's two forms for the Python peer.
//
//   meshdata_peer_dump colors OUT         10,000 seeded pairs and factors
//   meshdata_peer_dump polygons IN OUT    triangulates each ring of IN
//   meshdata_peer_dump sets OUT           500 seeded sets as Base64 text
//   meshdata_peer_dump load IN OUT        loads each text of IN, dumps it
//
// Values go as the hexadecimal of their bits.  Exit code 0 when the output
// was written, else 1.
#include "tests/threed/geometry/mesh_data_fixtures.h"
#include "threed/geometry/k3d_mesh_shaper.h"
#include "threed/math/k3d_color.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace mesh_data_test;

namespace {

typedef K3DMeshDataSet::Mesh Mesh;

std::string Hex(uint32_t n)
{
    char text[12];
    std::snprintf(text, sizeof text, "%08x", n);
    return text;
}

template <class T> std::string Words(const KSystem::KArray<T> &array)
{
    std::string out;
    for (uint32_t k = 0; k < array.GetLength(); ++k)
    {
        uint32_t words[sizeof(T) / 4];
        std::memcpy(words, &array[k], sizeof(T));
        for (uint32_t w : words)
            out += " " + Hex(w);
    }
    return out;
}

std::string Units(const KSystem::KString &s)
{
    std::string out = "u";
    for (uint32_t k = 0; k < s.GetLength(); ++k)
    {
        char unit[8];
        std::snprintf(unit, sizeof unit, "%04x", (unsigned)(uint16_t)s.GetBuffer()[k]);
        out += unit;
    }
    return out;
}

// One mesh as one line: name, kind, word, v, i, the five arrays (count,
// then their words) and the named blocks in map order.
std::string DumpMesh(const Mesh &m)
{
    std::ostringstream line;
    line << Units(m.m_name) << " " << m.m_kind << " " << m.m_word << " " << m.m_vertexCount << " " << m.m_indexCount;
    line << " " << m.m_positions.GetLength() << Words(m.m_positions);
    line << " " << m.m_normals.GetLength() << Words(m.m_normals);
    line << " " << m.m_texCoords.GetLength() << Words(m.m_texCoords);
    line << " " << m.m_colors.GetLength() << Words(m.m_colors);
    line << " " << m.m_indices.GetLength() << Words(m.m_indices);
    line << " " << m.m_blocks.GetLength();
    for (uint32_t j = 0; j < m.m_blocks.GetLength(); ++j)
    {
        line << " " << Units(m.m_blocks[j]->m_key) << " b";
        const KSystem::KArray<uint8_t> &bytes = *m.m_blocks[j]->m_value;
        for (uint32_t k = 0; k < bytes.GetLength(); ++k)
        {
            char b[4];
            std::snprintf(b, sizeof b, "%02x", bytes[k]);
            line << b;
        }
    }
    return line.str();
}

int Colors(std::ofstream &out)
{
    std::mt19937 random(0xC0102);
    for (int n = 0; n < 10000; ++n)
    {
        const Color3D c((uint32_t)random(), (uint32_t)random());
        const double f = (double)random() / 4294967296.0;
        Color3D scaled;
        K3DColor::Scale(c, f, scaled);
        uint64_t bits;
        std::memcpy(&bits, &f, 8);
        out << Hex(c.rgbMul) << " " << Hex(c.rgbAdd) << " " << Hex((uint32_t)(bits >> 32)) << Hex((uint32_t)bits) << " "
            << Hex(scaled.rgbMul) << " " << Hex(scaled.rgbAdd) << "\n";
    }
    return 0;
}

int Polygons(std::ifstream &in, std::ofstream &out)
{
    std::string text;
    KSystem::KArray<uint32_t> triangles, links;
    while (std::getline(in, text))
    {
        // A kind word, the point count, each point's x, y and z.
        std::istringstream line(text);
        std::string kind;
        uint32_t n = 0;
        line >> kind >> n;
        std::vector<K3DFloatVector4> points(n);
        for (K3DFloatVector4 &p : points)
        {
            float *pf[3] = {&p.x, &p.y, &p.z};
            for (float *f : pf)
            {
                std::string word;
                line >> word;
                const uint32_t bits = (uint32_t)std::stoul(word, nullptr, 16);
                std::memcpy(f, &bits, 4);
            }
        }
        triangles.RemoveAll();
        const uint32_t nResult = K3DMeshShaper::TriangulatePolygon(triangles, links, points.data(), n);
        out << nResult;
        for (uint32_t k = 0; k < triangles.GetLength(); ++k)
            out << " " << triangles[k];
        out << "\n";
    }
    return 0;
}

// A random set: 1 to 5 meshes of kind 3, 4 or 5; each attribute present,
// absent or one entry short; 0 to 3 named blocks of odd sizes; the first
// mesh of nVertices vertices when that is not 0.
void RandomSet(K3DMeshDataSet &set, std::mt19937 &random, uint32_t nVertices)
{
    const uint32_t nMeshes = 1 + random() % 5;
    for (uint32_t c = 0; c < nMeshes; ++c)
    {
        const uint32_t v = c == 0 && nVertices != 0 ? nVertices : random() % 40, i = random() % 60;
        std::wstring name;
        for (uint32_t k = random() % 6; k > 0; --k)
            name.push_back((wchar_t)(k % 2 != 0 ? L'a' + random() % 26 : 0x3041 + random() % 80));
        Mesh *pMesh = MakeMesh(name.c_str(), v, i, (uint32_t)random());
        pMesh->m_kind = 3 + random() % 3;
        auto shape = [&](auto &array) {
            switch (random() % 3)
            {
            case 0:
                array.RemoveAll();
                break;
            case 1:
                if (array.GetLength() != 0)
                    array.Resize(array.GetLength() - 1);
                break;
            default:
                break;
            }
        };
        shape(pMesh->m_normals);
        shape(pMesh->m_texCoords);
        shape(pMesh->m_colors);
        if (random() % 4 == 0)
            shape(pMesh->m_indices);
        for (uint32_t b = random() % 4; b > 0; --b)
        {
            std::vector<uint8_t> bytes(1 + 2 * (random() % 20));
            for (uint8_t &x : bytes)
                x = (uint8_t)random();
            const wchar_t names[][6] = {L"w", L"wt", L"uv2", L"a", L"ab", L"z"};
            pMesh->SetBlock(names[random() % 6], bytes.data(), (uint32_t)bytes.size());
        }
        set.AddMesh(pMesh);
    }
    if (random() % 4 == 0)
        set.SetHeader(K3DMeshDataSet::tagMeshEditor, (uint32_t)random());
}

int Sets(std::ofstream &out)
{
    std::mt19937 random(0x3D102);
    for (int n = 0; n < 500; ++n)
    {
        K3DMeshDataSet set;
        RandomSet(set, random, n == 7 ? 100000 : 0);
        const wchar_t *p = set.GetText();
        std::string text;
        for (; *p != 0; ++p)
            text.push_back((char)*p);
        out << text << "\n";
    }
    return 0;
}

int Load(std::ifstream &in, std::ofstream &out)
{
    std::string text;
    while (std::getline(in, text))
    {
        std::wstring wide(text.begin(), text.end());
        K3DMeshDataSet set;
        set.SetText(wide.c_str());
        uint32_t tag = 0, word = 0;
        set.GetHeader(tag, word);
        out << "set " << tag << " " << word << " " << set.GetMeshCount() << "\n";
        for (uint32_t c = 0; c < set.GetMeshCount(); ++c)
            out << DumpMesh(*set.GetMesh(c)) << "\n";
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 1;
    const std::string mode = argv[1];
    std::ofstream out(argv[argc - 1], std::ios::binary);
    if (!out)
        return 1;
    int nResult = 1;
    if (mode == "colors")
        nResult = Colors(out);
    else if (mode == "sets")
        nResult = Sets(out);
    else if (argc >= 4)
    {
        std::ifstream in(argv[2], std::ios::binary);
        if (!in)
            return 1;
        if (mode == "polygons")
            nResult = Polygons(in, out);
        else if (mode == "load")
            nResult = Load(in, out);
    }
    out.close();
    return nResult != 0 || !out ? 1 : 0;
}
