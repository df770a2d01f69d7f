/*
 * Fills a shader descriptor from an XML element: the constructor sets the defaults, then
 * ReadDescriptor hands the child elements it finds to ReadFeature, ReadUniforms or ReadSource.
 * Attribute words become bits of the flags and subShaderFlags through the tables below, while
 * inline source text is converted into arrays that the block's source pieces then point into. The
 * descriptor therefore has to stay alive, with its text arrays unchanged, for as long as a compile
 * uses its block. An absent child element leaves its part of the descriptor as it was.
 */
#include "common/kovaragl/opengl/k3d_shader_descriptor.h"

#include "base/nsl_processor.h"
#include "common/kovara/ksys_trace.h"

namespace KovaraGL {

using KSystem::KString;
using KSystem::KXMLDocument;

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DRenderDevice::ShaderDescriptor, KSystem::KObject)

namespace {

// The values are ORed straight into the flags, so they have to equal the header's texture bits and
// lie within textureMask, which clears the earlier ones. Both "luminous" and "emission" give 0x1,
// and "all_environment" is the union of the five bits from 0x1000 to 0x10000.
const KXMLDocument::EnumEntry kTextureWords[] = {
    {L"luminous", 0x1},
    {L"emission", 0x1},
    {L"normal", 0x2},
    {L"alpha", 0x4},
    {L"height", 0x8},
    {L"specular", 0x10},
    {L"global_ao", 0x20},
    {L"environment", 0x1000},
    {L"refraction", 0x2000},
    {L"cubemap", 0x4000},
    {L"spheremap", 0x8000},
    {L"viewportmap", 0x10000},
    {L"all_environment", 0x1F000},
    {L"3d", 0x20000},
    {L"array", 0x4000000},
    {nullptr, 0},
};

const KXMLDocument::EnumEntry kSubShaderWords[] = {
    {L"lighting", 0x1},           {L"shading", 0x2},          {L"fogging", 0x4}, {L"sampling_diffusion", 0x10},
    {L"sampling_emission", 0x20}, {L"sampling_normal", 0x40}, {nullptr, 0},
};

const KXMLDocument::EnumEntry kUniformTypes[] = {
    {L"int", 0},  {L"float", 1}, {L"vec2", 2}, {L"vec3", 3},    {L"vec4", 4},
    {L"mat2", 5}, {L"mat3", 6},  {L"mat4", 7}, {L"sampler", 8}, {nullptr, 0},
};

// The OR of the listed words of an attribute, separated by blanks, commas
// or bars; unknown words add nothing.  A word may start with a digit ("3d").
uint32_t ReadWords(const KString &strText, const KXMLDocument::EnumEntry *pTable)
{
    uint32_t nFlags = 0;
    const wchar_t *p = strText.GetBuffer();
    const uint32_t nLength = strText.GetLength();
    uint32_t i = 0;
    while (i < nLength)
    {
        while (i < nLength && (p[i] <= L' ' || p[i] == L',' || p[i] == L'|'))
            ++i;
        const uint32_t nStart = i;
        while (i < nLength && !(p[i] <= L' ' || p[i] == L',' || p[i] == L'|'))
            ++i;
        // Separators at the end of the text bring the scan here with no word, and the outer loop
        // then ends.
        if (i == nStart)
            continue;
        const KString strWord(p + nStart, (int)(i - nStart));
        // The index, not the value, tells whether the word was found. For example, "normal, 3d"
        // gives 0x2 | 0x20000 = 0x20002.
        int index = -1;
        const int64_t nValue = KXMLDocument::FindEnumValue(pTable, strWord.GetBuffer(), 0, &index);
        if (index >= 0)
            nFlags |= (uint32_t)nValue;
    }
    return nFlags;
}

// True when the attribute is present and equals the word exactly.
bool IsWord(KXMLDocument &element, const wchar_t *pwszName, const wchar_t *pwszWord)
{
    const KString *pText = element.GetAttribute(pwszName);
    return pText != nullptr && pText->Compare(pwszWord) == 0;
}

void SetFlag(uint32_t &nFlags, uint32_t nFlag, bool bSet)
{
    if (bSet)
        nFlags |= nFlag;
    else
        nFlags &= ~nFlag;
}

} // namespace

K3DRenderDevice::ShaderDescriptor::ShaderDescriptor()
{
    // The cast limits the fill to the description block base; the KObject part and the string and
    // array members are already constructed and must not be overwritten. The source pieces start
    // out zeroed by this.
    nslFillMemory(static_cast<DescriptionBlock *>(this), 0, sizeof(DescriptionBlock));
    language = languageGLSL;
    version = 0;
    baseShader = basePhong;
    // 0x880500 is flagMultiRenderTarget, flagInstancedDraw, flagLimitLight and flagBaseShader, in
    // keeping with the six targets and the one light set here.
    flags = flagsDefault;
    renderTargetCount = 6;
    limitBone = 16;
    limitLight = 1;
    limitShadowmap = 2;
    subShaderFlags = 0;
}

K3DRenderDevice::ShaderDescriptor::~ShaderDescriptor() {}

int K3DRenderDevice::ShaderDescriptor::ReadDescriptor(KXMLDocument *pElement)
{
    if (pElement == nullptr)
        return 0;
    if (KXMLDocument *pFeature = pElement->GetChild(L"feature"))
        ReadFeature(*pFeature);
    if (KXMLDocument *pUniforms = pElement->GetChild(L"uniforms"))
        ReadUniforms(*pUniforms);
    if (KXMLDocument *pLighting = pElement->GetChild(L"lighting_shader"))
    {
        // The sub-shader words are read only when inline text was taken; with a "src" path
        // subShaderFlags keeps its value.
        if (ReadSource(*pLighting, m_strLightingSrc, m_lightingText, lightingPiece))
        {
            const KString *pWords = pLighting->GetAttribute(L"sub_shader");
            subShaderFlags = pWords != nullptr ? ReadWords(*pWords, kSubShaderWords) : 0;
        }
    }
    if (KXMLDocument *pVertex = pElement->GetChild(L"vertex_shader"))
        ReadSource(*pVertex, m_strVertexSrc, m_vertexText, vertexPiece);
    if (KXMLDocument *pFragment = pElement->GetChild(L"fragment_shader"))
        ReadSource(*pFragment, m_strFragmentSrc, m_fragmentText, fragmentPiece);
    if (KXMLDocument *pGeometry = pElement->GetChild(L"geometry_shader"))
    {
        ReadSource(*pGeometry, m_strGeometrySrc, m_geometryText, geometryPiece);
        // The element's presence alone sets the flag, even when it names a "src" path and the
        // caller has to fill the piece.
        flags |= flagGeometryStage;
    }
    return 0;
}

void K3DRenderDevice::ShaderDescriptor::ReadFeature(KXMLDocument &feature)
{
    if (IsWord(feature, L"language", L"glsl"))
        language = languageGLSL;
    version = (uint32_t)feature.GetAttrInteger(L"version", 0);

    static const KXMLDocument::EnumEntry kBaseShaders[] = {
        {L"non_shading", baseNonShading}, {L"gouraud", baseGouraud}, {L"phong", basePhong}, {nullptr, 0}};
    // "nothing" and "non_shading" both give baseNonShading, but only "nothing" clears
    // flagBaseShader. An absent attribute keeps the current base shader and sets the flag.
    if (IsWord(feature, L"base_shader", L"nothing"))
    {
        baseShader = baseNonShading;
        flags &= ~(uint32_t)flagBaseShader;
    }
    else
    {
        baseShader = (int32_t)feature.GetAttrEnum(L"base_shader", kBaseShaders, baseShader);
        flags |= flagBaseShader;
    }

    // Only the texture bits are replaced, so an empty attribute clears them all and an absent one
    // leaves them alone.
    if (const KString *pTexture = feature.GetAttribute(L"texture"))
        flags = (flags & ~(uint32_t)textureMask) | ReadWords(*pTexture, kTextureWords);

    struct Limit
    {
        const wchar_t *pwszName;
        uint32_t *pnValue;
        uint32_t nFlag;
    };
    const Limit limits[] = {{L"limit_bone", &limitBone, flagLimitBone},
                            {L"limit_light", &limitLight, flagLimitLight},
                            {L"limit_shadowmap", &limitShadowmap, flagLimitShadowmap}};
    // The flag follows the attribute's presence, while the value is kept when it is absent. A
    // feature element without "limit_light" thus clears the default flagLimitLight but leaves
    // limitLight at 1.
    for (const Limit &limit : limits)
    {
        const bool bPresent = feature.GetAttribute(limit.pwszName) != nullptr;
        if (bPresent)
            *limit.pnValue = (uint32_t)feature.GetAttrInteger(limit.pwszName, 0);
        SetFlag(flags, limit.nFlag, bPresent);
    }

    if (feature.GetAttribute(L"multi_render_target") != nullptr)
    {
        // A count of 4 sets the flag and a count of 1 clears it; without the attribute both the
        // count and the flag stay.
        renderTargetCount = (uint32_t)feature.GetAttrInteger(L"multi_render_target", 0);
        SetFlag(flags, flagMultiRenderTarget, renderTargetCount >= 2);
    }

    if (IsWord(feature, L"morphing", L"false"))
        flags |= flagNoMorphing;
    // Unlike the "morphing" test above, this one also clears its flag, so a feature element that
    // does not say "true" drops the default instancing.
    SetFlag(flags, flagInstancedDraw, IsWord(feature, L"instanced_draw", L"true"));
    // This has to follow the "instanced_draw" step: multi-shaped drawing turns instancing on even
    // where that attribute has just cleared it.
    if (IsWord(feature, L"multi_shaped_draw", L"true"))
    {
        flags &= ~(uint32_t)flagNoMultiShapedDraw;
        flags |= flagInstancedDraw;
    }
    else
        flags |= flagNoMultiShapedDraw;
    if (IsWord(feature, L"std_geometry_shader", L"false"))
        flags |= flagNoStdGeometryShader;
    if (IsWord(feature, L"ex_attr_elements", L"true"))
        flags |= flagExAttrElements;
    if (IsWord(feature, L"compute_depth", L"true"))
        flags |= flagComputeDepth;
}

void K3DRenderDevice::ShaderDescriptor::ReadUniforms(KXMLDocument &uniforms)
{
    for (uint32_t i = 0; i < uniforms.GetChildCount(); ++i)
    {
        KXMLDocument *pChild = uniforms.GetChildAt(i);
        if (pChild == nullptr || pChild->GetNodeType() != KXMLDocument::nodeElement ||
            pChild->GetTag().Compare(L"uniform") != 0)
            continue;
        const KString strName = pChild->GetAttrString(L"name", L"");
        // The count sizes the uniform's storage and the texture slots it is
        // given: a count of 0, a negative or a huge one is refused.
        const int64_t nCount = pChild->GetAttrInteger(L"count", 1);
        if (nCount < 1 || nCount > MaxUniformCount)
        {
            KSystem::KArray<char> name;
            strName.ToMultiByte(name);
            KSystem::Trace("uniform '%s' of shader descriptor has an invalid count %lld (1 to %u).\n",
                           name.GetBuffer() != nullptr ? name.GetBuffer() : "", (long long)nCount,
                           (unsigned)MaxUniformCount);
            continue;
        }
        UniformDeclaration *pDeclaration = new UniformDeclaration;
        if (pDeclaration == nullptr)
            return;
        pDeclaration->m_nType = (int32_t)pChild->GetAttrEnum(L"type", kUniformTypes, 0);
        pDeclaration->m_nCount = (uint32_t)nCount;
        pDeclaration->m_strName = strName;
        // Until Add succeeds the declaration belongs to this function, so a failed copy or
        // insertion deletes it. Reading stops there, and the declarations added earlier stay.
        if (pDeclaration->m_element.CopyFrom(*pChild) != 0 || m_uniforms.Add(pDeclaration) < 0)
        {
            delete pDeclaration;
            return;
        }
    }
}

bool K3DRenderDevice::ShaderDescriptor::ReadSource(KXMLDocument &element, KString &strSrc, KSystem::KArray<char> &text,
                                                   KGLOpenGLShaderProgram::SourcePiece &piece)
{
    // A "src" path takes precedence over inline text and leaves the text array and the piece
    // untouched.
    strSrc = element.GetAttrString(L"src", L"");
    if (strSrc.GetLength() != 0)
        return false;
    const KString *pText = element.GetText();
    if (pText == nullptr)
        return false;
    // The bytes are terminated inside the array's room; an empty text still
    // gets a terminator so the piece points at a string.
    if (pText->ToMultiByte(text) == nullptr && text.AddZero() >= 0)
        text.Resize(0);
    // The piece borrows the array's buffer, so it has to be set after the conversion, which may
    // move that buffer.
    piece.text = text.GetBuffer();
    return true;
}

} // namespace KovaraGL
