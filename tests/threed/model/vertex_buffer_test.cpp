// K3DVertexBuffer over the recording render vertex buffer: every operation
// of both faces forwarded unchanged, the few it answers itself, the front
// without a render vertex buffer, its kind tests and casts, the lifetime of
// its temporary objects, and the slot order of the three interfaces.
#include "common/kovara/ksys_reference.h"
#include "threed/model/k3d_device_hook.h"
#include "threed/model/k3d_vertex_buffer.h"

#include "../support/forward_args.h"
#include "../support/recording_vertex_buffer.h"
#include "../support/vtable_slot.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace KovaraGL;
using threed_test::RecordingVertexBuffer;
using threed_test::Slot;
using namespace threed_test;

namespace {

// More arguments both calls of a row share (forward_args.h has the common
// ones), so their addresses agree.
float g_fp;
// Arguments live at namespace scope because references and pointers are recorded as addresses.
// Locals would give the two calls of a row different text even when the forwarding is right.
K3DFloatVector g_fv2;
const float *g_ppWeights[1];
const uint32_t *g_ppJoints[1];
K3DVertexBufferInterface::PrimitiveBuffer g_pb;
K3DVertexBufferInterface::MeshInfo g_info;
K3DVertexVariantBuffer *g_ppVariants[3];
// Passed as the other buffer in several rows and as the source of AddVertexBuffer. One test checks
// that its call log is still empty, so nothing here may call its recorded operations directly.
RecordingVertexBuffer g_other;
// An invented address. It is recorded and compared as a number, so no double may dereference it;
// the same goes for the device pointer below.
K3DRenderContextInterface *const g_pContext = reinterpret_cast<K3DRenderContextInterface *>(0x7890);
K3DVertexDeviceBufferInterface *const g_pDevice = reinterpret_cast<K3DVertexDeviceBufferInterface *>(0x2340);

// One operation with its arguments already bound, so the same call can be made on a front, on a
// recorder directly, or on a front without a store.
struct ForwardRow
{
    // The operation's name serves twice: as the key under which the result is scripted, and as the
    // label of a failed check.
    const char *pszName;
    // A plain function pointer, so the outer lambda in OP must capture nothing. Results are
    // widened to 64 bits so that flags, pointers, floats and status codes fit one signature.
    uint64_t (*pfnCall)(K3DVertexBufferInterface *);
    // What a front without a render vertex buffer answers.
    uint64_t nFailure;
};

// Builds a row from the method name: #Name gives the text and b->Name(...) the virtual call, so
// the two cannot drift apart. The arguments are expanded inside the lambda and evaluated anew on
// each call, which is why they should be constants or globals. Operations without arguments simply
// leave the variadic part empty.
#define OP(Name, fail, ...)                                                                                            \
    {                                                                                                                  \
#Name, [](K3DVertexBufferInterface * b) { return Run([&] { return b->Name(__VA_ARGS__); }); }, fail            \
    }

// The middle column is the answer expected without a store: 1 for the operations that report a
// failure status, 0 for those that give back a pointer, count or flag or nothing useful.
// AddVertexBuffer, AddTemporaryObject, ClearBuffer and GetRenderVertexBuffer have no row, since
// the front does work of its own there; later tests cover them.
const ForwardRow g_rows[] = {
    OP(SetShadingFlag, 0, 0x11, 0x22),
    OP(GetShadingFlag, 0),
    OP(AttachCustomShader, 1, g_pShader),
    OP(GetCustomShader, 0),
    OP(AddMatrixTransformation, 1, g_matrix, g_vector, &g_color, 128),
    OP(SetMatrixTransformation, 1, g_matrix, g_vector, nullptr, 256),
    OP(GetMatrixTransformation, 1, g_matrix, g_vector, &g_color, &g_nInt),
    OP(PushTransformation, 1),
    OP(PopTransformation, 1),
    OP(ResetTransformation, 1),
    OP(SetCustomShaderUniform, 1, L"name", uniformVector3D, g_v4, 2),
    OP(ResetCustomShaderUniform, 1),
    OP(SetOffsetBorderColor, 0, 0xFF8040),
    OP(SetOffsetBorderCoefficient, 0, 0.5f, 2.5f),
    OP(SetOptionalFeature, 1, featureContextSet, 3, g_index, 56),
    OP(GetOptionalFeature, 1, featureDepthMask, 4, g_index, 4),
    OP(AddIndexedTriangleList, 1, g_pMaterial, 0x100, 4, 6, &g_v4[0], &g_v4[1], g_uv, &g_color, g_index),
    OP(AddTriangleStrip, 1, nullptr, 0x200, 4, &g_v4[0], nullptr, g_uv, &g_color),
    OP(AddIndexedPrimitiveList, 1, g_pMaterial, 1, primitiveLine, 6, 3, &g_v4[0], &g_v4[1], g_uv, nullptr, g_index),
    OP(Flush, 1),
    OP(SetBoneMatrix, 1, 2, 3, &g_fm, &g_fv),
    OP(GetBoneMatrix, 0, 2, 0, &g_fm, &g_fv),
    OP(SetMorphingApplication, 1, 1, g_index, &g_fp, 1),
    OP(GetMorphingApplication, 1, 1, g_index, &g_fp, 0),
    OP(EnableToRenderMesh, 1, 0, -1, true),
    OP(IsEnabledToRenderMesh, 0, 3),
    OP(SetMaterialToRenderMesh, 1, 2, g_pMaterial),
    OP(GetMaterialToRenderMesh, 0, 2),
    OP(GetBufferControlFlags, 0),
    OP(SetBufferControlFlags, 0, bufferKeepDeviceBuffer),
    OP(GetDefaultMaterial, 0),
    OP(AttachDefaultMaterial, 0, g_pMaterial),
    OP(AllocatePrimitiveBuffer, 1, g_pb, primitiveTriangle, 6, 4),
    OP(AddPrimitiveBuffer, 1, g_pMaterial, 2, primitiveTriangle, g_pb, 6, 4),
    OP(FreePrimitiveBuffer, 1, g_pb),
    OP(GetMeshCount, 0),
    OP(GetMeshInfoAt, 1, g_info, 1, 10, 2, meshInfoApplyMorphing),
    OP(UpdateIndexedTriangleList, 1, 1, 2, 1, 3, &g_v4[0], &g_v4[1], g_uv, &g_color, g_index),
    OP(UpdateTriangleStrip, 1, 1, 2, 1, &g_v4[0], &g_v4[1], g_uv, &g_color),
    OP(UpdateIndexedPrimitiveList, 1, 1, 2, 3, 3, &g_v4[0], &g_v4[1], g_uv, &g_color, g_index),
    OP(UpdateSubIndexedTriangleList, 1, 1, 3, 77, 1, g_index),
    OP(SetExtendVertexAttribute, 1, 1, 2, 3, g_index),
    OP(SetSubMeshDensity, 1, 1, 4.0f, -1),
    OP(SetBoneWeightMap, 1, 1, 1, g_ppWeights),
    OP(SetBoneJointMap, 1, 1, 2, 1, g_ppJoints),
    OP(AllocateMorphing, 1, 1, 5),
    OP(SetMorphingTargetMesh, 1, 1, 2, 3, &g_v4[0], &g_v4[1], g_uv, &g_color),
    OP(SetMorphingTargetWeight, 1, 1, 2, 3, &g_fp),
    OP(CreateVariantBuffer, 0),
    OP(UpdateVertexVariant, 1, &g_other, 0, -1),
    OP(NewReferenceVariantBuffer, 0),
    OP(RenderBufferTo, 1, &g_other, 0x10, 0x20, 1, 4, 2, &g_m4, &g_color),
    OP(IsBufferIntoView, 0, g_pContext, 1.5f, 0.25f),
    OP(ReleaseDeviceBuffers, 0),
    OP(SetBufferUnitSize, 0, 4096),
    OP(GetCircumscribedSphere, 0, g_fv),
    OP(GetCircumscribedParallelepiped, 0, g_fv, g_fv2),
    OP(CountOfTotalPolygons, 0),
    OP(CountOfTotalVertices, 0),
    OP(EnableMultiInstancingMode, 1, true),
    OP(IsMultiInstancingMode, 0),
    OP(GetInstanceCount, 0),
    OP(GetInstances, 0, g_ppVariants, &g_m4, &g_color, 2, 3),
    OP(ClearAllInstance, 1),
    OP(AddInstanceVariant, 1, &g_other, &g_m4, &g_color),
    OP(FindDeviceBuffer, 0, 0x55),
    OP(FindDeviceBufferOf, 0, &K3DVertexDeviceBufferInterface::m_RuntimeClass),
    OP(AttachDeviceBuffer, 0, g_pDevice),
};

#undef OP

// A temporary object that notes its death in a shared log.
class TemporaryObject : public KSystem::KObject
{
public:
    // The log is borrowed, not owned, and is written again in the destructor, so it must outlive
    // the object.
    TemporaryObject(std::vector<std::string> *pLog, const char *pszName) : m_pLog(pLog), m_pszName(pszName) {}
    // The order of entries in the log is the order of destruction, which is what the lifetime test
    // compares.
    ~TemporaryObject() override { m_pLog->push_back(m_pszName); }

private:
    std::vector<std::string> *m_pLog;
    const char *m_pszName;
};

// A render vertex buffer that notes its death in the same log.
class LoggedRenderBuffer : public RecordingVertexBuffer
{
public:
    LoggedRenderBuffer(std::vector<std::string> *pLog, const char *pszName) : m_pLog(pLog), m_pszName(pszName) {}
    // Runs before the recorder's own destructor, so the name is logged as soon as deletion of the
    // store begins.
    ~LoggedRenderBuffer() override { m_pLog->push_back(m_pszName); }

private:
    std::vector<std::string> *m_pLog;
    const char *m_pszName;
};

} // namespace

// Makes each call twice, once through a front and once on a bare recorder, then compares both the
// answers and the recorded text. A dropped, swapped or copied argument shows up as a different
// line.
TEST(VertexBufferFront, ForwardsEveryOperationUnchanged)
{
    // 68 forwards plus the four the front answers itself: both faces whole.
    ASSERT_EQ(68u, sizeof(g_rows) / sizeof(g_rows[0]));
    // Fresh recorders for each row keep one operation's calls and scripted results out of the
    // next.
    for (const ForwardRow &row : g_rows)
    {
        // Allocated on the heap because the front below is told to own it and deletes it at the
        // end of the iteration.
        auto *pRender = new RecordingVertexBuffer;
        RecordingVertexBuffer direct;
        // 3.0f is stored as its bit pattern 0x40400000. A float operation therefore answers 3.0
        // and an integer one 1077936128, which cannot be mistaken for the failure values 0 and 1.
        pRender->Script(row.pszName, 3.0f);
        direct.Script(row.pszName, 3.0f);
        K3DVertexBuffer front(pRender, true);
        const uint64_t nThrough = row.pfnCall(&front);
        const uint64_t nDirect = row.pfnCall(&direct);
        EXPECT_EQ(nDirect, nThrough) << row.pszName;
        // Guards the comparison that follows: two empty logs would be equal too, so the direct
        // call must first be seen to record exactly one line.
        ASSERT_EQ(1u, direct.m_calls.size()) << row.pszName;
        // Equal lists also mean that the front made one call and no extra ones. They are read here
        // while the front, and with it the owned recorder, is still alive.
        EXPECT_EQ(direct.m_calls, pRender->m_calls) << row.pszName;
    }
}

// Without a render vertex buffer every forward answers its failure value
// and reaches nothing.
TEST(VertexBufferFront, WithoutRenderBufferEveryForwardFails)
{
    // Ownership is claimed over a null pointer on purpose: destruction has to cope with that as
    // well.
    K3DVertexBuffer front(nullptr, true);
    for (const ForwardRow &row : g_rows)
        EXPECT_EQ(row.nFailure, row.pfnCall(&front)) << row.pszName;
    EXPECT_EQ(nullptr, front.GetRenderVertexBuffer());
    // AddVertexBuffer has no row in the table, so its failure status 1 is checked by hand.
    EXPECT_EQ(1, front.AddVertexBuffer(g_pMaterial, 0, &g_other, 0, -1, 1, nullptr, nullptr));
    EXPECT_TRUE(g_other.m_calls.empty()) << "the source is not asked either";

    // The hook unset: the default constructor holds none either.
    const K3DDeviceHook *pPrevious = SetDeviceHook(nullptr);
    // The default constructor gets its store from the device hook, so with no hook it ends up in
    // the same state as a front built on nullptr.
    K3DVertexBuffer made;
    EXPECT_EQ(nullptr, made.GetRenderVertexBuffer());
    EXPECT_EQ(1, made.Flush());
    // The hook is shared by the whole process; putting the previous one back keeps this test from
    // affecting those that run later.
    SetDeviceHook(pPrevious);
}

// AddVertexBuffer is not a plain forward: the source argument is replaced by what its
// GetRenderVertexBuffer answers before the call reaches the store.
TEST(VertexBufferFront, AddVertexBufferPassesTheSourcesStore)
{
    auto *pRender = new RecordingVertexBuffer;
    K3DVertexBuffer front(pRender, true);
    // 9 differs from the failure status 1 and from the recorder's default 0, so seeing it proves
    // that the store's answer came back.
    pRender->Script("AddVertexBuffer", 9);

    // A plain interface answers itself.
    RecordingVertexBuffer plain;
    // The cast matters because the script keeps a raw address and later reinterprets it without
    // adjusting. It must already be the address of the interface part of the object.
    plain.Script("GetRenderVertexBuffer", static_cast<K3DVertexBufferInterface *>(&plain));
    EXPECT_EQ(9, front.AddVertexBuffer(g_pMaterial, 4, &plain, 1, -1, 2, &g_m4, &g_color));
    // Formats with the recorder's own code, so the expected text follows the same notation; a null
    // pointer comes out as 0x0.
    const auto F = [](const auto &v) { return RecordingVertexBuffer::Format(v); };
    EXPECT_EQ("AddVertexBuffer(" + F(g_pMaterial) + ", 4, " + F(static_cast<K3DVertexBufferInterface *>(&plain)) +
                  ", 1, -1, 2, " + F(&g_m4) + ", " + F(&g_color) + ")",
              pRender->LastCall());

    // A front answers the store that holds its meshes, never itself.
    RecordingVertexBuffer store;
    // The store is a local variable, so the source must not own it; otherwise it would be
    // destroyed twice.
    K3DVertexBuffer source(&store, false);
    EXPECT_EQ(9, front.AddVertexBuffer(nullptr, 0, &source, 0, 3, 1, nullptr, nullptr));
    EXPECT_EQ("AddVertexBuffer(0x0, 0, " + F(static_cast<K3DVertexBufferInterface *>(&store)) + ", 0, 3, 1, 0x0, 0x0)",
              pRender->LastCall());
    // The source front gives out its store pointer from its own state, without calling the store.
    EXPECT_TRUE(store.m_calls.empty());
}

namespace {

// Kept at namespace scope because the hook takes a plain function pointer, which cannot carry a
// captured log.
std::vector<int32_t> g_createdKinds;
K3DVertexBufferInterface *CreateRecording(int32_t nKind)
{
    g_createdKinds.push_back(nKind);
    // Ownership passes to whoever asked for the store.
    return new RecordingVertexBuffer;
}

} // namespace

TEST(VertexBufferFront, CreatesItsStoreThroughTheDeviceHook)
{
    const K3DDeviceHook hook = {nullptr, &CreateRecording, nullptr, nullptr, nullptr, nullptr, nullptr};
    // The hook is a local object, so it has to be uninstalled before this function returns.
    const K3DDeviceHook *pPrevious = SetDeviceHook(&hook);
    g_createdKinds.clear();
    {
        K3DVertexBuffer front;
        ASSERT_NE(nullptr, front.GetRenderVertexBuffer());
        // An unscripted recorder answers 0, while a front without a store would answer 1, so this
        // shows that the created store is in use.
        EXPECT_EQ(0, front.Flush());
        // The caller owns what the factory returns and deletes it here.
        delete K3DVertexBuffer::CreateRenderVertexBuffer(0);
        delete K3DVertexBuffer::CreateRenderVertexBuffer(3);
    }
    // The first 1 comes from the default constructor, the second from the request for kind 0,
    // which reaches the hook as 1. Kind 3 is passed on as it is.
    EXPECT_EQ((std::vector<int32_t>{1, 1, 3}), g_createdKinds);
    SetDeviceHook(pPrevious);
}

TEST(VertexBufferFront, TemporaryObjectsAndOwnedStoreLifetime)
{
    std::vector<std::string> log;
    auto *pRender = new LoggedRenderBuffer(&log, "render");
    auto *pFront = new K3DVertexBuffer(pRender, true);
    // From here the front owns the object, so the test keeps no pointer to it.
    pFront->AddTemporaryObject(new TemporaryObject(&log, "t1"));
    pFront->AddTemporaryObject(new TemporaryObject(&log, "t2"));
    EXPECT_TRUE(pRender->m_calls.empty()) << "temporaries stay with the front";
    pFront->ClearBuffer();
    // ClearBuffer does two jobs: it is forwarded once to the store, and it deletes the temporaries
    // in the order they were added.
    EXPECT_EQ((std::vector<std::string>{"ClearBuffer()"}), pRender->m_calls);
    EXPECT_EQ((std::vector<std::string>{"t1", "t2"}), log);
    pFront->ClearBuffer();
    // The list was emptied by the first call, so a second one deletes nothing twice and the log
    // stays at two entries.
    EXPECT_EQ(2u, log.size());

    // Destruction: the owned store first, then the temporaries in order.
    log.clear();
    pFront->AddTemporaryObject(new TemporaryObject(&log, "t3"));
    pFront->AddTemporaryObject(new TemporaryObject(&log, "t4"));
    delete pFront;
    EXPECT_EQ((std::vector<std::string>{"render", "t3", "t4"}), log);

    // ClearBuffer without a store still deletes the temporaries.
    log.clear();
    K3DVertexBuffer bare(nullptr, false);
    bare.AddTemporaryObject(new TemporaryObject(&log, "t5"));
    bare.ClearBuffer();
    EXPECT_EQ((std::vector<std::string>{"t5"}), log);

    // Attaching deletes an owned old store, keeps one not owned.
    log.clear();
    // Declared after the log and before the front, so it outlives the front and can still write to
    // the log when it is destroyed itself.
    LoggedRenderBuffer kept(&log, "kept");
    K3DVertexBuffer front(new LoggedRenderBuffer(&log, "old"), true);
    front.AttachRenderVertexBuffer(&kept, false);
    EXPECT_EQ((std::vector<std::string>{"old"}), log);
    EXPECT_EQ(&kept, front.GetRenderVertexBuffer());
    // Replacing a store that is not owned leaves it alone: the log still holds the single entry
    // for the old one.
    front.AttachRenderVertexBuffer(nullptr, true);
    EXPECT_EQ(1u, log.size());
    EXPECT_EQ(nullptr, front.GetRenderVertexBuffer());
}

// Checks the class tree through the static tests and through live objects, then that casts to
// either base give the right address.
TEST(VertexBufferFront, KindTestsAndTheSecondFace)
{
    struct Row
    {
        const NSLRuntimeClass *pClass;
        bool flagRender, flagVariant, flagInterface, flagFront;
    };
    // Reads as a tree: the interface class is kind of both the render and the variant base, but
    // neither base is kind of the other. The device interface hangs directly off NSLObject, which
    // is why it fails every column here.
    const Row rows[] = {
        {&NSLObject::m_RuntimeClass, true, true, true, true},
        {&KSystem::KObject::m_RuntimeClass, true, true, true, true},
        {&K3DRenderBufferInterface::m_RuntimeClass, true, false, true, true},
        {&K3DVertexVariantBuffer::m_RuntimeClass, false, true, true, true},
        {&K3DVertexBufferInterface::m_RuntimeClass, false, false, true, true},
        {&K3DVertexBuffer::m_RuntimeClass, false, false, false, true},
        {&K3DVertexDeviceBufferInterface::m_RuntimeClass, false, false, false, false},
    };
    // No store is needed, since the front answers questions about its kind itself.
    K3DVertexBuffer front(nullptr, false);
    for (const Row &row : rows)
    {
        EXPECT_EQ(row.flagRender, K3DRenderBufferInterface::NSLClassKindOf(row.pClass)) << row.pClass->m_pszClassName;
        EXPECT_EQ(row.flagVariant, K3DVertexVariantBuffer::NSLClassKindOf(row.pClass)) << row.pClass->m_pszClassName;
        EXPECT_EQ(row.flagInterface, g_other.IsKindOf(row.pClass)) << row.pClass->m_pszClassName;
        EXPECT_EQ(row.flagFront, front.IsKindOf(row.pClass)) << row.pClass->m_pszClassName;
    }
    EXPECT_TRUE(K3DVertexDeviceBufferInterface::NSLClassKindOf(&NSLObject::m_RuntimeClass));
    EXPECT_FALSE(K3DVertexDeviceBufferInterface::NSLClassKindOf(&KSystem::KObject::m_RuntimeClass));

    // DynamicCast returns a void pointer, so the compiler cannot adjust it afterwards. The
    // function itself must return the address of the requested base, or calls through the result
    // would use the wrong table.
    void *pVariant = front.DynamicCast(&K3DVertexVariantBuffer::m_RuntimeClass);
    EXPECT_EQ(static_cast<void *>(static_cast<K3DVertexVariantBuffer *>(&front)), pVariant);
    // The second base lies at a different address from the front itself, so returning the bare
    // object pointer would fail here.
    EXPECT_NE(static_cast<void *>(&front), pVariant);
    EXPECT_EQ(static_cast<void *>(static_cast<K3DRenderBufferInterface *>(&front)),
              front.DynamicCast(&K3DRenderBufferInterface::m_RuntimeClass));
    EXPECT_EQ(std::string("KovaraGL::K3DVertexBuffer"), front.GetClassName());
}

namespace {

// Shows the reference-list heads of the two faces.
class HeadProbe : public K3DVertexBuffer
{
public:
    HeadProbe() : K3DVertexBuffer(nullptr, false) {}
    // m_pHead is inherited once through each base, so the name has to be qualified to say which
    // list is meant.
    KSystem::KReference *RenderHead() const { return K3DRenderBufferInterface::m_pHead; }
    KSystem::KReference *VariantHead() const { return K3DVertexVariantBuffer::m_pHead; }
};

} // namespace

// Each face keeps its own list: a reference to one is not in the other's,
// and destruction clears references to either.
TEST(VertexBufferFront, EachFaceKeepsItsOwnReferences)
{
    // Declared outside the inner block so that they outlive the probe and can be examined after
    // its destruction.
    KSystem::KReference toRender, toVariant;
    {
        HeadProbe probe;
        // The cast chooses the face, and so the list the reference is entered in.
        toRender.SetReference(static_cast<K3DRenderBufferInterface *>(&probe));
        EXPECT_EQ(&toRender, probe.RenderHead());
        EXPECT_EQ(nullptr, probe.VariantHead());
        toVariant.SetReference(static_cast<K3DVertexVariantBuffer *>(&probe));
        EXPECT_EQ(&toVariant, probe.VariantHead());
        EXPECT_EQ(&toRender, probe.RenderHead());
    }
    // Destroying the probe resets both references to null, leaving neither pointing at a dead
    // object.
    EXPECT_EQ(nullptr, toRender.GetReference());
    EXPECT_EQ(nullptr, toVariant.GetReference());
}

// The script machine and the device renderers call these operations by
// their place in the table: each follows KSystem::KObject's slots in a fixed
// order, the deformation face in its own table.
TEST(VertexBufferSlots, OperationsFollowInTheirFixedOrder)
{
    using R = K3DRenderBufferInterface;
    using V = K3DVertexVariantBuffer;
    using I = K3DVertexBufferInterface;
    using D = K3DVertexDeviceBufferInterface;
    // OnReleaseReference is taken as the last slot of KObject, so the first operation of each face
    // is expected right after it.
    const int nAfterObject = Slot(&KSystem::KObject::OnReleaseReference) + 1;
    ASSERT_GT(nAfterObject, 0);
    const int render[] = {
        Slot(&R::SetShadingFlag),
        Slot(&R::GetShadingFlag),
        Slot(&R::AttachCustomShader),
        Slot(&R::GetCustomShader),
        Slot(&R::AddMatrixTransformation),
        Slot(&R::SetMatrixTransformation),
        Slot(&R::GetMatrixTransformation),
        Slot(&R::PushTransformation),
        Slot(&R::PopTransformation),
        Slot(&R::ResetTransformation),
        Slot(&R::SetCustomShaderUniform),
        Slot(&R::ResetCustomShaderUniform),
        Slot(&R::SetOffsetBorderColor),
        Slot(&R::SetOffsetBorderCoefficient),
        Slot(&R::SetOptionalFeature),
        Slot(&R::GetOptionalFeature),
        Slot(&R::AddIndexedTriangleList),
        Slot(&R::AddTriangleStrip),
        Slot(&R::AddIndexedPrimitiveList),
        Slot(&R::AddVertexBuffer),
        Slot(&R::Flush),
        Slot(&R::AddTemporaryObject),
    };
    // This face has a table of its own that starts with KObject's slots again, so its numbering
    // restarts at nAfterObject instead of following the render operations.
    const int variant[] = {
        Slot(&V::SetBoneMatrix),           Slot(&V::GetBoneMatrix),           Slot(&V::SetMorphingApplication),
        Slot(&V::GetMorphingApplication),  Slot(&V::EnableToRenderMesh),      Slot(&V::IsEnabledToRenderMesh),
        Slot(&V::SetMaterialToRenderMesh), Slot(&V::GetMaterialToRenderMesh),
    };
    // These continue the render face's table after its 22 operations. GetMeshCount, at index 7
    // here, is therefore expected at nAfterObject + 29.
    const int vertex[] = {
        Slot(&I::GetBufferControlFlags),
        Slot(&I::SetBufferControlFlags),
        Slot(&I::GetDefaultMaterial),
        Slot(&I::AttachDefaultMaterial),
        Slot(&I::AllocatePrimitiveBuffer),
        Slot(&I::AddPrimitiveBuffer),
        Slot(&I::FreePrimitiveBuffer),
        Slot(&I::GetMeshCount),
        Slot(&I::GetMeshInfoAt),
        Slot(&I::UpdateIndexedTriangleList),
        Slot(&I::UpdateTriangleStrip),
        Slot(&I::UpdateIndexedPrimitiveList),
        Slot(&I::UpdateSubIndexedTriangleList),
        Slot(&I::SetExtendVertexAttribute),
        Slot(&I::SetSubMeshDensity),
        Slot(&I::SetBoneWeightMap),
        Slot(&I::SetBoneJointMap),
        Slot(&I::AllocateMorphing),
        Slot(&I::SetMorphingTargetMesh),
        Slot(&I::SetMorphingTargetWeight),
        Slot(&I::CreateVariantBuffer),
        Slot(&I::UpdateVertexVariant),
        Slot(&I::NewReferenceVariantBuffer),
        Slot(&I::RenderBufferTo),
        Slot(&I::IsBufferIntoView),
        Slot(&I::ClearBuffer),
        Slot(&I::ReleaseDeviceBuffers),
        Slot(&I::SetBufferUnitSize),
        Slot(&I::GetCircumscribedSphere),
        Slot(&I::GetCircumscribedParallelepiped),
        Slot(&I::CountOfTotalPolygons),
        Slot(&I::CountOfTotalVertices),
        Slot(&I::EnableMultiInstancingMode),
        Slot(&I::IsMultiInstancingMode),
        Slot(&I::GetInstanceCount),
        Slot(&I::GetInstances),
        Slot(&I::ClearAllInstance),
        Slot(&I::AddInstanceVariant),
        Slot(&I::GetRenderVertexBuffer),
        Slot(&I::FindDeviceBuffer),
        Slot(&I::FindDeviceBufferOf),
        Slot(&I::AttachDeviceBuffer),
    };
    const int device[] = {
        Slot(&D::OnFlushBuffer),           Slot(&D::OnUpdateMesh),
        Slot(&D::OnUpdateSubIndexList),    Slot(&D::OnSetExtendVertexAttribute),
        Slot(&D::OnSetBoneWeightMap),      Slot(&D::OnAllocateMorphing),
        Slot(&D::OnSetMorphingTargetMesh), Slot(&D::OnReleaseBuffer),
    };
    // Ties the list lengths to the loop bounds below. The three buffer lists add up to 22 + 8 + 42
    // = 72, the 68 rows of the forwarding table plus the four operations it leaves out.
    static_assert(sizeof(render) / sizeof(int) == 22 && sizeof(variant) / sizeof(int) == 8);
    static_assert(sizeof(vertex) / sizeof(int) == 42 && sizeof(device) / sizeof(int) == 8);
    for (int i = 0; i < 22; ++i)
        EXPECT_EQ(nAfterObject + i, render[i]) << "render-buffer operation " << i;
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(nAfterObject + i, variant[i]) << "deformation operation " << i;
    // Inserting or moving a virtual method in the interfaces shifts every later slot, and the
    // index in the message shows the first operation affected.
    for (int i = 0; i < 42; ++i)
        EXPECT_EQ(nAfterObject + 22 + i, vertex[i]) << "vertex-buffer operation " << i;
    // The device copy follows NSLObject's slots (no KSystem::KObject).
    const int nAfterRoot = Slot(&NSLObject::DynamicCast) + 1;
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(nAfterRoot + i, device[i]) << "notification " << i;

    // A subclass reached through these slots lands on its own operations.
    RecordingVertexBuffer buffer;
    buffer.Script("Flush", 41);
    buffer.Script("GetMeshCount", 42);
    // Reads the table pointer from the start of the render face, as a caller that knows nothing
    // but slot numbers would.
    void **pTable = *reinterpret_cast<void ***>(static_cast<R *>(&buffer));
    using Nullary = int32_t(__thiscall *)(void *);
    // Index 20 in the render list is Flush. The object is passed explicitly, taking the place of
    // the hidden this argument.
    EXPECT_EQ(41, reinterpret_cast<Nullary>(pTable[nAfterObject + 20])(static_cast<R *>(&buffer)));
    // The same object address serves here, because the vertex-buffer operations extend the render
    // face's table.
    EXPECT_EQ(42, reinterpret_cast<Nullary>(pTable[nAfterObject + 22 + 7])(static_cast<R *>(&buffer)));
    // The log confirms that both raw calls arrived at the recorder's overrides, in the order they
    // were made.
    EXPECT_EQ((std::vector<std::string>{"Flush()", "GetMeshCount()"}), buffer.m_calls);
}
