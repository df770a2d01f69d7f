"""Reads the WININIT.INI that wininit_peer.exe left with Python's
configparser, duplicate keys allowed: the "Rename" section must hold one
"NUL=" line for the earlier entry and one for each deferred file, in order
(Shift-JIS, the system's 8-bit code page), and the other section must be
kept.

    wininit_peer.py FOLDER
"""
import configparser
import sys


class MultiValues(dict):
    """Keeps every value of a repeated key (configparser joins them with
    newlines), where a plain dict would keep only the last."""

    def __setitem__(self, key, value):
        if isinstance(value, list) and key in self:
            self[key].extend(value)
        else:
            super().__setitem__(key, value)


def main():
    folder = sys.argv[1]
    with open(folder + "/expected.txt", encoding="utf-16-le") as f:
        expected = f.read().splitlines()
    parser = configparser.ConfigParser(strict=False, dict_type=MultiValues, interpolation=None)
    parser.optionxform = str
    with open(folder + "/wininit.ini", encoding="cp932") as f:
        parser.read_file(f)
    failed = 0
    if parser.sections() != ["Other", "Rename"]:
        print("FAILED: sections", parser.sections())
        failed = 1
    if parser.get("Other", "keep", fallback=None) != "1":
        print("FAILED: the other section lost its key")
        failed = 1
    keys = list(parser["Rename"].keys()) if parser.has_section("Rename") else []
    if keys != ["NUL"]:
        print("FAILED: keys of Rename", keys)
        failed = 1
    values = parser.get("Rename", "NUL", fallback="").split("\n")
    if values != expected:
        print("FAILED: NUL lines", values, "expected", expected)
        failed = 1
    if not failed:
        print("wininit: %d NUL lines agree" % len(values))
    return failed


if __name__ == "__main__":
    sys.exit(main())
