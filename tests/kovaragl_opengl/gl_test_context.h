// The OpenGL context the tests draw in: one hidden CS_OWNDC window with a
// WGL context, shared by every test of the executable.
#pragma once

namespace GLTest {

// Makes the shared context current on the calling thread, creating the
// window and the context on first use; false (with the reason in the
// failure message of the caller's ASSERT) when OpenGL is not available.
bool MakeContextCurrent();

// Why the last MakeContextCurrent failed.
const char *ContextFailure();

} // namespace GLTest
