// OpenGL vertex buffers and the default shader's render-buffer draws:
// - Update of a 100,000-vertex mesh (every stream, positions only, and the
//   index list alone) against one glBufferSubData of the same bytes (aim:
//   at least 0.8);
// - triangles per second of DrawRenderBuffer on a 100,000-triangle mesh
//   against a minimal program drawing the same buffers with one
//   glDrawElements (aim: at least 0.5), into a tiny and a larger target;
// - 1000 instanced copies of a small mesh against 1000 single draws
//   (reported).
// All in the same run, each timing the best of a few rounds.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "base/nsl_processor.h"
#include "bench/bench_gl_context.h"
#include "bench/bench_timing.h"
#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_vertex_buffer.h"
#include "threed/render/k3d_render_buffer.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cstdio>
#include <vector>

using namespace KovaraGL;
// GetVertexBuffer, Update and the GLResource record are reached through this alias. The record
// tells how the vertices are stored, so the reference code can send the same bytes or draw from
// the same buffers.
typedef KGLOpenGLVertexBuffer VB;

namespace {

// A grid of columns x rows vertices over the square (-s, -s) to (s, s) as
// an indexed triangle list.
struct Grid
{
    // The three arrays below run parallel to this one, one element per vertex. AddTo passes a
    // single vertex count for all four, so they must stay the same length.
    std::vector<K3DFloatVector4> positions, normals;
    std::vector<K2DFloatVector> uvs;
    std::vector<Color3D> colors;
    std::vector<uint32_t> indices;

    // Vertices are stored row by row, so vertex (x, y) has index y * columns + x. Both counts must
    // be at least 2, because the positions divide by columns - 1 and rows - 1. A grid gives 2 *
    // (columns - 1) * (rows - 1) triangles: 225 x 225 gives 100,352.
    Grid(uint32_t columns, uint32_t rows, float s)
    {
        for (uint32_t y = 0; y < rows; ++y)
            for (uint32_t x = 0; x < columns; ++x)
            {
                K3DFloatVector4 p, n;
                // The first column lands on -s and the last on +s; with s = 1 and 400 columns, x =
                // 0 gives -1 and x = 399 gives 1.
                p.x = -s + 2 * s * (float)x / (float)(columns - 1);
                p.y = -s + 2 * s * (float)y / (float)(rows - 1);
                p.z = 0;
                p.w = 1;
                n.z = -1;
                positions.push_back(p);
                normals.push_back(n);
                // Dividing by the full count keeps coordinates below 1: the last of 400 columns
                // gets 399 / 400 = 0.9975.
                uvs.push_back(K2DFloatVector((float)x / (float)columns, (float)y / (float)rows));
                // In a 400 x 250 grid the sum reaches 29,237,202, which is more than 24 bits hold.
                // The OR still leaves the top byte at 0xFF, since its bits are already set.
                colors.push_back(Color3D(0xFF000000u | (x * 7919u + y * 104729u), 0x00202020u));
            }
        for (uint32_t y = 0; y + 1 < rows; ++y)
            for (uint32_t x = 0; x + 1 < columns; ++x)
            {
                const uint32_t i = y * columns + x;
                // Both triangles share the diagonal from i + 1 to i + columns and wind the same
                // way. With 10 columns, cell 0 gives 0, 1, 10 and 10, 1, 11.
                const uint32_t quad[6] = {i, i + 1, i + columns, i + columns, i + 1, i + columns + 1};
                indices.insert(indices.end(), quad, quad + 6);
            }
    }
    int32_t AddTo(K3DRenderBuffer &buffer) const
    {
        return buffer.AddIndexedTriangleList(nullptr, 0, (uint32_t)indices.size() / 3, (uint32_t)positions.size(),
                                             positions.data(), normals.data(), uvs.data(), colors.data(),
                                             indices.data());
    }
};

const int kRounds = 5;

// Update with the streams marked against one glBufferSubData of the bytes
// it sent.
void BenchUpdate(KGLWin32OpenGLContext &context)
{
    // 400 x 250 gives 100,000 vertices and 2 * 399 * 249 = 198,702 triangles, so the index list is
    // 596,106 entries or 2,384,424 bytes.
    const Grid grid(400, 250, 1.0f);
    K3DRenderBuffer buffer;
    if (grid.AddTo(buffer) != 0)
    {
        printf("update: the mesh could not be recorded\n");
        return;
    }
    VB *pVB = VB::GetVertexBuffer(&buffer);
    // This first Update stays outside the timings. Its record is also needed below to work out how
    // many bytes each row sends.
    VB::GLResource *pRecord = pVB->Update(&context);
    if (pRecord == nullptr)
    {
        printf("update: no record\n");
        return;
    }
    const uint32_t V = (uint32_t)grid.positions.size();
    // An interleaved vertex takes 40 bytes and separate streams take 48 together, so 100,000
    // vertices are 4,000,000 or 4,800,000 bytes. A change of vertex layout must be carried over
    // here, or the reference moves a different amount than Update.
    const uint32_t nVertexBytes = pRecord->IsInterleavedMesh(pVB->GetMeshLayout(0)->pPrimitive) ? 40 * V : 48 * V;
    struct Row
    {
        const char *pszName;
        uint32_t nBits;
        uint32_t nBytes;
    } rows[] = {
        {"every stream", VB::streamAll, nVertexBytes + 4 * (uint32_t)grid.indices.size()},
        // The interleaved vertices go up whole for any of their streams.
        {"positions only", VB::streamPositions, pRecord->m_bInterleaved ? nVertexBytes : 16 * V},
        {"indices only", VB::streamIndices, 4 * (uint32_t)grid.indices.size()},
    };
    // The first row is the largest, being all vertices plus all indices. Sizing the source and the
    // reference buffer by it keeps each row's glBufferSubData within both.
    std::vector<uint8_t> bytes(rows[0].nBytes, 0x5A);
    GLuint reference = 0;
    GL::glGenBuffers(1, &reference);
    GL::glBindBuffer(GL_ARRAY_BUFFER, reference);
    GL::glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)bytes.size(), nullptr, GL_STREAM_DRAW);
    GL::glBindBuffer(GL_ARRAY_BUFFER, 0);
    for (const Row &row : rows)
    {
        const double update = BestOf(kRounds, [&] {
            for (int i = 0; i < 10; ++i)
            {
                // The streams are marked again in each pass, so no Update relies on marks left
                // from the pass before.
                pVB->MarkDirty(0, 1, row.nBits);
                pVB->Update(&context);
            }
            // Waits for the queued GL work; otherwise the timer could stop while transfers are
            // still pending. The reference loop ends the same way.
            glFinish();
        });
        const double plain = BestOf(kRounds, [&] {
            GL::glBindBuffer(GL_ARRAY_BUFFER, reference);
            for (int i = 0; i < 10; ++i)
                GL::glBufferSubData(GL_ARRAY_BUFFER, 0, (GLsizeiptr)row.nBytes, bytes.data());
            GL::glBindBuffer(GL_ARRAY_BUFFER, 0);
            glFinish();
        });
        // A round holds 10 updates, so seconds * 1000 / 10 = seconds * 100 gives milliseconds for
        // one: 0.005 s prints as 0.50 ms.
        printf("update of %u vertices, %s (%u bytes): %.2f ms, one glBufferSubData %.2f ms, ratio %.2f (aim 0.8)\n", V,
               row.pszName, row.nBytes, update * 100, plain * 100, plain / update);
    }
    GL::glDeleteBuffers(1, &reference);
    buffer.ReleaseDeviceBuffers();
}

// Returns 0 when compilation fails, a value GL does not use to name a shader, so callers can test
// the result directly.
GLuint Compile(GLenum type, const char *pszSource)
{
    const GLuint shader = GL::glCreateShader(type);
    GL::glShaderSource(shader, 1, &pszSource, nullptr);
    GL::glCompileShader(shader);
    GLint ok = 0;
    GL::glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    return ok ? shader : 0;
}

// The least program that draws positions: one attribute, one colour.
GLuint MinimalProgram()
{
    const GLuint vs = Compile(GL_VERTEX_SHADER, "#version 120\nattribute vec3 a_p;\n"
                                                "void main() { gl_Position = vec4(a_p.xy, 0.0, 1.0); }\n");
    const GLuint fs = Compile(GL_FRAGMENT_SHADER, "#version 120\nvoid main() { gl_FragColor = vec4(1.0); }\n");
    if (vs == 0 || fs == 0)
        return 0;
    const GLuint program = GL::glCreateProgram();
    GL::glAttachShader(program, vs);
    GL::glAttachShader(program, fs);
    // An attribute location takes effect only at link time, so this must come before
    // glLinkProgram. BenchDraw feeds the positions through attribute 0.
    GL::glBindAttribLocation(program, 0, "a_p");
    GL::glLinkProgram(program);
    GLint ok = 0;
    GL::glGetProgramiv(program, GL_LINK_STATUS, &ok);
    // Shaders still attached are only flagged for deletion, and go when the program is deleted.
    GL::glDeleteShader(vs);
    GL::glDeleteShader(fs);
    return ok ? program : 0;
}

// Times the engine first, then draws the same device buffers with the minimal program. The caller
// must have bound the target and built the shader.
void BenchDraw(KGLWin32OpenGLContext &context, KGLOpenGLDefaultShader &shader)
{
    const Grid grid(225, 225, 0.95f);
    const uint32_t nTriangles = (uint32_t)grid.indices.size() / 3;
    K3DRenderBuffer buffer;
    if (grid.AddTo(buffer) != 0)
        return;
    const int nFrames = 10;
    shader.BeginDrawing();
    shader.SetMaterial(nullptr);
    // One untimed draw, finished before the clock starts, keeps first-use work on the new mesh out
    // of the engine's best time.
    shader.DrawRenderBuffer(nullptr, nullptr, 0, &buffer, 0, -1, 0, nullptr, nullptr, 0);
    glFinish();
    const double engine = BestOf(kRounds, [&] {
        for (int i = 0; i < nFrames; ++i)
            shader.DrawRenderBuffer(nullptr, nullptr, 0, &buffer, 0, -1, 0, nullptr, nullptr, 0);
        glFinish();
    });
    // The shader gives up its bindings before raw GL calls install another program and vertex
    // attribute.
    shader.ResetBindings();
    VB *pVB = VB::GetVertexBuffer(&buffer);
    VB::GLResource *pRecord = pVB->Update(&context);
    const GLuint program = MinimalProgram();
    if (program == 0 || pRecord == nullptr)
    {
        printf("draw: no minimal program\n");
        return;
    }
    const bool bInterleaved = pRecord->IsInterleavedMesh(pVB->GetMeshLayout(0)->pPrimitive);
    GL::glUseProgram(program);
    // Must precede glVertexAttribPointer, which captures the buffer bound to GL_ARRAY_BUFFER at
    // the time of the call.
    pRecord->BindBuffers();
    GL::glEnableVertexAttribArray(0);
    // Three floats are read per vertex in either layout; only the stride differs, 40 bytes
    // interleaved and 16 for a separate position stream. With a buffer bound, the pointer argument
    // is a byte offset into it.
    GL::glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, bInterleaved ? 40 : 16,
                              reinterpret_cast<const void *>((uintptr_t)pVB->GetMeshLayout(0)->nVertexOffset));
    const double plain = BestOf(kRounds, [&] {
        // The index type and offset come from the engine's record and layout instead of being
        // assumed from the grid's 32-bit list.
        for (int i = 0; i < nFrames; ++i)
            glDrawElements(GL_TRIANGLES, (GLsizei)grid.indices.size(), pRecord->m_indexType,
                           reinterpret_cast<const void *>((uintptr_t)pVB->GetMeshLayout(0)->offsets[0]));
        glFinish();
    });
    GL::glDisableVertexAttribArray(0);
    pRecord->UnbindBuffers();
    GL::glUseProgram(0);
    GL::glDeleteProgram(program);
    // 100,352 triangles over 10 frames are 1,003,520 a round, so 0.01 s prints as 100.35
    // Mtriangles/s. The ratio divides times, reference by engine, which equals engine speed over
    // reference speed.
    const double triangles = (double)nTriangles * nFrames;
    printf("DrawRenderBuffer, %u triangles: %.2f Mtriangles/s, minimal program %.2f Mtriangles/s, ratio %.2f (aim "
           "0.5)\n",
           nTriangles, triangles / engine * 1e-6, triangles / plain * 1e-6, plain / engine);
    buffer.ReleaseDeviceBuffers();
}

// Draws the same 1000 placements twice: in one call with a matrix array, then in one call per copy
// with its own model matrix. Each grid has 2 * 9 * 9 = 162 triangles.
void BenchInstances(KGLOpenGLDefaultShader &shader)
{
    const Grid grid(10, 10, 0.01f);
    K3DRenderBuffer buffer;
    if (grid.AddTo(buffer) != 0)
        return;
    const uint32_t n = 1000;
    std::vector<K4DFloatMatrix> matrices(n);
    std::vector<double> models(16 * n);
    for (uint32_t i = 0; i < n; ++i)
    {
        // Copies fill rows of 32: i = 33 is column 1, row 1, at (-0.89, -0.89). The last row, 31,
        // lies at 0.91, so all stay inside -1 to 1, and the 0.06 spacing keeps the 0.02-wide
        // copies apart.
        const float x = -0.95f + 0.06f * (float)(i % 32), y = -0.95f + 0.06f * (float)(i / 32);
        for (int k = 0; k < 4; ++k)
            matrices[i].m[k][k] = 1;
        // The translation sits in the last column. The flat double matrices match this row by row,
        // with x at index 3 and y at index 7.
        matrices[i].m[0][3] = x;
        matrices[i].m[1][3] = y;
        double *m = &models[16 * i];
        // Indices 0, 5, 10 and 15 are the diagonal of a flat 4 x 4 matrix.
        for (int k = 0; k < 16; ++k)
            m[k] = (k % 5) == 0 ? 1 : 0;
        m[3] = x;
        m[7] = y;
    }
    shader.BeginDrawing();
    shader.SetMaterial(nullptr);
    shader.DrawRenderBuffer(nullptr, nullptr, 0, &buffer, 0, -1, n, matrices.data(), nullptr, 0);
    glFinish();
    const double instanced = BestOf(kRounds, [&] {
        shader.DrawRenderBuffer(nullptr, nullptr, 0, &buffer, 0, -1, n, matrices.data(), nullptr, 0);
        glFinish();
    });
    const double single = BestOf(kRounds, [&] {
        for (uint32_t i = 0; i < n; ++i)
            shader.DrawRenderBuffer(&models[16 * i], nullptr, 0, &buffer, 0, -1, 0, nullptr, nullptr, 0);
        glFinish();
    });
    shader.ResetBindings();
    // The ratio is single time over instanced time, so a value above 1 means the instanced call
    // was faster.
    printf("%u copies of %u triangles: instanced %.2f ms, single draws %.2f ms, ratio %.2f%s\n", n,
           (uint32_t)grid.indices.size() / 3, instanced * 1e3, single * 1e3, single / instanced,
           shader.GetFeatureState().instancing ? "" : " (the program has no instancing)");
    buffer.ReleaseDeviceBuffers();
}

} // namespace

int main()
{
    // The engine's start-up enables the processor's instruction sets.
    nglSetProcessorType(0);
    KGLWin32OpenGLContext context;
    if (context.Start(nullptr) != 0)
    {
        printf("no OpenGL context: %s\n", context.GetFailure() != nullptr ? context.GetFailure() : "?");
        return 0;
    }
    // The GL work runs inside this callback. An early return leaves only the callback, so the
    // context is still stopped afterwards.
    bench_gl::OnContext(context, [&] {
        BenchUpdate(context);
        KGLOpenGLDefaultShader shader(&context);
        if (shader.BuildProgram(KGLOpenGLDefaultShader::variantNonShading, nullptr) != 0)
        {
            printf("no default shader\n");
            return;
        }
        // A 16 x 16 target leaves the triangles' own cost; 256 x 256 adds
        // about one fragment a triangle.
        for (const int nSize : {16, 256})
        {
            GLuint frameBuffer = 0, colour = 0;
            GL::glGenFramebuffers(1, &frameBuffer);
            GL::glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer);
            GL::glGenRenderbuffers(1, &colour);
            GL::glBindRenderbuffer(GL_RENDERBUFFER, colour);
            // The renderbuffer needs storage before it can serve as a colour attachment. No depth
            // buffer is attached.
            GL::glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, nSize, nSize);
            GL::glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
            glViewport(0, 0, nSize, nSize);
            glDisable(GL_DEPTH_TEST);
            glDisable(GL_CULL_FACE);
            printf("into %d x %d:\n", nSize, nSize);
            BenchDraw(context, shader);
            BenchInstances(shader);
            GL::glBindFramebuffer(GL_FRAMEBUFFER, 0);
            GL::glDeleteFramebuffers(1, &frameBuffer);
            GL::glDeleteRenderbuffers(1, &colour);
        }
        GL::glUseProgram(0);
        // Released inside the callback, while the context that owns the program is still running.
        shader.ReleaseShader();
    });
    context.Stop();
    return 0;
}
