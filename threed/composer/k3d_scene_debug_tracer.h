// KovaraGL::K3DSceneDebugTracer: a parser-error sink that hands script
// parse errors to an editor's host: one structured call with the source
// position, then one formatted text.  Without a target it ignores them.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_parser_error.h"
#include "threed/composer/k3d_composition.h"

namespace KovaraGL {

class NSL_EXPORT K3DSceneDebugTracer : public KSystem::KParserErrorInterface
{
public:
    explicit K3DSceneDebugTracer(K3DSceneComposer::HostInterface *pTarget) : m_pTarget(pTarget) {}

    void OnError(KSystem::KStringParser *pParser, const wchar_t *pwszMessage) override;
    void OnWarning(KSystem::KStringParser *pParser, const wchar_t *pwszMessage) override;

private:
    void Report(KSystem::KStringParser *pParser, const wchar_t *pwszMessage, bool fError);

    K3DSceneComposer::HostInterface *m_pTarget;
};

} // namespace KovaraGL
