// The default-shader tests' shared pieces.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "tests/kovaragl_opengl/default_shader_support.h"

#include "codec/kgl_bit_stream.h"
#include "codec/kgl_qorda_context.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "tests/kovaragl_opengl/gl_test_context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

using namespace KovaraGL;

namespace GLShaderTest {

namespace {

// SwitchGuard::flags keeps the old value of entry i at index i. The count 9 is repeated in that
// array and in both guard loops, so a new switch has to be added in all of these places.
bool *const s_switches[9] = {
    &KGLOpenGLContext::m_disable_normal_mapping,     &KGLOpenGLContext::m_disable_height_mapping,
    &KGLOpenGLContext::m_disable_specular_mapping,   &KGLOpenGLContext::m_disable_global_ao_lightmap,
    &KGLOpenGLContext::m_disable_env_mapping,        &KGLOpenGLContext::m_disable_env_cube_mapping,
    &KGLOpenGLContext::m_disable_env_sphere_mapping, &KGLOpenGLContext::m_disable_env_viewport_mapping,
    &KGLOpenGLContext::m_disable_env_refraction};

// The order matters: CapabilityGuard lets the first three entries follow its argument and holds
// the fourth, instanced drawing, off.
bool *const s_capabilities[4] = {&g_glMultitexture, &g_glBufferObject, &g_glShader, &g_glInstancedDraw};

} // namespace

// Saves each value before overwriting it, so a test can change any of these statics after the
// guard and still leave them as they were. Nested guards unwind in reverse order, the inner one
// putting back what the outer one had set.
SwitchGuard::SwitchGuard()
{
    for (int i = 0; i < 9; ++i)
    {
        flags[i] = *s_switches[i];
        *s_switches[i] = true;
    }
    limits[0] = KGLOpenGLContext::m_limit_bone;
    limits[1] = KGLOpenGLContext::m_limit_light;
    limits[2] = KGLOpenGLContext::m_limit_shadowmap;
    KGLOpenGLContext::m_limit_bone = 12;
    KGLOpenGLContext::m_limit_light = 2;
    KGLOpenGLContext::m_limit_shadowmap = 1;
    // The default library is only remembered here, not replaced. A test that installs its own
    // library gets the old one back when the scope ends.
    pLibrary = K3DShaderBinaryLibrary::GetDefault();
}

SwitchGuard::~SwitchGuard()
{
    for (int i = 0; i < 9; ++i)
        *s_switches[i] = flags[i];
    KGLOpenGLContext::m_limit_bone = limits[0];
    KGLOpenGLContext::m_limit_light = limits[1];
    KGLOpenGLContext::m_limit_shadowmap = limits[2];
    K3DShaderBinaryLibrary::SetDefault(pLibrary);
}

// With true the flags become on, on, on, off; with false all four are off. A test that wants
// instanced drawing sets g_glInstancedDraw itself after the guard, and the destructor still
// restores the value saved here.
CapabilityGuard::CapabilityGuard(bool bOn)
{
    for (int i = 0; i < 4; ++i)
    {
        saved[i] = *s_capabilities[i];
        *s_capabilities[i] = bOn && i < 3;
    }
}

CapabilityGuard::~CapabilityGuard()
{
    for (int i = 0; i < 4; ++i)
        *s_capabilities[i] = saved[i];
}

// Keeps the low byte of each character, which is exact for the ASCII text of preambles and
// defines. A character such as 0x3042 would come out as 0x42.
std::string Narrow(const KSystem::KString &s)
{
    std::string out;
    for (uint32_t i = 0; i < s.GetLength(); ++i)
        out += (char)s.CharCodeAt((int)i);
    return out;
}

// Appends to text without clearing it, so the caller passes an empty string to get just the file.
// Returns false with text untouched when the file can't be opened.
bool ReadSourceFile(const std::string &path, std::string &text)
{
    // Wine shows the Unix root as drive Z: by default, so /src/a.glsl becomes Z:\src\a.glsl. Each
    // byte turns into one wide character, which suits ASCII paths only.
    std::wstring wide = L"Z:";
    for (char c : path)
        wide += c == '/' ? L'\\' : (wchar_t)(unsigned char)c;
    // Binary mode keeps CR LF pairs as they are; text mode would fold them and spoil the
    // byte-for-byte comparison with the decoded pieces.
    FILE *pFile = _wfopen(wide.c_str(), L"rb");
    if (pFile == nullptr)
        return false;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pFile)) > 0)
        text.append(buffer, n);
    fclose(pFile);
    return true;
}

// Chains a memory file over the packed bytes, a bit stream reading from it and a decoder reading
// from that. The decoded bytes are appended to the caller's string, which may hold a partial text
// when the result is 1.
int DecodePackedBytes(const KGLOpenGLShaderProgram::SourcePiece &piece, std::string &bytes)
{
    KSystem::KMemoryReferenceFile packed;
    // AttachMemory takes a non-const pointer, hence the cast. The file is used here for its input
    // stream alone.
    packed.AttachMemory(const_cast<void *>(piece.packed), piece.packedSize);
    Qorda::KGLDecodeBitStream bits(4096);
    bits.AttachInputStream(packed.GetInputStream());
    Qorda::KGLQordaNDecodeContext decoder(&bits);
    if (decoder.PrepareDecoder() != 0)
        return 1;
    uint8_t buffer[4096];
    for (;;)
    {
        // One call may both deliver bytes and reach the end of the code, so the bytes are appended
        // before the end is tested. The test for zero bytes stops the loop on data that runs out
        // early, where the end would not be reported.
        const uint32_t n = decoder.DecodeQordaNCodeBytes(buffer, sizeof(buffer));
        bytes.append((const char *)buffer, n);
        if (n == 0 || decoder.IsEndOfCode())
            break;
    }
    // A loop that stopped on zero bytes without reaching the end of the code counts as a failure.
    return decoder.IsEndOfCode() ? 0 : 1;
}

//
// The live context and the shared programs
//

namespace {

// What the tests of one suite share. Release returns it to its initial state, so the next suite
// that asks for a context starts a new one.
struct LiveState
{
    std::unique_ptr<KGLWin32OpenGLContext> context;
    std::string failure;
    // Tells "not tried yet" from "tried and failed", which both leave context null. Without it
    // each call after a failed start would try again.
    bool bStarted = false;
    // A null entry records a build that failed or had no context to run on, so that it is not
    // repeated within the suite.
    std::map<std::string, KGLOpenGLDefaultShader *> programs;

    // Other suites expect no context in the chain, so the live context
    // and its programs last for one test suite; the listener below ends
    // them at the end of each suite and of the test program, on the main
    // thread while the context's thread still serves.
    void Release()
    {
        // Without a context nothing could be built, so the map can hold only null entries and
        // clearing it is enough.
        if (context != nullptr)
        {
            std::map<std::string, KGLOpenGLDefaultShader *> &list = programs;
            // The shaders' GL objects belong to the context, so they are released on its thread
            // and before Stop ends that thread. Only then are the C++ objects deleted, here on the
            // calling thread.
            GLTest::RunSync(*context, [&list] {
                for (auto &entry : list)
                    if (entry.second != nullptr)
                        entry.second->ReleaseShader();
            });
            for (auto &entry : programs)
                delete entry.second;
            context->Stop();
            context.reset();
        }
        // The pointers were deleted above. Left in the map, they would be handed out again by
        // SharedProgram in the next suite.
        programs.clear();
        failure.clear();
        bStarted = false;
    }
    // Nothing is posted from the static destructor: at exit a context
    // still here (the listener missed) is left to the process's end rather
    // than waited for on a thread that may be gone.
    ~LiveState() { context.release(); }
};

// A function-local static is built on first use, so no order of initialisation between source
// files matters. Nothing here locks the state itself.
LiveState &Live()
{
    static LiveState state;
    return state;
}

// Calls Release after each suite and once more at the end of the program. The extra call does no
// harm, since Release on an empty state only clears what is already clear.
class ReleaseAfterSuite : public testing::EmptyTestEventListener
{
    void OnTestSuiteEnd(const testing::TestSuite &) override { Live().Release(); }
    void OnTestProgramEnd(const testing::UnitTest &) override { Live().Release(); }
};

} // namespace

// Makes at most one start attempt between two releases. Later calls return the same context, or
// null with the same stored reason, and a successful start leaves the reason empty.
KGLWin32OpenGLContext *LiveContext(std::string *pFailure)
{
    static std::once_flag once;
    // The listener is added once per process, not once per suite, because the flag outlives
    // Release. Append hands the object to googletest, which deletes it.
    std::call_once(once, [] { testing::UnitTest::GetInstance()->listeners().Append(new ReleaseAfterSuite); });
    LiveState &state = Live();
    if (!state.bStarted)
    {
        state.bStarted = true;
        // Held locally until Start succeeds. A context that was withheld or failed to start is
        // destroyed at the end of this block, and state.context stays null.
        std::unique_ptr<KGLWin32OpenGLContext> context(new KGLWin32OpenGLContext);
        if (GLTest::ContextsWithheld())
            state.failure = "withheld for this run";
        else if (context->Start(nullptr) != 0)
            state.failure = context->GetFailure() != nullptr ? context->GetFailure() : "?";
        else
            state.context = std::move(context);
    }
    if (pFailure != nullptr)
        *pFailure = state.failure;
    return state.context.get();
}

// Without a context the function is not called at all, and the caller is not told. Callers
// therefore give their results a value beforehand that means "not run", as SharedProgram does with
// its null pointer.
void RunOnLive(const std::function<void()> &function)
{
    if (KGLWin32OpenGLContext *pContext = LiveContext())
        GLTest::RunSync(*pContext, [&function] { function(); });
}

// The key alone decides: when it is present the maker is ignored, so two different builds must not
// share a key. The returned pointer is good until the current suite ends, when Release deletes the
// shader.
KGLOpenGLDefaultShader *SharedProgram(const std::string &key,
                                      const std::function<KGLOpenGLDefaultShader *(int &)> &maker)
{
    LiveState &state = Live();
    auto found = state.programs.find(key);
    if (found != state.programs.end())
        return found->second;
    KGLOpenGLDefaultShader *pShader = nullptr;
    // The maker makes GL calls, so it runs on the context's thread, and so does the release of a
    // failed build.
    RunOnLive([&] {
        // A maker that forgets to store its result leaves -2 here, which counts as a failed build.
        int nResult = -2;
        pShader = maker(nResult);
        if (pShader != nullptr && nResult != 0)
        {
            fprintf(stderr, "build '%s' failed (%d):\n%s\n", key.c_str(), nResult,
                    Narrow(pShader->GetCompileLog()).c_str());
            pShader->ReleaseShader();
            delete pShader;
            pShader = nullptr;
        }
    });
    // Stored even when null, so a failing program prints its log once per suite and later tests
    // with the same key get null at once.
    state.programs[key] = pShader;
    return pShader;
}

// Assembles the stage lists by hand instead of taking those of a variant. The Gouraud variant is
// passed so that SetPreamble adds no _DISABLE_SHADING line. The result is also kept in m_nResult,
// for a maker that has to report it.
int CustomBuild::BuildPieces(const std::string &version, const std::vector<std::string> &defines,
                             const std::string &fragmentOutput, const std::vector<GLSLPiece> &vertex,
                             const std::vector<GLSLPiece> &fragment, const std::string &fragmentMain, bool bGeometry)
{
    SetPreamble(variantGouraud, version, defines, fragmentOutput);
    // A plain text piece has no packed data and size 0, the reverse of a library piece. The
    // preamble comes first because GLSL wants #version ahead of everything but comments and white
    // space. Its buffer is a member, so the pointer holds during CreateProgram.
    std::vector<SourcePiece> v = {{m_vertexPreamble.GetBuffer(), nullptr, 0}};
    std::vector<SourcePiece> f = {{m_fragmentPreamble.GetBuffer(), nullptr, 0}};
    std::vector<SourcePiece> g;
    for (GLSLPiece id : vertex)
        v.push_back(GetGLSLSourcePiece(id));
    for (GLSLPiece id : fragment)
        f.push_back(GetGLSLSourcePiece(id));
    // The test's main goes last, because GLSL needs the functions it calls to be declared above
    // it.
    f.push_back({fragmentMain.c_str(), nullptr, 0});
    if (bGeometry)
        g = {{m_vertexPreamble.GetBuffer(), nullptr, 0}, GetGLSLSourcePiece(glslPieceL)};
    // Without a geometry stage the list is passed as null with a count of 0.
    m_nResult = CreateProgram(v.data(), (uint32_t)v.size(), g.empty() ? nullptr : g.data(), (uint32_t)g.size(),
                              f.data(), (uint32_t)f.size(), nullptr);
    // Uniform and attribute locations exist only in a linked program, so they are looked up after
    // success alone.
    if (m_nResult == 0)
        LookUpLocations();
    return m_nResult;
}

// Fills the version, define and output strings from the arguments, then has MakePreambles join
// them. Each string is reset first, so a second build on the same object doesn't inherit lines
// from the first.
void CustomBuild::SetPreamble(int32_t nVariant, const std::string &version, const std::vector<std::string> &defines,
                              const std::string &fragmentOutput)
{
    m_nVariant = nVariant;
    m_strVersionLine = nullptr;
    if (!version.empty())
    {
        m_strVersionLine.AppendMultiByte(version.c_str());
        m_strVersionLine.AppendText(L"\r\n");
    }
    m_strDefines = nullptr;
    for (const std::string &line : defines)
    {
        // The caller leaves out the directive and the line end: "_LINK_GEOMETRY_SHADER 1" becomes
        // "#define _LINK_GEOMETRY_SHADER 1" plus CR LF.
        m_strDefines.AppendMultiByte(("#define " + line).c_str());
        m_strDefines.AppendText(L"\r\n");
    }
    if (nVariant == variantNonShading)
        m_strDefines.AppendText(L"#define _DISABLE_SHADING 1\r\n");
    m_strFragmentOutput = nullptr;
    if (!fragmentOutput.empty())
    {
        m_strFragmentOutput.AppendMultiByte(fragmentOutput.c_str());
        m_strFragmentOutput.AppendText(L"\r\n");
    }
    // Comes last, since it builds the preamble buffers from the strings set above.
    MakePreambles();
}

int CustomBuild::Build(int32_t nVariant, const std::string &version, const std::vector<std::string> &defines,
                       const std::string &fragmentOutput)
{
    SetPreamble(nVariant, version, defines, fragmentOutput);
    bool bGeometry = false;
    // The geometry stage is taken from the define list itself, so the define and the linked stages
    // can't disagree. The name has to stand at the very start of the line.
    for (const std::string &line : defines)
        bGeometry = bGeometry || line.find("_LINK_GEOMETRY_SHADER") == 0;
    m_nResult = CreateVariantProgram(bGeometry, false, nullptr);
    if (m_nResult == 0)
        LookUpLocations();
    return m_nResult;
}

//
// Render target and drawing
//

FloatTarget::FloatTarget(int width, int height, int targets) : m_width(width), m_height(height), m_targets(targets)
{
    // Makes GL objects, so the constructor, like the other methods that call GL, must run on the
    // thread where the context is current.
    GL::glGenFramebuffers(1, &m_frameBuffer);
    GL::glBindFramebuffer(GL_FRAMEBUFFER, m_frameBuffer);
    glGenTextures(targets, m_textures);
    // Made on a unit of its own, so that the textures the tests bind stay.
    GL::glActiveTexture(GL_TEXTURE15);
    // Six entries, as many as m_textures holds, so targets must not be more than 6.
    GLenum buffers[6];
    for (int i = 0; i < targets; ++i)
    {
        glBindTexture(GL_TEXTURE_2D, m_textures[i]);
        // The default minifying filter expects mipmaps. With the single level made below, the
        // texture would be incomplete for sampling.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        // The null pointer allocates storage without filling it. A 32-bit float format keeps
        // negative values and values above 1, which a normalized format would clamp.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, width, height, 0, GL_RGBA, GL_FLOAT, nullptr);
        GL::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + i, GL_TEXTURE_2D, m_textures[i], 0);
        buffers[i] = GL_COLOR_ATTACHMENT0 + i;
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    GL::glActiveTexture(GL_TEXTURE0);
    // Sends fragment output i to texture i. Without this call only attachment 0 would be written.
    GL::glDrawBuffers(targets, buffers);
    m_bComplete = GL::glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    GL::glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

FloatTarget::~FloatTarget()
{
    GL::glDeleteFramebuffers(1, &m_frameBuffer);
    glDeleteTextures(m_targets, m_textures);
}

void FloatTarget::Bind()
{
    GL::glBindFramebuffer(GL_FRAMEBUFFER, m_frameBuffer);
    glViewport(0, 0, m_width, m_height);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    // A clear value of -1 marks pixels no fragment reached, so a test can tell them from a pixel
    // the shader wrote as black. The tests disabled above would otherwise drop or mix fragments.
    glClearColor(-1.0f, -1.0f, -1.0f, -1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

void FloatTarget::Unbind()
{
    GL::glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Pixel (x, y) starts at index (y * width + x) * 4: in a target 4 wide, pixel (1, 2) starts at 36.
// The frame buffer stays bound afterwards, until Unbind or another bind.
std::vector<float> FloatTarget::Read(int target)
{
    std::vector<float> pixels((size_t)m_width * m_height * 4, 0.0f);
    GL::glBindFramebuffer(GL_FRAMEBUFFER, m_frameBuffer);
    glReadBuffer(GL_COLOR_ATTACHMENT0 + target);
    glReadPixels(0, 0, m_width, m_height, GL_RGBA, GL_FLOAT, pixels.data());
    return pixels;
}

QuadVertices FullQuad(float z)
{
    // The zero fill supplies normal x and y and the black additive colour, which the loop doesn't
    // set.
    QuadVertices q = {};
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (int i = 0; i < 4; ++i)
    {
        q.position[i][0] = corners[i][0];
        q.position[i][1] = corners[i][1];
        q.position[i][2] = z;
        q.normal[i][2] = -1.0f;
        // Maps a corner from -1..1 to 0..1: -1 gives 0 and 1 gives 1.
        q.coord[i][0] = corners[i][0] * 0.5f + 0.5f;
        q.coord[i][1] = corners[i][1] * 0.5f + 0.5f;
        for (int c = 0; c < 4; ++c)
            q.mulColor[i][c] = 255;
    }
    return q;
}

void FlatProjection(float m[16])
{
    for (int i = 0; i < 16; ++i)
        m[i] = 0.0f;
    // Element 10 stays 0, so any depth comes out as clip z 0 and the quad isn't clipped whatever
    // its z. The point (0.5, -1, 7, 1) maps to (0.5, -1, 0, 1).
    m[0] = m[5] = m[15] = 1.0f;
}

namespace {

// Goes from name to table slot to the program's location. A name missing from the table gives -1,
// which glUniform calls ignore without an error, so a misspelt name sets nothing and reports
// nothing.
int Location(KGLOpenGLDefaultShader &s, const char *name)
{
    const int slot = KGLOpenGLDefaultShader::FindUniformSlot(name);
    return slot < 0 ? -1 : s.GetUniformLocation((uint32_t)slot);
}

int Attribute(KGLOpenGLDefaultShader &s, uint32_t slot)
{
    return s.GetAttributeLocation(slot);
}

} // namespace

// This and the setters below write to the program in use, while s only supplies the location. The
// caller must have made s current with glUseProgram, as DrawQuad does.
void Uniform1i(KGLOpenGLDefaultShader &s, const char *name, int v)
{
    GL::glUniform1i(Location(s, name), v);
}
void Uniform1f(KGLOpenGLDefaultShader &s, const char *name, float v)
{
    GL::glUniform1f(Location(s, name), v);
}
void Uniform2f(KGLOpenGLDefaultShader &s, const char *name, float x, float y)
{
    GL::glUniform2f(Location(s, name), x, y);
}
void Uniform3f(KGLOpenGLDefaultShader &s, const char *name, float x, float y, float z)
{
    GL::glUniform3f(Location(s, name), x, y, z);
}
void Uniform1iv(KGLOpenGLDefaultShader &s, const char *name, int count, const int *v)
{
    GL::glUniform1iv(Location(s, name), count, v);
}
void Uniform1fv(KGLOpenGLDefaultShader &s, const char *name, int count, const float *v)
{
    GL::glUniform1fv(Location(s, name), count, v);
}
// The count is in vectors, so v must hold 3 * count floats.
void Uniform3fv(KGLOpenGLDefaultShader &s, const char *name, int count, const float *v)
{
    GL::glUniform3fv(Location(s, name), count, v);
}
void UniformMatrix4(KGLOpenGLDefaultShader &s, const char *name, const float *rowMajor)
{
    // GL_TRUE makes GL transpose the rows into its own column order.
    GL::glUniformMatrix4fv(Location(s, name), 1, GL_TRUE, rowMajor);
}
void UniformMatrix3(KGLOpenGLDefaultShader &s, const char *name, const float *m)
{
    // Transposed by hand for the GL_FALSE upload: m[1], row 0 column 1, lands at index 3, the top
    // of the second column.
    const float columns[9] = {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
    GL::glUniformMatrix3fv(Location(s, name), 1, GL_FALSE, columns);
}

// Uniform values stay in a program between draws, and SharedProgram hands one program to several
// tests. Setting them all here keeps one test's values from leaking into the next. The program
// must already be in use.
void ResetMaterial(KGLOpenGLDefaultShader &s, bool bShading)
{
    const float identity3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float identity4[16] = {};
    identity4[0] = identity4[5] = identity4[10] = identity4[15] = 1.0f;
    float flat[16];
    FlatProjection(flat);
    UniformMatrix4(s, "u_mat4PerspectiveView", flat);
    for (const char *name : {"u_mat4CameraView", "u_mat4ICameraView", "u_mat4ModelView"})
        UniformMatrix4(s, name, identity4);
    for (const char *name : {"u_mat3CameraViewForNormal", "u_mat3ICameraViewForNormal", "u_mat3ModelViewForNormal",
                             "u_mat3EnvironmentMapping"})
        UniformMatrix3(s, name, identity3);
    Uniform1f(s, "u_fpInverseNormal", 1.0f);
    Uniform1f(s, "u_fpBorderOffset", 0.0f);
    Uniform1f(s, "u_fpMorphApplication", 0.0f);
    Uniform1i(s, "u_nBoneCount", 0);
    Uniform3f(s, "u_vLightAmbientColor", 0, 0, 0);
    Uniform3f(s, "u_vLightAmbientColorMul", 1, 1, 1);
    Uniform1i(s, "u_countLight", 0);
    const int zeros[8] = {};
    Uniform1iv(s, "u_typeLighting", 8, zeros);
    Uniform1i(s, "u_bEnableFog", 0);
    Uniform1i(s, "u_iEnableShadowmap", -1);
    Uniform1i(s, "u_iEnableShadowmap2", -1);
    Uniform3f(s, "u_vEffectMulColor", 1, 1, 1);
    Uniform3f(s, "u_vEffectAddColor", 0, 0, 0);
    Uniform1f(s, "u_fpEffectAlpha", 1.0f);
    Uniform1i(s, "u_bMaterialShading", bShading ? 1 : 0);
    for (const char *name :
         {"u_bMaterialToon", "u_bMaterialDoubleSide", "u_iMaterialTriming", "u_bMaterialNoFogEffect",
          "u_bMaterialVertexAlpha", "u_bMaterialTexture", "u_typeEnvironmentMapping", "u_typeEnvironmentRefraction",
          "u_bMaterialAlphaTexture", "u_bMaterialSpecularTexture", "u_bMaterialGlobalAOTexture"})
        Uniform1i(s, name, 0);
    Uniform3f(s, "u_vMaterialMulColor", 1, 1, 1);
    Uniform3f(s, "u_vMaterialAddColor", 0, 0, 0);
    Uniform3f(s, "u_vMaterialMulShade", 0, 0, 0);
    Uniform3f(s, "u_vMaterialAddShade", 0, 0, 0);
    Uniform3f(s, "u_vMaterialSpecularColor", 1, 1, 1);
    Uniform3f(s, "u_vMaterialBackLightMul", 0, 0, 0);
    Uniform3f(s, "u_vMaterialBackLightAdd", 0, 0, 0);
    Uniform3f(s, "u_vMaterialRimColor", 1, 1, 1);
    const float shade[2] = {1.0f, 0.0f};
    Uniform1fv(s, "u_cosShadeCoefficient", 2, shade);
    struct
    {
        const char *name;
        float value;
    } const floats[] = {{"u_fMaterialAmbient", 0},  {"u_fMaterialDiffusion", 1},      {"u_fMaterialBackDiffusion", 0},
                        {"u_fMaterialSpecular", 0}, {"u_fMaterialSpecularPow", 1},    {"u_fMaterialAlpha", 1},
                        {"u_fMaterialDeepness", 0}, {"u_fMaterialDeepnessPow", 1},    {"u_fMaterialReflection", 0},
                        {"u_fMaterialEmission", 0}, {"u_fpToonShadeThreshold", 0.5f}, {"u_fpToonShadeBrightness", 0.5f},
                        {"u_fMaterialRimLight", 0}, {"u_fMaterialRimDeepness", 0.1f}, {"u_fpLuminousTexture", 0},
                        {"u_fpRefractionRatio", 0}, {"u_fpRefractionParam", 1},       {"u_fpNormalTexture", 0},
                        {"u_fpBumpHeight", 0},      {"u_fpAlphaCoefficient", 1},      {"u_fpAlphaBase", 0}};
    for (const auto &f : floats)
        Uniform1f(s, f.name, f.value);
    for (const char *name :
         {"u_vMaterialTextureScale", "u_vLuminousTextureScale", "u_vNormalTextureScale", "u_vHeightTextureScale",
          "u_vAlphaMapingTextureScale", "u_vSpecularTextureScale", "u_vEnvMapingTextureScale"})
        Uniform2f(s, name, 1, 1);
    for (const char *name :
         {"u_vMaterialTextureBase", "u_vLuminousTextureBase", "u_vNormalTextureBase", "u_vHeightTextureBase",
          "u_vAlphaMapingTextureBase", "u_vSpecularTextureBase", "u_vEnvMapingTextureBase"})
        Uniform2f(s, name, 0, 0);
    // Every sampler on a unit of its own, so that no two types share one.
    const char *const samplers[] = {
        "u_samplerMaterialTexture",    "u_samplerShadowmap",       "u_samplerLuminousTexture",
        "u_samplerNormalTexture",      "u_samplerShadowmap2",      "u_samplerHeightTexture",
        "u_samplerAlphaMapping",       "u_samplerSpecularTexture", "u_samplerGlobalAOTexture",
        "u_samplerEnvironmentMapping", "u_samplerViewportMapping", "u_samplerViewportDepth",
        "u_samplerEnvironmentCube",    "u_samplerVertex"};
    // The index is the unit: the material texture reads unit 0, the normal texture unit 3 and the
    // vertex texture unit 13. Tests pass the same number to SolidTexture, so reordering the list
    // changes which unit they need. Unit 15, used by FloatTarget, stays free.
    for (int i = 0; i < (int)(sizeof(samplers) / sizeof(samplers[0])); ++i)
        Uniform1i(s, samplers[i], i);
}

void DrawQuad(KGLOpenGLDefaultShader &shader, const QuadVertices &quad,
              const std::function<void(KGLOpenGLDefaultShader &)> &set)
{
    typedef KGLOpenGLDefaultShader S;
    // The program comes first because uniforms go to the one in use, and the caller's values
    // follow ResetMaterial so that they win. The target must already be bound.
    GL::glUseProgram(shader.GetProgramName());
    ResetMaterial(shader, false);
    if (set)
        set(shader);
    // Per-instance attributes of an instancing build: one identity
    // instance; unused weights zero.
    const float rows[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    // These are constant attribute values, which GL uses for an attribute whose array is disabled.
    // A program without the attribute answers a negative location and is skipped.
    for (int i = 0; i < 3; ++i)
        if (Attribute(shader, S::a_matInstancingModelView0 + i) >= 0)
            GL::glVertexAttrib4fv(Attribute(shader, S::a_matInstancingModelView0 + i), rows[i]);
    if (Attribute(shader, S::a_vInstancingMulColor) >= 0)
        GL::glVertexAttrib4f(Attribute(shader, S::a_vInstancingMulColor), 1, 1, 1, 1);
    if (Attribute(shader, S::a_vInstancingAddColor) >= 0)
        GL::glVertexAttrib4f(Attribute(shader, S::a_vInstancingAddColor), 0, 0, 0, 0);
    std::vector<int> enabled;
    auto feed = [&](uint32_t slot, int size, GLenum type, bool normalized, const void *data) {
        const int location = Attribute(shader, slot);
        if (location < 0)
            return;
        GL::glEnableVertexAttribArray((GLuint)location);
        // With no buffer bound to GL_ARRAY_BUFFER, data is a client address that GL reads at the
        // draw call, so quad must live until then. Normalized bytes arrive as 0..1, 255 becoming
        // 1.0.
        GL::glVertexAttribPointer((GLuint)location, size, type, normalized ? GL_TRUE : GL_FALSE, 0, data);
        enabled.push_back(location);
    };
    feed(S::a_vVertexPosition, 3, GL_FLOAT, false, quad.position);
    feed(S::a_vVertexNormal, 3, GL_FLOAT, false, quad.normal);
    feed(S::a_vTextureCoord, 2, GL_FLOAT, false, quad.coord);
    feed(S::a_vVertexMulColor, 4, GL_UNSIGNED_BYTE, true, quad.mulColor);
    feed(S::a_vVertexAddColor, 4, GL_UNSIGNED_BYTE, true, quad.addColor);
    static const GLubyte s_indices[6] = {0, 1, 2, 0, 2, 3};
    // The indices are also a client array, which requires that no element array buffer is bound.
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, s_indices);
    // An array left enabled would make a later draw read through a pointer to vertex data that may
    // be gone.
    for (int location : enabled)
        GL::glDisableVertexAttribArray((GLuint)location);
    GL::glUseProgram(0);
}

// The texture stays bound to its unit for the draws that follow, and unit 0 is made active again.
// The caller owns the id and frees it with DeleteTexture, on the context's thread too.
unsigned SolidTexture(int unit, float r, float g, float b, float a)
{
    GLuint texture = 0;
    glGenTextures(1, &texture);
    GL::glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    const float texels[16] = {r, g, b, a, r, g, b, a, r, g, b, a, r, g, b, a};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 2, 2, 0, GL_RGBA, GL_FLOAT, texels);
    GL::glActiveTexture(GL_TEXTURE0);
    return texture;
}

void DeleteTexture(unsigned texture)
{
    GLuint name = texture;
    glDeleteTextures(1, &name);
}

} // namespace GLShaderTest
