// The four model file formats.
#include "threed/formats/k3d_model_format_table.h"

#include "common/kovara/ksys_string.h"

namespace KovaraGL {

// The glTF row's MIME type is spelled "modle", as files and peers carry it.
const K3DModelFormatEntry k3dModelFormatTable[k3dModelFormatCount] = {
    {0, {L"mdfx", nullptr}, L"application/x-mdfx"},
    {1, {L"xmlmdf", nullptr}, L"application/x-xmlmdf"},
    {2, {L"mdf", nullptr}, L"application/x-mdf"},
    {3, {L"glb", L"vrm", nullptr}, L"modle/gltf+binary"},
};

// The first match wins, so L"GLB" passes three rows and gives 3. The text must come without its
// dot, since L".glb" equals no entry.
int32_t k3dFindModelFormatByExtension(const wchar_t *pwszExtension)
{
    if (pwszExtension == nullptr)
        return -1;
    // The inner loop has no count and stops at the null entry, which each row must therefore keep.
    for (const K3DModelFormatEntry &entry : k3dModelFormatTable)
        for (const wchar_t *const *pp = entry.pwszExtensions; *pp != nullptr; ++pp)
            if (KSystem::KString::CompareNoCaseText(*pp, pwszExtension) == 0)
                return entry.nLoaderIndex;
    return -1;
}

int32_t k3dFindModelFormatByMIMEType(const wchar_t *pwszMIMEType)
{
    if (pwszMIMEType == nullptr)
        return -1;
    for (const K3DModelFormatEntry &entry : k3dModelFormatTable)
        if (KSystem::KString::CompareNoCaseText(entry.pwszMIMEType, pwszMIMEType) == 0)
            return entry.nLoaderIndex;
    return -1;
}

// The result points into pwszPath and lives no longer than that path, except for the static empty
// text.
const wchar_t *k3dModelPathExtension(const wchar_t *pwszPath)
{
    const wchar_t *pwszExtension = L"";
    if (pwszPath == nullptr)
        return pwszExtension;
    for (const wchar_t *p = pwszPath; *p != 0; ++p)
    {
        // A separator drops a dot found in a folder name: for "v1.2/model" the '/' resets
        // "2/model" to empty, and it stays empty.
        if (*p == L'/' || *p == L'\\')
            pwszExtension = L"";
        else if (*p == L'.')
            pwszExtension = p + 1;
    }
    return pwszExtension;
}

} // namespace KovaraGL
