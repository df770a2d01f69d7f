// The structure classes of the class library: a structure class laid out
// from a table of 32-bit fields (integers or single-precision numbers), whose
// "<init>" overloads fill the fields in order from their arguments, and the
// classes Point, Size, Rect, Vector2D, Vector3D and Vector3D4 built on it.
#pragma once

#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

class NSL_EXPORT VNFieldStructureClass : public VNStructuredPointerClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNFieldStructureClass)

public:
    // One field: its name and the context's class index of its type
    // (VNContext::classInt, classLong or classFloat), or, when a class name
    // is given, the class of that name (a nested structure).  A null name
    // ends a table.
    struct Field
    {
        const wchar_t *m_pwszName;
        int m_nClassIndex;
        const wchar_t *m_pwszClassName = nullptr;
    };
    // The tables are static data of the class's file.
    VNFieldStructureClass(VNClass *pMetaclass, const wchar_t *pwszName, const Field *pFields,
                          const ClassLib::MemberRow *pMembers);
    virtual ~VNFieldStructureClass();

    // The null template, the fields in order, then the member rows.
    void DefineMembers(VNContext *pContext) override;

    // "<init>" natives: the structure's 32-bit fields in order from the
    // arguments (missing or inconvertible: 0), as integers or as numbers
    // rounded to single precision.
    static VNObject *InitIntegers(VNContext *pContext, uint32_t nUser, VNObject *pThis, VNObject **ppArguments,
                                  uint32_t nArguments);
    static VNObject *InitNumbers(VNContext *pContext, uint32_t nUser, VNObject *pThis, VNObject **ppArguments,
                                 uint32_t nArguments);

private:
    const Field *m_pFields;
    const ClassLib::MemberRow *m_pMembers;
};

// The makers of the library rows.
VNClass *MakePointClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeSizeClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeRectClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeVector2DClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeVector3DClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeVector3D4Class(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
