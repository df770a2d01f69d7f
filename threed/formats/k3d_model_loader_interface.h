// KovaraGL::K3DModelLoaderInterface: what reads one model file format into
// a model buffer, and the factory that makes the loader of a format.
//
// A loader lives for one LoadModel call; the caller deletes it.  The
// factory answers null for an index whose loader is not built in (and for
// a failed allocation); a creation hook per index, when set, is asked
// first.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_object.h"

#include <cstdint>

namespace KSystem {
class KFileInterface;
}

namespace KovaraGL {

class K3DModelBuffer;

class NSL_EXPORT K3DModelLoaderInterface : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DModelLoaderInterface)

public:
    typedef K3DModelLoaderInterface *(*LoaderCreator)();

    K3DModelLoaderInterface() {}
    virtual ~K3DModelLoaderInterface();

    // The extension without its dot; both false here.
    virtual bool IsSupportedExtension(const wchar_t *pwszExtension);
    virtual bool IsSupportedMIMEType(const wchar_t *pwszMIMEType);
    // Fills the model from the open file at its start; 0 success.
    virtual int LoadModel(K3DModelBuffer &model, KSystem::KFileInterface *pFile) = 0;

    // A new loader of the format table's index (0 standard, 1 XML, 2 older
    // binary, 3 glTF), or null.
    static K3DModelLoaderInterface *CreateLoader(int32_t index);
    // Installs the creation hook of an index (null removes it); the one it
    // replaces, null for an index outside the table.
    static LoaderCreator SetLoaderCreator(int32_t index, LoaderCreator creator);
    // The loader of the first table row holding the extension (or the MIME
    // type), case-blind; null when none does.
    static K3DModelLoaderInterface *CreateLoaderFromExtension(const wchar_t *pwszExtension);
    static K3DModelLoaderInterface *CreateLoaderFromMIMEType(const wchar_t *pwszMIMEType);
    // By the extension of the path's file name: the text after its last
    // '.', the file name being what follows the last '/' or '\'.
    static K3DModelLoaderInterface *CreateLoaderForPath(const wchar_t *pwszPath);
};

} // namespace KovaraGL
