// Helper of material_peer_test.sh.
//
//   material_peer_dump sampling OUT    random 32-bit images and the colours
//                                      SampleTextureImage gives on a grid of
//                                      coordinates, for numpy's recomputation
//   material_peer_dump attributes XML WORDS COUNT
//                                      random surface attributes written as
//                                      one document, and their 31 words
//   material_peer_dump library XML LISTING COUNT
//                                      a random material library written as
//                                      its XML file, and what it holds
//
// Sampling file, one record a line: "image W H" then "pixels" with the W x H
// words row by row, then "sample FLAGS U V RESULT" lines (U and V as the
// hexadecimal of their double bits, RESULT the colour or "-" when none).
// Library listing, one line a material: "material ID BACK" (BACK 0 or 1),
// then one line a written slot: "texture SIDE ID TYPE" (SIDE face or back,
// TYPE the type name or "-" when the slot's type has none).
// Exit code 0 when the files were written, else 1.
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_material_library.h"

#include "common/kovaragl/kgl_image_object.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using KovaraGL::K3DMaterial;
using KovaraGL::K3DSurfaceAttribute;

namespace {

std::string Hex(uint64_t value, int digits)
{
    char text[24];
    std::snprintf(text, sizeof text, "%0*llx", digits, (unsigned long long)value);
    return text;
}

std::string HexOf(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return Hex(bits, 16);
}

int DumpSampling(const char *pszPath)
{
    std::FILE *pFile = std::fopen(pszPath, "wb");
    if (pFile == nullptr)
        return 1;
    std::mt19937 random(0x5A3B1E);
    // Powers of two and other sizes, down to one pixel.
    const int sizes[][2] = {{8, 8}, {16, 4}, {5, 3}, {7, 12}, {1, 1}, {32, 2}, {10, 10}};
    const uint64_t flagSets[] = {0, KovaraGL::shadingTextureSmoothing, KovaraGL::shadingTextureTiling,
                                 KovaraGL::shadingTextureSmoothing | KovaraGL::shadingTextureTiling};
    for (const auto &size : sizes)
    {
        const int width = size[0], height = size[1];
        KovaraGL::KGLSmartImage image;
        if (image.CreateImage(width, height, KovaraGL::formatARGB, 32, 0, 1, 0) != 0)
            return 1;
        std::string line = "image " + std::to_string(width) + " " + std::to_string(height) + "\npixels";
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
            {
                uint32_t pixel = (uint32_t)random();
                image.SetPixel((uint32_t)x, (uint32_t)y, &pixel);
                line += " " + Hex(pixel, 8);
            }
        std::fprintf(pFile, "%s\n", line.c_str());
        // A grid from beyond the left and top edges to beyond the right and
        // bottom ones, in steps that meet the halves and quarters, plus
        // random points and the last column's centre-right.
        std::vector<double> us, vs;
        for (double u = -3.0; u <= width + 3.0; u += 0.375)
            us.push_back(u);
        for (double v = -2.0; v <= height + 2.0; v += 0.625)
            vs.push_back(v);
        us.push_back(width - 0.5);
        for (int i = 0; i < 12; ++i)
        {
            us.push_back(std::uniform_real_distribution<double>(-2.0 * width, 3.0 * width)(random));
            vs.push_back(std::uniform_real_distribution<double>(-2.0 * height, 3.0 * height)(random));
        }
        for (uint64_t flags : flagSets)
        {
            K3DSurfaceAttribute attribute;
            attribute.flagsShading = flags;
            for (double u : us)
                for (double v : vs)
                {
                    uint32_t color = 0;
                    const bool fSampled = K3DMaterial::SampleTextureImage(&color, attribute, u, v, &image);
                    std::fprintf(pFile, "sample %llx %s %s %s\n", (unsigned long long)flags, HexOf(u).c_str(),
                                 HexOf(v).c_str(), fSampled ? Hex(color, 8).c_str() : "-");
                }
        }
    }
    return std::fclose(pFile) == 0 ? 0 : 1;
}

int DumpAttributes(const char *pszXML, const char *pszWords, int count)
{
    std::mt19937 random(0xA77B);
    std::vector<int64_t> shadingBits, exBits;
    for (const auto *pRow = K3DSurfaceAttribute::s_tableShadingFlags; pRow->m_pwszName != nullptr; ++pRow)
        shadingBits.push_back(pRow->m_nValue);
    for (const auto *pRow = K3DSurfaceAttribute::s_tableExFlags; pRow->m_pwszName != nullptr; ++pRow)
        exBits.push_back(pRow->m_nValue);
    KSystem::KXMLDocument document;
    KSystem::KXMLDocument *pRoot = document.GetOrAddElement(L"materials");
    std::FILE *pWords = std::fopen(pszWords, "wb");
    if (pRoot == nullptr || pWords == nullptr)
        return 1;
    for (int n = 0; n < count; ++n)
    {
        K3DSurfaceAttribute attribute;
        uint32_t words[KovaraGL::SurfaceAttributeWords];
        for (uint32_t &word : words)
            word = (uint32_t)random();
        // Reals the document's real text carries exactly.
        for (int i : {14, 17, 18, 19, 22, 23, 24, 27, 28})
        {
            const float value = (float)((int32_t)(random() % 0x200000) - 0x100000) / 256.0f;
            std::memcpy(&words[i], &value, 4);
        }
        std::memcpy(static_cast<void *>(&attribute), words, sizeof(words));
        // The flag words keep to named bits (plus, in every fourth record,
        // bits no name covers, which the writer drops).
        attribute.flagsShading = (n % 4 == 3) ? 0x80000001ull : 0;
        for (int64_t bits : shadingBits)
            if (random() % 4 == 0)
                attribute.flagsShading |= (uint64_t)bits;
        attribute.nExFlags = (n % 4 == 3) ? 0x40 : 0;
        for (int64_t bits : exBits)
            if (random() % 2 == 0)
                attribute.nExFlags |= (uint32_t)bits;
        KSystem::KXMLDocument *pElement = pRoot->CreateNode();
        if (pElement == nullptr)
            return 1;
        pElement->SetTag(L"attribute");
        if (pRoot->AddChildNode(pElement) < 0)
            return 1;
        attribute.WriteXML(pElement);
        std::memcpy(words, &attribute, sizeof(words));
        std::string line;
        for (uint32_t word : words)
            line += Hex(word, 8) + " ";
        std::fprintf(pWords, "%s\n", line.c_str());
    }
    if (std::fclose(pWords) != 0)
        return 1;
    std::wstring path(pszXML, pszXML + std::strlen(pszXML));
    return document.SaveFile(path.c_str()) == 0 ? 0 : 1;
}

int DumpLibrary(const char *pszXML, const char *pszListing, int count)
{
    std::mt19937 random(0x3D4C);
    KovaraGL::K3DMaterialLibrary library;
    std::FILE *pListing = std::fopen(pszListing, "wb");
    if (pListing == nullptr)
        return 1;
    for (int n = 0; n < count; ++n)
    {
        K3DMaterial *pMaterial = new K3DMaterial();
        const bool fBack = random() % 2 == 0;
        pMaterial->EnableBackSurfaceAttribute(fBack);
        // Ids with the characters XML must escape; the table keeps them
        // sorted, which the listing follows.
        const std::wstring id = L"m<&\"" + std::to_wstring(n) + L"'>";
        for (int side = 0; side < (fBack ? 2 : 1); ++side)
        {
            const int nSlots = (int)(random() % 6);
            for (int i = 0; i < nSlots; ++i)
            {
                const int32_t type = (int32_t)(random() % 9);
                const std::wstring name = L"tex" + std::to_wstring(random() % 100) + L".png";
                if (side == 0)
                    pMaterial->SetTexture(nullptr, i, (uint32_t)type, 1.0f, 0.0f, name.c_str());
                else
                    pMaterial->SetBackTexture(nullptr, i, (uint32_t)type, 1.0f, 0.0f, name.c_str());
            }
        }
        if (library.SetMaterial(id.c_str(), pMaterial) != 0)
            return 1;
    }
    for (int n = 0; n < library.GetMaterialCount(); ++n)
    {
        const K3DMaterial *pMaterial = library.GetMaterialAt(n);
        std::wstring id = library.GetMaterialName(n);
        std::fprintf(pListing, "material %s %d\n", std::string(id.begin(), id.end()).c_str(),
                     pMaterial->IsEnabledBackSurfaceAttribute() ? 1 : 0);
        for (int side = 0; side < (pMaterial->IsEnabledBackSurfaceAttribute() ? 2 : 1); ++side)
            for (int i = 0; i < (int)KovaraGL::textureMaxCount; ++i)
            {
                const wchar_t *pwszName = side == 0 ? pMaterial->GetTextureName(i) : pMaterial->GetBackTextureName(i);
                if (pwszName == nullptr || pwszName[0] == 0)
                    continue;
                const uint32_t type = side == 0 ? pMaterial->GetTextureFlags(i) : pMaterial->GetBackTextureFlags(i);
                const wchar_t *pwszType = K3DMaterial::GetTextureTypeName((int32_t)type);
                const std::wstring name(pwszName), typeName(pwszType != nullptr ? pwszType : L"-");
                std::fprintf(pListing, "texture %s %s %s\n", side == 0 ? "face" : "back",
                             std::string(name.begin(), name.end()).c_str(),
                             std::string(typeName.begin(), typeName.end()).c_str());
            }
    }
    if (std::fclose(pListing) != 0)
        return 1;
    std::wstring path(pszXML, pszXML + std::strlen(pszXML));
    return library.WriteXMLFile(path.c_str(), nullptr) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "sampling") == 0)
        return DumpSampling(argv[2]);
    if (argc >= 5 && std::strcmp(argv[1], "attributes") == 0)
        return DumpAttributes(argv[2], argv[3], std::atoi(argv[4]));
    if (argc >= 5 && std::strcmp(argv[1], "library") == 0)
        return DumpLibrary(argv[2], argv[3], std::atoi(argv[4]));
    std::fprintf(stderr, "usage: material_peer_dump sampling OUT | attributes XML WORDS COUNT | "
                         "library XML LISTING COUNT\n");
    return 1;
}
