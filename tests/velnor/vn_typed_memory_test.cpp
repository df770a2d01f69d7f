// Buffers, typed pointers and reference numbers through the values and the
// context's makers: windows, element access, arithmetic, assignment,
// equality, the element types' bytes against a table packed by Python's
// struct, and reference numbers over storage that grows.
#include "typed_memory_fixture.h"

#include <cmath>
#include <cstring>
#include <functional>

namespace VelnorTest {

namespace {

// One expected case of the generated table: the element kind, the value to write, the bytes it
// must leave in the buffer and the two readings it must give back. Doubles travel as 64-bit
// patterns, so a NaN, an infinity or a negative zero keeps its exact bits.
struct ElementRow
{
    int32_t nKind;
    // Chooses which written value counts: non-zero sends nWritten through WriteInteger, zero sends
    // the double in nWrittenBits through WriteNumber.
    int bInteger;
    int64_t nWritten;
    uint64_t nWrittenBits;
    // Only the first GetKindWidth(nKind) bytes are compared, so a one-byte kind is judged by
    // abStored[0] alone.
    uint8_t abStored[8];
    int64_t nReadInteger;
    // Compared bit for bit, unless the pattern is a NaN; then any NaN read back is accepted.
    uint64_t nReadNumberBits;
};

#include "element_type_fixture.inc"

// Copies the bytes instead of casting the pointer, because reading a uint64_t through a double
// pointer breaks the aliasing rules.
double FromBits(uint64_t n)
{
    double r;
    std::memcpy(&r, &n, 8);
    return r;
}

// Comparing bits tells -0.0 from 0.0, which == on doubles would call equal.
uint64_t ToBits(double r)
{
    uint64_t n;
    std::memcpy(&n, &r, 8);
    return n;
}

} // namespace

// Turns outcomes into text, so that a whole scenario can be checked as one string. The helpers
// free the elements and results they obtain; the pointers passed in stay with the caller.
class TypedMemoryValueTest : public TypedMemoryFixture
{
protected:
    // "raised <class>:<message>" for a pending exception (taken), else "".
    std::wstring Raised()
    {
        if (m_pContext->GetException() == nullptr)
            return L"";
        // Class and message are read before the exception is cleared, and clearing it lets the
        // next step of the same scenario start with nothing pending.
        std::wstring str = PendingClass() + L":" + Pending();
        m_pContext->ClearException();
        return str;
    }
    // The window as "offset/length".
    static std::wstring Window(VNTypedArrayPointer *p)
    {
        // Both figures are bytes, not elements: two int32 elements starting at byte 4 give "4/8".
        return std::to_wstring(p->GetOffset()) + L"/" + std::to_wstring(p->GetLength());
    }
    // Element i read through its reference number, as text.
    std::wstring Element(VNTypedArrayPointer *p, uint32_t i)
    {
        // A refused index gives null and leaves its exception pending, so the caller has to
        // collect it with Raised() afterwards. Free is reached with null in that case too.
        VNObject *pElement = p->GetElementAt(m_pContext, i);
        std::wstring str = pElement != nullptr ? TextOf(pElement) : L"null";
        Free(pElement);
        return str;
    }
    // Writes the value (consumed) through element i; the raised text or "".
    std::wstring Store(VNTypedArrayPointer *p, uint32_t i, VNObject *pValue)
    {
        // The returned object is freed unseen; success or refusal is told by the exception text
        // alone.
        Free(p->SetElementAt(m_pContext, i, pValue));
        return Raised();
    }
};

// The behaviours of buffers and typed pointers, one row each: a scenario
// and the text it gives.
TEST_F(TypedMemoryValueTest, BuffersAndPointers)
{
    // The lambdas run in the loop below, not while the table is built. Each one frees what it
    // makes and collects the exceptions it expects, so the rows do not depend on each other.
    struct Row
    {
        const char *pszWhat;
        std::function<std::wstring()> run;
        const wchar_t *pwszExpected;
    } aRows[] = {
        {"a new buffer is zeros and names its length",
         [&] {
             VNArrayBuffer *b = NewBuffer(16);
             uint32_t nNonZero = 0;
             for (uint32_t i = 0; i < 16; i++)
                 nNonZero += b->GetData()[i] != 0;
             // Keeps only the last 8 characters, exactly the length of "16bytes}". The text before
             // them is not checked, but it must be at least 8 characters long in total or substr
             // throws.
             std::wstring t = TextOf(b);
             Free(b);
             return std::to_wstring(nNonZero) + L" " + t.substr(t.size() - 8);
         },
         L"0 16bytes}"},
        {"Uint16Pointer windows over 10 bytes",
         [&] {
             VNArrayBuffer *b = NewBuffer(10);
             std::wstring str;
             // Offset 3 is odd for 2-byte elements, so it raises, yet still gives the window 3/7
             // because length -1 takes the remaining 10 - 3 bytes. Offsets 10 and 12 lie at and
             // past the end and give an empty window at 0, with nothing raised.
             for (uint32_t nOffset : {3u, 10u, 12u})
             {
                 VNTypedArrayPointer *p = Pointer(b, 2, nOffset, -1);
                 str += Window(p) + L" " + Raised() + L";";
                 Free(p);
             }
             Free(b);
             return str;
         },
         L"3/7 Exception:アライメントエラー;0/0 ;0/0 ;"},
        {"indexes outside the window are refused without wrapping",
         [&] {
             VNArrayBuffer *b = NewBuffer(16);
             VNTypedArrayPointer *p = Pointer(b, 5, 0, -1);
             std::wstring str;
             // 16 bytes hold 4 int32 elements, so 4 is the first bad index. The large ones catch
             // 32-bit arithmetic: 0x40000000 * 4 is 2^32, which would wrap to byte 0 and look like
             // element 0.
             for (uint32_t nIndex : {4u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x40000000u})
             {
                 str += Element(p, nIndex);
                 // A statement of its own, since the operands of one + have no fixed order of
                 // evaluation and Raised() must run after Element().
                 str += L" " + Raised() + L";";
             }
             // The last valid element, bytes 12 to 15, shows that the refusals before it did not
             // disturb the pointer.
             str += Element(p, 3);
             Free(p);
             Free(b);
             return str;
         },
         L"null IndexOutOfBoundsException:指標が範囲外です;null IndexOutOfBoundsException:指標が範囲外です;"
         L"null IndexOutOfBoundsException:指標が範囲外です;null IndexOutOfBoundsException:指標が範囲外です;0"},
        {"++ past a one-element window and -- back",
         [&] {
             VNArrayBuffer *b = NewBuffer(8);
             VNTypedArrayPointer *p = Pointer(b, 5, 4, -1);
             std::wstring str = Window(p);
             // Stepping moves the offset and shortens the length by the same 4 bytes, so the end
             // stays at byte 8: 4/4 becomes 8/0. The empty window keeps its offset, which is what
             // lets -- return to 4/4.
             Free(p->OperatorIncrement(m_pContext));
             str += L" " + Window(p) + L" " + std::to_wstring(p->GetElementCount());
             Free(p->OperatorDecrement(m_pContext));
             str += L" " + Window(p) + L" " + std::to_wstring(p->GetElementCount());
             Free(p);
             Free(b);
             return str;
         },
         L"4/4 8/0 0 4/4 1"},
        {"p + n and p - n stay inside the window or give null quietly",
         [&] {
             VNArrayBuffer *b = NewBuffer(16);
             // The window covers bytes 4 to 12 of 16, two elements, leaving one element of buffer
             // free on each side to tell the window's limits from the buffer's.
             VNTypedArrayPointer *p = Pointer(b, 5, 4, 8);
             std::wstring str;
             struct
             {
                 bool bAdd;
                 int64_t n;
             } aMoves[] = {{true, 2}, {true, 3}, {true, -1}, {false, 1}, {false, 2}, {true, 0x40000001LL}};
             // p + 2 may stand at the window's end (12/0), but p + 3 is null though the buffer
             // reaches 16. Adding -1 is refused, while p - 1 steps back before the window to 0/12;
             // p - 2 would start at -4. 0x40000001 * 4 wraps to 4 in 32 bits and would pass for p
             // + 1.
             for (const auto &move : aMoves)
             {
                 VNObject *pN = Int(move.n);
                 VNObject *q = move.bAdd ? p->OperatorAdd(m_pContext, pN) : p->OperatorSub(m_pContext, pN);
                 str += (q != nullptr ? Window(static_cast<VNTypedArrayPointer *>(q)) : L"null") + Raised() + L";";
                 Free(q);
                 Free(pN);
             }
             Free(p);
             Free(b);
             return str;
         },
         L"12/0;null;null;0/12;null;null;"},
        {"a Uint8Pointer adopts an Int32Pointer, an Int16Pointer refuses it",
         [&] {
             VNArrayBuffer *b = NewBuffer(16);
             VNTypedArrayPointer *pInts = Pointer(b, 5, 4, 8);
             VNTypedArrayPointer *pBytes = Pointer(nullptr, 0, 0, -1);
             VNTypedArrayPointer *pShorts = Pointer(nullptr, 3, 0, -1);
             // The assignment replaces kind, class and window together: kind 0 becomes 5, and the
             // 8 bytes count as 2 elements, not 8.
             Free(pBytes->OperatorMove(m_pContext, pInts));
             std::wstring str = std::to_wstring(pBytes->GetKind()) + L" " + Text(pBytes->GetClass()->GetName()) + L" " +
                                Window(pBytes) + L" " + std::to_wstring(pBytes->GetElementCount()) + Raised();
             VNObject *pResult = pShorts->OperatorMove(m_pContext, pInts);
             // The refused assignment must leave its target as it was, so pShorts still reads as
             // null.
             str += L"; " + std::wstring(pResult == nullptr ? L"null " : L"") + Raised() + L" " + TextOf(pShorts);
             // The casts give the braced list a single element type, without which the range loop
             // cannot deduce one.
             for (VNObject *v : {(VNObject *)pInts, (VNObject *)pBytes, (VNObject *)pShorts, (VNObject *)b})
                 Free(v);
             return str;
         },
         L"5 Int32Pointer 4/8 2; null Exception:ポインタ型が一致しません null"},
        {"300 through a uint8 element reads 44",
         [&] {
             VNArrayBuffer *b = NewBuffer(4);
             VNTypedArrayPointer *p = Pointer(b, 0, 0, -1);
             // 300 is 0x12C and only the low byte 0x2C, which is 44, is kept; nothing is raised
             // for the lost bits.
             std::wstring str = Store(p, 1, Int(300));
             str += Element(p, 1);
             Free(p);
             Free(b);
             return str;
         },
         L"44"},
        {"float32 elements read as integers round ties to even",
         [&] {
             VNArrayBuffer *b = NewBuffer(8);
             VNTypedArrayPointer *p = Pointer(b, 7, 0, -1);
             // Both values are exact in float32, so they are true ties: 2.5 goes to 2 and 3.5 to
             // 4. Rounding halves up would give 3 and 4, truncation 2 and 3.
             std::wstring str = Store(p, 0, Num(2.5)) + Store(p, 1, Num(3.5));
             for (uint32_t i = 0; i < 2; i++)
             {
                 VNObject *e = p->GetElementAt(m_pContext, i);
                 int64_t n = 0;
                 e->AsInteger(n);
                 str += std::to_wstring(n) + L" ";
                 Free(e);
             }
             Free(p);
             Free(b);
             return str;
         },
         L"2 4 "},
        {"++ on a float64 element 1.5 stores 2.5 and gives the Number 2.5",
         [&] {
             VNArrayBuffer *b = NewBuffer(8);
             VNTypedArrayPointer *p = Pointer(b, 8, 0, -1);
             std::wstring str = Store(p, 0, Num(1.5));
             VNObject *e = p->GetElementAt(m_pContext, 0);
             VNObject *r = e->OperatorIncrement(m_pContext);
             // The result's type id shows that it is a plain Number and not another reference, and
             // the fresh Element read shows that the new value reached the buffer.
             str += TextOf(r) + L" " + std::to_wstring(r->GetTypeId() == VNObject::typeNumber) + L" " + Element(p, 0);
             Free(r);
             Free(e);
             Free(p);
             Free(b);
             return str;
         },
         L"2.5 1 2.5"},
        {"an integer element / 0 raises, a float element gives infinity",
         [&] {
             VNArrayBuffer *b = NewBuffer(16);
             // The two pointers split one buffer, int32 in bytes 0 to 7 and float64 in bytes 8 to
             // 15, so neither store touches the other's value.
             VNTypedArrayPointer *pInts = Pointer(b, 5, 0, 8);
             VNTypedArrayPointer *pDoubles = Pointer(b, 8, 8, 8);
             std::wstring str = Store(pInts, 0, Int(7)) + Store(pDoubles, 0, Num(1.0));
             VNObject *pZero = Int(0);
             VNObject *e = pInts->GetElementAt(m_pContext, 0);
             VNObject *r = e->OperatorDiv(m_pContext, pZero);
             // Takes the division's exception before the modulo runs, so that each operator is
             // seen to raise its own.
             str += (r == nullptr ? L"null " : L"") + Raised();
             VNObject *pMod = e->OperatorMod(m_pContext, pZero);
             str += (pMod == nullptr ? L" null " : L" ") + Raised();
             Free(e);
             e = pDoubles->GetElementAt(m_pContext, 0);
             r = e->OperatorDiv(m_pContext, pZero);
             double x = 0;
             // The divisor is the integer 0 here as well; the element's type decides the outcome.
             // x > 0 rules out negative infinity.
             str += L"; " + std::to_wstring(r != nullptr && r->AsNumber(x) && std::isinf(x) && x > 0) + Raised();
             for (VNObject *v : {r, e, pZero, (VNObject *)pInts, (VNObject *)pDoubles, (VNObject *)b})
                 Free(v);
             return str;
         },
         L"null Exception:零除算エラー null Exception:零除算エラー; 1"},
        {"typed pointers are equal by buffer, type, offset and length",
         [&] {
             VNArrayBuffer *b = NewBuffer(16);
             VNArrayBuffer *c = NewBuffer(16);
             VNTypedArrayPointer *p = Pointer(b, 5, 4, 8);
             // After an identical twin, the next four each differ from p in one thing only:
             // buffer, type, offset, length. The last has no buffer at all. Hence one 1 and five
             // 0s.
             VNTypedArrayPointer *aOthers[] = {Pointer(b, 5, 4, 8), Pointer(c, 5, 4, 8), Pointer(b, 4, 4, 8),
                                               Pointer(b, 5, 8, 8), Pointer(b, 5, 4, 4), Pointer(nullptr, 5, 0, -1)};
             std::wstring str;
             for (VNTypedArrayPointer *q : aOthers)
             {
                 str += std::to_wstring(p->Equals(q));
                 Free(q);
             }
             VNTypedArrayPointer *pNull = Pointer(nullptr, 5, 0, -1);
             // An untyped null pointer: a typed pointer without a buffer equals both this and a
             // bare nullptr, while p, which has a buffer, does not equal nullptr.
             VNObject *pNullPointer = m_pContext->NewPointer(nullptr, nullptr);
             VNObject *pEqual = pNull->OperatorEqual(m_pContext, nullptr);
             str += L" " + std::to_wstring(pNull->Equals(nullptr)) + std::to_wstring(pNull->Equals(pNullPointer)) +
                    std::to_wstring(p->Equals(nullptr)) + L" " + TextOf(pEqual);
             for (VNObject *v : {(VNObject *)p, (VNObject *)pNull, pNullPointer, pEqual, (VNObject *)b, (VNObject *)c})
                 Free(v);
             return str;
         },
         L"100000 110 true"},
    };
    for (const Row &row : aRows)
    {
        EXPECT_EQ(row.pwszExpected, row.run()) << row.pszWhat;
        // A row must not leave an exception behind; taking it here also keeps it from showing up
        // in the next row.
        EXPECT_EQ(L"", TakePending()) << row.pszWhat;
    }
}

// Each element type written as an integer and as a number at the edges and
// read back, against the bytes and readings Python's struct gives.
TEST_F(TypedMemoryValueTest, ElementTypesMatchStructPacking)
{
    VNArrayBuffer *pBuffer = NewBuffer(16);
    for (const ElementRow &row : c_aElementRows)
    {
        double rWritten = FromBits(row.nWrittenBits);
        std::string strWhat =
            "kind " + std::to_string(row.nKind) +
            (row.bInteger ? " integer " + std::to_string(row.nWritten) : " number " + std::to_string(rWritten));
        // A non-zero filler makes a stray write visible even when the stray bytes are zeros. With
        // the element at offset 4 and at most 8 bytes wide, there is filler on both sides within
        // the 16 bytes.
        std::memset(pBuffer->GetData(), 0xA5, 16);
        // The reference number takes over one reference to its owner, so one is added for it here
        // and the test keeps its own.
        pBuffer->AddRef();
        VNReferenceNumber *pNumber = static_cast<VNReferenceNumber *>(
            m_pContext->NewReferenceNumber(pBuffer->GetData() + 4, row.nKind, pBuffer));
        ASSERT_NE(nullptr, pNumber);
        EXPECT_TRUE(row.bInteger ? pNumber->WriteInteger(row.nWritten) : pNumber->WriteNumber(rWritten));
        uint32_t nWidth = VNTypedArrayPointer::GetKindWidth(row.nKind);
        EXPECT_EQ(0, std::memcmp(row.abStored, pBuffer->GetData() + 4, nWidth)) << strWhat;
        EXPECT_EQ(0xA5, pBuffer->GetData()[4 + nWidth]) << strWhat << ": nothing past the element";
        EXPECT_EQ(0xA5, pBuffer->GetData()[3]) << strWhat;
        int64_t n = 0;
        double r = 0;
        EXPECT_TRUE(pNumber->ReadInteger(n));
        EXPECT_EQ(row.nReadInteger, n) << strWhat;
        EXPECT_TRUE(pNumber->ReadNumber(r));
        double rExpected = FromBits(row.nReadNumberBits);
        // NaN bits are not compared, since a NaN's payload need not survive the conversion between
        // float and double.
        if (std::isnan(rExpected))
            EXPECT_TRUE(std::isnan(r)) << strWhat;
        else
            EXPECT_EQ(row.nReadNumberBits, ToBits(r)) << strWhat << " read " << r;
        // Kinds below 7 hold integers; 7 and 8 are the floating-point ones.
        EXPECT_EQ(row.nKind < 7, pNumber->IsInteger());
        Free(pNumber);
    }
    // Each freed number must have given back its reference, leaving only the one this test holds.
    EXPECT_EQ(1, pBuffer->GetReferenceCount());
    Free(pBuffer);
}

// Reference numbers: conversions, operators and assignment.
TEST_F(TypedMemoryValueTest, ReferenceNumberOperators)
{
    VNArrayBuffer *pBuffer = NewBuffer(16);
    VNTypedArrayPointer *pInts = Pointer(pBuffer, 5, 0, 8);
    VNTypedArrayPointer *pFloats = Pointer(pBuffer, 8, 8, 8);
    Free(pInts->SetElementAt(m_pContext, 0, Int(-7)));
    Free(pFloats->SetElementAt(m_pContext, 0, Num(0.25)));
    // Both read the buffer each time they are used. The cases below share them, so an operator
    // that wrote its result back would spoil the cases after it.
    VNObject *i = pInts->GetElementAt(m_pContext, 0);
    VNObject *f = pFloats->GetElementAt(m_pContext, 0);
    VNObject *pTwo = Int(2);
    VNObject *pHalf = Num(0.5);
    // All results are computed while the table is built. With -7, division and modulo truncate
    // toward zero (-3 and -1), whereas the arithmetic right shift by 2 rounds down (-1.75 gives
    // -2). Multiplying by 0.5 turns the integer into the number -3.5.
    struct
    {
        VNObject *pResult;
        const wchar_t *pwszText;
    } aCases[] = {
        {i->OperatorAdd(m_pContext, pTwo), L"-5"},
        {i->OperatorMul(m_pContext, pHalf), L"-3.5"},
        {i->OperatorDiv(m_pContext, pTwo), L"-3"},
        {i->OperatorMod(m_pContext, pTwo), L"-1"},
        {i->OperatorShiftLeft(m_pContext, pTwo), L"-28"},
        {i->OperatorShiftRightArithmetic(m_pContext, pTwo), L"-2"},
        {i->OperatorBitAnd(m_pContext, pTwo), L"0"},
        {i->OperatorBitNot(m_pContext), L"6"},
        {i->OperatorNegate(m_pContext), L"7"},
        {i->OperatorLessThan(m_pContext, pTwo), L"true"},
        {i->CloneDeep(m_pContext), L"-7"},
        {f->OperatorAdd(m_pContext, pTwo), L"2.25"},
        {f->OperatorGreaterThan(m_pContext, pHalf), L"false"},
        {f->OperatorNegate(m_pContext), L"-0.25"},
    };
    for (const auto &c : aCases)
    {
        EXPECT_EQ(c.pwszText, TextOf(c.pResult));
        Free(c.pResult);
    }
    EXPECT_EQ(L"ReferenceNumber", std::wstring(i->GetScriptClassName()));
    EXPECT_NE(nullptr, i->InstanceOfName(L"ReferenceNumber"));
    EXPECT_TRUE(i->Equals(pTwo) == false && f->Equals(f));

    // A detached reference number refuses assignment; an unreadable value is
    // refused by an attached one.
    VNObject *pDetached = m_pContext->NewReferenceNumber(nullptr, 5, nullptr);
    // With neither address nor owner there is nowhere to write, so assignment raises, unlike the
    // addition below, which only gives null.
    EXPECT_EQ(nullptr, pDetached->OperatorMove(m_pContext, pTwo));
    EXPECT_EQ(L"ヌルポインタへの代入です", TakePending());
    EXPECT_EQ(nullptr, pDetached->OperatorAdd(m_pContext, pTwo)) << "no result, nothing raised";
    EXPECT_EQ(L"", TakePending());
    EXPECT_TRUE(pDetached->Equals(nullptr));
    // An object with no value that can be stored: the target is fine this time, so the message
    // must name the value and not a null pointer.
    VNObject *pObject = new Probe(ClassAt(VNContext::classObject));
    EXPECT_EQ(nullptr, i->OperatorMove(m_pContext, pObject));
    EXPECT_EQ(L"バッファへ書き込めないオブジェクトです", TakePending());
    for (VNObject *v : {i, f, pTwo, pHalf, pDetached, pObject, (VNObject *)pInts, (VNObject *)pFloats})
        Free(v);
    // Two pointers and two reference numbers held the buffer; all four must have let go of it.
    EXPECT_EQ(1, pBuffer->GetReferenceCount());
    Free(pBuffer);
}

// A reference number keeps its buffer and offset, so that it reads and
// writes the right bytes after the buffer's storage grows and moves.
TEST_F(TypedMemoryValueTest, ReferenceNumbersFollowGrowingStorage)
{
    VNArrayBuffer *pBuffer = NewBuffer(8);
    VNTypedArrayPointer *pInts = Pointer(pBuffer, 5, 0, -1);
    Free(pInts->SetElementAt(m_pContext, 1, Int(1234)));
    VNReferenceNumber *pNumber = static_cast<VNReferenceNumber *>(pInts->GetElementAt(m_pContext, 1));
    // Taken before the storage grows. The copy refers to the same element, so it must later show
    // the -5 written through the original.
    VNObject *pCopy = pNumber->Clone(m_pContext);
    // Kept for comparison only; once the buffer has grown, this address must not be read.
    uint8_t *pBefore = pBuffer->GetData();
    // Enough growth that the heap cannot extend the block where it lies.
    VNArrayBuffer *pBlocker = NewBuffer(64);
    ASSERT_EQ(0, pBuffer->Allocate(1 << 20));
    EXPECT_NE(pBefore, pBuffer->GetData()) << "the storage moved";
    int64_t n = 0;
    EXPECT_TRUE(pNumber->ReadInteger(n));
    // Also shows that growing keeps the old contents.
    EXPECT_EQ(1234, n);
    VNObject *pValue = Int(-5);
    Free(pNumber->OperatorMove(m_pContext, pValue));
    int32_t nStored = 0;
    // Reads bytes 4 to 7 directly from the buffer, so the check does not rest on the reference
    // number's own reading.
    std::memcpy(&nStored, pBuffer->GetData() + 4, 4);
    EXPECT_EQ(-5, nStored) << "written into the new storage";
    EXPECT_EQ(L"-5", TextOf(pCopy));

    // Over a buffer covering less than the number, the number is detached.
    ASSERT_EQ(0, pBuffer->Allocate(6));
    EXPECT_FALSE(pNumber->ReadInteger(n));
    EXPECT_EQ(nullptr, pNumber->OperatorMove(m_pContext, pValue));
    EXPECT_EQ(L"ヌルポインタへの代入です", TakePending());

    // Over another owner the address is kept as given.
    int32_t nOutside = 77;
    // The number takes over this reference, so the owner is not freed separately below. nOutside
    // itself is a local and has to outlive the number.
    VNObject *pOwner = new Probe();
    VNReferenceNumber *pOutside =
        static_cast<VNReferenceNumber *>(m_pContext->NewReferenceNumber(&nOutside, 5, pOwner));
    EXPECT_EQ((uint8_t *)&nOutside, pOutside->GetAddress());
    EXPECT_EQ(L"77", TextOf(pOutside));
    for (VNObject *v :
         {(VNObject *)pNumber, pCopy, pValue, (VNObject *)pOutside, (VNObject *)pInts, (VNObject *)pBlocker})
        Free(v);
    EXPECT_EQ(1, pBuffer->GetReferenceCount());
    Free(pBuffer);
}

// The makers: the alignment check still gives the pointer, and structures
// by class name refuse unknown names and classes that are no structure.
TEST_F(TypedMemoryValueTest, Makers)
{
    VNArrayBuffer *pBuffer = NewBuffer(16);
    VNTypedArrayPointer *p = Pointer(pBuffer, 5, 2, -1);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(L"アライメントエラー", TakePending());
    // The length is what remains after the offset, 16 - 2 = 14, and is not cut down to a multiple
    // of 4.
    EXPECT_EQ(L"2/14", Window(p));
    EXPECT_EQ(ClassAt(VNContext::classInt32Pointer), p->GetClass());
    Free(p);

    // AddRef hands back the buffer, so the extra reference passes straight to the number.
    VNObject *pNumber = m_pContext->NewReferenceNumber(pBuffer->GetData(), 3, pBuffer->AddRef());
    EXPECT_EQ(ClassAt(VNContext::classNumber), pNumber->GetClass());
    EXPECT_EQ(VNObject::typeReferenceNumber, pNumber->GetTypeId());
    Free(pNumber);
    // The freed number went into the context's cache and may be handed out by the next call, so
    // nothing of its earlier owner may remain in it.
    EXPECT_NE(0, m_pContext->GetCachedCount(VNObject::typeReferenceNumber));
    VNObject *pReused = m_pContext->NewReferenceNumber(nullptr, 5, nullptr);
    EXPECT_EQ(nullptr, static_cast<VNReferenceNumber *>(pReused)->GetOwner()) << "the old owner was let go";
    EXPECT_EQ(1, pBuffer->GetReferenceCount());
    Free(pReused);

    EXPECT_EQ(nullptr, m_pContext->NewStructure(L"Missing", 1));
    EXPECT_EQ(L"Missing クラスは未定義です", TakePending());
    // This class exists but is not a structure, so it must be refused with a different message
    // from the unknown name.
    EXPECT_EQ(nullptr, m_pContext->NewStructure(L"ArrayBuffer", 1));
    EXPECT_EQ(L"ArrayBuffer は構造体ではありません", TakePending());

    VNStructuredPointerClass *pClass = NewStructure(L"Pair");
    // The fields have to be added before FinishLayout, and the layout finished before an instance
    // is made by name. Only the second field has a default, 9.
    pClass->AddField(m_pContext, L"a", ClassAt(VNContext::classInt), 0, 0, nullptr, 0);
    pClass->AddField(m_pContext, L"b", ClassAt(VNContext::classInt), 0, 0, Int(9), 0);
    pClass->FinishLayout(m_pContext);
    VNStructuredPointer *pPairs = static_cast<VNStructuredPointer *>(m_pContext->NewStructure(L"Pair", 3));
    ASSERT_NE(nullptr, pPairs);
    EXPECT_EQ(pClass, pPairs->GetClass());
    // Three structures of two 4-byte fields: 3 * 8 = 24 bytes.
    EXPECT_EQ(24u, pPairs->GetLength());
    EXPECT_EQ(3u, pPairs->GetElementCount());
    // Byte 20 is 2 * 8 + 4, the second field of the last structure, so the defaults reached the
    // end of the array. Finding 9 in the field's first byte relies on little-endian storage.
    EXPECT_EQ(9, pPairs->GetAddress()[20]) << "filled from the defaults";
    EXPECT_EQ(L"", TakePending());
    Free(pPairs);
    Free(pBuffer);
}

} // namespace VelnorTest
