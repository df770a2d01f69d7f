// The run-time classes of the effector doubles and their log text.
#include "tests/support/threed_items/effector_doubles.h"

#include <cstdarg>

// Supplies the run-time class definitions the three stubs declare in their class bodies, and the
// printf-style formatter that builds their log lines.
NSL_IMPLEMENT_RUNTIME_CLASS(effector_test::DelayLightStub, effector_test::PlainShader,
                            KovaraGL::K3DDelayLightShaderInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(effector_test::SamplerStub, effector_test::PlainShader, KovaraGL::K3DSSGISamplerInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(effector_test::ComposerStub, effector_test::PlainShader, KovaraGL::K3DSSGIComposerInterface)

namespace effector_test {

std::string Text(const char *pszFormat, ...)
{
    char text[256];
    va_list args;
    va_start(args, pszFormat);
    // The size passed bounds the write, so longer text is cut to 255 characters and still
    // terminated.
    std::vsnprintf(text, sizeof(text), pszFormat, args);
    va_end(args);
    return text;
}

} // namespace effector_test
