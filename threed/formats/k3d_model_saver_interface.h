// KovaraGL::K3DModelSaverInterface: what writes a model buffer in one model
// file format, and the choice of the saver by MIME type.
//
// A saver lives for one SaveModel call; the caller deletes it.  A creation
// hook, when set, is asked first; without one the XML saver or the
// standard binary saver is made.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_object.h"

#include <cstdint>

namespace KSystem {
class KFileInterface;
}

namespace KovaraGL {

class K3DModelBuffer;

class NSL_EXPORT K3DModelSaverInterface : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DModelSaverInterface)

public:
    typedef K3DModelSaverInterface *(*SaverCreator)();

    K3DModelSaverInterface() {}
    virtual ~K3DModelSaverInterface();

    // False here.
    virtual bool IsSupportedMIMEType(const wchar_t *pwszMIMEType);
    // How texture images are stored; options, when given, two 32-bit
    // values.  0 accepted; -1 here.
    virtual int SetImageFormat(const wchar_t *pwszMIMEType, const wchar_t *pwszFileExtension, const uint32_t *pOptions);
    // Writes the model to the open, writable file; 0 success.
    virtual int SaveModel(KSystem::KFileInterface *pFile, K3DModelBuffer &model) = 0;

    // "application/x-xmlmdf" (case-blind) chooses the XML saver; any other
    // type, and none, the standard binary saver.
    static bool IsXMLSaverMIMEType(const wchar_t *pwszMIMEType);
    static K3DModelSaverInterface *CreateSaverFromMIMEType(const wchar_t *pwszMIMEType);
    // Installs the creation hook of the XML or the standard saver (null
    // removes it); the one it replaces.
    static SaverCreator SetSaverCreator(bool bXML, SaverCreator creator);
    // The XML saver's image file extension: ".png" for "image/png", ".jpg"
    // for "image/jpg" and "image/jpeg", ".qdi" for any other (or none).
    static const wchar_t *ImageExtensionForMIMEType(const wchar_t *pwszMIMEType);
};

} // namespace KovaraGL
