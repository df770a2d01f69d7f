// The user shader: a shader definition's uniforms as controller parameters,
// uploaded before every draw of the item.
#include "threed/composer/extra/k3d_user_shader_controller.h"

#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composer_user_shader.h"
#include "threed/composer/k3d_scene_composer.h"

#include <cstring>
#include <cwchar>
#include <vector>

// Turns the uniforms of a chosen shader definition into controller parameters and uploads their
// values before each draw. K3DUserShaderSerializer holds one row per uniform element;
// K3DUserShaderController sends indexes from firstUniformIndex upwards to it and the rest to its
// base class. Choosing a shader id or attaching to a composition rebuilds rows and descriptors
// together, and row i must stay paired with descriptor m_nFirstIndex + i. At draw time Apply
// selects the device's program first and then uploads each uniform from its rows.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DUserShaderController, KovaraGL::K3DCommonShaderController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;
typedef SC::ParameterDesc Desc;
typedef K3DRenderDevice::ShaderDescriptor::UniformDeclaration Declaration;
typedef K3DUserShaderSerializer::UniformRow Row;

const Desc kShaderId = {L"shader_id", SC::typeString, 0x1D, L"シェーダ―", nullptr, 0, 0.0, 1.0};

// Colours are held in 0..1 and shown in 0..255.
const double kColorScale = 255.0;
// The reciprocal of kColorScale, used on the way in: a shown 51 is held as 0.2 and reads back as
// 51.
const double kColorUnit = 0.00392156862745098;

// Replaces a null text with an empty literal, so callers can test the first character without a
// null check. Otherwise the pointer is borrowed from str and should not be kept past it.
const wchar_t *TextOf(KSystem::KString &str)
{
    const wchar_t *pwszText = str.GetTerminatedText();
    return pwszText != nullptr ? pwszText : L"";
}

// Lets a descriptor tell "no help text" (null) from a text that is present.
const wchar_t *NonEmptyOrNull(KSystem::KString &str)
{
    return str.GetLength() != 0 ? TextOf(str) : nullptr;
}

// A word of the sub_type attribute and the parameter type it selects in place of the one the
// uniform's own type would give.
struct SubType
{
    const wchar_t *pwszWord;
    int32_t nType;
};

const SubType kSubTypes[] = {
    {L"position", SC::typeVector},   {L"direction", SC::typeDirection}, {L"zoom", SC::typeScale},
    {L"rotation", SC::typeRotation}, {L"color", SC::typeColor},
};

// Rows whose value is the integer at the start of the block.
bool IsIntegerRow(const Row &row)
{
    // A string row is either a selector, whose chosen option number is stored as an integer, or a
    // sampler, which keeps its texture in separate fields.
    return row.parameterType == SC::typeInteger || row.parameterType == SC::typeString;
}

// The row's value as doubles (an integer row: its integer, then zeros).
void RowNumbers(const Row &row, double out[K3DUserShaderSerializer::valueDoubles])
{
    // The integer occupies the first bytes of the value block. Read as a double those bytes would
    // mean something else, so it is converted instead of copied.
    if (IsIntegerRow(row))
    {
        std::memset(out, 0, sizeof(double) * K3DUserShaderSerializer::valueDoubles);
        out[0] = row.GetInteger();
        return;
    }
    std::memcpy(out, row.value, sizeof(row.value));
}

// The components of the data access of 4x4 matrices, 4-vectors and
// 2-vectors; 0 for every other type.
uint32_t DataDoubles(int32_t nType)
{
    switch (nType)
    {
    case SC::typeMatrix4:
        return 16;
    case SC::typeVector4:
        return 4;
    case SC::typeVector2:
        return 2;
    default:
        return 0;
    }
}

// The types edited as three numbers through K3DVector. Among them colour alone is rescaled by the
// vector accessors.
bool IsVectorType(int32_t nType)
{
    return nType == SC::typeVector || nType == SC::typeDirection || nType == SC::typeScale || nType == SC::typeColor;
}

} // namespace

// Rows ----------------------------------------------------------------------------------

K3DUserShaderSerializer::UniformRow::UniformRow()
    : parameterType(SC::typeNone), uniformType(-1), timerDriven(0), uniformIndex(0), elementIndex(0), value{},
      texture(nullptr), flags(0), minimum(0.0), maximum(1.0)
{}

K3DUserShaderSerializer::UniformRow::~UniformRow() {}

int32_t K3DUserShaderSerializer::UniformRow::GetInteger() const
{
    int32_t n = 0;
    // Copying the bytes avoids reading the double array through an int32_t pointer, which the
    // aliasing rules forbid.
    std::memcpy(&n, value, sizeof(n));
    return n;
}

void K3DUserShaderSerializer::UniformRow::SetInteger(int32_t n)
{
    // The whole block is cleared first, so no bytes of an earlier value remain behind the integer.
    std::memset(value, 0, sizeof(value));
    std::memcpy(value, &n, sizeof(n));
}

// Owns the duplicated sequencer until RestoreUniformValues hands it to the controller and nulls
// the pointer; one that was never handed over is deleted here.
K3DUserShaderSerializer::SavedValue::~SavedValue()
{
    delete pSequencer;
}

// Building ------------------------------------------------------------------------------

K3DUserShaderSerializer::K3DUserShaderSerializer(int nFirstIndex)
    : m_nFirstIndex(nFirstIndex), m_pShader(nullptr), m_pDevice(nullptr), m_pProgram(nullptr), m_timer(0.0)
{}

K3DUserShaderSerializer::~K3DUserShaderSerializer() {}

Row *K3DUserShaderSerializer::RowAt(int nIndex) const
{
    // The lower bound is tested before the cast, since a negative difference would wrap to a huge
    // unsigned number. With a first index of 2, parameter 5 is row 3.
    if (nIndex < m_nFirstIndex || (uint32_t)(nIndex - m_nFirstIndex) >= m_rows.GetLength())
        return nullptr;
    return m_rows.GetAt((uint32_t)(nIndex - m_nFirstIndex));
}

// Builds a row that is not yet in m_rows, so the caller owns it; null means the uniform's type has
// no parameter form. The value is left zeroed, because whether to keep an old value or take the
// default is decided in BuildUniformParameters.
Row *K3DUserShaderSerializer::MakeRow(const Declaration &uniform, uint32_t nUniform, uint32_t nElement, uint32_t nFlags)
{
    // The definition's element is read, never changed.
    KSystem::KXMLDocument &element = const_cast<KSystem::KXMLDocument &>(uniform.m_element);
    Row *pRow = new Row;
    KSystem::KString strName(uniform.m_strName);
    // A single uniform "gain" gets the key ufid_gain and is shown as gain. Element 2 of an array
    // "lights" gets ufeid_lights_2 and is shown as lights[2]. The keys must stay stable, as
    // RestoreUniformValues finds saved values by them.
    if (uniform.m_nCount <= 1)
    {
        pRow->key = L"ufid_";
        pRow->key += strName;
        pRow->displayName = strName;
    }
    else
    {
        KSystem::KString strIndex;
        strIndex.SetInteger((int64_t)nElement);
        pRow->key = L"ufeid_";
        pRow->key += strName;
        pRow->key.AppendChar(L'_');
        pRow->key += strIndex;
        pRow->displayName = strName;
        pRow->displayName.AppendChar(L'[');
        pRow->displayName += strIndex;
        pRow->displayName.AppendChar(L']');
    }
    pRow->uniformType = uniform.m_nType;
    pRow->uniformIndex = (int32_t)nUniform;
    pRow->elementIndex = (int32_t)nElement;
    pRow->flags = nFlags;

    int32_t nType = SC::typeNone;
    if (KSystem::KString *pSubType = element.GetAttribute(L"sub_type"))
    {
        for (const SubType &entry : kSubTypes)
            if (*pSubType == entry.pwszWord)
                nType = entry.nType;
        // "timer" sets a flag only. The type stays unset, so the switch below still derives it
        // from the uniform.
        if (*pSubType == L"timer")
            pRow->timerDriven = 1;
    }
    // A recognised sub_type skips this switch and with it the reading of selector options and
    // ranges, which belong to the plain int and float forms.
    if (nType == SC::typeNone)
    {
        switch (uniform.m_nType)
        {
        case uniformInt:
            nType = SC::typeInteger;
            if (KSystem::KXMLDocument *pSelector = element.GetChild(L"selector"))
            {
                // With a selector the parameter is edited by option name, while the row still
                // stores the option's number.
                nType = SC::typeString;
                pRow->flags |= flagsSelector;
                for (uint32_t i = 0; i < pSelector->GetChildCount(); ++i)
                {
                    KSystem::KXMLDocument *pEnum = pSelector->GetChildAt(i);
                    // Child nodes that are not enum elements, such as text between the tags, are
                    // passed over.
                    if (pEnum == nullptr || pEnum->GetNodeType() != KSystem::KXMLDocument::nodeElement ||
                        !(pEnum->GetTag() == L"enum"))
                        continue;
                    Option *pOption = new Option;
                    pOption->strName = pEnum->GetAttrString(L"name", L"");
                    pOption->nNumber = pEnum->GetAttrInteger(L"num", 0);
                    pRow->options.Add(pOption);
                }
            }
            break;
        case uniformFloat:
            nType = SC::typeReal;
            if (KSystem::KXMLDocument *pRange = element.GetChild(L"range"))
            {
                // Without a range element the row keeps 0 to 1 and no range flag. With one, an
                // omitted min or max counts as 0.
                pRow->flags |= Desc::flagRange;
                pRow->minimum = pRange->GetAttrReal(L"min", 0.0);
                pRow->maximum = pRange->GetAttrReal(L"max", 0.0);
            }
            break;
        case uniformVec2:
            nType = SC::typeVector2;
            break;
        case uniformVec3:
            nType = SC::typeVector;
            break;
        case uniformVec4:
            nType = SC::typeVector4;
            break;
        case uniformMat2:
        case uniformMat3:
            nType = SC::typeMatrix;
            break;
        case uniformMat4:
            nType = SC::typeMatrix4;
            break;
        case uniformSampler:
            nType = SC::typeString;
            pRow->flags |= flagsSampler;
            break;
        default:
            // The row has not been handed to anyone yet, so it must be freed here.
            delete pRow;
            return nullptr;
        }
    }
    pRow->parameterType = nType;
    if (KSystem::KXMLDocument *pLabel = element.GetChild(L"name"))
        pRow->label = pLabel->GetInnerText();
    if (KSystem::KXMLDocument *pHelp = element.GetChild(L"desc"))
        pRow->help = pHelp->GetInnerText();
    return pRow;
}

// Gives each type a neutral start: identity matrices, a direction along +Z, scale and colour of
// ones, a fourth component of 1. Other types stay zero, which is also integer 0.
void K3DUserShaderSerializer::SetDefaultValue(Row &row)
{
    std::memset(row.value, 0, sizeof(row.value));
    double *v = row.value;
    switch (row.parameterType)
    {
    case SC::typeMatrix:
    case SC::typeRotation:
        // The diagonal of a 3x3 matrix stored row by row; for the 4x4 case below the same
        // positions are 0, 5, 10 and 15.
        v[0] = v[4] = v[8] = 1.0;
        break;
    case SC::typeDirection:
        v[2] = 1.0;
        break;
    case SC::typeScale:
    case SC::typeColor:
        v[0] = v[1] = v[2] = 1.0;
        break;
    case SC::typeMatrix4:
        v[0] = v[5] = v[10] = v[15] = 1.0;
        break;
    case SC::typeVector4:
        v[3] = 1.0;
        break;
    default:
        break;
    }
}

// Rebuilds rows and descriptors for pShader. With bReset every value starts from its default;
// without it a row keeps its value when the old row at the same position has the same uniform
// type, display name and element. A null shader or controller leaves no uniform rows at all.
void K3DUserShaderSerializer::BuildUniformParameters(SC::Controller *pController, K3DSceneComposer *pComposer,
                                                     const wchar_t *pwszShaderId, SC::UserShader *pShader,
                                                     uint32_t nFlags, bool bReset)
{
    // 1. The new shader; its program is asked for again at the next draw.
    m_strShaderName = pwszShaderId != nullptr ? pwszShaderId : L"";
    m_pShader = pShader;
    // Clearing the cached pair makes SelectProgram ask the new shader for its program instead of
    // attaching the previous one.
    m_pDevice = nullptr;
    m_pProgram = nullptr;
    // Forgetting the devices lets a failure of the new build be reported once more.
    m_reportedDevices.Resize(0);
    // 2. The old uniform parameters go.
    if (pController != nullptr)
        pController->TruncateParameters(m_nFirstIndex);
    // Without a reset the old rows stay in place for now: the loop below reads each one as pOld
    // just before replacing it.
    if (bReset)
        m_rows.RemoveAll();
    m_uniformFirstRow.Resize(0);
    if (pShader == nullptr || pController == nullptr)
    {
        m_rows.RemoveAll();
        return;
    }
    // 3. A row and a descriptor per element of every uniform.
    uint32_t nRow = 0;
    for (uint32_t u = 0; u < pShader->GetUniformCount(); ++u)
    {
        // Added before any check, so the list stays parallel to the uniform numbers. A uniform
        // that yields no row shares its start with the next one, which UploadUniform detects
        // through uniformIndex.
        m_uniformFirstRow.Add(nRow);
        const Declaration *pUniform = pShader->GetUniform(u);
        if (pUniform == nullptr)
            continue;
        for (uint32_t e = 0; e < pUniform->m_nCount; ++e)
        {
            Row *pRow = MakeRow(*pUniform, u, e, nFlags);
            // The type is common to all elements, so when one cannot be made the others cannot
            // either.
            if (pRow == nullptr)
                break;
            const Row *pOld = nRow < m_rows.GetLength() ? m_rows.GetAt(nRow) : nullptr;
            // The comparison goes by position. A uniform inserted earlier in the definition shifts
            // the later rows, which then fall back to their defaults here; RestoreUniformValues,
            // which goes by key, covers that case.
            const bool bTaken = !bReset && pOld != nullptr && pOld->uniformType == pRow->uniformType &&
                                pOld->displayName == pRow->displayName && pOld->elementIndex == pRow->elementIndex;
            if (bTaken)
            {
                // Copied before SetAt below puts the new row in the old one's place.
                std::memcpy(pRow->value, pOld->value, sizeof(pRow->value));
                pRow->textureName = pOld->textureName;
            }
            // A non-zero result means the array did not take the row, so it is still owned here.
            if (m_rows.SetAt(nRow, pRow) != 0)
            {
                delete pRow;
                return;
            }
            // Appended in the same pass as the row is stored, which keeps the descriptor at
            // m_nFirstIndex + nRow. The label falls back to the display name when the definition
            // gives none.
            pController->AppendParameter(
                Desc{TextOf(pRow->key), pRow->parameterType, pRow->flags,
                     pRow->label.GetLength() != 0 ? TextOf(pRow->label) : TextOf(pRow->displayName),
                     NonEmptyOrNull(pRow->help), 0, pRow->minimum, pRow->maximum});
            if (bTaken)
            {
                // Only the texture's name was carried over; the image is looked up again among the
                // assets of the present composer.
                if (pRow->uniformType == uniformSampler)
                    ResolveTexture(*pRow, pComposer);
            }
            else
            {
                // Set before the default text is parsed, so missing or malformed text still leaves
                // a usable value.
                SetDefaultValue(*pRow);
                KSystem::KXMLDocument &element = const_cast<KSystem::KXMLDocument &>(pUniform->m_element);
                if (KSystem::KXMLDocument *pDefault = element.GetChild(L"default"))
                {
                    KSystem::KString strText = pDefault->GetInnerText();
                    // The row must already be in m_rows at this point, because ParseDefault
                    // reaches strings and vectors through setters that find the row by index.
                    ParseDefault(*pRow, m_nFirstIndex + (int)nRow, TextOf(strText), pComposer);
                }
            }
            ++nRow;
        }
    }
    // Drops what is left of a longer earlier list: going from six rows to four removes rows 4 and
    // 5, which no longer have descriptors.
    m_rows.SetSize(nRow);
}

// Text is accepted only when it yields the full number of components; otherwise the row keeps what
// SetDefaultValue gave it.
void K3DUserShaderSerializer::ParseDefault(Row &row, int nIndex, const wchar_t *pwszText, K3DSceneComposer *pComposer)
{
    double values[valueDoubles] = {};
    switch (row.parameterType)
    {
    case SC::typeMatrix:
    case SC::typeRotation:
        if (SC::Parameter::ReadValueNumbers(pwszText, values, 9) == 9)
            std::memcpy(row.value, values, 9 * sizeof(double));
        return;
    case SC::typeReal:
        if (SC::Parameter::ReadValueNumbers(pwszText, values, 1) == 1)
            row.value[0] = values[0];
        return;
    case SC::typeInteger: {
        bool fFailed = false;
        const int64_t n = KSystem::KString(pwszText).AsInteger(10, true, &fFailed);
        // Text that is not a decimal integer leaves the 0 in place.
        if (!fFailed)
            row.SetInteger((int32_t)n);
        return;
    }
    case SC::typeString:
        // The text is an option name for a selector or a texture name for a sampler, and the
        // setter tells them apart.
        SetUniformString(nIndex, pwszText, pComposer);
        return;
    default:
        break;
    }
    if (IsVectorType(row.parameterType))
    {
        // Going through the setter means a colour default is written in 0..255: "255 128 0" is
        // held as about 1.0, 0.502 and 0.
        if (SC::Parameter::ReadValueNumbers(pwszText, values, 3) == 3)
            SetUniformVector(nIndex, K3DVector(values[0], values[1], values[2]));
        return;
    }
    // What remains is 16 numbers for a 4x4 matrix, 4 for a 4-vector and 2 for a 2-vector; 0 marks
    // a type without a numeric default.
    const uint32_t n = DataDoubles(row.parameterType);
    if (n != 0 && SC::Parameter::ReadValueNumbers(pwszText, values, (int)n) == (int)n)
        std::memcpy(row.value, values, n * sizeof(double));
}

void K3DUserShaderSerializer::ResolveTexture(Row &row, K3DSceneComposer *pComposer)
{
    // Image and holder are cleared first, so a name that cannot be resolved does not leave the
    // previous texture in use.
    row.texture = nullptr;
    row.textureHolder.ReleaseReference();
    SC::ResourceAssets *pAssets = pComposer != nullptr ? &pComposer->GetAssets() : nullptr;
    const wchar_t *pwszName = TextOf(row.textureName);
    if (pAssets == nullptr || pwszName[0] == 0)
        return;
    // An image asset, else an entry of the texture libraries ("id#entry"
    // names the library's asset, which is held instead).
    SC::ResourceContainer *pRecord = pAssets->FindRecord(pwszName);
    KGLImageObject *pImage = pAssets->GetImage(pwszName);
    if (pImage == nullptr)
    {
        pImage = pAssets->FindTextureEntry(pwszName);
        KSystem::KString strId, strEntry;
        // For a library entry the record found under the full name is replaced by that of the part
        // before '#', or by null when the name does not split.
        pRecord = SC::ResourceAssets::SplitEntryName(pwszName, strId, strEntry) ? pAssets->FindRecord(TextOf(strId))
                                                                                : nullptr;
    }
    if (pImage == nullptr)
        return;
    // row.texture is a plain pointer, and this reference is what the row holds on to for it.
    // UploadUniform sends the image only while the holder has a reference.
    if (pRecord != nullptr)
        row.textureHolder.SetReference(pRecord->GetObject());
    row.texture = pImage;
}

// Keeping values across a rebuild ---------------------------------------------------------

void K3DUserShaderSerializer::SaveUniformValues(SC::Controller *pController, SavedValues &saved)
{
    // Values are saved as text under the parameter key, so they can be put back even when the
    // rebuilt rows stand in another order. This has to run before BuildUniformParameters, which
    // removes the parameters it reads.
    if (pController == nullptr)
        return;
    for (int i = m_nFirstIndex; i < pController->GetParameterCount(); ++i)
    {
        const wchar_t *pwszKey = pController->GetParameterName(i);
        if (pwszKey == nullptr || RowAt(i) == nullptr)
            continue;
        SavedValue *pSaved = new SavedValue;
        pSaved->strKey = pwszKey;
        pController->FormatParameterValue(pSaved->strValue, pController->GetParameterType(i), i);
        SC::Sequencer *pSequencer = pController->GetSequencer(i);
        // A copy is taken, because the original belongs to a parameter that the rebuild truncates.
        pSaved->pSequencer = pSequencer != nullptr ? pSequencer->Duplicate() : nullptr;
        saved.Add(pSaved);
    }
}

void K3DUserShaderSerializer::RestoreUniformValues(SC::Controller *pController, SavedValues &saved)
{
    // A null controller skips the loop, and the saved list is still emptied at the end.
    for (uint32_t i = 0; pController != nullptr && i < saved.GetLength(); ++i)
    {
        SavedValue *pSaved = saved.GetAt(i);
        const int nIndex = pController->FindParameter(TextOf(pSaved->strKey));
        // Guards against a key that is no longer found and against one that names a parameter
        // below the uniforms, which this class must not write.
        if (nIndex < m_nFirstIndex || RowAt(nIndex) == nullptr)
            continue;
        // The text is parsed by the type the parameter has now, which may differ from the type it
        // was saved with.
        pController->ParseParameterValue(pController->GetParameterType(nIndex), nIndex, TextOf(pSaved->strValue));
        if (pSaved->pSequencer != nullptr)
        {
            SC::Sequencer *pSequencer = pSaved->pSequencer;
            // Cleared before the hand-over, so that the destructor of SavedValue does not delete a
            // sequencer the controller now holds.
            pSaved->pSequencer = nullptr;
            pController->SetSequencer(nIndex, pSequencer);
        }
    }
    saved.RemoveAll();
}

// Typed access ------------------------------------------------------------------------------

void K3DUserShaderSerializer::GetUniformMatrix(K3DMatrix &m, int nIndex) const
{
    const Row *pRow = RowAt(nIndex);
    // 4x4 matrices are excluded as well; they are reached through GetUniformData. Callers still
    // get a defined matrix for a wrong index or type.
    if (pRow == nullptr || (pRow->parameterType != SC::typeMatrix && pRow->parameterType != SC::typeRotation))
    {
        m = K3DMatrix(1, 1, 1);
        return;
    }
    const double *v = pRow->value;
    m = K3DMatrix(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
}

void K3DUserShaderSerializer::SetUniformMatrix(int nIndex, const K3DMatrix &m)
{
    Row *pRow = RowAt(nIndex);
    if (pRow == nullptr || (pRow->parameterType != SC::typeMatrix && pRow->parameterType != SC::typeRotation))
        return;
    // Row by row, the order in which GetUniformMatrix and UploadUniform read the nine numbers
    // back.
    const double v[9] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22};
    std::memcpy(pRow->value, v, sizeof(v));
}

void K3DUserShaderSerializer::GetUniformVector(K3DVector &v, int nIndex) const
{
    const Row *pRow = RowAt(nIndex);
    if (pRow == nullptr || !IsVectorType(pRow->parameterType))
    {
        v = K3DVector(0, 0, 0);
        return;
    }
    // The counterpart of the scaling in SetUniformVector; the two must change together or a colour
    // would drift with each read and write.
    const double scale = pRow->parameterType == SC::typeColor ? kColorScale : 1.0;
    v = K3DVector(pRow->value[0] * scale, pRow->value[1] * scale, pRow->value[2] * scale);
}

void K3DUserShaderSerializer::SetUniformVector(int nIndex, const K3DVector &v)
{
    Row *pRow = RowAt(nIndex);
    if (pRow == nullptr || !IsVectorType(pRow->parameterType))
        return;
    const double scale = pRow->parameterType == SC::typeColor ? kColorUnit : 1.0;
    pRow->value[0] = v.x * scale;
    pRow->value[1] = v.y * scale;
    pRow->value[2] = v.z * scale;
    // A vec4 uniform edited as a colour or position has no input for its fourth component, so it
    // is fixed at 1.
    if (pRow->uniformType == uniformVec4)
        pRow->value[3] = 1.0;
}

double K3DUserShaderSerializer::GetUniformReal(int nIndex) const
{
    const Row *pRow = RowAt(nIndex);
    return pRow != nullptr && pRow->parameterType == SC::typeReal ? pRow->value[0] : 0.0;
}

void K3DUserShaderSerializer::SetUniformReal(int nIndex, double r)
{
    Row *pRow = RowAt(nIndex);
    if (pRow != nullptr && pRow->parameterType == SC::typeReal)
        pRow->value[0] = r;
}

int32_t K3DUserShaderSerializer::GetUniformInteger(int nIndex) const
{
    const Row *pRow = RowAt(nIndex);
    // Selector rows also hold an integer but answer 0 here, since their parameter type is string.
    return pRow != nullptr && pRow->parameterType == SC::typeInteger ? pRow->GetInteger() : 0;
}

void K3DUserShaderSerializer::SetUniformInteger(int nIndex, int32_t n)
{
    Row *pRow = RowAt(nIndex);
    if (pRow != nullptr && pRow->parameterType == SC::typeInteger)
        pRow->SetInteger(n);
}

const wchar_t *K3DUserShaderSerializer::GetUniformString(int nIndex)
{
    Row *pRow = RowAt(nIndex);
    if (pRow == nullptr || pRow->parameterType != SC::typeString)
        return nullptr;
    if (pRow->uniformType == uniformSampler)
        return TextOf(pRow->textureName);
    // The option of the stored number, so that a name set reads back as
    // itself whatever the numbers are.
    const int32_t nValue = pRow->GetInteger();
    for (uint32_t i = 0; i < pRow->options.GetLength(); ++i)
    {
        Option *pOption = pRow->options.GetAt(i);
        if ((int32_t)pOption->nNumber == nValue)
            return TextOf(pOption->strName);
    }
    // Reached when no option carries the stored number. With options numbered 1 and 2 and no
    // default given, the value is 0 and no name belongs to it.
    return nullptr;
}

void K3DUserShaderSerializer::SetUniformString(int nIndex, const wchar_t *pwszText, K3DSceneComposer *pComposer)
{
    Row *pRow = RowAt(nIndex);
    if (pRow == nullptr || pRow->parameterType != SC::typeString || pwszText == nullptr)
        return;
    if (pRow->uniformType == uniformSampler)
    {
        // An unchanged name skips the asset lookup. The texture is resolved again when the name
        // changes or the uniforms are rebuilt.
        if (pRow->textureName == pwszText)
            return;
        pRow->textureName = pwszText;
        ResolveTexture(*pRow, pComposer);
        return;
    }
    // With fewer than two options there is nothing to choose, which agrees with GetUniformOptions
    // returning true only for more than one.
    if (pRow->options.GetLength() < 2)
        return;
    for (uint32_t i = 0; i < pRow->options.GetLength(); ++i)
    {
        Option *pOption = pRow->options.GetAt(i);
        // The name must match an option; any other text leaves the stored number alone.
        if (pOption->strName == pwszText)
        {
            pRow->SetInteger((int32_t)pOption->nNumber);
            return;
        }
    }
}

uint32_t K3DUserShaderSerializer::GetUniformData(void *pBuffer, uint32_t nSize, int nIndex) const
{
    const Row *pRow = RowAt(nIndex);
    // The sizes are 128 bytes for a 4x4 matrix, 32 for a 4-vector and 16 for a 2-vector. Any other
    // type gives 0, meaning no data access.
    const uint32_t nBytes = pRow != nullptr ? DataDoubles(pRow->parameterType) * (uint32_t)sizeof(double) : 0;
    if (nBytes == 0)
        return 0;
    if (pBuffer == nullptr)
        return nBytes;
    if (nSize != nBytes)
        return 0;
    std::memcpy(pBuffer, pRow->value, nBytes);
    return nBytes;
}

uint32_t K3DUserShaderSerializer::SetUniformData(int nIndex, const void *pData, uint32_t nSize)
{
    Row *pRow = RowAt(nIndex);
    const uint32_t nBytes = pRow != nullptr ? DataDoubles(pRow->parameterType) * (uint32_t)sizeof(double) : 0;
    if (nBytes == 0)
        return 0;
    // A null pointer asks for the expected size and writes nothing; a wrong size is refused as a
    // whole, so no row is partly overwritten.
    if (pData == nullptr)
        return nBytes;
    if (nSize != nBytes)
        return 0;
    std::memcpy(pRow->value, pData, nBytes);
    return nBytes;
}

bool K3DUserShaderSerializer::GetUniformOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options,
                                                K3DSceneComposer *pComposer)
{
    Row *pRow = RowAt(nIndex);
    if (pRow == nullptr || pRow->parameterType != SC::typeString)
        return false;
    // A sampler answers true even without a composer, in which case nothing is added to the list.
    if (pRow->uniformType == uniformSampler)
    {
        if (pComposer != nullptr)
            pComposer->GetAssets().EnumerateTextureNames(options);
        return true;
    }
    for (uint32_t i = 0; i < pRow->options.GetLength(); ++i)
        options.Add(new KSystem::KString(pRow->options.GetAt(i)->strName));
    return pRow->options.GetLength() > 1;
}

void K3DUserShaderSerializer::Advance(int32_t nElapsed)
{
    // Counts seconds from elapsed milliseconds. Rebuilding the uniforms does not set it back, so
    // timer-driven uniforms run on across a change of shader.
    m_timer += (double)nElapsed / 1000.0;
}

// Applying ----------------------------------------------------------------------------------

bool K3DUserShaderSerializer::SelectProgram(K3DRenderBufferInterface *pBuffer, K3DRenderDevice *pDevice,
                                            K3DSceneComposer *pComposer)
{
    // One program is remembered, for one device. Drawing on two devices in turn asks the shader
    // again at every switch.
    if (m_pProgram != nullptr && m_pDevice == pDevice)
    {
        pBuffer->AttachCustomShader(m_pProgram);
        return true;
    }
    KSystem::KString strError, strSource;
    K3DCustomShader *pProgram = m_pShader->GetProgram(pDevice, &strError, &strSource);
    // Selected also when null: the item is not drawn with a stale program.
    pBuffer->AttachCustomShader(pProgram);
    if (pProgram != nullptr)
    {
        // Remembered only on success, so after a failure the next draw asks again. The entry of an
        // earlier device stays valid meanwhile, because device and program are stored as a pair.
        m_pDevice = pDevice;
        m_pProgram = pProgram;
        return true;
    }
    // The asset keeps the failure and answers it on every draw: it is
    // reported once per device until the uniforms are built again.
    bool bReported = false;
    for (uint32_t i = 0; i < m_reportedDevices.GetLength(); ++i)
        bReported = bReported || m_reportedDevices[i] == pDevice;
    // Without a composer the device is not marked as reported, so a later draw that has one can
    // still give the message.
    if (bReported || strError.GetLength() == 0 || pComposer == nullptr)
        return false;
    m_reportedDevices.Add(pDevice);
    KSystem::KString strMessage(L"failed to compile shader '");
    strMessage += m_strShaderName;
    strMessage.AppendChar(L'\'');
    // The user gets a one-line message with the shader's name; the compiler text and the source go
    // to the trace below.
    pComposer->ReportError(TextOf(strMessage), nullptr, 0, nullptr);
    KSystem::KString strTrace(L"\n--------error--------\n");
    strTrace += strError;
    strTrace += KSystem::KString(L"--------source--------\n");
    strTrace += strSource;
    strTrace += KSystem::KString(L"--------end of source--------\n");
    pComposer->TraceText(TextOf(strTrace));
    return false;
}

void K3DUserShaderSerializer::UploadUniform(K3DRenderBufferInterface *pBuffer, uint32_t nUniform)
{
    const Declaration *pUniform = m_pShader->GetUniform(nUniform);
    // The bounds test matters when a build stopped early and the list is shorter than the shader's
    // uniform count.
    if (pUniform == nullptr || nUniform >= m_uniformFirstRow.GetLength() || pUniform->m_nType == uniformMat2)
        return;
    const uint32_t nFirst = m_uniformFirstRow[nUniform];
    // The element rows of the uniform (fewer when some could not be made).
    uint32_t nCount = 0;
    // Counts the rows from nFirst that carry this uniform's number and stops at the next uniform.
    // A uniform without rows finds a neighbour's number, or the end of the list, and gets 0.
    while (nCount < pUniform->m_nCount && nFirst + nCount < m_rows.GetLength() &&
           m_rows.GetAt(nFirst + nCount)->uniformIndex == (int32_t)nUniform)
        ++nCount;
    if (nCount == 0)
        return;
    KSystem::KString strName(pUniform->m_strName);
    // Points into strName, which therefore has to live until the upload calls below have been
    // made.
    const wchar_t *pwszName = TextOf(strName);
    const bool bScalar = pUniform->m_nCount <= 1;
    double v[valueDoubles];
    switch (pUniform->m_nType)
    {
    case uniformInt: {
        std::vector<int32_t> data(nCount);
        for (uint32_t i = 0; i < nCount; ++i)
        {
            const Row &row = *m_rows.GetAt(nFirst + i);
            RowNumbers(row, v);
            // An int uniform given a sub_type such as position has a row of doubles; its first
            // component is then converted to an integer.
            data[i] = IsIntegerRow(row) ? row.GetInteger() : (int32_t)v[0];
        }
        pBuffer->SetCustomShaderUniform(pwszName, KovaraGL::uniformInt, data.data(), nCount);
        return;
    }
    case uniformFloat:
    case uniformVec2:
    case uniformVec3:
    case uniformVec4: {
        // The enum value doubles as the number of components, so uniformFloat to uniformVec4 must
        // stay numbered 1 to 4.
        const uint32_t nWidth = (uint32_t)pUniform->m_nType;
        std::vector<float> data((size_t)nCount * nWidth);
        for (uint32_t i = 0; i < nCount; ++i)
        {
            const Row &row = *m_rows.GetAt(nFirst + i);
            RowNumbers(row, v);
            if (pUniform->m_nType == uniformVec4)
                v[3] = 1.0;
            // The row's value acts as an offset that is never modified: 2.0 after 3.5 seconds
            // uploads 5.5. Elements of a float array are not driven by the timer.
            if (pUniform->m_nType == uniformFloat && bScalar && row.timerDriven != 0)
                v[0] += m_timer;
            for (uint32_t k = 0; k < nWidth; ++k)
                data[(size_t)i * nWidth + k] = (float)v[k];
        }
        pBuffer->SetCustomShaderUniform(pwszName, pUniform->m_nType, data.data(), nCount);
        return;
    }
    case uniformMat3: {
        std::vector<K3DFloatMatrix> data(nCount);
        for (uint32_t i = 0; i < nCount; ++i)
        {
            RowNumbers(*m_rows.GetAt(nFirst + i), v);
            // The stored numbers are in row order, as SetUniformMatrix writes them.
            data[i] = K3DFloatMatrix(K3DMatrix(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]));
        }
        pBuffer->SetUniformMatrices3x3(pwszName, data.data(), nCount);
        return;
    }
    case uniformMat4: {
        std::vector<K4DFloatMatrix> data(nCount);
        for (uint32_t i = 0; i < nCount; ++i)
        {
            RowNumbers(*m_rows.GetAt(nFirst + i), v);
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    data[i].m[r][c] = (float)v[r * 4 + c];
        }
        pBuffer->SetUniformMatrices(pwszName, data.data(), nCount);
        return;
    }
    case uniformSampler: {
        std::vector<KGLImageObject *> data(nCount);
        for (uint32_t i = 0; i < nCount; ++i)
        {
            const Row &row = *m_rows.GetAt(nFirst + i);
            // An unresolved texture still fills its slot with null, so the images after it keep
            // their positions in the array.
            data[i] = row.textureHolder.GetReference() != nullptr ? row.texture : nullptr;
        }
        pBuffer->SetCustomShaderUniform(pwszName, KovaraGL::uniformTexture, data.data(), nCount);
        return;
    }
    default:
        return;
    }
}

// Every uniform is sent on each call, changed or not, so setters need only write the rows and
// never have to mark anything for upload.
void K3DUserShaderSerializer::ApplyUniforms(K3DRenderContextInterface *pContext, K3DSceneComposer *pComposer)
{
    // 1. Nothing without a shader or a device.
    if (m_pShader == nullptr || pContext == nullptr)
        return;
    K3DRenderDevice *pDevice = pContext->GetRenderDevice(0, 0);
    if (pDevice == nullptr)
        return;
    // 2. The device's program.
    K3DRenderBufferInterface *pBuffer = pContext;
    // The program must be attached before the uploads; without one no uniform is sent.
    if (!SelectProgram(pBuffer, pDevice, pComposer))
        return;
    // 3. Every uniform, through its first row.
    for (uint32_t u = 0; u < m_pShader->GetUniformCount(); ++u)
        UploadUniform(pBuffer, u);
}

// The controller ----------------------------------------------------------------------------

K3DUserShaderController::K3DUserShaderController()
    : K3DCommonShaderController(L"user_shader"), K3DUserShaderSerializer(firstUniformIndex), m_pReadingComposer(nullptr)
{
    m_nFlags |= flagBeforeAfterRender | flagItemUpdate;
    // The order of these two calls decides their indexes, and uniform parameters begin right after
    // them. Another fixed parameter would have to be matched by firstUniformIndex.
    AddParameter(kShaderId);
    AddTargetClassParameter();
}

K3DUserShaderController::~K3DUserShaderController() {}

NSLObject *K3DUserShaderController::CreateObject()
{
    return static_cast<SC::Controller *>(new K3DUserShaderController);
}

// Finds the composer through the item serializer that owns the controller. While ReadXML runs, the
// composer it was given serves when the owner leads to none, so shader ids and texture names can
// be resolved during loading.
K3DSceneComposer *K3DUserShaderController::FindComposer()
{
    SC::ParameterProperty *pOwner = GetOwner();
    SC::ItemSerializer *pSerializer = pOwner != nullptr ? KSystem::TypedCast<SC::ItemSerializer>(pOwner) : nullptr;
    K3DSceneComposer *pComposer = pSerializer != nullptr ? pSerializer->GetComposer() : nullptr;
    return pComposer != nullptr ? pComposer : m_pReadingComposer;
}

void K3DUserShaderController::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    // The typed accessors split at this index: uniform parameters go to the serializer half,
    // everything below to the base class.
    if (nIndex >= firstUniformIndex)
        GetUniformMatrix(m, nIndex);
    else
        K3DCommonShaderController::GetParameterMatrix(m, nIndex);
}

void K3DUserShaderController::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex >= firstUniformIndex)
        GetUniformVector(v, nIndex);
    else
        K3DCommonShaderController::GetParameterVector(v, nIndex);
}

double K3DUserShaderController::GetParameterReal(int nIndex)
{
    return nIndex >= firstUniformIndex ? GetUniformReal(nIndex) : K3DCommonShaderController::GetParameterReal(nIndex);
}

int32_t K3DUserShaderController::GetParameterInteger(int nIndex)
{
    return nIndex >= firstUniformIndex ? GetUniformInteger(nIndex)
                                       : K3DCommonShaderController::GetParameterInteger(nIndex);
}

const wchar_t *K3DUserShaderController::GetParameterString(int nIndex)
{
    if (nIndex == paramShaderId)
        return TextOf(m_strShaderId);
    if (nIndex >= firstUniformIndex)
        return GetUniformString(nIndex);
    return K3DCommonShaderController::GetParameterString(nIndex);
}

uint32_t K3DUserShaderController::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    return nIndex >= firstUniformIndex ? GetUniformData(pBuffer, nSize, nIndex)
                                       : K3DCommonShaderController::GetParameterData(pBuffer, nSize, nIndex);
}

void K3DUserShaderController::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex >= firstUniformIndex)
        SetUniformMatrix(nIndex, m);
    else
        K3DCommonShaderController::SetParameterMatrix(nIndex, m);
}

void K3DUserShaderController::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex >= firstUniformIndex)
        SetUniformVector(nIndex, v);
    else
        K3DCommonShaderController::SetParameterVector(nIndex, v);
}

void K3DUserShaderController::SetParameterReal(int nIndex, double r)
{
    if (nIndex >= firstUniformIndex)
        SetUniformReal(nIndex, r);
    else
        K3DCommonShaderController::SetParameterReal(nIndex, r);
}

void K3DUserShaderController::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex >= firstUniformIndex)
        SetUniformInteger(nIndex, n);
    else
        K3DCommonShaderController::SetParameterInteger(nIndex, n);
}

void K3DUserShaderController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex >= firstUniformIndex)
    {
        // The composer is needed for sampler rows, whose new texture name is resolved at once.
        SetUniformString(nIndex, pwszText, FindComposer());
        return;
    }
    if (nIndex != paramShaderId)
    {
        K3DCommonShaderController::SetParameterString(nIndex, pwszText);
        return;
    }
    const wchar_t *pwszId = pwszText != nullptr ? pwszText : L"";
    // Setting the same id again must not rebuild, as that would reset every uniform to its
    // default.
    if (m_strShaderId == pwszId)
        return;
    // Stored even when no such shader is found, so AttachComposition can look it up again later.
    m_strShaderId = pwszId;
    K3DSceneComposer *pComposer = FindComposer();
    SC::UserShader *pShader =
        pComposer != nullptr && pwszId[0] != 0 ? pComposer->GetAssets().GetUserShader(pwszId) : nullptr;
    // The final true asks for a reset: a newly chosen shader starts from its own defaults. With a
    // null pShader this only removes the old uniform parameters.
    BuildUniformParameters(this, pComposer, pwszId, pShader, userShaderFlags, true);
}

uint32_t K3DUserShaderController::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    return nIndex >= firstUniformIndex ? SetUniformData(nIndex, pData, nSize)
                                       : K3DCommonShaderController::SetParameterData(nIndex, pData, nSize);
}

bool K3DUserShaderController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex >= firstUniformIndex)
        return GetUniformOptions(nIndex, options, FindComposer());
    if (nIndex != paramShaderId)
        return K3DCommonShaderController::GetParameterOptions(nIndex, options);
    K3DSceneComposer *pComposer = FindComposer();
    if (pComposer == nullptr)
        return false;
    // Lists the names of shader definitions only, not of every asset.
    pComposer->GetAssets().EnumerateAssetNames(options, SC::ResourceContainer::KindIndexOf(L"shader_def"));
    return true;
}

const wchar_t *K3DUserShaderController::GetParameterGroupName(int nGroup)
{
    return nGroup == 1 ? L"シェーダ―設定" : L"基本設定";
}

// The composer is remembered just for the duration of the base class's reading and cleared
// afterwards, so FindComposer cannot return one kept from an earlier load.
int K3DUserShaderController::ReadXML(K3DSceneComposer *pComposer, SC::Composition *pComposition,
                                     KSystem::KXMLDocument *pElement)
{
    m_pReadingComposer = pComposer;
    const int nResult = K3DCommonShaderController::ReadXML(pComposer, pComposition, pElement);
    m_pReadingComposer = nullptr;
    return nResult;
}

uint32_t K3DUserShaderController::AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer,
                                                    uint32_t nMask)
{
    const uint32_t nResult = K3DCommonShaderController::AttachComposition(pComposition, pSerializer, nMask);
    // The rebuild is tied to the lowest bit of the mask; for other calls the base class's work is
    // all that happens.
    if ((nMask & 1) == 0)
        return nResult;
    SavedValues saved;
    // The order is fixed: save while the old parameters exist, rebuild them, then restore by key.
    // Skipping the save would lose the sequencers, which BuildUniformParameters does not carry
    // over.
    SaveUniformValues(this, saved);
    K3DSceneComposer *pComposer = FindComposer();
    SC::UserShader *pShader = pComposer != nullptr && m_strShaderId.GetLength() != 0
                                  ? pComposer->GetAssets().GetUserShader(TextOf(m_strShaderId))
                                  : nullptr;
    // No reset here, so rows that match by position keep value and texture name even before the
    // saved text is applied.
    BuildUniformParameters(this, pComposer, TextOf(m_strShaderId), pShader, userShaderFlags, false);
    RestoreUniformValues(this, saved);
    return nResult;
}

void K3DUserShaderController::Advance(K3DScene *, SC::ItemSerializer *, int32_t nUpdate)
{
    // The qualified name is required: the controller's own Advance hides the inherited one, which
    // takes the elapsed time alone.
    K3DUserShaderSerializer::Advance(nUpdate);
}

void K3DUserShaderController::Apply(K3DScene *, int32_t, K3DRenderContextInterface *pContext)
{
    // The composer serves only to report a program that fails to build; the values come from the
    // rows already resolved.
    ApplyUniforms(pContext, FindComposer());
}

} // namespace KovaraGL
