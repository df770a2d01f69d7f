// The scenario module reader: mutated ".xmlcgl" documents read into the
// module cache, their block index checked against the tree, and run through
// a kernel with the core, variables and message processors (conditions,
// loops, calls, threads, waits, messages, skip tags, menus and flags).  Whatever the bytes, every block's nest text finds its own
// element again, every label points at a "label" child, and the run gives
// back every module count it took.
#include "readers/scenario_walk.h"

#include <string>

namespace {

// Loads a document into a module cache, compares the module's block index with its element tree,
// and then executes the module in a kernel. The index is examined before the run, on the tree as
// it was loaded. Loading, running and releasing share one module pointer and one cache key, and
// the reference count left after the run shows whether the kernel returned what it took. Mutants
// may be refused at loading; unaltered seeds must load, and those with attributed messages must
// also log some.
Fuzz::Bytes BytesOf(const std::string &strText)
{
    return Fuzz::Bytes(strText.begin(), strText.end());
}

// Every block of the element's tree, checked without recursion.
void CheckIndex(CalvoriaGL::CGLModule &module, Fuzz::Check &check)
{
    // Pending elements are kept in a vector, so deep nesting in a mutant costs heap memory instead
    // of call stack. The order of visits does not matter, since each element is checked by itself.
    std::vector<CalvoriaGL::CGLCode *> todo{module.GetCode()};
    while (!todo.empty()) {
        CalvoriaGL::CGLCode *pElement = todo.back();
        todo.pop_back();
        CalvoriaGL::CGLModule::CodeBlock *pBlock = module.FindBlock(pElement);
        // The code element has its block whatever it holds.
        if (pElement->GetChildCount() == 0 && pElement != module.GetCode()) {
            check.Expect(pBlock == nullptr, "a block for an element without children");
            continue;
        }
        // The checks below dereference the block, so the walk has to stop here after reporting.
        if (pBlock == nullptr) {
            check.Fail(Fuzz::kindResult, "an element with children has no block");
            return;
        }
        KSystem::KString strNest = pBlock->FormatNest();
        // Pointers are compared, not tags: a nest text leading to a sibling with the same tag
        // would still be an error.
        check.Expect(module.FindCode(strNest.GetTerminatedText()) == pElement, "a nest text that misses its block");
        for (const auto &label : pBlock->m_mapLabels) {
            // The label's index counts all children of the element, and GetCodeAt can give null
            // for one of them, hence the test before the tag is read.
            CalvoriaGL::CGLCode *pLabel = pElement->GetCodeAt(label.m_nIndex);
            check.Expect(pLabel != nullptr && pLabel->GetTag() == L"label", "a label that is no label element");
        }
        for (uint32_t i = 0; i < pElement->GetChildCount(); ++i) {
            if (CalvoriaGL::CGLCode *pChild = pElement->GetCodeAt(i))
                todo.push_back(pChild);
        }
    }
}

class ScenarioModuleReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "scenario_modules"; }
    uint32_t SeedNumber() const override { return 0x5CE1; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(
            Fuzz::MakeSeed("blocks", BytesOf("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<cglx_script><code>"
                                             "<label id=\"top\"/><msg>text</msg><while><if><x a=\"1\"/><break/></if>"
                                             "<jump label=\"inner\"/><label id=\"inner\"/><y/></while>"
                                             "<jump label=\"end\"/><z/><label id=\"end\"/></code></cglx_script>")));
        // Covers the odd cases of the index: the id "b" occurs twice, one label has no id, and
        // plain words stand between elements. In the chain a, b, c, d the first three have
        // children and need a block, while d has none and must not get one.
        seeds.push_back(Fuzz::MakeSeed(
            "labels", BytesOf("<cglx_script ver=\"1\"><head/><code><label id=\"b\"/><label id=\"a\"/>"
                              "<label id=\"b\"/><label/><a><b><c><d/></c></b></a>words<jump label=\"a\"/>"
                              "</code></cglx_script>")));
        // As written, 1 < 2 keeps the loop going, 2 == 3 skips the first branch, and the elseif
        // calls "sub", which returns into the loop. A changed digit in one of these conditions
        // sends the run down another branch. The less-than sign has to be escaped inside an
        // attribute.
        seeds.push_back(Fuzz::MakeSeed(
            "control", BytesOf("<cglx_script><code><permit_skip flags=\"time|event\"/><while cond=\"1 &lt; 2\">"
                               "<if cond=\"2 == 3\"><nop/></if><elseif cond=\"1\"><call label=\"sub\"/></elseif>"
                               "<else><break/></else><wait time=\"20\"/><continue/></while>"
                               "<thread name=\"t\"><start_timer/><wait_timer time=\"40\"/><fwait/></thread>"
                               "<wait_for timeout=\"30\" cond=\"0\"/><terminate name=\"t\"/><return/>"
                               "<label id=\"sub\"/><trace text=\"%(1+2)%%\"/><eval src=\"1;\"/><return/>"
                               "</code></cglx_script>")));
        seeds.push_back(Fuzz::MakeSeed(
            "messages",
            BytesOf("<cglx_script><code><msg_show_window show='1' time='50'/><msg_set_face face='f'/>"
                    "<msg index='3' char_idx='1' face='a' name='n' voices='v1|v2' text='one' timeout='40'/>"
                    "<msg add_msg='1' char_id='a' text_en='two' fadeout='30' keep_voice='1'/><msg_pause index='4'/>"
                    "<msg_sync timeout='50'/><msg_clear_face/><msg_clear/><msg_window_id id='side'/>"
                    "<msg text='%(1+1)' async='1'/><msg_window_id/><disable_skip sys='message|time' "
                    "click='all' button='auto|skip'/><keep_skip flags='message'/><msg text='k' keep_msg='1'/>"
                    "<enable_skip sys='all' click='all' button='all'/><scene_skip jump='end'/>"
                    "<begin_selector timeout='100' result_target='this.g.r'/><add_menu_item text='A' "
                    "jump='end' value='2'/><add_menu_item text='B' cond='0'/><add_menu_item text='C' "
                    "msg_index='3'/><end_selector/><scene_skip/><label id='end'/><label id='x'/>"
                    "<add_deed var='d'/><init_sflag var='f' expr='1'/><set_sflag var='f' expr='2'/>"
                    "<add_sflag var='f' expr='3'/><msg_show_window show='0' time='20'/></code></cglx_script>")));
        // Layer "i" is created inside "a" and later looked up by the path "a.i", so the lookup
        // depends on the earlier parent attribute.
        seeds.push_back(Fuzz::MakeSeed(
            "graphics",
            BytesOf("<cglx_script><code><screen_init screen='1' priority='2' style='buf'/><screen_select screen='0'/>"
                    "<layer_create class='layer' id='a' style='buf' x='3' tr='10' priority='1' visible='1'/>"
                    "<layer_create class='image' id='i' layer='a' file='none'/><layer_create class='movie' id='m' "
                    "file='none'/><layer_image layer='a' file='p' fade='20'/><layer_parameter layer='a' dx='2' "
                    "sx='2' rz='0.5' fp='3'/><layer_pre_move layer='a'/><layer_add_move layer='a' x='40' "
                    "time='30' v0='0'/><layer_add_move layer='a' y='9' time='20'/><layer_start_move layer='a' "
                    "loop='turn'/><layer_wait_move layer='a' all_layer='1'/><layer_flush_move layer='a' "
                    "all_move='1' all_layer='1'/><layer_pre_move layer='a' offset='1'/><layer_add_move "
                    "layer='a' x='5'/><layer_start_move layer='a' offset='1'/><layer_add_filter layer='a' "
                    "filter='tone_curve' tone_file='t'/><layer_add_filter layer='a' filter='shading_off' "
                    "over_color='FF00FF' transition='1'/><layer_add_filter layer='a' filter='alpha_mask' "
                    "alpha_coef='128'/><layer_clear_filter layer='a'/><layer_operate layer='m' operate='movie_play' "
                    "loop='1'/><layer_operate layer='m' operate='movie_wait'/><layer_operate layer='m' "
                    "operate='movie_stop'/><layer_freeze layer='a'/><layer_defrost layer='a'/><layer_exist "
                    "layer='a.i' result='this.g.e'/><layer_delete layer='a'/><screen_clone screen='2' "
                    "src_screen='0'/><screen_swap screen='3' src_screen='2'/><screen_delete screen='1'/>"
                    "</code></cglx_script>")));
        // FF FE is the little-endian byte order mark. Each ASCII character then becomes its code
        // and a zero byte, so 'c' gives 63 00. BytesOf copies by iterators, so the zeros do not
        // cut the text short.
        std::string strUtf16 = "\xFF\xFE";
        for (char c : std::string("<cglx_script><code><a><b/></a><label id=\"x\"/></code></cglx_script>")) {
            strUtf16.push_back(c);
            strUtf16.push_back(0);
        }
        seeds.push_back(Fuzz::MakeSeed("utf16", BytesOf(strUtf16)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        Fuzz::CacheOnlyManager manager;
        Fuzz::InputFile file(input);
        // The returned module carries a count that belongs to this method until ReleaseModule
        // below.
        CalvoriaGL::CGLModule *pModule = manager.LoadModuleFrom(&file, L"fuzz.xmlcgl");
        if (pModule == nullptr) {
            check.Expect(!check.Intact(), "a seed that does not load");
            return;
        }
        CheckIndex(*pModule, check);
        // The name must be the key used for loading, since the kernel finds the module through the
        // cache.
        const size_t nLogged = Fuzz::RunThroughKernel(manager, L"fuzz.xmlcgl", 1000);
        const std::string strInput(input.begin(), input.end());
        // The space in "<msg " matters. It matches messages with attributes, as in the "messages"
        // seed, but neither the bare <msg> of "blocks" nor tags such as <msg_clear/>. Mutants are
        // exempt, as their messages may never be reached.
        check.Expect(!check.Intact() || strInput.find("<msg ") == std::string::npos || nLogged != 0,
                     "a seed's messages were not shown");
        // The one count left is the one taken by loading, so this has to be checked before the
        // release. A higher number means a frame kept its module, a lower one that it was given
        // back twice.
        check.Expect(pModule->GetRefCount() == 1, "the run kept or lost module counts");
        manager.ReleaseModule(pModule);
    }
};

Fuzz::Registration<ScenarioModuleReader> s_scenarioModules;

} // namespace
