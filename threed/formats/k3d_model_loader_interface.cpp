// The loader interface's defaults and the loader factory.
#include "threed/formats/k3d_model_loader_interface.h"

#include "common/kovara/ksys_string.h"
#include "threed/formats/k3d_model_format_table.h"
#include "threed/formats/k3d_model_gltf_importer.h"
#include "threed/formats/k3d_model_mdf_loader.h"
#include "threed/formats/k3d_std_model_loader.h"
#include "threed/formats/k3d_std_xml_model_loader.h"

#include <atomic>

// Turns a path, extension or MIME type into a new loader object. The look-ups reduce their
// argument to an index into the format table, and CreateLoader makes the loader for that index,
// asking a replaceable table of creators before the built-in classes. The base class itself
// supports no extension or MIME type, so a loader overrides those tests.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DModelLoaderInterface, NSLObject)

namespace KovaraGL {

namespace {

// One slot per format, null at start; null means the built-in loader is used. Slots are atomic, so
// one can be swapped while another thread creates loaders.
std::atomic<K3DModelLoaderInterface::LoaderCreator> s_creators[k3dModelFormatCount] = {};

} // namespace

K3DModelLoaderInterface::~K3DModelLoaderInterface() {}

bool K3DModelLoaderInterface::IsSupportedExtension(const wchar_t *)
{
    return false;
}

bool K3DModelLoaderInterface::IsSupportedMIMEType(const wchar_t *)
{
    return false;
}

K3DModelLoaderInterface *K3DModelLoaderInterface::CreateLoader(int32_t index)
{
    if (index < 0 || (uint32_t)index >= k3dModelFormatCount)
        return nullptr;
    // The slot is read once, so a swap between test and call cannot leave a null pointer to call.
    // A creator's result is final: if it returns null, no built-in loader is tried.
    if (LoaderCreator creator = s_creators[index].load())
        return creator();
    // The built-in loaders are made here as each format is supported.
    if (index == 0)
        return new K3DStdModelLoader;
    if (index == 1)
        return new K3DStdXMLModelLoader;
    if (index == 2)
        return new K3DModelMDFLoader;
    if (index == 3)
        return new K3DModelGLTFImporter;
    // Reached for a valid index above 3 whose slot is empty.
    return nullptr;
}

K3DModelLoaderInterface::LoaderCreator K3DModelLoaderInterface::SetLoaderCreator(int32_t index, LoaderCreator creator)
{
    if (index < 0 || (uint32_t)index >= k3dModelFormatCount)
        return nullptr;
    // Returns the previous creator, so a caller can put it back later; passing null brings back
    // the built-in loader.
    return s_creators[index].exchange(creator);
}

K3DModelLoaderInterface *K3DModelLoaderInterface::CreateLoaderFromExtension(const wchar_t *pwszExtension)
{
    const int32_t index = k3dFindModelFormatByExtension(pwszExtension);
    // A negative index means no format matched.
    return index >= 0 ? CreateLoader(index) : nullptr;
}

K3DModelLoaderInterface *K3DModelLoaderInterface::CreateLoaderFromMIMEType(const wchar_t *pwszMIMEType)
{
    const int32_t index = k3dFindModelFormatByMIMEType(pwszMIMEType);
    return index >= 0 ? CreateLoader(index) : nullptr;
}

K3DModelLoaderInterface *K3DModelLoaderInterface::CreateLoaderForPath(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return nullptr;
    return CreateLoaderFromExtension(k3dModelPathExtension(pwszPath));
}

} // namespace KovaraGL
