#!/usr/bin/env python3
"""Reads the JIT's emitted fragments (jit_peer_dump's file) with the
toolchain's binutils: the instruction text of every fragment is assembled
with `as --32` and must give the emitted bytes, and the emitted bytes are
disassembled with objdump and must read back as that text.

    jit_peer.py FRAGMENTS WORK AS OBJCOPY OBJDUMP

All fragments go through one assembler run and one disassembler run.  Each
fragment is assembled at its own place in one section; a branch target
(a host address, or a label of any fragment) is turned into the distance
from the fragment's start, so the assembler computes the displacement the
emitter computed.  Exit code 0 when every fragment agrees, else 1.
"""
import re
import subprocess
import sys

BRANCHES = {"call", "jmp", "ja", "jae", "jb", "jbe", "je", "jne", "js", "jns", "jg", "jge", "jl", "jle"}
HINT = re.compile(r"^((?:\{\w+\}\s*)*)(.*)$")
LABEL = re.compile(r"^(\w+):$")
# The /digit of the two-operand arithmetic with an immediate.
ARITHMETIC = {"add": 0, "or": 1, "adc": 2, "sbb": 3, "and": 4, "sub": 5, "xor": 6, "cmp": 7}
ACCUMULATOR = re.compile(r"^(\w+) \$(-?(?:0x[0-9a-fA-F]+|\d+)),%eax$")


class Fragment:
    def __init__(self, name, base, data):
        self.name = name
        self.base = base
        self.data = data
        self.lines = []  # (hints, text) or (None, label)


def read_fragments(path):
    fragments = []
    current = None
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if not line:
                continue
            if current is None:
                words = line.split()
                if len(words) != 4 or words[0] != "fragment":
                    raise ValueError("bad fragment header: " + line)
                data = b"" if words[3] == "-" else bytes.fromhex(words[3])
                current = Fragment(words[1], int(words[2], 16), data)
            elif line == "end":
                fragments.append(current)
                current = None
            elif LABEL.match(line):
                current.lines.append((None, LABEL.match(line).group(1)))
            else:
                hints, text = HINT.match(line).groups()
                current.lines.append((hints.split(), " ".join(text.split())))
    if current is not None:
        raise ValueError("unterminated fragment " + current.name)
    return fragments


def split_branch(text):
    """(mnemonic, target) for a direct branch, else None."""
    words = text.split(" ", 1)
    if words[0] in BRANCHES and len(words) == 2 and not words[1].startswith("*"):
        return words[0], words[1]
    return None


def assembly(fragments):
    labels = {}
    for i, fragment in enumerate(fragments):
        for hints, text in fragment.lines:
            if hints is None:
                labels[text] = i
    out = [".text"]
    sets = []
    for i, fragment in enumerate(fragments):
        out.append(".Lf%d:" % i)
        for hints, text in fragment.lines:
            if hints is None:
                out.append("%s:" % text)
                continue
            if "{modrm}" in hints:
                # The 81 /digit form on EAX: the assembler always takes the
                # accumulator's short form, so its bytes are written here and
                # only objdump reads them.
                match = ACCUMULATOR.match(text)
                value = int(match.group(2), 0) & 0xFFFFFFFF
                out.append(".byte 0x81,0x%x" % (0xC0 | ARITHMETIC[match.group(1)] << 3))
                out.append(".long 0x%x" % value)
                continue
            prefixes = [h for h in hints if h != "{fixed}"]
            if "{fixed}" in hints:
                # A forward symbol keeps the assembler from choosing a
                # shorter immediate or the shift-by-one form.
                name = ".Limm%d" % len(sets)
                match = re.search(r"\$(-?(?:0x[0-9a-fA-F]+|\d+))", text)
                sets.append(".set %s, %s" % (name, match.group(1)))
                text = text[: match.start(1)] + name + text[match.end(1) :]
            branch = split_branch(text)
            if branch is not None:
                mnemonic, target = branch
                if mnemonic != "call":
                    prefixes.append("{disp32}")
                if target in labels:
                    g = labels[target]
                    target = "%s-.Lf%d+.Lf%d+(%d)" % (target, g, i, fragments[g].base - fragment.base)
                else:
                    target = ".Lf%d+(%d)" % (i, int(target, 16) - fragment.base)
                text = "%s %s" % (mnemonic, target)
            out.append(" ".join(prefixes + [text]))
        out.append(".Le%d:" % i)
    out.append(".data")
    out += [".long .Le%d-.Lf%d" % (i, i) for i in range(len(fragments))]
    return "\n".join(out + sets) + "\n"


def assemble(fragments, work, tools):
    source = work + "/fragments.s"
    with open(source, "w") as f:
        f.write(assembly(fragments))
    obj = work + "/fragments.o"
    subprocess.run([tools["as"], "--32", "-o", obj, source], check=True)
    sections = {}
    for section in (".text", ".data"):
        path = "%s/fragments%s.bin" % (work, section)
        subprocess.run([tools["objcopy"], "-O", "binary", "-j", section, obj, path], check=True)
        with open(path, "rb") as f:
            sections[section] = f.read()
    lengths = [int.from_bytes(sections[".data"][4 * i : 4 * i + 4], "little") for i in range(len(fragments))]
    assembled = []
    at = 0
    for n in lengths:
        assembled.append(sections[".text"][at : at + n])
        at += n
    return assembled


def disassemble(fragments, work, tools):
    """Per fragment the (offset, text) objdump reads from the emitted bytes,
    branch targets as host addresses."""
    path = work + "/emitted.bin"
    starts = []
    with open(path, "wb") as f:
        at = 0
        for fragment in fragments:
            starts.append(at)
            f.write(fragment.data)
            at += len(fragment.data)
    listing = subprocess.run(
        [tools["objdump"], "-D", "-b", "binary", "-m", "i386", path], check=True, capture_output=True, text=True
    ).stdout
    decoded = [[] for _ in fragments]
    for line in listing.splitlines():
        parts = line.split("\t")
        match = re.match(r"^\s*([0-9a-f]+):$", parts[0])
        if match is None or len(parts) < 3:
            continue
        at = int(match.group(1), 16)
        i = max(k for k in range(len(fragments)) if starts[k] <= at)
        text = " ".join(parts[2].split())
        branch = split_branch(text)
        if branch is not None and branch[1].startswith("0x"):
            target = int(branch[1], 16) - starts[i] + fragments[i].base
            text = "%s 0x%x" % (branch[0], target & 0xFFFFFFFF)
        decoded[i].append((at - starts[i], text))
    return decoded


def expected_readings(fragments, decoded):
    """The expected text of each fragment with hints dropped and labels
    resolved to the host addresses of the instructions they precede."""
    addresses = {}
    for fragment, listing in zip(fragments, decoded):
        index = 0
        for hints, text in fragment.lines:
            if hints is None:
                offset = listing[index][0] if index < len(listing) else len(fragment.data)
                addresses[text] = fragment.base + offset
            else:
                index += 1
    readings = []
    for fragment in fragments:
        lines = []
        for hints, text in fragment.lines:
            if hints is None:
                continue
            branch = split_branch(text)
            if branch is not None and branch[1] in addresses:
                text = "%s 0x%x" % (branch[0], addresses[branch[1]])
            elif branch is not None:
                text = "%s 0x%x" % (branch[0], int(branch[1], 16))
            lines.append(text)
        readings.append(lines)
    return readings


def main():
    if len(sys.argv) != 6:
        print(__doc__)
        return 2
    path, work = sys.argv[1], sys.argv[2]
    tools = {"as": sys.argv[3], "objcopy": sys.argv[4], "objdump": sys.argv[5]}
    fragments = read_fragments(path)
    assembled = assemble(fragments, work, tools)
    decoded = disassemble(fragments, work, tools)
    readings = expected_readings(fragments, decoded)
    failed = 0
    for fragment, code, listing, expected in zip(fragments, assembled, decoded, readings):
        problems = []
        if code != fragment.data:
            problems.append("bytes differ: emitted %s, assembled %s" % (fragment.data.hex(), code.hex()))
        texts = [text for _, text in listing]
        if texts != expected:
            problems.append("objdump reads the emitted bytes otherwise:")
            for k in range(max(len(texts), len(expected))):
                got = texts[k] if k < len(texts) else "-"
                want = expected[k] if k < len(expected) else "-"
                problems.append("  %s %-40s | %s" % ("  " if got == want else "!!", want, got))
        if problems:
            failed += 1
            print("FAILED %s (at 0x%x)" % (fragment.name, fragment.base))
            for problem in problems:
                print("  " + problem)
    print("%d of %d fragments agree with the binutils" % (len(fragments) - failed, len(fragments)))
    return 1 if failed or not fragments else 0


if __name__ == "__main__":
    sys.exit(main())
