// KSystem::KProgressiveUserInterface: how long operations (downloads and
// updates of online files, installers, scripts) report their progress: a
// caption, a message line, a progress bar, a cancel request and message
// boxes over the progress display.
#pragma once

#include "base/nsl_object.h"

namespace KSystem {

class NSL_EXPORT KProgressiveUserInterface : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KProgressiveUserInterface)

public:
    // Shows the progress display: 0, or 1 when it cannot be shown.
    virtual int Create() = 0;
    // Takes it away (nothing when it is not shown).
    virtual void Close() = 0;
    // The title and the message line; 0.
    virtual int SetCaption(const wchar_t *pwszText) = 0;
    virtual int SetMessage(const wchar_t *pwszText) = 0;
    // Shows position out of total: 0, or 1 when nothing is shown.
    virtual int SetStatus(uint32_t nPosition, uint32_t nTotal) = 0;
    // The user asked to cancel.
    virtual bool IsCanceled() = 0;
    // A message box of the kinds and results of KSystem::ShowMessageBox.
    virtual int MessageBox(const wchar_t *pwszText, const wchar_t *pwszCaption, int nKind) = 0;
};

} // namespace KSystem
