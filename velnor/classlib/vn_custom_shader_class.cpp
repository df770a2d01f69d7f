/*
 * Wraps engine shaders as script objects and keeps a shared list of the wrappers that are alive. A
 * wrapper enters the heldShaders list in either of its constructors and leaves it in its
 * destructor, so the list follows object lifetime without help from callers. The class object sets
 * up the template and the uniform constants, and two static functions convert between an engine
 * shader and its script value.
 */
#include "velnor/classlib/vn_custom_shader_class.h"

#include "threed/model/k3d_custom_shader.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/classlib/vn_held_objects.h"
#include "velnor/vn_context.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNCustomShaderClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNCustomShaderClass::ShaderObject, Velnor::VNNativeObject)

namespace Velnor {

namespace {

using ClassLib::MemberRow;
using KovaraGL::K3DCustomShader;

const wchar_t c_wszCustomShader[] = L"CustomShader";

// Fills only the kind, the name and the integer of a row; the other columns stay null or zero, as
// a constant has no native or parameters.
constexpr MemberRow Constant(const wchar_t *pwszName, int64_t nValue)
{
    return MemberRow{ClassLib::memberInteger, pwszName, nullptr, nullptr, nullptr, 0, nValue, 0, nullptr};
}

const MemberRow s_aShaderConstants[] = {
    Constant(L"uniformInt", K3DCustomShader::typeInt),         Constant(L"uniformFloat", K3DCustomShader::typeFloat),
    Constant(L"uniformVector2D", K3DCustomShader::typeVec2),   Constant(L"uniformVector3D", K3DCustomShader::typeVec3),
    Constant(L"uniformVector4D", K3DCustomShader::typeVec4),   Constant(L"uniformMatrix2x2", K3DCustomShader::typeMat2),
    Constant(L"uniformMatrix3x3", K3DCustomShader::typeMat3),  Constant(L"uniformMatrix4x4", K3DCustomShader::typeMat4),
    Constant(L"uniformTexture", K3DCustomShader::typeSampler), ClassLib::MembersEnd(),
};

} // namespace

VNCustomShaderClass::ShaderObject::ShaderObject(KSystem::KObject *pObject, VNClass *pClass)
    : VNNativeObject(pObject, pClass)
{
    ClassLib::AddHeldObject(ClassLib::heldShaders, this);
}

// The copy has to enter itself: the base copy constructor knows nothing of the list, and the
// destructor removes this object however it was built.
VNCustomShaderClass::ShaderObject::ShaderObject(const ShaderObject &source) : VNNativeObject(source)
{
    ClassLib::AddHeldObject(ClassLib::heldShaders, this);
}

VNCustomShaderClass::ShaderObject::~ShaderObject()
{
    ClassLib::RemoveHeldObject(ClassLib::heldShaders, this);
}

VNObject *VNCustomShaderClass::ShaderObject::Clone(VNContext *pContext)
{
    // Creating a ShaderObject here, not a plain VNNativeObject, keeps the clone's type and puts it
    // on the held list. CloneDeep differs only in the flag passed to CopyMembersInto.
    return CopyMembersInto(pContext, new ShaderObject(*this), false);
}

VNObject *VNCustomShaderClass::ShaderObject::CloneDeep(VNContext *pContext)
{
    return CopyMembersInto(pContext, new ShaderObject(*this), true);
}

VNCustomShaderClass::VNCustomShaderClass(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, c_wszCustomShader)
{}

VNCustomShaderClass::~VNCustomShaderClass() {}

void VNCustomShaderClass::DefineMembers(VNContext *pContext)
{
    // The template holds a null engine object, yet its constructor registers it like any other
    // wrapper, so an entry in the held list does not imply a shader.
    SetPrototypeInstance(new ShaderObject(nullptr, this));
    ClassLib::DefineMemberRows(pContext, this, s_aShaderConstants);
}

bool VNCustomShaderClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<K3DCustomShader>(pObject) != nullptr;
}

VNObject *VNCustomShaderClass::NewShaderReference(VNContext *pContext, K3DCustomShader *pShader)
{
    // Both pointers are tested before FindClass is called, so a null context gives null instead of
    // a crash. The class is looked up by name in the given context, and nothing is raised here
    // when it is not found.
    VNClass *pClass = pShader != nullptr && pContext != nullptr ? pContext->FindClass(c_wszCustomShader) : nullptr;
    return pClass != nullptr ? new ShaderObject(pShader, pClass) : nullptr;
}

K3DCustomShader *VNCustomShaderClass::GetShaderObject(VNObject *pValue)
{
    // A value holding some other kind of engine object fails the cast and gives null, so callers
    // must test the result.
    return KSystem::TypedCast<K3DCustomShader>(VNNativeObject::GetNativeObject(pValue));
}

VNClass *MakeCustomShaderClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNCustomShaderClass(pMetaclass);
}

} // namespace Velnor
