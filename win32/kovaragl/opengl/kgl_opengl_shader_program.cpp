// The GLSL program object: compile and link from source pieces, logs, and
// driver binaries.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/opengl/kgl_opengl_shader_program.h"

#include "base/nsl_charcode.h"
#include "codec/kgl_bit_stream.h"
#include "codec/kgl_qorda_context.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_trace.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "win32/kovaragl/opengl/k3d_shader_binary.h"

#include <cstring>
#include <vector>

namespace KovaraGL {

// Builds an OpenGL shader program either from source pieces or from a stored driver binary.
// CreateProgram joins the pieces of each stage, compiles and links them, and keeps the linked
// binary if the driver offers it; GetProgramBinary packs that binary with its format and
// LoadProgramBinary turns such a record back into a program. Both builders refuse to run while any
// shader or program name is held, and a failed build keeps its names, so ReleaseShader must come
// before another try. Compile and link checks share one log. The OpenGL calls need a current
// context.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLShaderProgram, KovaraGL::K3DCustomShader)

KGLOpenGLShaderProgram::KGLOpenGLShaderProgram(KGLOpenGLContext *pContext)
    : m_pContext(pContext), m_nProgram(0), m_nVertexShader(0), m_nGeometryShader(0), m_nFragmentShader(0),
      m_bBinaryRetrieved(false), m_nBinaryFormat(0)
{}

// Deletes no OpenGL names: ReleaseShader does that, while the context is current.
KGLOpenGLShaderProgram::~KGLOpenGLShaderProgram() {}

// The log belongs to the latest check only, because each check clears it first. After a successful
// link it holds the linker's messages, not those of the compiler.
KSystem::KString KGLOpenGLShaderProgram::GetCompileLog()
{
    return m_strLog;
}

// The joined text of the stage that failed to compile. A link failure doesn't set it.
KSystem::KString KGLOpenGLShaderProgram::GetErrorSource()
{
    return m_strErrorSource;
}

// Looks nothing up and answers -1, the value OpenGL uses for a missing location.
int32_t KGLOpenGLShaderProgram::FindUniform(const wchar_t *)
{
    return -1;
}

// Ignores its arguments and returns 1, the value that the builders here return on failure.
int32_t KGLOpenGLShaderProgram::SetUniform(int32_t, int32_t, const void *, uint32_t)
{
    return 1;
}

void KGLOpenGLShaderProgram::BeginShader() {}

void KGLOpenGLShaderProgram::EndShader() {}

void KGLOpenGLShaderProgram::ResetBindings() {}

// The listener is optional. Steps are reported in rising order, and a failed step is the last one
// reported, since the builder returns right after it.
void KGLOpenGLShaderProgram::Report(K3DShaderProgressInterface *pListener, int32_t nStep, bool bSucceeded)
{
    if (pListener != nullptr)
        pListener->OnShaderProgress(this, nStep, bSucceeded);
}

bool KGLOpenGLShaderProgram::CanUseProgramBinary() const
{
    // The null test stands before the call on the context, so an object without a context just
    // reports no support.
    return g_glProgramBinary && m_pContext != nullptr && m_pContext->HasProgramBinaryFormats();
}

//
// Sources
//

int KGLOpenGLShaderProgram::DecodeSourcePiece(const SourcePiece &piece, KSystem::KString &text)
{
    // Packed data wins over plain text, and a piece with neither counts as empty and succeeds. The
    // text is cleared first, so it is empty after a failure.
    text = nullptr;
    if (piece.packed != nullptr)
    {
        KSystem::KMemoryReferenceFile packed;
        packed.AttachMemory(const_cast<void *>(piece.packed), piece.packedSize);
        Qorda::KGLDecodeBitStream bits(4096);
        bits.AttachInputStream(packed.GetInputStream());
        Qorda::KGLQordaNDecodeContext decoder(&bits);
        if (decoder.PrepareDecoder() != 0)
            return 1;
        // The decoded text ends at the code's end mark.
        KSystem::KArray<uint8_t> bytes;
        uint8_t buffer[4096];
        for (;;)
        {
            // The decoder delivers at most 4096 bytes a call. The loop ends at the end mark or
            // when nothing more comes, so truncated data can't keep it running.
            const uint32_t n = decoder.DecodeQordaNCodeBytes(buffer, sizeof(buffer));
            if (n == 0)
                break;
            const uint32_t nOld = bytes.GetLength();
            if (bytes.Resize(nOld + n) != 0)
                return 1;
            memcpy(bytes.GetBuffer() + nOld, buffer, n);
            if (decoder.IsEndOfCode())
                break;
        }
        KSystem::KMemoryReferenceFile decoded;
        decoded.AttachMemory(bytes.GetBuffer(), bytes.GetLength());
        KSystem::KStringParser parser;
        // Packed sources are read as UTF-8, whereas plain text below goes through the system's
        // ANSI code page.
        if (parser.ReadTextFile(*decoded.GetInputStream(), KSystem::KStringParser::encodingUTF8) != 0)
            return 1;
        text = KSystem::KString(parser.GetText(), (int)parser.GetLength());
        return 0;
    }
    if (piece.text != nullptr)
    {
        const int nBytes = (int)strlen(piece.text);
        // An empty string is a valid piece. It must return here because MultiByteToWideChar fails
        // on a length of 0, which would be taken for an error.
        if (nBytes == 0)
            return 0;
        // The first call only measures and the second converts. The length excludes the
        // terminator, so nUnits does too.
        const int nUnits = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, piece.text, nBytes, nullptr, 0);
        if (nUnits <= 0)
            return 1;
        std::vector<wchar_t> units((size_t)nUnits);
        MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, piece.text, nBytes, units.data(), nUnits);
        text = KSystem::KString(units.data(), nUnits);
    }
    return 0;
}

// Gives the joined source in two forms: the string, kept for error reports, and the
// zero-terminated UTF-8 bytes that are compiled.
void KGLOpenGLShaderProgram::JoinPieces(const SourcePiece *pPieces, uint32_t nCount, KSystem::KString &joined,
                                        KSystem::KArray<char> &utf8)
{
    joined = nullptr;
    for (uint32_t i = 0; pPieces != nullptr && i < nCount; ++i)
    {
        KSystem::KString text;
        // A piece that does not decode adds nothing; the compile then
        // reports what is missing.
        DecodeSourcePiece(pPieces[i], text);
        joined.Append(text);
    }
    const int nUnits = (int)joined.GetLength();
    // One UTF-16 unit needs at most 3 bytes in UTF-8, and a surrogate pair takes 4 for its two
    // units, so this is always enough, with one byte more for the terminator.
    utf8.Resize((uint32_t)nUnits * 3 + 1);
    const int nBytes = nUnits == 0 ? 0 : nslEncodeUtf8(joined.GetBuffer(), nUnits, utf8.GetBuffer(), nUnits * 3);
    // Cut to the bytes written plus the terminator. An empty source or a failed encoding leaves a
    // length of 1, holding just the zero.
    utf8.Resize((uint32_t)(nBytes > 0 ? nBytes : 0) + 1);
    utf8.GetBuffer()[utf8.GetLength() - 1] = 0;
}

//
// Checks
//

namespace {

// The check shared by shaders and programs: the info log (when longer than
// its terminator) into the log and the trace, then the status.
template <class GetParameter, class GetLog>
bool CheckStatus(uint32_t nObject, GetParameter pfnGet, const char *pszGet, GetLog pfnLog, const char *pszLog,
                 GLenum status, const char *pszTrace, KSystem::KString &strLog)
{
    // Cleared first so that messages of an earlier stage can't be mistaken for this one's.
    strLog = nullptr;
    GLint nLength = 0;
    pfnGet(nObject, GL_INFO_LOG_LENGTH, &nLength);
    CheckGLError(pszGet);
    if (nLength > 1)
    {
        // One zeroed byte more than the driver asked for keeps the text terminated whatever the
        // driver writes.
        std::vector<char> log((size_t)nLength + 1, 0);
        pfnLog(nObject, nLength + 1, nullptr, log.data());
        CheckGLError(pszLog);
        strLog = KSystem::KString(log.data());
        KSystem::Trace(pszTrace, log.data());
    }
    // Starts at 0, so a query that fails and writes nothing counts as a failed status.
    GLint value = 0;
    pfnGet(nObject, status, &value);
    CheckGLError(pszGet);
    return value != 0;
}

} // namespace

// Fills m_strLog on success too, since a driver may give warnings for a shader that compiles.
bool KGLOpenGLShaderProgram::CheckCompileStatus(uint32_t nShader)
{
    return CheckStatus(nShader, GL::glGetShaderiv, "glGetShaderiv", GL::glGetShaderInfoLog, "glGetShaderInfoLog",
                       GL_COMPILE_STATUS, "GLSL compile log:\n%s\n", m_strLog);
}

bool KGLOpenGLShaderProgram::CheckLinkStatus(uint32_t nProgram)
{
    return CheckStatus(nProgram, GL::glGetProgramiv, "glGetProgramiv", GL::glGetProgramInfoLog, "glGetProgramInfoLog",
                       GL_LINK_STATUS, "GLSL link log:\n%s\n", m_strLog);
}

bool KGLOpenGLShaderProgram::CompileStage(uint32_t nShader, const KSystem::KArray<char> &text)
{
    const GLchar *pText = text.GetBuffer();
    // The stored text ends in a zero that is not part of the source, so the length passed is one
    // less: an empty source has length 1 and passes 0.
    const GLint nLength = (GLint)(text.GetLength() > 0 ? text.GetLength() - 1 : 0);
    GL::glShaderSource(nShader, 1, &pText, &nLength);
    CheckGLError("glShaderSource");
    GL::glCompileShader(nShader);
    CheckGLError("glCompileShader");
    return CheckCompileStatus(nShader);
}

//
// Builds
//

int KGLOpenGLShaderProgram::CreateProgram(const SourcePiece *pVertex, uint32_t nVertex, const SourcePiece *pGeometry,
                                          uint32_t nGeometry, const SourcePiece *pFragment, uint32_t nFragment,
                                          K3DShaderProgressInterface *pListener)
{
    // Names still held would be overwritten and lost, so the caller has to release them first. The
    // result is 0 for success, 1 for a failure and -1 when shader functions are unavailable.
    if (m_nProgram != 0 || m_nVertexShader != 0 || m_nGeometryShader != 0 || m_nFragmentShader != 0)
        return 1;
    if (!g_glShader)
        return -1;

    KSystem::KString vertexJoined;
    KSystem::KString geometryJoined;
    KSystem::KString fragmentJoined;
    JoinPieces(pVertex, nVertex, vertexJoined, m_vertexText);
    KSystem::KArray<char> geometryText;
    JoinPieces(pGeometry, nGeometry, geometryJoined, geometryText);
    // The decoded text decides, not the piece count: geometry pieces that all decode to nothing
    // mean a program without that stage.
    const bool bGeometry = geometryJoined.GetLength() != 0;
    // Without a geometry stage its text stays as it was.
    if (bGeometry)
    {
        m_geometryText.Resize(0);
        for (uint32_t i = 0; i < geometryText.GetLength(); ++i)
            m_geometryText.Add(geometryText.GetBuffer()[i]);
    }
    JoinPieces(pFragment, nFragment, fragmentJoined, m_fragmentText);

    m_nVertexShader = GL::glCreateShader(GL_VERTEX_SHADER);
    CheckGLError("glCreateShader(GL_VERTEX_SHADER)");
    if (m_nVertexShader == 0)
    {
        Report(pListener, 0, false);
        KSystem::Trace("failed to create GLSL vertex shader.\n");
        return 1;
    }
    if (bGeometry)
    {
        m_nGeometryShader = GL::glCreateShader(GL_GEOMETRY_SHADER);
        CheckGLError("glCreateShader(GL_GEOMETRY_SHADER)");
        if (m_nGeometryShader == 0)
        {
            Report(pListener, 0, false);
            KSystem::Trace("failed to create GLSL geometry shader.\n");
            return 1;
        }
    }
    m_nFragmentShader = GL::glCreateShader(GL_FRAGMENT_SHADER);
    CheckGLError("glCreateShader(GL_FRAGMENT_SHADER)");
    if (m_nFragmentShader == 0)
    {
        Report(pListener, 0, false);
        KSystem::Trace("failed to create GLSL fragment shader.\n");
        return 1;
    }
    Report(pListener, 0, true);
    Report(pListener, 1, true);

    if (!CompileStage(m_nVertexShader, m_vertexText))
    {
        // The joined source is kept for GetErrorSource so that line numbers in the log can be
        // matched with the text that was compiled.
        m_strErrorSource = vertexJoined;
        Report(pListener, 2, false);
        KSystem::Trace("failed to compile GLSL vertex shader.\n");
        return 1;
    }
    Report(pListener, 2, true);
    // Without a geometry stage steps 3 and 4 are not reported, so a listener must accept a jump
    // from 2 to 5.
    if (bGeometry)
    {
        Report(pListener, 3, true);
        if (!CompileStage(m_nGeometryShader, m_geometryText))
        {
            m_strErrorSource = geometryJoined;
            Report(pListener, 4, false);
            KSystem::Trace("failed to compile GLSL geometry shader.\n");
            return 1;
        }
        Report(pListener, 4, true);
    }
    Report(pListener, 5, true);
    if (!CompileStage(m_nFragmentShader, m_fragmentText))
    {
        m_strErrorSource = fragmentJoined;
        Report(pListener, 6, false);
        KSystem::Trace("failed to compile GLSL fragment shader.\n");
        return 1;
    }
    Report(pListener, 6, true);

    m_nProgram = GL::glCreateProgram();
    CheckGLError("glCreateProgram");
    if (m_nProgram == 0)
    {
        Report(pListener, 8, false);
        KSystem::Trace("failed to create shader program.\n");
        return 1;
    }
    Report(pListener, 8, true);
    GL::glAttachShader(m_nProgram, m_nVertexShader);
    CheckGLError("glAttachShader");
    if (bGeometry)
    {
        GL::glAttachShader(m_nProgram, m_nGeometryShader);
        CheckGLError("glAttachShader");
    }
    GL::glAttachShader(m_nProgram, m_nFragmentShader);
    CheckGLError("glAttachShader");
    // Some compatibility drivers draw nothing unless generic attribute 0 is
    // an array: the position attribute is bound there.
    GL::glBindAttribLocation(m_nProgram, 0, "a_vVertexPosition");
    CheckGLError("glBindAttribLocation");
    // A location binding and the retrievable hint take effect at the next link, so both must be
    // set before glLinkProgram.
    const bool bBinary = CanUseProgramBinary();
    if (bBinary)
    {
        GL::glProgramParameteri(m_nProgram, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, 1);
        CheckGLError("glProgramParameteri");
    }
    GL::glLinkProgram(m_nProgram);
    CheckGLError("glLinkProgram");
    glFlush();
    CheckGLError("glFlush");
    if (!CheckLinkStatus(m_nProgram))
    {
        Report(pListener, 9, false);
        KSystem::Trace("failed to link GLSL program.\n");
        return 1;
    }
    // Keeping the binary is optional: if it can't be read, the build still succeeds and only
    // GetProgramBinary will refuse.
    if (bBinary)
    {
        uint32_t format = 0;
        KSystem::KArray<uint8_t> bytes;
        if (ReadProgramBinary(m_nProgram, bytes, format))
        {
            // The stored binary is replaced only after a successful read, together with its
            // format, so the two stay a pair.
            m_binary.Resize(0);
            for (uint32_t i = 0; i < bytes.GetLength(); ++i)
                m_binary.Add(bytes.GetBuffer()[i]);
            m_nBinaryFormat = format;
            m_bBinaryRetrieved = true;
        }
        else
            m_bBinaryRetrieved = false;
    }
    Report(pListener, 9, true);
    Report(pListener, 10, true);
    return 0;
}

// Asks for the size, makes room, then fetches the binary. The program must be linked already.
// False means an OpenGL error, no memory or an empty binary.
bool KGLOpenGLShaderProgram::ReadProgramBinary(uint32_t nProgram, KSystem::KArray<uint8_t> &bytes, uint32_t &format)
{
    GLint nLength = 0;
    GL::glGetProgramiv(nProgram, GL_PROGRAM_BINARY_LENGTH, &nLength);
    if (!CheckGLError("glGetProgramiv") || nLength < 0)
        return false;
    // A null buffer is accepted for a length of 0; the empty result is then rejected at the end.
    if (bytes.EnsureLength((uint32_t)nLength) == nullptr && nLength > 0)
        return false;
    GLsizei nWritten = 0;
    GLenum binaryFormat = 0;
    GL::glGetProgramBinary(nProgram, nLength, &nWritten, &binaryFormat, bytes.GetBuffer());
    const bool bOk = CheckGLError("glGetProgramBinary");
    // The driver may write fewer bytes than it announced, so the array is cut to what arrived, or
    // emptied after an error.
    bytes.Resize(bOk && nWritten > 0 ? (uint32_t)nWritten : 0);
    format = binaryFormat;
    return bOk && nWritten != 0;
}

int KGLOpenGLShaderProgram::GetProgramBinary(K3DShaderBinary &binary)
{
    // Only a binary retrieved by CreateProgram can be handed out; LoadProgramBinary doesn't store
    // the one it was given.
    if (!m_bBinaryRetrieved)
        return 1;
    uint8_t record[K3DShaderBinary::FormatRecordSize] = {};
    // The words are written low byte first, independent of the machine, and the rest of the record
    // stays zero. The format lands in bytes 8 to 11, where LoadProgramBinary reads it: 0x1234 is
    // stored as 34 12 00 00.
    const uint32_t words[4] = {K3DShaderBinary::kindOpenGL, 0, m_nBinaryFormat, 0};
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b)
            record[i * 4 + b] = (uint8_t)(words[i] >> (8 * b));
    return binary.SetProgramBinary(record, sizeof(record), m_binary.GetBuffer(), m_binary.GetLength()) == 0 ? 0 : 1;
}

int KGLOpenGLShaderProgram::LoadProgramBinary(const K3DShaderBinary &binary, K3DShaderProgressInterface *pListener)
{
    if (m_nProgram != 0 || m_nVertexShader != 0 || m_nGeometryShader != 0 || m_nFragmentShader != 0)
        return 1;
    // The result -1 means binaries can't be used here at all, unlike 1 for a bad record or a
    // refused binary, so a caller can tell the two cases apart.
    if (!g_glShader || !CanUseProgramBinary())
        return -1;
    uint32_t nRecord = 0;
    uint32_t nBytes = 0;
    const uint8_t *pRecord = binary.GetFormatRecord(&nRecord);
    const uint8_t *pBytes = binary.GetBinaryData(&nBytes);
    // Twelve bytes are the least that contain the format in bytes 8 to 11.
    if (pRecord == nullptr || nRecord < 12 || pBytes == nullptr || nBytes == 0)
        return 1;
    m_nProgram = GL::glCreateProgram();
    CheckGLError("glCreateProgram");
    if (m_nProgram == 0)
    {
        Report(pListener, 7, false);
        KSystem::Trace("failed to create shader program in LoadProgramBinary().\n");
        return 1;
    }
    Report(pListener, 7, true);
    // The top byte is made unsigned before the shift, because a value of 0x80 or more would
    // otherwise run into the sign bit of an int.
    const GLenum format =
        (GLenum)(pRecord[8] | (pRecord[9] << 8) | (pRecord[10] << 16) | ((uint32_t)pRecord[11] << 24));
    GL::glProgramBinary(m_nProgram, format, pBytes, (GLsizei)nBytes);
    if (!CheckGLError("glProgramBinary"))
    {
        Report(pListener, 8, false);
        return 1;
    }
    Report(pListener, 8, true);
    // A driver may refuse a binary made by another driver or version, and it says so through the
    // link status rather than an OpenGL error. The program name is still held then, so call
    // ReleaseShader before building from source.
    if (!CheckLinkStatus(m_nProgram))
    {
        Report(pListener, 9, false);
        return 1;
    }
    Report(pListener, 9, true);
    Report(pListener, 10, true);
    return 0;
}

// Returns the object to the state the builders accept. Zeroed names make a second call harmless;
// the source texts, the log and the retrieved binary are kept.
void KGLOpenGLShaderProgram::ReleaseShader()
{
    uint32_t *const names[3] = {&m_nVertexShader, &m_nGeometryShader, &m_nFragmentShader};
    for (uint32_t *pName : names)
    {
        if (*pName == 0)
            continue;
        if (m_nProgram != 0)
        {
            // Detached first because OpenGL only marks an attached shader for deletion. This is
            // also why the program is deleted last.
            GL::glDetachShader(m_nProgram, *pName);
            CheckGLError("glDetachShader");
        }
        GL::glDeleteShader(*pName);
        CheckGLError("glDeleteShader");
        *pName = 0;
    }
    if (m_nProgram != 0)
    {
        GL::glDeleteProgram(m_nProgram);
        m_nProgram = 0;
    }
}

//
// Locations and attribute arrays
//

int KGLOpenGLShaderProgram::LookUpAttributes(const LocationEntry *pTable)
{
    // The table must have AttributeTableSize entries and the program must be linked. Attributes
    // that are absent or optimized away get -1, which the array methods below skip; the result
    // counts those found.
    int nFound = 0;
    for (uint32_t i = 0; i < AttributeTableSize; ++i)
    {
        *pTable[i].pLocation = GL::glGetAttribLocation(m_nProgram, pTable[i].pszName);
        if (*pTable[i].pLocation >= 0)
            ++nFound;
    }
    return nFound;
}

// Works like LookUpAttributes, for UniformTableSize entries. A uniform that isn't found gets -1,
// and OpenGL silently ignores values sent to that location.
int KGLOpenGLShaderProgram::LookUpUniforms(const LocationEntry *pTable)
{
    int nFound = 0;
    for (uint32_t i = 0; i < UniformTableSize; ++i)
    {
        *pTable[i].pLocation = GL::glGetUniformLocation(m_nProgram, pTable[i].pszName);
        if (*pTable[i].pLocation >= 0)
            ++nFound;
    }
    return nFound;
}

void KGLOpenGLShaderProgram::EnableAttribArray(int nLocation)
{
    // A missing attribute is normal here. Cast to unsigned, -1 would become a huge index and raise
    // an OpenGL error.
    if (nLocation < 0)
        return;
    GL::glEnableVertexAttribArray((GLuint)nLocation);
    CheckGLError("glEnableVertexAttribArray");
}

void KGLOpenGLShaderProgram::DisableAttribArray(int nLocation)
{
    if (nLocation < 0)
        return;
    GL::glDisableVertexAttribArray((GLuint)nLocation);
    CheckGLError("glDisableVertexAttribArray");
}

void KGLOpenGLShaderProgram::SetAttribPointer(int nLocation, int nSize, uint32_t type, bool bNormalized, int nStride,
                                              const void *pPointer, uint32_t nDivisor)
{
    if (nLocation < 0)
        return;
    GL::glVertexAttribPointer((GLuint)nLocation, nSize, type, bNormalized ? GL_TRUE : GL_FALSE, nStride, pPointer);
    CheckGLError("glVertexAttribPointer");
    // The divisor is sent even when it is 0, because it stays with the attribute index and one
    // left from an instanced draw would make vertices share a value.
    if (g_glInstancedDraw)
    {
        GL::glVertexAttribDivisor((GLuint)nLocation, nDivisor);
        CheckGLError("glVertexAttribDivisor");
    }
}

// GL_TRUE has OpenGL transpose the matrix, so pMatrix holds 16 floats row by row. The program must
// be the one in use.
void KGLOpenGLShaderProgram::SetGLUniformMatrix4(int nLocation, const float *pMatrix)
{
    GL::glUniformMatrix4fv(nLocation, 1, GL_TRUE, pMatrix);
}

} // namespace KovaraGL
