// The argument sources of the engine's printf engine.
//
// KStringParser::FormatString expands a format with arguments it asks of a
// KStringFormatSupplier one after the other; the script languages supply
// theirs through classes of their own, engine code through
// KStringFormatArgList, which KString::Format fills from C variable
// arguments.
//
// The engine's dialect differs from the C library's, and its texts rely on
// it: '-', '+', ' ' and '#' change nothing (%-5d is right-aligned too), the
// precision changes nothing for integers, %x takes the value as 64 bits
// unsigned (-1 gives sixteen F), reals take the form of KString::SetNumber
// (%f of 3.0 is "3."), %s is never padded or cut, '*' is not supported, and
// an unknown conversion drops the '%' and the unit after it.  In C variable
// arguments 'l' (and 'L') always means a 64-bit integer, %ld included; the
// functions carry no compiler format check for that reason.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"

#include <cstdarg>
#include <cstdint>

namespace KSystem {

// Each call consumes the next argument.
class NSL_EXPORT KStringFormatSupplier
{
    NSL_DECLARE_INTERFACE_CLASS(KStringFormatSupplier)

public:
    virtual int64_t GetInteger() = 0;
    virtual double GetReal() = 0;
    virtual wchar_t GetChar() = 0;
    // A terminated text, which may live in the scratch string; null for
    // none.
    virtual const wchar_t *GetString(KString &strScratch) = 0;

    // Class functions: the record, its name, a kind test true for that
    // record only, and a cast that yields the supplier for a record whose
    // name is the supplier's own name text (the same text, by address).
    const NSLRuntimeClass *GetRuntimeClass() const { return &m_RuntimeClass; }
    const char *GetClassName() const { return m_RuntimeClass.m_pszClassName; }
    bool IsKindOf(const NSLRuntimeClass *pClass) const { return pClass == &m_RuntimeClass; }
    void *DynamicCast(const NSLRuntimeClass *pClass);

protected:
    KStringFormatSupplier() {}
    // Suppliers are not deleted through the interface.
    ~KStringFormatSupplier() {}
};

// A list of integer, real and text arguments handed out in order.
class NSL_EXPORT KStringFormatArgList : public KStringFormatSupplier
{
public:
    struct Argument
    {
        enum : int32_t
        {
            kindInteger = 0,
            kindReal = 1,
            kindText = 2,
        };
        int32_t nKind;
        int64_t nInteger;
        double rReal;
        KString strText;
    };

    KStringFormatArgList();
    ~KStringFormatArgList();
    KStringFormatArgList(const KStringFormatArgList &) = delete;
    KStringFormatArgList &operator=(const KStringFormatArgList &) = delete;

    // Integer: as it is; real: rounded to nearest, ties to even; text: read
    // with AsInteger (radix 10, signs allowed); past the end 0.
    int64_t GetInteger() override;
    double GetReal() override;
    // Integer: its low 16 bits; real: truncated; text: its first unit.
    wchar_t GetChar() override;
    // Integer and real as SetInteger (value, 0, 10) and SetNumber (value, 0)
    // write them, text copied; null past the end.
    const wchar_t *GetString(KString &strScratch) override;

    virtual const NSLRuntimeClass *GetRuntimeClass() const;
    // "KStringFormatArgList".
    virtual const char *GetClassName() const;
    // True for the list's record and the supplier's.
    virtual bool IsKindOf(const NSLRuntimeClass *pClass) const;
    // The list for its own record or a record named
    // "KSystem::KStringFormatSupplier"; null otherwise.
    virtual void *DynamicCast(const NSLRuntimeClass *pClass);

    static const NSLRuntimeClass m_RuntimeClass;

    void AddInteger(int64_t nValue);
    void AddReal(double rValue);
    // An integer argument holding the unit.
    void AddChar(wchar_t c);
    // A copy of the text (null gives an empty text).
    void AddString(const wchar_t *pwszText);
    // One argument per directive of the format, read from the variable
    // arguments: d i o x X an int, or with 'l'/'L' a 64-bit integer; e E f
    // g G a double; c C a 32-bit slot whose low 16 bits are the unit; s S a
    // wide text.  "%%" and other conversions read nothing.
    void SetFormatArgs(const wchar_t *pwszFormat, va_list args);
    // The same for a system-code-page format: %s texts are system-code-page
    // texts, and a %c byte from 0x80 up is converted alone through the
    // system code page ('?' for a byte that is no character by itself).
    void SetFormatArgs(const char *pszFormat, va_list args);

    uint32_t GetCount() const { return m_arrayArguments.GetLength(); }

private:
    // The next argument, null past the end.
    const Argument *Next();
    Argument *Add(int32_t nKind);

    KObjectArray<Argument> m_arrayArguments;
    uint32_t m_nNext;
};

} // namespace KSystem
