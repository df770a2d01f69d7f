// OpenGL entry points, capability flags and call checking.
//
// OpenGL 1.1 and GLU are linked from the system's libraries; every later
// function is called through a process-wide pointer in KovaraGL::GL, named
// after the function it holds and loaded by LoadGLEntryPoints.  The pointers
// come in groups A to H, and each group but G has a capability flag that is
// true only when every one of its names was resolved; code tests the flag of
// a group (for group G the pointer itself) before calling into it; an
// operation whose group-G function is missing answers 1 without calling it.
// Only core names are asked for: no fall-back to suffixed extension names.
//
// The flags, switches and functions here need no OpenGL header.  The
// pointers' types are those of <GL/glext.h>, which is a platform header that
// only source files include: a source that calls through the pointers
// includes the platform header (base/nsl_win32.h), then <GL/gl.h> and
// <GL/glext.h>, then this one.
//
// Checking a call: right after it, glGetError is read once through
// CheckGLError (description): no error sets g_glLastSucceeded to the
// description; an error with a description traces "failed to %s (%08X)
// '%s'\n" (description, code, gluErrorString's text), hands the last
// succeeded description to the secondary trace and clears
// g_glLastSucceeded; an error without one writes nothing and leaves it.
// The check never changes the course of the caller.
#pragma once

#include "base/nsl_export.h"

#include <atomic>

namespace KovaraGL {

// Group A, multitexture and compressed textures (46 names).
#define KGL_OPENGL_GROUP_A(X)                                                                                          \
    X(glActiveTexture, PFNGLACTIVETEXTUREPROC)                                                                         \
    X(glClientActiveTexture, PFNGLCLIENTACTIVETEXTUREPROC)                                                             \
    X(glCompressedTexImage1D, PFNGLCOMPRESSEDTEXIMAGE1DPROC)                                                           \
    X(glCompressedTexImage2D, PFNGLCOMPRESSEDTEXIMAGE2DPROC)                                                           \
    X(glCompressedTexImage3D, PFNGLCOMPRESSEDTEXIMAGE3DPROC)                                                           \
    X(glCompressedTexSubImage1D, PFNGLCOMPRESSEDTEXSUBIMAGE1DPROC)                                                     \
    X(glCompressedTexSubImage2D, PFNGLCOMPRESSEDTEXSUBIMAGE2DPROC)                                                     \
    X(glCompressedTexSubImage3D, PFNGLCOMPRESSEDTEXSUBIMAGE3DPROC)                                                     \
    X(glGetCompressedTexImage, PFNGLGETCOMPRESSEDTEXIMAGEPROC)                                                         \
    X(glLoadTransposeMatrixd, PFNGLLOADTRANSPOSEMATRIXDPROC)                                                           \
    X(glLoadTransposeMatrixf, PFNGLLOADTRANSPOSEMATRIXFPROC)                                                           \
    X(glMultTransposeMatrixd, PFNGLMULTTRANSPOSEMATRIXDPROC)                                                           \
    X(glMultTransposeMatrixf, PFNGLMULTTRANSPOSEMATRIXFPROC)                                                           \
    X(glMultiTexCoord1d, PFNGLMULTITEXCOORD1DPROC)                                                                     \
    X(glMultiTexCoord1dv, PFNGLMULTITEXCOORD1DVPROC)                                                                   \
    X(glMultiTexCoord1f, PFNGLMULTITEXCOORD1FPROC)                                                                     \
    X(glMultiTexCoord1fv, PFNGLMULTITEXCOORD1FVPROC)                                                                   \
    X(glMultiTexCoord1i, PFNGLMULTITEXCOORD1IPROC)                                                                     \
    X(glMultiTexCoord1iv, PFNGLMULTITEXCOORD1IVPROC)                                                                   \
    X(glMultiTexCoord1s, PFNGLMULTITEXCOORD1SPROC)                                                                     \
    X(glMultiTexCoord1sv, PFNGLMULTITEXCOORD1SVPROC)                                                                   \
    X(glMultiTexCoord2d, PFNGLMULTITEXCOORD2DPROC)                                                                     \
    X(glMultiTexCoord2dv, PFNGLMULTITEXCOORD2DVPROC)                                                                   \
    X(glMultiTexCoord2f, PFNGLMULTITEXCOORD2FPROC)                                                                     \
    X(glMultiTexCoord2fv, PFNGLMULTITEXCOORD2FVPROC)                                                                   \
    X(glMultiTexCoord2i, PFNGLMULTITEXCOORD2IPROC)                                                                     \
    X(glMultiTexCoord2iv, PFNGLMULTITEXCOORD2IVPROC)                                                                   \
    X(glMultiTexCoord2s, PFNGLMULTITEXCOORD2SPROC)                                                                     \
    X(glMultiTexCoord2sv, PFNGLMULTITEXCOORD2SVPROC)                                                                   \
    X(glMultiTexCoord3d, PFNGLMULTITEXCOORD3DPROC)                                                                     \
    X(glMultiTexCoord3dv, PFNGLMULTITEXCOORD3DVPROC)                                                                   \
    X(glMultiTexCoord3f, PFNGLMULTITEXCOORD3FPROC)                                                                     \
    X(glMultiTexCoord3fv, PFNGLMULTITEXCOORD3FVPROC)                                                                   \
    X(glMultiTexCoord3i, PFNGLMULTITEXCOORD3IPROC)                                                                     \
    X(glMultiTexCoord3iv, PFNGLMULTITEXCOORD3IVPROC)                                                                   \
    X(glMultiTexCoord3s, PFNGLMULTITEXCOORD3SPROC)                                                                     \
    X(glMultiTexCoord3sv, PFNGLMULTITEXCOORD3SVPROC)                                                                   \
    X(glMultiTexCoord4d, PFNGLMULTITEXCOORD4DPROC)                                                                     \
    X(glMultiTexCoord4dv, PFNGLMULTITEXCOORD4DVPROC)                                                                   \
    X(glMultiTexCoord4f, PFNGLMULTITEXCOORD4FPROC)                                                                     \
    X(glMultiTexCoord4fv, PFNGLMULTITEXCOORD4FVPROC)                                                                   \
    X(glMultiTexCoord4i, PFNGLMULTITEXCOORD4IPROC)                                                                     \
    X(glMultiTexCoord4iv, PFNGLMULTITEXCOORD4IVPROC)                                                                   \
    X(glMultiTexCoord4s, PFNGLMULTITEXCOORD4SPROC)                                                                     \
    X(glMultiTexCoord4sv, PFNGLMULTITEXCOORD4SVPROC)                                                                   \
    X(glSampleCoverage, PFNGLSAMPLECOVERAGEPROC)

// Group B, buffer objects and queries (19 names).
#define KGL_OPENGL_GROUP_B(X)                                                                                          \
    X(glBeginQuery, PFNGLBEGINQUERYPROC)                                                                               \
    X(glBindBuffer, PFNGLBINDBUFFERPROC)                                                                               \
    X(glBufferData, PFNGLBUFFERDATAPROC)                                                                               \
    X(glBufferSubData, PFNGLBUFFERSUBDATAPROC)                                                                         \
    X(glDeleteBuffers, PFNGLDELETEBUFFERSPROC)                                                                         \
    X(glDeleteQueries, PFNGLDELETEQUERIESPROC)                                                                         \
    X(glEndQuery, PFNGLENDQUERYPROC)                                                                                   \
    X(glGenBuffers, PFNGLGENBUFFERSPROC)                                                                               \
    X(glGenQueries, PFNGLGENQUERIESPROC)                                                                               \
    X(glGetBufferParameteriv, PFNGLGETBUFFERPARAMETERIVPROC)                                                           \
    X(glGetBufferPointerv, PFNGLGETBUFFERPOINTERVPROC)                                                                 \
    X(glGetBufferSubData, PFNGLGETBUFFERSUBDATAPROC)                                                                   \
    X(glGetQueryObjectiv, PFNGLGETQUERYOBJECTIVPROC)                                                                   \
    X(glGetQueryObjectuiv, PFNGLGETQUERYOBJECTUIVPROC)                                                                 \
    X(glGetQueryiv, PFNGLGETQUERYIVPROC)                                                                               \
    X(glIsBuffer, PFNGLISBUFFERPROC)                                                                                   \
    X(glIsQuery, PFNGLISQUERYPROC)                                                                                     \
    X(glMapBuffer, PFNGLMAPBUFFERPROC)                                                                                 \
    X(glUnmapBuffer, PFNGLUNMAPBUFFERPROC)

// Group C, frame buffer objects (19 names).
#define KGL_OPENGL_GROUP_C(X)                                                                                          \
    X(glBindFramebuffer, PFNGLBINDFRAMEBUFFERPROC)                                                                     \
    X(glBindRenderbuffer, PFNGLBINDRENDERBUFFERPROC)                                                                   \
    X(glBlitFramebuffer, PFNGLBLITFRAMEBUFFERPROC)                                                                     \
    X(glCheckFramebufferStatus, PFNGLCHECKFRAMEBUFFERSTATUSPROC)                                                       \
    X(glDeleteFramebuffers, PFNGLDELETEFRAMEBUFFERSPROC)                                                               \
    X(glDeleteRenderbuffers, PFNGLDELETERENDERBUFFERSPROC)                                                             \
    X(glFramebufferRenderbuffer, PFNGLFRAMEBUFFERRENDERBUFFERPROC)                                                     \
    X(glFramebufferTexture1D, PFNGLFRAMEBUFFERTEXTURE1DPROC)                                                           \
    X(glFramebufferTexture2D, PFNGLFRAMEBUFFERTEXTURE2DPROC)                                                           \
    X(glFramebufferTexture3D, PFNGLFRAMEBUFFERTEXTURE3DPROC)                                                           \
    X(glFramebufferTextureLayer, PFNGLFRAMEBUFFERTEXTURELAYERPROC)                                                     \
    X(glGenFramebuffers, PFNGLGENFRAMEBUFFERSPROC)                                                                     \
    X(glGenRenderbuffers, PFNGLGENRENDERBUFFERSPROC)                                                                   \
    X(glGenerateMipmap, PFNGLGENERATEMIPMAPPROC)                                                                       \
    X(glGetFramebufferAttachmentParameteriv, PFNGLGETFRAMEBUFFERATTACHMENTPARAMETERIVPROC)                             \
    X(glIsFramebuffer, PFNGLISFRAMEBUFFERPROC)                                                                         \
    X(glIsRenderbuffer, PFNGLISRENDERBUFFERPROC)                                                                       \
    X(glRenderbufferStorage, PFNGLRENDERBUFFERSTORAGEPROC)                                                             \
    X(glRenderbufferStorageMultisample, PFNGLRENDERBUFFERSTORAGEMULTISAMPLEPROC)

// Group D, GLSL programs (93 names).
#define KGL_OPENGL_GROUP_D(X)                                                                                          \
    X(glAttachShader, PFNGLATTACHSHADERPROC)                                                                           \
    X(glBindAttribLocation, PFNGLBINDATTRIBLOCATIONPROC)                                                               \
    X(glBlendEquationSeparate, PFNGLBLENDEQUATIONSEPARATEPROC)                                                         \
    X(glCompileShader, PFNGLCOMPILESHADERPROC)                                                                         \
    X(glCreateProgram, PFNGLCREATEPROGRAMPROC)                                                                         \
    X(glCreateShader, PFNGLCREATESHADERPROC)                                                                           \
    X(glDeleteProgram, PFNGLDELETEPROGRAMPROC)                                                                         \
    X(glDeleteShader, PFNGLDELETESHADERPROC)                                                                           \
    X(glDetachShader, PFNGLDETACHSHADERPROC)                                                                           \
    X(glDisableVertexAttribArray, PFNGLDISABLEVERTEXATTRIBARRAYPROC)                                                   \
    X(glDrawBuffers, PFNGLDRAWBUFFERSPROC)                                                                             \
    X(glEnableVertexAttribArray, PFNGLENABLEVERTEXATTRIBARRAYPROC)                                                     \
    X(glGetActiveAttrib, PFNGLGETACTIVEATTRIBPROC)                                                                     \
    X(glGetActiveUniform, PFNGLGETACTIVEUNIFORMPROC)                                                                   \
    X(glGetAttachedShaders, PFNGLGETATTACHEDSHADERSPROC)                                                               \
    X(glGetAttribLocation, PFNGLGETATTRIBLOCATIONPROC)                                                                 \
    X(glGetProgramInfoLog, PFNGLGETPROGRAMINFOLOGPROC)                                                                 \
    X(glGetProgramiv, PFNGLGETPROGRAMIVPROC)                                                                           \
    X(glGetShaderInfoLog, PFNGLGETSHADERINFOLOGPROC)                                                                   \
    X(glGetShaderSource, PFNGLGETSHADERSOURCEPROC)                                                                     \
    X(glGetShaderiv, PFNGLGETSHADERIVPROC)                                                                             \
    X(glGetUniformLocation, PFNGLGETUNIFORMLOCATIONPROC)                                                               \
    X(glGetUniformfv, PFNGLGETUNIFORMFVPROC)                                                                           \
    X(glGetUniformiv, PFNGLGETUNIFORMIVPROC)                                                                           \
    X(glGetVertexAttribPointerv, PFNGLGETVERTEXATTRIBPOINTERVPROC)                                                     \
    X(glGetVertexAttribdv, PFNGLGETVERTEXATTRIBDVPROC)                                                                 \
    X(glGetVertexAttribfv, PFNGLGETVERTEXATTRIBFVPROC)                                                                 \
    X(glGetVertexAttribiv, PFNGLGETVERTEXATTRIBIVPROC)                                                                 \
    X(glIsProgram, PFNGLISPROGRAMPROC)                                                                                 \
    X(glIsShader, PFNGLISSHADERPROC)                                                                                   \
    X(glLinkProgram, PFNGLLINKPROGRAMPROC)                                                                             \
    X(glShaderSource, PFNGLSHADERSOURCEPROC)                                                                           \
    X(glStencilFuncSeparate, PFNGLSTENCILFUNCSEPARATEPROC)                                                             \
    X(glStencilMaskSeparate, PFNGLSTENCILMASKSEPARATEPROC)                                                             \
    X(glStencilOpSeparate, PFNGLSTENCILOPSEPARATEPROC)                                                                 \
    X(glUniform1f, PFNGLUNIFORM1FPROC)                                                                                 \
    X(glUniform1fv, PFNGLUNIFORM1FVPROC)                                                                               \
    X(glUniform1i, PFNGLUNIFORM1IPROC)                                                                                 \
    X(glUniform1iv, PFNGLUNIFORM1IVPROC)                                                                               \
    X(glUniform2f, PFNGLUNIFORM2FPROC)                                                                                 \
    X(glUniform2fv, PFNGLUNIFORM2FVPROC)                                                                               \
    X(glUniform2i, PFNGLUNIFORM2IPROC)                                                                                 \
    X(glUniform2iv, PFNGLUNIFORM2IVPROC)                                                                               \
    X(glUniform3f, PFNGLUNIFORM3FPROC)                                                                                 \
    X(glUniform3fv, PFNGLUNIFORM3FVPROC)                                                                               \
    X(glUniform3i, PFNGLUNIFORM3IPROC)                                                                                 \
    X(glUniform3iv, PFNGLUNIFORM3IVPROC)                                                                               \
    X(glUniform4f, PFNGLUNIFORM4FPROC)                                                                                 \
    X(glUniform4fv, PFNGLUNIFORM4FVPROC)                                                                               \
    X(glUniform4i, PFNGLUNIFORM4IPROC)                                                                                 \
    X(glUniform4iv, PFNGLUNIFORM4IVPROC)                                                                               \
    X(glUniformMatrix2fv, PFNGLUNIFORMMATRIX2FVPROC)                                                                   \
    X(glUniformMatrix3fv, PFNGLUNIFORMMATRIX3FVPROC)                                                                   \
    X(glUniformMatrix4fv, PFNGLUNIFORMMATRIX4FVPROC)                                                                   \
    X(glUseProgram, PFNGLUSEPROGRAMPROC)                                                                               \
    X(glValidateProgram, PFNGLVALIDATEPROGRAMPROC)                                                                     \
    X(glVertexAttrib1d, PFNGLVERTEXATTRIB1DPROC)                                                                       \
    X(glVertexAttrib1dv, PFNGLVERTEXATTRIB1DVPROC)                                                                     \
    X(glVertexAttrib1f, PFNGLVERTEXATTRIB1FPROC)                                                                       \
    X(glVertexAttrib1fv, PFNGLVERTEXATTRIB1FVPROC)                                                                     \
    X(glVertexAttrib1s, PFNGLVERTEXATTRIB1SPROC)                                                                       \
    X(glVertexAttrib1sv, PFNGLVERTEXATTRIB1SVPROC)                                                                     \
    X(glVertexAttrib2d, PFNGLVERTEXATTRIB2DPROC)                                                                       \
    X(glVertexAttrib2dv, PFNGLVERTEXATTRIB2DVPROC)                                                                     \
    X(glVertexAttrib2f, PFNGLVERTEXATTRIB2FPROC)                                                                       \
    X(glVertexAttrib2fv, PFNGLVERTEXATTRIB2FVPROC)                                                                     \
    X(glVertexAttrib2s, PFNGLVERTEXATTRIB2SPROC)                                                                       \
    X(glVertexAttrib2sv, PFNGLVERTEXATTRIB2SVPROC)                                                                     \
    X(glVertexAttrib3d, PFNGLVERTEXATTRIB3DPROC)                                                                       \
    X(glVertexAttrib3dv, PFNGLVERTEXATTRIB3DVPROC)                                                                     \
    X(glVertexAttrib3f, PFNGLVERTEXATTRIB3FPROC)                                                                       \
    X(glVertexAttrib3fv, PFNGLVERTEXATTRIB3FVPROC)                                                                     \
    X(glVertexAttrib3s, PFNGLVERTEXATTRIB3SPROC)                                                                       \
    X(glVertexAttrib3sv, PFNGLVERTEXATTRIB3SVPROC)                                                                     \
    X(glVertexAttrib4Nbv, PFNGLVERTEXATTRIB4NBVPROC)                                                                   \
    X(glVertexAttrib4Niv, PFNGLVERTEXATTRIB4NIVPROC)                                                                   \
    X(glVertexAttrib4Nsv, PFNGLVERTEXATTRIB4NSVPROC)                                                                   \
    X(glVertexAttrib4Nub, PFNGLVERTEXATTRIB4NUBPROC)                                                                   \
    X(glVertexAttrib4Nubv, PFNGLVERTEXATTRIB4NUBVPROC)                                                                 \
    X(glVertexAttrib4Nuiv, PFNGLVERTEXATTRIB4NUIVPROC)                                                                 \
    X(glVertexAttrib4Nusv, PFNGLVERTEXATTRIB4NUSVPROC)                                                                 \
    X(glVertexAttrib4bv, PFNGLVERTEXATTRIB4BVPROC)                                                                     \
    X(glVertexAttrib4d, PFNGLVERTEXATTRIB4DPROC)                                                                       \
    X(glVertexAttrib4dv, PFNGLVERTEXATTRIB4DVPROC)                                                                     \
    X(glVertexAttrib4f, PFNGLVERTEXATTRIB4FPROC)                                                                       \
    X(glVertexAttrib4fv, PFNGLVERTEXATTRIB4FVPROC)                                                                     \
    X(glVertexAttrib4iv, PFNGLVERTEXATTRIB4IVPROC)                                                                     \
    X(glVertexAttrib4s, PFNGLVERTEXATTRIB4SPROC)                                                                       \
    X(glVertexAttrib4sv, PFNGLVERTEXATTRIB4SVPROC)                                                                     \
    X(glVertexAttrib4ubv, PFNGLVERTEXATTRIB4UBVPROC)                                                                   \
    X(glVertexAttrib4uiv, PFNGLVERTEXATTRIB4UIVPROC)                                                                   \
    X(glVertexAttrib4usv, PFNGLVERTEXATTRIB4USVPROC)                                                                   \
    X(glVertexAttribPointer, PFNGLVERTEXATTRIBPOINTERPROC)

// Group E, program binaries (3 names).
#define KGL_OPENGL_GROUP_E(X)                                                                                          \
    X(glGetProgramBinary, PFNGLGETPROGRAMBINARYPROC)                                                                   \
    X(glProgramBinary, PFNGLPROGRAMBINARYPROC)                                                                         \
    X(glProgramParameteri, PFNGLPROGRAMPARAMETERIPROC)

// Group F, vertex array objects (4 names).
#define KGL_OPENGL_GROUP_F(X)                                                                                          \
    X(glBindVertexArray, PFNGLBINDVERTEXARRAYPROC)                                                                     \
    X(glDeleteVertexArrays, PFNGLDELETEVERTEXARRAYSPROC)                                                               \
    X(glGenVertexArrays, PFNGLGENVERTEXARRAYSPROC)                                                                     \
    X(glIsVertexArray, PFNGLISVERTEXARRAYPROC)

// Group G, 3D and multisample textures, without a flag (6 names).
#define KGL_OPENGL_GROUP_G(X)                                                                                          \
    X(glTexImage3D, PFNGLTEXIMAGE3DPROC)                                                                               \
    X(glTexSubImage3D, PFNGLTEXSUBIMAGE3DPROC)                                                                         \
    X(glGetMultisamplefv, PFNGLGETMULTISAMPLEFVPROC)                                                                   \
    X(glSampleMaski, PFNGLSAMPLEMASKIPROC)                                                                             \
    X(glTexImage2DMultisample, PFNGLTEXIMAGE2DMULTISAMPLEPROC)                                                         \
    X(glTexImage3DMultisample, PFNGLTEXIMAGE3DMULTISAMPLEPROC)

// Group H, instanced drawing (3 names).
#define KGL_OPENGL_GROUP_H(X)                                                                                          \
    X(glDrawArraysInstanced, PFNGLDRAWARRAYSINSTANCEDPROC)                                                             \
    X(glDrawElementsInstanced, PFNGLDRAWELEMENTSINSTANCEDPROC)                                                         \
    X(glVertexAttribDivisor, PFNGLVERTEXATTRIBDIVISORPROC)

// Every group in the order the loader resolves them.
#define KGL_OPENGL_ENTRY_POINTS(X)                                                                                     \
    KGL_OPENGL_GROUP_A(X)                                                                                              \
    KGL_OPENGL_GROUP_B(X)                                                                                              \
    KGL_OPENGL_GROUP_C(X)                                                                                              \
    KGL_OPENGL_GROUP_D(X)                                                                                              \
    KGL_OPENGL_GROUP_E(X)                                                                                              \
    KGL_OPENGL_GROUP_F(X)                                                                                              \
    KGL_OPENGL_GROUP_G(X)                                                                                              \
    KGL_OPENGL_GROUP_H(X)

// Capability flags, all false before the first load.
NSL_EXPORT extern bool g_glMultitexture;      // group A
// Stays false unless all 19 names were resolved, because the loader sets its running result to
// true before the group and combines each lookup into it with &=. With 18 found and glEndQuery
// missing, the flag is false although GL::glBindBuffer holds a usable address, so a non-null
// pointer doesn't stand for the group. Buffers and queries share this one flag, and neither can be
// reported without the other. A missing name in group A has no effect here, since the running
// result starts afresh for each group that has a flag.
NSL_EXPORT extern bool g_glBufferObject;      // group B
// The names asked for include glBlitFramebuffer, glFramebufferTextureLayer and
// glRenderbufferStorageMultisample, so a driver that offers plain frame buffers without these
// three still leaves the flag false. The same happens when it exports only suffixed names such as
// glBindFramebufferEXT, because the loader looks up exactly the spelling in the list.
// glGenerateMipmap belongs to this group as well, so code that only wants mipmaps built for an
// ordinary texture has to test this flag and not the multitexture one.
NSL_EXPORT extern bool g_glFrameBufferObject; // group C
// The switch is combined in after the lookups, so with all 93 names found and g_glDisableShader
// true the flag is false while every group D pointer is still stored and not null. Testing
// GL::glCreateProgram instead of this flag would therefore bypass the switch. The switch is read
// once per load, and changing it later has no effect until LoadGLEntryPoints runs again. The group
// also holds glDrawBuffers, glBlendEquationSeparate and the separate stencil functions, so code
// that follows the flag gives those up together with programs.
NSL_EXPORT extern bool g_glShader;            // group D, unless g_glDisableShader
// Computed from its own three names alone, so it can be true while g_glShader is false, for
// instance when g_glDisableShader is set. glProgramBinary loads into a program object that
// glCreateProgram from group D has made, so a caller needs both flags before using it. A true
// value says only that the functions exist: OpenGL lets a driver report zero for
// GL_NUM_PROGRAM_BINARY_FORMATS, in which case there is no format to save or load, and that has to
// be asked of the context separately.
NSL_EXPORT extern bool g_glProgramBinary;     // group E
// Each load assigns this again from its four lookups, so a later load can turn true back into
// false, for example after SetGLProcResolver has installed a resolver that answers null for
// glBindVertexArray. A copy of the flag kept across a reload can therefore disagree with the
// pointers. Like the other flags it is a plain bool and not an atomic, so its value is settled
// only once LoadGLEntryPoints has returned, and threads that read it depend on the ordering that
// the lock around the load gives them.
NSL_EXPORT extern bool g_glVertexArrayObject; // group F
// The last flag a load assigns. Group G is resolved just before it into the same running result,
// which the loader then sets back to true, so group G's outcome is dropped. If glSampleMaski is
// missing and all three instancing names are present, the result goes false, is reset, and ends
// true here. Without that reset a driver lacking multisample textures would also lose instanced
// drawing. The flag doesn't take g_glShader into account, although glVertexAttribDivisor acts on
// the generic vertex attributes that group D's functions set up, so code using it needs both
// flags.
NSL_EXPORT extern bool g_glInstancedDraw;     // group H

// Switches set from the environment's "opengl" section before any context
// starts (entries gl2_0, non_power_of_2, element_index_uint); false unless
// set.  g_glDisableShader forces g_glShader false at the load; the other two
// are read by the context's capability probe.
NSL_EXPORT extern bool g_glDisableShader;
// LoadGLEntryPoints doesn't look at this switch, so setting it changes no pointer and no
// capability flag. Textures whose sides are not powers of two, such as 640 by 480, go through the
// same glTexImage2D as any others, and OpenGL added no function for them, so no group of names
// could reveal the support and it has to be settled apart from the loader. The sense is negative:
// false, the initial value, means that nothing is held back by the switch, not that the context
// supports such sizes.
NSL_EXPORT extern bool g_glDisableNonPowerOfTwo;
NSL_EXPORT extern bool g_glDisableElementIndexUint;

// The constant description of the most recent call whose check found no
// error; null at start and after every reported failure.  Context threads
// share it, so it is atomic (it only feeds diagnostics).
NSL_EXPORT extern std::atomic<const char *> g_glLastSucceeded;

// Finds one entry point by name on the calling thread's current context;
// null when the driver lacks it.
typedef void *(*KGLProcResolver)(const char *pszName);

// Installs the resolver LoadGLEntryPoints asks (null: the default, which
// asks wglGetProcAddress and takes its failure codes 1, 2, 3 and -1 as
// null); returns the one it replaces (null for the default).
NSL_EXPORT KGLProcResolver SetGLProcResolver(KGLProcResolver pfnResolver);

// Resolves every name of groups A to H in order, stores every pointer (null
// for a missing name), then computes the flags.  The calling thread's
// OpenGL context must be current; the caller holds the engine-wide lock
// (the first context's initialisation, so it runs again after every context
// was released and a new one starts).
NSL_EXPORT void LoadGLEntryPoints();

// The check of the call just made (see above); true when OpenGL reported no
// error.  The description is a constant text that stays valid for good.
NSL_EXPORT bool CheckGLError(const char *pszDescription);

#ifdef GL_GLEXT_VERSION
namespace GL {
// Turns X(glActiveTexture, PFNGLACTIVETEXTUREPROC) into an exported extern pointer of that type.
// The block exists only when <GL/glext.h> has already defined GL_GLEXT_VERSION. Since this header
// is read once per source, including it too early, even through another header, leaves the
// pointers undeclared for the rest of that source, and including it again later doesn't bring them
// back. The namespace keeps each pointer apart from a global function of the same name, which
// <GL/glext.h> declares when GL_GLEXT_PROTOTYPES is defined.
#define KGL_OPENGL_DECLARE_ENTRY_POINT(name, type) NSL_EXPORT extern type name;
// Expands to 193 declarations (46 + 19 + 19 + 93 + 3 + 4 + 6 + 3), from glActiveTexture to
// glVertexAttribDivisor. The same group lists produce the definitions, which start as null, and
// the lookups, so a name added to a group gets all three at once. The lookup uses the identifier's
// own spelling as the text it asks for, so it must match the OpenGL name exactly. The address is
// cast to the listed type without a check, so a wrong PFN type would compile and fail only when
// called. A name may stand in one group only, as a second entry would define its pointer twice.
KGL_OPENGL_ENTRY_POINTS(KGL_OPENGL_DECLARE_ENTRY_POINT)
#undef KGL_OPENGL_DECLARE_ENTRY_POINT
} // namespace GL
#endif

} // namespace KovaraGL
