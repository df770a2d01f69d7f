// glsl_stage_dump FOLDER: writes the stage texts (preamble and pieces, as
// the compiler is handed them) of the default shader's builds into FOLDER,
// one file per distinct text (N.vert, N.geom, N.frag), for a host
// validator.  The builds cover the full product of the nine texture
// switches, the three variants and the drivers whose version lines the
// builds write (none, "#version 130" with six targets, "#version 150 core"
// with a geometry stage, "#version 140" with vertex textures), the bone
// and shadow-map limits over the plain switches, and "#version 100" builds
// of the pieces for GLSL ES.  The effect shaders' stage texts follow under
// names of their own (eN.vert, eN.geom, eN.frag), built from their
// descriptors for drivers of GLSL 1.10 to 4.50.  Prints the number of
// files written.
#include "base/nsl_win32.h"

#include "base/qvx_library.h"
#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_effect_shaders.h"
#include "common/kovaragl/opengl/kgl_opengl_effect_shaders_lighting.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

using namespace KovaraGL;

namespace {

class Driver : public KGLOpenGLContext
{
public:
    // 0 plain, 1 six targets on OpenGL 3, 2 geometry shaders too, 3
    // vertex textures.
    explicit Driver(int nMode)
    {
        m_nVertexAttributes = 16;
        m_nTextureImageUnits = 16;
        m_bCubeMap = true;
        m_nMajorVersion = nMode == 0 ? 2 : 3;
        m_bMultiRenderTarget = nMode == 1 || nMode == 2;
        m_nDrawBuffers = 8;
        m_bGeometryShader = nMode == 2;
        m_bMultiVariantDraw = nMode == 3;
    }
    // A driver of the version with geometry shaders from 3.2 on, several
    // targets from 3.0 on and multi-variant drawing as given.
    Driver(int nMajor, int nMinor, bool bMultiVariant) : Driver(0)
    {
        m_nMajorVersion = nMajor;
        m_nMinorVersion = nMinor;
        m_bMultiRenderTarget = nMajor >= 3;
        m_bGeometryShader = nMajor > 3 || (nMajor == 3 && nMinor >= 2);
        m_bMultiVariantDraw = bMultiVariant;
    }
    bool IsImmediateCommit() override { return true; }
    int WaitUntilAsyncAllProcedures(int64_t) override { return 0; }
};

std::string Narrow(const KSystem::KString &s)
{
    std::string out;
    for (uint32_t i = 0; i < s.GetLength(); ++i)
        out += (char)s.CharCodeAt((int)i);
    return out;
}

struct Writer
{
    std::string folder;
    std::string prefix;
    std::set<std::string> seen;
    int nFiles = 0;
    bool bFailed = false;

    void Write(const std::string &text, const char *pszExtension)
    {
        if (text.empty() || !seen.insert(std::string(pszExtension) + text).second)
            return;
        const std::string path = folder + "\\" + prefix + std::to_string(nFiles++) + pszExtension;
        FILE *pFile = fopen(path.c_str(), "wb");
        if (pFile == nullptr || fwrite(text.data(), 1, text.size(), pFile) != text.size() || fclose(pFile) != 0)
            bFailed = true;
    }
};

// Hands every stage's joined text to the writer instead of compiling.
template <class Base> class StageDumper : public Base
{
public:
    typedef KGLOpenGLShaderProgram::SourcePiece SourcePiece;
    StageDumper(KGLOpenGLContext *p, Writer &writer, const char *pszVersion)
        : Base(p), m_writer(writer), m_pszVersion(pszVersion)
    {}
    int CreateProgram(const SourcePiece *pVertex, uint32_t nVertex, const SourcePiece *pGeometry, uint32_t nGeometry,
                      const SourcePiece *pFragment, uint32_t nFragment, K3DShaderProgressInterface *) override
    {
        m_writer.Write(Join(pVertex, nVertex), ".vert");
        m_writer.Write(Join(pGeometry, nGeometry), ".geom");
        m_writer.Write(Join(pFragment, nFragment), ".frag");
        return 0;
    }

private:
    // With a version of its own the preamble's version line is replaced.
    std::string Join(const SourcePiece *pPieces, uint32_t nCount)
    {
        std::string text;
        for (uint32_t i = 0; i < nCount; ++i)
            text += Decoded(pPieces[i]);
        if (m_pszVersion != nullptr && !text.empty())
            text = std::string(m_pszVersion) + "\r\n" + text;
        return text;
    }
    // A packed piece is decoded once per run (the decoder is the slow part
    // under emulation); preambles are plain text.
    static const std::string &Decoded(const SourcePiece &piece)
    {
        static std::map<const void *, std::string> s_decoded;
        static std::string s_plain;
        if (piece.packed == nullptr)
        {
            s_plain = piece.text != nullptr ? piece.text : "";
            return s_plain;
        }
        auto found = s_decoded.find(piece.packed);
        if (found != s_decoded.end())
            return found->second;
        KSystem::KString text;
        KGLOpenGLShaderProgram::DecodeSourcePiece(piece, text);
        return s_decoded[piece.packed] = Narrow(text);
    }
    Writer &m_writer;
    const char *m_pszVersion;
};
typedef StageDumper<KGLOpenGLDefaultShader> Dumper;

// The stage texts of every effect shader's descriptor on the driver.
void BuildEffects(Writer &writer, Driver &driver)
{
    typedef void (*Describe)(K3DRenderDevice::DescriptionBlock &);
    static const Describe s_members[] = {&KGLOpenGLSimpleTriangle2LineShader::Describe,
                                         &KGLOpenGLSimpleTriangle2UVLineShader::Describe,
                                         &KGLOpenGLDrawWithDepthShader::Describe,
                                         &KGLOpenGLGaussianBlurShader::Describe,
                                         &KGLOpenGLGaussianRadialBlurShader::Describe,
                                         &KGLOpenGLDepthBlenderShader::Describe,
                                         &KGLOpenGLDelayLightShader::Describe,
                                         &KGLOpenGLSSGISamplingShader::Describe,
                                         &KGLOpenGLSSGIComposerShader::Describe,
                                         &KGLOpenGLSimpleWaterShader::Describe,
                                         &KGLOpenGLSimpleMosaicShader::Describe,
                                         &KGLOpenGLMixedGroundShader::Describe,
                                         &KGLOpenGLAnaglyphShader::Describe,
                                         &KGLOpenGLInterleaveShader::Describe};
    for (Describe pfnDescribe : s_members)
    {
        K3DRenderDevice::DescriptionBlock block;
        pfnDescribe(block);
        StageDumper<KGLOpenGLCustomShader> dumper(&driver, writer, nullptr);
        dumper.CompileCustomShader(block, nullptr);
    }
}

bool *const s_switches[9] = {
    &KGLOpenGLContext::m_disable_normal_mapping,     &KGLOpenGLContext::m_disable_height_mapping,
    &KGLOpenGLContext::m_disable_specular_mapping,   &KGLOpenGLContext::m_disable_global_ao_lightmap,
    &KGLOpenGLContext::m_disable_env_mapping,        &KGLOpenGLContext::m_disable_env_cube_mapping,
    &KGLOpenGLContext::m_disable_env_sphere_mapping, &KGLOpenGLContext::m_disable_env_viewport_mapping,
    &KGLOpenGLContext::m_disable_env_refraction};

void SetSwitches(unsigned bits)
{
    for (int i = 0; i < 9; ++i)
        *s_switches[i] = (bits & (1u << i)) == 0;
}

unsigned NextSwitchSet(unsigned bits, bool bAll)
{
    if (bAll || bits == 511)
        return bits + 1;
    return bits + 37 > 511 ? 511 : bits + 37;
}

void BuildAll(Writer &writer, int nMode, const char *pszVersion)
{
    Driver driver(nMode);
    for (int variant = 0; variant < 3; ++variant)
    {
        Dumper dumper(&driver, writer, pszVersion);
        dumper.BuildProgram(variant, nullptr);
    }
}

int Run(int argc, char **argv)
{
    if (argc != 2 && !(argc == 3 && strcmp(argv[2], "all") == 0))
    {
        fprintf(stderr, "usage: glsl_stage_dump FOLDER [all]\n");
        return 2;
    }
    g_glMultitexture = g_glBufferObject = g_glShader = true;
    Writer writer;
    writer.folder = argv[1];
    // Every switch set with "all"; otherwise an odd stride through them
    // (each switch on and off several times) and all switches on.
    const bool bAll = argc == 3;
    for (unsigned bits = 0; bits < 512; bits = NextSwitchSet(bits, bAll))
    {
        SetSwitches(bits);
        for (int nMode = 0; nMode < 4; ++nMode)
            for (bool bInstanced : {false, true})
            {
                g_glInstancedDraw = bInstanced;
                BuildAll(writer, nMode, nullptr);
            }
    }
    SetSwitches(0);
    for (int nBone : {0, 4, 8, 12, 16})
        for (int nShadow : {1, 2})
        {
            KGLOpenGLContext::m_limit_bone = nBone;
            KGLOpenGLContext::m_limit_shadowmap = nShadow;
            BuildAll(writer, 0, nullptr);
            BuildAll(writer, 0, "#version 100");
        }
    for (unsigned bits = 0; bits < 16; ++bits)
    {
        SetSwitches(bits);
        BuildAll(writer, 0, "#version 100");
    }
    // The effect shaders, with the default switches.
    SetSwitches(511);
    KGLOpenGLContext::m_limit_bone = 16;
    KGLOpenGLContext::m_limit_shadowmap = 2;
    writer.prefix = "e";
    const struct
    {
        int major, minor;
        bool multiVariant;
    } drivers[] = {{2, 0, false}, {2, 1, false}, {3, 0, false}, {3, 3, false}, {4, 5, false}, {4, 5, true}};
    for (const auto &d : drivers)
        for (bool bInstanced : {false, true})
        {
            g_glInstancedDraw = bInstanced;
            Driver driver(d.major, d.minor, d.multiVariant);
            BuildEffects(writer, driver);
        }
    printf("%d\n", writer.nFiles);
    return writer.bFailed ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    qvxInitializeLibrary();
    int nResult = 1;
    try
    {
        nResult = Run(argc, argv);
    }
    catch (...)
    {
        fprintf(stderr, "glsl_stage_dump: stopped by an unexpected failure\n");
    }
    qvxCloseLibrary();
    return nResult;
}
