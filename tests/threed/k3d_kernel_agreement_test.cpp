// The single-precision matrix and vector layouts agree with the previous
// generation's vector-math table: K3DFloatMatrix values and K3DFloatVector4
// arrays passed as floats to both of its sets (x87 and SSE) give the results
// of the 3D math operations of the same meaning, within float rounding (the
// pads, which the SSE set writes, aside).
#include "kernels/ngl_vector_math.h"
#include "base/nsl_processor.h"
#include "tests/threed/k3d_test_support.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Compares the math classes with the g_nglVectorMath table by feeding both the same random numbers
// and keeping the worst error found. The fixture runs a comparison body under both entries of
// kSets, choosing the processor type first and setting up the table second. Matrices cross to the
// table as Floats copies and come back through MatrixFrom, so the table never writes into a class
// object directly. The processor type and the table are global state, which is why the fixture
// resets them after a test.
struct Set
{
    const char *name;
    uint32_t processor;
};
const Set kSets[] = {{"x87", 0x02}, {"SSE", 0x1A}};

class K3DKernelAgreement : public testing::Test
{
protected:
    // Without this reset, the set chosen last would stay in force for later tests in the same
    // process.
    void TearDown() override
    {
        nglSetProcessorType(0);
        nglSetupVectorMath();
    }

    // The body runs twice in one test, so anything declared outside it, such as the random
    // generator, carries on from the first set into the second. SCOPED_TRACE adds the set's name
    // to failures inside the body.
    template <class Body> void ForEachSet(Body body)
    {
        for (const Set &set : kSets)
        {
            SCOPED_TRACE(set.name);
            nglSetProcessorType(set.processor);
            nglSetupVectorMath();
            body();
        }
    }
};

// The twelve floats of a K3DFloatMatrix as the table reads them.
struct Floats
{
    // Nine elements and three pads.
    float f[12];
};

// Returns a copy. Used as a temporary argument, it lives until the table call ends, so passing its
// f as a pointer is valid.
Floats FloatsOf(const K3DFloatMatrix &m)
{
    // The copies move 48 bytes, which must be the whole matrix and no more.
    static_assert(sizeof(Floats) == sizeof(K3DFloatMatrix));
    Floats r;
    std::memcpy(r.f, &m, sizeof r.f);
    return r;
}

K3DFloatMatrix MatrixFrom(const Floats &r)
{
    K3DFloatMatrix m;
    std::memcpy(&m, r.f, sizeof r.f);
    return m;
}

// The largest difference of the nine elements relative to the larger of 1
// and the element.
template <class A, class B> double Relative(const A &a, const B &b)
{
    const auto x = Elements(a), y = Elements(b);
    double d = 0;
    // Dividing by y makes the second argument the reference. For y = 50 a difference of 0.0001
    // counts as 2e-6; for y = 0.01 it counts as 0.0001.
    for (int i = 0; i < 9; ++i)
        d = std::max(d, std::fabs(x[i] - y[i]) / std::max(1.0, std::fabs(y[i])));
    return d;
}

constexpr int kRuns = 2000;
// About 34 float steps at 1.
constexpr double kRounding = 4e-6;

TEST_F(K3DKernelAgreement, TransformVectorsOverAVertexArray)
{
    Random random(21);
    const K3DFloatMatrix m(MatrixOf<K3DMatrix>(random.WellConditioned()));
    std::vector<K3DFloatVector4> source(kRuns), ours(kRuns), theirs(kRuns);
    static_assert(sizeof(K3DFloatVector4) == 16);
    for (K3DFloatVector4 &v : source)
        v = K3DFloatVector4(random.Uniform(-50, 50), random.Uniform(-50, 50), random.Uniform(-50, 50), 1);
    for (int i = 0; i < kRuns; ++i)
        m.TransformVector(ours[i], source[i]);
    ForEachSet([&] {
        // The table walks the vectors as plain floats, four to a vector, which relies on the
        // 16-byte size asserted above.
        g_nglVectorMath.TransformVectors(FloatsOf(m).f, &theirs[0].x, &source[0].x, nullptr, kRuns);
        double worst = 0;
        // Dividing by 100 scales the bound to the coordinates: 4e-6 allows a distance of 4e-4.
        for (int i = 0; i < kRuns; ++i)
            worst = std::max(worst, VectorDistance(theirs[i], ours[i].x, ours[i].y, ours[i].z) / 100);
        EXPECT_LT(worst, kRounding);
    });
}

TEST_F(K3DKernelAgreement, InverseAndRotationsOfTheMatrix)
{
    Random random(22);
    ForEachSet([&] {
        double worst[4] = {};
        for (int n = 0; n < kRuns; ++n)
        {
            const K3DFloatMatrix m(MatrixOf<K3DMatrix>(random.WellConditioned()));
            const double angle = random.Uniform(-3, 3);
            const float s = float(std::sin(angle)), c = float(std::cos(angle));
            const K3DFloatVector v = random.FloatVector(-3, 3);

            Floats table;
            g_nglVectorMath.InverseMatrix(table.f, FloatsOf(m).f);
            worst[0] = std::max(worst[0], Relative(MatrixFrom(table), m.Inverse()));

            K3DFloatMatrix ours = m;
            ours.RotateX(s, c);
            table = FloatsOf(m);
            // The rotation entries work in place, so table is reloaded from m before they run.
            g_nglVectorMath.RotateOnX(table.f, s, c);
            worst[1] = std::max(worst[1], Relative(MatrixFrom(table), ours));

            ours = m;
            ours.RotateY(s, c);
            table = FloatsOf(m);
            g_nglVectorMath.RotateOnY(table.f, s, c);
            worst[2] = std::max(worst[2], Relative(MatrixFrom(table), ours));

            ours = m;
            ours.RotateForDirection(v);
            table = FloatsOf(m);
            // RotateZToVector is the counterpart of RotateForDirection; it reads v as three
            // consecutive floats.
            g_nglVectorMath.RotateZToVector(table.f, &v.x);
            worst[3] = std::max(worst[3], Relative(MatrixFrom(table), ours));
        }
        for (double w : worst)
            EXPECT_LT(w, kRounding);
    });
}

TEST_F(K3DKernelAgreement, PackedMatrixProductAndRotationsConverted)
{
    Random random(23);
    ForEachSet([&] {
        double worst[3] = {};
        for (int n = 0; n < kRuns; ++n)
        {
            const auto ea = random.WellConditioned(), eb = random.WellConditioned();
            const K3DPackedFloatMatrix a = MatrixOf<K3DPackedFloatMatrix>(ea), b = MatrixOf<K3DPackedFloatMatrix>(eb);
            const double angle = random.Uniform(-3, 3);
            const float s = float(std::sin(angle)), c = float(std::cos(angle));
            const K3DFloatVector v = random.FloatVector(-3, 3);

            Floats table = FloatsOf(K3DFloatMatrix(a));
            // The left factor is overwritten with the product a·b. Swapping the two arguments
            // would give b·a.
            g_nglVectorMath.MulMatrix(table.f, FloatsOf(K3DFloatMatrix(b)).f);
            // The elements are sums of three products, and the division by 10 allows them a
            // relative error of 4e-5.
            worst[0] = std::max(worst[0], Relative(MatrixFrom(table), a * b) / 10);

            K3DPackedFloatMatrix ours = a;
            ours.RotateZ(s, c);
            table = FloatsOf(K3DFloatMatrix(a));
            g_nglVectorMath.RotateOnZ(table.f, s, c);
            worst[1] = std::max(worst[1], Relative(MatrixFrom(table), ours));

            ours = a;
            ours.RotateToDirection(v);
            table = FloatsOf(K3DFloatMatrix(a));
            g_nglVectorMath.RotateVectorToZ(table.f, &v.x);
            worst[2] = std::max(worst[2], Relative(MatrixFrom(table), ours));
        }
        for (double w : worst)
            EXPECT_LT(w, kRounding);
    });
}

} // namespace
