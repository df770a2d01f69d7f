// The engine's printf engine: the directive syntax, the argument list with
// its prescan of C variable arguments, KStringParser::FormatString and
// KString::Format.
#include "common/kovara/ksys_string_format.h"

#include "base/nsl_processor.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_system_code_page.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>

namespace KSystem {

NSL_IMPLEMENT_INTERFACE_CLASS(KSystem::KStringFormatSupplier)

const NSLRuntimeClass KStringFormatArgList::m_RuntimeClass = {
    "KStringFormatArgList", &KStringFormatSupplier::m_RuntimeClass, nullptr};

namespace {

// Widths and precisions stop growing here, so that a hostile format cannot
// ask for gigabytes of padding.
const int kMaxFieldWidth = 0x10000;

const double kTwoTo63 = 9223372036854775808.0;

// One directive after its '%'.
struct Directive
{
    bool fZero = false;
    int nWidth = 0;
    int nPrecision = 0;
    bool fLong = false;
    // The conversion character; 0 when the format ended first.
    unsigned int chConversion = 0;
};

template <class Char> inline unsigned int UnitOf(Char c)
{
    return sizeof(Char) == 1 ? (unsigned int)(uint8_t)c : (unsigned int)(uint16_t)c;
}

inline bool IsFlag(unsigned int c)
{
    return c == '-' || c == '+' || c == ' ' || c == '0' || c == '#';
}

inline void AddDigit(int &nValue, unsigned int c)
{
    nValue = nValue * 10 + (int)(c - '0');
    if (nValue > kMaxFieldWidth)
        nValue = kMaxFieldWidth;
}

// Reads flags, width, precision, length characters and the conversion from
// index i (the first unit after the '%'); returns the index after them.
template <class Char> uint32_t ReadDirective(const Char *p, uint32_t n, uint32_t i, Directive &d)
{
    while (i < n && IsFlag(UnitOf(p[i])))
    {
        if (UnitOf(p[i]) == '0')
            d.fZero = true;
        ++i;
    }
    while (i < n && UnitOf(p[i]) >= '0' && UnitOf(p[i]) <= '9')
        AddDigit(d.nWidth, UnitOf(p[i++]));
    if (i < n && UnitOf(p[i]) == '.')
    {
        ++i;
        while (i < n && UnitOf(p[i]) >= '0' && UnitOf(p[i]) <= '9')
            AddDigit(d.nPrecision, UnitOf(p[i++]));
    }
    while (i < n && (UnitOf(p[i]) == 'l' || UnitOf(p[i]) == 'L' || UnitOf(p[i]) == 'h'))
    {
        if (UnitOf(p[i]) != 'h')
            d.fLong = true;
        ++i;
    }
    if (i < n)
        d.chConversion = UnitOf(p[i++]);
    return i;
}

enum class ConversionKind
{
    Integer,
    Real,
    Char,
    Text,
    None,
};

ConversionKind KindOf(unsigned int c)
{
    switch (c)
    {
    case 'd':
    case 'i':
    case 'o':
    case 'x':
    case 'X':
        return ConversionKind::Integer;
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
        return ConversionKind::Real;
    case 'c':
    case 'C':
        return ConversionKind::Char;
    case 's':
    case 'S':
        return ConversionKind::Text;
    default:
        return ConversionKind::None;
    }
}

// Moves index i to the next directive that reads an argument and returns
// its kind, with the directive in d and i behind it; None at the end of the
// format.  The prescan and the in-place reader both walk a format this way,
// so both read the same arguments in the same order.
template <class Char> ConversionKind NextArgumentDirective(const Char *p, uint32_t n, uint32_t &i, Directive &d)
{
    while (i < n)
    {
        if (UnitOf(p[i]) != '%')
        {
            ++i;
            continue;
        }
        if (i + 1 < n && UnitOf(p[i + 1]) == '%')
        {
            i += 2;
            continue;
        }
        d = Directive();
        i = ReadDirective(p, n, i + 1, d);
        const ConversionKind kind = KindOf(d.chConversion);
        if (kind != ConversionKind::None)
            return kind;
    }
    return ConversionKind::None;
}

// One C variable argument as a directive of kind k reads it.
template <class Char> struct RawArgument
{
    int64_t nInteger = 0;
    double rReal = 0;
    unsigned int nSlot = 0;
    const Char *pText = nullptr;
};

template <class Char> RawArgument<Char> ReadArgument(ConversionKind kind, const Directive &d, va_list &args)
{
    RawArgument<Char> a;
    switch (kind)
    {
    case ConversionKind::Integer:
        a.nInteger = d.fLong ? va_arg(args, long long) : va_arg(args, int);
        break;
    case ConversionKind::Real:
        a.rReal = va_arg(args, double);
        break;
    case ConversionKind::Char:
        a.nSlot = va_arg(args, unsigned int);
        break;
    case ConversionKind::Text:
        a.pText = va_arg(args, const Char *);
        break;
    case ConversionKind::None:
        break;
    }
    return a;
}

// The prescan of both forms: one argument per directive, read in order.
template <class Char, class AddChar, class AddText>
void Prescan(KStringFormatArgList &list, const Char *pFormat, va_list args, AddChar addChar, AddText addText)
{
    const uint32_t n = (uint32_t)std::char_traits<Char>::length(pFormat);
    uint32_t i = 0;
    Directive d;
    for (ConversionKind kind; (kind = NextArgumentDirective(pFormat, n, i, d)) != ConversionKind::None;)
    {
        const RawArgument<Char> a = ReadArgument<Char>(kind, d, args);
        switch (kind)
        {
        case ConversionKind::Integer:
            list.AddInteger(a.nInteger);
            break;
        case ConversionKind::Real:
            list.AddReal(a.rReal);
            break;
        case ConversionKind::Char:
            addChar(a.nSlot);
            break;
        case ConversionKind::Text:
            addText(a.pText);
            break;
        case ConversionKind::None:
            break;
        }
    }
}

// An argument as the getters see it: the list's records and the values the
// in-place reader takes from the variable arguments.
struct ArgumentValue
{
    int32_t nKind;
    int64_t nInteger;
    double rReal;
    const wchar_t *pwszText;
};

const KString &TextOf(const KStringFormatArgList::Argument &a)
{
    return a.strText;
}

KString TextOf(const ArgumentValue &v)
{
    return KString(v.pwszText != nullptr ? v.pwszText : L"");
}

// The list hands out a copy of its text in the scratch string; the reader
// hands out the caller's own text, which outlives the formatting.
const wchar_t *TextInto(const KStringFormatArgList::Argument &a, KString &strScratch)
{
    strScratch = a.strText;
    return strScratch.GetBuffer();
}

const wchar_t *TextInto(const ArgumentValue &v, KString &)
{
    return v.pwszText != nullptr ? v.pwszText : L"";
}

// The four getters' conversions of one argument; null is past the end.
template <class Record> int64_t IntegerOf(const Record *p)
{
    if (p == nullptr)
        return 0;
    switch (p->nKind)
    {
    case KStringFormatArgList::Argument::kindInteger:
        return p->nInteger;
    case KStringFormatArgList::Argument::kindReal: {
        // Nearest, ties to even (the default rounding mode); out of range
        // saturates.
        const double r = std::nearbyint(p->rReal);
        if (std::isnan(r))
            return 0;
        if (r >= kTwoTo63)
            return INT64_MAX;
        if (r < -kTwoTo63)
            return INT64_MIN;
        return (int64_t)r;
    }
    case KStringFormatArgList::Argument::kindText:
        return TextOf(*p).AsInteger(10, true);
    default:
        return 0;
    }
}

template <class Record> double RealOf(const Record *p)
{
    if (p == nullptr)
        return 0;
    switch (p->nKind)
    {
    case KStringFormatArgList::Argument::kindInteger:
        return (double)p->nInteger;
    case KStringFormatArgList::Argument::kindReal:
        return p->rReal;
    case KStringFormatArgList::Argument::kindText:
        return TextOf(*p).AsNumber();
    default:
        return 0;
    }
}

template <class Record> wchar_t CharOf(const Record *p)
{
    if (p == nullptr)
        return 0;
    switch (p->nKind)
    {
    case KStringFormatArgList::Argument::kindInteger:
        return (wchar_t)(p->nInteger & 0xFFFF);
    case KStringFormatArgList::Argument::kindReal: {
        const double r = std::trunc(p->rReal);
        if (!(r > -kTwoTo63 && r < kTwoTo63))
            return 0;
        return (wchar_t)((int64_t)r & 0xFFFF);
    }
    case KStringFormatArgList::Argument::kindText:
        return TextOf(*p).CharCodeAt(0);
    default:
        return 0;
    }
}

template <class Record> const wchar_t *StringOf(const Record *p, KString &strScratch)
{
    if (p == nullptr)
        return nullptr;
    switch (p->nKind)
    {
    case KStringFormatArgList::Argument::kindInteger:
        strScratch.SetInteger(p->nInteger, 0, 10);
        return strScratch.GetBuffer();
    case KStringFormatArgList::Argument::kindReal:
        strScratch.SetNumber(p->rReal, 0);
        return strScratch.GetBuffer();
    case KStringFormatArgList::Argument::kindText:
        return TextInto(*p, strScratch);
    default:
        return nullptr;
    }
}

// KString::Format's supplier: reads the C variable arguments of a wide
// format in place as FormatString asks for them.  It hands out what a
// KStringFormatArgList filled by SetFormatArgs would, argument for argument,
// without building the list: no record and no text copy per argument.
class VariableArgumentReader final : public KStringFormatSupplier
{
public:
    VariableArgumentReader(const wchar_t *pwszFormat, va_list args)
        : m_pwszFormat(pwszFormat), m_nFormat((uint32_t)KString::TextLength(pwszFormat))
    {
        va_copy(m_args, args);
    }
    ~VariableArgumentReader() { va_end(m_args); }
    VariableArgumentReader(const VariableArgumentReader &) = delete;
    VariableArgumentReader &operator=(const VariableArgumentReader &) = delete;

    int64_t GetInteger() override
    {
        ArgumentValue v;
        return IntegerOf(Next(v));
    }
    double GetReal() override
    {
        ArgumentValue v;
        return RealOf(Next(v));
    }
    wchar_t GetChar() override
    {
        ArgumentValue v;
        return CharOf(Next(v));
    }
    const wchar_t *GetString(KString &strScratch) override
    {
        ArgumentValue v;
        return StringOf(Next(v), strScratch);
    }

private:
    // The next argument in v, null past the end.
    const ArgumentValue *Next(ArgumentValue &v)
    {
        Directive d;
        const ConversionKind kind = NextArgumentDirective(m_pwszFormat, m_nFormat, m_nIndex, d);
        if (kind == ConversionKind::None)
            return nullptr;
        const RawArgument<wchar_t> a = ReadArgument<wchar_t>(kind, d, m_args);
        v.nInteger = a.nInteger;
        v.rReal = a.rReal;
        v.pwszText = a.pText;
        switch (kind)
        {
        case ConversionKind::Real:
            v.nKind = KStringFormatArgList::Argument::kindReal;
            break;
        case ConversionKind::Text:
            v.nKind = KStringFormatArgList::Argument::kindText;
            break;
        case ConversionKind::Char:
            // A unit is an integer argument holding its value.
            v.nInteger = (uint16_t)(a.nSlot & 0xFFFF);
            v.nKind = KStringFormatArgList::Argument::kindInteger;
            break;
        default:
            v.nKind = KStringFormatArgList::Argument::kindInteger;
            break;
        }
        return &v;
    }

    const wchar_t *m_pwszFormat;
    uint32_t m_nFormat;
    uint32_t m_nIndex = 0;
    va_list m_args;
};

// The text being built: short texts stay in the object itself, longer ones
// move to an array that grows by the array rule, not unit by unit.
class Output
{
public:
    void Append(const wchar_t *pUnits, uint32_t n)
    {
        if (pUnits == nullptr || n == 0)
            return;
        if (m_heap.GetBuffer() == nullptr && m_nInline + n <= kInline)
        {
            nslMoveMemory(m_szInline + m_nInline, pUnits, n * sizeof(wchar_t));
            m_nInline += n;
            return;
        }
        if (m_heap.GetBuffer() == nullptr)
        {
            // Move to the array; with no room the text keeps what fitted.
            if (m_heap.Resize(m_nInline) != 0)
                return;
            if (m_nInline != 0)
                nslMoveMemory(m_heap.GetBuffer(), m_szInline, m_nInline * sizeof(wchar_t));
        }
        const uint32_t nAt = m_heap.GetLength();
        if ((uint64_t)nAt + n >= 0x7FFFFFF0u || m_heap.Resize(nAt + n) != 0)
            return;
        nslMoveMemory(m_heap.GetBuffer() + nAt, pUnits, n * sizeof(wchar_t));
    }
    void AppendText(const wchar_t *pwszText)
    {
        if (pwszText != nullptr)
            Append(pwszText, (uint32_t)KString::TextLength(pwszText));
    }
    void AppendChar(wchar_t c) { Append(&c, 1); }
    // Spaces before a number until it has nWidth units.
    void AppendRightAligned(const KString &strNumber, int nWidth)
    {
        for (int i = (int)strNumber.GetLength(); i < nWidth; ++i)
            AppendChar(L' ');
        Append(strNumber.GetBuffer(), strNumber.GetLength());
    }
    void CopyTo(KString &strOut) const
    {
        const bool fHeap = m_heap.GetBuffer() != nullptr;
        const uint32_t n = fHeap ? m_heap.GetLength() : m_nInline;
        if (n == 0)
            strOut.FreeString();
        else
            strOut.InitString(fHeap ? m_heap.GetBuffer() : m_szInline, (int)n);
    }

private:
    static const uint32_t kInline = 256;
    wchar_t m_szInline[kInline];
    uint32_t m_nInline = 0;
    KArray<wchar_t> m_heap;
};

} // namespace

// KStringFormatSupplier --------------------------------------------------------

void *KStringFormatSupplier::DynamicCast(const NSLRuntimeClass *pClass)
{
    return pClass != nullptr && pClass->m_pszClassName == m_RuntimeClass.m_pszClassName ? this
                                                                                        : nullptr;
}

// KStringFormatArgList ---------------------------------------------------------

KStringFormatArgList::KStringFormatArgList() : m_nNext(0) {}

KStringFormatArgList::~KStringFormatArgList() {}

const NSLRuntimeClass *KStringFormatArgList::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *KStringFormatArgList::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

bool KStringFormatArgList::IsKindOf(const NSLRuntimeClass *pClass) const
{
    return pClass != nullptr &&
           (pClass == &m_RuntimeClass || pClass == &KStringFormatSupplier::m_RuntimeClass);
}

void *KStringFormatArgList::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (pClass == nullptr)
        return nullptr;
    if (pClass == &m_RuntimeClass ||
        (pClass->m_pszClassName != nullptr &&
         std::strcmp(pClass->m_pszClassName, KStringFormatSupplier::m_RuntimeClass.m_pszClassName) == 0))
        return this;
    return nullptr;
}

KStringFormatArgList::Argument *KStringFormatArgList::Add(int32_t nKind)
{
    Argument *pArgument = new (std::nothrow) Argument();
    if (pArgument == nullptr)
        return nullptr;
    pArgument->nKind = nKind;
    pArgument->nInteger = 0;
    pArgument->rReal = 0;
    if (m_arrayArguments.Add(pArgument) < 0)
    {
        delete pArgument;
        return nullptr;
    }
    return pArgument;
}

void KStringFormatArgList::AddInteger(int64_t nValue)
{
    if (Argument *p = Add(Argument::kindInteger))
        p->nInteger = nValue;
}

void KStringFormatArgList::AddReal(double rValue)
{
    if (Argument *p = Add(Argument::kindReal))
        p->rReal = rValue;
}

void KStringFormatArgList::AddChar(wchar_t c)
{
    AddInteger((uint16_t)c);
}

void KStringFormatArgList::AddString(const wchar_t *pwszText)
{
    if (Argument *p = Add(Argument::kindText))
        p->strText.InitString(pwszText != nullptr ? pwszText : L"");
}

void KStringFormatArgList::SetFormatArgs(const wchar_t *pwszFormat, va_list args)
{
    if (pwszFormat == nullptr)
        return;
    Prescan(
        *this, pwszFormat, args, [this](unsigned int slot) { AddChar((wchar_t)(slot & 0xFFFF)); },
        [this](const wchar_t *pwszText) { AddString(pwszText); });
}

void KStringFormatArgList::SetFormatArgs(const char *pszFormat, va_list args)
{
    if (pszFormat == nullptr)
        return;
    Prescan(
        *this, pszFormat, args,
        [this](unsigned int slot) { AddChar(SystemCodePage::UnitOfByte((uint8_t)(slot & 0xFF))); },
        [this](const char *pszText) {
            if (Argument *p = Add(Argument::kindText))
                p->strText.SetMultiByte(pszText != nullptr ? pszText : "");
        });
}

const KStringFormatArgList::Argument *KStringFormatArgList::Next()
{
    if (m_nNext >= m_arrayArguments.GetLength())
        return nullptr;
    return m_arrayArguments.GetAt(m_nNext++);
}

int64_t KStringFormatArgList::GetInteger()
{
    return IntegerOf(Next());
}

double KStringFormatArgList::GetReal()
{
    return RealOf(Next());
}

wchar_t KStringFormatArgList::GetChar()
{
    return CharOf(Next());
}

const wchar_t *KStringFormatArgList::GetString(KString &strScratch)
{
    return StringOf(Next(), strScratch);
}

// KStringParser::FormatString ---------------------------------------------------

void KStringParser::FormatString(KString &strOut, KStringFormatSupplier &supplier)
{
    // The text is built aside and handed to strOut at the end, so strOut
    // may be the parser's own text.
    Output out;
    const wchar_t *pData = Data();
    const uint32_t nSize = Size();
    m_nIndex = 0;
    m_nMark = 0;
    KString strNumber;
    KString strScratch;
    while (m_nIndex < nSize)
    {
        if (pData[m_nIndex] != L'%')
        {
            ++m_nIndex;
            continue;
        }
        out.Append(pData + m_nMark, m_nIndex - m_nMark);
        ++m_nIndex;
        if (m_nIndex >= nSize)
        {
            // A lone '%' at the end is dropped.
            m_nMark = m_nIndex;
            break;
        }
        const wchar_t chFirst = pData[m_nIndex++];
        m_nMark = m_nIndex;
        if (chFirst == L'%')
        {
            out.AppendChar(L'%');
            continue;
        }

        Directive d;
        m_nIndex = ReadDirective(pData, nSize, m_nIndex - 1, d);
        switch (d.chConversion)
        {
        case 'd':
        case 'i':
        case 'o': {
            const int nRadix = d.chConversion == 'o' ? 8 : 10;
            strNumber.SetInteger(supplier.GetInteger(), d.fZero ? d.nWidth : 0, nRadix);
            out.AppendRightAligned(strNumber, d.fZero ? 0 : d.nWidth);
            break;
        }
        case 'x':
        case 'X':
            strNumber.SetHex((uint64_t)supplier.GetInteger(), d.fZero ? d.nWidth : 0);
            out.AppendRightAligned(strNumber, d.fZero ? 0 : d.nWidth);
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G':
            strNumber.SetNumber(supplier.GetReal(), d.nPrecision);
            out.AppendRightAligned(strNumber, d.nWidth);
            break;
        case 'c':
        case 'C':
            out.AppendChar(supplier.GetChar());
            break;
        case 's':
        case 'S':
            out.AppendText(supplier.GetString(strScratch));
            break;
        default:
            // The '%' and the unit after it are dropped, the rest kept.
            out.Append(pData + m_nMark, m_nIndex - m_nMark);
            break;
        }
        m_nMark = m_nIndex;
    }
    if (m_nMark < nSize)
        out.Append(pData + m_nMark, nSize - m_nMark);
    m_nMark = m_nIndex;
    out.CopyTo(strOut);
}

// KString::Format ------------------------------------------------------------------

const wchar_t *KString::Format(const wchar_t *pwszFormat, ...)
{
    va_list args;
    va_start(args, pwszFormat);
    const wchar_t *pResult = FormatV(pwszFormat, args);
    va_end(args);
    return pResult;
}

const wchar_t *KString::FormatV(const wchar_t *pwszFormat, va_list args)
{
    if (pwszFormat == nullptr)
        return nullptr;
    VariableArgumentReader arguments(pwszFormat, args);
    // The format is read in place: the result, built aside, replaces this
    // string's text only at the end, so the format may be that text.
    KStringParser parser;
    parser.AttachString(pwszFormat);
    parser.FormatString(*this, arguments);
    // An empty result is still a terminated text.
    if (m_pBuffer == nullptr)
        InitString(L"", 0);
    return m_pBuffer;
}

} // namespace KSystem
