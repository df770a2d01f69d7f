// The font, joystick and vibrator wrappers and the clipboard natives.
//
// Each wrapper is the engine object itself (it derives from Object and the
// engine class), so a cast to the engine class gives the object's own
// engine part.
//
// FontObject keeps the style it was last given and saves it; a restore
// selects the font again only when a style had been set.
//
// JoyStickObject keeps the window and mask of the capture it was last
// asked for and saves them; the pass after a restore captures again for the
// window then back at its handle.  A capture that the window's UI thread
// has not run within its wait holds a use on the object until it has, so
// releasing the object meanwhile never leaves the procedure without it.
//
// VibratorObject only keeps its last pattern: no device vibrates here.
//
// A record argument at the address 0 answers the native's pointer text;
// GetMetrics passes a glyph buffer that does not translate for its size as
// none (size 0), so that only the metrics are filled.
#pragma once

#include "common/kovaragl/kgl_font.h"
#include "common/kovara/ksys_string.h"
#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"
#include "win32/kovaragl/window/kgl_joystick.h"
#include "win32/kovaragl/window/kgl_vibrator.h"

namespace NXSKovara2 {

class NSL_EXPORT FontObject : public Object, public KovaraGL::KGLFont
{
    NSL_DECLARE_INTERFACE_CLASS(FontObject)

public:
    enum : uint32_t
    {
        // Saved face names longer than this are refused.
        MaxSavedFaceUnits = 1024,
    };

    FontObject();
    ~FontObject() override;

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;
    const wchar_t *GetVMClassName() override;

    // Records the style (with a copy of its face), then selects the font.
    int CreateFont(const KovaraGL::KGLFontStyle &style) override;

    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                  NXSKovara2Processor::Context *pContext) override;
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;

    bool IsStyleSet() const { return m_bStyleSet; }

private:
    bool m_bStyleSet;
    uint32_t m_nStyles;
    int32_t m_nSize;
    KSystem::KString m_strFace;
};

class NSL_EXPORT JoyStickObject : public Object, public KovaraGL::UI::KGLJoyStick
{
    NSL_DECLARE_RUNTIME_CLASS(JoyStickObject)

public:
    JoyStickObject();
    ~JoyStickObject() override;

    const wchar_t *GetVMClassName() override;

    // Records the window's handle and the mask (a null window clears the
    // handle and gives 1), then captures as the joystick does.
    int BeginCapture(KovaraGL::KGLAbstractWindow *pWindow, uint32_t maskDevices) override;
    // Clears the recorded handle, then releases as the joystick does.
    int ReleaseCapture(KovaraGL::KGLAbstractWindow *pWindow) override;

    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                  NXSKovara2Processor::Context *pContext) override;
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;
    // Captures again for the restored window (when it is one): that
    // status, or 0 when nothing was begun.
    int AttachVM(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;

    ObjectHandle GetWindowHandle() const { return m_hWindow; }
    uint32_t GetCaptureMask() const { return m_nMask; }

private:
    ObjectHandle m_hWindow;
    uint32_t m_nMask;
};

class NSL_EXPORT VibratorObject : public Object, public KovaraGL::UI::KGLVibrator
{
    NSL_DECLARE_RUNTIME_CLASS(VibratorObject)

public:
    VibratorObject();
    ~VibratorObject() override;

    const wchar_t *GetVMClassName() override;
};

} // namespace NXSKovara2
