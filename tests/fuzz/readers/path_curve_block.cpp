// The path controllers' path parameter as outside bytes: each input goes as
// a raw block (copied flush against a guard page, so a read past its end
// faults at once) through the raw-data setter, and Base64-encoded through
// the text setter, of every controller in kPathControllers; each controller
// then runs one step of what it does with its path (the path mesh: one
// generation from a two-mesh model, every reservation ended and within its
// caps).  A block is taken
// exactly when it is at least 32 bytes, has the tag 0x300, holds its count's
// 60-byte nodes and its size word is 60n + 16; the nodes taken are the
// block's, bit for bit; a refused block leaves the path that was there; the
// text takes the nodes of the text validator's blocks.
#include "fuzz_harness.h"

#include "checking_vertex_buffer.h"

#include "common/kovara/ksys_text_encoding.h"
#include "support/guard_page_allocator.h"
#include "tests/support/threed_composer/instancing_doubles.h"
#include "tests/threed/geometry/path_node_fixtures.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/geometry/k3d_path_curve.h"
#include "threed/procedural/k3d_cyclic_instance_controller.h"
#include "threed/procedural/k3d_cyclic_matrix_controller.h"
#include "threed/procedural/k3d_mesh_bezier_path_controller.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"
#include "threed/procedural/k3d_thunder_mesh_controller.h"
#include "tests/threed/support/recording_vertex_buffer.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace KovaraGL;
using qvxxs_test::GuardPageAllocator;
typedef K3DSceneComposer SC;

// One kind of controller with a path parameter: how to make one, the index
// of its path and one step of its work on the path (on an item of its own).
struct PathControllerCase
{
    const char *pszName;
    SC::Controller *(*pfnMake)();
    int nPathIndex;
    void (*pfnStep)(SC::Controller &controller, Fuzz::Check &check);
};

SC::Controller *MakeCyclicInstance()
{
    auto *p = new K3DCyclicInstanceController;
    p->SetParameterReal(K3DCyclicInstanceController::paramMoveDuration, 1);
    p->SetParameterReal(K3DCyclicInstanceController::paramRotSpeed, 90);
    return p;
}

void StepCyclicInstance(SC::Controller &controller, Fuzz::Check &)
{
    auto &c = static_cast<K3DCyclicInstanceController &>(controller);
    // Through a whole pass and back, and the reset.
    for (int i = 0; i < 9; ++i)
        c.Advance(nullptr, nullptr, 250);
    c.LateAdvance(nullptr, 0, 3);
    c.Advance(nullptr, nullptr, 0);
    const K4DFloatMatrix *pMatrices = nullptr;
    const Color3D *pColors = nullptr;
    c.GetInstanceEntries(pMatrices, pColors);
}

SC::Controller *MakeCyclicMatrix()
{
    typedef K3DCyclicMatrixController CM;
    auto *p = new CM;
    p->SetParameterBool(CM::paramMoveCurve, true);
    p->SetParameterString(CM::paramDynamicRotation, L"along_tangent");
    p->SetParameterReal(CM::paramMoveDuration, 1);
    p->SetParameterReal(CM::paramRotSpeed, 90);
    return p;
}

void StepCyclicMatrix(SC::Controller &controller, Fuzz::Check &)
{
    nolvix_test::TestInstancingItem item;
    for (int i = 0; i < 9; ++i)
        controller.Advance(nullptr, &item, 250);
    controller.LateAdvance(&item, 0, 3);
    // The instance rotation too.
    controller.SetParameterBool(K3DCyclicMatrixController::paramInstanceRot, true);
    controller.Advance(nullptr, &item, 125);
}

SC::Controller *MakePathMesh()
{
    return new K3DMeshBezierPathController;
}

// A composition whose mesh-buffer item the path mesh works for, with the
// model "m" of two meshes: "a" a box from z = -0.5, "b" a triangle at 0.5.
struct PathMeshStage
{
    K3DCompositionManager manager;
    SC composer{&manager};
    SC::CompositionInfo info;
    SC::Composition comp{&composer, &info, nullptr, 0};
    K3DMeshBufferItemSerializer *pItem = new K3DMeshBufferItemSerializer;

    PathMeshStage()
    {
        comp.AddChild(&comp, pItem, L"mesh");
        auto *pModel = new K3DModelBuffer;
        K3DFloatVector4 v[8], n[8];
        for (int i = 0; i < 8; ++i) {
            v[i] = K3DFloatVector4((i & 1) - 0.5, ((i >> 1) & 1) - 0.5, ((i >> 2) & 1) - 0.5, 1);
            n[i] = K3DFloatVector4(0, 1, 0, 0);
        }
        const uint32_t box[] = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
        const uint32_t triangle[] = {0, 1, 2};
        pModel->AddIndexedTriangleList(nullptr, 0, 12, 8, v, n, nullptr, nullptr, box);
        pModel->AddIndexedTriangleList(nullptr, 0, 1, 3, v + 4, n, nullptr, nullptr, triangle);
        K3DMeshGroupRecord group;
        pModel->InsertMeshGroup(L"a", group);
        group.m_firstMesh = 1;
        pModel->InsertMeshGroup(L"b", group);
        composer.GetAssets().AddRecord(L"m", static_cast<K3DRenderBufferInterface *>(pModel), L"model", L"", L"",
                                       nullptr);
    }
};

// One generation of a 2 x 2 grid of the two meshes into two buffers, the
// controller lent to the stage's item for it.
void StepPathMesh(SC::Controller &controller, Fuzz::Check &check)
{
    typedef K3DMeshBezierPathController PM;
    auto &c = static_cast<PM &>(controller);
    PathMeshStage stage;
    c.SetOwner(stage.pItem);
    c.SetParameterString(PM::paramRefModel, L"m");
    c.SetParameterInteger(PM::paramMaterialCount, 2);
    c.SetParameterInteger(PM::paramMeshCount, 2);
    const wchar_t *const cells[] = {L"a", L"b", L"b", L"a"};
    for (int i = 0; i < 4; ++i)
        c.SetParameterString(PM::paramFirstCell + i, cells[i]);
    fuzz_readers::CheckingBuffer buffers[2];
    K3DVertexBufferInterface *pointers[2] = {&buffers[0], &buffers[1]};
    c.Generate(nullptr, nullptr, pointers, 2);
    for (const fuzz_readers::CheckingBuffer &b : buffers) {
        check.Expect(b.m_fault == nullptr, b.m_fault != nullptr ? b.m_fault : "");
        check.Expect(!b.m_bOpen, "a reservation was never ended");
    }
    c.SetOwner(nullptr);
}

SC::Controller *MakeThunderMesh()
{
    auto *p = new K3DThunderMeshController;
    p->SetParameterString(K3DThunderMeshController::paramGenShape, L"curve");
    p->SetParameterInteger(K3DThunderMeshController::paramGenMinCount, 3);
    p->SetParameterReal(K3DThunderMeshController::paramThunderLength, 0.5);
    return p;
}

void StepThunderMesh(SC::Controller &controller, Fuzz::Check &)
{
    auto &c = static_cast<K3DThunderMeshController &>(controller);
    // Bolts spawned along the path and drawn; every reservation is ended
    // (the recording buffer fails the run otherwise).
    for (int i = 0; i < 3; ++i)
        c.Advance(nullptr, nullptr, 16);
    threed_test::RecordingVertexBuffer buffer;
    buffer.m_bReserve = true;
    K3DVertexBufferInterface *pointers[1] = {&buffer};
    c.Generate(nullptr, nullptr, pointers, 1);
    c.LateAdvance(nullptr, 0, 3);
}

const PathControllerCase kPathControllers[] = {
    {"cyclic_instance", &MakeCyclicInstance, K3DCyclicInstanceController::paramPathCurve, &StepCyclicInstance},
    {"cyclic_matrix", &MakeCyclicMatrix, K3DCyclicMatrixController::paramPathCurve, &StepCyclicMatrix},
    {"path_mesh", &MakePathMesh, K3DMeshBezierPathController::paramPathCurve, &StepPathMesh},
    {"thunder_mesh", &MakeThunderMesh, K3DThunderMeshController::paramGenCurve, &StepThunderMesh},
};

uint32_t Word(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// The answer the raw-data setter must give (0: refused), worked out apart.
uint32_t ExpectedAnswer(const Fuzz::Bytes &input)
{
    const uint64_t nSize = input.size();
    if (nSize < 32 || Word(input.data()) != 0x300)
        return 0;
    const uint64_t n = Word(input.data() + 16);
    if (32 + 60 * n > nSize || Word(input.data() + 8) != 60 * n + 16)
        return 0;
    return (uint32_t)(60 * n + 32);
}

Fuzz::Bytes DataOf(SC::Controller &c, int nIndex)
{
    Fuzz::Bytes bytes(c.GetParameterData(nullptr, 0, nIndex));
    if (c.GetParameterData(bytes.data(), (uint32_t)bytes.size(), nIndex) != bytes.size())
        bytes.clear();
    return bytes;
}

Fuzz::Bytes BlockOf(const std::vector<K3DFloatVector> &points)
{
    std::vector<K3DPathNodeBlock::Node> nodes(points.size());
    for (size_t i = 0; i < points.size(); ++i)
        K3DPathCurvePoint::Fill(nodes[i], points[i], points[i], points[i]);
    K3DPathNodeBlock path;
    path.SetNodes((uint32_t)nodes.size(), nodes.data());
    Fuzz::Bytes bytes(k3dGetPathParameterData(path, nullptr, 0));
    k3dGetPathParameterData(path, bytes.data(), (uint32_t)bytes.size());
    return bytes;
}

class PathCurveBlockReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "path curve block"; }
    uint32_t SeedNumber() const override { return 0x3D61; }
    uint32_t ShortCount() const override { return 300; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        auto Add = [&seeds](const char *pszName, const Fuzz::Bytes &bytes) {
            Fuzz::Seed seed = Fuzz::MakeSeed(pszName, bytes);
            for (uint32_t at = 32; at <= bytes.size(); at += 60)
                seed.boundaries.push_back(at);
            seeds.push_back(seed);
        };
        Add("three odd nodes",
            Fuzz::Bytes(path_node_fixtures::kBlock, path_node_fixtures::kBlock + sizeof(path_node_fixtures::kBlock)));
        Add("no nodes", BlockOf({}));
        Add("a square", BlockOf({K3DFloatVector(0, 0, 0), K3DFloatVector(1, 0, 0), K3DFloatVector(1, 1, 0),
                                 K3DFloatVector(0, 1, 0), K3DFloatVector(0, 0, 0)}));
        Add("standing still", BlockOf({K3DFloatVector(2, 2, 2), K3DFloatVector(2, 2, 2)}));
        m_before = BlockOf({K3DFloatVector(-1, 0, 0), K3DFloatVector(0, 5, 0), K3DFloatVector(3, 3, 3)});
    }

    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        const uint32_t nSize = (uint32_t)input.size();
        uint8_t *pCopy = static_cast<uint8_t *>(GuardPageAllocator::AllocateBlock(nSize != 0 ? nSize : 1));
        if (pCopy == nullptr)
            return;
        if (nSize != 0)
            std::memcpy(pCopy, input.data(), nSize);
        const uint32_t nExpected = ExpectedAnswer(input);
        check.Expect(!check.Intact() || nExpected != 0, "a seed is not a whole block");
        KSystem::KString text;
        KSystem::EncodeBase64(text, pCopy, nSize);
        KSystem::KArray<uint8_t> decoded;
        const uint8_t *pTextCount = K3DPathNodeBlock::ValidateText(text.GetTerminatedText(), decoded);
        const uint32_t nTextCount = pTextCount != nullptr ? Word(pTextCount) : 0;

        for (const PathControllerCase &c : kPathControllers) {
            // Raw bytes over a path that was there before.
            SC::Controller *pRaw = c.pfnMake();
            pRaw->SetParameterData(c.nPathIndex, m_before.data(), (uint32_t)m_before.size());
            const std::wstring textBefore = pRaw->GetParameterString(c.nPathIndex);
            const uint32_t nTaken = pRaw->SetParameterData(c.nPathIndex, pCopy, nSize);
            check.Expect(nTaken == nExpected, "a block taken or refused against its words");
            const Fuzz::Bytes after = DataOf(*pRaw, c.nPathIndex);
            if (nTaken == 0) {
                check.Expect(after == m_before, "a refused block changed the path");
                check.Expect(textBefore == pRaw->GetParameterString(c.nPathIndex), "a refused block changed the text");
            } else {
                check.Expect(after.size() == nTaken, "not the nodes the block holds");
                check.Expect(after.size() == nTaken &&
                                 std::memcmp(after.data() + 32, input.data() + 32, nTaken - 32) == 0,
                             "nodes taken other than the block's");
                // The text made of them reads back to the same nodes.
                SC::Controller *pBack = c.pfnMake();
                pBack->SetParameterString(c.nPathIndex, pRaw->GetParameterString(c.nPathIndex));
                check.Expect(DataOf(*pBack, c.nPathIndex) == after, "the rebuilt text reads back otherwise");
                delete pBack;
            }
            c.pfnStep(*pRaw, check);
            delete pRaw;

            // The same bytes as a document's Base64 text.
            SC::Controller *pText = c.pfnMake();
            pText->SetParameterString(c.nPathIndex, text.GetTerminatedText());
            check.Expect(pText->GetParameterData(nullptr, 0, c.nPathIndex) == 60 * nTextCount + 32,
                         "the text's nodes are not the validator's count");
            c.pfnStep(*pText, check);
            delete pText;
        }
        GuardPageAllocator::FreeBlock(pCopy);
    }

private:
    Fuzz::Bytes m_before;
};

Fuzz::Registration<PathCurveBlockReader> s_pathCurveBlock;

} // namespace
