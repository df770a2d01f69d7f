// CalvoriaGL::CGLObject: the serialisable root of the scenario runtime's
// threads, processors and kernel.
//
// Saved form in a file (little-endian): a 32-bit byte count n, then n bytes
// of UTF-8 text holding one XML element (no declaration) whose tag is the
// object's run-time class name and whose attributes and children are those
// SaveState writes.  A count above maxSavedBytes, or above what a seekable
// stream still holds, is refused before anything is allocated.
#pragma once

#include "common/kovaragl/kgl_object.h"

namespace KSystem {
class KXMLDocument;
} // namespace KSystem

namespace CalvoriaGL {

class CGLKernel;

class NSL_EXPORT CGLObject : public KovaraGL::KGLObject
{
    NSL_DECLARE_RUNTIME_CLASS(CGLObject)

public:
    enum : uint32_t
    {
        maxSavedBytes = 64u * 1024u * 1024u,
    };

    CGLObject() {}
    virtual ~CGLObject();

    // The element SaveState fills, framed as above; the result of SaveState
    // (the bytes are written whatever it is), or 1 on a short write.
    int SaveObject(KSystem::KFileInterface *pFile) override;
    // 0 restored; 1 on a short read, a refused count or text that does not
    // parse into an element (nothing restored); else RestoreState's result.
    int LoadObject(KSystem::KFileInterface *pFile) override;
    // OnRestored with GetKernel.
    int OnLoaded() override;

    virtual CGLKernel *GetKernel() = 0;
    virtual int SaveState(KSystem::KXMLDocument *pElement, CGLKernel *pKernel) = 0;
    virtual int RestoreState(KSystem::KXMLDocument *pElement, CGLKernel *pKernel) = 0;
    virtual int OnRestored(CGLKernel *pKernel) = 0;
};

} // namespace CalvoriaGL
