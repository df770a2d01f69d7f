// Helper of instancing_peer_test.sh: reads the cases instancing_peer.py
// wrote, one a line ("NAME TEXT", the text being the Base64 form of a
// block, "~" standing for a space and "^" for a line break), decodes each
// through an instance list and writes, one case a line: the name, the
// stored count, then per instance the 16 matrix floats and the two colour
// words as the hexadecimal of their bits, then the list's own Base64 text
// after a store ("-" for an empty list).  A case whose name starts with
// "turned" is decoded under an instance rotation of 90 degrees about z and
// a zoom of (2, 3, 4), and "baked" ones are baked before the store.
//
//   instancing_peer_dump CASES OUT
//
// Exit code 0 when the file was written, else 1.
#include "threed/composer/extra/k3d_item_instancing.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

using namespace KovaraGL;

int main(int argc, char **argv)
{
    if (argc != 3)
        return 1;
    std::ifstream in(argv[1]);
    std::FILE *pOut = std::fopen(argv[2], "w");
    if (!in || pOut == nullptr)
        return 1;
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string name, text;
        fields >> name >> text;
        std::wstring wide;
        for (char c : text)
            wide += c == '~' ? L' ' : c == '^' ? L'\n' : (wchar_t)(unsigned char)c;
        K3DItemInstancingSerializer list;
        if (name.rfind("turned", 0) == 0 || name.rfind("baked", 0) == 0)
        {
            const double h = 3.14159265358979323846 / 4;
            list.SetInstanceRotation(K3DQuaternion(std::cos(h), 0, 0, std::sin(h)));
            list.SetInstanceZoom(K3DVector(2, 3, 4));
        }
        list.DecodeInstanceList(wide.c_str());
        std::fprintf(pOut, "%s %u", name.c_str(), list.GetStoredCount());
        for (uint32_t e = 0; e < list.GetStoredCount(); ++e)
        {
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                {
                    uint32_t w;
                    std::memcpy(&w, &list.GetStoredMatrices()[e].m[i][j], 4);
                    std::fprintf(pOut, " %08x", w);
                }
            std::fprintf(pOut, " %08x %08x", list.GetStoredColors()[e].rgbMul, list.GetStoredColors()[e].rgbAdd);
        }
        if (name.rfind("baked", 0) == 0)
            list.BakeAndStoreInstanceList();
        else
            list.StoreInstanceList();
        std::string stored;
        for (const wchar_t *p = list.GetStoredListText(); *p != 0; ++p)
            stored += (char)*p;
        std::fprintf(pOut, " %s\n", list.GetStoredCount() != 0 ? stored.c_str() : "-");
    }
    return std::fclose(pOut) == 0 ? 0 : 1;
}
