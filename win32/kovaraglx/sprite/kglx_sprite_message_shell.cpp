// The message sprite's way to the shell: a link target handed to the shell's
// "open" verb as a URL, without program, parameters or directory.
#include "common/kovaraglx/sprite/kglx_sprite_message.h"

#include "win32/kovara/ksys_shell.h"

namespace KovaraGL {

int KGLSpriteMessage::OpenLinkWithShell(const wchar_t *pwszURL)
{
    if (pwszURL == nullptr || pwszURL[0] == 0)
        return 1;
    return KSystem::OpenShellFile(pwszURL, nullptr, nullptr, 0, nullptr);
}

} // namespace KovaraGL
