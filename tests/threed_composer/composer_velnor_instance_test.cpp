// The script-instance controller over real script structure classes: the
// fields become parameters with the names, help, ranges and selectors of
// their declaration comments; values go into the object's bytes; binding
// again keeps what survives; without a script host only the class name is
// there; an untrusted document binds nothing.
#include <gtest/gtest.h>

#include "tests/support/threed_composer/composer_test_types.h"
#include "tests/support/trace_capture.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composer_velnor_instance.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;
typedef K3DSceneComposer SC;
typedef SC::VelnorInstance Instance;

namespace {

// Spot starts with three 4-byte floats, so "mode" lies at byte 12. Its second enum has a number
// but no name and must not show up as an option. Lamp repeats "power" and "mode" with plain
// declarations, for the test that changes the class.
const wchar_t kScript[] = L"struct Vector3D { float x; float y; float z; }\n"
                          L"struct Spot {\n"
                          L"  /** <name>位置</name><desc>where it stands</desc> */\n"
                          L"  Vector3D pos;\n"
                          L"  /** <selector><enum name=\"off\" num=\"0\"/><enum num=\"3\"/><enum name=\"on\" "
                          L"num=\"5\"/></selector> */\n"
                          L"  int mode;\n"
                          L"  /** <range min=\"1\" max=\"10\"/> */\n"
                          L"  double power;\n"
                          L"}\n"
                          L"struct Lamp { double power; int mode; }\n";

// The order of the members matters: the composer takes the manager's address and the composition
// the composer's, so each is built after what it points to and destroyed before it.
struct ScriptScene
{
    K3DCompositionManager manager;
    SC composer{&manager};
    SC::CompositionInfo info;
    SC::Composition comp{&composer, &info, nullptr, 0};
    nolvix_test::ComposerTestItem *pItem = nullptr;

    // Scripting must be initialized before the script is parsed, and the classes must be known
    // before an instance names one. The checks are EXPECT forms because ASSERT returns from the
    // function, which a constructor does not allow.
    explicit ScriptScene(bool fScripting)
    {
        if (fScripting)
        {
            EXPECT_TRUE(manager.InitializeScripting(nullptr, nullptr, 0));
            EXPECT_NE(nullptr,
                      manager.GetScriptMachine()->ParseScript(manager.GetScriptContext(), kScript, L"spot.vn"));
            EXPECT_FALSE(manager.GetScriptContext()->HasException());
        }
        pItem = new nolvix_test::ComposerTestItem;
        EXPECT_EQ(0, comp.AddChild(&comp, pItem, L"item"));
    }
    // The body runs before the members are destroyed, so scripting is shut down while the
    // composition still exists. It is also called when scripting was never started.
    ~ScriptScene() { manager.ShutdownScripting(); }

    Instance *AddInstance()
    {
        Instance *pInstance = new Instance;
        pItem->AddController(pInstance);
        return pInstance;
    }
};

// Gives an empty vector both when the parameter has no options and when its list is empty.
std::vector<std::wstring> Options(SC::ParameterProperty &p, int nIndex)
{
    KSystem::KObjectArray<KSystem::KString> list;
    std::vector<std::wstring> names;
    if (p.GetParameterOptions(nIndex, list))
        for (uint32_t i = 0; i < list.GetLength(); ++i)
            names.push_back(list.GetAt(i)->GetBuffer());
    return names;
}

// Makes a null text comparable, so that a missing name fails the expectation instead of being
// dereferenced.
std::wstring Text(const wchar_t *pwszText)
{
    return pwszText != nullptr ? pwszText : L"<null>";
}

// The int field "mode" of the structure's bytes.
int32_t ModeInObject(Instance &instance)
{
    // No object, or one that is not a structure, ends in the answer -1, which no test stores in
    // the field.
    auto *pObject = KSystem::TypedCast<Velnor::VNStructuredPointer>(instance.GetScriptObject());
    // Asks for 16 bytes because the field ends there: offset 12 plus 4 bytes. A null answer is
    // handled like a missing object.
    const uint8_t *p = pObject != nullptr ? pObject->GetBoundedAddress(16) : nullptr;
    int32_t n = -1;
    if (p != nullptr)
        std::memcpy(&n, p + 12, 4);
    return n;
}

} // namespace

TEST(ComposerVelnorInstance, StructureFieldsBecomeParameters)
{
    ScriptScene scene(true);
    Instance *pInstance = scene.AddInstance();
    // Before a class is chosen, the class name is the only parameter.
    EXPECT_EQ(1, pInstance->GetParameterCount());
    const std::vector<std::wstring> classes = Options(*pInstance, Instance::paramPrototype);
    EXPECT_NE(classes.end(), std::find(classes.begin(), classes.end(), L"Spot"));
    EXPECT_NE(classes.end(), std::find(classes.begin(), classes.end(), L"Vector3D"));

    pInstance->SetParameterString(Instance::paramPrototype, L"Spot");
    ASSERT_NE(nullptr, pInstance->GetScriptObject());
    EXPECT_EQ(L"Spot", Text(pInstance->GetScriptClassName()));
    // The class name plus the three fields of Spot. The fields are then found by name, so the test
    // does not depend on their order.
    ASSERT_EQ(4, pInstance->GetParameterCount());
    const int nPos = pInstance->FindParameter(L"pos");
    const int nMode = pInstance->FindParameter(L"mode");
    const int nPower = pInstance->FindParameter(L"power");
    // A field of the structure type Vector3D becomes one vector parameter, not three numbers.
    EXPECT_EQ(SC::typeDirection, pInstance->GetParameterType(nPos));
    EXPECT_EQ(L"位置", Text(pInstance->GetParameterDisplayName(nPos)));
    EXPECT_EQ(L"where it stands", Text(pInstance->GetParameterDescription(nPos)));
    EXPECT_EQ(0x1000u, pInstance->GetParameterFlags(nPos));
    // The field is an int in the script, but its selector makes the parameter a text that names
    // one of the options.
    EXPECT_EQ(SC::typeString, pInstance->GetParameterType(nMode));
    EXPECT_EQ(0x100Cu, pInstance->GetParameterFlags(nMode));
    // The enum without a name is left out, so two of the three remain.
    EXPECT_EQ((std::vector<std::wstring>{L"off", L"on"}), Options(*pInstance, nMode));
    EXPECT_EQ(SC::typeReal, pInstance->GetParameterType(nPower));
    EXPECT_EQ(0x1040u, pInstance->GetParameterFlags(nPower));
    double rMin = 0, rMax = 0;
    EXPECT_TRUE(pInstance->GetParameterRange(nPower, rMin, rMax));
    EXPECT_EQ(1.0, rMin);
    EXPECT_EQ(10.0, rMax);
    EXPECT_EQ(L"メンバ変数", Text(pInstance->GetParameterGroupName(1)));

    // The selector stores the option's value and reads back its name; an
    // unknown name writes nothing.
    pInstance->SetParameterString(nMode, L"on");
    // Option "on" has the number 5, and that number is what the object's bytes hold.
    EXPECT_EQ(5, ModeInObject(*pInstance));
    EXPECT_EQ(L"on", Text(pInstance->GetParameterString(nMode)));
    pInstance->SetParameterString(nMode, L"dim");
    EXPECT_EQ(5, ModeInObject(*pInstance));
    pInstance->SetParameterVector(nPos, K3DVector(1, 2, 3));
    K3DVector v;
    pInstance->GetParameterVector(v, nPos);
    EXPECT_EQ(2.0, v.y);
    pInstance->SetParameterReal(nPower, 7.5);
    EXPECT_EQ(7.5, pInstance->GetParameterReal(nPower));
    // Native code reaches the same bytes through the item.
    auto *pData = static_cast<const float *>(Instance::GetScriptObjectData(scene.pItem, L"Spot", 16));
    ASSERT_NE(nullptr, pData);
    EXPECT_EQ(3.0f, pData[2]);
    // The structure does not have 4096 bytes, so the request gives null and not a pointer with too
    // little behind it.
    EXPECT_EQ(nullptr, Instance::GetScriptObjectData(scene.pItem, L"Spot", 4096));
}

// Binding again keeps the values and sequencers of keys that survive; a
// class without them drops theirs.
TEST(ComposerVelnorInstance, RebindingKeepsWhatSurvives)
{
    ScriptScene scene(true);
    Instance *pInstance = scene.AddInstance();
    pInstance->SetParameterString(Instance::paramPrototype, L"Spot");
    const int nPower = pInstance->FindParameter(L"power");
    SC::Sequencer *pSequencer = pInstance->GetOrCreateSequencer(nPower);
    ASSERT_NE(nullptr, pSequencer);
    pInstance->SetParameterReal(nPower, 4.25);
    pInstance->SetParameterString(pInstance->FindParameter(L"mode"), L"on");
    // Binds the same class again, so the values and the sequencer set above have to be carried
    // over by their keys.
    pInstance->AttachComposition(nullptr, static_cast<SC::ItemSerializer *>(scene.pItem), Instance::attachRebind);
    ASSERT_EQ(4, pInstance->GetParameterCount());
    // The index is looked up by name again, as the parameters were rebuilt by the binding.
    EXPECT_EQ(4.25, pInstance->GetParameterReal(pInstance->FindParameter(L"power")));
    EXPECT_NE(nullptr, pInstance->GetSequencer(pInstance->FindParameter(L"power")));
    EXPECT_EQ(L"on", Text(pInstance->GetParameterString(pInstance->FindParameter(L"mode"))));
    // Another mask only runs the base.
    const Velnor::VNObject *pObject = pInstance->GetScriptObject();
    pInstance->AttachComposition(nullptr, static_cast<SC::ItemSerializer *>(scene.pItem), 2);
    // The same pointer shows that the object was not made anew.
    EXPECT_EQ(pObject, pInstance->GetScriptObject());

    // "Lamp" has "power" (a number) and "mode" (a plain integer now): the
    // number keeps its value, the selector's text does not pass to it.
    pInstance->SetParameterString(Instance::paramPrototype, L"Lamp");
    // The class name plus the two fields of Lamp.
    EXPECT_EQ(3, pInstance->GetParameterCount());
    EXPECT_EQ(SC::typeInteger, pInstance->GetParameterType(pInstance->FindParameter(L"mode")));
    EXPECT_EQ(-1, pInstance->FindParameter(L"pos"));
}

// Without a script host the class name is kept and written, and nothing
// else appears; an unknown class binds nothing.
TEST(ComposerVelnorInstance, WithoutAHostOnlyThePrototypeIsThere)
{
    ScriptScene scene(false);
    Instance *pInstance = scene.AddInstance();
    pInstance->SetParameterString(Instance::paramPrototype, L"Spot");
    EXPECT_EQ(1, pInstance->GetParameterCount());
    EXPECT_EQ(nullptr, pInstance->GetScriptObject());
    EXPECT_EQ(L"Spot", Text(pInstance->GetParameterString(Instance::paramPrototype)));
    // The class list comes from the script host, so without one there is nothing to offer.
    EXPECT_TRUE(Options(*pInstance, Instance::paramPrototype).empty());

    // A second scene with scripting shows the other case: the host is there but does not know the
    // class.
    ScriptScene scripted(true);
    Instance *pUnknown = scripted.AddInstance();
    pUnknown->SetParameterString(Instance::paramPrototype, L"Nowhere");
    EXPECT_EQ(1, pUnknown->GetParameterCount());
    EXPECT_EQ(nullptr, pUnknown->GetScriptObject());
}

// A document of untrusted origin binds no script class, and says so once.
TEST(ComposerVelnorInstance, UntrustedDocumentsBindNoClass)
{
    ScriptScene scene(true);
    // The script classes are parsed and known in this scene, so this flag alone stops the binding.
    // It has to be set before the class name is.
    scene.composer.SetTrusted(false);
    Instance *pInstance = scene.AddInstance();
    // Started before the first attempt so that the messages of both attempts would be captured.
    nolvix_test::TraceCapture trace;
    pInstance->SetParameterString(Instance::paramPrototype, L"Spot");
    // A second attempt at binding, which must not repeat the message.
    pInstance->AttachComposition(nullptr, static_cast<SC::ItemSerializer *>(scene.pItem), Instance::attachRebind);
    EXPECT_EQ(nullptr, pInstance->GetScriptObject());
    EXPECT_EQ(1, pInstance->GetParameterCount());
    const std::string &text = trace.Text();
    // Equal first and last positions mean that the message occurs at most once. They are also
    // equal when it is missing, so the next check is needed to prove that it is there.
    EXPECT_EQ(text.find("Spot : "), text.rfind("Spot : ")) << text;
    EXPECT_NE(std::string::npos, text.find("Spot : ")) << text;
}
