// The mesh modifiers' shared pieces: option tables, the stored model record
// and the way to the owning item.
#include "threed/mesh_edit/modifiers/k3d_modifier_support.h"

#include <cstring>
#include <cwchar>

namespace KovaraGL {

namespace K3DModifierSupport {

namespace {

// Translates between option texts and numbers through small linear tables, and moves a modifier's
// own model in and out as a byte record or text. Reading follows a size, header, whole-record
// protocol in AnswerMeshBlock, while a refused record or text on the way in goes through
// EmptyModel. Header words are written byte by byte, lowest first, so their layout does not depend
// on the machine.
void PutWord(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// A refused record empties the model; the change mark makes the empty model
// what is stored and handed out next.
void EmptyModel(K3DMeshEditorObject &mesh)
{
    mesh.Clear();
    mesh.SetModified();
}

} // namespace

const wchar_t *ChoiceText(const Choice *pTable, uint32_t nCount, int32_t nValue)
{
    for (uint32_t i = 0; i < nCount; ++i)
        if (pTable[i].m_nValue == nValue)
            return pTable[i].m_pwszText;
    return nullptr;
}

bool TakeChoice(const Choice *pTable, uint32_t nCount, const wchar_t *pwszText, int32_t &nValue)
{
    if (pwszText == nullptr)
        return false;
    // The comparison is exact, including case, and the first matching row wins.
    for (uint32_t i = 0; i < nCount; ++i)
        if (wcscmp(pTable[i].m_pwszText, pwszText) == 0)
        {
            nValue = pTable[i].m_nValue;
            return true;
        }
    return false;
}

void ListChoices(const Choice *pTable, uint32_t nCount, KSystem::KObjectArray<KSystem::KString> &options)
{
    for (uint32_t i = 0; i < nCount; ++i)
        options.Add(new KSystem::KString(pTable[i].m_pwszText));
}

uint32_t AnswerMeshBlock(K3DMeshEditorObject &mesh, void *pBuffer, uint32_t nSize)
{
    uint32_t nTableSize = 0;
    // This call also fills nTableSize, which GetMeshData needs below, so it has to come first.
    const uint32_t nFull = (uint32_t)mesh.GetMeshDataSize(nTableSize);
    if (pBuffer == nullptr)
        return nFull;
    if (nFull < meshHeaderSize)
        return 0;
    if (nSize == meshHeaderSize)
    {
        uint8_t *p = static_cast<uint8_t *>(pBuffer);
        PutWord(p, meshBlockTag);
        PutWord(p + 4, 0);
        // The length excludes the header: a record of 1000 bytes gives the words 528, 0, 984, 0.
        PutWord(p + 8, nFull - meshHeaderSize);
        PutWord(p + 12, 0);
        return meshHeaderSize;
    }
    if (nSize != nFull)
        return 0;
    // Clearing first means bytes the writer leaves untouched come out as zero.
    memset(pBuffer, 0, nSize);
    return mesh.GetMeshData(pBuffer, nSize, nTableSize) ? nSize : 0;
}

const wchar_t *MeshText(K3DMeshEditorObject &mesh)
{
    return mesh.GetMeshDataText().GetText();
}

uint32_t TakeMeshBlock(K3DMeshEditorObject &mesh, const void *pData, uint32_t nSize)
{
    // The model is emptied on null as well as on refusal, so old content does not survive a failed
    // load.
    if (pData == nullptr || !mesh.SetMeshData(pData, nSize))
    {
        EmptyModel(mesh);
        return 0;
    }
    return nSize;
}

void TakeMeshText(K3DMeshEditorObject &mesh, const wchar_t *pwszText)
{
    if (!mesh.SetMeshDataText(pwszText))
        EmptyModel(mesh);
}

K3DMeshEditorInterface *ItemInterface(const K3DMeshEditorSerializer::MeshController &controller)
{
    K3DMeshEditorSerializer *pItem = controller.GetMeshEditorItem();
    return pItem != nullptr ? static_cast<K3DMeshEditorInterface *>(pItem) : nullptr;
}

} // namespace K3DModifierSupport

} // namespace KovaraGL
