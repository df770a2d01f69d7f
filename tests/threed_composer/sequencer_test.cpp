// Keyframe sequencers: easing, the keyframe XML, the factory, the typed
// classes' evaluation and the bounds on what a document can ask for.
#include <gtest/gtest.h>

#include "common/kovara/ksys_xml_document.h"
#include "tests/support/counting_allocator.h"
#include "threed/composer/k3d_composer_typed_sequencers.h"

#include <cmath>
#include <memory>
#include <string>

using namespace KovaraGL;
typedef K3DSceneComposer SC;
typedef SC::Sequencer Sequencer;
typedef SC::KeyframeRecord Key;

namespace {

// The flags come last here so that a call can leave them out, while the record itself lists them
// straight after the frame. A swapped pair in the braces would put a speed where the flags belong.
Key MakeKey(int32_t frame, float in = 0, float out = 0, uint32_t flags = 0)
{
    return Key{frame, flags, in, out};
}

// The returned pointer owns the sequencer and is null for a number the factory has no class for,
// so callers pass a type that exists or check the result first.
std::unique_ptr<Sequencer> Make(int type)
{
    return std::unique_ptr<Sequencer>(SC::CreateSequencer(type));
}

// The sequencer element written by the sequencer, as text.
std::wstring Written(Sequencer &s, int type, uint32_t flags)
{
    KSystem::KXMLDocument element;
    element.SetTag(L"sequencer");
    s.WriteXML(&element, type, flags);
    KSystem::KString text;
    element.ToString(text);
    return ComposerText(text);
}

// The text needs a sequencer element at its top level, and the type must be one the factory can
// build, because the new object is used without a null check.
std::unique_ptr<Sequencer> ReadBack(const std::wstring &text, int type)
{
    KSystem::KXMLDocument document;
    document.ParseText(text.c_str(), nullptr);
    std::unique_ptr<Sequencer> s = Make(type);
    s->ReadXML(document.GetChild(L"sequencer"), type);
    return s;
}

} // namespace

TEST(ComposerSequencer, SegmentsEaseBetweenKeyframes)
{
    SC::ScalarSequencer s;
    s.InsertKeyframe(0, MakeKey(0));
    s.InsertKeyframe(1, MakeKey(10));
    struct Case
    {
        int32_t frame;
        int index;
        double t;
    };
    // At frame 2 of a run from 0 to 10 the plain fraction is 0.2, and with both speeds 0 the
    // easing gives 3 * 0.04 - 2 * 0.008 = 0.104. Frames on or past the last key answer that key
    // with t 0, and frames before the first answer key 0 with t 0.
    const Case cases[] = {{5, 0, 0.5}, {2, 0, 0.104}, {10, 1, 0}, {12, 1, 0}, {-3, 0, 0}};
    for (const Case &c : cases)
    {
        // Starting from -1, a value no case expects, shows that t is written even for frames
        // outside the keys.
        double t = -1;
        EXPECT_EQ(c.index, s.GetSegmentAt(t, c.frame)) << c.frame;
        EXPECT_NEAR(c.t, t, 1e-12) << c.frame;
    }
    // Only the speeds facing the segment are 1: the out speed of the left key and the in speed of
    // the right one. The outer two stay 0, so a mix-up of in and out would bend the line checked
    // below.
    s.SetKeyframe(0, MakeKey(0, 0, 1));
    s.SetKeyframe(1, MakeKey(10, 1, 0));
    for (int32_t f = 0; f <= 10; ++f)
    {
        double t;
        s.GetSegmentAt(t, f);
        // Frame 10 expects 0 rather than 1 because the last key begins a segment of its own, as in
        // the table above.
        EXPECT_NEAR(f < 10 ? f / 10.0 : 0.0, t, 1e-12);
    }
}

TEST(ComposerSequencer, FactoryAndTypeTests)
{
    // Number 12 lies inside the range of types but has no class; -1 and 16 lie just outside either
    // end. All three must give null rather than a default object.
    EXPECT_EQ(nullptr, SC::CreateSequencer(12));
    EXPECT_EQ(nullptr, SC::CreateSequencer(-1));
    EXPECT_EQ(nullptr, SC::CreateSequencer(16));
    struct Case
    {
        int type;
        int kind;
    };
    const Case cases[] = {{0, 2}, {1, 3}, {2, 2}, {3, 2},  {4, 2},  {5, 2},  {6, 2},
                          {7, 1}, {8, 1}, {9, 1}, {10, 0}, {13, 2}, {14, 2}, {15, 2}};
    for (const Case &c : cases)
    {
        std::unique_ptr<Sequencer> s = Make(c.type);
        ASSERT_NE(nullptr, s) << c.type;
        EXPECT_EQ(c.kind, s->GetInterpolation()) << c.type;
        EXPECT_TRUE(SC::IsSequencerOfType(c.type, s.get())) << c.type;
        // Each class is also asked about a type it is not. That is 6 for all rows but the one for
        // 6 itself, which is asked about 7.
        EXPECT_FALSE(SC::IsSequencerOfType(c.type == 6 ? 7 : 6, s.get())) << c.type;
    }
    SC::VectorXSequencer sixteen(16);
    // Type 14 is the data vector of four components, so the type test has to look at the size as
    // well as the class.
    EXPECT_FALSE(SC::IsSequencerOfType(14, &sixteen));
    EXPECT_FALSE(SC::IsSequencerOfType(0, nullptr));
    EXPECT_STREQ("KovaraGL::K3DSceneComposer::VectorSequencer", Make(1)->GetClassName());
}

TEST(ComposerSequencer, DataVectorsAnswerOnlyTheirOwnSize)
{
    // A data vector answers only its own size.
    SC::VectorXSequencer sixteen(16), four(4);
    four.InsertKeyframe(0, MakeKey(0));
    const double values[4] = {1, 2, 3, 4};
    // Sizes are given in bytes: four doubles make 32. A request for 16 bytes is refused with 0
    // instead of being filled in part, and a matching one returns the number of bytes.
    four.SetParameterData(0, values, 32);
    double out[4] = {};
    EXPECT_EQ(0u, four.GetDataAt(out, 16, 0));
    EXPECT_EQ(32u, four.GetDataAt(out, 32, 0));
    EXPECT_EQ(3.0, out[2]);
    EXPECT_EQ(0u, sixteen.GetDataAt(out, 32, 0));
}

TEST(ComposerSequencer, KeyframeXMLSortsKeepsDefaultsAndSkipsHandlesWithoutValue)
{
    // The keys are listed with frame 10 before frame 0, so index 0 holding the value 2 shows that
    // the values moved along with their keys during sorting. Index -1 addresses the default value.
    std::unique_ptr<Sequencer> s =
        ReadBack(L"<sequencer><keyframe frame=\"10\" value=\"1 1 1\"/><keyframe frame=\"0\" value=\"2 2 2\"/>"
                 L"<default value=\"5 5 5\"/></sequencer>",
                 1);
    EXPECT_EQ(Sequencer::kindSpline, s->GetInterpolation());
    ASSERT_EQ(2, s->GetKeyframeCount());
    Key key;
    s->GetKeyframe(0, key);
    EXPECT_EQ(0, key.m_nFrame);
    K3DVector v;
    s->GetParameterVector(v, 0);
    EXPECT_EQ(2.0, v.x);
    s->GetParameterVector(v, 1);
    EXPECT_EQ(1.0, v.x);
    s->GetParameterVector(v, -1);
    EXPECT_EQ(5.0, v.x);

    std::unique_ptr<Sequencer> b =
        ReadBack(L"<sequencer interpolation=\"bezier\"><keyframe frame=\"0\" value=\"1 1 1\" handle1=\"2 2 2\"/>"
                 L"<keyframe frame=\"4\" handle0=\"9 9 9\" handle1=\"9 9 9\"/></sequencer>",
                 1);
    ASSERT_EQ(2, b->GetKeyframeCount());
    // Under Bezier each key of a vector takes three slots: key k has its value at 3k and the
    // handle that leaves it at 3k + 1. The second key names handles but no value, so its slots
    // from 3 on stay zero, while slot 1 still holds the first key's handle1.
    for (int i = 3; i <= 5; ++i)
    {
        b->GetParameterVector(v, i);
        EXPECT_EQ(0.0, v.x) << i;
    }
    b->GetParameterVector(v, 1);
    EXPECT_EQ(2.0, v.x);

    // Without flag bit 0 no samples are written, even when baked.
    SC::ScalarSequencer scalar;
    scalar.InsertKeyframe(0, MakeKey(0));
    scalar.InsertKeyframe(1, MakeKey(4, 0, 0, Key::flagCorner));
    scalar.PrepareSequence();
    ASSERT_TRUE(scalar.IsBaked());
    // The space after the word matters: without it the search would also match the opening
    // "<sequencer" tag, which is there with or without samples.
    EXPECT_EQ(std::wstring::npos, Written(scalar, 6, 0).find(L"<sequence "));
    const std::wstring withSamples = Written(scalar, 6, 1);
    EXPECT_NE(std::wstring::npos, withSamples.find(L"<sequence "));
    EXPECT_NE(std::wstring::npos, withSamples.find(L"flags=\"corner\""));
}

TEST(ComposerSequencer, KeyframesSharingAFrameKeepTheirOrder)
{
    std::unique_ptr<Sequencer> s =
        ReadBack(L"<sequencer><keyframe frame=\"4\" value=\"1\"/><keyframe frame=\"0\" value=\"7\"/>"
                 L"<keyframe frame=\"4\" value=\"2\"/><keyframe frame=\"4\" value=\"3\"/></sequencer>",
                 6);
    // The key at frame 0 moves to the front and the three at frame 4 stay in document order, 1, 2,
    // 3. A sort that is not stable could shuffle them.
    const double expected[4] = {7, 1, 2, 3};
    for (int pass = 0; pass < 2; ++pass)
    {
        ASSERT_EQ(4, s->GetKeyframeCount());
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(expected[k], s->GetParameterReal(k)) << pass << " " << k;
        // The text is written from the old sequencer before the assignment replaces it. The second
        // pass then checks that writing and reading again leaves the order alone.
        s = ReadBack(Written(*s, 6, 1), 6);
    }
}

TEST(ComposerSequencer, EveryClassRoundTripsItsKeyframesAndSamples)
{
    for (int type : {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 13, 14, 15})
    {
        std::unique_ptr<Sequencer> s = Make(type);
        s->InsertKeyframe(0, MakeKey(2, 0.5f, 0.25f));
        s->InsertKeyframe(1, MakeKey(7, 1, 0, Key::flagCorner));
        s->InsertKeyframe(2, MakeKey(9));
        // The table is indexed by type number, so the empty entries at 11 and 12 hold the later
        // texts in place. Each text has as many numbers as its type needs, such as nine for a
        // matrix and sixteen for type 13.
        const wchar_t *const texts[16] = {L"1 0 0 0 0 -1 0 1 0",
                                          L"1 2 3",
                                          L"0 1 0",
                                          L"2 2 2",
                                          L"0 1 0 -1 0 0 0 0 1",
                                          L"255 0 10",
                                          L"3.5",
                                          L"-7",
                                          L"true",
                                          L"go",
                                          L"stop",
                                          L"",
                                          L"",
                                          L"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
                                          L"1 2 3 4",
                                          L"5 6"};
        ASSERT_TRUE(s->ParseParameterValue(type, 1, texts[type])) << type;
        // Preparing has to come before writing, so that classes which bake have samples to put
        // into the text.
        s->PrepareSequence();
        const std::wstring first = Written(*s, type, 1);
        std::unique_ptr<Sequencer> back = ReadBack(first, type);
        EXPECT_EQ(3, back->GetKeyframeCount()) << type;
        // Comparing whole texts covers keys, speeds, flags, values and samples in one check. The
        // duplicate is made from the sequencer that was read back, so it must carry over what came
        // from the document too.
        EXPECT_EQ(first, Written(*back, type, 1)) << type;
        std::unique_ptr<Sequencer> copy(back->Duplicate());
        EXPECT_EQ(first, Written(*copy, type, 1)) << type;
    }
}

TEST(ComposerSequencer, TypedEvaluationTable)
{
    // One keyframe: the vector sequencer answers its default, the matrix
    // one the keyframe.
    SC::VectorSequencer vector;
    vector.InsertKeyframe(0, MakeKey(3));
    vector.SetParameterVector(0, K3DVector(1, 2, 3));
    vector.SetParameterVector(-1, K3DVector(9, 9, 9));
    K3DVector v;
    vector.GetVectorAt(v, 3);
    EXPECT_EQ(9.0, v.x);
    SC::MatrixSequencer matrix;
    matrix.InsertKeyframe(0, MakeKey(3));
    matrix.SetParameterMatrix(0, K3DMatrix(2.0, 2.0, 2.0));
    K3DMatrix m;
    matrix.GetMatrixAt(m, 40);
    EXPECT_EQ(2.0, m.m11);

    // Scalar, linear kind: speeds 1 give the line, speeds 0 smoothstep.
    SC::ScalarSequencer scalar;
    scalar.InsertKeyframe(0, MakeKey(0, 1, 1));
    scalar.InsertKeyframe(1, MakeKey(10, 1, 1));
    scalar.SetParameterReal(1, 10);
    // Key 0 keeps its initial value 0 and key 1 holds 10, so on a straight line frame 2.5 gives
    // 2.5.
    EXPECT_DOUBLE_EQ(2.5, scalar.GetRealAt(2.5));
    scalar.SetKeyframe(0, MakeKey(0));
    scalar.SetKeyframe(1, MakeKey(10));
    scalar.SetParameterReal(1, 10);
    for (int f = 0; f <= 10; ++f)
    {
        const double x = f / 10.0;
        // With speeds 0, frame 2 gives 10 * 0.104 = 1.04 and frame 5 gives 5. Frame 10 gives 10,
        // which now comes from the last key itself.
        EXPECT_NEAR(10 * (3 * x * x - 2 * x * x * x), scalar.GetRealAt(f), 1e-12) << f;
    }

    // Spline kind with a corner on the middle key: two straight runs.
    SC::VectorSequencer spline;
    spline.SetInterpolation(Sequencer::kindSpline);
    spline.InsertKeyframe(0, MakeKey(0, 1, 1));
    spline.InsertKeyframe(1, MakeKey(4, 1, 1, Key::flagCorner));
    spline.InsertKeyframe(2, MakeKey(8, 1, 1));
    spline.SetParameterVector(0, K3DVector(0, 0, 0));
    spline.SetParameterVector(1, K3DVector(4, 8, 0));
    spline.SetParameterVector(2, K3DVector(0, 0, 4));
    // Frame 1 is a quarter of the way from (0, 0, 0) to (4, 8, 0), giving x 1 and y 2. Frame 6 is
    // halfway from there to (0, 0, 4), giving x 2 and z 2. A smooth tangent through the middle key
    // would bend both runs.
    spline.GetVectorAt(v, 1);
    EXPECT_NEAR(1.0, v.x, 1e-12);
    EXPECT_NEAR(2.0, v.y, 1e-12);
    spline.GetVectorAt(v, 6);
    EXPECT_NEAR(2.0, v.x, 1e-12);
    EXPECT_NEAR(2.0, v.z, 1e-12);

    // Integers step at the keyframe's frame.
    SC::IntegerSequencer integer;
    integer.InsertKeyframe(0, MakeKey(5));
    integer.InsertKeyframe(1, MakeKey(10));
    integer.SetParameterInteger(0, 1);
    integer.SetParameterInteger(1, 2);
    EXPECT_EQ(1, integer.GetIntegerAt(0));
    // A frame of 9.99 still belongs to the key at 5, so frames are not rounded to the nearest.
    // Before the first key the first value holds, and after the last key the last one.
    EXPECT_EQ(1, integer.GetIntegerAt(9.99));
    EXPECT_EQ(2, integer.GetIntegerAt(10));
    EXPECT_EQ(2, integer.GetIntegerAt(1e6));
}

TEST(ComposerSequencer, BezierInsertKeepsBothHalvesOfTheCurve)
{
    SC::VectorSequencer s;
    s.SetInterpolation(Sequencer::kindBezier);
    s.InsertKeyframe(0, MakeKey(0, 1, 1));
    s.InsertKeyframe(1, MakeKey(10, 1, 1));
    ASSERT_EQ(6, s.GetValueCount());
    // These are the four control points of the one segment: slots 0 and 3 are the key values, 1
    // and 2 the handles between them.
    const K3DVector p[4] = {K3DVector(0, 0, 0), K3DVector(2, 6, 0), K3DVector(8, 6, 1), K3DVector(10, 0, 2)};
    s.SetParameterVector(0, p[0]);
    s.SetParameterVector(1, p[1]);
    s.SetParameterVector(2, p[2]);
    s.SetParameterVector(3, p[3]);
    // Frame 5 with speeds 1 cuts the curve at t 0.5. Repeated midpoints turn the x values 0, 2, 8,
    // 10 into 0, 1, 3, 5 for the left half and 5, 7, 9, 10 for the right, so the existing handles
    // must be rewritten as well as the new key added.
    s.InsertKeyframe(1, MakeKey(5, 1, 1));
    ASSERT_EQ(9, s.GetValueCount());
    auto bez = [](const K3DVector *c, double t) {
        const double u = 1 - t;
        return K3DVector(u * u * u * c[0].x + 3 * u * u * t * c[1].x + 3 * u * t * t * c[2].x + t * t * t * c[3].x,
                         u * u * u * c[0].y + 3 * u * u * t * c[1].y + 3 * u * t * t * c[2].y + t * t * t * c[3].y,
                         u * u * u * c[0].z + 3 * u * u * t * c[1].z + 3 * u * t * t * c[2].z + t * t * t * c[3].z);
    };
    K3DVector left[4], right[4];
    for (int i = 0; i < 4; ++i)
    {
        s.GetParameterVector(left[i], i);
        // The right half starts at slot 3 because both halves share the value of the new key.
        s.GetParameterVector(right[i], 3 + i);
    }
    // The step 0.125 is exact in binary, so the loop really reaches t = 1 and checks both ends.
    for (double t = 0; t <= 1.0; t += 0.125)
    {
        const K3DVector a = bez(left, t), b = bez(p, t / 2), c = bez(right, t), d = bez(p, 0.5 + t / 2);
        EXPECT_NEAR(b.x, a.x, 1e-12);
        EXPECT_NEAR(b.y, a.y, 1e-12);
        EXPECT_NEAR(d.x, c.x, 1e-12);
        EXPECT_NEAR(d.z, c.z, 1e-12);
    }
    // Baked with linear easing, whole frames follow the old curve.
    for (int f : {0, 2, 5, 7, 10})
    {
        K3DVector v;
        s.GetVectorAt(v, f);
        const K3DVector want = bez(p, f / 10.0);
        EXPECT_NEAR(want.x, v.x, 1e-12) << f;
        EXPECT_NEAR(want.y, v.y, 1e-12) << f;
    }
}

TEST(ComposerSequencer, CommandsFireOnceAndJumpsOnlyOnTheirFrame)
{
    SC::CommandSequencer s;
    s.SetInterpolation(Sequencer::kindSignal);
    s.InsertKeyframe(0, MakeKey(3));
    s.InsertKeyframe(1, MakeKey(4));
    s.SetParameterString(0, L"a");
    s.SetParameterString(1, L"b");
    auto at = [&](double f, int mode) {
        const wchar_t *p = s.GetStringAt(f, mode);
        // Building a string from a null pointer is undefined, and the checks must tell "no
        // command" (null) from "nothing to fire" (empty).
        return p == nullptr ? std::wstring(L"<null>") : std::wstring(p);
    };
    EXPECT_EQ(L"", at(0, 0));
    // The calls depend on their order, because the sequencer remembers how far it has played.
    // Going from 0 to 5 passes the keys at 3 and 4, so both strings come back joined by a line
    // break, and the next call finds nothing left.
    EXPECT_EQ(L"a\nb", at(5, 0));
    EXPECT_EQ(L"", at(10, 0));
    EXPECT_EQ(L"b", at(4, 2));
    // In mode 2 only the whole frame counts: 4.5 still hits the key at 4, while 5 has no key and
    // gives null. The string comes back although it has already fired in mode 0.
    EXPECT_EQ(L"b", at(4.5, 2));
    EXPECT_EQ(L"<null>", at(5, 2));
    s.SetInterpolation(Sequencer::kindSelector);
    // A selector answers the key in force, here the one at 3, and before the first key it falls
    // back to that first key.
    EXPECT_EQ(L"a", at(3.5, 0));
    EXPECT_EQ(L"a", at(-5, 0));
}

TEST(ComposerSequencer, OneValueClassesKeepTheirValuesUnderBezier)
{
    // Written and read with the "bezier" word, a scalar and a matrix
    // sequencer still give each keyframe its own value and keep the default.
    SC::ScalarSequencer scalar;
    scalar.SetInterpolation(Sequencer::kindBezier);
    SC::MatrixSequencer matrix;
    matrix.SetInterpolation(Sequencer::kindBezier);
    for (int k = 0; k < 3; ++k)
    {
        scalar.InsertKeyframe(k, MakeKey(k * 5));
        scalar.SetParameterReal(k, 10.0 + k);
        matrix.InsertKeyframe(k, MakeKey(k * 5));
        matrix.SetParameterMatrix(k, K3DMatrix(1.0 + k, 1.0, 1.0));
    }
    scalar.SetParameterReal(-1, -4);
    // Flags 0 leaves the samples out, so the values read back can come only from the keyframes and
    // the default. These classes keep one value per key, so slot k belongs to key k, unlike the
    // three slots of a vector.
    std::unique_ptr<Sequencer> s = ReadBack(Written(scalar, 6, 0), 6);
    std::unique_ptr<Sequencer> m = ReadBack(Written(matrix, 0, 0), 0);
    EXPECT_EQ(Sequencer::kindBezier, s->GetInterpolation());
    for (int k = 0; k < 3; ++k)
    {
        EXPECT_EQ(10.0 + k, s->GetParameterReal(k)) << k;
        K3DMatrix out;
        m->GetParameterMatrix(out, k);
        EXPECT_EQ(1.0 + k, out.m00) << k;
    }
    EXPECT_EQ(-4.0, s->GetParameterReal(-1));
}

TEST(ComposerSequencer, DocumentsCannotAskForHugeSampleLists)
{
    // The watch must exist before any document is read, since its largest block is checked at the
    // very end for all the cases together.
    LargestBlockWatch watch;
    // Counts above the cap, beyond 32 bits or not positive leave the
    // sequencer unbaked.
    for (const wchar_t *duration : {L"1048577", L"2147483648", L"4294967298", L"68719476736", L"-5", L"0"})
    {
        const std::wstring text = std::wstring(L"<sequencer><keyframe frame=\"0\" value=\"0\"/>"
                                               L"<keyframe frame=\"10\" value=\"10\"/><sequence duration=\"") +
                                  duration + L"\" first_frame=\"0\">1 / 2 / </sequence></sequencer>";
        std::unique_ptr<Sequencer> s = ReadBack(text, 6);
        EXPECT_FALSE(static_cast<SC::ScalarSequencer *>(s.get())->IsBaked()) << duration;
        // The answer is 5, halfway between the key values 0 and 10, so it comes from the keys; the
        // listed samples hold only 1 and 2.
        EXPECT_NEAR(5.0, s->GetRealAt(5), 1e-9) << duration;
    }
    // Keyframes at the ends of the 32-bit frames: a span of 2^32 frames.
    for (int type : {0, 1, 4, 6})
    {
        std::unique_ptr<Sequencer> s = Make(type);
        // The distance between these frames is 2^32 - 1, which a signed 32-bit subtraction cannot
        // hold. One double for each frame would take about 32 GiB, so preparing must not reserve a
        // list for the span.
        s->InsertKeyframe(0, MakeKey(INT32_MIN, 1, 1));
        s->InsertKeyframe(1, MakeKey(INT32_MAX, 1, 1));
        s->ParseParameterValue(type, 1, type == 6 ? L"8" : type == 1 ? L"8 8 8" : L"1 0 0 0 0 -1 0 1 0");
        s->PrepareSequence();
        K3DVector v;
        s->GetVectorAt(v, INT32_MAX);
        K3DMatrix m;
        s->GetMatrixAt(m, INT32_MAX);
        if (type == 1)
        {
            EXPECT_NEAR(8.0, v.x, 1e-9);
        }
        else if (type == 6)
        {
            EXPECT_NEAR(8.0, s->GetRealAt(INT32_MAX), 1e-9);
        }
        else
        {
            // The nine numbers are read row by row, so the sixth, -1, lands in row 1, column 2,
            // counted from zero.
            EXPECT_NEAR(-1.0, m.m12, 1e-9) << type;
        }
    }
    EXPECT_LT(watch.Largest(), 1u << 20);
}

TEST(ComposerSequencer, UnparsableSamplePiecesStayZero)
{
    // Five pieces meet a duration of 4, so the last is dropped. A bad piece still takes up its
    // place: "4 5" is one number short and stays zero as a whole, and "7 8 9" remains sample 3.
    std::unique_ptr<Sequencer> s = ReadBack(
        L"<sequencer><keyframe frame=\"0\"/><keyframe frame=\"3\"/>"
        L"<sequence duration=\"4\" first_frame=\"0\">1 2 3 / x / 4 5 / 7 8 9 / 1 1 1 / </sequence></sequencer>",
        1);
    ASSERT_TRUE(static_cast<SC::VectorSequencer *>(s.get())->IsBaked());
    const K3DComposerSamples<K3DVector> &samples = static_cast<SC::VectorSequencer *>(s.get())->GetSamples();
    ASSERT_EQ(4u, samples.m_samples.GetLength());
    EXPECT_EQ(1.0, samples.m_samples[0].x);
    EXPECT_EQ(0.0, samples.m_samples[1].x);
    EXPECT_EQ(0.0, samples.m_samples[2].x);
    EXPECT_EQ(7.0, samples.m_samples[3].x);
    // A data vector of 16 components given 15 numbers keeps its value.
    SC::VectorXSequencer x(16);
    x.InsertKeyframe(0, MakeKey(0));
    EXPECT_FALSE(x.ParseParameterValue(13, 0, L"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"));
    double out[16] = {};
    x.GetParameterData(out, 128, 0);
    EXPECT_EQ(0.0, out[0]);
}

TEST(ComposerSequencer, LongScalarSplineRunsBake)
{
    SC::ScalarSequencer s;
    s.SetInterpolation(Sequencer::kindSpline);
    for (int k = 0; k < 2000; ++k)
    {
        // Keys stand two frames apart, so frame 2000 is key 1000 with sin(10.0). Frame 2001 lies
        // midway between two keys, where the spline only approximates the sine, hence the wider
        // tolerance.
        s.InsertKeyframe(k, MakeKey(k * 2, 1, 1));
        s.SetParameterReal(k, std::sin(k * 0.01));
    }
    s.PrepareSequence();
    ASSERT_TRUE(s.IsBaked());
    EXPECT_NEAR(std::sin(10.0), s.GetRealAt(2000), 1e-9);
    EXPECT_NEAR(std::sin(10.005), s.GetRealAt(2001), 1e-6);
}

// Baked reads blend the samples of the frame rounded down and of the frame
// after it, clamped to the list; the same at the ends of the 32-bit range,
// beyond it and for NaN, for a list starting at a negative frame.
TEST(ComposerSequencer, BakedReadsMatchTheFloorAndClampOfTheSamples)
{
    SC::ScalarSequencer scalar;
    const int32_t frames[3] = {-7, 0, 5};
    for (int k = 0; k < 3; ++k)
    {
        scalar.InsertKeyframe(k, MakeKey(frames[k]));
        scalar.SetParameterReal(k, k * k - 3.5);
    }
    scalar.PrepareSequence();
    ASSERT_TRUE(scalar.IsBaked());
    const auto &samples = scalar.GetSamples();
    // For -0.25 the floor is -1 and the fraction 0.75, where plain truncation would give 0. Half a
    // frame below -2147483648 or above 2147483647, the floor or the frame after it no longer fits
    // in 32 bits, so clamping has to come before any conversion to an integer.
    for (double frame : {-8.5,         -7.0,         -6.75, -0.25,         0.0,           3.5,           4.0,
                         4.999,        5.0,          6.5,   -2147483647.5, -2147483648.0, -2147483648.5, 2147483646.5,
                         2147483647.0, 2147483647.5, 1e12,  -1e12,         HUGE_VAL,      -HUGE_VAL,     std::nan("")})
    {
        const double fl = std::floor(frame), x = frame - fl;
        const double *pA, *pB, *pA2, *pB2;
        double x2;
        samples.PairAt(fl, pA, pB);
        samples.PairAtFrame(frame, pA2, pB2, x2);
        // Comparing addresses proves that the same samples were picked, even where neighbours
        // happen to hold equal values.
        EXPECT_EQ(pA, pA2) << frame;
        EXPECT_EQ(pB, pB2) << frame;
        const double expected = *pA * (1 - x) + *pB * x, got = scalar.GetRealAt(frame);
        // Infinity minus its own floor is NaN, so the infinite frames land here along with NaN
        // itself. NaN never equals NaN, so they need their own test; the other frames must match
        // exactly, without a tolerance.
        if (std::isnan(expected))
            EXPECT_TRUE(std::isnan(got) && std::isnan(x2)) << frame;
        else
            EXPECT_TRUE(expected == got && x == x2) << frame;
    }
}
