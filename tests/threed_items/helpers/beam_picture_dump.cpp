// Helper of beam_picture_test.sh: one bullet item fed by a "1way" battery
// firing at 30 degrees, its beam renderer drawing into a 'dynamic'
// mesh-buffer item with an unlit material, played 20 frames and drawn by the
// software renderer (kind 2) at 128 x 128; once as a tube with both caps
// (FOLDER/tube.txt), once as a band with the default four-entry gradient
// (FOLDER/band.txt).  Each file holds the triangles the beams left in the
// mesh buffer ("tri 0" and three view-space vertices: x, y, z, s, t, colour
// multiplier, colour addend, then 0 for double-sided) and "picture 2" with
// the pixels, 32-bit words in hexadecimal, floats as their bits: the form
// tests/threed_render_device/gl_picture_peer.py reads.
//   beam_picture_dump FOLDER
#include "base/nsl_win32.h"

#include "tests/support/threed_composer/composition_run.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

constexpr int32_t kSize = 128;

// The camera at the origin looking along z with y down, so that view space
// is the global space; the battery 80 in front, its bullets THICKNESS thick.
std::wstring BeamDocument(const std::wstring &strRenderer, const wchar_t *pwszThickness)
{
    return L"<scene><compositions><composition id=\"main\" total_frames=\"1000\" frames_per_sec=\"60\" "
           L"frame_scale=\"1\" screen_width=\"128\" screen_height=\"128\" pars_center_x=\"64\" pars_center_y=\"64\" "
           L"screen_z=\"128\" fill_back_color=\"true\" back_color=\"000000\" default_camera=\"cam\">"
           L"<space id=\"\"><children>"
           L"<camera id=\"cam\"><camera_target value=\"0 0 100\"/><camera_top value=\"0 -1 0\"/></camera>"
           L"<mesh_buffer id=\"target\"><dynamic_mesh value=\"dynamic\"/><material_count value=\"1\"/>"
           L"<material value=\"unlit\"/></mesh_buffer>"
           L"<battery id=\"gun\"><position value=\"-40 15 80\"/><bullet_item value=\"shots\"/>"
           L"<scatter_type value=\"1way\"/><interval value=\"30\"/><fire_count value=\"1\"/>"
           L"<direction value=\"0.8660254 -0.5 0\"/><speed value=\"150\"/><thickness value=\"" +
           std::wstring(pwszThickness) + L"\"/></battery>"
           L"<bullet id=\"shots\"><controllers><beam_renderer id=\"beam\"><render_target value=\"target\"/>" +
           strRenderer + L"</beam_renderer></controllers></bullet></children></space></composition></compositions></scene>";
}

void Word(FILE *f, uint32_t u) { std::fprintf(f, " %x", u); }

void Float(FILE *f, float r)
{
    uint32_t u;
    std::memcpy(&u, &r, 4);
    Word(f, u);
}

// Plays the document 20 frames, draws it and writes the buffer's triangles
// and the picture; the number of triangles written, or -1.
int Dump(const std::wstring &strRenderer, const wchar_t *pwszThickness, const std::string &path)
{
    K3DCompositionManager manager;
    nolvix_test::CompositionRun run(&manager);
    if (run.LoadText(BeamDocument(strRenderer, pwszThickness)) != 0)
        return -1;
    static K3DSurfaceAttribute s_plain(0, 0, 0, 0.0f);
    if (run.Composer().GetAssets().AddRecord(L"unlit", new K3DMaterial(s_plain), L"material", L"", L"", nullptr) !=
        0)
        return -1;
    if (!run.Create(L"main"))
        return -1;
    run.Composition()->ApplySceneSettings(&run.Scene(), kSize, kSize);
    run.Step(20);
    std::vector<uint32_t> pixels;
    if (run.Render(2, kSize, kSize, pixels) != 0)
        return -1;
    auto *pTarget = dynamic_cast<K3DMeshBufferItemSerializer *>(run.Item(L"target"));
    K3DVertexBuffer *pBuffer = pTarget != nullptr ? pTarget->GetDynamicBuffer() : nullptr;
    FILE *f = std::fopen(path.c_str(), "w");
    if (pBuffer == nullptr || f == nullptr)
    {
        if (f != nullptr)
            std::fclose(f);
        return -1;
    }
    int nTriangles = 0;
    for (uint32_t m = 0; m < pBuffer->GetMeshCount(); ++m)
    {
        K3DVertexBufferInterface::MeshInfo info{};
        if (pBuffer->GetMeshInfoAt(info, m, 0, 0, 0) != 0)
            continue;
        std::vector<K3DFloatVector4> vertices(info.countVertex);
        std::vector<Color3D> colours(info.countVertex);
        std::vector<uint32_t> indices(3 * info.countPrimitive);
        info.pvVertex = vertices.data();
        info.pColor = colours.data();
        info.pIndexedList = indices.data();
        if (info.countVertex == 0 || pBuffer->GetMeshInfoAt(info, m, info.countVertex, 0, 0) != 0)
            continue;
        for (uint32_t t = 0; t < info.countPrimitive; ++t, ++nTriangles)
        {
            std::fprintf(f, "tri");
            Word(f, 0);
            for (int k = 0; k < 3; ++k)
            {
                const uint32_t i = indices[3 * t + k];
                const K3DFloatVector4 &p = vertices[i];
                Float(f, p.x);
                Float(f, p.y);
                Float(f, p.z);
                Float(f, 0);
                Float(f, 0);
                Word(f, colours[i].rgbMul);
                Word(f, colours[i].rgbAdd);
            }
            Word(f, 0);
            std::fprintf(f, "\n");
        }
    }
    std::fprintf(f, "picture");
    Word(f, 2);
    for (uint32_t word : pixels)
        Word(f, word);
    std::fprintf(f, "\n");
    return std::fclose(f) == 0 ? nTriangles : -1;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2)
        return 1;
    std::string folder;
    for (const wchar_t *p = argv[1]; *p != 0; ++p)
        folder += (char)*p;
    const int nTube = Dump(L"<shape_type value=\"tube\"/><top_cap value=\"true\"/><tail_cap value=\"true\"/>", L"16",
                           folder + "/tube.txt");
    const int nBand = Dump(L"<shape_type value=\"band\"/>", L"48", folder + "/band.txt");
    std::printf("triangles: tube %d, band %d\n", nTube, nBand);
    return nTube > 0 && nBand > 0 ? 0 : 1;
}
