// The parameter interface, its raw-data access and its value texts.
#include "threed/composer/k3d_composer_parameter.h"

#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_xml_document.h"

#include <cmath>
#include <cstring>

// Moves typed parameter values between three forms: the typed getters and setters, a value text,
// and raw bytes. The base class answers neutral values and ignores what is set, so a derived class
// overrides only the types it holds. The text functions take a type code, switch on it and reach
// the value through the virtual getters and setters. The property class finds the type from the
// index instead, for raw-data access and for reading and writing XML attributes as value texts.
// Small colour and transparency conversions and the pose text format complete the set.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::Parameter, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::ParameterProperty, KovaraGL::K3DSceneComposer::Parameter)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer C;

K3DMatrix Identity()
{
    return K3DMatrix(1.0, 1.0, 1.0);
}

} // namespace

// The return value is the only sign of a short text: slots past the count keep what they held, so
// callers compare it with the number they need. Text after the last wanted number is not looked
// at, so "1 2 3 4" read for three numbers gives 3.
int K3DSceneComposer::Parameter::ReadValueNumbers(const wchar_t *pwszText, double *pValues, int nCount)
{
    if (pwszText == nullptr)
        return 0;
    KSystem::KStringParser parser(pwszText);
    int n = 0;
    while (n < nCount)
    {
        const int nType = parser.IsNextNumber(0);
        if (nType == KSystem::KStringParser::numberInvalid)
            break;
        pValues[n++] = parser.NextRealNumber(nType);
    }
    return n;
}

namespace {

// The number of doubles of the data-vector types 13, 14 and 15.
int DataComponents(int nType)
{
    // The 0 for other types also serves as the test "not a data vector" in the raw-data functions.
    // The largest result, 16, is the length of the value arrays used for formatting and parsing.
    return nType == C::typeMatrix4 ? 16 : nType == C::typeVector4 ? 4 : nType == C::typeVector2 ? 2 : 0;
}

} // namespace

// Channels run from 0 to 255, not 0 to 1, with x in the highest of the three bytes. (255, 127.6,
// -3) gives 0xFF8000: 127.6 rounds to 128 and the negative channel is clamped to 0.
uint32_t k3dVectorToRGB(const K3DVector &v)
{
    auto channel = [](double r) -> uint32_t {
        if (!std::isfinite(r))
            return 0; // NaN and the infinities of hand-edited texts
        const float f = (float)r;
        if (!(f > 0.0f))
            return 0;
        // Clamping comes before the rounding and shifting, since a channel above 255 would spill
        // into the bits of its neighbour.
        if (f >= 255.0f)
            return 255;
        return (uint32_t)lrintf(f);
    };
    return (channel(v.x) << 16) | (channel(v.y) << 8) | channel(v.z);
}

int32_t k3dTransparencyToAlpha(double rTransparency)
{
    if (!std::isfinite(rTransparency) || !(rTransparency > 0.0))
        return 0;
    if (rTransparency >= 1.0)
        return 256;
    return (int32_t)lrintf((float)rTransparency * 256.0f);
}

// Bits 24 to 31 are dropped. Whole channel values survive the way back through k3dVectorToRGB
// unchanged.
K3DVector k3dRGBToVector(uint32_t rgb)
{
    return K3DVector((double)((rgb >> 16) & 0xFF), (double)((rgb >> 8) & 0xFF), (double)(rgb & 0xFF));
}

// Parameter: neutral values ------------------------------------------------

K3DSceneComposer::Parameter::~Parameter() {}

// The output is written even with no parameter behind it: FormatParameterValue passes a fresh
// matrix and prints it at once.
void K3DSceneComposer::Parameter::GetParameterMatrix(K3DMatrix &m, int)
{
    m = Identity();
}

void K3DSceneComposer::Parameter::GetParameterVector(K3DVector &v, int)
{
    v = K3DVector();
}

double K3DSceneComposer::Parameter::GetParameterReal(int)
{
    return 0.0;
}

int32_t K3DSceneComposer::Parameter::GetParameterInteger(int)
{
    return 0;
}

bool K3DSceneComposer::Parameter::GetParameterBool(int)
{
    return false;
}

// Callers must expect null here; the text and raw-data functions below treat it as an empty text.
const wchar_t *K3DSceneComposer::Parameter::GetParameterString(int)
{
    return nullptr;
}

void K3DSceneComposer::Parameter::GetParameterPose(PoseValue &value, int)
{
    value = PoseValue{};
}

// Returns 0 and leaves the buffer alone, so a caller that uses the buffer regardless has to
// initialise it first.
uint32_t K3DSceneComposer::Parameter::GetParameterData(void *, uint32_t, int)
{
    return 0;
}

// Setting a type that the derived class does not override is silently ignored, and
// ParseParameterValue still reports success for it.
void K3DSceneComposer::Parameter::SetParameterMatrix(int, const K3DMatrix &) {}
void K3DSceneComposer::Parameter::SetParameterVector(int, const K3DVector &) {}
void K3DSceneComposer::Parameter::SetParameterReal(int, double) {}
void K3DSceneComposer::Parameter::SetParameterInteger(int, int32_t) {}
void K3DSceneComposer::Parameter::SetParameterBool(int, bool) {}
void K3DSceneComposer::Parameter::SetParameterString(int, const wchar_t *) {}
void K3DSceneComposer::Parameter::SetParameterPose(int, const PoseValue &) {}

uint32_t K3DSceneComposer::Parameter::SetParameterData(int, const void *, uint32_t)
{
    return 0;
}

bool K3DSceneComposer::Parameter::GetParameterOptions(int, KSystem::KObjectArray<KSystem::KString> &)
{
    return false;
}

// The data vectors reach the default case, for example 4 * 8 = 32 bytes for typeVector4. Texts,
// raw data and unknown codes get 0 there because they have no components.
uint32_t K3DSceneComposer::Parameter::GetTypeDataSize(int nType)
{
    switch (nType)
    {
    case typeMatrix:
    case typeRotation:
        return sizeof(K3DMatrix);
    case typeVector:
    case typeDirection:
    case typeScale:
    case typeColor:
        return sizeof(K3DVector);
    case typeReal:
        return sizeof(double);
    case typeInteger:
        return sizeof(int32_t);
    case typeBool:
        return 1;
    case typePose:
        return sizeof(PoseValue);
    default:
        return (uint32_t)DataComponents(nType) * sizeof(double);
    }
}

// Value texts ----------------------------------------------------------------

void K3DSceneComposer::Parameter::FormatParameterValue(KSystem::KString &strText, int nType, int nIndex)
{
    // The type comes from the caller because this base class has no descriptors to look it up by
    // index.
    switch (nType)
    {
    case typeMatrix:
    case typeRotation: {
        K3DMatrix m;
        GetParameterMatrix(m, nIndex);
        // Six fixed decimals limit what a text can carry: 0.0000001 is written as 0.000000 and
        // reads back as zero.
        strText.Format(L"%.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f", m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20,
                       m.m21, m.m22);
        return;
    }
    case typeVector:
    case typeDirection:
    case typeScale:
    case typeColor: {
        K3DVector v;
        GetParameterVector(v, nIndex);
        strText.Format(L"%.6f %.6f %.6f", v.x, v.y, v.z);
        return;
    }
    case typeReal:
        strText.SetNumber(GetParameterReal(nIndex));
        return;
    case typeInteger:
        strText.SetInteger(GetParameterInteger(nIndex));
        return;
    case typeBool:
        strText = GetParameterBool(nIndex) ? L"true" : L"false";
        return;
    // Poses and raw data are not formatted here: the string getter has to supply their text, and
    // ParseParameterValue hands it back through the string setter.
    case typeString:
    case typeCommand:
    case typePose:
    case typeData: {
        const wchar_t *pwszText = GetParameterString(nIndex);
        strText = pwszText != nullptr ? pwszText : L"";
        return;
    }
    case typeMatrix4:
    case typeVector4:
    case typeVector2: {
        const int n = DataComponents(nType);
        // The zeros matter because GetParameterData may write nothing; the text then holds zeros
        // instead of stack contents.
        double values[16] = {};
        GetParameterData(values, (uint32_t)n * sizeof(double), nIndex);
        strText = L"";
        for (int i = 0; i < n; ++i)
        {
            if (i > 0)
                strText.AppendChar(L' ');
            KSystem::KString strNumber;
            strNumber.SetNumber(values[i]);
            strText += strNumber;
        }
        return;
    }
    default:
        strText = L"";
        return;
    }
}

bool K3DSceneComposer::Parameter::ParseParameterValue(int nType, int nIndex, const wchar_t *pwszText)
{
    double values[16];
    // Each numeric case reads all its numbers before calling the setter, so a vector text with two
    // numbers changes nothing. True means that the text was parsed, not that the setter took the
    // value.
    switch (nType)
    {
    case typeMatrix:
    case typeRotation:
        if (Parameter::ReadValueNumbers(pwszText, values, 9) != 9)
            return false;
        SetParameterMatrix(nIndex, K3DMatrix(values[0], values[1], values[2], values[3], values[4], values[5],
                                             values[6], values[7], values[8]));
        return true;
    case typeVector:
    case typeDirection:
    case typeScale:
    case typeColor:
        if (Parameter::ReadValueNumbers(pwszText, values, 3) != 3)
            return false;
        SetParameterVector(nIndex, K3DVector(values[0], values[1], values[2]));
        return true;
    case typeReal:
        if (Parameter::ReadValueNumbers(pwszText, values, 1) != 1)
            return false;
        SetParameterReal(nIndex, values[0]);
        return true;
    case typeInteger: {
        bool fFailed = false;
        const int64_t n = KSystem::KString(pwszText != nullptr ? pwszText : L"").AsInteger(10, true, &fFailed);
        if (fFailed)
            return false;
        SetParameterInteger(nIndex, (int32_t)n);
        return true;
    }
    // Only the exact lower-case words are accepted; "True" or "1" fails and leaves the parameter
    // as it was.
    case typeBool:
        if (pwszText != nullptr && wcscmp(pwszText, L"true") == 0)
            SetParameterBool(nIndex, true);
        else if (pwszText != nullptr && wcscmp(pwszText, L"false") == 0)
            SetParameterBool(nIndex, false);
        else
            return false;
        return true;
    // These types cannot fail here, and a null text is passed to the setter as null, which an
    // override has to handle.
    case typeString:
    case typeCommand:
    case typePose:
    case typeData:
        SetParameterString(nIndex, pwszText);
        return true;
    case typeMatrix4:
    case typeVector4:
    case typeVector2: {
        const int n = DataComponents(nType);
        if (Parameter::ReadValueNumbers(pwszText, values, n) != n)
            return false;
        SetParameterData(nIndex, values, (uint32_t)n * sizeof(double));
        return true;
    }
    default:
        return false;
    }
}

// ParameterProperty ------------------------------------------------------------

K3DSceneComposer::ParameterProperty::~ParameterProperty() {}

// Texts are cut to fit the buffer, while other types need a size that matches exactly.
uint32_t K3DSceneComposer::ParameterProperty::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    const int nType = GetParameterType(nIndex);
    if (pBuffer == nullptr)
        return 0;
    if (nType == typeString || nType == typeCommand)
    {
        // Without this test the unsigned room computed below would wrap around to a huge number
        // for sizes 0 and 1.
        if (nSize < 2)
            return 0;
        const wchar_t *pwszText = GetParameterString(nIndex);
        // The size is in bytes and one character is kept for the terminator. With 10 bytes there
        // is room for 4 characters, so "hello" is stored as "hell" and 10 is returned.
        const uint32_t nRoom = nSize / 2 - 1;
        uint32_t n = 0;
        wchar_t *pOut = static_cast<wchar_t *>(pBuffer);
        while (pwszText != nullptr && n < nRoom && pwszText[n] != 0)
        {
            pOut[n] = pwszText[n];
            ++n;
        }
        pOut[n] = 0;
        // The terminator is counted, so an empty or null text returns 2 and stays distinct from
        // the 0 of a refusal.
        return (n + 1) * 2;
    }
    // The test for size 0 is needed on its own: an unknown type also has size 0, so a request for
    // 0 bytes would pass the comparison and reach the default case, which writes a vector. Data
    // vectors and raw data are refused here, so a class that holds them has to override this
    // method and its setter.
    if (nType == typeData || DataComponents(nType) != 0 || nSize != GetTypeDataSize(nType) || nSize == 0)
        return 0;
    switch (nType)
    {
    case typeMatrix:
    case typeRotation: {
        K3DMatrix m;
        GetParameterMatrix(m, nIndex);
        memcpy(pBuffer, &m, sizeof m);
        break;
    }
    case typeReal: {
        const double r = GetParameterReal(nIndex);
        memcpy(pBuffer, &r, sizeof r);
        break;
    }
    case typeInteger: {
        const int32_t n = GetParameterInteger(nIndex);
        memcpy(pBuffer, &n, sizeof n);
        break;
    }
    case typeBool:
        *static_cast<uint8_t *>(pBuffer) = GetParameterBool(nIndex) ? 1 : 0;
        break;
    // The bytes contain the pose pointers themselves, so they mean something only within this
    // process and while those poses exist.
    case typePose: {
        PoseValue value;
        GetParameterPose(value, nIndex);
        memcpy(pBuffer, &value, sizeof value);
        break;
    }
    // Only the four vector types get here, since every type without a fixed size was refused
    // above.
    default: {
        K3DVector v;
        GetParameterVector(v, nIndex);
        memcpy(pBuffer, &v, sizeof v);
        break;
    }
    }
    return nSize;
}

uint32_t K3DSceneComposer::ParameterProperty::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    const int nType = GetParameterType(nIndex);
    if (pData == nullptr)
        return 0;
    if (nType == typeString || nType == typeCommand)
    {
        // The string setter takes no length, so the terminator has to be found within the given
        // bytes before the text is passed on. For 8 bytes holding "ab", a terminator and one more
        // character, the text "ab" is set and 6 is returned; the rest is ignored.
        const wchar_t *pwszText = static_cast<const wchar_t *>(pData);
        for (uint32_t i = 0; i < nSize / 2; ++i)
            if (pwszText[i] == 0)
            {
                SetParameterString(nIndex, pwszText);
                return (i + 1) * 2;
            }
        // A text without a terminator inside the buffer is refused as a whole, not cut.
        return 0;
    }
    if (nType == typeData || DataComponents(nType) != 0 || nSize != GetTypeDataSize(nType) || nSize == 0)
        return 0;
    switch (nType)
    {
    case typeMatrix:
    case typeRotation: {
        K3DMatrix m;
        memcpy(&m, pData, sizeof m);
        SetParameterMatrix(nIndex, m);
        break;
    }
    case typeReal: {
        double r;
        memcpy(&r, pData, sizeof r);
        SetParameterReal(nIndex, r);
        break;
    }
    case typeInteger: {
        int32_t n;
        memcpy(&n, pData, sizeof n);
        SetParameterInteger(nIndex, n);
        break;
    }
    case typeBool:
        // Any nonzero byte counts as true, while the getter writes exactly 1.
        SetParameterBool(nIndex, *static_cast<const uint8_t *>(pData) != 0);
        break;
    case typePose: {
        PoseValue value;
        memcpy(&value, pData, sizeof value);
        SetParameterPose(nIndex, value);
        break;
    }
    default: {
        K3DVector v;
        memcpy(&v, pData, sizeof v);
        SetParameterVector(nIndex, v);
        break;
    }
    }
    return nSize;
}

const wchar_t *K3DSceneComposer::ParameterProperty::GetParameterGroupName(int)
{
    return nullptr;
}

K3DModelPoseLibrary *K3DSceneComposer::ParameterProperty::GetPoseLibrary()
{
    return nullptr;
}

// With this default, parsing a pose text still fills in the weights but leaves both poses null.
K3DModelPose *K3DSceneComposer::ParameterProperty::FindPose(const wchar_t *)
{
    return nullptr;
}

// A false result makes FormatPoseValue drop the pose, and an unnamed pose A empties the whole
// text.
bool K3DSceneComposer::ParameterProperty::GetPoseName(KSystem::KString &, K3DModelPose *)
{
    return false;
}

void K3DSceneComposer::Parameter::ParsePoseFields(PoseValue &value, const wchar_t *pwszText,
                                                  K3DModelPose *(*pfnFind)(void *pContext, const wchar_t *pwszName),
                                                  void *pContext)
{
    // Clearing first means that an empty text, or one with fewer fields, leaves null poses and
    // zero weights rather than old values.
    value = PoseValue{};
    if (pwszText == nullptr || pwszText[0] == 0)
        return;
    // The fields between commas: name A, weight A, name B, weight B, blend.
    KSystem::KString fields[5];
    int nFields = 0;
    const wchar_t *p = pwszText;
    // "a,1.000,b,0.250,0.500" fills all five fields, while "a,0.500" stops after two because no
    // comma follows. Anything behind a fifth comma is ignored. Names are taken as they stand
    // between commas, without trimming, so a name cannot contain a comma itself.
    while (nFields < 5)
    {
        const wchar_t *pEnd = wcschr(p, L',');
        fields[nFields++].InitString(p, pEnd != nullptr ? (int)(pEnd - p) : -1);
        if (pEnd == nullptr)
            break;
        p = pEnd + 1;
    }
    // A missing field and one that is not a number both give 0, so "a" and "a,0" parse to the same
    // value.
    auto number = [&](int i) {
        double r = 0;
        if (i < nFields && Parameter::ReadValueNumbers(fields[i].GetTerminatedText(), &r, 1) == 1)
            return r;
        return 0.0;
    };
    value.m_pPoseA = pfnFind(pContext, ComposerText(fields[0]));
    value.m_rWeightA = number(1);
    if (nFields > 2)
        value.m_pPoseB = pfnFind(pContext, ComposerText(fields[2]));
    value.m_rWeightB = number(3);
    value.m_rBlend = number(4);
}

void K3DSceneComposer::ParameterProperty::ParsePoseValue(PoseValue &value, const wchar_t *pwszText)
{
    // The lambda captures nothing, so it converts to the plain function pointer; the object
    // travels as the context. The call goes through the virtual FindPose, so a derived class's own
    // pose lookup is used.
    ParsePoseFields(
        value, pwszText,
        [](void *pContext, const wchar_t *pwszName) {
            return static_cast<ParameterProperty *>(pContext)->FindPose(pwszName);
        },
        this);
}

void K3DSceneComposer::ParameterProperty::FormatPoseValue(KSystem::KString &strText, const PoseValue &value)
{
    KSystem::KString strA, strB;
    // Pose A is required: without it, or without a name for it, the text is empty even when pose B
    // is set.
    if (value.m_pPoseA == nullptr || !GetPoseName(strA, value.m_pPoseA))
    {
        strText = L"";
        return;
    }
    const wchar_t *pwszA = ComposerText(strA);
    // Shorter forms are used when pose B is absent or has no name. A zero weight A is then left
    // out, which reads back as 0, so pose "a" with weight 0 gives "a" and with weight 0.5 gives
    // "a,0.500". In the long form all weights are written.
    if (value.m_pPoseB != nullptr && GetPoseName(strB, value.m_pPoseB))
        strText.Format(L"%s,%.3f,%s,%.3f,%.3f", pwszA, value.m_rWeightA, ComposerText(strB), value.m_rWeightB,
                       value.m_rBlend);
    else if (value.m_rWeightA == 0.0)
        strText = pwszA;
    else
        strText.Format(L"%s,%.3f", pwszA, value.m_rWeightA);
}

int K3DSceneComposer::ParameterProperty::ReadParameterValuesXML(KSystem::KXMLDocument *pElement)
{
    if (pElement == nullptr)
        return 0;
    // Children are applied in document order, so for a repeated tag the last one that parses wins.
    // The XML flags are not checked here: a parameter that is never written is still set if the
    // document names it.
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        if (pChild == nullptr || pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement)
            continue;
        KSystem::KString strTag = pChild->GetTag();
        const int nIndex = FindParameter(ComposerText(strTag));
        KSystem::KString *pValue = pChild->GetAttribute(L"value");
        if (nIndex < 0 || pValue == nullptr)
            continue;
        // The result is ignored on purpose of tolerance: a value that does not parse leaves its
        // parameter alone and the remaining children are still read.
        ParseParameterValue(GetParameterType(nIndex), nIndex, ComposerText(*pValue));
    }
    return 0;
}

int K3DSceneComposer::ParameterProperty::WriteParameterValuesXML(KSystem::KXMLDocument *pElement)
{
    if (pElement == nullptr)
        return 0;
    const int nCount = GetParameterCount();
    for (int i = 0; i < nCount; ++i)
    {
        // Either flag alone is enough to keep a parameter out of the document.
        if ((GetParameterFlags(i) & (ParameterDesc::flagNoXML | ParameterDesc::flagNoXMLToo)) != 0)
            continue;
        const wchar_t *pwszName = GetParameterName(i);
        KSystem::KXMLDocument *pChild = pElement->CreateNode();
        if (pwszName == nullptr || pChild == nullptr)
        {
            // The node was created before the name was tested and does not belong to the element
            // yet, so it is freed here; deleting null does nothing.
            delete pChild;
            continue;
        }
        pChild->SetTag(pwszName);
        KSystem::KString strValue;
        FormatParameterValue(strValue, GetParameterType(i), i);
        pChild->SetAttribute(L"value", ComposerText(strValue));
        // Existing children are neither searched nor replaced, so writing twice into the same
        // element gives each parameter two entries.
        pElement->AddChildNode(pChild);
    }
    return 0;
}

} // namespace KovaraGL
