// CalvoriaGL::CGLLumicCoreProcessor: the control tags of scenarios.
//
// Conditional and looping blocks, jumps and calls within and across
// modules, returns, threads, waits, skip permissions, interrupt control,
// script evaluation and tracing.  The processor has no state of its own:
// wait state lives in the thread's local storage ("wait" and "timer"), so
// it is saved with the thread.  Its tags come from the core list, whose 22
// records the registration table pushes before the program's main code
// runs; it saves an empty element named "core".
#pragma once

#include "common/calvoria/cgl_lumic_processor.h"

namespace CalvoriaGL {

class NSL_EXPORT CGLLumicCoreProcessor : public CGLLumicFuncProcessor
{
    NSL_DECLARE_DYNCREATE_CLASS(CGLLumicCoreProcessor)

public:
    enum : uint32_t
    {
        tagCount = 22,
    };

    // Built from the core list under the name "core".
    CGLLumicCoreProcessor();
    virtual ~CGLLumicCoreProcessor();
    static NSLObject *CreateObject();

    int SaveState(KSystem::KXMLDocument *pElement, CGLKernel *pKernel) override;
    int RestoreState(KSystem::KXMLDocument *pElement, CGLKernel *pKernel) override;
    int OnRestored(CGLKernel *pKernel) override;

    // Enters the element's block of the current module: 2 after PushFrame
    // (advance) and SetPosition (block, 0, flags); without a current block
    // 1; without a block of the element 1 for a non-zero advance, else 2.
    static int EnterBlock(CGLThread *pThread, CGLCode *pCode, uint32_t nAdvance, uint32_t nFlags);

    // The records in the order they are pushed ("jump" first, "nop" last).
    static CGLTagRecord s_aTagRecords[tagCount];
    // The core list's head.
    static CGLTagRecord *s_pTagList;
    // Flag names of "flags" attributes.
    static const KSystem::KXMLDocument::EnumEntry s_skipFlagNames[];
};

} // namespace CalvoriaGL
