// The device-neutral shader face: the uniform value holder's inline and heap
// stores, the helpers' type codes and counts, and the packing of 3 x 3
// matrices.
#include "threed/math/k3d_float_matrix.h"
#include "threed/model/k3d_custom_shader.h"
#include "tests/support/threed/recording_shader.h"

#include <gtest/gtest.h>
#include <cstring>
#include <vector>

using KovaraGL::K3DCustomShader;
using ThreeDTest::RecordingShader;

namespace {

// Checks how uniform values are stored and how the typed setters hand them on. Floats builds a run
// of consecutive numbers, so a lost, moved or repeated element changes the bytes, and Holds
// compares type, size and bytes with such a run. The value tests take one holder through inline
// and heap storage in sequence, each step starting from the state the last one left. The helper
// tests declare uniforms on a RecordingShader, call the setters by index and by name, and read the
// recorded calls back in order.
typedef K3DCustomShader::UniformValue UniformValue;

std::vector<float> Floats(uint32_t n, float start)
{
    std::vector<float> values(n);
    for (uint32_t i = 0; i < n; ++i)
        values[i] = start + (float)i;
    return values;
}

bool Holds(const UniformValue &value, int32_t nType, const std::vector<float> &values)
{
    // The size is compared before the bytes, so memcmp does not read past a holder that has fewer
    // bytes than expected.
    return value.GetType() == nType &&
           value.GetCount() * K3DCustomShader::GetElementSize(nType) == values.size() * sizeof(float) &&
           std::memcmp(value.GetData(), values.data(), values.size() * sizeof(float)) == 0;
}

TEST(CustomShaderUniformValue, SixtyFourBytesInlineLargerOnTheHeap)
{
    const std::vector<float> sixteen = Floats(16, 1), seventeen = Floats(17, 2);
    UniformValue value;
    EXPECT_EQ(nullptr, value.GetData());
    EXPECT_EQ(0u, value.GetCount());

    // One 4 x 4 matrix is 16 floats, exactly the 64 bytes that still fit inline; the 17 floats
    // assigned next are 68 bytes.
    ASSERT_EQ(0, value.Assign(K3DCustomShader::typeMat4, sixteen.data(), 1));
    EXPECT_FALSE(value.IsOnHeap());
    EXPECT_TRUE(Holds(value, K3DCustomShader::typeMat4, sixteen));

    ASSERT_EQ(0, value.Assign(K3DCustomShader::typeFloat, seventeen.data(), 17));
    EXPECT_TRUE(value.IsOnHeap());
    EXPECT_TRUE(Holds(value, K3DCustomShader::typeFloat, seventeen));

    // A value that fits the held block reuses it; a larger one gets a new
    // block, and a small one moves back inline.
    const void *pBlock = value.GetData();
    const std::vector<float> twenty = Floats(20, 5), forty = Floats(40, 7), two = Floats(2, 9);
    ASSERT_EQ(0, value.Assign(K3DCustomShader::typeFloat, seventeen.data(), 17));
    EXPECT_EQ(pBlock, value.GetData());
    ASSERT_EQ(0, value.Assign(K3DCustomShader::typeVec4, twenty.data(), 5));
    // Five vec4 values are 80 bytes, too many for the block taken for 68.
    EXPECT_NE(pBlock, value.GetData());
    EXPECT_TRUE(Holds(value, K3DCustomShader::typeVec4, twenty));
    ASSERT_EQ(0, value.Assign(K3DCustomShader::typeFloat, forty.data(), 40));
    EXPECT_TRUE(Holds(value, K3DCustomShader::typeFloat, forty));
    ASSERT_EQ(0, value.Assign(K3DCustomShader::typeVec2, two.data(), 1));
    EXPECT_FALSE(value.IsOnHeap());
    EXPECT_TRUE(Holds(value, K3DCustomShader::typeVec2, two));

    // A heap value assigned from its own bytes keeps them.
    ASSERT_EQ(0, value.Assign(K3DCustomShader::typeFloat, forty.data(), 40));
    // The source lies in the heap block that this 12-byte value no longer needs, so its bytes must
    // be read before the block is released. The first three of the forty floats are 7, 8 and 9.
    ASSERT_EQ(0, value.Assign(K3DCustomShader::typeFloat, value.GetData(), 3));
    EXPECT_FALSE(value.IsOnHeap());
    EXPECT_TRUE(Holds(value, K3DCustomShader::typeFloat, Floats(3, 7)));

    // A refused type code returns 1 and leaves the holder empty; the three floats held before are
    // gone.
    EXPECT_EQ(1, value.Assign(9, two.data(), 1));
    EXPECT_EQ(0u, value.GetCount());
}

TEST(CustomShaderUniformValue, CopiesOwnTheirBytes)
{
    const UniformValue empty;
    const UniformValue emptyCopy(empty);
    EXPECT_EQ(nullptr, emptyCopy.GetData());
    EXPECT_EQ(0u, emptyCopy.GetCount());

    const std::vector<float> values = Floats(24, 3);
    UniformValue heap;
    ASSERT_EQ(0, heap.Assign(K3DCustomShader::typeMat3, values.data(), 2));
    UniformValue copy(heap);
    EXPECT_TRUE(copy.IsOnHeap());
    EXPECT_NE(heap.GetData(), copy.GetData());
    // Two 3 x 3 matrices take 18 floats, so the last six of the 24 source values are not part of
    // the value.
    EXPECT_TRUE(Holds(copy, K3DCustomShader::typeMat3, Floats(18, 3)));
    copy = empty;
    EXPECT_EQ(nullptr, copy.GetData());
}

TEST(CustomShaderHelpers, PassTheirTypeAndCount)
{
    RecordingShader shader;
    // The order of declaration gives the indexes 0, 1 and 2 that the calls below use.
    const K3DCustomShader::UniformDeclaration declarations[] = {{L"u_int", K3DCustomShader::typeInt, 4},
                                                                {L"u_vec3", K3DCustomShader::typeVec3, 2},
                                                                {L"u_map", K3DCustomShader::typeSampler, 1}};
    shader.DeclareUniforms(declarations, 3);
    ASSERT_EQ(3u, shader.m_declared.size());

    const int32_t ints[4] = {1, 2, 3, 4};
    const float vec[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(0, shader.SetUniformInt(0, ints));
    EXPECT_EQ(0, shader.SetUniformInt(L"u_int", ints, 4));
    EXPECT_EQ(0, shader.SetUniformVec3(1, vec));
    EXPECT_EQ(0, shader.SetUniformVec3(L"u_vec3", vec, 2));
    // A made-up address: the test compares the pointer as a value and does not dereference it.
    auto *pImage = reinterpret_cast<KovaraGL::KGLImageObject *>(0x1230);
    EXPECT_EQ(0, shader.SetUniformSampler(L"u_map", pImage));
    // A name never declared goes to index -1 and is refused.
    EXPECT_EQ(1, shader.SetUniformFloat(L"u_missing", vec, 1));

    // The refused call is recorded too, which makes six.
    ASSERT_EQ(6u, shader.m_sets.size());
    // The type codes are written as numbers, not by name, so renumbering them in the header fails
    // here: 0 is int, 1 float, 3 vec3 and 8 sampler.
    const struct
    {
        int32_t index, type;
        uint32_t count;
    } expected[] = {{0, 0, 1}, {0, 0, 4}, {1, 3, 1}, {1, 3, 2}, {2, 8, 1}, {-1, 1, 1}};
    for (size_t i = 0; i < 6; ++i)
    {
        EXPECT_EQ(expected[i].index, shader.m_sets[i].index) << i;
        EXPECT_EQ(expected[i].type, shader.m_sets[i].type) << i;
        EXPECT_EQ(expected[i].count, shader.m_sets[i].count) << i;
    }
    KovaraGL::KGLImageObject *pPassed = nullptr;
    // A sampler's recorded bytes are the pointer itself, not what it points to.
    std::memcpy(&pPassed, shader.m_sets[4].bytes.data(), sizeof pPassed);
    EXPECT_EQ(pImage, pPassed);
}

TEST(CustomShaderHelpers, Matrix3DropsTheFourthFloatOfEveryRow)
{
    RecordingShader shader;
    shader.DeclareUniform(L"u_normal", K3DCustomShader::typeMat3, 3);
    K3DFloatMatrix matrices[3];
    for (int k = 0; k < 3; ++k)
    {
        // The matrix is filled as a flat run of floats, four to a row. The kept elements count on
        // through the matrices: k = 1, row 2, column 0 gives 9 + 6 + 0 + 1 = 16.
        float *p = &matrices[k].m00;
        for (int row = 0; row < 3; ++row)
        {
            for (int column = 0; column < 3; ++column)
                p[row * 4 + column] = (float)(k * 9 + row * 3 + column + 1);
            p[row * 4 + 3] = 99.0f;
        }
    }
    EXPECT_EQ(0, shader.SetUniformMatrix3(0, matrices, 1));
    EXPECT_EQ(0, shader.SetUniformMatrix3(L"u_normal", matrices, 3));
    ASSERT_EQ(2u, shader.m_sets.size());
    for (int n = 0; n < 2; ++n)
    {
        const auto &call = shader.m_sets[n];
        const uint32_t nMatrices = n == 0 ? 1 : 3;
        EXPECT_EQ(K3DCustomShader::typeMat3, call.type);
        EXPECT_EQ(nMatrices, call.count);
        ASSERT_EQ(nMatrices * 36u, call.bytes.size());
        // Packed without gaps, the elements read 1 to 9 for one matrix and 1 to 27 for three; a 99
        // left in would break the run.
        EXPECT_EQ(0, std::memcmp(call.bytes.data(), Floats(nMatrices * 9, 1).data(), call.bytes.size()));
    }
}

} // namespace
