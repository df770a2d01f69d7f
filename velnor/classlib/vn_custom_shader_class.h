// The native class CustomShader: the script handle of an engine shader
// (KovaraGL::K3DCustomShader), with the uniform kinds as constants, and the
// routine through which other classes hand a shader to a script.
#pragma once

#include "velnor/vn_native_object.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

namespace KovaraGL {
class K3DCustomShader;
} // namespace KovaraGL

namespace Velnor {

class NSL_EXPORT VNCustomShaderClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNCustomShaderClass)

public:
    // The script object of the class: while it lives, the shader it holds
    // counts as one a script may name by its word (a context set's
    // "pShader").
    class NSL_EXPORT ShaderObject : public VNNativeObject
    {
        NSL_DECLARE_RUNTIME_CLASS(ShaderObject)

    public:
        ShaderObject(KSystem::KObject *pObject, VNClass *pClass);
        ShaderObject(const ShaderObject &source);
        virtual ~ShaderObject();
        ShaderObject &operator=(const ShaderObject &) = delete;

        VNObject *Clone(VNContext *pContext) override;
        VNObject *CloneDeep(VNContext *pContext) override;
    };

    explicit VNCustomShaderClass(VNClass *pMetaclass);
    virtual ~VNCustomShaderClass();

    // The template and the nine uniform constants.
    void DefineMembers(VNContext *pContext) override;
    // A K3DCustomShader or any subclass.
    bool IsNativeOfClass(NSLObject *pObject) override;

    // A new CustomShader script object referring to (not owning) the
    // shader; null for a null shader or without the class.
    static VNObject *NewShaderReference(VNContext *pContext, KovaraGL::K3DCustomShader *pShader);
    // The shader a script value holds (an owning holder unwrapped), or null.
    static KovaraGL::K3DCustomShader *GetShaderObject(VNObject *pValue);
};

VNClass *MakeCustomShaderClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
