// Helper of composer_peer_test.sh: draws seeded cases, runs them and writes
// inputs and results, one case a line: the case's name, then every value as
// the hexadecimal of its bits (8 digits for a float or a 32-bit word, 16
// for a double).
//   rgb: x, y, z, k3dVectorToRGB
//   ease: x, out speed, in speed, the easing
//   natural / windowed: n, the positions, the values, then a, b, c, d, x0
//            of every segment of FitNaturalSpline / FitWindowedSpline
//   words: the registry, then each built-in type word of it in table order
//          (each word its UTF-16 code units, four digits each, run together)
//   order: two words as above and CompareTypeWords of them plus one
//
//   composer_peer_dump OUT
//
// Exit code 0 when the file was written, else 1.
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/math/k3d_key_spline.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

class Line
{
public:
    explicit Line(const char *name) : m_text(name) {}
    Line &operator<<(double d)
    {
        uint64_t u;
        std::memcpy(&u, &d, 8);
        char hex[24];
        std::snprintf(hex, sizeof hex, " %016llx", (unsigned long long)u);
        m_text += hex;
        return *this;
    }
    Line &operator<<(float f)
    {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return *this << u;
    }
    Line &operator<<(uint32_t u)
    {
        char hex[16];
        std::snprintf(hex, sizeof hex, " %08x", u);
        m_text += hex;
        return *this;
    }
    void WriteTo(FILE *pFile) const { std::fprintf(pFile, "%s\n", m_text.c_str()); }

private:
    std::string m_text;
};

void Spline(FILE *pFile, std::mt19937 &random, uint32_t n, bool fWindowed)
{
    std::uniform_real_distribution<double> step(0.05, 4.0), value(-100, 100);
    std::vector<double> x(n), y(n);
    double at = value(random);
    for (uint32_t i = 0; i < n; ++i)
    {
        x[i] = at;
        at += step(random);
        y[i] = value(random);
    }
    K3DSpline spline;
    if (fWindowed)
        FitWindowedSpline(spline, y.data(), x.data(), n);
    else
        FitNaturalSpline(spline, y.data(), x.data(), n);
    Line line(fWindowed ? "windowed" : "natural");
    line << n;
    for (double d : x)
        line << d;
    for (double d : y)
        line << d;
    for (uint32_t i = 0; i < spline.GetLength(); ++i)
        line << spline[i].a << spline[i].b << spline[i].c << spline[i].d << spline[i].x0;
    line.WriteTo(pFile);
}

// A word's UTF-16 code units, four hexadecimal digits each.
std::string Units(const wchar_t *pwszWord)
{
    std::string text;
    for (; *pwszWord != 0; ++pwszWord)
    {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04x", (unsigned)(uint16_t)*pwszWord);
        text += hex;
    }
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    FILE *pFile = std::fopen(argv[1], "w");
    if (pFile == nullptr)
        return 1;
    std::mt19937 random(202);
    std::uniform_real_distribution<double> channel(-20, 280), unit(0, 1), speed(-2, 4);
    for (int i = 0; i < 10000; ++i)
    {
        // A quarter of the components sit exactly on halves.
        double c[3];
        for (double &v : c)
            v = unit(random) < 0.25 ? std::floor(channel(random)) + 0.5 : channel(random);
        Line line("rgb");
        line << c[0] << c[1] << c[2] << k3dVectorToRGB(K3DVector(c[0], c[1], c[2]));
        line.WriteTo(pFile);
    }
    for (int i = 0; i < 1000; ++i)
    {
        const double x = unit(random);
        const float out = (float)speed(random), in = (float)speed(random);
        Line line("ease");
        line << x << out << in << K3DSceneComposer::Sequencer::Ease(x, out, in);
        line.WriteTo(pFile);
    }
    uint32_t nTypes = 0;
    const K3DComposerBuiltinType *pTypes = k3dGetComposerBuiltinTypes(nTypes);
    for (int nKind = 0; nKind < K3DCompositionManager::kindCount; ++nKind)
    {
        std::string text = "words " + std::to_string(nKind);
        for (uint32_t i = 0; i < nTypes; ++i)
            if (pTypes[i].m_nKind == nKind)
                text += " " + Units(pTypes[i].m_pwszTypeWord);
        std::fprintf(pFile, "%s\n", text.c_str());
    }
    // Words beyond ASCII: a surrogate pair against a unit above it, a
    // prefix, a capital.
    const wchar_t *const words[] = {L"a", L"ab", L"B", L"\xE000", L"\xD83D\xDE00", L"\xFF5E", L"_", L"a_b", L"space"};
    for (const wchar_t *a : words)
        for (const wchar_t *b : words)
            std::fprintf(pFile, "order %s %s %d\n", Units(a).c_str(), Units(b).c_str(),
                         K3DCompositionManager::CompareTypeWords(a, b) + 1);
    for (uint32_t n : {3u, 4u, 5u, 6u, 7u, 10u, 33u, 100u, 2000u})
    {
        Spline(pFile, random, n, false);
        Spline(pFile, random, n, true);
    }
    return std::fclose(pFile) == 0 ? 0 : 1;
}
