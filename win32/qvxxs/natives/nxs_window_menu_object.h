// The window-menu family: WindowMenuObject, a VM object that is itself a
// window menu, its factory and the 7 menu natives.
//
// VM code describes a menu as an array of 40-byte item records (flags,
// value, caption, name, sub-item array and count); the object converts them
// into the engine's 32-byte descriptions and keeps the converted texts for
// as long as the menu stands.  Records come from script memory, so the
// conversion reads only inside the array's own block: a positive count must
// fit there, a negative one ends at a terminator found there; sub-menus
// nest at most maxMenuDepth deep and a whole menu holds at most maxItems
// items.  A description breaking any of these becomes an empty menu.
// The object saves nothing: a restored VM gets it back without a menu.
#pragma once

#include "common/kovaragl/kgl_abstract_window.h"
#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"
#include "win32/kovaragl/window/kgl_window_menu.h"

#include <deque>
#include <memory>
#include <vector>

namespace NXSKovara2 {

class NSL_EXPORT WindowMenuObject : public Object, public KovaraGL::KGLWindowMenu
{
    NSL_DECLARE_RUNTIME_CLASS(WindowMenuObject)

public:
    // One VM item record, 40 bytes, little-endian.
    struct VMMenuItem
    {
        enum : uint32_t
        {
            RecordSize = 40,
            // The first 32 bytes all zero end an array given with a
            // negative count.
            TerminatorBytes = 32,
            offsetFlags = 0,
            offsetValue = 4,
            offsetCaption = 8,
            offsetName = 16,
            offsetSubItems = 24,
            offsetSubCount = 32,
        };
    };

    enum : int
    {
        maxItems = KovaraGL::KGLWindowMenu::maxScannedRecords,
        maxDepth = KovaraGL::KGLWindowMenu::maxMenuDepth,
    };

    WindowMenuObject();
    ~WindowMenuObject() override;

    const wchar_t *GetVMClassName() override;

    // Converts the VM records at the address and builds the menu (a popup
    // menu when asked) from them; an array that breaks the limits builds an
    // empty menu.  0.
    int CreateFromRecords(NXSKovara2Processor::Context *pContext, Address array, int32_t nCount, bool bPopup);
    // The engine descriptions of the last conversion (the top level), and
    // the number of items converted.
    const uint8_t *GetDescriptions() const;
    int GetConvertedCount() const { return m_nTopCount; }

private:
    void ReleaseDescriptions();
    // Appends the converted array to the object's description arrays; false
    // when the records break the limits.  nCount is in-out: a negative count
    // becomes the number of records up to the terminator.
    bool ConvertItems(NXSKovara2Processor::Context *pContext, Address array, int32_t &nCount, int nDepth,
                      std::vector<uint8_t> *&pOut);
    const wchar_t *KeepText(NXSKovara2Processor::Context *pContext, Address address);

    std::vector<std::unique_ptr<std::vector<uint8_t>>> m_descriptions;
    std::deque<KSystem::KString> m_texts;
    std::vector<uint8_t> *m_pTop;
    int m_nTopCount;
    int m_nConverted;
};

} // namespace NXSKovara2
