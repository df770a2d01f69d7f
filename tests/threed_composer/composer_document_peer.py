#!/usr/bin/env python3
"""Peer checks of composition documents (see composer_document_peer_test.sh).

    composer_document_peer.py SOURCE_DIR BUILD_DIR HELPER_EXE QARC_EXE WORK

Exit 0 when every check agreed, 1 when one failed, 77 when Wine cannot run
the helper here.
"""
import os
import select
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

SKIP = 77

ASSETS = {
    "top": ("DATA.bin", b"top-bytes"),
    "tex": ("tex/Data.bin", b"tex-bytes"),
    "deep": ("tex/deep/data.bin", b"deep-bytes"),
    "raw": ("tex/deep/raw.bin", bytes([0, 1, 0xFF, 0x80])),
}

PARTS = ('<?xml version="1.0" encoding="utf-8"?>\n<scene><compositions><composition id="part">'
         '<space id=""/></composition></compositions></scene>\n')


def document(import_src):
    assets = "".join('<binary id="%s" src="%s"/>' % (i, p) for i, (p, _) in sorted(ASSETS.items()))
    return ('<?xml version="1.0" encoding="utf-8"?>\n<scene><imports><import src="%s"/></imports>'
            '<assets>%s</assets><styles><look style_id="a" v="1"/><look style_id="b" w="2"/></styles>'
            '<compositions><composition id="main" screen_width="320" screen_height="240">'
            '<space id=""><children><space id="a"><position value="1 2 3"/></space><space id="b">'
            '<children><space id="c"/></children></space></children></space></composition>'
            '<composition id="second"><space id=""/></composition></compositions></scene>\n'
            % (import_src, assets))


class Peer:
    def __init__(self, src, build, helper, qarc, work):
        self.src, self.build, self.helper, self.qarc, self.work = src, build, helper, qarc, work
        self.failures = 0

    def win(self, path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def run(self, program, *args):
        env = dict(os.environ)
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
            env.pop(name, None)
        done = subprocess.run([os.path.join(self.src, "cmake", "wine-run.sh"), self.build, program] + list(args),
                              capture_output=True, text=True, env=env, timeout=240)
        if done.returncode == SKIP:
            print("SKIPPED: Wine cannot run here")
            sys.exit(SKIP)
        return done.returncode, done.stdout.replace("\r", "")

    def check(self, ok, what, detail=""):
        print(("ok: " if ok else "FAILED: ") + what + ("" if ok or not detail else "\n" + detail))
        if not ok:
            self.failures += 1

    def save(self, source, target):
        rc, out = self.run(self.helper, "save", self.win(source), self.win(target))
        self.check(rc == 0 and "save=0" in out, "save %s -> %s" % (os.path.basename(source), os.path.basename(target)),
                   out)

    def load(self, source):
        rc, out = self.run(self.helper, "load", source, *sorted(ASSETS))
        lines = [line for line in out.splitlines() if line]
        return rc, lines

    def qarc_run(self, *args):
        return self.run(self.qarc, *args)


def canonical(path, loose=False):
    """The document in canonical XML; loose drops what a document read
    from an archive writes differently (no assets base dir, backslashes in
    sources)."""
    tree = ET.parse(path)
    root = tree.getroot()
    if loose:
        root.attrib.pop("assets_base_dir", None)
        for element in root.iter():
            if "src" in element.attrib:
                element.attrib["src"] = element.attrib["src"].replace("\\", "/")
    return ET.canonicalize(ET.tostring(root, encoding="unicode"), strip_text=True)


def contains(written, source):
    """Every element of source, with its attributes, at its place in written
    (which may add attributes and elements of its own)."""
    if written.tag != source.tag:
        return False
    for key, value in source.attrib.items():
        if written.attrib.get(key, "").replace("\\", "/") != value:
            return False
    children = list(written)
    return all(any(contains(w, s) for w in children) for s in source)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def expected_assets(lines):
    return all(("asset=%s hex=%s" % (i, b.hex())) in lines for i, (_, b) in ASSETS.items())


def main():
    peer = Peer(*sys.argv[1:6])
    w = peer.work
    srcdir = os.path.join(w, "src")
    for path, data in ASSETS.values():
        write(os.path.join(srcdir, path), data)
    write(os.path.join(srcdir, "parts.xml"), PARTS.encode())
    write(os.path.join(srcdir, "doc.xml"), document("parts.xml").encode())
    j = lambda *p: os.path.join(w, *p)

    # plain -> plain, plain -> archive -> plain, archive -> archive.
    peer.save(j("src", "doc.xml"), j("p1.xml"))
    peer.save(j("p1.xml"), j("p2.xml"))
    peer.save(j("src", "doc.xml"), j("a1.qar"))
    peer.save(j("a1.qar"), j("p3.xml"))
    peer.save(j("a1.qar"), j("a2.qar"))
    if peer.failures:
        return 1
    source = ET.parse(j("src", "doc.xml")).getroot()
    peer.check(contains(ET.parse(j("p1.xml")).getroot(), source), "a plain save keeps every element of the source")
    peer.check(canonical(j("p1.xml")) == canonical(j("p2.xml")), "plain -> plain: the same document")
    peer.check(canonical(j("p1.xml"), True) == canonical(j("p3.xml"), True), "plain -> archive -> plain: the same document")

    # The archives through qarc: listed, extracted, compared.
    for name in ("a1", "a2"):
        rc, listing = peer.qarc_run("list", peer.win(j(name + ".qar")))
        names = [line.split()[-1].replace("\\", "/") for line in listing.splitlines() if line.strip()]
        wanted = [p for p, _ in ASSETS.values()] + ["__default.xmlprs", "tex/", "tex/deep/"]
        peer.check(rc == 0 and sorted(names) == sorted(wanted), "qarc lists %s.qar" % name, listing)
        rc, out = peer.qarc_run("extract", peer.win(j(name + ".qar")), peer.win(j(name)))
        peer.check(rc == 0, "qarc extracts %s.qar" % name, out)
        for path, data in ASSETS.values():
            got = j(name, *path.split("/"))
            peer.check(os.path.exists(got) and read(got) == data, "%s.qar holds %s byte for byte" % (name, path))
    a1, a2 = j("a1", "__default.xmlprs"), j("a2", "__default.xmlprs")
    if os.path.exists(a1) and os.path.exists(a2):
        peer.check(canonical(a1) == canonical(a2), "archive -> archive: the same document")
        peer.check(canonical(a1, True) == canonical(j("p1.xml"), True), "the archived document is the plain one")
    rc, lines = peer.load(peer.win(j("a2.qar")))
    peer.check(rc == 0 and expected_assets(lines), "archive -> archive: the assets load", "\n".join(lines))

    # A document packed by qarc loads with its assets.
    packed = j("packed")
    for path, data in ASSETS.values():
        write(os.path.join(packed, path), data)
    write(os.path.join(packed, "__default.xmlprs"), document("parts.xml").encode())
    rc, out = peer.qarc_run("create", peer.win(j("packed.qar")), peer.win(packed))
    peer.check(rc == 0, "qarc packs a document", out)
    rc, lines = peer.load(peer.win(j("packed.qar")))
    peer.check(rc == 0 and "composition=main" in lines and "composition=second" in lines and expected_assets(lines),
               "a qarc-packed document loads", "\n".join(lines))

    # A document and its import over HTTP from 127.0.0.1: both untrusted.
    served = j("served")
    write(os.path.join(served, "parts.xml"), PARTS.encode())
    write(os.path.join(served, "doc.xml"), document("parts.xml").replace('<assets>', '<assets_unused>', 1)
          .replace('</assets>', '</assets_unused>', 1).encode())
    server = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                               served], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = None
        ready, _, _ = select.select([server.stdout], [], [], 20)
        if ready:
            words = server.stdout.readline().split()
            if "port" in words:
                port = int(words[words.index("port") + 1])
        peer.check(port is not None, "the HTTP server starts")
        if port is not None:
            rc, lines = peer.load("http://127.0.0.1:%d/doc.xml" % port)
            peer.check(rc == 0 and "trusted=0" in lines and "composition=main" in lines, "an HTTP document loads untrusted",
                       "\n".join(lines))
            imports = [line for line in lines if line.startswith("import=")]
            peer.check(len(imports) == 1 and imports[0].endswith("loaded=1 trusted=0"),
                       "its import loads over HTTP, untrusted", "\n".join(lines))
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(timeout=10)
    print("%d failed" % peer.failures)
    return 1 if peer.failures else 0


if __name__ == "__main__":
    sys.exit(main())
