// The native class VirtualInput over the engine's virtual input
// (KovaraGL::KGLVirtualInput): keyboard, mouse and joystick input turned
// into device-neutral events, remapped through a filter table and an input
// map, queued with commands for scripts to fetch.  Its plain nested classes
// VirtualInput.InputEvent and VirtualInput.Command carry the queue records.
#pragma once

#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"
#include "win32/kovaraglx/sprite/kglx_virtual_input.h"

namespace Velnor {

class NSL_EXPORT VNVirtualInputClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNVirtualInputClass)

public:
    // typeDevice, numDevice, codeKey (0) and strCommand ("").
    class NSL_EXPORT InputEventClass : public VNClass
    {
        NSL_DECLARE_RUNTIME_CLASS(InputEventClass)

    public:
        explicit InputEventClass(VNClass *pMetaclass);
        virtual ~InputEventClass();
        void DefineMembers(VNContext *pContext) override;
    };

    // strFullID, strID (""), nParam, nCode, nPriority (0), fOverwritable
    // (false), and the texts of the engine's standard commands.
    class NSL_EXPORT CommandClass : public VNClass
    {
        NSL_DECLARE_RUNTIME_CLASS(CommandClass)

    public:
        explicit CommandClass(VNClass *pMetaclass);
        virtual ~CommandClass();
        void DefineMembers(VNContext *pContext) override;
    };

    explicit VNVirtualInputClass(VNClass *pMetaclass);
    virtual ~VNVirtualInputClass();

    // InputEvent, Command, the constants, the template, "<init>", then the
    // methods.
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;

    // A script event read by member name: typeDevice's low 32 bits,
    // numDevice and codeKey as 64-bit integers (missing or inconvertible:
    // 0), strCommand as text (missing: empty).
    static void ReadInputEvent(VNContext *pContext, VNObject *pObject, KovaraGL::KGLVirtualInput::InputEvent &event);
    static void WriteInputEvent(VNContext *pContext, VNObject *pObject,
                                const KovaraGL::KGLVirtualInput::InputEvent &event);
    static void WriteCommand(VNContext *pContext, VNObject *pObject, const KovaraGL::KGLVirtualInput::Command &command);
};

VNClass *MakeVirtualInputClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
