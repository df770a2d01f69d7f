// Velnor::VNDialogClass, the class object of the script class Dialog (based
// on Window): a modal dialog built from Dialog.ElementInfo descriptions,
// run with overridable onInitDialog, onCancel and onItemCallback handlers,
// its element values read and set by id; and its static message boxes and
// folder, open-file and save-file choosers.  The engine object behind a
// Dialog value is a Velnor::VNDialogWindow.
#pragma once

#include "velnor/vn_class.h"

namespace Velnor {

class VNDialogWindow;

class NSL_EXPORT VNDialogClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNDialogClass)

public:
    // "ElementInfo" (reached as "Dialog.ElementInfo"): strID, type, nFlags,
    // optFlags, nMinWidth, strText, nValue, minRange and maxRange.
    class NSL_EXPORT ElementInfoClass : public VNClass
    {
        NSL_DECLARE_RUNTIME_CLASS(ElementInfoClass)

    public:
        explicit ElementInfoClass(VNClass *pMetaclass);
        virtual ~ElementInfoClass();
        void DefineMembers(VNContext *pContext) override;
    };

    explicit VNDialogClass(VNClass *pMetaclass);
    virtual ~VNDialogClass();
    // Based on Window.
    void Define(VNContext *pContext) override;
    void DefineMembers(VNContext *pContext) override;
    // True for a dialog window.
    bool IsNativeOfClass(NSLObject *pObject) override;
    // The dialog window a value holds, or null without raising.
    static VNDialogWindow *GetDialogWindow(VNObject *pValue);
};

} // namespace Velnor
