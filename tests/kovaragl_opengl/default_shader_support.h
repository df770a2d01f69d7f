// What the default-shader and GLSL-library tests share: guards of the
// process-wide switches and capability flags, the shared live context with
// programs built once per test suite, and a small float render target.
#pragma once

#include "common/kovara/ksys_string.h"
#include "common/kovaragl/opengl/kgl_glsl_source_library.h"
#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"
#include "win32/kovaragl/opengl/k3d_shader_binary.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <functional>
#include <string>
#include <vector>

namespace GLShaderTest {

// Sets the shader switches and limits to their defaults (every feature
// switched off, 12 bones, 2 lights, 1 shadow map) and restores the old
// values, the default binary library included, at the end of the scope.
struct SwitchGuard
{
    SwitchGuard();
    ~SwitchGuard();
    bool flags[9];
    int32_t limits[3];
    KovaraGL::K3DShaderBinaryLibrary *pLibrary;
};

// Sets the four capability flags the builds read (multitexture, buffer
// objects, GLSL on or off; instanced drawing off) and restores them.
struct CapabilityGuard
{
    explicit CapabilityGuard(bool bOn);
    ~CapabilityGuard();
    bool saved[4];
};

std::string Narrow(const KSystem::KString &s);
inline std::string Narrow(const wchar_t *p)
{
    std::string out;
    for (; p != nullptr && *p != 0; ++p)
        out += (char)*p;
    return out;
}
// A file of the source tree (a Unix path) read whole.
bool ReadSourceFile(const std::string &path, std::string &text);
// The bytes a packed piece decodes to; 0, or 1 when it does not decode.
int DecodePackedBytes(const KovaraGL::KGLOpenGLShaderProgram::SourcePiece &piece, std::string &bytes);

// The process's live context (started on first use; null with the reason
// when OpenGL is not available) and a run of a function on its thread.
KovaraGL::KGLWin32OpenGLContext *LiveContext(std::string *pFailure = nullptr);
void RunOnLive(const std::function<void()> &function);

// A default shader whose preamble the test writes: the variant's stage
// lists after the given version line, define lines (each without its CR
// LF) and fragment output declaration.
class CustomBuild : public KovaraGL::KGLOpenGLDefaultShader
{
public:
    explicit CustomBuild(KovaraGL::KGLOpenGLContext *p) : KGLOpenGLDefaultShader(p) {}
    int Build(int32_t nVariant, const std::string &version, const std::vector<std::string> &defines,
              const std::string &fragmentOutput = std::string());
    // The given library pieces per stage after the preambles, the
    // fragment stage ending in the test's own main; the geometry stage
    // (piece L) with bGeometry.
    int BuildPieces(const std::string &version, const std::vector<std::string> &defines,
                    const std::string &fragmentOutput, const std::vector<KovaraGL::GLSLPiece> &vertex,
                    const std::vector<KovaraGL::GLSLPiece> &fragment, const std::string &fragmentMain,
                    bool bGeometry = false);
    int m_nResult = -2;

private:
    void SetPreamble(int32_t nVariant, const std::string &version, const std::vector<std::string> &defines,
                     const std::string &fragmentOutput);
};

// A program built once per test suite for a key, on the live context's
// thread, and kept until the process ends; null when the build failed.
// The maker runs the build (BuildProgram or CustomBuild::Build) and
// answers its result.
KovaraGL::KGLOpenGLDefaultShader *SharedProgram(const std::string &key,
                                                const std::function<KovaraGL::KGLOpenGLDefaultShader *(int &)> &maker);

// A float RGBA frame buffer of the given size and number of colour
// targets on the live context's thread; Bind makes it the target with the
// viewport set, Read returns one target's pixels row by row from the
// bottom.
class FloatTarget
{
public:
    FloatTarget(int width, int height, int targets);
    ~FloatTarget();
    bool IsComplete() const { return m_bComplete; }
    void Bind();
    void Unbind();
    std::vector<float> Read(int target);
    int Width() const { return m_width; }
    int Height() const { return m_height; }

private:
    int m_width, m_height, m_targets;
    unsigned m_frameBuffer = 0;
    unsigned m_textures[6] = {};
    bool m_bComplete = false;
};

// Vertex data of a draw: per-vertex values for the attributes of a
// program's table, fed from client arrays.
struct QuadVertices
{
    float position[4][3];
    float normal[4][3];
    float coord[4][2];
    unsigned char mulColor[4][4]; // blue, green, red, alpha
    unsigned char addColor[4][4];
};
// A quad covering the view from (-1, -1) to (1, 1) at view depth z (the
// projection used by Draw maps view x, y straight to clip x, y), facing
// the viewer (normal (0, 0, -1)), coordinates 0..1, white multiplicative
// and black additive colours.
QuadVertices FullQuad(float z = 1.0f);
// The projection Draw uploads unless told otherwise: view x, y to clip
// x, y, clip z 0, w 1.
void FlatProjection(float m[16]);

// Uses the program, uploads identity matrices (with the flat projection),
// the uniforms the caller sets through set, feeds the quad and draws it as
// two triangles into the bound target.
void DrawQuad(KovaraGL::KGLOpenGLDefaultShader &shader, const QuadVertices &quad,
              const std::function<void(KovaraGL::KGLOpenGLDefaultShader &)> &set);

// Uniform setters by table name (no-ops for names the program lacks).
void Uniform1i(KovaraGL::KGLOpenGLDefaultShader &s, const char *name, int v);
void Uniform1f(KovaraGL::KGLOpenGLDefaultShader &s, const char *name, float v);
void Uniform2f(KovaraGL::KGLOpenGLDefaultShader &s, const char *name, float x, float y);
void Uniform3f(KovaraGL::KGLOpenGLDefaultShader &s, const char *name, float x, float y, float z);
void Uniform1iv(KovaraGL::KGLOpenGLDefaultShader &s, const char *name, int count, const int *v);
void Uniform1fv(KovaraGL::KGLOpenGLDefaultShader &s, const char *name, int count, const float *v);
void Uniform3fv(KovaraGL::KGLOpenGLDefaultShader &s, const char *name, int count, const float *v);
void UniformMatrix4(KovaraGL::KGLOpenGLDefaultShader &s, const char *name, const float *rowMajor);
void UniformMatrix3(KovaraGL::KGLOpenGLDefaultShader &s, const char *name, const float *rowMajor3);
// The material uniforms at their drawing-start values (lit or not).
void ResetMaterial(KovaraGL::KGLOpenGLDefaultShader &s, bool bShading);

// A 2 x 2 RGBA float texture of one colour bound to the unit, its id.
unsigned SolidTexture(int unit, float r, float g, float b, float a);
void DeleteTexture(unsigned texture);

} // namespace GLShaderTest
