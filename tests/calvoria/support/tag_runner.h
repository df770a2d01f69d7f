// Runs scenario tags straight through a processor's handlers, for the
// processor tests.
#pragma once

#include "common/calvoria/cgl_code.h"
#include "common/calvoria/cgl_lumic_processor.h"

#include <gtest/gtest.h>

#include <string>

namespace CalvoriaTest {

// Runs each element of the text (wrapped in one root) through the handler
// the processor finds for its tag, in order, on the thread; the last
// result (0 for none).  A tag without a handler fails the test.
inline int RunTags(CalvoriaGL::CGLLumicProcessor &processor, CalvoriaGL::CGLThread *pThread,
                   const std::wstring &strXml)
{
    using namespace CalvoriaGL;
    CGLCode root;
    EXPECT_EQ(0, root.ParseText((L"<r>" + strXml + L"</r>").c_str(), nullptr)) << strXml;
    CGLCode *pList = root.GetCodeAt(0);
    int nResult = 0;
    for (uint32_t i = 0; pList != nullptr && i < pList->GetChildCount(); ++i)
    {
        CGLCode *pCode = pList->GetCodeAt(i);
        if (pCode == nullptr || pCode->GetNodeType() != KSystem::KXMLDocument::nodeElement)
            continue;
        CGLTagHandler pfnHandler = processor.FindTagHandler(CGLTextOf(pCode->GetTag()));
        EXPECT_NE(nullptr, pfnHandler) << CGLTextOf(pCode->GetTag());
        if (pfnHandler != nullptr)
            nResult = pfnHandler(&processor, pThread, pCode);
    }
    return nResult;
}

} // namespace CalvoriaTest
