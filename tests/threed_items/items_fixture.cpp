/*
 * Builds small scene documents from text fragments, plays them through a composition run and gives
 * their scripts two native functions whose effects a test can read back. Timeline makes a
 * controller fragment, Document wraps fragments into a scene whose composition is named main, and
 * Play loads that text and creates the composition by that name. The note log and tick count are
 * statics shared by every test in the process, so SetUp resets them. StartScripting has to run
 * before SetFlag, which needs the script machine and context.
 */
#include "tests/threed_items/items_fixture.h"

#include "common/kovara/ksys_parser_error.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"
#include "velnor/vn_context.h"
#include "velnor/vn_object.h"
#include "velnor/vn_virtual_machine.h"

namespace items_test {

namespace {

// Appends the text of each argument to the log with no separator, so note("a", "b") adds "ab".
// Null arguments and values that cannot be turned into text are skipped.
Velnor::VNObject *NoteNative(Velnor::VNContext *, uint32_t, Velnor::VNObject *, Velnor::VNObject **ppArguments,
                             uint32_t nArguments)
{
    for (uint32_t i = 0; i < nArguments; ++i)
    {
        Velnor::VNObject *pValue = ppArguments[i] != nullptr ? ppArguments[i]->Dereference() : nullptr;
        KSystem::KString strText;
        if (pValue != nullptr && pValue->ToString(strText))
            NoteLog() += KovaraGL::ComposerText(strText);
    }
    return nullptr;
}

// Returns true so that a script can call it inside a condition while the test counts how often it
// was evaluated.
Velnor::VNObject *TickNative(Velnor::VNContext *pContext, uint32_t, Velnor::VNObject *, Velnor::VNObject **, uint32_t)
{
    ++TickCount();
    return pContext->NewBoolean(true);
}

} // namespace

// A function-local static returned by reference: the native function and the tests work on the
// same string, which is built on first use.
std::wstring &NoteLog()
{
    static std::wstring s_strLog;
    return s_strLog;
}

int &TickCount()
{
    static int s_nTicks = 0;
    return s_nTicks;
}

std::wstring Attribute(const std::wstring &strText)
{
    return nolvix_test::ComposerAttributeText(strText);
}

// A flat-coloured quad of two triangles at depth 256, x from x0 to x1 and y
// from -30 to 30: a model asset of the document.
void AddQuad(KovaraGL::K3DSceneComposer &composer, const wchar_t *pwszId, float x0, float x1, uint32_t nColor)
{
    // Static because the model buffer is given the material's address and may be used after this
    // function returns. The attribute comes first since the material is constructed from it.
    static KovaraGL::K3DSurfaceAttribute s_plain(0, 0, 0, 0.0f);
    static KovaraGL::K3DMaterial s_untextured(s_plain);
    const K3DFloatVector4 positions[4] = {K3DFloatVector4(x0, -30, 256, 0), K3DFloatVector4(x1, -30, 256, 0),
                                          K3DFloatVector4(x1, 30, 256, 0), K3DFloatVector4(x0, 30, 256, 0)};
    const Color3D colors[4] = {Color3D(0, nColor), Color3D(0, nColor), Color3D(0, nColor), Color3D(0, nColor)};
    // Both triangles share the diagonal from corner 0 at (x0, -30) to corner 2 at (x1, 30).
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    KovaraGL::K3DModelBuffer *pModel = new KovaraGL::K3DModelBuffer;
    pModel->AddIndexedTriangleList(&s_untextured, 0, 2, 4, positions, nullptr, nullptr, colors, indices);
    // A failed ASSERT in this void helper returns only from the helper; the calling test goes on
    // unless it checks for fatal failures.
    ASSERT_EQ(0, composer.GetAssets().AddRecord(pwszId, static_cast<KovaraGL::K3DRenderBufferInterface *>(pModel),
                                                L"model", L"quad.mdfx", L"", nullptr));
}

// The fragments are inserted as they are, so they must already be well-formed markup with their
// attribute values escaped.
std::wstring Document(const std::wstring &strControllers, const std::wstring &strChildren)
{
    return L"<scene><compositions><composition id=\"main\" total_frames=\"1000\" frames_per_sec=\"60\" "
           L"frame_scale=\"1\"><space id=\"\"><controllers>" +
           strControllers + L"</controllers><children>" + strChildren +
           L"</children></space></composition></compositions></scene>";
}

namespace {

std::wstring Keys(const wchar_t *pwszKey, const std::vector<Key> &keys)
{
    // With no keys the element is left out entirely rather than written with an empty sequencer.
    if (keys.empty())
        return L"";
    std::wstring str = std::wstring(L"<") + pwszKey + L" value=\"\"><sequencer>";
    for (const Key &key : keys)
        str += L"<keyframe frame=\"" + std::to_wstring(key.nFrame) + L"\" value=\"" + Attribute(key.strText) + L"\"/>";
    return str + L"</sequencer></" + pwszKey + L">";
}

} // namespace

// Labels are written before commands, the reverse of the parameter order. The id is inserted
// without passing through Attribute.
std::wstring Timeline(const wchar_t *pwszId, const std::vector<Key> &commands, const std::vector<Key> &labels)
{
    return std::wstring(L"<timeline_controller id=\"") + pwszId + L"\">" + Keys(L"time_label", labels) +
           Keys(L"player_command", commands) + L"</timeline_controller>";
}

void ItemsFixture::SetUp()
{
    NoteLog().clear();
    TickCount() = 0;
    // The test types are registered before the run is made over the same manager, so documents
    // loaded later can use them.
    nolvix_test::RegisterComposerTestTypes(m_manager);
    m_run = std::make_unique<nolvix_test::CompositionRun>(&m_manager);
}

void ItemsFixture::TearDown()
{
    // The run was built on the manager, so it is destroyed while the manager's scripting is still
    // up.
    m_run.reset();
    m_manager.ShutdownScripting();
}

void ItemsFixture::StartScripting()
{
    ASSERT_TRUE(m_manager.InitializeScripting(nullptr, nullptr, 0));
    Velnor::VNVirtualMachine *pMachine = m_manager.GetScriptMachine();
    Velnor::VNContext *pContext = m_manager.GetScriptContext();
    KSystem::KParserErrorTracer tracer;
    ASSERT_NE(nullptr, pMachine->DefineNativeFunction(pContext, &tracer, L"note", nullptr, L"...", &NoteNative));
    ASSERT_NE(nullptr, pMachine->DefineNativeFunction(pContext, &tracer, L"tick", nullptr, L"", &TickNative));
}

void ItemsFixture::Play(const std::wstring &strDocument, uint32_t nMask)
{
    ASSERT_EQ(0, m_run->LoadText(strDocument));
    ASSERT_TRUE(m_run->Create(L"main", nMask));
    // The host can be attached only now, because the composition exists only after Create has
    // succeeded.
    m_run->Composition()->SetCompositionHost(&m_host);
}

void ItemsFixture::SetFlag(const wchar_t *pwszName, bool fValue)
{
    Velnor::VNVirtualMachine *pMachine = m_manager.GetScriptMachine();
    Velnor::VNContext *pContext = m_manager.GetScriptContext();
    ASSERT_NE(nullptr, pMachine);
    ASSERT_NE(nullptr, pContext);
    // The member is fetched only to learn whether it exists: the first call for a name defines it
    // and later calls set it.
    Velnor::VNObject *pOld = pMachine->GetMember(pContext, pwszName);
    const bool fDefined = pOld != nullptr;
    pContext->ReleaseObject(pOld);
    // Drops any exception the lookup left in the context, so the set or define below starts
    // without one.
    pContext->ClearException();
    if (fDefined)
        pContext->ReleaseObject(pMachine->SetMember(pContext, pwszName, pContext->NewBoolean(fValue)));
    else
        pContext->ReleaseObject(pMachine->DefineMember(pContext, pwszName, pContext->NewBoolean(fValue)));
}

} // namespace items_test
