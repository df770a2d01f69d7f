// K3DShadeXMLLoader: the loader object, the document, the image and
// surface passes and the surface-to-material mapping.
#include "threed/formats/k3d_shade_xml_loader.h"

#include "base/nsl_charcode.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_stream.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/formats/k3d_xml_number_lists.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"

#include <cmath>
#include <memory>

// Turns a parsed XML document into textures and materials, then hands its hierarchy on to
// ReadPart. ReadXML runs the passes in a fixed order: ScanImages loads the pictures and files
// their names by object id, ReadMasterSurfaces makes materials that look those names up, and
// ReadPart picks materials by their place in m_arraySurfaceName. The passes share their results
// through the member tables, so a pass run too early would miss the entries it needs. The reading
// methods return 0 for success; a nonzero result ends the whole read and leaves in place what was
// already registered.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DShadeXMLLoader, KovaraGL::K3DModelBuilder)

namespace KovaraGL {

namespace {

const int kOpenForReading = KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead;

// Collects what is written.
class ByteCollector : public KSystem::KOutputStream
{
public:
    // Reports all bytes or none: when the array cannot grow the result is 0, so the total kept by
    // k3dWriteHexTerms counts only what was stored.
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        const uint8_t *p = static_cast<const uint8_t *>(pBuffer);
        return m_bytes.AddArray(p, nBytes) >= 0 ? nBytes : 0;
    }
    KSystem::KArray<uint8_t> m_bytes;
};

// A character that is no hex digit gives 0, the same as L'0', so malformed text still yields bytes
// and the callers have no error to handle.
int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    return 0;
}

bool IsSpace(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}
bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// A value of the element by path, empty when absent.
KSystem::KString ValueOf(KSystem::KXMLDocument *pElement, const wchar_t *pwszPath, const wchar_t *pwszDefault = nullptr)
{
    return pElement->GetValueString(pwszPath, pwszDefault);
}

// Fixed point with 256 as 1.0, rounded to the nearest step: 0.5 gives 128. An attribute's own
// value divided by 256.0 comes back unchanged, which lets ReadSurface pass the current value as
// the default for an absent element.
int32_t Scaled(double value)
{
    return static_cast<int32_t>(std::floor(value * 256.0 + 0.5));
}

uint32_t ColorByte(float value)
{
    const double scaled = std::floor(static_cast<double>(value) * 255.0 + 0.5);
    return scaled <= 0.0 ? 0u : scaled >= 255.0 ? 255u : static_cast<uint32_t>(scaled);
}

// The error interface is optional; with a null one the message is dropped and the caller still
// returns its failure code.
void Report(KSystem::KParserErrorInterface *pErrors, const wchar_t *pwszMessage)
{
    if (pErrors != nullptr)
        pErrors->OnError(nullptr, pwszMessage);
}

void ReportPath(KSystem::KParserErrorInterface *pErrors, const KSystem::KString &strPath, const wchar_t *pwszTail)
{
    KSystem::KString message(strPath);
    message.AppendText(pwszTail);
    Report(pErrors, message.GetBuffer());
}

// The file name of a path without directory and extension.
KSystem::KString FileTitle(const KSystem::KString &strPath)
{
    const wchar_t *p = strPath.GetBuffer();
    int nStart = 0, nDot = -1;
    for (int i = 0; p[i] != 0; ++i)
    {
        // A separator restarts the name and forgets any dot seen so far, so a dot in a directory
        // name is not taken for the extension's.
        if (IsSeparator(p[i]))
            nStart = i + 1, nDot = -1;
        else if (p[i] == L'.')
            nDot = i;
    }
    // The last dot ends the title, but not when it is the first character of the name:
    // "maps/wood.v2.png" gives "wood.v2", and ".png" stays ".png".
    const int nEnd = nDot > nStart ? nDot : static_cast<int>(strPath.GetLength());
    return KSystem::KString(p + nStart, nEnd - nStart);
}

} // namespace

uint32_t k3dWriteHexTerms(KSystem::KOutputStream &stream, KSystem::KStringParser &parser)
{
    const wchar_t *p = parser.GetText();
    const uint32_t nLength = parser.GetLength();
    uint32_t i = parser.GetIndex();
    uint32_t nWritten = 0;
    while (i < nLength)
    {
        while (i < nLength && IsSpace(p[i]))
            ++i;
        uint8_t block[256];
        uint32_t nBlock = 0;
        while (i < nLength && !IsSpace(p[i]))
        {
            // Digits pair up inside one term. A term with an odd number of digits ends in a byte
            // whose low half is 0: "4A5" gives 0x4A and 0x50.
            int nValue = HexDigit(p[i++]) << 4;
            if (i < nLength && !IsSpace(p[i]))
                nValue |= HexDigit(p[i++]);
            block[nBlock++] = static_cast<uint8_t>(nValue);
            // A full block goes out in the middle of a term, so a term may be longer than the
            // buffer; the pairing of digits is not disturbed, since a byte is complete at this
            // point.
            if (nBlock == sizeof(block))
            {
                nWritten += stream.Write(block, nBlock);
                nBlock = 0;
            }
        }
        if (nBlock != 0)
            nWritten += stream.Write(block, nBlock);
    }
    // Leaves the parser behind the decoded text, which here is its end, because the loop stops at
    // nothing else.
    parser.SeekIndex(i);
    return nWritten;
}

bool k3dShadeImagePathToOpen(const wchar_t *pwszPath, KSystem::KString &strOpen)
{
    if (pwszPath == nullptr || pwszPath[0] == 0)
        return false;
    // UNC paths (and their "//" spelling).
    if (IsSeparator(pwszPath[0]) && IsSeparator(pwszPath[1]))
        return false;
    // Any ':' that is not a single drive letter's is a URL scheme, a
    // device or a stream name.
    for (int i = 0; pwszPath[i] != 0; ++i)
        if (pwszPath[i] == L':' && i != 1)
            return false;
    // After the loop above a colon can stand only at index 1, so this test alone tells a drive
    // path from the rest; the next one wants a letter in front of it.
    const bool fDrive = pwszPath[0] != 0 && pwszPath[1] == L':';
    if (fDrive && !((pwszPath[0] >= L'A' && pwszPath[0] <= L'Z') || (pwszPath[0] >= L'a' && pwszPath[0] <= L'z')))
        return false;
    // No step up, anywhere.
    int nSegment = 0, nName = 0;
    // Walks the segments between separators, the terminating null closing the last one. Whole
    // segments are compared, so "a/../b" is refused while "a..b" passes. On leaving the loop nName
    // is the start of the last segment.
    for (int i = 0;; ++i)
    {
        const wchar_t c = pwszPath[i];
        if (c == 0 || IsSeparator(c))
        {
            if (i - nSegment == 2 && pwszPath[nSegment] == L'.' && pwszPath[nSegment + 1] == L'.')
                return false;
            if (c == 0)
                break;
            nSegment = i + 1;
            nName = i + 1;
        }
    }
    // For "C:\maps\a.png" nName is 8 and "a.png" is left. "C:a.png" has no separator, so nName is
    // still 0 and the two characters of the drive are stepped over instead. A path that ends in a
    // separator leaves no name and is refused.
    if (fDrive || IsSeparator(pwszPath[0]))
    {
        // Absolute: only the file name, beside the document.
        const wchar_t *pwszName = pwszPath + (fDrive && nName < 2 ? 2 : nName);
        if (*pwszName == 0)
            return false;
        strOpen = pwszName;
        return true;
    }
    strOpen = pwszPath;
    return true;
}

K3DShadeXMLLoader::~K3DShadeXMLLoader()
{
    m_mapImagePath.RemoveAll();
    m_mapImageTexture.RemoveAll();
    m_tagMappingTransform.RemoveAll();
    m_arraySurfaceName.RemoveAll();
}

bool K3DShadeXMLLoader::IsSupportedExtension(const wchar_t *pwszExtension)
{
    return pwszExtension != nullptr && KSystem::KString::CompareNoCaseText(pwszExtension, L"xmlshd") == 0;
}

bool K3DShadeXMLLoader::IsSupportedMIMEType(const wchar_t *pwszMIMEType)
{
    return pwszMIMEType != nullptr && KSystem::KString::CompareNoCaseText(pwszMIMEType, L"application/x-xmlshd") == 0;
}

int K3DShadeXMLLoader::ReadFile(KSystem::KFileInterface *pFile, KSystem::KParserErrorInterface *pErrors)
{
    if (pFile == nullptr)
        return 1;
    // The document lives on the stack, so its nodes are gone when this returns; the passes must
    // copy whatever they keep. The file stays the caller's.
    KSystem::KXMLDocument document;
    if (document.ReadDocument(*pFile, pErrors) != 0)
        return 1;
    return ReadXML(&document, pFile, pErrors);
}

int K3DShadeXMLLoader::LoadFile(const wchar_t *pwszPath, KSystem::KParserErrorInterface *pErrors)
{
    // The opened file belongs to this method and has to outlive ReadFile, because the images are
    // opened through it during the first pass.
    KSystem::KFileInterface *pFile = KSystem::OpenFile(pwszPath, kOpenForReading);
    if (pFile == nullptr)
        return 1;
    const int nResult = ReadFile(pFile, pErrors);
    delete pFile;
    return nResult;
}

int K3DShadeXMLLoader::ReadXML(KSystem::KXMLDocument *pNode, KSystem::KFileInterface *pFile,
                               KSystem::KParserErrorInterface *pErrors)
{
    KSystem::KXMLDocument *pShade = pNode != nullptr ? pNode->GetChild(L"shade") : nullptr;
    if (pShade == nullptr)
    {
        Report(pErrors, L"<shade> タグが見つかりません");
        return 1;
    }
    // Images come first: ReadSurface skips a mapping layer whose texture is not registered yet,
    // without an error.
    int nResult = ScanImages(pShade, pFile, pErrors, 0);
    if (nResult != 0)
        return nResult;
    // Surfaces must be complete before ReadPart, since parts refer to them by an index that
    // depends on how many were read.
    nResult = ReadMasterSurfaces(pShade, pErrors, 0);
    if (nResult != 0)
        return nResult;
    // The starting matrix keeps x and negates y and z, a half turn about the x axis, so a point
    // (1, 2, 3) becomes (1, -2, -3). Every part and mesh below inherits it. The shade element
    // itself is read as the outermost part.
    K4DFloatMatrix coordinates;
    coordinates.m[0][0] = 1.0f;
    coordinates.m[1][1] = -1.0f;
    coordinates.m[2][2] = -1.0f;
    coordinates.m[3][3] = 1.0f;
    return ReadPart(coordinates, nullptr, pShade, pErrors);
}

int K3DShadeXMLLoader::ScanImages(KSystem::KXMLDocument *pElement, KSystem::KFileInterface *pFile,
                                  KSystem::KParserErrorInterface *pErrors, uint32_t nDepth)
{
    if (nDepth > k3dShadeMaxPartDepth)
    {
        Report(pErrors, L"<part> の入れ子が深すぎます");
        return 1;
    }
    // Document order matters here. A master_image that has only a link_id is resolved from paths
    // recorded by master surfaces visited before it.
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        if (pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement)
            continue;
        const KSystem::KString &tag = pChild->GetTag();
        int nResult = 0;
        if (tag == L"part")
            nResult = ScanImages(pChild, pFile, pErrors, nDepth + 1);
        else if (tag == L"master_image")
            nResult = ReadMasterImage(pChild, pFile, pErrors);
        else if (tag == L"master_surface")
        {
            KSystem::KXMLDocument *pSurface = pChild->GetChild(L"surface");
            for (uint32_t k = 0; pSurface != nullptr && k < pSurface->GetChildCount(); ++k)
            {
                KSystem::KXMLDocument *pLayer = pSurface->GetChildAt(k);
                if (pLayer->GetNodeType() != KSystem::KXMLDocument::nodeElement ||
                    !(pLayer->GetTag() == L"mapping_layer"))
                    continue;
                // Only layers with both an id and a path are recorded. The path is kept in its
                // encoded form and decoded later by ReadMasterImage, when an image links to it.
                KSystem::KString *pId = pLayer->GetValueByPath(L"pixels\\object_id");
                KSystem::KString *pPath = pLayer->GetValueByPath(L"pixels\\file_alias\\win_path");
                if (pId != nullptr && pPath != nullptr && m_mapImagePath.SetAs(pId->GetBuffer(), *pPath) < 0)
                    return 1;
            }
        }
        if (nResult != 0)
            return nResult;
    }
    return 0;
}

int K3DShadeXMLLoader::ReadMasterImage(KSystem::KXMLDocument *pElement, KSystem::KFileInterface *pFile,
                                       KSystem::KParserErrorInterface *pErrors)
{
    KSystem::KString name = ValueOf(pElement, L"string");
    KSystem::KXMLDocument *pPixels = pElement->GetChild(L"pixels");
    if (pPixels == nullptr)
    {
        Report(pErrors, L"<master_image> に <pixels> が見つかりません");
        return 1;
    }
    KSystem::KString objectId = ValueOf(pPixels, L"object_id", L"image");
    KSystem::KString pathText;
    if (KSystem::KXMLDocument *pAlias = pPixels->GetChild(L"file_alias"))
        pathText = ValueOf(pAlias, L"win_path");
    else
    {
        // Without a file_alias the image borrows the path a surface layer recorded under the same
        // id. An empty or unknown link_id fails the image, and through ScanImages the whole read.
        KSystem::KString linkId = ValueOf(pPixels, L"link_id");
        KSystem::KString *pPath = linkId.GetLength() != 0 ? m_mapImagePath.Find(linkId.GetBuffer()) : nullptr;
        if (pPath == nullptr)
        {
            Report(pErrors, L"<master_image><pixels> に <file_alias> が見つかりません");
            return 1;
        }
        // The texture is filed under the id it was linked by, because ReadSurface looks up a
        // layer's link_id or object_id in the same table.
        objectId = linkId;
        pathText = *pPath;
    }

    // The path: hex bytes of UTF-8, a leading byte-order mark dropped.
    ByteCollector bytes;
    KSystem::KStringParser parser(pathText);
    k3dWriteHexTerms(bytes, parser);
    const char *pUtf8 = reinterpret_cast<const char *>(bytes.m_bytes.GetBuffer());
    int nUtf8 = static_cast<int>(bytes.m_bytes.GetLength());
    if (nUtf8 >= 3 && (uint8_t)pUtf8[0] == 0xEF && (uint8_t)pUtf8[1] == 0xBB && (uint8_t)pUtf8[2] == 0xBF)
        pUtf8 += 3, nUtf8 -= 3;
    KSystem::KString path;
    if (nUtf8 > 0)
    {
        // The first call has no buffer and only measures; the second fills an array of just that
        // size. Bytes that decode to nothing leave the path empty, and an empty path is refused
        // below.
        const int nUnits = nslDecodeUtf8(nullptr, 0, pUtf8, nUtf8);
        if (nUnits > 0)
        {
            KSystem::KArray<wchar_t> units;
            if (units.Resize(static_cast<uint32_t>(nUnits)) != 0)
                return 1;
            nslDecodeUtf8(units.GetBuffer(), nUnits, pUtf8, nUtf8);
            path = KSystem::KString(units.GetBuffer(), nUnits);
        }
    }

    KSystem::KString toOpen;
    KSystem::KFileInterface *pImageFile = nullptr;
    // A missing document file, a refused path and a file that does not open all end the same way:
    // the decoded path is reported and 1 returned, which stops the load.
    if (pFile != nullptr && k3dShadeImagePathToOpen(path.GetBuffer(), toOpen))
        pImageFile = pFile->OpenFile(toOpen.GetBuffer(), kOpenForReading);
    if (pImageFile == nullptr)
    {
        ReportPath(pErrors, path, L" を開けませんでした");
        return 1;
    }
    // Closes the image file on every way out from here, including the failure returns below.
    std::unique_ptr<KSystem::KFileInterface> closer(pImageFile);
    KGLImage *pImage = new KGLImage;
    if (pImage == nullptr || pImage->ReadImage(pImageFile, nullptr) != 0)
    {
        delete pImage;
        ReportPath(pErrors, path, L" の読み込みに失敗しました");
        return 1;
    }
    // An image without a name of its own takes the title of its file, so "maps/wood.png" becomes
    // "wood" before it is made unique.
    if (name.GetLength() == 0)
        name = FileTitle(path);
    m_libTexture.MakeUniqueName(name);
    // When the library does not accept the image it is still owned here and must be deleted; after
    // success it must not be.
    if (m_libTexture.SetTexture(name.GetBuffer(), pImage) != 0)
    {
        delete pImage;
        return 1;
    }
    if (m_mapImageTexture.SetAs(objectId.GetBuffer(), name) < 0)
        return 1;
    return 0;
}

int K3DShadeXMLLoader::ReadMasterSurfaces(KSystem::KXMLDocument *pElement, KSystem::KParserErrorInterface *pErrors,
                                          uint32_t nDepth)
{
    if (nDepth > k3dShadeMaxPartDepth)
    {
        Report(pErrors, L"<part> の入れ子が深すぎます");
        return 1;
    }
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        if (pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement)
            continue;
        if (pChild->GetTag() == L"part")
        {
            const int nResult = ReadMasterSurfaces(pChild, pErrors, nDepth + 1);
            if (nResult != 0)
                return nResult;
        }
        else if (pChild->GetTag() == L"master_surface")
            ReadMasterSurface(pChild);
    }
    return 0;
}

int K3DShadeXMLLoader::ReadMasterSurface(KSystem::KXMLDocument *pElement)
{
    KSystem::KString name = ValueOf(pElement, L"string", L"image");
    KSystem::KXMLDocument *pSurface = pElement->GetChild(L"surface");
    // A master surface without a surface element, or whose material could not be made, adds no
    // name and so takes up no index that parts could refer to.
    if (pSurface == nullptr || ReadSurface(name, pSurface) == nullptr)
        return 0;
    // Stores the name as ReadSurface changed it, not as the document spells it. Inserting at the
    // front reverses the order: after surfaces A, B and C, index 0 is C and index 2 is A.
    // ReadPartMaterial depends on this.
    KSystem::KString *pName = new KSystem::KString(name);
    if (pName != nullptr && m_arraySurfaceName.InsertAt(0, pName) < 0)
        delete pName;
    return 0;
}

K3DMaterial *K3DShadeXMLLoader::ReadSurface(KSystem::KString &strName, KSystem::KXMLDocument *pSurface)
{
    K3DMaterial *pMaterial = new K3DMaterial;
    if (pMaterial == nullptr)
        return nullptr;
    // Changes strName before registering. The mapping transform further down is filed under this
    // final name, which is the one ReadPolygonMesh asks the library for.
    m_libMaterial.MakeUniqueName(strName);
    if (m_libMaterial.SetMaterial(strName.GetBuffer(), pMaterial) != 0)
    {
        delete pMaterial;
        return nullptr;
    }

    K3DSurfaceAttribute attribute;
    KSystem::KXMLDocument *pFlags = pSurface->GetChild(L"flags");
    // Two defaults meet here: without a flags element nothing is set, but an attribute missing
    // from an existing flags element counts as 1.
    auto isSet = [pFlags](const wchar_t *pwszName) {
        return pFlags != nullptr && pFlags->GetAttrInteger(pwszName, 1) != 0;
    };
    if (isSet(L"has_diffuse"))
    {
        float rgb[3] = {};
        KSystem::KString color = ValueOf(pSurface, L"diffuse_color");
        // The colour is replaced only when all three numbers are there, and the top byte is kept.
        // For "1 0.5 0" the low three bytes become 0xFF8000.
        if (ReadFloatList(color.GetBuffer(), rgb, 3) == 3)
            attribute.colorBase.rgbMul = (attribute.colorBase.rgbMul & 0xFF000000u) | (ColorByte(rgb[0]) << 16) |
                                         (ColorByte(rgb[1]) << 8) | ColorByte(rgb[2]);
        attribute.colorBase.rgbAdd = 0;
        attribute.nDiffusion = Scaled(pSurface->GetValueReal(L"diffuse", attribute.nDiffusion / 256.0));
    }
    else
        attribute.nDiffusion = 256;
    if (isSet(L"has_specular"))
    {
        attribute.nSpecular = Scaled(pSurface->GetValueReal(L"highlight", attribute.nSpecular / 256.0));
        attribute.nSpecularSize = Scaled(pSurface->GetValueReal(L"highlight_size", attribute.nSpecularSize / 256.0));
    }
    else
    {
        // Fixed values for a surface without highlights, 0.5 and 0.125 in the 256 scale; they
        // replace the defaults of the attribute.
        attribute.nSpecular = 128;
        attribute.nSpecularSize = 32;
    }
    if (isSet(L"has_transparency"))
        attribute.nTransparency = Scaled(pSurface->GetValueReal(L"transparency", attribute.nTransparency / 256.0));
    if (isSet(L"has_glow"))
    {
        attribute.nAmbient = Scaled(pSurface->GetValueReal(L"glow", attribute.nAmbient / 256.0));
        attribute.nDeepness = Scaled(pSurface->GetValueReal(L"soft_glow", attribute.nDeepness / 256.0));
    }
    if (isSet(L"has_reflection"))
        attribute.nReflection = Scaled(pSurface->GetValueReal(L"reflection", attribute.nReflection / 256.0));
    if (isSet(L"has_refraction"))
        attribute.fpRefraction = static_cast<float>(pSurface->GetValueReal(L"refraction", attribute.fpRefraction));

    for (uint32_t i = 0; i < pSurface->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pLayer = pSurface->GetChildAt(i);
        if (pLayer->GetNodeType() != KSystem::KXMLDocument::nodeElement || !(pLayer->GetTag() == L"mapping_layer"))
            continue;
        // The link_id wins over the layer's own object_id. A layer whose id leads to no loaded
        // texture is passed over and adds neither flags nor a transform.
        KSystem::KString *pId = pLayer->GetValueByPath(L"pixels\\link_id");
        if (pId == nullptr)
            pId = pLayer->GetValueByPath(L"pixels\\object_id");
        KSystem::KString *pTextureName = pId != nullptr ? m_mapImageTexture.Find(pId->GetBuffer()) : nullptr;
        KGLImageObject *pImage =
            pTextureName != nullptr ? m_libTexture.GetTexture(pTextureName->GetBuffer(), false) : nullptr;
        if (pImage == nullptr)
            continue;
        // Smoothing is a flag of the whole material, so one soft layer turns it on for the other
        // textures as well.
        if (pLayer->GetValueInteger(L"softness", 0) != 0)
            attribute.flagsShading |= shadingTextureSmoothing;
        MappingTransform transform;
        transform.bHorizontalFlip = pLayer->GetValueInteger(L"flags\\horizontal_flip", 0) != 0;
        transform.bVerticalFlip = pLayer->GetValueInteger(L"flags\\vertical_flip", 0) != 0;
        transform.bSwapAxis = pLayer->GetValueInteger(L"flags\\swap_axis", 0) != 0;
        transform.nRepetitionX = static_cast<int32_t>(pLayer->GetValueInteger(L"repetition_x", 0));
        transform.nRepetitionY = static_cast<int32_t>(pLayer->GetValueInteger(L"repetition_y", 0));
        transform.nMappingBy = static_cast<int32_t>(pLayer->GetValueInteger(L"mapping_by", 0));
        if (transform.nRepetitionX >= 2 || transform.nRepetitionY >= 2)
            attribute.flagsShading |= shadingTextureTiling;
        const int64_t nType = pLayer->GetValueInteger(L"mapping_type", 0);
        const float fpWeight = static_cast<float>(pLayer->GetValueReal(L"weight", 1.0));
        if (nType == 0)
        {
            // The colour texture goes in slot 0, the one whose image size ReadPolygonMesh uses to
            // scale coordinates. A later layer of this type writes the same slot and the same
            // transform key again.
            pMaterial->SetTexture(pImage, 0, 0, fpWeight, 0.0f, pTextureName->GetBuffer());
            attribute.flagsShading |= shadingTextureMapping | shadingTextureTiling;
            pMaterial->NotifyModified();
            m_tagMappingTransform.SetAs(strName.GetBuffer(), transform);
        }
        else if (nType == 8)
        {
            pMaterial->SetTexture(pImage, 1, 3, fpWeight, 0.0f, pTextureName->GetBuffer());
            // Overrides the ambient value read from glow above; the layers must therefore be
            // handled after the flags.
            attribute.nAmbient = 0;
            attribute.flagsShading |= shadingLuminousTexture;
            pMaterial->NotifyModified();
        }
    }
    // With no colour texture the base colour moves from the multiplied to the added term, and the
    // multiplier becomes 0. A luminous texture alone does not prevent this.
    if ((attribute.flagsShading & shadingTextureMapping) == 0)
    {
        attribute.colorBase.rgbAdd = attribute.colorBase.rgbMul;
        attribute.colorBase.rgbMul = 0;
    }
    attribute.flagsShading |= shadingMethodGouraud | shadingSingleSidePlane;
    // The attribute is a local copy collected over all the layers, so it is handed over once,
    // after the last change to it.
    pMaterial->SetSurfaceAttribute(attribute);
    pMaterial->NotifyModified();
    return pMaterial;
}

} // namespace KovaraGL
