// The composition settings record: its attributes, its copy of the "space"
// element, the frame-rate conversions and the projection and scene settings
// it hands to a scene.
#include "threed/composer/k3d_composition_info.h"

#include "threed/composer/k3d_composer_parameter.h"

#include <algorithm>

// Keeps the settings of a composition between its XML element and the scene that shows it. ReadXML
// fills the record, setters change it, WriteXML stores it again, and ApplyToScene pushes the
// projection, clear colour, distances, fog and border into a scene. The projection is stored for
// the record's own screen size and scaled to the output only when applied, so one record can serve
// outputs of different sizes. Frame rate is a fraction, frames per second over frame scale, which
// the two conversions use in opposite directions.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::CompositionInfo, KSystem::KObject)

namespace KovaraGL {

namespace {

// The current value stays when the attribute is absent or not a number.
double ReadReal(KSystem::KXMLDocument *pElement, const wchar_t *pwszName, double rCurrent)
{
    return pElement->GetAttrReal(pwszName, rCurrent);
}

float ReadFloat(KSystem::KXMLDocument *pElement, const wchar_t *pwszName, float fpCurrent)
{
    // The current float widens to double and narrows back without loss, so an absent attribute
    // leaves the value exactly as it was.
    return (float)ReadReal(pElement, pwszName, fpCurrent);
}

uint32_t ReadHex(KSystem::KXMLDocument *pElement, const wchar_t *pwszName, uint32_t nCurrent)
{
    return (uint32_t)pElement->GetAttrHexInteger(pwszName, nCurrent);
}

// Exactly "true" is on; any other text is off; absent keeps the value.
uint8_t ReadFlag(KSystem::KXMLDocument *pElement, const wchar_t *pwszName, uint8_t bCurrent)
{
    KSystem::KString *pText = pElement->GetAttribute(pwszName);
    if (pText == nullptr)
        return bCurrent;
    return *pText == L"true" ? 1 : 0;
}

// A size read from a document divides the output size: one that is not
// positive keeps the current size.
int32_t ReadSize(KSystem::KXMLDocument *pElement, const wchar_t *pwszName, int32_t nCurrent)
{
    // The range is checked on the 64-bit number, before narrowing: 4294967297 would otherwise be
    // cut down to 1 and pass as a size.
    const int64_t n = pElement->GetAttrInteger(pwszName, nCurrent);
    return n > 0 && n <= INT32_MAX ? (int32_t)n : nCurrent;
}

const wchar_t *FlagText(uint8_t b)
{
    // Gives the words ReadFlag understands, so a written flag reads back the same.
    return b != 0 ? L"true" : L"false";
}

} // namespace

K3DSceneComposer::CompositionInfo::CompositionInfo()
    : m_nScreenWidth(1280), m_nScreenHeight(720), m_nClearColor(0), m_bClear(1), m_zVisibleNear(100.0),
      m_zVisibleFar(5000.0), m_bFog(0), m_nFogColor(0), m_zFogNear(0.0), m_zFogFar(10000.0), m_nBorderColor(0),
      m_fpBorderA(0), m_fpBorderB(0), m_nTotalFrames(0), m_nFramesPerSec(60), m_nFrameScale(1)
{
    // 640 / tan 30 degrees: a horizontal view angle of 60 degrees.
    m_projection.xCenter = 640.0f;
    // The centre is half of the default 1280 x 720 screen; a change of the default size has to
    // change it and the screen distance too.
    m_projection.yCenter = 360.0f;
    m_projection.zScreen = 1108.5126f;
    // WriteXML stores the element only under this tag.
    m_space.SetTag(L"space");
}

// The base is default-constructed instead of copied, so the new object takes over none of the
// source's base state. The space element is copied in the body through CopyFrom; a field added to
// the class must be added to this list by hand.
K3DSceneComposer::CompositionInfo::CompositionInfo(const CompositionInfo &source)
    : KSystem::KObject(), m_nScreenWidth(source.m_nScreenWidth), m_nScreenHeight(source.m_nScreenHeight),
      m_projection(source.m_projection), m_strDefaultCamera(source.m_strDefaultCamera),
      m_nClearColor(source.m_nClearColor), m_bClear(source.m_bClear), m_zVisibleNear(source.m_zVisibleNear),
      m_zVisibleFar(source.m_zVisibleFar), m_bFog(source.m_bFog), m_nFogColor(source.m_nFogColor),
      m_zFogNear(source.m_zFogNear), m_zFogFar(source.m_zFogFar), m_nBorderColor(source.m_nBorderColor),
      m_fpBorderA(source.m_fpBorderA), m_fpBorderB(source.m_fpBorderB), m_nTotalFrames(source.m_nTotalFrames),
      m_nFramesPerSec(source.m_nFramesPerSec), m_nFrameScale(source.m_nFrameScale)
{
    m_space.CopyFrom(source.m_space);
}

K3DSceneComposer::CompositionInfo::~CompositionInfo() {}

// Most attributes keep the current value when absent, so reading into a used record merges with
// what it held. The default camera, length, rate, scale and space element are instead reset by
// each read.
const wchar_t *K3DSceneComposer::CompositionInfo::ReadXML(KSystem::KXMLDocument *pElement)
{
    if (pElement == nullptr)
        return nullptr;
    m_nScreenWidth = ReadSize(pElement, L"screen_width", m_nScreenWidth);
    m_nScreenHeight = ReadSize(pElement, L"screen_height", m_nScreenHeight);
    m_projection.xCenter = ReadFloat(pElement, L"pars_center_x", m_projection.xCenter);
    m_projection.yCenter = ReadFloat(pElement, L"pars_center_y", m_projection.yCenter);
    m_projection.zScreen = ReadFloat(pElement, L"screen_z", m_projection.zScreen);
    m_projection.zScale = ReadFloat(pElement, L"projection_zoom", m_projection.zScale);
    m_projection.pixelAspect = ReadFloat(pElement, L"projection_pixel_aspect", m_projection.pixelAspect);
    m_projection.zMin = ReadFloat(pElement, L"perspective_near", m_projection.zMin);
    m_projection.zMax = ReadFloat(pElement, L"perspective_far", m_projection.zMax);
    // An absent attribute clears the camera path; it does not keep the former one.
    m_strDefaultCamera = pElement->GetAttrString(L"default_camera", L"");
    m_bClear = ReadFlag(pElement, L"fill_back_color", m_bClear);
    m_nClearColor = ReadHex(pElement, L"back_color", m_nClearColor);
    m_zVisibleNear = ReadReal(pElement, L"visible_near_distance", m_zVisibleNear);
    m_zVisibleFar = ReadReal(pElement, L"visible_far_distance", m_zVisibleFar);
    m_bFog = ReadFlag(pElement, L"enable_fog", m_bFog);
    m_nFogColor = ReadHex(pElement, L"fog_color", m_nFogColor);
    m_zFogNear = ReadReal(pElement, L"fog_near", m_zFogNear);
    m_zFogFar = ReadReal(pElement, L"fog_far", m_zFogFar);
    m_nBorderColor = ReadHex(pElement, L"border_color", m_nBorderColor);
    m_fpBorderA = ReadFloat(pElement, L"border_thickness_a", m_fpBorderA);
    m_fpBorderB = ReadFloat(pElement, L"border_thickness_b", m_fpBorderB);
    // Length and rate are 0 when absent: such a composition never advances.
    m_nTotalFrames = (uint64_t)pElement->GetAttrInteger(L"total_frames", 0);
    m_nFramesPerSec = (uint32_t)pElement->GetAttrInteger(L"frames_per_sec", 0);
    m_nFrameScale = (uint32_t)pElement->GetAttrInteger(L"frame_scale", 0);
    KSystem::KXMLDocument *pSpace = pElement->GetChild(L"space");
    // Emptied even when the document has no space element, so a second read never leaves the
    // former scene's content behind.
    m_space.RemoveAll();
    if (pSpace != nullptr)
        m_space.CopyFrom(*pSpace);
    return nullptr;
}

void K3DSceneComposer::CompositionInfo::WriteXML(KSystem::KXMLDocument *pElement)
{
    if (pElement == nullptr)
        return;
    pElement->SetAttrInteger(L"screen_width", m_nScreenWidth);
    pElement->SetAttrInteger(L"screen_height", m_nScreenHeight);
    pElement->SetAttrReal(L"pars_center_x", m_projection.xCenter);
    pElement->SetAttrReal(L"pars_center_y", m_projection.yCenter);
    pElement->SetAttrReal(L"screen_z", m_projection.zScreen);
    pElement->SetAttrReal(L"projection_zoom", m_projection.zScale);
    pElement->SetAttrReal(L"projection_pixel_aspect", m_projection.pixelAspect);
    pElement->SetAttrReal(L"perspective_near", m_projection.zMin);
    pElement->SetAttrReal(L"perspective_far", m_projection.zMax);
    pElement->SetAttribute(L"default_camera", ComposerText(m_strDefaultCamera));
    pElement->SetAttribute(L"fill_back_color", FlagText(m_bClear));
    pElement->SetAttrHexInteger(L"back_color", m_nClearColor);
    pElement->SetAttrReal(L"visible_near_distance", m_zVisibleNear);
    pElement->SetAttrReal(L"visible_far_distance", m_zVisibleFar);
    pElement->SetAttribute(L"enable_fog", FlagText(m_bFog));
    pElement->SetAttrHexInteger(L"fog_color", m_nFogColor);
    pElement->SetAttrReal(L"fog_near", m_zFogNear);
    pElement->SetAttrReal(L"fog_far", m_zFogFar);
    pElement->SetAttrHexInteger(L"border_color", m_nBorderColor);
    pElement->SetAttrReal(L"border_thickness_a", m_fpBorderA);
    pElement->SetAttrReal(L"border_thickness_b", m_fpBorderB);
    pElement->SetAttrInteger(L"total_frames", (int64_t)m_nTotalFrames);
    pElement->SetAttrInteger(L"frames_per_sec", m_nFramesPerSec);
    pElement->SetAttrInteger(L"frame_scale", m_nFrameScale);
    // An element that is not a proper space element is left out; the attributes above are already
    // written by then.
    if (m_space.GetNodeType() != KSystem::KXMLDocument::nodeElement || !(m_space.GetTag() == L"space"))
        return;
    // The copy belongs to this function until AddChildNode takes it, which is why a failed
    // CopyFrom (non-zero) has to delete it here. Both failures end quietly, leaving an element
    // with attributes but no space child.
    KSystem::KXMLDocument *pCopy = pElement->CreateNode();
    if (pCopy == nullptr)
        return;
    if (pCopy->CopyFrom(m_space) != 0)
    {
        delete pCopy;
        return;
    }
    pElement->AddChildNode(pCopy);
}

// Takes any size, unlike ReadXML; ApplyProjection is the place that refuses one of 0 or less.
void K3DSceneComposer::CompositionInfo::SetScreenSize(int32_t nWidth, int32_t nHeight)
{
    m_nScreenWidth = nWidth;
    m_nScreenHeight = nHeight;
}

bool K3DSceneComposer::CompositionInfo::IsDefaultCamera(const wchar_t *pwszPath) const
{
    // Null counts as the empty path, so it matches a record without a default camera.
    return m_strDefaultCamera == (pwszPath != nullptr ? pwszPath : L"");
}

void K3DSceneComposer::CompositionInfo::SetClear(uint32_t nColor, bool fOn)
{
    m_nClearColor = nColor;
    m_bClear = fOn ? 1 : 0;
}

void K3DSceneComposer::CompositionInfo::SetVisibleDistances(double zNear, double zFar)
{
    m_zVisibleNear = zNear;
    m_zVisibleFar = zFar;
}

// Colour and distances are stored even when fog is switched off, so they survive in the document
// and are there when it is switched on again.
void K3DSceneComposer::CompositionInfo::SetFog(const FogParam &fog, bool fOn)
{
    m_nFogColor = fog.m_nColor;
    m_zFogNear = fog.m_zNear;
    m_zFogFar = fog.m_zFar;
    m_bFog = fOn ? 1 : 0;
}

void K3DSceneComposer::CompositionInfo::SetBorder(const BorderParam &border)
{
    m_nBorderColor = border.m_nColor;
    m_fpBorderA = border.m_fpThicknessA;
    m_fpBorderB = border.m_fpThicknessB;
}

// Zero is accepted for either value; the conversions below guard their own divisor.
void K3DSceneComposer::CompositionInfo::SetFrameRate(uint32_t nFramesPerSec, uint32_t nFrameScale)
{
    m_nFramesPerSec = nFramesPerSec;
    m_nFrameScale = nFrameScale;
}

double K3DSceneComposer::CompositionInfo::FramesToSeconds(double frames) const
{
    if (m_nFramesPerSec == 0)
        return 0.0;
    // With a rate of 30000 and a scale of 1001, 300 frames give 300 x 1001 / 30000 = 10.01
    // seconds.
    return frames * (double)m_nFrameScale / (double)m_nFramesPerSec;
}

double K3DSceneComposer::CompositionInfo::SecondsToFrames(double seconds) const
{
    // The scale is the divisor here, so it is the one tested; a zero rate gives 0 through the
    // product. With 30000 and 1001, 10.01 seconds lead back to 300 frames, up to rounding.
    if (m_nFrameScale == 0)
        return 0.0;
    return seconds * (double)m_nFramesPerSec / (double)m_nFrameScale;
}

void K3DSceneComposer::CompositionInfo::ApplyProjection(K3DScene *pScene, int32_t nOutputWidth, int32_t nOutputHeight)
{
    // A zero or negative size would divide by zero or mirror the picture.
    if (pScene == nullptr || nOutputWidth <= 0 || nOutputHeight <= 0 || m_nScreenWidth <= 0 || m_nScreenHeight <= 0)
        return;
    // Both sides are converted before dividing, since an integer division would drop the fraction:
    // 1920 / 1280 must give 1.5, not 1.
    const float sx = (float)nOutputWidth / (float)m_nScreenWidth;
    const float sy = (float)nOutputHeight / (float)m_nScreenHeight;
    // Works on a copy so that the stored projection stays in screen units; scaling it in place
    // would multiply the factors with each call. Screen distance, pixel aspect and depth limits
    // pass through unscaled.
    K3DProjectionParam param = m_projection;
    param.xCenter = sx * m_projection.xCenter;
    param.yCenter = sy * m_projection.yCenter;
    // One factor for both axes keeps the proportions, and the smaller one keeps the whole picture
    // inside the output. A 1280 x 720 screen on a 1024 x 768 output has factors 0.8 and about
    // 1.067: the zoom is multiplied by 0.8 while the default centre moves to 512, 384.
    param.zScale = std::min(sx, sy) * m_projection.zScale;
    pScene->SetProjection(param);
}

void K3DSceneComposer::CompositionInfo::ApplyToScene(K3DScene *pScene, int32_t nOutputWidth, int32_t nOutputHeight)
{
    if (pScene == nullptr)
        return;
    // A refused size only leaves the scene's projection as it was; the settings below are applied
    // all the same.
    ApplyProjection(pScene, nOutputWidth, nOutputHeight);
    pScene->SetClearColor((int32_t)m_nClearColor, m_bClear != 0);
    pScene->SetCullDistances(m_zVisibleNear, m_zVisibleFar);
    pScene->SetFog((int32_t)m_nFogColor, m_zFogNear, m_zFogFar, m_bFog != 0);
    // Filled by position, so it depends on the member order of OffsetBorderParam: the colour, then
    // thickness A and B.
    OffsetBorderParam border = {m_nBorderColor, {m_fpBorderA, m_fpBorderB}};
    pScene->SetOffsetBorder(border);
}

} // namespace KovaraGL
