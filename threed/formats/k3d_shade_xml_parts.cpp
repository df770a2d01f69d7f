// K3DShadeXMLLoader's third pass: the hierarchy of parts with their
// transformations and materials, and each polygon mesh turned into one
// indexed triangle list (fanned polygons, a texture-coordinate layer with
// vertices split where a position carries several coordinates, crease-angle
// normals) with a mesh group.
#include "threed/formats/k3d_shade_xml_loader.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/formats/k3d_xml_number_lists.h"
#include "threed/model/k3d_material.h"

#include <cmath>

namespace KovaraGL {

namespace {

// Walks the parts recursively and turns every polygon mesh into an indexed triangle list. ReadPart
// carries the matrix and material down, and ReadPartMaterial may replace the material at each
// level. ReadPolygonMesh then runs ReadVertices before ReadFaces, because the faces are checked
// against the positions and may append copies to them. Finished primitives are appended to
// m_arrayPrimitive, and a mesh group names a range of that array by first index and count. The
// methods returning a status give 1 on failure, which ends the whole walk.
bool IsSpace(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// A list that starts with its count: the count and the text after it.
// False when there is no count, or when the count is more values than the
// rest could hold (a value and its separator take at least two units), so
// nothing is allocated from a count the text cannot back.
bool ReadCountedList(const KSystem::KString *pText, uint64_t nPerCount, uint32_t &nCount, const wchar_t *&pwszRest)
{
    if (pText == nullptr)
        return false;
    const wchar_t *p = pText->GetBuffer();
    // The count is read on its own and then stepped over by hand, so that pwszRest starts right
    // behind it.
    if (ReadIntegerList(p, &nCount, 1) != 1)
        return false;
    while (*p != 0 && IsSpace(*p))
        ++p;
    while (*p != 0 && !IsSpace(*p))
        ++p;
    pwszRest = p;
    // Computed in 64 bits, so a huge count cannot wrap round and pass. For "2 1 2 3 4 5 6" with
    // three values to a count, 2 * 3 * 2 = 12 units are needed and 12 + 1 are allowed. A count of
    // 0 passes.
    const uint64_t nRest = pText->GetLength() - static_cast<uint64_t>(p - pText->GetBuffer());
    return static_cast<uint64_t>(nCount) * nPerCount * 2 <= nRest + 1;
}

// Row-major matrix applied to the column (x, y, z, 1).
void Transform(const K4DFloatMatrix &m, double x, double y, double z, double out[4])
{
    // The translation sits in the fourth column, and out[3] is the w by which the callers divide.
    for (int i = 0; i < 4; ++i)
        out[i] = m.m[i][0] * x + m.m[i][1] * y + m.m[i][2] * z + m.m[i][3];
}

K3DMeshGroupRecord GroupOf(const K4DFloatMatrix &matrix, uint32_t nFirst, uint32_t nCount)
{
    K3DMeshGroupRecord group;
    group.m_firstMesh = nFirst;
    group.m_meshCount = nCount;
    // The group's centre is where the matrix puts the origin, that is the translation divided by
    // w, not the middle of the geometry.
    double center[4];
    Transform(matrix, 0, 0, 0, center);
    for (int i = 0; i < 3; ++i)
        group.m_center[i] = center[i] / center[3];
    return group;
}

// The cosine of a crease angle in degrees, exact where it is 0 or -1 (the
// rounded pi would make the cosine of 90 degrees a little above 0, so faces
// meeting at exactly the threshold would not be smoothed).
double CosDegrees(double angle)
{
    // Taking the absolute value and the remainder lets -90 and 450 reach the exact cases too; the
    // cosine is the same for them.
    const double turned = std::fmod(std::fabs(angle), 360.0);
    if (turned == 90.0 || turned == 270.0)
        return 0.0;
    if (turned == 180.0)
        return -1.0;
    return std::cos(angle * 3.14159265358979323846 / 180.0);
}

} // namespace

void K3DShadeXMLLoader::MakeUniqueGroupName(KSystem::KString &strName) const
{
    // A name that is still free is left as it stands. The table is only searched here; inserting
    // the group is the caller's part.
    if (m_tagMeshGroup.FindIndex(strName.GetBuffer()) < 0)
        return;
    KSystem::KString candidate;
    for (uint32_t i = 1; i <= 65535; ++i)
    {
        // Starts again from the given name each time, so the numbers replace one another: "part1",
        // "part2", not "part12".
        candidate = strName;
        wchar_t number[8];
        int nDigits = 0;
        // Digits come out last one first and are appended in reverse: 120 is stored as 0, 2, 1 and
        // written as "120". The loop's limit of 65535 keeps this to five digits, within the array.
        for (uint32_t v = i; v != 0; v /= 10)
            number[nDigits++] = static_cast<wchar_t>(L'0' + v % 10);
        while (nDigits > 0)
            candidate.AppendChar(number[--nDigits]);
        if (m_tagMeshGroup.FindIndex(candidate.GetBuffer()) < 0)
            break;
    }
    strName = candidate;
}

int K3DShadeXMLLoader::FindMeshGroup(uint32_t nFirst, uint32_t nCount) const
{
    // Compares the range, not the name, in a plain walk over the table, so the cost grows with the
    // number of groups.
    for (uint32_t i = 0; i < m_tagMeshGroup.GetLength(); ++i)
    {
        const MeshGroup &group = m_tagMeshGroup.GetAt(i)->m_value;
        if (group.m_firstMesh == nFirst && group.m_meshCount == nCount)
            return static_cast<int>(i);
    }
    return -1;
}

int K3DShadeXMLLoader::ReadPart(const K4DFloatMatrix &matrix, K3DMaterial *pMaterial, KSystem::KXMLDocument *pElement,
                                KSystem::KParserErrorInterface *pErrors, uint32_t nDepth)
{
    if (nDepth > k3dShadeMaxPartDepth)
    {
        if (pErrors != nullptr)
            pErrors->OnError(nullptr, L"<part> の入れ子が深すぎます");
        return 1;
    }
    KSystem::KString name = pElement->GetValueString(L"string", L"part");
    MakeUniqueGroupName(name);

    // Begins as a copy of the parent's matrix. A missing transformation, or one with fewer than 16
    // numbers, leaves the part in its parent's space.
    K4DFloatMatrix m = matrix;
    float t[16];
    if (const KSystem::KString *pText = pElement->GetValueByPath(L"transformation"))
        if (ReadFloatList(pText->GetBuffer(), t, 16) == 16)
        {
            // The part's matrix is given transposed (row vectors).
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                    m.m[i][j] = matrix.m[i][0] * t[j * 4 + 0] + matrix.m[i][1] * t[j * 4 + 1] +
                                matrix.m[i][2] * t[j * 4 + 2] + matrix.m[i][3] * t[j * 4 + 3];
        }
    // The replaced material is passed to the children below but is local to this call, so the
    // part's siblings still get the parent's.
    pMaterial = ReadPartMaterial(pMaterial, pElement);

    // Children append to the end of the array, so all the primitives of this part and its subparts
    // form one unbroken range from here.
    const uint32_t nFirst = m_arrayPrimitive.GetLength();
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        if (pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement)
            continue;
        int nResult = 0;
        if (pChild->GetTag() == L"polygon_mesh")
            nResult = ReadPolygonMesh(m, pMaterial, pChild, pErrors);
        else if (pChild->GetTag() == L"part")
            nResult = ReadPart(m, pMaterial, pChild, pErrors, nDepth + 1);
        if (nResult != 0)
            return nResult;
    }
    const uint32_t nNow = m_arrayPrimitive.GetLength();
    if (nNow > nFirst && FindMeshGroup(nFirst, nNow - nFirst) >= 0)
        if (m_tagMeshGroup.Insert(name.GetBuffer(), GroupOf(m, nFirst, nNow - nFirst)) < 0)
            return 1;
    return 0;
}

K3DMaterial *K3DShadeXMLLoader::ReadPartMaterial(K3DMaterial *pMaterial, KSystem::KXMLDocument *pElement)
{
    KSystem::KString name = pElement->GetValueString(L"string", L"material");
    if (KSystem::KXMLDocument *pIndex = pElement->GetChild(L"int"))
        if (const KSystem::KString *pText = pIndex->GetText())
        {
            // Counts from the master surface read last, because ReadMasterSurface inserts at the
            // front. An index outside the list is ignored and the inherited material kept.
            const int64_t i = pText->AsInteger();
            if (i >= 0 && i < static_cast<int64_t>(m_arraySurfaceName.GetLength()))
                if (const KSystem::KString *pName = m_arraySurfaceName.GetAt(static_cast<uint32_t>(i)))
                    pMaterial = m_libMaterial.GetMaterial(pName->GetBuffer());
        }
    // A surface written inside the element comes last and so wins over the index. It makes a new
    // material of its own but is not added to m_arraySurfaceName, so the indices of master
    // surfaces do not shift.
    if (KSystem::KXMLDocument *pSurface = pElement->GetChild(L"surface"))
        pMaterial = ReadSurface(name, pSurface);
    return pMaterial;
}

int K3DShadeXMLLoader::ReadPolygonMesh(const K4DFloatMatrix &matrix, K3DMaterial *pMaterial,
                                       KSystem::KXMLDocument *pElement, KSystem::KParserErrorInterface *pErrors)
{
    auto fail = [pErrors](const wchar_t *pwszMessage) {
        if (pErrors != nullptr)
            pErrors->OnError(nullptr, pwszMessage);
        return 1;
    };
    const uint32_t nFirst = m_arrayPrimitive.GetLength();
    KSystem::KString name = pElement->GetValueString(L"string", L"mesh");
    MakeUniqueGroupName(name);

    // A mesh may bring its own material or keep its part's. With neither the read fails, as the
    // transform and texture lookups below need one.
    pMaterial = ReadPartMaterial(pMaterial, pElement);
    if (pMaterial == nullptr)
        return fail(L"表面属性が設定されていません");
    KSystem::KXMLDocument *pVertices = pElement->GetChild(L"vertices");
    if (pVertices == nullptr)
        return fail(L"<polygon_mesh> に <vertices> が見つかりません");
    KSystem::KXMLDocument *pFaces = pElement->GetChild(L"faces");
    if (pFaces == nullptr)
        return fail(L"<polygon_mesh> に <faces> が見つかりません");

    const MappingTransform *pTransform = nullptr;
    // The transform is filed by material name, so the material has to be traced back to its name.
    // A material without a colour texture has no entry, and the coordinates are then used as they
    // are.
    const int iMaterial = m_libMaterial.IndexOfMaterial(pMaterial);
    if (iMaterial >= 0)
        pTransform = m_tagMappingTransform.Find(m_libMaterial.GetMaterialName(iMaterial));

    KSystem::KArray<K3DFloatVector4> positions;
    KSystem::KArray<K2DFloatVector> uvs;
    KSystem::KArray<int32_t> indices;
    if (ReadVertices(matrix, pVertices, positions) != 0)
        return 1;
    if (ReadFaces(pFaces, pTransform, positions, uvs, indices) != 0)
        return 1;

    KGLImageObject *pImage = pMaterial->GetTexture(0);
    // Scales the coordinates by the size of the image in slot 0: (0.5, 0.25) on a 256 by 128 image
    // becomes (128, 32). It must happen before the list is built from this buffer.
    if (uvs.GetLength() != 0 && pImage != nullptr)
    {
        const KGLSize size = pImage->GetImageSize();
        for (uint32_t i = 0; i < uvs.GetLength(); ++i)
        {
            uvs.GetBuffer()[i].x *= static_cast<float>(size.w);
            uvs.GetBuffer()[i].y *= static_cast<float>(size.h);
        }
    }
    // The vertex count is read after ReadFaces, which may have lengthened both positions and uvs.
    // A null coordinate pointer stands for a mesh without texture coordinates.
    PrimitiveEntry *pEntry =
        AddIndexedTriangleList(pMaterial, 0, indices.GetLength() / 3, positions.GetLength(), positions.GetBuffer(),
                               nullptr, uvs.GetLength() != 0 ? uvs.GetBuffer() : nullptr, nullptr, indices.GetBuffer());
    if (pEntry == nullptr)
        return 1;
    // Smoothing is on unless smooth_edges is 0, with 30 degrees as the default threshold. Switched
    // off, the angle is 0 and SmoothNormals gets a cosine of 1.
    const double angle =
        pElement->GetValueInteger(L"flags\\smooth_edges", 1) != 0 ? pElement->GetValueReal(L"threshold", 30.0) : 0.0;
    if (SmoothNormals(*pEntry, CosDegrees(angle)) != 0)
        return 1;

    // The group is made last, when the range is known to hold the new primitive with its normals.
    const uint32_t nNow = m_arrayPrimitive.GetLength();
    if (nNow > nFirst && m_tagMeshGroup.Insert(name.GetBuffer(), GroupOf(matrix, nFirst, nNow - nFirst)) < 0)
        return 1;
    return 0;
}

int K3DShadeXMLLoader::ReadVertices(const K4DFloatMatrix &matrix, KSystem::KXMLDocument *pVertices,
                                    KSystem::KArray<K3DFloatVector4> &positions)
{
    uint32_t nCount = 0;
    const wchar_t *pwszRest = nullptr;
    // The count is of points, three numbers each. The bound checked there also limits nCount * 3
    // to what the text can hold, before the arrays are sized by it.
    if (!ReadCountedList(pVertices->GetValueByPath(L"positions"), 3, nCount, pwszRest))
        return 1;
    KSystem::KArray<float> values;
    // A list that breaks off early fails here, so no position is built from numbers that were not
    // read.
    if (values.Resize(nCount * 3) != 0 || ReadFloatList(pwszRest, values.GetBuffer(), nCount * 3) < nCount * 3)
        return 1;
    if (positions.Resize(nCount) != 0)
        return 1;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        const float *p = values.GetBuffer() + 3 * i;
        double out[4];
        Transform(matrix, p[0], p[1], p[2], out);
        // Stores the point divided by w, already in the space of the whole scene; the mesh needs
        // no matrix afterwards.
        positions.GetBuffer()[i] = K3DFloatVector4(out[0] / out[3], out[1] / out[3], out[2] / out[3], 0.0);
    }
    return 0;
}

int K3DShadeXMLLoader::ReadFaces(KSystem::KXMLDocument *pFaces, const MappingTransform *pTransform,
                                 KSystem::KArray<K3DFloatVector4> &positions, KSystem::KArray<K2DFloatVector> &uvs,
                                 KSystem::KArray<int32_t> &indices)
{
    uint32_t nCount = 0;
    const wchar_t *pwszRest = nullptr;
    // The count covers all the integers that follow: the number of faces, then for each face its
    // corner count and its position indices. "6 1 4 0 1 2 3" is one face with four corners.
    if (!ReadCountedList(pFaces->GetValueByPath(L"face_vertices"), 1, nCount, pwszRest))
        return 1;
    KSystem::KArray<uint32_t> list;
    if (list.Resize(nCount) != 0 || ReadIntegerList(pwszRest, list.GetBuffer(), nCount) < nCount)
        return 1;
    const uint32_t *L = list.GetBuffer();
    const uint32_t nPositions = positions.GetLength();

    // Fans, the winding reversed; beside every index the corner it came from.
    KSystem::KArray<uint32_t> corners, slotCorner;
    const uint32_t nFaces = nCount != 0 ? L[0] : 0;
    uint64_t k = 1;
    for (uint32_t nFace = 0; nFace < nFaces && k < nCount; ++nFace)
    {
        const uint64_t n = L[k];
        const uint32_t c = corners.GetLength();
        // A corner count that runs past the list is cut to what is there. As k is below nCount the
        // subtraction cannot go under 0, and k in 64 bits cannot wrap when n is added below.
        const uint64_t nPresent = n < nCount - k - 1 ? n : nCount - k - 1;
        // All indices of the face are checked before one is used, so the later lookups by position
        // stay inside the arrays.
        for (uint64_t j = 0; j < nPresent; ++j)
            if (L[k + 1 + j] >= nPositions)
                return 1;
        for (uint32_t j = 2; j < nPresent; ++j)
        {
            // The quad 0 1 2 3 becomes the triangles 0 2 1 and 0 3 2. slotCorner grows in step
            // with indices and holds corner numbers, which, unlike positions, are not shared
            // between faces.
            const uint32_t triangle[3] = {L[k + 1], L[k + 1 + j], L[k + j]};
            const uint32_t corner[3] = {c, c + j, c + j - 1};
            for (int e = 0; e < 3; ++e)
                if (indices.Add(static_cast<int32_t>(triangle[e])) < 0 || slotCorner.Add(corner[e]) < 0)
                    return 1;
        }
        // Faces with fewer than three corners make no triangle, yet their corners are added. The
        // texture coordinates are listed corner by corner, and leaving these out would shift all
        // that follow.
        if (corners.AddArray(L + k + 1, static_cast<uint32_t>(nPresent)) < 0)
            return 1;
        k += 1 + n;
    }

    // The layer of texture coordinates.
    KSystem::KXMLDocument *pLayer = nullptr;
    uint32_t nLayers = 0;
    for (uint32_t i = 0; i < pFaces->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pFaces->GetChildAt(i);
        if (pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement || !(pChild->GetTag() == L"uv_layer"))
            continue;
        // The first layer is the fallback and is replaced only by one whose number equals
        // nMappingBy. With two layers, 1 picks the second, while 5 leaves the first.
        if (nLayers == 0 || (pTransform != nullptr && pTransform->nMappingBy >= 0 &&
                             static_cast<uint32_t>(pTransform->nMappingBy) == nLayers))
            pLayer = pChild;
        ++nLayers;
    }
    if (pLayer == nullptr)
        return 0;
    uint32_t nValues = 0;
    KSystem::KArray<float> values;
    // A damaged coordinate list is no error: uvs is still empty at this point and the mesh is
    // built without texture coordinates.
    if (!ReadCountedList(pLayer->GetText(), 1, nValues, pwszRest) || values.Resize(nValues) != 0 ||
        ReadFloatList(pwszRest, values.GetBuffer(), nValues) < nValues)
        return 0;

    // Corner by corner; a position whose first coordinates differ gets a
    // copy for the corner, and the triangle slots of the corner follow it.
    const uint32_t nCorners = corners.GetLength();
    KSystem::KArray<uint32_t> slotStart, slots;
    KSystem::KArray<uint8_t> used;
    // The counting and the test of used below take the new elements as 0. From here on uvs and
    // positions have the same length and must grow together.
    if (slotStart.Resize(nCorners + 1) != 0 || slots.Resize(slotCorner.GetLength()) != 0 ||
        used.Resize(nPositions) != 0 || uvs.Resize(nPositions) != 0)
        return 1;
    uint32_t *pStart = slotStart.GetBuffer();
    // Counts the triangle slots of each corner one place further on, and the running sum then
    // gives where each corner's slots start. The quad above has slotCorner 0 2 1 0 3 2, so the
    // starts are 0 2 3 5 6 and corner 0 owns slots 0 and 3.
    for (uint32_t s = 0; s < slotCorner.GetLength(); ++s)
        ++pStart[slotCorner.GetBuffer()[s] + 1];
    for (uint32_t j = 0; j < nCorners; ++j)
        pStart[j + 1] += pStart[j];
    {
        // The fill positions advance while slots are written, so they work on a copy; pStart is
        // still needed unchanged in the splitting loop.
        KSystem::KArray<uint32_t> fill;
        if (fill.AddArray(pStart, nCorners + 1) < 0)
            return 1;
        for (uint32_t s = 0; s < slotCorner.GetLength(); ++s)
            slots.GetBuffer()[fill.GetBuffer()[slotCorner.GetBuffer()[s]]++] = s;
    }
    // Stops at the shorter of the two lists: an odd last value and surplus pairs are ignored, and
    // corners without a pair keep their position unsplit.
    for (uint32_t j = 0; j < nValues / 2 && j < nCorners; ++j)
    {
        const K2DFloatVector uv(values.GetBuffer()[2 * j], values.GetBuffer()[2 * j + 1]);
        const uint32_t g = corners.GetBuffer()[j];
        // The first corner to reach a position gives it its coordinates without a copy. g is still
        // an original index here, below nPositions, because a corner's entry is changed only after
        // its own turn.
        if (!used.GetBuffer()[g])
        {
            used.GetBuffer()[g] = 1;
            uvs.GetBuffer()[g] = uv;
            continue;
        }
        // Compared only with the first coordinates of the position, not with earlier copies.
        // Corners with coordinates A, B and B at one position therefore make two copies.
        if (uvs.GetBuffer()[g].x == uv.x && uvs.GetBuffer()[g].y == uv.y)
            continue;
        // Taken by value, so that no reference into positions is held while the array grows. h is
        // the index the copy is about to get.
        const K3DFloatVector4 copy = positions.GetBuffer()[g];
        const uint32_t h = positions.GetLength();
        if (positions.Add(copy) < 0 || uvs.Add(uv) < 0)
            return 1;
        corners.GetBuffer()[j] = h;
        // Only this corner's triangle slots move to the copy; other faces at the same position
        // keep the old index.
        for (uint32_t s = pStart[j]; s < pStart[j + 1]; ++s)
            indices.GetBuffer()[slots.GetBuffer()[s]] = static_cast<int32_t>(h);
    }

    // Done after the split, so every vertex is turned once and the comparison above saw the
    // document's own numbers. The order counts: flip, repeat, then swap. With a horizontal flip,
    // repetitions 2 and 4 and a swap, (0.25, 0.5) becomes (1.5, 2) and then (2, 1.5).
    if (pTransform != nullptr)
        for (uint32_t i = 0; i < uvs.GetLength(); ++i)
        {
            K2DFloatVector &uv = uvs.GetBuffer()[i];
            if (pTransform->bHorizontalFlip)
                uv.x = 1.0f - uv.x;
            if (pTransform->bVerticalFlip)
                uv.y = 1.0f - uv.y;
            uv.x *= static_cast<float>(pTransform->nRepetitionX);
            uv.y *= static_cast<float>(pTransform->nRepetitionY);
            if (pTransform->bSwapAxis)
            {
                const float u = uv.x;
                uv.x = uv.y;
                uv.y = u;
            }
        }
    return 0;
}

} // namespace KovaraGL
