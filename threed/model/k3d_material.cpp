/*
 * Holds the front and back attributes of a surface with a fixed set of texture slots for each
 * side, moves them to and from XML and samples their colours. Both sides share the same slot
 * helpers, so the front and back accessors differ only in the TextureSlots they pass. Setters
 * store first and then call NotifyModified, which marks the chained device buffers;
 * FindMaterialBuffer later has a buffer updated from the material. The chain is guarded by m_lock,
 * the attributes and slots are not. Slots read from XML keep the texture's name, so
 * ResolveTextures can look the image up later.
 */
#include "threed/model/k3d_material.h"

#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/model/k3d_texture_library.h"

#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <initializer_list>

namespace KovaraGL {

using KSystem::KXMLDocument;

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DMaterialBuffer, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DMaterial, KSystem::KObject)

// "diffusion" and "main" both name type 0; the writer and GetTextureTypeName
// take the first.  Type 1 (sub-textures) has no name.
const KXMLDocument::EnumEntry K3DMaterial::s_tableTextureTypes[] = {
    {L"diffusion", textureDiffusion},     {L"main", textureMain},
    {L"normal", textureNormal},           {L"luminous", textureLuminous},
    {L"environment", textureEnvironment}, {L"alpha", textureAlpha},
    {L"height", textureHeight},           {L"specular", textureSpecular},
    {L"global_ao", textureGlobalAO},      {nullptr, 0},
};

namespace {

// The cast folds both bounds into one test: -1 becomes 4294967295, which is not below
// textureMaxCount.
bool ValidIndex(int index)
{
    return (uint32_t)index < textureMaxCount;
}

// The shading flag of each texture type that has one, in the order the
// reverse mapping tests them.
struct TypeFlag
{
    int32_t m_nType;
    uint64_t m_nFlag;
};

// The order decides which type wins when several flags are set: normal and alpha together give
// textureNormal. Diffusion has no row, because one lookup tests it apart and the other falls back
// on it.
const TypeFlag s_typeFlags[] = {
    {textureNormal, shadingNormalTexture},           {textureLuminous, shadingLuminousTexture},
    {textureEnvironment, shadingEnvironmentMapping}, {textureAlpha, shadingAlphaTexture},
    {textureHeight, shadingHeightTexture},           {textureSpecular, shadingSpecularMapping},
    {textureGlobalAO, shadingGlobalAOLightmap},
};

} // namespace

// A buffer starts out marked as modified, the state in which NotifyModified leaves it, and belongs
// to no chain until AttachMaterialBuffer links it.
K3DMaterialBuffer::K3DMaterialBuffer(int32_t nKind)
    : m_pNext(nullptr), m_nKind(nKind), m_flagModified(true), m_nParam{0, 0}
{}

// Deleting an entry gives its storage back to the default heap (the
// class's operator delete); an entry built in storage of no heap is ended by
// its destructor alone, which frees nothing.
K3DMaterialBuffer::~K3DMaterialBuffer() {}

// An untouched slot has type 0, the same as diffusion, so emptiness is told by the null image and
// not by the flags. The application of 1 is also what ReadTextures takes for a missing apply
// attribute.
K3DMaterial::TextureSlots::TextureSlots()
{
    for (uint32_t i = 0; i < textureMaxCount; ++i)
    {
        m_pImage[i] = nullptr;
        m_nFlags[i] = 0;
        m_fpApply[i] = 1.0f;
        m_fpParam[i] = 0.0f;
    }
}

// Construction and copying -----------------------------------------------------

K3DMaterial::K3DMaterial() : m_fpSubTextureZ(1024.0f), m_flagBackFace(false), m_pFirstBuffer(nullptr) {}

K3DMaterial::K3DMaterial(const K3DSurfaceAttribute &attribute) : K3DMaterial()
{
    m_attrFace = attribute;
}

// The buffer chain starts out empty and CopyFields leaves it alone. If the chain were shared, both
// destructors would delete the same buffers.
K3DMaterial::K3DMaterial(const K3DMaterial &material) : K3DMaterial()
{
    CopyFields(material);
}

K3DMaterial &K3DMaterial::operator=(const K3DMaterial &material)
{
    if (&material != this)
        CopyFields(material);
    return *this;
}

K3DMaterial::~K3DMaterial()
{
    DeleteMaterialBuffers();
}

// The copy constructor and operator= both rely on this list, so a new field that belongs to the
// material's state has to be added here as well.
void K3DMaterial::CopyFields(const K3DMaterial &material)
{
    m_attrFace = material.m_attrFace;
    m_face = material.m_face;
    m_fpSubTextureZ = material.m_fpSubTextureZ;
    m_flagBackFace = material.m_flagBackFace;
    m_attrBack = material.m_attrBack;
    m_back = material.m_back;
}

// Accessors ----------------------------------------------------------------------

void K3DMaterial::GetSurfaceAttribute(K3DSurfaceAttribute *pAttribute) const
{
    if (pAttribute != nullptr)
        *pAttribute = m_attrFace;
}

void K3DMaterial::SetSurfaceAttribute(const K3DSurfaceAttribute &attribute)
{
    // The store comes before the notice: a mark set earlier could be used up by an update that
    // still reads the old attribute.
    m_attrFace = attribute;
    NotifyModified();
}

void K3DMaterial::GetBackSurfaceAttribute(K3DSurfaceAttribute *pAttribute) const
{
    if (pAttribute != nullptr)
        *pAttribute = m_attrBack;
}

void K3DMaterial::SetBackSurfaceAttribute(const K3DSurfaceAttribute &attribute)
{
    m_attrBack = attribute;
    NotifyModified();
}

// The back attribute and slots stay stored while the flag is off, but WriteXML then leaves them
// out.
void K3DMaterial::EnableBackSurfaceAttribute(bool flag)
{
    m_flagBackFace = flag;
    NotifyModified();
}

namespace {

KGLImageObject *SlotImage(const K3DMaterial::TextureSlots &slots, int index)
{
    return ValidIndex(index) ? slots.m_pImage[index] : nullptr;
}

uint32_t SlotFlags(const K3DMaterial::TextureSlots &slots, int index)
{
    return ValidIndex(index) ? slots.m_nFlags[index] : 0;
}

// A bad index answers 0, while an untouched slot answers 1.
float SlotApply(const K3DMaterial::TextureSlots &slots, int index)
{
    return ValidIndex(index) ? slots.m_fpApply[index] : 0.0f;
}

float SlotParam(const K3DMaterial::TextureSlots &slots, int index)
{
    return ValidIndex(index) ? slots.m_fpParam[index] : 0.0f;
}

// Null means a bad index and an empty string a slot without a name, so a caller can tell the two
// apart.
const wchar_t *SlotName(const K3DMaterial::TextureSlots &slots, int index)
{
    if (!ValidIndex(index))
        return nullptr;
    const wchar_t *pwszName = slots.m_strName[index].GetBuffer();
    return pwszName != nullptr ? pwszName : L"";
}

// Replaces the slot as a whole. With a null image the slot counts as empty to FindImage even if it
// has a name, as a texture that is not resolved yet does. The result lets SetTexture and
// SetBackTexture notify the buffers only when something was stored.
bool StoreSlot(K3DMaterial::TextureSlots &slots, KGLImageObject *pImage, int index, uint32_t flags, float apply,
               float param, const wchar_t *pwszName)
{
    if (!ValidIndex(index))
        return false;
    slots.m_pImage[index] = pImage;
    slots.m_nFlags[index] = flags;
    slots.m_fpApply[index] = apply;
    slots.m_fpParam[index] = param;
    slots.m_strName[index] = pwszName;
    return true;
}

// Finds the first slot of the type that has an image. Without the null test an untouched slot,
// whose flags are 0, would pass for diffusion. Bits outside textureTypeMask play no part in the
// comparison.
int FindType(const K3DMaterial::TextureSlots &slots, int32_t type)
{
    for (uint32_t i = 0; i < textureMaxCount; ++i)
        if (slots.m_pImage[i] != nullptr && (int32_t)(slots.m_nFlags[i] & textureTypeMask) == type)
            return (int)i;
    return -1;
}

// A null pImage finds the first empty slot, which is what FindEmptyTexture relies on; -1 then
// means that every slot has an image.
int FindImage(const K3DMaterial::TextureSlots &slots, const KGLImageObject *pImage)
{
    for (uint32_t i = 0; i < textureMaxCount; ++i)
        if (slots.m_pImage[i] == pImage)
            return (int)i;
    return -1;
}

} // namespace

KGLImageObject *K3DMaterial::GetTexture(int index) const
{
    return SlotImage(m_face, index);
}
uint32_t K3DMaterial::GetTextureFlags(int index) const
{
    return SlotFlags(m_face, index);
}
int32_t K3DMaterial::GetTextureType(int index) const
{
    // An untouched slot or a bad index also gives 0, the diffusion type, so the answer tells
    // something only when GetTexture is not null.
    return (int32_t)(SlotFlags(m_face, index) & textureTypeMask);
}
float K3DMaterial::GetTextureApplication(int index) const
{
    return SlotApply(m_face, index);
}
float K3DMaterial::GetTextureParameter(int index) const
{
    return SlotParam(m_face, index);
}
const wchar_t *K3DMaterial::GetTextureName(int index) const
{
    return SlotName(m_face, index);
}
int K3DMaterial::FindTextureTypeOf(int32_t type) const
{
    return FindType(m_face, type);
}
int K3DMaterial::FindEmptyTexture() const
{
    return FindImage(m_face, nullptr);
}
int K3DMaterial::FindTextureImage(const KGLImageObject *pImage) const
{
    return FindImage(m_face, pImage);
}

KGLImageObject *K3DMaterial::GetBackTexture(int index) const
{
    return SlotImage(m_back, index);
}
uint32_t K3DMaterial::GetBackTextureFlags(int index) const
{
    return SlotFlags(m_back, index);
}
int32_t K3DMaterial::GetBackTextureType(int index) const
{
    return (int32_t)(SlotFlags(m_back, index) & textureTypeMask);
}
float K3DMaterial::GetBackTextureApplication(int index) const
{
    return SlotApply(m_back, index);
}
float K3DMaterial::GetBackTextureParameter(int index) const
{
    return SlotParam(m_back, index);
}
const wchar_t *K3DMaterial::GetBackTextureName(int index) const
{
    return SlotName(m_back, index);
}
int K3DMaterial::FindBackTextureTypeOf(int32_t type) const
{
    return FindType(m_back, type);
}
int K3DMaterial::FindBackEmptyTexture() const
{
    return FindImage(m_back, nullptr);
}
int K3DMaterial::FindBackTextureImage(const KGLImageObject *pImage) const
{
    return FindImage(m_back, pImage);
}

void K3DMaterial::SetTexture(KGLImageObject *pImage, int index, uint32_t flags, float apply, float param,
                             const wchar_t *pwszName)
{
    if (StoreSlot(m_face, pImage, index, flags, apply, param, pwszName))
        NotifyModified();
}

void K3DMaterial::SetBackTexture(KGLImageObject *pImage, int index, uint32_t flags, float apply, float param,
                                 const wchar_t *pwszName)
{
    if (StoreSlot(m_back, pImage, index, flags, apply, param, pwszName))
        NotifyModified();
}

void K3DMaterial::SetTextureApplication(int index, float value)
{
    if (!ValidIndex(index))
        return;
    // A later SetTexture on this slot overwrites the value with its own apply argument, so this
    // call belongs after it.
    m_face.m_fpApply[index] = value;
    NotifyModified();
}

void K3DMaterial::SetTextureParameter(int index, float value)
{
    if (!ValidIndex(index))
        return;
    m_face.m_fpParam[index] = value;
    NotifyModified();
}

void K3DMaterial::SetBackTextureApplication(int index, float value)
{
    if (!ValidIndex(index))
        return;
    m_back.m_fpApply[index] = value;
    NotifyModified();
}

void K3DMaterial::SetBackTextureParameter(int index, float value)
{
    if (!ValidIndex(index))
        return;
    m_back.m_fpParam[index] = value;
    NotifyModified();
}

// Texture libraries ------------------------------------------------------------------

void K3DMaterial::ResolveTextures(K3DTextureLibraryReferencer *pReferencer)
{
    if (pReferencer == nullptr)
        return;
    // A slot without a name keeps the image it was given directly. A named slot takes the
    // referencer's answer as it is: null empties it, but the name stays for a later try.
    for (TextureSlots *pSlots : {&m_face, &m_back})
        for (uint32_t i = 0; i < textureMaxCount; ++i)
            if (pSlots->m_strName[i].GetLength() != 0)
                pSlots->m_pImage[i] = pReferencer->GetTexture(pSlots->m_strName[i].GetBuffer(), false);
}

// Compares image pointers, not slot names. A material without images passes even with a null
// referencer; with one image set, a null referencer makes it fail.
bool K3DMaterial::HasAllTexturesIn(K3DTextureLibraryReferencer *pReferencer) const
{
    for (const TextureSlots *pSlots : {&m_face, &m_back})
        for (uint32_t i = 0; i < textureMaxCount; ++i)
            if (pSlots->m_pImage[i] != nullptr &&
                (pReferencer == nullptr || pReferencer->IndexOfTexture(pSlots->m_pImage[i]) < 0))
                return false;
    return true;
}

// Texture elements fill the slots from 0 in document order. Other nodes are passed over without
// using up a slot, and elements beyond textureMaxCount are left unread.
void K3DMaterial::ReadTextures(K3DMaterial &material, bool fBack, KXMLDocument *pSide,
                               K3DTextureLibraryReferencer *pReferencer)
{
    TextureSlots &slots = fBack ? material.m_back : material.m_face;
    uint32_t nSlot = 0;
    for (uint32_t i = 0; i < pSide->GetChildCount() && nSlot < textureMaxCount; ++i)
    {
        KXMLDocument *pChild = pSide->GetChildAt(i);
        if (pChild == nullptr || pChild->GetNodeType() != KXMLDocument::nodeElement || pChild->GetTag() != L"texture")
            continue;
        const KSystem::KString strID = pChild->GetAttrString(L"id", L"");
        const KSystem::KString *pFlags = pChild->GetAttribute(L"flags");
        // The attribute holds a type name, not a number. Without it the type is 0, which is also
        // the fallback passed to the name lookup.
        const uint32_t flags =
            pFlags != nullptr ? (uint32_t)KXMLDocument::FindEnumValue(s_tableTextureTypes, pFlags->GetBuffer(), 0) : 0;
        const float apply = (float)pChild->GetAttrReal(L"apply", 1.0);
        const float param = (float)pChild->GetAttrReal(L"param1", 0.0);
        KGLImageObject *pImage = pReferencer != nullptr ? pReferencer->GetTexture(strID.GetBuffer(), false) : nullptr;
        // The id is stored even when no image was found, so that ResolveTextures can look it up
        // later and WriteTextures can write it back.
        StoreSlot(slots, pImage, (int)nSlot, flags, apply, param, strID.GetBuffer());
        material.NotifyModified();
        ++nSlot;
    }
}

// A missing face element, or one without its attribute element, gives 1 before anything is
// changed. A back element without its attribute element gives 1 too, but by then the face has been
// taken over. Having no back element is no error.
int K3DMaterial::ReadXML(KXMLDocument *pElement, K3DTextureLibraryReferencer *pReferencer)
{
    KXMLDocument *pFace = pElement != nullptr ? pElement->GetChild(L"face") : nullptr;
    if (pFace == nullptr)
    {
        KSystem::Trace("not found <face> tag at <materials><material>.\n");
        return 1;
    }
    KXMLDocument *pAttribute = pFace->GetChild(L"attribute");
    if (pAttribute == nullptr)
    {
        KSystem::Trace("not found <attribute> tag at <materials><material><face>.\n");
        return 1;
    }
    m_attrFace.ReadXML(pAttribute);
    NotifyModified();
    ReadTextures(*this, false, pFace, pReferencer);

    KXMLDocument *pBack = pElement->GetChild(L"back");
    if (pBack == nullptr)
        return 0;
    pAttribute = pBack->GetChild(L"attribute");
    if (pAttribute == nullptr)
    {
        KSystem::Trace("not found <attribute> tag at <materials><material><back>.\n");
        return 1;
    }
    m_attrBack.ReadXML(pAttribute);
    NotifyModified();
    // The presence of the back element switches the back side on. WriteXML writes that element
    // only while the flag is set, so the flag carries over to a new material.
    m_flagBackFace = true;
    NotifyModified();
    ReadTextures(*this, true, pBack, pReferencer);
    return 0;
}

void K3DMaterial::WriteTextures(const TextureSlots &slots, KXMLDocument *pSide,
                                K3DTextureLibraryReferencer *pReferencer)
{
    for (uint32_t i = 0; i < textureMaxCount; ++i)
    {
        // The stored name is only the fallback: when the referencer knows the image, its name for
        // it is written, so a texture renamed in the library is saved under its current name.
        KSystem::KString strID(slots.m_strName[i]);
        if (slots.m_pImage[i] != nullptr && pReferencer != nullptr)
        {
            const int index = pReferencer->IndexOfTexture(slots.m_pImage[i]);
            if (index >= 0)
                strID = pReferencer->GetTextureName(index);
        }
        // Unused slots leave no trace in the XML, and ReadTextures fills from 0 without gaps. With
        // slots 0 and 2 in use, the texture of slot 2 reads back into slot 1.
        if (slots.m_pImage[i] == nullptr && strID.GetLength() == 0)
            continue;
        KXMLDocument *pTexture = pSide->CreateNode();
        if (pTexture == nullptr)
            return;
        pTexture->SetTag(L"texture");
        if (pSide->AddChildNode(pTexture) < 0)
            return;
        pTexture->SetAttribute(L"id", strID.GetBuffer() != nullptr ? strID.GetBuffer() : L"");
        // Flags that no type name has exactly (type 1, other bits) are left
        // out, so that they read back as type 0.
        for (const KXMLDocument::EnumEntry *pRow = s_tableTextureTypes; pRow->m_pwszName != nullptr; ++pRow)
            if ((uint32_t)pRow->m_nValue == slots.m_nFlags[i])
            {
                pTexture->SetAttribute(L"flags", pRow->m_pwszName);
                break;
            }
        pTexture->SetAttrReal(L"apply", slots.m_fpApply[i]);
        pTexture->SetAttrReal(L"param1", slots.m_fpParam[i]);
    }
}

// The face is written before the back is tried, so a result of 1 can leave an element that already
// holds the face.
int K3DMaterial::WriteXML(KXMLDocument *pElement, K3DTextureLibraryReferencer *pReferencer) const
{
    if (pElement == nullptr)
        return 1;
    KXMLDocument *pFace = pElement->GetOrAddElement(L"face");
    KXMLDocument *pAttribute = pFace != nullptr ? pFace->GetOrAddElement(L"attribute") : nullptr;
    if (pAttribute == nullptr)
        return 1;
    m_attrFace.WriteXML(pAttribute);
    WriteTextures(m_face, pFace, pReferencer);
    if (!m_flagBackFace)
        return 0;
    KXMLDocument *pBack = pElement->GetOrAddElement(L"back");
    pAttribute = pBack != nullptr ? pBack->GetOrAddElement(L"attribute") : nullptr;
    if (pAttribute == nullptr)
        return 1;
    m_attrBack.WriteXML(pAttribute);
    WriteTextures(m_back, pBack, pReferencer);
    return 0;
}

// Texture regions ----------------------------------------------------------------------

bool K3DMaterial::GetFaceTextureRegion(KGLImageRect *pArea, KGLSize *pSize, KGLImageObject *pImage, int32_t frame) const
{
    if (pImage == nullptr)
        return false;
    KGLImageRect area;
    KGLImageObject *pSource = pImage->GetReferenceImage(&area, frame);
    // The area is handed out before the slots are searched, so the caller receives it even when
    // the answer is then false.
    if (pArea != nullptr)
        *pArea = area;
    if (pSource == nullptr)
        return false;
    // The source is not null here, so an empty slot cannot match.
    int index = FindImage(m_face, pSource);
    // A root whose image object was made by the query (the slot's own
    // object is not registered on it) is the slot's image when it shows the
    // same pixel buffer.
    KGLImageBuffer *pBuffer = index < 0 ? pSource->GetImageBuffer() : nullptr;
    for (uint32_t i = 0; index < 0 && pBuffer != nullptr && i < textureMaxCount; ++i)
        if (m_face.m_pImage[i] != nullptr && m_face.m_pImage[i]->GetImageBuffer() == pBuffer)
            index = (int)i;
    if (index < 0)
        return false;
    // The size is that of the slot's image and not of pImage, which may show only a part of it.
    if (pSize != nullptr)
        *pSize = m_face.m_pImage[index]->GetImageSize();
    return true;
}

// Texture types ----------------------------------------------------------------------------

const wchar_t *K3DMaterial::GetTextureTypeName(int32_t type)
{
    return KXMLDocument::FindEnumName(s_tableTextureTypes, type);
}

int32_t K3DMaterial::GetTextureTypeByName(const wchar_t *pwszName)
{
    return (int32_t)KXMLDocument::FindEnumValue(s_tableTextureTypes, pwszName, 0);
}

// Diffusion is tested apart because the table has no row for it. A type found in neither place,
// such as type 1, gives 0, so combining the result into a flag word changes nothing.
uint64_t K3DMaterial::ShadingFlagOfTextureType(int32_t type)
{
    if (type == textureDiffusion)
        return shadingTextureMapping;
    for (const TypeFlag &row : s_typeFlags)
        if (row.m_nType == type)
            return row.m_nFlag;
    return 0;
}

// A flag word can name several types, but only the first matching row is returned.
// shadingTextureMapping is not tested itself; diffusion is the answer when no row matches.
int32_t K3DMaterial::TextureTypeOfShadingFlags(uint64_t flags)
{
    for (const TypeFlag &row : s_typeFlags)
        if ((flags & row.m_nFlag) != 0)
            return row.m_nType;
    return textureDiffusion;
}

// Device cache ----------------------------------------------------------------------------------

void K3DMaterial::NotifyModified()
{
    // The lock keeps this walk apart from DeleteMaterialBuffers, which could otherwise free a
    // buffer before its m_pNext is followed.
    KSystem::KCriticalSectionLock lock(&m_lock);
    for (K3DMaterialBuffer *pBuffer = m_pFirstBuffer; pBuffer != nullptr; pBuffer = pBuffer->m_pNext)
        pBuffer->m_flagModified = true;
}

// The material owns the buffer from here on and deletes it in the end. The buffer must not be in a
// chain yet: attaching the current head again would make it its own successor, and walks over the
// chain would not end.
void K3DMaterial::AttachMaterialBuffer(K3DMaterialBuffer *pBuffer)
{
    if (pBuffer == nullptr)
        return;
    KSystem::KCriticalSectionLock lock(&m_lock);
    pBuffer->m_pNext = m_pFirstBuffer;
    m_pFirstBuffer = pBuffer;
}

// Attaching puts buffers in front, so this finds the newest one of kind 1 and has it updated
// before handing it out. The lock ends with the call, so the pointer is good only until the
// buffers are deleted.
K3DMaterialBuffer *K3DMaterial::FindMaterialBuffer(const void *)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    for (K3DMaterialBuffer *pBuffer = m_pFirstBuffer; pBuffer != nullptr; pBuffer = pBuffer->m_pNext)
        if (pBuffer->m_nKind == 1)
        {
            pBuffer->UpdateFromMaterial(this);
            return pBuffer;
        }
    return nullptr;
}

void K3DMaterial::ClearMaterialBuffers()
{
    DeleteMaterialBuffers();
}

void K3DMaterial::DeleteMaterialBuffers()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    K3DMaterialBuffer *pBuffer = m_pFirstBuffer;
    // The head is cleared before the first delete, so the material does not point at a buffer that
    // is already gone.
    m_pFirstBuffer = nullptr;
    while (pBuffer != nullptr)
    {
        // The link lives in the buffer, so it has to be read before the delete.
        K3DMaterialBuffer *pNext = pBuffer->m_pNext;
        delete pBuffer;
        pBuffer = pNext;
    }
}

// Sampling ----------------------------------------------------------------------------------------

namespace {

// Beyond this a coordinate's floor, its neighbour and the tiling mask no
// longer fit the integer arithmetic.
constexpr double kMaxCoordinate = 1073741824.0;

// NaN and infinities are refused too, since casting them to an integer is undefined. Coordinates
// have to pass this test before they reach FloorToInt or RoundToInt.
bool UsableCoordinate(double value)
{
    return std::isfinite(value) && std::fabs(value) <= kMaxCoordinate;
}

// The mask of the next power of two at or above the size, less one.
uint32_t TilingMask(int32_t size)
{
    // Sizes 64 and 100 give the masks 63 and 127. The size must be positive: with -1, taken as
    // unsigned, the power would shift out to 0 and the loop would not end. SampleableSize is
    // therefore checked first.
    uint32_t nPower = 1;
    while (nPower < (uint32_t)size)
        nPower <<= 1;
    return nPower - 1;
}

// A texel coordinate inside 0 .. size - 1: wrapped with the tiling mask
// (then clamped, for sizes that are not powers of two), or clamped when
// there is no mask.
int32_t PlaceCoordinate(int32_t value, int32_t size, bool fTiling, uint32_t mask)
{
    // The unsigned mask wraps negative values as well. Size 64 takes -1 to 63 and 70 to 6. Size
    // 100 has the mask 127, so 130 becomes 2, but 110 stays 110 and is clamped to 99 below.
    if (fTiling)
        value = (int32_t)((uint32_t)value & mask);
    if (value < 0)
        return 0;
    return value < size ? value : size - 1;
}

// Each byte of the colour times the weight (0 to 256), shifted right by 8:
// two bytes at a time, each product in a 16-bit lane of its own.
uint32_t ScaleChannels(uint32_t color, uint32_t weight)
{
    // Bytes 0 and 2 are multiplied in place and shifted back, and the mask drops the fraction bits
    // that slide into the lane below. At weight 128 a byte of 255 becomes 32640 >> 8 = 127.
    const uint32_t low = (((color & 0x00FF00FFu) * weight) >> 8) & 0x00FF00FFu;
    // Bytes 1 and 3 are moved down before the product, which leaves the results 8 bits up, just
    // where they belong, so only the mask is needed. The largest product, 255 * 256 = 65280, still
    // fits its lane.
    const uint32_t high = (((color >> 8) & 0x00FF00FFu) * weight) & 0xFF00FF00u;
    return low | high;
}

// The two weighted halves added per byte.  The sum is at most
// (255 (256 - w) + 255 w) / 256 = 255 in every byte, so the saturating add
// of the rule never saturates and a plain add gives the same word.
uint32_t BlendPair(uint32_t a, uint32_t b, uint32_t weight)
{
    // Weight 0 returns a unchanged and weight 256 returns b. In between, each half is rounded down
    // by itself: 255 and 255 at weight 128 give 127 + 127 = 254.
    return ScaleChannels(a, 256 - weight) + ScaleChannels(b, weight);
}

uint32_t ReadTexel(const uint8_t *pPixels, const KGLImageInfo &info, int32_t x, int32_t y)
{
    uint32_t texel;
    // The factors are widened before the products, so that on 64-bit builds the offset into a
    // large image does not overflow. The copy reads the texel whatever its alignment.
    std::memcpy(&texel, pPixels + (intptr_t)y * info.pitchLine + (intptr_t)x * info.pitchPixel, 4);
    return texel;
}

// lrint of a value within the 32-bit range: the SSE conversion rounds in
// the current rounding mode as lrint does, without the library call.
int32_t RoundToInt(double value)
{
    return _mm_cvtsd_si32(_mm_set_sd(value));
}

// floor of a value within the 32-bit range.
int32_t FloorToInt(double value)
{
    // The cast cuts towards zero, which is one too high for a negative fraction: -0.25 gives 0,
    // which is above the value, so -1 is returned. -2.0 stays -2.
    const int32_t truncated = (int32_t)value;
    return (double)truncated > value ? truncated - 1 : truncated;
}

uint32_t Weight(double fraction)
{
    // A fraction of 0.25 gives 64. One just below 1, such as 0.999, rounds to 256 and gives the
    // second texel the whole weight.
    const int32_t weight = RoundToInt(fraction * 256.0);
    return weight < 0 ? 0 : weight > 256 ? 256 : (uint32_t)weight;
}

// The bilinear blend of the four texels around (u, v) of a 32-bit lock of
// the whole image.
uint32_t SmoothedTexel(const uint8_t *pPixels, const KGLImageInfo &locked, double u, double v, bool fTiling)
{
    const int32_t width = locked.width, height = locked.height;
    // Taking the floor keeps the fraction from going negative left of the image: u = -0.25 gives x
    // = -1 and a weight wx of 192.
    const int32_t x = FloorToInt(u), y = FloorToInt(v);
    const uint32_t wx = Weight(u - x), wy = Weight(v - y);
    const uint32_t maskX = TilingMask(width), maskY = TilingMask(height);
    const int32_t x0 = PlaceCoordinate(x, width, fTiling, maskX);
    // The neighbour is placed by itself, so at x = 63 of a 64-wide image it wraps to 0 with tiling
    // and stays on 63 without.
    const int32_t x1 = PlaceCoordinate(x + 1, width, fTiling, maskX);
    const int32_t y0 = PlaceCoordinate(y, height, fTiling, maskY);
    const int32_t y1 = PlaceCoordinate(y + 1, height, fTiling, maskY);
    const uint32_t c00 = ReadTexel(pPixels, locked, x0, y0), c10 = ReadTexel(pPixels, locked, x1, y0);
    const uint32_t c01 = ReadTexel(pPixels, locked, x0, y1), c11 = ReadTexel(pPixels, locked, x1, y1);
    // Each row is blended along x first, then the two results along y.
    return BlendPair(BlendPair(c00, c10, wx), BlendPair(c01, c11, wx), wy);
}

// The texel nearest to (u, v) in an image of the given size.
void NearestTexel(double u, double v, int32_t width, int32_t height, bool fTiling, int32_t &x, int32_t &y)
{
    // Rounding takes 2.6 to texel 3, while smoothing would start from texel 2. A tie follows the
    // rounding mode: 2.5 goes to 2 in the default one.
    x = PlaceCoordinate(RoundToInt(u), width, fTiling, TilingMask(width));
    y = PlaceCoordinate(RoundToInt(v), height, fTiling, TilingMask(height));
}

// ReadTexel copies four bytes, and placing a coordinate needs at least one texel in each
// direction.
bool SampleableSize(const KGLImageInfo &info)
{
    return info.depth == 32 && info.width > 0 && info.height > 0;
}

} // namespace

// Smoothing may need texels from opposite edges, so it locks the whole image. Otherwise the
// nearest texel is worked out from the image information first and only that texel is locked. When
// the answer is false, pColor has not been written.
bool K3DMaterial::SampleTextureImage(uint32_t *pColor, const K3DSurfaceAttribute &attribute, double u, double v,
                                     KGLImageObject *pImage)
{
    if (pImage == nullptr || !UsableCoordinate(u) || !UsableCoordinate(v))
        return false;
    const bool fTiling = (attribute.flagsShading & shadingTextureTiling) != 0;
    uint32_t color = 0;
    if ((attribute.flagsShading & shadingTextureSmoothing) != 0)
    {
        // The whole image is locked: the lock's information is the image's.
        KGLImageInfo locked;
        const uint8_t *pPixels = pImage->LockBuffer(&locked, lockRead, nullptr);
        if (pPixels == nullptr)
            return false;
        if (!SampleableSize(locked))
        {
            // The lock is already held here, so this way out has to release it as well.
            pImage->UnlockBuffer(lockRead);
            return false;
        }
        color = SmoothedTexel(pPixels, locked, u, v, fTiling);
        pImage->UnlockBuffer(lockRead);
    }
    else
    {
        KGLImageInfo info;
        if (pImage->GetImageInfo(&info) != 0 || !SampleableSize(info))
            return false;
        int32_t x = 0, y = 0;
        NearestTexel(u, v, info.width, info.height, fTiling, x, y);
        const KGLImageRect rect(x, y, 1, 1);
        KGLImageInfo locked;
        const uint8_t *pPixels = pImage->LockBuffer(&locked, lockRead, &rect);
        if (pPixels == nullptr)
            return false;
        // The lock covers just the chosen texel, so it is read at 0, 0 and not at x, y.
        color = ReadTexel(pPixels, locked, 0, 0);
        pImage->UnlockBuffer(lockRead);
    }
    if (pColor != nullptr)
        *pColor = color;
    return true;
}

// Samples pixels that the caller has locked, so many samples can share one lock; nothing is locked
// or unlocked here. The lock must cover the whole image, because coordinates wrap or clamp to its
// size and the texel is read at its full position.
bool K3DMaterial::SampleLockedTexture(uint32_t *pColor, const K3DSurfaceAttribute &attribute, double u, double v,
                                      const uint8_t *pPixels, const KGLImageInfo &locked)
{
    if (pPixels == nullptr || !UsableCoordinate(u) || !UsableCoordinate(v) || !SampleableSize(locked))
        return false;
    const bool fTiling = (attribute.flagsShading & shadingTextureTiling) != 0;
    uint32_t color = 0;
    if ((attribute.flagsShading & shadingTextureSmoothing) != 0)
        color = SmoothedTexel(pPixels, locked, u, v, fTiling);
    else
    {
        int32_t x = 0, y = 0;
        NearestTexel(u, v, locked.width, locked.height, fTiling, x, y);
        color = ReadTexel(pPixels, locked, x, y);
    }
    if (pColor != nullptr)
        *pColor = color;
    return true;
}

// A diffusion texture that cannot be sampled gives false; the shade colour is used only when there
// is no such texture.
bool K3DMaterial::GetColorAt(double u, double v, uint32_t *pColor) const
{
    const int index = FindType(m_face, textureDiffusion);
    if (index >= 0)
        return SampleTextureImage(pColor, m_attrFace, u, v, m_face.m_pImage[index]);
    // The low three bytes come from the added colour, and the top byte falls as the mean of the
    // multiplier rises: rgbMul 0x808080 has the mean 128 and gives 127, 0xFFFFFF gives 0.
    const uint32_t mul = m_attrFace.colorShade.rgbMul;
    const uint32_t mean = ((mul & 0xFF) + ((mul >> 8) & 0xFF) + ((mul >> 16) & 0xFF)) / 3;
    if (pColor != nullptr)
        *pColor = (m_attrFace.colorShade.rgbAdd & 0xFFFFFF) | ((255 - mean) << 24);
    return true;
}

bool K3DMaterial::GetLuminousColorAt(double u, double v, uint32_t *pColor) const
{
    // Zero goes in first because SampleTextureImage writes only on success, so a failure still
    // leaves a defined colour. Having no luminous texture counts as success with this zero.
    if (pColor != nullptr)
        *pColor = 0;
    const int index = FindType(m_face, textureLuminous);
    if (index < 0)
        return true;
    return SampleTextureImage(pColor, m_attrFace, u, v, m_face.m_pImage[index]);
}

void K3DMaterial::SampleTextures(K3DMaterialSample *pSample, double u, double v) const
{
    SampleTextures(pSample, u, v, nullptr);
}

// Samples the front slots only. When two slots share a type, the later one overwrites the earlier,
// whereas GetColorAt takes the first. A slot that fails is passed over without stopping the
// others.
void K3DMaterial::SampleTextures(K3DMaterialSample *pSample, double u, double v, K3DTextureSampler *pSampler) const
{
    if (pSample == nullptr)
        return;
    *pSample = K3DMaterialSample();
    for (uint32_t i = 0; i < textureMaxCount; ++i)
    {
        KGLImageObject *pImage = m_face.m_pImage[i];
        if (pImage == nullptr)
            continue;
        uint32_t *pTarget = nullptr;
        uint32_t nFlag = 0;
        // The remaining types, among them environment, alpha and global AO, have no colour in the
        // sample and are skipped.
        switch (m_face.m_nFlags[i] & textureTypeMask)
        {
        case textureDiffusion:
            pTarget = &pSample->rgbDiffusion, nFlag = K3DMaterialSample::sampleDiffusion;
            break;
        case textureLuminous:
            pTarget = &pSample->rgbLuminous, nFlag = K3DMaterialSample::sampleLuminous;
            break;
        case textureNormal:
            pTarget = &pSample->rgbNormal, nFlag = K3DMaterialSample::sampleNormal;
            break;
        case textureHeight:
            pTarget = &pSample->rgbHeight, nFlag = K3DMaterialSample::sampleHeight;
            break;
        case textureSpecular:
            pTarget = &pSample->rgbSpecular, nFlag = K3DMaterialSample::sampleSpecular;
            break;
        default:
            continue;
        }
        uint32_t color = 0;
        // Without a sampler, each slot's image is locked and unlocked anew for this one sample.
        // The front attribute is passed on either way.
        const bool fSampled = pSampler != nullptr ? pSampler->SampleImage(&color, m_attrFace, u, v, pImage)
                                                  : SampleTextureImage(&color, m_attrFace, u, v, pImage);
        if (!fSampled)
            continue;
        *pTarget = color;
        // The flag is set only after success, so a reader can tell a sampled black from a colour
        // left at its start value.
        pSample->flags |= nFlag;
        // The luminous factor is handed on beside the colour, which itself stays unscaled.
        if (nFlag == K3DMaterialSample::sampleLuminous)
            pSample->fpLuminousApply = m_face.m_fpApply[i];
    }
}

} // namespace KovaraGL
