// The progress dialog as a VM object: ProgressiveDialogObject is itself a
// progress dialog (KSystem::KProgressiveDialog), closed until Create, open
// until Close, and able to open again; releasing it closes an open dialog.
// It saves nothing.
#pragma once

#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"
#include "win32/kovara/ksys_progressive_dialog.h"

namespace NXSKovara2 {

class NSL_EXPORT ProgressiveDialogObject : public Object, public KSystem::KProgressiveDialog
{
    NSL_DECLARE_RUNTIME_CLASS(ProgressiveDialogObject)

public:
    ProgressiveDialogObject();
    ~ProgressiveDialogObject() override;

    const wchar_t *GetVMClassName() override;
};

} // namespace NXSKovara2
