#!/usr/bin/env python3
"""Checks files written by pe_icon_peer_write.exe with the host's libraries.

  pe_icon_peer_check.py pil ICON LIST       the icon opens and holds the sizes
  pe_icon_peer_check.py pefile EXE PAYLOAD  headers agree with the sections and
                                            the resources hold what was written
"""
import sys


def check_pil(icon, listing):
    from PIL import Image
    expected = set()
    with open(listing) as f:
        for line in f:
            _, w, h = line.split()
            expected.add((int(w), int(h)))
    with Image.open(icon) as image:
        sizes = set(image.ico.sizes())
        if sizes != expected:
            sys.exit(f"PIL sizes {sorted(sizes)} != {sorted(expected)}")
        for size in expected:
            image.size = size
            image.load()
            if image.size != size:
                sys.exit(f"PIL loaded {image.size} for {size}")
    print(f"PIL opens {icon}: {sorted(expected)}")


def check_pefile(exe, payload_size):
    import pefile
    pe = pefile.PE(exe)
    opt = pe.OPTIONAL_HEADER
    last = max(pe.sections, key=lambda s: s.VirtualAddress)
    end = last.VirtualAddress + max(last.Misc_VirtualSize, last.SizeOfRawData)
    align = opt.SectionAlignment
    if opt.SizeOfImage != (end + align - 1) // align * align:
        sys.exit(f"SizeOfImage {opt.SizeOfImage:#x}, sections end at {end:#x}")
    rsrc = [s for s in pe.sections if s.Name.rstrip(b"\0") == b".rsrc"][0]
    if rsrc.SizeOfRawData % opt.FileAlignment != 0:
        sys.exit("raw size not aligned")
    if rsrc.PointerToRawData + rsrc.SizeOfRawData != len(pe.__data__):
        sys.exit("the file does not end with the resource section")
    directory = opt.DATA_DIRECTORY[2]
    if directory.VirtualAddress != rsrc.VirtualAddress or directory.Size != rsrc.Misc_VirtualSize:
        sys.exit("the resource directory does not match the section")
    found = {}
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        tname = str(t.name) if t.name is not None else t.id
        for n in t.directory.entries:
            nname = str(n.name) if n.name is not None else n.id
            for l in n.directory.entries:
                data = pe.get_data(l.data.struct.OffsetToData, l.data.struct.Size)
                found[(tname, nname, l.id)] = data
    payload = found.get(("RT_RCDATA", "IDR_ARCHIVE", 1041))
    want = bytes((i * 7 + 3) & 0xFF for i in range(payload_size))
    if payload != want:
        sys.exit("the payload differs")
    if (14, "MAINICON", 1041) not in found:
        sys.exit("no icon group")
    print(f"pefile parses {exe}: {len(found)} resources")


if __name__ == "__main__":
    if sys.argv[1] == "pil":
        check_pil(sys.argv[2], sys.argv[3])
    else:
        check_pefile(sys.argv[2], int(sys.argv[3]))
