// Parameters: value texts over every type code, raw data, colours, pose
// value texts and the parameter-values XML.
#include <gtest/gtest.h>

#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_parameter.h"
#include "threed/composer/k3d_composer_typed_sequencers.h"

#include <cstring>
#include <limits>
#include <string>

using namespace KovaraGL;
// Drives the text, raw-byte and XML paths of a parameter property through one in-memory subclass,
// TestProperty, whose parameter index equals its type code, so a test can pass one number as both.
// Parsing and setting end in the subclass's Set accessors, and the tests then read its public
// fields or format the value back to text. Raw bytes for codes 13 to 15 are answered by the
// subclass itself, the other codes by the base class. The remaining tests check the colour and
// transparency conversions and the hand-over of a sequencer's value to a property.
typedef K3DSceneComposer::ParameterProperty Property;
typedef K3DSceneComposer::PoseValue PoseValue;

namespace {

// One parameter of each type code 0..15, indexed by its code, keyed "p<code>".
class TestProperty : public Property
{
public:
    // Matrices, vectors and texts have a slot for each index, so a value written under one code
    // cannot pass for that of another. The real, integer, bool and pose below are single fields
    // that ignore the index, which is enough because the tests reach each through one code: 6, 7,
    // 8 and 11.
    K3DMatrix m[16];
    K3DVector v[16];
    double r = 0;
    int32_t n = 0;
    bool f = false;
    KSystem::KString s[16];
    PoseValue pose{};
    double data[16][16] = {};
    uint32_t flags[16] = {};
    // Made-up addresses that serve as identities: they are compared and copied, but nothing may
    // dereference them.
    K3DModelPose *poses[2] = {reinterpret_cast<K3DModelPose *>(0x10), reinterpret_cast<K3DModelPose *>(0x20)};

    // Sets each matrix to the diagonal 1, 1, 1; the identity text expected for an untouched
    // parameter 4 depends on it.
    TestProperty()
    {
        for (auto &e : m)
            e = K3DMatrix(1.0, 1.0, 1.0);
    }
    // The indexed accessors do no range check, so i has to lie in 0..15 here and in the vector and
    // string versions.
    void GetParameterMatrix(K3DMatrix &out, int i) override { out = m[i]; }
    void SetParameterMatrix(int i, const K3DMatrix &in) override { m[i] = in; }
    void GetParameterVector(K3DVector &out, int i) override { out = v[i]; }
    void SetParameterVector(int i, const K3DVector &in) override { v[i] = in; }
    double GetParameterReal(int) override { return r; }
    void SetParameterReal(int, double in) override { r = in; }
    int32_t GetParameterInteger(int) override { return n; }
    void SetParameterInteger(int, int32_t in) override { n = in; }
    bool GetParameterBool(int) override { return f; }
    void SetParameterBool(int, bool in) override { f = in; }
    const wchar_t *GetParameterString(int i) override { return ComposerText(s[i]); }
    void SetParameterString(int i, const wchar_t *p) override { s[i] = p != nullptr ? p : L""; }
    void GetParameterPose(PoseValue &out, int) override { out = pose; }
    void SetParameterPose(int, const PoseValue &in) override { pose = in; }
    // Codes 13 to 15 copy straight from their row of data, and the rest go to the base class.
    // GetTypeDataSize is given the index, which works only because index and type code are the
    // same in this class.
    uint32_t GetParameterData(void *p, uint32_t size, int i) override
    {
        const uint32_t want = GetTypeDataSize(i);
        if (i >= 13 && i <= 15)
        {
            // The size has to match exactly, and 0 reports a refusal. This test is also the one
            // bound on the copy: a row holds 16 doubles, 128 bytes.
            if (size != want)
                return 0;
            memcpy(p, data[i], size);
            return size;
        }
        return Property::GetParameterData(p, size, i);
    }
    // The mirror of GetParameterData. A wrong size returns before the copy, so the old numbers
    // stay.
    uint32_t SetParameterData(int i, const void *p, uint32_t size) override
    {
        if (i >= 13 && i <= 15)
        {
            if (size != GetTypeDataSize(i))
                return 0;
            memcpy(data[i], p, size);
            return size;
        }
        return Property::SetParameterData(i, p, size);
    }
    const wchar_t *GetId() override { return L"test"; }
    void SetId(const wchar_t *) override {}
    int GetParameterCount() override { return 16; }
    const wchar_t *GetParameterName(int i) override
    {
        static const wchar_t *const names[16] = {L"p0", L"p1", L"p2",  L"p3",  L"p4",  L"p5",  L"p6",  L"p7",
                                                 L"p8", L"p9", L"p10", L"p11", L"p12", L"p13", L"p14", L"p15"};
        // Null outside 0..15, as FindParameter's loop never asks beyond 15.
        return i >= 0 && i < 16 ? names[i] : nullptr;
    }
    const wchar_t *GetParameterDisplayName(int i) override { return GetParameterName(i); }
    const wchar_t *GetParameterDescription(int) override { return nullptr; }
    // Compares the names in turn with case respected and gives -1 for an unknown one. The key must
    // not be null, since wcscmp reads it.
    int FindParameter(const wchar_t *key) override
    {
        for (int i = 0; i < 16; ++i)
            if (wcscmp(key, GetParameterName(i)) == 0)
                return i;
        return -1;
    }
    int GetParameterType(int i) override { return i >= 0 && i < 16 ? i : -1; }
    // The flags start at zero; a test sets single entries to change how one parameter is treated.
    uint32_t GetParameterFlags(int i) override { return i >= 0 && i < 16 ? flags[i] : 0; }
    bool GetParameterRange(int, double &, double &) override { return false; }
    bool IsParameterEnabled(int) override { return true; }
    K3DSceneComposer::Sequencer *GetSequencer(int) override { return nullptr; }
    K3DSceneComposer::Sequencer *GetOrCreateSequencer(int) override { return nullptr; }
    void RemoveSequencer(int) override {}
    bool SetSequencer(int, K3DSceneComposer::Sequencer *) override { return false; }
    // The text-to-pose half of the pair with GetPoseName. Names other than "a" and "b" give null,
    // which the pose text test uses for its missing pose.
    K3DModelPose *FindPose(const wchar_t *name) override
    {
        if (wcscmp(name, L"a") == 0)
            return poses[0];
        if (wcscmp(name, L"b") == 0)
            return poses[1];
        return nullptr;
    }
    bool GetPoseName(KSystem::KString &name, K3DModelPose *p) override
    {
        // A foreign or null pose is refused before name is touched.
        if (p != poses[0] && p != poses[1])
            return false;
        name = p == poses[0] ? L"a" : L"b";
        return true;
    }
};

// The text starts empty, so a type code for which nothing is written compares equal to L"".
std::wstring Format(Property &p, int type, int index)
{
    KSystem::KString text;
    p.FormatParameterValue(text, type, index);
    return ComposerText(text);
}

} // namespace

TEST(ComposerParameter, ValueTextsRoundTripOverEveryTypeCode)
{
    struct Case
    {
        int type;
        const wchar_t *text;     // parsed
        const wchar_t *expected; // written back
    };
    // The expected column records each code's number style. Matrices and vectors get six decimals,
    // a single real is written as 2.25 without padding, and the data vectors of 13 to 15 use a
    // short form in which 1 becomes "1.". The row for code 2 also shows a surplus fourth number
    // being ignored, where codes 13 to 15 want an exact count.
    const Case cases[] = {
        {0, L"1 2 3 4 5 6 7 8 9", L"1.000000 2.000000 3.000000 4.000000 5.000000 6.000000 7.000000 8.000000 9.000000"},
        {1, L"0.5 -2 3", L"0.500000 -2.000000 3.000000"},
        {2, L"1 2 3 4", L"1.000000 2.000000 3.000000"},
        {3, L"-1 -2 -3", L"-1.000000 -2.000000 -3.000000"},
        {4, L"0 -1 0 1 0 0 0 0 1",
         L"0.000000 -1.000000 0.000000 1.000000 0.000000 0.000000 0.000000 0.000000 1.000000"},
        {5, L"255 128 0", L"255.000000 128.000000 0.000000"},
        {6, L"2.25", L"2.25"},
        {7, L"-42", L"-42"},
        {8, L"true", L"true"},
        {9, L"テキスト", L"テキスト"},
        {10, L"cmd a", L"cmd a"},
        {11, L"a,0.500", L"a,0.500"},
        {12, L"raw", L"raw"},
        {13, L"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16.5", L"1. 2. 3. 4. 5. 6. 7. 8. 9. 10. 11. 12. 13. 14. 15. 16.5"},
        {14, L"0.5 1.5 2.5 3.5", L"0.5 1.5 2.5 3.5"},
        {15, L"-1 2", L"-1. 2."},
    };
    TestProperty p;
    for (const Case &c : cases)
    {
        EXPECT_TRUE(p.ParseParameterValue(c.type, c.type, c.text)) << c.type;
        EXPECT_EQ(std::wstring(c.expected), Format(p, c.type, c.type)) << c.type;
    }
    // The codes just outside 0..15 are refused when parsing and give an empty text when
    // formatting.
    EXPECT_FALSE(p.ParseParameterValue(-1, 0, L"1"));
    EXPECT_FALSE(p.ParseParameterValue(16, 0, L"1"));
    EXPECT_EQ(L"", Format(p, 16, 0));
    EXPECT_EQ(L"", Format(p, -1, 0));
}

TEST(ComposerParameter, ParsingRefusesShortAndMisspeltTexts)
{
    TestProperty p;
    EXPECT_EQ(L"1.000000 0.000000 0.000000 0.000000 1.000000 0.000000 0.000000 0.000000 1.000000", Format(p, 4, 4));
    // The order matters: both misspellings come while f is still false, so the check below shows
    // that they wrote nothing, and only then does the exact word turn it true.
    EXPECT_FALSE(p.ParseParameterValue(8, 8, L"TRUE"));
    EXPECT_FALSE(p.ParseParameterValue(8, 8, L" true"));
    EXPECT_FALSE(p.f);
    EXPECT_TRUE(p.ParseParameterValue(8, 8, L"true"));
    EXPECT_TRUE(p.f);
    p.v[1] = K3DVector(7, 8, 9);
    // Two numbers for three components are refused as a whole; x stays 7 instead of becoming 1.
    EXPECT_FALSE(p.ParseParameterValue(1, 1, L"1 2"));
    EXPECT_EQ(7.0, p.v[1].x);
    EXPECT_FALSE(p.ParseParameterValue(7, 7, L"x"));
    // The data vectors need exactly their count of numbers.
    p.data[13][0] = 5;
    EXPECT_FALSE(p.ParseParameterValue(13, 13, L"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"));
    EXPECT_EQ(5.0, p.data[13][0]);
    EXPECT_FALSE(p.ParseParameterValue(14, 14, L"1 2 3"));
    EXPECT_FALSE(p.ParseParameterValue(15, 15, L"1"));
}

TEST(ComposerParameter, RawDataTakesExactSizesAndTerminatedTexts)
{
    TestProperty p;
    struct Case
    {
        int type;
        uint32_t size;
    };
    // The sizes follow from the stored types: 72 is nine doubles, 24 three, 8 one, 4 an int32_t
    // and 1 a bool. The 32 of code 11 fits two 4-byte pointers and three doubles, so this row
    // expects a 32-bit target.
    const Case cases[] = {{0, 72}, {4, 72}, {1, 24}, {5, 24}, {6, 8}, {7, 4}, {8, 1}, {11, 32}};
    unsigned char buffer[128];
    for (const Case &c : cases)
    {
        // The buffer starts uninitialised, so the read has to come first: it fills the bytes that
        // the write then hands back. One byte less or one more is refused with 0.
        EXPECT_EQ(c.size, p.GetParameterData(buffer, c.size, c.type)) << c.type;
        EXPECT_EQ(c.size, p.SetParameterData(c.type, buffer, c.size)) << c.type;
        EXPECT_EQ(0u, p.GetParameterData(buffer, c.size - 1, c.type)) << c.type;
        EXPECT_EQ(0u, p.SetParameterData(c.type, buffer, c.size + 1)) << c.type;
    }
    EXPECT_EQ(0u, p.GetParameterData(buffer, 71, 0));
    EXPECT_EQ(0u, p.GetParameterData(buffer, 8, 12));
    p.s[9] = L"abcdef";
    wchar_t text[8];
    // The fill pattern makes sure that a terminator found later was written by the call and was
    // not there by chance.
    memset(text, 0x55, sizeof text);
    // With two-byte characters, 8 bytes hold four, so "abcdef" is cut to "abc" and its terminator.
    // One byte cannot hold even the terminator, hence the 0 below.
    EXPECT_EQ(8u, p.GetParameterData(text, 8, 9));
    EXPECT_EQ(std::wstring(L"abc"), std::wstring(text));
    EXPECT_EQ(0u, p.GetParameterData(text, 1, 9));
    const wchar_t unterminated[3] = {L'a', L'b', L'c'};
    // All 6 bytes are characters and no terminator lies within the given size, so the text is
    // refused.
    EXPECT_EQ(0u, p.SetParameterData(9, unterminated, 6));
    const wchar_t terminated[4] = {L'x', L'y', 0, L'z'};
    // The terminator is the third character, so 3 times 2 bytes, 6, are reported as taken and the
    // 'z' behind it is ignored.
    EXPECT_EQ(6u, p.SetParameterData(10, terminated, 8));
    EXPECT_EQ(std::wstring(L"xy"), std::wstring(ComposerText(p.s[10])));
}

TEST(ComposerParameter, ColoursRoundHalfToEvenAndClamp)
{
    // x fills the highest byte and z the lowest: 300 clamps to FF, -5 to 00, and 127.5 goes to the
    // even 128, 0x80.
    EXPECT_EQ(0xFF0080u, k3dVectorToRGB(K3DVector(300, -5, 127.5)));
    // 126.5 goes down to the even 126, 0x7E, while 125.5001 lies past the half and goes up to the
    // same 126; 128.4 gives 0x80.
    EXPECT_EQ(0x7E7E80u, k3dVectorToRGB(K3DVector(126.5, 125.5001, 128.4)));
    EXPECT_EQ(0u, k3dVectorToRGB(K3DVector(std::nan(""), -1e300, 0.49)));
    // Infinities of a hand-edited document give 0; a huge finite value clamps.
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(0x0000FFu, k3dVectorToRGB(K3DVector(inf, -inf, 1e300)));
    const K3DVector v = k3dRGBToVector(0x12FF03);
    EXPECT_EQ(18.0, v.x);
    EXPECT_EQ(255.0, v.y);
    EXPECT_EQ(3.0, v.z);
}

TEST(ComposerParameter, PoseValueTextsNameTheOwnersPoses)
{
    TestProperty p;
    // The three forms of a pose text: a name alone, a name with its weight, and two names with
    // their weights followed by the blend. A single pose of weight 0 is written back without a
    // number.
    const wchar_t *const texts[] = {L"a", L"a,0.500", L"a,1.000,b,0.250,0.500"};
    for (const wchar_t *text : texts)
    {
        PoseValue value;
        p.ParsePoseValue(value, text);
        KSystem::KString written;
        p.FormatPoseValue(written, value);
        EXPECT_EQ(std::wstring(text), std::wstring(ComposerText(written)));
    }
    PoseValue value;
    p.ParsePoseValue(value, L"a,1.000,b,0.250,0.500");
    EXPECT_EQ(p.poses[0], value.m_pPoseA);
    EXPECT_EQ(p.poses[1], value.m_pPoseB);
    EXPECT_DOUBLE_EQ(0.5, value.m_rBlend);
    // The value still holds the previous parse, so the null below shows that an unknown name
    // clears pose A, while its weight of 0.75 is still taken.
    p.ParsePoseValue(value, L"missing,0.750,b,0.25");
    EXPECT_EQ(nullptr, value.m_pPoseA);
    EXPECT_DOUBLE_EQ(0.75, value.m_rWeightA);
    EXPECT_DOUBLE_EQ(0.25, value.m_rWeightB);
    KSystem::KString written;
    // Without a pose A no text is written, even though pose B is known.
    p.FormatPoseValue(written, value);
    EXPECT_EQ(0u, written.GetLength());
}

TEST(ComposerParameter, ValuesXMLSkipsFlaggedParametersOnlyWhenWriting)
{
    TestProperty p;
    // Either of these two bits keeps a parameter out of the written XML, which leaves 14 of the
    // 16.
    p.flags[6] = 0x100;
    p.flags[7] = 0x400;
    p.r = 1.5;
    p.n = 9;
    KSystem::KXMLDocument element;
    element.SetTag(L"values");
    EXPECT_EQ(0, p.WriteParameterValuesXML(&element));
    EXPECT_EQ(14u, element.GetChildCount());
    EXPECT_EQ(nullptr, element.GetChild(L"p6"));
    EXPECT_EQ(nullptr, element.GetChild(L"p7"));
    ASSERT_NE(nullptr, element.GetChild(L"p5"));

    KSystem::KXMLDocument input;
    // The same two flagged parameters are read back all the same. The unknown element and the p8
    // without a value are passed over without failing the read.
    ASSERT_EQ(0, input.ParseText(L"<v><p6 value=\"4.5\"/><p7 value=\"12\"/><nothing value=\"1\"/><p8/></v>", nullptr));
    EXPECT_EQ(0, p.ReadParameterValuesXML(input.GetChild(L"v")));
    EXPECT_EQ(4.5, p.r);
    EXPECT_EQ(12, p.n);
}

TEST(ComposerParameter, ApplySetsDataOnlyFromAnswersOfTheWholeSize)
{
    TestProperty p;
    p.data[14][0] = 5;
    K3DSceneComposer::VectorXSequencer sixteen(16), four(4);
    const double values[4] = {1, 2, 3, 4};
    // Index -1 sets the sequencer's default, 32 bytes for four doubles. It has no keyframes, so
    // that default is what the evaluation at frame 0 yields.
    four.SetParameterData(-1, values, 32);
    // Code 14 holds four doubles and the sequencer of sixteen does not answer in that size, so the
    // 5 set above has to survive.
    K3DSceneComposer::ApplySequencerValue(&p, 14, 14, &sixteen, 0, 0);
    EXPECT_EQ(5.0, p.data[14][0]);
    K3DSceneComposer::ApplySequencerValue(&p, 14, 14, &four, 0, 0);
    EXPECT_EQ(1.0, p.data[14][0]);
    EXPECT_EQ(4.0, p.data[14][3]);
}

TEST(ComposerParameter, TransparencyToAlpha)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct
    {
        double x;
        int32_t alpha;
    } cases[] = {{0.3, 77},    {1.5, 256},        {1.0, 256}, {0.0, 0}, {-0.2, 0},
                 {1e300, 256}, {std::nan(""), 0}, {inf, 0},   {-inf, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(c.alpha, k3dTransparencyToAlpha(c.x)) << c.x;
    // 77 / 256 is exact in binary, so the doubles can be compared for equality.
    EXPECT_EQ(0.30078125, k3dTransparencyToAlpha(0.3) / 256.0);
}
