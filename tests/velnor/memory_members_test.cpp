// The script members of ArrayBuffer, the pointer classes and Structure
// called from expression snippets: constructors and their limits, the
// window getters, memset and memmove over windows, equals and sizeof, and
// every this-check called from C++.
#include "members_fixture.h"

#include <cstring>

namespace VelnorTest {

// Checks script-visible memory through text: a test evaluates an expression, and compares its
// value or the exception it raised with an expected string. SetUp adds five structure classes to
// the base fixture's machine, and the snippets reach them by name. The frame's variables live for
// a whole test, so a later snippet sees what an earlier one stored, and BytesOf looks at such a
// variable's buffer from C++. Where a snippet cannot produce the situation, such as a wrong this
// or a buffer moved to other memory, the tests call the classes directly.
class MemoryMembersTest : public MembersFixture
{
protected:
    // The base set-up has to come first: it makes the context that AddField and FinishLayout work
    // in, and pushes the frame for the snippets.
    void SetUp() override
    {
        MembersFixture::SetUp();
        // Pair {int x; int y;}, Other {int v;}, Small {byte c;}, Two : Small,
        // Pair (Pair at offset 4) and Marked {int m = 7;}.
        m_pPair = Fields(NewStructure(L"Pair"), {L"x", L"y"});
        m_pOther = Fields(NewStructure(L"Other"), {L"v"});
        // Small is laid out by hand because Fields adds int fields only. It must be finished
        // before Two derives from it.
        VNStructuredPointerClass *pSmall = NewStructure(L"Small");
        pSmall->AddField(m_pContext, L"c", ClassAt(VNContext::classByte), 0, 0, nullptr, 0);
        pSmall->FinishLayout(m_pContext);
        // Small takes one byte, but the ints of Pair need a multiple of four, so Pair starts at
        // offset 4 and the whole is 4 + 8 = 12 bytes. The sizeof and equals cases depend on that
        // gap.
        m_pTwo = NewStructure(L"Two", pSmall, m_pPair);
        m_pTwo->FinishLayout(m_pContext);
        VNStructuredPointerClass *pMarked = NewStructure(L"Marked");
        // The 7 is the field's initial value; new Marked(2) has to put it into both elements,
        // which the case reading a[1].m checks.
        pMarked->AddField(m_pContext, L"m", ClassAt(VNContext::classInt), 0, 0, Int(7), 0);
        pMarked->FinishLayout(m_pContext);
        // A layout that failed would show here, rather than as a puzzling mismatch in whichever
        // test uses the class first.
        EXPECT_EQ(L"", TakePending());
    }

    // Adds one int field for each name, in the order given, then closes the layout. For {x, y}
    // that puts x at 0 and y at 4, eight bytes in all. The class is returned so that the call can
    // wrap NewStructure.
    VNStructuredPointerClass *Fields(VNStructuredPointerClass *pClass, std::initializer_list<const wchar_t *> names)
    {
        for (const wchar_t *pwszName : names)
            pClass->AddField(m_pContext, pwszName, ClassAt(VNContext::classInt), 0, 0, nullptr, 0);
        pClass->FinishLayout(m_pContext);
        return pClass;
    }

    // The bytes of the buffer a variable holds, as decimal numbers.
    std::wstring BytesOf(const wchar_t *pwszName)
    {
        VNObject *pValue = m_pContext->LookupSymbol(pwszName);
        // The variable's value is a pointer to the buffer, so it is dereferenced before the cast.
        // A missing variable or a target of another type leaves pBuffer null and the result empty,
        // which then fails the caller's comparison.
        VNArrayBuffer *pBuffer = pValue != nullptr ? KSystem::TypedCast<VNArrayBuffer>(pValue->Dereference()) : nullptr;
        std::wstring str;
        for (uint32_t i = 0; pBuffer != nullptr && i < pBuffer->GetLength(); i++)
            str += (i != 0 ? L" " : L"") + std::to_wstring(pBuffer->GetData()[i]);
        // Freed after the loop, since pBuffer is a plain pointer reached through this value and
        // holds no count of its own.
        Free(pValue);
        return str;
    }

    // Pair and Two are kept for calls from C++: Pair for constructing an object again, Two for
    // looking up inherited members.
    VNStructuredPointerClass *m_pPair = nullptr;
    VNStructuredPointerClass *m_pOther = nullptr;
    VNStructuredPointerClass *m_pTwo = nullptr;
};

// The cases run in order over the same variables, but each one assigns the variables it reads, so
// rows can be moved or added without disturbing the others.
TEST_F(MemoryMembersTest, BuffersAndPointersFromSnippets)
{
    struct Case
    {
        const wchar_t *pwszText;
        // What Run returns: the value as text, or the exception's class and message joined by a
        // colon.
        const wchar_t *pwszValue;
    };
    // Several rows pack getters into one number: 1640 is 16 bytes * 100 + 4 elements * 10 + offset
    // 0, and 307 is offset 3 with the 7 bytes left of 10. A window starting at the buffer's end
    // reports offset 0 too, otherwise that row would give 1000. Of the refused sizes, 0x40000001
    // four-byte elements would wrap to 4 bytes in 32 bits, so the count must be checked before it
    // is multiplied; 0x08000001 eight-byte elements make 0x40000008, which does not wrap and is
    // still refused.
    static const Case s_aCases[] = {
        {L"new ArrayBuffer(16).length()", L"16"},
        {L"new ArrayBuffer(-5).length()", L"0"},
        {L"new ArrayBuffer().length()", L"0"},
        {L"new ArrayBuffer(0x40000001)", L"Exception:メモリを確保できません"},
        {L"(p = new Int32Pointer(4), p.getBytes() * 100 + p.length() * 10 + p.getOffset())", L"1640"},
        {L"new Int32Pointer(4).getBuffer().length()", L"16"},
        {L"new Float64Pointer(3).getBytes()", L"24"},
        {L"new Uint8Pointer(-3).getBytes()", L"0"},
        {L"new Int32Pointer(0x40000001)", L"Exception:メモリを確保できません"},
        {L"new Float64Pointer(0x08000001)", L"Exception:メモリを確保できません"},
        {L"(b = new ArrayBuffer(10), p = new Uint16Pointer(b, 3), p.getOffset() * 100 + p.getBytes())", L"307"},
        {L"(b = new ArrayBuffer(10), p = new Uint16Pointer(b, 2, 4), p.getOffset() * 100 + p.getBytes())", L"204"},
        {L"(b = new ArrayBuffer(10), p = new Uint16Pointer(b, 10), p.getOffset() * 100 + p.getBytes())", L"0"},
        {L"(b = new ArrayBuffer(10), new Uint16Pointer(b).length())", L"5"},
        {L"(b = new ArrayBuffer(10), new Uint16Pointer(b).getBuffer() === b)", L"true"},
        {L"(p = new Int32Pointer(4), q = new Uint8Pointer(p + 1), q.getOffset() * 100 + q.getBytes())", L"412"},
        {L"(p = new Int32Pointer(4), q = new Int64Pointer(p), q.length() * 100 + q.getBytes())", L"216"},
        {L"(p = new Int32Pointer(4), q = new Int64Pointer(p), q.getBuffer() === p.getBuffer())", L"true"},
        {L"new Uint8Pointer().getBuffer() === null", L"true"},
        {L"new Uint8Pointer().length()", L"0"},
        {L"ArrayBuffer.memset(null, 1, 1)", L"NullPointerException:ArrayBuffer.memset 関数の引数が null です"},
        {L"ArrayBuffer.memmove(new Uint8Pointer(2), null, 1)",
         L"NullPointerException:ArrayBuffer.memmove 関数の引数が null です"},
        {L"ArrayBuffer.memmove(null, new Uint8Pointer(2), 1)",
         L"NullPointerException:ArrayBuffer.memmove 関数の引数が null です"},
        {L"(ArrayBuffer.memset(new Uint8Pointer(), 1, 4), 1)", L"1"},
    };
    for (const Case &c : s_aCases)
    {
        SCOPED_TRACE(c.pwszText);
        EXPECT_EQ(c.pwszValue, Run(c.pwszText));
    }
}

// memset fills no more than the window, a negative count the whole window;
// memmove copies the shortest of the two windows and the count, and
// overlapping windows copy as if through a temporary.
TEST_F(MemoryMembersTest, MemsetAndMemmoveStayInsideTheirWindows)
{
    // The fill value is cut to its low byte, 0x107 to 7, and the count of 100 to the window's 8
    // bytes, so bytes 4 to 11 change. The text "null" is the value of a memset call.
    EXPECT_EQ(L"null", Run(L"(b = new ArrayBuffer(16), ArrayBuffer.memset(new Uint8Pointer(b, 4, 8), 0x107, 100))"));
    EXPECT_EQ(L"0 0 0 0 7 7 7 7 7 7 7 7 0 0 0 0", BytesOf(L"b"));
    // Works on the b left by the previous snippet: the window covers bytes 2 to 5, and two of the
    // sevens are overwritten.
    EXPECT_EQ(L"null", Run(L"ArrayBuffer.memset(new Uint8Pointer(b, 2, 4), 9, -1)"));
    EXPECT_EQ(L"0 0 9 9 9 9 7 7 7 7 7 7 0 0 0 0", BytesOf(L"b"));
    // Zero must stay distinct from a negative count: it fills nothing, although the window spans
    // the whole buffer.
    EXPECT_EQ(L"null", Run(L"ArrayBuffer.memset(new Uint8Pointer(b), 1, 0)"));
    EXPECT_EQ(L"0 0 9 9 9 9 7 7 7 7 7 7 0 0 0 0", BytesOf(L"b"));

    // Source bytes 0 to 4 and destination bytes 2 to 6 overlap. A plain forward copy would read
    // bytes it had already overwritten and end in 1 2 1 2 1 2 1; the expected row keeps 3 4 5.
    EXPECT_EQ(L"null", Run(L"(a = new ArrayBuffer(10), p = new Uint8Pointer(a), p[0] = 1, p[1] = 2, p[2] = 3, "
                           L"p[3] = 4, p[4] = 5, ArrayBuffer.memmove(new Uint8Pointer(a, 2), p, 5))"));
    EXPECT_EQ(L"1 2 1 2 3 4 5 0 0 0", BytesOf(L"a"));
    // The overlap now runs the other way. A negative count takes the shorter window, 9 bytes from
    // offset 1 against the 10 of p, so everything moves down by one and byte 9 stays as it was.
    EXPECT_EQ(L"null", Run(L"ArrayBuffer.memmove(p, new Uint8Pointer(a, 1), -1)"));
    EXPECT_EQ(L"2 1 2 3 4 5 0 0 0 0", BytesOf(L"a"));
    // Counts are in bytes even when a window has wider elements: the source is one four-byte int,
    // and just its first three bytes fit.
    EXPECT_EQ(L"null", Run(L"ArrayBuffer.memmove(new Uint8Pointer(a, 7), new Int32Pointer(a, 0, 4), 100)"));
    EXPECT_EQ(L"2 1 2 3 4 5 0 2 1 2", BytesOf(L"a")) << "three bytes: the destination window";
}

// The equals rows compare contents, one element of the receiver's class, after casting the
// argument to that class. Two can be seen as a Pair at its offset 4, so x.y = 4 matches a.y = 4,
// while a Pair cannot become a Two and raises. A string or null is merely unequal. A four-byte
// buffer cannot hold the eight bytes of a Pair, and raises on either side of the comparison.
TEST_F(MemoryMembersTest, StructuresFromSnippets)
{
    struct Case
    {
        const wchar_t *pwszText;
        const wchar_t *pwszValue;
    };
    // sizeof gives the size of one element, so new Pair(3) still yields 8 while its getBytes is
    // 24; values without a layout yield 0. Packed rows read as before: 324 is 3 elements and 24
    // bytes, 816 is offset 8 and the remaining 16 of 24 bytes. Pair over p + 2 starts at byte 8,
    // which is why writing p[2] shows up in a.x.
    static const Case s_aCases[] = {
        {L"Structure.sizeof(Pair)", L"8"},
        {L"Structure.sizeof(Two)", L"12"},
        {L"Structure.sizeof(Number)", L"0"},
        {L"Structure.sizeof(Structure)", L"0"},
        {L"Structure.sizeof(null)", L"0"},
        {L"Structure.sizeof(new Pair(3))", L"8"},
        {L"(a = new Pair(), a.length() * 100 + a.getBytes())", L"108"},
        {L"(a = new Pair(3), a.length() * 100 + a.getBytes())", L"324"},
        {L"(a = new Pair(0), a.length() * 100 + a.getBytes())", L"0"},
        {L"(a = new Pair(-2), a.length() * 100 + a.getBytes())", L"0"},
        {L"new Pair(0x10000000)", L"Exception:メモリを確保できません"},
        {L"(a = new Marked(2), a[1].m)", L"7"},
        {L"(b = new ArrayBuffer(24), a = new Pair(b, 8), a.getOffset() * 100 + a.getBytes())", L"816"},
        {L"(b = new ArrayBuffer(24), a = new Pair(b, 8, 8), a.length())", L"1"},
        {L"(b = new ArrayBuffer(24), a = new Pair(b), a.getBuffer() === b)", L"true"},
        {L"(p = new Int32Pointer(4), a = new Pair(p + 2), a.getOffset() * 100 + a.getBytes())", L"808"},
        {L"(p = new Int32Pointer(4), a = new Pair(p + 2), p[2] = 5, a.x)", L"5"},
        {L"(a = new Pair(), b = new Pair(), a.x = 1, b.x = 1, a.equals(b))", L"true"},
        {L"(a = new Pair(), b = new Pair(), a.x = 1, b.y = 1, a.equals(b))", L"false"},
        {L"(a = new Pair(2), b = new Pair(), a[1].y = 3, b.y = 3, a[1].equals(b))", L"true"},
        {L"new Pair().equals(\"x\")", L"false"},
        {L"new Pair().equals(null)", L"false"},
        {L"new Pair().equals(new Other())", L"Exception:Other から Pair へキャストできません"},
        {L"new Pair().equals(new Pair(new ArrayBuffer(4)))", L"IndexOutOfBoundsException:ポインタが領域を超えています"},
        {L"new Pair(new ArrayBuffer(4)).equals(new Pair())", L"IndexOutOfBoundsException:ポインタが領域を超えています"},
        {L"(a = new Pair(), x = new Two(), a.y = 4, x.y = 4, a.equals(x))", L"true"},
        {L"(a = new Pair(), x = new Two(), a.y = 4, a.equals(x))", L"false"},
        {L"new Two().equals(new Pair())", L"Exception:Pair から Two へキャストできません"},
    };
    for (const Case &c : s_aCases)
    {
        SCOPED_TRACE(c.pwszText);
        EXPECT_EQ(c.pwszValue, Run(c.pwszText));
    }
}

// Constructing a structure again gives it a buffer of its own: a buffer
// shared with another structure keeps its length, so that structure's
// window stays inside it.
TEST_F(MemoryMembersTest, ConstructingAgainLeavesASharedBufferWhole)
{
    // Both windows cover the same 32 bytes. The 9 goes to 3 * 8 + 4 = byte 28, the last word,
    // which would be the first thing lost if the buffer shrank.
    EXPECT_EQ(L"32", Run(L"(a = new Pair(4), b = new Pair(a), a[3].y = 9, b.getBytes())"));
    VNObject *pFirst = m_pContext->LookupSymbol(L"a");
    VNObject *pOne = Int(1);
    EXPECT_EQ(L"<none>", Call(pFirst->Dereference(), m_pPair, L"<init>", {pOne}));
    Free(pOne);
    Free(pFirst);
    EXPECT_EQ(L"8", Run(L"a.getBytes()"));
    EXPECT_EQ(L"false", Run(L"a.getBuffer() === b.getBuffer()"));
    // The buffer's length, the window's length and the last word are read together: all three must
    // be untouched by the new construction of a.
    EXPECT_EQ(L"32 32 9", Run(L"b.getBuffer().length() + \" \" + b.getBytes() + \" \" + b[3].y"));
    // The replacement buffer starts zeroed.
    EXPECT_EQ(L"0", Run(L"a.y"));
}

// A window keeps the length it was made with, but its buffer may since
// cover less: re-attached to shorter memory (as a vertex buffer's views
// are) or detached.  Element and field access, the length getters and the
// natives then reach only what the buffer still covers; past it the access
// raises the out-of-range exception, and the words after the shorter
// memory are neither read nor written.
TEST_F(MemoryMembersTest, WindowsReachOnlyWhatTheirBufferStillCovers)
{
    // As a number this word is 4325442, the value expected from p[3] and s[1].y. Four of them are
    // eight characters, so the string made from q must stop there although no terminator follows.
    // The guard word differs, so that a stray read or write is noticed.
    const uint32_t c_nInside = 0x00420042u; // "BB" as UTF-16
    const uint32_t c_nGuard = 0x00410041u;  // "AA"
    // Inside the window as it was made, an index past what the buffer still
    // covers raises the element access's out-of-range text; past the window
    // the interpreter's own.  A structure element there is a structure over
    // no memory, whose fields are refused.
    const std::wstring c_strAt = L"IndexOutOfBoundsException:指標が範囲外です";
    // The window was made over 64 bytes, 16 ints. Index 16, equal to that count, still gets the
    // element access's text; 17 is the first to get this one.
    const std::wstring c_strPast = L"Exception:指標が範囲を超えています";
    const std::wstring c_strField = L"Exception:不正な構造体ポインタのメンバ参照です";
    // Each expression has two outcomes. Sixteen bytes cover four ints or two Pairs, so the packed
    // lengths are 416 and 216, s[1].y is the last word in reach and s[2] begins just past it. The
    // memset row fills those 16 bytes, and 0x09090909 reads as 151587081.
    struct Case
    {
        const wchar_t *pwszText;
        const std::wstring strShorter; // over the first 16 bytes only
        const std::wstring strDetached;
    } aCases[] = {
        {L"p.length() * 100 + p.getBytes()", L"416", L"0"},
        {L"s.length() * 100 + s.getBytes()", L"216", L"0"},
        {L"p[3]", L"4325442", c_strAt},
        {L"p[4]", c_strAt, c_strAt},
        {L"p[15]", c_strAt, c_strAt},
        {L"p[16]", c_strAt, c_strAt},
        {L"p[17]", c_strPast, c_strPast},
        {L"p[4] = 7", c_strAt, c_strAt},
        {L"(p[15] = 7, 0)", c_strAt, c_strAt},
        {L"s[1].y", L"4325442", c_strField},
        {L"s[2].x", c_strField, c_strField},
        {L"s[7].y = 7", c_strField, c_strField},
        {L"(t = s + 2, t.x)", c_strField, c_strField},
        {L"new String(q)", L"BBBBBBBB", L""},
        {L"(ArrayBuffer.memset(p, 9, -1), p[0])", L"151587081", c_strAt},
    };
    // Memory, buffer and windows are made anew for each case, because attaching changes the buffer
    // for good and some expressions write.
    for (bool bDetached : {false, true})
        for (const Case &c : aCases)
        {
            uint32_t anMemory[16];
            for (uint32_t i = 0; i < 16; i++)
                anMemory[i] = i < 4 ? c_nInside : c_nGuard;
            // The windows have to exist before the memory is swapped. Made afterwards, they would
            // take the shorter length and the cases would test nothing.
            ASSERT_EQ(L"64", Run(L"(b = new ArrayBuffer(64), p = new Int32Pointer(b), q = new Uint16Pointer(b), "
                                 L"s = new Pair(b), p.getBytes())"));
            VNObject *pValue = m_pContext->LookupSymbol(L"b");
            VNArrayBuffer *pBuffer =
                pValue != nullptr ? KSystem::TypedCast<VNArrayBuffer>(pValue->Dereference()) : nullptr;
            ASSERT_NE(nullptr, pBuffer);
            // The length passed is 16 bytes, though the array has 16 words: words 4 to 15 really
            // exist behind the covered part, so an overrun lands in them instead of in foreign
            // stack memory.
            pBuffer->AttachMemory(bDetached ? nullptr : anMemory, bDetached ? 0 : 16);
            Free(pValue);
            EXPECT_EQ(bDetached ? c.strDetached : c.strShorter, Run(c.pwszText))
                << c.pwszText << (bDetached ? " detached" : " shorter");
            // Checked after both kinds of attachment, and after reading expressions as well as
            // writing ones.
            for (uint32_t i = 4; i < 16; i++)
                EXPECT_EQ(c_nGuard, anMemory[i]) << c.pwszText << " word " << i;
            // The buffer lets go of the memory before the memory goes.
            EXPECT_EQ(L"null", Run(L"(b = p = q = s = t = null)"));
            // With the variables cleared, nothing here keeps the buffer alive, so the raw pointer
            // is dropped too.
            pBuffer = nullptr;
        }
}

// Every declaration parses: the overloads each member has, and whether they
// are const, in the classes that declare them and in those that inherit.
TEST_F(MemoryMembersTest, DeclarationsAreComplete)
{
    struct Case
    {
        VNClass *pClass;
        const wchar_t *pwszName;
        // Counts a class's inherited overloads as well: Two declares no constructor, yet finds the
        // three of Structure.
        uint32_t nOverloads;
        bool bConst;
    } aCases[] = {
        {m_pStringClass, L"<init>", 5, false},
        {m_pStringClass, L"setString", 1, false},
        {m_pStringClass, L"substring", 2, true},
        {m_pStringClass, L"mappingFilter", 1, true},
        {ClassAt(VNContext::classArrayBuffer), L"<init>", 1, false},
        {ClassAt(VNContext::classArrayBuffer), L"length", 1, true},
        {ClassAt(VNContext::classUint8Pointer), L"<init>", 3, false},
        {ClassAt(VNContext::classFloat64Pointer), L"<init>", 3, false},
        {ClassAt(VNContext::classFloat64Pointer), L"getOffset", 1, true},
        {ClassAt(VNContext::classStructure), L"<init>", 3, false},
        {ClassAt(VNContext::classStructure), L"equals", 1, true},
        {ClassAt(VNContext::classStructure), L"length", 1, true},
        {m_pTwo, L"<init>", 3, false},
        {m_pTwo, L"equals", 1, true},
    };
    for (const Case &c : aCases)
    {
        SCOPED_TRACE(Text(c.pClass->GetName()) + L"." + c.pwszName);
        VNObject *pMethod = c.pClass->FindMethod(c.pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMethod);
        // Stops the test here, as the lines below go through the pointer.
        ASSERT_NE(nullptr, pFunction);
        EXPECT_EQ(c.nOverloads, pFunction->GetPrototypeCount());
        // The flag is kept per prototype, so every overload is checked, not just the first.
        for (uint32_t i = 0; i < pFunction->GetPrototypeCount(); i++)
            EXPECT_EQ(c.bConst, (pFunction->GetPrototypeAt(i)->m_nFlags & VNFunctionPrototype::flagConst) != 0);
        Free(pMethod);
    }
    // The static functions are members of the class objects.
    struct Static
    {
        VNClass *pClass;
        const wchar_t *pwszName;
        uint32_t nOverloads;
    } aStatics[] = {{ClassAt(VNContext::classArrayBuffer), L"memset", 1},
                    {ClassAt(VNContext::classArrayBuffer), L"memmove", 1},
                    {ClassAt(VNContext::classStructure), L"sizeof", 2}};
    for (const Static &c : aStatics)
    {
        SCOPED_TRACE(c.pwszName);
        // A static comes back as a member value that has to be dereferenced to reach the function,
        // unlike the result of FindMethod above.
        VNObject *pMember = c.pClass->GetMember(m_pContext, c.pwszName);
        VNFunctionObject *pFunction =
            pMember != nullptr ? KSystem::TypedCast<VNFunctionObject>(pMember->Dereference()) : nullptr;
        ASSERT_NE(nullptr, pFunction);
        EXPECT_EQ(c.nOverloads, pFunction->GetPrototypeCount());
        Free(pMember);
    }
}

// Natives are called by name with a this of the wrong kind, which snippets cannot easily arrange.
// Each call must raise its message and return nothing.
TEST_F(MemoryMembersTest, ThisChecks)
{
    VNObject *pNumber = Int(1);
    // Serves as a wrong this for ArrayBuffer and Structure, and as an ordinary argument for
    // equals.
    VNObject *pPointer = m_pContext->EvaluateText(L"new Int32Pointer(2)", nullptr);
    // A structure object without a class: it passes the type check on this, so the later check for
    // structure information is reached.
    VNStructuredPointer *pBare = new VNStructuredPointer(nullptr, nullptr, 0, 0);
    VNClass *pBuffer = ClassAt(VNContext::classArrayBuffer);
    VNClass *pInt32 = ClassAt(VNContext::classInt32Pointer);
    VNClass *pStructure = ClassAt(VNContext::classStructure);
    struct Case
    {
        VNObject *pThis;
        VNClass *pClass;
        const wchar_t *pwszName;
        // Borrowed, like pThis, from the objects made above; those are freed after the loop.
        std::vector<VNObject *> arguments;
        const wchar_t *pwszRaised;
    } aCases[] = {
        {pNumber,
         pBuffer,
         L"<init>",
         {pNumber},
         L"Exception:ArrayBuffer 構築関数の this が ArrayBuffer ではありません"},
        {pPointer, pBuffer, L"length", {}, L"Exception:ArrayBuffer.length 関数の this が ArrayBuffer ではありません"},
        {pNumber,
         pInt32,
         L"<init>",
         {pNumber},
         L"Exception:TypedArrayPointer 構築関数の this が TypedArrayPointer ではありません"},
        {pNumber,
         pInt32,
         L"getBuffer",
         {},
         L"Exception:TypedArrayPointer.getBuffer 関数の this が TypedArrayPointer ではありません"},
        {pNumber,
         pInt32,
         L"getOffset",
         {},
         L"Exception:TypedArrayPointer.getOffset 関数の this が TypedArrayPointer ではありません"},
        {nullptr,
         pInt32,
         L"getBytes",
         {},
         L"Exception:TypedArrayPointer.getBytes 関数の this が TypedArrayPointer ではありません"},
        {pNumber,
         pInt32,
         L"length",
         {},
         L"Exception:TypedArrayPointer.length 関数の this が TypedArrayPointer ではありません"},
        {pPointer, pStructure, L"<init>", {}, L"Exception:Structure 構築関数の this が Structure ではありません"},
        {pNumber,
         pStructure,
         L"equals",
         {pPointer},
         L"Exception:Structure 構築関数の this が Structure ではありません"},
        {pBare, pStructure, L"<init>", {pNumber}, L"Exception:構造体情報がありません"},
        {pBare, pStructure, L"equals", {pPointer}, L"Exception:構造体情報がありません"},
    };
    for (Case &c : aCases)
    {
        SCOPED_TRACE(c.pwszName);
        std::vector<VNObject *> arguments = c.arguments;
        VNObject *pResult = m_pContext->CallMethodByName(c.pThis, c.pClass, c.pwszName, arguments.data(),
                                                         (uint32_t)arguments.size(), 0);
        EXPECT_EQ(nullptr, pResult);
        Free(pResult);
        // The class is read in a statement of its own, ahead of TakePending: the order in which
        // the operands of + are evaluated is not fixed, and the class must be read while the
        // exception is still pending.
        std::wstring strClass = PendingClass();
        EXPECT_EQ(c.pwszRaised, strClass + L":" + TakePending());
    }
    Free(pNumber);
    Free(pPointer);
    VNObject::Release(pBare);
}

} // namespace VelnorTest
