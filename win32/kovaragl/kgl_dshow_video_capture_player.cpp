/*
 * Lists the video capture devices of the system and opens one by building a filter graph that
 * leads from its capture filter to this player's renderer. VisitDevices walks the device monikers;
 * EnumDevices and FindDevice turn them into records through FillDevice, which attaches the capture
 * filter and then reads the formats. OpenDevice needs such a filled record, because it uses the
 * filter and stream configuration held there and accepts only a listed format. The record and the
 * player hold separate references on the capture filter, so the record may be deleted once the
 * device is open.
 */
#include "win32/kovaragl/kgl_dshow_video_capture_player.h"

#include "win32/kovaragl/kgl_dshow_renderer_filter.h"
#include "win32/kovaragl/kgl_media_win32.h"

#include <cwchar>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLDSVideoCapturePlayer, KovaraGL::KGLDSRenderMediaPlayer,
                            KovaraGL::KGLVideoCaptureInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLDSVideoCapturePlayer::DSDeviceInfo,
                            KovaraGL::KGLVideoCaptureInterface::DeviceInfo)

namespace KovaraGL {

namespace {

template <class T> void ReleaseFace(T *&p)
{
    // Taking the pointer by reference lets it be nulled here, so releasing the same member twice
    // does nothing the second time.
    if (p != nullptr)
        p->Release();
    p = nullptr;
}

// A media type of the stream configuration and everything it points at.
void DeleteMediaType(AM_MEDIA_TYPE *pType)
{
    // Null is accepted because the callers pass on whatever GetStreamCaps left, including after a
    // failure.
    if (pType == nullptr)
        return;
    if (pType->cbFormat != 0 && pType->pbFormat != nullptr)
        ::CoTaskMemFree(pType->pbFormat);
    if (pType->pUnk != nullptr)
        pType->pUnk->Release();
    ::CoTaskMemFree(pType);
}

// A string property of a device moniker's property bag; false when it
// cannot be read as text.
bool ReadTextProperty(IPropertyBag *pBag, const wchar_t *pwszName, KSystem::KString &strValue)
{
    if (pBag == nullptr)
        return false;
    VARIANT value;
    ::VariantInit(&value);
    // The type set beforehand asks the property bag for text; the result is checked again below,
    // since the bag decides what it returns.
    value.vt = VT_BSTR;
    bool bRead = false;
    if (SUCCEEDED(pBag->Read(pwszName, &value, nullptr)) && value.vt == VT_BSTR)
    {
        // A null BSTR is a valid empty string, so it is read as length 0 and still counts as
        // success. Only a failed read or another type gives false.
        const uint32_t nLength = value.bstrVal != nullptr ? ::SysStringLen(value.bstrVal) : 0;
        strValue.SetString(value.bstrVal != nullptr ? value.bstrVal : L"", static_cast<int>(nLength));
        bRead = true;
    }
    ::VariantClear(&value);
    return bRead;
}

IPropertyBag *BindProperties(IMoniker *pMoniker)
{
    IPropertyBag *pBag = nullptr;
    if (FAILED(pMoniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void **>(&pBag))))
        pBag = nullptr;
    return pBag;
}

// Fills a record from the device's moniker: path and name (empty when they
// cannot be read), its capture filter and its formats.
void FillDevice(KGLDSVideoCapturePlayer::DSDeviceInfo *pInfo, IMoniker *pMoniker, IPropertyBag *pBag)
{
    // A null bag is allowed: ReadTextProperty then answers false and both strings end up empty.
    if (!ReadTextProperty(pBag, L"DevicePath", pInfo->m_strDevicePath))
        pInfo->m_strDevicePath.FreeString();
    if (!ReadTextProperty(pBag, L"FriendlyName", pInfo->m_strFriendlyName))
        pInfo->m_strFriendlyName.FreeString();
    IBaseFilter *pFilter = nullptr;
    if (FAILED(pMoniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void **>(&pFilter))))
        pFilter = nullptr;
    if (pFilter == nullptr)
        return;
    // AttachFilter takes its own reference, so the one from BindToObject is given back right
    // after. The filter has to be attached first, because ReadFormats works on the attached one.
    pInfo->AttachFilter(pFilter);
    pFilter->Release();
    pInfo->ReadFormats();
}

// The monikers of the video input category, one at a time, until the
// visitor answers true (taken) or the enumeration ends.  The HRESULT of
// making the system device enumerator when that fails, else 0.
template <class Visit> HRESULT VisitDevices(Visit visit)
{
    ICreateDevEnum *pDevices = nullptr;
    // Only a failure to create this object is reported. An empty category and an enumeration that
    // stops early both end in S_OK, so callers must look at what the visitor collected.
    const HRESULT hr = ::CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                          reinterpret_cast<void **>(&pDevices));
    if (FAILED(hr) || pDevices == nullptr)
        return FAILED(hr) ? hr : E_POINTER;
    IEnumMoniker *pMonikers = nullptr;
    // S_FALSE: the category is empty and there is no enumerator.
    if (pDevices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &pMonikers, 0) == S_OK && pMonikers != nullptr)
    {
        for (;;)
        {
            IMoniker *pMoniker = nullptr;
            if (pMonikers->Next(1, &pMoniker, nullptr) != S_OK || pMoniker == nullptr)
                break;
            // The moniker is lent to the visitor and released straight afterwards; a visitor that
            // wants to keep it needs a reference of its own.
            const bool bTaken = visit(pMoniker);
            pMoniker->Release();
            if (bTaken)
                break;
        }
    }
    ReleaseFace(pMonikers);
    pDevices->Release();
    return S_OK;
}

// The device with that path (the first one for null), or null.
KGLDSVideoCapturePlayer::DSDeviceInfo *FindDevice(const wchar_t *pwszPath)
{
    KGLDSVideoCapturePlayer::DSDeviceInfo *pFound = nullptr;
    VisitDevices([&](IMoniker *pMoniker) {
        IPropertyBag *pBag = BindProperties(pMoniker);
        // With no path given, the first device is taken at once and its path is not read for
        // comparison.
        bool bTaken = pwszPath == nullptr;
        if (!bTaken)
        {
            // The same UTF-16 units; a device without a path matches only
            // an empty one.
            KSystem::KString strPath;
            if (!ReadTextProperty(pBag, L"DevicePath", strPath))
                strPath.FreeString();
            const size_t nWanted = std::wcslen(pwszPath);
            bTaken = strPath.GetLength() == nWanted &&
                     (nWanted == 0 || std::wmemcmp(strPath.GetBuffer(), pwszPath, nWanted) == 0);
        }
        if (bTaken)
        {
            // Only the matching device gets a record and has its capture filter bound. The record
            // passes to the caller, who deletes it, as OpenDeviceByPath does.
            pFound = new KGLDSVideoCapturePlayer::DSDeviceInfo;
            FillDevice(pFound, pMoniker, pBag);
        }
        ReleaseFace(pBag);
        return bTaken;
    });
    return pFound;
}

// The filter's first output pin (one reference), or null.
IPin *FirstOutputPin(IBaseFilter *pFilter)
{
    IEnumPins *pPins = nullptr;
    if (FAILED(pFilter->EnumPins(&pPins)) || pPins == nullptr)
        return nullptr;
    IPin *pFound = nullptr;
    for (;;)
    {
        IPin *pPin = nullptr;
        if (pPins->Next(1, &pPin, nullptr) != S_OK || pPin == nullptr)
            break;
        PIN_DIRECTION direction = PINDIR_INPUT;
        if (SUCCEEDED(pPin->QueryDirection(&direction)) && direction == PINDIR_OUTPUT)
        {
            // Leaving the loop before the Release below passes the enumerator's reference on to
            // the caller. Pins that do not fit are released as the walk goes on.
            pFound = pPin;
            break;
        }
        pPin->Release();
    }
    pPins->Release();
    return pFound;
}

} // namespace

// Device records ------------------------------------------------------------------------

KGLDSVideoCapturePlayer::DSDeviceInfo::DSDeviceInfo()
    : m_pCaptureFilter(nullptr), m_pCaptureBuilder(nullptr), m_pStreamConfig(nullptr)
{}

KGLDSVideoCapturePlayer::DSDeviceInfo::~DSDeviceInfo()
{
    ReleaseFace(m_pStreamConfig);
    ReleaseFace(m_pCaptureFilter);
    ReleaseFace(m_pCaptureBuilder);
}

void KGLDSVideoCapturePlayer::DSDeviceInfo::AttachFilter(IBaseFilter *pFilter)
{
    // The stream configuration and the builder were obtained for the previous filter, so they go
    // with it, and ReadFormats makes new ones on demand. The format list is emptied for the same
    // reason: its indexes count the old filter's capabilities.
    ReleaseFace(m_pStreamConfig);
    ReleaseFace(m_pCaptureBuilder);
    // The new filter is referenced before the old one is released, so attaching the same filter
    // again cannot destroy it.
    if (pFilter != nullptr)
        pFilter->AddRef();
    ReleaseFace(m_pCaptureFilter);
    m_pCaptureFilter = pFilter;
    m_arrayFormats.RemoveAll();
}

int KGLDSVideoCapturePlayer::DSDeviceInfo::ReadFormats()
{
    // Returns 0 when at least one format was listed and 1 otherwise. The builder and the stream
    // configuration stay in the record after success, and OpenDevice refuses a record that lacks
    // either.
    m_arrayFormats.RemoveAll();
    if (m_pCaptureFilter == nullptr)
        return 1;
    if (m_pCaptureBuilder == nullptr &&
        (FAILED(::CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                                   reinterpret_cast<void **>(&m_pCaptureBuilder))) ||
         m_pCaptureBuilder == nullptr))
    {
        m_pCaptureBuilder = nullptr;
        return 1;
    }
    if (m_pStreamConfig == nullptr &&
        (FAILED(m_pCaptureBuilder->FindInterface(&PIN_CATEGORY_CAPTURE, nullptr, m_pCaptureFilter, IID_IAMStreamConfig,
                                                 reinterpret_cast<void **>(&m_pStreamConfig))) ||
         m_pStreamConfig == nullptr))
    {
        m_pStreamConfig = nullptr;
        return 1;
    }
    int nCount = 0;
    int nSize = 0;
    // GetStreamCaps writes a record of the size the device states into the fixed buffer below, so
    // any other size is turned down before the first call.
    if (FAILED(m_pStreamConfig->GetNumberOfCapabilities(&nCount, &nSize)) || nSize != kVideoCapsSize)
        return 1;
    for (int i = 0; i < nCount; ++i)
    {
        AM_MEDIA_TYPE *pType = nullptr;
        // The capability record is 128 bytes: a VIDEO_STREAM_CONFIG_CAPS.
        alignas(8) BYTE caps[kVideoCapsSize] = {};
        if (FAILED(m_pStreamConfig->GetStreamCaps(i, &pType, caps)) || pType == nullptr)
        {
            DeleteMediaType(pType);
            continue;
        }
        // The block is read as a VIDEOINFOHEADER only after its format type, size and pointer have
        // been checked. Capabilities with another format type are left out of the list.
        if (pType->majortype == MEDIATYPE_Video && pType->formattype == FORMAT_VideoInfo &&
            pType->cbFormat >= sizeof(VIDEOINFOHEADER) && pType->pbFormat != nullptr)
        {
            const VIDEOINFOHEADER *pInfo = reinterpret_cast<const VIDEOINFOHEADER *>(pType->pbFormat);
            VideoFormat format = {};
            // This is the device's capability number and not the place in the array. If capability
            // 0 is left out, the first entry has index 1, and 1 is the value OpenDevice expects as
            // nFormatId. The frame rate follows from a duration in units of 100 ns: 400000 gives
            // 10000000 / 400000 = 25 frames per second.
            format.index = i;
            format.width = pInfo->bmiHeader.biWidth;
            format.height = pInfo->bmiHeader.biHeight;
            // An AvgTimePerFrame of 0 gives an infinite rate.
            format.frameRate = 10000000.0 / static_cast<double>(pInfo->AvgTimePerFrame);
            uint32_t nImageFormat = 0;
            // A subtype that is not recognised is listed all the same, with flags left at 0, so
            // users of the list can tell which formats are convertible.
            if (SubtypeToImageFormat(pType->subtype, &nImageFormat, nullptr))
                format.flags = flagConvertible;
            format.imageFormat = static_cast<int32_t>(nImageFormat);
            m_arrayFormats.Add(format);
        }
        DeleteMediaType(pType);
    }
    return m_arrayFormats.GetLength() != 0 ? 0 : 1;
}

// The player ------------------------------------------------------------------------------

KGLDSVideoCapturePlayer::KGLDSVideoCapturePlayer() : m_pCaptureFilter(nullptr) {}

KGLDSVideoCapturePlayer::~KGLDSVideoCapturePlayer()
{
    // Called here because a virtual call from the base destructor no longer reaches this class,
    // and the capture filter would keep its reference.
    Close();
}

int KGLDSVideoCapturePlayer::Close()
{
    // The base class closes first, while the capture filter is still referenced here, and its
    // result is the one returned.
    const int result = KGLDSRenderMediaPlayer::Close();
    ReleaseFace(m_pCaptureFilter);
    return result;
}

KGLVideoCaptureInterface::DeviceInfo *KGLDSVideoCapturePlayer::GetDeviceInfo(const wchar_t *pwszDevicePath)
{
    return FindDevice(pwszDevicePath);
}

int KGLDSVideoCapturePlayer::EnumDevices(KSystem::KObjectArray<DeviceInfo> &devices)
{
    devices.RemoveAll();
    const HRESULT hr = VisitDevices([&](IMoniker *pMoniker) {
        DSDeviceInfo *pInfo = new DSDeviceInfo;
        // The record enters the array before it is filled, so a device whose filter cannot be
        // bound is still listed, with no formats.
        devices.Add(pInfo);
        IPropertyBag *pBag = BindProperties(pMoniker);
        FillDevice(pInfo, pMoniker, pBag);
        ReleaseFace(pBag);
        // Answering false keeps the walk going to the last device.
        return false;
    });
    // A failure returns the HRESULT itself, whereas the opening methods answer a plain 1.
    return FAILED(hr) ? static_cast<int>(hr) : 0;
}

int KGLDSVideoCapturePlayer::OpenDeviceByPath(const wchar_t *pwszDevicePath, uint32_t nFormatId)
{
    DSDeviceInfo *pInfo = FindDevice(pwszDevicePath);
    if (pInfo == nullptr)
        return 1;
    const int result = OpenDevice(pInfo, nFormatId);
    // The record can go at once, because OpenDevice took a reference of its own on the capture
    // filter.
    delete pInfo;
    return result;
}

int KGLDSVideoCapturePlayer::OpenDevice(const DeviceInfo *pDevice, uint32_t nFormatId)
{
    try
    {
        // Closing comes before the arguments are checked, so a refused call still ends whatever
        // was open before.
        Close();
        // The runtime class is checked before the static_cast below, since the parameter type
        // would also admit records of other kinds.
        if (pDevice == nullptr || !pDevice->IsKindOf(&DSDeviceInfo::m_RuntimeClass))
            return 1;
        const DSDeviceInfo *pInfo = static_cast<const DSDeviceInfo *>(pDevice);
        if (pInfo->m_pCaptureFilter == nullptr || pInfo->m_pCaptureBuilder == nullptr ||
            pInfo->m_pStreamConfig == nullptr)
            return 1;
        bool bListed = false;
        // nFormatId is compared with the stored capability number, so only a format that
        // ReadFormats has listed can be asked for.
        for (uint32_t i = 0; i < pInfo->m_arrayFormats.GetLength() && !bListed; ++i)
            bListed = static_cast<uint32_t>(pInfo->m_arrayFormats[i].index) == nFormatId;
        if (!bListed)
            return 1;

        AM_MEDIA_TYPE *pType = nullptr;
        alignas(8) BYTE caps[DSDeviceInfo::kVideoCapsSize] = {};
        // The record keeps only a summary of each format, so the full media type is fetched again
        // by its number and freed once it has been set.
        if (SUCCEEDED(pInfo->m_pStreamConfig->GetStreamCaps(static_cast<int>(nFormatId), &pType, caps)) &&
            pType != nullptr)
            // A device that keeps its own format still renders what it
            // gives: the result is not looked at.
            pInfo->m_pStreamConfig->SetFormat(pType);
        DeleteMediaType(pType);

        IGraphBuilder *pGraph = nullptr;
        if (FAILED(::CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
                                      IID_IGraphBuilder, reinterpret_cast<void **>(&pGraph))) ||
            pGraph == nullptr)
            return 1;
        m_pGraph = pGraph;
        // This reference is the player's own and is released in Close.
        pInfo->m_pCaptureFilter->AddRef();
        m_pCaptureFilter = pInfo->m_pCaptureFilter;
        if (FAILED(m_pGraph->AddFilter(m_pCaptureFilter, L"VideoCapture")))
            return 1;
        // The renderer is attached and added before Render is called, because the graph tries
        // filters it already holds before it looks for others. Added later, it could find the
        // stream already connected to another renderer.
        AttachRenderer(new Filter(this));
        if (FAILED(m_pGraph->AddFilter(m_pRenderer, L"Renderer")))
            return 1;
        IPin *pPin = FirstOutputPin(m_pCaptureFilter);
        if (pPin == nullptr)
            return 1;
        const HRESULT hrRender = m_pGraph->Render(pPin);
        // FirstOutputPin returned a reference that is needed only for the Render call, so it goes
        // back before the result is examined.
        pPin->Release();
        if (FAILED(hrRender))
        {
            Close();
            return 1;
        }
        return QueryGraphFaces(false);
    }
    catch (...)
    {
        Close();
        return 1;
    }
}

} // namespace KovaraGL
