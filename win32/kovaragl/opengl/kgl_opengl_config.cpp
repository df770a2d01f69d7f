// The "opengl" section of the environment document.
#include "common/kovaragl/opengl/kgl_opengl_config.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovara/ksys_url_opener.h"
#include "common/kovara/ksys_xml_document.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "win32/kovara/ksys_ansi_text.h"
#include "win32/kovaragl/opengl/k3d_shader_binary.h"

namespace KovaraGL {

namespace {

// Applies the attributes of one configuration section to process-wide rendering settings and opens
// the program cache named there. Two tables pair attribute names with the variables they set, so a
// new switch or limit needs just a new row. ReadOpenGLSection walks both tables, then loads the
// cache file into a library that it creates on first need and installs as the default. Cache paths
// go through OpenProgramCacheFile, which turns away online addresses before anything is opened.
struct SwitchEntry
{
    const wchar_t *pwszName;
    bool *pFlag;
};

// In the order the section applies them.
const SwitchEntry s_switches[] = {
    {L"non_power_of_2", &g_glDisableNonPowerOfTwo},
    {L"element_index_uint", &g_glDisableElementIndexUint},
    {L"gl2_0", &g_glDisableShader},
    {L"std_gouraud_shader", &KGLOpenGLContext::m_disable_create_std_gouraud_shader},
    {L"std_phong_shader", &KGLOpenGLContext::m_disable_create_std_phong_shader},
    {L"env_mapping", &KGLOpenGLContext::m_disable_env_mapping},
    {L"env_cube_mapping", &KGLOpenGLContext::m_disable_env_cube_mapping},
    {L"env_sphere_mapping", &KGLOpenGLContext::m_disable_env_sphere_mapping},
    {L"env_viewport_mapping", &KGLOpenGLContext::m_disable_env_viewport_mapping},
    {L"env_refraction", &KGLOpenGLContext::m_disable_env_refraction},
    {L"normal_mapping", &KGLOpenGLContext::m_disable_normal_mapping},
    {L"height_mapping", &KGLOpenGLContext::m_disable_height_mapping},
    {L"specular_mapping", &KGLOpenGLContext::m_disable_specular_mapping},
    {L"global_ao_lightmap", &KGLOpenGLContext::m_disable_global_ao_lightmap},
};

struct LimitEntry
{
    const wchar_t *pwszName;
    int32_t *pLimit;
};

const LimitEntry s_limits[] = {
    {L"limit_bone", &KGLOpenGLContext::m_limit_bone},
    {L"limit_light", &KGLOpenGLContext::m_limit_light},
    {L"limit_shadowmap", &KGLOpenGLContext::m_limit_shadowmap},
};

} // namespace

// Trusts the scheme table when it has an entry for the path, so a registered scheme without the
// online flag answers false. The prefix test at the end is reached only when no entry was found.
bool IsOnlineCachePath(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return false;
    const KSystem::KVirtualURLOpener *pOpener =
        KSystem::g_pURLOpener != nullptr ? KSystem::g_pURLOpener : &KSystem::g_defURLOpener;
    const int index = pOpener->FindScheme(pwszPath);
    const KSystem::KVirtualURLOpener::SCHEME_ENTRY *pEntry = index >= 0 ? pOpener->GetEntry(index) : nullptr;
    if (pEntry != nullptr)
        return (pEntry->nFlags & KSystem::KVirtualURLOpener::schemeOnline) != 0;
    // Before the schemes are registered the network prefixes are still
    // known by name.
    const KSystem::KString path(pwszPath);
    return path.CompareHeadNoCase(L"http://") == 0 || path.CompareHeadNoCase(L"https://") == 0 ||
           path.CompareHeadNoCase(L"ftp://") == 0;
}

// Null means refused or not opened, and callers treat both alike. The caller deletes the returned
// file.
KSystem::KFileInterface *OpenProgramCacheFile(const wchar_t *pwszPath, int nOpenFlags)
{
    if (pwszPath == nullptr || pwszPath[0] == 0 || IsOnlineCachePath(pwszPath))
        return nullptr;
    return KSystem::OpenFile(pwszPath, nOpenFlags);
}

void ReadOpenGLSection(KSystem::KXMLDocument &section, K3DShaderBinaryLibrary *&pCache)
{
    for (const SwitchEntry &entry : s_switches)
    {
        const KSystem::KString *pValue = section.GetAttribute(entry.pwszName);
        if (pValue == nullptr)
            continue;
        // The flags mean "disable", so the text "disabled" stores true. Other text, like a missing
        // attribute, leaves the flag as it was.
        if (pValue->Compare(L"disabled") == 0)
            *entry.pFlag = true;
        else if (pValue->Compare(L"enabled") == 0)
            *entry.pFlag = false;
    }
    // The current value doubles as the default, so a missing attribute keeps the limit.
    for (const LimitEntry &entry : s_limits)
        *entry.pLimit = (int32_t)section.GetAttrInteger(entry.pwszName, *entry.pLimit);

    const KSystem::KString *pPath = section.GetAttribute(L"program_cache");
    if (pPath == nullptr || pPath->GetLength() == 0)
        return;
    // The library comes back through the reference, so a later call with the same pointer reuses
    // it.
    if (pCache == nullptr)
        pCache = new K3DShaderBinaryLibrary;
    KSystem::KString path(*pPath);
    const KSystem::KAnsiText ansiPath(path.GetTerminatedText());
    KSystem::KFileInterface *pFile = OpenProgramCacheFile(path.GetTerminatedText(), 0x12);
    // The limit is exclusive: a file of exactly ProgramCacheFileLimit bytes is not loaded.
    if (pFile != nullptr && pFile->GetLength() < ProgramCacheFileLimit)
    {
        const uint32_t nVersion = (uint32_t)section.GetAttrInteger(L"program_ver", 0);
        if (pCache->LoadFrom(*pFile->GetInputStream(), nVersion) != 0)
            KSystem::Trace("failed to load OpenGL program chache '%s'.\n", ansiPath.Get());
        else
            KSystem::Trace("loaded OpenGL program chache '%s'.\n", ansiPath.Get());
    }
    else
        KSystem::Trace("failed to open OpenGL program chache '%s'.\n", ansiPath.Get());
    delete pFile;
    // Installed even when the file was missing or refused, so programs built in this run are still
    // collected and can be saved at release.
    K3DShaderBinaryLibrary::SetDefault(pCache);
}

} // namespace KovaraGL
