// The native class RenderDevice: script objects referring to an engine render
// device (KovaraGL::K3DRenderDevice), or to a window whose device it is.  It
// runs script procedures on the render thread, commits and releases device
// memory, makes render contexts and builds, finds and removes custom
// shaders.  Nested: ShaderDesc (a shader descriptor read from XML),
// DefaultShaderId (the ids of the built-in shaders) and the exception class
// BuildShaderException.
//
// The built-in shaders are the device's own defaults: they are never
// removed, and any other shader is removed on the render thread (its GL
// names released first), where no draw can be using it.
#pragma once

#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

namespace KovaraGL {
class K3DRenderDevice;
} // namespace KovaraGL

namespace Velnor {

class NSL_EXPORT VNRenderDeviceClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNRenderDeviceClass)

public:
    class NSL_EXPORT ShaderDescClass : public RGenericNativeObjectClass
    {
        NSL_DECLARE_RUNTIME_CLASS(ShaderDescClass)

    public:
        explicit ShaderDescClass(VNClass *pMetaclass);
        virtual ~ShaderDescClass();
        void DefineMembers(VNContext *pContext) override;
        bool IsNativeOfClass(NSLObject *pObject) override;
    };

    class NSL_EXPORT DefaultShaderIdClass : public VNClass
    {
        NSL_DECLARE_RUNTIME_CLASS(DefaultShaderIdClass)

    public:
        explicit DefaultShaderIdClass(VNClass *pMetaclass);
        virtual ~DefaultShaderIdClass();
        void DefineMembers(VNContext *pContext) override;
    };

    explicit VNRenderDeviceClass(VNClass *pMetaclass);
    virtual ~VNRenderDeviceClass();

    // The nested classes, the priority constants, the members.
    void DefineMembers(VNContext *pContext) override;
    // A render device, or a window that answers one.
    bool IsNativeOfClass(NSLObject *pObject) override;

    // The device of an engine object (the device itself or a window's);
    // null for anything else.
    static KovaraGL::K3DRenderDevice *DeviceOf(KSystem::KObject *pObject);
    // True for the ids of the device's built-in shaders.
    static bool IsBuiltinShaderId(const wchar_t *pwszId);

    VNClass *GetBuildShaderException() const { return m_pBuildShaderException; }

private:
    VNClass *m_pBuildShaderException;
};

// The class maker handed to VNVirtualMachine::SetRenderDeviceMaker.
VNClass *MakeRenderDeviceClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
