// The plain script class LetteringContext (how the letterer lays letters
// out) and its conversions to and from the engine's lettering context.
#pragma once

#include "common/kovara/ksys_string.h"
#include "velnor/vn_class.h"
#include "velnor/vn_virtual_machine.h"

namespace KovaraGL {
struct KGLLetteringContext;
} // namespace KovaraGL

namespace Velnor {

class NSL_EXPORT VNLetteringContextClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNLetteringContextClass)

public:
    explicit VNLetteringContextClass(VNClass *pMetaclass);
    virtual ~VNLetteringContextClass();

    // The template: a new Rect, then the initial values of a freshly
    // initialised engine context.
    void DefineMembers(VNContext *pContext) override;

    // The record into the object's members: rectWritable (when present) as
    // x, y, w, h, then the eleven others.
    static void WriteLetteringContext(VNContext *pContext, VNObject *pObject,
                                      const KovaraGL::KGLLetteringContext &context);
    // The object's members into the record, each missing or inconvertible
    // one keeping the record's value; a missing w or h keeps that edge.  The
    // prohibition text read goes into strProhibition, to which the record
    // then points.
    static void ReadLetteringContext(VNContext *pContext, VNObject *pObject, KovaraGL::KGLLetteringContext &context,
                                     KSystem::KString &strProhibition);
};

VNClass *MakeLetteringContextClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
