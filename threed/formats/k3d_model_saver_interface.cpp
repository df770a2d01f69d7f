// The saver interface's defaults and the choice of a saver.
#include "threed/formats/k3d_model_saver_interface.h"

#include "common/kovara/ksys_string.h"
#include "threed/formats/k3d_std_model_saver.h"
#include "threed/formats/k3d_std_xml_model_saver.h"

#include <atomic>

// Chooses the object that writes a model from a MIME type. CreateSaverFromMIMEType reduces the
// type to XML or standard, asks the creation hook of that kind, and makes the built-in saver if no
// hook is set. The two hooks are shared by the whole process and held in atomics, so they can be
// replaced while savers are being created.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DModelSaverInterface, NSLObject)

namespace KovaraGL {

namespace {

// [0] the standard binary saver, [1] the XML saver.
std::atomic<K3DModelSaverInterface::SaverCreator> s_creators[2] = {};

// A null type matches nothing, which sends it to the default of each caller.
bool SameType(const wchar_t *pwszType, const wchar_t *pwszKnown)
{
    return pwszType != nullptr && KSystem::KString::CompareNoCaseText(pwszType, pwszKnown) == 0;
}

} // namespace

K3DModelSaverInterface::~K3DModelSaverInterface() {}

bool K3DModelSaverInterface::IsSupportedMIMEType(const wchar_t *)
{
    return false;
}

int K3DModelSaverInterface::SetImageFormat(const wchar_t *, const wchar_t *, const uint32_t *)
{
    return -1;
}

bool K3DModelSaverInterface::IsXMLSaverMIMEType(const wchar_t *pwszMIMEType)
{
    return SameType(pwszMIMEType, L"application/x-xmlmdf");
}

K3DModelSaverInterface *K3DModelSaverInterface::CreateSaverFromMIMEType(const wchar_t *pwszMIMEType)
{
    // The built-in savers are made here as each format is supported.
    const bool bXML = IsXMLSaverMIMEType(pwszMIMEType);
    // Loaded once, so the hook tested is the hook called. Its result is final: a null from it is
    // not replaced by a built-in saver.
    const SaverCreator creator = s_creators[bXML ? 1 : 0].load();
    if (creator != nullptr)
        return creator();
    if (bXML)
        return new K3DStdXMLModelSaver;
    return new K3DStdModelSaver;
}

K3DModelSaverInterface::SaverCreator K3DModelSaverInterface::SetSaverCreator(bool bXML, SaverCreator creator)
{
    return s_creators[bXML ? 1 : 0].exchange(creator);
}

const wchar_t *K3DModelSaverInterface::ImageExtensionForMIMEType(const wchar_t *pwszMIMEType)
{
    if (SameType(pwszMIMEType, L"image/png"))
        return L".png";
    if (SameType(pwszMIMEType, L"image/jpg") || SameType(pwszMIMEType, L"image/jpeg"))
        return L".jpg";
    return L".qdi";
}

} // namespace KovaraGL
