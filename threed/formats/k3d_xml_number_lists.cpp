// The XML model file's number-list texts.
#include "threed/formats/k3d_xml_number_lists.h"

#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_xml_document.h"

namespace KovaraGL {

namespace {

// Values are parsed in blocks, so that a long list needs no second array
// of its size.
constexpr int kBlock = 1024;

// The space goes before a value and the line break after it, so with nPerLine 3 four values give
// "a b c", a break, then "d". With nPerLine 0 everything stays on one line, without a trailing
// separator.
void AppendValue(KSystem::KString &strText, const KSystem::KString &value, uint32_t i, uint32_t nPerLine)
{
    KSystem::KXMLDocument::ReserveFor(strText, value.GetLength() + 2);
    if (i != 0 && (nPerLine == 0 || i % nPerLine != 0))
        strText.AppendChar(L' ');
    strText += value;
    if (nPerLine != 0 && (i + 1) % nPerLine == 0)
        strText.AppendChar(L'\n');
}

// Returns how many values were stored, at most nCount. Entries beyond that are not written here,
// so callers compare the result with the count they need.
template <class T, class Parse> uint32_t ReadList(const wchar_t *pwszText, T *pValues, uint32_t nCount, Parse parse)
{
    if (pwszText == nullptr || pValues == nullptr)
        return 0;
    KSystem::KStringParser parser;
    parser.AttachString(pwszText);
    uint32_t nRead = 0;
    while (nRead < nCount)
    {
        const int nWant = nCount - nRead < (uint32_t)kBlock ? (int)(nCount - nRead) : kBlock;
        const int nGot = parse(parser, pValues + nRead, nWant);
        nRead += nGot > 0 ? (uint32_t)nGot : 0;
        // A block that comes back short means the text has no further values to parse, so no other
        // block is tried.
        if (nGot < nWant)
            break;
    }
    return nRead;
}

// n must not exceed kBlock, the size of the local array; ReadList keeps to that. Values are cut to
// their low 32 bits, so -1 is stored as 0xFFFFFFFF.
template <class T> int ParseIntegers(KSystem::KStringParser &parser, T *pOut, int n, bool bHex)
{
    int64_t values[kBlock];
    const int nGot = bHex ? parser.ParseHexIntegerArray(values, n, nullptr)
                          : parser.ParseIntegerArray(values, n, KSystem::KStringParser::numberDefault, nullptr);
    for (int i = 0; i < nGot; ++i)
        pOut[i] = static_cast<uint32_t>(values[i]);
    return nGot;
}

} // namespace

// Splits each value into sign, mantissa and decimal exponent. 250 ends with d = 100 and e = 2,
// giving mantissa 2.5 and suffix "e+2"; 0.05 ends with f = 100 and e = -2, giving 5 and "e-2".
// Zero and magnitudes from 1 up to 10 get no exponent.
void FormatFloatList(KSystem::KString &strText, const float *pValues, uint32_t nCount, uint32_t nPerLine)
{
    strText.FreeString();
    KSystem::KString value;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        double v = pValues[i];
        const double s = v < 0 ? -1.0 : 1.0;
        v *= s;
        int e = 0;
        double m = v;
        if (v >= 10)
        {
            double d = 10;
            e = 1;
            // The limit on e is what ends this loop for infinity; finite floats stay below 1e39
            // and stop well before it.
            while (d * 10 <= v && e <= 98)
                ++e, d *= 10;
            m = v / d;
        }
        else if (v > 0 && v < 1)
        {
            double f = 1;
            do
                --e, f *= 10;
            while (f * v < 1 && e >= -98);
            m = v * f;
        }
        value.SetNumber(s * m, 8);
        if (e != 0)
        {
            KSystem::KString exponent;
            exponent.SetInteger(e < 0 ? -e : e);
            value.AppendText(e < 0 ? L"e-" : L"e+");
            value += exponent;
        }
        AppendValue(strText, value, i, nPerLine);
    }
}

// Every value, the last included, is followed by a separator, and every ninth by a line break,
// unlike the lists built through AppendValue.
void FormatIndexList(KSystem::KString &strText, const uint32_t *pIndices, uint32_t nCount)
{
    strText.FreeString();
    KSystem::KString value;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        value.SetInteger(pIndices[i]);
        KSystem::KXMLDocument::ReserveFor(strText, value.GetLength() + 1);
        strText += value;
        strText.AppendChar((i + 1) % 9 == 0 ? L'\n' : L' ');
    }
}

void FormatColorList(KSystem::KString &strText, const Color3D *pColors, uint32_t nCount)
{
    strText.FreeString();
    KSystem::KString value;
    const auto append = [&](uint32_t word) {
        value.SetHex(word);
        // Pads to at least six digits, so 0x1F2 gets three leading zeros. A word above 0xFFFFFF is
        // written with all its digits, not cut.
        for (uint32_t n = value.GetLength(); n < 6; ++n)
            strText.AppendChar(L'0');
        strText += value;
    };
    for (uint32_t i = 0; i < nCount; ++i)
    {
        // Two words of at most eight digits and two separators need 18 units.
        KSystem::KXMLDocument::ReserveFor(strText, 20);
        append(pColors[i].rgbMul);
        strText.AppendChar(L' ');
        append(pColors[i].rgbAdd);
        strText.AppendChar((i + 1) % 4 == 0 ? L'\n' : L' ');
    }
}

uint32_t ReadFloatList(const wchar_t *pwszText, float *pValues, uint32_t nCount)
{
    return ReadList(pwszText, pValues, nCount, [](KSystem::KStringParser &parser, float *pOut, int n) {
        // Numbers are parsed as doubles and then narrowed; n is at most kBlock, so the block
        // always fits.
        double values[kBlock];
        const int nGot = parser.ParseNumberArray(values, n, KSystem::KStringParser::numberFlagReal, nullptr);
        for (int i = 0; i < nGot; ++i)
            pOut[i] = static_cast<float>(values[i]);
        return nGot;
    });
}

uint32_t ReadIntegerList(const wchar_t *pwszText, uint32_t *pValues, uint32_t nCount)
{
    return ReadList(pwszText, pValues, nCount, [](KSystem::KStringParser &parser, uint32_t *pOut, int n) {
        return ParseIntegers(parser, pOut, n, false);
    });
}

// Fills plain words, so a text from FormatColorList needs an nCount of twice the number of
// colours, in the order rgbMul, rgbAdd.
uint32_t ReadHexList(const wchar_t *pwszText, uint32_t *pValues, uint32_t nCount)
{
    return ReadList(pwszText, pValues, nCount, [](KSystem::KStringParser &parser, uint32_t *pOut, int n) {
        return ParseIntegers(parser, pOut, n, true);
    });
}

K4DFloatMatrix ReadMatrixText(const wchar_t *pwszText)
{
    float values[16] = {};
    K4DFloatMatrix matrix;
    // A null text or one with fewer than 16 numbers gives none of its values to the matrix. Only
    // the diagonal is set then, so the other elements keep what the default constructor gave them.
    if (ReadFloatList(pwszText, values, 16) < 16)
    {
        for (int i = 0; i < 4; ++i)
            matrix.m[i][i] = 1.0f;
        return matrix;
    }
    // The text runs row by row: value 7, counted from 0, goes to m[1][3]. Numbers after the
    // sixteenth are not read.
    for (int i = 0; i < 16; ++i)
        matrix.m[i / 4][i % 4] = values[i];
    return matrix;
}

} // namespace KovaraGL
