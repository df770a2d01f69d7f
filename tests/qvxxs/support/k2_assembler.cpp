/*
 * Turns assembly text into calls on an ExecutableModuleMaker, and lists machine code back as text
 * through the decoder. Run takes the text line by line, and Line sorts each into a label, a
 * directive, a memory access, a group sub-operation or a plain opcode. Mnemonics and register
 * names are looked up in the decoder's own tables, and the kinds of the operands choose among
 * encodings that share a mnemonic. Labels used before they are defined leave fixups, patched after
 * the last line. The first error stops the run, and whatever was emitted before it stays in the
 * maker.
 */
#include "support/k2_assembler.h"

#include "base/nsl_little_endian.h"
#include "common/qvxxs/nxs_instruction.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

using namespace NXSKovara2;
using namespace NXSKovara2Processor;

namespace qvxxs_test {

namespace {

// Carriage returns count as blanks, so texts with CRLF line ends work; getline has already taken
// the newline. A blank text gives an empty string.
std::string Trim(const std::string &text)
{
    size_t a = 0, b = text.size();
    while (a < b && (text[a] == ' ' || text[a] == '\t' || text[a] == '\r'))
        ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t' || text[b - 1] == '\r'))
        --b;
    return text.substr(a, b - a);
}

// Widens char by char without decoding, so only ASCII text comes out as the same characters.
std::wstring Wide(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

// Built once, on first use. Each register is entered under the decoder's name and under plain r0
// to r255, so either spelling is accepted.
const std::map<std::string, int> &RegisterNumbers()
{
    static const std::map<std::string, int> s_numbers = [] {
        std::map<std::string, int> numbers;
        for (int i = 0; i < 256; ++i) {
            numbers[GetRegisterName(i)] = i;
            numbers["r" + std::to_string(i)] = i;
        }
        return numbers;
    }();
    return s_numbers;
}

bool ParseRegister(const std::string &text, int &r)
{
    auto it = RegisterNumbers().find(text);
    if (it == RegisterNumbers().end())
        return false;
    r = it->second;
    return true;
}

// Takes an optional sign, then decimal or 0x digits, and must use up the whole text: "-0x10" gives
// -16, "12ab" fails. Hex covers all 64 bits, so 0xFFFFFFFFFFFFFFFF comes out as -1.
bool ParseNumber(const std::string &text, int64_t &n)
{
    if (text.empty())
        return false;
    size_t at = 0;
    bool bNegative = false;
    if (text[0] == '+' || text[0] == '-') {
        bNegative = text[0] == '-';
        at = 1;
    }
    if (at >= text.size())
        return false;
    char *pEnd = nullptr;
    uint64_t v;
    if (text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0) {
        // A bare "0x" would leave strtoull with an empty text and pEnd on the terminator, which
        // the check below would accept as 0.
        if (text.size() == at + 2)
            return false;
        v = std::strtoull(text.c_str() + at + 2, &pEnd, 16);
    } else {
        // strtoull itself skips blanks and takes a sign, so the first character must be a digit
        // here to keep "+-5" out.
        if (text[at] < '0' || text[at] > '9')
            return false;
        v = std::strtoull(text.c_str() + at, &pEnd, 10);
    }
    if (pEnd == nullptr || *pEnd != '\0')
        return false;
    n = bNegative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

// Register names are excluded, so an operand is never both a register and a label.
bool IsLabelName(const std::string &text)
{
    if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_' || text[0] == '.'))
        return false;
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'))
            return false;
    int r;
    return !ParseRegister(text, r);
}

// A parsed memory operand: base + (index << nShift) + displacement. An nIndex of -1 means no
// index. bDisp records that a displacement was written, even +0, because that selects a different
// opcode in MemoryForm.
struct Memory
{
    int nBase = -1;
    bool bFrame = false;
    int nIndex = -1;
    int nShift = 0;
    bool bDisp = false;
    int32_t nDisp = 0;
};

// Reads "[base+index*scale+disp]" without inner blanks. Each pass of the loop takes one term from
// its sign up to the next sign. For "[r3+r5*4-8]" the base is 3, "+r5*4" gives index 5 and shift
// 2, and "-8" gives the displacement. At most one index and one displacement are allowed, in that
// order.
bool ParseMemory(const std::string &text, Memory &m)
{
    if (text.size() < 3 || text.front() != '[' || text.back() != ']')
        return false;
    const std::string inner = text.substr(1, text.size() - 2);
    size_t at = inner.find_first_of("+-");
    const std::string base = inner.substr(0, at);
    // Only the spelling bp selects the frame forms; the same register written as a number is
    // treated as an ordinary base.
    if (base == "bp") {
        m.bFrame = true;
        m.nBase = registerBP;
    } else if (!ParseRegister(base, m.nBase)) {
        return false;
    }
    while (at != std::string::npos && at < inner.size()) {
        const size_t next = inner.find_first_of("+-", at + 1);
        const std::string term = inner.substr(at, next == std::string::npos ? std::string::npos : next - at);
        const size_t star = term.find('*');
        // The star is what marks an index, so an unscaled one has to be written as "+r5*1". The
        // scale must be a positive power of two, since only its shift count is encoded.
        if (star != std::string::npos) {
            int64_t nMultiplier;
            if (term[0] != '+' || m.nIndex >= 0 || m.bDisp || !ParseRegister(term.substr(1, star - 1), m.nIndex) ||
                !ParseNumber(term.substr(star + 1), nMultiplier) || nMultiplier <= 0 ||
                (nMultiplier & (nMultiplier - 1)) != 0)
                return false;
            while ((1LL << m.nShift) < nMultiplier)
                ++m.nShift;
        } else {
            int64_t n;
            if (m.bDisp || !ParseNumber(term, n) || n < INT32_MIN || n > INT32_MAX)
                return false;
            m.bDisp = true;
            m.nDisp = static_cast<int32_t>(n);
        }
        at = next;
    }
    return true;
}

// Operand kinds in written order: R is a register, N a number or label. The shape first matches a
// line to an opcode, then decides how Plain or Group encodes it.
enum Shape
{
    shapeNone,
    shapeR,
    shapeRR,
    shapeRRR,
    shapeRRN,
    shapeN,
    shapeRN,
};

// Must agree with the instruction set's operand layouts. An opcode not listed falls through to
// shapeNone and is then matched only by a line without operands.
Shape ShapeOf(uint8_t op)
{
    if (op == 0x90 || op == 0x92 || op == 0x93 || (op >= 0xA0 && op <= 0xAD) || (op >= 0xB0 && op <= 0xB3) ||
        (op >= 0xB8 && op <= 0xBD) || (op >= 0xC0 && op <= 0xCD))
        return shapeRR;
    if ((op >= 0x94 && op <= 0x96) || op == 0x98 || op == 0x99)
        return shapeRRN;
    if (op == 0x97)
        return shapeRRR;
    if (op == 0x9A || op == 0xD0 || op == 0xD4 || op == 0xD6)
        return shapeN;
    if (op == 0x9B || op == 0xD2 || op == 0xD3 || op == 0xDE || op == 0xDF)
        return shapeRN;
    if ((op >= 0x9C && op <= 0x9E) || op == 0xD1 || op == 0xD5 || op == 0xD7 || op == 0xDC || op == 0xDD)
        return shapeR;
    return shapeNone;
}

// Group instructions carry a second byte f. In the select group, f == 0 takes its third operand
// from a register and the other values take an immediate byte.
Shape GroupShape(uint8_t nGroup, uint8_t f)
{
    switch (nGroup) {
    case opHintGroup:
        return shapeR;
    case opPackedImmediateGroup:
        return shapeRRN;
    case opSelectGroup:
        return f == 0 ? shapeRRR : shapeRRN;
    default:
        return shapeRR;
    }
}

// Sub-operation name -> every (group, f) of that name, from the decoder.
const std::map<std::string, std::vector<std::pair<uint8_t, uint8_t>>> &SubOperations()
{
    static const auto s_names = [] {
        // One name can stand for several (group, f) pairs, so all are kept and the operand shape
        // picks one later. The loop relies on the group opcodes being consecutive from opHintGroup
        // to opSelectGroup.
        std::map<std::string, std::vector<std::pair<uint8_t, uint8_t>>> names;
        for (int g = opHintGroup; g <= opSelectGroup; ++g)
            for (int f = 0; f < 256; ++f)
                if (const char *pszName = GetSubOperationName(static_cast<uint8_t>(g), static_cast<uint8_t>(f)))
                    names[pszName].push_back({static_cast<uint8_t>(g), static_cast<uint8_t>(f)});
        return names;
    }();
    return s_names;
}

// The operands' kinds as a shape, labels counting as numbers.
bool OperandShape(const std::vector<std::string> &ops, Shape &shape)
{
    std::string kinds;
    for (const std::string &op : ops) {
        int r;
        int64_t n;
        // Registers are tried first. A mistyped one such as r300 still looks like a label and
        // counts as N, so the mistake is reported by a later step.
        if (ParseRegister(op, r))
            kinds += 'R';
        else if (ParseNumber(op, n) || IsLabelName(op))
            kinds += 'N';
        else
            return false;
    }
    static const std::map<std::string, Shape> shapes = {{"", shapeNone}, {"R", shapeR},     {"RR", shapeRR},
                                                        {"RRR", shapeRRR}, {"RRN", shapeRRN}, {"N", shapeN},
                                                        {"RN", shapeRN}};
    auto it = shapes.find(kinds);
    if (it == shapes.end())
        return false;
    shape = it->second;
    return true;
}

// Meant for one text: labels, fixups and the line count live as long as the object, and labels are
// shared by all functions in that text.
class Assembler
{
public:
    explicit Assembler(ExecutableModuleMaker &maker) : m_maker(maker) {}

    bool Run(const std::string &text)
    {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            ++m_nLine;
            const size_t comment = line.find(';');
            if (comment != std::string::npos)
                line.erase(comment);
            line = Trim(line);
            if (line.empty())
                continue;
            if (!Line(line))
                return false;
        }
        // By now every label in the text is known, so a name still missing is an error. The line
        // number is set back to the line that used it, so the message points there.
        for (const Fixup &fixup : m_fixups) {
            auto it = m_labels.find(fixup.label);
            if (it == m_labels.end()) {
                m_nLine = fixup.nLine;
                return Fail("unknown label " + fixup.label);
            }
            // A relative field holds the distance from the instruction's end. A jump at 10 has its
            // field at 11 and ends at 15: a label at 40 gives 25, and one at 10 gives -5 through
            // unsigned wraparound.
            m_maker.PatchWord(fixup.nField, fixup.bRelative ? it->second - fixup.nEnd : it->second);
        }
        return true;
    }

    std::string m_error;

private:
    // A use of a label not yet defined. nField is the code position of the 32-bit operand and nEnd
    // the position just after the instruction.
    struct Fixup
    {
        uint32_t nField;
        uint32_t nEnd;
        bool bRelative;
        std::string label;
        int nLine;
    };

    // Returns false so that callers can report and leave in one statement. A later call replaces
    // the message of an earlier one.
    bool Fail(const std::string &what)
    {
        m_error = "line " + std::to_string(m_nLine) + ": " + what;
        return false;
    }

    bool Line(const std::string &line)
    {
        // Tested before directives, so ".loop:" is a label. It must stand alone on its line; the
        // space test leaves something like ".native name:" to Directive.
        if (line.back() == ':' && line.find(' ') == std::string::npos) {
            const std::string label = line.substr(0, line.size() - 1);
            // The label takes the position of whatever is emitted next. emplace refuses a name
            // that is already there, which catches repeats.
            if (!IsLabelName(label) || !m_labels.emplace(label, m_maker.GetPosition()).second)
                return Fail("bad or repeated label " + label);
            return true;
        }
        const size_t space = line.find_first_of(" \t");
        const std::string mnemonic = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : Trim(line.substr(space));
        if (mnemonic[0] == '.')
            return Directive(mnemonic, rest);
        std::vector<std::string> ops;
        if (!rest.empty()) {
            std::string op;
            std::istringstream parts(rest);
            while (std::getline(parts, op, ','))
                ops.push_back(Trim(op));
        }
        // Memory accesses leave before the shape test, because a bracketed operand has no shape
        // and would be refused there.
        if (mnemonic.compare(0, 5, "load.") == 0)
            return MemoryForm(true, mnemonic.substr(5), ops);
        if (mnemonic.compare(0, 6, "store.") == 0)
            return MemoryForm(false, mnemonic.substr(6), ops);
        Shape shape;
        if (!OperandShape(ops, shape))
            return Fail("bad operands: " + rest);
        auto group = SubOperations().find(mnemonic);
        // When the name is a sub-operation but no entry has this shape, control goes on to the
        // plain opcodes, which may have the same mnemonic.
        if (group != SubOperations().end()) {
            for (const auto &entry : group->second)
                if (GroupShape(entry.first, entry.second) == shape)
                    return Group(entry.first, entry.second, ops);
        }
        // Memory and group opcodes are skipped because they need their own encoders. Among the
        // rest, the lowest opcode with this mnemonic and shape wins.
        for (int op = 0x80; op < 0x100; ++op) {
            const uint8_t nOpcode = static_cast<uint8_t>(op);
            if (!IsDefinedOpcode(nOpcode) || (nOpcode >= opLoad && nOpcode <= opStoreFrameIndex) ||
                (nOpcode >= opHintGroup && nOpcode <= opSelectGroup) || mnemonic != GetOpcodeMnemonic(nOpcode) ||
                mnemonic == "???")
                continue;
            if (ShapeOf(nOpcode) != shape)
                continue;
            // jump and call with a register operand have their own opcodes.
            return Plain(nOpcode, ops);
        }
        return Fail("unknown instruction " + mnemonic + " " + rest);
    }

    bool Directive(const std::string &name, const std::string &rest)
    {
        if (name == ".function") {
            if (rest.empty())
                return Fail(".function needs a name");
            m_maker.BeginFunction(Wide(rest).c_str());
            return true;
        }
        if (name == ".end") {
            m_maker.EndFunction();
            return true;
        }
        if (name == ".native") {
            m_maker.EmitNativeCall(Wide(rest).c_str());
            return true;
        }
        if (name == ".string")
        {
            // The text runs to the end of the line (no ';' inside it).
            m_maker.EmitLoadString(Wide(rest).c_str());
            return true;
        }
        if (name == ".class")
            return ClassIndex(rest);
        // What is left are the data directives, which append hex bytes to one of three streams.
        KSystem::KSmartBuffer *pStream = name == ".global"     ? &m_maker.GetGlobalStream()
                                         : name == ".constant" ? &m_maker.GetConstantStream()
                                         : name == ".shared"   ? &m_maker.GetSharedStream()
                                                               : nullptr;
        if (pStream == nullptr)
            return Fail("unknown directive " + name);
        std::istringstream bytes(rest);
        std::string token;
        while (bytes >> token) {
            char *pEnd = nullptr;
            const unsigned long v = std::strtoul(token.c_str(), &pEnd, 16);
            // Bytes are one or two hex digits without a prefix, as in "7F 0 1A". Those ahead of a
            // bad token are already in the stream.
            if (token.size() > 2 || *pEnd != '\0')
                return Fail("bad data byte " + token);
            const uint8_t b = static_cast<uint8_t>(v);
            pStream->Write(&b, 1);
        }
        return true;
    }

    // ".class REG,NAME": REG = the class's index, linked from the module's
    // class-name list into the machine's registry.
    bool ClassIndex(const std::string &rest)
    {
        const size_t comma = rest.find(',');
        int r = 0;
        if (comma == std::string::npos || !Register(Trim(rest.substr(0, comma)), r))
            return Fail(".class needs a register and a name");
        const std::wstring name = Wide(Trim(rest.substr(comma + 1)));
        if (name.empty())
            return Fail(".class needs a name");
        const int nIndex = m_maker.GetClassNames().Add(name.c_str(), static_cast<uint32_t>(name.size()));
        if (nIndex < 0)
            return Fail("class list full");
        m_maker.EmitMoveImmediate(r, static_cast<uint32_t>(nIndex));
        // The reference is the position 8 bytes before the end of the move just emitted, so it
        // relies on that move ending in its 64-bit immediate. Nothing may be emitted between the
        // two calls.
        m_maker.GetClassReferences().Add(m_maker.GetPosition() - 8);
        return true;
    }

    bool Register(const std::string &text, int &r)
    {
        return ParseRegister(text, r) || Fail("not a register: " + text);
    }

    // For a field of -128 to 127, "255" is refused but "0xFF" passes as a pattern, and the
    // caller's cast stores the byte FF.
    bool Number(const std::string &text, int64_t &n, int64_t nMin, int64_t nMax)
    {
        if (!ParseNumber(text, n))
            return Fail("not a number: " + text);
        // Hex texts are bit patterns; decimal ones must fit the field.
        if (text.find("0x") == std::string::npos && (n < nMin || n > nMax))
            return Fail("out of range: " + text);
        return true;
    }

    // Operands follow the direction of the data: a load names the register first, a store names
    // the memory first. The type index runs from 0 to 7, so it fills three bits of the form byte.
    bool MemoryForm(bool bLoad, const std::string &typeName, const std::vector<std::string> &ops)
    {
        int nType = -1;
        for (int t = 0; t < 8; ++t)
            if (typeName == GetDataTypeName(t))
                nType = t;
        if (nType < 0 || ops.size() != 2)
            return Fail("bad memory instruction");
        int r;
        Memory m;
        if (!Register(bLoad ? ops[0] : ops[1], r) || !ParseMemory(bLoad ? ops[1] : ops[0], m))
            return Fail("bad memory operand");
        uint8_t bytes[8];
        uint8_t *p = bytes;
        // Frame accesses have a layout of their own with a 32-bit displacement, which is 0 when
        // none was written, so bDisp plays no part here.
        if (m.bFrame) {
            if (m.nShift > 7)
                return Fail("frame scale above 128");
            if (m.nIndex < 0 && bLoad) {
                m_maker.EmitLoad(r, static_cast<uint8_t>(nType), registerBP, m.nDisp);
                return true;
            }
            if (m.nIndex < 0 && !bLoad) {
                m_maker.EmitStore(r, static_cast<uint8_t>(nType), registerBP, m.nDisp);
                return true;
            }
            // Type in bits 0 to 2, shift in bits 5 to 7, hence the limit of 7: type 2 with scale 8
            // gives 0x62.
            const uint8_t nForm = static_cast<uint8_t>(nType | (m.nShift << 5));
            if (bLoad) {
                m_maker.EmitLoad(r, nForm, registerBP, m.nDisp, m.nIndex);
                return true;
            }
            *p++ = opStoreFrameIndex;
            *p++ = nForm;
            *p++ = static_cast<uint8_t>(m.nIndex);
            *p++ = static_cast<uint8_t>(r);
            nsl::PutU32(p, static_cast<uint32_t>(m.nDisp));
            m_maker.EmitBytes(bytes, 8);
            return true;
        }
        // The limits follow from the packing below: four bits for the base, seven for the index
        // and two for the shift.
        if (m.nBase > 15 || m.nIndex > 127 || m.nShift > 3)
            return Fail("base above r15, index above r127 or scale above 8");
        // The opcode is offset by 2 for an index and by 1 for a displacement. The shift is split:
        // its high bit is bit 7 of the mode byte, its low bit is bit 7 of the index byte. Type 2
        // with "[r3+r5*4-8]" gives opcode + 3, mode 0x9A, index 0x05, the register, then
        // 0xFFFFFFF8 as displacement: 8 bytes, the longest form and the size of the buffer.
        const bool bIndexed = m.nIndex >= 0;
        *p++ = static_cast<uint8_t>((bLoad ? opLoad : opStore) + (bIndexed ? 2 : 0) + (m.bDisp ? 1 : 0));
        *p++ = static_cast<uint8_t>((m.nBase << 3) | nType | ((m.nShift >> 1) << 7));
        if (bIndexed)
            *p++ = static_cast<uint8_t>(m.nIndex | ((m.nShift & 1) << 7));
        *p++ = static_cast<uint8_t>(r);
        if (m.bDisp) {
            nsl::PutU32(p, static_cast<uint32_t>(m.nDisp));
            p += 4;
        }
        m_maker.EmitBytes(bytes, static_cast<uint32_t>(p - bytes));
        return true;
    }

    // A 32-bit operand of a control transfer: a number, or a label (the
    // relative forms count from the instruction's end).
    bool Target(const std::string &text, uint32_t nField, uint32_t nEnd, bool bRelative, uint32_t &nValue)
    {
        // A label already defined is resolved at once. A number is stored as written, so in a
        // relative form it is already the distance.
        if (IsLabelName(text)) {
            auto it = m_labels.find(text);
            if (it != m_labels.end()) {
                nValue = bRelative ? it->second - nEnd : it->second;
            } else {
                // The zero is a placeholder that Run overwrites. The caller must emit the
                // instruction at the position from which it computed nField and nEnd, or the patch
                // lands on other bytes.
                m_fixups.push_back({nField, nEnd, bRelative, text, m_nLine});
                nValue = 0;
            }
            return true;
        }
        int64_t n;
        if (!Number(text, n, INT32_MIN, INT32_MAX))
            return false;
        nValue = static_cast<uint32_t>(n);
        return true;
    }

    bool Plain(uint8_t op, const std::vector<std::string> &ops)
    {
        int a = 0, b = 0, c = 0;
        int64_t n = 0;
        // Taken before anything is emitted, because Target needs to know where the operand field
        // and the instruction's end will lie.
        const uint32_t nPosition = m_maker.GetPosition();
        switch (ShapeOf(op)) {
        case shapeNone:
            if (op == opReturn)
                m_maker.EmitReturn();
            else
                m_maker.EmitBytes(&op, 1);
            return true;
        case shapeR:
            if (!Register(ops[0], a))
                return false;
            if (op == opPush)
                m_maker.EmitPush(a);
            else if (op == opPop)
                m_maker.EmitPop(a);
            else
                m_maker.EmitBytes(op, static_cast<uint8_t>(a));
            return true;
        case shapeRR:
            if (!Register(ops[0], a) || !Register(ops[1], b))
                return false;
            // A move of a register to itself is written as raw bytes instead of going through
            // EmitMove, so it appears in the code just as the text has it.
            if (op == opMove && a != b)
                m_maker.EmitMove(a, b);
            else
                m_maker.EmitBytes(op, static_cast<uint8_t>(a), static_cast<uint8_t>(b));
            return true;
        case shapeRRR:
            if (!Register(ops[0], a) || !Register(ops[1], b) || !Register(ops[2], c))
                return false;
            m_maker.EmitBytes(op, static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c));
            return true;
        case shapeRRN:
            if (!Register(ops[0], a) || !Register(ops[1], b))
                return false;
            if (op == opAddImmediate || op == opMultiplyImmediate) {
                if (!Number(ops[2], n, INT32_MIN, INT32_MAX))
                    return false;
                if (op == opAddImmediate)
                    m_maker.EmitAddImmediate(a, b, static_cast<int32_t>(n));
                else
                    m_maker.EmitMultiplyImmediate(a, b, static_cast<int32_t>(n));
                return true;
            }
            if (!Number(ops[2], n, -128, 127))
                return false;
            m_maker.EmitBytes(op, static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(n));
            return true;
        case shapeN: {
            if (op == opAdjustStack) {
                if (!Number(ops[0], n, INT32_MIN, INT32_MAX))
                    return false;
                m_maker.EmitAdjustStack(static_cast<int32_t>(n));
                return true;
            }
            uint32_t nValue;
            // The operand follows the opcode byte, so the field is at +1 and the end at +5. Only
            // opJump is relative here; the other opcodes of this shape get the label's position
            // itself.
            if (!Target(ops[0], nPosition + 1, nPosition + 5, op == opJump, nValue))
                return false;
            uint8_t bytes[5] = {op};
            nsl::PutU32(bytes + 1, nValue);
            m_maker.EmitBytes(bytes, 5);
            return true;
        }
        case shapeRN:
            if (!Register(ops[0], a))
                return false;
            if (op == opMoveImmediate) {
                // The range is all of int64_t, so only the syntax can fail. A negative number is
                // sign-extended to the full 64 bits.
                if (!Number(ops[1], n, INT64_MIN, INT64_MAX))
                    return false;
                m_maker.EmitMoveImmediate(a, static_cast<uint64_t>(n));
                return true;
            }
            if (op == opPushRange || op == opPopRange) {
                if (!Number(ops[1], n, 0, 255))
                    return false;
                if (op == opPushRange)
                    m_maker.EmitPushRange(a, static_cast<int>(n));
                else
                    m_maker.EmitPopRange(a, static_cast<int>(n));
                return true;
            }
            {
                // The remaining opcodes of this shape put the register before the field, which
                // moves it to +2 and the end to +6. Their targets are relative.
                uint32_t nValue;
                if (!Target(ops[1], nPosition + 2, nPosition + 6, true, nValue))
                    return false;
                uint8_t bytes[6] = {op, static_cast<uint8_t>(a)};
                nsl::PutU32(bytes + 2, nValue);
                m_maker.EmitBytes(bytes, 6);
            }
            return true;
        }
        return Fail("no form");
    }

    bool Group(uint8_t g, uint8_t f, const std::vector<std::string> &ops)
    {
        int a = 0, b = 0, c = 0;
        int64_t n = 0;
        switch (GroupShape(g, f)) {
        case shapeR:
            if (!Register(ops[0], a))
                return false;
            m_maker.EmitBytes(g, f, static_cast<uint8_t>(a));
            return true;
        case shapeRR:
            if (!Register(ops[0], a) || !Register(ops[1], b))
                return false;
            if (g == opDoubleGroup)
                m_maker.EmitDoubleFunction(f, a, b);
            else
                m_maker.EmitBytes(g, f, static_cast<uint8_t>(a), static_cast<uint8_t>(b));
            return true;
        case shapeRRR:
        case shapeRRN: {
            if (!Register(ops[0], a) || !Register(ops[1], b))
                return false;
            if (g == opSelectGroup && f == 0) {
                if (!Register(ops[2], c))
                    return false;
            } else {
                // Both immediates take one byte, but the select group reads it as 0 to 255 and the
                // packed group as -128 to 127.
                if (!Number(ops[2], n, g == opSelectGroup ? 0 : -128, g == opSelectGroup ? 255 : 127))
                    return false;
                c = static_cast<int>(n);
            }
            const uint8_t bytes[5] = {g, f, static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c)};
            m_maker.EmitBytes(bytes, 5);
            return true;
        }
        default:
            return Fail("no group form");
        }
    }

    // Held by reference, so the maker must outlive the assembler.
    ExecutableModuleMaker &m_maker;
    std::map<std::string, uint32_t> m_labels;
    std::vector<Fixup> m_fixups;
    int m_nLine = 0;
};

} // namespace

// On success *pError is set to an empty string, so an old message does not linger. On failure the
// maker keeps the partial output and should not be built on. Labels do not carry over from one
// call to the next.
bool Assemble(ExecutableModuleMaker &maker, const std::string &text, std::string *pError)
{
    Assembler assembler(maker);
    const bool bDone = assembler.Run(text);
    if (pError != nullptr)
        *pError = assembler.m_error;
    return bDone;
}

// One line per instruction, the mnemonic and then any operands.
std::string ListCode(const uint8_t *pCode, uint32_t nLength)
{
    std::string text;
    uint32_t nAt = 0;
    while (nAt < nLength) {
        InstructionInfo info = {};
        info.nFlags = InstructionInfo::flagText;
        // The decoder is told how many bytes remain, so an instruction cut off at the end has a
        // known bound. The loop advances by the length it reports, which must be at least 1 even
        // for undefined bytes or the loop would not end.
        DecodeBounded(&info, pCode + nAt, nLength - nAt);
        text += info.szMnemonic;
        if (info.szOperands[0] != '\0') {
            text += " ";
            text += info.szOperands;
        }
        text += "\n";
        nAt += static_cast<uint32_t>(info.nLength);
    }
    return text;
}

// Works on a temporary maker and returns its code stream alone; data streams and class names are
// dropped with it. A failure gives an empty vector, so pass pError to tell it from a text that
// emits no code.
std::vector<uint8_t> AssembleCode(const std::string &text, std::string *pError)
{
    ExecutableModuleMaker maker;
    maker.InitializeHeader();
    if (!Assemble(maker, text, pError))
        return {};
    KSystem::KSmartBuffer &code = maker.GetCodeStream();
    std::vector<uint8_t> bytes(static_cast<size_t>(code.GetLength()));
    code.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

} // namespace qvxxs_test
