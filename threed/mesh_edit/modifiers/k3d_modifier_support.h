// Pieces the mesh modifiers share: option tables held as texts, the
// stored mesh of the modifiers that own a model (morph, boolean, baked) in
// its three ways of asking, and the owning item's edit interface.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/mesh_edit/k3d_mesh_controller.h"
#include "threed/mesh_edit/k3d_mesh_editor_object.h"

#include <cstdint>

namespace KovaraGL {

// The most copies one application of the array modifier appends; larger
// counts are taken as this.
constexpr int32_t k3dMaxArrayCopies = 1024;

namespace K3DModifierSupport {

// One option of an option parameter: its text and its value.
struct Choice
{
    const wchar_t *m_pwszText;
    int32_t m_nValue;
};

// The text of the option whose value is given; null when none has it.
NSL_EXPORT const wchar_t *ChoiceText(const Choice *pTable, uint32_t nCount, int32_t nValue);
// The value of the option whose text equals the text exactly; a text not
// in the table leaves the value unchanged (false).
NSL_EXPORT bool TakeChoice(const Choice *pTable, uint32_t nCount, const wchar_t *pwszText, int32_t &nValue);
// Appends the option texts in table order.
NSL_EXPORT void ListChoices(const Choice *pTable, uint32_t nCount, KSystem::KObjectArray<KSystem::KString> &options);

template <size_t N> const wchar_t *ChoiceText(const Choice (&table)[N], int32_t nValue)
{
    return ChoiceText(table, (uint32_t)N, nValue);
}
template <size_t N> bool TakeChoice(const Choice (&table)[N], const wchar_t *pwszText, int32_t &nValue)
{
    return TakeChoice(table, (uint32_t)N, pwszText, nValue);
}
template <size_t N> void ListChoices(const Choice (&table)[N], KSystem::KObjectArray<KSystem::KString> &options)
{
    ListChoices(table, (uint32_t)N, options);
}

enum : uint32_t
{
    // The stored record of a modifier's own model: a mesh data set of the
    // editor kind behind a 16-byte header.
    meshBlockTag = 528,
    meshHeaderSize = 16,
};

// The record in its byte form (saved first when the model changed): a null
// buffer asks for the size; a size of 16 writes the header {528, 0, size −
// 16, 0} only; the full size writes the whole record; any other size
// writes nothing.  The bytes written (or the size asked for), 0 otherwise.
NSL_EXPORT uint32_t AnswerMeshBlock(K3DMeshEditorObject &mesh, void *pBuffer, uint32_t nSize);
// The record's Base64 text (saved first when the model changed).
NSL_EXPORT const wchar_t *MeshText(K3DMeshEditorObject &mesh);
// Replaces the model from a record.  A record the data set refuses leaves
// an empty model (marked changed, so that it is what is stored next) and
// answers 0; else the size taken.
NSL_EXPORT uint32_t TakeMeshBlock(K3DMeshEditorObject &mesh, const void *pData, uint32_t nSize);
// The same from the text form.
NSL_EXPORT void TakeMeshText(K3DMeshEditorObject &mesh, const wchar_t *pwszText);

// The edit interface of the item a modifier is attached to; null without a
// mesh editor item.
NSL_EXPORT K3DMeshEditorInterface *ItemInterface(const K3DMeshEditorSerializer::MeshController &controller);

} // namespace K3DModifierSupport

} // namespace KovaraGL
