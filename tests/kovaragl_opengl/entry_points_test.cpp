// OpenGL entry points: every group resolves on the driver, flags follow
// missing names and the disabling switch, and the call check traces and
// tracks the last succeeded call.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "base/nsl_debug_output.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "tests/kovaragl_opengl/gl_test_context.h"

#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// One entry point: its name and its stored pointer.
struct EntryPoint
{
    const char *pszName;
    void *const *ppPointer;
};

std::vector<EntryPoint> AllEntryPoints()
{
    std::vector<EntryPoint> all;
#define KGL_TEST_ENTRY_POINT(name, type) all.push_back({#name, reinterpret_cast<void *const *>(&GL::name)});
    KGL_OPENGL_ENTRY_POINTS(KGL_TEST_ENTRY_POINT)
#undef KGL_TEST_ENTRY_POINT
    return all;
}

// The seven flags in the order of their groups (A to F, H).
std::vector<bool> Flags()
{
    return {g_glMultitexture,  g_glBufferObject,      g_glFrameBufferObject, g_glShader,
            g_glProgramBinary, g_glVertexArrayObject, g_glInstancedDraw};
}

// A resolver that asks wglGetProcAddress but hides one name and counts the
// names it is asked for.
const char *s_pszHidden = nullptr;
int s_nAsked = 0;

void *HidingResolver(const char *pszName)
{
    ++s_nAsked;
    if (s_pszHidden != nullptr && std::strcmp(pszName, s_pszHidden) == 0)
        return nullptr;
    return reinterpret_cast<void *>(wglGetProcAddress(pszName));
}

class GLEntryPoints : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(GLTest::MakeContextCurrent()) << GLTest::ContextFailure(); }
    void TearDown() override
    {
        // Leave the full driver behind for the other tests.
        SetGLProcResolver(nullptr);
        g_glDisableShader = false;
        s_pszHidden = nullptr;
        LoadGLEntryPoints();
    }
};

using nolvix_test::TraceCapture;

} // namespace

TEST_F(GLEntryPoints, EveryNameResolvesOnTheDriverAndEveryFlagIsSet)
{
    SetGLProcResolver(nullptr);
    LoadGLEntryPoints();
    const std::vector<EntryPoint> all = AllEntryPoints();
    ASSERT_EQ(193u, all.size());
    for (const EntryPoint &entry : all)
        EXPECT_NE(nullptr, *entry.ppPointer) << entry.pszName;
    EXPECT_EQ(std::vector<bool>(7, true), Flags());
}

TEST_F(GLEntryPoints, FlagsFollowMissingNamesAndTheShaderSwitch)
{
    static const struct
    {
        const char *pszHidden;
        bool bDisableShader;
        std::vector<bool> flags; // A, B, C, D, E, F, H
    } table[] = {
        {"glGetShaderSource", false, {true, true, true, false, true, true, true}},
        {"glMultiTexCoord4sv", false, {false, true, true, true, true, true, true}},
        {"glUnmapBuffer", false, {true, false, true, true, true, true, true}},
        {"glRenderbufferStorageMultisample", false, {true, true, false, true, true, true, true}},
        {"glProgramParameteri", false, {true, true, true, true, false, true, true}},
        {"glIsVertexArray", false, {true, true, true, true, true, false, true}},
        {"glVertexAttribDivisor", false, {true, true, true, true, true, true, false}},
        // Group G has no flag: only its pointer stays null.
        {"glTexImage3DMultisample", false, {true, true, true, true, true, true, true}},
        {nullptr, true, {true, true, true, false, true, true, true}},
    };
    SetGLProcResolver(&HidingResolver);
    for (const auto &row : table)
    {
        s_pszHidden = row.pszHidden;
        g_glDisableShader = row.bDisableShader;
        s_nAsked = 0;
        LoadGLEntryPoints();
        const char *pszCase = row.pszHidden != nullptr ? row.pszHidden : "shader switch";
        EXPECT_EQ(193, s_nAsked) << pszCase;
        EXPECT_EQ(row.flags, Flags()) << pszCase;
        for (const EntryPoint &entry : AllEntryPoints())
        {
            const bool hidden = row.pszHidden != nullptr && std::strcmp(entry.pszName, row.pszHidden) == 0;
            EXPECT_EQ(hidden, *entry.ppPointer == nullptr) << pszCase << ": " << entry.pszName;
        }
    }

    // A second load asks again and stores again.
    s_pszHidden = nullptr;
    g_glDisableShader = false;
    s_nAsked = 0;
    LoadGLEntryPoints();
    EXPECT_EQ(193, s_nAsked);
    EXPECT_NE(nullptr, GL::glTexImage3DMultisample);
    EXPECT_EQ(std::vector<bool>(7, true), Flags());
}

TEST_F(GLEntryPoints, CallCheckTracesFailuresAndTracksTheLastSuccess)
{
    static const char kSuccess[] = "glGetIntegerv(GL_MAX_TEXTURE_SIZE)";
    static const char kFailure[] = "glGetIntegerv(0xFFFF)";
    GLint value = 0;
    while (glGetError() != GL_NO_ERROR)
    {}

    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &value);
    EXPECT_TRUE(CheckGLError(kSuccess));
    EXPECT_EQ(kSuccess, g_glLastSucceeded.load());

    // An error without a description writes nothing and keeps the pointer.
    {
        TraceCapture trace;
        glGetIntegerv(0xFFFF, &value);
        EXPECT_FALSE(CheckGLError(nullptr));
        EXPECT_EQ("", trace.Text());
        EXPECT_EQ(kSuccess, g_glLastSucceeded.load());
    }

    // With one: the line, and the pointer cleared; a second failure with the
    // pointer null writes the line alone.
    for (int i = 0; i < 2; ++i)
    {
        TraceCapture trace;
        glGetIntegerv(0xFFFF, &value);
        EXPECT_FALSE(CheckGLError(kFailure));
        EXPECT_EQ("failed to glGetIntegerv(0xFFFF) (00000500) 'invalid enumerant'\n", trace.Text()) << i;
        EXPECT_EQ(nullptr, g_glLastSucceeded.load());
    }

    // The next success sets it again.
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &value);
    EXPECT_TRUE(CheckGLError(kSuccess));
    EXPECT_EQ(kSuccess, g_glLastSucceeded.load());
}
