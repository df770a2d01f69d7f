// The points of a patch as XML text: an element "vertex_elements" with one
// "vertex" child per point (position, texture coordinates, colours and
// weights as text attributes), and the reader that makes a new one-line
// patch of such an element.  The reader takes the element as outside data:
// point indices are compared unsigned and the point count is capped.
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_xml_document.h"

namespace KovaraGL {

namespace {

constexpr uint64_t kMaxPoints = 1u << 24;

// The attribute's text, or null when the element has none.
const KSystem::KString *FindText(const KSystem::KXMLDocument &node, const wchar_t *pwszName)
{
    const int index = node.FindAttributeIndex(pwszName);
    if (index < 0)
        return nullptr;
    const KSystem::KXMLDocument::AttributeEntry *pEntry = node.GetAttributeAt((uint32_t)index);
    return pEntry != nullptr && pEntry->m_value != nullptr ? &pEntry->m_value->m_strText : nullptr;
}

// The attribute read as a decimal integer; false when absent or not one.
bool FindInteger(const KSystem::KXMLDocument &node, const wchar_t *pwszName, int64_t &value)
{
    const KSystem::KString *pText = FindText(node, pwszName);
    if (pText == nullptr)
        return false;
    bool bFailed = false;
    value = pText->AsInteger(10, true, &bFailed);
    return !bFailed;
}

// Exactly count reals separated by ","; false when any is missing.
bool ReadReals(const KSystem::KString &text, double *pValues, int nCount)
{
    KSystem::KStringParser parser(text);
    return parser.ParseNumberArray(pValues, nCount, 0, L",") == nCount;
}

} // namespace

void K3DMeshEditor::WriteVertexElements(KSystem::KXMLDocument &node, const Patch &patch)
{
    const uint32_t P = patch.GetPointCount(), L = patch.m_nWeightLayers;
    node.SetTag(L"vertex_elements");
    node.SetAttrInteger(L"count", P);
    node.SetAttrInteger(L"weight_layer", L);
    KSystem::KString text, number;
    for (uint32_t p = 0; p < P; ++p)
    {
        KSystem::KXMLDocument *pChild = node.CreateNode();
        if (pChild == nullptr)
            return;
        pChild->SetTag(L"vertex");
        pChild->SetAttrInteger(L"index", p);
        const K3DFloatVector &v = patch.m_positions[p];
        text.Format(L"%f,%f,%f", (double)v.x, (double)v.y, (double)v.z);
        pChild->SetAttribute(L"point", text.GetBuffer());
        text.Format(L"%f,%f", (double)patch.m_uvs[p].u, (double)patch.m_uvs[p].v);
        pChild->SetAttribute(L"uv", text.GetBuffer());
        const Patch::ColorPair &c = patch.m_colors[p];
        text.Format(L"%06X,%06X,%02X", (unsigned)(c.color & 0xFFFFFFu), (unsigned)c.color2, (unsigned)(c.color >> 24));
        pChild->SetAttribute(L"color", text.GetBuffer());
        if (L > 0)
        {
            text = L"";
            for (uint32_t k = 0; k < L; ++k)
            {
                if (k != 0)
                    text += KSystem::KString(L",");
                number.SetNumber(patch.m_weights[p + k * P], 5);
                text += number;
            }
            pChild->SetAttribute(L"weight", text.GetBuffer());
        }
        if (node.AddChildNode(pChild) < 0)
        {
            delete pChild;
            return;
        }
    }
}

K3DMeshEditor::Patch *K3DMeshEditor::ReadVertexElements(const KSystem::KXMLDocument &node)
{
    // An attribute that is absent or no integer reads as its default, as the
    // document's own integer reading gives it.
    int64_t nCount = 0;
    if (!FindInteger(node, L"count", nCount))
        nCount = 0;
    // A count beyond the cap (a negative one compared unsigned) is refused
    // whole, not cut.
    if ((uint64_t)nCount > kMaxPoints)
        return nullptr;
    const uint32_t n = (uint32_t)nCount;
    Patch *pPatch = CreatePatch();
    if (pPatch == nullptr)
        return nullptr;
    pPatch->SetSize(n, 1);
    if (pPatch->GetPointCount() != n)
    {
        delete pPatch;
        return nullptr;
    }
    const uint32_t L = pPatch->m_nWeightLayers;
    for (uint32_t e = 0; e < node.GetChildCount(); ++e)
    {
        const KSystem::KXMLDocument *pChild = node.GetChildAt(e);
        if (pChild == nullptr || pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement ||
            !(pChild->GetTag() == KSystem::KString(L"vertex")))
            continue;
        int64_t index = e;
        if (!FindInteger(*pChild, L"index", index))
            index = e;
        // Unsigned: a negative index is no point.
        if ((uint64_t)index >= n)
            continue;
        const uint32_t i = (uint32_t)index;
        double values[3];
        if (const KSystem::KString *pText = FindText(*pChild, L"point"))
            if (ReadReals(*pText, values, 3))
            {
                pPatch->m_positions[i] = K3DFloatVector((float)values[0], (float)values[1], (float)values[2]);
                pPatch->m_bFaceNormalsStale = pPatch->m_bModified = 1;
            }
        if (const KSystem::KString *pText = FindText(*pChild, L"uv"))
            if (ReadReals(*pText, values, 2))
            {
                pPatch->m_uvs[i] = Patch::UV{(float)values[0], (float)values[1]};
                pPatch->m_bModified = 1;
            }
        if (const KSystem::KString *pText = FindText(*pChild, L"color"))
        {
            int64_t hex[3];
            KSystem::KStringParser parser(*pText);
            if (parser.ParseHexIntegerArray(hex, 3, L",") == 3)
            {
                pPatch->m_colors[i] = Patch::ColorPair{
                    ((uint32_t)hex[0] & 0xFFFFFFu) | (((uint32_t)hex[2] & 0xFFu) << 24), (uint32_t)hex[1] & 0xFFFFFFu};
                pPatch->m_bModified = 1;
            }
        }
        if (const KSystem::KString *pText = FindText(*pChild, L"weight"))
        {
            KSystem::KStringParser parser(*pText);
            for (uint32_t k = 0; k < L; ++k)
            {
                if (!parser.PassSpace())
                    break;
                int nType;
                const double w = parser.NextRealNumber(&nType, 0);
                if (nType == KSystem::KStringParser::numberInvalid)
                    break;
                pPatch->m_weights[i + k * n] = (float)w;
                pPatch->m_bModified = 1;
                if (parser.HasToComeChar(L",") == 0)
                    break;
            }
        }
    }
    return pPatch;
}

} // namespace KovaraGL
