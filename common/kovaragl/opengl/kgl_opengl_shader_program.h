// The GLSL program object of the OpenGL renderer, and the listener that
// follows a program's build step by step.
//
// The program turns three lists of source pieces (vertex, optional
// geometry, fragment) into shader objects and a linked program, keeps the
// info log and the text of a stage that failed, fetches the linked program
// as a driver binary for the program-binary cache and recreates a program
// from one.  Its GL work runs on the owning context's thread; the
// destructor makes no GL call, so the owner calls ReleaseShader there first.
// It chooses no sources, attributes or uniforms itself: the default, custom
// and effect shaders derive from it.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/model/k3d_custom_shader.h"

#include <cstdint>

namespace KovaraGL {

class KGLOpenGLContext;
class K3DShaderBinary;
class K3DShaderProgressInterface;

class NSL_EXPORT KGLOpenGLShaderProgram : public K3DCustomShader
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLShaderProgram)

public:
    // One piece of a stage's source: a NUL-terminated text in the system
    // ANSI code page, or a Qorda-N compressed text, which wins when both are
    // given.  The pieces of a stage are joined in order with nothing between
    // them.
    struct SourcePiece
    {
        const char *text;
        const void *packed;
        uint32_t packedSize;
    };

    // One entry of the attribute (23 entries) and uniform (128 entries)
    // location tables.
    struct LocationEntry
    {
        int *pLocation;
        const char *pszName;
    };
    enum : uint32_t
    {
        AttributeTableSize = 23,
        UniformTableSize = 128,
    };

    explicit KGLOpenGLShaderProgram(KGLOpenGLContext *pContext);
    virtual ~KGLOpenGLShaderProgram();

    void ReleaseShader() override;
    KSystem::KString GetCompileLog() override;
    KSystem::KString GetErrorSource() override;
    int32_t FindUniform(const wchar_t *pwszName) override;
    int32_t SetUniform(int32_t index, int32_t nType, const void *pData, uint32_t nCount) override;
    using K3DCustomShader::SetUniform;

    // 0 linked; 1 failure or the object already holds GL names; -1 without
    // GLSL programs.
    virtual int CreateProgram(const SourcePiece *pVertex, uint32_t nVertex, const SourcePiece *pGeometry,
                              uint32_t nGeometry, const SourcePiece *pFragment, uint32_t nFragment,
                              K3DShaderProgressInterface *pListener);
    // 0 with the binary's format record and bytes replaced; 1 when the last
    // link fetched no binary.
    virtual int GetProgramBinary(K3DShaderBinary &binary);
    // 0 recreated and linked; 1 failure; -1 without program binaries.
    virtual int LoadProgramBinary(const K3DShaderBinary &binary, K3DShaderProgressInterface *pListener);
    virtual void BeginShader();
    virtual void EndShader();
    virtual void ResetBindings();
    // The matrices of the drawing, row-major 4 x 4; given by the default
    // shader.  The view-scale factors are stored, not uploaded.
    virtual void SetPerspectiveView(const float *pMatrix) = 0;
    virtual void SetViewScale(float sx, float sy, float sz) = 0;
    virtual void SetModelView(const float *pMatrix, bool bMirrored) = 0;

    const KSystem::KArray<char> &GetVertexSource() const { return m_vertexText; }
    const KSystem::KArray<char> &GetFragmentSource() const { return m_fragmentText; }
    const KSystem::KArray<char> &GetGeometrySource() const { return m_geometryText; }
    uint32_t GetProgramName() const { return m_nProgram; }
    KGLOpenGLContext *GetContext() const { return m_pContext; }
    bool IsBinaryRetrieved() const { return m_bBinaryRetrieved; }

    int LookUpAttributes(const LocationEntry *pTable);
    int LookUpUniforms(const LocationEntry *pTable);
    static void EnableAttribArray(int nLocation);
    static void DisableAttribArray(int nLocation);
    static void SetAttribPointer(int nLocation, int nSize, uint32_t type, bool bNormalized, int nStride,
                                 const void *pPointer, uint32_t nDivisor);
    // The matrix given row by row.
    static void SetGLUniformMatrix4(int nLocation, const float *pMatrix);
    static bool ReadProgramBinary(uint32_t nProgram, KSystem::KArray<uint8_t> &bytes, uint32_t &format);
    // The piece's UTF-16 text: the unpacked Qorda-N text (UTF-8) when packed
    // is given, else the ANSI text, else empty.  0, or 1 when a packed piece
    // does not decode.
    static int DecodeSourcePiece(const SourcePiece &piece, KSystem::KString &text);

protected:
    bool CheckCompileStatus(uint32_t nShader);
    bool CheckLinkStatus(uint32_t nProgram);
    // Joins the pieces into the UTF-16 text and its NUL-terminated UTF-8
    // form.
    static void JoinPieces(const SourcePiece *pPieces, uint32_t nCount, KSystem::KString &joined,
                           KSystem::KArray<char> &utf8);
    // Hands the text to the shader and compiles it; the compile check.
    bool CompileStage(uint32_t nShader, const KSystem::KArray<char> &text);
    bool CanUseProgramBinary() const;
    void Report(K3DShaderProgressInterface *pListener, int32_t nStep, bool bSucceeded);

    KGLOpenGLContext *m_pContext;
    uint32_t m_nProgram;
    uint32_t m_nVertexShader;
    uint32_t m_nGeometryShader;
    uint32_t m_nFragmentShader;
    bool m_bBinaryRetrieved;
    uint32_t m_nBinaryFormat;
    KSystem::KArray<uint8_t> m_binary;
    KSystem::KArray<char> m_vertexText;
    KSystem::KArray<char> m_fragmentText;
    KSystem::KArray<char> m_geometryText;
    KSystem::KString m_strErrorSource;
    KSystem::KString m_strLog;
};

// Reports the steps of a program build (0 shader objects created, 1 with it,
// 2 vertex stage compiled, 3 geometry source handed over, 4 geometry stage
// compiled, 5 fragment source handed over, 6 fragment stage compiled, 7
// program made from a binary, 8 program object created or binary accepted,
// 9 link status good, 10 program complete).  A null listener means no
// reports.
class NSL_EXPORT K3DShaderProgressInterface
{
public:
    virtual ~K3DShaderProgressInterface() {}
    virtual void OnShaderProgress(KGLOpenGLShaderProgram *pProgram, int32_t nStep, bool bSucceeded) = 0;
};

} // namespace KovaraGL
