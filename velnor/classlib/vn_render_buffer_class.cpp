/*
 * Exposes the engine's render buffers to scripts: shading flags, a transformation stack, custom
 * shaders with their uniforms, optional features, and the adding of primitives and vertex buffers.
 * A native first resolves this to a K3DRenderBufferInterface and returns null without one, then
 * checks that the script's memory holds the bytes the call implies, and then calls the engine.
 * Engine results of 0 become true. Image and shader words supplied by a script in uniforms or
 * feature records are compared with the live script objects before use. DefineMembers lays out the
 * nested parameter structures before it registers the constants and methods.
 */
#include "velnor/classlib/vn_render_buffer_class.h"

#include "common/kovaragl/k3d_render_buffer_interface.h"
#include "threed/model/k3d_custom_shader.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/classlib/vn_custom_shader_class.h"
#include "velnor/classlib/vn_held_objects.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"

#include <cstring>

// Pairs with the NSL_DECLARE_RUNTIME_CLASS lines of the four classes; each base named here has to
// match the C++ base.
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNRenderBufferClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNRenderBufferClass::EnvMappingParamClass, Velnor::VNFieldStructureClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNRenderBufferClass::OffsetBorderParamClass, Velnor::VNFieldStructureClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNRenderBufferClass::OptionalContextSetClass, Velnor::VNFieldStructureClass)

namespace Velnor {

using KovaraGL::K3DRenderBufferInterface;

namespace {

using ClassLib::Member;
using ClassLib::MemberRow;
using ClassLib::MembersEnd;
using Field = VNFieldStructureClass::Field;
using Args = VNContext::KArgList;

constexpr uint32_t kConst = ClassLib::kConstMethod;
const wchar_t c_wszRenderBuffer[] = L"RenderBuffer";

// Gives the natives one signature, so that their addresses fit the function column of a MemberRow.
// The unnamed uint32_t is not used by any of them. Natives without parameters cast the last two to
// void to avoid warnings.
#define BUFFER_NATIVE(name)                                                                                            \
    VNObject *name(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)

// Works for any engine object behind the interface, including buffers that ConstructBuffer did not
// make.
K3DRenderBufferInterface *ThisBuffer(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<K3DRenderBufferInterface>(pContext, pThis, c_wszRenderBuffer);
}

// A typed-pointer argument with the bytes of nCount elements of nWidth
// bytes behind it (reckoned in 64 bits), else null.
uint8_t *ArrayArgument(const Args &args, uint32_t nIndex, uint64_t nCount, uint32_t nWidth)
{
    // With 32-bit arithmetic, 0x10000000 elements of 16 bytes would wrap to 0 bytes, and a pointer
    // of any size would pass. Here the product is 0x100000000, which is above the limit, and the
    // answer is null.
    const uint64_t nBytes = nCount * nWidth;
    return nBytes <= 0xFFFFFFFFu ? ClassLib::FindStructureArgument(args, nIndex, (uint32_t)nBytes) : nullptr;
}

// The engine reports success as 0, so 0 becomes true and any other code becomes false; the code
// itself is lost to the script.
VNObject *BooleanOf(VNContext *pContext, int32_t nResult)
{
    return pContext->NewBoolean(nResult == 0);
}

// Structures ----------------------------------------------------------------------

const Field s_aEnvMappingFields[] = {
    {L"pImage", VNContext::classInt, 0, false, 0},
    {L"typeMap", VNContext::classInt, 0, false, 0},
    {L"matMap", 0, 0, false, 0, L"Matrix3D"},
    {nullptr, 0, 0, false, 0},
};
// Three words of 4 bytes, 12 in all. OptionalContextSet embeds this structure by name, so a field
// added here moves the fields after opbBorder there.
const Field s_aOffsetBorderFields[] = {
    {L"rgbBorder", VNContext::classInt, 0, false, 0},
    {L"aThickness", VNContext::classFloat, 0, false, 0},
    {L"bThickness", VNContext::classFloat, 0, false, 0},
    {nullptr, 0, 0, false, 0},
};
// Scripts fill this as raw bytes for the engine's OptionalContextSet, so order and widths must
// match that record. The two longs end at 16, pShader at 20, the 12-byte border at 32, the three
// ints at 44 and the two floats at 52; rounding up to a multiple of 8 gives 56.
const Field s_aContextSetFields[] = {
    {L"nOptionMask", VNContext::classLong, 0, false, 0},
    {L"nShadingFlags", VNContext::classLong, 0, false, 0},
    {L"pShader", VNContext::classInt, 0, false, 0},
    {L"opbBorder", 0, 0, false, 0, L"RenderBuffer::OffsetBorderParam"},
    {L"faceCulling", VNContext::classInt, 0, false, 0},
    {L"depthMask", VNContext::classInt, 0, false, 0},
    {L"blendOp", VNContext::classInt, 0, false, 0},
    {L"pointSize", VNContext::classFloat, 0, false, 0},
    {L"lineWidth", VNContext::classFloat, 0, false, 0},
    {nullptr, 0, 0, false, 0},
};
const MemberRow s_aNoMembers[] = {MembersEnd()};

// Members -------------------------------------------------------------------------

BUFFER_NATIVE(ConstructBuffer)
{
    (void)ppArguments;
    (void)nArguments;
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszRenderBuffer);
    // A script-made RenderBuffer is a K3DVertexBuffer underneath. It is attached through the
    // interface type, the one ThisBuffer asks for later.
    if (pNative != nullptr)
        pNative->AttachObject(static_cast<K3DRenderBufferInterface *>(new KovaraGL::K3DVertexBuffer()));
    return nullptr;
}

BUFFER_NATIVE(SetShadingFlag)
{
    if (K3DRenderBufferInterface *pBuffer = ThisBuffer(pContext, pThis))
    {
        // The conversion to unsigned comes before the shift, so the high word is cut out without
        // sign extension.
        const uint64_t nFlags = (uint64_t)Args(ppArguments, nArguments).GetInt64At(0, 0);
        // The long carries two 32-bit arguments, the low word first: 0x0000000500000003 is passed
        // as 3 and 5.
        pBuffer->SetShadingFlag((uint32_t)nFlags, (uint32_t)(nFlags >> 32));
    }
    return nullptr;
}

// The value is returned as a 64-bit integer, in line with the long result type in the member
// table.
BUFFER_NATIVE(GetShadingFlag)
{
    (void)ppArguments;
    (void)nArguments;
    K3DRenderBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    return pBuffer != nullptr ? pContext->NewInteger((int64_t)pBuffer->GetShadingFlag(), VNInteger::kindInt64)
                              : nullptr;
}

// The matrix and translation of a transformation: the identity and zero
// unless a Matrix3D and a Vector3D with their bytes are given.
void ReadTransformation(const Args &args, K3DMatrix &matrix, K3DVector &vector)
{
    matrix = K3DMatrix(1.0, 1.0, 1.0);
    vector = K3DVector();
    // The two arguments are tested independently, so a call may give a position without a matrix,
    // or the reverse, and the other keeps its default. The floats widen to the doubles of
    // K3DMatrix without loss.
    if (const uint8_t *pMatrix = ClassLib::FindStructureArgument(args, 0, 36))
    {
        float m[9];
        std::memcpy(m, pMatrix, 36);
        matrix = K3DMatrix(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
    }
    if (const uint8_t *pVector = ClassLib::FindStructureArgument(args, 1, 12))
    {
        float v[3];
        std::memcpy(v, pVector, 12);
        vector = K3DVector(v[0], v[1], v[2]);
    }
}

// One body serves appendMatrixTransformation (Append true) and setMatrixTransformation (false);
// they differ in the engine call at the end.
template <bool Append> BUFFER_NATIVE(PutTransformation)
{
    K3DRenderBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    K3DMatrix matrix;
    K3DVector vector;
    ReadTransformation(args, matrix, vector);
    // Points straight into the script's Color3D. It is null when the argument is absent or shorter
    // than 8 bytes, and the engine then gets a null colour.
    const Color3D *pColor = reinterpret_cast<const Color3D *>(ClassLib::FindStructureArgument(args, 2, 8));
    // The default repeats the "transparency = 0" of TRANSFORMATION_PARAMETERS; the two should be
    // changed together.
    const int32_t nTransparency = args.GetIntegerAt(3, 0);
    if (Append)
        pBuffer->AddMatrixTransformation(matrix, vector, pColor, nTransparency);
    else
        pBuffer->SetMatrixTransformation(matrix, vector, pColor, nTransparency);
    return nullptr;
}

BUFFER_NATIVE(GetTransformation)
{
    K3DRenderBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    K3DMatrix matrix(1.0, 1.0, 1.0);
    K3DVector vector;
    int32_t nTransparency = 0;
    // The colour differs from the other outputs: the engine is handed the script's own memory and
    // can write there directly, while matrix, vector and transparency come through locals and are
    // copied below.
    Color3D *pColor = reinterpret_cast<Color3D *>(ClassLib::FindStructureArgument(args, 2, 8));
    // When the engine reports failure, the native stops before the script's matrix, vector and
    // transparency are written.
    if (pBuffer->GetMatrixTransformation(matrix, vector, pColor, &nTransparency) != 0)
        return nullptr;
    // Outputs are optional: one that is absent or too small is skipped and the others are still
    // written. The engine's doubles are rounded to float here, so a value may not survive a get
    // followed by a set exactly.
    if (uint8_t *pMatrix = ClassLib::FindStructureArgument(args, 0, 36))
    {
        const float m[9] = {(float)matrix.m00, (float)matrix.m01, (float)matrix.m02,
                            (float)matrix.m10, (float)matrix.m11, (float)matrix.m12,
                            (float)matrix.m20, (float)matrix.m21, (float)matrix.m22};
        std::memcpy(pMatrix, m, 36);
    }
    if (uint8_t *pVector = ClassLib::FindStructureArgument(args, 1, 12))
    {
        const float v[3] = {(float)vector.x, (float)vector.y, (float)vector.z};
        std::memcpy(pVector, v, 12);
    }
    if (uint8_t *pWord = ClassLib::FindStructureArgument(args, 3, 4))
        std::memcpy(pWord, &nTransparency, 4);
    return nullptr;
}

// Selects the engine call inside StackNative at compile time. Flush is listed here because it
// shares the same form, with no arguments and no result.
enum StackOperation : int
{
    stackPush,
    stackPop,
    stackReset,
    stackFlush,
};

template <StackOperation Op> BUFFER_NATIVE(StackNative)
{
    (void)ppArguments;
    (void)nArguments;
    K3DRenderBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    // Flush is the final else, so a new enumerator without a branch of its own would flush the
    // buffer.
    if (Op == stackPush)
        pBuffer->PushTransformation();
    else if (Op == stackPop)
        pBuffer->PopTransformation();
    else if (Op == stackReset)
        pBuffer->ResetTransformation();
    else
        pBuffer->Flush();
    return nullptr;
}

BUFFER_NATIVE(AttachShader)
{
    K3DRenderBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    // GetShaderObject turns the script's CustomShader argument into the engine shader, and the
    // boolean tells whether the engine took it.
    return BooleanOf(pContext, pBuffer->AttachCustomShader(
                                   VNCustomShaderClass::GetShaderObject(Args(ppArguments, nArguments).GetObjectAt(0))));
}

BUFFER_NATIVE(GetShader)
{
    (void)ppArguments;
    (void)nArguments;
    K3DRenderBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    // The engine's shader is wrapped by NewShaderReference, so the script receives a CustomShader
    // object and not a bare pointer.
    return pBuffer != nullptr ? VNCustomShaderClass::NewShaderReference(pContext, pBuffer->GetCustomShader()) : nullptr;
}

// The data must hold count values of the type: the engine reads that many.
// A texture goes by value as one word; without that word the call is
// refused, and since the shaders bind the word as an image, a word that is
// not 0 must be the image of a live Image script object.
BUFFER_NATIVE(SetUniform)
{
    K3DRenderBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    KSystem::KString strName;
    args.GetStringAt(strName, 0, L"");
    const int32_t nType = args.GetIntegerAt(1, 0);
    // A negative count turns into a huge unsigned one. With 4-byte elements, -1 asks for
    // 17179869180 bytes, which ArrayArgument rejects, so the call answers false.
    const uint32_t nCount = (uint32_t)args.GetIntegerAt(3, 0);
    // Textures are handled before the general path, because their data is an image word that has
    // to be checked and not a plain run of numbers.
    if (nType == KovaraGL::uniformTexture)
    {
        const uint8_t *pWord = ClassLib::FindStructureArgument(args, 2, 4);
        if (pWord == nullptr)
            return pContext->NewBoolean(false);
        int32_t nUnit = 0;
        std::memcpy(&nUnit, pWord, 4);
        // The check and the engine call both use the local copy nUnit, so the value tested is the
        // value bound. The count argument is ignored for textures; one word is passed.
        if (nUnit != 0 && !ClassLib::IsHeldObjectWord(ClassLib::heldImages, (uint32_t)nUnit))
            return pContext->NewBoolean(false);
        return BooleanOf(pContext, pBuffer->SetCustomShaderUniform(strName.GetTerminatedText(), nType, &nUnit, 1));
    }
    // The element width depends on the uniform type, and the bytes required are the count times
    // this width.
    const uint32_t nWidth = KovaraGL::K3DCustomShader::GetElementSize(nType);
    const uint8_t *pData = ArrayArgument(args, 2, nCount, nWidth);
    // Null data is refused when bytes are needed. With a count or width of 0 there is nothing to
    // read, and the engine decides about the call.
    if (pData == nullptr && (uint64_t)nCount * nWidth != 0)
        return pContext->NewBoolean(false);
    return BooleanOf(pContext, pBuffer->SetCustomShaderUniform(strName.GetTerminatedText(), nType, pData, nCount));
}

BUFFER_NATIVE(ResetUniform)
{
    (void)ppArguments;
    (void)nArguments;
    K3DRenderBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    return pBuffer != nullptr ? BooleanOf(pContext, pBuffer->ResetCustomShaderUniform()) : nullptr;
}

// The environment-mapping record from an EnvMappingParam's members; false
// when its image word is not that of a live Image script object.
bool ReadEnvMapping(VNContext *pContext, VNObject *pValue, KovaraGL::EnvMappingParam &param)
{
    // Starts from a default record, so that matMap keeps its default when the script object offers
    // no matrix of 36 bytes.
    param = KovaraGL::EnvMappingParam();
    // The argument may be a reference to the object, so it is resolved before its members are
    // read.
    VNObject *pObject = pValue != nullptr ? pValue->Dereference() : nullptr;
    int64_t nImage = 0, nType = 0;
    ClassLib::ReadIntegerMember(pContext, pObject, L"pImage", &nImage);
    ClassLib::ReadIntegerMember(pContext, pObject, L"typeMap", &nType);
    // The member holds the image as a 32-bit word, which may look negative as an int; the cast
    // restores its bits. The same word is checked and then turned into the pointer, and 0 gives a
    // null image.
    const uint32_t nImageWord = (uint32_t)nImage;
    if (nImageWord != 0 && !ClassLib::IsHeldObjectWord(ClassLib::heldImages, nImageWord))
        return false;
    param.pImage = reinterpret_cast<KovaraGL::KGLImageObject *>((uintptr_t)nImageWord);
    param.typeMap = (uint32_t)nType;
    // Declared outside the if, so that it lasts while the matrix bytes are being read.
    VNObjectHolder held;
    VNObject *apMatrix[] = {ClassLib::GetMemberObject(pContext, pObject, L"matMap", held)};
    // Wrapping the member in a one-element argument list lets FindStructureArgument apply its size
    // check to it.
    if (const uint8_t *pMatrix = ClassLib::FindStructureArgument(Args(apMatrix, 1), 0, 36))
    {
        float m[9];
        std::memcpy(m, pMatrix, 36);
        param.matMap.m00 = m[0], param.matMap.m01 = m[1], param.matMap.m02 = m[2];
        param.matMap.m10 = m[3], param.matMap.m11 = m[4], param.matMap.m12 = m[5];
        param.matMap.m20 = m[6], param.matMap.m21 = m[7], param.matMap.m22 = m[8];
    }
    return true;
}

// The reverse of ReadEnvMapping, used after a successful get. It fills the script's existing
// object member by member and does nothing when there is no object.
void WriteEnvMapping(VNContext *pContext, VNObject *pValue, const KovaraGL::EnvMappingParam &param)
{
    VNObject *pObject = pValue != nullptr ? pValue->Dereference() : nullptr;
    if (pObject == nullptr)
        return;
    VNContext::QuietScope quiet(pContext);
    // The image goes back as the same 32-bit word that ReadEnvMapping accepts, so a record
    // obtained by a get can be given to a set.
    pObject->SetIntegerMember(pContext, L"pImage", (int32_t)(uintptr_t)param.pImage);
    pObject->SetIntegerMember(pContext, L"typeMap", (int32_t)param.typeMap);
    VNObjectHolder held;
    VNObject *apMatrix[] = {ClassLib::GetMemberObject(pContext, pObject, L"matMap", held)};
    // The matrix is written into the Matrix3D already in matMap. No new one is created, so without
    // 36 bytes there the matrix is left out.
    if (uint8_t *pMatrix = ClassLib::FindStructureArgument(Args(apMatrix, 1), 0, 36))
    {
        const float m[9] = {param.matMap.m00, param.matMap.m01, param.matMap.m02, param.matMap.m10, param.matMap.m11,
                            param.matMap.m12, param.matMap.m20, param.matMap.m21, param.matMap.m22};
        std::memcpy(pMatrix, m, 36);
    }
}

// A context set that names a shader names one a live CustomShader script
// object holds.
bool CheckContextSet(const uint8_t *pData, uint32_t nSize)
{
    // True here means that there is no complete record to examine, not that the call will succeed.
    // Size and pointer go on to the engine, whose result the script sees.
    if (pData == nullptr || nSize < sizeof(KovaraGL::OptionalContextSet))
        return true;
    KovaraGL::OptionalContextSet set;
    // Copied into a local record because the script's bytes need not be aligned for it.
    std::memcpy(&set, pData, sizeof(set));
    const uint32_t nWord = (uint32_t)(uintptr_t)set.pShader;
    return nWord == 0 || ClassLib::IsHeldObjectWord(ClassLib::heldShaders, nWord);
}

// One body serves setOptionalFeature and getOptionalFeature. Environment mapping is exchanged
// through the members of a script object; the other features pass a block of bytes straight to the
// engine.
template <bool Set> BUFFER_NATIVE(OptionalFeature)
{
    K3DRenderBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    const int32_t nFeature = args.GetIntegerAt(0, 0);
    const int32_t nParam = args.GetIntegerAt(1, 0);
    const int32_t nSize = args.GetIntegerAt(3, 0);
    // This branch does not use nSize: the engine is told the size of its own record, whatever the
    // script gave as sizeOfParam2.
    if (nFeature == KovaraGL::featureEnvMap)
    {
        KovaraGL::EnvMappingParam param;
        if (Set && !ReadEnvMapping(pContext, args.GetObjectAt(2), param))
            return pContext->NewBoolean(false);
        if (Set)
            return BooleanOf(pContext, pBuffer->SetOptionalFeature(nFeature, nParam, &param, sizeof(param)));
        // The record is reset so that it has defined contents before the engine fills it.
        param = KovaraGL::EnvMappingParam();
        const int32_t nResult = pBuffer->GetOptionalFeature(nFeature, nParam, &param, sizeof(param));
        // The script's object is updated after success; on failure it keeps its old members.
        if (nResult == 0)
            WriteEnvMapping(pContext, args.GetObjectAt(2), param);
        return BooleanOf(pContext, nResult);
    }
    // A negative size would reach the engine as a huge count.
    if (nSize < 0)
        return pContext->NewBoolean(false);
    uint8_t *pData = ClassLib::FindStructureArgument(args, 2, (uint32_t)nSize);
    // The shader word matters when the engine is to take it over. A get treats the block as
    // output, so its old contents are not checked.
    if (Set && nFeature == KovaraGL::featureContextSet && !CheckContextSet(pData, (uint32_t)nSize))
        return pContext->NewBoolean(false);
    if (Set)
        return BooleanOf(pContext, pBuffer->SetOptionalFeature(nFeature, nParam, pData, (uint32_t)nSize));
    // For a get, pData is the script's own memory and the engine writes its answer there, with
    // nSize as the limit.
    return BooleanOf(pContext, pBuffer->GetOptionalFeature(nFeature, nParam, pData, (uint32_t)nSize));
}

BUFFER_NATIVE(AddPrimitiveList)
{
    K3DRenderBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    // An argument that is not a K3DMaterial gives null, which is passed on as the material.
    KovaraGL::K3DMaterial *pMaterial = KSystem::TypedCast<KovaraGL::K3DMaterial>(args.GetNativeObjectAt(0));
    const uint32_t nFlags = (uint32_t)args.GetIntegerAt(1, 0);
    const int32_t nType = args.GetIntegerAt(2, 0);
    const uint32_t nIndices = (uint32_t)args.GetIntegerAt(3, 0);
    const uint32_t nVertices = (uint32_t)args.GetIntegerAt(4, 0);
    // The four vertex arrays share nVertices: position and normal take 16 bytes a vertex, UV and
    // colour 8. For 3 vertices that is 48, 48, 24 and 24 bytes. An array that is absent or too
    // short becomes null.
    const auto *pVertex = reinterpret_cast<const K3DFloatVector4 *>(ArrayArgument(args, 5, nVertices, 16));
    const auto *pNormal = reinterpret_cast<const K3DFloatVector4 *>(ArrayArgument(args, 6, nVertices, 16));
    const auto *pUV = reinterpret_cast<const K2DFloatVector *>(ArrayArgument(args, 7, nVertices, 8));
    const auto *pColor = reinterpret_cast<const Color3D *>(ArrayArgument(args, 8, nVertices, 8));
    const uint8_t *pIndexBytes = ArrayArgument(args, 9, nIndices, 4);
    // Every later replay reads the vertices the indices name: one out of
    // range is refused here.
    for (uint32_t i = 0; pIndexBytes != nullptr && i < nIndices; i++)
    {
        // Read through memcpy because the script's pointer need not be aligned to 4 bytes.
        uint32_t nIndex = 0;
        std::memcpy(&nIndex, pIndexBytes + 4 * (size_t)i, 4);
        // With 3 vertices the valid indices are 0 to 2, so an index of 3 refuses the whole list
        // before anything is added. With no vertices, any index is refused.
        if (nIndex >= nVertices)
            return pContext->NewBoolean(false);
    }
    return BooleanOf(pContext,
                     pBuffer->AddIndexedPrimitiveList(pMaterial, nFlags, nType, nIndices, nVertices, pVertex, pNormal,
                                                      pUV, pColor, reinterpret_cast<const uint32_t *>(pIndexBytes)));
}

BUFFER_NATIVE(AddVertexBuffer)
{
    K3DRenderBufferInterface *pBuffer = ThisBuffer(pContext, pThis);
    if (pBuffer == nullptr)
        return nullptr;
    Args args(ppArguments, nArguments);
    const uint32_t nFlags = (uint32_t)args.GetIntegerAt(0, 0);
    // The source is argument 1, after the flags. It must be a vertex buffer; the cast gives null
    // for another kind of object.
    auto *pSource = KSystem::TypedCast<KovaraGL::K3DVertexBufferInterface>(args.GetNativeObjectAt(1));
    const int32_t iFirst = args.GetIntegerAt(2, 0);
    // The defaults of 0 and -1 repeat those in the registered signature, so an omitted range and
    // the declared default mean the same.
    const int32_t iEnd = args.GetIntegerAt(3, -1);
    const uint32_t nInstances = (uint32_t)args.GetIntegerAt(4, 0);
    // An instance takes a matrix of 64 bytes and a colour of 8, so 3 instances need 192 and 24
    // bytes. Both arrays may be omitted and are then null.
    const auto *pMatrices = reinterpret_cast<const K4DFloatMatrix *>(ArrayArgument(args, 5, nInstances, 64));
    const auto *pColors = reinterpret_cast<const Color3D *>(ArrayArgument(args, 6, nInstances, 8));
    // The script signature has no material parameter, so the first default material is passed.
    return BooleanOf(pContext, pBuffer->AddVertexBuffer(&KovaraGL::g_defaultMaterials[0], nFlags, pSource, iFirst, iEnd,
                                                        nInstances, pMatrices, pColors));
}

// Builds an integer row, where just the kind, name and value columns matter. It is constexpr so
// that the table can be made from constants.
constexpr MemberRow Constant(const wchar_t *pwszName, int64_t nValue)
{
    return MemberRow{ClassLib::memberInteger, pwszName, nullptr, nullptr, nullptr, 0, nValue, 0, nullptr};
}

// The values are plain numbers, while OptionalFeature compares with the engine's enumerators, so
// featureEnvMap and featureContextSet must stay equal to those. The option values are bits to be
// combined: shading flag and face culling together are 1 | 8 = 9. envMappingTypeMask separates the
// type from the refraction bit: 0x102 & 0xFF is 2, the cube type.
const MemberRow s_aBufferConstants[] = {
    Constant(L"featureSRGB", 0),
    Constant(L"featureEnvMap", 1),
    Constant(L"featureOffsetBorder", 2),
    Constant(L"featureFaceCulling", 3),
    Constant(L"featureDepthMask", 4),
    Constant(L"featureContextSet", 6),
    Constant(L"featureOrderPriority", 7),
    Constant(L"faceCullingDefault", 0),
    Constant(L"faceCullingBack", 1),
    Constant(L"faceCullingFront", 2),
    Constant(L"faceCullingNo", 3),
    Constant(L"depthMaskDefault", 0),
    Constant(L"depthMaskEnable", 1),
    Constant(L"depthMaskNoWrite", 2),
    Constant(L"depthMaskNoWriteGT", 3),
    Constant(L"depthMaskNoTest", 4),
    Constant(L"blendDefault", 0),
    Constant(L"blendProductedSrc", 1),
    Constant(L"blendAdd", 2),
    Constant(L"blendUnproductedSrc", 3),
    Constant(L"blendCopy", 4),
    Constant(L"blendDstMasked", 5),
    Constant(L"blendMulColor", 6),
    Constant(L"envMappingHemisphere", 0),
    Constant(L"envMappingSphere", 1),
    Constant(L"envMappingCube", 2),
    Constant(L"envMappingViewport", 3),
    Constant(L"envMappingTypeMask", 0xFF),
    Constant(L"envMappingRefraction", 0x100),
    Constant(L"optionShadingFlag", 1),
    Constant(L"optionCustomShader", 2),
    Constant(L"optionBorderParam", 4),
    Constant(L"optionFaceCulling", 8),
    Constant(L"optionDepthMask", 0x10),
    Constant(L"optionContextAll", 0xFF),
    Constant(L"primitivePoint", 0),
    Constant(L"primitiveLine", 2),
    Constant(L"primitiveLineStrip", 3),
    Constant(L"primitiveTriangle", 4),
    Constant(L"primitiveTriangleStrip", 5),
    Constant(L"renderFenceOrder", 1),
    Constant(L"renderAutoNormal", 0x100),
    Constant(L"renderAutoColor", 0x200),
    Constant(L"renderAutoTexAxis", 0x400),
    MembersEnd(),
};

// Shared by the append and set rows, since both run PutTransformation and read the same argument
// positions.
#define TRANSFORMATION_PARAMETERS L"Matrix3D mat, Vector3D pos, Color3D color = null, int transparency = 0"
#define FEATURE_PARAMETERS L"int feature, int param1, Uint8Pointer pParam2, int sizeOfParam2"

// Templates are registered once per instantiation, so the script name and the template argument in
// a row must agree. A changed parameter order also means changing the argument indices in the
// native.
const MemberRow s_aBufferMembers[] = {
    Member(ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructBuffer, 0),
    Member(ClassLib::memberProcedure, L"setShadingFlag", nullptr, L"long nShadingMethod", &SetShadingFlag, 0),
    Member(ClassLib::memberMethod, L"getShadingFlag", L"long", L"", &GetShadingFlag, kConst),
    Member(ClassLib::memberProcedure, L"appendMatrixTransformation", nullptr, TRANSFORMATION_PARAMETERS,
           &PutTransformation<true>, 0),
    Member(ClassLib::memberProcedure, L"setMatrixTransformation", nullptr, TRANSFORMATION_PARAMETERS,
           &PutTransformation<false>, 0),
    Member(ClassLib::memberProcedure, L"getMatrixTransformation", nullptr,
           L"Matrix3D mat, Vector3D pos, Color3D color, Uint32Pointer transparency", &GetTransformation, kConst),
    Member(ClassLib::memberProcedure, L"pushTransformation", nullptr, L"", &StackNative<stackPush>, 0),
    Member(ClassLib::memberProcedure, L"popTransformation", nullptr, L"", &StackNative<stackPop>, 0),
    Member(ClassLib::memberProcedure, L"resetTransformation", nullptr, L"", &StackNative<stackReset>, 0),
    Member(ClassLib::memberMethod, L"attachCustomShader", L"boolean", L"CustomShader shader", &AttachShader, 0),
    Member(ClassLib::memberMethod, L"getCustomShader", L"CustomShader", L"", &GetShader, kConst),
    Member(ClassLib::memberMethod, L"setCustomShaderUniform", L"boolean",
           L"String idUniform, int type, Uint8Pointer pData, int count", &SetUniform, 0),
    Member(ClassLib::memberMethod, L"resetCustomShaderUniform", L"boolean", L"", &ResetUniform, 0),
    Member(ClassLib::memberMethod, L"setOptionalFeature", L"boolean", FEATURE_PARAMETERS, &OptionalFeature<true>, 0),
    Member(ClassLib::memberMethod, L"getOptionalFeature", L"boolean", FEATURE_PARAMETERS, &OptionalFeature<false>,
           kConst),
    Member(ClassLib::memberMethod, L"addPrimitiveList", L"boolean",
           L"Material material, int nFlags, int typePrimitive, int countIndex, int countVertex, Vector3D4 vVertex, "
           L"Vector3D4 vNormal, Vector2D vUV, Color3D color, Uint32Pointer pIndex",
           &AddPrimitiveList, 0),
    Member(ClassLib::memberProcedure, L"flush", nullptr, L"", &StackNative<stackFlush>, 0),
    MembersEnd(),
};

// The defaults written here for iFirst, iEnd and nInstancing are repeated as fallbacks in
// AddVertexBuffer and must be kept equal.
const MemberRow s_aVertexBufferMember[] = {
    Member(ClassLib::memberMethod, L"addVertexBuffer", L"boolean",
           L"int nFlags, VertexBuffer vb, int iFirst = 0, int iEnd = -1, int nInstancing = 0, "
           L"Matrix4D pMatrixInstance = null, Color3D pColorInstance = null",
           &AddVertexBuffer, 0),
    MembersEnd(),
};

} // namespace

// The name, the fields and the empty member table go to the base class, which does the rest;
// ReadEnvMapping and WriteEnvMapping look the fields up by these names.
VNRenderBufferClass::EnvMappingParamClass::EnvMappingParamClass(VNClass *pMetaclass)
    : VNFieldStructureClass(pMetaclass, L"EnvMappingParam", s_aEnvMappingFields, s_aNoMembers)
{}

VNRenderBufferClass::EnvMappingParamClass::~EnvMappingParamClass() {}

VNRenderBufferClass::OffsetBorderParamClass::OffsetBorderParamClass(VNClass *pMetaclass)
    : VNFieldStructureClass(pMetaclass, L"OffsetBorderParam", s_aOffsetBorderFields, s_aNoMembers)
{}

VNRenderBufferClass::OffsetBorderParamClass::~OffsetBorderParamClass() {}

// The field table refers to RenderBuffer::OffsetBorderParam by name, so that structure has to be
// registered before this one is laid out.
VNRenderBufferClass::OptionalContextSetClass::OptionalContextSetClass(VNClass *pMetaclass)
    : VNFieldStructureClass(pMetaclass, L"OptionalContextSet", s_aContextSetFields, s_aNoMembers)
{}

VNRenderBufferClass::OptionalContextSetClass::~OptionalContextSetClass() {}

VNRenderBufferClass::VNRenderBufferClass(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, c_wszRenderBuffer)
{}

VNRenderBufferClass::~VNRenderBufferClass() {}

void VNRenderBufferClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    VNClass *pMetaclass = pContext->GetClassAt(VNContext::classClass);
    // Each structure is laid out (the context set rounded up to its
    // alignment of 8, the engine record's 56 bytes) before the next uses it.
    const struct
    {
        // Must equal the name the class passes to its own constructor, as the nested class is
        // registered under this one.
        const wchar_t *m_pwszName;
        VNClass *m_pClass;
    } aNested[] = {{L"EnvMappingParam", new EnvMappingParamClass(pMetaclass)},
                   {L"OffsetBorderParam", new OffsetBorderParamClass(pMetaclass)},
                   {L"OptionalContextSet", new OptionalContextSetClass(pMetaclass)}};
    // Registration and layout alternate. OptionalContextSet needs the 12 bytes of
    // OffsetBorderParam, so that entry stands before it in the array; swapping them would ask for
    // a size not yet known.
    for (const auto &nested : aNested)
    {
        ClassLib::DefineNestedClass(pContext, this, nested.m_pwszName, nested.m_pClass);
        nested.m_pClass->FinishLayout(pContext);
    }
    // The structures are already registered at this point, and the constants go in before the
    // methods.
    ClassLib::DefineMemberRows(pContext, this, s_aBufferConstants);
    ClassLib::DefineMemberRows(pContext, this, s_aBufferMembers);
    ClassLib::DefineMemberRows(pContext, this, s_aVertexBufferMember);
}

// Tests for the interface and not for K3DVertexBuffer, the type the script constructor makes, so
// other engine buffers can be wrapped as RenderBuffer too.
bool VNRenderBufferClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<K3DRenderBufferInterface>(pObject) != nullptr;
}

// The nested classes are created later, in DefineMembers, which needs a context; here just the
// outer class is made and returned as a raw pointer.
VNClass *MakeRenderBufferClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNRenderBufferClass(pMetaclass);
}

} // namespace Velnor
