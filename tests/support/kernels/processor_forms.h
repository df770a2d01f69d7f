// Runs a test body under each processor flag word the kernels choose their
// forms by (none, MMX, MMX+SSE, MMX+SSE+SSE2), then restores the word.
#pragma once

#include "base/nsl_processor.h"
#include "base/qvx_library.h"

#include <cstdint>
#include <gtest/gtest.h>

inline constexpr uint32_t kProcessorForms[] = {0, 0x02, 0x0A, 0x1A};

// Sets the flag word exactly, 0 included (qvxEnableProcessorType(0) would
// detect the processor afresh).
inline void SetProcessorWord(uint32_t word)
{
    qvxEnableProcessorType(word | 0x1);
    if ((word & 0x1) == 0)
        qvxDisableProcessorType(0x1);
}

template <typename Body> void ForEachProcessorForm(Body body)
{
    const uint32_t saved = nglGetProcessorType();
    for (uint32_t form : kProcessorForms)
    {
        SetProcessorWord(form);
        SCOPED_TRACE(testing::Message() << "processor word 0x" << std::hex << form);
        body(form);
    }
    SetProcessorWord(saved);
}
