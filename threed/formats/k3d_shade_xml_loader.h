// KovaraGL::K3DShadeXMLLoader: the reader of an outside 3D package's XML
// export ("xmlshd", "application/x-xmlshd").  A model builder: the
// document is walked three times, first loading every master image as a
// texture, then turning every master surface into a material, then reading
// the hierarchy of parts and polygon meshes (k3d_shade_xml_parts.cpp) into
// indexed triangle lists and mesh groups; BuildModel copies them into the
// model.  Nothing in the engine creates it; callers that want it make it.
//
// Image paths come from the document.  Only a relative path without ".."
// is opened, through the document file's opener; of an absolute drive path
// only the file name is tried beside the document; UNC paths, URLs and
// paths with ".." are refused as files that cannot be opened.  Counts in
// the number lists are checked against the text that could hold them
// before anything is allocated, face indices against the positions, and
// parts nest at most k3dShadeMaxPartDepth deep.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/formats/k3d_model_builder.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_vector.h"

#include <cstdint>

namespace KSystem {
class KOutputStream;
class KStringParser;
class KXMLDocument;
} // namespace KSystem

namespace KovaraGL {

class K3DMaterial;

// The deepest nesting of part elements the reader follows.
constexpr uint32_t k3dShadeMaxPartDepth = 256;

class NSL_EXPORT K3DShadeXMLLoader : public K3DModelBuilder
{
    NSL_DECLARE_RUNTIME_CLASS(K3DShadeXMLLoader)

public:
    // How a colour texture's coordinates are turned.
    struct MappingTransform
    {
        uint8_t bHorizontalFlip = 0;
        uint8_t bVerticalFlip = 0;
        uint8_t bSwapAxis = 0;
        int32_t nRepetitionX = 0;
        int32_t nRepetitionY = 0;
        // The texture-coordinate layer to use.
        int32_t nMappingBy = 0;
    };

    K3DShadeXMLLoader() {}
    K3DShadeXMLLoader(const K3DShadeXMLLoader &) = delete;
    K3DShadeXMLLoader &operator=(const K3DShadeXMLLoader &) = delete;
    ~K3DShadeXMLLoader() override;

    // "xmlshd" and "application/x-xmlshd", case-blind.
    bool IsSupportedExtension(const wchar_t *pwszExtension) override;
    bool IsSupportedMIMEType(const wchar_t *pwszMIMEType) override;

    // Parses the document from the file and runs ReadXML; 0 success.
    int ReadFile(KSystem::KFileInterface *pFile, KSystem::KParserErrorInterface *pErrors) override;
    // Opens the path (read, share read) and runs ReadFile; 1 when it does
    // not open.  Does not build.
    int LoadFile(const wchar_t *pwszPath, KSystem::KParserErrorInterface *pErrors);
    // The three passes over an already parsed document; images are opened
    // through the file's opener.
    int ReadXML(KSystem::KXMLDocument *pNode, KSystem::KFileInterface *pFile, KSystem::KParserErrorInterface *pErrors);

    // A material from a surface element, registered under the name made
    // unique (the name updated); null when memory ran out.
    K3DMaterial *ReadSurface(KSystem::KString &strName, KSystem::KXMLDocument *pSurface);
    // One master image loaded as a texture; 0 or 1 (reported).
    int ReadMasterImage(KSystem::KXMLDocument *pElement, KSystem::KFileInterface *pFile,
                        KSystem::KParserErrorInterface *pErrors);
    // One master surface turned into a material; always 0.
    int ReadMasterSurface(KSystem::KXMLDocument *pElement);

    // The third pass (k3d_shade_xml_parts.cpp).
    int ReadPart(const K4DFloatMatrix &matrix, K3DMaterial *pMaterial, KSystem::KXMLDocument *pElement,
                 KSystem::KParserErrorInterface *pErrors, uint32_t nDepth = 0);
    K3DMaterial *ReadPartMaterial(K3DMaterial *pMaterial, KSystem::KXMLDocument *pElement);
    int ReadPolygonMesh(const K4DFloatMatrix &matrix, K3DMaterial *pMaterial, KSystem::KXMLDocument *pElement,
                        KSystem::KParserErrorInterface *pErrors);
    // The points, transformed (w 0); 1 when the list is shorter than its
    // count or the count cannot fit the text.
    int ReadVertices(const K4DFloatMatrix &matrix, KSystem::KXMLDocument *pVertices,
                     KSystem::KArray<K3DFloatVector4> &positions);
    // The faces fanned into triangles and the chosen layer's coordinates
    // (vertices split where a position has several); 1 when the list is
    // short, its count cannot fit the text, or an index is not below the
    // number of positions.
    int ReadFaces(KSystem::KXMLDocument *pFaces, const MappingTransform *pTransform,
                  KSystem::KArray<K3DFloatVector4> &positions, KSystem::KArray<K2DFloatVector> &uvs,
                  KSystem::KArray<int32_t> &indices);
    // The name made free in the mesh-group table (name + 1, 2, ...).
    void MakeUniqueGroupName(KSystem::KString &strName) const;
    // The first group in name order with the range; -1 when none.
    int FindMeshGroup(uint32_t nFirst, uint32_t nCount) const;

    // Names of the master surfaces' materials, the last read first.
    KSystem::KObjectArray<KSystem::KString> m_arraySurfaceName;
    KSystem::KStrSortArray<MappingTransform> m_tagMappingTransform;
    // Image object id to texture name, and to the encoded path text.
    KSystem::KStrSortArray<KSystem::KString> m_mapImageTexture;
    KSystem::KStrSortArray<KSystem::KString> m_mapImagePath;

protected:
    int ScanImages(KSystem::KXMLDocument *pElement, KSystem::KFileInterface *pFile,
                   KSystem::KParserErrorInterface *pErrors, uint32_t nDepth);
    int ReadMasterSurfaces(KSystem::KXMLDocument *pElement, KSystem::KParserErrorInterface *pErrors, uint32_t nDepth);
};

// Every white-space separated term of the parser's text (from its index)
// hex-decoded (a digit that is none counts as 0) and written; the bytes
// written.
NSL_EXPORT uint32_t k3dWriteHexTerms(KSystem::KOutputStream &stream, KSystem::KStringParser &parser);

// The path a document's image reference may be opened by: a relative path
// without "..", as it stands; of an absolute drive or rooted path only its
// file name.  False (refused) for UNC paths, URLs, ".." and an empty name.
NSL_EXPORT bool k3dShadeImagePathToOpen(const wchar_t *pwszPath, KSystem::KString &strOpen);

} // namespace KovaraGL
