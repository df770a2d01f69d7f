/*
 * Converts the shading record to and from XML attributes, driven by one table that gives each
 * field its name, its text form and its byte offset. ReadXML and WriteXML walk the same table and
 * switch on the form, so a new row of an existing form is read and written without touching either
 * method. The two flag sets go through their name tables, while the other fields are reached in
 * place through WordOf or RealOf. The default constructor supplies the value of an attribute that
 * the element lacks.
 */
#include "threed/model/k3d_surface_attribute.h"

namespace KovaraGL {

using KSystem::KXMLDocument;

// The order of the rows is the writer's: a value is written as the names of
// the first rows whose bits are all still set, so the two lower hint rows
// come before their union "hint_of_half_alpha".
const KXMLDocument::EnumEntry K3DSurfaceAttribute::s_tableShadingFlags[] = {
    {L"no_shading", (int64_t)shadingMethodNothing},
    {L"gouraud_shading", (int64_t)shadingMethodGouraud},
    {L"phong_shading", (int64_t)shadingMethodPhong},
    {L"toon_shading", (int64_t)shadingMethodToon},
    {L"ray_shadowing", (int64_t)shadingRayShadowing},
    {L"ray_reflecting", (int64_t)shadingRayReflecting},
    {L"ray_refracting", (int64_t)shadingRayRefracting},
    {L"texture_tiling", (int64_t)shadingTextureTiling},
    {L"texture_triming", (int64_t)shadingTextureTriming},
    {L"texture_smoothing", (int64_t)shadingTextureSmoothing},
    {L"texture_dithering", (int64_t)shadingTextureDithering},
    {L"texture_mapping", (int64_t)shadingTextureMapping},
    {L"environment_mapping", (int64_t)shadingEnvironmentMapping},
    {L"global_environment_mapping", (int64_t)shadingGEnvironmentMapping},
    {L"normal_texture", (int64_t)shadingNormalTexture},
    {L"luminous_texture", (int64_t)shadingLuminousTexture},
    {L"alpha_texture", (int64_t)shadingAlphaTexture},
    {L"height_texture", (int64_t)shadingHeightTexture},
    {L"refract_env_mapping", (int64_t)shadingRefractEnvMapping},
    {L"specular_mapping", (int64_t)shadingSpecularMapping},
    {L"global_ao_lightmap", (int64_t)shadingGlobalAOLightmap},
    {L"normalized_uv", (int64_t)shadingNormalizedUVScale},
    {L"single_side", (int64_t)shadingSingleSidePlane},
    {L"no_zbuffer", (int64_t)shadingNoZBuffer},
    {L"no_write_zbuffer", (int64_t)shadingZBufferNoWrite},
    {L"offset_border", (int64_t)shadingDrawOffsetBorder},
    {L"surface_offset", (int64_t)shadingMeshSurfaceOffset},
    {L"hint_of_unknown", (int64_t)shadingHintPriority0},
    {L"hint_of_full_alpha", (int64_t)shadingHintPriority1},
    {L"hint_of_alpha", (int64_t)shadingHintPriority2},
    {L"hint_of_half_alpha", (int64_t)shadingHintPriority3},
    {L"hint_no_z_soft", (int64_t)shadingHintNoZSort},
    {L"no_shadow_object", (int64_t)shadingNoShadowObject},
    {L"no_drop_shadow", (int64_t)shadingNoDropShadow},
    {L"no_reflect_object", (int64_t)shadingNoReflectObject},
    {L"global_reflect_object", (int64_t)shadingGlobalReflectObject},
    {L"no_fog_effect", (int64_t)shadingNoFogEffect},
    {L"vertex_alpha", (int64_t)shadingVertexAlpha},
    {L"blend_add", (int64_t)shadingMakeBlendAdd},
    {L"emisive_target", (int64_t)shadingEmisiveTarget},
    {L"no_offset_border", (int64_t)shadingNoDrawOffsetBorder},
    {L"no_color_effect", (int64_t)shadingNoColorEffect},
    {L"app_extension1", (int64_t)shadingAppExtension1},
    {L"app_extension2", (int64_t)shadingAppExtension2},
    {L"app_extension3", (int64_t)shadingAppExtension3},
    {L"app_extension4", (int64_t)shadingAppExtension4},
    {nullptr, 0},
};

// No row is zero, so a value of 0 is written as an empty attribute.
const KXMLDocument::EnumEntry K3DSurfaceAttribute::s_tableExFlags[] = {
    {L"variety_shade", shadingExVarietyShade},
    {L"back_diffusion", shadingExBackDiffusion},
    {L"specular_color", shadingExSpecularColor},
    {L"border_param", shadingExBorderParam},
    {L"back_light", shadingExBackLight},
    {L"rim_light", shadingExRimLight},
    {nullptr, 0},
};

namespace {

// How a field is written and read.
enum FieldForm
{
    formShadingFlags, // the 64-bit flag set
    formExFlags,      // the 32-bit flag set
    formColor,        // hexadecimal
    formSigned,       // decimal, signed
    // Differs from formSigned in writing only: a word with all bits set is handed over as
    // 4294967295 here and as -1 there. Reading treats both alike.
    formUnsigned,     // decimal, written as the unsigned 32-bit value
    formReal,         // the document's real text, stored as float
};

// One row of the field table. The form must match the member's real type, because the accessors
// reinterpret the memory at the offset and nothing checks the pairing.
struct FieldEntry
{
    const wchar_t *m_pwszName;
    FieldForm m_form;
    // In bytes from the start of the record, so nAmbient, word 6, has 24. Table order is not
    // memory order: ex_flags is the second row but word 16.
    size_t m_nOffset;
};

// The member may be a nested one such as colorBase.rgbMul, which gives each half of a colour pair
// its own row and attribute.
#define K3D_FIELD(name, form, member)                                                                                  \
    {                                                                                                                  \
        name, form, offsetof(K3DSurfaceAttribute, member)                                                              \
    }

// Every attribute, in the writer's order.
const FieldEntry s_fields[] = {
    K3D_FIELD(L"flags", formShadingFlags, flagsShading),
    K3D_FIELD(L"ex_flags", formExFlags, nExFlags),
    K3D_FIELD(L"color_mul", formColor, colorBase.rgbMul),
    K3D_FIELD(L"color_add", formColor, colorBase.rgbAdd),
    K3D_FIELD(L"shade_mul", formColor, colorShade.rgbMul),
    K3D_FIELD(L"shade_add", formColor, colorShade.rgbAdd),
    K3D_FIELD(L"ambient", formSigned, nAmbient),
    K3D_FIELD(L"diffusion", formSigned, nDiffusion),
    K3D_FIELD(L"specular", formSigned, nSpecular),
    K3D_FIELD(L"specular_size", formSigned, nSpecularSize),
    K3D_FIELD(L"transparency", formSigned, nTransparency),
    K3D_FIELD(L"deepness", formSigned, nDeepness),
    K3D_FIELD(L"deepness_pow", formSigned, nDeepnessPower),
    K3D_FIELD(L"reflection", formUnsigned, nReflection),
    K3D_FIELD(L"refraction", formReal, fpRefraction),
    K3D_FIELD(L"emission", formUnsigned, nEmission),
    K3D_FIELD(L"shade_threshold", formReal, cosShadeThreshold),
    K3D_FIELD(L"toon_shade_threshold", formReal, fpToonShadeThreshold),
    K3D_FIELD(L"toon_shade_brightness", formReal, fpToonShadeBrightness),
    K3D_FIELD(L"back_diffusion", formSigned, nBackDiffusion),
    K3D_FIELD(L"specular_color", formColor, rgbSpecularColor),
    K3D_FIELD(L"border_color", formColor, rgbBorderColor),
    K3D_FIELD(L"border_thickness_a", formReal, fpBorderThicknessA),
    K3D_FIELD(L"border_thickness_b", formReal, fpBorderThicknessB),
    K3D_FIELD(L"back_light", formReal, fpBackLight),
    K3D_FIELD(L"back_light_mul", formColor, colorBackLight.rgbMul),
    K3D_FIELD(L"back_light_add", formColor, colorBackLight.rgbAdd),
    K3D_FIELD(L"rim_light", formReal, fpRimLight),
    K3D_FIELD(L"rim_light_deepness", formReal, fpRimLightDeepness),
    K3D_FIELD(L"rim_color", formColor, rgbRimLightColor),
};

#undef K3D_FIELD

// Also the bound of GetAttributeName, so it follows the table by itself when rows are added.
constexpr uint32_t s_nFieldCount = sizeof(s_fields) / sizeof(s_fields[0]);
// Two words for the flags and 29 for the other rows make the 31 words of SurfaceAttributeWords. A
// field added to the record without a row here does not trip this check, and its value would be
// lost in XML.
static_assert(s_nFieldCount == 30, "the shading flags take two words, every other field one");

// The 32-bit word of a field (every field but the shading flags).
uint32_t &WordOf(K3DSurfaceAttribute &attribute, const FieldEntry &field)
{
    // The offset counts bytes, hence the step through char. Signed fields may be viewed as
    // uint32_t too, and the bit pattern is kept, so -1 appears as 0xFFFFFFFF.
    return *reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(&attribute) + field.m_nOffset);
}

// For formReal rows only. Float fields need their own accessor because reading them through WordOf
// would give their bit pattern, not their number.
float &RealOf(K3DSurfaceAttribute &attribute, const FieldEntry &field)
{
    return *reinterpret_cast<float *>(reinterpret_cast<char *>(&attribute) + field.m_nOffset);
}

} // namespace

// These values double as the fallbacks of ReadXML, so changing one also changes how a document
// that omits the attribute loads. The initializers follow the declaration order of the members,
// which is the order they run in regardless of how they are listed.
K3DSurfaceAttribute::K3DSurfaceAttribute()
    : flagsShading(0), colorBase(0xFFFFFF, 0), colorShade(0, 0), nAmbient(0), nDiffusion(0), nSpecular(0),
      nSpecularSize(0), nTransparency(0), nDeepness(0), nDeepnessPower(256), nReflection(0), fpRefraction(0.0f),
      nEmission(0), nExFlags(0), cosShadeThreshold(0.0f), fpToonShadeThreshold(0.5f), fpToonShadeBrightness(0.5f),
      rgbSpecularColor(0xFFFFFF), rgbBorderColor(0), fpBorderThicknessA(1.0f), fpBorderThicknessB(0.0f),
      fpBackLight(0.0f), colorBackLight(0xFFFFFF, 0), fpRimLight(0.0f), fpRimLightDeepness(0.1f),
      rgbRimLightColor(0xFFFFFF), nBackDiffusion(0)
{}

// The delegated constructor runs first and fills the whole record; the body then replaces five
// fields.
K3DSurfaceAttribute::K3DSurfaceAttribute(uint64_t flags, uint32_t rgbMul, uint32_t rgbAdd, float refraction)
    : K3DSurfaceAttribute()
{
    flagsShading = flags;
    colorBase.rgbMul = rgbMul;
    colorBase.rgbAdd = rgbAdd;
    fpRefraction = refraction;
    // Applies to this constructor only: a record read from an element without a diffusion
    // attribute gets 0, since ReadXML starts from the other one.
    nDiffusion = 256;
}

int K3DSurfaceAttribute::ReadXML(KXMLDocument *pElement)
{
    // Kept as a separate copy because the fields of this record are overwritten one by one while
    // the fallbacks are still needed. Whatever the record held before is discarded, even for a
    // null element.
    const K3DSurfaceAttribute defaults;
    *this = defaults;
    if (pElement == nullptr)
        return 0;
    // The accessors take a non-const reference. The object behind it is declared const, so it may
    // only be read through this reference; writing to it would be undefined behaviour.
    K3DSurfaceAttribute &fallback = const_cast<K3DSurfaceAttribute &>(defaults);
    for (const FieldEntry &field : s_fields)
    {
        switch (field.m_form)
        {
        case formShadingFlags:
            // Needs the 64-bit member itself, not WordOf, which would reach only half of it: flags
            // such as shadingMakeBlendAdd lie above bit 31.
            flagsShading =
                (uint64_t)pElement->GetAttrFlags(field.m_pwszName, s_tableShadingFlags, (int64_t)defaults.flagsShading);
            break;
        case formExFlags:
            nExFlags = (uint32_t)pElement->GetAttrFlags(field.m_pwszName, s_tableExFlags, defaults.nExFlags);
            break;
        case formColor:
            WordOf(*this, field) = (uint32_t)pElement->GetAttrHexInteger(field.m_pwszName, WordOf(fallback, field));
            break;
        case formSigned:
        case formUnsigned:
            // The fallback is passed as signed and the result is cut back to 32 bits, so a default
            // survives unchanged in either form.
            WordOf(*this, field) =
                (uint32_t)pElement->GetAttrInteger(field.m_pwszName, (int32_t)WordOf(fallback, field));
            break;
        case formReal:
            // The value is narrowed to float, so digits in the text beyond float precision are
            // lost.
            RealOf(*this, field) = (float)pElement->GetAttrReal(field.m_pwszName, RealOf(fallback, field));
            break;
        }
    }
    return 0;
}

// Fields that still hold their defaults are written too, so the element does not depend on the
// defaults staying as they are. A null element is accepted and nothing is written.
int K3DSurfaceAttribute::WriteXML(KXMLDocument *pElement) const
{
    if (pElement == nullptr)
        return 0;
    // Casts const away only to share the accessors with ReadXML; the loop reads through it and
    // must not store.
    K3DSurfaceAttribute &self = const_cast<K3DSurfaceAttribute &>(*this);
    for (const FieldEntry &field : s_fields)
    {
        // Bits that no name covers are dropped (the writers' result says so).
        switch (field.m_form)
        {
        case formShadingFlags:
            // A value of 0x1002 is written as gouraud_shading and texture_mapping. For
            // shadingHintPriority3, 0x300000, the rows for 0x100000 and 0x200000 come first and
            // use up both bits, so their two names appear instead of hint_of_half_alpha.
            pElement->SetAttrFlags(field.m_pwszName, s_tableShadingFlags, (int64_t)flagsShading);
            break;
        case formExFlags:
            // A value of 5 gives variety_shade and specular_color (1 + 4).
            pElement->SetAttrFlags(field.m_pwszName, s_tableExFlags, nExFlags);
            break;
        case formColor:
            pElement->SetAttrHexInteger(field.m_pwszName, WordOf(self, field));
            break;
        case formSigned:
            pElement->SetAttrInteger(field.m_pwszName, (int32_t)WordOf(self, field));
            break;
        case formUnsigned:
            // Without the int32_t cast of the signed case the word stays unsigned, so a top bit
            // that is set does not turn into a minus sign.
            pElement->SetAttrInteger(field.m_pwszName, WordOf(self, field));
            break;
        case formReal:
            pElement->SetAttrReal(field.m_pwszName, RealOf(self, field));
            break;
        }
    }
    return 0;
}

const wchar_t *K3DSurfaceAttribute::GetAttributeName(uint32_t index)
{
    // Index 0 gives "flags", 29 gives "rim_color" and 30 gives null, so a caller can count up
    // until null. The index is unsigned, so a negative number converted to it also ends up past
    // the last row.
    return index < s_nFieldCount ? s_fields[index].m_pwszName : nullptr;
}

} // namespace KovaraGL
