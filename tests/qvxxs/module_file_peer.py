#!/usr/bin/env python3
"""An independent writer of Kovara2 module files, in Python's struct.

Each fixture is a short description; the script writes its module file and,
from the description alone, the canonical dump (the form of the tests'
DumpModule) that loading the file must give.  Both go into
module_peer_fixtures.h next to this script:

    python3 tests/qvxxs/module_file_peer.py
"""
import os
import struct

SIGNATURE = b"Nolvi\x1a\x00\x00"


def file_header(description=b"Kovara2 module (peer)"):
    return SIGNATURE + struct.pack("<II", 0x0100, 0) + description.ljust(48, b"\0")


def chunk(ident, body):
    return ident.ljust(8, b" ") + struct.pack("<Q", len(body)) + body


def units(text):
    data = text.encode("utf-16-le")
    return list(struct.unpack("<%dH" % (len(data) // 2), data))


def name(text):
    u = units(text)
    return struct.pack("<I", len(u)) + struct.pack("<%dH" % len(u), *u)


def words(values):
    return struct.pack("<I", len(values)) + struct.pack("<%dI" % len(values), *values)


def named_list(entries):
    return struct.pack("<I", len(entries)) + b"".join(name(n) + words(v) for n, v in entries)


DEFAULT_HEADER = [1, 64, 257, 0, 4096, 4096, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF]


def build(d):
    """The module file of a description, chunk by chunk in its order."""
    out = file_header()
    for kind in d["order"]:
        if kind == "header":
            out += chunk(b"header", struct.pack("<9I", *d["header"])[: d.get("header_bytes", 36)])
        elif kind in ("image", "imgglobl", "imgconst", "imgshare"):
            out += chunk(kind.encode(), d[kind])
        elif kind == "classinf":
            out += chunk(b"classinf", struct.pack("<I", len(d["classes"])) + b"".join(name(n) for n in d["classes"]))
        elif kind == "initnfnc":
            out += chunk(b"initnfnc", words(d["initializers"]) + words(d["finalizers"]))
        elif kind == "funcinfo":
            body = struct.pack("<I", len(d["functions"]))
            for fname, attr, start, size, extras in d["functions"]:
                block = b"".join(struct.pack("<II", k, len(b)) + b for k, b in extras)
                body += struct.pack("<IIiI", attr, start, size, len(block)) + name(fname) + block
            out += chunk(b"funcinfo", body)
        elif kind == "symblinf":
            body = struct.pack("<I", len(d["symbols"]))
            for sname, w0, w1, offset, handle in d["symbols"]:
                body += struct.pack("<IIII", w0, w1, offset, handle) + name(sname)
            out += chunk(b"symblinf", body)
        elif kind == "linkex64":
            flags = d["linkflags"]
            body = struct.pack("<I", flags)
            for i in (1, 2, 3):
                body += words(d["relocations"][i])
            if flags & 8:
                body += words(d["relocations"][0])
            for i in range(3):
                body += named_list(d["extsymbols"][i])
            if flags & 8:
                body += named_list(d["extfunctions"])
            out += chunk(b"linkex64", body)
        elif kind == "refclass":
            out += chunk(b"refclass", words(d["classrefs"]))
        elif kind == "impnativ":
            body = b""
            for sub in d["natives"]:
                if sub is None:
                    body += chunk(b"other", b"\x01\x02\x03")
                    continue
                names, refs = sub
                body += chunk(b"nakedfnc", struct.pack("<I", len(names)) + b"".join(name(n) for n in names) + words(refs))
            out += chunk(b"impnativ", body)
        elif kind == "unknown":
            out += chunk(b"comment", b"ignored by the reader")
    return out


def name_text(text):
    return "".join("%04x" % u for u in units(text))


def dump(d):
    """The canonical dump, from the description alone."""
    lines = []
    header = list(DEFAULT_HEADER)
    if "header" in d["order"]:
        n = d.get("header_bytes", 36) // 4
        header[:n] = d["header"][:n]
    lines.append("header:" + ",".join(str(w & 0xFFFFFFFF) for w in header))
    for key, label in (("image", "image"), ("imgglobl", "global"), ("imgconst", "constant"), ("imgshare", "shared")):
        lines.append(label + ":" + (d[key].hex() if key in d["order"] else ""))
    has = lambda kind: kind in d["order"]
    lines.append("initializers:" + (",".join(map(str, d["initializers"])) if has("initnfnc") else ""))
    lines.append("finalizers:" + (",".join(map(str, d["finalizers"])) if has("initnfnc") else ""))
    for n in d["classes"] if has("classinf") else []:
        lines.append("class:" + name_text(n))
    natives, nrefs = [], []
    for sub in d["natives"] if has("impnativ") else []:
        if sub is not None:
            natives += sub[0]
            nrefs += sub[1]
    for n in natives:
        lines.append("native:" + name_text(n))
    functions = {}
    for fname, attr, start, size, extras in d["functions"] if has("funcinfo") else []:
        functions[tuple(units(fname))] = (fname, attr, start, size, extras)
    for key in sorted(functions):
        fname, attr, start, size, extras = functions[key]
        length = sum(8 + len(b) for k, b in extras)
        lines.append("function:%s:%d:%d:%d:%d:%s" % (name_text(fname), attr, start, size, length,
                                                     ";".join("%d=%s" % (k, b.hex()) for k, b in extras)))
    symbols = {}
    for entry in d["symbols"] if has("symblinf") else []:
        symbols[tuple(units(entry[0]))] = entry
    for key in sorted(symbols):
        sname, w0, w1, offset, handle = symbols[key]
        lines.append("symbol:%s:%d:%d:%d:%d" % (name_text(sname), w0, w1, offset, handle))
    linked = has("linkex64")
    flags = d["linkflags"] if linked else 0
    for i in range(4):
        values = d["relocations"][i] if linked and (i != 0 or flags & 8) else []
        lines.append("relocation%d:%s" % (i, ",".join(map(str, values))))
    lines.append("classrefs:" + (",".join(map(str, d["classrefs"])) if has("refclass") else ""))
    lines.append("nativerefs:" + ",".join(map(str, nrefs)))
    lines.append("linkflags:%d" % flags)
    if linked and flags & 8:
        for key in sorted(tuple(units(n)) for n, v in d["extfunctions"]):
            n, v = next(e for e in d["extfunctions"] if tuple(units(e[0])) == key)
            lines.append("extfunction:%s:%s" % (name_text(n), ",".join(map(str, v))))
    if linked:
        for i in range(3):
            for key in sorted(tuple(units(n)) for n, v in d["extsymbols"][i]):
                n, v = next(e for e in d["extsymbols"][i] if tuple(units(e[0])) == key)
                lines.append("extsymbol%d:%s:%s" % (i + 1, name_text(n), ",".join(map(str, v))))
    return "".join(line + "\n" for line in lines)


CODE = bytes(range(0x80, 0x80 + 48))

FIXTURES = [
    ("every_chunk", {
        "order": ["unknown", "impnativ", "funcinfo", "header", "image", "imgglobl", "imgconst", "imgshare",
                  "classinf", "initnfnc", "symblinf", "linkex64", "refclass"],
        "header": [2, 65, 258, 7, 8192, 16384, 4, 12, 99],
        "image": CODE,
        "imgglobl": b"\x00\x01\x02",
        "imgconst": "κονστ".encode("utf-16-le") + b"\0\0",
        "imgshare": b"",
        "classes": ["KSystem::Buffer", "KSystem::Thread", "KSystem::Buffer"],
        "initializers": [0, 16],
        "finalizers": [32],
        # A prefix pair (the shorter first) and a name with a surrogate pair.
        "functions": [("main", 0x20, 0, 16, [(1, b"\xaa\xbb"), (2, b"")]),
                      ("ma", 0x20, 16, 8, []),
                      ("\U0001D11Enote", 0, 24, -1, [(7, b"x" * 5)]),
                      ("\uff3a", 0x21, 24, 24, [])],
        "symbols": [("gValue", 1, 2, 8, 0x04000000), ("\U00010400", 3, 4, 0, 0x05000000), ("gValueX", 5, 6, 4, 0x06000000)],
        "linkflags": 8,
        "relocations": [[0], [8, 16], [24], [40]],
        "extsymbols": [[("gOther", [0, 8])], [], [("\u00e9t\u00e9", [16])]],
        "extfunctions": [("Helper", [32]), ("Apply", [24])],
        "classrefs": [4, 12],
        "natives": [(["KSystem::Thread::Wait"], [20]), None, (["KSystem::Thread::IsRunning", "x"], [28, 44])],
    }),
    ("no_header_no_external", {
        "order": ["image", "linkex64", "funcinfo"],
        "image": CODE[:20],
        "functions": [("f", 0x20, 0, 20, [])],
        "symbols": [],
        "linkflags": 0,
        "relocations": [[], [], [8], [12]],
        "extsymbols": [[("a", [0])], [("b", [4])], []],
        "extfunctions": [],
        "natives": [],
    }),
    ("short_header", {
        "order": ["header"],
        "header": [9, 8, 7, 6, 5, 4, 3, 2, 1],
        "header_bytes": 24,
        "functions": [],
        "symbols": [],
        "natives": [],
    }),
]


def c_bytes(data):
    rows = []
    for i in range(0, len(data), 16):
        rows.append("    " + "".join("0x%02x," % b for b in data[i:i + 16]))
    return "\n".join(rows)


def c_text(text):
    return "\n".join('    "%s\\n"' % line for line in text.splitlines())


def main():
    parts = ["// Module files written by module_file_peer.py (Python's struct) and the dump",
             "// their descriptions give.  Made by that script; do not edit.",
             "#pragma once", "", "#include <cstddef>", "",
             "namespace qvxxs_peer {", "",
             "struct Fixture", "{", "    const char *pszName;", "    const unsigned char *pBytes;",
             "    size_t nSize;", "    const char *pszDump;", "};", ""]
    for label, d in FIXTURES:
        data = build(d)
        parts.append("const unsigned char k_%s[] = {\n%s\n};" % (label, c_bytes(data)))
        parts.append("const char k_%s_dump[] =\n%s;" % (label, c_text(dump(d))))
        parts.append("")
    parts.append("const Fixture kFixtures[] = {")
    for label, d in FIXTURES:
        parts.append('    {"%s", k_%s, sizeof(k_%s), k_%s_dump},' % (label, label, label, label))
    parts += ["};", "", "} // namespace qvxxs_peer", ""]
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "module_peer_fixtures.h")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(parts))


if __name__ == "__main__":
    main()
