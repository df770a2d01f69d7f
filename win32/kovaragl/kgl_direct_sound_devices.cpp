// The sound output devices, through the multimedia device enumerator.
//
// No import library carries the device property keys, so this one unit
// defines the identifiers of the media headers (their definitions are
// select-any, so the import libraries' copies do not collide).
#include <initguid.h>

#include "win32/kovaragl/kgl_direct_sound_player.h"

namespace KovaraGL {

namespace {

// The text of a string property, or null when the store lacks it; the
// caller clears the variant.
const wchar_t *StringProperty(IPropertyStore *pStore, const PROPERTYKEY &key, PROPVARIANT &value,
                              wchar_t (&guidText)[40])
{
    if (FAILED(pStore->GetValue(key, &value)))
        return nullptr;
    if (value.vt == VT_LPWSTR && value.pwszVal != nullptr)
        return value.pwszVal;
    // The endpoint's GUID may also come as a GUID value.
    if (value.vt == VT_CLSID && value.puuid != nullptr && ::StringFromGUID2(*value.puuid, guidText, 40) > 0)
        return guidText;
    return nullptr;
}

// Appends a copy of the text; false when memory runs out.
bool AppendText(KSystem::KObjectArray<KSystem::KString> &array, const wchar_t *pwszText)
{
    KSystem::KString *pText = new KSystem::KString(pwszText);
    if (pText == nullptr)
        return false;
    if (array.Add(pText) < 0)
    {
        delete pText;
        return false;
    }
    return true;
}

// Adds the endpoint's identifier and name when it has both.
void AddEndpoint(IMMDevice *pDevice, KSystem::KObjectArray<KSystem::KString> &arrayIdentifiers,
                 KSystem::KObjectArray<KSystem::KString> &arrayNames)
{
    IPropertyStore *pStore = nullptr;
    if (FAILED(pDevice->OpenPropertyStore(STGM_READ, &pStore)) || pStore == nullptr)
        return;
    PROPVARIANT identifier, name;
    ::PropVariantInit(&identifier);
    ::PropVariantInit(&name);
    wchar_t identifierText[40] = {}, nameText[40] = {};
    const wchar_t *pwszIdentifier = StringProperty(pStore, PKEY_AudioEndpoint_GUID, identifier, identifierText);
    const wchar_t *pwszName = StringProperty(pStore, PKEY_Device_FriendlyName, name, nameText);
    // The two lists stay in step: a name goes in only with its identifier.
    if (pwszIdentifier != nullptr && pwszName != nullptr && AppendText(arrayIdentifiers, pwszIdentifier) &&
        !AppendText(arrayNames, pwszName))
        arrayIdentifiers.RemoveAt(arrayIdentifiers.GetLength() - 1, 1);
    ::PropVariantClear(&identifier);
    ::PropVariantClear(&name);
    pStore->Release();
}

} // namespace

int KGLDirectSoundPlayer::EnumerateOutputDevices(KSystem::KObjectArray<KSystem::KString> &arrayIdentifiers,
                                                 KSystem::KObjectArray<KSystem::KString> &arrayNames)
{
    IMMDeviceEnumerator *pEnumerator = nullptr;
    HRESULT hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                    reinterpret_cast<void **>(&pEnumerator));
    if (FAILED(hr) || pEnumerator == nullptr)
        return FAILED(hr) ? static_cast<int>(hr) : static_cast<int>(E_POINTER);
    IMMDeviceCollection *pDevices = nullptr;
    hr = pEnumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &pDevices);
    if (SUCCEEDED(hr) && pDevices != nullptr)
    {
        UINT nDevices = 0;
        if (SUCCEEDED(pDevices->GetCount(&nDevices)))
            for (UINT i = 0; i < nDevices; ++i)
            {
                IMMDevice *pDevice = nullptr;
                if (SUCCEEDED(pDevices->Item(i, &pDevice)) && pDevice != nullptr)
                {
                    AddEndpoint(pDevice, arrayIdentifiers, arrayNames);
                    pDevice->Release();
                }
            }
        pDevices->Release();
    }
    pEnumerator->Release();
    return static_cast<int>(hr);
}

} // namespace KovaraGL
