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
//   slerp: n, the matrices of the keyframes at frames 0 and n (nine
//          doubles each), then the rotation sequencer's baked matrix at
//          every frame 0 .. n (speeds 1: the easing is the identity)
//   split: key count, position, the kind-4 vector sequencer's values
//          before (three doubles each), then after inserting a keyframe
//          at the position
//
//   composer_peer_dump OUT
//
// Beside OUT it writes sequencers.xml: a "sequencers" element with one
// "case" per sequencer class and kind (attribute "type", the type code)
// holding the seeded sequencer's element, samples included.  Read back:
//
//   composer_peer_dump --reread ORIGINAL COPY
//
// reads the sequencers of both documents (the copy written by another XML
// writer) and answers 0 only when every case of the copy writes the same
// element, keyframes, values and samples, as the original's.
//
// Exit code 0 when the file was written, else 1.
#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composer_typed_sequencers.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/math/k3d_key_spline.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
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

Line &operator<<(Line &line, const K3DMatrix &m)
{
    return line << m.m00 << m.m01 << m.m02 << m.m10 << m.m11 << m.m12 << m.m20 << m.m21 << m.m22;
}

// The rotation matrix of a quaternion (w, x, y, z) scaled to unit length.
K3DMatrix RotationOf(double w, double x, double y, double z)
{
    const double r = std::sqrt(w * w + x * x + y * y + z * z);
    w /= r, x /= r, y /= r, z /= r;
    return K3DMatrix(w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y), 2 * (x * y + w * z),
                     w * w - x * x + y * y - z * z, 2 * (y * z - w * x), 2 * (x * z - w * y), 2 * (y * z + w * x),
                     w * w - x * x - y * y + z * z);
}

// Two keyframes at 0 and n, q1 = q0 turned by an angle about a random axis
// (the sign of q1 flipped at random, so that the shorter arc matters).
void Slerp(FILE *pFile, std::mt19937 &random, uint32_t n, double angle)
{
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit(0, 1);
    const double q0[4] = {normal(random), normal(random), normal(random), normal(random)};
    const double r0 = std::sqrt(q0[0] * q0[0] + q0[1] * q0[1] + q0[2] * q0[2] + q0[3] * q0[3]);
    double axis[3] = {normal(random), normal(random), normal(random)};
    const double ra = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    // d = (cos(angle / 2), sin(angle / 2) axis); q1 = q0 d.
    const double c = std::cos(angle / 2), sn = std::sin(angle / 2);
    const double d[4] = {c, sn * axis[0] / ra, sn * axis[1] / ra, sn * axis[2] / ra};
    const double a[4] = {q0[0] / r0, q0[1] / r0, q0[2] / r0, q0[3] / r0};
    double q1[4] = {
        a[0] * d[0] - a[1] * d[1] - a[2] * d[2] - a[3] * d[3], a[0] * d[1] + a[1] * d[0] + a[2] * d[3] - a[3] * d[2],
        a[0] * d[2] - a[1] * d[3] + a[2] * d[0] + a[3] * d[1], a[0] * d[3] + a[1] * d[2] - a[2] * d[1] + a[3] * d[0]};
    if (unit(random) < 0.5)
        for (double &v : q1)
            v = -v;
    K3DSceneComposer::RotationSequencer s;
    s.InsertKeyframe(0, K3DSceneComposer::KeyframeRecord{0, 0, 1, 1});
    s.InsertKeyframe(1, K3DSceneComposer::KeyframeRecord{(int32_t)n, 0, 1, 1});
    s.SetParameterMatrix(0, RotationOf(a[0], a[1], a[2], a[3]));
    s.SetParameterMatrix(1, RotationOf(q1[0], q1[1], q1[2], q1[3]));
    s.PrepareSequence();
    Line line("slerp");
    line << n;
    K3DMatrix m;
    for (int k = 0; k < 2; ++k)
    {
        s.GetParameterMatrix(m, k);
        line << m;
    }
    for (uint32_t f = 0; f <= n; ++f)
    {
        s.GetMatrixAt(m, f);
        line << m;
    }
    line.WriteTo(pFile);
}

// A kind-4 vector sequencer of random keyframe values and handles, and a
// keyframe inserted at the position.
void Split(FILE *pFile, std::mt19937 &random, uint32_t nKeys, uint32_t nPosition)
{
    std::uniform_real_distribution<double> value(-50, 50);
    K3DSceneComposer::VectorSequencer s;
    s.SetInterpolation(K3DSceneComposer::Sequencer::kindBezier);
    for (uint32_t k = 0; k < nKeys; ++k)
        s.InsertKeyframe((int)k, K3DSceneComposer::KeyframeRecord{(int32_t)(10 * k), 0, 0, 0});
    Line line("split");
    line << nKeys << nPosition;
    const auto values = [&]() {
        line << (uint32_t)s.GetValueCount();
        for (int i = 0; i < s.GetValueCount(); ++i)
        {
            K3DVector v;
            s.GetParameterVector(v, i);
            line << v.x << v.y << v.z;
        }
    };
    for (int i = 0; i < s.GetValueCount(); ++i)
        s.SetParameterVector(i, K3DVector(value(random), value(random), value(random)));
    values();
    s.InsertKeyframe((int)nPosition, K3DSceneComposer::KeyframeRecord{(int32_t)(10 * nPosition - 5), 0, 0, 0});
    values();
    line.WriteTo(pFile);
}

// The value text of keyframe (or handle) slot i of a class, seeded.
std::wstring ValueText(std::mt19937 &random, int nType, uint32_t i)
{
    std::uniform_real_distribution<double> value(-50, 50), unit(0, 1);
    wchar_t text[512];
    std::wstring out;
    const auto numbers = [&](int n) {
        for (int k = 0; k < n; ++k)
        {
            std::swprintf(text, 64, L"%s%.6f", k != 0 ? L" " : L"", value(random));
            out += text;
        }
    };
    switch (nType)
    {
    case K3DSceneComposer::typeRotation: {
        const K3DMatrix m = RotationOf(value(random), value(random), value(random), value(random));
        std::swprintf(text, 512, L"%.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g", m.m00, m.m01, m.m02, m.m10,
                      m.m11, m.m12, m.m20, m.m21, m.m22);
        return text;
    }
    case K3DSceneComposer::typeMatrix:
        numbers(9);
        return out;
    case K3DSceneComposer::typeReal:
        numbers(1);
        return out;
    case K3DSceneComposer::typeInteger:
        return std::to_wstring((int)value(random) * 1000);
    case K3DSceneComposer::typeBool:
        return unit(random) < 0.5 ? L"true" : L"false";
    case K3DSceneComposer::typeString:
    case K3DSceneComposer::typeCommand:
        // Texts the XML escapes: markup characters, quotes, a line feed and
        // Japanese.
        std::swprintf(text, 64, L"cmd %u <a & \"b\"> '\x65E5\x672C'\n%u", i, (unsigned)(unit(random) * 1000));
        return text;
    case K3DSceneComposer::typeMatrix4:
        numbers(16);
        return out;
    case K3DSceneComposer::typeVector4:
        numbers(4);
        return out;
    case K3DSceneComposer::typeVector2:
        numbers(2);
        return out;
    default:
        numbers(3);
        return out;
    }
}

// Every sequencer class and kind with five keyframes of seeded frames,
// flags, speeds and values (handles too under kind 4), baked where the
// class bakes.
void WriteSequencers(const std::string &strPath, std::mt19937 &random)
{
    std::uniform_real_distribution<double> speed(-2, 4), unit(0, 1);
    struct Kind
    {
        int nType, nKind;
    } kinds[] = {{0, 2}, {1, 3}, {1, 4}, {1, 2}, {2, 2}, {3, 1},  {4, 2},  {5, 2},  {6, 2},
                 {6, 3}, {6, 0}, {7, 1}, {8, 1}, {9, 1}, {10, 0}, {13, 2}, {14, 2}, {15, 2}};
    KSystem::KXMLDocument document;
    KSystem::KXMLDocument *pRoot = document.GetOrAddElement(L"sequencers");
    for (const Kind &kind : kinds)
    {
        std::unique_ptr<K3DSceneComposer::Sequencer> s(K3DSceneComposer::CreateSequencer(kind.nType));
        s->SetInterpolation(kind.nKind);
        int32_t frame = (int32_t)(unit(random) * 20) - 10;
        for (int k = 0; k < 5; ++k)
        {
            s->InsertKeyframe(k, K3DSceneComposer::KeyframeRecord{frame, unit(random) < 0.3 ? 1u : 0u,
                                                                  (float)speed(random), (float)speed(random)});
            frame += 1 + (int32_t)(unit(random) * 12);
        }
        const uint32_t nSlots = kind.nKind == K3DSceneComposer::Sequencer::kindBezier ? 15 : 5;
        for (uint32_t i = 0; i < nSlots; ++i)
            s->ParseParameterValue(kind.nType, (int)i, ValueText(random, kind.nType, i).c_str());
        s->ParseParameterValue(kind.nType, -1, ValueText(random, kind.nType, 99).c_str());
        s->PrepareSequence();
        KSystem::KXMLDocument *pCase = pRoot->CreateNode();
        pCase->SetTag(L"case");
        pRoot->AddChildNode(pCase);
        pCase->SetAttribute(L"type", std::to_wstring(kind.nType).c_str());
        KSystem::KXMLDocument *pElement = pCase->CreateNode();
        pElement->SetTag(L"sequencer");
        pCase->AddChildNode(pElement);
        s->WriteXML(pElement, kind.nType, 1);
    }
    document.SaveFile(std::wstring(strPath.begin(), strPath.end()).c_str());
}

// The text the sequencer of a case writes after reading the case's element.
bool Rewritten(KSystem::KXMLDocument *pCase, KSystem::KString &strText, int &nType)
{
    const KSystem::KString *pType = pCase->GetAttribute(L"type");
    KSystem::KXMLDocument *pElement = pCase->GetChild(L"sequencer");
    if (pType == nullptr || pElement == nullptr)
        return false;
    nType = (int)pType->AsInteger();
    std::unique_ptr<K3DSceneComposer::Sequencer> s(K3DSceneComposer::CreateSequencer(nType));
    if (s == nullptr || s->ReadXML(pElement, nType) != 0)
        return false;
    KSystem::KXMLDocument written;
    written.SetTag(L"sequencer");
    s->WriteXML(&written, nType, 1);
    return written.ToString(strText) == 0;
}

int Reread(const char *pszOriginal, const char *pszCopy)
{
    KSystem::KXMLDocument original, copy;
    const std::string a(pszOriginal), b(pszCopy);
    if (original.LoadFile(std::wstring(a.begin(), a.end()).c_str(), nullptr) != 0 ||
        copy.LoadFile(std::wstring(b.begin(), b.end()).c_str(), nullptr) != 0)
    {
        std::printf("FAILED: the documents do not load\n");
        return 1;
    }
    KSystem::KXMLDocument *pA = original.GetChild(L"sequencers"), *pB = copy.GetChild(L"sequencers");
    if (pA == nullptr || pB == nullptr || pA->GetChildCount() != pB->GetChildCount() || pA->GetChildCount() == 0)
    {
        std::printf("FAILED: the documents hold different cases\n");
        return 1;
    }
    int nFailures = 0;
    for (uint32_t i = 0; i < pA->GetChildCount(); ++i)
    {
        KSystem::KString textA, textB;
        int nTypeA = -1, nTypeB = -2;
        if (!Rewritten(pA->GetChildAt(i), textA, nTypeA) || !Rewritten(pB->GetChildAt(i), textB, nTypeB) ||
            nTypeA != nTypeB || !(textA == textB))
        {
            std::printf("case %u (type %d): the copy reads back to another sequencer\n", i, nTypeA);
            ++nFailures;
        }
    }
    std::printf("sequencer round trips: %u cases, %d differ\n", pA->GetChildCount(), nFailures);
    return nFailures == 0 ? 0 : 1;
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
    if (argc == 4 && std::strcmp(argv[1], "--reread") == 0)
        return Reread(argv[2], argv[3]);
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
    // Angles from far inside the shortcut (the keyframes' squared dot at
    // least 0.9999999999 gives the first) to nearly half a turn.
    for (double angle : {1e-8, 1e-7, 1e-3, 0.1, 0.5, 1.0, 2.0, 3.0, 3.1})
        for (uint32_t n : {1u, 7u, 30u})
            Slerp(pFile, random, n, angle);
    for (uint32_t nKeys : {2u, 3u, 5u})
        for (uint32_t p = 0; p <= nKeys; ++p)
            Split(pFile, random, nKeys, p);
    std::string strSequencers(argv[1]);
    const size_t nSlash = strSequencers.find_last_of("/\\");
    strSequencers =
        (nSlash == std::string::npos ? std::string() : strSequencers.substr(0, nSlash + 1)) + "sequencers.xml";
    WriteSequencers(strSequencers, random);
    return std::fclose(pFile) == 0 ? 0 : 1;
}
