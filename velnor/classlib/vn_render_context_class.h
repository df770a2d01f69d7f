// The native class RenderContext: script objects holding an engine render
// context (KovaraGL::K3DRenderContextInterface), with the nested structures
// Light and ShadowMapInfo (the engine's light-table entry and shadow-map
// record).  At script level it extends PaintContext and implements
// RenderBuffer when those classes stand.
//
// The target and shadow-depth images a script hands to a context are kept
// alive by the script object (ContextObject) for as long as the context may
// draw into them: the engine context holds them without a count.
#pragma once

#include "velnor/classlib/vn_structure_classes.h"
#include "velnor/vn_class.h"
#include "velnor/vn_native_object.h"
#include "velnor/vn_virtual_machine.h"

#include <map>
#include <vector>

namespace KovaraGL {
class K3DRenderContextInterface;
} // namespace KovaraGL

namespace Velnor {

class NSL_EXPORT VNRenderContextClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNRenderContextClass)

public:
    // One entry of the light table: 64 bytes.
    class NSL_EXPORT VNLightClass : public VNFieldStructureClass
    {
        NSL_DECLARE_RUNTIME_CLASS(VNLightClass)

    public:
        explicit VNLightClass(VNClass *pMetaclass);
        virtual ~VNLightClass();
    };

    // The view of a shadow-casting light: 120 bytes.
    class NSL_EXPORT VNShadowMapInfoClass : public VNFieldStructureClass
    {
        NSL_DECLARE_RUNTIME_CLASS(VNShadowMapInfoClass)

    public:
        explicit VNShadowMapInfoClass(VNClass *pMetaclass);
        virtual ~VNShadowMapInfoClass();
    };

    // The script object of the class: it keeps a count on the Image script
    // objects whose images the engine context draws into (the multiple
    // targets, the shadow depth per light id).
    class NSL_EXPORT ContextObject : public VNNativeObject
    {
        NSL_DECLARE_RUNTIME_CLASS(ContextObject)

    public:
        ContextObject(KSystem::KObject *pObject, VNClass *pClass);
        ContextObject(const ContextObject &source);
        virtual ~ContextObject();
        ContextObject &operator=(const ContextObject &) = delete;

        void ResetForReuse(VNContext *pContext) override;
        VNObject *Clone(VNContext *pContext) override;
        VNObject *CloneDeep(VNContext *pContext) override;

        // The new set replaces the previous one (each given one count).
        void KeepTargets(const std::vector<VNObject *> &targets);
        // The depth image of the light id (null lets go of it).
        void KeepShadowDepth(int32_t idLight, VNObject *pImage);
        void ReleaseShadowDepths();
        void ReleaseAllImages();

    private:
        std::vector<VNObject *> m_targets;
        std::map<int32_t, VNObject *> m_shadowDepths;
    };

    explicit VNRenderContextClass(VNClass *pMetaclass);
    virtual ~VNRenderContextClass();

    // PaintContext as base and RenderBuffer as interface (each when the
    // machine has it), the members, the defined flag.
    void Define(VNContext *pContext) override;
    // The structures, the constants, the members.
    void DefineMembers(VNContext *pContext) override;
    bool IsNativeOfClass(NSLObject *pObject) override;

    // A new RenderContext script object owning the engine context (deleted
    // when no script object can be made).
    static VNObject *NewOwnedContext(VNContext *pContext, KovaraGL::K3DRenderContextInterface *pRender);
};

VNClass *MakeRenderContextClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
