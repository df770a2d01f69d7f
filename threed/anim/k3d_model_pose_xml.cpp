// The pose's XML form: the element "pose" and its children.
#include "threed/anim/k3d_model_pose.h"

#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/anim/k3d_anim_limits.h"

#include <cmath>

namespace KovaraGL {

namespace {

// A document and an element of it are the same class here, so LoadXML and SaveXML can use the
// document object itself as the parent of the "pose" element.
typedef KSystem::KXMLDocument Element;

// The unnormalised rotation matrix of the quaternion, row by row.
K3DMatrix RotationOf(const K3DQuaternion &q)
{
    // The products are taken in double and nothing is divided by the length, so a quaternion of
    // squared length s gives a rotation matrix scaled by s: w = 2 with x = y = z = 0 gives the
    // diagonal 4, 4, 4. A unit quaternion w = z = 0.7071 gives about -1 at row 0, column 1 and 1
    // at row 1, column 0, a quarter turn about z.
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    return K3DMatrix(w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y), 2 * (x * y + w * z),
                     w * w - x * x + y * y - z * z, 2 * (y * z - w * x), 2 * (x * z - w * y), 2 * (y * z + w * x),
                     w * w - x * x - y * y + z * z);
}

// Appends a new child element of the tag; null when memory ran out.
Element *AddElement(Element *pParent, const wchar_t *pwszTag)
{
    // The tag is set before the node is attached. A negative index from AddChildNode is treated as
    // failure, so callers need to test just one pointer.
    Element *pChild = pParent->CreateNode();
    if (pChild == nullptr)
        return nullptr;
    pChild->SetTag(pwszTag);
    return pParent->AddChildNode(pChild) >= 0 ? pChild : nullptr;
}

// When the element cannot be made, the text is left out without a report, and a string without a
// buffer is written as empty text.
void AddTextElement(Element *pParent, const wchar_t *pwszTag, const KSystem::KString &text)
{
    if (Element *pChild = AddElement(pParent, pwszTag))
        pChild->SetText(text.GetBuffer() != nullptr ? text.GetBuffer() : L"");
}

// The list element is made even when names is empty. A null name still gets an entry, with an
// empty id, because the position in the list carries meaning: morph weights are matched to targets
// by index.
void AddEntries(Element *pParent, const wchar_t *pwszTag, const KSystem::KObjectArray<KSystem::KString> &names)
{
    Element *pList = AddElement(pParent, pwszTag);
    if (pList == nullptr)
        return;
    for (uint32_t i = 0; i < names.GetLength(); ++i)
        if (Element *pEntry = AddElement(pList, L"entry"))
            pEntry->SetAttribute(L"id",
                                 names[i] != nullptr && names[i]->GetBuffer() != nullptr ? names[i]->GetBuffer() : L"");
}

// The text of the element's first child of the tag, null when there is
// none or it holds no text.
const KSystem::KString *ChildText(Element *pElement, const wchar_t *pwszTag)
{
    Element *pChild = pElement->GetChild(pwszTag);
    return pChild != nullptr ? pChild->GetText() : nullptr;
}

// Reads up to n numbers of the text; the count read.
int ReadNumbers(const KSystem::KString *pText, double *pValues, int n)
{
    // A missing child thus counts as zero numbers read, which lets callers pass the result of
    // ChildText straight in and compare the count.
    if (pText == nullptr)
        return 0;
    KSystem::KStringParser parser(*pText);
    return parser.ParseNumberArray(pValues, n, 0, nullptr);
}

// Fills a track of n frames of k numbers from the child's text (missing
// numbers 0); a count above the cap leaves the track empty.
template <class T, class Store>
void ReadTrack(Element *pElement, const wchar_t *pwszTag, KSystem::KArray<T> &track, int k, Store store)
{
    // The first child of the tag is the one read. The values buffer below holds 16 numbers, so k
    // must not exceed 16, the size of a 4 by 4 matrix frame.
    Element *pChild = pElement->GetChild(pwszTag);
    const KSystem::KString *pText = pChild != nullptr ? pChild->GetText() : nullptr;
    if (pText == nullptr)
        return;
    // The cast turns a negative count into a huge one, -1 into 4294967295, which the cap below is
    // there to refuse.
    const uint32_t n = static_cast<uint32_t>(pChild->GetAttrInteger(L"frame_count"));
    // The tests run left to right, so Resize is asked only for a count already known to be within
    // the cap.
    if (n == 0 || n > k3dMaxPoseTrackFrames || track.Resize(n) != 0)
        return;
    KSystem::KStringParser parser(*pText);
    bool bMore = true;
    for (uint32_t f = 0; f < n; ++f)
    {
        // The buffer is cleared anew for each frame, so numbers of the frame before cannot leak
        // into a short one.
        double values[16] = {};
        // Once a frame comes up short, parsing stops for good and the remaining frames are stored
        // as zeros. With k = 3, a frame_count of 3 and the text "1 2 3 4 5", the frames become (1,
        // 2, 3), (4, 5, 0) and (0, 0, 0).
        if (bMore)
            bMore = parser.ParseNumberArray(values, k, 0, nullptr) == k;
        store(track[f], values);
    }
}

// The integers of a sequence text: a character that starts no number is
// passed and counts as 0.
template <class Add> void ReadSequence(Element *pElement, Add add)
{
    const KSystem::KString *pText = pElement->GetAttribute(L"sequence");
    if (pText == nullptr)
        return;
    KSystem::KStringParser parser(*pText);
    while (parser.PassSpace())
    {
        // The number's kind is found first and handed to NextInteger, so the text "1 x 0" yields
        // 1, 0, 0.
        const int nType = parser.IsNextNumber(0);
        if (nType == KSystem::KStringParser::numberInvalid)
        {
            // Taking the character is what moves the parser on; without it the loop would meet the
            // same character forever.
            parser.GetCharacter();
            add(0);
        }
        else
            add(parser.NextInteger(nType));
    }
}

// An entry without an id is added as an empty name rather than skipped, so the names after it keep
// their index. When Add fails the list has not taken the string, and it is deleted here.
void AppendId(KSystem::KObjectArray<KSystem::KString> &list, Element *pEntry)
{
    KSystem::KString *pName = new KSystem::KString(pEntry->GetAttrString(L"id", L""));
    if (pName != nullptr && list.Add(pName) < 0)
        delete pName;
}

// The "entry" children's ids of the element's first child of the tag.
void ReadEntries(Element *pElement, const wchar_t *pwszTag, KSystem::KObjectArray<KSystem::KString> &list)
{
    Element *pList = pElement->GetChild(pwszTag);
    if (pList == nullptr)
        return;
    // Other nodes between the entries, such as text or comments, are passed over and take up no
    // index in the list.
    for (uint32_t i = 0; i < pList->GetChildCount(); ++i)
    {
        Element *pEntry = pList->GetChildAt(i);
        if (pEntry->GetNodeType() == Element::nodeElement && pEntry->GetTag() == L"entry")
            AppendId(list, pEntry);
    }
}

// Gives a key without a buffer as the empty string, so that calls taking a plain wide string never
// receive null from here.
const wchar_t *KeyText(const KSystem::KString &key)
{
    return key.GetBuffer() != nullptr ? key.GetBuffer() : L"";
}

} // namespace

// The pose is cleared in ReadXML, which is reached only after the file has loaded and its "pose"
// element was found. A failure before that leaves the present contents as they were.
int K3DModelPose::LoadXML(const wchar_t *pwszPath)
{
    Element document;
    if (document.LoadFile(pwszPath, nullptr) != 0)
        return KSystem::statusFailed;
    Element *pPose = document.GetChild(L"pose");
    if (pPose == nullptr)
        return KSystem::statusFailed;
    return ReadXML(pPose);
}

int K3DModelPose::SaveXML(const wchar_t *pwszPath)
{
    Element document;
    Element *pPose = AddElement(&document, L"pose");
    if (pPose == nullptr)
        return KSystem::statusFailed;
    // The result needs no test, since WriteXML returns 0 on every path; elements it could not make
    // are simply absent from the saved file.
    WriteXML(pPose);
    return document.SaveFile(pwszPath) != 0 ? 1 : 0;
}

int K3DModelPose::ReadXML(KSystem::KXMLDocument *pElement)
{
    // Reading replaces the pose and does not merge into it.
    Clear();
    // Children are handled in document order and unknown tags are ignored. The results of the
    // readers are not looked at, so a joint with a short quaternion is left out while the rest of
    // the pose is still read, and 0 is returned.
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        Element *pChild = pElement->GetChildAt(i);
        if (pChild->GetNodeType() != Element::nodeElement)
            continue;
        const KSystem::KString &tag = pChild->GetTag();
        if (tag == L"meta")
            ReadXMLMeta(pChild);
        else if (tag == L"joint")
            ReadXMLJoint(pChild);
        else if (tag == L"morphing")
            ReadXMLMorph(pChild);
        else if (tag == L"mesh_selector")
            ReadXMLMeshSelector(pChild);
        else if (tag == L"material_selector")
            ReadXMLMaterialSelector(pChild);
    }
    return 0;
}

int K3DModelPose::ReadXMLMeta(KSystem::KXMLDocument *pElement)
{
    // The attribute names, "frame_ratio" among them, must stay the same as those WriteXML uses, or
    // saved files lose these values on loading.
    m_duration = static_cast<uint32_t>(pElement->GetAttrInteger(L"duration"));
    m_frameRate = static_cast<uint32_t>(pElement->GetAttrInteger(L"frame_ratio"));
    return 0;
}

int K3DModelPose::ReadXMLJoint(KSystem::KXMLDocument *pElement)
{
    const KSystem::KString *pId = pElement->GetAttribute(L"id");
    if (pId == nullptr)
        return KSystem::statusFailed;
    // Values are gathered here first and a joint is made only once the rotation has been read, so
    // a malformed rotation returns without touching the pose's joint table.
    K3DPoseJointTransform params;
    double values[16];
    // The rotation has three forms tried in order: quaternion, then matrix3, then euler_angles.
    // WriteXML emits both of the first two, so on loading its files the quaternion decides and an
    // edit of matrix3 alone has no effect. A form that is present but short fails the joint
    // instead of falling through to the next.
    if (const KSystem::KString *pText = ChildText(pElement, L"quaternion"))
    {
        if (ReadNumbers(pText, values, 4) < 4)
            return KSystem::statusFailed;
        // The order is w, x, y, z, as WriteXML puts it.
        params.m_rotation = K3DQuaternion(values[0], values[1], values[2], values[3]);
    }
    else if (const KSystem::KString *pMatrix = ChildText(pElement, L"matrix3"))
    {
        if (ReadNumbers(pMatrix, values, 9) < 9)
            return KSystem::statusFailed;
        params.m_rotation.FromMatrix(K3DMatrix(values[0], values[1], values[2], values[3], values[4], values[5],
                                               values[6], values[7], values[8]));
    }
    else
    {
        // Each euler_angles child turns this same matrix further, so several of them add up in
        // document order. When there is none, the rotation is taken from the starting matrix.
        K3DMatrix m(1, 1, 1);
        const double rRadians = 3.141592653589793 / 180;
        for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
        {
            Element *pChild = pElement->GetChildAt(i);
            if (pChild->GetNodeType() != Element::nodeElement || pChild->GetTag() != L"euler_angles")
                continue;
            // The angles are in degrees in the file: 90 becomes about 1.5708.
            const double z = pChild->GetAttrReal(L"z") * rRadians, y = pChild->GetAttrReal(L"y") * rRadians,
                         x = pChild->GetAttrReal(L"x") * rRadians;
            // Z is applied first, then Y, then X. Rotations about different axes do not commute,
            // so changing this order changes the pose that existing files describe.
            m.RotateZ(std::sin(z), std::cos(z));
            m.RotateY(std::sin(y), std::cos(y));
            m.RotateX(std::sin(x), std::cos(x));
        }
        params.m_rotation.FromMatrix(m);
    }
    // The values array is shared by all the reads of this function and may still hold numbers of
    // an earlier one. Testing for the exact count keeps those leftovers out, and a missing or
    // short offset leaves the default in params.
    if (ReadNumbers(ChildText(pElement, L"offset"), values, 3) == 3)
        params.m_offset = K3DVector(values[0], values[1], values[2]);
    if (ReadNumbers(ChildText(pElement, L"bone_handle"), values, 3) == 3)
        params.m_boneHandle = K3DVector(values[0], values[1], values[2]);
    if (Element *pChild = pElement->GetChild(L"z_rotation"))
        params.m_zRotation = pChild->GetAttrReal(L"angle");
    if (Element *pChild = pElement->GetChild(L"phys_blend"))
        params.m_physBlend = pChild->GetAttrReal(L"weight");
    if (ReadNumbers(ChildText(pElement, L"original_matrix"), values, 16) == 16)
    {
        // The numbers run row by row: number 6 goes to row 1, column 2.
        for (int i = 0; i < 16; ++i)
            params.m_originalMatrix.m[i / 4][i % 4] = static_cast<float>(values[i]);
        // Bit 0 marks that the original matrix is present; WriteXML writes the matrix only when it
        // is set.
        params.m_flags |= 1;
    }
    K3DPoseJoint *pJoint = new K3DPoseJoint;
    if (pJoint == nullptr)
        return KSystem::statusFailed;
    // Assigns just the transform part of the joint; its disabled mark and tracks are filled
    // separately below.
    static_cast<K3DPoseJointTransform &>(*pJoint) = params;
    pJoint->m_disabled = pElement->GetAttrInteger(L"disabled") != 0;
    // The tracks are read after the joint has been accepted, so a refused one costs no track
    // parsing. A null result means pJoint must not be used any more.
    if (SetJoint(KeyText(*pId), pJoint) == nullptr)
        return KSystem::statusFailed;
    // Every track is optional: a missing child or a refused frame count leaves that track empty
    // and the joint still counts as read. The number passed before the lambda is how many numbers
    // make one frame.
    ReadTrack(pElement, L"matrix44_animation", pJoint->m_matrixTrack, 16, [](K4DFloatMatrix &m, const double *v) {
        for (int i = 0; i < 16; ++i)
            m.m[i / 4][i % 4] = static_cast<float>(v[i]);
    });
    ReadTrack(pElement, L"quaternion_animation", pJoint->m_rotationTrack, 4,
              [](K3DQuaternion &q, const double *v) { q = K3DQuaternion(v[0], v[1], v[2], v[3]); });
    ReadTrack(pElement, L"vector3_animation", pJoint->m_offsetTrack, 3,
              [](K3DVector &o, const double *v) { o = K3DVector(v[0], v[1], v[2]); });
    ReadTrack(pElement, L"zoom_animation", pJoint->m_zoomTrack, 3,
              [](K3DVector &o, const double *v) { o = K3DVector(v[0], v[1], v[2]); });
    ReadTrack(pElement, L"phy_blend_animation", pJoint->m_physBlendTrack, 1,
              [](float &f, const double *v) { f = static_cast<float>(v[0]); });
    return 0;
}

int K3DModelPose::ReadXMLMorph(KSystem::KXMLDocument *pElement)
{
    const KSystem::KString *pId = pElement->GetAttribute(L"id");
    if (pId == nullptr)
        return KSystem::statusFailed;
    K3DPoseMorph *pMorph = new K3DPoseMorph;
    if (pMorph == nullptr)
        return KSystem::statusFailed;
    // The attribute "target" and the child element "target" are separate things: the attribute is
    // a single name, the child a list of names read further down.
    pMorph->m_target = pElement->GetAttrString(L"target", L"");
    pMorph->m_disabled = pElement->GetAttrInteger(L"disabled") != 0;
    if (SetMorph(KeyText(*pId), pMorph) == nullptr)
        return KSystem::statusFailed;
    // The targets must be read before the animation, because their number decides how many weights
    // a frame has.
    ReadEntries(pElement, L"target", pMorph->m_targets);
    Element *pAnimation = pElement->GetChild(L"animation");
    const KSystem::KString *pText = pAnimation != nullptr ? pAnimation->GetText() : nullptr;
    if (pText == nullptr)
        return 0;
    const uint32_t nFrames = static_cast<uint32_t>(pAnimation->GetAttrInteger(L"frame_count"));
    // The product is taken in 64 bits so that it cannot wrap before it is checked: 2000000000
    // frames of 3 targets are 6000000000 weights, more than 32 bits hold. Without targets n is 0
    // and the morph keeps no weights.
    const uint64_t n = static_cast<uint64_t>(nFrames) * pMorph->m_targets.GetLength();
    if (n == 0 || nFrames > k3dMaxPoseTrackFrames || n > k3dMaxMorphWeights ||
        pMorph->m_weights.Resize(static_cast<uint32_t>(n)) != 0)
        return 0;
    KSystem::KStringParser parser(*pText);
    bool bMore = true;
    // Weights lie frame after frame, one per target within each. After the first number that
    // cannot be read, the rest are set to 0.
    for (uint32_t i = 0; i < n; ++i)
    {
        double value = 0;
        if (bMore)
            bMore = parser.ParseNumberArray(&value, 1, 0, nullptr) == 1;
        pMorph->m_weights[i] = static_cast<float>(value);
    }
    return 0;
}

int K3DModelPose::ReadXMLMeshSelector(KSystem::KXMLDocument *pElement)
{
    const KSystem::KString *pId = pElement->GetAttribute(L"id");
    if (pId == nullptr)
        return KSystem::statusFailed;
    K3DPoseMeshSelector *pSelector = new K3DPoseMeshSelector;
    if (pSelector == nullptr)
        return KSystem::statusFailed;
    pSelector->m_disabled = pElement->GetAttrInteger(L"disabled") != 0;
    const KSystem::KString *pVisible = pElement->GetAttribute(L"visible");
    // A missing attribute leaves the selector not visible.
    pSelector->m_visible = pVisible != nullptr && *pVisible == L"true";
    // Any number other than 0 is stored as 1, so "0 5 -1" becomes 0, 1, 1.
    ReadSequence(pElement, [&](int64_t v) { pSelector->m_sequence.Add(v != 0 ? 1 : 0); });
    // Unlike a joint, the selector is complete before it is handed over, so nothing touches it
    // after this call.
    return SetMeshSelector(KeyText(*pId), pSelector) != nullptr ? 0 : 1;
}

int K3DModelPose::ReadXMLMaterialSelector(KSystem::KXMLDocument *pElement)
{
    const KSystem::KString *pId = pElement->GetAttribute(L"id");
    if (pId == nullptr)
        return KSystem::statusFailed;
    K3DPoseMaterialSelector *pSelector = new K3DPoseMaterialSelector;
    if (pSelector == nullptr)
        return KSystem::statusFailed;
    pSelector->m_disabled = pElement->GetAttrInteger(L"disabled") != 0;
    ReadEntries(pElement, L"material_ids", pSelector->m_materialNames);
    // The value is cut to 32 bits without a sign, so -1 is stored as 4294967295.
    ReadSequence(pElement, [&](int64_t v) { pSelector->m_sequence.Add(static_cast<uint32_t>(v)); });
    return SetMaterialSelector(KeyText(*pId), pSelector) != nullptr ? 0 : 1;
}

int K3DModelPose::WriteXML(KSystem::KXMLDocument *pElement)
{
    if (Element *pMeta = AddElement(pElement, L"meta"))
    {
        pMeta->SetAttrInteger(L"duration", m_duration);
        pMeta->SetAttrInteger(L"frame_ratio", m_frameRate);
    }
    // Both strings are scratch space for the whole function: the lambdas below write into them by
    // reference, so a result has to be put into its element before the next one is formatted.
    KSystem::KString text, line;
    for (uint32_t i = 0; i < m_joints.GetLength(); ++i)
    {
        // An entry without a value is skipped, so it does not come back when the file is read.
        const K3DPoseJoint *p = m_joints[i]->m_value;
        Element *pJoint = p != nullptr ? AddElement(pElement, L"joint") : nullptr;
        if (pJoint == nullptr)
            continue;
        pJoint->SetAttribute(L"id", KeyText(m_joints[i]->m_key));
        pJoint->SetAttrInteger(L"disabled", p->m_disabled ? 1 : 0);
        const K3DQuaternion &q = p->m_rotation;
        // The %f form keeps six decimals: 1/3 is written as 0.333333, and a value below 0.0000005
        // in size becomes zero.
        text.Format(L"%f %f %f %f", q.w, q.x, q.y, q.z);
        AddTextElement(pJoint, L"quaternion", text);
        const K3DMatrix m = RotationOf(q);
        text.Format(L"%f %f %f  %f %f %f  %f %f %f", m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22);
        AddTextElement(pJoint, L"matrix3", text);
        text.Format(L"%f %f %f", p->m_offset.x, p->m_offset.y, p->m_offset.z);
        AddTextElement(pJoint, L"offset", text);
        text.Format(L"%f %f %f", p->m_boneHandle.x, p->m_boneHandle.y, p->m_boneHandle.z);
        AddTextElement(pJoint, L"bone_handle", text);
        if (Element *pChild = AddElement(pJoint, L"z_rotation"))
            pChild->SetAttrReal(L"angle", p->m_zRotation);
        if (Element *pChild = AddElement(pJoint, L"phys_blend"))
            pChild->SetAttrReal(L"weight", p->m_physBlend);
        // Leaves its result in line, not in text. That is what lets track call it once per frame
        // while it builds up the whole track in text.
        const auto matrixLine = [&](const K4DFloatMatrix &f) {
            const float(*r)[4] = f.m;
            line.Format(L"%f %f %f %f  %f %f %f %f  %f %f %f %f  %f %f %f %f\n", (double)r[0][0], (double)r[0][1],
                        (double)r[0][2], (double)r[0][3], (double)r[1][0], (double)r[1][1], (double)r[1][2],
                        (double)r[1][3], (double)r[2][0], (double)r[2][1], (double)r[2][2], (double)r[2][3],
                        (double)r[3][0], (double)r[3][1], (double)r[3][2], (double)r[3][3]);
        };
        if ((p->m_flags & 1) != 0)
        {
            matrixLine(p->m_originalMatrix);
            AddTextElement(pJoint, L"original_matrix", line);
        }
        // The format argument must leave one frame in line, which is then appended to text. An
        // empty track writes no element, and frame_count goes out with the text because ReadTrack
        // sizes the track from it.
        const auto track = [&](const wchar_t *pwszTag, uint32_t n, auto format) {
            if (n == 0)
                return;
            text.FreeString();
            for (uint32_t f = 0; f < n; ++f)
            {
                format(f);
                text.Append(line);
            }
            if (Element *pChild = AddElement(pJoint, pwszTag))
            {
                pChild->SetAttrInteger(L"frame_count", n);
                pChild->SetText(text.GetBuffer() != nullptr ? text.GetBuffer() : L"");
            }
        };
        track(L"matrix44_animation", p->m_matrixTrack.GetLength(),
              [&](uint32_t f) { matrixLine(p->m_matrixTrack[f]); });
        track(L"quaternion_animation", p->m_rotationTrack.GetLength(), [&](uint32_t f) {
            const K3DQuaternion &r = p->m_rotationTrack[f];
            line.Format(L"%f %f %f %f\n", r.w, r.x, r.y, r.z);
        });
        track(L"vector3_animation", p->m_offsetTrack.GetLength(), [&](uint32_t f) {
            const K3DVector &v = p->m_offsetTrack[f];
            line.Format(L"%f %f %f\n", v.x, v.y, v.z);
        });
        track(L"zoom_animation", p->m_zoomTrack.GetLength(), [&](uint32_t f) {
            const K3DVector &v = p->m_zoomTrack[f];
            line.Format(L"%f %f %f\n", v.x, v.y, v.z);
        });
        track(L"phy_blend_animation", p->m_physBlendTrack.GetLength(),
              [&](uint32_t f) { line.Format(L"%f\n", (double)p->m_physBlendTrack[f]); });
    }
    for (uint32_t i = 0; i < m_morphs.GetLength(); ++i)
    {
        const K3DPoseMorph *p = m_morphs[i]->m_value;
        Element *pMorph = p != nullptr ? AddElement(pElement, L"morphing") : nullptr;
        if (pMorph == nullptr)
            continue;
        pMorph->SetAttribute(L"id", KeyText(m_morphs[i]->m_key));
        pMorph->SetAttrInteger(L"disabled", p->m_disabled ? 1 : 0);
        pMorph->SetAttribute(L"target", KeyText(p->m_target));
        const uint32_t nTargets = p->m_targets.GetLength(), nWeights = p->m_weights.GetLength();
        if (nTargets != 0)
            AddEntries(pMorph, L"target", p->m_targets);
        if (nWeights == 0)
            continue;
        // The number of weights is divided by the number of targets, 6 weights of 2 targets being
        // 3 frames; the test keeps the division from being done by 0.
        const uint32_t nFrames = nTargets != 0 ? nWeights / nTargets : nWeights;
        text.FreeString();
        for (uint32_t f = 0; f < nFrames; ++f)
        {
            for (uint32_t t = 0; t < nTargets; ++t)
            {
                if (t != 0)
                    text.AppendChar(L' ');
                KSystem::KString number;
                // The weight of target t in frame f is at f * nTargets + t: with 2 targets, target
                // 1 of frame 3 is weight 7. The reader fills the array in the same order.
                number.SetNumber(p->m_weights[f * nTargets + t], 8);
                text.Append(number);
            }
            text.AppendChar(L'\n');
        }
        if (Element *pChild = AddElement(pMorph, L"animation"))
        {
            pChild->SetAttrInteger(L"frame_count", nFrames);
            pChild->SetText(text.GetBuffer() != nullptr ? text.GetBuffer() : L"");
        }
    }
    // Builds the sequence in text, replacing what was there. The single space between values is
    // needed, since 1 and 0 run together would be read back as 10.
    const auto sequenceText = [&](uint32_t n, auto value) {
        text.FreeString();
        for (uint32_t f = 0; f < n; ++f)
        {
            if (f != 0)
                text.AppendChar(L' ');
            KSystem::KString number;
            number.SetInteger(value(f));
            text.Append(number);
        }
    };
    for (uint32_t i = 0; i < m_meshSelectors.GetLength(); ++i)
    {
        const K3DPoseMeshSelector *p = m_meshSelectors[i]->m_value;
        Element *pSelector = p != nullptr ? AddElement(pElement, L"mesh_selector") : nullptr;
        if (pSelector == nullptr)
            continue;
        pSelector->SetAttribute(L"id", KeyText(m_meshSelectors[i]->m_key));
        pSelector->SetAttrInteger(L"disabled", p->m_disabled ? 1 : 0);
        pSelector->SetAttribute(L"visible", p->m_visible ? L"true" : L"false");
        if (p->m_sequence.GetLength() == 0)
            continue;
        // Values are brought to 0 or 1 here as well, matching what ReadXMLMeshSelector stores.
        sequenceText(p->m_sequence.GetLength(), [&](uint32_t f) { return p->m_sequence[f] != 0 ? 1 : 0; });
        pSelector->SetAttribute(L"sequence", text.GetBuffer());
    }
    for (uint32_t i = 0; i < m_materialSelectors.GetLength(); ++i)
    {
        const K3DPoseMaterialSelector *p = m_materialSelectors[i]->m_value;
        Element *pSelector = p != nullptr ? AddElement(pElement, L"material_selector") : nullptr;
        if (pSelector == nullptr)
            continue;
        pSelector->SetAttribute(L"id", KeyText(m_materialSelectors[i]->m_key));
        pSelector->SetAttrInteger(L"disabled", p->m_disabled ? 1 : 0);
        if (p->m_sequence.GetLength() != 0)
        {
            // Widening to a signed 64-bit value keeps large entries positive: 4294967295 does not
            // turn into -1.
            sequenceText(p->m_sequence.GetLength(), [&](uint32_t f) { return (int64_t)p->m_sequence[f]; });
            pSelector->SetAttribute(L"sequence", text.GetBuffer());
        }
        // The list is written even when it has no names, whereas a morph leaves out its empty
        // target list; ReadEntries ends with no names in both cases.
        AddEntries(pSelector, L"material_ids", p->m_materialNames);
    }
    return 0;
}

} // namespace KovaraGL
