// The structure classes of the class library: a structure class laid out
// from a table of fields (integers, bytes or single-precision numbers, with
// optional defaults and array counts) on an optional structure base, whose
// "<init>" overloads fill 32-bit fields in order from their arguments, and
// the classes Point, Size, Rect and Vector2D with their methods (the 3D
// vectors and the other structures have files of their own).
#pragma once

#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

class NSL_EXPORT VNFieldStructureClass : public VNStructuredPointerClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNFieldStructureClass)

public:
    // One field: its name, the context's class index of its type
    // (VNContext::classInt, classLong, classByte or classFloat), its array
    // count (0 a single element), when m_bDefault its default value (an
    // integer of the 64-bit kind for integer types, else a number), and, when
    // a class name is given, the class of that name as its type (a nested
    // structure) in place of the index.  A null name
    // ends a table.
    struct Field
    {
        const wchar_t *m_pwszName;
        int m_nClassIndex;
        uint32_t m_nCount = 0;
        bool m_bDefault = false;
        double m_rDefault = 0;
        const wchar_t *m_pwszClassName = nullptr;
    };
    // The tables are static data of the class's file.  With a base name the
    // class derives from that structure class and takes over its layout.
    VNFieldStructureClass(VNClass *pMetaclass, const wchar_t *pwszName, const Field *pFields,
                          const ClassLib::MemberRow *pMembers, const wchar_t *pwszBase = nullptr);
    virtual ~VNFieldStructureClass();

    // The base structure (defined first when it is not yet), then the
    // members.
    void Define(VNContext *pContext) override;
    // The null template, the fields in order, then the member rows.
    void DefineMembers(VNContext *pContext) override;

    // "<init>" natives: the structure's 32-bit fields in order from the
    // arguments (missing or inconvertible: 0), as integers or as numbers
    // rounded to single precision; the class name is that of the texts of
    // the check of this.
    template <const wchar_t *ClassName>
    static VNObject *InitIntegers(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                  uint32_t nArguments)
    {
        FillFields(pContext, pThis, ppArguments, nArguments, ClassName, false);
        return nullptr;
    }
    template <const wchar_t *ClassName>
    static VNObject *InitNumbers(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                 uint32_t nArguments)
    {
        FillFields(pContext, pThis, ppArguments, nArguments, ClassName, true);
        return nullptr;
    }
    static void FillFields(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments,
                           const wchar_t *pwszClassName, bool bNumbers);

private:
    const Field *m_pFields;
    const ClassLib::MemberRow *m_pMembers;
    const wchar_t *m_pwszBase;
};

// The makers of the library rows.
VNClass *MakePointClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeSizeClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeRectClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeVector2DClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
