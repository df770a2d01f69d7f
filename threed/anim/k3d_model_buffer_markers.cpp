// K3DModelBuffer: markers and cloth entries, their XML form, and the
// collision shapes and spheres made of markers.
#include "threed/anim/k3d_model_buffer.h"
#include "threed/scene/k3d_collision.h"

#include <cmath>
#include <cstdint>

namespace KovaraGL {

namespace {

using KSystem::KXMLDocument;

// A marker's kind is stored as its element's tag, not as an attribute. ReadMarkerXML looks the tag
// up here, and WriteMarkerXML goes from kind to tag. The entry with the null name ends the list.
const KXMLDocument::EnumEntry kMarkerKinds[] = {
    {L"position", K3DModelBuffer::Marker::kindPosition},   {L"bone_collider", K3DModelBuffer::Marker::kindBoneCollider},
    {L"collision", K3DModelBuffer::Marker::kindCollision}, {L"collider", K3DModelBuffer::Marker::kindCollider},
    {L"effector", K3DModelBuffer::Marker::kindEffector},   {nullptr, 0},
};

// Values of the "shape" attribute. AddMarkerShape switches on the same constants, so a new shape
// needs a name here and a case there.
const KXMLDocument::EnumEntry kMarkerShapes[] = {
    {L"sphere", K3DModelBuffer::Marker::shapeSphere},
    {L"cube", K3DModelBuffer::Marker::shapeCube},
    {L"tube", K3DModelBuffer::Marker::shapeTube},
    {nullptr, 0},
};

// Text that is not listed here leaves a cloth entry's control type as it was.
const KXMLDocument::EnumEntry kControlTypes[] = {
    {L"bone", K3DModelBuffer::ClothInfo::controlBone},
    {nullptr, 0},
};

// The fifteen reals of a marker in their written order.
struct MarkerReal
{
    const wchar_t *pwszName;
    // Points into the marker itself, so the table is usable only while that marker lives. It
    // serves both reading and writing.
    float *pValue;
};

// The marker is not const because ReadMarkerXML stores through the pointers. The array is taken by
// reference so that a caller's array of another size does not compile.
void MarkerReals(K3DModelBuffer::Marker &marker, MarkerReal (&reals)[15])
{
    // q0 is the quaternion's scalar part, the order QuaternionMatrix expects. Adding a real means
    // raising the 15 here, in the parameter, in the loop and in both callers.
    const MarkerReal table[15] = {
        {L"q0", &marker.m_q[0]},         {L"q1", &marker.m_q[1]},         {L"q2", &marker.m_q[2]},
        {L"q3", &marker.m_q[3]},         {L"x", &marker.m_position[0]},   {L"y", &marker.m_position[1]},
        {L"z", &marker.m_position[2]},   {L"dx", &marker.m_direction[0]}, {L"dy", &marker.m_direction[1]},
        {L"dz", &marker.m_direction[2]}, {L"sx", &marker.m_scale[0]},     {L"sy", &marker.m_scale[1]},
        {L"sz", &marker.m_scale[2]},     {L"radius", &marker.m_fpRadius}, {L"length", &marker.m_fpLength},
    };
    for (int i = 0; i < 15; ++i)
        reals[i] = table[i];
}

// The ten material reals of a cloth entry in their written order.
struct ClothReal
{
    const wchar_t *pwszName;
    // A pointer to member rather than an address, so one constant table serves the m_material of
    // every cloth entry.
    float K3DPhysFrameParameters::*pField;
};

const ClothReal kClothMaterial[10] = {
    {L"attenuation", &K3DPhysFrameParameters::attenuation},
    {L"shrinkable", &K3DPhysFrameParameters::shrinkable},
    {L"elasticity", &K3DPhysFrameParameters::elasticity},
    {L"min_stretch", &K3DPhysFrameParameters::min_stretch},
    {L"max_stretch", &K3DPhysFrameParameters::max_stretch},
    {L"hardness", &K3DPhysFrameParameters::hardness},
    {L"effect", &K3DPhysFrameParameters::effect},
    {L"frictional_resistance", &K3DPhysFrameParameters::frictional_resistance},
    {L"collision_radius", &K3DPhysFrameParameters::collision_radius},
    {L"frame_per_sec", &K3DPhysFrameParameters::fps},
};

// An attribute's text up to its first NUL, as names are looked up and
// written (empty when absent).
KSystem::KString TextOf(const KSystem::KString *pText)
{
    return KSystem::KString(pText != nullptr && pText->GetBuffer() != nullptr ? pText->GetBuffer() : L"");
}

float ReadReal(KXMLDocument &element, const wchar_t *pwszName, float fpCurrent)
{
    // The current value is passed as the default, so an absent attribute leaves the field
    // unchanged.
    return (float)element.GetAttrReal(pwszName, fpCurrent);
}

// An integer attribute outside 32 bits cannot be the field's value: it
// keeps the current one rather than wrapping into an unrelated number.
int32_t ReadInt32(KXMLDocument &element, const wchar_t *pwszName, int32_t nCurrent)
{
    // Read in 64 bits so that the range test sees the full number: 4294967297 would otherwise wrap
    // to 1, but here the current value stays.
    const int64_t n = element.GetAttrInteger(pwszName, nCurrent);
    return n >= INT32_MIN && n <= INT32_MAX ? (int32_t)n : nCurrent;
}

// The rotation of the quaternion (scalar first) without normalising it, so
// that its length squared scales the shape.
K3DMatrix QuaternionMatrix(const float q[4])
{
    const double a = q[0], b = q[1], c = q[2], d = q[3];
    // (1, 0, 0, 0) gives the identity, while (2, 0, 0, 0) gives 4 on the diagonal, a scale by the
    // squared length. An all-zero quaternion gives the zero matrix and collapses the shape to a
    // point.
    return K3DMatrix(a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c), 2 * (b * c + a * d),
                     a * a - b * b + c * c - d * d, 2 * (c * d - a * b), 2 * (b * d - a * c), 2 * (c * d + a * b),
                     a * a - b * b - c * c + d * d);
}

// The table readers' store: the record under the id, replacing and
// deleting one stored before.
template <class T, class Read>
void ReadEntries(KXMLDocument &element, const wchar_t *pwszTag, Read read,
                 int (K3DModelBuffer::*pfnStore)(const wchar_t *, T *), K3DModelBuffer &model)
{
    for (uint32_t i = 0; i < element.GetChildCount(); ++i)
    {
        KXMLDocument *pChild = element.GetChildAt(i);
        if (pChild == nullptr || pChild->GetNodeType() != KXMLDocument::nodeElement)
            continue;
        // A null tag accepts every element. Markers need this because their tag varies with the
        // kind.
        if (pwszTag != nullptr && pChild->GetTag() != pwszTag)
            continue;
        // The id is the table key, so an element without one cannot be stored and is skipped.
        const KSystem::KString *pId = pChild->GetAttribute(L"id");
        if (pId == nullptr)
            continue;
        // Begins with T's own defaults. The readers use them as fallbacks, so attributes missing
        // from the element keep them.
        T *pRecord = new T;
        if (pRecord == nullptr)
            continue;
        // Filled before it is stored. After the store the record belongs to the table or is
        // already deleted, so it must not be touched again here.
        read(*pRecord, *pChild);
        // The store deletes the record when the table cannot take it.
        (void)(model.*pfnStore)(pId->GetBuffer() != nullptr ? pId->GetBuffer() : L"", pRecord);
    }
}

} // namespace

// Records ----------------------------------------------------------------------

void K3DModelBuffer::Marker::ReadMarkerXML(const KXMLDocument &element)
{
    // The whole element is kept, so attributes the marker has no field for survive until
    // WriteMarkerXML. The argument must not be m_element itself, which would be emptied before the
    // copy.
    m_element.RemoveAll();
    (void)m_element.CopyFrom(element);
    int index = -1;
    // The index shows whether the tag was found, which the returned value alone cannot, since the
    // fallback is the current kind. An unlisted tag leaves -1 and the kind unchanged.
    const int64_t nKind = KXMLDocument::FindEnumValue(kMarkerKinds, element.GetTag().GetBuffer(), m_nKind, &index);
    if (index >= 0)
        m_nKind = (int32_t)nKind;
    m_nShape = (int32_t)m_element.GetAttrEnum(L"shape", kMarkerShapes, m_nShape);
    // The range is not checked here. AddMarkerShape uses only 0 to 15 to choose a class bit.
    m_iCollider = ReadInt32(m_element, L"collider_index", m_iCollider);
    MarkerReal reals[15];
    MarkerReals(*this, reals);
    // Each field is both the fallback and the destination.
    for (const MarkerReal &real : reals)
        *real.pValue = ReadReal(m_element, real.pwszName, *real.pValue);
    // An absent attribute keeps the current bone, while an empty one clears it and so detaches the
    // marker from any bone.
    if (const KSystem::KString *pBone = m_element.GetAttribute(L"ref_bone"))
        m_strRefBone = TextOf(pBone);
}

// Updates the kept element in place, touching only the tag and the attributes named here. The id
// is not among them: the marker does not know its key, and WriteMarkersXML adds it.
void K3DModelBuffer::Marker::WriteMarkerXML()
{
    // A kind without a name keeps the element's tag; an element without
    // one (a marker made in code) is written as a position, the kind such
    // a tag reads back as.
    if (const wchar_t *pwszTag = KXMLDocument::FindEnumName(kMarkerKinds, m_nKind))
        m_element.SetTag(pwszTag);
    else if (m_element.GetNodeType() != KXMLDocument::nodeElement || m_element.GetTag().GetLength() == 0)
        m_element.SetTag(L"position");
    (void)m_element.SetAttrEnum(L"shape", kMarkerShapes, m_nShape);
    m_element.SetAttrInteger(L"collider_index", m_iCollider);
    MarkerReal reals[15];
    MarkerReals(*this, reals);
    for (const MarkerReal &real : reals)
        m_element.SetAttrReal(real.pwszName, *real.pValue);
    // Written even when empty, so that reading it back clears a bone name instead of keeping an
    // earlier one.
    m_element.SetAttribute(L"ref_bone", m_strRefBone.GetBuffer() != nullptr ? m_strRefBone.GetBuffer() : L"");
}

// Unlike a marker, a cloth entry keeps no copy of its element, so only the values read here are
// retained. A missing child element leaves its whole group of fields unchanged.
void K3DModelBuffer::ClothInfo::ReadClothInfoXML(KXMLDocument &element)
{
    int index = -1;
    if (const KSystem::KString *pType = element.GetAttribute(L"control_type"))
    {
        const int64_t nType = KXMLDocument::FindEnumValue(
            kControlTypes, pType->GetBuffer() != nullptr ? pType->GetBuffer() : L"", m_nControlType, &index);
        if (index >= 0)
            m_nControlType = (int32_t)nType;
    }
    if (KXMLDocument *pMaterial = element.GetChild(L"material"))
        for (const ClothReal &real : kClothMaterial)
            m_material.*real.pField = ReadReal(*pMaterial, real.pwszName, m_material.*real.pField);
    if (KXMLDocument *pParam = element.GetChild(L"bone_gen_param"))
    {
        // Once "bone_gen_param" is present, a missing material name clears the field, whereas the
        // numbers below keep their current values when absent.
        m_strBonePhysMaterial = TextOf(pParam->GetAttribute(L"bone_phys_material"));
        m_nWeftsPerThread = ReadInt32(*pParam, L"weft_per_thread", m_nWeftsPerThread);
        m_nMeshMaxDivision = ReadInt32(*pParam, L"mesh_max_div", m_nMeshMaxDivision);
        m_fpWeftReach = ReadReal(*pParam, L"weft_reach", m_fpWeftReach);
        m_fpMeshUnit = ReadReal(*pParam, L"mesh_unit", m_fpMeshUnit);
    }
}

// Writes into the caller's element and reuses the child elements if they exist. The tag and the id
// are left to WriteClothEntriesXML.
void K3DModelBuffer::ClothInfo::WriteClothInfoXML(KXMLDocument &element)
{
    (void)element.SetAttrEnum(L"control_type", kControlTypes, m_nControlType);
    if (KXMLDocument *pMaterial = element.GetOrAddElement(L"material"))
        for (const ClothReal &real : kClothMaterial)
            pMaterial->SetAttrReal(real.pwszName, m_material.*real.pField);
    if (KXMLDocument *pParam = element.GetOrAddElement(L"bone_gen_param"))
    {
        pParam->SetAttribute(L"bone_phys_material",
                             m_strBonePhysMaterial.GetBuffer() != nullptr ? m_strBonePhysMaterial.GetBuffer() : L"");
        pParam->SetAttrInteger(L"mesh_max_div", m_nMeshMaxDivision);
        pParam->SetAttrInteger(L"weft_per_thread", m_nWeftsPerThread);
        pParam->SetAttrReal(L"weft_reach", m_fpWeftReach);
        pParam->SetAttrReal(L"mesh_unit", m_fpMeshUnit);
    }
}

// Tables -----------------------------------------------------------------------

int K3DModelBuffer::ReadMarkersXML(KXMLDocument &element)
{
    // Nothing is cleared first: markers under ids that the element does not mention stay in the
    // table.
    ReadEntries<Marker>(
        element, nullptr, [](Marker &marker, KXMLDocument &child) { marker.ReadMarkerXML(child); },
        &K3DModelBuffer::SetMarker, *this);
    // Success is returned even if single entries were skipped or could not be stored.
    return KSystem::statusSuccess;
}

int K3DModelBuffer::WriteMarkersXML(KXMLDocument &element)
{
    // Emptied first so that writing twice into the same element does not double the entries.
    element.RemoveAll();
    element.SetTag(L"markers");
    KSystem::KStrSortObjectArray<Marker> &markers = TableOwner().m_markers;
    for (uint32_t i = 0; i < markers.GetLength(); ++i)
    {
        Marker *pMarker = markers.GetAt(i)->m_value;
        if (pMarker == nullptr)
            continue;
        pMarker->WriteMarkerXML();
        // Set after WriteMarkerXML and taken from the table key, so it replaces any older id that
        // came in with the copied element.
        pMarker->m_element.SetAttribute(L"id", markers.GetAt(i)->m_key.GetBuffer());
        // The document receives a copy because the marker keeps m_element for later writes.
        KXMLDocument *pChild = element.CreateNode();
        if (pChild == nullptr || pChild->CopyFrom(pMarker->m_element) != KSystem::statusSuccess)
        {
            // The node has not been added to the parent yet, so it is still ours to delete. The
            // marker is left out and the rest are still written.
            delete pChild;
            continue;
        }
        (void)element.AddChildNode(pChild);
    }
    return KSystem::statusSuccess;
}

int K3DModelBuffer::ReadClothEntriesXML(KXMLDocument &element)
{
    // Elements with other tags are ignored. As with markers, entries already in the table under
    // other ids remain.
    ReadEntries<ClothInfo>(
        element, L"cloth_info", [](ClothInfo &info, KXMLDocument &child) { info.ReadClothInfoXML(child); },
        &K3DModelBuffer::SetClothEntry, *this);
    return KSystem::statusSuccess;
}

int K3DModelBuffer::WriteClothEntriesXML(KXMLDocument &element)
{
    element.RemoveAll();
    element.SetTag(L"cloth_entries");
    KSystem::KStrSortObjectArray<ClothInfo> &entries = TableOwner().m_clothEntries;
    for (uint32_t i = 0; i < entries.GetLength(); ++i)
    {
        ClothInfo *pInfo = entries.GetAt(i)->m_value;
        if (pInfo == nullptr)
            continue;
        KXMLDocument *pChild = element.CreateNode();
        if (pChild == nullptr)
            continue;
        // ReadClothEntriesXML accepts only this tag, and only with an id, so both are needed for
        // the entry to be read back.
        pChild->SetTag(L"cloth_info");
        pInfo->WriteClothInfoXML(*pChild);
        pChild->SetAttribute(L"id", entries.GetAt(i)->m_key.GetBuffer());
        (void)element.AddChildNode(pChild);
    }
    return KSystem::statusSuccess;
}

// Shapes -----------------------------------------------------------------------

void K3DModelBuffer::GetMarkerBoneTransform(K3DMatrix &matrix, K3DVector &vPosition, const Marker &marker)
{
    // These values stand when the marker names no bone or the bone is not found: the marker's
    // position then counts in model space.
    matrix = K3DMatrix(1, 1, 1);
    vPosition = K3DVector();
    if (marker.m_strRefBone.GetLength() == 0)
        return;
    if (K3DModelBoneSpace *pBone = FindBone(marker.m_strRefBone.GetBuffer()))
        pBone->GetGlobalTransform(matrix, vPosition);
}

uint32_t K3DModelBuffer::AddMarkerShape(K3DCollision &builder, const Marker &marker, int32_t nClassBase)
{
    // Saved so that the class bit chosen for this marker does not carry over to shapes added
    // later.
    const uint32_t nPrevious = builder.GetClassBits();
    if (marker.m_iCollider >= 0 && marker.m_iCollider <= 15 && nClassBase != -32 &&
        (int64_t)nClassBase + marker.m_iCollider >= 0)
    {
        // Added in 64 bits so that a large base cannot overflow. Base 16 with collider 3 gives bit
        // 19, and base 30 with collider 4 wraps from 34 to bit 2. Base 20 with collider 3 gives
        // 23, which is refused below, so the builder's current bits stay in force.
        const int64_t nBit = ((int64_t)nClassBase + marker.m_iCollider) % 32;
        // Bits 22 and up are the attribute bits, which select surface data
        // in hits: no class bit of the builder names them.
        if (nBit < 22)
            builder.SetClassBits(1u << nBit);
    }
    (void)builder.PushTransformation();
    // The bone's transformation goes in before the marker's own, which makes the marker's position
    // relative to the bone, as in GetMarkerSphere. An unknown bone adds nothing.
    if (marker.m_strRefBone.GetLength() != 0)
        if (K3DModelBoneSpace *pBone = FindBone(marker.m_strRefBone.GetBuffer()))
        {
            K3DMatrix m;
            K3DVector p;
            pBone->GetGlobalTransform(m, p);
            (void)builder.AddMatrixTransformation(m, p, nullptr, -1);
        }
    const K3DMatrix q = QuaternionMatrix(marker.m_q);
    const K3DVector vPosition(marker.m_position[0], marker.m_position[1], marker.m_position[2]);
    switch (marker.m_nShape)
    {
    case Marker::shapeSphere: {
        // The scale goes into the matrix and the sphere is added at the origin, so unequal scales
        // turn it into an ellipsoid.
        K3DMatrix m = q;
        m.MagnifyByVector(K3DVector(marker.m_scale[0], marker.m_scale[1], marker.m_scale[2]));
        (void)builder.AddMatrixTransformation(m, vPosition, nullptr, -1);
        (void)builder.AddSphere(K3DFloatVector(0, 0, 0), marker.m_fpRadius, 0);
        break;
    }
    case Marker::shapeCube:
        // The scale gives the box's half extents: a cube of scale 1 spans
        // -1 ... 1 like the sphere of radius 1 and scale 1.
        (void)builder.AddMatrixTransformation(q, vPosition, nullptr, -1);
        (void)builder.AddBox(K3DFloatVector(0, 0, 0),
                             K3DFloatVector(marker.m_scale[0], marker.m_scale[1], marker.m_scale[2]), 0);
        break;
    case Marker::shapeTube: {
        double dx = marker.m_direction[0], dy = marker.m_direction[1], dz = marker.m_direction[2];
        const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
        // A zero direction is left as it is, since dividing would give NaN. Both end points then
        // fall on the marker's position.
        if (length != 0)
            dx /= length, dy /= length, dz /= length;
        // The tube starts at the marker's position and runs one way from it. Direction (0, 3, 4)
        // with length 10 ends at (0, 6, 8) before the rotation. The marker's scale is not used for
        // this shape.
        const K3DFloatVector points[2] = {
            K3DFloatVector(0, 0, 0),
            K3DFloatVector((float)(dx * marker.m_fpLength), (float)(dy * marker.m_fpLength),
                           (float)(dz * marker.m_fpLength)),
        };
        (void)builder.AddMatrixTransformation(q, vPosition, nullptr, -1);
        (void)builder.AddCapsuleChain(points, 2, marker.m_fpRadius);
        break;
    }
    // An unknown shape adds nothing but still passes through the pop and the restored class bits,
    // so the builder stays balanced.
    default:
        break;
    }
    (void)builder.PopTransformation();
    builder.SetClassBits(nPrevious);
    return nPrevious;
}

uint32_t K3DModelBuffer::AddMarkerShapes(K3DCollision &builder, int32_t nKind, const wchar_t *pwszPrefix,
                                         int32_t nClassBase, uint32_t *pnClassBits)
{
    // A null or empty prefix selects every id, just as a kind of -1 selects every kind.
    const bool fAnyId = pwszPrefix == nullptr || pwszPrefix[0] == 0;
    KSystem::KStrSortObjectArray<Marker> &markers = TableOwner().m_markers;
    uint32_t nAdded = 0, nBits = 0;
    for (uint32_t i = 0; i < markers.GetLength(); ++i)
    {
        const Marker *pMarker = markers.GetAt(i)->m_value;
        if (pMarker == nullptr || (nKind != -1 && pMarker->m_nKind != nKind))
            continue;
        if (!fAnyId && markers.GetAt(i)->m_key.CompareHead(pwszPrefix) != 0)
            continue;
        nBits |= AddMarkerShape(builder, *pMarker, nClassBase);
        // Counts the markers selected, including one whose shape is unknown and so added nothing.
        ++nAdded;
    }
    if (pnClassBits != nullptr)
        *pnClassBits = nBits;
    return nAdded;
}

// The centre is vPosition + matrix * (bone position + bone rotation * marker position). With
// identity matrices, vPosition (0, 0, 10), a bone at (0, 5, 0) and a marker at (1, 0, 0), it is
// (1, 5, 10).
void K3DModelBuffer::GetMarkerSphere(const Marker &marker, const K3DMatrix &matrix, const K3DVector &vPosition,
                                     K3DVector &vCentre, float &fpRadius)
{
    K3DMatrix b;
    K3DVector vBone;
    GetMarkerBoneTransform(b, vBone, marker);
    vCentre = vBone;
    matrix.TransformVector(vCentre);
    vCentre = K3DVector(vPosition.x + vCentre.x, vPosition.y + vCentre.y, vPosition.z + vCentre.z);
    K3DMatrix r = matrix * b;
    K3DVector vOffset(marker.m_position[0], marker.m_position[1], marker.m_position[2]);
    // The offset is transformed before the marker's quaternion and scale are multiplied into r.
    // Those act on the shape around its own centre and must not move that centre.
    r.TransformVector(vOffset);
    vCentre = K3DVector(vCentre.x + vOffset.x, vCentre.y + vOffset.y, vCentre.z + vOffset.z);
    r *= QuaternionMatrix(marker.m_q);
    r.MagnifyByVector(K3DVector(marker.m_scale[0], marker.m_scale[1], marker.m_scale[2]));
    // The cube root of the determinant is the mean scale that keeps the volume: with rigid
    // matrices, a unit quaternion, scale (1, 2, 4) and radius 3, it is 2 and the result is 6. The
    // absolute value keeps the radius from turning negative under mirroring.
    fpRadius = (float)(std::cbrt(std::fabs(r.Determinant())) * marker.m_fpRadius);
}

bool K3DModelBuffer::GetMarkerSphere(const Marker &marker, const K3DMatrix &matrix, const K3DVector &vPosition,
                                     K3DCollider &query, K3DCollisionHitInfo &hit)
{
    K3DVector vCentre;
    float fpRadius = 0;
    GetMarkerSphere(marker, matrix, vPosition, vCentre, fpRadius);
    // The marker's shape is not consulted, so a cube or a tube is also tested as a sphere around
    // its position.
    return query.HitTestSphere(vCentre, fpRadius, hit);
}

} // namespace KovaraGL
